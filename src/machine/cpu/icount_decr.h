// IcountDecr: the one word that every translated block tests before it runs.

#pragma once

#include <atomic>
#include <cstdint>

namespace zova {

/// Generated code reads both halves as one signed word, and leaves when that is negative or, under instruction
/// counting, would become so. A block that may become a region reads `high` alone, and counts its entries down to the
/// next sample of the second tier's hotness in a word of the vCPU's apart from this one (see region_former.h).
struct alignas(4) IcountDecr {
    /// Instructions left. Only the vCPU's own thread counts with it.
    std::atomic<uint16_t> low;
    std::atomic<uint16_t> high;  ///< All ones asks the vCPU to leave at the next block.

    /// `high` stays set until the vCPU takes the request, and every block's test sees it, also that of a block that
    /// counts its entries. Only the vCPU writes `low`: a store of another thread's would race with its count.
    void request_exit() { high.store(0xffff, std::memory_order_release); }
    bool exit_requested() const { return high.load(std::memory_order_acquire) != 0; }
};

static_assert(sizeof(IcountDecr) == 4);

}  // namespace zova
