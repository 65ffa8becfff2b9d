// Moving nodes between event-loop contexts, and activating and inactivating them around a migration.
//
// Connected nodes share one context, so a move takes the whole connected part of the graph along, and every
// parent must agree first. A move is a transaction: the parents are asked and every node is drained, and only
// then does anything switch.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/coroutine.h"
#include "base/util/transaction.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"

namespace zova {
namespace {

struct AioContextSwitch {
    AioContext* new_ctx;
    BlockNode* bs;
};

/// Tells each of the node's context notifiers that is not deleted, with `tell`; a notifier may remove itself or
/// another meanwhile, and those removed go once the walk is over.
template <class F>
void bdrv_tell_aio_notifiers(BlockNode* bs, F tell) {
    assert(!bs->walking_aio_notifiers);
    bs->walking_aio_notifiers = true;
    for (BdrvContextNotifier* ban : std::vector<BdrvContextNotifier*>(bs->aio_notifiers)) {
        if (!ban->deleted) {
            tell(ban);
        }
    }
    bs->walking_aio_notifiers = false;
    std::erase_if(bs->aio_notifiers, [](BdrvContextNotifier* ban) {
        if (ban->deleted) {
            delete ban;
            return true;
        }
        return false;
    });
}

void bdrv_detach_aio_context(BlockNode* bs) {
    bdrv_tell_aio_notifiers(bs, [](BdrvContextNotifier* ban) { ban->detach_aio_context(ban->opaque); });
    if (bs->drv && bs->drv->bdrv_detach_aio_context) {
        bs->drv->bdrv_detach_aio_context(bs);
    }
    // A drained node keeps the external handlers of its context off: that moves with it.
    if (bs->quiesce_counter > 0) {
        aio_enable_external(bs->aio_context);
    }
    if (bs->aio_context) {
        aio_context_remove_user(bs->aio_context);
    }
    bs->aio_context = nullptr;
}

void bdrv_attach_aio_context(BlockNode* bs, AioContext* new_context) {
    if (bs->quiesce_counter > 0) {
        aio_disable_external(new_context);
    }
    bs->aio_context = new_context;
    aio_context_add_user(new_context);
    if (bs->drv && bs->drv->bdrv_attach_aio_context) {
        bs->drv->bdrv_attach_aio_context(bs, new_context);
    }
    bdrv_tell_aio_notifiers(
        bs, [new_context](BdrvContextNotifier* ban) { ban->attached_aio_context(new_context, ban->opaque); });
}

void bdrv_aio_context_switch_commit(AioContextSwitch* state) {
    BlockNode* bs = state->bs;
    AioContext* old_context = bdrv_get_aio_context(bs);
    {
        // The old context is locked only while the node leaves it.
        const bool lock_old = old_context != zova_get_aio_context();
        if (lock_old) {
            aio_context_lock(old_context);
        }
        bdrv_detach_aio_context(bs);
        if (lock_old) {
            aio_context_unlock(old_context);
        }
    }
    bdrv_attach_aio_context(bs, state->new_ctx);
}

void bdrv_aio_context_switch_clean(AioContextSwitch* state) {
    bdrv_drained_end(state->bs);
    delete state;
}

const TranActionOps set_aio_context = {
    .commit = hook<bdrv_aio_context_switch_commit>,
    .clean = hook<bdrv_aio_context_switch_clean>,
};

bool bdrv_parent_change_aio_context(BdrvChild* c, AioContext* ctx, std::vector<BdrvChild*>* visited, Tran* tran,
                                    Error** errp) {
    if (std::find(visited->begin(), visited->end(), c) != visited->end()) {
        return true;
    }
    visited->push_back(c);
    if (!c->child_class->change_aio_ctx) {
        error_set_msg(errp, "Changing iothreads is not supported by %s", bdrv_child_user_desc(c).c_str());
        return false;
    }
    if (!c->child_class->change_aio_ctx(c, ctx, visited, tran, errp)) {
        // A parent that refuses says why.
        assert(!errp || *errp);
        return false;
    }
    return true;
}

/// Whether a node parent of `bs` is still active (or any, without `only_active`).
bool bdrv_has_bds_parent(const BlockNode* bs, bool only_active) {
    return std::any_of(bs->parents.begin(), bs->parents.end(), [only_active](BdrvChild* c) {
        return c->child_class->parent_is_bds &&
               (!only_active || !(static_cast<BlockNode*>(c->parent)->open_flags & BDRV_O_INACTIVE));
    });
}

int bdrv_inactivate_recurse(BlockNode* bs) {
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    // It will be reached from that parent.
    if (bdrv_has_bds_parent(bs, true)) {
        return 0;
    }
    // Reached through a second edge, or left so by an earlier attempt that failed further down: only its children
    // may still be active.
    if (!(bs->open_flags & BDRV_O_INACTIVE)) {
        if (bs->drv->bdrv_inactivate) {
            const int ret = bs->drv->bdrv_inactivate(bs);
            if (ret < 0) {
                return ret;
            }
        }
        for (BdrvChild* parent : bs->parents) {
            if (parent->child_class->inactivate) {
                const int ret = parent->child_class->inactivate(parent);
                if (ret < 0) {
                    return ret;
                }
            }
        }
        uint64_t cumulative_perms = 0;
        uint64_t cumulative_shared = 0;
        bdrv_get_cumulative_perm(bs, &cumulative_perms, &cumulative_shared);
        if (cumulative_perms & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) {
            // An inactive parent still wants to write.
            return -EPERM;
        }
        bs->open_flags |= BDRV_O_INACTIVE;
        // Only restrictions are loosened.
        bdrv_refresh_perms(bs, nullptr);
    }
    for (BdrvChild* child : bs->children) {
        const int ret = bdrv_inactivate_recurse(child->bs);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

}  // namespace

bool bdrv_child_change_aio_context(BdrvChild* c, AioContext* ctx, std::vector<BdrvChild*>* visited, Tran* tran,
                                   Error** errp) {
    if (std::find(visited->begin(), visited->end(), c) != visited->end()) {
        return true;
    }
    visited->push_back(c);
    return bdrv_change_aio_context(c->bs, ctx, visited, tran, errp);
}

bool bdrv_change_aio_context(BlockNode* bs, AioContext* ctx, std::vector<BdrvChild*>* visited, Tran* tran,
                             Error** errp) {
    assert(zova_in_main_thread());
    if (bdrv_get_aio_context(bs) == ctx) {
        return true;
    }
    // The parents answer before any child is visited.
    for (BdrvChild* c : std::vector<BdrvChild*>(bs->parents.begin(), bs->parents.end())) {
        if (!bdrv_parent_change_aio_context(c, ctx, visited, tran, errp)) {
            return false;
        }
    }
    for (BdrvChild* c : bs->children) {
        if (!bdrv_child_change_aio_context(c, ctx, visited, tran, errp)) {
            return false;
        }
    }
    bdrv_drained_begin(bs);
    tran_add(tran, &set_aio_context, new AioContextSwitch{ctx, bs});
    return true;
}

int bdrv_try_change_aio_context(BlockNode* bs, AioContext* ctx, BdrvChild* ignore_child, Error** errp) {
    assert(zova_in_main_thread());
    AioContext* old_context = bdrv_get_aio_context(bs);
    Tran tran;
    std::vector<BdrvChild*> visited;
    if (ignore_child) {
        visited.push_back(ignore_child);
    }
    if (!bdrv_change_aio_context(bs, ctx, &visited, &tran, errp)) {
        // Undrains what was drained; nothing has moved.
        tran_abort(&tran);
        return -EPERM;
    }
    // The switch happens under the new context's lock, with whatever hold the caller has on the old one given up
    // meanwhile (a command may hold it, or not, as for a job's target in an I/O thread).
    const AioContext* main_ctx = zova_get_aio_context();
    const int old_depth = old_context != main_ctx ? aio_context_unlock_all(old_context) : 0;
    if (ctx != main_ctx) {
        aio_context_lock(ctx);
    }
    tran_commit(&tran);
    if (ctx != main_ctx) {
        aio_context_unlock(ctx);
    }
    aio_context_relock(old_context, old_depth);
    return 0;
}

void bdrv_add_aio_context_notifier(BlockNode* bs, void (*attached_aio_context)(AioContext*, void*),
                                   void (*detach_aio_context)(void*), void* opaque) {
    auto* ban = new BdrvContextNotifier{attached_aio_context, detach_aio_context, opaque};
    bs->aio_notifiers.insert(bs->aio_notifiers.begin(), ban);
}

void bdrv_remove_aio_context_notifier(BlockNode* bs, void (*attached_aio_context)(AioContext*, void*),
                                      void (*detach_aio_context)(void*), void* opaque) {
    for (auto it = bs->aio_notifiers.begin(); it != bs->aio_notifiers.end(); ++it) {
        BdrvContextNotifier* ban = *it;
        if (ban->attached_aio_context == attached_aio_context && ban->detach_aio_context == detach_aio_context &&
            ban->opaque == opaque && !ban->deleted) {
            if (bs->walking_aio_notifiers) {
                ban->deleted = true;
            } else {
                bs->aio_notifiers.erase(it);
                delete ban;
            }
            return;
        }
    }
    abort();
}

void bdrv_co_lock(BlockNode* bs) {
    assert(zova_get_current_aio_context() == zova_get_aio_context());
    assert(zova_in_coroutine());
    if (bdrv_get_aio_context(bs) != zova_get_aio_context()) {
        aio_context_lock(bdrv_get_aio_context(bs));
    }
}

void bdrv_co_unlock(BlockNode* bs) {
    assert(zova_in_coroutine());
    if (bdrv_get_aio_context(bs) != zova_get_aio_context()) {
        aio_context_unlock(bdrv_get_aio_context(bs));
    }
}

AioContext* bdrv_co_enter_node_context(BlockNode* bs) {
    AioContext* old_ctx = zova_coroutine_get_aio_context(zova_coroutine_self());
    bdrv_in_flight_inc(bs);
    aio_co_move_self(bdrv_get_aio_context(bs));
    return old_ctx;
}

void bdrv_co_leave_node_context(BlockNode* bs, AioContext* old_ctx) {
    aio_co_move_self(old_ctx);
    bdrv_in_flight_dec(bs);
}

void bdrv_co_enter_in_context(BlockNode* bs, ZovaCoroutine* co) {
    aio_co_enter(bs ? bdrv_get_aio_context(bs) : zova_get_aio_context(), co);
}

int bdrv_co_invalidate_cache(BlockNode* bs, Error** errp) {
    assert(!(bs->open_flags & BDRV_O_INACTIVE));
    if (bs->drv && bs->drv->bdrv_co_invalidate_cache) {
        LocalError err;
        bs->drv->bdrv_co_invalidate_cache(bs, err.out());
        if (err) {
            err.forward(errp);
            return -EINVAL;
        }
    }
    return 0;
}

int bdrv_activate(BlockNode* bs, Error** errp) {
    assert(zova_in_main_thread());
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    for (BdrvChild* child : bs->children) {
        LocalError err;
        bdrv_activate(child->bs, err.out());
        if (err) {
            err.forward(errp);
            return -EINVAL;
        }
    }
    if (bs->open_flags & BDRV_O_INACTIVE) {
        bs->open_flags &= ~BDRV_O_INACTIVE;
        int ret = bdrv_refresh_perms(bs, errp);
        if (ret < 0) {
            bs->open_flags |= BDRV_O_INACTIVE;
            return ret;
        }
        ret = bdrv_invalidate_cache(bs, errp);
        if (ret < 0) {
            bs->open_flags |= BDRV_O_INACTIVE;
            return ret;
        }
        for (BdrvDirtyBitmap* bm : bs->dirty_bitmaps) {
            bdrv_dirty_bitmap_skip_store(bm, false);
        }
        ret = refresh_total_sectors(bs, bs->total_sectors);
        if (ret < 0) {
            bs->open_flags |= BDRV_O_INACTIVE;
            error_set_errno_msg(errp, -ret, "Could not refresh total sector count");
            return ret;
        }
    }
    for (BdrvChild* parent : std::vector<BdrvChild*>(bs->parents.begin(), bs->parents.end())) {
        if (parent->child_class->activate) {
            LocalError err;
            parent->child_class->activate(parent, err.out());
            if (err) {
                bs->open_flags |= BDRV_O_INACTIVE;
                err.forward(errp);
                return -EINVAL;
            }
        }
    }
    return 0;
}

/// Every root node: those behind backends, each once, then the monitor's own that no backend uses.
std::vector<BlockNode*> bdrv_root_nodes() {
    std::vector<BlockNode*> list;
    BdrvRootIterator it;
    for (BlockNode* bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        list.push_back(bs);
    }
    return list;
}

void bdrv_activate_all(Error** errp) {
    assert(zova_in_main_thread());
    BdrvRootIterator it;
    for (BlockNode* bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        int ret = 0;
        {
            AioContextGuard guard(bdrv_get_aio_context(bs));
            ret = bdrv_activate(bs, errp);
        }
        if (ret < 0) {
            bdrv_next_cleanup(&it);
            return;
        }
    }
}

int bdrv_inactivate_all() {
    assert(zova_in_main_thread());
    const std::vector<BlockNode*> roots = bdrv_root_nodes();
    std::vector<AioContext*> contexts;
    for (BlockNode* bs : roots) {
        AioContext* ctx = bdrv_get_aio_context(bs);
        if (std::find(contexts.begin(), contexts.end(), ctx) == contexts.end()) {
            contexts.push_back(ctx);
            aio_context_lock(ctx);
        }
    }
    int ret = 0;
    for (BlockNode* bs : roots) {
        // Nodes below others are reached through their parents.
        if (!bdrv_has_bds_parent(bs, false)) {
            ret = bdrv_inactivate_recurse(bs);
            if (ret < 0) {
                break;
            }
        }
    }
    for (AioContext* ctx : contexts) {
        aio_context_unlock(ctx);
    }
    return ret;
}

}  // namespace zova
