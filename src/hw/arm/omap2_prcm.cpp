// The OMAP2420 PRCM: clock-enable, clock-select, idle, wake-up, power-state and reset registers of each domain,
// which mostly store masked values; the PLL registers set the DPLL's ratio and the source of the core clock.

#include "hw/arm/omap2_prcm.h"

#include <cstdio>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// CM_CLKEN_PLL
constexpr BitField EN_DPLL{0, 2};
// Each field is its first bit and its width, so this one covers bits 2 and 3. Together with
// EN_DPLL and EN_54M_PLL it makes up the mask 0xcf, the writable bits of CM_CLKEN_PLL.
constexpr BitField EN_96M_PLL{2, 2};
constexpr BitField EN_54M_PLL{6, 2};
// CM_CLKSEL1_PLL
constexpr BitField DPLL_DIV{8, 4};
// Ten bits from bit 12, so the multiplier ranges from 0 to 1023; omap_prcm_dpll_update treats 0
// and 1 as a request for bypass.
constexpr BitField DPLL_MULT{12, 10};
// CM_CLKSEL2_PLL
constexpr BitField CORE_CLK_SRC{0, 2};
// CM_IDLEST_CKGEN
constexpr BitField ST_CORE_CLK{0, 2};
// The 96 MHz lock is reported in the lower bit although it is the second entry of apll_lock;
// omap_prcm_idlest_ckgen pairs them by name, not by index.
constexpr BitField ST_96M_APLL{8};
constexpr BitField ST_54M_APLL{9};
// RM_RSTCTRL_WKUP
constexpr BitField RST_GS{1};

// Works the line's level out afresh from status and enable, so clearing the last enabled status
// bit, or disabling it, lowers the line. `dom` indexes irq, irqst and irqen alike: 0 is the MPU, 1
// the DSP, 2 the IVA. Whatever changes irqst or irqen has to call this afterwards.
void omap_prcm_int_update(OmapPrcm* s, int dom) { zova_set_irq(s->irq[dom], (s->irqst[dom] & s->irqen[dom]) != 0); }

// Derives apll_lock from CM_CLKEN_PLL: entry 0 is the 54 MHz APLL and entry 1 the 96 MHz one. Mode
// 3 counts as locked at once, mode 0 as stopped, and 1 and 2 are guest errors that leave that APLL
// unlocked. With 0x4c, for example, the 54 MHz mode is 1 and the 96 MHz mode 3, so the locks
// become 0 and 1 and the error is logged.
void omap_prcm_apll_update(OmapPrcm* s) {
    const uint32_t mode[2] = {EN_54M_PLL.get(s->clken[9]), EN_96M_PLL.get(s->clken[9])};
    s->apll_lock[0] = mode[0] == 3;
    s->apll_lock[1] = mode[1] == 3;
    // The APLLs' lock is reported; their clocks keep their rates.
    if (mode[0] == 1 || mode[0] == 2 || mode[1] == 1 || mode[1] == 2) {
        log_guest_error("omap_prcm_apll_update: bad EN_54M_PLL or bad EN_96M_PLL\n");
    }
}

// Turns CM_CLKEN_PLL, CM_CLKSEL1_PLL and CM_CLKSEL2_PLL into the clock table's ratios and the core
// clock's parent. It reads the stored registers, so it must run after a write has landed. It
// redoes everything on each call, so callers need not say which register changed.
void omap_prcm_dpll_update(OmapPrcm* s) {
    OmapClk* dpll = omap_findclk(s->mpu, "dpll");
    OmapClk* dpll_x2 = omap_findclk(s->mpu, "dpll_x2");
    OmapClk* core = omap_findclk(s->mpu, "core_clk");
    const uint32_t mult = DPLL_MULT.get(s->clksel[5]);
    const uint32_t div = DPLL_DIV.get(s->clksel[5]);
    int mode = int(EN_DPLL.get(s->clken[9]));
    // Cleared first so that every path except lock mode, the invalid mode 0 included, reports the
    // DPLL as unlocked.
    s->dpll_lock = 0;
    // A multiplier of 0 or 1 overrides whatever EN_DPLL asks for. This also keeps a zero
    // multiplier from reaching the clock table in lock mode, and it is the state after a cold
    // reset, when CM_CLKSEL1_PLL is 0.
    if (mult == 0 || mult == 1) {
        mode = 1;  // bypass
    }
    switch (mode) {
    // The ratios of both DPLL clocks stay as they were; only the lock flag has changed. The core
    // clock's source is still handled below.
    case 0: log_guest_error("omap_prcm_dpll_update: bad EN_DPLL\n"); break;
    case 1:  // low-power bypass mode (default)
    case 2:  // fast-relock bypass mode
        // In bypass both outputs run at the parent's rate, so dpll_x2 is not doubled here, and a
        // core clock on either of them gets the same rate.
        omap_clk_set_ratio(dpll, 1, 1);
        omap_clk_set_ratio(dpll_x2, 1, 1);
        break;
    case 3:  // lock mode
        s->dpll_lock = 1;
        // The register holds the divider less one. With CM_CLKSEL1_PLL at 0x12cc00 the multiplier
        // is 300 and the divider field 12, so dpll gets divider 13 and multiplier 300, and dpll_x2
        // gets 13 and 600.
        omap_clk_set_ratio(dpll, div + 1, mult);
        omap_clk_set_ratio(dpll_x2, div + 1, mult * 2);
        break;
    }
    // The source is chosen apart from the DPLL mode: the core clock may hang on dpll or dpll_x2
    // while they are in bypass. The reserved value 3 leaves the previous parent in place.
    switch (CORE_CLK_SRC.get(s->clksel[6])) {
    case 0: omap_clk_set_parent(core, omap_findclk(s->mpu, "clk32-kHz")); break;
    case 1: omap_clk_set_parent(core, dpll); break;
    case 2: omap_clk_set_parent(core, dpll_x2); break;  // default Core frequency
    case 3: log_guest_error("omap_prcm_dpll_update: bad CORE_CLK_SRC\n"); break;
    }
}

// The domain is a template argument because a row's hook receives only the state, the address and
// the old and new values. The argument has to match the index in the row's irqst or irqen field,
// or the wrong line would be updated.
template <int Dom>
void omap_prcm_irq_written(OmapPrcm* s, hwaddr, uint32_t, uint32_t) {
    omap_prcm_int_update(s, Dom);
}

// Voltage and power status have no storage of their own: these hooks build them from the matching
// control register at each read, so a requested state shows as reached straight away.
uint32_t omap_prcm_voltst(OmapPrcm* s, hwaddr, uint32_t) { return s->voltctrl & 3; }
// The constant bits are reported whatever the guest has asked for; only bits 10 to 15 follow
// PM_PWSTCTRL_CORE. After a reset that register is 4, so the status reads 0x30.
uint32_t omap_prcm_pwstst_core(OmapPrcm* s, hwaddr, uint32_t) { return 0x000030 | (s->power[1] & 0xfc00); }
uint32_t omap_prcm_pwstst_gfx(OmapPrcm* s, hwaddr, uint32_t) { return s->power[2] & 3; }
uint32_t omap_prcm_pwstst_dsp(OmapPrcm* s, hwaddr, uint32_t) { return 0x008030 | (s->power[3] & 0x3003); }

// Builds the status from the lock flags that the two update functions leave behind, so those must
// be current before the guest reads. After a cold reset it gives 0x171: the 96 MHz APLL locked,
// the 54 MHz one not, and the core clock on a bypassed DPLL.
uint32_t omap_prcm_idlest_ckgen(OmapPrcm* s, hwaddr, uint32_t) {
    // 3 stands for the 32 kHz source, 2 for a locked DPLL and 1 for a DPLL in bypass. The lock
    // flag does not matter when the source field is 0.
    const uint32_t core = CORE_CLK_SRC.get(s->clksel[6]) ? (s->dpll_lock ? 2 : 1) : 3;
    return ST_54M_APLL.make(s->apll_lock[0]) | ST_96M_APLL.make(s->apll_lock[1]) | 0x70 | ST_CORE_CLK.make(core);
}

// The row has no field, so nothing is stored and the hook works from the written value alone.
// Writing 2 requests a reset of the whole system; the other bits have no effect.
void omap_prcm_rstctrl_wkup(OmapPrcm*, hwaddr, uint32_t, uint32_t value) {
    if (RST_GS.get(value)) {
        zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
}

// Only reports reserved bits and passes the value on unchanged. 0xffffff30 is the complement of
// the three fields' 0xcf, the same bits that the row's `ro` mask covers, so the two must change
// together.
uint32_t omap_prcm_clken_pll_check(OmapPrcm*, hwaddr, uint32_t value) {
    if (value & 0xffffff30) {
        log_guest_error("omap_prcm_write: write 0s in CM_CLKEN_PLL for future compatibility\n");
    }
    return value;
}

// Compares old and new so that only the PLLs whose mode changed are worked out again. Going from
// 0x0d to 0x0f changes bit 1 alone, so the DPLL is updated and the APLLs are not. Writing an
// unchanged bad mode again is therefore not logged a second time.
void omap_prcm_clken_pll_written(OmapPrcm* s, hwaddr, uint32_t old, uint32_t value) {
    if ((old ^ value) & (EN_54M_PLL.mask() | EN_96M_PLL.mask())) {
        omap_prcm_apll_update(s);
    }
    if ((old ^ value) & EN_DPLL.mask()) {
        omap_prcm_dpll_update(s);
    }
}

// The mask is the complement of the row's writable bits, 0x03bfff28; keep the two in step.
uint32_t omap_prcm_clksel1_pll_check(OmapPrcm*, hwaddr, uint32_t value) {
    if (value & 0xfc4000d7) {
        log_guest_error("omap_prcm_write: write 0s in CM_CLKSEL1_PLL for future compatibility\n");
    }
    return value;
}

// Some writable bits, 0x03800028, lie outside the multiplier and the divider. They are stored, but
// changing them alone leaves the clocks as they are.
void omap_prcm_clksel1_pll_written(OmapPrcm* s, hwaddr, uint32_t old, uint32_t value) {
    if ((old ^ value) & (DPLL_MULT.mask() | DPLL_DIV.mask())) {
        omap_prcm_dpll_update(s);
    }
}

uint32_t omap_prcm_clksel2_pll_check(OmapPrcm*, hwaddr, uint32_t value) {
    if (value & ~3u) {
        log_guest_error("omap_prcm_write: write 0s in CM_CLKSEL2_PLL[31:2] for future compatibility\n");
    }
    return value;
}

// Goes through the full DPLL update because that is where the core clock's parent is set; the
// ratios are simply set again to the values the other registers give.
void omap_prcm_clksel2_pll_written(OmapPrcm* s, hwaddr, uint32_t old, uint32_t value) {
    if ((old ^ value) & CORE_CLK_SRC.mask()) {
        omap_prcm_dpll_update(s);
    }
}

// Bits 2 and 3 of the DSP's power-state control always read as set.
uint32_t omap_prcm_pwstctrl_dsp_fixed(OmapPrcm*, hwaddr, uint32_t value) { return value | 0xc; }

using Row = RegisterRow<OmapPrcm>;
// Every bit set. As `ro` it makes a whole register read-only; as `w1c` it makes every bit clear
// when the guest writes a 1 to it.
constexpr uint32_t RO = ~uint32_t{0};

// The second region's registers are at 0x800 and on.
constexpr Row omap_prcm_rows[] = {
    {.offset = 0x000, .name = "PRCM_REVISION", .reset = 0x10, .ro = RO},
    {.offset = 0x010, .name = "PRCM_SYSCONFIG", .field = register_field<&OmapPrcm::sysconfig>, .ro = ~0x1u},
    {.offset = 0x018,
     .name = "PRCM_IRQSTATUS_MPU",
     .field = register_field<&OmapPrcm::irqst, 0>,
     .w1c = RO,
     .post_write = omap_prcm_irq_written<0>},
    {.offset = 0x01c,
     .name = "PRCM_IRQENABLE_MPU",
     .field = register_field<&OmapPrcm::irqen, 0>,
     .ro = ~0x3fu,
     .post_write = omap_prcm_irq_written<0>},
    {.offset = 0x050,
     .name = "PRCM_VOLTCTRL",
     .field = register_field<&OmapPrcm::voltctrl>,
     .reset = 0x1040,
     .ro = ~0xf1c3u},
    {.offset = 0x054, .name = "PRCM_VOLTST", .ro = RO, .post_read = omap_prcm_voltst},
    {.offset = 0x060,
     .name = "PRCM_CLKSRC_CTRL",
     .field = register_field<&OmapPrcm::clksrc>,
     .reset = 0x43,
     .ro = ~0xdbu,
     .cold = true},
    {.offset = 0x070,
     .name = "PRCM_CLKOUT_CTRL",
     .field = register_field<&OmapPrcm::clkout>,
     .reset = 0x0303,
     .ro = ~0xbbbbu,
     .cold = true},
    {.offset = 0x078,
     .name = "PRCM_CLKEMUL_CTRL",
     .field = register_field<&OmapPrcm::clkemul>,
     .ro = ~0x1u,
     .cold = true},
    {.offset = 0x080, .name = "PRCM_CLKCFG_CTRL"},
    {.offset = 0x084, .name = "PRCM_CLKCFG_STATUS", .ro = RO},
    {.offset = 0x090,
     .name = "PRCM_VOLTSETUP",
     .field = register_field<&OmapPrcm::setuptime, 0>,
     .ro = ~0xffffu,
     .cold = true},
    {.offset = 0x094,
     .name = "PRCM_CLKSSETUP",
     .field = register_field<&OmapPrcm::setuptime, 1>,
     .ro = ~0xffffu,
     .cold = true},
    {.offset = 0x098,
     .name = "PRCM_POLCTRL",
     .field = register_field<&OmapPrcm::clkpol>,
     .reset = 0x100,
     .ro = ~0x701u,
     .cold = true},
    {.offset = 0x0b0,
     .name = "GENERAL_PURPOSE",
     .field = register_field<&OmapPrcm::scratch>,
     .count = 20,
     .cold = true},
    {.offset = 0x140,
     .name = "CM_CLKSEL_MPU",
     .field = register_field<&OmapPrcm::clksel, 0>,
     .reset = 0x01,
     .ro = ~0x1fu},
    {.offset = 0x148, .name = "CM_CLKSTCTRL_MPU", .field = register_field<&OmapPrcm::clkctrl, 0>, .ro = ~0x1fu},
    {.offset = 0x158,
     .name = "RM_RSTST_MPU",
     .field = register_field<&OmapPrcm::rst, 0>,
     .reset = 0x01,
     .w1c = RO,
     .cold = true},
    {.offset = 0x1c8, .name = "PM_WKDEP_MPU", .field = register_field<&OmapPrcm::wkup, 0>, .reset = 0x15, .ro = ~0x15u},
    {.offset = 0x1d4, .name = "PM_EVGENCTRL_MPU", .field = register_field<&OmapPrcm::ev>, .reset = 0x14, .ro = ~0x1fu},
    {.offset = 0x1d8, .name = "PM_EVEGENONTIM_MPU", .field = register_field<&OmapPrcm::evtime, 0>},
    {.offset = 0x1dc, .name = "PM_EVEGENOFFTIM_MPU", .field = register_field<&OmapPrcm::evtime, 1>},
    {.offset = 0x1e0,
     .name = "PM_PWSTCTRL_MPU",
     .field = register_field<&OmapPrcm::power, 0>,
     .reset = 0x00c,
     .ro = ~0xc0fu},
    {.offset = 0x1e4, .name = "PM_PWSTST_MPU", .ro = RO},
    {.offset = 0x200,
     .name = "CM_FCLKEN1_CORE",
     .field = register_field<&OmapPrcm::clken, 0>,
     .ro = ~0xbfffffffu,
     .cold = true},
    {.offset = 0x204, .name = "CM_FCLKEN2_CORE", .field = register_field<&OmapPrcm::clken, 1>, .reset = 7, .ro = ~0x7u},
    {.offset = 0x210,
     .name = "CM_ICLKEN1_CORE",
     .field = register_field<&OmapPrcm::clken, 2>,
     .ro = ~0xfffffff9u,
     .cold = true},
    {.offset = 0x214, .name = "CM_ICLKEN2_CORE", .field = register_field<&OmapPrcm::clken, 3>, .reset = 7, .ro = ~0x7u},
    {.offset = 0x21c, .name = "CM_ICLKEN4_CORE", .field = register_field<&OmapPrcm::clken, 4>, .ro = ~0x1fu},
    {.offset = 0x220, .name = "CM_IDLEST1_CORE", .reset = 0x7ffffff9, .ro = RO},
    {.offset = 0x224, .name = "CM_IDLEST2_CORE", .reset = 0x00000007, .ro = RO},
    {.offset = 0x22c, .name = "CM_IDLEST4_CORE", .reset = 0x0000001f, .ro = RO},
    {.offset = 0x230, .name = "CM_AUTOIDLE1_CORE", .field = register_field<&OmapPrcm::clkidle, 0>, .ro = ~0xfffffff9u},
    {.offset = 0x234,
     .name = "CM_AUTOIDLE2_CORE",
     .field = register_field<&OmapPrcm::clkidle, 1>,
     .ro = ~0x7u,
     .cold = true},
    {.offset = 0x238,
     .name = "CM_AUTOIDLE3_CORE",
     .field = register_field<&OmapPrcm::clkidle, 2>,
     .reset = 7,
     .ro = ~0x7u},
    {.offset = 0x23c, .name = "CM_AUTOIDLE4_CORE", .field = register_field<&OmapPrcm::clkidle, 3>, .ro = ~0x1fu},
    {.offset = 0x240,
     .name = "CM_CLKSEL1_CORE",
     .field = register_field<&OmapPrcm::clksel, 1>,
     .reset = 0x02100121,
     .ro = ~0x0fffbf7fu},
    {.offset = 0x244, .name = "CM_CLKSEL2_CORE", .field = register_field<&OmapPrcm::clksel, 2>, .ro = ~0x00fffffcu},
    {.offset = 0x248, .name = "CM_CLKSTCTRL_CORE", .field = register_field<&OmapPrcm::clkctrl, 1>, .ro = ~0x7u},
    {.offset = 0x2a0,
     .name = "PM_WKEN1_CORE",
     .field = register_field<&OmapPrcm::wken, 0>,
     .reset = 0x04667ff8,
     .ro = ~0x04667ff8u},
    {.offset = 0x2a4,
     .name = "PM_WKEN2_CORE",
     .field = register_field<&OmapPrcm::wken, 1>,
     .reset = 0x00000005,
     .ro = ~0x5u},
    {.offset = 0x2b0, .name = "PM_WKST1_CORE", .field = register_field<&OmapPrcm::wkst, 0>, .w1c = RO},
    {.offset = 0x2b4, .name = "PM_WKST2_CORE", .field = register_field<&OmapPrcm::wkst, 1>, .w1c = RO},
    {.offset = 0x2c8, .name = "PM_WKDEP_CORE", .reset = 0x1e, .ro = RO},
    // Bit 2 stays set from the reset value.
    {.offset = 0x2e0,
     .name = "PM_PWSTCTRL_CORE",
     .field = register_field<&OmapPrcm::power, 1>,
     .reset = 4,
     .ro = ~0xfc3bu},
    {.offset = 0x2e4, .name = "PM_PWSTST_CORE", .ro = RO, .post_read = omap_prcm_pwstst_core},
    {.offset = 0x300, .name = "CM_FCLKEN_GFX", .field = register_field<&OmapPrcm::clken, 5>, .ro = ~0x6u},
    {.offset = 0x310, .name = "CM_ICLKEN_GFX", .field = register_field<&OmapPrcm::clken, 6>, .ro = ~0x1u},
    {.offset = 0x320, .name = "CM_IDLEST_GFX", .reset = 0x00000001, .ro = RO},
    {.offset = 0x340,
     .name = "CM_CLKSEL_GFX",
     .field = register_field<&OmapPrcm::clksel, 3>,
     .reset = 0x01,
     .ro = ~0x7u},
    {.offset = 0x348, .name = "CM_CLKSTCTRL_GFX", .field = register_field<&OmapPrcm::clkctrl, 2>, .ro = ~0x1u},
    {.offset = 0x350, .name = "RM_RSTCTRL_GFX", .field = register_field<&OmapPrcm::rstctrl>, .reset = 1, .ro = ~0x1u},
    {.offset = 0x358, .name = "RM_RSTST_GFX", .field = register_field<&OmapPrcm::rst, 1>, .w1c = RO, .cold = true},
    {.offset = 0x3c8, .name = "PM_WKDEP_GFX", .field = register_field<&OmapPrcm::wkup, 1>, .reset = 0x13, .ro = ~0x13u},
    // Bits 2 and 3 stay set from the reset value.
    {.offset = 0x3e0,
     .name = "PM_PWSTCTRL_GFX",
     .field = register_field<&OmapPrcm::power, 2>,
     .reset = 0x0000c,
     .ro = ~0xc03u},
    {.offset = 0x3e4, .name = "PM_PWSTST_GFX", .ro = RO, .post_read = omap_prcm_pwstst_gfx},
    {.offset = 0x400,
     .name = "CM_FCLKEN_WKUP",
     .field = register_field<&OmapPrcm::clken, 7>,
     .reset = 0xc,
     .ro = ~0xdu},
    {.offset = 0x410,
     .name = "CM_ICLKEN_WKUP",
     .field = register_field<&OmapPrcm::clken, 8>,
     .reset = 0x3e,
     .ro = ~0x3fu},
    {.offset = 0x420, .name = "CM_IDLEST_WKUP", .reset = 0x0000003f, .ro = RO},
    {.offset = 0x430, .name = "CM_AUTOIDLE_WKUP", .field = register_field<&OmapPrcm::clkidle, 4>, .ro = ~0x3fu},
    {.offset = 0x440, .name = "CM_CLKSEL_WKUP", .field = register_field<&OmapPrcm::clksel, 4>, .ro = ~0x3u},
    {.offset = 0x450, .name = "RM_RSTCTRL_WKUP", .post_write = omap_prcm_rstctrl_wkup},
    {.offset = 0x454,
     .name = "RM_RSTTIME_WKUP",
     .field = register_field<&OmapPrcm::rsttime_wkup>,
     .reset = 0x1002,
     .ro = ~0x1fffu,
     .cold = true},
    {.offset = 0x458,
     .name = "RM_RSTST_WKUP",
     .field = register_field<&OmapPrcm::rst, 2>,
     .reset = 0x01,
     .w1c = RO,
     .cold = true},
    {.offset = 0x4a0, .name = "PM_WKEN_WKUP", .field = register_field<&OmapPrcm::wken, 2>, .reset = 5, .ro = ~0x5u},
    {.offset = 0x4b0, .name = "PM_WKST_WKUP", .field = register_field<&OmapPrcm::wkst, 2>, .w1c = RO},
    {.offset = 0x500,
     .name = "CM_CLKEN_PLL",
     .field = register_field<&OmapPrcm::clken, 9>,
     .reset = 0x0d,
     .ro = ~uint32_t(EN_54M_PLL.mask() | EN_96M_PLL.mask() | EN_DPLL.mask()),
     .pre_write = omap_prcm_clken_pll_check,
     .post_write = omap_prcm_clken_pll_written},
    {.offset = 0x520, .name = "CM_IDLEST_CKGEN", .ro = RO, .post_read = omap_prcm_idlest_ckgen},
    {.offset = 0x530,
     .name = "CM_AUTOIDLE_PLL",
     .field = register_field<&OmapPrcm::clkidle, 5>,
     .reset = 0x0c,
     .ro = ~0xcfu},
    {.offset = 0x540,
     .name = "CM_CLKSEL1_PLL",
     .field = register_field<&OmapPrcm::clksel, 5>,
     .ro = ~0x03bfff28u,
     .cold = true,
     .pre_write = omap_prcm_clksel1_pll_check,
     .post_write = omap_prcm_clksel1_pll_written},
    {.offset = 0x544,
     .name = "CM_CLKSEL2_PLL",
     .field = register_field<&OmapPrcm::clksel, 6>,
     .reset = 2,
     .ro = ~uint32_t(CORE_CLK_SRC.mask()),
     .cold = true,
     .pre_write = omap_prcm_clksel2_pll_check,
     .post_write = omap_prcm_clksel2_pll_written},
    {.offset = 0x800, .name = "CM_FCLKEN_DSP", .field = register_field<&OmapPrcm::clken, 10>, .ro = ~0x501u},
    {.offset = 0x810, .name = "CM_ICLKEN_DSP", .field = register_field<&OmapPrcm::clken, 11>, .ro = ~0x2u},
    {.offset = 0x820, .name = "CM_IDLEST_DSP", .reset = 0x00000103, .ro = RO},
    {.offset = 0x830, .name = "CM_AUTOIDLE_DSP", .field = register_field<&OmapPrcm::clkidle, 6>, .ro = ~0x2u},
    {.offset = 0x840,
     .name = "CM_CLKSEL_DSP",
     .field = register_field<&OmapPrcm::clksel, 7>,
     .reset = 0x0121,
     .ro = ~0x3fffu},
    {.offset = 0x848, .name = "CM_CLKSTCTRL_DSP", .field = register_field<&OmapPrcm::clkctrl, 3>, .ro = ~0x101u},
    {.offset = 0x850, .name = "RM_RSTCTRL_DSP"},
    {.offset = 0x858, .name = "RM_RSTST_DSP", .field = register_field<&OmapPrcm::rst, 3>, .reset = 1, .w1c = RO},
    {.offset = 0x8c8, .name = "PM_WKDEP_DSP", .field = register_field<&OmapPrcm::wkup, 2>, .reset = 0x13, .ro = ~0x13u},
    {.offset = 0x8e0,
     .name = "PM_PWSTCTRL_DSP",
     .field = register_field<&OmapPrcm::power, 3>,
     .reset = 0x14,
     .ro = ~0x301fu,
     .pre_write = omap_prcm_pwstctrl_dsp_fixed},
    {.offset = 0x8e4, .name = "PM_PWSTST_DSP", .ro = RO, .post_read = omap_prcm_pwstst_dsp},
    {.offset = 0x8f0,
     .name = "PRCM_IRQSTATUS_DSP",
     .field = register_field<&OmapPrcm::irqst, 1>,
     .w1c = RO,
     .post_write = omap_prcm_irq_written<1>},
    {.offset = 0x8f4,
     .name = "PRCM_IRQENABLE_DSP",
     .field = register_field<&OmapPrcm::irqen, 1>,
     .ro = ~0x7u,
     .post_write = omap_prcm_irq_written<1>},
    {.offset = 0x8f8,
     .name = "PRCM_IRQSTATUS_IVA",
     .field = register_field<&OmapPrcm::irqst, 2>,
     .w1c = RO,
     .post_write = omap_prcm_irq_written<2>},
    {.offset = 0x8fc,
     .name = "PRCM_IRQENABLE_IVA",
     .field = register_field<&OmapPrcm::irqen, 2>,
     .ro = ~0x7u,
     .post_write = omap_prcm_irq_written<2>},
};
// The table is constexpr so that this check runs in the build: a table that breaks the register
// map's rules fails to compile.
static_assert(register_rows_valid(omap_prcm_rows));

// One map serves both memory regions, so a reset walks the rows of both in a single pass.
constexpr RegisterMap<OmapPrcm> omap_prcm_map{
    .rows = omap_prcm_rows,
    .read_prefix = "omap_prcm_read",
    .write_prefix = "omap_prcm_write",
};

constexpr MemoryRegionOps omap_prcm_ops0 = register_map_ops<omap_prcm_map, omap_access32>;

// The second region holds the registers from 0x800 on.
constexpr RegisterAccess omap_prcm_access1 = [] {
    RegisterAccess access = omap_access32;
    // Shifts the second region's offsets to those used in the table: an access at 0x040 in that
    // region finds the row at 0x840, CM_CLKSEL_DSP.
    access.base = 0x800;
    return access;
}();
constexpr MemoryRegionOps omap_prcm_ops1 = register_map_ops<omap_prcm_map, omap_prcm_access1>;

// Loads every row's reset value, those marked `cold` included. The lock flags and the clock table
// are not rows of the map, so both updates must follow to bring them in line with the new register
// values.
void omap_prcm_coldreset(OmapPrcm* s) {
    register_map_reset(omap_prcm_map, s, RegisterReset::Cold);
    omap_prcm_apll_update(s);
    omap_prcm_dpll_update(s);
}

}  // namespace

// Rows marked `cold` keep their values. CM_CLKSEL1_PLL and CM_CLKSEL2_PLL are among them, but
// CM_CLKEN_PLL is not and returns to 0x0d. A DPLL that was locked thus falls back to bypass while
// its multiplier, divider and core source survive, and the updates pass that on to the clock
// table.
void omap_prcm_reset(OmapPrcm* s) {
    register_map_reset(omap_prcm_map, s, RegisterReset::Warm);
    omap_prcm_apll_update(s);
    omap_prcm_dpll_update(s);
}

// The clock table of `mpu` must already hold dpll, dpll_x2, core_clk and clk32-kHz, since the
// reset in here looks clocks up by name.
OmapPrcmPtr omap_prcm_init(OmapTargetAgent* ta, IRQ* mpu_int, IRQ* dsp_int, IRQ* iva_int, OmapMpuState* mpu) {
    OmapPrcmPtr owner(new OmapPrcm);
    OmapPrcm* s = owner.get();
    s->irq[0] = mpu_int;
    s->irq[1] = dsp_int;
    s->irq[2] = iva_int;
    // Has to be set before the cold reset, which reaches the clocks through it.
    s->mpu = mpu;
    omap_prcm_coldreset(s);
    // The region takes `s` as the pointer handed to its accessors and is itself a member of the
    // record, so the record must stay at its address for as long as the region is mapped.
    memory_region_init_with_ops(&s->iomem0, nullptr, &omap_prcm_ops0, s, "omap.pcrm0", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem0);
    memory_region_init_with_ops(&s->iomem1, nullptr, &omap_prcm_ops1, s, "omap.pcrm1", omap_l4ta_region_size(ta, 1));
    // Region numbers and accessors go together: region 0 has the plain offsets, region 1 those
    // shifted by 0x800.
    omap_l4_attach(ta, 1, &s->iomem1);
    return owner;
}

// Both regions are named because both lead back to the record; a region added to OmapPrcm has to
// be added here as well.
void omap_prcm_free(OmapPrcm* s) { omap_block_retire(s, {&s->iomem0, &s->iomem1}); }

}  // namespace zova
