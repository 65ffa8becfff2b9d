// Requests on a node: the checks of their ranges, and the tracked requests through which overlapping ones wait
// for one another and serialising ones widen the range that they guard.

#include "host/block/core/io_internal.h"

#include <cerrno>

#include "base/async/lock_guard.h"
#include "base/util/error.h"
#include "base/util/units.h"

namespace zova {
namespace {

/// Whether the ranges that `a` and `b` guard overlap.
bool tracked_request_overlaps(const BdrvTrackedReq* a, const BdrvTrackedReq* b) {
    // Both ranges are half open, so requests that merely touch do not overlap: bytes 0 to 4096 and
    // 4096 to 8192 end in the test 4096 < 4096, which is false. An empty range strictly inside
    // another one still counts as overlapping.
    return a->overlap_offset < b->overlap_offset + b->overlap_bytes &&
           b->overlap_offset < a->overlap_offset + a->overlap_bytes;
}

}  // namespace

// Adds the limit for a single transfer to the general check, which alone would accept lengths up
// to BDRV_MAX_LENGTH. The caller gets only the error code, because no errp is passed on.
int bdrv_check_request32(int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset) {
    const int ret = bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, nullptr);
    if (ret < 0) {
        return ret;
    }
    return bytes > BDRV_REQUEST_MAX_BYTES ? -EIO : 0;
}

// The caller holds requests_lock, since other requests read the guarded range while they look for
// conflicts. The range can only grow: offset 5000 with 1000 bytes and an align of 4096 guards 4096
// to 8192, and a later call with a smaller align leaves that as it is.
void bdrv_tracked_request_widen(BdrvTrackedReq* req, uint64_t align) {
    const int64_t start = align_down(req->offset, align);
    const int64_t end = align_up(req->offset + req->bytes, align);
    // A request is counted once however often it is widened, because bdrv_tracked_request_remove
    // subtracts just one.
    if (!req->serialising) {
        req->bs->serialising_count++;
        req->serialising = true;
    }
    // The old end has to be worked out before overlap_offset moves down, or it would come out too
    // low.
    const int64_t overlap_end = std::max(req->overlap_offset + req->overlap_bytes, end);
    req->overlap_offset = std::min(req->overlap_offset, start);
    req->overlap_bytes = overlap_end - req->overlap_offset;
}

BdrvTrackedReq* bdrv_find_conflicting_request(BdrvTrackedReq* self) {
    bool older = false;  // The list is newest first.
    for (BdrvTrackedReq* req : self->bs->tracked_requests) {
        if (req == self) {
            older = true;
            continue;
        }
        // Two ordinary requests may overlap freely; at least one of the pair has to be serialising
        // for a conflict.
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

void bdrv_wait_conflicts_locked(BdrvTrackedReq* self) {
    // The search starts afresh after each wake-up: the lock was given up while waiting, so the
    // list may have changed and the request found before may be gone.
    while (BdrvTrackedReq* req = bdrv_find_conflicting_request(self)) {
        // Marked as waiting until the loop ends, even while it takes the lock again.
        self->waiting_for = req;
        zova_co_queue_wait(&req->wait_queue, &self->bs->requests_lock);
    }
    self->waiting_for = nullptr;
}

void bdrv_wait_conflicts(BdrvTrackedReq* req) {
    // Skips the lock in the common case. A serialising request counts itself too, so zero means
    // that no pair on this node can conflict.
    if (req->bs->serialising_count == 0) {
        return;
    }
    LockGuard guard(req->bs->requests_lock);
    bdrv_wait_conflicts_locked(req);
}

void bdrv_tracked_request_add(BdrvTrackedReq* req, BlockNode* bs, int64_t offset, int64_t bytes, BdrvTrackedType type) {
    // A bad range aborts here, so callers check it beforehand and report the error themselves.
    bdrv_check_request(offset, bytes, &error_abort);
    req->bs = bs;
    req->offset = req->overlap_offset = offset;
    req->bytes = req->overlap_bytes = bytes;
    req->type = type;
    req->serialising = false;
    req->waiting_for = nullptr;
    req->co = zova_coroutine_self();
    // The request joins the list only after its fields are set, as others can examine it once the
    // lock is free.
    LockGuard guard(bs->requests_lock);
    bs->tracked_requests.push_front(req);
}

void bdrv_tracked_request_remove(BdrvTrackedReq* req) {
    BlockNode* bs = req->bs;
    if (req->serialising) {
        bs->serialising_count--;
    }
    // Removal and wake-up happen under one hold of the lock, so nobody can find this request and
    // queue on it after the last wake-up.
    LockGuard guard(bs->requests_lock);
    bs->tracked_requests.remove(req);
    zova_co_queue_wake_all(&req->wait_queue);
}

// Widening and the first search share one hold of the lock, so no other request can join the list
// between them.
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

int64_t bdrv_serialising_alignment(BlockNode* bs) {
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) == 0 && bdi.cluster_size > 0) {
        return bdi.cluster_size;
    }
    return bdrv_request_alignment(bs);
}

void bdrv_cluster_round(BlockNode* bs, int64_t offset, int64_t bytes, int64_t* cluster_offset, int64_t* cluster_bytes) {
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) < 0 || bdi.cluster_size == 0) {
        *cluster_offset = offset;
        *cluster_bytes = bytes;
        return;
    }
    // With clusters of 65536, offset 70000 and 1000 bytes become offset 65536 and 65536 bytes: the
    // start is rounded down and the end, 71000, up to 131072.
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
    // Subtracting avoids an overflow in offset + bytes, and the earlier limit on bytes keeps the
    // right side from going negative.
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
    // The check above ensures that this unsigned subtraction cannot wrap around.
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

}  // namespace zova
