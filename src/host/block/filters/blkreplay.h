// The block replay filter's link to record/replay, which fills this table while it records or replays.

#pragma once

#include <cstdint>

namespace zova {

struct BottomHalf;

struct BlockReplayHooks {
    /// The id of the next request, in the order they are issued; 0 while no log is kept.
    uint64_t (*next_request_id)() = [] { return uint64_t{0}; };
    /// Runs the completion's bottom half when the log says; by default it is scheduled at once.
    void (*queue_completion)(BottomHalf* bh, uint64_t id) = nullptr;
    /// Whether record or replay queues events, whose order a drain of every node must then leave alone.
    bool (*events_queued)() = [] { return false; };
    /// For a wait of this thread on what queued events complete: runs them now, in the log's order. The thread
    /// that would otherwise run them may be this one, or may need a lock that this one holds.
    void (*run_queued_events)() = [] {};
};
extern constinit BlockReplayHooks block_replay_hooks;

}  // namespace zova
