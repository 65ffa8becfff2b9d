// The raw format: the child's bytes as they are, or a fixed window of them.

#include <cerrno>

#include "host/block/block.h"
#include "schema/block_options.h"

namespace zova {

namespace {

// Presents the child's bytes as a disk of their own, optionally starting at an offset and limited
// to a fixed size. Opening attaches the child, checks the requested window against the child's
// length and records it in the per-node state below. Reads, writes, zero writes and discards then
// pass through one bounds check that shifts their offset before they are forwarded to the child.
// Length queries and resizes use the same state and update its size. The driver table at the end
// connects these functions to the block layer.
struct RawFormatState {
    uint64_t offset;
    uint64_t size;
    bool has_size;
};

// The cast relies on opaque holding a RawFormatState, the type whose size the driver table gives
// as instance_size.
RawFormatState* state_of(BlockNode* bs) { return static_cast<RawFormatState*>(bs->opaque); }

// Needs bs->file to be attached already, since the limits come from the child's length. The state
// is written only after every check has passed, so a rejected window leaves it unchanged.
int raw_apply_options(BlockNode* bs, RawFormatState* s, uint64_t offset, bool has_size, uint64_t size, Error** errp) {
    const int64_t real = bdrv_getlength(bs->file->bs);
    if (real < 0) {
        error_set_errno_msg(errp, static_cast<int>(-real), "Could not get image size");
        return static_cast<int>(real);
    }
    if (offset > static_cast<uint64_t>(real)) {
        error_set_msg(errp, "Offset (%lu) cannot be greater than size of the containing file (%ld)", offset, real);
        return -EINVAL;
    }
    // Subtracting cannot wrap because offset <= real was checked above, whereas offset + size
    // could overflow. With a 10240-byte child and offset 2048, a size of 8192 just fits and 8704
    // is refused.
    if (has_size && static_cast<uint64_t>(real) - offset < size) {
        error_set_msg(errp,
                      "The sum of offset (%lu) and size (%lu) has to be smaller or equal to the "
                      " actual size of the containing file (%ld)",
                      offset, size, real);
        return -EINVAL;
    }
    if (has_size && size % BDRV_SECTOR_SIZE) {
        error_set_msg(errp, "Specified size is not multiple of %llu",
                      static_cast<unsigned long long>(BDRV_SECTOR_SIZE));
        return -EINVAL;
    }
    s->offset = offset;
    s->has_size = has_size;
    // Without an explicit size the window runs to the child's end: 10240 bytes at offset 2048
    // leave 8192.
    s->size = has_size ? size : real - offset;
    return 0;
}

int raw_open(BlockNode* bs, const BlockdevOptions& options, int flags, Error** errp) {
    const auto* raw = options.u.get_if<BlockdevOptionsRaw>();
    if (!raw) {
        error_set_msg(errp, "A 'file' child is needed");
        return -EINVAL;
    }
    // Must precede the casts to uint64_t further down, where -1 would turn into a huge positive
    // offset.
    if (raw->offset && *raw->offset < 0) {
        error_set_msg(errp, "Parameter 'offset' expects a non-negative value");
        return -EINVAL;
    }
    if (raw->size && *raw->size < 0) {
        error_set_msg(errp, "Parameter 'size' expects a non-negative value");
        return -EINVAL;
    }
    // An explicit offset of 0 does not count as a window, but any given size does, even one equal
    // to the child's length. Only an unwindowed node passes the child through unchanged and can
    // take the filtered role.
    const bool windowed = raw->offset.value_or(0) != 0 || raw->size.has_value();
    const unsigned role = (windowed ? BDRV_CHILD_DATA : BDRV_CHILD_FILTERED) | BDRV_CHILD_PRIMARY;
    if (!bdrv_open_child(bs, raw->file, "file", role, flags, errp)) {
        return -EINVAL;
    }
    BlockNode* child = bs->file->bs;
    bs->filename = child->filename;
    bs->sg = child->sg;
    // Forced unit access is offered only if the child supports it, because the request flags are
    // handed on to the child.
    bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED | (child->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS);
    bs->supported_zero_flags = BDRV_REQ_DATA_UNCHANGED | BDRV_REQ_NO_FALLBACK |
                               (child->supported_zero_flags & (BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_UNMAP_OK));
    const int ret = raw_apply_options(bs, state_of(bs), static_cast<uint64_t>(raw->offset.value_or(0)),
                                      raw->size.has_value(), static_cast<uint64_t>(raw->size.value_or(0)), errp);
    if (ret < 0) {
        return ret;
    }
    // Checked this late because bs->sg is copied from the child and is unknown until the child is
    // open.
    if (bs->sg && windowed) {
        error_set_msg(errp, "Cannot use offset/size with SCSI generic devices");
        return -EINVAL;
    }
    return 0;
}

/// Moves a request into the window. Requests outside a fixed window never reach the child.
int raw_adjust_offset(BlockNode* bs, int64_t* offset, int64_t bytes, bool is_write) {
    const RawFormatState* s = state_of(bs);
    // The first test keeps the subtraction in the second from wrapping. In a 4096-byte window,
    // 1024 bytes at 3584 fail because only 512 remain, while a zero-length request at 4096 passes.
    if (s->has_size && (static_cast<uint64_t>(*offset) > s->size || static_cast<uint64_t>(bytes) > s->size - *offset)) {
        return is_write ? -ENOSPC : -EINVAL;
    }
    // Keeps the shifted offset within int64_t; this also covers nodes without a fixed size, which
    // skip the check above.
    if (static_cast<uint64_t>(*offset) > INT64_MAX - s->offset) {
        return -EINVAL;
    }
    *offset += s->offset;
    return 0;
}

int raw_co_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    const int ret = raw_adjust_offset(bs, &offset, bytes, false);
    return ret < 0 ? ret : bdrv_co_preadv(bs->file, offset, bytes, ziov, flags);
}

int raw_co_pwritev(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    const int ret = raw_adjust_offset(bs, &offset, bytes, true);
    return ret < 0 ? ret : bdrv_co_pwritev(bs->file, offset, bytes, ziov, flags);
}

int raw_co_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    const int ret = raw_adjust_offset(bs, &offset, bytes, true);
    return ret < 0 ? ret : bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

// Discards count as writes here, so one beyond a fixed window returns -ENOSPC rather than -EINVAL.
int raw_co_pdiscard(BlockNode* bs, int64_t offset, int64_t bytes) {
    const int ret = raw_adjust_offset(bs, &offset, bytes, true);
    return ret < 0 ? ret : bdrv_co_pdiscard(bs->file, offset, bytes);
}

// Asks the child each time, so a change in its length shows up here, and stores the result in the
// state as well.
int64_t raw_getlength(BlockNode* bs) {
    RawFormatState* s = state_of(bs);
    const int64_t length = bdrv_getlength(bs->file->bs);
    if (length < 0) {
        return length;
    }
    // A child now shorter than the offset gives length 0 instead of a wrapped subtraction.
    // Otherwise, a 4096-byte window at offset 1024 in a child of 3072 bytes reports 2048.
    if (static_cast<uint64_t>(length) < s->offset) {
        s->size = 0;
    } else {
        s->size = s->has_size ? std::min<uint64_t>(s->size, length - s->offset) : length - s->offset;
    }
    return static_cast<int64_t>(s->size);
}

// Here offset is the new length as seen through this node, so the child is resized to that plus
// the window's start: 4096 with a start of 1024 makes the child 5120 bytes.
int raw_co_truncate(BlockNode* bs, int64_t offset, bool exact, Error** errp) {
    RawFormatState* s = state_of(bs);
    if (s->has_size) {
        error_set_msg(errp, "Cannot resize fixed-size raw disks");
        return -ENOTSUP;
    }
    if (static_cast<uint64_t>(offset) > INT64_MAX - s->offset) {
        error_set_msg(errp, "Disk size too large for the chosen offset");
        return -EINVAL;
    }
    s->size = offset;
    return bdrv_co_truncate(bs->file, offset + s->offset, exact, errp);
}

void raw_refresh_limits(BlockNode* bs, Error**) {
    if (bs->probed) {
        bs->bl.request_alignment = BDRV_SECTOR_SIZE;
    }
}

// Answers false when the child has no driver or its driver lacks the callback, so zeroed contents
// are never assumed.
bool raw_has_zero_init(BlockNode* bs) {
    BlockNode* child = bs->file->bs;
    return child->drv && child->drv->bdrv_has_zero_init && child->drv->bdrv_has_zero_init(child);
}

/// The default rules, but write and resize are taken on the child only when a parent wants them here.
void raw_child_perm(BlockNode* bs, BdrvChild* c, unsigned role, uint64_t perm, uint64_t shared, uint64_t* nperm,
                    uint64_t* nshared) {
    // Runs first because it fills in nperm and nshared; the lines after it then replace just the
    // write and resize bits of nperm with the parent's own.
    bdrv_default_perms(bs, c, role, perm, shared, nperm, nshared);
    *nperm &= ~(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    *nperm |= perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE);
}

}  // namespace

// A namespace-scope const has internal linkage by default; this declaration makes the table
// visible to other source files.
extern const BlockDriver bdrv_raw;
const BlockDriver bdrv_raw{
    .format_name = "raw",
    .instance_size = sizeof(RawFormatState),
    .is_format = true,
    .has_variable_length = true,
    .bdrv_open = raw_open,
    .bdrv_refresh_limits = raw_refresh_limits,
    .bdrv_has_zero_init = raw_has_zero_init,
    .bdrv_child_perm = raw_child_perm,
    .bdrv_co_preadv = raw_co_preadv,
    .bdrv_co_pwritev = raw_co_pwritev,
    .bdrv_co_pwrite_zeroes = raw_co_pwrite_zeroes,
    .bdrv_co_pdiscard = raw_co_pdiscard,
    .bdrv_co_truncate = raw_co_truncate,
    .bdrv_getlength = raw_getlength,
};

}  // namespace zova
