// Internal snapshots of nodes, one at a time and of every disk of the machine at once. Main thread; the
// caller holds the node's context lock for the per-node operations.

#pragma once

#include <string>
#include <vector>

#include "host/block/core/block.h"

namespace zova {

bool bdrv_can_snapshot(BlockNode* bs);
int bdrv_snapshot_create(BlockNode* bs, SnapshotRecord* sn_info);
/// Reverts the node to the snapshot with that id (or name, as the driver matches).
int bdrv_snapshot_goto(BlockNode* bs, const char* snapshot_id, Error** errp);
int bdrv_snapshot_delete(BlockNode* bs, const char* snapshot_id, const char* name, Error** errp);
/// The count, with the records in `sn_tab`, or a negative errno.
int bdrv_snapshot_list(BlockNode* bs, std::vector<SnapshotRecord>* sn_tab);
int bdrv_snapshot_load_tmp(BlockNode* bs, const char* snapshot_id, const char* name, Error** errp);
int bdrv_snapshot_load_tmp_by_id_or_name(BlockNode* bs, const char* id_or_name, Error** errp);
/// The snapshot of that name, the id not compared: 0 or -ENOENT.
int bdrv_snapshot_find(BlockNode* bs, SnapshotRecord* sn_info, const char* name);
/// The first snapshot that has the given id and name (at least one is given).
bool bdrv_snapshot_find_by_id_and_name(BlockNode* bs, const char* id, const char* name, SnapshotRecord* sn_info,
                                       Error** errp);

// Every disk of the machine, or the nodes named in `devices`.
bool bdrv_all_can_snapshot(bool has_devices, const std::vector<std::string>& devices, Error** errp);
/// 1 when every disk has a snapshot of that name, 0 when one lacks it, -1 with an error.
int bdrv_all_has_snapshot(const char* name, bool has_devices, const std::vector<std::string>& devices, Error** errp);
/// The node that is to keep the machine's state.
BlockNode* bdrv_all_find_vmstate_bs(const char* vmstate_bs, bool has_devices, const std::vector<std::string>& devices,
                                    Error** errp);
int bdrv_all_create_snapshot(SnapshotRecord* sn, BlockNode* vm_state_bs, uint64_t vm_state_size, bool has_devices,
                             const std::vector<std::string>& devices, Error** errp);
int bdrv_all_goto_snapshot(const char* name, bool has_devices, const std::vector<std::string>& devices, Error** errp);
int bdrv_all_delete_snapshot(const char* name, bool has_devices, const std::vector<std::string>& devices, Error** errp);

}  // namespace zova
