// Run-time helpers of the M-profile instructions that the translator does not expand: MRS and MSR of the special
// registers, BXNS and BLXNS, TT, VLSTM and VLLDM, and the lazy preservation of floating-point state.

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/tb_flags.h"
#include "arm/mmu/walk.h"
#include "base/async/big_lock.h"
#include "base/util/log.h"
#include "jit/exec/cpu_loop.h"
#include "jit/exec/guest_access.h"

namespace zova {
namespace {

// SYSm numbers of MRS and MSR.
enum : uint32_t {
    // An _NS number is the plain register's number with bit 7 set, such as PSP at 9 and PSP_NS at
    // 0x89; the MRS and MSR helpers test that bit (sysm & 0x80) to pick the bank. SP_NS (0x98) has
    // no plain counterpart here.
    SYSM_MSP = 8,
    SYSM_PSP = 9,
    SYSM_MSPLIM = 10,
    SYSM_PSPLIM = 11,
    SYSM_PRIMASK = 16,
    SYSM_BASEPRI = 17,
    SYSM_BASEPRI_MAX = 18,
    SYSM_FAULTMASK = 19,
    SYSM_CONTROL = 20,
    SYSM_MSP_NS = 0x88,
    SYSM_PSP_NS = 0x89,
    SYSM_MSPLIM_NS = 0x8a,
    SYSM_PSPLIM_NS = 0x8b,
    SYSM_PRIMASK_NS = 0x90,
    SYSM_BASEPRI_NS = 0x91,
    SYSM_FAULTMASK_NS = 0x93,
    SYSM_CONTROL_NS = 0x94,
    SYSM_SP_NS = 0x98,
};

constexpr uint32_t XPSR_NZCVQ = 0xf8000000;
constexpr uint32_t XPSR_GE = 0xfu << 16;
// Put in r14 by helper_v7m_blxns in place of the real return address, which stays on the Secure
// stack. When the Non-secure callee branches to it, the value is recognised as a function return
// rather than an address.
constexpr uint32_t FNC_RETURN = 0xfeffffff;

// `bit` is a mask, not an index. Callers pass `value & MASK` as `on`, and the conversion to bool
// turns a non-zero result into true.
void set_bit(uint32_t& reg, uint32_t bit, bool on) { reg = on ? reg | bit : reg & ~bit; }

/// The TT response word's fields.
struct TTResponse {
    // Region number 0 is a real region, so each number has its own valid flag. word() does not
    // mask the numbers: each must fit in 8 bits or it would spill into its neighbours.
    uint32_t mregion = 0, sregion = 0, iregion = 0;
    bool mrvalid = false, srvalid = false, irvalid = false;
    bool r = false, rw = false, nsr = false, nsrw = false, secure = false;

    uint32_t word() const {
        // For a Non-secure caller, an address in MPU region 3 that is readable but not writable
        // gives 1 << 18 | 1 << 16 | 3 = 0x50003.
        return iregion << 24 | irvalid << 23 | secure << 22 | nsrw << 21 | nsr << 20 | rw << 19 | r << 18 |
               srvalid << 17 | mrvalid << 16 | sregion << 8 | mregion;
    }
};

/// Stores D0-D7 (D0-D15 with `high`), FPSCR and VPR in the layout of the FP area; false at the first failure.
bool v7m_store_fp_area(ARMCPU* cpu, uint32_t base, bool high, ARMMMUIdx mmu_idx, V7MStackMode mode) {
    ARMCPUState* env = &cpu->env;
    for (unsigned n = 0; n < (high ? 16u : 8u); n++) {
        const uint64_t d = aa32_vfp_dreg(env, n);
        // D8-D15 lie 8 bytes further on, because FPSCR and VPR take 0x40 and 0x44: D7 goes to
        // 0x38, D8 to 0x48 and D15 to 0x80.
        const uint32_t offset = n * 8 + (n >= 8 ? 8 : 0);
        if (!v7m_store_stack_word(cpu, base + offset, uint32_t(d), mmu_idx, mode) ||
            !v7m_store_stack_word(cpu, base + offset + 4, uint32_t(d >> 32), mmu_idx, mode)) {
            return false;
        }
    }
    if (!v7m_store_stack_word(cpu, base + 0x40, vfp_read_fpscr(env), mmu_idx, mode)) {
        return false;
    }
    if (cpu_isar_feature(aa32_mve, env) && !v7m_store_stack_word(cpu, base + 0x44, env->v7m.vpr, mmu_idx, mode)) {
        return false;
    }
    return true;
}

// `retaddr` has to be the HOST_RETURN_ADDRESS() of the helper that translated code called; read
// any deeper, it would point into the helper instead of the translated block.
[[noreturn]] void raise_m(ARMCPUState* env, uint32_t excp, uintptr_t retaddr) {
    raise_exception_restoring_pc(env, excp, 0, 1, retaddr);
}

/// What VLSTM and VLLDM check first: they act only with Secure FP state, and need CP10 access. Traps do not return.
bool v7m_fp_context_op_allowed(ARMCPUState* env, uintptr_t retaddr) {
    assert(env->v7m.secure && "env->v7m.secure");
    // Checked ahead of access, so without Secure FP state both instructions do nothing and cannot
    // raise NOCP.
    if (!(env->v7m.control[M_REG_S] & V7M_CONTROL_SFPA)) {
        return false;
    }
    if (!v7m_cpacr_pass(env, true, arm_current_el(env) != 0)) {
        raise_m(env, EXCP_NOCP, retaddr);
    }
    return true;
}

}  // namespace

// Writes out the FP registers for a frame that was reserved earlier but not filled. The facts
// about that frame come from FPCCR and FPCAR, not from the CPU's present state, since the code
// running now may differ in security and privilege from the code that owns the registers. The
// state ends up stored, or is given up after a fault or a limit violation, or EXCP_LAZYFP is
// raised at once.
void helper_v7m_preserve_fp_state(ARMCPUState* env) {
    ARMCPU* cpu = env_archcpu(env);
    const uintptr_t retaddr = HOST_RETURN_ADDRESS();
    // The owner of the pending state; it also picks the bank of FPCAR and LSPACT used below.
    const bool secure = env->v7m.fpccr[M_REG_S] & V7M_FPCCR_S;
    const bool negpri = !(env->v7m.fpccr[M_REG_S] & V7M_FPCCR_HFRDY);
    const bool privileged = !(env->v7m.fpccr[secure] & V7M_FPCCR_USER);
    const bool ts = secure && (env->v7m.fpccr[M_REG_S] & V7M_FPCCR_TS);

    // The NVIC calls below pend exceptions, which needs the big lock. It is released before any exception leaves.
    zova_mutex_lock_iothread();
    bool stacked = true;
    if (!v7m_cpacr_pass(env, secure, privileged)) {
        env->nvic_ops->set_pending_lazyfp(env->nvic, V7M_EXCP_USAGE, secure);
        env->v7m.cfsr[secure] |= V7M_CFSR_NOCP;
        stacked = false;
    } else if (!secure && !(env->v7m.nsacr & NSACR_CP10)) {
        // NSACR is Secure configuration, so a Non-secure frame that it refuses faults to the
        // Secure bank, in both the pended exception and CFSR. A refusal by the check above goes to
        // the owner's own bank.
        env->nvic_ops->set_pending_lazyfp(env->nvic, V7M_EXCP_USAGE, true);
        env->v7m.cfsr[M_REG_S] |= V7M_CFSR_NOCP;
        stacked = false;
    }
    // With SPLIMVIOL set the stores are skipped but `stacked` stays true: no fault is pended here,
    // and the state still counts as preserved below.
    if (stacked && !(env->v7m.fpccr[secure] & V7M_FPCCR_SPLIMVIOL)) {
        const ARMMMUIdx mmu_idx = v7m_compose_mmu_idx(secure, privileged, negpri);
        stacked = v7m_store_fp_area(cpu, env->v7m.fpcar[secure], ts, mmu_idx, V7MStackMode::LazyFp);
    }

    // A fault that locked the CPU up is taken too: the exception path then leaves it resting.
    if (!stacked && (env->v7m.lockup || env->nvic_ops->can_take_pending(env->nvic))) {
        zova_mutex_unlock_iothread();
        // Does not return. The fault itself has been recorded by the steps above, so EXCP_LAZYFP
        // only leaves the translated block. At this point LSPACT is still set and the registers
        // are not zeroed.
        raise_exception_restoring_pc(env, EXCP_LAZYFP, 0, 1, retaddr);
    }
    zova_mutex_unlock_iothread();

    // Even after a fault that waits for later, the state counts as preserved.
    env->v7m.fpccr[secure] &= ~V7M_FPCCR_LSPACT;
    // Secure contents must not stay visible to whoever uses the unit next, so the 16 D registers
    // are zeroed, even when the stores were skipped.
    if (ts) {
        v7m_zero_fp_state(env, 16);
    }
    arm_recompute_tb_flags(env);
}

// Saves the Secure FP state ahead of a call to Non-secure code. With FPCCR.LSPEN clear the
// registers are stored now. With it set only the address is recorded: the stores wait for
// helper_v7m_preserve_fp_state, or are avoided if helper_v7m_vlldm finds the state still pending.
void helper_v7m_vlstm(ARMCPUState* env, uint32_t address) {
    const uintptr_t retaddr = HOST_RETURN_ADDRESS();
    if (!v7m_fp_context_op_allowed(env, retaddr)) {
        return;
    }
    // S names the owner of a frame that may already be pending. A second lazy frame cannot be
    // recorded over it, so LSPACT raises LSERR, and that check precedes the alignment one.
    const bool s = env->v7m.fpccr[M_REG_S] & V7M_FPCCR_S;
    if (env->v7m.fpccr[s] & V7M_FPCCR_LSPACT) {
        raise_m(env, EXCP_LSERR, retaddr);
    }
    if (address & 7) {
        raise_m(env, EXCP_UNALIGNED, retaddr);
    }

    const bool ts = env->v7m.fpccr[M_REG_S] & V7M_FPCCR_TS;
    if (!(env->v7m.fpccr[M_REG_S] & V7M_FPCCR_LSPEN)) {
        // These stores use the current MMU index and may fault and leave. The registers are zeroed
        // and FPCA is cleared only after the last one, so a fault part way leaves the FP state
        // whole for the instruction to run again.
        const int mmu_idx = arm_cpu_mmu_index(env);
        for (unsigned n = 0; n < (ts ? 16u : 8u); n++) {
            const uint64_t d = aa32_vfp_dreg(env, n);
            const uint32_t offset = n * 8 + (n >= 8 ? 8 : 0);
            cpu_store_mmuidx<uint32_t>(env, address + offset, uint32_t(d), mmu_idx, retaddr);
            cpu_store_mmuidx<uint32_t>(env, address + offset + 4, uint32_t(d >> 32), mmu_idx, retaddr);
        }
        cpu_store_mmuidx<uint32_t>(env, address + 0x40, vfp_read_fpscr(env), mmu_idx, retaddr);
        if (cpu_isar_feature(aa32_mve, env)) {
            cpu_store_mmuidx<uint32_t>(env, address + 0x44, env->v7m.vpr, mmu_idx, retaddr);
        }
        if (ts) {
            v7m_zero_fp_state(env, 16);
        }
    } else {
        v7m_record_lazy_fp(env, address, false);
    }
    // No FP context is active any more, so an exception entry from here on reserves no FP frame.
    env->v7m.control[M_REG_S] &= ~V7M_CONTROL_FPCA;
}

void helper_v7m_vlldm(ARMCPUState* env, uint32_t address) {
    const uintptr_t retaddr = HOST_RETURN_ADDRESS();
    if (!v7m_fp_context_op_allowed(env, retaddr)) {
        return;
    }

    // LSPACT still set means that nothing has forced the registers out since VLSTM. The memory
    // holds no saved state then, so it must not be read, and `address` is not checked for
    // alignment either.
    if (env->v7m.fpccr[M_REG_S] & V7M_FPCCR_LSPACT) {
        // The state never left the registers.
        env->v7m.fpccr[M_REG_S] &= ~V7M_FPCCR_LSPACT;
    } else {
        if (address & 7) {
            raise_m(env, EXCP_UNALIGNED, retaddr);
        }
        const bool ts = env->v7m.fpccr[M_REG_S] & V7M_FPCCR_TS;
        const int mmu_idx = arm_cpu_mmu_index(env);
        for (unsigned n = 0; n < (ts ? 16u : 8u); n++) {
            const uint32_t offset = n * 8 + (n >= 8 ? 8 : 0);
            const uint32_t lo = cpu_load_mmuidx<uint32_t>(env, address + offset, mmu_idx, retaddr);
            const uint32_t hi = cpu_load_mmuidx<uint32_t>(env, address + offset + 4, mmu_idx, retaddr);
            // Each register is replaced as soon as its two words are in: a load that faults at n
            // leaves the registers below n already new and FPCA not yet set.
            aa32_vfp_dreg(env, n) = uint64_t{hi} << 32 | lo;
        }
        vfp_write_fpscr(env, cpu_load_mmuidx<uint32_t>(env, address + 0x40, mmu_idx, retaddr));
        if (cpu_isar_feature(aa32_mve, env)) {
            env->v7m.vpr = cpu_load_mmuidx<uint32_t>(env, address + 0x44, mmu_idx, retaddr);
        }
    }
    env->v7m.control[M_REG_S] |= V7M_CONTROL_FPCA;
}

// The xPSR views and CONTROL are answered at any privilege; past them unprivileged code reads 0.
// Bit 7 of `sysm` then selects the Non-secure bank, which reads as 0 outside Secure state. Without
// the Security Extension, numbers with bit 7 set go to the plain switch, match nothing there and
// are logged.
uint32_t helper_v7m_mrs(ARMCPUState* env, uint32_t sysm) {
    const bool secure = env->v7m.secure;
    const int el = arm_current_el(env);

    // Bit 0 of `sysm` asks for the exception number and a clear bit 2 for the APSR. In privileged
    // code 3 returns both, 5 the exception number alone, and 6 gives 0.
    if (sysm <= 7) {
        uint32_t mask = 0;
        if ((sysm & 1) && el != 0) {
            mask |= XPSR_EXCEPTION;
        }
        if (!(sysm & 4)) {
            mask |= XPSR_NZCVQ;
            if (arm_feature(env, ARM_FEATURE_THUMB_DSP)) {
                mask |= XPSR_GE;
            }
        }
        // The execution state bits always read as zero.
        return arm_xpsr_read(env) & mask;
    }
    if (sysm == SYSM_CONTROL) {
        uint32_t value = env->v7m.control[secure];
        // FPCA is kept in the Secure bank alone, so it is merged into a Non-secure read; SFPA from
        // that bank is left out.
        if (!secure) {
            value |= env->v7m.control[M_REG_S] & V7M_CONTROL_FPCA;
        }
        return value;
    }
    if (el == 0) {
        return 0;
    }

    if (arm_feature(env, ARM_FEATURE_M_SECURITY) && (sysm & 0x80)) {
        if (!secure) {
            return 0;
        }
        switch (sysm) {
        case SYSM_MSP_NS: return env->v7m.other_ss_msp;
        case SYSM_PSP_NS: return env->v7m.other_ss_psp;
        case SYSM_MSPLIM_NS: return env->v7m.msplim[M_REG_NS];
        case SYSM_PSPLIM_NS: return env->v7m.psplim[M_REG_NS];
        case SYSM_PRIMASK_NS: return env->v7m.primask[M_REG_NS];
        case SYSM_BASEPRI_NS: return env->v7m.basepri[M_REG_NS];
        case SYSM_FAULTMASK_NS: return env->v7m.faultmask[M_REG_NS];
        case SYSM_CONTROL_NS: return env->v7m.control[M_REG_NS] | (env->v7m.control[M_REG_S] & V7M_CONTROL_FPCA);
        case SYSM_SP_NS: {
            // PSP is the Non-secure stack pointer in use only in Thread mode with SPSEL set;
            // Handler mode uses MSP whatever SPSEL says.
            const bool process = !v7m_in_handler_mode(env) && (env->v7m.control[M_REG_NS] & V7M_CONTROL_SPSEL);
            return process ? env->v7m.other_ss_psp : env->v7m.other_ss_msp;
        }
        default: break;
        }
    } else {
        switch (sysm) {
        // The stack pointer in use lives in r13 and the idle one in other_sp, so which of them is
        // MSP depends on v7m_using_psp().
        case SYSM_MSP: return v7m_using_psp(env) ? env->v7m.other_sp : env->regs[13];
        case SYSM_PSP: return v7m_using_psp(env) ? env->regs[13] : env->v7m.other_sp;
        case SYSM_MSPLIM:
            if (arm_feature(env, ARM_FEATURE_V8)) {
                return env->v7m.msplim[secure];
            }
            break;
        case SYSM_PSPLIM:
            if (arm_feature(env, ARM_FEATURE_V8)) {
                return env->v7m.psplim[secure];
            }
            break;
        case SYSM_PRIMASK: return env->v7m.primask[secure];
        case SYSM_BASEPRI:
        case SYSM_BASEPRI_MAX: return env->v7m.basepri[secure];
        case SYSM_FAULTMASK: return env->v7m.faultmask[secure];
        default: break;
        }
    }
    log_guest_error("Attempt to read unknown special register %d\n", sysm);
    return 0;
}

// `mask_and_sysm` packs the field mask into bits 11:8 and the register number into bits 7:0: 0x814
// is mask 8 with register 20, CONTROL. The mask matters to the APSR views only.
void helper_v7m_msr(ARMCPUState* env, uint32_t mask_and_sysm, uint32_t value) {
    const uint32_t mask = extract32(mask_and_sysm, 8, 4);
    const uint32_t sysm = extract32(mask_and_sysm, 0, 8);
    const bool secure = env->v7m.secure;
    const int el = arm_current_el(env);
    const bool main_ext = arm_feature(env, ARM_FEATURE_M_MAIN);

    // CONTROL and the xPSR views go on for unprivileged code because parts of them are writable
    // there: the APSR flags and, in Secure state, SFPA. The CONTROL case tests the level again for
    // its other bits.
    if (el == 0 && sysm > 7 && sysm != SYSM_CONTROL) {
        return;
    }

    if (arm_feature(env, ARM_FEATURE_M_SECURITY) && (sysm & 0x80)) {
        // The Non-secure registers are written from Secure state only.
        if (!secure) {
            return;
        }
        switch (sysm) {
        case SYSM_MSP_NS: env->v7m.other_ss_msp = value & ~3u; return;
        case SYSM_PSP_NS: env->v7m.other_ss_psp = value & ~3u; return;
        case SYSM_MSPLIM_NS: env->v7m.msplim[M_REG_NS] = value & ~7u; return;
        case SYSM_PSPLIM_NS: env->v7m.psplim[M_REG_NS] = value & ~7u; return;
        case SYSM_PRIMASK_NS: env->v7m.primask[M_REG_NS] = value & 1; return;
        case SYSM_BASEPRI_NS:
            if (main_ext) {
                env->v7m.basepri[M_REG_NS] = value & 0xff;
            }
            return;
        case SYSM_FAULTMASK_NS:
            if (main_ext) {
                env->v7m.faultmask[M_REG_NS] = value & 1;
            }
            return;
        case SYSM_CONTROL_NS:
            v7m_write_spsel(env, value & V7M_CONTROL_SPSEL, false);
            if (main_ext) {
                set_bit(env->v7m.control[M_REG_NS], V7M_CONTROL_NPRIV, value & V7M_CONTROL_NPRIV);
            }
            // FPCA is stored in the Secure bank even for CONTROL_NS, and this write needs NSACR to
            // grant Non-secure code the FP unit.
            if (v7m_has_fp_regs(env) && (env->v7m.nsacr & NSACR_CP10)) {
                set_bit(env->v7m.control[M_REG_S], V7M_CONTROL_FPCA, value & V7M_CONTROL_FPCA);
            }
            return;
        case SYSM_SP_NS: {
            const bool process = !v7m_in_handler_mode(env) && (env->v7m.control[M_REG_NS] & V7M_CONTROL_SPSEL);
            const uint32_t limit = process ? env->v7m.psplim[M_REG_NS] : env->v7m.msplim[M_REG_NS];
            // Aligned first, then compared; a value equal to the limit passes. With a limit of
            // 0x20000100, 0x20000103 is stored as 0x20000100, while 0x200000ff becomes 0x200000fc
            // and raises STKOF before anything is written.
            value &= ~3u;
            if (value < limit) {
                raise_exception_restoring_pc(env, EXCP_STKOF, 0, 1, HOST_RETURN_ADDRESS());
            }
            (process ? env->v7m.other_ss_psp : env->v7m.other_ss_msp) = value;
            return;
        }
        default: break;
        }
    } else {
        switch (sysm) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
            // Only the APSR views write anything.
            if (!(sysm & 4)) {
                uint32_t apsr_mask = 0;
                if (mask & 8) {
                    apsr_mask |= XPSR_NZCVQ;
                }
                if ((mask & 4) && arm_feature(env, ARM_FEATURE_THUMB_DSP)) {
                    apsr_mask |= XPSR_GE;
                }
                arm_xpsr_write(env, value, apsr_mask);
            }
            return;
        case SYSM_MSP: (v7m_using_psp(env) ? env->v7m.other_sp : env->regs[13]) = value & ~3u; return;
        case SYSM_PSP: (v7m_using_psp(env) ? env->regs[13] : env->v7m.other_sp) = value & ~3u; return;
        case SYSM_MSPLIM:
            if (arm_feature(env, ARM_FEATURE_V8)) {
                env->v7m.msplim[secure] = value & ~7u;
                return;
            }
            break;
        case SYSM_PSPLIM:
            if (arm_feature(env, ARM_FEATURE_V8)) {
                env->v7m.psplim[secure] = value & ~7u;
                return;
            }
            break;
        case SYSM_PRIMASK: env->v7m.primask[secure] = value & 1; return;
        case SYSM_BASEPRI:
            if (main_ext) {
                env->v7m.basepri[secure] = value & 0xff;
            }
            return;
        case SYSM_BASEPRI_MAX:
            if (main_ext) {
                value &= 0xff;
                // BASEPRI_MAX can only tighten the mask: a lower number is more urgent and 0 means
                // no masking. With BASEPRI at 0x40, writing 0x20 takes effect, while 0x60 and 0
                // are ignored; with BASEPRI at 0, 0x60 is taken.
                if (value != 0 && (value < env->v7m.basepri[secure] || env->v7m.basepri[secure] == 0)) {
                    env->v7m.basepri[secure] = value;
                }
            }
            return;
        case SYSM_FAULTMASK:
            if (main_ext) {
                env->v7m.faultmask[secure] = value & 1;
            }
            return;
        case SYSM_CONTROL:
            if (el != 0) {
                // Before v8, a write of SPSEL is ignored in Handler mode, which runs on MSP.
                if (arm_feature(env, ARM_FEATURE_V8) || !v7m_in_handler_mode(env)) {
                    v7m_write_spsel(env, value & V7M_CONTROL_SPSEL, secure);
                }
                if (main_ext) {
                    set_bit(env->v7m.control[secure], V7M_CONTROL_NPRIV, value & V7M_CONTROL_NPRIV);
                }
            }
            if (v7m_has_fp_regs(env)) {
                // Outside the privilege test above: unprivileged Secure code may change SFPA,
                // while FPCA below stays privileged.
                if (secure) {
                    set_bit(env->v7m.control[M_REG_S], V7M_CONTROL_SFPA, value & V7M_CONTROL_SFPA);
                }
                if (el != 0 && (secure || !arm_feature(env, ARM_FEATURE_M_SECURITY) || (env->v7m.nsacr & NSACR_CP10))) {
                    set_bit(env->v7m.control[M_REG_S], V7M_CONTROL_FPCA, value & V7M_CONTROL_FPCA);
                }
            }
            return;
        default: break;
        }
    }
    log_guest_error("Attempt to write unknown special register %d\n", sysm);
}

void helper_v7m_bxns(ARMCPUState* env, uint32_t target) {
    // FNC_RETURN values lie just below the EXC_RETURN range, so with the Security Extension the
    // lower threshold catches both.
    const uint32_t min_magic = arm_feature(env, ARM_FEATURE_M_SECURITY) ? FNC_RETURN_MIN_MAGIC : EXC_RETURN_MIN_MAGIC;
    if (target >= min_magic) {
        // An exception or function return, which the exception-exit path takes from here.
        env->regs[15] = target & ~1u;
        env->thumb = target & 1;
        // The variant that does not restore the pc, since r15 has just been set to the value that
        // the exit path needs.
        raise_exception(env, EXCP_EXCEPTION_EXIT, 0, 1);
    }

    assert(env->v7m.secure && "env->v7m.secure");
    // Bit 0 clear means a Non-secure target. It names the security state, not the instruction set,
    // so Thumb is set either way below.
    if (!(target & 1)) {
        env->v7m.control[M_REG_S] &= ~V7M_CONTROL_SFPA;
    }
    v7m_change_security_state(env, target & 1);
    env->thumb = true;
    env->regs[15] = target & ~1u;
    arm_recompute_tb_flags(env);
}

void helper_v7m_blxns(ARMCPUState* env, uint32_t target) {
    const uintptr_t retaddr = HOST_RETURN_ADDRESS();
    // r15 already holds the address of the next instruction.
    const uint32_t nextinst = env->regs[15] | 1;
    assert(env->v7m.secure && "env->v7m.secure");

    if (target & 1) {
        // A call that stays in Secure state.
        env->regs[14] = nextinst;
        env->thumb = true;
        env->regs[15] = target & ~1u;
        return;
    }

    const uint32_t sp = env->regs[13] - 8;
    if (sp & 7) {
        log_guest_error("BLXNS with misaligned SP is UNPREDICTABLE\n");
    }
    if (sp < v7m_sp_limit(env)) {
        raise_exception_restoring_pc(env, EXCP_STKOF, 0, 1, retaddr);
    }

    // What the function return needs besides the address: the exception number, and SFPA, which is
    // cleared below for the Non-secure callee.
    uint32_t saved_psr = env->v7m.exception;
    if (env->v7m.control[M_REG_S] & V7M_CONTROL_SFPA) {
        saved_psr |= XPSR_SFPA;
    }
    const int mmu_idx = arm_cpu_mmu_index(env);
    // Either store may fault, so r13, r14 and the security state change only after both. The frame
    // holds the return address at sp and the saved PSR at sp + 4.
    cpu_store_mmuidx<uint32_t>(env, sp, nextinst, mmu_idx, retaddr);
    cpu_store_mmuidx<uint32_t>(env, sp + 4, saved_psr, mmu_idx, retaddr);

    // r13 must be updated while the CPU is still Secure, because v7m_change_security_state() below
    // switches to the Non-secure stack pointer.
    env->regs[13] = sp;
    env->regs[14] = FNC_RETURN;
    if (v7m_in_handler_mode(env)) {
        // The function return checks for this to know that it returns to Handler mode.
        env->v7m.exception = 1;
    }
    env->v7m.control[M_REG_S] &= ~V7M_CONTROL_SFPA;
    v7m_change_security_state(env, false);
    env->thumb = true;
    env->regs[15] = target;
    arm_recompute_tb_flags(env);
}

// `op` bit 1 asks about the other security state and bit 0 forces an unprivileged view: 0 is TT, 1
// TTT, 2 TTA and 3 TTAT. The lookups raise nothing here; their answers only fill the response
// word.
uint32_t helper_v7m_tt(ARMCPUState* env, uint32_t address, uint32_t op) {
    const bool alternate = op & 2;
    const bool force_unpriv = op & 1;
    // The inequality acts as an exclusive or: Secure code with `alternate` gets 1 != 1, so the
    // target is Non-secure.
    const bool target_secure = env->v7m.secure != alternate;
    const bool target_priv =
        !force_unpriv && (v7m_in_handler_mode(env) || !(env->v7m.control[target_secure] & V7M_CONTROL_NPRIV));
    const ARMMMUIdx mmu_idx = v7m_state_priv_mmu_idx(env, target_secure, target_priv);

    TTResponse tt;
    // For unprivileged code the MPU fields stay 0, except in the alternate forms, which fill them
    // whatever the level.
    if (arm_current_el(env) != 0 || alternate) {
        TranslateResult res{};
        ARMFaultInfo fi{};
        int region;
        pmsav8_region_lookup(env, address, MMU_DATA_LOAD, mmu_idx, target_secure, &res, &fi, &region);
        tt.r = res.entry.prot & PAGE_READ;
        tt.rw = res.entry.prot & PAGE_WRITE;
        // A negative region means that the lookup has no region number to give; mregion then stays
        // 0 with mrvalid clear, while the permissions above still count.
        if (region >= 0) {
            tt.mrvalid = true;
            tt.mregion = region;
        }
    }

    // Stays true for Non-secure callers, who therefore read the S, NSR and NSRW bits and the SAU
    // and IDAU fields as 0.
    bool ns = true;
    if (env->v7m.secure) {
        V8MSecurityAttrs sattrs{};
        v8m_security_lookup(env, address, MMU_DATA_LOAD, mmu_idx, target_secure, &sattrs);
        ns = sattrs.non_secure;
        tt.nsr = ns && tt.r;
        tt.nsrw = ns && tt.rw;
        tt.srvalid = sattrs.sau_region_valid;
        tt.sregion = sattrs.sau_region_valid ? sattrs.sau_region : 0;
        tt.irvalid = sattrs.idau_region_valid;
        tt.iregion = sattrs.idau_region_valid ? sattrs.idau_region : 0;
    }
    tt.secure = !ns;
    return tt.word();
}

}  // namespace zova
