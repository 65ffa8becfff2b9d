// The raw format: the child's bytes as they are, or a fixed window of them.

#include <cerrno>
#include <cstdio>

#include "base/options/opts.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "host/block/core/block.h"
#include "schema/block_info.h"

namespace zova {

namespace {

/// The window of the child that the node shows, which a reopen prepares apart and then puts in place.
struct RawWindow {
    // Byte position in the child where this node's byte 0 lies; raw_adjust_offset adds it to
    // request offsets.
    uint64_t offset = 0;
    // Length of the window. Without a fixed size it is the child's length minus offset, and
    // raw_getlength works it out again on each call.
    uint64_t size = 0;
    // True when the "size" option was given, even as 0. It turns on the bounds check in
    // raw_adjust_offset and makes raw_co_truncate refuse.
    bool has_size = false;
};

// The window is a base class so that raw_reopen_commit can replace these three fields in one
// assignment and leave the DriverState part alone.
struct RawFormatState : DriverState, RawWindow {};

RawFormatState* state_of(BlockNode* bs) { return driver_state<RawFormatState>(bs); }

// Checks the wanted window against the child's present length and fills s only once every check
// has passed, so a failure leaves s as it was. bs->file must already be open. raw_open passes the
// live state, raw_reopen_prepare a pending window.
int raw_apply_options(BlockNode* bs, RawWindow* s, uint64_t offset, bool has_size, uint64_t size, Error** errp) {
    const int64_t real = bdrv_getlength(bs->file->bs);
    if (real < 0) {
        error_set_errno_msg(errp, static_cast<int>(-real), "Could not get image size");
        return static_cast<int>(real);
    }
    // An offset equal to the length is accepted and gives an empty window. This check must come
    // first, because the subtraction below would wrap if offset were larger than real.
    if (offset > static_cast<uint64_t>(real)) {
        error_set_msg(errp, "Offset (%lu) cannot be greater than size of the containing file (%ld)", offset, real);
        return -EINVAL;
    }
    // Comparing size with the room left avoids computing offset + size, which could overflow. With
    // a child of 1024 KiB and an offset of 256 KiB, 768 KiB remain: a size of 768 KiB passes and
    // 800 KiB fails.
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
    // With no size given, the window runs from offset to the end of the child.
    s->size = has_size ? size : real - offset;
    return 0;
}

// The names must match the strings looked up in raw_read_options and listed in
// raw_strong_runtime_opts.
constexpr ZovaOptDesc raw_runtime_opt_descs[] = {
    {"offset", ZOVA_OPT_SIZE, "offset in the disk where the image starts"},
    {"size", ZOVA_OPT_SIZE, "virtual disk size"},
};
constinit ZovaOptsGroup raw_runtime_opts{.name = "raw", .desc = raw_runtime_opt_descs};

constexpr ZovaOptDesc raw_create_opt_descs[] = {{BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"}};
constinit ZovaOptsGroup raw_create_opts{.name = "raw-create-opts", .desc = raw_create_opt_descs};

// Both options change which child bytes the node shows. The driver table uses this list twice, and
// the null pointer ends it.
constexpr const char* raw_strong_runtime_opts[] = {"offset", "size", nullptr};

// Takes "offset" and "size" out of the dictionary. A missing size and a size of 0 both yield the
// value 0, so has_size is what tells them apart: the first means up to the end of the child, the
// second an empty window.
int raw_read_options(ZDict* options, uint64_t* offset, bool* has_size, uint64_t* size, Error** errp) {
    UniqueOpts opts(zova_opts_create(&raw_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    *offset = zova_opt_size_value(opts.get(), "offset", 0);
    *has_size = zova_opt_find(opts.get(), "size") != nullptr;
    *size = zova_opt_size_value(opts.get(), "size", 0);
    return 0;
}

// The order matters: the options are read first because the child's role depends on them, then the
// child is opened, and only then can the window be checked against the child's length.
int raw_open(RawFormatState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    uint64_t offset = 0;
    bool has_size = false;
    uint64_t size = 0;
    if (raw_read_options(options, &offset, &has_size, &size, errp) < 0) {
        return -EINVAL;
    }
    // An explicit offset of 0 alone does not count as a window, but any given size does, even one
    // that covers the whole child.
    const bool windowed = offset != 0 || has_size;
    // Without a window the node shows exactly the child's bytes, so the child can be marked as
    // filtered; with one, positions or length may differ and it is plain data.
    const unsigned role = (windowed ? BDRV_CHILD_DATA : BDRV_CHILD_FILTERED) | BDRV_CHILD_PRIMARY;
    if (!bdrv_open_child(nullptr, options, "file", bs, &child_of_node, role, false, errp)) {
        return -EINVAL;
    }
    BlockNode* child = bs->file->bs;
    bs->sg = child->sg;
    // Flags that need the child's cooperation are offered only if the child supports them, since
    // requests are passed on with their flags.
    bs->supported_write_flags = BDRV_REQ_DATA_UNCHANGED | (child->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS);
    bs->supported_zero_flags =
        BDRV_REQ_DATA_UNCHANGED | BDRV_REQ_NO_FALLBACK |
        (child->supported_zero_flags & (BDRV_REQ_FORCE_UNIT_ACCESS | BDRV_REQ_UNMAP_OK | BDRV_REQ_NO_FALLBACK));
    bs->supported_resize_flags = child->supported_resize_flags & BDRV_REQ_WRITE_ZEROES;
    if (bs->probed && !bdrv_is_read_only(bs)) {
        bdrv_refresh_filename(child);
        fprintf(stderr,
                "WARNING: Image format was not specified for '%s' and probing guessed raw.\n"
                "         Automatically detecting the format is dangerous for raw images, write operations on "
                "block 0 will be restricted.\n"
                "         Specify the 'raw' format explicitly to remove the restrictions.\n",
                child->filename.c_str());
    }
    const int ret = raw_apply_options(bs, s, offset, has_size, size, errp);
    if (ret < 0) {
        return ret;
    }
    // Tested against the request for a window, not its result, so an explicit size is refused here
    // even if it equals the child's length.
    if (bs->sg && windowed) {
        error_set_msg(errp, "Cannot use offset/size with SCSI generic devices");
        return -EINVAL;
    }
    return 0;
}

// Builds the new window apart from the live state, so requests keep using the old one until
// commit. On failure the pending window is dropped here.
int raw_reopen_prepare(BlockReopenState* state, BlockReopenQueue*, Error** errp) {
    auto* pending = state->opaque.make<RawWindow>();
    uint64_t offset = 0;
    bool has_size = false;
    uint64_t size = 0;
    int ret = raw_read_options(state->options.get(), &offset, &has_size, &size, errp);
    if (ret == 0) {
        ret = raw_apply_options(state->bs, pending, offset, has_size, size, errp);
    }
    if (ret < 0) {
        state->opaque.reset();
    }
    return ret;
}

// Assigns only the RawWindow part of the state. Everything that can be refused was checked in
// raw_reopen_prepare, so this step has no error to report.
void raw_reopen_commit(BlockReopenState* state) {
    static_cast<RawWindow&>(*state_of(state->bs)) = *state->opaque.take<RawWindow>();
}

void raw_reopen_abort(BlockReopenState* state) { state->opaque.reset(); }

int raw_probe(const uint8_t*, int, const char*) {
    // Anything is raw, but every other format that recognises the image wins.
    return 1;
}

// Raw has no header or metadata of its own, so creating the underlying file is the whole job.
int raw_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    return bdrv_create_file(filename, opts, errp);
}

// Raw adds no metadata, so both results equal the image length. That length comes from in_bs if
// there is one, otherwise from the size option rounded up to a whole sector: with 512-byte
// sectors, 1000 becomes 1024.
std::unique_ptr<BlockMeasureInfo> raw_measure(ZovaOpts* opts, BlockNode* in_bs, Error** errp) {
    int64_t required = 0;
    if (in_bs) {
        required = bdrv_getlength(in_bs);
        if (required < 0) {
            error_set_errno_msg(errp, static_cast<int>(-required), "Unable to get image size");
            return nullptr;
        }
    } else {
        required = static_cast<int64_t>(align_up(zova_opt_size_value(opts, BLOCK_OPT_SIZE, 0), BDRV_SECTOR_SIZE));
    }
    auto info = std::make_unique<BlockMeasureInfo>();
    info->required = required;
    info->fully_allocated = required;
    return info;
}

int raw_get_info(RawFormatState* s, BlockDriverInfo* bdi) {
    BlockNode* bs = s->bs;
    return bdrv_get_info(bs->file->bs, bdi);
}

/// Moves a request into the window. Requests outside a fixed window never reach the child.
int raw_adjust_offset(BlockNode* bs, int64_t* offset, int64_t bytes, bool is_write) {
    const RawFormatState* s = state_of(bs);
    // The offset is tested first so that the subtraction cannot wrap, and a negative offset
    // becomes a huge unsigned value and fails too. With a size of 4096, offset 3584 and 1024 bytes
    // fail because only 512 remain, while 0 bytes at 4096 pass.
    if (s->has_size && (static_cast<uint64_t>(*offset) > s->size || static_cast<uint64_t>(bytes) > s->size - *offset)) {
        return is_write ? -ENOSPC : -EINVAL;
    }
    // Keeps the shifted offset within int64_t. This applies with or without a fixed size.
    if (static_cast<uint64_t>(*offset) > INT64_MAX - s->offset) {
        return -EINVAL;
    }
    *offset += s->offset;
    return 0;
}

int raw_co_preadv(RawFormatState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    const int ret = raw_adjust_offset(bs, &offset, bytes, false);
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_READ_AIO);
    return bdrv_co_preadv(bs->file, offset, bytes, ziov, flags);
}

int raw_co_pwritev(RawFormatState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    // Both live at function scope because ziov may point to checked, and checked to header, until
    // the child's write returns.
    AlignedBuffer header;
    ZovaIovec checked;
    // Uses the offset as the guest gave it, so this must run before raw_adjust_offset shifts it:
    // the sector to protect is the first of the window, not of the child.
    if (bs->probed && offset < BDRV_SECTOR_SIZE && bytes) {
        // A probed image must not become another format: check a copy of the header, and write that copy,
        // so that the guest cannot change it in between.
        assert(offset == 0 && bytes >= BDRV_SECTOR_SIZE);
        header = AlignedBuffer(static_cast<uint8_t*>(
            zova_memalign(std::max<size_t>(bdrv_opt_mem_align(bs->file->bs), 1), BDRV_SECTOR_SIZE)));
        if (!header) {
            return -ENOMEM;
        }
        if (zova_iovec_copy_to_buf(ziov, 0, header.get(), BDRV_SECTOR_SIZE) != BDRV_SECTOR_SIZE) {
            return -EINVAL;
        }
        // The new first sector must still probe as this node's own driver. If another format
        // recognises it, the write fails with EPERM and nothing reaches the child.
        const BlockDriver* drv = bdrv_probe_all(header.get(), BDRV_SECTOR_SIZE, nullptr);
        if (drv != bs->drv) {
            return -EPERM;
        }
        // Joins the checked copy with the rest of the caller's data. For a write of 4096 bytes and
        // 512-byte sectors, 512 come from header and 3584 from ziov, starting at its byte 512.
        const int ret = zova_iovec_init_extended(&checked, header.get(), BDRV_SECTOR_SIZE, ziov, BDRV_SECTOR_SIZE,
                                                 static_cast<size_t>(bytes) - BDRV_SECTOR_SIZE, nullptr, 0);
        if (ret < 0) {
            return ret;
        }
        ziov = &checked;
        // The header copy is newly allocated, so the caller's promise about registered buffers no
        // longer covers the whole vector.
        flags &= ~BDRV_REQ_REGISTERED_BUF;
    }
    const int ret = raw_adjust_offset(bs, &offset, bytes, true);
    if (ret < 0) {
        return ret;
    }
    bdrv_debug_event(bs->file->bs, BLKDBG_WRITE_AIO);
    return bdrv_co_pwritev(bs->file, offset, bytes, ziov, flags);
}

// Counts as a write for the window check, so a range beyond a fixed window gives ENOSPC.
int raw_co_pwrite_zeroes(RawFormatState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    const int ret = raw_adjust_offset(bs, &offset, bytes, true);
    return ret < 0 ? ret : bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

int raw_co_pdiscard(RawFormatState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    const int ret = raw_adjust_offset(bs, &offset, bytes, true);
    return ret < 0 ? ret : bdrv_co_pdiscard(bs->file, offset, bytes);
}

// Shifts only the source, which belongs to this node; dst_offset goes on unchanged with dst.
// raw_co_copy_range_to does the reverse.
int raw_co_copy_range_from(RawFormatState* s, BdrvChild*, int64_t src_offset, BdrvChild* dst, int64_t dst_offset,
                           int64_t bytes, BdrvReqFlags read_flags, BdrvReqFlags write_flags) {
    BlockNode* bs = s->bs;
    const int ret = raw_adjust_offset(bs, &src_offset, bytes, false);
    return ret < 0 ? ret
                   : bdrv_co_copy_range_from(bs->file, src_offset, dst, dst_offset, bytes, read_flags, write_flags);
}

int raw_co_copy_range_to(RawFormatState* s, BdrvChild* src, int64_t src_offset, BdrvChild*, int64_t dst_offset,
                         int64_t bytes, BdrvReqFlags read_flags, BdrvReqFlags write_flags) {
    BlockNode* bs = s->bs;
    const int ret = raw_adjust_offset(bs, &dst_offset, bytes, true);
    return ret < 0 ? ret : bdrv_co_copy_range_to(src, src_offset, bs->file, dst_offset, bytes, read_flags, write_flags);
}

// Reports the whole range as one piece and names the child and position to ask. With a window
// starting at 1048576, offset 4096 maps to 1052672.
int raw_co_block_status(RawFormatState* s, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                        BlockNode** file) {
    // The image is the file, shifted by the window's start: let the file answer.
    BlockNode* bs = s->bs;
    *pnum = bytes;
    *file = bs->file->bs;
    *map = offset + static_cast<int64_t>(s->offset);
    return BDRV_BLOCK_RAW | BDRV_BLOCK_OFFSET_VALID;
}

// Asks the child each time, as its length may have changed, and stores the result in s->size,
// which raw_adjust_offset uses for a fixed window. With offset 1 MiB, size 4 MiB and a child of 3
// MiB, the result is 2 MiB.
int64_t raw_getlength(RawFormatState* s) {
    BlockNode* bs = s->bs;
    const int64_t length = bdrv_getlength(bs->file->bs);
    if (length < 0) {
        return length;
    }
    // A child that now ends before the window starts gives length 0 instead of a wrapped
    // subtraction.
    if (static_cast<uint64_t>(length) < s->offset) {
        s->size = 0;
    } else {
        s->size = s->has_size ? std::min<uint64_t>(s->size, length - s->offset) : length - s->offset;
    }
    return static_cast<int64_t>(s->size);
}

int raw_co_truncate(RawFormatState* s, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                    Error** errp) {
    BlockNode* bs = s->bs;
    if (s->has_size) {
        error_set_msg(errp, "Cannot resize fixed-size raw disks");
        return -ENOTSUP;
    }
    // The child must grow to offset plus the window's start, and that sum has to fit in int64_t.
    if (static_cast<uint64_t>(offset) > INT64_MAX - s->offset) {
        error_set_msg(errp, "Disk size too large for the chosen offset");
        return -EINVAL;
    }
    s->size = offset;
    return bdrv_co_truncate(bs->file, offset + static_cast<int64_t>(s->offset), exact, prealloc, flags, errp);
}

void raw_refresh_limits(RawFormatState* s, Error**) {
    BlockNode* bs = s->bs;
    // Sector alignment is what lets raw_co_pwritev assert that a write touching the first sector
    // starts at 0 and covers it whole.
    if (bs->probed) {
        bs->bl.request_alignment = BDRV_SECTOR_SIZE;
    }
}

bool raw_has_zero_init(RawFormatState* s) {
    BlockNode* bs = s->bs;
    return bdrv_has_zero_init(bs->file->bs);
}

/// The default rules, but write and resize are taken on the child only when a parent wants them here.
void raw_child_perm(RawFormatState* s, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue, uint64_t perm,
                    uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    // The defaults may ask for write or resize on their own account, so both bits are cleared and
    // then copied back from perm.
    BlockNode* bs = s->bs;
    bdrv_default_perms(bs, c, role, reopen_queue, perm, shared, nperm, nshared);
    *nperm &= ~(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    *nperm |= perm & (BLK_PERM_WRITE | BLK_PERM_RESIZE);
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration lets other
// source files refer to the table.
extern const BlockDriver bdrv_raw;
// Functions that take RawFormatState are registered through hook. Probe, create and measure are
// entered directly, as they work without an open raw node's state, and the reopen functions reach
// what they need through BlockReopenState.
const BlockDriver bdrv_raw{
    .format_name = "raw",
    .state_new = driver_state_new<RawFormatState>,
    .state_delete = driver_state_delete<RawFormatState>,
    .is_format = true,
    .has_variable_length = true,
    .create_opts = &raw_create_opts,
    .mutable_opts = raw_strong_runtime_opts,
    .strong_runtime_opts = raw_strong_runtime_opts,
    .bdrv_reopen_prepare = raw_reopen_prepare,
    .bdrv_reopen_commit = raw_reopen_commit,
    .bdrv_reopen_abort = raw_reopen_abort,
    .bdrv_open = hook<raw_open>,
    .bdrv_co_create_opts = raw_co_create_opts,
    .bdrv_refresh_limits = hook<raw_refresh_limits>,
    .bdrv_has_zero_init = hook<raw_has_zero_init>,
    .bdrv_child_perm = hook<raw_child_perm>,
    .bdrv_probe = raw_probe,
    .bdrv_co_preadv = hook<raw_co_preadv>,
    .bdrv_co_pwritev = hook<raw_co_pwritev>,
    .bdrv_co_pwrite_zeroes = hook<raw_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<raw_co_pdiscard>,
    .bdrv_co_copy_range_from = hook<raw_co_copy_range_from>,
    .bdrv_co_copy_range_to = hook<raw_co_copy_range_to>,
    .bdrv_co_block_status = hook<raw_co_block_status>,
    .bdrv_co_truncate = hook<raw_co_truncate>,
    .bdrv_getlength = hook<raw_getlength>,
    .bdrv_measure = raw_measure,
    .bdrv_get_info = hook<raw_get_info>,
};

}  // namespace zova
