// imx.ccm, imx25.ccm, imx31.ccm: the base of the i.MX clock control modules with the PLL formula they share, and
// the CCMs of the i.MX25 and i.MX31, whose peripheral clock follows from their PLL and divider registers.

#include "hw/misc/imx_ccm.h"

#include <cinttypes>
#include <cstring>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"

namespace zova {

// Answers clock queries for any i.MX clock module by calling the hook in the device's class; a
// null device or a class without a hook gives 0. The i.MX25 and i.MX31 hooks work forward from a
// reference clock, through the shared PLL formula unless it is bypassed, and then through divider
// fields. Each query uses the registers as they stand, filled by reset and changed by guest
// writes, so a new setting shows in the next query without any notification.
uint32_t imx_ccm_clock_hz(IMXCCMState* dev, IMXClk clock) {
    if (!dev) {
        return 0;
    }
    const IMXCCMClass* klass = IMX_CCM_GET_CLASS(dev);
    return klass->get_clock_frequency ? klass->get_clock_frequency(dev, clock) : 0;
}

// Computes 2 * ref * (mfi + mfn / mfd) / pd in integers, counting in units of 1024 Hz. Unscaled, 2
// * 24,000,000 * 133 would already overflow 32 bits. For 0x800b2c01 at 24 MHz the fields give mfn
// 1, mfi 11, mfd 12 and pd 1: 2 * 23437 * 133 / 12 = 519520, and shifted back 531,988,480 Hz. The
// shifts and the division round down, hence slightly less than 532 MHz. A reference of 0 gives 0.
uint32_t imx_ccm_pll_hz(uint32_t pllreg, uint32_t ref_hz) {
    // The numerator is a signed 10-bit field.
    int32_t mfn = int32_t(pllreg & 0x3ff);
    // Bit 9 is the sign: 0x3ff becomes -1 and 0x200 becomes -512. The later cast to unsigned still
    // adds correctly as long as the whole sum is not negative.
    if (mfn & 0x200) {
        mfn -= 0x400;
    }
    uint32_t mfi = (pllreg >> 10) & 0xf;
    // Field values below 5 count as 5.
    mfi = mfi <= 5 ? 5 : mfi;
    // This field and the next hold the divisor minus one, so the division below never meets a
    // zero.
    const uint32_t mfd = ((pllreg >> 16) & 0x3ff) + 1;
    const uint32_t pd = ((pllreg >> 26) & 0xf) + 1;
    return ((2 * (ref_hz >> 10) * (mfi * mfd + uint32_t(mfn))) / (mfd * pd)) << 10;
}

namespace {

inline constexpr char TYPE_IMX25_CCM[] = "imx25.ccm";
inline constexpr char TYPE_IMX31_CCM[] = "imx31.ccm";

constexpr uint32_t CKIH_FREQ = 26'000'000;  // the i.MX31 reference
constexpr uint32_t CKIL_FREQ = 32'768;
constexpr uint32_t IMX25_REF_FREQ = 24'000'000;

// The i.MX25.

constexpr int IMX25_CCM_MAX_REG = 28;
// Word indexes, not byte offsets: CCTL is register 2, at offset 8.
enum : int { IMX25_CCM_MPCTL, IMX25_CCM_UPCTL, IMX25_CCM_CCTL };
constexpr uint32_t CCTL_MPLL_BYPASS = 1u << 22;
constexpr uint32_t CCTL_ARM_SRC = 1u << 13;

struct IMX25CCMState : IMXCCMState {
    MemoryRegion iomem;
    uint32_t reg[IMX25_CCM_MAX_REG] = {};
};

// On the reset values the PLL gives 531,988,480 Hz. CCTL, 0xd0030000, then divides by 4 and by 2,
// and the final shift halves once more: 132,997,120, then 66,498,560, then 33,249,280 Hz.
uint32_t imx25_ccm_get_ipg_clk(IMX25CCMState* s) {
    const uint32_t cctl = s->reg[IMX25_CCM_CCTL];
    const uint32_t mpll =
        (cctl & CCTL_MPLL_BYPASS) ? IMX25_REF_FREQ : imx_ccm_pll_hz(s->reg[IMX25_CCM_MPCTL], IMX25_REF_FREQ);
    // CCTL_ARM_SRC takes three quarters of the PLL clock, multiplying first so that the shift
    // loses less than 1 Hz.
    uint32_t mcu = (cctl & CCTL_ARM_SRC) ? (mpll * 3) >> 2 : mpll;
    mcu /= ((cctl >> 30) & 3) + 1;
    const uint32_t ahb = mcu / (((cctl >> 28) & 3) + 1);
    return ahb >> 1;
}

// CLK_IPG_HIGH has no divider of its own here and equals CLK_IPG.
uint32_t imx25_ccm_get_clock_frequency(IMXCCMState* dev, IMXClk clock) {
    IMX25CCMState* s = static_cast<IMX25CCMState*>(dev);
    switch (clock) {
    case CLK_NONE: return 0;
    case CLK_IPG:
    case CLK_IPG_HIGH: return imx25_ccm_get_ipg_clk(s);
    case CLK_32k: return CKIL_FREQ;
    default: log_guest_error("[imx25.ccm]imx25_ccm_get_clock_frequency: unsupported clock %d\n", int(clock)); return 0;
    }
}

// Values are listed in register order, so the third one is CCTL. Table and array share
// IMX25_CCM_MAX_REG, which keeps the copy in bounds.
void imx25_ccm_reset(IMX25CCMState* s) {
    static constexpr uint32_t reset_values[IMX25_CCM_MAX_REG] = {
        0x800b2c01, 0x84042800, 0xd0030000, 0x028a0100, 0x04008100, 0x00000438, 0x01010101,
        0x01010101, 0x01010101, 0x01010101, 0,          0,          0,          0,
        0,          0,          0,          0,          0,          0,          0,
        0,          0x00a00000, 0x0000a030, 0x0000a030, 0x43000000, 0,          0,
    };
    memcpy(s->reg, reset_values, sizeof(s->reg));
}

uint64_t imx25_ccm_read(IMX25CCMState* s, hwaddr offset, unsigned) {
    // 0x70 bytes are the 28 words of reg. The region is 0x1000 bytes long, so this check is what
    // keeps larger offsets out of the array; the write handler needs the same one.
    if (offset < 0x70) {
        return s->reg[offset >> 2];
    }
    log_guest_error("[imx25.ccm]imx25_ccm_read: Bad register at offset 0x%" PRIx64 "\n", uint64_t(offset));
    return 0;
}

void imx25_ccm_write(IMX25CCMState* s, hwaddr offset, uint64_t value, unsigned) {
    if (offset < 0x70) {
        s->reg[offset >> 2] = uint32_t(value);
        return;
    }
    log_guest_error("[imx25.ccm]imx25_ccm_write: Bad register at offset 0x%" PRIx64 "\n", uint64_t(offset));
}

constexpr MemoryRegionOps imx25_ccm_ops{
    .read = hook<imx25_ccm_read>,
    .write = hook<imx25_ccm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    // Only 32-bit accesses reach the registers.
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void imx25_ccm_init(IMX25CCMState* s) {
    memory_region_init_with_ops(&s->iomem, s, &imx25_ccm_ops, s, TYPE_IMX25_CCM, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField imx25_ccm_fields[] = {VMSTATE(IMX25CCMState, reg)};
constexpr VMStateDescription vmstate_imx25_ccm{
    .name = TYPE_IMX25_CCM,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx25_ccm_fields,
};

void imx25_ccm_class_init(IMXCCMClass* k) {
    k->reset = hook<imx25_ccm_reset>;
    k->vmsd = &vmstate_imx25_ccm;
    k->desc = "i.MX25 Clock Control Module";
    k->get_clock_frequency = imx25_ccm_get_clock_frequency;
}

// The i.MX31.

constexpr int IMX31_CCM_MAX_REG = 26;
// Word indexes with gaps at 3, 5 and 7. Those words have storage and reset values, but
// imx31_ccm_write has no case for them.
enum : int {
    IMX31_CCM_CCMR,
    IMX31_CCM_PDR0,
    IMX31_CCM_PDR1,
    IMX31_CCM_MPCTL = 4,
    IMX31_CCM_SPCTL = 6,
    IMX31_CCM_CGR0 = 8,
    IMX31_CCM_CGR1,
    IMX31_CCM_CGR2,
};
constexpr uint32_t CCMR_FPME = 1u << 0;
constexpr uint32_t CCMR_MDS = 1u << 7;
constexpr uint32_t CCMR_MPE = 1u << 3;
constexpr uint32_t CCMR_FPM_MULT = 1u << 26;
constexpr uint32_t CCMR_PRCS_MASK = 0x6;
constexpr uint32_t CCMR_PRCS_FPM = 0x2;  // the reference comes from the frequency multiplier

struct IMX31CCMState : IMXCCMState {
    MemoryRegion iomem;
    uint32_t reg[IMX31_CCM_MAX_REG] = {};
};

// Unless PRCS selects the frequency multiplier, the reference is the fixed 26 MHz. A selected but
// disabled multiplier gives 0, and the bus clock derived from it is 0 too. With CCMR_FPM_MULT set
// the multiplier gives 32,768 * 1024 = 33,554,432 Hz.
uint32_t imx31_ccm_get_pll_ref_clk(IMX31CCMState* s) {
    const uint32_t ccmr = s->reg[IMX31_CCM_CCMR];
    if ((ccmr & CCMR_PRCS_MASK) != CCMR_PRCS_FPM) {
        return CKIH_FREQ;
    }
    if (!(ccmr & CCMR_FPME)) {
        return 0;
    }
    return (ccmr & CCMR_FPM_MULT) ? CKIL_FREQ * 1024 : CKIL_FREQ;
}

// On the reset values the reference is 26 MHz and the PLL gives 155,996,160 Hz. PDR0, 0xff870b48,
// holds 1 in both divider fields, so hclk is 77,998,080 and the result 38,999,040 Hz.
uint32_t imx31_ccm_get_ipg_clk(IMX31CCMState* s) {
    const uint32_t ccmr = s->reg[IMX31_CCM_CCMR];
    const uint32_t ref = imx31_ccm_get_pll_ref_clk(s);
    // The PLL counts only while CCMR_MPE is set and CCMR_MDS is clear; otherwise the reference
    // feeds the dividers directly.
    const uint32_t mcu = ((ccmr & CCMR_MPE) && !(ccmr & CCMR_MDS)) ? imx_ccm_pll_hz(s->reg[IMX31_CCM_MPCTL], ref) : ref;
    const uint32_t pdr0 = s->reg[IMX31_CCM_PDR0];
    const uint32_t hclk = mcu / (((pdr0 >> 3) & 7) + 1);
    return hclk / (((pdr0 >> 6) & 3) + 1);
}

uint32_t imx31_ccm_get_clock_frequency(IMXCCMState* dev, IMXClk clock) {
    IMX31CCMState* s = static_cast<IMX31CCMState*>(dev);
    switch (clock) {
    case CLK_NONE: return 0;
    case CLK_IPG:
    case CLK_IPG_HIGH: return imx31_ccm_get_ipg_clk(s);
    case CLK_32k: return CKIL_FREQ;
    default: log_guest_error("[imx31.ccm]imx31_ccm_get_clock_frequency: unsupported clock %d\n", int(clock)); return 0;
    }
}

void imx31_ccm_reset(IMX31CCMState* s) {
    static constexpr uint32_t reset_values[IMX31_CCM_MAX_REG] = {
        0x074b0b7d, 0xff870b48, 0x49fcfe7f, 0x007f0000, 0x04001800, 0x04051c03, 0x04043001, 0x00000280, 0xffffffff,
        0xffffffff, 0xffffffff, 0xffffffff, 0,          0,          0,          0,          0,          0,
        0x00004040, 0,          0,          0,          0,          0x80209828, 0x00aa0000, 0x00000285,
    };
    memcpy(s->reg, reset_values, sizeof(s->reg));
}

// Covers all 26 words, including those the write handler refuses, which therefore keep reading as
// their reset values.
uint64_t imx31_ccm_read(IMX31CCMState* s, hwaddr offset, unsigned) {
    if (offset < 0x68) {
        return s->reg[offset >> 2];
    }
    log_guest_error("[imx31.ccm]imx31_ccm_read: Bad register at offset 0x%" PRIx64 "\n", uint64_t(offset));
    return 0;
}

void imx31_ccm_write(IMX31CCMState* s, hwaddr offset, uint64_t v, unsigned) {
    const uint32_t value = uint32_t(v);
    switch (offset >> 2) {
    // The mask drops bit 26 and the constant puts it back as 1. That bit is CCMR_FPM_MULT, so no
    // guest write can turn the factor of 1024 off.
    case IMX31_CCM_CCMR: s->reg[IMX31_CCM_CCMR] = (value & 0x3b6fdfff) | 0x04000000; break;
    // Bits outside the mask are stored as 0 rather than kept: writing 0xffffffff leaves
    // 0xff9f3fff.
    case IMX31_CCM_PDR0: s->reg[IMX31_CCM_PDR0] = value & 0xff9f3fff; break;
    case IMX31_CCM_PDR1: s->reg[IMX31_CCM_PDR1] = value; break;
    case IMX31_CCM_MPCTL: s->reg[IMX31_CCM_MPCTL] = value & 0xbfff3fff; break;
    case IMX31_CCM_SPCTL: s->reg[IMX31_CCM_SPCTL] = value & 0xbfff3fff; break;
    case IMX31_CCM_CGR0:
    case IMX31_CCM_CGR1:
    case IMX31_CCM_CGR2: s->reg[offset >> 2] = value; break;
    default:
        // The one bounds check for writes: words without a case, inside the array or beyond it,
        // are logged and dropped.
        log_guest_error("[imx31.ccm]imx31_ccm_write: Bad register at offset 0x%" PRIx64 "\n", uint64_t(offset));
        break;
    }
}

constexpr MemoryRegionOps imx31_ccm_ops{
    .read = hook<imx31_ccm_read>,
    .write = hook<imx31_ccm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void imx31_ccm_init(IMX31CCMState* s) {
    memory_region_init_with_ops(&s->iomem, s, &imx31_ccm_ops, s, TYPE_IMX31_CCM, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// Raise the version below whenever the length or meaning of reg changes; with the minimum also at
// 2, state saved as version 1 is refused.
constexpr VMStateField imx31_ccm_fields[] = {VMSTATE(IMX31CCMState, reg)};
constexpr VMStateDescription vmstate_imx31_ccm{
    .name = TYPE_IMX31_CCM,
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = imx31_ccm_fields,
};

void imx31_ccm_class_init(IMXCCMClass* k) {
    k->reset = hook<imx31_ccm_reset>;
    k->vmsd = &vmstate_imx31_ccm;
    k->desc = "i.MX31 Clock Control Module";
    k->get_clock_frequency = imx31_ccm_get_clock_frequency;
}

// Abstract, so it is never created itself. It gives the concrete modules a common parent and sets
// no clock hook, leaving that to their class init functions.
const TypeRegistration<IMXCCMState, IMXCCMClass> imx_ccm_type{{
    .name = TYPE_IMX_CCM,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
}};

const TypeRegistration<IMX25CCMState, IMXCCMClass> imx25_ccm_type{{
    .name = TYPE_IMX25_CCM,
    .parent = TYPE_IMX_CCM,
    .instance_init = hook<imx25_ccm_init>,
    .class_init = hook<imx25_ccm_class_init>,
}};

const TypeRegistration<IMX31CCMState, IMXCCMClass> imx31_ccm_type{{
    .name = TYPE_IMX31_CCM,
    .parent = TYPE_IMX_CCM,
    .instance_init = hook<imx31_ccm_init>,
    .class_init = hook<imx31_ccm_class_init>,
}};

}  // namespace
}  // namespace zova
