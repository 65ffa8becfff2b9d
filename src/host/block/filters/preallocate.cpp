// The preallocate filter, above a protocol node whose file grows by writes past its end: such a write
// first extends the file in a large step with a fast zero write, so that the host allocates big extents.
// The filter remembers where the data really ends and cuts the file back to it when it closes or loses its
// exclusive rights to write and resize.

#include <cerrno>
#include <memory>

#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/units.h"
#include "host/block/core/block.h"

namespace zova {
namespace {

// Data writes and zero writes both pass through handle_write, which updates three offsets in the
// node's state and may enlarge the child's file before the request goes down. A zero write that
// lands in known zeros ends there. The reported length comes from the same offsets, so parents
// don't see the extra tail. Permission changes start and end this tracking: the check step has to
// cut the tail before the set step forgets where the data ends. Truncate and close deal with the
// tail themselves, while reads, discards and flushes go straight to the child. Reopen parses new
// options aside and installs them on commit.
struct PreallocateOpts {
    int64_t prealloc_size = 0;
    int64_t prealloc_align = 0;
};

// With all three offsets known, the bytes from data_end to file_end are the filter's own tail, not
// yet part of what parents see as the node.
struct PreallocateState : DriverState {
    PreallocateOpts opts;
    // All three are negative (unknown) unless the node holds write and resize on its child alone.
    int64_t data_end = -EINVAL;
    // From here up to file_end the file reads as zeros; this is what lets a zero write be answered
    // without I/O.
    int64_t zero_start = -EINVAL;
    // Real length of the child's file, tail included. It can be negative while data_end is known,
    // after a failed extension or cut; users then read the length again.
    int64_t file_end = -EINVAL;
};

PreallocateState* state_of(BlockNode* bs) { return driver_state<PreallocateState>(bs); }

constexpr ZovaOptDesc preallocate_descs[] = {
    {"prealloc-align", ZOVA_OPT_SIZE, "on preallocation, align file length to this number, default 1M"},
    {"prealloc-size", ZOVA_OPT_SIZE, "how much to preallocate, default 128M"},
};
constinit ZovaOptsGroup preallocate_runtime_opts{.name = "preallocate", .desc = preallocate_descs};

// Fills `dest` before checking it, so a failure leaves rejected values there. Reopen therefore
// passes a scratch object and not the live options. An alignment of 0 passes both checks;
// handle_write then falls back to the child's request alignment.
bool preallocate_absorb_opts(PreallocateOpts* dest, ZDict* options, BdrvChild* child, Error** errp) {
    UniqueOpts opts(zova_opts_create(&preallocate_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return false;
    }
    dest->prealloc_align = static_cast<int64_t>(zova_opt_size_value(opts.get(), "prealloc-align", 1 << 20));
    dest->prealloc_size = static_cast<int64_t>(zova_opt_size_value(opts.get(), "prealloc-size", 128 << 20));
    if (dest->prealloc_align % BDRV_SECTOR_SIZE) {
        error_set_msg(errp, "prealloc-align parameter of preallocate filter is not aligned to %llu",
                      static_cast<unsigned long long>(BDRV_SECTOR_SIZE));
        return false;
    }
    if (dest->prealloc_align % child->bs->bl.request_alignment) {
        error_set_msg(errp,
                      "prealloc-align parameter of preallocate filter is not aligned to underlying node request "
                      "alignment (%i)",
                      static_cast<int>(child->bs->bl.request_alignment));
        return false;
    }
    return true;
}

int preallocate_open(PreallocateState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    // The child has to be open first, because the option check reads its request alignment.
    if (bdrv_open_file_child(nullptr, options, "file", bs, errp) < 0 ||
        !preallocate_absorb_opts(&s->opts, options, bs->file, errp)) {
        return -EINVAL;
    }
    const BlockNode* child = bs->file->bs;
    bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED | (BDRV_REQ_FORCE_UNIT_ACCESS & child->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_DATA_UNCHANGED |
        ((BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_UNMAP_OK | BDRV_REQ_NO_FALLBACK) & child->supported_zero_flags);
    return 0;
}

// Looks at the rights actually held on the child, not at those the parents ask for. Write or
// resize alone is not enough.
bool has_prealloc_perms(BlockNode* bs) {
    const BdrvChild* c = bs->file;
    if ((c->perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE)) == (BLK_PERM_WRITE | BLK_PERM_RESIZE)) {
        return true;
    }
    return false;
}

/// Cuts the file back to the end of the data, while the rights are still held.
int preallocate_drop_resize(BlockNode* bs, Error** errp) {
    PreallocateState* s = state_of(bs);
    // With no known data end there is no point to cut back to.
    if (s->data_end < 0) {
        return 0;
    }
    if (s->file_end < 0) {
        s->file_end = bdrv_getlength(bs->file->bs);
        if (s->file_end < 0) {
            error_set_errno_msg(errp, static_cast<int>(-s->file_end), "Failed to get file length");
            return static_cast<int>(s->file_end);
        }
    }
    if (s->data_end < s->file_end) {
        const int ret = bdrv_truncate(bs->file, s->data_end, true, PREALLOC_MODE_OFF, 0, nullptr);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to drop preallocation");
            // A negative value marks the length as unknown, so the next user asks the child again
            // instead of relying on a cut that failed.
            s->file_end = ret;
            return ret;
        }
        s->file_end = s->data_end;
    }
    return 0;
}

// Same cut as in preallocate_drop_resize, but close has no way to report an error, so a failure is
// only kept in file_end.
void preallocate_close(PreallocateState* s) {
    BlockNode* bs = s->bs;
    if (s->data_end >= 0) {
        if (s->file_end < 0) {
            s->file_end = bdrv_getlength(bs->file->bs);
        }
        if (s->file_end >= 0 && s->data_end < s->file_end) {
            const int ret = bdrv_truncate(bs->file, s->data_end, true, PREALLOC_MODE_OFF, 0, nullptr);
            s->file_end = ret < 0 ? ret : s->data_end;
        }
    }
}

int preallocate_check_perm(PreallocateState* s, uint64_t perm, uint64_t, Error** errp) {
    BlockNode* bs = s->bs;
    if (s->data_end >= 0 && (!(perm & BLK_PERM_WRITE) || !(perm & BLK_PERM_RESIZE))) {
        // The rights go; later nobody could cut the tail off.
        return preallocate_drop_resize(bs, errp);
    }
    return 0;
}

void preallocate_set_perm(PreallocateState* s, uint64_t, uint64_t) {
    BlockNode* bs = s->bs;
    if (has_prealloc_perms(bs)) {
        // Known offsets are kept when the rights are merely confirmed. Reading the length again
        // would count the tail as data: with 64K of data in a 129M file, the node would suddenly
        // be 129M long.
        if (s->data_end < 0) {
            s->data_end = s->file_end = s->zero_start = bdrv_getlength(bs->file->bs);
        }
    } else {
        s->data_end = s->file_end = s->zero_start = -EINVAL;
    }
}

// Tightens the default rights only if the parents want both write and resize, the same pair that
// has_prealloc_perms looks for.
void preallocate_child_perm(PreallocateState* s, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue,
                            uint64_t perm, uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    bdrv_default_perms(s->bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    if ((perm & BLK_PERM_WRITE) && (perm & BLK_PERM_RESIZE)) {
        // Nobody else may change the file's end behind the filter's back.
        *nperm |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        *nshared &= ~(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    }
}

/// Extends the file ahead of a write; true when the range is known to read as zeros already.
bool handle_write(BlockNode* bs, int64_t offset, int64_t bytes, bool want_merge_zero) {
    PreallocateState* s = state_of(bs);
    const int64_t prealloc_align =
        std::max<int64_t>(s->opts.prealloc_align, static_cast<int64_t>(bs->file->bs->bl.request_alignment));
    const int64_t end = offset + bytes;
    if (!has_prealloc_perms(bs)) {
        return false;
    }
    if (s->data_end < 0) {
        s->data_end = bdrv_getlength(bs->file->bs);
        if (s->data_end < 0) {
            return false;
        }
        if (s->file_end < 0) {
            s->file_end = s->data_end;
        }
    }
    // Data written below the zero area makes it start later, or a later zero write over it would be
    // answered as done while the data stays.
    if (!want_merge_zero && s->zero_start >= 0 && s->zero_start < end) {
        // Example: zero_start is 64K, data_end 1M, and data goes to 128K..192K. zero_start becomes
        // 192K, so a later zero write of 128K..2M is really carried out. The zeros below 128K are
        // forgotten, which costs only an extra write.
        s->zero_start = end;
    }
    if (end <= s->data_end) {
        return false;
    }
    s->data_end = end;
    // A mergeable zero write keeps the old start, so consecutive zero writes past the end grow one
    // zero area. Data moves the start behind itself.
    if (s->zero_start < 0 || !want_merge_zero) {
        s->zero_start = end;
    }
    if (s->file_end < 0) {
        s->file_end = bdrv_getlength(bs->file->bs);
        if (s->file_end < 0) {
            return false;
        }
    }
    if (end <= s->file_end) {
        // The file is already long enough, so only data_end had to move. With zero_start 64K and
        // file_end 129M, zeroing 64K..128K needs no I/O.
        return want_merge_zero && offset >= s->zero_start;
    }
    const uint32_t child_align = bs->file->bs->bl.request_alignment ? bs->file->bs->bl.request_alignment : 1;
    // A zero write starts the extension at its own offset if that lies below file_end, so one
    // request covers both its range and the new tail. A data write starts at file_end, since its
    // own bytes follow separately.
    const int64_t start = align_up(want_merge_zero ? std::min(offset, s->file_end) : s->file_end, child_align);
    // With the defaults, a 64K write to an empty file gives 64K + 128M, rounded up to 129M. Later
    // writes up to that point need no further extension.
    const int64_t stop = align_up(std::max(start, end) + s->opts.prealloc_size, prealloc_align);
    // Fast zeroing only, serialised, failing rather than waiting for others.
    const int ret = bdrv_co_pwrite_zeroes(bs->file, start, stop - start,
                                          BDRV_REQ_NO_FALLBACK | BDRV_REQ_SERIALISING | BDRV_REQ_NO_WAIT);
    // Failing to extend does not fail the write: the caller sends its request down as usual, and
    // the next write past data_end asks for the length again.
    if (ret < 0) {
        s->file_end = ret;
        return false;
    }
    s->file_end = stop;
    // Rounding up can put the start behind the offset: offset 512 with an alignment of 4096 starts
    // at 4096. The first bytes are then not covered and the caller must zero them itself.
    return want_merge_zero && start <= offset;
}

int preallocate_co_pwrite_zeroes(PreallocateState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    // Any other flag, such as forced unit access, asks for something that skipping the request
    // would not deliver, so such a write always reaches the child.
    const bool want_merge_zero = !(flags & ~(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_NO_FALLBACK));
    if (handle_write(bs, offset, bytes, want_merge_zero)) {
        return 0;
    }
    return bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int preallocate_co_pwritev_part(PreallocateState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                                BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    // The result can be ignored: without merging it is always false, and the data has to be
    // written in any case.
    handle_write(bs, offset, bytes, false);
    return bdrv_co_pwritev_part(bs->file, offset, bytes, ziov, ziov_offset, flags);
}

int preallocate_co_preadv_part(PreallocateState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                               BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return bdrv_co_preadv_part(bs->file, offset, bytes, ziov, ziov_offset, flags);
}

int preallocate_co_pdiscard(PreallocateState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    return bdrv_co_pdiscard(bs->file, offset, bytes);
}

int preallocate_co_truncate(PreallocateState* s, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                            Error** errp) {
    BlockNode* bs = s->bs;
    // Only growth past the data end needs care. A truncate to or below it goes straight down and
    // removes the tail along with the rest.
    if (s->data_end >= 0 && offset > s->data_end) {
        if (s->file_end < 0) {
            s->file_end = bdrv_getlength(bs->file->bs);
            if (s->file_end < 0) {
                error_set_errno_msg(errp, static_cast<int>(-s->file_end), "failed to get file length");
                return static_cast<int>(s->file_end);
            }
        }
        if (prealloc == PREALLOC_MODE_FALLOC && offset <= s->file_end) {
            // The preallocated area covers it already.
            s->data_end = offset;
            return 0;
        }
        // With data_end 64K and file_end 129M, growing to 1M would look like a shrink to the
        // child. Cutting to 64K first makes it real growth, to which the requested preallocation
        // mode can apply.
        if (s->file_end > s->data_end) {
            LocalError err;
            const int ret = bdrv_co_truncate(bs->file, s->data_end, true, PREALLOC_MODE_OFF, 0, err.out());
            if (ret < 0) {
                s->file_end = ret;
                error_forward_prefixed(errp, err.release(),
                                       "preallocate-filter: failed to drop write-zero preallocation: ");
                return ret;
            }
            s->file_end = s->data_end;
        }
        s->data_end = offset;
    }
    const int ret = bdrv_co_truncate(bs->file, offset, exact, prealloc, flags, errp);
    if (ret < 0) {
        // The child's length is uncertain after a failure, so all three offsets become unknown and
        // tracking restarts from the length the child reports.
        s->data_end = s->file_end = s->zero_start = ret;
        return ret;
    }
    if (has_prealloc_perms(bs)) {
        s->data_end = s->file_end = s->zero_start = offset;
    }
    return 0;
}

int preallocate_co_flush(PreallocateState* s) {
    BlockNode* bs = s->bs;
    return bdrv_co_flush(bs->file->bs);
}

int64_t preallocate_getlength(PreallocateState* s) {
    BlockNode* bs = s->bs;
    // The child's own length would include the tail, so the tracked data end is the answer while
    // it is known.
    if (s->data_end >= 0) {
        return s->data_end;
    }
    const int64_t ret = bdrv_getlength(bs->file->bs);
    if (ret >= 0 && has_prealloc_perms(bs)) {
        s->file_end = s->zero_start = s->data_end = ret;
    }
    return ret;
}

// Works on a separate object, so a rejected reopen leaves the running options untouched. On
// success the object waits in `opaque` until commit takes it or abort frees it.
int preallocate_reopen_prepare(BlockReopenState* state, BlockReopenQueue*, Error** errp) {
    auto opts = std::make_unique<PreallocateOpts>();
    if (!preallocate_absorb_opts(opts.get(), state->options.get(), state->bs->file, errp)) {
        return -EINVAL;
    }
    state->opaque.put(std::move(opts));
    return 0;
}

void preallocate_reopen_commit(BlockReopenState* state) {
    // Only the options change; the offsets and an existing tail stay, and the new sizes count from
    // the next extension.
    state_of(state->bs)->opts = *state->opaque.take<PreallocateOpts>();
}

void preallocate_reopen_abort(BlockReopenState* state) { state->opaque.reset(); }

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes the
// table visible to other source files.
extern const BlockDriver bdrv_preallocate_filter;
const BlockDriver bdrv_preallocate_filter{
    .format_name = "preallocate",
    .state_new = driver_state_new<PreallocateState>,
    .state_delete = driver_state_delete<PreallocateState>,
    .is_filter = true,
    .has_variable_length = true,
    .bdrv_reopen_prepare = preallocate_reopen_prepare,
    .bdrv_reopen_commit = preallocate_reopen_commit,
    .bdrv_reopen_abort = preallocate_reopen_abort,
    .bdrv_open = hook<preallocate_open>,
    .bdrv_close = hook<preallocate_close>,
    .bdrv_check_perm = hook<preallocate_check_perm>,
    .bdrv_set_perm = hook<preallocate_set_perm>,
    .bdrv_child_perm = hook<preallocate_child_perm>,
    .bdrv_co_preadv_part = hook<preallocate_co_preadv_part>,
    .bdrv_co_pwritev_part = hook<preallocate_co_pwritev_part>,
    .bdrv_co_pwrite_zeroes = hook<preallocate_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<preallocate_co_pdiscard>,
    .bdrv_co_flush = hook<preallocate_co_flush>,
    .bdrv_co_truncate = hook<preallocate_co_truncate>,
    .bdrv_getlength = hook<preallocate_getlength>,
};

}  // namespace zova
