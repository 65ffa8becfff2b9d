// The copy-before-write filter. Guest writes, zero writes and discards first have block-copy save the old
// contents of their clusters to the target. The snapshot slots show the source's state of the moment the
// filter was made: copied areas from the target, the rest from the source while it is held against writes.

#include "host/block/filters/copy_before_write.h"

#include <cassert>
#include <cerrno>
#include <memory>

#include "base/async/co_lock.h"
#include "base/async/lock_guard.h"
#include "base/util/error.h"
#include "base/util/numbers.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block_copy.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/block/core/reqlist.h"
#include "schema/block_options.h"

namespace zova {
namespace {

// A guest write runs cbw_do_copy_before_write first: it copies the clusters, marks them in
// done_bitmap, waits for snapshot reads that still use the source there, and then lets the write
// through. Snapshot reads go run by run through cbw_snapshot_read_lock, which checks access_bitmap
// and picks target or source by done_bitmap. The lock guards both bitmaps, the list of held reads
// and snapshot_error, and is not held across copies or reads. With the policy to break the
// snapshot, a failed copy sets snapshot_error and closes the view for good.
struct CopyBeforeWriteState : DriverState {
    BlockCopyState* bcs = nullptr;
    BdrvChild* target = nullptr;
    // By default a failed copy fails the guest's write and the view stays whole; the other policy
    // lets the write pass and gives up the view.
    OnCbwError on_cbw_error = ON_CBW_ERROR_BREAK_GUEST_WRITE;
    uint64_t cbw_timeout_ns = 0;
    ZovaCoMutex lock;
    // A set bit means that the cluster belongs to the view. cbw_open fills it, and snapshot
    // discards clear bits.
    BdrvDirtyBitmap* access_bitmap = nullptr;
    // A set bit means that the cluster's old data is in the target, so snapshot reads take it from
    // there.
    BdrvDirtyBitmap* done_bitmap = nullptr;
    /// Snapshot reads from the source in flight; writes over them wait. Several readers may read one range.
    std::vector<std::unique_ptr<BlockReq>> frozen_read_reqs;
    ZovaCoQueue frozen_read_waiters;
    // The first copy failure as a negative errno. Once it is set, snapshot reads get -EACCES and
    // guest writes are no longer copied.
    int snapshot_error = 0;
};

CopyBeforeWriteState* state_of(BlockNode* bs) { return driver_state<CopyBeforeWriteState>(bs); }

// Ranges are half-open, so neighbours do not overlap: a read held on [0, 65536) does not stop a
// write at 65536. The caller holds the lock.
bool frozen_read_overlaps(CopyBeforeWriteState* s, int64_t offset, int64_t bytes) {
    for (const auto& req : s->frozen_read_reqs) {
        if (req->offset < offset + bytes && offset < req->offset + req->bytes) {
            return true;
        }
    }
    return false;
}

// Balances the bdrv_in_flight_inc that cbw_do_copy_before_write makes ahead of block_copy.
void cbw_copy_done(BlockNode* bs) { bdrv_in_flight_dec(bs); }

int cbw_do_copy_before_write(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    CopyBeforeWriteState* s = state_of(bs);
    // The request leaves the contents as they are, so no old data is lost and no copy is needed.
    if (flags & BDRV_REQ_DATA_UNCHANGED) {
        return 0;
    }
    {
        LockGuard guard(s->lock);
        if (s->snapshot_error) {
            // The view is broken already; the guest goes on.
            return 0;
        }
    }
    // Rounded outwards, since a write to part of a cluster needs the whole cluster saved. With
    // 65536-byte clusters, 1000 bytes at 70000 give off 65536 and end 131072.
    const int64_t cluster_size = block_copy_cluster_size(s->bcs);
    const int64_t off = offset / cluster_size * cluster_size;
    const int64_t end = (offset + bytes + cluster_size - 1) / cluster_size * cluster_size;
    // A copy that outlives its timeout keeps the node busy until it has finished.
    bdrv_in_flight_inc(bs);
    const int ret = block_copy(s->bcs, off, end - off, true, s->cbw_timeout_ns, {cbw_copy_done, bs});
    // Returns before the done bits are set, and the callers then leave the source alone, so the
    // view can go on reading these clusters there.
    if (ret < 0 && s->on_cbw_error == ON_CBW_ERROR_BREAK_GUEST_WRITE) {
        return ret;
    }
    LockGuard guard(s->lock);
    if (ret < 0) {
        assert(s->on_cbw_error == ON_CBW_ERROR_BREAK_SNAPSHOT);
        // A later failure does not replace the first one.
        if (!s->snapshot_error) {
            s->snapshot_error = ret;
        }
    } else {
        // Marked before the wait below: new snapshot reads of these clusters now go to the target,
        // so the number of held reads in the way can only shrink.
        bdrv_set_dirty_bitmap(s->done_bitmap, off, end - off);
    }
    // Snapshot readers of the old data in the source finish first.
    while (frozen_read_overlaps(s, off, end - off)) {
        // The lock is passed along because cbw_snapshot_read_unlock needs it to remove its entry.
        // A wakeup may be for another range, hence the loop around the wait.
        zova_co_queue_wait(&s->frozen_read_waiters, &s->lock);
    }
    return 0;
}

int cbw_co_preadv(CopyBeforeWriteState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return bdrv_co_preadv(bs->file, offset, bytes, ziov, flags);
}

int cbw_co_pwritev(CopyBeforeWriteState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    const int ret = cbw_do_copy_before_write(bs, offset, bytes, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwritev(bs->file, offset, bytes, ziov, flags);
}

int cbw_co_pwrite_zeroes(CopyBeforeWriteState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    const int ret = cbw_do_copy_before_write(bs, offset, bytes, flags);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

// There are no flags to pass on, and 0 means that the copy is not skipped as for unchanged data: a
// discard does lose the old contents.
int cbw_co_pdiscard(CopyBeforeWriteState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    const int ret = cbw_do_copy_before_write(bs, offset, bytes, 0);
    if (ret < 0) {
        return ret;
    }
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

int cbw_co_flush(CopyBeforeWriteState* s) {
    BlockNode* bs = s->bs;
    return bs->file ? bdrv_co_flush(bs->file->bs) : 0;
}

/// Holds [offset, offset + bytes) for a snapshot read: the child to read from and the length of the run in
/// `count`, or null when the area is not part of the view. `*req` is set when the source is held.
BdrvChild* cbw_snapshot_read_lock(BlockNode* bs, int64_t offset, int64_t bytes, BlockReq** req, int64_t* count) {
    CopyBeforeWriteState* s = state_of(bs);
    LockGuard guard(s->lock);
    *req = nullptr;
    if (s->snapshot_error) {
        return nullptr;
    }
    // One cluster outside the view is enough to refuse the range as a whole.
    if (bdrv_dirty_bitmap_next_zero(s->access_bitmap, offset, bytes) != -1) {
        return nullptr;
    }
    // Yields the state at offset and, in count, how far it reaches. For three 65536-byte clusters
    // of which the first is copied, the first call gives the target with 65536, the next one the
    // source with 131072.
    const bool done = bdrv_dirty_bitmap_status(s->done_bitmap, offset, bytes, count);
    if (done) {
        // Copied data in the target does not change any more.
        return s->target;
    }
    auto entry = std::make_unique<BlockReq>();
    entry->offset = offset;
    // Holds the run that will be read, not the whole request, so writes behind it need not wait.
    entry->bytes = *count;
    *req = entry.get();
    // The list owns the entry by pointer, so *req stays valid when the vector grows or other
    // entries are erased.
    s->frozen_read_reqs.push_back(std::move(entry));
    return bs->file;
}

void cbw_snapshot_read_unlock(BlockNode* bs, BlockReq* req) {
    // Reads from the target hold nothing, so there is nothing to release.
    if (!req) {
        return;
    }
    CopyBeforeWriteState* s = state_of(bs);
    LockGuard guard(s->lock);
    // Matched by identity, not by range: another reader may hold the same range, and its entry has
    // to stay.
    std::erase_if(s->frozen_read_reqs, [req](const std::unique_ptr<BlockReq>& entry) { return entry.get() == req; });
    zova_co_queue_wake_all_locked(&s->frozen_read_waiters, &s->lock);
}

int cbw_co_preadv_snapshot(CopyBeforeWriteState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov,
                           size_t ziov_offset) {
    BlockNode* bs = s->bs;
    // Each round handles one run from a single child and releases it before the next, so a long
    // read does not block guest writes over its full length.
    while (bytes) {
        BlockReq* req = nullptr;
        int64_t count = 0;
        BdrvChild* file = cbw_snapshot_read_lock(bs, offset, bytes, &req, &count);
        if (!file) {
            return -EACCES;
        }
        const int ret = bdrv_co_preadv_part(file, offset, count, ziov, ziov_offset, 0);
        cbw_snapshot_read_unlock(bs, req);
        if (ret < 0) {
            return ret;
        }
        bytes -= count;
        offset += count;
        ziov_offset += static_cast<size_t>(count);
    }
    return 0;
}

int cbw_co_snapshot_block_status(CopyBeforeWriteState* s, bool want_zero, int64_t offset, int64_t bytes, int64_t* pnum,
                                 int64_t* map, BlockNode** file) {
    BlockNode* bs = s->bs;
    // Answers for the first run only. The source is held during the query just as for a read, so
    // that a guest write cannot change the area in between.
    BlockReq* req = nullptr;
    int64_t count = 0;
    BdrvChild* child = cbw_snapshot_read_lock(bs, offset, bytes, &req, &count);
    if (!child) {
        return -EACCES;
    }
    int ret = bdrv_co_block_status(child->bs, want_zero, offset, count, pnum, map, file);
    if (child == s->target) {
        // Copied areas are the view's own; the walk down must not go on into the source.
        ret |= BDRV_BLOCK_ALLOCATED;
    }
    cbw_snapshot_read_unlock(bs, req);
    return ret;
}

int cbw_co_pdiscard_snapshot(CopyBeforeWriteState* s, int64_t offset, int64_t bytes) {
    // The bitmaps have one bit per cluster: only whole clusters inside the range leave the view.
    const int64_t cluster_size = block_copy_cluster_size(s->bcs);
    // Rounded inwards, unlike the copy for a write. With 65536-byte clusters, 200000 bytes at 1000
    // give start 65536 and end 196608; a range without a whole cluster succeeds with nothing done.
    const int64_t start = (offset + cluster_size - 1) / cluster_size * cluster_size;
    const int64_t end = (offset + bytes) / cluster_size * cluster_size;
    if (end <= start) {
        return 0;
    }
    {
        LockGuard guard(s->lock);
        // Access goes first: snapshot reads that start from here on are refused before the target
        // is told to drop the data.
        bdrv_reset_dirty_bitmap(s->access_bitmap, start, end - start);
    }
    block_copy_reset(s->bcs, start, end - start);
    return bdrv_co_pdiscard(s->target, start, end - start);
}

void cbw_refresh_filename(CopyBeforeWriteState* s) {
    BlockNode* bs = s->bs;
    if (bs->file) {
        bs->exact_filename = bs->file->bs->filename;
    }
}

void cbw_child_perm(CopyBeforeWriteState* s, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue, uint64_t perm,
                    uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    BlockNode* bs = s->bs;
    // The source is the filtered child; a child without that role is the target.
    if (!(role & BDRV_CHILD_FILTERED)) {
        // The target: written here, and its size fixed since the start.
        *nperm = BLK_PERM_WRITE;
        *nshared = BLK_PERM_ALL & ~BLK_PERM_RESIZE;
        return;
    }
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    // While the filter has no parents, as before it has been put above the source, the defaults
    // stay: the source may still have writers of its own, which the narrower sharing would
    // conflict with.
    if (!bs->parents.empty()) {
        // Writes need the old data read first, and nobody else may change the source meanwhile.
        if (perm & BLK_PERM_WRITE) {
            *nperm |= BLK_PERM_CONSISTENT_READ;
        }
        *nshared &= ~(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    }
}

void cbw_close(CopyBeforeWriteState* s) {
    if (s->access_bitmap) {
        bdrv_release_dirty_bitmap(s->access_bitmap);
    }
    if (s->done_bitmap) {
        bdrv_release_dirty_bitmap(s->done_bitmap);
    }
    block_copy_state_free(s->bcs);
}

int cbw_open(CopyBeforeWriteState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    // Cleans up from whatever stage open has reached, so the bitmaps may not exist yet.
    auto fail = [&](int ret) {
        if (s->access_bitmap) {
            bdrv_release_dirty_bitmap(s->access_bitmap);
        }
        if (s->done_bitmap) {
            bdrv_release_dirty_bitmap(s->done_bitmap);
        }
        block_copy_state_free(s->bcs);
        return ret;
    };
    std::optional<std::string> bitmap_node = zdict_try_string(options, "bitmap.node");
    std::optional<std::string> bitmap_name = zdict_try_string(options, "bitmap.name");
    zdict_remove(options, "bitmap.node");
    zdict_remove(options, "bitmap.name");
    if (std::optional<std::string> policy = zdict_try_string(options, "on-cbw-error")) {
        const std::optional<OnCbwError> value = zapi_enum_parse<OnCbwError>(policy->c_str(), errp);
        if (!value) {
            return fail(-EINVAL);
        }
        s->on_cbw_error = *value;
    }
    zdict_remove(options, "on-cbw-error");
    // The timeout may be stored as a number or as text, so 30 and "30" both work. A number out of
    // range such as -1 has no text form to fall back on and ends in the error.
    if (zdict_lookup(options, "cbw-timeout")) {
        const std::optional<int64_t> seconds = zdict_try_integer(options, "cbw-timeout");
        std::optional<std::string> text = zdict_try_string(options, "cbw-timeout");
        uint64_t value = 0;
        if (seconds && *seconds >= 0 && *seconds <= UINT32_MAX) {
            value = static_cast<uint64_t>(*seconds);
        } else if (!text || parse_uint_entire(text->c_str(), &value, 10) < 0 || value > UINT32_MAX) {
            error_set_msg(errp, "Parameter 'cbw-timeout' expects uint32");
            return fail(-EINVAL);
        }
        // Cannot overflow: UINT32_MAX seconds are about 4.3e18 ns, well below the limit of
        // uint64_t.
        s->cbw_timeout_ns = value * 1000000000ull;
    }
    zdict_remove(options, "cbw-timeout");

    if (bdrv_open_file_child(nullptr, options, "file", bs, errp) < 0) {
        return fail(-EINVAL);
    }
    s->target = bdrv_open_child(nullptr, options, "target", bs, &child_of_node, BDRV_CHILD_DATA, false, errp);
    if (!s->target) {
        return fail(-EINVAL);
    }
    BdrvDirtyBitmap* bitmap = nullptr;
    // Either half of the bitmap's name starts the lookup, and a lookup that finds nothing fails
    // the open instead of going on without a bitmap.
    if (bitmap_node || bitmap_name) {
        bitmap = block_dirty_bitmap_lookup(bitmap_node ? bitmap_node->c_str() : nullptr,
                                           bitmap_name ? bitmap_name->c_str() : nullptr, nullptr, errp);
        if (!bitmap) {
            return fail(-EINVAL);
        }
    }
    BlockNode* source = bs->file->bs;
    bs->total_sectors = source->total_sectors;
    bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED | (BDRV_REQ_FORCE_UNIT_ACCESS & source->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_DATA_UNCHANGED |
        ((BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_UNMAP_OK | BDRV_REQ_NO_FALLBACK) & source->supported_zero_flags);

    LocalError err;
    s->bcs = block_copy_state_new(bs->file, s->target, bitmap, err.out());
    if (!s->bcs) {
        error_forward_prefixed(errp, err.release(), "Cannot create block-copy-state: ");
        return fail(-EINVAL);
    }
    // Both bitmaps use the copy state's cluster size, so that one bit stands for exactly one unit
    // of copying.
    const auto cluster_size = static_cast<uint32_t>(block_copy_cluster_size(s->bcs));
    s->done_bitmap = bdrv_create_dirty_bitmap(bs, cluster_size, nullptr, errp);
    if (!s->done_bitmap) {
        return fail(-EINVAL);
    }
    // Disabled, or writes through this node would set bits on their own; a bit here must come from
    // a finished copy.
    bdrv_disable_dirty_bitmap(s->done_bitmap);
    // The snapshot shows what is still to be copied, and nothing else.
    s->access_bitmap = bdrv_create_dirty_bitmap(bs, cluster_size, nullptr, errp);
    if (!s->access_bitmap) {
        return fail(-EINVAL);
    }
    bdrv_disable_dirty_bitmap(s->access_bitmap);
    // Taken over after block_copy_state_new has applied the optional bitmap, so clusters that it
    // leaves out are refused to snapshot readers.
    bdrv_dirty_bitmap_merge_internal(s->access_bitmap, block_copy_dirty_bitmap(s->bcs), nullptr, true);
    return 0;
}

int64_t cbw_getlength(CopyBeforeWriteState* s) {
    BlockNode* bs = s->bs;
    return bs->file ? bdrv_getlength(bs->file->bs) : -ENOMEDIUM;
}

}  // namespace

extern const BlockDriver bdrv_cbw_filter;
const BlockDriver bdrv_cbw_filter{
    .format_name = "copy-before-write",
    .state_new = driver_state_new<CopyBeforeWriteState>,
    .state_delete = driver_state_delete<CopyBeforeWriteState>,
    .is_filter = true,
    .bdrv_open = hook<cbw_open>,
    .bdrv_close = hook<cbw_close>,
    .bdrv_refresh_filename = hook<cbw_refresh_filename>,
    .bdrv_child_perm = hook<cbw_child_perm>,
    .bdrv_co_preadv = hook<cbw_co_preadv>,
    .bdrv_co_pwritev = hook<cbw_co_pwritev>,
    .bdrv_co_pwrite_zeroes = hook<cbw_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<cbw_co_pdiscard>,
    .bdrv_co_preadv_snapshot = hook<cbw_co_preadv_snapshot>,
    .bdrv_co_snapshot_block_status = hook<cbw_co_snapshot_block_status>,
    .bdrv_co_pdiscard_snapshot = hook<cbw_co_pdiscard_snapshot>,
    .bdrv_co_flush = hook<cbw_co_flush>,
    .bdrv_getlength = hook<cbw_getlength>,
};

// Puts a filter above source and returns it, or null with the error set. The copy state in bcs_out
// stays the filter's own and is freed when it closes, so the caller must not use it after
// bdrv_cbw_drop. It is not written on failure.
BlockNode* bdrv_cbw_append(BlockNode* source, BlockNode* target, const char* filter_node_name, BlockCopyState** bcs_out,
                           Error** errp) {
    assert(source->total_sectors == target->total_sectors);
    Ref<ZDict> opts = zdict_create();
    zdict_put_string(opts.get(), "driver", "copy-before-write");
    if (filter_node_name) {
        zdict_put_string(opts.get(), "node-name", filter_node_name);
    }
    // The children are given by node name, so the filter attaches to the existing nodes and does
    // not open new ones.
    zdict_put_string(opts.get(), "file", bdrv_get_node_name(source));
    zdict_put_string(opts.get(), "target", bdrv_get_node_name(target));
    BlockNode* top = bdrv_insert_node(source, std::move(opts), BDRV_O_RDWR, errp);
    if (!top) {
        return nullptr;
    }
    *bcs_out = state_of(top)->bcs;
    return top;
}

void bdrv_cbw_drop(BlockNode* bs) {
    // The copy state keeps a bitmap on the source until the filter closes, and the filter may hold the
    // source's last reference (an overlay that a transaction made only for the backup): the source goes after.
    BlockNode* source = bs->file->bs;
    bdrv_ref(source);
    // A failure here ends the process, so the lines below can count on the filter being out of the
    // graph.
    bdrv_drop_filter(bs, &error_abort);
    bdrv_unref(bs);
    bdrv_unref(source);
}

}  // namespace zova
