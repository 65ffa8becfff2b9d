// Human-monitor commands that drive and show live migration, and those that take, load and delete snapshots.

#include <cinttypes>
#include <cstring>
#include <memory>

#include "base/async/aio_context.h"
#include "base/async/clock.h"
#include "base/async/sockets.h"
#include "base/async/timer.h"
#include "base/hmp/hmp.h"
#include "base/hmp/monitor.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "base/util/numbers.h"
#include "base/zapi/enum.h"
#include "base/zapi/string_visitor.h"
#include "base/zapi/visitor.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block_int.h"
#include "host/block/core/snapshot.h"
#include "machine/cpu/vm_control.h"
#include "machine/runstate/runstate.h"
#include "machine/runstate/settings.h"
#include "migration/migration.h"
#include "migration/snapshot.h"
#include "schema/migration.h"

namespace zova {
namespace {

/// Follows a migration that its monitor waits for.
struct MigrationProgressWatch {
    Monitor* monitor = nullptr;
    Timer timer;
    bool block = false;
};

/// Never destroyed: its timer may still fire on the main loop while another thread exits.
std::unique_ptr<MigrationProgressWatch>& progress_watch() {
    static constinit NeverDestroyed<std::unique_ptr<MigrationProgressWatch>> value;
    return *value;
}

const char* on_off(bool value) { return value ? "on" : "off"; }

void hmp_migrate_status_step() {
    MigrationProgressWatch* watch = progress_watch().get();
    const MigrationInfo info = zmp_query_migrate(nullptr);
    if (!info.status || *info.status == MIGRATION_STATUS_SETUP || *info.status == MIGRATION_STATUS_ACTIVE) {
        if (info.disk) {
            const int progress =
                info.disk->remaining ? int(info.disk->transferred * 100 / std::max<int64_t>(info.disk->total, 1)) : 100;
            monitor_print_fmt(watch->monitor, "Completed %d %%\r", progress);
            monitor_flush_out(watch->monitor);
        }
        timer_arm(&watch->timer, zova_clock_now_ms(ZovaClockType::Realtime) + 1000);
        return;
    }
    if (watch->block) {
        monitor_print_fmt(watch->monitor, "\n");
    }
    if (info.error_desc) {
        // The monitor that waited hears of the failure too, not only the log.
        error_report_msg("%s", info.error_desc->c_str());
        monitor_print_fmt(watch->monitor, "Error: %s\n", info.error_desc->c_str());
    }
    monitor_resume(watch->monitor);
    progress_watch().reset();
}

void hmp_migrate(Monitor* mon, const ZDict* args) {
    const bool detach = zdict_get_bool_or(args, "detach", false);
    const bool blk = zdict_get_bool_or(args, "blk", false);
    const bool inc = zdict_get_bool_or(args, "inc", false);
    const bool resume = zdict_get_bool_or(args, "resume", false);
    LocalError err;
    zmp_migrate(zdict_get_string(args, "uri"), blk, inc, std::nullopt, resume, err.out());
    if (hmp_report_error(mon, err.release()) || detach) {
        return;
    }
    if (monitor_suspend(mon) < 0) {
        monitor_print_fmt(mon, "terminal does not allow synchronous migration, continuing detached\n");
        return;
    }
    progress_watch() = std::make_unique<MigrationProgressWatch>();
    progress_watch()->monitor = mon;
    progress_watch()->block = blk || inc;
    timer_setup(&progress_watch()->timer, ZovaClockType::Realtime, SCALE_MS, [] { hmp_migrate_status_step(); });
    timer_arm(&progress_watch()->timer, zova_clock_now_ms(ZovaClockType::Realtime));
}

void hmp_migrate_cancel(Monitor*, const ZDict*) { zmp_migrate_cancel(nullptr); }

void hmp_migrate_continue(Monitor* mon, const ZDict* args) {
    LocalError err;
    const char* name = zdict_get_string(args, "state");
    if (const auto state = zapi_enum_parse<MigrationStatus>(name, err.out())) {
        zmp_migrate_continue(*state, err.out());
    }
    hmp_report_error(mon, err.release());
}

void hmp_migrate_incoming(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_migrate_incoming(zdict_get_string(args, "uri"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_migrate_recover(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_migrate_recover(zdict_get_string(args, "uri"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_migrate_pause(Monitor* mon, const ZDict*) {
    LocalError err;
    zmp_migrate_pause(err.out());
    hmp_report_error(mon, err.release());
}

void hmp_migrate_start_postcopy(Monitor* mon, const ZDict*) {
    LocalError err;
    zmp_migrate_start_postcopy(err.out());
    hmp_report_error(mon, err.release());
}

void hmp_x_colo_lost_heartbeat(Monitor* mon, const ZDict*) {
    LocalError err;
    zmp_x_colo_lost_heartbeat(err.out());
    hmp_report_error(mon, err.release());
}

void hmp_client_migrate_info(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_client_migrate_info(zdict_get_string(args, "protocol"), zdict_get_string(args, "hostname"),
                            zdict_try_integer(args, "port"), zdict_try_integer(args, "tls-port"),
                            zdict_try_string(args, "cert-subject"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_migrate_set_capability(Monitor* mon, const ZDict* args) {
    LocalError err;
    const char* name = zdict_get_string(args, "capability");
    if (const auto cap = zapi_enum_parse<MigrationCapability>(name, err.out())) {
        zmp_migrate_set_capabilities({{.capability = *cap, .state = zdict_get_bool(args, "state")}}, err.out());
    }
    hmp_report_error(mon, err.release());
}

/// Converts `text` into the member that `param` names. Returns false with an error.
bool migrate_parameter_parse(MigrationParameter param, const char* name, const char* text, MigrateSetParameters* p,
                             Error** errp) {
    VisitorPtr v = string_input_visitor_new(text);
    const auto size = [&](std::optional<uint64_t>& member) {
        uint64_t value = 0;
        if (!visit_type_size(v.get(), name, &value, errp)) {
            return false;
        }
        member = value;
        return true;
    };
    const auto u8 = [&](std::optional<uint8_t>& member) {
        uint8_t value = 0;
        if (!visit_type_uint8(v.get(), name, &value, errp)) {
            return false;
        }
        member = value;
        return true;
    };
    const auto flag = [&](std::optional<bool>& member) {
        bool value = false;
        if (!visit_type_bool(v.get(), name, &value, errp)) {
            return false;
        }
        member = value;
        return true;
    };
    const auto str = [&](std::optional<StrOrNull>& member) {
        member = StrOrNull{.u = std::string(text)};
        return true;
    };
    const auto big_size = [&](std::optional<uint64_t>& member, bool mib) {
        uint64_t value = 0;
        const int result = mib ? zova_strtosize_mib(text, nullptr, &value) : zova_strtosize(text, nullptr, &value);
        if (result < 0 || value > uint64_t(INT64_MAX)) {
            error_set_msg(errp, "Invalid size %s", text);
            return false;
        }
        member = value;
        return true;
    };
    switch (param) {
    case MIGRATION_PARAMETER_ANNOUNCE_INITIAL: return size(p->announce_initial);
    case MIGRATION_PARAMETER_ANNOUNCE_MAX: return size(p->announce_max);
    case MIGRATION_PARAMETER_ANNOUNCE_ROUNDS: return size(p->announce_rounds);
    case MIGRATION_PARAMETER_ANNOUNCE_STEP: return size(p->announce_step);
    case MIGRATION_PARAMETER_COMPRESS_LEVEL: return u8(p->compress_level);
    case MIGRATION_PARAMETER_COMPRESS_THREADS: return u8(p->compress_threads);
    case MIGRATION_PARAMETER_DECOMPRESS_THREADS: return u8(p->decompress_threads);
    case MIGRATION_PARAMETER_COMPRESS_WAIT_THREAD: return flag(p->compress_wait_thread);
    case MIGRATION_PARAMETER_THROTTLE_TRIGGER_THRESHOLD: return u8(p->throttle_trigger_threshold);
    case MIGRATION_PARAMETER_CPU_THROTTLE_INITIAL: return u8(p->cpu_throttle_initial);
    case MIGRATION_PARAMETER_CPU_THROTTLE_INCREMENT: return u8(p->cpu_throttle_increment);
    case MIGRATION_PARAMETER_CPU_THROTTLE_TAILSLOW: return flag(p->cpu_throttle_tailslow);
    case MIGRATION_PARAMETER_TLS_CREDS: return str(p->tls_creds);
    case MIGRATION_PARAMETER_TLS_HOSTNAME: return str(p->tls_hostname);
    case MIGRATION_PARAMETER_TLS_AUTHZ: return str(p->tls_authz);
    case MIGRATION_PARAMETER_MAX_BANDWIDTH: return big_size(p->max_bandwidth, true);
    case MIGRATION_PARAMETER_DOWNTIME_LIMIT: return size(p->downtime_limit);
    case MIGRATION_PARAMETER_X_CHECKPOINT_DELAY: {
        uint32_t value = 0;
        if (!visit_type_uint32(v.get(), name, &value, errp)) {
            return false;
        }
        p->x_checkpoint_delay = value;
        return true;
    }
    case MIGRATION_PARAMETER_BLOCK_INCREMENTAL: return flag(p->block_incremental);
    case MIGRATION_PARAMETER_MULTIFD_CHANNELS: return u8(p->multifd_channels);
    case MIGRATION_PARAMETER_MULTIFD_COMPRESSION: {
        MultiFDCompression value{};
        if (!visit_type(v.get(), name, &value, errp)) {
            return false;
        }
        p->multifd_compression = value;
        return true;
    }
    case MIGRATION_PARAMETER_MULTIFD_ZLIB_LEVEL: return u8(p->multifd_zlib_level);
    case MIGRATION_PARAMETER_MULTIFD_ZSTD_LEVEL: return u8(p->multifd_zstd_level);
    case MIGRATION_PARAMETER_XBZRLE_CACHE_SIZE: return big_size(p->xbzrle_cache_size, false);
    case MIGRATION_PARAMETER_MAX_POSTCOPY_BANDWIDTH: return size(p->max_postcopy_bandwidth);
    case MIGRATION_PARAMETER_MAX_CPU_THROTTLE: return u8(p->max_cpu_throttle);
    case MIGRATION_PARAMETER_BLOCK_BITMAP_MAPPING:
        error_set_msg(errp, "The block-bitmap-mapping parameter can only be set through ZMP");
        return false;
    }
    return false;
}

void hmp_migrate_set_parameter(Monitor* mon, const ZDict* args) {
    LocalError err;
    const char* name = zdict_get_string(args, "parameter");
    const char* value = zdict_get_string(args, "value");
    MigrateSetParameters params;
    if (const auto param = zapi_enum_parse<MigrationParameter>(name, err.out())) {
        if (migrate_parameter_parse(*param, name, value, &params, err.out())) {
            zmp_migrate_set_parameters(params, err.out());
        }
    }
    hmp_report_error(mon, err.release());
}

void hmp_info_migrate(Monitor* mon, const ZDict*) {
    const MigrationInfo info = zmp_query_migrate(nullptr);
    const MigrationState* s = migrate_get_current();
    monitor_print_fmt(mon, "globals:\n");
    monitor_print_fmt(mon, "store-global-state: %s\n", on_off(s->store_global_state));
    monitor_print_fmt(mon, "only-migratable: %s\n", on_off(system_settings().only_migratable));
    monitor_print_fmt(mon, "send-configuration: %s\n", on_off(s->send_configuration));
    monitor_print_fmt(mon, "send-section-footer: %s\n", on_off(s->send_section_footer));
    monitor_print_fmt(mon, "decompress-error-check: %s\n", on_off(s->decompress_error_check));
    monitor_print_fmt(mon, "clear-bitmap-shift: %u\n", unsigned(s->clear_bitmap_shift));
    if (info.blocked_reasons) {
        monitor_print_fmt(mon, "Outgoing migration blocked:\n");
        for (const std::string& reason : *info.blocked_reasons) {
            monitor_print_fmt(mon, "  %s\n", reason.c_str());
        }
    }
    if (info.status) {
        monitor_print_fmt(mon, "Migration status: %s", zapi_enum_name(*info.status));
        if (*info.status == MIGRATION_STATUS_FAILED && info.error_desc) {
            monitor_print_fmt(mon, " (%s)\n", info.error_desc->c_str());
        } else {
            monitor_print_fmt(mon, "\n");
        }
        monitor_print_fmt(mon, "total time: %" PRIu64 " ms\n", uint64_t(info.total_time.value_or(0)));
        if (info.expected_downtime) {
            monitor_print_fmt(mon, "expected downtime: %" PRIu64 " ms\n", uint64_t(*info.expected_downtime));
        }
        if (info.downtime) {
            monitor_print_fmt(mon, "downtime: %" PRIu64 " ms\n", uint64_t(*info.downtime));
        }
        if (info.setup_time) {
            monitor_print_fmt(mon, "setup: %" PRIu64 " ms\n", uint64_t(*info.setup_time));
        }
    }
    if (const auto& ram = info.ram) {
        const auto kb = [](int64_t bytes) { return uint64_t(bytes) >> 10; };
        monitor_print_fmt(mon, "transferred ram: %" PRIu64 " kbytes\n", kb(ram->transferred));
        monitor_print_fmt(mon, "throughput: %0.2f mbps\n", ram->mbps);
        monitor_print_fmt(mon, "remaining ram: %" PRIu64 " kbytes\n", kb(ram->remaining));
        monitor_print_fmt(mon, "total ram: %" PRIu64 " kbytes\n", kb(ram->total));
        monitor_print_fmt(mon, "duplicate: %" PRIu64 " pages\n", uint64_t(ram->duplicate));
        monitor_print_fmt(mon, "skipped: %" PRIu64 " pages\n", uint64_t(ram->skipped));
        monitor_print_fmt(mon, "normal: %" PRIu64 " pages\n", uint64_t(ram->normal));
        monitor_print_fmt(mon, "normal bytes: %" PRIu64 " kbytes\n", kb(ram->normal_bytes));
        monitor_print_fmt(mon, "dirty sync count: %" PRIu64 "\n", uint64_t(ram->dirty_sync_count));
        monitor_print_fmt(mon, "page size: %" PRIu64 " kbytes\n", kb(ram->page_size));
        monitor_print_fmt(mon, "multifd bytes: %" PRIu64 " kbytes\n", ram->multifd_bytes >> 10);
        monitor_print_fmt(mon, "pages-per-second: %" PRIu64 "\n", ram->pages_per_second);
        if (ram->dirty_pages_rate) {
            monitor_print_fmt(mon, "dirty pages rate: %" PRIu64 " pages\n", uint64_t(ram->dirty_pages_rate));
        }
        if (ram->postcopy_requests) {
            monitor_print_fmt(mon, "postcopy request count: %" PRIu64 "\n", uint64_t(ram->postcopy_requests));
        }
        if (ram->precopy_bytes) {
            monitor_print_fmt(mon, "precopy ram: %" PRIu64 " kbytes\n", ram->precopy_bytes >> 10);
        }
        if (ram->downtime_bytes) {
            monitor_print_fmt(mon, "downtime ram: %" PRIu64 " kbytes\n", ram->downtime_bytes >> 10);
        }
        if (ram->postcopy_bytes) {
            monitor_print_fmt(mon, "postcopy ram: %" PRIu64 " kbytes\n", ram->postcopy_bytes >> 10);
        }
        if (ram->dirty_sync_missed_zero_copy) {
            monitor_print_fmt(mon, "Zero-copy-send fallbacks happened: %" PRIu64 " times\n",
                              ram->dirty_sync_missed_zero_copy);
        }
    }
    if (const auto& disk = info.disk) {
        monitor_print_fmt(mon, "transferred disk: %" PRIu64 " kbytes\n", uint64_t(disk->transferred) >> 10);
        monitor_print_fmt(mon, "remaining disk: %" PRIu64 " kbytes\n", uint64_t(disk->remaining) >> 10);
        monitor_print_fmt(mon, "total disk: %" PRIu64 " kbytes\n", uint64_t(disk->total) >> 10);
    }
    if (const auto& cache = info.xbzrle_cache) {
        monitor_print_fmt(mon, "cache size: %" PRIu64 " bytes\n", cache->cache_size);
        monitor_print_fmt(mon, "xbzrle transferred: %" PRIu64 " kbytes\n", uint64_t(cache->bytes) >> 10);
        monitor_print_fmt(mon, "xbzrle pages: %" PRIu64 " pages\n", uint64_t(cache->pages));
        monitor_print_fmt(mon, "xbzrle cache miss: %" PRIu64 " pages\n", uint64_t(cache->cache_miss));
        monitor_print_fmt(mon, "xbzrle cache miss rate: %0.2f\n", cache->cache_miss_rate);
        monitor_print_fmt(mon, "xbzrle encoding rate: %0.2f\n", cache->encoding_rate);
        monitor_print_fmt(mon, "xbzrle overflow: %" PRIu64 "\n", uint64_t(cache->overflow));
    }
    if (const auto& compression = info.compression) {
        monitor_print_fmt(mon, "compression pages: %" PRIu64 " pages\n", uint64_t(compression->pages));
        monitor_print_fmt(mon, "compression busy: %" PRIu64 "\n", uint64_t(compression->busy));
        monitor_print_fmt(mon, "compression busy rate: %0.2f\n", compression->busy_rate);
        monitor_print_fmt(mon, "compressed size: %" PRIu64 " kbytes\n", uint64_t(compression->compressed_size) >> 10);
        monitor_print_fmt(mon, "compression rate: %0.2f\n", compression->compression_rate);
    }
    if (info.cpu_throttle_percentage) {
        monitor_print_fmt(mon, "cpu throttle percentage: %" PRIu64 "\n", uint64_t(*info.cpu_throttle_percentage));
    }
    if (info.postcopy_blocktime) {
        monitor_print_fmt(mon, "postcopy blocktime: %u\n", *info.postcopy_blocktime);
    }
    if (info.postcopy_vcpu_blocktime) {
        std::string text;
        VisitorPtr v = string_output_visitor_new(false, &text);
        std::vector<uint32_t> times = *info.postcopy_vcpu_blocktime;
        visit_type(v.get(), nullptr, &times, &error_abort);
        visit_complete(v.get());
        monitor_print_fmt(mon, "postcopy vcpu blocktime: %s\n", text.c_str());
    }
    if (info.socket_address) {
        monitor_print_fmt(mon, "socket address: [\n");
        for (const SocketAddress& addr : *info.socket_address) {
            monitor_print_fmt(mon, "\t%s\n", socket_address_to_text(addr).c_str());
        }
        monitor_print_fmt(mon, "]\n");
    }
    if (info.vfio) {
        monitor_print_fmt(mon, "vfio device transferred: %" PRIu64 " kbytes\n", uint64_t(info.vfio->transferred) >> 10);
    }
}

void hmp_info_migrate_capabilities(Monitor* mon, const ZDict*) {
    for (const MigrationCapabilityStatus& cap : zmp_query_migrate_capabilities(nullptr)) {
        monitor_print_fmt(mon, "%s: %s\n", zapi_enum_name(cap.capability), on_off(cap.state));
    }
}

void hmp_info_migrate_parameters(Monitor* mon, const ZDict*) {
    const MigrationParameters p = zmp_query_migrate_parameters(nullptr);
    const auto name = [](MigrationParameter param) { return zapi_enum_name(param); };
    monitor_print_fmt(mon, "%s: %" PRIu64 " ms\n", name(MIGRATION_PARAMETER_ANNOUNCE_INITIAL), *p.announce_initial);
    monitor_print_fmt(mon, "%s: %" PRIu64 " ms\n", name(MIGRATION_PARAMETER_ANNOUNCE_MAX), *p.announce_max);
    monitor_print_fmt(mon, "%s: %" PRIu64 "\n", name(MIGRATION_PARAMETER_ANNOUNCE_ROUNDS), *p.announce_rounds);
    monitor_print_fmt(mon, "%s: %" PRIu64 " ms\n", name(MIGRATION_PARAMETER_ANNOUNCE_STEP), *p.announce_step);
    monitor_print_fmt(mon, "%s: %u\n", name(MIGRATION_PARAMETER_COMPRESS_LEVEL), unsigned(*p.compress_level));
    monitor_print_fmt(mon, "%s: %u\n", name(MIGRATION_PARAMETER_COMPRESS_THREADS), unsigned(*p.compress_threads));
    monitor_print_fmt(mon, "%s: %s\n", name(MIGRATION_PARAMETER_COMPRESS_WAIT_THREAD), on_off(*p.compress_wait_thread));
    monitor_print_fmt(mon, "%s: %u\n", name(MIGRATION_PARAMETER_DECOMPRESS_THREADS), unsigned(*p.decompress_threads));
    monitor_print_fmt(mon, "%s: %u\n", name(MIGRATION_PARAMETER_THROTTLE_TRIGGER_THRESHOLD),
                      unsigned(*p.throttle_trigger_threshold));
    monitor_print_fmt(mon, "%s: %u\n", name(MIGRATION_PARAMETER_CPU_THROTTLE_INITIAL),
                      unsigned(*p.cpu_throttle_initial));
    monitor_print_fmt(mon, "%s: %u\n", name(MIGRATION_PARAMETER_CPU_THROTTLE_INCREMENT),
                      unsigned(*p.cpu_throttle_increment));
    monitor_print_fmt(mon, "%s: %s\n", name(MIGRATION_PARAMETER_CPU_THROTTLE_TAILSLOW),
                      on_off(*p.cpu_throttle_tailslow));
    monitor_print_fmt(mon, "%s: %u\n", name(MIGRATION_PARAMETER_MAX_CPU_THROTTLE), unsigned(*p.max_cpu_throttle));
    monitor_print_fmt(mon, "%s: '%s'\n", name(MIGRATION_PARAMETER_TLS_CREDS), p.tls_creds->c_str());
    monitor_print_fmt(mon, "%s: '%s'\n", name(MIGRATION_PARAMETER_TLS_HOSTNAME), p.tls_hostname->c_str());
    monitor_print_fmt(mon, "%s: %" PRIu64 " bytes/second\n", name(MIGRATION_PARAMETER_MAX_BANDWIDTH), *p.max_bandwidth);
    monitor_print_fmt(mon, "%s: %" PRIu64 " ms\n", name(MIGRATION_PARAMETER_DOWNTIME_LIMIT), *p.downtime_limit);
    monitor_print_fmt(mon, "%s: %u ms\n", name(MIGRATION_PARAMETER_X_CHECKPOINT_DELAY), *p.x_checkpoint_delay);
    monitor_print_fmt(mon, "%s: %s\n", name(MIGRATION_PARAMETER_BLOCK_INCREMENTAL), on_off(*p.block_incremental));
    monitor_print_fmt(mon, "%s: %u\n", name(MIGRATION_PARAMETER_MULTIFD_CHANNELS), unsigned(*p.multifd_channels));
    monitor_print_fmt(mon, "%s: %s\n", name(MIGRATION_PARAMETER_MULTIFD_COMPRESSION),
                      zapi_enum_name(*p.multifd_compression));
    monitor_print_fmt(mon, "%s: %" PRIu64 " bytes\n", name(MIGRATION_PARAMETER_XBZRLE_CACHE_SIZE),
                      *p.xbzrle_cache_size);
    monitor_print_fmt(mon, "%s: %" PRIu64 "\n", name(MIGRATION_PARAMETER_MAX_POSTCOPY_BANDWIDTH),
                      *p.max_postcopy_bandwidth);
    monitor_print_fmt(mon, "%s: '%s'\n", name(MIGRATION_PARAMETER_TLS_AUTHZ), p.tls_authz.value_or("").c_str());
    if (p.block_bitmap_mapping) {
        monitor_print_fmt(mon, "%s:\n", name(MIGRATION_PARAMETER_BLOCK_BITMAP_MAPPING));
        for (const BitmapMigrationNodeAlias& node : *p.block_bitmap_mapping) {
            monitor_print_fmt(mon, "  '%s' -> '%s'\n", node.node_name.c_str(), node.alias.c_str());
            for (const BitmapMigrationBitmapAlias& bitmap : node.bitmaps) {
                monitor_print_fmt(mon, "    '%s' -> '%s'\n", bitmap.name.c_str(), bitmap.alias.c_str());
            }
        }
    }
}

void hmp_savevm(Monitor* mon, const ZDict* args) {
    LocalError err;
    save_snapshot(zdict_get_string_opt(args, "name"), true, nullptr, false, {}, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_loadvm(Monitor* mon, const ZDict* args) {
    const bool saved_vm_running = runstate_running();
    vm_stop_to_state(RUN_STATE_RESTORE_VM);
    LocalError err;
    if (load_snapshot(zdict_get_string(args, "name"), nullptr, false, {}, err.out()) && saved_vm_running) {
        vm_start_running();
    }
    hmp_report_error(mon, err.release());
}

void hmp_delvm(Monitor* mon, const ZDict* args) {
    LocalError err;
    snapshot_delete_all(zdict_get_string(args, "name"), false, {}, err.out());
    hmp_report_error(mon, err.release());
}

/// The names and ids of the snapshots on the disks that can have them.
void hmp_complete_snapshot(HmpCompletion* completion) {
    if (completion->word_count != 2) {
        return;
    }
    for (BlockNode* bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        AioContextGuard guard(bdrv_get_aio_context(bs));
        std::vector<SnapshotRecord> snapshots;
        if (!bdrv_can_snapshot(bs) || bdrv_snapshot_list(bs, &snapshots) < 0) {
            continue;
        }
        for (const SnapshotRecord& sn : snapshots) {
            completion->offer(sn.name);
            completion->offer(sn.id_str);
        }
    }
}

const HmpRegistration migration_commands{
    {"savevm", hmp_savevm},
    {"loadvm", hmp_loadvm, hmp_complete_snapshot},
    {"delvm", hmp_delvm, hmp_complete_snapshot},
    {"migrate", hmp_migrate},
    {"migrate_cancel", hmp_migrate_cancel},
    {"migrate_continue", hmp_migrate_continue},
    {"migrate_incoming", hmp_migrate_incoming},
    {"migrate_recover", hmp_migrate_recover},
    {"migrate_pause", hmp_migrate_pause},
    {"migrate_start_postcopy", hmp_migrate_start_postcopy},
    {"x_colo_lost_heartbeat", hmp_x_colo_lost_heartbeat},
    {"client_migrate_info", hmp_client_migrate_info},
    {"migrate_set_capability", hmp_migrate_set_capability},
    {"migrate_set_parameter", hmp_migrate_set_parameter},
    {"info migrate", hmp_info_migrate},
    {"info migrate_capabilities", hmp_info_migrate_capabilities},
    {"info migrate_parameters", hmp_info_migrate_parameters},
};

}  // namespace
}  // namespace zova
