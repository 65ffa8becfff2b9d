// The node commands of the monitor and the -blockdev option, and the list of nodes that the monitor owns.

#include "host/block/commands/blockdev.h"

#include <algorithm>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/iothread.h"
#include "base/options/command_line.h"
#include "base/util/error_report.h"
#include "base/zapi/enum.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/flat_dict.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/snapshot.h"
#include "host/block/jobs/blockjob.h"
#include "machine/runstate/runstate.h"
#include "schema/block_core.h"
#include "schema/block_info.h"
#include "schema/block_options.h"
#include "schema/common.h"

namespace zova {
namespace {

/// Nodes that blockdev-add opened, in the order it did; each holds the monitor's reference.
std::vector<BlockNode*>& monitor_bdrv_states() {
    // A local static is built on first use, and the pointer is never deleted, so the list does not
    // depend on the order of static construction or destruction.
    static auto* list = new std::vector<BlockNode*>;
    return *list;
}

/// The -blockdev options in command-line order, parsed when given.
std::vector<BlockdevOptions>& blockdev_option_list() {
    static auto* list = new std::vector<BlockdevOptions>;
    return *list;
}

// Runs while the command line is parsed and stores the options; the nodes are opened later by
// blockdev_add_command_line_nodes(). Bad text ends the process with the parser's error.
const CommandLineOption blockdev_option{"blockdev", [](const char* text) {
                                            LocalError err;
                                            auto options = zapi_read<BlockdevOptions>(
                                                zobject_input_visitor_new_str(text, "driver", err.out()), err.out());
                                            if (!options) {
                                                err.report();
                                                exit(EXIT_FAILURE);
                                            }
                                            blockdev_option_list().push_back(std::move(*options));
                                        }};

// Tests identity, not name: a node in the graph that blockdev-add did not open gives false.
bool bdrv_is_monitor_owned(const BlockNode* bs) {
    const auto& list = monitor_bdrv_states();
    return std::find(list.begin(), list.end(), bs) != list.end();
}

}  // namespace

// Feeds the queued options to the same command the monitor uses, in order, so a later entry can
// refer to nodes of earlier ones. An error ends the process.
void blockdev_add_command_line_nodes() {
    for (const BlockdevOptions& options : blockdev_option_list()) {
        LocalError err;
        zmp_blockdev_add(options, err.out());
        if (err) {
            err.report();
            exit(EXIT_FAILURE);
        }
    }
    // The options have served their purpose; a repeated call then finds nothing to open.
    blockdev_option_list().clear();
}

// Gives up the monitor's references. Nodes with other references stay open until those go too.
void blockdev_close_all_bdrv_states() {
    auto& list = monitor_bdrv_states();
    while (!list.empty()) {
        BlockNode* bs = list.front();
        // Removed first, since the unref can free the node and leave a dangling entry.
        list.erase(list.begin());
        AioContextGuard guard(bdrv_get_aio_context(bs));
        bdrv_unref(bs);
    }
}

// The caller hands over its reference. Adding the same node twice would lead to two unrefs at
// shutdown.
void bdrv_set_monitor_owned(BlockNode* bs) {
    assert(zova_in_main_thread());
    monitor_bdrv_states().push_back(bs);
}

// Pass null to start and the last result to go on; null means the end. For {a, b} the calls return
// a, b, null. A node no longer in the list also yields null, so fetch the next node before
// deleting the current one.
BlockNode* bdrv_next_monitor_owned(BlockNode* bs) {
    assert(zova_in_main_thread());
    const auto& list = monitor_bdrv_states();
    if (!bs) {
        return list.empty() ? nullptr : list.front();
    }
    const auto it = std::find(list.begin(), list.end(), bs);
    return it == list.end() || it + 1 == list.end() ? nullptr : *(it + 1);
}

// Fills in the cache and read-only options the caller left out, then opens the tree. On failure it
// returns null with `errp` set.
BlockNode* bds_tree_init(Ref<ZDict> options, Error** errp) {
    for (const char* key : {BDRV_OPT_CACHE_DIRECT, BDRV_OPT_CACHE_NO_FLUSH, BDRV_OPT_READ_ONLY}) {
        zdict_put_string_if_absent(options.get(), key, "off");
    }
    // While a migration is coming in, the nodes open inactive.
    const int flags = runstate_is(RunState::RUN_STATE_INMIGRATE) ? BDRV_O_INACTIVE : 0;
    return bdrv_open(nullptr, nullptr, std::move(options), flags, errp);
}

void zmp_blockdev_add(const BlockdevOptions& arguments, Error** errp) {
    assert(zova_in_main_thread());
    Ref<ZDict> options = bdrv_options_from_blockdev(arguments);
    // Tested before anything is opened. Later commands find the node by this name.
    if (!zdict_get_string_opt(options.get(), "node-name")) {
        error_set_msg(errp, "'node-name' must be specified for the root node");
        return;
    }
    BlockNode* bs = bds_tree_init(std::move(options), errp);
    // A failed open leaves the monitor's list untouched.
    if (bs) {
        bdrv_set_monitor_owned(bs);
    }
}

// Collects first, reopens last. A bad entry frees the queue built so far, so no node in the list
// is reopened unless each entry was valid.
void zmp_blockdev_reopen(const std::vector<BlockdevOptions>& options, Error** errp) {
    assert(zova_in_main_thread());
    BlockReopenQueue* queue = nullptr;
    // Newest first; each holds its node's subtree drained until the reopen is over.
    std::vector<std::unique_ptr<BdrvSubtreeDrainedGuard>> drained;
    for (const BlockdevOptions& entry : options) {
        if (!entry.node_name) {
            error_set_msg(errp, "node-name not specified");
            bdrv_reopen_queue_free(queue);
            return;
        }
        BlockNode* bs = bdrv_find_node(entry.node_name->c_str());
        if (!bs) {
            error_set_msg(errp, "Failed to find node with node-name='%s'", entry.node_name->c_str());
            bdrv_reopen_queue_free(queue);
            return;
        }
        // The lock ends with this round of the loop, while the drain lasts until the function
        // returns.
        AioContextGuard guard(bdrv_get_aio_context(bs));
        drained.insert(drained.begin(), std::make_unique<BdrvSubtreeDrainedGuard>(bs));
        // The first call gets a null queue; the returned pointer replaces it for the next entry.
        queue = bdrv_reopen_queue(queue, bs, bdrv_options_from_blockdev(entry), false);
    }
    // An empty list has nothing to reopen, and succeeds.
    if (queue) {
        bdrv_reopen_multiple(queue, errp);
    }
}

// The tests run from lookup to reference count and change nothing, so a refused delete has no
// effect.
void zmp_blockdev_del(const std::string& node_name, Error** errp) {
    assert(zova_in_main_thread());
    BlockNode* bs = bdrv_find_node(node_name.c_str());
    if (!bs) {
        error_set_msg(errp, "Failed to find node with node-name='%s'", node_name.c_str());
        return;
    }
    if (bdrv_has_blk(bs)) {
        error_set_msg(errp, "Node %s is in use", node_name.c_str());
        return;
    }
    if (!bdrv_is_monitor_owned(bs)) {
        error_set_msg(errp, "Node %s is not owned by the monitor", bs->node_name.c_str());
        return;
    }
    // The monitor holds one reference. Being a child of another node adds one more, which makes 2
    // and refuses the delete.
    if (bs->refcnt > 1) {
        error_set_msg(errp, "Block device %s is in use", bs->node_name.c_str());
        return;
    }
    std::erase(monitor_bdrv_states(), bs);
    // Closing waits for the node's requests, in its own context: one that an IOThread runs is locked for that.
    AioContextGuard guard(bdrv_get_aio_context(bs));
    bdrv_unref(bs);
}

// Finds a node by device or node name and accepts it just if it is a root with a medium inserted.
// Null comes with `errp` set; no reference is taken for the caller.
BlockNode* zmp_get_root_bs(const char* name, Error** errp) {
    BlockNode* bs = bdrv_lookup_bs(name, name, errp);
    if (!bs) {
        return nullptr;
    }
    if (!bdrv_is_root_node(bs)) {
        error_set_msg(errp, "Need a root block node");
        return nullptr;
    }
    if (!bdrv_is_inserted(bs)) {
        error_set_msg(errp, "Device has no medium");
        return nullptr;
    }
    return bs;
}

// Changes the children of a node: `child` removes the edge of that name, `node` attaches an
// existing node.
void zmp_x_blockdev_change(const std::string& parent, const std::optional<std::string>& child,
                           const std::optional<std::string>& node, Error** errp) {
    BlockNode* parent_bs = bdrv_lookup_bs(parent.c_str(), parent.c_str(), errp);
    if (!parent_bs) {
        return;
    }
    // Equal means both given or neither, and both cases are errors. Past this point exactly one is
    // set.
    if (child.has_value() == node.has_value()) {
        error_set_msg(
            errp, child ? "The parameters child and node are in conflict" : "Either child or node must be specified");
        return;
    }
    if (child) {
        for (BdrvChild* c : parent_bs->children) {
            if (c->name == *child) {
                bdrv_del_child(parent_bs, c, errp);
                // Must return here: the deletion changes the vector that this loop walks.
                return;
            }
        }
        error_set_msg(errp, "Node '%s' does not have child '%s'", parent.c_str(), child->c_str());
        return;
    }
    BlockNode* new_bs = bdrv_find_node(node->c_str());
    if (!new_bs) {
        error_set_msg(errp, "Node '%s' not found", node->c_str());
        return;
    }
    bdrv_add_child(parent_bs, new_bs, errp);
}

// Moves a node to the context of the named IOThread, or back to the caller's context when
// `iothread` is null.
void zmp_x_blockdev_set_iothread(const std::string& node_name, const StrOrNull& iothread, std::optional<bool> force,
                                 Error** errp) {
    BlockNode* bs = bdrv_find_node(node_name.c_str());
    if (!bs) {
        error_set_msg(errp, "Failed to find node with node-name='%s'", node_name.c_str());
        return;
    }
    // A backend may have requests running in the old context, so the move then needs `force`.
    if (!force.value_or(false) && bdrv_has_blk(bs)) {
        error_set_msg(errp,
                      "Node %s is associated with a BlockBackend and could be in use (use force=true to override this "
                      "check)",
                      node_name.c_str());
        return;
    }
    // Stays in effect for a null `iothread`; a name replaces it below.
    AioContext* new_context = zova_get_aio_context();
    if (const auto* id = iothread.u.get_if<std::string>()) {
        IOThread* obj = iothread_find(*id);
        if (!obj) {
            error_set_msg(errp, "Cannot find iothread %s", id->c_str());
            return;
        }
        new_context = iothread_get_aio_context(obj);
    }
    // Locks the context the node has now, before the move changes it.
    AioContextGuard guard(bdrv_get_aio_context(bs));
    bdrv_try_change_aio_context(bs, new_context, nullptr, errp);
}

// Rewrites the backing file name stored in one image of the device's chain, without changing the
// open graph. A read-only image is made writable for the update and put back after it.
void zmp_change_backing_file(const std::string& device, const std::string& image_node_name,
                             const std::string& backing_file, Error** errp) {
    BlockNode* bs = zmp_get_root_bs(device.c_str(), errp);
    if (!bs) {
        return;
    }
    AioContextGuard guard(bdrv_get_aio_context(bs));
    LocalError err;
    BlockNode* image_bs = bdrv_lookup_bs(nullptr, image_node_name.c_str(), err.out());
    // A lookup error is passed on as it is; past this test `err` is empty and is used again for
    // the update below.
    if (err) {
        err.forward(errp);
        return;
    }
    if (!image_bs) {
        error_set_msg(errp, "image file not found");
        return;
    }
    // An image that is its own base has nothing below it.
    if (bdrv_find_base(image_bs) == image_bs) {
        error_set_msg(errp, "not allowing backing file change on an image without a backing file");
        return;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_CHANGE, errp)) {
        return;
    }
    // The device lock taken above and the blocker test concern `bs`, so the image must belong to
    // its chain.
    if (!bdrv_chain_contains(bs, image_bs)) {
        error_set_msg(errp, "'%s' and image file are not in the same chain", device.c_str());
        return;
    }
    const bool ro = bdrv_is_read_only(image_bs);
    // The name is stored in the image itself, which needs write access. On failure nothing has
    // changed yet.
    if (ro && bdrv_reopen_set_read_only(image_bs, false, errp) < 0) {
        return;
    }
    // The format of the node that backs the image now, which is what will open the new name; with none open,
    // what the image stores stays.
    std::string backing_fmt = image_bs->backing_format;
    if (BlockNode* backing = bdrv_backing_chain_next(image_bs)) {
        if (const char* name = bdrv_get_format_name(backing)) {
            backing_fmt = name;
        }
    }
    // A null format means that none is known, neither from an open backing node nor from the
    // image.
    const int ret = bdrv_change_backing_file(image_bs, backing_file.c_str(),
                                             backing_fmt.empty() ? nullptr : backing_fmt.c_str(), false);
    // Kept in `err` instead of returned at once, because the read-only state must still be
    // restored.
    if (ret < 0) {
        error_set_errno_msg(err.out(), -ret, "Could not change backing file to '%s'", backing_file.c_str());
    }
    if (ro) {
        LocalError reopen_err;
        bdrv_reopen_set_read_only(image_bs, true, reopen_err.out());
        // The first error wins: a failed restore is reported just when the update itself
        // succeeded.
        if (!err) {
            err = std::move(reopen_err);
        }
    }
    err.forward(errp);
}

// Resizes a node through a temporary backend. The node may be named by device or by node name, and
// the tests come before anything is drained.
void zmp_block_resize(const std::optional<std::string>& device, const std::optional<std::string>& node_name,
                      int64_t size, Error** errp) {
    BlockNode* bs = bdrv_lookup_bs(device ? device->c_str() : nullptr, node_name ? node_name->c_str() : nullptr, errp);
    if (!bs) {
        return;
    }
    if (size < 0) {
        error_set_msg(errp, "Parameter '%s' expects %s", "size", "a >0 size");
        return;
    }
    // The blocker's own reason is dropped; the user gets the message below.
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, nullptr)) {
        // Named as the user named it.
        error_set_msg(errp, "Device '%s' is in use", device ? device->c_str() : node_name->c_str());
        return;
    }
    // A node that migration handed over, or whose bitmaps someone holds, must not change.
    if (bs->open_flags & BDRV_O_INACTIVE) {
        error_set_msg(errp, "Node '%s' is inactive", bdrv_get_device_or_node_name(bs));
        return;
    }
    // Takes the resize permission alone and shares everything, so that existing parents can stay.
    // It fails if one of them does not share resizing.
    BlockBackend* blk = blk_new_with_bs(bs, BLK_PERM_RESIZE, BLK_PERM_ALL, errp);
    if (!blk) {
        return;
    }
    // The resize yields, and the coroutine may go on in another thread that holds the big lock: no context lock is
    // held across it, since only the thread that took one can give it back.
    bdrv_co_lock(bs);
    // Keeps other requests away while the length changes. It pairs with bdrv_drained_end() below.
    bdrv_drained_begin(bs);
    bdrv_co_unlock(bs);
    // The truncate must run in the node's context; the previous one is kept for the way back.
    AioContext* old_ctx = bdrv_co_enter_node_context(bs);
    // No early return on failure: the error is in `errp`, and the steps below must run in both
    // cases.
    blk_co_truncate(blk, size, false, PreallocMode::PREALLOC_MODE_OFF, 0, errp);
    bdrv_co_leave_node_context(bs, old_ctx);
    bdrv_co_lock(bs);
    // Before the unref, while the backend's reference still keeps the node alive.
    bdrv_drained_end(bs);
    blk_unref(blk);
    bdrv_co_unlock(bs);
}

// Lists backends, jobs and nodes as vertices and their child links as edges. Entries are inserted
// at the front, so the last one found comes first.
XDbgBlockGraph zmp_x_debug_query_block_graph(Error**) {
    XDbgBlockGraph graph;
    std::vector<const void*> ids;
    // Numbers objects from 1 in the order they are first seen, as a vertex or as the end of an
    // edge. The first backend gets 1 and its root node gets 2 through the edge; when the node
    // itself is added later, the search finds 2 again.
    const auto id_of = [&ids](const void* object) -> uint64_t {
        const auto it = std::find(ids.begin(), ids.end(), object);
        if (it != ids.end()) {
            return static_cast<uint64_t>(it - ids.begin()) + 1;
        }
        ids.push_back(object);
        // The size after the push is the new index plus one, which matches the formula above.
        return ids.size();
    };
    const auto add_node = [&](const void* object, XDbgBlockGraphNodeType type, std::string name) {
        graph.nodes.insert(graph.nodes.begin(), XDbgBlockGraphNode{id_of(object), type, std::move(name)});
    };
    const auto add_edge = [&](const void* parent, BdrvChild* c) {
        XDbgBlockGraphEdge edge{.parent = id_of(parent), .child = id_of(c->bs), .name = c->name};
        // Bit p stands for enum value p, so the schema's order must match the BLK_PERM_ bits. A
        // `perm` of 0x3 gives values 1 and 0, in that order.
        for (int p = 0; p < BLOCK_PERMISSION__MAX; p++) {
            if (c->perm & (uint64_t{1} << p)) {
                edge.perm.insert(edge.perm.begin(), static_cast<BlockPermission>(p));
            }
            if (c->shared_perm & (uint64_t{1} << p)) {
                edge.shared_perm.insert(edge.shared_perm.begin(), static_cast<BlockPermission>(p));
            }
        }
        graph.edges.insert(graph.edges.begin(), std::move(edge));
    };
    for (BlockBackend* blk : blk_all()) {
        std::string name = blk_name(blk);
        // A backend without a name is shown by the id of its attached device.
        if (name.empty()) {
            name = blk_attached_dev_id(blk);
        }
        add_node(blk, XDbgBlockGraphNodeType::X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_BACKEND, name);
        if (BdrvChild* root = blk_root(blk)) {
            add_edge(blk, root);
        }
    }
    {
        // Held over the whole walk, so the job list and the jobs' edges stay put; the braces
        // release it before the nodes are visited.
        JobLockGuard guard;
        for (BlockJob* job = block_job_next_locked(nullptr); job; job = block_job_next_locked(job)) {
            add_node(job, XDbgBlockGraphNodeType::X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_JOB, job->id ? *job->id : "");
            for (BdrvChild* c : job->nodes) {
                add_edge(job, c);
            }
        }
    }
    for (BlockNode* bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        add_node(bs, XDbgBlockGraphNodeType::X_DBG_BLOCK_GRAPH_NODE_TYPE_BLOCK_DRIVER, bs->node_name);
        for (BdrvChild* c : bs->children) {
            add_edge(bs, c);
        }
    }
    return graph;
}

// Deletes an internal snapshot and returns its description. On failure the result is empty and
// `errp` is set.
SnapshotInfo zmp_blockdev_snapshot_delete_internal_sync(const std::string& device, const std::optional<std::string>& id,
                                                        const std::optional<std::string>& name, Error** errp) {
    SnapshotInfo info;
    BlockNode* bs = zmp_get_root_bs(device.c_str(), errp);
    if (!bs) {
        return info;
    }
    AioContextGuard guard(bdrv_get_aio_context(bs));
    if (!id && !name) {
        error_set_msg(errp, "Name or id must be provided");
        return info;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_INTERNAL_SNAPSHOT_DELETE, errp)) {
        return info;
    }
    SnapshotRecord sn;
    LocalError err;
    const bool found = bdrv_snapshot_find_by_id_and_name(bs, id ? id->c_str() : nullptr, name ? name->c_str() : nullptr,
                                                         &sn, err.out());
    // Separates a lookup that failed from one that ran and found nothing, which has its own
    // message.
    if (err) {
        err.forward(errp);
        return info;
    }
    if (!found) {
        error_set_msg(errp, "Snapshot with id '%s' and name '%s' does not exist on device '%s'",
                      id ? id->c_str() : "null", name ? name->c_str() : "null", device.c_str());
        return info;
    }
    // Uses the id and name of the record found, so both are given even if the user supplied just
    // one.
    if (bdrv_snapshot_delete(bs, sn.id_str.c_str(), sn.name.c_str(), errp) < 0) {
        return info;
    }
    // Built from the local record, which remains valid after the snapshot is gone.
    return bdrv_snapshot_info(sn);
}

}  // namespace zova
