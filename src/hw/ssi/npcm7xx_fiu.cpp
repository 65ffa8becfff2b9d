// npcm7xx-fiu: the flash interface unit of the NPCM7xx BMC, an SPI flash controller. Each chip select has a
// direct-access window whose reads and writes become flash read and program commands, and a user-mode engine runs
// one arbitrary command at a time.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Turns guest accesses into transfers on one SPI bus shared by several flash chips. An access to a
// flash window selects its chip, sends the opcode, address and data as the direct read or write
// configuration register describes, and deselects. The user-mode path builds a command from the
// UMA registers when the guest sets the execute bit, and leaves the replies in the data-read
// registers. Both paths use the same select and deselect helpers, which drive the lines and record
// the active chip. A command finishes inside the access that starts it.
inline constexpr char TYPE_NPCM7XX_FIU[] = "npcm7xx-fiu";

constexpr uint64_t NPCM7XX_FIU_FLASH_WINDOW_SIZE = 128 * 1024 * 1024;
constexpr int NPCM7XX_FIU_NR_REGS = 0x7c / 4;

enum NPCM7xxFIURegister : int {
    NPCM7XX_FIU_DRD_CFG,
    NPCM7XX_FIU_DWR_CFG,
    NPCM7XX_FIU_UMA_CFG,
    NPCM7XX_FIU_UMA_CTS,
    NPCM7XX_FIU_UMA_CMD,
    NPCM7XX_FIU_UMA_ADDR,
    NPCM7XX_FIU_PRT_CFG,
    // Index 7 is a gap, as are 26 to 29. Gaps read as 0, and a write to one is logged as invalid.
    NPCM7XX_FIU_UMA_DW0 = 0x0020 / 4,
    NPCM7XX_FIU_UMA_DW1,
    NPCM7XX_FIU_UMA_DW2,
    NPCM7XX_FIU_UMA_DW3,
    NPCM7XX_FIU_UMA_DR0,
    NPCM7XX_FIU_UMA_DR1,
    NPCM7XX_FIU_UMA_DR2,
    NPCM7XX_FIU_UMA_DR3,
    NPCM7XX_FIU_PRT_CMD0,
    NPCM7XX_FIU_PRT_CMD9 = NPCM7XX_FIU_PRT_CMD0 + 9,
    NPCM7XX_FIU_CFG = 0x78 / 4,
};
static_assert(NPCM7XX_FIU_CFG == NPCM7XX_FIU_NR_REGS - 1);

// Once set, it blocks further writes to its own register, so it lasts until a reset.
constexpr uint32_t CFG_LCK = 1u << 31;          // DRD_CFG, DWR_CFG, UMA_CFG
constexpr uint32_t UMA_CFG_CMB_LCK = 1u << 30;  // command lock
constexpr uint32_t UMA_CFG_CMDSIZ = 1u << 10;   // send the command byte
constexpr uint32_t UMA_CFG_LOCKED_BITS = UMA_CFG_CMDSIZ | 0x3;
constexpr uint32_t UMA_CTS_RDYST = 1u << 24;     // ready
// When set, the engine selects and deselects the chip around a command. When clear, the chip stays
// selected, so several commands can form one flash operation.
constexpr uint32_t UMA_CTS_SW_CS = 1u << 16;     // automatic chip select
constexpr uint32_t UMA_CTS_EXEC_DONE = 1u << 0;  // execute / busy

// Takes len bits starting at bit shift: field(0x0300100b, 12, 2) is 1. len must stay below 32, as
// shifting a 32-bit value by 32 is undefined.
constexpr uint32_t field(uint32_t value, int shift, int len) { return (value >> shift) & ((1u << len) - 1); }
constexpr uint32_t cfg_opcode(uint32_t cfg) { return field(cfg, 0, 8); }
constexpr uint32_t drd_cfg_acctype(uint32_t cfg) { return field(cfg, 8, 2); }
constexpr uint32_t drd_cfg_dbw(uint32_t cfg) { return field(cfg, 12, 2); }
constexpr uint32_t cfg_addrsiz(uint32_t cfg) { return field(cfg, 16, 2); }
constexpr uint32_t uma_cfg_dbpck(uint32_t cfg) { return field(cfg, 6, 2); }
constexpr uint32_t uma_cfg_addsiz(uint32_t cfg) { return field(cfg, 11, 3); }
constexpr uint32_t uma_cfg_wdatsiz(uint32_t cfg) { return field(cfg, 16, 5); }
constexpr uint32_t uma_cfg_dbsiz(uint32_t cfg) { return field(cfg, 21, 3); }
constexpr uint32_t uma_cfg_rdatsiz(uint32_t cfg) { return field(cfg, 24, 5); }
constexpr uint32_t uma_cts_dev_num(uint32_t cts) { return field(cts, 8, 2); }

// Read through the accessors above, DRD_CFG starts with opcode 0x0b, three address bytes and eight
// dummy transfers, and DWR_CFG with opcode 0x02 and three address bytes. Registers not set here
// start at 0.
constexpr std::array<uint32_t, NPCM7XX_FIU_NR_REGS> npcm7xx_fiu_reset_values = [] {
    std::array<uint32_t, NPCM7XX_FIU_NR_REGS> v{};
    v[NPCM7XX_FIU_DRD_CFG] = 0x0300100b;
    v[NPCM7XX_FIU_DWR_CFG] = 0x03000002;
    v[NPCM7XX_FIU_UMA_CFG] = 0x00000400;
    v[NPCM7XX_FIU_UMA_CTS] = 0x00010000;
    v[NPCM7XX_FIU_UMA_CMD] = 0x0000000b;
    v[NPCM7XX_FIU_PRT_CFG] = 0x00000400;
    v[NPCM7XX_FIU_CFG] = 0x0000000b;
    return v;
}();

ZOVA_TRACE_EVENT(npcm7xx_fiu_ctrl_read, "%s offset: 0x%04lx value: 0x%08x");
ZOVA_TRACE_EVENT(npcm7xx_fiu_ctrl_write, "%s offset: 0x%04lx value: 0x%08x");
ZOVA_TRACE_EVENT(npcm7xx_fiu_select, "%s select CS%d");
ZOVA_TRACE_EVENT(npcm7xx_fiu_deselect, "%s deselect CS%d");
ZOVA_TRACE_EVENT(npcm7xx_fiu_flash_read, "%s[%d] offset: 0x%08lx size: %u value: 0x%lx");
ZOVA_TRACE_EVENT(npcm7xx_fiu_flash_write, "%s[%d] offset: 0x%08lx size: %u value: 0x%lx");
ZOVA_TRACE_EVENT(npcm7xx_fiu_enter_reset, "%s reset type: %d");
ZOVA_TRACE_EVENT(npcm7xx_fiu_hold_reset, "%s");

struct NPCM7xxFIUState;

// What the callbacks of one window receive. It leads back to the controller, and its place in the
// flash array gives the chip number.
struct NPCM7xxFIUFlash {
    MemoryRegion direct_access;
    NPCM7xxFIUState* fiu = nullptr;
};

struct NPCM7xxFIUState : SysBusDevice {
    MemoryRegion mmio;
    int32_t cs_count = 0;
    // The selected chip, or -1 for none. It indexes cs_lines, so it must stay below cs_count.
    int32_t active_cs = -1;
    std::vector<IRQ*> cs_lines;
    // Must not move once realize has made it, because the memory regions hold pointers to its
    // elements.
    std::unique_ptr<NPCM7xxFIUFlash[]> flash;
    SSIBus* spi = nullptr;
    uint32_t regs[NPCM7XX_FIU_NR_REGS] = {};
};

// Returns a temporary string, so c_str() on the result is good for the call it is passed to and
// must not be kept.
std::string npcm7xx_fiu_path(NPCM7xxFIUState* s) { return object_get_canonical_path(s); }

int npcm7xx_fiu_cs_index(NPCM7xxFIUState* s, NPCM7xxFIUFlash* f) { return int(f - s->flash.get()); }

// Chip selects are active low. User mode can name chips 0 to 3 whatever cs_count is; for one that
// does not exist no line is lowered, and the command that follows still runs on the bus.
void npcm7xx_fiu_select(NPCM7xxFIUState* s, int cs_id) {
    trace_npcm7xx_fiu_select(npcm7xx_fiu_path(s).c_str(), cs_id);
    if (cs_id < s->cs_count) {
        zova_irq_lower(s->cs_lines[size_t(cs_id)]);
        s->active_cs = cs_id;
    } else {
        log_guest_error("%s: UMA to CS%d; this module has only %d chip selects", npcm7xx_fiu_path(s).c_str(), cs_id,
                        s->cs_count);
        s->active_cs = -1;
    }
}

// Does nothing when no chip is active, so callers can end a command without knowing whether its
// select succeeded.
void npcm7xx_fiu_deselect(NPCM7xxFIUState* s) {
    if (s->active_cs < 0) {
        return;
    }
    trace_npcm7xx_fiu_deselect(npcm7xx_fiu_path(s).c_str(), s->active_cs);
    zova_irq_raise(s->cs_lines[size_t(s->active_cs)]);
    s->active_cs = -1;
}

// Size 0 sends three bytes and size 1 sends four, high byte first. Three bytes reach 16 MiB of the
// window: offset 0x01000000 goes out as 00 00 00, the same as offset 0. Sizes 2 and 3 send no
// address, and the command goes on after the log entry.
void npcm7xx_fiu_send_address(NPCM7xxFIUState* s, uint32_t addrsiz, uint32_t addr) {
    switch (addrsiz) {
    case 1: ssi_transfer(s->spi, field(addr, 24, 8)); [[fallthrough]];
    case 0:
        ssi_transfer(s->spi, field(addr, 16, 8));
        ssi_transfer(s->spi, field(addr, 8, 8));
        ssi_transfer(s->spi, field(addr, 0, 8));
        break;
    default: log_guest_error("%s: bad address size %d\n", npcm7xx_fiu_path(s).c_str(), int(addrsiz)); break;
    }
}

// Runs a complete flash command for one access. The deselect at the end matters, because it ends
// the command in the chip and lets the next access start with a new opcode.
uint64_t npcm7xx_fiu_flash_read(NPCM7xxFIUFlash* f, hwaddr addr, unsigned size) {
    NPCM7xxFIUState* s = f->fiu;
    const int cs_id = npcm7xx_fiu_cs_index(s, f);
    const uint32_t drd_cfg = s->regs[NPCM7XX_FIU_DRD_CFG];
    if (s->active_cs != -1) {
        log_guest_error("%s: direct flash read with CS%d already active", npcm7xx_fiu_path(s).c_str(), s->active_cs);
    }
    npcm7xx_fiu_select(s, cs_id);
    ssi_transfer(s->spi, cfg_opcode(drd_cfg));
    npcm7xx_fiu_send_address(s, cfg_addrsiz(drd_cfg), uint32_t(addr));
    // Counts bus transfers, not bytes, and a wider access type needs fewer of them: one dummy byte
    // takes 8 transfers at type 0, 4 at type 1 and 2 at type 2.
    const uint32_t dummy = (drd_cfg_dbw(drd_cfg) * 8) >> drd_cfg_acctype(drd_cfg);
    for (uint32_t i = 0; i < dummy; i++) {
        ssi_transfer(s->spi, 0);
    }
    uint64_t value = 0;
    for (unsigned i = 0; i < size; i++) {
        // The first byte from the chip becomes the lowest, in line with the little-endian region.
        value |= uint64_t(ssi_transfer(s->spi, 0) & 0xff) << (8 * i);
    }
    trace_npcm7xx_fiu_flash_read(npcm7xx_fiu_path(s).c_str(), cs_id, addr, size, value);
    npcm7xx_fiu_deselect(s);
    return value;
}

// One access becomes one program command. No write-enable is sent from here, so a chip that needs
// one must get it beforehand, for instance through user mode.
void npcm7xx_fiu_flash_write(NPCM7xxFIUFlash* f, hwaddr addr, uint64_t v, unsigned size) {
    NPCM7xxFIUState* s = f->fiu;
    const int cs_id = npcm7xx_fiu_cs_index(s, f);
    const uint32_t dwr_cfg = s->regs[NPCM7XX_FIU_DWR_CFG];
    if (s->active_cs != -1) {
        log_guest_error("%s: direct flash write with CS%d already active", npcm7xx_fiu_path(s).c_str(), s->active_cs);
    }
    trace_npcm7xx_fiu_flash_write(npcm7xx_fiu_path(s).c_str(), cs_id, addr, size, v);
    npcm7xx_fiu_select(s, cs_id);
    ssi_transfer(s->spi, cfg_opcode(dwr_cfg));
    npcm7xx_fiu_send_address(s, cfg_addrsiz(dwr_cfg), uint32_t(addr));
    for (unsigned i = 0; i < size; i++) {
        ssi_transfer(s->spi, uint32_t(v & 0xff));
        v >>= 8;
    }
    npcm7xx_fiu_deselect(s);
}

constexpr MemoryRegionOps npcm7xx_fiu_flash_ops{
    .read = hook<npcm7xx_fiu_flash_read>,
    .write = hook<npcm7xx_fiu_flash_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 8, .unaligned = true},
};

// Runs the one command that the user-mode registers describe.
void npcm7xx_fiu_uma_transaction(NPCM7xxFIUState* s) {
    const uint32_t uma_cfg = s->regs[NPCM7XX_FIU_UMA_CFG];
    const uint32_t uma_cmd = s->regs[NPCM7XX_FIU_UMA_CMD];
    const uint32_t cts = s->regs[NPCM7XX_FIU_UMA_CTS];

    // In manual mode this is skipped: the chip was selected when SW_CS was cleared and stays so
    // across the command.
    if (cts & UMA_CTS_SW_CS) {
        npcm7xx_fiu_select(s, int(uma_cts_dev_num(cts)));
    }
    if (uma_cfg & UMA_CFG_CMDSIZ) {
        ssi_transfer(s->spi, uma_cmd & 0xff);
    }
    const uint32_t addr = s->regs[NPCM7XX_FIU_UMA_ADDR];
    // The size counts the low bytes to send, highest first: 3 sends bits 23 to 16, 15 to 8 and 7
    // to 0. Sizes 0 and 5 to 7 send none.
    switch (uma_cfg_addsiz(uma_cfg)) {
    case 4: ssi_transfer(s->spi, field(addr, 24, 8)); [[fallthrough]];
    case 3: ssi_transfer(s->spi, field(addr, 16, 8)); [[fallthrough]];
    case 2: ssi_transfer(s->spi, field(addr, 8, 8)); [[fallthrough]];
    case 1: ssi_transfer(s->spi, field(addr, 0, 8)); break;
    default: break;
    }
    // Data bytes beyond the four data words repeat from the last one.
    for (uint32_t i = 0; i < uma_cfg_wdatsiz(uma_cfg); i++) {
        // The size field allows 31 bytes while the registers hold 16. Byte 17, counted from 0, is
        // therefore taken from bits 15 to 8 of DW3, like byte 13.
        const uint32_t word = std::min(i / 4, 3u);
        ssi_transfer(s->spi, uint8_t(s->regs[NPCM7XX_FIU_UMA_DW0 + int(word)] >> (8 * (i & 3))));
    }
    // Each dummy byte goes out in transfers of 1, 2, 4 or 8 bits.
    const uint32_t bits_per_transfer = 1u << uma_cfg_dbpck(uma_cfg);
    for (uint32_t i = 0; i < uma_cfg_dbsiz(uma_cfg); i++) {
        // Dummy values come from the three bytes of UMA_CMD above the opcode; a fourth or later
        // dummy byte repeats the third.
        uint32_t dummy = field(uma_cmd, 8 + 8 * int(std::min(i, 2u)), 8);
        // Low bits go first: at 4 bits per transfer, 0xa5 goes out as 5 and then 0xa.
        for (uint32_t j = 0; j < 8; j += bits_per_transfer) {
            ssi_transfer(s->spi, dummy & ((1u << bits_per_transfer) - 1));
            dummy >>= bits_per_transfer;
        }
    }
    // The chip is clocked for the full count, but replies after the sixteenth have no register and
    // are dropped. A reply replaces just its own byte: byte 5 lands in bits 15 to 8 of DR1.
    for (uint32_t i = 0; i < uma_cfg_rdatsiz(uma_cfg); i++) {
        const uint32_t reply = ssi_transfer(s->spi, 0) & 0xff;
        if (i < 16) {
            uint32_t& dr = s->regs[NPCM7XX_FIU_UMA_DR0 + int(i / 4)];
            const int shift = int(8 * (i & 3));
            dr = (dr & ~(0xffu << shift)) | (reply << shift);
        }
    }
    if (cts & UMA_CTS_SW_CS) {
        npcm7xx_fiu_deselect(s);
    }
    // The command is already over, so a guest that polls finds execute clear and ready set at its
    // first read.
    s->regs[NPCM7XX_FIU_UMA_CTS] = (s->regs[NPCM7XX_FIU_UMA_CTS] & ~UMA_CTS_EXEC_DONE) | UMA_CTS_RDYST;
}

// Settles the ready bit, then the chip select, then runs the command. The chip select has to
// change first because the command may depend on it.
void npcm7xx_fiu_write_uma_cts(NPCM7xxFIUState* s, uint32_t value) {
    const uint32_t old = s->regs[NPCM7XX_FIU_UMA_CTS];
    // The ready bit is cleared by writing 1 and kept by writing 0.
    if (!(value & UMA_CTS_RDYST)) {
        value |= old & UMA_CTS_RDYST;
    } else {
        value &= ~UMA_CTS_RDYST;
    }
    if ((old ^ value) & UMA_CTS_SW_CS) {
        if (value & UMA_CTS_SW_CS) {
            // The chip select goes back to automatic; a command about to run keeps it for now.
            if (!((old | value) & UMA_CTS_EXEC_DONE)) {
                npcm7xx_fiu_deselect(s);
            }
        } else {
            // Manual mode selects the chip at once, before a command runs. The chip number is the
            // one the register held before this write.
            npcm7xx_fiu_select(s, int(uma_cts_dev_num(old)));
        }
    }
    // Stored before the engine runs, because the transaction reads its chip number and mode from
    // the register.
    s->regs[NPCM7XX_FIU_UMA_CTS] = (value & ~UMA_CTS_EXEC_DONE) | (old & UMA_CTS_EXEC_DONE);
    if (value & UMA_CTS_EXEC_DONE) {
        npcm7xx_fiu_uma_transaction(s);
    }
}

uint64_t npcm7xx_fiu_ctrl_read(NPCM7xxFIUState* s, hwaddr addr, unsigned) {
    const uint64_t reg = addr / 4;
    uint32_t value = 0;
    if (reg < NPCM7XX_FIU_NR_REGS) {
        value = s->regs[reg];
    } else {
        log_guest_error("%s: read from invalid offset 0x%" PRIx64 "\n", npcm7xx_fiu_path(s).c_str(), uint64_t(addr));
    }
    trace_npcm7xx_fiu_ctrl_read(npcm7xx_fiu_path(s).c_str(), addr, value);
    return value;
}

void npcm7xx_fiu_ctrl_write(NPCM7xxFIUState* s, hwaddr addr, uint64_t v, unsigned) {
    const uint64_t reg = addr / 4;
    uint32_t value = uint32_t(v);
    trace_npcm7xx_fiu_ctrl_write(npcm7xx_fiu_path(s).c_str(), addr, value);
    switch (reg) {
    case NPCM7XX_FIU_UMA_CFG:
        // The command lock keeps the old values of its frozen bits and lets the other bits change.
        // The full lock, tested after this, refuses the whole write.
        if (s->regs[reg] & UMA_CFG_CMB_LCK) {
            value = (value & ~UMA_CFG_LOCKED_BITS) | (s->regs[reg] & UMA_CFG_LOCKED_BITS);
        }
        [[fallthrough]];
    case NPCM7XX_FIU_DRD_CFG:
    case NPCM7XX_FIU_DWR_CFG:
        if (s->regs[reg] & CFG_LCK) {
            log_guest_error("%s: write to locked register @ 0x%" PRIx64 "\n", npcm7xx_fiu_path(s).c_str(),
                            uint64_t(addr));
            return;
        }
        s->regs[reg] = value;
        break;
    case NPCM7XX_FIU_UMA_CTS: npcm7xx_fiu_write_uma_cts(s, value); break;
    case NPCM7XX_FIU_UMA_CMD:
    case NPCM7XX_FIU_UMA_ADDR:
    case NPCM7XX_FIU_UMA_DW0:
    case NPCM7XX_FIU_UMA_DW1:
    case NPCM7XX_FIU_UMA_DW2:
    case NPCM7XX_FIU_UMA_DW3:
    case NPCM7XX_FIU_CFG: s->regs[reg] = value; break;
    case NPCM7XX_FIU_PRT_CFG:
    case NPCM7XX_FIU_PRT_CMD0 ... NPCM7XX_FIU_PRT_CMD9:
        log_unimp("npcm7xx_fiu_ctrl_write: PRT is not implemented\n");
        break;
    case NPCM7XX_FIU_UMA_DR0:
    case NPCM7XX_FIU_UMA_DR1:
    case NPCM7XX_FIU_UMA_DR2:
    case NPCM7XX_FIU_UMA_DR3:
        log_guest_error("%s: write to read-only register @ 0x%" PRIx64 "\n", npcm7xx_fiu_path(s).c_str(),
                        uint64_t(addr));
        break;
    default:
        log_guest_error("%s: write to invalid offset 0x%" PRIx64 "\n", npcm7xx_fiu_path(s).c_str(), uint64_t(addr));
        break;
    }
}

constexpr MemoryRegionOps npcm7xx_fiu_ctrl_ops{
    .read = hook<npcm7xx_fiu_ctrl_read>,
    .write = hook<npcm7xx_fiu_ctrl_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// Restores the registers and leaves the lines to the hold phase, since the enter phase of a phased
// reset must not act on other devices.
void npcm7xx_fiu_enter_reset(NPCM7xxFIUState* s, ResetType type) {
    trace_npcm7xx_fiu_enter_reset(npcm7xx_fiu_path(s).c_str(), int(type));
    memcpy(s->regs, npcm7xx_fiu_reset_values.data(), sizeof(s->regs));
}

// Releases the lines and clears active_cs together, so that the record matches the lines.
void npcm7xx_fiu_hold_reset(NPCM7xxFIUState* s) {
    trace_npcm7xx_fiu_hold_reset(npcm7xx_fiu_path(s).c_str());
    for (IRQ* line : s->cs_lines) {
        zova_irq_raise(line);
    }
    s->active_cs = -1;
}

void npcm7xx_fiu_realize(NPCM7xxFIUState* s, Error** errp) {
    if (s->cs_count <= 0) {
        error_set_msg(errp, "%s: %d chip selects specified, need at least one", npcm7xx_fiu_path(s).c_str(),
                      s->cs_count);
        return;
    }
    s->spi = ssi_create_bus(s, "spi");
    // Sized before the GPIO call, which gets a pointer into the vector; resizing it later would
    // leave that pointer dangling.
    s->cs_lines.assign(size_t(s->cs_count), nullptr);
    zdev_init_gpio_out_named(s, s->cs_lines.data(), "cs", s->cs_count);
    memory_region_init_with_ops(&s->mmio, s, &npcm7xx_fiu_ctrl_ops, s, "ctrl", 4 * 1024);
    // The control registers are registered first and become region 0, so the window of chip i is
    // region 1 + i. Code that maps the device depends on this order.
    sysbus_init_mmio(s, &s->mmio);
    s->flash = std::make_unique<NPCM7xxFIUFlash[]>(size_t(s->cs_count));
    for (int i = 0; i < s->cs_count; i++) {
        NPCM7xxFIUFlash* f = &s->flash[size_t(i)];
        f->fiu = s;
        memory_region_init_with_ops(&f->direct_access, s, &npcm7xx_fiu_flash_ops, f, "flash",
                                    NPCM7XX_FIU_FLASH_WINDOW_SIZE);
        sysbus_init_mmio(s, &f->direct_access);
    }
}

// cs_count is configuration and is not saved; loading checks active_cs against the count of the
// receiving device.
constexpr VMStateField npcm7xx_fiu_fields[] = {
    VMSTATE(NPCM7xxFIUState, active_cs),
    VMSTATE(NPCM7xxFIUState, regs),
};

int npcm7xx_fiu_post_load(NPCM7xxFIUState* s, int) {
    // The active chip select indexes the lines.
    return s->active_cs >= -1 && s->active_cs < s->cs_count ? 0 : -EINVAL;
}

constexpr VMStateDescription vmstate_npcm7xx_fiu{
    .name = TYPE_NPCM7XX_FIU,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<npcm7xx_fiu_post_load>,
    .fields = npcm7xx_fiu_fields,
};

// realize refuses the default of 0, so whoever creates the device has to set the count.
constexpr Property npcm7xx_fiu_properties[] = {
    PROPERTY(NPCM7xxFIUState, cs_count, "cs-count", 0),
};

void npcm7xx_fiu_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->desc = "NPCM7xx Flash Interface Unit";
    dc->realize = hook<npcm7xx_fiu_realize>;
    dc->vmsd = &vmstate_npcm7xx_fiu;
    rc->phases.enter = hook<npcm7xx_fiu_enter_reset>;
    rc->phases.hold = hook<npcm7xx_fiu_hold_reset>;
    device_class_set_props(dc, npcm7xx_fiu_properties);
}

const TypeRegistration<NPCM7xxFIUState> npcm7xx_fiu_type{{
    .name = TYPE_NPCM7XX_FIU,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<npcm7xx_fiu_class_init>,
}};

}  // namespace
}  // namespace zova
