// M profile's exception model: turning the exceptions that code raises into NVIC exceptions and fault status,
// stacking and unstacking frames, exception and secure function return, the secure gateway, and the lazy
// floating-point bookkeeping of exception entry.
//
// Everything runs on the vCPU's thread; the dispatch hook with the big lock held. Faults while stacking or unstacking
// never stop the operation halfway: they set fault status and pend a derived exception at the NVIC.

#include "arm/cpu/m_profile.h"

#include <cinttypes>
#include <utility>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/tb_flags.h"
#include "arm/mmu/walk.h"
#include "base/util/log.h"
#include "jit/exec/guest_access.h"
#include "machine/memory/address_space.h"
#include "machine/runstate/actions.h"

namespace zova {

namespace {

// Bits 21:20 of CPACR, decoded by v7m_cpacr_pass(). A register value of 0x00100000 gives 1, access
// for privileged code alone; 0x00300000 gives 3, access for everyone; 0 and 2 both refuse.
constexpr BitField CPACR_CP10{20, 2};

// Which security state the exception was taken to. A tail-chain also reads it: clear, for a Secure
// background, it means that the callee-saved registers are already on the Secure stack.
constexpr uint32_t EXC_RETURN_ES = 1u << 0;
// Whatever the name suggests, on ARMv8-M a return value with this bit set fails the integrity
// check in do_v7m_exception_exit().
constexpr uint32_t EXC_RETURN_RES1 = 1u << 1;
// The value that CONTROL.SPSEL gets back on return, in the bank of the state that took the
// exception. Entry clears the bit there, so this copy in LR is what preserves it.
constexpr uint32_t EXC_RETURN_SPSEL = 1u << 2;
// Set for a return to Thread mode, clear for a return to Handler mode.
constexpr uint32_t EXC_RETURN_MODE = 1u << 3;
// Set when the frame holds no floating-point part. It mirrors CONTROL.FPCA inverted: entry sets it
// when FPCA is clear, and return derives FPCA from it again.
constexpr uint32_t EXC_RETURN_FTYPE = 1u << 4;
// Clear when a return to Secure state must also pop r4-r11 and the signature, which
// v7m_stack_callee_regs() pushed below the basic frame.
constexpr uint32_t EXC_RETURN_DCRS = 1u << 5;
// The security state of the interrupted code, and so of the stack that holds its frame.
constexpr uint32_t EXC_RETURN_S = 1u << 6;
/// Bits 31:7 all ones.
constexpr uint32_t EXC_RETURN_MIN = 0xffffff80;

// The lowest word of a callee-saved frame, in the form used when FP state was stacked.
// v7m_integrity_signature() turns it into 0xfefa125b when there is none.
constexpr uint32_t INTEGRITY_SIGNATURE = 0xfefa125a;
// SG is this halfword twice in a row, so v7m_handle_execute_nsc() compares both halves with the
// one constant.
constexpr uint16_t SG_HALFWORD = 0xe97f;

// Eight words: r0-r3, r12, LR, PC and xPSR, with xPSR at offset 0x1c.
constexpr uint32_t BASIC_FRAME = 0x20;
// The basic frame, then d0-d7 at 0x20, FPSCR at 0x60 and the VPR slot at 0x64: 0x20 + 0x40 + 8 =
// 0x68. The VPR slot is part of the size even without MVE.
constexpr uint32_t FP_FRAME = 0x68;
// FP_FRAME followed by d8-d15 from 0x68 on: 0x68 + 0x40 = 0xa8. Used when Secure state stacks with
// FPCCR.TS set.
constexpr uint32_t FP_TS_FRAME = 0xa8;
// Ten words: the signature at 0, a word at 4 that is left unwritten, and r4-r11 from 8 to 0x24.
constexpr uint32_t CALLEE_FRAME = 0x28;

// Bits 31:27, the condition flags and Q.
constexpr uint32_t XPSR_NZCVQ = 0xf8000000;
constexpr uint32_t XPSR_GE = 0xfu << 16;
// Both halves of the IT state, bits 26:25 and 15:10. arm_xpsr_write() handles them as two separate
// masks.
constexpr uint32_t XPSR_IT = 0x0600fc00;

// Asks the NVIC to pend an exception in the bank that `secure` names. Callers pass false for
// SecureFault, BusFault and the debug exception, which have no Secure bank of their own. Pending
// does not transfer control; v7m_enter_exception() later asks the NVIC what to take.
void pend(ARMCPUState* env, int exception, bool secure) { env->nvic_ops->set_pending(env->nvic, exception, secure); }

// Stacking and exception return both compute the signature here, so that they agree. With FTYPE
// set, or with no FP registers, it is 0xfefa125b, otherwise 0xfefa125a; a return whose FTYPE was
// altered in between therefore fails the comparison.
uint32_t v7m_integrity_signature(const ARMCPUState* env, uint32_t lr) {
    // Bit 0 says that the frame has no FP state.
    return (!v7m_has_fp_regs(env) || (lr & EXC_RETURN_FTYPE)) ? INTEGRITY_SIGNATURE | 1 : INTEGRITY_SIGNATURE;
}

// ---- Stack accesses ----

bool v7m_stack_fault(ARMCPUState* env, uint32_t address, ARMMMUIdx mmu_idx, const ARMFaultInfo& fi, V7MStackMode mode,
                     bool is_store, bool bus_error) {
    // The MMU index, not the current state, selects the bank for MPU faults, because a tail-chain
    // or a return may access the Secure stack while the CPU is in Non-secure state.
    const bool secure = mmu_idx & ARM_MMU_IDX_M_S;
    int exception;
    bool exc_secure;
    // The caller passes `bus_error` when translation succeeded but the memory transaction failed.
    // `fi` then describes no fault, so this test has to come before the look at fi.type.
    if (bus_error) {
        if (!is_store) {
            // The BusFault status bits are kept in the Non-secure bank of CFSR whatever state did
            // the access.
            env->v7m.cfsr[M_REG_NS] |= V7M_CFSR_UNSTKERR;
            log_if(LOGMASK_INT, "...BusFault with BFSR.UNSTKERR\n");
        } else if (mode == V7MStackMode::LazyFp) {
            env->v7m.cfsr[M_REG_NS] |= V7M_CFSR_LSPERR;
            log_if(LOGMASK_INT, "...BusFault with BFSR.LSPERR\n");
        } else {
            env->v7m.cfsr[M_REG_NS] |= V7M_CFSR_STKERR;
            log_if(LOGMASK_INT, "...BusFault with BFSR.STKERR\n");
        }
        exception = V7M_EXCP_BUS;
        exc_secure = false;
    } else if (fi.type == ARMFault_SecureFault) {
        if (!is_store) {
            env->v7m.sfsr |= V7M_SFSR_AUVIOL;
            log_if(LOGMASK_INT, "...SecureFault with SFSR.AUVIOL during unstack\n");
        } else if (mode == V7MStackMode::LazyFp) {
            env->v7m.sfsr |= V7M_SFSR_LSPERR;
            log_if(LOGMASK_INT, "...SecureFault with SFSR.LSPERR during lazy stacking\n");
        } else {
            env->v7m.sfsr |= V7M_SFSR_AUVIOL;
            log_if(LOGMASK_INT, "...SecureFault with SFSR.AUVIOL during stacking\n");
        }
        // Only the SecureFault case records the address here; the MPU and bus cases leave MMFAR
        // and BFAR and their valid bits as they were.
        env->v7m.sfsr |= V7M_SFSR_SFARVALID;
        env->v7m.sfar = address;
        exception = V7M_EXCP_SECURE;
        exc_secure = false;
    } else {
        if (!is_store) {
            env->v7m.cfsr[secure] |= V7M_CFSR_MUNSTKERR;
            log_if(LOGMASK_INT, "...MemManageFault with CFSR.MUNSTKERR\n");
        } else if (mode == V7MStackMode::LazyFp) {
            env->v7m.cfsr[secure] |= V7M_CFSR_MLSPERR;
            log_if(LOGMASK_INT, "...MemManageFault with CFSR.MLSPERR\n");
        } else {
            env->v7m.cfsr[secure] |= V7M_CFSR_MSTKERR;
            log_if(LOGMASK_INT, "...MemManageFault with CFSR.MSTKERR\n");
        }
        exception = V7M_EXCP_MEM;
        exc_secure = secure;
    }

    // Unstacking belongs to no exception entry, so its fault is pended in the ordinary way. A
    // failed store interrupts an entry or a lazy save, and the NVIC has to weigh it against the
    // exception being taken, hence the separate hooks.
    if (!is_store) {
        pend(env, exception, exc_secure);
    } else {
        switch (mode) {
        case V7MStackMode::Normal: env->nvic_ops->set_pending_derived(env->nvic, exception, exc_secure); break;
        case V7MStackMode::LazyFp: env->nvic_ops->set_pending_lazyfp(env->nvic, exception, exc_secure); break;
        // The status bits above have been set all the same; just the pending is left out, because
        // an earlier derived exception is already on its way.
        case V7MStackMode::IgnoreFaults: break;
        }
    }
    // False in every mode, ignored faults included, so a caller can return this result directly
    // and its chain of stores stops at the first failure.
    return false;
}

}  // namespace

// Writes one little-endian word with the permissions of `mmu_idx`, which may belong to another
// state or privilege than the current one. It does not unwind to the guest: on failure
// v7m_stack_fault() has recorded the fault and the caller decides how to go on.
bool v7m_store_stack_word(ARMCPU* cpu, uint32_t address, uint32_t value, ARMMMUIdx mmu_idx, V7MStackMode mode) {
    ARMCPUState* env = &cpu->env;
    TranslateResult res{};
    ARMFaultInfo fi{};
    // A true result means that the translation failed, and `fi` then says why.
    if (get_phys_addr(env, address, MMU_DATA_STORE, mmu_idx, &res, &fi)) {
        return v7m_stack_fault(env, address, mmu_idx, fi, mode, true, false);
    }
    MemTxResult txres = MEMTX_OK;
    // The attributes from the translation pick the address space too, so a Secure stack that maps
    // to Non-secure memory is accessed there.
    address_space_store(arm_address_space(cpu, res.entry.attrs), res.entry.phys_addr, value, 4, std::endian::little,
                        res.entry.attrs, &txres);
    if (txres != MEMTX_OK) {
        return v7m_stack_fault(env, address, mmu_idx, fi, mode, true, true);
    }
    return true;
}

// The counterpart of v7m_store_stack_word() for unstacking. After a translation failure `*value`
// is untouched; after a bus error it holds whatever the load returned, so callers must go by the
// result.
bool v7m_load_stack_word(ARMCPU* cpu, uint32_t* value, uint32_t address, ARMMMUIdx mmu_idx) {
    ARMCPUState* env = &cpu->env;
    TranslateResult res{};
    ARMFaultInfo fi{};
    if (get_phys_addr(env, address, MMU_DATA_LOAD, mmu_idx, &res, &fi)) {
        return v7m_stack_fault(env, address, mmu_idx, fi, V7MStackMode::Normal, false, false);
    }
    MemTxResult txres = MEMTX_OK;
    *value = address_space_load(arm_address_space(cpu, res.entry.attrs), res.entry.phys_addr, 4, std::endian::little,
                                res.entry.attrs, &txres);
    if (txres != MEMTX_OK) {
        return v7m_stack_fault(env, address, mmu_idx, fi, V7MStackMode::Normal, false, true);
    }
    return true;
}

// ---- Small state changes ----

bool v7m_has_fp_regs(const ARMCPUState* env) { return cpu_isar_feature(aa32_vfp_simd, env); }

// Clears the first `dregs` double registers with FPSCR and, given MVE, VPR. 8 covers s0-s15 and 16
// covers s0-s31. It checks no access rights, so callers test CPACR first where that matters.
void v7m_zero_fp_state(ARMCPUState* env, unsigned dregs) {
    for (unsigned n = 0; n < dregs; n++) {
        aa32_vfp_dreg(env, n) = 0;
    }
    vfp_write_fpscr(env, 0);
    if (cpu_isar_feature(aa32_mve, env)) {
        env->v7m.vpr = 0;
    }
}

// Composes the index for a state and privilege that need not be the current ones, as frame
// accesses need. Negative priority counts because the MPU can be set to treat HardFault, NMI and
// FAULTMASK code differently. Without an NVIC attached the priority is taken as not negative.
ARMMMUIdx v7m_state_priv_mmu_idx(const ARMCPUState* env, bool secure, bool privileged) {
    const bool negative_priority = env->nvic_ops && env->nvic_ops->negative_priority_active(env->nvic, secure);
    return v7m_compose_mmu_idx(secure, privileged, negative_priority);
}

ARMMMUIdx v7m_state_mmu_idx(const ARMCPUState* env, bool secure) {
    return v7m_state_priv_mmu_idx(env, secure, v7m_privileged(env, secure));
}

// Takes the state and privilege as arguments because an exception return must ask on behalf of the
// code it returns to, not of the handler.
bool v7m_cpacr_pass(const ARMCPUState* env, bool secure, bool privileged) {
    switch (CPACR_CP10.get(env->v7m.cpacr[secure])) {
    case 1: return privileged;
    case 3: return true;
    default: return false;
    }
}

// Finds where one of the four stack pointers lives now. The active one is in r13, the other one of
// the current state in other_sp, and the two of the other security state in other_ss_msp and
// other_ss_psp. The reference names a place, not a pointer: after a change of mode, SPSEL or
// security state the same place may hold a different stack pointer, so finish using it before
// that.
uint32_t& v7m_sp_location(ARMCPUState* env, bool secure, bool process) {
    const bool using_psp = v7m_using_psp(env);
    if (secure == bool(env->v7m.secure)) {
        return process == using_psp ? env->regs[13] : env->v7m.other_sp;
    }
    return process ? env->v7m.other_ss_psp : env->v7m.other_ss_msp;
}

// Changing between zero and non-zero switches between Thread and Handler mode, and Handler mode
// runs on the main stack. If Thread mode was on the process stack, r13 and other_sp must trade
// places, or r13 would keep the wrong pointer.
void v7m_set_exception_number(ARMCPUState* env, uint32_t exception) {
    const bool was_psp = v7m_using_psp(env);
    env->v7m.exception = exception;
    if (v7m_using_psp(env) != was_psp) {
        std::swap(env->regs[13], env->v7m.other_sp);
    }
}

// Updates CONTROL.SPSEL in the given bank. The swap is needed just when that bank belongs to the
// running state and the stack in use really changes; in Handler mode, or for the other state, the
// bit is merely stored.
void v7m_write_spsel(ARMCPUState* env, bool spsel, bool secure) {
    const bool was_psp = secure == bool(env->v7m.secure) && v7m_using_psp(env);
    env->v7m.control[secure] =
        spsel ? env->v7m.control[secure] | V7M_CONTROL_SPSEL : env->v7m.control[secure] & ~V7M_CONTROL_SPSEL;
    if (secure == bool(env->v7m.secure) && v7m_using_psp(env) != was_psp) {
        std::swap(env->regs[13], env->v7m.other_sp);
    }
}

void v7m_change_security_state(ARMCPUState* env, bool secure) {
    // Without this return the code below would overwrite the running state's own pointers with
    // those parked for the other state.
    if (secure == bool(env->v7m.secure)) {
        return;
    }
    // Park this state's two stack pointers, and bring in the other state's.
    const bool was_psp = v7m_using_psp(env);
    // Sorted into main and process by the old state's SPSEL, since other_ss_msp and other_ss_psp
    // have fixed meanings while r13 and other_sp have not.
    const uint32_t old_msp = was_psp ? env->v7m.other_sp : env->regs[13];
    const uint32_t old_psp = was_psp ? env->regs[13] : env->v7m.other_sp;
    const uint32_t new_msp = env->v7m.other_ss_msp;
    const uint32_t new_psp = env->v7m.other_ss_psp;
    env->v7m.other_ss_msp = old_msp;
    env->v7m.other_ss_psp = old_psp;
    env->v7m.secure = secure;
    // Asked again after `secure` changed, because CONTROL.SPSEL is banked. Leaving Secure code on
    // its process stack for Non-secure code on its main stack puts new_msp in r13 and new_psp in
    // other_sp.
    const bool now_psp = v7m_using_psp(env);
    env->regs[13] = now_psp ? new_psp : new_msp;
    env->v7m.other_sp = now_psp ? new_msp : new_psp;
}

// Writes the xPSR fields selected by `mask`. SPREALIGN and SFPA are not handled here; they matter
// to stacked values, and the frame code deals with them itself.
void arm_xpsr_write(ARMCPUState* env, uint32_t value, uint32_t mask) {
    if (mask & CPSR_NZCV) {
        arm_nzcv_write(env, value);
    }
    if (mask & CPSR_Q) {
        env->QF = (value >> 27) & 1;
    }
    if (mask & XPSR_GE) {
        env->GE = (value >> 16) & 0xf;
    }
    if (mask & XPSR_T) {
        env->thumb = value & XPSR_T;
    }
    // The IT state is split in xPSR: bits 26:25 are condexec_bits 1:0, and bits 15:10 are
    // condexec_bits 7:2. For example, 0x0400 in the high part gives condexec_bits 0x04.
    if (mask & CPSR_IT_LOW) {
        env->condexec_bits = (env->condexec_bits & ~3u) | ((value >> 25) & 3);
    }
    if (mask & CPSR_IT_HIGH) {
        env->condexec_bits = (env->condexec_bits & 3u) | ((value >> 8) & 0xfc);
    }
    // Left to v7m_set_exception_number(), as a new exception number can change the mode and with
    // it the stack pointer in r13.
    if (mask & XPSR_EXCEPTION) {
        v7m_set_exception_number(env, value & XPSR_EXCEPTION);
    }
}

// Notes everything that a later lazy save needs instead of storing the registers now: where the
// frame's FP area is, who owned it, and which faults could have been taken at this moment. `frame`
// is the address of the FP area, not of the whole frame.
void v7m_record_lazy_fp(ARMCPUState* env, uint32_t frame, bool check_limit) {
    const bool secure = env->v7m.secure;
    NVICState* nvic = env->nvic;
    const NVICOps* ops = env->nvic_ops;

    // FPCAR holds an address aligned to 8 bytes, so the low three bits are dropped.
    env->v7m.fpcar[secure] = frame & ~7u;
    uint32_t& fpccr = env->v7m.fpccr[secure];
    // The limit is checked now but reported later: only SPLIMVIOL is recorded. At negative
    // priority, with CCR.STKOFHFNMIGN set, a frame below the limit does not count as a violation.
    if (check_limit && arm_feature(env, ARM_FEATURE_V8)) {
        bool violation = frame < v7m_sp_limit(env);
        if (ops->negative_priority_active(nvic, secure) && (env->v7m.ccr[secure] & V7M_CCR_STKOFHFNMIGN)) {
            violation = false;
        }
        fpccr = violation ? fpccr | V7M_FPCCR_SPLIMVIOL : fpccr & ~V7M_FPCCR_SPLIMVIOL;
    }
    const auto set = [](uint32_t& reg, uint32_t bit, bool on) { reg = on ? reg | bit : reg & ~bit; };
    set(fpccr, V7M_FPCCR_LSPACT, true);
    set(fpccr, V7M_FPCCR_USER, arm_current_el(env) == 0);
    set(fpccr, V7M_FPCCR_THREAD, !v7m_in_handler_mode(env));
    set(fpccr, V7M_FPCCR_MMRDY, ops->get_ready_status(nvic, V7M_EXCP_MEM, secure));

    // The Secure bank holds the fields that exist once for both states, among them S, which tells
    // whose context is pending. LSPACT, USER, THREAD and MMRDY above are banked and go with the
    // owner.
    uint32_t& fpccr_s = env->v7m.fpccr[M_REG_S];
    set(fpccr_s, V7M_FPCCR_S, secure);
    set(fpccr_s, V7M_FPCCR_HFRDY, ops->get_ready_status(nvic, V7M_EXCP_HARD, false));
    set(fpccr_s, V7M_FPCCR_BFRDY, ops->get_ready_status(nvic, V7M_EXCP_BUS, false));
    set(fpccr_s, V7M_FPCCR_MONRDY, ops->get_ready_status(nvic, V7M_EXCP_DEBUG, false));
    set(env->v7m.fpccr[M_REG_NS], V7M_FPCCR_UFRDY, ops->get_ready_status(nvic, V7M_EXCP_USAGE, false));
    // UFRDY has a copy in both banks; the Secure one, and SFRDY, mean something only with the
    // Security Extension.
    if (arm_feature(env, ARM_FEATURE_M_SECURITY)) {
        set(fpccr_s, V7M_FPCCR_UFRDY, ops->get_ready_status(nvic, V7M_EXCP_USAGE, true));
        set(fpccr_s, V7M_FPCCR_SFRDY, ops->get_ready_status(nvic, V7M_EXCP_SECURE, false));
    }
}

namespace {

// ---- Exception entry ----

/// The vector of the pending exception, or false after pending a HardFault in its place.
bool v7m_fetch_vector(ARMCPU* cpu, int exception, bool targets_secure, uint32_t* pvec) {
    ARMCPUState* env = &cpu->env;
    // Each state has its own table of 4-byte entries: with a base of 0x08000000, exception 11 is
    // read from 0x0800002c.
    const uint32_t address = env->v7m.vecbase[targets_secure] + exception * 4;
    log_if(LOGMASK_INT, "...loading from element %d of %s vector table at 0x%x\n", exception,
           targets_secure ? "secure" : "non-secure", address);

    // The vector table is read with the default memory map: no MPU check, always privileged.
    MemTxAttrs attrs{};
    attrs.secure = targets_secure;
    bool exc_secure = false;
    bool failed = false;
    // The attribution of the address decides how it is read. A Secure exception may have its table
    // in Non-secure memory, and the read is then Non-secure; the reverse is refused without
    // touching memory.
    if (arm_feature(env, ARM_FEATURE_M_SECURITY)) {
        V8MSecurityAttrs sattrs{};
        v8m_security_lookup(env, address, MMU_DATA_LOAD, v7m_compose_mmu_idx(targets_secure, true, false),
                            targets_secure, &sattrs);
        if (sattrs.non_secure) {
            attrs.secure = false;
        } else if (!targets_secure) {
            // Secure memory for a Non-secure vector.
            exc_secure = true;
            failed = true;
        }
    }
    if (!failed) {
        MemTxResult result = MEMTX_OK;
        const uint32_t vector =
            address_space_load(arm_address_space(cpu, attrs), address, 4, std::endian::little, attrs, &result);
        if (result == MEMTX_OK) {
            *pvec = vector;
            log_if(LOGMASK_INT, "...loaded new PC 0x%x\n", vector);
            return true;
        }
        exc_secure = !(env->v7m.aircr & V7M_AIRCR_BFHFNMINS);
    }

    // A failed vector read escalates to HardFault.
    if (!(env->v7m.aircr & V7M_AIRCR_BFHFNMINS)) {
        exc_secure = true;
    } else if (!exc_secure) {
        exc_secure = targets_secure;
    }
    env->v7m.hfsr |= V7M_HFSR_VECTTBL;
    // FORCED marks a fault escalated to HardFault; from ARMv8.1-M on, a failed vector read reports
    // VECTTBL alone.
    if (!arm_feature(env, ARM_FEATURE_V8_1M)) {
        env->v7m.hfsr |= V7M_HFSR_FORCED;
    }
    // Pended as derived, so that the NVIC weighs it against the exception whose vector could not
    // be read. The caller then starts over with whatever is pending.
    env->nvic_ops->set_pending_derived(env->nvic, V7M_EXCP_HARD, exc_secure);
    return false;
}

/// Pushes the callee-saved registers; false when a fault was pended (unless faults are ignored).
bool v7m_stack_callee_regs(ARMCPU* cpu, uint32_t lr, bool dotailchain, bool ignore_faults) {
    ARMCPUState* env = &cpu->env;
    uint32_t* frame_sp;
    ARMMMUIdx mmu_idx;
    uint32_t limit;

    // In a tail-chain the CPU may be in Non-secure state by now, and r13 may not be the stack that
    // holds the frame. The return value tells which Secure stack and privilege the background code
    // had. On a fresh entry that code is still current, so its live state serves.
    if (dotailchain) {
        const bool mode = lr & EXC_RETURN_MODE;
        const bool priv = !mode || !(env->v7m.control[M_REG_S] & V7M_CONTROL_NPRIV);
        mmu_idx = v7m_state_priv_mmu_idx(env, true, priv);
        frame_sp = &v7m_sp_location(env, true, mode && (lr & EXC_RETURN_SPSEL));
        limit = mode && (lr & EXC_RETURN_SPSEL) ? env->v7m.psplim[M_REG_S] : env->v7m.msplim[M_REG_S];
    } else {
        mmu_idx = arm_mmu_idx(env);
        frame_sp = &env->regs[13];
        limit = v7m_sp_limit(env);
    }

    // For a stack pointer of 0x20001000 the frame starts at 0x20000fd8: the signature goes there,
    // r4 to 0x20000fe0 and r11 to 0x20000ffc.
    const uint32_t frame = *frame_sp - CALLEE_FRAME;
    // Tested before any store, so nothing is written below the limit; the stack pointer is set to
    // the limit itself. The UsageFault is pended even when stack faults are to be ignored.
    if (frame < limit) {
        log_if(LOGMASK_INT, "...STKOF during callee-saves register stacking\n");
        env->v7m.cfsr[env->v7m.secure] |= V7M_CFSR_STKOF;
        pend(env, V7M_EXCP_USAGE, env->v7m.secure);
        *frame_sp = limit;
        return false;
    }

    const V7MStackMode mode = ignore_faults ? V7MStackMode::IgnoreFaults : V7MStackMode::Normal;
    bool stacked = v7m_store_stack_word(cpu, frame, v7m_integrity_signature(env, lr), mmu_idx, mode);
    // The loop stops at the first failed store. The stack pointer still moves by the whole frame
    // afterwards.
    for (unsigned r = 4; stacked && r <= 11; r++) {
        stacked = v7m_store_stack_word(cpu, frame + 8 + (r - 4) * 4, env->regs[r], mmu_idx, mode);
    }
    *frame_sp = frame;
    return stacked;
}

/// Whether the exception to take is no longer `exception` for that security state.
bool v7m_pending_changed(ARMCPUState* env, int exception, bool targets_secure) {
    // Asked first, because the query below is made only when there is something to take.
    if (!env->nvic_ops->can_take_pending(env->nvic)) {
        return true;
    }
    int now;
    bool now_secure;
    env->nvic_ops->get_pending_irq_info(env->nvic, &now, &now_secure);
    return now != exception || now_secure != targets_secure;
}

// Performs the second half of an entry: picks the exception, finishes LR, loads the vector and
// switches to the handler. With `dotailchain` set, `lr` is the return value of the handler being
// left and the frame is already on the stack. A derived exception on the way is handled by calling
// itself again, as a tail-chain that ignores stack faults, so the highest-priority pending
// exception is chosen anew.
void v7m_enter_exception(ARMCPU* cpu, uint32_t lr, bool dotailchain, bool ignore_stackfaults) {
    ARMCPUState* env = &cpu->env;
    if (env->v7m.lockup) {
        // A fault on the way could not be taken: nothing is.
        return;
    }
    if (!env->nvic_ops->can_take_pending(env->nvic)) {
        // The frame went over the interrupt controller's own registers and withdrew what was to be taken: nothing
        // is, and execution goes on where it was.
        log_if(LOGMASK_INT, "...no pending exception left to take\n");
        return;
    }
    int exception;
    bool targets_secure;
    // Chosen here, after the basic frame was pushed, so a fault from that stacking or a late
    // arrival with higher priority wins over the exception that began the entry.
    env->nvic_ops->get_pending_irq_info(env->nvic, &exception, &targets_secure);
    log_if(LOGMASK_INT, "...taking pending %s exception %d\n", targets_secure ? "secure" : "nonsecure", exception);

    // A tail-chain passes on a value that guest code put in PC. The bits that must be ones are
    // restored, so that the next handler gets a well-formed LR: 0xf0fffffd, say, becomes
    // 0xfffffffd.
    if (dotailchain) {
        if (!v7m_has_fp_regs(env)) {
            lr |= EXC_RETURN_FTYPE;
        }
        lr |= 0xff000000;
    }

    if (arm_feature(env, ARM_FEATURE_V8)) {
        if (arm_feature(env, ARM_FEATURE_M_SECURITY) && (lr & EXC_RETURN_S)) {
            if (targets_secure) {
                // The handler being left was Non-secure, so r4-r11 were stacked on the way to it.
                // The Secure handler now entered must have them popped when it returns, which a
                // clear DCRS requests.
                if (dotailchain && !(lr & EXC_RETURN_ES)) {
                    lr &= ~EXC_RETURN_DCRS;
                }
            } else {
                // Entering Non-secure code from Secure: the callee-saved registers go on the Secure stack first.
                if ((lr & EXC_RETURN_DCRS) && !(dotailchain && !(lr & EXC_RETURN_ES))) {
                    if (!v7m_stack_callee_regs(cpu, lr, dotailchain, ignore_stackfaults) && !ignore_stackfaults) {
                        log_if(LOGMASK_INT, "...derived exception on callee-saves register stacking");
                        v7m_enter_exception(cpu, lr, true, true);
                        return;
                    }
                    if (v7m_pending_changed(env, exception, targets_secure)) {
                        // The stores changed what is pending: take that instead, as a late arrival. With ES clear
                        // the tail-chain knows that the callee-saved registers are on the stack already.
                        v7m_enter_exception(cpu, lr & ~EXC_RETURN_ES, true, ignore_stackfaults);
                        return;
                    }
                }
                // Set for a Non-secure handler whether the registers were pushed just now or
                // before. For such a return ES is clear, and that alone makes the return pop them.
                lr |= EXC_RETURN_DCRS;
            }
        }
        lr &= ~(EXC_RETURN_ES | EXC_RETURN_SPSEL);
        if (targets_secure || !arm_feature(env, ARM_FEATURE_M_SECURITY)) {
            lr |= EXC_RETURN_ES;
        }
        // Read from the bank of the state being entered, and before v7m_write_spsel() below clears
        // it. Moving this after that call would lose which stack Thread mode used.
        if (env->v7m.control[targets_secure] & V7M_CONTROL_SPSEL) {
            lr |= EXC_RETURN_SPSEL;
        }

        // Secure register contents are not left for Non-secure code to see.
        if (arm_feature(env, ARM_FEATURE_M_SECURITY) && (!targets_secure || arm_feature(env, ARM_FEATURE_V8_1M))) {
            // These have been stacked already, in the basic frame. ARMv8.1-M clears them for
            // Secure handlers as well.
            for (unsigned r : {0u, 1u, 2u, 3u, 12u}) {
                env->regs[r] = 0;
            }
            // r4-r11 are cleared only when the background is Secure, for then the callee-saved
            // frame holds them. Those of Non-secure code were not stacked, and the handler is
            // expected to preserve them itself.
            if (!targets_secure && (lr & EXC_RETURN_S)) {
                for (unsigned r = 4; r <= 11; r++) {
                    env->regs[r] = 0;
                }
            }
            arm_xpsr_write(env, 0, XPSR_NZCVQ | XPSR_GE | XPSR_IT);
        }
    }

    uint32_t vector;
    // The vector comes after all stacking. When it cannot be read nothing has been acknowledged,
    // and the recursive call takes the HardFault, or finds `lockup` set and stops.
    if (!v7m_fetch_vector(cpu, exception, targets_secure, &vector)) {
        log_if(LOGMASK_INT, "...derived exception on vector table load");
        v7m_enter_exception(cpu, lr, true, true);
        return;
    }

    // From here on nothing can fail. The failure paths above all leave before this point, so the
    // NVIC sees an exception as active only once its handler can really start.
    env->nvic_ops->acknowledge_irq(env->nvic);
    v7m_change_security_state(env, targets_secure);
    // The handler starts with SPSEL clear in its own bank; the earlier value travels in LR and
    // do_v7m_exception_exit() puts it back.
    v7m_write_spsel(env, false, env->v7m.secure);
    // An exclusive access begun by the interrupted code must not be completed after the handler
    // has run, so its store-exclusive has to fail and retry.
    arm_clear_exclusive(env);
    // The handler starts without an FP context. FPCA was read before this for the frame and for
    // FTYPE, and SFPA was saved in the stacked xPSR.
    env->v7m.control[M_REG_S] &= ~(V7M_CONTROL_FPCA | V7M_CONTROL_SFPA);
    env->condexec_bits = 0;
    env->regs[14] = lr;
    // Bit 0 of the vector gives the Thumb state and not part of the address: 0x08000101 starts at
    // 0x08000100 with `thumb` set.
    env->regs[15] = vector & ~1u;
    env->thumb = vector & 1;
    // Last, because the flags depend on the mode, security state, Thumb bit and FP state changed
    // above.
    arm_recompute_tb_flags(env);
}

/// Pushes the frame of an exception entry; true when that raised a derived exception.
bool v7m_push_frame(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const bool secure = env->v7m.secure;
    uint32_t xpsr = arm_xpsr_read(env);
    uint32_t frame = env->regs[13];
    const ARMMMUIdx mmu_idx = arm_mmu_idx(env);
    const bool fpca = env->v7m.control[M_REG_S] & V7M_CONTROL_FPCA;
    // Non-secure code denied the FP unit by NSACR gets a basic frame although FPCA is set. The FP
    // part below then raises a Secure UsageFault instead of storing.
    const bool fp_frame = fpca && (secure || (env->v7m.nsacr & NSACR_CP10));
    const bool ts = secure && (env->v7m.fpccr[M_REG_S] & V7M_FPCCR_TS);
    const uint32_t size = fp_frame ? (ts ? FP_TS_FRAME : FP_FRAME) : BASIC_FRAME;

    // Aligns the frame to 8 bytes and notes it in the stacked xPSR. From 0x20001004, a basic frame
    // begins at 0x20001000 - 0x20 = 0x20000fe0; the return adds 0x20 and, seeing SPREALIGN, sets
    // bit 2 again to reach 0x20001004.
    if ((frame & 4) && (env->v7m.ccr[secure] & V7M_CCR_STKALIGN)) {
        frame -= 4;
        xpsr |= XPSR_SPREALIGN;
    }
    // SFPA has no place in the live xPSR; the stacked word borrows a bit for it. It is written for
    // Secure code alone, so that a Non-secure frame tells nothing of it.
    xpsr &= ~XPSR_SFPA;
    if (secure && (env->v7m.control[M_REG_S] & V7M_CONTROL_SFPA)) {
        xpsr |= XPSR_SFPA;
    }
    frame -= size;

    bool stacked = true;
    bool limit_hit = false;
    if (arm_feature(env, ARM_FEATURE_V8)) {
        const uint32_t limit = v7m_sp_limit(env);
        // The whole frame is checked at once, FP area included. On overflow nothing is stored and
        // the stack pointer stops at the limit.
        if (frame < limit) {
            log_if(LOGMASK_INT, "...STKOF during stacking\n");
            env->v7m.cfsr[secure] |= V7M_CFSR_STKOF;
            pend(env, V7M_EXCP_USAGE, secure);
            env->regs[13] = limit;
            limit_hit = true;
            stacked = false;
            // With an FP context the code carries on even though nothing will be stored: the
            // access checks may pend more faults, and the lazy-save record still has to be made.
            if (!fpca) {
                return true;
            }
        }
    }

    if (!limit_hit) {
        constexpr V7MStackMode normal = V7MStackMode::Normal;
        const uint32_t words[] = {env->regs[0],  env->regs[1],  env->regs[2],  env->regs[3],
                                  env->regs[12], env->regs[14], env->regs[15], xpsr};
        for (unsigned i = 0; stacked && i < 8; i++) {
            stacked = v7m_store_stack_word(cpu, frame + i * 4, words[i], mmu_idx, normal);
        }
    }

    if (fpca) {
        const bool fp_secure = v7m_fp_context_secure(env);
        // A lazy save still outstanding while a new FP context is active would be overwritten by
        // this entry's record, so the Security Extension reports it instead.
        if (arm_feature(env, ARM_FEATURE_M_SECURITY) && (env->v7m.fpccr[fp_secure] & V7M_FPCCR_LSPACT)) {
            log_if(LOGMASK_INT, "...SecureFault because LSPACT and FPCA both set\n");
            env->v7m.sfsr |= V7M_SFSR_LSERR;
            pend(env, V7M_EXCP_SECURE, false);
        } else if (!secure && !(env->v7m.nsacr & NSACR_CP10)) {
            log_if(LOGMASK_INT, "...Secure UsageFault with CFSR.NOCP because NSACR.CP10 prevents stacking FP regs\n");
            pend(env, V7M_EXCP_USAGE, true);
            env->v7m.cfsr[M_REG_S] |= V7M_CFSR_NOCP;
        } else if (!(env->v7m.fpccr[M_REG_S] & V7M_FPCCR_LSPEN)) {
            const bool pass = v7m_cpacr_pass(env, secure, arm_current_el(env) != 0);
            if (stacked && !pass) {
                log_if(LOGMASK_INT, "...UsageFault with CFSR.NOCP because CPACR.CP10 prevents stacking FP regs\n");
                pend(env, V7M_EXCP_USAGE, secure);
                env->v7m.cfsr[secure] |= V7M_CFSR_NOCP;
                stacked = false;
            }
            const unsigned dregs = ts ? 16 : 8;
            constexpr V7MStackMode normal = V7MStackMode::Normal;
            for (unsigned n = 0; !limit_hit && stacked && n < dregs; n++) {
                const uint64_t d = aa32_vfp_dreg(env, n);
                // The FPSCR and VPR slots sit between d7 and d8, which is why the upper half moves
                // up by 8: d7 goes to 0x58, d8 to 0x68 and d15 to 0xa0.
                const uint32_t offset = BASIC_FRAME + n * 8 + (n >= 8 ? 8 : 0);
                stacked = v7m_store_stack_word(cpu, frame + offset, uint32_t(d), mmu_idx, normal) &&
                          v7m_store_stack_word(cpu, frame + offset + 4, uint32_t(d >> 32), mmu_idx, normal);
            }
            if (!limit_hit && stacked) {
                stacked = v7m_store_stack_word(cpu, frame + 0x60, vfp_read_fpscr(env), mmu_idx, normal);
            }
            if (!limit_hit && stacked && cpu_isar_feature(aa32_mve, env)) {
                stacked = v7m_store_stack_word(cpu, frame + 0x64, env->v7m.vpr, mmu_idx, normal);
            }
            // Depends on the access check alone, so the registers are cleared even if a store
            // failed. Code without access to the FP unit leaves them as they are.
            if (pass) {
                v7m_zero_fp_state(env, dregs);
            }
        } else {
            // Nothing is stored: the space is reserved, and the registers stay in place until an
            // FP instruction in the handler forces the save or the return cancels it.
            v7m_record_lazy_fp(env, frame + BASIC_FRAME, true);
        }
    }

    if (!limit_hit) {
        env->regs[13] = frame;
    }
    // The caller passes this on as `ignore_stackfaults`, so that stacking the callee-saved
    // registers does not pend further faults on top of this one.
    return !stacked;
}

// ---- Exception return ----

void v7m_tailchain(ARMCPU* cpu, uint32_t excret) { v7m_enter_exception(cpu, excret, true, false); }

/// The integrity-check failure of a return, taken as a UsageFault on the frame still on the stack.
void v7m_return_usage_fault(ARMCPU* cpu, uint32_t excret, bool secure, uint32_t cfsr_bit, const char* message) {
    ARMCPUState* env = &cpu->env;
    env->v7m.cfsr[secure] |= cfsr_bit;
    pend(env, V7M_EXCP_USAGE, secure);
    log_if(LOGMASK_INT, "%s", message);
    v7m_tailchain(cpu, excret);
}

// The SecureFault counterpart of v7m_return_usage_fault(). The frame of the failed return is not
// popped; it serves as the frame of the fault handler.
void v7m_return_secure_fault(ARMCPU* cpu, uint32_t excret, uint32_t sfsr_bit, const char* message) {
    ARMCPUState* env = &cpu->env;
    env->v7m.sfsr |= sfsr_bit;
    pend(env, V7M_EXCP_SECURE, false);
    log_if(LOGMASK_INT, "%s", message);
    v7m_tailchain(cpu, excret);
}

// Leaves a handler in a fixed order: deactivate the exception, check the return value, clear FP
// registers if asked, tail-chain if something is pending, and only then unstack. Each fault found
// on the way ends in a tail-chain with `excret`, after which this function must return at once,
// since the CPU is then in another handler.
void do_v7m_exception_exit(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const bool has_security = arm_feature(env, ARM_FEATURE_M_SECURITY);
    const bool v8 = arm_feature(env, ARM_FEATURE_V8);

    // The branch moved bit 0 into the Thumb state, so it is put back: a PC of 0xfffffffc with
    // `thumb` set stands for 0xfffffffd.
    uint32_t excret = env->regs[15] | (env->thumb ? 1 : 0);
    log_if(LOGMASK_INT, "Exception return: magic PC %x previous exception %d\n", excret, env->v7m.exception);
    if (excret < EXC_RETURN_MIN) {
        log_guest_error("M profile: zero high bits in exception exit PC value 0x%x are UNPREDICTABLE\n", excret);
    }

    bool ftype = excret & EXC_RETURN_FTYPE;
    if (!ftype && !v7m_has_fp_regs(env)) {
        log_guest_error("M profile: zero FTYPE in exception exit PC value 0x%x is UNPREDICTABLE if FPU not present\n",
                        excret);
        ftype = true;
    }

    bool es_failure = false;
    bool exc_secure = false;
    if (has_security) {
        if (!env->v7m.secure && ((excret & EXC_RETURN_ES) || !(excret & EXC_RETURN_DCRS))) {
            // Non-secure code cannot return from a Secure exception.
            es_failure = true;
            excret &= ~EXC_RETURN_ES;
        }
        exc_secure = excret & EXC_RETURN_ES;
    }

    // Returning from anything but NMI drops FAULTMASK. With the Security Extension this also
    // requires an execution priority that is not negative, and it affects the bank of the
    // returning exception only.
    if (env->v7m.exception != V7M_EXCP_NMI) {
        if (!has_security) {
            env->v7m.faultmask[M_REG_NS] = 0;
        } else if (env->nvic_ops->exception_priority(env->nvic) >= 0) {
            env->v7m.faultmask[exc_secure] = 0;
        }
    }

    bool integrity_failure = false;
    bool rettobase = false;
    // The exception is deactivated even when the checks below fail, and the fault is then taken as
    // a tail-chain. -1 means that the NVIC refused the exception as one to return from, 1 that no
    // other one remains active. The failure is only remembered here, because the FP clearing and
    // the SecureFault for ES come before it.
    switch (env->nvic_ops->complete_irq(env->nvic, env->v7m.exception, exc_secure)) {
    case -1: integrity_failure = true; break;
    case 1: rettobase = true; break;
    default: break;
    }

    const bool return_to_handler = !(excret & EXC_RETURN_MODE);
    const bool return_to_sp_process = excret & EXC_RETURN_SPSEL;
    const bool return_to_secure = has_security && (excret & EXC_RETURN_S);

    if (v8) {
        if (!has_security && ((excret & (EXC_RETURN_S | EXC_RETURN_ES)) || !(excret & EXC_RETURN_DCRS))) {
            integrity_failure = true;
        }
        if (excret & EXC_RETURN_RES1) {
            integrity_failure = true;
        }
    } else {
        // ARMv7-M knows three return values, by the low four bits: 1, 9 and 13, as in 0xfffffff1,
        // 0xfffffff9 and 0xfffffffd.
        switch (excret & 0xf) {
        case 1: break;  // to Handler mode
        case 13:
        case 9:  // to Thread mode, from base level unless NONBASETHRDENA
            if (!rettobase && !(env->v7m.ccr[env->v7m.secure] & V7M_CCR_NONBASETHRDENA)) {
                integrity_failure = true;
            }
            break;
        default: integrity_failure = true; break;
        }
    }

    // In Handler mode this changes no stack pointer.
    v7m_write_spsel(env, return_to_sp_process, exc_secure);

    // FPCCR.CLRONRET asks that the FP registers the handler used not reach what runs next. It has
    // to happen before any tail-chain, as the next handler would otherwise see them.
    if ((env->v7m.fpccr[M_REG_S] & V7M_FPCCR_CLRONRET) && (env->v7m.control[M_REG_S] & V7M_CONTROL_FPCA)) {
        // A lazy save is still pending while the handler has an FP context of its own, so clearing
        // would destroy state that was not stacked yet.
        if (env->v7m.fpccr[M_REG_S] & V7M_FPCCR_LSPACT) {
            v7m_return_secure_fault(
                cpu, excret, V7M_SFSR_LSERR,
                "...taking SecureFault on existing stackframe: error during lazy state deactivation\n");
            return;
        }
        if (arm_feature(env, ARM_FEATURE_V8_1M)) {
            if (!exc_secure && !(env->v7m.nsacr & NSACR_CP10)) {
                v7m_return_usage_fault(
                    cpu, excret, true, V7M_CFSR_NOCP,
                    "...taking UsageFault on existing stackframe: NSACR prevents clearing FPU registers\n");
                return;
            }
            if (!v7m_cpacr_pass(env, exc_secure, true)) {
                v7m_return_usage_fault(
                    cpu, excret, exc_secure, V7M_CFSR_NOCP,
                    "...taking UsageFault on existing stackframe: CPACR prevents clearing FPU registers\n");
                return;
            }
        }
        v7m_zero_fp_state(env, 8);
    }

    // Ahead of the other integrity failures, so the SecureFault is the one reported when both
    // apply.
    if (es_failure) {
        v7m_return_secure_fault(cpu, excret, V7M_SFSR_INVER,
                                "...taking SecureFault on existing stackframe: failed EXC_RETURN.ES validity check\n");
        return;
    }
    if (integrity_failure) {
        v7m_return_usage_fault(
            cpu, excret, env->v7m.secure, V7M_CFSR_INVPC,
            "...taking UsageFault on existing stackframe: failed exception return integrity check\n");
        return;
    }
    // The frame on the stack is reused for the next exception, with no unstacking and stacking in
    // between. This comes after the checks, so that a bad return value is reported and not handed
    // on.
    if (env->nvic_ops->can_take_pending(env->nvic)) {
        log_if(LOGMASK_INT, "...tailchaining to pending exception\n");
        v7m_tailchain(cpu, excret);
        return;
    }

    // The change has to precede the lookup of the stack pointer, which depends on the current
    // security state. The CPU stays in Handler mode until arm_xpsr_write() below.
    v7m_change_security_state(env, return_to_secure);
    const bool to_process = !return_to_handler && (env->v7m.control[return_to_secure] & V7M_CONTROL_SPSEL);
    uint32_t& frame_sp = v7m_sp_location(env, return_to_secure, to_process);
    uint32_t frameptr = frame_sp;
    const bool return_to_priv = return_to_handler || !(env->v7m.control[return_to_secure] & V7M_CONTROL_NPRIV);
    // The frame is read with the privilege of the code returned to, so a handler cannot use a
    // return to reach memory that this code may not read.
    const ARMMMUIdx mmu_idx = v7m_state_priv_mmu_idx(env, return_to_secure, return_to_priv);

    if (v8 && (frameptr & 7)) {
        log_guest_error("M profile exception return with non-8-aligned SP for destination state is UNPREDICTABLE\n");
    }

    bool pop_ok = true;
    // The callee-saved frame exists if the exception went to Non-secure state (ES clear) or was
    // chained on from there (DCRS clear). It lies below the basic frame, so it is popped first.
    if (return_to_secure && (!(excret & EXC_RETURN_ES) || !(excret & EXC_RETURN_DCRS))) {
        uint32_t signature;
        pop_ok = v7m_load_stack_word(cpu, &signature, frameptr, mmu_idx);
        if (pop_ok && signature != v7m_integrity_signature(env, excret)) {
            v7m_return_secure_fault(
                cpu, excret, V7M_SFSR_INVIS,
                "...taking SecureFault on existing stackframe: failed exception return integrity signature check\n");
            return;
        }
        for (unsigned r = 4; pop_ok && r <= 11; r++) {
            pop_ok = v7m_load_stack_word(cpu, &env->regs[r], frameptr + 8 + (r - 4) * 4, mmu_idx);
        }
        frameptr += CALLEE_FRAME;
    }

    // The loads write straight into the registers. The stack pointer is not moved before
    // everything has succeeded, so after a fault the whole frame is still there for the
    // tail-chained handler.
    uint32_t xpsr = 0;
    const unsigned order[] = {0, 1, 2, 3, 12, 14, 15};
    for (unsigned i = 0; pop_ok && i < 7; i++) {
        pop_ok = v7m_load_stack_word(cpu, &env->regs[order[i]], frameptr + i * 4, mmu_idx);
    }
    pop_ok = pop_ok && v7m_load_stack_word(cpu, &xpsr, frameptr + 0x1c, mmu_idx);
    if (!pop_ok) {
        log_if(LOGMASK_INT, "...derived exception on unstacking\n");
        v7m_tailchain(cpu, excret);
        return;
    }

    // The stacked PC carries no Thumb state; that comes from the stacked xPSR. Bit 0 is dropped on
    // every version, and ARMv7-M also logs it.
    if (env->regs[15] & 1) {
        env->regs[15] &= ~1u;
        if (!v8) {
            log_guest_error("M profile return from interrupt with misaligned PC is UNPREDICTABLE on v7M\n");
        }
    }

    // Handler mode needs a non-zero exception number in the stacked xPSR and Thread mode zero.
    // ARMv8-M finds a mismatch while the old frame is still in place; ARMv7-M finds it after
    // unstacking, at the end of this function.
    if (v8 && bool(xpsr & XPSR_EXCEPTION) != return_to_handler) {
        v7m_return_usage_fault(
            cpu, excret, env->v7m.secure, V7M_CFSR_INVPC,
            "...taking UsageFault on existing stackframe: failed exception return integrity check\n");
        return;
    }

    bool restore_high = false;
    if (!ftype) {
        // Secure FP state is still waiting to be saved, and a return to Non-secure code with an FP
        // frame would leave it in the registers.
        if (!return_to_secure && (env->v7m.fpccr[M_REG_S] & V7M_FPCCR_LSPACT)) {
            v7m_return_secure_fault(
                cpu, excret, V7M_SFSR_LSERR,
                "...taking SecureFault on existing stackframe: Secure LSPACT set but exception return is not to secure state\n");
            return;
        }
        // d8-d15 are in the frame only for Secure state with TS set, matching the choice of
        // FP_TS_FRAME in v7m_push_frame().
        restore_high = return_to_secure && (env->v7m.fpccr[M_REG_S] & V7M_FPCCR_TS);
        if (env->v7m.fpccr[return_to_secure] & V7M_FPCCR_LSPACT) {
            // The state was never stacked, so the registers still hold it.
            env->v7m.fpccr[return_to_secure] &= ~V7M_FPCCR_LSPACT;
        } else {
            if (!v7m_cpacr_pass(env, return_to_secure, return_to_priv)) {
                v7m_return_usage_fault(
                    cpu, excret, return_to_secure, V7M_CFSR_NOCP,
                    "...taking UsageFault on existing stackframe: CPACR.CP10 prevents unstacking FP regs\n");
                return;
            }
            if (!return_to_secure && !(env->v7m.nsacr & NSACR_CP10)) {
                v7m_return_usage_fault(
                    cpu, excret, true, V7M_CFSR_INVPC,
                    "...taking Secure UsageFault on existing stackframe: NSACR.CP10 prevents unstacking FP regs\n");
                return;
            }
            const unsigned dregs = restore_high ? 16 : 8;
            bool fp_ok = true;
            for (unsigned n = 0; fp_ok && n < dregs; n++) {
                const uint32_t offset = BASIC_FRAME + n * 8 + (n >= 8 ? 8 : 0);
                uint32_t lo, hi;
                // The halves go through locals, so a double register changes only when both words
                // could be read.
                fp_ok = v7m_load_stack_word(cpu, &lo, frameptr + offset, mmu_idx) &&
                        v7m_load_stack_word(cpu, &hi, frameptr + offset + 4, mmu_idx);
                if (fp_ok) {
                    aa32_vfp_dreg(env, n) = uint64_t{hi} << 32 | lo;
                }
            }
            uint32_t fpscr;
            fp_ok = fp_ok && v7m_load_stack_word(cpu, &fpscr, frameptr + 0x60, mmu_idx);
            if (fp_ok) {
                vfp_write_fpscr(env, fpscr);
            }
            if (fp_ok && cpu_isar_feature(aa32_mve, env)) {
                fp_ok = v7m_load_stack_word(cpu, &env->v7m.vpr, frameptr + 0x64, mmu_idx);
            }
            if (!fp_ok) {
                // The pended fault is taken later; the state must not leak meanwhile.
                v7m_zero_fp_state(env, dregs);
            }
        }
    }

    // FPCA follows FTYPE, so code that had FP state stacked gets its FP context back and its next
    // exception stacks it again.
    env->v7m.control[M_REG_S] =
        ftype ? env->v7m.control[M_REG_S] & ~V7M_CONTROL_FPCA : env->v7m.control[M_REG_S] | V7M_CONTROL_FPCA;
    frameptr += BASIC_FRAME;
    if (!ftype) {
        // The sum must equal the size chosen at entry: 0x20 + 0x48 = 0x68, and with d8-d15 0x20 +
        // 0x48 + 0x40 = 0xa8.
        frameptr += 0x48;
        if (restore_high) {
            frameptr += 0x40;
        }
    }
    if (xpsr & XPSR_SPREALIGN) {
        frameptr |= 4;
    }
    // Must precede arm_xpsr_write(). `frame_sp` refers to r13 or other_sp, and restoring the
    // exception number may swap the two; written afterwards, the value could land in the wrong
    // stack pointer.
    frame_sp = frameptr;

    // The two excluded bits describe the frame and have been used or are used next. GE exists only
    // with the DSP extension.
    uint32_t mask = ~(XPSR_SPREALIGN | XPSR_SFPA);
    if (!arm_feature(env, ARM_FEATURE_THUMB_DSP)) {
        mask &= ~XPSR_GE;
    }
    arm_xpsr_write(env, xpsr, mask);
    // SFPA means something for Secure code alone; on a return to Non-secure state it is left as it
    // is.
    if (env->v7m.secure) {
        env->v7m.control[M_REG_S] = xpsr & XPSR_SFPA ? env->v7m.control[M_REG_S] | V7M_CONTROL_SFPA
                                                     : env->v7m.control[M_REG_S] & ~V7M_CONTROL_SFPA;
    }

    // ARMv7-M finds the mismatch only now, with the old frame gone. So a new frame is pushed and
    // the UsageFault is entered afresh, not tail-chained.
    if (return_to_handler != v7m_in_handler_mode(env)) {
        // ARMv8-M checked this on the stacked xPSR above.
        assert(!arm_feature(env, ARM_FEATURE_V8) && "!arm_feature(env, ARM_FEATURE_V8)");
        env->v7m.cfsr[env->v7m.secure] |= V7M_CFSR_INVPC;
        pend(env, V7M_EXCP_USAGE, false);
        const bool ignore_stackfaults = v7m_push_frame(cpu);
        log_if(LOGMASK_INT, "...taking UsageFault on new stackframe: failed exception return integrity check\n");
        v7m_enter_exception(cpu, excret, false, ignore_stackfaults);
        return;
    }

    arm_clear_exclusive(env);
    arm_recompute_tb_flags(env);
    log_if(LOGMASK_INT, "...successful exception return\n");
}

/// A branch to FNC_RETURN in Non-secure code: back to the Secure caller of BLXNS. False after pending a UsageFault.
bool do_v7m_function_return(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    assert(env->regs[15] >= FNC_RETURN_MIN_MAGIC && "env->regs[15] >= FNC_RETURN_MIN_MAGIC");
    assert(arm_feature(env, ARM_FEATURE_M_SECURITY) && "arm_feature(env, ARM_FEATURE_M_SECURITY)");
    log_if(LOGMASK_INT, "...really v7M secure function return\n");

    const bool thread_process = !v7m_in_handler_mode(env) && (env->v7m.control[M_REG_S] & V7M_CONTROL_SPSEL);
    // Found by Secure SPSEL and the present mode, as BLXNS left its two words on that stack while
    // the CPU now runs Non-secure code.
    uint32_t& frame_sp = v7m_sp_location(env, true, thread_process);
    const uint32_t frameptr = frame_sp;
    const bool privileged = v7m_in_handler_mode(env) || !(env->v7m.control[M_REG_S] & V7M_CONTROL_NPRIV);
    const int mmu_idx = arm_to_core_mmu_idx(v7m_state_priv_mmu_idx(env, true, privileged));

    // Ordinary loads: a fault raises its own exception.
    const uint32_t newpc = cpu_load_mmuidx<uint32_t>(env, frameptr, mmu_idx, 0);
    // Both words are read before any state changes, so a faulting load leaves the Non-secure code
    // as it was.
    const uint32_t newpsr = cpu_load_mmuidx<uint32_t>(env, frameptr + 4, mmu_idx, 0);
    const uint32_t newpsr_exc = newpsr & XPSR_EXCEPTION;

    bool consistent;
    // BLXNS hides the number of a Secure handler from Non-secure code by leaving 1 in its place.
    // So 0 must meet a saved 0, 1 a saved non-zero number, and any other value means that the mode
    // changed in between.
    switch (env->v7m.exception) {
    case 0: consistent = newpsr_exc == 0; break;
    case 1: consistent = newpsr_exc != 0; break;  // what BLXNS left in Handler mode
    default: consistent = false; break;
    }
    if (!consistent) {
        env->v7m.cfsr[env->v7m.secure] |= V7M_CFSR_INVPC;
        pend(env, V7M_EXCP_USAGE, env->v7m.secure);
        log_if(LOGMASK_INT, "...taking INVPC UsageFault: IPSR consistency check failed\n");
        return false;
    }

    // Pops the two words while the reference still names the Secure stack pointer; the next call
    // moves it.
    frame_sp += 8;
    v7m_change_security_state(env, true);
    // Assigned directly, without v7m_set_exception_number(): the check above ensured that zero
    // stays zero and non-zero stays non-zero, so the mode and the active stack do not change.
    env->v7m.exception = newpsr_exc;
    env->v7m.control[M_REG_S] = newpsr & XPSR_SFPA ? env->v7m.control[M_REG_S] | V7M_CONTROL_SFPA
                                                   : env->v7m.control[M_REG_S] & ~V7M_CONTROL_SFPA;
    env->condexec_bits = 0;
    env->thumb = newpc & 1;
    env->regs[15] = newpc & ~1u;
    arm_recompute_tb_flags(env);
    log_if(LOGMASK_INT, "...function return successful\n");
    return true;
}

// ---- Secure gateway ----

void v7m_invep(ARMCPUState* env) {
    env->v7m.sfsr |= V7M_SFSR_INVEP;
    pend(env, V7M_EXCP_SECURE, false);
    log_if(LOGMASK_INT, "...really SecureFault with SFSR.INVEP\n");
}

/// Fetches a halfword of Secure code for the SG check; false after pending the fault that prevents it.
bool v7m_fetch_halfword(ARMCPU* cpu, ARMMMUIdx mmu_idx, uint32_t address, uint16_t* insn) {
    ARMCPUState* env = &cpu->env;
    V8MSecurityAttrs sattrs{};
    v8m_security_lookup(env, address, MMU_INST_FETCH, mmu_idx, true, &sattrs);
    // Looked up for each halfword, since the two may lie in different regions. Both must be Secure
    // and callable from Non-secure code.
    if (!sattrs.ns_callable || sattrs.non_secure) {
        v7m_invep(env);
        return false;
    }
    TranslateResult res{};
    ARMFaultInfo fi{};
    // The fetch uses the MPU of Secure state, but a refusal is charged to the current, Non-secure,
    // state.
    if (get_phys_addr(env, address, MMU_INST_FETCH, mmu_idx, &res, &fi)) {
        env->v7m.cfsr[env->v7m.secure] |= V7M_CFSR_IACCVIOL;
        pend(env, V7M_EXCP_MEM, env->v7m.secure);
        log_if(LOGMASK_INT, "...really MemManage with CFSR.IACCVIOL\n");
        return false;
    }
    MemTxResult txres = MEMTX_OK;
    *insn = address_space_load(arm_address_space(cpu, res.entry.attrs), res.entry.phys_addr, 2, std::endian::little,
                               res.entry.attrs, &txres);
    if (txres != MEMTX_OK) {
        env->v7m.cfsr[M_REG_NS] |= V7M_CFSR_IBUSERR;
        pend(env, V7M_EXCP_BUS, false);
        log_if(LOGMASK_INT, "...really BusFault with CFSR.IBUSERR\n");
        return false;
    }
    return true;
}

/// The word at the top of the Secure stack in use; false after pending the fault that prevents reading it.
bool v7m_load_secure_stack_top(ARMCPU* cpu, uint32_t* value) {
    ARMCPUState* env = &cpu->env;
    const bool process = env->v7m.control[env->v7m.secure] & V7M_CONTROL_SPSEL;
    const uint32_t sp = process ? env->v7m.other_ss_psp : env->v7m.other_ss_msp;
    const ARMMMUIdx mmu_idx = v7m_state_priv_mmu_idx(env, true, !(env->v7m.control[M_REG_S] & V7M_CONTROL_NPRIV));

    TranslateResult res{};
    ARMFaultInfo fi{};
    if (get_phys_addr(env, sp, MMU_DATA_LOAD, mmu_idx, &res, &fi)) {
        if (fi.type == ARMFault_SecureFault) {
            env->v7m.sfsr |= V7M_SFSR_AUVIOL | V7M_SFSR_SFARVALID;
            env->v7m.sfar = sp;
            pend(env, V7M_EXCP_SECURE, false);
            log_if(LOGMASK_INT, "...SecureFault during stack word read\n");
        } else {
            env->v7m.cfsr[M_REG_S] |= V7M_CFSR_DACCVIOL | V7M_CFSR_MMARVALID;
            env->v7m.mmfar[M_REG_S] = sp;
            pend(env, V7M_EXCP_MEM, false);
            log_if(LOGMASK_INT, "...MemManageFault during stack word read\n");
        }
        return false;
    }
    MemTxResult txres = MEMTX_OK;
    *value = address_space_load(arm_address_space(cpu, res.entry.attrs), res.entry.phys_addr, 4, std::endian::little,
                                res.entry.attrs, &txres);
    if (txres != MEMTX_OK) {
        env->v7m.cfsr[M_REG_NS] |= V7M_CFSR_PRECISERR | V7M_CFSR_BFARVALID;
        env->v7m.bfar = sp;
        pend(env, V7M_EXCP_BUS, false);
        log_if(LOGMASK_INT, "...BusFault during stack word read\n");
        return false;
    }
    return true;
}

/// Non-secure code ran into Secure non-secure-callable memory: true when that was an SG, which it executed.
bool v7m_handle_execute_nsc(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    assert(!env->v7m.secure && "!env->v7m.secure");
    assert(arm_feature(env, ARM_FEATURE_M_SECURITY) && "arm_feature(env, ARM_FEATURE_M_SECURITY)");

    // SG is fetched as Secure code, with the privilege that Secure state would have in the present
    // mode, because NPRIV is banked.
    const bool privileged = v7m_in_handler_mode(env) || !(env->v7m.control[M_REG_S] & V7M_CONTROL_NPRIV);
    const ARMMMUIdx mmu_idx = v7m_state_priv_mmu_idx(env, true, privileged);
    const uint32_t pc = env->regs[15];

    uint16_t insn;
    if (!v7m_fetch_halfword(cpu, mmu_idx, pc, &insn)) {
        return false;
    }
    // SG exists in Thumb state only. The first halfword is judged before the second is fetched, so
    // other code raises INVEP without a further access.
    if (!env->thumb || insn != SG_HALFWORD) {
        v7m_invep(env);
        return false;
    }
    if (!v7m_fetch_halfword(cpu, mmu_idx, pc + 2, &insn)) {
        return false;
    }
    if (insn != SG_HALFWORD) {
        v7m_invep(env);
        return false;
    }
    log_if(LOGMASK_INT, "...really an SG instruction at 0x%08x, executing it\n", pc);

    // The stack word is read even when CCR_S.TRD is clear, so an unreadable Secure stack faults at
    // the gateway in either case.
    if (cpu_isar_feature(aa32_m_sec_state, env) && !v7m_in_handler_mode(env)) {
        uint32_t top;
        if (!v7m_load_secure_stack_top(cpu, &top)) {
            return false;
        }
        // With CCR_S.TRD, Thread mode may not enter Secure code over a stack that holds an exception frame.
        if ((env->v7m.ccr[M_REG_S] & V7M_CCR_TRD) &&
            ((top & ~1u) == INTEGRITY_SIGNATURE || !(env->v7m.control[M_REG_S] & V7M_CONTROL_NPRIV))) {
            v7m_invep(env);
            return false;
        }
    }

    // A clear bit 0 in LR records that the caller was Non-secure, for the Secure function's
    // return.
    env->regs[14] &= ~1u;
    env->v7m.control[M_REG_S] &= ~V7M_CONTROL_SFPA;
    v7m_change_security_state(env, true);
    // Together with the lines around it this is the whole effect of SG: Secure state, no IT block,
    // and execution going on after the 4-byte instruction.
    env->condexec_bits = 0;
    env->regs[15] += 4;
    arm_recompute_tb_flags(env);
    return true;
}

// ---- Dispatch ----

/// Turns the fault of a prefetch or data abort into the M-profile fault; false when an SG ran instead.
bool v7m_pend_abort(ARMCPU* cpu, bool is_prefetch) {
    ARMCPUState* env = &cpu->env;
    const bool secure = env->v7m.secure;
    const uint32_t address = env->exception.vaddress;
    log_if(LOGMASK_INT, "...at fault address 0x%x\n", address);

    // Only the low four bits of the fault status are examined; the two M-profile kinds have values
    // of their own there.
    switch (env->exception.fsr & 0xf) {
    case 0xf:  // ARMFault_NSCEntry
        // Inverted: an SG that ran leaves nothing to take, while a refused one has pended its own
        // fault.
        return !v7m_handle_execute_nsc(cpu);
    case 0xe:  // ARMFault_SecureFault
        if (!is_prefetch) {
            // The address of a data access is known, as it is when stacking meets the same violation.
            env->v7m.sfsr |= V7M_SFSR_AUVIOL | V7M_SFSR_SFARVALID;
            env->v7m.sfar = address;
            log_if(LOGMASK_INT, "...really SecureFault with SFSR.AUVIOL\n");
        } else if (secure) {
            env->v7m.sfsr |= V7M_SFSR_INVTRAN;
            log_if(LOGMASK_INT, "...really SecureFault with SFSR.INVTRAN\n");
        } else {
            env->v7m.sfsr |= V7M_SFSR_INVEP;
            log_if(LOGMASK_INT, "...really SecureFault with SFSR.INVEP\n");
        }
        pend(env, V7M_EXCP_SECURE, false);
        return true;
    case 0x8:  // external abort
        if (is_prefetch) {
            env->v7m.cfsr[M_REG_NS] |= V7M_CFSR_IBUSERR;
            log_if(LOGMASK_INT, "...with CFSR.IBUSERR\n");
        } else {
            env->v7m.cfsr[M_REG_NS] |= V7M_CFSR_PRECISERR | V7M_CFSR_BFARVALID;
            env->v7m.bfar = address;
            log_if(LOGMASK_INT, "...with CFSR.PRECISERR and BFAR 0x%x\n", address);
        }
        pend(env, V7M_EXCP_BUS, false);
        return true;
    case 0x1:  // alignment
        log_if(LOGMASK_INT, "...really UsageFault with UFSR.UNALIGNED\n");
        env->v7m.cfsr[secure] |= V7M_CFSR_UNALIGNED;
        pend(env, V7M_EXCP_USAGE, secure);
        return true;
    // DACCVIOL comes with the address in MMFAR; for a fetch the stacked PC is the address, so none
    // is recorded.
    default:  // the MPU refused
        if (is_prefetch) {
            env->v7m.cfsr[secure] |= V7M_CFSR_IACCVIOL;
            log_if(LOGMASK_INT, "...with CFSR.IACCVIOL\n");
        } else {
            env->v7m.cfsr[secure] |= V7M_CFSR_DACCVIOL | V7M_CFSR_MMARVALID;
            env->v7m.mmfar[secure] = address;
            log_if(LOGMASK_INT, "...with CFSR.DACCVIOL and MMFAR 0x%x\n", address);
        }
        pend(env, V7M_EXCP_MEM, secure);
        return true;
    }
}

// UsageFault is banked, so the status bit and the pended exception must name the same state, or
// the handler would find no cause.
void pend_usage_fault(ARMCPUState* env, bool secure, uint32_t cfsr_bit) {
    pend(env, V7M_EXCP_USAGE, secure);
    env->v7m.cfsr[secure] |= cfsr_bit;
}

/// Locked up, the CPU waits at the lockup address for what may move it on.
void v7m_rest_in_lockup(ARMCPU* cpu) {
    // The halt request keeps the vCPU idle; v7m_lockup_has_work() tells when something may wake
    // it.
    cpu->env.regs[15] = V7M_LOCKUP_PC;
    cpu_raise_interrupt(cpu, CPU_INTERRUPT_HALT);
}

// First turns the raised exception into a pended one, then does a common entry that takes whatever
// the NVIC ranks highest, which need not be the one pended here. Cases that complete without an
// entry return early.
void v7m_dispatch_exception(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const bool secure = env->v7m.secure;
    const int excp = cpu->exception_index;

    log_taken_exception(cpu);
    switch (excp) {
    case EXCP_UDEF: pend_usage_fault(env, secure, V7M_CFSR_UNDEFINSTR); break;
    case EXCP_NOCP:
        // A trap by NSACR is taken by Secure state.
        pend_usage_fault(env, env->exception.target_el == 3 ? true : secure, V7M_CFSR_NOCP);
        break;
    case EXCP_INVSTATE: pend_usage_fault(env, secure, V7M_CFSR_INVSTATE); break;
    case EXCP_STKOF: pend_usage_fault(env, secure, V7M_CFSR_STKOF); break;
    case EXCP_UNALIGNED: pend_usage_fault(env, secure, V7M_CFSR_UNALIGNED); break;
    case EXCP_DIVBYZERO: pend_usage_fault(env, secure, V7M_CFSR_DIVBYZERO); break;
    case EXCP_LSERR:
        pend(env, V7M_EXCP_SECURE, false);
        env->v7m.sfsr |= V7M_SFSR_LSERR;
        break;
    case EXCP_SVC: pend(env, V7M_EXCP_SVC, secure); break;
    case EXCP_PREFETCH_ABORT:
    case EXCP_DATA_ABORT:
        if (!v7m_pend_abort(cpu, excp == EXCP_PREFETCH_ABORT)) {
            return;
        }
        break;
    case EXCP_SEMIHOST: arm_handle_semihosting(cpu); return;
    case EXCP_BKPT:
        env->v7m.dfsr |= V7M_DFSR_BKPT;
        pend(env, V7M_EXCP_DEBUG, false);
        break;
    // There is nothing to pend: the entry below takes what the NVIC already holds.
    case EXCP_IRQ:
    case EXCP_LAZYFP: break;
    case EXCP_EXCEPTION_EXIT:
        if (env->regs[15] >= EXC_RETURN_MIN_MAGIC) {
            // From Thread mode a branch to these addresses does nothing at all.
            if (v7m_in_handler_mode(env)) {
                do_v7m_exception_exit(cpu);
            }
            return;
        }
        // A failed function return has pended a UsageFault, so it goes on to the entry like any
        // other fault.
        if (do_v7m_function_return(cpu)) {
            return;
        }
        break;
    default: cpu_abort(cpu, "Unhandled exception 0x%x\n", excp);
    }

    // LR is built before stacking, from the interrupted code's state. On ARMv8-M,
    // v7m_enter_exception() fills in ES and SPSEL once the target is known: Secure Thread code
    // without FP state starts as 0xffffffa0 | 0x40 | 0x10 | 8 = 0xfffffff8.
    uint32_t lr;
    if (arm_feature(env, ARM_FEATURE_V8)) {
        lr = 0xffffffa0 | (env->v7m.secure ? EXC_RETURN_S : 0);
    } else {
        // ARMv7-M has its final value here: 0xfffffffd from Thread mode on the process stack
        // without FP state, 0xfffffff9 on the main stack and 0xfffffff1 from Handler mode.
        lr = 0xffffffe1 | (env->v7m.control[M_REG_NS] & V7M_CONTROL_SPSEL ? EXC_RETURN_SPSEL : 0);
    }
    if (!(env->v7m.control[M_REG_S] & V7M_CONTROL_FPCA)) {
        lr |= EXC_RETURN_FTYPE;
    }
    if (!v7m_in_handler_mode(env)) {
        lr |= EXC_RETURN_MODE;
    }
    // Checked again, because pending a fault may itself have caused lockup.
    if (env->v7m.lockup) {
        // The fault just pended could not be taken: nothing is stacked.
        return;
    }

    const bool ignore_stackfaults = v7m_push_frame(cpu);
    v7m_enter_exception(cpu, lr, false, ignore_stackfaults);
}

}  // namespace

// The entry point for every exception, wrapped in the handling of lockup. While locked up only
// EXCP_IRQ gets through; anything else puts PC back to the lockup address and halts again.
void arm_v7m_cpu_do_interrupt(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (env->v7m.lockup) {
        if (cpu->exception_index != EXCP_IRQ) {
            v7m_rest_in_lockup(cpu);
            return;
        }
        // An exception that preempts the locked-up priority ends lockup; it returns to the lockup address.
        env->v7m.lockup = 0;
        log_if(LOGMASK_INT, "...leaving lockup\n");
    }
    v7m_dispatch_exception(cpu);
    // The dispatch itself may have ended in lockup, for instance through a fault that could not be
    // escalated any further.
    if (env->v7m.lockup) {
        v7m_rest_in_lockup(cpu);
    }
}

void v7m_enter_lockup(ARMCPU* cpu, const char* reason) {
    // The exchange reports the lockup once: calls made while already locked up change nothing and
    // do not notify again.
    if (!std::exchange(cpu->env.v7m.lockup, 1)) {
        guest_cpu_locked_up(cpu, reason);
    }
}

// An asserted interrupt line is not enough: the NVIC must also agree that something pending can
// preempt the locked-up priority, or the vCPU would wake just to halt again.
bool v7m_lockup_has_work(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    return (cpu_interrupt_request(cpu) & CPU_INTERRUPT_HARD) && env->nvic_ops->can_take_pending(env->nvic);
}

}  // namespace zova
