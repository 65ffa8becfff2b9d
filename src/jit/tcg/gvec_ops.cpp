// The ready-made generic vector operations: element-wise arithmetic, logic, shifts and comparisons.

#include <utility>

#include "base/util/assertions.h"
#include "jit/tcg/gvec_expand.h"
#include "jit/tcg/gvec_family.h"

namespace zova {
namespace {

using enum TCGOpcode;
using Bytes = TCGPacked<TCGv_i64, MO_8>;
using Halves = TCGPacked<TCGv_i64, MO_16>;

// clang-format off
struct BitsNot  { uint64_t operator()(uint64_t a) const { return ~a; } };
struct BitsAnd  { uint64_t operator()(uint64_t a, uint64_t b) const { return a & b; } };
struct BitsOr   { uint64_t operator()(uint64_t a, uint64_t b) const { return a | b; } };
struct BitsXor  { uint64_t operator()(uint64_t a, uint64_t b) const { return a ^ b; } };
struct BitsAndc { uint64_t operator()(uint64_t a, uint64_t b) const { return a & ~b; } };
struct BitsOrc  { uint64_t operator()(uint64_t a, uint64_t b) const { return a | ~b; } };
struct BitsNand { uint64_t operator()(uint64_t a, uint64_t b) const { return ~(a & b); } };
struct BitsNor  { uint64_t operator()(uint64_t a, uint64_t b) const { return ~(a | b); } };
struct BitsEqv  { uint64_t operator()(uint64_t a, uint64_t b) const { return ~(a ^ b); } };
struct BitsSel  { uint64_t operator()(uint64_t a, uint64_t b, uint64_t c) const { return (a & b) | (~a & c); } };
// clang-format on

// The destination of a chunk is never one of its sources, which the next few rely on.

template <class V>
void gen_usadd(V d, V a, V b) {
    TCGGen<V>::add(d, a, b);
    TCGGen<V>::movcond(TCG_COND_LTU, d, d, a, TCGGen<V>::constant(-1), d);
}

template <class V>
void gen_ussub(V d, V a, V b) {
    TCGGen<V>::sub(d, a, b);
    TCGGen<V>::movcond(TCG_COND_LTU, d, a, b, TCGGen<V>::constant(0), d);
}

void gen_bitsel(TCGv_i64 d, TCGv_i64 selector, TCGv_i64 if_set, TCGv_i64 if_clear) {
    tcg_gen_xor_i64(d, if_set, if_clear);
    tcg_gen_and_i64(d, d, selector);
    tcg_gen_xor_i64(d, d, if_clear);
}

template <class V>
void gen_cmp(V d, V a, V b, typename TCGGen<V>::Imm cond) {
    TCGGen<V>::setcond(TCGCond(cond), d, a, b);
    TCGGen<V>::neg(d, d);
}

template <class V, void (*Shift)(V, V, V)>
void gen_shift_modulo(V d, V a, V count) {
    TCGGen<V>::andi(count, count, TCGGen<V>::BITS - 1);
    Shift(d, a, count);
}

template <void (*Shift)(unsigned, TCGv_vec, TCGv_vec, TCGv_vec)>
void gen_shift_modulo_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec counts) {
    tcg_gen_and_vec(vece, counts, counts, tcg_constant_vec_like(d, vece, (8 << vece) - 1));
    Shift(vece, d, a, counts);
}

/// A shift of every element by the same element of another vector.
template <auto Shift32, auto Shift64, auto ShiftVec>
GVecGen3 shift_by_vector(unsigned vece, TCGOpcode opc, const ByElementSize<GVecHelper3*>& helpers) {
    return gvec_for_size<GVecGen3>(vece, {gen_shift_modulo<TCGv_i64, Shift64>,
                                          gen_shift_modulo<TCGv_i32, Shift32>,
                                          gen_shift_modulo_vec<ShiftVec>,
                                          helpers[vece],
                                          {opc}});
}

/// A bitwise operation, which is the same for every element size.
template <class Op, TCGHelperName Name>
constexpr GVecGen3 bitwise(decltype(GVecGen3::fni8) fni8, decltype(GVecGen3::fniv) fniv) {
    return {.fni8 = fni8, .fniv = fniv, .fno = gvec_named_helper<gvec_binary<uint64_t, Op>, Name>, .prefer_i64 = true};
}

template <class Op, TCGHelperName Name>
void bitwise_with_scalar(decltype(GVecGen2s::fni8) fni8, decltype(GVecGen2s::fniv) fniv, unsigned vece, uint32_t dofs,
                         uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz) {
    const TCGv_i64 pattern = tcg_temp_new_i64();
    tcg_gen_dup_i64(vece, pattern, c);
    tcg_gen_gvec_2s(dofs, aofs, oprsz, maxsz, pattern,
                    {.fni8 = fni8,
                     .fniv = fniv,
                     .fno = gvec_named_helper<gvec_with_scalar<uint64_t, Op>, Name>,
                     .vece = MO_64,
                     .prefer_i64 = true});
    tcg_temp_free(pattern);
}

/// A shift or rotation of every element by one constant count: `sizes` as for `gvec_for_size`, with the forms for
/// packed bytes and halfwords.
void shift_by_immediate(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t count, uint32_t oprsz, uint32_t maxsz,
                        const GVecGen2i& sizes, decltype(GVecGen2i::fni8) bytes, decltype(GVecGen2i::fni8) halves) {
    const GVecGen2i g = gvec_for_size(vece, sizes, bytes, halves);
    assert(count >= 0 && count < 8 << g.vece);
    if (count == 0) {
        tcg_gen_gvec_mov(g.vece, dofs, aofs, oprsz, maxsz);
    } else {
        tcg_gen_gvec_2i(dofs, aofs, oprsz, maxsz, count, g);
    }
}

/// The ways to shift every element by one run-time count.
struct GVecGen2sh {
    void (*fni8)(TCGv_i64, TCGv_i64, TCGv_i64);
    void (*fni4)(TCGv_i32, TCGv_i32, TCGv_i32);
    void (*fniv)(unsigned, TCGv_vec, TCGv_vec, TCGv_i32);
    GVecHelper2* fno;  ///< Takes the count in its descriptor.
    TCGOpcode opc;
};

void do_gvec_shifts(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i32 count, uint32_t oprsz, uint32_t maxsz,
                    const GVecGen2sh& g) {
    const GVecOperands<2> operands{{dofs, aofs}};
    if (const std::optional<TCGType> type = choose_vector_type({g.opc}, vece, oprsz, vece == MO_64)) {
        gvec_for_each_chunk<TCGv_vec>(*type, operands, oprsz, [&](auto d, auto a) { g.fniv(vece, d, a, count); });
    } else if (vece == MO_32 && gvec_fits_inline(oprsz, TCG_TYPE_I32)) {
        gvec_for_each_chunk<TCGv_i32>(TCG_TYPE_I32, operands, oprsz, [&](auto d, auto a) { g.fni4(d, a, count); });
    } else if (vece == MO_64 && gvec_fits_inline(oprsz, TCG_TYPE_I64)) {
        const TCGv_i64 widened = tcg_temp_new_i64();
        tcg_gen_extu_i32_i64(widened, count);
        gvec_for_each_chunk<TCGv_i64>(TCG_TYPE_I64, operands, oprsz, [&](auto d, auto a) { g.fni8(d, a, widened); });
        tcg_temp_free(widened);
    } else {
        const TCGv_i32 desc = tcg_temp_new_i32();
        tcg_gen_shli_i32(desc, count, SIMD_DATA_SHIFT);
        tcg_gen_ori_i32(desc, desc, simd_desc(oprsz, maxsz, 0));
        const TCGv_ptr d = tcg_env_ptr(dofs), a = tcg_env_ptr(aofs);
        g.fno(d, a, desc);
        tcg_temp_free(desc, d, a);
        return;
    }
    gvec_clear_tail(dofs, oprsz, maxsz);
}

GVecHelper3* compare_helper(TCGCond cond, unsigned vece) {
    switch (cond) {
    case TCG_COND_EQ: return gvec_binary_helpers<"gvec_eq%", ULane, LaneEq>[vece];
    case TCG_COND_NE: return gvec_binary_helpers<"gvec_ne%", ULane, LaneNe>[vece];
    case TCG_COND_LT: return gvec_binary_helpers<"gvec_lt%", SLane, LaneLt>[vece];
    case TCG_COND_LE: return gvec_binary_helpers<"gvec_le%", SLane, LaneLe>[vece];
    case TCG_COND_LTU: return gvec_binary_helpers<"gvec_ltu%", ULane, LaneLt>[vece];
    case TCG_COND_LEU: return gvec_binary_helpers<"gvec_leu%", ULane, LaneLe>[vece];
    default: return nullptr;
    }
}

}  // namespace

void tcg_gen_gvec_neg(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen2>(vece,
                                           {tcg_gen_neg_i64,
                                            tcg_gen_neg_i32,
                                            tcg_gen_neg_vec,
                                            gvec_unary_helpers<"gvec_neg%", ULane, LaneNeg>[vece],
                                            { neg_vec }},
                                           Bytes::neg, Halves::neg);
    tcg_gen_gvec_2(dofs, aofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_abs(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen2>(vece,
                                           {tcg_gen_abs_i64,
                                            tcg_gen_abs_i32,
                                            tcg_gen_abs_vec,
                                            gvec_unary_helpers<"gvec_abs%", SLane, LaneAbs>[vece],
                                            { abs_vec }},
                                           Bytes::abs, Halves::abs);
    tcg_gen_gvec_2(dofs, aofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_add(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(vece,
                                           {tcg_gen_add_i64,
                                            tcg_gen_add_i32,
                                            tcg_gen_add_vec,
                                            gvec_binary_helpers<"gvec_add%", ULane, LaneAdd>[vece],
                                            { add_vec }},
                                           Bytes::add, Halves::add);
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_adds(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen2s>(vece,
                                            {tcg_gen_add_i64,
                                             tcg_gen_add_i32,
                                             tcg_gen_add_vec,
                                             gvec_scalar_helpers<"gvec_adds%", ULane, LaneAdd>[vece],
                                             { add_vec }},
                                            Bytes::add, Halves::add);
    tcg_gen_gvec_2s(dofs, aofs, oprsz, maxsz, c, g);
}

void tcg_gen_gvec_sub(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(vece,
                                           {tcg_gen_sub_i64,
                                            tcg_gen_sub_i32,
                                            tcg_gen_sub_vec,
                                            gvec_binary_helpers<"gvec_sub%", ULane, LaneSub>[vece],
                                            { sub_vec }},
                                           Bytes::sub, Halves::sub);
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_subs(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen2s>(vece,
                                            {tcg_gen_sub_i64,
                                             tcg_gen_sub_i32,
                                             tcg_gen_sub_vec,
                                             gvec_scalar_helpers<"gvec_subs%", ULane, LaneSub>[vece],
                                             { sub_vec }},
                                            Bytes::sub, Halves::sub);
    tcg_gen_gvec_2s(dofs, aofs, oprsz, maxsz, c, g);
}

void tcg_gen_gvec_mul(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(
        vece,
        {tcg_gen_mul_i64, tcg_gen_mul_i32, tcg_gen_mul_vec, gvec_binary_helpers<"gvec_mul%", ULane, LaneMul>[vece], {
             mul_vec
         }});
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_muls(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen2s>(
        vece,
        {tcg_gen_mul_i64, tcg_gen_mul_i32, tcg_gen_mul_vec, gvec_scalar_helpers<"gvec_muls%", ULane, LaneMul>[vece], {
             mul_vec
         }});
    tcg_gen_gvec_2s(dofs, aofs, oprsz, maxsz, c, g);
}

void tcg_gen_gvec_ssadd(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(
        vece,
        {nullptr, nullptr, tcg_gen_ssadd_vec, gvec_binary_helpers<"gvec_ssadd%", SLane, LaneSaturatingAdd>[vece], {
             ssadd_vec
         }});
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_sssub(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(
        vece,
        {nullptr, nullptr, tcg_gen_sssub_vec, gvec_binary_helpers<"gvec_sssub%", SLane, LaneSaturatingSub>[vece], {
             sssub_vec
         }});
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_usadd(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(vece, {gen_usadd<TCGv_i64>,
                                                  gen_usadd<TCGv_i32>,
                                                  tcg_gen_usadd_vec,
                                                  gvec_binary_helpers<"gvec_usadd%", ULane, LaneSaturatingAdd>[vece],
                                                  { usadd_vec }});
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_ussub(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(vece, {gen_ussub<TCGv_i64>,
                                                  gen_ussub<TCGv_i32>,
                                                  tcg_gen_ussub_vec,
                                                  gvec_binary_helpers<"gvec_ussub%", ULane, LaneSaturatingSub>[vece],
                                                  { ussub_vec }});
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_smin(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(vece, {tcg_gen_smin_i64,
                                                  tcg_gen_smin_i32,
                                                  tcg_gen_smin_vec,
                                                  gvec_binary_helpers<"gvec_smin%", SLane, LaneMin>[vece],
                                                  { smin_vec }});
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_umin(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(vece, {tcg_gen_umin_i64,
                                                  tcg_gen_umin_i32,
                                                  tcg_gen_umin_vec,
                                                  gvec_binary_helpers<"gvec_umin%", ULane, LaneMin>[vece],
                                                  { umin_vec }});
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_smax(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(vece, {tcg_gen_smax_i64,
                                                  tcg_gen_smax_i32,
                                                  tcg_gen_smax_vec,
                                                  gvec_binary_helpers<"gvec_smax%", SLane, LaneMax>[vece],
                                                  { smax_vec }});
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_umax(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const auto g = gvec_for_size<GVecGen3>(vece, {tcg_gen_umax_i64,
                                                  tcg_gen_umax_i32,
                                                  tcg_gen_umax_vec,
                                                  gvec_binary_helpers<"gvec_umax%", ULane, LaneMax>[vece],
                                                  { umax_vec }});
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_not(unsigned, uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_2(dofs, aofs, oprsz, maxsz,
                   {.fni8 = tcg_gen_not_i64,
                    .fniv = tcg_gen_not_vec,
                    .fno = gvec_named_helper<gvec_unary<uint64_t, BitsNot>, "gvec_not">,
                    .prefer_i64 = true});
}

void tcg_gen_gvec_and(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    if (aofs == bofs) {
        return tcg_gen_gvec_mov(vece, dofs, aofs, oprsz, maxsz);
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, bitwise<BitsAnd, "gvec_and">(tcg_gen_and_i64, tcg_gen_and_vec));
}

void tcg_gen_gvec_or(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    if (aofs == bofs) {
        return tcg_gen_gvec_mov(vece, dofs, aofs, oprsz, maxsz);
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, bitwise<BitsOr, "gvec_or">(tcg_gen_or_i64, tcg_gen_or_vec));
}

void tcg_gen_gvec_xor(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    if (aofs == bofs) {
        return tcg_gen_gvec_dup_imm(vece, dofs, oprsz, maxsz, 0);
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, bitwise<BitsXor, "gvec_xor">(tcg_gen_xor_i64, tcg_gen_xor_vec));
}

void tcg_gen_gvec_andc(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    if (aofs == bofs) {
        return tcg_gen_gvec_dup_imm(vece, dofs, oprsz, maxsz, 0);
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, bitwise<BitsAndc, "gvec_andc">(tcg_gen_andc_i64, tcg_gen_andc_vec));
}

void tcg_gen_gvec_orc(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    if (aofs == bofs) {
        return tcg_gen_gvec_dup_imm(vece, dofs, oprsz, maxsz, -1);
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, bitwise<BitsOrc, "gvec_orc">(tcg_gen_orc_i64, tcg_gen_orc_vec));
}

void tcg_gen_gvec_eqv(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    if (aofs == bofs) {
        return tcg_gen_gvec_dup_imm(vece, dofs, oprsz, maxsz, -1);
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, bitwise<BitsEqv, "gvec_eqv">(tcg_gen_eqv_i64, tcg_gen_eqv_vec));
}

void tcg_gen_gvec_nand(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    if (aofs == bofs) {
        return tcg_gen_gvec_not(vece, dofs, aofs, oprsz, maxsz);
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, bitwise<BitsNand, "gvec_nand">(tcg_gen_nand_i64, tcg_gen_nand_vec));
}

void tcg_gen_gvec_nor(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    if (aofs == bofs) {
        return tcg_gen_gvec_not(vece, dofs, aofs, oprsz, maxsz);
    }
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, bitwise<BitsNor, "gvec_nor">(tcg_gen_nor_i64, tcg_gen_nor_vec));
}

void tcg_gen_gvec_bitsel(unsigned, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz,
                         uint32_t maxsz) {
    tcg_gen_gvec_4(dofs, aofs, bofs, cofs, oprsz, maxsz,
                   {.fni8 = gen_bitsel,
                    .fniv = tcg_gen_bitsel_vec,
                    .fno = gvec_named_helper<gvec_ternary<uint64_t, BitsSel>, "gvec_bitsel">});
}

void tcg_gen_gvec_ands(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz) {
    bitwise_with_scalar<BitsAnd, "gvec_ands">(tcg_gen_and_i64, tcg_gen_and_vec, vece, dofs, aofs, c, oprsz, maxsz);
}

void tcg_gen_gvec_ors(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz) {
    bitwise_with_scalar<BitsOr, "gvec_ors">(tcg_gen_or_i64, tcg_gen_or_vec, vece, dofs, aofs, c, oprsz, maxsz);
}

void tcg_gen_gvec_xors(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz) {
    bitwise_with_scalar<BitsXor, "gvec_xors">(tcg_gen_xor_i64, tcg_gen_xor_vec, vece, dofs, aofs, c, oprsz, maxsz);
}

void tcg_gen_gvec_addi(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_adds(vece, dofs, aofs, tcg_constant_i64(c), oprsz, maxsz);
}

void tcg_gen_gvec_muli(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_muls(vece, dofs, aofs, tcg_constant_i64(c), oprsz, maxsz);
}

void tcg_gen_gvec_andi(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_ands(vece, dofs, aofs, tcg_constant_i64(c), oprsz, maxsz);
}

void tcg_gen_gvec_ori(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_ors(vece, dofs, aofs, tcg_constant_i64(c), oprsz, maxsz);
}

void tcg_gen_gvec_xori(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_xors(vece, dofs, aofs, tcg_constant_i64(c), oprsz, maxsz);
}

void tcg_gen_gvec_shli(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz) {
    shift_by_immediate(vece, dofs, aofs, c, oprsz, maxsz,
                       {tcg_gen_shli_i64,
                        tcg_gen_shli_i32,
                        tcg_gen_shli_vec,
                        gvec_data_helpers<"gvec_shl%i", ULane, LaneShl>[vece],
                        nullptr,
                        {shli_vec}},
                       Bytes::shli, Halves::shli);
}

void tcg_gen_gvec_shri(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz) {
    shift_by_immediate(vece, dofs, aofs, c, oprsz, maxsz,
                       {tcg_gen_shri_i64,
                        tcg_gen_shri_i32,
                        tcg_gen_shri_vec,
                        gvec_data_helpers<"gvec_shr%i", ULane, LaneShr>[vece],
                        nullptr,
                        {shri_vec}},
                       Bytes::shri, Halves::shri);
}

void tcg_gen_gvec_sari(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz) {
    shift_by_immediate(vece, dofs, aofs, c, oprsz, maxsz,
                       {tcg_gen_sari_i64,
                        tcg_gen_sari_i32,
                        tcg_gen_sari_vec,
                        gvec_data_helpers<"gvec_sar%i", SLane, LaneShr>[vece],
                        nullptr,
                        {sari_vec}},
                       Bytes::sari, Halves::sari);
}

void tcg_gen_gvec_rotli(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz) {
    shift_by_immediate(vece, dofs, aofs, c, oprsz, maxsz,
                       {tcg_gen_rotli_i64,
                        tcg_gen_rotli_i32,
                        tcg_gen_rotli_vec,
                        gvec_data_helpers<"gvec_rotl%i", ULane, LaneRotl>[vece],
                        nullptr,
                        {rotli_vec}},
                       Bytes::rotli, Halves::rotli);
}

void tcg_gen_gvec_rotri(unsigned vece, uint32_t dofs, uint32_t aofs, int64_t c, uint32_t oprsz, uint32_t maxsz) {
    tcg_gen_gvec_rotli(vece, dofs, aofs, -c & ((8 << vece) - 1), oprsz, maxsz);
}

void tcg_gen_gvec_shls(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i32 count, uint32_t oprsz, uint32_t maxsz) {
    do_gvec_shifts(vece, dofs, aofs, count, oprsz, maxsz,
                   {tcg_gen_shl_i64, tcg_gen_shl_i32, tcg_gen_shls_vec,
                    gvec_data_helpers<"gvec_shl%i", ULane, LaneShl>[vece], shls_vec});
}

void tcg_gen_gvec_shrs(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i32 count, uint32_t oprsz, uint32_t maxsz) {
    do_gvec_shifts(vece, dofs, aofs, count, oprsz, maxsz,
                   {tcg_gen_shr_i64, tcg_gen_shr_i32, tcg_gen_shrs_vec,
                    gvec_data_helpers<"gvec_shr%i", ULane, LaneShr>[vece], shrs_vec});
}

void tcg_gen_gvec_sars(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i32 count, uint32_t oprsz, uint32_t maxsz) {
    do_gvec_shifts(vece, dofs, aofs, count, oprsz, maxsz,
                   {tcg_gen_sar_i64, tcg_gen_sar_i32, tcg_gen_sars_vec,
                    gvec_data_helpers<"gvec_sar%i", SLane, LaneShr>[vece], sars_vec});
}

void tcg_gen_gvec_rotls(unsigned vece, uint32_t dofs, uint32_t aofs, TCGv_i32 count, uint32_t oprsz, uint32_t maxsz) {
    do_gvec_shifts(vece, dofs, aofs, count, oprsz, maxsz,
                   {tcg_gen_rotl_i64, tcg_gen_rotl_i32, tcg_gen_rotls_vec,
                    gvec_data_helpers<"gvec_rotl%i", ULane, LaneRotl>[vece], rotls_vec});
}

void tcg_gen_gvec_shlv(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const GVecGen3 g = shift_by_vector<tcg_gen_shl_i32, tcg_gen_shl_i64, tcg_gen_shlv_vec>(
        vece, shlv_vec, gvec_binary_helpers<"gvec_shl%v", ULane, LaneShl>);
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_shrv(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const GVecGen3 g = shift_by_vector<tcg_gen_shr_i32, tcg_gen_shr_i64, tcg_gen_shrv_vec>(
        vece, shrv_vec, gvec_binary_helpers<"gvec_shr%v", ULane, LaneShr>);
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_sarv(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const GVecGen3 g = shift_by_vector<tcg_gen_sar_i32, tcg_gen_sar_i64, tcg_gen_sarv_vec>(
        vece, sarv_vec, gvec_binary_helpers<"gvec_sar%v", SLane, LaneShr>);
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_rotlv(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const GVecGen3 g = shift_by_vector<tcg_gen_rotl_i32, tcg_gen_rotl_i64, tcg_gen_rotlv_vec>(
        vece, rotlv_vec, gvec_binary_helpers<"gvec_rotl%v", ULane, LaneRotl>);
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_rotrv(unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz) {
    const GVecGen3 g = shift_by_vector<tcg_gen_rotr_i32, tcg_gen_rotr_i64, tcg_gen_rotrv_vec>(
        vece, rotrv_vec, gvec_binary_helpers<"gvec_rotr%v", ULane, LaneRotr>);
    tcg_gen_gvec_3(dofs, aofs, bofs, oprsz, maxsz, g);
}

void tcg_gen_gvec_cmp(TCGCond cond, unsigned vece, uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz,
                      uint32_t maxsz) {
    if (cond == TCG_COND_NEVER || cond == TCG_COND_ALWAYS) {
        return tcg_gen_gvec_dup_imm(MO_8, dofs, oprsz, maxsz, cond == TCG_COND_ALWAYS ? -1 : 0);
    }
    if (!compare_helper(cond, vece)) {
        std::swap(aofs, bofs);
        cond = tcg_swap_cond(cond);
    }
    const auto gen_cmp_vec = [](unsigned size, TCGv_vec d, TCGv_vec a, TCGv_vec b, int64_t condition) {
        tcg_gen_cmp_vec(TCGCond(condition), size, d, a, b);
    };
    const auto g = gvec_for_size<GVecGen3i>(
        vece, {gen_cmp<TCGv_i64>, gen_cmp<TCGv_i32>, gen_cmp_vec, compare_helper(cond, vece), {cmp_vec}});
    tcg_gen_gvec_3i(dofs, aofs, bofs, oprsz, maxsz, cond, g);
}

}  // namespace zova
