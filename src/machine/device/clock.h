// Clocks: a tree of periods that devices hand to each other. A change at a root is pushed down to every clock
// below it, whose owner is told at once. Used under the big lock.

#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/util/callback.h"
#include "base/util/intrusive_list.h"
#include "base/vmstate/field_types.h"
#include "base/zom/object.h"

namespace zova {

struct Device;

inline constexpr char TYPE_CLOCK[] = "clock";

// A period is in units of 2^-32 ns. 0 is a clock that is stopped.

inline constexpr uint64_t CLOCK_PERIOD_1SEC = uint64_t{1'000'000'000} << 32;

constexpr uint64_t clock_period_from_ns(uint64_t ns) { return ns << 32; }
constexpr uint64_t clock_period_from_hz(uint64_t hz) { return hz ? CLOCK_PERIOD_1SEC / hz : 0; }
constexpr uint64_t clock_period_to_hz(uint64_t period) { return period ? CLOCK_PERIOD_1SEC / period : 0; }

/// Also the bits of a callback's mask.
enum ClockEvent : unsigned {
    ClockUpdate = 1,     ///< The period has changed.
    ClockPreUpdate = 2,  ///< It is about to.
};

using ClockCallback = Callback<void(ClockEvent event)>;

struct Clock : Object {
    uint64_t period = 0;
    std::string canonical_path;  ///< For trace events.
    ClockCallback callback;
    unsigned callback_events = 0;
    /// The children's period is this one's times `multiplier`, over `divider`.
    uint32_t multiplier = 1;
    uint32_t divider = 1;
    Clock* source = nullptr;
    ListLink sibling;
    IntrusiveList<Clock, &Clock::sibling> children;  ///< Newest first.
};

extern const VMStateDescription vmstate_clock;

template <>
struct VMStateType<Clock> : VMStateDescribedBy<vmstate_clock> {};

/// A clock of a board, which `parent` holds.
Clock* clock_new(Object* parent, std::string_view name);
void clock_setup_canonical_path(Clock* clk);

void clock_set_callback(Clock* clk, ClockCallback callback, unsigned events);
void clock_clear_callback(Clock* clk);

/// Feeds a clock, which has no source yet, from `source`. No callbacks run.
void clock_set_source(Clock* clk, Clock* source);
/// Takes the clock off its source, if it has one.
void clock_disconnect(Clock* clk);
inline bool clock_has_source(const Clock* clk) { return clk->source != nullptr; }

// Changing a clock reaches its children only with clock_propagate.

/// Returns whether the period has changed.
bool clock_set(Clock* clk, uint64_t period);
inline bool clock_set_hz(Clock* clk, uint64_t hz) { return clock_set(clk, clock_period_from_hz(hz)); }
inline bool clock_set_ns(Clock* clk, uint64_t ns) { return clock_set(clk, clock_period_from_ns(ns)); }
void clock_set_mul_div(Clock* clk, uint32_t multiplier, uint32_t divider);

/// For a clock without a source.
void clock_propagate(Clock* clk);
void clock_set_and_propagate(Clock* clk, uint64_t period);
inline void clock_set_and_propagate_hz(Clock* clk, uint64_t hz) {
    clock_set_and_propagate(clk, clock_period_from_hz(hz));
}

inline uint64_t clock_get(const Clock* clk) { return clk->period; }
inline uint32_t clock_get_hz(const Clock* clk) { return clock_period_to_hz(clk->period); }
inline bool clock_is_enabled(const Clock* clk) { return clk->period != 0; }
std::string clock_display_freq(const Clock* clk);

/// No more than INT64_MAX, so that it can be a timer's delay.
uint64_t clock_ticks_to_ns(const Clock* clk, uint64_t ticks);
/// Wraps as a 64-bit counter does. A stopped clock gives 0.
uint64_t clock_ns_to_ticks(const Clock* clk, uint64_t ns);

// A device's clocks are declared and connected before it is realized.

Clock* zdev_init_clock_out(Device* dev, std::string_view name);
/// `zdev_init_clock_in(s, "pclk", {timer_clock_changed, s}, ClockUpdate)`.
Clock* zdev_init_clock_in(Device* dev, std::string_view name, ClockCallback callback = {}, unsigned events = 0);
/// Shows a clock of `dev` as one of `alias_dev`.
Clock* zdev_alias_clock(Device* dev, std::string_view name, Device* alias_dev, std::string_view alias_name);

Clock* zdev_get_clock_in(Device* dev, std::string_view name);
Clock* zdev_get_clock_out(Device* dev, std::string_view name);
void zdev_connect_clock_in(Device* dev, std::string_view name, Clock* source);

/// For the device layer, when a device is finalised.
void zdev_finalize_clocklist(Device* dev);
/// For the device layer, when a device is unrealized: drops the entries added since it had `kept`. Their clocks'
/// properties stay, for the caller to delete.
void zdev_take_back_clocks(Device* dev, size_t kept);

/// A row of a table of clocks, each of which is named after the member that points at it.
struct ClockPortInitElem {
    const char* name;
    bool is_output;
    Clock** (*member)(Device* dev);
    void (*callback)(Device* dev, ClockEvent event) = nullptr;
    unsigned callback_events = 0;
};

#define ZDEV_CLOCK(Record, member, is_output, ...)                                                               \
    ::zova::ClockPortInitElem {                                                                                  \
#member, is_output, [](::zova::Device * dev) { return &static_cast<Record*>(dev)->member; }, __VA_ARGS__ \
    }
/// May be followed by `hook<callback>` and its events.
#define ZDEV_CLOCK_IN(Record, member, ...) ZDEV_CLOCK(Record, member, false, __VA_ARGS__)
#define ZDEV_CLOCK_OUT(Record, member) ZDEV_CLOCK(Record, member, true)

void zdev_init_clocks(Device* dev, std::span<const ClockPortInitElem> clocks);

}  // namespace zova
