// The calls into a driver's own read, write and compressed write slots: the first of each kind that it fills,
// with the vector cut to the request, and forced unit access emulated where the driver lacks it.

#include "host/block/core/io_internal.h"

#include "base/util/error.h"
#include "base/util/units.h"

namespace zova {
namespace {

/// `ziov` cut down to exactly [ziov_offset, ziov_offset + bytes), in `local` where it has to be. A prefetch
/// has no vector.
ZovaIovec* driver_iovec(ZovaIovec* ziov, size_t ziov_offset, int64_t bytes, ZovaIovec* local) {
    // A null vector, or one that already covers exactly the request, goes to the driver as it is
    // and `local` stays untouched. Otherwise the result points at `local`, so the caller has to
    // keep `local` alive until the driver is done with it.
    if (!ziov || (ziov_offset == 0 && static_cast<int64_t>(ziov->size) == bytes)) {
        return ziov;
    }
    zova_iovec_init_slice(local, ziov, ziov_offset, static_cast<size_t>(bytes));
    return local;
}

}  // namespace

// A `max_transfer` of 0 means no limit, so INT32_MAX stands in for it. Rounding down keeps later
// pieces aligned: with `align` 4096 a limit of 1000000 becomes 999424. A limit below `align` would
// give 0, which the loop in `bdrv_aligned_preadv` asserts against.
int64_t bdrv_transfer_limit(const BlockNode* bs, int64_t align) {
    const int64_t max = bs->bl.max_transfer && bs->bl.max_transfer <= INT32_MAX ? bs->bl.max_transfer : INT32_MAX;
    return align_down(max, align);
}

// The driver's result is returned unchanged, so a positive value can come back;
// `bdrv_aligned_preadv` turns that into 0. Unlike the write path, flags that the driver does not
// support are not masked out here but trip the assertion, so callers have to clear them first.
int bdrv_driver_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                       BdrvReqFlags flags) {
    bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, &error_abort);
    assert(!(flags & ~bs->supported_read_flags));
    const BlockDriver* drv = bs->drv;
    // A driver that found its image corrupt may have detached itself during an earlier piece of the request.
    if (!drv) {
        return -ENOMEDIUM;
    }
    // This slot takes `ziov_offset` itself, so no slice has to be built.
    if (drv->bdrv_co_preadv_part) {
        return drv->bdrv_co_preadv_part(bs, offset, bytes, ziov, ziov_offset, flags);
    }
    ZovaIovec local;
    ZovaIovec* exact = driver_iovec(ziov, ziov_offset, bytes, &local);
    if (drv->bdrv_co_preadv) {
        return drv->bdrv_co_preadv(bs, offset, bytes, exact, flags);
    }
    // The lambda can capture `exact` by reference because the coroutine stays in this frame until
    // the callback has run, which also keeps `local` alive.
    if (drv->bdrv_aio_preadv) {
        return bdrv_driver_aio_wait(
            [&](AioCompletion cb) { return drv->bdrv_aio_preadv(bs, offset, bytes, exact, flags, std::move(cb)); });
    }
    // The oldest kind of slot counts in sectors and takes an int. The bound on `bytes` is what
    // makes the narrowing cast fit, and the slot gets no flags.
    assert(is_aligned(offset, BDRV_SECTOR_SIZE));
    assert(is_aligned(bytes, BDRV_SECTOR_SIZE));
    assert(bytes <= BDRV_REQUEST_MAX_BYTES);
    assert(drv->bdrv_co_readv);
    return drv->bdrv_co_readv(bs, offset / BDRV_SECTOR_SIZE, static_cast<int>(bytes / BDRV_SECTOR_SIZE), exact);
}

int bdrv_driver_pwritev(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                        BdrvReqFlags flags) {
    bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, &error_abort);
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // Forced unit access is noted before the mask below, which would otherwise drop it without a
    // trace.
    bool emulate_fua = false;
    if ((flags & BDRV_REQ_FORCE_UNIT_ACCESS) && !(bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS)) {
        flags &= ~BDRV_REQ_FORCE_UNIT_ACCESS;
        emulate_fua = true;
    }
    // Any other flag that the driver lacks is dropped silently instead of failing the write.
    flags &= bs->supported_write_flags;
    int ret = 0;
    ZovaIovec local;
    if (drv->bdrv_co_pwritev_part) {
        ret = drv->bdrv_co_pwritev_part(bs, offset, bytes, ziov, ziov_offset, flags);
    } else if (drv->bdrv_co_pwritev) {
        ret = drv->bdrv_co_pwritev(bs, offset, bytes, driver_iovec(ziov, ziov_offset, bytes, &local), flags);
    } else if (drv->bdrv_aio_pwritev) {
        ZovaIovec* exact = driver_iovec(ziov, ziov_offset, bytes, &local);
        ret = bdrv_driver_aio_wait(
            [&](AioCompletion cb) { return drv->bdrv_aio_pwritev(bs, offset, bytes, exact, flags, std::move(cb)); });
    } else {
        assert(is_aligned(offset, BDRV_SECTOR_SIZE));
        assert(is_aligned(bytes, BDRV_SECTOR_SIZE));
        assert(bytes <= BDRV_REQUEST_MAX_BYTES);
        assert(drv->bdrv_co_writev);
        ret = drv->bdrv_co_writev(bs, offset / BDRV_SECTOR_SIZE, static_cast<int>(bytes / BDRV_SECTOR_SIZE),
                                  driver_iovec(ziov, ziov_offset, bytes, &local), flags);
    }
    // The flush comes after the data has been written, and its error becomes the result of the
    // write. A write that failed is not flushed.
    if (ret == 0 && emulate_fua) {
        ret = bdrv_co_flush(bs);
    }
    return ret;
}

// There is no fallback to a plain write: a driver with neither slot gets -ENOTSUP, and the caller
// decides what to do.
int bdrv_driver_pwritev_compressed(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset) {
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_co_pwritev_compressed_part) {
        return drv->bdrv_co_pwritev_compressed_part(bs, offset, bytes, ziov, ziov_offset);
    }
    if (!drv->bdrv_co_pwritev_compressed) {
        return -ENOTSUP;
    }
    ZovaIovec local;
    return drv->bdrv_co_pwritev_compressed(bs, offset, bytes, driver_iovec(ziov, ziov_offset, bytes, &local));
}

// This list has to match the slots that `bdrv_driver_preadv` tries. A slot missing there but
// listed here would run into its final assertion.
bool bdrv_driver_can_read(const BlockDriver* drv) {
    return drv->bdrv_co_preadv_part || drv->bdrv_co_preadv || drv->bdrv_aio_preadv || drv->bdrv_co_readv;
}
// The same holds for the slots of `bdrv_driver_pwritev`.
bool bdrv_driver_can_write(const BlockDriver* drv) {
    return drv->bdrv_co_pwritev_part || drv->bdrv_co_pwritev || drv->bdrv_aio_pwritev || drv->bdrv_co_writev;
}

}  // namespace zova
