// Legacy drives: the -drive options, their conversion into a named backend, and the lookups boards make.

#include "host/block/core/drive.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/async/big_lock.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/options/throttle_opts.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/throttle.h"
#include "base/zapi/enum.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/zlist.h"
#include "host/block/core/accounting.h"
#include "host/block/jobs/blockjob.h"
#include "machine/runstate/runstate.h"
#include "schema/block_info.h"
#include "schema/block_ops.h"
#include "schema/common.h"

namespace zova {
namespace {

// Turns -drive option sets into named backends that carry a DriveInfo, and finds them again by
// interface, bus and unit. drive_new rewrites old spellings, lets the legacy list take its keys,
// settles address and id, and hands the remaining dictionary to blockdev_init. There the common
// list takes its keys, and what is still left goes to the opening of the image. The lookups keep
// no table: they walk the backends and read the DriveInfo of each. Address computation depends on
// the units-per-bus table, so override_max_devs has to come before the first drive of its
// interface.
constexpr const char* if_name[IF_COUNT] = {"none", "ide", "scsi", "floppy", "pflash", "mtd", "sd", "virtio", "xen"};

/// Units per bus of each interface; 0 for one without buses, whose unit is the whole index.
int if_max_devs[IF_COUNT] = {0, 2, 7};

/// The options -drive checks itself, before the common ones.
constexpr ZovaOptDesc drive_legacy_opt_descs[] = {
    {"bus", ZOVA_OPT_NUMBER, "bus number"},
    {"unit", ZOVA_OPT_NUMBER, "unit number (i.e. lun for scsi)"},
    {"index", ZOVA_OPT_NUMBER, "index number"},
    {"media", ZOVA_OPT_STR, "media type (disk, cdrom)"},
    {"if", ZOVA_OPT_STR, "interface (ide, scsi, sd, mtd, floppy, pflash, virtio)"},
    {"file", ZOVA_OPT_STR, "file name"},
    {BDRV_OPT_READ_ONLY, ZOVA_OPT_BOOL, "open drive file as read-only"},
    {"rerror", ZOVA_OPT_STR, "read error action"},
    {"werror", ZOVA_OPT_STR, "write error action"},
    {"copy-on-read", ZOVA_OPT_BOOL, "copy read data from backing file into image file"},
};
// Read-only, copy-on-read, rerror and werror stand in this list and in the common one: drive_new
// takes them out of the dictionary to check them, then puts them back for blockdev_init to read.
ZovaOptsGroup drive_legacy_opts{.name = "drive", .desc = drive_legacy_opt_descs};

/// The options of every block device that -drive makes.
constexpr ZovaOptDesc drive_opt_descs_before_throttling[] = {
    {"snapshot", ZOVA_OPT_BOOL, "enable/disable snapshot mode"},
    {"aio", ZOVA_OPT_STR, "host AIO implementation (threads, native, io_uring)"},
    {"cache.writeback", ZOVA_OPT_BOOL, "Enable writeback mode"},
    {"format", ZOVA_OPT_STR, "disk format (raw, zcow2, ...)"},
    {"rerror", ZOVA_OPT_STR, "read error action"},
    {"werror", ZOVA_OPT_STR, "write error action"},
    {BDRV_OPT_READ_ONLY, ZOVA_OPT_BOOL, "open drive file as read-only"},
};
constexpr ZovaOptDesc drive_opt_descs_after_throttling[] = {
    {"throttling.group", ZOVA_OPT_STR, "name of the block throttling group"},
    {"copy-on-read", ZOVA_OPT_BOOL, "copy read data from backing file into image file"},
    {"detect-zeroes", ZOVA_OPT_STR, "try to optimize zero writes (off, on, unmap)"},
    {"stats-account-invalid", ZOVA_OPT_BOOL, "whether to account for invalid I/O operations in the statistics"},
    {"stats-account-failed", ZOVA_OPT_BOOL, "whether to account for failed I/O operations in the statistics"},
};
constexpr auto drive_common_opt_descs =
    opt_descs_join(drive_opt_descs_before_throttling, throttle_opt_descs, drive_opt_descs_after_throttling);
ZovaOptsGroup drive_common_opts{.name = "drive", .desc = drive_common_opt_descs};

const OptsGroupRegistration drive_group{&zova_drive_opts};
const struct DriveGroupRegistrations {
    DriveGroupRegistrations() {
        config_register_drive_group(&drive_legacy_opts);
        config_register_drive_group(&drive_common_opts);
    }
} drive_group_registrations;

// Old spelling first, new one second. drive_new moves the value and drops the old key, so iops=100
// becomes throttling.iops-total=100 before either option list sees it.
constexpr ZDictRename opt_renames[] = {
    {"iops", "throttling.iops-total"},
    {"iops_rd", "throttling.iops-read"},
    {"iops_wr", "throttling.iops-write"},
    {"bps", "throttling.bps-total"},
    {"bps_rd", "throttling.bps-read"},
    {"bps_wr", "throttling.bps-write"},
    {"iops_max", "throttling.iops-total-max"},
    {"iops_rd_max", "throttling.iops-read-max"},
    {"iops_wr_max", "throttling.iops-write-max"},
    {"bps_max", "throttling.bps-total-max"},
    {"bps_rd_max", "throttling.bps-read-max"},
    {"bps_wr_max", "throttling.bps-write-max"},
    {"iops_size", "throttling.iops-size"},
    {"group", "throttling.group"},
    {"readonly", BDRV_OPT_READ_ONLY},
};

// Returns nothing, so errp is the only sign of failure, and outputs written before the failure
// stay written. *throttling_group becomes null when no group is named; blockdev_init then falls
// back to the drive's id.
void extract_common_blockdev_options(ZovaOpts* opts, int* bdrv_flags, const char** throttling_group,
                                     ThrottleConfig* throttle_cfg, int* detect_zeroes, Error** errp) {
    if (zova_opt_bool_value(opts, "copy-on-read", false)) {
        *bdrv_flags |= BDRV_O_COPY_ON_READ;
    }
    if (const char* aio = zova_opt_value(opts, "aio")) {
        if (bdrv_parse_aio(aio, bdrv_flags) < 0) {
            error_set_msg(errp, "invalid aio option");
            return;
        }
    }
    throttle_config_from_opts(opts, throttle_cfg);
    *throttling_group = zova_opt_value(opts, "throttling.group");
    if (!throttle_is_valid(throttle_cfg, errp)) {
        return;
    }
    const char* dz = zova_opt_value(opts, "detect-zeroes");
    // An absent option is parsed as off, on the same path as a given one. A word that does not
    // parse leaves *detect_zeroes as the caller set it.
    const auto mode = zapi_enum_parse<BlockdevDetectZeroesOptions>(dz ? dz : "off", errp);
    if (mode) {
        *detect_zeroes = static_cast<int>(*mode);
    }
}

/// Reads an on/off option into an automatic setting that stays automatic when absent.
OnOffAuto take_on_off_auto(ZovaOpts* opts, const char* name) {
    // Presence has to be tested apart from the value: the boolean read below gives false both for
    // an absent option and for an explicit off, yet the first must stay automatic.
    if (!zova_opt_find(opts, name)) {
        return OnOffAuto::ON_OFF_AUTO_AUTO;
    }
    return zova_opt_bool_value(opts, name, false) ? OnOffAuto::ON_OFF_AUTO_ON : OnOffAuto::ON_OFF_AUTO_OFF;
}

/// Adds the accounting intervals the user listed; false with an error for a bad one.
bool add_stats_intervals(BlockBackend* blk, ZList* intervals, Error** errp) {
    // Entries may be text or numbers. Both branches let through only 1 to UINT_MAX, so the cast to
    // unsigned below loses nothing. Intervals ahead of a bad entry have been added by the time it
    // fails; the caller then gives up the backend.
    for (const Ref<ZObject>& entry : *intervals) {
        uint64_t length = 0;
        if (const auto* text = zobject_to<ZString>(entry.get())) {
            char* end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so an older error
            // would otherwise be taken for one of this call.
            errno = 0;
            const unsigned long long value = strtoull(text->text.c_str(), &end, 10);
            // strtoull alone accepts too much: it gives 0 for empty text, stops at the first
            // foreign character and wraps negative numbers. So 60 passes, 60s fails on *end, and
            // 4294967296 fails on the upper limit.
            if (errno || *end || text->text.empty() || text->text[0] == '-' || value == 0 || value > UINT_MAX) {
                error_set_msg(errp, "Invalid interval length: %s", text->text.c_str());
                return false;
            }
            length = value;
        } else if (const auto* num = zobject_to<ZNum>(entry.get())) {
            const std::optional<int64_t> value = znum_get_try_int(num);
            // A number that has no int64_t value is refused as well, and the message then shows 0
            // for it.
            if (!value || *value <= 0 || *value > UINT_MAX) {
                error_set_msg(errp, "Invalid interval length: %" PRId64, value.value_or(0));
                return false;
            }
            length = static_cast<uint64_t>(*value);
        } else {
            error_set_msg(errp, "The list of stats-intervals is invalid");
            return false;
        }
        block_acct_add_interval(blk_get_stats(blk), static_cast<unsigned>(length));
    }
    return true;
}

/// Makes the named backend for a drive from its common options. `file` may be null or empty.
BlockBackend* blockdev_init(const char* file, Ref<ZDict> bs_opts, Error** errp) {
    // Copied into a string because the entry is removed from the dictionary below and the
    // dictionary itself is moved away, while the name is still needed for the throttling group and
    // the registration at the end.
    const char* id_text = zdict_get_string_opt(bs_opts.get(), "id");
    const std::string id = id_text ? id_text : "";
    UniqueOpts opts(zova_opts_create(&drive_common_opts, id_text, true, errp));
    if (!opts) {
        return nullptr;
    }
    if (!zova_opts_take_from_dict(opts.get(), bs_opts.get(), errp)) {
        return nullptr;
    }
    // The id names the backend and is no option of the image. Left in, it would also keep the
    // dictionary from being empty, and a drive without medium would not be recognized below.
    zdict_remove(bs_opts.get(), "id");

    const OnOffAuto account_invalid = take_on_off_auto(opts.get(), "stats-account-invalid");
    const OnOffAuto account_failed = take_on_off_auto(opts.get(), "stats-account-failed");
    const bool writethrough = !zova_opt_bool_value(opts.get(), "cache.writeback", true);

    Ref<ZDict> interval_dict = zdict_extract_prefixed(bs_opts.get(), "stats-intervals.");
    // The numbered entries move to the list: stats-intervals.0=60 and stats-intervals.1=3600 give
    // a list of two. Whatever the split leaves behind has no usable number and is refused by its
    // name.
    Ref<ZList> interval_list = zdict_array_split(interval_dict.get());
    if (zdict_size(interval_dict.get()) != 0) {
        error_set_msg(errp, "Invalid option stats-intervals.%s", zdict_first_entry(interval_dict.get())->key.c_str());
        return nullptr;
    }

    int bdrv_flags = 0;
    const char* throttling_group = nullptr;
    ThrottleConfig cfg;
    int detect_zeroes = 0;
    // The helper returns void, so a local error object is what shows whether it failed.
    LocalError err;
    extract_common_blockdev_options(opts.get(), &bdrv_flags, &throttling_group, &cfg, &detect_zeroes, err.out());
    if (err) {
        err.forward(errp);
        return nullptr;
    }

    if (const char* format = zova_opt_value(opts.get(), "format")) {
        // Help ends in null with no error set. drive_new passes that on, so its callers cannot
        // take null to mean that errp holds a message.
        if (opts_text_wants_help(format)) {
            print_fmt("Supported formats:");
            bdrv_iterate_format([](const char* name) { print_fmt(" %s", name); }, false);
            print_fmt("\nSupported formats (read-only):");
            bdrv_iterate_format([](const char* name) { print_fmt(" %s", name); }, true);
            print_fmt("\n");
            return nullptr;
        }
        // The format is stored under driver just below, which would silently replace a driver the
        // user named.
        if (zdict_has_key(bs_opts.get(), "driver")) {
            error_set_msg(errp, "Cannot specify both 'driver' and 'format'");
            return nullptr;
        }
        zdict_put_string(bs_opts.get(), "driver", format);
    }

    // Kept as an int because the parser answers -1 for a word it does not know; the cast back to
    // the enum comes after that check. The defaults differ: enospc for writes, report for reads.
    int on_write_error = static_cast<int>(BlockdevOnError::BLOCKDEV_ON_ERROR_ENOSPC);
    if (const char* text = zova_opt_value(opts.get(), "werror")) {
        on_write_error = parse_block_error_action(text, false, errp);
        if (on_write_error < 0) {
            return nullptr;
        }
    }
    int on_read_error = static_cast<int>(BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT);
    if (const char* text = zova_opt_value(opts.get(), "rerror")) {
        on_read_error = parse_block_error_action(text, true, errp);
        if (on_read_error < 0) {
            return nullptr;
        }
    }
    if (zova_opt_bool_value(opts.get(), "snapshot", false)) {
        bdrv_flags |= BDRV_O_SNAPSHOT;
    }
    const bool read_only = zova_opt_bool_value(opts.get(), BDRV_OPT_READ_ONLY, false);

    BlockBackend* blk = nullptr;
    // A missing and an empty file name count the same, but options left for a driver still lead to
    // an opening. With only if=ide,media=cdrom the dictionary is empty here: the common list took
    // read-only and copy-on-read, and the id was removed.
    if ((!file || !*file) && zdict_size(bs_opts.get()) == 0) {
        // A drive without medium, which keeps what it was given for the medium that comes later.
        blk = blk_new(nullptr, 0, BLK_PERM_ALL);
        BlockRootState* state = blk_get_root_state(blk);
        // The read-write bit is added here because no image is opened that could take the
        // read-only option; the other branch passes that choice through the dictionary.
        state->open_flags = bdrv_flags | (read_only ? 0 : BDRV_O_RDWR);
        state->detect_zeroes = detect_zeroes;
    } else {
        if (file && !*file) {
            file = nullptr;
        }
        // Defaults fill gaps only: cache settings from the user, or derived by drive_new from
        // cache=, are already in the dictionary and win. Read-only was taken out by the common
        // list and has to be put back for the opening.
        zdict_put_string_if_absent(bs_opts.get(), BDRV_OPT_CACHE_DIRECT, "off");
        zdict_put_string_if_absent(bs_opts.get(), BDRV_OPT_CACHE_NO_FLUSH, "off");
        zdict_put_string_if_absent(bs_opts.get(), BDRV_OPT_READ_ONLY, read_only ? "on" : "off");
        zdict_put_string_if_absent(bs_opts.get(), BDRV_OPT_AUTO_READ_ONLY, "on");
        // Cache settings travel as dictionary entries, so the flags must not carry a second,
        // possibly different, answer.
        assert((bdrv_flags & BDRV_O_CACHE_MASK) == 0);
        if (runstate_is(RunState::RUN_STATE_INMIGRATE)) {
            bdrv_flags |= BDRV_O_INACTIVE;
        }
        // The dictionary is given away here. What is needed later, namely the id, the limits and
        // the interval list, was taken out of it before.
        blk = blk_new_open(file, nullptr, std::move(bs_opts), bdrv_flags, errp);
        if (!blk) {
            return nullptr;
        }
        blk_root_bs(blk)->detect_zeroes = detect_zeroes;
        block_acct_setup(blk_get_stats(blk), account_invalid, account_failed);
        // The backend exists from here on, so an error return has to drop its reference first.
        if (!add_stats_intervals(blk, interval_list.get(), errp)) {
            blk_unref(blk);
            return nullptr;
        }
    }
    // Without a named group the drive joins one called by its own id, and so shares its limits
    // only with drives that name that id as their group. The group is joined before the limits are
    // set.
    if (throttle_enabled_check(&cfg)) {
        blk_io_limits_enable(blk, throttling_group ? throttling_group : id.c_str());
        blk_set_io_limits(blk, &cfg);
    }
    blk_set_enable_write_cache(blk, !writethrough);
    blk_set_on_error(blk, static_cast<BlockdevOnError>(on_read_error), static_cast<BlockdevOnError>(on_write_error));
    // Registration comes last, so that a backend that failed on the way was not yet to be found by
    // name.
    if (!monitor_add_blk(blk, id.c_str(), errp)) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

}  // namespace

/// Accepts anything: -drive checks its keys against its two lists itself.
ZovaOptsGroup zova_drive_opts{.name = "drive"};

const char* block_if_name(DriveInterfaceType type) { return if_name[type]; }

// Gives a BlockdevOnError value as an int, or -1 with an error set. The word enospc is known for
// writes only; rerror=enospc falls through to the error at the end.
int parse_block_error_action(const char* text, bool is_read, Error** errp) {
    if (!strcmp(text, "ignore")) {
        return static_cast<int>(BlockdevOnError::BLOCKDEV_ON_ERROR_IGNORE);
    }
    if (!is_read && !strcmp(text, "enospc")) {
        return static_cast<int>(BlockdevOnError::BLOCKDEV_ON_ERROR_ENOSPC);
    }
    if (!strcmp(text, "stop")) {
        return static_cast<int>(BlockdevOnError::BLOCKDEV_ON_ERROR_STOP);
    }
    if (!strcmp(text, "report")) {
        return static_cast<int>(BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT);
    }
    error_set_msg(errp, "'%s' invalid %s error action", text, is_read ? "read" : "write");
    return -1;
}

// Changes how an index maps to bus and unit, so it must come before the first drive of the
// interface: with 2 units per bus index 3 is bus 1, unit 1, with 7 it is bus 0, unit 3. A late
// call aborts the program; zero or less keeps the present value.
void override_max_devs(DriveInterfaceType type, int max_devs) {
    if (max_devs <= 0) {
        return;
    }
    for (BlockBackend* blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        const DriveInfo* dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->type == type) {
            fprintf(stderr,
                    "Cannot override units-per-bus property of the %s interface, because a drive of that type has "
                    "already been added.\n",
                    if_name[type]);
            abort();
        }
    }
    if_max_devs[type] = max_devs;
}

// First of two steps: cancels the jobs that use the root node and sets the flag that
// blockdev_auto_del acts on later. A backend without DriveInfo is left alone by both.
void blockdev_mark_auto_del(BlockBackend* blk) {
    DriveInfo* dinfo = blk_legacy_dinfo(blk);
    if (!dinfo) {
        return;
    }
    if (BlockNode* bs = blk_root_bs(blk)) {
        // Held over the whole walk, because the next job is looked up from the current one and the
        // list must not change in between.
        JobLockGuard guard;
        for (BlockJob* job = block_job_next_locked(nullptr); job; job = block_job_next_locked(job)) {
            if (block_job_has_bdrv(job, bs)) {
                job_cancel_locked(job, false);
            }
        }
    }
    dinfo->auto_del = 1;
}

// Second step: removes the name, then drops a reference. If the flag was set, the backend may be
// gone on return, so a caller without a reference of its own must not touch it again.
void blockdev_auto_del(BlockBackend* blk) {
    const DriveInfo* dinfo = blk_legacy_dinfo(blk);
    if (dinfo && dinfo->auto_del) {
        monitor_remove_blk(blk);
        blk_unref(blk);
    }
}

// Frees the option set together with the record, since drive_new gave it to the DriveInfo. Null is
// accepted.
void drive_info_delete(DriveInfo* dinfo) {
    if (!dinfo) {
        return;
    }
    zova_opts_destroy(dinfo->opts);
    delete dinfo;
}

// Records options only; a backend comes into being when drive_new gets the result. Type -1, a
// negative index and a null file each leave that option as optstr has it. Null is returned when
// optstr does not parse.
ZovaOpts* drive_add(int type, int index, const char* file, const char* optstr) {
    ZovaOpts* opts = zova_opts_parse_noisily(&zova_drive_opts, optstr, false);
    if (!opts) {
        return nullptr;
    }
    if (type != -1) {
        zova_opt_set_text(opts, "if", if_name[type], &error_abort);
    }
    if (index >= 0) {
        zova_opt_set_number(opts, "index", index, &error_abort);
    }
    if (file) {
        zova_opt_set_text(opts, "file", file, &error_abort);
    }
    return opts;
}

// Searches the backends one by one and gives null for a free address, which drive_new relies on
// both to pick a unit and to refuse a duplicate.
DriveInfo* drive_get(DriveInterfaceType type, int bus, int unit) {
    for (BlockBackend* blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        DriveInfo* dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->type == type && dinfo->bus == bus && dinfo->unit == unit) {
            return dinfo;
        }
    }
    return nullptr;
}

// Must split an index as drive_new does, or boards would miss drives given by index. With 7 units
// per bus index 9 is bus 1, unit 2; for an interface without buses it is bus 0, unit 9.
DriveInfo* drive_get_by_index(DriveInterfaceType type, int index) {
    const int max_devs = if_max_devs[type];
    return drive_get(type, max_devs ? index / max_devs : 0, max_devs ? index % max_devs : index);
}

// Gives -1 when the interface has no drive, so a loop from bus 0 up to the result then runs zero
// times.
int drive_get_max_bus(DriveInterfaceType type) {
    int max_bus = -1;
    for (BlockBackend* blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        const DriveInfo* dinfo = blk_legacy_dinfo(blk);
        if (dinfo && dinfo->type == type && dinfo->bus > max_bus) {
            max_bus = dinfo->bus;
        }
    }
    return max_bus;
}

// Meaningful only once the devices have been made, since a drive counts as orphaned when no device
// is attached to its backend.
void drive_check_orphaned() {
    bool orphans = false;
    for (BlockBackend* blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        const DriveInfo* dinfo = blk_legacy_dinfo(blk);
        // Virtio drives have their device made for them; if=none ones wait for a -device.
        if (!dinfo || dinfo->is_default || dinfo->type == IF_VIRTIO || dinfo->type == IF_NONE) {
            continue;
        }
        if (!blk_get_attached_dev(blk)) {
            LocScope loc;
            // Points the message at the place where the drive's options were given.
            zova_opts_restore_loc(dinfo->opts);
            error_report_msg("machine type does not support if=%s,bus=%d,unit=%d", if_name[dinfo->type], dinfo->bus,
                             dinfo->unit);
            orphans = true;
        }
    }
    // The exit waits for the end of the walk, so that one run reports each orphan.
    if (orphans) {
        exit(1);
    }
}

// Runs in the main thread. On success all_opts belongs to the DriveInfo, which drive_info_delete
// frees with it. On a null return the caller still owns it, perhaps with options already renamed.
DriveInfo* drive_new(ZovaOpts* all_opts, DriveInterfaceType block_default_type, Error** errp) {
    assert(zova_in_main_thread());
    // The old spellings of the options.
    for (const ZDictRename& rename : opt_renames) {
        const char* old_name = rename.from;
        const char* new_name = rename.to;
        if (zova_opt_value(all_opts, old_name)) {
            if (zova_opt_find(all_opts, new_name)) {
                error_set_msg(errp, "'%s' and its alias '%s' can't be used at the same time", new_name, old_name);
                return nullptr;
            }
            // Copied first, because the text belongs to the option set that the next two calls
            // change.
            const std::string value = zova_opt_value(all_opts, old_name);
            zova_opt_set_text(all_opts, new_name, value, &error_abort);
            zova_opt_unset(all_opts, old_name);
        }
    }
    // A shorthand for three separate options, each set only if the user did not give it:
    // cache.direct=off beside any valid cache mode stays off. The shorthand is then dropped, so
    // that it does not travel on to the image's options.
    if (const char* mode = zova_opt_value(all_opts, "cache")) {
        int flags = 0;
        bool writethrough = false;
        if (bdrv_parse_cache_mode(mode, &flags, &writethrough) != 0) {
            error_set_msg(errp, "invalid cache option");
            return nullptr;
        }
        if (!zova_opt_find(all_opts, "cache.writeback")) {
            zova_opt_set_bool(all_opts, "cache.writeback", !writethrough, &error_abort);
        }
        if (!zova_opt_find(all_opts, BDRV_OPT_CACHE_DIRECT)) {
            zova_opt_set_bool(all_opts, BDRV_OPT_CACHE_DIRECT, flags & BDRV_O_NOCACHE, &error_abort);
        }
        if (!zova_opt_find(all_opts, BDRV_OPT_CACHE_NO_FLUSH)) {
            zova_opt_set_bool(all_opts, BDRV_OPT_CACHE_NO_FLUSH, flags & BDRV_O_NO_FLUSH, &error_abort);
        }
        zova_opt_unset(all_opts, "cache");
    }

    // Work goes on in a dictionary from here. Later additions, such as a generated id, do not
    // reach all_opts.
    Ref<ZDict> bs_opts = zova_opts_to_dict(all_opts);
    UniqueOpts legacy_opts(zova_opts_create(&drive_legacy_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(legacy_opts.get(), bs_opts.get(), errp)) {
        return nullptr;
    }

    bool media_cd = false;
    bool read_only = false;
    if (const char* media = zova_opt_value(legacy_opts.get(), "media")) {
        if (!strcmp(media, "disk")) {
            media_cd = false;
        } else if (!strcmp(media, "cdrom")) {
            media_cd = true;
            read_only = true;
        } else {
            error_set_msg(errp, "'%s' invalid media", media);
            return nullptr;
        }
    }
    // Joined with what the medium demands, so read-only=off does not make a cdrom writable.
    read_only |= zova_opt_bool_value(legacy_opts.get(), BDRV_OPT_READ_ONLY, false);
    bool copy_on_read = zova_opt_bool_value(legacy_opts.get(), "copy-on-read", false);
    // Copy-on-read writes into the image, which a read-only drive rules out. This only warns, and
    // the drive is made without it.
    if (read_only && copy_on_read) {
        warn_report_msg("disabling copy-on-read on read-only drive");
        copy_on_read = false;
    }
    zdict_put_string(bs_opts.get(), BDRV_OPT_READ_ONLY, read_only ? "on" : "off");
    zdict_put_string(bs_opts.get(), "copy-on-read", copy_on_read ? "on" : "off");

    DriveInterfaceType type = block_default_type;
    if (const char* value = zova_opt_value(legacy_opts.get(), "if")) {
        int found = -1;
        // The position of a name is the enum value, so if_name, like if_max_devs, has to follow
        // the order of DriveInterfaceType.
        for (int i = 0; i < IF_COUNT; i++) {
            if (!strcmp(value, if_name[i])) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            error_set_msg(errp, "unsupported bus type '%s'", value);
            return nullptr;
        }
        type = static_cast<DriveInterfaceType>(found);
    }

    int bus_id = static_cast<int>(zova_opt_number_value(legacy_opts.get(), "bus", 0));
    // The default UINT64_MAX turns into -1 as an int, which marks unit and index as absent. The
    // bus defaults to 0, so bus=0 beside an index is not told apart from no bus.
    int unit_id = static_cast<int>(zova_opt_number_value(legacy_opts.get(), "unit", UINT64_MAX));
    const int index = static_cast<int>(zova_opt_number_value(legacy_opts.get(), "index", UINT64_MAX));
    const int max_devs = if_max_devs[type];
    if (index != -1) {
        if (bus_id != 0 || unit_id != -1) {
            error_set_msg(errp, "index cannot be used with bus and unit");
            return nullptr;
        }
        bus_id = max_devs ? index / max_devs : 0;
        unit_id = max_devs ? index % max_devs : index;
    }
    // Takes the first free unit, starting at the given bus and moving on when it is full. With ide
    // and both units of bus 0 taken, the unit goes 0, 1, 2, wraps to 0 and the bus becomes 1.
    // Without buses the unit just counts up.
    if (unit_id == -1) {
        unit_id = 0;
        while (drive_get(type, bus_id, unit_id)) {
            unit_id++;
            if (max_devs && unit_id >= max_devs) {
                unit_id -= max_devs;
                bus_id++;
            }
        }
    }
    // Concerns a unit the user gave, since the index split and the search stay below the limit:
    // unit=2 on ide with 2 units per bus fails with a maximum of 1.
    if (max_devs && unit_id >= max_devs) {
        error_set_msg(errp, "unit %d too big (max is %d)", unit_id, max_devs - 1);
        return nullptr;
    }
    // The search above ends on a free address, so this catches addresses the user gave. The
    // message shows index=-1 if no index was used.
    if (drive_get(type, bus_id, unit_id)) {
        error_set_msg(errp, "drive with bus=%d, unit=%d (index=%d) exists", bus_id, unit_id, index);
        return nullptr;
    }

    // Names follow the address: an ide disk on bus 1, unit 0 is ide1-hd0, a cdrom there ide1-cd0,
    // and the first virtio drive virtio0.
    if (!zova_opts_get_id(all_opts)) {
        std::string new_id;
        const char* kind = type == IF_IDE || type == IF_SCSI ? (media_cd ? "-cd" : "-hd") : "";
        if (max_devs) {
            new_id = string_printf("%s%i%s%i", if_name[type], bus_id, kind, unit_id);
        } else {
            new_id = string_printf("%s%s%i", if_name[type], kind, unit_id);
        }
        zdict_put_string(bs_opts.get(), "id", new_id);
    }
    if (type == IF_VIRTIO) {
        // The start-up code makes the device from this.
        ZovaOptsGroup* device_group = zova_find_opts_group("device", &error_abort);
        // The device refers to the backend by id, so this has to follow the choice of the id
        // above.
        ZovaOpts* devopts = zova_opts_create(device_group, nullptr, false, &error_abort);
        zova_opt_set_text(devopts, "driver", "virtio-blk", &error_abort);
        zova_opt_set_text(devopts, "drive", zdict_get_string(bs_opts.get(), "id"), &error_abort);
    }

    const bool error_options_allowed = type == IF_IDE || type == IF_SCSI || type == IF_VIRTIO || type == IF_NONE;
    // The legacy list took these two, so they are put back for blockdev_init, which checks the
    // words themselves. Here only the interface decides.
    for (const char* name : {"werror", "rerror"}) {
        if (const char* value = zova_opt_value(legacy_opts.get(), name)) {
            if (!error_options_allowed) {
                error_set_msg(errp, "%s is not supported by this bus type", name);
                return nullptr;
            }
            zdict_put_string(bs_opts.get(), name, value);
        }
    }

    const std::optional<std::string> file = zova_opt_take_value(legacy_opts.get(), "file");
    BlockBackend* blk = blockdev_init(file ? file->c_str() : nullptr, std::move(bs_opts), errp);
    if (!blk) {
        return nullptr;
    }
    // Made only once the backend exists, so the error returns above have no record to free.
    auto* dinfo = new DriveInfo;
    dinfo->opts = all_opts;
    dinfo->type = type;
    dinfo->bus = bus_id;
    dinfo->unit = unit_id;
    // Only the interfaces that know media remember which kind this is.
    if (type == IF_NONE || type == IF_IDE || type == IF_SCSI || type == IF_XEN) {
        dinfo->media_cd = media_cd;
    }
    // From this call on drive_get finds the drive, and its address counts as taken.
    blk_set_legacy_dinfo(blk, dinfo);
    return dinfo;
}

}  // namespace zova
