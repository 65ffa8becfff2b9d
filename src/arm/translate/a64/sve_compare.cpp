// SVE integer compares, and the unpredicated operations with a wide immediate.

#include <bit>

#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_compare.records.inc"

// Compares: each sets Pd and the flags of its test under Pg.

using CmpHelper = void(TCGv_i32, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using CmpImmHelper = void(TCGv_i32, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);

// One entry per element size, indexed by the `esz` of the instruction; each entry instantiates the
// same compare kernel for its lane type, under a helper name that carries the size.
template <TCGHelperName Name, template <unsigned> class Lane, class Cond>
inline constexpr ByElementSize<CmpHelper*> cmp_zz = for_each_lane_type<Lane>([]<class T> {
    return sve_helper<sve_cmp_ppzz<T, Cond>, sve_sized_name<Name, esz_of<T>>()>;
});

template <TCGHelperName Name, template <unsigned> class Lane, class Cond>
inline constexpr ByElementSize<CmpHelper*> cmp_zw = for_each_lane_type<Lane>([]<class T> {
    // The second operand of a wide compare has doubleword elements, so doubleword lanes have no
    // wide form. Their slot stays null, and trans_cmp turns that into a rejected encoding.
    return sizeof(T) == 8 ? nullptr : sve_helper<sve_cmp_ppzw<T, Cond>, sve_sized_name<Name, esz_of<T>>()>;
});

template <TCGHelperName Name, template <unsigned> class Lane, class Cond>
inline constexpr ByElementSize<CmpImmHelper*> cmp_zi = for_each_lane_type<Lane>([]<class T> {
    return sve_helper<sve_cmp_ppzi<T, Cond>, sve_sized_name<Name, esz_of<T>>()>;
});

// Returns false only for an encoding that does not exist, which must be settled before the access
// check so that no code is emitted for it. A failed access check still returns true, because the
// instruction was recognised and the check has dealt with the trap.
bool trans_cmp(DisasContext* s, const Cmp& a, const ByElementSize<CmpHelper*>& table) {
    CmpHelper* fn = table[a.esz];
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        const TCGv_i32 flags = tcg_temp_new_i32();
        fn(flags, sve_slot_ptr(pred_full_reg_offset(a.pd)), sve_slot_ptr(vec_full_reg_offset(a.rn)),
           sve_slot_ptr(vec_full_reg_offset(a.rm)), sve_slot_ptr(pred_full_reg_offset(a.pg)), sve_simd_desc(s, 0));
        gen_sve_pred_flags(flags);
    }
    return true;
}

bool trans_cmp_imm(DisasContext* s, const Cmp& a, const ByElementSize<CmpImmHelper*>& table) {
    // No null test is needed here: cmp_zi fills the slot of every lane type it is instantiated
    // for, unlike cmp_zw.
    if (sve_access_check(s)) {
        const TCGv_i32 flags = tcg_temp_new_i32();
        table[a.esz](flags, sve_slot_ptr(pred_full_reg_offset(a.pd)), sve_slot_ptr(vec_full_reg_offset(a.rn)),
                     sve_slot_ptr(pred_full_reg_offset(a.pg)), sve_simd_desc(s, a.imm));
        gen_sve_pred_flags(flags);
    }
    return true;
}

// Wide immediates.

/// The shifted immediate of ADD, SUB, DUP and the saturating forms; bytes cannot be shifted.
bool shifted_imm(const Wide& a, uint64_t* value) {
    // On rejection `*value` is left unwritten, so callers must test the result before they use it.
    if (a.sh && a.esz == MO_8) {
        return false;
    }
    *value = uint64_t(a.imm) << (a.sh ? 8 : 0);
    return true;
}

bool trans_add_imm(DisasContext* s, const Wide& a, bool subtract) {
    uint64_t value;
    if (!shifted_imm(a, &value)) {
        return false;
    }
    // Subtraction is an addition of the negated immediate, which gives the same result modulo the
    // element size: subtracting 1 from bytes adds 0xff to each.
    return gen_sve_gvec_zzi(s, tcg_gen_gvec_addi, a.esz, a.rd, a.rd, subtract ? -int64_t(value) : int64_t(value));
}

template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper2i*> zzi = for_each_lane_type<Lane>([]<class T> {
    return sve_helper<sve_zzi<T, Op>, sve_sized_name<Name, esz_of<T>>()>;
});

/// SUBR and the minimum and maximum: the immediate is signed for the signed forms.
bool trans_zzi(DisasContext* s, const Wide& a, const ByElementSize<GVecHelper2i*>& table, bool is_signed) {
    // Widening picks the operand's meaning: an `imm` of 0xff becomes -1 for the signed forms and
    // 255 for the others.
    uint64_t value = is_signed ? uint64_t(int64_t(int8_t(a.imm))) : uint64_t(a.imm);
    if (a.sh) {
        if (a.esz == MO_8) {
            return false;
        }
        value <<= 8;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_2i_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rd), tcg_constant_i64(int64_t(value)),
                               s->vl, s->vl, 0, table[a.esz]);
    }
    return true;
}

bool trans_sat_imm(DisasContext* s, const Wide& a, bool is_unsigned, bool subtract) {
    uint64_t value;
    if (!shifted_imm(a, &value)) {
        return false;
    }
    if (sve_access_check(s)) {
        do_sat_addsub_vec(s, a.esz, a.rd, a.rd, tcg_constant_i64(int64_t(value)), is_unsigned, subtract);
    }
    return true;
}

bool trans_mul_imm(DisasContext* s, const Wide& a) {
    // The multiplier is signed whatever the element size, so 0xfe multiplies by -2.
    return gen_sve_gvec_zzi(s, tcg_gen_gvec_muli, a.esz, a.rd, a.rd, int8_t(a.imm));
}

bool trans_dup_imm(DisasContext* s, const Wide& a) {
    // The test comes before the access check, so a shifted byte form is rejected as an encoding
    // rather than trapped.
    if (a.sh && a.esz == MO_8) {
        return false;
    }
    if (sve_access_check(s)) {
        // Sign extension comes before the shift, unlike in shifted_imm: 0xff with `sh` gives -256,
        // where shifted_imm would give 65280.
        gen_sve_dup_imm(s, a.esz, a.rd, uint64_t(int64_t(int8_t(a.imm)) << (a.sh ? 8 : 0)));
    }
    return true;
}

bool trans_fdup(DisasContext* s, const Wide& a) {
    if (sve_access_check(s)) {
        // The eight-bit immediate is expanded to the bit pattern of a float of the element's size,
        // so 0x70 becomes 0x3c00 for halves and 0x3f800000 for singles, both 1.0.
        gen_sve_dup_imm(s, a.esz, a.rd, vfp_expand_imm(MemOp(a.esz), uint8_t(a.imm)));
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/sve_compare.decode.inc"

}  // namespace zova
