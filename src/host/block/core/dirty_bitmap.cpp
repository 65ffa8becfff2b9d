// Dirty bitmaps of nodes.

#include "host/block/core/dirty_bitmap.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "schema/block_info.h"

namespace zova {
namespace {

/// Takes the mutex of the node that owns a bitmap.
class BitmapsLock {
public:
    explicit BitmapsLock(const BdrvDirtyBitmap* bitmap) : bs_(bitmap->bs) { bs_->dirty_bitmap_mutex.lock(); }
    BitmapsLock(const BitmapsLock&) = delete;
    BitmapsLock& operator=(const BitmapsLock&) = delete;
    ~BitmapsLock() { bs_->dirty_bitmap_mutex.unlock(); }

private:
    BlockNode* bs_;
};

std::unique_ptr<Hbitmap> new_bits_like(const BdrvDirtyBitmap* bitmap) {
    return hbitmap_alloc(static_cast<uint64_t>(bitmap->size), hbitmap_granularity_of(bitmap->bitmap.get()));
}

}  // namespace

BdrvDirtyBitmap* bdrv_create_dirty_bitmap(BlockNode* bs, uint32_t granularity, const char* name, Error** errp) {
    assert(std::has_single_bit(granularity) && granularity >= BDRV_SECTOR_SIZE);
    if (name) {
        if (bdrv_find_dirty_bitmap(bs, name)) {
            error_set_msg(errp, "Bitmap already exists: %s", name);
            return nullptr;
        }
        if (strlen(name) > BDRV_BITMAP_MAX_NAME_SIZE) {
            error_set_msg(errp, "Bitmap name too long: %s", name);
            return nullptr;
        }
    }
    const int64_t bitmap_size = bdrv_getlength(bs);
    if (bitmap_size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-bitmap_size), "could not get length of device");
        errno = static_cast<int>(-bitmap_size);
        return nullptr;
    }
    // The bit store has room for a bounded number of granules, and a node of exabytes needs coarse ones.
    const uint64_t granules = (static_cast<uint64_t>(bitmap_size) + granularity - 1) / granularity;
    if (granules > uint64_t{1} << HBITMAP_LOG_MAX_SIZE) {
        error_set_msg(errp, "Granularity %u is too fine for a node of %ld bytes", granularity, bitmap_size);
        return nullptr;
    }
    auto* bitmap = new BdrvDirtyBitmap;
    bitmap->bs = bs;
    bitmap->bitmap =
        hbitmap_alloc(static_cast<uint64_t>(bitmap_size), static_cast<unsigned>(std::countr_zero(granularity)));
    bitmap->size = bitmap_size;
    if (name) {
        bitmap->name = name;
    }
    LockGuard guard(bs->dirty_bitmap_mutex);
    bs->dirty_bitmaps.insert(bs->dirty_bitmaps.begin(), bitmap);
    return bitmap;
}

BdrvDirtyBitmap* bdrv_find_dirty_bitmap(BlockNode* bs, const char* name) {
    assert(name);
    for (BdrvDirtyBitmap* bm : bs->dirty_bitmaps) {
        if (bm->name && *bm->name == name) {
            return bm;
        }
    }
    return nullptr;
}

void bdrv_release_dirty_bitmap_locked(BdrvDirtyBitmap* bitmap) {
    assert(!bitmap->active_iterators);
    assert(!bitmap->busy);
    assert(!bitmap->successor);
    std::erase(bitmap->bs->dirty_bitmaps, bitmap);
    delete bitmap;
}

void bdrv_release_dirty_bitmap(BdrvDirtyBitmap* bitmap) {
    BlockNode* bs = bitmap->bs;
    LockGuard guard(bs->dirty_bitmap_mutex);
    bdrv_release_dirty_bitmap_locked(bitmap);
}

void bdrv_release_named_dirty_bitmaps(BlockNode* bs) {
    LockGuard guard(bs->dirty_bitmap_mutex);
    for (BdrvDirtyBitmap* bm : std::vector<BdrvDirtyBitmap*>(bs->dirty_bitmaps)) {
        if (bm->name) {
            bdrv_release_dirty_bitmap_locked(bm);
        }
    }
}

BdrvDirtyBitmap* bdrv_dirty_bitmap_first(BlockNode* bs) {
    return bs->dirty_bitmaps.empty() ? nullptr : bs->dirty_bitmaps.front();
}

BdrvDirtyBitmap* bdrv_dirty_bitmap_next(BdrvDirtyBitmap* bitmap) {
    auto& list = bitmap->bs->dirty_bitmaps;
    const auto it = std::find(list.begin(), list.end(), bitmap);
    return it == list.end() || it + 1 == list.end() ? nullptr : *(it + 1);
}

uint32_t bdrv_get_default_bitmap_granularity(BlockNode* bs) {
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) < 0 || bdi.cluster_size <= 0) {
        return 65536;
    }
    // Creation takes only powers of two, and a cluster size need not be one.
    const uint32_t clamped = std::clamp<uint32_t>(static_cast<uint32_t>(bdi.cluster_size), 4096, 65536);
    return std::bit_ceil(clamped);
}

int bdrv_dirty_bitmap_check(const BdrvDirtyBitmap* bitmap, unsigned flags, Error** errp) {
    const char* name = bitmap->name ? bitmap->name->c_str() : "";
    if ((flags & DIRTY_BITMAP_CHECK_BUSY) && bitmap->busy) {
        error_set_msg(errp, "Bitmap '%s' is currently in use by another operation and cannot be used", name);
        return -1;
    }
    if ((flags & DIRTY_BITMAP_CHECK_READONLY) && bitmap->readonly) {
        error_set_msg(errp, "Bitmap '%s' is readonly and cannot be modified", name);
        return -1;
    }
    if ((flags & DIRTY_BITMAP_CHECK_INCONSISTENT) && bitmap->inconsistent) {
        error_set_msg(errp, "Bitmap '%s' is inconsistent and cannot be used", name);
        error_append_hint(errp, "Try block-dirty-bitmap-remove to delete this bitmap from disk\n");
        return -1;
    }
    return 0;
}

bool bdrv_dirty_bitmaps_block_resize(BlockNode* bs, Error** errp) {
    LockGuard guard(bs->dirty_bitmap_mutex);
    for (BdrvDirtyBitmap* bm : bs->dirty_bitmaps) {
        if (bm->busy || bm->successor || bm->active_iterators) {
            error_set_msg(errp, "Bitmap '%s' is currently in use by another operation and cannot be resized",
                          bm->name ? bm->name->c_str() : "");
            return true;
        }
    }
    return false;
}

int bdrv_dirty_bitmap_create_successor(BdrvDirtyBitmap* bitmap, Error** errp) {
    if (bdrv_dirty_bitmap_check(bitmap, DIRTY_BITMAP_CHECK_BUSY, errp) < 0) {
        return -1;
    }
    if (bitmap->successor) {
        error_set_msg(errp, "Cannot create a successor for a bitmap that already has one");
        return -1;
    }
    BdrvDirtyBitmap* child = bdrv_create_dirty_bitmap(bitmap->bs, bdrv_dirty_bitmap_granularity(bitmap), nullptr, errp);
    if (!child) {
        return -1;
    }
    // The successor records what the frozen parent no longer does.
    child->disabled = bitmap->disabled;
    bitmap->disabled = true;
    bitmap->successor = child;
    bitmap->busy = true;
    return 0;
}

void bdrv_dirty_bitmap_enable_successor(BdrvDirtyBitmap* bitmap) {
    assert(bitmap->bs == bitmap->successor->bs);
    BitmapsLock lock(bitmap);
    bdrv_enable_dirty_bitmap_locked(bitmap->successor);
}

BdrvDirtyBitmap* bdrv_dirty_bitmap_abdicate(BdrvDirtyBitmap* bitmap, Error** errp) {
    BdrvDirtyBitmap* successor = bitmap->successor;
    if (!successor) {
        error_set_msg(errp, "Cannot relinquish control if there's no successor present");
        return nullptr;
    }
    successor->name = std::move(bitmap->name);
    bitmap->name.reset();
    successor->persistent = bitmap->persistent;
    bitmap->persistent = false;
    bitmap->successor = nullptr;
    bitmap->busy = false;
    bdrv_release_dirty_bitmap(bitmap);
    return successor;
}

BdrvDirtyBitmap* bdrv_reclaim_dirty_bitmap_locked(BdrvDirtyBitmap* parent, Error** errp) {
    BdrvDirtyBitmap* successor = parent->successor;
    if (!successor) {
        error_set_msg(errp, "Cannot reclaim a successor when none is present");
        return nullptr;
    }
    hbitmap_merge(parent->bitmap.get(), successor->bitmap.get(), parent->bitmap.get());
    parent->disabled = successor->disabled;
    parent->busy = false;
    bdrv_release_dirty_bitmap_locked(successor);
    parent->successor = nullptr;
    return parent;
}

BdrvDirtyBitmap* bdrv_reclaim_dirty_bitmap(BdrvDirtyBitmap* parent, Error** errp) {
    BitmapsLock lock(parent);
    return bdrv_reclaim_dirty_bitmap_locked(parent, errp);
}

void bdrv_dirty_bitmap_set_busy(BdrvDirtyBitmap* bitmap, bool busy) {
    BitmapsLock lock(bitmap);
    bitmap->busy = busy;
}

void bdrv_dirty_bitmap_set_readonly(BdrvDirtyBitmap* bitmap, bool value) {
    BitmapsLock lock(bitmap);
    bitmap->readonly = value;
}

void bdrv_dirty_bitmap_set_persistence(BdrvDirtyBitmap* bitmap, bool persistent) {
    BitmapsLock lock(bitmap);
    bitmap->persistent = persistent;
}

void bdrv_dirty_bitmap_skip_store(BdrvDirtyBitmap* bitmap, bool skip) {
    BitmapsLock lock(bitmap);
    bitmap->skip_store = skip;
}

void bdrv_dirty_bitmap_set_inconsistent(BdrvDirtyBitmap* bitmap) {
    BitmapsLock lock(bitmap);
    assert(bitmap->persistent);
    bitmap->inconsistent = true;
    bitmap->disabled = true;
}

void bdrv_disable_dirty_bitmap(BdrvDirtyBitmap* bitmap) {
    BitmapsLock lock(bitmap);
    bitmap->disabled = true;
}

void bdrv_enable_dirty_bitmap_locked(BdrvDirtyBitmap* bitmap) { bitmap->disabled = false; }

void bdrv_enable_dirty_bitmap(BdrvDirtyBitmap* bitmap) {
    BitmapsLock lock(bitmap);
    bdrv_enable_dirty_bitmap_locked(bitmap);
}

const char* bdrv_dirty_bitmap_name(const BdrvDirtyBitmap* bitmap) {
    return bitmap->name ? bitmap->name->c_str() : nullptr;
}

int64_t bdrv_dirty_bitmap_size(const BdrvDirtyBitmap* bitmap) { return bitmap->size; }

uint32_t bdrv_dirty_bitmap_granularity(const BdrvDirtyBitmap* bitmap) {
    return uint32_t{1} << hbitmap_granularity_of(bitmap->bitmap.get());
}

bool bdrv_dirty_bitmap_enabled(const BdrvDirtyBitmap* bitmap) { return !bitmap->disabled; }
bool bdrv_dirty_bitmap_has_successor(const BdrvDirtyBitmap* bitmap) { return bitmap->successor != nullptr; }
bool bdrv_dirty_bitmap_readonly(const BdrvDirtyBitmap* bitmap) { return bitmap->readonly; }
bool bdrv_dirty_bitmap_inconsistent(const BdrvDirtyBitmap* bitmap) { return bitmap->inconsistent; }

bool bdrv_dirty_bitmap_get_persistence(const BdrvDirtyBitmap* bitmap) {
    return bitmap->persistent && !bitmap->skip_store;
}

bool bdrv_dirty_bitmap_recording(const BdrvDirtyBitmap* bitmap) {
    return !bitmap->disabled || (bitmap->successor && !bitmap->successor->disabled);
}

int64_t bdrv_get_dirty_count(const BdrvDirtyBitmap* bitmap) {
    return static_cast<int64_t>(hbitmap_size_in_items(bitmap->bitmap.get()));
}

bool bdrv_any_readonly_bitmap(BlockNode* bs) {
    return std::any_of(bs->dirty_bitmaps.begin(), bs->dirty_bitmaps.end(),
                       [](BdrvDirtyBitmap* bm) { return bm->readonly; });
}

bool bdrv_has_named_bitmaps(BlockNode* bs) {
    return std::any_of(bs->dirty_bitmaps.begin(), bs->dirty_bitmaps.end(),
                       [](BdrvDirtyBitmap* bm) { return bm->name.has_value(); });
}

bool bdrv_has_dirty_bitmaps(const BlockNode* bs) { return !bs->dirty_bitmaps.empty(); }

void bdrv_set_dirty(BlockNode* bs, int64_t offset, int64_t bytes) {
    // The write path calls this for every write: no lock unless there is something to mark.
    if (bs->dirty_bitmaps.empty()) {
        return;
    }
    LockGuard guard(bs->dirty_bitmap_mutex);
    for (BdrvDirtyBitmap* bm : bs->dirty_bitmaps) {
        // A write past the end that failed did not grow the node: what lies past its end is not marked.
        if (!bm->disabled && offset < bm->size) {
            assert(!bm->readonly);
            hbitmap_set(bm->bitmap.get(), static_cast<uint64_t>(offset),
                        static_cast<uint64_t>(std::min(bytes, bm->size - offset)));
        }
    }
}

void bdrv_set_dirty_bitmap_locked(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes) {
    assert(!bitmap->readonly);
    hbitmap_set(bitmap->bitmap.get(), static_cast<uint64_t>(offset), static_cast<uint64_t>(bytes));
}

void bdrv_set_dirty_bitmap(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes) {
    BitmapsLock lock(bitmap);
    bdrv_set_dirty_bitmap_locked(bitmap, offset, bytes);
}

void bdrv_reset_dirty_bitmap_locked(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes) {
    assert(!bitmap->readonly);
    hbitmap_reset(bitmap->bitmap.get(), static_cast<uint64_t>(offset), static_cast<uint64_t>(bytes));
}

void bdrv_reset_dirty_bitmap(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes) {
    BitmapsLock lock(bitmap);
    bdrv_reset_dirty_bitmap_locked(bitmap, offset, bytes);
}

void bdrv_clear_dirty_bitmap(BdrvDirtyBitmap* bitmap, std::unique_ptr<Hbitmap>* backup) {
    assert(!bitmap->readonly);
    BitmapsLock lock(bitmap);
    if (!backup) {
        hbitmap_clear_all(bitmap->bitmap.get());
    } else {
        *backup = std::exchange(bitmap->bitmap, new_bits_like(bitmap));
    }
}

void bdrv_restore_dirty_bitmap(BdrvDirtyBitmap* bitmap, std::unique_ptr<Hbitmap> backup) {
    assert(!bitmap->readonly);
    bitmap->bitmap = std::move(backup);
}

bool bdrv_dirty_bitmap_get_locked(BdrvDirtyBitmap* bitmap, int64_t offset) {
    return hbitmap_get(bitmap->bitmap.get(), static_cast<uint64_t>(offset));
}

bool bdrv_dirty_bitmap_get(BdrvDirtyBitmap* bitmap, int64_t offset) {
    BitmapsLock lock(bitmap);
    return bdrv_dirty_bitmap_get_locked(bitmap, offset);
}

int64_t bdrv_dirty_bitmap_next_dirty(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes) {
    return hbitmap_next_dirty(bitmap->bitmap.get(), offset, bytes);
}

int64_t bdrv_dirty_bitmap_next_zero(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes) {
    return hbitmap_next_zero(bitmap->bitmap.get(), offset, bytes);
}

bool bdrv_dirty_bitmap_next_dirty_area(BdrvDirtyBitmap* bitmap, int64_t start, int64_t end, int64_t max_dirty_count,
                                       int64_t* dirty_start, int64_t* dirty_count) {
    return hbitmap_next_dirty_area(bitmap->bitmap.get(), start, end, max_dirty_count, dirty_start, dirty_count);
}

bool bdrv_dirty_bitmap_status(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes, int64_t* count) {
    return hbitmap_status(bitmap->bitmap.get(), offset, bytes, count);
}

void bdrv_dirty_bitmap_truncate(BlockNode* bs, int64_t bytes) {
    LockGuard guard(bs->dirty_bitmap_mutex);
    for (BdrvDirtyBitmap* bm : bs->dirty_bitmaps) {
        // A write past the end grows a node whoever holds its bitmaps (an export, a migration, a job on a
        // node above): growing keeps every bit, and iterators hold positions, not words. Only a shrink could
        // take what a holder reads, and truncation refuses one while a bitmap is held.
        assert(bytes >= bm->size || (!bm->busy && !bm->successor && !bm->active_iterators));
        hbitmap_truncate(bm->bitmap.get(), static_cast<uint64_t>(bytes));
        bm->size = bytes;
    }
}

std::optional<std::string> bdrv_dirty_bitmap_sha256(const BdrvDirtyBitmap* bitmap, Error** errp) {
    return hbitmap_bottom_digest(bitmap->bitmap.get(), errp);
}

std::unique_ptr<BdrvDirtyBitmapIter> bdrv_dirty_iter_new(BdrvDirtyBitmap* bitmap) {
    auto iter = std::make_unique<BdrvDirtyBitmapIter>();
    hbitmap_iter_init(&iter->hbi, bitmap->bitmap.get(), 0);
    iter->bitmap = bitmap;
    BitmapsLock lock(bitmap);
    bitmap->active_iterators++;
    return iter;
}

int64_t bdrv_dirty_iter_next(BdrvDirtyBitmapIter* iter) { return hbitmap_iter_step(&iter->hbi); }

void bdrv_dirty_iter_seek(BdrvDirtyBitmapIter* iter, int64_t offset) {
    hbitmap_iter_init(&iter->hbi, iter->hbi.hb, static_cast<uint64_t>(offset));
}

void bdrv_dirty_iter_free(std::unique_ptr<BdrvDirtyBitmapIter> iter) {
    if (!iter) {
        return;
    }
    BitmapsLock lock(iter->bitmap);
    assert(iter->bitmap->active_iterators > 0);
    iter->bitmap->active_iterators--;
}

uint64_t bdrv_dirty_bitmap_serialization_size(const BdrvDirtyBitmap* bitmap, uint64_t offset, uint64_t bytes) {
    return hbitmap_serialized_size(bitmap->bitmap.get(), offset, bytes);
}

uint64_t bdrv_dirty_bitmap_serialization_align(const BdrvDirtyBitmap* bitmap) {
    return hbitmap_serialization_unit(bitmap->bitmap.get());
}

uint64_t bdrv_dirty_bitmap_serialization_coverage(int serialized_chunk_size, const BdrvDirtyBitmap* bitmap) {
    const uint64_t coverage = static_cast<uint64_t>(serialized_chunk_size) * 8 * bdrv_dirty_bitmap_granularity(bitmap);
    assert(coverage % bdrv_dirty_bitmap_serialization_align(bitmap) == 0);
    return coverage;
}

void bdrv_dirty_bitmap_serialize_part(const BdrvDirtyBitmap* bitmap, std::span<uint8_t> buf, uint64_t offset,
                                      uint64_t bytes) {
    hbitmap_serialize_range(bitmap->bitmap.get(), buf, offset, bytes);
}

void bdrv_dirty_bitmap_deserialize_part(BdrvDirtyBitmap* bitmap, std::span<const uint8_t> buf, uint64_t offset,
                                        uint64_t bytes, bool finish) {
    hbitmap_deserialize_range(bitmap->bitmap.get(), buf, offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_zeroes(BdrvDirtyBitmap* bitmap, uint64_t offset, uint64_t bytes, bool finish) {
    hbitmap_deserialize_zero_range(bitmap->bitmap.get(), offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_ones(BdrvDirtyBitmap* bitmap, uint64_t offset, uint64_t bytes, bool finish) {
    hbitmap_deserialize_one_range(bitmap->bitmap.get(), offset, bytes, finish);
}

void bdrv_dirty_bitmap_deserialize_finish(BdrvDirtyBitmap* bitmap) {
    hbitmap_rebuild_upper_levels(bitmap->bitmap.get());
}

void bdrv_dirty_bitmap_merge_internal(BdrvDirtyBitmap* dest, const BdrvDirtyBitmap* src,
                                      std::unique_ptr<Hbitmap>* backup, bool lock) {
    assert(!dest->readonly);
    assert(!dest->inconsistent && !src->inconsistent);
    if (lock) {
        dest->bs->dirty_bitmap_mutex.lock();
        if (src->bs != dest->bs) {
            src->bs->dirty_bitmap_mutex.lock();
        }
    }
    // Bitmaps of different granularity merge bit by bit of the source's runs.
    const auto merge_into = [src](Hbitmap* target) {
        if (hbitmap_granularity_of(target) == hbitmap_granularity_of(src->bitmap.get())) {
            hbitmap_merge(target, src->bitmap.get(), target);
            return;
        }
        int64_t start = 0;
        int64_t count = 0;
        while (hbitmap_next_dirty_area(src->bitmap.get(), start, src->size, INT64_MAX, &start, &count)) {
            hbitmap_set(target, static_cast<uint64_t>(start), static_cast<uint64_t>(count));
            start += count;
        }
    };
    if (backup) {
        std::unique_ptr<Hbitmap> merged = new_bits_like(dest);
        hbitmap_merge(merged.get(), dest->bitmap.get(), merged.get());
        merge_into(merged.get());
        *backup = std::exchange(dest->bitmap, std::move(merged));
    } else {
        merge_into(dest->bitmap.get());
    }
    if (lock) {
        dest->bs->dirty_bitmap_mutex.unlock();
        if (src->bs != dest->bs) {
            src->bs->dirty_bitmap_mutex.unlock();
        }
    }
}

bool bdrv_merge_dirty_bitmap(BdrvDirtyBitmap* dest, const BdrvDirtyBitmap* src, std::unique_ptr<Hbitmap>* backup,
                             Error** errp) {
    dest->bs->dirty_bitmap_mutex.lock();
    if (src->bs != dest->bs) {
        src->bs->dirty_bitmap_mutex.lock();
    }
    bool ok = false;
    if (bdrv_dirty_bitmap_check(dest, DIRTY_BITMAP_CHECK_DEFAULT, errp) == 0 &&
        bdrv_dirty_bitmap_check(src, DIRTY_BITMAP_CHECK_ALLOW_RO, errp) == 0) {
        if (dest->size != src->size) {
            error_set_msg(errp,
                          "Bitmaps are of different sizes (destination size is %ld, source size is %ld) and can't be "
                          "merged",
                          dest->size, src->size);
        } else {
            bdrv_dirty_bitmap_merge_internal(dest, src, backup, false);
            ok = true;
        }
    }
    dest->bs->dirty_bitmap_mutex.unlock();
    if (src->bs != dest->bs) {
        src->bs->dirty_bitmap_mutex.unlock();
    }
    return ok;
}

bool bdrv_supports_persistent_dirty_bitmap(BlockNode* bs) {
    return bs->drv && bs->drv->bdrv_supports_persistent_dirty_bitmap &&
           bs->drv->bdrv_supports_persistent_dirty_bitmap(bs);
}

bool bdrv_co_can_store_new_dirty_bitmap(BlockNode* bs, const char* name, uint32_t granularity, Error** errp) {
    if (!bs->drv || !bs->drv->bdrv_co_can_store_new_dirty_bitmap) {
        error_set_errno_msg(errp, bs->drv ? ENOTSUP : ENOMEDIUM, "Can't store persistent bitmaps to %s",
                            bdrv_get_device_or_node_name(bs));
        return false;
    }
    return bs->drv->bdrv_co_can_store_new_dirty_bitmap(bs, name, granularity, errp);
}

bool bdrv_can_store_new_dirty_bitmap(BlockNode* bs, const char* name, uint32_t granularity, Error** errp) {
    bool ok = false;
    bdrv_poll_co(bs, [&] { ok = bdrv_co_can_store_new_dirty_bitmap(bs, name, granularity, errp); });
    return ok;
}

int bdrv_remove_persistent_dirty_bitmap(BlockNode* bs, const char* name, Error** errp) {
    if (!bs->drv || !bs->drv->bdrv_co_remove_persistent_dirty_bitmap) {
        return 0;
    }
    int ret = -EINPROGRESS;
    bdrv_poll_co(bs, [&] { ret = bs->drv->bdrv_co_remove_persistent_dirty_bitmap(bs, name, errp); });
    return ret;
}

std::vector<BlockDirtyInfo> bdrv_query_dirty_bitmaps(BlockNode* bs) {
    std::vector<BlockDirtyInfo> list;
    LockGuard guard(bs->dirty_bitmap_mutex);
    for (BdrvDirtyBitmap* bm : bs->dirty_bitmaps) {
        BlockDirtyInfo info;
        if (bm->name) {
            info.name = *bm->name;
        }
        info.count = bdrv_get_dirty_count(bm);
        info.granularity = bdrv_dirty_bitmap_granularity(bm);
        info.recording = bdrv_dirty_bitmap_recording(bm);
        info.busy = bm->busy;
        info.persistent = bm->persistent;
        if (bm->inconsistent) {
            info.inconsistent = true;
        }
        list.push_back(std::move(info));
    }
    return list;
}

}  // namespace zova
