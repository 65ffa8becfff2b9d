// The Xilinx eFUSE array: equal arrays of one-time-programmable bits held as 32-bit rows, bits that can be set but
// never cleared and a list of bits that cannot be set, optionally backed by a raw image whose words are the rows.

#include "hw/nvram/xlnx_efuse.h"

#include <algorithm>
#include <array>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "host/block/core/block_int.h"
#include "host/block/core/block_prop.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Holds the fuses as a vector of rows that realize sizes and fills, and offers bit, row and CRC
// operations on it. Setting a bit passes the read-only list, changes the row in memory and then
// writes that row to the drive. Until realize has succeeded the vector is empty, and the accessors
// answer with false or zero. The CRC and the test for a writable drive need no array, and the
// battery-backed RAM uses them as well.
constexpr uint32_t TBIT0_OFFSET = 28;
constexpr uint32_t TBITS_PATTERN = 0x0au << TBIT0_OFFSET;
constexpr uint32_t TBITS_MASK = 0x0fu << TBIT0_OFFSET;

unsigned efuse_bytes(const XlnxEfuse* s) {
    // The product is taken in 64 bits, as the two properties could overflow 32. Three arrays of
    // 2048 bits give 768 bytes, or 192 rows, and a size that is no multiple of 4 is rounded up.
    const uint64_t bits = uint64_t(s->efuse_nr) * s->efuse_size;
    return unsigned((bits / 8 + 3) & ~uint64_t(3));
}

bool efuse_bdrv_read(XlnxEfuse* s, Error** errp) {
    if (!s->blk) {
        return true;
    }
    s->blk_ro = !xlnx_backstore_writable(s->blk);
    if (s->blk_ro) {
        warn_report_msg("%s: Skip saving updates to read-only eFUSE backstore.", blk_name(s->blk));
    }
    const unsigned nr = efuse_bytes(s);
    // Reads straight into the rows, so the vector must already have its final size.
    if (blk_pread(s->blk, 0, nr, s->fuse32.data(), BdrvReqFlags(0)) < 0) {
        error_set_msg(errp, "%s: Failed to read %u bytes from eFUSE backstore.", blk_name(s->blk), nr);
        return false;
    }
    // The image holds little-endian words.
    for (uint32_t& row : s->fuse32) {
        row = to_order<std::endian::little>(row);
    }
    return true;
}

void efuse_bdrv_sync(XlnxEfuse* s, unsigned bit) {
    if (!s->blk || s->blk_ro) {
        return;
    }
    // A whole row is written for each changed bit: bit 70 sends row 2 to byte offset 8.
    const unsigned row_offset = (bit / 32) * 4;
    uint8_t le32[4];
    store_le<uint32_t>(le32, s->fuse32[bit / 32]);
    if (blk_pwrite(s->blk, row_offset, 4, le32, BdrvReqFlags(0)) < 0) {
        error_report_msg("%s: Failed to write offset %u of eFUSE backstore.", blk_name(s->blk), row_offset);
    }
}

bool efuse_ro_bits_find(const XlnxEfuse* s, uint32_t k) {
    // The binary search relies on the sorting that realize does first.
    return std::binary_search(s->ro_bits.begin(), s->ro_bits.end(), k);
}

void efuse_realize(XlnxEfuse* s, Error** errp) {
    std::sort(s->ro_bits.begin(), s->ro_bits.end());
    if (s->efuse_size % 32 != 0) {
        error_set_msg(errp, "%s.efuse-size: %u: property value not multiple of 32.",
                      object_get_canonical_path(s).c_str(), s->efuse_size);
        return;
    }
    s->fuse32.assign(efuse_bytes(s) / 4, 0);
    if (!efuse_bdrv_read(s, errp)) {
        // Without the contents of its drive the array is emptied again, so later calls find each
        // bit out of range.
        s->fuse32.clear();
    }
}

// The drive may change on a realized array: the fuses are read again from the new one.
void efuse_reload(XlnxEfuse* s, Error** errp) {
    // Clearing first matters when the drive is taken away: nothing is read then, and the fuses of
    // the old drive must not remain.
    std::fill(s->fuse32.begin(), s->fuse32.end(), 0);
    efuse_bdrv_read(s, errp);
}

const PropertyInfoFor<BlockBackend*> efuse_prop_drive{{
    .name = "str",
    .description = "Node name or ID of a block device to use as eFUSE backend",
    .realized_set_allowed = true,
    .get = zdev_prop_drive.get,
    .set = xlnx_backstore_set_drive<XlnxEfuse, efuse_reload>,
    .release = zdev_prop_drive.release,
}};

constexpr Property efuse_properties[] = {
    PROPERTY_AS(XlnxEfuse, blk, "drive", efuse_prop_drive),
    PROPERTY(XlnxEfuse, efuse_nr, "efuse-nr", 3),
    PROPERTY(XlnxEfuse, efuse_size, "efuse-size", 64 * 32),
    PROPERTY(XlnxEfuse, init_tbits, "init-factory-tbits", true),
    PROPERTY_ARRAY(XlnxEfuse, ro_bits, "read-only", zdev_prop_uint32),
};

void efuse_class_init(DeviceClass* dc) {
    dc->realize = hook<efuse_realize>;
    device_class_set_props(dc, efuse_properties);
}

const TypeRegistration<XlnxEfuse> efuse_type{{
    .name = TYPE_XLNX_EFUSE,
    .parent = TYPE_DEVICE,
    .class_init = hook<efuse_class_init>,
}};

// The CRC-32C table of 7-bit values, reflected.
constexpr auto crc_table = [] {
    std::array<uint32_t, 128> t{};
    for (uint32_t i = 0; i < 128; i++) {
        uint32_t crc = i;
        for (int b = 0; b < 7; b++) {
            // Seven single-bit steps make one entry. Six of them shift entry 64 down to 1, and the
            // seventh turns it into 0x82f63b78.
            crc = (crc & 1) ? (crc >> 1) ^ 0x82f63b78 : crc >> 1;
        }
        t[i] = crc;
    }
    return t;
}();

uint32_t efuse_u37_crc(uint32_t prev_crc, uint32_t data, uint32_t u5) {
    // An item is the word with its 5-bit index above it, 37 bits fed least significant first.
    uint64_t item = uint64_t(u5 & 0x1f) << 32 | data;
    uint32_t crc = prev_crc;
    // Five steps of 7 bits use up 35 of the 37 bits.
    for (int step = 0; step < 5; step++) {
        crc = (crc >> 7) ^ crc_table[(crc ^ uint32_t(item)) & 0x7f];
        item >>= 7;
    }
    // The last 2 bits go to the top of the 7-bit index. Five of the seven steps in the table then
    // only shift them down, which leaves the effect of two steps.
    return (crc >> 2) ^ crc_table[32 * ((crc ^ uint32_t(item)) & 3)];
}

}  // namespace

bool xlnx_backstore_writable(BlockBackend* blk) {
    if (!blk_supports_write_perm(blk)) {
        return false;
    }
    // A refusal only means that the drive is used read-only, so its error is dropped. On success
    // the backend now holds the write permission, so this call does more than ask.
    LocalError err;
    return blk_set_perm(blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, err.out()) >= 0;
}

uint32_t xlnx_efuse_calc_crc(const uint32_t* data, unsigned n, unsigned zpads) {
    uint32_t crc = 0;
    // The index counts down over pads and data together: with 8 words and 1 pad, zero is fed with
    // index 9, then data[7] with 8, down to data[0] with 1.
    for (unsigned index = n + zpads; zpads; zpads--, index--) {
        crc = efuse_u37_crc(crc, 0, index);
    }
    for (unsigned index = n; index; index--) {
        crc = efuse_u37_crc(crc, data[index - 1], index);
    }
    return crc;
}

bool xlnx_efuse_get_bit(XlnxEfuse* s, unsigned bit) {
    if (bit / 32 >= s->fuse32.size()) {
        return false;
    }
    return (s->fuse32[bit / 32] >> (bit % 32)) & 1;
}

bool xlnx_efuse_set_bit(XlnxEfuse* s, unsigned bit) {
    if (efuse_ro_bits_find(s, bit)) {
        log_guest_error("%s: WARN: Ignored setting of readonly efuse bit<%u,%u>!\n",
                        object_get_canonical_path(s).c_str(), bit / 32, bit % 32);
        return false;
    }
    if (bit / 32 >= s->fuse32.size()) {
        return false;
    }
    // Setting a fuse that is already set succeeds and writes its row again.
    s->fuse32[bit / 32] |= 1u << (bit % 32);
    efuse_bdrv_sync(s, bit);
    return true;
}

bool xlnx_efuse_k256_check(XlnxEfuse* s, uint32_t crc, unsigned start) {
    // The key takes eight rows.
    if (start % 32 != 0 || start / 32 + 8 > s->fuse32.size()) {
        return false;
    }
    return xlnx_efuse_calc_crc(&s->fuse32[start / 32], 8, 0) == crc;
}

uint32_t xlnx_efuse_tbits_check(XlnxEfuse* s) {
    uint32_t check = 0;
    // Arrays are visited from the last to the first, so the bit of array 0 ends up lowest. One
    // outside the store is skipped without a shift; such arrays come first, while check is still
    // 0, so the positions stay right.
    for (int nr = s->efuse_nr; nr-- > 0;) {
        const unsigned efuse_row = unsigned(uint64_t(nr) * s->efuse_size / 32);
        if (efuse_row >= s->fuse32.size()) {
            continue;
        }
        uint32_t data = s->fuse32[efuse_row];
        // Fuses programmed at the factory, which a fresh array lacks.
        if (!(data & TBITS_MASK) && s->init_tbits) {
            data |= TBITS_PATTERN;
            s->fuse32[efuse_row] = data;
            efuse_bdrv_sync(s, efuse_row * 32);
        }
        check = (check << 1) | ((data & TBITS_MASK) == TBITS_PATTERN);
    }
    return check;
}

uint32_t xlnx_efuse_get_row(XlnxEfuse* s, unsigned bit) {
    if (bit / 32 >= s->fuse32.size()) {
        return 0;
    }
    return s->fuse32[bit / 32];
}

}  // namespace zova
