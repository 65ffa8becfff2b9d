// Running a function on a chosen vCPU's thread, and exclusive sections, in which no other vCPU runs guest code.

#pragma once

#include <cstdint>

#include "base/util/callback.h"

namespace zova {

struct CPU;

/// Runs on the vCPU's thread before that executes more guest code, in the order of queueing.
using CpuWork = Closure<void(CPU*)>;

/// Runs `work` with the global lock held and waits for it. The caller holds that lock, and loses it while waiting.
void run_on_vcpu(CPU* cpu, CpuWork work);
/// Queues `work`, which runs with the global lock held. Any thread may call this.
void async_run_on_cpu(CPU* cpu, CpuWork work);
/// Queues `work` to run in an exclusive section, without the global lock.
void async_safe_run_on_cpu(CPU* cpu, CpuWork work);
/// Queues `work`, which needs neither the global lock nor the vCPU out of its loop: a vCPU in guest code runs it
/// before its next block, without leaving, and one outside before it goes back. Any thread may call this.
void async_run_in_loop(CPU* cpu, CpuWork work);

bool cpu_work_list_empty(CPU* cpu);
/// For the vCPU's thread, with the global lock held.
void process_queued_cpu_work(CPU* cpu);
/// For the vCPU's thread between two blocks of its loop, without the global lock: runs the items at the head of its
/// queue that async_run_in_loop() queued, up to the first other. Returns whether it ran any.
bool process_loop_work(CPU* cpu);

/// A vCPU thread brackets guest execution with these, so that exclusive sections can wait for it.
void cpu_exec_start(CPU* cpu);
void cpu_exec_end(CPU* cpu);

/// For a vCPU thread outside that bracket and without the global lock.
void start_exclusive();
void end_exclusive();

/// For the thread of `self`, in guest code, after it has queued work on other vCPUs: waits up to `limit_ns` for each
/// other vCPU that may be in guest code to have run what async_run_in_loop() queued on it so far, or to leave guest
/// code, which it cannot go back to before it has run its queue. Returns whether all did. Unlike an exclusive
/// section, the others go on at once, and the caller stays in guest code; two callers that wait for each other both
/// run out of time.
bool cpu_wait_others_left(CPU* self, int64_t limit_ns);

}  // namespace zova
