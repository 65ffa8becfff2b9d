// Locks that never sleep: a spin lock for very short sections, and a sequence lock for read-mostly data.

#pragma once

#include <atomic>

#include "base/async/lock_guard.h"

namespace zova {

/// Tells the processor that the caller is spinning.
inline void cpu_relax() { __builtin_ia32_pause(); }

/// Orders every earlier memory access before every later one.
inline void full_barrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

/// All zeros is unlocked.
class SpinLock {
public:
    void lock() {
        while (!try_lock()) {
            while (locked()) {
                cpu_relax();
            }
        }
    }
    [[nodiscard]] bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }
    void unlock() { held_.store(false, std::memory_order_release); }
    bool locked() const { return held_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> held_{false};
};

/// Readers retry instead of blocking the writer. Writers exclude each other by some other lock, and the
/// protected fields are atomics accessed with relaxed order.
class SeqLock {
public:
    /// Begins a write; `LockGuard writing(seq);` does both halves.
    void lock() {
        advance(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    void unlock() { advance(std::memory_order_release); }

    /// Calls `reader` until no write overlapped it, and returns its last result.
    template <class F>
    auto read(F reader) const {
        for (;;) {
            const unsigned begin = sequence_.load(std::memory_order_acquire) & ~1u;
            auto result = reader();
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence_.load(std::memory_order_relaxed) == begin) [[likely]] {
                return result;
            }
        }
    }

private:
    void advance(std::memory_order order) { sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, order); }

    std::atomic<unsigned> sequence_{0};
};

}  // namespace zova
