// Flushes: one at a time on a node, only when something was written since the last, to the operating system and
// then to the disk, and then of the children that the node writes to.

#include "host/block/core/io_internal.h"

#include "base/async/lock_guard.h"

namespace zova {
namespace {

int bdrv_flush_children(BlockNode* bs) {
    int ret = 0;
    for (BdrvChild* c : bs->children) {
        if (c->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) {
            const int child_ret = bdrv_co_flush(c->bs);
            if (ret == 0) {
                ret = child_ret;
            }
        }
    }
    return ret;
}

}  // namespace

int bdrv_co_flush(BlockNode* bs) {
    BdrvInFlightGuard in_flight(bs);
    // Nothing of such a node is written, or it passes every command straight to its device.
    if (!bs->drv || bdrv_is_read_only(bs) || bdrv_is_scsi_generic(bs)) {
        return 0;
    }
    // Wait for the flush in progress, then flush only if something was written since the last one.
    unsigned current_gen;
    {
        LockGuard guard(bs->requests_lock);
        current_gen = bs->write_generation.load();
        while (bs->flush_active) {
            zova_co_queue_wait(&bs->flush_waiters, &bs->requests_lock);
        }
        bs->flush_active = true;
    }
    int ret = 0;
    // The debugging filter below a format can fail or stop each half of its flush.
    BdrvChild* primary = bdrv_primary_child(bs);
    // The driver may have detached itself while this flush waited, or while writing out its caches.
    if (primary && bs->drv && !bs->drv->bdrv_co_flush) {
        bdrv_debug_event(primary->bs, BLKDBG_FLUSH_TO_OS);
    }
    if (bs->drv && bs->drv->bdrv_co_flush_to_os) {
        ret = bs->drv->bdrv_co_flush_to_os(bs);
    }
    if (ret >= 0 && bs->drv && !(bs->open_flags & BDRV_O_NO_FLUSH) && bs->flushed_generation != current_gen) {
        if (primary && !bs->drv->bdrv_co_flush) {
            bdrv_debug_event(primary->bs, BLKDBG_FLUSH_TO_DISK);
        }
        if (bs->drv->bdrv_co_flush) {
            ret = bs->drv->bdrv_co_flush(bs);
        } else if (bs->drv->bdrv_co_flush_to_disk) {
            ret = bs->drv->bdrv_co_flush_to_disk(bs);
        } else if (bs->drv->bdrv_aio_flush) {
            ret = bdrv_driver_aio_wait([bs](AioCompletion cb) { return bs->drv->bdrv_aio_flush(bs, cb); });
        }
        if (ret >= 0) {
            bs->flushed_generation = current_gen;
        }
    }
    const int children_ret = bdrv_flush_children(bs);
    if (ret >= 0) {
        ret = children_ret;
    }
    {
        LockGuard guard(bs->requests_lock);
        bs->flush_active = false;
        zova_co_queue_wake_one(&bs->flush_waiters);
    }
    return ret;
}

}  // namespace zova
