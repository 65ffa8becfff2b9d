// The mirror job and active commit. A "mirror_top" filter above the source sees every guest request; a
// dirty bitmap of the source records what is still to copy; the job copies the allocated data first and
// then whatever becomes dirty, up to 16 operations at once, until source and target agree. In copy mode
// "write-blocking" the filter also writes each guest write to the target before the guest sees it done.

#include "host/block/jobs/mirror.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/clock.h"
#include "base/async/co_lock.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/range.h"
#include "base/zapi/enum.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(mirror_start, "s %p opaque %p");
ZOVA_TRACE_EVENT(mirror_restart_iter, "s %p dirty count %ld");
ZOVA_TRACE_EVENT(mirror_before_flush, "s %p");
ZOVA_TRACE_EVENT(mirror_before_drain, "s %p cnt %ld");
ZOVA_TRACE_EVENT(mirror_before_sleep, "s %p cnt %ld synced %d delay %ld");
ZOVA_TRACE_EVENT(mirror_one_iteration, "s %p offset %ld bytes %lu");
ZOVA_TRACE_EVENT(mirror_iteration_done, "s %p offset %ld bytes %lu ret %d");
ZOVA_TRACE_EVENT(mirror_yield, "s %p dirty count %ld free buffers %d in_flight %d");
ZOVA_TRACE_EVENT(mirror_yield_in_flight, "s %p offset %ld in_flight %d");

// Limits background operations alone; guest writes that the filter copies are not counted. The
// same number divides the buffer when mirror_iteration caps a single data copy.
constexpr int MAX_IN_FLIGHT = 16;
// Lower bound of the cap on one data copy. With the default 16 MiB buffer, 16 MiB / 16 gives the
// same 1 MiB, so a bigger buffer is needed to raise the cap.
constexpr int64_t MAX_IO_BYTES = 1 << 20;
constexpr uint64_t DEFAULT_MIRROR_BUF_SIZE = 16 * 1024 * 1024;
// Compared with nanosecond clock values, so it is 0.1 s: how long the job loop may go on starting
// work before it sleeps, and how long a ready job with nothing to do sleeps.
constexpr int64_t SLICE_TIME = 100000000;

enum class MirrorMethod { Copy, Zero, Discard };

struct MirrorBlockJob;

// One range on its way to the target, or a placeholder for a batch. It is created as a raw
// pointer, listed in ops_in_flight, and deleted by whoever takes it off that list:
// mirror_iteration_done, active_write_settle or mirror_iteration. A coroutine that waited on it
// must not touch it after waking.
struct MirrorOp {
    MirrorBlockJob* s = nullptr;
    ZovaIovec ziov;
    std::vector<uint8_t*> buffers;  ///< Taken from the job's free list.
    int64_t offset = 0;
    uint64_t bytes = 0;
    // Points at a local variable of mirror_perform, so it may be written before the operation's
    // first yield and must not be used afterwards.
    int64_t* bytes_handled = nullptr;
    // Marks the placeholder that mirror_iteration lists for a whole batch; it owns no buffers and
    // occupies no slot.
    bool is_pseudo_op = false;
    bool is_active_write = false;
    // For background operations this is set together with the increment of the job's in_flight,
    // without a yield in between. mirror_wait_for_free_in_flight_slot relies on the two agreeing.
    bool is_in_flight = false;
    ZovaCoQueue waiting_requests;
    // Set while this operation sleeps in mirror_wait_on_conflicts, so that others can see it is
    // itself blocked.
    MirrorOp* waiting_for_op = nullptr;
    ZovaCoroutine* co = nullptr;
};

struct MirrorTopState : DriverState {
    // Null before the job exists and again once it has ended; the filter then passes writes
    // through without copying them.
    MirrorBlockJob* job = nullptr;
    // Makes the filter ask for no permissions on its child, which has to happen before it can be
    // taken out of the graph.
    bool stop = false;
    bool is_commit = false;
};

// State shared by the job coroutine, the coroutines of its operations and the filter's write path.
// They hand over control just where they yield, so counters, bits and lists that must agree are
// changed together with no yield between.
struct MirrorBlockJob : BlockJob {
    BlockBackend* target = nullptr;
    BlockNode* mirror_top_bs = nullptr;
    // Layers from here down are not copied. For an active commit it is the target itself; null
    // means that the whole chain is copied.
    BlockNode* base = nullptr;
    BlockNode* base_overlay = nullptr;
    std::optional<std::string> replaces;
    // Set by mirror_complete when a node other than the source is to be replaced; referenced and
    // blocked for other operations until mirror_exit_common lets it go.
    BlockNode* to_replace = nullptr;
    LocalError replace_blocker;
    bool is_none_mode = false;
    MirrorBackingMode backing_mode = MirrorBackingMode::SourceBackingChain;
    bool zero_target = false;
    MirrorCopyMode copy_mode = MIRROR_COPY_MODE_BACKGROUND;
    BlockdevOnError on_source_error = BLOCKDEV_ON_ERROR_REPORT;
    BlockdevOnError on_target_error = BLOCKDEV_ON_ERROR_REPORT;
    // True while each guest write reaches both disks before it completes, so that nothing is
    // dirty. Any I/O error that reaches mirror_error_action clears it.
    bool actively_synced = false;
    bool should_complete = false;
    // Size in bytes of a chunk, the unit of the dirty bitmap, the in-flight bitmap and the
    // buffers. It is a power of two.
    int64_t granularity = 0;
    // A multiple of the granularity from the start; mirror_run may raise it to the target's
    // cluster size before it allocates the buffer.
    size_t buf_size = 0;
    int64_t bdev_length = 0;
    std::vector<bool> cow_bitmap;  ///< Empty when the target needs none.
    BdrvDirtyBitmap* dirty_bitmap = nullptr;
    std::unique_ptr<BdrvDirtyBitmapIter> dbi;
    AlignedBuffer buf;
    // Chunk-sized pieces of buf that no copy uses at the moment. They point into buf, which must
    // therefore outlive every running copy.
    std::vector<uint8_t*> buf_free;
    int64_t last_pause_ns = 0;
    // One bit for each chunk with an operation pending on it. It stays empty until mirror_run
    // knows the length, and the helpers then find nothing and mark nothing.
    std::vector<bool> in_flight_bitmap;
    // Background operations that have started and not finished; active writes are counted in
    // in_active_write_counter instead.
    int in_flight = 0;
    int64_t bytes_in_flight = 0;
    std::list<MirrorOp*> ops_in_flight;
    // The error that ends the job, as a negative errno, or 0. Once it is negative the main loop
    // returns, waits for conflicts end and the filter stops copying to the target.
    int ret = 0;
    bool unmap = false;
    int target_cluster_size = 0;
    int max_iov = 0;
    // Keeps the zeroing before the first copy out of the progress, since the data written over it
    // later is counted as well.
    bool initial_zeroing_ongoing = false;
    int in_active_write_counter = 0;
    int64_t active_write_bytes_in_flight = 0;
    // Set by the first run of mirror_exit_common; a second one does nothing.
    bool prepared = false;
    // True while the job holds the source drained or is about to. mirror_drained_poll reads it so
    // that the drain does not wait for the job that asked for it.
    bool in_drain = false;
    // Whether mirror_run must leave with the source drained. It is cleared on the path that found
    // the disks in sync, where guest writes go on until mirror_exit_common drains again.
    bool need_drain = true;
};

MirrorTopState* top_state(BlockNode* bs) { return driver_state<MirrorTopState>(bs); }

size_t chunk_of(const MirrorBlockJob* s, int64_t offset) { return static_cast<size_t>(offset / s->granularity); }

// Marks or clears each chunk the range touches, also partly. With 64 KiB chunks, offset 65536 and
// 65537 bytes end at byte 131072, so chunks 1 and 2 are set. The last chunk is inclusive, which is
// why the range needs at least one byte.
void set_in_flight(MirrorBlockJob* s, int64_t offset, uint64_t bytes, bool value) {
    const size_t first = chunk_of(s, offset);
    const size_t last = chunk_of(s, offset + static_cast<int64_t>(bytes) - 1);
    for (size_t i = first; i <= last && i < s->in_flight_bitmap.size(); i++) {
        s->in_flight_bitmap[i] = value;
    }
}

bool any_in_flight(const MirrorBlockJob* s, int64_t offset, uint64_t bytes) {
    const size_t first = chunk_of(s, offset);
    const size_t last = chunk_of(s, offset + static_cast<int64_t>(bytes) - 1);
    for (size_t i = first; i <= last && i < s->in_flight_bitmap.size(); i++) {
        if (s->in_flight_bitmap[i]) {
            return true;
        }
    }
    return false;
}

// Any error means that the disks may differ, so the synced state goes first, before the policy for
// source or target decides between reporting, ignoring and stopping. Callers make the range dirty
// again before they call this.
BlockErrorAction mirror_error_action(MirrorBlockJob* s, bool read, int error) {
    s->actively_synced = false;
    return block_job_error_action(s, read ? s->on_source_error : s->on_target_error, read, error);
}

// Sleeps until no chunk of the range has an operation pending, or until the job has failed. The
// job itself passes a null self, as it is not an operation others could wait for; an active write
// passes its own operation so that it does not wait for itself.
void mirror_wait_on_conflicts(MirrorOp* self, MirrorBlockJob* s, int64_t offset, uint64_t bytes) {
    // Conflicts are judged by whole chunks because the bitmaps know nothing finer: two 4 KiB
    // requests in the same 64 KiB chunk exclude each other even if their bytes do not overlap.
    const int64_t chunk_start = offset / s->granularity * s->granularity;
    const int64_t chunk_end =
        (offset + static_cast<int64_t>(bytes) + s->granularity - 1) / s->granularity * s->granularity;
    // The list is searched afresh after each wait, because the operation waited for has been
    // deleted and others may have come or gone meanwhile.
    while (any_in_flight(s, offset, bytes) && s->ret >= 0) {
        MirrorOp* found = nullptr;
        for (MirrorOp* op : s->ops_in_flight) {
            if (op == self || !op->is_in_flight) {
                continue;
            }
            const int64_t op_start = op->offset / s->granularity * s->granularity;
            const int64_t op_end =
                (op->offset + static_cast<int64_t>(op->bytes) + s->granularity - 1) / s->granularity * s->granularity;
            if (!ranges_overlap(chunk_start, static_cast<uint64_t>(chunk_end - chunk_start), op_start,
                                static_cast<uint64_t>(op_end - op_start))) {
                continue;
            }
            // Waiting for an operation that itself waits could close a cycle.
            if (self && op->waiting_for_op) {
                continue;
            }
            found = op;
            break;
        }
        if (!found) {
            // Only operations that wait themselves overlap; wait for the first, which moves on first.
            for (MirrorOp* op : s->ops_in_flight) {
                if (op != self && op->is_in_flight) {
                    found = op;
                    break;
                }
            }
            if (!found) {
                break;
            }
        }
        if (self) {
            self->waiting_for_op = found;
        }
        zova_co_queue_wait(&found->waiting_requests);
        if (self) {
            self->waiting_for_op = nullptr;
        }
    }
}

// Common end of each background operation. Buffers, slot and chunk bits are given back and the
// operation leaves the list before anyone is woken, so a woken waiter finds the chunks free. The
// operation is deleted on return, and callers must not use it afterwards.
void mirror_iteration_done(MirrorOp* op, int ret) {
    MirrorBlockJob* s = op->s;
    trace_mirror_iteration_done(s, op->offset, op->bytes, ret);
    s->in_flight--;
    s->bytes_in_flight -= static_cast<int64_t>(op->bytes);
    for (uint8_t* buffer : op->buffers) {
        s->buf_free.push_back(buffer);
    }
    set_in_flight(s, op->offset, op->bytes, false);
    s->ops_in_flight.remove(op);
    if (ret >= 0) {
        // These chunks now have full contents on the target, so later copies of them need no
        // widening to clusters.
        if (!s->cow_bitmap.empty()) {
            for (size_t i = chunk_of(s, op->offset);
                 i <= chunk_of(s, op->offset + static_cast<int64_t>(op->bytes) - 1) && i < s->cow_bitmap.size(); i++) {
                s->cow_bitmap[i] = true;
            }
        }
        if (!s->initial_zeroing_ongoing) {
            job_progress_update(s, op->bytes);
        }
    }
    zova_co_queue_wake_all(&op->waiting_requests);
    std::unique_ptr<MirrorOp> owner(op);
}

// On failure the range becomes dirty again first. If the policy is to ignore or stop, the main
// loop then finds it and copies it once more; if it is to report, the error is kept for the main
// loop, and an earlier error is not overwritten.
void mirror_write_complete(MirrorOp* op, int ret) {
    MirrorBlockJob* s = op->s;
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->dirty_bitmap, op->offset, static_cast<int64_t>(op->bytes));
        const BlockErrorAction action = mirror_error_action(s, false, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
    }
    mirror_iteration_done(op, ret);
}

// Second half of a copy. A failed read ends the operation under the source's error policy; a good
// one is written from the same buffers in the same coroutine, so slot and buffers stay taken until
// the write is done.
void mirror_read_complete(MirrorOp* op, int ret) {
    MirrorBlockJob* s = op->s;
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->dirty_bitmap, op->offset, static_cast<int64_t>(op->bytes));
        const BlockErrorAction action = mirror_error_action(s, true, -ret);
        if (action == BLOCK_ERROR_ACTION_REPORT && s->ret >= 0) {
            s->ret = ret;
        }
        mirror_iteration_done(op, ret);
        return;
    }
    ret = blk_co_pwritev(s->target, op->offset, static_cast<int64_t>(op->ziov.size), &op->ziov, 0);
    mirror_write_complete(op, ret);
}

/// Widens a copy to whole target clusters where the target cannot copy on write itself: the extra bytes.
int64_t mirror_cow_align(MirrorBlockJob* s, int64_t* offset, uint64_t* bytes) {
    // The first and last chunk decide, as only the ends of a range can cut a cluster. If both have
    // been written before, their clusters exist on the target and the copy keeps its size.
    const size_t first = chunk_of(s, *offset);
    const size_t last = chunk_of(s, *offset + static_cast<int64_t>(*bytes) - 1);
    const bool need_cow = !(s->cow_bitmap[first] && s->cow_bitmap[std::min(last, s->cow_bitmap.size() - 1)]);
    if (!need_cow) {
        return 0;
    }
    const int64_t cluster = s->target_cluster_size;
    const int64_t align_offset = *offset / cluster * cluster;
    int64_t align_bytes = (*offset + static_cast<int64_t>(*bytes) + cluster - 1) / cluster * cluster - align_offset;
    // The widened copy must still fit into one request of max_iov buffers of one chunk each; if it
    // does not, it is cut back to whole clusters.
    const int64_t max_bytes = s->granularity * s->max_iov;
    if (align_bytes > max_bytes) {
        align_bytes = max_bytes / cluster * cluster;
    }
    // The image may end inside a cluster, and nothing can be read beyond its end.
    align_bytes = std::min(align_bytes, s->bdev_length - align_offset);
    // Only the growth at the end counts, since the caller moves on from the old offset. With
    // clusters of 256 KiB, a copy of 64 KiB at 64 KiB becomes 256 KiB at 0: the extension is 256 -
    // 128 = 128 KiB, and the caller advances by 64 + 128 = 192 KiB, to the cluster's end.
    const int64_t extension = align_offset + align_bytes - (*offset + static_cast<int64_t>(*bytes));
    *offset = align_offset;
    *bytes = static_cast<uint64_t>(align_bytes);
    return extension;
}

// Waits for one background operation to finish and returns; the list may have changed during the
// wait, so the search is not continued. Callers test their own condition again in a loop. There
// must be a running background operation, or this aborts the process.
void mirror_wait_for_free_in_flight_slot(MirrorBlockJob* s) {
    for (MirrorOp* op : s->ops_in_flight) {
        // Active writes take no slot; pseudo operations wait for others themselves.
        if (!op->is_pseudo_op && op->is_in_flight && !op->is_active_write) {
            zova_co_queue_wait(&op->waiting_requests);
            return;
        }
    }
    abort();
}

// New operations must not be started by others meanwhile; the job coroutine is the one that starts
// them, and it is the one waiting here or paused.
void mirror_wait_for_all_io(MirrorBlockJob* s) {
    while (s->in_flight > 0) {
        mirror_wait_for_free_in_flight_slot(s);
    }
}

// Body of a copy's coroutine: trims the range, takes buffers, reads from the source and goes on to
// the write. The handled size is stored before the first point where it can yield, as
// mirror_perform reads it when control comes back.
void mirror_co_read(MirrorOp* op) {
    MirrorBlockJob* s = op->s;
    // One copy cannot exceed the whole buffer or the number of buffers one request may carry. What
    // is cut off here is not lost: mirror_iteration advances by the handled size and starts
    // another copy for the rest.
    op->bytes = std::min<uint64_t>({op->bytes, s->buf_size, static_cast<uint64_t>(s->granularity * s->max_iov)});
    *op->bytes_handled = static_cast<int64_t>(op->bytes);
    if (!s->cow_bitmap.empty()) {
        *op->bytes_handled += mirror_cow_align(s, &op->offset, &op->bytes);
    }
    // The last buffer may be used in part: 100 KiB with 64 KiB chunks takes two, filled with 64
    // and 36 KiB.
    const size_t nb_chunks =
        static_cast<size_t>((static_cast<int64_t>(op->bytes) + s->granularity - 1) / s->granularity);
    // Buffers are taken only when there are enough for the whole copy. Taking some and waiting for
    // the rest could leave several copies holding buffers that the others need.
    while (s->buf_free.size() < nb_chunks) {
        trace_mirror_yield_in_flight(s, op->offset, s->in_flight);
        mirror_wait_for_free_in_flight_slot(s);
    }
    zova_iovec_alloc(&op->ziov, static_cast<int>(nb_chunks));
    uint64_t remaining = op->bytes;
    for (size_t i = 0; i < nb_chunks; i++) {
        uint8_t* buffer = s->buf_free.back();
        s->buf_free.pop_back();
        op->buffers.push_back(buffer);
        const uint64_t piece = std::min<uint64_t>(remaining, static_cast<uint64_t>(s->granularity));
        zova_iovec_add(&op->ziov, buffer, piece);
        remaining -= piece;
    }
    // Counted without a yield since the buffers were taken, so whoever finds the free list short
    // also finds a running operation to wait for.
    s->in_flight++;
    s->bytes_in_flight += static_cast<int64_t>(op->bytes);
    op->is_in_flight = true;
    trace_mirror_one_iteration(s, op->offset, op->bytes);
    // Reads from the filter's child directly, so the job's own reads do not go through the
    // filter's request path.
    const int ret =
        bdrv_co_preadv(s->mirror_top_bs->backing, op->offset, static_cast<int64_t>(op->bytes), &op->ziov, 0);
    mirror_read_complete(op, ret);
}

// Needs no buffers and no read; the slot is taken at once and the target's result is handled like
// that of a copy's write. Zeroing may deallocate only if the job was started with unmap.
void mirror_co_zero_or_discard(MirrorOp* op, bool zero) {
    MirrorBlockJob* s = op->s;
    s->in_flight++;
    s->bytes_in_flight += static_cast<int64_t>(op->bytes);
    *op->bytes_handled = static_cast<int64_t>(op->bytes);
    op->is_in_flight = true;
    const int ret = zero ? blk_co_pwrite_zeroes(s->target, op->offset, static_cast<int64_t>(op->bytes),
                                                s->unmap ? BDRV_REQ_UNMAP_OK : 0)
                         : blk_co_pdiscard(s->target, op->offset, static_cast<int64_t>(op->bytes));
    mirror_write_complete(op, ret);
}

/// Starts one operation and returns the bytes it handles, once its coroutine yields or ends.
int64_t mirror_perform(MirrorBlockJob* s, int64_t offset, uint64_t bytes, MirrorMethod method) {
    // Starts at -1 so that the check below catches an operation that yields before it has reported
    // its size.
    int64_t bytes_handled = -1;
    // Ownership passes to the coroutine started below; mirror_iteration_done deletes the
    // operation, possibly before zova_coroutine_run returns.
    MirrorOp* op = std::make_unique<MirrorOp>().release();
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;
    op->bytes_handled = &bytes_handled;
    switch (method) {
    case MirrorMethod::Copy: op->co = zova_coroutine_new([op] { mirror_co_read(op); }); break;
    case MirrorMethod::Zero: op->co = zova_coroutine_new([op] { mirror_co_zero_or_discard(op, true); }); break;
    case MirrorMethod::Discard: op->co = zova_coroutine_new([op] { mirror_co_zero_or_discard(op, false); }); break;
    }
    // Listed before it runs, as the operation may finish in that very call and then takes itself
    // off the list.
    s->ops_in_flight.push_back(op);
    zova_coroutine_run(op->co);
    // The operation set it before its first yield.
    assert(bytes_handled >= 0);
    // It may be gone by now; only the local counts.
    assert(bytes_handled <= UINT32_MAX);
    return bytes_handled;
}

/// Rounds a range out to the target's clusters, when the target has a cluster size.
void bdrv_round_to_target_clusters(MirrorBlockJob* s, int64_t offset, int64_t bytes, int64_t* cluster_offset,
                                   int64_t* cluster_bytes) {
    // Without a cluster size the range is returned unchanged. Otherwise both ends move outwards:
    // with 128 KiB clusters, 64 KiB at 64 KiB becomes 128 KiB at 0.
    BlockDriverInfo bdi;
    if (bdrv_get_info(blk_root_bs(s->target), &bdi) < 0 || bdi.cluster_size == 0) {
        *cluster_offset = offset;
        *cluster_bytes = bytes;
        return;
    }
    const int64_t cluster = bdi.cluster_size;
    *cluster_offset = offset / cluster * cluster;
    *cluster_bytes = (offset + bytes + cluster - 1) / cluster * cluster - *cluster_offset;
}

bool target_can_unmap_zero(MirrorBlockJob* s) {
    return bdrv_can_write_zeroes_with_unmap(blk_root_bs(s->target)) || bdrv_has_zero_init(blk_root_bs(s->target));
}

// Takes the next run of dirty chunks, marks it clean and in flight, and starts copies, zero writes
// or discards for it without waiting for them to end. Returns the delay the rate limit asks for.
// The caller must have seen dirty chunks, since finding none trips the assertion.
uint64_t mirror_iteration(MirrorBlockJob* s) {
    BlockNode* source = s->mirror_top_bs->backing->bs;
    const bool write_zeroes_ok = target_can_unmap_zero(s);
    // With a 64 MiB buffer this gives 4 MiB, so that 16 copies can share the buffer; with smaller
    // buffers the 1 MiB minimum applies.
    const int64_t max_io_bytes = std::max<int64_t>(static_cast<int64_t>(s->buf_size / MAX_IN_FLIGHT), MAX_IO_BYTES);
    int64_t offset = 0;
    bool restarted = false;
    {
        // The mutex guards iterator and bitmap. It is released before the wait and the pause point
        // below, both of which can yield.
        LockGuard guard(source->dirty_bitmap_mutex);
        offset = bdrv_dirty_iter_next(s->dbi.get());
        if (offset < 0) {
            // The iterator has reached the end of the disk, but chunks in front of it can have
            // become dirty since; it starts again from the beginning.
            bdrv_dirty_iter_seek(s->dbi.get(), 0);
            offset = bdrv_dirty_iter_next(s->dbi.get());
            restarted = true;
            assert(offset >= 0);
        }
    }
    if (restarted) {
        trace_mirror_restart_iter(s, bdrv_get_dirty_count(s->dirty_bitmap));
    }
    // One byte is enough, as it covers the first chunk. The chunks behind it are not waited for;
    // the loop below ends the run at the first one that is in flight.
    mirror_wait_on_conflicts(nullptr, s, offset, 1);
    job_pause_point(s);

    // Whole chunks that follow, up to the buffer.
    int64_t nb_chunks = 1;
    {
        LockGuard guard(source->dirty_bitmap_mutex);
        // With a 16 MiB buffer and 64 KiB chunks a run has at most 256 chunks. If chunks 0 to 2
        // are dirty and chunk 3 is clean, it ends with nb_chunks at 3.
        while (nb_chunks * s->granularity < static_cast<int64_t>(s->buf_size)) {
            const int64_t next_offset = offset + nb_chunks * s->granularity;
            const size_t next_chunk = chunk_of(s, next_offset);
            if (next_offset >= s->bdev_length || !bdrv_dirty_bitmap_get_locked(s->dirty_bitmap, next_offset)) {
                break;
            }
            if (next_chunk < s->in_flight_bitmap.size() && s->in_flight_bitmap[next_chunk]) {
                break;
            }
            // Moves the iterator along with the run. If the bitmap shows the chunk dirty but the
            // iterator has gone past it or ended, it is set back so that the two agree again.
            const int64_t next_dirty = bdrv_dirty_iter_next(s->dbi.get());
            if (next_dirty > next_offset || next_dirty < 0) {
                bdrv_dirty_iter_seek(s->dbi.get(), next_offset);
                const int64_t again = bdrv_dirty_iter_next(s->dbi.get());
                assert(again == next_offset);
            }
            nb_chunks++;
        }
        // Cleared before any block-status query, so that writes from now on dirty them again.
        bdrv_reset_dirty_bitmap_locked(s->dirty_bitmap, offset, nb_chunks * s->granularity);
    }

    // A stand-in that conflicting requests can wait for.
    MirrorOp* pseudo_op = std::make_unique<MirrorOp>().release();
    pseudo_op->s = s;
    pseudo_op->offset = offset;
    pseudo_op->bytes = static_cast<uint64_t>(nb_chunks * s->granularity);
    pseudo_op->is_pseudo_op = true;
    s->ops_in_flight.push_back(pseudo_op);
    // The whole run is marked before the first operation starts; each operation clears its own
    // chunks when it ends.
    set_in_flight(s, offset, pseudo_op->bytes, true);

    uint64_t delay_ns = 0;
    while (nb_chunks > 0 && offset < s->bdev_length) {
        int64_t io_bytes = 0;
        // Asks the whole chain, as the base is null. io_bytes comes back as the length that has
        // the same status, at most the rest of the run.
        const int ret =
            bdrv_block_status_above(source, nullptr, offset, nb_chunks * s->granularity, &io_bytes, nullptr, nullptr);
        // A failed status query is not an error of the job: the range is copied as data, and a
        // real problem shows up in the read, where the error policy applies.
        if (ret < 0) {
            io_bytes = std::min(nb_chunks * s->granularity, max_io_bytes);
        } else if (ret & BDRV_BLOCK_DATA) {
            io_bytes = std::min(io_bytes, max_io_bytes);
        }
        // Works in whole chunks. A status that covers 100 KiB gives 64 KiB here; one that covers
        // 10 KiB gives 0 and becomes one chunk, which is copied whatever its status, because the
        // rest of it may differ.
        io_bytes -= io_bytes % s->granularity;
        MirrorMethod method = MirrorMethod::Copy;
        if (io_bytes < s->granularity) {
            io_bytes = s->granularity;
        } else if (ret >= 0 && !(ret & BDRV_BLOCK_DATA)) {
            int64_t target_offset = 0;
            int64_t target_bytes = 0;
            bdrv_round_to_target_clusters(s, offset, io_bytes, &target_offset, &target_bytes);
            // Zeroing or discarding is used only where it matches the target's clusters exactly.
            // With 128 KiB clusters, 64 KiB of zeroes at 64 KiB would round to 128 KiB at 0 and
            // touch bytes outside the range, so they are copied instead.
            if (target_offset == offset && target_bytes == io_bytes) {
                method = (ret & BDRV_BLOCK_ZERO) ? MirrorMethod::Zero : MirrorMethod::Discard;
            }
        }
        while (s->in_flight >= MAX_IN_FLIGHT) {
            trace_mirror_yield_in_flight(s, offset, s->in_flight);
            mirror_wait_for_free_in_flight_slot(s);
        }
        // Waiting for a slot can have let another operation fail. The rest of the run is given up;
        // its chunks keep their in-flight bits, and mirror_wait_on_conflicts stops looking at
        // those once ret is negative.
        if (s->ret < 0) {
            delay_ns = 0;
            break;
        }
        // The last chunk can be shorter than the others: a 100 KiB image with 64 KiB chunks leaves
        // 36 KiB at offset 64 KiB.
        io_bytes = std::min(io_bytes, s->bdev_length - offset);
        const int64_t handled = mirror_perform(s, offset, static_cast<uint64_t>(io_bytes), method);
        // Zero writes and discards that the target can do cheaply are not charged to the speed
        // limit.
        const bool counted = !(method != MirrorMethod::Copy && write_zeroes_ok);
        offset += handled;
        // Rounds up, so a short last chunk counts as one. A widened copy can handle more than was
        // left, as with 192 KiB for a single remaining chunk, which makes this -2; the loop
        // therefore tests for more than zero.
        nb_chunks -= (handled + s->granularity - 1) / s->granularity;
        delay_ns = static_cast<uint64_t>(block_job_ratelimit_delay(s, counted ? static_cast<uint64_t>(io_bytes) : 0));
    }

    s->ops_in_flight.remove(pseudo_op);
    zova_co_queue_wake_all(&pseudo_op->waiting_requests);
    std::unique_ptr<MirrorOp> owner(pseudo_op);
    return delay_ns;
}

/// Lets pauses and cancels in while a long loop runs without I/O waits.
void mirror_throttle(MirrorBlockJob* s) {
    const int64_t now = zova_clock_now_ns(ZovaClockType::Realtime);
    // After a full slice the job really sleeps, if only for 0 ns, which lets other work of its
    // event loop run; within a slice it merely honours a pending pause.
    if (now - s->last_pause_ns > SLICE_TIME) {
        s->last_pause_ns = now;
        job_sleep_ns(s, 0);
    } else {
        job_pause_point(s);
    }
}

// Fills the dirty bitmap before the first copy. A target that must read as zero is zeroed first if
// it can do so cheaply; if not, the whole disk is marked dirty and the copy itself writes the
// zeroes. Returns 0 on a cancel too, so the caller checks for that separately.
int mirror_dirty_init(MirrorBlockJob* s) {
    BlockNode* bs = s->mirror_top_bs->backing->bs;
    // The largest whole number of chunks below 2 GiB. With 64 KiB chunks that is 32767 * 65536 =
    // 2147418112 bytes.
    const int64_t step = INT32_MAX / s->granularity * s->granularity;
    if (s->zero_target) {
        if (!target_can_unmap_zero(s)) {
            bdrv_set_dirty_bitmap(s->dirty_bitmap, 0, s->bdev_length);
            return 0;
        }
        s->initial_zeroing_ongoing = true;
        for (int64_t offset = 0; offset < s->bdev_length;) {
            const int64_t bytes = std::min(s->bdev_length - offset, step);
            mirror_throttle(s);
            if (job_is_cancelled(s)) {
                s->initial_zeroing_ongoing = false;
                return 0;
            }
            // Goes back to the top of the loop without advancing the offset, so that a cancel is
            // noticed after the wait.
            if (s->in_flight >= MAX_IN_FLIGHT) {
                trace_mirror_yield(s, int64_t{-1}, static_cast<int>(s->buf_free.size()), s->in_flight);
                mirror_wait_for_free_in_flight_slot(s);
                continue;
            }
            mirror_perform(s, offset, static_cast<uint64_t>(bytes), MirrorMethod::Zero);
            offset += bytes;
        }
        // All zeroes must be on the target before any range is copied, or a late zero write could
        // wipe out copied data. The flag that holds back the progress stays set until then as
        // well.
        mirror_wait_for_all_io(s);
        s->initial_zeroing_ongoing = false;
    }
    for (int64_t offset = 0; offset < s->bdev_length;) {
        const int64_t bytes = std::min(s->bdev_length - offset, step);
        mirror_throttle(s);
        if (job_is_cancelled(s)) {
            return 0;
        }
        int64_t count = 0;
        // Looks at the layers from the source down to base_overlay, that one included, so data
        // that is found only in the base or below stays unmarked.
        const int ret = bdrv_is_allocated_above(bs, s->base_overlay, true, offset, bytes, &count);
        if (ret < 0) {
            return ret;
        }
        // A length of 0 would keep this loop at the same offset for good.
        assert(count);
        if (ret > 0) {
            bdrv_set_dirty_bitmap(s->dirty_bitmap, offset, count);
        }
        offset += count;
    }
    return 0;
}

// Returns the error even when the policy is not to report it, so that callers do not take the
// target for flushed. Only a reported error is stored and ends the job.
int mirror_flush(MirrorBlockJob* s) {
    const int ret = blk_co_flush(s->target);
    if (ret < 0 && mirror_error_action(s, false, -ret) == BLOCK_ERROR_ACTION_REPORT) {
        s->ret = ret;
    }
    return ret;
}

// The job's coroutine: checks the sizes, prepares buffers and bitmaps, marks what must be copied
// and then loops until the disks agree and completion or a cancel is asked for. Each return goes
// through the exit lambda; mirror_exit_common changes the graph later.
int mirror_run(MirrorBlockJob* s, Error**) {
    BlockNode* bs = s->mirror_top_bs->backing->bs;
    BlockNode* target_bs = blk_root_bs(s->target);
    int ret = 0;
    // Running operations hold pointers into the buffer, so they are waited for before it is freed.
    // Where need_drain is still set, the source stays drained on return, and mirror_exit_common
    // ends that drain.
    auto exit = [&] {
        if (s->in_flight > 0) {
            // Only after an error or a cancel before ready.
            mirror_wait_for_all_io(s);
        }
        assert(s->in_flight == 0);
        s->buf.reset();
        s->buf_free.clear();
        if (s->dbi) {
            bdrv_dirty_iter_free(std::move(s->dbi));
        }
        if (s->need_drain) {
            s->in_drain = true;
            bdrv_drained_begin(bs);
        }
        return ret;
    };

    // A job cancelled before it ran has no buffer, iterator or operations yet; the lambda copes
    // with that.
    if (job_is_cancelled(s)) {
        return exit();
    }
    s->bdev_length = bdrv_getlength(bs);
    if (s->bdev_length < 0) {
        ret = static_cast<int>(s->bdev_length);
        return exit();
    }
    const int64_t target_length = blk_getlength(s->target);
    if (target_length < 0) {
        ret = static_cast<int>(target_length);
        return exit();
    }
    if (s->base == target_bs) {
        // Active commit: a shorter base grows to the top's length.
        if (s->bdev_length > target_length) {
            ret = blk_co_truncate(s->target, s->bdev_length, false, PREALLOC_MODE_OFF, 0, nullptr);
            if (ret < 0) {
                return exit();
            }
        }
    } else if (s->bdev_length != target_length) {
        error_report_msg("Source and target image have different sizes");
        ret = -EINVAL;
        return exit();
    }

    // An empty disk has nothing to copy and no chunks to build bitmaps from. The job is ready at
    // once and just waits to be completed or cancelled.
    if (s->bdev_length == 0) {
        job_enter_ready(s);
        s->actively_synced = true;
        while (!job_cancel_requested(s) && !s->should_complete) {
            job_yield(s);
        }
        return exit();
    }

    s->in_flight_bitmap.assign(static_cast<size_t>((s->bdev_length + s->granularity - 1) / s->granularity), false);
    BlockDriverInfo bdi;
    if (bdrv_get_info(target_bs, &bdi) >= 0 && bdi.cluster_size) {
        s->target_cluster_size = bdi.cluster_size;
    } else {
        s->target_cluster_size = BDRV_SECTOR_SIZE;
    }
    // The target names a backing file that is not open, so it could not fill up a cluster that is
    // written in part. If chunks are smaller than clusters, copies must cover whole clusters, and
    // the buffer must hold at least one.
    if (!bdrv_skip_filters(target_bs)->backing_file.empty() && !bdrv_backing_chain_next(target_bs) &&
        s->granularity < s->target_cluster_size) {
        s->buf_size = std::max<size_t>(s->buf_size, static_cast<size_t>(s->target_cluster_size));
        s->cow_bitmap.assign(s->in_flight_bitmap.size(), false);
    }
    const int target_iov = blk_max_iov(s->target);
    // A limit of 0 means that the node states none; 1024 stands in for it, and the smaller of the
    // two sides wins.
    s->max_iov = std::min<int>(bs->bl.max_iov_count ? bs->bl.max_iov_count : 1024, target_iov ? target_iov : 1024);

    s->buf.reset(static_cast<uint8_t*>(zova_try_memalign(bdrv_opt_mem_align(bs), s->buf_size)));
    if (!s->buf) {
        ret = -ENOMEM;
        return exit();
    }
    // With the default 16 MiB and 64 KiB chunks this gives 256 buffers.
    for (size_t i = 0; i < s->buf_size / static_cast<size_t>(s->granularity); i++) {
        s->buf_free.push_back(s->buf.get() + i * static_cast<size_t>(s->granularity));
    }

    s->last_pause_ns = zova_clock_now_ns(ZovaClockType::Realtime);
    // In this mode existing data is not copied; only what becomes dirty from now on is.
    if (!s->is_none_mode) {
        ret = mirror_dirty_init(s);
        if (ret < 0 || job_is_cancelled(s)) {
            return exit();
        }
    }

    // Created after the bitmap was filled, so the first iteration starts at the lowest dirty
    // chunk.
    s->dbi = bdrv_dirty_iter_new(s->dirty_bitmap);
    for (;;) {
        uint64_t delay_ns = 0;
        if (s->ret < 0) {
            ret = s->ret;
            return exit();
        }
        job_pause_point(s);
        if (job_is_cancelled(s)) {
            ret = 0;
            return exit();
        }
        int64_t cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        // Progress is a guess; the bitmap may fill up again meanwhile.
        job_progress_set_remaining(s,
                                   static_cast<uint64_t>(s->bytes_in_flight + cnt + s->active_write_bytes_in_flight));
        const int64_t now = zova_clock_now_ns(ZovaClockType::Realtime);
        // New work starts only within a time slice and while no I/O error has stopped the job.
        // Otherwise control falls through to the sleep at the end of the loop, which starts a new
        // slice.
        if (now - s->last_pause_ns < SLICE_TIME && s->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
            // Also waits when nothing is dirty but operations still run: one of them may fail and
            // make its range dirty again, so the disks cannot be called equal yet.
            if (s->in_flight >= MAX_IN_FLIGHT || s->buf_free.empty() || (cnt == 0 && s->in_flight > 0)) {
                trace_mirror_yield(s, cnt, static_cast<int>(s->buf_free.size()), s->in_flight);
                mirror_wait_for_free_in_flight_slot(s);
                continue;
            }
            if (cnt > 0) {
                delay_ns = mirror_iteration(s);
            }
        }

        bool should_complete = false;
        // cnt was read before the iteration above, so this holds only if nothing was dirty then
        // and nothing is running now.
        if (s->in_flight == 0 && cnt == 0) {
            trace_mirror_before_flush(s);
            // The target must have its data on stable storage before the job reports that it is
            // ready.
            if (!job_is_ready(s)) {
                if (mirror_flush(s) < 0) {
                    // Nothing to do but try again.
                    continue;
                }
                // The target is a copy now; from here on completion or a soft cancel ends the job.
                job_enter_ready(s);
                // From here on the filter keeps both disks equal; in background mode guest writes
                // reach the target later, so the claim would not hold.
                if (s->copy_mode == MIRROR_COPY_MODE_WRITE_BLOCKING) {
                    s->actively_synced = true;
                }
            }
            should_complete = s->should_complete || job_cancel_requested(s);
            // The flush can yield, and guest writes may have made chunks dirty meanwhile.
            cnt = bdrv_get_dirty_count(s->dirty_bitmap);
        }

        if (cnt == 0 && should_complete) {
            // The last guest writes can come in until the source is drained.
            trace_mirror_before_drain(s, cnt);
            // Set before the drain begins, as the drain polls this very job and would otherwise
            // wait for it without end.
            s->in_drain = true;
            bdrv_drained_begin(bs);
            assert(s->in_active_write_counter == 0);
            cnt = bdrv_get_dirty_count(s->dirty_bitmap);
            // Writes that finished during the drain, or a failed flush, send the job back to
            // copying, with the source running again.
            if (cnt > 0 || mirror_flush(s) < 0) {
                bdrv_drained_end(bs);
                s->in_drain = false;
                continue;
            }
            // The disks are in sync now. Finalizing may wait for the user; until then writes to the source go
            // on, also those that do not pass the filter, and the bitmap records them for the last copy.
            s->need_drain = false;
            // The bitmap is switched on and may fill up from now on, so the synced state, under
            // which active_write_settle asserts a clean bitmap, has to end. Both steps come before
            // the drain ends, so that no write slips past the bitmap.
            s->actively_synced = false;
            bdrv_enable_dirty_bitmap(s->dirty_bitmap);
            bdrv_drained_end(bs);
            s->in_drain = false;
            ret = 0;
            return exit();
        }

        // Once the job is ready, the rate limit's delay no longer applies. It loops again at once
        // while there is work, and sleeps for a slice when there is none.
        if (job_is_ready(s) && !should_complete) {
            delay_ns = (s->in_flight == 0 && cnt == 0) ? static_cast<uint64_t>(SLICE_TIME) : 0;
        }
        trace_mirror_before_sleep(s, cnt, job_is_ready(s), static_cast<int64_t>(delay_ns));
        job_sleep_ns(s, static_cast<int64_t>(delay_ns));
        s->last_pause_ns = zova_clock_now_ns(ZovaClockType::Realtime);
    }
}

// Asks a ready job to finish and returns without waiting. Nothing has changed when it fails. The
// main loop reads should_complete the next time it finds the disks in sync.
void mirror_complete(MirrorBlockJob* s, Error** errp) {
    if (!job_is_ready(s)) {
        error_set_msg(errp, "The active block job '%s' cannot be completed", s->id ? s->id->c_str() : "");
        return;
    }
    if (s->replaces) {
        s->to_replace = bdrv_find_node(s->replaces->c_str());
        if (!s->to_replace) {
            error_set_msg(errp, "Node name '%s' not found", s->replaces->c_str());
            return;
        }
        // The node stays as it is until the job has replaced it.
        error_set_msg(s->replace_blocker.out(), "block device is in use by block-job-complete");
        bdrv_op_block_all(s->to_replace, s->replace_blocker.get());
        bdrv_ref(s->to_replace);
    }
    s->should_complete = true;
    JobLockGuard guard;
    // Wakes the job out of its sleep so that it sees the request at once; a paused job stays
    // paused and sees it after it resumes.
    if (!s->paused) {
        job_enter_cond_locked(s, nullptr);
    }
}

/// Copies what was written to the source since the job found the disks in sync, with the source drained.
int mirror_copy_remaining(MirrorBlockJob* s) {
    BdrvChild* source = s->mirror_top_bs->backing;
    std::vector<uint8_t> buf;
    int64_t offset = 0;
    int64_t bytes = 0;
    // Searches from the start each time. That ends because each area is marked clean once copied
    // and the drained source adds no new ones; an area is at most buf_size long, which bounds the
    // temporary buffer.
    while (
        bdrv_dirty_bitmap_next_dirty_area(s->dirty_bitmap, 0, s->bdev_length, int64_t(s->buf_size), &offset, &bytes)) {
        buf.resize(size_t(bytes));
        int ret = bdrv_pread(source, offset, bytes, buf.data(), 0);
        if (ret >= 0) {
            ret = blk_pwrite(s->target, offset, bytes, buf.data(), 0);
        }
        if (ret < 0) {
            return ret;
        }
        // Cleared after the write, so that an area whose copy failed stays dirty.
        bdrv_reset_dirty_bitmap(s->dirty_bitmap, offset, bytes);
    }
    return 0;
}

// Takes the job out of the graph. Order matters: drain the source, copy the last writes, drop the
// target's backend, make the filter give up its permissions, set the target's backing, replace the
// node if the job completes, and remove the filter last. References taken on the way keep the
// nodes alive between these steps.
int mirror_exit_common(MirrorBlockJob* s) {
    // Both the prepare and the abort hook come here, and an abort can follow a prepare that
    // failed; the second call must not undo the graph twice.
    if (s->prepared) {
        return 0;
    }
    s->prepared = true;
    BlockNode* mirror_top_bs = s->mirror_top_bs;
    MirrorTopState* bs_opaque = top_state(mirror_top_bs);
    BlockNode* src = mirror_top_bs->backing->bs;
    BlockNode* target_bs = blk_root_bs(s->target);
    int ret = 0;
    // A job that found the disks in sync let guest writes go on until now.
    if (!s->in_drain) {
        s->in_drain = true;
        bdrv_drained_begin(src);
    }
    bool abort = s->ret < 0 || job_is_cancelled(s);
    if (!abort && s->should_complete) {
        ret = mirror_copy_remaining(s);
        if (ret < 0) {
            error_report_msg("Could not copy the last writes to the mirror target of job '%s': %s",
                             s->id ? s->id->c_str() : "", strerror(-ret));
            abort = true;
        }
    }

    // A target inside the source's chain means an active commit, whose chain was frozen when the
    // job started. It must be released before nodes can be exchanged.
    if (bdrv_chain_contains(src, target_bs)) {
        bdrv_unfreeze_backing_chain(mirror_top_bs, target_bs);
    }
    bdrv_release_dirty_bitmap(s->dirty_bitmap);
    s->dirty_bitmap = nullptr;

    // The nodes outlive the edges that are dropped now.
    bdrv_ref(src);
    bdrv_ref(mirror_top_bs);
    bdrv_ref(target_bs);
    blk_unref(s->target);
    s->target = nullptr;

    // The filter must take nothing any more, or the replacement below could not get its permissions.
    bdrv_drained_begin(mirror_top_bs);
    // The permission callback reads this flag, so it is set before the refresh.
    bs_opaque->stop = true;
    bdrv_refresh_perms(mirror_top_bs, nullptr);

    if (!abort && s->backing_mode == MirrorBackingMode::SourceBackingChain) {
        BlockNode* unfiltered_target = bdrv_skip_filters(target_bs);
        // In this mode the target keeps just the new writes and so needs the source behind it for
        // everything else. In the other modes it takes the place of the source above the base,
        // which may be null for a full copy.
        BlockNode* backing = s->is_none_mode ? src : s->base;
        // The backing link is changed only if it differs, including the case where neither a link
        // exists nor one is wanted.
        if (bdrv_cow_child(unfiltered_target) ? bdrv_cow_child(unfiltered_target)->bs != backing : backing != nullptr) {
            LocalError local_err;
            if (bdrv_set_backing_hd(unfiltered_target, backing, local_err.out()) < 0) {
                local_err.report();
                ret = -EPERM;
            }
        }
    } else if (!abort && s->backing_mode == MirrorBackingMode::OpenBackingChain) {
        BlockNode* unfiltered_target = bdrv_skip_filters(target_bs);
        assert(!bdrv_cow_child(unfiltered_target));
        LocalError local_err;
        ret = bdrv_open_backing_file(unfiltered_target, nullptr, "backing", local_err.out());
        if (ret < 0) {
            local_err.report();
        }
    }

    if (s->should_complete && !abort) {
        BlockNode* to_replace = s->to_replace ? s->to_replace : src;
        // The target takes over the read-only state of the node it replaces, so its new users find
        // it as they had it before.
        if (bdrv_is_read_only(target_bs) != bdrv_is_read_only(to_replace)) {
            bdrv_reopen_set_read_only(target_bs, bdrv_is_read_only(to_replace), nullptr);
        }
        // The job holds the source drained since it found the disks in sync.
        bdrv_drained_begin(target_bs);
        LocalError local_err;
        // The graph can have changed since the job started, so whether the node shows the same
        // data as the source is checked again just before the replacement.
        if (!mirror_can_replace(src, to_replace)) {
            error_set_msg(local_err.out(),
                          "Can no longer replace '%s' by '%s', because it can no longer be guaranteed that doing so "
                          "would not lead to an abrupt change of visible data",
                          to_replace->node_name.c_str(), target_bs->node_name.c_str());
        } else {
            bdrv_replace_node(to_replace, target_bs, local_err.out());
        }
        bdrv_drained_end(target_bs);
        if (local_err) {
            local_err.report();
            ret = -EPERM;
        }
    }
    // Undoes what mirror_complete did to the node, also if the job was cancelled after that
    // request.
    if (s->to_replace) {
        bdrv_op_unblock_all(s->to_replace, s->replace_blocker.get());
        s->replace_blocker.reset();
        bdrv_unref(s->to_replace);
        s->to_replace = nullptr;
    }
    s->replaces.reset();
    bdrv_unref(target_bs);

    // The filter goes, and its parents get the source back.
    block_job_remove_all_bdrv(s);
    // After a replacement the filter's child is the target, which its parents then get.
    bdrv_replace_node(mirror_top_bs, mirror_top_bs->backing->bs, &error_abort);
    bs_opaque->job = nullptr;
    bdrv_drained_end(src);
    bdrv_drained_end(mirror_top_bs);
    s->in_drain = false;
    bdrv_unref(mirror_top_bs);
    bdrv_unref(src);
    return ret;
}

int mirror_prepare(MirrorBlockJob* s) { return mirror_exit_common(s); }

void mirror_abort(MirrorBlockJob* s) {
    const int ret = mirror_exit_common(s);
    assert(ret == 0);
}

// A paused job must have no I/O running, so the pause lasts until its background operations are
// done.
void mirror_pause(MirrorBlockJob* s) { mirror_wait_for_all_io(s); }

// Tells a drain whether the job can still issue requests. A running job can at any time, so it
// counts as busy even with nothing in flight; a paused or cancelled one counts as busy just until
// its operations have ended.
bool mirror_drained_poll(BlockJob* job) {
    auto* s = static_cast<MirrorBlockJob*>(job);
    // A job that is about to drain the source itself must not be waited for.
    if (!s->paused && !job_is_cancelled(s) && !s->in_drain) {
        return true;
    }
    return s->in_flight != 0;
}

// Returns whether the cancel is a hard one. A soft cancel of a ready job lets mirror_run finish
// its last pass and leave the target as a consistent copy, without replacing the source.
bool mirror_cancel(MirrorBlockJob* s, bool force) {
    BlockNode* target = s->target ? blk_root_bs(s->target) : nullptr;
    // A soft cancel of a job that is not ready yet leaves no consistent copy; it is forced.
    if (!job_is_ready(s)) {
        force = true;
    }
    if (force && target && target->drv && target->drv->bdrv_cancel_in_flight) {
        // A target that waits for its server stops waiting.
        target->drv->bdrv_cancel_in_flight(target);
    }
    return force;
}

// The same rule for when a cancel is forced, but requests to the target are left to finish.
bool commit_active_cancel(MirrorBlockJob* s, bool force) { return force || !job_is_ready(s); }

/// The mirror job's driver, which the commit of an active layer shares but for its type and cancel.
constexpr BlockJobDriver mirror_driver_for(JobType job_type, decltype(JobDriver::cancel) cancel) {
    return {
        .job_driver =
            {
                .instance_size = sizeof(MirrorBlockJob),
                .instance_new = job_instance_new<MirrorBlockJob>,
                .instance_delete = job_instance_delete<MirrorBlockJob>,
                .job_type = job_type,
                .run = hook<mirror_run>,
                .pause = hook<mirror_pause>,
                .user_resume = block_job_user_resume,
                .complete = hook<mirror_complete>,
                .prepare = hook<mirror_prepare>,
                .abort = hook<mirror_abort>,
                .cancel = cancel,
                .free = block_job_free,
            },
        .drained_poll = mirror_drained_poll,
    };
}

constexpr BlockJobDriver mirror_job_driver = mirror_driver_for(JOB_TYPE_MIRROR, hook<mirror_cancel>);
constexpr BlockJobDriver commit_active_job_driver = mirror_driver_for(JOB_TYPE_COMMIT, hook<commit_active_cancel>);

// The filter.

bool copy_to_target(MirrorTopState* s) {
    return s->job && s->job->ret >= 0 && !job_is_cancelled(s->job) &&
           s->job->copy_mode == MIRROR_COPY_MODE_WRITE_BLOCKING;
}

// Registers a guest write before it touches the source. It waits for background copies of the same
// chunks first; otherwise one that had read the old data could overwrite the new data on the
// target. Its own chunks are marked after the wait, or it would find them busy itself.
MirrorOp* active_write_prepare(MirrorBlockJob* s, int64_t offset, uint64_t bytes) {
    MirrorOp* op = std::make_unique<MirrorOp>().release();
    op->s = s;
    op->offset = offset;
    op->bytes = bytes;
    op->is_active_write = true;
    op->is_in_flight = true;
    op->co = zova_coroutine_self();
    s->ops_in_flight.push_back(op);
    s->in_active_write_counter++;
    mirror_wait_on_conflicts(op, s, offset, bytes);
    set_in_flight(s, offset, bytes, true);
    return op;
}

// Counterpart of active_write_prepare, called whether the write succeeded or not, since other
// operations may be waiting for it. The operation is deleted here.
void active_write_settle(MirrorOp* op) {
    MirrorBlockJob* s = op->s;
    if (--s->in_active_write_counter == 0 && s->actively_synced) {
        BlockNode* source = s->mirror_top_bs->backing->bs;
        // With further parents the source can be written past the filter, so a clean bitmap is not
        // certain and is not asserted.
        if (source->parents.size() == 1) {
            // Every guest write has reached the target.
            assert(!bdrv_get_dirty_count(s->dirty_bitmap));
        }
    }
    set_in_flight(s, op->offset, op->bytes, false);
    s->ops_in_flight.remove(op);
    zova_co_queue_wake_all(&op->waiting_requests);
    std::unique_ptr<MirrorOp> owner(op);
}

// Copies a guest write that the source has taken to the target and keeps the bitmap in step.
// Partial chunks at either end are left out if they are dirty. Errors go to the job's policy and
// not to the caller.
void do_sync_target_write(MirrorBlockJob* s, MirrorMethod method, int64_t offset, uint64_t bytes, ZovaIovec* ziov,
                          BdrvReqFlags flags) {
    const int64_t granularity = s->granularity;
    size_t ziov_offset = 0;
    // Taken from the range as the guest wrote it, before its ends are trimmed, so that a failure
    // marks each chunk the write touched.
    const int64_t dirty_bitmap_offset = offset / granularity * granularity;
    const int64_t dirty_bitmap_end =
        (offset + static_cast<int64_t>(bytes) + granularity - 1) / granularity * granularity;
    // A dirty partial chunk cannot be marked clean by writing part of it; the background copy has it.
    if (offset % granularity && bdrv_dirty_bitmap_get(s->dirty_bitmap, offset)) {
        const int64_t skip = std::min<int64_t>(granularity - offset % granularity, static_cast<int64_t>(bytes));
        ziov_offset = static_cast<size_t>(skip);
        offset += skip;
        bytes -= static_cast<uint64_t>(skip);
        if (!bytes) {
            return;
        }
    }
    // Continuing that example, the range ends at 68 KiB, so the tail is 4 KiB. If chunk 1 is dirty
    // too, nothing is left to write.
    if ((offset + static_cast<int64_t>(bytes)) % granularity &&
        bdrv_dirty_bitmap_get(s->dirty_bitmap, offset + static_cast<int64_t>(bytes) - 1)) {
        const int64_t tail = (offset + static_cast<int64_t>(bytes)) % granularity;
        if (static_cast<int64_t>(bytes) <= tail) {
            return;
        }
        bytes -= static_cast<uint64_t>(tail);
    }
    // Whole chunks inside the range are on the target once this write is.
    const int64_t clean_start = (offset + granularity - 1) / granularity * granularity;
    const int64_t clean_end = (offset + static_cast<int64_t>(bytes)) / granularity * granularity;
    // A write from 32 to 192 KiB with 64 KiB chunks clears chunks 1 and 2. Chunk 0 is covered in
    // part and keeps its state; a write inside one chunk clears nothing.
    if (clean_end > clean_start) {
        bdrv_reset_dirty_bitmap(s->dirty_bitmap, clean_start, clean_end - clean_start);
    }
    // These bytes are extra work, so they are added to the total first and reported as done only
    // if the write succeeds.
    job_progress_increase_remaining(s, bytes);
    s->active_write_bytes_in_flight += static_cast<int64_t>(bytes);
    int ret = 0;
    switch (method) {
    case MirrorMethod::Copy:
        ret = blk_co_pwritev_part(s->target, offset, static_cast<int64_t>(bytes), ziov, ziov_offset, flags);
        break;
    case MirrorMethod::Zero: ret = blk_co_pwrite_zeroes(s->target, offset, static_cast<int64_t>(bytes), flags); break;
    case MirrorMethod::Discard: ret = blk_co_pdiscard(s->target, offset, static_cast<int64_t>(bytes)); break;
    }
    s->active_write_bytes_in_flight -= static_cast<int64_t>(bytes);
    if (ret >= 0) {
        job_progress_update(s, bytes);
    } else {
        // The edges that were skipped are dirty already.
        bdrv_set_dirty_bitmap(s->dirty_bitmap, dirty_bitmap_offset, dirty_bitmap_end - dirty_bitmap_offset);
        s->actively_synced = false;
        if (mirror_error_action(s, false, -ret) == BLOCK_ERROR_ACTION_REPORT && s->ret == 0) {
            s->ret = ret;
        }
    }
}

// Common path of the filter's writes: reserve the range, write the source, then the target, then
// release the range. The guest gets the source's result.
int bdrv_mirror_top_do_write(BlockNode* bs, MirrorMethod method, int64_t offset, int64_t bytes, ZovaIovec* ziov,
                             BdrvReqFlags flags) {
    MirrorTopState* s = top_state(bs);
    // Decided once and kept, since the job's state can change while the write waits, and reserving
    // and releasing must match.
    const bool to_target = copy_to_target(s);
    MirrorOp* op = to_target ? active_write_prepare(s->job, offset, static_cast<uint64_t>(bytes)) : nullptr;
    int ret = 0;
    switch (method) {
    case MirrorMethod::Copy: ret = bdrv_co_pwritev(bs->backing, offset, bytes, ziov, flags); break;
    case MirrorMethod::Zero: ret = bdrv_co_pwrite_zeroes(bs->backing, offset, bytes, flags); break;
    case MirrorMethod::Discard: ret = bdrv_co_pdiscard(bs->backing, offset, bytes); break;
    }
    // What the source refused is not sent to the target, or the two would differ.
    if (ret >= 0 && to_target) {
        do_sync_target_write(s->job, method, offset, static_cast<uint64_t>(bytes), ziov, flags);
    }
    if (op) {
        active_write_settle(op);
    }
    // A failing target write never reaches the guest.
    return ret;
}

int bdrv_mirror_top_preadv(MirrorTopState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return bdrv_co_preadv(bs->backing, offset, bytes, ziov, flags);
}

// Without a copy to the target the guest's buffer is passed on as it is; the bounce buffer is paid
// for only when two writes need the same data.
int bdrv_mirror_top_pwritev(MirrorTopState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    if (!copy_to_target(s)) {
        return bdrv_mirror_top_do_write(bs, MirrorMethod::Copy, offset, bytes, ziov, flags);
    }
    // Source and target must get the same bytes, whatever the guest does to its buffer meanwhile.
    AlignedBuffer bounce(static_cast<uint8_t*>(zova_try_memalign(bdrv_opt_mem_align(bs), static_cast<size_t>(bytes))));
    if (!bounce) {
        return -ENOMEM;
    }
    zova_iovec_copy_to_buf(ziov, 0, bounce.get(), static_cast<size_t>(bytes));
    ZovaIovec bounce_ziov(bounce.get(), static_cast<size_t>(bytes));
    // The flag describes the guest's registered buffer and does not hold for the bounce buffer.
    return bdrv_mirror_top_do_write(bs, MirrorMethod::Copy, offset, bytes, &bounce_ziov,
                                    flags & ~BDRV_REQ_REGISTERED_BUF);
}

int bdrv_mirror_top_pwrite_zeroes(MirrorTopState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return bdrv_mirror_top_do_write(bs, MirrorMethod::Zero, offset, bytes, nullptr, flags);
}

int bdrv_mirror_top_pdiscard(MirrorTopState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    return bdrv_mirror_top_do_write(bs, MirrorMethod::Discard, offset, bytes, nullptr, 0);
}

int bdrv_mirror_top_flush(MirrorTopState* s) {
    BlockNode* bs = s->bs;
    // It can be flushed before its child was attached.
    return bs->backing ? bdrv_co_flush(bs->backing->bs) : 0;
}

// Before the child is attached there is no name to take over, and the old one stays.
void bdrv_mirror_top_refresh_filename(MirrorTopState* s) {
    BlockNode* bs = s->bs;
    if (bs->backing) {
        bs->exact_filename = bs->backing->bs->filename;
    }
}

void bdrv_mirror_top_child_perm(MirrorTopState* s, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue,
                                uint64_t perm, uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    BlockNode* bs = s->bs;
    if (s->stop) {
        // The job ends: nothing is needed, and everyone may use the node.
        *nperm = 0;
        *nshared = BLK_PERM_ALL;
        return;
    }
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    if (s->is_commit) {
        // Consistent reads are not shared above the base, and the filter's own writes reach it.
        *nperm &= ~BLK_PERM_CONSISTENT_READ;
        *nshared |= BLK_PERM_WRITE;
    }
}

int bdrv_mirror_top_open(MirrorTopState*, ZDict*, int, Error**) { return 0; }

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration gives it
// external linkage.
extern const BlockDriver bdrv_mirror_top;
const BlockDriver bdrv_mirror_top{
    .format_name = "mirror_top",
    .state_new = driver_state_new<MirrorTopState>,
    .state_delete = driver_state_delete<MirrorTopState>,
    .is_filter = true,
    .filtered_child_is_backing = true,
    .bdrv_open = hook<bdrv_mirror_top_open>,
    .bdrv_refresh_filename = hook<bdrv_mirror_top_refresh_filename>,
    .bdrv_child_perm = hook<bdrv_mirror_top_child_perm>,
    .bdrv_co_preadv = hook<bdrv_mirror_top_preadv>,
    .bdrv_co_pwritev = hook<bdrv_mirror_top_pwritev>,
    .bdrv_co_pwrite_zeroes = hook<bdrv_mirror_top_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<bdrv_mirror_top_pdiscard>,
    .bdrv_co_flush = hook<bdrv_mirror_top_flush>,
};

namespace {

// Puts the filter above the source, creates the job on it, opens the target and starts the job. It
// returns null with the error set when a step fails, and the fail lambda then takes the filter out
// again.
BlockJob* mirror_start_job(const char* job_id, BlockNode* bs, int creation_flags, BlockNode* target,
                           const char* replaces, int64_t speed, uint32_t granularity, int64_t buf_size,
                           MirrorBackingMode backing_mode, bool zero_target, BlockdevOnError on_source_error,
                           BlockdevOnError on_target_error, bool unmap, Callback<void(int)> cb,
                           const BlockJobDriver* driver, bool is_none_mode, BlockNode* base, bool auto_complete,
                           const char* filter_node_name, bool is_mirror, MirrorCopyMode copy_mode, Error** errp) {
    if (granularity == 0) {
        granularity = bdrv_get_default_bitmap_granularity(target);
    }
    assert(std::has_single_bit(granularity));
    if (buf_size < 0) {
        error_set_msg(errp, "Invalid parameter 'buf-size'");
        return nullptr;
    }
    if (buf_size == 0) {
        buf_size = DEFAULT_MIRROR_BUF_SIZE;
    }
    // Compared below any filters, so a filter over the source does not count as a different disk.
    if (bdrv_skip_filters(bs) == bdrv_skip_filters(target)) {
        error_set_msg(errp, "Can't mirror node into itself");
        return nullptr;
    }
    // A target in the source's own backing chain makes this an active commit, which needs other
    // permissions and a frozen chain.
    const bool target_is_backing = bdrv_chain_contains(bs, target);

    BlockNode* mirror_top_bs = bdrv_new_open_driver(&bdrv_mirror_top, filter_node_name, BDRV_O_RDWR, errp);
    if (!mirror_top_bs) {
        return nullptr;
    }
    if (!filter_node_name) {
        mirror_top_bs->implicit = true;
    }
    // The filter can always be removed again.
    mirror_top_bs->freeze_forbidden = false;
    mirror_top_bs->total_sectors = bs->total_sectors;
    mirror_top_bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED;
    mirror_top_bs->supported_zero_flags = BDRV_REQ_DATA_UNCHANGED | BDRV_REQ_NO_FALLBACK;
    MirrorTopState* bs_opaque = top_state(mirror_top_bs);
    // The permission callback reads it, so it is set before the filter goes into the graph.
    bs_opaque->is_commit = target_is_backing;

    int ret = 0;
    {
        // No request may be running on the source while the filter is put in place.
        BdrvDrainedGuard drained(bs);
        ret = bdrv_append(mirror_top_bs, bs, errp);
    }
    if (ret < 0) {
        bdrv_unref(mirror_top_bs);
        return nullptr;
    }

    auto* s = static_cast<MirrorBlockJob*>(block_job_create(
        job_id, driver, nullptr, mirror_top_bs, BLK_PERM_CONSISTENT_READ,
        BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE, speed, creation_flags, cb, errp));
    // Undoes the setup from any later step. If there is a job, the creation reference to the
    // filter is gone by then, so one is taken again; it is dropped at the end in either case. The
    // filter's pointer to the job is cleared before the job is ended.
    auto fail = [&] {
        if (s) {
            // The filter stays alive until it is out of the graph again.
            bdrv_ref(mirror_top_bs);
            s->replaces.reset();
            if (s->target) {
                blk_unref(s->target);
                s->target = nullptr;
            }
            bs_opaque->job = nullptr;
            if (s->dirty_bitmap) {
                bdrv_release_dirty_bitmap(s->dirty_bitmap);
                s->dirty_bitmap = nullptr;
            }
            job_early_fail(s);
        }
        bs_opaque->stop = true;
        bdrv_drained_begin(bs);
        bdrv_refresh_perms(mirror_top_bs, nullptr);
        bdrv_replace_node(mirror_top_bs, mirror_top_bs->backing->bs, &error_abort);
        bdrv_drained_end(bs);
        bdrv_unref(mirror_top_bs);
        return nullptr;
    };
    if (!s) {
        return fail();
    }
    bs_opaque->job = s;
    // The job holds the filter now.
    bdrv_unref(mirror_top_bs);
    s->mirror_top_bs = mirror_top_bs;

    // By default others may do no more than rewrite unchanged data on the target. A commit's
    // target is also read and written through the chain above it, so it shares those too.
    uint64_t target_perms = BLK_PERM_WRITE;
    uint64_t target_shared_perms = BLK_PERM_WRITE_UNCHANGED;
    if (target_is_backing) {
        const int64_t bs_size = bdrv_getlength(bs);
        if (bs_size < 0) {
            error_set_errno_msg(errp, static_cast<int>(-bs_size), "Could not inquire top image size");
            return fail();
        }
        const int64_t target_size = bdrv_getlength(target);
        if (target_size < 0) {
            error_set_errno_msg(errp, static_cast<int>(-target_size), "Could not inquire base image size");
            return fail();
        }
        // mirror_run grows a shorter base to the source's length, for which the permission to
        // resize is needed; it is not asked for otherwise.
        if (target_size < bs_size) {
            target_perms |= BLK_PERM_RESIZE;
        }
        target_shared_perms |= BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
    } else if (bdrv_chain_contains(bs, bdrv_skip_filters(target))) {
        error_set_msg(errp, "Cannot mirror to a filter on top of a node in the source's backing chain");
        return fail();
    }

    s->target = blk_new(block_job_get_aio_context(s), target_perms, target_shared_perms);
    if (blk_insert_bs(s->target, target, errp) < 0) {
        return fail();
    }
    if (is_mirror) {
        // The target may be an export of a migration's destination, which is inactive.
        blk_set_force_allow_inactivate(s->target);
    }
    blk_permit_aio_context_change(s->target);
    blk_set_no_request_queuing(s->target, true);

    if (replaces) {
        s->replaces = replaces;
    }
    s->on_source_error = on_source_error;
    s->on_target_error = on_target_error;
    s->is_none_mode = is_none_mode;
    s->backing_mode = backing_mode;
    s->zero_target = zero_target;
    s->copy_mode = copy_mode;
    s->base = base;
    s->base_overlay = bdrv_find_overlay(bs, base);
    s->granularity = granularity;
    // Rounded up to whole chunks, since the buffer is cut into pieces of that size: 100000 bytes
    // with 64 KiB chunks become 131072.
    s->buf_size = static_cast<size_t>((buf_size + granularity - 1) / granularity * granularity);
    s->unmap = unmap;
    // The job then completes by itself as soon as it is ready, without a call to mirror_complete.
    if (auto_complete) {
        s->should_complete = true;
    }
    s->dirty_bitmap = bdrv_create_dirty_bitmap(bs, granularity, nullptr, errp);
    if (!s->dirty_bitmap) {
        return fail();
    }
    // In this mode do_sync_target_write changes the bitmap by hand; recording by itself would mark
    // writes dirty that have just reached the target. mirror_run switches it on once the disks
    // were found in sync.
    if (copy_mode == MIRROR_COPY_MODE_WRITE_BLOCKING) {
        // The filter keeps it up to date.
        bdrv_disable_dirty_bitmap(s->dirty_bitmap);
    }

    if (block_job_add_bdrv(s, "source", bs, 0, BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE | BLK_PERM_CONSISTENT_READ,
                           errp) < 0 ||
        block_job_add_bdrv(s, "target", target, 0, BLK_PERM_ALL, errp) < 0) {
        return fail();
    }
    if (target_is_backing) {
        for (BlockNode* iter = bdrv_filter_or_cow_bs(bs); iter && iter != target; iter = bdrv_filter_or_cow_bs(iter)) {
            // Consistent reads below the top are the commit's business only above the target.
            if (block_job_add_bdrv(s, "intermediate node", iter, 0,
                                   BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE | BLK_PERM_CONSISTENT_READ, errp) < 0) {
                return fail();
            }
        }
        // Nobody may change the chain under the commit.
        if (bdrv_freeze_backing_chain(mirror_top_bs, target, errp) < 0) {
            return fail();
        }
    }

    trace_mirror_start(bs, s);
    job_start(s);
    return s;
}

}  // namespace

// Walks down from bs through filters, which show the same data as their child. A driver with its
// own rule decides for the nodes below it; any other node that is not a filter ends the search
// with false.
bool mirror_can_replace(BlockNode* bs, BlockNode* to_replace) {
    for (BlockNode* node = bs; node; node = node->drv && node->drv->is_filter ? bdrv_filter_bs(node) : nullptr) {
        if (node == to_replace) {
            return true;
        }
        if (node->drv && node->drv->bdrv_recurse_can_replace) {
            return node->drv->bdrv_recurse_can_replace(node, to_replace);
        }
    }
    return false;
}

void mirror_start(const char* job_id, BlockNode* bs, BlockNode* target, const char* replaces, int creation_flags,
                  int64_t speed, uint32_t granularity, int64_t buf_size, MirrorSyncMode mode,
                  MirrorBackingMode backing_mode, bool zero_target, BlockdevOnError on_source_error,
                  BlockdevOnError on_target_error, bool unmap, const char* filter_node_name, MirrorCopyMode copy_mode,
                  Error** errp) {
    if (mode == MIRROR_SYNC_MODE_INCREMENTAL || mode == MIRROR_SYNC_MODE_BITMAP) {
        error_set_msg(errp, "Sync mode '%s' not supported", zapi_enum_name(mode));
        return;
    }
    // Only the top mode has a base, the next layer of the chain, so that just the top layer is
    // copied. For the other modes it stays null; the flag then tells copying nothing old from
    // copying everything.
    const bool is_none_mode = mode == MIRROR_SYNC_MODE_NONE;
    BlockNode* base = mode == MIRROR_SYNC_MODE_TOP ? bdrv_backing_chain_next(bs) : nullptr;
    mirror_start_job(job_id, bs, creation_flags, target, replaces, speed, granularity, buf_size, backing_mode,
                     zero_target, on_source_error, on_target_error, unmap, nullptr, &mirror_job_driver, is_none_mode,
                     base, false, filter_node_name, true, copy_mode, errp);
}

// Runs the same job with the base as its target. Granularity and buffer size of 0 select the
// defaults, and the backing chain is left alone, since the base already has the right one.
BlockJob* commit_active_start(const char* job_id, BlockNode* bs, BlockNode* base, int creation_flags, int64_t speed,
                              BlockdevOnError on_error, const char* filter_node_name, Callback<void(int)> cb,
                              bool auto_complete, Error** errp) {
    // The base must be writable to take the data. Its old state is remembered so that it can be
    // restored if the job does not start.
    const bool base_read_only = bdrv_is_read_only(base);
    if (base_read_only && bdrv_reopen_set_read_only(base, false, errp) < 0) {
        return nullptr;
    }
    BlockJob* job =
        mirror_start_job(job_id, bs, creation_flags, base, nullptr, speed, 0, 0, MirrorBackingMode::LeaveBackingChain,
                         false, on_error, on_error, true, cb, &commit_active_job_driver, false, base, auto_complete,
                         filter_node_name, false, MIRROR_COPY_MODE_BACKGROUND, errp);
    if (!job && base_read_only) {
        bdrv_reopen_set_read_only(base, true, nullptr);
    }
    return job;
}

}  // namespace zova
