// The VMDK and zed drivers against the bytes of their files: images made from option sets as the image
// command makes them, their consistency checks, and the damage each check must find.

#include <filesystem>

#include "base/util/units.h"
#include "tests/unit/host/block/image_format_fixture.h"

namespace zova {
namespace {

using VmdkTest = ImageFormatTest;
using ZedTest = ImageFormatTest;

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) {
        data[i] = uint8_t(seed + i * 7 + i / 4096);
    }
    return data;
}

TEST_F(VmdkTest, OptionSetsNameTheExtentFilesAfterTheImage) {
    const struct {
        const char* options;
        std::vector<std::string> files;
    } cases[] = {
        {"size=4G,subformat=twoGbMaxExtentSparse", {"disk-s001.vmdk", "disk-s002.vmdk", "disk.vmdk"}},
        {"size=3G,subformat=twoGbMaxExtentFlat", {"disk-f001.vmdk", "disk-f002.vmdk", "disk.vmdk"}},
        {"size=10M,subformat=monolithicFlat", {"disk-flat.vmdk", "disk.vmdk"}},
        {"size=10M,subformat=streamOptimized", {"disk.vmdk"}},
        {"size=10M,zeroed_grain=on,adapter_type=buslogic", {"disk.vmdk"}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        const std::string path = dir + "/disk.vmdk";
        create("vmdk", c.options, nullptr, path);
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            found.push_back(entry.path().filename());
        }
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.files) << c.options;

        BlockNode* bs = open(nullptr, BDRV_O_RDWR, &error_abort, path);
        EXPECT_STREQ(bs->drv->format_name, "vmdk");
        BlockBackend* blk = backend(bs);
        const auto data = pattern(128 * KiB, 3);
        // Whole grains, as a stream-optimised extent takes them.
        write(blk, 2 * MiB, data);
        EXPECT_EQ(read(blk, 2 * MiB, 128 * KiB), data) << c.options;
        EXPECT_EQ(read(blk, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB)) << c.options;
        EXPECT_EQ(check(bs).corruptions, 0) << c.options;
        EXPECT_EQ(check(bs, -ENOTSUP, BDRV_FIX_ERRORS).corruptions, 0);
        blk_unref(blk);
        bdrv_unref(bs);
    }
    std::string message;
    EXPECT_EQ(create("vmdk", "size=1M,backing_fmt=raw,backing_file=x", &message), -EINVAL);
    EXPECT_EQ(message, "backing_file must be a vmdk image");
    EXPECT_EQ(create("vmdk", "size=1M,subformat=huge", &message), -EINVAL);
    EXPECT_NE(message.find("huge"), std::string::npos) << message;
    EXPECT_EQ(create("vmdk", "size=1M,compat6=on,hwversion=7", &message), -EINVAL);
    EXPECT_EQ(message, "compat6 cannot be enabled with hwversion set");
}

TEST_F(VmdkTest, TheCheckFindsAGrainBeyondTheEndOfTheFile) {
    create("vmdk", "size=8M");
    BlockNode* bs = open("vmdk");
    BlockBackend* blk = backend(bs);
    write(blk, 64 * KiB, pattern(4096, 9));
    blk_unref(blk);
    bdrv_unref(bs);
    // 8 MiB: the main grain directory is at sector 26 and its one table follows it.
    const std::vector<uint8_t> b = file_bytes();
    const uint32_t table = le32_at(b, 26 * 512) * 512;
    EXPECT_GE(le32_at(b, table + 4), 128u);
    poke(table + 4, uint32_t(file_size() / 512 + 100), 4);
    bs = open("vmdk", 0);
    EXPECT_EQ(check(bs, -EINVAL).corruptions, 1);
    bdrv_unref(bs);
}

TEST_F(VmdkTest, ProbingAcceptsOnlyADescriptorOrASparseMagic) {
    const BlockDriver* drv = bdrv_find_format("vmdk");
    const struct {
        std::string text;
        int score;
    } cases[] = {
        {"KDMV", 100},
        {"COWD", 100},
        {"# Disk DescriptorFile\nversion=1\n", 100},
        {"#\n   \r\nversion=3\r\nCID=1", 100},
        {"  x\nversion=1\n", 0},
        {"version=4\n", 0},
        {"version=1", 0},
        {"KD", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drv->bdrv_probe(reinterpret_cast<const uint8_t*>(c.text.data()), int(c.text.size()), "x"), c.score)
            << c.text;
    }
}

TEST_F(VmdkTest, HostileSparseHeadersAreRefusedNotFollowed) {
    // An old-style sparse extent with grains of no sectors.
    std::vector<uint8_t> cowd(4096, 0);
    memcpy(cowd.data(), "COWD", 4);
    store_le<uint32_t>(cowd.data() + 4, 1);
    store_le<uint32_t>(cowd.data() + 12, 2048);  // disk sectors
    store_le<uint32_t>(cowd.data() + 16, 0);     // granularity
    store_le<uint32_t>(cowd.data() + 20, 4);     // grain directory sector
    store_le<uint32_t>(cowd.data() + 24, 1);     // grain directory entries
    set_file_bytes(cowd);
    EXPECT_EQ(open_error("vmdk", 0), "Invalid granularity, image may be corrupt");

    // A sparse file that wraps a descriptor naming the same file as its sparse extent.
    std::vector<uint8_t> wrapper(4096, 0);
    memcpy(wrapper.data(), "KDMV", 4);
    store_le<uint32_t>(wrapper.data() + 4, 1);
    store_le<uint64_t>(wrapper.data() + 28, 1);  // descriptor sector, with a capacity of 0
    const std::string text = "# Disk DescriptorFile\nversion=1\nCID=1\nparentCID=ffffffff\n"
                             "createType=\"vmfsSparse\"\nRW 2048 SPARSE \"disk\"\n";
    memcpy(wrapper.data() + 512, text.data(), text.size());
    set_file_bytes(wrapper);
    EXPECT_EQ(open_error("vmdk", 0), "Image not in VMDK format");

    // A sparse image whose descriptor area ends with the parent's key: no name follows it, and nothing
    // behind the area is read for one.
    create("vmdk", "size=1M");
    std::vector<uint8_t> image_bytes = file_bytes();
    const size_t area = 512, area_size = 20 * 512;
    const std::string key = "parentFileNameHint";
    std::fill(image_bytes.begin() + long(area), image_bytes.begin() + long(area + area_size), uint8_t('\n'));
    memcpy(image_bytes.data() + area + area_size - 1 - key.size(), key.data(), key.size());
    set_file_bytes(image_bytes);
    EXPECT_EQ(open_error("vmdk", 0), "Invalid parentFileNameHint in the descriptor");
}

TEST_F(VmdkTest, AParentCidKeyWithNoValueAfterItIsRefusedNotReadPast) {
    // The descriptor text of a sparse image ends with the key: at the end of its area, or before bytes that
    // follow the text's end.
    const size_t area = 512, area_size = 20 * 512;
    const std::string key = "parentCID";
    for (const bool at_area_end : {true, false}) {
        SCOPED_TRACE(at_area_end ? "at the end of the area" : "before bytes past the text");
        create("vmdk", "size=1M");
        std::vector<uint8_t> b = file_bytes();
        std::string text(reinterpret_cast<const char*>(b.data() + area));
        const size_t line = text.find(key + "=");
        ASSERT_NE(line, std::string::npos);
        text.erase(line, text.find('\n', line) + 1 - line);
        std::fill(b.begin() + long(area), b.begin() + long(area + area_size), uint8_t(0));
        memcpy(b.data() + area, text.data(), text.size());
        const size_t at = at_area_end ? area + area_size - 1 - key.size() : area + text.size();
        if (at_area_end) {
            std::fill(b.begin() + long(area + text.size()), b.begin() + long(at), uint8_t('\n'));
        }
        memcpy(b.data() + at, key.data(), key.size());
        if (!at_area_end) {
            memcpy(b.data() + at + key.size() + 1, "42\n", 3);
        }
        set_file_bytes(b);
        EXPECT_EQ(open_error("vmdk", 0), "Could not read the CID of the descriptor");
    }
}

TEST_F(VmdkTest, GrainDirectoriesEndingPastTheFileAreRefusedBeforeTheyAreRead) {
    // The directory or its copy moved past the end of the file, or a capacity that calls for a directory of
    // 64 MiB: each fails as a failed read of it does, before it is allocated and read.
    const struct {
        const char* name;
        size_t offset;  // of the header field
        uint64_t value;
        const char* table;
    } cases[] = {
        {"directory past the end", 56, uint64_t(1) << 30, "l1 table"},
        {"copy of the directory past the end", 48, uint64_t(1) << 30, "l1 backup table"},
        {"capacity beyond the directory", 12, uint64_t(1) << 40, "l1 table"},
    };
    for (const auto& c : cases) {
        create("vmdk", "size=1M");
        ASSERT_EQ(le32_at(file_bytes(), 8) & 2, 2u);  // the copy is kept
        poke(c.offset, c.value, 8);
        EXPECT_EQ(open_error("vmdk", 0),
                  std::string("Could not read ") + c.table + " from extent '" + image + "': Input/output error")
            << c.name;
    }
}

TEST_F(VmdkTest, ADescriptorNamingItselfOrOneFileTwiceGivesALockErrorNotACrash) {
    // Extents are opened as nodes of their own: a second node over a file already open for writing is
    // refused by its lock, and the half-opened image must go cleanly.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    const std::string flat = dir + "/disk-flat.vmdk";
    set_file_bytes(std::vector<uint8_t>(MiB), flat);
    const std::string head = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                             "createType=\"monolithicFlat\"\n\n# Extent description\n";
    const std::string cases[] = {
        head + "RW 2048 FLAT \"disk.vmdk\" 0\n",
        head + "RW 1024 FLAT \"disk-flat.vmdk\" 0\nRW 1024 FLAT \"disk-flat.vmdk\" 1024\n",
    };
    for (const std::string& text : cases) {
        const std::string path = dir + "/disk.vmdk";
        set_file_bytes(std::vector<uint8_t>(text.begin(), text.end()), path);
        for (const int flags : {BDRV_O_RDWR, 0}) {
            LocalError err;
            BlockNode* bs = open("vmdk", flags, err.out(), path);
            if (!bs) {
                // Only a writable image can conflict with itself.
                EXPECT_EQ(flags, BDRV_O_RDWR) << text;
                EXPECT_NE(std::string(err.message()).find("lock"), std::string::npos) << err.message();
                continue;
            }
            const uint64_t perm = BLK_PERM_CONSISTENT_READ | (flags ? BLK_PERM_WRITE : 0);
            BlockBackend* blk = blk_new_with_bs(bs, perm, BLK_PERM_ALL, err.out());
            if (flags) {
                // The extents may share the file until something writes.
                EXPECT_FALSE(blk) << text;
                EXPECT_NE(std::string(err.message()).find("lock"), std::string::npos) << err.message();
            } else {
                ASSERT_TRUE(blk) << err.message();
                read(blk, 0, 4096);
            }
            if (blk) {
                blk_unref(blk);
            }
            bdrv_unref(bs);
        }
    }
}

TEST_F(VmdkTest, ExtentsPastTheLargestDiskOrFileOffsetAreRefused) {
    // One extent past the largest disk, two whose sectors add up past it, five whose sum a 64-bit count wraps
    // to the size of the last, and one that starts where no 64-bit offset reaches.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    set_file_bytes(std::vector<uint8_t>(MiB), dir + "/flat");
    const std::string head = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                             "createType=\"monolithicFlat\"\n\n";
    const auto extent = [](const char* sectors, const char* offset = "0") {
        return std::string("RW ") + sectors + " FLAT \"flat\" " + offset + "\n";
    };
    const struct {
        std::string extents;
        std::string error;
    } cases[] = {
        {extent("18014398507384833"), "Extents of more than 18014398507384832 sectors in all are not supported"},
        {extent("4611686018427387904") + extent("4611686018427387904"),
         "Extents of more than 18014398507384832 sectors in all are not supported"},
        {extent("4611686018427387904") + extent("4611686018427387904") + extent("4611686018427387904") +
             extent("4611686018427387904") + extent("2048"),
         "Extents of more than 18014398507384832 sectors in all are not supported"},
        // A flat offset whose bytes wrap to the start of the file.
        {extent("2048", "36028797018963968"), "Invalid extent line: RW 2048 FLAT \"flat\" 36028797018963968"},
    };
    const std::string path = dir + "/disk.vmdk";
    for (const auto& c : cases) {
        const std::string text = head + c.extents;
        set_file_bytes(std::vector<uint8_t>(text.begin(), text.end()), path);
        LocalError err;
        BlockNode* bs = open("vmdk", 0, err.out(), path);
        EXPECT_FALSE(bs) << c.extents;
        if (bs) {
            bdrv_unref(bs);
            continue;
        }
        EXPECT_EQ(err.message(), c.error) << c.extents;
    }
    // The largest disk still opens.
    const std::string text = head + extent("18014398507384832");
    set_file_bytes(std::vector<uint8_t>(text.begin(), text.end()), path);
    BlockNode* bs = open("vmdk", 0, &error_abort, path);
    EXPECT_EQ(bdrv_getlength(bs), BDRV_MAX_LENGTH);
    bdrv_unref(bs);
}

TEST_F(VmdkTest, ARequestAcrossTwoExtentsEndsTheFirstAtItsLastSector) {
    // Sparse extents of 1000 sectors, whose last grain of 128 runs 24 sectors past the end: what lies beyond
    // the first extent's end belongs to the second, for writes, reads and block status alike.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    for (const char* name : {"/a.vmdk", "/b.vmdk"}) {
        create("vmdk", "size=512000", nullptr, dir + name);
    }
    const std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                             "createType=\"twoGbMaxExtentSparse\"\n\n# Extent description\n"
                             "RW 1000 SPARSE \"a.vmdk\"\nRW 1000 SPARSE \"b.vmdk\"\n";
    const std::string path = dir + "/disk.vmdk";
    set_file_bytes(std::vector<uint8_t>(text.begin(), text.end()), path);
    BlockNode* bs = open("vmdk", BDRV_O_RDWR, &error_abort, path);
    ASSERT_EQ(bs->total_sectors, 2000);
    BlockBackend* blk = backend(bs);
    const auto data = pattern(20 * 512, 4);
    write(blk, 990 * 512, data);
    const std::vector<uint8_t> second(data.begin() + 10 * 512, data.end());
    EXPECT_EQ(read(blk, 1000 * 512, 10 * 512), second);
    EXPECT_EQ(read(blk, 990 * 512, 20 * 512), data);
    int64_t pnum = 0;
    EXPECT_NE(status(bs, 990 * 512, 20 * 512, &pnum) & BDRV_BLOCK_DATA, 0);
    EXPECT_EQ(pnum, 10 * 512);
    blk_unref(blk);
    bdrv_unref(bs);
    // The second extent's file holds the second half.
    bs = open("vmdk", 0, &error_abort, dir + "/b.vmdk");
    blk = backend(bs);
    EXPECT_EQ(read(blk, 0, 10 * 512), second);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VmdkTest, AGrainTableThatCannotBeReadFailsTheRead) {
    create("vmdk", "size=8M");
    BlockNode* bs = open("vmdk");
    BlockBackend* blk = backend(bs);
    write(blk, 0, std::vector<uint8_t>(4096, 0x5a));
    blk_unref(blk);
    bdrv_unref(bs);
    bs = open_node(node_options(R"({"driver": "vmdk", "file": {"driver": "blkdebug", "inject-error": [)"
                                R"({"event": "l2_load"}], "image": {"driver": "file", "filename": ")" +
                                image + "\"}}}"),
                   0, &error_abort);
    blk = backend(bs);
    // Neither zeros nor a success: the data is there, but could not be found.
    read(blk, 0, 4096, -EIO);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VmdkTest, TheFirstWriteKeepsALongDescriptorFileWhole) {
    // Longer than the area a sparse file embeds: the new CID must not cut off the extents behind it.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directory(dir);
    constexpr int extents = 400;
    std::string text = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                       "createType=\"monolithicFlat\"\n\n# Extent description\n";
    for (int i = 0; i < extents; i++) {
        const std::string name = "disk-f" + std::to_string(i) + ".vmdk";
        set_file_bytes(std::vector<uint8_t>(4096), dir + "/" + name);
        text += "RW 8 FLAT \"" + name + "\" 0\n";
    }
    text += "\n# The Disk Data Base\n#DDB\n\nddb.virtualHWVersion = \"4\"\n";
    ASSERT_GT(text.size(), 10240u);
    const std::string path = dir + "/disk.vmdk";
    set_file_bytes(std::vector<uint8_t>(text.begin(), text.end()), path);

    BlockNode* bs = open("vmdk", BDRV_O_RDWR, &error_abort, path);
    EXPECT_EQ(bs->total_sectors, 8 * extents);
    BlockBackend* blk = backend(bs);
    write(blk, 0, pattern(4096, 1));
    write(blk, (8 * extents - 8) * 512, pattern(4096, 2));
    blk_unref(blk);
    bdrv_unref(bs);

    const std::vector<uint8_t> after = file_bytes(path);
    const std::string written(after.begin(), after.end());
    EXPECT_EQ(written.find("CID=fffffffe"), std::string::npos);
    EXPECT_NE(written.find("ddb.virtualHWVersion"), std::string::npos);
    // Only the CID's value changed, and the file has the text's length.
    const size_t cid_at = written.find("CID=") + 4;
    const size_t cid_length = written.find('\n', cid_at) - cid_at;
    EXPECT_EQ(written.size(), text.size() - 8 + cid_length);
    bs = open("vmdk", 0, &error_abort, path);
    EXPECT_EQ(bs->total_sectors, 8 * extents);
    blk = backend(bs);
    EXPECT_EQ(read(blk, (8 * extents - 8) * 512, 4096), pattern(4096, 2));
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VmdkTest, AWriteWhereNoGrainTableExistsFailsAndLeavesTheHeader) {
    create("vmdk", "size=8M");
    std::vector<uint8_t> b = file_bytes();
    ASSERT_EQ(std::string(b.begin(), b.begin() + 4), "KDMV");
    // The first entry of the grain directory, and of its copy, point at no table.
    poke(size_t(le64_at(b, 56)) * 512, 0, 4);
    poke(size_t(le64_at(b, 48)) * 512, 0, 4);
    const std::vector<uint8_t> before = file_bytes();
    BlockNode* bs = open("vmdk");
    BlockBackend* blk = backend(bs);
    write(blk, 0, std::vector<uint8_t>(65536, 0x5a), -EIO);
    blk_unref(blk);
    bdrv_unref(bs);
    b = file_bytes();
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, b.begin()));
}

// The sparse header's grain size, in sectors; the largest the format allows is 1 GiB.
constexpr size_t VMDK_GRANULARITY = 20;
constexpr uint64_t VMDK_LARGEST_GRAIN = 0x200000;

TEST_F(VmdkTest, AWriteIntoTheLargestGrainZeroesItWithoutABufferOfItsSize) {
    create("vmdk", "size=1M");
    poke(VMDK_GRANULARITY, VMDK_LARGEST_GRAIN, 8);
    BlockNode* bs = open("vmdk");
    BlockBackend* blk = backend(bs);
    EXPECT_LT(memory_growth_of([&] { write(blk, 4096, pattern(4096, 5)); }), int64_t(256 * MiB));
    std::vector<uint8_t> expect(MiB, 0);
    const auto data = pattern(4096, 5);
    std::copy(data.begin(), data.end(), expect.begin() + 4096);
    EXPECT_EQ(read(blk, 0, MiB), expect);
    EXPECT_EQ(check(bs).corruptions, 0);
    blk_unref(blk);
    bdrv_unref(bs);
    // The grain was appended whole: the file reaches its end.
    EXPECT_GE(file_size(), int64_t((VMDK_LARGEST_GRAIN * 2) << 9));
    bs = open("vmdk", 0);
    blk = backend(bs);
    EXPECT_EQ(read(blk, 0, MiB), expect);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VmdkTest, ACompressedGrainOfTheLargestSizeIsReadWithoutBuffersOfItsSize) {
    // One grain over the whole of a 4 MiB stream-optimised extent: written whole, then read whole and in
    // pieces, one across the inflated windows.
    create("vmdk", "size=4M,subformat=streamOptimized");
    poke(VMDK_GRANULARITY, VMDK_LARGEST_GRAIN, 8);
    BlockNode* bs = open("vmdk");
    BlockBackend* blk = backend(bs);
    const auto data = pattern(4 * MiB, 3);
    write(blk, 0, data);
    const int64_t growth = memory_growth_of([&] {
        EXPECT_EQ(read(blk, 0, 4 * MiB), data);
        for (const int64_t at : {int64_t{0}, int64_t(MiB) - 512, int64_t(3 * MiB + 4096)}) {
            EXPECT_EQ(read(blk, at, 8192), std::vector<uint8_t>(data.begin() + at, data.begin() + at + 8192)) << at;
        }
    });
    EXPECT_LT(growth, int64_t(256 * MiB));
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VmdkTest, AGrainLargerThanTheCopyBufferIsFilledWholeFromTheBackingImage) {
    const std::string base = dir + "/base.vmdk";
    create("vmdk", "size=8M", nullptr, base);
    BlockNode* bs = open("vmdk", BDRV_O_RDWR, &error_abort, base);
    BlockBackend* blk = backend(bs);
    const auto below = pattern(8 * MiB, 2);
    write(blk, 0, below);
    blk_unref(blk);
    bdrv_unref(bs);

    // Grains of 4 MiB over 8 MiB: a write in the middle of the second copies the rest of it in pieces.
    create("vmdk", "size=8M,backing_file=" + base);
    poke(VMDK_GRANULARITY, 8192, 8);
    bs = open("vmdk");
    blk = backend(bs);
    const int64_t at = 5 * MiB + 1536;
    const auto data = pattern(4096, 7);
    write(blk, at, data);
    std::vector<uint8_t> expect = below;
    std::copy(data.begin(), data.end(), expect.begin() + at);
    EXPECT_EQ(read(blk, 0, 8 * MiB), expect);
    int64_t pnum = 0;
    EXPECT_NE(status(bs, 4 * MiB, 4 * MiB, &pnum) & BDRV_BLOCK_DATA, 0);
    EXPECT_EQ(pnum, 4 * MiB);
    EXPECT_EQ(status(bs, 0, 4 * MiB, &pnum) & BDRV_BLOCK_DATA, 0);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VmdkTest, TheCheckSkipsEmptyAndRepeatedGrainTablesButNotTheFirstBadGrain) {
    // Three grain tables of 512 grains of 128 sectors. The walk passes over a directory entry with no table, and
    // over one that names a table walked before, and still stops at the first grain past the end of the file.
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> entries;  // directory entry, and the entry whose table it takes (-1: none)
        int64_t sector;
    } cases[] = {
        {"no table before the bad grain", {{0, -1}}, 2 * 65536 + 256},
        {"a table named twice before the bad grain", {{1, 0}}, 2 * 65536 + 256},
        {"the bad grain in a table named twice", {{1, 2}}, 65536 + 256},
    };
    for (const auto& c : cases) {
        create("vmdk", "size=96M");
        BlockNode* bs = open("vmdk");
        BlockBackend* blk = backend(bs);
        write(blk, 64 * KiB, pattern(4096, 1));
        write(blk, 64 * MiB + 128 * KiB, pattern(4096, 2));
        blk_unref(blk);
        bdrv_unref(bs);
        const std::vector<uint8_t> b = file_bytes();
        const size_t directory = size_t(le64_at(b, 56)) * 512;
        const size_t last_table = size_t(le32_at(b, directory + 8)) * 512;
        poke(last_table + 2 * 4, uint32_t(file_size() / 512 + 100), 4);
        for (const auto& [entry, from] : c.entries) {
            poke(directory + size_t(entry) * 4, from < 0 ? 0 : le32_at(b, directory + size_t(from) * 4), 4);
        }
        bs = open("vmdk", 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(check(bs, -EINVAL).corruptions, 1) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ERROR: cluster offset for sector " + std::to_string(c.sector) + " points after EOF\n")
            << c.name;
        bdrv_unref(bs);
    }
}

// zed header fields by their byte offsets.
constexpr size_t ZED_FEATURES = 16, ZED_L1 = 40;

TEST_F(ZedTest, TheCheckCountsClustersAndFindsSharedAndLeakedOnes) {
    create("zed", "size=16M,cluster_size=4096,table_size=1");
    BlockNode* bs = open("zed");
    BlockBackend* blk = backend(bs);
    write(blk, 0, pattern(8192, 1));
    write(blk, 64 * KiB, pattern(4096, 2));
    EXPECT_EQ(read(blk, 0, 8192), pattern(8192, 1));
    BdrvCheckResult res = check(bs);
    EXPECT_EQ(res.corruptions + res.leaks, 0);
    EXPECT_EQ(res.bfi.allocated_clusters, 3u);
    // The L2 table was appended between the first data clusters and the next.
    EXPECT_EQ(res.bfi.fragmented_clusters, 1u);
    EXPECT_EQ(res.bfi.total_clusters, 4096u);
    blk_unref(blk);
    bdrv_unref(bs);
    std::vector<uint8_t> b = file_bytes();
    EXPECT_EQ(le64_at(b, ZED_FEATURES) & 2, 0u);  // cleared at close

    // Two entries for one data cluster: a corruption that repair leaves.
    const uint64_t l2 = le64_at(b, le64_at(b, ZED_L1));
    const uint64_t first = le64_at(b, l2);
    poke(l2 + 17 * 8, first, 8);
    poke(ZED_FEATURES, 2, 8);
    bs = open("zed");
    res = check(bs, 0, BDRV_FIX_ERRORS);
    EXPECT_EQ(res.corruptions, 1);
    EXPECT_EQ(res.corruptions_fixed, 0);
    bdrv_unref(bs);

    // Undone; a cluster at the end that no table names is a leak, and the repair at open clears the flag.
    poke(l2 + 17 * 8, 0, 8);
    b = file_bytes();
    b.resize(b.size() + 4096);
    set_file_bytes(b);
    bs = open("zed");
    EXPECT_EQ(le64_at(file_bytes(), ZED_FEATURES) & 2, 0u);
    res = check(bs);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(res.leaks, 1);
    bdrv_unref(bs);
}

TEST_F(ZedTest, AnInvalidL2EntryIsClearedByTheRepairAndTheTableWrittenBack) {
    create("zed", "size=4M,cluster_size=4096,table_size=1");
    BlockNode* bs = open("zed");
    BlockBackend* blk = backend(bs);
    write(blk, 0, pattern(4096, 5));
    blk_unref(blk);
    bdrv_unref(bs);
    const std::vector<uint8_t> b = file_bytes();
    const uint64_t l2 = le64_at(b, le64_at(b, ZED_L1));
    poke(l2 + 8 * 70, 1ull << 40, 8);
    bs = open("zed", 0);
    EXPECT_EQ(check(bs).corruptions, 1);
    BlockBackend* ro = backend(bs);
    read(ro, 70 * 4096, 4096, -EINVAL);
    blk_unref(ro);
    bdrv_unref(bs);
    bs = open("zed");
    BdrvCheckResult res = check(bs, 0, BDRV_FIX_ERRORS);
    EXPECT_EQ(res.corruptions_fixed, 1);
    bdrv_unref(bs);
    EXPECT_EQ(le64_at(file_bytes(), l2 + 8 * 70), 0u);
}

TEST_F(ZedTest, ConcurrentAllocatingWritesAgreeWithAModel) {
    // Coroutines writing stripes that share clusters: allocations wait for the one request that allocates.
    create("zed", "size=2M,cluster_size=4096,table_size=1");
    BlockNode* bs = open("zed");
    BlockBackend* blk = backend(bs);
    constexpr int workers = 6;
    constexpr int64_t stripe = 1500;
    const int64_t size = 2 * MiB;
    std::vector<uint8_t> model(size_t(size), 0);
    int done = 0;
    int failures = 0;
    for (int w = 0; w < workers; w++) {
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&, w] {
                         unsigned seed = unsigned(7 + w);
                         for (int i = 0; i < 60; i++) {
                             seed = seed * 1103515245u + 12345u;
                             const int64_t n = w + workers * int64_t((seed >> 8) % uint64_t(size / stripe / workers));
                             const int64_t offset = n * stripe + int64_t(seed % 200);
                             const int64_t bytes = 1 + int64_t((seed >> 4) % uint64_t(stripe - 200));
                             std::vector<uint8_t> buf(size_t(bytes), uint8_t(seed | 1));
                             memcpy(model.data() + offset, buf.data(), buf.size());
                             if (blk_co_pwrite(blk, offset, bytes, buf.data(), 0) < 0) {
                                 failures++;
                             }
                         }
                         done++;
                     }));
    }
    run_until([&] { return done == workers; });
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(read(blk, 0, size) == model);
    const BdrvCheckResult res = check(bs);
    EXPECT_EQ(res.corruptions + res.leaks + res.check_errors, 0);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(ZedTest, BlockStatusAnswersAcrossTheWholeOfALargeImage) {
    // Beyond the first L1 entry an unallocated range must still come back as a length within the request.
    create("zed", "size=4G");
    BlockNode* bs = open("zed");
    BlockBackend* blk = backend(bs);
    constexpr int64_t G = int64_t(GiB), K = int64_t(KiB);
    write(blk, 64 * K, pattern(65536, 3));
    for (const int64_t offset : {int64_t(0), 64 * K, 2 * G, 2 * G + 64 * K, 3 * G, 4 * G - 64 * K}) {
        int64_t pnum = 0, map = 0;
        BlockNode* file = nullptr;
        const int ret = bdrv_block_status(bs, offset, 4 * G - offset, &pnum, &map, &file);
        EXPECT_GE(ret, 0) << offset;
        EXPECT_GT(pnum, 0) << offset;
        EXPECT_LE(pnum, 4 * G - offset) << offset;
        EXPECT_EQ(bool(ret & BDRV_BLOCK_DATA), offset == 64 * K) << offset;
    }
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(ZedTest, APartialWriteToAZeroedClusterKeepsTheRestZero) {
    const std::string base = dir + "/base";
    create("zed", "size=4M,cluster_size=4096,table_size=1", nullptr, base);
    BlockNode* bs = open("zed", BDRV_O_RDWR, &error_abort, base);
    BlockBackend* blk = backend(bs);
    write(blk, 0, pattern(3 * 4096, 9));
    blk_unref(blk);
    bdrv_unref(bs);
    create("zed", "size=4M,cluster_size=4096,table_size=1,backing_file=" + base + ",backing_fmt=zed");
    bs = open("zed");
    blk = backend(bs);
    EXPECT_EQ(blk_pwrite_zeroes(blk, 0, 3 * 4096, 0), 0);
    // Into the middle of the first cluster, and across the end of the second into the third.
    write(blk, 1000, std::vector<uint8_t>(100, 0x77));
    write(blk, 2 * 4096 - 50, std::vector<uint8_t>(100, 0x66));
    std::vector<uint8_t> expected(3 * 4096, 0);
    std::fill(expected.begin() + 1000, expected.begin() + 1100, 0x77);
    std::fill(expected.begin() + 2 * 4096 - 50, expected.begin() + 2 * 4096 + 50, 0x66);
    EXPECT_TRUE(read(blk, 0, 3 * 4096) == expected);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(ZedTest, OnlyTheNodeThatSetTheNeedCheckFlagClearsIt) {
    create("zed", "size=4M,cluster_size=4096,table_size=1");
    BlockNode* bs = open("zed");
    BlockBackend* blk = backend(bs);
    write(blk, 0, pattern(4096, 1));
    EXPECT_EQ(le64_at(file_bytes(), ZED_FEATURES) & 2, 2u);
    blk_unref(blk);
    bdrv_unref(bs);
    EXPECT_EQ(le64_at(file_bytes(), ZED_FEATURES) & 2, 0u);

    // Left flagged: a writable node that skips the repair, or a read-only one, keeps the flag, however long
    // it stays open.
    poke(ZED_FEATURES, 2, 8);
    for (const int flags : {BDRV_O_RDWR | BDRV_O_CHECK, 0}) {
        bs = open("zed", flags);
        blk = backend(bs);
        read(blk, 0, 4096);
        // A drain runs what the timer would.
        bdrv_drained_begin(bs);
        bdrv_drained_end(bs);
        EXPECT_EQ(le64_at(file_bytes(), ZED_FEATURES) & 2, 2u) << flags;
        blk_unref(blk);
        bdrv_unref(bs);
        EXPECT_EQ(le64_at(file_bytes(), ZED_FEATURES) & 2, 2u) << flags;
    }
}

}  // namespace
}  // namespace zova
