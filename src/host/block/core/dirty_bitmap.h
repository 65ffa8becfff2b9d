// Dirty bitmaps: which byte ranges of a node were written since some point, at a chosen granularity. The write
// path marks every enabled bitmap of the node; jobs, exports and the monitor read, clear and merge them.
//
// Each node's dirty-bitmap mutex guards its list and the bits and flags of its bitmaps; the `_locked` forms
// expect it held. Simple getters and walks of the list read without it.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/util/hbitmap.h"
#include "host/block/core/block.h"

namespace zova {

struct BlockDirtyBitmapOrStr;
struct BlockDirtyInfo;

constexpr size_t BDRV_BITMAP_MAX_NAME_SIZE = 1023;

enum BdrvDirtyBitmapCheck : unsigned {
    DIRTY_BITMAP_CHECK_BUSY = 1,
    DIRTY_BITMAP_CHECK_READONLY = 2,
    DIRTY_BITMAP_CHECK_INCONSISTENT = 4,
    DIRTY_BITMAP_CHECK_ALLOW_RO = DIRTY_BITMAP_CHECK_BUSY | DIRTY_BITMAP_CHECK_INCONSISTENT,
    DIRTY_BITMAP_CHECK_DEFAULT =
        DIRTY_BITMAP_CHECK_BUSY | DIRTY_BITMAP_CHECK_READONLY | DIRTY_BITMAP_CHECK_INCONSISTENT,
};

struct BdrvDirtyBitmap {
    BlockNode* bs = nullptr;
    std::unique_ptr<Hbitmap> bitmap;
    bool busy = false;  ///< An operation (a job, a migration) has it.
    /// Records the writes while this one is frozen.
    BdrvDirtyBitmap* successor = nullptr;
    std::optional<std::string> name;  ///< None for an anonymous bitmap.
    int64_t size = 0;
    bool disabled = false;
    int active_iterators = 0;
    bool readonly = false;
    bool persistent = false;
    bool inconsistent = false;  ///< Found in use in the image; only removal works.
    bool skip_store = false;
};

struct BdrvDirtyBitmapIter {
    HbitmapIter hbi;
    BdrvDirtyBitmap* bitmap;
};

BdrvDirtyBitmap* bdrv_create_dirty_bitmap(BlockNode* bs, uint32_t granularity, const char* name, Error** errp);
BdrvDirtyBitmap* bdrv_find_dirty_bitmap(BlockNode* bs, const char* name);
/// The bitmap `name` of the node or backend called `node`, and that node in `pbs`; null with an error.
BdrvDirtyBitmap* block_dirty_bitmap_lookup(const char* node, const char* name, BlockNode** pbs, Error** errp);
void bdrv_release_dirty_bitmap(BdrvDirtyBitmap* bitmap);
void bdrv_release_dirty_bitmap_locked(BdrvDirtyBitmap* bitmap);
/// At close: the named bitmaps go; anonymous ones belong to their users.
void bdrv_release_named_dirty_bitmaps(BlockNode* bs);
BdrvDirtyBitmap* bdrv_dirty_bitmap_first(BlockNode* bs);
BdrvDirtyBitmap* bdrv_dirty_bitmap_next(BdrvDirtyBitmap* bitmap);
/// The cluster size, clamped and made a power of two, or 64 KiB.
uint32_t bdrv_get_default_bitmap_granularity(BlockNode* bs);

int bdrv_dirty_bitmap_create_successor(BdrvDirtyBitmap* bitmap, Error** errp);
void bdrv_dirty_bitmap_enable_successor(BdrvDirtyBitmap* bitmap);
/// The job succeeded: the successor takes the bitmap's place.
BdrvDirtyBitmap* bdrv_dirty_bitmap_abdicate(BdrvDirtyBitmap* bitmap, Error** errp);
/// The job failed: the successor's writes go back into the bitmap.
BdrvDirtyBitmap* bdrv_reclaim_dirty_bitmap(BdrvDirtyBitmap* parent, Error** errp);
BdrvDirtyBitmap* bdrv_reclaim_dirty_bitmap_locked(BdrvDirtyBitmap* parent, Error** errp);

void bdrv_dirty_bitmap_set_busy(BdrvDirtyBitmap* bitmap, bool busy);
void bdrv_dirty_bitmap_set_readonly(BdrvDirtyBitmap* bitmap, bool value);
void bdrv_dirty_bitmap_set_persistence(BdrvDirtyBitmap* bitmap, bool persistent);
void bdrv_dirty_bitmap_skip_store(BdrvDirtyBitmap* bitmap, bool skip);
void bdrv_dirty_bitmap_set_inconsistent(BdrvDirtyBitmap* bitmap);
void bdrv_disable_dirty_bitmap(BdrvDirtyBitmap* bitmap);
void bdrv_enable_dirty_bitmap(BdrvDirtyBitmap* bitmap);
void bdrv_enable_dirty_bitmap_locked(BdrvDirtyBitmap* bitmap);
const char* bdrv_dirty_bitmap_name(const BdrvDirtyBitmap* bitmap);
int64_t bdrv_dirty_bitmap_size(const BdrvDirtyBitmap* bitmap);
uint32_t bdrv_dirty_bitmap_granularity(const BdrvDirtyBitmap* bitmap);
bool bdrv_dirty_bitmap_enabled(const BdrvDirtyBitmap* bitmap);
bool bdrv_dirty_bitmap_has_successor(const BdrvDirtyBitmap* bitmap);
bool bdrv_dirty_bitmap_readonly(const BdrvDirtyBitmap* bitmap);
bool bdrv_dirty_bitmap_inconsistent(const BdrvDirtyBitmap* bitmap);
bool bdrv_dirty_bitmap_get_persistence(const BdrvDirtyBitmap* bitmap);
/// Whether it records writes, itself or through its successor.
bool bdrv_dirty_bitmap_recording(const BdrvDirtyBitmap* bitmap);
int64_t bdrv_get_dirty_count(const BdrvDirtyBitmap* bitmap);
bool bdrv_any_readonly_bitmap(BlockNode* bs);
bool bdrv_has_named_bitmaps(BlockNode* bs);
bool bdrv_has_dirty_bitmaps(const BlockNode* bs);
/// Any of busy, read-only and inconsistent that `flags` asks about: -1 with an error.
int bdrv_dirty_bitmap_check(const BdrvDirtyBitmap* bitmap, unsigned flags, Error** errp);
/// Whether some bitmap of the node is busy, frozen or walked: the node must not change size then.
bool bdrv_dirty_bitmaps_block_resize(BlockNode* bs, Error** errp);

/// Marks the range in every enabled bitmap of the node. Any thread.
void bdrv_set_dirty(BlockNode* bs, int64_t offset, int64_t bytes);
void bdrv_set_dirty_bitmap(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes);
void bdrv_set_dirty_bitmap_locked(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes);
void bdrv_reset_dirty_bitmap_locked(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes);
/// With `backup` the old bits go to the caller, for bdrv_restore_dirty_bitmap.
void bdrv_clear_dirty_bitmap(BdrvDirtyBitmap* bitmap, std::unique_ptr<Hbitmap>* backup);
void bdrv_restore_dirty_bitmap(BdrvDirtyBitmap* bitmap, std::unique_ptr<Hbitmap> backup);
bool bdrv_dirty_bitmap_get(BdrvDirtyBitmap* bitmap, int64_t offset);
bool bdrv_dirty_bitmap_get_locked(BdrvDirtyBitmap* bitmap, int64_t offset);
int64_t bdrv_dirty_bitmap_next_dirty(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes);
int64_t bdrv_dirty_bitmap_next_zero(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes);
bool bdrv_dirty_bitmap_next_dirty_area(BdrvDirtyBitmap* bitmap, int64_t start, int64_t end, int64_t max_dirty_count,
                                       int64_t* dirty_start, int64_t* dirty_count);
bool bdrv_dirty_bitmap_status(BdrvDirtyBitmap* bitmap, int64_t offset, int64_t bytes, int64_t* count);
/// The node's new size, for each of its bitmaps. A bitmap in use (busy, frozen or iterated) may only grow.
void bdrv_dirty_bitmap_truncate(BlockNode* bs, int64_t bytes);
std::optional<std::string> bdrv_dirty_bitmap_sha256(const BdrvDirtyBitmap* bitmap, Error** errp);

std::unique_ptr<BdrvDirtyBitmapIter> bdrv_dirty_iter_new(BdrvDirtyBitmap* bitmap);
int64_t bdrv_dirty_iter_next(BdrvDirtyBitmapIter* iter);
void bdrv_dirty_iter_seek(BdrvDirtyBitmapIter* iter, int64_t offset);
void bdrv_dirty_iter_free(std::unique_ptr<BdrvDirtyBitmapIter> iter);

uint64_t bdrv_dirty_bitmap_serialization_size(const BdrvDirtyBitmap* bitmap, uint64_t offset, uint64_t bytes);
uint64_t bdrv_dirty_bitmap_serialization_align(const BdrvDirtyBitmap* bitmap);
uint64_t bdrv_dirty_bitmap_serialization_coverage(int serialized_chunk_size, const BdrvDirtyBitmap* bitmap);
void bdrv_dirty_bitmap_serialize_part(const BdrvDirtyBitmap* bitmap, std::span<uint8_t> buf, uint64_t offset,
                                      uint64_t bytes);
void bdrv_dirty_bitmap_deserialize_part(BdrvDirtyBitmap* bitmap, std::span<const uint8_t> buf, uint64_t offset,
                                        uint64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_zeroes(BdrvDirtyBitmap* bitmap, uint64_t offset, uint64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_ones(BdrvDirtyBitmap* bitmap, uint64_t offset, uint64_t bytes, bool finish);
void bdrv_dirty_bitmap_deserialize_finish(BdrvDirtyBitmap* bitmap);

/// dest |= src; with `backup` the old bits of `dest` go to the caller.
bool bdrv_merge_dirty_bitmap(BdrvDirtyBitmap* dest, const BdrvDirtyBitmap* src, std::unique_ptr<Hbitmap>* backup,
                             Error** errp);
void bdrv_dirty_bitmap_merge_internal(BdrvDirtyBitmap* dest, const BdrvDirtyBitmap* src,
                                      std::unique_ptr<Hbitmap>* backup, bool lock);

bool bdrv_supports_persistent_dirty_bitmap(BlockNode* bs);
bool bdrv_co_can_store_new_dirty_bitmap(BlockNode* bs, const char* name, uint32_t granularity, Error** errp);
bool bdrv_can_store_new_dirty_bitmap(BlockNode* bs, const char* name, uint32_t granularity, Error** errp);
int bdrv_remove_persistent_dirty_bitmap(BlockNode* bs, const char* name, Error** errp);

/// Looks the bitmap up and takes it off its node, releasing it with `release`; null with an error.
BdrvDirtyBitmap* block_dirty_bitmap_remove(const char* node, const char* name, bool release, BlockNode** pbs,
                                           Error** errp);
/// Merges the sources into the target bitmap, all or none; with `backup` the old bits go to the caller.
BdrvDirtyBitmap* block_dirty_bitmap_merge(const char* node, const char* target,
                                          const std::vector<BlockDirtyBitmapOrStr>& bitmaps,
                                          std::unique_ptr<Hbitmap>* backup, Error** errp);

/// Every bitmap of the node, newest first.
std::vector<BlockDirtyInfo> bdrv_query_dirty_bitmaps(BlockNode* bs);

}  // namespace zova
