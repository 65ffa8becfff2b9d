// The node commands of the monitor and the -blockdev option, and the list of nodes that the monitor owns.

#include "host/block/blockdev.h"

#include <algorithm>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/options/command_line.h"
#include "base/util/error_report.h"
#include "base/zapi/enum.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/flat_dict.h"
#include "host/block/block_backend.h"
#include "machine/runstate/runstate.h"
#include "schema/block_core.h"
#include "schema/block_info.h"
#include "schema/block_options.h"

namespace zova {
namespace {

/// Nodes that blockdev-add opened, in the order it did; each holds the monitor's reference.
std::vector<BlockNode*>& monitor_bdrv_states() {
    // Built on the first call and never deleted, so callers get a valid list whenever they run and
    // no destructor runs for it at exit.
    static auto* list = new std::vector<BlockNode*>;
    return *list;
}

/// The -blockdev options in command-line order, parsed when given.
std::vector<BlockdevOptions>& blockdev_option_list() {
    static auto* list = new std::vector<BlockdevOptions>;
    return *list;
}

// The handler parses and queues the options but opens nothing; blockdev_add_command_line_nodes()
// opens the nodes later. Text that does not parse ends the process.
const CommandLineOption blockdev_option{"blockdev", [](const char* text) {
                                            LocalError err;
                                            auto options = zapi_read<BlockdevOptions>(
                                                zobject_input_visitor_new_str(text, "driver", err.out()), err.out());
                                            if (!options) {
                                                err.report();
                                                exit(EXIT_FAILURE);
                                            }
                                            blockdev_option_list().push_back(std::move(*options));
                                        }};

// Compares pointers, so a node opened by other means is not found even if its name matches.
// zmp_blockdev_del() relies on this to leave such nodes alone.
bool bdrv_is_monitor_owned(const BlockNode* bs) {
    const auto& list = monitor_bdrv_states();
    return std::find(list.begin(), list.end(), bs) != list.end();
}

// Failure is told through `ok`, because an ImageInfo comes back either way. `ok` turns true just
// before the last return; when it is false, `errp` holds the reason and the result must not be
// used.
ImageInfo bdrv_query_image_info(BlockNode* bs, Error** errp, bool* ok) {
    ImageInfo info;
    *ok = false;
    const int64_t size = bdrv_getlength(bs);
    // A negative length is a negated errno, turned positive again for the message.
    if (size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-size), "Can't get image size '%s'", bs->exact_filename.c_str());
        return info;
    }
    info.filename = bs->filename;
    info.format = bs->drv->format_name;
    info.virtual_size = size;
    if (bs->drv->bdrv_get_allocated_file_size) {
        const int64_t actual = bs->drv->bdrv_get_allocated_file_size(bs);
        // A driver that cannot tell the allocated size does not fail the query; the field is left
        // unset.
        if (actual >= 0) {
            info.actual_size = actual;
        }
    }
    if (bs->encrypted) {
        info.encrypted = true;
    }
    *ok = true;
    return info;
}

}  // namespace

// Opens the nodes in command-line order, so an entry can build on nodes from earlier entries. The
// first failure ends the process.
void blockdev_add_command_line_nodes() {
    for (const BlockdevOptions& options : blockdev_option_list()) {
        LocalError err;
        zmp_blockdev_add(options, err.out());
        if (err) {
            err.report();
            exit(EXIT_FAILURE);
        }
    }
    // Empties the queue, so a second call would open nothing twice.
    blockdev_option_list().clear();
}

// Drops the monitor's references, oldest node first. A node that other parents still reference
// outlives this.
void blockdev_close_all_bdrv_states() {
    auto& list = monitor_bdrv_states();
    while (!list.empty()) {
        BlockNode* bs = list.front();
        // Off the list before the unref, which may free the node; the list then holds no dangling
        // pointer.
        list.erase(list.begin());
        AioContextGuard guard(bdrv_get_aio_context(bs));
        bdrv_unref(bs);
    }
}

// Takes over one reference from the caller, which blockdev_close_all_bdrv_states() or
// zmp_blockdev_del() later drops. It takes no reference of its own.
void bdrv_set_monitor_owned(BlockNode* bs) {
    assert(zova_in_main_thread());
    monitor_bdrv_states().push_back(bs);
}

// Walks the list: null starts it and null ends it. With nodes {a, b}, null gives a, a gives b, and
// b gives null. A node that is not in the list also gives null, so removing the current node ends
// the walk early.
BlockNode* bdrv_next_monitor_owned(BlockNode* bs) {
    assert(zova_in_main_thread());
    const auto& list = monitor_bdrv_states();
    if (!bs) {
        return list.empty() ? nullptr : list.front();
    }
    const auto it = std::find(list.begin(), list.end(), bs);
    return it == list.end() || it + 1 == list.end() ? nullptr : *(it + 1);
}

// Describes a node and, unless `flat`, the images below it. Returns nullopt with `errp` set if the
// node has no driver or if the size of an image in the chain cannot be read. `blk` may be null.
std::optional<BlockDeviceInfo> bdrv_block_device_info(BlockBackend* blk, BlockNode* bs, bool flat, Error** errp) {
    if (!bs->drv) {
        error_set_msg(errp, "Block device %s is ejected", bs->node_name.c_str());
        return std::nullopt;
    }
    BlockDeviceInfo info;
    info.file = bs->filename;
    info.ro = bdrv_is_read_only(bs);
    info.drv = bs->drv->format_name;
    info.encrypted = bs->encrypted;
    if (!bs->node_name.empty()) {
        info.node_name = bs->node_name;
    }
    // Write-back is a setting of the backend; without one, it is reported as on.
    info.cache.writeback = blk ? blk_enable_write_cache(blk) : true;
    info.cache.direct = (bs->open_flags & BDRV_O_NOCACHE) != 0;
    info.cache.no_flush = (bs->open_flags & BDRV_O_NO_FLUSH) != 0;
    if (bs->backing) {
        info.backing_file = bs->backing->bs->filename;
    }
    info.detect_zeroes = static_cast<BlockdevDetectZeroesOptions>(bs->detect_zeroes);
    // TODO(block-throttle): the limits of the backend's throttle group
    bool ok = false;
    info.image = bdrv_query_image_info(bs, errp, &ok);
    if (!ok) {
        return std::nullopt;
    }
    if (flat) {
        return info;
    }
    // Down the chain of filtered and backing children.
    ImageInfo* image = &info.image;
    BlockNode* node = bs;
    // With top over mid over base, the loop runs twice: `backing_file_depth` rises by 2, and the
    // image records nest as top, mid, base.
    while (node->drv) {
        // The backing child goes first; `file` is followed just for filters, since under a format
        // node it is the storage and not another layer of the chain.
        BdrvChild* next = node->backing;
        if (!next && node->drv->is_filter) {
            next = node->file;
        }
        if (!next) {
            break;
        }
        info.backing_file_depth++;
        node = next->bs;
        image->backing_image = bdrv_query_image_info(node, errp, &ok);
        if (!ok) {
            return std::nullopt;
        }
        // The next record hangs below the one just filled.
        image = image->backing_image.get();
    }
    return info;
}

// Opens a tree with defaults for cache and read-only options; values the caller set are kept. Null
// with `errp` set on failure.
BlockNode* bds_tree_init(Ref<ZDict> options, Error** errp) {
    for (const char* key : {BDRV_OPT_CACHE_DIRECT, BDRV_OPT_CACHE_NO_FLUSH, BDRV_OPT_READ_ONLY}) {
        zdict_put_string_if_absent(options.get(), key, "off");
    }
    // During incoming migration the nodes open inactive.
    const int flags = runstate_is(RunState::RUN_STATE_INMIGRATE) ? BDRV_O_INACTIVE : 0;
    return bdrv_open(nullptr, nullptr, std::move(options), flags, errp);
}

void zmp_blockdev_add(const BlockdevOptions& arguments, Error** errp) {
    assert(zova_in_main_thread());
    Ref<ZDict> options = bdrv_options_from_blockdev(arguments);
    // Checked before the open, so a refused request leaves no node behind. The name is what the
    // reopen and delete commands find the node by.
    if (!zdict_get_string_opt(options.get(), "node-name")) {
        error_set_msg(errp, "'node-name' must be specified for the root node");
        return;
    }
    BlockNode* bs = bds_tree_init(std::move(options), errp);
    if (bs) {
        bdrv_set_monitor_owned(bs);
    }
}

// Works in two phases: entries are first looked up, drained and queued, then reopened together. If
// the third of three entries is bad, the first two are dropped from the queue unchanged.
void zmp_blockdev_reopen(const std::vector<BlockdevOptions>& options, Error** errp) {
    assert(zova_in_main_thread());
    BlockReopenQueue* queue = nullptr;
    // Newest first; each holds its node's subtree drained until the reopen is over.
    std::vector<std::unique_ptr<BdrvSubtreeDrainedGuard>> drained;
    for (const BlockdevOptions& entry : options) {
        if (!entry.node_name) {
            error_set_msg(errp, "node-name not specified");
            bdrv_reopen_queue_free(queue);
            return;
        }
        BlockNode* bs = bdrv_find_node(entry.node_name->c_str());
        if (!bs) {
            error_set_msg(errp, "Failed to find node with node-name='%s'", entry.node_name->c_str());
            bdrv_reopen_queue_free(queue);
            return;
        }
        // Held for this entry alone, so the locks of different nodes' contexts do not pile up.
        AioContextGuard guard(bdrv_get_aio_context(bs));
        drained.insert(drained.begin(), std::make_unique<BdrvSubtreeDrainedGuard>(bs));
        queue = bdrv_reopen_queue(queue, bs, bdrv_options_from_blockdev(entry), false);
    }
    // An empty list has nothing to reopen, and succeeds.
    if (queue) {
        bdrv_reopen_multiple(queue, errp);
    }
}

// Deletes a node that nothing but the monitor uses. The checks come before the first change, so a
// refusal leaves the node as it was.
void zmp_blockdev_del(const std::string& node_name, Error** errp) {
    assert(zova_in_main_thread());
    BlockNode* bs = bdrv_find_node(node_name.c_str());
    if (!bs) {
        error_set_msg(errp, "Failed to find node with node-name='%s'", node_name.c_str());
        return;
    }
    if (bdrv_has_blk(bs)) {
        error_set_msg(errp, "Node %s is in use", node_name.c_str());
        return;
    }
    if (!bdrv_is_monitor_owned(bs)) {
        error_set_msg(errp, "Node %s is not owned by the monitor", bs->node_name.c_str());
        return;
    }
    // One reference is the monitor's own. A node that also backs another has at least 2, since an
    // edge holds one too.
    if (bs->refcnt > 1) {
        error_set_msg(errp, "Block device %s is in use", bs->node_name.c_str());
        return;
    }
    std::erase(monitor_bdrv_states(), bs);
    bdrv_unref(bs);
}

// One node that fails discards the whole list.
std::vector<BlockDeviceInfo> zmp_query_named_block_nodes(std::optional<bool> flat, Error** errp) {
    std::vector<BlockDeviceInfo> list;
    for (BlockNode* bs : bdrv_named_nodes()) {
        auto info = bdrv_block_device_info(nullptr, bs, flat.value_or(false), errp);
        if (!info) {
            return {};
        }
        list.push_back(std::move(*info));
    }
    return list;
}

std::vector<BlockInfo> zmp_query_block(Error** errp) {
    std::vector<BlockInfo> list;
    for (BlockBackend* blk : blk_all()) {
        // Backends without a name are left out of the answer.
        if (!*blk_name(blk)) {
            continue;
        }
        BlockInfo info;
        info.device = blk_name(blk);
        info.type = "unknown";
        BlockNode* bs = blk_bs(blk);
        // A backend with no opened node is still listed, just without `inserted`.
        if (bs && bs->drv) {
            auto inserted = bdrv_block_device_info(blk, bs, false, errp);
            if (!inserted) {
                return {};
            }
            info.inserted = std::move(*inserted);
        }
        list.push_back(std::move(info));
    }
    return list;
}

}  // namespace zova
