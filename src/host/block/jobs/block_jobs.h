// Starting the block jobs: commit, stream (and the commit of a node into its backing file that runs without
// a job). Each start function checks its nodes, creates the job and starts it, or fails with an error and
// leaves the graph as it was. Main thread.

#pragma once

#include <cstdint>

#include "host/block/jobs/blockjob.h"

namespace zova {

struct BlockNode;

/// Copies the part of `bs`'s chain from `top` down to (not including) `base` into `base`, then drops it from
/// the chain; `backing_file_str` (or the base's name) becomes the backing file of the overlay of `top`.
/// `top` is not `bs`: committing the active layer is a mirror job.
void commit_start(const char* job_id, BlockNode* bs, BlockNode* base, BlockNode* top, int creation_flags, int64_t speed,
                  BlockdevOnError on_error, const char* backing_file_str, const char* filter_node_name, Error** errp);
/// Copies what `bs` holds into its backing node and empties `bs`: 0 or a negative errno.
int bdrv_commit(BlockNode* bs);
/// Commits every drive whose node has a backing file: 0, or the first failure.
int blk_commit_all();

/// Copies into `bs` what its chain holds above `base` (or `bottom`, which is the lowest node copied), then
/// makes `base` its backing node with `backing_file_str` (or the base's name) as backing file.
void stream_start(const char* job_id, BlockNode* bs, BlockNode* base, const char* backing_file_str, BlockNode* bottom,
                  int creation_flags, int64_t speed, BlockdevOnError on_error, const char* filter_node_name,
                  Error** errp);

}  // namespace zova
