// The watchdog action: the WATCHDOG event, then the reset, power-down, stop or NMI that the user chose.

#include "hw/watchdog/watchdog.h"
#include "base/util/error_report.h"

#include <cstdio>
#include <cstdlib>

#include "base/util/error.h"
#include "machine/device/interfaces.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"

namespace zova {

WatchdogAction watchdog_get_action() { return on_watchdog; }

void watchdog_perform_action() {
    const WatchdogAction action = on_watchdog;
    switch (action) {
    case WATCHDOG_ACTION_RESET:
        zapi_event_emit_watchdog(action);
        zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        break;
    case WATCHDOG_ACTION_SHUTDOWN:
        zapi_event_emit_watchdog(action);
        zova_system_powerdown_request();
        break;
    case WATCHDOG_ACTION_POWEROFF: zapi_event_emit_watchdog(action); exit(0);
    case WATCHDOG_ACTION_PAUSE:
        // The stop is prepared before the event, so that a monitor client that sees the event finds the VM
        // stopping.
        vmstop_request_prepare();
        zapi_event_emit_watchdog(action);
        vmstop_request(RUN_STATE_WATCHDOG);
        break;
    case WATCHDOG_ACTION_DEBUG:
        zapi_event_emit_watchdog(action);
        error_print_fmt("watchdog: timer fired\n");
        break;
    case WATCHDOG_ACTION_NONE: zapi_event_emit_watchdog(action); break;
    case WATCHDOG_ACTION_INJECT_NMI:
        zapi_event_emit_watchdog(action);
        nmi_monitor_handle(0, nullptr);
        break;
    default: abort();
    }
}

}  // namespace zova
