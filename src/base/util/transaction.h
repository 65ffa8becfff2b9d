// Transactions: the undoable steps of a change that is made in several parts.
//
// Each step applies its change at once and records how to undo it (abort), how to make it final (commit) and
// how to release what it kept for either (clean). At the end the transaction is committed or aborted whole.
// A transaction belongs to one thread.

#pragma once

#include <cassert>
#include <vector>

#include "base/util/hook.h"

namespace zova {

/// Any slot may be empty. Each takes the step's state through `hook<f>`: `.abort = hook<undo_step>`, where
/// `void undo_step(StepState*)`.
struct TranActionOps {
    void (*abort)(void* opaque) = nullptr;
    void (*commit)(void* opaque) = nullptr;
    void (*clean)(void* opaque) = nullptr;
};

struct TranAction {
    const TranActionOps* ops;
    void* opaque;
};

/// `Tran tran;`, then tran_add() for each step, then tran_commit() or tran_abort(), after which it is empty.
struct Tran {
    Tran() = default;
    Tran(const Tran&) = delete;
    Tran& operator=(const Tran&) = delete;
    ~Tran() { assert(actions.empty() && "a transaction was neither committed nor aborted"); }

    std::vector<TranAction> actions;  ///< Oldest first; they run newest first.
};

void tran_add(Tran* tran, const TranActionOps* ops, void* opaque);
/// The clean slot of a step whose state was made with `new`: `.clean = hook<tran_delete<StepState>>`.
template <class T>
void tran_delete(T* state) {
    delete state;
}
/// Undoes every step, newest first, and then cleans each up, newest first.
void tran_abort(Tran* tran);
/// Makes every step final, newest first, and then cleans each up, newest first.
void tran_commit(Tran* tran);

}  // namespace zova
