// npcm7xx-clk: the clock control module of the NPCM7xx BMC. It holds the clock enable, select, divider and PLL
// registers, two free-running counters and the reset controls, and models the clock tree behind them: a 25 MHz
// reference feeds four PLLs, nine selectors and twenty-one dividers whose outputs the SoC hands to its devices.
// It also carries out the reset that a watchdog asks for.

#include <cassert>
#include <cinttypes>
#include <cstring>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/indexed_table.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/watchdog/watchdog.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// A register write is stored in regs and then turned into new frequencies. Each PLL, selector and
// divider is a child device that computes its output from its input clock and the shared regs,
// reached through its clk pointer. A changed output is propagated, and the ClockUpdate callbacks
// recompute the clocks it feeds. npcm7xx_clk_realize wires this tree from three constant tables
// and must set up the children before the first propagation. Cold reset and loading recompute the
// whole tree. The two counters are derived from the virtual clock and ref_ns when read.
inline constexpr char TYPE_NPCM7XX_CLK[] = "npcm7xx-clk";
inline constexpr char TYPE_NPCM7XX_CLOCK_PLL[] = "npcm7xx-clock-pll";
inline constexpr char TYPE_NPCM7XX_CLOCK_SEL[] = "npcm7xx-clock-sel";
inline constexpr char TYPE_NPCM7XX_CLOCK_DIVIDER[] = "npcm7xx-clock-divider";
inline constexpr char NPCM7XX_WATCHDOG_RESET_GPIO_IN[] = "npcm7xx-clk-watchdog-reset-gpio-in";

// Registers lie four bytes apart from 0 to 0x6c, which makes 28 words.
constexpr int NPCM7XX_CLK_NR_REGS = 0x70 / 4;
constexpr int NPCM7XX_NR_WATCHDOGS = 3;
// The widest selector, clkoutsel, has five inputs. Each selector gets this many clocks and
// connects the first input_size of them.
constexpr int NPCM7XX_CLK_SEL_MAX_INPUT = 5;

// The enumerators are word indices into regs, that is, byte offset / 4. The gap at 6 and 7 needs
// the explicit restart at 0x20 / 4 = 8. From there the order of the names sets the offsets, so
// inserting one moves those that follow.
enum NPCM7xxClkReg : int {
    NPCM7XX_CLK_CLKEN1,
    NPCM7XX_CLK_CLKSEL,
    NPCM7XX_CLK_CLKDIV1,
    NPCM7XX_CLK_PLLCON0,
    NPCM7XX_CLK_PLLCON1,
    NPCM7XX_CLK_SWRSTR,
    NPCM7XX_CLK_IPSRST1 = 0x20 / 4,
    NPCM7XX_CLK_IPSRST2,
    NPCM7XX_CLK_CLKEN2,
    NPCM7XX_CLK_CLKDIV2,
    NPCM7XX_CLK_CLKEN3,
    NPCM7XX_CLK_IPSRST3,
    NPCM7XX_CLK_WD0RCR,
    NPCM7XX_CLK_WD1RCR,
    NPCM7XX_CLK_WD2RCR,
    NPCM7XX_CLK_SWRSTC1,
    NPCM7XX_CLK_SWRSTC2,
    NPCM7XX_CLK_SWRSTC3,
    NPCM7XX_CLK_SWRSTC4,
    NPCM7XX_CLK_PLLCON2,
    NPCM7XX_CLK_CLKDIV3,
    NPCM7XX_CLK_CORSTC,
    NPCM7XX_CLK_PLLCONG,
    NPCM7XX_CLK_AHBCKFI,
    NPCM7XX_CLK_SECCNT,
    NPCM7XX_CLK_CNTR25M,
};
// Ties the running order of the enumerators to the array size: a name added or lost after the
// restart at 8 fails to compile.
static_assert(NPCM7XX_CLK_CNTR25M == NPCM7XX_CLK_NR_REGS - 1);

// With these values each selector passes on the 25 MHz reference. The field of cpucksel, for
// example, is 0x004aaaaa & 3 = 2, its third source, REF.
constexpr auto npcm7xx_clk_cold_reset_values = indexed_table<uint32_t, NPCM7XX_CLK_NR_REGS>({
    {NPCM7XX_CLK_CLKEN1, 0xffffffff},
    {NPCM7XX_CLK_CLKSEL, 0x004aaaaa},
    {NPCM7XX_CLK_CLKDIV1, 0x5413f855},
    {NPCM7XX_CLK_PLLCON0, 0x80222101},
    {NPCM7XX_CLK_PLLCON1, 0x80202101},
    {NPCM7XX_CLK_SWRSTR, 0},
    {6, 0},
    {7, 0},
    {NPCM7XX_CLK_IPSRST1, 0x00001000},
    {NPCM7XX_CLK_IPSRST2, 0x80000000},
    {NPCM7XX_CLK_CLKEN2, 0xffffffff},
    {NPCM7XX_CLK_CLKDIV2, 0xaa4f8f9f},
    {NPCM7XX_CLK_CLKEN3, 0xffffffff},
    {NPCM7XX_CLK_IPSRST3, 0x03000000},
    {NPCM7XX_CLK_WD0RCR, 0xffffffff},
    {NPCM7XX_CLK_WD1RCR, 0xffffffff},
    {NPCM7XX_CLK_WD2RCR, 0xffffffff},
    {NPCM7XX_CLK_SWRSTC1, 0x00000003},
    {NPCM7XX_CLK_SWRSTC2, 0},
    {NPCM7XX_CLK_SWRSTC3, 0},
    {NPCM7XX_CLK_SWRSTC4, 0},
    {NPCM7XX_CLK_PLLCON2, 0x80c02105},
    {NPCM7XX_CLK_CLKDIV3, 0},
    {NPCM7XX_CLK_CORSTC, 0x04000003},
    {NPCM7XX_CLK_PLLCONG, 0x81228606},
    {NPCM7XX_CLK_AHBCKFI, 0x000000c8},
    {NPCM7XX_CLK_SECCNT, 0},
    {NPCM7XX_CLK_CNTR25M, 0},
});

// PLL control word.
constexpr uint32_t PLLCON_LOKI = 1u << 31;
constexpr uint32_t PLLCON_LOKS = 1u << 30;
constexpr uint32_t PLLCON_PWDEN = 1u << 12;
// The reset value of PLLCON2, 0x80c02105, gives 192 here, and 1, 1 and 5 in the three functions
// that follow.
constexpr uint32_t pllcon_fbdv(uint32_t con) { return (con >> 16) & 0xfff; }
constexpr uint32_t pllcon_otdv2(uint32_t con) { return (con >> 13) & 0x7; }
constexpr uint32_t pllcon_otdv1(uint32_t con) { return (con >> 8) & 0x7; }
constexpr uint32_t pllcon_indv(uint32_t con) { return con & 0x3f; }

// The reference runs at 25 MHz; its period in units of 2^-32 ns.
constexpr uint64_t NPCM7XX_CLOCK_REF_PERIOD = 0x2800000000;
// The period above is 40 << 32, that is 40 ns, and agrees with this value; the two have to change
// together.
constexpr int64_t NPCM7XX_CLOCK_REF_HZ = 25'000'000;
// The 25 MHz counter moves in steps of 16 every 640 ns.
constexpr int64_t NPCM7XX_CNTR25M_STEP_NS = 640;
// At 40 ns a cycle, 640 ns are 16 cycles.
constexpr int64_t NPCM7XX_CNTR25M_STEP = 16;

ZOVA_TRACE_EVENT(npcm7xx_clk_read, "offset: 0x%04lx value: 0x%08x");
ZOVA_TRACE_EVENT(npcm7xx_clk_write, "offset: 0x%04lx value: 0x%08x");

struct NPCM7xxCLKState;

// The children are members of NPCM7xxCLKState, so clk stays valid as long as they exist.
// npcm7xx_clk_realize fills in name, clk and reg, and the update functions use clk without a test
// for null.
struct NPCM7xxClockPLLState : Device {
    const char* name = "";
    NPCM7xxCLKState* clk = nullptr;
    Clock* clock_in = nullptr;
    Clock* clock_out = nullptr;
    int reg = 0;
};

struct NPCM7xxClockSELState : Device {
    const char* name = "";
    NPCM7xxCLKState* clk = nullptr;
    uint8_t input_size = 0;
    Clock* clock_in[NPCM7XX_CLK_SEL_MAX_INPUT] = {};
    Clock* clock_out = nullptr;
    int offset = 0;
    int len = 0;
};

// How the divisor comes about: a fixed number, field + 1, twice field + 1, or a power of two. A
// field of 3 divides by 4 as Field, by 8 as FieldTwice and by 8 as Shift.
enum class DividerKind { Constant, Field, FieldTwice, Shift };

struct NPCM7xxClockDividerState : Device {
    const char* name = "";
    NPCM7xxCLKState* clk = nullptr;
    Clock* clock_in = nullptr;
    Clock* clock_out = nullptr;
    DividerKind kind = DividerKind::Constant;
    // reg, offset and len serve the kinds that read a register; divisor serves Constant.
    int reg = 0;
    int offset = 0;
    int len = 0;
    int divisor = 1;
};

constexpr int NPCM7XX_CLOCK_NR_PLLS = 4;
constexpr int NPCM7XX_CLOCK_NR_SELS = 9;
constexpr int NPCM7XX_CLOCK_NR_DIVIDERS = 21;

struct NPCM7xxCLKState : SysBusDevice {
    MemoryRegion iomem;
    NPCM7xxClockPLLState plls[NPCM7XX_CLOCK_NR_PLLS];
    NPCM7xxClockSELState sels[NPCM7XX_CLOCK_NR_SELS];
    NPCM7xxClockDividerState dividers[NPCM7XX_CLOCK_NR_DIVIDERS];
    uint32_t regs[NPCM7XX_CLK_NR_REGS] = {};
    // The virtual time of the last cold reset, from which both counters run. It is saved, so they
    // carry on from the same count after a load.
    int64_t ref_ns = 0;
    Clock* clkref = nullptr;
};

// The sources a child may take its input from.
enum class SourceKind { Ref, Pll, Sel, Divider };
// Names a clock by kind and place, since the tables are constants and exist before the clocks do.
// npcm7xx_clk_source turns it into a pointer.
struct ClockSource {
    SourceKind kind;
    int index;
};

// These enumerators index both the tables below and the arrays in NPCM7xxCLKState, so their order
// has to match the rows of the tables.
enum PllIndex { PLL0, PLL1, PLL2, PLLG };
enum SelIndex { PIXCKSEL, MCCKSEL, CPUCKSEL, CLKOUTSEL, UARTCKSEL, TIMCKSEL, SDCKSEL, GFXMSEL, SUCKSEL };
enum DividerIndex {
    PLL1D2,
    PLL2D2,
    MC_DIVIDER,
    AXI_DIVIDER,
    AHB_DIVIDER,
    AHB3_DIVIDER,
    SPI0_DIVIDER,
    SPIX_DIVIDER,
    APB1_DIVIDER,
    APB2_DIVIDER,
    APB3_DIVIDER,
    APB4_DIVIDER,
    APB5_DIVIDER,
    CLKOUT_DIVIDER,
    UART_DIVIDER,
    TIMER_DIVIDER,
    ADC_DIVIDER,
    MMC_DIVIDER,
    SDHC_DIVIDER,
    GFXM_DIVIDER,
    UTMI_DIVIDER,
};

constexpr ClockSource REF{SourceKind::Ref, 0};
constexpr ClockSource pll(int n) { return {SourceKind::Pll, n}; }
constexpr ClockSource sel(int n) { return {SourceKind::Sel, n}; }
constexpr ClockSource div(int n) { return {SourceKind::Divider, n}; }

struct PllInitInfo {
    const char* name;
    ClockSource src;
    int reg;
    // The name under which the output appears on the clock module itself; null keeps the clock
    // internal to the tree.
    const char* public_name;
};

struct SelInitInfo {
    const char* name;
    uint8_t input_size;
    // Entries from input_size on are zero-filled, which reads as Ref, but they are not connected.
    ClockSource src_type[NPCM7XX_CLK_SEL_MAX_INPUT];
    int offset;
    int len;
    const char* public_name;
};

struct DividerInitInfo {
    const char* name;
    ClockSource src;
    DividerKind kind;
    int reg;
    int offset;
    int len;
    int divisor;
    const char* public_name;
};

constexpr PllInitInfo pll_init_info_list[NPCM7XX_CLOCK_NR_PLLS] = {
    {"pll0", REF, NPCM7XX_CLK_PLLCON0, nullptr},
    {"pll1", REF, NPCM7XX_CLK_PLLCON1, nullptr},
    {"pll2", REF, NPCM7XX_CLK_PLLCON2, nullptr},
    {"pllg", REF, NPCM7XX_CLK_PLLCONG, nullptr},
};

// In each row the position of a source is the field value that picks it: 1 in cpucksel selects
// PLL1 halved. clkoutsel has five sources but three bits, so 5 to 7 can occur, and
// npcm7xx_clk_update_sel has to deal with them.
constexpr SelInitInfo sel_init_info_list[NPCM7XX_CLOCK_NR_SELS] = {
    {"pixcksel", 2, {pll(PLLG), REF}, 5, 1, "pixel-clock"},
    {"mccksel", 4, {div(PLL1D2), REF, REF, REF}, 12, 2, "mc-phy-clock"},
    {"cpucksel", 4, {pll(PLL0), div(PLL1D2), REF, REF}, 0, 2, "system-clock"},
    {"clkoutsel", 5, {pll(PLL0), div(PLL1D2), REF, pll(PLLG), div(PLL2D2)}, 18, 3, "tock"},
    {"uartcksel", 4, {pll(PLL0), div(PLL1D2), REF, div(PLL2D2)}, 8, 2, nullptr},
    {"timcksel", 4, {pll(PLL0), div(PLL1D2), REF, div(PLL2D2)}, 14, 2, nullptr},
    {"sdcksel", 4, {pll(PLL0), div(PLL1D2), REF, div(PLL2D2)}, 6, 2, nullptr},
    {"gfxmksel", 2, {REF, pll(PLL2)}, 21, 1, nullptr},
    {"sucksel", 4, {pll(PLL0), div(PLL1D2), REF, div(PLL2D2)}, 10, 2, nullptr},
};

// The rows form chains: axi-divider feeds ahb-divider, which feeds the APB, AHB3 and SPI dividers.
// A divider that feeds another is listed before it, so one pass in table order meets inputs that
// are already updated.
constexpr DividerInitInfo divider_init_info_list[NPCM7XX_CLOCK_NR_DIVIDERS] = {
    {"pll1d2", pll(PLL1), DividerKind::Constant, 0, 0, 0, 2, nullptr},
    {"pll2d2", pll(PLL2), DividerKind::Constant, 0, 0, 0, 2, nullptr},
    {"mc-divider", sel(MCCKSEL), DividerKind::Constant, 0, 0, 0, 2, "mc-clock"},
    {"axi-divider", sel(CPUCKSEL), DividerKind::Shift, NPCM7XX_CLK_CLKDIV1, 0, 1, 0, "clk2"},
    {"ahb-divider", div(AXI_DIVIDER), DividerKind::Field, NPCM7XX_CLK_CLKDIV1, 26, 2, 0, "clk4"},
    {"ahb3-divider", div(AHB_DIVIDER), DividerKind::Field, NPCM7XX_CLK_CLKDIV1, 6, 5, 0, "ahb3-spi3-clock"},
    {"spi0-divider", div(AHB_DIVIDER), DividerKind::Field, NPCM7XX_CLK_CLKDIV3, 6, 5, 0, "spi0-clock"},
    {"spix-divider", div(AHB_DIVIDER), DividerKind::Field, NPCM7XX_CLK_CLKDIV3, 1, 5, 0, "spix-clock"},
    {"apb1-divider", div(AHB_DIVIDER), DividerKind::Shift, NPCM7XX_CLK_CLKDIV2, 24, 2, 0, "apb1-clock"},
    {"apb2-divider", div(AHB_DIVIDER), DividerKind::Shift, NPCM7XX_CLK_CLKDIV2, 26, 2, 0, "apb2-clock"},
    {"apb3-divider", div(AHB_DIVIDER), DividerKind::Shift, NPCM7XX_CLK_CLKDIV2, 28, 2, 0, "apb3-clock"},
    {"apb4-divider", div(AHB_DIVIDER), DividerKind::Shift, NPCM7XX_CLK_CLKDIV2, 30, 2, 0, "apb4-clock"},
    {"apb5-divider", div(AHB_DIVIDER), DividerKind::Shift, NPCM7XX_CLK_CLKDIV2, 22, 2, 0, "apb5-clock"},
    {"clkout-divider", sel(CLKOUTSEL), DividerKind::Field, NPCM7XX_CLK_CLKDIV2, 16, 5, 0, "clkout"},
    {"uart-divider", sel(UARTCKSEL), DividerKind::Field, NPCM7XX_CLK_CLKDIV1, 16, 5, 0, "uart-clock"},
    {"timer-divider", sel(TIMCKSEL), DividerKind::Field, NPCM7XX_CLK_CLKDIV1, 21, 5, 0, "timer-clock"},
    {"adc-divider", div(TIMER_DIVIDER), DividerKind::Shift, NPCM7XX_CLK_CLKDIV1, 28, 3, 0, "adc-clock"},
    {"mmc-divider", sel(SDCKSEL), DividerKind::Field, NPCM7XX_CLK_CLKDIV1, 11, 5, 0, "mmc-clock"},
    {"sdhc-divider", sel(SDCKSEL), DividerKind::FieldTwice, NPCM7XX_CLK_CLKDIV2, 0, 4, 0, "sdhc-clock"},
    {"gfxm-divider", sel(GFXMSEL), DividerKind::Constant, 0, 0, 0, 3, "gfxm-clock"},
    {"utmi-divider", sel(SUCKSEL), DividerKind::Field, NPCM7XX_CLK_CLKDIV2, 8, 5, 0, "utmi-clock"},
};

// Frequencies move between the clocks as 32-bit Hz values.
uint32_t npcm7xx_clock_hz(Clock* clk) { return uint32_t(clock_period_to_hz(clock_get(clk))); }

// clock_set tells whether the period changed. An equal one is not passed on, which ends the chain
// of callbacks early.
void npcm7xx_clock_set_hz(Clock* out, uint32_t hz) {
    if (clock_set(out, clock_period_from_hz(hz))) {
        clock_propagate(out);
    }
}

// A len of 0 gives a mask of 0, so the Constant dividers, whose rows hold zeros, read a field of
// 0. len must stay below 32.
uint32_t npcm7xx_clk_field(uint32_t reg, int offset, int len) { return (reg >> offset) & ((1u << len) - 1); }

// The reset value of PLLCON0, 0x80222101, has an fbdv of 34 and three divisors of 1: 25 MHz * 34 =
// 850 MHz. An unlocked PLL puts out 0.
void npcm7xx_clk_update_pll(NPCM7xxClockPLLState* pll) {
    const uint32_t con = pll->clk->regs[pll->reg];
    uint64_t freq = 0;
    if (con & PLLCON_LOKI) {
        const uint64_t divisor = uint64_t(pllcon_indv(con)) * pllcon_otdv1(con) * pllcon_otdv2(con);
        // A zero divider has no defined output; the PLL then stands still rather than faulting.
        if (divisor != 0) {
            // The product needs 64 bits: PLLCON2 at reset gives 25 MHz * 192 = 4.8e9, above 2^32,
            // and the division by 5 brings it to 960 MHz.
            freq = uint64_t(npcm7xx_clock_hz(pll->clock_in)) * pllcon_fbdv(con) / divisor;
        }
    }
    npcm7xx_clock_set_hz(pll->clock_out, uint32_t(freq));
}

void npcm7xx_clk_update_sel(NPCM7xxClockSELState* sel) {
    uint32_t index = npcm7xx_clk_field(sel->clk->regs[NPCM7XX_CLK_CLKSEL], sel->offset, sel->len);
    // Falls back to input 0, so that clock_in is not indexed past the connected inputs.
    if (index >= sel->input_size) {
        log_guest_error("npcm7xx_clk_update_sel: SEL index: %u out of range\n", index);
        index = 0;
    }
    npcm7xx_clock_set_hz(sel->clock_out, npcm7xx_clock_hz(sel->clock_in[index]));
}

void npcm7xx_clk_update_divider(NPCM7xxClockDividerState* d) {
    const uint32_t in = npcm7xx_clock_hz(d->clock_in);
    const uint32_t field = npcm7xx_clk_field(d->clk->regs[d->reg], d->offset, d->len);
    uint32_t freq = 0;
    // With the reset values uart-divider has field 19, so 25 MHz / 20 = 1.25 MHz, and axi-divider
    // has field 1, so 25 MHz >> 1 = 12.5 MHz. Adding 1 keeps the divisor from being 0.
    switch (d->kind) {
    case DividerKind::Constant: freq = in / uint32_t(d->divisor); break;
    case DividerKind::Field: freq = in / (field + 1); break;
    case DividerKind::FieldTwice: freq = in / (field + 1) / 2; break;
    case DividerKind::Shift: freq = in >> field; break;
    }
    npcm7xx_clock_set_hz(d->clock_out, freq);
}

void npcm7xx_clk_update_all_plls(NPCM7xxCLKState* s) {
    for (NPCM7xxClockPLLState& p : s->plls) {
        npcm7xx_clk_update_pll(&p);
    }
}

void npcm7xx_clk_update_all_sels(NPCM7xxCLKState* s) {
    for (NPCM7xxClockSELState& sel : s->sels) {
        npcm7xx_clk_update_sel(&sel);
    }
}

void npcm7xx_clk_update_all_dividers(NPCM7xxCLKState* s) {
    for (NPCM7xxClockDividerState& d : s->dividers) {
        npcm7xx_clk_update_divider(&d);
    }
}

// Calls the update of each child directly, since propagation reaches a child when its input
// changes, and here the registers may have changed under a steady input. The selectors come before
// the dividers although some take pll1d2 or pll2d2 as a source; a change in those two gets back to
// them through the callbacks.
void npcm7xx_clk_update_all_clocks(NPCM7xxCLKState* s) {
    clock_set_and_propagate(s->clkref, NPCM7XX_CLOCK_REF_PERIOD);
    npcm7xx_clk_update_all_plls(s);
    npcm7xx_clk_update_all_sels(s);
    npcm7xx_clk_update_all_dividers(s);
}

uint64_t npcm7xx_clk_read(NPCM7xxCLKState* s, hwaddr offset, unsigned) {
    const uint64_t reg = offset / 4;
    uint32_t value = 0;
    // The region is 4 KiB but the registers end at 0x70, so a guest can reach offsets beyond the
    // array.
    if (reg >= NPCM7XX_CLK_NR_REGS) {
        log_guest_error("npcm7xx_clk_read: offset 0x%04" PRIx64 " out of range\n", uint64_t(offset));
        return 0;
    }
    const int64_t since_reset = zova_clock_now_ns(ZovaClockType::Virtual) - s->ref_ns;
    switch (reg) {
    case NPCM7XX_CLK_SWRSTR:
        log_guest_error("npcm7xx_clk_read: register @ 0x%04" PRIx64 " is write-only\n", uint64_t(offset));
        break;
    // Whole seconds: 2.5 s after the reset reads as 2.
    case NPCM7XX_CLK_SECCNT: value = uint32_t(since_reset / 1'000'000'000); break;
    // At 1000 ns one full step has gone by, so the count is 16. At 1 s it is 1562500 * 16 =
    // 25000000, which the remainder turns into 0.
    case NPCM7XX_CLK_CNTR25M:
        // A 25 MHz count that wraps every second.
        value = uint32_t((since_reset / NPCM7XX_CNTR25M_STEP_NS * NPCM7XX_CNTR25M_STEP) % NPCM7XX_CLOCK_REF_HZ);
        break;
    default: value = s->regs[reg]; break;
    }
    trace_npcm7xx_clk_read(offset, value);
    return value;
}

void npcm7xx_clk_write(NPCM7xxCLKState* s, hwaddr offset, uint64_t v, unsigned) {
    const uint64_t reg = offset / 4;
    uint32_t value = uint32_t(v);
    trace_npcm7xx_clk_write(offset, value);
    if (reg >= NPCM7XX_CLK_NR_REGS) {
        log_guest_error("npcm7xx_clk_write: offset 0x%04" PRIx64 " out of range\n", uint64_t(offset));
        return;
    }
    switch (reg) {
    case NPCM7XX_CLK_SWRSTR:
        log_unimp("npcm7xx_clk_write: SW reset not implemented: 0x%02x\n", value);
        value = 0;
        break;
    case NPCM7XX_CLK_PLLCON0:
    case NPCM7XX_CLK_PLLCON1:
    case NPCM7XX_CLK_PLLCON2:
    case NPCM7XX_CLK_PLLCONG:
        // The guest does not choose the two lock bits: both follow from PLLCON_PWDEN. A PLL that
        // is not powered down reports its lock at once, with no settling time.
        if (value & PLLCON_PWDEN) {
            // Powering down unlocks the PLL.
            value = (value & ~PLLCON_LOKI) | PLLCON_LOKS;
        } else {
            value = (value | PLLCON_LOKI) & ~PLLCON_LOKS;
        }
        break;
    case NPCM7XX_CLK_CNTR25M:
        log_guest_error("npcm7xx_clk_write: register @ 0x%04" PRIx64 " is read-only\n", uint64_t(offset));
        return;
    }
    // Has to precede the updates below, which read regs and not value.
    s->regs[reg] = value;

    switch (reg) {
    // The selectors share CLKSEL, and several dividers share each CLKDIV register, so a write
    // recomputes the whole group. Children whose output stays the same propagate nothing.
    case NPCM7XX_CLK_CLKSEL: npcm7xx_clk_update_all_sels(s); break;
    case NPCM7XX_CLK_CLKDIV1:
    case NPCM7XX_CLK_CLKDIV2:
    case NPCM7XX_CLK_CLKDIV3: npcm7xx_clk_update_all_dividers(s); break;
    case NPCM7XX_CLK_PLLCON0:
    case NPCM7XX_CLK_PLLCON1:
    case NPCM7XX_CLK_PLLCON2:
    case NPCM7XX_CLK_PLLCONG:
        if (value & PLLCON_LOKI) {
            // The PLLs are matched by register index because PLLCON2 and PLLCONG do not follow
            // directly on PLLCON0 and PLLCON1.
            for (NPCM7xxClockPLLState& p : s->plls) {
                if (p.reg == int(reg)) {
                    npcm7xx_clk_update_pll(&p);
                }
            }
        }
        break;
    }
}

void npcm7xx_clk_perform_watchdog_reset(Device* dev, int n, int) {
    NPCM7xxCLKState* s = static_cast<NPCM7xxCLKState*>(dev);
    assert(n >= 0 && n <= NPCM7XX_NR_WATCHDOGS);
    const uint32_t rcr = s->regs[NPCM7XX_CLK_WD0RCR + n];
    if (rcr & 1) {
        watchdog_perform_action();
    } else {
        log_unimp("npcm7xx_clk_perform_watchdog_reset: only CPU reset is implemented. (requested 0x%x)\n", rcr);
    }
}

// Aligned four-byte accesses are the valid ones, so offset / 4 in the handlers is exact.
constexpr MemoryRegionOps npcm7xx_clk_ops{
    .read = hook<npcm7xx_clk_read>,
    .write = hook<npcm7xx_clk_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// A reset of another type than cold leaves registers, counters and clocks as they are.
void npcm7xx_clk_enter_reset(NPCM7xxCLKState* s, ResetType type) {
    static_assert(sizeof(s->regs) == sizeof(npcm7xx_clk_cold_reset_values));
    if (type != RESET_TYPE_COLD) {
        log_unimp("npcm7xx_clk_enter_reset: reset type %d not implemented.", int(type));
        return;
    }
    memcpy(s->regs, npcm7xx_clk_cold_reset_values.data(), sizeof(s->regs));
    s->ref_ns = zova_clock_now_ns(ZovaClockType::Virtual);
    // Comes last, because the tree is computed from the registers just copied.
    npcm7xx_clk_update_all_clocks(s);
}

// Returns an output clock that the child's init function created, so the children have to be
// initialized first. The four kinds all return inside the switch; the null is for a value outside
// the enum.
Clock* npcm7xx_clk_source(NPCM7xxCLKState* s, ClockSource src) {
    switch (src.kind) {
    case SourceKind::Ref: return s->clkref;
    case SourceKind::Pll: return s->plls[src.index].clock_out;
    case SourceKind::Sel: return s->sels[src.index].clock_out;
    case SourceKind::Divider: return s->dividers[src.index].clock_out;
    }
    return nullptr;
}

void npcm7xx_clk_init(NPCM7xxCLKState* s) {
    memory_region_init_with_ops(&s->iomem, s, &npcm7xx_clk_ops, s, TYPE_NPCM7XX_CLK, 4 * 1024);
    sysbus_init_mmio(s, &s->iomem);
    s->clkref = zdev_init_clock_in(s, "clkref");
    zdev_init_gpio_in_named(s, npcm7xx_clk_perform_watchdog_reset, NPCM7XX_WATCHDOG_RESET_GPIO_IN,
                            NPCM7XX_NR_WATCHDOGS);
    // Initializing a child runs its init function, which creates the clocks that
    // npcm7xx_clk_realize aliases and connects.
    for (int i = 0; i < NPCM7XX_CLOCK_NR_PLLS; i++) {
        object_initialize_child(s, pll_init_info_list[i].name, &s->plls[i], TYPE_NPCM7XX_CLOCK_PLL);
    }
    for (int i = 0; i < NPCM7XX_CLOCK_NR_SELS; i++) {
        object_initialize_child(s, sel_init_info_list[i].name, &s->sels[i], TYPE_NPCM7XX_CLOCK_SEL);
    }
    for (int i = 0; i < NPCM7XX_CLOCK_NR_DIVIDERS; i++) {
        object_initialize_child(s, divider_init_info_list[i].name, &s->dividers[i], TYPE_NPCM7XX_CLOCK_DIVIDER);
    }
}

void npcm7xx_clk_realize(NPCM7xxCLKState* s, Error** errp) {
    // Configure every child first: the connections below need all the outputs.
    for (int i = 0; i < NPCM7XX_CLOCK_NR_PLLS; i++) {
        const PllInitInfo& info = pll_init_info_list[i];
        NPCM7xxClockPLLState* p = &s->plls[i];
        p->name = info.name;
        p->clk = s;
        p->reg = info.reg;
        if (info.public_name) {
            zdev_alias_clock(p, "clock-out", s, info.public_name);
        }
    }
    for (int i = 0; i < NPCM7XX_CLOCK_NR_SELS; i++) {
        const SelInitInfo& info = sel_init_info_list[i];
        NPCM7xxClockSELState* sel = &s->sels[i];
        assert(info.input_size <= NPCM7XX_CLK_SEL_MAX_INPUT);
        sel->name = info.name;
        sel->clk = s;
        sel->input_size = info.input_size;
        sel->offset = info.offset;
        sel->len = info.len;
        if (info.public_name) {
            zdev_alias_clock(sel, "clock-out", s, info.public_name);
        }
    }
    for (int i = 0; i < NPCM7XX_CLOCK_NR_DIVIDERS; i++) {
        const DividerInitInfo& info = divider_init_info_list[i];
        NPCM7xxClockDividerState* d = &s->dividers[i];
        d->name = info.name;
        d->clk = s;
        d->kind = info.kind;
        d->reg = info.reg;
        d->offset = info.offset;
        d->len = info.len;
        d->divisor = info.divisor;
        if (info.public_name) {
            zdev_alias_clock(d, "clock-out", s, info.public_name);
        }
    }

    for (int i = 0; i < NPCM7XX_CLOCK_NR_PLLS; i++) {
        clock_set_source(s->plls[i].clock_in, npcm7xx_clk_source(s, pll_init_info_list[i].src));
    }
    for (int i = 0; i < NPCM7XX_CLOCK_NR_SELS; i++) {
        for (int j = 0; j < sel_init_info_list[i].input_size; j++) {
            clock_set_source(s->sels[i].clock_in[j], npcm7xx_clk_source(s, sel_init_info_list[i].src_type[j]));
        }
    }
    for (int i = 0; i < NPCM7XX_CLOCK_NR_DIVIDERS; i++) {
        clock_set_source(s->dividers[i].clock_in, npcm7xx_clk_source(s, divider_init_info_list[i].src));
    }
    // This can run the children's callbacks, so clk and the register fields have to be set by now.
    // While regs are still zero the PLLs count as unlocked and put out 0, until the cold reset
    // loads their control words.
    clock_set_and_propagate(s->clkref, NPCM7XX_CLOCK_REF_PERIOD);

    for (NPCM7xxClockPLLState& p : s->plls) {
        if (!zdev_realize(&p, nullptr, errp)) {
            return;
        }
    }
    for (NPCM7xxClockSELState& sel : s->sels) {
        if (!zdev_realize(&sel, nullptr, errp)) {
            return;
        }
    }
    for (NPCM7xxClockDividerState& d : s->dividers) {
        if (!zdev_realize(&d, nullptr, errp)) {
            return;
        }
    }
}

// The children save their input clocks but not their outputs, so the outputs are recomputed from
// the loaded regs.
int npcm7xx_clk_post_load(NPCM7xxCLKState* s, int) {
    npcm7xx_clk_update_all_clocks(s);
    return 0;
}

// The children.

void npcm7xx_clk_pll_init(NPCM7xxClockPLLState* p) {
    // The callback holds on to p, so the child must not move in memory. As a member of
    // NPCM7xxCLKState it stays put.
    p->clock_in = zdev_init_clock_in(
        p, "clock-in", [p](ClockEvent) { npcm7xx_clk_update_pll(p); }, ClockUpdate);
    p->clock_out = zdev_init_clock_out(p, "clock-out");
}

void npcm7xx_clk_sel_init(NPCM7xxClockSELState* sel) {
    // Creates all five inputs, because input_size is not filled in before realize.
    for (int i = 0; i < NPCM7XX_CLK_SEL_MAX_INPUT; i++) {
        sel->clock_in[i] = zdev_init_clock_in(
            sel, string_printf("clock-in[%d]", i), [sel](ClockEvent) { npcm7xx_clk_update_sel(sel); }, ClockUpdate);
    }
    sel->clock_out = zdev_init_clock_out(sel, "clock-out");
}

void npcm7xx_clk_divider_init(NPCM7xxClockDividerState* d) {
    d->clock_in = zdev_init_clock_in(
        d, "clock-in", [d](ClockEvent) { npcm7xx_clk_update_divider(d); }, ClockUpdate);
    d->clock_out = zdev_init_clock_out(d, "clock-out");
}

constexpr VMStateField npcm7xx_clk_pll_fields[] = {VMSTATE(NPCM7xxClockPLLState, clock_in)};
constexpr VMStateDescription vmstate_npcm7xx_clk_pll{
    .name = TYPE_NPCM7XX_CLOCK_PLL,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_clk_pll_fields,
};

constexpr VMStateField npcm7xx_clk_sel_fields[] = {VMSTATE(NPCM7xxClockSELState, clock_in)};
constexpr VMStateDescription vmstate_npcm7xx_clk_sel{
    .name = TYPE_NPCM7XX_CLOCK_SEL,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_clk_sel_fields,
};

constexpr VMStateField npcm7xx_clk_divider_fields[] = {VMSTATE(NPCM7xxClockDividerState, clock_in)};
constexpr VMStateDescription vmstate_npcm7xx_clk_divider{
    .name = TYPE_NPCM7XX_CLOCK_DIVIDER,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_clk_divider_fields,
};

// The names, fields and kinds of the children are not saved, since npcm7xx_clk_realize sets them
// from the tables.
constexpr VMStateField npcm7xx_clk_fields[] = {
    VMSTATE(NPCM7xxCLKState, regs),
    VMSTATE(NPCM7xxCLKState, ref_ns),
    VMSTATE(NPCM7xxCLKState, clkref),
};
constexpr VMStateDescription vmstate_npcm7xx_clk{
    .name = TYPE_NPCM7XX_CLK,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<npcm7xx_clk_post_load>,
    .fields = npcm7xx_clk_fields,
};

void npcm7xx_clk_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->desc = "NPCM7xx Clock Control Registers";
    dc->vmsd = &vmstate_npcm7xx_clk;
    dc->realize = hook<npcm7xx_clk_realize>;
    // The reset is hooked to the enter phase, which passes the reset type that
    // npcm7xx_clk_enter_reset needs to tell a cold reset from others.
    rc->phases.enter = hook<npcm7xx_clk_enter_reset>;
}

void npcm7xx_clk_pll_class_init(DeviceClass* dc) {
    dc->desc = "NPCM7xx Clock PLL Module";
    dc->vmsd = &vmstate_npcm7xx_clk_pll;
}

void npcm7xx_clk_sel_class_init(DeviceClass* dc) {
    dc->desc = "NPCM7xx Clock SEL Module";
    dc->vmsd = &vmstate_npcm7xx_clk_sel;
}

void npcm7xx_clk_divider_class_init(DeviceClass* dc) {
    dc->desc = "NPCM7xx Clock Divider Module";
    dc->vmsd = &vmstate_npcm7xx_clk_divider;
}

const TypeRegistration<NPCM7xxCLKState> npcm7xx_clk_type{{
    .name = TYPE_NPCM7XX_CLK,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<npcm7xx_clk_init>,
    .class_init = hook<npcm7xx_clk_class_init>,
}};

// The child types derive from TYPE_DEVICE and not from the bus device: they map no registers of
// their own and read those of the clock module.
const TypeRegistration<NPCM7xxClockPLLState> npcm7xx_clk_pll_type{{
    .name = TYPE_NPCM7XX_CLOCK_PLL,
    .parent = TYPE_DEVICE,
    .instance_init = hook<npcm7xx_clk_pll_init>,
    .class_init = hook<npcm7xx_clk_pll_class_init>,
}};

const TypeRegistration<NPCM7xxClockSELState> npcm7xx_clk_sel_type{{
    .name = TYPE_NPCM7XX_CLOCK_SEL,
    .parent = TYPE_DEVICE,
    .instance_init = hook<npcm7xx_clk_sel_init>,
    .class_init = hook<npcm7xx_clk_sel_class_init>,
}};

const TypeRegistration<NPCM7xxClockDividerState> npcm7xx_clk_divider_type{{
    .name = TYPE_NPCM7XX_CLOCK_DIVIDER,
    .parent = TYPE_DEVICE,
    .instance_init = hook<npcm7xx_clk_divider_init>,
    .class_init = hook<npcm7xx_clk_divider_class_init>,
}};

}  // namespace
}  // namespace zova
