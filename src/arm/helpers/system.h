// Run-time helpers of both execution states that raise exceptions, wait, or reach system registers.
// Unless one says otherwise, the guest's PC must be up to date before it is called.

#pragma once

#include "jit/tcg/helper.h"

namespace zova {

struct ARMCPRegInfo;
struct ARMCPUState;

/// Whether an AArch64 encoding is among those set aside for identification registers.
constexpr bool sysreg_in_id_space(int op0, int op1, int crn, int crm) {
    return op0 == 3 && (op1 == 0 || op1 == 1 || op1 == 3) && crn == 0 && crm < 8;
}

// clang-format off
ZOVA_HELPER(exception_internal, TCG_CALL_NO_RETURN, void, (ARMCPUState* env, uint32_t excp));
ZOVA_HELPER(exception_with_syndrome, TCG_CALL_NO_RETURN, void, (ARMCPUState* env, uint32_t excp, uint32_t syndrome));
ZOVA_HELPER(exception_with_syndrome_el, TCG_CALL_NO_RETURN, void,
            (ARMCPUState* env, uint32_t excp, uint32_t syndrome, uint32_t target_el));
/// An SVC's exception, entered where it can be without leaving guest code: the block then goes on with a lookup of
/// the vector's block. Where it cannot, it leaves for the loop, as exception_with_syndrome does.
ZOVA_HELPER(svc, 0, void, (ARMCPUState* env, uint32_t syndrome));
ZOVA_HELPER(exception_pc_alignment, TCG_CALL_NO_RETURN, void, (ARMCPUState* env, uint64_t pc));

/// These raise the exception that takes the place of an HVC or SMC which is disabled or trapped.
ZOVA_HELPER(pre_hvc, 0, void, (ARMCPUState* env));
ZOVA_HELPER(pre_smc, 0, void, (ARMCPUState* env, uint32_t syndrome));

/// The PC is already that of the next instruction. Returns if there is work to do.
ZOVA_HELPER(wfi, 0, void, (ARMCPUState* env, uint32_t insn_len));
/// The same in AArch32 state, where the IT state is already the next instruction's: `it_state` is the WFI's own,
/// which a trap puts back so that the exception reports it, in the syndrome's condition and in the saved PSTATE.
ZOVA_HELPER(wfi_aa32, 0, void, (ARMCPUState* env, uint32_t insn_len, uint32_t it_state));
/// These two give other vCPUs a turn, and do not return.
ZOVA_HELPER(wfe, 0, void, (ARMCPUState* env));
ZOVA_HELPER(yield, 0, void, (ARMCPUState* env));
/// A DSB that finds flushes of other vCPUs' TLBs that this one asked for and that may not be done yet: asks for the
/// wait, and leaves guest code for it. The DSB runs again afterwards, and then has nothing left to wait for.
ZOVA_HELPER(dsb_wait, TCG_CALL_NO_RETURN, void, (ARMCPUState* env));
/// ESB: defers a pending virtual SError that is masked. Does not need the PC.
ZOVA_HELPER(vesb, 0, void, (ARMCPUState* env));

ZOVA_HELPER(access_check_cp_reg, 0, void,
            (ARMCPUState* env, const ARMCPRegInfo* ri, uint32_t syndrome, uint32_t is_read));
/// An AArch32 CP15 access at EL1 to a register that EL1 may not reach, or to an encoding that has none: traps to EL2
/// by HSTR_EL2's bit for `major` (CRn, or CRm of a 64-bit move), before the undefined instruction exception that the
/// access takes otherwise.
ZOVA_HELPER(hstr_access_check, 0, void, (ARMCPUState* env, uint32_t major, uint32_t syndrome));
/// An access at EL1 to the space of implementation-defined registers, found or not, in either state: traps to EL2
/// on HCR_EL2.TIDCP, with the syndrome of a trapped register access.
ZOVA_HELPER(impdef_access_check, 0, void, (ARMCPUState* env, uint32_t syndrome));
/// These call the register's hook, and need the PC only if it has ARM_CP_RAISES_EXC.
ZOVA_HELPER(get_cp_reg, 0, uint32_t, (ARMCPUState* env, const ARMCPRegInfo* ri));
ZOVA_HELPER(set_cp_reg, 0, void, (ARMCPUState* env, const ARMCPRegInfo* ri, uint32_t value));
ZOVA_HELPER(get_cp_reg64, 0, uint64_t, (ARMCPUState* env, const ARMCPRegInfo* ri));
ZOVA_HELPER(set_cp_reg64, 0, void, (ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value));

/// Faults as an access would, to a range that may cross into a second page. Does not need the PC.
ZOVA_HELPER(probe_access, TCG_CALL_NO_WRITE_GLOBALS, void,
            (ARMCPUState* env, uint64_t addr, uint32_t access_type, uint32_t mmu_idx, uint32_t size));
// clang-format on

}  // namespace zova
