// Keeps a device that is made to DMA into its own registers from re-entering its own code.

#pragma once

#include <utility>

namespace zova {

/// One per device, used under the big lock. It is engaged while one of the device's MMIO handlers or
/// bottom halves runs, and the MMIO dispatch refuses accesses to the device meanwhile.
struct MemReentrancyGuard {
    bool engaged = false;
};

/// Engages a guard for a scope. A null guard is the opt-out.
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
