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
    // The table ends at the first entry without a name. A clock matches on its name or its alias,
    // and the first match wins.
    for (OmapClk* clk = s->clks.get(); clk && clk->name; clk++) {
        if (!strcmp(clk->name, name) || (clk->alias && !strcmp(clk->alias, name))) {
            return clk;
        }
    }
    log_unimp("omap_clkm_write: no clock %s\n", name);
    return nullptr;
}

// Both lookups run before the test, so a missing clock and a missing parent are each logged. The
// parent changes only when both are found.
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

// Takes the other lookup, omap_findclk, and hands its result on untested, so the names passed here
// must be ones the clock table holds. A nonzero allowed lets the clock idle.
void set_idle(OmapMpuState* s, const char* name, int allowed) {
    omap_clk_set_idle_allowed(omap_findclk(s, name), allowed);
}

// ---- ARM clock manager ----

void omap_clkm_ckctl_update(OmapMpuState* s, uint16_t diff, uint16_t value) {
    // diff picks the fields to act on and value supplies their new contents. For this bit only a
    // change to 0 moves arminth_ck to tc_ck; a change to 1 keeps the parent it has.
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
    // Entry i of the table belongs to the two-bit field at bit 2*i, and the field is a power of
    // two: codes 0 to 3 divide by 1, 2, 4 and 8. With value 0x0104, field 1 holds 1 and lcd_ck is
    // divided by 2, and field 4 holds 1 and tc_ck is divided by 2.
    for (int i = 5; i >= 0; i--) {
        if ((diff >> (2 * i)) & 3) {
            omap_clk_set_ratio(omap_findclk(s, dividers[i]), 1u << ((value >> (2 * i)) & 3), 1);
        }
    }
}

void omap_clkm_idlect1_update(OmapMpuState* s, uint16_t diff, uint16_t value) {
    // One register bit can govern up to three clocks. Rows with fewer leave the remaining slots
    // null, which the loop below skips.
    struct Bit {
        int bit;
        const char* clocks[3];
    };
    // Bits 10 and 11 are absent because they are not idle permissions; omap_clkm_idlect1_written
    // acts on them itself.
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
    // Work is done for changed bits alone. Granting idle drops a use of the clock, so repeating
    // the grant for an unchanged bit would drop a further use and unbalance the count.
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
    // Bit 8 is left out on purpose: it is an idle permission for dma_ck, not an enable, and is
    // handled after the loop.
    static constexpr Bit bits[] = {{0, "mpuwd_ck"},    {1, "armxor_ck"}, {2, "mpuper_ck"}, {3, "lcd_ck"},
                                   {4, "lb_ck"},       {5, "hsab_ck"},   {6, "mpui_ck"},   {7, "armtim_ck"},
                                   {9, "arm_gpio_ck"}, {10, "lbfree_ck"}};
    for (const Bit& b : bits) {
        if ((diff >> b.bit) & 1) {
            omap_clk_set_enabled(omap_findclk(s, b.clock), (value >> b.bit) & 1);
        }
    }
    // dma_ck is also governed by bit 6 of ARM_IDLECT1, so two independent register bits grant and
    // withdraw idling for the same clock.
    if ((diff >> 8) & 1) {
        set_idle(s, "dma_ck", (value >> 8) & 1);
    }
}

void omap_clkm_ckout1_update(OmapMpuState* s, uint16_t diff, uint16_t value) {
    // Codes 1 and 2 choose the source first and then switch the output on. Codes 0 and 3 switch it
    // off and leave the last parent in place.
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
    // This output has no off code: the four codes are four parents, and the enable state is not
    // touched. Value 0x15 has code 1 here, so dclk_out hangs from ck_gen2.
    if (diff & (3 << 2)) {  // DCLKOUT
        static constexpr const char* parents[] = {"dspmmu_ck", "ck_gen2", "dsp_ck", "ck_ref14"};
        set_parent(s, "dclk_out", parents[(value >> 2) & 3]);
    }
    if (diff & 3) {  // ACLKOUT
        // Slot 0 is a placeholder that keeps the codes usable as indexes. Code 0 turns the output
        // off in the branch below and does not reach the lookup.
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
    // With no CPU attached there is nothing to halt and the request is dropped.
    if (s->cpu) {
        cpu_raise_interrupt(s->cpu, CPU_INTERRUPT_HALT);
    }
}

using Clkm = decltype(OmapMpuState::clkm);
using Row = RegisterRow<OmapMpuState>;

// The rows describe an OmapMpuState, but these words live in its nested clkm struct, so a row
// needs both member pointers to reach its storage.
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
    // The exclusive or leaves a 1 for each bit that differs between the old word and the new one,
    // so a field rewritten with its old contents costs no clock operation.
    omap_clkm_ckctl_update(s, uint16_t(old ^ value), uint16_t(value));
}

void omap_clkm_idlect1_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    // This bit and the next are judged by their level in the written value, not by a change.
    // Writing the same word twice therefore halts the CPU twice.
    if (IDLECT1_SETARM_IDLE.get(value)) {
        omap_clkm_halt(s);
    }
    // A guest that only wants to alter an idle permission has to keep bit 10 set. Writing 0x0401
    // over the reset value 0x0400 just lets mpuwd_ck idle, while writing 0x0001 also asks for a
    // shutdown.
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
    // Either bit 0 or bit 3 requests a system reset, whatever the old value was. The cause left in
    // cold_start outlives omap_clkm_reset, which does not touch that field, so the guest can read
    // it from the status register afterwards.
    if (value & 9) {
        zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        s->clkm.cold_start = 0xa;
    }
    // The mask is nonzero only when bit 2 falls from 1 to 0. Going from 0x6 to 0x2 gives diff 0x4
    // with the bit clear in value, so the MPU interface and both bridges are reset; setting the
    // bit again resets nothing.
    if (diff & ~value & RSTCT1_DSP_EN.mask()) {
        omap_mpui_reset(s);
        omap_tipb_bridge_reset(s->private_tipb.get());
        omap_tipb_bridge_reset(s->public_tipb.get());
    }
    // The sense is inverted: a 1 here withdraws the permission to idle from dsp_ck, and a 0 grants
    // it.
    if (diff & RSTCT1_DSP_RST.mask()) {
        set_idle(s, "dsp_ck", !RSTCT1_DSP_RST.get(value));
    }
}

// The status word has no storage of its own and is put together on each read. Scheme 5 with
// cold_start 0x3a gives 5 << 11, or 0x2800, combined with 0x3a: 0x283a.
uint32_t omap_clkm_sysst(OmapMpuState* s, hwaddr, uint32_t) {
    return uint32_t(SYSST_CLOCK_SELECT.make(uint32_t(s->clkm.clocking_scheme)) | uint32_t(s->clkm.cold_start));
}

void omap_clkm_sysst_written(OmapMpuState* s, hwaddr, uint32_t, uint32_t value) {
    static constexpr const char* clkschemename[] = {
        "fully synchronous", "fully asynchronous", "synchronous scalable", "mix mode 1",
        "mix mode 2",        "bypass mode",        "mix mode 3",           "mix mode 4",
    };
    const uint16_t v = uint16_t(value);
    // The scheme is remembered for later reads and logged when it changes; no clock is reparented
    // or rescaled for it. The field is three bits wide, so the index into the eight names stays in
    // range.
    if (uint32_t(s->clkm.clocking_scheme) != SYSST_CLOCK_SELECT.get(v)) {
        s->clkm.clocking_scheme = int(SYSST_CLOCK_SELECT.get(v));
        log_unimp("omap_clkm_write: clocking scheme set to %s\n", clkschemename[s->clkm.clocking_scheme]);
    }
    // A status bit is cleared by writing 0 to it and kept by writing 1; a write cannot set one.
    // With 0x3a held, writing 0x30 in these bits leaves 0x30.
    s->clkm.cold_start &= int(SYSST_COLD_START.get(v));
}

void omap_clkm_ckout1_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    omap_clkm_ckout1_update(s, uint16_t(old ^ value), uint16_t(value));
}

// The ro mask marks the bits a guest write leaves alone, so ~0x7fff makes the low 15 bits
// writable. ARM_SYSST has no field because its hooks compute it from clocking_scheme and
// cold_start.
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
// The table is checked while compiling, so a malformed row stops the build and does not surface in
// a running guest.
static_assert(register_rows_valid(omap_clkm_rows));

constexpr RegisterMap<OmapMpuState> omap_clkm_map{
    .rows = omap_clkm_rows,
    .read_prefix = "omap_clkm_read",
    .write_prefix = "omap_clkm_write",
};

constexpr MemoryRegionOps omap_clkm_ops = register_map_ops<omap_clkm_map, omap_access16>;

// ---- DSP clock block ----

constexpr BitField DSP_IDLECT_DSPXOR{1};

// Of the writable bits in this register, bit 1 alone affects a clock; the others are held for
// reading back.
void omap_clkdsp_idlect1_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    if ((old ^ value) & DSP_IDLECT_DSPXOR.mask()) {
        set_idle(s, "dspxor_ck", DSP_IDLECT_DSPXOR.get(value));
    }
}

// Same bit position as in DSP_IDLECT1, but here it switches dspxor_ck on and off and does not
// govern idling.
void omap_clkdsp_idlect2_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    if ((old ^ value) & DSP_IDLECT_DSPXOR.mask()) {
        omap_clk_set_enabled(omap_findclk(s, "dspxor_ck"), DSP_IDLECT_DSPXOR.get(value));
    }
}

uint32_t omap_clkdsp_sysst(OmapMpuState* s, hwaddr, uint32_t) {
    // The logical and turns the halted state into 0 or 1, which fits the single status bit it goes
    // into, and reads as 0 when there is no CPU.
    const int halted = s->cpu && s->cpu->halted;
    // The scheme and the reset cause are shared with the ARM block, so its reader supplies them
    // and only the halted bit is added.
    return omap_clkm_sysst(s, 0, 0) | uint32_t(SYSST_IDLE_DSP.make(uint32_t(halted)));
}

void omap_clkdsp_sysst_written(OmapMpuState* s, hwaddr, uint32_t, uint32_t value) {
    // cold_start is the same field that ARM_SYSST clears, so a bit cleared through one register is
    // gone from the other too. The clocking scheme bits of a write here are ignored.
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
    // The divisors for the bypass codes; codes 2 and 3 both divide by 4.
    static constexpr uint32_t bypass_div[4] = {1, 2, 4, 4};
    if (value & *mode & 0xffc) {
        if (value & (1 << 4)) {  // PLL_ENABLE
            // The field runs from 0 to 3 and the divisor from 1 to 4, so it cannot be zero.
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

// Runs before the store and returns the word to be stored. The helper has already updated mode in
// place, so returning it keeps the raw guest value from overwriting the forced bits.
uint32_t omap_dpll_ctl_write(OmapDpll* s, hwaddr, uint32_t value) {
    omap_dpll_write_mode(s->dpll, &s->mode, uint16_t(value));
    return s->mode;
}

constexpr RegisterRow<OmapDpll> omap_dpll_rows[] = {
    {.offset = 0x00, .name = "CTL_REG", .field = register_field<&OmapDpll::mode>, .pre_write = omap_dpll_ctl_write},
};
static_assert(register_rows_valid(omap_dpll_rows));

constexpr RegisterMap<OmapDpll> omap_dpll_map{
    .rows = omap_dpll_rows,
    .read_prefix = "omap_dpll_read",
    .write_prefix = "omap_dpll_write",
};

constexpr MemoryRegionOps omap_dpll_ops = register_map_ops<omap_dpll_map, omap_access16>;

// ---- ULPD ----

void omap_ulpd_clk_update(OmapMpuState* s, uint32_t diff, uint32_t value) {
    if (diff & (1 << 4)) {  // USB_MCLK_EN
        omap_clk_set_enabled(omap_findclk(s, "usb_clk0"), (value >> 4) & 1);
    }
    // A disable bit, hence the inversion: value 0x20 turns usb_w2fc_ck off, and a change back to 0
    // turns it on.
    if (diff & (1 << 5)) {  // DIS_USB_PVCI_CLK
        omap_clk_set_enabled(omap_findclk(s, "usb_w2fc_ck"), (~value >> 5) & 1);
    }
}

// A set request bit holds its clock awake, so the permission to idle is the inverse of the bit.
// When bit 1 changes to 1, com_mclk_out may no longer idle.
void omap_ulpd_req_update(OmapMpuState* s, uint32_t diff, uint32_t value) {
    static constexpr const char* clocks[] = {"dpll4", "com_mclk_out", "bt_mclk_out", "usb_clk0"};
    for (int i = 0; i < 4; i++) {
        if ((diff >> i) & 1) {
            set_idle(s, clocks[i], (~value >> i) & 1);
        }
    }
}

// The gauge's line is input 24 of the second interrupt controller, or none when that controller
// has not been created.
IRQ* omap_ulpd_irq(OmapMpuState* s) { return s->ih[1] ? zdev_get_gpio_in(s->ih[1], 24) : nullptr; }

// The gauge counts both clocks while bit 0 of GAUGING_CTRL is set, and interrupts when it stops.
constexpr BitField GAUGE_RUN{0};
constexpr uint32_t IT_GAUGING = 1u << 0;
constexpr uint32_t OVERFLOW_HI_FREQ = 1u << 1;
constexpr uint32_t OVERFLOW_32K = 1u << 2;

void omap_ulpd_gauging_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    // Changes to other bits of the register neither start nor stop a measurement.
    if (!GAUGE_RUN.get(old ^ value)) {
        return;
    }
    if (GAUGE_RUN.get(value)) {
        // Starting only records the time. Nothing is counted while the gauge runs; both counts are
        // derived from the elapsed time when it stops.
        s->ulpd_gauge_start = now_ns();
        return;
    }
    const uint64_t d = uint64_t(now_ns() - s->ulpd_gauge_start);
    // The products are 128 bits wide because the 12 MHz one would pass 64 bits after about 1537
    // seconds. One second gives 32768 ticks here and 12000000, or 0xb71b00, on the next line,
    // which is later split into 0x1b00 and 0x00b7.
    const uint64_t ticks32 = uint64_t(static_cast<unsigned __int128>(d) * 32768 / 1000000000);
    const uint64_t ticks12 = uint64_t(static_cast<unsigned __int128>(d) * 12000000 / 1000000000);
    auto& regs = s->ulpd_pm_regs;
    regs[0x00 >> 2] = ticks32 & 0xffff;
    regs[0x04 >> 2] = (ticks32 >> 16) & 0xffff;
    // The two halves hold 32 bits of the count. Beyond that the registers keep the low 32 bits,
    // and this flag tells the guest that the count wrapped.
    if (ticks32 > 0xffffffff) {
        regs[0x14 >> 2] |= OVERFLOW_32K;
    }
    regs[0x08 >> 2] = ticks12 & 0xffff;
    regs[0x0c >> 2] = (ticks12 >> 16) & 0xffff;
    if (ticks12 > 0xffffffff) {
        regs[0x14 >> 2] |= OVERFLOW_HI_FREQ;
    }
    // The status bit is set before the line is raised, so a handler that reads the status finds
    // its cause.
    regs[0x14 >> 2] |= IT_GAUGING;
    zova_irq_raise(omap_ulpd_irq(s));
}

// Reading the status clears it and drops the interrupt.
uint32_t omap_ulpd_it_status_read(OmapMpuState* s, hwaddr, uint32_t value) {
    // Clearing the stored bits is the work of the row's cor mask; this hook lowers the line and
    // passes the value on to the guest.
    zova_irq_lower(omap_ulpd_irq(s));
    return value;
}

// The power-control and sleep registers are not modelled: they hold what is written, and each access is logged as
// to a bad register.
uint32_t omap_ulpd_unmodelled_read(OmapMpuState*, hwaddr offset, uint32_t value) {
    register_map_log_bad_offset("omap_ulpd_pm_read", offset, false);
    return value;
}

uint32_t omap_ulpd_unmodelled_write(OmapMpuState*, hwaddr offset, uint32_t value) {
    register_map_log_bad_offset("omap_ulpd_pm_write", offset, true);
    return value;
}

void omap_ulpd_clock_ctrl_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    omap_ulpd_clk_update(s, old ^ value, value);
}

void omap_ulpd_soft_req_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    omap_ulpd_req_update(s, old ^ value, value);
}

uint32_t omap_ulpd_dpll_ctrl_write(OmapMpuState* s, hwaddr, uint32_t value) {
    // The mode helper works on a 16-bit word in place, so the stored word is copied out, changed,
    // and returned for the register map to store.
    uint16_t mode = uint16_t(s->ulpd_pm_regs[0x3c >> 2]);
    omap_dpll_write_mode(omap_findclk(s, "dpll4"), &mode, uint16_t(value));
    return mode;
}

void omap_ulpd_apll_ctrl_written(OmapMpuState* s, hwaddr, uint32_t old, uint32_t value) {
    // Only bit 0 matters to the clock table. The test for a change avoids reparenting ck_48m when
    // other bits are written.
    if ((old ^ value) & 1) {
        omap_clk_set_parent(omap_findclk(s, "ck_48m"), omap_findclk(s, (value & 1) ? "apll" : "dpll4"));
    }
}

// Each register takes one array slot per four bytes of offset, so 0x3c is slot 15. The hooks index
// the same array with offset >> 2 and must agree with this.
template <hwaddr Offset>
constexpr auto ulpd_word = register_field<&OmapMpuState::ulpd_pm_regs, Offset / 4>;

constexpr uint32_t RO = ~uint32_t{0};

// The gauge's counters and status are read-only; the status keeps its bits through a reset.
constexpr RegisterRow<OmapMpuState> omap_ulpd_pm_rows[] = {
    {.offset = 0x00, .name = "COUNTER_32_LSB", .field = ulpd_word<0x00>, .reset = 0x0001, .ro = RO},
    {.offset = 0x04, .name = "COUNTER_32_MSB", .field = ulpd_word<0x04>, .ro = RO},
    {.offset = 0x08, .name = "COUNTER_HIGH_FREQ_LSB", .field = ulpd_word<0x08>, .reset = 0x0001, .ro = RO},
    {.offset = 0x0c, .name = "COUNTER_HIGH_FREQ_MSB", .field = ulpd_word<0x0c>, .ro = RO},
    {.offset = 0x10, .name = "GAUGING_CTRL", .field = ulpd_word<0x10>, .post_write = omap_ulpd_gauging_written},
    {.offset = 0x14,
     .name = "IT_STATUS",
     .field = ulpd_word<0x14>,
     .ro = RO,
     .cor = RO,
     .cold = true,
     .post_read = omap_ulpd_it_status_read},
    {.offset = 0x18,
     .name = "POWER_CTRL/WAKEUP_DELAY/POWER_CTRL_2",
     .field = ulpd_word<0x18>,
     .count = 3,
     .reset = 0x01,
     .pre_write = omap_ulpd_unmodelled_write,
     .post_read = omap_ulpd_unmodelled_read},
    {.offset = 0x24, .name = "SETUP_ANALOG_CELL3", .field = ulpd_word<0x24>, .reset = 0x03ff},
    {.offset = 0x28,
     .name = "SLEEP_MODE_CTRL/SLEEP_MODE_DELAY",
     .field = ulpd_word<0x28>,
     .count = 2,
     .reset = 0x01,
     .pre_write = omap_ulpd_unmodelled_write,
     .post_read = omap_ulpd_unmodelled_read},
    {.offset = 0x30,
     .name = "CLOCK_CTRL",
     .field = ulpd_word<0x30>,
     .ro = ~0x3fu,
     .post_write = omap_ulpd_clock_ctrl_written},
    {.offset = 0x34,
     .name = "SOFT_REQ",
     .field = ulpd_word<0x34>,
     .ro = ~0x1fu,
     .post_write = omap_ulpd_soft_req_written},
    {.offset = 0x38, .name = "COUNTER_32_FIQ", .field = ulpd_word<0x38>, .reset = 0x0001},
    {.offset = 0x3c,
     .name = "DPLL_CTRL",
     .field = ulpd_word<0x3c>,
     .reset = 0x2211,
     .pre_write = omap_ulpd_dpll_ctrl_write},
    {.offset = 0x40, .name = "STATUS_REQ", .field = ulpd_word<0x40>, .ro = RO},
    {.offset = 0x48, .name = "LOCK_TIME", .field = ulpd_word<0x48>, .reset = 0x0960},
    {.offset = 0x4c,
     .name = "APLL_CTRL",
     .field = ulpd_word<0x4c>,
     .reset = 0x08,
     .ro = ~0xfu,
     .post_write = omap_ulpd_apll_ctrl_written},
    {.offset = 0x50, .name = "POWER_CTRL_3", .field = ulpd_word<0x50>, .reset = 0x08},
};
static_assert(register_rows_valid(omap_ulpd_pm_rows));

constexpr RegisterMap<OmapMpuState> omap_ulpd_pm_map{
    .rows = omap_ulpd_pm_rows,
    .read_prefix = "omap_ulpd_pm_read",
    .write_prefix = "omap_ulpd_pm_write",
};

constexpr MemoryRegionOps omap_ulpd_pm_ops = register_map_ops<omap_ulpd_pm_map, omap_access16>;

}  // namespace

void omap_clkm_reset(OmapMpuState* s) {
    s->clkm.clocking_scheme = 0;
    // A diff with all bits set applies every field, whatever the clocks were doing: with 0x3000
    // the six dividers become 1, armtim_ck runs from clkin and arminth_ck from tc_ck.
    omap_clkm_ckctl_update(s, ~0, 0x3000);
    s->clkm.arm_ckctl = 0x3000;
    // The old word is needed to work out which bits change, so the update has to come before the
    // assignment that overwrites it. The same holds for ARM_IDLECT2 below.
    omap_clkm_idlect1_update(s, s->clkm.arm_idlect1 ^ 0x0400, 0x0400);
    s->clkm.arm_idlect1 = 0x0400;
    omap_clkm_idlect2_update(s, s->clkm.arm_idlect2 ^ 0x0100, 0x0100);
    s->clkm.arm_idlect2 = 0x0100;
    s->clkm.arm_ewupct = 0x003f;
    s->clkm.arm_rstct1 = 0x0000;
    s->clkm.arm_rstct2 = 0x0000;
    s->clkm.arm_ckout1 = 0x0015;
    s->clkm.dpll1_mode = 0x2002;
    // The idle permission is withdrawn only if it had been granted, for the same reason the ARM
    // registers use a diff: the reset value 0x0040 has bit 1 clear, and a second withdrawal would
    // add a use.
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
    // These words stand for the starting state of the clocks and are there for the reset below to
    // compare with. 0x03ff ^ 0x0400 is 0x07ff, so the first reset withdraws the idle permission
    // for bits 0 to 9; without the seed it would find no such bit changed.
    s->clkm.arm_idlect1 = 0x03ff;
    s->clkm.arm_idlect2 = 0x0100;
    s->clkm.dsp_idlect1 = 0x0002;
    omap_clkm_reset(s);
    // Set at creation alone. omap_clkm_reset leaves the field as it is, so a later reset keeps the
    // cause recorded by the ARM_RSTCT1 hook.
    s->clkm.cold_start = 0x3a;
    memory_region_attach_subregion(system_memory, mpu_base, &s->clkm_iomem);
    memory_region_attach_subregion(system_memory, dsp_base, &s->clkdsp_iomem);
}

void omap_dpll_reset(OmapDpll* s) {
    // The enable in bit 4 and the bypass code are both 0 in this word, which agrees with the ratio
    // of 1 to 1 set next.
    s->mode = 0x2002;
    omap_clk_set_ratio(s->dpll, 1, 1);
}

OmapDpllPtr omap_dpll_init(MemoryRegion* system_memory, hwaddr base, OmapClk* clk) {
    OmapDpllPtr s(new OmapDpll);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_dpll_ops, s.get(), "omap-dpll", 0x100);
    s->dpll = clk;
    // The reset sets the ratio of s->dpll, so the clock must be assigned first. The memory region
    // also holds the raw pointer to the block, which must therefore not move or go away while the
    // region is mapped.
    omap_dpll_reset(s.get());
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return s;
}

void omap_dpll_free(OmapDpll* s) { omap_block_retire(s, {&s->iomem}); }

void omap_ulpd_pm_reset(OmapMpuState* s) {
    // Both words are saved because the map reset overwrites them. The new value is 0, so the old
    // word is itself the diff: if CLOCK_CTRL held 0x20, usb_w2fc_ck is switched on again, and
    // clocks whose bits were already 0 are left alone.
    const uint32_t clock_ctrl = s->ulpd_pm_regs[0x30 >> 2];
    const uint32_t soft_req = s->ulpd_pm_regs[0x34 >> 2];
    // A warm reset passes over the rows marked cold, which is how IT_STATUS keeps its bits.
    register_map_reset(omap_ulpd_pm_map, s, RegisterReset::Warm);
    omap_ulpd_clk_update(s, clock_ctrl, 0x0000);
    omap_ulpd_req_update(s, soft_req, 0x0000);
    // The row resets change register words without running the write hooks, so dpll4 and ck_48m
    // are set by hand. APLL_CTRL comes back as 0x08 with bit 0 clear, which stands for dpll4 as
    // the parent.
    omap_clk_set_ratio(omap_findclk(s, "dpll4"), 1, 4);
    omap_clk_set_parent(omap_findclk(s, "ck_48m"), omap_findclk(s, "dpll4"));
}

void omap_ulpd_pm_init(MemoryRegion* system_memory, hwaddr base, OmapMpuState* s) {
    memory_region_init_with_ops(&s->ulpd_pm_iomem, nullptr, &omap_ulpd_pm_ops, s, "omap-ulpd-pm", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->ulpd_pm_iomem);
    omap_ulpd_pm_reset(s);
}

}  // namespace zova
