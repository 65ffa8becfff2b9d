// Copy offload: a range copied from one node to another by their drivers, without passing through memory.

#include "host/block/core/io_internal.h"

#include <cerrno>

#include "base/trace/trace.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(bdrv_co_copy_range_from, "src %p offset %ld dst %p offset %ld bytes %ld rw flags 0x%x 0x%x");
ZOVA_TRACE_EVENT(bdrv_co_copy_range_to, "src %p offset %ld dst %p offset %ld bytes %ld rw flags 0x%x 0x%x");

int bdrv_co_copy_range_internal(BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset, int64_t bytes,
                                BdrvReqFlags read_flags, BdrvReqFlags write_flags, bool recurse_src) {
    assert(!(read_flags & BDRV_REQ_NO_FALLBACK) && !(write_flags & BDRV_REQ_NO_FALLBACK));
    assert(!(read_flags & BDRV_REQ_NO_WAIT) && !(write_flags & BDRV_REQ_NO_WAIT));
    if (!dst || !dst->bs || !bdrv_is_inserted(dst->bs)) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_check_request32(dst_offset, bytes, nullptr, 0);
    if (ret < 0) {
        return ret;
    }
    if (write_flags & BDRV_REQ_WRITE_ZEROES) {
        return bdrv_co_pwrite_zeroes(dst, dst_offset, bytes, write_flags);
    }
    if (!src || !src->bs || !bdrv_is_inserted(src->bs)) {
        return -ENOMEDIUM;
    }
    if ((ret = bdrv_check_request32(src_offset, bytes, nullptr, 0)) < 0) {
        return ret;
    }
    if (!src->bs->drv->bdrv_co_copy_range_from || !dst->bs->drv->bdrv_co_copy_range_to || src->bs->encrypted ||
        dst->bs->encrypted) {
        return -ENOTSUP;
    }
    if (recurse_src) {
        BlockNode* bs = src->bs;
        BdrvInFlightGuard in_flight(bs);
        BdrvTrackedRequestGuard req(bs, src_offset, bytes, BDRV_TRACKED_READ);
        // The read side of a copy never makes others wait.
        assert(!(read_flags & BDRV_REQ_SERIALISING));
        bdrv_wait_conflicts(req.get());
        return bs->drv->bdrv_co_copy_range_from(bs, src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
    }
    BlockNode* bs = dst->bs;
    BdrvInFlightGuard in_flight(bs);
    BdrvTrackedRequestGuard req(bs, dst_offset, bytes, BDRV_TRACKED_WRITE);
    ret = bdrv_check_write_allowed(bs);
    if (ret == 0) {
        ret = bdrv_co_write_req_prepare(dst, dst_offset, bytes, req.get(), write_flags);
    }
    if (ret == 0) {
        ret = bs->drv->bdrv_co_copy_range_to(bs, src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
    }
    // A copy past the end grows the node as a write there does, or what it copied would read as zeroes.
    bdrv_co_write_req_complete(dst, dst_offset, bytes, req.get(), ret);
    return ret;
}

}  // namespace

int bdrv_co_copy_range_from(BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset, int64_t bytes,
                            BdrvReqFlags read_flags, BdrvReqFlags write_flags) {
    trace_bdrv_co_copy_range_from(src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
    return bdrv_co_copy_range_internal(src, src_offset, dst, dst_offset, bytes, read_flags, write_flags, true);
}

int bdrv_co_copy_range_to(BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset, int64_t bytes,
                          BdrvReqFlags read_flags, BdrvReqFlags write_flags) {
    trace_bdrv_co_copy_range_to(src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
    return bdrv_co_copy_range_internal(src, src_offset, dst, dst_offset, bytes, read_flags, write_flags, false);
}

int bdrv_co_copy_range(BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset, int64_t bytes,
                       BdrvReqFlags read_flags, BdrvReqFlags write_flags) {
    return bdrv_co_copy_range_from(src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
}

}  // namespace zova
