// The dirty page rate: calc-dirty-rate starts a measurement in the thread "get_dirtyrate", query-dirty-rate shows
// the last result. Page sampling hashes a random sample of each RAM block's pages at the start and at the end
// of the period and counts those that changed; dirty-bitmap mode counts what the dirty log reports; dirty-ring
// mode asks the accelerator for per-vCPU counts.

#include "migration/dirtyrate.h"

#include <zlib.h>

#include <atomic>
#include <cinttypes>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/async/rcu.h"
#include "base/async/thread.h"
#include "base/hmp/hmp.h"
#include "base/hmp/monitor.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "machine/cpu/cpu_list.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "schema/migration.h"

namespace zova {

// Measures how fast guest memory is being dirtied. A request is checked, moves `calc_state` to
// measuring, resets the shared result and starts a detached thread; that thread fills the result
// by one of three methods and then moves the state to measured, which is the query's sign that the
// rate may be shown. The shared result has no lock, so the order of state changes and writes
// matters. The per-vCPU measurement and the logging switch also serve the dirty limit's statistics
// thread, which keeps its own results and does not touch `calc_state`.
DirtyRingHooks dirty_ring_hooks;

namespace {

ZOVA_TRACE_EVENT(calc_page_dirty_rate, "ramblock name: %s, new crc: %u, old crc: %u");
ZOVA_TRACE_EVENT(dirtyrate_calculate, "dirty rate: %li MB/s");
ZOVA_TRACE_EVENT(dirtyrate_do_calculate_vcpu, "vcpu[%d]: %lu MB/s");
ZOVA_TRACE_EVENT(dirtyrate_set_state, "new state %s");
ZOVA_TRACE_EVENT(find_page_matched, "ramblock %s addr or size changed");
ZOVA_TRACE_EVENT(get_ramblock_vfn_hash, "ramblock name: %s, vfn: %lu, crc: %u");
ZOVA_TRACE_EVENT(query_dirty_rate_info, "current state %s");
ZOVA_TRACE_EVENT(skip_sample_ramblock, "ramblock name: %s, ramblock size: %lu");

constexpr int64_t MIN_FETCH_DIRTYRATE_TIME_SEC = 1;
constexpr int64_t MAX_FETCH_DIRTYRATE_TIME_SEC = 60;
constexpr int64_t MIN_SAMPLE_PAGE_COUNT = 128;
constexpr int64_t MAX_SAMPLE_PAGE_COUNT = 16384;
// Sample counts are per GiB of a block, not per block or for the whole guest.
constexpr int64_t DIRTYRATE_DEFAULT_SAMPLE_PAGES = 512;
/// Blocks smaller than this, such as small ROMs, are not sampled.
constexpr uint64_t MIN_RAMBLOCK_SIZE = 128 << 10;

/// Changed only by compare-and-swap, so that one measurement runs at a time.
std::atomic<int> calc_state{int(DIRTY_RATE_STATUS_UNSTARTED)};
// Mode of the latest accepted request; the query needs it to decide which fields of the result to
// report.
DirtyRateMeasureMode last_mode = DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;

struct DirtyRateConfig {
    int64_t period_s = 0;
    uint64_t sample_pages = 0;
    DirtyRateMeasureMode mode = DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;
};

/// Written by the thread and read by the query, as the original does; the state tells when it is whole.
struct DirtyRateResult {
    // In MiB/s. Page sampling leaves it at -1 when there was nothing to compare.
    int64_t dirty_rate = -1;
    int64_t start_time = 0;
    // In seconds: the requested period at first, replaced by the measured one.
    int64_t calc_time = 0;
    uint64_t sample_pages = 0;
    uint64_t dirty_samples = 0;
    uint64_t sample_count = 0;
    uint64_t sampled_mib = 0;
    VcpuDirtyStat dirty_ring;
};

DirtyRateConfig config;
/// Never destroyed: the measuring thread may still fill it while another thread exits.
DirtyRateResult& last_result() {
    static constinit NeverDestroyed<DirtyRateResult> value;
    return *value;
}

// `sample_pages[i]` is a page number within the block and `hashes[i]` its checksum at the start of
// the period. `host` and `pages` are kept to detect a block that was moved or resized before the
// second look.
struct RamblockSample {
    std::string name;
    const uint8_t* host = nullptr;
    uint64_t pages = 0;
    uint32_t samples = 0;
    std::vector<uint64_t> sample_pages;
    std::vector<uint32_t> hashes;
    uint32_t changed = 0;
};

int64_t now_ms() { return zova_clock_now_ms(ZovaClockType::Realtime); }

// Succeeds if the state is still `old_state`; otherwise nothing changes and the caller must give
// up its claim. The trace comes before the exchange, so it also shows attempts that fail.
bool dirtyrate_set_state(DirtyRateStatus old_state, DirtyRateStatus new_state) {
    trace_dirtyrate_set_state(zapi_enum_name(new_state));
    int expected = int(old_state);
    return calc_state.compare_exchange_strong(expected, int(new_state));
}

// A CRC-32 stands in for a copy of the page, so a sample costs four bytes. A change that happens
// to give the same checksum goes unnoticed.
uint32_t page_hash(const uint8_t* host, uint64_t page) {
    return uint32_t(crc32(0, host + page * TARGET_PAGE_SIZE, uInt(TARGET_PAGE_SIZE)));
}

bool block_too_small(const RAMBlock* block) {
    if (block->used_length < MIN_RAMBLOCK_SIZE) {
        trace_skip_sample_ramblock(block->idstr.c_str(), block->used_length);
        return true;
    }
    return false;
}

/// Records the sample of every block; false when memory ran out.
bool record_ramblock_hash_info(std::vector<RamblockSample>* samples, uint64_t per_gib) {
    // Keeps the block list and the blocks on it valid while their pages are read.
    RcuReadGuard rcu;
    size_t count = 0;
    for (RAMBlock* block : ram_blocks()) {
        if (ram_block_is_migratable(block) && !block_too_small(block)) {
            ++count;
        }
    }
    samples->reserve(count);
    std::mt19937_64 random{std::random_device{}()};
    for (RAMBlock* block : ram_blocks()) {
        if (!ram_block_is_migratable(block) || block->used_length < MIN_RAMBLOCK_SIZE) {
            continue;
        }
        RamblockSample& info = samples->emplace_back();
        // Scales the count with the block's size: 4 GiB at 512 per GiB gives 2048 samples, and 2
        // MiB gives one. A smaller block gets 0 at that setting and is recorded without hashes.
        info.samples = uint32_t((block->used_length * per_gib) >> 30);
        info.pages = block->used_length / TARGET_PAGE_SIZE;
        info.host = block->host;
        info.name = block->idstr;
        if (info.samples == 0 || info.pages == 0) {
            continue;
        }
        // The last page is never drawn.
        std::uniform_int_distribution<uint64_t> draw(0, info.pages >= 2 ? info.pages - 2 : 0);
        info.sample_pages.resize(info.samples);
        info.hashes.resize(info.samples);
        for (uint32_t i = 0; i < info.samples; ++i) {
            // Pages are drawn independently, so one page may be drawn twice and then counts as two
            // samples.
            info.sample_pages[i] = draw(random);
            info.hashes[i] = page_hash(info.host, info.sample_pages[i]);
            trace_get_ramblock_vfn_hash(info.name.c_str(), info.sample_pages[i], info.hashes[i]);
        }
    }
    return true;
}

void compare_page_hash_info(std::vector<RamblockSample>* samples) {
    RcuReadGuard rcu;
    for (RAMBlock* block : ram_blocks()) {
        if (!ram_block_is_migratable(block) || block->used_length < MIN_RAMBLOCK_SIZE) {
            continue;
        }
        RamblockSample* info = nullptr;
        for (RamblockSample& candidate : *samples) {
            if (candidate.name == block->idstr) {
                info = &candidate;
                break;
            }
        }
        if (!info) {
            continue;
        }
        // The saved page numbers and address fit the old mapping only. A block that moved or
        // changed size is left out of all three totals, so it does not shift the ratio between
        // them.
        if (info->host != block->host || info->pages != block->used_length / TARGET_PAGE_SIZE) {
            trace_find_page_matched(block->idstr.c_str());
            continue;
        }
        for (uint32_t i = 0; i < info->samples; ++i) {
            const uint32_t crc = page_hash(info->host, info->sample_pages[i]);
            if (crc != info->hashes[i]) {
                trace_calc_page_dirty_rate(info->name.c_str(), crc, info->hashes[i]);
                info->changed++;
            }
        }
        last_result().dirty_samples += info->changed;
        last_result().sample_count += info->samples;
        last_result().sampled_mib += (info->pages * TARGET_PAGE_SIZE) >> 20;
    }
}

void calculate_dirtyrate_sample_vm(const DirtyRateConfig& cfg) {
    // The clock starts before the first hashing pass, so time spent hashing is part of the period
    // and shortens the sleep that follows.
    const int64_t start = now_ms();
    std::vector<RamblockSample> samples;
    if (!record_ramblock_hash_info(&samples, cfg.sample_pages)) {
        return;
    }
    const int64_t duration = dirtyrate_wait_period(cfg.period_s * 1000, start);
    last_result().start_time = start / 1000;
    last_result().calc_time = duration / 1000;
    compare_page_hash_info(&samples);
    // The changed share of the samples is scaled to the size of the blocks and divided by the time
    // in ms. With 512 of 2048 samples changed, 4096 MiB and 1000 ms, the rate is 512 * 4096 * 1000
    // / (2048 * 1000) = 1024 MiB/s. A page written many times counts as changed once. The test
    // also keeps the divisor from being zero.
    if (last_result().sample_count != 0 && duration > 0) {
        last_result().dirty_rate = int64_t(last_result().dirty_samples * last_result().sampled_mib * 1000 /
                                           (last_result().sample_count * uint64_t(duration)));
    }
}

// Counts through the global dirty log. The big lock is held to start, sync and stop the log but
// released for the wait, which can last up to a minute.
void calculate_dirtyrate_dirty_bitmap(const DirtyRateConfig& cfg) {
    zova_mutex_lock_iothread();
    memory_global_dirty_log_start(GLOBAL_DIRTY_DIRTY_RATE);
    // Whatever the listeners recorded before now is not part of the period.
    memory_global_dirty_log_sync_all();
    {
        RcuReadGuard rcu;
        for (RAMBlock* block : ram_blocks()) {
            if (ram_block_is_migratable(block)) {
                memory_region_log_clear_range(block->mr, 0, block->used_length);
            }
        }
    }
    zova_mutex_unlock_iothread();
    // Only device bitmaps feed this count, and this system has none: guest writes are not seen by this mode.
    const uint64_t start_pages = dirty_rate_dirty_pages;
    const int64_t start = now_ms();
    last_result().start_time = start / 1000;
    const int64_t duration = dirtyrate_wait_period(cfg.period_s * 1000, start);
    last_result().calc_time = duration / 1000;
    zova_mutex_lock_iothread();
    // Synced before the log is stopped, so that pages dirtied late in the period still reach the
    // counter.
    memory_global_dirty_log_sync_all();
    memory_global_dirty_log_stop(GLOBAL_DIRTY_DIRTY_RATE);
    zova_mutex_unlock_iothread();
    // The counter runs on across measurements, so the difference is what counts. With 4 KiB pages,
    // 25600 pages are 100 MiB, and over 2000 ms that gives 50 MiB/s. The divisor is at least 1 ms.
    const uint64_t pages = dirty_rate_dirty_pages - start_pages;
    last_result().dirty_rate =
        int64_t(((pages * TARGET_PAGE_SIZE) >> 20) * 1000 / uint64_t(std::max<int64_t>(duration, 1)));
}

// Switches logging on here and leaves switching it off to `dirtyrate_measure_vcpus`, which does so
// because `one_shot` is true. The guest's rate is the sum of the vCPU rates.
void calculate_dirtyrate_dirty_ring(const DirtyRateConfig& cfg) {
    dirtyrate_log_switch(GLOBAL_DIRTY_DIRTY_RATE, true);
    last_result().start_time = now_ms() / 1000;
    const int64_t duration =
        dirtyrate_measure_vcpus(cfg.period_s * 1000, &last_result().dirty_ring, GLOBAL_DIRTY_DIRTY_RATE, true);
    last_result().calc_time = duration / 1000;
    int64_t total = 0;
    for (const VcpuDirtyRate& rate : last_result().dirty_ring.vcpu_rates) {
        total += rate.dirty_rate;
    }
    last_result().dirty_rate = total;
}

// Works on its own copy of the settings. It registers with RCU because the sampling and bitmap
// methods open read sections on this thread, and unregisters before it ends.
void get_dirtyrate_thread(DirtyRateConfig cfg) {
    rcu_register_thread();
    switch (cfg.mode) {
    case DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP: calculate_dirtyrate_dirty_bitmap(cfg); break;
    case DIRTY_RATE_MEASURE_MODE_DIRTY_RING: calculate_dirtyrate_dirty_ring(cfg); break;
    default: calculate_dirtyrate_sample_vm(cfg); break;
    }
    trace_dirtyrate_calculate(long(last_result().dirty_rate));
    // Comes after the last write to the result: once the state says measured, a query reads the
    // rate and the per-vCPU list.
    if (!dirtyrate_set_state(DIRTY_RATE_STATUS_MEASURING, DIRTY_RATE_STATUS_MEASURED)) {
        error_report_msg("change dirtyrate state failed.");
    }
    rcu_unregister_thread();
}

}  // namespace

// Takes the big lock itself, so it is meant for threads that do not hold it. The flag names the
// user of the log, here the rate measurement or the limit.
void dirtyrate_log_switch(unsigned flags, bool start) {
    zova_mutex_lock_iothread();
    if (start) {
        memory_global_dirty_log_start(flags);
    } else {
        memory_global_dirty_log_stop(flags);
    }
    zova_mutex_unlock_iothread();
}

// Waits for what is left of the period and returns the length to divide by. With a period of 1000
// ms and 30 ms already gone it sleeps 970 ms and returns 1000; with 1200 ms gone it returns 1200
// at once.
int64_t dirtyrate_wait_period(int64_t period_ms, int64_t start_ms) {
    const int64_t elapsed = now_ms() - start_ms;
    if (elapsed >= period_ms) {
        return elapsed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms - elapsed));
    return period_ms;
}

// Reads each vCPU's page counter before and after the period and turns the difference into MiB/s.
// If the vCPU list changed meanwhile, the round is thrown away and a new full period begins, so a
// call can outlast `period_ms`; the duration returned is that of the last round. The big lock must
// not be held by the caller.
int64_t dirtyrate_measure_vcpus(int64_t period_ms, VcpuDirtyStat* stat, unsigned flags, bool one_shot) {
    struct Counts {
        uint64_t start = 0;
        uint64_t end = 0;
    };
    for (;;) {
        const int64_t start = now_ms();
        std::vector<Counts> counts;
        unsigned generation = 0;
        {
            // The list and its generation are read under one lock, so they belong together. The
            // lock is dropped for the wait, which lets vCPUs come and go.
            LockGuard guard(cpu_list_mutex());
            generation = cpu_list_generation_id_get();
            stat->vcpu_rates.clear();
            for (CPU* cpu : all_cpus()) {
                stat->vcpu_rates.push_back({.id = cpu->cpu_index, .dirty_rate = 0});
                counts.push_back({.start = dirty_ring_hooks.vcpu_dirty_pages(cpu)});
            }
            stat->vcpu_count = int32_t(counts.size());
        }
        const int64_t duration = dirtyrate_wait_period(period_ms, start);
        // The sync comes before the final counters are read, so they take in what was logged
        // during the period. The big lock is released again before the list lock is taken.
        zova_mutex_lock_iothread();
        memory_global_dirty_log_sync_all();
        if (one_shot) {
            memory_global_dirty_log_stop(flags);
        }
        zova_mutex_unlock_iothread();
        LockGuard guard(cpu_list_mutex());
        // A vCPU came or went: the counts no longer line up.
        if (generation != cpu_list_generation_id_get()) {
            continue;
        }
        size_t i = 0;
        for (CPU* cpu : all_cpus()) {
            if (i == counts.size()) {
                break;
            }
            counts[i].end = dirty_ring_hooks.vcpu_dirty_pages(cpu);
            // Counts and rates were filled in list order and the generation has not changed, so
            // position i is the same vCPU in both. With 4 KiB pages, 51200 pages in 1000 ms give
            // 200 MiB/s; less than 1 MiB rounds down to 0.
            const uint64_t pages = counts[i].end - counts[i].start;
            const auto rate =
                int64_t(((pages * TARGET_PAGE_SIZE) >> 20) * 1000 / uint64_t(std::max<int64_t>(duration, 1)));
            stat->vcpu_rates[i].dirty_rate = rate;
            trace_dirtyrate_do_calculate_vcpu(int(stat->vcpu_rates[i].id), uint64_t(rate));
            ++i;
        }
        return duration;
    }
}

void zmp_calc_dirty_rate(int64_t calc_time, std::optional<int64_t> sample_pages,
                         std::optional<DirtyRateMeasureMode> mode, Error** errp) {
    if (calc_state == int(DIRTY_RATE_STATUS_MEASURING)) {
        error_set_msg(errp, "the dirty rate is already being measured.");
        return;
    }
    if (calc_time < MIN_FETCH_DIRTYRATE_TIME_SEC || calc_time > MAX_FETCH_DIRTYRATE_TIME_SEC) {
        error_set_msg(errp, "calc-time is out of range[%d, %d].", int(MIN_FETCH_DIRTYRATE_TIME_SEC),
                      int(MAX_FETCH_DIRTYRATE_TIME_SEC));
        return;
    }
    const DirtyRateMeasureMode chosen = mode.value_or(DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING);
    // The other two modes do not sample, so a sample count given with them is refused rather than
    // ignored.
    if (sample_pages && chosen != DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING) {
        error_set_msg(errp, "either sample-pages or dirty-ring can be specified.");
        return;
    }
    if (sample_pages && (*sample_pages < MIN_SAMPLE_PAGE_COUNT || *sample_pages > MAX_SAMPLE_PAGE_COUNT)) {
        error_set_msg(errp, "sample-pages is out of range[%d, %d].", int(MIN_SAMPLE_PAGE_COUNT),
                      int(MAX_SAMPLE_PAGE_COUNT));
        return;
    }
    const bool ring = dirty_ring_hooks.enabled();
    // The ring and the bitmap exclude each other: ring mode needs the accelerator's ring, bitmap
    // mode needs it to be off. Page sampling passes in both cases.
    if ((chosen == DIRTY_RATE_MEASURE_MODE_DIRTY_RING && !ring) ||
        (chosen == DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP && ring)) {
        error_set_msg(errp, "mode %s is not enabled, use other method instead.", zapi_enum_name(chosen));
        return;
    }
    // Retires the previous result before it is overwritten, so that queries stop reporting a rate.
    // The exchange fails if another request changed the state after it was loaded here.
    if (!dirtyrate_set_state(DirtyRateStatus(calc_state.load()), DIRTY_RATE_STATUS_UNSTARTED)) {
        error_set_msg(errp, "init dirty rate calculation state failed.");
        return;
    }
    config = {.period_s = calc_time,
              .sample_pages = uint64_t(sample_pages.value_or(DIRTYRATE_DEFAULT_SAMPLE_PAGES)),
              .mode = chosen};
    last_mode = chosen;
    // The sampling method adds to its totals, so leftovers from the last run would distort the new
    // rate. The lines below give a query something to show while the measurement runs.
    last_result() = DirtyRateResult{};
    last_result().start_time = now_ms() / 1000;
    last_result().calc_time = calc_time;
    last_result().sample_pages = config.sample_pages;
    // Copied so that the thread does not read the shared `config`.
    const DirtyRateConfig cfg = config;
    // Measuring from here on, before the thread runs, so that a second request in between is refused and never
    // starts a second measurement over the same results.
    if (!dirtyrate_set_state(DIRTY_RATE_STATUS_UNSTARTED, DIRTY_RATE_STATUS_MEASURING)) {
        error_report_msg("change dirtyrate state failed.");
        return;
    }
    zova_thread_create(
        nullptr, "get_dirtyrate", [cfg] { get_dirtyrate_thread(cfg); }, ZOVA_THREAD_DETACHED);
}

DirtyRateInfo zmp_query_dirty_rate(Error**) {
    // The state is read once and before the results, so the status reported and the choice to
    // include a rate agree. Without a rate the field stays empty, which the monitor command prints
    // as "(not ready)".
    const auto status = DirtyRateStatus(calc_state.load());
    DirtyRateInfo info;
    info.status = status;
    info.start_time = last_result().start_time;
    info.calc_time = last_result().calc_time;
    info.sample_pages = last_result().sample_pages;
    info.mode = last_mode;
    if (status == DIRTY_RATE_STATUS_MEASURED) {
        info.dirty_rate = last_result().dirty_rate;
        if (last_mode == DIRTY_RATE_MEASURE_MODE_DIRTY_RING) {
            info.sample_pages = 0;
            std::vector<DirtyRateVcpu> rates;
            for (const VcpuDirtyRate& rate : last_result().dirty_ring.vcpu_rates) {
                rates.push_back({.id = rate.id, .dirty_rate = rate.dirty_rate});
            }
            info.vcpu_dirty_rate = std::move(rates);
        } else if (last_mode == DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP) {
            info.sample_pages = 0;
        }
    }
    trace_query_dirty_rate_info(zapi_enum_name(status));
    return info;
}

namespace {

void hmp_dirty_rate_calc(Monitor* mon, const ZDict* args) {
    const int64_t sec = zdict_get_integer_or(args, "second", 0);
    const bool ring = zdict_get_bool_or(args, "dirty_ring", false);
    const bool bitmap = zdict_get_bool_or(args, "dirty_bitmap", false);
    // 0 also stands for a missing argument. Other values outside 1 to 60 are refused by
    // `zmp_calc_dirty_rate`.
    if (sec == 0) {
        monitor_print_fmt(mon, "Incorrect period length specified!\n");
        return;
    }
    if (ring && bitmap) {
        monitor_print_fmt(mon, "Either dirty ring or dirty bitmap can be specified!\n");
        return;
    }
    const DirtyRateMeasureMode mode = bitmap ? DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP
                                      : ring ? DIRTY_RATE_MEASURE_MODE_DIRTY_RING
                                             : DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;
    std::optional<int64_t> sample_pages;
    // Passed on only if given, because a count is an error in ring and bitmap mode; the default is
    // filled in later.
    if (zdict_has_key(args, "sample_pages_per_GB")) {
        sample_pages = zdict_get_integer(args, "sample_pages_per_GB");
    }
    LocalError err;
    zmp_calc_dirty_rate(sec, sample_pages, mode, err.out());
    if (hmp_report_error(mon, err.release())) {
        return;
    }
    monitor_print_fmt(mon, "Starting dirty rate measurement with period %li seconds\n", long(sec));
    monitor_print_fmt(mon, "[Please use 'info dirty_rate' to check results]\n");
}

void hmp_dirty_rate_info(Monitor* mon, const ZDict*) {
    const DirtyRateInfo info = zmp_query_dirty_rate(nullptr);
    monitor_print_fmt(mon, "Status: %s\n", zapi_enum_name(info.status));
    monitor_print_fmt(mon, "Start Time: %li (ms)\n", long(info.start_time));
    monitor_print_fmt(mon, "Sample Pages: %lu (per GB)\n", uint64_t(info.sample_pages));
    monitor_print_fmt(mon, "Period: %li (sec)\n", long(info.calc_time));
    monitor_print_fmt(mon, "Mode: %s\n", zapi_enum_name(info.mode));
    monitor_print_fmt(mon, "Dirty rate: ");
    if (info.dirty_rate) {
        monitor_print_fmt(mon, "%li (MB/s)\n", long(*info.dirty_rate));
        // The per-vCPU list is present after a dirty-ring measurement and absent for the other
        // modes.
        if (info.vcpu_dirty_rate) {
            for (const DirtyRateVcpu& rate : *info.vcpu_dirty_rate) {
                monitor_print_fmt(mon, "vcpu[%li], Dirty rate: %li (MB/s)\n", long(rate.id), long(rate.dirty_rate));
            }
        }
    } else {
        monitor_print_fmt(mon, "(not ready)\n");
    }
}

const HmpRegistration dirty_rate_commands{
    {"calc_dirty_rate", hmp_dirty_rate_calc},
    {"info dirty_rate", hmp_dirty_rate_info},
};

}  // namespace
}  // namespace zova
