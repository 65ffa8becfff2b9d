// The snapshot-access driver: the point-in-time view that a node such as a copy-before-write filter offers,
// as an ordinary read-only node that exports and jobs can open.

#include <cerrno>

#include "host/block/core/block.h"

namespace zova {
namespace {

// The view's operations on the providing node.

int snapshot_preadv(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset) {
    // The child's node may be null here, so it is tested together with its driver. The two
    // functions below are handed a node and test only its driver.
    BlockNode* bs = child->bs;
    if (!bs || !bs->drv) {
        return -ENOMEDIUM;
    }
    // Whether the provider offers a snapshot view is found out per request, here, and not at open.
    if (!bs->drv->bdrv_co_preadv_snapshot) {
        return -ENOTSUP;
    }
    // The driver hook is called directly, so the request is counted on the providing node by hand.
    // A return added between the two calls would leave the count raised for good.
    bdrv_in_flight_inc(bs);
    const int ret = bs->drv->bdrv_co_preadv_snapshot(bs, offset, bytes, ziov, ziov_offset);
    bdrv_in_flight_dec(bs);
    return ret;
}

// Takes the same steps as the read. The provider's hook receives pnum, map and file as they came,
// so the answer is entirely its own.
int snapshot_block_status(BlockNode* bs, bool want_zero, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                          BlockNode** file) {
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_snapshot_block_status) {
        return -ENOTSUP;
    }
    bdrv_in_flight_inc(bs);
    const int ret = bs->drv->bdrv_co_snapshot_block_status(bs, want_zero, offset, bytes, pnum, map, file);
    bdrv_in_flight_dec(bs);
    return ret;
}

// Goes to the provider's separate snapshot discard hook, not to its ordinary bdrv_co_pdiscard.
int snapshot_pdiscard(BlockNode* bs, int64_t offset, int64_t bytes) {
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_co_pdiscard_snapshot) {
        return -ENOTSUP;
    }
    bdrv_in_flight_inc(bs);
    const int ret = bs->drv->bdrv_co_pdiscard_snapshot(bs, offset, bytes);
    bdrv_in_flight_dec(bs);
    return ret;
}

int snapshot_access_open(BlockNode* bs, ZDict* options, int, Error** errp) {
    if (!bdrv_open_child(nullptr, options, "file", bs, &child_of_node, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, false,
                         errp)) {
        return -EINVAL;
    }
    // The hooks below use bs->file without testing it, so the open must not succeed while it is
    // null.
    if (!bs->file) {
        return -EINVAL;
    }
    // The length is taken from the child once, here; the driver table has no length hook that
    // would ask again.
    bs->total_sectors = bs->file->bs->total_sectors;
    return 0;
}

int snapshot_access_co_preadv_part(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                                   BdrvReqFlags flags) {
    // Every node takes registered guest buffers; the flag changes nothing here.
    if (flags & ~BDRV_REQ_REGISTERED_BUF) {
        return -ENOTSUP;
    }
    return snapshot_preadv(bs->file, offset, bytes, ziov, ziov_offset);
}

int snapshot_access_co_block_status(BlockNode* bs, bool want_zero, int64_t offset, int64_t bytes, int64_t* pnum,
                                    int64_t* map, BlockNode** file) {
    return snapshot_block_status(bs->file->bs, want_zero, offset, bytes, pnum, map, file);
}

int snapshot_access_co_pdiscard(BlockNode* bs, int64_t offset, int64_t bytes) {
    return snapshot_pdiscard(bs->file->bs, offset, bytes);
}

// Zero writes and data writes both fail with -ENOTSUP; discard is the one changing request that is
// passed on.
int snapshot_access_co_pwrite_zeroes(BlockNode*, int64_t, int64_t, BdrvReqFlags) { return -ENOTSUP; }

int snapshot_access_co_pwritev_part(BlockNode*, int64_t, int64_t, ZovaIovec*, size_t, BdrvReqFlags) { return -ENOTSUP; }

void snapshot_access_refresh_filename(BlockNode* bs) {
    const std::string& name = bs->file->bs->filename;
    // A name longer than BDRV_FILENAME_MAX is cut to that many characters; a shorter one is taken
    // whole.
    bs->exact_filename = name.substr(0, BDRV_FILENAME_MAX);
}

void snapshot_access_child_perm(BlockNode*, BdrvChild*, unsigned, BlockReopenQueue*, uint64_t, uint64_t,
                                uint64_t* nperm, uint64_t* nshared) {
    // The providing node stays writable for its other parents.
    *nperm = 0;
    *nshared = BLK_PERM_ALL;
}

}  // namespace

// A const at namespace scope has internal linkage in C++ unless it is first declared extern, so
// without this line other source files could not link to the table.
extern const BlockDriver bdrv_snapshot_access_drv;
const BlockDriver bdrv_snapshot_access_drv{
    .format_name = "snapshot-access",
    .bdrv_open = snapshot_access_open,
    .bdrv_refresh_filename = snapshot_access_refresh_filename,
    .bdrv_child_perm = snapshot_access_child_perm,
    .bdrv_co_preadv_part = snapshot_access_co_preadv_part,
    .bdrv_co_pwritev_part = snapshot_access_co_pwritev_part,
    .bdrv_co_pwrite_zeroes = snapshot_access_co_pwrite_zeroes,
    .bdrv_co_pdiscard = snapshot_access_co_pdiscard,
    .bdrv_co_block_status = snapshot_access_co_block_status,
};

}  // namespace zova
