// What start-up and the monitor need of the node commands.

#pragma once

#include <optional>
#include <vector>

#include "host/block/core/block.h"

namespace zova {

struct BlockBackend;
struct BlockDeviceInfo;
struct ImageInfo;
struct SnapshotInfo;
struct SnapshotRecord;

/// Adds the nodes of the -blockdev options, in command-line order; exits on failure.
void blockdev_add_command_line_nodes();
/// The node of that device or node name, which must be a root node with a medium.
BlockNode* zmp_get_root_bs(const char* name, Error** errp);
/// Opens a node tree that the monitor will own, from a flat options dictionary.
BlockNode* bds_tree_init(Ref<ZDict> options, Error** errp);
/// Puts a node on the list of those the monitor owns, which holds its reference.
void bdrv_set_monitor_owned(BlockNode* bs);
/// The monitor's nodes in order: the first for null, else the one after `bs`; null at the end.
BlockNode* bdrv_next_monitor_owned(BlockNode* bs);
/// At shutdown: drops the monitor's reference of every node that blockdev-add opened.
void blockdev_close_all_bdrv_states();
/// The description of `bs` for the monitor, as seen through `blk` if given; with `flat`, without its chain.
std::optional<BlockDeviceInfo> bdrv_block_device_info(BlockBackend* blk, BlockNode* bs, bool flat, Error** errp);
/// The information of every named node, newest name first; none with the error of the first that fails.
std::optional<std::vector<BlockDeviceInfo>> bdrv_named_nodes_list(bool flat, Error** errp);
/// The description of the image of `bs`, with its internal snapshots.
bool bdrv_query_image_info(BlockNode* bs, ImageInfo* info, Error** errp);
/// A snapshot as the monitor describes it.
SnapshotInfo bdrv_snapshot_info(const SnapshotRecord& sn);
/// The internal snapshots of `bs`: 0, or the listing's negative errno with an error.
int bdrv_query_snapshot_info_list(BlockNode* bs, std::vector<SnapshotInfo>* list, Error** errp);

}  // namespace zova
