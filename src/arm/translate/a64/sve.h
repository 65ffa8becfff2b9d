// What the SVE and SME decoders share: where the Z and P registers lie, the feature and access checks, the shapes in
// which an operation over the vector length is emitted, and the predicate-test flags.
//
// sve_decode_insn() takes every word with bits 28:25 = 0010 and passes it on by bits 31:29 to the decoder of its
// group. Every shape passes register slots as offsets in the CPU state and both sizes as the vector length `vl`,
// makes the access check itself (unless it says otherwise) and returns true once the check ran, whatever its
// result. One that is given a table of helpers by element size returns false for an empty slot, before the check:
// the form does not exist for that size.
//
// Temporaries are never freed by hand: translate functions may leave by a guest exception or by running out of
// temporaries, and hold no object with a destructor.

#pragma once

#include "arm/cpu/psr.h"
#include "arm/helpers/sve.h"
#include "arm/helpers/sve_int.h"
#include "arm/translate/a64/translate_a64.h"
#include "jit/tcg/gvec.h"
#include "jit/tcg/gvec_family.h"

namespace zova {

/// The decoder of the SVE encoding space. False for what no group allocates.
bool sve_decode_insn(DisasContext* s, uint32_t insn);

// The decoders of the groups, by bits 31:29 of the word.
// 000: integer arithmetic, logic, shifts and unary operations; counts, indices, addresses and immediates; permutes.
bool disas_sve_arith(DisasContext* s, uint32_t insn);
bool disas_sve_count(DisasContext* s, uint32_t insn);
bool disas_sve_permute(DisasContext* s, uint32_t insn);
// 001: predicate operations, counts and WHILE; integer compares and wide immediates.
bool disas_sve_pred(DisasContext* s, uint32_t insn);
bool disas_sve_compare(DisasContext* s, uint32_t insn);
// 1xx: contiguous loads and stores, register fill and spill; gathers, scatters and prefetches.
bool disas_sve_mem(DisasContext* s, uint32_t insn);
bool disas_sve_gather(DisasContext* s, uint32_t insn);
// 010: integer multiply-adds and dot products, and SVE2's integer instructions. 011: floating point.
bool disas_sve2(DisasContext* s, uint32_t insn);
bool disas_sve_fp(DisasContext* s, uint32_t insn);

// The register file.

constexpr int FFR_REG = FFR_PRED_NUM;

constexpr uint32_t pred_full_reg_offset(int reg) {
    return offsetof(ARMCPUState, vfp.pregs) + reg * sizeof(ARMPredicateReg);
}
constexpr uint32_t pred_scratch_offset() { return offsetof(ARMCPUState, vfp.preg_scratch); }

/// The live bytes of a Z register and of a P register.
inline uint32_t vec_full_reg_size(const DisasContext* s) { return s->vl; }
inline uint32_t pred_full_reg_size(const DisasContext* s) { return s->vl / 8; }

/// The size in which a P register is processed with generic vector operations: one word, or whole 16 bytes.
inline uint32_t pred_gvec_reg_size(const DisasContext* s) {
    const uint32_t size = pred_full_reg_size(s);
    return size <= 8 ? 8 : (size + 15) & ~15u;
}

/// A pointer temporary to a slot of the CPU state.
inline TCGv_ptr sve_slot_ptr(uint32_t offset) { return tcg_env_ptr(offset); }

/// The descriptor of a vector helper over the whole vector.
inline TCGv_i32 sve_simd_desc(const DisasContext* s, int32_t data) {
    return tcg_constant_i32(int32_t(simd_desc(s->vl, s->vl, data)));
}

/// The descriptor of a helper on predicates alone.
inline TCGv_i32 sve_pred_desc(const DisasContext* s, unsigned esz, int32_t data = 0) {
    return tcg_constant_i32(int32_t(pred_desc(pred_full_reg_size(s), esz, data)));
}

// Feature tests. SVE2 and the other extensions are read from ID_AA64ZFR0_EL1, which a CPU may report although it
// has neither SVE nor SME: these words are then undefined.

inline bool dc_has_sve_or_sme(const DisasContext* s) { return dc_has(s, aa64_sve) || dc_has(s, aa64_sme); }
inline bool dc_has_sve_ext(const DisasContext* s, IsarPredicate test) {
    return dc_has_sve_or_sme(s) && dc_has(s, test);
}

/// Marks the instruction illegal in streaming mode. Called before the access check.
inline void sve_mark_nonstreaming(DisasContext* s) { s->is_nonstreaming = s->sme_trap_nonstreaming; }

/// For the SVE instructions that came with SME (PSEL, REVD, SCLAMP and UCLAMP), which only streaming mode has unless
/// the CPU has SVE2.1: outside it they trap as SVE instructions do on a CPU with SME alone. Called before the access
/// check; false when it has emitted the trap, and the handler then returns true.
inline bool sve_streaming_only_check(DisasContext* s) {
    return s->pstate_sm || dc_has(s, aa64_sve2p1) || sme_access_check_svcr(s, SVCR_SM);
}

// Shapes of inline expansion.

bool gen_sve_gvec_zz(DisasContext* s, GVecGen2Fn* fn, unsigned esz, int rd, int rn);
bool gen_sve_gvec_zzz(DisasContext* s, GVecGen3Fn* fn, unsigned esz, int rd, int rn, int rm);
bool gen_sve_gvec_zzzz(DisasContext* s, GVecGen4Fn* fn, unsigned esz, int rd, int rn, int rm, int ra);
bool gen_sve_gvec_zzi(DisasContext* s, GVecGen2iFn* fn, unsigned esz, int rd, int rn, int64_t imm);
bool gen_sve_gvec_zzs(DisasContext* s, GVecGen2sFn* fn, unsigned esz, int rd, int rn, TCGv_i64 value);
/// With no access check of its own, for the rest of an instruction.
void gen_sve_mov_z(const DisasContext* s, int rd, int rn);
void gen_sve_dup_imm(const DisasContext* s, unsigned esz, int rd, uint64_t value);

// Shapes of one helper call, whose arguments are the slots named, then the SimdDesc with `data`.

bool gen_sve_zz_ool(DisasContext* s, GVecHelper2* fn, int rd, int rn, int32_t data);
bool gen_sve_zzz_ool(DisasContext* s, GVecHelper3* fn, int rd, int rn, int rm, int32_t data);
bool gen_sve_zzzz_ool(DisasContext* s, GVecHelper4* fn, int rd, int rn, int rm, int ra, int32_t data);
/// The third is a P register.
bool gen_sve_zzp_ool(DisasContext* s, GVecHelper3* fn, int rd, int rn, int pg, int32_t data);
bool gen_sve_zzzp_ool(DisasContext* s, GVecHelper4* fn, int rd, int rn, int rm, int pg, int32_t data);
/// (Zd, Za, Zn, Zm, Pg); the caller makes the access check.
void gen_sve_zzzzp_ool(const DisasContext* s, GVecHelper5* fn, int rd, int ra, int rn, int rm, int pg, int32_t data);
/// With a float status, of `flavour`, just before the descriptor.
bool gen_sve_zzzz_fpst(DisasContext* s, GVecHelper4Ptr* fn, int rd, int rn, int rm, int ra, ARMFPStatusFlavour flavour,
                       int32_t data);
bool gen_sve_zzzz_fpst_esz(DisasContext* s, GVecHelper4Ptr* fn, unsigned esz, int rd, int rn, int rm, int ra,
                           int32_t data);
/// The caller makes the access check.
void gen_sve_zzzp_fpst(const DisasContext* s, GVecHelper4Ptr* fn, int rd, int rn, int rm, int pg, unsigned esz,
                       int32_t data);
/// (Zd, Zn, Pg, value); the caller makes the access check.
void gen_sve_zzp_scalar(const DisasContext* s, void (*fn)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i64, TCGv_i32), int rd,
                        int rn, int pg, TCGv_i64 value, int32_t data);

using SveReduceHelper = void(TCGv_i64, TCGv_ptr, TCGv_ptr, TCGv_i32);
/// A reduction of the active elements of Zn to the low 64 bits of Vd; the rest of Zd is zeroed.
bool gen_sve_reduce_ool(DisasContext* s, SveReduceHelper* fn, int rd, int rn, int pg);

/// The same from tables by element size.
template <class Table>
auto sve_table_slot(const Table& table, unsigned esz) {
    return esz < table.size() ? table[esz] : nullptr;
}

// Predicate tests.

/// Sets NZCV from a flags word of arm/helpers/sve.h.
void gen_sve_pred_flags(TCGv_i32 flags);
/// Tests one 64-bit word of d under g.
void gen_sve_pred_test_word(TCGv_i64 d, TCGv_i64 g);
/// Tests P register slots, over `words` 64-bit words.
void gen_sve_pred_test(uint32_t d_offset, uint32_t g_offset, unsigned words);
/// The test of a whole P register under another, as the vector length asks.
void gen_sve_pred_test_regs(const DisasContext* s, int pd, int pg);

// Shared by the groups.

/// The element size of a lane type, as tables of helpers are indexed.
template <class T>
inline constexpr unsigned esz_of = std::countr_zero(sizeof(T));

/// SEL, which the merging MOVPRFX also uses.
inline constexpr ByElementSize<GVecHelper4*> sve_sel_helpers = for_each_lane_type<ULane>(
    []<class T> { return sve_helper<sve_sel_zpzz<T>, sve_sized_name<"sve_sel_zpzz", std::countr_zero(sizeof(T))>()>; });

/// MOVPRFX's zeroing form, which LD1R also uses.
inline constexpr ByElementSize<GVecHelper3*> sve_movz_helpers = for_each_lane_type<ULane>(
    []<class T> { return sve_helper<sve_movz<T>, sve_sized_name<"sve_movz", std::countr_zero(sizeof(T))>()>; });

/// The number of elements of 2^esz bytes that a predicate pattern (bits 9:5 of PTRUE, CNT ...) names at the vector
/// length `vl`. A reserved pattern, or 32, names none.
unsigned sve_pred_count_for_pattern(unsigned vl, unsigned pattern, unsigned esz);

/// Writes a P register whose first `count` elements of 2^esz bytes are true, and the rest false. With `set_flags`
/// the flags are those of a test of it under an all-true predicate.
void gen_sve_pred_set(const DisasContext* s, int pd, unsigned esz, unsigned count, bool set_flags);

/// Saturating scalar adds and subtracts of a count, in place; the 32-bit form extends the register first.
void gen_sve_sat_addsub_32(TCGv_i64 reg, TCGv_i64 count, bool is_unsigned, bool decrement);
void gen_sve_sat_addsub_64(TCGv_i64 reg, TCGv_i64 count, bool is_unsigned, bool decrement);
/// Zd = Zn +- value, saturating, for every element. No access check.
void do_sat_addsub_vec(const DisasContext* s, unsigned esz, int rd, int rn, TCGv_i64 value, bool is_unsigned,
                       bool decrement);
/// The active elements of Zd become `value`, the others those of Zn. No access check.
void gen_sve_cpy_merge(const DisasContext* s, unsigned esz, int rd, int rn, int pg, TCGv_i64 value);

/// LDR and STR: `len` bytes between guest memory at Xn|SP + imm and `base` + `vofs`, as a byte stream. `base` is
/// the CPU state, or for SME a row of ZA.
void gen_sve_fill_spill(DisasContext* s, bool is_store, TCGv_ptr base, uint32_t vofs, unsigned len, int rn,
                        int64_t imm);

}  // namespace zova
