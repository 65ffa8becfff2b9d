// Persistent bitmaps of zcow2 images: the bitmap directory and tables as stored, their checks, and the
// references they hold for the consistency check.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/block/zcow2.h"

namespace zova {
namespace {

// Reads, checks, writes and removes the persistent bitmaps of an image. The directory, located by
// an offset, a size and a count in Zcow2State, is a run of entries that each name a bitmap and
// point to its table, whose 8-byte words point to data clusters. Reading yields all the bitmaps or
// an empty list; writing builds a new directory beside the old one and switches over through the
// header. Removal joins both under the state's lock and frees the bitmap's clusters last. The
// consistency check walks the same structures and adds the references they hold to its computed
// refcounts.
constexpr uint32_t BME_MAX_TABLE_SIZE = 0x8000000;
constexpr uint64_t BME_MAX_PHYS_SIZE = 0x20000000;
constexpr uint32_t BME_MAX_GRANULARITY_BITS = 31;
constexpr uint32_t BME_MIN_GRANULARITY_BITS = 9;
constexpr uint32_t BME_MAX_NAME_SIZE = 1023;
constexpr uint32_t BME_FLAG_IN_USE = 1u << 0;
constexpr uint32_t BME_RESERVED_FLAGS = ~3u;
constexpr uint8_t BT_DIRTY_TRACKING_BITMAP = 1;
// The three entry masks split a table word without overlap: bit 0 is the flag, bits 9 to 55 are
// the cluster offset, and bits 1 to 8 and 56 to 63 must be zero.
constexpr uint64_t BME_TABLE_ENTRY_RESERVED_MASK = 0xff000000000001fe;
constexpr uint64_t BME_TABLE_ENTRY_OFFSET_MASK = 0x00fffffffffffe00;
constexpr uint64_t BME_TABLE_ENTRY_FLAG_ALL_ONES = 1;

// Stored byte for byte, in big-endian order. Changing the order or size of a field changes the
// image format.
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

// Padded size of one entry: a 5-byte name without extra data gives 24 + 5 = 29, rounded up to 32.
// The reader and the writer both step by it, so they agree on where the next entry begins.
size_t dir_entry_size(size_t name_size, size_t extra_data_size) {
    return align_up<size_t>(sizeof(Zcow2BitmapDirEntry) + name_size + extra_data_size, 8);
}

// Returns 0 or -EINVAL. The reader and the writer both call it, so the writer refuses the same
// values as the reader.
int dir_entry_check(BlockNode* bs, const Zcow2Bitmap& e, uint8_t type) {
    Zcow2State* s = zcow2_state(bs);
    if (e.table_size == 0 || e.table_offset == 0 || offset_into_cluster(s, int64_t(e.table_offset)) ||
        e.table_size > BME_MAX_TABLE_SIZE || e.granularity_bits > BME_MAX_GRANULARITY_BITS ||
        e.granularity_bits < BME_MIN_GRANULARITY_BITS || (e.flags & BME_RESERVED_FLAGS) ||
        e.name.size() > BME_MAX_NAME_SIZE || type != BT_DIRTY_TRACKING_BITMAP) {
        return -EINVAL;
    }
    // With 64 KiB clusters and 16 granularity bits, one table entry stands for 65536 * 8 * 65536
    // bytes, or 32 GiB, so a 40 GiB disk needs at least two entries to be covered.
    const int64_t len = bs->total_sectors * BDRV_SECTOR_SIZE;
    // This limit has to come before the coverage test: it holds the product to 2^29 bytes, so that
    // times 8 and shifted by at most 31 it cannot exceed 2^63 and fits in 64 bits.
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

// Fills list in stored order and returns 0, or returns a negative errno with list empty. errp may
// be null. Callers must first rule out an image without bitmaps, since a directory size of zero is
// an error here.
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
        // The padding counts as part of the entry, so a last entry whose padding is cut off is
        // broken. Refusing it also keeps pos from passing size, so size - pos cannot wrap.
        const size_t esize = dir_entry_size(e.name_size, e.extra_data_size);
        if (esize > size - pos) {
            goto broken;
        }
        // With extra data refused, the name begins right after the fixed part, which the assign
        // below relies on.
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

// Damage is counted in res->corruptions, while a negative return means that the walk could not go
// on. A bad table entry is only counted; an unreadable directory is counted and also returned as
// an error.
int zcow2_check_bitmaps_refcounts(BlockNode* bs, BdrvCheckResult* res, std::vector<uint8_t>* refcount_table,
                                  int64_t* refcount_table_size) {
    Zcow2State* s = zcow2_state(bs);
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    // The directory's own clusters are counted before it is parsed, so their references stand even
    // if its content turns out to be broken.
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
            // A word without an offset holds no reference, so the value 1 passes; with an offset
            // bit 0 must be clear, so 0x50001 is a corruption. A bad word adds no reference and
            // the walk goes on with the next.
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

// Has to stay equal to BME_MIN_GRANULARITY_BITS: with a lower value here, a granularity could be
// accepted for a new bitmap and then refused by dir_entry_check when it is written.
constexpr uint32_t BME_MIN_GRANULARITY_BITS_CHECK = 9;

/// Writes `list` as a new bitmap directory in freshly allocated clusters.
int bitmap_directory_write(BlockNode* bs, const std::vector<Zcow2Bitmap>& list, uint64_t* offset, uint64_t* size) {
    uint64_t dir_size = 0;
    for (const Zcow2Bitmap& bm : list) {
        dir_size += dir_entry_size(bm.name.size(), 0);
    }
    if (dir_size == 0 || dir_size > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
        return -EINVAL;
    }
    std::vector<uint8_t> dir(dir_size, 0);
    size_t pos = 0;
    for (const Zcow2Bitmap& bm : list) {
        // Checked before any cluster is allocated, so a refusal leaves the image as it was. It
        // also bounds the name to 1023 bytes, which fits the 16-bit field below.
        if (dir_entry_check(bs, bm, BT_DIRTY_TRACKING_BITMAP) < 0) {
            return -EINVAL;
        }
        Zcow2BitmapDirEntry e{};
        e.bitmap_table_offset = bm.table_offset;
        e.bitmap_table_size = bm.table_size;
        e.flags = bm.flags;
        e.type = BT_DIRTY_TRACKING_BITMAP;
        e.granularity_bits = bm.granularity_bits;
        e.name_size = uint16_t(bm.name.size());
        e.extra_data_size = 0;
        memcpy(dir.data() + pos, &e, sizeof e);
        memcpy(dir.data() + pos + sizeof e, bm.name.data(), bm.name.size());
        pos += dir_entry_size(bm.name.size(), 0);
    }
    // The old directory is not overwritten, because the header on disk points to it until the
    // switch.
    const int64_t dir_offset = zcow2_alloc_clusters(bs, dir_size);
    if (dir_offset < 0) {
        return int(dir_offset);
    }
    int ret = zcow2_pre_write_overlap_check(bs, 0, dir_offset, int64_t(dir_size), false);
    if (ret >= 0) {
        ret = zcow2_pwrite(bs->file, dir_offset, int64_t(dir_size), dir.data());
    }
    if (ret < 0) {
        zcow2_free_clusters(bs, dir_offset, int64_t(dir_size), ZCOW2_DISCARD_OTHER);
        return ret;
    }
    *offset = uint64_t(dir_offset);
    *size = dir_size;
    return 0;
}

/// Replaces the directory with `list` through one header write; the old directory's clusters go after.
int bitmap_directory_replace(BlockNode* bs, const std::vector<Zcow2Bitmap>& list) {
    Zcow2State* s = zcow2_state(bs);
    const uint64_t old_offset = s->bitmap_directory_offset;
    const uint64_t old_size = s->bitmap_directory_size;
    const uint32_t old_nb = s->nb_bitmaps;
    const uint64_t old_autoclear = s->autoclear_features;
    uint64_t new_offset = 0;
    uint64_t new_size = 0;
    int ret = 0;
    // An empty list skips the write and leaves the new offset and size at 0, so the header ends up
    // naming no directory, with the autoclear bit off.
    if (!list.empty()) {
        if (list.size() > ZCOW2_MAX_BITMAPS) {
            return -EINVAL;
        }
        ret = bitmap_directory_write(bs, list, &new_offset, &new_size);
        if (ret < 0) {
            return ret;
        }
        // Comes before the header update, so that the header does not get ahead of metadata that
        // is still cached.
        ret = zcow2_flush_caches(bs);
        if (ret < 0) {
            goto fail;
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
        goto fail;
    }
    // Freed only after the new header has been flushed; until then the header on disk may still
    // point to these clusters.
    if (old_size) {
        zcow2_free_clusters(bs, int64_t(old_offset), int64_t(old_size), ZCOW2_DISCARD_OTHER);
    }
    return 0;
fail:
    if (new_offset) {
        zcow2_free_clusters(bs, int64_t(new_offset), int64_t(new_size), ZCOW2_DISCARD_OTHER);
    }
    s->bitmap_directory_offset = old_offset;
    s->bitmap_directory_size = old_size;
    s->nb_bitmaps = old_nb;
    s->autoclear_features = old_autoclear;
    return ret;
}

/// Frees a stored bitmap's data clusters and its table.
int bitmap_clusters_free(BlockNode* bs, const Zcow2Bitmap& bm) {
    Zcow2State* s = zcow2_state(bs);
    std::vector<uint8_t> table(static_cast<size_t>(bm.table_size) * 8);
    const int ret = zcow2_pread(bs->file, int64_t(bm.table_offset), int64_t(table.size()), table.data());
    if (ret < 0) {
        return ret;
    }
    for (uint32_t i = 0; i < bm.table_size; i++) {
        const uint64_t entry = load_be<uint64_t>(table.data() + 8 * i);
        const uint64_t offset = entry & BME_TABLE_ENTRY_OFFSET_MASK;
        // A word with offset 0 owns no cluster. One with reserved bits set is passed over, so its
        // cluster stays allocated instead of being freed on a doubtful offset.
        if (offset && !(entry & BME_TABLE_ENTRY_RESERVED_MASK)) {
            zcow2_free_clusters(bs, int64_t(offset), s->cluster_size, ZCOW2_DISCARD_ALWAYS);
        }
    }
    zcow2_free_clusters(bs, int64_t(bm.table_offset), int64_t(bm.table_size) * 8, ZCOW2_DISCARD_OTHER);
    return 0;
}

}  // namespace

int zcow2_check_constraints_on_bitmap(BlockNode* bs, const char* name, uint32_t granularity, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    assert(granularity && !(granularity & (granularity - 1)));
    const int64_t len = bdrv_getlength(bs);
    if (len < 0) {
        error_set_errno_msg(errp, int(-len), "Failed to get size of '%s'", bdrv_get_device_or_node_name(bs));
        return int(len);
    }
    // Counting the trailing zeros of a power of two gives its exponent: 65536 gives 16, while 256
    // gives 8 and is refused. No upper test is needed, as a 32-bit power of two has an exponent of
    // at most 31.
    if (uint32_t(__builtin_ctz(granularity)) < BME_MIN_GRANULARITY_BITS_CHECK) {
        error_set_msg(errp, "Granularity is under minimum (%llu bytes)",
                      static_cast<unsigned long long>(1u << BME_MIN_GRANULARITY_BITS_CHECK));
        return -EINVAL;
    }
    // One bit stands for one granule, and both divisions round up. A 1 TiB disk at 65536 needs
    // 16777216 bits, or 2 MiB; at 512 a 2 TiB disk just reaches the limit of 0x20000000 bytes.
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

bool zcow2_supports_persistent_dirty_bitmap(BlockNode* bs) { return zcow2_state(bs)->zcow_version >= 3; }

// Refusals are gathered in a local error, so that one place adds the prefix with the bitmap and
// node names. If err is still empty at the end, the answer is yes.
bool zcow2_co_can_store_new_dirty_bitmap(BlockNode* bs, const char* name, uint32_t granularity, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    LocalError err;
    // TODO(dirty-bitmaps): refuse a name that the node's bitmaps already use, and count them.
    if (s->zcow_version < 3) {
        error_set_msg(err.out(), "Cannot store dirty bitmaps in zcow2 v2 files");
    } else if (!node_is_writable(bs)) {
        // A bitmap that can never be stored would be lost at the next inactivation.
        error_set_msg(err.out(), "No write access");
    } else if (zcow2_check_constraints_on_bitmap(bs, name, granularity, err.out()) == 0) {
        if (s->nb_bitmaps + 1 > ZCOW2_MAX_BITMAPS) {
            error_set_msg(err.out(), "Maximum number of persistent bitmaps is already reached");
        } else if (s->bitmap_directory_size + dir_entry_size(strlen(name), 0) > ZCOW2_MAX_BITMAP_DIRECTORY_SIZE) {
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

// A name that is not stored counts as success. The lock is released by hand on each path, so a new
// return after lock() must release it too.
int zcow2_co_remove_persistent_dirty_bitmap(BlockNode* bs, const char* name, Error** errp) {
    Zcow2State* s = zcow2_state(bs);
    if (s->nb_bitmaps == 0) {
        return 0;
    }
    s->lock.lock();
    std::vector<Zcow2Bitmap> list;
    int ret = zcow2_read_bitmap_directory(bs, &list, errp);
    if (ret < 0) {
        s->lock.unlock();
        return -EIO;
    }
    auto it = std::find_if(list.begin(), list.end(), [&](const Zcow2Bitmap& bm) { return bm.name == name; });
    if (it == list.end()) {
        s->lock.unlock();
        return 0;
    }
    // Copied because erase invalidates the iterator, and the table offset is still needed
    // afterwards.
    const Zcow2Bitmap removed = *it;
    list.erase(it);
    // Directory first, clusters second: a stop in between only leaks clusters, whereas the other
    // order would leave an entry that points to freed ones.
    ret = bitmap_directory_replace(bs, list);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to update bitmap extension");
    } else {
        bitmap_clusters_free(bs, removed);
    }
    s->lock.unlock();
    return ret;
}

}  // namespace zova
