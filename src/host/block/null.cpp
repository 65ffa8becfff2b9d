// Drivers that store nothing: writes are dropped and reads return the caller's buffers as they were, or
// zeros. "null-co" serves requests in coroutines, "null-aio" through completion callbacks.

#include <cerrno>

#include "base/async/aio_context.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/co_sleep.h"
#include "base/async/timer.h"
#include "base/util/iovec.h"
#include "host/block/block.h"
#include "schema/block_options.h"

namespace zova {
namespace {

// Both drivers share one open routine, which turns the options into a NullState that later
// requests only read. Every request ends in a common helper that adds the configured latency and
// reports success: null_co_common sleeps inside the coroutine, while null_aio_common hands back a
// control block and completes it later from a timer or a bottom half. Offsets are ignored
// throughout, and byte counts matter only when a read has to fill the caller's buffers with zeros.
constexpr int64_t NULL_DEFAULT_LENGTH = int64_t{1} << 30;

struct NullState {
    int64_t length;
    int64_t latency_ns;
    bool read_zeroes;
};

NullState* state_of(BlockNode* bs) { return static_cast<NullState*>(bs->opaque); }

int null_file_open(BlockNode* bs, const BlockdevOptions& options, int, Error** errp) {
    NullState* s = state_of(bs);
    const auto* null = options.u.get_if<BlockdevOptionsNull>();
    // Options that hold no BlockdevOptionsNull, or one without a size, give a length of 1 GiB.
    s->length = null && null->size ? *null->size : NULL_DEFAULT_LENGTH;
    s->latency_ns = null && null->latency_ns ? static_cast<int64_t>(*null->latency_ns) : 0;
    s->read_zeroes = null && null->read_zeroes.value_or(false);
    // The cast to a signed type turns a latency above INT64_MAX negative, so this check refuses it
    // too.
    if (s->latency_ns < 0) {
        error_set_msg(errp, "latency-ns is invalid");
        return -EINVAL;
    }
    if (s->length < 0) {
        error_set_msg(errp, "size is invalid");
        return -EINVAL;
    }
    // With nothing stored, a forced write needs no work beyond that of a plain one.
    bs->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    const bool only_latency = !null || (!null->size && !null->read_zeroes);
    if (only_latency) {
        bs->exact_filename = std::string(bs->drv->format_name) + "://";
        bs->filename = bs->exact_filename;
    }
    return 0;
}

int null_co_common(BlockNode* bs) {
    const NullState* s = state_of(bs);
    if (s->latency_ns) {
        zova_co_sleep_ns(ZovaClockType::Realtime, s->latency_ns);
    }
    return 0;
}

int null_co_preadv(BlockNode* bs, int64_t, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    if (state_of(bs)->read_zeroes) {
        zova_iovec_fill(ziov, 0, 0, static_cast<size_t>(bytes));
    }
    return null_co_common(bs);
}

int null_co_pwritev(BlockNode* bs, int64_t, int64_t, ZovaIovec*, BdrvReqFlags) { return null_co_common(bs); }

int null_co_flush(BlockNode* bs) { return null_co_common(bs); }

int64_t null_getlength(BlockNode* bs) { return state_of(bs)->length; }

int64_t null_allocated_file_size(BlockNode*) { return 0; }

// The callback-style driver.

struct NullAiocb : Aiocb {
    // The timer is set up only for requests with latency; has_timer keeps the destructor from
    // tearing down one that never was.
    ~NullAiocb() override {
        if (has_timer) {
            timer_deinit(&timer);
        }
    }
    Timer timer;
    bool has_timer = false;
};

const AiocbInfo null_aiocb_info{};

// The callback is stored in the control block, so it has to run before the reference is dropped.
void null_aio_complete(NullAiocb* acb) {
    acb->cb(0);
    zova_aio_unref(acb);
}

Aiocb* null_aio_common(BlockNode* bs, AioCompletion cb) {
    const NullState* s = state_of(bs);
    auto* acb = zova_aio_alloc<NullAiocb>(&null_aiocb_info, bs, cb);
    AioContext* ctx = bdrv_get_aio_context(bs);
    // Completion is deferred even without latency: running the callback here would finish the
    // request before the caller had received its control block.
    if (s->latency_ns) {
        timer_setup(&acb->timer, aio_context_timers(ctx), ZovaClockType::Realtime, 1, 0,
                    [acb] { null_aio_complete(acb); });
        acb->has_timer = true;
        // The timer takes an absolute deadline, hence the current time plus the latency.
        timer_arm_ns(&acb->timer, zova_clock_now_ns(ZovaClockType::Realtime) + s->latency_ns);
    } else {
        aio_bh_schedule_once(
            ctx, [acb] { null_aio_complete(acb); }, "null_bh_cb");
    }
    return acb;
}

Aiocb* null_aio_preadv(BlockNode* bs, int64_t, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags, AioCompletion cb) {
    if (state_of(bs)->read_zeroes) {
        zova_iovec_fill(ziov, 0, 0, static_cast<size_t>(bytes));
    }
    return null_aio_common(bs, cb);
}

Aiocb* null_aio_pwritev(BlockNode* bs, int64_t, int64_t, ZovaIovec*, BdrvReqFlags, AioCompletion cb) {
    return null_aio_common(bs, cb);
}

Aiocb* null_aio_flush(BlockNode* bs, AioCompletion cb) { return null_aio_common(bs, cb); }

}  // namespace

// A const object at namespace scope has internal linkage by default; declaring it extern first
// makes it visible to other source files.
extern const BlockDriver bdrv_null_co;
const BlockDriver bdrv_null_co{
    .format_name = "null-co",
    .instance_size = sizeof(NullState),
    .protocol_name = "null-co",
    .bdrv_file_open = null_file_open,
    .bdrv_co_preadv = null_co_preadv,
    .bdrv_co_pwritev = null_co_pwritev,
    .bdrv_co_flush_to_disk = null_co_flush,
    .bdrv_getlength = null_getlength,
    .bdrv_get_allocated_file_size = null_allocated_file_size,
};

extern const BlockDriver bdrv_null_aio;
const BlockDriver bdrv_null_aio{
    .format_name = "null-aio",
    .instance_size = sizeof(NullState),
    .protocol_name = "null-aio",
    .bdrv_file_open = null_file_open,
    .bdrv_aio_preadv = null_aio_preadv,
    .bdrv_aio_pwritev = null_aio_pwritev,
    .bdrv_aio_flush = null_aio_flush,
    .bdrv_getlength = null_getlength,
    .bdrv_get_allocated_file_size = null_allocated_file_size,
};

}  // namespace zova
