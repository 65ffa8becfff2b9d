// Truncation: the new length, with the new area serialised against writes and made to read as zeros where a
// backing file would show through, and the node's parents and bitmaps told of the length.

#include "host/block/core/io_internal.h"

#include <cerrno>

#include "base/util/error.h"
#include "host/block/core/dirty_bitmap.h"

namespace zova {

int bdrv_co_truncate(BdrvChild* child, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                     Error** errp) {
    BlockNode* bs = child->bs;
    if (!bs->drv) {
        error_set_msg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        error_set_msg(errp, "Image size cannot be negative");
        return -EINVAL;
    }
    const int check = bdrv_check_request(offset, 0, errp);
    if (check < 0) {
        return check;
    }
    const int64_t old_size = bdrv_getlength(bs);
    if (old_size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-old_size), "Failed to get old image size");
        return static_cast<int>(old_size);
    }
    if (bdrv_is_read_only(bs)) {
        error_set_msg(errp, "Image is read-only");
        return -EACCES;
    }
    const int64_t new_bytes = offset > old_size ? offset - old_size : 0;
    BdrvInFlightGuard in_flight(bs);
    BdrvTrackedRequestGuard req(bs, offset - new_bytes, new_bytes, BDRV_TRACKED_TRUNCATE);
    if (new_bytes) {
        // No write runs in the new area until it exists.
        bdrv_serialise_request(req.get(), 1);
    }
    int ret = bdrv_check_write_allowed(bs);
    if (ret == 0) {
        ret = bdrv_co_write_req_prepare(child, offset - new_bytes, new_bytes, req.get(), 0);
    }
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to prepare request for truncation");
        return ret;
    }
    if (new_bytes && bs->backing) {
        const int64_t backing_len = bdrv_getlength(bs->backing->bs);
        if (backing_len < 0) {
            error_set_errno_msg(errp, static_cast<int>(-backing_len), "Could not get backing file size");
            return static_cast<int>(backing_len);
        }
        // The new area must not show the backing file through.
        if (backing_len > old_size) {
            flags |= BDRV_REQ_WRITE_ZEROES;
        }
    }
    // Someone walks or holds a bitmap of the node, which must keep its size meanwhile.
    if (bdrv_dirty_bitmaps_block_resize(bs, errp)) {
        return -EBUSY;
    }
    if (bs->drv->bdrv_co_truncate) {
        if (flags & ~bs->supported_resize_flags) {
            error_set_msg(errp, "Block driver does not support requested flags");
            return -ENOTSUP;
        }
        ret = bs->drv->bdrv_co_truncate(bs, offset, exact, prealloc, flags, errp);
    } else if (BdrvChild* filtered = bdrv_filter_child(bs)) {
        ret = bdrv_co_truncate(filtered, offset, exact, prealloc, flags, errp);
    } else {
        error_set_msg(errp, "Image format driver does not support resize");
        return -ENOTSUP;
    }
    if (ret < 0) {
        return ret;
    }
    ret = refresh_total_sectors(bs, offset >> 9);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not refresh total sector count");
    } else {
        offset = bs->total_sectors * BDRV_SECTOR_SIZE;
    }
    // The node takes its new length, and its parents and bitmaps follow.
    bdrv_co_write_req_complete(child, offset - new_bytes, new_bytes, req.get(), 0);
    return ret;
}

}  // namespace zova
