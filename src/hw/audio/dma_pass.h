// One pass of a sound card's DMA: the samples that a voice call or a codec's tick moves between the card and guest
// memory, in pieces, within a small budget of memory map changes, and the hold that a channel whose pass changed
// the map keeps before its next.

#pragma once

#include <algorithm>
#include <cstdint>

#include "base/async/clock.h"
#include "machine/memory/map_budget.h"
#include "machine/memory/memory_region.h"

namespace zova {

/// What a DMA channel of a sound card keeps from one pass to the next: the virtual time before which it moves
/// nothing, after a pass that changed the memory map. It paces the host's work and is not saved; a loaded channel
/// starts without a hold.
struct AudioDmaHold {
    int64_t until_ns = 0;
};

/// A sound card's passes come again every few milliseconds for as long as the guest lets the stream run, so what
/// they may cost is small beside the time they serve, whatever the tick: a buffer in a device whose written words
/// change the memory map (a flash switching its mode) gets one word, and the channel then holds back for a second
/// of virtual time. Pieces start at one word and double while they leave the map as it was, so that a pass within
/// RAM still takes few of them. Not thread-safe; a pass lives on the stack of the call it serves.
class AudioDmaPass {
public:
    /// Map changes that a pass may set off before it stops: those of one word written into a flash.
    static constexpr uint64_t MAP_CHANGES = 2;
    static constexpr uint32_t FIRST_PIECE = 4;
    static constexpr int64_t HOLD_NS = 1'000'000'000;

    /// `largest` is the most that one piece may hold (the caller's buffer); `hold` is the channel's.
    AudioDmaPass(uint32_t largest, AudioDmaHold* hold)
        : largest_(std::max(largest, FIRST_PIECE)),
          hold_(hold),
          now_(zova_clock_now_ns(ZovaClockType::Virtual)),
          held_(now_ < hold->until_ns) {}

    /// Whether the pass may move another piece.
    bool more() const { return !held_ && !budget_.spent(); }

    /// The size of the next piece, for `wanted` bytes still to move.
    uint32_t piece(uint32_t wanted) const { return std::min(wanted, size_); }

    /// After each piece: one that changed nothing lets the next be twice as large; one that changed the map keeps
    /// the next to a word.
    void moved() {
        const uint64_t now = memory_map_generation();
        size_ = now == seen_ ? std::min(size_ * 2, largest_) : FIRST_PIECE;
        if (now != seen_) {
            hold_->until_ns = now_ + HOLD_NS;
        }
        seen_ = now;
    }

private:
    MemoryMapBudget budget_{MAP_CHANGES};
    uint64_t seen_ = memory_map_generation();
    uint32_t size_ = FIRST_PIECE;
    uint32_t largest_;
    AudioDmaHold* hold_;
    int64_t now_;
    bool held_;
};

}  // namespace zova
