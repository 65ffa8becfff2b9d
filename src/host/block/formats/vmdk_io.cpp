// The VMDK data path: a guest offset found in its extent and grain table, grains read (inflated where they are
// compressed) and written, new grains allocated at the end of a sparse extent and filled from the backing file
// around the write, block status and the consistency check.

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "base/util/random.h"
#include "base/util/units.h"
#include "host/block/core/block.h"
#include "host/block/formats/vmdk.h"

namespace zova {

namespace {

/// Where a write must update the grain table.
struct VmdkGrainRef {
    uint32_t l1_index = 0;
    uint32_t l2_index = 0;
    uint32_t l2_offset = 0;
    uint8_t* l2_cache_entry = nullptr;
    bool new_allocation = false;
    bool valid = false;
};

enum VmdkMapResult { VMDK_OK, VMDK_ERROR, VMDK_UNALLOC, VMDK_ZEROED };

VmdkExtent* find_extent(VmdkState* s, int64_t sector_num, VmdkExtent* start_hint) {
    size_t i = 0;
    if (start_hint) {
        while (i < s->extents.size() && s->extents[i].get() != start_hint) {
            i++;
        }
    }
    for (; i < s->extents.size(); i++) {
        if (sector_num < s->extents[i]->end_sector) {
            return s->extents[i].get();
        }
    }
    return nullptr;
}

uint64_t vmdk_find_offset_in_cluster(const VmdkExtent* extent, int64_t offset) {
    const uint64_t extent_begin = uint64_t(extent->start_bytes());
    return (uint64_t(offset) - extent_begin) % uint64_t(extent->cluster_bytes());
}

/// How much of `bytes` at guest `offset` one grain of the extent holds: to the grain's end, and never past the
/// extent's, where the next extent takes over even when the last grain runs on.
int64_t vmdk_piece_bytes(const VmdkExtent* extent, int64_t offset, uint64_t offset_in_cluster, int64_t bytes) {
    return std::min(
        {bytes, extent->cluster_bytes() - int64_t(offset_in_cluster), extent->end_sector * BDRV_SECTOR_SIZE - offset});
}

/// Backing data copied into a new grain goes through a buffer of at most this many bytes, whatever the grain size.
constexpr uint64_t VMDK_FILL_CHUNK = 1 * MiB;

/// Fills the new grain at `cluster_offset` around [skip_start, skip_end), with backing data or zeros. A grain
/// may be as large as the format allows; the zeros are a zero write, and backing data comes in bounded pieces.
int get_whole_cluster(BlockNode* bs, VmdkExtent* extent, uint64_t cluster_offset, uint64_t grain_guest_offset,
                      uint64_t skip_start, uint64_t skip_end, bool zeroed) {
    const int64_t cluster_bytes = extent->cluster_bytes();
    const bool copy_from_backing = bs->backing && !zeroed;
    assert(int64_t(skip_end) <= cluster_bytes && "skip_end_bytes <= cluster_bytes");
    if (copy_from_backing && !vmdk_parent_cid_matches(bs)) {
        return VMDK_ERROR;
    }
    std::unique_ptr<uint8_t[]> chunk;
    auto fill = [&](uint64_t from, uint64_t len) {
        if (!copy_from_backing) {
            bdrv_debug_event(extent->file->bs, BLKDBG_COW_WRITE);
            const int ret =
                bdrv_pwrite_zeroes(extent->file, int64_t(cluster_offset + from), int64_t(len), BDRV_REQ_UNMAP_OK);
            return ret >= 0;
        }
        if (!chunk) {
            chunk.reset(new (std::nothrow) uint8_t[size_t(std::min(uint64_t(cluster_bytes), VMDK_FILL_CHUNK))]);
            if (!chunk) {
                return false;
            }
        }
        for (uint64_t done = 0; done < len;) {
            const uint64_t n = std::min(len - done, VMDK_FILL_CHUNK);
            bdrv_debug_event(extent->file->bs, BLKDBG_COW_READ);
            if (bdrv_pread(bs->backing, int64_t(grain_guest_offset + from + done), int64_t(n), chunk.get(), 0) < 0) {
                return false;
            }
            bdrv_debug_event(extent->file->bs, BLKDBG_COW_WRITE);
            if (bdrv_pwrite(extent->file, int64_t(cluster_offset + from + done), int64_t(n), chunk.get(), 0) < 0) {
                return false;
            }
            done += n;
        }
        return true;
    };
    if (skip_start > 0 && !fill(0, skip_start)) {
        return VMDK_ERROR;
    }
    if (int64_t(skip_end) < cluster_bytes && !fill(skip_end, uint64_t(cluster_bytes) - skip_end)) {
        return VMDK_ERROR;
    }
    return VMDK_OK;
}

int vmdk_L2update(VmdkExtent* extent, VmdkGrainRef* m, uint32_t offset) {
    uint8_t value[4];
    store_le<uint32_t>(value, offset);
    bdrv_debug_event(extent->file->bs, BLKDBG_L2_UPDATE);
    if (bdrv_pwrite(extent->file, (int64_t(m->l2_offset) * 512) + int64_t(m->l2_index) * 4, 4, value, 0) < 0) {
        return VMDK_ERROR;
    }
    if (extent->l1_backup_table_offset && m->l1_index < extent->l1_size) {
        const uint32_t backup = load_le<uint32_t>(extent->l1_backup_table.get() + uint64_t(m->l1_index) * 4);
        if (bdrv_pwrite(extent->file, (int64_t(backup) * 512) + int64_t(m->l2_index) * 4, 4, value, 0) < 0) {
            return VMDK_ERROR;
        }
    }
    if (bdrv_flush(extent->file->bs) < 0) {
        return VMDK_ERROR;
    }
    if (m->l2_cache_entry) {
        memcpy(m->l2_cache_entry, value, 4);
    }
    return VMDK_OK;
}

/// Maps guest `offset` to its grain in the extent file.
int get_cluster_offset(BlockNode* bs, VmdkExtent* extent, VmdkGrainRef* m_data, uint64_t offset, bool allocate,
                       uint64_t* cluster_offset, uint64_t skip_start, uint64_t skip_end) {
    if (m_data) {
        m_data->new_allocation = false;
        m_data->valid = false;
    }
    if (extent->flat) {
        *cluster_offset = uint64_t(extent->flat_start_offset);
        return VMDK_OK;
    }
    const uint64_t ext_offset = offset - uint64_t(extent->start_bytes());
    const uint64_t l1_index = (ext_offset >> 9) / extent->l1_entry_sectors;
    if (l1_index >= extent->l1_size) {
        return VMDK_ERROR;
    }
    uint32_t l2_offset;
    if (extent->sesparse) {
        const uint64_t entry = extent->l1_entry(extent->l1_table.get(), uint32_t(l1_index));
        if (entry == 0) {
            return VMDK_UNALLOC;
        }
        if ((entry & 0xffffffff00000000ULL) != 0x1000000000000000ULL) {
            return VMDK_ERROR;
        }
        const uint64_t index = entry & 0xffffffffULL;
        const uint64_t sector = extent->sesparse_l2_tables_offset + index * (uint64_t(extent->l2_size) * 8 / 512);
        if (sector > UINT32_MAX) {
            return VMDK_ERROR;
        }
        l2_offset = uint32_t(sector);
    } else {
        l2_offset = uint32_t(extent->l1_entry(extent->l1_table.get(), uint32_t(l1_index)));
    }
    if (!l2_offset) {
        return VMDK_UNALLOC;
    }

    const size_t table_bytes = size_t(extent->l2_size) * size_t(extent->entry_size);
    int slot = -1;
    for (int i = 0; i < L2_CACHE_SIZE; i++) {
        if (extent->l2_cache_offset[i] == l2_offset && extent->l2_cache_counts[i]) {
            if (++extent->l2_cache_counts[i] == 0xffffffff) {
                for (uint32_t& count : extent->l2_cache_counts) {
                    count >>= 1;
                }
            }
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        uint32_t min_count = 0xffffffff;
        slot = 0;
        for (int i = 0; i < L2_CACHE_SIZE; i++) {
            if (extent->l2_cache_counts[i] < min_count) {
                min_count = extent->l2_cache_counts[i];
                slot = i;
            }
        }
        uint8_t* table = extent->l2_cache.get() + size_t(slot) * table_bytes;
        bdrv_debug_event(extent->file->bs, BLKDBG_L2_LOAD);
        extent->l2_cache_counts[slot] = 0;
        if (bdrv_pread(extent->file, int64_t(l2_offset) * 512, int64_t(table_bytes), table, 0) < 0) {
            return VMDK_ERROR;
        }
        extent->l2_cache_offset[slot] = l2_offset;
        extent->l2_cache_counts[slot] = 1;
    }
    uint8_t* l2_table = extent->l2_cache.get() + size_t(slot) * table_bytes;
    const uint32_t l2_index = uint32_t(((ext_offset >> 9) / uint64_t(extent->cluster_sectors)) % extent->l2_size);
    uint8_t* entry_ptr = l2_table + size_t(l2_index) * size_t(extent->entry_size);
    if (m_data) {
        m_data->l1_index = uint32_t(l1_index);
        m_data->l2_index = l2_index;
        m_data->l2_offset = l2_offset;
        m_data->l2_cache_entry = entry_ptr;
        m_data->valid = true;
    }

    bool zeroed = false;
    uint64_t cluster_sector = 0;
    if (extent->sesparse) {
        const uint64_t entry = load_le<uint64_t>(entry_ptr);
        switch (entry >> 60) {
        case 0:
            if (entry) {
                return VMDK_ERROR;
            }
            break;
        case 1:
        case 2: zeroed = true; break;
        case 3: {
            const uint64_t grain = ((entry >> 48) & 0xfff) | ((entry & 0xffffffffffffULL) << 12);
            cluster_sector = extent->sesparse_clusters_offset + grain * uint64_t(extent->cluster_sectors);
            if (cluster_sector > uint64_t(INT64_MAX >> 9)) {
                return VMDK_ERROR;
            }
            break;
        }
        default: return VMDK_ERROR;
        }
    } else {
        cluster_sector = load_le<uint32_t>(entry_ptr);
        if (extent->has_zero_grain && cluster_sector == VMDK_GTE_ZEROED) {
            zeroed = true;
        }
    }

    if (!cluster_sector || zeroed) {
        if (!allocate) {
            return zeroed ? VMDK_ZEROED : VMDK_UNALLOC;
        }
        assert(!extent->sesparse);
        if (uint64_t(extent->next_cluster_sector) >= (1ULL << 32)) {
            return VMDK_ERROR;
        }
        cluster_sector = uint64_t(extent->next_cluster_sector);
        extent->next_cluster_sector += extent->cluster_sectors;
        const uint64_t grain_guest = offset - vmdk_find_offset_in_cluster(extent, int64_t(offset));
        if (get_whole_cluster(bs, extent, cluster_sector * BDRV_SECTOR_SIZE, grain_guest, skip_start, skip_end,
                              zeroed) != VMDK_OK) {
            return VMDK_ERROR;
        }
        if (m_data) {
            m_data->new_allocation = true;
        }
    }
    *cluster_offset = cluster_sector << 9;
    return VMDK_OK;
}

/// Reads `bytes` at `offset_in_cluster` of the compressed grain at `cluster_offset`. The grain is inflated whole, as
/// its stream must end within a grain, but through a window of bounded size: only the piece asked for is kept.
int vmdk_read_compressed(VmdkExtent* extent, int64_t cluster_offset, uint64_t offset_in_cluster, int64_t bytes,
                         ZovaIovec* ziov, size_t done) {
    const int64_t cluster_bytes = extent->cluster_bytes();
    const int64_t buf_bytes = cluster_bytes * 2;
    const int64_t file_length = bdrv_getlength(extent->file->bs);
    if (file_length < 0) {
        return int(file_length);
    }
    // What the file holds of the two grains' worth that the stream may take; the rest reads as zeros.
    const int64_t avail = std::min<int64_t>(buf_bytes, std::max<int64_t>(file_length - cluster_offset, 0));
    const size_t chunk_bytes = size_t(std::min<int64_t>(buf_bytes, int64_t(VMDK_FILL_CHUNK)));
    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[chunk_bytes]);
    std::unique_ptr<uint8_t[]> window(new (std::nothrow) uint8_t[chunk_bytes]);
    if (!in || !window) {
        return -ENOMEM;
    }
    // Bytes [from, from + len) of the grain's two grains' worth into `in`.
    auto fetch = [&](int64_t from, int64_t len) {
        const int64_t held = std::clamp<int64_t>(avail - from, 0, len);
        memset(in.get() + held, 0, size_t(len - held));
        return held > 0 ? bdrv_pread(extent->file, cluster_offset + from, held, in.get(), 0) : 0;
    };
    bdrv_debug_event(extent->file->bs, BLKDBG_READ_COMPRESSED);
    int64_t data_start = 0;
    int64_t data_len = cluster_bytes;
    if (extent->has_marker) {
        int ret = fetch(0, 12);
        if (ret < 0) {
            return ret;
        }
        data_len = load_le<uint32_t>(in.get() + 8);
        data_start = 12;
        // The length comes from the file: it must lie within the two grains' worth after the marker.
        if (data_len > buf_bytes - 12) {
            return -EINVAL;
        }
    }
    if (data_len <= 0 || data_len > buf_bytes) {
        return -EINVAL;
    }
    if (offset_in_cluster + uint64_t(bytes) > uint64_t(cluster_bytes)) {
        return -EINVAL;
    }

    z_stream strm{};
    if (inflateInit(&strm) != Z_OK) {
        return -ENOMEM;
    }
    const uint64_t want_end = offset_in_cluster + uint64_t(bytes);
    int64_t fed = 0;
    int ret = 0;
    for (;;) {
        if (strm.avail_in == 0 && fed < data_len) {
            const int64_t n = std::min<int64_t>(data_len - fed, int64_t(chunk_bytes));
            ret = fetch(data_start + fed, n);
            if (ret < 0) {
                break;
            }
            strm.next_in = in.get();
            strm.avail_in = uInt(n);
            fed += n;
        }
        const uint64_t out_at = strm.total_out;
        strm.next_out = window.get();
        strm.avail_out = uInt(std::min<uint64_t>(chunk_bytes, uint64_t(cluster_bytes) - out_at));
        const int z = inflate(&strm, Z_NO_FLUSH);
        const uint64_t out_end = strm.total_out;
        // The part of this window's output that the caller asked for.
        const uint64_t from = std::max(out_at, offset_in_cluster);
        const uint64_t to = std::min(out_end, want_end);
        if (from < to) {
            zova_iovec_copy_from_buf(ziov, done + size_t(from - offset_in_cluster), window.get() + (from - out_at),
                                     size_t(to - from));
        }
        if (z == Z_STREAM_END) {
            break;
        }
        if (z != Z_OK) {
            // A damaged stream, one that needs more than the length given, or one longer than a grain.
            ret = -EINVAL;
            break;
        }
    }
    const uint64_t out_total = strm.total_out;
    inflateEnd(&strm);
    if (ret < 0) {
        return ret;
    }
    // The last grain of an extent may hold less than a grain; the rest reads as zeros.
    if (out_total < want_end) {
        const uint64_t from = std::max(out_total, offset_in_cluster);
        zova_iovec_fill(ziov, done + size_t(from - offset_in_cluster), 0, size_t(want_end - from));
    }
    return 0;
}

}  // namespace

int vmdk_co_preadv(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    VmdkState* s = vmdk_state(bs);
    std::lock_guard guard(s->lock);
    VmdkExtent* extent = nullptr;
    size_t done = 0;
    while (bytes > 0) {
        extent = find_extent(s, offset >> 9, extent);
        if (!extent) {
            return -EIO;
        }
        uint64_t cluster_offset = 0;
        const int ret = get_cluster_offset(bs, extent, nullptr, uint64_t(offset), false, &cluster_offset, 0, 0);
        const uint64_t offset_in_cluster = vmdk_find_offset_in_cluster(extent, offset);
        const int64_t n_bytes = vmdk_piece_bytes(extent, offset, offset_in_cluster, bytes);
        if (ret == VMDK_ERROR) {
            // A grain table that could not be read, or an entry that points nowhere: not unallocated.
            return -EIO;
        }
        if (ret != VMDK_OK) {
            if (bs->backing && ret != VMDK_ZEROED) {
                if (!vmdk_parent_cid_matches(bs)) {
                    return -EINVAL;
                }
                bdrv_debug_event(bs->file->bs, BLKDBG_READ_BACKING_AIO);
                const int r = bdrv_co_preadv_part(bs->backing, offset, n_bytes, ziov, done, 0);
                if (r < 0) {
                    return r;
                }
            } else {
                zova_iovec_fill(ziov, done, 0, size_t(n_bytes));
            }
        } else if (!extent->compressed) {
            bdrv_debug_event(extent->file->bs, BLKDBG_READ_AIO);
            const int r =
                bdrv_co_preadv_part(extent->file, int64_t(cluster_offset + offset_in_cluster), n_bytes, ziov, done, 0);
            if (r < 0) {
                return r;
            }
        } else {
            const int r = vmdk_read_compressed(extent, int64_t(cluster_offset), offset_in_cluster, n_bytes, ziov, done);
            if (r < 0) {
                return r;
            }
        }
        bytes -= n_bytes;
        offset += n_bytes;
        done += size_t(n_bytes);
    }
    return 0;
}

namespace {

int vmdk_write_extent(VmdkExtent* extent, int64_t cluster_offset, uint64_t offset_in_cluster, ZovaIovec* ziov,
                      size_t done, uint64_t guest_offset, int64_t n_bytes) {
    if (extent->compressed) {
        if (!extent->has_marker) {
            return -EINVAL;
        }
        const int64_t cluster_bytes = extent->cluster_bytes();
        std::unique_ptr<uint8_t[]> src(new (std::nothrow) uint8_t[size_t(n_bytes)]);
        // Room for what the piece may deflate to, never more than two grains: not a buffer of the grain's size
        // for a short piece at the extent's end.
        const size_t buf_len =
            size_t(std::min<uint64_t>(compressBound(uLong(n_bytes)), uint64_t(cluster_bytes) * 2)) + 12;
        std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[buf_len]);
        if (!src || !out) {
            return -ENOMEM;
        }
        zova_iovec_copy_to_buf(ziov, done, src.get(), size_t(n_bytes));
        uLongf comp_len = uLongf(buf_len - 12);
        if (compress(out.get() + 12, &comp_len, src.get(), uLong(n_bytes)) != Z_OK || comp_len == 0) {
            return -EINVAL;
        }
        store_le<uint64_t>(out.get(), guest_offset >> 9);
        store_le<uint32_t>(out.get() + 8, uint32_t(comp_len));
        const int64_t write_len = int64_t(comp_len) + 12;
        bdrv_debug_event(extent->file->bs, BLKDBG_WRITE_COMPRESSED);
        const int ret = bdrv_pwrite(extent->file, cluster_offset, write_len, out.get(), 0);
        if (ret < 0) {
            return ret;
        }
        extent->next_cluster_sector = div_round_up<int64_t>(cluster_offset + write_len, BDRV_SECTOR_SIZE);
        return 0;
    }
    bdrv_debug_event(extent->file->bs, BLKDBG_WRITE_AIO);
    const int64_t write_offset = cluster_offset + int64_t(offset_in_cluster);
    const int ret = bdrv_co_pwritev_part(extent->file, write_offset, n_bytes, ziov, done, 0);
    if (ret < 0) {
        return ret;
    }
    extent->next_cluster_sector =
        std::max(extent->next_cluster_sector, div_round_up<int64_t>(write_offset + n_bytes, BDRV_SECTOR_SIZE));
    return 0;
}

/// Writes `bytes` at `offset`, or marks them zeroed; the caller holds the lock.
int vmdk_write_pieces(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, bool zeroed, bool dry_run) {
    VmdkState* s = vmdk_state(bs);
    if (div_round_up<int64_t>(offset, BDRV_SECTOR_SIZE) > bs->total_sectors) {
        error_report_msg("Wrong offset: offset=0x%" PRIx64 " total_sectors=0x%" PRIx64, uint64_t(offset),
                         uint64_t(bs->total_sectors));
        return -EIO;
    }
    VmdkExtent* extent = nullptr;
    size_t done = 0;
    while (bytes > 0) {
        extent = find_extent(s, offset >> 9, extent);
        if (!extent) {
            return -EIO;
        }
        if (extent->sesparse) {
            return -ENOTSUP;
        }
        const uint64_t offset_in_cluster = vmdk_find_offset_in_cluster(extent, offset);
        const int64_t cluster_bytes = extent->cluster_bytes();
        int64_t n_bytes = vmdk_piece_bytes(extent, offset, offset_in_cluster, bytes);
        VmdkGrainRef m_data;
        uint64_t cluster_offset = 0;
        int ret = get_cluster_offset(bs, extent, &m_data, uint64_t(offset), !(extent->compressed || zeroed),
                                     &cluster_offset, offset_in_cluster, offset_in_cluster + uint64_t(n_bytes));
        if (extent->compressed) {
            if (ret == VMDK_OK) {
                error_report_msg("Could not write to allocated cluster for streamOptimized");
                return -EIO;
            }
            if (!zeroed) {
                ret = get_cluster_offset(bs, extent, &m_data, uint64_t(offset), true, &cluster_offset, 0, 0);
            }
        }
        if (ret == VMDK_ERROR) {
            return -EINVAL;
        }
        if (zeroed) {
            if (!extent->has_zero_grain || offset_in_cluster != 0 || n_bytes < cluster_bytes) {
                return -ENOTSUP;
            }
            n_bytes = cluster_bytes;
            if (ret != VMDK_ZEROED && !m_data.valid) {
                // No grain table covers this grain, so there is no entry to mark. Without a backing
                // image the grain already reads as zeros; with one, the caller writes the zeros itself.
                if (bs->backing) {
                    return -ENOTSUP;
                }
            } else if (!dry_run && ret != VMDK_ZEROED) {
                m_data.new_allocation = true;
                if (vmdk_L2update(extent, &m_data, VMDK_GTE_ZEROED) != VMDK_OK) {
                    return -EIO;
                }
            }
        } else {
            if (ret != VMDK_OK) {
                // Only grains under an existing grain table can be allocated; writing at an unmapped
                // offset would overwrite the extent's metadata.
                return -EIO;
            }
            if (extent->compressed &&
                (offset_in_cluster != 0 || n_bytes > cluster_bytes ||
                 (n_bytes != cluster_bytes && offset + n_bytes != extent->end_sector * BDRV_SECTOR_SIZE))) {
                return -EINVAL;
            }
            ret = vmdk_write_extent(extent, int64_t(cluster_offset), offset_in_cluster, ziov, done, uint64_t(offset),
                                    n_bytes);
            if (ret < 0) {
                return ret;
            }
            if (m_data.new_allocation && vmdk_L2update(extent, &m_data, uint32_t(cluster_offset >> 9)) != VMDK_OK) {
                return -EIO;
            }
        }
        bytes -= n_bytes;
        offset += n_bytes;
        done += size_t(n_bytes);

        if (!s->cid_updated) {
            uint32_t cid;
            zova_guest_random_bytes_fatal(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&cid), sizeof(cid)));
            ret = vmdk_write_cid(bs, cid);
            if (ret < 0) {
                return ret;
            }
            s->cid = cid;
            s->cid_updated = true;
        }
    }
    return 0;
}

}  // namespace

int vmdk_co_pwritev(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    VmdkState* s = vmdk_state(bs);
    std::lock_guard guard(s->lock);
    return vmdk_write_pieces(bs, offset, bytes, ziov, false, false);
}

int vmdk_co_pwritev_compressed(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov) {
    if (bytes == 0) {
        // The end of a compressed stream: every extent file ends on a sector.
        for (const auto& extent : vmdk_state(bs)->extents) {
            const int64_t length = bdrv_getlength(extent->file->bs);
            if (length < 0) {
                return int(length);
            }
            const int64_t aligned = align_up<int64_t>(length, BDRV_SECTOR_SIZE);
            const int ret = bdrv_co_truncate(extent->file, aligned, false, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
            if (ret < 0) {
                return ret;
            }
        }
        return 0;
    }
    return vmdk_co_pwritev(bs, offset, bytes, ziov, 0);
}

int vmdk_co_pwrite_zeroes(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags) {
    VmdkState* s = vmdk_state(bs);
    std::lock_guard guard(s->lock);
    int ret = vmdk_write_pieces(bs, offset, bytes, nullptr, true, true);
    if (ret == 0) {
        ret = vmdk_write_pieces(bs, offset, bytes, nullptr, true, false);
    }
    return ret;
}

int vmdk_co_block_status(BlockNode* bs, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                         BlockNode** file) {
    VmdkState* s = vmdk_state(bs);
    VmdkExtent* extent = find_extent(s, offset >> 9, nullptr);
    if (!extent) {
        return -EIO;
    }
    uint64_t cluster_offset = 0;
    int ret;
    {
        std::lock_guard guard(s->lock);
        ret = get_cluster_offset(bs, extent, nullptr, uint64_t(offset), false, &cluster_offset, 0, 0);
    }
    const uint64_t offset_in_cluster = vmdk_find_offset_in_cluster(extent, offset);
    switch (ret) {
    case VMDK_ERROR: ret = -EIO; break;
    case VMDK_UNALLOC: ret = 0; break;
    case VMDK_ZEROED: ret = BDRV_BLOCK_ZERO; break;
    default:
        ret = BDRV_BLOCK_DATA;
        *file = extent->file->bs;
        if (!extent->compressed) {
            ret |= BDRV_BLOCK_OFFSET_VALID;
            *map = int64_t(cluster_offset + offset_in_cluster);
            if (extent->flat) {
                ret |= BDRV_BLOCK_DESCEND;
            }
        }
        break;
    }
    *pnum = vmdk_piece_bytes(extent, offset, offset_in_cluster, bytes);
    return ret;
}

int vmdk_co_check(BlockNode* bs, BdrvCheckResult* result, BdrvCheckMode fix) {
    VmdkState* s = vmdk_state(bs);
    if (fix) {
        return -ENOTSUP;
    }
    const int64_t total_sectors = bs->total_sectors;
    VmdkExtent* extent = nullptr;
    int ret = 0;
    // Grain tables walked whole, by their directory entry: the walk skips the grains of a directory entry that has
    // no table or names one of these, which hold nothing the walk has not seen.
    std::set<std::pair<const VmdkExtent*, uint64_t>> walked;
    const VmdkExtent* table_extent = nullptr;  // the extent of the grain table being walked
    int64_t table_end = 0;                     // and the sector where it ends
    for (int64_t sector_num = 0; sector_num < total_sectors;) {
        extent = find_extent(s, sector_num, extent);
        if (!extent) {
            fprintf(stderr, "ERROR: could not find extent for sector %" PRId64 "\n", sector_num);
            ret = -EINVAL;
            break;
        }
        if (!extent->flat && (extent != table_extent || sector_num >= table_end)) {
            const int64_t start = extent->end_sector - extent->sectors;
            const uint64_t l1_index = uint64_t(sector_num - start) / extent->l1_entry_sectors;
            if (l1_index < extent->l1_size) {
                table_extent = extent;
                table_end = start + int64_t((l1_index + 1) * extent->l1_entry_sectors);
                uint64_t entry;
                {
                    std::lock_guard guard(s->lock);
                    entry = extent->l1_entry(extent->l1_table.get(), uint32_t(l1_index));
                }
                // Only a walk of every grain of a table stands for another: not one that begins inside the
                // table's span, or that the extent's end cuts short.
                const bool whole =
                    sector_num == table_end - int64_t(extent->l1_entry_sectors) && table_end <= extent->end_sector;
                if (entry == 0 || (whole && !walked.emplace(extent, entry).second)) {
                    // On to the first grain past this table, in the steps the walk takes.
                    const int64_t span_end = std::min(table_end, extent->end_sector);
                    sector_num +=
                        div_round_up<int64_t>(span_end - sector_num, extent->cluster_sectors) * extent->cluster_sectors;
                    continue;
                }
            }
        }
        uint64_t cluster_offset = 0;
        int r;
        {
            std::lock_guard guard(s->lock);
            r = get_cluster_offset(bs, extent, nullptr, uint64_t(sector_num) << 9, false, &cluster_offset, 0, 0);
        }
        if (r == VMDK_ERROR) {
            fprintf(stderr, "ERROR: could not get cluster_offset for sector %" PRId64 "\n", sector_num);
            ret = -1;
            break;
        }
        if (r == VMDK_OK) {
            const int64_t extent_len = bdrv_getlength(extent->file->bs);
            if (extent_len < 0) {
                fprintf(stderr, "ERROR: could not get extent file length for sector %" PRId64 "\n", sector_num);
                ret = int(extent_len);
                break;
            }
            if (int64_t(cluster_offset) >= extent_len) {
                fprintf(stderr, "ERROR: cluster offset for sector %" PRId64 " points after EOF\n", sector_num);
                ret = -EINVAL;
                break;
            }
        }
        sector_num += extent->cluster_sectors;
    }
    if (ret < 0) {
        result->corruptions++;
    }
    return ret;
}

}  // namespace zova
