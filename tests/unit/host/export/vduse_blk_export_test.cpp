// The vduse-blk export served to a stand-in kernel whose driver sends virtio block requests: its options,
// what the device announces, data that comes back as written, resizing, the reconnect log across a restart,
// shutting down with requests in flight and drivers that misbehave.

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/async/iothread.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/zom/object.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/export/export.h"
#include "host/vhost/virtio_blk_handler.h"
#include "schema/block_export.h"
#include "schema/misc.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/host/vduse/fake_vduse_kernel.h"

namespace zova {
namespace {

constexpr uint64_t RING0 = FAKE_IOVA_BASE;
constexpr uint64_t HDR = FAKE_IOVA_BASE + 0x100000;
constexpr uint64_t BUF = FAKE_IOVA_BASE + 0x200000;
constexpr uint64_t STATUS = FAKE_IOVA_BASE + 0x300000;
constexpr uint32_t T_IN = 0, T_OUT = 1, T_GET_ID = 8;
constexpr uint8_t S_OK = 0, S_IOERR = 1;
constexpr uint64_t V1 = 1ull << 32;

class VduseBlkExportTest : public MainLoopTest {
public:
    VduseBlkExportTest() {
        static int tests = 0;
        const int n = tests++;
        disk_.data.resize(1 << 20);
        mem_disk_current = &disk_;
        node_name_ = "vduse-disk" + std::to_string(n);
        name_ = "vduse-test-" + std::to_string(getpid()) + "-" + std::to_string(n);
        node_ = bdrv_new_open_driver(&mem_disk_driver, node_name_.c_str(), BDRV_O_RDWR, &error_abort);
    }
    ~VduseBlkExportTest() override {
        remove_export();
        bdrv_unref(node_);
        unlink(log_path().c_str());
    }

    BlockExportOptions options(BlockExportOptionsVduseBlk vopts = {}, bool writable = true) {
        BlockExportOptions opts;
        opts.type = BLOCK_EXPORT_TYPE_VDUSE_BLK;
        opts.id = "exp";
        opts.node_name = node_name_;
        opts.writable = writable;
        if (vopts.name.empty()) {
            vopts.name = name_;
        }
        opts.u = vopts;
        return opts;
    }

    std::string add_error(BlockExportOptions opts) {
        LocalError err;
        BlockExport* exp = blk_exp_add(opts, err.out());
        EXPECT_EQ(exp, nullptr);
        return err.message();
    }

    void add(BlockExportOptionsVduseBlk vopts = {}, bool writable = true) {
        exp_ = blk_exp_add(options(std::move(vopts), writable), &error_abort);
        ASSERT_NE(exp_, nullptr);
    }

    void remove_export() {
        if (exp_) {
            blk_exp_request_shutdown(std::exchange(exp_, nullptr));
            run_until([] { return !blk_exp_lookup("exp"); });
        }
    }

    std::string log_path() const { return std::string(g_get_tmp_dir()) + "/vduse-blk-" + name_; }

    /// The driver brings queue 0 up and sets DRIVER_OK.
    void start_driver(uint64_t features = 0) {
        q_.emplace(k_, name_, 0, 256, RING0);
        k_.dev(name_).driver_features = V1 | features;
        answer_status(0xf);
    }

    /// Sends a status and waits for its answer.
    void answer_status(uint8_t status) {
        k_.send_status(name_, status);
        VduseDevResponse resp;
        run_until([&] { return k_.answer(name_, &resp); });
        EXPECT_EQ(resp.result, VDUSE_REQ_RESULT_OK);
    }

    /// Queues one request in slot `slot` of the request area; the data buffer follows the header.
    void submit(unsigned slot, uint32_t type, uint64_t sector, uint32_t len, bool data_in) {
        const uint64_t hdr = HDR + 16 * slot, buf = BUF + 0x10000 * slot, status = STATUS + slot;
        k_.at<uint32_t>(hdr) = type;
        k_.at<uint32_t>(hdr + 4) = 0;
        k_.at<uint64_t>(hdr + 8) = sector;
        *k_.mem(status) = 0xee;
        std::vector<FakeDriverQueue::Buf> bufs = {{hdr, 16, false}};
        if (len) {
            bufs.push_back({buf, len, data_in});
        }
        bufs.push_back({status, 1, true});
        q_->add_chain(bufs);
    }
    uint8_t status_of(unsigned slot) { return *k_.mem(STATUS + slot); }
    uint8_t* buf_of(unsigned slot) { return k_.mem(BUF + 0x10000 * slot); }

    /// Kicks and waits until the used ring has reached `used`.
    void kick_and_wait(uint16_t used) {
        q_->kick();
        run_until([&] { return q_->used_idx() == used; });
    }

    const VirtioBlkExportConfig& config() {
        return *reinterpret_cast<const VirtioBlkExportConfig*>(k_.dev(name_).config_space.data());
    }

protected:
    FakeVduseKernel k_;
    MemDisk disk_;
    std::string node_name_;
    std::string name_;
    BlockNode* node_ = nullptr;
    BlockExport* exp_ = nullptr;
    std::optional<FakeDriverQueue> q_;
};

TEST_F(VduseBlkExportTest, OptionsAreChecked) {
    struct Case {
        std::optional<uint16_t> num_queues, queue_size;
        std::optional<uint64_t> block_size;
        const char* error;
    } cases[] = {
        {0, {}, {}, "num-queues must be greater than 0"},
        {{}, 2, {}, "queue-size is invalid"},
        {{}, 3, {}, "queue-size is invalid"},
        {{}, 513, {}, "queue-size is invalid"},
        {{}, 2048, {}, "queue-size is invalid"},
        {{}, {}, 1000, "Property exp.logical-block-size doesn't take value '1000', it's not a power of 2"},
        {{}, {}, 0, "Parameter 'logical-block-size' must be at least 512"},
        {{}, 4, {}, nullptr},
        {{}, 1024, {}, nullptr},
    };
    for (const Case& c : cases) {
        BlockExportOptionsVduseBlk vopts;
        vopts.num_queues = c.num_queues;
        vopts.queue_size = c.queue_size;
        vopts.logical_block_size = c.block_size;
        if (c.error) {
            EXPECT_EQ(add_error(options(vopts)).rfind(c.error, 0), 0u) << c.error;
            EXPECT_TRUE(k_.devices.empty());
        } else {
            add(vopts);
            EXPECT_EQ(k_.dev(name_).queues[0].max_size, *c.queue_size);
            EXPECT_EQ(config().seg_max, uint32_t(*c.queue_size - 2));
            remove_export();
            EXPECT_TRUE(k_.devices.empty());
        }
    }
}

TEST_F(VduseBlkExportTest, FailedCreationLeavesNoDevice) {
    BlockExportOptionsVduseBlk vopts;
    vopts.name = "bad/name";
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_error(options(vopts)), "failed to create vduse device");
    testing::internal::GetCapturedStderr();

    // Someone else's link where the log goes.
    ASSERT_EQ(symlink("/dev/null", log_path().c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(add_error(options()), "failed to set reconnect log file");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to get vduse log\n");
    EXPECT_TRUE(k_.devices.empty());
    EXPECT_EQ(blk_exp_lookup("exp"), nullptr);
}

TEST_F(VduseBlkExportTest, TheDeviceAnnouncesWhatTheExportIs) {
    struct Case {
        uint16_t num_queues;
        bool writable;
        uint64_t features;
    } cases[] = {
        {1, true, 0x331006644},
        {2, true, 0x331006644 | 1 << 12},
        {1, false, 0x331006644 | 1 << 5},
    };
    for (const Case& c : cases) {
        BlockExportOptionsVduseBlk vopts;
        vopts.num_queues = c.num_queues;
        vopts.logical_block_size = 4096;
        add(vopts, c.writable);
        const FakeVduseDevice& d = k_.dev(name_);
        EXPECT_EQ(d.config.features, c.features);
        EXPECT_EQ(d.config.device_id, 2u);
        EXPECT_EQ(d.config.vq_num, c.num_queues);
        EXPECT_EQ(d.config_space.size(), 60u);
        const VirtioBlkExportConfig& cfg = config();
        EXPECT_EQ(uint64_t(cfg.capacity), (1u << 20) / 512);
        EXPECT_EQ(uint32_t(cfg.seg_max), 254u);
        EXPECT_EQ(uint32_t(cfg.blk_size), 4096u);
        EXPECT_EQ(uint16_t(cfg.num_queues), c.num_queues);
        EXPECT_EQ(uint32_t(cfg.discard_sector_alignment), 8u);
        EXPECT_EQ(uint32_t(cfg.max_discard_sectors), 32768u);
        EXPECT_EQ(uint32_t(cfg.max_write_zeroes_sectors), 32768u);
        EXPECT_EQ(cfg.wce, 0);
        remove_export();
    }
}

TEST_F(VduseBlkExportTest, WrittenDataReadsBackAndTheSerialAnswers) {
    BlockExportOptionsVduseBlk vopts;
    vopts.serial = "abc";
    add(vopts);
    start_driver();
    std::vector<uint8_t> pattern(0x8000);
    std::iota(pattern.begin(), pattern.end(), uint8_t(7));
    memcpy(buf_of(0), pattern.data(), pattern.size());
    submit(0, T_OUT, 16, uint32_t(pattern.size()), false);
    kick_and_wait(1);
    EXPECT_EQ(status_of(0), S_OK);
    EXPECT_EQ(q_->used_len(0), 1u);
    EXPECT_EQ(memcmp(disk_.data.data() + 16 * 512, pattern.data(), pattern.size()), 0);

    submit(1, T_IN, 16, uint32_t(pattern.size()), true);
    submit(2, T_GET_ID, 0, 20, true);
    kick_and_wait(3);
    EXPECT_EQ(status_of(1), S_OK);
    EXPECT_EQ(memcmp(buf_of(1), pattern.data(), pattern.size()), 0);
    // Completions come in any order: the identifier says which is which.
    const unsigned read_entry = q_->used_id(1) == 3 ? 1 : 2;
    EXPECT_EQ(q_->used_id(read_entry), 3u);
    EXPECT_EQ(q_->used_len(read_entry), pattern.size() + 1);
    // The identifier's bytes with their NUL and the status byte, not the room the driver gave.
    EXPECT_EQ(q_->used_len(3 - read_entry), 5u);
    EXPECT_EQ(status_of(2), S_OK);
    EXPECT_EQ(memcmp(buf_of(2), "abc", 4), 0);
    EXPECT_GE(q_->irqs(), 1u);
}

// An ID is answered as soon as it is taken. A driver on another CPU that offers each request again as soon as it
// comes back gets at most a ring's worth a kick, and the rest in the loop's next turns.
TEST_F(VduseBlkExportTest, ADriverThatKeepsTheRingFullDoesNotHoldTheKick) {
    // Far more requests than a kick may take, and few enough turns for a loaded host, where each waits for the
    // driver's thread to be scheduled; both threads give way whenever they have nothing to do.
    constexpr unsigned QSIZE = 256, CHAINS = 16, REQUESTS = 2000;
    add();
    start_driver();
    for (unsigned c = 0; c < CHAINS; c++) {
        submit(c, T_GET_ID, 0, 20, true);
    }
    const auto ring16 = [&](uint64_t iova) {
        return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(k_.mem(iova)));
    };
    const uint64_t avail = RING0 + 0x4000, used = RING0 + 0x8000;
    std::atomic<bool> started{false};
    std::thread driver([&] {
        started = true;
        for (uint16_t seen = 0, next = CHAINS; next < REQUESTS;) {
            const uint16_t now = ring16(used + 2).load(std::memory_order_acquire);
            if (seen == now) {
                std::this_thread::yield();
            }
            for (; seen != now && next < REQUESTS; seen++, next++) {
                ring16(avail + 4 + 2 * (next % QSIZE)).store(uint16_t(q_->used_id(seen)), std::memory_order_relaxed);
                ring16(avail + 2).store(uint16_t(next + 1), std::memory_order_release);
            }
        }
    });
    while (!started) {
    }
    q_->kick();
    aio_poll(zova_get_aio_context(), false);
    const uint16_t first = ring16(used + 2).load(std::memory_order_acquire);
    // The driver kicks again for what it offered since.
    while (ring16(used + 2).load(std::memory_order_acquire) != REQUESTS) {
        q_->kick();
        while (aio_poll(zova_get_aio_context(), false)) {
        }
        std::this_thread::yield();
    }
    driver.join();
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, QSIZE);
    EXPECT_EQ(status_of(CHAINS - 1), S_OK);
    EXPECT_EQ(memcmp(buf_of(0), "\0", 1), 0);
}

TEST_F(VduseBlkExportTest, AReadOnlyExportFailsWrites) {
    add({}, false);
    start_driver();
    submit(0, T_OUT, 0, 512, false);
    kick_and_wait(1);
    EXPECT_EQ(status_of(0), S_IOERR);
}

TEST_F(VduseBlkExportTest, ResizingRewritesTheCapacity) {
    TempImage image(1 << 20);
    BlockNode* file = open_node(file_options(image.path(), "vduse-file"), BDRV_O_RDWR, &error_abort);
    BlockExportOptions opts = options();
    opts.node_name = "vduse-file";
    exp_ = blk_exp_add(opts, &error_abort);
    ASSERT_NE(exp_, nullptr);
    BlockBackend* resizer = blk_new(zova_get_aio_context(), BLK_PERM_RESIZE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(resizer, file, &error_abort), 0);
    ASSERT_EQ(blk_truncate(resizer, 2 << 20, false, PREALLOC_MODE_OFF, 0, &error_abort), 0);
    EXPECT_EQ(uint64_t(config().capacity), (2u << 20) / 512);
    EXPECT_EQ(k_.config_writes, std::vector<std::string>{"0+8"});
    EXPECT_EQ(k_.dev(name_).config_irqs, 1u);
    blk_unref(resizer);
    remove_export();
    bdrv_unref(file);
}

TEST_F(VduseBlkExportTest, ABusyDeviceKeepsItsLogAndARestartResubmits) {
    add();
    start_driver();
    submit(0, T_OUT, 0, 512, false);
    kick_and_wait(1);
    EXPECT_EQ(access(log_path().c_str(), F_OK), 0);

    // The kernel still uses the device: the log stays.
    k_.dev(name_).busy = true;
    remove_export();
    ASSERT_EQ(access(log_path().c_str(), F_OK), 0);

    // Requests that the dead process had taken: the driver published them, the log has them in flight.
    memset(buf_of(1), 0x11, 512);
    memset(buf_of(2), 0x22, 512);
    submit(1, T_OUT, 8, 512, false);
    submit(2, T_OUT, 9, 512, false);
    {
        const int fd = open(log_path().c_str(), O_RDWR);
        void* map = mmap(nullptr, VDUSE_VQ_LOG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        auto* block = static_cast<VduseVirtqLogInflight*>(map);
        block->desc[3] = {1, {}, 0, 1};
        block->desc[6] = {1, {}, 0, 2};
        munmap(map, VDUSE_VQ_LOG_SIZE);
        close(fd);
    }
    // The new process takes the device over while it runs, and serves them without a kick.
    add();
    run_until([&] { return q_->used_idx() == 3; });
    EXPECT_EQ(disk_.data[8 * 512], 0x11);
    EXPECT_EQ(disk_.data[9 * 512], 0x22);
    EXPECT_EQ(q_->used_id(1), 3u);
    EXPECT_EQ(q_->used_id(2), 6u);

    k_.dev(name_).busy = false;
    remove_export();
    EXPECT_NE(access(log_path().c_str(), F_OK), 0);
    EXPECT_TRUE(k_.devices.empty());
}

TEST_F(VduseBlkExportTest, ShutdownWaitsForRequestsInFlight) {
    add();
    start_driver();
    for (unsigned i = 0; i < 4; i++) {
        submit(i, T_OUT, 8 * i, 4096, false);
    }
    q_->kick();
    // Until the requests have started: the disk yields in each.
    run_until([&] { return disk_.requests >= 4; });
    ASSERT_LT(q_->used_idx(), 4);
    blk_exp_request_shutdown(exp_);
    EXPECT_EQ(q_->used_idx(), 4);
    run_until([] { return !blk_exp_lookup("exp"); });
    exp_ = nullptr;
}

TEST_F(VduseBlkExportTest, ADriverThatMisbehavesLosesOnlyItsRequests) {
    add();
    start_driver();
    // A header too short to parse is dropped; the next request is served.
    q_->add_chain({{HDR, 8, false}, {STATUS, 1, true}});
    submit(1, T_IN, 0, 512, true);
    kick_and_wait(1);
    EXPECT_EQ(status_of(1), S_OK);

    // A reset while requests are in flight is answered when they are done.
    for (unsigned i = 0; i < 4; i++) {
        submit(i, T_OUT, 8 * i, 4096, false);
    }
    q_->kick();
    run_until([&] { return disk_.requests >= 5; });
    k_.send_status(name_, 0);
    VduseDevResponse resp;
    run_until([&] { return k_.answer(name_, &resp); });
    EXPECT_EQ(q_->used_idx(), 5);
    EXPECT_EQ(resp.result, VDUSE_REQ_RESULT_OK);
    EXPECT_EQ(k_.dev(name_).queues[0].kick_fd, -1);

    // The driver starts over.
    q_.emplace(k_, name_, 0, 256, RING0);
    answer_status(0xf);
    submit(5, T_IN, 0, 512, true);
    kick_and_wait(1);
    EXPECT_EQ(status_of(5), S_OK);
}

TEST_F(VduseBlkExportTest, RandomRequestsLeaveTheExportServing) {
    add();
    start_driver(1ull << 29);
    std::mt19937 random(36);
    const auto pick = [&](uint64_t n) { return uint64_t(random() % n); };
    const uint32_t types[] = {T_IN, T_OUT, 4, T_GET_ID, 11, 13, 99};
    const uint64_t areas[] = {HDR, BUF, STATUS, FAKE_IOVA_BASE + FAKE_MEM_SIZE - 0x100};
    testing::internal::CaptureStderr();
    for (int round = 0; round < 100; round++) {
        for (unsigned i = 0; i < 256; i++) {
            q_->desc(i) = {areas[pick(4)] + pick(0x800), uint32_t(pick(0x3000)), uint16_t(pick(8)),
                           uint16_t(pick(260))};
        }
        for (unsigned i = 0; i < 8; i++) {
            k_.at<uint32_t>(HDR + 16 * i) = types[pick(7)];
            k_.at<uint64_t>(HDR + 16 * i + 8) = pick(4) ? pick(4096) : random();
            // Ranges for discard and write zeroes, as the data of a request.
            k_.at<uint64_t>(BUF + 16 * i) = pick(4096);
            k_.at<uint32_t>(BUF + 16 * i + 8) = uint32_t(pick(64));
        }
        for (unsigned n = pick(8); n > 0; n--) {
            q_->publish(uint16_t(pick(258)));
        }
        q_->kick();
        while (aio_poll(zova_get_aio_context(), false)) {
        }
    }
    testing::internal::GetCapturedStderr();
    // Whatever came before, a driver that starts over is served.
    answer_status(0);
    q_.emplace(k_, name_, 0, 256, RING0);
    answer_status(0xf);
    submit(0, T_IN, 0, 512, true);
    kick_and_wait(1);
    EXPECT_EQ(status_of(0), S_OK);
}

class VduseBlkExportIOThreadTest : public VduseBlkExportTest {
public:
    VduseBlkExportIOThreadTest() {
        Object* obj = object_new_with_props(TYPE_IOTHREAD, object_get_objects_root(), "vduse-io", {}, &error_abort);
        iothread_ = object_dynamic_cast<IOThread>(obj, TYPE_IOTHREAD);
        io_ctx_ = iothread_get_aio_context(iothread_);
    }
    ~VduseBlkExportIOThreadTest() override {
        remove_export();
        if (bdrv_get_aio_context(node_) != zova_get_aio_context()) {
            AioContextGuard guard(io_ctx_);
            bdrv_try_change_aio_context(node_, zova_get_aio_context(), nullptr, &error_abort);
        }
        iothread_stop(iothread_);
        object_unparent(iothread_);
    }

    void move_to_iothread() {
        AioContextGuard guard(zova_get_aio_context());
        ASSERT_EQ(bdrv_try_change_aio_context(node_, io_ctx_, nullptr, &error_abort), 0);
    }

protected:
    IOThread* iothread_ = nullptr;
    AioContext* io_ctx_ = nullptr;
};

TEST_F(VduseBlkExportIOThreadTest, ShutdownWaitsForRequestsInTheThread) {
    add();
    start_driver();
    move_to_iothread();
    for (unsigned i = 0; i < 8; i++) {
        submit(i, T_OUT, 8 * i, 4096, false);
    }
    q_->kick();
    // Once the thread has started on them, however late a busy host lets it run; the shutdown comes while it takes
    // and serves the others.
    while (std::atomic_ref<int>(disk_.requests).load() == 0) {
        g_usleep(100);
    }
    blk_exp_request_shutdown(std::exchange(exp_, nullptr));
    // Every request is either done or untouched, and none is left in flight in the log.
    unsigned done = 0;
    for (unsigned i = 0; i < 8; i++) {
        done += status_of(i) == S_OK;
        EXPECT_TRUE(status_of(i) == S_OK || status_of(i) == 0xee) << i;
    }
    EXPECT_GE(done, 1u);
    EXPECT_EQ(q_->used_idx(), done);
    const int fd = open(log_path().c_str(), O_RDONLY);
    void* map = mmap(nullptr, VDUSE_VQ_LOG_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    const auto* block = static_cast<const VduseVirtqLogInflight*>(map);
    for (unsigned i = 0; i < VDUSE_QUEUE_MAX_SIZE; i++) {
        EXPECT_EQ(block->desc[i].inflight, 0) << i;
    }
    munmap(map, VDUSE_VQ_LOG_SIZE);
    close(fd);
    run_until([] { return !blk_exp_lookup("exp"); });
}

TEST_F(VduseBlkExportIOThreadTest, RequestsFollowTheNodeIntoTheThreadAndBack) {
    add();
    start_driver();
    move_to_iothread();
    AioContext* io_ctx = io_ctx_;
    EXPECT_EQ(exp_->ctx, io_ctx);
    memset(buf_of(0), 0x5c, 4096);
    submit(0, T_OUT, 0, 4096, false);
    q_->kick();
    // The main loop is not woken by the thread's progress: wait by looking, for as long as the thread takes.
    while (q_->used_idx() != 1) {
        g_usleep(1000);
    }
    EXPECT_EQ(status_of(0), S_OK);
    {
        AioContextGuard guard(io_ctx);
        ASSERT_EQ(bdrv_try_change_aio_context(node_, zova_get_aio_context(), nullptr, &error_abort), 0);
    }
    EXPECT_EQ(exp_->ctx, zova_get_aio_context());
    submit(1, T_IN, 0, 4096, true);
    kick_and_wait(2);
    EXPECT_EQ(buf_of(1)[4095], 0x5c);
}

/// A job that ends by putting another node under the export (a mirror's completion): the export follows that
/// node into the thread, and its requests reach the new node there.
TEST_F(VduseBlkExportIOThreadTest, TheExportFollowsTheNodeThatReplacedItsOwn) {
    add();
    start_driver();
    MemDisk next_disk;
    next_disk.data.resize(1 << 20);
    mem_disk_current = &next_disk;
    BlockNode* next = bdrv_new_open_driver(&mem_disk_driver, "vduse-next", BDRV_O_RDWR, &error_abort);
    ASSERT_EQ(bdrv_replace_node(node_, next, &error_abort), 0);
    {
        AioContextGuard guard(zova_get_aio_context());
        ASSERT_EQ(bdrv_try_change_aio_context(next, io_ctx_, nullptr, &error_abort), 0);
    }
    EXPECT_EQ(exp_->ctx, io_ctx_);
    // Served by the thread, which an export left behind would never see kicked.
    if (exp_->ctx == io_ctx_) {
        memset(buf_of(0), 0x3d, 4096);
        submit(0, T_OUT, 0, 4096, false);
        q_->kick();
        // The main loop is not woken by the thread's progress: wait by looking, for as long as the thread takes.
        while (q_->used_idx() != 1) {
            g_usleep(1000);
        }
        EXPECT_EQ(status_of(0), S_OK);
        EXPECT_EQ(next_disk.data[4095], 0x3d);
        EXPECT_EQ(disk_.data[4095], 0);
    }
    {
        AioContextGuard guard(io_ctx_);
        ASSERT_EQ(bdrv_try_change_aio_context(next, zova_get_aio_context(), nullptr, &error_abort), 0);
    }
    EXPECT_EQ(exp_->ctx, zova_get_aio_context());
    remove_export();
    bdrv_unref(next);
}

}  // namespace
}  // namespace zova
