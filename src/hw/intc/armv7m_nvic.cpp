// The NVIC: exception priorities and their two security banks, the choice of the next exception to take, and the
// operations that the M-profile CPU core calls to take and return from exceptions. Its System Control Space
// registers are in armv7m_nvic_regs.cpp.

#include "hw/intc/armv7m_nvic.h"

#include <algorithm>
#include <cstdarg>
#include <string>

#include "arm/cpu/cpu.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/tb_flags.h"
#include "base/trace/trace.h"
#include "base/util/assertions.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "hw/intc/armv7m_nvic_internal.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {

// Holds a small record per exception (enabled, pending, active, line level, priority) and caches
// three results of scanning them: the pending winner, its priority and the strongest active
// priority. Lower numbers are stronger throughout. Device inputs and CPU faults set pending flags,
// nvic_irq_update rescans and drives the output line, and the CPU then reads the winner,
// acknowledges it and later completes it. Code that changes a record must rescan afterwards, or
// the cached results go stale. The CPU's mask registers are not cached; nvic_execution_priority
// folds them in on demand.
ZOVA_TRACE_EVENT(nvic_set_pending,
                 "NVIC set pending irq %d secure-bank %d targets_secure %d derived %d (enabled: %d priority %d)");
ZOVA_TRACE_EVENT(nvic_escalate_prio, "NVIC escalating irq %d to HardFault: insufficient priority %d >= %d");
ZOVA_TRACE_EVENT(nvic_escalate_disabled, "NVIC escalating irq %d to HardFault: disabled");
ZOVA_TRACE_EVENT(nvic_clear_pending, "NVIC clear pending irq %d secure-bank %d (enabled: %d priority %d)");
ZOVA_TRACE_EVENT(nvic_recompute_state, "NVIC state recomputed: vectpending %d vectpending_prio %d exception_prio %d");
ZOVA_TRACE_EVENT(nvic_recompute_state_secure,
                 "NVIC state recomputed: vectpending %d is_s_banked %d vectpending_prio %d exception_prio %d");
ZOVA_TRACE_EVENT(nvic_irq_update, "NVIC vectpending %d pending prio %d exception_prio %d: setting irq line to %d");
ZOVA_TRACE_EVENT(nvic_acknowledge_irq, "NVIC acknowledge IRQ: %d now active (prio %d)");
ZOVA_TRACE_EVENT(nvic_get_pending_irq_info, "NVIC next IRQ %d: targets_secure: %d");
ZOVA_TRACE_EVENT(nvic_complete_irq, "NVIC complete IRQ %d (secure %d)");
ZOVA_TRACE_EVENT(nvic_set_prio, "NVIC set irq %d secure-bank %d priority %d");
ZOVA_TRACE_EVENT(nvic_set_irq_level, "NVIC external irq %d level set to %d");
ZOVA_TRACE_EVENT(nvic_set_nmi_level, "NVIC external NMI level set to %d");

/// No exception active, or none pending: below every real priority.
constexpr int NVIC_NOEXC_PRIO = 0x100;
/// The priority of Secure HardFault when BFHFNMINS routes the Non-secure one to HardFault -1.
constexpr int NVIC_NS_PRIO_LIMIT = 0x80;

ARMCPUState* nvic_env(NVICState* s) { return &s->cpu->env; }

bool nvic_has_security(NVICState* s) { return arm_feature(nvic_env(s), ARM_FEATURE_M_SECURITY); }

// Banked exceptions have one record per security state. Others keep a single record in `vectors`
// even when they are taken to Secure state, so their security comes from exc_targets_secure and
// not from the array they sit in.
bool nvic_exc_is_banked(int irq) {
    switch (irq) {
    case V7M_EXCP_HARD:
    case V7M_EXCP_MEM:
    case V7M_EXCP_USAGE:
    case V7M_EXCP_SVC:
    case V7M_EXCP_PENDSV:
    case V7M_EXCP_SYSTICK: return true;
    default: return false;
    }
}

// Asking for the Secure copy of an exception that is not banked yields the shared record. The
// number is not range-checked here, so callers must pass one below num_irq.
NVICVecInfo& nvic_vector(NVICState* s, int irq, bool secure) {
    return secure && nvic_exc_is_banked(irq) ? s->sec_vectors[irq] : s->vectors[irq];
}

bool nvic_bfhfnmins(NVICState* s) { return nvic_env(s)->v7m.aircr & V7M_AIRCR_BFHFNMINS; }

/// For a non-banked exception: the security state it is taken to.
bool exc_targets_secure(NVICState* s, int irq) {
    if (!nvic_has_security(s)) {
        return false;
    }
    // A true `itns` entry means that the interrupt targets Non-secure state, hence the negation.
    if (irq >= NVIC_FIRST_IRQ) {
        return !s->itns[irq];
    }
    switch (irq) {
    case V7M_EXCP_NMI:
    // NMI and BusFault move together: both are Secure until BFHFNMINS is set, then both are
    // Non-secure.
    case V7M_EXCP_BUS: return !nvic_bfhfnmins(s);
    case V7M_EXCP_DEBUG: return false;
    default: return true;  // SecureFault and the reserved numbers.
    }
}

namespace {

// Selects the group bits of a priority; the bits below are the subpriority. A prigroup of 0 gives
// ...FE, leaving one subpriority bit, and 7 gives ...00, so all byte priorities fall into group 0.
uint32_t nvic_gprio_mask(NVICState* s, bool secure) { return ~0u << (s->prigroup[secure] + 1); }

// Turns a stored priority into the value that decides preemption. With PRIS set, Non-secure
// priorities are squeezed into the weaker half, 0x80 to 0xFF: with prigroup 0, a Non-secure 0x40
// becomes 0x20 + 0x80 = 0xA0, while a Secure 0x40 stays 0x40.
int exc_group_prio(NVICState* s, int rawprio, bool targets_secure) {
    // Fixed negative priorities must bypass the mask: with prigroup 0, -1 would become -2 and
    // HardFault would rank with NMI.
    if (rawprio < 0) {
        return rawprio;
    }
    rawprio &= int(nvic_gprio_mask(s, targets_secure));
    if (!targets_secure && (nvic_env(s)->v7m.aircr & V7M_AIRCR_PRIS)) {
        rawprio = (rawprio >> 1) + NVIC_NS_PRIO_LIMIT;
    }
    return rawprio;
}

// Scans both banks and keeps the first best candidate, because the comparisons are strict. A full
// tie therefore goes to the lower exception number and, within one number, to the Secure copy.
void nvic_recompute_state_secure(NVICState* s) {
    int pend_prio = NVIC_NOEXC_PRIO;
    int pend_subprio = 0;
    int active_prio = NVIC_NOEXC_PRIO;
    int pend_irq = 0;
    bool pending_is_s_banked = false;
    for (int i = 1; i < int(s->num_irq); i++) {
        // Secure is visited first so that it wins a tie between the two copies of a banked
        // exception.
        for (int bank = int(M_REG_S); bank >= int(M_REG_NS); bank--) {
            bool targets_secure;
            if (bank == M_REG_S) {
                if (!nvic_exc_is_banked(i)) {
                    continue;
                }
                targets_secure = true;
            } else {
                // A banked exception in `vectors` is by definition the Non-secure copy; one that
                // is not banked may still target Secure state and then uses the Secure grouping.
                targets_secure = !nvic_exc_is_banked(i) && exc_targets_secure(s, i);
            }
            const NVICVecInfo& vec = bank == M_REG_S ? s->sec_vectors[i] : s->vectors[i];
            const int prio = exc_group_prio(s, vec.prio, targets_secure);
            // Group and subpriority are compared separately because raw values of the two states
            // are not comparable under PRIS. With prigroup 1 in both, Secure 0x92 gives group 0x90
            // and subpriority 2, Non-secure 0x21 gives group 0x90 and subpriority 1, so the
            // Non-secure one wins.
            const int subprio = vec.prio & int(~nvic_gprio_mask(s, targets_secure));
            // Subpriority is ignored for negative priorities: their low bits are just part of the
            // fixed number, and would differ between banks with different groupings.
            if (vec.enabled && vec.pending &&
                (prio < pend_prio || (prio == pend_prio && prio >= 0 && subprio < pend_subprio))) {
                pend_prio = prio;
                pend_subprio = subprio;
                pend_irq = i;
                pending_is_s_banked = bank == M_REG_S;
            }
            // Subpriority plays no part here, since it orders pending exceptions but never lets
            // one preempt another.
            if (vec.active && prio < active_prio) {
                active_prio = prio;
            }
        }
    }
    s->vectpending_is_s_banked = pending_is_s_banked;
    s->vectpending = pend_irq;
    s->vectpending_prio = pend_prio;
    s->exception_prio = active_prio;
    trace_nvic_recompute_state_secure(s->vectpending, s->vectpending_is_s_banked, s->vectpending_prio,
                                      s->exception_prio);
}

}  // namespace

// Refreshes the cached winner and active priority without touching the output line;
// nvic_irq_update does both. Without the Security Extension `vectpending_is_s_banked` is not
// written here and keeps the false that reset gave it.
void nvic_recompute_state(NVICState* s) {
    if (nvic_has_security(s)) {
        nvic_recompute_state_secure(s);
        return;
    }
    int pend_prio = NVIC_NOEXC_PRIO;
    int active_prio = NVIC_NOEXC_PRIO;
    int pend_irq = 0;
    for (int i = 1; i < int(s->num_irq); i++) {
        const NVICVecInfo& vec = s->vectors[i];
        // Comparing raw values orders by group first and subpriority second, as the group is the
        // high bits. The strict test leaves equal priorities to the lowest exception number.
        if (vec.enabled && vec.pending && vec.prio < pend_prio) {
            pend_prio = vec.prio;
            pend_irq = i;
        }
        if (vec.active && vec.prio < active_prio) {
            active_prio = vec.prio;
        }
    }
    // Only the winner's priority is masked to its group: ties in group go to the raw comparison above.
    if (active_prio > 0) {
        // With prigroup 3, an active 0x46 becomes 0x40, so a pending 0x42, also masked to 0x40,
        // does not preempt it. The idle value 0x100 survives even the widest mask, that of
        // prigroup 7.
        active_prio &= int(nvic_gprio_mask(s, false));
    }
    if (pend_prio > 0) {
        pend_prio &= int(nvic_gprio_mask(s, false));
    }
    s->vectpending = pend_irq;
    s->vectpending_prio = pend_prio;
    s->exception_prio = active_prio;
    trace_nvic_recompute_state(s->vectpending, s->vectpending_prio, s->exception_prio);
}

namespace {

/// The priority at which the CPU runs: the active exceptions' and that of the mask registers.
int nvic_execution_priority(NVICState* s) {
    const ARMCPUState* env = nvic_env(s);
    const bool pris = env->v7m.aircr & V7M_AIRCR_PRIS;
    const bool bfhfnmins = env->v7m.aircr & V7M_AIRCR_BFHFNMINS;
    int running = NVIC_NOEXC_PRIO;
    // A BASEPRI of zero means no masking, so it must not be read as priority 0, which would block
    // all configurable exceptions.
    if (env->v7m.basepri[M_REG_NS] > 0) {
        running = exc_group_prio(s, int(env->v7m.basepri[M_REG_NS]), false);
    }
    if (env->v7m.basepri[M_REG_S] > 0) {
        running = std::min(running, exc_group_prio(s, int(env->v7m.basepri[M_REG_S]), true));
    }
    if (env->v7m.primask[M_REG_NS]) {
        // Plain assignment of 0 is enough without PRIS, because nothing before this point can go
        // below 0. Under PRIS, Non-secure code can raise itself only to 0x80, leaving stronger
        // Secure exceptions free to preempt.
        running = pris ? std::min(running, NVIC_NS_PRIO_LIMIT) : 0;
    }
    if (env->v7m.primask[M_REG_S]) {
        running = 0;
    }
    if (env->v7m.faultmask[M_REG_NS]) {
        if (bfhfnmins) {
            // With BFHFNMINS set, HardFault belongs to Non-secure state, so its FAULTMASK really
            // reaches -1. Otherwise it has the same effect as PRIMASK.
            running = -1;
        } else {
            running = pris ? std::min(running, NVIC_NS_PRIO_LIMIT) : 0;
        }
    }
    if (env->v7m.faultmask[M_REG_S]) {
        // Needs no minimum: -3 is below the -1 that Non-secure FAULTMASK may have set, and without
        // BFHFNMINS the value so far is at least 0.
        running = bfhfnmins ? -3 : -1;
    }
    return std::min(running, s->exception_prio);
}

// Tells whether the given security state is running at a negative priority: through its FAULTMASK,
// its own active HardFault, or an active NMI. NMI has one record, so it counts for the state that
// it currently targets.
bool armv7m_nvic_negative_priority_active(NVICState* s, bool secure) {
    const ARMCPUState* env = nvic_env(s);
    if (env->v7m.faultmask[secure] > 0) {
        return true;
    }
    const NVICVecInfo& hard = secure ? s->sec_vectors[V7M_EXCP_HARD] : s->vectors[V7M_EXCP_HARD];
    if (hard.active) {
        return true;
    }
    return s->vectors[V7M_EXCP_NMI].active && exc_targets_secure(s, V7M_EXCP_NMI) == secure;
}

// The priority of active exceptions alone; unlike nvic_execution_priority it leaves out BASEPRI,
// PRIMASK and FAULTMASK.
int armv7m_nvic_exception_priority(NVICState* s) { return s->exception_prio; }

}  // namespace

// The test is strict, so an exception of equal priority waits. With nothing pending the left side
// is 0x100, which the running priority never exceeds, and the answer is false.
bool armv7m_nvic_can_take_pending(NVICState* s) { return s->vectpending_prio < nvic_execution_priority(s); }

// Rescans the records, then sets the line. The line weighs the pending exception against active
// ones and not against the mask registers, so it can be high while armv7m_nvic_can_take_pending
// still says no.
void nvic_irq_update(NVICState* s) {
    nvic_recompute_state(s);
    const int level = s->vectpending_prio < s->exception_prio;
    trace_nvic_irq_update(s->vectpending, s->vectpending_prio, s->exception_prio, level);
    zova_set_irq(s->exception_out, level);
}

// Rescans only when the flag really changes, as an exception that was not pending cannot be the
// cached winner.
void armv7m_nvic_clear_pending(NVICState* s, int irq, bool secure) {
    NVICVecInfo& vec = nvic_vector(s, irq, secure);
    trace_nvic_clear_pending(irq, secure, vec.enabled, vec.prio);
    if (vec.pending) {
        vec.pending = 0;
        nvic_irq_update(s);
    }
}

namespace {

/// The HardFault that an escalation of `irq` is taken to.
NVICVecInfo& nvic_escalation_target(NVICState* s, bool targets_secure) {
    // The Non-secure HardFault is used if there is no Security Extension, or if BFHFNMINS is set
    // and the original fault targets Non-secure state.
    if (nvic_has_security(s) && (targets_secure || !nvic_bfhfnmins(s))) {
        return s->sec_vectors[V7M_EXCP_HARD];
    }
    return s->vectors[V7M_EXCP_HARD];
}

/// A fault that no exception can take locks the CPU up; the machine goes on.
[[gnu::format(printf, 2, 3)]] void nvic_lockup(NVICState* s, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = string_vprintf(format, args);
    va_end(args);
    // Callers end their messages with a newline, which is dropped before the text goes to the CPU.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    v7m_enter_lockup(s->cpu, text.c_str());
}

// Marks an exception pending, first turning a fault that cannot be taken now into HardFault, or
// into lockup if even that is barred. `derived` marks a fault raised while another exception is
// being entered; the latter is still the cached pending winner at that time, so its priority can
// be compared.
void do_armv7m_nvic_set_pending(NVICState* s, int irq, bool secure, bool derived) {
    NVICVecInfo* vec = &nvic_vector(s, irq, secure);
    const bool targets_secure = nvic_exc_is_banked(irq) ? secure : exc_targets_secure(s, irq);
    trace_nvic_set_pending(irq, secure, targets_secure, derived, vec->enabled, vec->prio);

    if (derived) {
        // A fault during exception entry: only the synchronous faults and DebugMonitor get here.
        if (irq == V7M_EXCP_DEBUG && exc_group_prio(s, vec->prio, secure) >= nvic_execution_priority(s)) {
            // A DebugMonitor event too weak to preempt is dropped here; falling through would
            // escalate it to HardFault.
            return;
        }
        // The derived HardFault must be stronger than the exception being entered. Against an
        // interrupt at 0x40, -1 goes ahead; against another HardFault at -1 it cannot, and the CPU
        // locks up.
        if (irq == V7M_EXCP_HARD && vec->prio >= s->vectpending_prio) {
            nvic_lockup(s, "Lockup: can't take terminal derived exception (original exception priority %d)\n",
                        s->vectpending_prio);
            return;
        }
    }

    // Exceptions in this range cannot wait, as the instruction that raised them cannot go on. NMI,
    // PendSV, SysTick and external interrupts skip this and simply stay pending until their
    // priority allows them.
    if (irq >= V7M_EXCP_HARD && irq < V7M_EXCP_PENDSV) {
        const int running = nvic_execution_priority(s);
        bool escalate = false;
        // A UsageFault at 0x40 raised in a handler running at 0x40 fails this test and becomes a
        // HardFault at -1. The same fault inside that HardFault finds -1 <= -1 below and ends in
        // lockup.
        if (exc_group_prio(s, vec->prio, secure) >= running) {
            trace_nvic_escalate_prio(irq, vec->prio, running);
            escalate = true;
        } else if (!vec->enabled) {
            trace_nvic_escalate_disabled(irq);
            escalate = true;
        }
        if (escalate) {
            // A debug event that the monitor cannot take is a debug event in HardFault, not a forced fault.
            const uint32_t cause = irq == V7M_EXCP_DEBUG ? V7M_HFSR_DEBUGEVT : V7M_HFSR_FORCED;
            // `targets_secure` was worked out from the original exception, before `irq` is
            // overwritten, so the HardFault goes to the state that the fault itself was aimed at.
            vec = &nvic_escalation_target(s, targets_secure);
            irq = V7M_EXCP_HARD;
            if (running <= vec->prio) {
                nvic_lockup(s, "Lockup: can't escalate %d to HardFault (current priority %d)\n", irq, running);
                return;
            }
            // Recorded only after the lockup check, so a failed escalation leaves HFSR unchanged.
            nvic_env(s)->v7m.hfsr |= cause;
        }
    }

    if (!vec->pending) {
        vec->pending = 1;
        nvic_irq_update(s);
    }
}

void armv7m_nvic_set_pending_derived(NVICState* s, int irq, bool secure) {
    do_armv7m_nvic_set_pending(s, irq, secure, true);
}

// Handles faults from the delayed saving of FP registers. Whether to escalate is read from the
// ready bits in FPCCR, which describe the context that reserved the stack frame, and not from the
// present enable and priority state.
void armv7m_nvic_set_pending_lazyfp(NVICState* s, int irq, bool secure) {
    ARMCPUState* env = nvic_env(s);
    const uint32_t fpccr = env->v7m.fpccr[secure];
    // The ready bits for BusFault, SecureFault, DebugMonitor and HardFault are read from the
    // Secure register whatever `secure` says; those for MemManage and UsageFault come from the
    // bank of the fault.
    const uint32_t fpccr_s = env->v7m.fpccr[M_REG_S];
    NVICVecInfo* vec = &nvic_vector(s, irq, secure);
    const bool targets_secure = nvic_exc_is_banked(irq) ? secure : exc_targets_secure(s, irq);
    bool escalate = false;
    switch (irq) {
    case V7M_EXCP_MEM: escalate = !(fpccr & V7M_FPCCR_MMRDY); break;
    case V7M_EXCP_USAGE: escalate = !(fpccr & V7M_FPCCR_UFRDY); break;
    case V7M_EXCP_BUS: escalate = !(fpccr_s & V7M_FPCCR_BFRDY); break;
    case V7M_EXCP_SECURE: escalate = !(fpccr_s & V7M_FPCCR_SFRDY); break;
    case V7M_EXCP_DEBUG:
        // A debug event that the original context could not take is ignored and not escalated.
        if (!(fpccr_s & V7M_FPCCR_MONRDY)) {
            return;
        }
        break;
    default: assert_not_reached();
    }
    if (escalate) {
        vec = &nvic_escalation_target(s, targets_secure);
        irq = V7M_EXCP_HARD;
    }
    // Lockup needs both conditions: the chosen exception cannot be taken now, and HFRDY says that
    // HardFault was not available to the original context. With HFRDY set the exception is made
    // pending regardless of the present priority.
    if ((!vec->enabled || exc_group_prio(s, vec->prio, secure) >= nvic_execution_priority(s)) &&
        !(fpccr_s & V7M_FPCCR_HFRDY)) {
        nvic_lockup(s, "Lockup: can't escalate to HardFault during lazy FP register stacking\n");
        return;
    }
    if (escalate) {
        env->v7m.hfsr |= V7M_HFSR_FORCED;
    }
    if (!vec->pending) {
        vec->pending = 1;
        // The CPU takes the exception itself once the stacking is over; the line follows then.
        nvic_recompute_state(s);
    }
}

// Must be called before armv7m_nvic_acknowledge_irq, which rescans and so replaces the cached
// winner. A winner has to exist; 0 in `vectpending` means none and fails the assertion.
void armv7m_nvic_get_pending_irq_info(NVICState* s, int* pirq, bool* ptargets_secure) {
    const int pending = s->vectpending;
    assert(pending > V7M_EXCP_RESET && pending < int(s->num_irq));
    const bool targets_secure =
        s->vectpending_is_s_banked || (!nvic_exc_is_banked(pending) && exc_targets_secure(s, pending));
    trace_nvic_get_pending_irq_info(pending, targets_secure);
    *ptargets_secure = targets_secure;
    *pirq = pending;
}

// Answers whether the exception could be taken right now, without changing anything. A priority
// equal to the running one counts as not ready.
bool armv7m_nvic_get_ready_status(NVICState* s, int irq, bool secure) {
    const int running = nvic_execution_priority(s);
    if (irq == V7M_EXCP_HARD) {
        // HardFault is judged by its basic priority of -1, without looking at its record: it is
        // ready as long as nothing at -1 or stronger is running.
        return running > -1;
    }
    const NVICVecInfo& vec = nvic_vector(s, irq, secure);
    return vec.enabled && exc_group_prio(s, vec.prio, secure) < running;
}

}  // namespace

void armv7m_nvic_set_pending(NVICState* s, int irq, bool secure) { do_armv7m_nvic_set_pending(s, irq, secure, false); }

// Moves the cached winner from pending to active. There must be one, still enabled and pending, so
// records may not change without a rescan between the CPU's decision and this call.
void armv7m_nvic_acknowledge_irq(NVICState* s) {
    const int pending = s->vectpending;
    assert(pending > V7M_EXCP_RESET && pending < int(s->num_irq));
    NVICVecInfo& vec = s->vectpending_is_s_banked ? s->sec_vectors[pending] : s->vectors[pending];
    assert(vec.enabled && vec.pending);
    trace_nvic_acknowledge_irq(pending, s->vectpending_prio);
    vec.active = 1;
    vec.pending = 0;
    v7m_set_exception_number(nvic_env(s), uint32_t(pending));
    // The rescan makes the acknowledged priority the active one, so the line drops unless
    // something still stronger is pending.
    nvic_irq_update(s);
}

// True if at most one exception is active in both banks together. armv7m_nvic_complete_irq asks
// while the finishing exception is still marked active, so a count of one means that no other
// handler lies beneath it.
bool nvic_returns_to_base(NVICState* s) {
    int active = 0;
    for (int i = 1; i < int(s->num_irq); i++) {
        active += s->vectors[i].active;
        if (nvic_has_security(s) && i < NVIC_FIRST_IRQ) {
            active += s->sec_vectors[i].active;
        }
        if (active > 1) {
            return false;
        }
    }
    return true;
}

// Ends an exception and returns 1 if no other is active, 0 if one is, or -1 if the return is not
// valid. Even then the cleanup below still runs, except for a number out of range.
int armv7m_nvic_complete_irq(NVICState* s, int irq, bool secure) {
    trace_nvic_complete_irq(irq, secure);
    // The number comes from a stacked xPSR, which the guest can forge: refuse it rather than trust it.
    if (irq <= V7M_EXCP_RESET || irq >= int(s->num_irq)) {
        return -1;
    }
    NVICVecInfo* vec = &nvic_vector(s, irq, secure);
    int ret;
    if (!nvic_exc_is_banked(irq) && exc_targets_secure(s, irq) != secure) {
        ret = -1;
        // The exception belongs to the other security state, so its record must not be deactivated
        // by this return.
        vec = nullptr;
    } else if (!vec->active) {
        ret = -1;
    } else {
        ret = nvic_returns_to_base(s) ? 1 : 0;
    }
    if (arm_feature(nvic_env(s), ARM_FEATURE_V8)) {
        // What is deactivated follows the raw execution priority: a negative one belongs to a fixed exception.
        switch (s->exception_prio) {
        // At -1 the active fault is the HardFault of the state chosen by BFHFNMINS; -3 below is
        // the Secure HardFault. This replaces the record named by the caller, and also the null
        // one, but leaves the result as it was.
        case -1: vec = nvic_bfhfnmins(s) ? &s->vectors[V7M_EXCP_HARD] : &s->sec_vectors[V7M_EXCP_HARD]; break;
        case -2: vec = &s->vectors[V7M_EXCP_NMI]; break;
        case -3: vec = &s->sec_vectors[V7M_EXCP_HARD]; break;
        default: break;
        }
    }
    if (vec) {
        vec->active = 0;
        if (vec->level) {
            // A level-sensitive line still high makes the interrupt pending again at once.
            assert(irq >= NVIC_FIRST_IRQ);
            vec->pending = 1;
        }
    }
    nvic_irq_update(s);
    return ret;
}

// Stores a configurable priority; Reset and NMI are refused because theirs are fixed. With 2
// priority bits the mask is 0xC0, so 0x7F is stored as 0x40. The cached state is not refreshed
// here, so callers must rescan afterwards.
void set_prio(NVICState* s, int irq, bool secure, uint8_t prio) {
    assert(irq > V7M_EXCP_NMI && irq < int(s->num_irq));
    // Only the implemented top bits of the byte are kept.
    prio &= uint8_t(0xff << (8 - s->num_prio_bits));
    if (secure) {
        // The priority of an exception that is not banked goes through the Non-secure path, even
        // if it targets Secure state.
        assert(nvic_exc_is_banked(irq));
        s->sec_vectors[irq].prio = prio;
    } else {
        s->vectors[irq].prio = prio;
    }
    trace_nvic_set_prio(irq, secure, prio);
}

namespace {

void set_irq_level(NVICState* s, int n, int level) {
    assert(n >= 0 && n < int(s->num_irq) - NVIC_FIRST_IRQ);
    const int irq = n + NVIC_FIRST_IRQ;
    trace_nvic_set_irq_level(irq, level);
    NVICVecInfo& vec = s->vectors[irq];
    // Only a change of level counts, so repeating a high level does not make a serviced interrupt
    // pending again. While the line stays high, that is done by armv7m_nvic_complete_irq.
    if (level == vec.level) {
        return;
    }
    vec.level = uint8_t(level);
    // A falling line does not withdraw the pending flag, so a short pulse is still delivered.
    if (level) {
        armv7m_nvic_set_pending(s, irq, false);
    }
}

void nvic_nmi_input(NVICState* s, int, int level) {
    trace_nvic_set_nmi_level(level);
    if (level) {
        armv7m_nvic_set_pending(s, V7M_EXCP_NMI, false);
    }
}

// The input number selects the bank: 0 pends the Non-secure SysTick, 1 the Secure one.
void nvic_systick_trigger_input(NVICState* s, int n, int level) {
    if (level) {
        armv7m_nvic_set_pending(s, V7M_EXCP_SYSTICK, n != 0);
    }
}

// Armv8-M moves Reset to -4, since the Secure HardFault can occupy -3 there.
int nvic_reset_prio(NVICState* s) { return arm_feature(nvic_env(s), ARM_FEATURE_V8) ? -4 : -3; }

void nvic_init(NVICState* s) {
    sysbus_init_irq(s, &s->exception_out);
    zdev_init_gpio_out_named(s, &s->sysresetreq, "SYSRESETREQ", 1);
    zdev_init_gpio_in_named(s, hook<nvic_systick_trigger_input>, "systick-trigger", M_REG_NUM_BANKS);
    zdev_init_gpio_in_named(s, hook<nvic_nmi_input>, "NMI", 1);
}

void armv7m_nvic_realize(NVICState* s, Error** errp) {
    // The CPU link has to be set before realize; nvic_env follows it without a check.
    if (!s->cpu || !arm_feature(&s->cpu->env, ARM_FEATURE_M)) {
        error_set_msg(errp, "The NVIC can only be used with a Cortex-M CPU");
        return;
    }
    if (s->num_irq > uint32_t(NVIC_MAX_IRQ)) {
        error_set_msg(errp, "num-irq %d exceeds NVIC maximum", int(s->num_irq));
        return;
    }
    zdev_init_gpio_in(s, hook<set_irq_level>, int(s->num_irq));
    // The property counts external lines only, while the rest of the code counts from exception 0,
    // so 64 lines become 80. The limit check and the creation of the inputs must come before this,
    // as both use the external count.
    s->num_irq += NVIC_FIRST_IRQ;
    s->num_prio_bits = arm_feature(nvic_env(s), ARM_FEATURE_V7) ? 8 : 2;
    memory_region_init_with_ops(&s->sysregmem, s, &nvic_sysreg_ops, s, "nvic_sysregs", 0x1000);
    sysbus_init_mmio(s, &s->sysregmem);
}

// Clears both banks, then enables the exceptions that software has no enable bit for and sets the
// fixed priorities. Configurable faults and external interrupts stay disabled until they are
// switched on.
void nvic_reset(NVICState* s) {
    s->vectors.fill({});
    s->sec_vectors.fill({});
    s->prigroup[M_REG_NS] = 0;
    s->prigroup[M_REG_S] = 0;

    s->vectors[V7M_EXCP_NMI].enabled = 1;
    s->vectors[V7M_EXCP_SVC].enabled = 1;
    s->vectors[V7M_EXCP_PENDSV].enabled = 1;
    s->vectors[V7M_EXCP_SYSTICK].enabled = 1;
    s->vectors[V7M_EXCP_RESET].prio = int16_t(nvic_reset_prio(s));
    s->vectors[V7M_EXCP_NMI].prio = -2;
    s->vectors[V7M_EXCP_HARD].prio = -1;

    if (nvic_has_security(s)) {
        s->sec_vectors[V7M_EXCP_HARD].enabled = 1;
        s->sec_vectors[V7M_EXCP_SVC].enabled = 1;
        s->sec_vectors[V7M_EXCP_PENDSV].enabled = 1;
        s->sec_vectors[V7M_EXCP_SYSTICK].enabled = 1;
        s->sec_vectors[V7M_EXCP_HARD].prio = -1;
        // Until BFHFNMINS is set, every HardFault is taken to Secure state.
        s->vectors[V7M_EXCP_HARD].enabled = 0;
    } else {
        s->vectors[V7M_EXCP_HARD].enabled = 1;
    }

    // These are the values that a rescan would give with nothing pending or active.
    s->exception_prio = NVIC_NOEXC_PRIO;
    s->vectpending_prio = NVIC_NOEXC_PRIO;
    s->vectpending = 0;
    s->vectpending_is_s_banked = false;

    // Without the Security Extension everything is Non-secure, so the filters of the registers hide nothing.
    const bool all_ns = !nvic_has_security(s);
    std::fill(s->itns.begin(), s->itns.end(), false);
    // With the Security Extension, external interrupts start out targeting Secure state.
    std::fill(s->itns.begin() + NVIC_FIRST_IRQ, s->itns.end(), all_ns);

    arm_recompute_tb_flags(nvic_env(s));
}

bool nvic_prio_in_range(int prio) { return prio >= 0 && prio <= 0xff; }

/// AIRCR.PRIGROUP is three bits; a larger grouping would shift the group mask past its width.
bool nvic_prigroup_in_range(uint32_t prigroup) { return prigroup <= 7; }

/// Whether `irq` is an exception that can be enabled, pending or active at all.
bool nvic_exc_exists(int irq) {
    switch (irq) {
    case 0:
    case V7M_EXCP_RESET:
    case 8:
    case 9:
    case 10:
    case 13: return false;
    default: return true;
    }
}

/// The flags of one exception as a stream brings them: each 0 or 1, none for a number that is no exception, and
/// a line level only on an external interrupt.
bool nvic_flags_valid(const NVICVecInfo& vec, int irq, bool exists) {
    if (vec.enabled > 1 || vec.pending > 1 || vec.active > 1 || vec.level > 1) {
        return false;
    }
    if (!exists && (vec.enabled || vec.pending || vec.active)) {
        return false;
    }
    return !vec.level || irq >= NVIC_FIRST_IRQ;
}

// Rejects a loaded state that breaks the rules used elsewhere: Reset, NMI and this HardFault must
// hold their fixed priorities, and the rest must fit in a byte.
int nvic_post_load(NVICState* s, int) {
    if (s->vectors[V7M_EXCP_RESET].prio != nvic_reset_prio(s) || s->vectors[V7M_EXCP_NMI].prio != -2 ||
        s->vectors[V7M_EXCP_HARD].prio != -1 || !nvic_prigroup_in_range(s->prigroup[M_REG_NS])) {
        return 1;
    }
    for (int i = V7M_EXCP_MEM; i < int(s->num_irq); i++) {
        if (!nvic_prio_in_range(s->vectors[i].prio)) {
            return 1;
        }
    }
    for (int i = 0; i < int(s->num_irq); i++) {
        if (!nvic_flags_valid(s->vectors[i], i, nvic_exc_exists(i))) {
            return 1;
        }
    }
    // The winner and active priority are not in the stream and are derived here. With security the
    // scan also reads the Secure records and `itns`, so those must be loaded by then.
    nvic_recompute_state(s);
    return 0;
}

int nvic_secure_bank_post_load(NVICState* s, int) {
    const int hard = s->sec_vectors[V7M_EXCP_HARD].prio;
    // Both values are legal for the Secure HardFault; a configurable priority would let ordinary
    // exceptions outrank it.
    if ((hard != -1 && hard != -3) || !nvic_prigroup_in_range(s->prigroup[M_REG_S])) {
        return 1;
    }
    for (int i = V7M_EXCP_MEM; i < NVIC_FIRST_IRQ; i++) {
        if (!nvic_prio_in_range(s->sec_vectors[i].prio)) {
            return 1;
        }
    }
    // Only the banked exceptions have a Secure copy.
    for (int i = 0; i < NVIC_FIRST_IRQ; i++) {
        if (!nvic_flags_valid(s->sec_vectors[i], i, nvic_exc_is_banked(i))) {
            return 1;
        }
    }
    return 0;
}

bool nvic_security_needed(NVICState* s) { return nvic_has_security(s); }

constexpr VMStateField vec_info_fields[] = {
    VMSTATE(NVICVecInfo, prio),   VMSTATE(NVICVecInfo, enabled), VMSTATE(NVICVecInfo, pending),
    VMSTATE(NVICVecInfo, active), VMSTATE(NVICVecInfo, level),
};
constexpr VMStateDescription vec_info_vmstate{
    .name = "armv7m_nvic_info",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vec_info_fields,
};

// The Secure element of `prigroup` travels here and the Non-secure one in the main section, so a
// CPU without the Security Extension sends no Secure state.
constexpr VMStateField nvic_security_fields[] = {
    VMSTATE_STRUCT(NVICState, sec_vectors, vec_info_vmstate),
    VMSTATE(NVICState, prigroup).slice(M_REG_S, 1),
    VMSTATE(NVICState, itns),
};
constexpr VMStateDescription nvic_security_vmstate{
    .name = "armv7m_nvic/m-security",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<nvic_secure_bank_post_load>,
    .needed = hook<nvic_security_needed>,
    .fields = nvic_security_fields,
};

constexpr VMStateField nvic_fields[] = {
    VMSTATE_STRUCT(NVICState, vectors, vec_info_vmstate),
    VMSTATE(NVICState, prigroup).slice(M_REG_NS, 1),
};
constexpr const VMStateDescription* nvic_subsections[] = {&nvic_security_vmstate};
constexpr VMStateDescription nvic_vmstate{
    .name = "armv7m_nvic",
    .version_id = 4,
    .minimum_version_id = 4,
    .post_load = hook<nvic_post_load>,
    .fields = nvic_fields,
    .subsections = nvic_subsections,
};

constexpr Property nvic_properties[] = {
    PROPERTY_LINK(NVICState, cpu, "cpu", TYPE_ARM_CPU),
    PROPERTY(NVICState, num_irq, "num-irq", 64),
};

void nvic_class_init(DeviceClass* dc) {
    dc->realize = hook<armv7m_nvic_realize>;
    dc->reset = hook<nvic_reset>;
    dc->vmsd = &nvic_vmstate;
    device_class_set_props(dc, nvic_properties);
}

const TypeRegistration<NVICState> nvic_type{{
    .name = TYPE_NVIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<nvic_init>,
    .class_init = hook<nvic_class_init>,
}};

}  // namespace

// Gives the CPU core its entry points; several of these functions have internal linkage and can be
// reached from outside only through this table.
const NVICOps armv7m_nvic_ops{
    .set_pending = armv7m_nvic_set_pending,
    .set_pending_derived = armv7m_nvic_set_pending_derived,
    .set_pending_lazyfp = armv7m_nvic_set_pending_lazyfp,
    .get_pending_irq_info = armv7m_nvic_get_pending_irq_info,
    .acknowledge_irq = armv7m_nvic_acknowledge_irq,
    .complete_irq = armv7m_nvic_complete_irq,
    .can_take_pending = armv7m_nvic_can_take_pending,
    .get_ready_status = armv7m_nvic_get_ready_status,
    .negative_priority_active = armv7m_nvic_negative_priority_active,
    .exception_priority = armv7m_nvic_exception_priority,
};

}  // namespace zova
