// The replay filter's link to record/replay, which fills this table while it records or replays.

#pragma once

#include <sys/uio.h>

#include <span>

namespace zova {

struct NetFilter;
/// The filter's entry in the replay layer's table of network filters.
struct ReplayNetHandle;

struct NetReplayHooks {
    ReplayNetHandle* (*add)(NetFilter* filter) = [](NetFilter*) -> ReplayNetHandle* { return nullptr; };
    void (*remove)(ReplayNetHandle* rns) = [](ReplayNetHandle*) {};
    /// Logs a packet that the back end sent towards the guest; it reaches the guest when the log says.
    void (*packet_record)(ReplayNetHandle* rns, unsigned flags, std::span<const iovec> iov) = nullptr;
};
extern constinit NetReplayHooks net_replay_hooks;

}  // namespace zova
