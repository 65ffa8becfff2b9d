// Statistics of the requests that a device issues through a backend: counts, bytes, latencies, the latency over
// sliding intervals and latency histograms. Devices start a cookie for each request and finish it once; the
// monitor reads the record. The record's lock guards it; starting a cookie takes no lock.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/mutex.h"
#include "base/util/timed_average.h"

namespace zova {

enum class OnOffAuto;

enum BlockAcctType : unsigned {
    BLOCK_IO_NONE,  ///< A cookie that is not running.
    BLOCK_IO_READ,
    BLOCK_IO_WRITE,
    BLOCK_IO_FLUSH,
    BLOCK_IO_UNMAP,
    BLOCK_MAX_IOTYPE,
};

/// Owned by the device's request record.
struct BlockAcctCookie {
    int64_t bytes = 0;
    int64_t start_ns = 0;
    BlockAcctType type = BLOCK_IO_NONE;
};

struct BlockAcctStats;

/// The latencies of one interval length.
struct BlockAcctTimedStats {
    BlockAcctStats* stats = nullptr;
    TimedAverage latency[BLOCK_MAX_IOTYPE];
    unsigned interval_length = 0;  ///< In seconds.
};

/// Bin 0 counts latencies below boundary 0, bin i those from boundary i - 1 up to boundary i, and the last
/// bin those from the last boundary on. No bins means the histogram is off.
struct BlockLatencyHistogram {
    std::vector<uint64_t> boundaries;  ///< In ns, strictly increasing.
    std::vector<uint64_t> bins;
};

struct BlockAcctStats {
    ZovaMutex lock;
    uint64_t byte_count[BLOCK_MAX_IOTYPE] = {};
    uint64_t op_count[BLOCK_MAX_IOTYPE] = {};
    uint64_t invalid_count[BLOCK_MAX_IOTYPE] = {};
    uint64_t failed_count[BLOCK_MAX_IOTYPE] = {};
    uint64_t latency_total_ns[BLOCK_MAX_IOTYPE] = {};
    uint64_t merged_count[BLOCK_MAX_IOTYPE] = {};
    int64_t last_access_ns = 0;
    /// Newest first; the records never move.
    std::vector<std::unique_ptr<BlockAcctTimedStats>> intervals;
    bool account_invalid = true;  ///< Invalid requests count as accesses.
    bool account_failed = true;   ///< Failed requests count in latencies, accesses and intervals.
    BlockLatencyHistogram histograms[BLOCK_MAX_IOTYPE];
};

void block_acct_init(BlockAcctStats* stats);
/// An automatic setting keeps the current choice.
void block_acct_setup(BlockAcctStats* stats, OnOffAuto account_invalid, OnOffAuto account_failed);
void block_acct_add_interval(BlockAcctStats* stats, unsigned interval_length);
/// The first interval for null, else the one after `s`, or null.
BlockAcctTimedStats* block_acct_interval_next(BlockAcctStats* stats, BlockAcctTimedStats* s);
void block_acct_cleanup(BlockAcctStats* stats);

void block_acct_start(BlockAcctStats* stats, BlockAcctCookie* cookie, int64_t bytes, BlockAcctType type);
void block_acct_done(BlockAcctStats* stats, BlockAcctCookie* cookie);
void block_acct_failed(BlockAcctStats* stats, BlockAcctCookie* cookie);
/// A request refused before it was issued.
void block_acct_invalid(BlockAcctStats* stats, BlockAcctType type);
void block_acct_merge_done(BlockAcctStats* stats, BlockAcctType type, int num_requests);
int64_t block_acct_idle_time_ns(BlockAcctStats* stats);
/// The average number of requests of `type` in flight over the interval's window.
double block_acct_queue_depth(BlockAcctTimedStats* stats, BlockAcctType type);

/// 0, or -EINVAL with nothing changed when the boundaries do not rise from above 0. None gives one bin.
int block_latency_histogram_set(BlockAcctStats* stats, BlockAcctType type,
                                const std::optional<std::vector<uint64_t>>& boundaries);
void block_latency_histograms_clear(BlockAcctStats* stats);

}  // namespace zova
