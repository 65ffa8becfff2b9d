// Emitters of ops on host vectors, for the `fniv` expansions of gvec.h.
//
// An op has the length of its destination; its sources may be longer. `vece` is the element size, MO_8 to
// MO_64. Moves, loads, stores, duplication and the bitwise ops can always be emitted. Any other op must be
// named in the `opt_opc` of the expansion that emits it, which is then used only where the host can do it.

#pragma once

#include <initializer_list>

#include "jit/tcg/opcode.h"
#include "jit/tcg/value.h"

namespace zova {

struct TCGLabel;

/// A set of vector opcodes: {TCGOpcode::add_vec, TCGOpcode::cmp_vec}.
class TCGVecOpList {
public:
    constexpr TCGVecOpList() = default;
    constexpr TCGVecOpList(std::initializer_list<TCGOpcode> opcodes) {
        for (TCGOpcode opc : opcodes) {
            const unsigned bit = unsigned(opc) - FIRST;
            bits_[bit / 64] |= uint64_t{1} << bit % 64;
        }
    }

    template <class Predicate>
    bool all_of(Predicate holds) const {
        for (unsigned word = 0; word < WORDS; word++) {
            for (uint64_t rest = bits_[word]; rest != 0; rest &= rest - 1) {
                if (!holds(TCGOpcode(FIRST + 64 * word + __builtin_ctzll(rest)))) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    static constexpr unsigned FIRST = unsigned(TCGOpcode::mov_vec), WORDS = 2;
    static_assert(unsigned(TCGOpcode::count) - FIRST <= 64 * WORDS);

    uint64_t bits_[WORDS] = {};
};

/// Whether the emitters below can produce every op of `list`, directly or out of others.
bool tcg_can_emit_vecop_list(TCGVecOpList list, TCGType type, unsigned vece);

// New, writable temporaries.
TCGv_vec tcg_const_zeros_vec(TCGType type);
TCGv_vec tcg_const_ones_vec(TCGType type);
inline TCGv_vec tcg_const_zeros_vec_like(TCGv_vec other) { return tcg_const_zeros_vec(tcg_vec_type(other)); }
inline TCGv_vec tcg_const_ones_vec_like(TCGv_vec other) { return tcg_const_ones_vec(tcg_vec_type(other)); }

void tcg_gen_mov_vec(TCGv_vec d, TCGv_vec a);
void tcg_gen_dupi_vec(unsigned vece, TCGv_vec d, uint64_t value);
void tcg_gen_dup_i32_vec(unsigned vece, TCGv_vec d, TCGv_i32 a);
void tcg_gen_dup_i64_vec(unsigned vece, TCGv_vec d, TCGv_i64 a);
/// `a` in the low 64 bits of `d`, and zeros above.
void tcg_gen_extu_i64_vec(TCGv_vec d, TCGv_i64 a);
void tcg_gen_dup_mem_vec(unsigned vece, TCGv_vec d, TCGv_ptr base, intptr_t offset);
void tcg_gen_ld_vec(TCGv_vec d, TCGv_ptr base, intptr_t offset);
void tcg_gen_st_vec(TCGv_vec a, TCGv_ptr base, intptr_t offset);
/// Stores only as much of `a` as `type` holds.
void tcg_gen_stl_vec(TCGv_vec a, TCGv_ptr base, intptr_t offset, TCGType type);
/// Stores the bytes of `a` whose bits of `mask` are set, byte i by bit i, and leaves the others' memory untouched:
/// where tcg_can_emit_vec_op(st_masked_vec, the type of `a`, MO_8) allows it.
void tcg_gen_st_masked_vec(TCGv_vec a, TCGv_ptr base, TCGv_i64 mask, intptr_t offset);
/// Loads the bytes whose bits of `mask` are set into `d`, byte i by bit i, and zeros into the others, whose memory is
/// not read and raises no fault: where tcg_can_emit_vec_op(ld_masked_vec, the type of `d`, MO_8) allows it.
void tcg_gen_ld_masked_vec(TCGv_vec d, TCGv_ptr base, TCGv_i64 mask, intptr_t offset);

void tcg_gen_not_vec(unsigned vece, TCGv_vec d, TCGv_vec a);
void tcg_gen_neg_vec(unsigned vece, TCGv_vec d, TCGv_vec a);
void tcg_gen_abs_vec(unsigned vece, TCGv_vec d, TCGv_vec a);

void tcg_gen_and_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_or_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_xor_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_andc_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_orc_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_nand_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_nor_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_eqv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);

void tcg_gen_add_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_sub_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_mul_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_ssadd_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_usadd_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_sssub_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_ussub_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_smin_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_umin_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_smax_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_umax_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);

// An immediate count is below the element width. A variable one that is not gives an unspecified value.
void tcg_gen_shli_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count);
void tcg_gen_shri_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count);
void tcg_gen_sari_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count);
void tcg_gen_rotli_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count);
void tcg_gen_rotri_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count);

void tcg_gen_shls_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_i32 count);
void tcg_gen_shrs_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_i32 count);
void tcg_gen_sars_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_i32 count);
void tcg_gen_rotls_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_i32 count);

void tcg_gen_shlv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec counts);
void tcg_gen_shrv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec counts);
void tcg_gen_sarv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec counts);
void tcg_gen_rotlv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec counts);
void tcg_gen_rotrv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec counts);

/// All ones in the elements where the condition holds, zero in the others.
void tcg_gen_cmp_vec(TCGCond cond, unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b);
void tcg_gen_bitsel_vec(unsigned vece, TCGv_vec d, TCGv_vec selector, TCGv_vec if_set, TCGv_vec if_clear);
void tcg_gen_cmpsel_vec(TCGCond cond, unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b, TCGv_vec if_true,
                        TCGv_vec if_false);

// The AES rounds and the carry-less product, on 128-bit vectors, for hosts that have them. The AES ones take the
// 16 bytes as the cipher numbers them, byte 0 lowest; they add `key` at the end.
void tcg_gen_aes_enc_vec(TCGv_vec d, TCGv_vec state, TCGv_vec key);
void tcg_gen_aes_enc_last_vec(TCGv_vec d, TCGv_vec state, TCGv_vec key);
void tcg_gen_aes_dec_last_vec(TCGv_vec d, TCGv_vec state, TCGv_vec key);
void tcg_gen_aes_dec_vec(TCGv_vec d, TCGv_vec state, TCGv_vec key);
void tcg_gen_aes_inv_mix_vec(TCGv_vec d, TCGv_vec a);
/// The 128-bit carry-less product of doubleword `a_high` of `a` and doubleword `b_high` of `b`.
void tcg_gen_clmul_vec(TCGv_vec d, TCGv_vec a, bool a_high, TCGv_vec b, bool b_high);
/// Four rounds of SHA-256 from the state halves `abcd` and `efgh` (a and e in element 0) with the four message words
/// plus round constants: the new abcd, or without `first_half` the new efgh.
void tcg_gen_sha256_rounds_vec(TCGv_vec d, TCGv_vec abcd, TCGv_vec efgh, TCGv_vec words, bool first_half);
/// The message schedule's first step: each of w[0..3] plus the small sigma 0 of the word after it.
void tcg_gen_sha256_schedule0_vec(TCGv_vec d, TCGv_vec low, TCGv_vec high);
/// Its second step: `partial` plus w[9..12] and the small sigma 1 of the word two before each, from w[14] and w[15]
/// of `last` and then from the results.
void tcg_gen_sha256_schedule1_vec(TCGv_vec d, TCGv_vec partial, TCGv_vec middle, TCGv_vec last);

/// Elements of single (MO_32) or double (MO_64) precision under the FloatStatus at `status`, with its exception
/// flags raised as soft-float raises them. `addend` is read only by the fused kinds; the others may pass any vector.
/// Only 64-bit and 128-bit vectors.
void tcg_gen_float_vec(FloatVecArith kind, unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b, TCGv_vec addend,
                       TCGv_ptr status);
/// One double in 64-bit vectors, as float_arith computes it (see FloatArith), so that a result stays in the host's
/// vector register for the next operation. Only where tcg_can_emit_vec_op() has it for TCG_TYPE_V64 and MO_64.
void tcg_gen_float_arith_vec(FloatArith kind, TCGv_vec d, TCGv_vec a, TCGv_vec b, TCGv_ptr status);
/// The same on the host's unit alone, with no test of the result and no exception flag: for results that are
/// tested later, several at once, with tcg_gen_float_run_test(). Where tcg_can_emit_vec_op() has it.
void tcg_gen_float_host_vec(FloatArith kind, TCGv_vec d, TCGv_vec a, TCGv_vec b);
/// Goes on with the next op where the FloatStatus at `offset` in the CPU state lets results of
/// tcg_gen_float_host_vec() stand as the soft-float results (the flags that they would raise are raised already), and
/// to `label` otherwise.
void tcg_gen_float_flags_branch(intptr_t offset, TCGLabel* label);
/// Gathers the doubles `a` and `b` into the exponents' test of a run, the 128-bit `range`, which `first` starts:
/// bits 32 to 63 of each double, doubled (so that the sign goes) or, `with_sign`, as they are, less `operand` (that in
/// each element of 32 bits; a null `operand` takes nothing off), or, `masked`, ANDed with `operand`, go into elements
/// 1 and 3 of `range`, each its signed maximum with what was there. Where tcg_can_emit_vec_op() has it for
/// TCG_TYPE_V128 and MO_32.
void tcg_gen_float_run_range(TCGv_vec range, TCGv_vec a, TCGv_vec b, TCGv_vec operand, bool first,
                             bool with_sign = false, bool masked = false);
/// `d` is zero where no element of 32 bits of `range` is greater than that of `limit`, as signed numbers, nor one of
/// `range2` than that of `limit2` where those are given, and not zero otherwise.
void tcg_gen_float_run_test(TCGv_i32 d, TCGv_vec range, TCGv_vec limit, TCGv_vec range2 = {}, TCGv_vec limit2 = {});

}  // namespace zova
