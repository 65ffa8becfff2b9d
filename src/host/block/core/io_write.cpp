// Writes and zero writes: their checks, the wait for the requests they must follow, zeros detected in the data,
// zero writes emulated where the driver has none, and the node's length, bitmaps and highest offset kept up
// with what was written.

#include "host/block/core/io_internal.h"

#include <algorithm>
#include <bit>
#include <cerrno>

#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/units.h"
#include "host/block/core/dirty_bitmap.h"
#include "schema/block_core.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(bdrv_co_pwritev_part, "bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(bdrv_co_pwrite_zeroes, "bs %p offset %ld bytes %ld flags 0x%x");

/// Does `ziov` hold only zeros that may become a zero write?
bool write_is_zero(BlockNode* bs, ZovaIovec* ziov, size_t ziov_offset, int64_t bytes, BdrvReqFlags flags) {
    return bs->detect_zeroes != static_cast<int>(BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_OFF) &&
           !(flags & (BDRV_REQ_WRITE_ZEROES | BDRV_REQ_COMPRESSED)) && bs->drv->bdrv_co_pwrite_zeroes && ziov &&
           zova_iovec_is_zero(ziov, ziov_offset, static_cast<size_t>(bytes));
}

/// Passes an aligned write (or zero write) to the driver, and emulates what it cannot do itself.
int bdrv_aligned_pwritev(BdrvChild* child, BdrvTrackedReq* req, int64_t offset, int64_t bytes, int64_t align,
                         ZovaIovec* ziov, size_t ziov_offset, BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    const BlockDriver* drv = bs->drv;
    bdrv_check_ziov_request(offset, bytes, ziov, ziov_offset, &error_abort);
    if (!drv) {
        return -ENOMEDIUM;
    }
    // A bitmap loaded from a read-only image would no longer match it.
    if (bdrv_any_readonly_bitmap(bs)) {
        return -EPERM;
    }
    assert(std::has_single_bit(static_cast<uint64_t>(align)));
    assert((offset & (align - 1)) == 0);
    assert((bytes & (align - 1)) == 0);
    const int64_t max_transfer = bdrv_transfer_limit(bs, align);
    // A failed preparation skips the write, but not its completion.
    int ret = bdrv_co_write_req_prepare(child, offset, bytes, req, flags);
    if (ret == 0 && write_is_zero(bs, ziov, ziov_offset, bytes, flags)) {
        // The caller's buffer is no longer used, so whether it was registered no longer matters.
        flags = (flags | BDRV_REQ_WRITE_ZEROES) & ~BDRV_REQ_REGISTERED_BUF;
        if (bs->detect_zeroes == static_cast<int>(BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP) &&
            (bs->open_flags & BDRV_O_UNMAP)) {
            flags |= BDRV_REQ_UNMAP_OK;
        }
    }
    if (ret < 0) {
        // Nothing is written.
    } else if (flags & BDRV_REQ_WRITE_ZEROES) {
        bdrv_debug_event(bs, BLKDBG_PWRITEV_ZERO);
        ret = bdrv_co_do_pwrite_zeroes(bs, offset, bytes, flags);
    } else if (flags & BDRV_REQ_COMPRESSED) {
        ret = bdrv_driver_pwritev_compressed(bs, offset, bytes, ziov, ziov_offset);
    } else if (!bdrv_driver_can_write(drv)) {
        ret = -ENOTSUP;
    } else {
        bdrv_debug_event(bs, BLKDBG_PWRITEV);
        if (bytes <= max_transfer) {
            ret = bdrv_driver_pwritev(bs, offset, bytes, ziov, ziov_offset, flags);
        } else {
            // The forced unit access that the driver lacks is emulated once, after the last piece.
            const bool native_fua = bs->supported_write_flags & BDRV_REQ_FORCE_UNIT_ACCESS;
            for (int64_t done = 0; done < bytes && ret >= 0;) {
                const int64_t num = std::min(bytes - done, max_transfer);
                assert(num);
                const bool last = done + num == bytes;
                const BdrvReqFlags piece_flags =
                    last || native_fua ? flags : BdrvReqFlags(flags & ~BDRV_REQ_FORCE_UNIT_ACCESS);
                ret = bdrv_driver_pwritev(bs, offset + done, num, ziov, ziov_offset + static_cast<size_t>(done),
                                          piece_flags);
                done += num;
            }
        }
    }
    bdrv_debug_event(bs, BLKDBG_PWRITEV_DONE);
    if (ret > 0) {
        ret = 0;
    }
    bdrv_co_write_req_complete(child, offset, bytes, req, ret);
    return ret;
}

/// A zero write over a range without alignment, already tracked. The partial blocks at each end are read,
/// zeroed where the request covers them and written back; the aligned middle is zeroed natively.
int bdrv_co_do_zero_pwritev(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags, BdrvTrackedReq* req) {
    BlockNode* bs = child->bs;
    const int64_t align = bdrv_request_alignment(bs);
    BdrvPadding pad;
    if (bdrv_init_padding(bs, offset, bytes, &pad)) {
        assert(!(flags & BDRV_REQ_NO_WAIT));
        bdrv_serialise_request(req, static_cast<uint64_t>(align));
        int ret = bdrv_padding_rmw_read(child, req, &pad, true);
        if (ret < 0) {
            return ret;
        }
        const BdrvReqFlags block_flags = flags & ~(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_UNMAP_OK | BDRV_REQ_REGISTERED_BUF);
        if (pad.head || pad.single_read) {
            const int64_t written = pad.single_read ? static_cast<int64_t>(pad.buf_len) : align;
            ZovaIovec local(pad.buf, static_cast<size_t>(written));
            ret = bdrv_aligned_pwritev(child, req, offset & ~(align - 1), written, align, &local, 0, block_flags);
            if (ret < 0 || pad.single_read) {
                return ret;
            }
            offset += written - pad.head;
            bytes -= written - pad.head;
        }
    }
    assert(!bytes || (offset & (align - 1)) == 0);
    if (bytes >= align) {
        const int64_t num = bytes & ~(align - 1);
        const int ret =
            bdrv_aligned_pwritev(child, req, offset, num, align, nullptr, 0, flags & ~BDRV_REQ_REGISTERED_BUF);
        if (ret < 0) {
            return ret;
        }
        bytes -= num;
        offset += num;
    }
    if (bytes) {
        assert(align == pad.tail + bytes);
        ZovaIovec local(pad.tail_buf, static_cast<size_t>(align));
        return bdrv_aligned_pwritev(child, req, offset, align, align, &local, 0,
                                    flags & ~(BDRV_REQ_WRITE_ZEROES | BDRV_REQ_UNMAP_OK | BDRV_REQ_REGISTERED_BUF));
    }
    return 0;
}

/// A write or zero write over a range without alignment. The parts of the head and tail blocks that it
/// does not cover are read first; if that read fails, nothing is written.
int bdrv_do_pwritev_part(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                         BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    trace_bdrv_co_pwritev_part(bs, offset, bytes, flags);
    int ret = bdrv_check_write_allowed(bs);
    if (ret < 0) {
        return ret;
    }
    ret = (flags & BDRV_REQ_WRITE_ZEROES) ? bdrv_check_request(offset, bytes, nullptr)
                                          : bdrv_check_request32(offset, bytes, ziov, ziov_offset);
    if (ret < 0) {
        return ret;
    }
    if ((flags & BDRV_REQ_NO_WAIT) && !(flags & BDRV_REQ_SERIALISING)) {
        return -EINVAL;
    }
    if ((flags & BDRV_REQ_WRITE_ZEROES) && (flags & BDRV_REQ_REGISTERED_BUF)) {
        return -EINVAL;
    }
    const int64_t align = bdrv_request_alignment(bs);
    if ((flags & BDRV_REQ_NO_FALLBACK) && ((offset | bytes) & (align - 1))) {
        return -ENOTSUP;
    }
    if (bytes == 0 && (!(flags & BDRV_REQ_WRITE_ZEROES) || (offset & (align - 1)))) {
        return 0;
    }
    if (flags & BDRV_REQ_WRITE_ZEROES) {
        BdrvInFlightGuard in_flight(bs);
        BdrvTrackedRequestGuard req(bs, offset, bytes, BDRV_TRACKED_WRITE);
        return bdrv_co_do_zero_pwritev(child, offset, bytes, flags, req.get());
    }
    BdrvPadding pad;
    bool padded = false;
    if ((ret = bdrv_pad_request(bs, &ziov, &ziov_offset, &offset, &bytes, &pad, &padded, &flags, true)) < 0) {
        return ret;
    }
    BdrvInFlightGuard in_flight(bs);
    BdrvTrackedRequestGuard req(bs, offset, bytes, BDRV_TRACKED_WRITE);
    if (padded) {
        // The neighbouring bytes are read and written back, so nobody may change them meanwhile.
        assert(!(flags & BDRV_REQ_NO_WAIT));
        bdrv_serialise_request(req.get(), static_cast<uint64_t>(align));
        if ((ret = bdrv_padding_rmw_read(child, req.get(), &pad, false)) < 0) {
            return ret;
        }
    }
    return bdrv_aligned_pwritev(child, req.get(), offset, bytes, align, ziov, ziov_offset, flags);
}

}  // namespace

int bdrv_co_write_req_prepare(BdrvChild* child, int64_t offset, int64_t bytes, BdrvTrackedReq* req,
                              BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    bdrv_check_request(offset, bytes, &error_abort);
    if (bdrv_is_read_only(bs)) {
        return -EPERM;
    }
    assert(!(bs->open_flags & BDRV_O_INACTIVE));
    assert((bs->open_flags & BDRV_O_NO_IO) == 0);
    assert(!(flags & ~BDRV_REQ_MASK));
    assert(!((flags & BDRV_REQ_NO_WAIT) && !(flags & BDRV_REQ_SERIALISING)));
    if (flags & BDRV_REQ_SERIALISING) {
        LockGuard guard(bs->requests_lock);
        bdrv_tracked_request_widen(req, static_cast<uint64_t>(bdrv_serialising_alignment(bs)));
        if ((flags & BDRV_REQ_NO_WAIT) && bdrv_find_conflicting_request(req)) {
            return -EBUSY;
        }
        bdrv_wait_conflicts_locked(req);
    } else {
        bdrv_wait_conflicts(req);
    }
    assert(req->overlap_offset <= offset);
    assert(offset + bytes <= req->overlap_offset + req->overlap_bytes);
    switch (req->type) {
    case BDRV_TRACKED_WRITE:
    case BDRV_TRACKED_DISCARD:
        if (flags & BDRV_REQ_DATA_UNCHANGED) {
            assert(child->perm & (BLK_PERM_WRITE_UNCHANGED | BLK_PERM_WRITE));
        } else {
            assert(child->perm & BLK_PERM_WRITE);
        }
        bdrv_write_threshold_check(bs, offset, bytes);
        return 0;
    case BDRV_TRACKED_TRUNCATE:
        // Users that open a backend without the resize permission still resize through it.
        return 0;
    default: abort();
    }
}

void bdrv_co_write_req_complete(BdrvChild* child, int64_t offset, int64_t bytes, BdrvTrackedReq* req, int ret) {
    BlockNode* bs = child->bs;
    bdrv_check_request(offset, bytes, &error_abort);
    bs->write_generation++;
    const int64_t end_sector = div_round_up(offset + bytes, BDRV_SECTOR_SIZE);
    if (ret == 0 &&
        (req->type == BDRV_TRACKED_TRUNCATE || (end_sector > bs->total_sectors && req->type != BDRV_TRACKED_DISCARD))) {
        bs->total_sectors = end_sector;
        for (BdrvChild* c : bs->parents) {
            if (c->child_class->resize) {
                c->child_class->resize(c);
            }
        }
        bdrv_dirty_bitmap_truncate(bs, end_sector * BDRV_SECTOR_SIZE);
    }
    if (req->bytes) {
        if (req->type == BDRV_TRACKED_WRITE) {
            const uint64_t end = static_cast<uint64_t>(offset + bytes);
            uint64_t highest = bs->wr_highest_offset.load();
            while (end > highest && !bs->wr_highest_offset.compare_exchange_weak(highest, end)) {
            }
        }
        if (req->type == BDRV_TRACKED_WRITE || req->type == BDRV_TRACKED_DISCARD) {
            // A failed write may have changed the range as well.
            bdrv_set_dirty(bs, offset, bytes);
        }
    }
}

int bdrv_co_do_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    const BlockDriver* drv = bs->drv;
    bdrv_check_request(offset, bytes, &error_abort);
    if (!drv) {
        return -ENOMEDIUM;
    }
    if ((flags & BDRV_REQ_NO_FALLBACK) && !(bs->supported_zero_flags & BDRV_REQ_NO_FALLBACK)) {
        return -ENOTSUP;
    }
    if (flags & BDRV_REQ_REGISTERED_BUF) {
        return -EINVAL;
    }
    // The range may become a hole, which the status cache must not call data.
    bdrv_bsc_invalidate_range(bs, offset, bytes);
    const uint32_t align = bdrv_request_alignment(bs);
    const int64_t alignment = std::max<int64_t>(bs->bl.zeroes_alignment, align);
    assert(alignment % align == 0);
    const int64_t max_write_zeroes = align_down(
        std::min<int64_t>(bs->bl.max_pwrite_zeroes ? bs->bl.max_pwrite_zeroes : INT32_MAX, INT32_MAX), alignment);
    assert(max_write_zeroes >= align);
    const int64_t max_transfer = bs->bl.max_transfer > 0 && bs->bl.max_transfer < BDRV_BOUNCE_MAX
                                     ? static_cast<int64_t>(bs->bl.max_transfer)
                                     : BDRV_BOUNCE_MAX;
    AlignedBuffer zeros;
    size_t zeros_size = 0;
    while (bytes > 0) {
        int64_t num = bytes;
        // Keep the pieces on the preferred granularity where it costs only a short head or tail.
        const int64_t head = offset % alignment;
        if (head) {
            num = std::min({bytes, max_transfer, alignment - head});
        } else if (num > alignment) {
            num = align_down(num, alignment);
        }
        num = std::min(num, max_write_zeroes);
        int ret = -ENOTSUP;
        if (!bs->drv) {
            // Detached by an earlier piece, or by the driver's own attempt at this one.
            return -ENOMEDIUM;
        }
        if (drv->bdrv_co_pwrite_zeroes) {
            ret = drv->bdrv_co_pwrite_zeroes(bs, offset, num, flags & bs->supported_zero_flags);
            if (ret >= 0 && (flags & BDRV_REQ_FORCE_UNIT_ACCESS) &&
                !(bs->supported_zero_flags & BDRV_REQ_FORCE_UNIT_ACCESS)) {
                ret = bdrv_co_flush(bs);
            }
        }
        if (ret == -ENOTSUP && !(flags & BDRV_REQ_NO_FALLBACK)) {
            num = std::min(num, max_transfer);
            if (!zeros || zeros_size < static_cast<size_t>(num)) {
                // A later piece may be longer than the first one that fell back.
                zeros_size = static_cast<size_t>(num);
                zeros.reset(static_cast<uint8_t*>(zova_try_blockalign0(bs, zeros_size)));
                if (!zeros) {
                    return -ENOMEM;
                }
            }
            if (!bs->drv) {
                return -ENOMEDIUM;
            }
            if (!bdrv_driver_can_write(drv)) {
                return -ENOTSUP;
            }
            ZovaIovec ziov(zeros.get(), static_cast<size_t>(num));
            ret = bdrv_driver_pwritev(bs, offset, num, &ziov, 0, flags & BDRV_REQ_FORCE_UNIT_ACCESS);
        }
        if (ret < 0) {
            return ret;
        }
        offset += num;
        bytes -= num;
    }
    return 0;
}

int bdrv_check_write_allowed(BlockNode* bs) {
    if (!bs->drv) {
        return -ENOMEDIUM;
    }
    if (bdrv_is_read_only(bs)) {
        return -EPERM;
    }
    // Migration may have left the node to its next owner.
    if (bs->open_flags & BDRV_O_INACTIVE) {
        return -EPERM;
    }
    if (bs->open_flags & BDRV_O_NO_IO) {
        return -EPERM;
    }
    // A bitmap loaded from a read-only image would no longer match it.
    if (bdrv_any_readonly_bitmap(bs)) {
        return -EPERM;
    }
    return 0;
}

int bdrv_co_pwritev(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    return bdrv_co_pwritev_part(child, offset, bytes, ziov, 0, flags);
}

int bdrv_co_pwrite_zeroes(BdrvChild* child, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    trace_bdrv_co_pwrite_zeroes(child->bs, offset, bytes, flags);
    if (!(child->bs->open_flags & BDRV_O_UNMAP)) {
        flags &= ~BDRV_REQ_UNMAP_OK;
    }
    return bdrv_do_pwritev_part(child, offset, bytes, nullptr, 0, flags | BDRV_REQ_WRITE_ZEROES);
}

int bdrv_co_pwritev_part(BdrvChild* child, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                         BdrvReqFlags flags) {
    if ((flags & BDRV_REQ_WRITE_ZEROES) && !(child->bs->open_flags & BDRV_O_UNMAP)) {
        flags &= ~BDRV_REQ_UNMAP_OK;
    }
    return bdrv_do_pwritev_part(child, offset, bytes, ziov, ziov_offset, flags);
}

int bdrv_co_make_zero(BdrvChild* child, BdrvReqFlags flags) {
    BlockNode* bs = child->bs;
    const int64_t target_size = bdrv_getlength(bs);
    if (target_size < 0) {
        return static_cast<int>(target_size);
    }
    for (int64_t offset = 0; offset < target_size;) {
        const int64_t bytes = std::min<int64_t>(target_size - offset, BDRV_REQUEST_MAX_BYTES);
        int64_t pnum = 0;
        int ret = bdrv_co_common_block_status_above(bs, bdrv_filter_or_cow_bs(bs), false, true, offset, bytes, &pnum,
                                                    nullptr, nullptr, nullptr);
        if (ret < 0) {
            return ret;
        }
        // What already reads as zeros stays as it is.
        if (!(ret & BDRV_BLOCK_ZERO)) {
            ret = bdrv_co_pwrite_zeroes(child, offset, pnum, flags);
            if (ret < 0) {
                return ret;
            }
        }
        offset += pnum;
    }
    return 0;
}

}  // namespace zova
