// SVE contiguous loads and stores, replicating loads, and the fill and spill of whole registers.

#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_mem.records.inc"

/// Up to this many accesses of a fill or spill are unrolled; beyond it they are a loop.
constexpr unsigned FILL_UNROLL_PARTS = 4;

enum class Transfer { Load, Store };

/// One access of `memop` between guest memory at `clean` and the state at `base` + `offset`.
void gen_fill_part(const DisasContext* s, Transfer transfer, TCGv_i64 clean, TCGv_ptr base, intptr_t offset,
                   MemOp memop) {
    const TCGv_i64 value = tcg_temp_new_i64();
    if (transfer == Transfer::Load) {
        tcg_gen_zova_ld_i64(value, clean, get_mem_index(s), memop);
        tcg_gen_st_i64(value, base, offset);
    } else {
        tcg_gen_ld_i64(value, base, offset);
        tcg_gen_zova_st_i64(value, clean, get_mem_index(s), memop);
    }
}

/// The tail of a predicate: 2, 4 or 6 bytes after the whole words.
void gen_fill_remainder(const DisasContext* s, Transfer transfer, TCGv_i64 clean, TCGv_ptr base, intptr_t offset,
                        unsigned remain) {
    const TCGv_i64 value = tcg_temp_new_i64();
    const int mem_index = get_mem_index(s);
    switch (remain) {
    case 2:
    case 4:
        if (transfer == Transfer::Load) {
            tcg_gen_zova_ld_i64(value, clean, mem_index, remain == 2 ? MO_LEUW : MO_LEUL);
            tcg_gen_st_i64(value, base, offset);
        } else {
            tcg_gen_ld_i64(value, base, offset);
            tcg_gen_zova_st_i64(value, clean, mem_index, remain == 2 ? MO_LEUW : MO_LEUL);
        }
        return;
    case 6: {
        const TCGv_i64 high = tcg_temp_new_i64(), high_addr = tcg_temp_new_i64();
        tcg_gen_addi_i64(high_addr, clean, 4);
        if (transfer == Transfer::Load) {
            tcg_gen_zova_ld_i64(value, clean, mem_index, MO_LEUL);
            tcg_gen_zova_ld_i64(high, high_addr, mem_index, MO_LEUW);
            tcg_gen_deposit_i64(value, value, high, 32, 32);
            tcg_gen_st_i64(value, base, offset);
        } else {
            tcg_gen_ld_i64(value, base, offset);
            tcg_gen_zova_st_i64(value, clean, mem_index, MO_LEUL);
            tcg_gen_shri_i64(high, value, 32);
            tcg_gen_zova_st_i64(high, high_addr, mem_index, MO_LEUW);
        }
        return;
    }
    default: assert_not_reached();
    }
}

}  // namespace

void gen_sve_fill_spill(DisasContext* s, bool is_store, TCGv_ptr base, uint32_t vofs, unsigned len, int rn,
                        int64_t imm) {
    const Transfer transfer = is_store ? Transfer::Store : Transfer::Load;
    const unsigned len_align = len & ~7u, len_remain = len % 8;
    const unsigned nparts = len / 8 + std::popcount(len_remain);

    const TCGv_i64 dirty = tcg_temp_new_i64();
    tcg_gen_addi_i64(dirty, a64_reg_or_sp(rn), imm);
    const TCGv_i64 clean = gen_a64_mte_check(s, dirty, is_store, rn != REG_SP, len);

    // The register image is a byte stream, whatever the data endianness.
    if (nparts <= FILL_UNROLL_PARTS) {
        for (unsigned i = 0; i < len_align; i += 8) {
            gen_fill_part(s, transfer, clean, base, vofs + i, MO_LEUQ);
            tcg_gen_addi_i64(clean, clean, 8);
        }
    } else {
        // A pointer that walks the image beside the address; the remainder follows where it stops.
        const TCGv_ptr at = tcg_temp_new_ptr();
        tcg_gen_addi_ptr(at, base, 0);
        TCGLabel* loop = gen_new_label();
        const TCGv_i64 end = tcg_temp_new_i64();
        tcg_gen_addi_i64(end, clean, len_align);
        gen_set_label(loop);
        gen_fill_part(s, transfer, clean, at, vofs, MO_LEUQ);
        tcg_gen_addi_i64(clean, clean, 8);
        tcg_gen_addi_ptr(at, at, 8);
        tcg_gen_brcond_i64(TCG_COND_NE, clean, end, loop);
        if (len_remain != 0) {
            gen_fill_remainder(s, transfer, clean, at, vofs, len_remain);
        }
        return;
    }
    if (len_remain != 0) {
        gen_fill_remainder(s, transfer, clean, base, vofs + len_align, len_remain);
    }
}

namespace {

bool trans_ldr_z(DisasContext* s, const Fill& a) {
    if (sve_access_check(s)) {
        gen_sve_fill_spill(s, false, cpu_env, vec_full_reg_offset(a.rt), s->vl, a.rn, int64_t{a.imm} * s->vl);
    }
    return true;
}

bool trans_ldr_p(DisasContext* s, const Fill& a) {
    if (sve_access_check(s)) {
        const unsigned size = pred_full_reg_size(s);
        gen_sve_fill_spill(s, false, cpu_env, pred_full_reg_offset(a.rt), size, a.rn, int64_t{a.imm} * size);
    }
    return true;
}

bool trans_str_z(DisasContext* s, const Fill& a) {
    if (sve_access_check(s)) {
        gen_sve_fill_spill(s, true, cpu_env, vec_full_reg_offset(a.rt), s->vl, a.rn, int64_t{a.imm} * s->vl);
    }
    return true;
}

bool trans_str_p(DisasContext* s, const Fill& a) {
    if (sve_access_check(s)) {
        const unsigned size = pred_full_reg_size(s);
        gen_sve_fill_spill(s, true, cpu_env, pred_full_reg_offset(a.rt), size, a.rn, int64_t{a.imm} * size);
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/sve_mem.decode.inc"

}  // namespace zova
