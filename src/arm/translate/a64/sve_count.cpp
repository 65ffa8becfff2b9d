// SVE element counts, indices, addresses, stack allocation and immediates.

#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_count.records.inc"

// INDEX.

template <class T, class S>
inline constexpr auto index_helper =
    sve_helper<sve_index<T, S>, sve_sized_name<"sve_index", std::countr_zero(sizeof(T))>()>;

// Emits the INDEX helper call for operands already held in 64-bit temporaries. Doubleword elements
// use them whole; the narrower sizes share a 32-bit signature and drop the high halves, which
// cannot affect elements of 32 bits or fewer.
void gen_sve_index(const DisasContext* s, unsigned esz, int rd, TCGv_i64 start, TCGv_i64 increment) {
    const TCGv_ptr zd = sve_slot_ptr(vec_full_reg_offset(rd));
    const TCGv_i32 desc = sve_simd_desc(s, 0);
    if (esz == MO_64) {
        index_helper<uint64_t, uint64_t>(zd, start, increment, desc);
        return;
    }
    const TCGv_i32 start32 = tcg_temp_new_i32(), increment32 = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(start32, start);
    tcg_gen_extrl_i64_i32(increment32, increment);
    constexpr void (*helpers[])(TCGv_ptr, TCGv_i32, TCGv_i32, TCGv_i32) = {
        index_helper<uint8_t, uint32_t>, index_helper<uint16_t, uint32_t>, index_helper<uint32_t, uint32_t>};
    // The table has three entries, for bytes to words; the early return above keeps MO_64 from
    // indexing past its end.
    helpers[esz](zd, start32, increment32, desc);
}

bool trans_index(DisasContext* s, const Index& a, bool start_imm, bool increment_imm) {
    if (sve_access_check(s)) {
        // The register field doubles as a signed five-bit immediate, from -16 to 15: a field of 31
        // means -1 as an immediate but the zero register otherwise.
        const TCGv_i64 start = start_imm ? tcg_constant_i64(sextract32(a.rn, 0, 5)) : a64_reg_or_zero(a.rn);
        const TCGv_i64 increment = increment_imm ? tcg_constant_i64(sextract32(a.rm, 0, 5)) : a64_reg_or_zero(a.rm);
        gen_sve_index(s, a.esz, a.rd, start, increment);
    }
    return true;
}

// Stack allocation and vector lengths.

/// The SME forms read the streaming vector length, and need SME enabled rather than SVE.
bool stack_access_check(DisasContext* s, bool sme) { return sme ? sme_enabled_check(s) : sve_access_check(s); }

/// ADDVL, ADDPL, ADDSVL and ADDSPL: Xd|SP = Xn|SP + imm * the vector or predicate length.
bool trans_addvl(DisasContext* s, const Stack& a) {
    if (stack_access_check(s, a.sme)) {
        const int length = a.sme ? s->svl : s->vl;
        // Lengths are in bytes, and a predicate has one bit for each vector byte, hence the
        // division by 8. With a 32-byte vector and `imm` -3, the vector form adds -96 and the
        // predicate form -12. Multiplying first loses nothing, as vector lengths are multiples of
        // 16.
        tcg_gen_addi_i64(a64_reg_or_sp(a.rd), a64_reg_or_sp(a.rn), int64_t{a.imm} * length / (a.pl ? 8 : 1));
    }
    return true;
}

/// RDVL and RDSVL: Xd = imm * the length.
bool trans_rdvl(DisasContext* s, const Stack& a) {
    if (stack_access_check(s, a.sme)) {
        const int length = a.sme ? s->svl : s->vl;
        tcg_gen_movi_i64(a64_reg_or_zero(a.rd), int64_t{a.imm} * length);
    }
    return true;
}

// ADR.

inline constexpr GVecHelper3* adr_helpers[4] = {
    sve_helper<sve_adr<uint64_t, int32_t>, "sve_adr_s32">,
    sve_helper<sve_adr<uint64_t, uint32_t>, "sve_adr_u32">,
    sve_helper<sve_adr<uint32_t, uint32_t>, "sve_adr_p32">,
    sve_helper<sve_adr<uint64_t, uint64_t>, "sve_adr_p64">,
};

// `op` picks the offset form in the order of adr_helpers, and `msz` travels as the helper's data,
// the shift applied to the offsets. The non-streaming mark has to be set before the call that
// generates the code.
bool trans_adr(DisasContext* s, const Adr& a) {
    sve_mark_nonstreaming(s);
    return gen_sve_zzz_ool(s, adr_helpers[a.op], a.rd, a.rn, a.rm, a.msz);
}

// Element counts.

unsigned element_count(const DisasContext* s, const Count& a) {
    // The number of elements the pattern selects, times the multiplier. It is known at translation
    // time: a 32-byte vector has 8 words, so the full pattern with `mul` 3 gives 24. A pattern
    // that asks for more elements than the vector has gives 0.
    return sve_pred_count_for_pattern(s->vl, a.pat, a.esz) * a.mul;
}

bool trans_cnt(DisasContext* s, const Count& a) {
    if (sve_access_check(s)) {
        tcg_gen_movi_i64(a64_reg_or_zero(a.rd), element_count(s, a));
    }
    return true;
}

bool trans_inc_scalar(DisasContext* s, const Count& a) {
    if (sve_access_check(s)) {
        // Widened to a signed 64-bit value before the negation below; negating the unsigned count
        // itself would wrap at 32 bits and add a large positive number.
        const int64_t count = element_count(s, a);
        const TCGv_i64 reg = a64_reg_or_zero(a.rd);
        tcg_gen_addi_i64(reg, reg, a.d ? -count : count);
    }
    return true;
}

bool trans_inc_vector(DisasContext* s, const Count& a) {
    const int64_t count = element_count(s, a);
    // Nothing to add, but the instruction must still go through the access check, so it becomes a
    // move of the register to itself.
    if (count == 0) {
        if (sve_access_check(s)) {
            gen_sve_mov_z(s, a.rd, a.rd);
        }
        return true;
    }
    return gen_sve_gvec_zzs(s, tcg_gen_gvec_adds, a.esz, a.rd, a.rd, tcg_constant_i64(a.d ? -count : count));
}

}  // namespace

// Saturates a 32-bit value using 64-bit arithmetic. Once `reg` is extended, a small non-negative
// `count` cannot wrap the 64-bit result, so one clamp in the direction of travel is enough. For
// example, unsigned 0xfffffffe plus 4 gives 0x100000002, which is clamped to 0xffffffff.
void gen_sve_sat_addsub_32(TCGv_i64 reg, TCGv_i64 count, bool is_unsigned, bool decrement) {
    (is_unsigned ? tcg_gen_ext32u_i64 : tcg_gen_ext32s_i64)(reg, reg);
    if (decrement) {
        tcg_gen_sub_i64(reg, reg, count);
        // The signed maximum is right for the unsigned case too, since the 64-bit difference can
        // be negative: 3 - 5 is -2, which becomes 0.
        tcg_gen_smax_i64(reg, reg, tcg_constant_i64(is_unsigned ? 0 : INT32_MIN));
    } else {
        tcg_gen_add_i64(reg, reg, count);
        tcg_gen_smin_i64(reg, reg, tcg_constant_i64(is_unsigned ? UINT32_MAX : INT32_MAX));
    }
}

// No wider type is available here, so overflow is detected from the operands and the wrapped
// result. That result goes to `t` because the tests still need the old value of `reg`. The signed
// cases rely on `count` being non-negative: a decrement can then only pass the minimum, an
// increment only the maximum.
void gen_sve_sat_addsub_64(TCGv_i64 reg, TCGv_i64 count, bool is_unsigned, bool decrement) {
    const TCGv_i64 t = tcg_temp_new_i64();
    if (is_unsigned) {
        if (decrement) {
            tcg_gen_sub_i64(t, reg, count);
            // A borrow happens exactly when `reg` is below `count`, and the result is then 0.
            tcg_gen_movcond_i64(TCG_COND_LTU, reg, reg, count, tcg_constant_i64(0), t);
        } else {
            tcg_gen_add_i64(t, reg, count);
            // A wrapped sum is smaller than either operand, so `t` below `reg` means a carry, and
            // all ones is the unsigned maximum.
            tcg_gen_movcond_i64(TCG_COND_LTU, reg, t, reg, tcg_constant_i64(-1), t);
        }
        return;
    }
    const TCGv_i64 overflow = tcg_temp_new_i64(), other = tcg_temp_new_i64();
    if (decrement) {
        tcg_gen_sub_i64(t, reg, count);
        tcg_gen_xor_i64(overflow, reg, count);
        tcg_gen_xor_i64(other, reg, t);
        // The sign bit is set when the operands differ in sign and the result's sign differs from
        // that of `reg`, which is signed overflow of a subtraction. INT64_MIN - 1 wraps to
        // INT64_MAX and so selects INT64_MIN.
        tcg_gen_and_i64(overflow, overflow, other);
        tcg_gen_movcond_i64(TCG_COND_LT, reg, overflow, tcg_constant_i64(0), tcg_constant_i64(INT64_MIN), t);
    } else {
        tcg_gen_add_i64(t, reg, count);
        tcg_gen_xor_i64(overflow, t, count);
        tcg_gen_xor_i64(other, reg, count);
        // For an addition, overflow needs operands of equal sign and a result of the other sign;
        // the and-complement clears the sign bit when the operands' signs differ.
        tcg_gen_andc_i64(overflow, overflow, other);
        tcg_gen_movcond_i64(TCG_COND_LT, reg, overflow, tcg_constant_i64(0), tcg_constant_i64(INT64_MAX), t);
    }
}

namespace {

// Signedness of `T` and the direction choose the base name, and the log2 of the lane size
// completes it, so int32_t gets size index 2.
template <class T, bool Subtract>
inline constexpr GVecHelper2i* qaddi = sve_helper<
    sve_qaddi<T, Subtract>,
    sve_sized_name<std::is_signed_v<T> ? (Subtract ? TCGHelperName("sve_sqsubi") : TCGHelperName("sve_sqaddi"))
                                       : (Subtract ? TCGHelperName("sve_uqsubi") : TCGHelperName("sve_uqaddi")),
                   std::countr_zero(sizeof(T))>()>;

}  // namespace

void do_sat_addsub_vec(const DisasContext* s, unsigned esz, int rd, int rn, TCGv_i64 value, bool is_unsigned,
                       bool decrement) {
    // Signed elements take the value as signed, unsigned ones as unsigned; a decrement subtracts it.
    constexpr GVecHelper2i* helpers[2][2][4] = {
        {{qaddi<int8_t, false>, qaddi<int16_t, false>, qaddi<int32_t, false>, qaddi<int64_t, false>},
         {qaddi<int8_t, true>, qaddi<int16_t, true>, qaddi<int32_t, true>, qaddi<int64_t, true>}},
        {{qaddi<uint8_t, false>, qaddi<uint16_t, false>, qaddi<uint32_t, false>, qaddi<uint64_t, false>},
         {qaddi<uint8_t, true>, qaddi<uint16_t, true>, qaddi<uint32_t, true>, qaddi<uint64_t, true>}},
    };
    // The size indexes the last dimension of the table, which has four entries.
    assert(esz <= MO_64);
    tcg_gen_gvec_2i_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), value, s->vl, s->vl, 0,
                           helpers[is_unsigned][decrement][esz]);
}

namespace {

bool trans_sat_inc_vector(DisasContext* s, const Count& a) {
    const int64_t count = element_count(s, a);
    if (!sve_access_check(s)) {
        return true;
    }
    // As in trans_inc_vector, a zero count leaves the elements as they are.
    if (count == 0) {
        gen_sve_mov_z(s, a.rd, a.rd);
    } else {
        do_sat_addsub_vec(s, a.esz, a.rd, a.rd, tcg_constant_i64(count), a.u, a.d);
    }
    return true;
}

bool trans_sat_inc_scalar(DisasContext* s, const Count& a) {
    if (!sve_access_check(s)) {
        return true;
    }
    const int64_t count = element_count(s, a);
    const TCGv_i64 reg = a64_reg_or_zero(a.rd);
    // The 32-bit form rewrites the whole 64-bit register, so even a zero count must extend the low
    // half. For the 64-bit form a zero count changes nothing and no code is needed.
    if (!a.sf) {
        if (count == 0) {
            (a.u ? tcg_gen_ext32u_i64 : tcg_gen_ext32s_i64)(reg, reg);
        } else {
            gen_sve_sat_addsub_32(reg, tcg_constant_i64(count), a.u, a.d);
        }
    } else if (count != 0) {
        gen_sve_sat_addsub_64(reg, tcg_constant_i64(count), a.u, a.d);
    }
    return true;
}

// Bitwise immediates.

bool trans_logic_imm(DisasContext* s, const LogicImm& a) {
    uint64_t mask;
    if (!logic_imm_decode_wmask(&mask, a.n, a.imms, a.immr)) {
        return false;
    }
    constexpr GVecGen2iFn* ops[] = {tcg_gen_gvec_ori, tcg_gen_gvec_xori, tcg_gen_gvec_andi};
    // The decoded mask is a full 64-bit pattern with any smaller element already repeated in it,
    // so the operation runs on doublewords whatever element size the assembler syntax names.
    return gen_sve_gvec_zzi(s, ops[a.op], MO_64, a.rd, a.rd, int64_t(mask));
}

bool trans_dupm(DisasContext* s, const LogicImm& a) {
    uint64_t mask;
    // A field combination that encodes no mask is rejected before the access check, and `mask` is
    // used only after a successful decode.
    if (!logic_imm_decode_wmask(&mask, a.n, a.imms, a.immr)) {
        return false;
    }
    if (sve_access_check(s)) {
        gen_sve_dup_imm(s, MO_64, a.rd, mask);
    }
    return true;
}

// Immediate copies.

inline constexpr ByElementSize<void (*)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i64, TCGv_i32)> cpy_m_helpers =
    for_each_lane_type<ULane>(
        []<class T> { return sve_helper<sve_cpy_m<T>, sve_sized_name<"sve_cpy_m", std::countr_zero(sizeof(T))>()>; });
inline constexpr ByElementSize<GVecHelper2i*> cpy_z_helpers = for_each_lane_type<ULane>(
    []<class T> { return sve_helper<sve_cpy_z<T>, sve_sized_name<"sve_cpy_z", std::countr_zero(sizeof(T))>()>; });

}  // namespace

void gen_sve_cpy_merge(const DisasContext* s, unsigned esz, int rd, int rn, int pg, TCGv_i64 value) {
    // `rn` supplies the elements that `pg` leaves inactive; trans_cpy_imm and trans_fcpy pass `rd`
    // there, so those elements keep their old values.
    gen_sve_zzp_scalar(s, cpy_m_helpers[esz], rd, rn, pg, value, 0);
}

namespace {

bool trans_cpy_imm(DisasContext* s, const Cpy& a) {
    if (a.esz == MO_8 && a.sh) {
        return false;
    }
    if (!sve_access_check(s)) {
        return true;
    }
    // The immediate is widened with its sign before the shift, so -2 with `sh` gives -512.
    const int64_t value = int64_t{a.imm} << (a.sh ? 8 : 0);
    if (a.m) {
        gen_sve_cpy_merge(s, a.esz, a.rd, a.rd, a.pg, tcg_constant_i64(value));
    } else {
        // The zeroing form takes only the predicate, passed in the place of a source.
        tcg_gen_gvec_2i_helper(vec_full_reg_offset(a.rd), pred_full_reg_offset(a.pg), tcg_constant_i64(value), s->vl,
                               s->vl, 0, cpy_z_helpers[a.esz]);
    }
    return true;
}

bool trans_fcpy(DisasContext* s, const Cpy& a) {
    if (sve_access_check(s)) {
        const uint64_t value = vfp_expand_imm(MemOp(a.esz), uint8_t(a.imm));
        // The helper takes raw element bits, so the expanded float goes through the same integer
        // copy as trans_cpy_imm; this form always merges.
        gen_sve_cpy_merge(s, a.esz, a.rd, a.rd, a.pg, tcg_constant_i64(int64_t(value)));
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/sve_count.decode.inc"

}  // namespace zova
