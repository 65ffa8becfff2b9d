// The battery-backed key RAM of the ZynqMP and Versal: a 256-bit AES key and a user word, written only in
// programming mode, never readable, wiped on entry to programming mode, with a CRC check of the key. A block
// device can keep the words from one run to the next.

#include <cerrno>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_int.h"
#include "host/block/core/block_prop.h"
#include "hw/nvram/xlnx_efuse.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Keeps the key, the user word and the control state in one array of 32-bit registers, with hooks
// in the register table that carry out the side effects. A guest writes the magic value to
// PGM_MODE, which wipes the key and opens it for writing, then writes the key words and finally an
// expected CRC, whose outcome appears in the status register. Accepted key and user words go on to
// the backing drive if there is a writable one. Realize loads the words from that drive, and a
// reset leaves them alone.
constexpr char TYPE_XLNX_BBRAM[] = "xlnx,bbram-ctrl";

enum Addr : hwaddr {
    A_BBRAM_STATUS = 0x00,
    A_BBRAM_CTRL = 0x04,
    A_PGM_MODE = 0x08,
    A_BBRAM_AES_CRC = 0x0c,
    A_BBRAM_0 = 0x10,
    A_BBRAM_1 = 0x14,
    A_BBRAM_2 = 0x18,
    A_BBRAM_3 = 0x1c,
    A_BBRAM_4 = 0x20,
    A_BBRAM_5 = 0x24,
    A_BBRAM_6 = 0x28,
    A_BBRAM_7 = 0x2c,
    A_BBRAM_8 = 0x30,
    A_BBRAM_SLVERR = 0x34,
    A_BBRAM_ISR = 0x38,
    A_BBRAM_IMR = 0x3c,
    A_BBRAM_IER = 0x40,
    A_BBRAM_IDR = 0x44,
    A_BBRAM_MSW_LOCK = 0x4c,
};
// One slot for each word from 0 to 0x4c, 20 in all, including 0x48, which has no register.
constexpr unsigned R_MAX = A_BBRAM_MSW_LOCK / 4 + 1;
// The stored words run from 0x10 to 0x33: eight key words and the user word, 36 bytes. The image
// on the drive has the same size.
constexpr unsigned RAM_MAX = A_BBRAM_8 + 4 - A_BBRAM_0;

constexpr uint32_t STATUS_PGM_MODE = 1u << 0;
constexpr uint32_t STATUS_AES_ZEROIZED = 1u << 4;
constexpr uint32_t STATUS_AES_CRC_DONE = 1u << 8;
constexpr uint32_t STATUS_AES_CRC_PASS = 1u << 9;
constexpr uint32_t CTRL_ZEROIZE = 1u << 0;
constexpr uint32_t MSW_LOCK_VAL = 1u << 0;
constexpr uint32_t PGM_MAGIC = 0x975abc2b;

struct XlnxBbram : SysBusDevice {
    IRQ* irq_bbram = nullptr;
    BlockBackend* blk = nullptr;
    // Number of zero words fed to the CRC ahead of the key. It also decides whether the user word
    // can be read, see bbram_ctrl_realize.
    uint32_t crc_zpads = 0;
    // Derived from crc_zpads at realize. While true, the user word reads as 0, cannot be locked
    // and is wiped together with the key.
    bool bbram8_wo = false;
    // Decided anew at each load from a drive. While true, changes stay in the registers and the
    // drive is not written.
    bool blk_ro = false;
    uint32_t regs[R_MAX] = {};
    RegisterInfo regs_info[R_MAX];
    RegisterBlockPtr reg_array;
};

constexpr ObjectCast<XlnxBbram> XLNX_BBRAM{TYPE_XLNX_BBRAM};

XlnxBbram* bbram_of(RegisterInfo* reg) { return XLNX_BBRAM(reg->opaque); }
// Takes the byte address of a register, which must be a multiple of 4 below R_MAX * 4.
uint32_t& breg(XlnxBbram* s, hwaddr addr) { return s->regs[addr / 4]; }
bool bbram_pgm_enabled(XlnxBbram* s) { return breg(s, A_BBRAM_STATUS) & STATUS_PGM_MODE; }
bool bbram_msw_locked(XlnxBbram* s) { return breg(s, A_BBRAM_MSW_LOCK) & MSW_LOCK_VAL; }

void bbram_bdrv_error(XlnxBbram* s, int rc, const char* detail) {
    error_report_msg("%s: BBRAM backstore %s failed. %s", blk_name(s->blk), detail, std::strerror(-rc));
}

bool bbram_bdrv_read(XlnxBbram* s, Error** errp) {
    // Having no drive is valid: the registers just keep what they hold.
    if (!s->blk) {
        return true;
    }
    s->blk_ro = !xlnx_backstore_writable(s->blk);
    if (s->blk_ro) {
        warn_report_msg("%s: Skip saving updates to read-only BBRAM backstore.", blk_name(s->blk));
    }
    // The image goes into a buffer first, so a failed read leaves the registers as they were.
    uint8_t ram[RAM_MAX];
    if (blk_pread(s->blk, 0, RAM_MAX, ram, BdrvReqFlags(0)) < 0) {
        error_set_msg(errp, "%s: Failed to read %u bytes from BBRAM backstore.", blk_name(s->blk), RAM_MAX);
        return false;
    }
    for (unsigned i = 0; i < RAM_MAX / 4; i++) {
        breg(s, A_BBRAM_0 + 4 * i) = load_le<uint32_t>(ram + 4 * i);
    }
    return true;
}

void bbram_bdrv_sync(XlnxBbram* s, hwaddr hwaddr) {
    if (!s->blk || s->blk_ro) {
        return;
    }
    // The image starts at BBRAM_0, so BBRAM_3 at 0x1c is written to byte 12.
    const unsigned offset = unsigned(hwaddr - A_BBRAM_0);
    uint8_t le32[4];
    store_le<uint32_t>(le32, breg(s, hwaddr));
    const int rc = blk_pwrite(s->blk, offset, 4, le32, BdrvReqFlags(0));
    // A failed write is reported but not undone: the register keeps its new value and the guest is
    // not told.
    if (rc < 0) {
        char detail[32];
        std::snprintf(detail, sizeof detail, "write to offset %u", offset);
        bbram_bdrv_error(s, rc, detail);
    }
}

void bbram_bdrv_zero(XlnxBbram* s) {
    if (!s->blk || s->blk_ro) {
        return;
    }
    // Clears all nine words on the drive in one request, even where the user word is to be kept,
    // which is why that word may have to be written back below.
    const int rc = blk_pwrite_zeroes(s->blk, 0, RAM_MAX, BdrvReqFlags(0));
    if (rc < 0) {
        bbram_bdrv_error(s, rc, "zeroizing");
        return;
    }
    // The user word that was kept goes back.
    if (breg(s, A_BBRAM_8)) {
        bbram_bdrv_sync(s, A_BBRAM_8);
    }
}

void bbram_zeroize(XlnxBbram* s) {
    // A write-only user word goes with the eight key words, while a readable one stays.
    const unsigned nr = s->bbram8_wo ? 9 : 8;
    for (unsigned i = 0; i < nr; i++) {
        breg(s, A_BBRAM_0 + 4 * i) = 0;
    }
    breg(s, A_BBRAM_STATUS) |= STATUS_AES_ZEROIZED;
    // Must come after the registers are cleared, since bbram_bdrv_zero looks at BBRAM_8 to decide
    // what to write back.
    bbram_bdrv_zero(s);
}

// A set mask bit silences the matching status bit, and the line is high while an unmasked one is
// set. It has to run after each change of ISR or IMR.
void bbram_update_irq(XlnxBbram* s) { zova_set_irq(s->irq_bbram, (breg(s, A_BBRAM_ISR) & ~breg(s, A_BBRAM_IMR)) != 0); }

void bbram_ctrl_postw(RegisterInfo* reg, uint64_t value) {
    XlnxBbram* s = bbram_of(reg);
    if (value & CTRL_ZEROIZE) {
        bbram_zeroize(s);
        // The bit is a command and does not stay set.
        breg(s, A_BBRAM_CTRL) &= ~CTRL_ZEROIZE;
    }
}

void bbram_pgm_mode_postw(RegisterInfo* reg, uint64_t value) {
    XlnxBbram* s = bbram_of(reg);
    if (uint32_t(value) == PGM_MAGIC) {
        // The old key is gone before programming mode opens, so a CRC check, which needs that
        // mode, cannot be run against it. The mode bit then stays set until a reset.
        bbram_zeroize(s);
        breg(s, A_BBRAM_STATUS) |= STATUS_PGM_MODE;
    }
}

void bbram_aes_crc_postw(RegisterInfo* reg, uint64_t value) {
    XlnxBbram* s = bbram_of(reg);
    if (!bbram_pgm_enabled(s)) {
        return;
    }
    // Runs over the eight key words only; the user word is not part of the CRC.
    const uint32_t calc_crc = xlnx_efuse_calc_crc(&breg(s, A_BBRAM_0), 8, s->crc_zpads);
    // The PASS bit of an earlier check is cleared first, as the next statement can only set bits.
    // A mismatch therefore shows DONE without PASS.
    breg(s, A_BBRAM_STATUS) &= ~STATUS_AES_CRC_PASS;
    breg(s, A_BBRAM_STATUS) |= STATUS_AES_CRC_DONE | (calc_crc == uint32_t(value) ? STATUS_AES_CRC_PASS : 0);
}

// The result is what the register will hold. Outside programming mode that is its current content,
// so the write changes nothing.
uint64_t bbram_key_prew(RegisterInfo* reg, uint64_t value) {
    XlnxBbram* s = bbram_of(reg);
    const uint32_t original = *static_cast<uint32_t*>(reg->data);
    if (!bbram_pgm_enabled(s)) {
        log_guest_error("Not in programming mode, dropping the write\n");
        return original;
    }
    return value;
}

void bbram_key_postw(RegisterInfo* reg, uint64_t value) {
    XlnxBbram* s = bbram_of(reg);
    // Writing zero to a wiped key keeps the zeroized flag; the first nonzero word drops it.
    if (value) {
        breg(s, A_BBRAM_STATUS) &= ~STATUS_AES_ZEROIZED;
    }
    // One hook serves the eight key registers, and the address from the register table tells which
    // word to write out.
    bbram_bdrv_sync(s, reg->access->addr);
}

// Makes a register write-only for the guest: the stored word stays intact for the CRC and the
// drive, and only the value read becomes 0.
uint64_t bbram_wo_postr(RegisterInfo*, uint64_t) { return 0; }

uint64_t bbram_r8_prew(RegisterInfo* reg, uint64_t value) {
    XlnxBbram* s = bbram_of(reg);
    // The same test as in bbram_r8_postw, and the two must agree: here it keeps the old word,
    // there it skips the drive write.
    if (!bbram_pgm_enabled(s) || bbram_msw_locked(s)) {
        return *static_cast<uint32_t*>(reg->data);
    }
    return value;
}

void bbram_r8_postw(RegisterInfo* reg, uint64_t value) {
    XlnxBbram* s = bbram_of(reg);
    if (!bbram_pgm_enabled(s) || bbram_msw_locked(s)) {
        return;
    }
    // The flag covers the user word only where that word is wiped with the key.
    if (value && s->bbram8_wo) {
        breg(s, A_BBRAM_STATUS) &= ~STATUS_AES_ZEROIZED;
    }
    bbram_bdrv_sync(s, A_BBRAM_8);
}

uint64_t bbram_r8_postr(RegisterInfo* reg, uint64_t value) { return bbram_of(reg)->bbram8_wo ? 0 : value; }

void bbram_isr_postw(RegisterInfo* reg, uint64_t) { bbram_update_irq(bbram_of(reg)); }

// Old bits are ORed in, so writing 0 after 1 leaves 1 and only a reset unlocks. With a write-only
// user word the lock stays 0.
uint64_t bbram_msw_lock_prew(RegisterInfo* reg, uint64_t value) {
    XlnxBbram* s = bbram_of(reg);
    const uint32_t original = *static_cast<uint32_t*>(reg->data);
    // The lock is sticky, and only guards a user word that can be read.
    return s->bbram8_wo ? 0 : uint32_t(value) | original;
}

// The status bits are read-only for the guest; the hooks change them through breg, which bypasses
// these masks.
constexpr RegisterAccessInfo bbram_regs_info[] = {
    {.name = "BBRAM_STATUS", .ro = 0x3ff, .rsvd = 0xee, .addr = A_BBRAM_STATUS},
    {.name = "BBRAM_CTRL", .post_write = bbram_ctrl_postw, .addr = A_BBRAM_CTRL},
    {.name = "PGM_MODE", .post_write = bbram_pgm_mode_postw, .addr = A_PGM_MODE},
    {.name = "BBRAM_AES_CRC", .post_write = bbram_aes_crc_postw, .post_read = bbram_wo_postr, .addr = A_BBRAM_AES_CRC},
    {.name = "BBRAM_0",
     .pre_write = bbram_key_prew,
     .post_write = bbram_key_postw,
     .post_read = bbram_wo_postr,
     .addr = A_BBRAM_0},
    {.name = "BBRAM_1",
     .pre_write = bbram_key_prew,
     .post_write = bbram_key_postw,
     .post_read = bbram_wo_postr,
     .addr = A_BBRAM_1},
    {.name = "BBRAM_2",
     .pre_write = bbram_key_prew,
     .post_write = bbram_key_postw,
     .post_read = bbram_wo_postr,
     .addr = A_BBRAM_2},
    {.name = "BBRAM_3",
     .pre_write = bbram_key_prew,
     .post_write = bbram_key_postw,
     .post_read = bbram_wo_postr,
     .addr = A_BBRAM_3},
    {.name = "BBRAM_4",
     .pre_write = bbram_key_prew,
     .post_write = bbram_key_postw,
     .post_read = bbram_wo_postr,
     .addr = A_BBRAM_4},
    {.name = "BBRAM_5",
     .pre_write = bbram_key_prew,
     .post_write = bbram_key_postw,
     .post_read = bbram_wo_postr,
     .addr = A_BBRAM_5},
    {.name = "BBRAM_6",
     .pre_write = bbram_key_prew,
     .post_write = bbram_key_postw,
     .post_read = bbram_wo_postr,
     .addr = A_BBRAM_6},
    {.name = "BBRAM_7",
     .pre_write = bbram_key_prew,
     .post_write = bbram_key_postw,
     .post_read = bbram_wo_postr,
     .addr = A_BBRAM_7},
    {.name = "BBRAM_8",
     .pre_write = bbram_r8_prew,
     .post_write = bbram_r8_postw,
     .post_read = bbram_r8_postr,
     .addr = A_BBRAM_8},
    {.name = "BBRAM_SLVERR", .rsvd = ~uint64_t(1) & 0xffffffff, .addr = A_BBRAM_SLVERR},
    {.name = "BBRAM_ISR", .w1c = 0x1, .post_write = bbram_isr_postw, .addr = A_BBRAM_ISR},
    {.name = "BBRAM_IMR", .ro = 0x1, .addr = A_BBRAM_IMR},
    {.name = "BBRAM_IER",
     .pre_write = register_irq_mask_clear<bbram_of, A_BBRAM_IMR, bbram_update_irq>,
     .addr = A_BBRAM_IER},
    {.name = "BBRAM_IDR",
     .pre_write = register_irq_mask_set<bbram_of, A_BBRAM_IMR, bbram_update_irq>,
     .addr = A_BBRAM_IDR},
    {.name = "BBRAM_MSW_LOCK",
     .ro = ~uint64_t(MSW_LOCK_VAL) & 0xffffffff,
     .pre_write = bbram_msw_lock_prew,
     .addr = A_BBRAM_MSW_LOCK},
};

void bbram_ctrl_reset(XlnxBbram* s) {
    // Slots without a register have no data pointer, which is tested before their access entry is
    // used.
    for (RegisterInfo& reg : s->regs_info) {
        // The key and the user word survive a reset.
        if (reg.data && (reg.access->addr < A_BBRAM_0 || reg.access->addr > A_BBRAM_8)) {
            register_reset(&reg);
        }
    }
    // The reset may have changed ISR or IMR, so the line level has to be worked out again.
    bbram_update_irq(s);
}

void bbram_ctrl_realize(XlnxBbram* s, Error** errp) {
    // With the default of one pad word the user word is write-only; with none it can be read and
    // locked.
    s->bbram8_wo = s->crc_zpads != 0;
    bbram_bdrv_read(s, errp);
}

void bbram_ctrl_init(XlnxBbram* s) {
    s->reg_array =
        register_init_block32(s, bbram_regs_info, s->regs_info, s->regs, &register_ops_le32, false, R_MAX * 4);
    sysbus_init_mmio(s, &s->reg_array->mem);
    sysbus_init_irq(s, &s->irq_bbram);
}

// When the drive is taken away nothing is loaded, and the registers keep the words they had.
void bbram_reload(XlnxBbram* s, Error** errp) { bbram_bdrv_read(s, errp); }

// Getting and releasing use the common drive code. The setter differs: a change on a realized
// device loads the words from the new drive.
const PropertyInfoFor<BlockBackend*> bbram_prop_drive{{
    .name = "str",
    .description = "Node name or ID of a block device to use as BBRAM backend",
    .realized_set_allowed = true,
    .get = zdev_prop_drive.get,
    .set = xlnx_backstore_set_drive<XlnxBbram, bbram_reload>,
    .release = zdev_prop_drive.release,
}};

constexpr Property bbram_ctrl_props[] = {
    PROPERTY_AS(XlnxBbram, blk, "drive", bbram_prop_drive),
    PROPERTY(XlnxBbram, crc_zpads, "crc-zpads", 1),
};

// The registers include the key and the user word. The two flags are not saved, as realize and the
// drive load work them out.
constexpr VMStateField bbram_ctrl_fields[] = {VMSTATE(XlnxBbram, regs)};
constexpr VMStateDescription vmstate_bbram_ctrl{
    .name = TYPE_XLNX_BBRAM,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bbram_ctrl_fields,
};

void bbram_ctrl_class_init(DeviceClass* dc) {
    dc->reset = hook<bbram_ctrl_reset>;
    dc->realize = hook<bbram_ctrl_realize>;
    device_class_set_props(dc, bbram_ctrl_props);
    dc->vmsd = &vmstate_bbram_ctrl;
}

const TypeRegistration<XlnxBbram> bbram_ctrl_type{{
    .name = TYPE_XLNX_BBRAM,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bbram_ctrl_init>,
    .class_init = hook<bbram_ctrl_class_init>,
}};

}  // namespace
}  // namespace zova
