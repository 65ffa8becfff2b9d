// The OMAP2420 PRCM: clock-enable, clock-select, idle, wake-up, power-state and reset registers of each domain,
// which mostly store masked values; the PLL registers set the DPLL's ratio and the source of the core clock.

#include "hw/arm/omap2_prcm.h"

#include <cstdio>

#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

void omap_prcm_int_update(OmapPrcm* s, int dom) { zova_set_irq(s->irq[dom], (s->irqst[dom] & s->irqen[dom]) != 0); }

void omap_prcm_apll_update(OmapPrcm* s) {
    const uint32_t mode[2] = {(s->clken[9] >> 6) & 3, (s->clken[9] >> 2) & 3};
    s->apll_lock[0] = mode[0] == 3;
    s->apll_lock[1] = mode[1] == 3;
    // The APLLs' lock is reported; their clocks keep their rates.
    if (mode[0] == 1 || mode[0] == 2 || mode[1] == 1 || mode[1] == 2) {
        log_guest_error("%s: bad EN_54M_PLL or bad EN_96M_PLL\n", "omap_prcm_apll_update");
    }
}

void omap_prcm_dpll_update(OmapPrcm* s) {
    OmapClk* dpll = omap_findclk(s->mpu, "dpll");
    OmapClk* dpll_x2 = omap_findclk(s->mpu, "dpll_x2");
    OmapClk* core = omap_findclk(s->mpu, "core_clk");
    const uint32_t mult = (s->clksel[5] >> 12) & 0x3ff;
    const uint32_t div = (s->clksel[5] >> 8) & 0xf;
    int mode = int(s->clken[9] & 3);
    s->dpll_lock = 0;
    if (mult == 0 || mult == 1) {
        mode = 1;  // bypass
    }
    switch (mode) {
    case 0: log_guest_error("%s: bad EN_DPLL\n", "omap_prcm_dpll_update"); break;
    case 1:  // low-power bypass mode (default)
    case 2:  // fast-relock bypass mode
        omap_clk_set_ratio(dpll, 1, 1);
        omap_clk_set_ratio(dpll_x2, 1, 1);
        break;
    case 3:  // lock mode
        s->dpll_lock = 1;
        omap_clk_set_ratio(dpll, div + 1, mult);
        omap_clk_set_ratio(dpll_x2, div + 1, mult * 2);
        break;
    }
    switch ((s->clksel[6] >> 0) & 3) {
    case 0: omap_clk_set_parent(core, omap_findclk(s->mpu, "clk32-kHz")); break;
    case 1: omap_clk_set_parent(core, dpll); break;
    case 2: omap_clk_set_parent(core, dpll_x2); break;  // default Core frequency
    case 3: log_guest_error("%s: bad CORE_CLK_SRC\n", "omap_prcm_dpll_update"); break;
    }
}

uint32_t omap_prcm_read(OmapPrcm* s, hwaddr addr) {
    switch (addr) {
    case 0x000: return 0x10;             // PRCM_REVISION
    case 0x010: return s->sysconfig;     // PRCM_SYSCONFIG
    case 0x018: return s->irqst[0];      // PRCM_IRQSTATUS_MPU
    case 0x01c: return s->irqen[0];      // PRCM_IRQENABLE_MPU
    case 0x050: return s->voltctrl;      // PRCM_VOLTCTRL
    case 0x054: return s->voltctrl & 3;  // PRCM_VOLTST
    case 0x060: return s->clksrc[0];     // PRCM_CLKSRC_CTRL
    case 0x070: return s->clkout[0];     // PRCM_CLKOUT_CTRL
    case 0x078: return s->clkemul[0];    // PRCM_CLKEMUL_CTRL
    case 0x080:                          // PRCM_CLKCFG_CTRL
    case 0x084: return 0;                // PRCM_CLKCFG_STATUS
    case 0x090: return s->setuptime[0];  // PRCM_VOLTSETUP
    case 0x094: return s->setuptime[1];  // PRCM_CLKSSETUP
    case 0x098: return s->clkpol[0];     // PRCM_POLCTRL
    case 0x0b0:
    case 0x0b4:
    case 0x0b8:
    case 0x0bc:
    case 0x0c0:
    case 0x0c4:
    case 0x0c8:
    case 0x0cc:
    case 0x0d0:
    case 0x0d4:
    case 0x0d8:
    case 0x0dc:
    case 0x0e0:
    case 0x0e4:
    case 0x0e8:
    case 0x0ec:
    case 0x0f0:
    case 0x0f4:
    case 0x0f8:
    case 0x0fc:  // GENERAL_PURPOSE1 to 20
        return s->scratch[(addr - 0xb0) >> 2];
    case 0x140: return s->clksel[0];                       // CM_CLKSEL_MPU
    case 0x148: return s->clkctrl[0];                      // CM_CLKSTCTRL_MPU
    case 0x158: return s->rst[0];                          // RM_RSTST_MPU
    case 0x1c8: return s->wkup[0];                         // PM_WKDEP_MPU
    case 0x1d4: return s->ev;                              // PM_EVGENCTRL_MPU
    case 0x1d8: return s->evtime[0];                       // PM_EVEGENONTIM_MPU
    case 0x1dc: return s->evtime[1];                       // PM_EVEGENOFFTIM_MPU
    case 0x1e0: return s->power[0];                        // PM_PWSTCTRL_MPU
    case 0x1e4: return 0;                                  // PM_PWSTST_MPU
    case 0x200: return s->clken[0];                        // CM_FCLKEN1_CORE
    case 0x204: return s->clken[1];                        // CM_FCLKEN2_CORE
    case 0x210: return s->clken[2];                        // CM_ICLKEN1_CORE
    case 0x214: return s->clken[3];                        // CM_ICLKEN2_CORE
    case 0x21c: return s->clken[4];                        // CM_ICLKEN4_CORE
    case 0x220: return 0x7ffffff9;                         // CM_IDLEST1_CORE
    case 0x224: return 0x00000007;                         // CM_IDLEST2_CORE
    case 0x22c: return 0x0000001f;                         // CM_IDLEST4_CORE
    case 0x230: return s->clkidle[0];                      // CM_AUTOIDLE1_CORE
    case 0x234: return s->clkidle[1];                      // CM_AUTOIDLE2_CORE
    case 0x238: return s->clkidle[2];                      // CM_AUTOIDLE3_CORE
    case 0x23c: return s->clkidle[3];                      // CM_AUTOIDLE4_CORE
    case 0x240: return s->clksel[1];                       // CM_CLKSEL1_CORE
    case 0x244: return s->clksel[2];                       // CM_CLKSEL2_CORE
    case 0x248: return s->clkctrl[1];                      // CM_CLKSTCTRL_CORE
    case 0x2a0: return s->wken[0];                         // PM_WKEN1_CORE
    case 0x2a4: return s->wken[1];                         // PM_WKEN2_CORE
    case 0x2b0: return s->wkst[0];                         // PM_WKST1_CORE
    case 0x2b4: return s->wkst[1];                         // PM_WKST2_CORE
    case 0x2c8: return 0x1e;                               // PM_WKDEP_CORE
    case 0x2e0: return s->power[1];                        // PM_PWSTCTRL_CORE
    case 0x2e4: return 0x000030 | (s->power[1] & 0xfc00);  // PM_PWSTST_CORE
    case 0x300: return s->clken[5];                        // CM_FCLKEN_GFX
    case 0x310: return s->clken[6];                        // CM_ICLKEN_GFX
    case 0x320: return 0x00000001;                         // CM_IDLEST_GFX
    case 0x340: return s->clksel[3];                       // CM_CLKSEL_GFX
    case 0x348: return s->clkctrl[2];                      // CM_CLKSTCTRL_GFX
    case 0x350: return s->rstctrl[0];                      // RM_RSTCTRL_GFX
    case 0x358: return s->rst[1];                          // RM_RSTST_GFX
    case 0x3c8: return s->wkup[1];                         // PM_WKDEP_GFX
    case 0x3e0: return s->power[2];                        // PM_PWSTCTRL_GFX
    case 0x3e4: return s->power[2] & 3;                    // PM_PWSTST_GFX
    case 0x400: return s->clken[7];                        // CM_FCLKEN_WKUP
    case 0x410: return s->clken[8];                        // CM_ICLKEN_WKUP
    case 0x420: return 0x0000003f;                         // CM_IDLEST_WKUP
    case 0x430: return s->clkidle[4];                      // CM_AUTOIDLE_WKUP
    case 0x440: return s->clksel[4];                       // CM_CLKSEL_WKUP
    case 0x450: return 0;                                  // RM_RSTCTRL_WKUP
    case 0x454: return s->rsttime_wkup;                    // RM_RSTTIME_WKUP
    case 0x458: return s->rst[2];                          // RM_RSTST_WKUP
    case 0x4a0: return s->wken[2];                         // PM_WKEN_WKUP
    case 0x4b0: return s->wkst[2];                         // PM_WKST_WKUP
    case 0x500: return s->clken[9];                        // CM_CLKEN_PLL
    case 0x520: {                                          // CM_IDLEST_CKGEN
        const uint32_t core = (s->clksel[6] & 3) ? (s->dpll_lock ? 2 : 1) : 3;
        return (uint32_t(s->apll_lock[0]) << 9) | (uint32_t(s->apll_lock[1]) << 8) | 0x70 | core;
    }
    case 0x530: return s->clkidle[5];                      // CM_AUTOIDLE_PLL
    case 0x540: return s->clksel[5];                       // CM_CLKSEL1_PLL
    case 0x544: return s->clksel[6];                       // CM_CLKSEL2_PLL
    case 0x800: return s->clken[10];                       // CM_FCLKEN_DSP
    case 0x810: return s->clken[11];                       // CM_ICLKEN_DSP
    case 0x820: return 0x00000103;                         // CM_IDLEST_DSP
    case 0x830: return s->clkidle[6];                      // CM_AUTOIDLE_DSP
    case 0x840: return s->clksel[7];                       // CM_CLKSEL_DSP
    case 0x848: return s->clkctrl[3];                      // CM_CLKSTCTRL_DSP
    case 0x850: return 0;                                  // RM_RSTCTRL_DSP
    case 0x858: return s->rst[3];                          // RM_RSTST_DSP
    case 0x8c8: return s->wkup[2];                         // PM_WKDEP_DSP
    case 0x8e0: return s->power[3];                        // PM_PWSTCTRL_DSP
    case 0x8e4: return 0x008030 | (s->power[3] & 0x3003);  // PM_PWSTST_DSP
    case 0x8f0: return s->irqst[1];                        // PRCM_IRQSTATUS_DSP
    case 0x8f4: return s->irqen[1];                        // PRCM_IRQENABLE_DSP
    case 0x8f8: return s->irqst[2];                        // PRCM_IRQSTATUS_IVA
    case 0x8fc: return s->irqen[2];                        // PRCM_IRQENABLE_IVA
    default: break;
    }
    log_guest_error("%s: Bad register %#08lx\n", "omap_prcm_read", uint64_t(addr));
    return 0;
}

void omap_prcm_write(OmapPrcm* s, hwaddr addr, uint32_t value) {
    switch (addr) {
    case 0x000:
    case 0x054:
    case 0x084:
    case 0x1e4:
    case 0x220:
    case 0x224:
    case 0x22c:
    case 0x2c8:
    case 0x2e4:
    case 0x320:
    case 0x3e4:
    case 0x420:
    case 0x520:
    case 0x820:
    case 0x8e4: log_guest_error("%s: Read-only register %#08lx\n", "omap_prcm_write", uint64_t(addr)); return;
    case 0x010: s->sysconfig = value & 1; return;  // PRCM_SYSCONFIG
    case 0x018:                                    // PRCM_IRQSTATUS_MPU
        s->irqst[0] &= ~value;
        omap_prcm_int_update(s, 0);
        return;
    case 0x01c:  // PRCM_IRQENABLE_MPU
        s->irqen[0] = value & 0x3f;
        omap_prcm_int_update(s, 0);
        return;
    case 0x050: s->voltctrl = value & 0xf1c3; return;      // PRCM_VOLTCTRL
    case 0x060: s->clksrc[0] = value & 0xdb; return;       // PRCM_CLKSRC_CTRL
    case 0x070: s->clkout[0] = value & 0xbbbb; return;     // PRCM_CLKOUT_CTRL
    case 0x078: s->clkemul[0] = value & 1; return;         // PRCM_CLKEMUL_CTRL
    case 0x080: return;                                    // PRCM_CLKCFG_CTRL
    case 0x090: s->setuptime[0] = value & 0xffff; return;  // PRCM_VOLTSETUP
    case 0x094: s->setuptime[1] = value & 0xffff; return;  // PRCM_CLKSSETUP
    case 0x098: s->clkpol[0] = value & 0x701; return;      // PRCM_POLCTRL
    case 0x0b0:
    case 0x0b4:
    case 0x0b8:
    case 0x0bc:
    case 0x0c0:
    case 0x0c4:
    case 0x0c8:
    case 0x0cc:
    case 0x0d0:
    case 0x0d4:
    case 0x0d8:
    case 0x0dc:
    case 0x0e0:
    case 0x0e4:
    case 0x0e8:
    case 0x0ec:
    case 0x0f0:
    case 0x0f4:
    case 0x0f8:
    case 0x0fc:  // GENERAL_PURPOSE1 to 20
        s->scratch[(addr - 0xb0) >> 2] = value;
        return;
    case 0x140: s->clksel[0] = value & 0x1f; return;                  // CM_CLKSEL_MPU
    case 0x148: s->clkctrl[0] = value & 0x1f; return;                 // CM_CLKSTCTRL_MPU
    case 0x158: s->rst[0] &= ~value; return;                          // RM_RSTST_MPU
    case 0x1c8: s->wkup[0] = value & 0x15; return;                    // PM_WKDEP_MPU
    case 0x1d4: s->ev = value & 0x1f; return;                         // PM_EVGENCTRL_MPU
    case 0x1d8: s->evtime[0] = value; return;                         // PM_EVEGENONTIM_MPU
    case 0x1dc: s->evtime[1] = value; return;                         // PM_EVEGENOFFTIM_MPU
    case 0x1e0: s->power[0] = value & 0xc0f; return;                  // PM_PWSTCTRL_MPU
    case 0x200: s->clken[0] = value & 0xbfffffff; return;             // CM_FCLKEN1_CORE
    case 0x204: s->clken[1] = value & 0x00000007; return;             // CM_FCLKEN2_CORE
    case 0x210: s->clken[2] = value & 0xfffffff9; return;             // CM_ICLKEN1_CORE
    case 0x214: s->clken[3] = value & 0x00000007; return;             // CM_ICLKEN2_CORE
    case 0x21c: s->clken[4] = value & 0x0000001f; return;             // CM_ICLKEN4_CORE
    case 0x230: s->clkidle[0] = value & 0xfffffff9; return;           // CM_AUTOIDLE1_CORE
    case 0x234: s->clkidle[1] = value & 0x00000007; return;           // CM_AUTOIDLE2_CORE
    case 0x238: s->clkidle[2] = value & 0x00000007; return;           // CM_AUTOIDLE3_CORE
    case 0x23c: s->clkidle[3] = value & 0x0000001f; return;           // CM_AUTOIDLE4_CORE
    case 0x240: s->clksel[1] = value & 0x0fffbf7f; return;            // CM_CLKSEL1_CORE
    case 0x244: s->clksel[2] = value & 0x00fffffc; return;            // CM_CLKSEL2_CORE
    case 0x248: s->clkctrl[1] = value & 0x7; return;                  // CM_CLKSTCTRL_CORE
    case 0x2a0: s->wken[0] = value & 0x04667ff8; return;              // PM_WKEN1_CORE
    case 0x2a4: s->wken[1] = value & 0x00000005; return;              // PM_WKEN2_CORE
    case 0x2b0: s->wkst[0] &= ~value; return;                         // PM_WKST1_CORE
    case 0x2b4: s->wkst[1] &= ~value; return;                         // PM_WKST2_CORE
    case 0x2e0: s->power[1] = (value & 0x00fc3b) | (1 << 2); return;  // PM_PWSTCTRL_CORE
    case 0x300: s->clken[5] = value & 6; return;                      // CM_FCLKEN_GFX
    case 0x310: s->clken[6] = value & 1; return;                      // CM_ICLKEN_GFX
    case 0x340: s->clksel[3] = value & 7; return;                     // CM_CLKSEL_GFX
    case 0x348: s->clkctrl[2] = value & 1; return;                    // CM_CLKSTCTRL_GFX
    case 0x350: s->rstctrl[0] = value & 1; return;                    // RM_RSTCTRL_GFX
    case 0x358: s->rst[1] &= ~value; return;                          // RM_RSTST_GFX
    case 0x3c8: s->wkup[1] = value & 0x13; return;                    // PM_WKDEP_GFX
    case 0x3e0: s->power[2] = (value & 0x00c0f) | (3 << 2); return;   // PM_PWSTCTRL_GFX
    case 0x400: s->clken[7] = value & 0xd; return;                    // CM_FCLKEN_WKUP
    case 0x410: s->clken[8] = value & 0x3f; return;                   // CM_ICLKEN_WKUP
    case 0x430: s->clkidle[4] = value & 0x0000003f; return;           // CM_AUTOIDLE_WKUP
    case 0x440: s->clksel[4] = value & 3; return;                     // CM_CLKSEL_WKUP
    case 0x450:                                                       // RM_RSTCTRL_WKUP
        if (value & 2) {
            zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
        return;
    case 0x454: s->rsttime_wkup = value & 0x1fff; return;  // RM_RSTTIME_WKUP
    case 0x458: s->rst[2] &= ~value; return;               // RM_RSTST_WKUP
    case 0x4a0: s->wken[2] = value & 0x00000005; return;   // PM_WKEN_WKUP
    case 0x4b0: s->wkst[2] &= ~value; return;              // PM_WKST_WKUP
    case 0x500:                                            // CM_CLKEN_PLL
        if (value & 0xffffff30) {
            log_guest_error("%s: write 0s in CM_CLKEN_PLL for future compatibility\n", "omap_prcm_write");
        }
        if ((s->clken[9] ^ value) & 0xcc) {
            s->clken[9] &= ~0xccu;
            s->clken[9] |= value & 0xcc;
            omap_prcm_apll_update(s);
        }
        if ((s->clken[9] ^ value) & 3) {
            s->clken[9] &= ~3u;
            s->clken[9] |= value & 3;
            omap_prcm_dpll_update(s);
        }
        return;
    case 0x530: s->clkidle[5] = value & 0x000000cf; return;  // CM_AUTOIDLE_PLL
    case 0x540: {                                            // CM_CLKSEL1_PLL
        if (value & 0xfc4000d7) {
            log_guest_error("%s: write 0s in CM_CLKSEL1_PLL for future compatibility\n", "omap_prcm_write");
        }
        const uint32_t changed = (s->clksel[5] ^ value) & 0x003fff00;
        s->clksel[5] = value & 0x03bfff28;
        if (changed) {
            omap_prcm_dpll_update(s);
        }
        return;
    }
    case 0x544:  // CM_CLKSEL2_PLL
        if (value & ~3u) {
            log_guest_error("%s: write 0s in CM_CLKSEL2_PLL[31:2] for future compatibility\n", "omap_prcm_write");
        }
        if (s->clksel[6] != (value & 3)) {
            s->clksel[6] = value & 3;
            omap_prcm_dpll_update(s);
        }
        return;
    case 0x800: s->clken[10] = value & 0x501; return;                // CM_FCLKEN_DSP
    case 0x810: s->clken[11] = value & 0x2; return;                  // CM_ICLKEN_DSP
    case 0x830: s->clkidle[6] = value & 0x2; return;                 // CM_AUTOIDLE_DSP
    case 0x840: s->clksel[7] = value & 0x3fff; return;               // CM_CLKSEL_DSP
    case 0x848: s->clkctrl[3] = value & 0x101; return;               // CM_CLKSTCTRL_DSP
    case 0x850: return;                                              // RM_RSTCTRL_DSP
    case 0x858: s->rst[3] &= ~value; return;                         // RM_RSTST_DSP
    case 0x8c8: s->wkup[2] = value & 0x13; return;                   // PM_WKDEP_DSP
    case 0x8e0: s->power[3] = (value & 0x03017) | (3 << 2); return;  // PM_PWSTCTRL_DSP
    case 0x8f0:                                                      // PRCM_IRQSTATUS_DSP
        s->irqst[1] &= ~value;
        omap_prcm_int_update(s, 1);
        return;
    case 0x8f4:  // PRCM_IRQENABLE_DSP
        s->irqen[1] = value & 0x7;
        omap_prcm_int_update(s, 1);
        return;
    case 0x8f8:  // PRCM_IRQSTATUS_IVA
        s->irqst[2] &= ~value;
        omap_prcm_int_update(s, 2);
        return;
    case 0x8fc:  // PRCM_IRQENABLE_IVA
        s->irqen[2] = value & 0x7;
        omap_prcm_int_update(s, 2);
        return;
    default: break;
    }
    log_guest_error("%s: Bad register %#08lx\n", "omap_prcm_write", uint64_t(addr));
}

uint64_t omap_prcm_read0(OmapPrcm* s, hwaddr addr, unsigned size) {
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    return omap_prcm_read(s, addr);
}

void omap_prcm_write0(OmapPrcm* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size != 4) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    omap_prcm_write(s, addr, uint32_t(value));
}

uint64_t omap_prcm_read1(OmapPrcm* s, hwaddr addr, unsigned size) {
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    return omap_prcm_read(s, addr + 0x800);
}

void omap_prcm_write1(OmapPrcm* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size != 4) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    omap_prcm_write(s, addr + 0x800, uint32_t(value));
}

constexpr MemoryRegionOps omap_prcm_ops0{
    .read = hook<omap_prcm_read0>,
    .write = hook<omap_prcm_write0>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

constexpr MemoryRegionOps omap_prcm_ops1{
    .read = hook<omap_prcm_read1>,
    .write = hook<omap_prcm_write1>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void omap_prcm_coldreset(OmapPrcm* s) {
    s->setuptime[0] = 0;
    s->setuptime[1] = 0;
    for (uint32_t& w : s->scratch) {
        w = 0;
    }
    s->rst[0] = 0x01;
    s->rst[1] = 0x00;
    s->rst[2] = 0x01;
    s->clken[0] = 0;
    s->clken[2] = 0;
    s->clkidle[1] = 0;
    s->clksel[5] = 0;
    s->clksel[6] = 2;
    s->clksrc[0] = 0x43;
    s->clkout[0] = 0x0303;
    s->clkemul[0] = 0;
    s->clkpol[0] = 0x100;
    s->rsttime_wkup = 0x1002;
    omap_prcm_reset(s);
}

}  // namespace

void omap_prcm_reset(OmapPrcm* s) {
    s->sysconfig = 0;
    s->irqst[0] = 0;
    s->irqst[1] = 0;
    s->irqst[2] = 0;
    s->irqen[0] = 0;
    s->irqen[1] = 0;
    s->irqen[2] = 0;
    s->voltctrl = 0x1040;
    s->ev = 0x14;
    s->evtime[0] = 0;
    s->evtime[1] = 0;
    s->clkctrl[0] = 0;
    s->clkctrl[1] = 0;
    s->clkctrl[2] = 0;
    s->clkctrl[3] = 0;
    s->clken[1] = 7;
    s->clken[3] = 7;
    s->clken[4] = 0;
    s->clken[5] = 0;
    s->clken[6] = 0;
    s->clken[7] = 0xc;
    s->clken[8] = 0x3e;
    s->clken[9] = 0x0d;
    s->clken[10] = 0;
    s->clken[11] = 0;
    s->clkidle[0] = 0;
    s->clkidle[2] = 7;
    s->clkidle[3] = 0;
    s->clkidle[4] = 0;
    s->clkidle[5] = 0x0c;
    s->clkidle[6] = 0;
    s->clksel[0] = 0x01;
    s->clksel[1] = 0x02100121;
    s->clksel[2] = 0x00000000;
    s->clksel[3] = 0x01;
    s->clksel[4] = 0;
    s->clksel[7] = 0x0121;
    s->wkup[0] = 0x15;
    s->wkup[1] = 0x13;
    s->wkup[2] = 0x13;
    s->wken[0] = 0x04667ff8;
    s->wken[1] = 0x00000005;
    s->wken[2] = 5;
    s->wkst[0] = 0;
    s->wkst[1] = 0;
    s->wkst[2] = 0;
    s->power[0] = 0x00c;
    s->power[1] = 4;
    s->power[2] = 0x0000c;
    s->power[3] = 0x14;
    s->rstctrl[0] = 1;
    s->rst[3] = 1;
    omap_prcm_apll_update(s);
    omap_prcm_dpll_update(s);
}

OmapPrcmPtr omap_prcm_init(OmapTargetAgent* ta, IRQ* mpu_int, IRQ* dsp_int, IRQ* iva_int, OmapMpuState* mpu) {
    OmapPrcmPtr owner(new OmapPrcm);
    OmapPrcm* s = owner.get();
    s->irq[0] = mpu_int;
    s->irq[1] = dsp_int;
    s->irq[2] = iva_int;
    s->mpu = mpu;
    omap_prcm_coldreset(s);
    memory_region_init_with_ops(&s->iomem0, nullptr, &omap_prcm_ops0, s, "omap.pcrm0", omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem0);
    memory_region_init_with_ops(&s->iomem1, nullptr, &omap_prcm_ops1, s, "omap.pcrm1", omap_l4ta_region_size(ta, 1));
    omap_l4_attach(ta, 1, &s->iomem1);
    return owner;
}

void omap_prcm_free(OmapPrcm* s) { omap_block_retire(s, {&s->iomem0, &s->iomem1}); }

}  // namespace zova
