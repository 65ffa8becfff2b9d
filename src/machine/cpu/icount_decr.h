// IcountDecr: the one word that every translated block tests before it runs.

#pragma once

#include <atomic>
#include <cstdint>

namespace zova {

/// Generated code reads both halves as one signed word, and leaves when that is negative or, under instruction
/// counting, would become so.
struct alignas(4) IcountDecr {
    uint16_t low;                ///< Instructions left. Only the vCPU's own thread uses it.
    std::atomic<uint16_t> high;  ///< All ones asks the vCPU to leave at the next block.

    void request_exit() { high.store(0xffff, std::memory_order_release); }
    bool exit_requested() const { return high.load(std::memory_order_acquire) != 0; }
};

static_assert(sizeof(IcountDecr) == 4);

}  // namespace zova
