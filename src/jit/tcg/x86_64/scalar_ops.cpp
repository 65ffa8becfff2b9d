// The x86-64 code of the scalar and control ops. A sequence may write its output before it has read an input
// only where the constraints keep the two apart.

#include "base/util/byte_order.h"
#include "jit/exec/cpu_state.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/emitter.h"
#include "jit/tcg/x86_64/host_features.h"
#include "jit/tcg/x86_64/landing_keys.h"

namespace zova {
namespace {

constexpr X86Opc OPC_SETCC = 0x90 | P_0F | P_BYTE_RM, OPC_CMOVCC = 0x40 | P_0F;
constexpr X86Opc OPC_SHRD = 0xac | P_0F;
constexpr X86Opc OPC_SHLX = 0xf7 | P_0F38 | P_66, OPC_SARX = 0xf7 | P_0F38 | P_F3, OPC_SHRX = 0xf7 | P_0F38 | P_F2;
constexpr X86Opc OPC_ANDN = 0xf2 | P_0F38;
constexpr X86Opc OPC_BSF = 0xbc | P_0F, OPC_BSR = 0xbd | P_0F;
constexpr X86Opc OPC_TZCNT = OPC_BSF | P_F3, OPC_LZCNT = OPC_BSR | P_F3, OPC_POPCNT = 0xb8 | P_0F | P_F3;
constexpr X86Opc OPC_MOV8 = 0x8a | P_BYTE_REG | P_BYTE_RM, OPC_MOV16 = 0x8b | P_66;

constexpr X86Opc OPC_UNARY = 0xf7;
constexpr unsigned EXT_NOT = 2, EXT_NEG = 3, EXT_MUL = 4, EXT_IMUL = 5, EXT_DIV = 6, EXT_IDIV = 7;

constexpr uint8_t PREFIX_LOCK = 0xf0, PREFIX_CS = 0x2e;
/// A JMP with a 32-bit displacement to tcg_code_gen_landing_miss: how the way of a call that is not chained to a
/// landing starts, the call's record after it.
constexpr uint8_t OPC_JMP_LONG = 0xe9;
constexpr size_t UNCHAINED_LANDING_JUMP = 1 + sizeof(int32_t);

/// A field of the return predictions' entry at `top`, which is an offset from the ring's start.
Mem return_entry(HostReg top, size_t field) {
    return Mem{TCG_ENV_REG, int32_t(ENV_JUMP_CACHE_OFFSET + ptrdiff_t(offsetof(JumpCache, returns) + field)), top};
}

X86Cond host_cond(uint64_t cond) {
    switch (cond) {
    case TCG_COND_EQ: return CC_E;
    case TCG_COND_NE: return CC_NE;
    case TCG_COND_LT: return CC_L;
    case TCG_COND_GE: return CC_GE;
    case TCG_COND_LE: return CC_LE;
    case TCG_COND_GT: return CC_G;
    case TCG_COND_LTU: return CC_B;
    case TCG_COND_GEU: return CC_AE;
    case TCG_COND_LEU: return CC_BE;
    case TCG_COND_GTU: return CC_A;
    case TCG_COND_TSTEQ: return CC_E;
    case TCG_COND_TSTNE: return CC_NE;
    default: tcg_abort();
    }
}

constexpr unsigned bits_of(TCGType type) { return 8 * tcg_type_size(type); }

/// Whether one move extends from so many bits.
constexpr bool is_extension_width(unsigned bits) { return bits == 8 || bits == 16 || bits == 32; }

constexpr MemOp bswap_result(MemOp size, unsigned flags) { return flags & TCG_BSWAP_OS ? size | MO_SIGN : size; }

}  // namespace

constinit LandingKeys landing_keys;

void HostEmitter::arith_operand(X86Arith op, TCGType type, HostReg to, const HostOperand& from) {
    from.is_const ? arith_imm(op, type, to, from.value) : arith(op, type, to, from.reg);
}

void HostEmitter::compare(TCGType type, HostReg a, const HostOperand& b) {
    if (b.is_const && b.value == 0) {
        insn(OPC_TEST | width_flag(type), a, a);
    } else {
        arith_operand(ARITH_CMP, type, a, b);
    }
}

void HostEmitter::test_bits(TCGType type, HostReg a, const HostOperand& b) {
    if (!b.is_const) {
        return insn(OPC_TEST | width_flag(type), b.reg, a);
    }
    // The shortest form that tests the same bits: a byte's, a word's, or the sign-extended word's of 64 bits.
    const uint64_t mask = type == TCG_TYPE_I32 ? uint32_t(b.value) : b.value;
    if (mask <= 0xff) {
        insn(OPC_TEST_BYTE_IMM | P_BYTE_RM, 0, a);
        return emit<uint8_t>(uint8_t(mask));
    }
    insn(OPC_UNARY | (mask == uint32_t(mask) ? 0 : P_W), 0, a);
    emit<int32_t>(int32_t(mask));
}

void HostEmitter::store_operand(MemOp memop, const HostOperand& value, const Mem& to) {
    value.is_const ? store_sized_imm(memop, value.value, to) : store_sized(memop, value.reg, to);
}

void HostEmitter::emit_add(TCGType type, HostReg d, HostReg a, const HostOperand& b) {
    if (d == a) {
        arith_loaded(ARITH_ADD, type, d, b);
        note_zero_flag(d, type);
    } else if (b.is_const) {
        lea(type, d, Mem{a, int32_t(b.value)});
    } else {
        lea(type, d, Mem{a, 0, b.reg});
    }
}

void HostEmitter::and_imm(TCGType type, HostReg to, int64_t value) {
    const int64_t page_mask = -(int64_t{1} << tcg_runtime.tlb.page_bits);
    const bool is_page_mask = type == TCG_TYPE_I32 ? uint32_t(value) == uint32_t(page_mask) : value == page_mask;
    is_page_mask ? arith(ARITH_AND, type, to, TCG_PAGE_MASK_REG) : arith_imm(ARITH_AND, type, to, value);
}

void HostEmitter::emit_and(TCGType type, HostReg d, const HostOperand& b) {
    // A 32-bit operation clears the upper half, as does a mask that fits the lower.
    if (!b.is_const) {
        arith_loaded(ARITH_AND, type, d, b);
        return note_zero_flag(d, type);
    }
    const TCGType width = b.value == uint32_t(b.value) ? TCG_TYPE_I32 : type;
    and_imm(width, d, b.value);
    note_zero_flag(d, width);
}

void HostEmitter::note_zero_flag(HostReg reg, TCGType width) { zero_flag_ = {position(), placed(), reg, width}; }

bool HostEmitter::zero_flag_tells(TCGType type, HostReg a, const HostOperand& b, TCGCond cond) const {
    // A 32-bit result is the whole register's value, which clears the upper half; a 64-bit one says nothing of the
    // lower half alone. Nothing may lie between, nor any way in: a label, or a cold way's jump back.
    return b.is_const && b.value == 0 && (cond == TCG_COND_EQ || cond == TCG_COND_NE) && zero_flag_.end == position() &&
           zero_flag_.placed == placed() && last_label() != position() && zero_flag_.reg == a &&
           (zero_flag_.width == TCG_TYPE_I32 || type == TCG_TYPE_I64);
}

bool HostEmitter::load_takeable(TCGType type, HostReg reg, bool from_code) const {
    // Nothing may lie between: no other code, no label that another way comes in by, no cold way's jump back.
    return reg != NO_REG && reg == foldable_load_ && reg == last_load_.reg && type == last_load_.type &&
           (last_load_.code != nullptr) == from_code && last_load_.end == position() && last_load_.placed == placed() &&
           last_label() != position();
}

bool HostEmitter::take_load(TCGType type, HostReg reg, Mem* from) {
    if (!load_takeable(type, reg, false)) {
        return false;
    }
    take_back_to(last_load_.start);
    *from = last_load_.from;
    last_load_ = {};
    return true;
}

bool HostEmitter::take_load(TCGType type, HostReg reg, CodeAddress* from) {
    if (!load_takeable(type, reg, true)) {
        return false;
    }
    // The instruction that reads it in place starts where the load did, so the address stays within its reach.
    take_back_to(last_load_.start);
    *from = CodeAddress{last_load_.code};
    last_load_ = {};
    return true;
}

/// The host's arithmetic with a memory operand: where the second operand is a value that the op before loaded from
/// there for this op alone, it reads it where it lies.
void HostEmitter::arith_loaded(X86Arith op, TCGType type, HostReg to, const HostOperand& from) {
    if (Mem loaded; !from.is_const && from.reg != to && take_load(type, from.reg, &loaded)) {
        return arith(op, type, to, loaded);
    }
    if (CodeAddress loaded; !from.is_const && from.reg != to && take_load(type, from.reg, &loaded)) {
        return arith(op, type, to, loaded);
    }
    arith_operand(op, type, to, from);
}

void HostEmitter::emit_andc(TCGType type, HostReg d, HostReg a, const HostOperand& b) {
    if (b.is_const) {
        move(type, d, a);
        and_imm(type, d, ~b.value);
    } else {
        vex(OPC_ANDN | width_flag(type), d, b.reg, a);
    }
}

void HostEmitter::emit_mul(TCGType type, HostReg d, const HostOperand& b) {
    if (!b.is_const) {
        insn(OPC_IMUL | width_flag(type), d, b.reg);
    } else if (b.value == int8_t(b.value)) {
        insn(OPC_IMUL_IMM8 | width_flag(type), d, d);
        emit<int8_t>(b.value);
    } else {
        insn(OPC_IMUL_IMM32 | width_flag(type), d, d);
        emit<int32_t>(b.value);
    }
}

void HostEmitter::emit_shift(X86Shift shift, TCGType type, HostReg d, HostReg a, const HostOperand& count) {
    const bool rotates = shift == SHIFT_ROL || shift == SHIFT_ROR;
    if (count.is_const && rotates && host_features.bmi2) {
        // A rotation left is one right by the rest of the width.
        const unsigned right = shift == SHIFT_ROR ? unsigned(count.value) : bits_of(type) - unsigned(count.value);
        rorx(type, d, a, right & (bits_of(type) - 1));
    } else if (count.is_const) {
        move(type, d, a);
        shift_imm(shift, type, d, count.value & (bits_of(type) - 1));
    } else if (host_features.bmi2 && shift >= SHIFT_SHL) {
        const X86Opc opc = shift == SHIFT_SHL ? OPC_SHLX : shift == SHIFT_SHR ? OPC_SHRX : OPC_SARX;
        vex(opc | width_flag(type), d, count.reg, a);
    } else {
        move(type, d, a);
        insn(OPC_SHIFT_CL | width_flag(type), shift, d);
    }
}

void HostEmitter::emit_clz(TCGType type, HostReg d, HostReg a, const HostOperand& if_zero) {
    const X86Opc w = width_flag(type);
    if (!host_features.lzcnt) {
        insn(OPC_BSR | w, d, a);
        arith_imm(ARITH_XOR, type, d, bits_of(type) - 1);
        insn(OPC_TEST | w, a, a);
        insn((OPC_CMOVCC + CC_E) | w, d, if_zero.reg);
        return;
    }
    insn(OPC_LZCNT | w, d, a);
    if (!if_zero.is_const) {
        insn((OPC_CMOVCC + CC_B) | w, d, if_zero.reg);
    }
}

void HostEmitter::emit_ctz(TCGType type, HostReg d, HostReg a, const HostOperand& if_zero) {
    // TZCNT reports a zero input in the carry flag, BSF in the zero flag.
    insn((host_features.bmi1 ? OPC_TZCNT : OPC_BSF) | width_flag(type), d, a);
    if (!if_zero.is_const) {
        insn((OPC_CMOVCC + (host_features.bmi1 ? CC_B : CC_E)) | width_flag(type), d, if_zero.reg);
    }
}

void HostEmitter::emit_setcond(TCGCond cond, TCGType type, HostReg d, HostReg a, const HostOperand& b) {
    // Clearing the result beforehand is free, and breaks the dependency on its old value.
    const bool clear_first = d != a && (b.is_const || d != b.reg);
    if (clear_first) {
        move_imm(TCG_TYPE_I32, d, 0);
    }
    compare(type, a, b);
    insn(OPC_SETCC + host_cond(cond), 0, d);
    if (!clear_first) {
        extend(type, MO_UB, d, d);
    }
}

void HostEmitter::emit_negsetcond(TCGCond cond, TCGType type, HostReg d, HostReg a, const HostOperand& b) {
    // A borrow that the comparison leaves is all ones, or zero, in a subtraction with borrow of a register from
    // itself. Equality with zero is a value below 1; a condition that holds where the borrow does not takes the
    // complement, which leaves the flags as they were.
    const auto borrow_mask = [&](bool complement) {
        arith(ARITH_SBB, type, d, d);
        if (complement) {
            insn(OPC_UNARY | width_flag(type), EXT_NOT, d);
        } else {
            note_zero_flag(d, type);
        }
    };
    if ((cond == TCG_COND_EQ || cond == TCG_COND_NE) && b.is_const && b.value == 0) {
        arith_imm(ARITH_CMP, type, a, 1);
        return borrow_mask(cond == TCG_COND_NE);
    }
    if (cond == TCG_COND_LTU || cond == TCG_COND_GEU) {
        arith_operand(ARITH_CMP, type, a, b);
        return borrow_mask(cond == TCG_COND_GEU);
    }
    if ((cond == TCG_COND_GTU || cond == TCG_COND_LEU) && !b.is_const) {
        // Above is the other way round's below.
        arith(ARITH_CMP, type, b.reg, a);
        return borrow_mask(cond == TCG_COND_LEU);
    }
    emit_setcond(cond, type, d, a, b);
    insn(OPC_UNARY | width_flag(type), EXT_NEG, d);
}

void HostEmitter::emit_extract(TCGType type, HostReg d, HostReg a, unsigned ofs, unsigned len) {
    if (is_extension_width(ofs + len)) {
        extend(type, size_memop((ofs + len) / 8), d, a);
        shift_imm(SHIFT_SHR, TCG_TYPE_I32, d, ofs);
        return;
    }
    if (len > 32) {
        move(type, d, a);
        shift_imm(SHIFT_SHL, type, d, 64 - ofs - len);
        shift_imm(SHIFT_SHR, type, d, 64 - len);
        return;
    }
    if (ofs != 0 && host_features.bmi2) {
        rorx(type, d, a, ofs);
    } else {
        move(type, d, a);
        shift_imm(SHIFT_SHR, type, d, ofs);
    }
    if (is_extension_width(len)) {
        extend(type, size_memop(len / 8), d, d);
    } else {
        arith_imm(ARITH_AND, TCG_TYPE_I32, d, (1u << len) - 1);
        note_zero_flag(d, TCG_TYPE_I32);
    }
}

void HostEmitter::emit_sextract(TCGType type, HostReg d, HostReg a, unsigned ofs, unsigned len) {
    if (is_extension_width(ofs + len)) {
        extend(type, size_memop((ofs + len) / 8) | MO_SIGN, d, a);
        shift_imm(SHIFT_SAR, type, d, ofs);
    } else {
        move(type, d, a);
        shift_imm(SHIFT_SHL, type, d, bits_of(type) - ofs - len);
        shift_imm(SHIFT_SAR, type, d, bits_of(type) - len);
    }
}

/// Reverses as many low bytes as the size of `memop`, and extends them by its sign.
void HostEmitter::emit_bswap(TCGType type, HostReg reg, MemOp memop) {
    const unsigned bits = 8 * memop_size(memop);
    const TCGType swapped = bits == 64 || (memop & MO_SIGN) ? type : TCG_TYPE_I32;
    bswap(swapped, reg);
    shift_imm(memop & MO_SIGN ? SHIFT_SAR : SHIFT_SHR, swapped, reg, bits_of(swapped) - bits);
}

void HostEmitter::emit_exit_tb(uintptr_t value) {
    if (position() == after_goto_tb_) {
        // Only the unchained jump comes here: its exit goes off the main line.
        auto* exit = s_->pool.make<UnchainedExit>();
        *exit = {goto_tb_record_, goto_tb_n_, value, goto_tb_stores_, unchained_exits_};
        unchained_exits_ = exit;
        after_goto_tb_ = nullptr;
        return;
    }
    if (value != 0) {
        move_imm(TCG_TYPE_PTR, RAX, value);
    }
    jump(CC_ALWAYS, CodeAddress{value != 0 ? tcg_shared_code.return_rax : tcg_shared_code.return_zero});
}

void HostEmitter::pad_for_patching(const uint8_t* displacement) {
    // The engine patches the displacement with one store while other threads run the code, so it lies within one
    // aligned span, where up to three CS overrides, which a jump, a call and an LEA do not heed, move it on to the
    // next span where it would not.
    const unsigned into = uintptr_t(displacement) % TB_PATCH_SPAN;
    if (into + sizeof(int32_t) <= TB_PATCH_SPAN) {
        return;
    }
    for (unsigned padding = TB_PATCH_SPAN - into; padding > 0; padding--) {
        emit<uint8_t>(PREFIX_CS);
    }
}

void HostEmitter::emit_goto_tb(unsigned slot) {
    pad_for_patching(position() + 1);
    // A region's jumps lie in its records one after another.
    TranslationBlock* record = tb_jump_record(tb_, slot / TB_JMP_SLOTS);
    record->jmp_insn_offset[slot % TB_JMP_SLOTS] = jump_forward(CC_ALWAYS) - code_;
    record->jmp_reset_offset[slot % TB_JMP_SLOTS] = position() - code_;
    after_goto_tb_ = position();
    goto_tb_record_ = record;
    goto_tb_n_ = slot % TB_JMP_SLOTS;
    goto_tb_stores_ = exit_stores_;
}

void HostEmitter::align_jump_after_call(int between) {
    // The chained jump's displacement comes right after the call, `between` bytes and the jump's opcode; it is
    // placed as a goto_tb's.
    constexpr int CALL_SIZE = 5;
    pad_for_patching(position() + CALL_SIZE + between + 1);
}

void HostEmitter::emit_goto_return(const uint64_t* consts) {
    const TCGGotoReturn how = tcg_goto_return_operands(consts);
    align_jump_after_call(SharedCode::RETURN_JUMP);
    call(CodeAddress{tcg_shared_code.return_exit[how.checks_each_time]});
    // Each return's own jump to where the shared code found, which the host predicts for this return alone.
    uint8_t* const jump = position();
    jump_indirect(RAX);
    assert(position() - jump == SharedCode::RETURN_JUMP);
    TranslationBlock* record = tb_jump_record(tb_, how.slot / TB_JMP_SLOTS);
    const unsigned n = how.slot % TB_JMP_SLOTS;
    // Most returns take the ring's landing: this way mostly lies in the cold code, which the chunks above the main
    // lines hold, so that its jump's offset from the host code is positive too.
    const uint8_t* const displacement = jump_forward(CC_ALWAYS);
    assert(displacement > code_);
    record->jmp_insn_offset[n] = uint32_t(displacement - code_);
    if (in_cold_way()) {
        const ptrdiff_t reset = position() - s_->cold_code_ptr;
        cold_offset_missed_ |= reset >= TB_JMP_OFFSET_INVALID;
        record->cold_exits |= TbJumpBits(1u << n);
        record->jmp_reset_offset[n] = uint16_t(reset);
    } else {
        record->jmp_reset_offset[n] = uint16_t(position() - code_);
    }
    call(CodeAddress{tcg_shared_code.return_chain});
    emit<uint64_t>(reinterpret_cast<uintptr_t>(record));
    emit<uint64_t>(how.key);
    emit<uint64_t>(how.flags2);
    emit<int32_t>(tcg_runtime.tlb.pair_offset(how.mmu_idx));
    emit<uint8_t>(tcg_runtime.tlb.page_bits);
}

void HostEmitter::emit_goto_landing(const Mem& landing, uint64_t key, uint64_t flags2) {
    // Where the landing does not take the return, the way on is the shared code's, which needs nothing of the
    // block: the number is all that the jump hands on.
    const uint32_t number = landing_keys.number(key, flags2);
    move_imm(TCG_TYPE_I32, RDX, number ? number : LandingKeys::UNNUMBERED);
    jump_indirect(landing);
}

void HostEmitter::emit_landing_address(HostReg to, unsigned slot) {
    // The displacement is patched as a jump's is. It ends the instruction, as a jump's does.
    constexpr int DISPLACEMENT_AT = 3;
    pad_for_patching(position() + DISPLACEMENT_AT);
    // Unchained: the call's own way on from a landing that does not take the return, in the cold code, which
    // finish_block() points it to.
    lea(TCG_TYPE_PTR, to, CodeAddress{static_cast<const uint8_t*>(tcg_splitwx_to_rw(tcg_code_gen_landing_miss))});
    TranslationBlock* record = tb_jump_record(tb_, slot / TB_RETURN_SLOTS);
    record->landing_insn_offset[slot % TB_RETURN_SLOTS] = uint32_t(position() - sizeof(int32_t) - code_);
    auto* unchained = s_->pool.make<UnchainedLanding>();
    *unchained = {record, slot % TB_RETURN_SLOTS, unchained_landings_};
    unchained_landings_ = unchained;
}

void HostEmitter::emit_unchained_landing(const UnchainedLanding& unchained) {
    // The way goes on to tcg_code_gen_landing_miss, always by the long jump that names it; the call follows it,
    // for the lookup to chain.
    patch_to_here(code_ + unchained.record->landing_insn_offset[unchained.n]);
    const uint8_t* const jump = position();
    patch_to(jump_forward(CC_ALWAYS), static_cast<const uint8_t*>(tcg_splitwx_to_rw(tcg_code_gen_landing_miss)));
    assert(size_t(position() - jump) == UNCHAINED_LANDING_JUMP && jump[0] == OPC_JMP_LONG);
    emit<uint64_t>(reinterpret_cast<uintptr_t>(unchained.record) | unchained.n);
}

uintptr_t tcg_landing_caller(const void* landing) {
    if (landing == tcg_code_gen_landing_miss) {
        return 0;
    }
    // A block's landing starts with its comparison, never with the jump to the shared way that only such a way
    // starts with.
    const auto* at = static_cast<const uint8_t*>(tcg_splitwx_to_rw(landing));
    const auto* miss = static_cast<const uint8_t*>(tcg_splitwx_to_rw(tcg_code_gen_landing_miss));
    if (at[0] != OPC_JMP_LONG || at + UNCHAINED_LANDING_JUMP + load_le<int32_t>(at + 1) != miss) {
        return 0;
    }
    return load_le<uint64_t>(at + UNCHAINED_LANDING_JUMP);
}

void tcg_out_landing(TranslationBlock* tb) {
    uint8_t* const landing = static_cast<uint8_t*>(tcg_splitwx_to_rw(tb->landing));
    uint8_t* at = landing;
    const auto put = [&at](std::initializer_list<uint8_t> bytes) {
        for (uint8_t byte : bytes) {
            *at++ = byte;
        }
    };
    const auto* miss = static_cast<const uint8_t*>(tcg_splitwx_to_rw(tcg_code_gen_landing_miss));
    // CMP EDX, number; JNE miss. Two CS overrides before the JNE, which a conditional jump takes for hints of not
    // taken, if at all, keep the number 4-byte aligned, where a no-op after it would run at each entry.
    put({0x81, 0xfa});
    assert(at - landing == TB_LANDING_KEY);
    store_le<uint32_t>(at, landing_keys.number(uint64_t{tb_cflags(tb)} << 32 | tb->flags, tb->flags2));
    at += sizeof(uint32_t);
    put({PREFIX_CS, PREFIX_CS, 0x0f, 0x85});  // With a 32-bit displacement
    store_le<int32_t>(at, int32_t(miss - (at + sizeof(int32_t))));
    at += sizeof(int32_t);
    assert(at - landing == TB_LANDING_SIZE && at == tcg_splitwx_to_rw(tb->host_code));
}

void HostEmitter::emit_countdown_branch(HostReg base, int32_t count_offset, TCGLabel* label) {
    // SUB of a 16-bit word in memory, with an 8-bit immediate: a word that was zero borrows, and sets the carry.
    constexpr X86Opc OPC_ARITH_WORD_IMM8 = 0x83 | P_66;
    insn(OPC_ARITH_WORD_IMM8, ARITH_SUB, Mem{base, count_offset});
    emit<int8_t>(1);
    exit_stores_ || exit_moves_ ? emit_branch_to_exit(CC_B, label) : jump(CC_B, label);
}

void HostEmitter::emit_add_byte(HostReg base, int32_t offset, uint8_t value) {
    constexpr X86Opc OPC_ARITH_BYTE_IMM8 = 0x80;
    insn(OPC_ARITH_BYTE_IMM8, ARITH_ADD, Mem{base, offset});
    emit<uint8_t>(value);
}

void HostEmitter::emit_request_branch(HostReg base, int32_t offset, TCGLabel* label) {
    const bool at_head = position() == code_;
    // CMP of the word where it lies with an 8-bit zero: no register, and one instruction before the branch.
    arith_imm(ARITH_CMP, TCG_TYPE_I32, Mem{base, offset}, 0);
    if (exit_stores_ || exit_moves_) {
        return emit_branch_to_exit(CC_L, label);
    }
    // The test that starts the main line, in the first line of every block that a loop or a lookup enters, branches
    // back in two bytes to a jump to its exit in the free bytes before the block, where there is room for one.
    constexpr ptrdiff_t JUMP_SIZE = 5, SHORT_BRANCH_SIZE = 2;
    uint8_t* const block_start = static_cast<uint8_t*>(tcg_splitwx_to_rw(tb_code_start(tb_)));
    uint8_t* const stub = block_start - JUMP_SIZE;
    // The free bytes lie within the boundary's alignment, after the main line that the block's allocation followed.
    const uint8_t* const gap = s_->main_gap;
    if (!at_head || label->value || !gap || gap > stub || block_start - gap >= ptrdiff_t(TB_MAIN_LINE_ALIGN) ||
        position() + SHORT_BRANCH_SIZE - stub > INT8_MAX + 1) {
        return jump(CC_L, label);
    }
    uint8_t* const resume = position();
    continue_at(stub, block_start);
    jump(CC_ALWAYS, label);
    assert(position() == block_start);
    continue_at(resume, s_->code_gen_highwater);
    jump(CC_L, CodeAddress{stub});
}

void HostEmitter::emit_return_branch(HostReg pc, const Mem& entry, TCGLabel* label) {
    // CMP with the entry where it lies, with no register for it.
    arith(ARITH_CMP, TCG_TYPE_I64, pc, entry);
    exit_stores_ || exit_moves_ ? emit_branch_to_exit(CC_NE, label) : jump(CC_NE, label);
}

void HostEmitter::emit_page_guard_branch(HostReg pc, unsigned mmu_idx, uintptr_t guard, int64_t page_offset,
                                         TCGLabel* label, bool remark) {
    using Tlb = TCGTlbLayout;
    const Tlb& tlb = tcg_runtime.tlb;
    const int32_t pair = tlb.pair_offset(mmu_idx);
    const auto branch = [this, label] {
        exit_stores_ || exit_moves_ ? emit_branch_to_exit(CC_NE, label) : jump(CC_NE, label);
    };
    // The slot, as a guest access's lookup finds it.
    emit_tlb_slot_offset(pc, pair);
    arith(ARITH_ADD, TCG_TYPE_PTR, TLB_ENTRY_REG, Mem{TCG_ENV_REG, pair + Tlb::TABLE_CODE});
    // A comparator with any flag (a page of another size, a device, a breakpoint) is never that of the page alone.
    if (page_offset >= 0) {
        lea(TCG_TYPE_I64, TLB_ADDR_REG, Mem{pc, int32_t(-page_offset)});
    } else {
        move(TCG_TYPE_I64, TLB_ADDR_REG, pc);
        and_imm(TCG_TYPE_I64, TLB_ADDR_REG, -(int64_t{1} << tlb.page_bits));
    }
    arith(ARITH_CMP, TCG_TYPE_I64, TLB_ADDR_REG, Mem{TLB_ENTRY_REG, Tlb::COMPARATOR});
    branch();
    // The host page that it maps to, against the one that the jump was chained under.
    arith(ARITH_ADD, TCG_TYPE_I64, TLB_ADDR_REG, Mem{TLB_ENTRY_REG, Tlb::ADDEND});
    compare_with_address(TLB_ADDR_REG, guard, TLB_ENTRY_REG);
    branch();
    if (remark) {
        emit_link_mark(pc, guard, label);
    }
}

void HostEmitter::emit_link_mark(HostReg pc, uintptr_t guard, TCGLabel* label) {
    constexpr int32_t LINK_EPOCH = int32_t(ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, link_epoch));
    constexpr int32_t LINK_PAGES = int32_t(ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, link_pages));
    constexpr ptrdiff_t MARK_FROM_GUARD =
        ptrdiff_t(offsetof(TranslationBlock, jmp_mark)) - ptrdiff_t(offsetof(TranslationBlock, jmp_guard));
    static_assert(sizeof(TranslationBlock::jmp_mark[0]) == sizeof(TranslationBlock::jmp_guard[0]));
    // The page's bit first, so that no mark is ever of a page that a flush would not find. BTS with a register
    // takes the bit's place in memory from the whole of its offset.
    constexpr X86Opc BTS = 0xab | P_0F;
    static_assert(JumpCache::LINK_PAGES <= uint64_t{INT32_MAX} + 1);
    move(TCG_TYPE_I64, TLB_ENTRY_REG, pc);
    shift_imm(SHIFT_SHR, TCG_TYPE_I64, TLB_ENTRY_REG, unsigned(tcg_runtime.tlb.page_bits));
    arith_imm(ARITH_AND, TCG_TYPE_I32, TLB_ENTRY_REG, int32_t(JumpCache::LINK_PAGES - 1));
    insn(BTS, TLB_ENTRY_REG, Mem{TCG_ENV_REG, LINK_PAGES});
    // No epoch yet: the miss gives one.
    load(TCG_TYPE_I64, TLB_ADDR_REG, Mem{TCG_ENV_REG, LINK_EPOCH});
    arith(ARITH_OR, TCG_TYPE_I64, TLB_ADDR_REG, TLB_ADDR_REG);
    exit_stores_ || exit_moves_ ? emit_branch_to_exit(CC_E, label) : jump(CC_E, label);
    arith(ARITH_XOR, TCG_TYPE_I64, TLB_ADDR_REG, pc);
    store_to_address(TLB_ADDR_REG, guard + uintptr_t(MARK_FROM_GUARD), TLB_ENTRY_REG);
}

void HostEmitter::emit_page_mark_branch(HostReg pc, int32_t epoch_offset, uintptr_t mark, TCGLabel* label) {
    // pc XOR the epoch, then CMP with the mark where it lies, in the record near the code, so RIP-relative.
    load(TCG_TYPE_I64, TLB_ADDR_REG, Mem{TCG_ENV_REG, epoch_offset});
    arith(ARITH_XOR, TCG_TYPE_I64, TLB_ADDR_REG, pc);
    compare_with_address(TLB_ADDR_REG, mark, TLB_ENTRY_REG);
    exit_stores_ || exit_moves_ ? emit_branch_to_exit(CC_NE, label) : jump(CC_NE, label);
}

void HostEmitter::emit_barrier(unsigned orderings) {
    // The host keeps the other three by itself. A locked no-op is quicker than MFENCE.
    if (orderings & TCG_MO_ST_LD) {
        emit<uint8_t>(PREFIX_LOCK);
        arith_imm(ARITH_OR, TCG_TYPE_I32, Mem{RSP}, 0);
    }
}

void HostEmitter::emit_op(const TCGOp& op, const HostOperand* args) {
    using enum TCGOpcode;
    const TCGType type = op.type;
    const X86Opc w = width_flag(type);
    const uint64_t* consts = op.consts;
    const auto reg = [args](unsigned i) { return args[i].reg; };

    switch (op.opc) {
    case br: return jump(CC_ALWAYS, op.label());
    case brcond: {
        TCGCond cond = TCGCond(consts[0]);
        Mem loaded;
        if (tcg_is_test_cond(cond)) {
            test_bits(type, reg(0), args[1]);
        } else if (args[1].is_const || reg(0) == reg(1)) {
            if (!zero_flag_tells(type, reg(0), args[1], cond)) {
                compare(type, reg(0), args[1]);
            }
        } else if (take_load(type, reg(1), &loaded)) {
            arith(ARITH_CMP, type, reg(0), loaded);
        } else if (CodeAddress code; take_load(type, reg(1), &code)) {
            arith(ARITH_CMP, type, reg(0), code);
        } else if (take_load(type, reg(0), &loaded)) {
            // The loaded value as the first operand: the other less it, under the swapped condition.
            arith(ARITH_CMP, type, reg(1), loaded);
            cond = tcg_swap_cond(cond);
        } else if (take_load(type, reg(0), &code)) {
            // So too a word near the code, such as a predicted jump's target in its record.
            arith(ARITH_CMP, type, reg(1), code);
            cond = tcg_swap_cond(cond);
        } else {
            compare(type, reg(0), args[1]);
        }
        const uint8_t* const at = position();
        const unsigned placed_before = placed();
        exit_stores_ || exit_moves_ ? emit_branch_to_exit(host_cond(cond), op.label())
                                    : jump(host_cond(cond), op.label());
        // The accesses of a window after it may take their addends untested (guest_access.cpp).
        if (op.label()->leaves_block) {
            note_leaving_branch(at, host_cond(cond), placed() - placed_before);
        }
        return;
    }
    case exit_tb: return emit_exit_tb(consts[0]);
    case goto_tb: return emit_goto_tb(consts[0]);
    case goto_ptr:
        // A jump to a word of a block's record, such as the code of its second prediction, jumps through it.
        if (CodeAddress code; take_load(TCG_TYPE_PTR, reg(0), &code)) {
            return jump_indirect(code);
        }
        return jump_indirect(reg(0));
    case goto_return: return emit_goto_return(consts);
    case goto_landing:
        return emit_goto_landing(return_entry(reg(0), offsetof(JumpCache::ReturnPrediction, landing)), consts[0],
                                 consts[1]);
    case landing_address: return emit_landing_address(reg(0), consts[0]);
    case mb: return emit_barrier(consts[0]);

    case ld: {
        const MemOp memop = MemOp(consts[1]);
        const bool whole = (memop & MO_SSIZE) == (type == TCG_TYPE_I64 ? MO_64 : MO_UL);
        uint8_t* const start = position();
        if (args[1].is_const) {
            // A word of a block's record, such as its jump's prediction, read relative to the code where it can be.
            const uint8_t* const code = extend_from_address(type, memop, reg(0), args[1].value + consts[0]);
            if (whole && code) {
                last_load_ = {start, position(), placed(), reg(0), type, Mem{NO_REG}, code};
            }
            return;
        }
        const Mem from{reg(1), int32_t(consts[0])};
        extend(type, memop, reg(0), from);
        // A load of the whole register's width, which the next op may take back and read in place.
        if (whole) {
            last_load_ = {start, position(), placed(), reg(0), type, from};
        }
        return;
    }
    case st: return store_operand(MemOp(consts[1]), args[0], Mem{reg(1), int32_t(consts[0])});
    case zova_ld: return emit_guest_access(op, args[0], reg(1), reg(2));
    case zova_st: return emit_guest_access(op, args[0], reg(1), reg(2));
    case zova_ld_pair:
    case zova_st_pair: return emit_guest_pair(op, args[0], args[1], reg(2), reg(3));
    case zova_page_addend: return emit_page_addend(op, reg(0), reg(1), reg(2));
    case zova_page_addend_after: return emit_page_addend(op, reg(0), reg(2), reg(3), reg(1));
    case zova_ld_kept:
    case zova_st_kept: return emit_guest_kept(op, args[0], nullptr, reg(1), reg(2));
    case zova_ld_pair_kept:
    case zova_st_pair_kept: return emit_guest_kept(op, args[0], &args[1], reg(2), reg(3));
    case float_arith: return emit_float_arith(FloatArith(consts[0]), reg(0), reg(1), reg(2), reg(3));
    case float_flags_branch: return emit_float_flags_branch(reg(0), int32_t(consts[1]), op.label());
    case float_run_test: return emit_float_run_test(reg(0), reg(1), reg(2), reg(3), reg(4), op.consts[0] != 0);
    case countdown_branch: return emit_countdown_branch(reg(0), int32_t(consts[1]), op.label());
    case add_byte: return emit_add_byte(reg(0), int32_t(consts[0]), uint8_t(consts[1]));
    case request_branch: return emit_request_branch(reg(0), int32_t(consts[1]), op.label());
    case predict_return:
        store_operand(MO_64, args[0], return_entry(reg(2), offsetof(JumpCache::ReturnPrediction, pc)));
        return store_operand(MO_64, args[1], return_entry(reg(2), offsetof(JumpCache::ReturnPrediction, landing)));
    case return_branch:
        return emit_return_branch(reg(0), return_entry(reg(1), offsetof(JumpCache::ReturnPrediction, pc)), op.label());
    case page_guard_branch:
        if (consts[1] & PAGE_GUARD_MARK) {
            return emit_page_mark_branch(reg(0), int32_t(uint32_t(consts[1])), uintptr_t(consts[2]), op.label());
        }
        return emit_page_guard_branch(reg(0), unsigned(consts[1] & 0xff), uintptr_t(consts[2]),
                                      int64_t((consts[1] & ~PAGE_GUARD_REMARK) >> 8) - 1, op.label(),
                                      consts[1] & PAGE_GUARD_REMARK);

    case add: return emit_add(type, reg(0), reg(1), args[2]);
    case add_shifted: return lea(type, reg(0), Mem{reg(1), 0, reg(2), uint8_t(consts[0])});
    case sub: arith_loaded(ARITH_SUB, type, reg(0), args[2]); return note_zero_flag(reg(0), type);
    case mul: return emit_mul(type, reg(0), args[2]);
    case neg: return insn(OPC_UNARY | w, EXT_NEG, reg(0));
    case mulu2: return insn(OPC_UNARY | w, EXT_MUL, reg(3));
    case muls2: return insn(OPC_UNARY | w, EXT_IMUL, reg(3));
    case divu2: return insn(OPC_UNARY | w, EXT_DIV, reg(4));
    case div2: return insn(OPC_UNARY | w, EXT_IDIV, reg(4));
    case add2: arith_operand(ARITH_ADD, type, reg(0), args[4]); return arith_operand(ARITH_ADC, type, reg(1), args[5]);
    case sub2: arith_operand(ARITH_SUB, type, reg(0), args[4]); return arith_operand(ARITH_SBB, type, reg(1), args[5]);

    case and_: return emit_and(type, reg(0), args[2]);
    case or_: arith_loaded(ARITH_OR, type, reg(0), args[2]); return note_zero_flag(reg(0), type);
    case xor_: arith_loaded(ARITH_XOR, type, reg(0), args[2]); return note_zero_flag(reg(0), type);
    case not_: return insn(OPC_UNARY | w, EXT_NOT, reg(0));
    case andc: return emit_andc(type, reg(0), reg(1), args[2]);
    case shl: return emit_shift(SHIFT_SHL, type, reg(0), reg(1), args[2]);
    case shr: return emit_shift(SHIFT_SHR, type, reg(0), reg(1), args[2]);
    case sar: return emit_shift(SHIFT_SAR, type, reg(0), reg(1), args[2]);
    case rotl: return emit_shift(SHIFT_ROL, type, reg(0), reg(1), args[2]);
    case rotr: return emit_shift(SHIFT_ROR, type, reg(0), reg(1), args[2]);
    case clz: return emit_clz(type, reg(0), reg(1), args[2]);
    case ctz: return emit_ctz(type, reg(0), reg(1), args[2]);
    case ctpop: return insn(OPC_POPCNT | w, reg(0), reg(1));

    case setcond: return emit_setcond(TCGCond(consts[0]), type, reg(0), reg(1), args[2]);
    case negsetcond: return emit_negsetcond(TCGCond(consts[0]), type, reg(0), reg(1), args[2]);
    case movcond: compare(type, reg(1), args[2]); return insn((OPC_CMOVCC + host_cond(consts[0])) | w, reg(0), reg(3));

    case deposit: return insn(consts[1] == 8 ? OPC_MOV8 : OPC_MOV16, reg(0), reg(2));
    case extract: return emit_extract(type, reg(0), reg(1), consts[0], consts[1]);
    case sextract: return emit_sextract(type, reg(0), reg(1), consts[0], consts[1]);
    case extract2: insn(OPC_SHRD | w, reg(2), reg(0)); return emit<uint8_t>(consts[0]);
    case ext_i32_i64: return extend(type, MO_SL, reg(0), reg(1));
    case extu_i32_i64: return extend(type, MO_UL, reg(0), reg(1));
    case bswap16: return emit_bswap(type, reg(0), bswap_result(MO_16, consts[0]));
    case bswap32: return emit_bswap(type, reg(0), bswap_result(MO_32, consts[0]));
    case bswap64: return bswap(type, reg(0));

    default: return emit_vector_op(op, args);
    }
}

}  // namespace zova
