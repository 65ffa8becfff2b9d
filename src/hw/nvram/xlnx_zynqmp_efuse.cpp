// The ZynqMP eFUSE controller: programs single fuses of its array, reads the rows that are not protected, checks
// the AES key's CRC and keeps the cache of fuse rows that firmware reads as registers.

#include <algorithm>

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

// Models a register block through which firmware programs fuses, reads them back and checks a key,
// all held in a linked fuse device. A table ties offsets to hooks, and a write to an address, CRC
// or cache-load register runs its command at once inside the hook. Results land in the shared
// register array as status bits, read data and mirrored rows. The interrupt line is derived from
// ISR and IMR there. To program a fuse, firmware writes the unlock key, sets the enable bit in
// CFG, then writes the fuse address.
constexpr char TYPE_XLNX_ZYNQMP_EFUSE[] = "xlnx,zynqmp-efuse";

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
    A_TSU_H_CS = 0x2c,
    A_EFUSE_ISR = 0x30,
    A_EFUSE_IMR = 0x34,
    A_EFUSE_IER = 0x38,
    A_EFUSE_IDR = 0x3c,
    A_EFUSE_CACHE_LOAD = 0x40,
    A_EFUSE_PGM_LOCK = 0x44,
    A_EFUSE_AES_CRC = 0x48,
    A_EFUSE_TBITS_PRGRMG_EN = 0x100,
    A_DNA_0 = 0x100c,
    A_DNA_1 = 0x1010,
    A_DNA_2 = 0x1014,
    A_IPDISABLE = 0x1018,
    A_SYSOSC_CTRL = 0x101c,
    A_USER_0 = 0x1020,
    A_MISC_USER_CTRL = 0x1040,
    A_ROM_RSVD = 0x1044,
    A_PUF_CHASH = 0x1050,
    A_PUF_MISC = 0x1054,
    A_SEC_CTRL = 0x1058,
    A_SPK_ID = 0x105c,
    A_PPK0_0 = 0x10a0,
    A_PPK1_0 = 0x10d0,
    A_PPK1_11 = 0x10fc,
};
// The window ends at the last register: 0x10fc / 4 + 1 gives 1088 words. A register added beyond
// it must move this bound.
constexpr unsigned R_MAX = A_PPK1_11 / 4 + 1;

constexpr uint32_t WR_UNLOCK_KEY = 0xdf0d;
constexpr uint32_t CFG_PGM_EN = 1u << 1;
constexpr uint32_t STATUS_CACHE_DONE = 1u << 5;
constexpr uint32_t STATUS_AES_CRC_DONE = 1u << 6;
constexpr uint32_t STATUS_AES_CRC_PASS = 1u << 7;
constexpr uint32_t ISR_PGM_DONE = 1u << 0;
constexpr uint32_t ISR_PGM_ERROR = 1u << 1;
constexpr uint32_t ISR_RD_DONE = 1u << 2;
constexpr uint32_t ISR_RD_ERROR = 1u << 3;
constexpr uint32_t SEC_CTRL_AES_WRLK = 1u << 1;

// A fuse address packs the column in bits 0 to 4, the row in bits 5 to 10 and the array in bits 11
// and 12. Address 0x1025 is therefore array 2, row 1, column 5.
constexpr unsigned EFUSE_ARRAY_SHIFT = 11;
constexpr uint32_t EFUSE_ARRAY_MASK = 0x3u << EFUSE_ARRAY_SHIFT;
constexpr unsigned EFUSE_ROW_SHIFT = 5;
constexpr uint32_t EFUSE_ROW_MASK = 0x3fu << EFUSE_ROW_SHIFT;
constexpr uint32_t EFUSE_ADDR_MASK = EFUSE_ARRAY_MASK | EFUSE_ROW_MASK | 0x1f;

// These are linear bit numbers, row times 32 plus column: the lock bit is 702, and the key spans
// 768 to 1023 inclusive.
constexpr unsigned EFUSE_PUF_HD_LOCK_BIT = 21 * 32 + 30;
constexpr unsigned EFUSE_AES_START = 24 * 32;
constexpr unsigned EFUSE_AES_END = 32 * 32 - 1;

struct XlnxZynqmpEfuse : SysBusDevice {
    IRQ* irq = nullptr;
    XlnxEfuse* efuse = nullptr;
    // Indexed by byte offset / 4. Hooks write it directly, which bypasses the read-only and
    // write-one-to-clear masks of the table.
    uint32_t regs[R_MAX] = {};
    RegisterInfo regs_info[R_MAX];
    RegisterBlockPtr reg_array;
};

constexpr ObjectCast<XlnxZynqmpEfuse> XLNX_ZYNQMP_EFUSE{TYPE_XLNX_ZYNQMP_EFUSE};

XlnxZynqmpEfuse* efc_of(RegisterInfo* reg) { return XLNX_ZYNQMP_EFUSE(reg->opaque); }
uint32_t& ereg(XlnxZynqmpEfuse* s, hwaddr addr) { return s->regs[addr / 4]; }

// The line is a level, high while at least one ISR bit has its IMR bit set. A change to either
// register reaches the line only when this runs again.
void zynqmp_efuse_update_irq(XlnxZynqmpEfuse* s) {
    zova_set_irq(s->irq, (ereg(s, A_EFUSE_ISR) & ereg(s, A_EFUSE_IMR)) != 0);
}

// Copies an inclusive range of fuses into consecutive registers, bit_first landing in bit 0 of the
// first. For DNA_0 with fuses 96 to 191, fuse 130 gives k = 34 and sets bit 2 of DNA_1. Bits are
// only ORed in, so a register bit already set stays set.
void zynqmp_efuse_fuses_to_regs(XlnxZynqmpEfuse* s, hwaddr first, unsigned bit_first, unsigned bit_last) {
    for (unsigned bit = bit_first; bit <= bit_last; bit++) {
        if (xlnx_efuse_get_bit(s->efuse, bit)) {
            const unsigned k = bit - bit_first;
            ereg(s, first + 4 * (k / 32)) |= 1u << (k % 32);
        }
    }
}

// Refreshes the registers that mirror fuse rows. Programming a fuse does not call this, so
// firmware sees the old values until it requests a cache load or the device is reset.
void zynqmp_efuse_sync_cache(XlnxZynqmpEfuse* s) {
    ereg(s, A_SEC_CTRL) = xlnx_efuse_get_row(s->efuse, 22 * 32);
    // Just the low three bits are replaced; the done and pass flags higher up in STATUS must
    // survive a reload.
    ereg(s, A_STATUS) = (ereg(s, A_STATUS) & ~0x7u) | (xlnx_efuse_tbits_check(s->efuse) & 0x7);
    ereg(s, A_MISC_USER_CTRL) = xlnx_efuse_get_row(s->efuse, 16 * 32) & 0x1ffff;
    ereg(s, A_PUF_CHASH) = xlnx_efuse_get_row(s->efuse, 20 * 32);
    ereg(s, A_PUF_MISC) = xlnx_efuse_get_row(s->efuse, 21 * 32);
    zynqmp_efuse_fuses_to_regs(s, A_DNA_0, 96, 191);
    zynqmp_efuse_fuses_to_regs(s, A_ROM_RSVD, 544, 575);
    zynqmp_efuse_fuses_to_regs(s, A_IPDISABLE, 192, 223);
    zynqmp_efuse_fuses_to_regs(s, A_USER_0, 256, 511);
    zynqmp_efuse_fuses_to_regs(s, A_SPK_ID, 736, 767);
    zynqmp_efuse_fuses_to_regs(s, A_PPK0_0, 1280, 1663);
    zynqmp_efuse_fuses_to_regs(s, A_PPK1_0, 1664, 2047);
}

// Returns the reason for a refusal, or nullptr once the fuse is set. The last test itself programs
// the fuse, so every guard has to come before it.
const char* zynqmp_efuse_pgm_refusal(XlnxZynqmpEfuse* s, uint32_t efuse_addr) {
    const unsigned array = (efuse_addr & EFUSE_ARRAY_MASK) >> EFUSE_ARRAY_SHIFT;
    // Array 1 does not exist, and nor does anything above the array field.
    if (array == 1 || (efuse_addr & ~EFUSE_ADDR_MASK)) {
        return "Invalid address";
    }
    if (ereg(s, A_WR_LOCK)) {
        return "Array write-locked";
    }
    if (!(ereg(s, A_CFG) & CFG_PGM_EN)) {
        return "Array pgm-disabled";
    }
    // Array 1 takes no room in the linear numbering, so arrays 2 and 3 move down by 2048: address
    // 0x1000 becomes bit 2048 and 0x1800 becomes bit 4096.
    const unsigned bit = array ? efuse_addr - (1u << EFUSE_ARRAY_SHIFT) : efuse_addr;
    // Covers arrays 2 and 3. The lock is read from the fuse device itself, so it applies without a
    // cache load in between.
    if (array && xlnx_efuse_get_bit(s->efuse, EFUSE_PUF_HD_LOCK_BIT)) {
        return "PUF_HD-store write-locked";
    }
    // This lock bit comes from the mirrored row instead, so a newly programmed lock fuse counts
    // from the next cache load or reset.
    if ((ereg(s, A_SEC_CTRL) & SEC_CTRL_AES_WRLK) && bit >= EFUSE_AES_START && bit <= EFUSE_AES_END) {
        return "AES key-store Write-locked";
    }
    if (!xlnx_efuse_set_bit(s->efuse, bit)) {
        return "Write failed";
    }
    return nullptr;
}

// PGM_DONE is raised for refusals too, so firmware must look at PGM_ERROR to learn the outcome. A
// success clears an error left by an earlier attempt.
void zynqmp_efuse_pgm_addr_postw(RegisterInfo* reg, uint64_t value) {
    XlnxZynqmpEfuse* s = efc_of(reg);
    const char* refusal = zynqmp_efuse_pgm_refusal(s, uint32_t(value));
    if (!refusal) {
        ereg(s, A_EFUSE_ISR) &= ~ISR_PGM_ERROR;
    } else {
        ereg(s, A_EFUSE_ISR) |= ISR_PGM_ERROR;
        log_guest_error("%s - eFuse write error: %s; addr=0x%x\n", object_get_canonical_path(s).c_str(), refusal,
                        unsigned(value));
    }
    ereg(s, A_EFUSE_ISR) |= ISR_PGM_DONE;
    zynqmp_efuse_update_irq(s);
}

// The bits of each row of array 0 that a read may see.
uint32_t zynqmp_efuse_read_mask(unsigned row) {
    // A result of 0 makes the caller refuse the read. Row 0 shows its top four bits, while rows 1
    // to 7 reach the default below and yield 0.
    if (row == 0) {
        return 0xf0000000;
    }
    if (row >= 8 && row <= 15) {
        return 0xffffffff;
    }
    switch (row) {
    case 16: return 0x1fcff;
    case 17: return 0x7;
    case 20: return 0xffffffff;
    // Hides bits 24 to 28; the lock at bit 30 stays readable.
    case 21: return 0xe0ffffff;
    case 22:
    case 23: return 0xffffffff;
    // Rows 18, 19 and 24 to 39 give 0, which keeps the key in rows 24 to 31 from being read. Rows
    // 40 to 63 hold the two PPK ranges.
    default: return row >= 40 && row <= 63 ? 0xffffffff : 0;
    }
}

// Unlike programming, a read leaves exactly one of RD_DONE and RD_ERROR set.
void zynqmp_efuse_rd_addr_postw(RegisterInfo* reg, uint64_t value) {
    XlnxZynqmpEfuse* s = efc_of(reg);
    const uint32_t efuse_addr = uint32_t(value);
    const unsigned array = (efuse_addr & EFUSE_ARRAY_MASK) >> EFUSE_ARRAY_SHIFT;
    const unsigned row = (efuse_addr & EFUSE_ROW_MASK) >> EFUSE_ROW_SHIFT;
    // Row masks apply to array 0 alone. Array 1 gets the full mask here too, and is turned away by
    // its own test below.
    const uint32_t mask = array == 0 ? zynqmp_efuse_read_mask(row) : 0xffffffff;
    if (array == 1 || mask == 0 || (efuse_addr & ~EFUSE_ADDR_MASK)) {
        log_guest_error("%s: Denied efuse read from array %u, row %u\n", object_get_canonical_path(s).c_str(), array,
                        row);
        // Zeroed so that the data of an earlier read is not taken for the result of this one.
        ereg(s, A_EFUSE_RD_DATA) = 0;
        ereg(s, A_EFUSE_ISR) |= ISR_RD_ERROR;
        ereg(s, A_EFUSE_ISR) &= ~ISR_RD_DONE;
    } else {
        const unsigned bit = array ? (efuse_addr & EFUSE_ADDR_MASK) - (1u << EFUSE_ARRAY_SHIFT) : efuse_addr;
        ereg(s, A_EFUSE_RD_DATA) = xlnx_efuse_get_row(s->efuse, bit) & mask;
        ereg(s, A_EFUSE_ISR) &= ~ISR_RD_ERROR;
        ereg(s, A_EFUSE_ISR) |= ISR_RD_DONE;
    }
    zynqmp_efuse_update_irq(s);
}

// Only bit 0 starts a load. The returned 0 is what gets stored, so the register reads back as 0
// whatever was written.
uint64_t zynqmp_efuse_cache_load_prew(RegisterInfo* reg, uint64_t value) {
    XlnxZynqmpEfuse* s = efc_of(reg);
    if (value & 1) {
        zynqmp_efuse_sync_cache(s);
        ereg(s, A_STATUS) |= STATUS_CACHE_DONE;
        zynqmp_efuse_update_irq(s);
    }
    return 0;
}

// The written value is the CRC to check the key against. DONE is set whatever the result, and PASS
// is replaced each time, so a failed check removes an earlier pass.
void zynqmp_efuse_aes_crc_postw(RegisterInfo* reg, uint64_t value) {
    XlnxZynqmpEfuse* s = efc_of(reg);
    const bool ok = xlnx_efuse_k256_check(s->efuse, uint32_t(value), EFUSE_AES_START);
    ereg(s, A_STATUS) |= STATUS_AES_CRC_DONE;
    ereg(s, A_STATUS) = (ereg(s, A_STATUS) & ~STATUS_AES_CRC_PASS) | (ok ? STATUS_AES_CRC_PASS : 0);
    // The CRC is a command, not a setting.
    ereg(s, A_EFUSE_AES_CRC) = 0;
}

// Stores the lock state rather than the written value: 0xdf0d gives 0, unlocked, and anything else
// gives 1, which locks again.
uint64_t zynqmp_efuse_wr_lock_prew(RegisterInfo*, uint64_t value) { return value == WR_UNLOCK_KEY ? 0 : 1; }

void zynqmp_efuse_isr_postw(RegisterInfo* reg, uint64_t) { zynqmp_efuse_update_irq(efc_of(reg)); }

constexpr uint64_t RO_ALL = 0xffffffff;

// A pre_write hook returns the value to store, while a post_write hook acts on what has been
// stored. IMR is read-only to firmware and changes through IER and IDR.
constexpr RegisterAccessInfo zynqmp_efuse_regs_info[] = {
    {.name = "WR_LOCK", .reset = 0x1, .pre_write = zynqmp_efuse_wr_lock_prew, .addr = A_WR_LOCK},
    {.name = "CFG", .addr = A_CFG},
    {.name = "STATUS", .ro = 0xff, .rsvd = 0x8, .addr = A_STATUS},
    {.name = "EFUSE_PGM_ADDR", .post_write = zynqmp_efuse_pgm_addr_postw, .addr = A_EFUSE_PGM_ADDR},
    {.name = "EFUSE_RD_ADDR", .rsvd = 0x1f, .post_write = zynqmp_efuse_rd_addr_postw, .addr = A_EFUSE_RD_ADDR},
    {.name = "EFUSE_RD_DATA", .ro = RO_ALL, .addr = A_EFUSE_RD_DATA},
    {.name = "TPGM", .addr = A_TPGM},
    {.name = "TRD", .reset = 0x1b, .addr = A_TRD},
    {.name = "TSU_H_PS", .reset = 0xff, .addr = A_TSU_H_PS},
    {.name = "TSU_H_PS_CS", .reset = 0xb, .addr = A_TSU_H_PS_CS},
    {.name = "TSU_H_CS", .reset = 0x7, .addr = A_TSU_H_CS},
    {.name = "EFUSE_ISR",
     .w1c = 0x8000001f,
     .rsvd = 0x7fffffe0,
     .post_write = zynqmp_efuse_isr_postw,
     .addr = A_EFUSE_ISR},
    {.name = "EFUSE_IMR", .ro = RO_ALL, .reset = 0x8000001f, .rsvd = 0x7fffffe0, .addr = A_EFUSE_IMR},
    {.name = "EFUSE_IER",
     .rsvd = 0x7fffffe0,
     .pre_write = register_irq_mask_set<efc_of, A_EFUSE_IMR, zynqmp_efuse_update_irq>,
     .addr = A_EFUSE_IER},
    {.name = "EFUSE_IDR",
     .rsvd = 0x7fffffe0,
     .pre_write = register_irq_mask_clear<efc_of, A_EFUSE_IMR, zynqmp_efuse_update_irq>,
     .addr = A_EFUSE_IDR},
    {.name = "EFUSE_CACHE_LOAD", .pre_write = zynqmp_efuse_cache_load_prew, .addr = A_EFUSE_CACHE_LOAD},
    {.name = "EFUSE_PGM_LOCK", .addr = A_EFUSE_PGM_LOCK},
    {.name = "EFUSE_AES_CRC", .post_write = zynqmp_efuse_aes_crc_postw, .addr = A_EFUSE_AES_CRC},
    {.name = "EFUSE_TBITS_PRGRMG_EN", .reset = 0x8, .addr = A_EFUSE_TBITS_PRGRMG_EN},
    {.name = "DNA_0", .ro = RO_ALL, .addr = A_DNA_0},
    {.name = "DNA_1", .ro = RO_ALL, .addr = A_DNA_1},
    {.name = "DNA_2", .ro = RO_ALL, .addr = A_DNA_2},
    {.name = "IPDISABLE", .ro = RO_ALL, .addr = A_IPDISABLE},
    {.name = "SYSOSC_CTRL", .ro = RO_ALL, .addr = A_SYSOSC_CTRL},
    {.name = "USER_0", .ro = RO_ALL, .addr = A_USER_0},
    {.name = "USER_1", .ro = RO_ALL, .addr = A_USER_0 + 0x4},
    {.name = "USER_2", .ro = RO_ALL, .addr = A_USER_0 + 0x8},
    {.name = "USER_3", .ro = RO_ALL, .addr = A_USER_0 + 0xc},
    {.name = "USER_4", .ro = RO_ALL, .addr = A_USER_0 + 0x10},
    {.name = "USER_5", .ro = RO_ALL, .addr = A_USER_0 + 0x14},
    {.name = "USER_6", .ro = RO_ALL, .addr = A_USER_0 + 0x18},
    {.name = "USER_7", .ro = RO_ALL, .addr = A_USER_0 + 0x1c},
    {.name = "MISC_USER_CTRL", .ro = RO_ALL, .addr = A_MISC_USER_CTRL},
    {.name = "ROM_RSVD", .ro = RO_ALL, .addr = A_ROM_RSVD},
    {.name = "PUF_CHASH", .ro = RO_ALL, .addr = A_PUF_CHASH},
    {.name = "PUF_MISC", .ro = RO_ALL, .addr = A_PUF_MISC},
    {.name = "SEC_CTRL", .ro = RO_ALL, .addr = A_SEC_CTRL},
    {.name = "SPK_ID", .ro = RO_ALL, .addr = A_SPK_ID},
    {.name = "PPK0_0", .ro = RO_ALL, .addr = A_PPK0_0},
    {.name = "PPK0_1", .ro = RO_ALL, .addr = A_PPK0_0 + 0x4},
    {.name = "PPK0_2", .ro = RO_ALL, .addr = A_PPK0_0 + 0x8},
    {.name = "PPK0_3", .ro = RO_ALL, .addr = A_PPK0_0 + 0xc},
    {.name = "PPK0_4", .ro = RO_ALL, .addr = A_PPK0_0 + 0x10},
    {.name = "PPK0_5", .ro = RO_ALL, .addr = A_PPK0_0 + 0x14},
    {.name = "PPK0_6", .ro = RO_ALL, .addr = A_PPK0_0 + 0x18},
    {.name = "PPK0_7", .ro = RO_ALL, .addr = A_PPK0_0 + 0x1c},
    {.name = "PPK0_8", .ro = RO_ALL, .addr = A_PPK0_0 + 0x20},
    {.name = "PPK0_9", .ro = RO_ALL, .addr = A_PPK0_0 + 0x24},
    {.name = "PPK0_10", .ro = RO_ALL, .addr = A_PPK0_0 + 0x28},
    {.name = "PPK0_11", .ro = RO_ALL, .addr = A_PPK0_0 + 0x2c},
    {.name = "PPK1_0", .ro = RO_ALL, .addr = A_PPK1_0},
    {.name = "PPK1_1", .ro = RO_ALL, .addr = A_PPK1_0 + 0x4},
    {.name = "PPK1_2", .ro = RO_ALL, .addr = A_PPK1_0 + 0x8},
    {.name = "PPK1_3", .ro = RO_ALL, .addr = A_PPK1_0 + 0xc},
    {.name = "PPK1_4", .ro = RO_ALL, .addr = A_PPK1_0 + 0x10},
    {.name = "PPK1_5", .ro = RO_ALL, .addr = A_PPK1_0 + 0x14},
    {.name = "PPK1_6", .ro = RO_ALL, .addr = A_PPK1_0 + 0x18},
    {.name = "PPK1_7", .ro = RO_ALL, .addr = A_PPK1_0 + 0x1c},
    {.name = "PPK1_8", .ro = RO_ALL, .addr = A_PPK1_0 + 0x20},
    {.name = "PPK1_9", .ro = RO_ALL, .addr = A_PPK1_0 + 0x24},
    {.name = "PPK1_10", .ro = RO_ALL, .addr = A_PPK1_0 + 0x28},
    {.name = "PPK1_11", .ro = RO_ALL, .addr = A_PPK1_11},
};

// Finds the device through the first register of the block, then passes the current lock state and
// the offset of the lock register to the shared write routine.
void zynqmp_efuse_reg_write(RegisterInfoArray* block, hwaddr addr, uint64_t data, unsigned size) {
    XlnxZynqmpEfuse* s = XLNX_ZYNQMP_EFUSE(block->r[0]->opaque);
    xlnx_efuse_ctrl_write(s, ereg(s, A_WR_LOCK) != 0, A_WR_LOCK, block, addr, data, size);
}

constexpr MemoryRegionOps zynqmp_efuse_ops{
    .read = hook<register_read_memory>,
    .write = hook<zynqmp_efuse_reg_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void zynqmp_efuse_reset(XlnxZynqmpEfuse* s) {
    xlnx_efuse_ctrl_reset_regs(s->regs_info, {A_EFUSE_AES_CRC});
    // Has to follow the register reset: restoring reset values afterwards would wipe the mirrored
    // rows, and the ORing copy needs cleared registers to start from.
    zynqmp_efuse_sync_cache(s);
    ereg(s, A_STATUS) |= STATUS_CACHE_DONE;
    zynqmp_efuse_update_irq(s);
}

void zynqmp_efuse_realize(XlnxZynqmpEfuse* s, Error** errp) {
    if (!xlnx_efuse_ctrl_linked(s, s->efuse, errp)) {
        return;
    }
    s->efuse->dev = s;
}

void zynqmp_efuse_init(XlnxZynqmpEfuse* s) {
    // The window is R_MAX * 4, or 0x1100 bytes, the same extent as the register array.
    s->reg_array =
        register_init_block32(s, zynqmp_efuse_regs_info, s->regs_info, s->regs, &zynqmp_efuse_ops, false, R_MAX * 4);
    sysbus_init_mmio(s, &s->reg_array->mem);
    sysbus_init_irq(s, &s->irq);
}

// The mirrored rows travel with the other registers. The array length is part of the saved layout,
// so a change to R_MAX changes the format.
constexpr VMStateField zynqmp_efuse_fields[] = {VMSTATE(XlnxZynqmpEfuse, regs)};
constexpr VMStateDescription vmstate_efuse{
    .name = TYPE_XLNX_ZYNQMP_EFUSE,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = zynqmp_efuse_fields,
};

constexpr Property zynqmp_efuse_props[] = {
    PROPERTY_LINK(XlnxZynqmpEfuse, efuse, "efuse", TYPE_XLNX_EFUSE),
};

void zynqmp_efuse_class_init(DeviceClass* dc) {
    dc->reset = hook<zynqmp_efuse_reset>;
    dc->realize = hook<zynqmp_efuse_realize>;
    dc->vmsd = &vmstate_efuse;
    device_class_set_props(dc, zynqmp_efuse_props);
}

const TypeRegistration<XlnxZynqmpEfuse> zynqmp_efuse_type{{
    .name = TYPE_XLNX_ZYNQMP_EFUSE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<zynqmp_efuse_init>,
    .class_init = hook<zynqmp_efuse_class_init>,
}};

}  // namespace
}  // namespace zova
