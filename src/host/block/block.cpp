// Block nodes: the driver registry, node lifetime and identity, simple queries, edges and permissions.

#include "host/block/block.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/trace/trace.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/strings.h"
#include "base/util/units.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "host/block/block_backend.h"
#include "host/block/blockdev.h"
#include "host/block/dirty_bitmap.h"
#include "schema/block_options.h"

namespace zova {

// Keeps the graph of block nodes. Drivers sit in a registry that lookups by name, by protocol and
// by probing walk from the front. Nodes live by reference count: bdrv_new makes one, and
// bdrv_unref closes it at zero, which releases its children in turn. Edges tie a parent to a child
// node, and the callbacks of their BdrvChildClass keep the parent's own pointers in step when an
// edge comes, moves or goes. Permissions flow down the edges: bdrv_node_check_perm tries a change
// over the subtree and perm_update_finish keeps it or rolls it back as a whole.
extern const BlockDriver bdrv_file;
extern const BlockDriver bdrv_host_device;
extern const BlockDriver bdrv_raw;
extern const BlockDriver bdrv_null_co;
extern const BlockDriver bdrv_null_aio;
extern const BlockDriver bdrv_zcow2;
extern const BlockDriver bdrv_luks;
extern const BlockDriver bdrv_nbd;
extern const BlockDriver bdrv_blkdebug;
extern const BlockDriver bdrv_cbw_filter;
extern const BlockDriver bdrv_snapshot_access_drv;
extern const BlockDriver bdrv_throttle;
extern const BlockDriver bdrv_compress;
extern const BlockDriver bdrv_blkverify;
extern const BlockDriver bdrv_blk_log_writes;
extern const BlockDriver bdrv_quorum;
extern const BlockDriver bdrv_preallocate_filter;
extern const BlockDriver bdrv_http;
extern const BlockDriver bdrv_https;
extern const BlockDriver bdrv_ftp;
extern const BlockDriver bdrv_ftps;
extern const BlockDriver bdrv_nbd_tcp;
extern const BlockDriver bdrv_nbd_unix;
extern const BlockDriver bdrv_copy_on_read;
extern const BlockDriver bdrv_blkreplay;
extern const BlockDriver bdrv_replication;
extern const BlockDriver bdrv_vdi;
extern const BlockDriver bdrv_dmg;
extern const BlockDriver bdrv_zcow;
extern const BlockDriver bdrv_cloop;
extern const BlockDriver bdrv_bochs;
extern const BlockDriver bdrv_vhdx;
extern const BlockDriver bdrv_vpc;

namespace {

ZOVA_TRACE_EVENT(bdrv_close, "bs %p node_name \"%s\"");
ZOVA_TRACE_EVENT(bdrv_lock_medium, "bs %p locked %d");
ZOVA_TRACE_EVENT(bdrv_attach_child, "parent %p child %p name \"%s\" perm 0x%lx shared 0x%lx");

// Lookups and probing go through the registry from the top: a driver listed earlier wins ties. It starts as
// this table, which is the reverse of the order in which the drivers come into being, newest first.
// One driver a line, so that adding one touches one line.
// clang-format off
const BlockDriver* const builtin_drivers[] = {
    &bdrv_dmg,
    &bdrv_zcow,
    &bdrv_bochs,
    &bdrv_cloop,
    &bdrv_vhdx,
    &bdrv_vpc,
    &bdrv_vdi,
    &bdrv_blkreplay,    &bdrv_quorum,      &bdrv_blk_log_writes, &bdrv_preallocate_filter,
    &bdrv_blkverify,    &bdrv_compress,    &bdrv_throttle,       &bdrv_snapshot_access_drv,
    &bdrv_cbw_filter,   &bdrv_blkdebug,    &bdrv_ftps,           &bdrv_ftp,
    &bdrv_https,        &bdrv_http,        &bdrv_nbd_unix,       &bdrv_nbd_tcp,
    &bdrv_nbd,          &bdrv_host_device, &bdrv_file,           &bdrv_raw,
    &bdrv_zcow2,        &bdrv_null_aio,    &bdrv_null_co,        &bdrv_luks,
    &bdrv_copy_on_read, &bdrv_replication,
};
// clang-format on

std::vector<const BlockDriver*>& registered_drivers() {
    // A copy of the table that bdrv_register and bdrv_unregister may change. It is not freed, so
    // it stays usable while static destructors run.
    static auto* list = new std::vector<const BlockDriver*>(std::begin(builtin_drivers), std::end(builtin_drivers));
    return *list;
}

/// Nodes with names, in the order the names were given.
std::vector<BlockNode*>& named_nodes() {
    static std::vector<BlockNode*>* nodes = new std::vector<BlockNode*>;
    return *nodes;
}

/// Every node, oldest first.
std::vector<BlockNode*>& all_nodes() {
    static std::vector<BlockNode*>* nodes = new std::vector<BlockNode*>;
    return *nodes;
}

std::string child_parent_desc(BdrvChild* c) { return c->child_class->get_parent_desc(c); }

// Valid only for edges of class child_of_node. The parent pointer is untyped, and edges of other
// classes may hang off something that is not a node.
BlockNode* parent_node(BdrvChild* c) { return static_cast<BlockNode*>(c->parent); }

std::string node_parent_desc(BdrvChild* c) { return string_printf("node '%s'", parent_node(c)->node_name.c_str()); }

// Draining a node quiesces the node parents above it through these callbacks, so that they send it
// no new requests in the meantime.
void node_child_drained_begin(BdrvChild* c) { bdrv_drained_begin(parent_node(c)); }
void node_child_drained_end(BdrvChild* c) { bdrv_drained_end(parent_node(c)); }
bool node_child_drained_poll(BdrvChild* c) { return bdrv_drain_poll(parent_node(c)); }
AioContext* node_child_get_parent_aio_context(BdrvChild* c) { return bdrv_get_aio_context(parent_node(c)); }

bool node_child_change_aio_ctx(BdrvChild* c, AioContext* ctx, std::vector<BdrvChild*>* visited, Tran* tran,
                               Error** errp) {
    return bdrv_change_aio_context(parent_node(c), ctx, visited, tran, errp);
}

/// Intermediate nodes were dropped: a format parent records the new backing file in its image.
int bdrv_backing_update_filename(BdrvChild* c, BlockNode* base, const char* filename, Error** errp) {
    // Only a COW edge has a backing file name recorded in the parent's image; for other edges
    // there is nothing to update.
    if (!(c->role & BDRV_CHILD_COW)) {
        return 0;
    }
    BlockNode* parent = parent_node(c);
    // Sampled before the first reopen, which changes the flag. A read-only parent is made writable
    // just for the update and set back afterwards, whether or not the update worked.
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
        // The outcome of setting it back is not passed on; ret keeps the result of the update
        // itself.
        bdrv_reopen_set_read_only(parent, true, nullptr);
    }
    return ret;
}

int node_child_inactivate(BdrvChild* c) {
    // Inactivation goes from the top down: a node parent must already be inactive when its child's
    // turn comes.
    assert(parent_node(c)->open_flags & BDRV_O_INACTIVE);
    return 0;
}

void erase_edge(std::vector<BdrvChild*>& list, BdrvChild* c) { std::erase(list, c); }

// What an edge held before the check changed it, so that a refusal further down can be undone.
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
    // The neutral start values: a node without parents needs nothing and shares everything.
    uint64_t cumulative_perms = 0;
    uint64_t cumulative_shared = BLK_PERM_ALL;
    for (BdrvChild* a : bs->parents) {
        for (BdrvChild* b : bs->parents) {
            if (a == b) {
                continue;
            }
            // The test has a direction, so each pair is looked at both ways round. If A writes and
            // shares all while B only reads and does not share write, the pass with a = A finds
            // nothing, and the one with a = B finds "write" and refuses.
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
        // Needs add up, while sharing shrinks to what all parents agree on.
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
        // With 512-byte sectors and an alignment of 4096, an image of 1000 sectors is 125 whole
        // units and passes. One of 1001 sectors leaves 512 bytes over, so a writer must also hold
        // resize.
        error_set_msg(errp, "Cannot get 'write' permission without 'resize': Image size is not a multiple of request "
                            "alignment");
        return -EPERM;
    }
    // Without a driver there is nobody to ask, and the walk does not go on to children.
    if (!bs->drv) {
        return 0;
    }
    if (bs->drv->bdrv_check_perm) {
        const int ret = bs->drv->bdrv_check_perm(bs, cumulative_perms, cumulative_shared, errp);
        if (ret < 0) {
            return ret;
        }
    }
    // Entered only after the driver agreed, so perm_update_finish calls back just the drivers that
    // said yes. A driver that refused gets no abort call. A node reached along two paths can be
    // listed twice.
    checked.push_back(bs);
    for (BdrvChild* c : bs->children) {
        uint64_t nperm = 0;
        uint64_t nshared = BLK_PERM_ALL;
        bdrv_child_perm(bs, c->bs, c, c->role, q, cumulative_perms, cumulative_shared, &nperm, &nshared);
        // An edge whose values stay the same ends the walk on that branch, since the child's view
        // of its parents has not changed.
        if (nperm == c->perm && nshared == c->shared_perm) {
            continue;
        }
        // Recorded before the recursion, so this edge is restored too if its own child refuses.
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

// Second half of the update: after a failure the edges get their old values back and the drivers
// are told to abort, and after success the drivers are told what now holds.
void perm_update_finish(std::vector<PermUndo>& undo, std::vector<BlockNode*>& checked, bool commit) {
    if (!commit) {
        // Backwards, because an edge can be changed more than once in a run. If its perm went from
        // P to Q to R, the records hold P and then Q; restoring Q first and P last ends at P.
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
            // Computed again from the edges rather than kept from the check, because a node may
            // have been checked before other edges to it took their final values.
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

// Treats the nodes as one transaction: changes made for an earlier node stay visible while later
// ones are checked, and a refusal by any of them restores all. That lets one node give up a
// permission that another needs.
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

void bdrv_close(BlockNode* bs) {
    trace_bdrv_close(bs, bs->node_name.c_str());
    // Edges hold references, so a node that is being closed at count zero cannot have parents
    // left.
    assert(bs->parents.empty());
    // Waits for requests in flight before the flush and the driver's close, and stays in force
    // until the teardown is done.
    bdrv_drained_begin(bs);
    if (bs->drv) {
        bdrv_flush(bs);
    }
    if (bs->drv) {
        if (bs->drv->bdrv_close) {
            bs->drv->bdrv_close(bs);
        }
        // Cleared after the driver's close and before the children are let go: the driver may
        // still need its children while it closes, and from here on the node counts as having no
        // medium.
        bs->drv = nullptr;
    } else if (bs->release_detached) {
        // Only for a node whose driver was already gone before the close.
        bs->release_detached(bs);
    }
    bs->release_detached = nullptr;
    while (!bs->children.empty()) {
        // The detach callback takes the edge out of the list, so the front is a different edge
        // each time and the loop ends.
        bdrv_unref_child(bs, bs->children.front());
    }
    assert(!bs->backing && !bs->file);
    // The driver's state is released with free, so it has to come from the malloc family. What it
    // points to is for the driver's own close to release.
    free(std::exchange(bs->opaque, nullptr));
    bs->copy_on_read = 0;
    bs->backing_file.clear();
    bs->backing_format.clear();
    bs->total_sectors = 0;
    bs->encrypted = false;
    bs->sg = false;
    bs->options.reset();
    bs->explicit_options.reset();
    bs->full_open_options.reset();
    bdrv_release_named_dirty_bitmaps(bs);
    // Named bitmaps were released just above; any other bitmap must have been dropped by its user
    // before the node closes.
    assert(bs->dirty_bitmaps.empty());
    bdrv_drained_end(bs);
}

/// Whether `bs` is `child` or lies below it.
bool bdrv_subtree_contains(BlockNode* child, BlockNode* bs) {
    if (child == bs) {
        return true;
    }
    return std::any_of(child->children.begin(), child->children.end(),
                       [bs](BdrvChild* c) { return bdrv_subtree_contains(c->bs, bs); });
}

/// Checks the role bits of an edge to a node parent, as the rest of the layer assumes them.
void check_child_role(const BlockNode* parent, unsigned role) {
    if (role & BDRV_CHILD_COW) {
        assert(!(role & (BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY | BDRV_CHILD_DATA | BDRV_CHILD_METADATA)));
    }
    // A raw format without a window passes its child's data on as a filter does.
    if (role & BDRV_CHILD_FILTERED) {
        assert(role & BDRV_CHILD_PRIMARY);
    }
    (void)parent;
}

/// Links a new edge of a node parent into the parent's lists.
void bdrv_child_cb_attach(BdrvChild* c) {
    BlockNode* bs = parent_node(c);
    // New children go to the front, so the list runs from newest to oldest.
    bs->children.insert(bs->children.begin(), c);
    bdrv_apply_subtree_drain(c, bs);
    // The order of the cases matters: a filter is recognised before the COW and primary roles are
    // looked at, because its child goes into backing or file according to the driver, not the
    // role. An edge that is neither filtered, COW nor primary appears only in the children list.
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
        assert(!bs->backing);
        bs->backing = c;
        assert(!bs->backing_blocker);
        // This error object doubles as the key of the blocks set below. They are found again by
        // its address, so it has to live until bdrv_child_cb_detach has removed them.
        error_set_msg(&bs->backing_blocker, "node is used as backing hd of '%s'", bdrv_get_device_or_node_name(bs));
        bdrv_refresh_filename(c->bs);
        // Having a backing node contradicts the flag that says there is none.
        bs->open_flags &= ~BDRV_O_NO_BACKING;
        // Jobs that read the chain or write into its base may still use the node.
        bdrv_op_block_all(c->bs, bs->backing_blocker);
        for (BlockOpType op : {BLOCK_OP_TYPE_COMMIT_TARGET, BLOCK_OP_TYPE_STREAM, BLOCK_OP_TYPE_BACKUP_SOURCE,
                               BLOCK_OP_TYPE_BACKUP_TARGET}) {
            // Blocking everything and then lifting the exceptions means that an operation type
            // added later is blocked by default.
            bdrv_op_unblock(c->bs, op, bs->backing_blocker);
        }
    } else if (c->role & BDRV_CHILD_PRIMARY) {
        assert(!bs->file);
        bs->file = c;
    }
}

void bdrv_child_cb_detach(BdrvChild* c) {
    BlockNode* bs = parent_node(c);
    bdrv_unapply_subtree_drain(c, bs);
    if (c->role & BDRV_CHILD_COW) {
        assert(bs->backing_blocker);
        // The blocks are lifted before the error is destroyed, as the child's lists hold plain
        // pointers to it.
        bdrv_op_unblock_all(c->bs, bs->backing_blocker);
        error_destroy(std::exchange(bs->backing_blocker, nullptr));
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
        // This runs while c is still in root's list, so c itself is left out. A second edge from
        // root to the same node keeps the inheritance alive.
        const bool other_edge = std::any_of(root->children.begin(), root->children.end(),
                                            [c](BdrvChild* other) { return other != c && other->bs == c->bs; });
        if (!other_edge) {
            c->bs->inherits_from = nullptr;
        }
    }
    // Nodes further down can inherit from root as well, so the whole subtree is visited.
    for (BdrvChild* grandchild : c->bs->children) {
        bdrv_clear_inherits_from(root, grandchild);
    }
}
}  // namespace

BlockNode::BlockNode() = default;
BlockNode::~BlockNode() = default;

// The callbacks for edges whose parent is a node. get_name and change_media stay unset, so
// bdrv_get_parent_name and bdrv_parent_cb_change_media pass over such parents; stay_at_node is not
// set either, so bdrv_replace_node may move these edges.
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

void bdrv_register(const BlockDriver* drv) {
    assert(drv->format_name);
    assert(zova_in_main_thread());
    // At the front, so a driver registered later is found before the built-in ones and wins a tie
    // in probing.
    registered_drivers().insert(registered_drivers().begin(), drv);
}

void bdrv_unregister(const BlockDriver* drv) {
    assert(zova_in_main_thread());
    // Removing a driver that is not registered changes nothing.
    std::erase(registered_drivers(), drv);
}

const BlockDriver* bdrv_find_format(const char* format_name) {
    for (const BlockDriver* drv : registered_drivers()) {
        if (strcmp(drv->format_name, format_name) == 0) {
            return drv;
        }
    }
    // No error is set here; the caller has to report an unknown name.
    return nullptr;
}

namespace {

bool use_bdrv_whitelist;

}  // namespace

void bdrv_init_with_whitelist() { use_bdrv_whitelist = true; }

bool bdrv_uses_whitelist() { return use_bdrv_whitelist; }

bool bdrv_is_whitelisted(const BlockDriver*, bool) {
    // The allow-lists of formats are empty, which permits every driver.
    return true;
}

void bdrv_iterate_format(const Closure<void(const char*)>& fn, bool read_only) {
    std::vector<const char*> names;
    for (const BlockDriver* drv : registered_drivers()) {
        if (use_bdrv_whitelist && !bdrv_is_whitelisted(drv, read_only)) {
            continue;
        }
        // Different drivers may carry the same format name, which is then listed once. The names
        // point into the drivers and are not copied.
        if (std::none_of(names.begin(), names.end(), [drv](const char* n) { return !strcmp(n, drv->format_name); })) {
            names.push_back(drv->format_name);
        }
    }
    std::sort(names.begin(), names.end(), [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    // The callback runs only after the walk over the registry is over, in byte order of the names.
    for (const char* name : names) {
        fn(name);
    }
}

bool path_has_protocol(const char* path) {
    const char* colon = strchr(path, ':');
    const char* slash = strchr(path, '/');
    // A colon counts only before the first slash: "nbd:host" and "a:b/c" have a protocol, while
    // "/tmp/a:b" and "dir/a:b" are plain paths.
    return colon && (!slash || colon < slash);
}

bool path_is_absolute(const char* path) { return path[0] == '/'; }

// Picks the driver in three steps: a driver that recognises the name as its device, then the file
// driver for plain paths, then the driver named by the prefix. Null, with an error, comes back
// only for an unknown prefix.
const BlockDriver* bdrv_find_protocol(const char* filename, bool allow_protocol_prefix, Error** errp) {
    const BlockDriver* best = nullptr;
    int best_score = 0;
    for (const BlockDriver* drv : registered_drivers()) {
        if (drv->bdrv_probe_device) {
            const int score = drv->bdrv_probe_device(filename);
            // Strictly greater, so a score of 0 never selects a driver and the one nearer the
            // front keeps a tie.
            if (score > best_score) {
                best_score = score;
                best = drv;
            }
        }
    }
    if (best) {
        return best;
    }
    // When prefixes are not allowed, "x:y" is simply the name of a file.
    if (!path_has_protocol(filename) || !allow_protocol_prefix) {
        return &bdrv_file;
    }
    // Takes the part before the colon, so "nbd:host" gives "nbd". The pointer from strchr is not
    // null here, because path_has_protocol found a colon. At most 127 characters are compared.
    std::string protocol(filename, strchr(filename, ':'));
    protocol.resize(std::min<size_t>(protocol.size(), 127));
    for (const BlockDriver* drv : registered_drivers()) {
        if (drv->protocol_name && protocol == drv->protocol_name) {
            return drv;
        }
    }
    error_set_msg(errp, "Unknown protocol '%s'", protocol.c_str());
    return nullptr;
}

// Lets each driver with a probe callback judge the first bytes of the image. The highest score
// wins, ties go to the driver nearer the front, and null means that none scored above 0.
const BlockDriver* bdrv_probe_all(const uint8_t* buf, int buf_size, const char* filename) {
    const BlockDriver* best = nullptr;
    int best_score = 0;
    for (const BlockDriver* drv : registered_drivers()) {
        if (drv->bdrv_probe) {
            const int score = drv->bdrv_probe(buf, buf_size, filename);
            if (score > best_score) {
                best_score = score;
                best = drv;
            }
        }
    }
    return best;
}

// Finds the format driver from the first sector of the image. *pdrv is written on every path, and
// is null whenever the result is negative.
int find_image_format(BlockBackend* file, const char* filename, const BlockDriver** pdrv, Error** errp) {
    BlockNode* bs = blk_bs(file);
    // With a pass-through device, no medium or an empty image there is no content to probe, so raw
    // is taken. A length that is an error is not 0 and goes on to the read, which then reports the
    // failure.
    if ((bs && bs->sg) || !blk_is_inserted(file) || blk_getlength(file) == 0) {
        *pdrv = &bdrv_raw;
        return 0;
    }
    uint8_t buf[BDRV_SECTOR_SIZE];
    const int ret = blk_pread(file, 0, sizeof(buf), buf, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read image for determining its format");
        *pdrv = nullptr;
        return ret;
    }
    *pdrv = bdrv_probe_all(buf, sizeof(buf), filename);
    if (!*pdrv) {
        error_set_msg(errp, "Could not determine image format: No compatible driver found");
        return -ENOENT;
    }
    return 0;
}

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
    // WRITE and RESIZE together give "write, resize". Bits that are not in the table are left out,
    // and no bits give an empty string.
    std::string result;
    for (const auto& entry : names) {
        if (perm & entry.perm) {
            result += result.empty() ? "" : ", ";
            result += entry.name;
        }
    }
    return result;
}

// A filter adds no needs and no limits of its own: what its parents take and share goes to its
// child unchanged, apart from bits outside BLK_PERM_ALL.
void bdrv_filter_default_perms(BlockNode*, BdrvChild*, unsigned, BlockReopenQueue*, uint64_t perm, uint64_t shared,
                               uint64_t* nperm, uint64_t* nshared) {
    *nperm = perm & BLK_PERM_ALL;
    *nshared = shared & BLK_PERM_ALL;
}

// Derives what an edge takes and shares from its role and the parent's cumulative values. For
// instance, a metadata edge of a writable, active node that does I/O, with nothing asked from
// above and all shared, takes consistent read, write and resize and shares all but write and
// resize.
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
        // An inactive node does not own the image, so whoever does may write to the backing file
        // as well.
        if ((shared & BLK_PERM_WRITE) || (bs->open_flags & BDRV_O_INACTIVE)) {
            *nshared = BLK_PERM_ALL;
        } else {
            *nshared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED;
        }
        return;
    }
    // From here on the edge belongs to a format's own storage. An edge may have both roles, in
    // which case both blocks apply in turn.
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
        // Comes after the step above on purpose: an unchanged write has become a write there and
        // so gains resize here as well. Placing data elsewhere in the file can make the file grow.
        if (perm & BLK_PERM_WRITE) {
            perm |= BLK_PERM_RESIZE;
        }
    }
    // Last, because it takes back the limits set above: while the node is inactive, others may
    // write to and resize the file.
    if (bs->open_flags & BDRV_O_INACTIVE) {
        shared |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
    }
    *nperm = perm;
    *nshared = shared;
}

/// What `bs` takes on its child `child_bs` through `c` (none while the edge is being made).
void bdrv_child_perm(BlockNode* bs, BlockNode* child_bs, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue,
                     uint64_t parent_perm, uint64_t parent_shared, uint64_t* nperm, uint64_t* nshared) {
    // A driver's own rule replaces the default entirely; the two are not combined.
    if (bs->drv && bs->drv->bdrv_child_perm) {
        bs->drv->bdrv_child_perm(bs, c, role, reopen_queue, parent_perm, parent_shared, nperm, nshared);
    } else {
        bdrv_default_perms(bs, c, role, reopen_queue, parent_perm, parent_shared, nperm, nshared);
    }
    // A forced share loosens only what the edge denies to others. What it takes stays, so it can
    // still conflict with another parent that does not share that.
    if (child_bs && child_bs->force_share) {
        *nshared = BLK_PERM_ALL;
    }
}

// Without parents the result is no permission and everything shared. An edge that is already
// linked into the list is counted, even if its permissions are still being checked.
void bdrv_get_cumulative_perm(const BlockNode* bs, uint64_t* perm, uint64_t* shared_perm) {
    *perm = 0;
    *shared_perm = BLK_PERM_ALL;
    for (const BdrvChild* c : bs->parents) {
        *perm |= c->perm;
        *shared_perm &= c->shared_perm;
    }
}

// The single reference belongs to the caller. The node is listed among all nodes at once, but
// cannot be found by name until bdrv_assign_node_name succeeds.
BlockNode* bdrv_new() {
    assert(zova_in_main_thread());
    auto* bs = new BlockNode;
    bs->refcnt = 1;
    bs->aio_context = zova_get_aio_context();
    all_nodes().push_back(bs);
    return bs;
}

bool bdrv_assign_node_name(BlockNode* bs, const char* node_name, Error** errp) {
    std::string name;
    if (!node_name) {
        // A null name asks for a generated one, which still passes the checks below.
        name = id_generate(IdSubsystem::Block);
    } else {
        name = node_name;
        if (!id_wellformed(name)) {
            error_set_msg(errp, "Invalid node-name: '%s'", node_name);
            return false;
        }
    }
    // Devices and nodes share one name space, because bdrv_lookup_bs and messages may mean either
    // by a name.
    if (blk_by_name(name.c_str())) {
        error_set_msg(errp, "node-name=%s is conflicting with a device id", name.c_str());
        return false;
    }
    if (bdrv_find_node(name.c_str())) {
        error_set_msg(errp, "Duplicate nodes with node-name='%s'", name.c_str());
        return false;
    }
    // At most 31 characters are accepted.
    if (name.size() >= 32) {
        error_set_msg(errp, "Node name too long");
        return false;
    }
    // Nothing is changed before this point, so a refused name leaves the node as it was.
    bs->node_name = std::move(name);
    named_nodes().push_back(bs);
    return true;
}

void bdrv_ref(BlockNode* bs) { bs->refcnt++; }

// Drops one reference; null is accepted. The last one closes the node, and closing drops the
// references to its children, so a whole chain may disappear in one call.
void bdrv_unref(BlockNode* bs) {
    if (!bs) {
        return;
    }
    assert(bs->refcnt > 0);
    if (--bs->refcnt > 0) {
        return;
    }
    // Somebody still blocking an operation would hold on to a node that is about to be deleted.
    assert(bdrv_op_blocker_is_empty(bs));
    if (!bs->node_name.empty()) {
        std::erase(named_nodes(), bs);
    }
    // Out of both lists before the close, so a lookup or a walk over the nodes during the teardown
    // does not come across a half-closed node.
    std::erase(all_nodes(), bs);
    bdrv_close(bs);
    delete bs;
}

BlockNode* bdrv_find_node(const char* node_name) {
    assert(node_name);
    for (BlockNode* bs : named_nodes()) {
        if (bs->node_name == node_name) {
            return bs;
        }
    }
    return nullptr;
}

// The device name has precedence. If a device of that name exists but is empty, the result is null
// with an error, and node_name is not tried.
BlockNode* bdrv_lookup_bs(const char* device, const char* node_name, Error** errp) {
    if (device) {
        if (BlockBackend* blk = blk_by_name(device)) {
            BlockNode* bs = blk_bs(blk);
            if (!bs) {
                error_set_msg(errp, "Device '%s' has no medium", device);
            }
            return bs;
        }
    }
    if (node_name) {
        if (BlockNode* bs = bdrv_find_node(node_name)) {
            return bs;
        }
    }
    error_set_msg(errp, "Cannot find device='%s' nor node-name='%s'", device ? device : "", node_name ? node_name : "");
    return nullptr;
}

// A view into the list itself: naming, creating or deleting a node can invalidate it, so a caller
// that does so while walking needs a copy.
std::span<BlockNode* const> bdrv_named_nodes() { return named_nodes(); }
std::span<BlockNode* const> bdrv_all_nodes() { return all_nodes(); }

const char* bdrv_get_node_name(const BlockNode* bs) { return bs->node_name.c_str(); }

const char* bdrv_get_parent_name(const BlockNode* bs) {
    // Parents are kept newest first, so the most recently attached one with a non-empty name wins.
    // Null if none has one.
    for (BdrvChild* c : bs->parents) {
        if (c->child_class->get_name) {
            const char* name = c->child_class->get_name(c);
            if (name && *name) {
                return name;
            }
        }
    }
    return nullptr;
}

const char* bdrv_get_device_name(const BlockNode* bs) {
    const char* name = bdrv_get_parent_name(bs);
    return name ? name : "";
}

const char* bdrv_get_device_or_node_name(const BlockNode* bs) {
    const char* name = bdrv_get_parent_name(bs);
    return name ? name : bs->node_name.c_str();
}

const char* bdrv_get_format_name(const BlockNode* bs) { return bs->drv ? bs->drv->format_name : nullptr; }

// Brings total_sectors up to date. The hint is used only when neither the driver nor, for a
// format, the primary child can tell the length.
int bdrv_refresh_total_sectors(BlockNode* bs, int64_t hint) {
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (bs->sg) {
        return 0;
    }
    if (drv->bdrv_getlength) {
        const int64_t length = drv->bdrv_getlength(bs);
        if (length < 0) {
            return static_cast<int>(length);
        }
        // A partial last sector counts as a whole one: with 512-byte sectors, 1000 bytes become 2
        // sectors.
        hint = div_round_up(length, BDRV_SECTOR_SIZE);
    } else if (!drv->bdrv_file_open) {
        // A format without a length of its own presents its primary child's.
        if (BlockNode* primary = bdrv_primary_bs(bs)) {
            const int64_t length = bdrv_getlength(primary);
            if (length < 0) {
                return static_cast<int>(length);
            }
            hint = div_round_up(length, BDRV_SECTOR_SIZE);
        }
    }
    bs->total_sectors = hint;
    if (static_cast<uint64_t>(hint) * BDRV_SECTOR_SIZE > static_cast<uint64_t>(BDRV_MAX_LENGTH)) {
        return -EFBIG;
    }
    return 0;
}

int64_t bdrv_nb_sectors(BlockNode* bs) {
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    // Only drivers whose length can change behind the node's back are asked each time; for the
    // others the stored count is the answer.
    if (bs->drv->has_variable_length) {
        const int ret = bdrv_refresh_total_sectors(bs, bs->total_sectors);
        if (ret < 0) {
            return ret;
        }
    }
    return bs->total_sectors;
}

int64_t bdrv_getlength(BlockNode* bs) {
    const int64_t sectors = bdrv_nb_sectors(bs);
    if (sectors < 0) {
        return sectors;
    }
    // Checked before multiplying, so the length in bytes cannot overflow int64_t.
    if (sectors > INT64_MAX / BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    return sectors * BDRV_SECTOR_SIZE;
}

int64_t bdrv_get_allocated_file_size(BlockNode* bs) {
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_get_allocated_file_size) {
        return drv->bdrv_get_allocated_file_size(bs);
    }
    // A protocol driver is the bottom of the graph, so there is no child to ask instead.
    if (drv->bdrv_file_open) {
        return -ENOTSUP;
    }
    if (drv->is_filter) {
        BdrvChild* filtered = bdrv_filter_child(bs);
        return filtered ? bdrv_get_allocated_file_size(filtered->bs) : -ENOTSUP;
    }
    int64_t sum = 0;
    for (BdrvChild* c : bs->children) {
        // A backing file is left out, as its space belongs to another image: an overlay that uses
        // 10 MiB over a 2 GiB base reports 10 MiB. One child that cannot tell makes the sum fail
        // as a whole.
        if (c->role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED)) {
            const int64_t size = bdrv_get_allocated_file_size(c->bs);
            if (size < 0) {
                return size;
            }
            sum += size;
        }
    }
    return sum;
}

size_t bdrv_opt_mem_align(const BlockNode* bs) {
    // Without a node or driver no limits are known, so the larger of 4096 and the host's page size
    // is taken.
    if (!bs || !bs->drv) {
        return std::max<size_t>(4096, zova_real_host_page_size());
    }
    return bs->bl.opt_buffer_alignment;
}

int module_load_stub(const char*, const char*, Error**) { return 2; }

void bdrv_debug_event(BlockNode* bs, BlkdebugEvent event) {
    if (bs && bs->drv && bs->drv->bdrv_debug_event) {
        bs->drv->bdrv_debug_event(bs, static_cast<int>(event));
    }
}

void* zova_try_blockalign(const BlockNode* bs, size_t size) {
    // A request for 0 bytes becomes one for 1 byte, so that null always means failure and not an
    // empty buffer.
    return zova_try_memalign(bdrv_opt_mem_align(bs), size ? size : 1);
}

void* zova_blockalign(const BlockNode* bs, size_t size) {
    return zova_memalign(bdrv_opt_mem_align(bs), size ? size : 1);
}

size_t bdrv_min_mem_align(const BlockNode* bs) {
    if (!bs || !bs->drv) {
        return std::max<size_t>(4096, zova_real_host_page_size());
    }
    return bs->bl.min_buffer_alignment;
}

// Looks at the access flag alone. An inactive node opened for writing is neither read-only here
// nor writable by bdrv_is_writable.
bool bdrv_is_read_only(const BlockNode* bs) { return !(bs->open_flags & BDRV_O_RDWR); }

bool bdrv_is_writable(const BlockNode* bs) {
    return (bs->open_flags & BDRV_O_RDWR) && !(bs->open_flags & BDRV_O_INACTIVE);
}

// Only tells whether the change would be allowed; no flag is touched. Copy-on-read forbids
// read-only because it writes to the node when the guest reads.
int bdrv_can_set_read_only(BlockNode* bs, bool read_only, bool ignore_allow_rdwr, Error** errp) {
    const char* name = bdrv_get_parent_name(bs);
    if (!name) {
        name = bs->node_name.c_str();
    }
    if (read_only && bs->copy_on_read > 0) {
        error_set_msg(errp, "Can't set node '%s' to r/o with copy-on-read enabled", name);
        return -EINVAL;
    }
    if (!read_only && !(bs->open_flags & BDRV_O_ALLOW_RDWR) && !ignore_allow_rdwr) {
        error_set_msg(errp, "Node '%s' is read only", name);
        return -EPERM;
    }
    return 0;
}

// For a driver that finds its image not writable. A node that is already read-only is fine, one
// with the auto read-only flag is switched over if possible, and any other gets -EACCES.
int bdrv_apply_auto_read_only(BlockNode* bs, const char* errmsg, Error** errp) {
    if (!(bs->open_flags & BDRV_O_RDWR)) {
        return 0;
    }
    if ((bs->open_flags & BDRV_O_AUTO_RDONLY) && bdrv_can_set_read_only(bs, true, false, nullptr) == 0) {
        bs->open_flags &= ~BDRV_O_RDWR;
        return 0;
    }
    error_set_msg(errp, "%s", errmsg ? errmsg : "Image is read-only");
    return -EACCES;
}

bool bdrv_has_zero_init(BlockNode* bs) {
    while (bs) {
        // With a backing file, areas not yet written show the backing data, so a fresh image does
        // not read as zeros.
        if (!bs->drv || bdrv_cow_child(bs)) {
            return false;
        }
        if (bs->drv->bdrv_has_zero_init) {
            return bs->drv->bdrv_has_zero_init(bs);
        }
        // Only a filter hands the question to its child. Any other driver without the callback
        // ends the loop with false, the careful answer.
        BdrvChild* filtered = bdrv_filter_child(bs);
        bs = filtered ? filtered->bs : nullptr;
    }
    return false;
}

AioContext* bdrv_get_aio_context(const BlockNode* bs) { return bs->aio_context; }

BdrvChild* bdrv_primary_child(const BlockNode* bs) {
    BdrvChild* found = nullptr;
    for (BdrvChild* c : bs->children) {
        if (c->role & BDRV_CHILD_PRIMARY) {
            // The walk goes on after a hit so that a second primary child trips the assertion.
            assert(!found);
            found = c;
        }
    }
    return found;
}

BlockNode* bdrv_primary_bs(const BlockNode* bs) {
    BdrvChild* c = bdrv_primary_child(bs);
    return c ? c->bs : nullptr;
}

BdrvChild* bdrv_filter_child(const BlockNode* bs) {
    if (!bs || !bs->drv || !bs->drv->is_filter) {
        return nullptr;
    }
    // The slot depends on the driver, so code that follows filters should ask here instead of
    // reading backing or file directly.
    BdrvChild* c = bs->drv->filtered_child_is_backing ? bs->backing : bs->file;
    assert(!c || (c->role & BDRV_CHILD_FILTERED));
    return c;
}

BlockNode* bdrv_filter_bs(const BlockNode* bs) {
    BdrvChild* c = bdrv_filter_child(bs);
    return c ? c->bs : nullptr;
}

BdrvChild* bdrv_cow_child(const BlockNode* bs) {
    // A filter may keep its child in backing too, but that child is filtered and not a COW source,
    // so filters are excluded.
    if (!bs || !bs->drv || bs->drv->is_filter) {
        return nullptr;
    }
    return bs->backing;
}

BlockNode* bdrv_cow_bs(const BlockNode* bs) {
    BdrvChild* c = bdrv_cow_child(bs);
    return c ? c->bs : nullptr;
}

BdrvChild* bdrv_filter_or_cow_child(const BlockNode* bs) {
    // At most one of the two exists, because one lookup refuses filters and the other accepts
    // nothing else.
    BdrvChild* c = bdrv_cow_child(bs);
    return c ? c : bdrv_filter_child(bs);
}

BlockNode* bdrv_filter_or_cow_bs(const BlockNode* bs) {
    BdrvChild* c = bdrv_filter_or_cow_child(bs);
    return c ? c->bs : nullptr;
}

BlockNode* bdrv_skip_filters(BlockNode* bs) {
    // Walks only: the node's context may call this as well as the main thread.
    while (BdrvChild* c = bdrv_filter_child(bs)) {
        bs = c->bs;
    }
    return bs;
}

// Stops at the first node that is not implicit, even if that is a filter, whereas
// bdrv_skip_filters goes through all of them.
BlockNode* bdrv_skip_implicit_filters(BlockNode* bs) {
    while (bs && bs->implicit) {
        BdrvChild* c = bdrv_filter_child(bs);
        if (!c) {
            assert(!bs->drv || !bs->drv->is_filter);
            break;
        }
        bs = c->bs;
    }
    return bs;
}

BlockNode* bdrv_find_debug_node(BlockNode* bs) {
    // Goes down the primary children until a driver supports breakpoints, so a breakpoint set on a
    // format or filter lands on the debug node below it.
    while (bs && bs->drv && !bs->drv->bdrv_debug_breakpoint) {
        BdrvChild* c = bdrv_primary_child(bs);
        bs = c ? c->bs : nullptr;
    }
    if (bs && bs->drv) {
        assert(bs->drv->bdrv_debug_remove_breakpoint);
        return bs;
    }
    return nullptr;
}

int bdrv_debug_breakpoint(BlockNode* bs, const char* event, const char* tag) {
    bs = bdrv_find_debug_node(bs);
    return bs ? bs->drv->bdrv_debug_breakpoint(bs, event, tag) : -ENOTSUP;
}

int bdrv_debug_remove_breakpoint(BlockNode* bs, const char* tag) {
    bs = bdrv_find_debug_node(bs);
    return bs ? bs->drv->bdrv_debug_remove_breakpoint(bs, tag) : -ENOTSUP;
}

int bdrv_debug_resume(BlockNode* bs, const char* tag) {
    for (; bs; bs = bdrv_primary_bs(bs)) {
        if (bs->drv && bs->drv->bdrv_debug_resume) {
            return bs->drv->bdrv_debug_resume(bs, tag);
        }
    }
    return -ENOTSUP;
}

bool bdrv_debug_is_suspended(BlockNode* bs, const char* tag) {
    for (; bs && bs->drv; bs = bdrv_primary_bs(bs)) {
        if (bs->drv->bdrv_debug_is_suspended) {
            return bs->drv->bdrv_debug_is_suspended(bs, tag);
        }
    }
    return false;
}

bool bdrv_chain_contains(BlockNode* top, BlockNode* base) {
    // With a null base the walk runs to the end of the chain and the answer is false. A node is
    // part of its own chain.
    while (top && top != base) {
        top = bdrv_filter_or_cow_bs(top);
    }
    // A walk that fell off the end did not meet the base; none is never part of a chain.
    return top != nullptr;
}

void bdrv_parent_cb_change_media(BlockNode* bs, bool load) {
    for (BdrvChild* c : bs->parents) {
        if (c->child_class->change_media) {
            c->child_class->change_media(c, load);
        }
    }
}

// A counter, so users may overlap: each enable needs its own disable, and bdrv_can_set_read_only
// refuses read-only while it is above 0.
void bdrv_enable_copy_on_read(BlockNode* bs) { bs->copy_on_read++; }

void bdrv_disable_copy_on_read(BlockNode* bs) {
    const int old = bs->copy_on_read--;
    assert(old >= 1);
}

// Goes down through filters until a driver can answer. Other drivers without the callback give
// -ENOTSUP, as their child's data would describe a different image.
int bdrv_get_info(BlockNode* bs, BlockDriverInfo* bdi) {
    for (;;) {
        if (!bs->drv) {
            return -ENOMEDIUM;
        }
        if (bs->drv->bdrv_get_info) {
            *bdi = BlockDriverInfo{};
            // The structure was just reset, so fields that the driver leaves alone do not carry
            // old values.
            const int ret = bs->drv->bdrv_get_info(bs, bdi);
            if (ret < 0) {
                return ret;
            }
            // Callers size allocations by it.
            return bdi->cluster_size > 1024 * 1024 * 1024 ? -EINVAL : 0;
        }
        BdrvChild* filtered = bdrv_filter_child(bs);
        if (!filtered || !filtered->bs) {
            return -ENOTSUP;
        }
        bs = filtered->bs;
    }
}

bool bdrv_is_inserted(BlockNode* bs) {
    if (!bs->drv) {
        return false;
    }
    if (bs->drv->bdrv_is_inserted) {
        return bs->drv->bdrv_is_inserted(bs);
    }
    // Without a callback of its own, a node has a medium if all of its children have. A node with
    // a driver and no children counts as inserted.
    return std::all_of(bs->children.begin(), bs->children.end(), [](BdrvChild* c) { return bdrv_is_inserted(c->bs); });
}

void bdrv_eject(BlockNode* bs, bool eject_flag) {
    if (bs->drv && bs->drv->bdrv_eject) {
        bs->drv->bdrv_eject(bs, eject_flag);
    }
}

void bdrv_lock_medium(BlockNode* bs, bool locked) {
    trace_bdrv_lock_medium(bs, locked);
    if (bs->drv && bs->drv->bdrv_lock_medium) {
        bs->drv->bdrv_lock_medium(bs, locked);
    }
}

int bdrv_probe_blocksizes(BlockNode* bs, BlockSizes* bsz) {
    // Only filters are passed, because a format's child describes the storage file and not the
    // disk that the format presents.
    for (; bs; bs = bdrv_filter_bs(bs)) {
        if (bs->drv && bs->drv->bdrv_probe_blocksizes) {
            return bs->drv->bdrv_probe_blocksizes(bs, bsz);
        }
    }
    return -ENOTSUP;
}

int bdrv_probe_geometry(BlockNode* bs, HDGeometry* geo) {
    for (; bs; bs = bdrv_filter_bs(bs)) {
        if (bs->drv && bs->drv->bdrv_probe_geometry) {
            return bs->drv->bdrv_probe_geometry(bs, geo);
        }
    }
    return -ENOTSUP;
}

bool bdrv_op_is_blocked(BlockNode* bs, BlockOpType op, Error** errp) {
    assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    if (bs->op_blockers[op].empty()) {
        return false;
    }
    // New reasons go to the front, so the message names the latest one even when there are
    // several.
    error_set_msg(errp, "Node '%s' is busy: %s", bdrv_get_device_or_node_name(bs),
                  bs->op_blockers[op].front()->message.c_str());
    return true;
}

void bdrv_op_block(BlockNode* bs, BlockOpType op, const Error* reason) {
    assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    // Only the pointer is kept. The caller owns the error, has to keep it alive until it unblocks,
    // and has to pass the same pointer then.
    bs->op_blockers[op].insert(bs->op_blockers[op].begin(), reason);
}

void bdrv_op_unblock(BlockNode* bs, BlockOpType op, const Error* reason) {
    assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    std::erase(bs->op_blockers[op], reason);
}

void bdrv_op_block_all(BlockNode* bs, const Error* reason) {
    for (int op = 0; op < BLOCK_OP_TYPE_MAX; op++) {
        bdrv_op_block(bs, static_cast<BlockOpType>(op), reason);
    }
}

void bdrv_op_unblock_all(BlockNode* bs, const Error* reason) {
    for (int op = 0; op < BLOCK_OP_TYPE_MAX; op++) {
        bdrv_op_unblock(bs, static_cast<BlockOpType>(op), reason);
    }
}

void bdrv_add_child(BlockNode* parent_bs, BlockNode* child_bs, Error** errp) {
    if (!parent_bs->drv || !parent_bs->drv->bdrv_add_child) {
        error_set_msg(errp, "The node %s does not support adding a child", bdrv_get_device_or_node_name(parent_bs));
        return;
    }
    // Only a node that is not in use elsewhere may be added this way.
    if (!child_bs->parents.empty()) {
        error_set_msg(errp, "The node %s already has a parent", child_bs->node_name.c_str());
        return;
    }
    parent_bs->drv->bdrv_add_child(parent_bs, child_bs, errp);
}

void bdrv_del_child(BlockNode* parent_bs, BdrvChild* child, Error** errp) {
    if (!parent_bs->drv || !parent_bs->drv->bdrv_del_child) {
        error_set_msg(errp, "The node %s does not support removing a child", bdrv_get_device_or_node_name(parent_bs));
        return;
    }
    // Checked before the driver is called, so it never sees an edge that belongs to another
    // parent.
    if (std::find(parent_bs->children.begin(), parent_bs->children.end(), child) == parent_bs->children.end()) {
        error_set_msg(errp, "The node %s does not have a child named %s", bdrv_get_device_or_node_name(parent_bs),
                      bdrv_get_device_or_node_name(child->bs));
        return;
    }
    parent_bs->drv->bdrv_del_child(parent_bs, child, errp);
}

bool bdrv_op_blocker_is_empty(const BlockNode* bs) {
    return std::all_of(std::begin(bs->op_blockers), std::end(bs->op_blockers),
                       [](const auto& list) { return list.empty(); });
}

void bdrv_close_all() {
    assert(zova_in_main_thread());
    // Backends let go of their nodes first, then the block device layer drops its own. After that
    // a node still in the list means that somebody leaked a reference.
    blk_remove_all_bs();
    blockdev_close_all_bdrv_states();
    assert(all_nodes().empty());
}

// Takes over the caller's reference to child_bs, on failure as well as on success. A caller that
// goes on using the node after a failure needs a reference of its own.
BdrvChild* bdrv_root_attach_child(BlockNode* child_bs, const char* child_name, const BdrvChildClass* child_class,
                                  unsigned role, uint64_t perm, uint64_t shared_perm, void* parent, Error** errp) {
    assert(zova_in_main_thread());
    assert(child_class->get_parent_desc);
    auto* c = new BdrvChild{.bs = child_bs,
                            .name = child_name,
                            .child_class = child_class,
                            .role = role,
                            .parent = parent,
                            .perm = perm,
                            .shared_perm = shared_perm};
    trace_bdrv_attach_child(parent, child_bs, child_name, perm, shared_perm);
    // A new parent waits out the requests in flight, and starts quiesced if the node is drained by others.
    BdrvDrainedGuard drained(child_bs);
    // The guard above counts as one, so only a value above 1 means that someone else drains the
    // node too.
    if (child_bs->quiesce_counter > 1 && child_class->drained_begin) {
        c->quiesced_parent = true;
        child_class->drained_begin(c);
    }
    // Linked before the permissions are checked, because the check looks at the parents list and
    // has to see the new edge.
    child_bs->parents.insert(child_bs->parents.begin(), c);
    if (child_class->attach) {
        child_class->attach(c);
    }
    if (bdrv_refresh_perms(child_bs, errp) < 0) {
        // Undoes the steps in turn. The second refresh runs with the edge gone, so the node and
        // those below it settle on what the remaining parents need.
        if (child_class->detach) {
            child_class->detach(c);
        }
        erase_edge(child_bs->parents, c);
        bdrv_refresh_perms(child_bs, nullptr);
        if (c->quiesced_parent && child_class->drained_end) {
            child_class->drained_end(c);
        }
        delete c;
        bdrv_unref(child_bs);
        return nullptr;
    }
    return c;
}

// Consumes the caller's reference to child_bs in every case, like bdrv_root_attach_child,
// including the refusal of a cycle.
BdrvChild* bdrv_attach_child(BlockNode* parent_bs, BlockNode* child_bs, const char* child_name,
                             const BdrvChildClass* child_class, unsigned role, Error** errp) {
    assert(parent_bs->drv);
    // If the parent can be reached from the child, the new edge would close a loop, and the
    // recursive walks over the graph would not end.
    if (bdrv_subtree_contains(child_bs, parent_bs)) {
        error_set_msg(errp, "Making '%s' a %s child of '%s' would create a cycle", child_bs->node_name.c_str(),
                      child_name, parent_bs->node_name.c_str());
        bdrv_unref(child_bs);
        return nullptr;
    }
    check_child_role(parent_bs, role);
    uint64_t parent_perm = 0;
    uint64_t parent_shared = BLK_PERM_ALL;
    bdrv_get_cumulative_perm(parent_bs, &parent_perm, &parent_shared);
    uint64_t perm = 0;
    uint64_t shared = BLK_PERM_ALL;
    // The edge does not exist yet, so null is passed for it and the permissions come from the role
    // and from what the parent's own users ask for.
    bdrv_child_perm(parent_bs, child_bs, nullptr, role, nullptr, parent_perm, parent_shared, &perm, &shared);
    return bdrv_root_attach_child(child_bs, child_name, child_class, role, perm, shared, parent_bs, errp);
}

// Links the edge without checking permissions, so the caller has to refresh them afterwards.
// Unlike bdrv_attach_child it takes a reference of its own and leaves the caller's alone.
BdrvChild* bdrv_attach_child_noperm(BlockNode* parent_bs, BlockNode* child_bs, const char* child_name,
                                    const BdrvChildClass* child_class, unsigned role, Error** errp) {
    assert(zova_in_main_thread());
    if (bdrv_subtree_contains(child_bs, parent_bs)) {
        error_set_msg(errp, "Making '%s' a %s child of '%s' would create a cycle", child_bs->node_name.c_str(),
                      child_name, parent_bs->node_name.c_str());
        return nullptr;
    }
    check_child_role(parent_bs, role);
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
    // The edge starts without a node, so this move does only the second half: link, attach and,
    // where needed, quiesce the parent.
    bdrv_replace_child_noperm(c, child_bs);
    return c;
}

void bdrv_detach_child_noperm(BdrvChild* child) {
    // Remembered because the move clears the pointer. The reference goes last, since it may be the
    // one that closes the node. Permissions are left for the caller to refresh.
    BlockNode* bs = child->bs;
    bdrv_replace_child_noperm(child, nullptr);
    delete child;
    bdrv_unref(bs);
}

void bdrv_root_unref_child(BdrvChild* child) {
    assert(zova_in_main_thread());
    BlockNode* bs = child->bs;
    {
        // The scope ends the drained section before bdrv_unref below, which may delete the node
        // that the guard refers to.
        BdrvDrainedGuard drained(bs);
        if (child->child_class->detach) {
            child->child_class->detach(child);
        }
        erase_edge(bs->parents, child);
        if (child->quiesced_parent && child->child_class->drained_end) {
            child->child_class->drained_end(child);
        }
        // Taking less cannot conflict.
        bdrv_refresh_perms(bs, nullptr);
    }
    delete child;
    bdrv_unref(bs);
}

void bdrv_unref_child(BlockNode* parent, BdrvChild* child) {
    if (!child) {
        return;
    }
    // Has to come first, while the edge still exists and is in the parent's list.
    bdrv_clear_inherits_from(parent, child);
    bdrv_root_unref_child(child);
}

/// Moves `c` to `to`, keeping what its parent knows of drained sections right. References are the caller's.
void bdrv_replace_child_noperm(BdrvChild* c, BlockNode* to) {
    // A frozen edge must stay where it is; callers check this beforehand and report an error.
    assert(!c->frozen);
    BlockNode* from = c->bs;
    assert(from != to);
    assert(!from || !to || bdrv_get_aio_context(from) == bdrv_get_aio_context(to));
    // A parent is quiesced once for each drained node it uses: begin before it reaches a drained node.
    if (to && to->quiesce_counter > 0 && !c->quiesced_parent && c->child_class->drained_begin) {
        c->quiesced_parent = true;
        c->child_class->drained_begin(c);
    }
    if (from) {
        if (c->child_class->detach) {
            // Called while c->bs is still the old node, because the callback lifts the blocks on
            // the node it is leaving.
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
    // And end once it no longer uses one.
    if ((!to || to->quiesce_counter == 0) && c->quiesced_parent) {
        c->quiesced_parent = false;
        if (c->child_class->drained_end) {
            c->child_class->drained_end(c);
        }
    }
}

int bdrv_child_try_set_perm(BdrvChild* c, uint64_t perm, uint64_t shared, Error** errp) {
    const uint64_t old_perm = c->perm;
    const uint64_t old_shared = c->shared_perm;
    c->perm = perm;
    c->shared_perm = shared;
    const int ret = bdrv_refresh_perms(c->bs, errp);
    // The refresh restores the edges below, but this edge was changed here and so is put back
    // here. The second refresh brings the node in line with the old values again.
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

}  // namespace

// Moves the parents of from over to to, all that may move or none. Both nodes must share a
// context. The caller needs its own reference to from, since those of the moved edges are dropped
// before the drained section ends.
int bdrv_replace_node(BlockNode* from, BlockNode* to, Error** errp) {
    assert(zova_in_main_thread());
    assert(bdrv_get_aio_context(from) == bdrv_get_aio_context(to));
    BdrvDrainedGuard from_drained(from);
    BdrvDrainedGuard to_drained(to);
    std::vector<BdrvChild*> moved;
    // Walks a copy, because each move takes an edge out of from->parents.
    for (BdrvChild* c : std::vector<BdrvChild*>(from->parents)) {
        // An edge owned by to must stay, or to would become its own child. This is the usual case
        // when a filter is put above from.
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
        // Each moved edge needs a reference to its new node. Those to from are kept until success
        // is certain, so moving back needs no new ones.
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
        // The edges are back in place, so both nodes are refreshed once more to settle on the old
        // state.
        bdrv_refresh_perms(to, nullptr);
        bdrv_refresh_perms(from, nullptr);
        return -EPERM;
    }
    for (size_t i = 0; i < moved.size(); i++) {
        // One reference for each edge that no longer points at from.
        bdrv_unref(from);
    }
    return 0;
}

// Puts bs_new on top of bs_top: first bs_top becomes its backing child, then the other parents of
// bs_top move up to bs_new. The new edge between the two stays, because its parent is the node
// being moved to.
int bdrv_append(BlockNode* bs_new, BlockNode* bs_top, Error** errp) {
    assert(zova_in_main_thread());
    assert(!bs_new->backing);
    // Kept alive while its parents move away from it.
    bdrv_ref(bs_top);
    int ret = bdrv_set_backing_hd(bs_new, bs_top, errp);
    if (ret == 0) {
        ret = bdrv_replace_node(bs_top, bs_new, errp);
        if (ret < 0) {
            // Takes the half-made link away again. Removing a backing node is not expected to fail
            // here, so a failure aborts.
            bdrv_set_backing_hd(bs_new, nullptr, &error_abort);
        }
    }
    bdrv_unref(bs_top);
    return ret;
}

// Replaces the backing child, or only removes it if backing_hd is null. The caller keeps its own
// reference to backing_hd. If the new node cannot be attached, the old one is put back.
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
    // The driver decides the kind of edge: a filter passes its child's data through, while a
    // format reads from it what it has not stored itself.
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
        // Keeps the old node alive past the removal of its edge, in case it is needed again below.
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
        // bdrv_attach_child consumes a reference whatever the outcome, so it gets one of its own.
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
        // Removing the old edge may have cleared this link, and attaching does not set it.
        old_bs->inherits_from = old_inherits;
    }
    bdrv_unref(old_bs);
    if (ret == 0) {
        // The limits of a node depend on its children, so they are worked out again once the new
        // chain is in place.
        bdrv_refresh_limits(bs, nullptr);
    }
    return ret;
}

}  // namespace zova
