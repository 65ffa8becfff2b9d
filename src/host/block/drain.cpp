// Drained sections: a node, its subtree or every node is quiesced, its parents told to stop sending and its
// requests in flight waited for, until the section ends.

#include <algorithm>
#include <cassert>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "host/block/block.h"

namespace zova {
namespace {

// A parent's drain waits, and what runs meanwhile (a job that ends, say) may change the node's parents:
// after each one the list is walked again from its start.

void bdrv_parent_drained_begin(BlockNode* bs) {
    for (bool again = true; again;) {
        again = false;
        for (BdrvChild* c : bs->parents) {
            if (!c->quiesced_parent && c->child_class->drained_begin) {
                c->quiesced_parent = true;
                c->child_class->drained_begin(c);
                again = true;
                break;
            }
        }
    }
}

void bdrv_parent_drained_end(BlockNode* bs) {
    for (bool again = true; again;) {
        again = false;
        for (BdrvChild* c : bs->parents) {
            if (c->quiesced_parent) {
                c->quiesced_parent = false;
                if (c->child_class->drained_end) {
                    c->child_class->drained_end(c);
                }
                again = true;
                break;
            }
        }
    }
}

void drain_wait(BlockNode* bs) {
    AioContext* ctx = bs->aio_context;
    aio_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx, [bs] { return bdrv_drain_poll(bs); });
}

/// A coroutine may not poll: it leaves the drain to a bottom half and waits for it. The node counts the
/// coroutine as in flight until the bottom half runs, so that nobody sees it idle meanwhile.
template <class F>
void run_outside_coroutine(BlockNode* bs, F body) {
    ZovaCoroutine* self = zova_coroutine_self();
    bool done = false;
    bdrv_inc_in_flight(bs);
    aio_bh_schedule_once(
        zova_get_aio_context(),
        [&] {
            bdrv_dec_in_flight(bs);
            body();
            done = true;
            aio_co_resume(self);
        },
        "bdrv_co_yield_to_drain");
    while (!done) {
        zova_coroutine_yield();
    }
}

}  // namespace

void bdrv_inc_in_flight(BlockNode* bs) { bs->in_flight++; }

void bdrv_dec_in_flight(BlockNode* bs) {
    bs->in_flight--;
    aio_wait_wake_waiters();
}

bool bdrv_drain_poll(BlockNode* bs) {
    if (bs->in_flight > 0) {
        return true;
    }
    for (BdrvChild* c : bs->parents) {
        if (c->child_class->drained_poll && c->child_class->drained_poll(c)) {
            return true;
        }
    }
    return false;
}

void bdrv_drained_begin(BlockNode* bs) {
    if (zova_in_coroutine()) {
        run_outside_coroutine(bs, [bs] { bdrv_drained_begin(bs); });
        return;
    }
    // What runs while the section waits may drop the last reference held elsewhere: the node stays until
    // the wait is over. Not one that is being closed, which has none left.
    const bool hold = bs->refcnt > 0;
    if (hold) {
        bdrv_ref(bs);
    }
    if (bs->quiesce_counter++ == 0) {
        bdrv_parent_drained_begin(bs);
        if (bs->drv && bs->drv->bdrv_co_drain_begin) {
            bdrv_run_co(bs, [bs] { bs->drv->bdrv_co_drain_begin(bs); });
        }
    }
    drain_wait(bs);
    if (hold) {
        bdrv_unref(bs);
    }
}

void bdrv_drained_end(BlockNode* bs) {
    if (zova_in_coroutine()) {
        run_outside_coroutine(bs, [bs] { bdrv_drained_end(bs); });
        return;
    }
    assert(bs->quiesce_counter > 0);
    if (bs->quiesce_counter == 1) {
        if (bs->drv && bs->drv->bdrv_co_drain_end) {
            bdrv_run_co(bs, [bs] { bs->drv->bdrv_co_drain_end(bs); });
        }
        bdrv_parent_drained_end(bs);
    }
    bs->quiesce_counter--;
}

void bdrv_drain_all_begin() {
    assert(zova_in_main_thread());
    for (BlockNode* bs : std::vector<BlockNode*>(bdrv_all_nodes().begin(), bdrv_all_nodes().end())) {
        if (bs->parents.empty() || std::none_of(bs->parents.begin(), bs->parents.end(),
                                                [](BdrvChild* c) { return c->child_class->parent_is_bds; })) {
            bdrv_drained_begin(bs);
        }
    }
}

void bdrv_drain_all_end() {
    assert(zova_in_main_thread());
    for (BlockNode* bs : std::vector<BlockNode*>(bdrv_all_nodes().begin(), bdrv_all_nodes().end())) {
        if (bs->parents.empty() || std::none_of(bs->parents.begin(), bs->parents.end(),
                                                [](BdrvChild* c) { return c->child_class->parent_is_bds; })) {
            bdrv_drained_end(bs);
        }
    }
}

void bdrv_drain_all() {
    bdrv_drain_all_begin();
    bdrv_drain_all_end();
}

void bdrv_drain_node(BlockNode* bs) {
    bdrv_drained_begin(bs);
    bdrv_drained_end(bs);
}

void bdrv_drain_assert_idle(BlockNode* bs) {
    assert(bs->in_flight.load() == 0);
    for (BdrvChild* c : bs->children) {
        bdrv_drain_assert_idle(c->bs);
    }
}

namespace {

/// Every node at or below `bs`, each once, parents before children.
bool subtree_drain_poll(BlockNode* bs) {
    if (bdrv_drain_poll(bs)) {
        return true;
    }
    for (BdrvChild* c : bs->children) {
        if (subtree_drain_poll(c->bs)) {
            return true;
        }
    }
    return false;
}

/// Begins a section on `bs` and every node below it without waiting; the caller waits once for all.
void subtree_drained_begin_no_poll(BlockNode* bs) {
    bdrv_ref(bs);
    if (bs->quiesce_counter++ == 0) {
        bdrv_parent_drained_begin(bs);
        if (bs->drv && bs->drv->bdrv_co_drain_begin) {
            bdrv_run_co(bs, [bs] { bs->drv->bdrv_co_drain_begin(bs); });
        }
    }
    // Children attached while the section lasts inherit it.
    bs->recursive_quiesce_counter++;
    for (BdrvChild* c : std::vector<BdrvChild*>(bs->children)) {
        subtree_drained_begin_no_poll(c->bs);
    }
}

void subtree_drained_end_no_poll(BlockNode* bs) {
    assert(bs->recursive_quiesce_counter > 0);
    bs->recursive_quiesce_counter--;
    for (BdrvChild* c : std::vector<BdrvChild*>(bs->children)) {
        subtree_drained_end_no_poll(c->bs);
    }
    assert(bs->quiesce_counter > 0);
    if (bs->quiesce_counter == 1) {
        if (bs->drv && bs->drv->bdrv_co_drain_end) {
            bdrv_run_co(bs, [bs] { bs->drv->bdrv_co_drain_end(bs); });
        }
        bdrv_parent_drained_end(bs);
    }
    bs->quiesce_counter--;
    bdrv_unref(bs);
}

void subtree_drain_wait(BlockNode* bs) {
    AioContext* ctx = bs->aio_context;
    aio_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx, [bs] { return subtree_drain_poll(bs); });
}

}  // namespace

void bdrv_subtree_drained_begin(BlockNode* bs) {
    if (zova_in_coroutine()) {
        run_outside_coroutine(bs, [bs] { bdrv_subtree_drained_begin(bs); });
        return;
    }
    subtree_drained_begin_no_poll(bs);
    subtree_drain_wait(bs);
}

void bdrv_subtree_drained_end(BlockNode* bs) {
    if (zova_in_coroutine()) {
        run_outside_coroutine(bs, [bs] { bdrv_subtree_drained_end(bs); });
        return;
    }
    subtree_drained_end_no_poll(bs);
}

void bdrv_apply_subtree_drain(BdrvChild* child, BlockNode* new_parent) {
    for (int i = 0; i < new_parent->recursive_quiesce_counter; i++) {
        subtree_drained_begin_no_poll(child->bs);
    }
    if (new_parent->recursive_quiesce_counter > 0) {
        subtree_drain_wait(child->bs);
    }
}

void bdrv_unapply_subtree_drain(BdrvChild* child, BlockNode* old_parent) {
    for (int i = 0; i < old_parent->recursive_quiesce_counter; i++) {
        subtree_drained_end_no_poll(child->bs);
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
