// Encodes x86-64 instructions: prefixes, addressing, moves, branches, and the constants that follow a block.

#pragma once

#include <cstdint>
#include <cstring>

#include "jit/tcg/context.h"
#include "jit/tcg/x86_64/target.h"
#include "machine/memory/memop.h"

namespace zova {

/// An instruction form: its opcode byte, and above that the flags below.
using X86Opc = uint32_t;

constexpr X86Opc P_0F = 0x100, P_0F38 = 0x200, P_0F3A = 0x300, P_MAP = 0x300;  // As VEX numbers the opcode maps.
constexpr X86Opc P_66 = 0x400, P_F3 = 0x800, P_F2 = 0xc00, P_PREFIX = 0xc00;   // As VEX numbers the prefixes.
constexpr X86Opc P_W = 0x1000;
constexpr X86Opc P_BYTE_REG = 0x2000;  ///< The reg operand is a byte register, so 4 to 7 need a REX prefix.
constexpr X86Opc P_BYTE_RM = 0x4000;   ///< The same for the r/m operand.
constexpr X86Opc P_256 = 0x8000;
constexpr X86Opc P_EVEX = 0x10000;

// Forms that more than one file of the back end emits.
constexpr X86Opc OPC_IMUL = 0xaf | P_0F, OPC_IMUL_IMM32 = 0x69, OPC_IMUL_IMM8 = 0x6b;
constexpr X86Opc OPC_TEST = 0x85, OPC_TEST_BYTE_IMM = 0xf6, OPC_SHIFT_CL = 0xd3;
/// MOVD, or with W MOVQ, into a vector register from a general one or from memory; MOVQ from one to memory.
constexpr X86Opc OPC_MOVD = 0x6e | P_0F | P_66, OPC_MOVQ_STORE = 0xd6 | P_0F | P_66;
constexpr X86Opc OPC_PXOR = 0xef | P_0F | P_66, OPC_MOVDDUP = 0x12 | P_0F | P_F2;

constexpr X86Opc width_flag(TCGType type) { return type == TCG_TYPE_I64 ? P_W : 0; }
constexpr X86Opc length_flag(TCGType type) { return type == TCG_TYPE_V256 ? P_256 : 0; }

// The operations of the arithmetic and shift groups, by their opcode extensions.
enum X86Arith : unsigned { ARITH_ADD, ARITH_OR, ARITH_ADC, ARITH_SBB, ARITH_AND, ARITH_SUB, ARITH_XOR, ARITH_CMP };
enum X86Shift : unsigned { SHIFT_ROL = 0, SHIFT_ROR = 1, SHIFT_SHL = 4, SHIFT_SHR = 5, SHIFT_SAR = 7 };

enum X86Cond : unsigned {
    // clang-format off
    CC_B = 0x2, CC_AE = 0x3, CC_E = 0x4, CC_NE = 0x5, CC_BE = 0x6, CC_A = 0x7, CC_P = 0xa,
    CC_L = 0xc, CC_GE = 0xd, CC_LE = 0xe, CC_G = 0xf,
    CC_ALWAYS = 0x10,
    // clang-format on
};

/// The memory at base + (index << shift) + displacement.
struct Mem {
    HostReg base;
    int32_t displacement = 0;
    HostReg index = NO_REG;
    uint8_t shift = 0;
};

/// Eight bytes among the block's constants. No immediate may follow such an operand.
struct PoolConstant {
    uint64_t value;
};

/// An address within the writable view of the code buffer; the instruction sees the executable one.
struct CodeAddress {
    const uint8_t* address;
};

/// A branch's 32-bit displacement that waits for its label.
struct TCGRelocation {
    uint8_t* field;
    TCGRelocation* next;
    bool near = false;  ///< A one-byte displacement, of a short jump to a near label.
};

class X86Assembler {
public:
    /// `code` is in the writable view.
    X86Assembler(TCGContext* s, uint8_t* code) : s_(s), ptr_(code), highwater_(s->code_gen_highwater) {}

    uint8_t* position() const { return ptr_; }
    bool overflowed() const { return ptr_ > highwater_; }

    template <class T>
    void emit(std::type_identity_t<T> value) {
        std::memcpy(ptr_, &value, sizeof value);
        ptr_ += sizeof value;
    }

    // `reg` is a register or an opcode extension. `rm` is a HostReg, Mem, PoolConstant or CodeAddress.

    template <class RM>
    void insn(X86Opc opc, unsigned reg, const RM& rm) {
        const auto& operand = shortest(rm);
        legacy_prefixes(opc, reg, extension_bits(operand));
        operands(reg, operand);
    }

    /// With P_EVEX, `rm` must be a register.
    template <class RM>
    void vex(X86Opc opc, unsigned reg, unsigned vvvv, const RM& rm) {
        const auto& operand = shortest(rm);
        vex_prefix(opc, reg, vvvv, extension_bits(operand));
        operands(reg, operand);
    }

    /// The same address in the form with the fewest bytes: R13 as a base takes a displacement even where it is zero,
    /// and as an index of scale one it takes none, so it changes places with an index that has no such cost (RBP as
    /// a base would also take the state register's bias off).
    static Mem shortest(const Mem& rm) {
        if (rm.base == R13 && rm.index != NO_REG && (rm.index & 7) != RBP && rm.shift == 0 && rm.displacement == 0) {
            return Mem{rm.index, 0, rm.base};
        }
        return rm;
    }
    template <class RM>
    static const RM& shortest(const RM& rm) {
        return rm;
    }

    /// A form with the register in its opcode byte.
    void insn_with_reg(X86Opc opc, HostReg reg) { legacy_prefixes(opc + (reg & 7), 0, extension_bits(reg)); }

    // These work for every type, on the registers that suit it. Loading a zero changes the flags.
    void move(TCGType type, HostReg to, HostReg from);
    /// The CPU state's own address, from TCG_ENV_REG, which holds it with a bias.
    void load_env_address(HostReg to) { lea(TCG_TYPE_PTR, to, Mem{TCG_ENV_REG, 0}); }
    /// Points TCG_ENV_REG, with its bias, at the state whose address `from` holds.
    void set_env_register(HostReg from) { lea(TCG_TYPE_PTR, TCG_ENV_REG, Mem{from, ENV_REG_BIAS}); }
    void move_imm(TCGType type, HostReg to, int64_t value);
    void load(TCGType type, HostReg to, const Mem& from);
    void store(TCGType type, HostReg from, const Mem& to);
    /// The bytes of vector `from` whose bits of general register `mask` are set, and no other; with AVX-512BW alone.
    /// It takes the first mask register.
    void masked_byte_store(TCGType type, HostReg from, HostReg mask, const Mem& to);
    /// The bytes at `from` whose bits of general register `mask` are set into vector `to`, zeros in its other bytes,
    /// whose memory is not read; with AVX-512BW alone. It takes the first mask register.
    void masked_byte_load(TCGType type, HostReg to, HostReg mask, const Mem& from);
    /// False where no instruction stores such a constant.
    bool try_store_imm(TCGType type, int64_t value, const Mem& to);

    /// Loads or moves the size of `memop`, and extends it to `type` by the sign of `memop`.
    template <class RM>
    void extend(TCGType type, MemOp memop, HostReg to, const RM& from) {
        insn(extension_opcode(type, memop), to, from);
    }
    void store_sized(MemOp memop, HostReg from, const Mem& to);
    /// A load from a fixed host address, relative to the instruction where it is within reach. Gives the address
    /// as the instruction sees it in that case, else null.
    const uint8_t* extend_from_address(TCGType type, MemOp memop, HostReg to, uintptr_t address);
    /// Compares `reg` with the word at a fixed host address, relative to the instruction where it is within reach,
    /// else through `scratch`.
    void compare_with_address(HostReg reg, uintptr_t address, HostReg scratch);
    /// Stores `reg` to the word at a fixed host address, in the same way.
    void store_to_address(HostReg reg, uintptr_t address, HostReg scratch);
    void store_sized_imm(MemOp memop, int32_t value, const Mem& to);

    template <class RM>
    void arith(X86Arith op, TCGType type, HostReg to, const RM& from) {
        insn(OPC_ARITH_REG_RM | op << 3 | width_flag(type), to, from);
    }
    /// The arithmetic's result in memory, from the memory and `from`.
    void arith_to_memory(X86Arith op, TCGType type, const Mem& to, HostReg from) {
        insn(OPC_ARITH_RM_REG | op << 3 | width_flag(type), from, to);
    }
    template <class RM>
    void arith_imm(X86Arith op, TCGType type, const RM& to, int32_t value) {
        const bool is_short = value == int8_t(value);
        insn((is_short ? OPC_ARITH_RM_IMM8 : OPC_ARITH_RM_IMM32) | width_flag(type), op, to);
        is_short ? emit<int8_t>(value) : emit<int32_t>(value);
    }
    template <class RM>
    void lea(TCGType type, HostReg to, const RM& address) {
        insn(OPC_LEA | width_flag(type), to, address);
    }
    void shift_imm(X86Shift op, TCGType type, HostReg reg, unsigned count);
    /// BMI2's rotation, which keeps its source and the flags.
    void rorx(TCGType type, HostReg to, HostReg from, unsigned count);
    void bswap(TCGType type, HostReg reg);
    void push(HostReg reg);
    void pop(HostReg reg);
    void ret();

    void jump(X86Cond cond, TCGLabel* label);
    void jump(X86Cond cond, CodeAddress target);
    /// A jump for patch_to_here() to complete.
    uint8_t* jump_forward(X86Cond cond);
    void patch_to_here(uint8_t* field);
    /// Makes the jump whose displacement is at `field` go to `target`.
    void patch_to(uint8_t* field, const uint8_t* target);
    void bind_label(TCGLabel* label);
    /// Where the last label was bound, which other code may jump to.
    const uint8_t* last_label() const { return last_label_; }
    /// Grows with each instruction or label that depends on where code lies (a jump, a call, a return, an operand
    /// relative to the instruction, a label bound or a jump patched to land here). The code emitted while it stays
    /// the same runs as well anywhere else, and nothing else jumps into it.
    unsigned placed() const { return placed_; }
    /// Emits a copy of code emitted before.
    void emit_copy(const uint8_t* from, const uint8_t* to) {
        std::memcpy(ptr_, from, size_t(to - from));
        ptr_ += to - from;
    }
    /// Leaves the address of a label in `to`, relative to the instruction.
    void lea_label(HostReg to, TCGLabel* label);
    void jump_indirect(HostReg target);
    /// A jump to the address that the word in memory holds.
    void jump_indirect(const Mem& target);
    void jump_indirect(CodeAddress target);
    void call(CodeAddress target);
    void call(const void* function);

    /// Writes the constants that the code has referred to, and says where in the context's `data_gen_ptr`. False
    /// when they overflow the region.
    bool finalize_pool();

protected:
    /// Goes on emitting at `code`, which may lie in another part of the buffer, up to `highwater`.
    void continue_at(uint8_t* code, uint8_t* highwater) {
        ptr_ = code;
        highwater_ = highwater;
    }
    /// Takes back what was emitted from `at` on, which nothing may refer to: placed() has stayed the same since.
    void take_back_to(uint8_t* at) { ptr_ = at; }

    TCGContext* const s_;

private:
    void masked_byte_move(TCGType type, HostReg vector, HostReg mask, const Mem& memory, bool is_load);
    static constexpr X86Opc OPC_ARITH_RM_REG = 0x01, OPC_ARITH_REG_RM = 0x03, OPC_ARITH_RM_IMM32 = 0x81,
                            OPC_ARITH_RM_IMM8 = 0x83;
    static constexpr X86Opc OPC_LEA = 0x8d;

    struct PoolReference {
        uint64_t value;
        uint8_t* field;
        PoolReference* next;
    };

    /// REX.X and REX.B for an r/m operand, and whether it is a register that only a REX prefix reaches as a byte.
    static constexpr unsigned REX_B = 1, REX_X = 2, LOW_BYTE_NEEDS_REX = 0x10;
    static unsigned extension_bits(HostReg rm) { return (rm >> 3 & 1) | (rm >= RSP ? LOW_BYTE_NEEDS_REX : 0); }
    static unsigned extension_bits(const Mem& rm) { return (rm.base >> 3 & 1) | (rm.index >> 3 & 1) * REX_X; }
    static unsigned extension_bits(PoolConstant) { return 0; }
    static unsigned extension_bits(CodeAddress) { return 0; }

    static X86Opc extension_opcode(TCGType type, MemOp memop);

    void legacy_prefixes(X86Opc opc, unsigned reg, unsigned rm_bits);
    void vex_prefix(X86Opc opc, unsigned reg, unsigned vvvv, unsigned rm_bits);
    void operands(unsigned reg, HostReg rm) { emit<uint8_t>(0xc0 | (reg & 7) << 3 | (rm & 7)); }
    void operands(unsigned reg, const Mem& rm);
    void operands(unsigned reg, PoolConstant rm);
    void operands(unsigned reg, CodeAddress rm);
    void move_vector_imm(TCGType type, HostReg to, int64_t value);

    uint8_t* ptr_;
    uint8_t* highwater_;
    const uint8_t* last_label_ = nullptr;
    unsigned placed_ = 0;
    PoolReference* pool_ = nullptr;  ///< Sorted by value.
};

}  // namespace zova
