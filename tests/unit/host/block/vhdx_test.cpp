// The VHDX driver against its layout as read from the file's bytes: creation and the block size it picks,
// the choice of the current header, allocating writes journalled through the log, the replay of a log that
// a failed write left behind, and damaged images.

#include <functional>

#include "base/util/crc.h"
#include "base/util/units.h"
#include "schema/block_create.h"
#include "tests/unit/host/block/image_format_fixture.h"

namespace zova {
namespace {

constexpr size_t HEADER1 = 64 * KiB, HEADER2 = 128 * KiB, REGIONS = 192 * KiB;

/// CRC-32C of `size` bytes at `at`, with the four bytes at `field` taken as zero.
uint32_t crc_of(std::vector<uint8_t> b, size_t at, size_t size, size_t field) {
    memset(b.data() + field, 0, 4);
    return crc32c_update(0xffffffff, std::span<const uint8_t>(b.data() + at, size));
}

class VhdxTest : public ImageFormatTest {
protected:
    struct Layout {
        uint64_t bat_offset, bat_length, metadata_offset;
        uint32_t block_size;
        uint64_t virtual_size;
    };

    /// The regions and metadata values, read as a separate reader would.
    Layout layout(const std::vector<uint8_t>& b) {
        Layout l{};
        EXPECT_EQ(le32_at(b, REGIONS), 0x69676572u);
        EXPECT_EQ(le32_at(b, REGIONS + 4), crc_of(b, REGIONS, 64 * KiB, REGIONS + 4));
        EXPECT_EQ(le32_at(b, REGIONS + 8), 2u);
        EXPECT_EQ(memcmp(b.data() + REGIONS, b.data() + 256 * KiB, 64 * KiB), 0);
        const uint8_t bat_guid[] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                                    0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
        EXPECT_EQ(memcmp(b.data() + REGIONS + 16, bat_guid, 16), 0);
        l.bat_offset = le64_at(b, REGIONS + 32);
        l.bat_length = le32_at(b, REGIONS + 40);
        l.metadata_offset = le64_at(b, REGIONS + 48 + 16);
        EXPECT_EQ(memcmp(b.data() + l.metadata_offset, "metadata", 8), 0);
        EXPECT_EQ(le16_at(b, l.metadata_offset + 10), 5u);
        l.block_size = le32_at(b, l.metadata_offset + 64 * KiB);
        l.virtual_size = le64_at(b, l.metadata_offset + 64 * KiB + 8);
        EXPECT_EQ(le32_at(b, l.metadata_offset + 64 * KiB + 32), 512u);
        return l;
    }

    /// The current header's sequence number and log GUID, checking both copies.
    uint64_t header_sequence(const std::vector<uint8_t>& b, bool* log_empty) {
        uint64_t best = 0;
        *log_empty = true;
        for (size_t at : {HEADER1, HEADER2}) {
            EXPECT_EQ(le32_at(b, at), 0x64616568u);
            EXPECT_EQ(le32_at(b, at + 4), crc_of(b, at, 4096, at + 4));
            if (le64_at(b, at + 8) >= best) {
                best = le64_at(b, at + 8);
                *log_empty = std::all_of(b.begin() + at + 48, b.begin() + at + 64, [](uint8_t x) { return !x; });
            }
        }
        return best;
    }
};

TEST_F(VhdxTest, CreationPicksTheBlockSizeAndLaysOutTheRegions) {
    const struct {
        const char* options;
        uint32_t block_size;
    } cases[] = {
        {"size=1G", 8 * MiB},
        {"size=1073741825", 16 * MiB},
        {"size=100G", 16 * MiB},
        {"size=107374182401", 32 * MiB},
        {"size=32T", 32 * MiB},
        {"size=1G,block_size=1", MiB},
        {"size=1G,block_size=300M", 256 * MiB},
    };
    for (const auto& c : cases) {
        create("vhdx", c.options);
        const std::vector<uint8_t> b = file_bytes();
        EXPECT_EQ(memcmp(b.data(), "vhdxfile", 8), 0);
        EXPECT_EQ(memcmp(b.data() + 8,
                         "Z\0O\0V\0A\0 \0v\0"
                         "7\0.\0"
                         "2\0.\0"
                         "0\0",
                         22),
                  0);
        bool log_empty = false;
        const uint64_t seq = header_sequence(b, &log_empty);
        EXPECT_EQ(le64_at(b, HEADER2 + 8), le64_at(b, HEADER1 + 8) + 1);
        EXPECT_TRUE(log_empty);
        EXPECT_EQ(le64_at(b, HEADER1 + 72), uint64_t(MiB));  // log offset
        EXPECT_EQ(le32_at(b, HEADER1 + 68), uint32_t(MiB));  // log length
        const Layout l = layout(b);
        EXPECT_EQ(l.block_size, c.block_size) << c.options;
        EXPECT_EQ(l.bat_offset, 2 * MiB);
        EXPECT_EQ(l.metadata_offset, l.bat_offset + l.bat_length);
        // Every payload entry says "zero"; the sector-bitmap entries say nothing.
        EXPECT_EQ(le64_at(b, l.bat_offset) & 7, 2u) << c.options;

        BlockNode* bs = open(nullptr);
        EXPECT_STREQ(bs->drv->format_name, "vhdx");
        EXPECT_EQ(uint64_t(bs->total_sectors) * 512, l.virtual_size);
        BlockDriverInfo bdi;
        EXPECT_EQ(bdrv_get_info(bs, &bdi), 0);
        EXPECT_EQ(uint32_t(bdi.cluster_size), c.block_size);
        bdrv_unref(bs);
        // Opening for reading and closing write nothing.
        EXPECT_EQ(header_sequence(file_bytes(), &log_empty), seq);
    }
}

TEST_F(VhdxTest, AnEmptyDiskHasTheLargestTable) {
    create("vhdx", "size=0");
    const Layout l = layout(file_bytes());
    EXPECT_EQ(l.bat_length, 64 * MiB);  // 8388607 entries, rounded up to 1 MiB
    BlockNode* bs = open("vhdx");
    EXPECT_EQ(bs->total_sectors, 0);
    EXPECT_EQ(check(bs).corruptions, 0);
    bdrv_unref(bs);
}

TEST_F(VhdxTest, CreationRefusesBadSizes) {
    const struct {
        const char* options;
        const char* message;
    } cases[] = {
        {"size=65T", "Image size too large; max of 64TB"},
        {"size=1G,log_size=5G", "Log size must be smaller than 4 GB"},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_EQ(create("vhdx", c.options, &message), -EINVAL) << c.options;
        EXPECT_EQ(message, c.message);
    }
    const struct {
        uint64_t log_size, block_size;
        const char* message;
    } schema_cases[] = {
        {MiB + 1, 0, "Log size must be a multiple of 1 MB"},
        {MiB, 3 * MiB, "Block size must be a power of two"},
        {MiB, MiB / 2, "Block size must be a multiple of 1 MB"},
        {MiB, 512 * MiB, "Block size must not exceed 268435456"},
    };
    for (const auto& c : schema_cases) {
        BlockdevCreateOptions opts;
        opts.driver = BlockdevDriver::BLOCKDEV_DRIVER_VHDX;
        auto& vhdx = opts.u.emplace<BlockdevCreateOptionsVhdx>();
        vhdx.size = GiB;
        vhdx.log_size = c.log_size;
        if (c.block_size) {
            vhdx.block_size = c.block_size;
        }
        std::string message;
        EXPECT_EQ(schema_create(opts, &message), -EINVAL);
        EXPECT_EQ(message, c.message);
    }
}

TEST_F(VhdxTest, WritesAllocateBlocksThroughTheLogAndReadBack) {
    for (const char* options : {"size=20M,block_size=1M", "size=20M,block_size=1M,block_state_zero=off",
                                "size=20M,block_size=1M,subformat=fixed,block_state_zero=off"}) {
        create("vhdx", options);
        const uint64_t seq = [&] {
            bool empty;
            return header_sequence(file_bytes(), &empty);
        }();
        BlockNode* bs = open("vhdx");
        BlockBackend* blk = backend(bs);
        std::vector<uint8_t> model(20 * MiB, 0);
        std::vector<uint8_t> data(10000);
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = uint8_t(i * 31 + 7);
        }
        for (int64_t offset : {int64_t(3 * MiB + 512), int64_t(MiB - 4096), int64_t(19 * MiB), int64_t(3 * MiB)}) {
            write(blk, offset, data);
            std::copy(data.begin(), data.end(), model.begin() + offset);
        }
        EXPECT_EQ(read(blk, 0, 20 * MiB), model) << options;
        EXPECT_EQ(check(bs).corruptions, 0);
        blk_unref(blk);
        bdrv_unref(bs);

        const std::vector<uint8_t> b = file_bytes();
        bool log_empty = false;
        // The first write renews the data GUID (two rotations); each allocation journals (two more for the
        // entry and two for emptying the log), which a fixed image never needs.
        EXPECT_EQ(header_sequence(b, &log_empty), seq + (strstr(options, "fixed") ? 2 : 2 + 4 * 4)) << options;
        EXPECT_TRUE(log_empty);
        const Layout l = layout(b);
        const uint64_t entry = le64_at(b, l.bat_offset + 3 * 8);
        EXPECT_EQ(entry & 7, 6u) << options;
        EXPECT_EQ(b[(entry & ~uint64_t(0xfffff)) + 512], data[0]);

        bs = open("vhdx", 0);
        blk = backend(bs);
        EXPECT_EQ(read(blk, 0, 20 * MiB), model) << options;
        blk_unref(blk);
        bdrv_unref(bs);
    }
}

TEST_F(VhdxTest, AWriteIntoAZeroBlockZeroesTheRestWithoutABufferOfTheBlocksSize) {
    // Blocks of 128 MiB that start in the zero state, on a disk that cannot zero the space a resize adds: the
    // block is zeroed around the data. The disk holds its 128 MiB in memory; the write must not add as much.
    create("vhdx", "size=256M,block_size=128M");
    GrowDisk disk;
    disk.data = file_bytes();
    const Layout l = layout(disk.data);
    ASSERT_EQ(le64_at(disk.data, l.bat_offset) & 7, 2u);
    grow_disk_current = &disk;
    BlockNode* gd = bdrv_new_open_driver(&grow_disk_driver, "vhdx-gd", BDRV_O_RDWR, &error_abort);
    BlockNode* bs = open_node(node_options(R"({"driver": "vhdx", "file": "vhdx-gd"})"), BDRV_O_RDWR, &error_abort);
    bdrv_unref(gd);
    BlockBackend* blk = backend(bs);
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 13 + 5);
    }
    EXPECT_LT(memory_growth_of([&] { write(blk, 64 * KiB, data); }), int64_t(192 * MiB));
    EXPECT_EQ(disk.zero_truncates, 1);
    std::vector<uint8_t> expect(MiB, 0);
    std::copy(data.begin(), data.end(), expect.begin() + 64 * KiB);
    EXPECT_EQ(read(blk, 0, MiB), expect);
    blk_unref(blk);
    bdrv_unref(bs);

    // The block in the file: the data, and zeros all around it.
    const uint64_t entry = le64_at(disk.data, l.bat_offset);
    ASSERT_EQ(entry & 7, 6u);
    const auto block = disk.data.begin() + long(entry & ~uint64_t(0xfffff));
    ASSERT_GE(disk.data.end() - block, long(128 * MiB));
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), block));
    EXPECT_TRUE(std::all_of(block + long(MiB), block + long(128 * MiB), [](uint8_t x) { return !x; }));
}

TEST_F(VhdxTest, ALogLeftByAFailedUpdateIsReplayedAtOpen) {
    create("vhdx", "size=8M,block_size=1M,block_state_zero=off");
    GrowDisk disk;
    disk.data = file_bytes();
    const Layout l = layout(disk.data);
    // The BAT update in place fails, after the data block and the log entry are written.
    disk.fail_start = l.bat_offset;
    disk.fail_end = l.bat_offset + 4096;
    grow_disk_current = &disk;
    BlockNode* gd = bdrv_new_open_driver(&grow_disk_driver, "vhdx-gd", BDRV_O_RDWR, &error_abort);
    BlockNode* bs = open_node(node_options(R"({"driver": "vhdx", "file": "vhdx-gd"})"), BDRV_O_RDWR, &error_abort);
    bdrv_unref(gd);
    BlockBackend* blk = backend(bs);
    write(blk, 2 * MiB + 4096, std::vector<uint8_t>(4096, 0x42), -EIO);
    blk_unref(blk);
    bdrv_unref(bs);
    set_file_bytes(disk.data);
    bool log_empty = true;
    header_sequence(disk.data, &log_empty);
    EXPECT_FALSE(log_empty);
    EXPECT_EQ(le64_at(disk.data, l.bat_offset + 2 * 8), 0u);

    LocalError err;
    EXPECT_FALSE(open("vhdx", 0, err.out()));
    EXPECT_EQ(std::string(err.message()),
              "VHDX image file '" + image + "' opened read-only, but contains a log that needs to be replayed");
    EXPECT_EQ(err.get()->hint, "To replay the log, run:\nzova-img check -r all '" + image + "'\n");

    bs = open("vhdx");
    EXPECT_EQ(check(bs).corruptions_fixed, 1);
    blk = backend(bs);
    EXPECT_EQ(read(blk, 2 * MiB + 4096, 4096), std::vector<uint8_t>(4096, 0x42));
    EXPECT_EQ(read(blk, 2 * MiB, 4096), std::vector<uint8_t>(4096, 0));
    blk_unref(blk);
    bdrv_unref(bs);
    const std::vector<uint8_t> b = file_bytes();
    header_sequence(b, &log_empty);
    EXPECT_TRUE(log_empty);
    EXPECT_EQ(le64_at(b, l.bat_offset + 2 * 8) & 7, 6u);
}

TEST_F(VhdxTest, ZeroDescriptorsAreReplayedAndTheFileGrownToAWholeMegabyte) {
    // Entries of 1 and 126 descriptors fit one descriptor sector with their header; 127 need two.
    const struct {
        uint32_t descriptors;
        uint64_t beyond;
    } cases[] = {{1, MiB}, {1, 4096}, {126, 0}, {127, 0}};
    for (const auto& c : cases) {
        create("vhdx", "size=8M,block_size=1M");
        std::vector<uint8_t> b = file_bytes();
        const Layout l = layout(b);
        const uint64_t length = b.size();
        const uint64_t target = l.metadata_offset + 2 * MiB;
        // Each descriptor zeroes one sector, except a single one, which zeroes two.
        const uint64_t zeroed = c.descriptors == 1 ? 2 : c.descriptors;
        std::fill(b.begin() + target, b.begin() + target + (zeroed + 1) * 4096, 0xee);
        const uint32_t desc_sectors = (c.descriptors + 2 + 127) / 128;
        const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        uint8_t* e = b.data() + MiB;
        memset(e, 0, desc_sectors * 4096);
        memcpy(e, "loge", 4);
        store_le<uint32_t>(e + 8, desc_sectors * 4096);
        store_le<uint64_t>(e + 16, 5);
        store_le<uint32_t>(e + 24, c.descriptors);
        memcpy(e + 32, guid, 16);
        store_le<uint64_t>(e + 48, length);
        store_le<uint64_t>(e + 56, length + c.beyond);
        for (uint32_t i = 0; i < c.descriptors; i++) {
            uint8_t* d = e + 64 + 32 * i;
            memcpy(d, "zero", 4);
            store_le<uint64_t>(d + 8, c.descriptors == 1 ? 2 * 4096 : 4096);
            store_le<uint64_t>(d + 16, target + 4096 * i);
            store_le<uint64_t>(d + 24, 5);
        }
        store_le<uint32_t>(e + 4, crc_of(b, MiB, desc_sectors * 4096, MiB + 4));
        for (size_t at : {HEADER1, HEADER2}) {
            memcpy(b.data() + at + 48, guid, 16);
            store_le<uint32_t>(b.data() + at + 4, crc_of(b, at, 4096, at + 4));
        }
        set_file_bytes(b);

        BlockNode* bs = open("vhdx");
        EXPECT_EQ(check(bs).corruptions_fixed, 1) << c.descriptors;
        bdrv_unref(bs);
        b = file_bytes();
        EXPECT_EQ(std::count(b.begin() + target, b.begin() + target + zeroed * 4096, 0), int64_t(zeroed * 4096))
            << c.descriptors;
        EXPECT_EQ(b[target + zeroed * 4096], 0xee);
        // A last file offset on a megabyte boundary is taken as it is; any other grows the file to the next.
        EXPECT_EQ(b.size(), c.beyond == 4096 ? length + MiB : length);
        bool log_empty = false;
        header_sequence(b, &log_empty);
        EXPECT_TRUE(log_empty);
    }
}

TEST_F(VhdxTest, LogEntriesOutsideTheFileOrFillingTheLogAreRefusedAtOnce) {
    // One checksum-valid entry of one zero descriptor, in a 1 MiB log at 1 MiB.
    const struct {
        const char* name;
        uint64_t zero_at;  // from the start of the file; 0 for the metadata region's second megabyte
        uint64_t zero_length;
        uint32_t entry_length;
        const char* error;
    } cases[] = {
        {"zeros far past the end of the file", 0, 64 * MiB, 4096, "outside the image file or into its log"},
        {"zeros over the log itself", MiB, 4096, 4096, "outside the image file or into its log"},
        {"an entry as long as the log", 0, 4096, uint32_t(MiB), "Invalid argument"},
    };
    for (const auto& c : cases) {
        create("vhdx", "size=8M,block_size=1M");
        std::vector<uint8_t> b = file_bytes();
        const Layout l = layout(b);
        const uint64_t length = b.size();
        ASSERT_EQ(le32_at(b, HEADER1 + 68), uint32_t(MiB));
        const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        uint8_t* e = b.data() + MiB;
        memset(e, 0, c.entry_length);
        memcpy(e, "loge", 4);
        store_le<uint32_t>(e + 8, c.entry_length);
        store_le<uint64_t>(e + 16, 5);
        store_le<uint32_t>(e + 24, 1);
        memcpy(e + 32, guid, 16);
        store_le<uint64_t>(e + 48, length);
        store_le<uint64_t>(e + 56, length);
        memcpy(e + 64, "zero", 4);
        store_le<uint64_t>(e + 64 + 8, c.zero_length);
        store_le<uint64_t>(e + 64 + 16, c.zero_at ? c.zero_at : l.metadata_offset + MiB);
        store_le<uint64_t>(e + 64 + 24, 5);
        store_le<uint32_t>(e + 4, crc_of(b, MiB, c.entry_length, MiB + 4));
        for (size_t at : {HEADER1, HEADER2}) {
            memcpy(b.data() + at + 48, guid, 16);
            store_le<uint32_t>(b.data() + at + 4, crc_of(b, at, 4096, at + 4));
        }
        set_file_bytes(b);
        LocalError err;
        EXPECT_FALSE(open("vhdx", BDRV_O_RDWR, err.out())) << c.name;
        EXPECT_NE(std::string(err ? err.message() : "").find(c.error), std::string::npos)
            << c.name << ": " << (err ? err.message() : "");
        EXPECT_EQ(uint64_t(file_size()), length) << c.name;
    }
}

TEST_F(VhdxTest, ARunOfEntriesAsLongAsTheLogEndsTheSearch) {
    // 256 entries of one sector, each zeroing a sector of the metadata region's second megabyte: the run fills
    // the 1 MiB log, so that the search comes back to where it began, and would go round again.
    create("vhdx", "size=8M,block_size=1M");
    std::vector<uint8_t> b = file_bytes();
    const Layout l = layout(b);
    const uint64_t length = b.size();
    ASSERT_EQ(le32_at(b, HEADER1 + 68), uint32_t(MiB));
    const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (uint32_t i = 0; i < 256; i++) {
        uint8_t* e = b.data() + MiB + 4096 * i;
        memset(e, 0, 4096);
        memcpy(e, "loge", 4);
        store_le<uint32_t>(e + 8, 4096);
        store_le<uint64_t>(e + 16, 5 + i);
        store_le<uint32_t>(e + 24, 1);
        memcpy(e + 32, guid, 16);
        store_le<uint64_t>(e + 48, length);
        store_le<uint64_t>(e + 56, length);
        memcpy(e + 64, "zero", 4);
        store_le<uint64_t>(e + 64 + 8, 4096);
        store_le<uint64_t>(e + 64 + 16, l.metadata_offset + MiB + 4096 * (i % 16));
        store_le<uint64_t>(e + 64 + 24, 5 + i);
        store_le<uint32_t>(e + 4, crc_of(b, MiB + 4096 * i, 4096, MiB + 4096 * i + 4));
    }
    for (size_t at : {HEADER1, HEADER2}) {
        memcpy(b.data() + at + 48, guid, 16);
        store_le<uint32_t>(b.data() + at + 4, crc_of(b, at, 4096, at + 4));
    }
    set_file_bytes(b);
    // A ring that is all one run leaves no gap between its head and its tail, as a writer always does: the open
    // ends, and refuses it.
    LocalError err;
    EXPECT_FALSE(open("vhdx", BDRV_O_RDWR, err.out()));
    EXPECT_NE(std::string(err ? err.message() : "").find("Invalid argument"), std::string::npos);
    EXPECT_EQ(uint64_t(file_size()), length);
}

TEST_F(VhdxTest, RegionsEndingPastTheFileAreRefusedBeforeTheyAreRead) {
    // The table region moved past the end of the file, or to end half a megabyte past it, and a log (one the
    // header says holds entries) past it: each fails as a failed read of it does, before it is allocated and read
    // or walked.
    const struct {
        const char* name;
        bool log;
        int64_t from_end;  // where the region starts, from the end of the file
    } cases[] = {
        {"table region far past the end", false, int64_t(TiB)},
        {"table region ending past the end", false, -int64_t(MiB) / 2},
        {"log far past the end", true, int64_t(TiB)},
    };
    for (const auto& c : cases) {
        create("vhdx", "size=8M,block_size=1M");
        std::vector<uint8_t> b = file_bytes();
        const uint64_t at = uint64_t(int64_t(b.size()) + c.from_end);
        if (c.log) {
            const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
            for (size_t header : {HEADER1, HEADER2}) {
                memcpy(b.data() + header + 48, guid, 16);
                store_le<uint64_t>(b.data() + header + 72, at);
                store_le<uint32_t>(b.data() + header + 4, crc_of(b, header, 4096, header + 4));
            }
        } else {
            store_le<uint64_t>(b.data() + REGIONS + 32, at);
            store_le<uint32_t>(b.data() + REGIONS + 4, crc_of(b, REGIONS, 64 * KiB, REGIONS + 4));
        }
        set_file_bytes(b);
        EXPECT_EQ(open_error("vhdx", 0), "Could not open '" + image + "': Input/output error") << c.name;
    }
}

TEST_F(VhdxTest, TheCurrentHeaderIsTheValidOneWithTheLargerNumber) {
    create("vhdx", "size=8M");
    std::vector<uint8_t> b = file_bytes();
    // Equal numbers and equal contents: slot 0.
    memcpy(b.data() + HEADER2, b.data() + HEADER1, 4096);
    set_file_bytes(b);
    BlockNode* bs = open("vhdx", 0);
    bdrv_unref(bs);
    // Equal numbers, different contents: neither.
    b[HEADER2 + 20] ^= 1;
    store_le<uint32_t>(b.data() + HEADER2 + 4, crc_of(b, HEADER2, 4096, HEADER2 + 4));
    set_file_bytes(b);
    EXPECT_EQ(open_error("vhdx", 0), "No valid VHDX header found");
    // A bad checksum leaves the other copy.
    b[HEADER2 + 5] ^= 1;
    set_file_bytes(b);
    bs = open("vhdx", 0);
    bdrv_unref(bs);
}

TEST_F(VhdxTest, DamagedImagesAreRefusedOrReadAsTheirStateSays) {
    create("vhdx", "size=8M,block_size=1M");
    const std::vector<uint8_t> good = file_bytes();
    const Layout l = layout(good);
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
    } refused[] = {
        {"file signature", [](std::vector<uint8_t>& b) { b[0] = 'w'; }},
        {"region checksum", [](std::vector<uint8_t>& b) { b[REGIONS + 100] ^= 1; }},
        {"log offset",
         [](std::vector<uint8_t>& b) {
             store_le<uint64_t>(b.data() + HEADER1 + 72, MiB + 4096);
             store_le<uint64_t>(b.data() + HEADER2 + 72, MiB + 4096);
             store_le<uint32_t>(b.data() + HEADER1 + 4, crc_of(b, HEADER1, 4096, HEADER1 + 4));
             store_le<uint32_t>(b.data() + HEADER2 + 4, crc_of(b, HEADER2, 4096, HEADER2 + 4));
         }},
        {"block beyond the file",
         [&](std::vector<uint8_t>& b) { store_le<uint64_t>(b.data() + l.bat_offset, (1000 * MiB) | 6); }},
        {"metadata signature", [&](std::vector<uint8_t>& b) { b[l.metadata_offset] = 'M'; }},
        // A count of payload blocks that wraps in 32 bits would pass the BAT length check.
        {"virtual size wrapping the block count",
         [&](std::vector<uint8_t>& b) {
             store_le<uint64_t>(b.data() + l.metadata_offset + 64 * KiB + 8, (uint64_t(1) << 52) + MiB);
         }},
        {"virtual size above 64 TiB",
         [&](std::vector<uint8_t>& b) {
             store_le<uint64_t>(b.data() + l.metadata_offset + 64 * KiB + 8, 64 * TiB + MiB);
         }},
    };
    for (const auto& c : refused) {
        std::vector<uint8_t> b = good;
        c.damage(b);
        set_file_bytes(b);
        LocalError err;
        EXPECT_FALSE(open("vhdx", 0, err.out())) << c.name;
    }
    // A header with no log may give any length; the check open skips the table check, which then counts.
    std::vector<uint8_t> b = good;
    store_le<uint64_t>(b.data() + l.bat_offset, (1000 * MiB) | 6);
    set_file_bytes(b);
    BlockNode* bs = open("vhdx", BDRV_O_CHECK);
    EXPECT_EQ(check(bs).corruptions, 1);
    bdrv_unref(bs);

    // States 5 and 2 read as zeros, 4 and 7 fail.
    b = good;
    store_le<uint64_t>(b.data() + l.bat_offset + 8, 5);
    store_le<uint64_t>(b.data() + l.bat_offset + 16, 4);
    store_le<uint64_t>(b.data() + l.bat_offset + 24, 7);
    set_file_bytes(b);
    bs = open("vhdx", 0);
    BlockBackend* blk = backend(bs);
    EXPECT_EQ(read(blk, 0, 2 * MiB), std::vector<uint8_t>(2 * MiB, 0));
    read(blk, 2 * MiB, 512, -EIO);
    read(blk, 3 * MiB, 512, -EIO);
    blk_unref(blk);
    bdrv_unref(bs);
}

}  // namespace
}  // namespace zova
