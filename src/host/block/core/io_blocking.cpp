// The blocking forms of the requests, for callers outside a coroutine: each runs its coroutine form in the node's
// context and waits for it; and the flush of every node, which a stopping machine makes.

#include <algorithm>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/util/iovec.h"
#include "base/util/module_init.h"
#include "host/block/core/block.h"
#include "host/block/filters/blkreplay.h"
#include "machine/cpu/vm_control.h"

namespace zova {

void bdrv_poll_co(BlockNode* bs, const Closure<void()>& body) {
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
    bdrv_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx, [&] { return !done; });
}

int bdrv_pread(BdrvChild* child, int64_t offset, int64_t bytes, void* buf, BdrvReqFlags flags) {
    int ret = 0;
    ZovaIovec ziov(buf, static_cast<size_t>(bytes));
    bdrv_poll_co(child->bs, [&] { ret = bdrv_co_preadv(child, offset, bytes, &ziov, flags); });
    return ret;
}

int bdrv_pwrite(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags) {
    int ret = 0;
    ZovaIovec ziov(buf, static_cast<size_t>(bytes));
    bdrv_poll_co(child->bs, [&] { ret = bdrv_co_pwritev(child, offset, bytes, &ziov, flags); });
    return ret;
}

int bdrv_co_pwrite_sync(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags) {
    ZovaIovec ziov(buf, static_cast<size_t>(bytes));
    const int ret = bdrv_co_pwritev(child, offset, bytes, &ziov, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_flush(child->bs);
}

int bdrv_pwrite_sync(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags) {
    int ret = 0;
    bdrv_poll_co(child->bs, [&] { ret = bdrv_co_pwrite_sync(child, offset, bytes, buf, flags); });
    return ret;
}

int bdrv_pwrite_zeroes(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    int ret = 0;
    bdrv_poll_co(child->bs, [&] { ret = bdrv_co_pwrite_zeroes(child, offset, bytes, flags); });
    return ret;
}

int bdrv_pdiscard(BdrvChild* child, int64_t offset, int64_t bytes) {
    int ret = 0;
    bdrv_poll_co(child->bs, [&] { ret = bdrv_co_pdiscard(child, offset, bytes); });
    return ret;
}

int bdrv_flush(BlockNode* bs) {
    int ret = 0;
    bdrv_poll_co(bs, [&] { ret = bdrv_co_flush(bs); });
    return ret;
}

int bdrv_make_zero(BdrvChild* child, BdrvReqFlags flags) {
    int ret = 0;
    bdrv_poll_co(child->bs, [&] { ret = bdrv_co_make_zero(child, flags); });
    return ret;
}

int bdrv_invalidate_cache(BlockNode* bs, Error** errp) {
    int ret = 0;
    bdrv_poll_co(bs, [&] { ret = bdrv_co_invalidate_cache(bs, errp); });
    return ret;
}

int bdrv_flush_all() {
    assert(zova_in_main_thread());
    // Record and replay decide when requests complete: a flush here would wait for the log, which waits for the
    // stopped guest.
    if (block_replay_hooks.events_queued()) {
        return 0;
    }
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
    bdrv_poll_co(child->bs, [&] { ret = bdrv_co_truncate(child, offset, exact, prealloc, flags, errp); });
    return ret;
}

int bdrv_readv_vmstate(BlockNode* bs, ZovaIovec* ziov, int64_t pos) {
    int ret = 0;
    bdrv_poll_co(bs, [&] { ret = bdrv_co_load_vmstate_vector(bs, ziov, pos); });
    return ret;
}

int bdrv_writev_vmstate(BlockNode* bs, ZovaIovec* ziov, int64_t pos) {
    int ret = 0;
    bdrv_poll_co(bs, [&] { ret = bdrv_co_save_vmstate_vector(bs, ziov, pos); });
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

}  // namespace zova
