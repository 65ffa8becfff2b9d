// The migration state, its state machine, and the outgoing run: connecting, the migration thread's passes over
// the live sections, the switchover, cancelling and cleaning up.

#include <cerrno>
#include <memory>

#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/hmp/monitor.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/yank.h"
#include "base/vmstate/global_state.h"
#include "base/vmstate/savevm.h"
#include "base/vmstate/stream.h"
#include "host/block/block.h"
#include "hw/virtio/vhost.h"
#include "machine/board/machine.h"
#include "machine/cpu/vm_control.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/hooks.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "migration/block_dirty_bitmap.h"
#include "migration/migration.h"
#include "migration/multifd.h"
#include "migration/ram_compress.h"
#include "migration/xbzrle.h"
#include "schema/run_state.h"
#include "schema/yank.h"

namespace zova {
namespace {

std::unique_ptr<MigrationState> current_migration;
std::unique_ptr<MigrationIncomingState> current_incoming;

/// How often the thread measures the bandwidth and decides whether the rest fits in the downtime.
constexpr int64_t BUFFER_DELAY = 100;

RunState migration_runstate() { return runstate_get(); }

}  // namespace

MigrationState* migrate_get_current() {
    assert(current_migration);
    return current_migration.get();
}

MigrationIncomingState* migration_incoming_get_current() {
    assert(current_incoming);
    return current_incoming.get();
}

void migrate_set_state(std::atomic<int>* state, int old_state, int new_state) {
    assert(new_state < MIGRATION_STATUS__MAX);
    if (state->compare_exchange_strong(old_state, new_state)) {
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

namespace {

/// The newest first.
std::vector<Error*> migration_blockers;

}  // namespace

int migration_blocker_add_internal(Error* reason, Error** errp) {
    if (runstate_is(RUN_STATE_SAVE_VM) || !migration_is_idle()) {
        error_set_msg(errp, "disallowing migration blocker (migration/snapshot in progress) for: %s",
                      reason->message.c_str());
        return -EBUSY;
    }
    migration_blockers.insert(migration_blockers.begin(), reason);
    return 0;
}

int migration_blocker_add(Error* reason, Error** errp) {
    if (system_settings().only_migratable) {
        error_set_msg(errp, "disallowing migration blocker (--only-migratable) for: %s", reason->message.c_str());
        return -EACCES;
    }
    return migration_blocker_add_internal(reason, errp);
}

void migration_blocker_remove(Error* reason) { std::erase(migration_blockers, reason); }

/// For the back ends and devices below this layer.
[[gnu::constructor]] void migration_install_blocker_hooks() {
    run_control_hooks.migration_blocker_add = migration_blocker_add;
    run_control_hooks.migration_blocker_remove = migration_blocker_remove;
}

bool migration_is_blocked(Error** errp) {
    if (zova_savevm_state_blocked(errp)) {
        return true;
    }
    if (!migration_blockers.empty()) {
        error_forward(errp, error_duplicate(migration_blockers.front()));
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
    s->thread_running = false;
    s->vm_was_running = false;
    s->block_inactive = false;
    s->threshold_size = 0;
    s->iteration_initial_bytes = 0;
    s->total_time = s->downtime = s->expected_downtime = s->setup_time = 0;
    s->mbps = -1.0;
    s->pages_per_second = -1.0;
    migrate_set_state(&s->state, int(MIGRATION_STATUS_NONE), int(MIGRATION_STATUS_SETUP));
    s->start_time = zova_clock_now_ms(ZovaClockType::Realtime);
    ram_counters_reset();
}

bool migration_has_finished(const MigrationState* s) { return s->state == int(MIGRATION_STATUS_COMPLETED); }

bool migration_in_postcopy() { return migrate_get_current()->state == int(MIGRATION_STATUS_POSTCOPY_ACTIVE); }

void migrate_set_error(MigrationState* s, const Error* error) {
    {
        LockGuard guard(s->error_mutex);
        if (!s->error) {
            s->error = error_duplicate(error);
        }
    }
}

namespace {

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

void migrate_fd_cleanup(MigrationState* s);

void migration_cleanup_bh(MigrationState* s) { migrate_fd_cleanup(s); }

void migrate_fd_cleanup(MigrationState* s) {
    if (s->thread_running) {
        zova_mutex_unlock_iothread();
        zova_thread_join(&s->thread);
        zova_mutex_lock_iothread();
        s->thread_running = false;
    }
    multifd_save_cleanup();
    savevm_state_cleanup();
    dirty_bitmap_mig_cancel_outgoing();
    ZOVAFile* f = nullptr;
    {
        LockGuard guard(s->file_lock);
        f = std::exchange(s->to_dst_file, nullptr);
    }
    if (f) {
        migration_file_unregister_yank(f);
        zova_fclose(f);
    }
    if (s->state == int(MIGRATION_STATUS_CANCELLING)) {
        migrate_set_state(&s->state, int(MIGRATION_STATUS_CANCELLING), int(MIGRATION_STATUS_CANCELLED));
    }
    if (s->error) {
        error_report_msg("%s", s->error->message.c_str());
    }
    if (s->state != int(MIGRATION_STATUS_COMPLETED)) {
        migration_reactivate_disks(s);
    }
    if (s->state != int(MIGRATION_STATUS_COMPLETED) && s->vm_was_running && !runstate_running()) {
        // The guest goes on here when the migration did not end with the destination running it.
        vm_start_running();
    }
    migration_yank_unregister();
}

/// Stops the machine and sends the rest. Returns 0 or a negative errno.
int migration_completion_precopy(MigrationState* s) {
    zova_mutex_lock_iothread();
    s->downtime_start = zova_clock_now_ms(ZovaClockType::Realtime);
    s->vm_was_running = runstate_running();
    int result = global_state_store();
    if (result == 0) {
        result = vm_stop_force_to_state(RUN_STATE_FINISH_MIGRATE);
    }
    if (result == 0) {
        zova_file_set_rate_limit(s->to_dst_file, 0);
        result = savevm_state_complete_precopy(s->to_dst_file, false, true);
        s->block_inactive = result == 0;
    }
    zova_mutex_unlock_iothread();
    return result;
}

/// The body of the migration thread.
void migration_thread(MigrationState* s) {
    const int64_t setup_start = zova_clock_now_ms(ZovaClockType::Host);
    zova_mutex_lock_iothread();
    savevm_state_header(s->to_dst_file);
    zova_mutex_unlock_iothread();
    // The sections take the big lock for what needs it: RAM waits in its set-up for the multifd channels, which
    // the main loop connects.
    savevm_state_setup(s->to_dst_file);
    s->setup_time = zova_clock_now_ms(ZovaClockType::Host) - setup_start;
    migrate_set_state(&s->state, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_ACTIVE));

    s->iteration_start_time = zova_clock_now_ms(ZovaClockType::Realtime);
    s->iteration_initial_bytes = uint64_t(zova_file_transferred(s->to_dst_file));
    bool complete = false;
    while (s->state == int(MIGRATION_STATUS_ACTIVE) && zova_file_last_error(s->to_dst_file) == 0) {
        SaveVMPending pending;
        zova_mutex_lock_iothread();
        savevm_state_pending(s->to_dst_file, s->threshold_size, &pending);
        zova_mutex_unlock_iothread();
        const uint64_t left = pending.precopy_only + pending.compatible + pending.postcopy_only;
        if (left <= s->threshold_size) {
            complete = true;
            break;
        }
        if (!zova_file_rate_limit(s->to_dst_file)) {
            zova_mutex_lock_iothread();
            savevm_state_iterate(s->to_dst_file, false);
            zova_mutex_unlock_iothread();
        }
        const int64_t now = zova_clock_now_ms(ZovaClockType::Realtime);
        const int64_t elapsed = now - s->iteration_start_time;
        if (elapsed >= BUFFER_DELAY) {
            const uint64_t sent = uint64_t(zova_file_transferred(s->to_dst_file)) - s->iteration_initial_bytes;
            const double bandwidth = double(sent) / double(elapsed);  // bytes per millisecond
            s->threshold_size = uint64_t(bandwidth * double(migrate_downtime_limit()));
            s->mbps = bandwidth * 8.0 / 1000.0;
            if (bandwidth > 0) {
                s->expected_downtime = int64_t(double(left) / bandwidth);
            }
            s->iteration_start_time = now;
            s->iteration_initial_bytes = uint64_t(zova_file_transferred(s->to_dst_file));
            zova_file_reset_rate_limit(s->to_dst_file);
        } else if (zova_file_rate_limit(s->to_dst_file)) {
            zova_sem_wait_timeout(&s->urgent_sem, int(BUFFER_DELAY - elapsed));
        }
    }

    int result = zova_file_last_error(s->to_dst_file);
    if (complete && result == 0 && s->state == int(MIGRATION_STATUS_ACTIVE)) {
        result = migration_completion_precopy(s);
        if (result == 0) {
            zova_fflush(s->to_dst_file);
            result = zova_file_last_error(s->to_dst_file);
        }
        s->downtime = zova_clock_now_ms(ZovaClockType::Realtime) - s->downtime_start;
    }
    s->total_time = zova_clock_now_ms(ZovaClockType::Realtime) - s->start_time;
    if (s->state == int(MIGRATION_STATUS_ACTIVE)) {
        if (complete && result == 0) {
            migrate_set_state(&s->state, int(MIGRATION_STATUS_ACTIVE), int(MIGRATION_STATUS_COMPLETED));
        } else {
            LocalError err;
            zova_file_get_error_obj(s->to_dst_file, err.out());
            if (!err) {
                error_set_errno_msg(err.out(), -result, "Error while sending the migration stream");
            }
            migrate_set_error(s, err.get());
            migrate_set_state(&s->state, int(MIGRATION_STATUS_ACTIVE), int(MIGRATION_STATUS_FAILED));
        }
    }
    zova_mutex_lock_iothread();
    if (s->state == int(MIGRATION_STATUS_COMPLETED)) {
        runstate_set(RUN_STATE_POSTMIGRATE);
    } else {
        // The destination never took over: the disks are this side's again.
        migration_reactivate_disks(s);
    }
    bh_schedule(s->cleanup_bh);
    zova_mutex_unlock_iothread();
}

}  // namespace

void migrate_fd_error(MigrationState* s, const Error* error) {
    migrate_set_state(&s->state, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_FAILED));
    migrate_set_error(s, error);
    migrate_fd_cleanup(s);
}

void migrate_fd_connect(MigrationState* s, Error* error) {
    LocalError err(error);
    if (err) {
        migrate_fd_error(s, err.get());
        return;
    }
    if (s->state != int(MIGRATION_STATUS_SETUP)) {
        // Cancelled while connecting.
        migrate_fd_cleanup(s);
        return;
    }
    zova_file_set_rate_limit(s->to_dst_file, int64_t(migrate_max_bandwidth() / 10));
    zova_file_set_blocking(s->to_dst_file, true);
    if (multifd_save_setup(err.out()) != 0) {
        migrate_set_error(s, err.get());
        err.report();
        migrate_set_state(&s->state, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_FAILED));
        migrate_fd_cleanup(s);
        return;
    }
    s->thread_running = true;
    zova_thread_create(
        &s->thread, "live_migration", [s] { migration_thread(s); }, ZOVA_THREAD_JOINABLE);
}

void migration_object_init() {
    assert(!current_migration);
    current_migration = std::make_unique<MigrationState>();
    current_incoming = std::make_unique<MigrationIncomingState>();
    MigrationState* s = current_migration.get();
    s->parameters = migration_default_parameters();
    s->cleanup_bh = main_loop_bh_create([s] { migration_cleanup_bh(s); }, "migration-cleanup");
    savevm_hooks.send_configuration = [] { return migrate_get_current()->send_configuration; };
    savevm_hooks.send_section_footer = [] { return migrate_get_current()->send_section_footer; };
    savevm_hooks.target_page_bits = [] { return int(TARGET_PAGE_BITS); };
    savevm_hooks.ignore_shared = [] { return migrate_capability(MIGRATION_CAPABILITY_X_IGNORE_SHARED); };
    // At the switchover the disks stop being written here, so that the destination can take them over.
    savevm_hooks.inactivate_all_disks = [] { return bdrv_inactivate_all(); };
    global_state_hooks.store_global_state = [] { return migrate_get_current()->store_global_state; };
    global_state_hooks.current_runstate = migration_runstate;
    vhost_migration_hooks.blocker_add = migration_blocker_add;
    vhost_migration_hooks.blocker_remove = migration_blocker_remove;
    ram_mig_init();
    dirty_bitmap_migration_init();
}

void migration_shutdown() {
    if (!current_migration) {
        return;
    }
    MigrationState* s = current_migration.get();
    if (migration_is_running(s->state)) {
        zmp_migrate_cancel(nullptr);
    }
    if (s->thread_running) {
        migrate_fd_cleanup(s);
    }
}

void zmp_migrate(const std::string& uri, std::optional<bool> blk, std::optional<bool> inc, std::optional<bool> detach,
                 std::optional<bool> resume, Error** errp) {
    (void)detach;
    MigrationState* s = migrate_get_current();
    if (resume.value_or(false)) {
        error_set_msg(errp, "Cannot resume if there is no paused migration");
        return;
    }
    if (migration_is_running(s->state) || s->state == int(MIGRATION_STATUS_COLO)) {
        error_set_msg(errp, "There's a migration process in progress");
        return;
    }
    if (runstate_is(RUN_STATE_INMIGRATE)) {
        error_set_msg(errp, "Guest is waiting for an incoming migration");
        return;
    }
    if (blk.value_or(false) || inc.value_or(false)) {
        error_set_msg(errp, "Block migration is not available in this build");
        return;
    }
    if (migration_is_blocked(errp)) {
        return;
    }
    migrate_init(s);
    if (!migration_yank_register(errp)) {
        migrate_set_state(&s->state, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_FAILED));
        return;
    }

    LocalError err;
    const std::string_view text(uri);
    // Only sockets can open the further channels of multifd.
    s->multi_channel = text.starts_with("tcp:") || text.starts_with("unix:") || text.starts_with("vsock:");
    if (text.starts_with("tcp:")) {
        migration_socket_outgoing(s, uri.c_str() + 4, err.out());
    } else if (text.starts_with("unix:") || text.starts_with("vsock:")) {
        migration_socket_outgoing(s, uri.c_str(), err.out());
    } else if (text.starts_with("exec:")) {
        migration_exec_outgoing(s, uri.c_str() + 5, err.out());
    } else if (text.starts_with("fd:")) {
        migration_fd_outgoing(s, uri.c_str() + 3, err.out());
    } else {
        error_set_msg(err.out(), "unknown migration protocol: %s", uri.c_str());
    }
    if (err) {
        migration_yank_unregister();
        migrate_set_error(s, err.get());
        migrate_set_state(&s->state, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_FAILED));
        err.forward(errp);
    }
}

void zmp_migrate_cancel(Error**) {
    MigrationState* s = migrate_get_current();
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
            zova_file_shutdown(s->to_dst_file);
        }
    }
    zova_sem_post(&s->urgent_sem);
}

void zmp_migrate_continue(MigrationStatus state, Error** errp) {
    MigrationState* s = migrate_get_current();
    if (s->state != int(state)) {
        error_set_msg(errp, "Migration not in expected state: %s", zapi_enum_name(MigrationStatus(s->state.load())));
        return;
    }
    zova_sem_post(&s->pause_sem);
}

void zmp_migrate_start_postcopy(Error** errp) {
    MigrationState* s = migrate_get_current();
    if (!migrate_capability(MIGRATION_CAPABILITY_POSTCOPY_RAM) &&
        !migrate_capability(MIGRATION_CAPABILITY_DIRTY_BITMAPS)) {
        error_set_msg(errp, "Enable postcopy with migrate_set_capability before the start of migration");
        return;
    }
    if (s->state == int(MIGRATION_STATUS_NONE)) {
        error_set_msg(errp, "Postcopy must be started after migration has been started");
        return;
    }
    error_set_msg(errp, "Postcopy is not supported");
}

namespace {

/// The statistics of XBZRLE and of compression, each when its capability is on.
void migration_populate_cache_stats(MigrationInfo* info) {
    if (migrate_capability(MIGRATION_CAPABILITY_XBZRLE)) {
        info->xbzrle_cache = XBZRLECacheStats{
            .cache_size =
                xbzrle_cache_exists() ? xbzrle_cache_size() : *migrate_get_current()->parameters.xbzrle_cache_size,
            .bytes = int64_t(xbzrle_counters.bytes.load()),
            .pages = int64_t(xbzrle_counters.pages.load()),
            .cache_miss = int64_t(xbzrle_counters.cache_miss.load()),
            .cache_miss_rate = xbzrle_counters.cache_miss_rate.load(),
            .encoding_rate = xbzrle_counters.encoding_rate.load(),
            .overflow = int64_t(xbzrle_counters.overflow.load()),
        };
    }
    if (migrate_capability(MIGRATION_CAPABILITY_COMPRESS)) {
        info->compression = CompressionStats{
            .pages = int64_t(compression_counters.pages.load()),
            .busy = int64_t(compression_counters.busy.load()),
            .busy_rate = compression_counters.busy_rate.load(),
            .compressed_size = int64_t(compression_counters.compressed_size.load()),
            .compression_rate = compression_counters.compression_rate.load(),
        };
    }
}

}  // namespace

MigrationInfo zmp_query_migrate(Error**) {
    MigrationInfo info;
    const MigrationIncomingState* mis = migration_incoming_get_current();
    if (!mis->socket_address_list.empty()) {
        info.socket_address = mis->socket_address_list;
    }
    if (mis->state != int(MIGRATION_STATUS_NONE)) {
        info.status = MigrationStatus(mis->state.load());
    }
    MigrationState* s = migrate_get_current();
    std::vector<std::string> reasons;
    for (auto blocker = migration_blockers.rbegin(); blocker != migration_blockers.rend(); ++blocker) {
        reasons.push_back((*blocker)->message);
    }
    std::vector<std::string> devices;
    savevm_non_migratable_list(&devices);
    reasons.insert(reasons.end(), devices.begin(), devices.end());
    if (!reasons.empty()) {
        info.blocked_reasons = reasons;
    }
    const auto state = MigrationStatus(s->state.load());
    if (state == MIGRATION_STATUS_NONE) {
        return info;
    }
    info.status = state;
    const auto ram_stats = [&] {
        MigrationStats ram{};
        ram.transferred = int64_t(ram_counters.transferred.load());
        ram.total = int64_t(ram_bytes_total());
        ram.duplicate = int64_t(ram_counters.duplicate.load());
        ram.normal = int64_t(ram_counters.normal.load());
        ram.normal_bytes = int64_t(ram_counters.normal.load() * TARGET_PAGE_SIZE);
        ram.mbps = s->mbps;
        ram.dirty_sync_count = int64_t(ram_counters.dirty_sync_count.load());
        ram.page_size = int64_t(TARGET_PAGE_SIZE);
        ram.pages_per_second = uint64_t(s->pages_per_second < 0 ? 0 : s->pages_per_second);
        ram.multifd_bytes = ram_counters.multifd_bytes.load();
        ram.dirty_sync_missed_zero_copy = ram_counters.dirty_sync_missed_zero_copy.load();
        ram.precopy_bytes = ram_counters.precopy_bytes.load();
        ram.downtime_bytes = ram_counters.downtime_bytes.load();
        if (state != MIGRATION_STATUS_COMPLETED) {
            ram.remaining = int64_t(ram_bytes_remaining());
            ram.dirty_pages_rate = int64_t(ram_counters.dirty_pages_rate.load());
        }
        return ram;
    };
    switch (state) {
    case MIGRATION_STATUS_SETUP: info.setup_time = s->setup_time; break;
    case MIGRATION_STATUS_ACTIVE:
    case MIGRATION_STATUS_CANCELLING:
    case MIGRATION_STATUS_POSTCOPY_ACTIVE:
    case MIGRATION_STATUS_PRE_SWITCHOVER:
    case MIGRATION_STATUS_DEVICE:
    case MIGRATION_STATUS_POSTCOPY_PAUSED:
    case MIGRATION_STATUS_POSTCOPY_RECOVER:
        info.setup_time = s->setup_time;
        info.total_time = zova_clock_now_ms(ZovaClockType::Realtime) - s->start_time;
        info.expected_downtime = s->expected_downtime;
        info.ram = ram_stats();
        migration_populate_cache_stats(&info);
        break;
    case MIGRATION_STATUS_COMPLETED:
        info.setup_time = s->setup_time;
        info.total_time = s->total_time;
        info.downtime = s->downtime;
        info.ram = ram_stats();
        migration_populate_cache_stats(&info);
        break;
    case MIGRATION_STATUS_FAILED: {
        LockGuard guard(s->error_mutex);
        if (s->error) {
            info.error_desc = s->error->message;
        }
    } break;
    default: break;
    }
    return info;
}

}  // namespace zova
