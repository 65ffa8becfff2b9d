// Run-time helpers of the iwMMXt media unit of XScale cores: lane arithmetic on 64-bit values of eight bytes, four
// halfwords or two words (element 0 lowest).
//
// The forms that take the CPU state replace wCASF with the N and Z flags of every element of their result: element
// i of a result of n elements has its N flag at bit (32 / n) * (i + 1) - 1 and its Z flag just below. No helper
// here saturates: the saturating names give the results of the modular ones, and the packs keep the low half of
// each element.

#pragma once

#include <cstdint>

#include "jit/tcg/helper.h"

namespace zova {

struct ARMCPUState;

// clang-format off
// Element-wise on a and b: compares give all ones or zero.
ZOVA_HELPER(iwmmxt_cmpeqb, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_cmpeqw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_cmpeql, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_cmpgtsb, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_cmpgtsw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_cmpgtsl, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_cmpgtub, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_cmpgtuw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_cmpgtul, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_minsb, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_minsw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_minsl, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_minub, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_minuw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_minul, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_maxsb, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_maxsw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_maxsl, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_maxub, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_maxuw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_maxul, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_addnb, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_addnw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_addnl, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_addub, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_adduw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_addul, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_addsb, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_addsw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_addsl, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_subnb, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_subnw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_subnl, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_subub, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_subuw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_subul, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_subsb, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_subsw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_subsl, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
/// Unsigned averages, rounded up with the 1 forms; they set only Z flags.
ZOVA_HELPER(iwmmxt_avgb0, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_avgb1, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_avgw0, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_avgw1, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
/// The low half of each element of a, then of b.
ZOVA_HELPER(iwmmxt_packuw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_packul, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_packuq, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_packsw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_packsl, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_packsq, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
/// The elements of the low or high halves of a and b interleaved, a first.
ZOVA_HELPER(iwmmxt_unpacklb, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_unpacklw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_unpackll, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_unpackhb, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_unpackhw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_unpackhl, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint64_t b));

/// The elements of the low or high half of a, widened with zeros or with their sign.
ZOVA_HELPER(iwmmxt_unpacklub, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpackluw, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpacklul, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpacklsb, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpacklsw, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpacklsl, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpackhub, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpackhuw, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpackhul, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpackhsb, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpackhsw, 0, uint64_t, (ARMCPUState* env, uint64_t a));
ZOVA_HELPER(iwmmxt_unpackhsl, 0, uint64_t, (ARMCPUState* env, uint64_t a));

/// Shifts of each element by n: the counts are taken modulo 64, except that of the halfword arithmetic shift, which
/// is taken modulo 32. The rotates rotate within the element.
ZOVA_HELPER(iwmmxt_srlw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_srll, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_srlq, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_sraw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_sral, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_sraq, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_sllw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_slll, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_sllq, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_rorw, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_rorl, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
ZOVA_HELPER(iwmmxt_rorq, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));
/// Halfword i of the result is halfword (n >> 2i) & 3 of a.
ZOVA_HELPER(iwmmxt_shufh, 0, uint64_t, (ARMCPUState* env, uint64_t a, uint32_t n));

/// Sums of the products of halfword pairs into words; products of halfwords, low or high half; sums of absolute
/// differences; sums of all four halfword products, modulo 2^32.
ZOVA_HELPER(iwmmxt_maddsq, 0, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_madduq, 0, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_mulslw, 0, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_mulshw, 0, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_mululw, 0, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_muluhw, 0, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_sadb, 0, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_sadw, 0, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_macsw, 0, uint64_t, (uint64_t a, uint64_t b));
ZOVA_HELPER(iwmmxt_macuw, 0, uint64_t, (uint64_t a, uint64_t b));

/// Bytes n to n + 7 of b:a.
ZOVA_HELPER(iwmmxt_align, 0, uint64_t, (uint64_t a, uint64_t b, uint32_t n));
/// x with the field mask << n replaced by a.
ZOVA_HELPER(iwmmxt_insr, 0, uint64_t, (uint64_t x, uint32_t a, uint32_t mask, uint32_t n));
/// The wCASF value of the N and Z flags of a 64-bit value, as a CPSR has them.
ZOVA_HELPER(iwmmxt_setpsr_nz, 0, uint32_t, (uint64_t a));
/// The low byte, halfword or word of a in every element.
ZOVA_HELPER(iwmmxt_bcstb, 0, uint64_t, (uint32_t a));
ZOVA_HELPER(iwmmxt_bcstw, 0, uint64_t, (uint32_t a));
ZOVA_HELPER(iwmmxt_bcstl, 0, uint64_t, (uint32_t a));
/// The sum of the unsigned elements of a.
ZOVA_HELPER(iwmmxt_addcb, 0, uint64_t, (uint64_t a));
ZOVA_HELPER(iwmmxt_addcw, 0, uint64_t, (uint64_t a));
ZOVA_HELPER(iwmmxt_addcl, 0, uint64_t, (uint64_t a));
/// The top bit of each element, gathered from bit 0 up.
ZOVA_HELPER(iwmmxt_msbb, 0, uint32_t, (uint64_t a));
ZOVA_HELPER(iwmmxt_msbw, 0, uint32_t, (uint64_t a));
ZOVA_HELPER(iwmmxt_msbl, 0, uint32_t, (uint64_t a));
/// The accumulator c plus the signed product of a and b cut to 32 bits, plus both signed halfword products, or plus
/// that of the low halfwords.
ZOVA_HELPER(iwmmxt_muladdsl, 0, uint64_t, (uint64_t c, uint32_t a, uint32_t b));
ZOVA_HELPER(iwmmxt_muladdsw, 0, uint64_t, (uint64_t c, uint32_t a, uint32_t b));
ZOVA_HELPER(iwmmxt_muladdswl, 0, uint64_t, (uint64_t c, uint32_t a, uint32_t b));

// clang-format on

}  // namespace zova
