// The writable image formats against a plain model of the disk: random writes of random sizes at random
// offsets, read back whole, again after the image is closed and opened anew, and checked clean.

#include <random>

#include "base/util/units.h"
#include "tests/unit/host/block/image_format_fixture.h"

namespace zova {
namespace {

using ImageFormatModelTest = ImageFormatTest;

// Each write goes to the image and to a byte vector of the disk's size, which is then the expected
// content of any read. Reading back through the open node checks the driver's view in memory;
// reading after the reopen checks that data and metadata both reached the file.
TEST_F(ImageFormatModelTest, RandomWritesAgreeWithModel) {
    // The formats that take whole sectors get them, padded around the unaligned requests.
    const struct {
        const char* format;
        const char* options;
        int64_t size;
        uint32_t request_alignment;
    } layouts[] = {
        {"vdi", "size=6M", 6 * MiB, 1},
        {"vdi", "size=6M,static=on", 6 * MiB, 1},
        {"vpc", "size=6M,force_size=on", 6 * MiB, 1},
        {"vpc", "size=6M,force_size=on,subformat=fixed", 6 * MiB, 1},
        {"vhdx", "size=6M,block_size=1M", 6 * MiB, 512},
        {"vhdx", "size=6M,block_size=1M,block_state_zero=off", 6 * MiB, 512},
        {"zcow", "size=6M", 6 * MiB, 512},
        {"parallels", "size=6M,cluster_size=64K", 6 * MiB, 512},
        {"zed", "size=6M,cluster_size=65536", 6 * MiB, 512},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(std::string(layout.format) + " " + layout.options);
        // Without a message pointer create() itself expects success, so its result needs no check
        // here.
        create(layout.format, layout.options);
        // The seed comes from the option text alone, so a failing layout meets the same writes
        // again on the next run, provided std::hash gives the same value.
        std::mt19937 rng(uint32_t(std::hash<std::string>{}(layout.options)));
        std::vector<uint8_t> model(size_t(layout.size), 0);
        BlockNode* bs = open(layout.format);
        BlockBackend* blk = backend(bs);
        EXPECT_EQ(bs->bl.request_alignment, layout.request_alignment);
        for (int i = 0; i < 60; i++) {
            // Every fourth request may reach 3 MiB and so span many blocks; the others stay within
            // 20000 bytes. The added 1 rules out an empty write.
            const int64_t bytes = 1 + int64_t(rng() % (i % 4 == 0 ? 3 * MiB : 20000));
            // The + 1 lets a write end exactly at the end of the disk: with 2 MiB of data on 6
            // MiB, offsets from 0 to 4 MiB inclusive can come up.
            const int64_t offset = int64_t(rng() % uint64_t(layout.size - bytes + 1));
            std::vector<uint8_t> data(static_cast<size_t>(bytes));
            for (uint8_t& x : data) {
                x = uint8_t(rng());
            }
            write(blk, offset, data);
            std::copy(data.begin(), data.end(), model.begin() + offset);
            // True for i = 14, 29, 44 and 59, so the last comparison comes after the final write.
            if (i % 15 == 14) {
                EXPECT_EQ(read(blk, 0, layout.size), model);
            }
        }
        // The backend and the open each hold a reference to the node. Both must go before the
        // image is opened again, or the new node would work beside the old one.
        blk_unref(blk);
        bdrv_unref(bs);

        // Flags of 0 open the image read-only, and backend() then leaves out the write permission.
        bs = open(layout.format, 0);
        blk = backend(bs);
        EXPECT_EQ(read(blk, 0, layout.size), model);
        if (bs->drv->bdrv_co_check) {
            const BdrvCheckResult res = check(bs);
            EXPECT_EQ(res.corruptions, 0);
        }
        blk_unref(blk);
        bdrv_unref(bs);
    }
}

TEST_F(ImageFormatModelTest, DamagedImagesOfEveryFormatFailCleanly) {
    // Each mutation changes a few bytes of a valid image, mostly in its first structures. Opening may fail
    // with an error; an image that opens must take reads, writes and the check, and close, without a crash.
    const struct {
        const char* format;
        const char* options;
    } layouts[] = {
        {"vdi", "size=4M"},
        {"vpc", "size=4M,force_size=on"},
        {"vhdx", "size=4M,block_size=1M"},
        {"zcow", "size=4M"},
        {"parallels", "size=4M,cluster_size=64K"},
        {"vmdk", "size=4M"},
        {"vmdk", "size=4M,subformat=streamOptimized"},
        {"zed", "size=4M,cluster_size=4096,table_size=1"},
        {"zcow2", "size=4M,cluster_size=4096"},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(std::string(layout.format) + " " + layout.options);
        create(layout.format, layout.options);
        {
            BlockNode* bs = open(layout.format);
            BlockBackend* blk = backend(bs);
            // Data at the start and at 3 MiB gives the image allocated blocks and filled tables,
            // so that the damage has something to hit.
            write(blk, 0, std::vector<uint8_t>(128 * KiB, 0x5a));
            write(blk, 3 * MiB, std::vector<uint8_t>(64 * KiB, 0xa5));
            blk_unref(blk);
            bdrv_unref(bs);
        }
        // Taken after the close, when the metadata is in the file. Every round starts from this
        // copy, so damage never adds up.
        const std::vector<uint8_t> good = file_bytes();
        std::mt19937 rng(uint32_t(std::hash<std::string>{}(std::string(layout.format) + layout.options)));
        for (int i = 0; i < 120; i++) {
            std::vector<uint8_t> b = good;
            // Two rounds in three hit the first 4 KiB, every third one anywhere in the first 256
            // KiB, or less if the file is shorter.
            const size_t span = std::min<size_t>(b.size(), i % 3 ? 4096 : 256 * KiB);
            const size_t at = size_t(rng() % span) & ~size_t(3);
            static constexpr uint32_t values[] = {0, 1, 0x7fffffff, 0xffffffff, 0x80000000, 0x200};
            // Odd rounds store values at the edges of signed and unsigned ranges, which tend to
            // upset size arithmetic; even rounds store random ones.
            const uint32_t value = i % 2 ? values[rng() % 6] : uint32_t(rng());
            // The offset is a multiple of 4 but the file's length may not be: at 70000 in a file
            // of 70002 bytes only 2 bytes are stored.
            store_le_sized(b.data() + at, std::min<size_t>(4, b.size() - at), value);
            if (i % 10 == 9) {
                b.resize(size_t(rng() % b.size()));
            }
            set_file_bytes(b);
            SCOPED_TRACE(i);
            // The read-only pass opens the same file without restoring it, so it also meets
            // whatever the writing pass changed.
            for (const int flags : {BDRV_O_RDWR, 0}) {
                LocalError err;
                BlockNode* bs = open(layout.format, flags, err.out());
                if (!bs) {
                    EXPECT_TRUE(err);
                    continue;
                }
                const uint64_t perm = BLK_PERM_CONSISTENT_READ | (flags ? BLK_PERM_WRITE : 0);
                BlockBackend* blk = blk_new_with_bs(bs, perm, BLK_PERM_ALL, &error_abort);
                std::vector<uint8_t> buf(64 * KiB);
                const int64_t length = blk_getlength(blk);
                // The results of the requests are dropped on purpose, since an I/O error is a fair
                // answer from a damaged image.
                blk_pread(blk, 0, int64_t(buf.size()), buf.data(), 0);
                // A damaged header can yield a tiny length or an error. The signed comparison
                // keeps the modulo below from dividing by zero or by a huge converted negative.
                if (length > int64_t(buf.size())) {
                    blk_pread(blk, int64_t(rng() % uint64_t(length - int64_t(buf.size()))) & ~int64_t(511),
                              int64_t(buf.size()), buf.data(), 0);
                }
                // More than 8 KiB is asked for so that the random offset stays below length - 8192
                // and the 4 KiB write fits on the disk.
                if (flags && length > 8192) {
                    blk_pwrite(blk, int64_t(rng() % uint64_t(length - 8192)) & ~int64_t(511), 4096, buf.data(), 0);
                    blk_pwrite_zeroes(blk, 0, 4096, 0);
                }
                if (bs->drv && bs->drv->bdrv_co_check) {
                    BdrvCheckResult res;
                    bdrv_check(bs, &res, BdrvCheckMode(0));
                }
                blk_unref(blk);
                bdrv_unref(bs);
            }
        }
    }
}

}  // namespace
}  // namespace zova
