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
// The guard is a plain flag used under the big lock: hold it only in code that runs under the big lock,
// and do not let go of the big lock while it is engaged, or the vCPUs' own accesses are refused meanwhile.

#pragma once

#include <utility>

namespace zova {

/// One per device, used under the big lock. Engaged while the device's own code runs that can start DMA.
struct MemReentrancyGuard {
    bool engaged = false;
};

/// Engages a guard for a scope, and leaves it as it found it. A null guard is the opt-out.
class [[nodiscard]] ReentrancyScope {
public:
    explicit ReentrancyScope(MemReentrancyGuard* guard)
        : guard_(guard), reentered_(guard && std::exchange(guard->engaged, true)) {}
    ReentrancyScope(const ReentrancyScope&) = delete;
    ReentrancyScope& operator=(const ReentrancyScope&) = delete;
    ~ReentrancyScope() {
        if (guard_) {
            guard_->engaged = reentered_;
        }
    }

    /// Whether the guard was engaged already.
    bool reentered() const { return reentered_; }

private:
    MemReentrancyGuard* guard_;
    bool reentered_;
};

}  // namespace zova
