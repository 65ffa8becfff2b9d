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

namespace zova {
namespace {

ZOVA_TRACE_EVENT(bdrv_attach_child, "parent %p child %p name \"%s\" perm 0x%lx shared 0x%lx");

std::string child_parent_desc(BdrvChild* c) { return c->child_class->get_parent_desc(c); }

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

void erase_edge(std::vector<BdrvChild*>& list, BdrvChild* c) { std::erase(list, c); }

/// Frees an edge that leads nowhere any more and that no parent lists.
void bdrv_child_free(BdrvChild* child) {
    assert(!child->bs);
    if (child->child_class->parent_is_bds) {
        const std::vector<BdrvChild*>& children = parent_node(child)->children;
        assert(std::find(children.begin(), children.end(), child) == children.end());
    }
    delete child;
}

struct PermUndo {
    BdrvChild* c;
    uint64_t perm;
    uint64_t shared;
};

/// Checks that the parents of `bs` agree with each other and with the node, and passes what the node then
/// takes down to its children. Every change it makes is recorded in `undo`; `checked` lists the nodes
/// whose drivers were asked.
int bdrv_node_check_perm(BlockNode* bs, BlockReopenQueue* q, std::vector<PermUndo>& undo,
                         std::vector<BlockNode*>& checked, Error** errp) {
    uint64_t cumulative_perms = 0;
    uint64_t cumulative_shared = BLK_PERM_ALL;
    for (BdrvChild* a : bs->parents) {
        for (BdrvChild* b : bs->parents) {
            if (a == b) {
                continue;
            }
            const uint64_t conflict = b->perm & ~a->shared_perm;
            if (conflict) {
                error_set_msg(errp,
                              "Permission conflict on node '%s': permissions '%s' are both required by %s (uses "
                              "node '%s' as '%s' child) and unshared by %s (uses node '%s' as '%s' child).",
                              bs->node_name.c_str(), bdrv_perm_names(conflict).c_str(), child_parent_desc(b).c_str(),
                              bs->node_name.c_str(), b->name.c_str(), child_parent_desc(a).c_str(),
                              bs->node_name.c_str(), a->name.c_str());
                return -EINVAL;
            }
        }
        cumulative_perms |= a->perm;
        cumulative_shared &= a->shared_perm;
    }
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
    if (bs->drv->bdrv_check_perm) {
        const int ret = bs->drv->bdrv_check_perm(bs, cumulative_perms, cumulative_shared, errp);
        if (ret < 0) {
            return ret;
        }
    }
    checked.push_back(bs);
    for (BdrvChild* c : bs->children) {
        uint64_t nperm = 0;
        uint64_t nshared = BLK_PERM_ALL;
        bdrv_child_perm(bs, c->bs, c, c->role, q, cumulative_perms, cumulative_shared, &nperm, &nshared);
        if (nperm == c->perm && nshared == c->shared_perm) {
            continue;
        }
        undo.push_back({c, c->perm, c->shared_perm});
        c->perm = nperm;
        c->shared_perm = nshared;
        const int ret = bdrv_node_check_perm(c->bs, q, undo, checked, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

void perm_update_finish(std::vector<PermUndo>& undo, std::vector<BlockNode*>& checked, bool commit) {
    if (!commit) {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            it->c->perm = it->perm;
            it->c->shared_perm = it->shared;
        }
    }
    for (BlockNode* bs : checked) {
        if (!commit) {
            if (bs->drv->bdrv_abort_perm_update) {
                bs->drv->bdrv_abort_perm_update(bs);
            }
        } else if (bs->drv->bdrv_set_perm) {
            uint64_t perm = 0;
            uint64_t shared = 0;
            bdrv_get_cumulative_perm(bs, &perm, &shared);
            bs->drv->bdrv_set_perm(bs, perm, shared);
        }
    }
}

}  // namespace

int bdrv_refresh_perms(BlockNode* bs, Error** errp) {
    BlockNode* const list[] = {bs};
    return bdrv_refresh_perms_list(list, nullptr, errp);
}

int bdrv_refresh_perms_list(std::span<BlockNode* const> list, BlockReopenQueue* q, Error** errp) {
    std::vector<PermUndo> undo;
    std::vector<BlockNode*> checked;
    int ret = 0;
    for (BlockNode* bs : list) {
        ret = bdrv_node_check_perm(bs, q, undo, checked, errp);
        if (ret < 0) {
            break;
        }
    }
    perm_update_finish(undo, checked, ret >= 0);
    return ret;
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
    bs->children.insert(bs->children.begin(), c);
    bdrv_apply_subtree_drain(c, bs);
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
}

void bdrv_child_cb_detach(BdrvChild* c) {
    BlockNode* bs = parent_node(c);
    bdrv_unapply_subtree_drain(c, bs);
    if (c->role & BDRV_CHILD_COW) {
        bdrv_backing_detach(c);
    }
    std::erase(bs->children, c);
    if (c == bs->backing) {
        assert(c != bs->file);
        bs->backing = nullptr;
    } else if (c == bs->file) {
        bs->file = nullptr;
    }
}

void bdrv_clear_inherits_from(BlockNode* root, BdrvChild* c) {
    if (c->bs->inherits_from == root) {
        const bool other_edge = std::any_of(root->children.begin(), root->children.end(),
                                            [c](BdrvChild* other) { return other != c && other->bs == c->bs; });
        if (!other_edge) {
            c->bs->inherits_from = nullptr;
        }
    }
    for (BdrvChild* grandchild : c->bs->children) {
        bdrv_clear_inherits_from(root, grandchild);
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

std::string bdrv_perm_names(uint64_t perm) {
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

void bdrv_default_perms(BlockNode* bs, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue, uint64_t perm,
                        uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    if (role & BDRV_CHILD_FILTERED) {
        assert(!(role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_COW)));
        bdrv_filter_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
        return;
    }
    if (role & BDRV_CHILD_COW) {
        assert(!(role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA)));
        // A backing file is only read; others may write it only while the parents let others write.
        *nperm = perm & BLK_PERM_CONSISTENT_READ;
        if ((shared & BLK_PERM_WRITE) || (bs->open_flags & BDRV_O_INACTIVE)) {
            *nshared = BLK_PERM_ALL;
        } else {
            *nshared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED;
        }
        return;
    }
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

/// Tells the parent of `c` of sections of its child until it knows of `sections` of them.
void parent_drain_begin_to(BdrvChild* c, int sections) {
    while (c->parent_quiesce_counter < sections) {
        bdrv_parent_drained_begin_single(c, false);
    }
}

/// Tells the parent of `c` the ends of sections until it knows of no more than `sections`.
void parent_drain_end_to(BdrvChild* c, int sections) {
    while (c->parent_quiesce_counter > sections) {
        bdrv_parent_drained_end_single(c);
    }
}

}  // namespace

namespace {

/// Where a new edge's parent and child ran before they were brought into one context.
struct EdgeContexts {
    AioContext* parent_ctx;
    AioContext* child_ctx;
};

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

/// A parent and its child share one context. Moves `child_bs` and what is attached to it into the parent's
/// context; where one of those cannot follow, the parent moves into the child's instead. The first error is
/// the one reported when neither can. `c` is not linked yet.
bool bdrv_attach_child_join_contexts(BdrvChild* c, BlockNode* child_bs, EdgeContexts* contexts, Error** errp) {
    const BdrvChildClass* klass = c->child_class;
    assert(klass->get_parent_aio_context);
    contexts->parent_ctx = klass->get_parent_aio_context(c);
    contexts->child_ctx = bdrv_get_aio_context(child_bs);
    if (contexts->parent_ctx == contexts->child_ctx) {
        return true;
    }
    LocalError err;
    const bool lock_child = contexts->child_ctx != zova_get_aio_context();
    if (lock_child) {
        aio_context_lock(contexts->child_ctx);
    }
    const int ret = bdrv_try_change_aio_context(child_bs, contexts->parent_ctx, nullptr, err.out());
    if (lock_child) {
        aio_context_unlock(contexts->child_ctx);
    }
    if (ret == 0) {
        return true;
    }
    if (klass->change_aio_ctx && bdrv_parent_follow_child(c, contexts->child_ctx)) {
        return true;
    }
    err.forward(errp);
    return false;
}

/// Undoes what bdrv_attach_child_join_contexts() did for an edge that is not linked any more.
void bdrv_attach_child_restore_contexts(BdrvChild* c, BlockNode* child_bs, const EdgeContexts& contexts) {
    AioContext* now = bdrv_get_aio_context(child_bs);
    if (now != contexts.child_ctx) {
        const bool lock = now != zova_get_aio_context();
        if (lock) {
            aio_context_lock(now);
        }
        const int ret = bdrv_try_change_aio_context(child_bs, contexts.child_ctx, nullptr, &error_abort);
        assert(ret == 0);
        if (lock) {
            aio_context_unlock(now);
        }
    }
    if (c->child_class->get_parent_aio_context(c) != contexts.parent_ctx) {
        const bool ret = bdrv_parent_follow_child(c, contexts.parent_ctx);
        assert(ret == true);
    }
}

}  // namespace

BdrvChild* bdrv_root_attach_child(BlockNode* child_bs, const char* child_name, const BdrvChildClass* child_class,
                                  unsigned role, uint64_t perm, uint64_t shared_perm, void* parent, Error** errp) {
    assert(zova_in_main_thread());
    assert(child_class->get_parent_desc);
    auto* c = new BdrvChild{.name = child_name,
                            .child_class = child_class,
                            .role = role,
                            .parent = parent,
                            .perm = perm,
                            .shared_perm = shared_perm};
    trace_bdrv_attach_child(parent, child_bs, child_name, perm, shared_perm);
    EdgeContexts contexts{};
    if (!bdrv_attach_child_join_contexts(c, child_bs, &contexts, errp)) {
        bdrv_child_free(c);
        bdrv_unref(child_bs);
        return nullptr;
    }
    c->bs = child_bs;
    bool attached = true;
    {
        // A new parent waits out the requests in flight, and starts quiesced if the node is drained by others.
        BdrvDrainedGuard drained(child_bs);
        parent_drain_begin_to(c, child_bs->quiesce_counter);
        child_bs->parents.insert(child_bs->parents.begin(), c);
        if (child_class->attach) {
            child_class->attach(c);
        }
        if (bdrv_refresh_perms(child_bs, errp) < 0) {
            if (child_class->detach) {
                child_class->detach(c);
            }
            erase_edge(child_bs->parents, c);
            bdrv_refresh_perms(child_bs, nullptr);
            parent_drain_end_to(c, 0);
            attached = false;
        }
    }
    if (!attached) {
        c->bs = nullptr;
        bdrv_attach_child_restore_contexts(c, child_bs, contexts);
        // Only once the drained section has ended: the reference given to the edge may be the last one.
        bdrv_child_free(c);
        bdrv_unref(child_bs);
        return nullptr;
    }
    return c;
}

BdrvChild* bdrv_attach_child(BlockNode* parent_bs, BlockNode* child_bs, const char* child_name,
                             const BdrvChildClass* child_class, unsigned role, Error** errp) {
    assert(parent_bs->drv);
    if (bdrv_subtree_contains(child_bs, parent_bs)) {
        error_set_msg(errp, "Making '%s' a %s child of '%s' would create a cycle", child_bs->node_name.c_str(),
                      child_name, parent_bs->node_name.c_str());
        bdrv_unref(child_bs);
        return nullptr;
    }
    check_child_role(role);
    uint64_t parent_perm = 0;
    uint64_t parent_shared = BLK_PERM_ALL;
    bdrv_get_cumulative_perm(parent_bs, &parent_perm, &parent_shared);
    uint64_t perm = 0;
    uint64_t shared = BLK_PERM_ALL;
    bdrv_child_perm(parent_bs, child_bs, nullptr, role, nullptr, parent_perm, parent_shared, &perm, &shared);
    return bdrv_root_attach_child(child_bs, child_name, child_class, role, perm, shared, parent_bs, errp);
}

BdrvChild* bdrv_attach_child_noperm(BlockNode* parent_bs, BlockNode* child_bs, const char* child_name,
                                    const BdrvChildClass* child_class, unsigned role, Error** errp) {
    assert(zova_in_main_thread());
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
    auto* c = new BdrvChild{.bs = nullptr,
                            .name = child_name,
                            .child_class = child_class,
                            .role = role,
                            .parent = parent_bs,
                            .perm = perm,
                            .shared_perm = shared};
    bdrv_ref(child_bs);
    bdrv_replace_child_noperm(c, child_bs);
    return c;
}

void bdrv_detach_child_noperm(BdrvChild* child) {
    BlockNode* bs = child->bs;
    bdrv_replace_child_noperm(child, nullptr);
    bdrv_child_free(child);
    bdrv_unref(bs);
}

void bdrv_root_unref_child(BdrvChild* child) {
    assert(zova_in_main_thread());
    BlockNode* bs = child->bs;
    {
        BdrvDrainedGuard drained(bs);
        if (child->child_class->detach) {
            child->child_class->detach(child);
        }
        erase_edge(bs->parents, child);
        parent_drain_end_to(child, 0);
        // Taking less cannot conflict.
        bdrv_refresh_perms(bs, nullptr);
    }
    child->bs = nullptr;
    bdrv_child_free(child);
    // A node that its last user held in another thread goes back to the main loop, unless others keep it there.
    AioContext* ctx = bdrv_get_aio_context(bs);
    if (ctx != zova_get_aio_context()) {
        AioContextGuard guard(ctx);
        bdrv_try_change_aio_context(bs, zova_get_aio_context(), nullptr, nullptr);
    }
    bdrv_unref(bs);
}

void bdrv_unref_child(BlockNode* parent, BdrvChild* child) {
    if (!child) {
        return;
    }
    bdrv_clear_inherits_from(parent, child);
    bdrv_root_unref_child(child);
}

/// Moves `c` to `to`, keeping what its parent knows of drained sections right. References are the caller's.
void bdrv_replace_child_noperm(BdrvChild* c, BlockNode* to) {
    assert(!c->frozen);
    BlockNode* from = c->bs;
    assert(from != to);
    assert(!from || !to || bdrv_get_aio_context(from) == bdrv_get_aio_context(to));
    // The parent knows of each drained section of the node it uses: those of the new node begin before it
    // reaches the node, those that only the old one had end once it has left.
    const int sections = to ? to->quiesce_counter.load() : 0;
    parent_drain_begin_to(c, sections);
    if (from) {
        if (c->child_class->detach) {
            c->child_class->detach(c);
        }
        erase_edge(from->parents, c);
    }
    c->bs = to;
    if (to) {
        to->parents.insert(to->parents.begin(), c);
        if (c->child_class->attach) {
            c->child_class->attach(c);
        }
    }
    parent_drain_end_to(c, sections);
}

int bdrv_child_try_set_perm(BdrvChild* c, uint64_t perm, uint64_t shared, Error** errp) {
    const uint64_t old_perm = c->perm;
    const uint64_t old_shared = c->shared_perm;
    c->perm = perm;
    c->shared_perm = shared;
    const int ret = bdrv_refresh_perms(c->bs, errp);
    if (ret < 0) {
        c->perm = old_perm;
        c->shared_perm = old_shared;
        bdrv_refresh_perms(c->bs, nullptr);
    }
    return ret;
}

namespace {

bool node_reaches(const BlockNode* from, const BlockNode* target) {
    if (from == target) {
        return true;
    }
    for (const BdrvChild* c : from->children) {
        if (node_reaches(c->bs, target)) {
            return true;
        }
    }
    return false;
}

/// Whether moving the edge `c` to `to` closes a loop: a node parent that `to` reaches below itself. A filter
/// put in above a node whose parent is also the filter's target stays below that parent, not above it.
bool edge_would_loop(const BdrvChild* c, const BlockNode* to) {
    return c->child_class->parent_is_bds && node_reaches(to, static_cast<const BlockNode*>(c->parent));
}

int replace_node_drained(BlockNode* from, BlockNode* to, Error** errp) {
    BdrvDrainedGuard from_drained(from);
    BdrvDrainedGuard to_drained(to);
    std::vector<BdrvChild*> moved;
    for (BdrvChild* c : std::vector<BdrvChild*>(from->parents)) {
        if (c->child_class->stay_at_node || c->parent == to || edge_would_loop(c, to)) {
            continue;
        }
        if (c->frozen) {
            error_set_msg(errp, "Cannot change '%s' link to '%s'", c->name.c_str(), from->node_name.c_str());
            for (BdrvChild* back : moved) {
                bdrv_replace_child_noperm(back, from);
                bdrv_unref(to);
            }
            return -EPERM;
        }
        bdrv_ref(to);
        bdrv_replace_child_noperm(c, to);
        moved.push_back(c);
    }
    // Both at once: `from` may take less now that its parents are gone, which `to`'s new parents may need
    // (a filter that is dropped stops keeping others from writing to what it filtered).
    BlockNode* const refresh[] = {from, to};
    if (bdrv_refresh_perms_list(refresh, nullptr, errp) < 0) {
        for (BdrvChild* back : moved) {
            bdrv_replace_child_noperm(back, from);
            bdrv_unref(to);
        }
        bdrv_refresh_perms(to, nullptr);
        bdrv_refresh_perms(from, nullptr);
        return -EPERM;
    }
    for (size_t i = 0; i < moved.size(); i++) {
        bdrv_unref(from);
    }
    return 0;
}

}  // namespace

int bdrv_replace_node(BlockNode* from, BlockNode* to, Error** errp) {
    assert(zova_in_main_thread());
    assert(bdrv_get_aio_context(from) == bdrv_get_aio_context(to));
    // The parents that move may hold the last references to `from`: it must outlive its drained section.
    bdrv_ref(from);
    bdrv_ref(to);
    const int ret = replace_node_drained(from, to, errp);
    bdrv_unref(to);
    bdrv_unref(from);
    return ret;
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
    int ret = bdrv_set_backing_hd(bs_new, bs_top, errp);
    if (ret == 0) {
        ret = bdrv_replace_node(bs_top, bs_new, errp);
        if (ret < 0) {
            bdrv_set_backing_hd(bs_new, nullptr, &error_abort);
        }
    }
    bdrv_unref(bs_top);
    return ret;
}

int bdrv_set_backing_hd(BlockNode* bs, BlockNode* backing_hd, Error** errp) {
    assert(zova_in_main_thread());
    if (!bs->drv) {
        error_set_msg(errp, "Node corrupted");
        return -EINVAL;
    }
    BdrvChild* old = bs->backing;
    if (old && old->frozen) {
        error_set_msg(errp, "Cannot change frozen '%s' link from '%s' to '%s'", old->name.c_str(),
                      bs->node_name.c_str(), old->bs->node_name.c_str());
        return -EPERM;
    }
    unsigned role = BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY;
    if (!bs->drv->is_filter) {
        role = BDRV_CHILD_COW;
        if (!bs->drv->supports_backing) {
            error_set_msg(errp, "Driver '%s' of node '%s' does not support backing files", bs->drv->format_name,
                          bs->node_name.c_str());
            return -EINVAL;
        }
    }
    BdrvDrainedGuard drained(bs);
    BlockNode* old_bs = old ? old->bs : nullptr;
    const unsigned old_role = old ? old->role : 0;
    BlockNode* const old_inherits = old_bs ? old_bs->inherits_from : nullptr;
    if (old) {
        bdrv_ref(old_bs);
        bdrv_unref_child(bs, old);
    }
    // The new node inherits from `bs` when it was opened under it.
    bool update_inherits_from = false;
    for (BlockNode* p = backing_hd; p; p = p->inherits_from) {
        if (p == bs) {
            update_inherits_from = true;
            break;
        }
    }
    int ret = 0;
    if (backing_hd) {
        bdrv_ref(backing_hd);
        if (!bdrv_attach_child(bs, backing_hd, "backing", &child_of_node, role, errp)) {
            ret = -EINVAL;
        } else if (update_inherits_from) {
            backing_hd->inherits_from = bs;
        }
    }
    if (ret < 0 && old_bs) {
        // Put the old backing node back: it was attached before, so it fits again.
        bdrv_ref(old_bs);
        bdrv_attach_child(bs, old_bs, "backing", &child_of_node, old_role, &error_abort);
        old_bs->inherits_from = old_inherits;
    }
    bdrv_unref(old_bs);
    if (ret == 0) {
        bdrv_refresh_limits(bs, nullptr);
    }
    return ret;
}

}  // namespace zova
