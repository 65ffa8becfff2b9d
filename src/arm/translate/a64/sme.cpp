// SME: the outer products, ZERO, MOVA between Z registers and tile slices, ADDHA and ADDVA, and the loads and stores
// of tile slices and ZA rows.
//
// A slice is addressed inline: the slice number is (Ws + the field's offset) modulo the number of slices, which is
// a power of two, and it becomes a pointer into ZA in the CPU state (arm/helpers/sme.h has the layout). The
// helpers get that pointer, or that of a tile's first row.

#include "arm/helpers/sme.h"

#include <bit>

#include "arm/helpers/sme_mem.h"
#include "arm/helpers/sve_int.h"
#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sme.records.inc"

// Helpers.

constexpr GVecHelper5Ptr* sme_fmopa_s_helper = gvec_named_helper<sme_fmopa<float32>, "sme_fmopa_s">;
constexpr GVecHelper5Ptr* sme_fmopa_d_helper = gvec_named_helper<sme_fmopa<float64>, "sme_fmopa_d">;
constexpr GVecHelper5Ptr* sme_fmopa_h_helper = gvec_helper<sme_fmopa_h>;
constexpr GVecHelper5* sme_bfmopa_helper = gvec_helper<sme_bfmopa>;
/// SMOPA, SUMOPA, USMOPA and UMOPA, by whether n and m are unsigned.
constexpr GVecHelper5* sme_mopa_s[2][2] = {
    {gvec_named_helper<sme_int_mopa<int8_t, int8_t>, "sme_smopa_s">,
     gvec_named_helper<sme_int_mopa<int8_t, uint8_t>, "sme_sumopa_s">},
    {gvec_named_helper<sme_int_mopa<uint8_t, int8_t>, "sme_usmopa_s">,
     gvec_named_helper<sme_int_mopa<uint8_t, uint8_t>, "sme_umopa_s">},
};
constexpr GVecHelper5* sme_mopa_d[2][2] = {
    {gvec_named_helper<sme_int_mopa<int16_t, int16_t>, "sme_smopa_d">,
     gvec_named_helper<sme_int_mopa<int16_t, uint16_t>, "sme_sumopa_d">},
    {gvec_named_helper<sme_int_mopa<uint16_t, int16_t>, "sme_usmopa_d">,
     gvec_named_helper<sme_int_mopa<uint16_t, uint16_t>, "sme_umopa_d">},
};

/// MOVA of horizontal slices is the select of SVE, of vertical ones a move along the column.
constexpr std::array<GVecHelper4*, 5> sme_sel_helpers = {
    sve_helper<sve_sel_zpzz<uint8_t>, "sve_sel_zpzz_b">, sve_helper<sve_sel_zpzz<uint16_t>, "sve_sel_zpzz_h">,
    sve_helper<sve_sel_zpzz<uint32_t>, "sve_sel_zpzz_s">, sve_helper<sve_sel_zpzz<uint64_t>, "sve_sel_zpzz_d">,
    sve_helper<sve_sel_zpzz<SmeQuad>, "sve_sel_zpzz_q">};

using SmeMemHelper = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i64, TCGv_i32);

/// LD1 and ST1 of slices, by [esz][big-endian][vertical][tag-checked][store].
constexpr auto sme_ldst_helpers = [] {
    std::array<std::array<std::array<std::array<std::array<SmeMemHelper*, 2>, 2>, 2>, 2>, 5> table{};
    [&]<size_t... I>(std::index_sequence<I...>) {
        const auto fill = [&]<size_t Esz, bool Big, bool Vertical, bool Mte>() {
            using T = std::conditional_t<Esz == 4, SmeQuad, ULane<Esz == 4 ? 0 : unsigned(Esz)>>;
            constexpr std::endian order = Big ? std::endian::big : std::endian::little;
            // As "sme_ld1b_h" and "sme_st1d_be_v_mte".
            constexpr const char* sizes[] = {"b", "h", "s", "d", "q"};
            constexpr const char* byte_order = Esz == 0 ? "" : Big ? "_be" : "_le";
            constexpr const char* direction = Vertical ? "_v" : "_h";
            constexpr const char* checked = Mte ? "_mte" : "";
            constexpr auto load = tcg_helper_name_of({"sme_ld1", sizes[Esz], byte_order, direction, checked});
            constexpr auto store = tcg_helper_name_of({"sme_st1", sizes[Esz], byte_order, direction, checked});
            table[Esz][Big][Vertical][Mte][0] =
                tcg_named_helper<sme_ld1<T, order, Vertical, Mte>, load, TCG_CALL_NO_WRITE_GLOBALS>;
            table[Esz][Big][Vertical][Mte][1] =
                tcg_named_helper<sme_st1<T, order, Vertical, Mte>, store, TCG_CALL_NO_WRITE_GLOBALS>;
        };
        ((fill.template operator()<I / 8, bool(I / 4 % 2), bool(I / 2 % 2), bool(I % 2)>()), ...);
    }
    (std::make_index_sequence<40>{});
    return table;
}();

// Addressing.

constexpr uint32_t za_row_offset(int row) { return offsetof(ARMCPUState, zarray) + row * sizeof(ARMVectorReg); }

/// A pointer to a slice of the tile and slice that `field` names, with Ws = W12 + rs.
TCGv_ptr get_tile_rowcol(const DisasContext* s, int esz, int rs, int field, bool vertical) {
    const int tile = esz == 4 ? field : field >> (4 - esz);
    const int offset = esz == 4 ? 0 : field & ((1 << (4 - esz)) - 1);
    const int slices = s->svl >> esz;
    const TCGv_i64 index = tcg_temp_new_i64();
    tcg_gen_addi_i64(index, cpu_X[12 + rs], offset);
    tcg_gen_andi_i64(index, index, slices - 1);
    // A vertical slice is a column of elements; a horizontal one is the tile row of 1 << esz ZA rows per slice.
    tcg_gen_shli_i64(index, index, vertical ? esz : esz + 8);
    const TCGv_ptr pointer = tcg_env_ptr(za_row_offset(tile));
    tcg_gen_add_i64(as_i64(pointer), as_i64(pointer), index);
    return pointer;
}

TCGv_ptr get_tile(int tile) { return tcg_env_ptr(za_row_offset(tile)); }

TCGv_i32 sme_desc(const DisasContext* s, int32_t data) {
    return tcg_constant_i32(int32_t(simd_desc(s->svl, s->svl, data)));
}

constexpr unsigned SME_NEEDS_STREAMING_AND_ZA = SVCR_SM | SVCR_ZA;

// Handlers.

bool do_outprod(DisasContext* s, const Outer& a, GVecHelper5* fn) {
    if (sme_access_check_svcr(s, SME_NEEDS_STREAMING_AND_ZA)) {
        fn(get_tile(a.za), sve_slot_ptr(vec_full_reg_offset(a.zn)), sve_slot_ptr(vec_full_reg_offset(a.zm)),
           sve_slot_ptr(pred_full_reg_offset(a.pn)), sve_slot_ptr(pred_full_reg_offset(a.pm)), sme_desc(s, a.sub));
    }
    return true;
}

/// FMOPA and FMOPS of singles and doubles: the FPCR status.
bool do_outprod_fpst(DisasContext* s, const Outer& a, GVecHelper5Ptr* fn) {
    if (sme_access_check_svcr(s, SME_NEEDS_STREAMING_AND_ZA)) {
        fn(get_tile(a.za), sve_slot_ptr(vec_full_reg_offset(a.zn)), sve_slot_ptr(vec_full_reg_offset(a.zm)),
           sve_slot_ptr(pred_full_reg_offset(a.pn)), sve_slot_ptr(pred_full_reg_offset(a.pm)),
           fpstatus_ptr(FP_STATUS_FPCR), sme_desc(s, a.sub));
    }
    return true;
}

/// FMOPA and FMOPS widening halves: the helper reads FZ16 beside the FPCR status.
bool trans_fmopa_h(DisasContext* s, const Outer& a) {
    if (sme_access_check_svcr(s, SME_NEEDS_STREAMING_AND_ZA)) {
        sme_fmopa_h_helper(get_tile(a.za), sve_slot_ptr(vec_full_reg_offset(a.zn)),
                           sve_slot_ptr(vec_full_reg_offset(a.zm)), sve_slot_ptr(pred_full_reg_offset(a.pn)),
                           sve_slot_ptr(pred_full_reg_offset(a.pm)), tcg_env_ptr(offsetof(ARMCPUState, vfp)),
                           sme_desc(s, a.sub));
    }
    return true;
}

/// ADDHA and ADDVA: the vector added to each active row, or each active column, of the tile.
template <bool Vertical>
bool gen_add_tile(DisasContext* s, const Outer& a, int esz) {
    GVecHelper4 *const fn = esz == MO_64 ? gvec_named_helper < sme_add_tile<uint64_t, Vertical>,
                       Vertical ? "sme_addva_d" : "sme_addha_d" >
        : gvec_named_helper < sme_add_tile<uint32_t, Vertical>, Vertical ? "sme_addva_s" : "sme_addha_s" > ;
    if (sme_access_check_svcr(s, SME_NEEDS_STREAMING_AND_ZA)) {
        fn(get_tile(a.za), sve_slot_ptr(vec_full_reg_offset(a.zn)), sve_slot_ptr(pred_full_reg_offset(a.pn)),
           sve_slot_ptr(pred_full_reg_offset(a.pm)), sme_desc(s, 0));
    }
    return true;
}

bool trans_ADDHA(DisasContext* s, const Outer& a, int esz) { return gen_add_tile<false>(s, a, esz); }
bool trans_ADDVA(DisasContext* s, const Outer& a, int esz) { return gen_add_tile<true>(s, a, esz); }

/// MOVA: to the slice from Zn (`to_tile`), or from it to Zd. Inactive elements keep their values.
bool trans_MOVA(DisasContext* s, const Mova& a, bool to_tile) {
    if (!sme_access_check_svcr(s, SME_NEEDS_STREAMING_AND_ZA)) {
        return true;
    }
    const TCGv_ptr slice = get_tile_rowcol(s, a.esz, a.rs, a.field, a.v);
    const TCGv_ptr z = sve_slot_ptr(vec_full_reg_offset(a.zn)), pg = sve_slot_ptr(pred_full_reg_offset(a.pg));
    const TCGv_i32 desc = sme_desc(s, 0);
    if (a.v) {
        (to_tile ? sme_mova_cz_helpers : sme_mova_zc_helpers)[a.esz](to_tile ? slice : z, to_tile ? z : slice, pg,
                                                                     desc);
    } else if (to_tile) {
        sme_sel_helpers[a.esz](slice, z, slice, pg, desc);
    } else {
        sme_sel_helpers[a.esz](z, slice, z, pg, desc);
    }
    return true;
}

bool trans_ZERO(DisasContext* s, const Zero& a) {
    if (sme_access_check_svcr(s, SVCR_ZA)) {
        gen_helper_sme_zero(cpu_env, tcg_constant_i32(a.mask), tcg_constant_i32(s->svl));
    }
    return true;
}

/// LD1 and ST1 of a slice, at Xn|SP + (Xm << esz).
bool trans_LDST1(DisasContext* s, const Ldst& a) {
    if (!sme_access_check_svcr(s, SME_NEEDS_STREAMING_AND_ZA)) {
        return true;
    }
    const TCGv_ptr slice = get_tile_rowcol(s, a.esz, a.rs, a.field, a.v);
    const TCGv_i64 addr = tcg_temp_new_i64();
    tcg_gen_shli_i64(addr, a64_reg_or_zero(a.rm), a.esz);
    tcg_gen_add_i64(addr, addr, a64_reg_or_sp(a.rn));
    const bool mte = s->mte_active[0];
    int32_t data = 0;
    if (mte) {
        const uint32_t mtedesc = mte_descriptor(s, get_mem_index(s), a.st, 1u << a.esz);
        data = int32_t((mtedesc & ((1u << (SIMD_DATA_BITS - 5)) - 1)) << 5);
    }
    sme_ldst_helpers[a.esz][s->be_data == MO_BE][a.v][mte][a.st](
        cpu_env, slice, sve_slot_ptr(pred_full_reg_offset(a.pg)), addr, sme_desc(s, data));
    return true;
}

/// LDR and STR of ZA row (Wv + imm4) modulo the streaming vector length, at Xn|SP + imm4 * that length. Only ZA
/// need be on.
bool gen_za_row(DisasContext* s, const Ldst& a, bool is_store) {
    if (sme_access_check_svcr(s, SVCR_ZA)) {
        const TCGv_ptr row = get_tile_rowcol(s, 0, a.rs, a.field, false);
        gen_sve_fill_spill(s, is_store, row, 0, s->svl, a.rn, int64_t{a.field} * s->svl);
    }
    return true;
}

bool trans_LDR_za(DisasContext* s, const Ldst& a) { return gen_za_row(s, a, false); }
bool trans_STR_za(DisasContext* s, const Ldst& a) { return gen_za_row(s, a, true); }

}  // namespace

#include "arm/translate/a64/sme.decode.inc"

}  // namespace zova
