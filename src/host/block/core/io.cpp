// The request path: checks, alignment, tracking and serialisation of requests, reads, writes, zero writes,
// discards, flushes, truncation, copies, the VM state area, ioctls and the write threshold. Their blocking forms are
// in io_blocking.cpp.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "base/util/zero_test.h"
#include "host/block/core/block.h"
#include "host/block/core/dirty_bitmap.h"
#include "schema/block_core.h"
#include "schema/block_info_fwd.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(bdrv_co_preadv_part, "bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(bdrv_co_pwritev_part, "bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(bdrv_co_pwrite_zeroes, "bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(bdrv_co_do_copy_on_readv, "bs %p offset %ld bytes %ld cluster_offset %ld cluster_bytes %ld");

uint32_t request_alignment(const BlockNode* bs) { return std::max<uint32_t>(bs->bl.request_alignment, 1); }

/// The largest piece of a read or write that goes to the driver at once, a multiple of `align`.
int64_t transfer_limit(const BlockNode* bs, int64_t align) {
    const int64_t max = bs->bl.max_transfer && bs->bl.max_transfer <= INT32_MAX ? bs->bl.max_transfer : INT32_MAX;
    return align_down(max, align);
}

/// The 32-bit check of reads, writes of data and copies: also -EIO past the largest single request.
int bdrv_check_request32(int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset) {
    const int ret = bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, nullptr);
    if (ret < 0) {
        return ret;
    }
    return bytes > BDRV_REQUEST_MAX_BYTES ? -EIO : 0;
}

// Tracked requests.

/// Whether the ranges that `a` and `b` guard overlap.
bool tracked_request_overlaps(const BdrvTrackedReq* a, const BdrvTrackedReq* b) {
    return a->overlap_offset < b->overlap_offset + b->overlap_bytes &&
           b->overlap_offset < a->overlap_offset + a->overlap_bytes;
}

/// Widens the range that `req` guards to `align` and makes it serialising. Needs `requests_lock`.
void bdrv_tracked_request_widen(BdrvTrackedReq* req, uint64_t align) {
    const int64_t start = align_down(req->offset, align);
    const int64_t end = align_up(req->offset + req->bytes, align);
    if (!req->serialising) {
        req->bs->serialising_count++;
        req->serialising = true;
    }
    const int64_t overlap_end = std::max(req->overlap_offset + req->overlap_bytes, end);
    req->overlap_offset = std::min(req->overlap_offset, start);
    req->overlap_bytes = overlap_end - req->overlap_offset;
}

/// The request that `self` must wait for, if any. Needs `requests_lock`.
///
/// A request waits for an older one, or for a newer one that is already under way. Those under way never
/// wait again, and waits among waiting requests point to older ones only, so no two requests can wait for
/// each other in a circle.
BdrvTrackedReq* bdrv_find_conflicting_request(BdrvTrackedReq* self) {
    bool older = false;  // The list is newest first.
    for (BdrvTrackedReq* req : self->bs->tracked_requests) {
        if (req == self) {
            older = true;
            continue;
        }
        if (!req->serialising && !self->serialising) {
            continue;
        }
        if (!tracked_request_overlaps(req, self)) {
            continue;
        }
        // A coroutine that waited for its own request would wait for ever.
        assert(zova_coroutine_self() != req->co);
        if (!older && req->waiting_for) {
            continue;
        }
        return req;
    }
    return nullptr;
}

/// Waits until no overlapping request needs this one to wait. Needs `requests_lock`.
void bdrv_wait_conflicts_locked(BdrvTrackedReq* self) {
    while (BdrvTrackedReq* req = bdrv_find_conflicting_request(self)) {
        // Marked as waiting until the loop ends, even while it takes the lock again.
        self->waiting_for = req;
        zova_co_queue_wait(&req->wait_queue, &self->bs->requests_lock);
    }
    self->waiting_for = nullptr;
}

/// Waits for the serialising requests that overlap `req`. Free while the node has none.
void bdrv_wait_conflicts(BdrvTrackedReq* req) {
    if (req->bs->serialising_count == 0) {
        return;
    }
    LockGuard guard(req->bs->requests_lock);
    bdrv_wait_conflicts_locked(req);
}

void bdrv_tracked_request_add(BdrvTrackedReq* req, BlockNode* bs, int64_t offset, int64_t bytes, BdrvTrackedType type) {
    bdrv_check_request(offset, bytes, &error_abort);
    req->bs = bs;
    req->offset = req->overlap_offset = offset;
    req->bytes = req->overlap_bytes = bytes;
    req->type = type;
    req->serialising = false;
    req->waiting_for = nullptr;
    req->co = zova_coroutine_self();
    LockGuard guard(bs->requests_lock);
    bs->tracked_requests.push_front(req);
}

void bdrv_tracked_request_remove(BdrvTrackedReq* req) {
    BlockNode* bs = req->bs;
    if (req->serialising) {
        bs->serialising_count--;
    }
    LockGuard guard(bs->requests_lock);
    bs->tracked_requests.remove(req);
    zova_co_queue_wake_all(&req->wait_queue);
}

/// A tracked request for the life of the object.
class TrackedRequest {
public:
    TrackedRequest(BlockNode* bs, int64_t offset, int64_t bytes, BdrvTrackedType type) {
        bdrv_tracked_request_add(&req_, bs, offset, bytes, type);
    }
    TrackedRequest(const TrackedRequest&) = delete;
    TrackedRequest& operator=(const TrackedRequest&) = delete;
    ~TrackedRequest() { bdrv_tracked_request_remove(&req_); }

    BdrvTrackedReq* get() { return &req_; }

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

/// `ziov` cut down to exactly [ziov_offset, ziov_offset + bytes), in `local` where it has to be. A prefetch
/// has no vector.
ZovaIovec* driver_iovec(ZovaIovec* ziov, size_t ziov_offset, int64_t bytes, ZovaIovec* local) {
    if (!ziov || (ziov_offset == 0 && static_cast<int64_t>(ziov->size) == bytes)) {
        return ziov;
    }
    zova_iovec_init_slice(local, ziov, ziov_offset, static_cast<size_t>(bytes));
    return local;
}

/// The driver's read, through the first of its read operations that it fills.
int bdrv_driver_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                       BdrvReqFlags flags) {
    bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, &error_abort);
    assert(!(flags & ~bs->supported_read_flags));
    const BlockDriver* drv = bs->drv;
    // A driver that found its image corrupt may have detached itself during an earlier piece of the request.
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_co_preadv_part) {
        return drv->bdrv_co_preadv_part(bs, offset, bytes, ziov, ziov_offset, flags);
    }
    ZovaIovec local;
    ZovaIovec* exact = driver_iovec(ziov, ziov_offset, bytes, &local);
    if (drv->bdrv_co_preadv) {
        return drv->bdrv_co_preadv(bs, offset, bytes, exact, flags);
    }
    if (drv->bdrv_aio_preadv) {
        return driver_aio_wait(
            [&](AioCompletion cb) { return drv->bdrv_aio_preadv(bs, offset, bytes, exact, flags, std::move(cb)); });
    }
    assert(is_aligned(offset, BDRV_SECTOR_SIZE));
    assert(is_aligned(bytes, BDRV_SECTOR_SIZE));
    assert(bytes <= BDRV_REQUEST_MAX_BYTES);
    assert(drv->bdrv_co_readv);
    return drv->bdrv_co_readv(bs, offset / BDRV_SECTOR_SIZE, static_cast<int>(bytes / BDRV_SECTOR_SIZE), exact);
}

/// The driver's write, through the first of its write operations that it fills. Forced unit access that the
/// driver lacks becomes a flush.
int bdrv_driver_pwritev(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                        BdrvReqFlags flags) {
    bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, &error_abort);
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    bool emulate_fua = false;
    if ((flags & BDRV_REQ_FORCE_UNIT_ACCESS) && !(bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS)) {
        flags &= ~BDRV_REQ_FORCE_UNIT_ACCESS;
        emulate_fua = true;
    }
    flags &= bs->supported_write_flags;
    int ret = 0;
    ZovaIovec local;
    if (drv->bdrv_co_pwritev_part) {
        ret = drv->bdrv_co_pwritev_part(bs, offset, bytes, ziov, ziov_offset, flags);
    } else if (drv->bdrv_co_pwritev) {
        ret = drv->bdrv_co_pwritev(bs, offset, bytes, driver_iovec(ziov, ziov_offset, bytes, &local), flags);
    } else if (drv->bdrv_aio_pwritev) {
        ZovaIovec* exact = driver_iovec(ziov, ziov_offset, bytes, &local);
        ret = driver_aio_wait(
            [&](AioCompletion cb) { return drv->bdrv_aio_pwritev(bs, offset, bytes, exact, flags, std::move(cb)); });
    } else {
        assert(is_aligned(offset, BDRV_SECTOR_SIZE));
        assert(is_aligned(bytes, BDRV_SECTOR_SIZE));
        assert(bytes <= BDRV_REQUEST_MAX_BYTES);
        assert(drv->bdrv_co_writev);
        ret = drv->bdrv_co_writev(bs, offset / BDRV_SECTOR_SIZE, static_cast<int>(bytes / BDRV_SECTOR_SIZE),
                                  driver_iovec(ziov, ziov_offset, bytes, &local), flags);
    }
    if (ret == 0 && emulate_fua) {
        ret = bdrv_co_flush(bs);
    }
    return ret;
}

/// A compressed write, which the driver takes whole.
int driver_pwritev_compressed(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset) {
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

bool driver_can_read(const BlockDriver* drv) {
    return drv->bdrv_co_preadv_part || drv->bdrv_co_preadv || drv->bdrv_aio_preadv || drv->bdrv_co_readv;
}
bool driver_can_write(const BlockDriver* drv) {
    return drv->bdrv_co_pwritev_part || drv->bdrv_co_pwritev || drv->bdrv_aio_pwritev || drv->bdrv_co_writev;
}

/// The alignment at which a serialising request guards its range: the image's clusters, else the request
/// alignment.
int64_t serialising_alignment(BlockNode* bs) {
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) == 0 && bdi.cluster_size > 0) {
        return bdi.cluster_size;
    }
    return request_alignment(bs);
}

// Padding of requests that are not aligned.

/// The blocks around a request that does not start or end on the node's alignment.
struct BdrvPadding {
    BdrvPadding() = default;
    BdrvPadding(const BdrvPadding&) = delete;
    BdrvPadding& operator=(const BdrvPadding&) = delete;
    ~BdrvPadding();

    uint8_t* buf = nullptr;
    size_t buf_len = 0;
    uint8_t* tail_buf = nullptr;  ///< The tail block, inside `buf`.
    int64_t head = 0;             ///< Bytes added before the request.
    int64_t tail = 0;             ///< Bytes added after it.
    bool single_read = false;     ///< Head and tail lie in one buffer, read at once.
    ZovaIovec padded_vector;      ///< The head, the caller's data and the tail.

    // A caller's vector with too many elements to take the padding on is gathered into one buffer.
    AlignedBuffer gathered;
    std::unique_ptr<ZovaIovec> gathered_vector;
    ZovaIovec* read_into = nullptr;  ///< For a read, where the gathered data goes afterwards.
    size_t read_into_offset = 0;
};

void bdrv_padding_free(BdrvPadding* pad) {
    if (pad->buf) {
        zova_vfree(pad->buf);
        zova_iovec_release(&pad->padded_vector);
    }
    pad->gathered.reset();
    pad->gathered_vector.reset();
    pad->read_into = nullptr;
    pad->buf = nullptr;
    pad->buf_len = 0;
    pad->tail_buf = nullptr;
    pad->head = pad->tail = 0;
    pad->single_read = false;
}

BdrvPadding::~BdrvPadding() { bdrv_padding_free(this); }

/// Whether [offset, offset + bytes) needs padding, with `pad` filled in and its buffer allocated if so.
bool bdrv_init_padding(BlockNode* bs, int64_t offset, int64_t bytes, BdrvPadding* pad) {
    const int64_t align = request_alignment(bs);
    bdrv_check_request(offset, bytes, &error_abort);
    assert(align <= INT_MAX);
    bdrv_padding_free(pad);
    pad->head = offset & (align - 1);
    pad->tail = (offset + bytes) & (align - 1);
    if (pad->tail) {
        pad->tail = align - pad->tail;
    }
    if (!pad->head && !pad->tail) {
        return false;
    }
    assert(bytes);
    const int64_t sum = pad->head + bytes + pad->tail;
    pad->buf_len = static_cast<size_t>(sum > align && pad->head && pad->tail ? 2 * align : align);
    pad->buf = static_cast<uint8_t*>(zova_blockalign(bs, pad->buf_len));
    pad->single_read = sum == static_cast<int64_t>(pad->buf_len);
    if (pad->tail) {
        pad->tail_buf = pad->buf + pad->buf_len - align;
    }
    return true;
}

/// Pads a read or a write of data: the request grows to whole blocks, over `padded_vector`. Fails only when
/// memory runs out, before anything was done.
int bdrv_pad_request(BlockNode* bs, ZovaIovec** ziov, size_t* ziov_offset, int64_t* offset, int64_t* bytes,
                     BdrvPadding* pad, bool* padded, BdrvReqFlags* flags, bool write) {
    if (!bdrv_init_padding(bs, *offset, *bytes, pad)) {
        if (padded) {
            *padded = false;
        }
        return 0;
    }
    uint8_t* tail = pad->buf + pad->buf_len - pad->tail;
    int ret = zova_iovec_init_extended(&pad->padded_vector, pad->buf, static_cast<size_t>(pad->head), *ziov,
                                       *ziov_offset, static_cast<size_t>(*bytes), tail, static_cast<size_t>(pad->tail));
    if (ret < 0) {
        const size_t n = static_cast<size_t>(*bytes);
        pad->gathered.reset(static_cast<uint8_t*>(zova_try_blockalign(bs, n)));
        if (!pad->gathered) {
            bdrv_padding_free(pad);
            return -ENOMEM;
        }
        pad->gathered_vector = std::make_unique<ZovaIovec>(pad->gathered.get(), n);
        if (write) {
            zova_iovec_copy_to_buf(*ziov, *ziov_offset, pad->gathered.get(), n);
        } else {
            pad->read_into = *ziov;
            pad->read_into_offset = *ziov_offset;
        }
        ret = zova_iovec_init_extended(&pad->padded_vector, pad->buf, static_cast<size_t>(pad->head),
                                       pad->gathered_vector.get(), 0, n, tail, static_cast<size_t>(pad->tail));
        assert(ret >= 0);
    }
    *offset -= pad->head;
    *bytes += pad->head + pad->tail;
    *ziov = &pad->padded_vector;
    *ziov_offset = 0;
    if (padded) {
        *padded = true;
    }
    if (flags) {
        // The head and tail are our own memory.
        *flags &= ~BDRV_REQ_REGISTERED_BUF;
    }
    return 0;
}

int bdrv_aligned_preadv(BdrvChild* child, BdrvTrackedReq* req, int64_t offset, int64_t bytes, int64_t align,
                        ZovaIovec* ziov, size_t ziov_offset, BdrvReqFlags flags);

/// Reads the partial blocks that a write merges with its data: the debugging filter can stop or fail the read
/// of the head block and of the tail block (one read may serve both). With `zero_middle` the part of the
/// buffer that the request covers is zeroed, for zero writes.
int bdrv_padding_rmw_read(BdrvChild* child, BdrvTrackedReq* req, BdrvPadding* pad, bool zero_middle) {
    BlockNode* bs = child->bs;
    const int64_t align = request_alignment(bs);
    assert(req->serialising && pad->buf);
    if (pad->head || pad->single_read) {
        const size_t bytes = pad->single_read ? pad->buf_len : static_cast<size_t>(align);
        ZovaIovec local(pad->buf, bytes);
        if (pad->head) {
            bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_HEAD);
        }
        if (pad->single_read && pad->tail) {
            bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
        }
        const int ret =
            bdrv_aligned_preadv(child, req, req->overlap_offset, static_cast<int64_t>(bytes), align, &local, 0, 0);
        if (ret < 0) {
            return ret;
        }
        if (pad->head) {
            bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_HEAD);
        }
        if (pad->single_read && pad->tail) {
            bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);
        }
    }
    if (!pad->single_read && pad->tail) {
        ZovaIovec local(pad->tail_buf, static_cast<size_t>(align));
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_TAIL);
        const int ret = bdrv_aligned_preadv(child, req, req->overlap_offset + req->overlap_bytes - align, align, align,
                                            &local, 0, 0);
        if (ret < 0) {
            return ret;
        }
        bdrv_debug_event(bs, BLKDBG_PWRITEV_RMW_AFTER_TAIL);
    }
    if (zero_middle) {
        memset(pad->buf + pad->head, 0, pad->buf_len - static_cast<size_t>(pad->head + pad->tail));
    }
    return 0;
}

// Reads.

int bdrv_co_do_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags);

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
            if (drv->bdrv_co_pwrite_zeroes && buffer_is_all_zero(bounce.get(), static_cast<size_t>(pnum))) {
                ret = bdrv_co_do_pwrite_zeroes(bs, cluster_offset, pnum, BDRV_REQ_DATA_UNCHANGED);
            } else {
                ret = bdrv_driver_pwritev(bs, cluster_offset, pnum, &local, 0, BDRV_REQ_DATA_UNCHANGED);
            }
            if (ret < 0) {
                return ret;
            }
            if (!(flags & BDRV_REQ_PREFETCH)) {
                zova_iovec_copy_from_buf(ziov, ziov_offset + static_cast<size_t>(progress), bounce.get() + skip_bytes,
                                         static_cast<size_t>(std::min(pnum - skip_bytes, bytes - progress)));
            }
        } else if (!(flags & BDRV_REQ_PREFETCH)) {
            const int64_t n = std::min(pnum - skip_bytes, bytes - progress);
            ret = bdrv_driver_preadv(bs, offset + progress, n, ziov, ziov_offset + static_cast<size_t>(progress), 0);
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

/// Passes an aligned read to the driver, in pieces of at most `max_transfer`, copying on read where asked.
/// Bytes past the end of the node read as zeros.
int bdrv_aligned_preadv(BdrvChild* child, BdrvTrackedReq* req, int64_t offset, int64_t bytes, int64_t align,
                        ZovaIovec* ziov, size_t ziov_offset, BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, &error_abort);
    assert(std::has_single_bit(static_cast<uint64_t>(align)));
    assert((offset & (align - 1)) == 0);
    assert((bytes & (align - 1)) == 0);
    assert((bs->open_flags & BDRV_O_NO_IO) == 0);
    assert(!(flags & ~(BDRV_REQ_COPY_ON_READ | BDRV_REQ_PREFETCH | BDRV_REQ_REGISTERED_BUF)));
    const int64_t max_transfer = transfer_limit(bs, align);
    if (flags & BDRV_REQ_COPY_ON_READ) {
        // Nobody may write the clusters between the read and the copy.
        bdrv_serialise_request(req, static_cast<uint64_t>(serialising_alignment(bs)));
        int64_t pnum = 0;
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
        flags &= ~BDRV_REQ_COPY_ON_READ;
    } else {
        bdrv_wait_conflicts(req);
    }
    if ((flags & BDRV_REQ_PREFETCH) && !(bs->supported_read_flags & BDRV_REQ_PREFETCH)) {
        // Nothing to copy, and nobody wants the data.
        return 0;
    }
    if (!driver_can_read(bs->drv)) {
        return -ENOTSUP;
    }
    const int64_t total_bytes = bdrv_getlength(bs);
    if (total_bytes < 0) {
        return static_cast<int>(total_bytes);
    }
    assert(!(flags & ~(bs->supported_read_flags | BDRV_REQ_REGISTERED_BUF)));
    const int64_t max_bytes = align_up(std::max<int64_t>(0, total_bytes - offset), align);
    if (bytes <= max_bytes && bytes <= max_transfer) {
        const int ret = bdrv_driver_preadv(bs, offset, bytes, ziov, ziov_offset, flags);
        return ret > 0 ? 0 : ret;
    }
    int64_t bytes_remaining = bytes;
    while (bytes_remaining) {
        const int64_t done = bytes - bytes_remaining;
        int ret;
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
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Writes.

/// Checks a write-type request against the node and waits for the requests it must follow.
int bdrv_co_write_req_prepare(BdrvChild* child, int64_t offset, int64_t bytes, BdrvTrackedReq* req,
                              BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    bdrv_check_request(offset, bytes, &error_abort);
    if (bdrv_is_read_only(bs)) {
        return -EPERM;
    }
    assert(!(bs->open_flags & BDRV_O_INACTIVE));
    assert((bs->open_flags & BDRV_O_NO_IO) == 0);
    assert(!(flags & ~BDRV_REQ_MASK));
    assert(!((flags & BDRV_REQ_NO_WAIT) && !(flags & BDRV_REQ_SERIALISING)));
    if (flags & BDRV_REQ_SERIALISING) {
        LockGuard guard(bs->requests_lock);
        bdrv_tracked_request_widen(req, static_cast<uint64_t>(serialising_alignment(bs)));
        if ((flags & BDRV_REQ_NO_WAIT) && bdrv_find_conflicting_request(req)) {
            return -EBUSY;
        }
        bdrv_wait_conflicts_locked(req);
    } else {
        bdrv_wait_conflicts(req);
    }
    assert(req->overlap_offset <= offset);
    assert(offset + bytes <= req->overlap_offset + req->overlap_bytes);
    switch (req->type) {
    case BDRV_TRACKED_WRITE:
    case BDRV_TRACKED_DISCARD:
        if (flags & BDRV_REQ_DATA_UNCHANGED) {
            assert(child->perm & (BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE));
        } else {
            assert(child->perm & BLK_PERM_WRITE);
        }
        bdrv_write_threshold_check(bs, offset, bytes);
        return 0;
    case BDRV_TRACKED_TRUNCATE:
        // Users that open a backend without the resize permission still resize through it.
        return 0;
    default: abort();
    }
}

/// Accounts for a write-type request that has ended, well or not.
void bdrv_co_write_req_complete(BdrvChild* child, int64_t offset, int64_t bytes, BdrvTrackedReq* req, int ret) {
    BlockNode* bs = child->bs;
    bdrv_check_request(offset, bytes, &error_abort);
    bs->write_generation++;
    const int64_t end_sector = div_round_up(offset + bytes, BDRV_SECTOR_SIZE);
    if (ret == 0 &&
        (req->type == BDRV_TRACKED_TRUNCATE || (end_sector > bs->total_sectors && req->type != BDRV_TRACKED_DISCARD))) {
        bs->total_sectors = end_sector;
        for (BdrvChild* c : bs->parents) {
            if (c->child_class->resize) {
                c->child_class->resize(c);
            }
        }
        bdrv_dirty_bitmap_truncate(bs, end_sector * BDRV_SECTOR_SIZE);
    }
    if (req->bytes) {
        if (req->type == BDRV_TRACKED_WRITE) {
            const uint64_t end = static_cast<uint64_t>(offset + bytes);
            uint64_t highest = bs->wr_highest_offset.load();
            while (end > highest && !bs->wr_highest_offset.compare_exchange_weak(highest, end)) {
            }
        }
        if (req->type == BDRV_TRACKED_WRITE || req->type == BDRV_TRACKED_DISCARD) {
            // A failed write may have changed the range as well.
            bdrv_set_dirty(bs, offset, bytes);
        }
    }
}

/// Does `ziov` hold only zeros that may become a zero write?
bool write_is_zero(BlockNode* bs, ZovaIovec* ziov, size_t ziov_offset, int64_t bytes, BdrvReqFlags flags) {
    return bs->detect_zeroes != static_cast<int>(BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF) &&
           !(flags & (BDRV_REQ_WRITE_ZEROES | BDRV_REQ_COMPRESSED)) && bs->drv->bdrv_co_pwrite_zeroes && ziov &&
           zova_iovec_is_zero(ziov, ziov_offset, static_cast<size_t>(bytes));
}

/// Passes an aligned write (or zero write) to the driver, and emulates what it cannot do itself.
int bdrv_aligned_pwritev(BdrvChild* child, BdrvTrackedReq* req, int64_t offset, int64_t bytes, int64_t align,
                         ZovaIovec* ziov, size_t ziov_offset, BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    const BlockDriver* drv = bs->drv;
    bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, &error_abort);
    if (!drv) {
        return -ENOMEDIUM;
    }
    // A bitmap loaded from a read-only image would no longer match it.
    if (bdrv_any_readonly_bitmap(bs)) {
        return -EPERM;
    }
    assert(std::has_single_bit(static_cast<uint64_t>(align)));
    assert((offset & (align - 1)) == 0);
    assert((bytes & (align - 1)) == 0);
    const int64_t max_transfer = transfer_limit(bs, align);
    // A failed preparation skips the write, but not its completion.
    int ret = bdrv_co_write_req_prepare(child, offset, bytes, req, flags);
    if (ret == 0 && write_is_zero(bs, ziov, ziov_offset, bytes, flags)) {
        // The caller's buffer is no longer used, so whether it was registered no longer matters.
        flags = (flags | BDRV_REQ_WRITE_ZEROES) & ~BDRV_REQ_REGISTERED_BUF;
        if (bs->detect_zeroes == static_cast<int>(BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP) &&
            (bs->open_flags & BDRV_O_UNMAP)) {
            flags |= BDRV_REQ_UNMAP_OK;
        }
    }
    if (ret < 0) {
        // Nothing is written.
    } else if (flags & BDRV_REQ_WRITE_ZEROES) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV_ZERO);
        ret = bdrv_co_do_pwrite_zeroes(bs, offset, bytes, flags);
    } else if (flags & BDRV_REQ_COMPRESSED) {
        ret = driver_pwritev_compressed(bs, offset, bytes, ziov, ziov_offset);
    } else if (!driver_can_write(drv)) {
        ret = -ENOTSUP;
    } else {
        bdrv_debug_event(bs, BLKDBG_PWRITEV);
        if (bytes <= max_transfer) {
            ret = bdrv_driver_pwritev(bs, offset, bytes, ziov, ziov_offset, flags);
        } else {
            // The forced unit access that the driver lacks is emulated once, after the last piece.
            const bool native_fua = bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS;
            for (int64_t done = 0; done < bytes && ret >= 0;) {
                const int64_t num = std::min(bytes - done, max_transfer);
                assert(num);
                const bool last = done + num == bytes;
                const BdrvReqFlags piece_flags =
                    last || native_fua ? flags : BdrvReqFlags(flags & ~BDRV_REQ_FORCE_UNIT_ACCESS);
                ret = bdrv_driver_pwritev(bs, offset + done, num, ziov, ziov_offset + static_cast<size_t>(done),
                                          piece_flags);
                done += num;
            }
        }
    }
    bdrv_debug_event(bs, BLKDBG_PWRITEV_DONE);
    if (ret > 0) {
        ret = 0;
    }
    bdrv_co_write_req_complete(child, offset, bytes, req, ret);
    return ret;
}

/// Zero writes: the driver's own where it has one, else written zeros from a bounce buffer.
int bdrv_co_do_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    const BlockDriver* drv = bs->drv;
    bdrv_check_request(offset, bytes, &error_abort);
    if (!drv) {
        return -ENOMEDIUM;
    }
    if ((flags & BDRV_REQ_NO_FALLBACK) && !(bs->supported_zero_flags & BDRV_REQ_NO_FALLBACK)) {
        return -ENOTSUP;
    }
    if (flags & BDRV_REQ_REGISTERED_BUF) {
        return -EINVAL;
    }
    // The range may become a hole, which the status cache must not call data.
    bdrv_bsc_invalidate_range(bs, offset, bytes);
    const uint32_t align = request_alignment(bs);
    const int64_t alignment = std::max<int64_t>(bs->bl.zeroes_alignment, align);
    assert(alignment % align == 0);
    const int64_t max_write_zeroes = align_down(
        std::min<int64_t>(bs->bl.max_pwrite_zeroes ? bs->bl.max_pwrite_zeroes : INT32_MAX, INT32_MAX), alignment);
    assert(max_write_zeroes >= align);
    const int64_t max_transfer = bs->bl.max_transfer > 0 && bs->bl.max_transfer < BDRV_BOUNCE_MAX
                                     ? static_cast<int64_t>(bs->bl.max_transfer)
                                     : BDRV_BOUNCE_MAX;
    AlignedBuffer zeros;
    size_t zeros_size = 0;
    while (bytes > 0) {
        int64_t num = bytes;
        // Keep the pieces on the preferred granularity where it costs only a short head or tail.
        const int64_t head = offset % alignment;
        if (head) {
            num = std::min({bytes, max_transfer, alignment - head});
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
            num = std::min(num, max_transfer);
            if (!zeros || zeros_size < static_cast<size_t>(num)) {
                // A later piece may be longer than the first one that fell back.
                zeros_size = static_cast<size_t>(num);
                zeros.reset(static_cast<uint8_t*>(zova_try_blockalign0(bs, zeros_size)));
                if (!zeros) {
                    return -ENOMEM;
                }
            }
            if (!bs->drv) {
                return -ENOMEDIUM;
            }
            if (!driver_can_write(drv)) {
                return -ENOTSUP;
            }
            ZovaIovec ziov(zeros.get(), static_cast<size_t>(num));
            ret = bdrv_driver_pwritev(bs, offset, num, &ziov, 0, flags & BDRV_REQ_FORCE_UNIT_ACCESS);
        }
        if (ret < 0) {
            return ret;
        }
        offset += num;
        bytes -= num;
    }
    return 0;
}

/// A zero write over a range without alignment, already tracked. The partial blocks at each end are read,
/// zeroed where the request covers them and written back; the aligned middle is zeroed natively.
int bdrv_co_do_zero_pwritev(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags, BdrvTrackedReq* req) {
    BlockNode* bs = child->bs;
    const int64_t align = request_alignment(bs);
    BdrvPadding pad;
    if (bdrv_init_padding(bs, offset, bytes, &pad)) {
        assert(!(flags & BDRV_REQ_NO_WAIT));
        bdrv_serialise_request(req, static_cast<uint64_t>(align));
        int ret = bdrv_padding_rmw_read(child, req, &pad, true);
        if (ret < 0) {
            return ret;
        }
        const BdrvReqFlags block_flags = flags & ~(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_UNMAP_OK | BDRV_REQ_REGISTERED_BUF);
        if (pad.head || pad.single_read) {
            const int64_t written = pad.single_read ? static_cast<int64_t>(pad.buf_len) : align;
            ZovaIovec local(pad.buf, static_cast<size_t>(written));
            ret = bdrv_aligned_pwritev(child, req, offset & ~(align - 1), written, align, &local, 0, block_flags);
            if (ret < 0 || pad.single_read) {
                return ret;
            }
            offset += written - pad.head;
            bytes -= written - pad.head;
        }
    }
    assert(!bytes || (offset & (align - 1)) == 0);
    if (bytes >= align) {
        const int64_t num = bytes & ~(align - 1);
        const int ret =
            bdrv_aligned_pwritev(child, req, offset, num, align, nullptr, 0, flags & ~BDRV_REQ_REGISTERED_BUF);
        if (ret < 0) {
            return ret;
        }
        bytes -= num;
        offset += num;
    }
    if (bytes) {
        assert(align == pad.tail + bytes);
        ZovaIovec local(pad.tail_buf, static_cast<size_t>(align));
        return bdrv_aligned_pwritev(child, req, offset, align, align, &local, 0,
                                    flags & ~(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_UNMAP_OK | BDRV_REQ_REGISTERED_BUF));
    }
    return 0;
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

/// A write or zero write over a range without alignment. The parts of the head and tail blocks that it
/// does not cover are read first; if that read fails, nothing is written.
int bdrv_do_pwritev_part(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                         BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    trace_bdrv_co_pwritev_part(bs, offset, bytes, flags);
    int ret = check_write_allowed(bs);
    if (ret < 0) {
        return ret;
    }
    ret = (flags & BDRV_REQ_WRITE_ZEROES) ? bdrv_check_request(offset, bytes, nullptr)
                                          : bdrv_check_request32(offset, bytes, ziov, ziov_offset);
    if (ret < 0) {
        return ret;
    }
    if ((flags & BDRV_REQ_NO_WAIT) && !(flags & BDRV_REQ_SERIALISING)) {
        return -EINVAL;
    }
    if ((flags & BDRV_REQ_WRITE_ZEROES) && (flags & BDRV_REQ_REGISTERED_BUF)) {
        return -EINVAL;
    }
    const int64_t align = request_alignment(bs);
    if ((flags & BDRV_REQ_NO_FALLBACK) && ((offset | bytes) & (align - 1))) {
        return -ENOTSUP;
    }
    if (bytes == 0 && (!(flags & BDRV_REQ_WRITE_ZEROES) || (offset & (align - 1)))) {
        return 0;
    }
    if (flags & BDRV_REQ_WRITE_ZEROES) {
        InFlight in_flight(bs);
        TrackedRequest req(bs, offset, bytes, BDRV_TRACKED_WRITE);
        return bdrv_co_do_zero_pwritev(child, offset, bytes, flags, req.get());
    }
    BdrvPadding pad;
    bool padded = false;
    if ((ret = bdrv_pad_request(bs, &ziov, &ziov_offset, &offset, &bytes, &pad, &padded, &flags, true)) < 0) {
        return ret;
    }
    InFlight in_flight(bs);
    TrackedRequest req(bs, offset, bytes, BDRV_TRACKED_WRITE);
    if (padded) {
        // The neighbouring bytes are read and written back, so nobody may change them meanwhile.
        assert(!(flags & BDRV_REQ_NO_WAIT));
        bdrv_serialise_request(req.get(), static_cast<uint64_t>(align));
        if ((ret = bdrv_padding_rmw_read(child, req.get(), &pad, false)) < 0) {
            return ret;
        }
    }
    return bdrv_aligned_pwritev(child, req.get(), offset, bytes, align, ziov, ziov_offset, flags);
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

void bdrv_sector_limits(BlockNode* bs, Error**) { bs->bl.request_alignment = BDRV_SECTOR_SIZE; }

void bdrv_serialise_request(BdrvTrackedReq* req, uint64_t align) {
    LockGuard guard(req->bs->requests_lock);
    bdrv_tracked_request_widen(req, align);
    bdrv_wait_conflicts_locked(req);
}

BdrvTrackedReq* bdrv_co_own_tracked_request(BlockNode* bs) {
    ZovaCoroutine* self = zova_coroutine_self();
    LockGuard guard(bs->requests_lock);
    return bs->tracked_requests.find_if([self](BdrvTrackedReq* req) { return req->co == self; });
}

void bdrv_cluster_round(BlockNode* bs, int64_t offset, int64_t bytes, int64_t* cluster_offset, int64_t* cluster_bytes) {
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) < 0 || bdi.cluster_size == 0) {
        *cluster_offset = offset;
        *cluster_bytes = bytes;
        return;
    }
    const int64_t c = bdi.cluster_size;
    *cluster_offset = offset / c * c;
    *cluster_bytes = (offset + bytes + c - 1) / c * c - *cluster_offset;
}

int bdrv_check_ziov_request(int64_t offset, int64_t bytes, const ZovaIovec* ziov, size_t ziov_offset, Error** errp) {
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
    if (!ziov) {
        return 0;
    }
    if (ziov_offset > ziov->size) {
        error_set_msg(errp, "ziov_offset(%zu) overflow io vector size(%zu)", ziov_offset, ziov->size);
        return -EIO;
    }
    if (static_cast<uint64_t>(bytes) > ziov->size - ziov_offset) {
        error_set_msg(errp, "bytes(%ld) + ziov_offset(%zu) overflow io vector size(%zu)", bytes, ziov_offset,
                      ziov->size);
        return -EIO;
    }
    return 0;
}

int bdrv_check_request(int64_t offset, int64_t bytes, Error** errp) {
    return bdrv_check_ziov_request(offset, bytes, nullptr, 0, errp);
}

namespace {

struct RefreshLimitsState {
    BlockNode* bs;
    BlockLimits old_bl;
};

void bdrv_refresh_limits_abort(RefreshLimitsState* s) { s->bs->bl = s->old_bl; }

constexpr TranActionOps bdrv_refresh_limits_drv{
    .abort = hook<bdrv_refresh_limits_abort>,
    .clean = hook<tran_delete<RefreshLimitsState>>,
};

}  // namespace

void bdrv_refresh_limits(BlockNode* bs, Tran* tran, Error** errp) {
    assert(zova_in_main_thread());
    if (tran) {
        tran_add(tran, &bdrv_refresh_limits_drv, new RefreshLimitsState{bs, bs->bl});
    }
    bs->bl = {};
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return;
    }
    // A driver that reads only whole sectors gets them; a byte-based one may raise this in its own refresh.
    bs->bl.request_alignment =
        drv->bdrv_co_preadv || drv->bdrv_aio_preadv || drv->bdrv_co_preadv_part ? 1 : BDRV_SECTOR_SIZE;
    // Formats and filters start from what their data children can do. A child whose driver has gone has no
    // limits to give.
    bool have_limits = false;
    for (BdrvChild* c : bs->children) {
        if (!(c->role & (BDRV_CHILD_DATA | BDRV_CHILD_FILTERED | BDRV_CHILD_COW)) || !c->bs->drv) {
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
        have_limits = true;
    }
    if (!have_limits) {
        bs->bl.min_buffer_alignment = 512;
        bs->bl.opt_buffer_alignment = zova_real_host_page_size();
        bs->bl.max_iov_count = 1024;
    }
    // The driver's own refresh sees the merged limits. Without a transaction a failure leaves what was
    // worked out so far; with one, its abort brings back the limits from before.
    if (drv->bdrv_refresh_limits) {
        LocalError err;
        drv->bdrv_refresh_limits(bs, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    const uint32_t align = bs->bl.request_alignment;
    assert(align != 0 && (align & (align - 1)) == 0);
    if (align > BDRV_MAX_ALIGNMENT) {
        error_set_msg(errp, "Driver requires too large request alignment");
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
    int ret = bdrv_check_request32(offset, bytes, ziov, ziov_offset);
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
    BdrvPadding pad;
    if ((ret = bdrv_pad_request(bs, &ziov, &ziov_offset, &offset, &bytes, &pad, nullptr, &flags, false)) < 0) {
        return ret;
    }
    TrackedRequest req(bs, offset, bytes, BDRV_TRACKED_READ);
    ret = bdrv_aligned_preadv(child, req.get(), offset, bytes, request_alignment(bs), ziov, ziov_offset, flags);
    if (ret == 0 && pad.read_into) {
        zova_iovec_copy_from_buf(pad.read_into, pad.read_into_offset, pad.gathered.get(),
                                 static_cast<size_t>(bytes - pad.head - pad.tail));
    }
    return ret;
}

int bdrv_co_pwritev(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return bdrv_co_pwritev_part(child, offset, bytes, ziov, 0, flags);
}

int bdrv_co_pwrite_zeroes(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    trace_bdrv_co_pwrite_zeroes(child->bs, offset, bytes, flags);
    if (!(child->bs->open_flags & BDRV_O_UNMAP)) {
        flags &= ~BDRV_REQ_UNMAP_OK;
    }
    return bdrv_do_pwritev_part(child, offset, bytes, nullptr, 0, flags | BDRV_REQ_WRITE_ZEROES);
}

int bdrv_co_pdiscard(BdrvChild* child, int64_t offset, int64_t bytes) {
    BlockNode* bs = child ? child->bs : nullptr;
    if (!bs || !bs->drv || !bdrv_is_inserted(bs)) {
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
    if (!(bs->open_flags & BDRV_O_UNMAP) || (!bs->drv->bdrv_co_pdiscard && !bs->drv->bdrv_aio_pdiscard)) {
        return 0;
    }
    // The range may become a hole, which the status cache must not call data.
    bdrv_bsc_invalidate_range(bs, offset, bytes);
    const int64_t request_align = request_alignment(bs);
    const int64_t align = std::max<int64_t>(bs->bl.discard_alignment, request_align);
    assert(align % request_align == 0);
    InFlight in_flight(bs);
    TrackedRequest req(bs, offset, bytes, BDRV_TRACKED_DISCARD);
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
                ret = driver_aio_wait(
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

int bdrv_co_flush(BlockNode* bs) {
    InFlight in_flight(bs);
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
        // No write runs in the new area until it exists.
        bdrv_serialise_request(req.get(), 1);
    }
    int ret = check_write_allowed(bs);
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

int bdrv_co_pwritev_part(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                         BdrvReqFlags flags) {
    if ((flags & BDRV_REQ_WRITE_ZEROES) && !(child->bs->open_flags & BDRV_O_UNMAP)) {
        flags &= ~BDRV_REQ_UNMAP_OK;
    }
    return bdrv_do_pwritev_part(child, offset, bytes, ziov, ziov_offset, flags);
}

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
        InFlight in_flight(bs);
        TrackedRequest req(bs, src_offset, bytes, BDRV_TRACKED_READ);
        // The read side of a copy never makes others wait.
        assert(!(read_flags & BDRV_REQ_SERIALISING));
        bdrv_wait_conflicts(req.get());
        return bs->drv->bdrv_co_copy_range_from(bs, src, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
    }
    BlockNode* bs = dst->bs;
    InFlight in_flight(bs);
    TrackedRequest req(bs, dst_offset, bytes, BDRV_TRACKED_WRITE);
    ret = check_write_allowed(bs);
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

void bdrv_aio_cancel_async(Aiocb* acb) {
    if (acb->info && acb->info->cancel_async) {
        acb->info->cancel_async(acb);
    }
}

void bdrv_aio_cancel(Aiocb* acb) {
    zova_aio_ref(acb);
    bdrv_aio_cancel_async(acb);
    // The request completes in its own context, which this thread runs until it has.
    AioContext* ctx = nullptr;
    if (acb->info && acb->info->get_aio_context) {
        ctx = acb->info->get_aio_context(acb);
    } else if (acb->owner) {
        assert(bdrv_get_aio_context(acb->owner) == zova_get_aio_context());
        ctx = bdrv_get_aio_context(acb->owner);
    } else {
        abort();
    }
    bdrv_wait_while(ctx, [acb] { return acb->refcount > 1; });
    zova_aio_unref(acb);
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
    for (BdrvChild* c : bs->children) {
        if (!bdrv_register_buf(c->bs, host, size, errp)) {
            // Undo what was done, children first.
            for (BdrvChild* done = bs->children.front(); done != c; done = bs->children.next(done)) {
                bdrv_unregister_buf(done->bs, host, size);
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
