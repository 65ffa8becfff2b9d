// The monitor's commands that start mirrors: between two nodes that exist, or into a new image file.

#include <bit>
#include <cassert>
#include <cerrno>

#include "base/async/aio_context.h"
#include "base/util/error.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/jobs/mirror.h"
#include "schema/block_core.h"
#include "schema/block_ops.h"

namespace zova {
namespace {

// Both ends are allowed: blockdev_mirror_common refuses only what lies below 512 or above 67108864
// bytes.
constexpr uint32_t MIRROR_GRANULARITY_MIN = 512;
constexpr uint32_t MIRROR_GRANULARITY_MAX = 64 * 1024 * 1024;

/// The node that `name` gives for replacing at the end of a mirror of `source`, or null.
BlockNode* check_to_replace_node(BlockNode* source, const char* name, Error** errp) {
    // The name is looked up in the whole graph, so the node found may run in another context than
    // the source; hence it gets a guard of its own here.
    BlockNode* to_replace = bdrv_find_node(name);
    if (!to_replace) {
        error_set_msg(errp, "Failed to find node with node-name='%s'", name);
        return nullptr;
    }
    AioContextGuard guard(bdrv_get_aio_context(to_replace));
    if (bdrv_op_is_blocked(to_replace, BLOCK_OP_TYPE_REPLACE, errp)) {
        return nullptr;
    }
    // The node may sit anywhere, so mirror_can_replace has to confirm that swapping it for a copy
    // of the source changes no data its users see. Without this a guest could suddenly read other
    // content.
    if (!mirror_can_replace(source, to_replace)) {
        error_set_msg(errp,
                      "Cannot replace '%s' by a node mirrored from '%s', because it cannot be guaranteed that doing "
                      "so would not lead to an abrupt change of visible data",
                      name, source->node_name.c_str());
        return nullptr;
    }
    return to_replace;
}

/// What both mirror commands pass on to the job.
struct MirrorCommonArgs {
    // An empty field means that the user gave no value; blockdev_mirror_common puts in the default
    // when it calls mirror_start.
    std::optional<int64_t> speed;
    std::optional<uint32_t> granularity;
    std::optional<int64_t> buf_size;
    std::optional<BlockdevOnError> on_source_error;
    std::optional<BlockdevOnError> on_target_error;
    std::optional<bool> unmap;
    std::optional<std::string> filter_node_name;
    std::optional<MirrorCopyMode> copy_mode;
    std::optional<bool> auto_finalize;
    std::optional<bool> auto_dismiss;
};

// Both commands end here, with the context of `bs` held and `target` already moved into it. Every
// check comes before mirror_start, so a refusal leaves no job behind and is told through `errp`.
void blockdev_mirror_common(const char* job_id, BlockNode* bs, BlockNode* target, const char* replaces,
                            MirrorSyncMode sync, MirrorBackingMode backing_mode, bool zero_target,
                            const MirrorCommonArgs& arg, Error** errp) {
    // Zero stands for "not given" and skips both checks, so an explicit 0 acts like an omitted
    // value. For example 65536 passes, 256 fails the range check, and 1000 is in range but fails
    // the power of 2 check.
    const uint32_t granularity = arg.granularity.value_or(0);
    if (granularity && (granularity < MIRROR_GRANULARITY_MIN || granularity > MIRROR_GRANULARITY_MAX)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "granularity", "a value in range [512B, 64MB]");
        return;
    }
    if (granularity && !std::has_single_bit(granularity)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "granularity", "a power of 2");
        return;
    }
    // The target is asked about only if the source is not blocked, so one refusal is reported at a
    // time.
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_MIRROR_SOURCE, errp) ||
        bdrv_op_is_blocked(target, BLOCK_OP_TYPE_MIRROR_TARGET, errp)) {
        return;
    }
    // With nothing below the source, its top layer is the whole image, so a top mirror and a full
    // one copy the same data.
    if (sync == MIRROR_SYNC_MODE_TOP && !bdrv_backing_chain_next(bs)) {
        sync = MIRROR_SYNC_MODE_FULL;
    }
    // Declared out here because `replaces` may point into this string until mirror_start is
    // called; inside the branch below it would dangle.
    std::string implicit_replaces;
    if (!replaces) {
        // Implicit filters on top are kept; the node below them is what the target replaces.
        BlockNode* unfiltered = bdrv_skip_implicit_filters(bs);
        // If an implicit filter F sits on disk D and the user named nothing, `replaces` becomes
        // D's name. With no such filter it stays null, and the size comparison below is skipped.
        if (unfiltered != bs) {
            implicit_replaces = unfiltered->node_name;
            replaces = implicit_replaces.c_str();
        }
    }
    if (replaces) {
        // The mirror has the source's length, so the node it replaces must have that length too,
        // or its users would see the disk change size. A 10 GiB source cannot take the place of a
        // 12 GiB node.
        const int64_t size = bdrv_getlength(bs);
        if (size < 0) {
            // Lengths and errors share one signed value: -5 means errno 5, so the sign is turned
            // before it is reported.
            error_set_errno_msg(errp, static_cast<int>(-size), "Failed to query device's size");
            return;
        }
        BlockNode* to_replace = check_to_replace_node(bs, replaces, errp);
        if (!to_replace) {
            return;
        }
        int64_t replace_size = 0;
        {
            // check_to_replace_node let go of its guard on returning, so the node's context is
            // taken again for reading the length.
            AioContextGuard guard(bdrv_get_aio_context(to_replace));
            replace_size = bdrv_getlength(to_replace);
        }
        if (replace_size < 0) {
            error_set_errno_msg(errp, static_cast<int>(-replace_size), "Failed to query the replacement node's size");
            return;
        }
        if (size != replace_size) {
            error_set_msg(errp, "cannot replace image with a mirror image of different size");
            return;
        }
    }
    // The options say "automatic" and the flags say "manual", so a flag is set only for an
    // explicit false. With both options left out, flags stay 0.
    int flags = 0;
    if (!arg.auto_finalize.value_or(true)) {
        flags |= JOB_FLAG_MANUAL_FINALIZE;
    }
    if (!arg.auto_dismiss.value_or(true)) {
        flags |= JOB_FLAG_MANUAL_DISMISS;
    }
    mirror_start(job_id, bs, target, replaces, flags, arg.speed.value_or(0), granularity, arg.buf_size.value_or(0),
                 sync, backing_mode, zero_target, arg.on_source_error.value_or(BLOCKDEV_ON_ERROR_REPORT),
                 arg.on_target_error.value_or(BLOCKDEV_ON_ERROR_REPORT), arg.unmap.value_or(true),
                 arg.filter_node_name ? arg.filter_node_name->c_str() : nullptr,
                 arg.copy_mode.value_or(MIRROR_COPY_MODE_BACKGROUND), errp);
}

}  // namespace

// The source may be given as a backend or as a node name. The first lookup drops its error, since
// a miss there only leads to the second; the user sees the error of the node lookup.
void zmp_blockdev_mirror(const BlockdevMirrorArgs& arg, Error** errp) {
    BlockNode* bs = bdrv_lookup_bs(arg.device.c_str(), nullptr, nullptr);
    if (!bs) {
        bs = bdrv_lookup_bs(nullptr, arg.device.c_str(), errp);
    }
    if (!bs) {
        return;
    }
    // One string serves as both backend name and node name, so either kind finds the target.
    BlockNode* target = bdrv_lookup_bs(arg.target.c_str(), arg.target.c_str(), errp);
    if (!target) {
        return;
    }
    AioContext* ctx = bdrv_get_aio_context(bs);
    // Source and target must share a context before the job starts. The source stays where it is
    // and the target is moved; if that fails, nothing has been started.
    if (bdrv_get_aio_context(target) != ctx && bdrv_try_change_aio_context(target, ctx, nullptr, errp) < 0) {
        return;
    }
    // Unmapping is fixed to true here, while zmp_drive_mirror passes on what its caller chose.
    const MirrorCommonArgs common{.speed = arg.speed,
                                  .granularity = arg.granularity,
                                  .buf_size = arg.buf_size,
                                  .on_source_error = arg.on_source_error,
                                  .on_target_error = arg.on_target_error,
                                  .unmap = true,
                                  .filter_node_name = arg.filter_node_name,
                                  .copy_mode = arg.copy_mode,
                                  .auto_finalize = arg.auto_finalize,
                                  .auto_dismiss = arg.auto_dismiss};
    // Starting drains the source, waiting in its context: one that an IOThread runs is locked for that.
    AioContextGuard guard(ctx);
    blockdev_mirror_common(arg.job_id ? arg.job_id->c_str() : nullptr, bs, target,
                           arg.replaces ? arg.replaces->c_str() : nullptr, arg.sync,
                           MirrorBackingMode::LeaveBackingChain, arg.sync == MIRROR_SYNC_MODE_FULL, common, errp);
}

// Creates the target image unless the mode is "existing", opens it, and hands it to
// blockdev_mirror_common. The source is found by backend name only. A failure after creation does
// not delete the image file.
void zmp_drive_mirror(const DriveMirror& arg, Error** errp) {
    BlockNode* bs = bdrv_lookup_bs(arg.device.c_str(), nullptr, errp);
    if (!bs) {
        return;
    }
    // Checked before anything is created.
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_MIRROR_SOURCE, errp)) {
        return;
    }
    // Held until the function returns, so it also covers the call of blockdev_mirror_common.
    AioContextGuard guard(bdrv_get_aio_context(bs));
    const NewImageMode mode = arg.mode.value_or(NEW_IMAGE_MODE_ABSOLUTE_PATHS);
    std::optional<std::string> format = arg.format;
    // A new image takes the source's format. For an existing one the format stays empty, and no
    // "driver" option is set for bdrv_open.
    if (!format && mode != NEW_IMAGE_MODE_EXISTING) {
        format = bdrv_get_format_name(bs);
    }
    // The target opens without its backing file; `backing_mode` tells the job how the chain is to
    // be provided instead.
    const int flags = bs->open_flags | BDRV_O_RDWR | BDRV_O_NO_BACKING;
    MirrorSyncMode sync = arg.sync;
    BdrvChild* cow = bdrv_cow_child(bdrv_skip_filters(bs));
    BlockNode* target_backing_bs = cow ? cow->bs : nullptr;
    if (!target_backing_bs && sync == MIRROR_SYNC_MODE_TOP) {
        sync = MIRROR_SYNC_MODE_FULL;
    }
    // Nothing is copied up front in this mode, so the new image has to be backed by the source
    // itself, not by the source's backing file.
    if (sync == MIRROR_SYNC_MODE_NONE) {
        target_backing_bs = bs;
    }
    const int64_t size = bdrv_getlength(bs);
    if (size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-size), "bdrv_getlength failed");
        return;
    }
    // Refused before the image is created, so that this mistake leaves no file behind.
    if (arg.replaces && !arg.node_name) {
        error_set_msg(errp, "a node-name must be provided when replacing a named node of the graph");
        return;
    }
    const MirrorBackingMode backing_mode = mode == NEW_IMAGE_MODE_ABSOLUTE_PATHS ? MirrorBackingMode::SourceBackingChain
                                                                                 : MirrorBackingMode::OpenBackingChain;
    if ((sync == MIRROR_SYNC_MODE_FULL || !target_backing_bs) && mode != NEW_IMAGE_MODE_EXISTING) {
        // A copy of everything needs no backing file.
        assert(format);
        LocalError err;
        bdrv_img_create(arg.target.c_str(), format->c_str(), nullptr, nullptr, nullptr, static_cast<uint64_t>(size),
                        flags, true, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    } else if (mode == NEW_IMAGE_MODE_ABSOLUTE_PATHS) {
        // The backing name is written into the new image, so it must be that of a node the user
        // knows, and refreshed first. For an overlay on base.img with sync "top", the new image
        // gets base.img as its backing file.
        BlockNode* backing = bdrv_skip_implicit_filters(target_backing_bs);
        bdrv_refresh_filename(backing);
        // Failure shows only in the error object, and `errp` may be null, so a local error is
        // tested and then forwarded.
        LocalError err;
        bdrv_img_create(arg.target.c_str(), format->c_str(), backing->filename.c_str(),
                        backing->drv ? backing->drv->format_name : nullptr, nullptr, static_cast<uint64_t>(size), flags,
                        true, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    Ref<ZDict> options = zdict_create();
    if (arg.node_name) {
        zdict_put_string(options.get(), "node-name", *arg.node_name);
    }
    if (format) {
        zdict_put_string(options.get(), "driver", *format);
    }
    BlockNode* target_bs = bdrv_open(arg.target.c_str(), nullptr, std::move(options), flags, errp);
    if (!target_bs) {
        return;
    }
    // A full copy may skip zero areas only if the target already reads as zeroes. An existing
    // image can hold old data, so it always counts as needing zeroes. `sync` is the adjusted mode,
    // so a "top" that became "full" counts as well.
    const bool zero_target =
        sync == MIRROR_SYNC_MODE_FULL && (mode == NEW_IMAGE_MODE_EXISTING || !bdrv_has_zero_init(target_bs));
    if (bdrv_get_aio_context(target_bs) != bdrv_get_aio_context(bs)) {
        // The guard takes the context the target has before the move; the source's is already
        // held.
        AioContextGuard target_guard(bdrv_get_aio_context(target_bs));
        if (bdrv_try_change_aio_context(target_bs, bdrv_get_aio_context(bs), nullptr, errp) < 0) {
            bdrv_unref(target_bs);
            return;
        }
    }
    const MirrorCommonArgs common{.speed = arg.speed,
                                  .granularity = arg.granularity,
                                  .buf_size = arg.buf_size,
                                  .on_source_error = arg.on_source_error,
                                  .on_target_error = arg.on_target_error,
                                  .unmap = arg.unmap,
                                  .copy_mode = arg.copy_mode,
                                  .auto_finalize = arg.auto_finalize,
                                  .auto_dismiss = arg.auto_dismiss};
    blockdev_mirror_common(arg.job_id ? arg.job_id->c_str() : nullptr, bs, target_bs,
                           arg.replaces ? arg.replaces->c_str() : nullptr, sync, backing_mode, zero_target, common,
                           errp);
    // Drops the reference from bdrv_open whether or not the job started. After this the node lives
    // only by references held elsewhere, so `target_bs` must not be used again.
    bdrv_unref(target_bs);
}

}  // namespace zova
