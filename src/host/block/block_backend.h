// Block backends: the handle through which a device, a job or the monitor reaches a node graph.
//
// A backend holds its root node through one edge, with the permissions its user asked for. Requests
// through it are checked against the medium; while the root is drained, new ones wait at the backend.
// Main thread only, except the request functions, which run in the backend's context.

#pragma once

#include <span>
#include <string>

#include "host/block/block.h"

namespace zova {

struct BlockBackend;
struct Device;

/// What a backend tells the device attached to it.
struct BlockDevOps {
    /// The medium's length has changed.
    void (*resize_cb)(void* opaque) = nullptr;
};

/// A new backend without medium that will take `perm` and share `shared_perm` on its root.
BlockBackend* blk_new(AioContext* ctx, uint64_t perm, uint64_t shared_perm);
/// Opens a node as bdrv_open() does and makes it the root of a new backend, which takes what `flags` imply.
BlockBackend* blk_new_open(const char* filename, const char* reference, Ref<ZDict> options, int flags, Error** errp);
void blk_ref(BlockBackend* blk);
void blk_unref(BlockBackend* blk);

/// Gives the backend a name that the monitor and the board see; false with an error if taken or bad.
bool monitor_add_blk(BlockBackend* blk, const char* name, Error** errp);
void monitor_remove_blk(BlockBackend* blk);
const char* blk_name(const BlockBackend* blk);
BlockBackend* blk_by_name(const char* name);
/// Every backend, oldest first.
std::span<BlockBackend* const> blk_all();

/// Attaches `bs` as the root. Takes a new reference to it.
int blk_insert_bs(BlockBackend* blk, BlockNode* bs, Error** errp);
void blk_remove_bs(BlockBackend* blk);
/// Puts `bs` behind the root in place of the node there; on failure the old node stays.
int blk_replace_bs(BlockBackend* blk, BlockNode* bs, Error** errp);

/// Makes `dev` the one device that uses the backend, which it holds a reference on: -EBUSY if it has one.
int blk_attach_dev(BlockBackend* blk, Device* dev);
/// Undoes blk_attach_dev; the backend may go with the reference.
void blk_detach_dev(BlockBackend* blk, Device* dev);
Device* blk_get_attached_dev(const BlockBackend* blk);
void blk_set_dev_ops(BlockBackend* blk, const BlockDevOps* ops, void* opaque);
/// At shutdown: takes the medium out of every backend.
void blk_remove_all_bs();
BlockNode* blk_bs(const BlockBackend* blk);
/// Whether some backend has `bs` as its root.
bool bdrv_has_blk(const BlockNode* bs);
int blk_set_perm(BlockBackend* blk, uint64_t perm, uint64_t shared_perm, Error** errp);
void blk_get_perm(const BlockBackend* blk, uint64_t* perm, uint64_t* shared_perm);
AioContext* blk_get_aio_context(const BlockBackend* blk);
bool blk_is_inserted(const BlockBackend* blk);
bool blk_is_read_only(const BlockBackend* blk);
bool blk_enable_write_cache(const BlockBackend* blk);
void blk_set_enable_write_cache(BlockBackend* blk, bool enable);
int64_t blk_getlength(BlockBackend* blk);
/// Requests through the backend wait while its root is drained, unless this is turned off.
void blk_set_disable_request_queuing(BlockBackend* blk, bool disable);
void blk_drain(BlockBackend* blk);

int blk_co_preadv(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int blk_co_pwritev(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int blk_co_pwrite_zeroes(BlockBackend* blk, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int blk_co_pdiscard(BlockBackend* blk, int64_t offset, int64_t bytes);
int blk_co_flush(BlockBackend* blk);
int blk_pread(BlockBackend* blk, int64_t offset, int64_t bytes, void* buf, BdrvReqFlags flags);
int blk_pwrite(BlockBackend* blk, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags);
int blk_pwrite_zeroes(BlockBackend* blk, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int blk_pdiscard(BlockBackend* blk, int64_t offset, int64_t bytes);
int blk_flush(BlockBackend* blk);
int blk_co_truncate(BlockBackend* blk, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                    Error** errp);
int blk_truncate(BlockBackend* blk, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                 Error** errp);

}  // namespace zova
