// Reads: aligned and cut to what the driver takes at once, zeros past the end of the node, and copy-on-read,
// which writes what the backing chain supplies into the node itself.

#include "host/block/core/io_internal.h"

#include <algorithm>
#include <bit>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/units.h"
#include "base/util/zero_test.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(bdrv_co_preadv_part, "bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(bdrv_co_do_copy_on_readv, "bs %p offset %ld bytes %ld cluster_offset %ld cluster_bytes %ld");

/// Reads [offset, offset + bytes) of `bs` and copies what its backing chain supplies into the node
/// itself, whole clusters at a time. With BDRV_REQ_PREFETCH nothing goes to `ziov`. The request is already
/// serialising over the clusters. These writes go straight to the driver: they change nothing that the
/// node shows, so they need no write permission and mark no dirty bitmap.
int bdrv_co_do_copy_on_readv(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                             BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    const BlockDriver* drv = bs->drv;
    const int64_t max_transfer = bs->bl.max_transfer && bs->bl.max_transfer < BDRV_REQUEST_MAX_BYTES
                                     ? bs->bl.max_transfer
                                     : BDRV_REQUEST_MAX_BYTES;
    if (!drv) {
        return -ENOMEDIUM;
    }
    int64_t cluster_offset = 0;
    int64_t cluster_bytes = 0;
    bdrv_cluster_round(bs, offset, bytes, &cluster_offset, &cluster_bytes);
    // The leading part of the first cluster is copied into the node but not given to the caller.
    // With 64 KiB clusters, 1000 bytes at 70000 round to 65536 bytes at 65536, so 4464 bytes are
    // skipped. `progress` counts from the request's own offset and may run past `bytes`, because
    // the clusters reach further than the request.
    int64_t skip_bytes = offset - cluster_offset;
    int64_t progress = 0;
    trace_bdrv_co_do_copy_on_readv(bs, offset, bytes, cluster_offset, cluster_bytes);
    AlignedBuffer bounce;
    while (cluster_bytes) {
        int64_t pnum = std::min(cluster_bytes, max_transfer);
        int ret;
        if (bs->open_flags & BDRV_O_INACTIVE) {
            // Nothing may be written: read what there is.
            ret = 1;
        } else {
            ret = bdrv_is_allocated(bs, cluster_offset, pnum, &pnum);
            if (ret < 0) {
                // Copying what is there anyway does no harm.
                pnum = std::min(cluster_bytes, max_transfer);
            }
            // Rounding up to whole clusters can go past the end of the image. By then everything
            // the caller asked for has been delivered, as the assertion checks.
            if (ret == 0 && pnum == 0) {
                // The image ends inside the cluster.
                assert(progress >= bytes);
                break;
            }
            // The first piece has to reach into the request, or `progress` would go backwards.
            assert(skip_bytes < pnum);
        }
        // Both an unallocated range and a failed allocation query lead here: the data is read
        // through the node and then written into it.
        if (ret <= 0) {
            pnum = std::min<int64_t>(pnum, BDRV_BOUNCE_MAX);
            if (!bounce) {
                // The buffer is allocated once and serves the later pieces too, so it is sized for
                // the larger of this piece and everything after it, within the caps. With 65536
                // bytes left and a first piece of 16384 it gets 49152, if the caps allow that.
                const size_t bounce_size = static_cast<size_t>(
                    std::min(std::max(pnum, cluster_bytes - pnum), std::min<int64_t>(max_transfer, BDRV_BOUNCE_MAX)));
                bounce.reset(static_cast<uint8_t*>(zova_try_blockalign(bs, bounce_size)));
                if (!bounce) {
                    return -ENOMEM;
                }
            }
            ZovaIovec local(bounce.get(), static_cast<size_t>(pnum));
            ret = bdrv_driver_preadv(bs, cluster_offset, pnum, &local, 0, 0);
            if (ret < 0) {
                return ret;
            }
            bdrv_debug_event(bs, BLKDBG_COR_WRITE);
            // Data that is all zeros goes through a zero write where the driver has one, instead
            // of being written out in full.
            if (drv->bdrv_co_pwrite_zeroes && buffer_is_all_zero(bounce.get(), static_cast<size_t>(pnum))) {
                ret = bdrv_co_do_pwrite_zeroes(bs, cluster_offset, pnum, BDRV_REQ_DATA_UNCHANGED);
            } else {
                ret = bdrv_driver_pwritev(bs, cluster_offset, pnum, &local, 0, BDRV_REQ_DATA_UNCHANGED);
            }
            // A failed write into the node fails the read as well, although the data is already in
            // the bounce buffer.
            if (ret < 0) {
                return ret;
            }
            if (!(flags & BDRV_REQ_PREFETCH)) {
                zova_iovec_copy_from_buf(ziov, ziov_offset + static_cast<size_t>(progress), bounce.get() + skip_bytes,
                                         static_cast<size_t>(std::min(pnum - skip_bytes, bytes - progress)));
            }
        } else if (!(flags & BDRV_REQ_PREFETCH)) {
            // This range needs no copy, so it is read straight into the caller's vector, without
            // the cluster's leading part.
            const int64_t n = std::min(pnum - skip_bytes, bytes - progress);
            ret = bdrv_driver_preadv(bs, offset + progress, n, ziov, ziov_offset + static_cast<size_t>(progress), 0);
            if (ret < 0) {
                return ret;
            }
        }
        // The steps are in cluster terms while `progress` is in request terms, so the skipped
        // bytes are taken off once, for the first piece.
        cluster_offset += pnum;
        cluster_bytes -= pnum;
        progress += pnum - skip_bytes;
        skip_bytes = 0;
    }
    return 0;
}

}  // namespace

// Handles copy-on-read first, then prefetches that have nothing to do, and then passes the rest to
// the driver. `req` has to be tracked already, since it is what conflicting requests are measured
// against. Zero is returned on success, even where the driver gave a positive value.
int bdrv_aligned_preadv(BdrvChild* child, BdrvTrackedReq* req, int64_t offset, int64_t bytes, int64_t align,
                        ZovaIovec* ziov, size_t ziov_offset, BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, &error_abort);
    assert(std::has_single_bit(static_cast<uint64_t>(align)));
    assert((offset & (align - 1)) == 0);
    assert((bytes & (align - 1)) == 0);
    assert((bs->open_flags & BDRV_O_NO_IO) == 0);
    assert(!(flags & ~(BDRV_REQ_COPY_ON_READ | BDRV_REQ_PREFETCH | BDRV_REQ_REGISTERED_BUF)));
    const int64_t max_transfer = bdrv_transfer_limit(bs, align);
    if (flags & BDRV_REQ_COPY_ON_READ) {
        // Nobody may write the clusters between the read and the copy.
        bdrv_serialise_request(req, static_cast<uint64_t>(bdrv_serialising_alignment(bs)));
        int64_t pnum = 0;
        // The query has to follow the serialising, or a write could change the allocation between
        // the answer and the copy. If even part of the range is missing from the node, the whole
        // request takes the copying path, which sorts out the allocated pieces itself.
        const int ret = bdrv_is_allocated(bs, offset, bytes, &pnum);
        if (ret < 0) {
            return ret;
        }
        if (!ret || pnum != bytes) {
            return bdrv_co_do_copy_on_readv(child, offset, bytes, ziov, ziov_offset, flags);
        }
        if (flags & BDRV_REQ_PREFETCH) {
            return 0;
        }
        // The range is wholly allocated, so this is now a plain read, and the flag is cleared
        // before the check against the driver's supported flags below.
        flags &= ~BDRV_REQ_COPY_ON_READ;
    } else {
        bdrv_wait_conflicts(req);
    }
    if ((flags & BDRV_REQ_PREFETCH) && !(bs->supported_read_flags & BDRV_REQ_PREFETCH)) {
        // Nothing to copy, and nobody wants the data.
        return 0;
    }
    if (!bdrv_driver_can_read(bs->drv)) {
        return -ENOTSUP;
    }
    const int64_t total_bytes = bdrv_getlength(bs);
    if (total_bytes < 0) {
        return static_cast<int>(total_bytes);
    }
    assert(!(flags & ~(bs->supported_read_flags | BDRV_REQ_REGISTERED_BUF)));
    // The block that holds the end of the node still goes to the driver whole. With alignment 512
    // and a node of 1300 bytes, a read of 2048 bytes at 512 gives 788 rounded up to 1024: the
    // driver supplies 1024 bytes and the remaining 1024 are filled with zeros. An offset past the
    // end gives 0, so everything is zeros.
    const int64_t max_bytes = align_up(std::max<int64_t>(0, total_bytes - offset), align);
    // The common case needs a single driver call and no splitting.
    if (bytes <= max_bytes && bytes <= max_transfer) {
        const int ret = bdrv_driver_preadv(bs, offset, bytes, ziov, ziov_offset, flags);
        return ret > 0 ? 0 : ret;
    }
    int64_t bytes_remaining = bytes;
    while (bytes_remaining) {
        const int64_t done = bytes - bytes_remaining;
        int ret;
        // `max_bytes` stays fixed and is compared with what is done so far. Once the driver's
        // share is used up, the other branch zeroes all that is left and ends the loop.
        if (max_bytes > done) {
            const int64_t num = std::min({bytes_remaining, max_bytes - done, max_transfer});
            assert(num);
            ret = bdrv_driver_preadv(bs, offset + done, num, ziov, ziov_offset + static_cast<size_t>(done), flags);
            bytes_remaining -= num;
        } else {
            zova_iovec_fill(ziov, ziov_offset + static_cast<size_t>(done), 0, static_cast<size_t>(bytes_remaining));
            ret = 0;
            bytes_remaining = 0;
        }
        // The first error ends the request. Pieces read before it may already have changed the
        // caller's vector.
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int bdrv_co_preadv(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return bdrv_co_preadv_part(child, offset, bytes, ziov, 0, flags);
}

// Checks the request, pads it to whole blocks, tracks it and runs the aligned read. Empty reads
// return before padding, which cannot handle them at an unaligned offset.
int bdrv_co_preadv_part(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                        BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    trace_bdrv_co_preadv_part(bs, offset, bytes, flags);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_check_request32(offset, bytes, ziov, ziov_offset);
    if (ret < 0) {
        return ret;
    }
    if (bytes == 0) {
        return 0;
    }
    BdrvInFlightGuard in_flight(bs);
    // While the node's counter is positive, its reads copy on read even if the caller did not ask
    // for it.
    if (bs->copy_on_read > 0) {
        flags |= BDRV_REQ_COPY_ON_READ;
    }
    BdrvPadding pad;
    // From here on the vector, offset and length describe the padded request, not the one the
    // caller passed in.
    if ((ret = bdrv_pad_request(bs, &ziov, &ziov_offset, &offset, &bytes, &pad, nullptr, &flags, false)) < 0) {
        return ret;
    }
    // The padded range is what gets tracked. Declared after `pad` and `in_flight`, this guard is
    // destroyed first: the request leaves the tracking before its buffers are freed, and the
    // in-flight count drops last.
    BdrvTrackedRequestGuard req(bs, offset, bytes, BDRV_TRACKED_READ);
    ret = bdrv_aligned_preadv(child, req.get(), offset, bytes, bdrv_request_alignment(bs), ziov, ziov_offset, flags);
    // `read_into` is set only when the caller's vector was gathered. Head and tail were read into
    // the padding buffer, so `gathered` holds just the caller's bytes: a padded 1536 less a head
    // of 500 and a tail of 36 is the original 1000. After an error nothing is copied.
    if (ret == 0 && pad.read_into) {
        zova_iovec_copy_from_buf(pad.read_into, pad.read_into_offset, pad.gathered.get(),
                                 static_cast<size_t>(bytes - pad.head - pad.tail));
    }
    return ret;
}

}  // namespace zova
