// The block-copy engine: copies the dirty clusters of a source node to a target node at the same offsets,
// in cluster-aligned tasks that run up to 64 at once, within a memory budget and a rate limit. The backup
// job and the copy-before-write filter build on it.
//
// Everything runs in coroutines of the source's context, which the target shares; the state's coroutine
// mutex guards its bitmap, lists and method. A call's record is its owner's once the call has finished.

#pragma once

#include <cstdint>

#include "base/util/callback.h"

namespace zova {

struct BdrvChild;
struct BdrvDirtyBitmap;
struct BlockCopyCallState;
struct BlockCopyState;
struct Error;
struct ProgressMeter;

BlockCopyState* block_copy_state_new(BdrvChild* source, BdrvChild* target, const BdrvDirtyBitmap* bitmap, Error** errp);
void block_copy_state_free(BlockCopyState* s);
void block_copy_set_copy_opts(BlockCopyState* s, bool use_copy_range, bool compress);
void block_copy_set_progress(BlockCopyState* s, ProgressMeter* pm);
void block_copy_set_speed(BlockCopyState* s, uint64_t speed);
void block_copy_set_skip_unallocated(BlockCopyState* s, bool skip);
BdrvDirtyBitmap* block_copy_dirty_bitmap(BlockCopyState* s);
int64_t block_copy_cluster_size(BlockCopyState* s);

/// Copies [offset, offset + bytes) in the calling coroutine: the result, or -ETIMEDOUT after `timeout_ns`
/// (0: none), when the copy goes on in the background.
int block_copy(BlockCopyState* s, int64_t offset, int64_t bytes, bool ignore_ratelimit, uint64_t timeout_ns,
               Callback<void()> cb);
/// Starts the copy in a coroutine of its own; `cb` runs when it has finished.
BlockCopyCallState* block_copy_async(BlockCopyState* s, int64_t offset, int64_t bytes, int max_workers,
                                     int64_t max_chunk, Callback<void()> cb);
bool block_copy_call_finished(BlockCopyCallState* call_state);
bool block_copy_call_succeeded(BlockCopyCallState* call_state);
bool block_copy_call_failed(BlockCopyCallState* call_state);
bool block_copy_call_cancelled(BlockCopyCallState* call_state);
int block_copy_call_status(BlockCopyCallState* call_state, bool* error_is_read);
void block_copy_call_cancel(BlockCopyCallState* call_state);
void block_copy_kick(BlockCopyCallState* call_state);
void block_copy_call_free(BlockCopyCallState* call_state);

/// Takes the range out of what is to be copied.
void block_copy_reset(BlockCopyState* s, int64_t offset, int64_t bytes);
/// 1 when the source node defines the clusters at `offset`, 0 when not (they are then taken out), or a
/// negative errno; the run's length in `count`.
int block_copy_clear_unallocated(BlockCopyState* s, int64_t offset, int64_t* count);

}  // namespace zova
