// Keeps a device that is made to DMA into its own registers from re-entering its own code.
//
// Who does what:
// - The device owns the guard: every Device has one, `mem_reentrancy_guard`, and the memory layer points
//   each region that the device owns at it when the region is initialised.
// - The memory dispatch engages the guard while one of the device's register handlers runs, and refuses,
//   with a logged guest error and MEMTX_ACCESS_ERROR, any access to the device's regions that arrives while
//   the guard is engaged. A region that is entered again by design sets `disable_reentrancy_guard`.
// - DMA that does not start in a register handler is the device's to cover, with one line where it starts:
//   - a main-loop bottom half: pass the guard to main_loop_bh_create or aio_bh_create;
//   - a main-loop timer: pass the guard to timer_setup;
//   - anything else (a block or packet completion, an audio callback, a character device's receive
//     handler): hold a ReentrancyScope on the guard around the DMA, e.g.
//     `const ReentrancyScope dma(&s->mem_reentrancy_guard);`.
//   Scopes nest, so a completion that runs within the device's own register handler is covered as well.
// - A device that is one part of a whole whose registers another device holds (a virtio device behind its
//   transport) shares the guard of the whole: reentrancy_guard_share points its guard at that one, and every
//   scope on it then engages the shared guard, so that the part's DMA cannot reach the whole's registers.
// A scope opened under the big lock engages a plain flag, seen by every thread that takes the lock: hold it only
// in code that runs under the big lock, and do not let go of the big lock while it is engaged, or the vCPUs' own
// accesses are refused meanwhile. A scope opened without the big lock (an I/O thread's request handling) engages
// the guard for its own thread alone, which the dispatch, once it has the lock, sees as well. Such a scope must
// not span a coroutine's yield.

#pragma once

#include <utility>

namespace zova {

/// One per device, used under the big lock. Engaged while the device's own code runs that can start DMA.
struct MemReentrancyGuard {
    bool engaged = false;
    /// The guard that this one stands for, where the device shares the guard of a whole; null for its own.
    MemReentrancyGuard* shared = nullptr;
};

/// Makes `part` stand for `whole` (null: for itself again). Under the big lock, while neither is engaged.
void reentrancy_guard_share(MemReentrancyGuard* part, MemReentrancyGuard* whole);

/// Engages a guard for a scope, and leaves it as it found it. A null guard is the opt-out.
class [[nodiscard]] ReentrancyScope {
public:
    explicit ReentrancyScope(MemReentrancyGuard* guard);
    ReentrancyScope(const ReentrancyScope&) = delete;
    ReentrancyScope& operator=(const ReentrancyScope&) = delete;
    ~ReentrancyScope();

    /// Whether the guard was engaged already.
    bool reentered() const { return reentered_; }

private:
    MemReentrancyGuard* guard_;  ///< As shared; null for none.
    bool reentered_ = false;
    bool flag_ = false;  ///< Whether the scope set the flag, or else its thread's mark.
    bool flag_before_ = false;
};

}  // namespace zova
