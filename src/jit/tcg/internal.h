// What the parts of the code generator share among themselves.

#pragma once

#include <initializer_list>

#include "jit/tcg/context.h"

namespace zova {

/// Reports a state that only a mistake in the code generator or in a translator can bring about, and aborts.
[[noreturn, gnu::cold]] void tcg_abort(const char* file = __builtin_FILE(), int line = __builtin_LINE());

/// Abandons the translation, for the engine to retry with fewer instructions.
[[noreturn, gnu::cold]] void tcg_raise_block_too_large(TCGContext* s);

/// A temporary that has not been used before in this block.
TCGTempIdx tcg_temp_alloc(TCGContext* s, TCGType type, TCGTempKind kind);

/// Gives back the temporaries of the previous guest instruction.
void tcg_temps_begin_insn(TCGContext* s);

/// Emits an op with its operands: outputs and inputs, then constants.
inline TCGOp* tcg_gen_op(TCGOpcode opc, TCGType type, std::initializer_list<TCGTempIdx> args,
                         std::initializer_list<uint64_t> consts = {}) {
    TCGOp* op = tcg_emit_op(opc, type);
    for (unsigned i = 0; i < args.size(); i++) {
        op->args[i] = args.begin()[i];
    }
    for (unsigned i = 0; i < consts.size(); i++) {
        op->consts[i] = consts.begin()[i];
    }
    return op;
}

inline void tcg_gen_vec_op(TCGOpcode opc, TCGType type, unsigned vece, std::initializer_list<TCGTempIdx> args,
                           std::initializer_list<uint64_t> consts = {}) {
    tcg_gen_op(opc, type, args, consts)->vece = vece;
}

/// Turns an op into another in place. The caller sees to the operands.
inline void tcg_op_change(TCGOp* op, TCGOpcode opc) {
    const TCGOpDef& def = tcg_op_def(opc);
    op->opc = opc;
    op->nb_oargs = def.nb_oargs;
    op->nb_iargs = def.nb_iargs;
}

/// Whether the register allocator deals with the op by itself. The upper half of a register that holds a 32-bit
/// value is undefined, so truncation is just a move.
constexpr bool tcg_op_is_move(TCGOpcode opc) {
    return opc == TCGOpcode::mov || opc == TCGOpcode::mov_vec || opc == TCGOpcode::extrl_i64_i32;
}

// The passes of tcg_gen_code(), in order.

/// Propagates constants, copies and known bits through straight-line code, and folds what they decide.
void tcg_optimize(TCGContext* s);
/// Removes the ops that no path reaches, and the labels that no branch names.
void tcg_remove_unreachable(TCGContext* s);
/// Removes ops whose results are unused, and marks in the others where values die and must be written back.
void tcg_analyze_liveness(TCGContext* s);
/// Replaces the globals that have another global as their base by loads and stores. Returns whether it
/// changed anything, in which case liveness must be analysed again.
bool tcg_lower_indirect_globals(TCGContext* s);
/// Allocates registers and writes the host code. Returns what tcg_gen_code() does.
int tcg_emit_code(TCGContext* s, TranslationBlock* tb);
/// Writes the block's landing (see `TranslationBlock::landing`), in the room before its host code.
void tcg_out_landing(TranslationBlock* tb);

/// Tells a debugger how to unwind through the generated code at `code`.
void tcg_register_jit(const void* code, size_t size);

}  // namespace zova
