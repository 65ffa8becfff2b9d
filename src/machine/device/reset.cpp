// The list of system reset handlers.

#include "machine/device/reset.h"

#include <algorithm>
#include <list>
#include <utility>

#include "base/util/never_destroyed.h"
#include "schema/run_state_fwd.h"

namespace zova {
namespace {

// Keeps one list of callbacks for the whole program and runs it front to back at each system
// reset, leaving out the entries marked to be skipped when the cause is a snapshot load. A flag
// stays up during the run, so code called by the handlers can ask whether a system reset is in
// progress.
struct ResetHandlerEntry {
    ResetHandler handler;
    bool skip_on_snapshot_load;
};

bool system_reset_running = false;

std::list<ResetHandlerEntry>& reset_handlers() {
    static NeverDestroyed<std::list<ResetHandlerEntry>> handlers;
    return *handlers;
}

}  // namespace

void zova_register_reset(ResetHandler handler) { reset_handlers().push_back({handler, false}); }

void zova_register_reset_skip_snapshot_load(ResetHandler handler) { reset_handlers().push_back({handler, true}); }

void zova_unregister_reset(ResetHandler handler) {
    auto& handlers = reset_handlers();
    const auto found = std::find_if(handlers.begin(), handlers.end(),
                                    [&](const ResetHandlerEntry& entry) { return entry.handler == handler; });
    if (found != handlers.end()) {
        handlers.erase(found);
    }
}

void zova_devices_reset(ShutdownCause cause) {
    // A handler may start another reset, and only the outermost call finds the flag down, so only
    // that call clears it.
    const bool outer = !std::exchange(system_reset_running, true);
    for (auto next = reset_handlers().begin(); next != reset_handlers().end();) {
        // The entry is copied and the iterator advanced before the call, since a handler may erase
        // its own node.
        const ResetHandlerEntry entry = *next++;
        if (!entry.skip_on_snapshot_load || cause != SHUTDOWN_CAUSE_SNAPSHOT_LOAD) {
            entry.handler();
        }
    }
    if (outer) {
        system_reset_running = false;
    }
}

bool zova_devices_resetting() { return system_reset_running; }

}  // namespace zova
