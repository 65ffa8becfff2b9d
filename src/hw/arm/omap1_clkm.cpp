// The OMAP310 clock management blocks: the ARM clock manager, the DSP clock block, the DPLL control registers
// and the ultra-low-power device. They keep the words the guest sees and turn its writes into operations on
// the clock table: parents, ratios, enables and idle permissions (allowing a clock to idle drops a use of it).

#include <bit>
#include <cstdio>
#include <cstring>

#include "arm/cpu/cpu.h"
#include "base/async/clock.h"
#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

/// The clock, or none when the table has no such clock: the clock outputs name clocks that the table does not
/// model, and a guest write must not end the program.
OmapClk* omap_clkm_findclk(OmapMpuState* s, const char* name) {
    for (OmapClk* clk = s->clks.get(); clk && clk->name; clk++) {
        if (!strcmp(clk->name, name) || (clk->alias && !strcmp(clk->alias, name))) {
            return clk;
        }
    }
    log_unimp("%s: no clock %s\n", "omap_clkm_write", name);
    return nullptr;
}

void set_parent(OmapMpuState* s, const char* name, const char* parent) {
    OmapClk* clk = omap_clkm_findclk(s, name);
    OmapClk* p = omap_clkm_findclk(s, parent);
    if (clk && p) {
        omap_clk_set_parent(clk, p);
    }
}

void set_enabled(OmapMpuState* s, const char* name, int on) {
    if (OmapClk* clk = omap_clkm_findclk(s, name)) {
        omap_clk_set_enabled(clk, on);
    }
}

void set_idle(OmapMpuState* s, const char* name, int allowed) {
    omap_clk_set_idle_allowed(omap_findclk(s, name), allowed);
}

// ---- ARM clock manager ----

void omap_clkm_ckctl_update(OmapMpuState* s, uint16_t diff, uint16_t value) {
    if (diff & (1 << 14)) {  // ARM_INTHCK_SEL
        if (!(value & (1 << 14))) {
            set_parent(s, "arminth_ck", "tc_ck");
        }
    }
    if (diff & (1 << 12)) {  // ARM_TIMXO
        set_parent(s, "armtim_ck", (value & (1 << 12)) ? "clkin" : "ck_gen1");
    }
    // The six dividers, from the highest field down.
    static constexpr const char* dividers[] = {"armper_ck", "lcd_ck", "arm_ck", "dsp_ck", "tc_ck", "dspmmu_ck"};
    for (int i = 5; i >= 0; i--) {
        if ((diff >> (2 * i)) & 3) {
            omap_clk_set_ratio(omap_findclk(s, dividers[i]), 1u << ((value >> (2 * i)) & 3), 1);
        }
    }
}

void omap_clkm_idlect1_update(OmapMpuState* s, uint16_t diff, uint16_t value) {
    struct Bit {
        int bit;
        const char* clocks[3];
    };
    static constexpr Bit bits[] = {
        {0, {"mpuwd_ck"}},
        {1, {"armxor_ck"}},
        {2, {"mpuper_ck"}},
        {3, {"lcd_ck"}},
        {4, {"lb_ck"}},
        {5, {"hsab_ck"}},
        {6, {"tipb_ck", "dma_ck", "tc_ck"}},
        {7, {"dpll1", "dpll2", "dpll3"}},
        {8, {"mpui_ck"}},
        {9, {"armtim_ck"}},
    };
    for (const Bit& b : bits) {
        if ((diff >> b.bit) & 1) {
            for (const char* name : b.clocks) {
                if (name) {
                    set_idle(s, name, (value >> b.bit) & 1);
                }
            }
        }
    }
}

void omap_clkm_idlect2_update(OmapMpuState* s, uint16_t diff, uint16_t value) {
    struct Bit {
        int bit;
        const char* clock;
    };
    static constexpr Bit bits[] = {{0, "mpuwd_ck"},    {1, "armxor_ck"}, {2, "mpuper_ck"}, {3, "lcd_ck"},
                                   {4, "lb_ck"},       {5, "hsab_ck"},   {6, "mpui_ck"},   {7, "armtim_ck"},
                                   {9, "arm_gpio_ck"}, {10, "lbfree_ck"}};
    for (const Bit& b : bits) {
        if ((diff >> b.bit) & 1) {
            omap_clk_set_enabled(omap_findclk(s, b.clock), (value >> b.bit) & 1);
        }
    }
    if ((diff >> 8) & 1) {
        set_idle(s, "dma_ck", (value >> 8) & 1);
    }
}

void omap_clkm_ckout1_update(OmapMpuState* s, uint16_t diff, uint16_t value) {
    if (diff & (3 << 4)) {  // TCLKOUT
        switch ((value >> 4) & 3) {
        case 1:
            set_parent(s, "tclk_out", "ck_gen3");
            set_enabled(s, "tclk_out", 1);
            break;
        case 2:
            set_parent(s, "tclk_out", "tc_ck");
            set_enabled(s, "tclk_out", 1);
            break;
        default: set_enabled(s, "tclk_out", 0); break;
        }
    }
    if (diff & (3 << 2)) {  // DCLKOUT
        static constexpr const char* parents[] = {"dspmmu_ck", "ck_gen2", "dsp_ck", "ck_ref14"};
        set_parent(s, "dclk_out", parents[(value >> 2) & 3]);
    }
    if (diff & 3) {  // ACLKOUT
        static constexpr const char* parents[] = {nullptr, "ck_gen1", "arm_ck", "ck_ref14"};
        if (!(value & 3)) {
            set_enabled(s, "aclk_out", 0);
        } else {
            set_parent(s, "aclk_out", parents[value & 3]);
            set_enabled(s, "aclk_out", 1);
        }
    }
}

void omap_clkm_halt(OmapMpuState* s) {
    if (s->cpu) {
        cpu_raise_interrupt(s->cpu, CPU_INTERRUPT_HALT);
    }
}

using Clkm = decltype(OmapMpuState::clkm);
using Row = RegisterRow<OmapMpuState>;

template <auto Member>
constexpr auto clkm_field = register_nested_field<&OmapMpuState::clkm, Member>;

// ARM_IDLECT1
constexpr BitField IDLECT1_WKUP_MODE{10};
constexpr BitField IDLECT1_SETARM_IDLE{11};
// ARM_RSTCT1
constexpr BitField RSTCT1_DSP_RST{1};
constexpr BitField RSTCT1_DSP_EN{2};
// ARM_SYSST and DSP_SYSST
constexpr BitField SYSST_COLD_START{0, 6};
constexpr BitField SYSST_IDLE_DSP{6};
constexpr BitField SYSST_CLOCK_SELECT{11, 3};

// The registers are 16 bits wide; a hook sees the bits that changed and the whole value written.

void omap_clkm_ckctl_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    omap_clkm_ckctl_update(s, uint16_t(old ^ value), uint16_t(value));
}

void omap_clkm_idlect1_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    if (IDLECT1_SETARM_IDLE.get(value)) {
        omap_clkm_halt(s);
    }
    if (!IDLECT1_WKUP_MODE.get(value)) {
        zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    }
    omap_clkm_idlect1_update(s, uint16_t(old ^ value), uint16_t(value));
}

void omap_clkm_idlect2_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    omap_clkm_idlect2_update(s, uint16_t(old ^ value), uint16_t(value));
}

void omap_clkm_rstct1_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    const uint16_t diff = uint16_t(old ^ value);
    if (value & 9) {
        zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        s->clkm.cold_start = 0xa;
    }
    if (diff & ~value & RSTCT1_DSP_EN.mask()) {
        omap_mpui_reset(s);
        omap_tipb_bridge_reset(s->private_tipb.get());
        omap_tipb_bridge_reset(s->public_tipb.get());
    }
    if (diff & RSTCT1_DSP_RST.mask()) {
        set_idle(s, "dsp_ck", !RSTCT1_DSP_RST.get(value));
    }
}

uint32_t omap_clkm_sysst(OmapMpuState* s, hwaddr, uint32_t) {
    return uint32_t(SYSST_CLOCK_SELECT.make(uint32_t(s->clkm.clocking_scheme)) | uint32_t(s->clkm.cold_start));
}

void omap_clkm_sysst_written(OmapMpuState* s, hwaddr, uint32_t, uint32_t value) {
    static constexpr const char* clkschemename[] = {
        "fully synchronous", "fully asynchronous", "synchronous scalable", "mix mode 1",
        "mix mode 2",        "bypass mode",        "mix mode 3",           "mix mode 4",
    };
    const uint16_t v = uint16_t(value);
    if (uint32_t(s->clkm.clocking_scheme) != SYSST_CLOCK_SELECT.get(v)) {
        s->clkm.clocking_scheme = int(SYSST_CLOCK_SELECT.get(v));
        log_unimp("%s: clocking scheme set to %s\n", "omap_clkm_write", clkschemename[s->clkm.clocking_scheme]);
    }
    s->clkm.cold_start &= int(SYSST_COLD_START.get(v));
}

void omap_clkm_ckout1_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    omap_clkm_ckout1_update(s, uint16_t(old ^ value), uint16_t(value));
}

constexpr Row omap_clkm_rows[] = {
    {.offset = 0x00,
     .name = "ARM_CKCTL",
     .field = clkm_field<&Clkm::arm_ckctl>,
     .ro = ~0x7fffu,
     .post_write = omap_clkm_ckctl_written},
    {.offset = 0x04,
     .name = "ARM_IDLECT1",
     .field = clkm_field<&Clkm::arm_idlect1>,
     .ro = ~0x0fffu,
     .post_write = omap_clkm_idlect1_written},
    {.offset = 0x08,
     .name = "ARM_IDLECT2",
     .field = clkm_field<&Clkm::arm_idlect2>,
     .ro = ~0x07ffu,
     .post_write = omap_clkm_idlect2_written},
    {.offset = 0x0c, .name = "ARM_EWUPCT", .field = clkm_field<&Clkm::arm_ewupct>, .ro = ~0x003fu},
    {.offset = 0x10,
     .name = "ARM_RSTCT1",
     .field = clkm_field<&Clkm::arm_rstct1>,
     .ro = ~0x0007u,
     .post_write = omap_clkm_rstct1_written},
    {.offset = 0x14, .name = "ARM_RSTCT2", .field = clkm_field<&Clkm::arm_rstct2>, .ro = ~0x0001u},
    {.offset = 0x18, .name = "ARM_SYSST", .post_write = omap_clkm_sysst_written, .post_read = omap_clkm_sysst},
    {.offset = 0x1c,
     .name = "ARM_CKOUT1",
     .field = clkm_field<&Clkm::arm_ckout1>,
     .ro = ~0x003fu,
     .post_write = omap_clkm_ckout1_written},
};
static_assert(register_rows_valid(omap_clkm_rows));

constexpr RegisterMap<OmapMpuState> omap_clkm_map{
    .rows = omap_clkm_rows,
    .read_prefix = "omap_clkm_read",
    .write_prefix = "omap_clkm_write",
};

constexpr MemoryRegionOps omap_clkm_ops = register_map_ops<omap_clkm_map, omap_access16>;

// ---- DSP clock block ----

constexpr BitField DSP_IDLECT_DSPXOR{1};

void omap_clkdsp_idlect1_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    if ((old ^ value) & DSP_IDLECT_DSPXOR.mask()) {
        set_idle(s, "dspxor_ck", DSP_IDLECT_DSPXOR.get(value));
    }
}

void omap_clkdsp_idlect2_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    if ((old ^ value) & DSP_IDLECT_DSPXOR.mask()) {
        omap_clk_set_enabled(omap_findclk(s, "dspxor_ck"), DSP_IDLECT_DSPXOR.get(value));
    }
}

uint32_t omap_clkdsp_sysst(OmapMpuState* s, hwaddr, uint32_t) {
    const int halted = s->cpu && s->cpu->halted;
    return omap_clkm_sysst(s, 0, 0) | uint32_t(SYSST_IDLE_DSP.make(uint32_t(halted)));
}

void omap_clkdsp_sysst_written(OmapMpuState* s, hwaddr, uint32_t, uint32_t value) {
    s->clkm.cold_start &= int(SYSST_COLD_START.get(value));
}

constexpr Row omap_clkdsp_rows[] = {
    {.offset = 0x04,
     .name = "DSP_IDLECT1",
     .field = clkm_field<&Clkm::dsp_idlect1>,
     .ro = ~0x01f7u,
     .post_write = omap_clkdsp_idlect1_written},
    {.offset = 0x08,
     .name = "DSP_IDLECT2",
     .field = clkm_field<&Clkm::dsp_idlect2>,
     .ro = ~0x0037u,
     .post_write = omap_clkdsp_idlect2_written},
    {.offset = 0x14, .name = "DSP_RSTCT2", .field = clkm_field<&Clkm::dsp_rstct2>, .ro = ~0x0001u},
    {.offset = 0x18, .name = "DSP_SYSST", .post_write = omap_clkdsp_sysst_written, .post_read = omap_clkdsp_sysst},
};
static_assert(register_rows_valid(omap_clkdsp_rows));

constexpr RegisterMap<OmapMpuState> omap_clkdsp_map{
    .rows = omap_clkdsp_rows,
    .read_prefix = "omap_clkdsp_read",
    .write_prefix = "omap_clkdsp_write",
};

constexpr MemoryRegionOps omap_clkdsp_ops = register_map_ops<omap_clkdsp_map, omap_access16>;

// ---- DPLLs ----

void omap_dpll_write_mode(OmapClk* clk, uint16_t* mode, uint16_t value) {
    static constexpr uint32_t bypass_div[4] = {1, 2, 4, 4};
    if (value & *mode & 0xffc) {
        if (value & (1 << 4)) {  // PLL_ENABLE
            const uint32_t div = ((value >> 5) & 3) + 1;
            const uint32_t mult = ((value >> 7) & 0x1f) ? 1 : 0;
            omap_clk_set_ratio(clk, div, mult);
        } else {
            omap_clk_set_ratio(clk, bypass_div[(value >> 2) & 3], 1);
        }
    }
    // Enter the desired mode, and lock at once.
    *mode = uint16_t((value & 0x2fff) | (1 << 1));
    *mode = uint16_t((*mode & ~1u) | ((value >> 4) & 1));
}

uint64_t omap_dpll_read(OmapDpll* s, hwaddr addr, unsigned size) {
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    if (addr == 0x00) {  // CTL_REG
        return s->mode;
    }
    log_guest_error("omap_dpll_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_dpll_write(OmapDpll* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size != 2) {
        omap_badwidth_write16(s, addr, value);
        return;
    }
    if (addr == 0x00) {  // CTL_REG
        omap_dpll_write_mode(s->dpll, &s->mode, uint16_t(value));
        return;
    }
    log_guest_error("omap_dpll_write: Bad register %#08lx\n", uint64_t(addr));
}

constexpr MemoryRegionOps omap_dpll_ops{
    .read = hook<omap_dpll_read>,
    .write = hook<omap_dpll_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// ---- ULPD ----

void omap_ulpd_clk_update(OmapMpuState* s, uint32_t diff, uint32_t value) {
    if (diff & (1 << 4)) {  // USB_MCLK_EN
        omap_clk_set_enabled(omap_findclk(s, "usb_clk0"), (value >> 4) & 1);
    }
    if (diff & (1 << 5)) {  // DIS_USB_PVCI_CLK
        omap_clk_set_enabled(omap_findclk(s, "usb_w2fc_ck"), (~value >> 5) & 1);
    }
}

void omap_ulpd_req_update(OmapMpuState* s, uint32_t diff, uint32_t value) {
    static constexpr const char* clocks[] = {"dpll4", "com_mclk_out", "bt_mclk_out", "usb_clk0"};
    for (int i = 0; i < 4; i++) {
        if ((diff >> i) & 1) {
            set_idle(s, clocks[i], (~value >> i) & 1);
        }
    }
}

IRQ* omap_ulpd_irq(OmapMpuState* s) { return s->ih[1] ? zdev_get_gpio_in(s->ih[1], 24) : nullptr; }

uint64_t omap_ulpd_pm_read(OmapMpuState* s, hwaddr addr, unsigned size) {
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    switch (addr) {
    case 0x14: {  // IT_STATUS
        const uint32_t ret = s->ulpd_pm_regs[addr >> 2];
        s->ulpd_pm_regs[addr >> 2] = 0;
        zova_irq_lower(omap_ulpd_irq(s));
        return ret;
    }
    case 0x18:  // Power Control
    case 0x1c:  // Wakeup Delay
    case 0x20:  // Power Control
    case 0x28:  // Sleep Mode Control
    case 0x2c:  // Sleep Mode Delay
        log_guest_error("omap_ulpd_pm_read: Bad register %#08lx\n", uint64_t(addr));
        return s->ulpd_pm_regs[addr >> 2];
    case 0x00:
    case 0x04:
    case 0x08:
    case 0x0c:
    case 0x10:
    case 0x24:
    case 0x30:
    case 0x34:
    case 0x38:
    case 0x3c:
    case 0x40:
    case 0x48:
    case 0x4c:
    case 0x50: return s->ulpd_pm_regs[addr >> 2];
    default: break;
    }
    log_guest_error("omap_ulpd_pm_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_ulpd_pm_write(OmapMpuState* s, hwaddr addr, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64 & 0xffff);
    if (size != 2) {
        omap_badwidth_write16(s, addr, value64);
        return;
    }
    uint32_t& reg = s->ulpd_pm_regs[addr >> 2 < 21 ? addr >> 2 : 0];
    switch (addr) {
    case 0x00:
    case 0x04:
    case 0x08:
    case 0x0c:
    case 0x14:
    case 0x40: log_guest_error("omap_ulpd_pm_write: Read-only register %#08lx\n", uint64_t(addr)); return;
    case 0x10:  // GAUGING_CTRL
        // Bit 0 starts and stops the gauge.
        if ((s->ulpd_pm_regs[addr >> 2] ^ value) & 1) {
            if (value & 1) {
                s->ulpd_gauge_start = now_ns();
            } else {
                const uint64_t d = uint64_t(now_ns() - s->ulpd_gauge_start);
                const uint64_t ticks32 = uint64_t(static_cast<unsigned __int128>(d) * 32768 / 1000000000);
                const uint64_t ticks12 = uint64_t(static_cast<unsigned __int128>(d) * 12000000 / 1000000000);
                s->ulpd_pm_regs[0x00 >> 2] = ticks32 & 0xffff;
                s->ulpd_pm_regs[0x04 >> 2] = (ticks32 >> 16) & 0xffff;
                if (ticks32 > 0xffffffff) {
                    s->ulpd_pm_regs[0x14 >> 2] |= 1 << 2;  // OVERFLOW_32K
                }
                s->ulpd_pm_regs[0x08 >> 2] = ticks12 & 0xffff;
                s->ulpd_pm_regs[0x0c >> 2] = (ticks12 >> 16) & 0xffff;
                if (ticks12 > 0xffffffff) {
                    s->ulpd_pm_regs[0x14 >> 2] |= 1 << 1;  // OVERFLOW_HI_FREQ
                }
                s->ulpd_pm_regs[0x14 >> 2] |= 1 << 0;  // IT_GAUGING
                zova_irq_raise(omap_ulpd_irq(s));
            }
        }
        s->ulpd_pm_regs[addr >> 2] = value;
        return;
    case 0x18:
    case 0x1c:
    case 0x20:
    case 0x28:
    case 0x2c:
        log_guest_error("omap_ulpd_pm_write: Bad register %#08lx\n", uint64_t(addr));
        reg = value;
        return;
    case 0x24:
    case 0x38:
    case 0x48:
    case 0x50: reg = value; return;
    case 0x30: {  // CLOCK_CTRL
        const uint32_t diff = reg ^ value;
        reg = value & 0x3f;
        omap_ulpd_clk_update(s, diff, value);
        return;
    }
    case 0x34: {  // SOFT_REQ
        const uint32_t diff = reg ^ value;
        reg = value & 0x1f;
        omap_ulpd_req_update(s, diff, value);
        return;
    }
    case 0x3c: {  // DPLL_CTRL
        uint16_t mode = uint16_t(reg);
        omap_dpll_write_mode(omap_findclk(s, "dpll4"), &mode, uint16_t(value));
        reg = mode;
        return;
    }
    case 0x4c: {  // APLL_CTRL
        const uint32_t diff = reg ^ value;
        reg = value & 0xf;
        if (diff & 1) {
            omap_clk_set_parent(omap_findclk(s, "ck_48m"), omap_findclk(s, (value & 1) ? "apll" : "dpll4"));
        }
        return;
    }
    default: log_guest_error("omap_ulpd_pm_write: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

constexpr MemoryRegionOps omap_ulpd_pm_ops{
    .read = hook<omap_ulpd_pm_read>,
    .write = hook<omap_ulpd_pm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

void omap_clkm_reset(OmapMpuState* s) {
    s->clkm.clocking_scheme = 0;
    omap_clkm_ckctl_update(s, ~0, 0x3000);
    s->clkm.arm_ckctl = 0x3000;
    omap_clkm_idlect1_update(s, s->clkm.arm_idlect1 ^ 0x0400, 0x0400);
    s->clkm.arm_idlect1 = 0x0400;
    omap_clkm_idlect2_update(s, s->clkm.arm_idlect2 ^ 0x0100, 0x0100);
    s->clkm.arm_idlect2 = 0x0100;
    s->clkm.arm_ewupct = 0x003f;
    s->clkm.arm_rstct1 = 0x0000;
    s->clkm.arm_rstct2 = 0x0000;
    s->clkm.arm_ckout1 = 0x0015;
    s->clkm.dpll1_mode = 0x2002;
    if (s->clkm.dsp_idlect1 & 2) {
        set_idle(s, "dspxor_ck", 0);
    }
    s->clkm.dsp_idlect1 = 0x0040;
    omap_clk_set_enabled(omap_findclk(s, "dspxor_ck"), 0);
    s->clkm.dsp_idlect2 = 0x0000;
    s->clkm.dsp_rstct2 = 0x0000;
}

void omap_clkm_init(MemoryRegion* system_memory, hwaddr mpu_base, hwaddr dsp_base, OmapMpuState* s) {
    memory_region_init_with_ops(&s->clkm_iomem, nullptr, &omap_clkm_ops, s, "omap-clkm", 0x100);
    memory_region_init_with_ops(&s->clkdsp_iomem, nullptr, &omap_clkdsp_ops, s, "omap-clkdsp", 0x1000);
    s->clkm.arm_idlect1 = 0x03ff;
    s->clkm.arm_idlect2 = 0x0100;
    s->clkm.dsp_idlect1 = 0x0002;
    omap_clkm_reset(s);
    s->clkm.cold_start = 0x3a;
    memory_region_attach_subregion(system_memory, mpu_base, &s->clkm_iomem);
    memory_region_attach_subregion(system_memory, dsp_base, &s->clkdsp_iomem);
}

void omap_dpll_reset(OmapDpll* s) {
    s->mode = 0x2002;
    omap_clk_set_ratio(s->dpll, 1, 1);
}

OmapDpllPtr omap_dpll_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk) {
    OmapDpllPtr s(new OmapDpll);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_dpll_ops, s.get(), "omap-dpll", 0x100);
    s->dpll = clk;
    omap_dpll_reset(s.get());
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return s;
}

void omap_dpll_free(OmapDpll* s) { omap_block_retire(s, {&s->iomem}); }

void omap_ulpd_pm_reset(OmapMpuState* s) {
    s->ulpd_pm_regs[0x00 >> 2] = 0x0001;
    s->ulpd_pm_regs[0x04 >> 2] = 0x0000;
    s->ulpd_pm_regs[0x08 >> 2] = 0x0001;
    s->ulpd_pm_regs[0x0c >> 2] = 0x0000;
    s->ulpd_pm_regs[0x10 >> 2] = 0x0000;
    s->ulpd_pm_regs[0x18 >> 2] = 0x01;
    s->ulpd_pm_regs[0x1c >> 2] = 0x01;
    s->ulpd_pm_regs[0x20 >> 2] = 0x01;
    s->ulpd_pm_regs[0x24 >> 2] = 0x03ff;
    s->ulpd_pm_regs[0x28 >> 2] = 0x01;
    s->ulpd_pm_regs[0x2c >> 2] = 0x01;
    omap_ulpd_clk_update(s, s->ulpd_pm_regs[0x30 >> 2], 0x0000);
    s->ulpd_pm_regs[0x30 >> 2] = 0x0000;
    omap_ulpd_req_update(s, s->ulpd_pm_regs[0x34 >> 2], 0x0000);
    s->ulpd_pm_regs[0x34 >> 2] = 0x0000;
    s->ulpd_pm_regs[0x38 >> 2] = 0x0001;
    s->ulpd_pm_regs[0x3c >> 2] = 0x2211;
    s->ulpd_pm_regs[0x40 >> 2] = 0x0000;
    s->ulpd_pm_regs[0x48 >> 2] = 0x0960;
    s->ulpd_pm_regs[0x4c >> 2] = 0x08;
    s->ulpd_pm_regs[0x50 >> 2] = 0x08;
    omap_clk_set_ratio(omap_findclk(s, "dpll4"), 1, 4);
    omap_clk_set_parent(omap_findclk(s, "ck_48m"), omap_findclk(s, "dpll4"));
}

void omap_ulpd_pm_init(MemoryRegion* system_memory, hwaddr base, OmapMpuState* s) {
    memory_region_init_with_ops(&s->ulpd_pm_iomem, nullptr, &omap_ulpd_pm_ops, s, "omap-ulpd-pm", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->ulpd_pm_iomem);
    omap_ulpd_pm_reset(s);
}

}  // namespace zova
