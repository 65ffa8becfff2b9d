// The "nvme" driver against a stand-in controller behind the stand-in VFIO kernel: file names, opening and
// its refusals, and the request path: aligned and bounced transfers, PRP lists, flush, zero writes,
// discards, truncation, batching, device errors and running out of I/O address space.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/async/coroutine.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/vfio/vfio_helpers.h"
#include "schema/block_info.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/host/vfio/fake_nvme_controller.h"

namespace zova {
namespace {

// Drives the nvme block driver against an in-process controller and VFIO kernel, and checks both
// what callers get back and the raw commands that reached the controller. The fixture owns the
// kernel, the controller attached to it and the backend a test opens. A test normally opens the
// backend, issues block-layer or direct driver calls, then reads the last command, the
// controller's disk bytes or the driver's counters. Controller properties that open reads have to
// be changed before opening, while injected I/O statuses and mapping limits are set afterwards.
constexpr const char* FILENAME = "nvme://0000:01:00.0/1";

// The lookup goes by the protocol prefix, so "x" need not name a device. No error object is
// passed; a failed lookup shows only as a null result, which the caller has to check.
const BlockDriver* nvme_driver() { return bdrv_find_protocol("nvme://x", true, nullptr); }

TEST(NvmeFilename, Parsing) {
    const BlockDriver* drv = nvme_driver();
    ASSERT_TRUE(drv);
    struct Case {
        const char* name;
        const char* device;
        const char* ns;
        const char* error;
    };
    // A missing slash leaves the namespace unset, while a bare trailing slash yields "1". A
    // malformed namespace leaves the device unset too, so a failed parse gives no half-filled
    // options. The last two names produce neither options nor an error.
    const Case cases[] = {
        {"nvme://0000:01:00.0", "0000:01:00.0", nullptr, nullptr},
        {"nvme://0000:01:00.0/", "0000:01:00.0", "1", nullptr},
        {"nvme://0000:01:00.0/3", "0000:01:00.0", "3", nullptr},
        {"nvme://0000:01:00.0/x1", nullptr, nullptr, "Invalid namespace 'x1', positive number expected"},
        {"nvme://", nullptr, nullptr, nullptr},
        {"file.img", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Ref<ZDict> options = zdict_create();
        LocalError err;
        drv->bdrv_parse_filename(c.name, options.get(), err.out());
        EXPECT_STREQ(err.message(), c.error ? c.error : "") << c.name;
        const char* device = zdict_get_string_opt(options.get(), "device");
        const char* ns = zdict_get_string_opt(options.get(), "namespace");
        // An absent key is turned into "(none)", so absence is compared like any other value and
        // is readable in a failure message.
        EXPECT_STREQ(device ? device : "(none)", c.device ? c.device : "(none)") << c.name;
        EXPECT_STREQ(ns ? ns : "(none)", c.ns ? c.ns : "(none)") << c.name;
    }
}

class NvmeTest : public MainLoopTest {
protected:
    FakeVfioKernel kernel;
    // Declared after the kernel it is built on, so it is destroyed before it.
    std::unique_ptr<FakeNvmeController> ctrl = std::make_unique<FakeNvmeController>(kernel);
    BlockBackend* blk = nullptr;

    // The backend is released in the destructor body, before the members go, because closing the
    // device still needs the kernel and the controller.
    ~NvmeTest() override {
        if (blk) {
            blk_unref(blk);
        }
    }

    // Returns the new backend to the caller without storing it in blk, so refusal tests can expect
    // null and leave the fixture's cleanup untouched.
    BlockBackend* open(int flags, Error** errp, const char* filename = FILENAME) {
        Ref<ZDict> options = zdict_create();
        zdict_put_string(options.get(), "driver", "nvme");
        return blk_new_open(filename, nullptr, options, flags, errp);
    }
    // A failed ASSERT only leaves this helper, not the test that called it. Callers therefore wrap
    // it in ASSERT_NO_FATAL_FAILURE, or they would go on with a null blk.
    void open_ok(int flags = BDRV_O_RDWR) {
        LocalError err;
        blk = open(flags, err.out());
        ASSERT_TRUE(blk) << err.message();
    }
    // Needs at least one command to have been taken, since back() on an empty list is undefined.
    FakeNvmeController::Command last() { return ctrl->taken().back(); }
    // The statistics are returned by value because the object they are read from ends with this
    // function.
    BlockStatsSpecificNvme stats() {
        auto s = blk_root_bs(blk)->drv->bdrv_get_specific_stats(blk_root_bs(blk));
        return s->u.get<BlockStatsSpecificNvme>();
    }
};

TEST_F(NvmeTest, OpenSetsUpTheController) {
    ASSERT_NO_FATAL_FAILURE(open_ok());
    BlockNode* bs = blk_root_bs(blk);
    EXPECT_EQ(blk_getlength(blk), int64_t(2048 * 512));
    bdrv_refresh_filename(bs);
    EXPECT_EQ(bs->exact_filename, "nvme://0000:01:00.0/1");
    EXPECT_EQ(bs->bl.request_alignment, 4096u);
    // 4096 << 5 is 128 KiB, or 32 pages, which is also the largest transfer tried in the PRP test.
    EXPECT_EQ(bs->bl.max_transfer, 4096u << 5);
    // The block count in a command is 16 bits wide and zero-based, so 65536 blocks of 512 bytes,
    // 32 MiB, is the most one zero write can cover.
    EXPECT_EQ(bs->bl.max_pwrite_zeroes, int64_t(1) << 25);
    EXPECT_TRUE(bs->supported_zero_flags & BDRV_REQ_UNMAP_OK);
    // Controller configuration: bit 0 enables the device, and the 6 and 4 are powers of two for
    // the entry sizes, 64-byte submissions and 16-byte completions.
    EXPECT_EQ(ctrl->reg(0x14), 0x00460001u);
    // Both admin queue sizes are zero-based, so 0x7f in each half means 128 entries.
    EXPECT_EQ(ctrl->reg(0x24), 0x007f007fu);
    // Bit 2 of the PCI command register is bus mastering, without which the device could not do
    // DMA.
    EXPECT_EQ(kernel.command() & 4, 4);
    // Identify controller, identify namespace, then the I/O queue pair: completions before submissions.
    const auto cmds = ctrl->taken();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_EQ(cmds[0].opcode, 0x06);
    EXPECT_EQ(cmds[0].cdw10, 1u);
    EXPECT_EQ(cmds[1].nsid, 1u);
    EXPECT_EQ(cmds[2].opcode, 0x05);
    // Queue size in the upper half, again zero-based, and queue identifier 1 in the lower half.
    EXPECT_EQ(cmds[2].cdw10, (127u << 16) | 1);
    EXPECT_EQ(cmds[2].cdw11, 3u);
    EXPECT_EQ(cmds[3].opcode, 0x01);
    // The upper half ties the submission queue to completion queue 1, which is why that queue has
    // to exist first.
    EXPECT_EQ(cmds[3].cdw11, (1u << 16) | 1);

    // Closed here rather than in the destructor so that the kernel can be inspected afterwards.
    // Clearing blk keeps the destructor from dropping the reference a second time.
    blk_unref(blk);
    blk = nullptr;
    EXPECT_TRUE(kernel.dma.empty());
    EXPECT_TRUE(kernel.open_fds.empty());
    EXPECT_TRUE(kernel.mmaps.empty());
}

TEST_F(NvmeTest, OpenRefusals) {
    struct Case {
        const char* expected;
        void (*setup)(FakeNvmeController&);
        int flags;
    };
    const Case cases[] = {
        {"Invalid namespace", [](FakeNvmeController& c) { c.nn = 0; }, 0},
        {"Namespaces with metadata are not yet supported", [](FakeNvmeController& c) { c.metadata = 8; }, 0},
        {"Namespace has unsupported block size (2^13)", [](FakeNvmeController& c) { c.lbads = 13; }, 0},
        {"Device doesn't support NVMe command set",
         [](FakeNvmeController& c) {
             // Clears bits 37 to 44 of the capability register, the set of supported command sets.
             c.cap &= ~(uint64_t{0xff} << 37);
             c.publish();
         },
         0},
        {"NVMe controller doesn't support write cache configuration", [](FakeNvmeController& c) { c.vwc = 0; },
         BDRV_O_NOCACHE},
        {"Timeout while waiting for device to start (500 ms)",
         [](FakeNvmeController& c) {
             c.ignore_enable = true;
             // The timeout field in bits 24 to 31 counts units of 500 ms. Setting it to 1 gives
             // the 500 ms in the message and keeps the wait short.
             c.cap = (c.cap & ~(uint64_t{0xff} << 24)) | (uint64_t{1} << 24);
             c.publish();
         },
         0},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh kernel and controller. The controller goes first because
        // it was built on the kernel, which is then rebuilt in place so that the fixture member
        // keeps its address.
        ctrl.reset();
        kernel.~FakeVfioKernel();
        new (&kernel) FakeVfioKernel;
        ctrl = std::make_unique<FakeNvmeController>(kernel);
        c.setup(*ctrl);
        LocalError err;
        EXPECT_EQ(open(BDRV_O_RDWR | c.flags, err.out()), nullptr) << c.expected;
        EXPECT_STREQ(err.message(), c.expected);
        // A refused open has to give back whatever it had acquired by then: descriptors, DMA
        // mappings and memory maps.
        EXPECT_TRUE(kernel.open_fds.empty()) << c.expected;
        EXPECT_TRUE(kernel.dma.empty()) << c.expected;
        EXPECT_TRUE(kernel.mmaps.empty()) << c.expected;
    }

    LocalError err;
    Ref<ZDict> options = zdict_create();
    zdict_put_string(options.get(), "driver", "nvme");
    // With neither a filename nor a device option there is nothing to open.
    EXPECT_EQ(blk_new_open(nullptr, nullptr, options, 0, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "'device' option is required");
    err.reset();
    EXPECT_EQ(open(0, err.out(), "nvme://0000:09:00.0/1"), nullptr);
    EXPECT_STREQ(err.message(), "Failed to find iommu group sysfs path: No such file or directory");
}

TEST_F(NvmeTest, NoCacheTurnsTheWriteCacheOff) {
    ASSERT_NO_FATAL_FAILURE(open_ok(BDRV_O_RDWR | BDRV_O_NOCACHE));
    // Open itself sent this command: Set Features for feature 6, the volatile write cache, with
    // value 0 for off.
    const auto c = last();
    EXPECT_EQ(c.opcode, 0x09);
    EXPECT_EQ(c.cdw10, 0x06u);
    EXPECT_EQ(c.cdw11, 0u);
    EXPECT_EQ(c.nsid, 1u);
}

TEST_F(NvmeTest, ReadsAndWritesThroughPrps) {
    ASSERT_NO_FATAL_FAILURE(open_ok());
    const size_t page = 4096;
    // The sizes cover the three ways of describing a buffer: PRP1 alone, PRP1 with PRP2, and a
    // list for three pages up to the transfer limit.
    for (size_t pages : {1, 2, 3, 32}) {
        auto* buf = static_cast<uint8_t*>(aligned_alloc(page, pages * page));
        for (size_t i = 0; i < pages * page; i++) {
            // Adding the page count makes each round's data differ from what the previous round
            // left on the disk.
            buf[i] = uint8_t(i * 7 + pages);
        }
        ASSERT_EQ(blk_pwrite(blk, int64_t(page), int64_t(pages * page), buf, 0), 0) << pages;
        const auto w = last();
        EXPECT_EQ(w.opcode, 0x01);
        EXPECT_EQ(w.cdw10, 8u);  // LBA of 4 KiB in 512-byte blocks
        // The block count is zero-based: 3 pages are 24 blocks, sent as 23.
        EXPECT_EQ(w.cdw12, uint32_t(pages * 8 - 1));
        if (pages == 1) {
            EXPECT_EQ(w.prp2, 0u);
        } else if (pages == 2) {
            EXPECT_EQ(w.prp2, w.prp1 + page) << "the second page goes directly in PRP2";
        } else {
            EXPECT_NE(w.prp2, w.prp1 + page) << "a PRP list";
        }
        EXPECT_EQ(memcmp(ctrl->disk.data() + page, buf, pages * page), 0) << pages;
        std::vector<uint8_t> expected(buf, buf + pages * page);
        memset(buf, 0, pages * page);
        ASSERT_EQ(blk_pread(blk, int64_t(page), int64_t(pages * page), buf, 0), 0);
        EXPECT_EQ(memcmp(buf, expected.data(), expected.size()), 0) << pages;
        free(buf);
    }
    // Four sizes with one write and one read each make eight accesses.
    EXPECT_EQ(stats().aligned_accesses, 8u);
    EXPECT_EQ(stats().unaligned_accesses, 0u);

    // A buffer off the page boundary goes through a bounce buffer.
    std::vector<uint8_t> unaligned(page + 1);
    for (size_t i = 0; i < page; i++) {
        ctrl->disk[i] = uint8_t(i ^ 0x5a);
    }
    ASSERT_EQ(blk_pread(blk, 0, int64_t(page), unaligned.data() + 1, 0), 0);
    EXPECT_EQ(memcmp(unaligned.data() + 1, ctrl->disk.data(), page), 0);
    EXPECT_EQ(stats().unaligned_accesses, 1u);

    ASSERT_EQ(blk_pwrite(blk, 0, int64_t(page), unaligned.data() + 1, BDRV_REQ_FORCE_UNIT_ACCESS), 0);
    // Bit 30 is Force Unit Access, so the request flag has to survive the bounced path as well.
    EXPECT_EQ(last().cdw12 & (1u << 30), 1u << 30);
}

TEST_F(NvmeTest, FlushZeroesDiscardAndErrors) {
    ASSERT_NO_FATAL_FAILURE(open_ok(BDRV_O_RDWR | BDRV_O_UNMAP));
    std::vector<uint8_t> page(4096, 1);
    ASSERT_EQ(blk_pwrite(blk, 0, 4096, page.data(), 0), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    EXPECT_EQ(last().opcode, 0x00);

    // A non-zero fill shows exactly where the zeroing stops.
    memset(ctrl->disk.data(), 0xee, 16384);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 0, 8192, BDRV_REQ_UNMAP_OK), 0);
    EXPECT_EQ(last().opcode, 0x08);
    // 8192 bytes are 16 blocks, sent as 15; bit 25 asks the device to deallocate them and follows
    // from BDRV_REQ_UNMAP_OK.
    EXPECT_EQ(last().cdw12, (1u << 25) | 15);
    EXPECT_EQ(ctrl->disk[8191], 0);
    EXPECT_EQ(ctrl->disk[8192], 0xee);

    ASSERT_EQ(blk_pdiscard(blk, 8192, 8192), 0);
    // On an I/O queue 0x09 is Dataset Management, unlike the admin command with the same number in
    // the write cache test. Bit 2 of cdw11 selects deallocation.
    EXPECT_EQ(last().opcode, 0x09);
    EXPECT_EQ(last().cdw11, 0x4u);
    EXPECT_EQ(ctrl->disk[8192], 0);

    std::vector<uint8_t> buf(4096);
    const std::pair<uint16_t, int> statuses[] = {{0x1, -ENOSYS}, {0x2, -EINVAL}, {0x80, -EIO}};
    for (auto [status, expected] : statuses) {
        // The status stays in force until it is set back to 0, so each read fails once and the
        // error counter ends at 3.
        ctrl->io_status = status;
        EXPECT_EQ(blk_pread(blk, 0, 4096, buf.data(), 0), expected);
    }
    ctrl->io_status = 0;
    EXPECT_EQ(stats().completion_errors, 3u);

    LocalError err;
    // Truncating to the current length succeeds; growing and exact shrinking fail with different
    // codes.
    EXPECT_EQ(blk_truncate(blk, blk_getlength(blk), true, PreallocMode::PREALLOC_MODE_OFF, 0, err.out()), 0);
    EXPECT_EQ(blk_truncate(blk, blk_getlength(blk) + 4096, false, PreallocMode::PREALLOC_MODE_OFF, 0, err.out()),
              -EINVAL);
    EXPECT_STREQ(err.message(), "Cannot grow NVMe devices");
    err.reset();
    EXPECT_EQ(blk_truncate(blk, 4096, true, PreallocMode::PREALLOC_MODE_OFF, 0, err.out()), -ENOTSUP);
    EXPECT_STREQ(err.message(), "Cannot resize NVMe devices");
}

TEST_F(NvmeTest, WithoutDatasetManagementDiscardIsNotSupported) {
    // Has to precede the open, during which the driver identifies the controller.
    ctrl->oncs = 0;
    ASSERT_NO_FATAL_FAILURE(open_ok());
    BlockNode* bs = blk_root_bs(blk);
    // Starts at a value that is neither success nor a negative errno, so a call that never ran
    // would be noticed.
    int ret = 1;
    bdrv_poll_co(bs, [&] { ret = bs->drv->bdrv_co_pdiscard(bs, 0, 4096); });
    EXPECT_EQ(ret, -ENOTSUP);
    bdrv_poll_co(bs, [&] { ret = bs->drv->bdrv_co_pwrite_zeroes(bs, 0, 4096, 0); });
    EXPECT_EQ(ret, -ENOTSUP);
    ctrl->oncs = 1u << 3;
}

TEST_F(NvmeTest, ZeroLengthZeroWriteSendsNothing) {
    ASSERT_NO_FATAL_FAILURE(open_ok());
    BlockNode* bs = blk_root_bs(blk);
    const size_t before = ctrl->taken().size();
    int ret = 1;
    // With a zero-based count, no block at all cannot be expressed: a 0 in the field would already
    // mean one block.
    bdrv_poll_co(bs, [&] { ret = bs->drv->bdrv_co_pwrite_zeroes(bs, 0, 0, 0); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(ctrl->taken().size(), before);
}

TEST_F(NvmeTest, PluggedSubmissionsShareOneDoorbellWrite) {
    ASSERT_NO_FATAL_FAILURE(open_ok());
    BlockNode* bs = blk_root_bs(blk);
    auto* buf = static_cast<uint8_t*>(aligned_alloc(4096, 4 * 4096));
    const int before = ctrl->sq_doorbell_writes;
    int done = 0;
    bs->drv->bdrv_io_plug(bs);
    for (int i = 0; i < 4; i++) {
        // The index is captured by value because the loop moves on while the coroutine waits. The
        // vector lives in the coroutine, so it lasts until the read completes.
        ZovaCoroutine* co = zova_coroutine_new([bs, buf, i, &done] {
            ZovaIovec ziov(buf + i * 4096, 4096);
            EXPECT_EQ(bs->drv->bdrv_co_preadv(bs, i * 4096, 4096, &ziov, 0), 0);
            done++;
        });
        zova_aio_coroutine_enter(bdrv_get_aio_context(bs), co);
    }
    // Nothing may complete while plugged; the four reads are waiting until the unplug submits
    // them.
    EXPECT_EQ(done, 0);
    bs->drv->bdrv_io_unplug(bs);
    // buf and done are used by the coroutines, so all four have to finish before the buffer is
    // freed and the test returns.
    run_until([&] { return done == 4; });
    // The stand-in may see the doorbell after all four or before some of them, never once per command.
    EXPECT_LE(ctrl->sq_doorbell_writes - before, 1);
    free(buf);
}

TEST_F(NvmeTest, ExhaustedAddressSpaceIsRecycled) {
    ASSERT_NO_FATAL_FAILURE(open_ok());
    // Every transfer takes a temporary mapping that only a reset gives back; let the kernel hold few.
    kernel.map_limit = kernel.dma.size() + 2;
    auto* buf = static_cast<uint8_t*>(aligned_alloc(4096, 4096));
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(blk_pread(blk, 0, 4096, buf, 0), 0) << i;
    }
    free(buf);
    // A reset is recognised by an unmap whose start plus size reaches the top of the address
    // space. With room for two, the third and the fifth read each force one, hence at least 2.
    const size_t resets = std::count_if(kernel.unmaps.begin(), kernel.unmaps.end(),
                                        [](auto& u) { return u.first + u.second == ZOVA_VFIO_IOVA_MAX; });
    EXPECT_GE(resets, 2u);
}

}  // namespace
}  // namespace zova
