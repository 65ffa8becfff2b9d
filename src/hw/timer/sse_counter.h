// The system counter of the SSE-300 subsystems: a free-running 64-bit count of its clock's ticks, optionally
// scaled, which the system timers read and ask about.

#pragma once

#include "base/util/notifier.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct Clock;

inline constexpr char TYPE_SSE_COUNTER[] = "sse-counter";

struct SSECounter : SysBusDevice {
    MemoryRegion control_mr;
    MemoryRegion status_mr;
    Clock* clk = nullptr;
    NotifierList listeners;

    uint32_t cntcr = 0;
    uint32_t cntscr = 0;
    uint64_t ns_then = 0;  ///< The virtual time at which the count was last fixed.
    uint64_t ticks_then = 0;
};

inline constexpr ObjectCast<SSECounter> SSE_COUNTER{TYPE_SSE_COUNTER};

/// The count at virtual time `now_ns`.
uint64_t sse_counter_count_at(SSECounter* s, uint64_t now_ns);
/// The virtual time at which the count reaches `count`; a result with its top bit set means never.
uint64_t sse_counter_time_of(SSECounter* s, uint64_t count);
/// `notifier` is told, with no data, whenever the count jumps or its rate changes.
void sse_counter_add_listener(SSECounter* s, Notifier* notifier);

}  // namespace zova
