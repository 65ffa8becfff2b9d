// The requests that devices and other users send through a backend: checked against the medium and the
// backend's permissions, throttled, held back while the root is drained, and run in coroutines, blocking or
// completing through a callback.

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/loop_hooks.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_backend_internal.h"
#include "host/block/core/throttle_groups.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(blk_co_preadv, "blk %p bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(blk_co_pwritev, "blk %p bs %p offset %ld bytes %ld flags 0x%x");

void blk_wake_waiters_dec_in_flight(BlockBackend* blk) {
    blk->in_flight--;
    aio_wait_wake_waiters();
}

/// Holds a request while the drained section in which it was counted in the backend's `in_flight` goes on;
/// `counted_in` is what blk_current_section() gave just after the count. A request counted before a section
/// began is in flight for that section's drain, which waits for it to finish: it is not held, or a drain
/// that its caller uses to complete what it sent could return first. One counted inside a section leaves
/// the count while it waits, or the drain that holds it would wait for it; it runs after the section's end.
void blk_wait_while_drained(BlockBackend* blk, uint64_t counted_in) {
    assert(blk->in_flight > 0);
    bool waited = false;
    while (counted_in != 0 && !blk->disable_request_queuing && blk_current_section(blk) == counted_in) {
        blk_wake_waiters_dec_in_flight(blk);
        {
            LockGuard guard(blk->queued_requests_lock);
            while (blk->quiesce_counter > 0) {
                zova_co_queue_wait(&blk->queued_requests, &blk->queued_requests_lock);
            }
        }
        blk->in_flight++;
        waited = true;
        // Counted again: a section that began in another thread just before may have found nothing in flight.
        counted_in = blk_current_section(blk);
    }
    // The drained section may have moved the backend: the request goes on where its node now is.
    if (waited) {
        AioContext* ctx = blk_get_aio_context(blk);
        if (zova_coroutine_get_aio_context(zova_coroutine_self()) != ctx) {
            aio_co_move_self(ctx);
        }
    }
}

/// Counts a coroutine request in its backend for the request's whole life, and remembers the drained section
/// in which it was counted.
class BlkRequest {
public:
    explicit BlkRequest(BlockBackend* blk) : blk_(blk) {
        blk_->in_flight++;
        counted_in_ = blk_current_section(blk_);
    }
    BlkRequest(const BlkRequest&) = delete;
    BlkRequest& operator=(const BlkRequest&) = delete;
    ~BlkRequest() { blk_wake_waiters_dec_in_flight(blk_); }

    uint64_t counted_in() const { return counted_in_; }

private:
    BlockBackend* blk_;
    uint64_t counted_in_ = 0;
};

/// -EIO for a range outside the medium, -ENOMEDIUM without one.
int blk_check_byte_range(BlockBackend* blk, int64_t offset, int64_t bytes) {
    if (bytes < 0) {
        return -EIO;
    }
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    if (offset < 0) {
        return -EIO;
    }
    if (!blk->allow_write_beyond_eof) {
        const int64_t length = blk_getlength(blk);
        if (length < 0) {
            return static_cast<int>(length);
        }
        if (offset > length || length - offset < bytes) {
            return -EIO;
        }
    }
    return 0;
}

/// A backend that did not take the right to write gets an error, not the node's assertion.
int blk_check_write_perm(const BlockBackend* blk, BdrvReqFlags flags) {
    const uint64_t needed =
        (flags & BDRV_REQ_DATA_UNCHANGED) ? BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED : BLK_PERM_WRITE;
    return blk->root->perm & needed ? 0 : -EPERM;
}

int blk_co_read_guarded(BlockBackend* blk, uint64_t counted_in, int64_t offset, int64_t bytes, ZovaIovec* ziov,
                        size_t ziov_offset, BdrvReqFlags flags) {
    blk_wait_while_drained(blk, counted_in);
    BlockNode* bs = blk_root_bs(blk);
    trace_blk_co_preadv(blk, bs, offset, bytes, flags);
    int ret = blk_check_byte_range(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    bdrv_in_flight_inc(bs);
    if (blk->throttle_group_member.throttle_state) {
        throttle_group_co_io_limits_intercept(&blk->throttle_group_member, bytes, false);
    }
    ret = bdrv_co_preadv_part(blk->root, offset, bytes, ziov, ziov_offset, flags);
    bdrv_in_flight_dec(bs);
    return ret;
}

int blk_co_write_guarded(BlockBackend* blk, uint64_t counted_in, int64_t offset, int64_t bytes, ZovaIovec* ziov,
                         size_t ziov_offset, BdrvReqFlags flags) {
    blk_wait_while_drained(blk, counted_in);
    BlockNode* bs = blk_root_bs(blk);
    trace_blk_co_pwritev(blk, bs, offset, bytes, flags);
    int ret = blk_check_byte_range(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    if ((ret = blk_check_write_perm(blk, flags)) < 0) {
        return ret;
    }
    bdrv_in_flight_inc(bs);
    if (blk->throttle_group_member.throttle_state) {
        throttle_group_co_io_limits_intercept(&blk->throttle_group_member, bytes, true);
    }
    if (!blk->enable_write_cache) {
        flags |= BDRV_REQ_FORCE_UNIT_ACCESS;
    }
    ret = bdrv_co_pwritev_part(blk->root, offset, bytes, ziov, ziov_offset, flags);
    bdrv_in_flight_dec(bs);
    return ret;
}

int blk_co_discard_guarded(BlockBackend* blk, uint64_t counted_in, int64_t offset, int64_t bytes) {
    blk_wait_while_drained(blk, counted_in);
    int ret = blk_check_byte_range(blk, offset, bytes);
    if (ret < 0 || (ret = blk_check_write_perm(blk, 0)) < 0) {
        return ret;
    }
    return bdrv_co_pdiscard(blk->root, offset, bytes);
}

int blk_co_flush_guarded(BlockBackend* blk, uint64_t counted_in) {
    blk_wait_while_drained(blk, counted_in);
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_flush(blk_root_bs(blk));
}

int blk_co_ioctl_guarded(BlockBackend* blk, uint64_t counted_in, unsigned long req, void* buf) {
    blk_wait_while_drained(blk, counted_in);
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_ioctl(blk_root_bs(blk), req, buf);
}

template <class F>
int blk_run(BlockBackend* blk, F body) {
    if (zova_in_coroutine()) {
        return body();
    }
    // Without medium the request fails at once; it still goes through the backend for its answer. With one, it
    // runs in its node's context. The request counts itself in the backend, and not while it waits for a drained
    // section to end: the node must not be held busy for it meanwhile, or a drain begun by a bottom half that runs
    // in the wait below would wait for the request, and the request for the drain.
    BlockNode* bs = blk_root_bs(blk);
    AioContext* ctx = !bs ? blk_get_aio_context(blk) : bs->aio_context ? bs->aio_context : zova_get_aio_context();
    AioContext* wait_ctx = bs && ctx != zova_get_aio_context() ? ctx : nullptr;
    int ret = -ENOMEDIUM;
    bool done = false;
    ZovaCoroutine* co = zova_coroutine_new([&] {
        ret = body();
        done = true;
        aio_wait_wake_waiters();
    });
    aio_co_enter(ctx, co);
    bdrv_wait_while(wait_ctx, [&] { return !done; });
    return ret;
}

// Requests that complete through a callback.

constexpr int NOT_DONE = INT_MAX;

struct BlkAioRequestCB : Aiocb {
    BlockBackend* blk = nullptr;
    int64_t offset = 0;
    int64_t bytes = 0;
    ZovaIovec* ziov = nullptr;
    void* buf = nullptr;
    BdrvReqFlags flags = 0;
    int ret = NOT_DONE;
    bool has_returned = false;
    /// The drained section in which the request was counted, 0 for none.
    uint64_t counted_in = 0;
};

AioContext* blk_aio_request_context(Aiocb* acb) { return blk_get_aio_context(static_cast<BlkAioRequestCB*>(acb)->blk); }

const AiocbInfo blk_aio_em_aiocb_info{.get_aio_context = blk_aio_request_context};

/// A request that fails without reaching the node, completed by a bottom half.
struct BlkFailedRequestCB : Aiocb {
    BlockBackend* blk = nullptr;
    int error = 0;
};

AioContext* blk_failed_request_context(Aiocb* acb) {
    return blk_get_aio_context(static_cast<BlkFailedRequestCB*>(acb)->blk);
}

const AiocbInfo blk_failed_aiocb_info{.get_aio_context = blk_failed_request_context};

void blk_aio_finish(BlkAioRequestCB* acb) {
    if (!acb->has_returned) {
        return;
    }
    BlockBackend* blk = acb->blk;
    acb->cb(acb->ret);
    blk_in_flight_dec(blk);
    zova_aio_unref(acb);
}

using BlkAioBody = int (*)(BlkAioRequestCB* acb);

Aiocb* blk_aio_start(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, void* buf, BlkAioBody body,
                     BdrvReqFlags flags, AioCompletion cb) {
    blk_in_flight_inc(blk);
    auto* acb = zova_aio_alloc<BlkAioRequestCB>(&blk_aio_em_aiocb_info, blk_root_bs(blk), cb);
    acb->blk = blk;
    // Read at once after the count: a device that submits while a section is being drained (a queue that its
    // IOThread was still handling when the section began) finds its request held, and one submitted before
    // the section is waited for by it.
    acb->counted_in = blk_current_section(blk);
    acb->offset = offset;
    acb->bytes = bytes;
    acb->ziov = ziov;
    acb->buf = buf;
    acb->flags = flags;
    ZovaCoroutine* co = zova_coroutine_new([acb, body] {
        acb->ret = body(acb);
        blk_aio_finish(acb);
    });
    aio_co_enter(blk_get_aio_context(blk), co);
    acb->has_returned = true;
    if (acb->ret != NOT_DONE) {
        // Finished inside the call: the callback must still come later, and at the same point of a replay.
        replay_loop_hooks.schedule_oneshot_bh(
            blk_get_aio_context(blk), [acb] { blk_aio_finish(acb); }, "blk_aio_complete_bh");
    }
    return acb;
}

}  // namespace

// Requests.

int blk_co_preadv_part(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                       BdrvReqFlags flags) {
    BlkRequest req(blk);
    return blk_co_read_guarded(blk, req.counted_in(), offset, bytes, ziov, ziov_offset, flags);
}

int blk_co_preadv(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return blk_co_preadv_part(blk, offset, bytes, ziov, 0, flags);
}

int blk_co_pread(BlockBackend* blk, int64_t offset, int64_t bytes, void* buf, BdrvReqFlags flags) {
    ZovaIovec ziov(buf, static_cast<size_t>(bytes));
    return blk_co_preadv(blk, offset, bytes, &ziov, flags);
}

int blk_co_pwritev_part(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                        BdrvReqFlags flags) {
    BlkRequest req(blk);
    return blk_co_write_guarded(blk, req.counted_in(), offset, bytes, ziov, ziov_offset, flags);
}

int blk_co_pwritev(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return blk_co_pwritev_part(blk, offset, bytes, ziov, 0, flags);
}

int blk_co_pwrite(BlockBackend* blk, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags) {
    ZovaIovec ziov(buf, static_cast<size_t>(bytes));
    return blk_co_pwritev(blk, offset, bytes, &ziov, flags);
}

int blk_co_pwrite_zeroes(BlockBackend* blk, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    return blk_co_pwritev_part(blk, offset, bytes, nullptr, 0, flags | BDRV_REQ_WRITE_ZEROES);
}

int blk_co_pwrite_compressed(BlockBackend* blk, int64_t offset, int64_t bytes, const void* buf) {
    ZovaIovec ziov(buf, static_cast<size_t>(bytes));
    return blk_co_pwritev_part(blk, offset, bytes, &ziov, 0, BDRV_REQ_COMPRESSED);
}

int blk_co_pdiscard(BlockBackend* blk, int64_t offset, int64_t bytes) {
    BlkRequest req(blk);
    return blk_co_discard_guarded(blk, req.counted_in(), offset, bytes);
}

int blk_co_flush(BlockBackend* blk) {
    BlkRequest req(blk);
    return blk_co_flush_guarded(blk, req.counted_in());
}

int blk_co_ioctl(BlockBackend* blk, unsigned long req, void* buf) {
    BlkRequest request(blk);
    return blk_co_ioctl_guarded(blk, request.counted_in(), req, buf);
}

int blk_co_truncate(BlockBackend* blk, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                    Error** errp) {
    if (!blk_is_available(blk)) {
        error_set_msg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    return bdrv_co_truncate(blk->root, offset, exact, prealloc, flags, errp);
}

int blk_co_copy_between(BlockBackend* blk_in, int64_t off_in, BlockBackend* blk_out, int64_t off_out, int64_t bytes,
                        BdrvReqFlags read_flags, BdrvReqFlags write_flags) {
    int ret = blk_check_byte_range(blk_in, off_in, bytes);
    if (ret < 0) {
        return ret;
    }
    ret = blk_check_byte_range(blk_out, off_out, bytes);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_copy_range(blk_in->root, off_in, blk_out->root, off_out, bytes, read_flags, write_flags);
}

int blk_pread(BlockBackend* blk, int64_t offset, int64_t bytes, void* buf, BdrvReqFlags flags) {
    return blk_run(blk, [&] { return blk_co_pread(blk, offset, bytes, buf, flags); });
}

int blk_preadv(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return blk_run(blk, [&] { return blk_co_preadv(blk, offset, bytes, ziov, flags); });
}

int blk_preadv_part(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                    BdrvReqFlags flags) {
    return blk_run(blk, [&] { return blk_co_preadv_part(blk, offset, bytes, ziov, ziov_offset, flags); });
}

int blk_pwrite(BlockBackend* blk, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags) {
    return blk_run(blk, [&] { return blk_co_pwrite(blk, offset, bytes, buf, flags); });
}

int blk_pwritev(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return blk_run(blk, [&] { return blk_co_pwritev(blk, offset, bytes, ziov, flags); });
}

int blk_pwritev_part(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                     BdrvReqFlags flags) {
    return blk_run(blk, [&] { return blk_co_pwritev_part(blk, offset, bytes, ziov, ziov_offset, flags); });
}

int blk_pwrite_zeroes(BlockBackend* blk, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    return blk_run(blk, [&] { return blk_co_pwrite_zeroes(blk, offset, bytes, flags); });
}

int blk_pdiscard(BlockBackend* blk, int64_t offset, int64_t bytes) {
    return blk_run(blk, [&] { return blk_co_pdiscard(blk, offset, bytes); });
}

int blk_flush(BlockBackend* blk) {
    return blk_run(blk, [&] { return blk_co_flush(blk); });
}

int blk_ioctl(BlockBackend* blk, unsigned long req, void* buf) {
    return blk_run(blk, [&] { return blk_co_ioctl(blk, req, buf); });
}

int blk_pwrite_compressed(BlockBackend* blk, int64_t offset, int64_t bytes, const void* buf) {
    return blk_run(blk, [&] { return blk_co_pwrite_compressed(blk, offset, bytes, buf); });
}

int blk_truncate(BlockBackend* blk, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                 Error** errp) {
    return blk_run(blk, [&] { return blk_co_truncate(blk, offset, exact, prealloc, flags, errp); });
}

Aiocb* blk_aio_preadv(BlockBackend* blk, int64_t offset, ZovaIovec* ziov, BdrvReqFlags flags, AioCompletion cb) {
    assert(ziov->size <= static_cast<size_t>(INT64_MAX));
    return blk_aio_start(
        blk, offset, static_cast<int64_t>(ziov->size), ziov, nullptr,
        [](BlkAioRequestCB* acb) {
            return blk_co_read_guarded(acb->blk, acb->counted_in, acb->offset, acb->bytes, acb->ziov, 0, acb->flags);
        },
        flags, cb);
}

Aiocb* blk_aio_pwritev(BlockBackend* blk, int64_t offset, ZovaIovec* ziov, BdrvReqFlags flags, AioCompletion cb) {
    assert(ziov->size <= static_cast<size_t>(INT64_MAX));
    return blk_aio_start(
        blk, offset, static_cast<int64_t>(ziov->size), ziov, nullptr,
        [](BlkAioRequestCB* acb) {
            return blk_co_write_guarded(acb->blk, acb->counted_in, acb->offset, acb->bytes, acb->ziov, 0, acb->flags);
        },
        flags, cb);
}

Aiocb* blk_aio_pwrite_zeroes(BlockBackend* blk, int64_t offset, int64_t bytes, BdrvReqFlags flags, AioCompletion cb) {
    return blk_aio_start(
        blk, offset, bytes, nullptr, nullptr,
        [](BlkAioRequestCB* acb) {
            return blk_co_write_guarded(acb->blk, acb->counted_in, acb->offset, acb->bytes, nullptr, 0, acb->flags);
        },
        flags | BDRV_REQ_WRITE_ZEROES, cb);
}

Aiocb* blk_aio_pdiscard(BlockBackend* blk, int64_t offset, int64_t bytes, AioCompletion cb) {
    return blk_aio_start(
        blk, offset, bytes, nullptr, nullptr,
        [](BlkAioRequestCB* acb) { return blk_co_discard_guarded(acb->blk, acb->counted_in, acb->offset, acb->bytes); },
        0, cb);
}

Aiocb* blk_aio_flush(BlockBackend* blk, AioCompletion cb) {
    return blk_aio_start(
        blk, 0, 0, nullptr, nullptr,
        [](BlkAioRequestCB* acb) { return blk_co_flush_guarded(acb->blk, acb->counted_in); }, 0, cb);
}

Aiocb* blk_aio_passthrough(BlockBackend* blk, unsigned long req, void* buf, AioCompletion cb) {
    return blk_aio_start(
        blk, static_cast<int64_t>(req), 0, nullptr, buf,
        [](BlkAioRequestCB* acb) {
            return blk_co_ioctl_guarded(acb->blk, acb->counted_in, static_cast<unsigned long>(acb->offset), acb->buf);
        },
        0, cb);
}

void blk_aio_cancel_async(Aiocb* acb) { bdrv_aio_cancel_async(acb); }

void blk_aio_cancel(Aiocb* acb) { bdrv_aio_cancel(acb); }

Aiocb* blk_fail_aio_request(BlockBackend* blk, AioCompletion cb, int error) {
    blk_in_flight_inc(blk);
    auto* acb = zova_aio_alloc<BlkFailedRequestCB>(&blk_failed_aiocb_info, blk_root_bs(blk), cb);
    acb->blk = blk;
    acb->error = error;
    replay_loop_hooks.schedule_oneshot_bh(
        blk_get_aio_context(blk),
        [acb] {
            blk_in_flight_dec(acb->blk);
            acb->cb(acb->error);
            zova_aio_unref(acb);
        },
        "error_callback_bh");
    return acb;
}

void blk_in_flight_inc(BlockBackend* blk) { blk->in_flight++; }

void blk_in_flight_dec(BlockBackend* blk) { blk_wake_waiters_dec_in_flight(blk); }

}  // namespace zova
