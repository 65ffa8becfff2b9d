// The monitor's commands for dirty bitmaps.

#include <bit>

#include "base/async/aio_context.h"
#include "host/block/core/block.h"
#include "host/block/core/dirty_bitmap.h"
#include "schema/block_core.h"
#include "schema/block_ops.h"

namespace zova {

// Looks up, adds, removes, merges and switches dirty bitmaps by node and bitmap name. The monitor
// commands are thin wrappers: they find the bitmap through a shared lookup, check whether its
// state permits the change, and then call the block layer. Removal and merging have helpers that
// can also hand back the removed bitmap or a backup of the old bits, so that a caller can undo the
// step. Errors travel through `errp`.
BdrvDirtyBitmap* block_dirty_bitmap_lookup(const char* node, const char* name, BlockNode** pbs, Error** errp) {
    if (!node) {
        error_set_msg(errp, "Node cannot be NULL");
        return nullptr;
    }
    if (!name) {
        error_set_msg(errp, "Bitmap name cannot be NULL");
        return nullptr;
    }
    // The same string is tried as device name and as node name. The lookup's own error is dropped
    // in favour of the message below.
    BlockNode* bs = bdrv_lookup_bs(node, node, nullptr);
    if (!bs) {
        error_set_msg(errp, "Node '%s' not found", node);
        return nullptr;
    }
    BdrvDirtyBitmap* bitmap = bdrv_find_dirty_bitmap(bs, name);
    if (!bitmap) {
        error_set_msg(errp, "Dirty bitmap '%s' not found", name);
        return nullptr;
    }
    // Callers that do not need the node pass null.
    if (pbs) {
        *pbs = bs;
    }
    return bitmap;
}

/// Takes the bitmap out, and with `release` frees it; without, it is the caller's to use.
BdrvDirtyBitmap* block_dirty_bitmap_remove(const char* node, const char* name, bool release, BlockNode** pbs,
                                           Error** errp) {
    // A local node pointer is needed even when `pbs` is null, for the lock and for removing the
    // stored copy.
    BlockNode* bs = nullptr;
    BdrvDirtyBitmap* bitmap = block_dirty_bitmap_lookup(node, name, &bs, errp);
    if (!bitmap) {
        return nullptr;
    }
    AioContextGuard guard(bdrv_get_aio_context(bs));
    // Asks about the busy and read-only states alone, a narrower test than the default one that
    // clearing uses.
    if (bdrv_dirty_bitmap_check(bitmap, DIRTY_BITMAP_CHECK_BUSY | DIRTY_BITMAP_CHECK_READONLY, errp) < 0) {
        return nullptr;
    }
    // The stored copy goes first. If that fails, the bitmap in memory is still there and the
    // command can be tried again.
    if (bdrv_dirty_bitmap_get_persistence(bitmap) && bdrv_remove_persistent_dirty_bitmap(bs, name, errp) < 0) {
        return nullptr;
    }
    if (pbs) {
        *pbs = bs;
    }
    // With `release`, success returns null just as failure does, so such callers must look at
    // `errp`.
    if (release) {
        bdrv_release_dirty_bitmap(bitmap);
        return nullptr;
    }
    return bitmap;
}

// Merges the sources into `target` one by one, with all or nothing as the result. An empty list
// succeeds and leaves the target unchanged, with a null `backup`.
BdrvDirtyBitmap* block_dirty_bitmap_merge(const char* node, const char* target,
                                          const std::vector<BlockDirtyBitmapOrStr>& bitmaps,
                                          std::unique_ptr<Hbitmap>* backup, Error** errp) {
    BlockNode* bs = nullptr;
    BdrvDirtyBitmap* dst = block_dirty_bitmap_lookup(node, target, &bs, errp);
    if (!dst) {
        return nullptr;
    }
    std::unique_ptr<Hbitmap> local_backup;
    bool saved = false;
    for (const BlockDirtyBitmapOrStr& source : bitmaps) {
        const BdrvDirtyBitmap* src = nullptr;
        // A bare name means a bitmap on the target's own node; the other form names its node
        // itself.
        if (const auto* name = source.u.get_if<std::string>()) {
            src = bdrv_find_dirty_bitmap(bs, name->c_str());
            if (!src) {
                error_set_msg(errp, "Dirty bitmap '%s' not found", name->c_str());
            }
        } else {
            const auto& ref = source.u.get<BlockDirtyBitmap>();
            src = block_dirty_bitmap_lookup(ref.node.c_str(), ref.name.c_str(), nullptr, errp);
        }
        // Only the first merge keeps the target's old bits; undoing it undoes all that followed.
        if (!src || !bdrv_merge_dirty_bitmap(dst, src, saved ? nullptr : &local_backup, errp)) {
            // With sources A, B and C where C is missing, A and B are already merged; the backup
            // taken before A removes both. If A itself fails, nothing was merged and there is
            // nothing to restore.
            if (saved) {
                bdrv_restore_dirty_bitmap(dst, std::move(local_backup));
            }
            return nullptr;
        }
        saved = true;
    }
    // A caller that passes no `backup` gives up the undo; the old bits are freed on return.
    if (backup) {
        *backup = std::move(local_backup);
    }
    return dst;
}

void zmp_block_dirty_bitmap_add(const BlockDirtyBitmapAdd& arg, Error** errp) {
    if (arg.name.empty()) {
        error_set_msg(errp, "Bitmap name cannot be empty");
        return;
    }
    BlockNode* bs = bdrv_lookup_bs(arg.node.c_str(), arg.node.c_str(), errp);
    if (!bs) {
        return;
    }
    AioContextGuard guard(bdrv_get_aio_context(bs));
    uint32_t granularity = 0;
    if (arg.granularity) {
        granularity = *arg.granularity;
        // 65536 passes. 256 is too small, 768 is not a power of two, and 0 fails the first test.
        if (granularity < 512 || !std::has_single_bit(granularity)) {
            error_set_msg(errp, "Granularity must be power of 2 and at least 512");
            return;
        }
    } else {
        granularity = bdrv_get_default_bitmap_granularity(bs);
    }
    const bool persistent = arg.persistent.value_or(false);
    // Asked before the bitmap exists, so one that could not be stored is not created.
    if (persistent && !bdrv_can_store_new_dirty_bitmap(bs, arg.name.c_str(), granularity, errp)) {
        return;
    }
    BdrvDirtyBitmap* bitmap = bdrv_create_dirty_bitmap(bs, granularity, arg.name.c_str(), errp);
    if (!bitmap) {
        return;
    }
    // Creation takes no such option, so disabling is a separate step under the same context lock.
    if (arg.disabled.value_or(false)) {
        bdrv_disable_dirty_bitmap(bitmap);
    }
    bdrv_dirty_bitmap_set_persistence(bitmap, persistent);
}

// The helper frees the bitmap and returns null either way; the outcome is in `errp`.
void zmp_block_dirty_bitmap_remove(const BlockDirtyBitmap& arg, Error** errp) {
    block_dirty_bitmap_remove(arg.node.c_str(), arg.name.c_str(), true, nullptr, errp);
}

void zmp_block_dirty_bitmap_clear(const BlockDirtyBitmap& arg, Error** errp) {
    BdrvDirtyBitmap* bitmap = block_dirty_bitmap_lookup(arg.node.c_str(), arg.name.c_str(), nullptr, errp);
    // A failed lookup or check has already filled `errp`.
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, DIRTY_BITMAP_CHECK_DEFAULT, errp) < 0) {
        return;
    }
    bdrv_clear_dirty_bitmap(bitmap, nullptr);
}

void zmp_block_dirty_bitmap_enable(const BlockDirtyBitmap& arg, Error** errp) {
    BdrvDirtyBitmap* bitmap = block_dirty_bitmap_lookup(arg.node.c_str(), arg.name.c_str(), nullptr, errp);
    // Checked with the flag set that tolerates read-only bitmaps, unlike clearing, which would
    // change the bits.
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, DIRTY_BITMAP_CHECK_ALLOW_RO, errp) < 0) {
        return;
    }
    bdrv_enable_dirty_bitmap(bitmap);
}

void zmp_block_dirty_bitmap_disable(const BlockDirtyBitmap& arg, Error** errp) {
    BdrvDirtyBitmap* bitmap = block_dirty_bitmap_lookup(arg.node.c_str(), arg.name.c_str(), nullptr, errp);
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, DIRTY_BITMAP_CHECK_ALLOW_RO, errp) < 0) {
        return;
    }
    bdrv_disable_dirty_bitmap(bitmap);
}

// No backup is asked for, so a finished merge cannot be undone here; a merge that fails halfway is
// still rolled back.
void zmp_block_dirty_bitmap_merge(const BlockDirtyBitmapMerge& arg, Error** errp) {
    block_dirty_bitmap_merge(arg.node.c_str(), arg.target.c_str(), arg.bitmaps, nullptr, errp);
}

BlockDirtyBitmapSha256 zmp_x_debug_block_dirty_bitmap_sha256(const BlockDirtyBitmap& arg, Error** errp) {
    BlockDirtyBitmapSha256 result;
    BdrvDirtyBitmap* bitmap = block_dirty_bitmap_lookup(arg.node.c_str(), arg.name.c_str(), nullptr, errp);
    // The digest stays empty on failure, so `errp` is what tells the caller.
    if (!bitmap) {
        return result;
    }
    if (std::optional<std::string> digest = bdrv_dirty_bitmap_sha256(bitmap, errp)) {
        result.sha256 = std::move(*digest);
    }
    return result;
}

}  // namespace zova
