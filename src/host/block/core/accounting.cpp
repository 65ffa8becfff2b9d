// Request statistics of block backends.

#include "host/block/core/accounting.h"

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "base/async/clock.h"
#include "base/zapi/enum.h"
#include "machine/cpu/accel.h"
#include "schema/common.h"

namespace zova {
namespace {

/// Under the test accelerator time is the guest's, and every request takes exactly one millisecond.
constexpr int64_t ZTEST_LATENCY_NS = 1'000'000;

ZovaClockType clock_type() { return ztest_enabled() ? ZovaClockType::Virtual : ZovaClockType::Realtime; }

void block_latency_histogram_account(BlockLatencyHistogram* hist, int64_t latency_ns) {
    if (hist->bins.empty()) {
        return;
    }
    const auto latency = static_cast<uint64_t>(latency_ns);
    // With no boundaries there is one bin for everything.
    if (hist->boundaries.empty()) {
        hist->bins[0]++;
        return;
    }
    const auto bound = std::upper_bound(hist->boundaries.begin(), hist->boundaries.end(), latency);
    hist->bins[static_cast<size_t>(bound - hist->boundaries.begin())]++;
}

void block_account_one_io(BlockAcctStats* stats, BlockAcctCookie* cookie, bool failed) {
    const int64_t now = zova_clock_now_ns(clock_type());
    const int64_t latency_ns = ztest_enabled() ? ZTEST_LATENCY_NS : now - cookie->start_ns;
    assert(cookie->type < BLOCK_MAX_IOTYPE);
    if (cookie->type == BLOCK_IO_NONE) {
        return;
    }
    {
        LockGuard guard(stats->lock);
        if (failed) {
            stats->failed_count[cookie->type]++;
        } else {
            stats->byte_count[cookie->type] += static_cast<uint64_t>(cookie->bytes);
            stats->op_count[cookie->type]++;
        }
        block_latency_histogram_account(&stats->histograms[cookie->type], latency_ns);
        if (!failed || stats->account_failed) {
            stats->latency_total_ns[cookie->type] += static_cast<uint64_t>(latency_ns);
            stats->last_access_ns = now;
            for (auto& interval : stats->intervals) {
                timed_average_account(&interval->latency[cookie->type], static_cast<uint64_t>(latency_ns));
            }
        }
    }
    cookie->type = BLOCK_IO_NONE;
}

}  // namespace

void block_acct_init(BlockAcctStats* stats) {
    stats->account_invalid = true;
    stats->account_failed = true;
}

void block_acct_setup(BlockAcctStats* stats, OnOffAuto account_invalid, OnOffAuto account_failed) {
    const auto apply = [](bool* flag, OnOffAuto setting) {
        switch (setting) {
        case OnOffAuto::ON_OFF_AUTO_ON: *flag = true; break;
        case OnOffAuto::ON_OFF_AUTO_OFF: *flag = false; break;
        case OnOffAuto::ON_OFF_AUTO_AUTO: break;
        default: abort();
        }
    };
    apply(&stats->account_invalid, account_invalid);
    apply(&stats->account_failed, account_failed);
}

void block_acct_add_interval(BlockAcctStats* stats, unsigned interval_length) {
    auto s = std::make_unique<BlockAcctTimedStats>();
    s->stats = stats;
    s->interval_length = interval_length;
    for (TimedAverage& average : s->latency) {
        timed_average_setup(&average, clock_type(), uint64_t{interval_length} * 1'000'000'000);
    }
    LockGuard guard(stats->lock);
    stats->intervals.insert(stats->intervals.begin(), std::move(s));
}

BlockAcctTimedStats* block_acct_interval_next(BlockAcctStats* stats, BlockAcctTimedStats* s) {
    auto& list = stats->intervals;
    if (!s) {
        return list.empty() ? nullptr : list.front().get();
    }
    const auto it = std::find_if(list.begin(), list.end(), [s](const auto& entry) { return entry.get() == s; });
    assert(it != list.end());
    return it + 1 == list.end() ? nullptr : (it + 1)->get();
}

void block_acct_cleanup(BlockAcctStats* stats) {
    LockGuard guard(stats->lock);
    stats->intervals.clear();
}

void block_acct_start(BlockAcctStats*, BlockAcctCookie* cookie, int64_t bytes, BlockAcctType type) {
    assert(type < BLOCK_MAX_IOTYPE);
    cookie->bytes = bytes;
    cookie->start_ns = zova_clock_now_ns(clock_type());
    cookie->type = type;
}

void block_acct_done(BlockAcctStats* stats, BlockAcctCookie* cookie) { block_account_one_io(stats, cookie, false); }

void block_acct_failed(BlockAcctStats* stats, BlockAcctCookie* cookie) { block_account_one_io(stats, cookie, true); }

void block_acct_invalid(BlockAcctStats* stats, BlockAcctType type) {
    assert(type < BLOCK_MAX_IOTYPE);
    // Nothing was issued, so latencies and intervals stay as they are.
    LockGuard guard(stats->lock);
    stats->invalid_count[type]++;
    if (stats->account_invalid) {
        stats->last_access_ns = zova_clock_now_ns(clock_type());
    }
}

void block_acct_merge_done(BlockAcctStats* stats, BlockAcctType type, int num_requests) {
    assert(type < BLOCK_MAX_IOTYPE);
    LockGuard guard(stats->lock);
    stats->merged_count[type] += static_cast<uint64_t>(num_requests);
}

int64_t block_acct_idle_time_ns(BlockAcctStats* stats) {
    return zova_clock_now_ns(clock_type()) - stats->last_access_ns;
}

double block_acct_queue_depth(BlockAcctTimedStats* stats, BlockAcctType type) {
    assert(type < BLOCK_MAX_IOTYPE);
    uint64_t sum = 0;
    uint64_t elapsed = 0;
    {
        LockGuard guard(stats->stats->lock);
        sum = timed_average_sum(&stats->latency[type], &elapsed);
    }
    return elapsed ? static_cast<double>(sum) / static_cast<double>(elapsed) : 0;
}

int block_latency_histogram_set(BlockAcctStats* stats, BlockAcctType type,
                                const std::optional<std::vector<uint64_t>>& boundaries) {
    assert(type < BLOCK_MAX_IOTYPE);
    std::vector<uint64_t> list = boundaries.value_or(std::vector<uint64_t>{});
    uint64_t prev = 0;
    for (uint64_t boundary : list) {
        if (boundary <= prev) {
            return -EINVAL;
        }
        prev = boundary;
    }
    LockGuard guard(stats->lock);
    BlockLatencyHistogram& hist = stats->histograms[type];
    hist.bins.assign(list.size() + 1, 0);
    hist.boundaries = std::move(list);
    return 0;
}

void block_latency_histograms_clear(BlockAcctStats* stats) {
    LockGuard guard(stats->lock);
    for (BlockLatencyHistogram& hist : stats->histograms) {
        hist.boundaries.clear();
        hist.bins.clear();
    }
}

}  // namespace zova
