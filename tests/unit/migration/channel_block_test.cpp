// The block-node channel over a node whose VM-state area is a buffer in memory: positions, seeking, the modes it
// refuses, and the errors of the node passed on.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/util/error.h"
#include "migration/channel_block.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

/// A memory disk whose VM-state area is its data, from the start.
int vm_state_access(BlockNode* bs, ZovaIovec* ziov, int64_t pos, bool write) {
    MemDisk* d = mem_disk_of(bs);
    if (write ? d->fail_writes : d->fail_reads) {
        return -EIO;
    }
    if (size_t(pos) + ziov->size > d->data.size()) {
        return -EINVAL;
    }
    if (write) {
        zova_iovec_copy_to_buf(ziov, 0, d->data.data() + pos, ziov->size);
    } else {
        zova_iovec_copy_from_buf(ziov, 0, d->data.data() + pos, ziov->size);
    }
    return 0;
}

BlockDriver vm_state_driver() {
    BlockDriver drv = mem_disk_driver;
    drv.format_name = "vm-state-disk";
    drv.bdrv_save_vmstate = [](BlockNode* bs, ZovaIovec* ziov, int64_t pos) {
        return vm_state_access(bs, ziov, pos, true);
    };
    drv.bdrv_load_vmstate = [](BlockNode* bs, ZovaIovec* ziov, int64_t pos) {
        return vm_state_access(bs, ziov, pos, false);
    };
    return drv;
}

class ChannelBlockTest : public MainLoopTest {
protected:
    void SetUp() override {
        disk_.data.assign(64 * 1024, 0);
        mem_disk_current = &disk_;
        bs_ = bdrv_new_open_driver(&driver_, nullptr, BDRV_O_RDWR, &error_abort);
        ioc_ = zio_channel_block_new(bs_);
    }
    void TearDown() override {
        object_unref(ioc_);
        bdrv_unref(bs_);
    }

    const BlockDriver driver_ = vm_state_driver();
    MemDisk disk_;
    BlockNode* bs_ = nullptr;
    ZIOChannelBlock* ioc_ = nullptr;
};

TEST_F(ChannelBlockTest, ReadsAndWritesFollowTheOffset) {
    const char text[] = "saved state";
    const iovec pieces[] = {{const_cast<char*>(text), 5}, {const_cast<char*>(text + 5), 6}};
    EXPECT_EQ(zio_channel_writev(ioc_, pieces, 2, &error_abort), 11);
    EXPECT_EQ(zio_channel_write(ioc_, "!", 1, &error_abort), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(disk_.data.data()), 12), "saved state!");

    // From the start, and relative to where the channel stands.
    EXPECT_EQ(zio_channel_io_seek(ioc_, 4096, SEEK_SET, &error_abort), 4096);
    EXPECT_EQ(zio_channel_write(ioc_, "page", 4, &error_abort), 4);
    EXPECT_EQ(memcmp(disk_.data.data() + 4096, "page", 4), 0);
    EXPECT_EQ(zio_channel_io_seek(ioc_, -4100, SEEK_CUR, &error_abort), 0);
    char back[6] = {};
    EXPECT_EQ(zio_channel_read(ioc_, back, 5, &error_abort), 5);
    EXPECT_STREQ(back, "saved");
    zio_channel_io_seek(ioc_, 4096, SEEK_SET, &error_abort);
    EXPECT_EQ(zio_channel_read(ioc_, back, 4, &error_abort), 4);
    EXPECT_EQ(memcmp(back, "page", 4), 0);
}

TEST_F(ChannelBlockTest, RefusesWhatItCannotDoAndPassesErrorsOn) {
    EXPECT_EQ(zio_channel_set_blocking(ioc_, true, &error_abort), 0);
    struct Case {
        const char* message;
        int (*act)(ZIOChannel* ioc, MemDisk* disk, Error** errp);
    };
    // VM state bypasses the node's request path here, so the close has something to flush only when told.
    bs_->write_generation++;
    const Case cases[] = {
        {"Non-blocking mode not supported for block devices",
         [](ZIOChannel* ioc, MemDisk*, Error** errp) { return zio_channel_set_blocking(ioc, false, errp); }},
        {"Size of VMstate region is unknown",
         [](ZIOChannel* ioc, MemDisk*, Error** errp) { return int(zio_channel_io_seek(ioc, 0, SEEK_END, errp)); }},
        {"bdrv_writev_vmstate failed",
         [](ZIOChannel* ioc, MemDisk* disk, Error** errp) {
             disk->fail_writes = true;
             return int(zio_channel_write(ioc, "x", 1, errp));
         }},
        {"bdrv_readv_vmstate failed",
         [](ZIOChannel* ioc, MemDisk* disk, Error** errp) {
             char byte;
             disk->fail_reads = true;
             return int(zio_channel_read(ioc, &byte, 1, errp));
         }},
        {"Unable to flush VMState",
         [](ZIOChannel* ioc, MemDisk* disk, Error** errp) {
             disk->fail_flushes = true;
             return zio_channel_close(ioc, errp);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        LocalError err;
        EXPECT_EQ(c.act(ioc_, &disk_, err.out()), -1);
        ASSERT_TRUE(err);
        EXPECT_NE(std::string(err.message()).find(c.message), std::string::npos) << err.message();
    }
    // A close that flushes lets the node go; the channel still holds it after one that failed.
    EXPECT_EQ(ioc_->bs, bs_);
    disk_.fail_flushes = false;
    EXPECT_EQ(zio_channel_close(ioc_, &error_abort), 0);
    EXPECT_EQ(ioc_->bs, nullptr);
    EXPECT_GE(disk_.flushes, 1);
}

}  // namespace
}  // namespace zova
