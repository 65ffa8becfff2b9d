// The Versal eFUSE controller, which programs and reads single fuses under the write lock, the row locks and the
// read protection of the key rows and checks the three AES keys' CRCs, and the eFUSE cache, a read-only window on
// the fuse rows with the key rows hidden.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/nvram/xlnx_efuse.h"
#include "hw/nvram/xlnx_efuse_ctrl.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Two devices share one fuse array through a link: a controller, whose register writes start the
// operations, and a read window. A write passes the lock check and then the hook of its register,
// which programs a fuse, reads a row or checks a key at once and leaves the outcome in STATUS or
// the interrupt status. efuse_pgm_locked decides on programming, and both read paths go through
// efuse_read_row, so the key rows are hidden in one place. The array has to be linked before the
// controller is realized.
constexpr char TYPE_XLNX_VERSAL_EFUSE_CTRL[] = "xlnx,versal-efuse";
constexpr char TYPE_XLNX_VERSAL_EFUSE_CACHE[] = "xlnx,pmc-efuse-cache";

enum Addr : hwaddr {
    A_WR_LOCK = 0x0,
    A_CFG = 0x4,
    A_STATUS = 0x8,
    A_EFUSE_PGM_ADDR = 0xc,
    A_EFUSE_RD_ADDR = 0x10,
    A_EFUSE_RD_DATA = 0x14,
    A_TPGM = 0x18,
    A_TRD = 0x1c,
    A_TSU_H_PS = 0x20,
    A_TSU_H_PS_CS = 0x24,
    A_TRDM = 0x28,
    A_TSU_H_CS = 0x2c,
    A_EFUSE_ISR = 0x30,
    A_EFUSE_IMR = 0x34,
    A_EFUSE_IER = 0x38,
    A_EFUSE_IDR = 0x3c,
    A_EFUSE_CACHE_LOAD = 0x40,
    A_EFUSE_PGM_LOCK = 0x44,
    A_EFUSE_AES_CRC = 0x48,
    A_EFUSE_AES_USR_KEY0_CRC = 0x4c,
    A_EFUSE_AES_USR_KEY1_CRC = 0x50,
    A_EFUSE_PD = 0x54,
    A_EFUSE_ANLG_OSC_SW_1LP = 0x60,
    A_EFUSE_TEST_CTRL = 0x100,
};
// Gives 65 slots for the addresses 0 to 0x100. Those with no register, such as 0x58, stay empty.
constexpr unsigned R_MAX = A_EFUSE_TEST_CTRL / 4 + 1;

constexpr uint32_t WR_UNLOCK_KEY = 0xdf0d;
constexpr uint32_t CFG_PGM_EN = 1u << 1;
constexpr uint32_t STATUS_CACHE_DONE = 1u << 5;
constexpr uint32_t ISR_PGM_DONE = 1u << 0;
constexpr uint32_t ISR_PGM_ERROR = 1u << 1;
constexpr uint32_t ISR_RD_DONE = 1u << 2;
constexpr uint32_t ISR_RD_ERROR = 1u << 3;

// A fuse address has its column in bits 0 to 4, its row in bits 5 to 12 and its page in bits 13 to
// 16. Address 8230 is page 1, row 1, column 6.
constexpr unsigned EFUSE_PAGE_SHIFT = 13;
constexpr unsigned EFUSE_ROW_SHIFT = 5;
constexpr uint32_t EFUSE_ROW_MASK = 0xff;
constexpr uint32_t EFUSE_COL_MASK = 0x1f;
constexpr uint32_t EFUSE_ADDR_MASK = (1u << 17) - 1;
// Bits 384 to 1151, which are exactly the three 256-bit keys that start at 384, 640 and 896.
constexpr unsigned EFUSE_RD_BLOCKED_START = 12 * 32;
constexpr unsigned EFUSE_RD_BLOCKED_END = 36 * 32 - 1;
// Bits 1408 to 1663 of page 0, closed by the EFUSE_PGM_LOCK register and not by a fuse.
constexpr unsigned EFUSE_PGM_LOCKED_START = 44 * 32;
constexpr unsigned EFUSE_PGM_LOCKED_END = 52 * 32 - 1;
// This is bit 1392, a fuse of page 0, although the rows it locks are in page 2.
constexpr unsigned EFUSE_PUF_SYN_LOCK_BIT = 43 * 32 + 16;
constexpr unsigned EFUSE_AES_KEY_START = 384;
constexpr unsigned EFUSE_USER_KEY_0_START = 640;
constexpr unsigned EFUSE_USER_KEY_1_START = 896;

struct XlnxVersalEfuseCtrl : SysBusDevice {
    IRQ* irq_efuse_imr = nullptr;
    // Comes from the link property. Realize fails without it, so the register hooks use it with no
    // null test.
    XlnxEfuse* efuse = nullptr;
    // Flat list of a row and its lock fuse in turn, from the pg0-lock property. Realize sorts it
    // by row, which the search in efuse_extra_pg0_lock needs.
    std::vector<uint16_t> extra_pg0_lock_spec;
    uint32_t regs[R_MAX] = {};
    RegisterInfo regs_info[R_MAX];
    RegisterBlockPtr reg_array;
};

constexpr ObjectCast<XlnxVersalEfuseCtrl> XLNX_VERSAL_EFUSE_CTRL{TYPE_XLNX_VERSAL_EFUSE_CTRL};

XlnxVersalEfuseCtrl* ctrl_of(RegisterInfo* reg) { return XLNX_VERSAL_EFUSE_CTRL(reg->opaque); }
uint32_t& vreg(XlnxVersalEfuseCtrl* s, hwaddr addr) { return s->regs[addr / 4]; }

// The built-in locks of page 0: each range of rows with the fuse that locks it.
struct RowLock {
    uint16_t first_row, last_row, lock_fuse;
};
// Both row limits are inclusive. Rows 12 to 19 are the 256 bits of the AES key that starts at bit
// 384, and fuse 1387 closes them.
constexpr RowLock efuse_row_locks[] = {
    {4, 4, 159},    {8, 11, 1403},  {12, 19, 1387}, {20, 27, 1389}, {28, 35, 1391},
    {37, 37, 1404}, {64, 71, 1382}, {72, 79, 1383}, {80, 87, 1384},
};

void efuse_imr_update_irq(XlnxVersalEfuseCtrl* s) {
    // A mask bit of 1 blocks its interrupt. The line follows the registers as a level, so this has
    // to run after each change of either one.
    zova_set_irq(s->irq_efuse_imr, (vreg(s, A_EFUSE_ISR) & ~vreg(s, A_EFUSE_IMR)) != 0);
}

void efuse_status_tbits_sync(XlnxVersalEfuseCtrl* s) {
    // Bits 0 to 2 show the test bits of pages 0 to 2. The check may itself program missing test
    // bits, so this call can change the array.
    vreg(s, A_STATUS) = (vreg(s, A_STATUS) & ~0x7u) | (xlnx_efuse_tbits_check(s->efuse) & 0x7);
}

bool efuse_extra_pg0_lock(XlnxVersalEfuseCtrl* s, unsigned row) {
    // Sorted pairs of (row, lock fuse).
    const auto& spec = s->extra_pg0_lock_spec;
    // Finds the first pair whose row is not below the one asked for. With the pairs (5, 100) and
    // (9, 200), row 9 ends at lo = 1, and fuse 200 decides.
    size_t lo = 0, hi = spec.size() / 2;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (spec[2 * mid] < row) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < spec.size() / 2 && spec[2 * lo] == row) {
        const uint16_t lock_fuse = spec[2 * lo + 1];
        // A lock fuse of 0 means that this list does not lock the row. If a row is listed twice,
        // the pair sorted first, with the lower fuse, counts.
        return lock_fuse && xlnx_efuse_get_bit(s->efuse, lock_fuse);
    }
    return false;
}

bool efuse_pgm_locked(XlnxVersalEfuseCtrl* s, unsigned bit) {
    // The enable holds for all pages: without it no fuse can be programmed through the registers.
    if (!(vreg(s, A_CFG) & CFG_PGM_EN)) {
        return true;
    }
    const unsigned page = bit >> EFUSE_PAGE_SHIFT;
    const unsigned row = (bit >> EFUSE_ROW_SHIFT) & EFUSE_ROW_MASK;
    const unsigned offset = bit & ((1u << EFUSE_PAGE_SHIFT) - 1);
    switch (page) {
    case 0: {
        if ((vreg(s, A_EFUSE_PGM_LOCK) & 1) && bit >= EFUSE_PGM_LOCKED_START && bit <= EFUSE_PGM_LOCKED_END) {
            return true;
        }
        for (const RowLock& lock : efuse_row_locks) {
            if (row >= lock.first_row && row <= lock.last_row) {
                // The matching range gives the final answer, so a pair in the extra list for one
                // of these rows has no effect.
                return xlnx_efuse_get_bit(s->efuse, lock.lock_fuse);
            }
        }
        return efuse_extra_pg0_lock(s, row);
    }
    // Offset 4128 is row 129, column 0, and 8187 is row 255, column 27, so the last four columns
    // of the page stay outside this lock.
    case 2:
        // The PUF syndrome rows, once their lock is set.
        return offset >= 4128 && offset <= 8187 && xlnx_efuse_get_bit(s->efuse, EFUSE_PUF_SYN_LOCK_BIT);
    default: return false;
    }
}

void efuse_pgm_addr_postw(RegisterInfo* reg, uint64_t value) {
    XlnxVersalEfuseCtrl* s = ctrl_of(reg);
    const unsigned bit = unsigned(value);
    // The address acts as a command and is not kept, so the register reads back as 0.
    vreg(s, A_EFUSE_PGM_ADDR) = 0;
    // An address beyond the store is refused as a locked one would be.
    const bool outside = (bit & ~EFUSE_ADDR_MASK) || bit / 32 >= s->efuse->fuse32.size();
    if (outside || efuse_pgm_locked(s, bit)) {
        log_guest_error("%s: Denied setting of efuse<%u, %u, %u>\n", object_get_canonical_path(s).c_str(),
                        (bit >> EFUSE_PAGE_SHIFT) & 0xf, (bit >> EFUSE_ROW_SHIFT) & EFUSE_ROW_MASK,
                        bit & EFUSE_COL_MASK);
        vreg(s, A_EFUSE_ISR) |= ISR_PGM_ERROR;
    } else if (xlnx_efuse_set_bit(s->efuse, bit)) {
        // The factory test bits sit in the first columns of each page.
        if ((bit & ((1u << EFUSE_PAGE_SHIFT) - 1)) >= 28) {
            efuse_status_tbits_sync(s);
        }
    } else {
        // The address was found to be inside the store above, so a refusal here means a bit on the
        // read-only list of the array.
        vreg(s, A_EFUSE_ISR) |= ISR_PGM_ERROR;
    }
    // DONE is set after a refusal too. A guest that waits for it does not hang, and has to look at
    // the error bit to learn the result.
    vreg(s, A_EFUSE_ISR) |= ISR_PGM_DONE;
    efuse_imr_update_irq(s);
}

// The row holding `bit`; nothing where the bit is in the key rows or outside the store.
std::optional<uint32_t> efuse_read_row(XlnxEfuse* efuse, unsigned bit) {
    // The comparison uses the full address, so only page 0 has hidden rows: row 12 of page 1
    // starts at bit 8576 and can be read.
    if ((bit >= EFUSE_RD_BLOCKED_START && bit <= EFUSE_RD_BLOCKED_END) || (bit & ~EFUSE_ADDR_MASK)) {
        return std::nullopt;
    }
    return xlnx_efuse_get_row(efuse, bit);
}

void efuse_rd_addr_postw(RegisterInfo* reg, uint64_t value) {
    XlnxVersalEfuseCtrl* s = ctrl_of(reg);
    const unsigned bit = unsigned(value);
    vreg(s, A_EFUSE_RD_ADDR) = 0;
    const std::optional<uint32_t> row = efuse_read_row(s->efuse, bit);
    // A refused read clears the data register, so no row from an earlier read remains there.
    vreg(s, A_EFUSE_RD_DATA) = row.value_or(0);
    if (!row) {
        log_guest_error("%s: Denied reading of efuse<%u, %u>\n", object_get_canonical_path(s).c_str(),
                        (bit >> EFUSE_PAGE_SHIFT) & 0xf, (bit >> EFUSE_ROW_SHIFT) & EFUSE_ROW_MASK);
        vreg(s, A_EFUSE_ISR) |= ISR_RD_ERROR;
    }
    // As with programming, DONE comes with the error bit when the read was refused.
    vreg(s, A_EFUSE_ISR) |= ISR_RD_DONE;
    efuse_imr_update_irq(s);
}

// Sets DONE at done_bit and PASS in the bit above it: bits 6 and 7 for the AES key, 8 and 9 for
// user key 0, 10 and 11 for user key 1. The array reads the key itself, past the read protection,
// and the guest learns only whether the CRC matches.
void efuse_key_check(XlnxVersalEfuseCtrl* s, uint32_t crc, unsigned done_bit, unsigned start, uint32_t lock_mask) {
    const bool locked = xlnx_efuse_get_row(s->efuse, 32) & lock_mask;
    const bool pass = !locked && xlnx_efuse_k256_check(s->efuse, crc, start);
    vreg(s, A_STATUS) |= 1u << done_bit;
    // PASS is rewritten by each check, so an old success does not outlast a failed one.
    vreg(s, A_STATUS) = (vreg(s, A_STATUS) & ~(1u << (done_bit + 1))) | (pass ? 1u << (done_bit + 1) : 0);
}

void efuse_aes_crc_postw(RegisterInfo* reg, uint64_t value) {
    efuse_key_check(ctrl_of(reg), uint32_t(value), 6, EFUSE_AES_KEY_START, 0x600);
}

void efuse_aes_u0_crc_postw(RegisterInfo* reg, uint64_t value) {
    efuse_key_check(ctrl_of(reg), uint32_t(value), 8, EFUSE_USER_KEY_0_START, 0x1000);
}

void efuse_aes_u1_crc_postw(RegisterInfo* reg, uint64_t value) {
    efuse_key_check(ctrl_of(reg), uint32_t(value), 10, EFUSE_USER_KEY_1_START, 0x4000);
}

uint64_t efuse_cache_load_prew(RegisterInfo* reg, uint64_t value) {
    XlnxVersalEfuseCtrl* s = ctrl_of(reg);
    // The cache device reads the array directly, so there is nothing to copy. Loading comes down
    // to refreshing the test bits and reporting that it is done.
    if (value & 1) {
        efuse_status_tbits_sync(s);
        vreg(s, A_STATUS) |= STATUS_CACHE_DONE;
        efuse_imr_update_irq(s);
    }
    // Storing 0 makes the command bit clear itself.
    return 0;
}

// Writes can set bit 0 but not clear it, because the old value is ORed in. Only a reset opens the
// range again.
uint64_t efuse_pgm_lock_prew(RegisterInfo* reg, uint64_t value) {
    return (value | *static_cast<uint32_t*>(reg->data)) & 1;
}

// The key itself is not stored: the register holds 0 for open and 1 for locked. Writing another
// value locks an open block again.
uint64_t efuse_wr_lock_prew(RegisterInfo*, uint64_t value) { return value == WR_UNLOCK_KEY ? 0 : 1; }

void efuse_isr_postw(RegisterInfo* reg, uint64_t) { efuse_imr_update_irq(ctrl_of(reg)); }

// The pre_write hooks choose the value to be stored, and the post_write hooks act on it
// afterwards. After a reset WR_LOCK is 1 and the interrupts are masked, so a guest has to unlock
// the block before it can unmask or program anything.
constexpr RegisterAccessInfo efuse_ctrl_regs_info[] = {
    {.name = "WR_LOCK", .reset = 0x1, .pre_write = efuse_wr_lock_prew, .addr = A_WR_LOCK},
    {.name = "CFG", .rsvd = 0x9, .addr = A_CFG},
    {.name = "STATUS", .ro = 0xfff, .rsvd = 0x8, .addr = A_STATUS},
    {.name = "EFUSE_PGM_ADDR", .post_write = efuse_pgm_addr_postw, .addr = A_EFUSE_PGM_ADDR},
    {.name = "EFUSE_RD_ADDR", .rsvd = 0x1f, .post_write = efuse_rd_addr_postw, .addr = A_EFUSE_RD_ADDR},
    {.name = "EFUSE_RD_DATA", .ro = 0xffffffff, .addr = A_EFUSE_RD_DATA},
    {.name = "TPGM", .addr = A_TPGM},
    {.name = "TRD", .reset = 0x19, .addr = A_TRD},
    {.name = "TSU_H_PS", .reset = 0xff, .addr = A_TSU_H_PS},
    {.name = "TSU_H_PS_CS", .reset = 0x11, .addr = A_TSU_H_PS_CS},
    {.name = "TRDM", .reset = 0x3a, .addr = A_TRDM},
    {.name = "TSU_H_CS", .reset = 0x16, .addr = A_TSU_H_CS},
    {.name = "EFUSE_ISR", .w1c = 0x80007fff, .rsvd = 0x7fff8000, .post_write = efuse_isr_postw, .addr = A_EFUSE_ISR},
    {.name = "EFUSE_IMR", .ro = 0xffffffff, .reset = 0x80007fff, .rsvd = 0x7fff8000, .addr = A_EFUSE_IMR},
    {.name = "EFUSE_IER",
     .rsvd = 0x7fff8000,
     .pre_write = register_irq_mask_clear<ctrl_of, A_EFUSE_IMR, efuse_imr_update_irq>,
     .addr = A_EFUSE_IER},
    {.name = "EFUSE_IDR",
     .rsvd = 0x7fff8000,
     .pre_write = register_irq_mask_set<ctrl_of, A_EFUSE_IMR, efuse_imr_update_irq>,
     .addr = A_EFUSE_IDR},
    {.name = "EFUSE_CACHE_LOAD", .pre_write = efuse_cache_load_prew, .addr = A_EFUSE_CACHE_LOAD},
    {.name = "EFUSE_PGM_LOCK", .pre_write = efuse_pgm_lock_prew, .addr = A_EFUSE_PGM_LOCK},
    {.name = "EFUSE_AES_CRC", .post_write = efuse_aes_crc_postw, .addr = A_EFUSE_AES_CRC},
    {.name = "EFUSE_AES_USR_KEY0_CRC", .post_write = efuse_aes_u0_crc_postw, .addr = A_EFUSE_AES_USR_KEY0_CRC},
    {.name = "EFUSE_AES_USR_KEY1_CRC", .post_write = efuse_aes_u1_crc_postw, .addr = A_EFUSE_AES_USR_KEY1_CRC},
    {.name = "EFUSE_PD", .ro = 0xfffffffe, .addr = A_EFUSE_PD},
    {.name = "EFUSE_ANLG_OSC_SW_1LP", .addr = A_EFUSE_ANLG_OSC_SW_1LP},
    {.name = "EFUSE_TEST_CTRL", .reset = 0x8, .addr = A_EFUSE_TEST_CTRL},
};

void efuse_ctrl_reg_write(RegisterInfoArray* block, hwaddr addr, uint64_t data, unsigned size) {
    // The registers carry the device as their opaque pointer. The first slot, WR_LOCK at address
    // 0, is always filled and serves to find it.
    XlnxVersalEfuseCtrl* s = XLNX_VERSAL_EFUSE_CTRL(block->r[0]->opaque);
    xlnx_efuse_ctrl_write(s, vreg(s, A_WR_LOCK) != 0, A_WR_LOCK, block, addr, data, size);
}

// Reads use the stock handler, as the lock concerns writes only.
constexpr MemoryRegionOps efuse_ctrl_ops{
    .read = hook<register_read_memory>,
    .write = hook<efuse_ctrl_reg_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void efuse_ctrl_reset(XlnxVersalEfuseCtrl* s) {
    // Goes first because it also resets STATUS, whose test bits are then worked out from the fuses
    // below.
    xlnx_efuse_ctrl_reset_regs(s->regs_info, {A_EFUSE_AES_CRC, A_EFUSE_AES_USR_KEY0_CRC, A_EFUSE_AES_USR_KEY1_CRC});
    if (s->efuse && s->efuse->init_tbits) {
        // The anchors of the factory test bits.
        for (unsigned page = 0; page < s->efuse->efuse_nr; page++) {
            for (unsigned column : {27u, 1u}) {
                const unsigned bit = page * (1u << EFUSE_PAGE_SHIFT) + column;
                // Fuses that are set already are left alone, which spares the drive a write at
                // each reset. The others are programmed directly in the array, past
                // efuse_pgm_locked, as the registers do not allow programming at this point. Page
                // 1 gets bits 8219 and 8193.
                if (!xlnx_efuse_get_bit(s->efuse, bit)) {
                    xlnx_efuse_set_bit(s->efuse, bit);
                }
            }
        }
    }
    // Without a linked array, STATUS keeps its plain reset value.
    if (s->efuse) {
        efuse_status_tbits_sync(s);
    }
    efuse_imr_update_irq(s);
}

void efuse_ctrl_realize(XlnxVersalEfuseCtrl* s, Error** errp) {
    if (!xlnx_efuse_ctrl_linked(s, s->efuse, errp)) {
        return;
    }
    const std::string path = object_get_canonical_path(s);
    auto& spec = s->extra_pg0_lock_spec;
    // An odd count would leave the last row without its lock fuse.
    if (spec.size() % 2) {
        error_set_msg(errp, "%s.pg0-lock: array property item-count not multiple of %u", path.c_str(), 2u);
        return;
    }
    // Sorting the flat list would mix rows with fuses, so it is turned into pairs, sorted by row
    // and then by fuse, and written back in place. An empty list passes through unchanged.
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    for (size_t i = 0; i < spec.size(); i += 2) {
        pairs.emplace_back(spec[i], spec[i + 1]);
    }
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < pairs.size(); i++) {
        spec[2 * i] = pairs[i].first;
        spec[2 * i + 1] = pairs[i].second;
    }
}

void efuse_ctrl_init(XlnxVersalEfuseCtrl* s) {
    // The block spans 65 words, 260 bytes, and writes enter through efuse_ctrl_ops so that the
    // lock is checked first.
    s->reg_array =
        register_init_block32(s, efuse_ctrl_regs_info, s->regs_info, s->regs, &efuse_ctrl_ops, false, R_MAX * 4);
    sysbus_init_mmio(s, &s->reg_array->mem);
    sysbus_init_irq(s, &s->irq_efuse_imr);
}

// The registers are what changes here at run time; the link and the lock list come from the
// properties.
constexpr VMStateField efuse_ctrl_fields[] = {VMSTATE(XlnxVersalEfuseCtrl, regs)};
constexpr VMStateDescription vmstate_efuse_ctrl{
    .name = TYPE_XLNX_VERSAL_EFUSE_CTRL,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = efuse_ctrl_fields,
};

constexpr Property efuse_ctrl_props[] = {
    PROPERTY_LINK(XlnxVersalEfuseCtrl, efuse, "efuse", TYPE_XLNX_EFUSE),
    PROPERTY_ARRAY(XlnxVersalEfuseCtrl, extra_pg0_lock_spec, "pg0-lock", zdev_prop_uint16),
};

void efuse_ctrl_class_init(DeviceClass* dc) {
    dc->reset = hook<efuse_ctrl_reset>;
    dc->realize = hook<efuse_ctrl_realize>;
    dc->vmsd = &vmstate_efuse_ctrl;
    device_class_set_props(dc, efuse_ctrl_props);
}

const TypeRegistration<XlnxVersalEfuseCtrl> efuse_ctrl_type{{
    .name = TYPE_XLNX_VERSAL_EFUSE_CTRL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<efuse_ctrl_init>,
    .class_init = hook<efuse_ctrl_class_init>,
}};

// The cache.

struct XlnxVersalEfuseCache : SysBusDevice {
    MemoryRegion iomem;
    // Optional for this device: nothing checks the link at realize, and without an array the
    // window reads as 0.
    XlnxEfuse* efuse = nullptr;
};

constexpr ObjectCast<XlnxVersalEfuseCache> XLNX_VERSAL_EFUSE_CACHE{TYPE_XLNX_VERSAL_EFUSE_CACHE};

uint64_t efuse_cache_read(XlnxVersalEfuseCache* s, hwaddr addr, unsigned) {
    if (!s->efuse) {
        return 0;
    }
    // Turns a byte offset into the first bit of its row, and the shift below moves the wanted byte
    // down. Offset 6 gives 48, rounded down to 32, so row 1 is shifted right by 16. The key rows,
    // at offsets 0x30 to 0x8f, read as 0.
    const unsigned bit = unsigned((addr * 8) & ~hwaddr(31));
    return efuse_read_row(s->efuse, bit).value_or(0) >> (8 * (addr % 4));
}

void efuse_cache_write(XlnxVersalEfuseCache*, hwaddr, uint64_t, unsigned) {
    log_guest_error("efuse_cache_write: efuse cache registers are read-only");
}

// Aligned accesses of at most 4 bytes stay within one row, which efuse_cache_read relies on as it
// fetches a single row.
constexpr MemoryRegionOps efuse_cache_ops{
    .read = hook<efuse_cache_read>,
    .write = hook<efuse_cache_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = false},
};

void efuse_cache_init(Object* obj) {
    XlnxVersalEfuseCache* s = XLNX_VERSAL_EFUSE_CACHE(obj);
    // The window of 0xc00 bytes holds 24576 bits, which is three pages of 8192.
    memory_region_init_with_ops(&s->iomem, s, &efuse_cache_ops, s, TYPE_XLNX_VERSAL_EFUSE_CACHE, 0xc00);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr Property efuse_cache_props[] = {
    PROPERTY_LINK(XlnxVersalEfuseCache, efuse, "efuse", TYPE_XLNX_EFUSE),
};

void efuse_cache_class_init(DeviceClass* dc) { device_class_set_props(dc, efuse_cache_props); }

const TypeRegistration<XlnxVersalEfuseCache> efuse_cache_type{{
    .name = TYPE_XLNX_VERSAL_EFUSE_CACHE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = efuse_cache_init,
    .class_init = hook<efuse_cache_class_init>,
}};

}  // namespace
}  // namespace zova
