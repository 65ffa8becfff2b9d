// The incoming side: listening for the source, loading its stream in a coroutine of the main loop, and starting
// the machine with the run state that came with it.

#include <cerrno>

#include "base/async/coroutine.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/global_state.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "host/block/block.h"
#include "host/io/channel.h"
#include "host/io/net_listener.h"
#include "machine/cpu/vm_control.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "migration/block_dirty_bitmap.h"
#include "migration/migration.h"
#include "migration/multifd.h"

namespace zova {
namespace {

/// A `migrate-incoming` has once succeeded in starting to listen.
bool once;

void migration_incoming_transport_cleanup(MigrationIncomingState* mis) {
    if (mis->listener) {
        zio_net_listener_disconnect(mis->listener);
        object_unref(std::exchange(mis->listener, nullptr));
    }
}

void process_incoming_migration_bh(MigrationIncomingState* mis) {
    dirty_bitmap_mig_before_vm_start();
    const bool received = global_state_received();
    const RunState state = global_state_get_runstate();
    LocalError err;
    bdrv_activate_all(err.out());
    if (err) {
        err.report();
        system_settings().start_at_launch = false;
    }
    // Switches learn where the guest's cards are now.
    zova_announce_self(&mis->announce_timer, migration_announce_params());
    if (!received || state == RUN_STATE_RUNNING) {
        if (system_settings().start_at_launch) {
            vm_start_running();
        } else {
            runstate_set(RUN_STATE_PAUSED);
        }
    } else {
        runstate_set(state);
    }
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_ACTIVE), int(MIGRATION_STATUS_COMPLETED));
    migration_incoming_state_destroy();
    mis->bh.reset();
}

void process_incoming_migration_co(MigrationIncomingState* mis) {
    assert(mis->from_src_file);
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_NONE), int(MIGRATION_STATUS_ACTIVE));
    const int ret = zova_loadvm_state(mis->from_src_file);
    loadvm_state_cleanup();
    multifd_load_cleanup(nullptr);
    mis->load_result = ret;
    if (ret < 0) {
        dirty_bitmap_mig_cancel_incoming();
        error_report_msg("load of migration failed: %s", strerror(-ret));
        migrate_set_state(&mis->state, int(MIGRATION_STATUS_ACTIVE), int(MIGRATION_STATUS_FAILED));
        exit(EXIT_FAILURE);
    }
    mis->bh = main_loop_bh_create([mis] { process_incoming_migration_bh(mis); }, "process_incoming_migration_bh");
    bh_schedule(mis->bh);
}

}  // namespace

void migration_incoming_state_destroy() {
    MigrationIncomingState* mis = migration_incoming_get_current();
    if (ZOVAFile* f = std::exchange(mis->from_src_file, nullptr)) {
        migration_file_unregister_yank(f);
        zova_fclose(f);
    }
    migration_incoming_transport_cleanup(mis);
    migration_yank_unregister();
}

void migration_incoming_process(ZOVAFile* f) {
    MigrationIncomingState* mis = migration_incoming_get_current();
    if (mis->from_src_file) {
        migration_file_unregister_yank(f);
        zova_fclose(f);
        return;
    }
    mis->from_src_file = f;
    zova_file_set_blocking(f, false);
    ZovaCoroutine* co = zova_coroutine_new([mis] { process_incoming_migration_co(mis); });
    zova_coroutine_run(co);
}

namespace {

/// A channel that cannot join the migration leaves nothing to load: the incoming side fails as a load does.
[[noreturn]] void migration_incoming_channel_failed(MigrationIncomingState* mis, LocalError& err) {
    error_report_msg("load of migration failed: %s", err.message());
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_NONE), int(MIGRATION_STATUS_FAILED));
    exit(EXIT_FAILURE);
}

}  // namespace

void migration_ioc_process_incoming(ZIOChannel* ioc) {
    MigrationIncomingState* mis = migration_incoming_get_current();
    LocalError err;
    if (!mis->from_src_file) {
        ZOVAFile* f = zova_file_new_input(migration_channel_stream(ioc));
        if (multifd_load_setup(err.out()) < 0) {
            zova_fclose(f);
            migration_incoming_channel_failed(mis, err);
        }
        if (migrate_capability(MIGRATION_CAPABILITY_MULTIFD)) {
            // The load waits for the other channels.
            mis->from_src_file = f;
            zova_file_set_blocking(f, false);
            return;
        }
        migration_incoming_process(f);
        return;
    }
    // The channel threads read without yielding.
    zio_channel_set_blocking(ioc, true, nullptr);
    const bool all = multifd_recv_new_channel(ioc, err.out());
    if (err) {
        migration_incoming_channel_failed(mis, err);
    }
    if (all) {
        ZovaCoroutine* co = zova_coroutine_new([mis] { process_incoming_migration_co(mis); });
        zova_coroutine_run(co);
    }
}

void zmp_migrate_incoming(const std::string& uri, Error** errp) {
    if (once) {
        error_set_msg(errp, "The incoming migration has already been started");
        return;
    }
    if (!runstate_is(RUN_STATE_INMIGRATE)) {
        error_set_msg(errp, "'-incoming' was not specified on the command line");
        return;
    }
    if (!migration_yank_register(errp)) {
        return;
    }
    zapi_event_emit_migration(MIGRATION_STATUS_SETUP);
    LocalError err;
    const std::string_view text(uri);
    if (text.starts_with("tcp:")) {
        migration_socket_incoming(uri.c_str() + 4, err.out());
    } else if (text.starts_with("unix:") || text.starts_with("vsock:")) {
        migration_socket_incoming(uri.c_str(), err.out());
    } else if (text.starts_with("exec:")) {
        migration_exec_incoming(uri.c_str() + 5, err.out());
    } else if (text.starts_with("fd:")) {
        migration_fd_incoming(uri.c_str() + 3, err.out());
    } else {
        error_set_msg(err.out(), "unknown migration protocol: %s", uri.c_str());
    }
    if (err) {
        migration_yank_unregister();
        err.forward(errp);
        return;
    }
    once = true;
}

}  // namespace zova
