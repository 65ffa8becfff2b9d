// A64's registers, conditions, access checks and address checks.

#include <algorithm>
#include <bit>

#include "arm/cpu/exception.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/mte.h"
#include "arm/helpers/system.h"
#include "arm/translate/a64/translate_a64.h"
#include "jit/tcg/gvec.h"

namespace zova {
namespace {

/// Passes unless there is a level to trap to.
bool trap_check(DisasContext* s, int target_el, uint32_t syndrome) {
    // A target level of 0 means that no trap is due. Otherwise the exception is emitted here, and
    // the caller must emit nothing more for the instruction once it gets false.
    if (target_el != 0) {
        gen_exception_insn_el(s, 0, EXCP_UDEF, syndrome, target_el);
    }
    return target_el == 0;
}

// Hands `passes` back so that checks chain with &&: the first that fails emits its exception and
// stops the later ones from emitting another.
bool sme_mode_check(DisasContext* s, bool passes, SmeTrapKind kind) {
    if (!passes) {
        gen_exception_insn(s, 0, EXCP_UDEF, syn_sme_trap(kind));
    }
    return passes;
}

int mem_index_for(const DisasContext* s, bool is_unpriv) {
    return is_unpriv ? get_a64_user_mem_index(s) : get_mem_index(s);
}

void record_syndrome(DisasContext* s, const GprAccess& access) {
    // An access without a valid syndrome leaves the instruction's as it was. gen_ordered_access()
    // relies on this when it emits one instruction's access twice and records only the first.
    if (access.iss_valid) {
        disas_set_insn_syndrome(s, syn_data_abort_template(access.memop & MO_SIZE, access.memop & MO_SIGN, access.rt,
                                                           access.sf, access.acquire_release, false));
    }
}

}  // namespace

// The zero register also comes back as a temporary of the caller's own, which trans_atomic()
// needs, since it inverts its operand in place.
TCGv_i64 a64_read_reg(int reg, bool sf) { return reg == REG_ZR ? tcg_const_i64(0) : a64_read_reg_sp(reg, sf); }

// Doesn't test for REG_ZR, so that number reads the entry of cpu_X like any other.
TCGv_i64 a64_read_reg_sp(int reg, bool sf) {
    const TCGv_i64 value = tcg_temp_new_i64();
    a64_write_result(value, cpu_X[reg], sf);
    return value;
}

void a64_write_result(TCGv_i64 dest, TCGv_i64 value, bool sf) {
    if (sf) {
        tcg_gen_mov_i64(dest, value);
    } else {
        // A 32-bit result clears the upper half of the register: 0xffffffff80000000 is written as
        // 0x80000000.
        tcg_gen_ext32u_i64(dest, value);
    }
}

void gen_extend_and_shift(TCGv_i64 dest, TCGv_i64 source, int option, unsigned shift) {
    const auto size = MemOp(option & 3);
    // The shift from a temporary of its own, so that an addition of its result may take the extended value scaled.
    const TCGv_i64 extended = shift ? tcg_temp_new_i64() : dest;
    // Bits 0 and 1 of `option` give the size and bit 2 the sign, which a full doubleword has no
    // use for. Option 6 with a shift of 2 sign-extends a word: 0xffffffff becomes -1, then -4.
    tcg_gen_ext_by_memop_i64(extended, source, (option & 4) && size != MO_64 ? size | MO_SIGN : size);
    if (shift) {
        tcg_gen_shli_i64(dest, extended, shift);
        tcg_temp_free(extended);
    }
}

// Returns false for the reserved encodings and then leaves `mask` unwritten.
bool logic_imm_decode_wmask(uint64_t* mask, unsigned immn, unsigned imms, unsigned immr) {
    assert(immn < 2 && imms < 64 && immr < 64);
    // The mask repeats an element of 2 to 64 bits, which is a rotated run of ones with at least one zero.
    const unsigned element_bits = std::bit_floor(immn << 6 | (~imms & 0x3f));
    // With immn 0, imms 0x3f gives 0 and 0x3e gives 1. Leaving here also keeps the remainder below
    // from dividing by zero.
    if (element_bits < 2) {
        return false;
    }
    const unsigned ones = imms % element_bits + 1;
    if (ones == element_bits) {
        return false;
    }
    // The quotient has a one at the bottom of each element, so the product copies the run into all
    // of them. Rotating the whole repeated value rotates each element alike, so immr needs no
    // reduction. For immn 0, imms 0x27 and immr 4, elements are 16 bits with 8 ones:
    // 0x00ff00ff00ff00ff turns into 0xf00ff00ff00ff00f.
    const uint64_t repeat = UINT64_MAX / bit_mask(0, element_bits);
    *mask = std::rotr(bit_mask(0, ones) * repeat, immr);
    return true;
}

void a64_clear_vec_high(const DisasContext* s, int reg, bool is_q) {
    // A set bit in `high_cleared` says that everything above the register's low 64 bits is already
    // zero, so a repeated 64-bit write emits nothing. A 128-bit write may fill bits 64 to 127, so
    // it has to drop the mark.
    if (s->high_cleared_kept && !is_q) {
        if (s->high_cleared >> reg & 1) {
            return;
        }
        s->high_cleared |= 1u << reg;
    } else {
        s->high_cleared &= ~(1u << reg);
    }
    // Moving the register onto itself keeps its low 8 or 16 bytes and zeroes the rest up to `vl`.
    const uint32_t offset = vec_full_reg_offset(reg);
    tcg_gen_gvec_mov(MO_64, offset, offset, vec_op_size(is_q), s->vl);
}

TCGv_i64 read_fp_reg(int reg, MemOp size) {
    const TCGv_i64 value = tcg_temp_new_i64();
    read_vec_element(value, reg, 0, size);
    return value;
}

void write_fp_dreg(const DisasContext* s, int reg, TCGv_i64 value) {
    write_vec_element(value, reg, 0, MO_64);
    a64_clear_vec_high(s, reg, false);
}

void write_fp_sreg(const DisasContext* s, int reg, TCGv_i32 value) {
    // Widening clears bits 32 to 63, and write_fp_dreg() clears those above.
    const TCGv_i64 wide = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(wide, value);
    write_fp_dreg(s, reg, wide);
}

void gen_top_byte_ignore(const DisasContext* s, TCGv_i64 dest, TCGv_i64 source, int tbi) {
    constexpr unsigned ADDRESS_BITS = 56;
    // Bit 0 of `tbi` stands for the lower address range and bit 1 for the upper. Bit 55 tells
    // which range an address is in.
    if (tbi == 0) {
        tcg_gen_mov_i64(dest, source);
    } else if (!regime_has_two_ranges(s->mmu_idx)) {
        tcg_gen_extract_i64(dest, source, 0, ADDRESS_BITS);
    } else if (tbi == 3) {
        tcg_gen_sextract_i64(dest, source, 0, ADDRESS_BITS);
    } else {
        // The extension can only clear bits in the lower range and only set them in the upper.
        const TCGv_i64 extended = tcg_temp_new_i64();
        // With `tbi` 1, a top byte of 0x12 over a clear bit 55 is ANDed with 0x00 and vanishes.
        // Over a set bit 55 it is ANDed with 0xff and stays, as the upper range does not ignore
        // it. The extra temporary lets `dest` be `source`.
        tcg_gen_sextract_i64(extended, source, 0, ADDRESS_BITS);
        (tbi == 1 ? tcg_gen_and_i64 : tcg_gen_or_i64)(dest, extended, source);
    }
}

void gen_a64_rebuild_hflags(DisasContext* s) {
    gen_helper_rebuild_hflags_a64(cpu_env, tcg_constant_i32(s->current_el));
    // Set while translating, whereas the helper call above takes effect only when the generated
    // code runs.
    s->hflags_stale = true;
}

void gen_a64_rebuild_hflags_after_pstate(DisasContext* s) {
    gen_helper_rebuild_hflags_a64_pstate(cpu_env, tcg_constant_i32(s->current_el));
    s->hflags_stale = true;
}

bool fp_access_check_only(DisasContext* s) {
    // A due trap may be emitted only once per instruction, so a second check after a refusal is an
    // error. Repeating a check that passes is harmless.
    if (s->fp_excp_el != 0) {
        assert(!s->fp_access_checked);
    }
    s->fp_access_checked = true;
    return trap_check(s, s->fp_excp_el, syn_fp_access_trap());
}

bool fp_access_check(DisasContext* s) {
    return fp_access_check_only(s) &&
           sme_mode_check(s, !(s->sme_trap_nonstreaming && s->is_nonstreaming), SmeTrapKind::Streaming);
}

namespace {

/// An instruction that may write the Z or P registers beyond 128 bits is about to run. Once on a path is enough:
/// only narrowing sets the mark again, on a change of the vector's length or of the level, where the path ends.
bool note_long_vectors(DisasContext* s, bool allowed) {
    // A refused access is not noted, since no vector write follows it.
    if (allowed && std::max(s->vl, s->svl) > 16 && !s->long_vectors_noted) {
        tcg_gen_st8_i32(tcg_constant_i32(0), cpu_env, offsetof(ARMCPUState, vfp.sve_high_clear));
        s->long_vectors_noted = true;
    }
    return allowed;
}

}  // namespace

bool sve_access_check(DisasContext* s) {
    // In streaming mode, or on a CPU without SVE, these instructions are governed by SME's checks.
    // Without SVE and outside streaming mode, the SVCR_SM requirement makes them trap.
    if (s->pstate_sm || !dc_has(s, aa64_sve)) {
        assert(dc_has(s, aa64_sme) && "dc_isar_feature(aa64_sme, s)");
        const bool streaming = sme_access_check_svcr(s, SVCR_SM);
        assert(streaming || !s->sve_access_checked);
        s->sve_access_checked = true;
        return note_long_vectors(s, streaming && fp_access_check(s));
    }
    if (!trap_check(s, s->sve_excp_el, syn_sve_access_trap())) {
        assert(!s->sve_access_checked);
        s->sve_access_checked = true;
        return false;
    }
    s->sve_access_checked = true;
    return note_long_vectors(s, fp_access_check(s));
}

bool sme_access_check_only(DisasContext* s) { return trap_check(s, s->sme_excp_el, syn_sme_trap(SmeTrapKind::Access)); }

bool sme_enabled_check(DisasContext* s) {
    // When both are disabled, the trap to the lower level is taken.
    const bool fp_first = s->fp_excp_el != 0 && s->fp_excp_el <= s->sme_excp_el;
    // With FP trapping to level 1 and SME to 2, the SME check is skipped and FP traps. With the
    // levels exchanged, SME traps and && stops the FP check. Equal levels go to FP.
    return note_long_vectors(s, (fp_first || sme_access_check_only(s)) && fp_access_check_only(s));
}

bool sme_access_check_svcr(DisasContext* s, unsigned required) {
    return sme_enabled_check(s) &&
           sme_mode_check(s, s->pstate_sm || !(required & SVCR_SM), SmeTrapKind::NotStreaming) &&
           sme_mode_check(s, s->pstate_za || !(required & SVCR_ZA), SmeTrapKind::InactiveZA);
}

uint32_t mte_descriptor(const DisasContext* s, int mmu_idx, bool is_write, unsigned bytes) {
    // The size is stored less one, 16 bytes as 15, so `bytes` must not be 0.
    return MteDesc::MIDX.make(mmu_idx) | MteDesc::TBI.make(s->tbid) | MteDesc::TCMA.make(s->tcma) |
           MteDesc::WRITE.make(is_write) | MteDesc::SIZEM1.make(bytes - 1);
}

TCGv_i64 gen_a64_mte_check(const DisasContext* s, TCGv_i64 addr, bool is_write, bool tag_checked, unsigned bytes,
                           bool is_unpriv) {
    // The result is a temporary even when nothing is checked. gen_load_exclusive() depends on
    // that: it writes its target registers, one of which may be the base, before it saves the
    // address as the monitored one.
    const TCGv_i64 checked = tcg_temp_new_i64();
    if (tag_checked && s->mte_active[is_unpriv]) {
        const uint32_t descriptor = mte_descriptor(s, mem_index_for(s, is_unpriv), is_write, bytes);
        gen_helper_mte_check(checked, cpu_env, tcg_constant_i32(descriptor), addr);
    } else {
        tcg_gen_mov_i64(checked, addr);
    }
    return checked;
}

int get_a64_user_mem_index(const DisasContext* s) {
    if (!s->unpriv) {
        return get_mem_index(s);
    }
    // Maps a privileged regime to its EL0 counterpart, with or without PAN. No other regime may
    // get here with `unpriv` set.
    switch (s->mmu_idx) {
    case ARMMMUIdx_E10_1:
    case ARMMMUIdx_E10_1_PAN: return arm_to_core_mmu_idx(ARMMMUIdx_E10_0);
    case ARMMMUIdx_E20_2:
    case ARMMMUIdx_E20_2_PAN: return arm_to_core_mmu_idx(ARMMMUIdx_E20_0);
    default: assert_not_reached();
    }
}

void gen_probe_access(const DisasContext* s, TCGv_i64 addr, MMUAccessType access_type, unsigned bytes) {
    gen_helper_probe_access(cpu_env, addr, tcg_constant_i32(access_type), tcg_constant_i32(get_mem_index(s)),
                            tcg_constant_i32(bytes));
}

void gen_store_tag(const DisasContext* s, TCGv_i64 addr, TCGv_i64 tag_source, bool pair) {
    // Without tag access the stub gets only the address, and `tag_source` goes unused.
    if (!s->ata) {
        (pair ? gen_helper_st2g_stub : gen_helper_stg_stub)(cpu_env, addr);
    } else if (dc_is_parallel(s)) {
        (pair ? gen_helper_st2g_parallel : gen_helper_stg_parallel)(cpu_env, addr, tag_source);
    } else {
        (pair ? gen_helper_st2g : gen_helper_stg)(cpu_env, addr, tag_source);
    }
}

IndexedAddress gen_indexed_address(int rn, Indexing indexing, int64_t offset) {
    const TCGv_i64 addr = tcg_temp_new_i64();
    // For a base of 0x1000 and an offset of 16, pre-indexing accesses 0x1010 and post-indexing
    // 0x1000; gen_writeback() leaves 0x1010 in the base either way. Until then the base register
    // is unchanged.
    tcg_gen_addi_i64(addr, a64_reg_or_sp(rn), indexing == POST_INDEX ? 0 : offset);
    return {addr, rn, indexing, offset};
}

void gen_writeback(const IndexedAddress& address) {
    if (writes_back(address.indexing)) {
        // Computed from the saved address rather than the register, so the result holds even if
        // the base was overwritten in between.
        tcg_gen_addi_i64(a64_reg_or_sp(address.rn), address.addr, address.indexing == POST_INDEX ? address.offset : 0);
    }
}

void do_gpr_ld(DisasContext* s, TCGv_i64 addr, const GprAccess& access, const KeptAccess* kept, int32_t offset) {
    const TCGv_i64 dest = a64_reg_or_zero(access.rt);
    const int mmu_idx = mem_index_for(s, access.is_unpriv);
    // A kept access carries its own base and offset, and `addr` and `offset` are then ignored.
    if (kept) {
        tcg_gen_zova_ld_kept_i64(dest, kept->base, kept->offset, kept->addend, mmu_idx,
                                 finalize_memop(s, access.memop));
    } else {
        tcg_gen_zova_ld_at_i64(dest, addr, offset, mmu_idx, finalize_memop(s, access.memop));
    }
    // The load sign-extends to 64 bits, but a 32-bit target needs its upper half zero: a byte of
    // 0x80 ends as 0xffffff80.
    if ((access.memop & MO_SIGN) && !access.sf) {
        tcg_gen_ext32u_i64(dest, dest);
    }
    record_syndrome(s, access);
}

void do_gpr_st(DisasContext* s, TCGv_i64 addr, const GprAccess& access, const KeptAccess* kept, int32_t offset) {
    const int mmu_idx = mem_index_for(s, access.is_unpriv);
    if (kept) {
        tcg_gen_zova_st_kept_i64(a64_reg_or_zero(access.rt), kept->base, kept->offset, kept->addend, mmu_idx,
                                 finalize_memop(s, access.memop));
    } else {
        tcg_gen_zova_st_at_i64(a64_reg_or_zero(access.rt), addr, offset, mmu_idx, finalize_memop(s, access.memop));
    }
    record_syndrome(s, access);
}

}  // namespace zova
