// The virtio disk behind "virtio-mmio" over a memory disk: requests as a driver writes them, the merging of a
// batch, the statuses of requests out of range or of kinds it does not do, and chains that break the device.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/iothread.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "host/block/core/block_backend.h"
#include "hw/virtio/virtio_blk.h"
#include "hw/virtio/virtio_mmio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/mmio.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM_SIZE = 0x100000;
constexpr uint64_t DESC = 0x10000, AVAIL = 0x11000, USED = 0x12000, HDR = 0x20000, DATA = 0x30000, STATUS = 0x40000;
constexpr uint32_t QSIZE = 64;
constexpr uint64_t V1 = uint64_t(1) << VIRTIO_F_VERSION_1;

enum : uint32_t { T_IN = 0, T_OUT = 1, T_FLUSH = 4, T_GET_ID = 8, T_DISCARD = 11, T_WRITE_ZEROES = 13 };
enum : uint8_t { S_OK = 0, S_IOERR = 1, S_UNSUPP = 2, S_UNTOUCHED = 0xee };

class VirtioBlkTest : public MainLoopTest {
public:
    VirtioBlkTest() {
        disk_.data.resize(64 * 512);
        mem_disk_current = &disk_;
        // Devices go after a grace period, and their nodes with them: each test has a name of its own.
        static int tests = 0;
        node_name_ = "disk" + std::to_string(tests++);
        node_ = bdrv_new_open_driver(&mem_disk_driver, node_name_.c_str(), BDRV_O_RDWR, &error_abort);
    }
    ~VirtioBlkTest() override {
        drop();
        bdrv_unref(node_);
    }

    /// The device first: it is a child of the machine, not of its transport.
    void drop() {
        if (dev_ && dev_->dataplane_started) {
            wr(0x070, 0);
        }
        if (dev_) {
            object_unparent(std::exchange(dev_, nullptr));
        }
        if (transport_) {
            object_unparent(std::exchange(transport_, nullptr));
        }
        // The views that hold the device go after a grace period, and the device's drive with it.
        rcu_drain_callbacks();
    }

    void make(const char* serial = nullptr, const std::vector<std::pair<const char*, const char*>>& props = {}) {
        transport_ = zdev_new<VirtioMMIO>(TYPE_VIRTIO_MMIO);
        zdev_prop_set_bit(transport_, "force-legacy", false);
        ASSERT_TRUE(sysbus_realize_and_unref(transport_, &error_abort));
        if (notifiers_) {
            // The kicks reach the queues through event notifiers, as under an accelerator that has them, which
            // the transport turns off without one.
            transport_->flags |= 1u << 1;
        }
        plug(serial, props);
    }

    /// A device on the transport, which a version 1 driver brings up.
    void plug(const char* serial = nullptr, const std::vector<std::pair<const char*, const char*>>& props = {}) {
        plug_only(serial, props);
        // A version 2 driver brings queue 0 up.
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
        wr(0x024, 1);
        wr(0x020, uint32_t(V1 >> 32));
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK);
        set_up_queue();
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK |
                      VIRTIO_CONFIG_S_DRIVER_OK);
    }

    /// A device on the transport, reset and not yet driven.
    void plug_only(const char* serial = nullptr, const std::vector<std::pair<const char*, const char*>>& props = {}) {
        dev_ = zdev_new<VirtioBlk>(TYPE_VIRTIO_BLK);
        object_property_parse(dev_, "drive", node_name_, &error_abort);
        if (serial) {
            object_property_parse(dev_, "serial", serial, &error_abort);
        }
        for (const auto& [name, value] : props) {
            object_property_parse(dev_, name, value, &error_abort);
        }
        ASSERT_TRUE(zdev_realize_and_unref(dev_, virtio_mmio_bus(transport_), &error_abort));
        device_cold_reset(transport_);
    }

    /// Queue 0 over the rings at DESC, AVAIL and USED.
    void set_up_queue() {
        wr(0x030, 0);
        wr(0x038, QSIZE);
        wr(0x080, uint32_t(DESC));
        wr(0x090, uint32_t(AVAIL));
        wr(0x0a0, uint32_t(USED));
        wr(0x044, 1);
    }
    void wr(hwaddr offset, uint32_t value) {
        memory_region_io_write(&transport_->iomem, offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    void desc(unsigned i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next = 0) {
        ram_.put(DESC + 16 * i, addr);
        ram_.put(DESC + 16 * i + 8, len);
        ram_.put(DESC + 16 * i + 12, flags);
        ram_.put(DESC + 16 * i + 14, next);
    }

    /// A request of three descriptors from slot 3 * n: its header, its data and its status byte.
    unsigned request(unsigned n, uint32_t type, uint64_t sector, uint64_t data, uint32_t len, bool device_writes) {
        const unsigned head = 3 * n;
        ram_.put(HDR + 16 * n, type);
        ram_.put(HDR + 16 * n + 4, uint32_t(0));
        ram_.put(HDR + 16 * n + 8, sector);
        ram_.put(STATUS + n, S_UNTOUCHED);
        // Without data the header leads to the status byte.
        desc(head, HDR + 16 * n, 16, VRING_DESC_F_NEXT, uint16_t(len ? head + 1 : head + 2));
        desc(head + 1, data, len, uint16_t(VRING_DESC_F_NEXT | (device_writes ? VRING_DESC_F_WRITE : 0)),
             uint16_t(head + 2));
        desc(head + 2, STATUS + n, 1, VRING_DESC_F_WRITE);
        return head;
    }
    void offer(unsigned head) {
        const uint16_t idx = ram_.get<uint16_t>(AVAIL + 2);
        ram_.put<uint16_t>(AVAIL + 4 + 2 * (idx % QSIZE), uint16_t(head));
        ram_.put<uint16_t>(AVAIL + 2, uint16_t(idx + 1));
    }
    void kick_and_wait(uint16_t used) {
        wr(0x050, 0);
        run_until([&] { return ram_.get<uint16_t>(USED + 2) >= used; });
    }

    GuestRam ram_{RAM_SIZE, "virtio-blk-test-ram"};
    bool notifiers_ = false;
    MemDisk disk_;
    std::string node_name_;
    BlockNode* node_ = nullptr;
    VirtioMMIO* transport_ = nullptr;
    VirtioBlk* dev_ = nullptr;
};

TEST_F(VirtioBlkTest, WritesOfOneBatchAreMergedAndReadBack) {
    make();
    memset(ram_.data() + DATA, 0x11, 4096);
    memset(ram_.data() + DATA + 4096, 0x22, 4096);
    // Sectors 8 and 0, eight each, in one kick: one write of 16 sectors.
    offer(request(0, T_OUT, 8, DATA + 4096, 4096, false));
    offer(request(1, T_OUT, 0, DATA, 4096, false));
    const int before = disk_.requests;
    kick_and_wait(2);
    EXPECT_EQ(disk_.requests - before, 1);
    EXPECT_EQ(ram_.get<uint8_t>(STATUS), S_OK);
    EXPECT_EQ(ram_.get<uint8_t>(STATUS + 1), S_OK);
    EXPECT_EQ(disk_.data[0], 0x11);
    EXPECT_EQ(disk_.data[8 * 512], 0x22);

    offer(request(2, T_IN, 8, DATA + 8192, 512, true));
    kick_and_wait(3);
    EXPECT_EQ(ram_.get<uint8_t>(STATUS + 2), S_OK);
    EXPECT_EQ(ram_[DATA + 8192], 0x22);
    // The used length counts what the device wrote: the data and the status byte.
    EXPECT_EQ(ram_.get<uint32_t>(USED + 4 + 8 * 2 + 4), 513u);
}

TEST_F(VirtioBlkTest, StatusesOfRequestsItCannotServe) {
    make("0123456789abcdefghijXYZ");
    const struct {
        uint32_t type;
        uint64_t sector;
        uint32_t len;
        bool device_writes;
        uint8_t status;
    } cases[] = {
        {T_IN, 64, 0, true, S_OK},        // nothing, just past the end
        {T_IN, 64, 512, true, S_IOERR},   // one sector past the end
        {T_OUT, 0, 100, false, S_IOERR},  // not whole sectors
        {T_FLUSH, 0, 1, false, S_OK},
        {0x55, 0, 1, false, S_UNSUPP},
        {T_DISCARD - 1, 0, 16, false, S_UNSUPP},  // discard without the direction bit
        {T_GET_ID, 0, 4, true, S_OK},
    };
    unsigned n = 0;
    for (const auto& c : cases) {
        offer(request(n, c.type, c.sector, DATA + 0x1000 * n, c.len, c.device_writes));
        kick_and_wait(uint16_t(++n));
        EXPECT_EQ(ram_.get<uint8_t>(STATUS + n - 1), c.status) << "case " << n - 1;
    }
    // An id in a 4-byte buffer is its first 4 bytes.
    EXPECT_EQ(memcmp(ram_.data() + DATA + 0x1000 * 6, "0123", 4), 0);
    EXPECT_FALSE(dev_->broken);
}

TEST_F(VirtioBlkTest, DiscardAndWriteZeroesSegments) {
    make();
    memset(disk_.data.data(), 0x5a, disk_.data.size());
    const struct {
        uint32_t type;
        uint64_t sector;
        uint32_t count;
        uint32_t flags;
        uint8_t status;
    } cases[] = {
        {T_WRITE_ZEROES, 2, 2, 1, S_OK},  // may unmap
        {T_DISCARD, 4, 1, 1, S_UNSUPP},   // a discard cannot unmap "more"
        {T_DISCARD, 4, 1, 2, S_UNSUPP},   // unknown flags
        {T_DISCARD, 63, 2, 0, S_IOERR},   // past the end
        {T_DISCARD, 6, 1, 0, S_OK},
    };
    unsigned n = 0;
    for (const auto& c : cases) {
        const uint64_t segment = DATA + 0x100 * n;
        ram_.put(segment, c.sector);
        ram_.put(segment + 8, c.count);
        ram_.put(segment + 12, c.flags);
        offer(request(n, c.type, 0, segment, 16, false));
        kick_and_wait(uint16_t(++n));
        EXPECT_EQ(ram_.get<uint8_t>(STATUS + n - 1), c.status) << "case " << n - 1;
    }
    EXPECT_EQ(disk_.data[2 * 512], 0);
    EXPECT_EQ(disk_.data[4 * 512 - 1], 0);
    EXPECT_EQ(disk_.data[4 * 512], 0x5a);
}

// A disk made with discard or write-zeroes off leaves its data alone when a driver sends such a request anyway.
TEST_F(VirtioBlkTest, DiscardAndWriteZeroesThatTheDiskDoesNotOfferAreRefused) {
    for (const auto& [property, type] : {std::pair{"discard", T_DISCARD}, std::pair{"write-zeroes", T_WRITE_ZEROES}}) {
        SCOPED_TRACE(property);
        make(nullptr, {{property, "off"}});
        memset(disk_.data.data(), 0x5a, disk_.data.size());
        const int before = disk_.requests;
        ram_.put(DATA, uint64_t(2));
        ram_.put(DATA + 8, uint32_t(4));
        ram_.put(DATA + 12, uint32_t(0));
        offer(request(0, type, 0, DATA, 16, false));
        kick_and_wait(1);
        EXPECT_EQ(ram_.get<uint8_t>(STATUS), S_UNSUPP);
        EXPECT_EQ(disk_.requests, before);
        EXPECT_EQ(disk_.data[2 * 512], 0x5a);
        EXPECT_FALSE(dev_->broken);
        drop();
        memset(ram_.data(), 0, RAM_SIZE);
    }
}

TEST_F(VirtioBlkTest, MalformedChainsBreakTheDeviceAndNothingElse) {
    const struct {
        const char* what;
        void (*build)(VirtioBlkTest* t);
    } cases[] = {
        {"no status byte", [](VirtioBlkTest* t) { t->desc(0, HDR, 16, 0); }},
        {"a header of 8 bytes",
         [](VirtioBlkTest* t) {
             t->desc(0, HDR, 8, VRING_DESC_F_NEXT, 1);
             t->desc(1, STATUS, 1, VRING_DESC_F_WRITE);
         }},
        {"a chain that loops",
         [](VirtioBlkTest* t) {
             t->desc(0, HDR, 16, VRING_DESC_F_NEXT, 1);
             t->desc(1, DATA, 512, VRING_DESC_F_NEXT, 0);
         }},
        {"a next past the ring", [](VirtioBlkTest* t) { t->desc(0, HDR, 16, VRING_DESC_F_NEXT, 999); }},
        {"a buffer to read after one to write",
         [](VirtioBlkTest* t) {
             t->desc(0, STATUS, 1, VRING_DESC_F_NEXT | VRING_DESC_F_WRITE, 1);
             t->desc(1, HDR, 16, 0);
         }},
        {"a short discard segment",
         [](VirtioBlkTest* t) {
             t->ram_.put(HDR, uint32_t(T_DISCARD));
             t->desc(0, HDR, 16, VRING_DESC_F_NEXT, 1);
             t->desc(1, DATA, 8, VRING_DESC_F_NEXT, 2);
             t->desc(2, STATUS, 1, VRING_DESC_F_WRITE);
         }},
    };
    for (const auto& c : cases) {
        make();
        ram_.put(HDR, uint32_t(T_IN));
        c.build(this);
        offer(0);
        wr(0x050, 0);
        main_loop_wait(true);
        EXPECT_TRUE(dev_->broken) << c.what;
        EXPECT_TRUE(dev_->status & VIRTIO_CONFIG_S_NEEDS_RESET) << c.what;
        drop();
        memset(ram_.data(), 0, RAM_SIZE);
    }
}

TEST_F(VirtioBlkTest, AStatusThatClearsBitsWithoutAResetIsNotTaken) {
    constexpr uint8_t RUNNING = VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_DRIVER_OK;
    for (const bool legacy : {false, true}) {
        if (legacy) {
            transport_ = zdev_new<VirtioMMIO>(TYPE_VIRTIO_MMIO);
            ASSERT_TRUE(sysbus_realize_and_unref(transport_, &error_abort));
            plug_only();
            // A legacy driver: its features, then the queue by its page, then DRIVER_OK.
            wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
            wr(0x020, 0);
            wr(0x028, 4096);
            wr(0x030, 0);
            wr(0x038, QSIZE);
            wr(0x040, uint32_t(DESC >> 12));
            wr(0x070, RUNNING);
        } else {
            make();
        }
        const uint8_t running = dev_->status;
        ASSERT_EQ(running & RUNNING, RUNNING) << legacy;
        // DRIVER_OK cleared, and for the version 1 driver FEATURES_OK with it.
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
        EXPECT_EQ(dev_->status.load(), legacy ? running : running | VIRTIO_CONFIG_S_NEEDS_RESET) << legacy;
        EXPECT_EQ(dev_->broken.load(), !legacy) << legacy;
        // A reset takes every bit away and ends the break.
        wr(0x070, 0);
        EXPECT_EQ(dev_->status.load(), 0) << legacy;
        EXPECT_FALSE(dev_->broken) << legacy;
        drop();
    }
}

TEST_F(VirtioBlkTest, ARequestInFlightWhenItsQueueIsResetEndsBeforeTheReset) {
    make();
    memset(disk_.data.data(), 0x5a, 512);
    offer(request(0, T_IN, 0, DATA, 512, true));
    wr(0x050, 0);
    // The driver resets the queue before the disk has answered, and sets it up again over fresh rings.
    virtio_queue_reset(dev_, 0);
    EXPECT_EQ(ram_.get<uint8_t>(STATUS), S_OK);
    EXPECT_EQ(ram_.get<uint8_t>(DATA), 0x5a);
    memset(ram_.data() + AVAIL, 0, 0x2000);
    memset(ram_.data() + DATA, 0, 512);
    set_up_queue();
    // Nothing of the old queue reaches the new one, which serves its first request.
    blk_drain(dev_->blk);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 0u);
    EXPECT_EQ(virtio_get_queue(dev_, 0)->inuse, 0u);
    offer(request(1, T_IN, 0, DATA, 512, true));
    kick_and_wait(1);
    EXPECT_FALSE(dev_->broken);
    EXPECT_EQ(ram_.get<uint8_t>(STATUS + 1), S_OK);
    EXPECT_EQ(ram_.get<uint32_t>(USED + 4), 3u);
}

TEST_F(VirtioBlkTest, QueueResetsRacingTheIOThreadThatServesTheQueue) {
    constexpr unsigned REQUESTS = 8;
    // A fresh thread each time: one that has just begun sleeps between events rather than spinning on the ring for
    // a while after each, and so comes to the queue late, in the middle of the reset that follows the kick.
    for (int thread = 0; thread < 40; thread++) {
        const std::string id = "blk-io" + std::to_string(thread);
        Object* obj = object_new_with_props(TYPE_IOTHREAD, object_get_objects_root(), id, {}, &error_abort);
        auto* iothread = object_dynamic_cast<IOThread>(obj, TYPE_IOTHREAD);
        AioContext* ctx = iothread_get_aio_context(iothread);
        notifiers_ = true;
        const std::string path = "/objects/" + id;
        make(nullptr, {{"iothread", path.c_str()}});
        ASSERT_TRUE(dev_->dataplane_started);
        for (int round = 0; round < 32; round++) {
            // The driver kicks and resets the queue at once, while the thread may be taking the requests.
            for (unsigned n = 0; n < REQUESTS; n++) {
                offer(request(n, T_IN, n, DATA + 512 * n, 512, true));
            }
            wr(0x050, 0);
            // The reset comes at another moment of the thread's work in each round.
            for (std::atomic<int> spin = 0; spin < round * 16; spin++) {
            }
            virtio_queue_reset(dev_, 0);
            {
                // What the thread had begun ends, and then what it gave the disk.
                AioContextGuard guard(ctx);
                aio_wait_bh_oneshot(ctx, [] {});
                blk_drain(dev_->blk);
            }
            // Each request taken from the ring was answered in it before the reset, and none after.
            unsigned answered = 0;
            for (unsigned n = 0; n < REQUESTS; n++) {
                answered += ram_.get<uint8_t>(STATUS + n) != S_UNTOUCHED;
            }
            ASSERT_EQ(answered, ram_.get<uint16_t>(USED + 2)) << "thread " << thread << " round " << round;
            ASSERT_EQ(virtio_get_queue(dev_, 0)->inuse, 0u) << "thread " << thread << " round " << round;
            ASSERT_FALSE(dev_->broken) << "thread " << thread << " round " << round;
            // Set up again over fresh rings, also while the thread may look at the queue.
            memset(ram_.data() + DESC, 0, 0x3000);
            set_up_queue();
        }
        // The queue set up last serves as a new one does.
        offer(request(0, T_IN, 0, DATA, 512, true));
        kick_and_wait(1);
        EXPECT_EQ(ram_.get<uint8_t>(STATUS), S_OK);
        EXPECT_FALSE(dev_->broken);
        // The driver resets the device, which hands its queues back to the main loop.
        wr(0x070, 0);
        EXPECT_FALSE(dev_->dataplane_started);
        drop();
        object_unparent(iothread);
        memset(ram_.data(), 0, RAM_SIZE);
    }
}

TEST_F(VirtioBlkTest, UnpluggedWhileItsIOThreadServesTheQueue) {
    // The driver never resets the device: its dataplane stops as it goes, with requests in flight, and the next
    // device on the transport starts its own.
    Object* obj = object_new_with_props(TYPE_IOTHREAD, object_get_objects_root(), "blk-unplug", {}, &error_abort);
    auto* iothread = object_dynamic_cast<IOThread>(obj, TYPE_IOTHREAD);
    notifiers_ = true;
    make(nullptr, {{"iothread", "/objects/blk-unplug"}});
    ASSERT_TRUE(dev_->dataplane_started);
    for (unsigned n = 0; n < 8; n++) {
        offer(request(n, T_IN, n, DATA + 512 * n, 512, true));
    }
    wr(0x050, 0);
    object_unparent(std::exchange(dev_, nullptr));
    rcu_drain_callbacks();
    EXPECT_FALSE(virtio_mmio_bus(transport_)->ioeventfd_started);

    memset(ram_.data(), 0, RAM_SIZE);
    memset(disk_.data.data(), 0x5a, 512);
    plug(nullptr, {{"iothread", "/objects/blk-unplug"}});
    ASSERT_TRUE(dev_->dataplane_started);
    offer(request(0, T_IN, 0, DATA, 512, true));
    kick_and_wait(1);
    EXPECT_EQ(ram_.get<uint8_t>(STATUS), S_OK);
    EXPECT_EQ(ram_.get<uint8_t>(DATA), 0x5a);
    drop();
    object_unparent(iothread);
}

TEST_F(VirtioBlkTest, SettingsThatCannotWorkAreRefused) {
    const struct {
        const char* name;
        const char* value;
        const char* error;
    } cases[] = {
        {"queue-size", "2", "invalid queue-size property (2), must be > 2"},
        {"queue-size", "48", "invalid queue-size property (48), must be a power of 2 (max 1024)"},
        {"num-queues", "0", "num-queues property must be larger than 0"},
        {"num-queues", "1025", "num-queues property must be at most 1024"},
        {"max-discard-sectors", "0", "invalid max-discard-sectors property (0), must be between 1 and 4194303"},
        {"logical_block_size", "4096", "logical_block_size > physical_block_size not supported"},
    };
    for (const auto& c : cases) {
        transport_ = zdev_new<VirtioMMIO>(TYPE_VIRTIO_MMIO);
        ASSERT_TRUE(sysbus_realize_and_unref(transport_, &error_abort));
        auto* d = zdev_new<VirtioBlk>(TYPE_VIRTIO_BLK);
        object_property_parse(d, "drive", node_name_, &error_abort);
        object_property_parse(d, c.name, c.value, &error_abort);
        LocalError err;
        EXPECT_FALSE(zdev_realize_and_unref(d, virtio_mmio_bus(transport_), err.out()));
        EXPECT_STREQ(err.message(), c.error);
        object_unparent(d);
        drop();
    }
    transport_ = zdev_new<VirtioMMIO>(TYPE_VIRTIO_MMIO);
    ASSERT_TRUE(sysbus_realize_and_unref(transport_, &error_abort));
    LocalError err;
    auto* d = zdev_new<VirtioBlk>(TYPE_VIRTIO_BLK);
    EXPECT_FALSE(zdev_realize_and_unref(d, virtio_mmio_bus(transport_), err.out()));
    EXPECT_STREQ(err.message(), "drive property not set");
    object_unparent(d);
}

}  // namespace
}  // namespace zova
