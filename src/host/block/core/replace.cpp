// Freezing backing chains, and the node replacements that jobs make: inserting and dropping filters and
// dropping the intermediate nodes of a chain after a commit.

#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/async/big_lock.h"
#include "base/util/error_report.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"

namespace zova {
namespace {

/// The edges of the walk from `bs` down its filtered and backing children to `base`.
std::vector<BdrvChild*> chain_edges(BlockNode* bs, BlockNode* base) {
    std::vector<BdrvChild*> edges;
    for (BlockNode* i = bs; i != base;) {
        BdrvChild* c = bdrv_filter_or_cow_child(i);
        if (!c) {
            break;
        }
        edges.push_back(c);
        i = c->bs;
    }
    return edges;
}

BlockNode* edge_parent(BdrvChild* c) { return static_cast<BlockNode*>(c->parent); }

}  // namespace

bool bdrv_is_backing_chain_frozen(BlockNode* bs, BlockNode* base, Error** errp) {
    for (BdrvChild* c : chain_edges(bs, base)) {
        if (c->frozen) {
            error_set_msg(errp, "Cannot change '%s' link from '%s' to '%s'", c->name.c_str(),
                          edge_parent(c)->node_name.c_str(), c->bs->node_name.c_str());
            return true;
        }
    }
    return false;
}

int bdrv_freeze_backing_chain(BlockNode* bs, BlockNode* base, Error** errp) {
    assert(zova_in_main_thread());
    if (bdrv_is_backing_chain_frozen(bs, base, errp)) {
        return -EPERM;
    }
    const std::vector<BdrvChild*> edges = chain_edges(bs, base);
    for (BdrvChild* c : edges) {
        if (c->bs->freeze_forbidden) {
            error_set_msg(errp, "Cannot freeze '%s' link to '%s'", c->name.c_str(), c->bs->node_name.c_str());
            return -EPERM;
        }
    }
    for (BdrvChild* c : edges) {
        c->frozen = true;
    }
    return 0;
}

void bdrv_unfreeze_backing_chain(BlockNode* bs, BlockNode* base) {
    assert(zova_in_main_thread());
    for (BdrvChild* c : chain_edges(bs, base)) {
        assert(c->frozen);
        c->frozen = false;
    }
}

int bdrv_drop_filter(BlockNode* bs, Error** errp) {
    assert(zova_in_main_thread());
    // The parents move to what the filter filtered, and the filter lets go of it, in one transaction. With
    // nothing below, the parents that may follow lose their node.
    BdrvChild* child = bdrv_filter_or_cow_child(bs);
    return bdrv_replace_node_common(bs, child ? child->bs : nullptr, true, child != nullptr, errp);
}

BlockNode* bdrv_insert_node(BlockNode* bs, Ref<ZDict> options, int flags, Error** errp) {
    assert(zova_in_main_thread());
    const char* driver = zdict_get_string_opt(options.get(), "driver");
    if (!driver) {
        error_set_msg(errp, "driver is not specified");
        return nullptr;
    }
    const BlockDriver* drv = bdrv_find_format(driver);
    if (!drv) {
        error_set_msg(errp, "Unknown driver: '%s'", driver);
        return nullptr;
    }
    std::string node_name;
    if (const char* name = zdict_get_string_opt(options.get(), "node-name")) {
        node_name = name;
    }
    zdict_remove(options.get(), "driver");
    zdict_remove(options.get(), "node-name");
    LocalError err;
    BlockNode* new_node = bdrv_new_open_driver_opts(drv, node_name.empty() ? nullptr : node_name.c_str(),
                                                    std::move(options), flags, err.out());
    if (!new_node) {
        error_forward_prefixed(errp, err.release(), "Could not create node: ");
        return nullptr;
    }
    // The new node joins the context of the node it goes above, an IOThread's for a disk that a device serves
    // from one; it was opened in the main one.
    AioContext* ctx = bdrv_get_aio_context(bs);
    if (bdrv_get_aio_context(new_node) != ctx && bdrv_try_change_aio_context(new_node, ctx, nullptr, err.out()) < 0) {
        error_forward_prefixed(errp, err.release(), "Could not replace node: ");
        bdrv_unref(new_node);
        return nullptr;
    }
    BdrvDrainedGuard drained(bs);
    if (bdrv_replace_node(bs, new_node, err.out()) < 0) {
        error_forward_prefixed(errp, err.release(), "Could not replace node: ");
        bdrv_unref(new_node);
        return nullptr;
    }
    return new_node;
}

namespace {

int drop_intermediate(BlockNode* top, BlockNode* base, const char* backing_file_str) {
    if (!top->drv || !base->drv || !bdrv_chain_contains(top, base)) {
        return -EIO;
    }
    BlockNode* explicit_top = bdrv_skip_implicit_filters(top);
    bool update_inherits_from = false;
    for (BlockNode* p = base->inherits_from; p; p = p->inherits_from) {
        if (p == explicit_top) {
            update_inherits_from = true;
            break;
        }
    }
    std::string name;
    if (!backing_file_str) {
        bdrv_refresh_filename(base);
        name = base->filename;
        backing_file_str = name.c_str();
    }
    // Newest first in `parents`; the updates run the other way round.
    std::vector<BdrvChild*> updated;
    for (BdrvChild* c : top->parents.reversed()) {
        updated.push_back(c);
    }
    LocalError err;
    if (bdrv_replace_node(top, base, err.out()) < 0) {
        err.report();
        return -EIO;
    }
    for (BdrvChild* c : updated) {
        if (c->bs == base && c->child_class->update_filename) {
            const int ret = c->child_class->update_filename(c, base, backing_file_str, err.out());
            if (ret < 0) {
                // Overlays rewritten so far stay rewritten.
                err.report();
                return ret;
            }
        }
    }
    if (update_inherits_from) {
        base->inherits_from = explicit_top->inherits_from;
    }
    return 0;
}

}  // namespace

int bdrv_drop_intermediate(BlockNode* top, BlockNode* base, const char* backing_file_str) {
    assert(zova_in_main_thread());
    bdrv_ref(top);
    int ret;
    {
        BdrvSubtreeDrainedGuard drained(top);
        ret = drop_intermediate(top, base, backing_file_str);
    }
    bdrv_unref(top);
    return ret;
}

}  // namespace zova
