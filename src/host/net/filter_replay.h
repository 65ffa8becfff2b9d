// The replay filter's link to record/replay, which fills this table while it records or replays.

#pragma once

#include <sys/uio.h>

#include <span>

namespace zova {

struct NetFilter;
/// The filter's entry in the replay layer's table of network filters.
struct ReplayNetState;

struct NetReplayHooks {
    ReplayNetState* (*add)(NetFilter* filter) = [](NetFilter*) -> ReplayNetState* { return nullptr; };
    void (*remove)(ReplayNetState* rns) = [](ReplayNetState*) {};
    /// Logs a packet that the back end sent towards the guest; it reaches the guest when the log says.
    void (*packet_record)(ReplayNetState* rns, unsigned flags, std::span<const iovec> iov) = nullptr;
};
extern constinit NetReplayHooks net_replay_hooks;

}  // namespace zova
