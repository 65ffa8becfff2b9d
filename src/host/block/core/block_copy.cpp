// The block-copy engine. Dirty clusters of a copy bitmap become tasks of up to a chunk each; each task
// reads the source and writes the target (or writes zeros where the source reads as zeros), and leaves its
// clusters dirty again when it fails. Running tasks sit in a request list, so that calls over overlapping
// ranges never copy a cluster twice.

#include "host/block/core/block_copy.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/async/co_lock.h"
#include "base/async/co_sleep.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/intrusive_list.h"
#include "base/util/iovec.h"
#include "host/block/core/aio_task.h"
#include "host/block/core/block.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/block/core/reqlist.h"
#include "host/block/jobs/blockjob.h"
#include "host/block/jobs/job.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(block_copy_skip_range, "bcs %p start %ld bytes %ld");
ZOVA_TRACE_EVENT(block_copy_process, "bcs %p start %ld");
ZOVA_TRACE_EVENT(block_copy_copy_range_fail, "bcs %p start %ld ret %d");
ZOVA_TRACE_EVENT(block_copy_read_fail, "bcs %p start %ld ret %d");
ZOVA_TRACE_EVENT(block_copy_write_fail, "bcs %p start %ld ret %d");
ZOVA_TRACE_EVENT(block_copy_write_zeroes_fail, "bcs %p start %ld ret %d");

constexpr int64_t BLOCK_COPY_DEFAULT_CLUSTER = 65536;
constexpr int64_t BLOCK_COPY_BUFFER_CHUNK = 1 << 20;
constexpr int64_t BLOCK_COPY_OFFLOAD_CHUNK = 16 << 20;
constexpr uint64_t BLOCK_COPY_MEM_BUDGET = 128 << 20;
constexpr int BLOCK_COPY_WORKERS = 64;
constexpr uint64_t BLOCK_COPY_RATE_SLICE_NS = 100000000;

enum BlockCopyMethod {
    BLOCK_COPY_RW_CLUSTER,
    BLOCK_COPY_RW,
    BLOCK_COPY_ZEROES,
    BLOCK_COPY_OFFLOAD_SMALL,
    BLOCK_COPY_OFFLOAD_FULL,
};

}  // namespace

struct BlockCopyCallState {
    BlockCopyState* s = nullptr;
    int64_t offset = 0;
    int64_t bytes = 0;
    int max_workers = 0;
    int64_t max_chunk = 0;
    bool ignore_ratelimit = false;
    Callback<void()> cb;
    ZovaCoroutine* co = nullptr;
    std::atomic<bool> finished{false};
    ZovaCoSleep sleep;
    std::atomic<bool> cancelled{false};
    ListLink list;
    bool error_is_read = false;
    int ret = 0;
};

struct BlockCopyState {
    BdrvChild* source = nullptr;
    BdrvChild* target = nullptr;
    int64_t cluster_size = 0;
    int64_t max_transfer = 0;
    int64_t len = 0;
    BdrvReqFlags write_flags = 0;
    ZovaCoMutex lock;
    int64_t in_flight_bytes = 0;
    BlockCopyMethod method = BLOCK_COPY_RW;
    BlockReqList reqs;
    IntrusiveList<BlockCopyCallState, &BlockCopyCallState::list> calls;
    bool skip_unallocated = false;
    BdrvDirtyBitmap* copy_bitmap = nullptr;
    ProgressMeter* progress = nullptr;
    // The memory budget may not be smaller than one cluster, or a task of one cluster would wait for ever.
    std::unique_ptr<SharedResource> mem;
    RateLimit rate_limit;
};

namespace {

struct BlockCopyTask : AioTask {
    BlockCopyState* s = nullptr;
    BlockCopyCallState* call_state = nullptr;
    BlockCopyMethod method = BLOCK_COPY_RW;
    BlockReq req;
};

int64_t task_end(const BlockCopyTask* task) { return task->req.offset + task->req.bytes; }

int64_t block_copy_chunk_size(BlockCopyState* s) {
    switch (s->method) {
    case BLOCK_COPY_RW_CLUSTER: return s->cluster_size;
    case BLOCK_COPY_RW:
    case BLOCK_COPY_OFFLOAD_SMALL: return std::min(std::max(s->cluster_size, BLOCK_COPY_BUFFER_CHUNK), s->max_transfer);
    case BLOCK_COPY_OFFLOAD_FULL: return std::min(std::max(s->cluster_size, BLOCK_COPY_OFFLOAD_CHUNK), s->max_transfer);
    case BLOCK_COPY_ZEROES: break;
    }
    abort();
}

void progress_set_remaining_of(BlockCopyState* s) {
    if (s->progress) {
        progress_set_remaining(s->progress,
                               static_cast<uint64_t>(bdrv_get_dirty_count(s->copy_bitmap) + s->in_flight_bytes));
    }
}

/// A task over the first dirty area of the range, or null. Under the lock.
std::unique_ptr<BlockCopyTask> block_copy_task_create(BlockCopyState* s, BlockCopyCallState* call_state, int64_t offset,
                                                      int64_t bytes) {
    int64_t max_chunk = block_copy_chunk_size(s);
    if (call_state->max_chunk) {
        max_chunk = std::min(max_chunk, call_state->max_chunk);
    }
    if (!bdrv_dirty_bitmap_next_dirty_area(s->copy_bitmap, offset, offset + bytes, max_chunk, &offset, &bytes)) {
        return nullptr;
    }
    assert(offset % s->cluster_size == 0);
    bytes = (bytes + s->cluster_size - 1) / s->cluster_size * s->cluster_size;
    // The bitmap was dirty here, so no task can be running over it.
    assert(!reqlist_find_conflict(&s->reqs, offset, bytes));
    bdrv_reset_dirty_bitmap(s->copy_bitmap, offset, bytes);
    s->in_flight_bytes += bytes;
    auto task = std::make_unique<BlockCopyTask>();
    task->s = s;
    task->call_state = call_state;
    task->method = s->method;
    reqlist_init_req(&s->reqs, &task->req, offset, bytes);
    return task;
}

/// Cuts the task back to `new_bytes`; the tail is dirty again. Under the lock.
void block_copy_task_shrink(BlockCopyTask* task, int64_t new_bytes) {
    BlockCopyState* s = task->s;
    if (new_bytes == task->req.bytes) {
        return;
    }
    assert(new_bytes > 0 && new_bytes < task->req.bytes);
    s->in_flight_bytes -= task->req.bytes - new_bytes;
    bdrv_set_dirty_bitmap(s->copy_bitmap, task->req.offset + new_bytes, task->req.bytes - new_bytes);
    reqlist_shrink_req(&task->req, new_bytes);
}

/// Under the lock.
void block_copy_task_end(BlockCopyTask* task, int ret) {
    BlockCopyState* s = task->s;
    s->in_flight_bytes -= task->req.bytes;
    if (ret < 0) {
        bdrv_set_dirty_bitmap(s->copy_bitmap, task->req.offset, task->req.bytes);
    }
    progress_set_remaining_of(s);
    reqlist_drop_req(&task->req);
}

/// Copies one task's range: 0, or a negative errno with whether the read failed.
int block_copy_do_copy(BlockCopyState* s, int64_t offset, int64_t bytes, BlockCopyMethod* method, bool* error_is_read) {
    const int64_t nbytes = std::min(offset + bytes, s->len) - offset;
    assert(offset % s->cluster_size == 0 && bytes % s->cluster_size == 0);
    assert(offset < s->len && nbytes < INT32_MAX);
    if (*method == BLOCK_COPY_ZEROES) {
        const int ret = bdrv_co_pwrite_zeroes(s->target, offset, nbytes, s->write_flags & ~BDRV_REQ_COMPRESSED);
        if (ret < 0) {
            trace_block_copy_write_zeroes_fail(s, offset, ret);
            *error_is_read = false;
        }
        return ret;
    }
    if (*method == BLOCK_COPY_OFFLOAD_SMALL || *method == BLOCK_COPY_OFFLOAD_FULL) {
        const int ret = bdrv_co_copy_range(s->source, offset, s->target, offset, nbytes, 0, s->write_flags);
        if (ret >= 0) {
            // Offloading works: larger chunks from now on.
            *method = BLOCK_COPY_OFFLOAD_FULL;
            return 0;
        }
        trace_block_copy_copy_range_fail(s, offset, ret);
        *method = BLOCK_COPY_RW;
    }
    AlignedBuffer buffer(
        static_cast<uint8_t*>(zova_memalign(bdrv_opt_mem_align(s->source->bs), static_cast<size_t>(nbytes))));
    ZovaIovec ziov(buffer.get(), static_cast<size_t>(nbytes));
    int ret = bdrv_co_preadv(s->source, offset, nbytes, &ziov, 0);
    if (ret < 0) {
        trace_block_copy_read_fail(s, offset, ret);
        *error_is_read = true;
        return ret;
    }
    ret = bdrv_co_pwritev(s->target, offset, nbytes, &ziov, s->write_flags);
    if (ret < 0) {
        trace_block_copy_write_fail(s, offset, ret);
        *error_is_read = false;
        return ret;
    }
    return 0;
}

int block_copy_task_entry(AioTask* aio_task) {
    auto* t = static_cast<BlockCopyTask*>(aio_task);
    BlockCopyState* s = t->s;
    bool error_is_read = false;
    BlockCopyMethod method = t->method;
    const int ret = block_copy_do_copy(s, t->req.offset, t->req.bytes, &method, &error_is_read);
    {
        LockGuard guard(s->lock);
        // Only a task that began with the current method changes it: the first working offload raises the
        // chunk size, the first failing one falls back, and zero writes tell nothing.
        if (s->method == t->method) {
            s->method = method;
        }
        if (ret < 0) {
            if (!t->call_state->ret) {
                t->call_state->ret = ret;
                t->call_state->error_is_read = error_is_read;
            }
        } else if (s->progress) {
            progress_work_done(s->progress, static_cast<uint64_t>(t->req.bytes));
        }
    }
    co_put_to_shres(s->mem.get(), static_cast<uint64_t>(t->req.bytes));
    LockGuard guard(s->lock);
    block_copy_task_end(t, ret);
    return ret;
}

int block_copy_block_status(BlockCopyState* s, int64_t offset, int64_t bytes, int64_t* pnum) {
    BlockNode* base = s->skip_unallocated ? bdrv_backing_chain_next(s->source->bs) : nullptr;
    int64_t num = 0;
    int ret = bdrv_block_status_above(s->source->bs, base, offset, bytes, &num, nullptr, nullptr);
    if (ret < 0 || num < s->cluster_size) {
        // Unknown: one cluster of data.
        num = s->cluster_size;
        ret = BDRV_BLOCK_ALLOCATED | BDRV_BLOCK_DATA;
    } else if (offset + num == s->len) {
        num = (num + s->cluster_size - 1) / s->cluster_size * s->cluster_size;
    } else {
        num = num / s->cluster_size * s->cluster_size;
    }
    *pnum = num;
    return ret;
}

/// 1 when dirty clusters were found, 0 when none, or the first error.
int block_copy_dirty_clusters(BlockCopyCallState* call_state) {
    BlockCopyState* s = call_state->s;
    int64_t offset = call_state->offset;
    int64_t bytes = call_state->bytes;
    int ret = 0;
    bool found_dirty = false;
    std::unique_ptr<AioTaskPool> aio;
    assert(bdrv_get_aio_context(s->source->bs) == bdrv_get_aio_context(s->target->bs));
    assert(offset % s->cluster_size == 0 && bytes % s->cluster_size == 0);

    while (bytes && aio_task_pool_get_status(aio.get()) == 0 && !call_state->cancelled.load()) {
        std::unique_ptr<BlockCopyTask> task;
        {
            LockGuard guard(s->lock);
            task = block_copy_task_create(s, call_state, offset, bytes);
        }
        if (!task) {
            trace_block_copy_skip_range(s, offset, bytes);
            break;
        }
        if (task->req.offset > offset) {
            trace_block_copy_skip_range(s, offset, task->req.offset - offset);
        }
        found_dirty = true;

        int64_t status_bytes = 0;
        ret = block_copy_block_status(s, task->req.offset, task->req.bytes, &status_bytes);
        assert(ret >= 0);
        {
            LockGuard guard(s->lock);
            block_copy_task_shrink(task.get(), std::min(status_bytes, task->req.bytes));
            if (s->skip_unallocated && !(ret & BDRV_BLOCK_ALLOCATED)) {
                block_copy_task_end(task.get(), 0);
                trace_block_copy_skip_range(s, task->req.offset, task->req.bytes);
                offset = task_end(task.get());
                bytes = call_state->offset + call_state->bytes - offset;
                continue;
            }
        }
        if (ret & BDRV_BLOCK_ZERO) {
            task->method = BLOCK_COPY_ZEROES;
        }
        ret = 0;
        if (!call_state->ignore_ratelimit) {
            const int64_t delay = ratelimit_calculate_delay(&s->rate_limit, 0);
            if (delay > 0) {
                {
                    LockGuard guard(s->lock);
                    block_copy_task_end(task.get(), -EAGAIN);
                }
                zova_co_sleep_timed(&call_state->sleep, ZovaClockType::Realtime, delay);
                continue;
            }
            ratelimit_calculate_delay(&s->rate_limit, static_cast<uint64_t>(task->req.bytes));
        }
        trace_block_copy_process(s, task->req.offset);
        co_get_from_shres(s->mem.get(), static_cast<uint64_t>(task->req.bytes));
        offset = task_end(task.get());
        bytes = call_state->offset + call_state->bytes - offset;
        if (!aio && bytes) {
            aio = aio_task_pool_new(call_state->max_workers);
        }
        task->func = block_copy_task_entry;
        if (!aio) {
            ret = block_copy_task_entry(task.get());
            break;
        }
        aio_task_pool_wait_free_slot(aio.get());
        if (aio_task_pool_get_status(aio.get()) < 0) {
            co_put_to_shres(s->mem.get(), static_cast<uint64_t>(task->req.bytes));
            LockGuard guard(s->lock);
            block_copy_task_end(task.get(), -ECANCELED);
            break;
        }
        aio_task_pool_run(aio.get(), std::move(task));
    }
    if (aio) {
        aio_task_pool_wait_idle(aio.get());
        // A task's error is never overwritten by a later success.
        ret = aio_task_pool_get_status(aio.get());
        aio.reset();
    }
    return ret < 0 ? ret : found_dirty;
}

int block_copy_common(BlockCopyCallState* call_state) {
    BlockCopyState* s = call_state->s;
    {
        LockGuard guard(s->lock);
        s->calls.push_front(call_state);
    }
    int ret = 0;
    for (;;) {
        ret = block_copy_dirty_clusters(call_state);
        if (ret < 0 || call_state->cancelled.load()) {
            break;
        }
        if (ret == 0) {
            LockGuard guard(s->lock);
            // Another call's task over this range may leave clusters dirty when it fails.
            if (reqlist_wait_conflict(&s->reqs, call_state->offset, call_state->bytes, &s->lock)) {
                continue;
            }
            int64_t dirty_start = 0;
            int64_t dirty_count = 0;
            if (bdrv_dirty_bitmap_next_dirty_area(s->copy_bitmap, call_state->offset,
                                                  call_state->offset + call_state->bytes, INT64_MAX, &dirty_start,
                                                  &dirty_count)) {
                continue;
            }
            break;
        }
    }
    // Unlinked before it is marked finished: taking the lock can yield, and the owner frees a finished
    // record. After the callback the record is no longer ours.
    {
        LockGuard guard(s->lock);
        s->calls.remove(call_state);
    }
    const Callback<void()> cb = call_state->cb;
    call_state->finished.store(true, std::memory_order_release);
    if (cb) {
        cb();
    }
    return ret;
}

int64_t block_copy_calculate_cluster_size(BlockNode* target, Error** errp) {
    const bool target_does_cow = bdrv_backing_chain_next(target) != nullptr;
    BlockDriverInfo bdi;
    const int ret = bdrv_get_info(target, &bdi);
    if (ret == -ENOTSUP && !target_does_cow) {
        warn_report_msg("The target block device doesn't provide information about the block size and it doesn't "
                        "have a backing file. The default block size of %u bytes is used. If the actual block size "
                        "of the target exceeds this default, the backup may be unusable",
                        static_cast<unsigned>(BLOCK_COPY_DEFAULT_CLUSTER));
        return BLOCK_COPY_DEFAULT_CLUSTER;
    }
    if (ret < 0 && !target_does_cow) {
        ErrorGuard guard(errp);
        error_set_errno_msg(errp, -ret,
                            "Couldn't determine the cluster size of the target image, which has no backing file");
        error_append_hint(errp, "Aborting, since this may create an unusable destination image\n");
        return ret;
    }
    if (ret < 0) {
        return BLOCK_COPY_DEFAULT_CLUSTER;
    }
    return std::max<int64_t>(BLOCK_COPY_DEFAULT_CLUSTER, bdi.cluster_size);
}

}  // namespace

BlockCopyState* block_copy_state_new(BdrvChild* source, BdrvChild* target, const BdrvDirtyBitmap* bitmap,
                                     Error** errp) {
    const int64_t cluster_size = block_copy_calculate_cluster_size(target->bs, errp);
    if (cluster_size < 0) {
        return nullptr;
    }
    // The bitmap has one bit per cluster; a size that is no power of two cannot be one.
    if (!std::has_single_bit(static_cast<uint64_t>(cluster_size))) {
        error_set_msg(errp, "Cluster size %ld of the target is not a power of two", cluster_size);
        return nullptr;
    }
    BdrvDirtyBitmap* copy_bitmap =
        bdrv_create_dirty_bitmap(source->bs, static_cast<uint32_t>(cluster_size), nullptr, errp);
    if (!copy_bitmap) {
        return nullptr;
    }
    bdrv_disable_dirty_bitmap(copy_bitmap);
    if (bitmap) {
        LocalError err;
        if (!bdrv_merge_dirty_bitmap(copy_bitmap, bitmap, nullptr, err.out())) {
            error_forward_prefixed(errp, err.release(), "Failed to merge bitmap '%s' to internal copy-bitmap: ",
                                   bdrv_dirty_bitmap_name(bitmap));
            bdrv_release_dirty_bitmap(copy_bitmap);
            return nullptr;
        }
    } else {
        bdrv_set_dirty_bitmap(copy_bitmap, 0, bdrv_dirty_bitmap_size(copy_bitmap));
    }

    auto* s = std::make_unique<BlockCopyState>().release();
    s->source = source;
    s->target = target;
    s->copy_bitmap = copy_bitmap;
    s->cluster_size = cluster_size;
    s->len = bdrv_dirty_bitmap_size(copy_bitmap);
    // Writes into the chain that holds the source must not overtake reads of the old data.
    s->write_flags = bdrv_chain_contains(target->bs, source->bs) ? BDRV_REQ_SERIALISING : 0;
    const uint32_t source_max = source->bs->bl.max_transfer;
    const uint32_t target_max = target->bs->bl.max_transfer;
    int64_t max_transfer = INT32_MAX;
    if (source_max && target_max) {
        max_transfer = std::min(source_max, target_max);
    } else if (source_max || target_max) {
        max_transfer = source_max ? source_max : target_max;
    }
    s->max_transfer = max_transfer / cluster_size * cluster_size;
    s->mem = std::make_unique<SharedResource>(
        std::max<uint64_t>(BLOCK_COPY_MEM_BUDGET, static_cast<uint64_t>(cluster_size)));
    block_copy_set_copy_opts(s, false, false);
    ratelimit_init(&s->rate_limit);
    return s;
}

void block_copy_state_free(BlockCopyState* s) {
    if (!s) {
        return;
    }
    bdrv_release_dirty_bitmap(s->copy_bitmap);
    std::unique_ptr<BlockCopyState> owner(s);
}

void block_copy_set_copy_opts(BlockCopyState* s, bool use_copy_range, bool compress) {
    s->write_flags = (s->write_flags & BDRV_REQ_SERIALISING) | (compress ? BDRV_REQ_COMPRESSED : 0);
    if (s->max_transfer < s->cluster_size || compress) {
        // Compressed writes are one cluster each, and never offloaded.
        s->method = BLOCK_COPY_RW_CLUSTER;
    } else {
        s->method = use_copy_range ? BLOCK_COPY_OFFLOAD_SMALL : BLOCK_COPY_RW;
    }
}

void block_copy_set_progress(BlockCopyState* s, ProgressMeter* pm) { s->progress = pm; }

void block_copy_set_speed(BlockCopyState* s, uint64_t speed) {
    ratelimit_set_speed(&s->rate_limit, speed, BLOCK_COPY_RATE_SLICE_NS);
}

void block_copy_set_skip_unallocated(BlockCopyState* s, bool skip) { s->skip_unallocated = skip; }

BdrvDirtyBitmap* block_copy_dirty_bitmap(BlockCopyState* s) { return s->copy_bitmap; }

int64_t block_copy_cluster_size(BlockCopyState* s) { return s->cluster_size; }

int block_copy(BlockCopyState* s, int64_t offset, int64_t bytes, bool ignore_ratelimit, uint64_t timeout_ns,
               Callback<void()> cb) {
    auto* call_state = std::make_unique<BlockCopyCallState>().release();
    call_state->s = s;
    call_state->offset = offset;
    call_state->bytes = bytes;
    call_state->ignore_ratelimit = ignore_ratelimit;
    call_state->max_workers = BLOCK_COPY_WORKERS;
    call_state->cb = cb;
    const int ret = zova_co_run_with_timeout([call_state] { block_copy_common(call_state); }, timeout_ns,
                                             [call_state] { std::unique_ptr<BlockCopyCallState> owner(call_state); });
    if (ret < 0) {
        assert(ret == -ETIMEDOUT);
        // The copy goes on; the cleanup above frees the record when it has finished.
        block_copy_call_cancel(call_state);
        return ret;
    }
    const int result = call_state->ret;
    // Finished in time, so the cleanup never runs: the record is ours.
    std::unique_ptr<BlockCopyCallState> owner(call_state);
    return result;
}

BlockCopyCallState* block_copy_async(BlockCopyState* s, int64_t offset, int64_t bytes, int max_workers,
                                     int64_t max_chunk, Callback<void()> cb) {
    auto* call_state = std::make_unique<BlockCopyCallState>().release();
    call_state->s = s;
    call_state->offset = offset;
    call_state->bytes = bytes;
    call_state->max_workers = max_workers;
    call_state->max_chunk = max_chunk;
    call_state->cb = cb;
    call_state->co = zova_coroutine_new([call_state] { block_copy_common(call_state); });
    zova_coroutine_run(call_state->co);
    return call_state;
}

bool block_copy_call_finished(BlockCopyCallState* call_state) {
    return call_state->finished.load(std::memory_order_acquire);
}

bool block_copy_call_succeeded(BlockCopyCallState* call_state) {
    return block_copy_call_finished(call_state) && !call_state->cancelled.load() && call_state->ret == 0;
}

bool block_copy_call_failed(BlockCopyCallState* call_state) {
    return block_copy_call_finished(call_state) && !call_state->cancelled.load() && call_state->ret < 0;
}

bool block_copy_call_cancelled(BlockCopyCallState* call_state) { return call_state->cancelled.load(); }

int block_copy_call_status(BlockCopyCallState* call_state, bool* error_is_read) {
    assert(call_state->finished.load(std::memory_order_acquire));
    if (error_is_read) {
        *error_is_read = call_state->error_is_read;
    }
    return call_state->ret;
}

void block_copy_call_cancel(BlockCopyCallState* call_state) {
    call_state->cancelled.store(true);
    block_copy_kick(call_state);
}

void block_copy_kick(BlockCopyCallState* call_state) { zova_co_sleep_wake(&call_state->sleep); }

void block_copy_call_free(BlockCopyCallState* call_state) {
    if (!call_state) {
        return;
    }
    assert(call_state->finished.load());
    std::unique_ptr<BlockCopyCallState> owner(call_state);
}

void block_copy_reset(BlockCopyState* s, int64_t offset, int64_t bytes) {
    LockGuard guard(s->lock);
    bdrv_reset_dirty_bitmap(s->copy_bitmap, offset, bytes);
    progress_set_remaining_of(s);
}

int block_copy_clear_unallocated(BlockCopyState* s, int64_t offset, int64_t* count) {
    BlockNode* bs = s->source->bs;
    int64_t bytes = 0;
    int ret = 0;
    assert(offset % s->cluster_size == 0);
    for (;;) {
        int64_t n = 0;
        ret = bdrv_is_allocated(bs, offset + bytes, s->len - offset - bytes, &n);
        if (ret < 0) {
            return ret;
        }
        bytes += n;
        if (ret || n == 0) {
            bytes = (bytes + s->cluster_size - 1) / s->cluster_size * s->cluster_size;
            break;
        }
        if (bytes >= s->cluster_size) {
            bytes = bytes / s->cluster_size * s->cluster_size;
            break;
        }
    }
    *count = bytes;
    if (!ret) {
        block_copy_reset(s, offset, bytes);
    }
    return ret ? 1 : 0;
}

}  // namespace zova
