// A64 loads and stores of registers, pairs and structures.
//
// Addresses are computed in a copy of the base register, which is written back last: a fault leaves it as it was.
// The alignment of the stack pointer is not checked.

#include <algorithm>
#include <optional>

#include "arm/helpers/mte.h"
#include "arm/helpers/pauth.h"
#include "arm/translate/a64/translate_a64.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "jit/tcg/context.h"
#include "jit/tcg/gvec.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

#include "arm/translate/a64/load_store.records.inc"

bool trans_prefetch(DisasContext*, const auto&) { return true; }

/// An immediate offset from the stack pointer is exempt from tag checks.
bool is_tag_checked(Indexing indexing, int rn) { return indexing != OFFSET || rn != REG_SP; }

void advance(TCGv_i64 addr, MemOp memop) { tcg_gen_addi_i64(addr, addr, memop_size(memop)); }

// SIMD and FP registers. Sixteen bytes are a pair of accesses, of which the first carries the alignment.

struct Halves {
    int first_element;
    MemOp first_memop;
};

Halves split_quadword(const DisasContext* s) {
    const MemOp memop = MO_64 | s->be_data;
    return {s->be_data == MO_BE, s->align_mem ? memop | MO_ALIGN_16 : memop};
}

void do_fp_ld(const DisasContext* s, int reg, TCGv_i64 addr, MemOp size) {
    const TCGv_i64 first = tcg_temp_new_i64();
    if (size != MO_128) {
        tcg_gen_zova_ld_i64(first, addr, get_mem_index(s), finalize_memop(s, size));
        write_fp_dreg(s, reg, first);
        a64_note_loaded_double(s, reg, first);
        return;
    }
    const Halves halves = split_quadword(s);
    const TCGv_i64 second = tcg_temp_new_i64();
    tcg_gen_zova_ld_pair_i64(first, second, addr, get_mem_index(s), halves.first_memop);
    write_vec_element(first, reg, halves.first_element, MO_64);
    write_vec_element(second, reg, !halves.first_element, MO_64);
    a64_clear_vec_high(s, reg, true);
}

/// One element, with `memop` as it stands. The temporary is freed because a structure can have 64 of them.
void do_vec_ld(const DisasContext* s, int reg, int element, TCGv_i64 addr, MemOp memop) {
    const TCGv_i64 value = tcg_temp_new_i64();
    tcg_gen_zova_ld_i64(value, addr, get_mem_index(s), memop);
    write_vec_element(value, reg, element, memop & MO_SIZE);
    tcg_temp_free(value);
}

void do_vec_st(const DisasContext* s, int reg, int element, TCGv_i64 addr, MemOp memop) {
    const TCGv_i64 value = tcg_temp_new_i64();
    read_vec_element(value, reg, element, memop & MO_SIZE);
    tcg_gen_zova_st_i64(value, addr, get_mem_index(s), memop);
    tcg_temp_free(value);
}

void do_fp_st(const DisasContext* s, int reg, TCGv_i64 addr, MemOp size) {
    if (size != MO_128) {
        do_vec_st(s, reg, 0, addr, finalize_memop(s, size));
        return;
    }
    const Halves halves = split_quadword(s);
    const TCGv_i64 first = tcg_temp_new_i64();
    const TCGv_i64 second = tcg_temp_new_i64();
    read_vec_element(first, reg, halves.first_element, MO_64);
    read_vec_element(second, reg, !halves.first_element, MO_64);
    tcg_gen_zova_st_pair_i64(first, second, addr, get_mem_index(s), halves.first_memop);
    tcg_temp_free(first, second);
}

// Literals, which are never tag checked.

TCGv_i64 literal_address(const DisasContext* s, const Literal& a) {
    const TCGv_i64 addr = tcg_temp_new_i64();
    gen_pc_plus_diff(s, addr, a.offset);
    return addr;
}

bool trans_LDR_literal(DisasContext* s, const Literal& a, MemOp memop) {
    do_gpr_ld(s, literal_address(s, a), {.rt = a.rt, .memop = memop, .sf = memop != MO_32});
    return true;
}

bool trans_LDR_literal_fp(DisasContext* s, const Literal& a, MemOp size) {
    if (fp_access_check(s)) {
        do_fp_ld(s, a.rt, literal_address(s, a), size);
    }
    return true;
}

// Runs of accesses through one base register.
//
// Loads, or stores, of general registers at immediate offsets from one base register, one instruction after another,
// share one lookup in the TLB: it covers every byte of the run, and gives the addend of its page when they all lie in
// one page of memory that needs no care, or zero. Each access of the run uses the addend if it is not zero, and
// otherwise looks the TLB up as it would alone, so that a run across pages, or in a page with a watchpoint, a device
// or code, behaves as the instructions one by one. Nothing runs between them that could change the TLB: no other
// access and no helper.

/// The most accesses in a run, and the most bytes it covers.
constexpr int RUN_LENGTH = 8;
constexpr int64_t RUN_BYTES = 256;

/// A load or store of a general register, or of a pair of them, that a run can hold: an immediate offset, no
/// writeback, not unprivileged.
struct RunAccess {
    int rn;
    bool is_store;
    bool writes_base;  ///< A load into the base register ends the run.
    int64_t offset;
    int64_t bytes;
};

std::optional<RunAccess> run_access(uint32_t insn) {
    const int size = insn >> 30, opc = insn >> 22 & 3, rn = insn >> 5 & 31, rt = insn & 31;
    if ((insn & 0x3f800000) == 0x29000000) {
        // LDP, LDPSW or STP with a signed offset.
        const bool is_store = !(insn >> 22 & 1), words = size == 0 || size == 1;
        const int rt2 = insn >> 10 & 31;
        if (size == 3 || (size == 1 && is_store)) {
            return std::nullopt;  // Unallocated, or STGP.
        }
        const int scale = words ? 2 : 3;
        const bool writes_base = !is_store && ((rt == rn && rt != 31) || (rt2 == rn && rt2 != 31));
        return RunAccess{rn, is_store, writes_base, sextract64(insn, 15, 7) << scale, int64_t{2} << scale};
    }
    int64_t offset;
    if ((insn & 0x3f000000) == 0x39000000) {
        offset = int64_t{insn >> 10 & 0xfff} << size;
    } else if ((insn & 0x3f200c00) == 0x38000000) {
        offset = sextract64(insn, 12, 9);
    } else {
        return std::nullopt;
    }
    if (!gpr_opc_is_allocated(opc, MemOp(size)) || (size == 3 && opc == 2)) {
        return std::nullopt;  // Unallocated, or a prefetch.
    }
    const bool is_store = opc == 0;
    return RunAccess{rn, is_store, !is_store && rt == rn && rt != 31, offset, int64_t{1} << size};
}

void end_run(DisasContext* s) {
    if (s->kept.left) {
        tcg_temp_free(s->kept.addend);
        s->kept.left = 0;
    }
}

/// The addend for the access of `first`, the instruction being translated, if it belongs to a run.
const TCGv_i64* run_addend(DisasContext* s, const RunAccess& first) {
    DisasContext::KeptPage& kept = s->kept;
    if (kept.left && kept.next_pc == s->pc_curr && kept.rn == first.rn && kept.is_store == first.is_store &&
        first.offset >= kept.low && first.offset + first.bytes <= kept.high) {
        kept.next_pc += 4;
        kept.left--;
        if (first.writes_base) {
            kept.left = 0;
        }
        // The run's last access frees the addend after it; see end_run().
        return &kept.addend;
    }
    end_run(s);
    if (s->align_mem || s->mte_active[0] || tcg_ctx->plugin_insn || first.writes_base ||
        s->tb->page_addr[0] == TB_NO_PAGE) {
        return nullptr;
    }

    // Those that follow, up to the end of the block's first page or its last instruction.
    int64_t low = first.offset, high = first.offset + first.bytes;
    int count = 1;
    const int room = std::min(RUN_LENGTH, s->max_insns - s->num_insns + 1);
    for (uint64_t pc = s->pc_curr + 4; count < room && ((pc ^ s->pc_first) & TARGET_PAGE_MASK) == 0; pc += 4) {
        const auto next = run_access(load_le<uint32_t>(s->host_addr[0] + static_cast<ptrdiff_t>(pc - s->pc_first)));
        if (!next || next->rn != first.rn || next->is_store != first.is_store ||
            std::max(high, next->offset + next->bytes) - std::min(low, next->offset) > RUN_BYTES) {
            break;
        }
        low = std::min(low, next->offset);
        high = std::max(high, next->offset + next->bytes);
        count++;
        if (next->writes_base) {
            break;
        }
    }
    if (count < 2) {
        return nullptr;
    }
    const TCGv_i64 start = tcg_temp_new_i64();
    tcg_gen_addi_i64(start, a64_reg_or_sp(first.rn), low);
    kept = {.left = count - 1,
            .next_pc = s->pc_curr + 4,
            .rn = first.rn,
            .is_store = first.is_store,
            .low = low,
            .high = high,
            .addend = tcg_temp_new_lasting_i64()};
    tcg_gen_zova_page_addend(kept.addend, start, get_mem_index(s), first.is_store, unsigned(high - low));
    return &kept.addend;
}

// Pairs.

void gen_gpr_pair(const DisasContext* s, const Pair& a, TCGv_i64 addr, MemOp size) {
    const MemOp memop = finalize_memop(s, size);
    if (a.load) {
        // No register is written unless both loads succeed.
        const TCGv_i64 first = tcg_temp_new_i64();
        const TCGv_i64 second = tcg_temp_new_i64();
        tcg_gen_zova_ld_pair_i64(first, second, addr, get_mem_index(s), memop);
        tcg_gen_mov_i64(a64_reg_or_zero(a.rt2), second);
        tcg_gen_mov_i64(a64_reg_or_zero(a.rt), first);
    } else {
        tcg_gen_zova_st_pair_i64(a64_reg_or_zero(a.rt), a64_reg_or_zero(a.rt2), addr, get_mem_index(s), memop);
    }
    advance(addr, memop);
}

void gen_fp_pair(const DisasContext* s, const Pair& a, TCGv_i64 addr, MemOp size) {
    if (size == MO_128) {
        const auto transfer = a.load ? do_fp_ld : do_fp_st;
        transfer(s, a.rt, addr, size);
        advance(addr, size);
        transfer(s, a.rt2, addr, size);
        return;
    }
    const MemOp memop = finalize_memop(s, size);
    const TCGv_i64 first = tcg_temp_new_i64();
    const TCGv_i64 second = tcg_temp_new_i64();
    if (a.load) {
        tcg_gen_zova_ld_pair_i64(first, second, addr, get_mem_index(s), memop);
        write_fp_dreg(s, a.rt, first);
        write_fp_dreg(s, a.rt2, second);
        a64_note_loaded_double(s, a.rt, first);
        a64_note_loaded_double(s, a.rt2, second);
    } else {
        read_vec_element(first, a.rt, 0, size);
        read_vec_element(second, a.rt2, 0, size);
        tcg_gen_zova_st_pair_i64(first, second, addr, get_mem_index(s), memop);
    }
    advance(addr, size);
}

void gen_pair(DisasContext* s, const Pair& a, MemOp size, decltype(gen_gpr_pair)* transfer) {
    const IndexedAddress address = gen_indexed_address(a.rn, a.indexing, int64_t{a.imm} * memop_size(size));
    const bool tag_checked = is_tag_checked(a.indexing, a.rn);
    transfer(s, a, gen_a64_mte_check(s, address.addr, !a.load, tag_checked, 2 * memop_size(size)), size);
    gen_writeback(address);
}

bool trans_pair(DisasContext* s, const Pair& a, MemOp size) {
    const int64_t bytes = memop_size(size);
    const bool writes_base = a.load && ((a.rt == a.rn && a.rt != 31) || (a.rt2 == a.rn && a.rt2 != 31));
    const TCGv_i64* addend =
        a.indexing == OFFSET ? run_addend(s, {a.rn, !a.load, writes_base, a.imm * bytes, 2 * bytes}) : nullptr;
    if (!addend) {
        gen_pair(s, a, size, gen_gpr_pair);
        return true;
    }
    const IndexedAddress address = gen_indexed_address(a.rn, a.indexing, a.imm * bytes);
    const TCGv_i64 addr = gen_a64_mte_check(s, address.addr, !a.load, is_tag_checked(a.indexing, a.rn), 2 * bytes);
    const MemOp memop = finalize_memop(s, size);
    if (a.load) {
        const TCGv_i64 first = tcg_temp_new_i64();
        const TCGv_i64 second = tcg_temp_new_i64();
        tcg_gen_zova_ld_pair_kept_i64(first, second, addr, *addend, get_mem_index(s), memop);
        tcg_gen_mov_i64(a64_reg_or_zero(a.rt2), second);
        tcg_gen_mov_i64(a64_reg_or_zero(a.rt), first);
    } else {
        tcg_gen_zova_st_pair_kept_i64(a64_reg_or_zero(a.rt), a64_reg_or_zero(a.rt2), addr, *addend, get_mem_index(s),
                                      memop);
    }
    if (!s->kept.left) {
        tcg_temp_free(*addend);
    }
    return true;
}

bool trans_pair_fp(DisasContext* s, const Pair& a, MemOp size) {
    if (fp_access_check(s)) {
        gen_pair(s, a, size, gen_fp_pair);
    }
    return true;
}

bool trans_STGP(DisasContext* s, const Pair& a) {
    const IndexedAddress address = gen_indexed_address(a.rn, a.indexing, a.imm * TAG_GRANULE);
    gen_store_tag(s, address.addr, address.addr, false);
    gen_gpr_pair(s, a, gen_a64_mte_check(s, address.addr, true, false, TAG_GRANULE), MO_64);
    gen_writeback(address);
    return true;
}

// Single registers.

/// For the SIMD and FP registers, the upper bit of `opc` extends the size.
constexpr int single_size(bool fp, int opc, int size) { return fp && (opc & 2) ? size + 4 : size; }

bool trans_single(DisasContext* s, const Single& a) {
    if (a.fp ? a.size > MO_128 : !gpr_opc_is_allocated(a.opc, a.size)) {
        return false;
    }
    if (a.fp && !fp_access_check(s)) {
        return true;
    }

    const IndexedAddress address = gen_indexed_address(a.rn, a.indexing, a.offset);
    if (a.indexing == REGISTER_OFFSET) {
        const TCGv_i64 index = tcg_temp_new_i64();
        gen_extend_and_shift(index, a64_reg_or_zero(a.rm), a.option, a.shift);
        tcg_gen_add_i64(address.addr, address.addr, index);
    }

    const bool load = a.fp ? a.opc & 1 : a.opc != 0;
    const TCGv_i64 addr =
        gen_a64_mte_check(s, address.addr, !load, is_tag_checked(a.indexing, a.rn), memop_size(a.size), a.is_unpriv);
    if (a.fp) {
        (load ? do_fp_ld : do_fp_st)(s, a.rt, addr, a.size);
    } else {
        GprAccess access = gpr_access_for_opc(a.rt, a.opc, a.size);
        access.is_unpriv = a.is_unpriv;
        access.iss_valid = !writes_back(a.indexing);
        const TCGv_i64* addend = nullptr;
        if (a.indexing == OFFSET && !a.is_unpriv) {
            addend = run_addend(s, {a.rn, !load, load && a.rt == a.rn && a.rt != 31, a.offset, memop_size(a.size)});
        }
        load ? do_gpr_ld(s, addr, access, addend) : do_gpr_st(s, addr, access, addend);
        if (addend && !s->kept.left) {
            tcg_temp_free(*addend);
        }
    }
    gen_writeback(address);
    return true;
}

/// LDRAA and LDRAB.
bool trans_LDRA(DisasContext* s, const Authenticated& a) {
    const IndexedAddress address = gen_indexed_address(a.rn, a.writeback ? PRE_INDEX : OFFSET, 0);
    if (s->pauth_active) {
        (a.key_b ? gen_helper_autdb : gen_helper_autda)(address.addr, cpu_env, address.addr, tcg_constant_i64(0));
    }
    tcg_gen_addi_i64(address.addr, address.addr, a.offset);

    const TCGv_i64 addr = gen_a64_mte_check(s, address.addr, false, is_tag_checked(address.indexing, a.rn), 8);
    do_gpr_ld(s, addr, {.rt = a.rt, .memop = MO_64, .sf = true, .iss_valid = !a.writeback});
    gen_writeback(address);
    return true;
}

// Structures.

int nth_register(const Structures& a, int n) { return (a.rt + n) % 32; }

/// Does all that the structure forms share. `transfer` moves the `bytes` at the address that it is given.
template <class Transfer>
bool gen_structures(DisasContext* s, const Structures& a, unsigned bytes, Transfer transfer) {
    if (!fp_access_check(s)) {
        return true;
    }
    const TCGv_i64 base = a64_reg_or_sp(a.rn);
    transfer(gen_a64_mte_check(s, base, !a.load, a.post_index || a.rn != REG_SP, bytes));
    if (a.post_index) {
        tcg_gen_add_i64(base, base, a.rm == REG_ZR ? tcg_constant_i64(bytes) : cpu_X[a.rm]);
    }
    return true;
}

/// Little-endian elements that are not interleaved lie in memory as they do in the register, and move eight bytes at
/// a time.
MemOp structure_memop(const DisasContext* s, MemOp size, int members) {
    const MemOp order = size == MO_8 ? MO_LE : s->be_data;
    const MemOp alignment = s->align_mem ? pow2_align(size) : MO_UNALN;
    return (members == 1 && order == MO_LE ? MO_64 : size) | order | alignment;
}

bool trans_multiple_structures(DisasContext* s, const Structures& a, int registers, int members) {
    if (a.size == MO_64 && !a.q && members != 1) {
        return false;
    }
    return gen_structures(s, a, registers * vec_op_size(a.q), [&](TCGv_i64 addr) {
        const MemOp memop = structure_memop(s, a.size, members);
        const int elements = vec_op_size(a.q) / memop_size(memop);
        for (int first = 0; first < registers; first += members) {
            for (int element = 0; element < elements; element++) {
                for (int member = 0; member < members; member++) {
                    (a.load ? do_vec_ld : do_vec_st)(s, nth_register(a, first + member), element, addr, memop);
                    advance(addr, memop);
                }
            }
        }
        for (int n = 0; a.load && n < registers; n++) {
            a64_clear_vec_high(s, nth_register(a, n), a.q);
        }
    });
}

bool trans_one_structure(DisasContext* s, const Structures& a, MemOp size) {
    return gen_structures(s, a, a.members << size, [&](TCGv_i64 addr) {
        for (int member = 0; member < a.members; member++) {
            const int reg = nth_register(a, member);
            (a.load ? do_vec_ld : do_vec_st)(s, reg, a.lane_bytes >> size, addr, finalize_memop(s, size));
            if (a.load) {
                a64_clear_vec_high(s, reg, true);
            }
            advance(addr, size);
        }
    });
}

bool trans_replicate_structure(DisasContext* s, const Structures& a) {
    return gen_structures(s, a, a.members << a.size, [&](TCGv_i64 addr) {
        const TCGv_i64 value = tcg_temp_new_i64();
        for (int member = 0; member < a.members; member++) {
            tcg_gen_zova_ld_i64(value, addr, get_mem_index(s), finalize_memop(s, a.size));
            tcg_gen_gvec_dup_i64(a.size, vec_full_reg_offset(nth_register(a, member)), vec_op_size(a.q), s->vl, value);
            advance(addr, a.size);
        }
    });
}

}  // namespace

void a64_end_access_run(DisasContext* s) { end_run(s); }

#include "arm/translate/a64/load_store.decode.inc"

}  // namespace zova
