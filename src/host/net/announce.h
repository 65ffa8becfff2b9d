// Self-announcement: the cards send broadcast RARP frames from their addresses, several times with
// growing gaps, so that switches learn where they now are. Main loop thread, big lock held.

#pragma once

#include <memory>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/callback.h"
#include "schema/net.h"

namespace zova {

struct AnnounceTimer {
    std::unique_ptr<Timer> tm;
    AnnounceParameters params;
    ZovaClockType type = ZovaClockType::Realtime;
    int64_t round = 0;
};

/// Stops the timer and arms nothing; the next rounds come from zova_announce_timer_step().
void zova_announce_timer_reset(AnnounceTimer* timer, const AnnounceParameters& params, ZovaClockType type,
                               Callback<void()> callback);
/// Arms the next round and answers its delay in milliseconds.
int64_t zova_announce_timer_step(AnnounceTimer* timer);
/// With `free_named`, a timer listed under its id is also forgotten and freed.
void zova_announce_timer_del(AnnounceTimer* timer, bool free_named);
/// Runs the first round at once, when there are rounds.
void zova_announce_self(AnnounceTimer* timer, const AnnounceParameters& params);

/// What self-announcement asks of the migration layer, which fills it at start-up.
struct AnnounceHooks {
    /// The self-announcement settings among the migration parameters; without migration, their defaults.
    AnnounceParameters (*migration_params)() = [] {
        return AnnounceParameters{.initial = 50, .max = 550, .rounds = 5, .step = 100};
    };
};

extern constinit AnnounceHooks announce_hooks;

}  // namespace zova
