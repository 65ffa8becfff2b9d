// The x86-64 host as the portable passes see it: registers, the calling convention, the stack frame, and what
// each op demands of its operands.

#pragma once

#include <cstdint>
#include <initializer_list>

#include "jit/exec/cpu_state.h"
#include "jit/tcg/context.h"

namespace zova {

/// The low four bits are the register's number in an instruction.
enum HostReg : uint8_t {
    // clang-format off
    RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15,
    XMM0, XMM15 = XMM0 + 15,
    // clang-format on
    HOST_REG_COUNT,
    NO_REG = HOST_REG_COUNT,
};

template <class... Regs>
constexpr TCGRegSet reg_bit(Regs... regs) {
    return ((TCGRegSet{1} << regs) | ...);
}

constexpr TCGRegSet GENERAL_REGS = 0x0000ffff;
constexpr TCGRegSet VECTOR_REGS = 0xffff0000;

/// Holds the CPU state's address plus ENV_REG_BIAS. Every displacement from it in a memory operand is one from the
/// state itself, as the globals' offsets are: the assembler takes the bias off, and a move from it gives the state's
/// own address (X86Assembler::load_env_address()).
constexpr HostReg TCG_ENV_REG = RBP;

/// Holds the mask of a guest page's number, -(1 << page bits), from the way in on: an AND with it, which the TLB's
/// comparison and a test of a page make, takes three bytes where its immediate takes six or seven.
constexpr HostReg TCG_PAGE_MASK_REG = R15;
constexpr TCGRegSet TCG_RESERVED_REGS = reg_bit(RSP, TCG_ENV_REG, TCG_PAGE_MASK_REG);

/// The two that a guest access computes in.
constexpr HostReg TLB_ENTRY_REG = RDI, TLB_ADDR_REG = RSI;

constexpr HostReg TCG_CALL_ARG_REGS[] = {RDI, RSI, RDX, RCX, R8, R9};
constexpr unsigned TCG_CALL_ARG_REG_COUNT = 6;
constexpr HostReg TCG_CALL_RESULT_REG = RAX;
constexpr TCGRegSet TCG_CALL_CLOBBERED_REGS = reg_bit(RAX, RCX, RDX, RSI, RDI, R8, R9, R10, R11) | VECTOR_REGS;

/// In the order in which the prologue pushes them.
constexpr HostReg TCG_CALLEE_SAVED_REGS[] = {RBP, RBX, R12, R13, R14, R15};

/// Where the globals of a loop within a block are at its head (see TCGLabel::held_globals): registers that calls
/// and guest accesses keep.
constexpr HostReg TCG_LOOP_REGS[] = {RBX, R14, R13, R12};

// The frame, from the stack pointer up: outgoing arguments, spill slots, padding, saved registers, return address.
constexpr int TCG_FRAME_SPILL_START = 128;
constexpr int TCG_FRAME_SPILL_END = TCG_FRAME_SPILL_START + 1024;
constexpr int TCG_FRAME_PUSHED = 8 * (sizeof(TCG_CALLEE_SAVED_REGS) + 1);
constexpr int TCG_FRAME_SIZE = (TCG_FRAME_SPILL_END + TCG_FRAME_PUSHED + 15) & ~15;

constexpr TCGRegSet tcg_target_available_regs(TCGType type) {
    return type <= TCG_TYPE_I64 ? GENERAL_REGS & ~TCG_RESERVED_REGS : VECTOR_REGS;
}

/// The best of some free registers: first those that an instruction names without a REX prefix, RBX and then RAX, RCX
/// and RDX, which calls clobber but which a main line's guest accesses keep (their slow paths save them) and which it
/// seldom calls out with; then those that calls preserve, else one that has no special use. Among those that calls
/// preserve, R12 comes last: as the base of an address it takes a SIB byte, where R13 takes a byte only with no
/// displacement and no index, and R14 none.
inline HostReg tcg_target_choose_reg(TCGRegSet regs) {
    for (HostReg reg : {RBX, RAX, RCX, RDX, R14, R13, R12}) {
        if (regs & reg_bit(reg)) {
            return reg;
        }
    }
    for (TCGRegSet tier : {reg_bit(R10, R11), reg_bit(R8, R9)}) {
        if (regs & tier) {
            return HostReg(__builtin_ctz(regs & tier));
        }
    }
    return HostReg(__builtin_ctz(regs));
}

/// Which constants an instruction can take as an immediate.
enum TCGConstMatch : uint8_t {
    TCG_CT_CONST = 0x01,      ///< Any.
    TCG_CT_CONST_S32 = 0x02,  ///< Those that fit 32 bits, signed.
    TCG_CT_CONST_U32 = 0x04,  ///< Those that fit 32 bits, unsigned.
    TCG_CT_CONST_I32 = 0x08,  ///< Those whose complement fits 32 bits, signed.
    TCG_CT_CONST_WSZ = 0x10,  ///< The width of the op.
};

constexpr bool tcg_target_const_match(int64_t value, TCGType type, unsigned match) {
    return (match & TCG_CT_CONST) || ((match & TCG_CT_CONST_S32) && value == int32_t(value)) ||
           ((match & TCG_CT_CONST_U32) && value == uint32_t(value)) ||
           ((match & TCG_CT_CONST_I32) && ~value == int32_t(~value)) ||
           ((match & TCG_CT_CONST_WSZ) && value == 8 * tcg_type_size(type));
}

struct TCGArgConstraint {
    TCGRegSet regs = 0;
    uint8_t constants = 0;  ///< TCGConstMatch bits.
    bool aliased = false;   ///< This input and that output, or the reverse, share a register.
    uint8_t alias_index = 0;
    bool newreg = false;  ///< This output shares its register with no input.
};

struct TCGOpConstraints {
    static constexpr unsigned MAX_ARGS = 6;

    TCGArgConstraint args[MAX_ARGS];
    uint8_t input_order[MAX_ARGS] = {};  ///< The inputs' places in `args`, those with the fewest choices first.
    TCGRegSet clobbers = 0;
};

/// The registers and constants of an op of `type`: guest loads and stores of vector registers take theirs.
const TCGOpConstraints& tcg_target_op_def(TCGOpcode opc, TCGType type);

enum class VecSupport { none, direct, expanded };

VecSupport tcg_can_emit_vec_op(TCGOpcode opc, TCGType type, unsigned vece);

/// Emits other ops in place of one whose support is `expanded`. `args` are its output and inputs.
void tcg_expand_vec_op(TCGOpcode opc, unsigned vece, std::initializer_list<TCGTempIdx> args, uint64_t constant);

}  // namespace zova
