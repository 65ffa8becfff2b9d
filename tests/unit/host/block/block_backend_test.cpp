// Backends: requests checked against the medium, held at the backend while its node is drained, and
// errors that reach the caller.

#include <sched.h>

#include <atomic>
#include <map>

#include "base/util/notifier.h"
#include "host/block/commands/blockdev.h"
#include "host/block/commands/zova_io.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_backend_internal.h"
#include "host/block/core/throttle_groups.h"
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
    // The vector forms, from a part of a vector onwards.
    uint8_t head[16] = {};
    uint8_t tail[48];
    memset(tail, 5, sizeof(tail));
    ZovaIovec split;
    zova_iovec_alloc(&split, 2);
    zova_iovec_add(&split, head, sizeof(head));
    zova_iovec_add(&split, tail, sizeof(tail));
    EXPECT_EQ(blk_pwritev_part(blk_, 512, 48, &split, 16, 0), 0);
    uint8_t back[48] = {};
    ZovaIovec back_ziov(back, sizeof(back));
    EXPECT_EQ(blk_preadv(blk_, 512, 48, &back_ziov, 0), 0);
    EXPECT_EQ(memcmp(back, tail, sizeof(tail)), 0);
    zova_iovec_release(&split);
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
    EXPECT_EQ(blk_insert_bs(reader, blk_root_bs(blk_), &error_abort), 0);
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
    BlockNode* bs = blk_root_bs(blk_);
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
    // A new request does not reach the node until the section ends, whether it comes from a coroutine or
    // from a device's asynchronous start.
    const int before = disk_.requests;
    start_write(3000);
    std::vector<uint8_t> async_buf(100, 7);
    ZovaIovec async_ziov(async_buf.data(), async_buf.size());
    int async_ret = 1;
    blk_aio_pwritev(blk_, 5000, &async_ziov, 0, {[&async_ret](int ret) { async_ret = ret; }});
    for (int i = 0; i < 5; i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(disk_.requests, before);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(async_ret, 1);
    bdrv_drained_end(bs);
    run_until([&] { return finished == 3 && async_ret != 1; });
    EXPECT_EQ(async_ret, 0);
    EXPECT_EQ(disk_.data[3000], 9);
    EXPECT_EQ(disk_.data[5000], 7);
}

/// A device in another thread: a request that it started before a section began is finished by that
/// section's drain, and one that it starts once the section has begun waits for the section's end.
TEST_F(BlockBackendTest, ARequestStartedBeforeASectionIsFinishedByItsDrain) {
    LoopThread thread;
    ASSERT_EQ(blk_set_aio_context(blk_, thread.ctx(), &error_abort), 0);
    BlockNode* bs = blk_root_bs(blk_);
    std::vector<uint8_t> early(512, 3);
    std::vector<uint8_t> late(512, 4);
    ZovaIovec early_ziov(early.data(), early.size());
    ZovaIovec late_ziov(late.data(), late.size());
    std::atomic<int> early_ret{1};
    std::atomic<int> late_ret{1};
    std::atomic<int> late_requests{-1};
    // The thread is kept busy until the backend is quiesced, so that the first request's coroutine, scheduled
    // there before that, runs only inside the section.
    static std::atomic<bool> quiesced;
    quiesced = false;
    static constexpr BlockDevOps ops{.drained_begin = [](void*) { quiesced = true; }};
    blk_set_dev_ops(blk_, &ops, nullptr);
    std::atomic<bool> gate_entered{false};
    aio_bh_schedule_once(
        thread.ctx(),
        [&] {
            gate_entered = true;
            while (!quiesced) {
                sched_yield();
            }
        },
        "gate");
    while (!gate_entered) {
        sched_yield();
    }
    blk_aio_pwritev(blk_, 0, &early_ziov, 0, {[&early_ret](int ret) { early_ret = ret; }});
    {
        AioContextGuard guard(thread.ctx());
        bdrv_drained_begin(bs);
    }
    EXPECT_EQ(early_ret, 0);
    EXPECT_EQ(disk_.data[0], 3);
    // Started by the thread inside the section, as a queue that it was handling when the section began.
    std::atomic<bool> late_started{false};
    aio_bh_schedule_once(
        thread.ctx(),
        [&] {
            const int before = disk_.requests;
            blk_aio_pwritev(blk_, 4096, &late_ziov, 0, {[&late_ret](int ret) { late_ret = ret; }});
            late_requests = disk_.requests - before;
            late_started = true;
        },
        "late");
    while (!late_started) {
        sched_yield();
    }
    EXPECT_EQ(late_requests, 0);
    EXPECT_EQ(late_ret, 1);
    {
        AioContextGuard guard(thread.ctx());
        bdrv_drained_end(bs);
    }
    while (late_ret == 1) {
        sched_yield();
    }
    EXPECT_EQ(late_ret, 0);
    EXPECT_EQ(disk_.data[4096], 4);
    blk_set_dev_ops(blk_, nullptr, nullptr);
    AioContextGuard guard(thread.ctx());
    ASSERT_EQ(blk_set_aio_context(blk_, zova_get_aio_context(), &error_abort), 0);
}

/// A section that ends while a request reads which section it was counted in: the request was counted before
/// the next section begins, so that section's drain finishes it and does not hold it.
TEST_F(BlockBackendTest, ASectionEndingWhileARequestIsCountedDoesNotHoldItInTheNext) {
    LoopThread thread;
    ASSERT_EQ(blk_set_aio_context(blk_, thread.ctx(), &error_abort), 0);
    static BlockNode* bs;
    bs = blk_root_bs(blk_);
    static std::atomic<int> begins;
    begins = 0;
    static constexpr BlockDevOps ops{.drained_begin = [](void*) { begins++; }};
    blk_set_dev_ops(blk_, &ops, nullptr);
    {
        AioContextGuard guard(thread.ctx());
        bdrv_drained_begin(bs);
    }
    // The thread is kept busy until the second section has begun, so that the request's coroutine runs only
    // inside it.
    std::atomic<bool> gate_entered{false};
    aio_bh_schedule_once(
        thread.ctx(),
        [&] {
            gate_entered = true;
            while (begins < 2) {
                sched_yield();
            }
        },
        "gate");
    while (!gate_entered) {
        sched_yield();
    }
    blk_current_section_between_reads = [](const BlockBackend*) {
        blk_current_section_between_reads = nullptr;
        AioContextGuard guard(bdrv_get_aio_context(bs));
        bdrv_drained_end(bs);
    };
    std::vector<uint8_t> buf(512, 6);
    ZovaIovec ziov(buf.data(), buf.size());
    std::atomic<int> ret{1};
    blk_aio_pwritev(blk_, 1024, &ziov, 0, {[&ret](int r) { ret = r; }});
    EXPECT_EQ(blk_current_section_between_reads.load(), nullptr);
    EXPECT_EQ(begins, 1);
    {
        AioContextGuard guard(thread.ctx());
        bdrv_drained_begin(bs);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(disk_.data[1024], 6);
        bdrv_drained_end(bs);
    }
    while (ret == 1) {
        sched_yield();
    }
    blk_set_dev_ops(blk_, nullptr, nullptr);
    AioContextGuard guard(thread.ctx());
    ASSERT_EQ(blk_set_aio_context(blk_, zova_get_aio_context(), &error_abort), 0);
}

/// A request counted inside a section that ends, and the next begins, while the request checks whether it is
/// to wait: its own section is over, so it goes on, and the next section's drain, which found it in flight,
/// finishes it instead of returning while it is held.
TEST_F(BlockBackendTest, ARequestWhoseSectionEndedWhileItCheckedIsFinishedByTheNextDrain) {
    LoopThread thread;
    ASSERT_EQ(blk_set_aio_context(blk_, thread.ctx(), &error_abort), 0);
    BlockNode* bs = blk_root_bs(blk_);
    static std::atomic<int> begins;
    begins = 0;
    static constexpr BlockDevOps ops{.drained_begin = [](void*) { begins++; }};
    blk_set_dev_ops(blk_, &ops, nullptr);
    {
        AioContextGuard guard(thread.ctx());
        bdrv_drained_begin(bs);
    }
    // The request's check runs in the thread: there it stops between its reads until the main thread has
    // ended the first section and begun the second.
    static LoopThread* checker;
    checker = &thread;
    static std::atomic<bool> checking;
    checking = false;
    blk_current_section_between_reads = [](const BlockBackend*) {
        if (!checker->is_current()) {
            return;
        }
        blk_current_section_between_reads = nullptr;
        // The thread runs the request holding its context's lock, which the main thread's drains take.
        const int depth = aio_context_unlock_all(checker->ctx());
        checking = true;
        while (begins < 2) {
            sched_yield();
        }
        aio_context_relock(checker->ctx(), depth);
    };
    std::vector<uint8_t> buf(512, 8);
    ZovaIovec ziov(buf.data(), buf.size());
    std::atomic<int> ret{1};
    blk_aio_pwritev(blk_, 2048, &ziov, 0, {[&ret](int r) { ret = r; }});
    while (!checking) {
        sched_yield();
    }
    {
        AioContextGuard guard(thread.ctx());
        bdrv_drained_end(bs);
        bdrv_drained_begin(bs);
        EXPECT_EQ(begins, 2);
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(disk_.data[2048], 8);
        bdrv_drained_end(bs);
    }
    while (ret == 1) {
        sched_yield();
    }
    blk_set_dev_ops(blk_, nullptr, nullptr);
    AioContextGuard guard(thread.ctx());
    ASSERT_EQ(blk_set_aio_context(blk_, zova_get_aio_context(), &error_abort), 0);
}

/// Context notifiers registered through a backend follow it onto a new node, and stop with their removal.
TEST_F(BlockBackendTest, ContextNotifiersFollowTheBackendFromNodeToNode) {
    struct Seen {
        std::vector<AioContext*> attached;
        int detached = 0;
    } seen;
    void (*attached)(AioContext*, void*) = [](AioContext* ctx, void* opaque) {
        static_cast<Seen*>(opaque)->attached.push_back(ctx);
    };
    void (*detach)(void*) = [](void* opaque) { static_cast<Seen*>(opaque)->detached++; };
    blk_add_aio_context_notifier(blk_, attached, detach, &seen);
    MemDisk other;
    other.data.resize(8192);
    mem_disk_current = &other;
    BlockNode* next = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
    ASSERT_EQ(blk_replace_bs(blk_, next, &error_abort), 0);
    bdrv_unref(next);

    LoopThread thread;
    ASSERT_EQ(blk_set_aio_context(blk_, thread.ctx(), &error_abort), 0);
    EXPECT_EQ(seen.detached, 1);
    EXPECT_EQ(seen.attached, std::vector<AioContext*>{thread.ctx()});
    {
        AioContextGuard guard(thread.ctx());
        ASSERT_EQ(blk_set_aio_context(blk_, zova_get_aio_context(), &error_abort), 0);
    }
    EXPECT_EQ(seen.detached, 2);
    EXPECT_EQ(seen.attached.back(), zova_get_aio_context());

    blk_remove_aio_context_notifier(blk_, attached, detach, &seen);
    ASSERT_EQ(blk_set_aio_context(blk_, thread.ctx(), &error_abort), 0);
    {
        AioContextGuard guard(thread.ctx());
        ASSERT_EQ(blk_set_aio_context(blk_, zova_get_aio_context(), &error_abort), 0);
    }
    EXPECT_EQ(seen.detached, 2);
    EXPECT_EQ(seen.attached.size(), 2u);
    // The node's record lives here.
    blk_remove_bs(blk_);
}

/// A node inserted into a backend is announced to the backend's insert notifiers.
TEST_F(BlockBackendTest, InsertNotifiersAreToldOfANewNode) {
    BlockNode* bs = blk_root_bs(blk_);
    bdrv_ref(bs);
    blk_remove_bs(blk_);
    struct Told {
        void* data = nullptr;
        int times = 0;
    } told;
    Notifier on_insert;
    on_insert.owner = &told;
    on_insert.notify = [](Notifier* n, void* data) {
        auto* t = static_cast<Told*>(n->owner);
        t->data = data;
        t->times++;
    };
    blk_add_insert_bs_notifier(blk_, &on_insert);
    ASSERT_EQ(blk_insert_bs(blk_, bs, &error_abort), 0);
    bdrv_unref(bs);
    EXPECT_EQ(told.times, 1);
    EXPECT_EQ(told.data, blk_);
    notifier_unlink(&on_insert);
}

/// Without a node nothing is blocked; with one, the node's blockers hold for the backend.
TEST_F(BlockBackendTest, OperationBlockersAreThoseOfTheNode) {
    Error* reason = nullptr;
    error_set_msg(&reason, "the node is busy");
    blk_op_block_all(blk_, reason);
    LocalError err;
    EXPECT_TRUE(blk_op_is_blocked(blk_, BLOCK_OP_TYPE_DATAPLANE, err.out()));
    EXPECT_NE(strstr(err.message(), "the node is busy"), nullptr);
    blk_op_unblock(blk_, BLOCK_OP_TYPE_DATAPLANE, reason);
    EXPECT_FALSE(blk_op_is_blocked(blk_, BLOCK_OP_TYPE_DATAPLANE, nullptr));
    EXPECT_TRUE(blk_op_is_blocked(blk_, BLOCK_OP_TYPE_RESIZE, nullptr));
    blk_op_unblock_all(blk_, reason);
    EXPECT_FALSE(blk_op_is_blocked(blk_, BLOCK_OP_TYPE_RESIZE, nullptr));
    error_destroy(reason);

    BlockBackend* empty = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    EXPECT_FALSE(blk_op_is_blocked(empty, BLOCK_OP_TYPE_DATAPLANE, nullptr));
    blk_unref(empty);
}

/// The root nodes: each backend's node once, then the monitor's own nodes that no backend uses; the walk holds
/// what it gave last, so that a caller may drop its own references meanwhile.
TEST_F(BlockBackendTest, RootNodesAreWalkedOnceEachAndHeldWhileGiven) {
    BlockNode* shared = blk_root_bs(blk_);
    BlockBackend* second = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(second, shared, &error_abort), 0);
    BlockBackend* empty = blk_new(nullptr, 0, BLK_PERM_ALL);
    MemDisk other;
    other.data.resize(4096);
    mem_disk_current = &other;
    BlockNode* lone = bdrv_new_open_driver(&mem_disk_driver, "lone", BDRV_O_RDWR, &error_abort);
    bdrv_set_monitor_owned(lone);
    // A monitor node with a backend comes in the backends' part only.
    bdrv_ref(shared);
    bdrv_set_monitor_owned(shared);

    std::vector<BlockNode*> seen;
    BdrvRootIterator it;
    for (BlockNode* bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        seen.push_back(bs);
    }
    EXPECT_EQ(seen, (std::vector<BlockNode*>{shared, lone}));
    EXPECT_EQ(it.blk, nullptr);
    EXPECT_EQ(it.bs, nullptr);

    // The backend that was given stays while the walk is on it, even when its owner lets go.
    const int node_refs = shared->refcnt;
    ASSERT_EQ(bdrv_first(&it), shared);
    EXPECT_EQ(shared->refcnt, node_refs + 1);
    BlockBackend* holder = bdrv_first_blk(shared);
    EXPECT_EQ(it.blk, holder);
    EXPECT_EQ(blk_get_refcnt(holder), 2);
    blk_unref(holder == second ? std::exchange(second, nullptr) : std::exchange(blk_, nullptr));
    EXPECT_EQ(blk_get_refcnt(holder), 1);
    EXPECT_EQ(bdrv_next(&it), lone);
    EXPECT_EQ(it.blk, nullptr);
    EXPECT_EQ(shared->refcnt, node_refs - 1);
    bdrv_next_cleanup(&it);

    blk_unref(empty);
    blk_unref(second);
    // The monitor lets go of its nodes; the disk's record lives here.
    blockdev_close_all_bdrv_states();
}

/// The commands of the I/O tester fail cleanly where there is nothing to act on, and a wait for a breakpoint
/// that no debugging filter can reach fails instead of waiting for ever.
/// A wait that holds the machine lets the requests of every throttle filter below what it holds go, also of one put
/// in the graph while it lasts, and each filter's limits come back when it ends, on that filter even when it has left
/// the graph meanwhile. A device's wait holds its backend; a drain of a backend holds the backend's root.
TEST_F(BlockBackendTest, AHoldOfTheLimitsFollowsTheGraphWhileItLasts) {
    ThrottleState* group = throttle_group_incref("hold-test");
    BlockNode* disk = blk_root_bs(blk_);
    BlockNode* format =
        open_node(node_options(R"({"driver": "raw", "file": ")" + disk->node_name + "\"}"), BDRV_O_RDWR, &error_abort);
    BlockBackend* blk = blk_new_with_bs(format, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort);
    bdrv_unref(format);
    std::vector<uint8_t> buf(512, 6);
    ZovaIovec ziov(buf.data(), buf.size());
    int done = 0;
    const auto write = [&] {
        blk_aio_pwritev(blk, 0, &ziov, 0, {[&done](int ret) {
                            EXPECT_EQ(ret, 0);
                            done++;
                        }});
        while (aio_poll(zova_get_aio_context(), false)) {
        }
    };
    for (const bool whole_backend : {true, false}) {
        SCOPED_TRACE(whole_backend ? "a hold of the backend" : "a hold of its root");
        done = 0;
        BlockNode* filter = nullptr;
        ThrottleGroupMember* member = nullptr;
        {
            BlkIoLimitsHold hold;
            if (whole_backend) {
                hold.add(blk);
            } else {
                hold.add_filters(format);
            }
            filter =
                bdrv_insert_node(disk,
                                 node_options(R"({"driver": "throttle", "throttle-group": "hold-test", "file": ")" +
                                              disk->node_name + "\"}"),
                                 BDRV_O_RDWR, &error_abort);
            ASSERT_NE(filter, nullptr);
            ASSERT_EQ(format->file->bs, filter);
            // One write a second: the first goes at once and the next would wait most of a second.
            member = filter->drv->bdrv_io_limits_member(filter);
            ThrottleConfig cfg;
            cfg.buckets[THROTTLE_OPS_WRITE].avg = 1;
            throttle_group_apply_config(member, &cfg);
            for (int i = 1; i <= 3; i++) {
                write();
                EXPECT_EQ(done, i) << "write " << i << " waited in a filter put in while the limits were held off";
            }
            // The filter leaves the graph before the hold ends: its limits come back all the same.
            ASSERT_EQ(bdrv_replace_node(filter, disk, &error_abort), 0);
            EXPECT_EQ(format->file->bs, disk);
            EXPECT_EQ(member->io_limits_disabled, 1u);
        }
        EXPECT_EQ(member->io_limits_disabled, 0u);
        bdrv_unref(filter);
    }
    EXPECT_EQ(blk->throttle_group_member.io_limits_disabled, 0u);
    blk_unref(blk);
    throttle_group_decref(group);
}

TEST_F(BlockBackendTest, AThrottleFilterThatWasDroppedFlushesAndSizesWithoutItsChild) {
    ThrottleState* group = throttle_group_incref("drop-test");
    BlockNode* disk = blk_root_bs(blk_);
    BlockNode* filter = bdrv_insert_node(
        disk,
        node_options(R"({"driver": "throttle", "throttle-group": "drop-test", "file": ")" + disk->node_name + "\"}"),
        BDRV_O_RDWR, &error_abort);
    ASSERT_NE(filter, nullptr);
    const std::vector<uint8_t> buf(512, 7);
    ASSERT_EQ(blk_pwrite(blk_, 0, 512, buf.data(), 0), 0);  // so that a flush of the filter has work
    ASSERT_EQ(bdrv_drop_filter(filter, &error_abort), 0);
    ASSERT_EQ(filter->file, nullptr);
    EXPECT_EQ(bdrv_flush(filter), 0);
    EXPECT_EQ(filter->drv->bdrv_getlength(filter), -ENOMEDIUM);
    bdrv_unref(filter);
    throttle_group_decref(group);
}

TEST_F(BlockBackendTest, IoTesterCommandsFailWithoutTheirObject) {
    const char* const needing_a_node[] = {"info",           "map",      "alloc 0 512",  "break write_aio a",
                                          "remove_break a", "resume a", "wait_break a", "reopen -r"};
    BlockBackend* empty = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    for (const char* line : needing_a_node) {
        EXPECT_EQ(zovaio_command(empty, line), -ENOMEDIUM) << line;
    }
    blk_unref(empty);
    // A node whose driver is gone, as fatal corruption leaves it.
    BlockNode* bs = blk_root_bs(blk_);
    const BlockDriver* driver = std::exchange(bs->drv, nullptr);
    for (const char* line : needing_a_node) {
        EXPECT_EQ(zovaio_command(blk_, line), -ENOMEDIUM) << line << " without a driver";
    }
    bs->drv = driver;
    EXPECT_EQ(zovaio_command(blk_, "wait_break a"), -ENOTSUP);
}

// A queue's batch plugs the drive's node and unplugs it at its end: a node put in the root's place meanwhile (a job's
// filter above it, a new medium, one node for another) must not be unplugged without its plug, and the node that
// was plugged must be let go of.
TEST_F(BlockBackendTest, AnUnplugLetsGoOfWhatItsPlugReachedThoughTheRootChangedBetween) {
    static std::map<const BlockNode*, int> plugged;
    plugged.clear();
    BlockDriver plugging = mem_disk_driver;
    plugging.bdrv_io_plug = [](BlockNode* bs) { plugged[bs]++; };
    plugging.bdrv_io_unplug = [](BlockNode* bs) { plugged[bs]--; };
    MemDisk first_disk, second_disk;
    first_disk.data.resize(4096);
    second_disk.data.resize(4096);
    mem_disk_current = &first_disk;
    BlockNode* first = bdrv_new_open_driver(&plugging, nullptr, BDRV_O_RDWR, &error_abort);
    mem_disk_current = &second_disk;
    BlockNode* second = bdrv_new_open_driver(&plugging, nullptr, BDRV_O_RDWR, &error_abort);
    BlockBackend* blk = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, first, &error_abort), 0);

    // One node put in another's place.
    blk_plug_io(blk);
    EXPECT_EQ(plugged[first], 1);
    ASSERT_EQ(bdrv_replace_node(first, second, &error_abort), 0);
    EXPECT_EQ(plugged[first], 0);
    EXPECT_EQ(plugged[second], 1);
    blk_unplug_io(blk);
    EXPECT_EQ(plugged[second], 0);
    EXPECT_EQ(first->io_plugged.load(), 0u);
    EXPECT_EQ(second->io_plugged.load(), 0u);

    // The medium taken out, and another put in, while a batch is plugged.
    blk_plug_io(blk);
    blk_remove_bs(blk);
    EXPECT_EQ(plugged[second], 0);
    ASSERT_EQ(blk_insert_bs(blk, first, &error_abort), 0);
    blk_unplug_io(blk);
    EXPECT_EQ(plugged[first], 0);
    EXPECT_EQ(first->io_plugged.load(), 0u);
    EXPECT_EQ(second->io_plugged.load(), 0u);

    // A plug of a drive with no medium, one put in before its unplug.
    blk_remove_bs(blk);
    blk_plug_io(blk);
    ASSERT_EQ(blk_insert_bs(blk, second, &error_abort), 0);
    blk_unplug_io(blk);
    EXPECT_EQ(second->io_plugged.load(), 0u);
    EXPECT_EQ(plugged[second], 0);

    blk_unref(blk);
    bdrv_unref(first);
    bdrv_unref(second);
}

}  // namespace
}  // namespace zova
