// Forming regions: which blocks count their entries, and what happens when a count runs out.
//
// At a low threshold, a block that may become a region counts the vCPU's entries down to its next sample in its test
// for exit requests, and leaves there when the count runs out, before its first instruction. At a higher one, the
// vCPU thread's timer of CPU time asks the vCPU to leave at its next test, which costs the blocks nothing: their test
// is the one that every block makes. Either way the loop counts the sample in the block whose test left, and
// where the block's samples run out, translates the code there again as a region and puts it in the block's place: the
// region has the block's key, so every lookup, chained jump and prediction that led to the block comes to the region,
// and the block itself is invalidated. The region is an ordinary block to the rest of the engine: it lies on its
// page's list, covers every byte of its blocks, and is invalidated as any block is.

#include "jit/exec/region_former.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <limits>

#include <sys/syscall.h>
#include <unistd.h>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/tb_gen.h"
#include "jit/exec/tb_lookup.h"
#include "jit/plugins/plugin.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/icount.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(region_form, "hot:%p region:%p pc:0x%lx insns:%u parts:%u");
ZOVA_TRACE_EVENT(region_refused, "hot:%p pc:0x%lx");
ZOVA_TRACE_EVENT(region_count_restarted, "hot:%p pc:0x%lx ms:%ld");
ZOVA_TRACE_EVENT(region_sampler_failed, "error:%d");

constinit std::atomic<uint32_t> region_threshold = 0;

/// Compile flags that every block of an ordinary vCPU may have. Any other asks that each block or instruction be seen.
constexpr uint32_t CF_ORDINARY = CF_CLUSTER_MASK | CF_PARALLEL;

/// Whether the vCPU runs in a mode that only the first tier serves.
bool first_tier_only(const CPU* cpu) {
    return cpu->singlestep_flags || icount_enabled() || replay_cpu_hooks.mode != REPLAY_MODE_NONE ||
           (cpu->plugin_mask & (1 << PLUGIN_EV_VCPU_TB_TRANS)) || log_enabled(LOGMASK_EXEC | LOGMASK_CPU);
}

uint32_t sample_period() {
    return std::clamp<uint32_t>(region_threshold.load(std::memory_order_relaxed), 1, REGION_SAMPLE_PERIOD);
}

/// The samples that the calling thread has taken: the clock of a count's window where the tier samples by time.
constinit thread_local uint64_t samples_taken = 0;

/// Where the tier counts entries, the clock of a count's window is the calling thread's own time: the host's
/// monotonic clock where the thread first read it, less its CPU time then, plus its CPU time and its waits since.
constinit thread_local bool own_clock_started = false;
constinit thread_local int64_t own_clock_base = 0;
constinit thread_local int64_t own_clock_waited = 0;

int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

int64_t own_clock_ns() {
    const int64_t cpu = thread_cpu_ns();
    if (!own_clock_started) {
        own_clock_started = true;
        own_clock_base = host_monotonic_ns() - cpu;
    }
    return own_clock_base + cpu + own_clock_waited;
}

bool counts_entries() { return tb_region_threshold() != 0 && !tb_region_samples_by_time(); }

/// The signal of the samplers' timers. Every thread but a vCPU's blocks it, and each timer signals its own thread.
int sample_signal() { return SIGRTMIN + 4; }

void on_sample_signal(int, siginfo_t* info, void*) {
    // Only the samples due and the request's half: nothing here may take a lock. A vCPU that is not in guest code
    // leaves at the next test that it makes. The host fires the timer at its own ticks, which may be longer than the
    // period: the periods that ran out while the signal was pending (its overrun), and those of a signal that the
    // loop has not taken yet, are samples too, so that each sample stands for one period of the thread's CPU time.
    if (CPU* cpu = current_cpu(); cpu && cpu->engine && cpu->icount_decr_ptr) {
        std::atomic<uint16_t>& due = cpu->engine->sample_due;
        // The loop takes the samples on this thread with one exchange, which the signal cannot split.
        due.store(region_samples_due(due.load(std::memory_order_relaxed), info->si_overrun), std::memory_order_relaxed);
        // Blocks test the request's half alone where the tier samples by time: the count is left as it is.
        cpu->icount_decr_ptr->raise_exit_request();
    }
}

}  // namespace

void tb_set_region_threshold(uint32_t entries) { region_threshold.store(entries, std::memory_order_relaxed); }

uint32_t tb_region_threshold() { return region_threshold.load(std::memory_order_relaxed); }

bool tb_region_samples_by_time() { return tb_region_threshold() >= REGION_SAMPLE_PERIOD; }

uint32_t tb_region_samples() {
    const uint32_t period = sample_period();
    return std::max<uint32_t>(1, uint32_t((uint64_t{tb_region_threshold()} + period / 2) / period));
}

bool tb_may_become_region(const CPU* cpu, const TranslationBlock* tb, uint32_t cflags) {
    return tb_region_threshold() != 0 && !tb->is_region && !(cflags & ~CF_ORDINARY) && tb->page_addr[0] != TB_NO_PAGE &&
           !first_tier_only(cpu);
}

bool tb_counts_entries(const CPU* cpu, const TranslationBlock* tb, uint32_t cflags) {
    return !tb_region_samples_by_time() && tb_may_become_region(cpu, tb, cflags);
}

int64_t region_hot_clock() {
    return tb_region_samples_by_time() ? int64_t(samples_taken) : tb_region_threshold() ? own_clock_ns() : 0;
}

RegionWaitClock::RegionWaitClock(bool asleep) {
    if (!asleep || !counts_entries()) {
        return;
    }
    counted_ = true;
    wall_ = host_monotonic_ns();
    cpu_ = thread_cpu_ns();
}

RegionWaitClock::~RegionWaitClock() {
    // Waits before the thread first read its clock are in where the clock started.
    if (counted_ && own_clock_started) {
        const int64_t off_cpu = (host_monotonic_ns() - wall_) - (thread_cpu_ns() - cpu_);
        own_clock_waited += std::max<int64_t>(off_cpu, 0);
    }
}

uint16_t region_samples_due(uint16_t due, int overrun) {
    const uint64_t periods = 1 + uint64_t(std::max(overrun, 0));
    return uint16_t(std::min<uint64_t>(due + periods, std::numeric_limits<uint16_t>::max()));
}

void region_samples_taken(uint32_t samples) { samples_taken += samples; }

RegionSampler::RegionSampler() {
    if (!tb_region_samples_by_time() || icount_enabled()) {
        return;
    }
    // Without its handler the signal would end the process: no timer then.
    static const int installed = [] {
        struct sigaction action = {};
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        action.sa_sigaction = on_sample_signal;
        sigemptyset(&action.sa_mask);
        return sigaction(sample_signal(), &action, nullptr) == 0 ? 0 : errno;
    }();
    if (installed != 0) {
        trace_region_sampler_failed(installed);
        return;
    }
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = sample_signal();
    event._sigev_un._tid = pid_t(syscall(SYS_gettid));
    if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &timer_) != 0) {
        // The tier then forms no regions on this thread: every block runs as in the first tier.
        trace_region_sampler_failed(errno);
        return;
    }
    armed_ = true;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sample_signal());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    constexpr timespec period{.tv_sec = 0, .tv_nsec = REGION_SAMPLE_NS};
    const itimerspec every{.it_interval = period, .it_value = period};
    if (timer_settime(timer_, 0, &every, nullptr) != 0) {
        // A timer that never runs takes no samples: as if it had not been made.
        trace_region_sampler_failed(errno);
    }
}

RegionSampler::~RegionSampler() {
    if (!armed_) {
        return;
    }
    timer_delete(timer_);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sample_signal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

uint16_t region_next_sample(CPU* cpu) {
    // A xorshift generator: its state is never zero.
    uint32_t& seed = cpu_jump_cache(cpu)->sample_seed;
    uint32_t x = seed ? seed : 0x9e3779b9u + unsigned(cpu->cpu_index);
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    seed = x;
    const uint32_t period = sample_period();
    return uint16_t(period / 2 + x % period);
}

bool tb_take_exit_request(CPU* cpu) {
    IcountDecr* decr = cpu->icount_decr_ptr;
    if (!decr->exit_requested()) {
        return false;
    }
    // A request raises its half and then empties the count with its mark, so a request that this takes may have
    // emptied the count already, or may yet. The count starts again where one did, before the exchange, so that a
    // request after the exchange leaves the count empty; one that empties it later leaves its mark, and the block
    // that it stops takes no sample.
    if (!icount_enabled() && counts_entries() && decr->region_count_emptied()) {
        decr->set_region_count(region_next_sample(cpu));
    }
    decr->high.exchange(0);
    return true;
}

bool tb_region_count_ran_out(CPU* cpu, const TranslationBlock* tb) {
    // A block that does not count left for the request's half. One that counts left where its count was zero: the
    // vCPU's own entries ran it out unless a request emptied it, which leaves its mark with the zero whether the loop
    // took the request before that store or not.
    if (!tb->counts_entries) {
        return false;
    }
    return !cpu->icount_decr_ptr->reset_region_count(region_next_sample(cpu));
}

RegionCount region_count_samples(TranslationBlock* tb, int64_t now, uint32_t samples) {
    // Other vCPUs may sample the block too: a count or a start lost to a race only delays the region, or hastens it.
    std::atomic_ref countdown(tb->hot_countdown);
    std::atomic_ref since(tb->hot_since);
    const uint32_t left = countdown.load(std::memory_order_relaxed);
    if (left == REGION_NEVER_HOT) {
        return RegionCount::Counted;
    }
    // The window is the thread's own time, however loaded the host is: sampled by time, a thread's samples are its
    // clock, the same span of its CPU time. The window runs from the block's translation, its first run, or from the
    // sample that last started its count: a sample that comes after it starts the count again there, so that samples
    // of a burst of runs long after the last are counted from the first of them on, not thrown away when the count
    // runs out. A block that another thread started on that thread's clock may start again at its first sample here:
    // sampled by time at once, counting entries where the clocks of the two threads are a window or more apart.
    const int64_t elapsed = now - since.load(std::memory_order_relaxed);
    if (tb_region_samples_by_time() ? uint64_t(elapsed) > REGION_HOT_WINDOW_SAMPLES
                                    : elapsed > REGION_HOT_WINDOW_NS || elapsed < -REGION_HOT_WINDOW_NS) {
        since.store(now, std::memory_order_relaxed);
        countdown.store(tb_region_samples(), std::memory_order_relaxed);
        return RegionCount::Restarted;
    }
    if (left > samples) {
        countdown.store(left - samples, std::memory_order_relaxed);
        return RegionCount::Counted;
    }
    return RegionCount::Hot;
}

TranslationBlock* tb_sample_entry(CPU* cpu, const TbCpuState& state, uint32_t cflags, TranslationBlock* tb,
                                  uint32_t samples) {
    if (!tb_may_become_region(cpu, tb, cflags)) {
        return nullptr;
    }
    const int64_t now = region_hot_clock();
    const int64_t since = std::atomic_ref(tb->hot_since).load(std::memory_order_relaxed);
    switch (region_count_samples(tb, now, samples)) {
    case RegionCount::Counted: return nullptr;
    case RegionCount::Restarted:
        trace_region_count_restarted(
            tb, state.pc,
            tb_region_samples_by_time() ? (now - since) * (REGION_SAMPLE_NS / 1'000'000) : (now - since) / 1'000'000);
        return nullptr;
    case RegionCount::Hot: break;
    }
    // The block must still be the one that the lookup finds.
    if (tb_lookup(cpu, state, cflags) != tb) {
        trace_region_refused(tb, state.pc);
        if (!(tb_cflags(tb) & CF_INVALID)) {
            std::atomic_ref(tb->hot_countdown).store(REGION_NEVER_HOT, std::memory_order_relaxed);
        }
        return nullptr;
    }
    TranslationBlock* region = tb_gen_region(cpu, state, cflags, tb);
    trace_region_form(tb, region, state.pc, region->icount, region->part_count);
    if (region->page_addr[0] != TB_NO_PAGE) {
        jump_cache_set(cpu, state.pc, region);
    }
    return region;
}

}  // namespace zova
