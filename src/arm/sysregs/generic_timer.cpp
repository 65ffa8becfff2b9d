// The generic timers and their registers.

#include "arm/sysregs/generic_timer.h"

#include <cstdint>
#include <limits>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"
#include "base/async/big_lock.h"
#include "base/async/lock_guard.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(arm_gt_recalc, "gt recalc: timer %d irqstate %d next tick 0x%lx");
ZOVA_TRACE_EVENT(arm_gt_recalc_disabled, "gt recalc: timer %d irqstate 0 timer disabled");
ZOVA_TRACE_EVENT(arm_gt_ctl_write, "gt_ctl_write: timer %d value 0x%lx");
ZOVA_TRACE_EVENT(arm_gt_imask_toggle, "gt_ctl_write: timer %d IMASK toggle, new irqstate %d");
ZOVA_TRACE_EVENT(arm_gt_cval_write, "gt_cval_write: timer %d value 0x%lx");
ZOVA_TRACE_EVENT(arm_gt_tval_write, "gt_tval_write: timer %d value 0x%lx");
ZOVA_TRACE_EVENT(arm_gt_cntvoff_write, "gt_cntvoff_write: value 0x%lx");

// CNTx_CTL.
constexpr uint64_t GT_CTL_ENABLE = 1 << 0;
constexpr uint64_t GT_CTL_IMASK = 1 << 1;
constexpr uint64_t GT_CTL_ISTATUS = 1 << 2;

// CNTKCTL, and CNTHCTL_EL2 in its E2H layout: the EL0 enables of the counters, and of the timers from bit 9 down.
constexpr unsigned CNTKCTL_EL0PTEN_BIT = 9;
// CNTHCTL_EL2.
constexpr uint64_t CNTHCTL_EL1PCTEN = 1 << 0;  // without E2H
constexpr uint64_t CNTHCTL_EL1PCEN = 1 << 1;   // without E2H
constexpr uint64_t CNTHCTL_E2H_EL1PCTEN = 1 << 10;
constexpr uint64_t CNTHCTL_E2H_EL1PTEN = 1 << 11;

ARMGenericTimer& gt(ARMCPUState* env, GenericTimerIndex timeridx) { return env->sysregs.timer[timeridx]; }

/// The offset that the comparison of a timer uses: only the EL1 virtual timer has one.
uint64_t gt_compare_offset(const ARMCPUState* env, GenericTimerIndex timeridx) {
    return timeridx == GT_VIRT ? env->sysregs.cntvoff_el2 : 0;
}

/// The virtual offset that software sees at the current level, in CNTVCT.
uint64_t gt_virtual_offset(const ARMCPUState* env) {
    const uint64_t hcr = arm_hcr_el2_eff(env);
    switch (arm_current_el(env)) {
    case 2:
        if (hcr & HCR_E2H) {
            return 0;
        }
        break;
    case 0:
        if (hcr_hosts_el0(hcr)) {
            return 0;
        }
        break;
    }
    return env->sysregs.cntvoff_el2;
}

// In the EL2&0 regime the EL0 names of the timers reach those of EL2, of Secure EL2 in Secure state.
GenericTimerIndex gt_phys_redir(const ARMCPUState* env) {
    if (!arm_in_host_regime(env)) {
        return GT_PHYS;
    }
    return arm_secure_below_el3(env) ? GT_S_EL2_PHYS : GT_HYP;
}
GenericTimerIndex gt_virt_redir(const ARMCPUState* env) {
    if (!arm_in_host_regime(env)) {
        return GT_VIRT;
    }
    return arm_secure_below_el3(env) ? GT_S_EL2_VIRT : GT_HYPVIRT;
}

// Access checks.

uint64_t el0_controls(const ARMCPUState* env, bool* to_el2) {
    *to_el2 = hcr_hosts_el0(arm_hcr_el2_eff(env));
    return *to_el2 ? env->sysregs.cnthctl_el2 : env->sysregs.cntkctl;
}

CPAccessResult gt_cntfrq_access(ARMCPUState* env, const ARMCPRegInfo*, bool is_read) {
    const int el = arm_current_el(env);
    if (el == 0) {
        bool to_el2;
        if (!extract64(el0_controls(env, &to_el2), 0, 2)) {
            return to_el2 ? CP_ACCESS_TRAP_EL2 : CP_ACCESS_TRAP;
        }
    }
    // Only the highest level may set the frequency.
    if (!is_read && el < arm_highest_el(env)) {
        return CP_ACCESS_TRAP_UNCATEGORIZED;
    }
    return CP_ACCESS_OK;
}

/// The traps that the counter and the timer registers share: bit `el0_bit` of the EL0 controls, and for the
/// physical ones the EL1 enable of CNTHCTL_EL2, `enable` or, in a host's layout, `e2h_enable`.
CPAccessResult gt_el0_el1_access(ARMCPUState* env, GenericTimerIndex timeridx, unsigned el0_bit, uint64_t enable,
                                 uint64_t e2h_enable) {
    const uint64_t hcr = arm_hcr_el2_eff(env);
    switch (arm_current_el(env)) {
    case 0: {
        bool to_el2;
        if (!extract64(el0_controls(env, &to_el2), el0_bit, 1)) {
            return to_el2 ? CP_ACCESS_TRAP_EL2 : CP_ACCESS_TRAP;
        }
        if (to_el2) {
            // EL0 of a host: EL2's own controls do not apply.
            return CP_ACCESS_OK;
        }
        [[fallthrough]];
    }
    case 1:
        if (timeridx == GT_PHYS && arm_is_el2_enabled(env) &&
            !(env->sysregs.cnthctl_el2 & (hcr & HCR_E2H ? e2h_enable : enable))) {
            return CP_ACCESS_TRAP_EL2;
        }
        break;
    }
    return CP_ACCESS_OK;
}

CPAccessResult gt_counter_access(ARMCPUState* env, GenericTimerIndex timeridx) {
    return gt_el0_el1_access(env, timeridx, timeridx, CNTHCTL_EL1PCTEN, CNTHCTL_E2H_EL1PCTEN);
}

CPAccessResult gt_timer_access(ARMCPUState* env, GenericTimerIndex timeridx) {
    return gt_el0_el1_access(env, timeridx, CNTKCTL_EL0PTEN_BIT - timeridx, CNTHCTL_EL1PCEN, CNTHCTL_E2H_EL1PTEN);
}

CPAccessResult gt_pct_access(ARMCPUState* env, const ARMCPRegInfo*, bool) { return gt_counter_access(env, GT_PHYS); }
CPAccessResult gt_vct_access(ARMCPUState* env, const ARMCPRegInfo*, bool) { return gt_counter_access(env, GT_VIRT); }
CPAccessResult gt_ptimer_access(ARMCPUState* env, const ARMCPRegInfo*, bool) { return gt_timer_access(env, GT_PHYS); }
CPAccessResult gt_vtimer_access(ARMCPUState* env, const ARMCPRegInfo*, bool) { return gt_timer_access(env, GT_VIRT); }

/// The Secure EL1 physical timer: Secure EL1 only with SCR_EL3.ST, and EL3. Elsewhere it is undefined.
CPAccessResult gt_stimer_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    switch (arm_current_el(env)) {
    case 1:
        if (!arm_in_secure_state(env)) {
            return CP_ACCESS_TRAP_UNCATEGORIZED;
        }
        return env->sysregs.scr_el3 & SCR_ST ? CP_ACCESS_OK : CP_ACCESS_TRAP_EL3;
    case 0:
    case 2: return CP_ACCESS_TRAP_UNCATEGORIZED;
    }
    return CP_ACCESS_OK;
}

/// The timers of Secure EL2: Secure EL2, and EL3 while SCR_EL3.EEL2 enables Secure EL2. Elsewhere they are
/// undefined.
CPAccessResult gt_sel2timer_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    switch (arm_current_el(env)) {
    case 3: return env->sysregs.scr_el3 & SCR_EEL2 ? CP_ACCESS_OK : CP_ACCESS_TRAP_UNCATEGORIZED;
    case 2: return arm_secure_below_el3(env) ? CP_ACCESS_OK : CP_ACCESS_TRAP_UNCATEGORIZED;
    }
    return CP_ACCESS_TRAP_UNCATEGORIZED;
}

/// The _EL02 names are undefined unless HCR_EL2.E2H is set.
CPAccessResult e2h_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    return arm_hcr_el2_eff(env) & HCR_E2H ? CP_ACCESS_OK : CP_ACCESS_TRAP_UNCATEGORIZED;
}

// Locking. The vCPU's own register accesses change its timers without the big lock; the timers' callbacks, and the
// accesses of counted and replayed runs, change them under it. Each holds the CPU's gt_lock over its change. A line
// is driven with both locks held, to the level that the registers give at that moment: the drives follow one
// another in the big lock's order, and the last one comes after the last change, whichever thread made it.

/// The level that a timer's registers give its line. A disabled timer's ISTATUS is clear.
int8_t gt_line_wanted(const ARMGenericTimer& timer) {
    return (timer.ctl & GT_CTL_ISTATUS) && !(timer.ctl & GT_CTL_IMASK);
}

/// With the big lock and gt_lock held.
void gt_drive_line(ARMCPU* cpu, GenericTimerIndex timeridx) {
    const int8_t level = gt_line_wanted(gt(&cpu->env, timeridx));
    cpu->gt_line_levels[timeridx] = level;
    zova_set_irq(cpu->gt_timer_lines[timeridx], level);
}

/// Makes `change` to timer `timeridx` under gt_lock. Under the big lock the line is then driven where `change`
/// returns true. Without it, the line is driven where its level is to move, by taking the big lock once gt_lock is
/// let go of.
template <class F>
void gt_change(ARMCPU* cpu, GenericTimerIndex timeridx, F change) {
    if (zova_mutex_iothread_locked()) {
        LockGuard guard(cpu->gt_lock);
        if (change()) {
            gt_drive_line(cpu, timeridx);
        }
        return;
    }
    bool moves;
    {
        LockGuard guard(cpu->gt_lock);
        change();
        moves = gt_line_wanted(gt(&cpu->env, timeridx)) != cpu->gt_line_levels[timeridx];
    }
    if (moves) {
        BigLockGuard big;
        LockGuard guard(cpu->gt_lock);
        gt_drive_line(cpu, timeridx);
    }
}

/// With gt_lock held: the timer's ISTATUS and expiry from its registers and the counter.
void gt_recompute_locked(ARMCPU* cpu, GenericTimerIndex timeridx);

// Register hooks, by timer.

void gt_cval_write(ARMCPUState* env, GenericTimerIndex timeridx, uint64_t value) {
    ARMCPU* cpu = env_archcpu(env);
    trace_arm_gt_cval_write(timeridx, value);
    gt_change(cpu, timeridx, [&] {
        gt(env, timeridx).cval = value;
        gt_recompute_locked(cpu, timeridx);
        return true;
    });
}

// Only the vCPU's own accesses, reset and loads write CVAL, so that its reads take no lock.
uint64_t gt_tval_read(ARMCPUState* env, GenericTimerIndex timeridx) {
    const uint64_t count = gt_get_countervalue(env) - gt_compare_offset(env, timeridx);
    return static_cast<uint32_t>(gt(env, timeridx).cval - count);
}

void gt_tval_write(ARMCPUState* env, GenericTimerIndex timeridx, uint64_t value) {
    ARMCPU* cpu = env_archcpu(env);
    trace_arm_gt_tval_write(timeridx, value);
    gt_change(cpu, timeridx, [&] {
        const uint64_t count = gt_get_countervalue(env) - gt_compare_offset(env, timeridx);
        gt(env, timeridx).cval = count + static_cast<uint64_t>(sextract64(value, 0, 32));
        gt_recompute_locked(cpu, timeridx);
        return true;
    });
}

// The timer's callback sets ISTATUS.
uint64_t gt_ctl_read(ARMCPUState* env, GenericTimerIndex timeridx) {
    LockGuard guard(env_archcpu(env)->gt_lock);
    return gt(env, timeridx).ctl;
}

void gt_ctl_write(ARMCPUState* env, GenericTimerIndex timeridx, uint64_t value) {
    ARMCPU* cpu = env_archcpu(env);
    trace_arm_gt_ctl_write(timeridx, value);
    gt_change(cpu, timeridx, [&] {
        const uint64_t oldval = gt(env, timeridx).ctl;
        gt(env, timeridx).ctl = deposit64(oldval, 0, 2, value);
        if ((oldval ^ value) & GT_CTL_ENABLE) {
            gt_recompute_locked(cpu, timeridx);
            return true;
        }
        if ((oldval ^ value) & GT_CTL_IMASK) {
            // ISTATUS stands; only whether it reaches the line changes.
            trace_arm_gt_imask_toggle(timeridx, gt_line_wanted(gt(env, timeridx)));
            return true;
        }
        return false;
    });
}

// A reset timer is off, and so is its line. The interrupt controller may or may not be reset with the CPU: a CPU
// that is powered on again is reset alone, and the controller would go on holding the level that the line had. The
// line is driven low where the big lock is held, as it is for every reset of a machine or a CPU; in any case its
// level is then not known here, and the next change drives it whatever its level.
void gt_timer_reset(ARMCPUState* env, GenericTimerIndex timeridx) {
    ARMCPU* cpu = env_archcpu(env);
    LockGuard guard(cpu->gt_lock);
    if (Timer* timer = cpu->gt_timer[timeridx].get()) {
        timer_cancel(timer);
    }
    if (zova_mutex_iothread_locked()) {
        zova_set_irq(cpu->gt_timer_lines[timeridx], 0);
    }
    cpu->gt_line_levels[timeridx] = -1;
}

/// The hooks of one timer, or of whichever timer `Select` picks at the time of the access.
template <GenericTimerIndex (*Select)(const ARMCPUState*)>
struct TimerHooks {
    static uint64_t cval_read(ARMCPUState* env, const ARMCPRegInfo*) { return gt(env, Select(env)).cval; }
    static void cval_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
        gt_cval_write(env, Select(env), value);
    }
    static uint64_t tval_read(ARMCPUState* env, const ARMCPRegInfo*) { return gt_tval_read(env, Select(env)); }
    static void tval_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
        gt_tval_write(env, Select(env), value);
    }
    static uint64_t ctl_read(ARMCPUState* env, const ARMCPRegInfo*) { return gt_ctl_read(env, Select(env)); }
    static void ctl_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
        gt_ctl_write(env, Select(env), value);
    }
};

template <GenericTimerIndex I>
constexpr GenericTimerIndex fixed(const ARMCPUState*) {
    return I;
}

/// Cancels timer `I` at reset: one register of each timer, its AArch64 TVAL, does this.
template <GenericTimerIndex I>
void timer_reset(ARMCPUState* env, const ARMCPRegInfo*) {
    gt_timer_reset(env, I);
}

uint64_t gt_cnt_read(ARMCPUState* env, const ARMCPRegInfo*) { return gt_get_countervalue(env); }
uint64_t gt_virt_cnt_read(ARMCPUState* env, const ARMCPRegInfo*) {
    return gt_get_countervalue(env) - gt_virtual_offset(env);
}

void gt_cntvoff_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    trace_arm_gt_cntvoff_write(value);
    raw_write(env, ri, value);
    gt_timer_recompute(env_archcpu(env), GT_VIRT);
}

/// A timer's own registers, which the vCPU reaches without the big lock.
constexpr uint32_t TIMER = ARM_CP_IO | ARM_CP_LOCKS_ITSELF;
/// The counters read the guest's clock alone.
constexpr uint32_t COUNTER = ARM_CP_IO | ARM_CP_NO_LOCK;

#define TIMER_FIELD(i, member) SYSREG(timer[i].member)

// The three registers of a timer, under the name and encoding that `row` gives. The state is that of timer `I`. The
// hooks act on whichever timer `Select` picks at the time of the access; a name that always means `I` reads its
// field directly. TVAL is a view of CVAL and has no state of its own.

template <GenericTimerIndex I, GenericTimerIndex (*Select)(const ARMCPUState*) = fixed<I>>
constexpr CPRegRow timer_ctl(CPRegRow row) {
    using Hooks = TimerHooks<Select>;
    row = row.flags(TIMER).field(TIMER_FIELD(I, ctl)).write(Hooks::ctl_write).raw();
    return Select == fixed<I> ? row : row.read(Hooks::ctl_read);
}

template <GenericTimerIndex I, GenericTimerIndex (*Select)(const ARMCPUState*) = fixed<I>>
constexpr CPRegRow timer_cval(CPRegRow row) {
    using Hooks = TimerHooks<Select>;
    row = row.flags(TIMER).field(TIMER_FIELD(I, cval)).write(Hooks::cval_write).raw();
    return Select == fixed<I> ? row : row.read(Hooks::cval_read);
}

template <GenericTimerIndex I, GenericTimerIndex (*Select)(const ARMCPUState*) = fixed<I>>
constexpr CPRegRow timer_tval(CPRegRow row) {
    using Hooks = TimerHooks<Select>;
    return row.flags(TIMER | ARM_CP_NO_RAW).read(Hooks::tval_read).write(Hooks::tval_write);
}

// The EL1 registers, and the counter. AArch32 views are aliases of the AArch64 registers, which own the state.
constexpr ARMCPRegInfo generic_timer_regs[] = {
    both_reg("CNTKCTL", 3, 0, 14, 1, 0, PL1_RW).field(SYSREG(cntkctl)),

    cp15_reg64("CNTPCT", 0, 14, PL0_R).flags(ARM_CP_NO_RAW | COUNTER).check(gt_pct_access).read(gt_cnt_read),
    aa64_reg("CNTPCT_EL0", 3, 3, 14, 0, 1, PL0_R).flags(ARM_CP_NO_RAW | COUNTER).check(gt_pct_access).read(gt_cnt_read),
    cp15_reg64("CNTVCT", 1, 14, PL0_R).flags(ARM_CP_NO_RAW | COUNTER).check(gt_vct_access).read(gt_virt_cnt_read),
    aa64_reg("CNTVCT_EL0", 3, 3, 14, 0, 2, PL0_R)
        .flags(ARM_CP_NO_RAW | COUNTER)
        .check(gt_vct_access)
        .read(gt_virt_cnt_read),

    // The physical timer. In AArch32 its Secure copies are the Secure timer.
    timer_ctl<GT_PHYS, gt_phys_redir>(cp15_reg("CNTP_CTL", 0, 14, 2, 1, PL0_RW))
        .nonsecure_only()
        .alias()
        .check(gt_ptimer_access),
    timer_ctl<GT_SEC>(cp15_reg("CNTP_CTL_S", 0, 14, 2, 1, PL0_RW)).secure_only().alias().check(gt_ptimer_access),
    timer_ctl<GT_PHYS, gt_phys_redir>(aa64_reg("CNTP_CTL_EL0", 3, 3, 14, 2, 1, PL0_RW)).check(gt_ptimer_access),
    timer_tval<GT_PHYS, gt_phys_redir>(cp15_reg("CNTP_TVAL", 0, 14, 2, 0, PL0_RW))
        .nonsecure_only()
        .alias()
        .check(gt_ptimer_access),
    timer_tval<GT_SEC>(cp15_reg("CNTP_TVAL_S", 0, 14, 2, 0, PL0_RW)).secure_only().alias().check(gt_ptimer_access),
    timer_tval<GT_PHYS, gt_phys_redir>(aa64_reg("CNTP_TVAL_EL0", 3, 3, 14, 2, 0, PL0_RW))
        .check(gt_ptimer_access)
        .reset(timer_reset<GT_PHYS>),
    timer_cval<GT_PHYS, gt_phys_redir>(cp15_reg64("CNTP_CVAL", 2, 14, PL0_RW))
        .nonsecure_only()
        .alias()
        .check(gt_ptimer_access),
    timer_cval<GT_SEC>(cp15_reg64("CNTP_CVAL_S", 2, 14, PL0_RW)).secure_only().alias().check(gt_ptimer_access),
    timer_cval<GT_PHYS, gt_phys_redir>(aa64_reg("CNTP_CVAL_EL0", 3, 3, 14, 2, 2, PL0_RW)).check(gt_ptimer_access),

    // The virtual timer.
    timer_ctl<GT_VIRT, gt_virt_redir>(cp15_reg("CNTV_CTL", 0, 14, 3, 1, PL0_RW)).alias().check(gt_vtimer_access),
    timer_ctl<GT_VIRT, gt_virt_redir>(aa64_reg("CNTV_CTL_EL0", 3, 3, 14, 3, 1, PL0_RW)).check(gt_vtimer_access),
    timer_tval<GT_VIRT, gt_virt_redir>(cp15_reg("CNTV_TVAL", 0, 14, 3, 0, PL0_RW)).alias().check(gt_vtimer_access),
    timer_tval<GT_VIRT, gt_virt_redir>(aa64_reg("CNTV_TVAL_EL0", 3, 3, 14, 3, 0, PL0_RW))
        .check(gt_vtimer_access)
        .reset(timer_reset<GT_VIRT>),
    timer_cval<GT_VIRT, gt_virt_redir>(cp15_reg64("CNTV_CVAL", 3, 14, PL0_RW)).alias().check(gt_vtimer_access),
    timer_cval<GT_VIRT, gt_virt_redir>(aa64_reg("CNTV_CVAL_EL0", 3, 3, 14, 3, 2, PL0_RW)).check(gt_vtimer_access),

    // The Secure EL1 physical timer.
    timer_tval<GT_SEC>(aa64_reg("CNTPS_TVAL_EL1", 3, 7, 14, 2, 0, PL1_RW))
        .check(gt_stimer_access)
        .reset(timer_reset<GT_SEC>),
    timer_ctl<GT_SEC>(aa64_reg("CNTPS_CTL_EL1", 3, 7, 14, 2, 1, PL1_RW)).check(gt_stimer_access),
    timer_cval<GT_SEC>(aa64_reg("CNTPS_CVAL_EL1", 3, 7, 14, 2, 2, PL1_RW)).check(gt_stimer_access),
};

// EL2's controls and its physical timer.
constexpr ARMCPRegInfo el2_timer_regs[] = {
    both_reg("CNTHCTL_EL2", 3, 4, 14, 1, 0, PL2_RW).flags(ARM_CP_IO).field(SYSREG(cnthctl_el2)).reset_to(3),
    aa64_reg("CNTVOFF_EL2", 3, 4, 14, 0, 3, PL2_RW)
        .flags(ARM_CP_IO)
        .field(SYSREG(cntvoff_el2))
        .write(gt_cntvoff_write)
        .raw(),
    cp15_reg64("CNTVOFF", 4, 14, PL2_RW)
        .flags(ARM_CP_IO | ARM_CP_ALIAS)
        .field(SYSREG(cntvoff_el2))
        .write(gt_cntvoff_write)
        .raw(),
    timer_cval<GT_HYP>(aa64_reg("CNTHP_CVAL_EL2", 3, 4, 14, 2, 2, PL2_RW)),
    timer_cval<GT_HYP>(cp15_reg64("CNTHP_CVAL", 6, 14, PL2_RW)).alias(),
    timer_tval<GT_HYP>(both_reg("CNTHP_TVAL_EL2", 3, 4, 14, 2, 0, PL2_RW)).reset(timer_reset<GT_HYP>),
    timer_ctl<GT_HYP>(both_reg("CNTHP_CTL_EL2", 3, 4, 14, 2, 1, PL2_RW)),
};

// With the virtualization host extensions: EL2's virtual timer, and EL2's names for the EL1 timers.
constexpr ARMCPRegInfo vhe_timer_regs[] = {
    timer_cval<GT_HYPVIRT>(aa64_reg("CNTHV_CVAL_EL2", 3, 4, 14, 3, 2, PL2_RW)),
    timer_tval<GT_HYPVIRT>(aa64_reg("CNTHV_TVAL_EL2", 3, 4, 14, 3, 0, PL2_RW)).reset(timer_reset<GT_HYPVIRT>),
    timer_ctl<GT_HYPVIRT>(aa64_reg("CNTHV_CTL_EL2", 3, 4, 14, 3, 1, PL2_RW)),
    timer_ctl<GT_PHYS>(aa64_reg("CNTP_CTL_EL02", 3, 5, 14, 2, 1, PL2_RW)).alias().check(e2h_access),
    timer_ctl<GT_VIRT>(aa64_reg("CNTV_CTL_EL02", 3, 5, 14, 3, 1, PL2_RW)).alias().check(e2h_access),
    timer_tval<GT_PHYS>(aa64_reg("CNTP_TVAL_EL02", 3, 5, 14, 2, 0, PL2_RW)).alias().check(e2h_access),
    timer_tval<GT_VIRT>(aa64_reg("CNTV_TVAL_EL02", 3, 5, 14, 3, 0, PL2_RW)).alias().check(e2h_access),
    timer_cval<GT_PHYS>(aa64_reg("CNTP_CVAL_EL02", 3, 5, 14, 2, 2, PL2_RW)).alias().check(e2h_access),
    timer_cval<GT_VIRT>(aa64_reg("CNTV_CVAL_EL02", 3, 5, 14, 3, 2, PL2_RW)).alias().check(e2h_access),
};

// With Secure EL2: its physical timer, and with the host extensions its virtual timer.
constexpr ARMCPRegInfo sel2_timer_regs[] = {
    timer_tval<GT_S_EL2_PHYS>(aa64_reg("CNTHPS_TVAL_EL2", 3, 4, 14, 5, 0, PL2_RW))
        .check(gt_sel2timer_access)
        .reset(timer_reset<GT_S_EL2_PHYS>),
    timer_ctl<GT_S_EL2_PHYS>(aa64_reg("CNTHPS_CTL_EL2", 3, 4, 14, 5, 1, PL2_RW)).check(gt_sel2timer_access),
    timer_cval<GT_S_EL2_PHYS>(aa64_reg("CNTHPS_CVAL_EL2", 3, 4, 14, 5, 2, PL2_RW)).check(gt_sel2timer_access),
};

constexpr ARMCPRegInfo sel2_vhe_timer_regs[] = {
    timer_tval<GT_S_EL2_VIRT>(aa64_reg("CNTHVS_TVAL_EL2", 3, 4, 14, 4, 0, PL2_RW))
        .check(gt_sel2timer_access)
        .reset(timer_reset<GT_S_EL2_VIRT>),
    timer_ctl<GT_S_EL2_VIRT>(aa64_reg("CNTHVS_CTL_EL2", 3, 4, 14, 4, 1, PL2_RW)).check(gt_sel2timer_access),
    timer_cval<GT_S_EL2_VIRT>(aa64_reg("CNTHVS_CVAL_EL2", 3, 4, 14, 4, 2, PL2_RW)).check(gt_sel2timer_access),
};

#undef TIMER_FIELD

}  // namespace

uint64_t gt_get_countervalue(ARMCPUState* env) {
    return zova_clock_now_ns(ZovaClockType::Virtual) / gt_cntfrq_period_ns(env_archcpu(env));
}

namespace {

/// Arms the emulator timer for the count `nexttick`; UINT64_MAX is never.
void gt_timer_arm(ARMCPU* cpu, Timer* emulator_timer, uint64_t nexttick) {
    const uint64_t period = gt_cntfrq_period_ns(cpu);
    if (nexttick > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / period) {
        timer_arm_ns(emulator_timer, std::numeric_limits<int64_t>::max());
    } else {
        timer_arm(emulator_timer, static_cast<int64_t>(nexttick));
    }
}

void gt_recompute_locked(ARMCPU* cpu, GenericTimerIndex timeridx) {
    ARMGenericTimer& timer = gt(&cpu->env, timeridx);
    Timer* emulator_timer = cpu->gt_timer[timeridx].get();
    if (!(timer.ctl & GT_CTL_ENABLE)) {
        timer.ctl &= ~GT_CTL_ISTATUS;
        if (emulator_timer) {
            timer_cancel(emulator_timer);
        }
        trace_arm_gt_recalc_disabled(timeridx);
        return;
    }

    const uint64_t offset = gt_compare_offset(&cpu->env, timeridx);
    const uint64_t count = gt_get_countervalue(&cpu->env);
    const bool istatus = count - offset >= timer.cval;
    timer.ctl = deposit64(timer.ctl, 2, 1, istatus);
    const int irqstate = gt_line_wanted(timer);

    // Once the condition holds, nothing changes until software acts. Otherwise it holds when the counter reaches
    // cval + offset, modulo 2^64. If that sum carries past the top of the counter to a count that has already gone
    // by, the condition can only come true after the counter wraps, which it never does: arming the timer in the
    // past would make it fire again and again.
    uint64_t nexttick = UINT64_MAX;
    if (!istatus) {
        nexttick = timer.cval + offset;
        if (nexttick <= count) {
            nexttick = UINT64_MAX;
        }
    }
    if (emulator_timer) {
        gt_timer_arm(cpu, emulator_timer, nexttick);
    }
    trace_arm_gt_recalc(timeridx, irqstate, nexttick);
}

}  // namespace

void gt_timer_recompute(ARMCPU* cpu, GenericTimerIndex timeridx) {
    gt_change(cpu, timeridx, [&] {
        gt_recompute_locked(cpu, timeridx);
        return true;
    });
}

void gt_recompute_all(ARMCPU* cpu) {
    // The registers and the levels of the lines, which the interrupt controller keeps, are as the stream left
    // them. Driving a line here, into a controller that may not have been loaded yet, would lose the level. A
    // status that the comparison no longer gives, a condition that came true as the source stopped before its
    // timer ran among them, is left to that timer: it runs as soon as the machine does, and recomputes the timer
    // with every device loaded. The next change drives the line.
    LockGuard guard(cpu->gt_lock);
    for (unsigned i = 0; i < GT_COUNT; i++) {
        const auto timeridx = static_cast<GenericTimerIndex>(i);
        cpu->gt_line_levels[i] = -1;
        ARMGenericTimer& timer = gt(&cpu->env, timeridx);
        // Only the control's three bits exist, and a disabled timer's status is clear: a later change of the mask
        // must not raise the line of a timer that is off.
        timer.ctl &= GT_CTL_ENABLE | GT_CTL_IMASK | GT_CTL_ISTATUS;
        if (!(timer.ctl & GT_CTL_ENABLE)) {
            timer.ctl &= ~GT_CTL_ISTATUS;
        }
        Timer* emulator_timer = cpu->gt_timer[timeridx].get();
        if (!emulator_timer) {
            continue;
        }
        if (!(timer.ctl & GT_CTL_ENABLE)) {
            timer_cancel(emulator_timer);
            continue;
        }
        const uint64_t offset = gt_compare_offset(&cpu->env, timeridx);
        const uint64_t count = gt_get_countervalue(&cpu->env);
        const bool holds = count - offset >= timer.cval;
        if (holds && (timer.ctl & GT_CTL_ISTATUS)) {
            timer_cancel(emulator_timer);
            continue;
        }
        uint64_t nexttick = count;
        if (!holds && !(timer.ctl & GT_CTL_ISTATUS)) {
            nexttick = timer.cval + offset;
            if (nexttick <= count) {
                nexttick = UINT64_MAX;
            }
        }
        gt_timer_arm(cpu, emulator_timer, nexttick);
    }
}

Callback<void()> arm_gt_timer_callback(ARMCPU* cpu, GenericTimerIndex timeridx) {
    return [cpu, timeridx] { gt_timer_recompute(cpu, timeridx); };
}

void define_timer_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_GENERIC_TIMER)) {
        const ARMCPRegInfo frequency[] = {
            cp15_reg("CNTFRQ", 0, 14, 0, 0, PL1_RW | PL0_R).alias().field(SYSREG(cntfrq)).check(gt_cntfrq_access),
            aa64_reg("CNTFRQ_EL0", 3, 3, 14, 0, 0, PL1_RW | PL0_R)
                .field(SYSREG(cntfrq))
                .check(gt_cntfrq_access)
                .reset_to(cpu->cntfrq),
        };
        define_arm_cp_regs(cpu, frequency);
        define_arm_cp_regs(cpu, generic_timer_regs);
    }
    if (arm_feature(env, ARM_FEATURE_EL2) || (arm_feature(env, ARM_FEATURE_EL3) && arm_feature(env, ARM_FEATURE_V8))) {
        define_arm_cp_regs(cpu, el2_timer_regs);
    }
    if (arm_feature(env, ARM_FEATURE_EL2) && cpu_isar_feature(aa64_vh, cpu)) {
        define_arm_cp_regs(cpu, vhe_timer_regs);
    }
    if (arm_feature(env, ARM_FEATURE_EL2) && cpu_isar_feature(aa64_sel2, cpu)) {
        define_arm_cp_regs(cpu, sel2_timer_regs);
        if (cpu_isar_feature(aa64_vh, cpu)) {
            define_arm_cp_regs(cpu, sel2_vhe_timer_regs);
        }
    }
}

}  // namespace zova
