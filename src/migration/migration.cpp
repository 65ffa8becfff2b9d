// The migration state, its state machine, and the outgoing run: connecting, the migration thread's passes over
// the live sections, the switchover, cancelling and cleaning up.
// The monitor's commands that start, steer and report it are in migration_commands.cpp.

#include <cerrno>
#include <cinttypes>
#include <memory>
#include <optional>

#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/hmp/monitor.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "base/util/notifier.h"
#include "base/util/yank.h"
#include "base/vmstate/global_state.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "base/zapi/enum.h"
#include "host/block/core/block.h"
#include "host/io/channel.h"
#include "host/io/channel_file.h"
#include "host/net/announce.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_throttle.h"
#include "machine/cpu/vm_control.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "migration/block_dirty_bitmap.h"
#include "migration/block_migration.h"
#include "migration/colo.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/postcopy_ram.h"
#include "migration/ram_compress.h"
#include "migration/ram_write_tracking.h"
#include "migration/stream_commands.h"
#include "migration/xbzrle.h"
#include "schema/run_state.h"
#include "schema/yank.h"

namespace zova {
namespace {

// Made once and never destroyed: the process can exit from any thread, the migration's own among them.
constinit MigrationState* current_migration = nullptr;
constinit MigrationIncomingState* current_incoming = nullptr;

/// How often the thread measures the bandwidth and decides whether the rest fits in the downtime.
constexpr int64_t BUFFER_DELAY = 100;

ZOVA_TRACE_EVENT(migrate_set_state, "new state %s");

RunState migration_runstate() { return runstate_get(); }

}  // namespace

MigrationState* migrate_get_current() {
    assert(current_migration);
    return current_migration;
}

MigrationIncomingState* migration_incoming_get_current() {
    assert(current_incoming);
    return current_incoming;
}

void migrate_set_state(std::atomic<int>* state, int old_state, int new_state) {
    assert(new_state < MIGRATION_STATUS__MAX);
    if (state->compare_exchange_strong(old_state, new_state)) {
        trace_migrate_set_state(zapi_enum_name(MigrationStatus(new_state)));
        if (current_migration && migrate_capability(MIGRATION_CAPABILITY_EVENTS)) {
            zapi_event_emit_migration(MigrationStatus(new_state));
        }
    }
}

bool migration_is_running(int state) {
    switch (MigrationStatus(state)) {
    case MIGRATION_STATUS_SETUP:
    case MIGRATION_STATUS_CANCELLING:
    case MIGRATION_STATUS_ACTIVE:
    case MIGRATION_STATUS_POSTCOPY_ACTIVE:
    case MIGRATION_STATUS_POSTCOPY_PAUSED:
    case MIGRATION_STATUS_POSTCOPY_RECOVER:
    case MIGRATION_STATUS_PRE_SWITCHOVER:
    case MIGRATION_STATUS_DEVICE:
    case MIGRATION_STATUS_WAIT_UNPLUG: return true;
    default: return false;
    }
}

bool migration_is_setup_or_active(int state) {
    switch (MigrationStatus(state)) {
    case MIGRATION_STATUS_SETUP:
    case MIGRATION_STATUS_ACTIVE:
    case MIGRATION_STATUS_POSTCOPY_ACTIVE:
    case MIGRATION_STATUS_POSTCOPY_PAUSED:
    case MIGRATION_STATUS_POSTCOPY_RECOVER:
    case MIGRATION_STATUS_COLO:
    case MIGRATION_STATUS_PRE_SWITCHOVER:
    case MIGRATION_STATUS_DEVICE:
    case MIGRATION_STATUS_WAIT_UNPLUG: return true;
    default: return false;
    }
}

bool migration_is_active(int state) {
    return state == int(MIGRATION_STATUS_ACTIVE) || state == int(MIGRATION_STATUS_POSTCOPY_ACTIVE);
}

bool migration_in_postcopy() {
    switch (MigrationStatus(migrate_get_current()->state.load())) {
    case MIGRATION_STATUS_POSTCOPY_ACTIVE:
    case MIGRATION_STATUS_POSTCOPY_PAUSED:
    case MIGRATION_STATUS_POSTCOPY_RECOVER: return true;
    default: return false;
    }
}

bool migration_in_postcopy_after_devices() {
    return migration_in_postcopy() && migrate_get_current()->postcopy_after_devices;
}

bool migration_in_background_snapshot() {
    return migrate_capability(MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT) &&
           migration_is_setup_or_active(migrate_get_current()->state);
}

void migration_make_urgent_request() { zova_sem_post(&migrate_get_current()->urgent_sem); }

void migration_consume_urgent_request() { zova_sem_wait(&migrate_get_current()->urgent_sem); }

bool migration_state_is_setup() { return migrate_get_current()->state == int(MIGRATION_STATUS_SETUP); }

bool migration_failed_or_cancelled() {
    switch (MigrationStatus(migrate_get_current()->state.load())) {
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_FAILED: return true;
    default: return false;
    }
}

bool migration_is_idle() {
    if (!current_migration) {
        return true;
    }
    switch (MigrationStatus(current_migration->state.load())) {
    case MIGRATION_STATUS_NONE:
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_COMPLETED:
    case MIGRATION_STATUS_FAILED: return true;
    default: return false;
    }
}

/// The newest first. Never destroyed, like all process-wide state.
std::vector<Error*>& migration_blockers() {
    static constinit NeverDestroyed<std::vector<Error*>> value;
    return *value;
}

int migration_blocker_add_internal(Error* reason, Error** errp) {
    if (runstate_is(RUN_STATE_SAVE_VM) || !migration_is_idle()) {
        error_set_msg(errp, "disallowing migration blocker (migration/snapshot in progress) for: %s",
                      reason->message.c_str());
        return -EBUSY;
    }
    migration_blockers().insert(migration_blockers().begin(), reason);
    return 0;
}

int migration_blocker_add(Error* reason, Error** errp) {
    if (system_settings().only_migratable) {
        error_set_msg(errp, "disallowing migration blocker (--only-migratable) for: %s", reason->message.c_str());
        return -EACCES;
    }
    return migration_blocker_add_internal(reason, errp);
}

void migration_blocker_remove(Error* reason) { std::erase(migration_blockers(), reason); }

/// For the back ends and devices below this layer.
[[gnu::constructor]] void migration_install_hooks() {
    run_control_hooks.migration_blocker_add = migration_blocker_add;
    run_control_hooks.migration_blocker_remove = migration_blocker_remove;
    run_control_hooks.migration_is_idle = [] { return migration_is_idle(); };
    run_control_hooks.migration_state_notifier_add = migration_state_notifier_add;
    run_control_hooks.migration_state_notifier_remove = migration_state_notifier_remove;
    run_control_hooks.migration_state_is_setup = migration_state_is_setup;
    run_control_hooks.migration_failed_or_cancelled = migration_failed_or_cancelled;
    run_control_hooks.migration_status = [] { return current_migration ? current_migration->state.load() : 0; };
    run_control_hooks.migration_is_setup_or_active = [] {
        return current_migration && migration_is_setup_or_active(current_migration->state);
    };
    run_control_hooks.migration_set_stream_error = [](int error) {
        if (current_migration && current_migration->to_dst_file) {
            zova_file_set_error(current_migration->to_dst_file, error);
        }
    };
    run_control_hooks.incoming_postcopy_listening_or_running = [] {
        const PostcopyState state = postcopy_incoming_state_get();
        return state == POSTCOPY_INCOMING_LISTENING || state == POSTCOPY_INCOMING_RUNNING;
    };
    run_control_hooks.incoming_postcopy_running = [] {
        return postcopy_incoming_state_get() == POSTCOPY_INCOMING_RUNNING;
    };
    // Before the migration object exists, as in the unit tests, nothing is under way.
    run_control_hooks.background_snapshot_active = [] {
        return current_migration && migration_in_background_snapshot();
    };
    run_control_hooks.postcopy_ram_enabled = [] {
        return current_migration && migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM);
    };
    // A card made before the migration object, as in the unit tests, takes the defaults.
    announce_hooks.migration_params = [] {
        return current_migration ? migration_announce_params() : AnnounceHooks{}.migration_params();
    };
}

bool migration_is_blocked(Error** errp) {
    if (zova_savevm_state_blocked(errp)) {
        return true;
    }
    if (!migration_blockers().empty()) {
        error_forward(errp, error_duplicate(migration_blockers().front()));
        return true;
    }
    return false;
}

YankInstance migration_yank_instance() { return {.type = YANK_INSTANCE_TYPE_MIGRATION}; }

namespace {

/// Whether the outgoing or the incoming side holds the yank instance now.
bool migration_yank_registered;

}  // namespace

bool migration_yank_register(Error** errp) {
    if (!yank_register_instance(migration_yank_instance(), errp)) {
        return false;
    }
    migration_yank_registered = true;
    return true;
}

void migration_yank_unregister() {
    if (std::exchange(migration_yank_registered, false)) {
        yank_unregister_instance(migration_yank_instance());
    }
}

void migrate_init(MigrationState* s) {
    s->state = int(MIGRATION_STATUS_NONE);
    {
        LockGuard guard(s->error_mutex);
        if (s->error) {
            error_destroy(std::exchange(s->error, nullptr));
        }
    }
    s->hostname.clear();
    s->from_dst_file = nullptr;
    s->rp_error = false;
    s->start_postcopy = false;
    s->postcopy_after_devices = false;
    s->thread_running = false;
    s->vm_was_running = false;
    s->block_inactive = false;
    s->threshold_size = 0;
    s->iteration_initial_bytes = 0;
    s->iteration_initial_pages = 0;
    s->total_time = s->downtime = s->expected_downtime = s->setup_time = 0;
    s->mbps = -1.0;
    s->pages_per_second = -1.0;
    migrate_set_state(&s->state, int(MIGRATION_STATUS_NONE), int(MIGRATION_STATUS_SETUP));
    s->start_time = zova_clock_now_ms(ZovaClockType::Realtime);
    ram_counters_reset();
}

ZOVAFile* migration_take_stream(MigrationState* s, ZOVAFile* MigrationState::*stream) {
    LockGuard guard(s->file_lock);
    return std::exchange(s->*stream, nullptr);
}

bool migration_has_finished(const MigrationState* s) { return s->state == int(MIGRATION_STATUS_COMPLETED); }

void migrate_set_error(MigrationState* s, const Error* error) {
    {
        LockGuard guard(s->error_mutex);
        if (!s->error) {
            s->error = error_duplicate(error);
        }
    }
}

namespace {

ZOVA_TRACE_EVENT(migrate_pending,
                 "pending size %" PRIu64 " max %" PRIu64 " (pre = %" PRIu64 " compat=%" PRIu64 " post=%" PRIu64 ")");
ZOVA_TRACE_EVENT(migration_completion_vm_stop, "ret %d");
ZOVA_TRACE_EVENT(migration_completion_file_err, "");
ZOVA_TRACE_EVENT(migration_thread_setup_complete, "");
ZOVA_TRACE_EVENT(postcopy_start, "");
ZOVA_TRACE_EVENT(postcopy_pause_continued, "");

/// What one pass of the migration thread decides.
enum class MigIterateState { Resume, Skip, Break };
/// What error detection finds.
enum class MigThrError { None, Resumed, Fatal };

/// Wait-unplug: how long one wait is, and how many more are allowed after a cancel.
constexpr int WAIT_UNPLUG_MS = 250;
constexpr int WAIT_UNPLUG_AFTER_CANCEL = 120;

int64_t now_ms() { return zova_clock_now_ms(ZovaClockType::Realtime); }

/// Gives the disks back to this side after a switchover that did not happen. Under the big lock.
void migration_reactivate_disks(MigrationState* s) {
    if (!s->block_inactive) {
        return;
    }
    LocalError err;
    bdrv_activate_all(err.out());
    if (err) {
        err.report();
        return;
    }
    s->block_inactive = false;
}

void migration_state_notify(MigrationState* s);

}  // namespace

/// Block migration asked for by the migrate command lasts only as long as that migration.
void migrate_undo_block_options(MigrationState* s) {
    if (std::exchange(s->block_options_added, false)) {
        s->capabilities[int(MIGRATION_CAPABILITY_BLOCK)] = false;
        s->parameters.block_incremental = false;
    }
}

namespace {

void migration_cleanup_bh(MigrationState* s) { migrate_fd_cleanup(s); }

}  // namespace

void migrate_fd_cleanup(MigrationState* s) {
    s->cleanup_pending = false;
    s->hostname.clear();
    // The sections' state goes only once the thread that uses it has ended.
    if (s->thread_running) {
        zova_mutex_unlock_iothread();
        zova_thread_join(&s->thread);
        zova_mutex_lock_iothread();
        s->thread_running = false;
    }
    savevm_state_cleanup();
    dirty_bitmap_mig_cancel_outgoing();
    if (s->to_dst_file) {
        multifd_save_cleanup();
        ZOVAFile* f = migration_take_stream(s, &MigrationState::to_dst_file);
        migration_file_unregister_yank(f);
        zova_fclose(f);
    }
    if (ZOVAFile* fast = migration_take_stream(s, &MigrationState::postcopy_zovafile_src)) {
        migration_file_unregister_yank(fast);
        zova_fclose(fast);
    }
    assert(!migration_is_active(s->state));
    if (s->state == int(MIGRATION_STATUS_CANCELLING)) {
        migrate_set_state(&s->state, int(MIGRATION_STATUS_CANCELLING), int(MIGRATION_STATUS_CANCELLED));
    }
    {
        LockGuard guard(s->error_mutex);
        if (s->error) {
            error_report_msg("%s", s->error->message.c_str());
        }
    }
    if (s->state != int(MIGRATION_STATUS_COMPLETED)) {
        migration_reactivate_disks(s);
    }
    migration_state_notify(s);
    migrate_undo_block_options(s);
    migration_yank_unregister();
}

namespace {

/// Shuts a stream down for postcopy's pause and closes it, unregistering its channel from yank first.
void migration_close_paused_stream(ZOVAFile* f) {
    migration_file_unregister_yank(f);
    zova_file_shutdown(f, "Stream shut down to pause postcopy");
    zova_fclose(f);
}

/// Waits while a device asks the guest to unplug it, and moves to active.
void migration_wait_unplug(MigrationState* s, int old_state, int new_state) {
    if (savevm_state_guest_unplug_pending()) {
        migrate_set_state(&s->state, old_state, int(MIGRATION_STATUS_WAIT_UNPLUG));
        while (s->state == int(MIGRATION_STATUS_WAIT_UNPLUG) && savevm_state_guest_unplug_pending()) {
            zova_sem_wait_timeout(&s->wait_unplug_sem, WAIT_UNPLUG_MS);
        }
        if (s->state != int(MIGRATION_STATUS_WAIT_UNPLUG)) {
            // Cancelled: give the guest a last chance to finish, so that it is not left half unplugged.
            int timeout = WAIT_UNPLUG_AFTER_CANCEL;
            while (timeout-- && savevm_state_guest_unplug_pending()) {
                zova_sem_wait_timeout(&s->wait_unplug_sem, WAIT_UNPLUG_MS);
            }
            if (savevm_state_guest_unplug_pending()) {
                warn_report_msg("migration: partially unplugged device on failure");
            }
        }
        migrate_set_state(&s->state, int(MIGRATION_STATUS_WAIT_UNPLUG), new_state);
    } else {
        migrate_set_state(&s->state, old_state, new_state);
    }
}

/// Stops at pre-switchover until `migrate-continue`, when pause-before-switchover is on. Under the big lock,
/// which it releases while it waits. Returns 0, or -EINVAL when the migration was cancelled meanwhile.
int migration_maybe_pause(MigrationState* s, int* current_active_state, int new_state) {
    if (!migrate_capability(MIGRATION_CAPABILITY_PAUSE_BEFORE_SWITCHOVER)) {
        return 0;
    }
    // Stale posts of an earlier pause must not let this one through.
    while (zova_sem_wait_timeout(&s->pause_sem, 1) == 0) {
    }
    if (s->state != int(MIGRATION_STATUS_CANCELLING)) {
        zova_mutex_unlock_iothread();
        migrate_set_state(&s->state, *current_active_state, int(MIGRATION_STATUS_PRE_SWITCHOVER));
        zova_sem_wait(&s->pause_sem);
        migrate_set_state(&s->state, int(MIGRATION_STATUS_PRE_SWITCHOVER), new_state);
        *current_active_state = new_state;
        zova_mutex_lock_iothread();
    }
    return s->state == new_state ? 0 : -EINVAL;
}

/// Stops the guest for the switchover. Under the big lock.
int migration_stop_vm(MigrationState* s, RunState state) {
    s->downtime_start = now_ms();
    zova_system_wakeup_request(WakeupReason::Other, nullptr);
    s->vm_was_running = runstate_running();
    int result = global_state_store();
    if (result == 0) {
        result = vm_stop_force_to_state(state);
    }
    trace_migration_completion_vm_stop(result);
    return result;
}

/// The part of the switch to postcopy that runs with the guest stopped. Returns 0 or -1.
int postcopy_start_locked(MigrationState* ms, int64_t time_at_stop) {
    int cur_state = int(MIGRATION_STATUS_ACTIVE);
    BigLockGuard lock;
    const auto fail = [&] {
        migrate_set_state(&ms->state, int(MIGRATION_STATUS_POSTCOPY_ACTIVE), int(MIGRATION_STATUS_FAILED));
        migration_reactivate_disks(ms);
        return -1;
    };
    if (migration_stop_vm(ms, RUN_STATE_FINISH_MIGRATE) ||
        migration_maybe_pause(ms, &cur_state, int(MIGRATION_STATUS_POSTCOPY_ACTIVE))) {
        return fail();
    }
    if (bdrv_inactivate_all()) {
        return fail();
    }
    ms->block_inactive = true;
    // What cannot go on in postcopy finishes now; RAM goes on.
    savevm_state_complete_precopy(ms->to_dst_file, true, false);
    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
        ram_postcopy_send_discard_bitmap(ms);
    }
    const uint64_t bandwidth = *ms->parameters.max_postcopy_bandwidth;
    zova_file_set_rate_limit(ms->to_dst_file, bandwidth ? int64_t(bandwidth / 10) : 0);
    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
        savevm_send_ping(ms->to_dst_file, 2);
    }

    // The package: everything that the destination needs before its guest may run.
    ZIOChannelBuffer* bioc = zio_channel_buffer_new(4096);
    zio_channel_set_name(bioc, "migration-postcopy-buffer");
    ZOVAFile* fb = zova_file_new_output(migration_channel_stream(bioc));
    object_unref(bioc);
    savevm_send_postcopy_listen(fb);
    zova_savevm_state_complete_precopy_non_iterable(fb, true, false);
    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
        savevm_send_ping(fb, 3);
    }
    savevm_send_postcopy_run(fb);
    zova_fflush(fb);
    if (zova_file_last_error(ms->to_dst_file)) {
        error_report_msg("postcopy_start: Migration stream errored (pre package)");
        zova_fclose(fb);
        return fail();
    }
    if (zova_savevm_send_packaged(ms->to_dst_file, std::span(bioc->data).first(bioc->usage))) {
        zova_fclose(fb);
        return fail();
    }
    zova_fflush(ms->to_dst_file);
    zova_fclose(fb);
    ms->postcopy_after_devices = true;
    migration_state_notify(ms);
    ms->downtime = now_ms() - time_at_stop;
    return 0;
}

/// Switches to postcopy: the guest stops here, the destination gets the device state in one package and starts
/// its guest, and pulls what it still lacks. Returns 0 or negative.
int postcopy_start(MigrationState* ms) {
    trace_postcopy_start();
    const int64_t time_at_stop = now_ms();
    if (postcopy_preempt_wait_channel(ms)) {
        migrate_set_state(&ms->state, ms->state, int(MIGRATION_STATUS_FAILED));
        return -1;
    }
    if (!migrate_capability(MIGRATION_CAPABILITY_PAUSE_BEFORE_SWITCHOVER)) {
        migrate_set_state(&ms->state, int(MIGRATION_STATUS_ACTIVE), int(MIGRATION_STATUS_POSTCOPY_ACTIVE));
    }
    if (postcopy_start_locked(ms, time_at_stop)) {
        return -1;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM)) {
        savevm_send_ping(ms->to_dst_file, 4);
    }
    if (migrate_capability(MIGRATION_CAPABILITY_RELEASE_RAM)) {
        ram_release_migrated_memory(ms);
    }
    if (zova_file_last_error(ms->to_dst_file)) {
        error_report_msg("postcopy_start: Migration stream errored");
        migrate_set_state(&ms->state, int(MIGRATION_STATUS_POSTCOPY_ACTIVE), int(MIGRATION_STATUS_FAILED));
        return -1;
    }
    return 0;
}

/// Sends the rest and ends the stream, then waits for the destination to say it is done.
void migration_completion(MigrationState* s) {
    int current_active_state = s->state;
    int ret = -1;
    if (s->state == int(MIGRATION_STATUS_ACTIVE)) {
        BigLockGuard lock;
        ret = migration_stop_vm(s, RUN_STATE_FINISH_MIGRATE);
        if (ret == 0) {
            ret = migration_maybe_pause(s, &current_active_state, int(MIGRATION_STATUS_DEVICE));
        }
        if (ret == 0) {
            const bool inactivate = !migrate_capability(MIGRATION_CAPABILITY_X_COLO);
            zova_file_set_rate_limit(s->to_dst_file, 0);
            ret = savevm_state_complete_precopy(s->to_dst_file, false, inactivate);
            if (ret == 0) {
                zova_fflush(s->to_dst_file);
                ret = zova_file_last_error(s->to_dst_file);
            }
            if (inactivate && ret == 0) {
                s->block_inactive = true;
            }
        }
        if (ret < 0) {
            migrate_set_state(&s->state, current_active_state, int(MIGRATION_STATUS_FAILED));
            return;
        }
    } else if (s->state == int(MIGRATION_STATUS_POSTCOPY_ACTIVE)) {
        {
            BigLockGuard lock;
            savevm_state_complete_postcopy(s->to_dst_file);
        }
        if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_PREEMPT)) {
            postcopy_preempt_end_stream(s);
        }
    } else {
        migrate_set_state(&s->state, current_active_state, int(MIGRATION_STATUS_FAILED));
        return;
    }
    const auto fail_and_reactivate = [&] {
        if (current_active_state == int(MIGRATION_STATUS_ACTIVE) ||
            current_active_state == int(MIGRATION_STATUS_DEVICE)) {
            BigLockGuard lock;
            migration_reactivate_disks(s);
        }
        migrate_set_state(&s->state, current_active_state, int(MIGRATION_STATUS_FAILED));
    };
    if (await_return_path_close_on_source(s)) {
        fail_and_reactivate();
        return;
    }
    if (zova_file_last_error(s->to_dst_file)) {
        trace_migration_completion_file_err();
        fail_and_reactivate();
        return;
    }
    if (migrate_capability(MIGRATION_CAPABILITY_X_COLO) && s->state == int(MIGRATION_STATUS_ACTIVE)) {
        colo_prepare_primary(s);
        migrate_set_state(&s->state, int(MIGRATION_STATUS_ACTIVE), int(MIGRATION_STATUS_COLO));
    } else {
        migrate_set_state(&s->state, current_active_state, int(MIGRATION_STATUS_COMPLETED));
    }
}

/// Asks every section to prepare for resuming, then the destination, and waits for its acknowledgement.
int postcopy_do_resume(MigrationState* s) {
    if (const int ret = savevm_state_resume_prepare(s); ret < 0) {
        error_report_msg("%s: resume_prepare() failure detected: %d", "postcopy_do_resume", ret);
        return ret;
    }
    savevm_send_postcopy_resume(s->to_dst_file);
    while (s->state == int(MIGRATION_STATUS_POSTCOPY_RECOVER)) {
        zova_sem_wait(&s->rp_sem);
    }
    if (s->state != int(MIGRATION_STATUS_POSTCOPY_ACTIVE)) {
        error_report_msg("%s: handshake failed: %d", "postcopy_do_resume", -1);
        return -1;
    }
    return 0;
}

/// Postcopy lost its connection: waits for a new one and resumes on it. The guest runs only on the destination,
/// so the migration never fails here.
MigThrError postcopy_pause(MigrationState* s) {
    assert(s->state == int(MIGRATION_STATUS_POSTCOPY_ACTIVE));
    for (;;) {
        if (ZOVAFile* file = migration_take_stream(s, &MigrationState::to_dst_file)) {
            migration_close_paused_stream(file);
        }
        if (ZOVAFile* fast = migration_take_stream(s, &MigrationState::postcopy_zovafile_src)) {
            migration_close_paused_stream(fast);
        }
        migrate_set_state(&s->state, s->state, int(MIGRATION_STATUS_POSTCOPY_PAUSED));
        error_report_msg("Detected IO failure for postcopy. Migration paused.");
        while (s->state == int(MIGRATION_STATUS_POSTCOPY_PAUSED)) {
            zova_sem_wait(&s->postcopy_pause_sem);
        }
        if (s->state != int(MIGRATION_STATUS_POSTCOPY_RECOVER)) {
            return MigThrError::Fatal;
        }
        if (postcopy_preempt_wait_channel(s)) {
            continue;
        }
        trace_postcopy_pause_continued();
        // The return path's thread reads the new stream from now on.
        zova_sem_post(&s->postcopy_pause_rp_sem);
        if (postcopy_do_resume(s) == 0) {
            return MigThrError::Resumed;
        }
        // Resume failed: pause again, and wait for the next attempt.
        migrate_set_state(&s->state, s->state, int(MIGRATION_STATUS_POSTCOPY_ACTIVE));
    }
}

MigThrError migration_detect_error(MigrationState* s) {
    const int state = s->state;
    if (state == int(MIGRATION_STATUS_CANCELLING) || state == int(MIGRATION_STATUS_CANCELLED)) {
        return MigThrError::Fatal;
    }
    LocalError err;
    const int ret = zova_file_get_error_obj_any(s->to_dst_file, s->postcopy_zovafile_src, err.out());
    if (!ret) {
        return MigThrError::None;
    }
    if (!err) {
        error_set_errno_msg(err.out(), -ret, "Error while sending the migration stream");
    }
    migrate_set_error(s, err.get());
    if (state == int(MIGRATION_STATUS_POSTCOPY_ACTIVE) && ret == -EIO) {
        // The migration does not fail, so its error is not kept beyond a resume: why it paused is told now.
        err.report();
        return postcopy_pause(s);
    }
    migrate_set_state(&s->state, state, int(MIGRATION_STATUS_FAILED));
    return MigThrError::Fatal;
}

/// What went out on the main stream and the multifd channels.
uint64_t migration_transferred(MigrationState* s) {
    return uint64_t(zova_file_transferred(s->to_dst_file)) + ram_counters.multifd_bytes;
}

void update_iteration_initial_status(MigrationState* s) {
    s->iteration_start_time = now_ms();
    s->iteration_initial_bytes = migration_transferred(s);
    s->iteration_initial_pages = ram_counters.normal + ram_counters.duplicate;
}

void migration_update_counters(MigrationState* s, int64_t current_time) {
    if (current_time < s->iteration_start_time + BUFFER_DELAY) {
        return;
    }
    const uint64_t transferred = migration_transferred(s) - s->iteration_initial_bytes;
    const double time_spent = double(current_time - s->iteration_start_time);
    const double bandwidth = double(transferred) / time_spent;  // bytes per millisecond
    s->threshold_size = uint64_t(bandwidth * double(migrate_downtime_limit()));
    s->mbps = (double(transferred) * 8.0 / (time_spent / 1000.0)) / 1000.0 / 1000.0;
    const uint64_t pages = ram_counters.normal + ram_counters.duplicate;
    s->pages_per_second = double(pages - s->iteration_initial_pages) / (time_spent / 1000.0);
    if (ram_counters.dirty_pages_rate && transferred > 10000 && bandwidth > 0) {
        s->expected_downtime = int64_t(double(ram_bytes_remaining()) / bandwidth);
    }
    zova_file_reset_rate_limit(s->to_dst_file);
    update_iteration_initial_status(s);
}

/// Sleeps out the rest of the window once its budget is spent. Returns whether an urgent page woke it.
bool migration_rate_limit(MigrationState* s) {
    const int64_t now = now_ms();
    if (now >= s->iteration_start_time + BUFFER_DELAY) {
        migration_update_counters(s, now);
    }
    if (!zova_file_rate_limit(s->to_dst_file) || zova_file_last_error(s->to_dst_file)) {
        return false;
    }
    const int64_t ms = s->iteration_start_time + BUFFER_DELAY - now;
    if (ms <= 0 || zova_sem_wait_timeout(&s->urgent_sem, int(ms)) != 0) {
        return false;
    }
    // The post belongs to the page request; it is given back so that its own consumption stays balanced.
    zova_sem_post(&s->urgent_sem);
    return true;
}

MigIterateState migration_iteration_run(MigrationState* s) {
    // In postcopy the guest here is stopped, and a stalled stream must not keep the monitor from pausing: the
    // big lock is left alone for the pending size too.
    const bool in_postcopy = s->state == int(MIGRATION_STATUS_POSTCOPY_ACTIVE);
    SaveVMPending pending;
    {
        std::optional<BigLockGuard> lock;
        if (!in_postcopy) {
            lock.emplace();
        }
        savevm_state_pending(s->to_dst_file, s->threshold_size, &pending);
    }
    const uint64_t pending_size = pending.precopy_only + pending.compatible + pending.postcopy_only;
    trace_migrate_pending(pending_size, s->threshold_size, pending.precopy_only, pending.compatible,
                          pending.postcopy_only);
    if (pending_size == 0 || pending_size < s->threshold_size) {
        migration_completion(s);
        return MigIterateState::Break;
    }
    if (!in_postcopy && pending.precopy_only <= s->threshold_size && s->start_postcopy) {
        if (postcopy_start(s)) {
            error_report_msg("%s: postcopy failed to start", "migration_iteration_run");
        }
        return MigIterateState::Skip;
    }
    // The guest runs on meanwhile: the sections take the big lock themselves where they touch device state,
    // and a pass that waits for a slow destination keeps neither the guest nor the monitor waiting.
    savevm_state_iterate(s->to_dst_file, in_postcopy);
    return MigIterateState::Resume;
}

void migration_calculate_complete(MigrationState* s) {
    const int64_t end_time = now_ms();
    s->total_time = end_time - s->start_time;
    if (!s->downtime) {
        s->downtime = end_time - s->downtime_start;
    }
    const int64_t transfer_time = s->total_time - s->setup_time;
    if (transfer_time) {
        s->mbps = double(migration_transferred(s)) * 8.0 / double(transfer_time) / 1000.0;
    }
}

void migration_iteration_finish(MigrationState* s) {
    BigLockGuard lock;
    switch (MigrationStatus(s->state.load())) {
    case MIGRATION_STATUS_COMPLETED:
        migration_calculate_complete(s);
        runstate_set(RUN_STATE_POSTMIGRATE);
        break;
    case MIGRATION_STATUS_COLO:
        if (!migrate_capability(MIGRATION_CAPABILITY_X_COLO)) {
            error_report_msg("%s: critical error: calling COLO code without COLO enabled",
                             "migration_iteration_finish");
        }
        // Returns when COLO ends; this side then goes on alone, as after a failed migration.
        migrate_start_colo_process(s);
        s->vm_was_running = true;
        [[fallthrough]];
    case MIGRATION_STATUS_FAILED:
    case MIGRATION_STATUS_CANCELLED:
    case MIGRATION_STATUS_CANCELLING:
        if (s->vm_was_running) {
            if (!runstate_is(RUN_STATE_SHUTDOWN)) {
                // The destination never took over: the disks, and the guest, are this side's again.
                migration_reactivate_disks(s);
                vm_start_running();
            }
        } else if (runstate_is(RUN_STATE_FINISH_MIGRATE)) {
            runstate_set(RUN_STATE_POSTMIGRATE);
        }
        break;
    default: error_report_msg("%s: Unknown ending state %d", "migration_iteration_finish", s->state.load()); break;
    }
    s->cleanup_pending = true;
    bh_schedule(s->cleanup_bh);
}

/// The body of the migration thread.
void migration_thread(MigrationState* s) {
    RcuThreadGuard rcu_thread;
    const int64_t setup_start = zova_clock_now_ms(ZovaClockType::Host);
    update_iteration_initial_status(s);
    {
        BigLockGuard lock;
        savevm_state_header(s->to_dst_file);
    }
    if (s->rp_thread_created) {
        // The destination opens its way back, and a ping shows that it works.
        savevm_send_open_return_path(s->to_dst_file);
        savevm_send_ping(s->to_dst_file, 1);
    }
    if (migrate_postcopy()) {
        zova_savevm_send_postcopy_advise(s->to_dst_file);
    }
    if (migrate_capability(MIGRATION_CAPABILITY_X_COLO)) {
        savevm_send_colo_enable(s->to_dst_file);
    }
    // The sections take the big lock for what needs it: RAM waits in its set-up for the multifd channels, which
    // the main loop connects.
    savevm_state_setup(s->to_dst_file);
    migration_wait_unplug(s, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_ACTIVE));
    s->setup_time = zova_clock_now_ms(ZovaClockType::Host) - setup_start;
    trace_migration_thread_setup_complete();

    bool urgent = false;
    while (migration_is_active(s->state)) {
        if (urgent || !zova_file_rate_limit(s->to_dst_file)) {
            const MigIterateState iter = migration_iteration_run(s);
            if (iter == MigIterateState::Skip) {
                continue;
            }
            if (iter == MigIterateState::Break) {
                break;
            }
        }
        const MigThrError thr_error = migration_detect_error(s);
        if (thr_error == MigThrError::Fatal) {
            break;
        }
        if (thr_error == MigThrError::Resumed) {
            update_iteration_initial_status(s);
        }
        urgent = migration_rate_limit(s);
    }
    migration_iteration_finish(s);
}

/// The body of the background snapshot's thread: RAM is saved while the guest runs, write-protected, after the
/// device state of the moment the snapshot began, which goes to the stream last.
void bg_migration_thread(MigrationState* s) {
    RcuThreadGuard rcu_thread;
    zova_file_set_rate_limit(s->to_dst_file, 0);
    const int64_t setup_start = zova_clock_now_ms(ZovaClockType::Host);
    s->snapshot_buffer = zio_channel_buffer_new(512 * 1024);
    zio_channel_set_name(s->snapshot_buffer, "vmstate-buffer");
    ZOVAFile* fb = zova_file_new_output(migration_channel_stream(s->snapshot_buffer));
    update_iteration_initial_status(s);

    ram_write_tracking_populate();
    savevm_state_header(s->to_dst_file);
    savevm_state_setup(s->to_dst_file);
    migration_wait_unplug(s, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_ACTIVE));
    s->setup_time = zova_clock_now_ms(ZovaClockType::Host) - setup_start;
    s->downtime_start = now_ms();

    bool started = false;
    {
        BigLockGuard lock;
        zova_system_wakeup_request(WakeupReason::Other, nullptr);
        s->vm_was_running = runstate_running();
        // A machine that stands still already (not started yet, or stopped by the debugger or by an error) keeps its
        // state where that may not become paused.
        const RunState stopped =
            runstate_running() || runstate_can_change_to(RUN_STATE_PAUSED) ? RUN_STATE_PAUSED : runstate_get();
        if (global_state_store() == 0 && vm_stop_force_to_state(stopped) == 0) {
            savevm_hooks.cpu_synchronize_all_states();
            if (zova_savevm_state_complete_precopy_non_iterable(fb, false, false) == 0) {
                zova_fflush(fb);
                started = zova_file_last_error(fb) == 0 && ram_write_tracking_start() == 0;
            }
        }
        if (!started) {
            migrate_set_state(&s->state, int(MIGRATION_STATUS_ACTIVE), int(MIGRATION_STATUS_FAILED));
            if (s->vm_was_running) {
                vm_start_running();
            }
        } else {
            s->vm_start_bh = main_loop_bh_create(
                [s] {
                    s->vm_start_bh.reset();
                    vm_start_running();
                    s->downtime = now_ms() - s->downtime_start;
                },
                "bg_migration_vm_start_bh");
            bh_schedule(s->vm_start_bh);
        }
    }

    while (started && migration_is_active(s->state)) {
        // Without the big lock: a stalled stream must not keep the monitor from cancelling, while the guest's
        // writes wait for their pages to be saved.
        const int res = savevm_state_iterate(s->to_dst_file, false);
        if (res > 0) {
            // RAM is all saved; the device state of the snapshot's moment follows it.
            ram_write_tracking_stop();
            if (s->state == int(MIGRATION_STATUS_ACTIVE)) {
                zova_file_put_buffer(s->to_dst_file,
                                     std::span(s->snapshot_buffer->data).first(s->snapshot_buffer->usage));
                zova_fflush(s->to_dst_file);
            }
            const int state = s->state;
            migrate_set_state(&s->state, state,
                              int(state == int(MIGRATION_STATUS_CANCELLING) || zova_file_last_error(s->to_dst_file)
                                      ? MIGRATION_STATUS_FAILED
                                      : MIGRATION_STATUS_COMPLETED));
            break;
        }
        if (migration_detect_error(s) == MigThrError::Fatal) {
            break;
        }
        migration_update_counters(s, now_ms());
    }
    // On every way out the guest's writes must stop being trapped, or its vCPUs wait for ever.
    ram_write_tracking_stop();

    {
        BigLockGuard lock;
        switch (MigrationStatus(s->state.load())) {
        case MIGRATION_STATUS_COMPLETED: migration_calculate_complete(s); break;
        case MIGRATION_STATUS_ACTIVE:
        case MIGRATION_STATUS_FAILED:
        case MIGRATION_STATUS_CANCELLED:
        case MIGRATION_STATUS_CANCELLING: break;
        default:
            error_report_msg("%s: Unknown ending state %d", "bg_migration_iteration_finish", s->state.load());
            break;
        }
        if (!started || s->state != int(MIGRATION_STATUS_COMPLETED)) {
            migration_reactivate_disks(s);
        }
        s->cleanup_pending = true;
        bh_schedule(s->cleanup_bh);
    }
    zova_fclose(fb);
    object_unref(std::exchange(s->snapshot_buffer, nullptr));
}

NotifierList migration_state_notifiers;

void migration_state_notify(MigrationState* s) { notifier_list_fire(&migration_state_notifiers, s); }

}  // namespace

void migration_state_notifier_add(Notifier* notifier) { notifier_list_insert(&migration_state_notifiers, notifier); }

void migration_state_notifier_remove(Notifier* notifier) { notifier_unlink(notifier); }

void migrate_fd_error(MigrationState* s, const Error* error) {
    migrate_set_state(&s->state, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_FAILED));
    migrate_set_error(s, error);
}

void migrate_fd_connect(MigrationState* s, Error* error) {
    LocalError err(error);
    const bool resume = s->state == int(MIGRATION_STATUS_POSTCOPY_PAUSED);
    if (resume) {
        // What broke the paused migration is over: a resumed one that completes reports no error.
        LockGuard guard(s->error_mutex);
        error_destroy(std::exchange(s->error, nullptr));
    }
    s->expected_downtime = int64_t(migrate_downtime_limit());
    if (err) {
        migrate_fd_error(s, err.get());
        if (resume) {
            // The paused migration stays paused, and waits for another attempt.
            error_report_msg("%s", err.message());
            return;
        }
        migrate_fd_cleanup(s);
        return;
    }
    if (s->state == int(MIGRATION_STATUS_CANCELLING)) {
        migrate_fd_cleanup(s);
        return;
    }
    if (resume) {
        const uint64_t bandwidth = *s->parameters.max_postcopy_bandwidth;
        zova_file_set_rate_limit(s->to_dst_file, bandwidth ? int64_t(bandwidth / 10) : 0);
    } else {
        migration_state_notify(s);
        zova_file_set_rate_limit(s->to_dst_file, int64_t(migrate_max_bandwidth() / 10));
    }
    zova_file_set_blocking(s->to_dst_file, true);

    if (migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM) || migrate_capability(MIGRATION_CAPABILITY_RETURN_PATH)) {
        if (open_return_path_on_source(s, !resume)) {
            error_report_msg("Unable to open return-path for postcopy");
            migrate_set_state(&s->state, s->state, int(MIGRATION_STATUS_FAILED));
            migrate_fd_cleanup(s);
            return;
        }
    }
    LocalError preempt_err;
    if (postcopy_preempt_setup(s, preempt_err.out())) {
        preempt_err.report();
        migrate_set_state(&s->state, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_FAILED));
        migrate_fd_cleanup(s);
        return;
    }
    if (resume) {
        migrate_set_state(&s->state, int(MIGRATION_STATUS_POSTCOPY_PAUSED), int(MIGRATION_STATUS_POSTCOPY_RECOVER));
        zova_sem_post(&s->postcopy_pause_sem);
        return;
    }
    LocalError multifd_err;
    if (multifd_save_setup(multifd_err.out()) != 0) {
        migrate_set_error(s, multifd_err.get());
        multifd_err.report();
        migrate_set_state(&s->state, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_FAILED));
        migrate_fd_cleanup(s);
        return;
    }
    s->thread_running = true;
    if (migrate_capability(MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT)) {
        zova_thread_create(
            &s->thread, "bg_snapshot", [s] { bg_migration_thread(s); }, ZOVA_THREAD_JOINABLE);
    } else {
        zova_thread_create(
            &s->thread, "live_migration", [s] { migration_thread(s); }, ZOVA_THREAD_JOINABLE);
    }
}

void migration_object_init() {
    assert(!current_migration);
    // Made with the values that -global gave its properties.
    current_migration = object_new<MigrationState>(TYPE_MIGRATION);
    current_incoming = new MigrationIncomingState;
    MigrationState* s = current_migration;
    if (!migrate_params_check(s->parameters, &error_fatal)) {
        return;
    }
    std::vector<MigrationCapabilityStatus> enabled;
    for (int i = 0; i < int(MIGRATION_CAPABILITY__MAX); i++) {
        if (s->capabilities[i]) {
            enabled.push_back({.capability = MigrationCapability(i), .state = true});
        }
    }
    std::array<bool, MIGRATION_CAPABILITY__MAX> none{};
    migrate_caps_check(none, enabled, &error_fatal);
    // The clean-up lets go of the big lock while it waits for the migration thread, which only the main loop may do:
    // a thread that holds the lock and waits on the main context runs that context's bottom halves in its wait.
    s->cleanup_bh = aio_bh_create(
        iohandler_get_aio_context(), [s] { migration_cleanup_bh(s); }, "migrate_fd_cleanup_bh");
    savevm_hooks.send_configuration = [] { return migrate_get_current()->send_configuration; };
    savevm_hooks.send_section_footer = [] { return migrate_get_current()->send_section_footer; };
    savevm_hooks.in_colo_state = migration_in_colo_state;
    savevm_hooks.target_page_bits = [] { return int(TARGET_PAGE_BITS); };
    savevm_hooks.ignore_shared = [] { return migrate_capability(MIGRATION_CAPABILITY_X_IGNORE_SHARED); };
    // At the switchover the disks stop being written here, so that the destination can take them over.
    savevm_hooks.inactivate_all_disks = [] { return bdrv_inactivate_all(); };
    global_state_hooks.store_global_state = [] { return migrate_get_current()->store_global_state; };
    global_state_hooks.current_runstate = migration_runstate;
    savevm_hooks.in_postcopy = [] { return migration_in_postcopy(); };
    savevm_hooks.state_loaded = cpu_check_loaded_states;
    stream_commands_init();
    postcopy_shared_hooks_init();
    blk_mig_init();
    ram_mig_init();
    dirty_bitmap_migration_init();
}

void migration_shutdown() {
    // A destination in postcopy may have a vCPU waiting for a page that will not come before the end, and so could
    // never be stopped.
    if (current_incoming) {
        postcopy_incoming_shutdown(current_incoming);
    }
    if (!current_migration) {
        return;
    }
    MigrationState* s = current_migration;
    // A COLO thread waiting for its end goes first.
    colo_shutdown();
    if (migration_is_running(s->state)) {
        migration_cancel(nullptr);
    }
    if (s->thread_running) {
        migrate_fd_cleanup(s);
    }
}

namespace {

constexpr char MIGRATION_CANCELLED_SHUTDOWN[] = "Stream shut down as the migration was cancelled";

void migrate_fd_cancel(MigrationState* s) {
    {
        LockGuard guard(s->file_lock);
        if (s->from_dst_file) {
            zova_file_shutdown(s->from_dst_file, "%s", MIGRATION_CANCELLED_SHUTDOWN);
        }
    }
    int old_state = s->state;
    do {
        old_state = s->state;
        if (!migration_is_running(old_state)) {
            break;
        }
        if (old_state == int(MIGRATION_STATUS_PRE_SWITCHOVER)) {
            zova_sem_post(&s->pause_sem);
        }
        migrate_set_state(&s->state, old_state, int(MIGRATION_STATUS_CANCELLING));
    } while (s->state != int(MIGRATION_STATUS_CANCELLING));
    {
        LockGuard guard(s->file_lock);
        if (s->state == int(MIGRATION_STATUS_CANCELLING) && s->to_dst_file) {
            zova_file_shutdown(s->to_dst_file, "%s", MIGRATION_CANCELLED_SHUTDOWN);
        }
    }
    if (s->state == int(MIGRATION_STATUS_CANCELLING)) {
        // The migration thread may be waiting for a channel that is still connecting, and the next `migrate` for
        // that thread.
        multifd_send_shutdown();
        migration_reactivate_disks(s);
    }
    // A paused postcopy migration, and a rate-limited pass, notice the cancel at once.
    zova_sem_post(&s->postcopy_pause_sem);
    zova_sem_post(&s->urgent_sem);
}

}  // namespace

void migration_cancel(const Error* error) {
    MigrationState* s = migrate_get_current();
    if (error) {
        migrate_set_error(s, error);
    }
    migrate_fd_cancel(s);
}

}  // namespace zova
