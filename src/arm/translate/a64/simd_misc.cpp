// AdvSIMD operations on one register: the miscellaneous group, reductions across lanes, and shifts by an
// immediate.

#include <bit>

#include "arm/helpers/vec_state.h"
#include "arm/translate/a64/simd.h"

namespace zova {
namespace {

// Tables of the shapes that only these groups have.

template <template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper2*> reduce2 = for_each_lane_type<Lane>([]<class T> {
    return vec_tables::helper2<VecReduce<T, T, Op>>;
});

template <template <unsigned> class Lane>
inline constexpr ByElementSize<GVecHelper2*> reduce_long2 = {
    vec_tables::helper2<VecReduce<Lane<MO_16>, Lane<MO_8>, VecAdd>>,
    vec_tables::helper2<VecReduce<Lane<MO_32>, Lane<MO_16>, VecAdd>>,
    vec_tables::helper2<VecReduce<Lane<MO_64>, Lane<MO_32>, VecAdd>>,
    nullptr,
};

template <class Op>
inline constexpr ByElementSize<GVecHelper2Ptr*> fp_reduce_map2 = {
    nullptr,
    vec_tables::helper2_ptr<VecReduce<float16, float16, Op>, VecPointer::STATUS>,
    vec_tables::helper2_ptr<VecReduce<float32, float32, Op>, VecPointer::STATUS>,
    nullptr,
};

template <class Op>
void fp_reduce2(const VecOperands& o) {
    ool2_fp<fp_reduce_map2<Op>>(o);
}

/// RBIT reverses the bits of each byte, whatever the size field says.
void rbit_bytes(const VecOperands& o) {
    tcg_gen_gvec_2_helper(o.d, o.a, o.oprsz, o.maxsz, o.data, map2<ULane, VecRbit>[MO_8]);
}

/// REV16, REV32 and REV64 on one doubleword: the elements of 2^Vece bytes reversed in each container of
/// 2^Container bytes, by swapping ever larger halves.
template <unsigned Vece, unsigned Container>
void reverse_i64(TCGv_i64 d, TCGv_i64 a) {
    unsigned level = Vece;
    if (Vece == MO_8 && Container >= MO_32) {
        // The whole doubleword's bytes, then its words back into place for the shorter container.
        tcg_gen_bswap64_i64(d, a);
        if (Container == MO_32) {
            TCGGen64::rotli(d, d, 32);
        }
        return;
    }
    TCGGen64::mov(d, a);
    const TCGv_i64 t = tcg_temp_new_i64();
    for (; level < Container; level++) {
        const unsigned width = 8 << level;
        if (width == 32) {
            TCGGen64::rotli(d, d, 32);
            continue;
        }
        gen_swap_bit_groups(d, t, dup_const(level + 1, (uint64_t{1} << width) - 1), int(width));
    }
    tcg_temp_free(t);
}

using ReverseFn = void(TCGv_i64, TCGv_i64);

// By element size and container size; only the reversals that the encodings allow.
constexpr ReverseFn* reverse_i64_table[3][4] = {
    {nullptr, reverse_i64<MO_8, MO_16>, reverse_i64<MO_8, MO_32>, reverse_i64<MO_8, MO_64>},
    {nullptr, nullptr, reverse_i64<MO_16, MO_32>, reverse_i64<MO_16, MO_64>},
    {nullptr, nullptr, nullptr, reverse_i64<MO_32, MO_64>},
};

/// REV16, REV32 and REV64 in integers, a doubleword at a time.
void reverse_inline(const VecOperands& o) {
    const int container = o.data & VEC_ARG_MASK;
    const GVecGen2 gen{.fni8 = reverse_i64_table[o.vece][container], .fno = reverse2[o.vece], .data = o.data};
    tcg_gen_gvec_2(o.d, o.a, o.oprsz, o.maxsz, gen);
}

/// The elements of 2^(vece + 1) bytes of doubleword `w`, shifted right by `count` (at most half their width), each
/// cut to its low half, in the low word of the result, in order. Its high word holds anything.
TCGv_i64 shift_narrow_word(TCGv_i64 w, unsigned vece, int count) {
    // Each element's kept bits lie within it after the shift of the whole doubleword; then each step packs pairs
    // of them together into elements of twice the size.
    const TCGv_i64 r = tcg_temp_new_i64(), t = tcg_temp_new_i64();
    TCGGen64::shri(r, w, count);
    for (unsigned size = vece; size < MO_32; size++) {
        const unsigned width = 8 << size;
        TCGGen64::andi(r, r, int64_t(dup_const(size + 1, (uint64_t{1} << width) - 1)));
        TCGGen64::shri(t, r, width);
        TCGGen64::or_(r, r, t);
    }
    tcg_temp_free(t);
    return r;
}

/// SHRN and SHRN2, a doubleword of the source at a time. SHRN zeroes the rest of the register, SHRN2 keeps its low
/// half.
void shift_narrow_inline(const VecOperands& o) {
    const int count = o.data & VEC_ARG_MASK;
    const bool high = o.data & VEC_HIGH;
    const TCGv_i64 low = tcg_temp_new_i64(), upper = tcg_temp_new_i64();
    tcg_gen_ld_i64(low, cpu_env, o.a);
    tcg_gen_ld_i64(upper, cpu_env, o.a + 8);
    const TCGv_i64 result = shift_narrow_word(low, o.vece, count);
    const TCGv_i64 upper_result = shift_narrow_word(upper, o.vece, count);
    tcg_gen_deposit_i64(result, result, upper_result, 32, 32);
    tcg_gen_st_i64(result, cpu_env, o.d + (high ? 8 : 0));
    if (!high) {
        tcg_gen_st_i64(tcg_constant_i64(0), cpu_env, o.d + 8);
    }
    if (o.maxsz > 16) {
        tcg_gen_gvec_dup_imm(MO_64, o.d + 16, o.maxsz - 16, o.maxsz - 16, 0);
    }
    tcg_temp_free(low, upper, result, upper_result);
}

/// SCVTF and UCVTF of singles and doubles in their scalar forms, by the conversions of the general registers' forms:
/// the integer in the low element, with the fraction bits of the fixed-point forms in the data. Halves take the
/// vector helper.
template <bool Unsigned>
void from_int_scalar(const VecOperands& o) {
    if (o.vece == MO_16) {
        return fp2<FpFromInt<Unsigned>>(o);
    }
    const TCGv_i64 value = tcg_temp_new_i64();
    if (o.vece == MO_32) {
        (Unsigned ? tcg_gen_ld32u_i64 : tcg_gen_ld32s_i64)(value, cpu_env, o.a);
    } else {
        tcg_gen_ld_i64(value, cpu_env, o.a);
    }
    a64_gen_fp_from_fixed(value, value, MemOp(o.vece), Unsigned && o.vece == MO_64, o.data & VEC_ARG_MASK);
    tcg_gen_st_i64(value, cpu_env, o.d);
    tcg_gen_st_i64(tcg_constant_i64(0), cpu_env, o.d + 8);
    if (o.maxsz > 16) {
        tcg_gen_gvec_dup_imm(MO_64, o.d + 16, o.maxsz - 16, o.maxsz - 16, 0);
    }
    tcg_temp_free(value);
}

#include "arm/translate/a64/simd_misc.records.inc"

bool trans_vec_arg(DisasContext* s, Vec a, VecEmitter* emit, int arg) {
    a.data |= arg;
    return trans_vec(s, a, emit);
}

/// FCVTNS and the others that convert to integers of the element's size with a rounding mode of their own.
bool trans_fp_to_int(DisasContext* s, const Vec& a, ARMFPRounding rounding) {
    return trans_vec_arg(s, a, a.u ? fp2<FpToInt<true>> : fp2<FpToInt<false>>, arm_rmode_to_softfloat(rounding));
}

enum FpConversion {
    CONVERT_SINGLE_TO_HALF,
    CONVERT_DOUBLE_TO_SINGLE,
    CONVERT_DOUBLE_TO_SINGLE_ODD,
    CONVERT_SINGLE_TO_BFLOAT,
    CONVERT_HALF_TO_SINGLE,
    CONVERT_SINGLE_TO_DOUBLE,
};

/// Conversions between precisions. Those of half precision also follow FPCR.AHP, and so are given the CPU state.
bool trans_fp_convert(DisasContext* s, const Vec& a, FpConversion conversion) {
    using vec_tables::helper2_ptr;
    constexpr GVecHelper2Ptr* helpers[] = {
        gen_helper_vec_fcvt_single_to_half,
        helper2_ptr<VecNarrow<float32, float64, FpConvert<float32>>, VecPointer::STATUS>,
        helper2_ptr<VecNarrow<float32, float64, FpConvertToOdd>, VecPointer::STATUS>,
        helper2_ptr<VecNarrow<uint16_t, float32, FpToBfloat16>, VecPointer::STATUS>,
        gen_helper_vec_fcvt_half_to_single,
        helper2_ptr<VecWiden<float64, float32, FpConvert<float64>>, VecPointer::STATUS>,
    };
    if (fp_access_check(s)) {
        const bool uses_ahp = conversion == CONVERT_SINGLE_TO_HALF || conversion == CONVERT_HALF_TO_SINGLE;
        tcg_gen_gvec_2_ptr_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn),
                                  uses_ahp ? cpu_env : fpstatus_ptr(FP_STATUS_FPCR), 16, s->vl,
                                  (a.scalar ? VEC_SCALAR : 0) | a.data, helpers[conversion]);
    }
    return true;
}

/// The element size of a shift by an immediate, from the highest set bit of immh.
constexpr int shift_element_size(int immh) { return immh == 0 ? 0 : std::bit_width(unsigned(immh)) - 1; }

/// The count of a shift by an immediate, which `op` says is a left or a right one, or for FCVTZS and FCVTZU the
/// fraction bits and the rounding mode as FpToInt takes them.
constexpr int shift_immediate_data(int op, int immh_immb, int size) {
    const int right = (16 << size) - immh_immb, left = immh_immb - (8 << size);
    switch (op) {
    case 0b01010:
    case 0b01100:
    case 0b01110:
    case 0b10100: return left;
    case 0b11111: return right << 3 | float_round_to_zero;
    default: return right;
    }
}

/// Conversions from and to fixed point: singles, doubles, and halves with their feature.
bool fixed_point_allocated(const DisasContext* s, int size) { return size >= 2 || (size == 1 && dc_has(s, aa64_fp16)); }

}  // namespace

#include "arm/translate/a64/simd_misc.decode.inc"

}  // namespace zova
