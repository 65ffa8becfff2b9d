// The stream job: pulls into a node what its backing chain holds down to a base, through a copy-on-read
// filter, and then makes the base the node's backing node.

#include <cassert>
#include <cerrno>

#include "base/async/big_lock.h"
#include "base/trace/trace.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/filters/copy_on_read.h"
#include "host/block/jobs/block_jobs.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(stream_start, "bs %p base %p s %p");
ZOVA_TRACE_EVENT(stream_one_iteration, "s %p offset %ld bytes %ld is_allocated %d");

/// Streaming proceeds in steps of at most this much.
constexpr int64_t STREAM_CHUNK = 512 * 1024;

struct StreamBlockJob : BlockJob {
    BlockBackend* blk = nullptr;
    BlockNode* base_overlay = nullptr;
    BlockNode* above_base = nullptr;
    BlockNode* cor_filter_bs = nullptr;
    BlockNode* target_bs = nullptr;
    BlockdevOnError on_error = BLOCKDEV_ON_ERROR_REPORT;
    std::optional<std::string> backing_file_str;
    bool bs_read_only = false;
};

int stream_populate(BlockBackend* blk, int64_t offset, int64_t bytes) {
    // The filter copies what it reads; a prefetch returns none of it.
    return blk_co_preadv(blk, offset, bytes, nullptr, BDRV_REQ_PREFETCH);
}

int stream_prepare(StreamBlockJob* s) {
    BlockNode* unfiltered_bs = bdrv_skip_filters(s->target_bs);
    // The filter holds the chain frozen; the link can move only without it.
    cor_filter_drop(s->cor_filter_bs);
    s->cor_filter_bs = nullptr;

    BdrvSubtreeDrainedGuard drained(s->above_base);
    BlockNode* base = bdrv_filter_or_cow_bs(s->above_base);
    if (base) {
        bdrv_ref(base);
    }
    BlockNode* unfiltered_base = base ? bdrv_skip_filters(base) : nullptr;
    int ret = 0;
    if (bdrv_cow_child(unfiltered_bs)) {
        const char* base_id = nullptr;
        const char* base_fmt = nullptr;
        if (unfiltered_base) {
            base_id = s->backing_file_str ? s->backing_file_str->c_str() : unfiltered_base->filename.c_str();
            if (unfiltered_base->drv) {
                base_fmt = unfiltered_base->drv->format_name;
            }
        }
        LocalError err;
        if (bdrv_set_backing_hd(unfiltered_bs, base, err.out()) < 0) {
            err.report();
            ret = -EPERM;
        } else {
            ret = bdrv_change_backing_file(unfiltered_bs, base_id, base_fmt, false);
        }
    }
    if (base) {
        bdrv_unref(base);
    }
    return ret;
}

void stream_clean(StreamBlockJob* s) {
    if (s->cor_filter_bs) {
        cor_filter_drop(s->cor_filter_bs);
        s->cor_filter_bs = nullptr;
    }
    blk_unref(s->blk);
    s->blk = nullptr;
    if (s->bs_read_only) {
        bdrv_reopen_set_read_only(s->target_bs, true, nullptr);
    }
    s->backing_file_str.reset();
    // A job that stays until it is dismissed must not keep the dropped filter, which has no child any more.
    block_job_remove_all_bdrv(s);
}

int stream_run(StreamBlockJob* s, Error**) {
    BlockNode* unfiltered_bs = bdrv_skip_filters(s->target_bs);
    if (unfiltered_bs == s->base_overlay) {
        // Nothing lies between.
        return 0;
    }
    const int64_t len = bdrv_getlength(s->target_bs);
    if (len < 0) {
        return static_cast<int>(len);
    }
    job_progress_set_remaining(s, static_cast<uint64_t>(len));
    int error = 0;
    int64_t delay_ns = 0;
    int64_t n = 0;
    for (int64_t offset = 0; offset < len; offset += n) {
        bool copy = false;
        // Parked here while the job is paused.
        job_sleep_ns(s, delay_ns);
        if (job_is_cancelled(s)) {
            break;
        }
        int ret = bdrv_is_allocated(unfiltered_bs, offset, STREAM_CHUNK, &n);
        if (ret == 1) {
            // The node has it already.
            ret = 0;
        } else if (ret >= 0) {
            BdrvChild* backing = bdrv_cow_child(unfiltered_bs);
            ret = backing ? bdrv_is_allocated_above(backing->bs, s->base_overlay, true, offset, n, &n) : 0;
            // Past the end of the backing file nothing is copied.
            if (ret == 0 && n == 0) {
                n = len - offset;
            }
            copy = ret > 0;
        }
        trace_stream_one_iteration(s, offset, n, ret);
        if (copy) {
            ret = stream_populate(s->blk, offset, n);
        }
        if (ret < 0) {
            const BlockErrorAction action = block_job_error_action(s, s->on_error, true, -ret);
            if (action == BLOCK_ERROR_ACTION_STOP) {
                n = 0;
                continue;
            }
            // Even an ignored error fails the job, so that the backing link stays.
            if (error == 0) {
                error = ret;
            }
            if (action == BLOCK_ERROR_ACTION_REPORT) {
                break;
            }
        }
        job_progress_update(s, static_cast<uint64_t>(n));
        delay_ns = copy ? block_job_ratelimit_delay(s, static_cast<uint64_t>(n)) : 0;
    }
    return error;
}

constexpr BlockJobDriver stream_job_driver{
    .job_driver =
        {
            .instance_size = sizeof(StreamBlockJob),
            .instance_new = job_instance_new<StreamBlockJob>,
            .instance_delete = job_instance_delete<StreamBlockJob>,
            .job_type = JOB_TYPE_STREAM,
            .run = hook<stream_run>,
            .user_resume = block_job_user_resume,
            .prepare = hook<stream_prepare>,
            .clean = hook<stream_clean>,
            .free = block_job_free,
        },
};

}  // namespace

void stream_start(const char* job_id, BlockNode* bs, BlockNode* base, const char* backing_file_str, BlockNode* bottom,
                  int creation_flags, int64_t speed, BlockdevOnError on_error, const char* filter_node_name,
                  Error** errp) {
    assert(zova_in_main_thread());
    assert(!(base && bottom));
    assert(!(backing_file_str && bottom));
    BlockNode* base_overlay;
    BlockNode* above_base;
    if (bottom) {
        // Callers check this: a filter as the lowest node copied would make no sense.
        assert(!bottom->drv->is_filter);
        base_overlay = above_base = bottom;
    } else {
        base_overlay = bdrv_find_overlay(bs, base);
        if (!base_overlay) {
            error_set_msg(errp, "'%s' is not in the backing chain of '%s'", base ? base->node_name.c_str() : "",
                          bs->node_name.c_str());
            return;
        }
        // Filters on the base belong to the part that stays.
        above_base = base_overlay;
        if (bdrv_cow_bs(above_base) != base) {
            above_base = bdrv_cow_bs(above_base);
            while (bdrv_filter_bs(above_base) != base) {
                above_base = bdrv_filter_bs(above_base);
            }
        }
    }

    bool bs_read_only = bdrv_is_read_only(bs);
    if (bs_read_only) {
        // The data must go into it, for the time the job runs.
        if (bdrv_freeze_backing_chain(bs, above_base, errp) < 0) {
            return;
        }
        const int ret = bdrv_reopen_set_read_only(bs, false, errp);
        bdrv_unfreeze_backing_chain(bs, above_base);
        if (ret < 0) {
            return;
        }
    }

    BlockNode* cor_filter_bs = nullptr;
    StreamBlockJob* s = nullptr;
    const auto fail = [&] {
        if (s) {
            job_early_fail(s);
        }
        if (cor_filter_bs) {
            cor_filter_drop(cor_filter_bs);
        }
        if (bs_read_only) {
            bdrv_reopen_set_read_only(bs, true, nullptr);
        }
    };

    Ref<ZDict> opts = zdict_create();
    zdict_put_string(opts.get(), "driver", "copy-on-read");
    zdict_put_string(opts.get(), "file", bs->node_name);
    // Only what comes from above the base is copied.
    zdict_put_string(opts.get(), "bottom", base_overlay->node_name);
    if (filter_node_name) {
        zdict_put_string(opts.get(), "node-name", filter_node_name);
    }
    cor_filter_bs = bdrv_insert_node(bs, std::move(opts), BDRV_O_RDWR, errp);
    if (!cor_filter_bs) {
        fail();
        return;
    }
    if (!filter_node_name) {
        cor_filter_bs->implicit = true;
    }

    BlockJob* job = block_job_create(job_id, &stream_job_driver, nullptr, cor_filter_bs, 0, BLK_PERM_ALL, speed,
                                     creation_flags, {}, errp);
    if (!job) {
        fail();
        return;
    }
    s = static_cast<StreamBlockJob*>(job);

    s->blk = blk_new_with_bs(cor_filter_bs, BLK_PERM_CONSISTENT_READ,
                             BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE, errp);
    if (!s->blk) {
        fail();
        return;
    }
    // The job is busy until its next pause point, so requests held back by a drain could hang it.
    blk_set_no_request_queuing(s->blk, true);
    blk_permit_aio_context_change(s->blk);

    // The node's length is read once, at the start, so it must not change meanwhile.
    if (block_job_add_bdrv(s, "active node", bs, 0,
                           BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE, errp) < 0) {
        fail();
        return;
    }
    // Each block is read once, so the nodes in between must keep what they hold.
    BlockNode* end = bdrv_filter_or_cow_bs(above_base);
    for (BlockNode* iter = bdrv_filter_or_cow_bs(bs); iter != end; iter = bdrv_filter_or_cow_bs(iter)) {
        if (block_job_add_bdrv(s, "intermediate node", iter, 0, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED,
                               errp) < 0) {
            fail();
            return;
        }
    }

    s->base_overlay = base_overlay;
    s->above_base = above_base;
    s->cor_filter_bs = cor_filter_bs;
    s->target_bs = bs;
    s->on_error = on_error;
    if (backing_file_str) {
        s->backing_file_str = backing_file_str;
    }
    s->bs_read_only = bs_read_only;
    trace_stream_start(bs, base, s);
    job_start(s);
}

}  // namespace zova
