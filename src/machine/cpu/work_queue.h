// WorkQueue: the calls that wait for one vCPU's thread.

#pragma once

#include <deque>

#include "base/async/mutex.h"
#include "machine/cpu/cpu_work.h"

namespace zova {

struct WorkItem {
    CpuWork func;
    bool exclusive = false;
    bool* done = nullptr;  ///< Set, under the global lock, for a caller that waits.
};

struct WorkQueue {
    ZovaMutex work_mutex;  ///< Taken after the global lock.
    std::deque<WorkItem> work_list;
};

}  // namespace zova
