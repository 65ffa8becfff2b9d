// The "clock" type, the propagation of periods, and the clocks that a device declares.

#include "machine/device/clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/numbers.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/device.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(clock_set, "'%s', %luHz->%luHz");
ZOVA_TRACE_EVENT(clock_propagate, "'%s'");
ZOVA_TRACE_EVENT(clock_update, "'%s', src='%s', val=%luHz cb=%d");
ZOVA_TRACE_EVENT(clock_set_source, "'%s', src='%s'");
ZOVA_TRACE_EVENT(clock_disconnect, "'%s'");
ZOVA_TRACE_EVENT(clock_set_mul_div, "'%s', mul: %u -> %u, div: %u -> %u");

using uint128_t = unsigned __int128;

uint64_t child_period(const Clock* clk) { return uint128_t{clk->period} * clk->multiplier / clk->divider; }

void clock_notify(Clock* clk, ClockEvent event) {
    if (clk->callback && (clk->callback_events & event)) {
        clk->callback(event);
    }
}

void clock_propagate_period(Clock* clk, bool call_callbacks) {
    const uint64_t period = child_period(clk);
    for (Clock* child : clk->children) {
        if (child->period == period) {
            continue;
        }
        if (call_callbacks) {
            clock_notify(child, ClockPreUpdate);
        }
        child->period = period;
        trace_clock_update(child->canonical_path, clk->canonical_path, clock_period_to_hz(period), call_callbacks);
        if (call_callbacks) {
            clock_notify(child, ClockUpdate);
        }
        clock_propagate_period(child, call_callbacks);
    }
}

}  // namespace

void clock_disconnect(Clock* clk) {
    if (Clock* source = std::exchange(clk->source, nullptr)) {
        trace_clock_disconnect(clk->canonical_path);
        source->children.remove(clk);
    }
}

namespace {

void clock_finalize(Clock* clk) {
    for (Clock* child : clk->children) {
        clock_disconnect(child);
    }
    clock_disconnect(clk);
}

const TypeRegistration<Clock> clock_type{{
    .name = TYPE_CLOCK,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<clock_finalize>,
}};

int clock_pre_load(Clock* clk) {
    clk->multiplier = clk->divider = 1;
    return 0;
}

bool muldiv_needed(Clock* clk) { return clk->multiplier != 1 || clk->divider != 1; }

int muldiv_post_load(Clock* clk, int) {
    if (clk->divider == 0) {
        clk->divider = 1;
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField muldiv_fields[] = {VMSTATE(Clock, multiplier), VMSTATE(Clock, divider)};
constexpr VMStateDescription muldiv_vmstate{
    .name = "clock/muldiv",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<muldiv_post_load>,
    .needed = hook<muldiv_needed>,
    .fields = muldiv_fields,
};

constexpr VMStateField clock_fields[] = {VMSTATE(Clock, period)};
constexpr const VMStateDescription* clock_subsections[] = {&muldiv_vmstate};

NamedClockList& zdev_init_clocklist(Device* dev, std::string_view name, bool output) {
    assert(!name.empty());
    assert(!dev->realized);
    return dev->clocks.emplace_front(NamedClockList{.name = std::string(name), .output = output});
}

const NamedClockList* find_clock(const Device* dev, std::string_view name) {
    const auto found =
        std::find_if(dev->clocks.begin(), dev->clocks.end(), [&](const auto& entry) { return entry.name == name; });
    return found == dev->clocks.end() ? nullptr : &*found;
}

Clock* get_clock(Device* dev, std::string_view name, bool output) {
    const NamedClockList* entry = find_clock(dev, name);
    if (!entry) {
        error_report_msg(output ? "Can not find clock-out '%s' for device type '%s'"
                                : "Can not find clock-in '%s' for device type '%s'",
                         std::string(name).c_str(), object_get_typename(dev));
        abort();
    }
    assert(entry->output == output);
    return entry->clock;
}

}  // namespace

constexpr VMStateDescription vmstate_clock{
    .name = TYPE_CLOCK,
    .pre_load = hook<clock_pre_load>,
    .fields = clock_fields,
    .subsections = clock_subsections,
};

Clock* clock_new(Object* parent, std::string_view name) {
    const auto clk = Ref<Clock>::adopt(object_new<Clock>(TYPE_CLOCK));
    object_property_add_child(parent, name, clk.get());
    clock_setup_canonical_path(clk.get());
    return clk.get();
}

void clock_setup_canonical_path(Clock* clk) { clk->canonical_path = object_get_canonical_path(clk); }

void clock_set_callback(Clock* clk, ClockCallback callback, unsigned events) {
    clk->callback = callback;
    clk->callback_events = events;
}

void clock_clear_callback(Clock* clk) { clock_set_callback(clk, nullptr, 0); }

void clock_set_source(Clock* clk, Clock* source) {
    assert(!clk->source);
    trace_clock_set_source(clk->canonical_path, source->canonical_path);
    clk->period = child_period(source);
    source->children.push_front(clk);
    clk->source = source;
    clock_propagate_period(clk, false);
}

bool clock_set(Clock* clk, uint64_t period) {
    if (clk->period == period) {
        return false;
    }
    trace_clock_set(clk->canonical_path, clock_period_to_hz(clk->period), clock_period_to_hz(period));
    clk->period = period;
    return true;
}

void clock_set_mul_div(Clock* clk, uint32_t multiplier, uint32_t divider) {
    assert(divider != 0);
    trace_clock_set_mul_div(clk->canonical_path, clk->multiplier, multiplier, clk->divider, divider);
    clk->multiplier = multiplier;
    clk->divider = divider;
}

void clock_propagate(Clock* clk) {
    assert(!clk->source);
    trace_clock_propagate(clk->canonical_path);
    clock_propagate_period(clk, true);
}

void clock_set_and_propagate(Clock* clk, uint64_t period) {
    if (clock_set(clk, period)) {
        clock_propagate(clk);
    }
}

std::string clock_display_freq(const Clock* clk) { return format_freq_si(clock_get_hz(clk)); }

uint64_t clock_ticks_to_ns(const Clock* clk, uint64_t ticks) {
    return std::min<uint128_t>(uint128_t{ticks} * clk->period >> 32, INT64_MAX);
}

uint64_t clock_ns_to_ticks(const Clock* clk, uint64_t ns) {
    return clk->period ? (uint128_t{ns} << 32) / clk->period : 0;
}

Clock* zdev_init_clock_out(Device* dev, std::string_view name) {
    return zdev_init_clocklist(dev, name, true).clock = clock_new(dev, name);
}

Clock* zdev_init_clock_in(Device* dev, std::string_view name, ClockCallback callback, unsigned events) {
    Clock* clk = zdev_init_clocklist(dev, name, false).clock = clock_new(dev, name);
    object_ref(clk);  // So that the callback can be removed when the device is finalised.
    clock_set_callback(clk, callback, events);
    return clk;
}

Clock* zdev_alias_clock(Device* dev, std::string_view name, Device* alias_dev, std::string_view alias_name) {
    const NamedClockList* original = find_clock(dev, name);
    assert(original);
    NamedClockList& entry = zdev_init_clocklist(alias_dev, alias_name, original->output);
    entry.alias = true;
    entry.clock = original->clock;
    object_ref(entry.clock);
    object_property_add_link(alias_dev, alias_name, TYPE_CLOCK, &entry.clock, nullptr, OBJ_PROP_LINK_STRONG);
    return entry.clock;
}

Clock* zdev_get_clock_in(Device* dev, std::string_view name) { return get_clock(dev, name, false); }

Clock* zdev_get_clock_out(Device* dev, std::string_view name) { return get_clock(dev, name, true); }

void zdev_connect_clock_in(Device* dev, std::string_view name, Clock* source) {
    assert(!dev->realized);
    clock_set_source(zdev_get_clock_in(dev, name), source);
}

void zdev_finalize_clocklist(Device* dev) { zdev_take_back_clocks(dev, 0); }

void zdev_take_back_clocks(Device* dev, size_t kept) {
    // The newest are first.
    while (dev->clocks.size() > kept) {
        const NamedClockList& entry = dev->clocks.front();
        if (!entry.output && !entry.alias) {
            clock_clear_callback(entry.clock);
            object_unref(entry.clock);
        }
        dev->clocks.pop_front();
    }
}

void zdev_init_clocks(Device* dev, std::span<const ClockPortInitElem> clocks) {
    for (const ClockPortInitElem& port : clocks) {
        const ClockCallback callback = port.callback ? ClockCallback(port.callback, dev) : nullptr;
        *port.member(dev) = port.is_output ? zdev_init_clock_out(dev, port.name)
                                           : zdev_init_clock_in(dev, port.name, callback, port.callback_events);
    }
}

}  // namespace zova
