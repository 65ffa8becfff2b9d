// The host file, device and CD-ROM drivers: probing a device name, what each accepts to open, direct-I/O
// alignment and the discard statistics.

#include <fcntl.h>
#include <sys/stat.h>

#include "base/options/opts.h"
#include "host/block/core/block_backend.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

// Opens real files and device nodes through the registered block drivers and compares return
// codes, error texts, node limits and statistics with what the host should give. The tests enter
// at different depths: some call a driver's callbacks directly, some open a bare node with
// open_node, and others send requests through a BlockBackend. Where a regular file is needed, a
// TempImage supplies it and its path is pasted into the JSON options, so the image is declared
// first and outlives whatever is opened on it. A node is given back with bdrv_unref and a backend
// with blk_unref before the test opens the file again or ends.
class FilePosixTest : public MainLoopTest {};

BlockNode* open_node(const std::string& json, int flags, Error** errp) {
    return bdrv_open(nullptr, nullptr, node_options(json), flags, errp);
}

TEST_F(FilePosixTest, DevicesProbeByName) {
    TempImage image(4096);
    const BlockDriver* hdev = bdrv_find_format("host_device");
    const BlockDriver* cdrom = bdrv_find_format("host_cdrom");
    ASSERT_TRUE(hdev && cdrom);
    struct Case {
        const char* name;
        int host_device;
        int host_cdrom;
    };
    for (const Case& c : {
             // A CD-ROM's usual name leaves the drive to the CD-ROM driver.
             Case{"/dev/cdrom1", 50, 0},
             // A character device, but no drive.
             Case{"/dev/null", 100, 0},
             Case{image.path().c_str(), 0, 0},
             Case{"/no/such/device", 0, 0},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hdev->bdrv_probe_device(c.name), c.host_device);
        // What sits behind /dev/cdrom1 depends on the machine, so the CD-ROM driver's answer for
        // it is not compared and the 0 in that row is only a filler.
        if (strcmp(c.name, "/dev/cdrom1") != 0) {
            EXPECT_EQ(cdrom->bdrv_probe_device(c.name), c.host_cdrom);
        }
    }
}

TEST_F(FilePosixTest, EachDriverTakesOnlyItsKindOfFile) {
    TempImage image(4096);
    for (const char* driver : {"host_device", "host_cdrom"}) {
        SCOPED_TRACE(driver);
        LocalError err;
        const std::string json = std::string(R"({"driver": ")") + driver + R"(", "filename": ")" + image.path() + "\"}";
        // The image is a regular file, which both device drivers must refuse with a null node and
        // an error naming the driver and the path.
        EXPECT_EQ(open_node(json, 0, err.out()), nullptr);
        EXPECT_EQ(std::string(err.message()), std::string("'") + driver + "' driver requires '" + image.path() +
                                                  "' to be either a character or block device");
    }
    LocalError err;
    EXPECT_EQ(open_node(R"({"driver": "file", "filename": "/tmp"})", 0, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "'file' driver requires '/tmp' to be a regular file");

    // A character device that is not SCSI generic.
    BlockNode* bs = open_node(R"({"driver": "host_device", "filename": "/dev/null"})", 0, &error_abort);
    EXPECT_FALSE(bs->sg);
    // The sizes pointer is null, so this call works only as long as the driver turns /dev/null
    // down before storing anything.
    EXPECT_EQ(bs->drv->bdrv_probe_blocksizes(bs, nullptr), -ENOTSUP);
    bdrv_unref(bs);

    // A CD-ROM's name may carry its driver's prefix.
    Ref<ZDict> options = zdict_create();
    // The callback only splits the name into options and no node is opened, so the host needs no
    // /dev/sr0.
    bdrv_find_format("host_cdrom")->bdrv_parse_filename("host_cdrom:/dev/sr0", options.get(), &error_abort);
    EXPECT_STREQ(zdict_get_string(options.get(), "filename"), "/dev/sr0");
}

TEST_F(FilePosixTest, DirectIoFindsItsAlignment) {
    TempImage image(64 * 1024);
    // Some file systems refuse O_DIRECT when the file is opened. Trying it by hand first turns
    // that into a skip, where the opens below would abort the process through error_abort.
    const int probe = open(image.path().c_str(), O_RDONLY | O_DIRECT);
    if (probe < 0) {
        GTEST_SKIP() << "the temporary folder takes no direct I/O";
    }
    close(probe);
    const std::string json = R"({"driver": "file", "filename": ")" + image.path() + R"(", "cache": {"direct": true}})";
    BlockNode* bs = open_node(json, BDRV_O_RDWR, &error_abort);
    const uint32_t align = bs->bl.request_alignment;
    EXPECT_GE(align, 512u);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1536 & 1535
    // would leave 1024.
    EXPECT_EQ(align & (align - 1), 0u);
    EXPECT_GE(bs->bl.min_buffer_alignment, 1u);
    EXPECT_GE(bs->bl.opt_buffer_alignment, size_t(sysconf(_SC_PAGESIZE)));
    bdrv_unref(bs);

    // Buffers at any address: the driver copies through an aligned one.
    BlockBackend* blk = blk_new_open(nullptr, nullptr, node_options(json), BDRV_O_RDWR | BDRV_O_NOCACHE, &error_abort);
    // The spare byte lets data() + 1 serve as a buffer at an odd address, which no direct-I/O
    // alignment would accept as it is.
    std::vector<uint8_t> buf(3 * 4096 + 1);
    std::fill(buf.begin(), buf.end(), 0xa5);
    ASSERT_EQ(blk_pwrite(blk, 60 * 1024, 4096, buf.data() + 1, 0), 0);
    // Refilled with a third value, so that bytes the read failed to store can pass neither for
    // zeroes nor for the 0xa5 just written.
    std::fill(buf.begin(), buf.end(), 0xff);
    // The read starts one block before the write: bytes 1 to 4096 of the buffer come from the
    // untouched range at 56 KiB, bytes 4097 to 8192 from the block written at 60 KiB.
    EXPECT_EQ(blk_pread(blk, 56 * 1024, 8192, buf.data() + 1, 0), 0);
    EXPECT_TRUE(std::all_of(buf.begin() + 1, buf.begin() + 4097, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(buf.begin() + 4097, buf.begin() + 8193, [](uint8_t b) { return b == 0xa5; }));
    blk_unref(blk);

    // Through the page cache nothing needs aligning.
    bs = open_node(R"({"driver": "file", "filename": ")" + image.path() + "\"}", BDRV_O_RDWR, &error_abort);
    EXPECT_EQ(bs->bl.request_alignment, 1u);
    bdrv_unref(bs);
}

TEST_F(FilePosixTest, DiscardsAreCounted) {
    TempImage image(64 * 1024);
    const std::string json = R"({"driver": "file", "filename": ")" + image.path() + "\"}";
    BlockBackend* blk = blk_new_open(nullptr, nullptr, node_options(json), BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
    const int ret = blk_pdiscard(blk, 4096, 8192);
    std::unique_ptr<BlockStatsSpecific> stats = blk_root_bs(blk)->drv->bdrv_get_specific_stats(blk_root_bs(blk));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->driver, BlockdevDriver::BLOCKDEV_DRIVER_FILE);
    const auto& file = stats->u.get<BlockStatsSpecificFile>();
    // Whether the file system can release a range is up to the host, so both outcomes pass as long
    // as the matching counter moved. A success counts one request and all of its 8192 bytes.
    if (ret == 0) {
        EXPECT_EQ(file.discard_nb_ok, 1u);
        EXPECT_EQ(file.discard_bytes_ok, 8192u);
    } else {
        EXPECT_EQ(file.discard_nb_failed, 1u);
    }
    blk_unref(blk);
}

TEST_F(FilePosixTest, ZeroWritesMayGrowTheFile) {
    // Both ways of zeroing must extend the file, the plain one and the one that is allowed to
    // unmap.
    for (const BdrvReqFlags flags : {BdrvReqFlags{0}, BdrvReqFlags{BDRV_REQ_UNMAP_OK}}) {
        SCOPED_TRACE(flags);
        TempImage image(64 * 1024);
        const std::string json = R"({"driver": "file", "filename": ")" + image.path() + "\"}";
        BlockBackend* blk = blk_new_open(nullptr, nullptr, node_options(json), BDRV_O_RDWR, &error_abort);
        BdrvChild* child = blk_root(blk);
        // Straight to the node, as a format driver growing its image does.
        EXPECT_EQ(bdrv_pwrite_zeroes(child, 64 * 1024, 8192, flags), 0);
        struct stat st;
        ASSERT_EQ(stat(image.path().c_str(), &st), 0);
        // The request begins exactly at the old end, so 64 KiB and 8 KiB make 72 KiB, or 73728
        // bytes. The size is asked of the host and not of the node.
        EXPECT_EQ(st.st_size, 72 * 1024);
        blk_unref(blk);
    }
}

TEST_F(FilePosixTest, CreationPreallocatesAsAsked) {
    const BlockDriver* drv = bdrv_find_format("file");
    struct Case {
        const char* prealloc;
        const char* extent_size_hint;
        int ret;
        const char* message;
    };
    // A null message marks a creation that must succeed; its size is then checked as well. The
    // hint of 8589934592 bytes is 2^33, more than 32 bits can hold.
    for (const Case& c : {
             Case{"off", nullptr, 0, nullptr},
             Case{"falloc", "0", 0, nullptr},
             Case{"full", nullptr, 0, nullptr},
             Case{"metadata", nullptr, -ENOTSUP, "Unsupported preallocation mode: metadata"},
             Case{"off", "8589934592", -EINVAL, "Extent size hint is too large"},
         }) {
        SCOPED_TRACE(c.prealloc);
        TempImage image(4096);
        UniqueOpts opts(zova_opts_create(drv->create_opts, nullptr, false, &error_abort));
        // Not a multiple of 512: the size is rounded up.
        zova_opt_set_text(opts.get(), "size", "1048000", &error_abort);
        zova_opt_set_text(opts.get(), "preallocation", c.prealloc, &error_abort);
        if (c.extent_size_hint) {
            zova_opt_set_text(opts.get(), "extent_size_hint", c.extent_size_hint, &error_abort);
        }
        LocalError err;
        EXPECT_EQ(bdrv_create(drv, image.path().c_str(), opts.get(), err.out()), c.ret);
        struct stat st;
        // This runs for the refused creations too: the image existed beforehand, and a failure
        // must not have removed it.
        ASSERT_EQ(stat(image.path().c_str(), &st), 0);
        if (c.message) {
            EXPECT_STREQ(err.message(), c.message);
            continue;
        }
        // 1048000 / 512 is 2046.875, so 2047 sectors are made, and 2047 * 512 is 1048064.
        EXPECT_EQ(st.st_size, 1048064);
        // st_blocks counts units of 512 bytes whatever the file system's block size. A
        // preallocated file has to hold blocks for its whole length, while one made with "off" may
        // be sparse and is not checked.
        if (strcmp(c.prealloc, "off") != 0) {
            EXPECT_GE(int64_t{st.st_blocks} * 512, 1048064);
        }
    }
}

}  // namespace
}  // namespace zova
