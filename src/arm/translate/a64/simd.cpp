// AdvSIMD arithmetic on three registers: of one size, of different sizes, and by element.

#include "arm/translate/a64/simd.h"

#include <iterator>

#include "jit/tcg/context.h"

namespace zova {

TCGv_ptr vec_fpstatus_ptr(unsigned vece) { return fpstatus_ptr_for(MemOp(vece)); }

namespace {

template <FloatVecArith Kind>
void float_vec_chunk(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    constexpr bool fused = Kind == FloatVecArith::multiply_add || Kind == FloatVecArith::multiply_subtract;
    tcg_gen_float_vec(Kind, vece, d, a, b, fused ? d : a, vec_fpstatus_ptr(vece));
}

constexpr void (*FLOAT_VEC_CHUNKS[])(unsigned, TCGv_vec, TCGv_vec, TCGv_vec) = {
    float_vec_chunk<FloatVecArith::sum>, float_vec_chunk<FloatVecArith::difference>,
    float_vec_chunk<FloatVecArith::product>, float_vec_chunk<FloatVecArith::multiply_add>,
    float_vec_chunk<FloatVecArith::multiply_subtract>};
static_assert(std::size(FLOAT_VEC_CHUNKS) == unsigned(FloatVecArith::count));

}  // namespace

bool fp3_inline(const VecOperands& o, FloatVecArith kind) {
    // Instrumented code calls the helpers, as it does for scalar arithmetic.
    const TCGType type = o.oprsz == 8 ? TCG_TYPE_V64 : TCG_TYPE_V128;
    const bool indexed = o.data & VEC_INDEXED;
    if (tcg_ctx->plugin_insn || (o.data & ~(VEC_INDEXED | 15 << VEC_INDEX_SHIFT)) != 0 ||
        (o.vece != MO_32 && o.vece != MO_64) || o.oprsz > 16 ||
        !tcg_can_emit_vecop_list({TCGOpcode::float_vec}, type, o.vece)) {
        return false;
    }
    const bool fused = kind == FloatVecArith::multiply_add || kind == FloatVecArith::multiply_subtract;
    if (indexed) {
        // The element of the second operand in every element: there is one segment of 16 bytes.
        const TCGv_vec a = tcg_temp_new_vec(type), b = tcg_temp_new_vec(type), d = tcg_temp_new_vec(type);
        tcg_gen_ld_vec(a, cpu_env, o.a);
        tcg_gen_dup_mem_vec(o.vece, b, cpu_env, o.b + ((o.data >> VEC_INDEX_SHIFT & 15) << o.vece));
        if (fused) {
            tcg_gen_ld_vec(d, cpu_env, o.d);
        }
        FLOAT_VEC_CHUNKS[unsigned(kind)](o.vece, d, a, b);
        tcg_gen_st_vec(d, cpu_env, o.d);
        if (o.oprsz == 8) {
            tcg_gen_st_i64(tcg_constant_i64(0), cpu_env, o.d + 8);
        }
        if (o.maxsz > 16) {
            tcg_gen_gvec_dup_imm(MO_64, o.d + 16, o.maxsz - 16, o.maxsz - 16, 0);
        }
        return true;
    }
    tcg_gen_gvec_3(o.d, o.a, o.b, o.oprsz, o.maxsz,
                   GVecGen3{.fniv = FLOAT_VEC_CHUNKS[unsigned(kind)],
                            .opt_opc = {TCGOpcode::float_vec},
                            .vece = o.vece,
                            .load_dest = fused});
    return true;
}

namespace {

/// `w`'s elements of 2^vece bytes (below 8), paired from the lowest: the result of each pair in the low half, in
/// order. Elements of one and two bytes are worked on side by side, each widened to twice its size so that no carry
/// or borrow reaches the next: the difference of a pair, with the bit above added, holds that bit where the first is
/// not less than the second, and that bit, spread over the element, selects between them. Signed elements are
/// compared with their sign bits flipped, which orders them as unsigned ones.
TCGv_i64 pairs_of_word(TCGv_i64 w, unsigned vece, PairwiseOp op, bool is_signed) {
    const TCGv_i64 r = tcg_temp_new_i64();
    if (vece == MO_32) {
        const TCGv_i64 lo = tcg_temp_new_i64(), hi = tcg_temp_new_i64();
        (is_signed ? tcg_gen_ext32s_i64 : tcg_gen_ext32u_i64)(lo, w);
        (is_signed ? tcg_gen_sari_i64 : tcg_gen_shri_i64)(hi, w, 32);
        switch (op) {
        case PairwiseOp::add: tcg_gen_add_i64(r, lo, hi); break;
        case PairwiseOp::max: (is_signed ? tcg_gen_smax_i64 : tcg_gen_umax_i64)(r, lo, hi); break;
        case PairwiseOp::min: (is_signed ? tcg_gen_smin_i64 : tcg_gen_umin_i64)(r, lo, hi); break;
        }
        tcg_gen_ext32u_i64(r, r);
        tcg_temp_free(lo);
        tcg_temp_free(hi);
        return r;
    }
    const unsigned bits = 8u << vece;
    const uint64_t lane = vece == MO_8 ? 0x0001000100010001 : 0x0000000100000001;
    const uint64_t element = (uint64_t{1} << bits) - 1;
    const uint64_t evens = lane * element;
    const TCGv_i64 even = tcg_temp_new_i64(), odd = tcg_temp_new_i64();
    tcg_gen_andi_i64(even, w, int64_t(evens));
    tcg_gen_shri_i64(odd, w, bits);
    tcg_gen_andi_i64(odd, odd, int64_t(evens));
    if (op == PairwiseOp::add) {
        tcg_gen_add_i64(r, even, odd);
        tcg_gen_andi_i64(r, r, int64_t(evens));
    } else {
        const uint64_t signs = lane << (bits - 1);
        if (is_signed) {
            tcg_gen_xori_i64(even, even, int64_t(signs));
            tcg_gen_xori_i64(odd, odd, int64_t(signs));
        }
        const TCGv_i64 select = tcg_temp_new_i64();
        tcg_gen_ori_i64(select, even, int64_t(lane << bits));
        tcg_gen_sub_i64(select, select, odd);
        tcg_gen_shri_i64(select, select, bits);
        tcg_gen_andi_i64(select, select, int64_t(lane));
        tcg_gen_muli_i64(select, select, int64_t(element));
        // Where the even element is not less: the odd one for the minimum, the even one for the maximum.
        tcg_gen_xor_i64(r, even, odd);
        tcg_gen_and_i64(r, r, select);
        tcg_gen_xor_i64(r, r, op == PairwiseOp::min ? even : odd);
        tcg_temp_free(select);
        if (is_signed) {
            tcg_gen_xori_i64(r, r, int64_t(signs));
        }
    }
    tcg_temp_free(even);
    tcg_temp_free(odd);
    // The results to the low half, side by side.
    const TCGv_i64 t = tcg_temp_new_i64();
    if (vece == MO_8) {
        tcg_gen_shri_i64(t, r, 8);
        tcg_gen_or_i64(r, r, t);
        tcg_gen_andi_i64(r, r, int64_t(0x0000ffff0000ffff));
    }
    tcg_gen_shri_i64(t, r, 16);
    tcg_gen_or_i64(r, r, t);
    tcg_gen_ext32u_i64(r, r);
    tcg_temp_free(t);
    return r;
}

}  // namespace

void pairwise_inline(const VecOperands& o, PairwiseOp op, bool is_signed) {
    // The pairs of a followed by b; each word of the result takes two of those words. The scalar form adds the two
    // doublewords of a. A word read twice, where the sources are one register, is paired once.
    const bool scalar = o.data & VEC_SCALAR;
    const unsigned words = o.oprsz / 8;
    uint32_t from[4];
    unsigned first[4];  // the first word read from the same place
    TCGv_i64 in[4], pairs[4];
    for (unsigned i = 0; i < 2 * words; i++) {
        from[i] = i < words ? o.a + 8 * i : o.b + 8 * (i - words);
        first[i] = i;
        for (unsigned j = i; j-- > 0;) {
            if (from[j] == from[i]) {
                first[i] = first[j];
            }
        }
        if (first[i] == i) {
            in[i] = tcg_temp_new_i64();
            tcg_gen_ld_i64(in[i], cpu_env, from[i]);
        } else {
            in[i] = in[first[i]];
        }
    }
    bool paired[4] = {};
    const auto pairs_at = [&](unsigned i) {
        const unsigned k = first[i];
        if (!paired[k]) {
            pairs[k] = pairs_of_word(in[k], o.vece, op, is_signed);
            paired[k] = true;
        }
        return pairs[k];
    };
    TCGv_i64 out[2];
    const unsigned results = scalar ? 1 : words;
    for (unsigned i = 0; i < results; i++) {
        out[i] = tcg_temp_new_i64();
        if (o.vece == MO_64) {
            tcg_gen_add_i64(out[i], in[2 * i], in[2 * i + 1]);
            continue;
        }
        const TCGv_i64 low = pairs_at(2 * i), high = pairs_at(2 * i + 1);
        tcg_gen_shli_i64(out[i], high, 32);
        tcg_gen_or_i64(out[i], out[i], low);
    }
    for (unsigned i = 0; i < results; i++) {
        tcg_gen_st_i64(out[i], cpu_env, o.d + 8 * i);
        tcg_temp_free(out[i]);
    }
    if (results * 8 < 16) {
        tcg_gen_st_i64(tcg_constant_i64(0), cpu_env, o.d + 8);
    }
    if (o.maxsz > 16) {
        tcg_gen_gvec_dup_imm(MO_64, o.d + 16, o.maxsz - 16, o.maxsz - 16, 0);
    }
}

bool trans_vec(DisasContext* s, const Vec& a, VecEmitter* emit) {
    if (fp_access_check(s)) {
        emit({.vece = unsigned(a.size),
              .d = vec_full_reg_offset(a.rd),
              .a = vec_full_reg_offset(a.rn),
              .b = vec_full_reg_offset(a.rm),
              .oprsz = vec_op_size(a.q),
              .maxsz = uint32_t(s->vl),
              .data = (a.scalar ? VEC_SCALAR : 0) | a.data});
    }
    return true;
}

namespace {

#include "arm/translate/a64/simd.records.inc"

template <bool High>
void poly_mul_long_64_vec(unsigned, TCGv_vec d, TCGv_vec n, TCGv_vec m) {
    tcg_gen_clmul_vec(d, n, High, m, High);
}

/// PMULL and PMULL2 of doublewords, in the host's carry-less product where it has one.
void poly_mul_long_64_inline(const VecOperands& o) {
    const bool high = o.data & VEC_HIGH;
    const GVecGen3 gen{.fniv = high ? poly_mul_long_64_vec<true> : poly_mul_long_64_vec<false>,
                       .fno = poly_mul_long_64[MO_64],
                       .opt_opc = {TCGOpcode::clmul_vec},
                       .data = o.data,
                       .vece = MO_64};
    tcg_gen_gvec_3(o.d, o.a, o.b, 16, o.maxsz, gen);
}

/// Four bytes of `from`, from byte `first` on, each in the low half of a halfword of `to`.
void spread_bytes(TCGv_i64 to, TCGv_i64 from, int first) {
    const TCGv_i64 t = tcg_temp_new_i64();
    tcg_gen_extract_i64(to, from, 8 * first, 32);
    tcg_gen_shli_i64(t, to, 16);
    tcg_gen_or_i64(to, to, t);
    tcg_gen_andi_i64(to, to, 0x0000ffff0000ffff);
    tcg_gen_shli_i64(t, to, 8);
    tcg_gen_or_i64(to, to, t);
    tcg_gen_andi_i64(to, to, 0x00ff00ff00ff00ff);
}

/// PMULL and PMULL2 of bytes, inline: each doubleword of the result holds four products, of bytes spread to
/// halfwords, with a partial product per bit of the multiplier chosen by a mask rather than a branch.
void poly_mul_long_8_inline(const VecOperands& o) {
    const int from = o.data & VEC_HIGH ? 8 : 0;
    const TCGv_i64 a = tcg_temp_new_i64(), b = tcg_temp_new_i64();
    tcg_gen_ld_i64(a, cpu_env, o.a + from);
    tcg_gen_ld_i64(b, cpu_env, o.b + from);
    const TCGv_i64 x = tcg_temp_new_i64(), y = tcg_temp_new_i64(), mask = tcg_temp_new_i64(), part = tcg_temp_new_i64();
    TCGv_i64 product[2];
    for (int half = 0; half < 2; half++) {
        product[half] = tcg_temp_new_i64();
        spread_bytes(x, a, 4 * half);
        spread_bytes(y, b, 4 * half);
        tcg_gen_movi_i64(product[half], 0);
        for (int bit = 0; bit < 8; bit++) {
            tcg_gen_shri_i64(mask, y, bit);
            tcg_gen_andi_i64(mask, mask, 0x0001000100010001);
            tcg_gen_muli_i64(mask, mask, 0xffff);
            tcg_gen_shli_i64(part, x, bit);
            tcg_gen_and_i64(part, part, mask);
            tcg_gen_xor_i64(product[half], product[half], part);
        }
    }
    // Both operands are read before the destination, which may be either of them, is written.
    tcg_gen_st_i64(product[0], cpu_env, o.d);
    tcg_gen_st_i64(product[1], cpu_env, o.d + 8);
    tcg_gen_gvec_mov(MO_64, o.d, o.d, 16, o.maxsz);
}

enum BitSelect { BSL, BIT, BIF };

/// d = (selector & b) | (~selector & c).
bool trans_bitsel(DisasContext* s, const Vec& a, BitSelect kind) {
    if (fp_access_check(s)) {
        const uint32_t d = vec_full_reg_offset(a.rd), n = vec_full_reg_offset(a.rn), m = vec_full_reg_offset(a.rm);
        const uint32_t size = vec_op_size(a.q);
        switch (kind) {
        case BSL: tcg_gen_gvec_bitsel(MO_8, d, d, n, m, size, s->vl); break;
        case BIT: tcg_gen_gvec_bitsel(MO_8, d, m, n, d, size, s->vl); break;
        case BIF: tcg_gen_gvec_bitsel(MO_8, d, m, d, n, size, s->vl); break;
        }
    }
    return true;
}

/// FMLAL, FMLSL and their "2" forms, which take the high halves of the operation.
template <bool Negate, bool High>
void widening_mul_add3(const VecOperands& o) {
    tcg_gen_gvec_3_ptr_helper(o.d, o.a, o.b, vec_fpstatus_ptr(MO_32), o.oprsz, o.maxsz, o.data | (High ? VEC_HIGH : 0),
                              vec_tables::helper3_ptr<VecWideningMulAdd<Negate>, VecPointer::STATUS>);
}

template <class TA, class TB>
inline constexpr ByElementSize<GVecHelper3*> matrix3 = {nullptr, nullptr, vec_tables::helper3<VecMatrixMulAdd<TA, TB>>,
                                                        nullptr};

inline constexpr ByElementSize<GVecHelper3*> bf_dot3 = {nullptr, nullptr, vec_tables::helper3<VecBfDot>, nullptr};
inline constexpr ByElementSize<GVecHelper3*> bf_matrix3 = {nullptr, nullptr, vec_tables::helper3<VecBfMatrixMulAdd>,
                                                           nullptr};

/// BFMLALB and BFMLALT, which follow FPCR.
template <bool Top>
void bf_mul_add3(const VecOperands& o) {
    tcg_gen_gvec_3_ptr_helper(o.d, o.a, o.b, vec_fpstatus_ptr(MO_32), o.oprsz, o.maxsz, o.data,
                              vec_tables::helper3_ptr<VecBfWideningMulAdd<Top>, VecPointer::STATUS>);
}

/// The complex operations: half precision needs its feature, and there are no vectors of one double.
bool complex_allocated(const DisasContext* s, int size, bool q) {
    return (size == MO_16 && dc_has(s, aa64_fp16)) || size == MO_32 || (size == MO_64 && q);
}

/// The by-element forms of floating point: half precision needs its feature, a double's index is one bit (so that the
/// index here has the L bit above H), and there are no vectors of one double.
bool fp_element_allocated(const DisasContext* s, int size, int index, bool q) {
    switch (size) {
    case MO_16: return dc_has(s, aa64_fp16);
    case MO_32: return true;
    case MO_64: return index < 2 && q;
    default: return false;
    }
}

/// The precision of the by-element forms; size 01 has none.
constexpr int fp_element_size(int size) {
    constexpr int sizes[] = {MO_16, -1, MO_32, MO_64};
    return sizes[size];
}

}  // namespace

#include "arm/translate/a64/simd.decode.inc"

bool disas_simd_data_proc(DisasContext* s, uint32_t insn) {
    return disas_simd_arith(s, insn) || disas_simd_misc(s, insn) || disas_simd_move(s, insn) || disas_crypto(s, insn);
}

}  // namespace zova
