// DMA from threads of their own, as IOThreads do it, while the test's thread changes what they reach.

#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "base/async/rcu.h"

namespace zova {

/// Runs `work` while two threads repeat `access(n)`, n being the thread's number, until it is done. Each thread has
/// made its first access before the work starts, however late the host runs it. Returns how many of their accesses
/// failed (returned false).
template <class Access, class Work>
int dma_failures_while(Access access, Work work) {
    constexpr int THREADS = 2;
    std::atomic<bool> stop = false;
    std::atomic<int> failed = 0, started = 0;
    std::vector<std::thread> threads;
    for (int n = 0; n < THREADS; n++) {
        threads.emplace_back([&, n] {
            RcuThreadGuard registered;
            failed += !access(n);
            started++;
            while (!stop.load(std::memory_order_relaxed)) {
                failed += !access(n);
            }
        });
    }
    while (started.load() < THREADS) {
        std::this_thread::yield();
    }
    work();
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    return failed;
}

}  // namespace zova
