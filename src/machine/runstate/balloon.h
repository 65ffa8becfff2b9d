// The one active memory balloon, as the monitor's "balloon" and "query-balloon" commands reach it.

#pragma once

#include <cstdint>

namespace zova {

struct BalloonInfo;

using BalloonEvent = void (*)(void* opaque, uint64_t target);
using BalloonStatus = void (*)(void* opaque, BalloonInfo* info);

/// Returns -1 when a balloon is already registered.
int balloon_handler_register(BalloonEvent event, BalloonStatus status, void* opaque);
/// Only the balloon that registered with `opaque` is cleared.
void balloon_handler_clear(void* opaque);

}  // namespace zova
