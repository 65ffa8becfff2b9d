// The machine's run state, who is told when it changes, and the requests that the main loop carries out.
// Any thread may read the state. Everything else needs the big lock unless it says otherwise.

#pragma once

#include <sys/types.h>

#include <optional>
#include <span>

#include "base/util/callback.h"
#include "base/util/notifier.h"
#include "schema/run_state_fwd.h"

namespace zova {

struct Error;

RunState runstate_get();
inline bool runstate_is(RunState state) { return runstate_get() == state; }
inline bool runstate_running() { return runstate_is(RUN_STATE_RUNNING); }
/// Whether the machine cannot continue without a reset.
bool runstate_requires_reset();
/// Copies the current state's name, with its terminating zero, when that fits; false when it does not.
bool runstate_name_copy(std::span<char> buffer);

/// Whether the current state may be followed by `state`.
bool runstate_can_change_to(RunState state);
/// Aborts if that is not so. This only records the state; vm_control.h stops and starts the machine.
void runstate_set(RunState state);

struct VMStateChangeEntry;
using VMStateChangeHandler = Callback<void(bool running, RunState state)>;

/// `vm_state_change_handler_add({uart_vm_state_changed, s})`. Handlers are called in ascending order of
/// priority when the machine starts and in descending order when it stops. One may remove itself.
VMStateChangeEntry* vm_state_change_handler_add_prio(VMStateChangeHandler handler, int priority);
inline VMStateChangeEntry* vm_state_change_handler_add(VMStateChangeHandler handler) {
    return vm_state_change_handler_add_prio(handler, 0);
}
void vm_state_change_handler_remove(VMStateChangeEntry* entry);
void vm_state_notify(bool running, RunState state);

// Requests. Each only takes a note and wakes the main loop.

inline bool shutdown_caused_by_guest(ShutdownCause cause) { return cause > SHUTDOWN_CAUSE_HOST_UI; }

enum class WakeupReason { None, Rtc, PmTimer, Other };

void zova_system_reset_request(ShutdownCause cause);
void zova_system_shutdown_request(ShutdownCause cause);
/// Presses the power button.
void zova_system_powerdown_request();
void zova_system_suspend_request();
void zova_system_wakeup_request(WakeupReason reason, Error** errp);
/// Stops the machine for the debugger.
void zova_system_debug_request();
/// For the handler of a termination signal. Returns true, and asks for nothing, when one has come before: the
/// first could not end the process, and the handler then ends it at once.
bool zova_system_killed(int signal, pid_t sender);

/// Any thread may call these, as a pair. What it does in between is complete before anyone sees the request.
void vmstop_request_prepare();
void vmstop_request(RunState state);
/// Takes the pending stop request, if there is one.
bool vmstop_request_take(RunState* state);

/// SHUTDOWN_CAUSE_NONE when there is no such request.
ShutdownCause pending_reset_get();
ShutdownCause pending_shutdown_get();

/// Resets the machine here and now. The vCPUs are paused.
void system_reset_run(ShutdownCause cause);

void wakeup_reason_set_enabled(WakeupReason reason, bool enabled);
void wakeup_suspend_support_enable();
bool wakeup_suspend_support_get();

void suspend_notifier_add(Notifier* notifier);
/// Its data is a WakeupReason*.
void wakeup_notifier_add(Notifier* notifier);
void powerdown_notifier_add(Notifier* notifier);
/// Its data is a ShutdownCause*.
void shutdown_notifier_add(Notifier* notifier);
/// Runs when the process exits, whichever thread makes it.
void exit_notifier_add(Notifier* notifier);
void exit_notifier_remove(Notifier* notifier);
void exit_notifiers_run();

/// Carries out requests and waits for events until the machine shuts down. Returns the exit status.
int main_loop_run();
/// One round of main_loop_run: carries out the requests, then waits for events (or only polls, if
/// `nonblocking`). The exit status once the machine shuts down.
std::optional<int> main_loop_step(bool nonblocking);
/// Whether a termination signal has come: the process is ending, and a loop that waits for a peer to make room
/// may give up rather than hold up the end.
bool zova_termination_requested();
/// For a wait nested in the main loop: when a termination signal has come, takes the shutdown request as the
/// main loop would and returns the exit status. Any other request is left for the main loop.
std::optional<int> main_loop_take_termination();

}  // namespace zova
