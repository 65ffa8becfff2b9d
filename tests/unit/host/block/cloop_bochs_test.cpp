// The read-only formats: cloop images made by the host's create_compressed_fs and damaged copies of them, and
// Bochs growing images laid out here from the format's description.

#include <cstdlib>

#include "base/util/units.h"
#include "tests/unit/host/block/image_format_fixture.h"

namespace zova {
namespace {

class CloopTest : public ImageFormatTest {
protected:
    std::vector<uint8_t> disk;

    /// An image of `blocks` blocks of 64 KiB from the host's tool, over data that differs in every sector.
    void make(int blocks) {
        disk.resize(size_t(blocks) * 64 * KiB);
        for (size_t i = 0; i < disk.size(); i++) {
            disk[i] = uint8_t((i / 512) * 7 + i % 13);
        }
        set_file_bytes(disk, dir + "/input");
        const std::string command =
            "create_compressed_fs -q -t 1 -B 65536 " + dir + "/input " + image + " > " + dir + "/log 2>&1";
        ASSERT_EQ(system(command.c_str()), 0);
    }
};

TEST_F(CloopTest, ImagesOfTheHostToolReadBackSectorBySector) {
    make(3);
    // Read-only by nature: a writable open fails unless it may fall back.
    EXPECT_NE(open_error("cloop", BDRV_O_RDWR).find("read-only"), std::string::npos);
    BlockNode* bs = open(nullptr, BDRV_O_RDWR | BDRV_O_AUTO_RDONLY);
    EXPECT_STREQ(bs->drv->format_name, "cloop");
    EXPECT_TRUE(bdrv_is_read_only(bs));
    EXPECT_EQ(bs->total_sectors, 384);
    BlockBackend* blk = backend(bs);
    const std::vector<uint8_t> sector130 = read(blk, 130 * 512, 512);
    EXPECT_TRUE(std::equal(sector130.begin(), sector130.end(), disk.begin() + 130 * 512));
    EXPECT_EQ(read(blk, 0, int64_t(disk.size())), disk);
    // Unaligned reads go through the block layer's alignment.
    const std::vector<uint8_t> odd = read(blk, 65536 - 100, 300);
    EXPECT_TRUE(std::equal(odd.begin(), odd.end(), disk.begin() + 65536 - 100));
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(CloopTest, DamagedImagesAreRefusedOrFailTheirReads) {
    make(3);
    const std::vector<uint8_t> good = file_bytes();
    const struct {
        size_t offset;
        uint64_t value;
        unsigned size;
        const char* message;
    } cases[] = {
        {128, 1000, 4, "block_size 1000 must be a multiple of 512"},
        {128, 0, 4, "block_size cannot be zero"},
        {128, 128 * MiB, 4, "block_size 134217728 must be 64 MB or less"},
        {132, 536870912, 4, "n_blocks 536870912 must be 536870911 or less"},
        {132, 100000000, 4, "image requires too many offsets, try increasing block size"},
        {136 + 16, 10, 8, "offsets not monotonically increasing at index 2, image file is corrupt"},
        {136 + 24, uint64_t(1) << 40, 8, "invalid compressed block size at index 3, image file is corrupt"},
    };
    for (const auto& c : cases) {
        set_file_bytes(good);
        poke(c.offset, c.value, c.size, true);
        EXPECT_EQ(open_error("cloop", 0), c.message);
    }
    // An offsets table that would end past the end of the file (400 MB of it) fails as its read does, before it
    // is allocated and read.
    set_file_bytes(good);
    poke(132, 50000000, 4, true);
    EXPECT_EQ(open_error("cloop", 0), "Could not open '" + image + "': Input/output error");

    // An empty block opens, but cannot be read; the blocks around it still can.
    std::vector<uint8_t> b = good;
    const uint64_t second = be64_at(b, 136 + 8);
    store_be<uint64_t>(b.data() + 136 + 16, second);
    set_file_bytes(b);
    BlockNode* bs = open("cloop", 0);
    BlockBackend* blk = backend(bs);
    read(blk, 64 * KiB + 512, 512, -EIO);
    EXPECT_EQ(read(blk, 0, 512), std::vector<uint8_t>(disk.begin(), disk.begin() + 512));
    blk_unref(blk);
    bdrv_unref(bs);

    // A block cut short inflates to less than a block.
    b = good;
    store_be<uint64_t>(b.data() + 136 + 8, be64_at(b, 136) + 100);
    set_file_bytes(b);
    bs = open("cloop", 0);
    blk = backend(bs);
    read(blk, 0, 512, -EIO);
    blk_unref(blk);
    bdrv_unref(bs);
}

class BochsTest : public ImageFormatTest {
protected:
    /// A growing image of `sectors` sectors with 4 KiB extents; `slots` maps extents to slots and `present`
    /// lists the sectors whose bitmap bits are set, each holding its sector number in every byte.
    void make(uint32_t version, uint64_t sectors, uint32_t catalog, const std::vector<uint32_t>& slots,
              const std::vector<uint64_t>& present, const char* subtype = "Growing") {
        std::vector<uint8_t> b(512);
        strcpy(reinterpret_cast<char*>(b.data()), "Bochs Virtual HD Image");
        strcpy(reinterpret_cast<char*>(b.data() + 32), "Redolog");
        strcpy(reinterpret_cast<char*>(b.data() + 48), subtype);
        store_le<uint32_t>(b.data() + 64, version);
        store_le<uint32_t>(b.data() + 68, 512);
        store_le<uint32_t>(b.data() + 72, catalog);
        store_le<uint32_t>(b.data() + 76, 1);     // bitmap bytes: one block
        store_le<uint32_t>(b.data() + 80, 4096);  // extent bytes: 8 blocks
        store_le<uint64_t>(b.data() + (version == 0x10000 ? 84 : 88), sectors * 512);
        for (uint32_t i = 0; i < catalog; i++) {
            b.resize(512 + 4 * (i + 1));
            store_le<uint32_t>(b.data() + 512 + 4 * i, i < slots.size() ? slots[i] : 0xffffffff);
        }
        const size_t data = b.size();
        for (uint64_t s : present) {
            const size_t slot = data + 512 * slots[s / 8] * 9;
            b.resize(std::max(b.size(), slot + 9 * 512));
            b[slot + (s % 8) / 8] |= uint8_t(1 << (s % 8));
            memset(b.data() + slot + 512 * (1 + s % 8), int(s + 1), 512);
        }
        set_file_bytes(b);
    }
};

TEST_F(BochsTest, SectorsReadFromTheirSlotsOrAsZeros) {
    for (uint32_t version : {0x20000u, 0x10000u}) {
        // Extent 0 in slot 1, extent 2 in slot 0, extent 1 not allocated.
        make(version, 24, 3, {1, 0xffffffff, 0}, {0, 3, 17, 23});
        BlockNode* bs = open(nullptr, BDRV_O_AUTO_RDONLY | BDRV_O_RDWR);
        EXPECT_STREQ(bs->drv->format_name, "bochs");
        EXPECT_EQ(bs->total_sectors, 24) << version;
        BlockBackend* blk = backend(bs);
        const std::vector<uint8_t> all = read(blk, 0, 24 * 512);
        for (uint64_t s = 0; s < 24; s++) {
            const bool there = s == 0 || s == 3 || s == 17 || s == 23;
            EXPECT_EQ(std::count(all.begin() + s * 512, all.begin() + (s + 1) * 512, there ? uint8_t(s + 1) : 0), 512)
                << "sector " << s;
        }
        blk_unref(blk);
        bdrv_unref(bs);
    }
}

TEST_F(BochsTest, HeadersThatDoNotFitAreRefused) {
    make(0x20000, 10000, 1250, {}, {});
    bdrv_unref(open("bochs", 0));
    make(0x20000, 10000, 1249, {}, {});
    EXPECT_EQ(open_error("bochs", 0), "Catalog size is too small for this disk size");
    make(0x20000, 24, 3, {}, {}, "Undoable");
    EXPECT_EQ(open_error("bochs", 0), "Image not in Bochs format");
    const struct {
        size_t offset;
        uint32_t value;
        const char* message;
    } cases[] = {
        {64, 0x30000, "Image not in Bochs format"},          {72, 0x100001, "Catalog size is too large"},
        {80, 256, "Extent size must be at least 512"},       {80, 3072, "Extent size 3072 is not a power of two"},
        {80, 16 * MiB, "Extent size 16777216 is too large"},
    };
    for (const auto& c : cases) {
        make(0x20000, 24, 3, {}, {});
        poke(c.offset, c.value, 4);
        EXPECT_EQ(open_error("bochs", 0), c.message);
    }
}

}  // namespace
}  // namespace zova
