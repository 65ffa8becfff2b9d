// A64 exclusive, ordered and atomic accesses.
//
// The exclusive monitor goes by value: a store-exclusive succeeds if it is to the monitored address and memory
// still holds what was loaded, which one compare-and-swap finds out.

#include "arm/helpers/a64.h"
#include "arm/translate/a64/translate_a64.h"

namespace zova {
namespace {

#include "arm/translate/a64/ordered.records.inc"

// Only the orderings that the architecture asks for, since most of them cost the host nothing.
constexpr unsigned AFTER_ACQUIRE = TCG_BAR_LDAQ | TCG_MO_LD_LD | TCG_MO_LD_ST;
constexpr unsigned BEFORE_RELEASE = TCG_BAR_STRL | TCG_MO_LD_ST | TCG_MO_ST_ST;
/// A later load-acquire must not overtake a store-release.
constexpr unsigned AFTER_RELEASE = TCG_BAR_SC | TCG_MO_ST_LD;

TCGv_i64 checked_base(const DisasContext* s, int rn, bool is_write, unsigned bytes) {
    return gen_a64_mte_check(s, a64_reg_or_sp(rn), is_write, rn != REG_SP, bytes);
}

/// Emits an access of the exclusive, ordered and atomic instructions as `emit(alignment, first)` says, where
/// `first` tells the emission that records the instruction's syndrome. Each must be aligned to its size, unless the
/// CPU has LSE2: then one that lies within 16 aligned bytes runs, single-copy atomic, and one that crosses them takes
/// an alignment fault, unless it is an ordered load or store (`may_cross`) under SCTLR_ELx.nAA. SCTLR_ELx.A asks
/// every access to be aligned. One that must not cross the 16 bytes is tested first: one that crosses them is made
/// with the alignment that it lacks, and faults as itself.
template <class Emit>
void gen_access_within_16(DisasContext* s, TCGv_i64 addr, unsigned bytes, bool may_cross, Emit emit) {
    if (bytes == 1 || s->align_mem || !dc_has(s, aa64_lse2)) {
        emit(MO_ALIGN, true);
        return;
    }
    if (may_cross && s->naa) {
        emit(MO_UNALN, true);
        return;
    }
    TCGLabel* within = gen_new_label();
    const TCGv_i64 offset = tcg_temp_new_i64();
    tcg_gen_andi_i64(offset, addr, 15);
    tcg_gen_brcondi_i64(TCG_COND_LEU, offset, 16 - bytes, within);
    emit(MO_ALIGN, true);
    gen_set_label(within);
    emit(MO_UNALN, false);
}

/// The compare-and-swap of `size` at `addr`, aligned as an atomic access.
void gen_atomic_cmpxchg(DisasContext* s, TCGv_i64 old, TCGv_i64 addr, TCGv_i64 expected, TCGv_i64 value, MemOp size) {
    gen_access_within_16(s, addr, memop_size(size), false, [&](MemOp alignment, bool) {
        tcg_gen_atomic_cmpxchg_i64(old, addr, expected, value, get_mem_index(s), size | alignment | s->be_data);
    });
}

/// Two words as the doubleword that has `first` at the lower address.
TCGv_i64 join_words(const DisasContext* s, int first, int second) {
    const bool swap = s->be_data == MO_BE;
    const TCGv_i64 both = tcg_temp_new_i64();
    tcg_gen_concat32_i64(both, a64_reg_or_zero(swap ? second : first), a64_reg_or_zero(swap ? first : second));
    return both;
}

void split_words(const DisasContext* s, int first, int second, TCGv_i64 both) {
    const bool swap = s->be_data == MO_BE;
    tcg_gen_extract_i64(a64_reg_or_zero(first), both, swap ? 32 : 0, 32);
    tcg_gen_extract_i64(a64_reg_or_zero(second), both, swap ? 0 : 32, 32);
}

/// Loads two doublewords that are aligned as one quadword, and returns the address of the second.
TCGv_i64 load_doublewords(const DisasContext* s, TCGv_i64 first, TCGv_i64 second, TCGv_i64 addr) {
    const TCGv_i64 second_addr = tcg_temp_new_i64();
    tcg_gen_addi_i64(second_addr, addr, 8);
    tcg_gen_zova_ld_i64(first, addr, get_mem_index(s), MO_64 | MO_ALIGN_16 | s->be_data);
    tcg_gen_zova_ld_i64(second, second_addr, get_mem_index(s), MO_64 | s->be_data);
    return second_addr;
}

bool gen_load_exclusive(DisasContext* s, const Exclusive& a) {
    const TCGv_i64 addr = checked_base(s, a.rn, false, memop_size(a.size));
    s->is_ldex = true;

    if (!a.pair || a.size == MO_32) {
        // A pair of words is one doubleword.
        const MemOp size = a.pair ? MO_64 : a.size;
        gen_access_within_16(s, addr, memop_size(size), false, [&](MemOp alignment, bool) {
            tcg_gen_zova_ld_i64(cpu_exclusive_val, addr, get_mem_index(s), size | alignment | s->be_data);
        });
        if (a.pair) {
            split_words(s, a.rt, a.rt2, cpu_exclusive_val);
        } else {
            tcg_gen_mov_i64(a64_reg_or_zero(a.rt), cpu_exclusive_val);
        }
    } else {
        load_doublewords(s, cpu_exclusive_val, cpu_exclusive_high, addr);
        tcg_gen_mov_i64(a64_reg_or_zero(a.rt), cpu_exclusive_val);
        tcg_gen_mov_i64(a64_reg_or_zero(a.rt2), cpu_exclusive_high);
    }
    tcg_gen_mov_i64(cpu_exclusive_addr, addr);
    if (a.ordered) {
        tcg_gen_mb(AFTER_ACQUIRE);
    }
    return true;
}

/// Stores at the monitored address if memory is unchanged. `failed` becomes 0 if it was, else 1.
void gen_monitored_store(DisasContext* s, const Exclusive& a, TCGv_i64 failed) {
    if (a.pair && a.size == MO_64) {
        constexpr decltype(gen_helper_paired_cmpxchg64_le) helpers[2][2] = {
            {gen_helper_paired_cmpxchg64_le, gen_helper_paired_cmpxchg64_be},
            {gen_helper_paired_cmpxchg64_le_parallel, gen_helper_paired_cmpxchg64_be_parallel},
        };
        helpers[dc_is_parallel(s)][s->be_data == MO_BE](failed, cpu_env, cpu_exclusive_addr, a64_reg_or_zero(a.rt),
                                                        a64_reg_or_zero(a.rt2));
        return;
    }
    const TCGv_i64 old = tcg_temp_new_i64();
    const TCGv_i64 value = a.pair ? join_words(s, a.rt, a.rt2) : a64_reg_or_zero(a.rt);
    gen_atomic_cmpxchg(s, old, cpu_exclusive_addr, cpu_exclusive_val, value, a.pair ? MO_64 : a.size);
    tcg_gen_setcond_i64(TCG_COND_NE, failed, old, cpu_exclusive_val);
}

/// A store-exclusive checks its alignment before its monitor: misaligned, as gen_access_within_16() says, it faults
/// even where it would fail. A store that stands for it faults before it writes.
void gen_store_exclusive_alignment(DisasContext* s, TCGv_i64 addr, unsigned bytes) {
    const bool within_16 = bytes < 16 && !s->align_mem && dc_has(s, aa64_lse2);
    TCGLabel* aligned = gen_new_label();
    const TCGv_i64 low = tcg_temp_new_i64();
    tcg_gen_andi_i64(low, addr, within_16 ? 15 : bytes - 1);
    tcg_gen_brcondi_i64(within_16 ? TCG_COND_LEU : TCG_COND_EQ, low, within_16 ? 16 - bytes : 0, aligned);
    const MemOp memop = bytes == 16 ? MO_64 | MO_ALIGN_16 : size_memop(bytes) | MO_ALIGN;
    tcg_gen_zova_st_i64(tcg_constant_i64(0), addr, get_mem_index(s), memop | s->be_data);
    gen_set_label(aligned);
}

bool gen_store_exclusive(DisasContext* s, const Exclusive& a) {
    if (a.ordered) {
        tcg_gen_mb(BEFORE_RELEASE);
    }
    const TCGv_i64 addr = checked_base(s, a.rn, true, memop_size(a.size));
    const TCGv_i64 failed = tcg_const_i64(1);
    TCGLabel* done = gen_new_label();

    // A pair of words is one doubleword, and one of doublewords is aligned to 16 bytes.
    const unsigned bytes = memop_size(a.size) << a.pair;
    if (bytes > 1) {
        gen_store_exclusive_alignment(s, addr, bytes);
    }
    tcg_gen_brcond_i64(TCG_COND_NE, addr, cpu_exclusive_addr, done);
    gen_monitored_store(s, a, failed);
    gen_set_label(done);
    tcg_gen_mov_i64(a64_reg_or_zero(a.rs), failed);
    tcg_gen_movi_i64(cpu_exclusive_addr, NO_EXCLUSIVE_ADDR);
    return true;
}

/// A load or store of an ordered instruction, aligned as gen_access_within_16() says.
void gen_ordered_access(DisasContext* s, TCGv_i64 addr, const GprAccess& access, bool load) {
    gen_access_within_16(s, addr, memop_size(access.memop & MO_SIZE), true, [&](MemOp alignment, bool first) {
        GprAccess one = access;
        one.memop |= alignment;
        // The syndrome of the instruction is recorded once, with the first access.
        one.iss_valid = access.iss_valid && first;
        load ? do_gpr_ld(s, addr, one) : do_gpr_st(s, addr, one);
    });
}

/// LDAR and STLR, their limited-ordering forms, and LDAPUR and STLUR.
bool trans_ordered(DisasContext* s, const Ordered& a) {
    const bool load = a.opc != 0;
    GprAccess access = gpr_access_for_opc(a.rt, a.opc, a.size);
    access.acquire_release = a.global;

    const TCGv_i64 addr = gen_a64_mte_check(s, gen_indexed_address(a.rn, OFFSET, a.offset).addr, !load, a.rn != REG_SP,
                                            memop_size(a.size));
    if (load) {
        gen_ordered_access(s, addr, access, true);
        tcg_gen_mb(AFTER_ACQUIRE);
    } else {
        tcg_gen_mb(BEFORE_RELEASE);
        gen_ordered_access(s, addr, access, false);
        tcg_gen_mb(AFTER_RELEASE);
    }
    return true;
}

/// LDAPR is an ordered load like LDAR, and is aligned as one.
bool trans_LDAPR(DisasContext* s, const Atomic& a) {
    gen_ordered_access(s, checked_base(s, a.rn, false, memop_size(a.size)),
                       {.rt = a.rt, .memop = a.size, .sf = a.size == MO_64, .acquire_release = true}, true);
    tcg_gen_mb(AFTER_ACQUIRE);
    return true;
}

bool gen_compare_and_swap(DisasContext* s, const Atomic& a) {
    const TCGv_i64 addr = checked_base(s, a.rn, true, memop_size(a.size));
    const TCGv_i64 expected = a64_reg_or_zero(a.rs);
    gen_atomic_cmpxchg(s, expected, addr, expected, a64_reg_or_zero(a.rt), a.size);
    return true;
}

bool gen_compare_and_swap_words(DisasContext* s, const Atomic& a) {
    const TCGv_i64 addr = checked_base(s, a.rn, true, 8);
    const TCGv_i64 old = tcg_temp_new_i64();
    gen_atomic_cmpxchg(s, old, addr, join_words(s, a.rs, a.rs + 1), join_words(s, a.rt, a.rt + 1), MO_64);
    split_words(s, a.rs, a.rs + 1, old);
    return true;
}

/// With no other vCPU running, memory is simply written back: with its old contents if they do not match.
void gen_serial_casp(const DisasContext* s, const Atomic& a, TCGv_i64 addr) {
    const TCGv_i64 old[] = {tcg_temp_new_i64(), tcg_temp_new_i64()};
    const TCGv_i64 addrs[] = {addr, load_doublewords(s, old[0], old[1], addr)};
    const TCGv_i64 difference = tcg_temp_new_i64();
    const TCGv_i64 value = tcg_temp_new_i64();

    tcg_gen_xor_i64(difference, old[0], a64_reg_or_zero(a.rs));
    tcg_gen_xor_i64(value, old[1], a64_reg_or_zero(a.rs + 1));
    tcg_gen_or_i64(difference, difference, value);
    for (int i = 0; i < 2; i++) {
        tcg_gen_movcond_i64(TCG_COND_EQ, value, difference, tcg_constant_i64(0), a64_reg_or_zero(a.rt + i), old[i]);
        tcg_gen_zova_st_i64(value, addrs[i], get_mem_index(s), MO_64 | s->be_data);
    }
    tcg_gen_mov_i64(a64_reg_or_zero(a.rs), old[0]);
    tcg_gen_mov_i64(a64_reg_or_zero(a.rs + 1), old[1]);
}

bool gen_compare_and_swap_doublewords(DisasContext* s, const Atomic& a) {
    const TCGv_i64 addr = checked_base(s, a.rn, true, 16);
    if (dc_is_parallel(s)) {
        const auto helper = s->be_data == MO_BE ? gen_helper_casp_be_parallel : gen_helper_casp_le_parallel;
        helper(cpu_env, tcg_constant_i32(a.rs), addr, a64_reg_or_zero(a.rt), a64_reg_or_zero(a.rt + 1));
    } else {
        gen_serial_casp(s, a, addr);
    }
    return true;
}

/// CASP of two words (`size` MO_32) or two doublewords (MO_64).
bool gen_compare_and_swap_pair(DisasContext* s, const Atomic& a, MemOp size) {
    return size == MO_32 ? gen_compare_and_swap_words(s, a) : gen_compare_and_swap_doublewords(s, a);
}

bool trans_atomic(DisasContext* s, const Atomic& a, TCGAtomicOp operation, MemOp sign = {}) {
    const TCGv_i64 addr = checked_base(s, a.rn, false, memop_size(a.size));
    const TCGv_i64 operand = a64_read_reg(a.rs, true);
    if (operation == TCGAtomicOp::fetch_and) {  // LDCLR
        tcg_gen_not_i64(operand, operand);
    }
    const TCGv_i64 old = a64_reg_or_zero(a.rt);
    gen_access_within_16(s, addr, memop_size(a.size), false, [&](MemOp alignment, bool) {
        TCGGen64::atomic_rmw(operation, old, addr, operand, get_mem_index(s), a.size | alignment | s->be_data | sign);
    });
    if (sign) {
        tcg_gen_ext_by_memop_i64(old, old, a.size);
    }
    return true;
}

}  // namespace

#include "arm/translate/a64/ordered.decode.inc"

}  // namespace zova
