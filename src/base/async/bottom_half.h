// Bottom halves: callbacks that any thread can have run, soon, in an event loop's own thread.

#pragma once

#include <memory>

#include "base/util/callback.h"

namespace zova {

struct AioContext;
struct BottomHalf;
struct MemReentrancyGuard;

/// Cancels the bottom half and has its loop free it. Safe from the bottom half's own callback.
void bh_delete(BottomHalf* bh);

struct BottomHalfDeleter {
    void operator()(BottomHalf* bh) const { bh_delete(bh); }
};

/// The owner of a bottom half. It must let go before the context does.
using BottomHalfPtr = std::unique_ptr<BottomHalf, BottomHalfDeleter>;

/// `name` is a static string for diagnostics. A device that does DMA from a main-loop bottom half passes
/// its guard, which is then engaged while the callback runs.
BottomHalfPtr aio_bh_create(AioContext* ctx, Callback<void()> callback, const char* name,
                            MemReentrancyGuard* guard = nullptr);
BottomHalfPtr main_loop_bh_create(Callback<void()> callback, const char* name, MemReentrancyGuard* guard = nullptr);

/// The callback runs once, however often it is scheduled before then.
void bh_schedule(BottomHalf* bh);
void bh_cancel(BottomHalf* bh);
inline void bh_schedule(const BottomHalfPtr& bh) { bh_schedule(bh.get()); }
inline void bh_cancel(const BottomHalfPtr& bh) { bh_cancel(bh.get()); }

/// Runs the callback here and now, as its loop would; for record/replay, which orders the bottom halves that the
/// guest can see.
void bh_call_now(BottomHalf* bh);

/// Runs `callback` once in `ctx`. It cannot be cancelled, so it should own what it uses.
void aio_bh_schedule_once(AioContext* ctx, Closure<void()> callback, const char* name);

}  // namespace zova
