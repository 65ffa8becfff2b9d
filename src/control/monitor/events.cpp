// Events to the protocol monitors. A few kinds that guests can raise at will are limited to one a second: within
// the window after one was sent, later ones are held back and only the newest is sent when the window ends.

#include <glib.h>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/async/lock_guard.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/event.h"
#include "base/zobject/zdict.h"
#include "control/monitor/zmp.h"
#include "machine/cpu/accel.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(monitor_protocol_event_queue, "event=%d data=%p rate=%ld");
ZOVA_TRACE_EVENT(monitor_protocol_event_handler, "event=%d data=%p");
ZOVA_TRACE_EVENT(monitor_protocol_event_emit, "event=%d data=%p");
ZOVA_TRACE_EVENT(monitor_protocol_event_drop, "event=%d mon %p waiting=%zu");

struct MonitorEventConf {
    int64_t rate = 0;  ///< Nanoseconds; 0 for a kind that is never limited.
    /// The member of "data" that tells windows of one kind apart, or null for one window per kind.
    const char* key = nullptr;
};

constexpr auto monitor_event_conf = [] {
    std::array<MonitorEventConf, ZAPI_EVENT__MAX> conf{};
    const auto limit = [&](ZapiEvent event, const char* key) { conf[size_t(event)] = {1'000'000'000, key}; };
    limit(ZAPI_EVENT_WATCHDOG, nullptr);
    limit(ZAPI_EVENT_QUORUM_FAILURE, nullptr);
    limit(ZAPI_EVENT_QUORUM_REPORT_BAD, "node-name");
    limit(ZAPI_EVENT_VSERPORT_CHANGE, "id");
    limit(ZAPI_EVENT_BALLOON_CHANGE, nullptr);
    limit(ZAPI_EVENT_MEMORY_DEVICE_SIZE_CHANGE, "zom-path");
    limit(ZAPI_EVENT_RTC_CHANGE, nullptr);
    return conf;
}();

/// One open window.
struct MonitorEventState {
    ZapiEvent event{};
    Ref<ZDict> data;
    Timer timer;
    /// The newest event held back.
    Ref<ZDict> pending;
};

using EventKey = std::pair<ZapiEvent, std::string>;

/// A state is here exactly while its window is open, and its timer is armed then. Guarded by the core's lock.
std::map<EventKey, std::unique_ptr<MonitorEventState>>& monitor_event_states() {
    static NeverDestroyed<std::map<EventKey, std::unique_ptr<MonitorEventState>>> states;
    return *states;
}

EventKey event_key(ZapiEvent event, const ZDict* data) {
    const char* member = monitor_event_conf[size_t(event)].key;
    const char* value = member && data ? zdict_get_string_opt(data, member) : nullptr;
    return {event, value ? value : ""};
}

ZovaClockType event_clock() { return ztest_enabled() ? ZovaClockType::Virtual : ZovaClockType::Realtime; }

/// With the core's lock held.
void monitor_zapi_event_broadcast(ZapiEvent event, ZDict* dict) {
    trace_monitor_protocol_event_emit(int(event), static_cast<void*>(dict));
    monitor_list_for_each_locked([event, dict](Monitor* mon) {
        if (!mon->is_zmp) {
            return;
        }
        auto* zmp = static_cast<MonitorZmp*>(mon);
        if (zmp->commands.load() == &*zmp_cap_negotiation_commands) {
            return;
        }
        // A client that reads nothing would otherwise hold every event raised from then on.
        if (const size_t waiting = monitor_output_waiting(zmp); waiting > MONITOR_EVENT_BACKLOG_MAX) {
            trace_monitor_protocol_event_drop(int(event), static_cast<void*>(zmp), waiting);
            return;
        }
        zmp_send_response(zmp, dict);
    });
}

void monitor_event_timer_expired(MonitorEventState* state) {
    trace_monitor_protocol_event_handler(int(state->event), static_cast<void*>(state->pending.get()));
    LockGuard guard(monitor_core_lock());
    if (state->pending) {
        const Ref<ZDict> pending = std::move(state->pending);
        monitor_zapi_event_broadcast(state->event, pending.get());
        timer_arm_ns(&state->timer, zova_clock_now_ns(event_clock()) + monitor_event_conf[size_t(state->event)].rate);
        return;
    }
    monitor_event_states().erase(event_key(state->event, state->data.get()));
}

void monitor_zapi_event_queue_no_reenter(ZapiEvent event, ZDict* dict) {
    assert(int(event) >= 0 && int(event) < ZAPI_EVENT__MAX);
    const int64_t rate = monitor_event_conf[size_t(event)].rate;
    trace_monitor_protocol_event_queue(int(event), static_cast<void*>(dict), long(rate));

    LockGuard guard(monitor_core_lock());
    if (rate == 0) {
        monitor_zapi_event_broadcast(event, dict);
        return;
    }
    ZDict* data = zdict_get_dict(dict, "data");
    auto& states = monitor_event_states();
    const EventKey key = event_key(event, data);
    if (const auto found = states.find(key); found != states.end()) {
        found->second->pending = Ref(dict);
        return;
    }
    const int64_t now = zova_clock_now_ns(event_clock());
    monitor_zapi_event_broadcast(event, dict);
    auto state = std::make_unique<MonitorEventState>();
    state->event = event;
    state->data = data ? Ref(data) : Ref<ZDict>();
    MonitorEventState* raw = state.get();
    timer_setup(&raw->timer, event_clock(), SCALE_NS, [raw] { monitor_event_timer_expired(raw); });
    timer_arm_ns(&raw->timer, now + rate);
    states.emplace(key, std::move(state));
}

struct QueuedEvent {
    ZapiEvent event;
    Ref<ZDict> dict;
};

/// An event that delivery itself raises waits for the one being delivered, so no thread takes the core's lock
/// twice. Read through an accessor that is not inlined, because coroutines may move between threads.
[[gnu::noinline]] std::pair<std::deque<QueuedEvent>*, bool*> thread_event_queue() {
    thread_local std::deque<QueuedEvent> queue;
    thread_local bool reentered = false;
    return {&queue, &reentered};
}

}  // namespace

void monitor_zapi_event_queue(ZapiEvent event, ZDict* dict) {
    auto [queue, reentered] = thread_event_queue();
    if (!*reentered) {
        queue->clear();
    }
    queue->push_back({event, Ref(dict)});
    if (*reentered) {
        return;
    }
    *reentered = true;
    while (!queue->empty()) {
        QueuedEvent next = std::move(queue->front());
        queue->pop_front();
        monitor_zapi_event_queue_no_reenter(next.event, next.dict.get());
    }
    *reentered = false;
}

}  // namespace zova
