// The request path against a plain model: unaligned requests from many coroutines at once, errors, drains.

#include <fcntl.h>

#include <functional>
#include <string>

#include "base/async/aio_internal.h"
#include "base/async/event_notifier.h"
#include "base/util/units.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

// A multiple of both alignments under test, 512 and 4096, so the final read of the whole disk
// needs no padding at either end.
constexpr int64_t DISK_SIZE = 64 * 1024;
constexpr int WORKERS = 8;
// Each worker owns every WORKERS-th stripe, so the requests of different workers never overlap but
// share alignment blocks, which padding must read and write back without losing a neighbour's bytes.
constexpr int64_t STRIPE = 300;

// run_worker draws an operation by casting rng() % 4 to this type, so the values must stay
// contiguous from zero and the modulus must grow with the list.
enum class Op { Read, Write, Zeroes, Discard };

// One instance is shared by all workers of a run. It only borrows the child and the model, and its
// counters are plain integers because the workers run as coroutines of one context, not as
// parallel threads.
struct Workload {
    BdrvChild* child;
    std::vector<uint8_t>* model;
    // The block size in which the layer below turns discarded ranges into zeros; 1 means that
    // exactly the requested range reads back as zeros.
    uint32_t discard_alignment;
    int done = 0;
    int failures = 0;
};

// Issues 60 random requests, one after another, inside the stripes that belong to this index. No
// other worker touches those bytes, so the model can be updated and compared without locking even
// while the requests of others are suspended halfway.
void run_worker(Workload* w, int index, unsigned seed) {
    std::mt19937 rng(seed);
    const int64_t stripes = DISK_SIZE / STRIPE;
    for (int i = 0; i < 60; i++) {
        // There are 65536 / 300 = 218 whole stripes, so the random factor runs from 0 to 26.
        // Worker 7 reaches stripe 7 + 8 * 26 = 215 at most, which ends at byte 64800; the tail
        // after it is never written and must stay zero.
        const int64_t stripe = index + WORKERS * static_cast<int64_t>(rng() % (stripes / WORKERS));
        const int64_t offset = stripe * STRIPE + rng() % STRIPE;
        // The length is at least 1 and stops at the end of the stripe. Stripe 10 covers bytes 3000
        // to 3299: from offset 3200 a request has 1 to 100 bytes, and from 3299 exactly 1.
        const int64_t bytes = 1 + rng() % (stripe * STRIPE + STRIPE - offset);
        const auto op = static_cast<Op>(rng() % 4);
        std::vector<uint8_t> buf(static_cast<size_t>(bytes));
        ZovaIovec ziov(buf.data(), buf.size());
        int ret = 0;
        switch (op) {
        case Op::Read:
            ret = bdrv_co_preadv(w->child, offset, bytes, &ziov, 0);
            // The buffer starts as zeros, so a read that succeeds without filling it is caught
            // wherever the model holds written data.
            if (ret == 0 && memcmp(buf.data(), w->model->data() + offset, buf.size()) != 0) {
                ADD_FAILURE() << "read of " << bytes << " at " << offset << " disagrees with the model";
            }
            break;
        case Op::Write:
            for (auto& byte : buf) {
                // Setting the low bit keeps written bytes nonzero, so data that was lost or zeroed
                // by mistake can't pass for data that was written.
                byte = static_cast<uint8_t>(rng() | 1);
            }
            memcpy(w->model->data() + offset, buf.data(), buf.size());
            ret = bdrv_co_pwritev(w->child, offset, bytes, &ziov, 0);
            break;
        case Op::Zeroes:
            memset(w->model->data() + offset, 0, buf.size());
            ret = bdrv_co_pwrite_zeroes(w->child, offset, bytes, BDRV_REQ_UNMAP_OK);
            break;
        case Op::Discard: {
            // Only the whole blocks inside the range are discarded; the layer below reads them as zeros.
            const int64_t start = align_up(offset, w->discard_alignment);
            // With an alignment of 512, offset 900 and 300 bytes give start 1024 and end 1024, so
            // the model keeps its data. With an alignment of 1 both ends stay where they are and
            // the whole range is zeroed.
            const int64_t end = align_down(offset + bytes, w->discard_alignment);
            if (start < end) {
                memset(w->model->data() + start, 0, static_cast<size_t>(end - start));
            }
            ret = bdrv_co_pdiscard(w->child, offset, bytes);
            break;
        }
        }
        // Failures are counted instead of ending the loop, so that done is still raised and the
        // waiting test can't hang on a worker that gave up.
        if (ret < 0) {
            w->failures++;
        }
    }
    w->done++;
}

class BlockIoTest : public MainLoopTest {
protected:
    /// Runs the workers in coroutines of the main context and waits for them all.
    void run_random_model(BdrvChild* child, std::vector<uint8_t>& model, uint32_t discard_alignment) {
        // This lives on the stack while the coroutines hold a reference to it, so the function
        // must not return before the last worker has raised done.
        Workload w{.child = child, .model = &model, .discard_alignment = discard_alignment};
        for (int i = 0; i < WORKERS; i++) {
            // The index is captured by value because the loop moves on while workers are
            // suspended. The seeds are fixed, 1000 to 1007, so each worker draws the same requests
            // on every run.
            aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&w, i] { run_worker(&w, i, 1000 + i); }));
        }
        run_until([&] { return w.done == WORKERS; });
        EXPECT_EQ(w.failures, 0);
        // And the whole disk at the end, through one aligned read.
        std::vector<uint8_t> all(model.size());
        // The assertion returns from this helper only; the calling test goes on to its own checks
        // and cleanup.
        ASSERT_EQ(bdrv_pread(child, 0, static_cast<int64_t>(all.size()), all.data(), 0), 0);
        EXPECT_TRUE(all == model);
    }

    // The child takes over the caller's reference to bs. That is why tests using this helper end
    // with bdrv_root_unref_child alone and don't call bdrv_unref as well. The permissions are
    // those the child needs; it shares all of them with other users.
    BdrvChild* attach(BlockNode* bs, uint64_t perm) {
        return bdrv_root_attach_child(bs, "root", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, perm,
                                      BLK_PERM_ALL, const_cast<char*>("test parent"), &error_abort);
    }
};

TEST_F(BlockIoTest, UnalignedRequestsFromManyCoroutinesAgreeWithModelOnAlignedDisk) {
    for (const uint32_t alignment : {512u, 4096u}) {
        MemDisk disk;
        disk.alignment = alignment;
        disk.data.resize(DISK_SIZE);
        std::vector<uint8_t> model(DISK_SIZE);
        // The driver finds its backing disk through this global when a node is opened, so it must
        // be set before each open, and the disk must outlive the node.
        mem_disk_current = &disk;
        BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
        BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
        run_random_model(child, model, alignment);
        // Looks at the backing bytes directly, so an error that the read path would hide by making
        // the same mistake twice still shows.
        EXPECT_TRUE(disk.data == model);
        bdrv_root_unref_child(child);
    }
}

TEST_F(BlockIoTest, UnalignedRequestsAgreeWithModelThroughRawOverHostFile) {
    TempImage image(DISK_SIZE);
    BlockNode* bs = open_node(raw_over_file_options(image.path()), BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    std::vector<uint8_t> model(DISK_SIZE);
    // The host file punches holes only in whole file-system blocks, but reads them as zeros either way,
    // so the model zeroes exactly the range.
    run_random_model(child, model, 1);
    bdrv_root_unref_child(child);
}

TEST_F(BlockIoTest, FlushAllReachesANodeThatRunsInAnotherThread) {
    MemDisk disk;
    disk.data.assign(4096, 0);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    std::vector<uint8_t> buf(512, 0x22);
    // The node must have unflushed data, or the flush would be skipped and the count below would
    // stay 0.
    ASSERT_EQ(bdrv_pwrite(child, 0, 512, buf.data(), 0), 0);
    LoopThread thread;
    {
        AioContextGuard guard(zova_get_aio_context());
        // The change of context is made under the lock of the context the node is leaving: the
        // main one here, the thread's on the way back.
        ASSERT_EQ(bdrv_try_change_aio_context(bs, thread.ctx(), child, &error_abort), 0);
    }
    // Its requests yield to the thread's loop, which needs the context's lock to resume them.
    EXPECT_EQ(bdrv_flush_all(), 0);
    EXPECT_EQ(disk.flushes, 1);
    {
        AioContextGuard guard(thread.ctx());
        // The node returns to the main context before its child is released and before the thread
        // object goes out of scope.
        ASSERT_EQ(bdrv_try_change_aio_context(bs, zova_get_aio_context(), child, &error_abort), 0);
    }
    bdrv_root_unref_child(child);
}

TEST_F(BlockIoTest, FlushAllReportsTheFirstFailureAndFlushesTheRest) {
    MemDisk disks[2];
    BdrvChild* children[2];
    std::vector<uint8_t> buf(512, 0x11);
    for (int i = 0; i < 2; i++) {
        disks[i].data.assign(4096, 0);
        mem_disk_current = &disks[i];
        BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
        children[i] = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
        ASSERT_EQ(bdrv_pwrite(children[i], 0, 512, buf.data(), 0), 0);
    }
    // The first disk fails so that the second one has to be flushed after an error has already
    // been seen. A failed attempt still counts in flushes.
    disks[0].fail_flushes = true;
    EXPECT_EQ(bdrv_flush_all(), -EIO);
    EXPECT_EQ(disks[0].flushes, 1);
    EXPECT_EQ(disks[1].flushes, 1);
    // Only what failed is flushed again: the other node has written nothing since.
    disks[0].fail_flushes = false;
    EXPECT_EQ(bdrv_flush_all(), 0);
    EXPECT_EQ(disks[0].flushes, 2);
    EXPECT_EQ(disks[1].flushes, 1);
    bdrv_drain_all();
    for (BdrvChild* child : children) {
        // After the drain neither node may have requests left, which is checked before the child
        // gives up its reference.
        bdrv_drain_assert_idle(child->bs);
        bdrv_root_unref_child(child);
    }
}

TEST_F(BlockIoTest, PluggingNests) {
    static int plugs;
    static int unplugs;
    // The hooks capture nothing, so their counters have to be static. Statics survive the test
    // body, so they are reset here in case the test is repeated in one process.
    plugs = unplugs = 0;
    // A local copy of the driver table, so the hooks added here don't leak into other tests. The
    // node points into the test's frame and has to be released before the copy goes away.
    BlockDriver plugging = mem_disk_driver;
    plugging.bdrv_io_plug = [](BlockNode*) { plugs++; };
    plugging.bdrv_io_unplug = [](BlockNode*) { unplugs++; };
    MemDisk disk;
    disk.data.assign(4096, 0);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&plugging, nullptr, BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ);
    bdrv_io_plug(bs);
    bdrv_io_plug(bs);
    // Only the outermost plug reaches the driver, and only the matching last unplug does: after
    // two plugs and one unplug the driver has seen one plug and no unplug.
    EXPECT_EQ(plugs, 1);
    bdrv_io_unplug(bs);
    EXPECT_EQ(unplugs, 0);
    bdrv_io_unplug(bs);
    EXPECT_EQ(unplugs, 1);
    EXPECT_EQ(bs->io_plugged.load(), 0u);
    bdrv_root_unref_child(child);
}

TEST_F(BlockIoTest, FailedReadOfPaddingWritesNothingAndReachesTheCaller) {
    MemDisk disk;
    disk.data.assign(4096, 0xaa);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    disk.fail_reads = true;
    std::vector<uint8_t> buf(100, 0x55);
    // Bytes 10 to 109 don't fill a block, so the neighbouring bytes must be read first. If that
    // read fails, writing the block anyway would replace those neighbours with rubbish; the error
    // has to come back with the disk still all 0xaa.
    EXPECT_EQ(bdrv_pwrite(child, 10, 100, buf.data(), 0), -EIO);
    EXPECT_EQ(bdrv_pwrite_zeroes(child, 10, 1000, 0), -EIO);
    EXPECT_EQ(bdrv_pread(child, 0, 100, buf.data(), 0), -EIO);
    EXPECT_TRUE(std::all_of(disk.data.begin(), disk.data.end(), [](uint8_t b) { return b == 0xaa; }));
    disk.fail_reads = false;
    // With reads working again, the error must now come from the write itself.
    disk.fail_writes = true;
    EXPECT_EQ(bdrv_pwrite(child, 0, 100, buf.data(), 0), -EIO);
    EXPECT_EQ(bdrv_pwrite(child, 0, 512, buf.data(), 0), -EIO);
    // The failed writes were already reported to their callers, so they don't make the flush fail
    // too.
    EXPECT_EQ(bdrv_flush(bs), 0);
    bdrv_root_unref_child(child);
}

TEST_F(BlockIoTest, PaddingAVectorWithTheMostElementsStillWorks) {
    MemDisk disk;
    disk.data.resize(1 << 20);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    // Three bytes for each of IOV_MAX elements. IOV_MAX is the limit of elements in one vectored
    // system call, so the padding needed for a request at offset 1 can't simply be added as extra
    // elements.
    std::vector<uint8_t> data(IOV_MAX * 3);
    for (size_t i = 0; i < data.size(); i++) {
        // Adjacent bytes differ and the pattern repeats only after 256 of them, so an element that
        // is dropped, swapped or shifted by the merging of elements changes the result.
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    ZovaIovec ziov;
    for (int i = 0; i < IOV_MAX; i++) {
        zova_iovec_add(&ziov, data.data() + 3 * i, 3);
    }
    // Starts at a value that is not success, so the check also proves that the coroutine ran to
    // its end and stored a result.
    int ret = 1;
    bdrv_poll_co(bs, [&] { ret = bdrv_co_pwritev(child, 1, static_cast<int64_t>(data.size()), &ziov, 0); });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(memcmp(disk.data.data() + 1, data.data(), data.size()), 0);
    std::vector<uint8_t> back(data.size());
    ZovaIovec back_iov;
    for (int i = 0; i < IOV_MAX; i++) {
        zova_iovec_add(&back_iov, back.data() + 3 * i, 3);
    }
    bdrv_poll_co(bs, [&] { ret = bdrv_co_preadv(child, 1, static_cast<int64_t>(back.size()), &back_iov, 0); });
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(back == data);
    bdrv_root_unref_child(child);
}

TEST_F(BlockIoTest, DetectedZeroesBecomeZeroWritesEvenFromRegisteredBuffers) {
    MemDisk disk;
    disk.data.assign(4096, 0xee);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    // From here on a write whose buffer holds only zeros is turned into a zero write. The flag for
    // registered buffers has to be dropped on the way, because zero writes refuse it, as the last
    // check shows.
    bs->detect_zeroes = static_cast<int>(BlockdevDetectZeroesOptions::BLOCKDEV_DETECT_ZEROES_OPTIONS_ON);
    BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    std::vector<uint8_t> zeros(1024);
    EXPECT_EQ(bdrv_pwrite(child, 512, 1024, zeros.data(), BDRV_REQ_REGISTERED_BUF), 0);
    EXPECT_EQ(disk.zero_writes, 1);
    // The request covers bytes 512 to 1535. The first and last byte inside it must be zero, and
    // the nearest byte on either side must keep its old value.
    EXPECT_EQ(disk.data[511], 0xee);
    EXPECT_EQ(disk.data[512], 0);
    EXPECT_EQ(disk.data[1535], 0);
    EXPECT_EQ(disk.data[1536], 0xee);
    // Explicit zero writes from registered buffers are a caller's mistake.
    EXPECT_EQ(bdrv_pwrite_zeroes(child, 0, 512, BDRV_REQ_REGISTERED_BUF), -EINVAL);
    bdrv_root_unref_child(child);
}

TEST_F(BlockIoTest, WritesToAnInactiveNodeAreRefused) {
    MemDisk disk;
    disk.data.resize(4096);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
    BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    // Set on the open node directly, after the child has its write permission, so it is the flag
    // and not a missing permission that refuses the requests.
    bs->open_flags |= BDRV_O_INACTIVE;
    uint8_t buf[16] = {};
    EXPECT_EQ(bdrv_pwrite(child, 0, 16, buf, 0), -EPERM);
    EXPECT_EQ(bdrv_pwrite_zeroes(child, 0, 512, 0), -EPERM);
    EXPECT_EQ(bdrv_pdiscard(child, 0, 512), -EPERM);
    // The refusal comes before the driver is called, so the disk has seen no request of any kind.
    EXPECT_EQ(disk.requests, 0);
    bs->open_flags &= ~BDRV_O_INACTIVE;
    bdrv_root_unref_child(child);
}

TEST_F(BlockIoTest, RequestChecksAndReadOnlyNodes) {
    MemDisk disk;
    disk.data.resize(4096);
    mem_disk_current = &disk;
    // Opened without BDRV_O_RDWR, and the child asks for read permission only.
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, 0, &error_abort);
    BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ);
    uint8_t buf[16] = {};
    EXPECT_EQ(bdrv_pread(child, -1, 16, buf, 0), -EIO);
    // The offset alone is at the limit, so adding 16 bytes goes past it; the request is refused by
    // the range check and not treated as a read past the end.
    EXPECT_EQ(bdrv_pread(child, BDRV_MAX_LENGTH, 16, buf, 0), -EIO);
    EXPECT_EQ(bdrv_pwrite(child, 0, 16, buf, 0), -EPERM);
    EXPECT_EQ(bdrv_pdiscard(child, 0, 4096), -EPERM);
    // Past the end reads as zeros.
    memset(buf, 1, sizeof buf);
    // The disk has 4096 bytes, so 6 bytes come from it and 10 lie beyond its end. Byte 15 of the
    // buffer stands for offset 4105; the 1 stored there beforehand shows that the read really
    // wrote the zero.
    EXPECT_EQ(bdrv_pread(child, 4090, 16, buf, 0), 0);
    EXPECT_EQ(buf[15], 0);
    bdrv_root_unref_child(child);
}

TEST_F(BlockIoTest, ARangeBeyondItsVectorIsRefusedWithTheReason) {
    uint8_t buf[8] = {};
    ZovaIovec ziov(buf, sizeof buf);
    struct Case {
        int64_t offset;
        int64_t bytes;
        size_t ziov_offset;
        const char* message;
    };
    // A null message marks an accepted request. An empty range may start right at the end of the
    // vector, but not at 9 of 8; 5 bytes from offset 4 would need 9. On the disk side a request
    // may end exactly at BDRV_MAX_LENGTH, while starting one byte later is one too many.
    for (const Case& c : std::vector<Case>{
             {0, 0, 8, nullptr},
             {0, 8, 0, nullptr},
             {0, 0, 9, "ziov_offset(9) overflow io vector size(8)"},
             {0, 5, 4, "bytes(5) + ziov_offset(4) overflow io vector size(8)"},
             {BDRV_MAX_LENGTH - 8, 8, 0, nullptr},
             {BDRV_MAX_LENGTH - 7, 8, 0,
              "sum of offset(9223372035781033977) and bytes(8) exceeds "
              "maximum(9223372035781033984)"},
         }) {
        SCOPED_TRACE(c.ziov_offset);
        LocalError err;
        EXPECT_EQ(bdrv_check_ziov_request(c.offset, c.bytes, &ziov, c.ziov_offset, err.out()), c.message ? -EIO : 0);
        if (c.message) {
            EXPECT_STREQ(err.message(), c.message);
        }
    }
}

TEST_F(BlockIoTest, DrainWaitsForEveryRequestInFlight) {
    MemDisk disk;
    disk.data.resize(DISK_SIZE);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    int finished = 0;
    std::vector<uint8_t> buf(1000, 3);
    for (int i = 0; i < 4; i++) {
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&, i] {
                         ZovaIovec ziov(buf.data(), buf.size());
                         // The ranges start at 7, 2007, 4007 and 6007 and don't overlap. All four
                         // requests share one buffer, which they only read.
                         EXPECT_EQ(bdrv_co_pwritev(child, 7 + 2000 * i, 1000, &ziov, 0), 0);
                         finished++;
                     }));
    }
    // Proves that requests are still suspended here; if they had all finished at once, the drain
    // would have nothing to wait for.
    EXPECT_GT(bs->in_flight, 0);
    {
        // Entering the section has to run the loop until the requests complete. The checks sit
        // inside the scope so that they see the state while the section is still in force.
        BdrvDrainedGuard drained(bs);
        EXPECT_EQ(finished, 4);
        EXPECT_EQ(bs->in_flight, 0);
    }
    bdrv_root_unref_child(child);
}

TEST_F(BlockIoTest, DrainFromACoroutineWaitsForTheOthers) {
    MemDisk disk;
    disk.data.resize(DISK_SIZE);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    int finished = 0;
    bool drained = false;
    std::vector<uint8_t> buf(700, 5);
    for (int i = 0; i < 3; i++) {
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&, i] {
                         ZovaIovec ziov(buf.data(), buf.size());
                         EXPECT_EQ(bdrv_co_pwritev(child, 3 + 1000 * i, 700, &ziov, 0), 0);
                         finished++;
                     }));
    }
    aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&] {
                     // The caller is itself a coroutine of the loop that must finish the writes,
                     // so the wait has to let that loop go on. By the time the call returns, all
                     // three writes are done.
                     bdrv_drained_begin(bs);
                     EXPECT_EQ(finished, 3);
                     EXPECT_EQ(bs->in_flight, 0);
                     bdrv_drained_end(bs);
                     // Raised after the section has ended, so the outer check can expect the
                     // quiesce counter to be back at 0.
                     drained = true;
                 }));
    run_until([&] { return drained; });
    EXPECT_EQ(bs->quiesce_counter, 0);
    bdrv_root_unref_child(child);
}

/// A device's notifier, as the virtio transports and the exports register theirs: when it fires, the device
/// takes a request from its guest and sends it to the node.
struct FakeDevice {
    EventNotifier notifier;
    BdrvChild* child = nullptr;
    // Counts kicks taken, while completed counts writes that finished; the two differ while a
    // request is in flight.
    int sent = 0;
    int completed = 0;
    // Sticky: once a kick has been handled while the node was quiesced, it stays true for the rest
    // of the test.
    bool quiesced_when_sent = false;
    std::vector<uint8_t> buf = std::vector<uint8_t>(512, 9);
};

void fake_device_kick(FakeDevice* d) {
    // Clears the event, or the handler would fire again for a signal it has already taken.
    event_notifier_drain(&d->notifier);
    d->sent++;
    d->quiesced_when_sent |= d->child->bs->quiesce_counter > 0;
    // The handler itself is not a coroutine, so the write gets one of its own. It holds only the
    // device pointer, so the device must live until completed has caught up with sent.
    aio_co_enter(zova_get_aio_context(), zova_coroutine_new([d] {
                     ZovaIovec ziov(d->buf.data(), d->buf.size());
                     EXPECT_EQ(bdrv_co_pwritev(d->child, 0, 512, &ziov, 0), 0);
                     d->completed++;
                 }));
}

TEST_F(BlockIoTest, ADrainedNodeTakesNoRequestsFromExternalHandlersUntilItsLastSectionEnds) {
    MemDisk disk;
    disk.data.resize(DISK_SIZE);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    FakeDevice device;
    device.child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    ASSERT_EQ(event_notifier_init(&device.notifier, false), 0);
    AioContext* ctx = zova_get_aio_context();
    // Marking the handler external is what lets a drained section hold it back; the loop goes on
    // serving its other handlers, which the requests in flight depend on.
    aio_context_set_event_notifier(ctx, &device.notifier,
                                   {.read = Callback<void()>(fake_device_kick, &device), .is_external = true});
    ASSERT_EQ(event_notifier_signal(&device.notifier), 0);
    // One kick outside any section first, so that the later silence can't be explained by a
    // handler that never worked.
    run_until([&] { return device.completed == 1; });

    bdrv_drained_begin(bs);
    bdrv_drained_begin(bs);
    EXPECT_TRUE(aio_external_disabled(ctx));
    EXPECT_EQ(device.child->parent_quiesce_counter, 2);
    // Signalled inside the section: the handler doesn't run, so the event stays pending in the
    // notifier until the section is over.
    ASSERT_EQ(event_notifier_signal(&device.notifier), 0);
    for (int i = 0; i < 10; i++) {
        // Ten turns without blocking give the handler every chance to run wrongly; a blocking turn
        // could wait forever, as nothing else is due.
        aio_poll(ctx, false);
    }
    bdrv_drained_end(bs);
    // The inner end leaves the section in force.
    EXPECT_TRUE(aio_external_disabled(ctx));
    EXPECT_EQ(device.child->parent_quiesce_counter, 1);
    for (int i = 0; i < 10; i++) {
        aio_poll(ctx, false);
    }
    EXPECT_EQ(device.sent, 1);
    bdrv_drained_end(bs);
    EXPECT_FALSE(aio_external_disabled(ctx));
    // The kick that waited is taken now, and its request is not lost.
    run_until([&] { return device.completed == 2; });
    EXPECT_FALSE(device.quiesced_when_sent);
    // An empty set of handlers removes the notifier from the context, which must happen before the
    // device goes out of scope.
    aio_context_set_event_notifier(ctx, &device.notifier, {});
    bdrv_root_unref_child(device.child);
}

TEST_F(BlockIoTest, DrainAllQuiescesEveryNodeAndThoseMadeOrDeletedDuringIt) {
    TempImage image(1 << 20);
    BlockNode* raw = open_node(raw_over_file_options(image.path()), BDRV_O_RDWR, &error_abort);
    BlockNode* file = raw->file->bs;
    AioContext* ctx = zova_get_aio_context();
    bdrv_drain_all_begin();
    // The file below is quiesced too, and no device of the context feeds any of them.
    EXPECT_GT(raw->quiesce_counter, 0);
    EXPECT_GT(file->quiesce_counter, 0);
    EXPECT_TRUE(aio_external_disabled(ctx));
    MemDisk disk;
    disk.data.resize(DISK_SIZE);
    mem_disk_current = &disk;
    BlockNode* made = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    // A node opened inside the section starts out quiesced, so that the end of the section, which
    // lowers the count of each node, brings this one to 0 and not below it.
    EXPECT_EQ(made->quiesce_counter, 1);
    MemDisk other;
    other.data.resize(DISK_SIZE);
    mem_disk_current = &other;
    // A node deleted inside the section leaves nothing of it behind.
    bdrv_unref(bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort));
    bdrv_drain_all_end();
    EXPECT_EQ(raw->quiesce_counter, 0);
    EXPECT_EQ(file->quiesce_counter, 0);
    EXPECT_EQ(made->quiesce_counter, 0);
    EXPECT_FALSE(aio_external_disabled(ctx));
    bdrv_unref(made);
    bdrv_unref(raw);
}

/// A parent in a node's context that notes, each time a drain tells it something, whether the context's lock
/// was held.
struct LockNotingParent {
    AioContext* ctx;
    int calls = 0;
    int unlocked_calls = 0;

    // Relies on the parent pointer given when the child was attached, so this class must only be
    // used with a LockNotingParent.
    static LockNotingParent* of(BdrvChild* c) { return static_cast<LockNotingParent*>(c->parent); }
    static void note(BdrvChild* c) {
        LockNotingParent* p = of(c);
        p->calls++;
        // Adds 1 when the depth is 0, that is, when nobody holds the lock. It doesn't tell which
        // thread holds it.
        p->unlocked_calls += p->ctx->lock_depth == 0;
    }
};

// Routes the three drain callbacks through note. The poll callback returns false, meaning the
// parent has nothing outstanding, so the drain doesn't wait for it; the end callback leaves the
// counter alone because its work is done when it returns.
const BdrvChildClass lock_noting_parent{
    .get_parent_desc = [](BdrvChild*) { return std::string("the lock-noting parent"); },
    .get_parent_aio_context = [](BdrvChild* c) { return LockNotingParent::of(c)->ctx; },
    .drained_begin = LockNotingParent::note,
    .drained_end = [](BdrvChild* c, std::atomic<int>*) { LockNotingParent::note(c); },
    .drained_poll =
        [](BdrvChild* c) {
            LockNotingParent::note(c);
            return false;
        },
};

TEST_F(BlockIoTest, DrainAllVisitsANodeOfAnotherThreadUnderItsContextLock) {
    MemDisk disk;
    disk.data.resize(DISK_SIZE);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    LoopThread thread;
    ASSERT_EQ(bdrv_try_change_aio_context(bs, thread.ctx(), nullptr, &error_abort), 0);
    LockNotingParent parent{.ctx = thread.ctx()};
    // The child will consume one reference, and the node is still used after the child is gone, so
    // the test keeps one for itself.
    bdrv_ref(bs);
    BdrvChild* c = bdrv_root_attach_child(bs, "root", &lock_noting_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, 0,
                                          BLK_PERM_ALL, &parent, &error_abort);
    bdrv_drain_all_begin();
    EXPECT_EQ(bs->quiesce_counter, 1);
    bdrv_drain_all_end();
    EXPECT_EQ(bs->quiesce_counter, 0);
    // Begin, at least one poll, and end.
    EXPECT_GE(parent.calls, 3);
    EXPECT_EQ(parent.unlocked_calls, 0);
    {
        AioContextGuard guard(thread.ctx());
        bdrv_root_unref_child(c);
    }
    // Losing its last parent takes the node back to the main context, so the last reference can be
    // dropped without the thread's lock.
    EXPECT_EQ(bdrv_get_aio_context(bs), zova_get_aio_context());
    bdrv_unref(bs);
}

/// A driver whose drain-end hook finishes only a few turns of the loop later.
struct SlowEnd {
    int begins = 0;
    int ends_started = 0;
    int ends_finished = 0;
};
// Read once, when a node is opened; after that the node works through its own pointer to the
// record.
inline SlowEnd* slow_end_current;

const BlockDriver slow_end_driver{
    .format_name = "slow-end",
    .state_new = driver_state_new<TestNodeState<SlowEnd>>,
    .state_delete = driver_state_delete<TestNodeState<SlowEnd>>,
    .bdrv_file_open =
        [](BlockNode* bs, ZDict*, int, Error**) {
            driver_state<TestNodeState<SlowEnd>>(bs)->record = slow_end_current;
            return 0;
        },
    .bdrv_co_drain_begin = [](BlockNode* bs) { driver_state<TestNodeState<SlowEnd>>(bs)->record->begins++; },
    .bdrv_co_drain_end =
        [](BlockNode* bs) {
            SlowEnd* s = driver_state<TestNodeState<SlowEnd>>(bs)->record;
            s->ends_started++;
            for (int i = 0; i < 3; i++) {
                // The coroutine books its own resumption before it yields; the other way round
                // nothing would wake it. Three rounds mean that the hook can't finish without the
                // loop turning.
                aio_co_schedule(bdrv_get_aio_context(bs), zova_coroutine_self());
                zova_coroutine_yield();
            }
            s->ends_finished++;
        },
};

TEST_F(BlockIoTest, TheEndOfASectionWaitsForDrainHooksThatFinishLater) {
    SlowEnd slow;
    slow_end_current = &slow;
    BlockNode* bs = bdrv_new_open_driver(&slow_end_driver, nullptr, 0, &error_abort);
    // Every section runs the hooks.
    bdrv_drained_begin(bs);
    bdrv_drained_begin(bs);
    EXPECT_EQ(slow.begins, 2);
    bdrv_drained_end(bs);
    // Checked straight after the inner end: the call may return only once the hook has finished,
    // not merely started.
    EXPECT_EQ(slow.ends_finished, 1);
    bdrv_drained_end(bs);
    EXPECT_EQ(slow.ends_started, 2);
    EXPECT_EQ(slow.ends_finished, 2);
    bdrv_drain_all();
    EXPECT_EQ(slow.ends_finished, slow.ends_started);
    EXPECT_EQ(bs->quiesce_counter, 0);
    bdrv_unref(bs);
}

TEST_F(BlockIoTest, NullDrivers) {
    // The name is held as std::string because it is joined to string literals below, which plain
    // character pointers couldn't do.
    for (const std::string driver : {"null-co", "null-aio"}) {
        BlockNode* bs = open_node(node_options(R"({"driver": ")" + driver + R"(", "read-zeroes": true})"), BDRV_O_RDWR,
                                  &error_abort);
        EXPECT_EQ(bdrv_getlength(bs), int64_t{1} << 30);
        BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
        uint8_t buf[600];
        // Filled with 0xff so that a zero afterwards must come from the read, which the
        // read-zeroes option makes the driver fill in.
        memset(buf, 0xff, sizeof buf);
        EXPECT_EQ(bdrv_pread(child, 3, sizeof buf, buf, 0), 0);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(bdrv_pwrite(child, 3, sizeof buf, buf, 0), 0);
        EXPECT_EQ(bdrv_flush(bs), 0);
        bdrv_root_unref_child(child);

        LocalError err;
        // A negative latency must make the open itself fail, with no node returned and the reason
        // in the error.
        EXPECT_EQ(open_node(node_options(R"({"driver": ")" + driver + R"(", "latency-ns": -1})"), 0, err.out()),
                  nullptr);
        EXPECT_STREQ(err.message(), "latency-ns is invalid");
    }
}

// A driver that finds its image corrupt in the first piece of each request and detaches itself, as zcow2
// does: the rest of the request must stop, not call through the driver that is gone.
std::string detach_on;

// Passes ret on unchanged, so the call that detaches the driver reports nothing unusual. The
// request path has to notice the null driver by itself before its next call.
int detach_if(BlockNode* bs, const char* op, int ret) {
    if (detach_on == op) {
        bs->drv = nullptr;
    }
    return ret;
}

// With limits of 4096, a request of 16384 bytes is split into four pieces, and the driver vanishes
// in the first. The zeroes hook returns -ENOTSUP, so the request can't be finished by that hook
// and must survive the loss of the driver on its fallback path too. The 64 sectors of 512 bytes
// match the length of 32768.
const BlockDriver detaching_driver{
    .format_name = "detaching-disk",
    .bdrv_file_open =
        [](BlockNode* bs, ZDict*, int, Error**) {
            bs->total_sectors = 64;
            return 0;
        },
    .bdrv_refresh_limits =
        [](BlockNode* bs, Error**) {
            bs->bl.max_transfer = 4096;
            bs->bl.max_pdiscard = 4096;
            bs->bl.max_pwrite_zeroes = 4096;
        },
    .bdrv_co_preadv = [](BlockNode* bs, int64_t, int64_t, ZovaIovec*,
                         BdrvReqFlags) { return detach_if(bs, "read", 0); },
    .bdrv_co_pwritev = [](BlockNode* bs, int64_t, int64_t, ZovaIovec*,
                          BdrvReqFlags) { return detach_if(bs, "write", 0); },
    .bdrv_co_pwrite_zeroes = [](BlockNode* bs, int64_t, int64_t,
                                BdrvReqFlags) { return detach_if(bs, "zeroes", -ENOTSUP); },
    .bdrv_co_pdiscard = [](BlockNode* bs, int64_t, int64_t) { return detach_if(bs, "discard", 0); },
    .bdrv_co_flush_to_disk = [](BlockNode*) { return 0; },
    .bdrv_co_flush_to_os = [](BlockNode* bs) { return detach_if(bs, "flush", 0); },
    .bdrv_getlength = [](BlockNode*) { return int64_t(32768); },
};

TEST_F(BlockIoTest, ADriverThatDetachesItselfPartWayEndsTheRequest) {
    const struct {
        // Serves both as the label in failure messages and as the value of detach_on, so it must
        // match the name that the driver's hook passes to detach_if.
        const char* op;
        std::function<int(BdrvChild*)> request;
    } cases[] = {
        {"read",
         [](BdrvChild* c) {
             std::vector<uint8_t> buf(16384);
             return bdrv_pread(c, 0, 16384, buf.data(), 0);
         }},
        {"write",
         [](BdrvChild* c) {
             std::vector<uint8_t> buf(16384, 1);
             return bdrv_pwrite(c, 0, 16384, buf.data(), 0);
         }},
        {"zeroes", [](BdrvChild* c) { return bdrv_pwrite_zeroes(c, 0, 16384, 0); }},
        {"discard", [](BdrvChild* c) { return bdrv_pdiscard(c, 0, 16384); }},
        {"flush",
         [](BdrvChild* c) {
             std::vector<uint8_t> buf(512, 1);
             // Without a write before it the flush would have nothing to do and would never reach
             // the hook that detaches.
             EXPECT_EQ(bdrv_pwrite(c, 0, 512, buf.data(), 0), 0);
             return bdrv_flush(c->bs);
         }},
    };
    for (const auto& c : cases) {
        detach_on = c.op;
        // Each case needs a fresh node, since the one before it has lost its driver for good.
        BlockNode* bs = bdrv_new_open_driver(&detaching_driver, nullptr, BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
        BdrvChild* child = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
        const int ret = c.request(child);
        // Either result is accepted, because the piece that detached the driver itself succeeded.
        // What matters is that no later piece calls through the null pointer.
        EXPECT_TRUE(ret == 0 || ret == -ENOMEDIUM) << c.op << ": " << ret;
        // Confirms that the hook for this case was really reached; otherwise the check above would
        // pass without testing anything.
        EXPECT_FALSE(bs->drv) << c.op;
        bdrv_root_unref_child(child);
    }
    detach_on.clear();
}

}  // namespace
}  // namespace zova
