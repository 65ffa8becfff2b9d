// The driver's read and write operations: a driver that fills only one form of them, vector offsets, sector
// counts or completion callbacks, gets each request in its own form, split and padded as for any driver,
// and its errors come back to the caller.

#include <string>
#include <vector>

#include "base/async/aiocb.h"
#include "base/async/bottom_half.h"
#include "host/block/core/block_int.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

/// One call that reached the driver, in bytes whatever the form.
struct SlotCall {
    std::string op;
    int64_t offset;
    int64_t bytes;
    size_t vector_size;  ///< The size of the vector the driver got.
    size_t ziov_offset;  ///< Where in it the range began.
    BdrvReqFlags flags;
};

/// The disk behind every form: its bytes, the calls, and what to fail.
struct SlotDisk {
    std::vector<uint8_t> data = std::vector<uint8_t>(16384);
    std::vector<SlotCall> calls;
    int flushes = 0;
    bool fail = false;             ///< Requests end with -EIO.
    bool refuse_to_start = false;  ///< Callback-style requests do not start.
    int max_transfer = 0;
};

inline SlotDisk* slot_disk_current;

SlotDisk* slot_disk_of(BlockNode* bs) { return driver_state<TestNodeState<SlotDisk>>(bs)->record; }

int slot_read(BlockNode* bs, const char* op, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
              BdrvReqFlags flags) {
    SlotDisk* d = slot_disk_of(bs);
    d->calls.push_back({op, offset, bytes, ziov->size, ziov_offset, flags});
    if (d->fail) {
        return -EIO;
    }
    zova_iovec_copy_from_buf(ziov, ziov_offset, d->data.data() + offset, static_cast<size_t>(bytes));
    return 0;
}

int slot_write(BlockNode* bs, const char* op, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
               BdrvReqFlags flags) {
    SlotDisk* d = slot_disk_of(bs);
    d->calls.push_back({op, offset, bytes, ziov->size, ziov_offset, flags});
    if (d->fail) {
        return -EIO;
    }
    zova_iovec_copy_to_buf(ziov, ziov_offset, d->data.data() + offset, static_cast<size_t>(bytes));
    return 0;
}

struct SlotAiocb : Aiocb {
    int ret = 0;
};
const AiocbInfo slot_aiocb_info{};

/// Completes a request, done already, from a bottom half, as a callback-style driver does.
Aiocb* slot_aio(BlockNode* bs, int ret, AioCompletion cb) {
    auto* acb = zova_aio_alloc<SlotAiocb>(&slot_aiocb_info, bs, cb);
    acb->ret = ret;
    aio_bh_schedule_once(
        bdrv_get_aio_context(bs),
        [acb] {
            acb->cb(acb->ret);
            zova_aio_unref(acb);
        },
        "slot_aio");
    return acb;
}

int slot_flush(BlockNode* bs) {
    slot_disk_of(bs)->flushes++;
    return 0;
}

/// What every form shares: the node's length and state, and the flushes.
BlockDriver slot_driver_base(const char* name) {
    return BlockDriver{
        .format_name = name,
        .state_new = driver_state_new<TestNodeState<SlotDisk>>,
        .state_delete = driver_state_delete<TestNodeState<SlotDisk>>,
        .bdrv_file_open =
            [](BlockNode* bs, ZDict*, int, Error**) {
                driver_state<TestNodeState<SlotDisk>>(bs)->record = slot_disk_current;
                return 0;
            },
        .bdrv_refresh_limits =
            [](BlockNode* bs, Error**) { bs->bl.max_transfer = static_cast<uint32_t>(slot_disk_of(bs)->max_transfer); },
        .bdrv_co_flush_to_disk = slot_flush,
        .bdrv_getlength = [](BlockNode* bs) { return static_cast<int64_t>(slot_disk_of(bs)->data.size()); },
    };
}

/// Whole sectors only, and no compressed writes.
const BlockDriver sector_driver = [] {
    BlockDriver d = slot_driver_base("slot-sectors");
    d.bdrv_co_readv = [](BlockNode* bs, int64_t sector_num, int nb_sectors, ZovaIovec* ziov) {
        EXPECT_EQ(ziov->size, static_cast<size_t>(nb_sectors) * 512);
        return slot_read(bs, "readv", sector_num * 512, int64_t{nb_sectors} * 512, ziov, 0, 0);
    };
    d.bdrv_co_writev = [](BlockNode* bs, int64_t sector_num, int nb_sectors, ZovaIovec* ziov, BdrvReqFlags flags) {
        EXPECT_EQ(ziov->size, static_cast<size_t>(nb_sectors) * 512);
        return slot_write(bs, "writev", sector_num * 512, int64_t{nb_sectors} * 512, ziov, 0, flags);
    };
    return d;
}();

/// Completion callbacks, and compressed writes of a vector that holds exactly their bytes.
const BlockDriver aio_driver = [] {
    BlockDriver d = slot_driver_base("slot-aio");
    d.bdrv_aio_preadv = [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags,
                           AioCompletion cb) {
        EXPECT_EQ(ziov->size, static_cast<size_t>(bytes));
        if (slot_disk_of(bs)->refuse_to_start) {
            return static_cast<Aiocb*>(nullptr);
        }
        return slot_aio(bs, slot_read(bs, "aio_preadv", offset, bytes, ziov, 0, flags), cb);
    };
    d.bdrv_aio_pwritev = [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags,
                            AioCompletion cb) {
        EXPECT_EQ(ziov->size, static_cast<size_t>(bytes));
        if (slot_disk_of(bs)->refuse_to_start) {
            return static_cast<Aiocb*>(nullptr);
        }
        return slot_aio(bs, slot_write(bs, "aio_pwritev", offset, bytes, ziov, 0, flags), cb);
    };
    d.bdrv_co_pwritev_compressed = [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov) {
        EXPECT_EQ(ziov->size, static_cast<size_t>(bytes));
        return slot_write(bs, "compressed", offset, bytes, ziov, 0, 0);
    };
    return d;
}();

/// The caller's vector with the offset into it.
const BlockDriver part_driver = [] {
    BlockDriver d = slot_driver_base("slot-part");
    d.bdrv_co_preadv_part = [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                               BdrvReqFlags flags) {
        return slot_read(bs, "preadv_part", offset, bytes, ziov, ziov_offset, flags);
    };
    d.bdrv_co_pwritev_part = [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                                BdrvReqFlags flags) {
        return slot_write(bs, "pwritev_part", offset, bytes, ziov, ziov_offset, flags);
    };
    d.bdrv_co_pwritev_compressed_part = [](BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov,
                                           size_t ziov_offset) {
        return slot_write(bs, "compressed_part", offset, bytes, ziov, ziov_offset, 0);
    };
    return d;
}();

class DriverSlotsTest : public MainLoopTest {
protected:
    BlockBackend* open(const BlockDriver* drv) {
        slot_disk_current = &disk_;
        BlockNode* bs = bdrv_new_open_driver(drv, nullptr, BDRV_O_RDWR, &error_abort);
        BlockBackend* blk = blk_new(nullptr, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        EXPECT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
        bdrv_unref(bs);
        return blk;
    }

    /// A vector whose first `head` bytes are not part of the request, then `bytes` of `fill`.
    struct SplitVector {
        SplitVector(size_t head, size_t bytes, uint8_t fill) : head_buf(head), body(bytes, fill) {
            zova_iovec_alloc(&ziov, 2);
            zova_iovec_add(&ziov, head_buf.data(), head_buf.size());
            zova_iovec_add(&ziov, body.data(), body.size());
        }
        std::vector<uint8_t> head_buf;
        std::vector<uint8_t> body;
        ZovaIovec ziov;
    };

    SlotDisk disk_;
};

TEST_F(DriverSlotsTest, ASectorDriverGetsWholeSectorsPaddedAndSplit) {
    disk_.max_transfer = 1024;
    BlockBackend* blk = open(&sector_driver);
    EXPECT_EQ(blk_root_bs(blk)->bl.request_alignment, 512u);
    // 100 bytes in the middle of a sector: the sector is read, changed and written back whole.
    memset(disk_.data.data(), 0x11, disk_.data.size());
    SplitVector v(16, 100, 0x22);
    ASSERT_EQ(blk_pwritev_part(blk, 700, 100, &v.ziov, 16, 0), 0);
    ASSERT_EQ(disk_.calls.size(), 2u);
    EXPECT_EQ(disk_.calls[0].op, "readv");
    EXPECT_EQ(disk_.calls[0].offset, 512);
    EXPECT_EQ(disk_.calls[0].bytes, 512);
    EXPECT_EQ(disk_.calls[1].op, "writev");
    EXPECT_EQ(disk_.calls[1].offset, 512);
    EXPECT_EQ(disk_.calls[1].bytes, 512);
    EXPECT_EQ(disk_.data[699], 0x11);
    EXPECT_EQ(disk_.data[700], 0x22);
    EXPECT_EQ(disk_.data[799], 0x22);
    EXPECT_EQ(disk_.data[800], 0x11);
    // A long read goes in pieces of the transfer limit, each in sectors, into the right parts of the vector.
    disk_.calls.clear();
    SplitVector back(8, 3072, 0);
    ASSERT_EQ(blk_preadv_part(blk, 0, 3072, &back.ziov, 8, 0), 0);
    ASSERT_EQ(disk_.calls.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(disk_.calls[i].op, "readv");
        EXPECT_EQ(disk_.calls[i].offset, static_cast<int64_t>(i) * 1024);
        EXPECT_EQ(disk_.calls[i].bytes, 1024);
    }
    EXPECT_EQ(memcmp(back.body.data(), disk_.data.data(), 3072), 0);
    // Zeroes without a zero write of its own come from a buffer, through the sector write.
    disk_.calls.clear();
    ASSERT_EQ(blk_pwrite_zeroes(blk, 1024, 1024, 0), 0);
    ASSERT_EQ(disk_.calls.size(), 1u);
    EXPECT_EQ(disk_.calls[0].op, "writev");
    EXPECT_EQ(disk_.data[1024], 0);
    EXPECT_EQ(disk_.data[2047], 0);
    // Forced unit access that it does not take is a flush after the write; it has no compressed write.
    disk_.calls.clear();
    uint8_t buf[512] = {};
    ASSERT_EQ(blk_pwrite(blk, 4096, 512, buf, BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    EXPECT_FALSE(disk_.calls[0].flags & BDRV_REQ_FORCE_UNIT_ACCESS);
    EXPECT_EQ(disk_.flushes, 1);
    EXPECT_FALSE(bdrv_supports_compressed_writes(blk_root_bs(blk)));
    EXPECT_EQ(blk_pwrite_compressed(blk, 0, 512, buf), -ENOTSUP);
    // Its errors come back.
    disk_.fail = true;
    EXPECT_EQ(blk_pread(blk, 0, 512, buf, 0), -EIO);
    EXPECT_EQ(blk_pwrite(blk, 0, 512, buf, 0), -EIO);
    EXPECT_EQ(blk_pwrite(blk, 10, 20, buf, 0), -EIO);
    blk_unref(blk);
}

TEST_F(DriverSlotsTest, ACallbackDriverIsWaitedForAndGetsExactlyItsBytes) {
    BlockBackend* blk = open(&aio_driver);
    EXPECT_EQ(blk_root_bs(blk)->bl.request_alignment, 1u);
    SplitVector v(16, 100, 0x33);
    ASSERT_EQ(blk_pwritev_part(blk, 700, 100, &v.ziov, 16, 0), 0);
    ASSERT_EQ(disk_.calls.size(), 1u);
    EXPECT_EQ(disk_.calls[0].op, "aio_pwritev");
    EXPECT_EQ(disk_.calls[0].offset, 700);
    EXPECT_EQ(disk_.calls[0].vector_size, 100u);
    EXPECT_EQ(disk_.data[700], 0x33);
    SplitVector back(16, 100, 0);
    ASSERT_EQ(blk_preadv_part(blk, 700, 100, &back.ziov, 16, 0), 0);
    EXPECT_EQ(disk_.calls.back().op, "aio_preadv");
    EXPECT_EQ(back.body, v.body);
    // A compressed write through the form without a vector offset gets a vector of its bytes alone.
    SplitVector packed(16, 512, 0x44);
    ASSERT_EQ(blk_pwritev_part(blk, 1024, 512, &packed.ziov, 16, BDRV_REQ_COMPRESSED), 0);
    EXPECT_EQ(disk_.calls.back().op, "compressed");
    EXPECT_EQ(disk_.calls.back().vector_size, 512u);
    EXPECT_EQ(disk_.data[1024], 0x44);
    // The completion's error comes back; a request that does not start is -EIO, without the flush that
    // stands in for forced unit access.
    uint8_t buf[64] = {};
    disk_.fail = true;
    EXPECT_EQ(blk_pread(blk, 0, 64, buf, 0), -EIO);
    EXPECT_EQ(blk_pwrite(blk, 0, 64, buf, 0), -EIO);
    disk_.fail = false;
    disk_.refuse_to_start = true;
    EXPECT_EQ(blk_pread(blk, 0, 64, buf, 0), -EIO);
    EXPECT_EQ(blk_pwrite(blk, 0, 64, buf, BDRV_REQ_FORCE_UNIT_ACCESS), -EIO);
    EXPECT_EQ(disk_.flushes, 0);
    disk_.refuse_to_start = false;
    EXPECT_EQ(blk_pwrite(blk, 0, 64, buf, BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    EXPECT_EQ(disk_.flushes, 1);
    blk_unref(blk);
}

TEST_F(DriverSlotsTest, APartDriverGetsTheCallersVectorAndOffset) {
    disk_.max_transfer = 256;
    BlockBackend* blk = open(&part_driver);
    EXPECT_EQ(blk_root_bs(blk)->bl.request_alignment, 1u);
    SplitVector v(16, 600, 0x55);
    ASSERT_EQ(blk_pwritev_part(blk, 100, 600, &v.ziov, 16, 0), 0);
    // Split by the transfer limit, each piece further into the same vector.
    ASSERT_EQ(disk_.calls.size(), 3u);
    const int64_t pieces[][2] = {{100, 256}, {356, 256}, {612, 88}};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(disk_.calls[i].op, "pwritev_part");
        EXPECT_EQ(disk_.calls[i].offset, pieces[i][0]);
        EXPECT_EQ(disk_.calls[i].bytes, pieces[i][1]);
        EXPECT_EQ(disk_.calls[i].vector_size, 616u);
        EXPECT_EQ(disk_.calls[i].ziov_offset, 16 + static_cast<size_t>(pieces[i][0] - 100));
    }
    EXPECT_EQ(disk_.data[100], 0x55);
    EXPECT_EQ(disk_.data[699], 0x55);
    SplitVector back(16, 200, 0);
    ASSERT_EQ(blk_preadv_part(blk, 300, 200, &back.ziov, 16, 0), 0);
    EXPECT_EQ(disk_.calls.back().op, "preadv_part");
    EXPECT_EQ(disk_.calls.back().ziov_offset, 16u);
    EXPECT_EQ(back.body, std::vector<uint8_t>(200, 0x55));
    // The compressed write's own form with an offset, which the node offers.
    EXPECT_TRUE(bdrv_supports_compressed_writes(blk_root_bs(blk)));
    SplitVector packed(16, 512, 0x66);
    ASSERT_EQ(blk_pwritev_part(blk, 2048, 512, &packed.ziov, 16, BDRV_REQ_COMPRESSED), 0);
    EXPECT_EQ(disk_.calls.back().op, "compressed_part");
    EXPECT_EQ(disk_.calls.back().ziov_offset, 16u);
    EXPECT_EQ(disk_.data[2048], 0x66);
    disk_.fail = true;
    uint8_t buf[64] = {};
    EXPECT_EQ(blk_pread(blk, 0, 64, buf, 0), -EIO);
    EXPECT_EQ(blk_pwrite(blk, 0, 64, buf, 0), -EIO);
    EXPECT_EQ(blk_pwrite_compressed(blk, 0, 512, buf), -EIO);
    blk_unref(blk);
}

TEST_F(DriverSlotsTest, FiltersPassTheCallersVectorAndOffsetDown) {
    // Filters that take the vector offset form hand the node below the caller's vector as it came, where one
    // without it would hand down a vector cut to the request.
    struct Case {
        const char* driver;
        const char* write_op;
        BdrvReqFlags write_flags;
    };
    for (const Case& c : {Case{"compress", "compressed_part", 0}, Case{"preallocate", "pwritev_part", 0},
                          Case{"copy-on-read", "pwritev_part", 0}}) {
        SCOPED_TRACE(c.driver);
        disk_ = SlotDisk{};
        slot_disk_current = &disk_;
        BlockNode* disk = bdrv_new_open_driver(&part_driver, "slot-disk", BDRV_O_RDWR, &error_abort);
        BlockNode* filter =
            open_node(node_options(std::string(R"({"driver": ")") + c.driver + R"(", "file": "slot-disk"})"),
                      BDRV_O_RDWR, &error_abort);
        bdrv_unref(disk);
        BlockBackend* blk = blk_new(nullptr, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(blk, filter, &error_abort), 0);
        bdrv_unref(filter);
        SplitVector v(16, 512, 0x77);
        ASSERT_EQ(blk_pwritev_part(blk, 1024, 512, &v.ziov, 16, c.write_flags), 0);
        ASSERT_EQ(disk_.calls.size(), 1u);
        EXPECT_EQ(disk_.calls[0].op, c.write_op);
        EXPECT_EQ(disk_.calls[0].offset, 1024);
        EXPECT_EQ(disk_.calls[0].vector_size, 528u);
        EXPECT_EQ(disk_.calls[0].ziov_offset, 16u);
        EXPECT_EQ(disk_.data[1024], 0x77);
        SplitVector back(16, 512, 0);
        ASSERT_EQ(blk_preadv_part(blk, 1024, 512, &back.ziov, 16, 0), 0);
        EXPECT_EQ(disk_.calls.back().op, "preadv_part");
        EXPECT_EQ(disk_.calls.back().vector_size, 528u);
        EXPECT_EQ(disk_.calls.back().ziov_offset, 16u);
        EXPECT_EQ(back.body, v.body);
        blk_unref(blk);
    }
}

}  // namespace
}  // namespace zova
