// Work queues and exclusive sections.

#include "machine/cpu/cpu_work.h"

#include <array>
#include <optional>
#include <utility>

#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/async/spin_lock.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/icount_decr.h"
#include "machine/cpu/vcpu.h"
#include "machine/cpu/work_queue.h"

namespace zova {
namespace {

/// 0 outside exclusive sections; else one more than the number of vCPUs that the section still waits for.
///
/// A vCPU stores `running` and then loads this, while a section stores this and then loads `running`, all in
/// sequentially consistent order. So either the section counts the vCPU, or the vCPU sees the section.
constinit std::atomic<int> pending_cpus;

constinit ZovaCond exclusive_cond;    // The last counted vCPU has left guest code.
constinit ZovaCond exclusive_resume;  // The section has ended.
constinit ZovaCond cpu_work_cond;     // Some vCPU has done its work.

void queue_work(CPU* cpu, WorkItem item) {
    {
        LockGuard locked(cpu->work->work_mutex);
        cpu->work->work_list.push_back(std::move(item));
    }
    vcpu_kick(cpu);
}

/// The item at the head of the queue, where there is one and `in_loop_only` does not pass it over.
std::optional<WorkItem> take_work(CPU* cpu, bool in_loop_only = false) {
    LockGuard locked(cpu->work->work_mutex);
    std::deque<WorkItem>& list = cpu->work->work_list;
    if (list.empty() || (in_loop_only && !list.front().in_loop)) {
        return std::nullopt;
    }
    WorkItem item = std::move(list.front());
    list.pop_front();
    return item;
}

void run_item(CPU* cpu, const WorkItem& item) {
    item.func(cpu);
    if (item.in_loop) {
        WorkQueue& queue = *cpu->work;
        queue.in_loop_done.store(queue.in_loop_done.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
}

void run_exclusively(CPU* cpu, const CpuWork& func) {
    // A vCPU that waits for the global lock in the middle of an instruction must be able to finish.
    BigUnlockGuard unlocked;
    start_exclusive();
    func(cpu);
    end_exclusive();
}

void wait_for_section_end_locked() {
    while (pending_cpus) {
        zova_cond_wait(&exclusive_resume, &cpu_list_mutex());
    }
}

}  // namespace

void run_on_vcpu(CPU* cpu, CpuWork work) {
    if (zova_cpu_is_self(cpu)) {
        work(cpu);
        return;
    }
    bool done = false;
    queue_work(cpu, {.func = std::move(work), .done = &done});
    while (!done) {
        iothread_cond_wait(&cpu_work_cond);
    }
}

void async_run_on_cpu(CPU* cpu, CpuWork work) { queue_work(cpu, {.func = std::move(work)}); }

void async_safe_run_on_cpu(CPU* cpu, CpuWork work) { queue_work(cpu, {.func = std::move(work), .exclusive = true}); }

void async_run_in_loop(CPU* cpu, CpuWork work) {
    {
        LockGuard locked(cpu->work->work_mutex);
        cpu->work->work_list.push_back({.func = std::move(work), .in_loop = true});
        cpu->work->in_loop_queued.fetch_add(1, std::memory_order_relaxed);
    }
    // After the item: a vCPU that takes the request finds it. One asleep looks at its queue when woken.
    vcpu_wake(cpu);
    cpu->icount_decr_ptr->request_exit();
}

bool cpu_work_list_empty(CPU* cpu) {
    LockGuard locked(cpu->work->work_mutex);
    return cpu->work->work_list.empty();
}

void process_queued_cpu_work(CPU* cpu) {
    while (const std::optional<WorkItem> item = take_work(cpu)) {
        if (item->exclusive) {
            run_exclusively(cpu, item->func);
        } else {
            run_item(cpu, *item);
        }
        if (item->done) {
            *item->done = true;
            zova_cond_broadcast(&cpu_work_cond);
        }
    }
}

bool process_loop_work(CPU* cpu) {
    const WorkQueue& queue = *cpu->work;
    if (queue.in_loop_queued.load(std::memory_order_acquire) == queue.in_loop_done.load(std::memory_order_relaxed)) {
        return false;
    }
    bool ran = false;
    while (const std::optional<WorkItem> item = take_work(cpu, true)) {
        run_item(cpu, *item);
        ran = true;
    }
    return ran;
}

void start_exclusive() {
    LockGuard locked(cpu_list_mutex());
    wait_for_section_end_locked();
    pending_cpus = 1;
    for (CPU* cpu : all_cpus()) {
        if (cpu->running) {
            cpu->has_waiter = true;
            pending_cpus++;
            vcpu_kick(cpu);
        }
    }
    while (pending_cpus > 1) {
        zova_cond_wait(&exclusive_cond, &cpu_list_mutex());
    }
    current_cpu()->in_exclusive_context = true;
}

void end_exclusive() {
    current_cpu()->in_exclusive_context = false;
    LockGuard locked(cpu_list_mutex());
    pending_cpus = 0;
    zova_cond_broadcast(&exclusive_resume);
}

void cpu_exec_start(CPU* cpu) {
    cpu->running = true;
    if (pending_cpus) [[unlikely]] {
        LockGuard locked(cpu_list_mutex());
        // A vCPU that was counted has also been kicked, and will soon reach cpu_exec_end().
        if (!cpu->has_waiter) {
            cpu->running = false;
            wait_for_section_end_locked();
            cpu->running = true;
        }
    }
}

void cpu_exec_end(CPU* cpu) {
    cpu->guest_code_exits.fetch_add(1);
    cpu->running = false;
    if (pending_cpus) [[unlikely]] {
        LockGuard locked(cpu_list_mutex());
        if (std::exchange(cpu->has_waiter, false) && --pending_cpus == 1) {
            zova_cond_signal(&exclusive_cond);
        }
    }
}

bool cpu_wait_others_left(CPU* self, int64_t limit_ns) {
    // More vCPUs than this are left to an exclusive section.
    constexpr size_t WATCHED_CPUS = 64;
    // The list's lock keeps the others listed; a section that waits for this vCPU meanwhile does not hold it.
    LockGuard locked(cpu_list_mutex());
    // The caller's kicks come before the loads of `running`, as a section's count does (see pending_cpus): one that
    // is out of guest code now finds its kick when it goes back, before any guest instruction.
    full_barrier();
    struct Watched {
        CPU* cpu;
        uint32_t exits;
        uint64_t queued;  ///< What it must have run, of the work that may run in its loop.
    };
    std::array<Watched, WATCHED_CPUS> in_guest_code;
    size_t count = 0;
    for (CPU* cpu : all_cpus()) {
        if (cpu == self || !cpu->running) {
            continue;
        }
        if (count == in_guest_code.size()) {
            return false;
        }
        in_guest_code[count++] = {cpu, cpu->guest_code_exits.load(), cpu->work->in_loop_queued.load()};
    }
    const int64_t deadline = host_monotonic_ns() + limit_ns;
    for (size_t i = 0; i < count;) {
        const Watched& watched = in_guest_code[i];
        CPU* cpu = watched.cpu;
        if (!cpu->running || cpu->guest_code_exits.load() != watched.exits ||
            cpu->work->in_loop_done.load(std::memory_order_acquire) >= watched.queued) {
            i++;
        } else if (host_monotonic_ns() >= deadline) {
            return false;
        } else {
            cpu_relax();
        }
    }
    return true;
}

}  // namespace zova
