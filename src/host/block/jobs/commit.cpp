// The commit job, which copies the middle of a backing chain into the node below it and then drops the
// middle from the chain; and the commit of a node into its backing file that runs without a job.

#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/async/big_lock.h"
#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/jobs/block_jobs.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(commit_start, "base %p top %p s %p");
ZOVA_TRACE_EVENT(commit_one_iteration, "s %p offset %ld len %ld ret %d");

/// The job copies in steps of this much, the job-less commit in steps of twice as much.
constexpr int64_t COMMIT_BUFFER_SIZE = 512 * 1024;
constexpr int64_t COMMIT_BUF_SIZE = 2048 * BDRV_SECTOR_SIZE;

struct CommitBlockJob : BlockJob {
    BlockNode* commit_top_bs = nullptr;
    BlockBackend* top = nullptr;
    BlockBackend* base = nullptr;
    BlockNode* base_bs = nullptr;
    BlockNode* base_overlay = nullptr;
    BlockdevOnError on_error = BLOCKDEV_ON_ERROR_REPORT;
    bool base_read_only = false;
    bool chain_frozen = false;
    std::optional<std::string> backing_file_str;
};

// The filter above the top node. It takes nothing, so that the job may change the chain below it.

int commit_top_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return bdrv_co_preadv(bs->backing, offset, bytes, ziov, flags);
}

void commit_top_refresh_filename(BlockNode* bs) {
    if (bs->backing) {
        bs->exact_filename = bs->backing->bs->filename;
    }
}

void commit_top_child_perm(BlockNode*, BdrvChild*, unsigned, BlockReopenQueue*, uint64_t, uint64_t, uint64_t* nperm,
                           uint64_t* nshared) {
    *nperm = 0;
    *nshared = BLK_PERM_ALL;
}

/// Not registered: only commits make nodes of it.
const BlockDriver bdrv_commit_top{
    .format_name = "commit_top",
    .is_filter = true,
    .filtered_child_is_backing = true,
    .bdrv_refresh_filename = commit_top_refresh_filename,
    .bdrv_child_perm = commit_top_child_perm,
    .bdrv_co_preadv = commit_top_preadv,
};

int commit_run(CommitBlockJob* s, Error**) {
    const int64_t len = blk_getlength(s->top);
    if (len < 0) {
        return static_cast<int>(len);
    }
    job_progress_set_remaining(s, static_cast<uint64_t>(len));
    const int64_t base_len = blk_getlength(s->base);
    if (base_len < 0) {
        return static_cast<int>(base_len);
    }
    if (base_len < len) {
        const int ret = blk_co_truncate(s->base, len, false, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
        if (ret < 0) {
            return ret;
        }
    }
    AlignedBuffer buf(static_cast<uint8_t*>(blk_blockalign_try(s->top, COMMIT_BUFFER_SIZE)));
    if (!buf) {
        return -ENOMEM;
    }
    int64_t delay_ns = 0;
    int64_t n = 0;
    for (int64_t offset = 0; offset < len; offset += n) {
        bool error_in_source = true;
        // Parked here while the job is paused.
        job_sleep_ns(s, delay_ns);
        if (job_is_cancelled(s)) {
            break;
        }
        int ret = bdrv_is_allocated_above(blk_root_bs(s->top), s->base_overlay, true, offset, COMMIT_BUFFER_SIZE, &n);
        const bool copy = ret > 0;
        trace_commit_one_iteration(s, offset, n, ret);
        if (copy) {
            ret = blk_co_pread(s->top, offset, n, buf.get(), 0);
            if (ret >= 0) {
                ret = blk_co_pwrite(s->base, offset, n, buf.get(), 0);
                if (ret < 0) {
                    error_in_source = false;
                }
            }
        }
        if (ret < 0) {
            const BlockErrorAction action = block_job_error_action(s, s->on_error, error_in_source, -ret);
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                return ret;
            }
            // The same range again, after the pause that "stop" asked for.
            n = 0;
            continue;
        }
        job_progress_update(s, static_cast<uint64_t>(n));
        delay_ns = copy ? block_job_ratelimit_delay(s, static_cast<uint64_t>(n)) : 0;
    }
    return 0;
}

int commit_prepare(CommitBlockJob* s) {
    bdrv_unfreeze_backing_chain(s->commit_top_bs, s->base_bs);
    s->chain_frozen = false;
    // The base backend still takes write and resize, which the overlay's new backing edge must not meet.
    blk_unref(s->base);
    s->base = nullptr;
    return bdrv_drop_intermediate(s->commit_top_bs, s->base_bs,
                                  s->backing_file_str ? s->backing_file_str->c_str() : nullptr);
}

void commit_abort(CommitBlockJob* s) {
    if (s->chain_frozen) {
        bdrv_unfreeze_backing_chain(s->commit_top_bs, s->base_bs);
        s->chain_frozen = false;
    }
    BlockNode* top_bs = blk_root_bs(s->top);
    bdrv_ref(top_bs);
    bdrv_ref(s->commit_top_bs);
    if (s->base) {
        blk_unref(s->base);
        s->base = nullptr;
    }
    // Without the job's permissions in the way the filter can go; what was written to the base stays.
    block_job_remove_all_bdrv(s);
    bdrv_drop_filter(s->commit_top_bs, &error_abort);
    bdrv_unref(s->commit_top_bs);
    bdrv_unref(top_bs);
}

void commit_clean(CommitBlockJob* s) {
    if (s->base_read_only) {
        bdrv_reopen_set_read_only(s->base_bs, true, nullptr);
    }
    s->backing_file_str.reset();
    blk_unref(s->top);
    s->top = nullptr;
}

constexpr BlockJobDriver commit_job_driver{
    .job_driver =
        {
            .instance_size = sizeof(CommitBlockJob),
            .instance_new = job_instance_new<CommitBlockJob>,
            .instance_delete = job_instance_delete<CommitBlockJob>,
            .job_type = JOB_TYPE_COMMIT,
            .run = hook<commit_run>,
            .user_resume = block_job_user_resume,
            .prepare = hook<commit_prepare>,
            .abort = hook<commit_abort>,
            .clean = hook<commit_clean>,
            .free = block_job_free,
        },
};

}  // namespace

void commit_start(const char* job_id, BlockNode* bs, BlockNode* base, BlockNode* top, int creation_flags, int64_t speed,
                  BlockdevOnError on_error, const char* backing_file_str, const char* filter_node_name, Error** errp) {
    assert(zova_in_main_thread());
    assert(top != bs);
    if (bdrv_skip_filters(top) == bdrv_skip_filters(base)) {
        error_set_msg(errp, "Invalid files for merge: top and base are the same");
        return;
    }
    const int64_t base_size = bdrv_getlength(base);
    if (base_size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-base_size), "Could not inquire base image size");
        return;
    }
    const int64_t top_size = bdrv_getlength(top);
    if (top_size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-top_size), "Could not inquire top image size");
        return;
    }
    uint64_t base_perms = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
    if (base_size < top_size) {
        base_perms |= BLK_PERM_RESIZE;
    }

    BlockJob* job =
        block_job_create(job_id, &commit_job_driver, nullptr, bs, 0, BLK_PERM_ALL, speed, creation_flags, {}, errp);
    if (!job) {
        return;
    }
    auto* s = static_cast<CommitBlockJob*>(job);
    BlockNode* commit_top_bs = nullptr;
    const auto fail = [&] {
        if (s->chain_frozen) {
            bdrv_unfreeze_backing_chain(commit_top_bs, base);
        }
        if (s->base) {
            blk_unref(s->base);
        }
        if (s->top) {
            blk_unref(s->top);
        }
        if (s->base_read_only) {
            bdrv_reopen_set_read_only(base, true, nullptr);
        }
        job_early_fail(s);
        // Only now that the job's permissions are gone can the filter make way again.
        if (commit_top_bs) {
            bdrv_drop_filter(commit_top_bs, &error_abort);
        }
    };

    s->base_read_only = bdrv_is_read_only(base);
    if (s->base_read_only && bdrv_reopen_set_read_only(base, false, errp) < 0) {
        s->base_read_only = false;
        fail();
        return;
    }

    commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, filter_node_name, 0, errp);
    if (!commit_top_bs) {
        fail();
        return;
    }
    if (!filter_node_name) {
        commit_top_bs->implicit = true;
    }
    // Nobody may freeze the edges to it: the commit moves them at its end.
    commit_top_bs->freeze_forbidden = true;
    commit_top_bs->total_sectors = top->total_sectors;
    const int appended = bdrv_append(commit_top_bs, top, errp);
    // Its new parents hold it now, or it goes.
    bdrv_unref(commit_top_bs);
    if (appended < 0) {
        commit_top_bs = nullptr;
        fail();
        return;
    }
    s->commit_top_bs = commit_top_bs;

    s->base_overlay = bdrv_find_overlay(top, base);
    assert(s->base_overlay);
    BlockNode* filtered_base = bdrv_filter_or_cow_bs(s->base_overlay);
    assert(bdrv_skip_filters(filtered_base) == bdrv_skip_filters(base));

    // The nodes in between hold data the job copies: others may write them only without changing what they
    // read, and only the filters on the base, at the bottom, may be read consistently.
    uint64_t iter_shared_perms = BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE;
    for (BlockNode* iter = top; iter != base; iter = bdrv_filter_or_cow_bs(iter)) {
        if (iter == filtered_base) {
            iter_shared_perms |= BLK_PERM_CONSISTENT_READ;
        }
        if (block_job_add_bdrv(s, "intermediate node", iter, 0, iter_shared_perms, errp) < 0) {
            fail();
            return;
        }
    }
    if (bdrv_freeze_backing_chain(commit_top_bs, base, errp) < 0) {
        fail();
        return;
    }
    s->chain_frozen = true;
    if (block_job_add_bdrv(s, "base", base, 0, BLK_PERM_ALL, errp) < 0) {
        fail();
        return;
    }

    s->base = blk_new(s->aio_context, base_perms, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED);
    if (blk_insert_bs(s->base, base, errp) < 0) {
        fail();
        return;
    }
    blk_set_no_request_queuing(s->base, true);
    s->base_bs = base;

    // Reading the top through this backend follows the filter's chain.
    s->top = blk_new(s->aio_context, 0, BLK_PERM_ALL);
    if (blk_insert_bs(s->top, top, errp) < 0) {
        fail();
        return;
    }
    blk_set_no_request_queuing(s->top, true);

    if (backing_file_str) {
        s->backing_file_str = backing_file_str;
    }
    s->on_error = on_error;
    trace_commit_start(base, top, s);
    job_start(s);
}

int bdrv_commit(BlockNode* bs) {
    assert(zova_in_main_thread());
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    BdrvChild* cow = bdrv_cow_child(bs);
    BlockNode* backing_file_bs = cow ? cow->bs : nullptr;
    if (!backing_file_bs) {
        return -ENOTSUP;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, nullptr) ||
        bdrv_op_is_blocked(backing_file_bs, BLOCK_OP_TYPE_COMMIT_TARGET, nullptr)) {
        return -EBUSY;
    }
    bdrv_ref(backing_file_bs);
    const bool ro = bdrv_is_read_only(backing_file_bs);
    if (ro && bdrv_reopen_set_read_only(backing_file_bs, false, nullptr) < 0) {
        bdrv_unref(backing_file_bs);
        return -EACCES;
    }
    AioContext* ctx = bdrv_get_aio_context(bs);
    // Emptying the image needs write-unchanged on it.
    BlockBackend* src = blk_new(ctx, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, BLK_PERM_ALL);
    BlockBackend* backing = blk_new(ctx, BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL);
    BlockNode* commit_top_bs = nullptr;

    const auto commit = [&]() -> int {
        LocalError err;
        int ret = blk_insert_bs(src, bs, err.out());
        if (ret < 0) {
            err.report();
            return ret;
        }
        // A filter between the node and its backing node lets the backing backend write there.
        commit_top_bs = bdrv_new_open_driver(&bdrv_commit_top, nullptr, BDRV_O_RDWR, err.out());
        if (!commit_top_bs) {
            err.report();
            return -EINVAL;
        }
        bdrv_set_backing_hd(commit_top_bs, backing_file_bs, &error_abort);
        bdrv_set_backing_hd(bs, commit_top_bs, &error_abort);
        ret = blk_insert_bs(backing, backing_file_bs, err.out());
        if (ret < 0) {
            err.report();
            return ret;
        }
        const int64_t length = blk_getlength(src);
        if (length < 0) {
            return static_cast<int>(length);
        }
        const int64_t backing_length = blk_getlength(backing);
        if (backing_length < 0) {
            return static_cast<int>(backing_length);
        }
        if (length > backing_length) {
            ret = blk_truncate(backing, length, false, PreallocMode::PREALLOC_MODE_OFF, 0, err.out());
            if (ret < 0) {
                err.report();
                return ret;
            }
        }
        AlignedBuffer buf(static_cast<uint8_t*>(blk_blockalign_try(src, COMMIT_BUF_SIZE)));
        if (!buf) {
            return -ENOMEM;
        }
        int64_t n = 0;
        for (int64_t offset = 0; offset < length; offset += n) {
            ret = bdrv_is_allocated(bs, offset, COMMIT_BUF_SIZE, &n);
            if (ret < 0) {
                return ret;
            }
            if (ret) {
                ret = blk_pread(src, offset, n, buf.get(), 0);
                if (ret < 0) {
                    return ret;
                }
                ret = blk_pwrite(backing, offset, n, buf.get(), 0);
                if (ret < 0) {
                    return ret;
                }
            }
        }
        // The data must be safe in the backing file before the node lets go of it.
        ret = blk_flush(backing);
        if (ret < 0) {
            return ret;
        }
        ret = blk_make_empty(src, nullptr);
        if (ret < 0 && ret != -ENOTSUP) {
            return ret;
        }
        return blk_flush(src);
    };
    const int ret = commit();

    blk_unref(backing);
    BdrvChild* now = bdrv_cow_child(bs);
    if (!now || now->bs != backing_file_bs) {
        bdrv_set_backing_hd(bs, backing_file_bs, &error_abort);
    }
    if (commit_top_bs) {
        bdrv_unref(commit_top_bs);
    }
    blk_unref(src);
    if (ro) {
        bdrv_reopen_set_read_only(backing_file_bs, true, nullptr);
    }
    bdrv_unref(backing_file_bs);
    return ret;
}

}  // namespace zova
