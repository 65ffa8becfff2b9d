// The minimum, average and maximum of a value over a sliding interval, kept without storing samples.
//
// Two windows, staggered by half a period, each collect every value; the one that has run longest is reported,
// so what is reported always covers between 2/3 and 4/3 of the requested interval. The owner serialises use.

#pragma once

#include <cstdint>

#include "base/async/clock.h"

namespace zova {

struct TimedAverageWindow {
    uint64_t min = UINT64_MAX;  ///< All ones while empty.
    uint64_t max = 0;
    uint64_t sum = 0;
    uint64_t count = 0;
    int64_t expiration = 0;  ///< The clock's time, in ns.
};

struct TimedAverage {
    uint64_t period = 0;  ///< In ns: 4/3 of the requested interval.
    TimedAverageWindow windows[2];
    unsigned current = 0;  ///< The window that is reported.
    ZovaClockType clock_type = ZovaClockType::Realtime;
};

void timed_average_setup(TimedAverage* ta, ZovaClockType clock_type, uint64_t period);
void timed_average_account(TimedAverage* ta, uint64_t value);

// Each of these is 0 while the reported window is empty.
uint64_t timed_average_min(TimedAverage* ta);
uint64_t timed_average_avg(TimedAverage* ta);
uint64_t timed_average_max(TimedAverage* ta);
/// `elapsed`, when given, receives the time in ns that the reported window has covered.
uint64_t timed_average_sum(TimedAverage* ta, uint64_t* elapsed);

}  // namespace zova
