// The monitor's migration commands: starting an outgoing migration on a URI, cancelling it, letting it go on past a
// pause, switching it to postcopy, and the report of its state and statistics.

#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/util/error.h"
#include "base/vmstate/savevm.h"
#include "base/zapi/enum.h"
#include "machine/cpu/cpu_throttle.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "migration/block_migration.h"
#include "migration/colo.h"
#include "migration/migration.h"
#include "migration/postcopy_ram.h"
#include "migration/ram_compress.h"
#include "migration/xbzrle.h"

namespace zova {

namespace {

/// Whether a migration may start now; resets the state for a new one unless it resumes a paused one.
bool migrate_prepare(MigrationState* s, bool blk, bool inc, bool resume, Error** errp) {
    if (resume) {
        if (s->state != int(MIGRATION_STATUS_POSTCOPY_PAUSED)) {
            error_set_msg(errp, "Cannot resume if there is no paused migration");
            return false;
        }
        if (migrate_capability(MIGRATION_CAPABILITY_RELEASE_RAM)) {
            error_set_msg(errp, "Postcopy recovery cannot work when release-ram capability is set");
            return false;
        }
        return true;
    }
    if (migration_is_running(s->state) || s->state == int(MIGRATION_STATUS_COLO)) {
        error_set_msg(errp, "There's a migration process in progress");
        return false;
    }
    if (runstate_is(RUN_STATE_INMIGRATE)) {
        error_set_msg(errp, "Guest is waiting for an incoming migration");
        return false;
    }
    // A secondary, also one whose primary is gone, must take over first: the machine may stand in "colo", from which
    // a migration cannot stop it, and its incoming stream still owns the machine.
    if (get_colo_mode() == COLO_MODE_SECONDARY || runstate_is(RUN_STATE_COLO)) {
        error_set_msg(errp, "Can't migrate the vm that is in COLO until it fails over");
        return false;
    }
    if (runstate_is(RUN_STATE_POSTMIGRATE)) {
        error_set_msg(errp, "Can't migrate the vm that was paused due to previous migration");
        return false;
    }
    // After a failed snapshot load the machine stays in "restore-vm", from which a migration cannot stop it.
    if (runstate_is(RUN_STATE_RESTORE_VM)) {
        error_set_msg(errp, "Can't migrate the vm that was stopped by a failed snapshot load");
        return false;
    }
    if (migration_is_blocked(errp)) {
        return false;
    }
    if (blk || inc) {
        if (migrate_capability(MIGRATION_CAPABILITY_X_COLO)) {
            error_set_msg(errp, "No disk migration is required in COLO mode");
            return false;
        }
        if (migrate_capability(MIGRATION_CAPABILITY_BLOCK) || s->parameters.block_incremental.value_or(false)) {
            error_set_msg(errp, "Command options are incompatible with current migration capabilities");
            return false;
        }
        LocalError caps_error;
        zmp_migrate_set_capabilities({{.capability = MIGRATION_CAPABILITY_BLOCK, .state = true}}, caps_error.out());
        if (caps_error) {
            caps_error.forward(errp);
            return false;
        }
        s->block_options_added = true;
        if (inc) {
            s->parameters.block_incremental = true;
        }
    }
    migrate_init(s);
    return true;
}

}  // namespace

void zmp_migrate(const std::string& uri, std::optional<bool> blk, std::optional<bool> inc, std::optional<bool> detach,
                 std::optional<bool> resume, Error** errp) {
    (void)detach;
    MigrationState* s = migrate_get_current();
    const bool resuming = resume.value_or(false);
    // A client that saw the last run end may start the next one before that run's clean-up had its turn: do it
    // now (it waits for the thread to finish), and not again later over the new run.
    const auto state = MigrationStatus(s->state.load());
    const bool ended =
        state == MIGRATION_STATUS_FAILED || state == MIGRATION_STATUS_CANCELLED || state == MIGRATION_STATUS_COMPLETED;
    if (s->cleanup_pending || (s->thread_running && ended)) {
        migrate_fd_cleanup(s);
        bh_cancel(s->cleanup_bh);
        s->cleanup_pending = false;
    }
    if (!migrate_prepare(s, blk.value_or(false), inc.value_or(false), resuming, errp)) {
        return;
    }
    if (!resuming && !migration_yank_register(errp)) {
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
        if (!resuming) {
            migration_yank_unregister();
        }
        error_set_msg(errp, "Parameter '%s' expects %s", "uri", "a valid migration protocol");
        migrate_set_state(&s->state, int(MIGRATION_STATUS_SETUP), int(MIGRATION_STATUS_FAILED));
        migrate_undo_block_options(s);
        return;
    }
    if (err) {
        if (!resuming) {
            migration_yank_unregister();
            migrate_fd_error(s, err.get());
            migrate_undo_block_options(s);
        }
        err.forward(errp);
    }
}

void zmp_migrate_cancel(Error**) { migration_cancel(nullptr); }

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
    // The migration thread switches at its next pass; after the end of a migration this does nothing.
    s->start_postcopy = true;
}

namespace {

/// The statistics of XBZRLE and of compression, each when its capability is on.
void migration_populate_cache_stats(MigrationInfo* info) {
    if (migrate_capability(MIGRATION_CAPABILITY_AUTO_CONVERGE)) {
        info->cpu_throttle_percentage = cpu_throttle_get_percent();
    }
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
    MigrationState* s = migrate_get_current();
    const MigrationIncomingState* mis = migration_incoming_get_current();
    if (!mis->socket_addresses.empty()) {
        info.socket_address = mis->socket_addresses;
    }
    const auto incoming = MigrationStatus(mis->state.load());
    if (incoming != MIGRATION_STATUS_NONE) {
        info.status = incoming;
    }
    if (incoming == MIGRATION_STATUS_COMPLETED) {
        postcopy_blocktime_report(&info);
    } else if (incoming == MIGRATION_STATUS_FAILED) {
        // A destination fails with the reason that it recorded as the migration's error.
        LockGuard guard(s->error_mutex);
        if (s->error) {
            info.error_desc = s->error->message;
        }
    }
    std::vector<std::string> reasons;
    for (auto blocker = migration_blockers().rbegin(); blocker != migration_blockers().rend(); ++blocker) {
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
        ram.postcopy_requests = int64_t(ram_counters.postcopy_requests.load());
        ram.postcopy_bytes = ram_counters.postcopy_bytes.load();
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
        if (blk_mig_active()) {
            info.disk = MigrationStats{};
            info.disk->transferred = int64_t(blk_mig_bytes_transferred());
            info.disk->remaining = int64_t(blk_mig_bytes_remaining());
            info.disk->total = int64_t(blk_mig_bytes_total());
        }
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
