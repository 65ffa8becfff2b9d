// The expanders of generic vector operations, which choose between host vectors, integers and a helper.

#include "jit/tcg/gvec.h"

#include <bit>

#include "base/util/assertions.h"
#include "jit/tcg/gvec_expand.h"

namespace zova {
namespace {

constexpr unsigned MAX_INLINE_CHUNKS = 4;

/// Calls `fn` with a pointer for each offset, then `extra`, then the descriptor.
template <class Helper, size_t N, class... Extra>
void call_helper(Helper* fn, const uint32_t (&offsets)[N], uint32_t oprsz, uint32_t maxsz, int32_t data,
                 Extra... extra) {
    assert(fn);
    const TCGv_i32 desc = tcg_constant_i32(simd_desc(oprsz, maxsz, data));
    std::array<TCGv_ptr, N> pointers;
    for (size_t i = 0; i < N; i++) {
        pointers[i] = tcg_env_ptr(offsets[i]);
    }
    std::apply([&](auto... slices) { fn(slices..., extra..., desc), tcg_temp_free(slices...); }, pointers);
}

/// The type of the chunks in which one of the record's inline expansions can do the operation.
template <class Record>
std::optional<TCGType> choose_chunk_type(const Record& g, uint32_t oprsz) {
    if (g.fniv) {
        if (const auto type = choose_vector_type(g.opt_opc, g.vece, oprsz, g.prefer_i64)) {
            return type;
        }
    }
    if (g.fni8 && gvec_fits_inline(oprsz, TCG_TYPE_I64)) {
        return TCG_TYPE_I64;
    }
    if (g.fni4 && gvec_fits_inline(oprsz, TCG_TYPE_I32)) {
        return TCG_TYPE_I32;
    }
    return std::nullopt;
}

/// False when the operation has to go out of line.
template <class Record, size_t N, class... Imm>
bool expand_inline(const Record& g, const GVecOperands<N>& operands, uint32_t oprsz, uint32_t maxsz, Imm... imm) {
    const std::optional<TCGType> type = choose_chunk_type(g, oprsz);
    if (!type) {
        return false;
    }
    if (type == TCG_TYPE_I32) {
        gvec_for_each_chunk<TCGv_i32>(*type, operands, oprsz, [&](auto... chunks) { g.fni4(chunks..., imm...); });
    } else if (type == TCG_TYPE_I64) {
        gvec_for_each_chunk<TCGv_i64>(*type, operands, oprsz, [&](auto... chunks) { g.fni8(chunks..., imm...); });
    } else {
        gvec_for_each_chunk<TCGv_vec>(*type, operands, oprsz,
                                      [&](auto... chunks) { g.fniv(g.vece, chunks..., imm...); });
    }
    gvec_clear_tail(operands.offsets[0], oprsz, maxsz);
    return true;
}

}  // namespace

bool gvec_fits_inline(uint32_t size, TCGType type) {
    const uint32_t whole = size / tcg_type_size(type), rest = size % tcg_type_size(type);
    return whole > 0 && (rest == 0 || type >= TCG_TYPE_V128) && whole + std::popcount(rest) <= MAX_INLINE_CHUNKS;
}

std::optional<TCGType> choose_vector_type(TCGVecOpList list, unsigned vece, uint32_t size, bool prefer_i64) {
    // What the host can do at one length, it can do at the shorter ones.
    for (TCGType type : {TCG_TYPE_V256, TCG_TYPE_V128, TCG_TYPE_V64}) {
        if (!(prefer_i64 && type == TCG_TYPE_V64) && gvec_fits_inline(size, type) &&
            tcg_can_emit_vecop_list(list, type, vece)) {
            return type;
        }
    }
    return std::nullopt;
}

void tcg_gen_gvec_2_helper(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, int32_t data,
                           GVecHelper2* fn) {
    call_helper(fn, {dofs, aofs}, oprsz, maxsz, data);
}

void tcg_gen_gvec_3_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz, int32_t data,
                           GVecHelper3* fn) {
    call_helper(fn, {dofs, aofs, bofs}, oprsz, maxsz, data);
}

void tcg_gen_gvec_4_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz, uint32_t maxsz,
                           int32_t data, GVecHelper4* fn) {
    call_helper(fn, {dofs, aofs, bofs, cofs}, oprsz, maxsz, data);
}

void tcg_gen_gvec_5_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t eofs, uint32_t oprsz,
                           uint32_t maxsz, int32_t data, GVecHelper5* fn) {
    call_helper(fn, {dofs, aofs, bofs, cofs, eofs}, oprsz, maxsz, data);
}

void tcg_gen_gvec_2i_helper(uint32_t dofs, uint32_t aofs, TCGv_i64 c, uint32_t oprsz, uint32_t maxsz, int32_t data,
                            GVecHelper2i* fn) {
    call_helper(fn, {dofs, aofs}, oprsz, maxsz, data, c);
}

void tcg_gen_gvec_2_ptr_helper(uint32_t dofs, uint32_t aofs, TCGv_ptr ptr, uint32_t oprsz, uint32_t maxsz, int32_t data,
                               GVecHelper2Ptr* fn) {
    call_helper(fn, {dofs, aofs}, oprsz, maxsz, data, ptr);
}

void tcg_gen_gvec_3_ptr_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, TCGv_ptr ptr, uint32_t oprsz,
                               uint32_t maxsz, int32_t data, GVecHelper3Ptr* fn) {
    call_helper(fn, {dofs, aofs, bofs}, oprsz, maxsz, data, ptr);
}

void tcg_gen_gvec_4_ptr_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, TCGv_ptr ptr, uint32_t oprsz,
                               uint32_t maxsz, int32_t data, GVecHelper4Ptr* fn) {
    call_helper(fn, {dofs, aofs, bofs, cofs}, oprsz, maxsz, data, ptr);
}

void tcg_gen_gvec_5_ptr_helper(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t eofs, TCGv_ptr ptr,
                               uint32_t oprsz, uint32_t maxsz, int32_t data, GVecHelper5Ptr* fn) {
    call_helper(fn, {dofs, aofs, bofs, cofs, eofs}, oprsz, maxsz, data, ptr);
}

void tcg_gen_gvec_2(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, const GVecGen2& g) {
    if (!expand_inline(g, GVecOperands<2>{{dofs, aofs}, g.load_dest}, oprsz, maxsz)) {
        call_helper(g.fno, {dofs, aofs}, oprsz, maxsz, g.data);
    }
}

void tcg_gen_gvec_3(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz, const GVecGen3& g) {
    if (!expand_inline(g, GVecOperands<3>{{dofs, aofs, bofs}, g.load_dest}, oprsz, maxsz)) {
        call_helper(g.fno, {dofs, aofs, bofs}, oprsz, maxsz, g.data);
    }
}

void tcg_gen_gvec_3i(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t oprsz, uint32_t maxsz, int64_t c,
                     const GVecGen3i& g) {
    if (!expand_inline(g, GVecOperands<3>{{dofs, aofs, bofs}, g.load_dest}, oprsz, maxsz, c)) {
        call_helper(g.fno, {dofs, aofs, bofs}, oprsz, maxsz, c);
    }
}

void tcg_gen_gvec_4(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz, uint32_t maxsz,
                    const GVecGen4& g) {
    if (!expand_inline(g, GVecOperands<4>{{dofs, aofs, bofs, cofs}, false, g.write_aofs}, oprsz, maxsz)) {
        call_helper(g.fno, {dofs, aofs, bofs, cofs}, oprsz, maxsz, g.data);
    }
}

void tcg_gen_gvec_4i(uint32_t dofs, uint32_t aofs, uint32_t bofs, uint32_t cofs, uint32_t oprsz, uint32_t maxsz,
                     int64_t c, const GVecGen4i& g) {
    if (!expand_inline(g, GVecOperands<4>{{dofs, aofs, bofs, cofs}}, oprsz, maxsz, c)) {
        call_helper(g.fno, {dofs, aofs, bofs, cofs}, oprsz, maxsz, c);
    }
}

void tcg_gen_gvec_2i(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, int64_t c, const GVecGen2i& g) {
    if (expand_inline(g, GVecOperands<2>{{dofs, aofs}, g.load_dest}, oprsz, maxsz, c)) {
        return;
    }
    if (g.fno) {
        call_helper(g.fno, {dofs, aofs}, oprsz, maxsz, c);
    } else {
        call_helper(g.fnoi, {dofs, aofs}, oprsz, maxsz, c, tcg_constant_i64(c));
    }
}

void tcg_gen_gvec_2s(uint32_t dofs, uint32_t aofs, uint32_t oprsz, uint32_t maxsz, TCGv_i64 c, const GVecGen2s& g) {
    const std::optional<TCGType> type = choose_chunk_type(g, oprsz);
    if (!type) {
        return call_helper(g.fno, {dofs, aofs}, oprsz, maxsz, 0, c);
    }

    const auto expand = [&]<class V>(V scalar, auto compute) {
        gvec_for_each_chunk<V>(*type, GVecOperands<2>{{dofs, aofs}}, oprsz,
                               [&](V d, V a) { g.scalar_first ? compute(d, scalar, a) : compute(d, a, scalar); });
        tcg_temp_free(scalar);
    };
    if (type == TCG_TYPE_I32) {
        const TCGv_i32 scalar = tcg_temp_new_i32();
        tcg_gen_extrl_i64_i32(scalar, c);
        tcg_gen_dup_i32(g.vece, scalar, scalar);
        expand(scalar, g.fni4);
    } else if (type == TCG_TYPE_I64) {
        const TCGv_i64 scalar = tcg_temp_new_i64();
        tcg_gen_dup_i64(g.vece, scalar, c);
        expand(scalar, g.fni8);
    } else {
        const TCGv_vec scalar = tcg_temp_new_vec(*type);
        tcg_gen_dup_i64_vec(g.vece, scalar, c);
        expand(scalar, [&](auto... chunks) { g.fniv(g.vece, chunks...); });
    }
    gvec_clear_tail(dofs, oprsz, maxsz);
}

}  // namespace zova
