// The incoming side: listening for the source, loading its stream in a coroutine of the main loop, and starting
// the machine with the run state that came with it.

#include <cerrno>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/global_state.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "host/block/core/block.h"
#include "host/io/channel.h"
#include "machine/cpu/vm_control.h"
#include "machine/memory/ram_block.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "migration/block_dirty_bitmap.h"
#include "migration/colo.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/postcopy_ram.h"

namespace zova {
namespace {

/// A `migrate-incoming` has once succeeded in starting to listen.
bool once;

/// The addresses go with the transport that listened on them.
void migration_incoming_transport_cleanup(MigrationIncomingState* mis) {
    mis->socket_addresses.clear();
    if (mis->transport_cleanup) {
        mis->transport_cleanup(mis->transport_data);
    }
    mis->transport_cleanup = nullptr;
    mis->transport_data = nullptr;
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
    } else if (migration_incoming_colo_enabled()) {
        // A secondary that took over runs whatever the primary's state was.
        migration_incoming_disable_colo();
        vm_start_running();
    } else if (runstate_can_change_to(state)) {
        runstate_set(state);
    } else {
        // The source's debugger, or a snapshot that it was taking, does not come along: the guest waits here.
        runstate_set(RUN_STATE_PAUSED);
    }
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_ACTIVE), int(MIGRATION_STATUS_COMPLETED));
    migration_incoming_state_destroy();
    mis->bh.reset();
}

/// Runs the secondary of COLO until a failover, which re-enters this coroutine. The error when it cannot start.
LocalError colo_incoming_run(MigrationIncomingState* mis) {
    LocalError err;
    bdrv_activate_all(err.out());
    if (err) {
        return err;
    }
    zova_thread_create(
        &mis->colo_incoming_thread, "COLO incoming", [mis] { colo_process_incoming_thread(mis); },
        ZOVA_THREAD_JOINABLE);
    mis->colo_incoming_thread_created = true;
    mis->incoming_co = zova_coroutine_self();
    zova_coroutine_yield();
    {
        BigUnlockGuard unlocked;
        zova_thread_join(&mis->colo_incoming_thread);
    }
    mis->colo_incoming_thread_created = false;
    colo_free_ram_cache();
    return {};
}

void process_incoming_migration_co(MigrationIncomingState* mis) {
    assert(mis->from_src_file);
    mis->largest_page_size = ram_block_pagesize_largest();
    postcopy_incoming_state_set(POSTCOPY_INCOMING_NONE);
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_NONE), int(MIGRATION_STATUS_ACTIVE));
    int ret = zova_loadvm_state(mis->from_src_file);
    const PostcopyState ps = postcopy_incoming_state_get();
    if (ps == POSTCOPY_INCOMING_DISCARD && ret >= 0) {
        // Pages were discarded for postcopy to bring, but the stream ended without listening for them: no thread
        // would ever finish the migration, and the pages would stay lost.
        error_report_msg("The migration stream ended after postcopy discards without listening for postcopy");
        ret = -EINVAL;
    }
    mis->load_result = ret;
    if (ps == POSTCOPY_INCOMING_ADVISE) {
        // Postcopy was prepared for, but the migration ended in precopy.
        postcopy_incoming_cleanup(mis);
    } else if (ps > POSTCOPY_INCOMING_ADVISE && ret >= 0) {
        // The listen thread finishes the migration.
        mis->incoming_co = nullptr;
        return;
    }
    if (!mis->have_listen_thread) {
        loadvm_state_cleanup();
    }
    multifd_load_cleanup(nullptr);
    if (ret < 0) {
        dirty_bitmap_mig_cancel_incoming();
        // Where the stream itself failed, its channel's words say why; the loaders only passed a number on.
        LocalError cause;
        if (mis->from_src_file) {
            zova_file_get_error_obj(mis->from_src_file, cause.out());
        }
        if (!cause) {
            error_set_msg(cause.out(), "%s", strerror(-ret));
        }
        error_report_msg("load of migration failed: %s", cause.message());
        // A listen thread that took the stream over moved the state on.
        migration_incoming_fail(mis,
                                mis->state == int(MIGRATION_STATUS_POSTCOPY_ACTIVE) ? MIGRATION_STATUS_POSTCOPY_ACTIVE
                                                                                    : MIGRATION_STATUS_ACTIVE,
                                cause.get());
        exit(EXIT_FAILURE);
    }
    if (migration_incoming_colo_enabled()) {
        if (LocalError err = colo_incoming_run(mis)) {
            err.report();
            migration_incoming_fail(mis, MIGRATION_STATUS_ACTIVE, err.get());
            exit(EXIT_FAILURE);
        }
    }
    mis->bh = main_loop_bh_create([mis] { process_incoming_migration_bh(mis); }, "process_incoming_migration_bh");
    bh_schedule(mis->bh);
    mis->incoming_co = nullptr;
}

/// Records the first stream of a connection as the main one. Returns true when a paused postcopy migration
/// resumes on it, and so needs no new load.
bool migration_incoming_setup(MigrationIncomingState* mis, ZOVAFile* f) {
    if (!mis->from_src_file) {
        LockGuard guard(mis->file_lock);
        mis->from_src_file = f;
    }
    if (mis->state != int(MIGRATION_STATUS_POSTCOPY_PAUSED)) {
        zova_file_set_blocking(f, false);
        return false;
    }
    // The paused load forgot its broken stream; this one takes its place, with a new return path.
    zova_file_set_blocking(f, true);
    {
        LockGuard guard(mis->rp_mutex);
        mis->to_src_file = zova_file_get_return_path(f);
    }
    migrate_set_state(&mis->state, int(MIGRATION_STATUS_POSTCOPY_PAUSED), int(MIGRATION_STATUS_POSTCOPY_RECOVER));
    zova_sem_post(&mis->postcopy_pause_sem_dst);
    return true;
}

void migration_incoming_start(MigrationIncomingState* mis) {
    ZovaCoroutine* co = zova_coroutine_new([mis] { process_incoming_migration_co(mis); });
    mis->incoming_co = co;
    zova_coroutine_run(co);
}

}  // namespace

void migration_incoming_state_destroy() {
    MigrationIncomingState* mis = migration_incoming_get_current();
    {
        LockGuard guard(mis->rp_mutex);
        if (mis->to_src_file) {
            // Tells the source whether this side loaded everything, and that the return path ends.
            const bool failed = mis->from_src_file && zova_file_last_error(mis->from_src_file);
            zova_file_put_be16(mis->to_src_file, MIG_RP_MSG_SHUT);
            zova_file_put_be16(mis->to_src_file, 4);
            zova_file_put_be32(mis->to_src_file, failed ? 1 : 0);
            zova_fclose(std::exchange(mis->to_src_file, nullptr));
        }
    }
    ZOVAFile* f = nullptr;
    {
        LockGuard guard(mis->file_lock);
        f = std::exchange(mis->from_src_file, nullptr);
    }
    if (f) {
        migration_file_unregister_yank(f);
        zova_fclose(f);
    }
    mis->postcopy_remote_fds.clear();
    migration_incoming_transport_cleanup(mis);
    zova_event_reset(&mis->main_thread_load_event);
    {
        LockGuard guard(mis->page_request_mutex);
        mis->page_requested.clear();
        mis->page_requested_count = 0;
    }
    if (ZOVAFile* fast = std::exchange(mis->postcopy_zovafile_dst, nullptr)) {
        migration_file_unregister_yank(fast);
        zova_fclose(fast);
    }
    migration_yank_unregister();
}

void migrate_add_address(const SocketAddress& address) {
    migration_incoming_get_current()->socket_addresses.push_back(address);
}

void migration_incoming_fail(MigrationIncomingState* mis, MigrationStatus from, const Error* why) {
    migrate_set_error(migrate_get_current(), why);
    migrate_set_state(&mis->state, int(from), int(MIGRATION_STATUS_FAILED));
}

void migration_fd_process_incoming(ZOVAFile* f) {
    MigrationIncomingState* mis = migration_incoming_get_current();
    if (mis->from_src_file && mis->state != int(MIGRATION_STATUS_POSTCOPY_PAUSED)) {
        migration_file_unregister_yank(f);
        zova_fclose(f);
        return;
    }
    if (migration_incoming_setup(mis, f)) {
        return;
    }
    migration_incoming_start(mis);
}

bool migration_has_all_channels() {
    const MigrationIncomingState* mis = migration_incoming_get_current();
    if (!mis->from_src_file) {
        return false;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_MULTIFD)) {
        return multifd_recv_all_channels_created();
    }
    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
        return mis->postcopy_zovafile_dst != nullptr;
    }
    return true;
}

void zmp_migrate_recover(const std::string& uri, Error** errp) {
    MigrationIncomingState* mis = migration_incoming_get_current();
    if (mis->state != int(MIGRATION_STATUS_POSTCOPY_PAUSED)) {
        error_set_msg(errp, "Migrate recover can only be run when postcopy is paused.");
        return;
    }
    // The new connection only re-attaches to the paused migration.
    migration_incoming_transport_cleanup(mis);
    zova_start_incoming_migration(uri.c_str(), errp);
}

void zova_start_incoming_migration(const char* uri, Error** errp) {
    // The socket transport says that further channels may come.
    migration_incoming_get_current()->multi_channel = false;
    zapi_event_emit_migration(MIGRATION_STATUS_SETUP);
    const std::string_view text(uri);
    if (text.starts_with("tcp:")) {
        migration_socket_incoming(uri + 4, errp);
    } else if (text.starts_with("unix:") || text.starts_with("vsock:")) {
        migration_socket_incoming(uri, errp);
    } else if (text.starts_with("exec:")) {
        migration_exec_incoming(uri + 5, errp);
    } else if (text.starts_with("fd:")) {
        migration_fd_incoming(uri + 3, errp);
    } else {
        error_set_msg(errp, "unknown migration protocol: %s", uri);
    }
}

namespace {

/// A channel that cannot join the migration leaves nothing to load: the incoming side fails as a load does.
[[noreturn]] void migration_incoming_channel_failed(MigrationIncomingState* mis, LocalError& err) {
    error_report_msg("load of migration failed: %s", err.message());
    migration_incoming_fail(mis, MIGRATION_STATUS_NONE, err.get());
    exit(EXIT_FAILURE);
}

void migration_multifd_channel_co(ZIOChannel* ioc) {
    MigrationIncomingState* mis = migration_incoming_get_current();
    LocalError err;
    const bool all = multifd_recv_new_channel(ioc, err.out());
    object_unref(ioc);
    if (err) {
        migration_incoming_channel_failed(mis, err);
    }
    if (all) {
        // The load runs in a coroutine of its own, entered from the main loop.
        aio_bh_schedule_once(
            zova_get_aio_context(), [mis] { migration_incoming_start(mis); }, "migration_incoming_start");
    }
}

}  // namespace

void migration_ioc_process_incoming(ZIOChannel* ioc) {
    MigrationIncomingState* mis = migration_incoming_get_current();
    LocalError err;
    if (!mis->from_src_file) {
        // A paused postcopy migration forgot its broken stream, so this is its new main one.
        ZOVAFile* f = zova_file_new_input(migration_channel_stream(ioc));
        if (mis->state != int(MIGRATION_STATUS_POSTCOPY_PAUSED) && multifd_load_setup(err.out()) < 0) {
            zova_fclose(f);
            migration_incoming_channel_failed(mis, err);
        }
        if (migration_incoming_setup(mis, f)) {
            return;
        }
        // The load waits for the other channels.
        if (!migrate_capability(MIGRATION_CAPABILITY_MULTIFD) &&
            !migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
            migration_incoming_start(mis);
        }
        return;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
        postcopy_preempt_new_channel(mis, zova_file_new_input(migration_channel_stream(ioc)));
        if (mis->state == int(MIGRATION_STATUS_NONE)) {
            migration_incoming_start(mis);
        }
        return;
    }
    // Whoever connects sends the first packet when it likes, or never: it is awaited in a coroutine, which
    // leaves the main loop running meanwhile.
    zio_channel_set_blocking(ioc, false, nullptr);
    object_ref(ioc);
    zova_coroutine_run(zova_coroutine_new([ioc] { migration_multifd_channel_co(ioc); }));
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
    LocalError err;
    zova_start_incoming_migration(uri.c_str(), err.out());
    if (err) {
        migration_yank_unregister();
        err.forward(errp);
        return;
    }
    once = true;
}

}  // namespace zova
