// The human monitor's block commands: drives, media, limits, resizing and internal snapshots, and the info
// commands that describe drives, nodes, statistics and snapshots.

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/async/aio_context.h"
#include "base/hmp/hmp.h"
#include "base/hmp/monitor.h"
#include "base/options/opts.h"
#include "base/util/error_report.h"
#include "base/util/numbers.h"
#include "base/zapi/enum.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/zlist.h"
#include "host/block/commands/blockdev.h"
#include "host/block/commands/zova_io.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/drive.h"
#include "host/block/core/snapshot.h"
#include "machine/board/machine.h"
#include "schema/block.h"
#include "schema/block_core.h"
#include "schema/block_info.h"
#include "schema/block_throttle.h"

namespace zova {
namespace {

// Carries out the human monitor's block commands as thin layers over the block code: values come
// out of the argument dictionary, a backend or zmp_ function does the work, and errors are printed
// for the user. The info commands fetch structured descriptions and turn them into text through
// shared printers, down to a generic dump of format-specific trees. Snapshot listing and drive
// removal work on nodes directly and take the AioContext around that work. Two objects at the end
// tie the handlers and the name completer to the monitor during start-up.
std::optional<std::string> opt_string(const ZDict* args, const char* key) { return zdict_try_string(args, key); }

void dump_value_tree(Monitor* mon, int indentation, const ZObject* obj);

// Ends the label that the caller has just printed. A scalar follows on the same line after one
// space; a dictionary or list starts on a new line, one level deeper.
void dump_value_tree_entry(Monitor* mon, int indentation, const ZObject* value) {
    const bool composite = zobject_type(value) == ZTYPE_ZDICT || zobject_type(value) == ZTYPE_ZLIST;
    monitor_print_fmt(mon, "%c", composite ? '\n' : ' ');
    dump_value_tree(mon, composite ? indentation + 1 : indentation, value);
}

// Recurses through dump_value_tree_entry, with four spaces to a level. At indentation 1, the
// dictionary {"a-b": {"d": true}} prints 'a b:' after four spaces and 'd: true' on the next line
// after eight.
void dump_value_tree(Monitor* mon, int indentation, const ZObject* obj) {
    switch (zobject_type(obj)) {
    case ZTYPE_ZNUM: monitor_print_fmt(mon, "%s\n", znum_to_string(zobject_to<ZNum>(obj)).c_str()); break;
    case ZTYPE_ZSTRING: monitor_print_fmt(mon, "%s\n", zstring_text(zobject_to<ZString>(obj))); break;
    case ZTYPE_ZBOOL: monitor_print_fmt(mon, "%s\n", zbool_value(zobject_to<ZBool>(obj)) ? "true" : "false"); break;
    case ZTYPE_ZDICT:
        for (const ZDictEntry& entry : *zobject_to<ZDict>(obj)) {
            std::string key = entry.key;
            for (char& c : key) {
                if (c == '-') {
                    c = ' ';
                }
            }
            monitor_print_fmt(mon, "%*s%s:", indentation * 4, "", key.c_str());
            dump_value_tree_entry(mon, indentation, entry.value.get());
        }
        break;
    case ZTYPE_ZLIST: {
        int i = 0;
        for (const Ref<ZObject>& element : *zobject_to<ZList>(obj)) {
            monitor_print_fmt(mon, "%*s[%i]:", indentation * 4, "", i++);
            dump_value_tree_entry(mon, indentation, element.get());
        }
        break;
    }
    default: break;
    }
}

}  // namespace

// Prints one table row, or the header when sn is null, without a newline, so callers end the line
// themselves. Rows use widths 9 and 16 plus a fixed space where the header has 10 and 17: the
// columns line up, and a long id or tag still stays apart from the next field.
void bdrv_snapshot_dump_line(Monitor* mon, const SnapshotInfo* sn) {
    if (!sn) {
        monitor_print_fmt(mon, "%-10s%-17s%8s%20s%13s%11s", "ID", "TAG", "VM SIZE", "DATE", "VM CLOCK", "ICOUNT");
        return;
    }
    char date[128];
    const time_t secs = static_cast<time_t>(sn->date_sec);
    tm local = {};
    // localtime_r fills a buffer of our own, where localtime would use a shared static one. The
    // date is in the host's time zone.
    localtime_r(&secs, &local);
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
    // Whole milliseconds are split by division and remainder: 3725 s and 45'000'000 ns give
    // 3'725'045 ms, shown as 01:02:05.045. Hours are not reduced to days, so 100 hours print as
    // 100:00:00.000.
    const int64_t clock_ms = sn->vm_clock_sec * 1000 + sn->vm_clock_nsec / 1'000'000;
    char clock[64];
    snprintf(clock, sizeof(clock), "%02d:%02d:%02d.%03d", static_cast<int>(clock_ms / 3'600'000),
             static_cast<int>(clock_ms / 60'000 % 60), static_cast<int>(clock_ms / 1000 % 60),
             static_cast<int>(clock_ms % 1000));
    const std::string icount = sn->icount ? std::to_string(*sn->icount) : "";
    monitor_print_fmt(mon, "%-9s %-16s %8s%20s%13s%11s", sn->id.c_str(), sn->name.c_str(),
                      format_size_iec(static_cast<uint64_t>(sn->vm_state_size)).c_str(), date, clock, icount.c_str());
}

// Describes a single image; walking the backing images is up to the caller. An absent disk size
// reads 'unavailable', while other optional facts just lose their line. As false hides the
// encrypted and dirty lines too, a missing line can mean either no or unknown.
void bdrv_image_info_print(Monitor* mon, const ImageInfo& info) {
    monitor_print_fmt(
        mon, "image: %s\nfile format: %s\nvirtual size: %s (%ld bytes)\ndisk size: %s\n", info.filename.c_str(),
        info.format.c_str(), format_size_iec(static_cast<uint64_t>(info.virtual_size)).c_str(), info.virtual_size,
        info.actual_size ? format_size_iec(static_cast<uint64_t>(*info.actual_size)).c_str() : "unavailable");
    if (info.encrypted.value_or(false)) {
        monitor_print_fmt(mon, "encrypted: yes\n");
    }
    if (info.cluster_size) {
        monitor_print_fmt(mon, "cluster_size: %ld\n", *info.cluster_size);
    }
    if (info.dirty_flag.value_or(false)) {
        monitor_print_fmt(mon, "cleanly shut down: no\n");
    }
    if (info.backing_filename) {
        monitor_print_fmt(mon, "backing file: %s", info.backing_filename->c_str());
        // No full name means that the path could not be worked out, a full name that differs is
        // shown next to the recorded one, and equal names add nothing.
        if (!info.full_backing_filename) {
            monitor_print_fmt(mon, " (cannot determine actual path)");
        } else if (*info.full_backing_filename != *info.backing_filename) {
            monitor_print_fmt(mon, " (actual path: %s)", info.full_backing_filename->c_str());
        }
        monitor_print_fmt(mon, "\n");
        if (info.backing_filename_format) {
            monitor_print_fmt(mon, "backing file format: %s\n", info.backing_filename_format->c_str());
        }
    }
    if (info.snapshots) {
        monitor_print_fmt(mon, "Snapshot list:\n");
        bdrv_snapshot_dump_line(mon, nullptr);
        monitor_print_fmt(mon, "\n");
        for (const SnapshotInfo& sn : *info.snapshots) {
            bdrv_snapshot_dump_line(mon, &sn);
            monitor_print_fmt(mon, "\n");
        }
    }
    if (info.format_specific) {
        monitor_print_fmt(mon, "Format specific information:\n");
        dump_format_specific(mon, *info.format_specific);
    }
}

// The typed description is turned into a generic dictionary, so formats need no printing code of
// their own here. Only its 'data' member is shown; without one nothing is printed.
void dump_format_specific(Monitor* mon, const ImageInfoSpecific& info) {
    Ref<ZDict> tree = zobject_to<ZDict>(zapi_to_zobject(info));
    // data is a plain pointer into the dictionary, so tree must stay alive until the dump is done.
    if (const ZObject* data = tree ? zdict_lookup(tree.get(), "data") : nullptr) {
        dump_value_tree(mon, 1, data);
    }
}

namespace {

// Serves both listings of hmp_info_block: backends pass info, with inserted null if there is no
// medium, and named nodes pass inserted alone. Both pointers are therefore tested before use. The
// heading prefers the device name, then the node name, then the attached device, then a
// placeholder.
void print_block_info(Monitor* mon, const BlockInfo* info, const BlockDeviceInfo* inserted, bool verbose) {
    if (info && !info->device.empty()) {
        monitor_print_fmt(mon, "%s", info->device.c_str());
        if (inserted && inserted->node_name) {
            monitor_print_fmt(mon, " (%s)", inserted->node_name->c_str());
        }
    } else if (inserted && inserted->node_name) {
        monitor_print_fmt(mon, "%s", inserted->node_name->c_str());
    } else if (info && info->zdev) {
        monitor_print_fmt(mon, "%s", info->zdev->c_str());
    } else {
        monitor_print_fmt(mon, "<anonymous>");
    }
    if (inserted) {
        monitor_print_fmt(mon, ": %s (%s%s%s)\n", inserted->file.c_str(), inserted->drv.c_str(),
                          inserted->ro ? ", read-only" : "", inserted->encrypted ? ", encrypted" : "");
    } else {
        monitor_print_fmt(mon, ": [not inserted]\n");
    }
    if (info) {
        if (info->zdev) {
            monitor_print_fmt(mon, "    Attached to:      %s\n", info->zdev->c_str());
        }
        if (info->io_status && *info->io_status != BlockDeviceIoStatus::BLOCK_DEVICE_IO_STATUS_OK) {
            monitor_print_fmt(mon, "    I/O status:       %s\n", zapi_enum_name(*info->io_status));
        }
        if (info->removable) {
            monitor_print_fmt(mon, "    Removable device: %slocked, tray %s\n", info->locked ? "" : "not ",
                              info->tray_open.value_or(false) ? "open" : "closed");
        }
    }
    if (!inserted) {
        return;
    }
    monitor_print_fmt(mon, "    Cache mode:       %s%s%s\n", inserted->cache.writeback ? "writeback" : "writethrough",
                      inserted->cache.direct ? ", direct" : "", inserted->cache.no_flush ? ", ignore flushes" : "");
    if (inserted->backing_file) {
        monitor_print_fmt(mon, "    Backing file:     %s (chain depth: %ld)\n", inserted->backing_file->c_str(),
                          inserted->backing_file_depth);
    }
    if (inserted->detect_zeroes != BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF) {
        monitor_print_fmt(mon, "    Detect zeroes:    %s\n", zapi_enum_name(inserted->detect_zeroes));
    }
    // The line depends on the six plain limits; burst values or a group alone do not bring it out.
    // Absent bursts are printed as 0.
    if (inserted->bps || inserted->bps_rd || inserted->bps_wr || inserted->iops || inserted->iops_rd ||
        inserted->iops_wr) {
        monitor_print_fmt(mon,
                          "    I/O throttling:   bps=%ld bps_rd=%ld bps_wr=%ld bps_max=%ld bps_rd_max=%ld "
                          "bps_wr_max=%ld iops=%ld iops_rd=%ld iops_wr=%ld iops_max=%ld iops_rd_max=%ld "
                          "iops_wr_max=%ld iops_size=%ld group=%s\n",
                          inserted->bps, inserted->bps_rd, inserted->bps_wr, inserted->bps_max.value_or(0),
                          inserted->bps_rd_max.value_or(0), inserted->bps_wr_max.value_or(0), inserted->iops,
                          inserted->iops_rd, inserted->iops_wr, inserted->iops_max.value_or(0),
                          inserted->iops_rd_max.value_or(0), inserted->iops_wr_max.value_or(0),
                          inserted->iops_size.value_or(0), inserted->group.value_or("").c_str());
    }
    if (verbose) {
        monitor_print_fmt(mon, "\nImages:\n");
        // Follows the backing images from the inserted one down until there is none. The pointers
        // are borrowed from inserted, which has to outlive the loop.
        for (const ImageInfo* image = &inserted->image; image; image = image->backing_image.get()) {
            bdrv_image_info_print(mon, *image);
        }
    }
}

// Looks among the backends first and falls back to the named nodes if a given name matches no
// backend; 'nodes' skips the first step. With neither a name nor 'nodes', the backend list is the
// whole answer, even when empty.
void hmp_info_block(Monitor* mon, const ZDict* args) {
    const std::optional<std::string> device = opt_string(args, "device");
    const bool verbose = zdict_get_bool_or(args, "verbose", false);
    bool found = false;
    if (!zdict_get_bool_or(args, "nodes", false)) {
        const std::vector<BlockInfo> list = zmp_query_block(nullptr);
        for (size_t i = 0; i < list.size(); i++) {
            if (device && list[i].device != *device) {
                continue;
            }
            if (i != 0) {
                monitor_print_fmt(mon, "\n");
            }
            print_block_info(mon, &list[i], list[i].inserted ? &*list[i].inserted : nullptr, verbose);
            found = true;
        }
        if (!device || found) {
            return;
        }
    }
    const std::vector<BlockDeviceInfo> nodes = zmp_query_named_block_nodes(false, nullptr);
    for (size_t i = 0; i < nodes.size(); i++) {
        if (device && nodes[i].node_name != *device) {
            continue;
        }
        if (i != 0) {
            monitor_print_fmt(mon, "\n");
        }
        print_block_info(mon, nullptr, &nodes[i], verbose);
    }
}

void hmp_info_blockstats(Monitor* mon, const ZDict*) {
    for (const BlockStats& s : zmp_query_blockstats(false, nullptr)) {
        if (!s.device) {
            continue;
        }
        monitor_print_fmt(mon, "%s:", s.device->c_str());
        monitor_print_fmt(mon,
                          " rd_bytes=%ld wr_bytes=%ld rd_operations=%ld wr_operations=%ld flush_operations=%ld "
                          "wr_total_time_ns=%ld rd_total_time_ns=%ld flush_total_time_ns=%ld rd_merged=%ld "
                          "wr_merged=%ld idle_time_ns=%ld\n",
                          s.stats.rd_bytes, s.stats.wr_bytes, s.stats.rd_operations, s.stats.wr_operations,
                          s.stats.flush_operations, s.stats.wr_total_time_ns, s.stats.rd_total_time_ns,
                          s.stats.flush_total_time_ns, s.stats.rd_merged, s.stats.wr_merged,
                          s.stats.idle_time_ns.value_or(0));
    }
}

// Sorts snapshots into those on all disks and those on some. The candidates come from the node
// that holds the VM state; each one found everywhere is listed once and taken off the per-disk
// lists, and what remains there is partial. With s1 and s2 on disk a, which holds the VM state,
// and only s1 on disk b, s1 is global and s2 is partial on a.
void hmp_info_snapshots(Monitor* mon, const ZDict*) {
    LocalError err;
    BlockNode* vm_bs = bdrv_all_find_vmstate_bs(nullptr, false, {}, err.out());
    if (!vm_bs) {
        error_report_and_free(err.release());
        return;
    }
    std::vector<SnapshotRecord> vm_snapshots;
    int count = 0;
    {
        // The enclosing block ends the hold on this context before the loops below take those of
        // other nodes, one at a time.
        AioContextGuard guard(bdrv_get_aio_context(vm_bs));
        count = bdrv_snapshot_list(vm_bs, &vm_snapshots);
    }
    if (count < 0) {
        monitor_print_fmt(mon, "bdrv_snapshot_list: error %d\n", count);
        return;
    }
    struct ImageEntry {
        std::string name;
        std::vector<SnapshotRecord> snapshots;
    };
    std::vector<ImageEntry> images;
    for (BlockBackend* blk : blk_all()) {
        BlockNode* bs = blk_root_bs(blk);
        // A node with several backends is taken only for its first, so it appears once. Backends
        // without a medium have nothing to list.
        if (!bs || bdrv_first_blk(bs) != blk) {
            continue;
        }
        AioContextGuard guard(bdrv_get_aio_context(bs));
        std::vector<SnapshotRecord> list;
        if (bdrv_can_snapshot(bs) && bdrv_snapshot_list(bs, &list) > 0) {
            images.push_back({bdrv_get_device_name(bs), std::move(list)});
        }
    }
    // A node that the monitor owns may have no backend, so the loop above cannot reach it; those
    // that have one are left to that loop.
    for (BlockNode* bs = bdrv_next_monitor_owned(nullptr); bs; bs = bdrv_next_monitor_owned(bs)) {
        if (bdrv_has_blk(bs)) {
            continue;
        }
        AioContextGuard guard(bdrv_get_aio_context(bs));
        std::vector<SnapshotRecord> list;
        if (bdrv_can_snapshot(bs) && bdrv_snapshot_list(bs, &list) > 0) {
            images.push_back({bdrv_get_device_name(bs), std::move(list)});
        }
    }
    if (images.empty()) {
        monitor_print_fmt(mon, "There is no snapshot available.\n");
        return;
    }
    std::vector<SnapshotRecord> global;
    for (const SnapshotRecord& sn : vm_snapshots) {
        // Any result but 1 leaves the snapshot out of the global list and in the per-disk ones.
        // The reason is not reported, as the error pointer is null.
        if (bdrv_all_has_snapshot(sn.name.c_str(), false, {}, nullptr) == 1) {
            global.push_back(sn);
            for (ImageEntry& image : images) {
                std::erase_if(image.snapshots, [&](const SnapshotRecord& s) { return s.name == sn.name; });
            }
        }
    }
    const auto row = [&](const SnapshotRecord& sn, bool hide_id) {
        SnapshotInfo info = bdrv_snapshot_info(sn);
        if (hide_id) {
            info.id = "--";
        }
        bdrv_snapshot_dump_line(mon, &info);
        monitor_print_fmt(mon, "\n");
    };
    monitor_print_fmt(mon, "List of snapshots present on all disks:\n");
    if (!global.empty()) {
        bdrv_snapshot_dump_line(mon, nullptr);
        monitor_print_fmt(mon, "\n");
        for (const SnapshotRecord& sn : global) {
            // Ids need not agree between the disks.
            row(sn, true);
        }
    } else {
        monitor_print_fmt(mon, "None\n");
    }
    for (const ImageEntry& image : images) {
        if (image.snapshots.empty()) {
            continue;
        }
        monitor_print_fmt(mon, "\nList of partial (non-loadable) snapshots on '%s':\n", image.name.c_str());
        bdrv_snapshot_dump_line(mon, nullptr);
        monitor_print_fmt(mon, "\n");
        for (const SnapshotRecord& sn : image.snapshots) {
            row(sn, false);
        }
    }
}

// Has two modes. With 'node' it opens a bare node for the monitor; otherwise it creates a drive
// and keeps it only if its type is IF_NONE, since this command attaches nothing to a running
// machine.
void hmp_drive_add(Monitor* mon, const ZDict* args) {
    const char* optstr = zdict_get_string(args, "opts");
    if (zdict_get_bool_or(args, "node", false)) {
        static ZovaOptsGroup free_form{.name = "drive"};
        UniqueOpts opts(zova_opts_parse_noisily(&free_form, optstr, false));
        if (!opts) {
            return;
        }
        Ref<ZDict> dict = zova_opts_to_dict(opts.get());
        // The user needs a known name to address the node later; hmp_drive_del, for one, finds a
        // bare node by it.
        if (!zdict_has_key(dict.get(), "node-name")) {
            error_report_msg("'node-name' needs to be specified");
            return;
        }
        LocalError err;
        if (BlockNode* bs = bds_tree_init(std::move(dict), err.out())) {
            bdrv_set_monitor_owned(bs);
        } else {
            error_report_msg("%s", err.message());
        }
        return;
    }
    ZovaOpts* opts = zova_opts_parse_noisily(&zova_drive_opts, optstr, false);
    if (!opts) {
        return;
    }
    LocalError err;
    const auto type = static_cast<DriveInterfaceType>(MACHINE_GET_CLASS(current_machine)->block_default_type);
    DriveInfo* dinfo = drive_new(opts, type, err.out());
    if (err) {
        error_report_and_free(err.release());
        // On failure the options are still this function's to destroy; once a drive exists they
        // are left alone.
        zova_opts_destroy(opts);
        return;
    }
    if (!dinfo) {
        return;
    }
    if (dinfo->type == IF_NONE) {
        monitor_print_fmt(mon, "OK\n");
        return;
    }
    monitor_print_fmt(mon, "Can't hot-add drive to type %d\n", dinfo->type);
    // Undoes the creation. The backend is found through dinfo first, then taken from the monitor,
    // and the reference is dropped last because blk may be gone after that.
    BlockBackend* blk = blk_by_legacy_dinfo(dinfo);
    monitor_remove_blk(blk);
    blk_unref(blk);
}

// The id is tried as a node name first, which goes the way of zmp_blockdev_del, and then as the
// name of a backend. Only backends with a DriveInfo can be deleted in the second way.
void hmp_drive_del(Monitor*, const ZDict* args) {
    const char* id = zdict_get_string(args, "id");
    if (bdrv_find_node(id)) {
        LocalError err;
        zmp_blockdev_del(id, err.out());
        if (err) {
            error_report_and_free(err.release());
        }
        return;
    }
    BlockBackend* blk = blk_by_name(id);
    if (!blk) {
        error_report_msg("Device '%s' not found", id);
        return;
    }
    if (!blk_legacy_dinfo(blk)) {
        error_report_msg("Deleting device added with blockdev-add is not supported");
        return;
    }
    AioContextGuard guard(blk_get_aio_context(blk));
    if (BlockNode* bs = blk_root_bs(blk)) {
        LocalError err;
        // Tested before anything is changed, so a refused deletion leaves the drive as it was.
        if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_DRIVE_DEL, err.out())) {
            error_report_and_free(err.release());
            return;
        }
        // The medium goes first, so the backend lets go of the image even if a guest device keeps
        // the backend itself.
        blk_remove_bs(blk);
    }
    monitor_remove_blk(blk);
    if (blk_get_attached_dev(blk)) {
        // Later guest requests fail rather than stop the machine; the backend goes with its device.
        blk_set_on_error(blk, BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT, BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT);
    } else {
        blk_unref(blk);
    }
}

void hmp_block_resize(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_block_resize(zdict_get_string(args, "device"), std::nullopt, zdict_get_integer(args, "size"), err.out());
    hmp_report_error(mon, err.release());
}

// Sets the six plain limits only; the burst fields keep the values that BlockIOThrottle starts
// with.
void hmp_block_set_io_throttle(Monitor* mon, const ZDict* args) {
    BlockIOThrottle throttle;
    const char* device = zdict_get_string(args, "device");
    // A name that matches a backend goes in as device; anything else goes in as id, and
    // zmp_block_set_io_throttle has to accept or refuse it.
    if (blk_by_name(device)) {
        throttle.device = device;
    } else {
        throttle.id = device;
    }
    throttle.bps = zdict_get_integer(args, "bps");
    throttle.bps_rd = zdict_get_integer(args, "bps_rd");
    throttle.bps_wr = zdict_get_integer(args, "bps_wr");
    throttle.iops = zdict_get_integer(args, "iops");
    throttle.iops_rd = zdict_get_integer(args, "iops_rd");
    throttle.iops_wr = zdict_get_integer(args, "iops_wr");
    LocalError err;
    zmp_block_set_io_throttle(throttle, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_eject(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_eject(zdict_get_string(args, "device"), std::nullopt, zdict_get_bool_or(args, "force", false), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_snapshot_delete_blkdev_internal(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_blockdev_snapshot_delete_internal_sync(zdict_get_string(args, "device"), opt_string(args, "id"),
                                               zdict_get_string(args, "name"), err.out());
    hmp_report_error(mon, err.release());
}

/// Offers the names of the named backends.
void block_device_completer(HmpCompletion* completion) {
    for (BlockBackend* blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        completion->offer(blk_name(blk));
    }
}

// Nothing else here refers to this object: constructing it at start-up is what enters the table. A
// new handler cannot be reached by command until it has a row here.
const HmpRegistration block_handlers{
    {"info block", hmp_info_block},
    {"info blockstats", hmp_info_blockstats},
    {"info snapshots", hmp_info_snapshots},
    {"drive_add", hmp_drive_add},
    {"drive_del", hmp_drive_del},
    {"block_resize", hmp_block_resize},
    {"block_set_io_throttle", hmp_block_set_io_throttle},
    {"eject", hmp_eject},
    {"snapshot_delete_blkdev_internal", hmp_snapshot_delete_blkdev_internal},
};

// The constructor runs during static initialisation, so the completer is in place before a user
// can type a command.
const struct CompleterRegistration {
    CompleterRegistration() { hmp_block_device_completer = block_device_completer; }
} completer_registration;

}  // namespace
}  // namespace zova
