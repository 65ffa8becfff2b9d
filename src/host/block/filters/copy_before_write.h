// The copy-before-write filter: before a write reaches its source it copies the old data of the clusters
// that the write touches to a target, so that the target with the source's untouched parts keeps the
// source's state of one moment. Main thread.

#pragma once

#include "host/block/core/block.h"

namespace zova {

struct BlockCopyState;

/// Puts a new filter above `source`, copying into `target`; its block-copy state comes in `bcs_out`.
BlockNode* bdrv_cbw_append(BlockNode* source, BlockNode* target, const char* filter_node_name, BlockCopyState** bcs_out,
                           Error** errp);
/// Takes the filter out of the graph and drops the caller's reference to it.
void bdrv_cbw_drop(BlockNode* bs);

}  // namespace zova
