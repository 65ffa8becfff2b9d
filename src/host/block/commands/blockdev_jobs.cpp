// The monitor's commands that start block jobs on the graph: block-stream and block-commit. They check
// their arguments and nodes and hand over to the jobs' start functions.

#include <cassert>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/trace/trace.h"
#include "host/block/commands/blockdev.h"
#include "host/block/jobs/block_jobs.h"
#include "host/block/jobs/mirror.h"
#include "schema/block_core.h"

namespace zova {
namespace {

// Checks monitor requests for a stream or commit job and turns them into calls of the jobs' start
// functions. Both commands must run on the main thread. They look up the starting node, take its
// AioContext and keep it until they return, then resolve the other names within that node's chain.
// A walk along the chain for operation blockers comes next, so a refused request stops before a
// job is started. Absent options become flags, null strings or defaults on the way.
ZOVA_TRACE_EVENT(zmp_block_stream, "bs %p");

// A flag is set only by an explicit false; absent and true both leave it clear. With auto_finalize
// false and auto_dismiss absent, the result is JOB_FLAG_MANUAL_FINALIZE alone.
int job_flags(std::optional<bool> auto_finalize, std::optional<bool> auto_dismiss) {
    int flags = 0;
    if (auto_finalize && !*auto_finalize) {
        flags |= JOB_FLAG_MANUAL_FINALIZE;
    }
    if (auto_dismiss && !*auto_dismiss) {
        flags |= JOB_FLAG_MANUAL_DISMISS;
    }
    return flags;
}

// The pointer refers to the string inside the optional, so it is good only while that string
// lives. An empty string still gives a non-null pointer, distinct from an absent one.
const char* opt_cstr(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

}  // namespace

// base, base_node and bottom are three ways to say where the stream stops, so each pair of them is
// refused. With none of them, the stream covers the whole chain.
void zmp_block_stream(const BlockStreamArgs& args, Error** errp) {
    assert(zova_in_main_thread());
    if (args.base && args.base_node) {
        error_set_msg(errp, "'base' and 'base-node' cannot be specified at the same time");
        return;
    }
    if (args.base && args.bottom) {
        error_set_msg(errp, "'base' and 'bottom' cannot be specified at the same time");
        return;
    }
    if (args.bottom && args.base_node) {
        error_set_msg(errp, "'bottom' and 'base-node' cannot be specified at the same time");
        return;
    }
    BlockNode* bs = bdrv_lookup_bs(args.device.c_str(), args.device.c_str(), errp);
    if (!bs) {
        return;
    }
    AioContextGuard guard(bdrv_get_aio_context(bs));
    BlockNode* base_bs = nullptr;
    BlockNode* bottom_bs = nullptr;
    if (args.base) {
        base_bs = bdrv_find_backing_image(bs, args.base->c_str());
        if (!base_bs) {
            error_set_msg(errp, "Can't find '%s' in the backing chain", args.base->c_str());
            return;
        }
        // The guard covers just the context of bs, so another node of the job has to share it.
        assert(bdrv_get_aio_context(base_bs) == bdrv_get_aio_context(bs));
    }
    if (args.base_node) {
        base_bs = bdrv_lookup_bs(nullptr, args.base_node->c_str(), errp);
        if (!base_bs) {
            return;
        }
        // A base equal to bs would leave nothing between the two to stream, so it is refused along
        // with nodes outside the chain.
        if (bs == base_bs || !bdrv_chain_contains(bs, base_bs)) {
            error_set_msg(errp, "Node '%s' is not a backing image of '%s'", args.base_node->c_str(),
                          args.device.c_str());
            return;
        }
        assert(bdrv_get_aio_context(base_bs) == bdrv_get_aio_context(bs));
        bdrv_refresh_filename(base_bs);
    }
    if (args.bottom) {
        bottom_bs = bdrv_lookup_bs(nullptr, args.bottom->c_str(), errp);
        if (!bottom_bs) {
            return;
        }
        if (!bottom_bs->drv) {
            error_set_msg(errp, "Node '%s' is not open", args.bottom->c_str());
            return;
        }
        if (bottom_bs->drv->is_filter) {
            error_set_msg(errp, "Node '%s' is a filter, use a non-filter node as 'bottom'", args.bottom->c_str());
            return;
        }
        if (!bdrv_chain_contains(bs, bottom_bs)) {
            error_set_msg(errp, "Node '%s' is not in a chain starting from '%s'", args.bottom->c_str(),
                          args.device.c_str());
            return;
        }
        assert(bdrv_get_aio_context(bottom_bs) == bdrv_get_aio_context(bs));
    }
    // Every node that the stream reads from must allow it.
    BlockNode* end = bottom_bs ? bdrv_filter_or_cow_bs(bottom_bs) : base_bs;
    // The base is left out of this walk, but the bottom is part of it. In a chain A, B, C, D with
    // bs = A, base C checks A and B, while bottom C makes D the end and checks A, B and C.
    for (BlockNode* iter = bs; iter && iter != end; iter = bdrv_filter_or_cow_bs(iter)) {
        if (bdrv_op_is_blocked(iter, BLOCK_OP_TYPE_STREAM, errp)) {
            return;
        }
    }
    // base_bs is null with 'bottom' as well, so a backing file name is accepted only together with
    // 'base' or 'base-node'.
    if (!base_bs && args.backing_file) {
        error_set_msg(errp, "backing file specified, but streaming the entire chain");
        return;
    }
    // A local error shows whether the start failed even if errp is null, so the trace event marks
    // started jobs only.
    LocalError err;
    stream_start(opt_cstr(args.job_id), bs, base_bs, opt_cstr(args.backing_file), bottom_bs,
                 job_flags(args.auto_finalize, args.auto_dismiss), args.speed.value_or(0),
                 args.on_error.value_or(BLOCKDEV_ON_ERROR_REPORT), opt_cstr(args.filter_node_name), err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    trace_zmp_block_stream(bs);
}

void zmp_block_commit(const BlockCommitArgs& args, Error** errp) {
    assert(zova_in_main_thread());
    LocalError err;
    // The error is kept aside so that it can be replaced: if no node has this name, the caller
    // gets the DeviceNotFound class, otherwise the reason why the existing node was refused.
    BlockNode* bs = zmp_get_root_bs(args.device.c_str(), err.out());
    if (!bs) {
        if (!bdrv_lookup_bs(args.device.c_str(), args.device.c_str(), nullptr)) {
            error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", args.device.c_str());
        } else {
            err.forward(errp);
        }
        return;
    }
    AioContextGuard guard(bdrv_get_aio_context(bs));
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_COMMIT_SOURCE, errp)) {
        return;
    }

    BlockNode* top_bs = nullptr;
    if (args.top_node && args.top) {
        error_set_msg(errp, "'top-node' and 'top' are mutually exclusive");
        return;
    } else if (args.top_node) {
        top_bs = bdrv_lookup_bs(nullptr, args.top_node->c_str(), errp);
        if (!top_bs) {
            return;
        }
        if (!bdrv_chain_contains(bs, top_bs)) {
            error_set_msg(errp, "'%s' is not in this backing file chain", args.top_node->c_str());
            return;
        }
    } else if (args.top) {
        // The active layer is not in its own chain of backing files.
        top_bs = bs->filename == *args.top ? bs : bdrv_find_backing_image(bs, args.top->c_str());
        if (!top_bs) {
            error_set_msg(errp, "Top image file %s not found", args.top->c_str());
            return;
        }
    } else {
        top_bs = bs;
    }
    assert(bdrv_get_aio_context(top_bs) == bdrv_get_aio_context(bs));

    BlockNode* base_bs = nullptr;
    if (args.base_node && args.base) {
        error_set_msg(errp, "'base-node' and 'base' are mutually exclusive");
        return;
    } else if (args.base_node) {
        base_bs = bdrv_lookup_bs(nullptr, args.base_node->c_str(), errp);
        if (!base_bs) {
            return;
        }
        if (!bdrv_chain_contains(top_bs, base_bs)) {
            error_set_msg(errp, "'%s' is not in this backing file chain", args.base_node->c_str());
            return;
        }
    } else if (args.base) {
        base_bs = bdrv_find_backing_image(top_bs, args.base->c_str());
        if (!base_bs) {
            error_set_msg(errp, "Can't find '%s' in the backing chain", args.base->c_str());
            return;
        }
    } else {
        base_bs = bdrv_find_base(top_bs);
        if (!base_bs) {
            error_set_msg(errp, "There is no backimg image");
            return;
        }
    }
    assert(bdrv_get_aio_context(base_bs) == bdrv_get_aio_context(bs));

    // The base itself is written to as well.
    BlockNode* end = bdrv_filter_or_cow_bs(base_bs);
    // In a chain A, B, C, D with top B and base C, end is D, so B and C are checked.
    for (BlockNode* iter = top_bs; iter && iter != end; iter = bdrv_filter_or_cow_bs(iter)) {
        if (bdrv_op_is_blocked(iter, BLOCK_OP_TYPE_COMMIT_TARGET, errp)) {
            return;
        }
    }
    if (top_bs == base_bs) {
        error_set_msg(errp, "cannot commit an image into itself");
        return;
    }

    const int flags = job_flags(args.auto_finalize, args.auto_dismiss);
    const int64_t speed = args.speed.value_or(0);
    const BlockdevOnError on_error = args.on_error.value_or(BLOCKDEV_ON_ERROR_REPORT);
    uint64_t top_perm = 0;
    uint64_t top_shared = 0;
    bdrv_get_cumulative_perm(top_bs, &top_perm, &top_shared);
    // Filters are skipped on both sides, so top still counts as the active layer if only filters
    // lie between it and bs.
    const bool is_active = bdrv_skip_filters(top_bs) == bdrv_skip_filters(bs);
    // A writer on top sends even an inner layer through commit_active_start, since its data can
    // change while it is being copied.
    if ((top_perm & BLK_PERM_WRITE) || is_active) {
        // commit_active_start is given no backing file name, so one in the request is refused
        // rather than silently dropped.
        if (args.backing_file) {
            error_set_msg(errp, is_active ? "'backing-file' specified, but 'top' is the active layer"
                                          : "'backing-file' specified, but 'top' has a writer on it");
            return;
        }
        // The active layer goes by mirroring, which ends when the user completes it.
        const char* job_id = args.job_id ? args.job_id->c_str() : bdrv_get_device_name(bs);
        commit_active_start(job_id, top_bs, base_bs, flags, speed, on_error, opt_cstr(args.filter_node_name), {}, false,
                            errp);
        return;
    }
    // The node above top has to be moved to another backing file once top is committed, so it must
    // allow the operation too.
    BlockNode* overlay_bs = bdrv_find_overlay(bs, top_bs);
    if (overlay_bs && bdrv_op_is_blocked(overlay_bs, BLOCK_OP_TYPE_COMMIT_TARGET, errp)) {
        return;
    }
    commit_start(opt_cstr(args.job_id), bs, base_bs, top_bs, flags, speed, on_error, opt_cstr(args.backing_file),
                 opt_cstr(args.filter_node_name), errp);
}

}  // namespace zova
