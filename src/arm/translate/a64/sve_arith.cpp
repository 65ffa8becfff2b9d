// SVE integer arithmetic, logic, shifts and unary operations, predicated and not, and MOVPRFX.

#include <bit>

#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_arith.records.inc"

// Tables of helpers by element size, named as the registry has them. An empty slot is a size that the form does
// not have.

template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper4*> zpzz = for_each_lane_type<Lane>([]<class T> {
    return sve_helper<sve_zpzz<T, Op>, sve_sized_name<Name, esz_of<T>>()>;
});

template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper4*> zpzz_sd = {nullptr, nullptr, zpzz<Name, Lane, Op>[2],
                                                        zpzz<Name, Lane, Op>[3]};

template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper4*> zpzw = for_each_lane_type<Lane>([]<class T> {
    return sizeof(T) == 8 ? nullptr : sve_helper<sve_zpzw<T, Op>, sve_sized_name<Name, esz_of<T>>()>;
});

template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper3*> zpz = for_each_lane_type<Lane>([]<class T> {
    return sve_helper<sve_zpz<T, Op>, sve_sized_name<Name, esz_of<T>>()>;
});

/// SXTB, UXTB and their kin: only elements wider than what they extend.
template <TCGHelperName Name, template <unsigned> class Lane, class From>
inline constexpr ByElementSize<GVecHelper3*> extend = for_each_lane_type<Lane>([]<class T> {
    return sizeof(T) > sizeof(From) ? sve_helper<sve_zpz<T, SveExtend<From>>, sve_sized_name<Name, esz_of<T>>()>
                                    : nullptr;
});

/// FABS and FNEG, on the bits of half, single and double precision.
template <TCGHelperName Name, class Op>
inline constexpr ByElementSize<GVecHelper3*> fp_bits = {nullptr, zpz<Name, ULane, Op>[1], zpz<Name, ULane, Op>[2],
                                                        zpz<Name, ULane, Op>[3]};

template <TCGHelperName Name, template <unsigned> class Lane, class R>
inline constexpr ByElementSize<SveReduceHelper*> reduce_add = for_each_lane_type<Lane>([]<class T> {
    return sizeof(T) == 8 && std::is_signed_v<T>
               ? nullptr
               : sve_helper<sve_reduce<T, VecAdd, 0, R>, sve_sized_name<Name, esz_of<T>>()>;
});

template <TCGHelperName Name, template <unsigned> class Lane>
inline constexpr ByElementSize<SveReduceHelper*> reduce_max = for_each_lane_type<Lane>([]<class T> {
    return sve_helper<sve_reduce<T, VecMax, uint64_t(std::numeric_limits<T>::min())>,
                      sve_sized_name<Name, esz_of<T>>()>;
});

template <TCGHelperName Name, template <unsigned> class Lane>
inline constexpr ByElementSize<SveReduceHelper*> reduce_min = for_each_lane_type<Lane>([]<class T> {
    return sve_helper<sve_reduce<T, VecMin, uint64_t(std::numeric_limits<T>::max())>,
                      sve_sized_name<Name, esz_of<T>>()>;
});

template <TCGHelperName Name, class Op, uint64_t Identity>
inline constexpr ByElementSize<SveReduceHelper*> reduce_logic = for_each_lane_type<ULane>([]<class T> {
    return sve_helper<sve_reduce<T, Op, Identity>, sve_sized_name<Name, esz_of<T>>()>;
});

template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper3*> zzz = for_each_lane_type<Lane>([]<class T> {
    return sve_helper<sve_zzz<T, Op>, sve_sized_name<Name, esz_of<T>>()>;
});

template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper3*> zzz_b = {zzz<Name, Lane, Op>[0], nullptr, nullptr, nullptr};

template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper3*> zzw = for_each_lane_type<Lane>([]<class T> {
    return sizeof(T) == 8 ? nullptr : sve_helper<sve_zzw<T, Op>, sve_sized_name<Name, esz_of<T>>()>;
});

// Predicated forms.

bool trans_zpzz(DisasContext* s, const Zpzz& a, const ByElementSize<GVecHelper4*>& table) {
    return gen_sve_zzzp_ool(s, table[a.esz], a.rd, a.rn, a.rm, a.pg, 0);
}

/// SUBR, SDIVR, UDIVR and the reversed shifts: the operation with its operands the other way round.
bool trans_zpzz_reversed(DisasContext* s, const Zpzz& a, const ByElementSize<GVecHelper4*>& table) {
    return gen_sve_zzzp_ool(s, table[a.esz], a.rd, a.rm, a.rn, a.pg, 0);
}

bool trans_zpz(DisasContext* s, const Zpz& a, const ByElementSize<GVecHelper3*>& table) {
    return gen_sve_zzp_ool(s, table[a.esz], a.rd, a.rn, a.pg, 0);
}

bool trans_reduce(DisasContext* s, const Reduce& a, const ByElementSize<SveReduceHelper*>& table) {
    return gen_sve_reduce_ool(s, table[a.esz], a.rd, a.rn, a.pg);
}

/// MOVPRFX with a predicate: zeroing (bit 16 clear) or merging into Zd.
bool trans_movprfx_predicated(DisasContext* s, const Reduce& a) {
    if (!sve_access_check(s)) {
        return true;
    }
    if (a.insn_merge) {
        tcg_gen_gvec_4_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), vec_full_reg_offset(a.rd),
                              pred_full_reg_offset(a.pg), s->vl, s->vl, 0, sve_sel_helpers[a.esz]);
    } else {
        tcg_gen_gvec_3_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), pred_full_reg_offset(a.pg), s->vl,
                              s->vl, 0, sve_movz_helpers[a.esz]);
    }
    return true;
}

/// The element size and shift that tsz and imm3 encode. False for a reserved tsz.
bool decode_shift(int tsz, int imm, bool right, unsigned* esz, int* shift) {
    if (tsz == 0) {
        return false;
    }
    *esz = 31 - std::countl_zero(unsigned(tsz));
    const int bits = 8 << *esz;
    const int value = tsz << 3 | imm;
    *shift = right ? 2 * bits - value : value - bits;
    return true;
}

bool trans_shift_imm_pred(DisasContext* s, const ShiftImm& a, const ByElementSize<GVecHelper3*>& table, bool right) {
    unsigned esz;
    int shift;
    if (!decode_shift(a.tsz, a.imm, right, &esz, &shift)) {
        return false;
    }
    return gen_sve_zzp_ool(s, table[esz], a.rd, a.rd, a.pg, shift);
}

inline constexpr ByElementSize<GVecHelper5*> mla_helpers[2] = {
    for_each_lane_type<ULane>(
        []<class T> { return sve_helper<sve_mla<T, false>, sve_sized_name<"sve_mla", esz_of<T>>()>; }),
    for_each_lane_type<ULane>(
        []<class T> { return sve_helper<sve_mla<T, true>, sve_sized_name<"sve_mls", esz_of<T>>()>; }),
};

bool trans_mla(DisasContext* s, const Mla& a) {
    if (sve_access_check(s)) {
        gen_sve_zzzzp_ool(s, mla_helpers[a.sub][a.esz], a.rd, a.ra, a.rn, a.rm, a.pg, 0);
    }
    return true;
}

// Unpredicated forms.

bool trans_gvec(DisasContext* s, const Zzz& a, GVecGen3Fn* fn) {
    return gen_sve_gvec_zzz(s, fn, a.esz, a.rd, a.rn, a.rm);
}

bool trans_zzz(DisasContext* s, const Zzz& a, const ByElementSize<GVecHelper3*>& table) {
    return gen_sve_zzz_ool(s, table[a.esz], a.rd, a.rn, a.rm, 0);
}

bool trans_ternary(DisasContext* s, const Zzz& a, GVecHelper4* fn) {
    return gen_sve_zzzz_ool(s, fn, a.rd, a.rn, a.rm, a.ra, 0);
}

bool trans_xar(DisasContext* s, const ShiftImm& a) {
    unsigned esz;
    int shift;
    if (!decode_shift(a.tsz, a.imm, true, &esz, &shift)) {
        return false;
    }
    constexpr ByElementSize<GVecHelper3*> helpers = {
        zzz<"sve2_xar", ULane, VecXorRotate>[0], zzz<"sve2_xar", ULane, VecXorRotate>[1],
        zzz<"sve2_xar", ULane, VecXorRotate>[2], sve_helper<sve_zzz<uint64_t, VecXorRotate>, "gvec_xar_d">};
    return gen_sve_zzz_ool(s, helpers[esz], a.rd, a.rn, a.rm, shift % (8 << esz));
}

/// Shifts by an immediate. A right shift by the whole width gives the sign (arithmetic) or 0 (logical).
bool trans_shift_imm(DisasContext* s, const ShiftImm& a, GVecGen2iFn* fn, bool right) {
    unsigned esz;
    int shift;
    if (!decode_shift(a.tsz, a.imm, right, &esz, &shift)) {
        return false;
    }
    if (shift == (8 << esz)) {
        if (fn == tcg_gen_gvec_shri) {
            if (sve_access_check(s)) {
                gen_sve_dup_imm(s, MO_64, a.rd, 0);
            }
            return true;
        }
        shift--;
    }
    return gen_sve_gvec_zzi(s, fn, esz, a.rd, a.rn, shift);
}

bool trans_ftssel(DisasContext* s, const Zzz& a) {
    sve_mark_nonstreaming(s);
    constexpr ByElementSize<GVecHelper3*> helpers = {nullptr, sve_helper<sve_ftssel<uint16_t>, "sve_ftssel_h">,
                                                     sve_helper<sve_ftssel<uint32_t>, "sve_ftssel_s">,
                                                     sve_helper<sve_ftssel<uint64_t>, "sve_ftssel_d">};
    return gen_sve_zzz_ool(s, helpers[a.esz], a.rd, a.rn, a.rm, 0);
}

bool trans_fexpa(DisasContext* s, const Zzz& a) {
    sve_mark_nonstreaming(s);
    constexpr ByElementSize<GVecHelper2*> helpers = {nullptr, sve_helper<sve_fexpa<uint16_t>, "sve_fexpa_h">,
                                                     sve_helper<sve_fexpa<uint32_t>, "sve_fexpa_s">,
                                                     sve_helper<sve_fexpa<uint64_t>, "sve_fexpa_d">};
    return gen_sve_zz_ool(s, helpers[a.esz], a.rd, a.rn, 0);
}

bool trans_movprfx(DisasContext* s, const Zzz& a) {
    if (sve_access_check(s)) {
        gen_sve_mov_z(s, a.rd, a.rn);
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/sve_arith.decode.inc"

}  // namespace zova
