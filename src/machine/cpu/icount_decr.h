// IcountDecr: the one word that every translated block tests before it runs.

#pragma once

#include <atomic>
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
    /// Entries to the vCPU's next sample, which the test of a block that may become a region takes one off, leaving
    /// where it was zero. Apart from the word above: a load of it just after a store beside it would wait for that
    /// store.
    std::atomic<uint16_t> region_count;
    /// Set with `high` by the vCPU thread's timer of the tier's samples, where the tier samples by time, to the timer's
    /// periods that ran out since the loop last took them: the block whose test then leaves takes them all (see
    /// region_former.h).
    std::atomic<uint16_t> sample_due;

    /// `high` stays set until the vCPU takes the request, and every block's test sees it or the emptied count. The
    /// count's SUB is no locked instruction: where it reads the count just before another thread empties it, it
    /// writes its own count back, and the request waits in `high` for the count to run out, within a sample period
    /// of entries. Every loop of translated code goes through a test. Only the vCPU writes `low`: a store of another
    /// thread's would race with its count.
    void request_exit() {
        raise_exit_request();
        empty_region_count();
    }
    /// The two steps of request_exit(), in its order. Apart only so that the order's interleavings with the vCPU's
    /// loop can be tested.
    void raise_exit_request() { high.store(0xffff, std::memory_order_release); }
    void empty_region_count() { region_count.store(0, std::memory_order_release); }
    bool exit_requested() const { return high.load(std::memory_order_acquire) != 0; }
};

static_assert(sizeof(IcountDecr) == 8);

}  // namespace zova
