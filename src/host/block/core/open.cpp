// Opening a node: options and flags, the choice of driver, the "file" child and probing, the options every
// node takes, inheritance from a parent, and the temporary overlay of snapshot mode.

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/strings.h"
#include "base/zapi/enum.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/flat_dict.h"
#include "base/zobject/json.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "schema/block_create.h"
#include "schema/block_info.h"
#include "schema/block_options.h"

namespace zova {
namespace {

// Builds a block node from a file name, options and flags, or takes a reference to an existing
// one. bdrv_open_inherit drives the work: it merges options from a JSON name and from the parent,
// settles the driver and the protocol flag, opens the "file" child of a format node and probes it
// if no driver was named, then lets the driver open. The node keeps one copy of the options while
// the steps take what they understand out of a working copy, so whatever is left at the end is an
// error. Children named in the options come back through bdrv_open_child_bs.
ZOVA_TRACE_EVENT(bdrv_open_common, "bs %p filename \"%s\" flags 0x%x format_name \"%s\"");

// Keys that any node accepts. bdrv_open_common takes them out of the working options, so the
// driver sees only what this table lacks. "filename" is not listed and therefore stays there for
// the driver.
constexpr ZovaOptDesc bdrv_runtime_opt_descs[] = {
    {"node-name", ZOVA_OPT_STR, "Node name of the block device node"},
    {"driver", ZOVA_OPT_STR, "Block driver to use for the node"},
    {BDRV_OPT_CACHE_DIRECT, ZOVA_OPT_BOOL, "Bypass software writeback cache on the host"},
    {BDRV_OPT_CACHE_NO_FLUSH, ZOVA_OPT_BOOL, "Ignore flush requests"},
    {BDRV_OPT_READ_ONLY, ZOVA_OPT_BOOL, "Node is opened in read-only mode"},
    {BDRV_OPT_AUTO_READ_ONLY, ZOVA_OPT_BOOL, "Node can become read-only if opening read-write fails"},
    {"detect-zeroes", ZOVA_OPT_STR, "try to optimize zero writes (off, on, unmap)"},
    {BDRV_OPT_DISCARD, ZOVA_OPT_STR, "discard operation (ignore/off, unmap/on)"},
    {BDRV_OPT_FORCE_SHARE, ZOVA_OPT_BOOL, "always accept other writers (default: off)"},
};
}  // namespace

constinit ZovaOptsGroup bdrv_runtime_opts{.name = "bdrv_common", .desc = bdrv_runtime_opt_descs};

namespace {

/// Whether `key` is a boolean option set to true, as a boolean or as the text "on".
bool dict_option_is_on(const ZDict* options, std::string_view key) {
    // Both forms occur: update_options_from_flags stores booleans, while bdrv_inherited_options
    // stores the texts "on" and "off".
    const ZObject* value = zdict_lookup(options, key);
    if (!value) {
        return false;
    }
    if (const auto* boolean = zobject_to<ZBool>(value)) {
        return zbool_value(boolean);
    }
    // Only the exact text "on" counts; other texts, like other types, are taken as false.
    if (const auto* text = zobject_to<ZString>(value)) {
        return text->text == "on";
    }
    return false;
}

void put_bool_if_absent(ZDict* options, std::string_view key, bool value) {
    if (!zdict_has_key(options, key)) {
        zdict_put_bool(options, key, value);
    }
}

// Turns flags into defaults for the options, and an option that is already present wins.
// BDRV_OPT_READ_ONLY is the inverse of its flag, so flags of 0 give read-only=true.
// update_flags_from_options later goes the other way.
void update_options_from_flags(ZDict* options, int flags) {
    put_bool_if_absent(options, BDRV_OPT_CACHE_DIRECT, flags & BDRV_O_NOCACHE);
    put_bool_if_absent(options, BDRV_OPT_CACHE_NO_FLUSH, flags & BDRV_O_NO_FLUSH);
    put_bool_if_absent(options, BDRV_OPT_READ_ONLY, !(flags & BDRV_O_RDWR));
    put_bool_if_absent(options, BDRV_OPT_AUTO_READ_ONLY, flags & BDRV_O_AUTO_RDONLY);
}

/// Completes "driver" and "filename" and decides whether the node is a protocol node.
int bdrv_fill_options(ZDict* options, const char* filename, int* flags, Error** errp) {
    const char* drvname = zdict_get_string_opt(options, "driver");
    const BlockDriver* drv = nullptr;
    bool protocol = *flags & BDRV_O_PROTOCOL;
    // A driver named in the options overrides the caller's BDRV_O_PROTOCOL: having bdrv_file_open
    // is what makes a node a protocol node.
    if (drvname) {
        drv = bdrv_find_format(drvname);
        if (!drv) {
            error_set_msg(errp, "Unknown driver '%s'", drvname);
            return -ENOENT;
        }
        protocol = drv->bdrv_file_open != nullptr;
    }
    if (protocol) {
        *flags |= BDRV_O_PROTOCOL;
    } else {
        *flags &= ~BDRV_O_PROTOCOL;
    }
    update_options_from_flags(options, *flags);

    bool parse_filename = false;
    // For a format node the file name is left alone here, since bdrv_open_inherit hands it to the
    // "file" child instead.
    if (protocol && filename) {
        if (zdict_has_key(options, "filename")) {
            error_set_msg(errp, "Can't specify 'file' and 'filename' options at the same time");
            return -EINVAL;
        }
        zdict_put_string(options, "filename", filename);
        // Only a name passed as an argument is parsed for a protocol prefix or driver options. One
        // given through the "filename" option is used literally.
        parse_filename = true;
    }
    if (protocol && !drvname) {
        const char* name = zdict_get_string_opt(options, "filename");
        if (!name) {
            error_set_msg(errp, "Must specify either driver or file");
            return -EINVAL;
        }
        drv = bdrv_find_protocol(name, parse_filename, errp);
        if (!drv) {
            return -EINVAL;
        }
        zdict_put_string(options, "driver", drv->format_name);
    }
    // The driver may split the name into options of its own. If it has no need of the name
    // afterwards, the entry is removed, or it would be left over and rejected as unsupported.
    if (drv && parse_filename && drv->bdrv_parse_filename) {
        LocalError err;
        drv->bdrv_parse_filename(zdict_get_string(options, "filename"), options, err.out());
        if (err) {
            err.forward(errp);
            return -EINVAL;
        }
        if (!drv->bdrv_needs_filename) {
            zdict_remove(options, "filename");
        }
    }
    return 0;
}

/// Assigns the node's name and has the driver open it. On failure the node has no driver.
int bdrv_open_driver(BlockNode* bs, const BlockDriver* drv, const char* node_name, ZDict* options, int open_flags,
                     Error** errp) {
    // The name comes first, so a failure here leaves the node without a driver and with nothing to
    // undo.
    if (!bdrv_assign_node_name(bs, node_name, errp)) {
        return -EINVAL;
    }
    bs->drv = drv;
    bdrv_driver_state_make(bs, drv);

    LocalError err;
    int ret = 0;
    // bdrv_file_open marks a protocol driver and bdrv_open a format or filter driver. A driver
    // with neither opens successfully, as ret stays 0.
    if (drv->bdrv_file_open) {
        assert(!drv->bdrv_needs_filename || !bs->filename.empty());
        ret = drv->bdrv_file_open(bs, options, open_flags, err.out());
    } else if (drv->bdrv_open) {
        ret = drv->bdrv_open(bs, options, open_flags, err.out());
    }
    if (ret < 0) {
        // A driver may return an error code without a message, so one is made up from the code and
        // the file name.
        if (!err) {
            if (!bs->filename.empty()) {
                error_set_errno_msg(err.out(), -ret, "Could not open '%s'", bs->filename.c_str());
            } else {
                error_set_errno_msg(err.out(), -ret, "Could not open image");
            }
        }
        err.forward(errp);
        // Clearing drv also tells bdrv_open_inherit that there is nothing to close and that it can
        // take its simpler failure path.
        bs->drv = nullptr;
        // A driver that detached itself while opening has already released its state with the failed open.
        bs->release_detached = nullptr;
        bdrv_driver_state_release(bs);
        if (bs->file) {
            bdrv_unref_child(bs, bs->file);
        }
        return ret;
    }
    assert(!(bs->supported_read_flags & ~BDRV_REQ_MASK));
    assert(!(bs->supported_write_flags & ~BDRV_REQ_MASK));
    // Drivers get this flag whether or not they set it themselves, and it is added after the
    // asserts have checked the driver's own masks.
    bs->supported_read_flags |= BDRV_REQ_REGISTERED_BUF;
    bs->supported_write_flags |= BDRV_REQ_REGISTERED_BUF;

    ret = refresh_total_sectors(bs, bs->total_sectors);
    // From here on a failure leaves drv set, because the driver did open. The caller must then
    // close the node by dropping its reference, which is why bdrv_open_inherit looks at drv after
    // an error.
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not refresh total sector count");
        return ret;
    }
    bdrv_refresh_limits(bs, nullptr, err.out());
    if (err) {
        err.forward(errp);
        return -EINVAL;
    }
    assert(bdrv_opt_mem_align(bs) != 0);
    assert(bdrv_min_mem_align(bs) != 0);
    // The node may have been drained before it had a driver. The driver is told once for each
    // level of quiesce_counter, so that the later ends of those drains find matching begins.
    for (int i = 0; i < bs->quiesce_counter; i++) {
        if (drv->bdrv_co_drain_begin) {
            drv->bdrv_co_drain_begin(bs);
        }
    }
    return 0;
}

/// The flags that a driver is opened with: those that only the open path reads stay behind.
int bdrv_open_flags(int flags) { return flags & ~(BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING | BDRV_O_PROTOCOL); }

/// Applies the options every node takes and opens the driver. `file` is the probing backend, if any.
int bdrv_open_common(BlockNode* bs, BlockBackend* file, ZDict* options, Error** errp) {
    assert(!bs->file);
    assert(options != bs->options.get());
    // Taking the common keys out of the dictionary leaves the driver's own ones behind. A value
    // that does not fit its description fails the open here.
    UniqueOpts opts(zova_opts_create(&bdrv_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    // The options now decide the cache and read-only bits of open_flags. This has to precede the
    // force-share and copy-on-read checks below, which test those bits.
    update_flags_from_options(&bs->open_flags, opts.get());
    const char* driver_name = zova_opt_value(opts.get(), "driver");
    const BlockDriver* drv = driver_name ? bdrv_find_format(driver_name) : nullptr;
    assert(drv);

    bs->force_share = zova_opt_bool_value(opts.get(), BDRV_OPT_FORCE_SHARE, false);
    if (bs->force_share && (bs->open_flags & BDRV_O_RDWR)) {
        error_set_msg(errp, "force-share=on can only be used with read-only images");
        return -EINVAL;
    }

    std::string filename;
    // With a probing backend the name comes from the node beneath, refreshed first so that it is
    // current; otherwise it is the node's own "filename" option.
    if (file) {
        BlockNode* file_bs = blk_root_bs(file);
        bdrv_refresh_filename(file_bs);
        filename = file_bs->filename;
    } else if (const char* name = zdict_get_string_opt(options, "filename")) {
        filename = name;
    }
    if (drv->bdrv_needs_filename && filename.empty()) {
        error_set_msg(errp, "The '%s' block driver requires a file name", drv->format_name);
        return -EINVAL;
    }
    trace_bdrv_open_common(bs, filename.c_str(), bs->open_flags, drv->format_name);
    // Every registered driver is permitted for every use: the format allow-lists are empty.

    assert(bs->copy_on_read == 0);
    if (bs->open_flags & BDRV_O_COPY_ON_READ) {
        if (bdrv_is_read_only(bs)) {
            error_set_msg(errp, "Can't use copy-on-read on read-only device");
            return -EINVAL;
        }
        bdrv_enable_copy_on_read(bs);
    }
    // This must run before detect-zeroes is parsed, because "unmap" there is accepted only if
    // BDRV_O_UNMAP is already set.
    if (const char* discard = zova_opt_value(opts.get(), BDRV_OPT_DISCARD)) {
        if (bdrv_parse_discard_flags(discard, &bs->open_flags) != 0) {
            error_set_msg(errp, "Invalid discard option");
            return -EINVAL;
        }
    }
    LocalError err;
    const int detect_zeroes = bdrv_parse_detect_zeroes(opts.get(), bs->open_flags, err.out());
    if (err) {
        err.forward(errp);
        return -EINVAL;
    }
    bs->detect_zeroes = detect_zeroes;
    bs->filename = filename.substr(0, BDRV_FILENAME_MAX);
    bs->exact_filename = bs->filename;

    const char* node_name = zova_opt_value(opts.get(), "node-name");
    assert(!drv->bdrv_file_open || !file);
    return bdrv_open_driver(bs, drv, node_name, options, bdrv_open_flags(bs->open_flags), errp);
}

/// Merges the options of a "json:" file name into `options`, where they lack them.
bool parse_json_protocol(ZDict* options, const char** pfilename, Error** errp) {
    const char* filename = *pfilename;
    if (!filename || strncmp(filename, "json:", 5) != 0) {
        return true;
    }
    LocalError err;
    Ref<ZObject> parsed = zobject_parse_json(filename + 5, err.out());
    if (!parsed) {
        error_set_msg(errp, "Could not parse the JSON options: %s", err.message());
        return false;
    }
    Ref<ZDict> json = zobject_to<ZDict>(parsed);
    if (!json) {
        error_set_msg(errp, "Invalid JSON object given");
        return false;
    }
    // Nested objects become dotted keys, so {"file": {"filename": "a"}} turns into
    // "file.filename", the form that the child lookup expects.
    zdict_flatten(json.get());
    // Options given outside the JSON text win over those within it. The name is then cleared, as
    // it has been used up and must not reach the "file" child.
    zdict_merge(options, json.get(), false);
    *pfilename = nullptr;
    return true;
}

/// The flags and options of the overlay that snapshot mode puts above a node.
void bdrv_temp_snapshot_options(int* child_flags, ZDict* child_options, int parent_flags, ZDict* parent_options) {
    *child_flags = (parent_flags & ~(BDRV_O_SNAPSHOT | BDRV_O_NATIVE_AIO)) | BDRV_O_TEMPORARY;
    // The overlay lasts no longer than its use, so losing it in a host crash does no harm and
    // flushes can be ignored. Native AIO is dropped above because it goes with direct I/O, which
    // is off here.
    zdict_put_string_if_absent(child_options, BDRV_OPT_CACHE_DIRECT, "off");
    zdict_put_string_if_absent(child_options, BDRV_OPT_CACHE_NO_FLUSH, "on");
    zdict_copy_if_absent(child_options, parent_options, BDRV_OPT_READ_ONLY);
    zdict_copy_if_absent(child_options, parent_options, BDRV_OPT_DISCARD);
}

}  // namespace

std::string create_tmp_file(Error** errp) {
    std::string dir = g_get_tmp_dir();
    // Overlays can be large; /var/tmp is meant for large files and is usually not in memory.
    if (dir == "/tmp") {
        dir = "/var/tmp";
    }
    // mkstemp replaces the X characters in place, so path holds the real name afterwards. The file
    // is created and left on disk, and callers reopen it by name.
    std::string path = dir + "/vl.XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "Could not open temporary file '%s'", path.c_str());
        return {};
    }
    close(fd);
    return path;
}

namespace {

// Creates a zcow2 image of the same length in a temporary file, opens it and puts it above `bs`.
// The result is a new reference to the overlay, or null with an error; the caller's reference to
// `bs` is untouched either way.
BlockNode* bdrv_append_temp_snapshot(BlockNode* bs, int flags, Ref<ZDict> snapshot_options, Error** errp) {
    const int64_t total_size = bdrv_getlength(bs);
    if (total_size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-total_size), "Could not get image size");
        return nullptr;
    }
    const std::string tmp_filename = create_tmp_file(errp);
    if (tmp_filename.empty()) {
        return nullptr;
    }
    const BlockDriver* drv = bdrv_find_format("zcow2");
    if (!drv || !drv->create_opts) {
        error_set_msg(errp, "Could not create temporary overlay '%s': Unknown driver 'zcow2'", tmp_filename.c_str());
        unlink(tmp_filename.c_str());
        return nullptr;
    }
    {
        UniqueOpts opts(zova_opts_create(drv->create_opts, nullptr, false, &error_abort));
        zova_opt_set_number(opts.get(), BLOCK_OPT_SIZE, total_size, &error_abort);
        LocalError err;
        if (bdrv_create(drv, tmp_filename.c_str(), opts.get(), err.out()) < 0) {
            error_set_msg(errp, "Could not create temporary overlay '%s': %s", tmp_filename.c_str(), err.message());
            unlink(tmp_filename.c_str());
            return nullptr;
        }
    }
    // The dotted keys describe the overlay's "file" child and the plain one its format, so nothing
    // is probed. They join the cache, read-only and discard options that
    // bdrv_temp_snapshot_options prepared.
    zdict_put_string(snapshot_options.get(), "file.driver", "file");
    zdict_put_string(snapshot_options.get(), "file.filename", tmp_filename);
    zdict_put_string(snapshot_options.get(), "driver", "zcow2");
    BlockNode* bs_snapshot = bdrv_open(nullptr, nullptr, std::move(snapshot_options), flags, errp);
    if (!bs_snapshot) {
        return nullptr;
    }
    // Makes `bs` the backing node of the overlay. On failure the overlay is dropped, which closes
    // it.
    if (bdrv_append(bs_snapshot, bs, errp) < 0) {
        bdrv_unref(bs_snapshot);
        return nullptr;
    }
    return bs_snapshot;
}

}  // namespace

// Rebuilds these bits from the options alone, so an absent option counts as false. Without
// update_options_from_flags before it, a missing read-only option would open the node for writing
// whatever the flags said. Each option is taken out of `opts`.
void update_flags_from_options(int* flags, ZovaOpts* opts) {
    *flags &= ~(BDRV_O_CACHE_MASK | BDRV_O_RDWR | BDRV_O_AUTO_RDONLY);
    if (zova_opt_take_bool(opts, BDRV_OPT_CACHE_NO_FLUSH, false)) {
        *flags |= BDRV_O_NO_FLUSH;
    }
    if (zova_opt_take_bool(opts, BDRV_OPT_CACHE_DIRECT, false)) {
        *flags |= BDRV_O_NOCACHE;
    }
    if (!zova_opt_take_bool(opts, BDRV_OPT_READ_ONLY, false)) {
        *flags |= BDRV_O_RDWR;
    }
    if (zova_opt_take_bool(opts, BDRV_OPT_AUTO_READ_ONLY, false)) {
        *flags |= BDRV_O_AUTO_RDONLY;
    }
}

// The value is the enum as an int. On an error -1 is returned and errp set, so callers have to
// look at the error before storing the result.
int bdrv_parse_detect_zeroes(ZovaOpts* opts, int open_flags, Error** errp) {
    const std::optional<std::string> value = zova_opt_take_value(opts, "detect-zeroes");
    if (!value) {
        return static_cast<int>(BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF);
    }
    const auto mode = zapi_enum_parse<BlockdevDetectZeroesOptions>(value->c_str(), errp);
    if (!mode) {
        return -1;
    }
    // Detected zeros could not be unmapped on a node that ignores discards.
    if (*mode == BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP && !(open_flags & BDRV_O_UNMAP)) {
        error_set_msg(errp, "setting detect-zeroes to unmap is not allowed without setting discard operation to unmap");
        return -1;
    }
    return static_cast<int>(*mode);
}

// The bit is cleared before the text is examined, so an invalid mode returns -1 with BDRV_O_UNMAP
// already off.
int bdrv_parse_discard_flags(const char* mode, int* flags) {
    *flags &= ~BDRV_O_UNMAP;
    if (!strcmp(mode, "off") || !strcmp(mode, "ignore")) {
        return 0;
    }
    if (!strcmp(mode, "on") || !strcmp(mode, "unmap")) {
        *flags |= BDRV_O_UNMAP;
        return 0;
    }
    return -1;
}

// Splits a mode name into flag bits and a separate writethrough choice: "none" gives direct I/O
// without writethrough, "directsync" direct I/O with it, and "unsafe" only ignores flushes. For an
// unknown name -1 is returned, the cache bits are already cleared and *writethrough is not set.
int bdrv_parse_cache_mode(const char* mode, int* flags, bool* writethrough) {
    *flags &= ~BDRV_O_CACHE_MASK;
    if (!strcmp(mode, "off") || !strcmp(mode, "none")) {
        *writethrough = false;
        *flags |= BDRV_O_NOCACHE;
    } else if (!strcmp(mode, "directsync")) {
        *writethrough = true;
        *flags |= BDRV_O_NOCACHE;
    } else if (!strcmp(mode, "writeback")) {
        *writethrough = false;
    } else if (!strcmp(mode, "unsafe")) {
        *writethrough = false;
        *flags |= BDRV_O_NO_FLUSH;
    } else if (!strcmp(mode, "writethrough")) {
        *writethrough = true;
    } else {
        return -1;
    }
    return 0;
}

int bdrv_parse_aio(const char* mode, int* flags) {
    // The thread pool is the default and has no bit, so this mode leaves the flags as they are.
    if (!strcmp(mode, "threads")) {
        return 0;
    }
    if (!strcmp(mode, "native")) {
        *flags |= BDRV_O_NATIVE_AIO;
        return 0;
    }
    return -1;
}

// Derives a child's flags and options from its parent and its role. Options already set for the
// child are kept, since the copies only fill gaps. Both dictionaries, and both flag values, may
// belong to the same node, as in the snapshot case of bdrv_open_inherit; the flags are therefore
// built in a local variable.
void bdrv_inherited_options(unsigned role, bool parent_is_format, int* child_flags, ZDict* child_options,
                            int parent_flags, ZDict* parent_options) {
    int flags = parent_flags;
    // A child that holds only data may itself be a format image, so it is opened with probing
    // allowed, even if the parent is a protocol node whose flag would otherwise be inherited.
    if (!parent_is_format && (role & BDRV_CHILD_DATA) && !(role & (BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED))) {
        flags &= ~BDRV_O_PROTOCOL;
    }
    if (parent_is_format && (!(role & BDRV_CHILD_COW) || (role & BDRV_CHILD_METADATA))) {
        flags |= BDRV_O_PROTOCOL;
    }
    zdict_copy_if_absent(child_options, parent_options, BDRV_OPT_CACHE_DIRECT);
    zdict_copy_if_absent(child_options, parent_options, BDRV_OPT_CACHE_NO_FLUSH);
    zdict_copy_if_absent(child_options, parent_options, BDRV_OPT_FORCE_SHARE);
    // Copy-on-write children are only read in normal use, so they default to read-only, with
    // auto-read-only off, whatever the parent has.
    if (role & BDRV_CHILD_COW) {
        zdict_put_string_if_absent(child_options, BDRV_OPT_READ_ONLY, "on");
        zdict_put_string_if_absent(child_options, BDRV_OPT_AUTO_READ_ONLY, "off");
    } else {
        zdict_copy_if_absent(child_options, parent_options, BDRV_OPT_READ_ONLY);
        zdict_copy_if_absent(child_options, parent_options, BDRV_OPT_AUTO_READ_ONLY);
    }
    // The parent still applies its own discard policy.
    zdict_put_string_if_absent(child_options, BDRV_OPT_DISCARD, "unmap");
    // These apply to the node they were given for. Inherited, BDRV_O_SNAPSHOT would put another
    // overlay above each child.
    flags &= ~(BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING | BDRV_O_COPY_ON_READ);
    // Metadata has to be read even if the parent was opened without guest I/O.
    if (role & BDRV_CHILD_METADATA) {
        flags &= ~BDRV_O_NO_IO;
    }
    // The temporary mark belongs to the overlay's own file and must not reach the image below it,
    // which outlives the overlay.
    if (role & BDRV_CHILD_COW) {
        flags &= ~BDRV_O_TEMPORARY;
    }
    *child_flags = flags;
}

// Adds the old options that the new set does not mention. A driver can supply its own merge, for
// instance where one setting has several spellings, and then the plain merge is skipped
// altogether.
void bdrv_join_options(const BlockDriver* drv, ZDict* options, ZDict* old_options) {
    if (drv && drv->bdrv_join_options) {
        drv->bdrv_join_options(options, old_options);
        return;
    }
    for (const ZDictEntry& entry : *old_options) {
        if (!zdict_has_key(options, entry.key)) {
            zdict_put_value(options, entry.key, entry.value);
        }
    }
}

// Opens a node and returns a reference that the caller owns, or null with errp set. `options` is
// consumed in both cases. With a child_class, the flags must be 0, since they come from the parent
// instead.
BlockNode* bdrv_open_inherit(const char* filename, const char* reference, Ref<ZDict> options, int flags,
                             BlockNode* parent, const BdrvChildClass* child_class, unsigned child_role, Error** errp) {
    assert(zova_in_main_thread());
    assert(!child_class || !flags);
    assert(!child_class == !parent);

    if (zova_in_coroutine()) {
        // An open waits for I/O and drains, which a coroutine can only do by yielding to the main loop, where
        // monitor commands would meet the half-opened node (a stop or a quit flushes every node). It runs from a
        // bottom half of the main context instead, whose nested polls do not dispatch the monitor, and the
        // coroutine waits for it.
        ZovaCoroutine* self = zova_coroutine_self();
        BlockNode* bs = nullptr;
        bool done = false;
        // The callback captures this frame by reference, which holds because the coroutine does
        // not return before `done` is set.
        aio_bh_schedule_once(
            zova_get_aio_context(),
            [&] {
                bs = bdrv_open_inherit(filename, reference, std::move(options), flags, parent, child_class, child_role,
                                       errp);
                done = true;
                aio_co_resume(self);
            },
            "bdrv_open");
        // A loop, because the coroutine might be resumed for some other reason before the open has
        // finished.
        while (!done) {
            zova_coroutine_yield();
        }
        return bs;
    }

    // A reference names a node that is already open, so nothing can be configured here. An empty
    // dictionary is accepted, as bdrv_open_child_bs passes one even when the child has no options.
    if (reference) {
        const bool options_non_empty = options && zdict_size(options.get()) > 0;
        options.reset();
        if (filename || options_non_empty) {
            error_set_msg(errp, "Cannot reference an existing block device with additional options or a new filename");
            return nullptr;
        }
        BlockNode* bs = bdrv_lookup_bs(reference, reference, errp);
        if (bs) {
            bdrv_ref(bs);
        }
        return bs;
    }

    BlockNode* bs = bdrv_new();
    if (!options) {
        options = zdict_create();
    }
    BlockBackend* file = nullptr;
    Ref<ZDict> snapshot_options;
    int snapshot_flags = 0;
    Ref<ZDict> working;
    const BlockDriver* drv = nullptr;
    LocalError err;
    int ret = 0;

    // Fails before the driver is open: the node has nothing to close.
    auto fail = [&]() -> BlockNode* {
        blk_unref(file);
        bs->options.reset();
        bs->explicit_options.reset();
        bdrv_unref(bs);
        err.forward(errp);
        return nullptr;
    };
    // Fails once the driver is open: dropping the last reference closes the node and its children.
    auto close_and_fail = [&]() -> BlockNode* {
        bdrv_unref(bs);
        err.forward(errp);
        return nullptr;
    };

    if (!parse_json_protocol(options.get(), &filename, err.out())) {
        return fail();
    }
    // Saved before anything is inherited or defaulted, so it records only what the user asked for,
    // including the options from a JSON name.
    bs->explicit_options = zdict_copy_shallow(options.get());

    if (child_class) {
        // A parent without a driver is still on its way to being probed, so it will be a format
        // node.
        const bool parent_is_format = parent->drv ? parent->drv->is_format : true;
        bs->inherits_from = parent;
        child_class->inherit_options(child_role, parent_is_format, &flags, options.get(), parent->open_flags,
                                     parent->options.get());
    }
    ret = bdrv_fill_options(options.get(), filename, &flags, err.out());
    if (ret < 0) {
        return fail();
    }
    // fill_options has stored a read-only value by now, either the user's, the parent's or the one
    // from the flags. BDRV_O_ALLOW_RDWR is added only here, for nodes opened writable.
    if (dict_option_is_on(options.get(), BDRV_OPT_READ_ONLY)) {
        flags &= ~BDRV_O_RDWR;
    } else {
        flags |= BDRV_O_RDWR | BDRV_O_ALLOW_RDWR;
    }
    if (flags & BDRV_O_SNAPSHOT) {
        snapshot_options = zdict_create();
        // The overlay's options are taken first, while `options` still has the user's read-only
        // setting. That entry is then removed, so that the call below can fill in "on" for the
        // node under the overlay.
        bdrv_temp_snapshot_options(&snapshot_flags, snapshot_options.get(), flags, options.get());
        // The node under the overlay is opened read-only, like a backing file.
        zdict_remove(options.get(), BDRV_OPT_READ_ONLY);
        bdrv_inherited_options(BDRV_CHILD_COW, true, &flags, options.get(), flags, options.get());
    }
    bs->open_flags = flags;
    bs->options = options;
    // From here the node's own dictionary and the working copy part ways: the first describes the
    // node, the second is emptied as its entries are used.
    working = zdict_copy_shallow(options.get());

    if (const char* drvname = zdict_get_string_opt(working.get(), "driver")) {
        drv = bdrv_find_format(drvname);
        if (!drv) {
            error_set_msg(err.out(), "Unknown driver: '%s'", drvname);
            return fail();
        }
    }
    assert(drv || !(flags & BDRV_O_PROTOCOL));

    if (const ZObject* backing = zdict_lookup(working.get(), "backing")) {
        const auto* text = zobject_to<ZString>(backing);
        const bool is_null = zobject_type(backing) == ZTYPE_ZNULL;
        // No backing file is wanted, which differs from not mentioning one: without the entry, the
        // image's own backing file would be opened later. It is removed from all three
        // dictionaries, as the flag now carries the choice.
        if (is_null || (text && text->text.empty())) {
            if (text) {
                warn_report_msg("Use of \"backing\": \"\" is deprecated; use \"backing\": null instead");
            }
            flags |= BDRV_O_NO_BACKING;
            bs->open_flags = flags;
            zdict_remove(bs->explicit_options.get(), "backing");
            zdict_remove(bs->options.get(), "backing");
            zdict_remove(working.get(), "backing");
        }
    }

    // A format node needs its file opened first. A missing file is no error yet, because the
    // driver may not want one, so `err` tells failure apart from absence.
    if (!(flags & BDRV_O_PROTOCOL)) {
        BlockNode* file_bs =
            bdrv_open_child_bs(filename, working.get(), "file", bs, &child_of_node, BDRV_CHILD_IMAGE, true, err.out());
        if (err) {
            return fail();
        }
        if (file_bs) {
            // Kept in a backend that takes nothing, for probing and until the driver takes the child.
            file = blk_new(bdrv_get_aio_context(file_bs), 0, BLK_PERM_ALL);
            ret = blk_insert_bs(file, file_bs, err.out());
            // The backend holds its own reference now, so file_bs stays valid for the lines below.
            bdrv_unref(file_bs);
            if (ret < 0) {
                return fail();
            }
            // The driver opens "file" itself later. Finding a node name there, it attaches the
            // node that is already open instead of opening the file twice.
            zdict_put_string(working.get(), "file", bdrv_get_node_name(file_bs));
        }
    }

    bs->probed = !drv;
    if (!drv) {
        if (!file) {
            error_set_msg(err.out(), "Must specify either driver or file");
            return fail();
        }
        ret = find_image_format(file, filename, &drv, err.out());
        if (ret < 0) {
            return fail();
        }
        // Both copies need the probed driver: bdrv_open_common reads it from the working one, and
        // the node's own keeps it on record. It could not be set earlier, as probing needs the
        // file child.
        zdict_put_string(bs->options.get(), "driver", drv->format_name);
        zdict_put_string(working.get(), "driver", drv->format_name);
    }
    assert(!!(flags & BDRV_O_PROTOCOL) == !!drv->bdrv_file_open);
    assert(!(flags & BDRV_O_PROTOCOL) || !file);

    ret = bdrv_open_common(bs, file, working.get(), err.out());
    // The driver holds the file as its child by now, so the probing backend can go. Clearing
    // `file` keeps fail() from dropping the same reference again.
    blk_unref(std::exchange(file, nullptr));
    if (ret < 0) {
        if (!bs->drv) {
            return fail();
        }
        return close_and_fail();
    }

    // Read from the node, not from the local flags, because the driver may have set
    // BDRV_O_NO_BACKING during its open.
    if (!(bs->open_flags & BDRV_O_NO_BACKING)) {
        ret = bdrv_open_backing_file(bs, working.get(), "backing", err.out());
        if (ret < 0) {
            return close_and_fail();
        }
    }

    // The children's options live in the children.
    for (BdrvChild* child : bs->children) {
        // For a child called "file" this drops "file.filename" and the like as well as "file"
        // itself, so that stale copies cannot contradict the child.
        const std::string prefix = child->name + ".";
        for (ZDict* dict : {bs->explicit_options.get(), bs->options.get()}) {
            zdict_extract_prefixed(dict, prefix);
            zdict_remove(dict, child->name);
        }
    }

    // The common code, the driver and the children have each taken their options out, so a
    // leftover is one that nobody understood, such as a misspelt key. Only the first is reported.
    if (zdict_size(working.get()) > 0) {
        const ZDictEntry* entry = zdict_first_entry(working.get());
        if (flags & BDRV_O_PROTOCOL) {
            error_set_msg(err.out(), "Block protocol '%s' doesn't support the option '%s'", drv->format_name,
                          entry->key.c_str());
        } else {
            error_set_msg(err.out(), "Block format '%s' does not support the option '%s'", drv->format_name,
                          entry->key.c_str());
        }
        return close_and_fail();
    }

    bdrv_parent_cb_change_media(bs, true);
    working.reset();

    if (snapshot_options) {
        BlockNode* snapshot_bs = bdrv_append_temp_snapshot(bs, snapshot_flags, std::move(snapshot_options), err.out());
        if (!snapshot_bs) {
            // The node has been opened completely at this point, so it must be closed and not
            // merely released.
            return close_and_fail();
        }
        // The overlay keeps the node.
        bdrv_unref(bs);
        return snapshot_bs;
    }
    return bs;
}

BlockNode* bdrv_open(const char* filename, const char* reference, Ref<ZDict> options, int flags, Error** errp) {
    return bdrv_open_inherit(filename, reference, std::move(options), flags, nullptr, nullptr, 0, errp);
}

// Opens the child described by `options`: either a reference under bdref_key or dotted keys below
// it, so for "file" the entry "file.filename" reaches the child as "filename". The used entries
// are removed from `options`. Null without an error means that no child was described and
// allow_none permits that.
BlockNode* bdrv_open_child_bs(const char* filename, ZDict* options, const char* bdref_key, BlockNode* parent,
                              const BdrvChildClass* child_class, unsigned child_role, bool allow_none, Error** errp) {
    assert(child_class);
    const std::string prefix = std::string(bdref_key) + ".";
    Ref<ZDict> image_options = zdict_extract_prefixed(options, prefix);
    const char* reference = zdict_get_string_opt(options, bdref_key);
    // Kept alive past the removal of its entry.
    std::string reference_text = reference ? reference : "";
    BlockNode* bs = nullptr;
    if (!filename && !reference && zdict_size(image_options.get()) == 0) {
        if (!allow_none) {
            error_set_msg(errp, "A block device must be specified for \"%s\"", bdref_key);
        }
    } else {
        bs = bdrv_open_inherit(filename, reference ? reference_text.c_str() : nullptr, std::move(image_options), 0,
                               parent, child_class, child_role, errp);
    }
    zdict_remove(options, bdref_key);
    return bs;
}

// Opens the child and attaches it to the parent under bdref_key. With allow_none, null may mean
// just that there is no such child, so callers check errp.
BdrvChild* bdrv_open_child(const char* filename, ZDict* options, const char* bdref_key, BlockNode* parent,
                           const BdrvChildClass* child_class, unsigned child_role, bool allow_none, Error** errp) {
    BlockNode* bs = bdrv_open_child_bs(filename, options, bdref_key, parent, child_class, child_role, allow_none, errp);
    if (!bs) {
        return nullptr;
    }
    return bdrv_attach_child(parent, bs, bdref_key, child_class, child_role, errp);
}

// Meant to be called from a driver's open, when parent->drv is already set. A filter passes its
// data through the child unchanged, while another driver stores its image there, and the role says
// which.
int bdrv_open_file_child(const char* filename, ZDict* options, const char* bdref_key, BlockNode* parent, Error** errp) {
    assert(!parent->drv->filtered_child_is_backing);
    const unsigned role =
        parent->drv->is_filter ? (BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY) : (BDRV_CHILD_IMAGE | BDRV_CHILD_PRIMARY);
    if (!bdrv_open_child(filename, options, bdref_key, parent, &child_of_node, role, false, errp)) {
        return -EINVAL;
    }
    return 0;
}

// Gives the typed options the same flat, dotted form that the rest of the open path works with.
Ref<ZDict> bdrv_options_from_blockdev(const BlockdevOptions& options) {
    Ref<ZDict> dict = zobject_to<ZDict>(zapi_to_zobject(options));
    assert(dict);
    zdict_flatten(dict.get());
    return dict;
}

BlockNode* bdrv_open_blockdev_ref(const BlockdevRef& ref, Error** errp) {
    if (const auto* reference = ref.u.get_if<std::string>()) {
        return bdrv_open(nullptr, reference->c_str(), nullptr, 0, errp);
    }
    Ref<ZDict> dict = bdrv_options_from_blockdev(ref.u.get<BlockdevOptions>());
    // With flags of 0, update_options_from_flags would add read-only=true for a missing option.
    // Filling in "off" beforehand makes an unmentioned node writable, with ordinary caching.
    for (const char* key :
         {BDRV_OPT_CACHE_DIRECT, BDRV_OPT_CACHE_NO_FLUSH, BDRV_OPT_READ_ONLY, BDRV_OPT_AUTO_READ_ONLY}) {
        zdict_put_string_if_absent(dict.get(), key, "off");
    }
    return bdrv_open(nullptr, nullptr, std::move(dict), 0, errp);
}

// Opens a node directly with a given driver, without file names, probing, inheritance or a backing
// file. The node takes over `options`, and since the driver works on the node's own dictionary,
// leftover keys are not reported.
BlockNode* bdrv_new_open_driver_opts(const BlockDriver* drv, const char* node_name, Ref<ZDict> options, int flags,
                                     Error** errp) {
    assert(zova_in_main_thread());
    BlockNode* bs = bdrv_new();
    bs->open_flags = flags;
    bs->options = options ? std::move(options) : zdict_create();
    // Copied before the flags add their defaults, so that it keeps only what the caller passed.
    bs->explicit_options = zdict_copy_shallow(bs->options.get());
    update_options_from_flags(bs->options.get(), flags);
    if (bdrv_open_driver(bs, drv, node_name, bs->options.get(), flags, errp) < 0) {
        bs->options.reset();
        bs->explicit_options.reset();
        bdrv_unref(bs);
        return nullptr;
    }
    return bs;
}

BlockNode* bdrv_new_open_driver(const BlockDriver* drv, const char* node_name, int flags, Error** errp) {
    return bdrv_new_open_driver_opts(drv, node_name, nullptr, flags, errp);
}

}  // namespace zova
