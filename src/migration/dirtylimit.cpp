// The dirty limit and its statistics thread "dirtyrate-stat", with the commands that set, cancel and list limits.
// Limits need the accelerator's dirty ring (see dirtyrate.h); without one the commands say so and nothing else
// happens, but the limiter is whole for an accelerator that has one.

#include "migration/dirtylimit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/mutex.h"
#include "base/async/rcu.h"
#include "base/async/thread.h"
#include "base/hmp/hmp.h"
#include "base/hmp/monitor.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/never_destroyed.h"
#include "base/zobject/zdict.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/target_page.h"
#include "migration/dirtyrate.h"
#include "schema/migration.h"

namespace zova {
namespace {

// Holds vCPUs to a page-dirtying rate by adjusting how long a limited vCPU sleeps when its ring
// fills. The first limit set creates the state and a statistics thread, which measures the vCPUs'
// rates over about a second, stores them and moves the sleep times towards the quotas, round after
// round. vCPU threads read their sleep time under the mutex that the commands and the statistics
// thread also take. Cancelling the last limit stops the thread and then frees the state, so a
// non-null state means limiting is in service.
ZOVA_TRACE_EVENT(dirtylimit_set_vcpu, "CPU[%d] set dirty page rate limit %lu");
ZOVA_TRACE_EVENT(dirtylimit_state_finalize, "");
ZOVA_TRACE_EVENT(dirtylimit_state_initialize, "dirtylimit state initialize: max cpus %d");
ZOVA_TRACE_EVENT(dirtylimit_throttle_pct, "CPU[%d] throttle percent: %lu, throttle adjust time %li us");
ZOVA_TRACE_EVENT(dirtylimit_vcpu_execute, "CPU[%d] sleep %li us");

/// Rates closer than this to the limit are left alone (MiB/s).
constexpr uint64_t DIRTYLIMIT_TOLERANCE_RANGE = 25;
/// Above this gap (percent) the throttle moves in proportion to it.
constexpr uint64_t DIRTYLIMIT_LINEAR_ADJUSTMENT_PCT = 50;
constexpr uint64_t DIRTYLIMIT_THROTTLE_PCT_MAX = 99;

struct VcpuDirtyLimit {
    int cpu_index = 0;
    bool enabled = false;
    uint64_t quota = 0;       ///< MiB/s, 0 when not enabled.
    int64_t throttle_us = 0;  ///< How long the vCPU sleeps each time its ring is full.
};

// `limits` has `max_cpus` entries and entry i belongs to cpu_index i, so an index serves as a
// position. `limited_vcpus` equals the number of enabled entries; the limiter shuts down when a
// cancel leaves it at zero.
struct DirtyLimitState {
    std::vector<VcpuDirtyLimit> limits;
    int max_cpus = 0;
    int limited_vcpus = 0;
};

// The thread works through a raw pointer to this object, so it has to stay at one address and may
// be freed after the join, not before.
struct DirtyRateStatThread {
    VcpuDirtyStat stat;
    std::atomic<bool> running{false};
    ZovaThread thread;
};

/// Guards the state and the statistics.
ZovaMutex dirtylimit_mutex;
// Never destroyed: the limit and measuring threads may still use them while another thread exits.

std::unique_ptr<DirtyLimitState>& dirtylimit_state() {
    static constinit NeverDestroyed<std::unique_ptr<DirtyLimitState>> value;
    return *value;
}

std::unique_ptr<DirtyRateStatThread>& dirtyrate_stat() {
    static constinit NeverDestroyed<std::unique_ptr<DirtyRateStatThread>> value;
    return *value;
}

std::atomic<bool> dirtylimit_quit{true};
/// The largest rate any vCPU was seen with; it sets how long filling a ring takes.
std::atomic<uint64_t> max_dirtyrate{0};

bool dirtylimit_in_service() { return dirtylimit_state() != nullptr; }

bool dirtylimit_vcpu_index_valid(int64_t index) {
    return dirtylimit_state() && index >= 0 && index < dirtylimit_state()->max_cpus;
}

// Sized by the machine's maximum rather than by the vCPUs present, so one plugged in later already
// has its entry. Without a machine there is a single entry.
void dirtylimit_state_initialize() {
    const int max_cpus = current_machine ? int(current_machine->smp.max_cpus) : 1;
    auto state = std::make_unique<DirtyLimitState>();
    state->max_cpus = max_cpus;
    state->limits.resize(size_t(max_cpus));
    for (int i = 0; i < max_cpus; ++i) {
        state->limits[size_t(i)].cpu_index = i;
    }
    dirtylimit_state() = std::move(state);
    trace_dirtylimit_state_initialize(max_cpus);
}

void dirtylimit_state_finalize() {
    dirtylimit_state().reset();
    trace_dirtylimit_state_finalize();
}

// The state must exist and the index must be valid; neither is tested here. The count moves when
// the switch really flips, so limiting a vCPU twice counts it once. A new quota for an enabled
// vCPU keeps its sleep time, and adjustment goes on from there.
void dirtylimit_set_vcpu(int index, uint64_t quota, bool enable) {
    trace_dirtylimit_set_vcpu(index, quota);
    VcpuDirtyLimit& limit = dirtylimit_state()->limits[size_t(index)];
    if (enable) {
        limit.quota = quota;
        if (!limit.enabled) {
            dirtylimit_state()->limited_vcpus++;
            limit.enabled = true;
        }
    } else {
        limit.quota = 0;
        limit.throttle_us = 0;
        if (limit.enabled) {
            dirtylimit_state()->limited_vcpus--;
            limit.enabled = false;
        }
    }
}

void dirtylimit_set_all(uint64_t quota, bool enable) {
    for (int i = 0; i < dirtylimit_state()->max_cpus; ++i) {
        dirtylimit_set_vcpu(i, quota, enable);
    }
}

/// How long filling one vCPU's ring takes at the fastest rate seen, in microseconds.
int64_t dirtylimit_dirty_ring_full_time(uint64_t rate) {
    // The ring size is in pages. With 4 KiB pages a ring of 4096 holds 16 MiB, and at a highest
    // rate of 800 MiB/s it fills in 16 * 1000000 / 800 = 20000 us.
    const uint64_t ring_mib = (uint64_t(dirty_ring_hooks.ring_size()) * TARGET_PAGE_SIZE) >> 20;
    uint64_t max = max_dirtyrate;
    // Raises the shared maximum without a lock. A failed exchange reloads `max`, so the loop ends
    // once a rate at least this large is stored. The maximum is not lowered again when the vCPUs
    // go quiet.
    while (rate > max && !max_dirtyrate.compare_exchange_weak(max, rate)) {
    }
    max = std::max<uint64_t>(max_dirtyrate, 1);
    return int64_t(ring_mib * 1000000 / max);
}

// Moves the sleep time one step: up when the vCPU is faster than its quota, down when it is
// slower. The quota must be above 0; with the zero rate handled first, `pct` then stays at 99 or
// less and `100 - pct` cannot be zero.
void dirtylimit_set_throttle(VcpuDirtyLimit* limit, uint64_t quota, uint64_t current) {
    if (current == 0) {
        limit->throttle_us = 0;
        return;
    }
    const int64_t ring_full = dirtylimit_dirty_ring_full_time(current);
    const uint64_t high = std::max(quota, current);
    const uint64_t low = std::min(quota, current);
    // A wide gap changes the sleep by the time that would make up `pct` percent of a
    // fill-and-sleep cycle. With quota 100, rate 400 and a fill time of 20000 us, `pct` is 75 and
    // the change is 20000 * 75 / 25 = 60000 us, three quarters of an 80000 us cycle.
    if ((high - low) * 100 / high > DIRTYLIMIT_LINEAR_ADJUSTMENT_PCT) {
        const uint64_t pct = quota < current ? (current - quota) * 100 / current : (quota - current) * 100 / quota;
        const auto change = int64_t(double(ring_full) * double(pct) / double(100 - pct));
        limit->throttle_us += quota < current ? change : -change;
        trace_dirtylimit_throttle_pct(limit->cpu_index, pct, change);
    } else {
        // A narrow gap moves by a tenth of the fill time: with quota 300 and rate 400 the gap is
        // 25%, so 20000 us gives a step of 2000 us.
        limit->throttle_us += quota < current ? ring_full / 10 : -(ring_full / 10);
    }
    // Steps add up over the rounds, so the sum is kept between no sleep and 99 fill times, 1980000
    // us for a fill time of 20000 us.
    limit->throttle_us = std::clamp<int64_t>(limit->throttle_us, 0, ring_full * int64_t(DIRTYLIMIT_THROTTLE_PCT_MAX));
}

void dirtylimit_process() {
    if (dirtylimit_quit) {
        return;
    }
    LockGuard guard(dirtylimit_mutex);
    if (!dirtylimit_in_service()) {
        return;
    }
    for (VcpuDirtyLimit& limit : dirtylimit_state()->limits) {
        if (!limit.enabled) {
            continue;
        }
        const uint64_t quota = limit.quota;
        uint64_t current = 0;
        for (const VcpuDirtyRate& rate : dirtyrate_stat()->stat.vcpu_rates) {
            if (rate.id == limit.cpu_index) {
                current = uint64_t(rate.dirty_rate);
            }
        }
        // The values are unsigned, so the smaller is taken from the larger. With a quota of 100,
        // rates from 75 to 125 change nothing, which keeps the sleep time from swinging around the
        // quota.
        const uint64_t gap = quota > current ? quota - current : current - quota;
        if (gap <= DIRTYLIMIT_TOLERANCE_RANGE) {
            continue;
        }
        dirtylimit_set_throttle(&limit, quota, current);
    }
}

void dirtyrate_stat_thread(DirtyRateStatThread* stat) {
    rcu_register_thread();
    dirtyrate_log_switch(GLOBAL_DIRTY_LIMIT, true);
    while (stat->running) {
        VcpuDirtyStat measured;
        // Measured into a local, so that vCPUs and commands can take the mutex during the period.
        // Logging stays on between rounds, hence the false for `one_shot`.
        dirtyrate_measure_vcpus(1000, &measured, GLOBAL_DIRTY_LIMIT, false);
        {
            LockGuard guard(dirtylimit_mutex);
            stat->stat = std::move(measured);
        }
        dirtylimit_process();
    }
    dirtyrate_log_switch(GLOBAL_DIRTY_LIMIT, false);
    rcu_unregister_thread();
}

void dirtylimit_stat_start() {
    if (!dirtyrate_stat()) {
        dirtyrate_stat() = std::make_unique<DirtyRateStatThread>();
    }
    DirtyRateStatThread* stat = dirtyrate_stat().get();
    if (stat->running.exchange(true)) {
        return;
    }
    zova_thread_create(
        &stat->thread, "dirtyrate-stat", [stat] { dirtyrate_stat_thread(stat); }, ZOVA_THREAD_JOINABLE);
}

/// Called with the big lock and the mutex held; drops both while the thread ends.
void dirtylimit_stat_stop() {
    DirtyRateStatThread* stat = dirtyrate_stat().get();
    if (!stat || !stat->running.exchange(false)) {
        return;
    }
    // The thread takes the mutex to store its result and the big lock to sync and to switch
    // logging off, so joining with either held would hang. They are retaken big lock first, and
    // the caller's guard then finds the mutex locked as it left it. The join can last a whole
    // measurement, since `running` is read between rounds.
    dirtylimit_mutex.unlock();
    zova_mutex_unlock_iothread();
    zova_thread_join(&stat->thread);
    zova_mutex_lock_iothread();
    dirtylimit_mutex.lock();
}

// On stopping, the quit flag goes up first so that a late round skips its adjustment, and the
// statistics are freed once the thread that uses them has ended.
void dirtylimit_change(bool start) {
    if (start) {
        dirtylimit_quit = false;
        dirtylimit_stat_start();
    } else {
        dirtylimit_quit = true;
        dirtylimit_stat_stop();
        dirtyrate_stat().reset();
    }
}

void hmp_set_vcpu_dirty_limit(Monitor* mon, const ZDict* args) {
    const int64_t rate = zdict_get_integer(args, "dirty_rate");
    std::optional<int64_t> cpu_index;
    if (zdict_has_key(args, "cpu_index")) {
        cpu_index = zdict_get_integer(args, "cpu_index");
    }
    LocalError err;
    zmp_set_vcpu_dirty_limit(cpu_index, uint64_t(rate), err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "[Please use 'info vcpu_dirty_limit' to query dirty limit for virtual CPU]\n");
}

void hmp_cancel_vcpu_dirty_limit(Monitor* mon, const ZDict* args) {
    // -1 stands for a missing index, so giving -1 explicitly also cancels the limits of all vCPUs.
    const int64_t cpu_index = zdict_get_integer_or(args, "cpu_index", -1);
    LocalError err;
    zmp_cancel_vcpu_dirty_limit(cpu_index == -1 ? std::nullopt : std::optional<int64_t>(cpu_index), err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "[Please use 'info vcpu_dirty_limit' to query dirty limit for virtual CPU]\n");
}

void hmp_dirty_limit_info(Monitor* mon, const ZDict*) {
    if (!dirtylimit_in_service()) {
        monitor_print_fmt(mon, "Dirty page limit not enabled!\n");
        return;
    }
    for (const DirtyLimitInfo& info : zmp_query_vcpu_dirty_limit(nullptr)) {
        monitor_print_fmt(mon, "vcpu[%li], limit rate %li (MB/s), current rate %li (MB/s)\n", long(info.cpu_index),
                          long(info.limit_rate), long(info.current_rate));
    }
}

const HmpRegistration dirty_limit_commands{
    {"set_vcpu_dirty_limit", hmp_set_vcpu_dirty_limit},
    {"cancel_vcpu_dirty_limit", hmp_cancel_vcpu_dirty_limit},
    {"info vcpu_dirty_limit", hmp_dirty_limit_info},
};

}  // namespace

// Copies the sleep time under the mutex but sleeps after releasing it; otherwise one throttled
// vCPU would hold up the others, the commands and the statistics thread.
void dirtylimit_vcpu_sleep(CPU* cpu) {
    int64_t sleep_us = 0;
    {
        LockGuard guard(dirtylimit_mutex);
        if (!dirtylimit_vcpu_index_valid(cpu->cpu_index)) {
            return;
        }
        const VcpuDirtyLimit& limit = dirtylimit_state()->limits[size_t(cpu->cpu_index)];
        if (!limit.enabled) {
            return;
        }
        sleep_us = limit.throttle_us;
    }
    if (sleep_us != 0) {
        trace_dirtylimit_vcpu_execute(cpu->cpu_index, long(sleep_us));
        std::this_thread::sleep_for(std::chrono::microseconds(sleep_us));
    }
}

void zmp_set_vcpu_dirty_limit(std::optional<int64_t> cpu_index, uint64_t dirty_rate, Error** errp) {
    if (!dirty_ring_hooks.enabled()) {
        error_set_msg(errp, "dirty page limit feature requires KVM with accelerator property 'dirty-ring-size' set'");
        return;
    }
    if (cpu_index && (*cpu_index < 0 || (current_machine && *cpu_index >= int64_t(current_machine->smp.max_cpus)))) {
        error_set_msg(errp, "incorrect cpu index specified");
        return;
    }
    // A rate of 0 means cancel. It is passed on before the mutex is taken here, because the cancel
    // command takes that mutex itself.
    if (dirty_rate == 0) {
        zmp_cancel_vcpu_dirty_limit(cpu_index, errp);
        return;
    }
    LockGuard guard(dirtylimit_mutex);
    // The state must exist before quotas are written to it. The thread may start running at once,
    // but it reads the limits under the mutex and so finds the quotas set below.
    if (!dirtylimit_in_service()) {
        dirtylimit_state_initialize();
        dirtylimit_change(true);
    }
    if (cpu_index) {
        dirtylimit_set_vcpu(int(*cpu_index), dirty_rate, true);
    } else {
        dirtylimit_set_all(dirty_rate, true);
    }
}

// Enter with the big lock held, since removing the last limit releases and retakes it. Having no
// dirty ring or no limit in service is not an error.
void zmp_cancel_vcpu_dirty_limit(std::optional<int64_t> cpu_index, Error** errp) {
    if (!dirty_ring_hooks.enabled()) {
        return;
    }
    LockGuard guard(dirtylimit_mutex);
    if (!dirtylimit_in_service()) {
        return;
    }
    if (cpu_index && !dirtylimit_vcpu_index_valid(*cpu_index)) {
        error_set_msg(errp, "incorrect cpu index specified");
        return;
    }
    if (cpu_index) {
        dirtylimit_set_vcpu(int(*cpu_index), 0, false);
    } else {
        dirtylimit_set_all(0, false);
    }
    // Stopping the thread releases the mutex for a while, so the state is kept until the mutex is
    // held again and is freed last.
    if (dirtylimit_state()->limited_vcpus == 0) {
        dirtylimit_change(false);
        dirtylimit_state_finalize();
    }
}

// Lists the limited vCPUs. The current rate comes from the last finished measurement and is 0
// until there is one.
std::vector<DirtyLimitInfo> zmp_query_vcpu_dirty_limit(Error**) {
    std::vector<DirtyLimitInfo> list;
    LockGuard guard(dirtylimit_mutex);
    if (!dirtylimit_in_service()) {
        return list;
    }
    for (const VcpuDirtyLimit& limit : dirtylimit_state()->limits) {
        if (!limit.enabled) {
            continue;
        }
        uint64_t current = 0;
        if (dirtyrate_stat()) {
            for (const VcpuDirtyRate& rate : dirtyrate_stat()->stat.vcpu_rates) {
                if (rate.id == limit.cpu_index) {
                    current = uint64_t(rate.dirty_rate);
                }
            }
        }
        list.push_back({.cpu_index = limit.cpu_index, .limit_rate = limit.quota, .current_rate = current});
    }
    return list;
}

}  // namespace zova
