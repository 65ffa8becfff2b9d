// Transactions of undoable steps.

#include "base/util/transaction.h"

namespace zova {
namespace {

void tran_finish(Tran* tran, void (*TranActionOps::*outcome)(void*)) {
    // Newest first. Reverse iterators rather than a reversed view, which clang cannot build over a vector.
    for (auto action = tran->actions.rbegin(); action != tran->actions.rend(); ++action) {
        if (auto run = action->ops->*outcome) {
            run(action->opaque);
        }
    }
    for (auto action = tran->actions.rbegin(); action != tran->actions.rend(); ++action) {
        if (action->ops->clean) {
            action->ops->clean(action->opaque);
        }
    }
    tran->actions.clear();
}

}  // namespace

void tran_add(Tran* tran, const TranActionOps* ops, void* opaque) { tran->actions.push_back({ops, opaque}); }

void tran_abort(Tran* tran) { tran_finish(tran, &TranActionOps::abort); }

void tran_commit(Tran* tran) { tran_finish(tran, &TranActionOps::commit); }

}  // namespace zova
