// The block replay filter: every request goes through to the image below, and its completion is held back until
// record/replay releases it, so that the guest sees completions at the same instruction counts in every run.

#include "host/block/filters/blkreplay.h"

#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "base/trace/trace.h"
#include "host/block/core/block.h"
#include "host/block/core/block_int.h"
#include "host/block/core/snapshot.h"

namespace zova {

constinit BlockReplayHooks block_replay_hooks;

namespace {

ZOVA_TRACE_EVENT(blkreplay_complete, "bs %p id %lu result %d");

/// A completion waiting for its turn: the coroutine of the request and the bottom half that will wake it.
struct BlkreplayRequest {
    ZovaCoroutine* co = nullptr;
    BottomHalf* bh = nullptr;
};

void blkreplay_bh_cb(BlkreplayRequest* req) {
    // The record lives on the coroutine's stack, which may be gone once the coroutine has been woken.
    ZovaCoroutine* co = req->co;
    bh_delete(req->bh);
    aio_co_resume(co);
}

/// Waits, in the request's coroutine, for the replay layer to release the completion with that id.
void block_request_wait(BlockNode* bs, uint64_t id) {
    BlkreplayRequest req{.co = zova_coroutine_self()};
    req.bh = aio_bh_create(bdrv_get_aio_context(bs), {blkreplay_bh_cb, &req}, "blkreplay_bh_cb").release();
    if (block_replay_hooks.queue_completion) {
        block_replay_hooks.queue_completion(req.bh, id);
    } else {
        bh_schedule(req.bh);
    }
    zova_coroutine_yield();
}

/// Takes the request's id before it is issued, performs it, and returns its result once it is released.
template <class Request>
int blkreplay_synchronised(BlockNode* bs, Request request) {
    const uint64_t id = block_replay_hooks.next_request_id();
    const int result = request();
    block_request_wait(bs, id);
    trace_blkreplay_complete(bs, id, result);
    return result;
}

int blkreplay_open(BlockNode* bs, ZDict* options, int, Error** errp) {
    const int result = bdrv_open_file_child(nullptr, options, "image", bs, errp);
    if (result < 0) {
        return result;
    }
    bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED;
    bs->supported_zero_flags = BDRV_REQ_DATA_UNCHANGED;
    return 0;
}

int64_t blkreplay_getlength(BlockNode* bs) { return bdrv_getlength(bs->file->bs); }

int blkreplay_co_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return blkreplay_synchronised(bs, [&] { return bdrv_co_preadv(bs->file, offset, bytes, ziov, flags); });
}

int blkreplay_co_pwritev(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return blkreplay_synchronised(bs, [&] { return bdrv_co_pwritev(bs->file, offset, bytes, ziov, flags); });
}

int blkreplay_co_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    return blkreplay_synchronised(bs, [&] { return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags); });
}

int blkreplay_co_pdiscard(BlockNode* bs, int64_t offset, int64_t bytes) {
    return blkreplay_synchronised(bs, [&] { return bdrv_co_pdiscard(bs->file, offset, bytes); });
}

int blkreplay_co_flush(BlockNode* bs) {
    return blkreplay_synchronised(bs, [&] { return bdrv_co_flush(bs->file->bs); });
}

int blkreplay_snapshot_goto(BlockNode* bs, const char* snapshot_id, Error**) {
    return bdrv_snapshot_goto(bs->file->bs, snapshot_id, nullptr);
}

}  // namespace

extern const BlockDriver bdrv_blkreplay;
const BlockDriver bdrv_blkreplay{
    .format_name = "blkreplay",
    .is_filter = true,
    .bdrv_open = blkreplay_open,
    .bdrv_snapshot_goto = blkreplay_snapshot_goto,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_co_preadv = blkreplay_co_preadv,
    .bdrv_co_pwritev = blkreplay_co_pwritev,
    .bdrv_co_pwrite_zeroes = blkreplay_co_pwrite_zeroes,
    .bdrv_co_pdiscard = blkreplay_co_pdiscard,
    .bdrv_co_flush = blkreplay_co_flush,
    .bdrv_getlength = blkreplay_getlength,
};

}  // namespace zova
