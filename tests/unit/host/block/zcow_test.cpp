// The zcow version-1 driver against its header and tables as read from the file's bytes: creation, plain and
// compressed clusters, a backing file, encryption, emptying and damaged headers.

#include "base/util/units.h"
#include "base/zom/object.h"
#include "host/crypto/secret.h"
#include "tests/unit/host/block/image_format_fixture.h"

namespace zova {
namespace {

// Creates zcow images, drives them through a block backend and checks both what the guest reads
// and the raw bytes left in the file. Where data is written, `model` holds what the disk should
// read and is changed beside each write, so one comparison covers the written bytes and their
// surroundings. `l2_entry` walks the on-disk tables itself, so the driver's layout is not judged
// by the driver's own lookup. Backend and node are both released before an image is opened again.
class ZcowTest : public ImageFormatTest {
protected:
    std::vector<uint8_t> pattern(size_t size, unsigned seed) {
        std::vector<uint8_t> data(size);
        for (size_t i = 0; i < size; i++) {
            // The product is cut to its low byte after the shift: with seed 7, index 100 gives 700
            // >> 3 = 87. An odd seed repeats every 2048 bytes.
            data[i] = uint8_t((i * seed) >> 3);
        }
        return data;
    }

    /// The L2 entry of `offset` in an image without a backing file (4 KiB clusters, 512-entry tables).
    uint64_t l2_entry(const std::vector<uint8_t>& b, uint64_t offset) {
        const uint64_t l1_offset = be64_at(b, 40);
        // One L2 table maps 512 clusters of 4 KiB, which is 2 MiB, hence the shift by 21 (12 + 9
        // bits). For 5 MiB the L1 index is 2 and the L2 index 256. Other cluster or table sizes
        // would need other shifts.
        const uint64_t l2_offset = be64_at(b, l1_offset + 8 * (offset >> 21));
        // An L1 entry of zero means that no L2 table exists yet. Without the check, the header at
        // offset 0 would be read as a table.
        return l2_offset ? be64_at(b, l2_offset + 8 * ((offset >> 12) & 511)) : 0;
    }
};

TEST_F(ZcowTest, CreationWritesHeaderNameAndTable) {
    create("zcow", "size=1M");
    std::vector<uint8_t> b = file_bytes();
    // The header takes 48 bytes. 1 MiB needs a single 8-byte L1 entry, yet the table fills 512
    // bytes: 48 + 512 = 560.
    ASSERT_EQ(b.size(), 560u);
    EXPECT_EQ(be32_at(b, 0), 0x5a4649fbu);
    EXPECT_EQ(be32_at(b, 4), 1u);
    EXPECT_EQ(be64_at(b, 8), 0u);
    EXPECT_EQ(be64_at(b, 24), uint64_t(MiB));
    // Sizes are stored as powers of two: 4096-byte clusters and 512 entries per L2 table.
    EXPECT_EQ(b[32], 12);
    EXPECT_EQ(b[33], 9);
    EXPECT_EQ(be32_at(b, 36), 0u);
    EXPECT_EQ(be64_at(b, 40), 48u);

    create("zcow", "size=100M,backing_file=base.img,backing_fmt=raw");
    b = file_bytes();
    EXPECT_EQ(be64_at(b, 8), 48u);
    EXPECT_EQ(be32_at(b, 16), 8u);
    EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 56), "base.img");
    // With a backing file the clusters shrink to 512 bytes and the L2 tables grow to 4096 entries,
    // so a table still maps 2 MiB.
    EXPECT_EQ(b[32], 9);
    EXPECT_EQ(b[33], 12);
    // The name follows the header and the L1 table follows the name: 48 + 8 = 56.
    EXPECT_EQ(be64_at(b, 40), 56u);

    std::string message;
    EXPECT_EQ(create("zcow", "size=1M,backing_file=base.img,backing_fmt=nonesuch", &message), -EINVAL);
    EXPECT_EQ(message, "unrecognized backing format 'nonesuch'");
    EXPECT_EQ(create("zcow", "size=0", &message), -EINVAL);
    EXPECT_EQ(message, "Image size is too small, cannot be zero length");
}

TEST_F(ZcowTest, PlainAndCompressedClustersReadBack) {
    create("zcow", "size=8M");
    BlockNode* bs = open(nullptr);
    EXPECT_STREQ(bs->drv->format_name, "zcow");
    BlockBackend* blk = backend(bs);
    std::vector<uint8_t> model(8 * MiB, 0);
    const std::vector<uint8_t> data = pattern(10000, 7);
    // The first write starts inside a cluster, the second crosses a cluster boundary off sector
    // alignment, and the third starts on a boundary and ends 1808 bytes into its third cluster.
    for (int64_t offset : {int64_t(4096 + 512), int64_t(3 * MiB - 1000), int64_t(5 * MiB)}) {
        write(blk, offset, data);
        std::copy(data.begin(), data.end(), model.begin() + offset);
    }
    // A compressible cluster is stored compressed, an incompressible one plain.
    const std::vector<uint8_t> compressible(4096, 0x33);
    std::vector<uint8_t> noise(4096);
    // The fixed seed gives the same noise on every run, so whether it compresses cannot vary.
    std::mt19937 rng(5);
    for (uint8_t& x : noise) {
        x = uint8_t(rng());
    }
    EXPECT_EQ(blk_pwrite_compressed(blk, 6 * MiB, 4096, compressible.data()), 0);
    EXPECT_EQ(blk_pwrite_compressed(blk, 7 * MiB, 4096, noise.data()), 0);
    std::copy(compressible.begin(), compressible.end(), model.begin() + 6 * MiB);
    std::copy(noise.begin(), noise.end(), model.begin() + 7 * MiB);
    // Not a whole cluster, nor the end of the disk.
    EXPECT_EQ(blk_pwrite_compressed(blk, 0, 512, compressible.data()), -EINVAL);
    EXPECT_EQ(read(blk, 0, 8 * MiB), model);

    std::vector<uint8_t> b = file_bytes();
    // Bit 63 of an L2 entry marks a compressed cluster. It is clear for a plain one, whose entry
    // is then simply its file offset.
    EXPECT_NE(l2_entry(b, 6 * MiB) >> 63, 0u);
    EXPECT_EQ(l2_entry(b, 7 * MiB) >> 63, 0u);
    EXPECT_EQ(l2_entry(b, 0), 0u);
    int64_t pnum = 0, map = 0;
    // A compressed cluster holds data but reports no valid offset, because the file's bytes there
    // are not the guest's bytes.
    EXPECT_EQ(status(bs, 6 * MiB, MiB, &pnum), BDRV_BLOCK_DATA);
    EXPECT_EQ(pnum, 4096);
    EXPECT_EQ(status(bs, 7 * MiB + 100, MiB, &pnum, &map), BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, 4096 - 100);
    // A plain cluster maps straight into the file, so 100 bytes into the cluster is 100 bytes past
    // its entry.
    EXPECT_EQ(map, int64_t(l2_entry(b, 7 * MiB)) + 100);
    EXPECT_EQ(status(bs, 0, MiB, &pnum), 0);

    // Part of a compressed cluster rewritten: the rest comes from its compressed form.
    write(blk, 6 * MiB + 1024, std::vector<uint8_t>(512, 0x44));
    std::fill(model.begin() + 6 * MiB + 1024, model.begin() + 6 * MiB + 1536, 0x44);
    // A compressed write over a plain cluster takes a fresh place and leaves the old data alone.
    const uint64_t old_plain = l2_entry(file_bytes(), 5 * MiB);
    EXPECT_EQ(blk_pwrite_compressed(blk, 5 * MiB, 4096, compressible.data()), 0);
    std::copy(compressible.begin(), compressible.end(), model.begin() + 5 * MiB);
    EXPECT_EQ(read(blk, 0, 8 * MiB), model);
    blk_unref(blk);
    bdrv_unref(bs);
    b = file_bytes();
    // The write at 5 MiB began on a cluster boundary, so the old cluster held the first 4096 bytes
    // of `data`. The difference, zero here, is the position within `data`.
    EXPECT_EQ(memcmp(b.data() + old_plain, data.data() + (5 * MiB - 5 * MiB), 4096), 0);

    bs = open("zcow", 0);
    blk = backend(bs);
    EXPECT_EQ(read(blk, 0, 8 * MiB), model);
    blk_unref(blk);
    bdrv_unref(bs);

    // Emptying drops every table.
    bs = open("zcow");
    EXPECT_EQ(bs->drv->bdrv_make_empty(bs), 0);
    blk = backend(bs);
    EXPECT_EQ(read(blk, 0, 8 * MiB), std::vector<uint8_t>(8 * MiB, 0));
    blk_unref(blk);
    bdrv_unref(bs);
    // What remains is the header and the L1 table: 8 MiB at 2 MiB per entry is four entries of 8
    // bytes, 80 bytes in all.
    EXPECT_EQ(file_size(), 48 + 8 * 4);
}

TEST_F(ZcowTest, UnwrittenSectorsComeFromTheBackingFile) {
    const std::vector<uint8_t> base = pattern(2 * MiB, 3);
    set_file_bytes(base, dir + "/base.img");
    create("zcow", "size=2M,backing_file=base.img,backing_fmt=raw");
    BlockNode* bs = open_node(node_options(R"({"driver": "zcow", "file": {"driver": "file", "filename": ")" + image +
                                           R"("}, "backing": {"driver": "raw", "file": {"driver": "file", )"
                                           R"("filename": ")" +
                                           dir + "/base.img\"}}}"),
                              BDRV_O_RDWR, &error_abort);
    EXPECT_EQ(bs->backing_file, "base.img");
    BlockBackend* blk = backend(bs);
    std::vector<uint8_t> model = base;
    const std::vector<uint8_t> data = pattern(700, 11);
    // Bytes 1000 to 1699 touch the 512-byte clusters 1 to 3 and cover only cluster 2 fully, so the
    // rest of clusters 1 and 3 must still read as the base.
    write(blk, 1000, data);
    std::copy(data.begin(), data.end(), model.begin() + 1000);
    EXPECT_EQ(read(blk, 0, 2 * MiB), model);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(ZcowTest, EncryptedClustersHoldEncryptedZerosAroundTheData) {
    // The secret has to exist before the image options name it, and it stays until the image is
    // closed.
    object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "zsec", {{"data", "twelve"}}, &error_abort);
    create("zcow", "size=1M,encrypt.format=aes,encrypt.key-secret=zsec");
    EXPECT_EQ(be32_at(file_bytes(), 36), 1u);
    if (bdrv_uses_whitelist()) {
        EXPECT_EQ(open_error("zcow"),
                  "Use of AES-CBC encrypted zcow images is no longer supported in system emulators");
    } else {
        BlockNode* bs = open_node(node_options(R"({"driver": "zcow", "encrypt.key-secret": "zsec", "file": )"
                                               R"({"driver": "file", "filename": ")" +
                                               image + "\"}}"),
                                  BDRV_O_RDWR, &error_abort);
        EXPECT_TRUE(bs->encrypted);
        BlockBackend* blk = backend(bs);
        const std::vector<uint8_t> data(512, 0x5c);
        // This fills only sector 2 of the second cluster; the other seven sectors must read back
        // as zeros.
        write(blk, 4096 + 1024, data);
        std::vector<uint8_t> model(8192, 0);
        std::copy(data.begin(), data.end(), model.begin() + 4096 + 1024);
        EXPECT_EQ(read(blk, 0, 8192), model);
        const std::vector<uint8_t> b = file_bytes();
        const uint64_t cluster = l2_entry(b, 4096);
        for (int sector = 0; sector < 8; sector++) {
            // Zeros encrypted for their place, and the data: nothing is stored in the clear.
            EXPECT_NE(std::count(b.begin() + cluster + 512 * sector, b.begin() + cluster + 512 * (sector + 1), 0), 512)
                << sector;
        }
        int64_t pnum = 0;
        // No offset is reported for an encrypted cluster, since reading the file there directly
        // would give ciphertext.
        EXPECT_EQ(status(bs, 4096, 4096, &pnum), BDRV_BLOCK_DATA);
        blk_unref(blk);
        bdrv_unref(bs);
    }
    object_unparent(object_resolve_path_component(object_get_objects_root(), "zsec"));
}

TEST_F(ZcowTest, DamagedHeadersAreRefused) {
    // Each case overwrites one header field of `size` bytes at `offset`. The size fields hold
    // exponents: 8 means 256-byte clusters, below 512, and 14 means 16384 entries of 8 bytes, 128
    // KiB, above 64k.
    const struct {
        size_t offset;
        uint64_t value;
        unsigned size;
        const char* message;
        const char* hint;
    } cases[] = {
        {0, 0x5a4649fa, 4, "Image not in zcow format", ""},
        {4, 2, 4, "zcow (v1) does not support zcow version 2", "Try the 'zcow2' driver instead.\n"},
        {4, 4, 4, "zcow (v1) does not support zcow version 4", ""},
        {24, 1, 8, "Image size is too small (must be at least 2 bytes)", ""},
        {32, 8, 1, "Cluster size must be between 512 and 64k", ""},
        {33, 14, 1, "L2 table size must be between 512 and 64k", ""},
        {36, 2, 4, "invalid encryption method in zcow header", ""},
        {24, 0xffffffffffffff00, 8, "Image too large", ""},
    };
    for (const auto& c : cases) {
        // A fresh image for each case leaves exactly one damaged field, so the message can only
        // come from that one.
        create("zcow", "size=1M");
        poke(c.offset, c.value, c.size, true);
        LocalError err;
        EXPECT_FALSE(open("zcow", 0, err.out()));
        EXPECT_STREQ(err.message(), c.message);
        EXPECT_EQ(err ? err.get()->hint : "", c.hint);
    }
    // An L1 table that would end past the file's end (1 GiB of it, or from past the end) fails as its read does,
    // before it is allocated and read.
    for (const auto& [offset, value] : {std::pair<size_t, uint64_t>{24, uint64_t(1) << 48}, {40, ~uint64_t(0) << 9}}) {
        // A disk of 2^48 bytes at 2 MiB per entry needs 2^27 L1 entries of 8 bytes, which is the 1
        // GiB. The other value replaces the table's own offset with 0xfffffffffffffe00.
        create("zcow", "size=1M");
        poke(offset, value, 8, true);
        EXPECT_EQ(open_error("zcow", 0), "Could not open '" + image + "': Input/output error");
    }
    create("zcow", "size=1M,backing_file=base.img");
    poke(16, 1024, 4, true);
    // Even when the backing file is not to be opened, the length of its name in the header is
    // checked; 1024 is already too long.
    EXPECT_EQ(open_error("zcow", BDRV_O_NO_BACKING), "Backing file name too long");
}

}  // namespace
}  // namespace zova
