// Run-time helpers of both execution states that raise exceptions, wait, or reach system registers.

#include "arm/helpers/system.h"

#include <algorithm>

#include "arm/cpu/cpu.h"
#include "arm/cpu/debug.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/mmu_index.h"
#include "arm/cpu/power.h"
#include "arm/cpu/syndrome.h"
#include "arm/cpu/tb_flags.h"
#include "arm/mmu/fault.h"
#include "arm/sysregs/cpreg.h"
#include "base/async/big_lock.h"
#include "base/util/assertions.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/probe.h"
#include "jit/exec/tlb.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/icount.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

[[noreturn]] void raise_undefined(ARMCPUState* env) {
    raise_exception(env, EXCP_UDEF, syn_uncategorized(), usual_exception_target_el(env));
}

[[noreturn]] void leave_guest_code(ARMCPUState* env, int excp) {
    CPU* cpu = env_cpu(env);
    cpu->exception_index = excp;
    cpu_loop_exit(cpu);
}

/// The level that a WFI traps to, or 0.
int wfi_trap_el(const ARMCPUState* env) {
    if (arm_feature(env, ARM_FEATURE_M)) {
        return 0;
    }
    const int el = arm_current_el(env);
    // In the host regime SCTLR_EL2 governs EL0 in place of SCTLR_EL1, and HCR_EL2.TWI does not apply.
    const bool host = el == 0 && hcr_hosts_el0(arm_hcr_el2_eff(env));
    if (el == 0 && arm_feature(env, ARM_FEATURE_V8)) {
        const int target_el = host ? 2 : arm_secure_bank_accessed(env) ? 3 : 1;
        if (!(env->sysregs.sctlr_el[target_el] & SCTLR_NTWI)) {
            return target_el;
        }
    }
    if (el < 2 && !host && (arm_hcr_el2_eff(env) & HCR_TWI)) {
        return 2;
    }
    return el < 3 && (env->sysregs.scr_el3 & SCR_TWI) ? 3 : 0;
}

bool trapped_by_cpar(const ARMCPUState* env, const ARMCPRegInfo* ri) {
    return arm_feature(env, ARM_FEATURE_XSCALE) && ri->cp < 14 && !(env->sysregs.xscale_cpar >> ri->cp & 1);
}

/// HSTR's bit for a CP15 move of `major`, its CRn, or the CRm of a 64-bit move.
bool hstr_traps_major(const ARMCPUState* env, unsigned major) {
    constexpr uint64_t NO_SUCH_TRAP = 1 << 4 | 1 << 14;
    if (env->aarch64 || arm_current_el(env) >= 2 || !arm_is_el2_enabled(env) || hcr_hosts_el0(arm_hcr_el2_eff(env))) {
        return false;
    }
    return (env->sysregs.hstr_el2 & ~NO_SUCH_TRAP) >> major & 1;
}

bool trapped_by_hstr(const ARMCPUState* env, const ARMCPRegInfo* ri) {
    return ri->cp == 15 && hstr_traps_major(env, ri->type & ARM_CP_64BIT ? ri->crm : ri->crn);
}

CPAccessResult check_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    if (trapped_by_cpar(env, ri)) {
        return CP_ACCESS_TRAP;
    }
    if (trapped_by_hstr(env, ri)) {
        // From EL0 what the register's own controls refuse to the usual target level comes before HSTR's trap; every
        // other trap of the register, and all of them from EL1, comes after it.
        if (arm_current_el(env) == 0 && ri->accessfn) {
            const CPAccessResult own = ri->accessfn(env, ri, is_read);
            if (own != CP_ACCESS_OK && (own & CP_ACCESS_EL_MASK) == 0) {
                return own;
            }
        }
        return CP_ACCESS_TRAP_EL2;
    }
    return ri->accessfn ? ri->accessfn(env, ri, is_read) : CP_ACCESS_OK;
}

int trap_target_el(const ARMCPUState* env, CPAccessResult result) {
    switch (result & CP_ACCESS_EL_MASK) {
    case 0: return usual_exception_target_el(env);
    case 2: assert(arm_current_el(env) != 3 && arm_is_el2_enabled(env)); return 2;
    case 3: assert(arm_feature(env, ARM_FEATURE_EL3)); return 3;
    }
    assert_not_reached();
}

// A register's hook may raise an exception, so no guard can hold the lock. The execution loop then releases it.

bool needs_lock(const ARMCPRegInfo* ri) {
    if ((ri->type & (ARM_CP_IO | ARM_CP_NO_LOCK)) != ARM_CP_IO) {
        return false;
    }
    return !(ri->type & ARM_CP_LOCKS_ITSELF) || icount_enabled() || replay_cpu_hooks.mode != REPLAY_MODE_NONE;
}

void lock_if_io(const ARMCPRegInfo* ri) {
    if (needs_lock(ri)) {
        zova_mutex_lock_iothread();
    }
}

void unlock_if_io(const ARMCPRegInfo* ri) {
    if (needs_lock(ri)) {
        zova_mutex_unlock_iothread();
    }
}

}  // namespace

void helper_exception_pc_alignment(ARMCPUState* env, uint64_t pc) {
    const ARMFaultInfo fi{.type = ARMFault_Misaligned};
    const int target_el = usual_exception_target_el(env);
    uint32_t status_code;
    env->exception.vaddress = pc;
    env->exception.fsr = arm_fault_status(env, &fi, target_el, arm_cpu_mmu_index(env), &status_code);
    raise_exception(env, EXCP_PREFETCH_ABORT, syn_pc_alignment(), target_el);
}

void helper_exception_bkpt_insn(ARMCPUState* env, uint32_t syndrome) {
    // A breakpoint instruction always takes its exception, at the current level if debug exceptions go lower.
    const int target_el = std::max(debug_route_el(env), arm_current_el(env));
    env->exception.fsr = debug_fault_status(env);
    env->exception.vaddress = 0;
    raise_exception(env, EXCP_BKPT, syndrome, target_el);
}

void helper_exception_internal(ARMCPUState* env, uint32_t excp) {
    assert(excp_is_internal(excp));
    leave_guest_code(env, excp);
}

void helper_exception_with_syndrome(ARMCPUState* env, uint32_t excp, uint32_t syndrome) {
    raise_exception(env, excp, syndrome, usual_exception_target_el(env));
}

void helper_svc(ARMCPUState* env, uint32_t syndrome) {
    set_pending_exception(env, EXCP_SVC, syndrome, usual_exception_target_el(env));
    if (!cpu_take_exception_in_block(env_cpu(env))) {
        cpu_loop_exit(env_cpu(env));
    }
}

void helper_exception_with_syndrome_el(ARMCPUState* env, uint32_t excp, uint32_t syndrome, uint32_t target_el) {
    raise_exception(env, excp, syndrome, target_el);
}

void helper_pre_hvc(ARMCPUState* env) {
    if (arm_psci_conduit_matches(env_archcpu(env), EXCP_HVC)) {
        return;
    }
    const bool enabled =
        arm_feature(env, ARM_FEATURE_EL3) ? env->sysregs.scr_el3 & SCR_HCE : !(env->sysregs.hcr_el2 & HCR_HCD);
    if (!arm_feature(env, ARM_FEATURE_EL2) || !enabled) {
        raise_undefined(env);
    }
    // Secure AArch32 has no Hyp mode to call, and Secure EL1 has none unless Secure EL2 is enabled.
    if (arm_in_secure_state(env) && (!env->aarch64 || (arm_current_el(env) == 1 && !arm_is_el2_enabled(env)))) {
        raise_undefined(env);
    }
}

void helper_pre_smc(ARMCPUState* env, uint32_t syndrome) {
    const ARMCPU* cpu = env_archcpu(env);
    const bool has_el3 = arm_feature(env, ARM_FEATURE_EL3);
    if (!has_el3 && cpu->psci_conduit != ZOVA_PSCI_CONDUIT_SMC) {
        raise_undefined(env);
    }
    if (arm_current_el(env) == 1 && (arm_hcr_el2_eff(env) & HCR_TSC)) {
        raise_exception(env, EXCP_HYP_TRAP, syndrome, 2);
    }
    // With an AArch32 EL3, SCR.SCD disables the call only in Non-secure state.
    const bool disabled =
        (env->sysregs.scr_el3 & SCR_SMD) && (arm_feature(env, ARM_FEATURE_AARCH64) || !arm_in_secure_state(env));
    if ((disabled || !has_el3) && !arm_psci_conduit_matches(cpu, EXCP_SMC)) {
        raise_undefined(env);
    }
}

namespace {

void wfi(ARMCPUState* env, uint32_t insn_len, uint32_t it_state) {
    CPU* cpu = env_cpu(env);
    // A WFI that would not wait is not trapped either.
    if (cpu_has_work(cpu)) {
        return;
    }
    if (const int target_el = wfi_trap_el(env)) {
        uint32_t cond = 0xe;
        if (env->aarch64) {
            env->pc -= insn_len;
        } else {
            env->regs[15] -= insn_len;
            env->condexec_bits = it_state;
            // Inside an IT block the condition is the block's for this instruction; an A32 WFI that runs has
            // passed its own, which "always" stands for.
            if (it_state & 0xf) {
                cond = it_state >> 4;
            }
        }
        raise_exception(env, EXCP_UDEF, syn_wfi(insn_len == 2, cond), target_el);
    }
    cpu->halted = 1;
    leave_guest_code(env, EXCP_HLT);
}

}  // namespace

void helper_wfi(ARMCPUState* env, uint32_t insn_len) { wfi(env, insn_len, 0); }

void helper_wfi_aa32(ARMCPUState* env, uint32_t insn_len, uint32_t it_state) { wfi(env, insn_len, it_state); }

void helper_wfe(ARMCPUState* env) { helper_yield(env); }

void helper_dsb_wait(ARMCPUState* env) {
    CPU* cpu = env_cpu(env);
    tlb_broadcast_barrier(cpu);
    // Where the others did not leave guest code in time, the wait is work queued on this vCPU, which the loop does
    // before it runs the DSB again; else the DSB runs again at once, with nothing left to wait for.
    cpu->exception_index = EXCP_NONE;
    cpu_loop_exit_restore(cpu, HOST_RETURN_ADDRESS());
}

void helper_yield(ARMCPUState* env) { leave_guest_code(env, EXCP_YIELD); }

void helper_vesb(ARMCPUState* env) {
    constexpr uint32_t VDISR_DEFERRED = 1u << 31;
    constexpr BitField VSESR_SYNDROME{0, 25};

    const uint64_t hcr = arm_hcr_el2_eff(env) & (HCR_AMO | HCR_VSE | HCR_TGE);
    if (hcr != (HCR_AMO | HCR_VSE) || !(env->daif & PSTATE_A)) {
        return;
    }
    const uint32_t syndrome =
        arm_el_is_aa64(env, 1) ? VSESR_SYNDROME.get(env->sysregs.vsesr_el2) : aarch32_virtual_serror_status(env);
    env->sysregs.vdisr_el2 = syndrome | VDISR_DEFERRED;
    env->sysregs.hcr_el2 &= ~HCR_VSE;
    cpu_reset_interrupt(env_cpu(env), CPU_INTERRUPT_VSERR);
}

void helper_access_check_cp_reg(ARMCPUState* env, const ARMCPRegInfo* ri, uint32_t syndrome, uint32_t is_read) {
    const CPAccessResult result = check_access(env, ri, is_read);
    if (result == CP_ACCESS_OK) [[likely]] {
        return;
    }
    // FEAT_IDST keeps the detail of a refused read of the ID space.
    const bool reported_by_idst = is_read && cpu_isar_feature(aa64_idst, env) && ri->state == ARM_CP_STATE_AA64 &&
                                  sysreg_in_id_space(ri->opc0, ri->opc1, ri->crn, ri->crm);
    if ((result & CP_ACCESS_TRAP_UNCATEGORIZED) && !reported_by_idst) {
        syndrome = syn_uncategorized();
    }
    raise_exception(env, EXCP_UDEF, syndrome, trap_target_el(env, result));
}

void helper_hstr_access_check(ARMCPUState* env, uint32_t major, uint32_t syndrome) {
    if (hstr_traps_major(env, major)) {
        raise_exception(env, EXCP_UDEF, syndrome, 2);
    }
}

void helper_impdef_access_check(ARMCPUState* env, uint32_t syndrome) {
    if (arm_current_el(env) == 1 && (arm_hcr_el2_eff(env) & HCR_TIDCP)) {
        raise_exception(env, EXCP_UDEF, syndrome, 2);
    }
}

uint32_t helper_get_cp_reg(ARMCPUState* env, const ARMCPRegInfo* ri) { return helper_get_cp_reg64(env, ri); }

void helper_set_cp_reg(ARMCPUState* env, const ARMCPRegInfo* ri, uint32_t value) {
    helper_set_cp_reg64(env, ri, value);
}

uint64_t helper_get_cp_reg64(ARMCPUState* env, const ARMCPRegInfo* ri) {
    lock_if_io(ri);
    const uint64_t value = ri->readfn(env, ri);
    unlock_if_io(ri);
    return value;
}

void helper_set_cp_reg64(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    lock_if_io(ri);
    ri->writefn(env, ri, value);
    unlock_if_io(ri);
}

void helper_probe_access(ARMCPUState* env, uint64_t addr, uint32_t access_type, uint32_t mmu_idx, uint32_t size) {
    const uintptr_t retaddr = HOST_RETURN_ADDRESS();
    const auto type = static_cast<MMUAccessType>(access_type);
    const uint32_t in_page = std::min<uint64_t>(size, TARGET_PAGE_SIZE - target_page_offset(addr));

    probe_access(env, addr, in_page, type, mmu_idx, retaddr);
    if (in_page < size) {
        probe_access(env, addr + in_page, size - in_page, type, mmu_idx, retaddr);
    }
}

}  // namespace zova
