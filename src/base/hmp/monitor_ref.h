// MonitorRef: holds the monitor of a command for what outlives the command, such as the completion of a request
// that the command started. A monitor that ends lets go of its references, which then hold none.

#pragma once

#include <optional>

#include "base/async/mutex.h"
#include "base/hmp/monitor.h"
#include "base/util/ref.h"

namespace zova {

/// Shared by a monitor and the references to it.
struct MonitorAnchor : RefCounted<MonitorAnchor> {
    explicit MonitorAnchor(Monitor* target) : mon(target) {}

    /// Held while the monitor is used through a reference, and while the monitor ends.
    ZovaMutex lock;
    /// Null once the monitor has ended.
    Monitor* mon;
};

/// The anchor that a monitor keeps for its references. Defined by the monitors.
MonitorAnchor* monitor_anchor(Monitor* mon);

/// Called as the monitor ends, before any of its state goes: waits until no reference uses it, and leaves its
/// references holding none.
void monitor_anchor_detach(MonitorAnchor* anchor);

class MonitorRef {
public:
    MonitorRef() = default;
    /// `mon` may be null.
    explicit MonitorRef(Monitor* mon);

    /// The caller's current monitor, or none.
    static MonitorRef current() { return MonitorRef(monitor_cur()); }

private:
    friend class MonitorRefScope;
    Ref<MonitorAnchor> anchor_;
};

/// For a scope, the monitor of a reference is the current one of the running coroutine or thread and does not end
/// meanwhile. When that monitor has ended, or the reference holds none, there is no current monitor.
class MonitorRefScope {
public:
    explicit MonitorRefScope(const MonitorRef& ref);
    MonitorRefScope(const MonitorRefScope&) = delete;
    MonitorRefScope& operator=(const MonitorRefScope&) = delete;
    ~MonitorRefScope();

private:
    MonitorAnchor* anchor_;
    std::optional<CurrentMonitorScope> current_;
};

}  // namespace zova
