// The flash controllers of the Aspeed BMC SoCs: the firmware controller, the SPI host controllers and the old
// static memory controller. Each drives SPI NOR chips on one bus, one chip select each, through a register
// window and a flash window in which every chip select owns a segment, read and written directly or driven
// byte by byte in user mode. The controllers with the DMA feature copy between flash and DRAM and sum the flash
// into a checksum, which firmware uses to calibrate its read timing; every pass completes within the register
// write that starts it.

#include "hw/ssi/aspeed_smc.h"

#include <array>
#include <string>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/util/units.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Name of the abstract parent type. Each row of smc_models registers its concrete controller
// beneath it, and the same string names the register region.
constexpr char TYPE_ASPEED_SMC[] = "aspeed.smc";
constexpr char TYPE_ASPEED_SMC_FLASH[] = "aspeed.smc.flash";

// The register file holds 64 words. The regs array, the reset tables and the bounds test in
// aspeed_smc_read share this size, so a model's reset table must have exactly this many entries.
constexpr int ASPEED_SMC_R_MAX = 0x100 / 4;
// Sizes cs_lines and flashes, so no model may set cs_num_max above it.
constexpr int ASPEED_SMC_CS_MAX = 5;

ZOVA_TRACE_EVENT(aspeed_smc_flash_select, "CS%d %sselect");
ZOVA_TRACE_EVENT(aspeed_smc_flash_write, "CS%d @0x%lx size %u: 0x%lx mode:%d");
ZOVA_TRACE_EVENT(aspeed_smc_flash_read, "CS%d @0x%lx size %u: 0x%lx mode:%d");
ZOVA_TRACE_EVENT(aspeed_smc_do_snoop, "CS%d index:0x%x dummies:%d data:0x%x");
ZOVA_TRACE_EVENT(aspeed_smc_read, "@0x%lx size %u: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_smc_write, "@0x%lx size %u: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_smc_flash_set_segment, "CS%d segreg=0x%lx [ 0x%lx - 0x%lx ]");
ZOVA_TRACE_EVENT(aspeed_smc_dma_rw, "%s flash:@0x%08x dram:@0x%08x size:0x%08x");
ZOVA_TRACE_EVENT(aspeed_smc_dma_checksum, "0x%08x: 0x%08x");

// Register indices.
constexpr int R_INTR_CTRL = 0x08 / 4;
constexpr int R_CE_CMD_CTRL = 0x0c / 4;
constexpr int R_SEG_ADDR0 = 0x30 / 4;
constexpr int R_DUMMY_DATA = 0x54 / 4;
constexpr int R_FMC_WDT2_CTRL = 0x64 / 4;
constexpr int R_DMA_CTRL = 0x80 / 4;
constexpr int R_DMA_FLASH_ADDR = 0x84 / 4;
constexpr int R_DMA_DRAM_ADDR = 0x88 / 4;
constexpr int R_DMA_LEN = 0x8c / 4;
constexpr int R_DMA_CHECKSUM = 0x90 / 4;
// Marks a register that a model lacks. The index 0xff lies past the end of regs, so it must never
// be used to read the array: a model with R_NONE for its CE control register has to supply an
// addr_width hook.
constexpr uint8_t R_NONE = 0xff;

// Set when a pass ends and cleared by aspeed_smc_dma_stop. Together with DMA_CTRL_ENABLE it tells
// a running pass from a finished one.
constexpr uint32_t INTR_CTRL_DMA_STATUS = 1u << 11;
constexpr uint32_t INTR_CTRL_DMA_EN = 1u << 3;

// Control register of a chip select.
constexpr uint32_t CTRL_IO_DUAL_ADDR_DATA = 1u << 28;
constexpr unsigned CTRL_CMD_SHIFT = 16;
constexpr uint32_t CTRL_DUMMY_HIGH_SHIFT = 14;
constexpr uint32_t CTRL_AST2400_SPI_4BYTE = 1u << 13;
constexpr unsigned CTRL_FREQ_SHIFT = 8;
constexpr uint32_t CTRL_FREQ_MASK = 0xfu << CTRL_FREQ_SHIFT;
constexpr unsigned CTRL_DUMMY_LOW_SHIFT = 6;
constexpr uint32_t CTRL_CE_STOP_ACTIVE = 1u << 2;
constexpr uint32_t CTRL_CMD_MODE_MASK = 0x3;
enum : uint32_t { CTRL_READMODE, CTRL_FREADMODE, CTRL_WRITEMODE, CTRL_USERMODE };

// DMA control.
constexpr uint32_t DMA_CTRL_REQUEST = 1u << 31;
constexpr uint32_t DMA_CTRL_GRANT = 1u << 30;
constexpr unsigned DMA_CTRL_DELAY_SHIFT = 8;
constexpr uint32_t DMA_CTRL_DELAY_MASK = 0xf;
constexpr unsigned DMA_CTRL_FREQ_SHIFT = 4;
constexpr uint32_t DMA_CTRL_FREQ_MASK = 0xf;
constexpr uint32_t DMA_CTRL_CALIB = 1u << 3;
constexpr uint32_t DMA_CTRL_CKSUM = 1u << 2;
constexpr uint32_t DMA_CTRL_WRITE = 1u << 1;
constexpr uint32_t DMA_CTRL_ENABLE = 1u << 0;
// Not flag combinations but whole-register values, compared for equality in
// aspeed_2600_smc_dma_ctrl. The first has REQUEST set and GRANT clear, the second has both set,
// which matters because the held bits are merged in before the comparison.
constexpr uint32_t DMA_REQUEST_VALUE = 0xaeed0000;
constexpr uint32_t DMA_CLEAR_VALUE = 0xdeea0000;
// Keeps lengths to multiples of 4 up to 32 MiB - 4. The DMA loops subtract 4 until the length is
// exactly 0, so the two low bits must never be set.
constexpr uint32_t DMA_LENGTH_MASK = 0x01fffffc;

constexpr uint32_t ASPEED_SMC_FEATURE_DMA = 0x1;
constexpr uint32_t ASPEED_SMC_FEATURE_DMA_GRANT = 0x2;
constexpr uint32_t ASPEED_SMC_FEATURE_WDT_CONTROL = 0x4;

/// The command of read mode.
constexpr uint8_t SPI_OP_READ = 0x03;

// A decoded chip select window. What reg_to_segment yields is an absolute address, while the
// default tables of some models hold offsets from the window base; a size of 0 means that the chip
// select has no window.
struct AspeedSegments {
    hwaddr addr;
    uint32_t size;
};

struct AspeedSMCState;
struct AspeedSMCClass;

// The window of one chip select. It holds no transfer state of its own: mode, command and segment
// are read from the controller's registers at each access, with cs as the index.
struct AspeedSMCFlash : SysBusDevice {
    // Must be set before realize, which takes the class and the default segment from it.
    AspeedSMCState* controller = nullptr;
    const AspeedSMCClass* asc = nullptr;
    uint8_t cs = 0;
    MemoryRegion mmio;
};

// State common to the controller models. The registers are the single source of truth: the flash
// windows are derived from the segment registers, and the DMA passes use their address and length
// registers as running counters.
struct AspeedSMCState : SysBusDevice {
    bool inject_failure = false;
    MemoryRegion* dram_mr = nullptr;
    IRQ* irq = nullptr;
    IRQ* cs_lines[ASPEED_SMC_CS_MAX] = {};
    SSIBus* spi = nullptr;
    MemoryRegion mmio;
    MemoryRegion mmio_flash_container;
    MemoryRegion mmio_flash;
    uint32_t regs[ASPEED_SMC_R_MAX] = {};
    // The r_ indices and conf_enable_w0 are copies of the class values made in realize, so
    // register accesses and reset depend on realize having run.
    uint8_t r_conf = 0;
    uint8_t r_ce_ctrl = 0;
    uint8_t r_ctrl0 = 0;
    uint8_t r_timings = 0;
    uint8_t conf_enable_w0 = 0;
    // Rooted at the flash window and not at system memory, so DMA flash addresses are offsets from
    // the start of that window. Set up only for models with the DMA feature, like dram_as.
    AddressSpace flash_as;
    AddressSpace dram_as;
    std::array<AspeedSMCFlash, ASPEED_SMC_CS_MAX> flashes;
    // Progress of a hand-sent command in user mode: 0 expects the opcode, 1 and up counts the
    // bytes written so far, and 0xff means that nothing is being followed until the next select.
    // One copy serves all chip selects.
    uint8_t snoop_index = 0;
    uint8_t snoop_dummies = 0;
};

// What sets one model apart from another, filled from its SmcModel row by
// aspeed_smc_model_class_init and only read afterwards.
struct AspeedSMCClass : SysBusDeviceClass {
    uint8_t reg_conf = 0;
    uint8_t reg_ce_ctrl = 0;
    uint8_t reg_ctrl0 = 0;
    uint8_t reg_timings = 0;
    uint8_t timing_reg_count = 0;
    uint8_t conf_write_enable_bit0 = 0;
    uint8_t cs_num_max = 0;
    const uint32_t* resets = nullptr;
    const AspeedSegments* default_segments = nullptr;
    // Bits of a segment register that are kept when it is stored; 0 stands for no masking, not for
    // an empty register.
    uint32_t segment_reg_mask = 0;
    hwaddr window_base = 0;
    uint32_t window_size = 0;
    uint32_t features = 0;
    hwaddr dma_flash_addr_mask = 0;
    hwaddr dma_dram_addr_mask = 0;
    uint32_t nregs = 0;
    // This hook and reg_to_segment must be inverses for the model's default segments, because
    // reset encodes each default and then places the window from the decoded value.
    uint32_t (*segment_to_reg)(const AspeedSMCState* s, const AspeedSegments* seg) = nullptr;
    void (*reg_to_segment)(const AspeedSMCState* s, uint32_t reg, AspeedSegments* seg) = nullptr;
    void (*dma_ctrl)(AspeedSMCState* s, uint32_t value) = nullptr;
    // Null for models that choose the address width per chip select in the CE control register.
    int (*addr_width)(const AspeedSMCState* s) = nullptr;
};

constexpr ObjectCast<AspeedSMCState> ASPEED_SMC{TYPE_ASPEED_SMC};
constexpr ClassCast<AspeedSMCClass> ASPEED_SMC_CLASS{TYPE_ASPEED_SMC};
constexpr ClassOf<AspeedSMCClass> ASPEED_SMC_GET_CLASS{TYPE_ASPEED_SMC};
constexpr ObjectCast<AspeedSMCFlash> ASPEED_SMC_FLASH{TYPE_ASPEED_SMC_FLASH};

bool aspeed_smc_has_dma(const AspeedSMCClass* asc) { return asc->features & ASPEED_SMC_FEATURE_DMA; }
bool aspeed_smc_has_dma_grant(const AspeedSMCClass* asc) { return asc->features & ASPEED_SMC_FEATURE_DMA_GRANT; }
bool aspeed_smc_has_wdt_control(const AspeedSMCClass* asc) { return asc->features & ASPEED_SMC_FEATURE_WDT_CONTROL; }

// Segment encodings.

uint32_t aspeed_smc_segment_to_reg(const AspeedSMCState*, const AspeedSegments* seg) {
    // Start and end are stored as absolute addresses in units of 8 MiB, the start in bits 16 to 23
    // and the end, exclusive, in bits 24 to 31. For 64 MiB at 0x20000000 the start is 0x40 and the
    // end 0x24000000 gives 0x48, so the register is 0x48400000.
    return uint32_t((((seg->addr + seg->size) >> 23) & 0xff) << 24) | uint32_t(((seg->addr >> 23) & 0xff) << 16);
}

void aspeed_smc_reg_to_segment(const AspeedSMCState*, uint32_t reg, AspeedSegments* seg) {
    seg->addr = hwaddr((reg >> 16) & 0xff) << 23;
    // The field holds the end and not the size, so the start is taken off: 0x48400000 gives
    // 0x24000000 - 0x20000000, which is 64 MiB.
    seg->size = uint32_t(((reg >> 24) << 23) - uint32_t(seg->addr));
}

// Stores the start and the last granule as offsets within 256 MiB, so the base address of the
// window drops out and both absolute addresses and offsets encode alike. With 1 MiB granules, 128
// MiB at offset 0x08000000 ends at 0x0fffffff, which gives 0x0ff00000 | 0x0800 = 0x0ff00800.
// Granule must be a power of two for the mask to work.
template <uint32_t Granule>
uint32_t aspeed_2600_segment_to_reg(const AspeedSMCState*, const AspeedSegments* seg) {
    constexpr uint32_t mask = 0x0fffffff & ~(Granule - 1);
    // An empty segment needs its own case: the end is computed as start + size - 1, which for size
    // 0 would fall before the start.
    if (!seg->size) {
        return 0;
    }
    return uint32_t((seg->addr + seg->size - 1) & mask) | uint32_t((seg->addr >> 16) & (mask >> 16));
}

template <uint32_t Granule>
void aspeed_2600_reg_to_segment(const AspeedSMCState* s, uint32_t reg, AspeedSegments* seg) {
    constexpr uint32_t mask = 0x0fffffff & ~(Granule - 1);
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    const uint32_t start_offset = (reg << 16) & mask;
    // The end field names the last granule inside the segment, hence the extra Granule in the
    // size. For 0x0ff00800 the start is 0x08000000 and the size 0x0ff00000 + 0x00100000 -
    // 0x08000000 = 0x08000000.
    const uint32_t end_offset = reg & mask;
    if (reg) {
        seg->addr = asc->window_base + start_offset;
        seg->size = end_offset + Granule - start_offset;
    } else {
        // Zero is reserved for a disabled chip select. Reporting the window base as its address
        // keeps the offset computed in aspeed_smc_flash_set_segment_region at 0 and lets CS0 be
        // disabled without tripping the check on its start address.
        seg->addr = asc->window_base;
        seg->size = 0;
    }
}

// Compares a proposed segment with the current registers of the other chip selects and logs the
// first clash. The chip select being changed is skipped, since its old window is about to be
// replaced.
bool aspeed_smc_flash_overlap(const AspeedSMCState* s, const AspeedSegments* new_seg, int cs) {
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    for (int i = 0; i < asc->cs_num_max; i++) {
        if (i == cs) {
            continue;
        }
        AspeedSegments seg{};
        asc->reg_to_segment(s, s->regs[R_SEG_ADDR0 + i], &seg);
        // Both ranges are half-open, so neighbours may touch: a segment that starts at 0x24000000
        // does not clash with one that ends there.
        if (new_seg->addr + new_seg->size > seg.addr && new_seg->addr < seg.addr + seg.size) {
            log_guest_error(
                "aspeed_smc_flash_overlap: new segment CS%d [ 0x%lx - 0x%lx ] overlaps with CS%d [ 0x%lx - 0x%lx ]\n",
                cs, uint64_t(new_seg->addr), uint64_t(new_seg->addr + new_seg->size), i, uint64_t(seg.addr),
                uint64_t(seg.addr + seg.size));
            return true;
        }
    }
    return false;
}

// Applies a register value without judging it: stores it and resizes, moves and enables the window
// to match. Guest writes come through aspeed_smc_flash_set_segment, which checks first; reset and
// post_load call this directly, because they must place the window even when the register already
// holds the value.
void aspeed_smc_flash_set_segment_region(AspeedSMCState* s, int cs, uint32_t regval) {
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    AspeedSMCFlash* fl = &s->flashes[size_t(cs)];
    // The window follows what the register holds, so that one never decodes to another size than the other.
    regval = asc->segment_reg_mask ? regval & asc->segment_reg_mask : regval;
    AspeedSegments seg{};
    asc->reg_to_segment(s, regval, &seg);
    {
        // Groups the three changes, so that the memory map does not go through a state with the
        // new size at the old place.
        MemoryTransaction transaction;
        memory_region_change_size(&fl->mmio, seg.size);
        // The window is a subregion of the flash region, so it is placed by offset: 0x24000000
        // with a base of 0x20000000 lands at 0x04000000.
        memory_region_move(&fl->mmio, seg.addr - asc->window_base);
        // With its window disabled, a chip select leaves its range to the background region, which
        // logs the access and reads as 0.
        memory_region_set_enabled_flag(&fl->mmio, seg.size != 0);
    }
    s->regs[R_SEG_ADDR0 + cs] = regval;
}

// Handles a guest write to a segment register. A wrong CS0 start is corrected and a segment
// outside the flash window is refused, while misalignment and overlap are only logged and the
// segment is still applied.
void aspeed_smc_flash_set_segment(AspeedSMCState* s, int cs, uint64_t new_value) {
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    uint32_t value = uint32_t(new_value);
    if (value == s->regs[R_SEG_ADDR0 + cs]) {
        return;
    }
    AspeedSegments seg{};
    asc->reg_to_segment(s, value, &seg);
    trace_aspeed_smc_flash_set_segment(cs, uint64_t(value), uint64_t(seg.addr), uint64_t(seg.addr + seg.size));

    // The first chip select always starts at the window base: it is the boot device.
    if (cs == 0 && seg.addr != asc->window_base) {
        log_guest_error("aspeed_smc_flash_set_segment: Tried to change CS0 start address to 0x%lx\n",
                        uint64_t(seg.addr));
        seg.addr = asc->window_base;
        // The value is encoded again so that the register shows the corrected segment. On an
        // AST2400 FMC, 0x48440000 decodes to 32 MiB at 0x22000000; moved to the base it becomes 32
        // MiB at 0x20000000, stored as 0x44400000.
        value = asc->segment_to_reg(s, &seg);
    }

    // An empty segment only disables the chip select, so there is no range to check, and the
    // alignment test below would divide by zero.
    if (seg.size) {
        if (seg.addr + seg.size <= asc->window_base || seg.addr > asc->window_base + asc->window_size) {
            log_guest_error("aspeed_smc_flash_set_segment: new segment for CS%d is invalid : [ 0x%lx - 0x%lx ]\n", cs,
                            uint64_t(seg.addr), uint64_t(seg.addr + seg.size));
            // Neither the register nor the window has been touched yet, so the old segment stays
            // in force.
            return;
        }
        if (seg.addr % seg.size) {
            log_guest_error("aspeed_smc_flash_set_segment: new segment for CS%d is not aligned : [ 0x%lx - 0x%lx ]\n",
                            cs, uint64_t(seg.addr), uint64_t(seg.addr + seg.size));
        }
    }
    // The result is dropped on purpose of logging alone: an overlapping segment is applied all the
    // same.
    aspeed_smc_flash_overlap(s, &seg, cs);
    aspeed_smc_flash_set_segment_region(s, cs, value);
}

// The flash windows.

uint64_t aspeed_smc_flash_default_read(AspeedSMCState*, hwaddr addr, unsigned size) {
    log_guest_error("aspeed_smc_flash_default_read: To 0x%lx of size %u\n", uint64_t(addr), size);
    return 0;
}

void aspeed_smc_flash_default_write(AspeedSMCState*, hwaddr addr, uint64_t data, unsigned size) {
    log_guest_error("aspeed_smc_flash_default_write: To 0x%lx of size %u: 0x%lx\n", uint64_t(addr), size, data);
}

constexpr MemoryRegionOps aspeed_smc_flash_default_ops{
    .read = hook<aspeed_smc_flash_default_read>,
    .write = hook<aspeed_smc_flash_default_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// Reads the mode afresh from the control register at each call, so a change by the guest takes
// effect with the next access.
uint32_t aspeed_smc_flash_mode(const AspeedSMCFlash* fl) {
    return fl->controller->regs[fl->controller->r_ctrl0 + fl->cs] & CTRL_CMD_MODE_MASK;
}

bool aspeed_smc_is_writable(const AspeedSMCFlash* fl) {
    const AspeedSMCState* s = fl->controller;
    // The write enable bits sit next to each other from conf_enable_w0 upwards: with 16 there, CS2
    // is governed by bit 18.
    return s->regs[s->r_conf] & (1u << (s->conf_enable_w0 + fl->cs));
}

// Picks the opcode for the memory-mapped modes; user mode never gets here, since there the guest
// sends its own. A zero command outside read mode is logged but still returned and sent.
int aspeed_smc_flash_cmd(const AspeedSMCFlash* fl) {
    const AspeedSMCState* s = fl->controller;
    const int cmd = int((s->regs[s->r_ctrl0 + fl->cs] >> CTRL_CMD_SHIFT) & 0xff);
    // Read mode sends the READ command, whatever the register holds.
    if (aspeed_smc_flash_mode(fl) == CTRL_READMODE) {
        return SPI_OP_READ;
    }
    if (!cmd) {
        log_guest_error("aspeed_smc_flash_cmd: no command defined for mode %d\n", int(aspeed_smc_flash_mode(fl)));
    }
    return cmd;
}

int aspeed_smc_flash_addr_width(const AspeedSMCFlash* fl) {
    const AspeedSMCState* s = fl->controller;
    const AspeedSMCClass* asc = fl->asc;
    // The hook has to come first: a model that supplies it may have R_NONE as its CE control
    // index, which must not be used on regs.
    if (asc->addr_width) {
        return asc->addr_width(s);
    }
    return (s->regs[s->r_ce_ctrl] & (1u << fl->cs)) ? 4 : 3;
}

void aspeed_smc_flash_do_select(AspeedSMCFlash* fl, bool unselect) {
    trace_aspeed_smc_flash_select(fl->cs, unselect ? "un" : "");
    // The select line is active low: level 0 selects the chip and level 1 releases it.
    zova_set_irq(fl->controller->cs_lines[fl->cs], unselect);
}

// Folds an offset within the chip select's window back into its segment. The address is relative
// to the window, so for 32 MiB the valid range is 0 to 0x01ffffff and 0x02000010 becomes 0x10.
uint32_t aspeed_smc_check_segment_addr(const AspeedSMCFlash* fl, uint32_t addr) {
    const AspeedSMCState* s = fl->controller;
    AspeedSegments seg{};
    fl->asc->reg_to_segment(s, s->regs[R_SEG_ADDR0 + fl->cs], &seg);
    // Guards the modulo below against a disabled segment.
    if (!seg.size) {
        return addr;
    }
    if ((addr % seg.size) != addr) {
        log_guest_error("aspeed_smc_check_segment_addr: invalid address 0x%08x for CS%d segment : [ 0x%lx - 0x%lx ]\n",
                        addr, fl->cs, uint64_t(seg.addr), uint64_t(seg.addr + seg.size));
        addr %= seg.size;
    }
    return addr;
}

int aspeed_smc_flash_dummies(const AspeedSMCFlash* fl) {
    const AspeedSMCState* s = fl->controller;
    const uint32_t r_ctrl0 = s->regs[s->r_ctrl0 + fl->cs];
    const uint32_t dummy_high = (r_ctrl0 >> CTRL_DUMMY_HIGH_SHIFT) & 0x1;
    const uint32_t dummy_low = (r_ctrl0 >> CTRL_DUMMY_LOW_SHIFT) & 0x3;
    // The count is split over the register: bit 14 supplies the top bit and bits 6 and 7 the lower
    // two. Each unit is a byte of 8 dummy cycles and each cycle becomes one transfer, so a field
    // of 1 gives 8.
    int dummies = int(((dummy_high << 2) | dummy_low) * 8);
    // With address and data on two lines a byte takes half the clocks, so a field of 1 gives 4
    // dummies here.
    if (r_ctrl0 & CTRL_IO_DUAL_ADDR_DATA) {
        dummies /= 2;
    }
    return dummies;
}

// Sends the opcode, the address and, for fast reads, the dummies. The caller must have selected
// the chip already and must keep it selected for the data that follows.
void aspeed_smc_flash_setup(AspeedSMCFlash* fl, uint32_t addr) {
    AspeedSMCState* s = fl->controller;
    const uint8_t cmd = uint8_t(aspeed_smc_flash_cmd(fl));
    const int addr_width = aspeed_smc_flash_addr_width(fl);
    addr = aspeed_smc_check_segment_addr(fl, addr);
    ssi_transfer(s->spi, cmd);
    // The address goes out with its highest byte first: 0x123456 at width 3 is sent as 0x12, 0x34,
    // 0x56.
    for (int i = addr_width - 1; i >= 0; i--) {
        // Bits 4 to 7 of the CE command control register each suppress one address byte, bit 4 the
        // lowest. A suppressed byte is not sent at all, not even as zero.
        if (!((s->regs[R_CE_CMD_CTRL] >> (4 + i)) & 1)) {
            ssi_transfer(s->spi, (addr >> (i * 8)) & 0xff);
        }
    }
    if (aspeed_smc_flash_mode(fl) == CTRL_FREADMODE) {
        for (int i = 0; i < aspeed_smc_flash_dummies(fl); i++) {
            ssi_transfer(s->spi, s->regs[R_DUMMY_DATA] & 0xff);
        }
    }
}

// Serves a CPU or DMA read from a chip select window. The first byte off the bus becomes the
// lowest byte of the result: 0x11, 0x22, 0x33, 0x44 read as 0x44332211.
uint64_t aspeed_smc_flash_read(AspeedSMCFlash* fl, hwaddr addr, unsigned size) {
    AspeedSMCState* s = fl->controller;
    uint64_t ret = 0;
    switch (aspeed_smc_flash_mode(fl)) {
    case CTRL_USERMODE:
        // In user mode the address is ignored and the chip is neither selected nor released: the
        // last write to the control register did that, and touching the line here would end the
        // guest's command half way.
        for (unsigned i = 0; i < size; i++) {
            ret |= uint64_t(ssi_transfer(s->spi, 0x0) & 0xff) << (8 * i);
        }
        break;
    case CTRL_READMODE:
    case CTRL_FREADMODE:
        // Each access is a complete command with its own select and release, so the flash sees a
        // fresh address every time and accesses need not be in sequence.
        aspeed_smc_flash_do_select(fl, false);
        aspeed_smc_flash_setup(fl, uint32_t(addr));
        for (unsigned i = 0; i < size; i++) {
            ret |= uint64_t(ssi_transfer(s->spi, 0x0) & 0xff) << (8 * i);
        }
        aspeed_smc_flash_do_select(fl, true);
        break;
    default: log_guest_error("aspeed_smc_flash_read: invalid flash mode %d\n", int(aspeed_smc_flash_mode(fl))); break;
    }
    trace_aspeed_smc_flash_read(fl->cs, uint64_t(addr), size, ret, int(aspeed_smc_flash_mode(fl)));
    return ret;
}

/// Inserts the dummy cycles of a fast read sent by hand in user mode; true when it took the write's place.
bool aspeed_smc_do_snoop(AspeedSMCFlash* fl, uint64_t data, unsigned size) {
    // Follows the bytes of one command from the opcode on. For 0x0b with a 3-byte address sent
    // byte by byte, the index goes 0, 1, 2, 3, 4; the next write meets 4 >= 3 + 1 and is replaced
    // by 8 dummy transfers, and then snooping ends.
    AspeedSMCState* s = fl->controller;
    const uint8_t addr_width = uint8_t(aspeed_smc_flash_addr_width(fl));
    trace_aspeed_smc_do_snoop(fl->cs, s->snoop_index, s->snoop_dummies, uint8_t(data));
    if (s->snoop_index == 0xff) {
        return false;
    }
    if (s->snoop_index == 0) {
        // Only the low byte is the opcode. A wider write may carry address bytes as well, which is
        // why the index grows by the size of the write and not by 1.
        const uint8_t cmd = uint8_t(data);
        switch (cmd) {
        case 0x0b:
        case 0x0c:
        case 0x3b:
        case 0x3c:
        case 0x6b:
        // The counts are in dummy cycles, one transfer each, as in aspeed_smc_flash_dummies: one,
        // two or four dummy bytes, depending on the command.
        case 0x6c: s->snoop_dummies = 8; break;
        case 0xbb:
        case 0xbc: s->snoop_dummies = 16; break;
        case 0xeb:
        case 0xec: s->snoop_dummies = 32; break;
        // Other commands have no dummy phase that needs expanding, so snooping stops until the
        // next select and their bytes go out unchanged.
        default: s->snoop_index = 0xff; return false;
        }
        s->snoop_index = uint8_t(s->snoop_index + size);
        return false;
    }
    // The opcode and the whole address are out, so this write is the guest's dummy phase. Its own
    // bytes are dropped, since sending them as well would add to the dummies the flash counts.
    if (s->snoop_index >= addr_width + 1) {
        for (; s->snoop_dummies; s->snoop_dummies--) {
            ssi_transfer(s->spi, s->regs[R_DUMMY_DATA] & 0xff);
        }
        s->snoop_index = 0xff;
        return true;
    }
    s->snoop_index = uint8_t(s->snoop_index + size);
    return false;
}

void aspeed_smc_flash_write(AspeedSMCFlash* fl, hwaddr addr, uint64_t data, unsigned size) {
    AspeedSMCState* s = fl->controller;
    trace_aspeed_smc_flash_write(fl->cs, uint64_t(addr), size, data, int(aspeed_smc_flash_mode(fl)));
    // The write enable applies to user mode too: without it the guest cannot even send the opcode
    // of a read command.
    if (!aspeed_smc_is_writable(fl)) {
        log_guest_error("aspeed_smc_flash_write: flash is not writable at 0x%lx\n", uint64_t(addr));
        return;
    }
    switch (aspeed_smc_flash_mode(fl)) {
    case CTRL_USERMODE:
        // When this returns true the dummies have already gone out in place of the data, so the
        // bytes must not be sent again.
        if (aspeed_smc_do_snoop(fl, data, size)) {
            break;
        }
        for (unsigned i = 0; i < size; i++) {
            ssi_transfer(s->spi, (data >> (8 * i)) & 0xff);
        }
        break;
    case CTRL_WRITEMODE:
        aspeed_smc_flash_do_select(fl, false);
        aspeed_smc_flash_setup(fl, uint32_t(addr));
        for (unsigned i = 0; i < size; i++) {
            ssi_transfer(s->spi, (data >> (8 * i)) & 0xff);
        }
        aspeed_smc_flash_do_select(fl, true);
        break;
    default: log_guest_error("aspeed_smc_flash_write: invalid flash mode %d\n", int(aspeed_smc_flash_mode(fl))); break;
    }
}

constexpr MemoryRegionOps aspeed_smc_flash_ops{
    .read = hook<aspeed_smc_flash_read>,
    .write = hook<aspeed_smc_flash_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

// Handles a guest write to a control register, which also drives the select line. Writing 0x3 over
// 0x7 selects the chip and starts snooping at the opcode; writing 0x7 over 0x3 afterwards releases
// it and ends the command.
void aspeed_smc_flash_update_ctrl(AspeedSMCFlash* fl, uint32_t value) {
    AspeedSMCState* s = fl->controller;
    // The old value must be read before it is overwritten, because the release in user mode
    // depends on CE_STOP_ACTIVE changing from 0 to 1.
    const uint32_t old = s->regs[s->r_ctrl0 + fl->cs];
    // User mode selects the chip until the guest sets CE_STOP_ACTIVE.
    const bool unselect = (value & CTRL_CMD_MODE_MASK) != CTRL_USERMODE ||
                          (!(old & CTRL_CE_STOP_ACTIVE) && (value & CTRL_CE_STOP_ACTIVE));
    s->regs[s->r_ctrl0 + fl->cs] = value;
    s->snoop_index = unselect ? 0xff : 0;
    aspeed_smc_flash_do_select(fl, unselect);
}

// The DMA engine.

bool aspeed_smc_dma_granted(AspeedSMCState* s) {
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    if (!aspeed_smc_has_dma_grant(asc)) {
        return true;
    }
    if (!(s->regs[R_DMA_CTRL] & DMA_CTRL_GRANT)) {
        log_guest_error("aspeed_smc_dma_granted: DMA not granted\n");
        return false;
    }
    return true;
}

/// The position of the mask in the divisor table: 1 to 16.
uint8_t aspeed_smc_hclk_divisor(uint8_t hclk_mask) {
    // The hardware encoding is not in numerical order, so the position is searched for: mask 15
    // gives divisor 1, 14 gives 3, 13 gives 5 and 0 gives 16.
    static constexpr uint8_t hclk_masks[] = {15, 7, 14, 6, 13, 5, 12, 4, 11, 3, 10, 2, 9, 1, 8, 0};
    for (uint8_t i = 0; i < std::size(hclk_masks); i++) {
        if (hclk_mask == hclk_masks[i]) {
            return uint8_t(i + 1);
        }
    }
    return 1;  // every 4-bit value is in the table
}

/// Whether firmware would read the flash reliably with these settings; only "inject-failure" asks.
bool aspeed_smc_inject_read_failure(AspeedSMCState* s) {
    const uint8_t delay = (s->regs[R_DMA_CTRL] >> DMA_CTRL_DELAY_SHIFT) & DMA_CTRL_DELAY_MASK;
    const uint8_t hclk_mask = (s->regs[R_DMA_CTRL] >> DMA_CTRL_FREQ_SHIFT) & DMA_CTRL_FREQ_MASK;
    switch (aspeed_smc_hclk_divisor(hclk_mask)) {
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16: return false;
    // Divisor 3 needs a delay of at least 1, divisor 2 at least 2, and divisor 1 fails whatever
    // the delay. Only the low three bits count, so a delay of 8 is treated like 0.
    case 3: return (delay & 0x7) < 1;
    case 2: return (delay & 0x7) < 2;
    default: return true;
    }
}

// Stores the delay and the frequency under test from the DMA control register in the timing and
// chip select control registers. It runs before the checksum loop, so the flash is read with the
// new settings in place.
void aspeed_smc_dma_calibration(AspeedSMCState* s) {
    const uint8_t delay = (s->regs[R_DMA_CTRL] >> DMA_CTRL_DELAY_SHIFT) & DMA_CTRL_DELAY_MASK;
    const uint8_t hclk_mask = (s->regs[R_DMA_CTRL] >> DMA_CTRL_FREQ_SHIFT) & DMA_CTRL_FREQ_MASK;
    const uint8_t hclk_div = aspeed_smc_hclk_divisor(hclk_mask);
    // Only the five fastest divisors have a delay setting.
    if (hclk_div && hclk_div < 6) {
        // The first timing register has four bits per divisor, from divisor 1 upwards. Mask 14 is
        // divisor 3, so its delay goes to bits 8 to 11 and the other divisors keep theirs.
        const unsigned shift = 4 * (hclk_div - 1);
        s->regs[s->r_timings] = (s->regs[s->r_timings] & ~(0xfu << shift)) | (uint32_t(delay) << shift);
    }
    // The frequency of the settings under test lands in the first chip select's control register.
    s->regs[s->r_ctrl0] = (s->regs[s->r_ctrl0] & ~CTRL_FREQ_MASK) | (uint32_t(hclk_div & 0xf) << CTRL_FREQ_SHIFT);
}

// Sums flash words into the checksum register without touching DRAM. The sum wraps at 32 bits and
// adds to what the register already holds; it is aspeed_smc_dma_stop that brings it back to 0.
void aspeed_smc_dma_checksum(AspeedSMCState* s) {
    if (s->regs[R_DMA_CTRL] & DMA_CTRL_WRITE) {
        log_guest_error("aspeed_smc_dma_checksum: invalid direction for DMA checksum\n");
        return;
    }
    if (s->regs[R_DMA_CTRL] & DMA_CTRL_CALIB) {
        aspeed_smc_dma_calibration(s);
    }
    // The registers themselves are the loop counters. After a full pass the length is 0 and the
    // address points behind the last word; after a failed read they still name the word that
    // failed.
    while (s->regs[R_DMA_LEN]) {
        MemTxResult result = MEMTX_OK;
        // The load goes through the flash windows, so each word is read from the chip in the mode
        // set in the control register of its chip select.
        const uint32_t word =
            address_space_load_u32_le(&s->flash_as, s->regs[R_DMA_FLASH_ADDR], MEMTXATTRS_UNSPECIFIED, &result);
        if (result != MEMTX_OK) {
            log_guest_error("aspeed_smc_dma_checksum: Flash read failed @%08x\n", s->regs[R_DMA_FLASH_ADDR]);
            return;
        }
        trace_aspeed_smc_dma_checksum(s->regs[R_DMA_FLASH_ADDR], word);
        s->regs[R_DMA_CHECKSUM] += word;
        s->regs[R_DMA_LEN] -= 4;
        s->regs[R_DMA_FLASH_ADDR] += 4;
    }
    // The sum is replaced only after the loop, so the address and length registers end up as after
    // a good pass and only the checksum reveals the failure.
    if (s->inject_failure && aspeed_smc_inject_read_failure(s)) {
        s->regs[R_DMA_CHECKSUM] = 0xbadc0de;
    }
}

/// One word of a copy pass; false after logging a failure.
bool aspeed_smc_dma_load(AddressSpace* as, hwaddr addr, uint32_t* word) {
    // The result is handed back for aspeed_smc_dma_rw to log, since the caller knows which side
    // failed and at which address.
    MemTxResult result = MEMTX_OK;
    *word = address_space_load_u32_le(as, addr, MEMTXATTRS_UNSPECIFIED, &result);
    return result == MEMTX_OK;
}

bool aspeed_smc_dma_store(AddressSpace* as, hwaddr addr, uint32_t word) {
    MemTxResult result = MEMTX_OK;
    address_space_store_u32_le(as, addr, word, MEMTXATTRS_UNSPECIFIED, &result);
    return result == MEMTX_OK;
}

// Copies word by word between DRAM and flash, in the direction given by the WRITE bit. The words
// are added to the checksum here as well.
void aspeed_smc_dma_rw(AspeedSMCState* s) {
    const bool to_flash = s->regs[R_DMA_CTRL] & DMA_CTRL_WRITE;
    trace_aspeed_smc_dma_rw(to_flash ? "write" : "read", s->regs[R_DMA_FLASH_ADDR], s->regs[R_DMA_DRAM_ADDR],
                            s->regs[R_DMA_LEN]);
    while (s->regs[R_DMA_LEN]) {
        uint32_t word = 0;
        const uint32_t flash_addr = s->regs[R_DMA_FLASH_ADDR];
        const uint32_t dram_addr = s->regs[R_DMA_DRAM_ADDR];
        if (to_flash) {
            if (!aspeed_smc_dma_load(&s->dram_as, dram_addr, &word)) {
                log_guest_error("aspeed_smc_dma_rw: DRAM read failed @%08x\n", dram_addr);
                return;
            }
            if (!aspeed_smc_dma_store(&s->flash_as, flash_addr, word)) {
                log_guest_error("aspeed_smc_dma_rw: Flash write failed @%08x\n", flash_addr);
                return;
            }
        } else {
            if (!aspeed_smc_dma_load(&s->flash_as, flash_addr, &word)) {
                log_guest_error("aspeed_smc_dma_rw: Flash read failed @%08x\n", flash_addr);
                return;
            }
            if (!aspeed_smc_dma_store(&s->dram_as, dram_addr, word)) {
                log_guest_error("aspeed_smc_dma_rw: DRAM write failed @%08x\n", dram_addr);
                return;
            }
        }
        // The registers move on only after both the load and the store succeeded. On an error they
        // still describe the failing word and the words left to copy.
        s->regs[R_DMA_FLASH_ADDR] += 4;
        s->regs[R_DMA_DRAM_ADDR] += 4;
        s->regs[R_DMA_LEN] -= 4;
        s->regs[R_DMA_CHECKSUM] += word;
    }
}

// Runs whenever the guest writes the control register with ENABLE clear, and so acknowledges a
// finished pass: it takes the interrupt line down and leaves the checksum at 0 for the next one.
void aspeed_smc_dma_stop(AspeedSMCState* s) {
    // Clearing ENABLE clears the status and the checksum.
    s->regs[R_INTR_CTRL] &= ~INTR_CTRL_DMA_STATUS;
    s->regs[R_DMA_CHECKSUM] = 0;
    zova_set_irq(s->irq, 0);
}

// Enabled but without the completion status. aspeed_smc_dma_ctrl stores ENABLE before the pass and
// the status follows after it, so this holds for the length of a pass.
bool aspeed_smc_dma_in_progress(const AspeedSMCState* s) {
    return (s->regs[R_DMA_CTRL] & DMA_CTRL_ENABLE) && !(s->regs[R_INTR_CTRL] & INTR_CTRL_DMA_STATUS);
}

void aspeed_smc_dma_done(AspeedSMCState* s) {
    s->regs[R_INTR_CTRL] |= INTR_CTRL_DMA_STATUS;
    // The enable bit is looked at only here. It must be set before the pass starts, since a later
    // write to the interrupt control register just stores its value and does not raise the line.
    if (s->regs[R_INTR_CTRL] & INTR_CTRL_DMA_EN) {
        zova_set_irq(s->irq, 1);
    }
}

// Starts or stops the DMA engine on a write to the control register. The pass runs to its end
// before this returns, so the guest finds the status set at its next read.
void aspeed_smc_dma_ctrl(AspeedSMCState* s, uint32_t dma_ctrl) {
    if (!(dma_ctrl & DMA_CTRL_ENABLE)) {
        s->regs[R_DMA_CTRL] = dma_ctrl;
        aspeed_smc_dma_stop(s);
        return;
    }
    if (aspeed_smc_dma_in_progress(s)) {
        log_guest_error("aspeed_smc_dma_ctrl: DMA in progress !\n");
        return;
    }
    // Stored before the pass starts, because the direction, calibration, delay and frequency are
    // all read back from the register.
    s->regs[R_DMA_CTRL] = dma_ctrl;
    if (s->regs[R_DMA_CTRL] & DMA_CTRL_CKSUM) {
        aspeed_smc_dma_checksum(s);
    } else {
        aspeed_smc_dma_rw(s);
    }
    // Reached after a pass that stopped on a bus error as well. The length register then tells the
    // difference: it is 0 only if all words were done.
    aspeed_smc_dma_done(s);
}

// Adds the request and grant handshake in front of aspeed_smc_dma_ctrl. Guests on models with the
// grant feature write the request value, set up addresses and length, and then start the pass.
void aspeed_2600_smc_dma_ctrl(AspeedSMCState* s, uint32_t dma_ctrl) {
    // Keeps the handshake bits, which the guest need not repeat when it starts a pass. The clear
    // value has both bits set already, so it is recognised whether or not the grant is held.
    dma_ctrl |= s->regs[R_DMA_CTRL] & (DMA_CTRL_REQUEST | DMA_CTRL_GRANT);
    if (dma_ctrl == DMA_REQUEST_VALUE) {
        // The request is granted at once.
        s->regs[R_DMA_CTRL] |= DMA_CTRL_REQUEST | DMA_CTRL_GRANT;
        return;
    }
    if (dma_ctrl == DMA_CLEAR_VALUE) {
        s->regs[R_DMA_CTRL] &= ~(DMA_CTRL_REQUEST | DMA_CTRL_GRANT);
        return;
    }
    if (!aspeed_smc_dma_granted(s)) {
        log_guest_error("aspeed_2600_smc_dma_ctrl: DMA not granted\n");
        return;
    }
    aspeed_smc_dma_ctrl(s, dma_ctrl);
    // The grant lasts for one write of the control register that gets this far, so the next pass
    // needs a new request on models that ask for one.
    s->regs[R_DMA_CTRL] &= ~(DMA_CTRL_REQUEST | DMA_CTRL_GRANT);
}

// The register window.

uint64_t aspeed_smc_read(AspeedSMCState* s, hwaddr addr, unsigned size) {
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    const hwaddr reg = addr >> 2;
    // Lists the registers this model really has. The timing, segment and control ranges depend on
    // the class, so the same offset may be valid on one model and unimplemented on another.
    const bool known = reg == s->r_conf ||
                       (reg >= s->r_timings && reg < hwaddr(s->r_timings + asc->timing_reg_count)) ||
                       reg == s->r_ce_ctrl || reg == R_CE_CMD_CTRL || reg == R_INTR_CTRL || reg == R_DUMMY_DATA ||
                       (aspeed_smc_has_wdt_control(asc) && reg == R_FMC_WDT2_CTRL) ||
                       (aspeed_smc_has_dma(asc) && reg >= R_DMA_CTRL && reg <= R_DMA_CHECKSUM) ||
                       (reg >= R_SEG_ADDR0 && reg < hwaddr(R_SEG_ADDR0 + asc->cs_num_max)) ||
                       (reg >= s->r_ctrl0 && reg < hwaddr(s->r_ctrl0 + asc->cs_num_max));
    if (!known || reg >= ASPEED_SMC_R_MAX) {
        log_unimp("aspeed_smc_read: not implemented: 0x%lx\n", uint64_t(reg));
        return UINT64_MAX;
    }
    trace_aspeed_smc_read(uint64_t(addr & ~hwaddr(3)), size, uint64_t(s->regs[reg]));
    // The whole word is returned whatever the size and the low address bits. DMA registers can be
    // read without a grant; only writing them needs one.
    return s->regs[reg];
}

void aspeed_smc_write(AspeedSMCState* s, hwaddr addr, uint64_t data, unsigned size) {
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    const uint32_t value = uint32_t(data);
    const hwaddr reg = addr >> 2;
    trace_aspeed_smc_write(uint64_t(addr), size, data);

    // These registers have no side effects when written: the other methods look at them when they
    // need them.
    if (reg == s->r_conf || (reg >= s->r_timings && reg < hwaddr(s->r_timings + asc->timing_reg_count)) ||
        reg == s->r_ce_ctrl) {
        s->regs[reg] = value;
    } else if (reg >= s->r_ctrl0 && reg < hwaddr(s->r_ctrl0 + asc->cs_num_max)) {
        // The control registers start at a different index on some models, so the chip select is
        // the distance from r_ctrl0.
        aspeed_smc_flash_update_ctrl(&s->flashes[reg - s->r_ctrl0], value);
    } else if (reg >= R_SEG_ADDR0 && reg < hwaddr(R_SEG_ADDR0 + asc->cs_num_max)) {
        aspeed_smc_flash_set_segment(s, int(reg - R_SEG_ADDR0), value);
    } else if (reg == R_CE_CMD_CTRL) {
        s->regs[reg] = value & 0xff;
    } else if (reg == R_DUMMY_DATA) {
        s->regs[reg] = value & 0xff;
    } else if (aspeed_smc_has_wdt_control(asc) && reg == R_FMC_WDT2_CTRL) {
        s->regs[reg] = value & 0x1;
    } else if (reg == R_INTR_CTRL) {
        s->regs[reg] = value;
    } else if (aspeed_smc_has_dma(asc) && reg == R_DMA_CTRL) {
        // The old and new value must both be seen by the hook, so nothing is stored here; the hook
        // decides what reaches the register.
        asc->dma_ctrl(s, value);
    } else if (aspeed_smc_has_dma(asc) && reg == R_DMA_DRAM_ADDR && aspeed_smc_dma_granted(s)) {
        // Without a grant the condition fails, the write falls through to the last branch and the
        // register keeps its value. The mask drops the bits above the model's DRAM range, leaving
        // an offset into the dram region, and aligns it to a word.
        s->regs[reg] = uint32_t(value & asc->dma_dram_addr_mask);
    } else if (aspeed_smc_has_dma(asc) && reg == R_DMA_FLASH_ADDR && aspeed_smc_dma_granted(s)) {
        s->regs[reg] = uint32_t(value & asc->dma_flash_addr_mask);
    } else if (aspeed_smc_has_dma(asc) && reg == R_DMA_LEN && aspeed_smc_dma_granted(s)) {
        s->regs[reg] = value & DMA_LENGTH_MASK;
    } else {
        log_unimp("aspeed_smc_write: not implemented: 0x%lx\n", uint64_t(reg));
    }
}

constexpr MemoryRegionOps aspeed_smc_ops{
    .read = hook<aspeed_smc_read>,
    .write = hook<aspeed_smc_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

// Brings registers, select lines and flash windows back to the model's defaults. The registers are
// loaded first, since the steps after it add to them and would otherwise be overwritten.
void aspeed_smc_reset(AspeedSMCState* s) {
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    if (asc->resets) {
        std::copy(asc->resets, asc->resets + ASPEED_SMC_R_MAX, s->regs);
    } else {
        std::fill(std::begin(s->regs), std::end(s->regs), 0u);
    }
    for (int i = 0; i < asc->cs_num_max; i++) {
        // Marks each chip as released, to agree with the line raised below.
        s->regs[s->r_ctrl0 + i] |= CTRL_CE_STOP_ACTIVE;
        zova_set_irq(s->cs_lines[i], 1);
    }
    for (int i = 0; i < asc->cs_num_max; i++) {
        // The defaults are encoded and applied through the same path as register values, so that
        // register and window agree from the start. This undoes whatever segments the guest had
        // set.
        aspeed_smc_flash_set_segment_region(s, i, asc->segment_to_reg(s, &asc->default_segments[i]));
    }
    s->snoop_index = 0xff;
}

// Creates only as many flash children as the model has chip selects; the remaining entries of the
// flashes array stay unused.
void aspeed_smc_instance_init(AspeedSMCState* s) {
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    for (int i = 0; i < asc->cs_num_max; i++) {
        object_initialize_child(s, "flash[*]", &s->flashes[size_t(i)], TYPE_ASPEED_SMC_FLASH);
    }
}

void aspeed_smc_realize(AspeedSMCState* s, Error** errp) {
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    s->r_conf = asc->reg_conf;
    s->r_ce_ctrl = asc->reg_ce_ctrl;
    s->r_ctrl0 = asc->reg_ctrl0;
    s->r_timings = asc->reg_timings;
    s->conf_enable_w0 = asc->conf_write_enable_bit0;

    sysbus_init_irq(s, &s->irq);
    s->spi = ssi_create_bus(s, "");
    for (int i = 0; i < asc->cs_num_max; i++) {
        sysbus_init_irq(s, &s->cs_lines[i]);
    }

    // Models with 8 registers get a window of 0x20 bytes, which leaves the segment registers at
    // 0x30 out of the guest's reach, though reset still fills them to place the flash window.
    memory_region_init_with_ops(&s->mmio, s, &aspeed_smc_ops, s, TYPE_ASPEED_SMC, uint64_t(asc->nregs) * 4);
    sysbus_init_mmio(s, &s->mmio);

    // A segment that no chip select covers answers from the background region.
    memory_region_init_container(&s->mmio_flash_container, s, "aspeed.smc.container", asc->window_size);
    sysbus_init_mmio(s, &s->mmio_flash_container);
    memory_region_init_with_ops(&s->mmio_flash, s, &aspeed_smc_flash_default_ops, s, "aspeed.smc.flash",
                                asc->window_size);
    memory_region_attach_subregion(&s->mmio_flash_container, 0, &s->mmio_flash);

    // Lays the windows end to end by their default sizes, which for the AST2400 FMC gives 0, 64,
    // 96, 128 and 160 MiB. This is just a first place: reset moves each window to where its
    // segment register says.
    hwaddr offset = 0;
    for (int i = 0; i < asc->cs_num_max; i++) {
        AspeedSMCFlash* fl = ASPEED_SMC_FLASH(&s->flashes[size_t(i)]);
        // Both the link and the number must be set before the child is realized, because its
        // realize uses them to look up the default segment.
        object_property_set_link(fl, "controller", s, &error_abort);
        zdev_prop_set_uint8(fl, "cs", uint8_t(i));
        if (!sysbus_realize(fl, errp)) {
            return;
        }
        memory_region_attach_subregion(&s->mmio_flash, offset, &fl->mmio);
        offset += asc->default_segments[i].size;
    }

    // Only models with DMA need the dram link; the others can be realized without it.
    if (aspeed_smc_has_dma(asc)) {
        if (!s->dram_mr) {
            error_set_msg(errp, "aspeed.smc: 'dram' link not set");
            return;
        }
        // Rooted at the background region and not at the container, so the DMA engine sees the
        // chip select windows at the same offsets as the CPU does within the flash window.
        address_space_setup(&s->flash_as, &s->mmio_flash, "aspeed.smc.dma-flash");
        address_space_setup(&s->dram_as, s->dram_mr, "aspeed.smc.dma-dram");
    }
}

// The flash space holds a reference on the controller, through its root.
void aspeed_smc_unrealize(AspeedSMCState* s) {
    // The same test as in realize, since the address spaces exist only on models with DMA.
    if (aspeed_smc_has_dma(ASPEED_SMC_GET_CLASS(s))) {
        address_space_teardown(&s->flash_as);
        address_space_teardown(&s->dram_as);
    }
}

// The flash windows are placed from the segment registers, which the stream carries only as values.
int aspeed_smc_post_load(AspeedSMCState* s, int) {
    const AspeedSMCClass* asc = ASPEED_SMC_GET_CLASS(s);
    // A pass counts the length down four bytes at a time to 0; any other length would wrap round and run for
    // some thousand million words.
    if (s->regs[R_DMA_LEN] & ~DMA_LENGTH_MASK) {
        return -EINVAL;
    }
    // Goes straight to the region helper: aspeed_smc_flash_set_segment would see that the register
    // already holds the value and return without moving the window.
    for (int i = 0; i < asc->cs_num_max; i++) {
        aspeed_smc_flash_set_segment_region(s, i, s->regs[R_SEG_ADDR0 + i]);
    }
    return 0;
}

// Only what the guest can change travels. The register indices and masks come from the model's
// class, so both sides must use the same model for regs to mean the same.
constexpr VMStateField aspeed_smc_fields[] = {
    VMSTATE(AspeedSMCState, regs),
    VMSTATE(AspeedSMCState, snoop_index),
    VMSTATE(AspeedSMCState, snoop_dummies),
};
constexpr VMStateDescription aspeed_smc_vmstate{
    .name = "aspeed.smc",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hook<aspeed_smc_post_load>,
    .fields = aspeed_smc_fields,
};

constexpr Property aspeed_smc_properties[] = {
    PROPERTY(AspeedSMCState, inject_failure, "inject-failure", false),
    PROPERTY_LINK(AspeedSMCState, dram_mr, "dram", TYPE_MEMORY_REGION),
};

void aspeed_smc_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_smc_realize>;
    dc->unrealize = hook<aspeed_smc_unrealize>;
    dc->reset = hook<aspeed_smc_reset>;
    dc->vmsd = &aspeed_smc_vmstate;
    device_class_set_props(dc, aspeed_smc_properties);
}

const TypeRegistration<AspeedSMCState, AspeedSMCClass> aspeed_smc_type{{
    .name = TYPE_ASPEED_SMC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<aspeed_smc_instance_init>,
    .abstract = true,
    .class_init = hook<aspeed_smc_class_init>,
}};

// Runs from the controller's realize. The size given here is the default one, which may be 0, and
// follows the segment register later on.
void aspeed_smc_flash_realize(AspeedSMCFlash* fl, Error** errp) {
    if (!fl->controller) {
        error_set_msg(errp, "aspeed.smc.flash: 'controller' link not set");
        return;
    }
    fl->asc = ASPEED_SMC_GET_CLASS(fl->controller);
    const std::string name = string_printf("aspeed.smc.flash.%d", fl->cs);
    memory_region_init_with_ops(&fl->mmio, fl, &aspeed_smc_flash_ops, fl, name, fl->asc->default_segments[fl->cs].size);
    sysbus_init_mmio(fl, &fl->mmio);
}

constexpr Property aspeed_smc_flash_properties[] = {
    PROPERTY(AspeedSMCFlash, cs, "cs", uint8_t(0)),
};

void aspeed_smc_flash_class_init(DeviceClass* dc) {
    dc->desc = "Aspeed SMC Flash device region";
    dc->realize = hook<aspeed_smc_flash_realize>;
    device_class_set_props(dc, aspeed_smc_flash_properties);
    // The controller embeds its flash regions, so a reference from one would keep both for ever.
    object_class_property_add_link(dc, "controller", TYPE_ASPEED_SMC, offsetof(AspeedSMCFlash, controller),
                                   zdev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_WEAK);
}

const TypeRegistration<AspeedSMCFlash> aspeed_smc_flash_type{{
    .name = TYPE_ASPEED_SMC_FLASH,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_smc_flash_class_init>,
}};

// The models.

int aspeed_2400_spi1_addr_width(const AspeedSMCState* s) {
    // This model has one control bit in place of the CE control register, so the width is taken
    // from the first chip select's control register.
    return (s->regs[s->r_ctrl0] & CTRL_AST2400_SPI_4BYTE) ? 4 : 3;
}

constexpr std::array<uint32_t, ASPEED_SMC_R_MAX> make_resets(uint32_t conf) {
    std::array<uint32_t, ASPEED_SMC_R_MAX> r{};
    // Index 0 is the configuration register, as reg_conf is 0 for every model.
    r[0] = conf;
    return r;
}
constexpr auto fmc_2400_resets = make_resets(0x2);   // CS0 is an SPI flash
constexpr auto fmc_2500_resets = make_resets(0xa);   // CS0 and CS1 are SPI flashes
constexpr auto fmc_2600_resets = make_resets(0x2a);  // CS0 to CS2 are SPI flashes
constexpr auto fmc_1030_resets = make_resets(0xa);

// The AST2400 and AST2500 tables use absolute addresses, as their segment registers do. Each table
// needs at least cs_num_max entries, since reset and realize index it by chip select.
constexpr AspeedSegments smc_2400_segments[] = {{0x10000000, 32 * MiB}};
constexpr AspeedSegments fmc_2400_segments[] = {{0x20000000, 64 * MiB},
                                                {0x24000000, 32 * MiB},
                                                {0x26000000, 32 * MiB},
                                                {0x28000000, 32 * MiB},
                                                {0x2a000000, 32 * MiB}};
constexpr AspeedSegments spi1_2400_segments[] = {{0x30000000, 64 * MiB}};
constexpr AspeedSegments fmc_2500_segments[] = {
    {0x20000000, 128 * MiB}, {0x28000000, 32 * MiB}, {0x2a000000, 32 * MiB}};
constexpr AspeedSegments spi1_2500_segments[] = {{0x30000000, 32 * MiB}, {0x32000000, 96 * MiB}};
constexpr AspeedSegments spi2_2500_segments[] = {{0x38000000, 32 * MiB}, {0x3a000000, 96 * MiB}};
// From here on the addresses are offsets from the window base, which suits the 2600 encoding
// because it keeps only offsets. A size of 0 leaves the chip select disabled until the guest
// programs a segment.
constexpr AspeedSegments fmc_2600_segments[] = {{0x0, 128 * MiB}, {128 * MiB, 128 * MiB}, {0x0, 0}};
constexpr AspeedSegments spi1_2600_segments[] = {{0x0, 128 * MiB}, {0x0, 0}};
constexpr AspeedSegments spi2_2600_segments[] = {{0x0, 128 * MiB}, {0x0, 0}, {0x0, 0}};
constexpr AspeedSegments fmc_1030_segments[] = {{0x0, 128 * MiB}, {128 * MiB, 128 * MiB}};
constexpr AspeedSegments spi_1030_segments[] = {{0x0, 128 * MiB}, {0x0, 0}};

// One row per controller model, copied into the class by aspeed_smc_model_class_init. The rows are
// initialised by position, so a field added or moved here has to be added or moved in each row as
// well.
struct SmcModel {
    const char* name;
    const char* desc;
    // R_NONE where the register does not exist; addr_width must then be set.
    uint8_t r_ce_ctrl;
    uint8_t r_ctrl0;
    uint8_t r_timings;
    uint8_t nregs_timings;
    uint8_t conf_enable_w0;
    uint8_t cs_num_max;
    const uint32_t* resets;
    const AspeedSegments* segments;
    uint32_t segment_addr_mask;
    hwaddr flash_window_base;
    uint32_t flash_window_size;
    uint32_t features;
    hwaddr dma_dram_mask;
    // In words. It must not exceed ASPEED_SMC_R_MAX, the size of regs, since it sets how far the
    // guest's register window reaches.
    uint32_t nregs;
    uint32_t (*segment_to_reg)(const AspeedSMCState*, const AspeedSegments*);
    void (*reg_to_segment)(const AspeedSMCState*, uint32_t, AspeedSegments*);
    void (*dma_ctrl)(AspeedSMCState*, uint32_t);
    int (*addr_width)(const AspeedSMCState*);
};

constexpr uint32_t DMA = ASPEED_SMC_FEATURE_DMA;
constexpr uint32_t GRANT = ASPEED_SMC_FEATURE_DMA_GRANT;
constexpr uint32_t WDT = ASPEED_SMC_FEATURE_WDT_CONTROL;

constexpr SmcModel smc_models[] = {
    {"aspeed.smc-ast2400",
     "Aspeed 2400 SMC Controller",
     1,
     4,
     0x25,
     1,
     16,
     1,
     nullptr,
     smc_2400_segments,
     0,
     0x10000000,
     96 * MiB,
     0,
     0,
     8,
     aspeed_smc_segment_to_reg,
     aspeed_smc_reg_to_segment,
     aspeed_smc_dma_ctrl,
     nullptr},
    {"aspeed.fmc-ast2400",
     "Aspeed 2400 FMC Controller",
     1,
     4,
     0x25,
     1,
     16,
     5,
     fmc_2400_resets.data(),
     fmc_2400_segments,
     0xffff0000,
     0x20000000,
     256 * MiB,
     DMA,
     0x1ffffffc,
     64,
     aspeed_smc_segment_to_reg,
     aspeed_smc_reg_to_segment,
     aspeed_smc_dma_ctrl,
     nullptr},
    {"aspeed.spi1-ast2400",
     "Aspeed 2400 SPI1 Controller",
     R_NONE,
     1,
     5,
     1,
     0,
     1,
     nullptr,
     spi1_2400_segments,
     0,
     0x30000000,
     256 * MiB,
     0,
     0,
     8,
     aspeed_smc_segment_to_reg,
     aspeed_smc_reg_to_segment,
     aspeed_smc_dma_ctrl,
     aspeed_2400_spi1_addr_width},
    {"aspeed.fmc-ast2500",
     "Aspeed 2600 FMC Controller",
     1,
     4,
     0x25,
     1,
     16,
     3,
     fmc_2500_resets.data(),
     fmc_2500_segments,
     0xffff0000,
     0x20000000,
     256 * MiB,
     DMA,
     0x3ffffffc,
     64,
     aspeed_smc_segment_to_reg,
     aspeed_smc_reg_to_segment,
     aspeed_smc_dma_ctrl,
     nullptr},
    {"aspeed.spi1-ast2500",
     "Aspeed 2600 SPI1 Controller",
     1,
     4,
     0x25,
     1,
     16,
     2,
     nullptr,
     spi1_2500_segments,
     0xffff0000,
     0x30000000,
     128 * MiB,
     0,
     0,
     64,
     aspeed_smc_segment_to_reg,
     aspeed_smc_reg_to_segment,
     aspeed_smc_dma_ctrl,
     nullptr},
    {"aspeed.spi2-ast2500",
     "Aspeed 2600 SPI2 Controller",
     1,
     4,
     0x25,
     1,
     16,
     2,
     nullptr,
     spi2_2500_segments,
     0xffff0000,
     0x38000000,
     128 * MiB,
     0,
     0,
     64,
     aspeed_smc_segment_to_reg,
     aspeed_smc_reg_to_segment,
     aspeed_smc_dma_ctrl,
     nullptr},
    {"aspeed.fmc-ast2600",
     "Aspeed 2600 FMC Controller",
     1,
     4,
     0x25,
     1,
     16,
     3,
     fmc_2600_resets.data(),
     fmc_2600_segments,
     0x0ff00ff0,
     0x20000000,
     256 * MiB,
     DMA | WDT,
     0x3ffffffc,
     64,
     aspeed_2600_segment_to_reg<1 * MiB>,
     aspeed_2600_reg_to_segment<1 * MiB>,
     aspeed_2600_smc_dma_ctrl,
     nullptr},
    {"aspeed.spi1-ast2600",
     "Aspeed 2600 SPI1 Controller",
     1,
     4,
     0x25,
     2,
     16,
     2,
     nullptr,
     spi1_2600_segments,
     0x0ff00ff0,
     0x30000000,
     256 * MiB,
     DMA | GRANT,
     0x3ffffffc,
     64,
     aspeed_2600_segment_to_reg<1 * MiB>,
     aspeed_2600_reg_to_segment<1 * MiB>,
     aspeed_2600_smc_dma_ctrl,
     nullptr},
    {"aspeed.spi2-ast2600",
     "Aspeed 2600 SPI2 Controller",
     1,
     4,
     0x25,
     3,
     16,
     3,
     nullptr,
     spi2_2600_segments,
     0x0ff00ff0,
     0x50000000,
     256 * MiB,
     DMA | GRANT,
     0x3ffffffc,
     64,
     aspeed_2600_segment_to_reg<1 * MiB>,
     aspeed_2600_reg_to_segment<1 * MiB>,
     aspeed_2600_smc_dma_ctrl,
     nullptr},
    {"aspeed.fmc-ast1030",
     "Aspeed 1030 FMC Controller",
     1,
     4,
     0x25,
     2,
     16,
     2,
     fmc_1030_resets.data(),
     fmc_1030_segments,
     0x0ff80ff8,
     0x80000000,
     256 * MiB,
     DMA,
     0x000bfffc,
     64,
     aspeed_2600_segment_to_reg<512 * KiB>,
     aspeed_2600_reg_to_segment<512 * KiB>,
     aspeed_2600_smc_dma_ctrl,
     nullptr},
    {"aspeed.spi1-ast1030",
     "Aspeed 1030 SPI1 Controller",
     1,
     4,
     0x25,
     2,
     16,
     2,
     nullptr,
     spi_1030_segments,
     0x0ff00ff0,
     0x90000000,
     256 * MiB,
     DMA,
     0x000bfffc,
     64,
     aspeed_2600_segment_to_reg<1 * MiB>,
     aspeed_2600_reg_to_segment<1 * MiB>,
     aspeed_2600_smc_dma_ctrl,
     nullptr},
    {"aspeed.spi2-ast1030",
     "Aspeed 1030 SPI2 Controller",
     1,
     4,
     0x25,
     2,
     16,
     2,
     nullptr,
     spi_1030_segments,
     0x0ff00ff0,
     0xb0000000,
     256 * MiB,
     DMA,
     0x000bfffc,
     64,
     aspeed_2600_segment_to_reg<1 * MiB>,
     aspeed_2600_reg_to_segment<1 * MiB>,
     aspeed_2600_smc_dma_ctrl,
     nullptr},
};

void aspeed_smc_model_class_init(ObjectClass* oc, const SmcModel* m) {
    AspeedSMCClass* asc = ASPEED_SMC_CLASS(oc);
    DEVICE_CLASS(oc)->desc = m->desc;
    asc->reg_conf = 0;
    asc->reg_ce_ctrl = m->r_ce_ctrl;
    asc->reg_ctrl0 = m->r_ctrl0;
    asc->reg_timings = m->r_timings;
    asc->timing_reg_count = m->nregs_timings;
    asc->conf_write_enable_bit0 = m->conf_enable_w0;
    asc->cs_num_max = m->cs_num_max;
    asc->resets = m->resets;
    asc->default_segments = m->segments;
    asc->segment_reg_mask = m->segment_addr_mask;
    asc->window_base = m->flash_window_base;
    asc->window_size = m->flash_window_size;
    asc->features = m->features;
    // Reduces a flash address to a word-aligned offset within 256 MiB, which is what flash_as
    // expects: the absolute address 0x20001000 becomes 0x00001000.
    asc->dma_flash_addr_mask = 0x0ffffffc;
    asc->dma_dram_addr_mask = m->dma_dram_mask;
    asc->nregs = m->nregs;
    asc->segment_to_reg = m->segment_to_reg;
    asc->reg_to_segment = m->reg_to_segment;
    asc->dma_ctrl = m->dma_ctrl;
    asc->addr_width = m->addr_width;
}

// Registers one concrete type per row. The rows are static, so the pointer handed over as
// class_data stays valid for as long as the class initialiser may need it.
const TypeFamilyRegistration aspeed_smc_models{[] {
    for (const SmcModel& m : smc_models) {
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_SMC,
                       .class_init = hook<aspeed_smc_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace

// The bus is created in realize, so this returns null before then.
SSIBus* aspeed_smc_get_spi(SysBusDevice* controller) { return ASPEED_SMC(controller)->spi; }

// Taken from the class, so it does not depend on the controller being realized.
uint64_t aspeed_smc_window_base(SysBusDevice* controller) { return ASPEED_SMC_GET_CLASS(controller)->window_base; }

// The chip select must be below the model's cs_num_max, as the entries beyond it are never set up.
// The region belongs to the controller and is resized and moved whenever the guest changes the
// segment.
MemoryRegion* aspeed_smc_flash_region(SysBusDevice* controller, int cs) {
    return &ASPEED_SMC(controller)->flashes[size_t(cs)].mmio;
}

}  // namespace zova
