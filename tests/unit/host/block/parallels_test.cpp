// The Parallels driver against its header and table as read from the file's bytes: creation, allocating
// writes with preallocation, the in-use mark, check and repair, a backing file and the format extension.

#include <glib.h>

#include "base/util/units.h"
#include "host/block/core/dirty_bitmap.h"
#include "tests/unit/host/block/image_format_fixture.h"

namespace zova {
namespace {

class ParallelsTest : public ImageFormatTest {
protected:
    std::vector<uint8_t> pattern(size_t size, unsigned seed) {
        std::vector<uint8_t> d(size);
        for (size_t i = 0; i < size; i++) {
            d[i] = uint8_t(i * seed / 5 + 1);
        }
        return d;
    }
};

TEST_F(ParallelsTest, CreationAndAllocatingWritesFollowTheLayout) {
    create("parallels", "size=64M");
    std::vector<uint8_t> b = file_bytes();
    ASSERT_EQ(b.size(), MiB);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 16), "WithouFreSpacExt");
    EXPECT_EQ(le32_at(b, 16), 2u);
    EXPECT_EQ(le32_at(b, 20), 16u);
    EXPECT_EQ(le32_at(b, 24), 64u * MiB / 512 / 16 / 32);
    EXPECT_EQ(le32_at(b, 28), 2048u);
    EXPECT_EQ(le32_at(b, 32), 64u);
    EXPECT_EQ(le64_at(b, 36), 64u * MiB / 512);
    EXPECT_EQ(le32_at(b, 48), 2048u);

    BlockNode* bs = open(nullptr);
    EXPECT_STREQ(bs->drv->format_name, "parallels");
    EXPECT_EQ(le32_at(file_bytes(), 44), 0x746f6e59u);  // in use while open for writing
    BlockBackend* blk = backend(bs);
    std::vector<uint8_t> model(64 * MiB, 0);
    const std::vector<uint8_t> data = pattern(5000, 3);
    for (int64_t offset : {int64_t(3 * MiB + 100), int64_t(2 * MiB - 1000)}) {
        write(blk, offset, data);
        std::copy(data.begin(), data.end(), model.begin() + offset);
    }
    EXPECT_EQ(read(blk, 0, 64 * MiB), model);
    int64_t pnum = 0, map = 0;
    EXPECT_EQ(status(bs, 3 * MiB, MiB, &pnum, &map), BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(map, int64_t(MiB));  // the first cluster appended
    EXPECT_EQ(status(bs, 0, MiB, &pnum), 0);
    // The growth was preallocated beyond the clusters used.
    EXPECT_GT(file_size(), 4 * int64_t(MiB));
    EXPECT_EQ(blk_flush(blk), 0);
    b = file_bytes();
    EXPECT_EQ(le32_at(b, 64 + 4 * 3), 1u);  // data_end / tracks: the cluster at 1 MiB
    EXPECT_EQ(le32_at(b, 64 + 4 * 1), 2u);
    EXPECT_EQ(le32_at(b, 64 + 4 * 2), 3u);
    EXPECT_EQ(check(bs).corruptions, 0);
    blk_unref(blk);
    bdrv_unref(bs);
    // A clean close marks the header and cuts the preallocated space.
    b = file_bytes();
    EXPECT_EQ(le32_at(b, 44), 0u);
    EXPECT_EQ(b.size(), 4 * MiB);

    bs = open("parallels", 0);
    blk = backend(bs);
    EXPECT_EQ(read(blk, 0, 64 * MiB), model);
    blk_unref(blk);
    bdrv_unref(bs);

    std::string message;
    EXPECT_EQ(create("parallels", "size=1M,cluster_size=2G", &message), -EINVAL);
    EXPECT_EQ(message, "Cluster size is too large");
    EXPECT_EQ(create("parallels", "size=8T,cluster_size=512", &message), -E2BIG);
    EXPECT_EQ(message, "Image size is too large for this cluster size");
}

// A table entry holds the cluster's place in 32 bits (in sectors, in an image of the older kind): a cluster
// behind what it can name is refused, not given a truncated entry that puts the write over the header.
TEST_F(ParallelsTest, NoClusterIsAllocatedPastWhatATableEntryCanName) {
    create("parallels", "size=1M,cluster_size=4096");
    std::vector<uint8_t> b = file_bytes();
    memcpy(b.data(), "WithoutFreeSpace", 16);
    store_le<uint32_t>(b.data() + 64, 0xfffffff8u);  // cluster 0 ends at sector 2^32
    set_file_bytes(b);
    BlockNode* bs = open_node(node_options(R"({"driver": "parallels", "prealloc-mode": "truncate", "prealloc-size": 0,
                                               "file": {"driver": "file", "filename": ")" +
                                           image + "\"}}"),
                              BDRV_O_RDWR, &error_abort);
    BlockBackend* blk = backend(bs);
    write(blk, 4096, std::vector<uint8_t>(512, 7), -EFBIG);
    std::vector<uint8_t> head(16);
    std::ifstream(image, std::ios::binary).read(reinterpret_cast<char*>(head.data()), 16);
    EXPECT_EQ(std::string(head.begin(), head.end()), "WithoutFreeSpace");
    EXPECT_EQ(read(blk, 4096, 512), std::vector<uint8_t>(512, 0));
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(ParallelsTest, CheckFindsAndRepairsTheDamage) {
    create("parallels", "size=8M,cluster_size=64K");
    BlockNode* bs = open("parallels");
    BlockBackend* blk = backend(bs);
    write(blk, 0, pattern(64 * KiB, 7));
    blk_unref(blk);
    bdrv_unref(bs);
    // Left in use, with a cluster beyond the file and space leaked at the end.
    poke(44, 0x746f6e59, 4);
    poke(64 + 4 * 5, 10000, 4);
    std::vector<uint8_t> b = file_bytes();
    const size_t end = b.size();
    b.resize(end + 3 * 64 * KiB);
    set_file_bytes(b);

    EXPECT_EQ(open_error("parallels"), "parallels: Image was not closed correctly; cannot be opened read/write");
    bs = open("parallels", 0);  // read-only opens are fine
    BdrvCheckResult res = check(bs);
    EXPECT_EQ(res.corruptions, 2);
    // The cluster outside still counts as the end of the image, so nothing looks leaked yet.
    EXPECT_EQ(res.leaks, 0);
    bdrv_unref(bs);

    bs = open("parallels", BDRV_O_RDWR | BDRV_O_CHECK);
    res = check(bs, 0, BdrvCheckMode(BDRV_FIX_ERRORS | BDRV_FIX_LEAKS));
    EXPECT_EQ(res.corruptions_fixed, 2);
    EXPECT_EQ(res.leaks_fixed, 3);
    bdrv_unref(bs);
    b = file_bytes();
    EXPECT_EQ(le32_at(b, 44), 0u);
    EXPECT_EQ(le32_at(b, 64 + 4 * 5), 0u);
    bs = open("parallels");
    EXPECT_EQ(check(bs).corruptions + check(bs).leaks, 0);
    blk = backend(bs);
    EXPECT_EQ(read(blk, 0, 64 * KiB), pattern(64 * KiB, 7));
    blk_unref(blk);
    bdrv_unref(bs);

    const struct {
        size_t offset;
        uint32_t value;
        const char* message;
    } cases[] = {
        {16, 3, "Image not in Parallels format"},
        {28, 0, "Invalid image: Zero sectors per track"},
        {28, 4186128, "Invalid image: Too big cluster"},
        {32, 0x20000000, "Catalog too large"},
    };
    for (const auto& c : cases) {
        create("parallels", "size=8M");
        poke(c.offset, c.value, 4);
        EXPECT_EQ(open_error("parallels", 0), c.message);
    }
    // A table that would end past the end of the file (64 MiB of it after a 1 MiB header, or one entry more than
    // the file holds) fails as its read does, before it is allocated and read; one that ends with the file opens.
    for (const auto& [entries, opens] :
         {std::pair<uint32_t, bool>{16 * MiB, false}, {(MiB - 64) / 4 + 1, false}, {(MiB - 64) / 4, true}}) {
        create("parallels", "size=8M");
        ASSERT_EQ(file_size(), int64_t(MiB));
        poke(32, entries, 4);
        if (opens) {
            bdrv_unref(open("parallels", 0));
        } else {
            EXPECT_EQ(open_error("parallels", 0), "Could not open '" + image + "': Input/output error") << entries;
        }
    }
}

TEST_F(ParallelsTest, NewClustersStartAsTheBackingData) {
    // Clusters of 64 KiB, and of 64 MiB: those are copied through a buffer of bounded size, in pieces.
    const std::vector<uint8_t> base = pattern(4 * MiB, 11);
    set_file_bytes(base, dir + "/base.img");
    for (const char* cluster : {"64K", "64M"}) {
        create("parallels", std::string("size=128M,cluster_size=") + cluster);
        BlockNode* bs = open_node(node_options(R"({"driver": "parallels", "prealloc-mode": "truncate", "file": )"
                                               R"({"driver": "file", "filename": ")" +
                                               image +
                                               R"("}, "backing": {"driver": "raw", "file": {"driver": "file", )"
                                               R"("filename": ")" +
                                               dir + "/base.img\"}}}"),
                                  BDRV_O_RDWR, &error_abort);
        BlockBackend* blk = backend(bs);
        std::vector<uint8_t> model = base;
        EXPECT_LT(memory_growth_of([&] { write(blk, 70000, std::vector<uint8_t>(512, 0x77)); }), int64_t(32 * MiB))
            << cluster;
        std::fill(model.begin() + 70000, model.begin() + 70512, 0x77);
        EXPECT_EQ(read(blk, 0, 4 * MiB), model) << cluster;
        blk_unref(blk);
        bdrv_unref(bs);
    }
}

TEST_F(ParallelsTest, TruncateModeFallsBackForGoodWhereResizingCannotZero) {
    create("parallels", "size=8M,cluster_size=64K");
    GrowDisk disk;
    disk.data = file_bytes();
    grow_disk_current = &disk;
    BlockNode* gd = bdrv_new_open_driver(&grow_disk_driver, "prl-gd", BDRV_O_RDWR, &error_abort);
    BlockNode* bs = open_node(node_options(R"({"driver": "parallels", "prealloc-mode": "truncate", )"
                                           R"("prealloc-size": "256K", "file": "prl-gd"})"),
                              BDRV_O_RDWR, &error_abort);
    bdrv_unref(gd);
    BlockBackend* blk = backend(bs);
    std::vector<uint8_t> model(8 * MiB, 0);
    for (int64_t cluster = 0; cluster < 12; cluster++) {
        const std::vector<uint8_t> data = pattern(4096, unsigned(cluster + 2));
        write(blk, cluster * 64 * KiB + 512, data);
        std::copy(data.begin(), data.end(), model.begin() + cluster * 64 * KiB + 512);
    }
    EXPECT_EQ(read(blk, 0, 8 * MiB), model);
    // Several growths, one refused resize: the rest zero-write the new space.
    EXPECT_EQ(disk.zero_truncates, 1);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(ParallelsTest, TheFormatExtensionCarriesDirtyBitmaps) {
    create("parallels", "size=8M,cluster_size=64K");
    std::vector<uint8_t> b = file_bytes();
    const size_t ext = b.size();
    b.resize(ext + 64 * KiB);
    std::vector<uint8_t> cluster(64 * KiB, 0);
    store_le<uint64_t>(cluster.data(), 0xAB234CEF23DCEA87ULL);
    // One bitmap, all ones, of 64 KiB granularity.
    store_le<uint64_t>(cluster.data() + 24, 0x20385FAE252CB34AULL);
    store_le<uint32_t>(cluster.data() + 40, 32 + 8);
    store_le<uint64_t>(cluster.data() + 48, 8 * MiB / 512);
    for (int i = 0; i < 16; i++) {
        cluster[56 + i] = uint8_t(0x10 + i);
    }
    store_le<uint32_t>(cluster.data() + 72, 128);
    store_le<uint32_t>(cluster.data() + 76, 1);
    store_le<uint64_t>(cluster.data() + 80, 1);
    const auto seal = [&](std::vector<uint8_t>& c) {
        GChecksum* md5 = g_checksum_new(G_CHECKSUM_MD5);
        g_checksum_update(md5, c.data() + 24, gssize(c.size() - 24));
        gsize len = 16;
        g_checksum_get_digest(md5, c.data() + 8, &len);
        g_checksum_free(md5);
    };
    seal(cluster);
    std::copy(cluster.begin(), cluster.end(), b.begin() + ext);
    store_le<uint64_t>(b.data() + 56, ext / 512);
    set_file_bytes(b);

    BlockNode* bs = open("parallels", 0);
    BdrvDirtyBitmap* bitmap = bdrv_dirty_bitmap_first(bs);
    ASSERT_TRUE(bitmap);
    EXPECT_STREQ(bdrv_dirty_bitmap_name(bitmap), "10111213-1415-1617-1819-1a1b1c1d1e1f");
    EXPECT_EQ(bdrv_get_dirty_count(bitmap), int64_t(8 * MiB));
    bdrv_unref(bs);

    // Read-write opens leave the bitmaps alone, and drop the extension, whose space new clusters may take.
    {
        const std::vector<uint8_t> kept = b;
        bs = open("parallels");
        EXPECT_FALSE(bdrv_dirty_bitmap_first(bs));
        EXPECT_EQ(le64_at(file_bytes(), 56), 0u);
        BlockBackend* blk = backend(bs);
        write(blk, 4096, pattern(512, 7));
        blk_unref(blk);
        bdrv_unref(bs);
        bs = open("parallels", 0);
        EXPECT_FALSE(bdrv_dirty_bitmap_first(bs));
        blk = backend(bs);
        std::vector<uint8_t> expected(64 * KiB, 0);
        const std::vector<uint8_t> data = pattern(512, 7);
        std::copy(data.begin(), data.end(), expected.begin() + 4096);
        EXPECT_EQ(read(blk, 0, 64 * KiB), expected);
        blk_unref(blk);
        bdrv_unref(bs);
        set_file_bytes(kept);
    }

    const struct {
        size_t offset;
        uint64_t value;
        unsigned size;
        const char* message;
    } cases[] = {
        {0, 1, 8, "Wrong parallels Format Extension magic: 0x1, expected: 0xab234cef23dcea87"},
        {48, 100, 8, "Bitmap size (in sectors) 100 differs from disk size in sectors 16384"},
        {32, 1, 8, "Flags for extension feature are unsupported"},
        {24, 5, 8, "Unknown feature: 0x5"},
        // A granularity that is no power of two, or whose bytes a 32-bit count does not hold, is a damaged feature.
        {72, 3, 4, "Bitmaps feature corrupted: granularity of 3 sectors is not a power of two up to 4194304"},
        {72, 0, 4, "Bitmaps feature corrupted: granularity of 0 sectors is not a power of two up to 4194304"},
        {72, 1u << 23, 4,
         "Bitmaps feature corrupted: granularity of 8388608 sectors is not a power of two up to 4194304"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bad = cluster;
        store_le_sized(bad.data() + c.offset, c.size, c.value);
        if (c.offset) {
            seal(bad);
        }
        std::copy(bad.begin(), bad.end(), b.begin() + ext);
        set_file_bytes(b);
        EXPECT_EQ(open_error("parallels", 0), c.message);
    }
    std::vector<uint8_t> bad = cluster;
    bad[100] ^= 1;
    std::copy(bad.begin(), bad.end(), b.begin() + ext);
    set_file_bytes(b);
    EXPECT_EQ(open_error("parallels", 0), "Wrong checksum in Format Extension header. Format extension is corrupted.");

    // The extension's cluster, or a bitmap's data cluster, placed past the end of the file fails as its read does,
    // before a cluster's worth (up to 2 GiB) is allocated and read.
    std::vector<uint8_t> past = b;
    std::copy(cluster.begin(), cluster.end(), past.begin() + ext);
    store_le<uint64_t>(past.data() + 56, (past.size() + 64 * KiB) / 512);
    set_file_bytes(past);
    EXPECT_EQ(open_error("parallels", 0), "Failed to read Format Extension cluster: Input/output error");
    bad = cluster;
    store_le<uint64_t>(bad.data() + 80, (past.size() + 64 * KiB) / 512);
    seal(bad);
    past = b;
    std::copy(bad.begin(), bad.end(), past.begin() + ext);
    set_file_bytes(past);
    EXPECT_EQ(open_error("parallels", 0), "Failed to read bitmap data cluster: Input/output error");
}

TEST_F(ParallelsTest, NewClustersLandOnAWholeMultipleWhateverTheDataOffset) {
    // With the second magic a table entry counts clusters; a data offset of 0 (or not a whole cluster) must
    // not put the first new cluster over the header and table.
    for (const uint32_t data_off : {0u, 129u}) {
        create("parallels", "size=8M,cluster_size=64K");
        std::vector<uint8_t> b = file_bytes();
        ASSERT_EQ(std::string(b.begin(), b.begin() + 16), "WithouFreSpacExt");
        store_le<uint32_t>(b.data() + 48, data_off);
        set_file_bytes(b);
        BlockNode* bs = open("parallels");
        BlockBackend* blk = backend(bs);
        const std::vector<uint8_t> data = pattern(64 * KiB, 5);
        write(blk, 64 * KiB, data);
        EXPECT_EQ(read(blk, 64 * KiB, 64 * KiB), data) << data_off;
        blk_unref(blk);
        bdrv_unref(bs);
        b = file_bytes();
        EXPECT_EQ(std::string(b.begin(), b.begin() + 16), "WithouFreSpacExt") << data_off;
        EXPECT_GE(le32_at(b, 64 + 4), 1u) << data_off;
        bs = open("parallels", 0);
        EXPECT_EQ(check(bs).corruptions, 0) << data_off;
        blk = backend(bs);
        EXPECT_EQ(read(blk, 64 * KiB, 64 * KiB), data) << data_off;
        EXPECT_EQ(read(blk, 0, 64 * KiB), std::vector<uint8_t>(64 * KiB, 0)) << data_off;
        blk_unref(blk);
        bdrv_unref(bs);
    }
}

}  // namespace
}  // namespace zova
