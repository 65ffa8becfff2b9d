// Drained sections: a node, its subtree or every node is quiesced, its parents told to stop sending, its
// context's external handlers (device notifiers, export sockets) turned off and its requests in flight waited
// for, until the section ends.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "base/async/loop_hooks.h"
#include "host/block/core/block.h"
#include "host/block/filters/blkreplay.h"

namespace zova {
namespace {

/// Drain-all sections in force. Nodes made meanwhile start inside as many sections.
constinit int bdrv_drain_all_count = 0;

bool still_parent(BlockNode* bs, BdrvChild* c) {
    return std::find(bs->parents.begin(), bs->parents.end(), c) != bs->parents.end();
}

bool skipped(BdrvChild* c, BdrvChild* ignore, bool ignore_bds_parents) {
    return c == ignore || (ignore_bds_parents && c->child_class->parent_is_bds);
}

/// Waits in the node's context: in its home thread, or from the main thread with the main loop running.
void drain_wait(BlockNode* bs, const Closure<bool()>& condition) {
    AioContext* ctx = bs ? bdrv_get_aio_context(bs) : nullptr;
    bdrv_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx, condition);
}

/// A coroutine waits for the work that ends a section by yielding, since it may not poll.
void wait_for_counter(BlockNode* bs, std::atomic<int>* counter) {
    if (zova_in_coroutine()) {
        // What it waits for may run in the node's own thread, under the lock of the node's context, which a
        // command in the main loop holds around the section's end: the lock is free while the coroutine waits.
        AioContext* ctx = bs ? bdrv_get_aio_context(bs) : nullptr;
        const bool release = ctx && ctx != zova_get_aio_context() && ctx != zova_get_current_aio_context();
        while (counter->load() > 0) {
            const int depth = release ? aio_context_unlock_all(ctx) : 0;
            aio_co_schedule(zova_get_current_aio_context(), zova_coroutine_self());
            zova_coroutine_yield();
            aio_context_relock(ctx, depth);
        }
        return;
    }
    drain_wait(bs, [counter] { return counter->load() > 0; });
}

/// A parent that was told of a section and may still have requests of its own.
bool parent_drained_poll(BdrvChild* c) { return c->child_class->drained_poll && c->child_class->drained_poll(c); }

void bdrv_parent_drained_begin(BlockNode* bs, BdrvChild* ignore, bool ignore_bds_parents) {
    // A parent's begin may change the list (a job that ends): each edge is told only while it is still there.
    for (BdrvChild* c : std::vector<BdrvChild*>(bs->parents.begin(), bs->parents.end())) {
        if (!skipped(c, ignore, ignore_bds_parents) && still_parent(bs, c)) {
            bdrv_parent_drained_begin_single(c, false);
        }
    }
}

void bdrv_parent_drained_end(BlockNode* bs, BdrvChild* ignore, bool ignore_bds_parents,
                             std::atomic<int>* drained_end_counter) {
    for (BdrvChild* c : std::vector<BdrvChild*>(bs->parents.begin(), bs->parents.end())) {
        if (!skipped(c, ignore, ignore_bds_parents) && still_parent(bs, c)) {
            bdrv_parent_drained_end_single_no_poll(c, drained_end_counter);
        }
    }
}

/// Runs the driver's drain hook in a coroutine of the node's context. The begin poll waits for it through
/// the node's in-flight count, the end waits through `drained_end_counter`.
void bdrv_drain_hook_invoke(BlockNode* bs, bool begin, std::atomic<int>* drained_end_counter) {
    if (!bs->drv || !(begin ? bs->drv->bdrv_co_drain_begin : bs->drv->bdrv_co_drain_end)) {
        return;
    }
    if (!begin) {
        drained_end_counter->fetch_add(1);
    }
    bdrv_in_flight_inc(bs);
    ZovaCoroutine* co = zova_coroutine_new([bs, begin, drained_end_counter] {
        // The hook runs later: a driver that detached itself meanwhile has none to run.
        if (const BlockDriver* drv = bs->drv; begin && drv && drv->bdrv_co_drain_begin) {
            drv->bdrv_co_drain_begin(bs);
        } else if (!begin) {
            if (drv && drv->bdrv_co_drain_end) {
                drv->bdrv_co_drain_end(bs);
            }
            drained_end_counter->fetch_sub(1);
        }
        bdrv_in_flight_dec(bs);
    });
    aio_co_schedule(bdrv_get_aio_context(bs), co);
}

/// A drain that a coroutine asked for, carried to the bottom half that does it.
struct BdrvDrainData {
    ZovaCoroutine* co = nullptr;
    BlockNode* bs = nullptr;  ///< None for drain-all.
    bool done = false;
    bool begin = false;
    bool recursive = false;
    bool poll = false;
    BdrvChild* parent = nullptr;
    bool ignore_bds_parents = false;
    std::atomic<int>* drained_end_counter = nullptr;
};

void bdrv_do_drained_begin(BlockNode* bs, bool recursive, BdrvChild* parent, bool ignore_bds_parents, bool poll);
void bdrv_do_drained_end(BlockNode* bs, bool recursive, BdrvChild* parent, bool ignore_bds_parents,
                         std::atomic<int>* drained_end_counter);

/// Runs outside coroutine context, in the node's own context, whose lock it holds while it waits there.
void bdrv_co_drain_bh_cb(BdrvDrainData* data) {
    if (BlockNode* bs = data->bs) {
        AioContext* ctx = bdrv_get_aio_context(bs);
        const bool lock = ctx != zova_get_aio_context();
        if (lock) {
            aio_context_lock(ctx);
        }
        bdrv_in_flight_dec(bs);
        if (data->begin) {
            assert(!data->drained_end_counter);
            bdrv_do_drained_begin(bs, data->recursive, data->parent, data->ignore_bds_parents, data->poll);
        } else {
            assert(!data->poll);
            bdrv_do_drained_end(bs, data->recursive, data->parent, data->ignore_bds_parents, data->drained_end_counter);
        }
        if (lock) {
            aio_context_unlock(ctx);
        }
    } else {
        assert(data->begin);
        bdrv_drain_all_begin();
    }
    data->done = true;
    aio_co_resume(data->co);
}

/// A coroutine may not poll: it leaves the drain to a bottom half and waits for it. The node counts the
/// coroutine as in flight until the bottom half runs, so that nobody sees it idle meanwhile.
void bdrv_co_yield_to_drain(BlockNode* bs, bool begin, bool recursive, BdrvChild* parent, bool ignore_bds_parents,
                            bool poll, std::atomic<int>* drained_end_counter) {
    assert(zova_in_coroutine());
    BdrvDrainData data{.co = zova_coroutine_self(),
                       .bs = bs,
                       .begin = begin,
                       .recursive = recursive,
                       .poll = poll,
                       .parent = parent,
                       .ignore_bds_parents = ignore_bds_parents,
                       .drained_end_counter = drained_end_counter};
    AioContext* ctx = bs ? bdrv_get_aio_context(bs) : zova_get_aio_context();
    if (bs) {
        bdrv_in_flight_inc(bs);
    }
    // The caller may hold the lock of the node's context (a monitor command in the main loop that took it
    // with the node's thread running). The bottom half takes that lock in the node's thread, and the section
    // waits for whatever that thread still has to finish: both need the lock free while this coroutine waits.
    const bool release = ctx != zova_get_aio_context() && ctx != zova_coroutine_get_aio_context(zova_coroutine_self());
    const int depth = release ? aio_context_unlock_all(ctx) : 0;
    // Through the replay layer, which under record and replay runs it at a point of the guest's execution that
    // the log keeps.
    replay_loop_hooks.schedule_oneshot_bh(
        ctx, [&data] { bdrv_co_drain_bh_cb(&data); }, "bdrv_co_yield_to_drain");
    // One yield, whether or not the bottom half has finished by now: one in another thread may already have
    // scheduled this coroutine's wake-up, which must find it yielded, and not enter it later in another wait.
    zova_coroutine_yield();
    assert(data.done);
    aio_context_relock(ctx, depth);
}

void bdrv_do_drained_begin(BlockNode* bs, bool recursive, BdrvChild* parent, bool ignore_bds_parents, bool poll) {
    if (zova_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, true, recursive, parent, ignore_bds_parents, poll, nullptr);
        return;
    }
    // What runs while the section waits may drop the last reference held elsewhere: the node stays until
    // the wait is over. Not one that is being closed, which has none left.
    const bool hold = poll && bs->refcnt > 0;
    if (hold) {
        bdrv_ref(bs);
    }
    bdrv_do_drained_begin_quiesce(bs, parent, ignore_bds_parents);
    if (recursive) {
        assert(!ignore_bds_parents);
        bs->recursive_quiesce_counter++;
        for (BdrvChild* c : bs->children) {
            bdrv_do_drained_begin(c->bs, true, c, false, false);
        }
    }
    // Only the outermost call waits: its condition covers the parents, and with recursion every node below.
    if (poll) {
        assert(!ignore_bds_parents);
        drain_wait(bs, [=] { return bdrv_drain_poll(bs, recursive, parent, false); });
    }
    if (hold) {
        bdrv_unref(bs);
    }
}

void bdrv_do_drained_end(BlockNode* bs, bool recursive, BdrvChild* parent, bool ignore_bds_parents,
                         std::atomic<int>* drained_end_counter) {
    assert(drained_end_counter != nullptr);
    if (zova_in_coroutine()) {
        bdrv_co_yield_to_drain(bs, false, recursive, parent, ignore_bds_parents, false, drained_end_counter);
        return;
    }
    assert(bs->quiesce_counter > 0);
    // The reverse order of the begin: the driver, the parents, the node itself, then the children.
    bdrv_drain_hook_invoke(bs, false, drained_end_counter);
    bdrv_parent_drained_end(bs, parent, ignore_bds_parents, drained_end_counter);
    if (bs->quiesce_counter.fetch_sub(1) == 1) {
        aio_enable_external(bdrv_get_aio_context(bs));
    }
    if (recursive) {
        assert(!ignore_bds_parents);
        bs->recursive_quiesce_counter--;
        for (BdrvChild* c : bs->children) {
            bdrv_do_drained_end(c->bs, true, c, false, drained_end_counter);
        }
    }
}

/// Every node as the list stands now, for walks during which nodes may go away.
std::vector<BlockNode*> all_nodes_now() {
    std::vector<BlockNode*> nodes;
    for (BlockNode* bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        nodes.push_back(bs);
    }
    return nodes;
}

/// Runs `body` for `bs` under the lock of the node's context, as its own thread would. The main loop's
/// context needs none: the big lock, which drain-all holds, stands for it.
template <class F>
void with_node_context(BlockNode* bs, F body) {
    AioContext* ctx = bdrv_get_aio_context(bs);
    const bool lock = ctx != zova_get_aio_context();
    if (lock) {
        aio_context_lock(ctx);
    }
    body();
    if (lock) {
        aio_context_unlock(ctx);
    }
}

bool bdrv_drain_all_poll() {
    bool result = false;
    for (BlockNode* bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        with_node_context(bs, [&] { result |= bdrv_drain_poll(bs, false, nullptr, true); });
    }
    return result;
}

}  // namespace

void bdrv_wait_while(AioContext* ctx, const Closure<bool()>& condition) {
    aio_wait_while(ctx, [&condition] {
        if (!condition()) {
            return false;
        }
        // Only what still waits runs early: a wait that is over leaves the queue to its turn.
        block_replay_hooks.run_queued_events();
        return condition();
    });
}

void bdrv_in_flight_inc(BlockNode* bs) { bs->in_flight.fetch_add(1); }

void bdrv_in_flight_dec(BlockNode* bs) {
    bs->in_flight.fetch_sub(1);
    bdrv_kick_waiters(bs);
}

void bdrv_kick_waiters(BlockNode*) { aio_wait_wake_waiters(); }

bool bdrv_drain_poll(BlockNode* bs, bool recursive, BdrvChild* ignore_parent, bool ignore_bds_parents) {
    // Every parent is asked, so that each can start what it still has to finish.
    bool busy = false;
    for (BdrvChild* c : std::vector<BdrvChild*>(bs->parents.begin(), bs->parents.end())) {
        if (!skipped(c, ignore_parent, ignore_bds_parents)) {
            busy |= parent_drained_poll(c);
        }
    }
    if (busy || bs->in_flight.load() > 0) {
        return true;
    }
    if (recursive) {
        assert(!ignore_bds_parents);
        for (BdrvChild* c : bs->children) {
            if (bdrv_drain_poll(c->bs, true, c, false)) {
                return true;
            }
        }
    }
    return false;
}

void bdrv_parent_drained_begin_single(BdrvChild* c, bool poll) {
    c->parent_quiesce_counter++;
    if (c->child_class->drained_begin) {
        c->child_class->drained_begin(c);
    }
    if (poll) {
        AioContext* ctx = bdrv_child_get_parent_aio_context(c);
        bdrv_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx, [c] { return parent_drained_poll(c); });
    }
}

void bdrv_parent_drained_end_single_no_poll(BdrvChild* c, std::atomic<int>* drained_end_counter) {
    assert(c->parent_quiesce_counter > 0);
    c->parent_quiesce_counter--;
    if (c->child_class->drained_end) {
        c->child_class->drained_end(c, drained_end_counter);
    }
}

void bdrv_parent_drained_end_single(BdrvChild* c) {
    std::atomic<int> drained_end_counter{0};
    bdrv_parent_drained_end_single_no_poll(c, &drained_end_counter);
    AioContext* ctx = bdrv_child_get_parent_aio_context(c);
    bdrv_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx,
                    [&drained_end_counter] { return drained_end_counter.load() > 0; });
}

void bdrv_do_drained_begin_quiesce(BlockNode* bs, BdrvChild* parent, bool ignore_bds_parents) {
    // Nothing here waits, so a coroutine that links an edge to a drained node (an image opening its data
    // file) may quiesce the new parent itself.
    // Devices and exports feed the node through their context's external handlers: those stop first.
    if (bs->quiesce_counter.fetch_add(1) == 0) {
        aio_disable_external(bdrv_get_aio_context(bs));
    }
    bdrv_parent_drained_begin(bs, parent, ignore_bds_parents);
    bdrv_drain_hook_invoke(bs, true, nullptr);
}

void bdrv_drained_begin(BlockNode* bs) { bdrv_do_drained_begin(bs, false, nullptr, false, true); }

void bdrv_drained_end(BlockNode* bs) {
    std::atomic<int> drained_end_counter{0};
    bdrv_do_drained_end(bs, false, nullptr, false, &drained_end_counter);
    wait_for_counter(bs, &drained_end_counter);
}

void bdrv_drained_end_no_poll(BlockNode* bs, std::atomic<int>* drained_end_counter) {
    bdrv_do_drained_end(bs, false, nullptr, false, drained_end_counter);
}

void bdrv_subtree_drained_begin(BlockNode* bs) { bdrv_do_drained_begin(bs, true, nullptr, false, true); }

void bdrv_subtree_drained_end(BlockNode* bs) {
    std::atomic<int> drained_end_counter{0};
    bdrv_do_drained_end(bs, true, nullptr, false, &drained_end_counter);
    wait_for_counter(bs, &drained_end_counter);
}

void bdrv_apply_subtree_drain(BdrvChild* child, BlockNode* new_parent) {
    for (int i = 0; i < new_parent->recursive_quiesce_counter; i++) {
        bdrv_do_drained_begin(child->bs, true, child, false, true);
    }
}

void bdrv_unapply_subtree_drain(BdrvChild* child, BlockNode* old_parent) {
    std::atomic<int> drained_end_counter{0};
    for (int i = 0; i < old_parent->recursive_quiesce_counter; i++) {
        bdrv_do_drained_end(child->bs, true, child, false, &drained_end_counter);
    }
    wait_for_counter(child->bs, &drained_end_counter);
}

void bdrv_drain_node(BlockNode* bs) {
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

void bdrv_drain_all_begin() {
    assert(zova_in_main_thread());
    if (zova_in_coroutine()) {
        bdrv_co_yield_to_drain(nullptr, true, false, nullptr, true, true, nullptr);
        return;
    }
    // Record and replay decide the order of completions: the log is not to be waited for here.
    if (block_replay_hooks.events_queued()) {
        return;
    }
    assert(bdrv_drain_all_count < INT_MAX);
    bdrv_drain_all_count++;
    // Every node is quiesced by itself and tells all its parents, nodes included, so that an edge made
    // during the section knows as many sections of its child as there are, and is told the ends of them all.
    for (BlockNode* bs : all_nodes_now()) {
        with_node_context(bs, [bs] { bdrv_do_drained_begin(bs, false, nullptr, false, false); });
    }
    // One wait for all of them.
    aio_wait_while(nullptr, [] { return bdrv_drain_all_poll(); });
    for (BlockNode* bs = bdrv_next_all_states(nullptr); bs; bs = bdrv_next_all_states(bs)) {
        bdrv_drain_assert_idle(bs);
    }
}

void bdrv_drain_all_end() {
    assert(zova_in_main_thread());
    if (block_replay_hooks.events_queued()) {
        return;
    }
    std::atomic<int> drained_end_counter{0};
    for (BlockNode* bs : all_nodes_now()) {
        with_node_context(bs, [&] { bdrv_do_drained_end(bs, false, nullptr, false, &drained_end_counter); });
    }
    aio_wait_while(nullptr, [&drained_end_counter] { return drained_end_counter.load() > 0; });
    assert(bdrv_drain_all_count > 0);
    bdrv_drain_all_count--;
}

void bdrv_drain_all() {
    bdrv_drain_all_begin();
    bdrv_drain_all_end();
}

int bdrv_drain_all_sections() { return bdrv_drain_all_count; }

void bdrv_drain_all_end_quiesce(BlockNode* bs) {
    assert(zova_in_main_thread());
    assert(bs->quiesce_counter > 0);
    assert(!bs->refcnt);
    std::atomic<int> drained_end_counter{0};
    do {
        bdrv_do_drained_end(bs, false, nullptr, false, &drained_end_counter);
    } while (bs->quiesce_counter > 0);
    wait_for_counter(bs, &drained_end_counter);
}

void bdrv_drain_assert_idle(BlockNode* bs) {
    assert(bs->in_flight.load() == 0);
    for (BdrvChild* c : bs->children) {
        bdrv_drain_assert_idle(c->bs);
    }
}

BdrvSubtreeDrainedGuard::BdrvSubtreeDrainedGuard(BlockNode* bs) : bs_(bs) {
    bdrv_ref(bs_);
    bdrv_subtree_drained_begin(bs_);
}

BdrvSubtreeDrainedGuard::~BdrvSubtreeDrainedGuard() {
    bdrv_subtree_drained_end(bs_);
    bdrv_unref(bs_);
}

}  // namespace zova
