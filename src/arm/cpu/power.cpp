// Power control of CPUs by their affinity, the firmware's hand-over to a lower level, and the PSCI calls.

#include "arm/cpu/power.h"

#include <cinttypes>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/tb_flags.h"
#include "arm/helpers/system.h"
#include "base/async/big_lock.h"
#include "base/util/log.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// PSCI's results.
constexpr int32_t PSCI_RET_SUCCESS = 0;
constexpr int32_t PSCI_RET_NOT_SUPPORTED = -1;
// Equals ZOVA_ARM_POWERCTL_INVALID_PARAM, so a refused CPU_ON and the argument checks made in
// arm_handle_psci_call look the same to the guest.
constexpr int32_t PSCI_RET_INVALID_PARAMS = -2;
constexpr uint32_t PSCI_MIGRATE_INFO_TYPE_NONE = 2;
/// CPU_SUSPEND's power state has these bits reserved.
constexpr uint64_t PSCI_POWER_STATE_RESERVED = 0xfffe0000;

// Captured by value in the queued work, so the arguments outlive the call that made the request.
struct PowerOnRequest {
    uint64_t entry;
    uint64_t context_id;
    uint32_t target_el;
    bool target_aa64;
};

// The reset comes first because arm_firmware_handover mostly sets bits on top of reset values, and
// because a later reset would wipe the context ID and the entry point.
void arm_set_cpu_on_async_work(ARMCPU* cpu, const PowerOnRequest& request) {
    ARMCPUState* env = &cpu->env;
    cpu_reset(cpu);
    cpu->halted = 0;

    // What the boot loader does for the first CPU, so that the others start with the same traps lifted.
    arm_firmware_handover(cpu, request.target_el);
    // Catches a hand-over that ended in another level than the one asked for. In AArch32 the level
    // follows from the mode and the security state together, so a wrong SCR.NS would show up here.
    assert(static_cast<int>(request.target_el) == arm_current_el(env) &&
           "info->target_el == arm_current_el(&target_cpu->env)");

    // The context ID is the new CPU's first argument, in X0 or R0. An AArch32 CPU receives its low
    // 32 bits.
    if (request.target_aa64) {
        env->xregs[0] = request.context_id;
    } else {
        env->regs[0] = static_cast<uint32_t>(request.context_id);
    }
    // The hand-over changes the mode and the trap registers without rebuilding the flags, so they
    // are rebuilt here, before the CPU runs any guest code.
    arm_recompute_tb_flags(env);
    cpu_set_pc(cpu, request.entry);

    // The lock guards power_state. It is held here because queue_on takes it around the work. The
    // CPU counts as on only after its registers are complete.
    assert(zova_mutex_iothread_locked());
    cpu->power_state = CPU_POWER_ON;
}

// Makes no hand-over: the CPU starts in whatever level and at whatever address cpu_reset leaves
// it, with the EL3 traps as they are after reset.
void arm_set_cpu_on_and_reset_async_work(ARMCPU* cpu) {
    cpu_reset(cpu);
    cpu->halted = 0;
    assert(zova_mutex_iothread_locked());
    cpu->power_state = CPU_POWER_ON;
}

// Does not reset the CPU. Its old registers stay readable until one of the power-on works resets
// them.
void arm_set_cpu_off_async_work(ARMCPU* cpu) {
    assert(zova_mutex_iothread_locked());
    cpu->power_state = CPU_POWER_OFF;
    cpu->halted = 1;
    cpu->exception_index = EXCP_HLT;
}

/// The work runs on the target's own thread, which takes the big lock for it.
template <class Work>
void queue_on(ARMCPU* cpu, Work work) {
    // The work is moved into the closure because it runs after queue_on has returned. The cast
    // relies on the target being an ARMCPU, as does the one in arm_get_cpu_by_id.
    async_run_on_cpu(cpu, [work = std::move(work)](CPU* target) mutable {
        BigLockGuard guard;
        work(static_cast<ARMCPU*>(target));
    });
}

// The answer to PSCI_FN_FEATURES. The list has to match the cases of arm_handle_psci_call: a
// function added there but not here would work, yet be reported as unsupported. MIGRATE is in
// neither.
bool is_known_psci_function(uint64_t function) {
    switch (function) {
    case PSCI_FN_VERSION:
    case PSCI_FN_CPU_SUSPEND:
    case PSCI_FN_CPU_OFF:
    case PSCI_FN_CPU_ON:
    case PSCI_FN_AFFINITY_INFO:
    case PSCI_FN_MIGRATE_INFO_TYPE:
    case PSCI_FN_SYSTEM_OFF:
    case PSCI_FN_SYSTEM_RESET:
    case PSCI_FN_FEATURES:
    case PSCI_0_1_FN_CPU_SUSPEND:
    case PSCI_0_1_FN_CPU_OFF:
    case PSCI_0_1_FN_CPU_ON:
    case PSCI_FN64_CPU_SUSPEND:
    case PSCI_FN64_CPU_ON:
    case PSCI_FN64_AFFINITY_INFO: return true;
    default: return false;
    }
}

// The CPU is running, so neither "unknown" nor "already off" is expected. The power-off is only
// queued here and takes effect when this thread gets to its work, so callers return at once
// without writing a result.
void power_off_self(ARMCPU* cpu) {
    [[maybe_unused]] const ARMPowerResult result = arm_set_cpu_off(cpu->mp_affinity);
    assert(result == ZOVA_ARM_POWERCTL_RET_SUCCESS && "ret == ZOVA_ARM_POWERCTL_RET_SUCCESS");
}

}  // namespace

// Compares the whole 64-bit value, so an affinity with any additional bit set finds nothing. The
// search is linear in the number of CPUs.
ARMCPU* arm_get_cpu_by_id(uint64_t affinity) {
    for (CPU* cpu : all_cpus()) {
        ARMCPU* arm_cpu = static_cast<ARMCPU*>(cpu);
        if (arm_cpu->mp_affinity == affinity) {
            return arm_cpu;
        }
    }
    log_guest_error("[ARM]arm_get_cpu_by_id: Requesting unknown CPU %" PRId64 "\n", affinity);
    return nullptr;
}

ARMPowerResult arm_set_cpu_on(uint64_t affinity, uint64_t entry, uint64_t context_id, uint32_t target_el,
                              bool target_aa64) {
    assert(zova_mutex_iothread_locked());
    assert(target_el > 0 && target_el < 4 && "(target_el > 0) && (target_el < 4)");
    // A64 instructions are 4 bytes long and aligned: an entry of 0x80000002 leaves 2 under the
    // mask and is refused. An AArch32 entry is not checked here.
    if (target_aa64 && (entry & 3)) {
        return ZOVA_ARM_POWERCTL_INVALID_PARAM;
    }
    ARMCPU* cpu = arm_get_cpu_by_id(affinity);
    if (!cpu) {
        return ZOVA_ARM_POWERCTL_INVALID_PARAM;
    }
    // Tested before the level and the register width, so a CPU that is on answers ALREADY_ON even
    // if those arguments would be refused as well.
    if (cpu->power_state == CPU_POWER_ON) {
        log_guest_error("[ARM]arm_set_cpu_on: CPU %" PRId64 " is already on\n", affinity);
        return ZOVA_ARM_POWERCTL_ALREADY_ON;
    }
    const ARMCPUState* env = &cpu->env;
    // The features are the target's, not the caller's. Level 1 needs no test, as neither clause
    // concerns it.
    if ((target_el == 3 && !arm_feature(env, ARM_FEATURE_EL3)) ||
        (target_el == 2 && !arm_feature(env, ARM_FEATURE_EL2))) {
        return ZOVA_ARM_POWERCTL_INVALID_PARAM;
    }
    // The hand-over puts each CPU that has AArch64 into AArch64, so a request for AArch32 on such
    // a CPU could not be honoured.
    if (!target_aa64 && arm_feature(env, ARM_FEATURE_AARCH64)) {
        log_unimp("[ARM]arm_set_cpu_on: Starting AArch64 CPU %" PRId64 " in AArch32 mode is not supported yet\n",
                  affinity);
        return ZOVA_ARM_POWERCTL_INVALID_PARAM;
    }
    if (cpu->power_state == CPU_POWER_ON_PENDING) {
        log_guest_error("[ARM]arm_set_cpu_on: CPU %" PRId64 " is already powering on\n", affinity);
        return ZOVA_ARM_POWERCTL_ON_PENDING;
    }
    const PowerOnRequest request{entry, context_id, target_el, target_aa64};
    // The work needs the big lock, which the caller still holds, so it cannot set CPU_POWER_ON
    // before the pending state is stored below and then be overwritten by it.
    queue_on(cpu, [request](ARMCPU* target) { arm_set_cpu_on_async_work(target, request); });
    // Until the work has run, a second request is refused and AFFINITY_INFO answers that the CPU is on its way.
    cpu->power_state = CPU_POWER_ON_PENDING;
    return ZOVA_ARM_POWERCTL_RET_SUCCESS;
}

ARMPowerResult arm_set_cpu_on_and_reset(uint64_t affinity) {
    assert(zova_mutex_iothread_locked());
    ARMCPU* cpu = arm_get_cpu_by_id(affinity);
    if (!cpu) {
        return ZOVA_ARM_POWERCTL_INVALID_PARAM;
    }
    if (cpu->power_state == CPU_POWER_ON) {
        log_guest_error("[ARM]arm_set_cpu_on_and_reset: CPU %" PRId64 " is already on\n", affinity);
        return ZOVA_ARM_POWERCTL_ALREADY_ON;
    }
    if (cpu->power_state == CPU_POWER_ON_PENDING) {
        log_guest_error("[ARM]arm_set_cpu_on_and_reset: CPU %" PRId64 " is already powering on\n", affinity);
        return ZOVA_ARM_POWERCTL_ON_PENDING;
    }
    // As in arm_set_cpu_on, the held lock keeps the work from finishing before the pending state
    // is stored.
    queue_on(cpu, arm_set_cpu_on_and_reset_async_work);
    cpu->power_state = CPU_POWER_ON_PENDING;
    return ZOVA_ARM_POWERCTL_RET_SUCCESS;
}

ARMPowerResult arm_set_cpu_off(uint64_t affinity) {
    assert(zova_mutex_iothread_locked());
    ARMCPU* cpu = arm_get_cpu_by_id(affinity);
    if (!cpu) {
        return ZOVA_ARM_POWERCTL_INVALID_PARAM;
    }
    // A CPU that is still powering on passes this test, so the work is queued for it too.
    // power_state changes when the work runs, not here.
    if (cpu->power_state == CPU_POWER_OFF) {
        log_guest_error("[ARM]arm_set_cpu_off: CPU %" PRId64 " is already off\n", affinity);
        return ZOVA_ARM_POWERCTL_IS_OFF;
    }
    queue_on(cpu, arm_set_cpu_off_async_work);
    return ZOVA_ARM_POWERCTL_RET_SUCCESS;
}

ARMPowerResult arm_reset_cpu(uint64_t affinity) {
    assert(zova_mutex_iothread_locked());
    ARMCPU* cpu = arm_get_cpu_by_id(affinity);
    if (!cpu) {
        return ZOVA_ARM_POWERCTL_INVALID_PARAM;
    }
    // A CPU that is off has to be started with one of the power-on calls instead; a reset is
    // refused.
    if (cpu->power_state == CPU_POWER_OFF) {
        log_guest_error("[ARM]arm_reset_cpu: CPU %" PRId64 " is off\n", affinity);
        return ZOVA_ARM_POWERCTL_IS_OFF;
    }
    queue_on(cpu, [](ARMCPU* target) { cpu_reset(target); });
    return ZOVA_ARM_POWERCTL_RET_SUCCESS;
}

void arm_firmware_handover(ARMCPU* cpu, int target_el) {
    ARMCPUState* env = &cpu->env;
    auto& sysregs = env->sysregs;
    const bool aa64 = arm_feature(env, ARM_FEATURE_AARCH64);
    const bool has_el2 = arm_feature(env, ARM_FEATURE_EL2);

    if (arm_feature(env, ARM_FEATURE_EL3)) {
        if (target_el == 3) {
            // Clearing NS keeps the CPU Secure. This is the one path that clears a bit in SCR.
            sysregs.scr_el3 &= ~SCR_NS;
        } else {
            sysregs.scr_el3 |= SCR_NS;
            // Gives the Non-secure state access to coprocessors 10 and 11, which are the
            // floating-point and SIMD registers.
            sysregs.nsacr |= NSACR_CP10 | NSACR_CP11;
            if (target_el == 2) {
                // Enables the HVC instruction, which the levels below EL3 need in order to call a
                // hypervisor at EL2.
                sysregs.scr_el3 |= SCR_HCE;
            }
        }
        if (aa64) {
            // SCR.RW sets the width of the next lower level to AArch64. Staying at EL3 leaves that
            // choice to the code started there.
            if (target_el < 3) {
                sysregs.scr_el3 |= SCR_RW;
            }
            // Leave the features that the CPU has to the levels below.
            if (cpu_isar_feature(aa64_pauth, cpu)) {
                sysregs.scr_el3 |= SCR_API | SCR_APK;
            }
            if (cpu_isar_feature(aa64_sve, cpu)) {
                // Two steps for one feature: EZ stops the trap to EL3, and the full length field
                // in ZCR_EL3 stops EL3 from limiting the vector length below it. SME is handled
                // the same way.
                sysregs.cptr_el[3] |= CPTR_EZ;
                env->vfp.zcr_el[3] = VECTOR_CR_LEN.mask();
            }
            if (cpu_isar_feature(aa64_sme, cpu)) {
                sysregs.cptr_el[3] |= CPTR_ESM;
                sysregs.scr_el3 |= SCR_ENTP2;
                env->vfp.smcr_el[3] = VECTOR_CR_LEN.mask() | (cpu_isar_feature(aa64_sme_fa64, cpu) ? SMCR_FA64 : 0);
            }
            if (cpu_isar_feature(aa64_hcx, cpu)) {
                sysregs.scr_el3 |= SCR_HXEN;
            }
            if (cpu_isar_feature(aa64_mte, cpu)) {
                sysregs.scr_el3 |= SCR_ATA;
            }
            if (cpu_isar_feature(aa64_scxtnum, cpu)) {
                sysregs.scr_el3 |= SCR_ENSCXT;
            }
        }
    }
    // HCR.RW makes EL1 AArch64. It matters when EL2 is skipped; code entered at EL2 sets it for
    // its own guests.
    if (aa64 && has_el2 && target_el < 2) {
        sysregs.hcr_el2 |= HCR_RW;
    }

    if (aa64) {
        env->aarch64 = true;
        // Replaces the mode field alone and keeps the other PSTATE bits. The stack pointer is
        // loaded afterwards because the choice of SP depends on the new mode.
        env->pstate = (env->pstate & ~PSTATE_M) | aarch64_handler_mode(target_el);
        aarch64_restore_sp(env, target_el);
    } else if (target_el == 2) {
        // A raw write skips the legality test, which would refuse entering Hyp mode from below
        // EL2. It also swaps no register banks and rebuilds no flags.
        arm_cpsr_write(env, ARM_MODE_HYP, CPSR_M, CPSR_WRITE_RAW);
    } else {
        // Under an AArch32 EL3, Secure SVC mode is at EL3.
        arm_cpsr_write(env, ARM_MODE_SVC, CPSR_M, CPSR_WRITE_RAW);
    }
}

bool arm_psci_conduit_matches(const ARMCPU* cpu, int excp) {
    switch (cpu->psci_conduit) {
    case ZOVA_PSCI_CONDUIT_HVC: return excp == EXCP_HVC;
    case ZOVA_PSCI_CONDUIT_SMC: return excp == EXCP_SMC;
    default: return false;
    }
}

void arm_handle_psci_call(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    uint64_t args[4];
    for (unsigned i = 0; i < 4; i++) {
        args[i] = env->aarch64 ? env->xregs[i] : env->regs[i];
    }
    // The function number is 32 bits wide, so the upper half of X0 is ignored.
    const uint32_t function = static_cast<uint32_t>(args[0]);

    auto set_result = [env](int64_t result) {
        if (env->aarch64) {
            // Sign-extends from 32 bits, so that an error is negative in the full register: -2
            // becomes 0xfffffffffffffffe.
            env->xregs[0] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(result)));
        } else {
            env->regs[0] = static_cast<uint32_t>(result);
        }
    };

    // The bit marks calls with 64-bit arguments, which an AArch32 caller cannot pass in its
    // registers.
    if ((function & PSCI_64BIT) && !env->aarch64) {
        set_result(PSCI_RET_NOT_SUPPORTED);
        return;
    }

    int64_t result;
    switch (function) {
    case PSCI_FN_VERSION: result = PSCI_VERSION_1_1; break;
    case PSCI_FN_CPU_SUSPEND:
    case PSCI_FN64_CPU_SUSPEND:
    case PSCI_0_1_FN_CPU_SUSPEND:
        // Covers bits 17 to 31. A state of 0x00010000 is accepted and 0x00020000 is refused. Each
        // accepted state is carried out as the same WFI.
        if (args[1] & PSCI_POWER_STATE_RESERVED) {
            result = PSCI_RET_INVALID_PARAMS;
            break;
        }
        // A standby state is a WFI, which may leave guest code: the result goes first.
        set_result(PSCI_RET_SUCCESS);
        helper_wfi(env, 4);
        return;
    case PSCI_FN_CPU_OFF:
    case PSCI_0_1_FN_CPU_OFF: power_off_self(cpu); return;
    case PSCI_FN_CPU_ON:
    case PSCI_FN64_CPU_ON:
    case PSCI_0_1_FN_CPU_ON: {
        // The new CPU starts at the highest Non-secure level, with the register width that this
        // level has on the calling CPU.
        const uint32_t target_el = arm_feature(env, ARM_FEATURE_EL2) ? 2 : 1;
        const bool target_aa64 = arm_el_is_aa64(env, target_el);
        // The power results have PSCI's values, so success and refusals alike go to the guest
        // unchanged.
        result = arm_set_cpu_on(args[1], args[2], args[3], target_el, target_aa64);
        break;
    }
    case PSCI_FN_AFFINITY_INFO:
    case PSCI_FN64_AFFINITY_INFO: {
        if (args[2] != 0) {
            // Every level above the CPUs counts as on.
            result = 0;
            break;
        }
        const ARMCPU* target = arm_get_cpu_by_id(args[1]);
        if (!target) {
            result = PSCI_RET_INVALID_PARAMS;
            break;
        }
        assert(zova_mutex_iothread_locked());
        // The guest sees the enumerator's value itself, so renumbering the power states would
        // change the PSCI interface.
        result = target->power_state;
        break;
    }
    case PSCI_FN_MIGRATE_INFO_TYPE: result = PSCI_MIGRATE_INFO_TYPE_NONE; break;
    case PSCI_FN_SYSTEM_OFF:
        // The shutdown is a request, so the calling CPU is also powered off to keep it from
        // running on past a call that must not return. SYSTEM_RESET does the same.
        zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        power_off_self(cpu);
        return;
    case PSCI_FN_SYSTEM_RESET:
        zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        power_off_self(cpu);
        return;
    case PSCI_FN_FEATURES:
        // The cast drops the upper half of the argument, so that half is tested separately:
        // 0x184000000 is refused although its low half is PSCI_FN_VERSION.
        if (!is_known_psci_function(static_cast<uint32_t>(args[1])) || args[1] >> 32) {
            result = PSCI_RET_NOT_SUPPORTED;
        } else if ((args[1] & PSCI_64BIT) && !env->aarch64) {
            result = PSCI_RET_NOT_SUPPORTED;
        } else {
            result = PSCI_RET_SUCCESS;
        }
        break;
    default: result = PSCI_RET_NOT_SUPPORTED; break;
    }
    // Reached by the calls that return normally. CPU_SUSPEND has already written its result, and
    // the power-off calls have none.
    set_result(result);
}

}  // namespace zova
