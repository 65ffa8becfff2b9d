// Backends: requests checked against the medium, held at the backend while its node is drained, and
// errors that reach the caller.

#include "host/block/core/block_backend.h"
#include "host/block/commands/zova_io.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

class BlockBackendTest : public MainLoopTest {
protected:
    BlockBackendTest() {
        disk_.data.resize(8192);
        mem_disk_current = &disk_;
        BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
        blk_ = blk_new(nullptr, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(blk_, bs, &error_abort), 0);
        bdrv_unref(bs);
    }
    ~BlockBackendTest() override { blk_unref(blk_); }

    MemDisk disk_;
    BlockBackend* blk_;
};

TEST_F(BlockBackendTest, RequestsAreCheckedAgainstTheMedium) {
    uint8_t buf[64] = {1};
    EXPECT_EQ(blk_pwrite(blk_, 8190, 4, buf, 0), -EIO);
    EXPECT_EQ(blk_pread(blk_, -1, 4, buf, 0), -EIO);
    EXPECT_EQ(blk_pwrite(blk_, 8100, 64, buf, 0), 0);
    disk_.fail_writes = true;
    EXPECT_EQ(blk_pwrite(blk_, 0, 64, buf, 0), -EIO);
    EXPECT_EQ(blk_pwrite_zeroes(blk_, 0, 4096, 0), -EIO);
    disk_.fail_writes = false;

    BlockBackend* empty = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    EXPECT_EQ(blk_getlength(empty), -ENOMEDIUM);
    EXPECT_EQ(blk_pread(empty, 0, 4, buf, 0), -ENOMEDIUM);
    blk_unref(empty);

    // A backend that asked only to read cannot write, and a second writer that shares nothing conflicts.
    BlockBackend* reader = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    EXPECT_EQ(blk_insert_bs(reader, blk_bs(blk_), &error_abort), 0);
    EXPECT_EQ(blk_pwrite(reader, 0, 4, buf, 0), -EPERM);
    LocalError err;
    EXPECT_LT(blk_set_perm(reader, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_CONSISTENT_READ, err.out()), 0);
    EXPECT_NE(strstr(err.message(), "are both required by an unnamed block device"), nullptr);
    uint64_t perm = 0;
    uint64_t shared = 0;
    blk_get_perm(reader, &perm, &shared);
    EXPECT_EQ(perm, BLK_PERM_CONSISTENT_READ);
    blk_unref(reader);
}

TEST_F(BlockBackendTest, RequestsWaitAtTheBackendWhileItsNodeIsDrained) {
    BlockNode* bs = blk_bs(blk_);
    int finished = 0;
    std::vector<uint8_t> buf(100, 9);
    auto start_write = [&](int64_t offset) {
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&, offset] {
                         ZovaIovec ziov(buf.data(), buf.size());
                         EXPECT_EQ(blk_co_pwritev(blk_, offset, 100, &ziov, 0), 0);
                         finished++;
                     }));
    };
    start_write(10);
    start_write(1000);
    bdrv_drained_begin(bs);
    EXPECT_EQ(finished, 2);
    // A new request does not reach the node until the section ends.
    const int before = disk_.requests;
    start_write(3000);
    for (int i = 0; i < 5; i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(disk_.requests, before);
    EXPECT_EQ(finished, 2);
    bdrv_drained_end(bs);
    run_until([&] { return finished == 3; });
    EXPECT_EQ(disk_.data[3000], 9);
}

/// The commands of the I/O tester fail cleanly where there is nothing to act on, and a wait for a breakpoint
/// that no debugging filter can reach fails instead of waiting for ever.
TEST_F(BlockBackendTest, IoTesterCommandsFailWithoutTheirObject) {
    const char* const needing_a_node[] = {"info",           "map",      "alloc 0 512",  "break write_aio a",
                                          "remove_break a", "resume a", "wait_break a", "reopen -r"};
    BlockBackend* empty = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    for (const char* line : needing_a_node) {
        EXPECT_EQ(zovaio_command(empty, line), -ENOMEDIUM) << line;
    }
    blk_unref(empty);
    // A node whose driver is gone, as fatal corruption leaves it.
    BlockNode* bs = blk_bs(blk_);
    const BlockDriver* driver = std::exchange(bs->drv, nullptr);
    for (const char* line : needing_a_node) {
        EXPECT_EQ(zovaio_command(blk_, line), -ENOMEDIUM) << line << " without a driver";
    }
    bs->drv = driver;
    EXPECT_EQ(zovaio_command(blk_, "wait_break a"), -ENOTSUP);
}

}  // namespace
}  // namespace zova
