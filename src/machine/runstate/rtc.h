// The guest's date and time, as -rtc sets them, for real-time-clock devices.

#pragma once

#include <cstdint>
#include <ctime>

#include "base/async/clock.h"

namespace zova {

/// The start-up step that applies -rtc.
void configure_rtc();

/// The clock that real-time clocks advance with.
extern ZovaClockType rtc_advance_clock;

/// The guest's time in seconds since 1970, by the realtime, virtual or host clock.
int64_t zova_ref_timedate(ZovaClockType clock);
/// The guest's date and time, `offset` seconds from now.
void rtc_get_date_time(tm* date, int64_t offset);
/// How many seconds `date` is ahead of the guest's time.
int64_t rtc_date_diff_seconds(const tm* date);

}  // namespace zova
