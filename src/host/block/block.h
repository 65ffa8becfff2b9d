// The block layer's interface to its users: opening and closing nodes, edges, lookups, requests and drains.
//
// Functions without `co` in their names run in the main thread with the big lock held. The `bdrv_co_`
// request functions run in a coroutine in the node's context; the plain `bdrv_` request functions are
// their blocking forms, which run the request in a coroutine and poll until it has finished.

#pragma once

#include <span>

#include "host/block/block_int.h"

namespace zova {

struct BlockdevOptions;
struct BlockdevRef;

/// The driver of that format name, or null.
const BlockDriver* bdrv_find_format(const char* format_name);

/// Opens a node, with new nodes for the children that `options` describes inline. The caller owns the
/// returned reference. `flags` are BDRV_O_* bits; `options.read_only` and the like refine them.
BlockNode* bdrv_open_blockdev(const BlockdevOptions& options, int flags, Error** errp);
/// Opens a node of `drv` with no options; a null `node_name` gets a generated one.
BlockNode* bdrv_new_open_driver(const BlockDriver* drv, const char* node_name, int flags, Error** errp);
/// Opens the node that `ref` describes, or takes the one it names, and attaches it to `parent`.
BdrvChild* bdrv_open_child(BlockNode* parent, const BlockdevRef& ref, const char* name, unsigned role, int flags,
                           Error** errp);
void bdrv_ref(BlockNode* bs);
/// Dropping the last reference closes the node, which drops the edges to its children.
void bdrv_unref(BlockNode* bs);

BlockNode* bdrv_find_node(const char* node_name);
/// The root node of the backend named `device`, or else the node named `node_name`; either may be null.
BlockNode* bdrv_lookup_bs(const char* device, const char* node_name, Error** errp);
/// Every node that has a name, oldest first.
std::span<BlockNode* const> bdrv_named_nodes();
int64_t bdrv_getlength(BlockNode* bs);
bool bdrv_is_read_only(const BlockNode* bs);
AioContext* bdrv_get_aio_context(const BlockNode* bs);
/// The node's file or backing child, whichever holds its data, or null.
BlockNode* bdrv_primary_bs(const BlockNode* bs);

/// Adds an edge from `parent_bs` to `child_bs` and updates the permissions. Consumes the caller's
/// reference to `child_bs` whether or not it succeeds. On failure the graph is as it was.
BdrvChild* bdrv_attach_child(BlockNode* parent_bs, BlockNode* child_bs, const char* child_name, unsigned role,
                             Error** errp);
/// An edge whose parent is not a node (a backend, a job). Consumes the reference as above.
BdrvChild* bdrv_root_attach_child(BlockNode* child_bs, const char* child_name, const BdrvChildClass* klass,
                                  unsigned role, uint64_t perm, uint64_t shared_perm, void* opaque, Error** errp);
/// Removes the edge and drops its reference.
void bdrv_unref_child(BlockNode* parent, BdrvChild* child);
void bdrv_root_unref_child(BdrvChild* child);
/// Changes what the parent of `c` takes and shares. On failure nothing changes.
int bdrv_child_try_set_perm(BdrvChild* c, uint64_t perm, uint64_t shared, Error** errp);
/// What the parents of `bs` take and share, combined.
void bdrv_get_cumulative_perm(const BlockNode* bs, uint64_t* perm, uint64_t* shared_perm);
/// Text such as "write, resize" for the permission bits.
std::string bdrv_perm_names(uint64_t perm);
/// The default rules of formats and filters for what a node takes on its child.
void bdrv_default_perms(BlockNode* bs, BdrvChild* c, unsigned role, uint64_t perm, uint64_t shared, uint64_t* nperm,
                        uint64_t* nshared);

// Drained sections: while one is open no new request enters the node or its parents, and every
// request that was in flight has finished.
void bdrv_drained_begin(BlockNode* bs);
void bdrv_drained_end(BlockNode* bs);
/// Whether requests are still in flight on `bs` or its parents.
bool bdrv_drain_poll(BlockNode* bs);
void bdrv_inc_in_flight(BlockNode* bs);
void bdrv_dec_in_flight(BlockNode* bs);

/// Holds a node drained for a scope.
class [[nodiscard]] BdrvDrainedGuard {
public:
    explicit BdrvDrainedGuard(BlockNode* bs) : bs_(bs) { bdrv_drained_begin(bs_); }
    BdrvDrainedGuard(const BdrvDrainedGuard&) = delete;
    BdrvDrainedGuard& operator=(const BdrvDrainedGuard&) = delete;
    ~BdrvDrainedGuard() { bdrv_drained_end(bs_); }

private:
    BlockNode* bs_;
};

// Requests through an edge. Offsets and lengths need no alignment.
int bdrv_co_preadv(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int bdrv_co_pwritev(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int bdrv_co_pwrite_zeroes(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int bdrv_co_pdiscard(BdrvChild* child, int64_t offset, int64_t bytes);
int bdrv_co_flush(BlockNode* bs);
int bdrv_co_truncate(BdrvChild* child, int64_t offset, bool exact, Error** errp);

/// Checks a request's range against the limits of every request: -EIO outside them.
int bdrv_check_request(int64_t offset, int64_t bytes, Error** errp);
/// Sets `bl` from the driver and the data children.
void bdrv_refresh_limits(BlockNode* bs, Error** errp);

// Blocking forms, for callers outside coroutines.
int bdrv_pread(BdrvChild* child, int64_t offset, int64_t bytes, void* buf, BdrvReqFlags flags);
int bdrv_pwrite(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags);
int bdrv_pwrite_zeroes(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int bdrv_pdiscard(BdrvChild* child, int64_t offset, int64_t bytes);
int bdrv_flush(BlockNode* bs);
/// Runs `body` in a coroutine in the node's context and waits for it. In a coroutine it just calls it.
void bdrv_run_co(BlockNode* bs, const Closure<void()>& body);

}  // namespace zova
