// Emitters of guest loads, stores, barriers and atomic operations.

#include <algorithm>
#include <string>

#include "base/util/assertions.h"
#include "jit/exec/tlb_entry.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/op.h"
#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/target.h"

namespace zova {
namespace {

/// The globals of the fast tables' bases, by MMU index and by kind (loads, stores): the first index, and the
/// others after it in that order.
constinit TCGTempIdx tlb_tables_first = 0;
constexpr unsigned TLB_TABLE_KINDS = 2;

/// The base of the table that an access of `is_store` looks its page up in.
TCGv_ptr tlb_table(unsigned mmu_idx, bool is_store) {
    assert(tlb_tables_first && mmu_idx < unsigned(NB_MMU_MODES));
    return {TCGTempIdx(tlb_tables_first + mmu_idx * TLB_TABLE_KINDS + is_store)};
}

bool runs_in_parallel() { return tcg_ctx->tb_cflags & CF_PARALLEL; }

/// The one spelling of an access to or from a value of `value_bits`.
MemOp tcg_canonicalize_memop(MemOp memop, unsigned value_bits, bool is_store) {
    const unsigned size = memop & MO_SIZE;
    assert(8u << size <= value_bits);
    if (memop_alignment_bits(memop) == size) {
        memop |= MO_ALIGN;
    }
    if (size == MO_8) {
        memop &= ~MO_BSWAP;
    }
    if (is_store || 8u << size == value_bits) {
        memop &= ~MO_SIGN;
    }
    return memop;
}

/// How far from a base register an access's bytes may lie for its lookup to index the table by the base's page. Where
/// the access is in another page than the base, the lookup misses and looks the access's own page up again off the
/// main line. Within this, a base is nearly always in its accesses' page; farther away, the fields of a large
/// structure can be in the next page nearly half the time, where adding the offset before the lookup costs one host
/// instruction.
constexpr int64_t FROM_BASE_REACH = 1024;

/// Whether an access of `bytes` at `offset` from a base register may look its page up from the base: where all its
/// bytes lie on one side of the base, within FROM_BASE_REACH and less than a page away.
bool reaches_from_base(int64_t offset, unsigned bytes) {
    const int64_t reach = std::min(int64_t{1} << tcg_runtime.tlb.page_bits, FROM_BASE_REACH);
    return offset > 0 ? offset + bytes <= reach : offset < 0 && -offset <= reach && offset + bytes <= 0;
}

/// What an access of `bytes` at `base` plus `offset` looks its page up from: the base and the offset where it may
/// look it up there, or else the address, in a temporary of its own that access_address_done() frees, and no offset.
/// A plugin's accesses are all at their addresses.
struct AccessAddress {
    TCGv addr;
    int32_t offset;
    bool computed;
};

AccessAddress access_address(TCGv base, int32_t offset, unsigned bytes) {
    if (!offset || (reaches_from_base(offset, bytes) && !tcg_ctx->plugin_insn)) {
        return {base, offset, false};
    }
    const TCGv addr = tcg_temp_new_i64();
    tcg_gen_addi_i64(addr, base, offset);
    return {addr, 0, true};
}

void access_address_done(const AccessAddress& at) {
    if (at.computed) {
        tcg_temp_free(at.addr);
    }
}

template <class V>
void gen_access(TCGOpcode opc, V value, TCGv addr, int32_t offset, unsigned mmu_idx, MemOp memop) {
    const bool is_store = opc == TCGOpcode::zova_st;
    const MemOpIdx oi = make_memop_idx(tcg_canonicalize_memop(memop, TCGGen<V>::BITS, is_store), mmu_idx);
    if (!tcg_ctx->plugin_insn) {
        tcg_gen_op(opc, TCGGen<V>::TYPE, {value.index, addr.index, tlb_table(mmu_idx, is_store).index},
                   {oi, uint64_t(int64_t{offset})});
        return;
    }

    // A load may overwrite its own address, which the plugin still wants to see.
    const TCGv copy = tcg_temp_new_i64();
    tcg_gen_addi_i64(copy, addr, offset);
    tcg_gen_op(opc, TCGGen<V>::TYPE, {value.index, copy.index, tlb_table(mmu_idx, is_store).index}, {oi, 0});
    tcg_runtime.plugin_gen_empty_mem_callback(copy, oi | (is_store ? TCG_PLUGIN_MEM_WRITE : TCG_PLUGIN_MEM_READ));
    tcg_temp_free(copy);
}

/// Calls the engine's helper. Those for less than 64 bits take and return 32-bit values, and a 64-bit
/// temporary passes for its own low half as an argument.
template <class V, class... Operands>
void gen_atomic_call(TCGAtomicOp op, V d, TCGv addr, unsigned mmu_idx, MemOp memop, Operands... operands) {
    const TCGHelperInfo& helper = *tcg_runtime.atomic_helper(op, memop);
    const TCGv_i32 oi = tcg_constant_i32(make_memop_idx(memop & ~MO_SIGN, mmu_idx));
    tcg_gen_call(helper.func(), helper, d.index, {cpu_env.index, addr.index, operands.index..., oi.index});
    TCGGen<V>::ext_by_memop(d, d, memop);
}

/// What a read-modify-write operation stores. `value` is both its operand and its result.
template <class V>
void gen_combine(TCGAtomicOp op, V value, V old) {
    using G = TCGGen<V>;
    using enum TCGAtomicOp;
    // clang-format off
    switch (op) {
    case xchg: break;
    case fetch_add:  case add_fetch:  G::add(value, old, value); break;
    case fetch_and:  case and_fetch:  G::and_(value, old, value); break;
    case fetch_or:   case or_fetch:   G::or_(value, old, value); break;
    case fetch_xor:  case xor_fetch:  G::xor_(value, old, value); break;
    case fetch_smin: case smin_fetch: G::smin(value, old, value); break;
    case fetch_umin: case umin_fetch: G::umin(value, old, value); break;
    case fetch_smax: case smax_fetch: G::smax(value, old, value); break;
    case fetch_umax: case umax_fetch: G::umax(value, old, value); break;
    case cmpxchg: assert_not_reached();
    }
    // clang-format on
}

}  // namespace

void tcg_tlb_tables_init() {
    assert(!tlb_tables_first);
    for (unsigned mmu_idx = 0; mmu_idx < unsigned(NB_MMU_MODES); mmu_idx++) {
        for (unsigned kind = 0; kind < TLB_TABLE_KINDS; kind++) {
            static std::string names[NB_MMU_MODES][TLB_TABLE_KINDS];
            names[mmu_idx][kind] = (kind ? "tlb_stores" : "tlb_loads") + std::to_string(mmu_idx);
            const int32_t offset =
                tcg_runtime.tlb.pair_offset(mmu_idx) + (kind ? TCGTlbLayout::TABLE_WRITE : TCGTlbLayout::TABLE_READ);
            const TCGv_ptr table = tcg_global_mem_new_ptr(cpu_env, offset, names[mmu_idx][kind].c_str());
            if (!tlb_tables_first) {
                tlb_tables_first = table.index;
            }
            assert(table.index == tlb_table(mmu_idx, kind).index);
        }
    }
}

bool tcg_is_tlb_table(TCGTempIdx t) {
    return tlb_tables_first && t >= tlb_tables_first && t < tlb_tables_first + NB_MMU_MODES * TLB_TABLE_KINDS;
}

/// Kept with a single vCPU too: device threads read and write guest memory beside it, and a guest's barrier orders
/// its accesses as they see them, as in the rings that it shares with a virtual device.
void tcg_gen_mb(unsigned barrier) { tcg_gen_op(TCGOpcode::mb, TCG_TYPE_I32, {}, {barrier}); }

template <class V>
void TCGGen<V>::zova_ld(V d, TCGv addr, unsigned mmu_idx, MemOp memop) {
    gen_access(TCGOpcode::zova_ld, d, addr, 0, mmu_idx, memop);
}

template <class V>
void TCGGen<V>::zova_st(V a, TCGv addr, unsigned mmu_idx, MemOp memop) {
    gen_access(TCGOpcode::zova_st, a, addr, 0, mmu_idx, memop);
}

template <class V>
void TCGGen<V>::atomic_cmpxchg(V old, TCGv addr, V expected, V desired, unsigned mmu_idx, MemOp memop) {
    memop = tcg_canonicalize_memop(memop, BITS, false);
    if (runs_in_parallel()) {
        gen_atomic_call(TCGAtomicOp::cmpxchg, old, addr, mmu_idx, memop, expected, desired);
        return;
    }
    const V loaded = temp(), stored = temp();
    ext_by_memop(stored, expected, memop & MO_SIZE);
    zova_ld(loaded, addr, mmu_idx, memop & ~MO_SIGN);
    movcond(TCG_COND_EQ, stored, loaded, stored, desired, loaded);
    zova_st(stored, addr, mmu_idx, memop);
    ext_by_memop(old, loaded, memop);
    tcg_temp_free(loaded, stored);
}

template <class V>
void TCGGen<V>::atomic_rmw(TCGAtomicOp op, V d, TCGv addr, V a, unsigned mmu_idx, MemOp memop) {
    memop = tcg_canonicalize_memop(memop, BITS, false);
    if (runs_in_parallel()) {
        gen_atomic_call(op, d, addr, mmu_idx, memop, a);
        return;
    }
    const V loaded = temp(), stored = temp();
    zova_ld(loaded, addr, mmu_idx, memop);
    ext_by_memop(stored, a, memop);
    gen_combine(op, stored, loaded);
    zova_st(stored, addr, mmu_idx, memop);
    ext_by_memop(d, op >= TCGAtomicOp::add_fetch ? stored : loaded, memop);
    tcg_temp_free(loaded, stored);
}

namespace {

/// Before the stores of a pair that are made one by one, whose instruction stores `bytes` from `addr` on: where they
/// lie across a page's edge, raises the fault that any of them would, as a pair that is stored at once does in its slow
/// path (TCGRuntime::store_pair_check), so that neither is stored where either page faults.
void gen_store_pair_check(TCGv addr, unsigned mmu_idx, MemOp memop, unsigned bytes) {
    const uint64_t page_size = uint64_t{1} << tcg_runtime.tlb.page_bits;
    TCGLabel* within = gen_new_label();
    const TCGv_i64 offset = tcg_temp_new_i64();
    tcg_gen_andi_i64(offset, addr, int64_t(page_size - 1));
    tcg_gen_brcondi_i64(TCG_COND_LEU, offset, int64_t(page_size - bytes), within);
    const TCGv_i64 last = tcg_temp_new_i64();
    tcg_gen_addi_i64(last, addr, bytes - 1);
    const TCGHelperInfo& check = *tcg_runtime.store_pair_probe;
    tcg_gen_call(check.func(), check, 0,
                 {cpu_env.index, addr.index, last.index, tcg_constant_i32(make_memop_idx(memop, mmu_idx)).index});
    gen_set_label(within);
    tcg_temp_free(offset, last);
}

/// An access at `base` plus `offset`: from the base where it may look its page up there, or else at the address.
void gen_access_at(TCGOpcode opc, TCGv_i64 value, TCGv base, int32_t offset, unsigned mmu_idx, MemOp memop) {
    const AccessAddress at = access_address(base, offset, memop_size(memop));
    gen_access(opc, value, at.addr, at.offset, mmu_idx, memop);
    access_address_done(at);
}

}  // namespace

void tcg_gen_zova_ld_at_i64(TCGv_i64 d, TCGv base, int32_t offset, unsigned mmu_idx, MemOp memop) {
    gen_access_at(TCGOpcode::zova_ld, d, base, offset, mmu_idx, memop);
}

void tcg_gen_zova_st_at_i64(TCGv_i64 value, TCGv base, int32_t offset, unsigned mmu_idx, MemOp memop) {
    gen_access_at(TCGOpcode::zova_st, value, base, offset, mmu_idx, memop);
}

void tcg_gen_zova_ld_pair_i64(TCGv_i64 first, TCGv_i64 second, TCGv base, unsigned mmu_idx, MemOp memop,
                              int32_t offset) {
    memop = tcg_canonicalize_memop(memop, 64, false);
    const AccessAddress at = access_address(base, offset, 2 * memop_size(memop));
    const TCGv addr = at.addr;
    if (tcg_ctx->plugin_insn) {
        // A plugin sees each access on its own.
        const TCGv_i64 next = tcg_temp_new_i64();
        tcg_gen_addi_i64(next, addr, memop_size(memop));
        const TCGv_i64 loaded = tcg_temp_new_i64();
        TCGGen64::zova_ld(loaded, addr, mmu_idx, memop);
        TCGGen64::zova_ld(second, next, mmu_idx, tcg_pair_second_memop(memop));
        tcg_gen_mov_i64(first, loaded);
        tcg_temp_free(next, loaded);
        access_address_done(at);
        return;
    }
    tcg_gen_op(TCGOpcode::zova_ld_pair, TCG_TYPE_I64,
               {first.index, second.index, addr.index, tlb_table(mmu_idx, false).index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{at.offset})});
    access_address_done(at);
}

void tcg_gen_zova_st_pair_i64(TCGv_i64 first, TCGv_i64 second, TCGv base, unsigned mmu_idx, MemOp memop, int32_t offset,
                              unsigned bytes) {
    memop = tcg_canonicalize_memop(memop, 64, true);
    bytes = std::max(bytes, 2 * memop_size(memop));
    const AccessAddress at = access_address(base, offset, bytes);
    const TCGv addr = at.addr;
    if (tcg_ctx->plugin_insn) {
        // A plugin sees each store on its own, after it is made, and a fault of either page still stores nothing.
        gen_store_pair_check(addr, mmu_idx, memop, bytes);
        const TCGv_i64 next = tcg_temp_new_i64();
        tcg_gen_addi_i64(next, addr, memop_size(memop));
        TCGGen64::zova_st(first, addr, mmu_idx, memop);
        TCGGen64::zova_st(second, next, mmu_idx, tcg_pair_second_memop(memop));
        tcg_temp_free(next);
        access_address_done(at);
        return;
    }
    tcg_gen_op(TCGOpcode::zova_st_pair, TCG_TYPE_I64,
               {first.index, second.index, addr.index, tlb_table(mmu_idx, true).index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{at.offset}), bytes});
    access_address_done(at);
}

void tcg_gen_zova_page_addend_after(TCGv_i64 addend, TCGv_i64 other, TCGv base, unsigned mmu_idx, PageAccesses kinds,
                                    unsigned bytes, int32_t offset) {
    assert(kinds & PAGE_LOADS_AND_STORES);
    const AccessAddress at = access_address(base, offset, bytes);
    tcg_gen_op(TCGOpcode::zova_page_addend_after, TCG_TYPE_I64,
               {addend.index, other.index, at.addr.index, tlb_table(mmu_idx, kinds & PAGE_STORES).index, other.index},
               {make_memop_idx(MO_UB | MO_UNALN, mmu_idx), kinds, page_addend_span({bytes, at.offset})});
    access_address_done(at);
}

void tcg_gen_zova_page_addend(TCGv_i64 addend, TCGv base, unsigned mmu_idx, PageAccesses kinds, unsigned bytes,
                              int32_t offset) {
    assert(kinds & PAGE_LOADS_AND_STORES);
    const AccessAddress at = access_address(base, offset, bytes);
    // A page with stores is looked up in the stores' table alone: the fill flags a write comparator wherever the
    // read comparator of its slot would not hit (see make_entry()).
    tcg_gen_op(TCGOpcode::zova_page_addend, TCG_TYPE_I64,
               {addend.index, at.addr.index, tlb_table(mmu_idx, kinds & PAGE_STORES).index},
               {make_memop_idx(MO_UB | MO_UNALN, mmu_idx), kinds, page_addend_span({bytes, at.offset})});
    access_address_done(at);
}

void tcg_gen_zova_ld_kept_i64(TCGv_i64 value, TCGv base, int32_t offset, TCGv_i64 addend, unsigned mmu_idx,
                              MemOp memop) {
    memop = tcg_canonicalize_memop(memop, 64, false);
    assert(!memop_alignment_bits(memop) && !tcg_ctx->plugin_insn);
    tcg_gen_op(TCGOpcode::zova_ld_kept, TCG_TYPE_I64, {value.index, base.index, addend.index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{offset})});
}

void tcg_gen_zova_st_kept_i64(TCGv_i64 value, TCGv base, int32_t offset, TCGv_i64 addend, unsigned mmu_idx,
                              MemOp memop) {
    memop = tcg_canonicalize_memop(memop, 64, true);
    assert(!memop_alignment_bits(memop) && !tcg_ctx->plugin_insn);
    tcg_gen_op(TCGOpcode::zova_st_kept, TCG_TYPE_I64, {value.index, base.index, addend.index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{offset})});
}

void tcg_gen_zova_ld_pair_kept_i64(TCGv_i64 first, TCGv_i64 second, TCGv base, int32_t offset, TCGv_i64 addend,
                                   unsigned mmu_idx, MemOp memop) {
    memop = tcg_canonicalize_memop(memop, 64, false);
    assert(!memop_alignment_bits(memop) && !tcg_ctx->plugin_insn);
    tcg_gen_op(TCGOpcode::zova_ld_pair_kept, TCG_TYPE_I64, {first.index, second.index, base.index, addend.index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{offset})});
}

void tcg_gen_zova_st_pair_kept_i64(TCGv_i64 first, TCGv_i64 second, TCGv base, int32_t offset, TCGv_i64 addend,
                                   unsigned mmu_idx, MemOp memop, unsigned bytes) {
    memop = tcg_canonicalize_memop(memop, 64, true);
    assert(!memop_alignment_bits(memop) && !tcg_ctx->plugin_insn);
    tcg_gen_op(TCGOpcode::zova_st_pair_kept, TCG_TYPE_I64, {first.index, second.index, base.index, addend.index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{offset}), std::max(bytes, 2 * memop_size(memop))});
}

bool tcg_can_load_vec(MemOp memop) {
    const unsigned size = memop & MO_SIZE;
    return !(memop & (MO_BSWAP | MO_SIGN)) && (size == MO_32 || size == MO_64) &&
           tcg_can_emit_vec_op(TCGOpcode::zova_ld, TCG_TYPE_V128, size) != VecSupport::none;
}

namespace {

/// The memop of a load into a vector register: what the A64 translator gives, canonical as its scalar one's.
MemOp vector_load_memop(MemOp memop) {
    memop = tcg_canonicalize_memop(memop, 64, false);
    assert(tcg_can_load_vec(memop) && !tcg_ctx->plugin_insn);
    return memop;
}

}  // namespace

void tcg_gen_zova_ld_at_vec(TCGv_vec d, TCGv base, int32_t offset, unsigned mmu_idx, MemOp memop) {
    memop = vector_load_memop(memop);
    const AccessAddress at = access_address(base, offset, memop_size(memop));
    tcg_gen_op(TCGOpcode::zova_ld, TCG_TYPE_V128, {d.index, at.addr.index, tlb_table(mmu_idx, false).index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{at.offset})});
    access_address_done(at);
}

void tcg_gen_zova_ld_pair_vec(TCGv_vec first, TCGv_vec second, TCGv base, unsigned mmu_idx, MemOp memop,
                              int32_t offset) {
    memop = vector_load_memop(memop);
    const AccessAddress at = access_address(base, offset, 2 * memop_size(memop));
    tcg_gen_op(TCGOpcode::zova_ld_pair, TCG_TYPE_V128,
               {first.index, second.index, at.addr.index, tlb_table(mmu_idx, false).index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{at.offset})});
    access_address_done(at);
}

void tcg_gen_zova_ld_kept_vec(TCGv_vec value, TCGv base, int32_t offset, TCGv_i64 addend, unsigned mmu_idx,
                              MemOp memop) {
    memop = vector_load_memop(memop);
    assert(!memop_alignment_bits(memop));
    tcg_gen_op(TCGOpcode::zova_ld_kept, TCG_TYPE_V128, {value.index, base.index, addend.index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{offset})});
}

void tcg_gen_zova_ld_pair_kept_vec(TCGv_vec first, TCGv_vec second, TCGv base, int32_t offset, TCGv_i64 addend,
                                   unsigned mmu_idx, MemOp memop) {
    memop = vector_load_memop(memop);
    assert(!memop_alignment_bits(memop));
    tcg_gen_op(TCGOpcode::zova_ld_pair_kept, TCG_TYPE_V128, {first.index, second.index, base.index, addend.index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{offset})});
}

bool tcg_can_store_vec(MemOp memop) {
    const unsigned size = memop & MO_SIZE;
    return !(memop & MO_BSWAP) && (size == MO_32 || size == MO_64) &&
           tcg_can_emit_vec_op(TCGOpcode::zova_st, TCG_TYPE_V128, size) != VecSupport::none;
}

namespace {

MemOp vector_store_memop(MemOp memop) {
    memop = tcg_canonicalize_memop(memop, 64, true);
    assert(tcg_can_store_vec(memop) && !tcg_ctx->plugin_insn);
    return memop;
}

}  // namespace

void tcg_gen_zova_st_at_vec(TCGv_vec value, TCGv base, int32_t offset, unsigned mmu_idx, MemOp memop) {
    memop = vector_store_memop(memop);
    const AccessAddress at = access_address(base, offset, memop_size(memop));
    tcg_gen_op(TCGOpcode::zova_st, TCG_TYPE_V128, {value.index, at.addr.index, tlb_table(mmu_idx, true).index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{at.offset})});
    access_address_done(at);
}

void tcg_gen_zova_st_pair_vec(TCGv_vec first, TCGv_vec second, TCGv base, unsigned mmu_idx, MemOp memop,
                              int32_t offset) {
    memop = vector_store_memop(memop);
    const AccessAddress at = access_address(base, offset, 2 * memop_size(memop));
    tcg_gen_op(TCGOpcode::zova_st_pair, TCG_TYPE_V128,
               {first.index, second.index, at.addr.index, tlb_table(mmu_idx, true).index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{at.offset}), 2 * memop_size(memop)});
    access_address_done(at);
}

void tcg_gen_zova_st_kept_vec(TCGv_vec value, TCGv base, int32_t offset, TCGv_i64 addend, unsigned mmu_idx,
                              MemOp memop) {
    memop = vector_store_memop(memop);
    assert(!memop_alignment_bits(memop));
    tcg_gen_op(TCGOpcode::zova_st_kept, TCG_TYPE_V128, {value.index, base.index, addend.index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{offset})});
}

void tcg_gen_zova_st_pair_kept_vec(TCGv_vec first, TCGv_vec second, TCGv base, int32_t offset, TCGv_i64 addend,
                                   unsigned mmu_idx, MemOp memop) {
    memop = vector_store_memop(memop);
    assert(!memop_alignment_bits(memop));
    tcg_gen_op(TCGOpcode::zova_st_pair_kept, TCG_TYPE_V128, {first.index, second.index, base.index, addend.index},
               {make_memop_idx(memop, mmu_idx), uint64_t(int64_t{offset}), 2 * memop_size(memop)});
}

template void TCGGen32::zova_ld(TCGv_i32, TCGv, unsigned, MemOp);
template void TCGGen64::zova_ld(TCGv_i64, TCGv, unsigned, MemOp);
template void TCGGen32::zova_st(TCGv_i32, TCGv, unsigned, MemOp);
template void TCGGen64::zova_st(TCGv_i64, TCGv, unsigned, MemOp);
template void TCGGen32::atomic_cmpxchg(TCGv_i32, TCGv, TCGv_i32, TCGv_i32, unsigned, MemOp);
template void TCGGen64::atomic_cmpxchg(TCGv_i64, TCGv, TCGv_i64, TCGv_i64, unsigned, MemOp);
template void TCGGen32::atomic_rmw(TCGAtomicOp, TCGv_i32, TCGv, TCGv_i32, unsigned, MemOp);
template void TCGGen64::atomic_rmw(TCGAtomicOp, TCGv_i64, TCGv, TCGv_i64, unsigned, MemOp);

}  // namespace zova
