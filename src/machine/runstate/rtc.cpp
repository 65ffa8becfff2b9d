// The guest's date and time.

#include "machine/runstate/rtc.h"

#include <optional>

#include "base/options/command_line.h"
#include "base/options/config.h"
#include "base/util/assertions.h"
#include "base/util/strings.h"
#include "base/zom/property.h"
#include "machine/runstate/hooks.h"

namespace zova {

// Keeps the guest's wall-clock time as an offset from the host's clocks. configure_rtc must run
// first: it samples the host and realtime clocks, then lets the option parsers below shift the
// starting point and choose the clock. zova_ref_timedate later applies those samples to a fresh
// reading, and the two date functions convert its result to or from a calendar date, in local time
// or UTC by rtc_base_kind.
ZovaClockType rtc_advance_clock = ZovaClockType::Host;

namespace {

enum class RtcBase { Utc, LocalTime, FixedDate };

RtcBase rtc_base_kind = RtcBase::Utc;
/// In seconds: the guest's time at start-up, the realtime clock then, and how far the host was ahead of the guest.
int64_t rtc_start_seconds, rtc_realtime_at_start, rtc_host_minus_start;

constexpr ZovaOptDesc rtc_params[] = {{"base"}, {"clock"}, {"driftfix"}};
constinit ZovaOptsGroup rtc_opts{.name = "rtc", .merge_lists = true, .desc = rtc_params};
const CommandLineOption rtc_option{"rtc", &rtc_opts};

int64_t clock_seconds(ZovaClockType clock) { return zova_clock_now_ns(clock) / NANOSECONDS_PER_SECOND; }

std::optional<int64_t> parse_date(const char* text) {
    tm date = {};
    const int fields = sscanf(text, "%9d-%9d-%9dT%9d:%9d:%9d", &date.tm_year, &date.tm_mon, &date.tm_mday,
                              &date.tm_hour, &date.tm_min, &date.tm_sec);
    if (fields < 3) {
        return std::nullopt;
    }
    if (fields < 6) {
        // Four or five fields are a cut-off time: the parts read are dropped, so
        // '2006-06-17T16:01' means midnight.
        date.tm_hour = date.tm_min = 0;
    }
    // A tm counts years from 1900 and months from 0: 2006-06 becomes 106 and 5.
    date.tm_year -= 1900;
    date.tm_mon -= 1;
    return tm_to_epoch_seconds(date);
}

void set_base(const char* text) {
    if (text == std::string_view("utc")) {
        rtc_base_kind = RtcBase::Utc;
    } else if (text == std::string_view("localtime")) {
        rtc_base_kind = RtcBase::LocalTime;
        run_control_hooks.replay_add_blocker("-rtc base=localtime");
    } else if (const std::optional<int64_t> start = parse_date(text)) {
        rtc_base_kind = RtcBase::FixedDate;
        // Must come before the next assignment, which overwrites the host time read at start-up.
        // With the host at 1000 and a base of 400, the difference is 600; ten seconds later the
        // host clock gives 1010 - 600 = 410.
        rtc_host_minus_start = rtc_start_seconds - *start;
        rtc_start_seconds = *start;
    } else {
        error_report_msg("invalid datetime format");
        error_print_fmt("valid formats: '2006-06-17T16:01:21' or '2006-06-17'\n");
        exit(EXIT_FAILURE);
    }
}

// `text` has to be zero-terminated, since only its pointer is passed on; both callers give views
// of C strings.
[[noreturn]] void refuse_value(std::string_view text) { error_report_fatal("invalid option value '%s'", text.data()); }

ZovaClockType parse_clock(std::string_view text) {
    if (text == "host") {
        return ZovaClockType::Host;
    }
    if (text == "rt") {
        return ZovaClockType::Realtime;
    }
    if (text == "vm") {
        return ZovaClockType::Virtual;
    }
    refuse_value(text);
}

void set_drift_fix(std::string_view text) {
    if (text == "slew") {
        object_register_sugar_prop("mc146818rtc", "lost_tick_policy", "slew", false);
    } else if (text != "none") {
        refuse_value(text);
    }
}

}  // namespace

void configure_rtc() {
    const ZovaOpts* opts = zova_find_opts_singleton("rtc");
    LocScope location(opts->loc);
    rtc_start_seconds = clock_seconds(ZovaClockType::Host);
    rtc_realtime_at_start = clock_seconds(ZovaClockType::Realtime);
    if (const char* base = zova_opt_value(opts, "base")) {
        set_base(base);
    }
    if (const char* clock = zova_opt_value(opts, "clock")) {
        rtc_advance_clock = parse_clock(clock);
    }
    if (const char* drift_fix = zova_opt_value(opts, "driftfix")) {
        set_drift_fix(drift_fix);
    }
}

int64_t zova_ref_timedate(ZovaClockType clock) {
    const int64_t seconds = clock_seconds(clock);
    switch (clock) {
    // For a base of 400 and realtime 50 at start-up, a reading of 60 gives 60 - 50 + 400 = 410.
    case ZovaClockType::Realtime: return seconds - rtc_realtime_at_start + rtc_start_seconds;
    case ZovaClockType::Virtual: return seconds + rtc_start_seconds;
    case ZovaClockType::Host: return seconds - rtc_host_minus_start;
    default: assert_not_reached();
    }
}

void rtc_get_date_time(tm* date, int64_t offset) {
    const time_t seconds = zova_ref_timedate(rtc_advance_clock) + offset;
    if (!(rtc_base_kind == RtcBase::LocalTime ? localtime_r(&seconds, date) : gmtime_r(&seconds, date))) {
        // The guest has set a year that does not fit.
        *date = {.tm_mday = 1};
    }
}

int64_t rtc_date_diff_seconds(const tm* date) {
    // mktime normalizes the tm it is given, so it works on a copy; a tm_isdst of -1 makes it work
    // out daylight saving itself.
    tm local = *date;
    local.tm_isdst = -1;
    const int64_t seconds = rtc_base_kind == RtcBase::LocalTime ? mktime(&local) : tm_to_epoch_seconds(*date);
    return seconds - zova_ref_timedate(ZovaClockType::Host);
}

}  // namespace zova
