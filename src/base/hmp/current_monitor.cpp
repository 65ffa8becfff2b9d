// Which monitor each coroutine works for. The table has a lock of its own, because every error report reads it,
// also from paths that hold the locks of the monitors themselves.

#include <unordered_map>

#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/hmp/monitor.h"
#include "base/util/never_destroyed.h"

namespace zova {
namespace {

// Keyed by coroutine, not by thread: a coroutine may resume on another thread and still work for its monitor.
using CoroutineMonitorTable = std::unordered_map<const ZovaCoroutine*, Monitor*>;
constinit ZovaMutex coroutine_monitor_lock;

CoroutineMonitorTable& coroutine_monitor_table() {
    static NeverDestroyed<CoroutineMonitorTable> table;
    return *table;
}

Monitor* monitor_of(const ZovaCoroutine* co) {
    LockGuard guard(coroutine_monitor_lock);
    const auto found = coroutine_monitor_table().find(co);
    return found == coroutine_monitor_table().end() ? nullptr : found->second;
}

}  // namespace

Monitor* monitor_cur() { return monitor_of(zova_coroutine_self()); }

bool monitor_cur_is_zmp() {
    const Monitor* mon = monitor_cur();
    return mon && monitor_is_zmp(mon);
}

Monitor* monitor_bind_to_coroutine(ZovaCoroutine* co, Monitor* mon) {
    Monitor* previous = monitor_cur();
    LockGuard guard(coroutine_monitor_lock);
    if (mon) {
        coroutine_monitor_table()[co] = mon;
    } else {
        coroutine_monitor_table().erase(co);
    }
    return previous;
}

CurrentMonitorScope::CurrentMonitorScope(Monitor* mon)
    : previous_(monitor_bind_to_coroutine(zova_coroutine_self(), mon)) {}

CurrentMonitorScope::~CurrentMonitorScope() { monitor_bind_to_coroutine(zova_coroutine_self(), previous_); }

}  // namespace zova
