// ERET: the return from an exception that was taken to AArch64.

#include <cinttypes>
#include <optional>

#include "arm/cpu/cpu.h"
#include "arm/cpu/debug.h"
#include "arm/cpu/el.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/mmu_index.h"
#include "arm/cpu/tb_flags.h"
#include "arm/cpu/vector_length.h"
#include "arm/helpers/a64.h"
#include "base/async/big_lock.h"
#include "base/util/log.h"

namespace zova {
namespace {

/// The level that an SPSR's mode names, if it is one that can be returned to.
std::optional<int> el_from_spsr(uint32_t spsr) {
    constexpr uint32_t RESERVED_MODE_BIT = 1 << 1;
    if (!(spsr & PSTATE_NRW)) {
        // EL0 has no stack pointer but its own.
        if ((spsr & RESERVED_MODE_BIT) || (spsr & PSTATE_M) == PSTATE_SP) {
            return std::nullopt;
        }
        return PSTATE_EL.get(spsr);
    }
    switch (spsr & CPSR_M) {
    case ARM_MODE_USR: return 0;
    case ARM_MODE_FIQ:
    case ARM_MODE_IRQ:
    case ARM_MODE_SVC:
    case ARM_MODE_ABT:
    case ARM_MODE_UND:
    case ARM_MODE_SYS: return 1;
    case ARM_MODE_HYP: return 2;
    default: return std::nullopt;
    }
}

bool return_is_legal(const ARMCPUState* env, int current_el, int new_el, bool to_aarch64) {
    if (new_el > current_el || (new_el == 2 && !arm_is_el2_enabled(env))) {
        return false;
    }
    if (new_el == 0) {
        // EL0 can be AArch64 only under an AArch64 kernel, and AArch32 only where the CPU has it at all.
        if (to_aarch64) {
            return hcr_hosts_el0(arm_hcr_el2_eff(env)) ? arm_el_is_aa64(env, 2) : arm_el_is_aa64(env, 1);
        }
        return aa64_aa32_el0(env_archcpu(env)->isar);
    }
    return arm_el_is_aa64(env, new_el) == to_aarch64 && !(new_el == 1 && (arm_hcr_el2_eff(env) & HCR_TGE));
}

void clear_step_unless_enabled(ARMCPUState* env) {
    if (!arm_swstep_enabled(env)) {
        env->pstate &= ~PSTATE_SS;
    }
}

/// The level, the execution state and the stack stay; the flags, the masks and PAN are restored all the same. The
/// next instruction takes the illegal-state exception.
void illegal_return(ARMCPUState* env, uint32_t spsr, uint64_t new_pc, int current_el) {
    const uint32_t restored = PSTATE_NZCV | PSTATE_DAIF | (cpu_isar_feature(aa64_pan, env) ? PSTATE_PAN : 0);
    arm_pstate_write(env, (arm_pstate_read(env) & ~restored) | (spsr & restored) | PSTATE_IL);
    clear_step_unless_enabled(env);
    env->pc = new_pc;
    helper_rebuild_hflags_a64(env, current_el);
    log_guest_error("Illegal exception return at EL%d: resuming execution at 0x%" PRIx64 "\n", current_el, new_pc);
}

void return_to_aarch32(ARMCPUState* env, uint32_t spsr, uint64_t new_pc, int current_el, int new_el) {
    // An AArch64 SPSR has SS where the CPSR has DIT, and DIT where the CPSR has J.
    const uint32_t cpsr = (spsr & ~(PSTATE_SS | PSTATE_DIT)) | (spsr & PSTATE_DIT ? CPSR_DIT : 0);

    env->aarch64 = false;
    env->pstate = (env->pstate & ~PSTATE_SS) | (spsr & PSTATE_SS);
    arm_cpsr_write(env, cpsr, aarch32_cpsr_valid_mask(env->features, env_archcpu(env)->isar), CPSR_WRITE_RAW);
    clear_step_unless_enabled(env);
    xregs_to_aarch32_regs(env);
    env->regs[15] = new_pc & (spsr & CPSR_T ? ~1 : ~3);
    // The return changes the state alone, none of the system registers that keys are built from: the A64 keys kept
    // for the levels serve again at the next entry.
    arm_rebuild_tb_flags_after_pstate(env);
    log_if(LOGMASK_INT, "Exception return from AArch64 EL%d to AArch32 EL%d PC 0x%x\n", current_el, new_el,
           env->regs[15]);
}

/// Whether the top byte is ignored is for the regime that is returned to.
uint64_t without_tag(const ARMCPUState* env, uint64_t pc) {
    if (!(tb_flag_a64::TBII.get(env->hflags.flags2) >> extract64(pc, 55, 1) & 1)) {
        return pc;
    }
    return regime_has_two_ranges(core_to_aa64_mmu_idx(arm_cpu_mmu_index(env))) ? sextract64(pc, 0, 56)
                                                                               : extract64(pc, 0, 56);
}

void return_to_aarch64(ARMCPUState* env, uint32_t spsr, uint64_t new_pc, int current_el, int new_el) {
    arm_pstate_write(env, spsr & aarch64_pstate_valid_mask(env_archcpu(env)->isar));
    clear_step_unless_enabled(env);
    aarch64_restore_sp(env, new_el);
    arm_rebuild_hflags_el_change(env, new_el);
    env->pc = without_tag(env, new_pc);
    log_if(LOGMASK_INT, "Exception return from AArch64 EL%d to AArch64 EL%d PC 0x%" PRIx64 "\n", current_el, new_el,
           env->pc);
}

void run_locked(void (*hooks)(ARMCPU*), ARMCPUState* env) {
    BigLockGuard guard;
    hooks(env_archcpu(env));
}

}  // namespace

void helper_exception_return(ARMCPUState* env, uint64_t new_pc) {
    const int current_el = arm_current_el(env);
    uint32_t spsr = env->banked_spsr[aarch64_banked_spsr_index(current_el)];
    const bool to_aarch64 = !(spsr & PSTATE_NRW);

    aarch64_save_sp(env, current_el);
    arm_clear_exclusive(env);
    // Stepping can only begin on a return from where debug exceptions are disabled.
    if (debug_exceptions_enabled(env)) {
        spsr &= ~PSTATE_SS;
    }

    const std::optional<int> new_el = el_from_spsr(spsr);
    if (!new_el || !return_is_legal(env, current_el, *new_el, to_aarch64)) {
        illegal_return(env, spsr, new_pc, current_el);
        cpu_look_at_interrupts(env_cpu(env));
        return;
    }
    // Hooks with nothing to do now have nothing to do after the return either: the return changes none of what they
    // look at.
    const bool hooks = !arm_el_change_hooks_idle(env_archcpu(env));
    if (hooks) {
        run_locked(arm_run_pre_el_change_hooks, env);
    }
    (to_aarch64 ? return_to_aarch64 : return_to_aarch32)(env, spsr, new_pc, current_el, *new_el);
    sve_adjust_on_el_change(env, current_el, *new_el, to_aarch64);
    if (hooks) {
        run_locked(arm_run_el_change_hooks, env);
    }
    cpu_look_at_interrupts(env_cpu(env));
}

}  // namespace zova
