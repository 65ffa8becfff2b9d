// Forked runs of inputs, for the targets that build a machine once.

#include "tests/fuzz/forked_runs.h"

#include <dirent.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "jit/tcg/region.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"

// The fuzzer's coverage counters, which the linker bounds.
extern "C" {
[[gnu::weak]] extern uint8_t __start___sancov_cntrs[];
[[gnu::weak]] extern uint8_t __stop___sancov_cntrs[];
}

namespace zova::fuzz {
namespace {

std::span<uint8_t> coverage;
/// How much a child's heap may grow, and how much it has: the bytes allocated since the fork less those freed,
/// counted by the allocator's hooks, which do nothing in the parent. The sanitizer's own figures would take a lock
/// of its threads' registry, which a thread of the parent may hold for ever in the child.
size_t child_heap_growth_limit = 0;
std::atomic<bool> counting_heap{false};
std::atomic<int64_t> child_heap_growth{0};

void count_malloc(const volatile void*, size_t size) {
    if (counting_heap.load(std::memory_order_relaxed)) {
        child_heap_growth.fetch_add(int64_t(size), std::memory_order_relaxed);
    }
}

void count_free(const volatile void* ptr) {
    if (counting_heap.load(std::memory_order_relaxed) && ptr) {
        child_heap_growth.fetch_sub(int64_t(__sanitizer_get_allocated_size(ptr)), std::memory_order_relaxed);
    }
}

/// Installed as the program starts, while it has one thread: the allocator reads its hooks without a lock.
[[maybe_unused]] const int heap_hooks = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free);

size_t heap_growth_limit() {
    const char* env = getenv("ZOVA_FUZZ_GROWTH_MB");
    const unsigned long mb = env && *env ? strtoul(env, nullptr, 10) : 1024;
    return size_t(mb) << 20;
}
uint8_t* coverage_copy = nullptr;  ///< Shared with the children.

// A fault that leaves a device broken, not crashed, shows only in the line the device prints, which a run in jobs
// of its own does not keep: ZOVA_FUZZ_FAIL_ON_MESSAGE makes a child that prints a report line holding one of its
// texts (separated by '|') end as a finding, whose input the fuzzer then keeps.
std::vector<std::string>& failing_messages = *new std::vector<std::string>;
ReportMonitorHooks hooks_before_child;

std::vector<std::string> failing_messages_of_environment() {
    std::vector<std::string> texts;
    const char* env = getenv("ZOVA_FUZZ_FAIL_ON_MESSAGE");
    for (const char* at = env; at && *at;) {
        const char* bar = strchr(at, '|');
        const size_t length = bar ? size_t(bar - at) : strlen(at);
        if (length) {
            texts.emplace_back(at, length);
        }
        at = bar ? bar + 1 : at + length;
    }
    return texts;
}

[[gnu::format(printf, 1, 2)]] int print_as_before(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = hooks_before_child.vprint(format, args);
    va_end(args);
    return written;
}

// The report lines reach the hooks whole while a human monitor is current, so outside one the child's hooks say
// that one is, and print what comes to standard error, as it would have gone.
CurrentMonitor child_current_monitor() {
    const CurrentMonitor kind = hooks_before_child.current();
    return kind == CurrentMonitor::None ? CurrentMonitor::Human : kind;
}

[[gnu::format(printf, 1, 0)]] int child_print(const char* format, va_list args) {
    const std::string text = string_vprintf(format, args);
    const int written = hooks_before_child.current() == CurrentMonitor::Human ? print_as_before("%s", text.c_str())
                                                                              : fputs(text.c_str(), stderr);
    for (const std::string& failing : failing_messages) {
        if (text.find(failing) != std::string::npos) {
            // Marked as an error, so that a run in jobs of their own, which shows only such lines of a job that
            // failed, shows it too.
            const size_t end = text.find_last_not_of('\n');
            fprintf(stderr, "ERROR: The input's child printed \"%s\", which this run makes a finding: %.*s\n",
                    failing.c_str(), end == std::string::npos ? 0 : int(end + 1), text.c_str());
            if (coverage_copy) {
                memcpy(coverage_copy, coverage.data(), coverage.size());
            }
            abort();
        }
    }
    return written < 0 ? written : int(text.size());
}

void watch_child_messages() {
    if (failing_messages.empty()) {
        return;
    }
    hooks_before_child = report_monitor_hooks;
    report_monitor_hooks.current = child_current_monitor;
    report_monitor_hooks.vprint = child_print;
}

// How long a child may run one input. A child forked from a process with threads can find a lock, of the
// allocator for one, held for ever by a thread that the child does not have: such a child never ends, and the
// fuzzer's own time-out, which may be delivered to any thread, does not end it either. The limits count what the
// child itself does, so that a host with more to run than it has CPUs slows a child without failing it.

/// The CPU time of all the child's threads: an input that spins.
constexpr int64_t CHILD_CPU_LIMIT_MS = 20000;
/// Time in which the child takes no CPU time at all: an input that waits for what never comes. A child that has
/// work gets some of a loaded host's CPUs within a few scheduler periods.
constexpr int64_t CHILD_IDLE_LIMIT_MS = 20000;
/// Time in all, far past what the slowest input takes on a CPU shared many ways: an input that waits and spins by
/// turns, too little for the limits above.
constexpr int64_t CHILD_WALL_LIMIT_MS = 300000;

/// The pool's workers are threads that a child would not have: the parent waits until the idle ones have gone.
void wait_for_worker_threads() {
    for (int tries = 0; tries < 150; tries++) {
        int workers = 0;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(tasks)) {
                char path[64], name[32] = {};
                snprintf(path, sizeof(path), "/proc/self/task/%s/comm", entry->d_name);
                if (FILE* comm = fopen(path, "r")) {
                    workers += fgets(name, sizeof(name), comm) && strncmp(name, "worker", 6) == 0;
                    fclose(comm);
                }
            }
            closedir(tasks);
        }
        if (!workers) {
            return;
        }
        // Their idle timeout is a few seconds; the main loop meanwhile takes what they finish.
        main_loop_wait(true);
        usleep(100 * 1000);
    }
}

int thread_count() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            count += entry->d_name[0] != '.';
        }
        closedir(tasks);
    }
    return count;
}

/// The fuzzer starts a thread of its own as it begins to run inputs. A thread that is starting allocates, and one
/// forked meanwhile can find the allocator's lock held for ever: the first child waits until no thread has come
/// for a while.
void wait_for_threads_to_settle() {
    static bool settled = false;
    if (std::exchange(settled, true)) {
        return;
    }
    int count = thread_count();
    for (int quiet_ms = 0, waited_ms = 0; quiet_ms < 200 && waited_ms < 5000; waited_ms += 10) {
        usleep(10 * 1000);
        const int now = thread_count();
        quiet_ms = now == count ? quiet_ms + 10 : 0;
        count = now;
    }
}

void set_up_coverage() {
    uint8_t* const start = __start___sancov_cntrs;
    uint8_t* const stop = __stop___sancov_cntrs;
    if (!start || stop <= start) {
        return;
    }
    coverage = std::span(start, stop);
    void* copy = mmap(nullptr, coverage.size(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (copy == MAP_FAILED) {
        perror("mmap");
        exit(2);
    }
    coverage_copy = static_cast<uint8_t*>(copy);
}

int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// The CPU time of the child's threads so far, living and ended, in microseconds; -1 once it cannot be read, as
/// when the child has ended.
int64_t child_cpu_us(clockid_t clock) {
    timespec used;
    if (clock_gettime(clock, &used) < 0) {
        return -1;
    }
    return int64_t(used.tv_sec) * 1000000 + used.tv_nsec / 1000;
}

/// Waits for the child and returns its wait status, or ends it and returns -1 with `*overrun` saying why.
int wait_for_child(pid_t child, const char** overrun) {
    static char why[128];
    clockid_t clock;
    const bool counted = clock_getcpuclockid(child, &clock) == 0;
    const int64_t started_ms = monotonic_ms();
    int64_t cpu_us = 0, busy_at_ms = started_ms;
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            perror("waitpid");
            abort();
        }
        const int64_t now_ms = monotonic_ms();
        if (const int64_t used_us = counted ? child_cpu_us(clock) : -1; used_us > cpu_us || used_us < 0) {
            // A clock that cannot be read counts as work: the child is on its way out, or not counted at all.
            cpu_us = std::max(cpu_us, used_us);
            busy_at_ms = now_ms;
        }
        if (cpu_us >= CHILD_CPU_LIMIT_MS * 1000) {
            snprintf(why, sizeof(why), "used %lld ms of CPU time", (long long)(CHILD_CPU_LIMIT_MS));
        } else if (now_ms - busy_at_ms >= CHILD_IDLE_LIMIT_MS) {
            snprintf(why, sizeof(why), "took no CPU time in %lld ms", (long long)(CHILD_IDLE_LIMIT_MS));
        } else if (now_ms - started_ms >= CHILD_WALL_LIMIT_MS) {
            snprintf(why, sizeof(why), "did not end in %lld ms", (long long)(CHILD_WALL_LIMIT_MS));
        } else {
            usleep(1000);
            continue;
        }
        kill(child, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        *overrun = why;
        return -1;
    }
}

/// Runs `body` on the input in a child and returns the child's wait status, or -1 with `*overrun` saying why the
/// child was ended.
int run_child(void (*body)(std::span<const uint8_t> input), std::span<const uint8_t> input, const char** overrun) {
    wait_for_threads_to_settle();
    if (coverage_copy) {
        memcpy(coverage_copy, coverage.data(), coverage.size());
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        abort();
    }
    if (child == 0) {
        // The child must not outlive the fuzzer, which ends it on a timeout by ending itself.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The child has none of the parent's vCPU threads: an interrupt raised for a CPU must not signal a thread that
        // is not there, which ends the process. A kick that is pending is not sent again.
        for (CPU* cpu : all_cpus()) {
            cpu->kick_pending = true;
        }
        child_heap_growth.store(0, std::memory_order_relaxed);
        counting_heap.store(true, std::memory_order_relaxed);
        watch_child_messages();
        body(input);
        forked_child_check_heap();
        if (coverage_copy) {
            memcpy(coverage_copy, coverage.data(), coverage.size());
        }
        _exit(0);
    }
    return wait_for_child(child, overrun);
}

}  // namespace

void forked_runs_prepare() {
    child_heap_growth_limit = heap_growth_limit();
    failing_messages = failing_messages_of_environment();
    wait_for_worker_threads();
    // The reclaim thread frees what start-up left to it: a thread that allocates as the parent forks can leave the
    // allocator's locks held for ever in the child, whose new threads then wait on them.
    rcu_drain_callbacks();
    set_up_coverage();
    rcu_fork_handling_enable();
}

void forked_child_start_vcpus() {
    if (tcg_enabled()) {
        tcg_region_forget_threads();
    }
    for (CPU* cpu : all_cpus()) {
        cpu->thread_created = false;
        cpu->kick_pending = false;
        cpus_get_accel()->create_vcpu_thread(cpu);
        while (!cpu->thread_created) {
            BigUnlockGuard unlocked;
            usleep(100);
        }
    }
}

void forked_child_check_heap() {
    if (!counting_heap.load(std::memory_order_relaxed)) {
        return;
    }
    const auto over = [](int64_t growth) { return growth > 0 && uint64_t(growth) > child_heap_growth_limit; };
    int64_t growth = child_heap_growth.load(std::memory_order_relaxed);
    if (over(growth)) {
        // Memory maps and the like that a grace period frees: they are on their way out, not held.
        rcu_drain_callbacks();
        growth = child_heap_growth.load(std::memory_order_relaxed);
    }
    if (over(growth)) {
        fprintf(stderr, "The input's child holds %zu MiB of heap more than as it began, past the limit of %zu MiB\n",
                size_t(growth) >> 20, child_heap_growth_limit >> 20);
        // Where it is held: the allocations that make up most of the heap, by the stacks that made them.
        __sanitizer_print_memory_profile(90, 8);
        if (coverage_copy) {
            memcpy(coverage_copy, coverage.data(), coverage.size());
        }
        abort();
    }
}

void run_forked(void (*body)(std::span<const uint8_t> input), std::span<const uint8_t> input, void (*after_child)()) {
    const char* overrun = nullptr;
    int status = run_child(body, input, &overrun);
    if (status < 0) {
        fprintf(stderr, "The input's child %s; running the input again\n", overrun);
        if (after_child) {
            after_child();
        }
        status = run_child(body, input, &overrun);
    }
    if (coverage_copy) {
        memcpy(coverage.data(), coverage_copy, coverage.size());
    }
    if (after_child) {
        after_child();
    }
    if (status < 0) {
        fprintf(stderr, "The input's child %s, twice\n", overrun);
        abort();
    }
    if (WIFSIGNALED(status) || WEXITSTATUS(status) != 0) {
        // The child's report is on standard error already; this makes the input a finding.
        fprintf(stderr, "The input's child ended with %s %d\n", WIFSIGNALED(status) ? "signal" : "status",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
        abort();
    }
}

}  // namespace zova::fuzz
