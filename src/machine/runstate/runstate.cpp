// The run state, its transitions, and the handlers that follow it.

#include "machine/runstate/runstate.h"

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <string_view>

#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/zapi/enum.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/settings.h"
#include "schema/run_state.h"

namespace zova {

// Holds the machine's run state as one atomic value, checks each change against a table of
// permitted successors, and calls registered handlers in priority order. runstate_set validates
// and stores a state but tells no handler; vm_state_notify calls the handlers but leaves the state
// alone, so neither stands in for the other. Readers go through runstate_get.
constinit RunControlHooks run_control_hooks;

// The entry doubles as the handle that callers keep for removal. Its link is intrusive, so it can
// be in one list at a time.
struct VMStateChangeEntry {
    VMStateChangeHandler handler;
    int priority;
    ListLink link;
};

namespace {

ZOVA_TRACE_EVENT(runstate_set, "current_run_state %d (%s) new_state %d (%s)");
ZOVA_TRACE_EVENT(vm_state_notify, "running %d reason %d (%s)");

template <class... States>
constexpr uint32_t state_set(States... states) {
    // One bit per state: the state with value 3 gives 0b1000. Values must stay below 32 to fit the
    // mask.
    return (0 | ... | (1u << static_cast<int>(states)));
}

/// The states that may follow `from`.
constexpr uint32_t successors(RunState from) {
    // A machine that stands still for whatever reason can be migrated or reset.
    constexpr uint32_t MIGRATE_OR_RESET = state_set(RUN_STATE_FINISH_MIGRATE, RUN_STATE_PRELAUNCH);

    switch (from) {
    case RUN_STATE_DEBUG: return MIGRATE_OR_RESET | state_set(RUN_STATE_RUNNING, RUN_STATE_SUSPENDED);
    case RUN_STATE_INMIGRATE:
        return MIGRATE_OR_RESET | state_set(RUN_STATE_INTERNAL_ERROR, RUN_STATE_IO_ERROR, RUN_STATE_PAUSED,
                                            RUN_STATE_RUNNING, RUN_STATE_SHUTDOWN, RUN_STATE_SUSPENDED,
                                            RUN_STATE_WATCHDOG, RUN_STATE_GUEST_PANICKED, RUN_STATE_POSTMIGRATE,
                                            RUN_STATE_COLO);
    // RUN_STATE_RUNNING is not among the successors here or for RUN_STATE_SHUTDOWN, in keeping
    // with runstate_requires_reset.
    case RUN_STATE_INTERNAL_ERROR: return MIGRATE_OR_RESET | state_set(RUN_STATE_PAUSED);
    case RUN_STATE_IO_ERROR:
    case RUN_STATE_POSTMIGRATE:
    case RUN_STATE_GUEST_PANICKED: return MIGRATE_OR_RESET | state_set(RUN_STATE_RUNNING);
    case RUN_STATE_PAUSED:
        return MIGRATE_OR_RESET | state_set(RUN_STATE_RUNNING, RUN_STATE_POSTMIGRATE, RUN_STATE_COLO);
    case RUN_STATE_PRELAUNCH: return state_set(RUN_STATE_RUNNING, RUN_STATE_FINISH_MIGRATE, RUN_STATE_INMIGRATE);
    case RUN_STATE_FINISH_MIGRATE:
        return state_set(RUN_STATE_RUNNING, RUN_STATE_PAUSED, RUN_STATE_POSTMIGRATE, RUN_STATE_PRELAUNCH,
                         RUN_STATE_COLO);
    case RUN_STATE_RESTORE_VM: return state_set(RUN_STATE_RUNNING, RUN_STATE_PRELAUNCH);
    case RUN_STATE_RUNNING:
        return state_set(RUN_STATE_DEBUG, RUN_STATE_INTERNAL_ERROR, RUN_STATE_IO_ERROR, RUN_STATE_PAUSED,
                         RUN_STATE_FINISH_MIGRATE, RUN_STATE_RESTORE_VM, RUN_STATE_SAVE_VM, RUN_STATE_SHUTDOWN,
                         RUN_STATE_WATCHDOG, RUN_STATE_GUEST_PANICKED, RUN_STATE_COLO, RUN_STATE_SUSPENDED);
    case RUN_STATE_SAVE_VM: return state_set(RUN_STATE_RUNNING);
    case RUN_STATE_SHUTDOWN: return MIGRATE_OR_RESET | state_set(RUN_STATE_PAUSED, RUN_STATE_COLO);
    case RUN_STATE_SUSPENDED:
    case RUN_STATE_WATCHDOG: return MIGRATE_OR_RESET | state_set(RUN_STATE_RUNNING, RUN_STATE_COLO);
    case RUN_STATE_COLO: return state_set(RUN_STATE_RUNNING, RUN_STATE_PRELAUNCH, RUN_STATE_SHUTDOWN);
    }
    // A state without a case has no successors, so runstate_set aborts on leaving it.
    return 0;
}

constinit std::atomic<RunState> run_state_now = RUN_STATE_PRELAUNCH;

/// In ascending order of priority.
constinit IntrusiveList<VMStateChangeEntry, &VMStateChangeEntry::link> change_handlers;

}  // namespace

// The acquire load pairs with the store in runstate_set: a thread that sees the new state also
// sees what was written before it.
RunState runstate_get() { return run_state_now.load(std::memory_order_acquire); }

bool runstate_requires_reset() { return runstate_is(RUN_STATE_INTERNAL_ERROR) || runstate_is(RUN_STATE_SHUTDOWN); }

bool runstate_name_copy(std::span<char> buffer) {
    const std::string_view name = zapi_enum_name(runstate_get());
    // Equality fails too, as the terminator needs a byte: a seven-letter name takes a buffer of
    // eight. An empty buffer is refused here as well.
    if (name.size() >= buffer.size()) {
        return false;
    }
    name.copy(buffer.data(), name.size());
    buffer[name.size()] = '\0';
    return true;
}

bool runstate_can_change_to(RunState state) {
    const RunState current = runstate_get();
    // Setting the current state again is permitted, though the table lists no state as its own
    // successor.
    return state == current || (successors(current) & state_set(state));
}

void runstate_set(RunState state) {
    // Comes first, because the state is used as a shift count in state_set and to look up its
    // name.
    assert(static_cast<unsigned>(state) < RUN_STATE__MAX);
    const RunState current = runstate_get();
    trace_runstate_set(current, zapi_enum_name(current), state, zapi_enum_name(state));
    if (!runstate_can_change_to(state)) {
        error_report_msg("invalid runstate transition: '%s' -> '%s'", zapi_enum_name(current), zapi_enum_name(state));
        abort();
    }
    run_state_now = state;
    if (current == RUN_STATE_SAVE_VM) {
        // A reset may have been waiting for this.
        main_loop_wakeup();
    }
}

VMStateChangeEntry* vm_state_change_handler_add_prio(VMStateChangeHandler handler, int priority) {
    auto* entry = new VMStateChangeEntry{handler, priority};
    // Goes before the first entry of strictly higher priority, so equal priorities keep the order
    // they were added in. With 0 and 10 present, another 0 lands between them.
    change_handlers.insert_before(
        change_handlers.find_if([=](const VMStateChangeEntry* other) { return other->priority > priority; }), entry);
    return entry;
}

void vm_state_change_handler_remove(VMStateChangeEntry* entry) {
    // The entry is freed here, so the caller's pointer is dead afterwards.
    change_handlers.remove(entry);
    delete entry;
}

void vm_state_notify(bool running, RunState state) {
    trace_vm_state_notify(running, state, zapi_enum_name(state));
    const auto notify = [=](const auto& entries) {
        for (VMStateChangeEntry* entry : entries) {
            entry->handler(running, state);
        }
    };
    running ? notify(change_handlers) : notify(change_handlers.reversed());
}

StatusInfo zmp_query_status(Error**) {
    return {.running = runstate_running(), .singlestep = system_settings().singlestep, .status = runstate_get()};
}

}  // namespace zova
