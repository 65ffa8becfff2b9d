// The encoding of x86-64 instructions.

#include "jit/tcg/x86_64/assembler.h"

#include <cassert>

#include "jit/tcg/region.h"
#include "jit/tcg/x86_64/host_features.h"

namespace zova {
namespace {

constexpr X86Opc OPC_MOV_RM_REG8 = 0x88 | P_BYTE_REG, OPC_MOV_RM_REG = 0x89, OPC_MOV_REG_RM = 0x8b;
constexpr X86Opc OPC_MOV_REG_IMM = 0xb8, OPC_MOV_RM_IMM8 = 0xc6, OPC_MOV_RM_IMM = 0xc7;
constexpr X86Opc OPC_MOVZX8 = 0xb6 | P_0F | P_BYTE_RM, OPC_MOVZX16 = 0xb7 | P_0F;
constexpr X86Opc OPC_MOVSX8 = 0xbe | P_0F | P_BYTE_RM, OPC_MOVSX16 = 0xbf | P_0F, OPC_MOVSX32 = 0x63 | P_W;
constexpr X86Opc OPC_SHIFT_1 = 0xd1, OPC_SHIFT_IMM = 0xc1, OPC_RORX = 0xf0 | P_0F3A | P_F2;
constexpr X86Opc OPC_BSWAP = 0xc8 | P_0F, OPC_PUSH = 0x50, OPC_POP = 0x58, OPC_RET = 0xc3, OPC_NOP = 0x90;
constexpr X86Opc OPC_JMP_SHORT = 0xeb, OPC_JMP = 0xe9, OPC_JCC_SHORT = 0x70, OPC_JCC = 0x80 | P_0F;
constexpr X86Opc OPC_CALL = 0xe8, OPC_INDIRECT = 0xff;
constexpr unsigned EXT_CALL = 2, EXT_JMP = 4;

constexpr X86Opc OPC_MOVQ_LOAD = 0x7e | P_0F | P_F3;
constexpr X86Opc OPC_MOVDQU_LOAD = 0x6f | P_0F | P_F3, OPC_MOVDQU_STORE = 0x7f | P_0F | P_F3;
constexpr X86Opc OPC_PCMPEQB = 0x74 | P_0F | P_66;
constexpr X86Opc OPC_VPBROADCASTQ = 0x59 | P_0F38 | P_66;

// ModRM and SIB.
constexpr unsigned MOD_DISP8 = 0x40, MOD_DISP32 = 0x80;
constexpr unsigned RM_SIB = 4, RM_RIP_RELATIVE = 5, SIB_NO_INDEX = 4;

constexpr bool fits_int32(int64_t value) { return value == int32_t(value); }

/// Makes a 32-bit field that ends its instruction lead to `target`.
void set_displacement(uint8_t* field, const uint8_t* target) {
    const int32_t displacement = target - (field + sizeof(int32_t));
    std::memcpy(field, &displacement, sizeof displacement);
}

/// Where an address of the running program would lie if the writable view were the one to run.
const uint8_t* as_seen_from_writable_view(uintptr_t address) {
    return reinterpret_cast<const uint8_t*>(address - tcg_splitwx_diff);
}

/// With room for the instruction itself.
bool is_within_reach(const uint8_t* target, const uint8_t* from) {
    const intptr_t distance = intptr_t(target) - intptr_t(from);
    return fits_int32(distance) && fits_int32(distance - 16);
}

}  // namespace

void X86Assembler::legacy_prefixes(X86Opc opc, unsigned reg, unsigned rm_bits) {
    constexpr uint8_t PREFIXES[] = {0, 0x66, 0xf3, 0xf2};
    if (opc & P_PREFIX) {
        emit<uint8_t>(PREFIXES[(opc & P_PREFIX) / P_66]);
    }
    const unsigned rex = (opc & P_W ? 8 : 0) | (reg & 8) >> 1 | (rm_bits & (REX_X | REX_B));
    if (rex || ((opc & P_BYTE_REG) && reg >= RSP) || ((opc & P_BYTE_RM) && (rm_bits & LOW_BYTE_NEEDS_REX))) {
        emit<uint8_t>(0x40 | rex);
    }
    if (const X86Opc map = opc & P_MAP) {
        emit<uint8_t>(0x0f);
        if (map != P_0F) {
            emit<uint8_t>(map == P_0F38 ? 0x38 : 0x3a);
        }
    }
    emit<uint8_t>(opc);
}

void X86Assembler::vex_prefix(X86Opc opc, unsigned reg, unsigned vvvv, unsigned rm_bits) {
    const unsigned map = (opc & P_MAP) / P_0F;
    const unsigned inverted_rxb = ~((reg & 8) >> 1 | rm_bits) & 7;
    const unsigned w_vvvv_pp = (opc & P_W ? 0x80 : 0) | (~vvvv & 15) << 3 | (opc & P_PREFIX) / P_66;
    const unsigned length = opc & P_256 ? 1 : 0;

    if (opc & P_EVEX) {
        // Registers 16 to 31 and masks are not used, which sets R' and V' and clears the mask field.
        emit<uint8_t>(0x62);
        emit<uint8_t>(inverted_rxb << 5 | 0x10 | map);
        emit<uint8_t>(w_vvvv_pp | 0x04);
        emit<uint8_t>(length << 5 | 0x08);
    } else if ((opc & (P_MAP | P_W)) == P_0F && (rm_bits & (REX_X | REX_B)) == 0) {
        emit<uint8_t>(0xc5);
        emit<uint8_t>((inverted_rxb & 4) << 5 | w_vvvv_pp | length << 2);
    } else {
        emit<uint8_t>(0xc4);
        emit<uint8_t>(inverted_rxb << 5 | map);
        emit<uint8_t>(w_vvvv_pp | length << 2);
    }
    emit<uint8_t>(opc);
}

void X86Assembler::operands(unsigned reg, const Mem& rm) {
    // The numbers of RBP and RSP have other meanings in the short forms, and so have those of R13 and R12.
    const unsigned base = rm.base & 7;
    const int32_t displacement = rm.base == TCG_ENV_REG ? rm.displacement - ENV_REG_BIAS : rm.displacement;
    const bool is_short = displacement == int8_t(displacement);
    const unsigned mod = displacement == 0 && base != RBP ? 0 : is_short ? MOD_DISP8 : MOD_DISP32;

    if (rm.index == NO_REG && base != RSP) {
        emit<uint8_t>(mod | (reg & 7) << 3 | base);
    } else {
        emit<uint8_t>(mod | (reg & 7) << 3 | RM_SIB);
        emit<uint8_t>(rm.shift << 6 | (rm.index == NO_REG ? SIB_NO_INDEX : rm.index & 7) << 3 | base);
    }
    if (mod != 0) {
        is_short ? emit<int8_t>(displacement) : emit<int32_t>(displacement);
    }
}

void X86Assembler::operands(unsigned reg, CodeAddress rm) {
    placed_++;
    emit<uint8_t>((reg & 7) << 3 | RM_RIP_RELATIVE);
    set_displacement(ptr_, rm.address);
    ptr_ += sizeof(int32_t);
}

void X86Assembler::operands(unsigned reg, PoolConstant rm) {
    placed_++;
    emit<uint8_t>((reg & 7) << 3 | RM_RIP_RELATIVE);
    PoolReference** link = &pool_;
    while (*link && (*link)->value < rm.value) {
        link = &(*link)->next;
    }
    *link = &(*s_->pool.make<PoolReference>() = {rm.value, ptr_, *link});
    emit<int32_t>(0);
}

bool X86Assembler::finalize_pool() {
    s_->data_gen_ptr = nullptr;
    if (!pool_) {
        return true;
    }
    while (uintptr_t(ptr_) % sizeof(uint64_t) != 0) {
        emit<uint8_t>(OPC_NOP);
    }
    s_->data_gen_ptr = ptr_;
    for (const PoolReference* reference = pool_; reference; reference = reference->next) {
        if (overflowed()) {
            return false;
        }
        set_displacement(reference->field, ptr_);
        if (!reference->next || reference->next->value != reference->value) {
            emit<uint64_t>(reference->value);
        }
    }
    return true;
}

void X86Assembler::move(TCGType type, HostReg to, HostReg from) {
    if (to == from) {
        return;
    }
    // The state register's value is the state's address with a bias, which a copy of it takes off or puts on.
    if (from == TCG_ENV_REG) {
        return load_env_address(to);
    }
    if (to == TCG_ENV_REG) {
        return set_env_register(from);
    }
    if (type <= TCG_TYPE_I64) {
        insn(OPC_MOV_REG_RM | width_flag(type), to, from);
    } else {
        vex(OPC_MOVDQU_LOAD | length_flag(type), to, 0, from);
    }
}

/// The mask goes to the first mask register, which nothing else uses, and the bytes through it with the byte-masked
/// move, which reads or writes no byte and raises no fault where the mask is clear; a load zeros those bytes. Its
/// one-byte displacements count in vectors.
void X86Assembler::masked_byte_move(TCGType type, HostReg vector, HostReg mask, const Mem& memory, bool is_load) {
    constexpr X86Opc OPC_KMOVD_FROM_GPR = 0x92 | P_0F | P_F2;
    constexpr uint8_t OPC_VMOVDQU8_LOAD = 0x6f;
    constexpr uint8_t OPC_VMOVDQU8_STORE = 0x7f;
    constexpr uint8_t ZEROING = 0x80;
    constexpr unsigned MASK_REG = 1;
    assert(memory.index == NO_REG && type != TCG_TYPE_V64);
    vex(OPC_KMOVD_FROM_GPR, MASK_REG, 0, mask);

    const unsigned base = memory.base & 7;
    const int32_t displacement = memory.base == TCG_ENV_REG ? memory.displacement - ENV_REG_BIAS : memory.displacement;
    const int32_t bytes = int32_t(tcg_type_size(type));
    const bool is_short = displacement % bytes == 0 && displacement / bytes == int8_t(displacement / bytes);
    const unsigned mod = displacement == 0 && base != RBP ? 0 : is_short ? MOD_DISP8 : MOD_DISP32;
    // R, X, B and R' inverted, and the 0F map; no W, no second operand, and the F2 prefix; zeroing for a load or
    // merging, the length, V' inverted, and the mask register.
    emit<uint8_t>(0x62);
    emit<uint8_t>((~vector & 8) << 4 | 0x40 | (~memory.base & 8) << 2 | 0x10 | P_0F / P_0F);
    emit<uint8_t>(0x78 | 0x04 | P_F2 / P_66);
    emit<uint8_t>((is_load ? ZEROING : 0) | (type == TCG_TYPE_V256 ? 0x20 : 0) | 0x08 | MASK_REG);
    emit<uint8_t>(is_load ? OPC_VMOVDQU8_LOAD : OPC_VMOVDQU8_STORE);
    emit<uint8_t>(mod | (vector & 7) << 3 | (base == RSP ? RM_SIB : base));
    if (base == RSP) {
        emit<uint8_t>(SIB_NO_INDEX << 3 | RSP);
    }
    if (mod == MOD_DISP8) {
        emit<int8_t>(int8_t(displacement / bytes));
    } else if (mod == MOD_DISP32) {
        emit<int32_t>(displacement);
    }
}

void X86Assembler::masked_byte_store(TCGType type, HostReg from, HostReg mask, const Mem& to) {
    masked_byte_move(type, from, mask, to, false);
}

void X86Assembler::masked_byte_load(TCGType type, HostReg to, HostReg mask, const Mem& from) {
    masked_byte_move(type, to, mask, from, true);
}

void X86Assembler::move_vector_imm(TCGType type, HostReg to, int64_t value) {
    if (value == 0) {
        vex(OPC_PXOR, to, to, to);
    } else if (value == -1) {
        vex(OPC_PCMPEQB | length_flag(type), to, to, to);
    } else {
        const X86Opc broadcast = host_features.avx2 ? OPC_VPBROADCASTQ | length_flag(type) : OPC_MOVDDUP;
        vex(broadcast, to, 0, PoolConstant{uint64_t(value)});
    }
}

void X86Assembler::move_imm(TCGType type, HostReg to, int64_t value) {
    if (type > TCG_TYPE_I64) {
        move_vector_imm(type, to, value);
    } else if (value == 0) {
        arith(ARITH_XOR, TCG_TYPE_I32, to, to);
    } else if (type == TCG_TYPE_I32 || value == uint32_t(value)) {
        insn_with_reg(OPC_MOV_REG_IMM, to);
        emit<uint32_t>(value);
    } else if (fits_int32(value)) {
        insn(OPC_MOV_RM_IMM | P_W, 0, to);
        emit<int32_t>(value);
    } else if (const uint8_t* address = as_seen_from_writable_view(value); is_within_reach(address, ptr_)) {
        lea(TCG_TYPE_I64, to, CodeAddress{address});
    } else {
        insn_with_reg(OPC_MOV_REG_IMM | P_W, to);
        emit<int64_t>(value);
    }
}

void X86Assembler::load(TCGType type, HostReg to, const Mem& from) {
    if (type <= TCG_TYPE_I64) {
        insn(OPC_MOV_REG_RM | width_flag(type), to, from);
    } else {
        vex(type == TCG_TYPE_V64 ? OPC_MOVQ_LOAD : OPC_MOVDQU_LOAD | length_flag(type), to, 0, from);
    }
}

void X86Assembler::store(TCGType type, HostReg from, const Mem& to) {
    if (type <= TCG_TYPE_I64) {
        insn(OPC_MOV_RM_REG | width_flag(type), from, to);
    } else {
        vex(type == TCG_TYPE_V64 ? OPC_MOVQ_STORE : OPC_MOVDQU_STORE | length_flag(type), from, 0, to);
    }
}

bool X86Assembler::try_store_imm(TCGType type, int64_t value, const Mem& to) {
    if (type > TCG_TYPE_I64 || !fits_int32(value)) {
        return false;
    }
    store_sized_imm(size_memop(tcg_type_size(type)), value, to);
    return true;
}

X86Opc X86Assembler::extension_opcode(TCGType type, MemOp memop) {
    // Writing 32 bits of a register clears the rest.
    switch (memop & MO_SSIZE) {
    case MO_UB: return OPC_MOVZX8;
    case MO_SB: return OPC_MOVSX8 | width_flag(type);
    case MO_UW: return OPC_MOVZX16;
    case MO_SW: return OPC_MOVSX16 | width_flag(type);
    case MO_UL: return OPC_MOV_REG_RM;
    case MO_SL: return OPC_MOVSX32;
    default: return OPC_MOV_REG_RM | P_W;
    }
}

const uint8_t* X86Assembler::extend_from_address(TCGType type, MemOp memop, HostReg to, uintptr_t address) {
    if (const uint8_t* target = as_seen_from_writable_view(address); is_within_reach(target, ptr_)) {
        extend(type, memop, to, CodeAddress{target});
        return target;
    }
    move_imm(TCG_TYPE_I64, to, int64_t(address));
    extend(type, memop, to, Mem{to});
    return nullptr;
}

void X86Assembler::compare_with_address(HostReg reg, uintptr_t address, HostReg scratch) {
    if (const uint8_t* target = as_seen_from_writable_view(address); is_within_reach(target, ptr_)) {
        arith(ARITH_CMP, TCG_TYPE_I64, reg, CodeAddress{target});
    } else {
        move_imm(TCG_TYPE_I64, scratch, int64_t(address));
        arith(ARITH_CMP, TCG_TYPE_I64, reg, Mem{scratch});
    }
}

void X86Assembler::store_to_address(HostReg reg, uintptr_t address, HostReg scratch) {
    if (const uint8_t* target = as_seen_from_writable_view(address); is_within_reach(target, ptr_)) {
        insn(OPC_MOV_RM_REG | P_W, reg, CodeAddress{target});
    } else {
        move_imm(TCG_TYPE_I64, scratch, int64_t(address));
        store(TCG_TYPE_I64, reg, Mem{scratch});
    }
}

void X86Assembler::store_sized(MemOp memop, HostReg from, const Mem& to) {
    constexpr X86Opc BY_SIZE[] = {OPC_MOV_RM_REG8, OPC_MOV_RM_REG | P_66, OPC_MOV_RM_REG, OPC_MOV_RM_REG | P_W};
    insn(BY_SIZE[memop & MO_SIZE], from, to);
}

void X86Assembler::store_sized_imm(MemOp memop, int32_t value, const Mem& to) {
    constexpr X86Opc BY_SIZE[] = {OPC_MOV_RM_IMM8, OPC_MOV_RM_IMM | P_66, OPC_MOV_RM_IMM, OPC_MOV_RM_IMM | P_W};
    insn(BY_SIZE[memop & MO_SIZE], 0, to);
    switch (memop & MO_SIZE) {
    case MO_8: emit<int8_t>(value); break;
    case MO_16: emit<int16_t>(value); break;
    default: emit<int32_t>(value); break;
    }
}

void X86Assembler::shift_imm(X86Shift op, TCGType type, HostReg reg, unsigned count) {
    if (count == 1) {
        insn(OPC_SHIFT_1 | width_flag(type), op, reg);
    } else if (count != 0) {
        insn(OPC_SHIFT_IMM | width_flag(type), op, reg);
        emit<uint8_t>(count);
    }
}

void X86Assembler::rorx(TCGType type, HostReg to, HostReg from, unsigned count) {
    vex(OPC_RORX | width_flag(type), to, 0, from);
    emit<uint8_t>(count);
}

void X86Assembler::bswap(TCGType type, HostReg reg) { insn_with_reg(OPC_BSWAP | width_flag(type), reg); }
void X86Assembler::push(HostReg reg) { insn_with_reg(OPC_PUSH, reg); }
void X86Assembler::pop(HostReg reg) { insn_with_reg(OPC_POP, reg); }
void X86Assembler::ret() {
    placed_++;
    emit<uint8_t>(OPC_RET);
}

uint8_t* X86Assembler::jump_forward(X86Cond cond) {
    placed_++;
    legacy_prefixes(cond == CC_ALWAYS ? OPC_JMP : OPC_JCC + cond, 0, 0);
    emit<int32_t>(0);
    return ptr_ - sizeof(int32_t);
}

void X86Assembler::patch_to_here(uint8_t* field) {
    placed_++;
    set_displacement(field, ptr_);
}

void X86Assembler::patch_to(uint8_t* field, const uint8_t* target) {
    placed_++;
    set_displacement(field, target);
}

void X86Assembler::jump(X86Cond cond, CodeAddress target) {
    constexpr int SHORT_JUMP_SIZE = 2;
    placed_++;
    const intptr_t distance = target.address - (ptr_ + SHORT_JUMP_SIZE);
    if (distance == int8_t(distance)) {
        emit<uint8_t>(cond == CC_ALWAYS ? OPC_JMP_SHORT : OPC_JCC_SHORT + cond);
        emit<int8_t>(distance);
    } else {
        set_displacement(jump_forward(cond), target.address);
    }
}

void X86Assembler::jump(X86Cond cond, TCGLabel* label) {
    placed_++;
    if (label->value) {
        jump(cond, CodeAddress{label->value});
    } else if (s_->near_jumps && !label->far && !label->cold &&
               !(s_->far_labels && s_->far_labels->contains(label->id))) {
        emit<uint8_t>(cond == CC_ALWAYS ? OPC_JMP_SHORT : OPC_JCC_SHORT + cond);
        emit<int8_t>(0);
        label->relocs = &(*s_->pool.make<TCGRelocation>() = {ptr_ - 1, label->relocs, true});
    } else {
        label->relocs = &(*s_->pool.make<TCGRelocation>() = {jump_forward(cond), label->relocs});
    }
}

void X86Assembler::bind_label(TCGLabel* label) {
    label->value = ptr_;
    last_label_ = ptr_;
    placed_++;
    for (const TCGRelocation* reloc = label->relocs; reloc; reloc = reloc->next) {
        if (!reloc->near) {
            patch_to_here(reloc->field);
            continue;
        }
        const intptr_t distance = ptr_ - (reloc->field + 1);
        if (distance == int8_t(distance)) {
            *reloc->field = uint8_t(int8_t(distance));
        } else {
            s_->near_jump_missed = true;
            s_->missed_labels.add(label->id);
        }
    }
}

void X86Assembler::lea_label(HostReg to, TCGLabel* label) {
    if (label->value) {
        lea(TCG_TYPE_PTR, to, CodeAddress{label->value});
        return;
    }
    // The displacement ends the instruction, as a long jump's does, and is patched as one.
    lea(TCG_TYPE_PTR, to, CodeAddress{ptr_});
    label->relocs = &(*s_->pool.make<TCGRelocation>() = {ptr_ - sizeof(int32_t), label->relocs});
}

void X86Assembler::jump_indirect(HostReg target) {
    placed_++;
    insn(OPC_INDIRECT, EXT_JMP, target);
}

void X86Assembler::jump_indirect(const Mem& target) {
    placed_++;
    insn(OPC_INDIRECT, EXT_JMP, target);
}

void X86Assembler::jump_indirect(CodeAddress target) {
    placed_++;
    insn(OPC_INDIRECT, EXT_JMP, target);
}

void X86Assembler::call(CodeAddress target) {
    placed_++;
    emit<uint8_t>(OPC_CALL);
    set_displacement(ptr_, target.address);
    ptr_ += sizeof(int32_t);
}

void X86Assembler::call(const void* function) {
    if (const uint8_t* target = as_seen_from_writable_view(uintptr_t(function)); is_within_reach(target, ptr_)) {
        call(CodeAddress{target});
    } else {
        insn(OPC_INDIRECT, EXT_CALL, PoolConstant{uintptr_t(function)});
    }
}

}  // namespace zova
