// Guest loads and stores: an inline lookup in the soft TLB, and off the main line, in the cold code, a call for when
// it misses.

#include <algorithm>
#include <cassert>
#include <cstring>

#include "base/util/byte_order.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/op.h"
#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/emitter.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {
namespace {

constexpr X86Opc OPC_MOVBE_LOAD = 0xf0 | P_0F38, OPC_MOVBE_STORE = 0xf1 | P_0F38;
/// MOVD, or with W MOVQ, out of a vector register (OPC_MOVD is the way in).
constexpr X86Opc OPC_MOVD_STORE = 0x7e | P_0F | P_66;

bool is_vector_reg(HostReg reg) { return reg >= XMM0; }

/// The most code between a page's lookup and its first access that the lookup's miss makes again on its way to the
/// access's own.
constexpr ptrdiff_t MAX_COPIED_BYTES = 160;
constexpr X86Opc MOVBE_SIZE[] = {0, P_66, 0, P_W};
constexpr uint8_t OPC_0F = 0x0f, OPC_JCC_SHORT = 0x70, OPC_JCC_LONG = 0x80;

}  // namespace

void HostEmitter::emit_tlb_slot_offset(HostReg from, int32_t pair) {
    using Tlb = TCGTlbLayout;
    const unsigned index_shift = tcg_runtime.tlb.page_bits - Tlb::ENTRY_BITS;
    if (host_features.bmi2) {
        rorx(TCG_TYPE_I64, TLB_ENTRY_REG, from, index_shift);
    } else {
        move(TCG_TYPE_I64, TLB_ENTRY_REG, from);
        shift_imm(SHIFT_SHR, TCG_TYPE_I64, TLB_ENTRY_REG, index_shift);
    }
    // The mask's upper half is zero, so that an AND of the low halves, which clears the rest, takes no REX prefix.
    arith(ARITH_AND, TCG_TYPE_I32, TLB_ENTRY_REG, Mem{TCG_ENV_REG, pair + Tlb::MASK});
}

/// Leaves the page's host addend in `addend`. Returns the jump that a miss takes. The access covers `bytes`, and looks
/// in the table of its kind, at `table_offset` in the MMU index's pair, whose base is in `table` or, with NO_REG, read
/// from the pair on the way. The access is at `addr` plus `displacement`; with `from_base`, the slot is that of `addr`
/// itself, and the comparison of the access's page makes sure that they are one page (see tcg_gen_zova_ld_at_i64()).
uint8_t* HostEmitter::emit_tlb_lookup(HostReg addr, MemOpIdx oi, int table_offset, unsigned bytes, HostReg addend,
                                      HostReg table, int32_t displacement, bool from_base) {
    using Tlb = TCGTlbLayout;
    const Tlb& tlb = tcg_runtime.tlb;
    const int32_t pair = tlb.pair_offset(get_mmuidx(oi));

    HostReg index_from = addr;
    if (displacement && !from_base) {
        lea(TCG_TYPE_I64, TLB_ENTRY_REG, Mem{addr, displacement});
        index_from = TLB_ENTRY_REG;
    }
    emit_tlb_slot_offset(index_from, pair);
    if (table == NO_REG) {
        arith(ARITH_ADD, TCG_TYPE_PTR, TLB_ENTRY_REG, Mem{TCG_ENV_REG, pair + table_offset});
    }
    const auto entry = [](HostReg base, int32_t offset) {
        return base != NO_REG ? Mem{base, offset, TLB_ENTRY_REG} : Mem{TLB_ENTRY_REG, offset};
    };

    // One comparison catches a missing or flagged page, a misaligned address (its low bits are kept), and an
    // access that runs into the next page (that of its last aligned unit is compared). Below the base, the slot's
    // page is that of the access's first unit, and its last lies below the base.
    const int32_t size_mask = int32_t(bytes) - 1;
    const int32_t alignment_mask = (1 << memop_alignment_bits(get_memop(oi))) - 1;
    const bool below_base = from_base && displacement < 0;
    if (const int32_t last = displacement + (below_base ? 0 : std::max(size_mask - alignment_mask, 0))) {
        lea(TCG_TYPE_I64, TLB_ADDR_REG, Mem{addr, last});
    } else {
        move(TCG_TYPE_I64, TLB_ADDR_REG, addr);
    }
    and_imm(TCG_TYPE_I64, TLB_ADDR_REG, -(int64_t{1} << tlb.page_bits) | alignment_mask);
    arith(ARITH_CMP, TCG_TYPE_I64, TLB_ADDR_REG, entry(table, Tlb::COMPARATOR));
    uint8_t* miss = jump_forward(CC_NE);
    load(TCG_TYPE_PTR, addend, entry(table, Tlb::ADDEND));
    return miss;
}

void HostEmitter::emit_guest_load(TCGType type, MemOp memop, HostReg data, const Mem& host) {
    if (type >= TCG_TYPE_V64) {
        // Into a vector register, with zeros above (tcg_can_load_vec()).
        vex(OPC_MOVD | ((memop & MO_SIZE) == MO_64 ? P_W : 0), data, 0, host);
    } else if (!(memop & MO_BSWAP)) {
        extend(type, memop, data, host);
    } else if (host_features.movbe && !(memop & MO_SIGN) && (memop & MO_SIZE) >= MO_32) {
        insn(OPC_MOVBE_LOAD | MOVBE_SIZE[memop & MO_SIZE], data, host);
    } else {
        extend(type, memop & MO_SIZE, data, host);
        emit_bswap(type, data, memop);
    }
}

void HostEmitter::emit_guest_store(MemOp memop, const HostOperand& data, const Mem& host) {
    if (!data.is_const && is_vector_reg(data.reg)) {
        // From a vector register's low bits (tcg_can_store_vec()).
        vex((memop & MO_SIZE) == MO_64 ? OPC_MOVQ_STORE : OPC_MOVD_STORE, data.reg, 0, host);
    } else if (!(memop & MO_BSWAP)) {
        store_operand(memop, data, host);
    } else if (host_features.movbe && !data.is_const) {
        insn(OPC_MOVBE_STORE | MOVBE_SIZE[memop & MO_SIZE], data.reg, host);
    } else {
        data.is_const ? move_imm(TCG_TYPE_I64, TLB_ADDR_REG, data.value) : move(TCG_TYPE_I64, TLB_ADDR_REG, data.reg);
        emit_bswap(TCG_TYPE_I64, TLB_ADDR_REG, memop);
        store_sized(memop, TLB_ADDR_REG, host);
    }
}

void HostEmitter::emit_guest_access(const TCGOp& op, const HostOperand& data, HostReg addr, HostReg table) {
    const bool is_store = op.opc == TCGOpcode::zova_st;
    const MemOpIdx oi = op.consts[0];
    const MemOp memop = get_memop(oi);
    const auto offset = int32_t(op.consts[1]);
    uint8_t* miss = emit_tlb_lookup(addr, oi, is_store ? TCGTlbLayout::TABLE_WRITE : TCGTlbLayout::TABLE_READ,
                                    memop_size(memop), TLB_ENTRY_REG, table, offset, true);

    const Mem host{TLB_ENTRY_REG, offset, addr};
    is_store ? emit_guest_store(memop, data, host) : emit_guest_load(op.type, memop, data.reg, host);

    // Looked up from the base, a miss may be of the base's page alone: the way off the main line looks the access's
    // own up before it calls the slow path.
    auto* access = s_->pool.make<TCGLdstLabel>();
    *access = {is_store, op.type, oi, addr, data, false, {}, offset != 0, miss, position(), exit_stores_, nullptr};
    access->keeps_vectors = access_keeps_vectors_;
    access->offset = offset;
    access->bytes = int32_t(memop_size(memop));
    access->reloads = table_reloads_;
    *slow_paths_end_ = access;
    slow_paths_end_ = &access->next;
}

/// The lookup of loads, stores or both that cover `bytes` from the address, leaving their addend, or zero where an
/// access of either kind would have missed or met a flag. Nothing is accessed, and the TLB is left as it was. A page
/// with stores compares the write comparator alone, which the fill flags wherever loads would miss or meet a flag.
void HostEmitter::emit_page_addend(const TCGOp& op, HostReg d, HostReg addr, HostReg table, HostReg other) {
    const auto kinds = PageAccesses(op.consts[1]);
    auto* miss = s_->pool.make<AddendMissLabel>();
    miss->other_branch = nullptr;
    miss->other = other;
    miss->zeroing = nullptr;
    if (TCGLdstLabel* before = kept_before(); other != NO_REG && before) {
        // The window's addends are all zero or none is: where the kept access before is made with its addend, so is
        // this lookup's other, and its way off the main line goes on to this one's miss.
        before->then_lookup = miss;
        before->then_at = position();
    } else if (other != NO_REG) {
        insn(OPC_TEST | P_W, other, other);
        miss->other_branch = jump_forward(CC_E);
    }
    const PageAddendSpan span = page_addend_span(op.consts[2]);
    const bool from_base = span.offset != 0;
    miss->branch = emit_tlb_lookup(addr, MemOpIdx(op.consts[0]),
                                   kinds & PAGE_STORES ? TCGTlbLayout::TABLE_WRITE : TCGTlbLayout::TABLE_READ,
                                   span.bytes, d, table, span.offset, from_base);
    miss->addr = from_base ? addr : NO_REG;
    miss->table = table;
    miss->oi = MemOpIdx(op.consts[0]);
    miss->kinds = kinds;
    miss->span = span;
    miss->addend = d;
    miss->resume = position();
    miss->placed = copy_placed();
    miss->first = nullptr;
    miss->first_at = nullptr;
    miss->next = addend_misses_;
    addend_misses_ = miss;
}

/// An access, or a pair, through the addend of a zova_page_addend, which covers it; with a zero addend, after the
/// block, it looks the TLB up as any other access does, and its slow path is the same.
void HostEmitter::emit_guest_kept(const TCGOp& op, const HostOperand& data, const HostOperand* data2, HostReg addr,
                                  HostReg addend) {
    const bool is_store = op.opc == TCGOpcode::zova_st_kept || op.opc == TCGOpcode::zova_st_pair_kept;
    const MemOpIdx oi = op.consts[0];
    const MemOp memop = get_memop(oi);
    const auto offset = int32_t(op.consts[1]);
    // After the lookup that gave it, the addend needs no test: the lookup's miss goes to this access's own way off
    // the main line, once it has made the addends zero. What lies between the two (the loads of a store's values,
    // the base's write back) is made on that way too, by a copy, where it runs anywhere as it is and nothing joins it.
    AddendMissLabel* lookup = addend_misses_;
    const bool just_looked_up = lookup && !lookup->first && lookup->addend == addend &&
                                lookup->placed == copy_placed() && position() - lookup->resume <= MAX_COPIED_BYTES;
    // So does the next access of the window after a kept one, whose way off the main line, taken when the addends
    // are zero, goes on to this one's in the same way.
    TCGLdstLabel* before = just_looked_up ? nullptr : kept_before();
    const bool follows = before != nullptr;
    uint8_t* unchecked = nullptr;
    if (!just_looked_up && !follows) {
        insn(OPC_TEST | P_W, addend, addend);
        unchecked = jump_forward(CC_E);
    }

    const uint8_t* const host_code_start = position();
    const Mem host{addend, offset, addr}, second{addend, offset + int32_t(memop_size(memop)), addr};
    if (is_store) {
        emit_guest_store(memop, data, host);
        if (data2) {
            emit_guest_store(memop, *data2, second);
        }
    } else {
        emit_guest_load(op.type, memop, data.reg, host);
        if (data2) {
            emit_guest_load(op.type, memop, data2->reg, second);
        }
    }

    auto* access = s_->pool.make<TCGLdstLabel>();
    *access = {is_store, op.type,   oi,         addr,         data,   data2 != nullptr, data2 ? *data2 : HostOperand{},
               true,     unchecked, position(), exit_stores_, nullptr};
    access->keeps_vectors = access_keeps_vectors_;
    access->offset = offset;
    access->bytes =
        op.opc == TCGOpcode::zova_st_pair_kept ? int32_t(op.consts[2]) : (data2 ? 2 : 1) * memop_size(memop);
    access->reloads = table_reloads_;
    access->addend = addend;
    access->placed = copy_placed();
    if (just_looked_up) {
        lookup->first = access;
        lookup->first_at = host_code_start;
    } else if (follows) {
        before->then = access;
        before->then_at = host_code_start;
    }
    last_kept_ = access;
    *slow_paths_end_ = access;
    slow_paths_end_ = &access->next;
}

/// The last kept access, where nothing but code that runs anywhere as it is, or branches that leave the block, lies
/// between it and here, and nothing goes on from it untested yet. With nothing else placed since (no other jump, no
/// label or call), it is of the window being made, after that window's last lookup, which made the window's addends
/// all zero or none: a lookup places its jump, and each window begins with one.
HostEmitter::TCGLdstLabel* HostEmitter::kept_before() const {
    TCGLdstLabel* before = last_kept_;
    return before && !before->then && !before->then_lookup && before->placed == copy_placed() &&
                   position() - before->resume <= MAX_COPIED_BYTES
               ? before
               : nullptr;
}

void HostEmitter::note_leaving_branch(const uint8_t* at, X86Cond cond, unsigned placed) {
    auto* branch = s_->pool.make<LeavingBranch>();
    *branch = {at, cond, nullptr};
    *leaving_branches_end_ = branch;
    leaving_branches_end_ = &branch->next;
    leaving_placed_ += placed;
}

/// The copies are made in the cold code, once every branch of the main line has its target: the copy of a branch
/// takes its displacement from the main line's. The branches of the main line come in the order of the code, though
/// those of the cold ways between them lie elsewhere.
void HostEmitter::emit_copy_aimed(const uint8_t* from, const uint8_t* to) {
    for (const LeavingBranch* branch = leaving_branches_; branch; branch = branch->next) {
        if (branch->at < from || branch->at >= to) {
            continue;
        }
        emit_copy(from, branch->at);
        const uint8_t* at = branch->at;
        const bool near = at[0] != OPC_0F;
        assert(near ? at[0] == OPC_JCC_SHORT + branch->cond : at[1] == OPC_JCC_LONG + branch->cond);
        const uint8_t* const end = at + (near ? 2 : 6);
        const int32_t displacement = near ? int8_t(at[1]) : load_le<int32_t>(at + 2);
        jump(branch->cond, CodeAddress{end + displacement});
        from = end;
    }
    emit_copy(from, to);
}

void HostEmitter::emit_kept_lookup(const TCGLdstLabel& kept) {
    if (kept.branch) {
        patch_to_here(kept.branch);
    }
    const MemOp memop = get_memop(kept.oi);
    const int32_t size = memop_size(memop);
    uint8_t* miss =
        emit_tlb_lookup(kept.addr, kept.oi, kept.is_store ? TCGTlbLayout::TABLE_WRITE : TCGTlbLayout::TABLE_READ,
                        unsigned(kept.bytes), TLB_ENTRY_REG, NO_REG, kept.offset);
    const Mem host{TLB_ENTRY_REG, kept.offset, kept.addr}, second{TLB_ENTRY_REG, kept.offset + size, kept.addr};
    if (kept.is_store) {
        emit_guest_store(memop, kept.data, host);
        if (kept.pair) {
            emit_guest_store(memop, kept.data2, second);
        }
    } else {
        emit_guest_load(kept.type, memop, kept.data.reg, host);
        if (kept.pair) {
            emit_guest_load(kept.type, memop, kept.data2.reg, second);
        }
    }
    // With a zero addend, the next access through it goes off the main line too.
    const uint8_t* const goes_on = position();
    if (kept.then) {
        emit_copy_aimed(kept.resume, kept.then_at);
        // The next access's own way, made next, is where this one falls through to.
        kept.then->branch = kept.next == kept.then ? nullptr : jump_forward(CC_ALWAYS);
    } else if (kept.then_lookup) {
        emit_copy_aimed(kept.resume, kept.then_at);
        jump(CC_ALWAYS, CodeAddress{kept.then_lookup->zeroing});
    } else {
        jump(CC_ALWAYS, CodeAddress{kept.resume});
    }

    // The miss is an ordinary one, and goes on in the same way.
    auto* access = s_->pool.make<TCGLdstLabel>();
    *access = kept;
    access->kept = false;
    access->branch = miss;
    access->next = nullptr;
    access->then = nullptr;
    access->then_lookup = nullptr;
    access->goes_on_at = kept.then || kept.then_lookup ? goes_on : nullptr;
    *slow_paths_end_ = access;
    slow_paths_end_ = &access->next;
}

/// Two units at consecutive addresses, with one lookup when both lie in one page that needs no care. Otherwise the
/// slow path makes them from their own pages (emit_pair_units()), or the two accesses one after the other: the first
/// faults first, a store across two pages has both checked before it stores either, and each unit meets its own
/// watchpoints and devices.
void HostEmitter::emit_guest_pair(const TCGOp& op, const HostOperand& data, const HostOperand& data2, HostReg addr,
                                  HostReg table) {
    const bool is_store = op.opc == TCGOpcode::zova_st_pair;
    const MemOpIdx oi = op.consts[0];
    const MemOp memop = get_memop(oi);
    const int32_t size = memop_size(memop);
    const auto offset = int32_t(op.consts[1]);
    const auto bytes = is_store ? int32_t(op.consts[2]) : 2 * size;
    uint8_t* miss = emit_tlb_lookup(addr, oi, is_store ? TCGTlbLayout::TABLE_WRITE : TCGTlbLayout::TABLE_READ,
                                    unsigned(bytes), TLB_ENTRY_REG, table, offset, true);

    const Mem first{TLB_ENTRY_REG, offset, addr}, second{TLB_ENTRY_REG, offset + size, addr};
    if (is_store) {
        emit_guest_store(memop, data, first);
        emit_guest_store(memop, data2, second);
    } else {
        emit_guest_load(op.type, memop, data.reg, first);
        emit_guest_load(op.type, memop, data2.reg, second);
    }

    auto* access = s_->pool.make<TCGLdstLabel>();
    // As for an access alone, a miss of a lookup from the base looks the pair's own page up first.
    *access = {is_store, op.type, oi, addr, data, true, data2, offset != 0, miss, position(), exit_stores_, nullptr};
    access->keeps_vectors = access_keeps_vectors_;
    access->offset = offset;
    access->bytes = bytes;
    access->reloads = table_reloads_;
    *slow_paths_end_ = access;
    slow_paths_end_ = &access->next;
}

void emit_slow_path_call_site(X86Assembler& as, const uint8_t* slow_path, MemOpIdx oi, const uint8_t* return_point) {
    // The flags are dead here: the slow path's own code sets them.
    constexpr uint8_t OPERAND_SIZE = 0x66, TEST_EAX_IMM = 0xa9;
    as.emit<uint8_t>(OPERAND_SIZE);
    as.emit<uint8_t>(TEST_EAX_IMM);
    as.emit<uint16_t>(uint16_t(oi));
    as.emit<uint8_t>(TEST_EAX_IMM);
    uint8_t* const relative = as.position();
    as.emit<int32_t>(0);
    as.call(CodeAddress{slow_path});
    const int32_t to_return_point = int32_t(return_point - as.position());
    std::memcpy(relative, &to_return_point, sizeof to_return_point);
    static_assert(SharedCode::SLOW_PATH_OI == -12 && SharedCode::SLOW_PATH_RETURN_POINT == -9);
    static_assert(make_memop_idx(MO_SSIZE | MO_BSWAP | MO_AMASK, 15) <= 0xffff, "every MemOpIdx fits");
}

/// The call of one unit's slow path, which comes back to the code after it.
void HostEmitter::emit_slow_access(const TCGLdstLabel& access, int32_t offset, MemOp memop, const HostOperand& data) {
    if (offset) {
        lea(TCG_TYPE_I64, TLB_ADDR_REG, Mem{access.addr, offset});
    } else {
        move(TCG_TYPE_I64, TLB_ADDR_REG, access.addr);
    }
    if (access.is_store && !data.is_const && is_vector_reg(data.reg)) {
        vex(OPC_MOVD_STORE | P_W, data.reg, 0, TLB_ENTRY_REG);
    } else if (access.is_store) {
        data.is_const ? move_imm(TCG_TYPE_I64, TLB_ENTRY_REG, data.value) : move(TCG_TYPE_I64, TLB_ENTRY_REG, data.reg);
    }
    // A pair's value in a vector register outlasts the other unit's call: the first loaded, the second to store.
    const bool keeps_vectors = access.keeps_vectors || (access.type >= TCG_TYPE_V64 && access.pair);
    const auto& calls = keeps_vectors ? tcg_shared_code.slow_path_keeping_vectors : tcg_shared_code.slow_path;
    emit_slow_path_call_site(*this, calls[access.is_store][memop_big_endian(memop)][memop & MO_SIZE],
                             make_memop_idx(memop, get_mmuidx(access.oi)), access.resume);
    // A load's value comes back as the helper's result. A store leaves its register as it was: the second unit of a
    // pair, or the code after it, may still read the value there.
    if (!access.is_store && access.type >= TCG_TYPE_V64) {
        vex(OPC_MOVD | P_W, data.reg, 0, TLB_ENTRY_REG);
    } else if (!access.is_store) {
        extend(access.type, memop, data.reg, TLB_ENTRY_REG);
    }
}

/// A pair whose lookup of both units together missed, most often because it lies across a page's edge: each unit is
/// looked up in its own page, and where both are plain RAM in the fast tables the pair is made here, with no call.
/// Both are found before either is made, so that nothing is stored and no register written unless both hit; a miss
/// of either goes on to the calls. The units of one pair are not ordered for other observers: a store's second unit
/// goes first, while the first's addend waits on the stack. A store whose instruction stores beyond the pair (the
/// first Q register of two) also finds the page of the last unit of all in the fast tables first, so that the stores
/// after it find both pages there too.
void HostEmitter::emit_pair_units(const TCGLdstLabel& access) {
    const MemOp memop = get_memop(access.oi);
    const MemOp second_memop = tcg_pair_second_memop(memop);
    const int32_t size = memop_size(memop);
    const int table = access.is_store ? TCGTlbLayout::TABLE_WRITE : TCGTlbLayout::TABLE_READ;
    const MemOpIdx second_oi = make_memop_idx(second_memop, get_mmuidx(access.oi));
    const Mem first{TLB_ENTRY_REG, access.offset, access.addr},
        second{TLB_ENTRY_REG, access.offset + size, access.addr};

    uint8_t* const first_miss =
        emit_tlb_lookup(access.addr, access.oi, table, size, TLB_ENTRY_REG, NO_REG, access.offset);
    uint8_t* second_miss;
    uint8_t* last_miss = nullptr;
    if (access.is_store) {
        push(TLB_ENTRY_REG);
        second_miss = emit_tlb_lookup(access.addr, second_oi, table, size, TLB_ENTRY_REG, NO_REG, access.offset + size);
        if (access.bytes > 2 * size) {
            push(TLB_ENTRY_REG);
            last_miss = emit_tlb_lookup(access.addr, second_oi, table, size, TLB_ENTRY_REG, NO_REG,
                                        access.offset + access.bytes - size);
            pop(TLB_ENTRY_REG);
        }
        emit_guest_store(second_memop, access.data2, second);
        pop(TLB_ENTRY_REG);
        emit_guest_store(memop, access.data, first);
    } else {
        // The first unit's register is neither the address's nor the second's, as on the main line.
        emit_guest_load(access.type, memop, access.data.reg, first);
        second_miss = emit_tlb_lookup(access.addr, second_oi, table, size, TLB_ENTRY_REG, NO_REG, access.offset + size);
        emit_guest_load(access.type, second_memop, access.data2.reg, second);
    }
    jump(CC_ALWAYS, CodeAddress{access.goes_on_at ? access.goes_on_at : access.resume});
    if (last_miss) {
        patch_to_here(last_miss);
        pop(TLB_ENTRY_REG);
    }
    patch_to_here(second_miss);
    if (access.is_store) {
        pop(TLB_ENTRY_REG);
    }
    patch_to_here(first_miss);
}

/// A pair of stores across two pages, or the first pair of an instruction's stores across two, has both pages
/// checked before its first unit's call stores anything. The check takes the address of the last byte for the
/// value.
void HostEmitter::emit_store_pair_check(const TCGLdstLabel& access, bool keeps_vectors) {
    const Mem last{access.addr, access.offset + access.bytes - 1};
    lea(TCG_TYPE_I64, TLB_ADDR_REG, Mem{access.addr, access.offset});
    lea(TCG_TYPE_I64, TLB_ENTRY_REG, last);
    arith(ARITH_XOR, TCG_TYPE_I64, TLB_ENTRY_REG, TLB_ADDR_REG);
    insn(OPC_TEST | P_W, TCG_PAGE_MASK_REG, TLB_ENTRY_REG);
    uint8_t* const within = jump_forward(CC_E);
    lea(TCG_TYPE_I64, TLB_ENTRY_REG, last);
    emit_slow_path_call_site(*this, tcg_shared_code.store_pair_check[keeps_vectors], access.oi, access.resume);
    patch_to_here(within);
}

void HostEmitter::emit_slow_path(const TCGLdstLabel& access) {
    const MemOp memop = get_memop(access.oi);
    patch_to_here(access.branch);
    if (access.pair) {
        emit_pair_units(access);
    }
    // The call may fault, or meet a watchpoint or a device, and each of those sees the register file.
    emit_pending_stores(access.stores, TLB_ADDR_REG);
    if (access.pair && access.is_store) {
        emit_store_pair_check(access, access.keeps_vectors || access.type >= TCG_TYPE_V64);
    }
    emit_slow_access(access, access.offset, memop, access.data);
    if (access.pair) {
        emit_slow_access(access, access.offset + int32_t(memop_size(memop)), tcg_pair_second_memop(memop),
                         access.data2);
    }
    // A fill or a flush in the call may have resized or swapped the tables that the main line goes on with.
    for (const TableReload* reload = access.reloads; reload; reload = reload->next) {
        load(TCG_TYPE_PTR, reload->reg, Mem{TCG_ENV_REG, reload->offset});
    }
    jump(CC_ALWAYS, CodeAddress{access.goes_on_at ? access.goes_on_at : access.resume});
}

void HostEmitter::emit_pending_stores(const PendingStore* stores, HostReg scratch) {
    for (const PendingStore* pending = stores; pending; pending = pending->next) {
        const Mem home{TCG_ENV_REG, pending->offset};
        if (!pending->value.is_const) {
            store(pending->type, pending->value.reg, home);
        } else if (try_store_imm(pending->type, pending->value.value, home)) {
        } else if (scratch == NO_REG) {
            // A 64-bit constant, which x86-64 stores only as two halves.
            store_sized_imm(MO_32, int32_t(pending->value.value), home);
            store_sized_imm(MO_32, int32_t(pending->value.value >> 32), Mem{home.base, home.displacement + 4});
        } else {
            move_imm(pending->type, scratch, pending->value.value);
            store(pending->type, scratch, home);
        }
    }
}

void HostEmitter::emit_branch_to_exit(X86Cond cond, const TCGLabel* label) {
    auto* stub = s_->pool.make<ExitStub>();
    *stub = {jump_forward(cond), exit_stores_, exit_moves_, label, exit_stubs_};
    exit_stubs_ = stub;
}

namespace {

/// The cold code starts on a line of its own, apart from the record before it, whose fields the code writes.
uint8_t* cold_code_start(TCGContext* s) {
    uint8_t* cold = s->cold_gen_ptr.load(std::memory_order_relaxed);
    constexpr uintptr_t LINE = 64;
    return cold + -reinterpret_cast<uintptr_t>(cold) % LINE;
}

}  // namespace

void HostEmitter::enter_cold_way() {
    if (!cold_resume_) {
        s_->cold_code_ptr = cold_resume_ = cold_code_start(s_);
    }
    main_resume_ = position();
    continue_at(cold_resume_, s_->cold_gen_highwater);
}

void HostEmitter::leave_cold_way(bool falls_through) {
    if (falls_through) {
        jump(CC_ALWAYS, CodeAddress{main_resume_});
    }
    cold_resume_ = position();
    continue_at(main_resume_, s_->code_gen_highwater);
    main_resume_ = nullptr;
}

void HostEmitter::place_exit_stub(const TCGLabel* label) {
    // A way with moves takes them at the end, once every label has its registers (see DeferredBranch).
    for (ExitStub** link = &exit_stubs_; *link; link = &(*link)->next) {
        const ExitStub* stub = *link;
        if (stub->label == label && stub->stores && !stub->moves) {
            *link = stub->next;
            patch_to_here(stub->branch);
            emit_pending_stores(stub->stores, TLB_ADDR_REG);
            return;
        }
    }
}

bool HostEmitter::finish_block() {
    // A taken side exit goes on to the exit's code at the end of the main line: its stores stay beside it. Every
    // register is stored before the scratch is overwritten, and the exit loads what it needs. Each stub is within the
    // margin past the high-water mark, but all of a block's together may not be: beyond the margin lies the cold
    // chunk, which holds the records and code of other blocks.
    for (const ExitStub* stub = exit_stubs_; stub; stub = stub->next) {
        if (overflowed()) {
            return false;
        }
        // A way to a label that found every value where the label has it, once the label took its registers.
        if (!stub->stores && stub->moves && stub->moves->moves.empty() && !stub->moves->stores) {
            patch_to(stub->branch, stub->label->value);
            continue;
        }
        patch_to_here(stub->branch);
        // The moves' scratch is none of their sources, which the stores must not overwrite either.
        emit_pending_stores(stub->stores, stub->moves ? stub->moves->scratch : TLB_ADDR_REG);
        if (stub->moves) {
            emit_pending_stores(stub->moves->stores, stub->moves->scratch);
            emit_held_moves(*stub->moves);
        }
        jump(CC_ALWAYS, CodeAddress{stub->label->value});
    }
    if (overflowed()) {
        return false;
    }
    main_line_end_ = position();

    // Off the main lines, so that those of the blocks that run together share fewer lines and pages: after the cold
    // ways, where there are any.
    if (!cold_resume_) {
        s_->cold_code_ptr = cold_resume_ = cold_code_start(s_);
    }
    uint8_t* const cold = s_->cold_code_ptr;
    continue_at(cold_resume_, s_->cold_gen_highwater);
    // A cold way's jump whose offset into the cold code the record cannot hold is a cold part too large.
    if (overflowed() || cold_offset_missed_) {
        return false;
    }

    // First after the cold ways, so that their offsets into the cold code are small. Each jump starts unchained.
    for (const UnchainedExit* exit = unchained_exits_; exit; exit = exit->next) {
        // An offset that the record cannot hold is a cold part too large, as one beyond the chunk is.
        if (overflowed() || position() - cold >= TB_JMP_OFFSET_INVALID) {
            return false;
        }
        exit->record->cold_exits |= TbJumpBits(1u << exit->n);
        exit->record->jmp_reset_offset[exit->n] = uint16_t(position() - cold);
        patch_to_here(code_ + exit->record->jmp_insn_offset[exit->n]);
        emit_pending_stores(exit->stores, NO_REG);
        emit_exit_tb(exit->value);
    }
    for (const UnchainedLanding* unchained = unchained_landings_; unchained; unchained = unchained->next) {
        if (overflowed() || position() - cold >= TB_JMP_OFFSET_INVALID) {
            return false;
        }
        unchained->record->landing_reset_offset[unchained->n] = uint16_t(position() - cold);
        emit_unchained_landing(*unchained);
    }

    for (AddendMissLabel* miss = addend_misses_; miss; miss = miss->next) {
        if (overflowed()) {
            return false;
        }
        patch_to_here(miss->branch);
        if (miss->addr != NO_REG) {
            // Indexed by the base's page, the lookup misses where the accesses lie in the next page or the one
            // before: their own page's lookup gives the main line its addend where that one holds it.
            uint8_t* again = emit_tlb_lookup(
                miss->addr, miss->oi, miss->kinds & PAGE_STORES ? TCGTlbLayout::TABLE_WRITE : TCGTlbLayout::TABLE_READ,
                miss->span.bytes, miss->addend, miss->table, miss->span.offset);
            jump(CC_ALWAYS, CodeAddress{miss->resume});
            patch_to_here(again);
        }
        if (miss->other_branch) {
            patch_to_here(miss->other_branch);
        }
        miss->zeroing = position();
        arith(ARITH_XOR, TCG_TYPE_I32, miss->addend, miss->addend);
        if (miss->other != NO_REG) {
            arith(ARITH_XOR, TCG_TYPE_I32, miss->other, miss->other);
        }
        if (miss->first) {
            // The access after the lookup did not test the addend: its own lookup patches this jump to itself.
            emit_copy_aimed(miss->resume, miss->first_at);
            miss->first->branch = jump_forward(CC_ALWAYS);
        } else {
            jump(CC_ALWAYS, CodeAddress{miss->resume});
        }
    }
    for (const TCGLdstLabel* access = slow_paths_; access; access = access->next) {
        access->kept ? emit_kept_lookup(*access) : emit_slow_path(*access);
        if (overflowed()) {
            return false;
        }
    }
    for (const FloatArithLabel* label = float_slow_paths_; label; label = label->next) {
        emit_float_slow_path(*label);
        if (overflowed()) {
            return false;
        }
    }
    for (const FloatVecLabel* label = float_vec_paths_; label; label = label->next) {
        emit_float_vec_slow_path(*label);
        if (overflowed()) {
            return false;
        }
    }
    return finalize_pool();
}

}  // namespace zova
