// Dirty bitmaps: writes mark them, jobs freeze them with a successor, merges and resizes check their state.

#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"
#include "schema/block_core.h"
#include "schema/block_create.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

class BlockBitmapTest : public MainLoopTest {
protected:
    BlockBitmapTest() {
        disk_.data.resize(1 << 20);
        mem_disk_current = &disk_;
        BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
        blk_ = blk_new_with_bs(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_RESIZE, BLK_PERM_ALL,
                               &error_abort);
        bdrv_unref(bs);
        bs_ = blk_root_bs(blk_);
    }
    ~BlockBitmapTest() override { blk_unref(blk_); }

    MemDisk disk_;
    BlockBackend* blk_;
    BlockNode* bs_;
};

TEST_F(BlockBitmapTest, WritesMarkEnabledBitmapsAndSuccessorsTakeOverWhileFrozen) {
    BdrvDirtyBitmap* bm = bdrv_create_dirty_bitmap(bs_, 4096, "b0", &error_abort);
    BdrvDirtyBitmap* off = bdrv_create_dirty_bitmap(bs_, 512, "off", &error_abort);
    bdrv_disable_dirty_bitmap(off);
    uint8_t buf[100] = {1};
    ASSERT_EQ(blk_pwrite(blk_, 4000, sizeof(buf), buf, 0), 0);
    // The write covers the end of the first granule and the start of the second.
    EXPECT_EQ(bdrv_get_dirty_count(bm), 8192);
    EXPECT_EQ(bdrv_get_dirty_count(off), 0);
    LocalError err;
    EXPECT_EQ(bdrv_create_dirty_bitmap(bs_, 4096, "b0", err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Bitmap already exists: b0");
    err.reset();
    EXPECT_EQ(bdrv_create_dirty_bitmap(bs_, 4096, std::string(1024, 'x').c_str(), err.out()), nullptr);
    EXPECT_EQ(err.message(), "Bitmap name too long: " + std::string(1024, 'x'));

    // Frozen: the parent keeps its bits, the successor records; reclaiming gives both.
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bm, &error_abort), 0);
    EXPECT_TRUE(bdrv_dirty_bitmap_recording(bm));
    ASSERT_EQ(blk_pwrite_zeroes(blk_, 65536, 512, 0), 0);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 8192);
    // Neither resize nor revert while a job holds the bitmap.
    err.reset();
    EXPECT_EQ(blk_truncate(blk_, 2 << 20, false, PreallocMode::PREALLOC_MODE_OFF, 0, err.out()), -EBUSY);
    EXPECT_NE(strstr(err.message(), "is currently in use by another operation"), nullptr);
    EXPECT_EQ(bdrv_reclaim_dirty_bitmap(bm, &error_abort), bm);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 12288);
    EXPECT_TRUE(bdrv_dirty_bitmap_enabled(bm));

    // Abdicating: the successor takes the name and holds only what came after the freeze.
    ASSERT_EQ(bdrv_dirty_bitmap_create_successor(bm, &error_abort), 0);
    ASSERT_EQ(blk_pwrite(blk_, 200000, 10, buf, 0), 0);
    BdrvDirtyBitmap* after = bdrv_dirty_bitmap_abdicate(bm, &error_abort);
    EXPECT_EQ(bdrv_find_dirty_bitmap(bs_, "b0"), after);
    EXPECT_EQ(bdrv_get_dirty_count(after), 4096);
    EXPECT_EQ(bs_->dirty_bitmaps.size(), 2u);
}

TEST_F(BlockBitmapTest, MergesCheckSizesAndStateAndCanBeUndone) {
    BdrvDirtyBitmap* a = bdrv_create_dirty_bitmap(bs_, 512, "a", &error_abort);
    BdrvDirtyBitmap* b = bdrv_create_dirty_bitmap(bs_, 65536, "b", &error_abort);
    bdrv_set_dirty_bitmap(b, 0, 1);
    std::unique_ptr<Hbitmap> backup;
    ASSERT_TRUE(bdrv_merge_dirty_bitmap(a, b, &backup, &error_abort));
    EXPECT_EQ(bdrv_get_dirty_count(a), 65536);
    bdrv_restore_dirty_bitmap(a, std::move(backup));
    EXPECT_EQ(bdrv_get_dirty_count(a), 0);
    bdrv_dirty_bitmap_set_busy(b, true);
    LocalError err;
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(a, b, nullptr, err.out()));
    EXPECT_STREQ(err.message(), "Bitmap 'b' is currently in use by another operation and cannot be used");
    bdrv_dirty_bitmap_set_busy(b, false);
    // Bitmaps of another node's size do not merge.
    MemDisk other;
    other.data.resize(4096);
    mem_disk_current = &other;
    BlockNode* small = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    BdrvDirtyBitmap* c = bdrv_create_dirty_bitmap(small, 512, nullptr, &error_abort);
    err.reset();
    EXPECT_FALSE(bdrv_merge_dirty_bitmap(a, c, nullptr, err.out()));
    EXPECT_STREQ(err.message(), "Bitmaps are of different sizes (destination size is 1048576, source size is 4096) "
                                "and can't be merged");
    bdrv_release_dirty_bitmap(c);
    bdrv_unref(small);
    // Without cluster information the default is 64 KiB.
    EXPECT_EQ(bdrv_get_default_bitmap_granularity(bs_), 65536u);
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

TEST_F(BlockBitmapTest, WriteThresholdFiresOnceWhenAWriteReachesPastIt) {
    std::vector<uint8_t> buf(4096, 7);
    bdrv_set_write_threshold(bs_, 1048576 - 4096);
    // Ending exactly at the threshold does not cross it.
    ASSERT_EQ(blk_pwrite(blk_, 1048576 - 8192, 4096, buf.data(), 0), 0);
    EXPECT_EQ(bdrv_get_write_threshold(bs_), 1048576u - 4096);
    ASSERT_EQ(blk_pdiscard(blk_, 1048576 - 4096, 4096), 0);
    EXPECT_EQ(bdrv_get_write_threshold(bs_), 0u);
    LocalError err;
    zmp_block_set_write_threshold("nope", 5, err.out());
    EXPECT_STREQ(err.message(), "Device 'nope' not found");
}

/// A node cannot change its size while one of its bitmaps is held; once it is let go, it can.
TEST_F(BlockBitmapTest, ResizingWaitsForBitmapsInUse) {
    BlockDriver resizable = mem_disk_driver;
    resizable.bdrv_co_truncate = [](BlockNode* bs, int64_t offset, bool, PreallocMode, BdrvReqFlags, Error**) {
        mem_disk_of(bs)->data.resize(static_cast<size_t>(offset));
        return 0;
    };
    BlockNode* bs = bdrv_new_open_driver(&resizable, nullptr, BDRV_O_RDWR, &error_abort);
    BlockBackend* blk = blk_new_with_bs(bs, BLK_PERM_RESIZE, BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    BdrvDirtyBitmap* held = bdrv_create_dirty_bitmap(bs, 4096, "held", &error_abort);
    bdrv_dirty_bitmap_set_busy(held, true);
    LocalError err;
    EXPECT_LT(blk_truncate(blk, 1 << 19, true, PreallocMode::PREALLOC_MODE_OFF, 0, err.out()), 0);
    EXPECT_STREQ(err.message(), "Bitmap 'held' is currently in use by another operation and cannot be resized");
    EXPECT_EQ(bdrv_getlength(bs), 1 << 20);
    bdrv_dirty_bitmap_set_busy(held, false);
    EXPECT_EQ(blk_truncate(blk, 1 << 19, true, PreallocMode::PREALLOC_MODE_OFF, 0, &error_abort), 0);
    EXPECT_EQ(bdrv_dirty_bitmap_size(held), 1 << 19);
    bdrv_release_dirty_bitmap(held);
    blk_unref(blk);
}

/// A memory disk that, like a host file, grows when written past its end, unless its writes fail.
BlockDriver growing_disk_driver() {
    BlockDriver growing = mem_disk_driver;
    growing.bdrv_co_pwritev = [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
        MemDisk* d = mem_disk_of(bs);
        if (d->fail_writes) {
            return -ENOSPC;
        }
        d->data.resize(std::max(d->data.size(), static_cast<size_t>(offset + bytes)));
        zova_iovec_copy_to_buf(ziov, 0, d->data.data() + offset, static_cast<size_t>(bytes));
        return 0;
    };
    return growing;
}

/// A write past the end grows the node and its bitmaps also while someone holds them: an export of a bitmap of a
/// format's file node, a migration or a job, while the format allocates behind the file's end.
TEST_F(BlockBitmapTest, WritesPastTheEndGrowBitmapsInUse) {
    const BlockDriver growing = growing_disk_driver();
    enum class Hold { Busy, Frozen, Iterated };
    for (const Hold hold : {Hold::Busy, Hold::Frozen, Hold::Iterated}) {
        SCOPED_TRACE(static_cast<int>(hold));
        MemDisk disk;
        disk.data.resize(1 << 20);
        mem_disk_current = &disk;
        BlockNode* bs = bdrv_new_open_driver(&growing, nullptr, BDRV_O_RDWR, &error_abort);
        BlockBackend* blk = blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort);
        bdrv_unref(bs);
        blk_set_allow_write_beyond_eof(blk, true);
        BdrvDirtyBitmap* held = bdrv_create_dirty_bitmap(bs, 65536, "held", &error_abort);
        std::unique_ptr<BdrvDirtyBitmapIter> iter;
        switch (hold) {
        case Hold::Busy: bdrv_dirty_bitmap_set_busy(held, true); break;
        case Hold::Frozen: ASSERT_EQ(bdrv_dirty_bitmap_create_successor(held, &error_abort), 0); break;
        case Hold::Iterated: iter = bdrv_dirty_iter_new(held); break;
        }
        std::vector<uint8_t> buf(65536, 3);
        ASSERT_EQ(blk_pwrite(blk, 1 << 20, 65536, buf.data(), 0), 0);
        EXPECT_EQ(bdrv_getlength(bs), (1 << 20) + 65536);
        EXPECT_EQ(bdrv_dirty_bitmap_size(held), (1 << 20) + 65536);
        if (hold == Hold::Frozen) {
            // The frozen bitmap keeps its bits; its successor grew with it and recorded the write.
            EXPECT_EQ(bdrv_get_dirty_count(held), 0);
            EXPECT_EQ(bdrv_reclaim_dirty_bitmap(held, &error_abort), held);
        } else if (hold == Hold::Iterated) {
            // The walk reaches into the grown part.
            bdrv_dirty_iter_seek(iter.get(), 0);
            EXPECT_EQ(bdrv_dirty_iter_next(iter.get()), 1 << 20);
            bdrv_dirty_iter_free(std::move(iter));
        } else {
            bdrv_dirty_bitmap_set_busy(held, false);
        }
        EXPECT_EQ(bdrv_get_dirty_count(held), 65536);
        bdrv_release_dirty_bitmap(held);
        blk_unref(blk);
    }
}

/// A failed write past the end leaves the node's length, and marks only the part of the range within the node.
TEST_F(BlockBitmapTest, AFailedWritePastTheEndMarksOnlyWhatLiesWithinTheNode) {
    const BlockDriver growing = growing_disk_driver();
    MemDisk disk;
    disk.data.resize(1 << 20);
    disk.fail_writes = true;
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&growing, nullptr, BDRV_O_RDWR, &error_abort);
    BlockBackend* blk = blk_new_with_bs(bs, BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort);
    bdrv_unref(bs);
    blk_set_allow_write_beyond_eof(blk, true);
    BdrvDirtyBitmap* bm = bdrv_create_dirty_bitmap(bs, 65536, "b", &error_abort);
    std::vector<uint8_t> buf(131072, 3);
    EXPECT_EQ(blk_pwrite(blk, 2 << 20, 65536, buf.data(), 0), -ENOSPC);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 0);
    EXPECT_EQ(blk_pwrite(blk, (1 << 20) - 4096, 131072, buf.data(), 0), -ENOSPC);
    EXPECT_EQ(bdrv_get_dirty_count(bm), 65536);
    EXPECT_EQ(bdrv_dirty_bitmap_next_dirty(bm, 0, 1 << 20), (1 << 20) - 65536);
    EXPECT_EQ(bdrv_getlength(bs), 1 << 20);
    EXPECT_EQ(bdrv_dirty_bitmap_size(bm), 1 << 20);
    bdrv_release_dirty_bitmap(bm);
    blk_unref(blk);
}

/// A node of exabytes takes only bitmaps whose granules the bit store has room for.
TEST_F(BlockBitmapTest, AHugeNodeRefusesBitmapsTooFineForIt) {
    BlockDriver huge = mem_disk_driver;
    huge.bdrv_getlength = [](BlockNode*) { return int64_t{1} << 62; };
    BlockNode* bs = bdrv_new_open_driver(&huge, nullptr, BDRV_O_RDWR, &error_abort);
    for (const uint32_t granularity : {512u, 65536u, 1u << 20}) {
        LocalError err;
        EXPECT_EQ(bdrv_create_dirty_bitmap(bs, granularity, "fine", err.out()), nullptr);
        EXPECT_EQ(err.message(), "Granularity " + std::to_string(granularity) +
                                     " is too fine for a node of 4611686018427387904 bytes");
    }
    EXPECT_TRUE(bs->dirty_bitmaps.empty());
    bdrv_unref(bs);
}

/// The default granularity follows the cluster size, but creation takes only powers of two.
TEST_F(BlockBitmapTest, DefaultGranularityIsAPowerOfTwo) {
    static uint32_t cluster;
    BlockDriver clustered = mem_disk_driver;
    clustered.bdrv_get_info = [](BlockNode*, BlockDriverInfo* bdi) {
        bdi->cluster_size = static_cast<int>(cluster);
        return 0;
    };
    for (const auto& [size, granularity] :
         {std::pair{24576u, 32768u}, {65536u, 65536u}, {1024u, 4096u}, {3u << 20, 65536u}}) {
        cluster = size;
        BlockNode* bs = bdrv_new_open_driver(&clustered, nullptr, BDRV_O_RDWR, &error_abort);
        EXPECT_EQ(bdrv_get_default_bitmap_granularity(bs), granularity) << size;
        BdrvDirtyBitmap* bm =
            bdrv_create_dirty_bitmap(bs, bdrv_get_default_bitmap_granularity(bs), nullptr, &error_abort);
        bdrv_release_dirty_bitmap(bm);
        bdrv_unref(bs);
    }
}

}  // namespace
}  // namespace zova
