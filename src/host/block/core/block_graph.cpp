// The graph of block nodes: the edges from parents to children, the class of the edges whose parent is a node,
// and the permissions that each edge takes and shares, checked over the graph as a whole.

#include "host/block/core/block.h"

#include <algorithm>
#include <cerrno>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/trace/trace.h"
#include "base/util/format.h"
#include "base/util/transaction.h"
#include "host/block/core/block_backend.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(bdrv_attach_child, "parent %p child %p name \"%s\" perm 0x%lx shared 0x%lx");

BlockNode* parent_node(BdrvChild* c) { return static_cast<BlockNode*>(c->parent); }

std::string node_parent_desc(BdrvChild* c) { return string_printf("node '%s'", parent_node(c)->node_name.c_str()); }

// A drained node quiesces the nodes above it, which do not wait: the drain that began it waits for them all.
void node_child_drained_begin(BdrvChild* c) { bdrv_do_drained_begin_quiesce(parent_node(c), nullptr, false); }
void node_child_drained_end(BdrvChild* c, std::atomic<int>* drained_end_counter) {
    bdrv_drained_end_no_poll(parent_node(c), drained_end_counter);
}
bool node_child_drained_poll(BdrvChild* c) { return bdrv_drain_poll(parent_node(c), false, nullptr, false); }
AioContext* node_child_get_parent_aio_context(BdrvChild* c) { return bdrv_get_aio_context(parent_node(c)); }

bool node_child_change_aio_ctx(BdrvChild* c, AioContext* ctx, std::vector<BdrvChild*>* visited, Tran* tran,
                               Error** errp) {
    return bdrv_change_aio_context(parent_node(c), ctx, visited, tran, errp);
}

/// Intermediate nodes were dropped: a format parent records the new backing file in its image.
int bdrv_backing_update_filename(BdrvChild* c, BlockNode* base, const char* filename, Error** errp) {
    if (!(c->role & BDRV_CHILD_COW)) {
        return 0;
    }
    BlockNode* parent = parent_node(c);
    const bool read_only = !(parent->open_flags & BDRV_O_RDWR);
    if (read_only) {
        const int ret = bdrv_reopen_set_read_only(parent, false, errp);
        if (ret < 0) {
            return ret;
        }
    }
    const int ret = bdrv_change_backing_file(parent, filename, base->drv ? base->drv->format_name : "", false);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not update backing file link");
    }
    if (read_only) {
        bdrv_reopen_set_read_only(parent, true, nullptr);
    }
    return ret;
}

int node_child_inactivate(BdrvChild* c) {
    assert(parent_node(c)->open_flags & BDRV_O_INACTIVE);
    return 0;
}

/// Frees an edge that leads nowhere any more and that no parent lists.
void bdrv_child_free(BdrvChild* child) {
    assert(!child->bs);
    assert(!child->next.linked());
    delete child;
}

/// Whether the parent of `b` may take what it takes while the parent of `a` uses the same node.
bool bdrv_a_allow_b(BdrvChild* a, BdrvChild* b, Error** errp) {
    assert(a->bs);
    assert(a->bs == b->bs);
    const uint64_t conflict = b->perm & ~a->shared_perm;
    if (!conflict) {
        return true;
    }
    const char* name = a->bs->node_name.c_str();
    error_set_msg(errp,
                  "Permission conflict on node '%s': permissions '%s' are both required by %s (uses node '%s' as '%s' "
                  "child) and unshared by %s (uses node '%s' as '%s' child).",
                  name, bdrv_perm_text(conflict).c_str(), bdrv_child_user_desc(b).c_str(), name, b->name.c_str(),
                  bdrv_child_user_desc(a).c_str(), name, a->name.c_str());
    return false;
}

/// True, with the first pair that disagrees, when two parents of `bs` cannot both have what they take.
bool bdrv_parent_perms_conflict(BlockNode* bs, Error** errp) {
    for (BdrvChild* a : bs->parents) {
        for (BdrvChild* b : bs->parents) {
            if (a != b && !bdrv_a_allow_b(a, b, errp)) {
                return true;
            }
        }
    }
    return false;
}

struct BdrvChildSetPermState {
    BdrvChild* child;
    uint64_t old_perm;
    uint64_t old_shared_perm;
};

void bdrv_child_set_perm_abort(BdrvChildSetPermState* s) {
    s->child->perm = s->old_perm;
    s->child->shared_perm = s->old_shared_perm;
}

constexpr TranActionOps bdrv_child_set_perm_drv{
    .abort = hook<bdrv_child_set_perm_abort>,
    .clean = hook<tran_delete<BdrvChildSetPermState>>,
};

// A driver checks each proposed state and then learns whether it holds: exactly one of the two below.
void bdrv_drv_set_perm_commit(BlockNode* bs) {
    if (bs->drv && bs->drv->bdrv_set_perm) {
        uint64_t perm = 0;
        uint64_t shared = 0;
        bdrv_get_cumulative_perm(bs, &perm, &shared);
        bs->drv->bdrv_set_perm(bs, perm, shared);
    }
}

void bdrv_drv_set_perm_abort(BlockNode* bs) {
    if (bs->drv && bs->drv->bdrv_abort_perm_update) {
        bs->drv->bdrv_abort_perm_update(bs);
    }
}

constexpr TranActionOps bdrv_drv_set_perm_drv{.abort = hook<bdrv_drv_set_perm_abort>,
                                              .commit = hook<bdrv_drv_set_perm_commit>};

int bdrv_drv_set_perm(BlockNode* bs, uint64_t perm, uint64_t shared, Tran* tran, Error** errp) {
    if (!bs->drv) {
        return 0;
    }
    if (bs->drv->bdrv_check_perm) {
        const int ret = bs->drv->bdrv_check_perm(bs, perm, shared, errp);
        if (ret < 0) {
            return ret;
        }
    }
    tran_add(tran, &bdrv_drv_set_perm_drv, bs);
    return 0;
}

/// Checks what the parents of `bs` take against the node, asks its driver, and stores on each child edge what
/// the node then takes there.
int bdrv_node_refresh_perm(BlockNode* bs, BlockReopenQueue* q, Tran* tran, Error** errp) {
    uint64_t cumulative_perms = 0;
    uint64_t cumulative_shared = BLK_PERM_ALL;
    bdrv_get_cumulative_perm(bs, &cumulative_perms, &cumulative_shared);
    const bool writes = cumulative_perms & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED);
    const int flags = bdrv_reopen_get_flags(q, bs);
    if (writes && (!(flags & BDRV_O_RDWR) || (flags & BDRV_O_INACTIVE))) {
        if (!bdrv_is_writable(bs)) {
            error_set_msg(errp, "Block node is read-only");
        } else {
            error_set_msg(errp, "Read-only block node '%s' cannot support read-write users", bs->node_name.c_str());
        }
        return -EPERM;
    }
    // A write that is padded to the alignment would otherwise grow the image.
    if (writes && !(cumulative_perms & BLK_PERM_RESIZE) && bs->bl.request_alignment > 1 &&
        (bs->total_sectors * BDRV_SECTOR_SIZE) % bs->bl.request_alignment) {
        error_set_msg(errp, "Cannot get 'write' permission without 'resize': Image size is not a multiple of request "
                            "alignment");
        return -EPERM;
    }
    if (!bs->drv) {
        return 0;
    }
    const int ret = bdrv_drv_set_perm(bs, cumulative_perms, cumulative_shared, tran, errp);
    if (ret < 0) {
        return ret;
    }
    for (BdrvChild* c : bs->children) {
        uint64_t nperm = 0;
        uint64_t nshared = BLK_PERM_ALL;
        bdrv_child_perm(bs, c->bs, c, c->role, q, cumulative_perms, cumulative_shared, &nperm, &nshared);
        bdrv_child_set_perm(c, nperm, nshared, tran);
    }
    return 0;
}

/// Commits a transaction that went well, aborts one that did not, and passes the result on.
int tran_finish(Tran* tran, int ret) {
    if (ret < 0) {
        tran_abort(tran);
    } else {
        tran_commit(tran);
    }
    return ret;
}

}  // namespace

void bdrv_child_set_perm(BdrvChild* c, uint64_t perm, uint64_t shared, Tran* tran) {
    tran_add(tran, &bdrv_child_set_perm_drv, new BdrvChildSetPermState{c, c->perm, c->shared_perm});
    c->perm = perm;
    c->shared_perm = shared;
}

std::vector<BlockNode*> bdrv_topological_dfs(std::vector<BlockNode*> list, std::vector<BlockNode*>* found,
                                             BlockNode* bs) {
    std::vector<BlockNode*> local;
    if (!found) {
        assert(list.empty());
        found = &local;
    }
    if (std::find(found->begin(), found->end(), bs) != found->end()) {
        return list;
    }
    found->push_back(bs);
    for (BdrvChild* c : bs->children) {
        list = bdrv_topological_dfs(std::move(list), found, c->bs);
    }
    list.insert(list.begin(), bs);
    return list;
}

int bdrv_list_refresh_perms(std::span<BlockNode* const> list, BlockReopenQueue* q, Tran* tran, Error** errp) {
    assert(zova_in_main_thread());
    for (BlockNode* bs : list) {
        if (bdrv_parent_perms_conflict(bs, errp)) {
            return -EINVAL;
        }
        const int ret = bdrv_node_refresh_perm(bs, q, tran, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int bdrv_refresh_perms(BlockNode* bs, Error** errp) {
    assert(zova_in_main_thread());
    Tran tran;
    const std::vector<BlockNode*> list = bdrv_topological_dfs({}, nullptr, bs);
    return tran_finish(&tran, bdrv_list_refresh_perms(list, nullptr, &tran, errp));
}

int bdrv_refresh_perms_list(std::span<BlockNode* const> nodes, BlockReopenQueue* q, Error** errp) {
    assert(zova_in_main_thread());
    Tran tran;
    std::vector<BlockNode*> found;
    std::vector<BlockNode*> list;
    for (BlockNode* bs : nodes) {
        list = bdrv_topological_dfs(std::move(list), &found, bs);
    }
    return tran_finish(&tran, bdrv_list_refresh_perms(list, q, &tran, errp));
}

std::string bdrv_child_user_desc(BdrvChild* c) { return c->child_class->get_parent_desc(c); }

namespace {

/// Whether `bs` is `child` or lies below it.
bool bdrv_subtree_contains(BlockNode* child, BlockNode* bs) {
    if (child == bs) {
        return true;
    }
    return std::any_of(child->children.begin(), child->children.end(),
                       [bs](BdrvChild* c) { return bdrv_subtree_contains(c->bs, bs); });
}

/// Checks the role bits of an edge to a node parent, as the rest of the layer assumes them.
void check_child_role(unsigned role) {
    if (role & BDRV_CHILD_COW) {
        assert(!(role & (BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY | BDRV_CHILD_DATA | BDRV_CHILD_METADATA)));
    }
    // A raw format without a window passes its child's data on as a filter does.
    if (role & BDRV_CHILD_FILTERED) {
        assert(role & BDRV_CHILD_PRIMARY);
    }
}

/// Blocks what may not be done to a new backing node while its parent uses it.
void bdrv_backing_attach(BdrvChild* c) {
    BlockNode* parent = parent_node(c);
    assert(!parent->backing_blocker);
    error_set_msg(&parent->backing_blocker, "node is used as backing hd of '%s'", bdrv_get_device_or_node_name(parent));
    bdrv_refresh_filename(c->bs);
    parent->open_flags &= ~BDRV_O_NO_BACKING;
    // Jobs that read the chain or write into its base may still use the node.
    bdrv_op_block_all(c->bs, parent->backing_blocker);
    for (BlockOpType op : {BLOCK_OP_TYPE_COMMIT_TARGET, BLOCK_OP_TYPE_STREAM, BLOCK_OP_TYPE_BACKUP_SOURCE,
                           BLOCK_OP_TYPE_BACKUP_TARGET}) {
        bdrv_op_unblock(c->bs, op, parent->backing_blocker);
    }
}

void bdrv_backing_detach(BdrvChild* c) {
    BlockNode* parent = parent_node(c);
    assert(parent->backing_blocker);
    bdrv_op_unblock_all(c->bs, parent->backing_blocker);
    error_destroy(std::exchange(parent->backing_blocker, nullptr));
}

/// Links a new edge of a node parent into the parent's lists.
void bdrv_child_cb_attach(BdrvChild* c) {
    BlockNode* bs = parent_node(c);
    bs->children.push_front(c);
    if ((bs->drv && bs->drv->is_filter) || (c->role & BDRV_CHILD_FILTERED)) {
        assert(!(c->role & BDRV_CHILD_COW));
        if (c->role & BDRV_CHILD_PRIMARY) {
            assert(c->role & BDRV_CHILD_FILTERED);
            assert(!bs->backing && !bs->file);
            if (bs->drv && bs->drv->filtered_child_is_backing) {
                bs->backing = c;
            } else {
                bs->file = c;
            }
        }
    } else if (c->role & BDRV_CHILD_COW) {
        assert(!bs->drv || bs->drv->supports_backing);
        assert(!(c->role & BDRV_CHILD_PRIMARY));
        assert(!bs->backing);
        bs->backing = c;
        bdrv_backing_attach(c);
    } else if (c->role & BDRV_CHILD_PRIMARY) {
        assert(!bs->file);
        bs->file = c;
    }
    bdrv_apply_subtree_drain(c, bs);
}

void bdrv_child_cb_detach(BdrvChild* c) {
    BlockNode* bs = parent_node(c);
    if (c->role & BDRV_CHILD_COW) {
        bdrv_backing_detach(c);
    }
    bdrv_unapply_subtree_drain(c, bs);
    bs->children.remove(c);
    if (c == bs->backing) {
        assert(c != bs->file);
        bs->backing = nullptr;
    } else if (c == bs->file) {
        bs->file = nullptr;
    }
}

struct BdrvSetInheritsFromState {
    BlockNode* bs;
    BlockNode* old_inherits_from;
};

void bdrv_set_inherits_from_abort(BdrvSetInheritsFromState* s) { s->bs->inherits_from = s->old_inherits_from; }

constexpr TranActionOps bdrv_set_inherits_from_drv{
    .abort = hook<bdrv_set_inherits_from_abort>,
    .clean = hook<tran_delete<BdrvSetInheritsFromState>>,
};

/// Sets what `bs` inherits its options from; with a transaction, its abort puts the old value back.
void bdrv_set_inherits_from(BlockNode* bs, BlockNode* new_inherits_from, Tran* tran) {
    if (tran) {
        tran_add(tran, &bdrv_set_inherits_from_drv, new BdrvSetInheritsFromState{bs, bs->inherits_from});
    }
    bs->inherits_from = new_inherits_from;
}

/// The nodes below `c` stop inheriting from `root`, which lets go of them, unless another of its edges
/// still leads there.
void bdrv_clear_inherits_from(BlockNode* root, BdrvChild* c, Tran* tran) {
    if (c->bs->inherits_from == root) {
        const bool other_edge = std::any_of(root->children.begin(), root->children.end(),
                                            [c](BdrvChild* other) { return other != c && other->bs == c->bs; });
        if (!other_edge) {
            bdrv_set_inherits_from(c->bs, nullptr, tran);
        }
    }
    for (BdrvChild* grandchild : c->bs->children) {
        bdrv_clear_inherits_from(root, grandchild, tran);
    }
}

}  // namespace

const BdrvChildClass child_of_node{
    .parent_is_bds = true,
    .inherit_options = bdrv_inherited_options,
    .get_parent_desc = node_parent_desc,
    .inactivate = node_child_inactivate,
    .attach = bdrv_child_cb_attach,
    .detach = bdrv_child_cb_detach,
    .update_filename = bdrv_backing_update_filename,
    .change_aio_ctx = node_child_change_aio_ctx,
    .get_parent_aio_context = node_child_get_parent_aio_context,
    .drained_begin = node_child_drained_begin,
    .drained_end = node_child_drained_end,
    .drained_poll = node_child_drained_poll,
};

std::string bdrv_perm_text(uint64_t perm) {
    static constexpr struct {
        uint64_t perm;
        const char* name;
    } names[] = {
        {BLK_PERM_CONSISTENT_READ, "consistent read"},
        {BLK_PERM_WRITE, "write"},
        {BLK_PERM_WRITE_UNCHANGED, "write unchanged"},
        {BLK_PERM_RESIZE, "resize"},
    };
    std::string result;
    for (const auto& entry : names) {
        if (perm & entry.perm) {
            result += result.empty() ? "" : ", ";
            result += entry.name;
        }
    }
    return result;
}

void bdrv_filter_default_perms(BlockNode*, BdrvChild*, unsigned, BlockReopenQueue*, uint64_t perm, uint64_t shared,
                               uint64_t* nperm, uint64_t* nshared) {
    *nperm = perm & BLK_PERM_ALL;
    *nshared = shared & BLK_PERM_ALL;
}

namespace {

/// A backing file is only read; others may write it only while the parents let others write.
void bdrv_default_perms_for_cow(BlockNode* bs, unsigned role, uint64_t perm, uint64_t shared, uint64_t* nperm,
                                uint64_t* nshared) {
    assert(!(role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA)));
    *nperm = perm & BLK_PERM_CONSISTENT_READ;
    if ((shared & BLK_PERM_WRITE) || (bs->open_flags & BDRV_O_INACTIVE)) {
        *nshared = BLK_PERM_ALL;
    } else {
        *nshared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED;
    }
}

void bdrv_default_perms_for_storage(BlockNode* bs, unsigned role, BlockReopenQueue* reopen_queue, uint64_t perm,
                                    uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    assert(role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA));
    const int flags = bdrv_reopen_get_flags(reopen_queue, bs);
    perm &= BLK_PERM_ALL;
    shared &= BLK_PERM_ALL;
    if (role & BDRV_CHILD_METADATA) {
        // A format reads its metadata, writes it when it may write at all (not while a migration's source still
        // owns the image), and lets nobody else change it.
        if ((flags & BDRV_O_RDWR) && !(flags & BDRV_O_INACTIVE)) {
            perm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        if (!(flags & BDRV_O_NO_IO)) {
            perm |= BLK_PERM_CONSISTENT_READ;
        }
        shared &= ~(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    }
    if (role & BDRV_CHILD_DATA) {
        // Guest data moves about inside the file, so an unchanged guest write may still change it.
        shared &= ~BLK_PERM_RESIZE;
        if (perm & BLK_PERM_WRITE_UNCHANGED) {
            perm |= BLK_PERM_WRITE;
        }
        if (perm & BLK_PERM_WRITE) {
            perm |= BLK_PERM_RESIZE;
        }
    }
    if (bs->open_flags & BDRV_O_INACTIVE) {
        shared |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
    }
    *nperm = perm;
    *nshared = shared;
}

}  // namespace

void bdrv_default_perms(BlockNode* bs, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue, uint64_t perm,
                        uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    if (role & BDRV_CHILD_FILTERED) {
        assert(!(role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_COW)));
        bdrv_filter_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    } else if (role & BDRV_CHILD_COW) {
        bdrv_default_perms_for_cow(bs, role, perm, shared, nperm, nshared);
    } else {
        bdrv_default_perms_for_storage(bs, role, reopen_queue, perm, shared, nperm, nshared);
    }
}

/// What `bs` takes on its child `child_bs` through `c` (none while the edge is being made).
void bdrv_child_perm(BlockNode* bs, BlockNode* child_bs, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue,
                     uint64_t parent_perm, uint64_t parent_shared, uint64_t* nperm, uint64_t* nshared) {
    if (bs->drv && bs->drv->bdrv_child_perm) {
        bs->drv->bdrv_child_perm(bs, c, role, reopen_queue, parent_perm, parent_shared, nperm, nshared);
    } else {
        bdrv_default_perms(bs, c, role, reopen_queue, parent_perm, parent_shared, nperm, nshared);
    }
    if (child_bs && child_bs->force_share) {
        *nshared = BLK_PERM_ALL;
    }
}

void bdrv_get_cumulative_perm(const BlockNode* bs, uint64_t* perm, uint64_t* shared_perm) {
    *perm = 0;
    *shared_perm = BLK_PERM_ALL;
    for (const BdrvChild* c : bs->parents) {
        *perm |= c->perm;
        *shared_perm &= c->shared_perm;
    }
}

namespace {

/// Makes the parent's side of `c` follow its child into `ctx`, as a transaction of its own.
bool bdrv_parent_follow_child(BdrvChild* c, AioContext* ctx) {
    Tran tran;
    std::vector<BdrvChild*> visited{c};
    if (!c->child_class->change_aio_ctx(c, ctx, &visited, &tran, nullptr)) {
        tran_abort(&tran);
        return false;
    }
    const bool lock = ctx != zova_get_aio_context();
    if (lock) {
        aio_context_lock(ctx);
    }
    tran_commit(&tran);
    if (lock) {
        aio_context_unlock(ctx);
    }
    return true;
}

/// Moves `bs` and what is attached to it into `ctx`, holding the lock of the context that it leaves.
int bdrv_move_node_context(BlockNode* bs, AioContext* ctx, Error** errp) {
    AioContext* old_ctx = bdrv_get_aio_context(bs);
    const bool lock = old_ctx != zova_get_aio_context();
    if (lock) {
        aio_context_lock(old_ctx);
    }
    const int ret = bdrv_try_change_aio_context(bs, ctx, nullptr, errp);
    if (lock) {
        aio_context_unlock(old_ctx);
    }
    return ret;
}

/// A new edge, and the contexts that its parent and child had before they were brought into one.
struct BdrvAttachChildCommonState {
    BdrvChild* child;
    AioContext* old_parent_ctx;
    AioContext* old_child_ctx;
};

void bdrv_attach_child_common_abort(BdrvAttachChildCommonState* s) {
    BdrvChild* c = s->child;
    BlockNode* bs = c->bs;
    bdrv_replace_child_noperm(c, nullptr);
    if (bdrv_get_aio_context(bs) != s->old_child_ctx) {
        const int ret = bdrv_move_node_context(bs, s->old_child_ctx, &error_abort);
        assert(ret == 0);
    }
    if (c->child_class->get_parent_aio_context(c) != s->old_parent_ctx) {
        const bool ret = bdrv_parent_follow_child(c, s->old_parent_ctx);
        assert(ret == true);
    }
    bdrv_unref(bs);
    bdrv_child_free(c);
}

constexpr TranActionOps bdrv_attach_child_common_drv{
    .abort = hook<bdrv_attach_child_common_abort>,
    .clean = hook<tran_delete<BdrvAttachChildCommonState>>,
};

/// Makes an edge from `parent` to `child_bs`, taking a reference to the node: as an action of `tran`, whose
/// abort takes the edge away and puts the parent and the child back into the contexts they had.
BdrvChild* bdrv_attach_child_common(BlockNode* child_bs, const char* child_name, const BdrvChildClass* child_class,
                                    unsigned role, uint64_t perm, uint64_t shared_perm, void* parent, Tran* tran,
                                    Error** errp) {
    assert(child_class->get_parent_desc);
    assert(child_class->get_parent_aio_context);
    trace_bdrv_attach_child(parent, child_bs, child_name, perm, shared_perm);
    auto* c = new BdrvChild{.name = child_name,
                            .child_class = child_class,
                            .role = role,
                            .parent = parent,
                            .perm = perm,
                            .shared_perm = shared_perm};
    // A parent and its child share one context. The child and what is attached to it go into the parent's;
    // where one of those cannot follow, the parent goes into the child's. The first error is the one
    // reported when neither can.
    AioContext* parent_ctx = child_class->get_parent_aio_context(c);
    AioContext* child_ctx = bdrv_get_aio_context(child_bs);
    if (parent_ctx != child_ctx) {
        LocalError err;
        if (bdrv_move_node_context(child_bs, parent_ctx, err.out()) < 0 &&
            !(child_class->change_aio_ctx && bdrv_parent_follow_child(c, child_ctx))) {
            err.forward(errp);
            bdrv_child_free(c);
            return nullptr;
        }
    }
    bdrv_ref(child_bs);
    bdrv_replace_child_noperm(c, child_bs);
    tran_add(tran, &bdrv_attach_child_common_drv, new BdrvAttachChildCommonState{c, parent_ctx, child_ctx});
    return c;
}

/// An edge moved to another node, with the reference that it held on the old one until the change is final.
struct BdrvReplaceChildState {
    BdrvChild* child;
    BlockNode* old_bs;
};

void bdrv_replace_child_commit(BdrvReplaceChildState* s) {
    if (s->old_bs) {
        bdrv_unref(s->old_bs);
    }
}

void bdrv_replace_child_abort(BdrvReplaceChildState* s) {
    BlockNode* new_bs = s->child->bs;
    bdrv_replace_child_noperm(s->child, s->old_bs);
    if (new_bs) {
        bdrv_unref(new_bs);
    }
}

constexpr TranActionOps bdrv_replace_child_drv{
    .abort = hook<bdrv_replace_child_abort>,
    .commit = hook<bdrv_replace_child_commit>,
    .clean = hook<tran_delete<BdrvReplaceChildState>>,
};

/// The edge was taken out of the graph when the action was added; it goes for good.
void bdrv_remove_child_commit(BdrvChild* child) { bdrv_child_free(child); }

constexpr TranActionOps bdrv_remove_child_drv{.commit = hook<bdrv_remove_child_commit>};

/// Whether the edge `c` is one of those below `to`: moving it there would make a loop.
bool edge_below(BlockNode* to, const BdrvChild* c) {
    std::vector<BlockNode*> queue{to};
    for (size_t i = 0; i < queue.size(); i++) {
        for (BdrvChild* edge : queue[i]->children) {
            if (edge == c) {
                return true;
            }
            if (std::find(queue.begin(), queue.end(), edge->bs) == queue.end()) {
                queue.push_back(edge->bs);
            }
        }
    }
    return false;
}

/// Whether the parent of `c` moves with the others when its node is replaced by `to`.
bool bdrv_child_may_follow(BdrvChild* c, BlockNode* to) {
    return !c->child_class->stay_at_node && !(to && edge_below(to, c));
}

}  // namespace

void bdrv_replace_child_in_tran(BdrvChild* c, BlockNode* new_bs, Tran* tran) {
    tran_add(tran, &bdrv_replace_child_drv, new BdrvReplaceChildState{c, c->bs});
    if (new_bs) {
        bdrv_ref(new_bs);
    }
    bdrv_replace_child_noperm(c, new_bs);
}

void bdrv_remove_child_in_tran(BdrvChild* c, Tran* tran) {
    if (c->bs) {
        bdrv_replace_child_in_tran(c, nullptr, tran);
    }
    tran_add(tran, &bdrv_remove_child_drv, c);
}

BdrvChild* bdrv_root_attach_child(BlockNode* child_bs, const char* child_name, const BdrvChildClass* child_class,
                                  unsigned role, uint64_t perm, uint64_t shared_perm, void* parent, Error** errp) {
    assert(zova_in_main_thread());
    Tran tran;
    BdrvChild* c =
        bdrv_attach_child_common(child_bs, child_name, child_class, role, perm, shared_perm, parent, &tran, errp);
    const int ret = c ? bdrv_refresh_perms(child_bs, errp) : -EINVAL;
    tran_finish(&tran, ret);
    bdrv_unref(child_bs);
    return ret < 0 ? nullptr : c;
}

BdrvChild* bdrv_attach_child(BlockNode* parent_bs, BlockNode* child_bs, const char* child_name,
                             const BdrvChildClass* child_class, unsigned role, Error** errp) {
    assert(zova_in_main_thread());
    Tran tran;
    BdrvChild* c = bdrv_attach_child_noperm(parent_bs, child_bs, child_name, child_class, role, &tran, errp);
    const int ret = c ? bdrv_refresh_perms(parent_bs, errp) : -EINVAL;
    tran_finish(&tran, ret);
    bdrv_unref(child_bs);
    return ret < 0 ? nullptr : c;
}

BdrvChild* bdrv_attach_child_noperm(BlockNode* parent_bs, BlockNode* child_bs, const char* child_name,
                                    const BdrvChildClass* child_class, unsigned role, Tran* tran, Error** errp) {
    assert(zova_in_main_thread());
    assert(parent_bs->drv);
    if (bdrv_subtree_contains(child_bs, parent_bs)) {
        error_set_msg(errp, "Making '%s' a %s child of '%s' would create a cycle", child_bs->node_name.c_str(),
                      child_name, parent_bs->node_name.c_str());
        return nullptr;
    }
    check_child_role(role);
    uint64_t parent_perm = 0;
    uint64_t parent_shared = BLK_PERM_ALL;
    bdrv_get_cumulative_perm(parent_bs, &parent_perm, &parent_shared);
    uint64_t perm = 0;
    uint64_t shared = BLK_PERM_ALL;
    bdrv_child_perm(parent_bs, child_bs, nullptr, role, nullptr, parent_perm, parent_shared, &perm, &shared);
    return bdrv_attach_child_common(child_bs, child_name, child_class, role, perm, shared, parent_bs, tran, errp);
}

void bdrv_root_unref_child(BdrvChild* child) {
    assert(zova_in_main_thread());
    BlockNode* bs = child->bs;
    // An edge whose node was dropped from under it (a filter of nothing) has nothing to let go of.
    if (bs) {
        bdrv_replace_child_noperm(child, nullptr);
    }
    bdrv_child_free(child);
    if (bs) {
        // Taking less cannot conflict.
        bdrv_refresh_perms(bs, nullptr);
        // A node that its last user held in another thread goes back to the main loop, unless others keep it
        // there.
        if (bdrv_get_aio_context(bs) != zova_get_aio_context()) {
            bdrv_move_node_context(bs, zova_get_aio_context(), nullptr);
        }
        bdrv_unref(bs);
    }
}

void bdrv_unref_child(BlockNode* parent, BdrvChild* child) {
    if (!child) {
        return;
    }
    bdrv_clear_inherits_from(parent, child, nullptr);
    bdrv_root_unref_child(child);
}

void bdrv_replace_child_noperm(BdrvChild* c, BlockNode* new_bs) {
    assert(!c->frozen);
    BlockNode* old_bs = c->bs;
    assert(old_bs != new_bs);
    assert(!old_bs || !new_bs || bdrv_get_aio_context(old_bs) == bdrv_get_aio_context(new_bs));
    // The parent knows of each drained section of the node it uses: those of the new node begin before it
    // reaches the node, those that only the old one had end once it has left.
    const int new_bs_quiesce_counter = new_bs ? new_bs->quiesce_counter.load() : 0;
    int drain_balance = new_bs_quiesce_counter - c->parent_quiesce_counter;
    // Every parent is counted, also one that has nothing to do when told: the section's end counts it down.
    for (; drain_balance > 0; drain_balance--) {
        bdrv_parent_drained_begin_single(c, false);
    }
    // The parent's plugs along the edge go with it: the new node has them before the old one lets them go, so
    // that a node below both stays plugged throughout.
    const unsigned plugs = c->plugs.load();
    for (unsigned i = 0; new_bs && i < plugs; i++) {
        bdrv_io_plug(new_bs);
    }
    if (old_bs) {
        if (c->child_class->detach) {
            c->child_class->detach(c);
        }
        old_bs->parents.remove(c);
    }
    c->bs = new_bs;
    for (unsigned i = 0; old_bs && i < plugs; i++) {
        bdrv_io_unplug(old_bs);
    }
    if (new_bs) {
        new_bs->parents.push_front(c);
        // Telling the parent may have run other work, which can only have ended sections of the node.
        assert(new_bs->quiesce_counter <= new_bs_quiesce_counter);
        drain_balance += new_bs->quiesce_counter - new_bs_quiesce_counter;
        if (c->child_class->attach) {
            c->child_class->attach(c);
        }
    }
    for (; drain_balance < 0; drain_balance++) {
        bdrv_parent_drained_end_single(c);
    }
    // A wait that holds the machine with the limits of the throttle filters below a drive suspended must not be
    // held by one that came below it now.
    if (new_bs) {
        blk_io_limits_holds_follow_graph();
    }
}

int bdrv_child_try_set_perm(BdrvChild* c, uint64_t perm, uint64_t shared, Error** errp) {
    assert(zova_in_main_thread());
    Tran tran;
    bdrv_child_set_perm(c, perm, shared, &tran);
    LocalError err;
    const int ret = tran_finish(&tran, bdrv_refresh_perms(c->bs, err.out()));
    if (ret < 0) {
        // Asking for less, or sharing more, cannot be refused: only a refresh elsewhere below failed.
        if ((perm & ~c->perm) || (c->shared_perm & ~shared)) {
            err.forward(errp);
            return ret;
        }
        return 0;
    }
    return 0;
}

int bdrv_child_refresh_perms(BlockNode* bs, BdrvChild* c, Error** errp) {
    uint64_t parent_perms = 0;
    uint64_t parent_shared = BLK_PERM_ALL;
    bdrv_get_cumulative_perm(bs, &parent_perms, &parent_shared);
    uint64_t perms = 0;
    uint64_t shared = BLK_PERM_ALL;
    bdrv_child_perm(bs, c->bs, c, c->role, nullptr, parent_perms, parent_shared, &perms, &shared);
    return bdrv_child_try_set_perm(c, perms, shared, errp);
}

uint64_t bdrv_zapi_perm_to_blk_perm(BlockPermission zapi_perm) {
    assert(static_cast<int>(zapi_perm) < BLOCK_PERMISSION__MAX);
    return uint64_t{1} << static_cast<unsigned>(zapi_perm);
}

int bdrv_replace_node_noperm(BlockNode* from, BlockNode* to, bool auto_skip, Tran* tran, Error** errp) {
    for (BdrvChild* c : std::vector<BdrvChild*>(from->parents.begin(), from->parents.end())) {
        assert(c->bs == from);
        if (!bdrv_child_may_follow(c, to)) {
            if (auto_skip) {
                continue;
            }
            error_set_msg(errp, "Should not change '%s' link to '%s'", c->name.c_str(), from->node_name.c_str());
            return -EINVAL;
        }
        if (c->frozen) {
            error_set_msg(errp, "Cannot change '%s' link to '%s'", c->name.c_str(), from->node_name.c_str());
            return -EPERM;
        }
        bdrv_replace_child_in_tran(c, to, tran);
    }
    return 0;
}

int bdrv_replace_node_common(BlockNode* from, BlockNode* to, bool auto_skip, bool detach_subchain, Error** errp) {
    assert(zova_in_main_thread());
    BlockNode* to_cow_parent = nullptr;
    if (detach_subchain) {
        assert(bdrv_chain_contains(from, to));
        assert(from != to);
        to_cow_parent = from;
        while (bdrv_filter_or_cow_bs(to_cow_parent) != to) {
            to_cow_parent = bdrv_filter_or_cow_bs(to_cow_parent);
        }
    }
    assert(!to || bdrv_get_aio_context(from) == bdrv_get_aio_context(to));
    // The parents that move may hold the last references to `from`: it must outlive its drained section.
    bdrv_ref(from);
    int ret = 0;
    {
        BdrvDrainedGuard from_drained(from);
        Tran tran;
        ret = bdrv_replace_node_noperm(from, to, auto_skip, &tran, errp);
        if (ret == 0) {
            if (detach_subchain) {
                // What lay below the subchain no longer inherits from it.
                BdrvChild* below = bdrv_filter_or_cow_child(to_cow_parent);
                bdrv_clear_inherits_from(to_cow_parent, below, &tran);
                bdrv_remove_child_in_tran(below, &tran);
            }
            // Both at once: `from` may take less now that its parents are gone, which the new parents of `to`
            // may need (a filter that is dropped stops keeping others from writing to what it filtered).
            std::vector<BlockNode*> found;
            std::vector<BlockNode*> list;
            if (to) {
                list = bdrv_topological_dfs(std::move(list), &found, to);
            }
            list = bdrv_topological_dfs(std::move(list), &found, from);
            ret = bdrv_list_refresh_perms(list, nullptr, &tran, errp);
        }
        tran_finish(&tran, ret);
    }
    bdrv_unref(from);
    return ret;
}

int bdrv_replace_child_bs(BdrvChild* child, BlockNode* new_bs, Error** errp) {
    assert(zova_in_main_thread());
    BlockNode* old_bs = child->bs;
    // The edge may hold the last reference to the old node, which must outlive its drained section.
    bdrv_ref(old_bs);
    int ret = 0;
    {
        BdrvDrainedGuard new_drained(new_bs);
        BdrvDrainedGuard old_drained(old_bs);
        Tran tran;
        bdrv_replace_child_in_tran(child, new_bs, &tran);
        std::vector<BlockNode*> found;
        std::vector<BlockNode*> list = bdrv_topological_dfs({}, &found, old_bs);
        list = bdrv_topological_dfs(std::move(list), &found, new_bs);
        ret = tran_finish(&tran, bdrv_list_refresh_perms(list, nullptr, &tran, errp));
    }
    bdrv_unref(old_bs);
    return ret;
}

int bdrv_replace_node(BlockNode* from, BlockNode* to, Error** errp) {
    return bdrv_replace_node_common(from, to, true, false, errp);
}

int bdrv_append(BlockNode* bs_new, BlockNode* bs_top, Error** errp) {
    assert(zova_in_main_thread());
    assert(!bs_new->backing);
    // A new node (a job's filter, an overlay) joins the context of the node it goes above, an IOThread's for
    // a disk that a device serves from one.
    AioContext* ctx = bdrv_get_aio_context(bs_top);
    if (bdrv_get_aio_context(bs_new) != ctx && bdrv_try_change_aio_context(bs_new, ctx, nullptr, errp) < 0) {
        return -EINVAL;
    }
    // Kept alive while its parents move away from it.
    bdrv_ref(bs_top);
    int ret = 0;
    {
        BdrvDrainedGuard drained(bs_top);
        Tran tran;
        const unsigned role = bs_new->drv->is_filter ? BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY : BDRV_CHILD_COW;
        if (!bdrv_attach_child_noperm(bs_new, bs_top, "backing", &child_of_node, role, &tran, errp)) {
            ret = -EINVAL;
        } else {
            ret = bdrv_replace_node_noperm(bs_top, bs_new, true, &tran, errp);
        }
        if (ret == 0) {
            ret = bdrv_refresh_perms(bs_new, errp);
        }
        tran_finish(&tran, ret);
    }
    bdrv_refresh_limits(bs_top, nullptr, nullptr);
    bdrv_unref(bs_top);
    return ret;
}

int bdrv_set_file_or_backing_noperm(BlockNode* parent_bs, BlockNode* child_bs, bool is_backing, Tran* tran,
                                    Error** errp) {
    // A child that was opened under the parent (or under a node opened under it) inherits from it again.
    bool update_inherits_from = false;
    for (BlockNode* p = child_bs; p; p = p->inherits_from) {
        if (p == parent_bs) {
            update_inherits_from = true;
            break;
        }
    }
    if (!parent_bs->drv) {
        // A node whose image turned out corrupt loses its driver and with it the rules for its children.
        error_set_msg(errp, "Node corrupted");
        return -EINVAL;
    }
    BdrvChild* child = is_backing ? parent_bs->backing : parent_bs->file;
    if (child && child->frozen) {
        error_set_msg(errp, "Cannot change frozen '%s' link from '%s' to '%s'", child->name.c_str(),
                      parent_bs->node_name.c_str(), child->bs->node_name.c_str());
        return -EPERM;
    }
    unsigned role = BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY;
    if (!parent_bs->drv->is_filter) {
        if (is_backing) {
            if (!parent_bs->drv->supports_backing) {
                error_set_msg(errp, "Driver '%s' of node '%s' does not support backing files",
                              parent_bs->drv->format_name, parent_bs->node_name.c_str());
                return -EINVAL;
            }
            role = BDRV_CHILD_COW;
        } else if (!child) {
            error_set_msg(errp, "Cannot set file child to format node without file child");
            return -EINVAL;
        } else {
            role = child->role;
        }
    }
    if (child) {
        bdrv_clear_inherits_from(parent_bs, child, tran);
        bdrv_remove_child_in_tran(child, tran);
    }
    if (child_bs) {
        if (!bdrv_attach_child_noperm(parent_bs, child_bs, is_backing ? "backing" : "file", &child_of_node, role, tran,
                                      errp)) {
            return -EINVAL;
        }
        if (update_inherits_from) {
            bdrv_set_inherits_from(child_bs, parent_bs, tran);
        }
    }
    bdrv_refresh_limits(parent_bs, tran, nullptr);
    return 0;
}

int bdrv_set_backing_noperm(BlockNode* bs, BlockNode* backing_hd, Tran* tran, Error** errp) {
    return bdrv_set_file_or_backing_noperm(bs, backing_hd, true, tran, errp);
}

int bdrv_set_backing_hd(BlockNode* bs, BlockNode* backing_hd, Error** errp) {
    assert(zova_in_main_thread());
    // The old backing node may have other users, for whom it can take less once it has left.
    BlockNode* old_bs = bs->backing ? bs->backing->bs : nullptr;
    if (old_bs) {
        bdrv_ref(old_bs);
    }
    int ret = 0;
    {
        BdrvDrainedGuard drained(bs);
        Tran tran;
        ret = bdrv_set_backing_noperm(bs, backing_hd, &tran, errp);
        if (ret == 0) {
            ret = bdrv_refresh_perms(bs, errp);
        }
        tran_finish(&tran, ret);
    }
    if (old_bs) {
        if (ret == 0 && old_bs != backing_hd) {
            bdrv_refresh_perms(old_bs, nullptr);
        }
        bdrv_unref(old_bs);
    }
    return ret;
}

}  // namespace zova
