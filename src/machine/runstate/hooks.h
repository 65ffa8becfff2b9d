// What run control asks of later layers. Each fills its own slots at start-up.

#pragma once

#include "base/util/notifier.h"
#include "schema/run_state_fwd.h"

namespace zova {

struct Error;

struct RunControlHooks {
    // Record/replay. A checkpoint returns false while the request is not yet due.
    bool (*replay_reset_checkpoint)() = [] { return true; };
    bool (*replay_suspend_checkpoint)() = [] { return true; };
    void (*replay_shutdown_request)(ShutdownCause cause) = [](ShutdownCause) {};
    /// Notes that `feature`, as the user wrote it, rules record/replay out.
    void (*replay_add_blocker)(const char* feature) = [](const char*) {};
    /// Before the board is built, and once it is complete, before its first reset.
    void (*replay_init_checkpoint)() = [] {};
    void (*replay_machine_ready)() = [] {};
    /// Whether a snapshot may be taken now, and the queued events run before one is loaded.
    bool (*replay_snapshot_allowed)() = [] { return true; };
    void (*replay_flush_events)() = [] {};

    /// Whether no outgoing migration is under way.
    bool (*migration_is_idle)() = [] { return true; };
    /// A reason, owned by the caller, why the machine cannot migrate: 0, or a negative errno with an error.
    int (*migration_blocker_add)(Error* reason, Error** errp) = [](Error*, Error**) { return 0; };
    void (*migration_blocker_remove)(Error* reason) = [](Error*) {};
    /// Notifiers hear of an outgoing migration when it starts, when postcopy has sent the device state, and at
    /// its clean-up; the two states below tell a start from a clean-up after a failure or a cancel.
    void (*migration_state_notifier_add)(Notifier* notifier) = [](Notifier*) {};
    void (*migration_state_notifier_remove)(Notifier* notifier) = [](Notifier*) {};
    bool (*migration_state_is_setup)() = [] { return false; };
    bool (*migration_failed_or_cancelled)() = [] { return false; };
    /// The status of the outgoing migration, a MigrationStatus value; 0 (none) when there is none.
    int (*migration_status)() = [] { return 0; };
    /// Whether the outgoing migration is being set up or under way, postcopy included.
    bool (*migration_is_setup_or_active)() = [] { return false; };
    /// Fails the outgoing migration's stream with a negative errno, when there is a stream.
    void (*migration_set_stream_error)(int error) = [](int) {};
    /// Whether an incoming postcopy migration listens for the source's pages or already runs the guest.
    bool (*incoming_postcopy_listening_or_running)() = [] { return false; };
    /// Whether an incoming postcopy migration runs the guest while pages still arrive.
    bool (*incoming_postcopy_running)() = [] { return false; };
    /// Whether a background snapshot is set up or under way.
    bool (*background_snapshot_active)() = [] { return false; };
    /// Whether the postcopy-ram capability is on.
    bool (*postcopy_ram_enabled)() = [] { return false; };

    /// Whether a test is driving the program through the test protocol.
    bool (*ztest_has_driver)() = [] { return false; };
};

extern constinit RunControlHooks run_control_hooks;

}  // namespace zova
