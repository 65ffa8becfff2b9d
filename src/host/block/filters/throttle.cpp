// The throttle filter: every request through it waits for its turn in a named throttle group, which
// several filters and backends with I/O limits may share.

#include <cassert>
#include <cerrno>
#include <memory>

#include "base/options/opts.h"
#include "base/util/error.h"
#include "host/block/core/block.h"
#include "host/block/core/throttle_groups.h"

namespace zova {
namespace {

// Used as the complete option key: in the descriptor, in the lookup after parsing and in the list
// of strong options. The three must stay the same.
constexpr char THROTTLE_OPT_PREFIX[] = "throttle-group";

constexpr ZovaOptDesc throttle_opt_descs[] = {
    {THROTTLE_OPT_PREFIX, ZOVA_OPT_STR, "Name of the throttle group"},
};
constinit ZovaOptsGroup throttle_opts{.name = "throttle", .desc = throttle_opt_descs};

// The list is handed over as a bare pointer without a length, so nullptr marks its end.
constexpr const char* throttle_strong_runtime_opts[] = {THROTTLE_OPT_PREFIX, nullptr};

/// The filter's state: its membership of the group.
struct ThrottleFilterState : DriverState {
    // Held by value, so the membership lives exactly as long as the filter's state. The group
    // functions get its address, and the state must stay where it is while joined.
    ThrottleGroupMember tgm;
};

// For callbacks that are given a node and not the filter's state, such as the reopen commit.
ThrottleGroupMember* member_of(BlockNode* bs) { return &driver_state<ThrottleFilterState>(bs)->tgm; }

/// The group named in `options`, which it takes the option out of.
int throttle_parse_options(ZDict* options, std::string* group, Error** errp) {
    // Shared by open and reopen. The parsed options are released on return, so the name is handed
    // out as a std::string copy; on failure *group is left as it was.
    UniqueOpts opts(zova_opts_create(&throttle_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    const char* name = zova_opt_value(opts.get(), THROTTLE_OPT_PREFIX);
    if (!name) {
        error_set_msg(errp, "Please specify a throttle group");
        return -EINVAL;
    }
    // Checked here so that an unknown name is an error the user sees, and so that a reopen can be
    // refused before anything has changed.
    if (!throttle_group_name_exists(name)) {
        error_set_msg(errp, "Throttle group '%s' does not exist", name);
        return -EINVAL;
    }
    *group = name;
    return 0;
}

int throttle_open(ThrottleFilterState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    ThrottleGroupMember* tgm = &s->tgm;
    // The child has to be opened first, because the flags below are read from it.
    if (bdrv_open_file_child(nullptr, options, "file", bs, errp) < 0) {
        return -EINVAL;
    }
    // The filter passes write flags on to the child, so it offers what the child offers.
    // BDRV_REQ_DATA_UNCHANGED is added whether or not the child lists it.
    bs->supported_write_flags = bs->file->bs->supported_write_flags | BDRV_REQ_DATA_UNCHANGED;
    bs->supported_zero_flags = bs->file->bs->supported_zero_flags | BDRV_REQ_DATA_UNCHANGED;
    std::string group;
    const int ret = throttle_parse_options(options, &group, errp);
    if (ret < 0) {
        return ret;
    }
    // Joining is the last step, so none of the failing returns above leaves a membership behind to
    // undo.
    throttle_group_join(tgm, group.c_str(), bdrv_get_aio_context(bs));
    return 0;
}

void throttle_close(ThrottleFilterState* s) {
    ThrottleGroupMember* tgm = &s->tgm;
    throttle_group_unregister_tgm(tgm);
}

int64_t throttle_getlength(ThrottleFilterState* s) {
    BlockNode* bs = s->bs;
    // A node without a child reports -ENOMEDIUM, while the flush below treats the same state as
    // success.
    return bs->file ? bdrv_getlength(bs->file->bs) : -ENOMEDIUM;
}

int throttle_co_preadv(ThrottleFilterState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    // The wait comes before the request is passed on, so the child does not see it until the group
    // lets it through. The last argument tells reads (false) from writes (true).
    throttle_group_co_io_limits_intercept(&s->tgm, bytes, false);
    return bdrv_co_preadv(bs->file, offset, bytes, ziov, flags);
}

int throttle_co_pwritev(ThrottleFilterState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    throttle_group_co_io_limits_intercept(&s->tgm, bytes, true);
    return bdrv_co_pwritev(bs->file, offset, bytes, ziov, flags);
}

int throttle_co_pwrite_zeroes(ThrottleFilterState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    // Zero writes and discards carry no data but count as writes of their full length: zeroing 1
    // MiB is put to the group as 1048576 bytes.
    throttle_group_co_io_limits_intercept(&s->tgm, bytes, true);
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int throttle_co_pdiscard(ThrottleFilterState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    throttle_group_co_io_limits_intercept(&s->tgm, bytes, true);
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

int throttle_co_pwritev_compressed(ThrottleFilterState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov) {
    // Goes through the plain write above, which already waits for the group. A second wait here
    // would charge the same bytes twice.
    return throttle_co_pwritev(s, offset, bytes, ziov, BDRV_REQ_COMPRESSED);
}

// A dropped filter has no child left, and nothing of its own to flush.
int throttle_co_flush(ThrottleFilterState* s) {
    BlockNode* bs = s->bs;
    return bs->file ? bdrv_co_flush(bs->file->bs) : 0;
}

// Detach and attach move the membership between event loops along with the node, keeping it in the
// same group.
void throttle_detach_aio_context(ThrottleFilterState* s) { throttle_group_detach_aio_context(&s->tgm); }

void throttle_attach_aio_context(ThrottleFilterState* s, AioContext* ctx) {
    throttle_group_attach_context(&s->tgm, ctx);
}

// Carries the new group name from prepare to commit.
struct ThrottleReopenState {
    std::string group;
};

// Only parses and checks the new options. The membership is untouched until commit, so an aborted
// reopen has nothing to restore.
int throttle_reopen_prepare(BlockReopenState* state, BlockReopenQueue*, Error** errp) {
    auto group = std::make_unique<ThrottleReopenState>();
    const int ret = throttle_parse_options(state->options.get(), &group->group, errp);
    if (ret < 0) {
        return ret;
    }
    // The reopen state now owns the parsed name; commit takes it out, and abort drops it.
    state->opaque.put(std::move(group));
    return 0;
}

void throttle_reopen_commit(BlockReopenState* state) {
    // Taking the object moves ownership here, so it is freed when commit returns.
    std::unique_ptr<ThrottleReopenState> group = state->opaque.take<ThrottleReopenState>();
    ThrottleGroupMember* tgm = member_of(state->bs);
    // With an unchanged name the membership is left alone. Otherwise the old group must be left
    // before joining the new one, because the same member object is used for both. Commit returns
    // void and cannot report an error, which is why prepare checked the name.
    if (group->group != throttle_group_name_of(tgm)) {
        throttle_group_unregister_tgm(tgm);
        throttle_group_join(tgm, group->group.c_str(), bdrv_get_aio_context(state->bs));
    }
}

void throttle_reopen_abort(BlockReopenState* state) { state->opaque.reset(); }

// While drained, queued requests go at once and new ones are not held back.
void throttle_co_drain_begin(ThrottleFilterState* s) { throttle_group_limits_suspend(&s->tgm); }

// Undoes one drain begin, so the two calls must stay paired.
void throttle_co_drain_end(ThrottleFilterState* s) { throttle_group_limits_resume(&s->tgm); }

// The pointer refers into the filter's state and is valid only while that state exists.
ThrottleGroupMember* throttle_io_limits_member(ThrottleFilterState* s) { return &s->tgm; }

}  // namespace

// Gives the const table external linkage, which it would otherwise lack in C++.
extern const BlockDriver bdrv_throttle;
const BlockDriver bdrv_throttle{
    .format_name = "throttle",
    .state_new = driver_state_new<ThrottleFilterState>,
    .state_delete = driver_state_delete<ThrottleFilterState>,
    .is_filter = true,
    .strong_runtime_opts = throttle_strong_runtime_opts,
    .bdrv_reopen_prepare = throttle_reopen_prepare,
    .bdrv_reopen_commit = throttle_reopen_commit,
    .bdrv_reopen_abort = throttle_reopen_abort,
    .bdrv_open = hook<throttle_open>,
    .bdrv_close = hook<throttle_close>,
    .bdrv_detach_aio_context = hook<throttle_detach_aio_context>,
    .bdrv_attach_aio_context = hook<throttle_attach_aio_context>,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_co_preadv = hook<throttle_co_preadv>,
    .bdrv_co_pwritev = hook<throttle_co_pwritev>,
    .bdrv_co_pwrite_zeroes = hook<throttle_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<throttle_co_pdiscard>,
    .bdrv_co_flush = hook<throttle_co_flush>,
    .bdrv_getlength = hook<throttle_getlength>,
    .bdrv_co_pwritev_compressed = hook<throttle_co_pwritev_compressed>,
    .bdrv_co_drain_begin = hook<throttle_co_drain_begin>,
    .bdrv_co_drain_end = hook<throttle_co_drain_end>,
    .bdrv_io_limits_member = hook<throttle_io_limits_member>,
};

}  // namespace zova
