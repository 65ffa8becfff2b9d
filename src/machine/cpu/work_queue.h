// WorkQueue: the calls that wait for one vCPU's thread.

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "base/async/mutex.h"
#include "machine/cpu/cpu_work.h"

namespace zova {

struct WorkItem {
    CpuWork func;
    bool exclusive = false;
    bool in_loop = false;  ///< Needs no global lock, and may run between two blocks of the vCPU's loop.
    bool* done = nullptr;  ///< Set, under the global lock, for a caller that waits.
};

struct WorkQueue {
    ZovaMutex work_mutex;  ///< Taken after the global lock.
    std::deque<WorkItem> work_list;
    /// The items with `in_loop` ever queued, under the mutex, and ever run, by the vCPU's thread after each: they run
    /// in the order of queueing, so the first N queued have run once N have.
    std::atomic<uint64_t> in_loop_queued = 0;
    std::atomic<uint64_t> in_loop_done = 0;
};

}  // namespace zova
