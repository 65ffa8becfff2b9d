// The run-time helpers that belong to the CPU core: block flags, debug exceptions, SME modes and M profile.

#pragma once

#include <cstdint>

#include "jit/tcg/helper.h"

namespace zova {

struct ARMCPUState;

// Recompute the cached block flags in a known execution state; the "newel" forms also find the level.
// They read none of the state that is kept in TCG globals.
ZOVA_HELPER(rebuild_hflags_a64, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState * env, int el));
/// After a change of PSTATE or SVCR alone (see arm_rebuild_tb_flags_after_pstate()).
ZOVA_HELPER(rebuild_hflags_a64_pstate, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState * env, int el));
ZOVA_HELPER(rebuild_hflags_a32, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState * env, int el));
ZOVA_HELPER(rebuild_hflags_m32, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState * env, int el));
ZOVA_HELPER(rebuild_hflags_a32_newel, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState * env));
ZOVA_HELPER(rebuild_hflags_m32_newel, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState * env));

ZOVA_HELPER(exception_bkpt_insn, TCG_CALL_NO_RETURN, void, (ARMCPUState * env, uint32_t syndrome));
ZOVA_HELPER(exception_swstep, TCG_CALL_NO_RETURN, void, (ARMCPUState * env, uint32_t syndrome));
/// Raises the breakpoint's exception where an address mismatch breakpoint stops the AArch32 instruction at `pc`,
/// restoring the PC itself.
ZOVA_HELPER(check_breakpoint_mismatch, TCG_CALL_NO_WRITE_GLOBALS, void, (ARMCPUState * env, uint32_t pc));

ZOVA_HELPER(vfp_get_fpscr, 0, uint32_t, (ARMCPUState * env));
ZOVA_HELPER(vfp_set_fpscr, 0, void, (ARMCPUState * env, uint32_t value));

// Write PSTATE.SM or PSTATE.ZA, 0 or 1, with the clearing that a change brings. The caller recomputes the block flags.
ZOVA_HELPER(set_pstate_sm, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState * env, uint32_t value));
ZOVA_HELPER(set_pstate_za, TCG_CALL_NO_READ_GLOBALS, void, (ARMCPUState * env, uint32_t value));

ZOVA_HELPER(v7m_mrs, 0, uint32_t, (ARMCPUState * env, uint32_t sysm));
/// `mask_and_sysm` has the instruction's mask in bits 11 to 8.
ZOVA_HELPER(v7m_msr, 0, void, (ARMCPUState * env, uint32_t mask_and_sysm, uint32_t value));
ZOVA_HELPER(v7m_bxns, 0, void, (ARMCPUState * env, uint32_t target));
/// r15 already holds the address of the next instruction.
ZOVA_HELPER(v7m_blxns, 0, void, (ARMCPUState * env, uint32_t target));
/// `op` has the instruction's T in bit 0 and its A in bit 1.
ZOVA_HELPER(v7m_tt, 0, uint32_t, (ARMCPUState * env, uint32_t address, uint32_t op));
ZOVA_HELPER(v7m_preserve_fp_state, 0, void, (ARMCPUState * env));
ZOVA_HELPER(v7m_vlstm, 0, void, (ARMCPUState * env, uint32_t address));
ZOVA_HELPER(v7m_vlldm, 0, void, (ARMCPUState * env, uint32_t address));

}  // namespace zova
