// Persistent bitmaps of zcow2 images: the bitmap directory and tables as stored, their checks, and the
// references they hold for the consistency check.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "base/async/lock_guard.h"
#include "base/util/scope_guard.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/block/formats/zcow2/zcow2.h"
#include "schema/block_info.h"

namespace zova {
namespace {

constexpr uint32_t BME_MAX_TABLE_SIZE = 0x8000000;
constexpr uint64_t BME_MAX_PHYS_SIZE = 0x20000000;
constexpr uint32_t BME_MAX_GRANULARITY_BITS = 31;
constexpr uint32_t BME_MIN_GRANULARITY_BITS = 9;
constexpr uint32_t BME_MAX_NAME_SIZE = 1023;
constexpr uint32_t BME_FLAG_IN_USE = 1u << 0;
constexpr uint32_t BME_FLAG_AUTO = 1u << 1;
constexpr uint32_t BME_RESERVED_FLAGS = ~3u;
constexpr uint8_t BT_DIRTY_TRACKING_BITMAP = 1;
constexpr uint64_t BME_TABLE_ENTRY_RESERVED_MASK = 0xff000000000001fe;
constexpr uint64_t BME_TABLE_ENTRY_OFFSET_MASK = 0x00fffffffffffe00;
constexpr uint64_t BME_TABLE_ENTRY_FLAG_ALL_ONES = 1;

struct Zcow2BitmapDirEntry {
    be64 bitmap_table_offset;
    be32 bitmap_table_size;
    be32 flags;
    uint8_t type;
    uint8_t granularity_bits;
    be16 name_size;
    be32 extra_data_size;
};
static_assert(sizeof(Zcow2BitmapDirEntry) == 24);

size_t dir_entry_size(size_t name_size, size_t extra_data_size) {
    return align_up<size_t>(sizeof(Zcow2BitmapDirEntry) + name_size + extra_data_size, 8);
}

int dir_entry_check(BlockNode* bs, const Zcow2Bitmap& e, uint8_t type) {
    Zcow2State* s = zcow2_state(bs);
    if (e.table.size == 0 || e.table.offset == 0 || offset_into_cluster(s, int64_t(e.table.offset)) ||
        e.table.size > BME_MAX_TABLE_SIZE || e.granularity_bits > BME_MAX_GRANULARITY_BITS ||
        e.granularity_bits < BME_MIN_GRANULARITY_BITS || (e.flags & BME_RESERVED_FLAGS) ||
        e.name.size() > BME_MAX_NAME_SIZE || type != BT_DIRTY_TRACKING_BITMAP) {
        return -EINVAL;
    }
    const int64_t len = bs->total_sectors * BDRV_SECTOR_SIZE;
    if (uint64_t(e.table.size) * uint64_t(s->cluster_size) > BME_MAX_PHYS_SIZE) {
        return -EINVAL;
    }
    // A stored bitmap must cover the whole disk; one in use is not held to it.
    if (!(e.flags & BME_FLAG_IN_USE) &&
        ((uint64_t(e.table.size) * uint64_t(s->cluster_size) * 8) << e.granularity_bits) < uint64_t(len)) {
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int bitmap_list_load(BlockNode* bs, Zcow2BitmapList* list, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    list->clear();
    const uint64_t size = s->bitmap_directory_size;
    if (size == 0) {
        error_set_msg(errp, "Requested bitmap directory size is zero");
        return -EINVAL;
    }
    if (size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        error_set_msg(errp, "Requested bitmap directory size is too big");
        return -EINVAL;
    }
    AlignedBuffer dir = zcow2_blockalign(bs, size);
    if (!dir) {
        error_set_msg(errp, "Failed to allocate space for bitmap directory");
        return -ENOMEM;
    }
    int ret = zcow2_pread(bs->file, int64_t(s->bitmap_directory_offset), int64_t(size), dir.get());
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to read bitmap directory");
        return ret;
    }
    auto broken = [&] {
        error_set_msg(errp, "Broken bitmap directory");
        list->clear();
        return -EINVAL;
    };
    size_t pos = 0;
    uint32_t count = 0;
    while (pos < size) {
        if (size - pos < sizeof(Zcow2BitmapDirEntry)) {
            return broken();
        }
        Zcow2BitmapDirEntry e;
        memcpy(&e, dir.get() + pos, sizeof e);
        if (++count > s->nb_bitmaps) {
            error_set_msg(errp, "More bitmaps found than specified in header extension");
            list->clear();
            return -EINVAL;
        }
        const size_t esize = dir_entry_size(e.name_size, e.extra_data_size);
        if (esize > size - pos) {
            return broken();
        }
        if (e.extra_data_size != 0) {
            error_set_msg(errp, "Bitmap extra data is not supported");
            list->clear();
            return -ENOTSUP;
        }
        Zcow2Bitmap bm;
        bm.table.offset = e.bitmap_table_offset;
        bm.table.size = e.bitmap_table_size;
        bm.flags = e.flags;
        bm.granularity_bits = e.granularity_bits;
        bm.name.assign(reinterpret_cast<const char*>(dir.get() + pos + sizeof e), e.name_size);
        if (dir_entry_check(bs, bm, e.type) < 0) {
            error_set_msg(errp, "Bitmap '%.*s' doesn't satisfy the constraints", int(bm.name.size()), bm.name.data());
            list->clear();
            return -EINVAL;
        }
        list->push_back(std::move(bm));
        pos += esize;
    }
    if (count != s->nb_bitmaps) {
        error_set_msg(errp, "Less bitmaps found than specified in header extension");
        list->clear();
        return -EINVAL;
    }
    return 0;
}

int zcow2_check_bitmaps_refcounts(BlockNode* bs, BdrvCheckResult* res, std::vector<uint8_t>* refcount_table,
                                  int64_t* refcount_table_size) {
    Zcow2State* s = zcow2_state(bs);
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    int ret = zcow2_inc_computed_refcounts(bs, res, refcount_table, refcount_table_size,
                                           int64_t(s->bitmap_directory_offset), int64_t(s->bitmap_directory_size));
    if (ret < 0) {
        return ret;
    }
    Zcow2BitmapList list;
    if (bitmap_list_load(bs, &list, nullptr) < 0) {
        res->corruptions++;
        return -EINVAL;
    }
    for (const Zcow2Bitmap& bm : list) {
        ret = zcow2_inc_computed_refcounts(bs, res, refcount_table, refcount_table_size, int64_t(bm.table.offset),
                                           int64_t(bm.table.size) * 8);
        if (ret < 0) {
            return ret;
        }
        std::vector<uint8_t> table(static_cast<size_t>(bm.table.size) * 8);
        if (zcow2_pread(bs->file, int64_t(bm.table.offset), int64_t(table.size()), table.data()) < 0) {
            res->corruptions++;
            break;
        }
        for (uint32_t i = 0; i < bm.table.size; i++) {
            const uint64_t entry = load_be<uint64_t>(table.data() + 8 * i);
            const uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
            if ((entry & BME_TABLE_ENTRY_RESERVED_MASK) ||
                (offset && ((entry & BME_TABLE_ENTRY_FLAG_ALL_ONES) || offset_into_cluster(s, int64_t(offset))))) {
                res->corruptions++;
                continue;
            }
            if (offset) {
                ret = zcow2_inc_computed_refcounts(bs, res, refcount_table, refcount_table_size, int64_t(offset),
                                                   s->cluster_size);
                if (ret < 0) {
                    return ret;
                }
            }
        }
    }
    return 0;
}

}  // namespace zova

namespace zova {
namespace {

constexpr uint32_t BME_MIN_GRANULARITY_BITS_CHECK = 9;

/// Writes `list` as a bitmap directory: in freshly allocated clusters, or over the current one in place.
int bitmap_directory_write(BlockNode* bs, const Zcow2BitmapList& list, uint64_t* offset, uint64_t* size,
                           bool in_place) {
    uint64_t dir_size = 0;
    for (const Zcow2Bitmap& bm : list) {
        dir_size += dir_entry_size(bm.name.size(), 0);
    }
    if (dir_size == 0 || dir_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        return -EINVAL;
    }
    if (in_place && (*size != dir_size || *offset == 0)) {
        return -EINVAL;
    }
    std::vector<uint8_t> dir(dir_size, 0);
    size_t pos = 0;
    for (const Zcow2Bitmap& bm : list) {
        if (dir_entry_check(bs, bm, BT_DIRTY_TRACKING_BITMAP) < 0) {
            return -EINVAL;
        }
        Zcow2BitmapDirEntry e{};
        e.bitmap_table_offset = bm.table.offset;
        e.bitmap_table_size = bm.table.size;
        e.flags = bm.flags;
        e.type = BT_DIRTY_TRACKING_BITMAP;
        e.granularity_bits = bm.granularity_bits;
        e.name_size = uint16_t(bm.name.size());
        e.extra_data_size = 0;
        memcpy(dir.data() + pos, &e, sizeof e);
        memcpy(dir.data() + pos + sizeof e, bm.name.data(), bm.name.size());
        pos += dir_entry_size(bm.name.size(), 0);
    }
    const int64_t dir_offset = in_place ? int64_t(*offset) : zcow2_alloc_clusters(bs, dir_size);
    if (dir_offset < 0) {
        return int(dir_offset);
    }
    int ret = zcow2_pre_write_overlap_check(bs, in_place ? ZCOW2_OL_BITMAP_DIRECTORY : 0, dir_offset, int64_t(dir_size),
                                            false);
    if (ret >= 0) {
        ret = zcow2_pwrite(bs->file, dir_offset, int64_t(dir_size), dir.data());
    }
    if (ret < 0) {
        if (!in_place) {
            zcow2_free_clusters(bs, dir_offset, int64_t(dir_size), ZCOW2_DISCARD_OTHER);
        }
        return ret;
    }
    *offset = uint64_t(dir_offset);
    *size = dir_size;
    return 0;
}

/// Replaces the directory with `list` through one header write; the old directory's clusters go after.
int bitmap_directory_replace(BlockNode* bs, const Zcow2BitmapList& list) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t old_offset = s->bitmap_directory_offset;
    const uint64_t old_size = s->bitmap_directory_size;
    const uint32_t old_nb = s->nb_bitmaps;
    const uint64_t old_autoclear = s->autoclear_features;
    uint64_t new_offset = 0;
    uint64_t new_size = 0;
    if (list.size() > ZCOW2_MAX_BITMAPS) {
        return -EINVAL;
    }
    if (!list.empty()) {
        const int ret = bitmap_directory_write(bs, list, &new_offset, &new_size, false);
        if (ret < 0) {
            return ret;
        }
    }
    // A failed step frees the new directory and puts back what the header said.
    ScopeGuard restore([&] {
        if (new_offset) {
            zcow2_free_clusters(bs, int64_t(new_offset), int64_t(new_size), ZCOW2_DISCARD_OTHER);
        }
        s->bitmap_directory_offset = old_offset;
        s->bitmap_directory_size = old_size;
        s->nb_bitmaps = old_nb;
        s->autoclear_features = old_autoclear;
    });
    int ret = 0;
    if (!list.empty()) {
        ret = zcow2_flush_caches(bs);
        if (ret < 0) {
            return ret;
        }
        s->autoclear_features |= ZCOW2_AUTOCLEAR_BITMAPS;
    } else {
        s->autoclear_features &= ~ZCOW2_AUTOCLEAR_BITMAPS;
    }
    s->bitmap_directory_offset = new_offset;
    s->bitmap_directory_size = new_size;
    s->nb_bitmaps = uint32_t(list.size());
    ret = zcow2_update_header(bs);
    if (ret >= 0) {
        ret = bdrv_co_flush(bs->file->bs);
    }
    if (ret < 0) {
        return ret;
    }
    restore.dismiss();
    if (old_size) {
        zcow2_free_clusters(bs, int64_t(old_offset), int64_t(old_size), ZCOW2_DISCARD_OTHER);
    }
    return 0;
}

/// Frees every data cluster that `table` names, and clears its entries.
void bitmap_table_clear(BlockNode* bs, std::span<uint64_t> table) {
    Zcow2State* s = zcow2_state(bs);
    for (uint64_t& entry : table) {
        const uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
        if (offset && !(entry & BME_TABLE_ENTRY_RESERVED_MASK)) {
            zcow2_free_clusters(bs, int64_t(offset), s->cluster_size, ZCOW2_DISCARD_ALWAYS);
        }
        entry = 0;
    }
}

/// Frees a stored bitmap's data clusters and its table.
int bitmap_clusters_free(BlockNode* bs, const Zcow2Bitmap& bm) {
    std::vector<uint8_t> table(static_cast<size_t>(bm.table.size) * 8);
    const int ret = zcow2_pread(bs->file, int64_t(bm.table.offset), int64_t(table.size()), table.data());
    if (ret < 0) {
        return ret;
    }
    std::vector<uint64_t> entries(bm.table.size);
    zcow2_table_from_disk(table, entries);
    bitmap_table_clear(bs, entries);
    zcow2_free_clusters(bs, int64_t(bm.table.offset), int64_t(bm.table.size) * 8, ZCOW2_DISCARD_OTHER);
    return 0;
}

}  // namespace

int check_constraints_on_bitmap(BlockNode* bs, const char* name, uint32_t granularity, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    assert(granularity && !(granularity & (granularity - 1)));
    const int64_t len = bdrv_getlength(bs);
    if (len < 0) {
        error_set_errno_msg(errp, int(-len), "Failed to get size of '%s'", bdrv_get_device_or_node_name(bs));
        return int(len);
    }
    if (uint32_t(__builtin_ctz(granularity)) < BME_MIN_GRANULARITY_BITS_CHECK) {
        error_set_msg(errp, "Granularity is under minimum (%llu bytes)",
                      static_cast<unsigned long long>(1u << BME_MIN_GRANULARITY_BITS_CHECK));
        return -EINVAL;
    }
    const uint64_t phys_bitmap_bytes = div_round_up(div_round_up(uint64_t(len), uint64_t(granularity)), uint64_t(8));
    if (phys_bitmap_bytes > BME_MAX_PHYS_SIZE || phys_bitmap_bytes > uint64_t(BME_MAX_TABLE_SIZE) * s->cluster_size) {
        error_set_msg(errp, "Too much space will be occupied by the bitmap. Use larger granularity");
        return -EINVAL;
    }
    if (strlen(name) > BME_MAX_NAME_SIZE) {
        error_set_msg(errp, "Name length exceeds maximum (%u characters)", BME_MAX_NAME_SIZE);
        return -EINVAL;
    }
    return 0;
}

bool zcow2_supports_persistent_dirty_bitmap(Zcow2State* s) { return s->zcow_version >= 3; }

bool zcow2_co_can_store_new_dirty_bitmap(Zcow2State* s, const char* name, uint32_t granularity, Error** errp) {
    BlockNode* bs = s->bs;
    if (bdrv_find_dirty_bitmap(bs, name)) {
        error_set_msg(errp, "Bitmap already exists: %s", name);
        return false;
    }
    LocalError err;
    // Every bitmap that will be stored at the next inactivation, plus the new one.
    uint64_t count = 1;
    uint64_t dir_size = dir_entry_size(strlen(name), 0);
    for (BdrvDirtyBitmap* bitmap = bdrv_dirty_bitmap_first(bs); bitmap; bitmap = bdrv_dirty_bitmap_next(bitmap)) {
        if (bdrv_dirty_bitmap_get_persistence(bitmap)) {
            count++;
            dir_size += dir_entry_size(strlen(bdrv_dirty_bitmap_name(bitmap)), 0);
        }
    }
    if (s->zcow_version < 3) {
        error_set_msg(err.out(), "Cannot store dirty bitmaps in zcow2 v2 files");
    } else if (!node_is_writable(bs)) {
        // A bitmap that can never be stored would be lost at the next inactivation.
        error_set_msg(err.out(), "No write access");
    } else if (check_constraints_on_bitmap(bs, name, granularity, err.out()) == 0) {
        if (count > ZCOW2_MAX_BITMAPS) {
            error_set_msg(err.out(), "Maximum number of persistent bitmaps is already reached");
        } else if (dir_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
            error_set_msg(err.out(), "Not enough space in the bitmap directory");
        }
    }
    if (!err) {
        return true;
    }
    error_forward_prefixed(errp, err.release(), "Can't make bitmap '%s' persistent in '%s': ", name,
                           bdrv_get_device_or_node_name(bs));
    return false;
}

int zcow2_co_remove_persistent_dirty_bitmap(Zcow2State* s, const char* name, Error** errp) {
    BlockNode* bs = s->bs;
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    LockGuard guard(s->lock);
    Zcow2BitmapList list;
    int ret = bitmap_list_load(bs, &list, errp);
    if (ret < 0) {
        return -EIO;
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const Zcow2Bitmap& bm) { return bm.name == name; });
    if (it == list.end()) {
        return 0;
    }
    const Zcow2Bitmap removed = *it;
    list.erase(it);
    ret = bitmap_directory_replace(bs, list);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to update bitmap extension");
    } else {
        bitmap_clusters_free(bs, removed);
    }
    return ret;
}

}  // namespace zova

namespace zova {
namespace {

/// Reads and checks a stored bitmap's table.
int bitmap_table_load(BlockNode* bs, const Zcow2Bitmap& bm, std::vector<uint64_t>* table) {
    Zcow2State* s = zcow2_state(bs);
    assert(bm.table.size > 0 && bm.table.size <= BME_MAX_TABLE_SIZE);
    std::vector<uint8_t> raw(static_cast<size_t>(bm.table.size) * 8);
    const int ret = zcow2_pread(bs->file, int64_t(bm.table.offset), int64_t(raw.size()), raw.data());
    if (ret < 0) {
        return ret;
    }
    table->resize(bm.table.size);
    for (uint32_t i = 0; i < bm.table.size; i++) {
        const uint64_t entry = load_be<uint64_t>(raw.data() + 8 * i);
        const uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
        if ((entry & BME_TABLE_ENTRY_RESERVED_MASK) ||
            (offset && ((entry & BME_TABLE_ENTRY_FLAG_ALL_ONES) || offset_into_cluster(s, int64_t(offset))))) {
            return -EINVAL;
        }
        (*table)[i] = entry;
    }
    return 0;
}

uint64_t bitmap_table_size_for(const Zcow2State* s, const BdrvDirtyBitmap* bitmap) {
    const uint64_t bytes = bdrv_dirty_bitmap_serialization_size(bitmap, 0, uint64_t(bdrv_dirty_bitmap_size(bitmap)));
    return div_round_up(bytes, uint64_t(s->cluster_size));
}

int load_bitmap_data(BlockNode* bs, const Zcow2Bitmap& bm, BdrvDirtyBitmap* bitmap, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t disk = uint64_t(bdrv_dirty_bitmap_size(bitmap));
    const uint64_t expected = bitmap_table_size_for(s, bitmap);
    if (expected != bm.table.size || expected > BME_MAX_TABLE_SIZE) {
        error_set_errno_msg(errp, EINVAL, "Could not read bitmap '%s' from image", bm.name.c_str());
        return -EINVAL;
    }
    std::vector<uint64_t> table;
    int ret = bitmap_table_load(bs, bm, &table);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read bitmap_table table from image for bitmap '%s'",
                            bm.name.c_str());
        return ret;
    }
    const uint64_t coverage = bdrv_dirty_bitmap_serialization_coverage(s->cluster_size, bitmap);
    std::vector<uint8_t> buf(size_t(s->cluster_size));
    for (uint32_t i = 0; i < bm.table.size; i++) {
        const uint64_t start = uint64_t(i) * coverage;
        if (start >= disk) {
            break;
        }
        const uint64_t count = std::min(coverage, disk - start);
        const uint64_t offset = table[i] & BME_TABLE_ENTRY_OFFSET_MASK;
        if (offset) {
            ret = zcow2_pread(bs->file, int64_t(offset), s->cluster_size, buf.data());
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "Could not read bitmap '%s' from image", bm.name.c_str());
                return ret;
            }
            bdrv_dirty_bitmap_deserialize_part(bitmap, buf, start, count, false);
        } else if (table[i] & BME_TABLE_ENTRY_FLAG_ALL_ONES) {
            bdrv_dirty_bitmap_deserialize_ones(bitmap, start, count, false);
        }
    }
    bdrv_dirty_bitmap_deserialize_finish(bitmap);
    return 0;
}

int header_write_sync(BlockNode* bs) {
    const int ret = zcow2_update_header(bs);
    return ret < 0 ? ret : bdrv_co_flush(bs->file->bs);
}

/// Rewrites the directory where it is, for flag changes only. The autoclear bit is clear while the
/// directory is half written, so a crash leaves every bitmap stale rather than a broken directory.
int bitmap_directory_update_in_place(BlockNode* bs, const Zcow2BitmapList& list) {
    Zcow2State* s = zcow2_state(bs);
    if (!(s->autoclear_features & ZCOW2_AUTOCLEAR_BITMAPS) || list.empty() || list.size() != s->nb_bitmaps) {
        return -EINVAL;
    }
    s->autoclear_features &= ~ZCOW2_AUTOCLEAR_BITMAPS;
    int ret = header_write_sync(bs);
    if (ret < 0) {
        return ret;
    }
    uint64_t offset = s->bitmap_directory_offset;
    uint64_t size = s->bitmap_directory_size;
    ret = bitmap_directory_write(bs, list, &offset, &size, true);
    if (ret < 0) {
        return ret;
    }
    ret = header_write_sync(bs);
    if (ret < 0) {
        return ret;
    }
    s->autoclear_features |= ZCOW2_AUTOCLEAR_BITMAPS;
    return header_write_sync(bs);
}

/// Frees the data clusters named by `table` and the table's own clusters.
void bitmap_table_free(BlockNode* bs, const std::vector<uint64_t>& table, uint64_t table_offset) {
    Zcow2State* s = zcow2_state(bs);
    for (const uint64_t entry : table) {
        const uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
        if (offset) {
            zcow2_free_clusters(bs, int64_t(offset), s->cluster_size, ZCOW2_DISCARD_ALWAYS);
        }
    }
    if (table_offset) {
        zcow2_free_clusters(bs, int64_t(table_offset), int64_t(table.size()) * 8, ZCOW2_DISCARD_OTHER);
    }
}

/// Writes `bitmap` as new data clusters and a new table; records them in `bm`.
bool store_bitmap(BlockNode* bs, BdrvDirtyBitmap* bitmap, Zcow2Bitmap* bm, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    const char* name = bdrv_dirty_bitmap_name(bitmap);
    const uint64_t disk = uint64_t(bdrv_dirty_bitmap_size(bitmap));
    const uint64_t tb_size = bitmap_table_size_for(s, bitmap);
    if (tb_size > BME_MAX_TABLE_SIZE || tb_size * uint64_t(s->cluster_size) > BME_MAX_PHYS_SIZE) {
        error_set_msg(errp, "Bitmap '%s' is too big", name);
        return false;
    }
    std::vector<uint64_t> table(tb_size, 0);
    const uint64_t coverage = bdrv_dirty_bitmap_serialization_coverage(s->cluster_size, bitmap);
    std::vector<uint8_t> buf(size_t(s->cluster_size));
    int64_t table_offset = 0;
    ScopeGuard free_table([&] { bitmap_table_free(bs, table, uint64_t(table_offset)); });
    int ret = 0;
    int64_t pos = 0;
    while (uint64_t(pos) < disk) {
        const int64_t dirty = bdrv_dirty_bitmap_next_dirty(bitmap, pos, int64_t(disk) - pos);
        if (dirty < 0) {
            break;
        }
        const uint64_t start = align_down(uint64_t(dirty), coverage);
        const uint64_t end = std::min(start + coverage, disk);
        const int64_t off = zcow2_alloc_clusters(bs, uint64_t(s->cluster_size));
        if (off < 0) {
            error_set_errno_msg(errp, int(-off), "Failed to allocate clusters for bitmap '%s'", name);
            return false;
        }
        table[start / coverage] = uint64_t(off);
        std::fill(buf.begin(), buf.end(), 0);
        bdrv_dirty_bitmap_serialize_part(bitmap, buf, start, end - start);
        ret = zcow2_pre_write_overlap_check(bs, 0, off, s->cluster_size, false);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Zcow2 overlap check failed");
            return false;
        }
        ret = zcow2_pwrite(bs->file, off, s->cluster_size, buf.data());
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to write bitmap '%s' to file", name);
            return false;
        }
        pos = int64_t(end);
    }
    {
        table_offset = zcow2_alloc_clusters(bs, tb_size * 8);
        if (table_offset < 0) {
            error_set_errno_msg(errp, int(-table_offset), "Failed to allocate clusters for bitmap '%s'", name);
            table_offset = 0;
            return false;
        }
        ret = zcow2_pre_write_overlap_check(bs, 0, table_offset, int64_t(tb_size * 8), false);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Zcow2 overlap check failed");
            return false;
        }
        const std::vector<uint8_t> raw = zcow2_table_to_disk({table.data(), size_t(tb_size)});
        ret = zcow2_pwrite(bs->file, table_offset, int64_t(raw.size()), raw.data());
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to write bitmap '%s' to file", name);
            return false;
        }
    }
    bm->table.offset = uint64_t(table_offset);
    bm->table.size = uint32_t(tb_size);
    free_table.dismiss();
    return true;
}

}  // namespace

bool zcow2_load_dirty_bitmaps(BlockNode* bs, bool* header_updated, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    if (header_updated) {
        *header_updated = false;
    }
    if (s->nb_bitmaps == 0) {
        return true;
    }
    Zcow2BitmapList list;
    if (bitmap_list_load(bs, &list, errp) < 0) {
        return false;
    }
    std::vector<BdrvDirtyBitmap*> created;
    ScopeGuard release_created([&] {
        for (BdrvDirtyBitmap* bitmap : created) {
            bdrv_release_dirty_bitmap(bitmap);
        }
    });
    bool needs_update = false;
    for (Zcow2Bitmap& bm : list) {
        if ((bm.flags & BME_FLAG_IN_USE) && bdrv_find_dirty_bitmap(bs, bm.name.c_str())) {
            continue;
        }
        BdrvDirtyBitmap* bitmap = bdrv_create_dirty_bitmap(bs, 1u << bm.granularity_bits, bm.name.c_str(), errp);
        if (!bitmap) {
            return false;
        }
        created.push_back(bitmap);
        if (!(bm.flags & BME_FLAG_IN_USE)) {
            if (load_bitmap_data(bs, bm, bitmap, errp) < 0) {
                return false;
            }
        }
        bdrv_dirty_bitmap_set_persistence(bitmap, true);
        if (bm.flags & BME_FLAG_IN_USE) {
            bdrv_dirty_bitmap_set_inconsistent(bitmap);
        } else {
            bm.flags |= BME_FLAG_IN_USE;
            needs_update = true;
        }
        if (!(bm.flags & BME_FLAG_AUTO)) {
            bdrv_disable_dirty_bitmap(bitmap);
        }
    }
    if (needs_update && node_is_writable(bs)) {
        const int ret = bitmap_directory_update_in_place(bs, list);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Can't update bitmap directory");
            return false;
        }
        if (header_updated) {
            *header_updated = true;
        }
    }
    release_created.dismiss();
    if (!node_is_writable(bs)) {
        for (BdrvDirtyBitmap* bitmap : created) {
            bdrv_dirty_bitmap_set_readonly(bitmap, true);
        }
    }
    return true;
}

bool zcow2_store_persistent_dirty_bitmaps(BlockNode* bs, bool release, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    Zcow2BitmapList list;
    if (s->nb_bitmaps && bitmap_list_load(bs, &list, errp) < 0) {
        return false;
    }
    // The bitmap attached to each directory entry, and the tables replaced by this store.
    std::vector<BdrvDirtyBitmap*> attached(list.size(), nullptr);
    Zcow2BitmapList drop;
    uint64_t count = s->nb_bitmaps;
    uint64_t dir_size = s->bitmap_directory_size;
    bool need_write = false;
    for (BdrvDirtyBitmap* bitmap = bdrv_dirty_bitmap_first(bs); bitmap; bitmap = bdrv_dirty_bitmap_next(bitmap)) {
        if (!bdrv_dirty_bitmap_get_persistence(bitmap) || bdrv_dirty_bitmap_inconsistent(bitmap)) {
            continue;
        }
        const char* name = bdrv_dirty_bitmap_name(bitmap);
        auto it = std::find_if(list.begin(), list.end(), [&](const Zcow2Bitmap& bm) { return bm.name == name; });
        if (bdrv_dirty_bitmap_readonly(bitmap)) {
            if (it != list.end()) {
                attached[size_t(it - list.begin())] = bitmap;
            }
            continue;
        }
        need_write = true;
        LocalError err;
        if (check_constraints_on_bitmap(bs, name, bdrv_dirty_bitmap_granularity(bitmap), err.out()) < 0) {
            error_forward_prefixed(errp, err.release(), "Bitmap '%s' doesn't satisfy the constraints: ", name);
            return false;
        }
        if (it == list.end()) {
            if (++count > ZCOW2_MAX_BITMAPS) {
                error_set_msg(errp, "Too many persistent bitmaps");
                return false;
            }
            dir_size += dir_entry_size(strlen(name), 0);
            if (dir_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
                error_set_msg(errp, "Bitmap directory is too large");
                return false;
            }
            Zcow2Bitmap bm;
            bm.name = name;
            list.push_back(std::move(bm));
            attached.push_back(nullptr);
            it = list.end() - 1;
        } else if (!(it->flags & BME_FLAG_IN_USE)) {
            error_set_msg(errp, "Bitmap '%s' already exists in the image", name);
            return false;
        } else {
            drop.push_back(*it);
            it->table.offset = 0;
            it->table.size = 0;
        }
        it->flags = bdrv_dirty_bitmap_enabled(bitmap) ? BME_FLAG_AUTO : 0;
        it->granularity_bits = uint8_t(__builtin_ctz(bdrv_dirty_bitmap_granularity(bitmap)));
        attached[size_t(it - list.begin())] = bitmap;
    }
    if (need_write) {
        if (!node_is_writable(bs)) {
            error_set_msg(errp, "No write access");
            return false;
        }
        // A failed store frees what it has written so far.
        std::vector<bool> written(list.size(), false);
        ScopeGuard free_written([&] {
            for (size_t i = 0; i < written.size(); i++) {
                if (written[i]) {
                    bitmap_clusters_free(bs, list[i]);
                }
            }
        });
        for (size_t i = 0; i < list.size(); i++) {
            if (!attached[i] || bdrv_dirty_bitmap_readonly(attached[i])) {
                continue;
            }
            if (!store_bitmap(bs, attached[i], &list[i], errp)) {
                return false;
            }
            written[i] = true;
        }
        const int ret = bitmap_directory_replace(bs, list);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to update bitmap extension");
            return false;
        }
        free_written.dismiss();
        for (const Zcow2Bitmap& old : drop) {
            bitmap_clusters_free(bs, old);
        }
    }
    if (release) {
        for (BdrvDirtyBitmap* bitmap : attached) {
            if (bitmap) {
                bdrv_release_dirty_bitmap(bitmap);
            }
        }
    }
    return true;
}

int zcow2_reopen_bitmaps_ro(BlockNode* bs, Error** errp) {
    if (!zcow2_store_persistent_dirty_bitmaps(bs, false, errp)) {
        return -EINVAL;
    }
    for (BdrvDirtyBitmap* bitmap = bdrv_dirty_bitmap_first(bs); bitmap; bitmap = bdrv_dirty_bitmap_next(bitmap)) {
        if (bdrv_dirty_bitmap_get_persistence(bitmap)) {
            bdrv_dirty_bitmap_set_readonly(bitmap, true);
        }
    }
    return 0;
}

int zcow2_reopen_bitmaps_rw(BlockNode* bs, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    Zcow2BitmapList list;
    if (bitmap_list_load(bs, &list, errp) < 0) {
        return -EINVAL;
    }
    std::vector<BdrvDirtyBitmap*> ro_list;
    bool needs_update = false;
    const char* file = bs->filename.c_str();
    for (Zcow2Bitmap& bm : list) {
        BdrvDirtyBitmap* bitmap = bdrv_find_dirty_bitmap(bs, bm.name.c_str());
        if (!bitmap) {
            error_set_msg(errp, "Unexpected bitmap '%s' in image '%s'", bm.name.c_str(), file);
            return -EINVAL;
        }
        if (!(bm.flags & BME_FLAG_IN_USE)) {
            if (!bdrv_dirty_bitmap_readonly(bitmap)) {
                error_set_msg(errp,
                              "Corruption: bitmap '%s' is not marked IN_USE in the image '%s' and not marked "
                              "readonly in RAM",
                              bm.name.c_str(), file);
                return -EINVAL;
            }
            if (bdrv_dirty_bitmap_inconsistent(bitmap)) {
                error_set_msg(errp,
                              "Corruption: bitmap '%s' is inconsistent but is not marked IN_USE in the image '%s'",
                              bm.name.c_str(), file);
                return -EINVAL;
            }
            bm.flags |= BME_FLAG_IN_USE;
            needs_update = true;
        } else if (bdrv_dirty_bitmap_readonly(bitmap) && !bdrv_dirty_bitmap_inconsistent(bitmap)) {
            error_set_msg(errp,
                          "Corruption: bitmap '%s' is marked IN_USE in the image '%s' but it is readonly and "
                          "consistent in RAM",
                          bm.name.c_str(), file);
            return -EINVAL;
        }
        if (bdrv_dirty_bitmap_readonly(bitmap)) {
            ro_list.push_back(bitmap);
        }
    }
    if (needs_update) {
        if (!node_is_writable(bs->file->bs) || !(bs->file->perm & BLK_PERM_WRITE)) {
            error_set_msg(errp, "Failed to reopen bitmaps rw: no write access the protocol file");
            return -EINVAL;
        }
        const int ret = bitmap_directory_update_in_place(bs, list);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Cannot update bitmap directory");
            return ret;
        }
    }
    for (BdrvDirtyBitmap* bitmap : ro_list) {
        bdrv_dirty_bitmap_set_readonly(bitmap, false);
    }
    return 0;
}

int zcow2_truncate_bitmaps_check(BlockNode* bs, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    Zcow2BitmapList list;
    if (bitmap_list_load(bs, &list, errp) < 0) {
        return -EINVAL;
    }
    for (const Zcow2Bitmap& bm : list) {
        BdrvDirtyBitmap* bitmap = bdrv_find_dirty_bitmap(bs, bm.name.c_str());
        if (!bitmap) {
            error_set_msg(errp, "Cannot resize zcow2 with persistent bitmaps that were not loaded into memory");
            return -ENOTSUP;
        }
        if (bdrv_dirty_bitmap_check(bitmap, DIRTY_BITMAP_CHECK_DEFAULT, errp) < 0) {
            return -ENOTSUP;
        }
    }
    return 0;
}

bool zcow2_get_bitmap_info_list(BlockNode* bs, std::vector<Zcow2BitmapInfo>* out, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    out->clear();
    if (s->nb_bitmaps == 0) {
        return true;
    }
    Zcow2BitmapList list;
    int ret = 0;
    bdrv_poll_co(bs, [&] { ret = bitmap_list_load(bs, &list, errp); });
    if (ret < 0) {
        return false;
    }
    for (const Zcow2Bitmap& bm : list) {
        Zcow2BitmapInfo info;
        info.name = bm.name;
        info.granularity = 1u << bm.granularity_bits;
        if (bm.flags & BME_FLAG_IN_USE) {
            info.flags.push_back(Zcow2BitmapInfoFlags::ZCOW2_BITMAP_INFO_FLAGS_IN_USE);
        }
        if (bm.flags & BME_FLAG_AUTO) {
            info.flags.push_back(Zcow2BitmapInfoFlags::ZCOW2_BITMAP_INFO_FLAGS_AUTO);
        }
        out->push_back(std::move(info));
    }
    return true;
}

uint64_t zcow2_measure_bitmaps(BlockNode* bs, uint64_t cluster_size) {
    uint64_t total = 0;
    uint64_t dir_size = 0;
    for (BdrvDirtyBitmap* bitmap = bdrv_dirty_bitmap_first(bs); bitmap; bitmap = bdrv_dirty_bitmap_next(bitmap)) {
        if (!bdrv_dirty_bitmap_get_persistence(bitmap)) {
            continue;
        }
        const uint64_t units =
            div_round_up(uint64_t(bdrv_dirty_bitmap_size(bitmap)), uint64_t(bdrv_dirty_bitmap_granularity(bitmap)));
        const uint64_t clusters = div_round_up(div_round_up(units, uint64_t(8)), cluster_size);
        total += clusters * cluster_size + align_up(clusters * 8, cluster_size);
        dir_size += dir_entry_size(strlen(bdrv_dirty_bitmap_name(bitmap)), 0);
    }
    return total + align_up(dir_size, cluster_size);
}

}  // namespace zova
