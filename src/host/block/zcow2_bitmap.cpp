// Persistent bitmaps of zcow2 images: the bitmap directory and tables as stored, their checks, and the
// references they hold for the consistency check.

#include <cerrno>
#include <cstring>

#include "host/block/zcow2.h"

namespace zova {
namespace {

constexpr uint32_t BME_MAX_TABLE_SIZE = 0x8000000;
constexpr uint64_t BME_MAX_PHYS_SIZE = 0x20000000;
constexpr uint32_t BME_MAX_GRANULARITY_BITS = 31;
constexpr uint32_t BME_MIN_GRANULARITY_BITS = 9;
constexpr uint32_t BME_MAX_NAME_SIZE = 1023;
constexpr uint32_t BME_FLAG_IN_USE = 1u << 0;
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
    if (e.table_size == 0 || e.table_offset == 0 || offset_into_cluster(s, int64_t(e.table_offset)) ||
        e.table_size > BME_MAX_TABLE_SIZE || e.granularity_bits > BME_MAX_GRANULARITY_BITS ||
        e.granularity_bits < BME_MIN_GRANULARITY_BITS || (e.flags & BME_RESERVED_FLAGS) ||
        e.name.size() > BME_MAX_NAME_SIZE || type != BT_DIRTY_TRACKING_BITMAP) {
        return -EINVAL;
    }
    const int64_t len = bs->total_sectors * BDRV_SECTOR_SIZE;
    if (uint64_t(e.table_size) * uint64_t(s->cluster_size) > BME_MAX_PHYS_SIZE) {
        return -EINVAL;
    }
    // A stored bitmap must cover the whole disk; one in use is not held to it.
    if (!(e.flags & BME_FLAG_IN_USE) &&
        ((uint64_t(e.table_size) * uint64_t(s->cluster_size) * 8) << e.granularity_bits) < uint64_t(len)) {
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int zcow2_read_bitmap_directory(BlockNode* bs, std::vector<Zcow2Bitmap>* list, Error** errp) {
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
    std::vector<uint8_t> dir(size);
    int ret = zcow2_pread(bs->file, int64_t(s->bitmap_directory_offset), int64_t(size), dir.data());
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to read bitmap directory");
        return ret;
    }
    size_t pos = 0;
    uint32_t count = 0;
    while (pos < size) {
        if (size - pos < sizeof(Zcow2BitmapDirEntry)) {
            goto broken;
        }
        Zcow2BitmapDirEntry e;
        memcpy(&e, dir.data() + pos, sizeof e);
        if (++count > s->nb_bitmaps) {
            error_set_msg(errp, "More bitmaps found than specified in header extension");
            list->clear();
            return -EINVAL;
        }
        const size_t esize = dir_entry_size(e.name_size, e.extra_data_size);
        if (esize > size - pos) {
            goto broken;
        }
        if (e.extra_data_size != 0) {
            error_set_msg(errp, "Bitmap extra data is not supported");
            list->clear();
            return -ENOTSUP;
        }
        Zcow2Bitmap bm;
        bm.table_offset = e.bitmap_table_offset;
        bm.table_size = e.bitmap_table_size;
        bm.flags = e.flags;
        bm.granularity_bits = e.granularity_bits;
        bm.name.assign(reinterpret_cast<const char*>(dir.data() + pos + sizeof e), e.name_size);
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
broken:
    error_set_msg(errp, "Broken bitmap directory");
    list->clear();
    return -EINVAL;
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
    std::vector<Zcow2Bitmap> list;
    if (zcow2_read_bitmap_directory(bs, &list, nullptr) < 0) {
        res->corruptions++;
        return -EINVAL;
    }
    for (const Zcow2Bitmap& bm : list) {
        ret = zcow2_inc_computed_refcounts(bs, res, refcount_table, refcount_table_size, int64_t(bm.table_offset),
                                           int64_t(bm.table_size) * 8);
        if (ret < 0) {
            return ret;
        }
        std::vector<uint8_t> table(static_cast<size_t>(bm.table_size) * 8);
        if (zcow2_pread(bs->file, int64_t(bm.table_offset), int64_t(table.size()), table.data()) < 0) {
            res->corruptions++;
            break;
        }
        for (uint32_t i = 0; i < bm.table_size; i++) {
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
