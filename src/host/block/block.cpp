// Block nodes: the driver list, opening and closing, edges, permissions and lookups.

#include "host/block/block.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/trace/trace.h"
#include "base/util/format.h"
#include "base/util/strings.h"
#include "base/zapi/enum.h"
#include "host/block/block_backend.h"
#include "schema/block_options.h"

namespace zova {

extern const BlockDriver bdrv_file;
extern const BlockDriver bdrv_raw;
extern const BlockDriver bdrv_null_co;
extern const BlockDriver bdrv_null_aio;

namespace {

ZOVA_TRACE_EVENT(bdrv_open_common, "bs %p filename \"%s\" flags 0x%x format_name \"%s\"");
ZOVA_TRACE_EVENT(bdrv_close, "bs %p node_name \"%s\"");
ZOVA_TRACE_EVENT(bdrv_attach_child, "parent %p child %p name \"%s\" perm 0x%lx shared 0x%lx");

// Lookups and probing follow this order.
const BlockDriver* const block_drivers[] = {&bdrv_raw, &bdrv_null_co, &bdrv_null_aio, &bdrv_file};

std::vector<BlockNode*>& named_nodes() {
    static std::vector<BlockNode*>* nodes = new std::vector<BlockNode*>;
    return *nodes;
}

bool node_name_in_use(const std::string& name) { return bdrv_find_node(name.c_str()) != nullptr; }

std::string child_parent_desc(BdrvChild* c) { return c->klass->get_parent_desc(c); }

std::string node_parent_desc(BdrvChild* c) {
    const auto* parent = static_cast<BlockNode*>(c->opaque);
    return string_printf("node '%s'", parent->node_name.c_str());
}

void node_child_drained_begin(BdrvChild* c) { bdrv_drained_begin(static_cast<BlockNode*>(c->opaque)); }
void node_child_drained_end(BdrvChild* c) { bdrv_drained_end(static_cast<BlockNode*>(c->opaque)); }
bool node_child_drained_poll(BdrvChild* c) { return bdrv_drain_poll(static_cast<BlockNode*>(c->opaque)); }

// The edges from a node to its children.
const BdrvChildClass child_of_bds{
    .parent_is_bds = true,
    .get_parent_desc = node_parent_desc,
    .drained_begin = node_child_drained_begin,
    .drained_end = node_child_drained_end,
    .drained_poll = node_child_drained_poll,
};

void erase_edge(std::vector<BdrvChild*>& list, BdrvChild* c) { std::erase(list, c); }

struct PermUndo {
    BdrvChild* c;
    uint64_t perm;
    uint64_t shared;
};

/// Checks that the parents of `bs` agree with each other and with the node, and passes what the node then
/// takes down to its children. Every change it makes is recorded in `undo`; `checked` lists the nodes
/// whose drivers were asked.
int bdrv_node_check_perm(BlockNode* bs, std::vector<PermUndo>& undo, std::vector<BlockNode*>& checked, Error** errp) {
    uint64_t cumulative_perms = 0;
    uint64_t cumulative_shared = BLK_PERM_ALL;
    for (BdrvChild* a : bs->parents) {
        for (BdrvChild* b : bs->parents) {
            if (a == b) {
                continue;
            }
            const uint64_t conflict = b->perm & ~a->shared_perm;
            if (conflict) {
                error_set_msg(errp,
                              "Permission conflict on node '%s': permissions '%s' are both required by %s (uses "
                              "node '%s' as '%s' child) and unshared by %s (uses node '%s' as '%s' child).",
                              bs->node_name.c_str(), bdrv_perm_names(conflict).c_str(), child_parent_desc(b).c_str(),
                              bs->node_name.c_str(), b->name.c_str(), child_parent_desc(a).c_str(),
                              bs->node_name.c_str(), a->name.c_str());
                return -EINVAL;
            }
        }
        cumulative_perms |= a->perm;
        cumulative_shared &= a->shared_perm;
    }
    const bool writes = cumulative_perms & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED);
    if (writes && bdrv_is_read_only(bs)) {
        error_set_msg(errp, "Block node is read-only");
        return -EPERM;
    }
    // A write that is padded to the alignment would otherwise grow the image.
    if (writes && !(cumulative_perms & BLK_PERM_RESIZE) && bs->bl.request_alignment > 1 &&
        (bs->total_sectors * BDRV_SECTOR_SIZE) % bs->bl.request_alignment) {
        error_set_msg(errp, "Cannot get 'write' permission without 'resize': Image size is not a multiple of request "
                            "alignment");
        return -EPERM;
    }
    if (!bs->drv) {
        return 0;
    }
    if (bs->drv->bdrv_check_perm) {
        const int ret = bs->drv->bdrv_check_perm(bs, cumulative_perms, cumulative_shared, errp);
        if (ret < 0) {
            return ret;
        }
    }
    checked.push_back(bs);
    for (BdrvChild* c : bs->children) {
        uint64_t nperm = 0;
        uint64_t nshared = BLK_PERM_ALL;
        if (bs->drv->bdrv_child_perm) {
            bs->drv->bdrv_child_perm(bs, c, c->role, cumulative_perms, cumulative_shared, &nperm, &nshared);
        } else {
            bdrv_default_perms(bs, c, c->role, cumulative_perms, cumulative_shared, &nperm, &nshared);
        }
        if (nperm == c->perm && nshared == c->shared_perm) {
            continue;
        }
        undo.push_back({c, c->perm, c->shared_perm});
        c->perm = nperm;
        c->shared_perm = nshared;
        const int ret = bdrv_node_check_perm(c->bs, undo, checked, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

void perm_update_finish(std::vector<PermUndo>& undo, std::vector<BlockNode*>& checked, bool commit) {
    if (!commit) {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
            it->c->perm = it->perm;
            it->c->shared_perm = it->shared;
        }
    }
    for (BlockNode* bs : checked) {
        if (!commit) {
            if (bs->drv->bdrv_abort_perm_update) {
                bs->drv->bdrv_abort_perm_update(bs);
            }
        } else if (bs->drv->bdrv_set_perm) {
            uint64_t perm = 0;
            uint64_t shared = 0;
            bdrv_get_cumulative_perm(bs, &perm, &shared);
            bs->drv->bdrv_set_perm(bs, perm, shared);
        }
    }
}

/// Re-evaluates the permissions below `bs`. On failure every edge is as it was.
int bdrv_refresh_perms(BlockNode* bs, Error** errp) {
    std::vector<PermUndo> undo;
    std::vector<BlockNode*> checked;
    const int ret = bdrv_node_check_perm(bs, undo, checked, errp);
    perm_update_finish(undo, checked, ret >= 0);
    return ret;
}

void bdrv_close(BlockNode* bs) {
    trace_bdrv_close(bs, bs->node_name.c_str());
    assert(bs->parents.empty());
    if (bs->drv) {
        bdrv_drained_begin(bs);
        bdrv_flush(bs);
        bdrv_drained_end(bs);
    }
    while (!bs->children.empty()) {
        bdrv_unref_child(bs, bs->children.front());
    }
    if (bs->drv && bs->drv->bdrv_close) {
        bs->drv->bdrv_close(bs);
    }
    bs->drv = nullptr;
}

/// Opens the child that `ref` names or describes, and attaches it to `parent`.
BdrvChild* bdrv_open_child_ref(BlockNode* parent, const BlockdevRef& ref, const char* name, unsigned role, int flags,
                               Error** errp) {
    BlockNode* child = nullptr;
    if (const auto* reference = ref.u.get_if<std::string>()) {
        child = bdrv_find_node(reference->c_str());
        if (!child) {
            error_set_msg(errp, "Cannot find device='' nor node-name='%s'", reference->c_str());
            return nullptr;
        }
        if (child == parent) {
            error_set_msg(errp, "Making '%s' a %s child of itself would create a cycle", reference->c_str(), name);
            return nullptr;
        }
        bdrv_ref(child);
    } else {
        child = bdrv_open_blockdev(ref.u.get<BlockdevOptions>(), flags | BDRV_O_PROTOCOL, errp);
        if (!child) {
            return nullptr;
        }
    }
    return bdrv_attach_child(parent, child, name, role, errp);
}

BlockNode* bdrv_new_node(const BlockDriver* drv, const std::string& node_name, int flags) {
    auto* bs = new BlockNode;
    bs->refcnt = 1;
    bs->drv = drv;
    bs->open_flags = flags;
    bs->node_name = node_name;
    bs->aio_context = zova_get_aio_context();
    if (drv->instance_size) {
        bs->opaque = calloc(1, drv->instance_size);
    }
    named_nodes().push_back(bs);
    return bs;
}

/// Has the driver open `bs`. On failure the node is gone.
int bdrv_open_driver(BlockNode* bs, const BlockdevOptions& options, int flags, Error** errp) {
    const BlockDriver* drv = bs->drv;
    trace_bdrv_open_common(bs, bs->filename.c_str(), flags, drv->format_name);
    LocalError err;
    int ret = drv->bdrv_file_open ? drv->bdrv_file_open(bs, options, flags, err.out())
                                  : drv->bdrv_open(bs, options, flags, err.out());
    if (ret >= 0) {
        bs->supported_read_flags |= BDRV_REQ_REGISTERED_BUF;
        bs->supported_write_flags |= BDRV_REQ_REGISTERED_BUF;
        bdrv_refresh_limits(bs, err.out());
        if (err) {
            ret = -EINVAL;
        }
    }
    if (ret >= 0) {
        const int64_t length = bdrv_getlength(bs);
        if (length < 0) {
            error_set_errno_msg(err.out(), static_cast<int>(-length), "Could not refresh total sector count");
            ret = static_cast<int>(length);
        }
    }
    if (ret < 0) {
        if (!err) {
            error_set_errno_msg(err.out(), -ret, "Could not open '%s'", bs->filename.c_str());
        }
        err.forward(errp);
        // A driver that failed has nothing to close.
        bs->drv = nullptr;
        while (!bs->children.empty()) {
            bdrv_unref_child(bs, bs->children.front());
        }
        bdrv_unref(bs);
        return ret;
    }
    return 0;
}

}  // namespace

BlockNode::BlockNode() = default;
BlockNode::~BlockNode() = default;

const BlockDriver* bdrv_find_format(const char* format_name) {
    for (const BlockDriver* drv : block_drivers) {
        if (strcmp(drv->format_name, format_name) == 0) {
            return drv;
        }
    }
    return nullptr;
}

std::string bdrv_perm_names(uint64_t perm) {
    static constexpr struct {
        uint64_t perm;
        const char* name;
    } names[] = {
        {BLK_PERM_CONSISTENT_READ, "consistent read"},
        {BLK_PERM_WRITE, "write"},
        {BLK_PERM_WRITE_UNCHANGED, "write unchanged"},
        {BLK_PERM_RESIZE, "resize"},
    };
    std::string result;
    for (const auto& entry : names) {
        if (perm & entry.perm) {
            result += result.empty() ? "" : ", ";
            result += entry.name;
        }
    }
    return result;
}

void bdrv_default_perms(BlockNode* bs, BdrvChild*, unsigned role, uint64_t perm, uint64_t shared, uint64_t* nperm,
                        uint64_t* nshared) {
    if (role & BDRV_CHILD_FILTERED || !(role & BDRV_CHILD_METADATA)) {
        // The child presents the parents' data as it is: they take and share what the parents do.
        *nperm = perm & BLK_PERM_ALL;
        *nshared = shared & BLK_PERM_ALL;
    } else {
        // A format reads its metadata, writes it when it may write at all, and lets nobody else change
        // what it stores.
        *nperm = perm | BLK_PERM_CONSISTENT_READ;
        if (!bdrv_is_read_only(bs)) {
            *nperm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        *nshared = (shared & ~(BLK_PERM_WRITE | BLK_PERM_RESIZE)) | BLK_PERM_WRITE_UNCHANGED;
    }
    if (bs->force_share) {
        *nshared = BLK_PERM_ALL;
    }
}

void bdrv_get_cumulative_perm(const BlockNode* bs, uint64_t* perm, uint64_t* shared_perm) {
    *perm = 0;
    *shared_perm = BLK_PERM_ALL;
    for (const BdrvChild* c : bs->parents) {
        *perm |= c->perm;
        *shared_perm &= c->shared_perm;
    }
}

BlockNode* bdrv_open_blockdev(const BlockdevOptions& options, int flags, Error** errp) {
    assert(zova_in_main_thread());
    const char* format_name = zapi_enum_name(options.driver);
    const BlockDriver* drv = bdrv_find_format(format_name);
    if (!drv) {
        error_set_msg(errp, "Unknown driver '%s'", format_name);
        return nullptr;
    }
    std::string node_name;
    if (options.node_name) {
        node_name = *options.node_name;
        if (!id_wellformed(node_name)) {
            error_set_msg(errp, "Invalid node-name: '%s'", node_name.c_str());
            return nullptr;
        }
        if (node_name_in_use(node_name)) {
            error_set_msg(errp, "Duplicate nodes with node-name='%s'", node_name.c_str());
            return nullptr;
        }
        if (node_name.size() >= 32) {
            error_set_msg(errp, "Node name too long");
            return nullptr;
        }
    } else {
        node_name = id_generate(IdSubsystem::Block);
    }

    if (options.read_only.value_or(false)) {
        flags &= ~BDRV_O_RDWR;
    } else if (options.read_only.has_value()) {
        flags |= BDRV_O_RDWR;
    }
    if (options.auto_read_only.value_or(false)) {
        flags |= BDRV_O_AUTO_RDONLY;
    }
    if (options.cache && options.cache->direct.value_or(false)) {
        flags |= BDRV_O_NOCACHE;
    }
    if (options.cache && options.cache->no_flush.value_or(false)) {
        flags |= BDRV_O_NO_FLUSH;
    }
    if (options.discard && *options.discard == BlockdevDiscardOptions::BLOCKDEV_DISCARD_OPTIONS_UNMAP) {
        flags |= BDRV_O_UNMAP;
    }
    if (options.detect_zeroes &&
        *options.detect_zeroes == BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP &&
        !(flags & BDRV_O_UNMAP)) {
        error_set_msg(errp, "setting detect-zeroes to unmap is not allowed without setting discard operation to unmap");
        return nullptr;
    }

    BlockNode* bs = bdrv_new_node(drv, node_name, flags);
    bs->force_share = options.force_share.value_or(false);
    if (options.detect_zeroes) {
        bs->detect_zeroes = static_cast<int>(*options.detect_zeroes);
    }
    if (bs->force_share && (flags & BDRV_O_RDWR)) {
        error_set_msg(errp, "force-share=on can only be used with read-only images");
        bdrv_unref(bs);
        return nullptr;
    }
    return bdrv_open_driver(bs, options, flags, errp) < 0 ? nullptr : bs;
}

BlockNode* bdrv_new_open_driver(const BlockDriver* drv, const char* node_name, int flags, Error** errp) {
    assert(zova_in_main_thread());
    if (node_name && node_name_in_use(node_name)) {
        error_set_msg(errp, "Duplicate nodes with node-name='%s'", node_name);
        return nullptr;
    }
    BlockNode* bs = bdrv_new_node(drv, node_name ? node_name : id_generate(IdSubsystem::Block), flags);
    return bdrv_open_driver(bs, BlockdevOptions{}, flags, errp) < 0 ? nullptr : bs;
}

BdrvChild* bdrv_open_child(BlockNode* parent, const BlockdevRef& ref, const char* name, unsigned role, int flags,
                           Error** errp) {
    return bdrv_open_child_ref(parent, ref, name, role, flags, errp);
}

void bdrv_ref(BlockNode* bs) { bs->refcnt++; }

void bdrv_unref(BlockNode* bs) {
    if (!bs) {
        return;
    }
    assert(bs->refcnt > 0);
    if (--bs->refcnt > 0) {
        return;
    }
    bdrv_close(bs);
    std::erase(named_nodes(), bs);
    free(bs->opaque);
    delete bs;
}

BlockNode* bdrv_find_node(const char* node_name) {
    for (BlockNode* bs : named_nodes()) {
        if (bs->node_name == node_name) {
            return bs;
        }
    }
    return nullptr;
}

std::span<BlockNode* const> bdrv_named_nodes() { return named_nodes(); }

BlockNode* bdrv_lookup_bs(const char* device, const char* node_name, Error** errp) {
    if (device) {
        if (BlockBackend* blk = blk_by_name(device)) {
            BlockNode* bs = blk_bs(blk);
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

int64_t bdrv_getlength(BlockNode* bs) {
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bs->drv->has_variable_length || bs->total_sectors == 0) {
        if (!bs->drv->bdrv_getlength) {
            BlockNode* primary = bdrv_primary_bs(bs);
            if (!primary) {
                return -ENOTSUP;
            }
            const int64_t length = bdrv_getlength(primary);
            if (length < 0) {
                return length;
            }
            bs->total_sectors = (length + BDRV_SECTOR_SIZE - 1) / BDRV_SECTOR_SIZE;
            return length;
        }
        const int64_t length = bs->drv->bdrv_getlength(bs);
        if (length < 0) {
            return length;
        }
        bs->total_sectors = (length + BDRV_SECTOR_SIZE - 1) / BDRV_SECTOR_SIZE;
        return length;
    }
    return bs->total_sectors * BDRV_SECTOR_SIZE;
}

bool bdrv_is_read_only(const BlockNode* bs) { return !(bs->open_flags & BDRV_O_RDWR); }

AioContext* bdrv_get_aio_context(const BlockNode* bs) { return bs->aio_context; }

BlockNode* bdrv_primary_bs(const BlockNode* bs) {
    for (BdrvChild* c : bs->children) {
        if (c->role & BDRV_CHILD_PRIMARY) {
            return c->bs;
        }
    }
    return nullptr;
}

BdrvChild* bdrv_root_attach_child(BlockNode* child_bs, const char* child_name, const BdrvChildClass* klass,
                                  unsigned role, uint64_t perm, uint64_t shared_perm, void* opaque, Error** errp) {
    assert(zova_in_main_thread());
    assert(klass->get_parent_desc);
    auto* c = new BdrvChild{.bs = child_bs,
                            .name = child_name,
                            .klass = klass,
                            .role = role,
                            .opaque = opaque,
                            .perm = perm,
                            .shared_perm = shared_perm};
    trace_bdrv_attach_child(opaque, child_bs, child_name, perm, shared_perm);
    // A new parent waits out the requests in flight, and starts quiesced if the node is.
    BdrvDrainedGuard drained(child_bs);
    child_bs->parents.insert(child_bs->parents.begin(), c);
    if (child_bs->quiesce_counter > 0 && klass->drained_begin) {
        for (int i = 0; i < child_bs->quiesce_counter - 1; i++) {
            klass->drained_begin(c);
        }
    }
    if (bdrv_refresh_perms(child_bs, errp) < 0) {
        erase_edge(child_bs->parents, c);
        bdrv_refresh_perms(child_bs, nullptr);
        if (child_bs->quiesce_counter > 0 && klass->drained_end) {
            for (int i = 0; i < child_bs->quiesce_counter - 1; i++) {
                klass->drained_end(c);
            }
        }
        delete c;
        bdrv_unref(child_bs);
        return nullptr;
    }
    return c;
}

BdrvChild* bdrv_attach_child(BlockNode* parent_bs, BlockNode* child_bs, const char* child_name, unsigned role,
                             Error** errp) {
    uint64_t perm = 0;
    uint64_t shared = BLK_PERM_ALL;
    uint64_t parent_perm = 0;
    uint64_t parent_shared = BLK_PERM_ALL;
    bdrv_get_cumulative_perm(parent_bs, &parent_perm, &parent_shared);
    // Computed once the edge exists, since the rules may look at it.
    BdrvChild probe{.bs = child_bs, .name = child_name, .klass = &child_of_bds, .role = role, .opaque = parent_bs};
    if (parent_bs->drv && parent_bs->drv->bdrv_child_perm) {
        parent_bs->drv->bdrv_child_perm(parent_bs, &probe, role, parent_perm, parent_shared, &perm, &shared);
    } else {
        bdrv_default_perms(parent_bs, &probe, role, parent_perm, parent_shared, &perm, &shared);
    }
    BdrvChild* c = bdrv_root_attach_child(child_bs, child_name, &child_of_bds, role, perm, shared, parent_bs, errp);
    if (!c) {
        return nullptr;
    }
    parent_bs->children.insert(parent_bs->children.begin(), c);
    if (role & BDRV_CHILD_COW) {
        parent_bs->backing = c;
    } else if (role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA | BDRV_CHILD_FILTERED)) {
        parent_bs->file = c;
    }
    return c;
}

void bdrv_root_unref_child(BdrvChild* child) {
    assert(zova_in_main_thread());
    BlockNode* bs = child->bs;
    {
        BdrvDrainedGuard drained(bs);
        erase_edge(bs->parents, child);
        if (bs->quiesce_counter > 0 && child->klass->drained_end) {
            for (int i = 0; i < bs->quiesce_counter - 1; i++) {
                child->klass->drained_end(child);
            }
        }
        // Taking less cannot conflict.
        bdrv_refresh_perms(bs, nullptr);
    }
    delete child;
    bdrv_unref(bs);
}

void bdrv_unref_child(BlockNode* parent, BdrvChild* child) {
    erase_edge(parent->children, child);
    if (parent->file == child) {
        parent->file = nullptr;
    }
    if (parent->backing == child) {
        parent->backing = nullptr;
    }
    bdrv_root_unref_child(child);
}

int bdrv_child_try_set_perm(BdrvChild* c, uint64_t perm, uint64_t shared, Error** errp) {
    const uint64_t old_perm = c->perm;
    const uint64_t old_shared = c->shared_perm;
    c->perm = perm;
    c->shared_perm = shared;
    const int ret = bdrv_refresh_perms(c->bs, errp);
    if (ret < 0) {
        c->perm = old_perm;
        c->shared_perm = old_shared;
        bdrv_refresh_perms(c->bs, nullptr);
    }
    return ret;
}

}  // namespace zova
