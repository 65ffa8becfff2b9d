// imx6ul.ccm: the clock control module of the i.MX6UL with its analog block. The layout is the i.MX6's, with
// read-only bits in every register, a larger analog window and a second source for the peripheral clock.

#include <cinttypes>
#include <string>

#include "base/trace/trace.h"
#include "base/util/format.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/imx_ccm.h"

namespace zova {
namespace {

// Emulates two banks of guest registers behind one memory window and derives clock frequencies
// from what they hold. Guest accesses arrive through the two ops tables, become a word index and
// touch the ccm or analog array, while the row tables supply trace names, read-only masks and
// reset values. Frequency queries come in through the class hook and work from a PLL or fixed
// source down through the dividers, reading the arrays afresh each time, so no result is cached.
// Reset must have filled the arrays first, as zeroed registers describe a different clock setup.
inline constexpr char TYPE_IMX6UL_CCM[] = "imx6ul.ccm";

constexpr int CCM_MAX = 0x8c / 4;
constexpr int CCM_ANALOG_MAX = 4096;

ZOVA_TRACE_EVENT(ccm_entry, "");
// Emitted at each stage of a computation, not once per query. A CLK_IPG query on the reset values
// logs 528000000, 396000000, 99000000 and 49500000 before ccm_clock_freq reports the result.
ZOVA_TRACE_EVENT(ccm_freq, "freq = %u");
ZOVA_TRACE_EVENT(ccm_clock_freq, "(Clock = %d) = %u");
ZOVA_TRACE_EVENT(ccm_read_reg, "reg[%s] => 0x%08x");
ZOVA_TRACE_EVENT(ccm_write_reg, "reg[%s] <= 0x%08x");

// Turns a byte offset into a word index, so reg(0x14) is 5. The index does not say which array it
// belongs to: CBCDR is for ccm, PLL_SYS and PFD_528 are for analog.
constexpr int reg(hwaddr offset) { return int(offset / 4); }

// The CCM words the clock computation reads.
constexpr int CBCDR = reg(0x14), CBCMR = reg(0x18), CSCMR1 = reg(0x1c);

// The read_only mask holds against guest writes alone. Reset stores its value whole, which is how
// a read-only bit comes to be 1.
struct NamedReg {
    hwaddr offset;
    // Null in analog_unnamed_resets, a table never given to find_reg; the name functions build a
    // string from this pointer without a check.
    const char* name;
    uint32_t read_only;
    uint32_t reset;
};

// Offsets 0x40, 0x44, 0x4c and 0x84 have no row. They still have storage, accept all bits written
// and show in traces as a bare index.
constexpr NamedReg ccm_regs[] = {
    {0x00, "CCR", 0xf01fef80, 0x0401167f},    {0x04, "CCDR", 0xfffeffff, 0},
    {0x08, "CSR", 0xffffffff, 0x10},          {0x0c, "CCSR", 0xfffffef2, 0x100},
    {0x10, "CACRR", 0xfffffff8, 0},           {0x14, "CBCDR", 0xc1f8e000, 0x00018d00},
    {0x18, "CBCMR", 0xfc03cfff, 0x24860324},  {0x1c, "CSCMR1", 0x80700000, 0x04900080},
    {0x20, "CSCMR2", 0xe01ff003, 0x03192f06}, {0x24, "CSCDR1", 0xfe00c780, 0x00490b00},
    {0x28, "CS1CDR", 0xfe00fe00, 0x0ec102c1}, {0x2c, "CS2CDR", 0xf8007000, 0x000336c1},
    {0x30, "CDCDR", 0xf00fffff, 0x33f71f92},  {0x34, "CHSCCDR", 0xfffc01ff, 0x000248a4},
    {0x38, "CSCDR2", 0xfe0001ff, 0x00029b48}, {0x3c, "CSCDR3", 0xffffc1ff, 0x00014841},
    {0x48, "CDHIPR", 0xffffffff, 0},          {0x50, "CTOR", 0, 0},
    {0x54, "CLPCR", 0xf39ff01c, 0x79},        {0x58, "CISR", 0xfb85ffbe, 0},
    {0x5c, "CIMR", 0xfb85ffbf, 0xffffffff},   {0x60, "CCOSR", 0xfe00fe00, 0x000a0001},
    {0x64, "CGPR", 0xfffc3fea, 0x0000fe62},   {0x68, "CCGR0", 0, 0xffffffff},
    {0x6c, "CCGR1", 0, 0xffffffff},           {0x70, "CCGR2", 0, 0xfc3fffff},
    {0x74, "CCGR3", 0, 0xffffffff},           {0x78, "CCGR4", 0, 0xffffffff},
    {0x7c, "CCGR5", 0, 0xffffffff},           {0x80, "CCGR6", 0, 0xffffffff},
    {0x88, "CMEOR", 0xafffff1f, 0xffffffff},
};

// Rows give the plain address of a register. imx6ul_analog_decode folds set, clear and toggle
// addresses onto it before a write looks up its mask, so those need no rows.
constexpr NamedReg analog_regs[] = {
    {0x000, "PLL_ARM", 0xfff60f80, 0x80013063},
    {0x010, "PLL_USB1", 0xfffe0fbc, 0x80012000},
    {0x020, "PLL_USB2", 0xfffe0fbc, 0x80012000},
    {0x030, "PLL_SYS", 0xfffa0ffe, 0x80013001},
    {0x040, "PLL_SYS_SS", 0, 0},
    {0x050, "PLL_SYS_NUM", 0xc0000000, 0},
    {0x060, "PLL_SYS_DENOM", 0xc0000000, 0x12},
    {0x070, "PLL_AUDIO", 0xffe20f80, 0x80011006},
    {0x080, "PLL_AUDIO_NUM", 0xc0000000, 0x05f5e100},
    {0x090, "PLL_AUDIO_DENOM", 0xc0000000, 0x2964619c},
    {0x0a0, "PLL_VIDEO", 0xffe20f80, 0x8001100c},
    {0x0b8, "PLL_VIDEO_NUM", 0xc0000000, 0x05f5e100},
    {0x0c0, "PLL_VIDEO_DENOM", 0xc0000000, 0x10a24447},
    {0x0e0, "PLL_ENET", 0xffc20ff0, 0x80011001},
    {0x0f0, "PFD_480", 0x40404040, 0x1311100c},
    {0x100, "PFD_528", 0x40404040, 0x1018101b},
    {0x110, "PMU_REG_1P1", 0, 0x1073},
    {0x120, "PMU_REG_3P0", 0, 0xf74},
    {0x130, "PMU_REG_2P5", 0, 0x1073},
    {0x140, "PMU_REG_CORE", 0, 0x00482012},
    {0x150, "MISC0", 0x01fe8306, 0x04000000},
    {0x160, "PMU_MISC1", 0x07fcede0, 0},
    {0x170, "MISC2", 0x005f5f5f, 0x00272727},
    {0x260, "USB_ANALOG_DIGPROG", 0, 0x00640000},
};

// Words of the analog block that have no name but a reset value.
constexpr NamedReg analog_unnamed_resets[] = {
    {0x180, nullptr, 0, 1}, {0x190, nullptr, 0, 1}, {0x1a0, nullptr, 0, 0x01000004}, {0x1b0, nullptr, 0, 0},
    {0x1c0, nullptr, 0, 0}, {0x1d0, nullptr, 0, 0}, {0x1f0, nullptr, 0, 2},          {0x200, nullptr, 0, 0x01000004},
    {0x210, nullptr, 0, 0}, {0x250, nullptr, 0, 2}, {0x26c, nullptr, 0, 0x00004009}, {0x290, nullptr, 0, 0},
};

// Registers whose set, clear and toggle aliases follow them; those with a name give the alias names.
constexpr hwaddr analog_aliased[] = {0x000, 0x010, 0x020, 0x030, 0x070, 0x0a0, 0x0e0, 0x0f0, 0x100,
                                     0x150, 0x160, 0x170, 0x1a0, 0x1b0, 0x1f0, 0x200, 0x210, 0x250};
// More words whose aliases read but do not write.
constexpr hwaddr analog_read_aliased[] = {0x180, 0x190, 0x290};
// A byte offset, like the entries of analog_aliased; the two constants after it are word indexes.
constexpr hwaddr PLL_VIDEO = 0x0a0;
constexpr int PLL_SYS = reg(0x030);
constexpr int PFD_528 = reg(0x100);

// The handlers index both arrays without a bounds check, relying on regions created with the same
// lengths: 0x8c bytes for ccm, 0x4000 for analog. An aliased register lives in one word, so writes
// to 0x034, 0x038 and 0x03c all change analog[12].
struct IMX6ULCCMState : IMXCCMState {
    MemoryRegion container;
    MemoryRegion ioccm;
    MemoryRegion ioanalog;
    uint32_t ccm[CCM_MAX] = {};
    uint32_t analog[CCM_ANALOG_MAX] = {};
};

// Null means the word has no row, which the callers treat as nameless and fully writable.
const NamedReg* find_reg(std::span<const NamedReg> table, hwaddr offset) {
    for (const NamedReg& r : table) {
        if (r.offset == offset) {
            return &r;
        }
    }
    return nullptr;
}

// Returns a temporary string, so callers take c_str() inside the trace call, while it still
// exists. Offset 0x40 has no row and gives "16 ?".
std::string imx6ul_ccm_reg_name(uint32_t index) {
    if (const NamedReg* r = find_reg(ccm_regs, hwaddr(index) * 4)) {
        return r->name;
    }
    return string_printf("%u ?", index);
}

uint32_t imx6ul_ccm_mask(uint32_t index) {
    const NamedReg* r = find_reg(ccm_regs, hwaddr(index) * 4);
    return r ? r->read_only : 0;
}

enum class AliasOp { Plain, Set, Clear, Toggle };

// The word an analog offset names and what a write there does. `reading` also accepts the read-only aliases.
uint32_t imx6ul_analog_decode(hwaddr offset, bool reading, AliasOp* op) {
    for (hwaddr base : analog_aliased) {
        // PLL_VIDEO toggles at 0x0b0, the other registers at 0xc past their base.
        const hwaddr toggle = base == PLL_VIDEO ? base + 0x10 : base + 0xc;
        if (offset == base + 4 || offset == base + 8 || offset == toggle) {
            *op = offset == base + 4 ? AliasOp::Set : offset == base + 8 ? AliasOp::Clear : AliasOp::Toggle;
            return uint32_t(base / 4);
        }
    }
    // A read of 0x184 returns the word of 0x180. A write skips this step and goes to word 97,
    // which reads of 0x184 never show.
    if (reading) {
        for (hwaddr base : analog_read_aliased) {
            if (offset > base && offset <= base + 0xc) {
                *op = AliasOp::Plain;
                return uint32_t(base / 4);
            }
        }
    }
    *op = AliasOp::Plain;
    return uint32_t(offset / 4);
}

// Names the address used, not the word reached: a read of 0x034 is traced as PLL_SYS_SET. Without
// a row the raw index is printed, so 0x1a4, which decodes to word 104, shows as "105 ?".
std::string imx6ul_analog_reg_name(hwaddr offset) {
    AliasOp op;
    const uint32_t index = imx6ul_analog_decode(offset, false, &op);
    const NamedReg* r = find_reg(analog_regs, hwaddr(index) * 4);
    if (!r) {
        return string_printf("%u ?", uint32_t(offset / 4));
    }
    switch (op) {
    case AliasOp::Plain: return r->name;
    case AliasOp::Set: return std::string(r->name) + "_SET";
    case AliasOp::Clear: return std::string(r->name) + "_CLR";
    case AliasOp::Toggle: return std::string(r->name) + "_TOG";
    }
    return r->name;
}

// Expects the decoded index, so that a write through an alias obeys the mask of its base register.
uint32_t imx6ul_analog_mask(uint32_t index) {
    const NamedReg* r = find_reg(analog_regs, hwaddr(index) * 4);
    return r ? r->read_only : 0;
}

// Bits 12 and 13 of CBCMR pick the source. Settings 2 and 3 give 0, which the caller divides but
// never divides by, so it passes through as a stopped clock.
uint64_t imx6ul_ccm_get_periph_clk2_sel_clk(IMX6ULCCMState* s) {
    switch ((s->ccm[CBCMR] >> 12) & 3) {
    case 0: return 480'000'000;
    case 1: return 24'000'000;
    case 2: return 0;
    default:
        log_guest_error("[imx6ul.ccm]imx6ul_ccm_get_periph_clk2_sel_clk: unsupported PERIPH_CLK2_SEL value 3\n");
        return 0;
    }
}

// Uses 64 bits because a PFD multiplies before it divides: 528,000,000 * 18 is 9,504,000,000, too
// large for 32.
uint64_t imx6ul_ccm_get_periph_clk(IMX6ULCCMState* s) {
    uint64_t freq;
    if (s->ccm[CBCDR] & (1u << 25)) {
        // Divider fields hold the divisor minus one, so none can divide by zero; a field of 1
        // halves 480 MHz to 240 MHz.
        freq = imx6ul_ccm_get_periph_clk2_sel_clk(s) / (((s->ccm[CBCDR] >> 27) & 7) + 1);
    } else {
        const uint64_t pll2 = (s->analog[PLL_SYS] & 1) ? 528'000'000 : 480'000'000;
        trace_ccm_freq(uint32_t(pll2));
        // A PFD fraction of 0 has no defined output; the clock then reads as stopped.
        auto pfd = [pll2](uint64_t frac) { return frac ? pll2 * 18 / frac : 0; };
        // PFD_528 resets to 0x1018101b: the fraction here is 0x18 = 24, so pfd2 is 528 MHz * 18 /
        // 24 = 396 MHz. The low one is 0x1b = 27, which makes pfd0 352 MHz.
        const uint64_t pfd2 = pfd((s->analog[PFD_528] >> 16) & 0x3f);
        const uint64_t pfd0 = pfd(s->analog[PFD_528] & 0x3f);
        switch ((s->ccm[CBCMR] >> 18) & 3) {
        case 0: freq = pll2; break;
        case 1: freq = pfd2; break;
        case 2: freq = pfd0; break;
        default: freq = pfd2 / 2; break;
        }
    }
    trace_ccm_freq(uint32_t(freq));
    return freq;
}

// Two dividers in a row. CBCDR resets with 3 in the first field and 1 in the second: 396 MHz / 4 =
// 99 MHz, then / 2 = 49.5 MHz.
uint64_t imx6ul_ccm_get_ipg_clk(IMX6ULCCMState* s) {
    const uint64_t ahb = imx6ul_ccm_get_periph_clk(s) / (((s->ccm[CBCDR] >> 10) & 7) + 1);
    trace_ccm_freq(uint32_t(ahb));
    const uint64_t ipg = ahb / (((s->ccm[CBCDR] >> 8) & 3) + 1);
    trace_ccm_freq(uint32_t(ipg));
    return ipg;
}

// The downcast holds because this function is installed in the class of imx6ul.ccm alone. An
// unsupported clock is logged and yields 0, the same as CLK_NONE.
uint32_t imx6ul_ccm_get_clock_frequency(IMXCCMState* dev, IMXClk clock) {
    IMX6ULCCMState* s = static_cast<IMX6ULCCMState*>(dev);
    uint32_t freq = 0;
    switch (clock) {
    case CLK_NONE: break;
    case CLK_IPG: freq = uint32_t(imx6ul_ccm_get_ipg_clk(s)); break;
    case CLK_IPG_HIGH: {
        // Bit 6 swaps the IPG clock for a fixed 24 MHz and the low six bits divide by 1 to 64: bit
        // 6 with a field of 3 gives 6 MHz. At reset both are 0, so the result equals CLK_IPG.
        const uint64_t source = (s->ccm[CSCMR1] & (1u << 6)) ? 24'000'000 : imx6ul_ccm_get_ipg_clk(s);
        freq = uint32_t(source / ((s->ccm[CSCMR1] & 0x3f) + 1));
        trace_ccm_freq(freq);
        break;
    }
    case CLK_32k: freq = 32768; break;
    case CLK_HIGH_DIV: freq = 3'000'000; break;
    case CLK_HIGH: freq = 24'000'000; break;
    default: log_guest_error("[imx6ul.ccm]imx6ul_ccm_get_clock_frequency: unsupported clock %d\n", int(clock)); break;
    }
    trace_ccm_clock_freq(int(clock), freq);
    return freq;
}

// Stores past the masks, as read-only bits need their values too. Rows whose reset value is 0 do
// real work here, since the loops assign listed words only.
void imx6ul_ccm_reset(IMX6ULCCMState* s) {
    trace_ccm_entry();
    for (const NamedReg& r : ccm_regs) {
        s->ccm[r.offset / 4] = r.reset;
    }
    for (const NamedReg& r : analog_regs) {
        s->analog[r.offset / 4] = r.reset;
    }
    for (const NamedReg& r : analog_unnamed_resets) {
        s->analog[r.offset / 4] = r.reset;
    }
}

uint64_t imx6ul_ccm_read(IMX6ULCCMState* s, hwaddr offset, unsigned) {
    const uint32_t index = uint32_t(offset >> 2);
    const uint32_t value = s->ccm[index];
    trace_ccm_read_reg(imx6ul_ccm_reg_name(index).c_str(), value);
    return value;
}

void imx6ul_ccm_write(IMX6ULCCMState* s, hwaddr offset, uint64_t v, unsigned) {
    const uint32_t index = uint32_t(offset >> 2);
    trace_ccm_write_reg(imx6ul_ccm_reg_name(index).c_str(), uint32_t(v));
    const uint32_t mask = imx6ul_ccm_mask(index);
    // Writable bits come from the guest, the others from the stored word. Writing 0xff to CACRR
    // after reset stores 7, as its mask is 0xfffffff8; CSR is wholly read-only and stays 0x10.
    s->ccm[index] = (uint32_t(v) & ~mask) | (s->ccm[index] & mask);
}

uint64_t imx6ul_analog_read(IMX6ULCCMState* s, hwaddr offset, unsigned) {
    AliasOp op;
    const uint32_t value = s->analog[imx6ul_analog_decode(offset, true, &op)];
    trace_ccm_read_reg(imx6ul_analog_reg_name(offset).c_str(), value);
    return value;
}

void imx6ul_analog_write(IMX6ULCCMState* s, hwaddr offset, uint64_t v, unsigned) {
    AliasOp op;
    const uint32_t index = imx6ul_analog_decode(offset, false, &op);
    trace_ccm_write_reg(imx6ul_analog_reg_name(offset).c_str(), uint32_t(v));
    const uint32_t mask = imx6ul_analog_mask(index);
    // Masking before the switch protects read-only bits in all four operations. Writing 0xffffffff
    // to 0x008, the clear address of PLL_ARM, turns its reset value 0x80013063 into 0x80000000.
    const uint32_t value = uint32_t(v) & ~mask;
    uint32_t& word = s->analog[index];
    switch (op) {
    case AliasOp::Plain: word = value | (word & mask); break;
    case AliasOp::Set: word |= value; break;
    case AliasOp::Clear: word &= ~value; break;
    case AliasOp::Toggle: word ^= value; break;
    }
}

// Aligned four-byte accesses let the handlers ignore the size and divide the offset by 4 without
// loss.
constexpr MemoryRegionOps imx6ul_ccm_ops{
    .read = hook<imx6ul_ccm_read>,
    .write = hook<imx6ul_ccm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

constexpr MemoryRegionOps imx6ul_analog_ops{
    .read = hook<imx6ul_analog_read>,
    .write = hook<imx6ul_analog_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// The container is the one region given to the bus. Clock registers take its first 0x8c bytes and
// the analog block its upper half; the space between has no handler.
void imx6ul_ccm_init(IMX6ULCCMState* s) {
    memory_region_init_container(&s->container, s, TYPE_IMX6UL_CCM, 0x8000);
    memory_region_init_with_ops(&s->ioccm, s, &imx6ul_ccm_ops, s, "imx6ul.ccm.ccm", CCM_MAX * 4);
    memory_region_attach_subregion(&s->container, 0, &s->ioccm);
    memory_region_init_with_ops(&s->ioanalog, s, &imx6ul_analog_ops, s, "imx6ul.ccm.analog", CCM_ANALOG_MAX * 4);
    memory_region_attach_subregion(&s->container, 0x4000, &s->ioanalog);
    sysbus_init_mmio(s, &s->container);
}

// Frequencies are computed from these two arrays, so nothing else needs saving. Their lengths are
// part of the saved layout.
constexpr VMStateField imx6ul_ccm_fields[] = {VMSTATE(IMX6ULCCMState, ccm), VMSTATE(IMX6ULCCMState, analog)};
constexpr VMStateDescription vmstate_imx6ul_ccm{
    .name = TYPE_IMX6UL_CCM,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx6ul_ccm_fields,
};

void imx6ul_ccm_class_init(IMXCCMClass* k) {
    k->reset = hook<imx6ul_ccm_reset>;
    k->vmsd = &vmstate_imx6ul_ccm;
    k->desc = "i.MX6UL Clock Control Module";
    // imx_ccm_clock_hz calls through this hook and would return 0 for the device without it.
    k->get_clock_frequency = imx6ul_ccm_get_clock_frequency;
}

const TypeRegistration<IMX6ULCCMState, IMXCCMClass> imx6ul_ccm_type{{
    .name = TYPE_IMX6UL_CCM,
    .parent = TYPE_IMX_CCM,
    .instance_init = hook<imx6ul_ccm_init>,
    .class_init = hook<imx6ul_ccm_class_init>,
}};

}  // namespace
}  // namespace zova
