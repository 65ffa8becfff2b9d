// The BCM2835 clock, power and reset manager. Five PLLs multiply the crystal oscillator, sixteen PLL channels
// divide their outputs, a selector picks the DSI0 high-speed clock, and thirty-six multiplexers each choose one of
// ten sources and divide it by an integer-and-fraction divisor. Every stage is a small device of its own whose
// registers live in the manager's register file and whose inputs and outputs are clocks; the multiplexers'
// outputs are the manager's outputs, "uart-out" and the others. Every write must carry the password byte.

#include <array>
#include <string>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/clock.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_BCM2835_CPRMAN[] = "bcm2835-cprman";
constexpr char TYPE_CPRMAN_PLL[] = "bcm2835-cprman-pll";
constexpr char TYPE_CPRMAN_PLL_CHANNEL[] = "bcm2835-cprman-pll-channel";
constexpr char TYPE_CPRMAN_CLOCK_MUX[] = "bcm2835-cprman-clock-mux";
constexpr char TYPE_CPRMAN_DSI0HSCK_MUX[] = "bcm2835-cprman-dsi0hsck-mux";

// One word for each 4-byte register of the 0x2000-byte region, 2048 in all. An offset inside the
// region divided by 4 is therefore a valid index into `regs`; the region size given in
// `cprman_init` must stay in step with this.
constexpr unsigned CPRMAN_NUM_REGS = 0x2000 / 4;
constexpr unsigned CPRMAN_NUM_PLL = 5;
constexpr unsigned CPRMAN_NUM_PLL_CHANNEL = 16;
constexpr unsigned CPRMAN_NUM_CLOCK_MUX = 36;
// Selector values 0 to 9. The control field is four bits wide, so values 10 to 15 can be written
// too, and `clock_mux_update` has to check the range before it indexes `srcs`.
constexpr unsigned CPRMAN_NUM_CLOCK_MUX_SRC = 10;

// Compared with bits 31 to 24 of a written word, which leaves 24 bits of payload.
constexpr uint32_t CPRMAN_PASSWORD = 0x5a;

// Register indices (byte offset / 4) and fields.
constexpr unsigned R_CM_LOCK = 0x114 / 4;
constexpr unsigned R_CM_DSI0HSCK = 0x120 / 4;
// Sits in the same CM register as the hold bits of the PLL's channels, so one write there can
// change both the PLL and what it feeds.
constexpr uint32_t CM_PLL_ANARST = 1u << 8;
constexpr uint32_t CM_DSI0HSCK_SELPLLD = 1u << 0;
constexpr uint32_t A2W_PLL_CTRL_NDIV_MASK = 0x3ff;
constexpr unsigned A2W_PLL_CTRL_PDIV_SHIFT = 12;
constexpr uint32_t A2W_PLL_CTRL_PDIV_MASK = 0x7;
constexpr uint32_t A2W_PLL_CTRL_PWRDN = 1u << 16;
constexpr uint32_t A2W_PLL_FRAC_MASK = 0xfffff;
constexpr uint32_t A2W_PLL_CHANNEL_DIV_MASK = 0xff;
constexpr uint32_t A2W_PLL_CHANNEL_DISABLE = 1u << 8;
constexpr uint32_t CM_CLOCK_SRC_MASK = 0xf;
constexpr uint32_t CM_CLOCK_ENABLE = 1u << 4;
constexpr uint32_t CM_CLOCK_BUSY = 1u << 7;

ZOVA_TRACE_EVENT(bcm2835_cprman_read, "offset:0x%lx value:0x%lx");
ZOVA_TRACE_EVENT(bcm2835_cprman_write, "offset:0x%lx value:0x%lx");
ZOVA_TRACE_EVENT(bcm2835_cprman_write_invalid_magic, "offset:0x%lx value:0x%lx");

// ---- Tables ----

enum Pll : unsigned { PLLA, PLLC, PLLD, PLLH, PLLB };

// Fixed description of one PLL. Offsets are in bytes from the start of the region, so users divide
// them by 4 to index `regs`.
struct PllInitInfo {
    const char* name;
    unsigned cm_offset;
    unsigned a2w_ctrl_offset;
    unsigned a2w_ana_offset;
    unsigned a2w_frac_offset;
    // Tested against the second of the four analog words, `reg_a2w_ana[1]`; a set bit there
    // doubles the multiplier. The bit differs between PLLs: 0x800 for "pllh", 0x4000 for the
    // others.
    uint32_t prediv_mask;
    uint32_t reset_cm;
    uint32_t reset_ctrl;
    std::array<uint32_t, 4> reset_ana;
    uint32_t reset_frac;
    // Bit that reports this PLL in the CM_LOCK register.
    unsigned lock_bit;
};

// Indexed by `Pll`, so the rows must keep the order of that enum. The reset words decide which
// PLLs run after reset: "plla", "pllc", "plld" and "pllh" have a pre-divider of 1, while "pllb"
// has 0 and so puts out no clock until it is programmed.
constexpr PllInitInfo pll_init_info[CPRMAN_NUM_PLL] = {
    {"plla", 0x104, 0x1100, 0x1010, 0x1200, 0x4000, 0x8a, 0x2103a, {0, 0x144000, 0, 0x100}, 0x98000, 8},
    {"pllc", 0x108, 0x1120, 0x1030, 0x1220, 0x4000, 0x228, 0x2103e, {0, 0x144000, 0, 0x100}, 0x80000, 10},
    {"plld", 0x10c, 0x1140, 0x1050, 0x1240, 0x4000, 0x20a, 0x21034, {0, 0x144000, 0, 0x100}, 0x15556, 11},
    {"pllh", 0x110, 0x1160, 0x1070, 0x1260, 0x800, 0, 0x2102d, {0x900000, 0xc, 0, 0}, 0, 12},
    {"pllb", 0x170, 0x11e0, 0x10f0, 0x12e0, 0x4000, 0, 0, {0, 0, 0, 0}, 0, 9},
};

// The values index both `channels` and `pll_channel_init_info`, so a new entry must be placed
// alike in the enum and the table.
enum PllChannel : unsigned {
    PLLA_DSI0,
    PLLA_CORE,
    PLLA_PER,
    PLLA_CCP2,
    PLLC_CORE2,
    PLLC_CORE1,
    PLLC_PER,
    PLLC_CORE0,
    PLLD_DSI0,
    PLLD_CORE,
    PLLD_PER,
    PLLD_DSI1,
    PLLH_AUX,
    PLLH_RCAL,
    PLLH_PIX,
    PLLB_ARM,
};

struct PllChannelInitInfo {
    const char* name;
    Pll parent;
    // Bit in the parent PLL's CM register that stops this channel while set. A mask of 0, as for
    // the "pllh" channels, means that no such bit exists and the test never stops the channel.
    uint32_t hold_mask;
    uint32_t load_mask;
    unsigned a2w_offset;
    // Extra divisor applied after the programmable one: 10 for "pllh-rcal" and "pllh-pix", 1
    // elsewhere.
    uint32_t fixed_divider;
    uint32_t reset;
};

constexpr PllChannelInitInfo pll_channel_init_info[CPRMAN_NUM_PLL_CHANNEL] = {
    {"plla-dsi0", PLLA, 0x2, 0x1, 0x1300, 1, 0x100},    {"plla-core", PLLA, 0x20, 0x10, 0x1400, 1, 0x3},
    {"plla-per", PLLA, 0x80, 0x40, 0x1500, 1, 0},       {"plla-ccp2", PLLA, 0x8, 0x4, 0x1600, 1, 0x100},
    {"pllc-core2", PLLC, 0x20, 0x10, 0x1320, 1, 0x100}, {"pllc-core1", PLLC, 0x8, 0x4, 0x1420, 1, 0x100},
    {"pllc-per", PLLC, 0x80, 0x40, 0x1520, 1, 0x2},     {"pllc-core0", PLLC, 0x2, 0x1, 0x1620, 1, 0x2},
    {"plld-dsi0", PLLD, 0x2, 0x1, 0x1340, 1, 0x100},    {"plld-core", PLLD, 0x20, 0x10, 0x1440, 1, 0x4},
    {"plld-per", PLLD, 0x80, 0x40, 0x1540, 1, 0x4},     {"plld-dsi1", PLLD, 0x8, 0x4, 0x1640, 1, 0x100},
    {"pllh-aux", PLLH, 0, 0x2, 0x1360, 1, 0x4},         {"pllh-rcal", PLLH, 0, 0x4, 0x1460, 10, 0},
    {"pllh-pix", PLLH, 0, 0x1, 0x1560, 10, 0},          {"pllb-arm", PLLB, 0x2, 0x1, 0x13e0, 1, 0},
};

// What sources 4 to 9 of a multiplexer are; 0 to 3 are always ground, the oscillator and the two test clocks,
// except for the group with no sources at all.
enum MuxSources : uint8_t { SRC_BASIC, SRC_CORE, SRC_PERIPH, SRC_DSI, SRC_NONE };

// Positions of "td0" and "td1" in `clock_mux_init_info`. They are written as numbers, so inserting
// or moving a row before them means changing these values as well.
enum ClockMux : unsigned { CLOCK_MUX_TD0 = 24, CLOCK_MUX_TD1 = 25 };

struct ClockMuxInitInfo {
    const char* name;
    // Byte offset of the control register; the divisor register is the next word.
    unsigned cm_offset;
    // Widths of the divisor's integer and fraction parts. When both are 0 the multiplexer has no
    // divider and passes its source on undivided.
    unsigned int_bits;
    unsigned frac_bits;
    uint32_t reset_ctl;
    uint32_t reset_div;
    MuxSources sources;
};

constexpr ClockMuxInitInfo clock_mux_init_info[CPRMAN_NUM_CLOCK_MUX] = {
    {"gnric", 0x000, 0, 0, 0, 0, SRC_NONE},
    {"vpu", 0x008, 12, 8, 0x245, 0x3000, SRC_CORE},
    {"sys", 0x010, 0, 0, 0, 0, SRC_NONE},
    {"peria", 0x018, 0, 0, 0, 0, SRC_NONE},
    {"perii", 0x020, 0, 0, 0, 0, SRC_NONE},
    {"h264", 0x028, 4, 8, 0x244, 0x3000, SRC_CORE},
    {"isp", 0x030, 4, 8, 0x244, 0x3000, SRC_CORE},
    {"v3d", 0x038, 0, 0, 0, 0, SRC_CORE},
    {"cam0", 0x040, 4, 8, 0, 0, SRC_PERIPH},
    {"cam1", 0x048, 4, 8, 0, 0, SRC_PERIPH},
    {"ccp2", 0x050, 0, 0, 0, 0, SRC_NONE},
    {"dsi0e", 0x058, 4, 8, 0, 0, SRC_DSI},
    {"dsi0p", 0x060, 0, 0, 0, 0, SRC_DSI},
    {"dpi", 0x068, 4, 8, 0, 0, SRC_PERIPH},
    {"gp0", 0x070, 12, 12, 0x200, 0, SRC_PERIPH},
    {"gp1", 0x078, 12, 12, 0x96, 0x14000, SRC_PERIPH},
    {"gp2", 0x080, 12, 12, 0x291, 0x249f00, SRC_PERIPH},
    {"hsm", 0x088, 4, 8, 0, 0, SRC_PERIPH},
    {"otp", 0x090, 4, 0, 0x91, 0x4000, SRC_BASIC},
    {"pcm", 0x098, 12, 12, 0x200, 0, SRC_PERIPH},
    {"pwm", 0x0a0, 12, 12, 0x200, 0, SRC_PERIPH},
    {"slim", 0x0a8, 12, 12, 0x200, 0, SRC_PERIPH},
    {"smi", 0x0b0, 4, 8, 0, 0, SRC_PERIPH},
    {"tec", 0x0c8, 6, 0, 0, 0, SRC_BASIC},
    {"td0", 0x0d0, 0, 0, 0, 0, SRC_NONE},
    {"td1", 0x0d8, 0, 0, 0, 0, SRC_NONE},
    {"tsens", 0x0e0, 5, 0, 0x91, 0xa000, SRC_BASIC},
    {"timer", 0x0e8, 6, 12, 0x291, 0x13333, SRC_BASIC},
    {"uart", 0x0f0, 10, 12, 0x296, 0xa6ab, SRC_PERIPH},
    {"vec", 0x0f8, 4, 0, 0x97, 0x2000, SRC_PERIPH},
    {"pulse", 0x190, 0, 0, 0, 0, SRC_BASIC},
    {"sdram", 0x1a8, 6, 0, 0x4006, 0x3000, SRC_CORE},
    {"arm", 0x1b0, 0, 0, 0, 0, SRC_NONE},
    {"aveo", 0x1b8, 4, 0, 0, 0, SRC_PERIPH},
    {"emmc", 0x1c0, 4, 8, 0x295, 0x6000, SRC_PERIPH},
    {"emmc2", 0x1d0, 4, 8, 0, 0, SRC_NONE},
};

// ---- The stages ----

struct CprmanPllState : Device {
    unsigned id = 0;
    // These pointers lead into the manager's `regs`, so a register write is visible to the stage
    // at once, but the output changes only when the update function runs.
    uint32_t* reg_cm = nullptr;
    uint32_t* reg_a2w_ctrl = nullptr;
    uint32_t* reg_a2w_ana = nullptr;  ///< Four words.
    uint32_t prediv_mask = 0;
    uint32_t* reg_a2w_frac = nullptr;
    Clock* xosc_in = nullptr;
    Clock* out = nullptr;
};

struct CprmanPllChannelState : Device {
    unsigned id = 0;
    Pll parent = PLLA;
    // The CM register of the parent PLL, shared with that PLL and its other channels.
    uint32_t* reg_cm = nullptr;
    uint32_t hold_mask = 0;
    uint32_t load_mask = 0;
    uint32_t* reg_a2w_ctrl = nullptr;
    uint32_t fixed_divider = 1;
    Clock* pll_in = nullptr;
    Clock* out = nullptr;
};

struct CprmanClockMuxState : Device {
    unsigned id = 0;
    uint32_t* reg_ctl = nullptr;
    uint32_t* reg_div = nullptr;
    unsigned int_bits = 0;
    unsigned frac_bits = 0;
    // Indexed by the selector field of the control register. All ten are connected, to ground
    // where a group has no such source.
    Clock* srcs[CPRMAN_NUM_CLOCK_MUX_SRC] = {};
    Clock* out = nullptr;
};

struct CprmanDsi0HsckMuxState : Device {
    uint32_t* reg_cm = nullptr;
    Clock* plla_in = nullptr;
    Clock* plld_in = nullptr;
    Clock* out = nullptr;
};

// Clocks flow from the oscillator through the PLLs and channels, for some sources also through the
// DSI0 selector, to the multiplexers. A register write recomputes the stage it belongs to, and
// clock propagation carries a changed output to the later stages. The stages are members and keep
// pointers into `regs`, so the object must stay where it was initialized.
struct Bcm2835Cprman : SysBusDevice {
    CprmanPllState plls[CPRMAN_NUM_PLL];
    CprmanPllChannelState channels[CPRMAN_NUM_PLL_CHANNEL];
    CprmanDsi0HsckMuxState dsi0hsck_mux;
    CprmanClockMuxState clock_muxes[CPRMAN_NUM_CLOCK_MUX];
    MemoryRegion iomem;
    uint32_t regs[CPRMAN_NUM_REGS] = {};
    // Set through the "xosc-freq-hz" property and applied to `xosc` at reset, not at realize.
    uint32_t xosc_freq = 19200000;
    Clock* xosc = nullptr;
    Clock* gnd = nullptr;
};

/// Sets a stage's output and tells the clocks it feeds, if the period changed. Frequencies are 32-bit.
void cprman_set_output_hz(Clock* out, uint64_t hz) {
    if (clock_set_hz(out, uint32_t(hz))) {
        clock_propagate(out);
    }
}

// PLL.

bool pll_is_locked(const CprmanPllState* pll) {
    // Locking is immediate: a PLL that is powered and out of analog reset counts as locked. The
    // dividers play no part, so a PLL with a pre-divider of 0 reads as locked although its output
    // is 0.
    return !(*pll->reg_a2w_ctrl & A2W_PLL_CTRL_PWRDN) && !(*pll->reg_cm & CM_PLL_ANARST);
}

// Output is oscillator * (ndiv + fdiv / 2^20) / pdiv. With the "plla" reset values, ndiv is 58,
// fdiv is 0x98000 and pdiv is 1; the prescaler bit is set, so the multiplier doubles to 117.1875,
// and 19.2 MHz becomes 2250 MHz.
void pll_update(CprmanPllState* pll) {
    const uint32_t pdiv = (*pll->reg_a2w_ctrl >> A2W_PLL_CTRL_PDIV_SHIFT) & A2W_PLL_CTRL_PDIV_MASK;
    // The test for a pre-divider of 0 also guards the division below.
    if (!pll_is_locked(pll) || pdiv == 0) {
        cprman_set_output_hz(pll->out, 0);
        return;
    }
    uint64_t ndiv = *pll->reg_a2w_ctrl & A2W_PLL_CTRL_NDIV_MASK;
    uint64_t fdiv = *pll->reg_a2w_frac & A2W_PLL_FRAC_MASK;
    if (pll->reg_a2w_ana[1] & pll->prediv_mask) {
        // The prescaler doubles the loop's multiplier.
        ndiv *= 2;
        // The fraction must double along with the integer part, or the multiplier would not be
        // exactly twice as large. Doubled, it can exceed 20 bits; the addition below then carries
        // into the integer part.
        fdiv *= 2;
    }
    // The multiplier is a fixed-point number with 20 fraction bits.
    const uint64_t freq = (uint64_t(clock_get_hz(pll->xosc_in)) * ((ndiv << 20) + fdiv) / pdiv) >> 20;
    cprman_set_output_hz(pll->out, freq);
}

// Writes registers only and leaves the output as it was. `cprman_reset` recomputes the outputs
// once all stages have their reset values.
void pll_reset(CprmanPllState* pll) {
    const PllInitInfo& info = pll_init_info[pll->id];
    *pll->reg_cm = info.reset_cm;
    *pll->reg_a2w_ctrl = info.reset_ctrl;
    for (unsigned i = 0; i < 4; i++) {
        pll->reg_a2w_ana[i] = info.reset_ana[i];
    }
    *pll->reg_a2w_frac = info.reset_frac;
}

void pll_init(CprmanPllState* pll) {
    // The callback runs when the oscillator's clock changes, so the PLL follows it without a
    // register write. It dereferences the register pointers, which `cprman_init` fills in after
    // this function has run.
    pll->xosc_in = zdev_init_clock_in(
        pll, "xosc-in", [pll](ClockEvent) { pll_update(pll); }, ClockUpdate);
    pll->out = zdev_init_clock_out(pll, "out");
}

// PLL channel.

bool pll_channel_is_enabled(const CprmanPllChannelState* channel) {
    // The load mask is not needed to get a rate.
    return !(*channel->reg_a2w_ctrl & A2W_PLL_CHANNEL_DISABLE) && !(*channel->reg_cm & channel->hold_mask);
}

// Divides the PLL's output by the channel's divider and its fixed divisor. After reset "plla-core"
// divides 2250 MHz by 3 and gives 750 MHz; "pllh-rcal" has a divider of 0, so 864 MHz is divided
// by 255 * 10, about 339 kHz.
void pll_channel_update(CprmanPllChannelState* channel) {
    if (!pll_channel_is_enabled(channel)) {
        cprman_set_output_hz(channel->out, 0);
        return;
    }
    uint32_t div = *channel->reg_a2w_ctrl & A2W_PLL_CHANNEL_DIV_MASK;
    if (div == 0) {
        // A divider of 0 counts as the largest the field holds.
        div = A2W_PLL_CHANNEL_DIV_MASK;
    }
    cprman_set_output_hz(channel->out, clock_get_hz(channel->pll_in) / (uint64_t(div) * channel->fixed_divider));
}

// Resets just the channel's own register. The hold bits lie in the parent's CM register, which
// `pll_reset` writes.
void pll_channel_reset(CprmanPllChannelState* channel) {
    *channel->reg_a2w_ctrl = pll_channel_init_info[channel->id].reset;
}

void pll_channel_init(CprmanPllChannelState* channel) {
    channel->pll_in = zdev_init_clock_in(
        channel, "pll-in", [channel](ClockEvent) { pll_channel_update(channel); }, ClockUpdate);
    channel->out = zdev_init_clock_out(channel, "out");
}

// Clock multiplexer.

void clock_mux_update(CprmanClockMuxState* mux) {
    // Read once, before BUSY is rewritten, so the value a guest writes to the BUSY bit has no
    // effect: the stored bit mirrors ENABLE, and a read can return the register as it is.
    const uint32_t ctl = *mux->reg_ctl;
    const bool enabled = (ctl & CM_CLOCK_ENABLE) != 0;
    // The divider is never busy for long: BUSY follows ENABLE.
    *mux->reg_ctl = enabled ? ctl | CM_CLOCK_BUSY : ctl & ~CM_CLOCK_BUSY;
    if (!enabled) {
        cprman_set_output_hz(mux->out, 0);
        return;
    }
    const unsigned src = ctl & CM_CLOCK_SRC_MASK;
    // There are ten sources: the other selector values select nothing.
    uint64_t freq = src < CPRMAN_NUM_CLOCK_MUX_SRC ? clock_get_hz(mux->srcs[src]) : 0;
    if (mux->int_bits != 0 || mux->frac_bits != 0) {
        const unsigned width = mux->int_bits + mux->frac_bits;
        // In the register the integer part starts at bit 12 and the fraction fills the bits just
        // below it, so the shift drops fraction bits the multiplexer lacks. This needs `frac_bits`
        // to be at most 12. For "emmc" with 4 and 8 bits, 0x6000 >> 4 is 0x600, or 1536.
        const uint64_t div = (*mux->reg_div >> (12 - mux->frac_bits)) & ((uint64_t{1} << width) - 1);
        // A divisor of 0 stops the output and keeps the division below from failing.
        if (div == 0) {
            freq = 0;
        } else {
            // The divisor is scaled by 2^frac_bits, so the frequency is scaled alike before
            // dividing. "emmc" resets to source 5, "pllc-per" at 1200 MHz: 1200 MHz * 256 / 1536
            // gives 200 MHz.
            freq = uint64_t((unsigned __int128)freq * (uint64_t{1} << mux->frac_bits) / div);
        }
    }
    cprman_set_output_hz(mux->out, freq);
}

// A change on a source that is not selected cannot affect the output, so it is ignored. Selecting
// that source later goes through `cprman_write`, which reads its current frequency.
void clock_mux_src_update(CprmanClockMuxState* mux, unsigned src) {
    if ((*mux->reg_ctl & CM_CLOCK_SRC_MASK) == src) {
        clock_mux_update(mux);
    }
}

void clock_mux_reset(CprmanClockMuxState* mux) {
    const ClockMuxInitInfo& info = clock_mux_init_info[mux->id];
    *mux->reg_ctl = info.reset_ctl;
    *mux->reg_div = info.reset_div;
}

void clock_mux_init(CprmanClockMuxState* mux) {
    for (unsigned i = 0; i < CPRMAN_NUM_CLOCK_MUX_SRC; i++) {
        const std::string name = "srcs[" + std::to_string(i) + "]";
        // Capturing `i` tells the callback which input changed; one shared callback without it
        // could not filter by the selector.
        mux->srcs[i] = zdev_init_clock_in(
            mux, name, [mux, i](ClockEvent) { clock_mux_src_update(mux, i); }, ClockUpdate);
    }
    mux->out = zdev_init_clock_out(mux, "out");
}

// DSI0 high-speed clock selector.

void dsi0hsck_mux_update(CprmanDsi0HsckMuxState* s) {
    // The selected clock is copied as a period, not by way of a frequency in Hz, so nothing is
    // rounded here. Either input's callback ends here; a change on the input not selected leaves
    // the output equal and is not propagated.
    const Clock* src = (*s->reg_cm & CM_DSI0HSCK_SELPLLD) ? s->plld_in : s->plla_in;
    if (clock_set(s->out, clock_get(src))) {
        clock_propagate(s->out);
    }
}

void dsi0hsck_mux_init(CprmanDsi0HsckMuxState* s) {
    s->plla_in = zdev_init_clock_in(
        s, "plla-in", [s](ClockEvent) { dsi0hsck_mux_update(s); }, ClockUpdate);
    s->plld_in = zdev_init_clock_in(
        s, "plld-in", [s](ClockEvent) { dsi0hsck_mux_update(s); }, ClockUpdate);
    s->out = zdev_init_clock_out(s, "out");
}

// ---- The manager ----

uint32_t cprman_lock_status(const Bcm2835Cprman* s) {
    // Built afresh on each read from the PLLs' own registers, so it needs no upkeep when they
    // change. After reset all five PLLs count as locked and bits 8 to 12 are set, giving 0x1f00.
    uint32_t r = 0;
    for (const CprmanPllState& pll : s->plls) {
        if (pll_is_locked(&pll)) {
            r |= 1u << pll_init_info[pll.id].lock_bit;
        }
    }
    return r;
}

uint64_t cprman_read(Bcm2835Cprman* s, hwaddr offset, unsigned) {
    const unsigned idx = unsigned(offset / 4);
    // CM_LOCK is the one computed register. A write to it is stored in `regs`, but reads never
    // show that value.
    const uint32_t r = idx == R_CM_LOCK ? cprman_lock_status(s) : s->regs[idx];
    trace_bcm2835_cprman_read(uint64_t(offset), uint64_t(r));
    return r;
}

// Stores the payload, then finds the stage that owns the register and recomputes it. An offset
// that matches no stage is just stored and read back.
void cprman_write(Bcm2835Cprman* s, hwaddr offset, uint64_t value64, unsigned) {
    const unsigned idx = unsigned(offset / 4);
    // A write with the wrong top byte leaves the register and the clocks untouched.
    if ((value64 >> 24) != CPRMAN_PASSWORD) {
        trace_bcm2835_cprman_write_invalid_magic(uint64_t(offset), value64);
        return;
    }
    // The password is stripped before storing, so it does not appear when the register is read
    // back.
    const uint32_t value = uint32_t(value64) & 0xffffff;
    trace_bcm2835_cprman_write(uint64_t(offset), uint64_t(value));
    s->regs[idx] = value;

    for (CprmanClockMuxState& mux : s->clock_muxes) {
        const unsigned ctl = clock_mux_init_info[mux.id].cm_offset / 4;
        // Control and divisor registers both lead to a full recomputation, so the guest may write
        // them in either order.
        if (idx == ctl || idx == ctl + 1) {
            clock_mux_update(&mux);
            return;
        }
    }
    for (CprmanPllState& pll : s->plls) {
        const PllInitInfo& info = pll_init_info[pll.id];
        if (idx == info.cm_offset / 4) {
            pll_update(&pll);
            // The channels' hold bits are in this register too. A write that changes only a hold
            // bit leaves the PLL's output as it was, so nothing would propagate and the channels
            // must be updated by hand.
            for (CprmanPllChannelState& channel : s->channels) {
                if (channel.parent == pll.id) {
                    pll_channel_update(&channel);
                }
            }
            return;
        }
        // These registers affect only the PLL itself; a changed output reaches its channels
        // through clock propagation.
        if ((idx >= info.a2w_ana_offset / 4 && idx < info.a2w_ana_offset / 4 + 4) || idx == info.a2w_ctrl_offset / 4 ||
            idx == info.a2w_frac_offset / 4) {
            pll_update(&pll);
            return;
        }
    }
    if (idx == R_CM_DSI0HSCK) {
        dsi0hsck_mux_update(&s->dsi0hsck_mux);
        return;
    }
    for (CprmanPllChannelState& channel : s->channels) {
        if (idx == pll_channel_init_info[channel.id].a2w_offset / 4) {
            pll_channel_update(&channel);
            return;
        }
    }
}

// Accesses are aligned 32-bit words, so each one concerns exactly one register, and the password
// and its payload arrive in the same write.
constexpr MemoryRegionOps cprman_ops{
    .read = hook<cprman_read>,
    .write = hook<cprman_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// Runs in three steps: registers first, then the oscillator, then every stage from source to sink,
// so that each stage computes from inputs already up to date.
void cprman_reset(Bcm2835Cprman* s) {
    // Must come before the stage resets, which write their values into this same array.
    for (uint32_t& r : s->regs) {
        r = 0;
    }
    for (CprmanPllState& pll : s->plls) {
        pll_reset(&pll);
    }
    for (CprmanPllChannelState& channel : s->channels) {
        pll_channel_reset(&channel);
    }
    for (CprmanClockMuxState& mux : s->clock_muxes) {
        clock_mux_reset(&mux);
    }
    // The whole tree follows the reset registers, also when the oscillator keeps its frequency.
    if (clock_set_hz(s->xosc, s->xosc_freq)) {
        clock_propagate(s->xosc);
    }
    for (CprmanPllState& pll : s->plls) {
        pll_update(&pll);
    }
    for (CprmanPllChannelState& channel : s->channels) {
        pll_channel_update(&channel);
    }
    dsi0hsck_mux_update(&s->dsi0hsck_mux);
    for (CprmanClockMuxState& mux : s->clock_muxes) {
        clock_mux_update(&mux);
    }
}

// Creates the stages and points them at their registers. The clock connections are left to
// `cprman_realize`.
void cprman_init(Bcm2835Cprman* s) {
    for (unsigned i = 0; i < CPRMAN_NUM_PLL; i++) {
        const PllInitInfo& info = pll_init_info[i];
        CprmanPllState* pll = &s->plls[i];
        object_initialize_child(s, info.name, pll, TYPE_CPRMAN_PLL);
        // Set after the child is initialized, so `pll_init` cannot rely on it; the reset and the
        // register lookup do.
        pll->id = i;
        pll->reg_cm = &s->regs[info.cm_offset / 4];
        pll->reg_a2w_ctrl = &s->regs[info.a2w_ctrl_offset / 4];
        pll->reg_a2w_ana = &s->regs[info.a2w_ana_offset / 4];
        pll->reg_a2w_frac = &s->regs[info.a2w_frac_offset / 4];
        pll->prediv_mask = info.prediv_mask;
    }
    for (unsigned i = 0; i < CPRMAN_NUM_PLL_CHANNEL; i++) {
        const PllChannelInitInfo& info = pll_channel_init_info[i];
        CprmanPllChannelState* channel = &s->channels[i];
        object_initialize_child(s, info.name, channel, TYPE_CPRMAN_PLL_CHANNEL);
        channel->id = i;
        channel->parent = info.parent;
        // Found through the parent PLL's table row, so the channel tests its hold bit in the same
        // word the PLL uses.
        channel->reg_cm = &s->regs[pll_init_info[info.parent].cm_offset / 4];
        channel->hold_mask = info.hold_mask;
        channel->load_mask = info.load_mask;
        channel->reg_a2w_ctrl = &s->regs[info.a2w_offset / 4];
        channel->fixed_divider = info.fixed_divider;
    }
    object_initialize_child(s, "dsi0hsck-mux", &s->dsi0hsck_mux, TYPE_CPRMAN_DSI0HSCK_MUX);
    s->dsi0hsck_mux.reg_cm = &s->regs[R_CM_DSI0HSCK];
    for (unsigned i = 0; i < CPRMAN_NUM_CLOCK_MUX; i++) {
        const ClockMuxInitInfo& info = clock_mux_init_info[i];
        CprmanClockMuxState* mux = &s->clock_muxes[i];
        object_initialize_child(s, info.name, mux, TYPE_CPRMAN_CLOCK_MUX);
        mux->id = i;
        mux->reg_ctl = &s->regs[info.cm_offset / 4];
        mux->reg_div = &s->regs[info.cm_offset / 4 + 1];
        mux->int_bits = info.int_bits;
        mux->frac_bits = info.frac_bits;
        // Exposes the multiplexer's "out" as a clock of the manager, such as "emmc-out". The
        // multiplexer must be initialized first, since `clock_mux_init` creates "out".
        zdev_alias_clock(mux, "out", s, std::string(info.name) + "-out");
    }

    s->xosc = clock_new(s, "xosc");
    s->gnd = clock_new(s, "gnd");
    // A period of 0 means a stopped clock, so whatever selects ground gets 0 Hz.
    clock_set(s->gnd, 0);

    memory_region_init_with_ops(&s->iomem, s, &cprman_ops, s, TYPE_BCM2835_CPRMAN, 0x2000);
    sysbus_init_mmio(s, &s->iomem);
}

// Maps a selector value from 0 to 9 to the clock behind it for the given group. It returns clocks
// the stages made when they were initialized, so it may be called before the multiplexers are
// realized.
Clock* cprman_mux_source(Bcm2835Cprman* s, MuxSources group, unsigned i) {
    if (group == SRC_NONE) {
        return s->gnd;
    }
    switch (i) {
    case 0: return s->gnd;
    case 1: return s->xosc;
    case 2: return s->clock_muxes[CLOCK_MUX_TD0].out;
    case 3: return s->clock_muxes[CLOCK_MUX_TD1].out;
    default: break;
    }
    // Source 4 is the first entry. The six entries cover sources 4 to 9 exactly, so this group
    // needs no range check.
    static constexpr PllChannel core[] = {PLLA_CORE, PLLC_CORE0, PLLD_CORE, PLLH_AUX, PLLC_CORE1, PLLC_CORE2};
    // Sources 4 to 6; 7 to 9 fall back to ground. "uart" resets to source 6, which is "plld-per".
    static constexpr PllChannel periph[] = {PLLA_PER, PLLC_PER, PLLD_PER};
    switch (group) {
    case SRC_CORE: return s->channels[core[i - 4]].out;
    case SRC_PERIPH: return i - 4 < std::size(periph) ? s->channels[periph[i - 4]].out : s->gnd;
    case SRC_DSI: return i == 4 ? s->dsi0hsck_mux.out : s->gnd;
    default: return s->gnd;
    }
}

// Connects each stage's inputs before realizing it, working from the PLLs down to the
// multiplexers. The first stage that fails to realize ends the function, with the error passed on
// in `errp`.
void cprman_realize(Bcm2835Cprman* s, Error** errp) {
    for (CprmanPllState& pll : s->plls) {
        clock_set_source(pll.xosc_in, s->xosc);
        if (!zdev_realize(&pll, nullptr, errp)) {
            return;
        }
    }
    for (CprmanPllChannelState& channel : s->channels) {
        clock_set_source(channel.pll_in, s->plls[channel.parent].out);
        if (!zdev_realize(&channel, nullptr, errp)) {
            return;
        }
    }
    clock_set_source(s->dsi0hsck_mux.plla_in, s->channels[PLLA_DSI0].out);
    clock_set_source(s->dsi0hsck_mux.plld_in, s->channels[PLLD_DSI0].out);
    if (!zdev_realize(&s->dsi0hsck_mux, nullptr, errp)) {
        return;
    }
    for (CprmanClockMuxState& mux : s->clock_muxes) {
        for (unsigned i = 0; i < CPRMAN_NUM_CLOCK_MUX_SRC; i++) {
            clock_set_source(mux.srcs[i], cprman_mux_source(s, clock_mux_init_info[mux.id].sources, i));
        }
        if (!zdev_realize(&mux, nullptr, errp)) {
            return;
        }
    }
}

// ---- Saved state ----

constexpr VMStateField pll_fields[] = {VMSTATE(CprmanPllState, xosc_in)};
// A stage's registers belong to the manager and are saved there, so its own state is just its
// input clock. The channels and multiplexers follow the same scheme.
constexpr VMStateDescription pll_vmstate{
    .name = TYPE_CPRMAN_PLL,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pll_fields,
};

constexpr VMStateField pll_channel_fields[] = {VMSTATE(CprmanPllChannelState, pll_in)};
constexpr VMStateDescription pll_channel_vmstate{
    .name = TYPE_CPRMAN_PLL_CHANNEL,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pll_channel_fields,
};

constexpr VMStateField clock_mux_fields[] = {VMSTATE(CprmanClockMuxState, srcs)};
constexpr VMStateDescription clock_mux_vmstate{
    .name = TYPE_CPRMAN_CLOCK_MUX,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = clock_mux_fields,
};

constexpr VMStateField dsi0hsck_mux_fields[] = {
    VMSTATE(CprmanDsi0HsckMuxState, plla_in),
    VMSTATE(CprmanDsi0HsckMuxState, plld_in),
};
constexpr VMStateDescription dsi0hsck_mux_vmstate{
    .name = TYPE_CPRMAN_DSI0HSCK_MUX,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = dsi0hsck_mux_fields,
};

// This one array holds the register contents of all the stages. The oscillator frequency is left
// out, being configuration set by a property.
constexpr VMStateField cprman_fields[] = {VMSTATE(Bcm2835Cprman, regs)};
constexpr VMStateDescription cprman_vmstate{
    .name = TYPE_BCM2835_CPRMAN,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = cprman_fields,
};

constexpr Property cprman_properties[] = {
    PROPERTY(Bcm2835Cprman, xosc_freq, "xosc-freq-hz", 19200000),
};

// ---- Types ----

void pll_class_init(DeviceClass* dc) {
    // The stage resets are hooked up here and are also called directly by `cprman_reset`. Running
    // one twice does no harm, as it stores constants.
    dc->reset = hook<pll_reset>;
    dc->vmsd = &pll_vmstate;
}

void pll_channel_class_init(DeviceClass* dc) {
    dc->reset = hook<pll_channel_reset>;
    dc->vmsd = &pll_channel_vmstate;
}

void clock_mux_class_init(DeviceClass* dc) {
    dc->reset = hook<clock_mux_reset>;
    dc->vmsd = &clock_mux_vmstate;
}

// No reset hook: the selector's register has no reset value of its own and is cleared with the
// rest of `regs`.
void dsi0hsck_mux_class_init(DeviceClass* dc) { dc->vmsd = &dsi0hsck_mux_vmstate; }

void cprman_class_init(DeviceClass* dc) {
    dc->realize = hook<cprman_realize>;
    dc->reset = hook<cprman_reset>;
    dc->vmsd = &cprman_vmstate;
    device_class_set_props(dc, cprman_properties);
}

const TypeRegistration<CprmanPllState> cprman_pll_type{{
    .name = TYPE_CPRMAN_PLL,
    .parent = TYPE_DEVICE,
    .instance_init = hook<pll_init>,
    .class_init = hook<pll_class_init>,
}};

const TypeRegistration<CprmanPllChannelState> cprman_pll_channel_type{{
    .name = TYPE_CPRMAN_PLL_CHANNEL,
    .parent = TYPE_DEVICE,
    .instance_init = hook<pll_channel_init>,
    .class_init = hook<pll_channel_class_init>,
}};

const TypeRegistration<CprmanClockMuxState> cprman_clock_mux_type{{
    .name = TYPE_CPRMAN_CLOCK_MUX,
    .parent = TYPE_DEVICE,
    .instance_init = hook<clock_mux_init>,
    .class_init = hook<clock_mux_class_init>,
}};

const TypeRegistration<CprmanDsi0HsckMuxState> cprman_dsi0hsck_mux_type{{
    .name = TYPE_CPRMAN_DSI0HSCK_MUX,
    .parent = TYPE_DEVICE,
    .instance_init = hook<dsi0hsck_mux_init>,
    .class_init = hook<dsi0hsck_mux_class_init>,
}};

const TypeRegistration<Bcm2835Cprman> cprman_type{{
    .name = TYPE_BCM2835_CPRMAN,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<cprman_init>,
    .class_init = hook<cprman_class_init>,
}};

}  // namespace
}  // namespace zova
