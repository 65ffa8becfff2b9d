// Internal snapshots of nodes: the states of an image that its format keeps inside it. A node whose driver
// cannot do it passes the operation to its only data-carrying child, so a filter or a raw format over an image
// that can works. The whole-VM operations snapshot every disk at once.

#include "host/block/core/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/zobject/flat_dict.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"

namespace zova {
namespace {

/// The child the operations fall back to: the primary one, when no other child carries data.
BdrvChild* bdrv_snapshot_fallback_edge(BlockNode* bs) {
    BdrvChild* fallback = bdrv_primary_child(bs);
    for (BdrvChild* child : bs->children) {
        if (child != fallback && (child->role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED))) {
            return nullptr;
        }
    }
    return fallback;
}

BlockNode* bdrv_snapshot_fallback(BlockNode* bs) {
    BdrvChild* child = bdrv_snapshot_fallback_edge(bs);
    return child ? child->bs : nullptr;
}

/// Whether an operation on the snapshot of that id or name can be asked of the node: 0, or -ENOMEDIUM without a
/// driver and -EINVAL with neither id nor name, with the error set.
int bdrv_snapshot_check_named(BlockNode* bs, const char* snapshot_id, const char* name, Error** errp) {
    if (!bs->drv) {
        error_set_msg(errp, "Device '%s' has no medium", bdrv_get_device_name(bs));
        return -ENOMEDIUM;
    }
    if (!snapshot_id && !name) {
        error_set_msg(errp, "snapshot_id and name are both NULL");
        return -EINVAL;
    }
    return 0;
}

/// The nodes a whole-VM operation works on.
bool bdrv_all_get_snapshot_devices(bool has_devices, const std::vector<std::string>& devices,
                                   std::vector<BlockNode*>* nodes, Error** errp) {
    if (has_devices) {
        if (devices.empty()) {
            error_set_msg(errp, "At least one device is required for snapshot");
            return false;
        }
        for (const std::string& name : devices) {
            BlockNode* bs = bdrv_find_node(name.c_str());
            if (!bs) {
                error_set_msg(errp, "No block device node '%s'", name.c_str());
                return false;
            }
            nodes->push_back(bs);
        }
        return true;
    }
    BdrvRootIterator it;
    for (BlockNode* bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        nodes->push_back(bs);
    }
    return true;
}

/// Whether a node takes part in a whole-VM operation that names no devices.
bool bdrv_all_snapshots_includes_bs(BlockNode* bs) {
    if (!bdrv_is_inserted(bs) || bdrv_is_read_only(bs)) {
        return false;
    }
    // A node that is part of another's tree is handled through it.
    return bdrv_has_blk(bs) || bs->parents.empty();
}

/// Runs `fn` on each node that a snapshot of the machine takes in, in the node's context: those that `devices`
/// names when given, else those that take part in snapshots of all nodes. Stops at the first node for which `fn`
/// gives other than 0, and gives that back; 0 when every node went, -1 when the nodes could not be listed.
template <class F>
int bdrv_all_for_each_snapshot_node(bool has_devices, const std::vector<std::string>& devices, Error** errp, F fn) {
    std::vector<BlockNode*> nodes;
    if (!bdrv_all_get_snapshot_devices(has_devices, devices, &nodes, errp)) {
        return -1;
    }
    for (BlockNode* bs : nodes) {
        AioContextGuard guard(bdrv_get_aio_context(bs));
        if (!has_devices && !bdrv_all_snapshots_includes_bs(bs)) {
            continue;
        }
        if (const int ret = fn(bs)) {
            return ret;
        }
    }
    return 0;
}

}  // namespace

bool bdrv_can_snapshot(BlockNode* bs) {
    const BlockDriver* drv = bs->drv;
    if (!drv || !bdrv_is_inserted(bs) || bdrv_is_read_only(bs)) {
        return false;
    }
    if (!drv->bdrv_snapshot_create) {
        BlockNode* fallback = bdrv_snapshot_fallback(bs);
        return fallback && bdrv_can_snapshot(fallback);
    }
    return true;
}

int bdrv_snapshot_create(BlockNode* bs, SnapshotRecord* sn_info) {
    assert(zova_in_main_thread());
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bs->drv->bdrv_snapshot_create) {
        // The drivers write their tables with coroutine requests.
        int ret = 0;
        bdrv_poll_co(bs, [&] { ret = bs->drv->bdrv_snapshot_create(bs, sn_info); });
        return ret;
    }
    if (BlockNode* fallback = bdrv_snapshot_fallback(bs)) {
        return bdrv_snapshot_create(fallback, sn_info);
    }
    return -ENOTSUP;
}

int bdrv_snapshot_goto(BlockNode* bs, const char* snapshot_id, Error** errp) {
    assert(zova_in_main_thread());
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        error_set_msg(errp, "Block driver is closed");
        return -ENOMEDIUM;
    }
    if (bdrv_has_dirty_bitmaps(bs)) {
        error_set_msg(errp, "Device has active dirty bitmaps");
        return -EBUSY;
    }
    if (drv->bdrv_snapshot_goto) {
        int ret = 0;
        bdrv_poll_co(bs, [&] { ret = drv->bdrv_snapshot_goto(bs, snapshot_id, errp); });
        if (ret < 0) {
            error_prefix(errp, "Failed to load snapshot: ");
        }
        return ret;
    }
    BdrvChild* fallback = bdrv_snapshot_fallback_edge(bs);
    if (!fallback) {
        error_set_msg(errp, "Block driver does not support snapshots");
        return -ENOTSUP;
    }
    // Close the node, revert the child, and open the node again over that same child.
    Ref<ZDict> options = zdict_copy_shallow(bs->options.get());
    BlockNode* fallback_bs = fallback->bs;
    bdrv_ref(fallback_bs);
    const std::string child_name = fallback->name;
    zdict_extract_prefixed(options.get(), child_name + ".");
    zdict_put_string(options.get(), child_name, fallback_bs->node_name);
    if (drv->bdrv_close) {
        drv->bdrv_close(bs);
    }
    bdrv_unref_child(bs, fallback);
    LocalError err;
    const int ret = bdrv_snapshot_goto(fallback_bs, snapshot_id, err.out());
    const int open_ret =
        drv->bdrv_open ? drv->bdrv_open(bs, options.get(), bs->open_flags, err ? nullptr : err.out()) : -ENOTSUP;
    if (open_ret < 0) {
        bdrv_unref(fallback_bs);
        bs->drv = nullptr;
        err.forward(errp);
        return ret < 0 ? ret : open_ret;
    }
    assert(bdrv_primary_bs(bs) == fallback_bs);
    bdrv_unref(fallback_bs);
    err.forward(errp);
    return ret;
}

int bdrv_snapshot_delete(BlockNode* bs, const char* snapshot_id, const char* name, Error** errp) {
    assert(zova_in_main_thread());
    if (const int ret = bdrv_snapshot_check_named(bs, snapshot_id, name, errp); ret < 0) {
        return ret;
    }
    BdrvDrainedGuard drained(bs);
    if (bs->drv->bdrv_snapshot_delete) {
        int ret = 0;
        bdrv_poll_co(bs, [&] { ret = bs->drv->bdrv_snapshot_delete(bs, snapshot_id, name, errp); });
        return ret;
    }
    if (BlockNode* fallback = bdrv_snapshot_fallback(bs)) {
        return bdrv_snapshot_delete(fallback, snapshot_id, name, errp);
    }
    error_set_msg(errp, "Block format '%s' used by device '%s' does not support internal snapshot deletion",
                  bs->drv->format_name, bdrv_get_device_name(bs));
    return -ENOTSUP;
}

int bdrv_snapshot_list(BlockNode* bs, std::vector<SnapshotRecord>* sn_tab) {
    assert(zova_in_main_thread());
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bs->drv->bdrv_snapshot_list) {
        return bs->drv->bdrv_snapshot_list(bs, sn_tab);
    }
    if (BlockNode* fallback = bdrv_snapshot_fallback(bs)) {
        return bdrv_snapshot_list(fallback, sn_tab);
    }
    return -ENOTSUP;
}

int bdrv_snapshot_load_tmp(BlockNode* bs, const char* snapshot_id, const char* name, Error** errp) {
    if (const int ret = bdrv_snapshot_check_named(bs, snapshot_id, name, errp); ret < 0) {
        return ret;
    }
    if (!bdrv_is_read_only(bs)) {
        error_set_msg(errp, "Device is not readonly");
        return -EINVAL;
    }
    if (bs->drv->bdrv_snapshot_load_tmp) {
        return bs->drv->bdrv_snapshot_load_tmp(bs, snapshot_id, name, errp);
    }
    error_set_msg(errp, "Block format '%s' used by device '%s' does not support temporarily loading internal snapshots",
                  bs->drv->format_name, bdrv_get_device_name(bs));
    return -ENOTSUP;
}

int bdrv_snapshot_load_tmp_by_id_or_name(BlockNode* bs, const char* id_or_name, Error** errp) {
    LocalError err;
    int ret = bdrv_snapshot_load_tmp(bs, id_or_name, nullptr, err.out());
    if (ret == -ENOENT || ret == -EINVAL) {
        err.reset();
        ret = bdrv_snapshot_load_tmp(bs, nullptr, id_or_name, err.out());
    }
    err.forward(errp);
    return ret;
}

int bdrv_snapshot_find(BlockNode* bs, SnapshotRecord* sn_info, const char* name) {
    std::vector<SnapshotRecord> list;
    if (bdrv_snapshot_list(bs, &list) < 0) {
        return -ENOENT;
    }
    for (const SnapshotRecord& sn : list) {
        if (sn.name == name) {
            *sn_info = sn;
            return 0;
        }
    }
    return -ENOENT;
}

bool bdrv_snapshot_find_by_id_and_name(BlockNode* bs, const char* id, const char* name, SnapshotRecord* sn_info,
                                       Error** errp) {
    assert(id || name);
    std::vector<SnapshotRecord> list;
    const int count = bdrv_snapshot_list(bs, &list);
    if (count < 0) {
        error_set_errno_msg(errp, -count, "Failed to get a snapshot list");
        return false;
    }
    for (const SnapshotRecord& sn : list) {
        const bool id_ok = !id || sn.id_str == id;
        const bool name_ok = !name || sn.name == name;
        if (id_ok && name_ok) {
            *sn_info = sn;
            return true;
        }
    }
    return false;
}

bool bdrv_all_can_snapshot(bool has_devices, const std::vector<std::string>& devices, Error** errp) {
    return bdrv_all_for_each_snapshot_node(has_devices, devices, errp, [errp](BlockNode* bs) {
               if (!bdrv_can_snapshot(bs)) {
                   error_set_msg(errp, "Device '%s' is writable but does not support snapshots",
                                 bdrv_get_device_or_node_name(bs));
                   return -1;
               }
               return 0;
           }) == 0;
}

int bdrv_all_has_snapshot(const char* name, bool has_devices, const std::vector<std::string>& devices, Error** errp) {
    // The walk stops at the first node that lacks the snapshot.
    constexpr int lacks = 1;
    const int ret = bdrv_all_for_each_snapshot_node(has_devices, devices, errp, [name, errp](BlockNode* bs) {
        // A table that cannot be read says nothing about the snapshot: that is an error, not an absence.
        std::vector<SnapshotRecord> list;
        if (bdrv_snapshot_list(bs, &list) < 0) {
            error_set_msg(errp, "Could not check snapshot '%s' on '%s'", name, bdrv_get_device_or_node_name(bs));
            return -1;
        }
        return std::none_of(list.begin(), list.end(), [name](const SnapshotRecord& sn) { return sn.name == name; })
                   ? lacks
                   : 0;
    });
    return ret < 0 ? -1 : ret == lacks ? 0 : 1;
}

BlockNode* bdrv_all_find_vmstate_bs(const char* vmstate_bs, bool has_devices, const std::vector<std::string>& devices,
                                    Error** errp) {
    std::vector<BlockNode*> nodes;
    if (!bdrv_all_get_snapshot_devices(has_devices, devices, &nodes, errp)) {
        return nullptr;
    }
    for (BlockNode* bs : nodes) {
        bool found = false;
        {
            AioContextGuard guard(bdrv_get_aio_context(bs));
            found = (has_devices || bdrv_all_snapshots_includes_bs(bs)) && bdrv_can_snapshot(bs);
        }
        if (vmstate_bs) {
            if (bs->node_name == vmstate_bs) {
                if (found) {
                    return bs;
                }
                error_set_msg(errp, "vmstate block device '%s' does not support snapshots", vmstate_bs);
                return nullptr;
            }
        } else if (found) {
            return bs;
        }
    }
    if (vmstate_bs) {
        error_set_msg(errp, "vmstate block device '%s' does not exist", vmstate_bs);
    } else {
        error_set_msg(errp, "no block device can store vmstate for snapshot");
    }
    return nullptr;
}

int bdrv_all_create_snapshot(SnapshotRecord* sn, BlockNode* vm_state_bs, uint64_t vm_state_size, bool has_devices,
                             const std::vector<std::string>& devices, Error** errp) {
    std::vector<BlockNode*> nodes;
    if (!bdrv_all_get_snapshot_devices(has_devices, devices, &nodes, errp)) {
        return -1;
    }
    for (BlockNode* bs : nodes) {
        AioContextGuard guard(bdrv_get_aio_context(bs));
        int ret = 0;
        if (bs == vm_state_bs) {
            sn->vm_state_size = vm_state_size;
            ret = bdrv_snapshot_create(bs, sn);
        } else if (has_devices || bdrv_all_snapshots_includes_bs(bs)) {
            sn->vm_state_size = 0;
            ret = bdrv_snapshot_create(bs, sn);
        }
        if (ret < 0) {
            error_set_msg(errp, "Could not create snapshot '%s' on '%s'", sn->name.c_str(),
                          bdrv_get_device_or_node_name(bs));
            return -1;
        }
    }
    return 0;
}

int bdrv_all_goto_snapshot(const char* name, bool has_devices, const std::vector<std::string>& devices, Error** errp) {
    return bdrv_all_for_each_snapshot_node(has_devices, devices, errp, [name, errp](BlockNode* bs) {
        // By the id of the snapshot of that name on this node: a name can be another snapshot's id.
        SnapshotRecord sn;
        LocalError err;
        int ret = bdrv_snapshot_find(bs, &sn, name);
        if (ret < 0) {
            error_set_msg(err.out(), "Snapshot '%s' does not exist", name);
        } else {
            ret = bdrv_snapshot_goto(bs, sn.id_str.c_str(), err.out());
        }
        if (ret < 0) {
            error_forward_prefixed(errp, err.release(), "Could not load snapshot '%s' on '%s': ", name,
                                   bdrv_get_device_or_node_name(bs));
            return -1;
        }
        return 0;
    });
}

int bdrv_all_delete_snapshot(const char* name, bool has_devices, const std::vector<std::string>& devices,
                             Error** errp) {
    return bdrv_all_for_each_snapshot_node(has_devices, devices, errp, [name, errp](BlockNode* bs) {
        SnapshotRecord sn;
        if (bdrv_snapshot_find(bs, &sn, name) < 0) {
            return 0;
        }
        LocalError err;
        if (bdrv_snapshot_delete(bs, sn.id_str.c_str(), sn.name.c_str(), err.out()) < 0) {
            error_forward_prefixed(errp, err.release(), "Could not delete snapshot '%s' on '%s': ", name,
                                   bdrv_get_device_or_node_name(bs));
            return -1;
        }
        return 0;
    });
}

}  // namespace zova
