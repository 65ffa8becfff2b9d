// Mirror jobs, which keep a target node a copy of a source node while the guest writes on, and active
// commit, which writes the active layer down into a node of its own backing chain. Main thread.

#pragma once

#include <cstdint>

#include "host/block/jobs/blockjob.h"
#include "schema/block_ops_fwd.h"

namespace zova {

struct BlockNode;

/// What a mirror's target has as its backing chain once the job completes.
enum class MirrorBackingMode {
    SourceBackingChain,  ///< The source's chain below the copied part.
    OpenBackingChain,    ///< The chain that the target's image names, opened.
    LeaveBackingChain,   ///< Whatever the target has.
};

/// Creates and starts a mirror of `bs` into `target`; on completion `replaces` (or `bs`) gives way to
/// the target. Granularity and buffer size 0 are the defaults.
void mirror_start(const char* job_id, BlockNode* bs, BlockNode* target, const char* replaces, int creation_flags,
                  int64_t speed, uint32_t granularity, int64_t buf_size, MirrorSyncMode mode,
                  MirrorBackingMode backing_mode, bool zero_target, BlockdevOnError on_source_error,
                  BlockdevOnError on_target_error, bool unmap, const char* filter_node_name, MirrorCopyMode copy_mode,
                  Error** errp);

/// Whether `to_replace` may give way to a copy of `bs`: it is `bs`, or what `bs` filters or its driver names.
bool mirror_can_replace(BlockNode* bs, BlockNode* to_replace);

/// Creates and starts the commit of the active layer `bs` into `base`, a node of its chain.
BlockJob* commit_active_start(const char* job_id, BlockNode* bs, BlockNode* base, int creation_flags, int64_t speed,
                              BlockdevOnError on_error, const char* filter_node_name, Callback<void(int)> cb,
                              bool auto_complete, Error** errp);

}  // namespace zova
