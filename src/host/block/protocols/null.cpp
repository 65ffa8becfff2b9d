// Drivers that store nothing: writes are dropped and reads return the caller's buffers as they were, or
// zeros. "null-co" serves requests in coroutines, "null-aio" through completion callbacks.

#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/co_sleep.h"
#include "base/async/loop_hooks.h"
#include "base/async/timer.h"
#include "base/options/opts.h"
#include "base/util/iovec.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"

namespace zova {
namespace {

// Backs a block node with no storage: a size, an optional delay and an optional zero fill are all
// that a request meets. null_file_open fills NullState from the options, and the request functions
// afterwards only read it. Reads fill the buffer first if asked to, then join writes and flushes
// in one helper per style, which sleeps in the coroutine or arms a timer or bottom half that
// completes the request later. The two driver tables at the end share the state, the open function
// and the queries, and differ in name handling and request hooks.
constexpr int64_t NULL_DEFAULT_LENGTH = int64_t{1} << 30;

struct NullState : DriverState {
    int64_t length;
    // Zero means no wait; null_file_open refuses negative values, so the request helpers only test
    // for non-zero.
    int64_t latency_ns;
    bool read_zeroes;
};

NullState* state_of(BlockNode* bs) { return driver_state<NullState>(bs); }

constexpr ZovaOptDesc null_runtime_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "size of the null block"},
    {"latency-ns", ZOVA_OPT_NUMBER, "nanoseconds (approximated) to wait before completing request"},
    {"read-zeroes", ZOVA_OPT_BOOL, "return zeroes when read"},
};
constinit ZovaOptsGroup null_runtime_opts{.name = "null", .desc = null_runtime_opt_descs};

// The list ends at the null pointer. latency-ns is left out: it changes when a request completes,
// not what the node contains.
constexpr const char* null_strong_runtime_opts[] = {BLOCK_OPT_SIZE, "read-zeroes", nullptr};

// The whole name must match, so anything after the expected prefix is refused. Nothing is put into
// the options dictionary.
void null_parse_filename(const char* filename, const char* expected, Error** errp) {
    // The name says nothing but the driver.
    if (strcmp(filename, expected) != 0) {
        error_set_msg(errp, "The only allowed filename for this driver is '%s'", expected);
    }
}

void null_co_parse_filename(const char* filename, ZDict*, Error** errp) {
    null_parse_filename(filename, "null-co://", errp);
}

void null_aio_parse_filename(const char* filename, ZDict*, Error** errp) {
    null_parse_filename(filename, "null-aio://", errp);
}

int null_file_open(NullState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    UniqueOpts opts(zova_opts_create(&null_runtime_opts, nullptr, false, &error_abort));
    // The size comes from the user as an integer, which may be negative.
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    s->length = static_cast<int64_t>(zova_opt_size_value(opts.get(), BLOCK_OPT_SIZE, NULL_DEFAULT_LENGTH));
    s->latency_ns = static_cast<int64_t>(zova_opt_number_value(opts.get(), "latency-ns", 0));
    s->read_zeroes = zova_opt_bool_value(opts.get(), "read-zeroes", false);
    // The option was cast to a signed type, so a huge number can also arrive here as a negative
    // one.
    if (s->latency_ns < 0) {
        error_set_msg(errp, "latency-ns is invalid");
        return -EINVAL;
    }
    // Nothing is kept, so a forced write needs no work beyond that of a normal one.
    bs->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    return 0;
}

int null_reopen_prepare(BlockReopenState*, BlockReopenQueue*, Error**) { return 0; }

// Gives the node a plain name only if that name would describe it. A size or read-zeroes key
// leaves exact_filename untouched, since the name cannot carry it; latency-ns is ignored because
// it does not affect the data.
void null_refresh_filename(NullState* s) {
    BlockNode* bs = s->bs;
    for (const ZDictEntry& entry : *bs->full_open_options) {
        if (entry.key != "filename" && entry.key != "driver" && entry.key != "latency-ns") {
            return;
        }
    }
    bs->exact_filename = std::string(bs->drv->format_name) + "://";
}

// The common end of coroutine requests: it suspends only the calling coroutine for the latency and
// then reports success.
int null_co_common(BlockNode* bs) {
    const NullState* s = state_of(bs);
    if (s->latency_ns) {
        zova_co_sleep_ns(ZovaClockType::Realtime, s->latency_ns);
    }
    return 0;
}

int null_co_preadv(NullState* s, int64_t, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    // Without read-zeroes the caller's buffer is left exactly as it came in.
    if (s->read_zeroes) {
        zova_iovec_fill(ziov, 0, 0, static_cast<size_t>(bytes));
    }
    return null_co_common(bs);
}

int null_co_pwritev(NullState* s, int64_t, int64_t, ZovaIovec*, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    return null_co_common(bs);
}

int null_co_flush(NullState* s) {
    BlockNode* bs = s->bs;
    return null_co_common(bs);
}

int64_t null_getlength(NullState* s) { return s->length; }

int64_t null_allocated_file_size(NullState*) { return 0; }

// The callback-style driver.

struct NullAiocb : Aiocb {
    // Part of the request, so each delayed request has its own timer, which lives until
    // null_aio_complete drops the reference.
    Timer timer;
};

const AiocbInfo null_aiocb_info{};

void null_aio_complete(NullAiocb* acb) {
    // The callback is stored in the request, so it must run before the reference goes.
    acb->cb(0);
    zova_aio_unref(acb);
}

// Reports the whole range as one extent that maps to itself, for example offset 4096 to map 4096.
// The zero flag is given only with read-zeroes, as reads otherwise do not produce zeroes.
int null_co_block_status(NullState* s, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                         BlockNode** file) {
    BlockNode* bs = s->bs;
    *pnum = bytes;
    *map = offset;
    *file = bs;
    return s->read_zeroes ? BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_ZERO : BDRV_BLOCK_OFFSET_VALID;
}

// Returns the request before it completes: even with no latency the callback is left to a bottom
// half, so the caller holds the returned pointer first.
Aiocb* null_aio_common(BlockNode* bs, AioCompletion cb) {
    const NullState* s = state_of(bs);
    auto* acb = zova_aio_alloc<NullAiocb>(&null_aiocb_info, bs, cb);
    AioContext* ctx = bdrv_get_aio_context(bs);
    if (s->latency_ns) {
        timer_setup(&acb->timer, aio_context_timers(ctx), ZovaClockType::Realtime, 1, 0,
                    [acb] { null_aio_complete(acb); });
        // The timer takes an absolute time, hence the current clock added to the latency.
        timer_arm_ns(&acb->timer, zova_clock_now_ns(ZovaClockType::Realtime) + s->latency_ns);
    } else {
        // Under record and replay the request completes where the log says, with no filter above the node.
        replay_loop_hooks.schedule_oneshot_bh(
            ctx, [acb] { null_aio_complete(acb); }, "null_bh_cb");
    }
    return acb;
}

Aiocb* null_aio_preadv(NullState* s, int64_t, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags, AioCompletion cb) {
    BlockNode* bs = s->bs;
    if (s->read_zeroes) {
        zova_iovec_fill(ziov, 0, 0, static_cast<size_t>(bytes));
    }
    return null_aio_common(bs, cb);
}

Aiocb* null_aio_pwritev(NullState* s, int64_t, int64_t, ZovaIovec*, BdrvReqFlags, AioCompletion cb) {
    BlockNode* bs = s->bs;
    return null_aio_common(bs, cb);
}

Aiocb* null_aio_flush(NullState* s, AioCompletion cb) {
    BlockNode* bs = s->bs;
    return null_aio_common(bs, cb);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes the
// table visible to other files.
extern const BlockDriver bdrv_null_co;
const BlockDriver bdrv_null_co{
    .format_name = "null-co",
    .state_new = driver_state_new<NullState>,
    .state_delete = driver_state_delete<NullState>,
    .protocol_name = "null-co",
    .strong_runtime_opts = null_strong_runtime_opts,
    .bdrv_parse_filename = null_co_parse_filename,
    .bdrv_reopen_prepare = null_reopen_prepare,
    .bdrv_file_open = hook<null_file_open>,
    .bdrv_refresh_filename = hook<null_refresh_filename>,
    .bdrv_co_preadv = hook<null_co_preadv>,
    .bdrv_co_pwritev = hook<null_co_pwritev>,
    .bdrv_co_block_status = hook<null_co_block_status>,
    .bdrv_co_flush_to_disk = hook<null_co_flush>,
    .bdrv_getlength = hook<null_getlength>,
    .bdrv_get_allocated_file_size = hook<null_allocated_file_size>,
};

extern const BlockDriver bdrv_null_aio;
// Reads, writes and flushes use the callback hooks, while block status still goes through the
// coroutine hook shared with the other driver.
const BlockDriver bdrv_null_aio{
    .format_name = "null-aio",
    .state_new = driver_state_new<NullState>,
    .state_delete = driver_state_delete<NullState>,
    .protocol_name = "null-aio",
    .strong_runtime_opts = null_strong_runtime_opts,
    .bdrv_parse_filename = null_aio_parse_filename,
    .bdrv_reopen_prepare = null_reopen_prepare,
    .bdrv_file_open = hook<null_file_open>,
    .bdrv_refresh_filename = hook<null_refresh_filename>,
    .bdrv_aio_preadv = hook<null_aio_preadv>,
    .bdrv_aio_pwritev = hook<null_aio_pwritev>,
    .bdrv_aio_flush = hook<null_aio_flush>,
    .bdrv_co_block_status = hook<null_co_block_status>,
    .bdrv_getlength = hook<null_getlength>,
    .bdrv_get_allocated_file_size = hook<null_allocated_file_size>,
};

}  // namespace zova
