// imx6.ccm: the clock control module of the i.MX6 with the analog block (PLLs, PFDs, regulators) beside it and that
// block's set, clear and toggle aliases. The timers' clock rates follow from the PLL, PFD and divider fields.

#include <cinttypes>
#include <cstring>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/imx_ccm.h"

namespace zova {
namespace {

// Keeps two arrays of guest-written words, one for the clock controller and one for the analog
// block, and works out clock rates from them on request. Nothing is cached: each frequency query
// reads the current PLL, PFD and divider fields, so a register write takes effect at the next
// query. The query goes from the PLL through the selected PFD to the peripheral clock, then
// through two dividers to the IPG clock. Analog accesses first pass through an alias decoder, so
// several offsets act on one stored word.
inline constexpr char TYPE_IMX6_CCM[] = "imx6.ccm";

// Both limits are byte sizes turned into word counts, and imx6_ccm_init sizes the windows from
// them, so an in-window offset is always a valid array index.
constexpr int CCM_MAX = 0x8c / 4;
constexpr int CCM_ANALOG_MAX = 0x264 / 4;

// Each value is a word index, the byte offset divided by 4. Explicit values mark the places where
// the numbering skips a gap, so a name inserted without one shifts those after it.
enum : int {
    CCM_CCR,
    CCM_CCDR,
    CCM_CSR,
    CCM_CCSR,
    CCM_CACRR,
    CCM_CBCDR,
    CCM_CBCMR,
    CCM_CSCMR1,
    CCM_CSCMR2,
    CCM_CSCDR1,
    CCM_CS1CDR,
    CCM_CS2CDR,
    CCM_CDCDR,
    CCM_CHSCCDR,
    CCM_CSCDR2,
    CCM_CSCDR3,
    CCM_CDHIPR = 0x48 / 4,
    CCM_CTOR = 0x50 / 4,
    CCM_CLPCR,
    CCM_CISR,
    CCM_CIMR,
    CCM_CCOSR,
    CCM_CGPR,
    CCM_CCGR0,
    CCM_CCGR1,
    CCM_CCGR2,
    CCM_CCGR3,
    CCM_CCGR4,
    CCM_CCGR5,
    CCM_CCGR6,
    CCM_CMEOR = 0x88 / 4,
};

// Turns a byte offset of the analog block into a word index; 0x030 gives 12.
constexpr int analog(hwaddr offset) { return int(offset / 4); }
constexpr int PLL_SYS = analog(0x030);
constexpr int PFD_528 = analog(0x100);

// The registers of the analog block that have set, clear and toggle aliases after them. The video PLL's toggle
// alias sits one word further on.
constexpr hwaddr analog_aliased[] = {0x000, 0x010, 0x020, 0x030, 0x070, 0x0a0, 0x0d0, 0x0e0, 0x0f0, 0x100,
                                     0x150, 0x160, 0x170, 0x1a0, 0x1b0, 0x1f0, 0x200, 0x210, 0x250};
constexpr hwaddr PLL_VIDEO = 0x0a0;

// The two windows live inside container, so a board maps a single region and gets both.
struct IMX6CCMState : IMXCCMState {
    MemoryRegion container;
    MemoryRegion ioccm;
    MemoryRegion ioanalog;
    uint32_t ccm[CCM_MAX] = {};
    uint32_t analog[CCM_ANALOG_MAX] = {};
};

// Gives the peripheral clock in Hz. With the reset values the PLL runs at 528 MHz, and the PFD
// fractions are 27 (pfd0) and 24 (pfd2), which give 352 MHz and 396 MHz; the selector is 0, so the
// result is the PLL's 528 MHz. The arithmetic is 64-bit because 528 MHz times 18 does not fit in
// 32 bits.
uint64_t imx6_ccm_get_periph_clk(IMX6CCMState* s) {
    const uint64_t pll2 = (s->analog[PLL_SYS] & 1) ? 528'000'000 : 480'000'000;
    const uint64_t pfd0 = s->analog[PFD_528] & 0x3f;
    const uint64_t pfd2 = (s->analog[PFD_528] >> 16) & 0x3f;
    // A PFD fraction of 0 has no defined output; the clock then reads as stopped.
    auto pfd = [pll2](uint64_t frac) { return frac ? pll2 * 18 / frac : 0; };
    // Two bits choose the source, so the default case is exactly the value 3, which takes half of
    // pfd2.
    switch ((s->ccm[CCM_CBCMR] >> 18) & 3) {
    case 0: return pll2;
    case 1: return pfd(pfd2);
    case 2: return pfd(pfd0);
    default: return pfd(pfd2) / 2;
    }
}

// Divides by two fields that hold the divisor minus one, so neither division can be by zero. At
// reset CBCDR is 0x00018d40: the fields are 3 and 1, giving 528 / 4 = 132 MHz and then 132 / 2 =
// 66 MHz. A stopped peripheral clock gives 0.
uint64_t imx6_ccm_get_ipg_clk(IMX6CCMState* s) {
    const uint64_t ahb = imx6_ccm_get_periph_clk(s) / (((s->ccm[CCM_CBCDR] >> 10) & 7) + 1);
    return ahb / (((s->ccm[CCM_CBCDR] >> 8) & 3) + 1);
}

uint32_t imx6_ccm_get_clock_frequency(IMXCCMState* dev, IMXClk clock) {
    // The downcast holds because this function is installed only in the class of imx6.ccm, whose
    // instances are IMX6CCMState.
    IMX6CCMState* s = static_cast<IMX6CCMState*>(dev);
    switch (clock) {
    case CLK_NONE: return 0;
    case CLK_IPG: return uint32_t(imx6_ccm_get_ipg_clk(s));
    // A further divisor in the low six bits, again stored minus one; it is 0 at reset, so this
    // clock then equals the IPG clock.
    case CLK_IPG_HIGH: return uint32_t(imx6_ccm_get_ipg_clk(s) / ((s->ccm[CCM_CSCMR1] & 0x3f) + 1));
    // This rate and the two below are fixed and do not depend on the registers.
    case CLK_32k: return 32768;
    case CLK_HIGH_DIV: return 3'000'000;
    case CLK_HIGH: return 24'000'000;
    default: log_guest_error("[imx6.ccm]imx6_ccm_get_clock_frequency: unsupported clock %d\n", int(clock)); return 0;
    }
}

// Loads listed words only, by index. A word without an entry keeps its contents over a reset, so a
// new register that needs a reset value must be added to one of the tables.
void imx6_ccm_reset(IMX6CCMState* s) {
    struct Value {
        int index;
        uint32_t value;
    };
    static constexpr Value ccm_values[] = {
        {CCM_CCR, 0x040116ff},    {CCM_CCDR, 0},
        {CCM_CSR, 0x10},          {CCM_CCSR, 0x100},
        {CCM_CACRR, 0},           {CCM_CBCDR, 0x00018d40},
        {CCM_CBCMR, 0x00022324},  {CCM_CSCMR1, 0x00f00000},
        {CCM_CSCMR2, 0x02b92f06}, {CCM_CSCDR1, 0x00490b00},
        {CCM_CS1CDR, 0x0ec102c1}, {CCM_CS2CDR, 0x000736c1},
        {CCM_CDCDR, 0x33f71f92},  {CCM_CHSCCDR, 0x0002a150},
        {CCM_CSCDR2, 0x0002a150}, {CCM_CSCDR3, 0x00014841},
        {CCM_CDHIPR, 0},          {CCM_CTOR, 0},
        {CCM_CLPCR, 0x79},        {CCM_CISR, 0},
        {CCM_CIMR, 0xffffffff},   {CCM_CCOSR, 0x000a0001},
        {CCM_CGPR, 0x0000fe62},   {CCM_CCGR0, 0xffffffff},
        {CCM_CCGR1, 0xffffffff},  {CCM_CCGR2, 0xfc3fffff},
        {CCM_CCGR3, 0xffffffff},  {CCM_CCGR4, 0xffffffff},
        {CCM_CCGR5, 0xffffffff},  {CCM_CCGR6, 0xffffffff},
        {CCM_CMEOR, 0xffffffff},
    };
    // Alias offsets need no entries, since they have no storage in use of their own; only the base
    // words matter.
    static constexpr Value analog_values[] = {
        {analog(0x000), 0x80013042}, {analog(0x010), 0x80012000}, {analog(0x020), 0x80012000},
        {analog(0x030), 0x80013001}, {analog(0x040), 0},          {analog(0x050), 0},
        {analog(0x060), 0x00000012}, {analog(0x070), 0x80011006}, {analog(0x080), 0x05f5e100},
        {analog(0x090), 0x2964619c}, {analog(0x0a0), 0x8001100c}, {analog(0x0b8), 0x05f5e100},
        {analog(0x0c0), 0x10a24447}, {analog(0x0d0), 0x80010000}, {analog(0x0e0), 0x80011001},
        {analog(0x0f0), 0x1311100c}, {analog(0x100), 0x1018101b}, {analog(0x110), 0x00001073},
        {analog(0x120), 0x00000f74}, {analog(0x130), 0x00005071}, {analog(0x140), 0x00402010},
        {analog(0x150), 0x04000080}, {analog(0x160), 0},          {analog(0x170), 0x00272727},
        {analog(0x1a0), 0x00000004}, {analog(0x1b0), 0},          {analog(0x1c0), 0},
        {analog(0x1d0), 0},          {analog(0x1f0), 0x00000002}, {analog(0x200), 0x00000004},
        {analog(0x210), 0},          {analog(0x250), 0x00000002}, {analog(0x260), 0x00630000},
    };
    for (const Value& v : ccm_values) {
        s->ccm[v.index] = v.value;
    }
    for (const Value& v : analog_values) {
        s->analog[v.index] = v.value;
    }
}

// No range check is needed: the window is exactly as long as the array, and accesses are aligned
// 4-byte ones.
uint64_t imx6_ccm_read(IMX6CCMState* s, hwaddr offset, unsigned) { return s->ccm[offset >> 2]; }

void imx6_ccm_write(IMX6CCMState* s, hwaddr offset, uint64_t value, unsigned) { s->ccm[offset >> 2] = uint32_t(value); }

// What an offset of the analog block acts on: the word and the operation.
enum class AliasOp { Plain, Set, Clear, Toggle };

// Returns the index of the word to act on and puts the operation in op, which is set on every
// path. For example, 0x104 gives the word of 0x100 with Set, and 0x108 the same word with Clear. A
// base offset, or a register without aliases such as 0x040, matches nothing in the loop and comes
// out as Plain.
int imx6_analog_decode(hwaddr offset, AliasOp* op) {
    for (hwaddr base : analog_aliased) {
        const hwaddr toggle = base == PLL_VIDEO ? base + 0x10 : base + 0xc;
        if (offset == base + 4) {
            *op = AliasOp::Set;
            return analog(base);
        }
        if (offset == base + 8) {
            *op = AliasOp::Clear;
            return analog(base);
        }
        if (offset == toggle) {
            *op = AliasOp::Toggle;
            return analog(base);
        }
    }
    *op = AliasOp::Plain;
    return analog(offset);
}

// Reading an alias gives the base register's value; the operation matters only for writes.
uint64_t imx6_analog_read(IMX6CCMState* s, hwaddr offset, unsigned) {
    AliasOp op;
    return s->analog[imx6_analog_decode(offset, &op)];
}

void imx6_analog_write(IMX6CCMState* s, hwaddr offset, uint64_t v, unsigned) {
    AliasOp op;
    // A reference to the base word, so each operation below changes the stored register in place.
    // Writing 1 to 0x034 sets bit 0 of the word at 0x030 and selects 528 MHz; writing 1 to 0x038
    // clears it and selects 480 MHz.
    uint32_t& word = s->analog[imx6_analog_decode(offset, &op)];
    const uint32_t value = uint32_t(v);
    switch (op) {
    case AliasOp::Plain: word = value; break;
    case AliasOp::Set: word |= value; break;
    case AliasOp::Clear: word &= ~value; break;
    case AliasOp::Toggle: word ^= value; break;
    }
}

constexpr MemoryRegionOps imx6_ccm_ops{
    .read = hook<imx6_ccm_read>,
    .write = hook<imx6_ccm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

constexpr MemoryRegionOps imx6_analog_ops{
    .read = hook<imx6_analog_read>,
    .write = hook<imx6_analog_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// Lays out the 0x5000-byte container with the clock controller at 0 and the analog block at
// 0x4000. Only the container is offered to the board.
void imx6_ccm_init(IMX6CCMState* s) {
    memory_region_init_container(&s->container, s, TYPE_IMX6_CCM, 0x5000);
    memory_region_init_with_ops(&s->ioccm, s, &imx6_ccm_ops, s, "imx6.ccm.ccm", CCM_MAX * 4);
    memory_region_attach_subregion(&s->container, 0, &s->ioccm);
    memory_region_init_with_ops(&s->ioanalog, s, &imx6_analog_ops, s, "imx6.ccm.analog", CCM_ANALOG_MAX * 4);
    memory_region_attach_subregion(&s->container, 0x4000, &s->ioanalog);
    sysbus_init_mmio(s, &s->container);
}

// The two arrays are enough, because clock rates are derived from them at each query.
constexpr VMStateField imx6_ccm_fields[] = {VMSTATE(IMX6CCMState, ccm), VMSTATE(IMX6CCMState, analog)};
constexpr VMStateDescription vmstate_imx6_ccm{
    .name = TYPE_IMX6_CCM,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx6_ccm_fields,
};

// Besides the usual device hooks, this fills in get_clock_frequency, through which code holding
// only the base class asks for a rate.
void imx6_ccm_class_init(IMXCCMClass* k) {
    k->reset = hook<imx6_ccm_reset>;
    k->vmsd = &vmstate_imx6_ccm;
    k->desc = "i.MX6 Clock Control Module";
    k->get_clock_frequency = imx6_ccm_get_clock_frequency;
}

// Names IMXCCMClass as the class type, because class_init writes the clock query into it.
const TypeRegistration<IMX6CCMState, IMXCCMClass> imx6_ccm_type{{
    .name = TYPE_IMX6_CCM,
    .parent = TYPE_IMX_CCM,
    .instance_init = hook<imx6_ccm_init>,
    .class_init = hook<imx6_ccm_class_init>,
}};

}  // namespace
}  // namespace zova
