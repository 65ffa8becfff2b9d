// Sleeping on, and waking the sleepers on, a 32-bit word.

#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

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

/// The same for at most `timeout` (relative). Returns false when the time ran out; a signal also ends the sleep.
inline bool futex_wait_timeout(std::atomic<uint32_t>* word, uint32_t expected, const timespec& timeout) {
    if (syscall(SYS_futex, word, FUTEX_WAIT, expected, &timeout, nullptr, 0) == 0) {
        return true;
    }
    if (errno == ETIMEDOUT) {
        return false;
    }
    if (errno != EAGAIN && errno != EINTR) {
        abort();
    }
    return true;
}

}  // namespace zova
