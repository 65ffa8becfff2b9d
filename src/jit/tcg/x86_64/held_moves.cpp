// The moves that put the globals that a label holds in the registers where the label has them.

#include "base/util/assertions.h"
#include "jit/tcg/x86_64/emitter.h"

namespace zova {

void HostEmitter::emit_held_moves(const HeldMoves& moves) {
    FixedVector<HeldMove, TCGLabel::MAX_HELD_GLOBALS> pending;
    for (const HeldMove& move : moves.moves) {
        if (move.from_memory || move.from.is_const || move.from.reg != move.to) {
            pending.push_back(move);
        }
    }
    const auto is_source = [&](HostReg reg, size_t except) {
        for (size_t i = 0; i < pending.size(); i++) {
            if (i != except && pending[i].to != NO_REG && !pending[i].from_memory && !pending[i].from.is_const &&
                pending[i].from.reg == reg) {
                return true;
            }
        }
        return false;
    };
    // Moves between registers first, each once its destination is no other's source; what is left then is cycles.
    // Loads and constants go last, onto registers that no move reads any more.
    for (;;) {
        bool moved = false, left = false;
        for (size_t i = 0; i < pending.size(); i++) {
            HeldMove& move = pending[i];
            if (move.from_memory || move.from.is_const || move.to == NO_REG) {
                continue;
            }
            if (is_source(move.to, i)) {
                left = true;
                continue;
            }
            // A whole register, whatever the type: the upper half of a 32-bit value means nothing.
            X86Assembler::move(TCG_TYPE_I64, move.to, move.from.reg);
            move.to = NO_REG;
            moved = true;
        }
        if (!left) {
            break;
        }
        if (!moved) {
            // A cycle: one of its values goes to its place in the CPU state, which holds its value as well as any,
            // and comes back from there last.
            for (HeldMove& move : pending) {
                if (move.to != NO_REG && !move.from_memory && !move.from.is_const) {
                    store(move.type, move.from.reg, Mem{TCG_ENV_REG, move.offset});
                    move.from_memory = true;
                    break;
                }
            }
        }
    }
    for (const HeldMove& move : pending) {
        if (move.from_memory) {
            load(move.type, move.to, Mem{TCG_ENV_REG, move.offset});
        } else if (move.from.is_const) {
            move_imm(move.type, move.to, move.from.value);
        }
    }
}

}  // namespace zova
