// Block status: which ranges of a node hold data, read as zeros, or show the backing node through; for one
// node, and down a chain of filtered and backing children.

#include <algorithm>
#include <cerrno>

#include "base/async/lock_guard.h"
#include "base/util/units.h"
#include "host/block/core/block.h"

namespace zova {
namespace {

uint32_t status_alignment(const BlockNode* bs) { return std::max<uint32_t>(bs->bl.request_alignment, 1); }

}  // namespace

bool bdrv_bsc_is_data(BlockNode* bs, int64_t offset, int64_t* pnum) {
    LockGuard guard(bs->status_cache_lock);
    const auto& c = bs->status_cache;
    if (c.valid && offset < c.data_end && offset + 1 > c.data_start) {
        if (pnum) {
            *pnum = c.data_end - offset;
        }
        return true;
    }
    return false;
}

void bdrv_bsc_invalidate_range(BlockNode* bs, int64_t offset, int64_t bytes) {
    LockGuard guard(bs->status_cache_lock);
    auto& c = bs->status_cache;
    if (c.valid && offset < c.data_end && offset + bytes > c.data_start) {
        c.valid = false;
    }
}

void bdrv_bsc_fill(BlockNode* bs, int64_t offset, int64_t bytes) {
    LockGuard guard(bs->status_cache_lock);
    bs->status_cache = {true, offset, offset + bytes};
}

int bdrv_co_block_status(BlockNode* bs, bool want_zero, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                         BlockNode** file) {
    assert(pnum);
    *pnum = 0;
    const int64_t total_size = bdrv_getlength(bs);
    if (total_size < 0) {
        return static_cast<int>(total_size);
    }
    if (offset >= total_size) {
        return BDRV_BLOCK_EOF;
    }
    if (!bytes) {
        return 0;
    }
    bytes = std::min(bytes, total_size - offset);

    const BlockDriver* drv = bs->drv;
    BdrvChild* filtered = bdrv_filter_child(bs);
    if (!drv->bdrv_co_block_status && !filtered) {
        // Everything is data that the node itself holds.
        *pnum = bytes;
        int ret = BDRV_BLOCK_DATA | BDRV_BLOCK_ALLOCATED;
        if (offset + bytes == total_size) {
            ret |= BDRV_BLOCK_EOF;
        }
        if (drv->protocol_name) {
            ret |= BDRV_BLOCK_OFFSET_VALID;
            if (map) {
                *map = offset;
            }
            if (file) {
                *file = bs;
            }
        }
        return ret;
    }

    bdrv_in_flight_inc(bs);
    const uint32_t align = status_alignment(bs);
    const int64_t aligned_offset = align_down(offset, align);
    const int64_t aligned_bytes = align_up(offset + bytes, align) - aligned_offset;
    int64_t local_map = 0;
    BlockNode* local_file = nullptr;
    int ret = 0;
    if (drv->bdrv_co_block_status) {
        if (bs->children.empty() && bdrv_bsc_is_data(bs, aligned_offset, pnum)) {
            // What the driver said of this region before still holds.
            local_file = bs;
            local_map = aligned_offset;
            ret = BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
        } else {
            ret =
                drv->bdrv_co_block_status(bs, want_zero, aligned_offset, aligned_bytes, pnum, &local_map, &local_file);
            if (want_zero && ret == (BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID) && bs->children.empty()) {
                assert(local_file == bs);
                assert(local_map == aligned_offset);
                bdrv_bsc_fill(bs, aligned_offset, *pnum);
            }
        }
    } else {
        // A filter: the answer is that of its child.
        local_file = filtered->bs;
        assert(local_file);
        *pnum = aligned_bytes;
        local_map = aligned_offset;
        ret = BDRV_BLOCK_PASSTHROUGH | BDRV_BLOCK_OFFSET_VALID;
    }
    if (ret < 0) {
        *pnum = 0;
        bdrv_in_flight_dec(bs);
        return ret;
    }
    assert(*pnum && *pnum % align == 0);
    if (ret & BDRV_BLOCK_DESCEND) {
        assert((ret & BDRV_BLOCK_DATA) && (ret & BDRV_BLOCK_OFFSET_VALID) && !(ret & BDRV_BLOCK_ZERO));
    }
    *pnum -= offset - aligned_offset;
    *pnum = std::min(*pnum, bytes);
    if (ret & BDRV_BLOCK_OFFSET_VALID) {
        local_map += offset - aligned_offset;
    }
    if (ret & BDRV_BLOCK_PASSTHROUGH) {
        assert((ret & BDRV_BLOCK_OFFSET_VALID) && local_file);
        ret = bdrv_co_block_status(local_file, want_zero, local_map, *pnum, pnum, &local_map, &local_file);
    } else {
        if (ret & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO)) {
            ret |= BDRV_BLOCK_ALLOCATED;
        } else if (drv->supports_backing) {
            BdrvChild* cow = bdrv_cow_child(bs);
            if (!cow) {
                ret |= BDRV_BLOCK_ZERO;
            } else if (want_zero) {
                const int64_t size2 = bdrv_getlength(cow->bs);
                if (size2 >= 0 && offset >= size2) {
                    ret |= BDRV_BLOCK_ZERO;
                }
            }
        }
        const bool descend = want_zero && (ret & BDRV_BLOCK_DESCEND) && local_file && local_file != bs &&
                             (ret & BDRV_BLOCK_DATA) && !(ret & BDRV_BLOCK_ZERO) && (ret & BDRV_BLOCK_OFFSET_VALID) &&
                             !(bdrv_cow_child(bs) && !want_zero);
        if (descend) {
            int64_t file_pnum = 0;
            const int ret2 =
                bdrv_co_block_status(local_file, want_zero, local_map, *pnum, &file_pnum, nullptr, nullptr);
            if (ret2 >= 0) {
                // The file may be shorter than the image: what lies beyond reads as zeros.
                if ((ret2 & BDRV_BLOCK_EOF) && (!file_pnum || (ret2 & BDRV_BLOCK_ZERO))) {
                    ret |= BDRV_BLOCK_ZERO;
                } else {
                    *pnum = file_pnum;
                    ret |= ret2 & BDRV_BLOCK_ZERO;
                }
            }
        }
    }
    bdrv_in_flight_dec(bs);
    if (ret >= 0 && offset + *pnum == total_size) {
        ret |= BDRV_BLOCK_EOF;
    }
    if (file) {
        *file = local_file;
    }
    if (map) {
        *map = local_map;
    }
    return ret;
}

int bdrv_co_common_block_status_above(BlockNode* bs, BlockNode* base, bool include_base, bool want_zero, int64_t offset,
                                      int64_t bytes, int64_t* pnum, int64_t* map, BlockNode** file, int* depth) {
    assert(!include_base || base);
    int dummy = 0;
    if (!depth) {
        depth = &dummy;
    }
    *depth = 0;
    if (!include_base && bs == base) {
        *pnum = bytes;
        return 0;
    }
    int ret = bdrv_co_block_status(bs, want_zero, offset, bytes, pnum, map, file);
    ++*depth;
    if (ret < 0 || *pnum == 0 || (ret & BDRV_BLOCK_ALLOCATED) || bs == base) {
        return ret;
    }
    int64_t eof = 0;
    if (ret & BDRV_BLOCK_EOF) {
        eof = offset + *pnum;
    }
    assert(*pnum <= bytes);
    bytes = *pnum;
    for (BlockNode* p = bdrv_filter_or_cow_bs(bs); include_base || p != base; p = bdrv_filter_or_cow_bs(p)) {
        if (!p) {
            break;
        }
        ret = bdrv_co_block_status(p, want_zero, offset, bytes, pnum, map, file);
        ++*depth;
        if (ret < 0) {
            return ret;
        }
        if (*pnum == 0) {
            // The lower layer is shorter: what lies beyond reads as zeros, defined here.
            assert(ret & BDRV_BLOCK_EOF);
            *pnum = bytes;
            if (file) {
                *file = p;
            }
            ret = BDRV_BLOCK_ZERO | BDRV_BLOCK_ALLOCATED;
            break;
        }
        if (ret & BDRV_BLOCK_ALLOCATED) {
            ret &= ~BDRV_BLOCK_EOF;
            break;
        }
        if (p == base) {
            assert(include_base);
            break;
        }
        assert(*pnum <= bytes);
        bytes = *pnum;
    }
    if (offset + *pnum == eof) {
        ret |= BDRV_BLOCK_EOF;
    }
    return ret;
}

int bdrv_common_block_status_above(BlockNode* bs, BlockNode* base, bool include_base, bool want_zero, int64_t offset,
                                   int64_t bytes, int64_t* pnum, int64_t* map, BlockNode** file, int* depth) {
    int ret = 0;
    bdrv_poll_co(bs, [&] {
        ret =
            bdrv_co_common_block_status_above(bs, base, include_base, want_zero, offset, bytes, pnum, map, file, depth);
    });
    return ret;
}

int bdrv_block_status_above(BlockNode* bs, BlockNode* base, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                            BlockNode** file) {
    return bdrv_common_block_status_above(bs, base, false, true, offset, bytes, pnum, map, file, nullptr);
}

int bdrv_block_status(BlockNode* bs, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map, BlockNode** file) {
    return bdrv_block_status_above(bs, bdrv_filter_or_cow_bs(bs), offset, bytes, pnum, map, file);
}

int bdrv_co_reads_as_zero(BlockNode* bs, int64_t offset, int64_t bytes) {
    if (!bytes) {
        return 1;
    }
    int64_t pnum = 0;
    const int ret =
        bdrv_co_common_block_status_above(bs, nullptr, false, false, offset, bytes, &pnum, nullptr, nullptr, nullptr);
    if (ret < 0) {
        return ret;
    }
    return (ret & BDRV_BLOCK_ZERO) && pnum == bytes;
}

int bdrv_is_allocated(BlockNode* bs, int64_t offset, int64_t bytes, int64_t* pnum) {
    int64_t dummy = 0;
    const int ret = bdrv_common_block_status_above(bs, bs, true, false, offset, bytes, pnum ? pnum : &dummy, nullptr,
                                                   nullptr, nullptr);
    return ret < 0 ? ret : (ret & BDRV_BLOCK_ALLOCATED) != 0;
}

int bdrv_is_allocated_above(BlockNode* top, BlockNode* base, bool include_base, int64_t offset, int64_t bytes,
                            int64_t* pnum) {
    int depth = 0;
    int64_t dummy = 0;
    const int ret = bdrv_common_block_status_above(top, base, include_base, false, offset, bytes, pnum ? pnum : &dummy,
                                                   nullptr, nullptr, &depth);
    if (ret < 0) {
        return ret;
    }
    return (ret & BDRV_BLOCK_ALLOCATED) ? depth : 0;
}

}  // namespace zova
