// Bottom halves.

#include "base/async/bottom_half.h"

#include <cstdio>
#include <cstdlib>

#include "base/async/aio_internal.h"
#include "base/async/loop_hooks.h"
#include "base/util/reentrancy_guard.h"

namespace zova {
namespace {

void bh_enqueue(BottomHalf* bh, unsigned flags) {
    // Once it is queued, the loop may free it.
    AioContext* ctx = bh->ctx;
    if (!(bh->flags.fetch_or(BottomHalf::PENDING | flags) & BottomHalf::PENDING)) {
        ctx->bh_list.push(bh);
    }
    aio_context_kick(ctx);
    if (icount_hooks.enabled) {
        icount_hooks.notify_exit();
    }
}

/// For one that was just taken off its list; returns the flags that it had there.
unsigned bh_dequeue(BottomHalf* bh) { return bh->flags.fetch_and(~(BottomHalf::PENDING | BottomHalf::SCHEDULED)); }

bool is_due(unsigned flags) { return (flags & (BottomHalf::SCHEDULED | BottomHalf::DELETED)) == BottomHalf::SCHEDULED; }

bool any_due(const BottomHalf* bh) {
    while (bh && !is_due(bh->flags.load())) {
        bh = bh->next;
    }
    return bh != nullptr;
}

bool bh_run(BottomHalf* bh) {
    const unsigned flags = bh_dequeue(bh);
    if (is_due(flags)) {
        ReentrancyScope engaged(bh->guard);
        bh->callback();
    }
    if (flags & (BottomHalf::DELETED | BottomHalf::ONESHOT)) {
        delete bh;
    }
    return is_due(flags);
}

}  // namespace

BottomHalfPtr aio_bh_create(AioContext* ctx, Callback<void()> callback, const char* name, MemReentrancyGuard* guard) {
    return BottomHalfPtr(new BottomHalf{.ctx = ctx, .name = name, .callback = callback, .guard = guard});
}

BottomHalfPtr main_loop_bh_create(Callback<void()> callback, const char* name, MemReentrancyGuard* guard) {
    return aio_bh_create(zova_get_aio_context(), callback, name, guard);
}

void aio_bh_schedule_once(AioContext* ctx, Closure<void()> callback, const char* name) {
    bh_enqueue(new BottomHalf{.ctx = ctx, .name = name, .callback = std::move(callback)},
               BottomHalf::SCHEDULED | BottomHalf::ONESHOT);
}

void bh_call_now(BottomHalf* bh) {
    ReentrancyScope engaged(bh->guard);
    bh->callback();
}

void bh_schedule(BottomHalf* bh) { bh_enqueue(bh, BottomHalf::SCHEDULED); }

void bh_cancel(BottomHalf* bh) { bh->flags.fetch_and(~BottomHalf::SCHEDULED); }

void bh_delete(BottomHalf* bh) { bh_enqueue(bh, BottomHalf::DELETED); }

bool aio_bottom_halves_due(AioContext* ctx) {
    return any_due(ctx->bh_list.peek()) ||
           ctx->bh_slice_list.find_if([](const BottomHalfSlice* slice) { return any_due(slice->first); });
}

bool aio_run_bottom_halves(AioContext* ctx) {
    if (!ctx->bh_list.peek() && ctx->bh_slice_list.empty()) {
        return false;
    }
    BottomHalfSlice own{.first = ctx->bh_list.take_newest_first()};
    ctx->bh_slice_list.push_back(&own);

    bool progress = false;
    while (BottomHalfSlice* slice = ctx->bh_slice_list.front()) {
        if (BottomHalf* bh = BottomHalfStack::pop(slice->first)) {
            progress |= bh_run(bh);
        } else {
            ctx->bh_slice_list.remove(slice);
        }
    }
    return progress;
}

void aio_free_bottom_halves(AioContext* ctx) {
    assert(ctx->bh_slice_list.empty());
    BottomHalf* pending = ctx->bh_list.take_newest_first();
    while (BottomHalf* bh = BottomHalfStack::pop(pending)) {
        if (!(bh_dequeue(bh) & BottomHalf::DELETED)) {
            fprintf(stderr, "%s: BH '%s' leaked, aborting...\n", "aio_ctx_finalize", bh->name);
            abort();
        }
        delete bh;
    }
}

}  // namespace zova
