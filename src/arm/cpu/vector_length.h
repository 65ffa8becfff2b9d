// SVE and SME: the vector length and the traps of each exception level, and streaming mode.
// A "vq" is a length in 128-bit quadwords, and a "vqm1" is one less, as ZCR_ELx.LEN has it.

#pragma once

#include <cstdint>

namespace zova {

struct ARMCPUState;

/// The length that `el` gets: the streaming one if `sm`.
uint32_t sve_vqm1_for_el_sm(const ARMCPUState* env, int el, bool sm);
/// The length that `el` gets with PSTATE.SM as it is.
uint32_t sve_vqm1_current_sm(const ARMCPUState* env, int el);
/// As sve_vqm1_for_el_sm(), but 0 where the instructions trap.
uint32_t sve_vqm1_if_enabled(const ARMCPUState* env, int el, bool sm);

/// The level that the instructions at `el` trap to, or 0.
int sve_trap_el(const ARMCPUState* env, int el);
int sme_trap_el(const ARMCPUState* env, int el);

/// Whether streaming mode at `el` may use the whole A64 instruction set.
bool sme_full_a64_allowed(const ARMCPUState* env, int el);

/// Clears the vector and predicate registers beyond `vq`. Helpers rely on those bits being zero.
void aarch64_sve_narrow_vq(ARMCPUState* env, unsigned vq);

/// For exception entry and return. `el0_a64` is the width of EL0, if either level is that.
void sve_adjust_on_el_change(ARMCPUState* env, int old_el, int new_el, bool el0_a64);

/// Zeroes the Z and P registers and FFR, and sets FPSR to 0x0800009f. FPCR is kept.
void arm_clear_sve_state(ARMCPUState* env);

}  // namespace zova
