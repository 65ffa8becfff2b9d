// Block nodes: the driver registry, node lifetime and identity, and simple queries. The edges between nodes and
// their permissions are in block_graph.cpp.

#include "host/block/core/block.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/trace/trace.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/module_init.h"
#include "base/util/strings.h"
#include "base/util/units.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "host/block/commands/blockdev.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"
#include "schema/block_options.h"

namespace zova {

// Keeps the registry of block drivers and the lists of nodes, and answers questions about a node
// through its driver or its child edges. A new node has one reference and joins the list of all
// nodes; naming it also puts it on the list that name lookups search. Dropping the last reference
// unlinks it, then drains, flushes and closes it before it is freed. A node with a null `drv` has
// no medium, so queries test that before calling a driver callback. Registering drivers, creating
// nodes and stepping through the lists assert the main thread instead of taking a lock.
extern const BlockDriver bdrv_file;
extern const BlockDriver bdrv_host_device;
extern const BlockDriver bdrv_host_cdrom;
extern const BlockDriver bdrv_raw;
extern const BlockDriver bdrv_null_co;
extern const BlockDriver bdrv_nvme;
extern const BlockDriver bdrv_null_aio;
extern const BlockDriver bdrv_zcow2;
extern const BlockDriver bdrv_luks;
extern const BlockDriver bdrv_nbd;
extern const BlockDriver bdrv_blkdebug;
extern const BlockDriver bdrv_cbw_filter;
extern const BlockDriver bdrv_snapshot_access_drv;
extern const BlockDriver bdrv_throttle;
extern const BlockDriver bdrv_compress;
extern const BlockDriver bdrv_blkverify;
extern const BlockDriver bdrv_blk_log_writes;
extern const BlockDriver bdrv_quorum;
extern const BlockDriver bdrv_preallocate_filter;
extern const BlockDriver bdrv_http;
extern const BlockDriver bdrv_https;
extern const BlockDriver bdrv_ftp;
extern const BlockDriver bdrv_ftps;
extern const BlockDriver bdrv_nbd_tcp;
extern const BlockDriver bdrv_nbd_unix;
extern const BlockDriver bdrv_copy_on_read;
extern const BlockDriver bdrv_blkreplay;
extern const BlockDriver bdrv_replication;
extern const BlockDriver bdrv_vdi;
extern const BlockDriver bdrv_parallels;
extern const BlockDriver bdrv_dmg;
extern const BlockDriver bdrv_zcow;
extern const BlockDriver bdrv_cloop;
extern const BlockDriver bdrv_bochs;
extern const BlockDriver bdrv_vhdx;
extern const BlockDriver bdrv_vpc;
extern const BlockDriver bdrv_vmdk;
extern const BlockDriver bdrv_zed;
extern const BlockDriver bdrv_vvfat;

namespace {

ZOVA_TRACE_EVENT(bdrv_close, "bs %p node_name \"%s\"");
ZOVA_TRACE_EVENT(bdrv_lock_medium, "bs %p locked %d");

// Lookups and probing go through the registry from the top: a driver listed earlier wins ties. It starts as
// this table, which is the reverse of the order in which the drivers come into being, newest first.
// One driver a line, so that adding one touches one line.
// clang-format off
const BlockDriver* const builtin_drivers[] = {
    &bdrv_vvfat,
    &bdrv_zed,
    &bdrv_vmdk,
    &bdrv_parallels,
    &bdrv_dmg,
    &bdrv_zcow,
    &bdrv_bochs,
    &bdrv_cloop,
    &bdrv_vhdx,
    &bdrv_vpc,
    &bdrv_vdi,
    &bdrv_blkreplay,    &bdrv_quorum,      &bdrv_blk_log_writes, &bdrv_preallocate_filter,
    &bdrv_blkverify,    &bdrv_compress,    &bdrv_throttle,       &bdrv_snapshot_access_drv,
    &bdrv_cbw_filter,   &bdrv_blkdebug,    &bdrv_ftps,           &bdrv_ftp,
    &bdrv_https,        &bdrv_http,        &bdrv_nbd_unix,       &bdrv_nbd_tcp,
    &bdrv_nbd,          &bdrv_host_device, &bdrv_file,           &bdrv_host_cdrom,    &bdrv_raw,
    &bdrv_zcow2,        &bdrv_null_aio,    &bdrv_null_co,        &bdrv_luks,
    &bdrv_copy_on_read, &bdrv_replication, &bdrv_nvme,
};
// clang-format on

/// The registered drivers, newest first.
std::vector<const BlockDriver*>& bdrv_drivers() {
    // Built on first use and never destroyed, so it is there for a call made during static
    // initialization and for one made while the process exits.
    static auto* list = new std::vector<const BlockDriver*>(std::begin(builtin_drivers), std::end(builtin_drivers));
    return *list;
}

/// Nodes with names, in the order the names were given.
constinit IntrusiveList<BlockNode, &BlockNode::node_list> graph_bdrv_states;

/// Every node, oldest first.
constinit IntrusiveList<BlockNode, &BlockNode::bs_list> all_bdrv_states;

// Reduces the node to an empty shell without freeing it. No parent may still point here. The
// drained section opened first lasts until the end, so the flush, the driver's close and the
// release of the children all happen inside it.
void bdrv_close(BlockNode* bs) {
    trace_bdrv_close(bs, bs->node_name.c_str());
    assert(bs->parents.empty());
    bdrv_drained_begin(bs);
    if (bs->drv) {
        bdrv_flush(bs);
    }
    if (bs->drv) {
        if (bs->drv->bdrv_close) {
            bs->drv->bdrv_close(bs);
        }
        // From here on the node reads as ejected: a query that comes back to it during the rest of
        // the teardown gets -ENOMEDIUM or null instead of calling into a closed driver.
        bs->drv = nullptr;
    } else if (bs->release_detached) {
        // Runs in place of the driver's close, never in addition to it: this branch is for a node
        // whose driver was already taken away.
        bs->release_detached(bs);
    }
    bs->release_detached = nullptr;
    // After the close callback, which still finds its state in place. The deleter kept in the node
    // is used, as `drv` is null by now.
    bdrv_driver_state_release(bs);
    // Takes the front edge each time rather than iterating, because dropping a child changes the
    // list. This must also have cleared `backing` and `file`, which point at edges from that list.
    while (!bs->children.empty()) {
        bdrv_unref_child(bs, bs->children.front());
    }
    assert(!bs->backing && !bs->file);
    bs->copy_on_read = 0;
    bs->backing_file.clear();
    bs->backing_format.clear();
    bs->total_sectors = 0;
    bs->encrypted = false;
    bs->sg = false;
    bs->options.reset();
    bs->explicit_options.reset();
    bs->full_open_options.reset();
    bdrv_release_named_dirty_bitmaps(bs);
    // Only named bitmaps are released here. Whoever made an unnamed one must have released it
    // before the node's last reference goes.
    assert(bs->dirty_bitmaps.empty());
    bdrv_drained_end(bs);
}

}  // namespace

BlockNode::BlockNode() = default;
BlockNode::~BlockNode() = default;

// Gives the node a fresh state when the driver has one; a driver without `state_new` leaves it
// null. The deleter is copied into the node so that the state can be freed after `drv` has been
// cleared, as happens in bdrv_close().
void bdrv_driver_state_make(BlockNode* bs, const BlockDriver* drv) {
    assert(!bs->state);
    if (drv->state_new) {
        assert(drv->state_delete);
        bs->state = drv->state_new();
        bs->state->bs = bs;
        bs->state_delete = drv->state_delete;
    }
}

void bdrv_driver_state_release(BlockNode* bs) {
    // The pointer is taken out before the deleter runs, so the node never shows a state that is
    // being destroyed, and a second call does nothing.
    if (DriverState* state = std::exchange(bs->state, nullptr)) {
        std::exchange(bs->state_delete, nullptr)(state);
    }
}

// Swaps the state for a newly made one, dropping whatever the driver had stored. Pointers into the
// old state are dangling afterwards.
void bdrv_driver_state_renew(BlockNode* bs) {
    assert(bs->drv);
    bdrv_driver_state_release(bs);
    bdrv_driver_state_make(bs, bs->drv);
}

void bdrv_register(const BlockDriver* drv) {
    assert(drv->format_name);
    assert(zova_in_main_thread());
    // Goes in at the front, so a driver registered at run time is found before a built-in one of
    // the same name and wins equal probe scores.
    bdrv_drivers().insert(bdrv_drivers().begin(), drv);
}

void bdrv_unregister(const BlockDriver* drv) {
    assert(zova_in_main_thread());
    // Erases by address and does nothing for a driver that is not listed. Built-in drivers can go
    // too, as the list is a copy of the table.
    std::erase(bdrv_drivers(), drv);
}

// Compares exactly, case included, and returns the first match, hence the newest driver of that
// name. Null means unknown; no error is set, so the caller words its own.
const BlockDriver* bdrv_find_format(const char* format_name) {
    for (const BlockDriver* drv : bdrv_drivers()) {
        if (strcmp(drv->format_name, format_name) == 0) {
            return drv;
        }
    }
    return nullptr;
}

namespace {

// Limits what bdrv_iterate_format() lists. bdrv_is_whitelisted() does not look at it, so a caller
// of that function has to ask bdrv_uses_whitelist() itself.
bool use_bdrv_whitelist;

}  // namespace

void bdrv_init() { module_init_run_kind(MODINIT_BLOCK); }

void bdrv_init_with_whitelist() {
    // Set before the module initializers run, so that they already see it.
    use_bdrv_whitelist = true;
    bdrv_init();
}

bool bdrv_uses_whitelist() { return use_bdrv_whitelist; }

BlockFormatAllowLists& bdrv_format_allow_lists() {
    static BlockFormatAllowLists lists;
    return lists;
}

// Two empty lists mean no restriction. Otherwise the driver must be on the read-write list, or on
// the read-only list when opened read-only: with "a" in the first and "b" in the second, "a"
// passes both ways and "b" only when `read_only` is true.
bool bdrv_is_whitelisted(const BlockDriver* drv, bool read_only) {
    const BlockFormatAllowLists& lists = bdrv_format_allow_lists();
    if (lists.read_write.empty() && lists.read_only.empty()) {
        return true;
    }
    const auto listed = [drv](const std::vector<std::string>& names) {
        return std::find(names.begin(), names.end(), drv->format_name) != names.end();
    };
    return listed(lists.read_write) || (read_only && listed(lists.read_only));
}

// Collects the names first and calls `fn` only after the walk over the registry has ended, so a
// callback that changes the registry does not disturb the iteration.
void bdrv_iterate_format(const Closure<void(const char*)>& fn, bool read_only) {
    std::vector<const char*> names;
    for (const BlockDriver* drv : bdrv_drivers()) {
        if (use_bdrv_whitelist && !bdrv_is_whitelisted(drv, read_only)) {
            continue;
        }
        // Several drivers may present the same format name; it is reported once.
        if (std::none_of(names.begin(), names.end(), [drv](const char* n) { return !strcmp(n, drv->format_name); })) {
            names.push_back(drv->format_name);
        }
    }
    std::sort(names.begin(), names.end(), [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    for (const char* name : names) {
        fn(name);
    }
}

// A colon counts only when no slash comes before it. "nbd:host" has a protocol, while "./a:b" has
// none, as its slash is at 0-based position 1 and its colon at 3. Prefixing "./" therefore turns
// any relative name into a plain path.
bool path_has_protocol(const char* path) {
    const char* colon = strchr(path, ':');
    const char* slash = strchr(path, '/');
    return colon && (!slash || colon < slash);
}

bool path_is_absolute(const char* path) { return path[0] == '/'; }

// Picks the driver in three steps: the best device probe, then the plain file driver for a name
// without a usable prefix, then the driver whose protocol name equals the prefix. A device probe
// wins even over a prefix. Only an unknown prefix sets an error and returns null.
const BlockDriver* bdrv_find_protocol(const char* filename, bool allow_protocol_prefix, Error** errp) {
    const BlockDriver* best = nullptr;
    int best_score = 0;
    for (const BlockDriver* drv : bdrv_drivers()) {
        if (drv->bdrv_probe_device) {
            const int score = drv->bdrv_probe_device(filename);
            // Strictly greater, starting from 0: a score of 0 is no match, and on a tie the driver
            // nearer the top of the registry stays.
            if (score > best_score) {
                best_score = score;
                best = drv;
            }
        }
    }
    if (best) {
        return best;
    }
    // When prefixes are not allowed, "nbd:x" is simply the name of a file with a colon in it.
    if (!path_has_protocol(filename) || !allow_protocol_prefix) {
        return &bdrv_file;
    }
    std::string protocol(filename, strchr(filename, ':'));
    // Bounds the text that is compared and put in the message: a prefix of 200 characters is
    // looked up by its first 127.
    protocol.resize(std::min<size_t>(protocol.size(), 127));
    for (const BlockDriver* drv : bdrv_drivers()) {
        if (drv->protocol_name && protocol == drv->protocol_name) {
            return drv;
        }
    }
    error_set_msg(errp, "Unknown protocol '%s'", protocol.c_str());
    return nullptr;
}

// Holds the same contest as the device probe, but over the first bytes of the image. Null when no
// driver gives a score above 0.
const BlockDriver* bdrv_probe_all(const uint8_t* buf, int buf_size, const char* filename) {
    const BlockDriver* best = nullptr;
    int best_score = 0;
    for (const BlockDriver* drv : bdrv_drivers()) {
        if (drv->bdrv_probe) {
            const int score = drv->bdrv_probe(buf, buf_size, filename);
            if (score > best_score) {
                best_score = score;
                best = drv;
            }
        }
    }
    return best;
}

// Chooses the format from the first sector. On failure `*pdrv` is null and the result is a
// negative errno; on success it is set and the result is 0.
int find_image_format(BlockBackend* file, const char* filename, const BlockDriver** pdrv, Error** errp) {
    BlockNode* bs = blk_root_bs(file);
    // These cases have nothing to probe and take raw without a read. Only a length of exactly 0
    // counts as empty; a negative length is an error and goes on to the read below. `bs` is tested
    // first because a backend may have no root node.
    if ((bs && bdrv_is_scsi_generic(bs)) || !blk_is_inserted(file) || blk_getlength(file) == 0) {
        *pdrv = &bdrv_raw;
        return 0;
    }
    uint8_t buf[BDRV_SECTOR_SIZE];
    const int ret = blk_pread(file, 0, sizeof(buf), buf, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read image for determining its format");
        *pdrv = nullptr;
        return ret;
    }
    *pdrv = bdrv_probe_all(buf, sizeof(buf), filename);
    if (!*pdrv) {
        error_set_msg(errp, "Could not determine image format: No compatible driver found");
        return -ENOENT;
    }
    return 0;
}

// The caller owns the one reference and gives it back with bdrv_unref(). The node has no driver
// and no name yet; until bdrv_assign_node_name() succeeds only bdrv_next_all_states() reaches it.
BlockNode* bdrv_new() {
    assert(zova_in_main_thread());
    auto* bs = new BlockNode;
    bs->refcnt = 1;
    bs->aio_context = zova_get_aio_context();
    if (bs->aio_context) {
        // Counts the node as a user of the context; bdrv_delete() takes the count back.
        aio_context_add_user(bs->aio_context);
    }
    all_bdrv_states.push_back(bs);
    // A node made inside drain-all sections takes part in them; their ends end its sections too.
    for (int i = 0; i < bdrv_drain_all_sections(); i++) {
        bdrv_drained_begin(bs);
    }
    return bs;
}

// Checks the given name, or generates one for null, and only then changes the node, so a failure
// leaves it unnamed and off the list. Call it once per node, since the end appends the node to the
// list of named nodes.
bool bdrv_assign_node_name(BlockNode* bs, const char* node_name, Error** errp) {
    std::string name;
    if (!node_name) {
        name = id_generate(IdSubsystem::Block);
    } else {
        name = node_name;
        if (!id_wellformed(name)) {
            error_set_msg(errp, "Invalid node-name: '%s'", node_name);
            return false;
        }
    }
    // Backends and nodes share one set of names, so a string that could mean either is never
    // ambiguous in bdrv_lookup_bs().
    if (blk_by_name(name.c_str())) {
        error_set_msg(errp, "node-name=%s is conflicting with a device id", name.c_str());
        return false;
    }
    if (bdrv_find_node(name.c_str())) {
        error_set_msg(errp, "Duplicate nodes with node-name='%s'", name.c_str());
        return false;
    }
    // At most 31 characters pass. A generated name is held to the same limit.
    if (name.size() >= 32) {
        error_set_msg(errp, "Node name too long");
        return false;
    }
    bs->node_name = std::move(name);
    graph_bdrv_states.push_back(bs);
    return true;
}

namespace {

/// At the last reference.
void bdrv_delete(BlockNode* bs) {
    // Whoever blocked an operation must have unblocked it before the last reference goes, since
    // the blocker lists hold pointers to that party's reasons.
    assert(bdrv_op_blocker_is_empty(bs));
    assert(!bs->refcnt);
    // A node that never got a name is not on this list. Unlinking comes before the close, so a
    // lookup made during the teardown cannot return a node with no references.
    if (bs->node_list.linked()) {
        graph_bdrv_states.remove(bs);
    }
    all_bdrv_states.remove(bs);
    bdrv_close(bs);
    // Deleted inside drain-all sections, which can no longer end its own.
    if (bs->quiesce_counter > 0) {
        bdrv_drain_all_end_quiesce(bs);
    }
    if (bs->aio_context) {
        // Only after the close and the drain bookkeeping, which still work on a node that belongs
        // to this context.
        aio_context_remove_user(bs->aio_context);
    }
    delete bs;
}

}  // namespace

void bdrv_ref(BlockNode* bs) { bs->refcnt++; }

// Ignores null. The node may be gone on return, so a caller must not touch it unless it holds
// another reference.
void bdrv_unref(BlockNode* bs) {
    if (!bs) {
        return;
    }
    assert(bs->refcnt > 0);
    if (--bs->refcnt == 0) {
        bdrv_delete(bs);
    }
}

// Sees named nodes only, and adds no reference: a caller that keeps the result takes its own with
// bdrv_ref().
BlockNode* bdrv_find_node(const char* node_name) {
    assert(node_name);
    for (BlockNode* bs : graph_bdrv_states) {
        if (bs->node_name == node_name) {
            return bs;
        }
    }
    return nullptr;
}

// Tries the device name first, then the node name; either may be null. A backend that exists but
// has no root ends the search with an error, even when `node_name` would have matched. The result
// carries no new reference.
BlockNode* bdrv_lookup_bs(const char* device, const char* node_name, Error** errp) {
    if (device) {
        if (BlockBackend* blk = blk_by_name(device)) {
            BlockNode* bs = blk_root_bs(blk);
            if (!bs) {
                error_set_msg(errp, "Device '%s' has no medium", device);
            }
            return bs;
        }
    }
    if (node_name) {
        if (BlockNode* bs = bdrv_find_node(node_name)) {
            return bs;
        }
    }
    error_set_msg(errp, "Cannot find device='%s' nor node-name='%s'", device ? device : "", node_name ? node_name : "");
    return nullptr;
}

// Null starts the walk and null ends it. `bs` must still be on the list when the next step is
// asked for, so a caller that may drop it has to step first or hold a reference.
BlockNode* bdrv_next_node(BlockNode* bs) {
    assert(zova_in_main_thread());
    return bs ? graph_bdrv_states.next(bs) : graph_bdrv_states.front();
}

BlockNode* bdrv_next_all_states(BlockNode* bs) {
    assert(zova_in_main_thread());
    return bs ? all_bdrv_states.next(bs) : all_bdrv_states.front();
}

const char* bdrv_get_node_name(const BlockNode* bs) { return bs->node_name.c_str(); }

// The first non-empty name that a parent offers, in the order of the parent edges. Null when there
// is no parent or none gives a name, as with a node used only by parents whose class has no
// `get_name`.
const char* bdrv_get_parent_name(const BlockNode* bs) {
    for (BdrvChild* c : bs->parents) {
        if (c->child_class->get_name) {
            const char* name = c->child_class->get_name(c);
            if (name && *name) {
                return name;
            }
        }
    }
    return nullptr;
}

const char* bdrv_get_device_name(const BlockNode* bs) {
    const char* name = bdrv_get_parent_name(bs);
    return name ? name : "";
}

// Suits messages: the name of the user's device when there is one, else the node's own, which is
// empty for an unnamed node.
const char* bdrv_get_device_or_node_name(const BlockNode* bs) {
    const char* name = bdrv_get_parent_name(bs);
    return name ? name : bs->node_name.c_str();
}

const char* bdrv_get_format_name(const BlockNode* bs) { return bs->drv ? bs->drv->format_name : nullptr; }

int bdrv_get_flags(const BlockNode* bs) { return bs->open_flags; }

bool bdrv_is_scsi_generic(const BlockNode* bs) { return bs->sg; }

std::string bdrv_get_backing_filename(const BlockNode* bs) { return bs->backing_file; }

// The callback is called untested, so every child class used with this must supply it.
AioContext* bdrv_child_get_parent_aio_context(BdrvChild* c) { return c->child_class->get_parent_aio_context(c); }

// Sets `total_sectors` from the driver's length, else from the primary child for a format driver.
// `hint` is kept only when neither gives a length, as for a protocol driver without the callback.
// A length error leaves the old value in place.
int refresh_total_sectors(BlockNode* bs, int64_t hint) {
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    // A SCSI generic node is not asked for a length; its `total_sectors` stays as it is.
    if (bs->sg) {
        return 0;
    }
    if (drv->bdrv_getlength) {
        const int64_t length = drv->bdrv_getlength(bs);
        if (length < 0) {
            return static_cast<int>(length);
        }
        // Rounds up so that a partial last sector is counted: with 512-byte sectors, 1000 bytes
        // become 2.
        hint = div_round_up(length, BDRV_SECTOR_SIZE);
    } else if (!drv->bdrv_file_open) {
        // A format without a length of its own presents its primary child's.
        if (BlockNode* primary = bdrv_primary_bs(bs)) {
            const int64_t length = bdrv_getlength(primary);
            if (length < 0) {
                return static_cast<int>(length);
            }
            hint = div_round_up(length, BDRV_SECTOR_SIZE);
        }
    }
    bs->total_sectors = hint;
    // Multiplied as unsigned, where a large count cannot be signed overflow. The field has been
    // set by now, so a caller must go by the result and not by `total_sectors`.
    if (static_cast<uint64_t>(hint) * BDRV_SECTOR_SIZE > static_cast<uint64_t>(BDRV_MAX_LENGTH)) {
        return -EFBIG;
    }
    return 0;
}

int64_t bdrv_nb_sectors(BlockNode* bs) {
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    // Such a driver's length can change while the node is open, so it is asked each time. For
    // others the cached count is returned without a call.
    if (bs->drv->has_variable_length) {
        const int ret = refresh_total_sectors(bs, bs->total_sectors);
        if (ret < 0) {
            return ret;
        }
    }
    return bs->total_sectors;
}

int64_t bdrv_getlength(BlockNode* bs) {
    const int64_t sectors = bdrv_nb_sectors(bs);
    if (sectors < 0) {
        return sectors;
    }
    // Keeps the multiplication below within int64_t: with 512-byte sectors the largest count that
    // passes is 2^54 - 1.
    if (sectors > INT64_MAX / BDRV_SECTOR_SIZE) {
        return -EFBIG;
    }
    return sectors * BDRV_SECTOR_SIZE;
}

void bdrv_get_geometry(BlockNode* bs, uint64_t* nb_sectors_ptr) {
    // Devices ask from the thread that serves them.
    const int64_t sectors = bdrv_nb_sectors(bs);
    *nb_sectors_ptr = sectors < 0 ? 0 : static_cast<uint64_t>(sectors);
}

// Asks the driver first. Without a callback a protocol driver cannot tell, a filter answers with
// its filtered child, and a format adds up its children. One child that fails makes the whole sum
// fail, rather than giving a total that is too small.
int64_t bdrv_get_allocated_file_size(BlockNode* bs) {
    const BlockDriver* drv = bs->drv;
    if (!drv) {
        return -ENOMEDIUM;
    }
    if (drv->bdrv_get_allocated_file_size) {
        return drv->bdrv_get_allocated_file_size(bs);
    }
    if (drv->bdrv_file_open) {
        return -ENOTSUP;
    }
    if (drv->is_filter) {
        BdrvChild* filtered = bdrv_filter_child(bs);
        return filtered ? bdrv_get_allocated_file_size(filtered->bs) : -ENOTSUP;
    }
    int64_t sum = 0;
    for (BdrvChild* c : bs->children) {
        // A child with only the COW role is left out, so a backing image is not charged to its
        // overlay: 3 MiB of data and 1 MiB of metadata over a 10 MiB backing file give 4 MiB.
        if (c->role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED)) {
            const int64_t size = bdrv_get_allocated_file_size(c->bs);
            if (size < 0) {
                return size;
            }
            sum += size;
        }
    }
    return sum;
}

size_t bdrv_opt_mem_align(const BlockNode* bs) {
    if (!bs || !bs->drv) {
        // With no driver to ask, takes a value that suits the host: 4096 with 4 KiB pages, 65536
        // with 64 KiB pages.
        return std::max<size_t>(4096, zova_real_host_page_size());
    }
    return bs->bl.opt_buffer_alignment;
}

int module_load_stub(const char*, const char*, Error**) { return 2; }

void bdrv_debug_event(BlockNode* bs, BlkdebugEvent event) {
    if (bs && bs->drv && bs->drv->bdrv_debug_event) {
        bs->drv->bdrv_debug_event(bs, static_cast<int>(event));
    }
}

// A size of 0 still allocates one alignment unit, so null means that the allocation failed and
// never that nothing was asked for.
void* zova_try_blockalign(const BlockNode* bs, size_t size) {
    const size_t align = bdrv_opt_mem_align(bs);
    assert(align > 0);
    return zova_try_memalign(align, size ? size : align);
}

void* zova_blockalign(const BlockNode* bs, size_t size) {
    const size_t align = bdrv_opt_mem_align(bs);
    assert(align > 0);
    return zova_memalign(align, size ? size : align);
}

void* zova_try_blockalign0(const BlockNode* bs, size_t size) {
    void* block = zova_try_blockalign(bs, size);
    if (block) {
        // Clears just the `size` bytes asked for; after a request for 0 the unit that was
        // allocated instead stays uninitialized.
        memset(block, 0, size);
    }
    return block;
}

void* zova_blockalign0(const BlockNode* bs, size_t size) { return memset(zova_blockalign(bs, size), 0, size); }

size_t bdrv_min_mem_align(const BlockNode* bs) {
    if (!bs || !bs->drv) {
        return std::max<size_t>(4096, zova_real_host_page_size());
    }
    return bs->bl.min_buffer_alignment;
}

bool bdrv_is_read_only(const BlockNode* bs) { return !(bs->open_flags & BDRV_O_RDWR); }

// Not the opposite of bdrv_is_read_only(): a node opened read-write but inactive is neither
// read-only nor writable.
bool bdrv_is_writable(const BlockNode* bs) {
    return (bs->open_flags & BDRV_O_RDWR) && !(bs->open_flags & BDRV_O_INACTIVE);
}

// Only checks; the caller changes the flags. Copy-on-read rules out read-only because it writes to
// the node. Going read-write needs BDRV_O_ALLOW_RDWR unless the caller waives that with
// `ignore_allow_rdwr`.
int bdrv_can_set_read_only(BlockNode* bs, bool read_only, bool ignore_allow_rdwr, Error** errp) {
    const char* name = bdrv_get_parent_name(bs);
    if (!name) {
        name = bs->node_name.c_str();
    }
    if (read_only && bs->copy_on_read > 0) {
        error_set_msg(errp, "Can't set node '%s' to r/o with copy-on-read enabled", name);
        return -EINVAL;
    }
    if (!read_only && !(bs->open_flags & BDRV_O_ALLOW_RDWR) && !ignore_allow_rdwr) {
        error_set_msg(errp, "Node '%s' is read only", name);
        return -EPERM;
    }
    return 0;
}

// For a driver that finds it cannot write. A read-only node is fine as it is; one opened with
// BDRV_O_AUTO_RDONLY loses its write flag and the open goes on; any other fails with -EACCES and
// `errmsg`.
int bdrv_apply_auto_read_only(BlockNode* bs, const char* errmsg, Error** errp) {
    if (!(bs->open_flags & BDRV_O_RDWR)) {
        return 0;
    }
    // The reason for a refusal is dropped here, since the caller's message is the one reported.
    if ((bs->open_flags & BDRV_O_AUTO_RDONLY) && bdrv_can_set_read_only(bs, true, false, nullptr) == 0) {
        bs->open_flags &= ~BDRV_O_RDWR;
        return 0;
    }
    error_set_msg(errp, "%s", errmsg ? errmsg : "Image is read-only");
    return -EACCES;
}

bool bdrv_can_write_zeroes_with_unmap(const BlockNode* bs) {
    return (bs->open_flags & BDRV_O_UNMAP) && (bs->supported_zero_flags & BDRV_REQ_UNMAP_OK);
}

bool bdrv_supports_compressed_writes(const BlockNode* bs) {
    // Each filter on the way passes the compressed writes down to the node that stores them.
    while (bs) {
        if (!bs->drv || (!bs->drv->bdrv_co_pwritev_compressed && !bs->drv->bdrv_co_pwritev_compressed_part)) {
            return false;
        }
        // Null for a node that is not a filter, which ends the walk: true needs a compressed-write
        // callback in every node from the top to that one.
        BdrvChild* filtered = bdrv_filter_child(bs);
        bs = filtered ? filtered->bs : nullptr;
    }
    return true;
}

bool bdrv_has_zero_init_1(BlockNode*) { return true; }

bool bdrv_has_zero_init(BlockNode* bs) {
    while (bs) {
        // With a backing image, unwritten areas show that image's data, so a new image cannot be
        // taken to read as zeroes.
        if (!bs->drv || bdrv_cow_child(bs)) {
            return false;
        }
        if (bs->drv->bdrv_has_zero_init) {
            return bs->drv->bdrv_has_zero_init(bs);
        }
        BdrvChild* filtered = bdrv_filter_child(bs);
        bs = filtered ? filtered->bs : nullptr;
    }
    return false;
}

AioContext* bdrv_get_aio_context(const BlockNode* bs) { return bs->aio_context; }

BdrvChild* bdrv_primary_child(const BlockNode* bs) {
    BdrvChild* found = nullptr;
    for (BdrvChild* c : bs->children) {
        if (c->role & BDRV_CHILD_PRIMARY) {
            // A node has at most one primary child; a second one would make the length and the
            // file name ambiguous.
            assert(!found);
            found = c;
        }
    }
    return found;
}

BlockNode* bdrv_primary_bs(const BlockNode* bs) {
    BdrvChild* c = bdrv_primary_child(bs);
    return c ? c->bs : nullptr;
}

// The child whose data a filter passes through, or null for a node that is not a filter. The
// driver says whether the edge is kept in `backing` or in `file`, and a filter may use only one of
// them.
BdrvChild* bdrv_filter_child(const BlockNode* bs) {
    if (!bs || !bs->drv || !bs->drv->is_filter) {
        return nullptr;
    }
    assert(!(bs->backing && bs->file));
    BdrvChild* c = bs->drv->filtered_child_is_backing ? bs->backing : bs->file;
    assert(!c || (c->role & BDRV_CHILD_FILTERED));
    return c;
}

BlockNode* bdrv_filter_bs(const BlockNode* bs) {
    BdrvChild* c = bdrv_filter_child(bs);
    return c ? c->bs : nullptr;
}

BdrvChild* bdrv_cow_child(const BlockNode* bs) {
    // A filter may keep its filtered child in `backing`, which is not copy-on-write; without this
    // test that child would be taken for a backing image.
    if (!bs || !bs->drv || bs->drv->is_filter) {
        return nullptr;
    }
    return bs->backing;
}

BlockNode* bdrv_cow_bs(const BlockNode* bs) {
    BdrvChild* c = bdrv_cow_child(bs);
    return c ? c->bs : nullptr;
}

// At most one of the two exists for a node, because one needs `is_filter` set and the other needs
// it clear. Following this edge repeatedly walks the whole backing chain, filters included.
BdrvChild* bdrv_filter_or_cow_child(const BlockNode* bs) {
    BdrvChild* c = bdrv_cow_child(bs);
    return c ? c : bdrv_filter_child(bs);
}

BlockNode* bdrv_filter_or_cow_bs(const BlockNode* bs) {
    BdrvChild* c = bdrv_filter_or_cow_child(bs);
    return c ? c->bs : nullptr;
}

namespace {

/// Follows filtered edges down from `bs`, up to the first explicit node when asked.
BlockNode* bdrv_do_skip_filters(BlockNode* bs, bool stop_at_explicit) {
    // Walks only: the node's context may call this as well as the main thread.
    while (bs && !(stop_at_explicit && !bs->implicit)) {
        BdrvChild* c = bdrv_filter_child(bs);
        if (!c) {
            // Running out of children is expected for a format, a protocol or an ejected node, but
            // not for a filter, which must have something to filter.
            assert(!bs->drv || !bs->drv->is_filter);
            break;
        }
        bs = c->bs;
    }
    return bs;
}

}  // namespace

BlockNode* bdrv_skip_filters(BlockNode* bs) { return bdrv_do_skip_filters(bs, false); }

BlockNode* bdrv_skip_implicit_filters(BlockNode* bs) { return bdrv_do_skip_filters(bs, true); }

// Goes down the primary children to the first driver that takes breakpoints. Such a driver must be
// able to remove them too, as bdrv_debug_remove_breakpoint() calls that callback untested.
BlockNode* bdrv_find_debug_node(BlockNode* bs) {
    while (bs && bs->drv && !bs->drv->bdrv_debug_breakpoint) {
        BdrvChild* c = bdrv_primary_child(bs);
        bs = c ? c->bs : nullptr;
    }
    if (bs && bs->drv) {
        assert(bs->drv->bdrv_debug_remove_breakpoint);
        return bs;
    }
    return nullptr;
}

int bdrv_debug_breakpoint(BlockNode* bs, const char* event, const char* tag) {
    bs = bdrv_find_debug_node(bs);
    return bs ? bs->drv->bdrv_debug_breakpoint(bs, event, tag) : -ENOTSUP;
}

int bdrv_debug_remove_breakpoint(BlockNode* bs, const char* tag) {
    bs = bdrv_find_debug_node(bs);
    return bs ? bs->drv->bdrv_debug_remove_breakpoint(bs, tag) : -ENOTSUP;
}

// Looks for its own callback rather than using bdrv_find_debug_node(), and steps past a node
// without a driver, where bdrv_debug_is_suspended() stops.
int bdrv_debug_resume(BlockNode* bs, const char* tag) {
    for (; bs; bs = bdrv_primary_bs(bs)) {
        if (bs->drv && bs->drv->bdrv_debug_resume) {
            return bs->drv->bdrv_debug_resume(bs, tag);
        }
    }
    return -ENOTSUP;
}

bool bdrv_debug_is_suspended(BlockNode* bs, const char* tag) {
    for (; bs && bs->drv; bs = bdrv_primary_bs(bs)) {
        if (bs->drv->bdrv_debug_is_suspended) {
            return bs->drv->bdrv_debug_is_suspended(bs, tag);
        }
    }
    return false;
}

// Follows both filtered and copy-on-write edges. A node contains itself, so equal arguments give
// true.
bool bdrv_chain_contains(BlockNode* top, BlockNode* base) {
    while (top && top != base) {
        top = bdrv_filter_or_cow_bs(top);
    }
    // A walk that fell off the end did not meet the base; none is never part of a chain.
    return top != nullptr;
}

void bdrv_parent_cb_change_media(BlockNode* bs, bool load) {
    for (BdrvChild* c : bs->parents) {
        if (c->child_class->change_media) {
            c->child_class->change_media(c, load);
        }
    }
}

// A count, not a flag: several users can want copy-on-read at once, and each enable needs its own
// disable. While it is above 0, bdrv_can_set_read_only() refuses to make the node read-only.
void bdrv_enable_copy_on_read(BlockNode* bs) { bs->copy_on_read++; }

void bdrv_disable_copy_on_read(BlockNode* bs) {
    const int old = bs->copy_on_read--;
    assert(old >= 1);
}

// Goes down through filters to the first driver that can answer. A node that is not a filter and
// has no callback gives -ENOTSUP.
int bdrv_get_info(BlockNode* bs, BlockDriverInfo* bdi) {
    for (;;) {
        if (!bs->drv) {
            return -ENOMEDIUM;
        }
        if (bs->drv->bdrv_get_info) {
            *bdi = BlockDriverInfo{};
            const int ret = bs->drv->bdrv_get_info(bs, bdi);
            if (ret < 0) {
                return ret;
            }
            // Callers size allocations by it.
            return bdi->cluster_size > 1024 * 1024 * 1024 ? -EINVAL : 0;
        }
        BdrvChild* filtered = bdrv_filter_child(bs);
        if (!filtered || !filtered->bs) {
            return -ENOTSUP;
        }
        bs = filtered->bs;
    }
}

// Without a callback a node is inserted when all its children are, so one ejected node below makes
// the whole tree count as ejected. A node with a driver and no children counts as inserted.
bool bdrv_is_inserted(BlockNode* bs) {
    if (!bs->drv) {
        return false;
    }
    if (bs->drv->bdrv_is_inserted) {
        return bs->drv->bdrv_is_inserted(bs);
    }
    return std::all_of(bs->children.begin(), bs->children.end(), [](BdrvChild* c) { return bdrv_is_inserted(c->bs); });
}

void bdrv_eject(BlockNode* bs, bool eject_flag) {
    if (bs->drv && bs->drv->bdrv_eject) {
        bs->drv->bdrv_eject(bs, eject_flag);
    }
}

void bdrv_lock_medium(BlockNode* bs, bool locked) {
    trace_bdrv_lock_medium(bs, locked);
    if (bs->drv && bs->drv->bdrv_lock_medium) {
        bs->drv->bdrv_lock_medium(bs, locked);
    }
}

// Passes through filters only. A format node without the callback ends in -ENOTSUP, since the
// block sizes of the file below it are not those of the disk it presents.
int bdrv_probe_blocksizes(BlockNode* bs, BlockSizes* bsz) {
    for (; bs; bs = bdrv_filter_bs(bs)) {
        if (bs->drv && bs->drv->bdrv_probe_blocksizes) {
            return bs->drv->bdrv_probe_blocksizes(bs, bsz);
        }
    }
    return -ENOTSUP;
}

int bdrv_probe_geometry(BlockNode* bs, HDGeometry* geo) {
    for (; bs; bs = bdrv_filter_bs(bs)) {
        if (bs->drv && bs->drv->bdrv_probe_geometry) {
            return bs->drv->bdrv_probe_geometry(bs, geo);
        }
    }
    return -ENOTSUP;
}

// True means blocked, with the most recently added reason in `errp`; older ones show up once that
// one is removed.
bool bdrv_op_is_blocked(BlockNode* bs, BlockOpType op, Error** errp) {
    assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    if (bs->op_blockers[op].empty()) {
        return false;
    }
    error_set_msg(errp, "Node '%s' is busy: %s", bdrv_get_device_or_node_name(bs),
                  bs->op_blockers[op].front()->message.c_str());
    return true;
}

// Stores the pointer and not a copy. The caller keeps `reason` alive until it has unblocked with
// that same pointer.
void bdrv_op_block(BlockNode* bs, BlockOpType op, const Error* reason) {
    assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    bs->op_blockers[op].insert(bs->op_blockers[op].begin(), reason);
}

void bdrv_op_unblock(BlockNode* bs, BlockOpType op, const Error* reason) {
    assert(op >= 0 && op < BLOCK_OP_TYPE_MAX);
    // Matches by address, so another Error with the same text does not lift the block. Every entry
    // with this pointer goes, even if it was added twice.
    std::erase(bs->op_blockers[op], reason);
}

// Adds one entry for each operation. A caller can then lift single ones with bdrv_op_unblock() to
// allow just those, and later call bdrv_op_unblock_all(), which skips what is already gone.
void bdrv_op_block_all(BlockNode* bs, const Error* reason) {
    for (int op = 0; op < BLOCK_OP_TYPE_MAX; op++) {
        bdrv_op_block(bs, static_cast<BlockOpType>(op), reason);
    }
}

void bdrv_op_unblock_all(BlockNode* bs, const Error* reason) {
    for (int op = 0; op < BLOCK_OP_TYPE_MAX; op++) {
        bdrv_op_unblock(bs, static_cast<BlockOpType>(op), reason);
    }
}

// Returns nothing, so failure shows only through `errp`. The child must have no parent yet; how it
// is attached is up to the driver.
void bdrv_add_child(BlockNode* parent_bs, BlockNode* child_bs, Error** errp) {
    if (!parent_bs->drv || !parent_bs->drv->bdrv_add_child) {
        error_set_msg(errp, "The node %s does not support adding a child", bdrv_get_device_or_node_name(parent_bs));
        return;
    }
    if (!child_bs->parents.empty()) {
        error_set_msg(errp, "The node %s already has a parent", child_bs->node_name.c_str());
        return;
    }
    parent_bs->drv->bdrv_add_child(parent_bs, child_bs, errp);
}

void bdrv_del_child(BlockNode* parent_bs, BdrvChild* child, Error** errp) {
    if (!parent_bs->drv || !parent_bs->drv->bdrv_del_child) {
        error_set_msg(errp, "The node %s does not support removing a child", bdrv_get_device_or_node_name(parent_bs));
        return;
    }
    // The edge is looked up by pointer before the driver sees it, so a driver is never handed an
    // edge that belongs to another parent.
    if (std::find(parent_bs->children.begin(), parent_bs->children.end(), child) == parent_bs->children.end()) {
        error_set_msg(errp, "The node %s does not have a child named %s", bdrv_get_device_or_node_name(parent_bs),
                      bdrv_get_device_or_node_name(child->bs));
        return;
    }
    parent_bs->drv->bdrv_del_child(parent_bs, child, errp);
}

bool bdrv_op_blocker_is_empty(const BlockNode* bs) {
    return std::all_of(std::begin(bs->op_blockers), std::end(bs->op_blockers),
                       [](const auto& list) { return list.empty(); });
}

void bdrv_close_all() {
    assert(zova_in_main_thread());
    // Backends let go of their nodes first, then the block device layer drops its own references.
    // Only after both can the list below be empty, since a node leaves it at its last reference.
    blk_remove_all_bs();
    blockdev_close_all_bdrv_states();
    // A termination signal taken in a wait nested in the main loop ends the process from there: a node that the
    // interrupted caller is still opening stays in the list, and nothing returns to it.
    assert(all_bdrv_states.empty() || aio_wait_nested_on_main_thread());
}

}  // namespace zova
