// The CPU state that translated code depends on, packed into the two words that key a block.
// Most fields are cached in env->hflags; those marked "live" are added at each lookup.

#pragma once

#include <cstdint>

#include "arm/cpu/psr.h"
#include "arm/cpu/state.h"
#include "base/util/bitfield.h"
#include "jit/exec/translation_block.h"

namespace zova {

/// The first word, in every state.
namespace tb_flag {
constexpr BitField AARCH64_STATE{0};
constexpr BitField SS_ACTIVE{1};
constexpr BitField PSTATE_SS{2};  // live
constexpr BitField BE_DATA{3};
constexpr BitField MMUIDX{4, 4};    ///< The core index.
constexpr BitField FPEXC_EL{8, 2};  ///< Where FP and SIMD instructions trap to, or 0.
constexpr BitField ALIGN_MEM{10};
constexpr BitField PSTATE_IL{11};
}  // namespace tb_flag

/// The second word in AArch32, on every profile.
namespace tb_flag_32 {
constexpr BitField THUMB{23};        // live
constexpr BitField CONDEXEC{24, 8};  // live
}  // namespace tb_flag_32

/// The second word in AArch32 on A and R profile.
namespace tb_flag_a32 {
constexpr BitField VECLEN{0, 3};       // live
constexpr BitField VECSTRIDE{3, 2};    // live
constexpr BitField XSCALE_CPAR{5, 2};  // live
constexpr BitField VFPEN{7};           // partly live
constexpr BitField SCTLR_B{8};
constexpr BitField HSTR_ACTIVE{9};
constexpr BitField NS{10};  ///< MRC and MCR reach the Non-secure bank.
constexpr BitField SME_TRAP_NONSTREAMING{11};
/// Before ARMv8: the Advanced SIMD instructions that are not also FP instructions are undefined (CPACR.ASEDIS).
constexpr BitField ASIMD_UNDEF{12};
/// Before ARMv8: D16 to D31 cannot be named, as on a unit of 16 D registers (CPACR.D32DIS).
constexpr BitField D32_HIDDEN{13};
/// Before ARMv8: the Advanced SIMD instructions that are not also FP instructions trap to Hyp mode (HCPTR.TASE).
constexpr BitField ASIMD_TRAP_EL2{14};
/// The FP unit traps to EL2 and EL2 is AArch32: the trap goes to Hyp mode, whose syndrome says what was trapped.
constexpr BitField FP_TRAP_HYP{15};
/// ARMv8: SETEND is undefined at this level (SCTLR.SED of its regime, or HSCTLR.SED in Hyp mode).
constexpr BitField SETEND_UNDEF{16};
/// An address mismatch breakpoint is enabled: each instruction first asks whether it stops there.
constexpr BitField BP_MISMATCH{17};
/// ARMv8: IT may make only one 16-bit instruction of the permitted kinds conditional (SCTLR.ITD of the regime, or
/// HSCTLR.ITD in Hyp mode).
constexpr BitField IT_DISABLED{18};
}  // namespace tb_flag_a32

/// The second word on M profile.
namespace tb_flag_m32 {
constexpr BitField HANDLER{0};
constexpr BitField STACKCHECK{1};
constexpr BitField LSPACT{2};              // live
constexpr BitField NEW_FP_CTXT_NEEDED{3};  // live
constexpr BitField FPCCR_S_WRONG{4};       // live
/// Live: the CPU has MVE, VPR is zero and LTPSIZE is 4, so that no lane is predicated.
constexpr BitField MVE_NO_PRED{5};
constexpr BitField SECURE{6};
}  // namespace tb_flag_m32

/// The second word in AArch64.
namespace tb_flag_a64 {
constexpr BitField TBII{0, 2};  ///< Top byte ignored in instruction addresses, for each range.
constexpr BitField SVEEXC_EL{2, 2};
constexpr BitField VL{4, 4};  ///< The vector length in quadwords less one; the streaming one while PSTATE.SM is set.
constexpr BitField PAUTH_ACTIVE{8};
constexpr BitField BT{9};
constexpr BitField BTYPE{10, 2};  // live
constexpr BitField TBID{12, 2};   ///< Top byte ignored in data addresses, for each range.
constexpr BitField UNPRIV{14};    ///< LDTR and STTR act as EL0.
constexpr BitField ATA{15};
constexpr BitField TCMA{16, 2};
constexpr BitField MTE_ACTIVE{18};
constexpr BitField MTE0_ACTIVE{19};  ///< Tag checks apply to LDTR and STTR.
constexpr BitField SMEEXC_EL{20, 2};
constexpr BitField PSTATE_SM{22};
constexpr BitField PSTATE_ZA{23};
constexpr BitField SVL{24, 4};
constexpr BitField SME_TRAP_NONSTREAMING{28};
/// Live: FPCR rounds to nearest and flushes no inputs, the modes in which the host's unit computes double-precision
/// arithmetic for the soft-float operations. A block's own code cannot change them: a write of FPCR ends it.
constexpr BitField FP_HOST_MODES{29};
/// DC ZVA and the tag-setting DC operations are allowed at this EL: their access check is decided by translation.
constexpr BitField ZVA_ALLOWED{30};
/// At EL1, HCR_EL2.TVM and TRVM: the virtual-memory controls' writes and reads trap to EL2.
constexpr BitField TVM{31};
constexpr BitField TRVM{32};
/// PSTATE.SP: the stack pointer is SP_ELx, and SP_EL0 can be reached as a register.
constexpr BitField SP_ELX{33};
/// SCTLR_ELx.nAA, with LSE2: an ordered load or store may cross 16 aligned bytes without an alignment fault.
constexpr BitField NAA{34};
/// With PAUTH_ACTIVE: at this EL the signing and authenticating instructions whose key is enabled trap to EL2 or EL3.
constexpr BitField PAUTH_TRAPS{35};
}  // namespace tb_flag_a64

/// Whether the FPCR status has the modes of tb_flag_a64::FP_HOST_MODES.
inline bool arm_fp_host_modes(const ARMCPUState* env) {
    const FloatStatus& status = env->vfp.fp_status;
    return status.rounding_mode == float_round_ties_even && !status.flush_denormal_inputs;
}

/// The core MMU index of the current data accesses.
inline int arm_cpu_mmu_index(const ARMCPUState* env) { return tb_flag::MMUIDX.get(env->hflags.flags); }

/// Must follow every change to an input of the cached flags.
void arm_recompute_tb_flags(ARMCPUState* env);

/// The cached flags of AArch64 at `el`, the current level, for an exception's entry or return to it, which has set
/// PSTATE, DAIF and the level, or for a change of PSTATE, DAIF or SVCR alone. A key that one of the last such changes
/// at `el` built serves again where those and SVCR are as it found them and no key was built otherwise since: the
/// system registers that a key depends on change only where one is.
void arm_rebuild_hflags_el_change(ARMCPUState* env, int el);

/// As arm_recompute_tb_flags(), after a change of PSTATE, DAIF or SVCR alone: the keys kept for the levels, which
/// compare those, serve on, and in AArch64 the key may be one of them (see arm_rebuild_hflags_el_change()).
void arm_rebuild_tb_flags_after_pstate(ARMCPUState* env);

TbCpuState aarch32_get_tb_cpu_state(const ARMCPUState* env);

/// The key of the block that runs next: the cached flags with the live ones added. Every block lookup calls this.
inline TbCpuState arm_get_tb_cpu_state(const ARMCPUState* env) {
    TbCpuState key;
    if (tb_flag::AARCH64_STATE.get(env->hflags.flags)) [[likely]] {
        // BTYPE stays zero on a CPU without branch target identification.
        key = {env->pc,
               env->hflags.flags2 | tb_flag_a64::BTYPE.make(env->btype) |
                   tb_flag_a64::FP_HOST_MODES.make(arm_fp_host_modes(env)),
               env->hflags.flags};
    } else {
        key = aarch32_get_tb_cpu_state(env);
    }
    if (tb_flag::SS_ACTIVE.get(key.flags) && (env->pstate & PSTATE_SS)) [[unlikely]] {
        key.flags |= tb_flag::PSTATE_SS.mask();
    }
    return key;
}

/// The pc with the top byte taken off where the current regime ignores it in instruction addresses, as a jump to a
/// register in AArch64 state leaves it; in AArch32 state, the pc as it is.
uint64_t arm_untagged_pc(const ARMCPUState* env, uint64_t pc);

/// The third word recorded for each instruction is its data-abort syndrome, shifted right by this much.
constexpr unsigned ARM_INSN_START_SYNDROME_SHIFT = 14;

}  // namespace zova
