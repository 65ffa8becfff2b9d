// The VHD driver against the footer, dynamic-disk header and block table as read from the file's bytes:
// geometry rounding at creation, allocating writes that move the footer, the rules for the disk size, and
// damaged images.

#include "base/util/units.h"
#include "schema/block_create.h"
#include "tests/unit/host/block/image_format_fixture.h"

namespace zova {
namespace {

// Footer fields by their byte offsets.
constexpr size_t CREATOR_APP = 28, CURRENT_SIZE = 48, CYLS = 56, HEADS = 58, SECS = 59, TYPE = 60, CHECKSUM = 64;

// Sums the `size` bytes from `start`, leaving out the four that hold the checksum, and returns the
// sum's complement. `field` is an absolute file offset, like `start`: for the dynamic header,
// start 512 and field 548 skip i = 36 to 39.
uint32_t checksum_of(const std::vector<uint8_t>& b, size_t start, size_t size, size_t field) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i++) {
        if (i < field - start || i >= field - start + 4) {
            sum += b[start + i];
        }
    }
    return ~sum;
}

// Adds two ways in: `edit_footer` changes an existing image on disk, while `create_vpc` fills in
// the schema record directly, without option text, and hands back the error message and hint.
class VpcTest : public ImageFormatTest {
protected:
    /// Rewrites the footer copies (at 0 when present, and at the end) with a correct checksum after `edit`.
    template <class F>
    void edit_footer(F edit) {
        std::vector<uint8_t> b = file_bytes();
        for (size_t at : {size_t(0), b.size() - 512}) {
            // A fixed image has disk data at offset 0, so a place without the signature is left as
            // it is. The file must hold at least 512 bytes, or the second offset would wrap
            // around.
            if (memcmp(b.data() + at, "conectix", 8)) {
                continue;
            }
            // The edit has to come before the sum, because the checksum covers the edited bytes.
            edit(b.data() + at);
            store_be<uint32_t>(b.data() + at + CHECKSUM, checksum_of(b, at, 512, at + CHECKSUM));
        }
        set_file_bytes(b);
    }

    int create_vpc(uint64_t size, bool force, std::string* message, std::string* hint) {
        BlockdevCreateOptions opts;
        opts.driver = BlockdevDriver::BLOCKDEV_DRIVER_VPC;
        auto& vpc = opts.u.emplace<BlockdevCreateOptionsVpc>();
        vpc.size = size;
        vpc.force_size = force;
        return schema_create(opts, message, hint);
    }
};

TEST_F(VpcTest, CreationRoundsTheSizeToTheGeometry) {
    // Sizes round up to whole cylinders. 1 GiB is 2097152 sectors; 2080 cylinders of 16 * 63 give
    // 2096640, too few, so 2081 give 2097648. At 4096 sectors a block that is 512.1 blocks, hence
    // 513 table entries. 10 MiB becomes 302 * 4 * 17 = 20536 sectors and 6 entries. With the size
    // forced, it stays at 20480 sectors and exactly 5 entries, and the geometry fields hold
    // 65535/16/255 instead.
    const struct {
        const char* options;
        int64_t sectors;
        uint16_t cyls;
        uint8_t heads, secs;
        uint32_t bat_entries;
    } cases[] = {
        {"size=1G", 2097648, 2081, 16, 63, 513},
        {"size=10M", 20536, 302, 4, 17, 6},
        {"size=10M,force_size=on", 20480, 65535, 16, 255, 5},
        {"size=0", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        create("vpc", c.options);
        const std::vector<uint8_t> b = file_bytes();
        ASSERT_GE(b.size(), 2048u) << c.options;
        // The table fills whole sectors: 513 entries take 2052 bytes and round up to 2560, 6
        // entries take 24 and round up to 512, and no entries take none.
        const int64_t bat_bytes = align_up<int64_t>(int64_t(c.bat_entries) * 4, 512);
        // 1536 is the 512-byte footer copy plus the 1024-byte dynamic header; the last 512 bytes
        // are the closing footer. The fatal assertion keeps the offsets computed below inside the
        // buffer.
        ASSERT_EQ(int64_t(b.size()), 1536 + bat_bytes + 512) << c.options;
        // The footer at the start and its copy behind the table.
        for (size_t at : {size_t(0), b.size() - 512}) {
            EXPECT_EQ(memcmp(b.data() + at, "conectix", 8), 0);
            EXPECT_EQ(be32_at(b, at + 8), 2u);
            EXPECT_EQ(be32_at(b, at + 12), 0x00010000u);
            EXPECT_EQ(be64_at(b, at + 16), 512u);
            // The creator differs for a forced size, since on opening the "zova" creator makes the
            // geometry count, which does not describe such a disk.
            EXPECT_EQ(memcmp(b.data() + at + CREATOR_APP, strstr(c.options, "force") ? "zov2" : "zova", 4), 0);
            EXPECT_EQ(memcmp(b.data() + at + 36, "Wi2k", 4), 0);
            EXPECT_EQ(be64_at(b, at + CURRENT_SIZE), uint64_t(c.sectors) * 512) << c.options;
            EXPECT_EQ(be16_at(b, at + CYLS), c.cyls) << c.options;
            EXPECT_EQ(b[at + HEADS], c.heads) << c.options;
            EXPECT_EQ(b[at + SECS], c.secs) << c.options;
            EXPECT_EQ(be32_at(b, at + TYPE), 3u);
            EXPECT_EQ(be32_at(b, at + CHECKSUM), checksum_of(b, at, 512, at + CHECKSUM));
        }
        EXPECT_EQ(memcmp(b.data() + 512, "cxsparse", 8), 0);
        EXPECT_EQ(be64_at(b, 512 + 8), UINT64_MAX);
        EXPECT_EQ(be64_at(b, 512 + 16), 1536u);
        EXPECT_EQ(be32_at(b, 512 + 28), c.bat_entries) << c.options;
        EXPECT_EQ(be32_at(b, 512 + 32), 0x200000u);
        EXPECT_EQ(be32_at(b, 512 + 36), checksum_of(b, 512, 1024, 512 + 36));
        // An unallocated entry is 0xffffffff. The padding up to the end of the table's last sector
        // carries the same bytes, so the whole range is compared.
        EXPECT_TRUE(std::all_of(b.begin() + 1536, b.begin() + 1536 + bat_bytes, [](uint8_t x) { return x == 0xff; }));

        // No format is named here, so the driver must be found by probing the footer copy at the
        // start of the file.
        BlockNode* bs = open(nullptr);
        EXPECT_STREQ(bs->drv->format_name, "vpc");
        EXPECT_EQ(bs->total_sectors, c.sectors) << c.options;
        bdrv_unref(bs);
    }

    // Fixed: the disk, then the footer.
    create("vpc", "size=10M,subformat=fixed");
    const std::vector<uint8_t> b = file_bytes();
    ASSERT_EQ(b.size(), 20536 * 512 + 512u);
    // All ones means that no dynamic header follows; a dynamic image holds 512 here.
    EXPECT_EQ(be64_at(b, b.size() - 512 + 16), UINT64_MAX);
    EXPECT_EQ(be32_at(b, b.size() - 512 + TYPE), 2u);
    // Nothing at the start tells a fixed image from a raw one, so it is opened by name.
    BlockNode* bs = open("vpc");
    EXPECT_EQ(bs->total_sectors, 20536);
    bdrv_unref(bs);
}

TEST_F(VpcTest, TheSchemaFormRefusesASizeTheGeometryCannotExpress) {
    std::string message, hint;
    EXPECT_EQ(create_vpc(GiB, false, &message, &hint), -EINVAL);
    EXPECT_EQ(message, "The requested image size cannot be represented in CHS geometry");
    // The size suggested is the one the geometry rounds up to: 2097648 sectors * 512 = 1073995776.
    EXPECT_EQ(hint, "Try size=1073995776 or force-size=on (the latter makes the image incompatible with Virtual PC)\n");
    EXPECT_EQ(create_vpc(GiB, true, &message, &hint), 0);
    // Forcing lifts the geometry rule but not the 2040 GiB limit.
    EXPECT_EQ(create_vpc(2041 * GiB, true, &message, &hint), -EFBIG);
    EXPECT_EQ(message, "Disk size is too large, max size is 2040 GiB");
}

TEST_F(VpcTest, WritesAppendBlocksAndMoveTheFooter) {
    create("vpc", "size=10M");
    BlockNode* bs = open("vpc");
    BlockBackend* blk = backend(bs);
    const int64_t disk = 20536 * 512;
    std::vector<uint8_t> model(size_t(disk), 0);

    std::vector<uint8_t> data(6000);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 13 + 5);
    }
    // Block 1 first, then a write across the end of block 2 into block 3.
    write(blk, 3 * MiB + 100, data);
    // 3000 bytes land at the end of block 2 and 3000 at the start of block 3, so one request
    // allocates two blocks.
    write(blk, 6 * MiB - 3000, data);
    std::copy(data.begin(), data.end(), model.begin() + 3 * MiB + 100);
    std::copy(data.begin(), data.end(), model.begin() + 6 * MiB - 3000);

    const std::vector<uint8_t> b = file_bytes();
    const int64_t block0 = 1536 + 512;  // where the footer copy was
    // A block is stored as a bitmap followed by its data. The bitmap needs one bit for each of the
    // 4096 sectors, which is 512 bytes.
    const int64_t stride = 512 + 2 * MiB;
    // The first block takes the old footer's place at 2048, and the footer ends up behind the
    // third.
    ASSERT_EQ(int64_t(b.size()), block0 + 3 * stride + 512);
    EXPECT_EQ(be32_at(b, 1536 + 4 * 0), 0xffffffffu);
    // Entries follow the order of allocation and point at the bitmap, in sectors: block 1 is at
    // 2048 / 512 = 4, block 2 at 4 + 4097 = 4101 and block 3 at 8198.
    EXPECT_EQ(be32_at(b, 1536 + 4 * 1), uint32_t(block0 / 512));
    EXPECT_EQ(be32_at(b, 1536 + 4 * 2), uint32_t((block0 + stride) / 512));
    EXPECT_EQ(be32_at(b, 1536 + 4 * 3), uint32_t((block0 + 2 * stride) / 512));
    // The bitmap marks the whole block as present although 6000 bytes were written, so the rest of
    // the block must read as zeros from the file.
    EXPECT_TRUE(std::all_of(b.begin() + block0, b.begin() + block0 + 512, [](uint8_t x) { return x == 0xff; }));
    EXPECT_EQ(b[size_t(block0 + 512 + MiB + 100)], data[0]);
    EXPECT_EQ(memcmp(b.data() + b.size() - 512, b.data(), 512), 0);
    EXPECT_EQ(read(blk, 0, disk), model);

    int64_t pnum = 0, map = 0;
    // The first two blocks: one unallocated run up to block 1.
    EXPECT_EQ(status(bs, 512, disk - 512, &pnum), BDRV_BLOCK_ZERO);
    EXPECT_EQ(pnum, 2 * int64_t(MiB) - 512);
    // The run stops at the end of block 1 although block 2 is allocated too: the bitmap of block 2
    // lies between their data, so the file offsets do not continue.
    EXPECT_EQ(status(bs, 2 * MiB + 4096, disk, &pnum, &map), BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, 2 * int64_t(MiB) - 4096);
    EXPECT_EQ(map, block0 + 512 + 4096);
    // Blocks 4 and 5 are both unallocated and come back as one run, cut off at the end of the
    // disk, 56 sectors into block 5.
    EXPECT_EQ(status(bs, 8 * MiB, disk - 8 * MiB, &pnum), BDRV_BLOCK_ZERO);
    EXPECT_EQ(pnum, disk - 8 * int64_t(MiB));
    BlockDriverInfo bdi;
    EXPECT_EQ(bdrv_get_info(bs, &bdi), 0);
    EXPECT_EQ(bdi.cluster_size, int32_t(2 * MiB));
    blk_unref(blk);
    bdrv_unref(bs);

    // A fresh open must find the same contents from the file alone, through the table and footer
    // written earlier.
    bs = open("vpc", 0);
    blk = backend(bs);
    EXPECT_EQ(read(blk, 0, disk), model);
    blk_unref(blk);
    bdrv_unref(bs);

    // A fixed image is the disk itself.
    create("vpc", "size=10M,subformat=fixed");
    bs = open("vpc");
    blk = backend(bs);
    write(blk, 4096, data);
    EXPECT_EQ(status(bs, 0, disk, &pnum, &map), BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_DESCEND);
    EXPECT_EQ(pnum, disk);
    blk_unref(blk);
    bdrv_unref(bs);
    EXPECT_EQ(memcmp(file_bytes().data() + 4096, data.data(), data.size()), 0);
}

TEST_F(VpcTest, AFailedAllocationLeavesTheBlockUnallocated) {
    create("vpc", "size=10M");
    MemDisk disk;
    disk.data = file_bytes();
    // The image itself is 2560 bytes long; the padding gives the memory disk room for the blocks
    // appended below.
    disk.data.resize(16 * MiB);
    mem_disk_current = &disk;
    BlockNode* md = bdrv_new_open_driver(&mem_disk_driver, "vpc-md", BDRV_O_RDWR, &error_abort);
    BlockNode* bs = open_node(node_options(R"({"driver": "vpc", "file": "vpc-md"})"), BDRV_O_RDWR, &error_abort);
    bdrv_unref(md);
    BlockBackend* blk = backend(bs);
    // The bitmap of block 1 cannot be made stable, so its allocation fails...
    disk.fail_flushes = true;
    write(blk, 2 * MiB, std::vector<uint8_t>(512, 1), -EIO);
    disk.fail_flushes = false;
    // ... and the next allocation takes the same place for block 3, which block 1 must not share.
    write(blk, 6 * MiB, std::vector<uint8_t>(512, 3));
    // Both writes start at the beginning of their block, so an entry left behind for block 1 would
    // make this read return the 3s of block 3.
    EXPECT_EQ(read(blk, 2 * MiB, 512), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(read(blk, 6 * MiB, 512), std::vector<uint8_t>(512, 3));
    blk_unref(blk);
    bdrv_unref(bs);
}

// A table entry counts sectors in 32 bits: a block that would begin beyond what it can name is refused, not
// placed where the truncated number points, over the headers and the table.
TEST_F(VpcTest, NoBlockIsAllocatedPastWhatATableEntryCanName) {
    create("vpc", "size=10M");
    std::vector<uint8_t> b = file_bytes();
    // Block 0 lies just below 2 TiB, so the next block would begin behind the last sector an entry names.
    const uint64_t last_block = uint64_t(0xfffff000) * 512;
    // Block 0 takes 4097 sectors, so it ends at sector 0xfffff000 + 4097 = 2^32 + 1. Cut to 32
    // bits that would be sector 1, where the dynamic header lies.
    store_be<uint32_t>(b.data() + 1536, 0xfffff000u);
    set_file_bytes(b);
    // The file is extended without writing data, far enough to contain block 0; otherwise opening
    // would report a truncated image.
    ASSERT_EQ(truncate(image.c_str(), off_t(last_block + 512 + 2 * MiB + 4096)), 0);
    const std::vector<uint8_t> head(b.begin(), b.begin() + 2048);
    // Reads back just the first 2048 bytes, because loading the whole file would take more than 2
    // TiB of memory.
    const auto head_now = [&] {
        std::vector<uint8_t> bytes(head.size());
        std::ifstream in(image, std::ios::binary);
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
        return bytes;
    };

    BlockNode* bs = open("vpc");
    BlockBackend* blk = backend(bs);
    write(blk, 2 * MiB, std::vector<uint8_t>(512, 7), -EFBIG);
    EXPECT_EQ(read(blk, 2 * MiB, 512), std::vector<uint8_t>(512, 0));
    blk_unref(blk);
    bdrv_unref(bs);
    EXPECT_TRUE(head_now() == head);
}

TEST_F(VpcTest, TheCreatorDecidesBetweenGeometryAndCurrentSize) {
    const struct {
        const char* app;
        const char* force;
        int64_t sectors;
    } cases[] = {
        {"win ", nullptr, 20480}, {"zova", nullptr, 1},      {"zova", "current_size", 20480},
        {"win ", "chs", 1},       {"tap\0", nullptr, 20480},
    };
    for (const auto& c : cases) {
        // Forcing the size gives a current size of exactly 20480 sectors. The edit below sets the
        // geometry to 1 * 1 * 1 = 1 sector, so the opened length tells which of the two was used.
        create("vpc", "size=10M,force_size=on");
        edit_footer([&](uint8_t* f) {
            memcpy(f + CREATOR_APP, c.app, 4);
            store_be<uint16_t>(f + CYLS, 1);
            f[HEADS] = 1;
            f[SECS] = 1;
        });
        std::string options = R"({"driver": "vpc", "file": {"driver": "file", "filename": ")" + image + "\"}";
        if (c.force) {
            options += std::string(R"(, "force_size_calc": ")") + c.force + "\"";
        }
        BlockNode* bs = open_node(node_options(options + "}"), 0, &error_abort);
        EXPECT_EQ(bs->total_sectors, c.sectors) << c.app << " " << (c.force ? c.force : "");
        bdrv_unref(bs);
    }
    LocalError err;
    EXPECT_FALSE(open_node(node_options(R"({"driver": "vpc", "force_size_calc": "both", "file": {"driver": "file", )"
                                        R"("filename": ")" +
                                        image + "\"}}"),
                           0, err.out()));
    EXPECT_STREQ(err.message(), "Invalid size calculation mode: 'both'");
}

TEST_F(VpcTest, DamagedImagesAreRefused) {
    // The untouched image has a 10 MiB disk in a 2560-byte file. Two entries cover 4 MiB, too
    // little. 0x20000000 entries exceed the count limit, while 0x1fffffff pass it but need almost
    // 2 GiB of table. An entry of 100 points at byte 51200, past the end.
    const struct {
        const char* name;
        void (*damage)(std::vector<uint8_t>& b);
        const char* message;
    } cases[] = {
        {"checksum", [](std::vector<uint8_t>& b) { b[CHECKSUM] ^= 1; }, "Incorrect header checksum"},
        {"dynamic magic", [](std::vector<uint8_t>& b) { b[512] = 'X'; }, "Invalid header magic"},
        {"block size", [](std::vector<uint8_t>& b) { store_be<uint32_t>(b.data() + 512 + 32, 3000); },
         "Invalid block size 3000"},
        {"table too small", [](std::vector<uint8_t>& b) { store_be<uint32_t>(b.data() + 512 + 28, 2); },
         "Page table too small"},
        {"table huge", [](std::vector<uint8_t>& b) { store_be<uint32_t>(b.data() + 512 + 28, 0x20000000); },
         "Max Table Entries too large (536870912)"},
        {"truncated", [](std::vector<uint8_t>& b) { store_be<uint32_t>(b.data() + 1536, 100); },
         "block-vpc: free_data_block_offset points after the end of file. The image has been truncated."},
        // A table that would end past the file's end is refused before it is read.
        {"table past the end", [](std::vector<uint8_t>& b) { store_be<uint32_t>(b.data() + 512 + 28, 0x1fffffff); },
         "block-vpc: free_data_block_offset points after the end of file. The image has been truncated."},
        {"table offset past the end", [](std::vector<uint8_t>& b) { store_be<uint64_t>(b.data() + 512 + 16, ~0ull); },
         "block-vpc: free_data_block_offset points after the end of file. The image has been truncated."},
        {"dynamic footer only at the end", [](std::vector<uint8_t>& b) { memset(b.data(), 0, 512); },
         "invalid VPC image"},
    };
    // Damage is applied to a newly created image in each round, so cases do not add up.
    for (const auto& c : cases) {
        create("vpc", "size=10M");
        std::vector<uint8_t> b = file_bytes();
        c.damage(b);
        set_file_bytes(b);
        EXPECT_EQ(open_error("vpc"), c.message) << c.name;
    }
    set_file_bytes({});
    EXPECT_EQ(open_error("vpc"), "File too small for a VHD header");

    // A fixed footer with a first sector that has none opens as fixed.
    create("vpc", "size=10M,subformat=fixed");
    // Puts disk data without the signature in the first sector, so the footer at the end has to
    // identify the image.
    poke(0, 0x12345678, 4);
    BlockNode* bs = open("vpc");
    int64_t pnum = 0;
    EXPECT_EQ(status(bs, 0, 512, &pnum), BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_DESCEND);
    bdrv_unref(bs);
}

}  // namespace
}  // namespace zova
