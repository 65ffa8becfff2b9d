// The request path: checks, alignment, tracking and serialisation of requests, reads, writes, zero writes,
// discards and flushes, and the blocking forms of the requests.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/module_init.h"
#include "base/util/units.h"
#include "base/util/zero_test.h"
#include "host/block/core/block.h"
#include "host/block/core/dirty_bitmap.h"
#include "machine/cpu/vm_control.h"
#include "schema/block_core.h"
#include "schema/block_info_fwd.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(bdrv_co_preadv_part, "bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(bdrv_co_pwritev_part, "bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(bdrv_co_pwrite_zeroes, "bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(bdrv_co_do_copy_on_readv, "bs %p offset %ld bytes %ld cluster_offset %ld cluster_bytes %ld");

AlignedBuffer bounce_buffer(BlockNode* bs, size_t size) {
    const size_t align = std::max<size_t>(bs->bl.opt_buffer_alignment, zova_real_host_page_size());
    return AlignedBuffer(static_cast<uint8_t*>(zova_memalign(align, std::max<size_t>(size, 1))));
}

uint32_t request_alignment(const BlockNode* bs) { return std::max<uint32_t>(bs->bl.request_alignment, 1); }

// Tracked requests.

bool tracked_request_overlaps(const BdrvTrackedReq* req, int64_t offset, int64_t bytes) {
    return offset < req->overlap_offset + req->overlap_bytes && req->overlap_offset < offset + bytes;
}

/// The request that `self` must wait for, if any. Needs `requests_lock`.
///
/// A request waits for an older one, or for a newer one that is already under way. Those under way never
/// wait again, and waits among waiting requests point to older ones only, so no two requests can wait for
/// each other in a circle.
BdrvTrackedReq* find_conflicting_request(BdrvTrackedReq* self) {
    bool older = false;  // The list is newest first.
    for (BdrvTrackedReq* req : self->bs->tracked_requests) {
        if (req == self) {
            older = true;
            continue;
        }
        if (!req->serialising && !self->serialising) {
            continue;
        }
        if (!tracked_request_overlaps(req, self->overlap_offset, self->overlap_bytes)) {
            continue;
        }
        if (!older && req->waiting_for) {
            continue;
        }
        return req;
    }
    return nullptr;
}

/// Waits until no overlapping request needs this one to wait. Needs `requests_lock`.
void wait_serialising_requests_locked(BdrvTrackedReq* self) {
    while (BdrvTrackedReq* req = find_conflicting_request(self)) {
        // Marked as waiting until the loop ends, even while it takes the lock again.
        self->waiting_for = req;
        zova_co_queue_wait(&req->wait_queue, &self->bs->requests_lock);
    }
    self->waiting_for = nullptr;
}

}  // namespace

void bdrv_make_request_serialising(BdrvTrackedReq* req, uint64_t align) {
    const int64_t start = align_down(req->offset, align);
    const int64_t end = align_up(req->offset + req->bytes, align);
    LockGuard guard(req->bs->requests_lock);
    if (!req->serialising) {
        req->serialising = true;
        req->bs->serialising_count++;
    }
    req->overlap_offset = std::min(req->overlap_offset, start);
    req->overlap_bytes = std::max(req->overlap_offset + req->overlap_bytes, end) - req->overlap_offset;
    wait_serialising_requests_locked(req);
}

BdrvTrackedReq* bdrv_co_get_self_request(BlockNode* bs) {
    ZovaCoroutine* self = zova_coroutine_self();
    LockGuard guard(bs->requests_lock);
    for (BdrvTrackedReq* req : bs->tracked_requests) {
        if (req->co == self) {
            return req;
        }
    }
    return nullptr;
}

namespace {

class TrackedRequest {
public:
    TrackedRequest(BlockNode* bs, int64_t offset, int64_t bytes, BdrvTrackedType type) {
        req_.bs = bs;
        req_.offset = req_.overlap_offset = offset;
        req_.bytes = req_.overlap_bytes = bytes;
        req_.type = type;
        req_.co = zova_coroutine_self();
        LockGuard guard(bs->requests_lock);
        bs->tracked_requests.insert(bs->tracked_requests.begin(), &req_);
    }
    TrackedRequest(const TrackedRequest&) = delete;
    TrackedRequest& operator=(const TrackedRequest&) = delete;

    ~TrackedRequest() {
        BlockNode* bs = req_.bs;
        if (req_.serialising) {
            bs->serialising_count--;
        }
        LockGuard guard(bs->requests_lock);
        std::erase(bs->tracked_requests, &req_);
        zova_co_queue_wake_all(&req_.wait_queue);
    }

    /// Makes the request serialising over `align`-aligned bounds, and waits for those in its way.
    void make_serialising(uint64_t align) { bdrv_make_request_serialising(&req_, align); }

    /// Waits for the serialising requests that overlap this one. -EBUSY instead, with `no_wait`.
    int wait_serialising(bool no_wait) {
        if (req_.bs->serialising_count == 0) {
            return 0;
        }
        LockGuard guard(req_.bs->requests_lock);
        if (no_wait && find_conflicting_request(&req_)) {
            return -EBUSY;
        }
        wait_serialising_requests_locked(&req_);
        return 0;
    }

private:
    BdrvTrackedReq req_;
};

/// Holds a request in the node's in-flight count.
class InFlight {
public:
    explicit InFlight(BlockNode* bs) : bs_(bs) { bdrv_in_flight_inc(bs_); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { bdrv_in_flight_dec(bs_); }

private:
    BlockNode* bs_;
};

/// Waits in the coroutine for a callback-style driver request.
template <class Submit>
int driver_aio_wait(Submit submit) {
    struct Wait {
        ZovaCoroutine* co;
        int ret;
        bool done;
    } wait{zova_coroutine_self(), -EINPROGRESS, false};
    Aiocb* acb = submit(AioCompletion([w = &wait](int ret) {
        w->ret = ret;
        w->done = true;
        aio_co_resume(w->co);
    }));
    if (!acb) {
        return -EIO;
    }
    while (!wait.done) {
        zova_coroutine_yield();
    }
    return wait.ret;
}

/// The driver's read, in the first form it has: with a vector offset, plain, in sectors, or with a callback.
int driver_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                  BdrvReqFlags flags) {
    const BlockDriver* drv = bs->drv;
    // A driver that found its image corrupt may have detached itself during an earlier piece of the request.
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_co_preadv_part) {
        return drv->bdrv_co_preadv_part(bs, offset, bytes, ziov, ziov_offset, flags);
    }
    ZovaIovec local;
    if (ziov_offset > 0 || static_cast<int64_t>(ziov->size) != bytes) {
        zova_iovec_init_slice(&local, ziov, ziov_offset, static_cast<size_t>(bytes));
        ziov = &local;
    }
    if (drv->bdrv_co_preadv) {
        return drv->bdrv_co_preadv(bs, offset, bytes, ziov, flags);
    }
    if (drv->bdrv_aio_preadv) {
        return driver_aio_wait(
            [&](AioCompletion cb) { return drv->bdrv_aio_preadv(bs, offset, bytes, ziov, flags, cb); });
    }
    // The sector form is only ever given whole sectors: the alignment of such drivers is 512.
    assert((offset & (BDRV_SECTOR_SIZE - 1)) == 0 && (bytes & (BDRV_SECTOR_SIZE - 1)) == 0);
    return drv->bdrv_co_readv(bs, offset >> 9, static_cast<int>(bytes >> 9), ziov);
}

int driver_pwritev(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                   BdrvReqFlags flags) {
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_co_pwritev_part) {
        return drv->bdrv_co_pwritev_part(bs, offset, bytes, ziov, ziov_offset, flags);
    }
    ZovaIovec local;
    if (ziov_offset > 0 || static_cast<int64_t>(ziov->size) != bytes) {
        zova_iovec_init_slice(&local, ziov, ziov_offset, static_cast<size_t>(bytes));
        ziov = &local;
    }
    if (drv->bdrv_co_pwritev) {
        return drv->bdrv_co_pwritev(bs, offset, bytes, ziov, flags);
    }
    if (drv->bdrv_aio_pwritev) {
        return driver_aio_wait(
            [&](AioCompletion cb) { return drv->bdrv_aio_pwritev(bs, offset, bytes, ziov, flags, cb); });
    }
    assert((offset & (BDRV_SECTOR_SIZE - 1)) == 0 && (bytes & (BDRV_SECTOR_SIZE - 1)) == 0);
    return drv->bdrv_co_writev(bs, offset >> 9, static_cast<int>(bytes >> 9), ziov, flags);
}

/// A compressed write, which the driver takes whole.
int driver_pwritev_compressed(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset) {
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (!drv->bdrv_co_pwritev_compressed_part && !drv->bdrv_co_pwritev_compressed) {
        return -ENOTSUP;
    }
    if (drv->bdrv_co_pwritev_compressed_part) {
        return drv->bdrv_co_pwritev_compressed_part(bs, offset, bytes, ziov, ziov_offset);
    }
    if (ziov_offset == 0) {
        return drv->bdrv_co_pwritev_compressed(bs, offset, bytes, ziov);
    }
    ZovaIovec local;
    zova_iovec_init_slice(&local, ziov, ziov_offset, static_cast<size_t>(bytes));
    return drv->bdrv_co_pwritev_compressed(bs, offset, bytes, &local);
}

bool driver_can_read(const BlockDriver* drv) {
    return drv->bdrv_co_preadv_part || drv->bdrv_co_preadv || drv->bdrv_aio_preadv || drv->bdrv_co_readv;
}
bool driver_can_write(const BlockDriver* drv) {
    return drv->bdrv_co_pwritev_part || drv->bdrv_co_pwritev || drv->bdrv_aio_pwritev || drv->bdrv_co_writev;
}

// Reads.

/// Passes an aligned read to the driver, in pieces of at most `max_transfer`. Bytes past the end of the
/// node read as zeros.
int bdrv_aligned_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                        BdrvReqFlags flags) {
    const BlockDriver* drv = bs->drv;
    if (!driver_can_read(drv)) {
        return -ENOTSUP;
    }
    const int64_t total = bdrv_getlength(bs);
    if (total < 0) {
        return static_cast<int>(total);
    }
    const int64_t max_transfer =
        align_down(std::min<int64_t>(bs->bl.max_transfer ? bs->bl.max_transfer : INT32_MAX, BDRV_REQUEST_MAX_BYTES),
                   request_alignment(bs));
    const int64_t readable = std::clamp<int64_t>(align_up(total, request_alignment(bs)) - offset, 0, bytes);
    int64_t done = 0;
    while (done < readable) {
        const int64_t num = std::min(readable - done, max_transfer);
        const int ret = driver_preadv(bs, offset + done, num, ziov, ziov_offset + static_cast<size_t>(done),
                                      flags & bs->supported_read_flags);
        if (ret < 0) {
            return ret;
        }
        done += num;
    }
    if (readable < bytes) {
        zova_iovec_fill(ziov, ziov_offset + readable, 0, bytes - readable);
    }
    return 0;
}

// Writes.

int bdrv_co_do_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags);

/// The granularity at which copy-on-read copies: the image's clusters, else the request alignment.
int64_t bdrv_cluster_size(BlockNode* bs) {
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) == 0 && bdi.cluster_size > 0) {
        return bdi.cluster_size;
    }
    return request_alignment(bs);
}

/// Reads [offset, offset + bytes) of `bs` and copies what its backing chain supplies into the node
/// itself, whole clusters at a time. With BDRV_REQ_PREFETCH nothing goes to `ziov`. The request is already
/// serialising over the clusters. These writes go straight to the driver: they change nothing that the
/// node shows, so they need no write permission and mark no dirty bitmap.
int bdrv_co_do_copy_on_readv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                             BdrvReqFlags flags) {
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    const int64_t max_transfer = bs->bl.max_transfer && bs->bl.max_transfer < BDRV_REQUEST_MAX_BYTES
                                     ? bs->bl.max_transfer
                                     : BDRV_REQUEST_MAX_BYTES;
    const int64_t cluster = bdrv_cluster_size(bs);
    int64_t cluster_offset = align_down(offset, cluster);
    int64_t cluster_bytes = align_up(offset + bytes, cluster) - cluster_offset;
    int64_t skip_bytes = offset - cluster_offset;
    int64_t progress = 0;
    trace_bdrv_co_do_copy_on_readv(bs, offset, bytes, cluster_offset, cluster_bytes);
    AlignedBuffer bounce;
    size_t bounce_size = 0;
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
            if (ret == 0 && pnum == 0) {
                // The image ends inside the cluster.
                assert(progress >= bytes);
                break;
            }
            assert(skip_bytes < pnum);
        }
        if (ret <= 0) {
            pnum = std::min<int64_t>(pnum, BDRV_BOUNCE_MAX);
            if (!bounce) {
                bounce_size = static_cast<size_t>(
                    std::min(std::max(pnum, cluster_bytes - pnum), std::min<int64_t>(max_transfer, BDRV_BOUNCE_MAX)));
                bounce.reset(static_cast<uint8_t*>(zova_try_memalign(
                    std::max<size_t>(bs->bl.opt_buffer_alignment, zova_real_host_page_size()), bounce_size)));
                if (!bounce) {
                    return -ENOMEM;
                }
            }
            ZovaIovec local(bounce.get(), static_cast<size_t>(pnum));
            ret = driver_preadv(bs, cluster_offset, pnum, &local, 0, 0);
            if (ret < 0) {
                return ret;
            }
            bdrv_debug_event(bs, BLKDBG_COR_WRITE);
            if (drv->bdrv_co_pwrite_zeroes && buffer_is_all_zero(bounce.get(), static_cast<size_t>(pnum))) {
                ret = bdrv_co_do_pwrite_zeroes(bs, cluster_offset, pnum, BDRV_REQ_DATA_UNCHANGED);
            } else {
                ret = driver_pwritev(bs, cluster_offset, pnum, &local, 0, BDRV_REQ_DATA_UNCHANGED);
            }
            if (ret < 0) {
                return ret;
            }
            if (!(flags & BDRV_REQ_PREFETCH)) {
                zova_iovec_copy_from_buf(ziov, ziov_offset + static_cast<size_t>(progress), bounce.get() + skip_bytes,
                                         static_cast<size_t>(std::min(pnum - skip_bytes, bytes - progress)));
            }
        } else if (!(flags & BDRV_REQ_PREFETCH)) {
            ZovaIovec slice;
            zova_iovec_init_slice(&slice, ziov, ziov_offset + static_cast<size_t>(progress),
                                  static_cast<size_t>(std::min(pnum - skip_bytes, bytes - progress)));
            ret = driver_preadv(bs, offset + progress, static_cast<int64_t>(slice.size), &slice, 0, 0);
            if (ret < 0) {
                return ret;
            }
        }
        cluster_offset += pnum;
        cluster_bytes -= pnum;
        progress += pnum - skip_bytes;
        skip_bytes = 0;
    }
    return 0;
}

/// Passes an aligned write (or zero write) to the driver, and emulates what it cannot do itself.
int bdrv_aligned_pwritev(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                         BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    const BlockDriver* drv = bs->drv;
    assert(child->perm &
           ((flags & BDRV_REQ_DATA_UNCHANGED) ? BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED : BLK_PERM_WRITE));
    bdrv_write_threshold_check(bs, offset, bytes);
    int ret = 0;
    if (flags & BDRV_REQ_WRITE_ZEROES) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV_ZERO);
        ret = bdrv_co_do_pwrite_zeroes(bs, offset, bytes, flags);
    } else if (flags & BDRV_REQ_COMPRESSED) {
        ret = driver_pwritev_compressed(bs, offset, bytes, ziov, ziov_offset);
    } else {
        if (!driver_can_write(drv)) {
            return -ENOTSUP;
        }
        bdrv_debug_event(bs, BLKDBG_PWRITEV);
        const int64_t max_transfer =
            align_down(std::min<int64_t>(bs->bl.max_transfer ? bs->bl.max_transfer : INT32_MAX, BDRV_REQUEST_MAX_BYTES),
                       request_alignment(bs));
        const BdrvReqFlags passed = flags & bs->supported_write_flags;
        for (int64_t done = 0; done < bytes && ret >= 0;) {
            const int64_t num = std::min(bytes - done, max_transfer);
            ret = driver_pwritev(bs, offset + done, num, ziov, ziov_offset + static_cast<size_t>(done), passed);
            done += num;
        }
        if (ret >= 0 && (flags & BDRV_REQ_FORCE_UNIT_ACCESS) &&
            !(bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS)) {
            ret = bdrv_co_flush(bs);
        }
    }
    bdrv_debug_event(bs, BLKDBG_PWRITEV_DONE);
    bs->write_generation++;
    if (ret >= 0) {
        bdrv_set_dirty(bs, offset, bytes);
        uint64_t end = offset + bytes;
        uint64_t highest = bs->wr_highest_offset.load();
        while (end > highest && !bs->wr_highest_offset.compare_exchange_weak(highest, end)) {
        }
        if (bs->total_sectors * BDRV_SECTOR_SIZE < static_cast<int64_t>(end) && !bs->drv->has_variable_length) {
            bs->total_sectors = div_round_up(static_cast<int64_t>(end), BDRV_SECTOR_SIZE);
        }
    }
    return ret;
}

/// Zero writes: the driver's own where it has one, else written zeros from a bounce buffer.
int bdrv_co_do_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    const BlockDriver* drv = bs->drv;
    // The range may become a hole, which the status cache must not call data.
    bdrv_bsc_invalidate_range(bs, offset, bytes);
    const uint32_t align = request_alignment(bs);
    const int64_t alignment = std::max<int64_t>(bs->bl.zeroes_alignment, align);
    const int64_t max_write_zeroes = align_down(
        std::min<int64_t>(bs->bl.max_pwrite_zeroes ? bs->bl.max_pwrite_zeroes : INT32_MAX, INT32_MAX), alignment);
    AlignedBuffer zeros;
    size_t zeros_size = 0;
    while (bytes > 0) {
        int64_t num = bytes;
        // Keep the pieces on the preferred granularity where it costs only a short head or tail.
        const int64_t head = offset % alignment;
        if (head) {
            num = std::min(bytes, alignment - head);
        } else if (num > alignment) {
            num = align_down(num, alignment);
        }
        num = std::min(num, max_write_zeroes);
        int ret = -ENOTSUP;
        if (!bs->drv) {
            // Detached by an earlier piece, or by the driver's own attempt at this one.
            return -ENOMEDIUM;
        }
        if (drv->bdrv_co_pwrite_zeroes) {
            ret = drv->bdrv_co_pwrite_zeroes(bs, offset, num, flags & bs->supported_zero_flags);
            if (ret >= 0 && (flags & BDRV_REQ_FORCE_UNIT_ACCESS) &&
                !(bs->supported_zero_flags & BDRV_REQ_FORCE_UNIT_ACCESS)) {
                ret = bdrv_co_flush(bs);
            }
        }
        if (ret == -ENOTSUP && !(flags & BDRV_REQ_NO_FALLBACK)) {
            num = std::min<int64_t>(
                num, std::min<int64_t>(BDRV_BOUNCE_MAX, bs->bl.max_transfer ? bs->bl.max_transfer : BDRV_BOUNCE_MAX));
            if (!zeros || zeros_size < static_cast<size_t>(num)) {
                // A later piece may be longer than the first one that fell back.
                zeros_size = static_cast<size_t>(num);
                zeros = bounce_buffer(bs, zeros_size);
                memset(zeros.get(), 0, zeros_size);
            }
            if (!bs->drv) {
                return -ENOMEDIUM;
            }
            if (!driver_can_write(drv)) {
                return -ENOTSUP;
            }
            ZovaIovec ziov(zeros.get(), static_cast<size_t>(num));
            ret = driver_pwritev(bs, offset, num, &ziov, 0,
                                 flags & bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS);
            if (ret >= 0 && (flags & BDRV_REQ_FORCE_UNIT_ACCESS) &&
                !(bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS)) {
                ret = bdrv_co_flush(bs);
            }
        }
        if (ret < 0) {
            return ret;
        }
        offset += num;
        bytes -= num;
    }
    return 0;
}

/// Does `ziov` hold only zeros that may become a zero write?
bool write_is_zero(BlockNode* bs, ZovaIovec* ziov, size_t ziov_offset, int64_t bytes, BdrvReqFlags flags) {
    return bs->detect_zeroes != static_cast<int>(BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF) &&
           !(flags & (BDRV_REQ_WRITE_ZEROES | BDRV_REQ_COMPRESSED)) && ziov &&
           zova_iovec_is_zero(ziov, ziov_offset, static_cast<size_t>(bytes));
}

int check_write_allowed(BlockNode* bs) {
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bdrv_is_read_only(bs)) {
        return -EPERM;
    }
    // Migration may have left the node to its next owner.
    if (bs->open_flags & BDRV_O_INACTIVE) {
        return -EPERM;
    }
    if (bs->open_flags & BDRV_O_NO_IO) {
        return -EPERM;
    }
    // A bitmap loaded from a read-only image would no longer match it.
    if (bdrv_any_readonly_bitmap(bs)) {
        return -EPERM;
    }
    return 0;
}

/// Reads a partial block that a write will merge with its data. The debugging filter can stop or fail the
/// read of the head block and of the tail block (one read may serve both).
int bdrv_padding_rmw_read(BlockNode* bs, int64_t offset, uint32_t align, uint8_t* buf, bool head, bool tail) {
    if (head) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_HEAD);
    }
    if (tail) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
    }
    ZovaIovec block_iov(buf, align);
    const int ret = bdrv_aligned_preadv(bs, offset, align, &block_iov, 0, 0);
    if (ret < 0) {
        return ret;
    }
    if (head) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_HEAD);
    }
    if (tail) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);
    }
    return 0;
}

/// A write or zero write over a range without alignment. The parts of the head and tail blocks that it
/// does not cover are read first; if that read fails, nothing is written.
int bdrv_do_pwritev_part(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                         BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    InFlight in_flight(bs);
    int ret = check_write_allowed(bs);
    if (ret < 0) {
        return ret;
    }
    if ((ret = bdrv_check_request(offset, bytes, nullptr)) < 0) {
        return ret;
    }
    if (bytes == 0 && !(flags & BDRV_REQ_WRITE_ZEROES)) {
        return 0;
    }
    if ((flags & BDRV_REQ_NO_WAIT) && !(flags & BDRV_REQ_SERIALISING)) {
        return -EINVAL;
    }
    if ((flags & BDRV_REQ_WRITE_ZEROES) && (flags & BDRV_REQ_REGISTERED_BUF)) {
        return -EINVAL;
    }
    if (write_is_zero(bs, ziov, ziov_offset, bytes, flags)) {
        // The caller's buffer is no longer used, so whether it was registered no longer matters.
        flags = (flags | BDRV_REQ_WRITE_ZEROES) & ~BDRV_REQ_REGISTERED_BUF;
        if (bs->detect_zeroes == static_cast<int>(BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP) &&
            (bs->open_flags & BDRV_O_UNMAP)) {
            flags |= BDRV_REQ_UNMAP_OK;
        }
    }

    const uint32_t align = request_alignment(bs);
    const int64_t start = align_down(offset, align);
    const int64_t end = align_up(offset + bytes, align);
    const bool padded = start != offset || end != offset + bytes;
    if (padded && (flags & BDRV_REQ_NO_FALLBACK)) {
        return -ENOTSUP;
    }
    TrackedRequest req(bs, start, end - start, BDRV_TRACKED_WRITE);
    if (padded) {
        // The neighbouring bytes are read and written back, so nobody may change them meanwhile.
        req.make_serialising(align);
    } else if (flags & BDRV_REQ_SERIALISING) {
        req.make_serialising(align);
    } else if ((ret = req.wait_serialising(false)) < 0) {
        return ret;
    }

    if (!padded) {
        return bdrv_aligned_pwritev(child, offset, bytes, ziov, ziov_offset, flags);
    }

    const int64_t head = offset - start;
    const int64_t tail = end - (offset + bytes);
    const bool one_block = end - start == align;
    if ((flags & BDRV_REQ_WRITE_ZEROES) && !one_block) {
        // Zero the aligned middle natively, and write the partial blocks at each end.
        const int64_t mid_start = head ? start + align : start;
        const int64_t mid_end = tail ? end - align : end;
        if (mid_end > mid_start) {
            ret = bdrv_aligned_pwritev(child, mid_start, mid_end - mid_start, nullptr, 0, flags);
            if (ret < 0) {
                return ret;
            }
        }
        AlignedBuffer block = bounce_buffer(bs, align);
        const BdrvReqFlags data_flags = flags & ~(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_UNMAP_OK | BDRV_REQ_REGISTERED_BUF);
        for (const int64_t block_start : {head ? start : INT64_MIN, tail ? end - align : INT64_MIN}) {
            if (block_start == INT64_MIN) {
                continue;
            }
            const bool is_head = head && block_start == start;
            if ((ret = bdrv_padding_rmw_read(bs, block_start, align, block.get(), is_head, !is_head)) < 0) {
                return ret;
            }
            ZovaIovec block_iov(block.get(), align);
            const int64_t from = std::max(block_start, offset);
            const int64_t to = std::min(block_start + align, offset + bytes);
            memset(block.get() + (from - block_start), 0, static_cast<size_t>(to - from));
            if ((ret = bdrv_aligned_pwritev(child, block_start, align, &block_iov, 0, data_flags)) < 0) {
                return ret;
            }
        }
        return 0;
    }

    // Read the head and tail blocks, then write them around the caller's data as one request.
    AlignedBuffer head_buf = bounce_buffer(bs, align);
    AlignedBuffer tail_buf = bounce_buffer(bs, align);
    if (head) {
        if ((ret = bdrv_padding_rmw_read(bs, start, align, head_buf.get(), true, one_block && tail)) < 0) {
            return ret;
        }
    }
    if (tail) {
        if (one_block && head) {
            memcpy(tail_buf.get(), head_buf.get(), align);
        } else if ((ret = bdrv_padding_rmw_read(bs, end - align, align, tail_buf.get(), false, true)) < 0) {
            return ret;
        }
    }
    flags &= ~BDRV_REQ_REGISTERED_BUF;
    if (one_block) {
        uint8_t* block = head ? head_buf.get() : tail_buf.get();
        if (flags & BDRV_REQ_WRITE_ZEROES) {
            memset(block + head, 0, static_cast<size_t>(bytes));
        } else {
            zova_iovec_copy_to_buf(ziov, ziov_offset, block + head, static_cast<size_t>(bytes));
        }
        ZovaIovec block_iov(block, align);
        return bdrv_aligned_pwritev(child, start, align, &block_iov, 0,
                                    flags & ~(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_UNMAP_OK));
    }
    ZovaIovec padded_iov;
    if (zova_iovec_init_extended(&padded_iov, head_buf.get(), static_cast<size_t>(head), ziov, ziov_offset,
                                 static_cast<size_t>(bytes), tail_buf.get() + (align - tail),
                                 static_cast<size_t>(tail)) < 0) {
        // Too many elements with the padding: gather the caller's data into one buffer.
        AlignedBuffer whole = bounce_buffer(bs, static_cast<size_t>(end - start));
        memcpy(whole.get(), head_buf.get(), static_cast<size_t>(head));
        zova_iovec_copy_to_buf(ziov, ziov_offset, whole.get() + head, static_cast<size_t>(bytes));
        memcpy(whole.get() + head + bytes, tail_buf.get() + (align - tail), static_cast<size_t>(tail));
        ZovaIovec whole_iov(whole.get(), static_cast<size_t>(end - start));
        return bdrv_aligned_pwritev(child, start, end - start, &whole_iov, 0, flags);
    }
    return bdrv_aligned_pwritev(child, start, end - start, &padded_iov, 0, flags);
}

// Flushes.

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

int bdrv_check_request(int64_t offset, int64_t bytes, Error** errp) {
    if (offset < 0) {
        error_set_msg(errp, "offset is negative: %ld", offset);
        return -EIO;
    }
    if (bytes < 0) {
        error_set_msg(errp, "bytes is negative: %ld", bytes);
        return -EIO;
    }
    if (bytes > BDRV_MAX_LENGTH) {
        error_set_msg(errp, "bytes(%ld) exceeds maximum(%ld)", bytes, BDRV_MAX_LENGTH);
        return -EIO;
    }
    if (offset > BDRV_MAX_LENGTH) {
        error_set_msg(errp, "offset(%ld) exceeds maximum(%ld)", offset, BDRV_MAX_LENGTH);
        return -EIO;
    }
    if (offset > BDRV_MAX_LENGTH - bytes) {
        error_set_msg(errp, "sum of offset(%ld) and bytes(%ld) exceeds maximum(%ld)", offset, bytes, BDRV_MAX_LENGTH);
        return -EIO;
    }
    return 0;
}

void bdrv_refresh_limits(BlockNode* bs, Error** errp) {
    BlockLimits old = bs->bl;
    bs->bl = {};
    // Formats and filters take on what their data children can do.
    for (BdrvChild* c : bs->children) {
        if (!(c->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED | BDRV_CHILD_COW))) {
            continue;
        }
        const BlockLimits& cl = c->bs->bl;
        auto min_nonzero = [](auto a, auto b) { return !a ? b : !b ? a : std::min(a, b); };
        bs->bl.discard_alignment = std::max(bs->bl.discard_alignment, cl.discard_alignment);
        bs->bl.preferred_transfer = std::max(bs->bl.preferred_transfer, cl.preferred_transfer);
        bs->bl.max_transfer = min_nonzero(bs->bl.max_transfer, cl.max_transfer);
        bs->bl.hw_max_transfer = min_nonzero(bs->bl.hw_max_transfer, cl.hw_max_transfer);
        bs->bl.hw_max_iov = min_nonzero(bs->bl.hw_max_iov, cl.hw_max_iov);
        bs->bl.min_buffer_alignment = std::max(bs->bl.min_buffer_alignment, cl.min_buffer_alignment);
        bs->bl.opt_buffer_alignment = std::max(bs->bl.opt_buffer_alignment, cl.opt_buffer_alignment);
        bs->bl.max_iov_count = min_nonzero(bs->bl.max_iov_count, cl.max_iov_count);
    }
    // Drivers that only take whole sectors get them.
    const BlockDriver* drv = bs->drv;
    const bool sector_requests =
        drv && drv->bdrv_co_readv && !drv->bdrv_co_preadv && !drv->bdrv_co_preadv_part && !drv->bdrv_aio_preadv;
    bs->bl.request_alignment = sector_requests ? BDRV_SECTOR_SIZE : 1;
    if (!bs->bl.min_buffer_alignment) {
        bs->bl.min_buffer_alignment = 512;
    }
    if (!bs->bl.opt_buffer_alignment) {
        bs->bl.opt_buffer_alignment = zova_real_host_page_size();
    }
    if (!bs->bl.max_iov_count) {
        bs->bl.max_iov_count = 1024;
    }
    if (bs->drv && bs->drv->bdrv_refresh_limits) {
        LocalError err;
        bs->drv->bdrv_refresh_limits(bs, err.out());
        if (err) {
            bs->bl = old;
            err.forward(errp);
            return;
        }
    }
    const uint32_t align = bs->bl.request_alignment;
    assert(align != 0 && (align & (align - 1)) == 0);
    if (align > BDRV_MAX_ALIGNMENT) {
        error_set_msg(errp, "Driver requires too large request alignment");
        bs->bl = old;
    }
}

int bdrv_co_preadv(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return bdrv_co_preadv_part(child, offset, bytes, ziov, 0, flags);
}

int bdrv_co_preadv_part(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                        BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    trace_bdrv_co_preadv_part(bs, offset, bytes, flags);
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    int ret = bdrv_check_request(offset, bytes, nullptr);
    if (ret < 0) {
        return ret;
    }
    if (bytes == 0) {
        return 0;
    }
    InFlight in_flight(bs);
    if (bs->copy_on_read > 0) {
        flags |= BDRV_REQ_COPY_ON_READ;
    }
    const uint32_t align = request_alignment(bs);
    const int64_t start = align_down(offset, align);
    const int64_t end = align_up(offset + bytes, align);
    TrackedRequest req(bs, start, end - start, BDRV_TRACKED_READ);
    bool copy = false;
    if (flags & BDRV_REQ_COPY_ON_READ) {
        // Nobody may write the clusters between the read and the copy.
        req.make_serialising(static_cast<uint64_t>(bdrv_cluster_size(bs)));
        int64_t pnum = 0;
        ret = bdrv_is_allocated(bs, start, end - start, &pnum);
        if (ret < 0) {
            return ret;
        }
        if (!ret || pnum != end - start) {
            copy = true;
        } else if (flags & BDRV_REQ_PREFETCH) {
            return 0;
        }
    } else if ((ret = req.wait_serialising(false)) < 0) {
        return ret;
    }
    const BdrvReqFlags prefetch = flags & BDRV_REQ_PREFETCH;
    flags &= ~BDRV_REQ_COPY_ON_READ;
    if (copy) {
        // Whole clusters are read anyway: the padding is the caller's range within them.
        return bdrv_co_do_copy_on_readv(bs, offset, bytes, ziov, ziov_offset, prefetch);
    }
    if (prefetch && !(bs->supported_read_flags & BDRV_REQ_PREFETCH)) {
        // Nothing to copy, and nobody wants the data.
        return 0;
    }
    if (start == offset && end == offset + bytes) {
        return bdrv_aligned_preadv(bs, offset, bytes, ziov, ziov_offset, flags);
    }
    flags &= ~BDRV_REQ_REGISTERED_BUF;
    const int64_t head = offset - start;
    const int64_t tail = end - (offset + bytes);
    AlignedBuffer pad = bounce_buffer(bs, static_cast<size_t>(2 * align));
    ZovaIovec padded_iov;
    if (zova_iovec_init_extended(&padded_iov, pad.get(), static_cast<size_t>(head), ziov, ziov_offset,
                                 static_cast<size_t>(bytes), pad.get() + align, static_cast<size_t>(tail)) < 0) {
        // Too many elements with the padding: read into one buffer and copy out.
        AlignedBuffer whole = bounce_buffer(bs, static_cast<size_t>(end - start));
        ZovaIovec whole_iov(whole.get(), static_cast<size_t>(end - start));
        if ((ret = bdrv_aligned_preadv(bs, start, end - start, &whole_iov, 0, flags)) < 0) {
            return ret;
        }
        zova_iovec_copy_from_buf(ziov, ziov_offset, whole.get() + head, static_cast<size_t>(bytes));
        return 0;
    }
    return bdrv_aligned_preadv(bs, start, end - start, &padded_iov, 0, flags);
}

int bdrv_co_pwritev(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    trace_bdrv_co_pwritev_part(child->bs, offset, bytes, flags);
    return bdrv_do_pwritev_part(child, offset, bytes, ziov, 0, flags);
}

int bdrv_co_pwrite_zeroes(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    trace_bdrv_co_pwrite_zeroes(child->bs, offset, bytes, flags);
    if (!(child->bs->open_flags & BDRV_O_UNMAP)) {
        flags &= ~BDRV_REQ_UNMAP_OK;
    }
    return bdrv_do_pwritev_part(child, offset, bytes, nullptr, 0, flags | BDRV_REQ_WRITE_ZEROES);
}

int bdrv_co_pdiscard(BdrvChild* child, int64_t offset, int64_t bytes) {
    BlockNode* bs = child->bs;
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    int ret = check_write_allowed(bs);
    if (ret < 0) {
        return ret;
    }
    if ((ret = bdrv_check_request(offset, bytes, nullptr)) < 0) {
        return ret;
    }
    // Discards are advisory: without permission to unmap, or a driver that can, there is nothing to do.
    if (!(bs->open_flags & BDRV_O_UNMAP) || !bs->drv->bdrv_co_pdiscard || bytes == 0) {
        return 0;
    }
    InFlight in_flight(bs);
    const int64_t align = std::max<int64_t>(bs->bl.discard_alignment, request_alignment(bs));
    const int64_t start = align_up(offset, align);
    const int64_t end = align_down(offset + bytes, align);
    if (start >= end) {
        return 0;
    }
    TrackedRequest req(bs, offset, bytes, BDRV_TRACKED_DISCARD);
    if ((ret = req.wait_serialising(false)) < 0) {
        return ret;
    }
    bdrv_write_threshold_check(bs, offset, bytes);
    bdrv_bsc_invalidate_range(bs, offset, bytes);
    const int64_t max_pdiscard = align_down(
        std::min<int64_t>(bs->bl.max_pdiscard ? bs->bl.max_pdiscard : INT64_MAX, BDRV_REQUEST_MAX_BYTES), align);
    for (int64_t done = start; done < end;) {
        if (!bs->drv) {
            // Detached by an earlier piece.
            ret = -ENOMEDIUM;
            break;
        }
        const int64_t num = std::min(end - done, max_pdiscard);
        ret = bs->drv->bdrv_co_pdiscard(bs, done, num);
        if (ret < 0 && ret != -ENOTSUP) {
            break;
        }
        ret = 0;
        done += num;
    }
    bdrv_set_dirty(bs, offset, bytes);
    bs->write_generation++;
    return ret;
}

int bdrv_co_flush(BlockNode* bs) {
    if (!bs->drv) {
        return 0;
    }
    InFlight in_flight(bs);
    // Wait for the flush in progress, then flush only if something was written since the last one.
    {
        LockGuard guard(bs->requests_lock);
        while (bs->flush_active) {
            zova_co_queue_wait(&bs->flush_waiters, &bs->requests_lock);
        }
        bs->flush_active = true;
    }
    const unsigned current_gen = bs->write_generation.load();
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
            ret = driver_aio_wait([bs](AioCompletion cb) { return bs->drv->bdrv_aio_flush(bs, cb); });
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
    InFlight in_flight(bs);
    TrackedRequest req(bs, offset - new_bytes, new_bytes, BDRV_TRACKED_TRUNCATE);
    if (new_bytes) {
        req.make_serialising(1);
    }
    int ret = check_write_allowed(bs);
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
    bs->total_sectors = div_round_up(offset, BDRV_SECTOR_SIZE);
    bdrv_dirty_bitmap_truncate(bs, bs->total_sectors * BDRV_SECTOR_SIZE);
    for (BdrvChild* c : bs->parents) {
        if (c->child_class->resize) {
            c->child_class->resize(c);
        }
    }
    bs->write_generation++;
    return ret;
}

void bdrv_run_co(BlockNode* bs, const Closure<void()>& body) {
    if (zova_in_coroutine()) {
        body();
        return;
    }
    AioContext* ctx = bs->aio_context ? bs->aio_context : zova_get_aio_context();
    bool done = false;
    bdrv_in_flight_inc(bs);
    ZovaCoroutine* co = zova_coroutine_new([&] {
        body();
        // The node is idle as soon as the work ends, even when a poll nested in this wait is the one that sees
        // it end: a drain begun there (by a bottom half that opens a node, say) would otherwise wait for us.
        bdrv_in_flight_dec(bs);
        done = true;
        aio_wait_wake_waiters();
    });
    aio_co_enter(ctx, co);
    aio_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx, [&] { return !done; });
}

int bdrv_pread(BdrvChild* child, int64_t offset, int64_t bytes, void* buf, BdrvReqFlags flags) {
    int ret = 0;
    ZovaIovec ziov(buf, static_cast<size_t>(bytes));
    bdrv_run_co(child->bs, [&] { ret = bdrv_co_preadv(child, offset, bytes, &ziov, flags); });
    return ret;
}

int bdrv_pwrite(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags) {
    int ret = 0;
    ZovaIovec ziov(buf, static_cast<size_t>(bytes));
    bdrv_run_co(child->bs, [&] { ret = bdrv_co_pwritev(child, offset, bytes, &ziov, flags); });
    return ret;
}

int bdrv_pwrite_sync(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags) {
    int ret = bdrv_pwrite(child, offset, bytes, buf, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_flush(child->bs);
}

int bdrv_pwrite_zeroes(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    int ret = 0;
    bdrv_run_co(child->bs, [&] { ret = bdrv_co_pwrite_zeroes(child, offset, bytes, flags); });
    return ret;
}

int bdrv_pdiscard(BdrvChild* child, int64_t offset, int64_t bytes) {
    int ret = 0;
    bdrv_run_co(child->bs, [&] { ret = bdrv_co_pdiscard(child, offset, bytes); });
    return ret;
}

int bdrv_flush(BlockNode* bs) {
    int ret = 0;
    bdrv_run_co(bs, [&] { ret = bdrv_co_flush(bs); });
    return ret;
}

int bdrv_flush_all() {
    assert(zova_in_main_thread());
    // Each root flushes the nodes below it; the first failure is reported, the rest are still flushed.
    int result = 0;
    std::vector<BlockNode*> nodes;
    for (BlockNode* bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        nodes.push_back(bs);
    }
    for (BlockNode* bs : nodes) {
        if (std::any_of(bs->parents.begin(), bs->parents.end(),
                        [](BdrvChild* c) { return c->child_class->parent_is_bds; })) {
            continue;
        }
        bdrv_ref(bs);
        int ret;
        {
            // The flush waits with the lock let go, which a node in an IOThread needs to resume its requests.
            AioContextGuard guard(bdrv_get_aio_context(bs));
            ret = bdrv_flush(bs);
        }
        bdrv_unref(bs);
        if (ret < 0 && !result) {
            result = ret;
        }
    }
    return result;
}

namespace {

// A stopped machine's disks hold everything it wrote.
const ModuleInit vm_stop_flush_module{MODINIT_BLOCK, [] {
                                          vm_stop_flush_hook = [] {
                                              bdrv_drain_all();
                                              return bdrv_flush_all();
                                          };
                                      }};

}  // namespace

int bdrv_truncate(BdrvChild* child, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                  Error** errp) {
    int ret = 0;
    bdrv_run_co(child->bs, [&] { ret = bdrv_co_truncate(child, offset, exact, prealloc, flags, errp); });
    return ret;
}

int bdrv_co_pwritev_part(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                         BdrvReqFlags flags) {
    trace_bdrv_co_pwritev_part(child->bs, offset, bytes, flags);
    if ((flags & BDRV_REQ_WRITE_ZEROES) && !(child->bs->open_flags & BDRV_O_UNMAP)) {
        flags &= ~BDRV_REQ_UNMAP_OK;
    }
    return bdrv_do_pwritev_part(child, offset, bytes, ziov, ziov_offset, flags);
}

namespace {

ZOVA_TRACE_EVENT(bdrv_co_copy_range_from, "src %p offset %ld dst %p offset %ld bytes %ld rw flags 0x%x 0x%x");
ZOVA_TRACE_EVENT(bdrv_co_copy_range_to, "src %p offset %ld dst %p offset %ld bytes %ld rw flags 0x%x 0x%x");

/// The 32-bit check of reads and copies: also -EIO past the largest single request.
int check_request32(int64_t offset, int64_t bytes) {
    const int ret = bdrv_check_request(offset, bytes, nullptr);
    if (ret < 0) {
        return ret;
    }
    return bytes > BDRV_REQUEST_MAX_BYTES ? -EIO : 0;
}

int bdrv_co_copy_range_internal(BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset, int64_t bytes,
                                BdrvReqFlags read_flags, BdrvReqFlags write_flags, bool recurse_src) {
    assert(!(read_flags & BDRV_REQ_NO_FALLBACK) && !(write_flags & BDRV_REQ_NO_FALLBACK));
    assert(!(read_flags & BDRV_REQ_NO_WAIT) && !(write_flags & BDRV_REQ_NO_WAIT));
    if (!dst || !dst->bs || !bdrv_is_inserted(dst->bs)) {
        return -ENOMEDIUM;
    }
    int ret = check_request32(dst_offset, bytes);
    if (ret < 0) {
        return ret;
    }
    if (write_flags & BDRV_REQ_WRITE_ZEROES) {
        return bdrv_co_pwrite_zeroes(dst, dst_offset, bytes, write_flags);
    }
    if (!src || !src->bs || !bdrv_is_inserted(src->bs)) {
        return -ENOMEDIUM;
    }
    if ((ret = check_request32(src_offset, bytes)) < 0) {
        return ret;
    }
    if (!src->bs->drv->bdrv_co_copy_range_from || !dst->bs->drv->bdrv_co_copy_range_to || src->bs->encrypted ||
        dst->bs->encrypted) {
        return -ENOTSUP;
    }
    if (recurse_src) {
        BlockNode* bs = src->bs;
        InFlight in_flight(bs);
        TrackedRequest req(bs, src_offset, bytes, BDRV_TRACKED_READ);
        // The read side of a copy never makes others wait.
        assert(!(read_flags & BDRV_REQ_SERIALISING));
        if ((ret = req.wait_serialising(false)) < 0) {
            return ret;
        }
        return bs->drv->bdrv_co_copy_range_from(bs, src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
    }
    BlockNode* bs = dst->bs;
    InFlight in_flight(bs);
    TrackedRequest req(bs, dst_offset, bytes, BDRV_TRACKED_WRITE);
    if ((ret = check_write_allowed(bs)) < 0) {
        return ret;
    }
    if (write_flags & BDRV_REQ_SERIALISING) {
        req.make_serialising(request_alignment(bs));
    } else if ((ret = req.wait_serialising(false)) < 0) {
        return ret;
    }
    bdrv_write_threshold_check(bs, dst_offset, bytes);
    ret = bs->drv->bdrv_co_copy_range_to(bs, src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
    bs->write_generation++;
    if (ret >= 0) {
        bdrv_set_dirty(bs, dst_offset, bytes);
        const uint64_t end = uint64_t(dst_offset + bytes);
        uint64_t highest = bs->wr_highest_offset.load();
        while (end > highest && !bs->wr_highest_offset.compare_exchange_weak(highest, end)) {
        }
        // A copy past the end grows the node as a write there does, or what it copied would read as zeroes.
        if (bs->total_sectors * BDRV_SECTOR_SIZE < int64_t(end) && bs->drv && !bs->drv->has_variable_length) {
            bs->total_sectors = div_round_up(int64_t(end), BDRV_SECTOR_SIZE);
        }
    }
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

namespace {

int bdrv_co_rw_vmstate(BlockNode* bs, ZovaIovec* ziov, int64_t pos, bool is_read) {
    const int ret = bdrv_check_request(pos, static_cast<int64_t>(ziov->size), nullptr);
    if (ret < 0) {
        return ret;
    }
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    bdrv_in_flight_inc(bs);
    int result = -ENOTSUP;
    if (is_read ? drv->bdrv_load_vmstate : drv->bdrv_save_vmstate) {
        result = is_read ? drv->bdrv_load_vmstate(bs, ziov, pos) : drv->bdrv_save_vmstate(bs, ziov, pos);
    } else if (BdrvChild* child = bdrv_primary_child(bs)) {
        result = bdrv_co_rw_vmstate(child->bs, ziov, pos, is_read);
    }
    bdrv_in_flight_dec(bs);
    return result;
}

}  // namespace

int bdrv_co_load_vmstate_vector(BlockNode* bs, ZovaIovec* ziov, int64_t pos) {
    return bdrv_co_rw_vmstate(bs, ziov, pos, true);
}

int bdrv_co_save_vmstate_vector(BlockNode* bs, ZovaIovec* ziov, int64_t pos) {
    return bdrv_co_rw_vmstate(bs, ziov, pos, false);
}

int bdrv_readv_vmstate(BlockNode* bs, ZovaIovec* ziov, int64_t pos) {
    int ret = 0;
    bdrv_run_co(bs, [&] { ret = bdrv_co_load_vmstate_vector(bs, ziov, pos); });
    return ret;
}

int bdrv_writev_vmstate(BlockNode* bs, ZovaIovec* ziov, int64_t pos) {
    int ret = 0;
    bdrv_run_co(bs, [&] { ret = bdrv_co_save_vmstate_vector(bs, ziov, pos); });
    return ret;
}

int bdrv_vmstate_load_buf(BlockNode* bs, uint8_t* buf, int64_t pos, int size) {
    ZovaIovec ziov(buf, static_cast<size_t>(size));
    const int ret = bdrv_readv_vmstate(bs, &ziov, pos);
    return ret < 0 ? ret : size;
}

int bdrv_vmstate_save_buf(BlockNode* bs, const uint8_t* buf, int64_t pos, int size) {
    ZovaIovec ziov(buf, static_cast<size_t>(size));
    const int ret = bdrv_writev_vmstate(bs, &ziov, pos);
    return ret < 0 ? ret : size;
}

int bdrv_co_ioctl(BlockNode* bs, unsigned long req, void* buf) {
    const BlockDriver* drv = bs->drv;
    if (!drv || (!drv->bdrv_aio_ioctl && !drv->bdrv_co_ioctl)) {
        return -ENOTSUP;
    }
    InFlight in_flight(bs);
    if (drv->bdrv_co_ioctl) {
        return drv->bdrv_co_ioctl(bs, req, buf);
    }
    return driver_aio_wait([&](AioCompletion cb) { return drv->bdrv_aio_ioctl(bs, req, buf, cb); });
}

int bdrv_co_make_zero(BdrvChild* child, BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    const int64_t target_size = bdrv_getlength(bs);
    if (target_size < 0) {
        return static_cast<int>(target_size);
    }
    for (int64_t offset = 0; offset < target_size;) {
        const int64_t bytes = std::min<int64_t>(target_size - offset, BDRV_REQUEST_MAX_BYTES);
        int64_t pnum = 0;
        int ret = bdrv_co_common_block_status_above(bs, bdrv_filter_or_cow_bs(bs), false, true, offset, bytes, &pnum,
                                                    nullptr, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        // What already reads as zeros stays as it is.
        if (!(ret & BDRV_BLOCK_ZERO)) {
            ret = bdrv_co_pwrite_zeroes(child, offset, pnum, flags);
            if (ret < 0) {
                return ret;
            }
        }
        offset += pnum;
    }
    return 0;
}

void bdrv_io_plug(BlockNode* bs) {
    for (BdrvChild* c : bs->children) {
        bdrv_io_plug(c->bs);
    }
    if (bs->io_plugged.fetch_add(1) == 0 && bs->drv && bs->drv->bdrv_io_plug) {
        bs->drv->bdrv_io_plug(bs);
    }
}

void bdrv_io_unplug(BlockNode* bs) {
    assert(bs->io_plugged.load() && "bs->io_plugged");
    if (bs->io_plugged.fetch_sub(1) == 1 && bs->drv && bs->drv->bdrv_io_unplug) {
        bs->drv->bdrv_io_unplug(bs);
    }
    for (BdrvChild* c : bs->children) {
        bdrv_io_unplug(c->bs);
    }
}

bool bdrv_register_buf(BlockNode* bs, void* host, size_t size, Error** errp) {
    assert(zova_in_main_thread());
    if (bs->drv && bs->drv->bdrv_register_buf && !bs->drv->bdrv_register_buf(bs, host, size, errp)) {
        return false;
    }
    for (size_t i = 0; i < bs->children.size(); i++) {
        if (!bdrv_register_buf(bs->children[i]->bs, host, size, errp)) {
            // Undo what was done, children first.
            for (size_t j = 0; j < i; j++) {
                bdrv_unregister_buf(bs->children[j]->bs, host, size);
            }
            if (bs->drv && bs->drv->bdrv_unregister_buf) {
                bs->drv->bdrv_unregister_buf(bs, host, size);
            }
            return false;
        }
    }
    return true;
}

void bdrv_unregister_buf(BlockNode* bs, void* host, size_t size) {
    assert(zova_in_main_thread());
    if (bs->drv && bs->drv->bdrv_unregister_buf) {
        bs->drv->bdrv_unregister_buf(bs, host, size);
    }
    for (BdrvChild* c : bs->children) {
        bdrv_unregister_buf(c->bs, host, size);
    }
}

void bdrv_write_threshold_check(BlockNode* bs, int64_t offset, int64_t bytes) {
    const uint64_t end = static_cast<uint64_t>(offset + bytes);
    const uint64_t threshold = bs->write_threshold_offset;
    if (threshold && end > threshold) {
        // Once per arming: the manager arms it again when it has made room.
        bs->write_threshold_offset = 0;
        zapi_event_emit_block_write_threshold(bs->node_name, end - threshold, threshold);
    }
}

uint64_t bdrv_get_write_threshold(const BlockNode* bs) { return bs->write_threshold_offset; }

void bdrv_set_write_threshold(BlockNode* bs, uint64_t threshold_bytes) { bs->write_threshold_offset = threshold_bytes; }

void zmp_block_set_write_threshold(const std::string& node_name, uint64_t write_threshold, Error** errp) {
    BlockNode* bs = bdrv_find_node(node_name.c_str());
    if (!bs) {
        error_set_msg(errp, "Device '%s' not found", node_name.c_str());
        return;
    }
    AioContextGuard guard(bdrv_get_aio_context(bs));
    bdrv_set_write_threshold(bs, write_threshold);
}

}  // namespace zova
