// Sleeping on, and waking the sleepers on, a 32-bit word.

#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace zova {

inline void futex_wake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

/// Sleeps until woken, unless the word no longer holds `expected`.
inline void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
    while (syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0) != 0 && errno != EAGAIN) {
        if (errno != EINTR) {
            abort();
        }
    }
}

}  // namespace zova
