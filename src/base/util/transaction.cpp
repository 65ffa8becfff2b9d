// Transactions of undoable steps.

#include "base/util/transaction.h"

#include <ranges>

namespace zova {
namespace {

void tran_finish(Tran* tran, void (*TranActionOps::*outcome)(void*)) {
    for (const TranAction& action : std::views::reverse(tran->actions)) {
        if (auto run = action.ops->*outcome) {
            run(action.opaque);
        }
    }
    for (const TranAction& action : std::views::reverse(tran->actions)) {
        if (action.ops->clean) {
            action.ops->clean(action.opaque);
        }
    }
    tran->actions.clear();
}

}  // namespace

void tran_add(Tran* tran, const TranActionOps* ops, void* opaque) { tran->actions.push_back({ops, opaque}); }

void tran_abort(Tran* tran) { tran_finish(tran, &TranActionOps::abort); }

void tran_commit(Tran* tran) { tran_finish(tran, &TranActionOps::commit); }

}  // namespace zova
