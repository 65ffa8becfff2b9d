// IcountDecr: the one word that every translated block tests before it runs.

#pragma once

#include <atomic>
#include <bit>
#include <cstdint>

namespace zova {

/// Generated code reads both halves as one signed word, and leaves when that is negative or, under instruction
/// counting, would become so. Where the second tier counts entries (a threshold below REGION_SAMPLE_PERIOD), a block
/// that may become a region reads neither: it counts its entries down to the next sample of the tier's hotness in
/// `region_count` (see region_former.h), which an exit request empties too.
struct alignas(4) IcountDecr {
    /// Instructions left. Only the vCPU's own thread counts with it.
    std::atomic<uint16_t> low;
    std::atomic<uint16_t> high;  ///< All ones asks the vCPU to leave at the next block.
    /// In its low half, the entries to the vCPU's next sample, which the test of a block that may become a region
    /// takes one off (a SUB of that 16-bit half), leaving where it was zero. An exit request empties the count and sets
    /// REGION_COUNT_EMPTIED in one store, so that the loop tells a count that the vCPU's entries ran out, a sample,
    /// from one that a request emptied, whenever that request came and however the loop met its steps. Apart from the
    /// word above: a load of it just after a store beside it would wait for that store.
    std::atomic<uint32_t> region_count;

    static constexpr uint32_t REGION_COUNT_EMPTIED = uint32_t{1} << 16;

    /// `high` stays set until the vCPU takes the request, and every block's test sees it or the emptied count. The
    /// count's SUB is no locked instruction: where it reads the count just before another thread empties it, it
    /// writes its own count back, and the request waits in `high` for the count to run out, within a sample period
    /// of entries; the mark stays, so that count is no sample either. Every loop of translated code goes through a
    /// test. Only the vCPU writes `low`: a store of another thread's would race with its count.
    void request_exit() {
        raise_exit_request();
        empty_region_count();
    }
    /// The two steps of request_exit(), in its order. Apart only so that the order's interleavings with the vCPU's
    /// loop can be tested.
    void raise_exit_request() { high.store(0xffff, std::memory_order_release); }
    void empty_region_count() { region_count.store(REGION_COUNT_EMPTIED, std::memory_order_release); }
    bool exit_requested() const { return high.load(std::memory_order_acquire) != 0; }

    /// For the vCPU's own thread: starts the count of entries again at `entries`, with no mark.
    void set_region_count(uint16_t entries) { region_count.store(entries, std::memory_order_relaxed); }
    /// Whether a request has emptied the count since the vCPU last set it.
    bool region_count_emptied() const { return region_count.load(std::memory_order_acquire) & REGION_COUNT_EMPTIED; }
    /// For the vCPU's own thread: starts the count again at `entries`, and returns whether a request had emptied it.
    bool reset_region_count(uint16_t entries) {
        return region_count.exchange(entries, std::memory_order_acq_rel) & REGION_COUNT_EMPTIED;
    }
};

static_assert(sizeof(IcountDecr) == 8);
// Generated code counts in the low half of `region_count`, at its first bytes.
static_assert(std::endian::native == std::endian::little);

}  // namespace zova
