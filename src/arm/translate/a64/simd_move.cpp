// AdvSIMD data movement: copies between elements and registers, immediates, table lookups, permutations and
// extraction.

#include <bit>

#include "arm/helpers/vec_state.h"
#include "arm/translate/a64/simd.h"

namespace zova {
namespace {

#include "arm/translate/a64/simd_move.records.inc"

inline constexpr ByElementSize<GVecHelper3*> permute3 =
    for_each_lane_type<ULane>([]<class T> { return vec_tables::helper3<VecPermute<T>>; });

/// EXT: the bytes from `data` on of m:n, in doublewords. Each result doubleword is one from the concatenation, or a
/// funnel shift of two neighbours.
void extract3(const VecOperands& o) {
    // With 16-byte operands and data 11, words is 2, first is 1 and shift is 24: the result starts
    // three bytes into doubleword 1 of the concatenation.
    const unsigned words = o.oprsz / 8, first = o.data / 8, shift = (o.data % 8) * 8;
    TCGv_i64 source[4];
    // A shift that is not a multiple of 8 bytes needs one more doubleword as the upper half of the
    // last funnel. Data 8 loads doublewords 1 and 2, data 11 loads 1 to 3, and entries below first
    // stay unset.
    const unsigned needed = std::min(2 * words, words + first + (shift != 0));
    for (unsigned i = first; i < needed; i++) {
        source[i] = tcg_temp_new_i64();
        tcg_gen_ld_i64(source[i], cpu_env, (i < words ? o.a : o.b) + 8 * (i % words));
    }
    TCGv_i64 result[2];
    for (unsigned j = 0; j < words; j++) {
        result[j] = tcg_temp_new_i64();
        if (shift == 0) {
            TCGGen64::mov(result[j], source[first + j]);
        } else {
            TCGGen64::extract2(result[j], source[first + j], source[first + j + 1], shift);
        }
    }
    // Every source doubleword is in a temporary before the first store, so d may be the same
    // register as a or b.
    for (unsigned j = 0; j < words; j++) {
        tcg_gen_st_i64(result[j], cpu_env, o.d + 8 * j);
    }
    // The move onto itself leaves the result as it is and is here to zero the bytes from oprsz up
    // to maxsz.
    tcg_gen_gvec_mov(MO_64, o.d, o.d, o.oprsz, o.maxsz);
}

bool trans_DUP_element(DisasContext* s, const Vec& a) {
    if (!fp_access_check(s)) {
        return true;
    }
    if (a.scalar) {
        const TCGv_i64 element = tcg_temp_new_i64();
        read_vec_element(element, a.rn, a.index, MemOp(a.size));
        write_fp_dreg(s, a.rd, element);
    } else {
        tcg_gen_gvec_dup_mem(a.size, vec_full_reg_offset(a.rd), vec_reg_offset(a.rn, a.index, MemOp(a.size)),
                             vec_op_size(a.q), s->vl);
    }
    return true;
}

bool trans_DUP_general(DisasContext* s, const Vec& a) {
    if (fp_access_check(s)) {
        tcg_gen_gvec_dup_i64(a.size, vec_full_reg_offset(a.rd), vec_op_size(a.q), s->vl, a64_reg_or_zero(a.rn));
    }
    return true;
}

bool trans_INS_general(DisasContext* s, const Vec& a) {
    if (fp_access_check(s)) {
        write_vec_element(a64_reg_or_zero(a.rn), a.rd, a.index, MemOp(a.size));
        // The insertion keeps the other elements of the low 16 bytes, so only what lies above them
        // is cleared.
        a64_clear_vec_high(s, a.rd, true);
    }
    return true;
}

bool trans_INS_element(DisasContext* s, const Vec& a) {
    if (fp_access_check(s)) {
        const TCGv_i64 element = tcg_temp_new_i64();
        // Here a.shift is the index of the source element and a.index that of the destination.
        read_vec_element(element, a.rn, a.shift, MemOp(a.size));
        write_vec_element(element, a.rd, a.index, MemOp(a.size));
        a64_clear_vec_high(s, a.rd, true);
    }
    return true;
}

/// UMOV and SMOV: `q` says that the destination is a 64-bit register.
bool move_to_general(DisasContext* s, const Vec& a, MemOp memop) {
    if (fp_access_check(s)) {
        const TCGv_i64 dest = a64_reg_or_zero(a.rd);
        read_vec_element(dest, a.rn, a.index, memop);
        // A signed read extends to 64 bits, so a 32-bit destination still needs its upper half
        // zeroed: byte 0x80 ends as 0x00000000FFFFFF80.
        a64_write_result(dest, dest, a.q);
    }
    return true;
}

bool trans_UMOV(DisasContext* s, const Vec& a) { return move_to_general(s, a, MemOp(a.size)); }
bool trans_SMOV(DisasContext* s, const Vec& a) { return move_to_general(s, a, MemOp(a.size) | MO_SIGN); }

bool trans_FMOV_half(DisasContext* s, const Vec& a) {
    if (fp_access_check(s)) {
        tcg_gen_gvec_dup_imm(MO_16, vec_full_reg_offset(a.rd), vec_op_size(a.q), s->vl, vfp_expand_imm(MO_16, a.imm));
    }
    return true;
}

bool trans_modified_immediate(DisasContext* s, const Vec& a) {
    if (!fp_access_check(s)) {
        return true;
    }
    const int cmode = a.shift;
    const uint64_t imm = expand_modified_immediate(a.op, cmode, a.imm);
    const uint32_t d = vec_full_reg_offset(a.rd), size = vec_op_size(a.q);
    // Odd cmode values below 12 combine the immediate with the old value of rd; all others replace
    // the register.
    const bool is_logic = cmode < 12 && (cmode & 1);
    if (is_logic && a.op) {
        tcg_gen_gvec_andi(MO_64, d, d, ~imm, size, s->vl);  // BIC
    } else if (is_logic) {
        tcg_gen_gvec_ori(MO_64, d, d, imm, size, s->vl);
    } else {
        // From cmode 14 on, op selects another expansion of the immediate, which has already been
        // applied, so inverting there would corrupt the value.
        const bool invert = a.op && cmode < 14;  // MVNI
        tcg_gen_gvec_dup_imm(MO_64, d, size, s->vl, invert ? ~imm : imm);
    }
    return true;
}

/// `index` is the number of table registers, and `op` tells TBX from TBL.
bool trans_TBL_TBX(DisasContext* s, const Vec& a) {
    if (fp_access_check(s)) {
        // The data packs the first table register in bits 0 to 4, op in bit 5 and the register
        // count from bit 6: rn 30, op 1 and two registers give 190. The table is passed by
        // register number, hence the CPU state pointer.
        tcg_gen_gvec_2_ptr_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rm), cpu_env, vec_op_size(a.q),
                                  s->vl, a.rn | a.op << 5 | a.index << 6, gen_helper_vec_table_lookup);
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/simd_move.decode.inc"

}  // namespace zova
