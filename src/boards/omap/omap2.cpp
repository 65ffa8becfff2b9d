// The OMAP2420 SoC: the CPU, SRAM, the L4 interconnect and its target agents, the interrupt controller, DMA,
// PRCM and system control, and every peripheral behind its agent, with the SoC reset.

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "arm/cpu/cpu.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/zom/object.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "host/chardev/char.h"
#include "host/chardev/serial_ports.h"
#include "hw/arm/omap.h"
#include "hw/arm/omap2_prcm.h"
#include "hw/audio/omap_eac.h"
#include "hw/char/omap_sti.h"
#include "hw/char/omap_uart.h"
#include "hw/display/omap_dss.h"
#include "hw/dma/omap_dma.h"
#include "hw/dma/soc_dma.h"
#include "hw/gpio/omap_gpio.h"
#include "hw/i2c/omap_i2c.h"
#include "hw/intc/omap_intc.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_gpmc.h"
#include "hw/misc/omap_l4.h"
#include "hw/sd/omap_mmc.h"
#include "hw/ssi/omap_spi.h"
#include "hw/timer/omap_gptimer.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/reset.h"
#include "machine/device/sysbus.h"

namespace zova {

// Models the system-control registers and then assembles the chip that contains them. Word and
// byte accesses go through two separate register maps that share the padconf array, and the reset
// function loads both the map's defaults and the pad table. omap2420_mpu_init builds the rest
// around one OmapMpuState: clocks, the L4 interconnect and the interrupt controller come first,
// because agent() and ih_in() draw on them for the peripherals that follow. The reset hook,
// registered at the end, then restores the blocks and finally the CPU.
struct OmapSysctl {
    MemoryRegion iomem;
    uint32_t sysconfig = 0;
    uint32_t devconfig = 0;
    // Holds the value after omap_sysctl_psa_ctrl_check has rewritten it, not the word the guest
    // wrote.
    uint32_t psaconfig = 0;
    // Sixty-nine words of four pad bytes each, with the lowest offset in the lowest byte. The
    // register rows take their count from this length, and the table in omap_sysctl_reset is sized
    // to match.
    uint32_t padconf[0x45] = {};
    // One byte is enough behind a 32-bit register, because the row's mask lets writes change only
    // the low eight bits.
    uint8_t obs = 0;
    uint32_t msuspendmux[5] = {};
};

namespace {

// Region offsets in the table below count from here: UART1 at 0x6a000 is therefore at 0x4806a000.
constexpr hwaddr OMAP2_L4_BASE = 0x48000000;
constexpr hwaddr OMAP2_SRAM_BASE = 0x40200000;
constexpr hwaddr OMAP2_Q2_BASE = 0x80000000;
constexpr uint64_t OMAP242X_SRAM_SIZE = 0xa0000;

// The regions of the L4 window that the agents below own, from the L4 base.
constexpr OmapL4Region omap_l4_region[] = {
    {0x10000, 0x800, 32},                                   // 0: initiator agent
    {0x14000, 0x1000, 32},          {0x15000, 0x1000, 32},  // 1, 2: TAP
    {0x18000, 0x1000, 32 | 16 | 8}, {0x19000, 0x1000, 32 | 16 | 8}, {0x1a000, 0x1000, 32 | 16 | 8},
    {0x1b000, 0x1000, 32 | 16 | 8}, {0x1c000, 0x1000, 32 | 16 | 8}, {0x1e000, 0x1000, 32 | 16 | 8},  // 3-8: GPIO
    {0x28000, 0x1000, 32 | 16 | 8}, {0x29000, 0x1000, 32 | 16 | 8},  // 9, 10: GP timer 1
    {0x2a000, 0x1000, 32 | 16 | 8}, {0x2b000, 0x1000, 32 | 16 | 8},  // 11, 12: GP timer 2
    {0x50000, 0x400, 32 | 16 | 8},  {0x50400, 0x400, 32 | 16 | 8},  {0x50800, 0x400, 32 | 16 | 8},
    {0x50c00, 0x400, 32 | 16 | 8},  {0x51000, 0x1000, 32 | 16 | 8},  // 13-17: display subsystem
    {0x68000, 0x1000, 32 | 16 | 8}, {0x69000, 0x1000, 32 | 16 | 8},  // 18, 19: STI
    {0x6a000, 0x1000, 16 | 8},      {0x6b000, 0x1000, 32 | 16 | 8},  // 20, 21: UART1
    {0x6c000, 0x1000, 16 | 8},      {0x6d000, 0x1000, 32 | 16 | 8},  // 22, 23: UART2
    {0x6e000, 0x1000, 16 | 8},      {0x6f000, 0x1000, 32 | 16 | 8},  // 24, 25: UART3
    {0x70000, 0x1000, 16 | 8},      {0x71000, 0x1000, 32 | 16 | 8},  // 26, 27: I2C1
    {0x72000, 0x1000, 16 | 8},      {0x73000, 0x1000, 32 | 16 | 8},  // 28, 29: I2C2
    {0x78000, 0x1000, 32 | 16 | 8}, {0x79000, 0x1000, 32 | 16 | 8},  // 30, 31: GP timer 3
    {0x7a000, 0x1000, 32 | 16 | 8}, {0x7b000, 0x1000, 32 | 16 | 8},  // GP timer 4
    {0x7c000, 0x1000, 32 | 16 | 8}, {0x7d000, 0x1000, 32 | 16 | 8},  // GP timer 5
    {0x7e000, 0x1000, 32 | 16 | 8}, {0x7f000, 0x1000, 32 | 16 | 8},  // GP timer 6
    {0x80000, 0x1000, 32 | 16 | 8}, {0x81000, 0x1000, 32 | 16 | 8},  // GP timer 7
    {0x82000, 0x1000, 32 | 16 | 8}, {0x83000, 0x1000, 32 | 16 | 8},  // GP timer 8
    {0x84000, 0x1000, 32 | 16 | 8}, {0x85000, 0x1000, 32 | 16 | 8},  // GP timer 9
    {0x86000, 0x1000, 32 | 16 | 8}, {0x87000, 0x1000, 32 | 16 | 8},  // GP timer 10
    {0x88000, 0x1000, 32 | 16 | 8}, {0x89000, 0x1000, 32 | 16 | 8},  // GP timer 11
    {0x8a000, 0x1000, 32 | 16 | 8}, {0x8b000, 0x1000, 32 | 16 | 8},  // 48, 49: GP timer 12
    {0x90000, 0x1000, 8},           {0x91000, 0x1000, 32 | 16 | 8},  // 50, 51: EAC
    {0x98000, 0x1000, 32 | 16 | 8}, {0x99000, 0x1000, 32 | 16 | 8},  // 52, 53: McSPI1
    {0x9a000, 0x1000, 32 | 16 | 8}, {0x9b000, 0x1000, 32 | 16 | 8},  // 54, 55: McSPI2
    {0x9c000, 0x1000, 16 | 8},      {0x9d000, 0x1000, 32 | 16 | 8},  // 56, 57: MMC
    {0x00000, 0x1000, 32 | 16 | 8}, {0x01000, 0x1000, 32 | 16 | 8},  // 58, 59: system control
    {0x04000, 0x1000, 32 | 16},     {0x05000, 0x1000, 32 | 16 | 8},  // 60, 61: 32 kHz sync timer
    {0x08000, 0x800, 32},           {0x08800, 0x800, 32},           {0x09000, 0x1000, 32 | 16 | 8},  // 62-64: PRCM
};

// {agent, first region, region count, the agent's own region counted from the first}
constexpr OmapL4Agent omap_l4_agent_info[] = {
    {2, 1, 2, 1},                                                                    // TAP
    {3, 3, 6, 3},                                                                    // GPIO
    {7, 9, 2, 1},                                                                    // GP timer 1
    {8, 11, 2, 1},                                                                   // GP timer 2
    {10, 13, 5, 4},                                                                  // display subsystem
    {18, 18, 2, 1},                                                                  // STI
    {19, 20, 2, 1},                                                                  // UART1
    {20, 22, 2, 1},                                                                  // UART2
    {21, 24, 2, 1},                                                                  // UART3
    {22, 30, 2, 1}, {23, 32, 2, 1}, {24, 34, 2, 1}, {25, 36, 2, 1}, {26, 38, 2, 1},  // GP timers 3-7
    {27, 40, 2, 1}, {28, 42, 2, 1}, {29, 44, 2, 1}, {30, 46, 2, 1}, {31, 48, 2, 1},  // GP timers 8-12
    {32, 50, 2, 1},                                                                  // EAC
    {35, 52, 2, 1},                                                                  // McSPI1
    {36, 54, 2, 1},                                                                  // McSPI2
    {40, 58, 2, 1},                                                                  // system control
    {41, 60, 2, 1},                                                                  // 32 kHz sync timer
    {42, 62, 3, 2},                                                                  // PRCM
    {44, 26, 2, 1},                                                                  // I2C1
    {45, 28, 2, 1},                                                                  // I2C2
    {48, 56, 2, 1},                                                                  // MMC
};
// Taken from the table, so the number passed to omap_l4_create follows when a row is added or
// removed.
constexpr int OMAP2_L4_AGENTS = int(std::size(omap_l4_agent_info));

// The id is the first number of an agent row, not the row's index, and the ids have gaps. Id 19,
// for example, selects the row {19, 20, 2, 1}, which owns regions 20 and 21 at offsets 0x6a000 and
// 0x6b000. The interconnect in s->l4 must exist before the first call.
OmapTargetAgent* agent(OmapMpuState* s, int id) {
    return omap_l4ta_get(s->l4.get(), omap_l4_region, omap_l4_agent_info, id);
}

// ---- System control ----

constexpr uint32_t RO = ~uint32_t{0};

// A pad's configuration byte, four to a word.
constexpr BitField PADCONF_MUXMODE{0, 3};
constexpr BitField PADCONF_PULL_ENABLE{3};
constexpr BitField PADCONF_PULL_UP{4};
// Bits 0 to 4 of a pad byte, 0x1f. The top three bits of the byte are not stored.
constexpr uint32_t PADCONF_BYTE =
    uint32_t(PADCONF_MUXMODE.mask() | PADCONF_PULL_ENABLE.mask() | PADCONF_PULL_UP.mask());
// The multiplication repeats the byte mask in the four byte positions, 0x1f * 0x01010101 =
// 0x1f1f1f1f. No carry passes between bytes, since the mask is below 0x100.
constexpr uint32_t PADCONF_WORD = PADCONF_BYTE * 0x01010101u;
constexpr hwaddr CONTROL_PADCONF = 0x030;
// Read from the type of the struct member, so the rows cannot drift from the storage. The 69 words
// occupy offsets 0x030 to 0x143.
constexpr unsigned PADCONF_WORDS = std::extent_v<decltype(OmapSysctl::padconf)>;

constexpr BitField SYSCONFIG_MODES{1, 4};  // the idle and wake-up modes, all that the register keeps
constexpr BitField DEBOBS_SELECT{0, 8};
// Bits 11 to 13 are the ones left out. They stay at zero, their value in the row's reset word.
constexpr uint32_t DEVCONF_KEPT = 0xffffc7ff;
// Leaves out bits 30 and 31 of each word.
constexpr BitField MSUSPENDMUX_SELECT{0, 30};

// The PSA configuration keeps its three middle bits; bit 5 written selects the mode that bits 0 and 1 report.
constexpr BitField PSA_MODE{0, 2};
constexpr BitField PSA_CONFIG{2, 3};
constexpr BitField PSA_SELECT{5};

// Runs before the store and builds the new value from scratch, so bits outside the two fields are
// dropped, including the select bit itself. Writing 0x3f gives 0x1c from the middle bits and mode
// 2, hence 0x1e; writing 0x04 gives mode 1, hence 0x05.
uint32_t omap_sysctl_psa_ctrl_check(OmapSysctl*, hwaddr, uint32_t value) {
    return uint32_t(PSA_CONFIG.make(PSA_CONFIG.get(value)) | PSA_MODE.make(PSA_SELECT.get(value) ? 2 : 1));
}

// The ro masks mark bits that guest writes leave alone, which is why several rows give the
// complement of a kept mask. A row with a field is backed by OmapSysctl; a row without one has no
// storage there. A count repeats a row over consecutive words: CONTROL_MSUSPENDMUX covers 0x290 to
// 0x2a0, and the sixth word at 0x2a4 has its own read-only row. CONTROL_PADCONF carries no reset
// value, because its 69 words differ and are loaded in omap_sysctl_reset.
constexpr RegisterRow<OmapSysctl> omap_sysctl_rows[] = {
    {.offset = 0x000, .name = "CONTROL_REVISION", .reset = 0x20, .ro = RO},
    {.offset = 0x010,
     .name = "CONTROL_SYSCONFIG",
     .field = register_field<&OmapSysctl::sysconfig>,
     .ro = ~uint32_t(SYSCONFIG_MODES.mask())},
    {.offset = CONTROL_PADCONF,
     .name = "CONTROL_PADCONF",
     .field = register_field<&OmapSysctl::padconf>,
     .count = PADCONF_WORDS,
     .ro = ~PADCONF_WORD},
    {.offset = 0x270,
     .name = "CONTROL_DEBOBS",
     .field = register_field<&OmapSysctl::obs>,
     .ro = ~uint32_t(DEBOBS_SELECT.mask())},
    {.offset = 0x274,
     .name = "CONTROL_DEVCONF",
     .field = register_field<&OmapSysctl::devconfig>,
     .reset = 0x0c000000,
     .ro = ~DEVCONF_KEPT},
    {.offset = 0x28c, .name = "CONTROL_EMU_SUPPORT"},
    {.offset = 0x290,
     .name = "CONTROL_MSUSPENDMUX",
     .field = register_field<&OmapSysctl::msuspendmux>,
     .count = 5,
     .ro = ~uint32_t(MSUSPENDMUX_SELECT.mask())},
    {.offset = 0x2a4, .name = "CONTROL_MSUSPENDMUX_5", .ro = RO},
    {.offset = 0x2b0, .name = "CONTROL_SEC_CTRL", .reset = 0x800000f1},
    {.offset = 0x2b4, .name = "CONTROL_PSA_CMD"},
    {.offset = 0x2b8,
     .name = "CONTROL_PSA_CTRL",
     .field = register_field<&OmapSysctl::psaconfig>,
     .reset = 1,
     .pre_write = omap_sysctl_psa_ctrl_check},
    {.offset = 0x2bc, .name = "CONTROL_PSA_VALUE"},
    {.offset = 0x2c0, .name = "CONTROL_SEC_TEST", .ro = RO},
    {.offset = 0x2d0, .name = "CONTROL_SEC_EMU", .reset = 0x80000015},
    {.offset = 0x2d4, .name = "CONTROL_SEC_TAP", .reset = 0x8000007f},
    {.offset = 0x2d8, .name = "CONTROL_OCM_RAM_PERM", .reset = 0xff},
    {.offset = 0x2dc, .name = "CONTROL_OCM_PUB_RAM_ADD"},
    {.offset = 0x2e0, .name = "CONTROL_EXT_SEC_RAM_START_ADD"},
    {.offset = 0x2e4, .name = "CONTROL_EXT_SEC_RAM_STOP_ADD"},
    {.offset = 0x2f0, .name = "CONTROL_SEC_STATUS"},
    {.offset = 0x2f4, .name = "CONTROL_SEC_ERR_STATUS"},
    {.offset = 0x2f8, .name = "CONTROL_STATUS", .reset = 0x300, .ro = RO},  // device type GP
    {.offset = 0x2fc, .name = "CONTROL_GENERAL_PURPOSE_STATUS", .reset = 0xdecafbad, .ro = RO},
    {.offset = 0x300, .name = "CONTROL_RPUB_KEY", .count = 4, .reset = 0xdecafbad, .ro = RO},
    {.offset = 0x310, .name = "CONTROL_RAND_KEY", .count = 6, .ro = RO},
    {.offset = 0x330, .name = "CONTROL_CUST_KEY", .count = 4, .ro = RO},
    {.offset = 0x340, .name = "CONTROL_TEST_KEY", .count = 6, .ro = RO},
};
// Evaluated by the compiler, so a table that breaks the map's rules stops the build instead of
// failing at run time.
static_assert(register_rows_valid(omap_sysctl_rows));

constexpr RegisterMap<OmapSysctl> omap_sysctl_map{
    .rows = omap_sysctl_rows, .read_prefix = "omap_sysctl_read", .write_prefix = "omap_sysctl_write"};

// A byte access reaches only the pad configuration bytes, each on its own; of the last word, only its first byte.
unsigned padconf_shift(hwaddr offset) { return unsigned(offset - CONTROL_PADCONF) % 4 * 8; }

// Ignores the value passed in and takes the byte from the shared word, since the byte row has no
// field. Offset 0x036 is six bytes in: word 1, shift 16, so bits 16 to 23 of padconf[1].
uint32_t omap_sysctl_padconf_byte(OmapSysctl* s, hwaddr offset, uint32_t) {
    return (s->padconf[(offset - CONTROL_PADCONF) / 4] >> padconf_shift(offset)) & 0xff;
}

// Replaces one byte of the word and keeps its three neighbours, so that pads sharing a word can be
// set independently. The result is visible to the next word read, as both maps use the same array.
void omap_sysctl_padconf_byte_written(OmapSysctl* s, hwaddr offset, uint32_t, uint32_t value) {
    uint32_t& word = s->padconf[(offset - CONTROL_PADCONF) / 4];
    const uint32_t byte = 0xffu << padconf_shift(offset);
    // The value is masked before the shift, which drops bits 5 to 7 of the pad byte, and masked
    // again afterwards, which keeps anything above the byte out of its neighbours. With the word
    // at 0x000f0f0f, writing 0xff to offset 0x031 uses shift 8 and gives 0x000f1f0f.
    word = (word & ~byte) | (((value & PADCONF_WORD) << padconf_shift(offset)) & byte);
}

// One row stands for 68 * 4 + 1 = 273 byte registers, offsets 0x030 to 0x140. The hooks do the
// work in both directions, because a field here would be indexed by word and not by byte.
constexpr RegisterRow<OmapSysctl> omap_sysctl_byte_rows[] = {
    {.offset = CONTROL_PADCONF,
     .name = "CONTROL_PADCONF",
     .count = (PADCONF_WORDS - 1) * 4 + 1,
     .post_write = omap_sysctl_padconf_byte_written,
     .post_read = omap_sysctl_padconf_byte},
};
// The step of 1 must agree with the one in the map below, since these registers lie one byte apart
// instead of four.
static_assert(register_rows_valid(omap_sysctl_byte_rows, 1));

constexpr RegisterMap<OmapSysctl> omap_sysctl_byte_map{
    .rows = omap_sysctl_byte_rows, .read_prefix = "omap_sysctl_read8", .write_prefix = "omap_sysctl_write8", .step = 1};

// The access size selects the map. Two-byte reads, and any other width besides one and four, go to
// the bad-width handler and touch neither map.
uint64_t omap_sysctl_read(OmapSysctl* s, hwaddr addr, unsigned size) {
    if (size == 1) {
        return register_map_read(omap_sysctl_byte_map, s, addr, size);
    }
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    return register_map_read(omap_sysctl_map, s, addr, size);
}

// Follows the same split as the read side. The value is cut to 32 bits only for the map calls,
// while the bad-width handler gets it whole.
void omap_sysctl_write(OmapSysctl* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size == 1) {
        register_map_write(omap_sysctl_byte_map, s, addr, uint32_t(value), size);
        return;
    }
    if (size != 4) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    register_map_write(omap_sysctl_map, s, addr, uint32_t(value), size);
}

constexpr MemoryRegionOps omap_sysctl_ops{
    .read = hook<omap_sysctl_read>,
    .write = hook<omap_sysctl_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

// Used both when the block is created and on each SoC reset, so the two leave identical register
// contents.
void omap_sysctl_reset(OmapSysctl* s) {
    register_map_reset(omap_sysctl_map, s, RegisterReset::Cold);
    // The pads come up each in its own mode.
    static constexpr uint32_t padconf[0x45] = {
        0x000f0f0f, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x08080800,
        0x08080808, 0x08080808, 0x08080808, 0x08080808, 0x08080800, 0x08080808, 0x08080808, 0x18181808, 0x18181818,
        0x18181818, 0x18181818, 0x18181818, 0x18181818, 0x18181818, 0x1f001f00, 0x1f1f1f1f, 0x00000000, 0x1f180000,
        0x00001f1f, 0x1f001f00, 0x00000000, 0x00000000, 0x08000000, 0x08080808, 0x08080808, 0x0f080808, 0x0f0f0f0f,
        0x000f0f0f, 0x1f1f1f0f, 0x080f0f1f, 0x070f1808, 0x0f070707, 0x000f0f1f, 0x0f0f0f1f, 0x08000000, 0x0000001f,
        0x0f0f1f00, 0x1f1f0f0f, 0x0f1f1f1f, 0x0f0f0f0f, 0x0f1f0f1f, 0x0f0f0f0f, 0x0f1f0f1f, 0x1f1f0f0f, 0x0f0f1f1f,
        0x0f0f1f0f, 0x0f0f0f0f, 0x1f18180f, 0x1f1f1f1f, 0x00001f1f, 0x00000000, 0x00000000, 0x0f0f0f0f, 0x18000f0f,
        0x00070000, 0x00000707, 0x0f1f0700, 0x1f1f070f, 0x0008081f, 0x00000800,
    };
    // Must come after the map reset, whose CONTROL_PADCONF row has no defaults of its own and
    // would undo these values. The copy length is that of the table, so the table must never be
    // longer than the member. Its bytes fit within 0x1f, in line with the write masks.
    std::copy(std::begin(padconf), std::end(padconf), s->padconf);
}

// Registers are loaded before the region is attached, so the guest cannot read them half set up.
// The region takes its size from the agent's first region, 0x1000 bytes for agent 40. It is
// registered with the raw pointer s, while ownership passes to the caller. The clock and the SoC
// state are accepted but not used.
OmapSysctlPtr omap_sysctl_init(OmapTargetAgent* ta, OmapClk*, OmapMpuState*) {
    OmapSysctlPtr owner(new OmapSysctl);
    OmapSysctl* s = owner.get();
    omap_sysctl_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_sysctl_ops, s, "omap.sysctl", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem);
    return owner;
}

// The block's one memory region is named here because it was registered with s as its context and
// must not outlive it.
void omap_sysctl_free(OmapSysctl* s) { omap_block_retire(s, {&s->iomem}); }

namespace {

// ---- The SoC ----

void omap2_mpu_reset(OmapMpuState* mpu) {
    // The state must be completely built before this runs, as the members are passed on without a
    // test for null.
    omap_dma_reset_state(mpu->dma.get());
    omap_prcm_reset(mpu->prcm.get());
    omap_sysctl_reset(mpu->sysc.get());
    for (const auto& t : mpu->gptimer) {
        omap_gp_timer_reset_state(t.get());
    }
    omap_synctimer_restart(mpu->synctimer.get());
    omap_sdrc_regs_reset(mpu->sdrc.get());
    omap_gpmc_regs_reset(mpu->gpmc.get());
    omap_dss_regs_reset(mpu->dss.get());
    for (const auto& u : mpu->uart) {
        omap_uart_reset(u.get());
    }
    omap_mmc_reset(mpu->mmc.get());
    for (const auto& m : mpu->mcspi) {
        omap_mcspi_reset(m.get());
    }
    // Left until the end so that the CPU restarts with the peripherals above already reset.
    cpu_reset(mpu->cpu);
}

// Accepts any address, so with this check a DMA port refuses nothing. Only port 0 receives it.
bool omap2_validate_addr(OmapMpuState*, hwaddr) { return true; }

// Acts only when the line is high and the CPU halted, by raising an exit request that gets it out
// of the halt. Other combinations do nothing.
void omap2_mpu_wakeup(OmapMpuState* mpu, int, int level) {
    CPU* cpu = mpu->cpu;
    if (cpu->halted && level) {
        cpu_raise_interrupt(cpu, CPU_INTERRUPT_EXITTB);
    }
}

// There is a single controller on this chip, so the input number alone is enough. It is read from
// s->ih[0], which must be set first.
IRQ* ih_in(OmapMpuState* s, int n) { return zdev_get_gpio_in(s->ih[0], n); }

}  // namespace

// The caller owns the result, but the wake-up line and the reset hook hold its raw address, so it
// must not move or go away while they can still fire. The sdram region has to be RAM with a host
// pointer.
OmapMpuPtr omap2420_mpu_init(MemoryRegion* sdram, const char* cpu_type) {
    OmapMpuPtr owner(new OmapMpuState);
    OmapMpuState* s = owner.get();
    MemoryRegion* sysmem = get_system_memory_root();

    // Core
    s->mpu_model = omap2420;
    Object* cpuobj = object_new(cpu_type);
    zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
    s->cpu = ARM_CPU(cpuobj);
    s->sdram_size = memory_region_size(sdram);
    s->sram_size = OMAP242X_SRAM_SIZE;
    s->wakeup = zova_allocate_irq({omap2_mpu_wakeup, s}, 0);

    // Clocks
    omap_clk_tree_init(s);

    // Memory-mapped stuff
    memory_region_init_ram_migratable(&s->sram, nullptr, "omap2.sram", s->sram_size, &error_fatal);
    // Places the 0xa0000 bytes of SRAM at 0x40200000 to 0x4029ffff; the DMA port registered below
    // repeats the same base and size.
    memory_region_attach_subregion(sysmem, OMAP2_SRAM_BASE, &s->sram);

    // Comes ahead of the peripherals because agent() looks its target agents up in this object.
    s->l4 = omap_l4_create(sysmem, OMAP2_L4_BASE, OMAP2_L4_AGENTS);

    SysBusDevice* intc = sysbus_new(TYPE_OMAP2_INTC);
    zdev_prop_set_uint8(intc, "revision", 0x21);
    omap_intc_attach_fclk(intc, omap_findclk(s, "mpu_intc_fclk"));
    omap_intc_attach_iclk(intc, omap_findclk(s, "mpu_intc_iclk"));
    sysbus_realize_and_unref(intc, &error_fatal);
    // The controller is mapped at a fixed address instead of through an agent, and the agent table
    // has no row for it.
    sysbus_mmio_map(intc, 0, 0x480fe000);
    sysbus_connect_irq(intc, 0, zdev_get_gpio_in(s->cpu, ARM_CPU_IRQ));
    sysbus_connect_irq(intc, 1, zdev_get_gpio_in(s->cpu, ARM_CPU_FIQ));
    // Stored before the PRCM is created on the next step, whose interrupt argument already goes
    // through ih_in().
    s->ih[0] = intc;

    s->prcm = omap_prcm_init(agent(s, 42), ih_in(s, 11), nullptr, nullptr, s);
    s->sysc = omap_sysctl_init(agent(s, 40), omap_findclk(s, "omapctrl_iclk"), s);

    IRQ* dma_irqs[4];
    for (int i = 0; i < 4; i++) {
        // The four DMA interrupts take controller inputs 12 to 15.
        dma_irqs[i] = ih_in(s, 12 + i);
    }
    s->dma = omap_dma4_init(0x48056000, dma_irqs, sysmem, s, 256, 32, omap_findclk(s, "sdma_iclk"),
                            omap_findclk(s, "sdma_fclk"));
    s->port[0].addr_valid = omap2_validate_addr;
    // Register SDRAM and SRAM ports for fast DMA transfers.
    soc_dma_port_add_mem(omap_dma_engine(s->dma.get()), memory_region_get_ram_ptr(sdram), OMAP2_Q2_BASE, s->sdram_size);
    soc_dma_port_add_mem(omap_dma_engine(s->dma.get()), memory_region_get_ram_ptr(&s->sram), OMAP2_SRAM_BASE,
                         s->sram_size);

    // Entries are read at the moment each block is created, so they must already be filled in
    // here.
    IRQ** drq = s->drq;
    s->uart[0] = omap2_uart_init(sysmem, agent(s, 19), ih_in(s, 72), omap_findclk(s, "uart1_fclk"),
                                 omap_findclk(s, "uart1_iclk"), drq[49], drq[50], "uart1", serial_hd(0));
    // A host port goes to a UART only if the ports before it exist too. With port 0 missing, this
    // UART and the next have no backend.
    s->uart[1] = omap2_uart_init(sysmem, agent(s, 20), ih_in(s, 73), omap_findclk(s, "uart2_fclk"),
                                 omap_findclk(s, "uart2_iclk"), drq[51], drq[52], "uart2",
                                 serial_hd(0) ? serial_hd(1) : nullptr);
    s->uart[2] = omap2_uart_init(sysmem, agent(s, 21), ih_in(s, 74), omap_findclk(s, "uart3_fclk"),
                                 omap_findclk(s, "uart3_iclk"), drq[53], drq[54], "uart3",
                                 serial_hd(0) && serial_hd(1) ? serial_hd(2) : nullptr);

    // Timer 1 stands outside the loop because its two clocks have other names and its agent id
    // does not follow the loop's formula.
    s->gptimer[0] =
        omap_gp_timer_create(agent(s, 7), ih_in(s, 37), omap_findclk(s, "wu_gpt1_clk"), omap_findclk(s, "wu_l4_iclk"));
    for (int n = 2; n <= 12; n++) {
        char name[16];
        // The longest name, core_gpt12_clk, takes 14 characters and a terminator, which fits the
        // 16 bytes.
        snprintf(name, sizeof(name), "core_gpt%d_clk", n);
        // Agent ids jump after timer 2, hence the special case. Timer 2 uses agent 8, input 38 and
        // slot 1; timer 3 uses agent 22, input 39 and slot 2; timer 12 ends at agent 31, input 48
        // and slot 11.
        s->gptimer[size_t(n - 1)] = omap_gp_timer_create(agent(s, n == 2 ? 8 : 19 + n), ih_in(s, 36 + n),
                                                         omap_findclk(s, name), omap_findclk(s, "core_l4_iclk"));
    }

    omap_tap_create(agent(s, 2), s);
    s->synctimer =
        omap_synctimer_create(agent(s, 41), s, omap_findclk(s, "clk32-kHz"), omap_findclk(s, "core_l4_iclk"));

    for (int i = 0; i < 2; i++) {
        SysBusDevice* i2c = sysbus_new(TYPE_OMAP_I2C);
        zdev_prop_set_uint8(i2c, "revision", 0x34);
        omap_i2c_set_iclk(i2c, omap_findclk(s, i ? "i2c2.iclk" : "i2c1.iclk"));
        omap_i2c_set_fclk(i2c, omap_findclk(s, i ? "i2c2.fclk" : "i2c1.fclk"));
        sysbus_realize_and_unref(i2c, &error_fatal);
        sysbus_connect_irq(i2c, 0, ih_in(s, 56 + i));
        // Each controller takes two neighbouring request lines: 27 and 28 for the first, 29 and 30
        // for the second.
        sysbus_connect_irq(i2c, 1, drq[27 + 2 * i]);
        sysbus_connect_irq(i2c, 2, drq[28 + 2 * i]);
        // With no region to attach, the call serves to obtain the bus address of the agent's
        // region 0, and the device's own registers are then mapped there. The first controller
        // lands at 0x48070000 and the second at 0x48072000.
        sysbus_mmio_map(i2c, 0, omap_l4_attach(agent(s, 44 + i), 0, nullptr));
        s->i2c[i] = i2c;
    }

    SysBusDevice* gpio = sysbus_new(TYPE_OMAP2_GPIO);
    zdev_prop_set_int32(gpio, "mpu_model", s->mpu_model);
    omap2_gpio_set_iclk(gpio, omap_findclk(s, "gpio_iclk"));
    omap2_gpio_set_fclk(gpio, 0, omap_findclk(s, "gpio1_dbclk"));
    omap2_gpio_set_fclk(gpio, 1, omap_findclk(s, "gpio2_dbclk"));
    omap2_gpio_set_fclk(gpio, 2, omap_findclk(s, "gpio3_dbclk"));
    omap2_gpio_set_fclk(gpio, 3, omap_findclk(s, "gpio4_dbclk"));
    sysbus_realize_and_unref(gpio, &error_fatal);
    // The connected outputs are three apart, 0, 3, 6 and 9, and lead to four consecutive inputs,
    // 29 to 32.
    sysbus_connect_irq(gpio, 0, ih_in(s, 29));
    sysbus_connect_irq(gpio, 3, ih_in(s, 30));
    sysbus_connect_irq(gpio, 6, ih_in(s, 31));
    sysbus_connect_irq(gpio, 9, ih_in(s, 32));
    OmapTargetAgent* gpio_ta = agent(s, 3);
    // Window and region numbers differ here. Window 0 goes to region 1 of the agent, at
    // 0x48019000, and window 1 to region 0, at 0x48018000. Region 3 is skipped because it is the
    // agent's own, as its table row says.
    sysbus_mmio_map(gpio, 0, omap_l4_attach(gpio_ta, 1, nullptr));
    sysbus_mmio_map(gpio, 1, omap_l4_attach(gpio_ta, 0, nullptr));
    sysbus_mmio_map(gpio, 2, omap_l4_attach(gpio_ta, 2, nullptr));
    sysbus_mmio_map(gpio, 3, omap_l4_attach(gpio_ta, 4, nullptr));
    sysbus_mmio_map(gpio, 4, omap_l4_attach(gpio_ta, 5, nullptr));
    s->gpio = gpio;

    // The two memory controllers lie outside the L4 window, so they are placed by absolute address
    // and need no agent.
    s->sdrc = omap_sdrc_create(sysmem, 0x68009000);
    s->gpmc = omap_gpmc_create(s, 0x6800a000, ih_in(s, 20), drq[4]);

    DriveInfo* dinfo = drive_get(IF_SD, 0, 0);
    // Without a card the start-up goes on with a null block backend, and the warning is held back
    // in test runs.
    if (!dinfo && !ztest_enabled()) {
        warn_report_msg("missing SecureDigital device");
    }
    s->mmc = omap2_mmc_init(agent(s, 48), dinfo ? blk_by_legacy_dinfo(dinfo) : nullptr, ih_in(s, 83), &drq[61],
                            omap_findclk(s, "mmc_fclk"), omap_findclk(s, "mmc_iclk"));

    // The request argument is a position in the drq array, not a single line. The first controller
    // starts at slot 35 and the second at slot 43.
    s->mcspi[0] = omap_mcspi_init(agent(s, 35), 4, ih_in(s, 65), &drq[35]);
    s->mcspi[1] = omap_mcspi_init(agent(s, 36), 2, ih_in(s, 66), &drq[43]);

    // Besides its agent on the L4, the display block is given system memory and a second base
    // address outside that window.
    s->dss = omap_dss_create(agent(s, 10), sysmem, 0x68000800, ih_in(s, 25), drq[6], omap_findclk(s, "dss_clk1"),
                             omap_findclk(s, "dss_clk2"), omap_findclk(s, "dss_54m_clk"),
                             omap_findclk(s, "dss_l3_iclk"), omap_findclk(s, "dss_l4_iclk"));

    Chardev* sti_chr = serial_hd(0) && serial_hd(1) && serial_hd(2) ? serial_hd(3) : nullptr;
    // The fourth host port counts only when the three before it exist. Otherwise a null character
    // device, which discards output, takes its place, so the block is not handed an empty pointer
    // just because no port was configured.
    if (!sti_chr) {
        sti_chr = zova_chr_new("null", "null", nullptr);
    }
    s->sti = omap_sti_init(agent(s, 18), sysmem, 0x54000000, ih_in(s, 4), omap_findclk(s, "emul_ck"), sti_chr);

    s->eac = omap_eac_init(agent(s, 32), ih_in(s, 23), &drq[17], omap_findclk(s, "func_96m_clk"),
                           omap_findclk(s, "core_l4_iclk"));

    // Set up once the members are filled, because the hook uses them as soon as a reset arrives.
    s->reset = {omap2_mpu_reset, s};
    zova_register_reset(s->reset);
    return owner;
}

}  // namespace zova
