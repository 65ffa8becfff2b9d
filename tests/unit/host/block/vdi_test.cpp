// The VDI driver against the layout of its header and block map as read from the file's bytes: creation,
// allocating writes, probing, block status, the consistency check and damaged headers.

#include "base/util/units.h"
#include "schema/block_create.h"
#include "tests/unit/host/block/image_format_fixture.h"

namespace zova {
namespace {

// Header fields by their byte offsets.
constexpr size_t SIGNATURE = 64, VERSION = 68, IMAGE_TYPE = 76, OFFSET_BMAP = 340, OFFSET_DATA = 344, SECTOR_SIZE = 360,
                 DISK_SIZE = 368, BLOCK_SIZE = 376, BLOCKS_IN_IMAGE = 384, BLOCKS_ALLOCATED = 388, UUID_IMAGE = 392,
                 UUID_LINK = 424, UUID_PARENT = 440;

using VdiTest = ImageFormatTest;

TEST_F(VdiTest, CreationLaysOutHeaderAndBlockMap) {
    const struct {
        const char* options;
        uint32_t type;
        uint32_t blocks;
        uint32_t data_offset;
        int64_t file_size;
    } cases[] = {
        {"size=1048577", 1, 2, 1024, 1024},
        {"size=3M,static=on", 2, 3, 1024, 1024 + 3 * int64_t(MiB)},
        {"size=200M", 1, 200, 512 + 1024, 512 + 1024},
    };
    for (const auto& c : cases) {
        create("vdi", c.options);
        const std::vector<uint8_t> b = file_bytes();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "<<< ZOVA VM Virtual Disk Image >>>\n");
        EXPECT_EQ(le32_at(b, SIGNATURE), 0xbeda107fu);
        EXPECT_EQ(le32_at(b, VERSION), 0x00010001u);
        EXPECT_EQ(le32_at(b, 72), 0x180u);
        EXPECT_EQ(le32_at(b, IMAGE_TYPE), c.type) << c.options;
        EXPECT_EQ(le32_at(b, OFFSET_BMAP), 512u);
        EXPECT_EQ(le32_at(b, OFFSET_DATA), c.data_offset) << c.options;
        EXPECT_EQ(le32_at(b, SECTOR_SIZE), 512u);
        EXPECT_EQ(le32_at(b, BLOCK_SIZE), uint32_t(MiB));
        EXPECT_EQ(le32_at(b, BLOCKS_IN_IMAGE), c.blocks) << c.options;
        EXPECT_EQ(le32_at(b, BLOCKS_ALLOCATED), c.type == 2 ? c.blocks : 0u);
        EXPECT_EQ(file_size(), c.file_size) << c.options;
        for (uint32_t i = 0; i < c.blocks; i++) {
            EXPECT_EQ(le32_at(b, 512 + 4 * i), c.type == 2 ? i : 0xffffffffu) << c.options << " entry " << i;
        }
        EXPECT_TRUE(std::any_of(b.begin() + UUID_IMAGE, b.begin() + UUID_IMAGE + 16, [](uint8_t x) { return x; }));

        BlockNode* bs = open(nullptr);  // by probing
        EXPECT_STREQ(bs->drv->format_name, "vdi");
        BlockDriverInfo bdi;
        EXPECT_EQ(bdrv_get_info(bs, &bdi), 0);
        EXPECT_EQ(bdi.cluster_size, int32_t(MiB));
        int64_t pnum = 0, map = 0;
        const int st = status(bs, 1 * MiB + 512, 4 * MiB, &pnum, &map);
        EXPECT_EQ(pnum, int64_t(MiB) - 512);
        if (c.type == 2) {
            EXPECT_EQ(st, BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_DESCEND);
            EXPECT_EQ(map, c.data_offset + int64_t(MiB) + 512);
        } else {
            EXPECT_EQ(st, 0);
        }
        EXPECT_EQ(check(bs).corruptions, 0);
        bdrv_unref(bs);
    }
}

TEST_F(VdiTest, CreationRefusesWhatTheFormatCannotHold) {
    std::string message;
    EXPECT_EQ(create("vdi", "size=600T", &message), -ENOTSUP);
    EXPECT_EQ(message, "Unsupported VDI image size (size is 0x2580000000000, max supported is 0x1fffff8000000)");

    // The schema form names the preallocation mode itself.
    BlockdevCreateOptions opts;
    opts.driver = BlockdevDriver::BLOCKDEV_DRIVER_VDI;
    auto& vdi = opts.u.emplace<BlockdevCreateOptionsVdi>();
    vdi.size = MiB;
    vdi.preallocation = PreallocMode::PREALLOC_MODE_FULL;
    EXPECT_EQ(schema_create(opts, &message), -EINVAL);
    EXPECT_EQ(message, "Preallocation mode not supported for vdi");
}

TEST_F(VdiTest, WritesAllocateWholeBlocksInOrderAndReadBack) {
    create("vdi", "size=4M");
    BlockNode* bs = open("vdi");
    BlockBackend* blk = backend(bs);
    std::vector<uint8_t> model(4 * MiB, 0);

    // One byte into block 2 writes all of data block 0, then the header and one sector of the map.
    write(blk, 2 * MiB + 1000, {0x5a});
    model[2 * MiB + 1000] = 0x5a;
    std::vector<uint8_t> b = file_bytes();
    ASSERT_EQ(b.size(), 1024 + MiB);
    EXPECT_EQ(le32_at(b, BLOCKS_ALLOCATED), 1u);
    EXPECT_EQ(le32_at(b, 512 + 8), 0u);
    EXPECT_EQ(le32_at(b, 512), 0xffffffffu);
    EXPECT_EQ(std::count(b.begin() + 1024, b.end(), 0), int64_t(MiB) - 1);
    EXPECT_EQ(b[1024 + 1000], 0x5a);

    // A write across a block boundary allocates the next data block for block 0 and reuses block 2's.
    std::vector<uint8_t> data(8192);
    for (size_t i = 0; i < data.size(); i++) {
        data[i] = uint8_t(i * 7 + 1);
    }
    write(blk, 1 * MiB - 4096, data);
    write(blk, 2 * MiB + 4096, data);
    std::copy(data.begin(), data.end(), model.begin() + MiB - 4096);
    std::copy(data.begin(), data.end(), model.begin() + 2 * MiB + 4096);
    b = file_bytes();
    EXPECT_EQ(le32_at(b, BLOCKS_ALLOCATED), 3u);
    EXPECT_EQ(le32_at(b, 512 + 0), 1u);
    EXPECT_EQ(le32_at(b, 512 + 4), 2u);
    EXPECT_EQ(le32_at(b, 512 + 8), 0u);
    EXPECT_EQ(read(blk, 0, 4 * MiB), model);

    int64_t pnum = 0, map = 0;
    EXPECT_EQ(status(bs, 2 * MiB, 4 * MiB, &pnum, &map), BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(pnum, int64_t(MiB));
    EXPECT_EQ(map, 1024);
    EXPECT_EQ(status(bs, 3 * MiB, MiB, &pnum), 0);
    blk_unref(blk);
    bdrv_unref(bs);

    bs = open("vdi", 0);
    blk = backend(bs);
    EXPECT_EQ(read(blk, 0, 4 * MiB), model);
    const BdrvCheckResult res = check(bs);
    EXPECT_EQ(res.corruptions, 0);
    EXPECT_EQ(check(bs, -ENOTSUP, BDRV_FIX_ERRORS).corruptions, 0);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VdiTest, AWriteThatFailsAfterAllocatingKeepsTheBlocksItWrote) {
    create("vdi", "size=4M");
    GrowDisk disk;
    disk.data = file_bytes();
    // Data block 0 goes to guest block 0; data block 1, for guest block 1, cannot be written.
    disk.fail_start = 1024 + MiB;
    disk.fail_end = 1024 + 2 * MiB;
    grow_disk_current = &disk;
    BlockNode* gd = bdrv_new_open_driver(&grow_disk_driver, "vdi-gd", BDRV_O_RDWR, &error_abort);
    BlockNode* bs = open_node(node_options(R"({"driver": "vdi", "file": "vdi-gd"})"), BDRV_O_RDWR, &error_abort);
    bdrv_unref(gd);
    BlockBackend* blk = backend(bs);
    write(blk, MiB - 4096, std::vector<uint8_t>(8192, 0x42), -EIO);
    // Block 0 is in place now; this write goes into it and must be found after reopening.
    write(blk, 0, std::vector<uint8_t>(4096, 0x11));
    disk.fail_end = 0;
    // The failed block's number is free again.
    write(blk, 3 * MiB, std::vector<uint8_t>(4096, 0x33));
    blk_unref(blk);
    bdrv_unref(bs);

    set_file_bytes(disk.data);
    const std::vector<uint8_t> b = file_bytes();
    EXPECT_EQ(le32_at(b, BLOCKS_ALLOCATED), 2u);
    EXPECT_EQ(le32_at(b, 512 + 0), 0u);
    EXPECT_EQ(le32_at(b, 512 + 4), 0xffffffffu);
    EXPECT_EQ(le32_at(b, 512 + 12), 1u);
    bs = open("vdi", 0);
    blk = backend(bs);
    EXPECT_EQ(read(blk, 0, 4096), std::vector<uint8_t>(4096, 0x11));
    EXPECT_EQ(read(blk, MiB, 4096), std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(read(blk, 3 * MiB, 4096), std::vector<uint8_t>(4096, 0x33));
    EXPECT_EQ(check(bs).corruptions, 0);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VdiTest, ConcurrentWritesIntoOneNewBlockAllocateItOnce) {
    create("vdi", "size=4M");
    BlockNode* bs = open("vdi");
    BlockBackend* blk = backend(bs);
    const std::vector<uint8_t> a(4096, 0xaa), b(4096, 0xbb);
    int done = 0;
    const auto writer = [&](int64_t offset, const std::vector<uint8_t>* data) {
        return zova_coroutine_new([&, offset, data] {
            EXPECT_EQ(blk_co_pwrite(blk, offset, int64_t(data->size()), data->data(), 0), 0);
            done++;
        });
    };
    aio_co_enter(zova_get_aio_context(), writer(MiB, &a));
    aio_co_enter(zova_get_aio_context(), writer(MiB + 8192, &b));
    run_until([&] { return done == 2; });
    const std::vector<uint8_t> f = file_bytes();
    EXPECT_EQ(le32_at(f, BLOCKS_ALLOCATED), 1u);
    EXPECT_EQ(f.size(), 1024 + MiB);
    std::vector<uint8_t> expect(MiB, 0);
    std::copy(a.begin(), a.end(), expect.begin());
    std::copy(b.begin(), b.end(), expect.begin() + 8192);
    EXPECT_EQ(read(blk, MiB, MiB), expect);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VdiTest, CheckCountsDamagedMapEntries) {
    create("vdi", "size=4M,static=on");
    poke(512 + 4, 0xfffffffe, 4);  // discarded: reads as zeros, not counted
    poke(512 + 8, 9, 4);           // beyond the image
    poke(512 + 12, 0, 4);          // also claimed by block 0
    BlockNode* bs = open("vdi", 0);
    BlockBackend* blk = backend(bs);
    std::vector<uint8_t> b = file_bytes();
    b[1024 + MiB + 3] = 1;  // in data block 1, which the map no longer names
    set_file_bytes(b);
    EXPECT_EQ(read(blk, MiB, MiB), std::vector<uint8_t>(MiB, 0));
    // Allocated: 0, 9 (too large) and 0 again; the header says 4.
    EXPECT_EQ(check(bs).corruptions, 3);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VdiTest, AHeaderCountingTooFewBlocksGetsNoNewBlockOverOneTheMapUses) {
    create("vdi", "size=4M");
    BlockNode* bs = open("vdi");
    BlockBackend* blk = backend(bs);
    write(blk, 0, std::vector<uint8_t>(4096, 0x11));
    write(blk, MiB, std::vector<uint8_t>(4096, 0x22));
    blk_unref(blk);
    bdrv_unref(bs);
    // Blocks 0 and 1 hold data blocks 0 and 1; the header counts none of them.
    poke(BLOCKS_ALLOCATED, 0, 4);
    bs = open("vdi");
    blk = backend(bs);
    EXPECT_EQ(check(bs).corruptions, 1);  // the count the header stores is still reported
    write(blk, 2 * MiB, std::vector<uint8_t>(4096, 0x33));
    EXPECT_EQ(read(blk, 0, 4096), std::vector<uint8_t>(4096, 0x11));
    EXPECT_EQ(read(blk, MiB, 4096), std::vector<uint8_t>(4096, 0x22));
    EXPECT_EQ(read(blk, 2 * MiB, 4096), std::vector<uint8_t>(4096, 0x33));
    const std::vector<uint8_t> b = file_bytes();
    EXPECT_EQ(le32_at(b, 512 + 8), 2u);
    EXPECT_EQ(le32_at(b, BLOCKS_ALLOCATED), 3u);
    EXPECT_EQ(check(bs).corruptions, 0);
    blk_unref(blk);
    bdrv_unref(bs);
}

TEST_F(VdiTest, DamagedHeadersAreRefused) {
    const struct {
        size_t offset;
        uint64_t value;
        unsigned size;
        const char* message;
    } cases[] = {
        {DISK_SIZE, 0x2000000000000, 8,
         "Unsupported VDI image size (size is 0x2000000000000, max supported is 0x1fffff8000000)"},
        {SIGNATURE, 0x12345678, 4, "Image not in VDI format (bad signature 12345678)"},
        {VERSION, 0x00010000, 4, "unsupported VDI image (version 1.0)"},
        {OFFSET_BMAP, 0x201, 4, "unsupported VDI image (unaligned block map offset 0x201)"},
        {OFFSET_DATA, 0x401, 4, "unsupported VDI image (unaligned data offset 0x401)"},
        {SECTOR_SIZE, 4096, 4, "unsupported VDI image (sector size 4096 is not 512)"},
        {BLOCK_SIZE, 2 * MiB, 4, "unsupported VDI image (block size 2097152 is not 1048576)"},
        {BLOCKS_IN_IMAGE, 1, 4, "unsupported VDI image (disk size 2097152, image bitmap has room for 1048576)"},
        {UUID_LINK + 15, 1, 1, "unsupported VDI image (non-NULL link UUID)"},
        {UUID_PARENT, 1, 1, "unsupported VDI image (non-NULL parent UUID)"},
        {BLOCKS_IN_IMAGE, 0x1fffff81, 4, "unsupported VDI image (too many blocks 536870785, max is 536870784)"},
    };
    for (const auto& c : cases) {
        create("vdi", "size=2M");
        poke(c.offset, c.value, c.size);
        EXPECT_EQ(open_error("vdi"), c.message);
    }
    // A block map that would end past the file's end (2 GiB of it, or from past the end) fails as its read does,
    // before it is allocated and read.
    for (const auto& [offset, value] :
         {std::pair<size_t, uint32_t>{BLOCKS_IN_IMAGE, 0x1fffff80}, {OFFSET_BMAP, 0xfffffe00}}) {
        create("vdi", "size=2M");
        poke(offset, value, 4);
        EXPECT_EQ(open_error("vdi"), "Could not open '" + image + "': Input/output error");
    }
    // A short file fails the header read.
    create("vdi", "size=2M");
    std::vector<uint8_t> b = file_bytes();
    b.resize(100);
    set_file_bytes(b);
    EXPECT_FALSE(open_error("vdi").empty());

    // A size that is no whole number of sectors is rounded up.
    create("vdi", "size=2M");
    poke(DISK_SIZE, 1000, 8);
    BlockNode* bs = open("vdi");
    EXPECT_EQ(bs->total_sectors, 2);
    bdrv_unref(bs);
}

}  // namespace
}  // namespace zova
