// Discards: advisory, cut to whole granules of the node's discard alignment and to what the driver takes at
// once.

#include "host/block/core/io_internal.h"

#include <algorithm>
#include <cerrno>

#include "base/util/units.h"

namespace zova {

int bdrv_co_pdiscard(BdrvChild* child, int64_t offset, int64_t bytes) {
    BlockNode* bs = child ? child->bs : nullptr;
    if (!bs || !bs->drv || !bdrv_is_inserted(bs)) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_check_write_allowed(bs);
    if (ret < 0) {
        return ret;
    }
    if ((ret = bdrv_check_request(offset, bytes, nullptr)) < 0) {
        return ret;
    }
    // Discards are advisory: without permission to unmap, or a driver that can, there is nothing to do.
    if (!(bs->open_flags & BDRV_O_UNMAP) || (!bs->drv->bdrv_co_pdiscard && !bs->drv->bdrv_aio_pdiscard)) {
        return 0;
    }
    // The range may become a hole, which the status cache must not call data.
    bdrv_bsc_invalidate_range(bs, offset, bytes);
    const int64_t request_align = bdrv_request_alignment(bs);
    const int64_t align = std::max<int64_t>(bs->bl.discard_alignment, request_align);
    assert(align % request_align == 0);
    BdrvInFlightGuard in_flight(bs);
    BdrvTrackedRequestGuard req(bs, offset, bytes, BDRV_TRACKED_DISCARD);
    ret = bdrv_co_write_req_prepare(child, offset, bytes, req.get(), 0);
    if (ret == 0) {
        const int64_t max_pdiscard = align_down(
            std::min<int64_t>(bs->bl.max_pdiscard ? bs->bl.max_pdiscard : INT64_MAX, BDRV_REQUEST_MAX_BYTES), align);
        assert(max_pdiscard >= request_align);
        // Only whole granules go down: the parts at each end that cover less are left as they are.
        const int64_t end = align_down(offset + bytes, align);
        for (int64_t pos = align_up(offset, align); pos < end;) {
            const int64_t num = std::min(end - pos, max_pdiscard);
            if (!bs->drv) {
                // Detached by an earlier piece.
                ret = -ENOMEDIUM;
                break;
            }
            if (bs->drv->bdrv_co_pdiscard) {
                ret = bs->drv->bdrv_co_pdiscard(bs, pos, num);
            } else {
                ret = bdrv_driver_aio_wait(
                    [bs, pos, num](AioCompletion cb) { return bs->drv->bdrv_aio_pdiscard(bs, pos, num, cb); });
            }
            if (ret < 0 && ret != -ENOTSUP) {
                break;
            }
            ret = 0;
            pos += num;
        }
    }
    bdrv_co_write_req_complete(child, offset, bytes, req.get(), ret);
    return ret;
}

}  // namespace zova
