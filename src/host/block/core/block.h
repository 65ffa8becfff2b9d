// The block layer's interface to its users: opening and closing nodes, edges, lookups, requests and drains.
//
// Functions without `co` in their names run in the main thread with the big lock held. The `bdrv_co_`
// request functions run in a coroutine in the node's context; the plain `bdrv_` request functions are
// their blocking forms, which run the request in a coroutine and poll until it has finished.

#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/util/callback.h"
#include "base/util/ref.h"
#include "base/util/transaction.h"

#include "host/block/core/block_int.h"
#include "schema/block_ops_fwd.h"

namespace zova {

struct BlockBackend;
struct BlockdevOptions;
struct BlockdevRef;

/// The edge class of children of nodes.
extern const BdrvChildClass child_of_node;

// The driver registry. Lookups and probing follow one fixed order.

/// Puts a driver at the head of the registry, where lookups and probing find it first.
void bdrv_register(const BlockDriver* drv);
void bdrv_unregister(const BlockDriver* drv);
/// The driver of that format name, or null.
const BlockDriver* bdrv_find_format(const char* format_name);
/// The protocol driver for `filename`: a host device driver that claims it, the one its "proto:" prefix
/// names when `allow_protocol_prefix`, or else "file".
const BlockDriver* bdrv_find_protocol(const char* filename, bool allow_protocol_prefix, Error** errp);
/// Chooses the format of the image under `file` from its first bytes.
int find_image_format(BlockBackend* file, const char* filename, const BlockDriver** pdrv, Error** errp);
/// The driver that scores `buf` highest, or null.
const BlockDriver* bdrv_probe_all(const uint8_t* buf, int buf_size, const char* filename);
/// Calls `fn` once for every distinct format name, in ascending order.
void bdrv_iterate_format(const Closure<void(const char*)>& fn, bool read_only);
/// The format names allowed for any use, and those allowed for read-only use only. Both are empty as built,
/// which allows every driver for every use; tests fill them to see the checks refuse.
struct BlockFormatAllowLists {
    std::vector<std::string> read_write;
    std::vector<std::string> read_only;
};
BlockFormatAllowLists& bdrv_format_allow_lists();
/// Whether the allow-lists permit `drv` for the given use.
bool bdrv_is_whitelisted(const BlockDriver* drv, bool read_only);
/// Runs the block layer's start-up functions, once.
void bdrv_init();
/// At start-up: the same, and lookups from now on honour the allow-lists of formats.
void bdrv_init_with_whitelist();
bool bdrv_uses_whitelist();

// Opening (main thread). An options dictionary is flat, with dotted keys such as "file.filename"; the
// open takes it over. A node comes back with one reference for the caller.

/// Opens a node from a file name, options, or both; or, with `reference`, takes the node of that name.
BlockNode* bdrv_open(const char* filename, const char* reference, Ref<ZDict> options, int flags, Error** errp);
/// The same for a child that inherits from `parent` through `child_class`; `flags` must then be 0.
BlockNode* bdrv_open_inherit(const char* filename, const char* reference, Ref<ZDict> options, int flags,
                             BlockNode* parent, const BdrvChildClass* child_class, unsigned child_role, Error** errp);
/// Opens the child that the parent's options give under `bdref_key` (a node name, or "key." options).
/// Without any, null, with an error unless `allow_none`.
BlockNode* bdrv_open_child_bs(const char* filename, ZDict* options, const char* bdref_key, BlockNode* parent,
                              const BdrvChildClass* child_class, unsigned child_role, bool allow_none, Error** errp);
/// The same, attached to `parent` under the name `bdref_key`.
BdrvChild* bdrv_open_child(const char* filename, ZDict* options, const char* bdref_key, BlockNode* parent,
                           const BdrvChildClass* child_class, unsigned child_role, bool allow_none, Error** errp);
/// Opens and attaches the "file" child of a format or filter node: 0 or -EINVAL.
int bdrv_open_file_child(const char* filename, ZDict* options, const char* bdref_key, BlockNode* parent, Error** errp);
/// Opens what a schema reference describes: a node name, or a whole options tree.
BlockNode* bdrv_open_blockdev_ref(const BlockdevRef& ref, Error** errp);
/// `options` as a flat dictionary.
Ref<ZDict> bdrv_options_from_blockdev(const BlockdevOptions& options);
/// Opens a node of `drv` with no "file" child; a null `node_name` gets a generated one.
BlockNode* bdrv_new_open_driver_opts(const BlockDriver* drv, const char* node_name, Ref<ZDict> options, int flags,
                                     Error** errp);
BlockNode* bdrv_new_open_driver(const BlockDriver* drv, const char* node_name, int flags, Error** errp);

// Flags and options.

/// The options every node takes ("bdrv_common").
extern ZovaOptsGroup bdrv_runtime_opts;
/// Sets the cache, read-only and auto-read-only flags from those options, which it takes out of `opts`.
void update_flags_from_options(int* flags, ZovaOpts* opts);
/// The zero-detection mode that `opts` asks for, taken out of it; -1 with an error.
int bdrv_parse_detect_zeroes(ZovaOpts* opts, int open_flags, Error** errp);
int bdrv_parse_discard_flags(const char* mode, int* flags);
int bdrv_parse_cache_mode(const char* mode, int* flags, bool* writethrough);
int bdrv_parse_aio(const char* mode, int* flags);
/// What a child inherits from its parent, by the role of the edge: the `inherit_options` of `child_of_node`.
void bdrv_inherited_options(unsigned role, bool parent_is_format, int* child_flags, ZDict* child_options,
                            int parent_flags, ZDict* parent_options);
/// Completes `options` from `old_options`, for a reopen.
void bdrv_join_options(const BlockDriver* drv, ZDict* options, ZDict* old_options);

// Node lifetime and identity (main thread).

/// A node with no driver and no name yet, with one reference.
BlockNode* bdrv_new();
/// Gives `bs` the name, or a generated one; false with an error if it is taken or bad.
bool bdrv_assign_node_name(BlockNode* bs, const char* node_name, Error** errp);
void bdrv_ref(BlockNode* bs);
/// Dropping the last reference closes the node, which drops the edges to its children.
void bdrv_unref(BlockNode* bs);
// A `Ref<BlockNode>` holds one of these references and drops it when it goes.
inline void ref_acquire(BlockNode* bs) { bdrv_ref(bs); }
inline void ref_release(BlockNode* bs) { bdrv_unref(bs); }

/// At shutdown: drops every backend's medium and the monitor's nodes.
void bdrv_close_all();

BlockNode* bdrv_find_node(const char* node_name);
/// The root of the backend called `device`, or else the node called `node_name`.
BlockNode* bdrv_lookup_bs(const char* device, const char* node_name, Error** errp);
/// The named node after `bs`, in the order the names were given; the first one for null.
BlockNode* bdrv_next_node(BlockNode* bs);
/// The node after `bs` among every node, oldest first; the first one for null.
BlockNode* bdrv_next_all_states(BlockNode* bs);
const char* bdrv_get_node_name(const BlockNode* bs);
/// The name under which a parent (a backend) is known, or null.
const char* bdrv_get_parent_name(const BlockNode* bs);
const char* bdrv_get_device_name(const BlockNode* bs);
const char* bdrv_get_device_or_node_name(const BlockNode* bs);
const char* bdrv_get_format_name(const BlockNode* bs);
/// The node's open flags, BDRV_O_*.
int bdrv_get_flags(const BlockNode* bs);
/// Whether the node passes SCSI commands through to a host device; such a node has no length.
bool bdrv_is_scsi_generic(const BlockNode* bs);
/// The backing file name as the image stores it.
std::string bdrv_get_backing_filename(const BlockNode* bs);
/// The context in which the parent of `c` runs.
AioContext* bdrv_child_get_parent_aio_context(BdrvChild* c);

/// Re-reads the length from the driver, or takes `hint` sectors.
int refresh_total_sectors(BlockNode* bs, int64_t hint);
int64_t bdrv_nb_sectors(BlockNode* bs);
int64_t bdrv_getlength(BlockNode* bs);
/// The length in sectors, 0 where it cannot be told.
void bdrv_get_geometry(BlockNode* bs, uint64_t* nb_sectors_ptr);
/// Whether a zero write may unmap, leaving zeros that read back.
bool bdrv_can_write_zeroes_with_unmap(const BlockNode* bs);
/// Whether the node and every filter below it take compressed writes.
bool bdrv_supports_compressed_writes(const BlockNode* bs);
int64_t bdrv_get_allocated_file_size(BlockNode* bs);
size_t bdrv_opt_mem_align(const BlockNode* bs);
size_t bdrv_min_mem_align(const BlockNode* bs);
/// Memory for requests to `bs`, at its optimal alignment, freed with zova_vfree(): null on failure, or the
/// program ends.
void* zova_try_blockalign(const BlockNode* bs, size_t size);
void* zova_blockalign(const BlockNode* bs, size_t size);
/// The same, filled with zeros.
void* zova_try_blockalign0(const BlockNode* bs, size_t size);
void* zova_blockalign0(const BlockNode* bs, size_t size);
bool bdrv_is_read_only(const BlockNode* bs);
bool bdrv_is_writable(const BlockNode* bs);
/// Whether `bs` may become read-only, or read-write: 0 or a negative errno with an error.
int bdrv_can_set_read_only(BlockNode* bs, bool read_only, bool ignore_allow_rdwr, Error** errp);
/// Makes a read-write node with "auto-read-only" read-only; fails with -EACCES on any other.
int bdrv_apply_auto_read_only(BlockNode* bs, const char* errmsg, Error** errp);
bool bdrv_has_zero_init(BlockNode* bs);
/// For drivers whose new images always read as zeroes.
bool bdrv_has_zero_init_1(BlockNode* bs);
AioContext* bdrv_get_aio_context(const BlockNode* bs);
/// The node's primary child, the one that holds its data, or null.
BdrvChild* bdrv_primary_child(const BlockNode* bs);
BlockNode* bdrv_primary_bs(const BlockNode* bs);
/// The filtered child of a filter, or null.
BdrvChild* bdrv_filter_child(const BlockNode* bs);
BlockNode* bdrv_filter_bs(const BlockNode* bs);
/// The backing child of a format node, or null.
BdrvChild* bdrv_cow_child(const BlockNode* bs);
BlockNode* bdrv_cow_bs(const BlockNode* bs);
BdrvChild* bdrv_filter_or_cow_child(const BlockNode* bs);
BlockNode* bdrv_filter_or_cow_bs(const BlockNode* bs);
/// The first node down the filtered children that is no filter. Callable in the node's context.
BlockNode* bdrv_skip_filters(BlockNode* bs);
/// The same, but stops at the first node that is no implicit filter.
BlockNode* bdrv_skip_implicit_filters(BlockNode* bs);
/// The first node down the primary children whose driver takes breakpoints (a debugging filter), or null.
BlockNode* bdrv_find_debug_node(BlockNode* bs);
/// Breakpoints of that node: 0 or -ENOTSUP without one.
int bdrv_debug_breakpoint(BlockNode* bs, const char* event, const char* tag);
int bdrv_debug_remove_breakpoint(BlockNode* bs, const char* tag);
int bdrv_debug_resume(BlockNode* bs, const char* tag);
bool bdrv_debug_is_suspended(BlockNode* bs, const char* tag);
/// Loads the optional part `name` of a driver: every part is built into this program, so there is never
/// anything to load, and the answer is always 2 with no error.
int module_load_stub(const char* prefix, const char* name, Error** errp);
/// Tells `bs`'s driver, if it listens (the error-injection filter does), that `event` happens now.
void bdrv_debug_event(BlockNode* bs, BlkdebugEvent event);
/// Whether `base` is `top` or a node of the chain below it.
bool bdrv_chain_contains(BlockNode* top, BlockNode* base);
/// Tells every parent that the medium was loaded or removed.
void bdrv_parent_cb_change_media(BlockNode* bs, bool load);
/// Whether the node and everything below it has its medium.
bool bdrv_is_inserted(BlockNode* bs);
void bdrv_eject(BlockNode* bs, bool eject_flag);
void bdrv_lock_medium(BlockNode* bs, bool locked);
/// Asked of the first node down the filtered children that can answer; -ENOTSUP at the end.
int bdrv_probe_blocksizes(BlockNode* bs, BlockSizes* bsz);
int bdrv_probe_geometry(BlockNode* bs, HDGeometry* geo);
void bdrv_enable_copy_on_read(BlockNode* bs);
void bdrv_disable_copy_on_read(BlockNode* bs);

// File names and backing files.

/// Recomputes the names of `bs` and of its descendants.
void bdrv_refresh_filename(BlockNode* bs);
/// The folder, with a trailing "/", against which relative names of `bs` resolve; empty with an error.
std::string bdrv_dirname(BlockNode* bs, Error** errp);
std::string path_combine(const char* base_path, const char* filename);
bool path_has_protocol(const char* path);
bool path_is_absolute(const char* path);
std::string bdrv_make_absolute_filename(BlockNode* relative_to, const char* filename, Error** errp);
std::string bdrv_get_full_backing_filename(BlockNode* bs, Error** errp);
std::string bdrv_get_full_backing_filename_from_filename(const char* backed, const char* backing, Error** errp);
/// For protocol drivers: the file name without "prefix", kept from looking like a protocol again.
void bdrv_parse_filename_strip_prefix(const char* filename, const char* prefix, ZDict* options);
bool bdrv_backing_overridden(BlockNode* bs);
/// Opens the backing file that the image or `parent_options` under `bdref_key` names, and attaches it.
int bdrv_open_backing_file(BlockNode* bs, ZDict* parent_options, const char* bdref_key, Error** errp);
/// The role of the backing child of `bs`.
unsigned bdrv_backing_role(const BlockNode* bs);
/// Makes `backing_hd` (or none) the backing child of `bs`. On failure the graph is as it was.
int bdrv_set_backing_hd(BlockNode* bs, BlockNode* backing_hd, Error** errp);
BlockNode* bdrv_find_backing_image(BlockNode* bs, const char* backing_file);
BlockNode* bdrv_find_overlay(BlockNode* active, BlockNode* bs);
BlockNode* bdrv_find_base(BlockNode* bs);
BlockNode* bdrv_backing_chain_next(BlockNode* bs);
/// Rewrites the backing file name that the image stores.
int bdrv_change_backing_file(BlockNode* bs, const char* backing_file, const char* backing_fmt, bool require);

// Node replacement.

/// Puts `bs_new` above `bs_top`: it becomes the backing child of `bs_new`, whose parents move to `bs_new`.
int bdrv_append(BlockNode* bs_new, BlockNode* bs_top, Error** errp);
/// Moves the edge `child` to `new_bs`, which must run in the same context, with the permissions updated. On
/// failure nothing changes.
int bdrv_replace_child_bs(BdrvChild* child, BlockNode* new_bs, Error** errp);
/// Moves the parents of `from` to `to`, except the edges from `to` itself. On failure nothing changes.
int bdrv_replace_node(BlockNode* from, BlockNode* to, Error** errp);
/// Moves one edge to another node (or none). Never fails; references and permissions are the caller's.
void bdrv_replace_child_noperm(BdrvChild* c, BlockNode* to);
/// Drops the filter `bs` from the graph: its parents move to the node it filters. On failure nothing changes.
int bdrv_drop_filter(BlockNode* bs, Error** errp);
/// Opens a node from `options` (which name its "driver") and puts it in the place of `bs` for the parents
/// of `bs`; the new node comes back with one reference, or null with an error.
BlockNode* bdrv_insert_node(BlockNode* bs, Ref<ZDict> options, int flags, Error** errp);
/// After a commit into `base`: the parents of `top` use `base` instead, and the overlays among them record
/// `backing_file_str` (the base's name for null) as their backing file. Errors are reported, not returned.
int bdrv_drop_intermediate(BlockNode* top, BlockNode* base, const char* backing_file_str);

// Frozen chains: while the edges from `bs` down to `base` are frozen nobody may change them.

/// True, with an error naming it, when an edge of the chain is frozen.
bool bdrv_is_backing_chain_frozen(BlockNode* bs, BlockNode* base, Error** errp);
/// 0, or -EPERM with an error and nothing frozen.
int bdrv_freeze_backing_chain(BlockNode* bs, BlockNode* base, Error** errp);
void bdrv_unfreeze_backing_chain(BlockNode* bs, BlockNode* base);
/// The flags `bs` has once the queued reopen is done; its current flags without a queue.
int bdrv_reopen_get_flags(BlockReopenQueue* reopen_queue, BlockNode* bs);

// Reopen (main thread). Every node of a queue is drained while it is queued and reopened.

/// Queues `bs`, with the children that inherit from it, with new options; with `keep_old_opts` the options
/// not given keep their values, else they go back to their defaults. Made when `queue` is null.
BlockReopenQueue* bdrv_reopen_queue(BlockReopenQueue* queue, BlockNode* bs, Ref<ZDict> options, bool keep_old_opts);
void bdrv_reopen_queue_free(BlockReopenQueue* queue);
/// Reopens every node of the queue, or none; the queue is gone afterwards.
int bdrv_reopen_multiple(BlockReopenQueue* queue, Error** errp);
int bdrv_reopen(BlockNode* bs, Ref<ZDict> options, bool keep_old_opts, Error** errp);
int bdrv_reopen_set_read_only(BlockNode* bs, bool read_only, Error** errp);

// Image creation, checks, measurement and amendment.

/// A new empty file in the host's temporary folder, for an overlay or a scratch image; empty with an error.
std::string create_tmp_file(Error** errp);
/// Creates an image with `drv` from creation options `opts`.
int bdrv_create(const BlockDriver* drv, const char* filename, ZovaOpts* opts, Error** errp);
/// Creates the protocol file for `filename` from the options that `opts` sets.
int bdrv_create_file(const char* filename, ZovaOpts* opts, Error** errp);
/// Creation by opening existing storage and clearing its start, for protocols that cannot create.
int bdrv_co_create_opts_simple(const BlockDriver* drv, const char* filename, ZovaOpts* opts, Error** errp);
extern ZovaOptsGroup bdrv_create_opts_simple;
/// Creates an image file of a format, over an optional backing file; prints what it does unless `quiet`.
void bdrv_img_create(const char* filename, const char* fmt, const char* base_filename, const char* base_fmt,
                     const char* options, uint64_t img_size, int flags, bool quiet, Error** errp);
int bdrv_co_delete_file(BlockNode* bs, Error** errp);
/// Deletes the image file of `bs`, if any, reporting any error but -ENOTSUP.
void bdrv_co_delete_file_noerr(BlockNode* bs);
int bdrv_co_check(BlockNode* bs, BdrvCheckResult* res, BdrvCheckMode fix);
int bdrv_check(BlockNode* bs, BdrvCheckResult* res, BdrvCheckMode fix);
std::unique_ptr<BlockMeasureInfo> bdrv_measure(const BlockDriver* drv, ZovaOpts* opts, BlockNode* in_bs, Error** errp);
int bdrv_amend_options(BlockNode* bs, ZovaOpts* opts, BlockDriverAmendStatusCB status_cb, bool force, Error** errp);
int bdrv_make_empty(BdrvChild* c, Error** errp);
int bdrv_get_info(BlockNode* bs, BlockDriverInfo* bdi);

// Operation blockers. The reason stays with the caller, who removes it before freeing it.

/// True, with the reason that was given last, while `op` is blocked.
bool bdrv_op_is_blocked(BlockNode* bs, BlockOpType op, Error** errp);
void bdrv_op_block(BlockNode* bs, BlockOpType op, const Error* reason);
void bdrv_op_unblock(BlockNode* bs, BlockOpType op, const Error* reason);
void bdrv_op_block_all(BlockNode* bs, const Error* reason);
void bdrv_op_unblock_all(BlockNode* bs, const Error* reason);
bool bdrv_op_blocker_is_empty(const BlockNode* bs);

/// Children that a driver such as a quorum adds and removes on request.
void bdrv_add_child(BlockNode* parent_bs, BlockNode* child_bs, Error** errp);
void bdrv_del_child(BlockNode* parent_bs, BdrvChild* child, Error** errp);

/// Adds an edge from `parent_bs` to `child_bs` and updates the permissions. Consumes the caller's
/// reference to `child_bs` whether or not it succeeds. On failure the graph is as it was.
BdrvChild* bdrv_attach_child(BlockNode* parent_bs, BlockNode* child_bs, const char* child_name,
                             const BdrvChildClass* child_class, unsigned role, Error** errp);
/// An edge whose parent is not a node (a backend, a job). Consumes the reference as above.
BdrvChild* bdrv_root_attach_child(BlockNode* child_bs, const char* child_name, const BdrvChildClass* klass,
                                  unsigned role, uint64_t perm, uint64_t shared_perm, void* opaque, Error** errp);
/// An edge from a node to `child_bs`, taking a new reference to it, without updating any permissions: an
/// action of `tran`, whose abort takes the edge away again. Null with an error for an edge that would close a
/// loop, or whose parent and child cannot share a context.
BdrvChild* bdrv_attach_child_noperm(BlockNode* parent_bs, BlockNode* child_bs, const char* child_name,
                                    const BdrvChildClass* child_class, unsigned role, Tran* tran, Error** errp);
/// Moves `c` to `new_bs` (or none) as an action of `tran`: the old node keeps the reference of the edge until
/// the change is final, and an abort moves the edge back.
void bdrv_replace_child_in_tran(BdrvChild* c, BlockNode* new_bs, Tran* tran);
/// Takes `c` away from its node as an action of `tran`; the edge is freed once the change is final.
void bdrv_remove_child_in_tran(BdrvChild* c, Tran* tran);
/// Makes `child_bs` (or none) the backing or file child of `parent_bs`, in `tran` and without updating any
/// permissions. 0, or a negative errno with an error.
int bdrv_set_file_or_backing_noperm(BlockNode* parent_bs, BlockNode* child_bs, bool is_backing, Tran* tran,
                                    Error** errp);
int bdrv_set_backing_noperm(BlockNode* bs, BlockNode* backing_hd, Tran* tran, Error** errp);
/// Moves every parent of `from` that may follow to `to` as actions of `tran`; the others are skipped with
/// `auto_skip`, else refused. Frozen edges are refused.
int bdrv_replace_node_noperm(BlockNode* from, BlockNode* to, bool auto_skip, Tran* tran, Error** errp);
/// The same in a drained section of `from` and with the permissions updated, all or nothing. With
/// `detach_subchain`, `to` lies in the chain of `from`, and the edge above it is removed too.
int bdrv_replace_node_common(BlockNode* from, BlockNode* to, bool auto_skip, bool detach_subchain, Error** errp);
/// Removes the edge and drops its reference.
void bdrv_unref_child(BlockNode* parent, BdrvChild* child);
void bdrv_root_unref_child(BdrvChild* child);
/// Re-evaluates the permissions below `bs`. On failure every edge is as it was.
int bdrv_refresh_perms(BlockNode* bs, Error** errp);
/// The same for several nodes at once, with the flags that a queued reopen gives them.
int bdrv_refresh_perms_list(std::span<BlockNode* const> list, BlockReopenQueue* q, Error** errp);
/// `list` with `bs` and every node below it that `found` does not hold yet put in front, each node before its
/// children; they are added to `found`. Without `found`, `list` must be empty.
std::vector<BlockNode*> bdrv_topological_dfs(std::vector<BlockNode*> list, std::vector<BlockNode*>* found,
                                             BlockNode* bs);
/// Checks the parents of each node of `list` against each other and the node, in list order, and stores
/// what each node then takes on its children, as actions of `tran`. Each node must come before its children.
int bdrv_list_refresh_perms(std::span<BlockNode* const> list, BlockReopenQueue* q, Tran* tran, Error** errp);
/// Sets what the parent of `c` takes and shares, as an action of `tran` whose abort puts the old values back.
void bdrv_child_set_perm(BdrvChild* c, uint64_t perm, uint64_t shared, Tran* tran);
/// Sets what `c` takes from what its parent node takes now.
int bdrv_child_refresh_perms(BlockNode* bs, BdrvChild* c, Error** errp);
/// The description of the parent of `c`, for messages.
std::string bdrv_child_user_desc(BdrvChild* c);
/// Changes what the parent of `c` takes and shares. On failure nothing changes, and it is only reported for a
/// request that takes more or shares less.
int bdrv_child_try_set_perm(BdrvChild* c, uint64_t perm, uint64_t shared, Error** errp);
/// What the parents of `bs` take and share, combined.
void bdrv_get_cumulative_perm(const BlockNode* bs, uint64_t* perm, uint64_t* shared_perm);
/// Text such as "write, resize" for the permission bits.
std::string bdrv_perm_text(uint64_t perm);
/// The permission bit of a protocol value.
uint64_t bdrv_zapi_perm_to_blk_perm(BlockPermission zapi_perm);
/// What `bs` takes on `child_bs` through `c`, which is null for an edge not made yet.
void bdrv_child_perm(BlockNode* bs, BlockNode* child_bs, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue,
                     uint64_t parent_perm, uint64_t parent_shared, uint64_t* nperm, uint64_t* nshared);
/// The rule of filters: the child takes and shares what the parents do.
void bdrv_filter_default_perms(BlockNode* bs, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue,
                               uint64_t perm, uint64_t shared, uint64_t* nperm, uint64_t* nshared);
/// The default rules of formats and filters for what a node takes on its child.
void bdrv_default_perms(BlockNode* bs, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue, uint64_t perm,
                        uint64_t shared, uint64_t* nperm, uint64_t* nshared);

// Contexts and activation (main thread, unless a function says otherwise).

/// Moves `bs` and everything connected to it into `ctx`, if every parent agrees; `ignore_child`'s parent is
/// the caller and is not asked. On failure nothing has moved. The caller holds the old context's lock.
int bdrv_try_change_aio_context(BlockNode* bs, AioContext* ctx, BdrvChild* ignore_child, Error** errp);
/// The recursive part of a move: asks the parents, visits the children, and drains each node into `tran`.
bool bdrv_change_aio_context(BlockNode* bs, AioContext* ctx, std::vector<BdrvChild*>* visited, Tran* tran,
                             Error** errp);
bool bdrv_child_change_aio_context(BdrvChild* c, AioContext* ctx, std::vector<BdrvChild*>* visited, Tran* tran,
                                   Error** errp);
void bdrv_add_aio_context_notifier(BlockNode* bs, void (*attached_aio_context)(AioContext*, void*),
                                   void (*detach_aio_context)(void*), void* opaque);
void bdrv_remove_aio_context_notifier(BlockNode* bs, void (*attached_aio_context)(AioContext*, void*),
                                      void (*detach_aio_context)(void*), void* opaque);
/// For a coroutine of the main loop: takes the node's context lock unless it is the main one.
void bdrv_co_lock(BlockNode* bs);
void bdrv_co_unlock(BlockNode* bs);
/// Moves the calling coroutine into the node's context, and gives the context it came from.
AioContext* bdrv_co_enter_node_context(BlockNode* bs);
void bdrv_co_leave_node_context(BlockNode* bs, AioContext* old_ctx);
/// Enters `co` in the node's context, or the main one for none.
void bdrv_co_enter_in_context(BlockNode* bs, ZovaCoroutine* co);
/// Makes the node and its children active again after a migration.
int bdrv_activate(BlockNode* bs, Error** errp);
void bdrv_activate_all(Error** errp);
int bdrv_co_invalidate_cache(BlockNode* bs, Error** errp);
/// Hands every node over to a migration's destination: after this nothing is written.
int bdrv_inactivate_all();

// Drained sections: while one is open no new request enters the node or its parents, and every
// request that was in flight has finished.
void bdrv_drained_begin(BlockNode* bs);
void bdrv_drained_end(BlockNode* bs);

/// A drained section over every root node, and so over the whole graph.
void bdrv_drain_all_begin();
void bdrv_drain_all_end();
/// Waits until no node has requests in flight.
void bdrv_drain_all();
/// Waits until the node has no requests in flight.
void bdrv_drain_node(BlockNode* bs);
/// Asserts that nothing is in flight at or below `bs`.
void bdrv_drain_assert_idle(BlockNode* bs);
/// Flushes every node down from each root; returns the first failure, having flushed the rest.
int bdrv_flush_all();
/// Batches the requests that follow until the matching unplug, which sends them together. Nests.
/// Asks an asynchronous request to end early; its completion still runs, later.
void bdrv_aio_cancel_async(Aiocb* acb);
/// The same, and returns once the request has completed. Not for requests of another thread's context.
void bdrv_aio_cancel(Aiocb* acb);
void bdrv_io_plug(BlockNode* bs);
void bdrv_io_unplug(BlockNode* bs);
/// A parent's plug and unplug along one edge: the unplug lets go of what that edge's plugs left, on the node it has
/// now (see BdrvChild::plugs).
void bdrv_child_plug(BdrvChild* c);
void bdrv_child_unplug(BdrvChild* c);
/// Whether requests are still in flight on `bs` or its parents (but `ignore_parent`, and but node parents
/// with `ignore_bds_parents`), and with `recursive` on the nodes below.
bool bdrv_drain_poll(BlockNode* bs, bool recursive = false, BdrvChild* ignore_parent = nullptr,
                     bool ignore_bds_parents = false);
/// Waits as aio_wait_while() does, for what requests do. Under record and replay their completions wait in the replay
/// queue, which the waiting thread then runs itself: the vCPU that runs it otherwise may be this thread, or need
/// the replay lock that this thread holds.
void bdrv_wait_while(AioContext* ctx, const Closure<bool()>& condition);
void bdrv_in_flight_inc(BlockNode* bs);
/// Also wakes whoever waits for a drain.
void bdrv_in_flight_dec(BlockNode* bs);
void bdrv_kick_waiters(BlockNode* bs);
/// Quiesces `bs` (its parents but `parent`, its context's external handlers, its driver) without waiting.
void bdrv_do_drained_begin_quiesce(BlockNode* bs, BdrvChild* parent, bool ignore_bds_parents);
/// Ends one section without waiting: work that finishes the end later holds `drained_end_counter` above
/// zero until it is done, and whoever owns the counter waits for that.
void bdrv_drained_end_no_poll(BlockNode* bs, std::atomic<int>* drained_end_counter);
/// Tells one parent that its child is drained, and with `poll` waits until the parent has nothing in flight.
void bdrv_parent_drained_begin_single(BdrvChild* c, bool poll);
/// Tells one parent the end of a section, and waits for the work that finishes it.
void bdrv_parent_drained_end_single(BdrvChild* c);
void bdrv_parent_drained_end_single_no_poll(BdrvChild* c, std::atomic<int>* drained_end_counter);
/// The drain-all sections in force, which a new node starts inside.
int bdrv_drain_all_sections();
/// Ends the sections left on a node deleted inside drain-all sections.
void bdrv_drain_all_end_quiesce(BlockNode* bs);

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

/// A drained section over `bs` and every node below it; children attached meanwhile join it, and those
/// detached leave it. Sections nest. In a coroutine the work is left to a bottom half.
void bdrv_subtree_drained_begin(BlockNode* bs);
void bdrv_subtree_drained_end(BlockNode* bs);
/// For edges that are attached below, or detached from, a node in subtree sections: the child takes part
/// in as many sections as its new parent, or leaves those of its old one.
void bdrv_apply_subtree_drain(BdrvChild* child, BlockNode* new_parent);
void bdrv_unapply_subtree_drain(BdrvChild* child, BlockNode* old_parent);

/// Holds `bs` and every node below it drained for a scope, with a reference to `bs`.
class [[nodiscard]] BdrvSubtreeDrainedGuard {
public:
    explicit BdrvSubtreeDrainedGuard(BlockNode* bs);
    BdrvSubtreeDrainedGuard(const BdrvSubtreeDrainedGuard&) = delete;
    BdrvSubtreeDrainedGuard& operator=(const BdrvSubtreeDrainedGuard&) = delete;
    ~BdrvSubtreeDrainedGuard();

private:
    BlockNode* bs_;
};

// Requests through an edge. Offsets and lengths need no alignment.
int bdrv_co_preadv(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int bdrv_co_preadv_part(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                        BdrvReqFlags flags);
int bdrv_co_pwritev(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
/// `ziov` may be null for a zero write.
int bdrv_co_pwritev_part(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                         BdrvReqFlags flags);
int bdrv_co_ioctl(BlockNode* bs, unsigned long req, void* buf);
/// Copies a range from one node to another without passing the data through memory, where both drivers
/// can: -ENOTSUP where they cannot, and the caller copies through buffers. Starts on the source side; the
/// drivers pass it on through the two directions.
int bdrv_co_copy_range(BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset, int64_t bytes,
                       BdrvReqFlags read_flags, BdrvReqFlags write_flags);
int bdrv_co_copy_range_from(BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset, int64_t bytes,
                            BdrvReqFlags read_flags, BdrvReqFlags write_flags);
int bdrv_co_copy_range_to(BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset, int64_t bytes,
                          BdrvReqFlags read_flags, BdrvReqFlags write_flags);
// Block status. The coroutine forms run in the node's context; the others wait for them.

/// The status of one node for [offset, offset + bytes): BDRV_BLOCK_* bits, with the length they hold for.
int bdrv_co_block_status(BlockNode* bs, bool want_zero, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                         BlockNode** file);
/// The same down the chain of filtered and backing children to `base`; `depth` counts the nodes asked.
int bdrv_co_common_block_status_above(BlockNode* bs, BlockNode* base, bool include_base, bool want_zero, int64_t offset,
                                      int64_t bytes, int64_t* pnum, int64_t* map, BlockNode** file, int* depth);
int bdrv_common_block_status_above(BlockNode* bs, BlockNode* base, bool include_base, bool want_zero, int64_t offset,
                                   int64_t bytes, int64_t* pnum, int64_t* map, BlockNode** file, int* depth);
int bdrv_block_status_above(BlockNode* bs, BlockNode* base, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                            BlockNode** file);
int bdrv_block_status(BlockNode* bs, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map, BlockNode** file);
/// 1 when the whole range reads as zeros.
int bdrv_co_reads_as_zero(BlockNode* bs, int64_t offset, int64_t bytes);
/// 1 when `bs` itself defines the range.
int bdrv_is_allocated(BlockNode* bs, int64_t offset, int64_t bytes, int64_t* pnum);
/// The depth, 1 for `top`, of the first node down to `base` that defines the range; 0 for none.
int bdrv_is_allocated_above(BlockNode* top, BlockNode* base, bool include_base, int64_t offset, int64_t bytes,
                            int64_t* pnum);
/// The one-range cache of data that a protocol node keeps.
bool bdrv_bsc_is_data(BlockNode* bs, int64_t offset, int64_t* pnum);
void bdrv_bsc_invalidate_range(BlockNode* bs, int64_t offset, int64_t bytes);
void bdrv_bsc_fill(BlockNode* bs, int64_t offset, int64_t bytes);

/// Tells the monitor, once, of a write that reaches past the node's armed threshold.
void bdrv_write_threshold_check(BlockNode* bs, int64_t offset, int64_t bytes);
uint64_t bdrv_get_write_threshold(const BlockNode* bs);
/// 0 disarms it.
void bdrv_set_write_threshold(BlockNode* bs, uint64_t threshold_bytes);
/// Registers host memory as an I/O buffer with the node and everything below it; on failure with none.
bool bdrv_register_buf(BlockNode* bs, void* host, size_t size, Error** errp);
void bdrv_unregister_buf(BlockNode* bs, void* host, size_t size);
// Saved VM state, which lives beside the guest disk in images that can hold it. Reads and writes go to
// the first node down the primary children whose driver keeps VM state; -ENOTSUP when there is none.
int bdrv_co_load_vmstate_vector(BlockNode* bs, ZovaIovec* ziov, int64_t pos);
int bdrv_co_save_vmstate_vector(BlockNode* bs, ZovaIovec* ziov, int64_t pos);
int bdrv_readv_vmstate(BlockNode* bs, ZovaIovec* ziov, int64_t pos);
int bdrv_writev_vmstate(BlockNode* bs, ZovaIovec* ziov, int64_t pos);
/// The same with one flat buffer: `size` on success, else a negative errno.
int bdrv_vmstate_load_buf(BlockNode* bs, uint8_t* buf, int64_t pos, int size);
int bdrv_vmstate_save_buf(BlockNode* bs, const uint8_t* buf, int64_t pos, int size);
/// Zeroes the whole node.
int bdrv_co_make_zero(BdrvChild* child, BdrvReqFlags flags);
/// The same for callers outside coroutines.
int bdrv_make_zero(BdrvChild* child, BdrvReqFlags flags);
int bdrv_co_pwrite_zeroes(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int bdrv_co_pdiscard(BdrvChild* child, int64_t offset, int64_t bytes);
int bdrv_co_flush(BlockNode* bs);
/// Resizes the node. `flags` are BDRV_REQ_ZERO_WRITE for zeros in the new area.
int bdrv_co_truncate(BdrvChild* child, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                     Error** errp);

/// Checks a request's range against the limits of every request: -EIO outside them.
/// -EIO, with the reason, for a range beyond the limits of any request, or one that `ziov` from `ziov_offset`
/// cannot hold.
int bdrv_check_ziov_request(int64_t offset, int64_t bytes, const ZovaIovec* ziov, size_t ziov_offset, Error** errp);
int bdrv_check_request(int64_t offset, int64_t bytes, Error** errp);
/// The range rounded out to the image's clusters; unchanged where the image has none.
void bdrv_cluster_round(BlockNode* bs, int64_t offset, int64_t bytes, int64_t* cluster_offset, int64_t* cluster_bytes);
/// Sets `bl` from the driver and the data children; with a transaction, its abort puts the old limits back.
void bdrv_refresh_limits(BlockNode* bs, Tran* tran, Error** errp);

// Blocking forms, for callers outside coroutines.
int bdrv_pread(BdrvChild* child, int64_t offset, int64_t bytes, void* buf, BdrvReqFlags flags);
int bdrv_pwrite(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags);
int bdrv_pwrite_zeroes(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags);
/// A write that is on stable storage when it returns: the write, then a flush of the child.
int bdrv_pwrite_sync(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags);
/// A write of one buffer, then a flush of the child: the write's error, else the flush's.
int bdrv_co_pwrite_sync(BdrvChild* child, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags);
int bdrv_pdiscard(BdrvChild* child, int64_t offset, int64_t bytes);
int bdrv_flush(BlockNode* bs);
int bdrv_invalidate_cache(BlockNode* bs, Error** errp);
int bdrv_truncate(BdrvChild* child, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                  Error** errp);
/// Runs `body` in a coroutine in the node's context and waits for it. In a coroutine it just calls it.
void bdrv_poll_co(BlockNode* bs, const Closure<void()>& body);

}  // namespace zova
