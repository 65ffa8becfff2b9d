// The migration blocker, the simple limits and reopen check, and the creation from an option set that the image
// formats share.

#include "host/block/formats/image_format.h"

#include <cerrno>

#include "base/options/opts.h"
#include "base/util/error_report.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "machine/runstate/hooks.h"

namespace zova {

// Blocks and unblocks live migration, checks sizes taken from image headers, and helps create new
// images. Blocking and unblocking share the caller's `blocker`: it must be null beforehand,
// becomes null again if the blocker is refused, and unblocking a null one does nothing. For
// creation, one helper makes the file and builds typed options that name its node, and the others
// open a backend through which a format can be written.
int image_format_block_migration(BlockNode* bs, Error** blocker, Error** errp, const char* format) {
    assert(!*blocker);
    error_set_msg(blocker, "The %s format used by node '%s' does not support live migration",
                  format ? format : bs->drv->format_name, bdrv_get_device_or_node_name(bs));
    const int ret = run_control_hooks.migration_blocker_add(*blocker, errp);
    if (ret < 0) {
        error_destroy(*blocker);
        *blocker = nullptr;
    }
    return ret;
}

void image_format_unblock_migration(Error** blocker) {
    if (*blocker) {
        run_control_hooks.migration_blocker_remove(*blocker);
        error_destroy(*blocker);
        *blocker = nullptr;
    }
}

int64_t image_format_getlength(BlockNode* bs) {
    // A header's count of sectors past what the byte length holds would wrap to another disk's size.
    if (bs->total_sectors < 0 || bs->total_sectors > INT64_MAX / BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    return bs->total_sectors * BDRV_SECTOR_SIZE;
}

int image_format_check_table(BdrvChild* file, uint64_t offset, uint64_t bytes) {
    const int64_t length = bdrv_getlength(file->bs);
    if (length < 0) {
        return int(length);
    }
    // Testing the offset first lets the remaining space be compared without a sum that could wrap.
    // In a file of 1000 bytes, a table at 136 may take 864 bytes but not 865.
    if (offset > uint64_t(length) || bytes > uint64_t(length) - offset) {
        return -EIO;
    }
    return 0;
}

int image_format_reopen_prepare(BlockReopenState*, BlockReopenQueue*, Error**) { return 0; }

int image_format_create_options(const char* driver, const char* filename, ZovaOpts* opts, const ZovaOptsGroup* group,
                                std::span<const ZDictRename> renames, Callback<void(ZDict*)> adjust,
                                std::optional<BlockdevCreateOptions>* create, Ref<BlockNode>* file, Error** errp) {
    // Cleared first, so that after a failure the caller holds no node.
    file->reset();
    Ref<ZDict> dict = zova_opts_to_dict_filtered(opts, nullptr, group, true);
    if (!zdict_rename_keys(dict.get(), renames, errp)) {
        return -EINVAL;
    }
    int ret = bdrv_create_file(filename, opts, errp);
    if (ret < 0) {
        return ret;
    }
    Ref<BlockNode> bs = Ref<BlockNode>::adopt(
        bdrv_open(filename, nullptr, nullptr, BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, errp));
    if (!bs) {
        return -EIO;
    }
    zdict_put_string(dict.get(), "driver", driver);
    // Refers to the node opened above by name, so that node has to stay referenced until the
    // options are used; `file` hands the reference to the caller.
    zdict_put_string(dict.get(), "file", bs->node_name);
    if (adjust) {
        adjust(dict.get());
    }
    *create = zapi_read<BlockdevCreateOptions>(zdict_stringify_scalars(dict.get(), errp), errp);
    if (!*create) {
        return -EINVAL;
    }
    *file = std::move(bs);
    return 0;
}

BlockBackend* image_format_create_backend(BlockNode* bs, Error** errp) {
    BlockBackend* blk = blk_new_with_bs(bs, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    if (blk) {
        // A new image grows as it is written, so writes past the current end must be allowed.
        blk_set_allow_write_beyond_eof(blk, true);
    }
    return blk;
}

int image_format_create_open(const BlockdevRef& file, BlockBackend** blk, Error** errp) {
    BlockNode* bs = bdrv_open_blockdev_ref(file, errp);
    if (!bs) {
        return -EIO;
    }
    *blk = image_format_create_backend(bs, errp);
    // Drops the reference gained by opening, whether or not a backend was made.
    bdrv_unref(bs);
    return *blk ? 0 : -EPERM;
}

}  // namespace zova
