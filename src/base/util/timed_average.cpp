// Timed averages over two staggered windows.

#include "base/util/timed_average.h"

#include <algorithm>
#include <cassert>

namespace zova {
namespace {

void window_reset(TimedAverageWindow* w) {
    const int64_t expiration = w->expiration;
    *w = {};
    w->expiration = expiration;
}

/// Clears the windows that have expired, moving each on by whole periods, and picks the one to report.
TimedAverageWindow* update_expiration(TimedAverage* ta, uint64_t* elapsed) {
    assert(ta->period != 0);
    const int64_t now = zova_clock_now_ns(ta->clock_type);
    const auto period = static_cast<int64_t>(ta->period);
    for (TimedAverageWindow& w : ta->windows) {
        if (w.expiration <= now) {
            window_reset(&w);
            w.expiration = now + period - (now - w.expiration) % period;
        }
    }
    ta->current = ta->windows[0].expiration < ta->windows[1].expiration ? 0 : 1;
    TimedAverageWindow* current = &ta->windows[ta->current];
    if (elapsed) {
        *elapsed = static_cast<uint64_t>(now - (current->expiration - period));
    }
    return current;
}

}  // namespace

void timed_average_setup(TimedAverage* ta, ZovaClockType clock_type, uint64_t period) {
    const int64_t now = zova_clock_now_ns(clock_type);
    *ta = {};
    ta->clock_type = clock_type;
    ta->period = period * 4 / 3;
    ta->windows[0].expiration = now + static_cast<int64_t>(period * 4 / 6);
    ta->windows[1].expiration = now + static_cast<int64_t>(period * 4 / 3);
}

void timed_average_account(TimedAverage* ta, uint64_t value) {
    update_expiration(ta, nullptr);
    for (TimedAverageWindow& w : ta->windows) {
        w.sum += value;
        w.count++;
        w.min = std::min(w.min, value);
        w.max = std::max(w.max, value);
    }
}

uint64_t timed_average_min(TimedAverage* ta) {
    const TimedAverageWindow* w = update_expiration(ta, nullptr);
    return w->count ? w->min : 0;
}

uint64_t timed_average_avg(TimedAverage* ta) {
    const TimedAverageWindow* w = update_expiration(ta, nullptr);
    return w->count ? w->sum / w->count : 0;
}

uint64_t timed_average_max(TimedAverage* ta) { return update_expiration(ta, nullptr)->max; }

uint64_t timed_average_sum(TimedAverage* ta, uint64_t* elapsed) { return update_expiration(ta, elapsed)->sum; }

}  // namespace zova
