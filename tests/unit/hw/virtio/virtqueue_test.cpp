// Virtqueues and the MMIO transport: a test device behind "virtio-mmio", rings in guest memory written by the
// test as a driver would, and the hostile rings that must break the device and nothing else.

#include <gtest/gtest.h>

#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/module_init.h"
#include "base/vmstate/vmstate.h"
#include "host/vhost/vhost_net_hooks.h"
#include "hw/virtio/vhost_kernel.h"
#include "hw/virtio/vhost_shadow_virtqueue.h"
#include "hw/virtio/vhost_vdpa.h"
#include "hw/virtio/virtio_mmio.h"
#include "hw/virtio/virtqueue.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/runstate.h"
#include "schema/virtio.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM_SIZE = 0x100000;
constexpr uint64_t MMIO_BASE = 0x200000;  ///< A device region that reads as zero.
constexpr uint64_t DESC = 0x10000, AVAIL = 0x11000, USED = 0x12000, BUF = 0x20000;
constexpr uint32_t QSIZE = 8;

struct TestVirtioDevice : VirtIODevice {
    VirtQueue* vq = nullptr;
    std::vector<VirtQueueElement*> popped;
    bool pop_on_kick = true;
};

void test_handle(VirtIODevice* vdev, VirtQueue* vq) {
    auto* d = static_cast<TestVirtioDevice*>(vdev);
    if (!d->pop_on_kick) {
        return;
    }
    while (VirtQueueElement* e = virtqueue_pop(vq, sizeof(VirtQueueElement))) {
        d->popped.push_back(e);
    }
}

void test_realize(TestVirtioDevice* d, Error**) {
    virtio_init(d, 4, 8);
    d->vq = virtio_add_queue(d, QSIZE, test_handle);
    virtio_add_queue(d, QSIZE, nullptr);  // A queue with no handler: kicks on it are ignored.
}

void test_unrealize(TestVirtioDevice* d) {
    for (VirtQueueElement* e : d->popped) {
        virtqueue_element_free(e);
    }
    virtio_cleanup(d);
}

void test_get_config(TestVirtioDevice*, uint8_t* config) {
    for (unsigned i = 0; i < 8; i++) {
        config[i] = uint8_t(0xa0 + i);
    }
}

constexpr VMStateField test_fields[] = {VMSTATE_VIRTIO_DEVICE(TestVirtioDevice)};
constexpr VMStateDescription test_vmstate{
    .name = "virtio-unit-test-device", .version_id = 1, .minimum_version_id = 1, .fields = test_fields};

void test_class_init(VirtioDeviceClass* k) {
    k->DeviceClass::vmsd = &test_vmstate;
    k->realize = hook<test_realize>;
    k->unrealize = hook<test_unrealize>;
    k->get_config = hook<test_get_config>;
}

const TypeRegistration<TestVirtioDevice> test_type{{
    .name = "virtio-unit-test-device",
    .parent = TYPE_VIRTIO_DEVICE,
    .class_init = hook<test_class_init>,
}};

uint64_t zero_read(void*, hwaddr, unsigned) { return 0; }
void ignore_write(void*, hwaddr, uint64_t, unsigned) {}
constexpr MemoryRegionOps zero_ops{.read = zero_read, .write = ignore_write, .endianness = DEVICE_ENDIAN_LITTLE};

class VirtqueueTest : public MainLoopTest {
protected:
    VirtqueueTest() {
        memory_region_init_with_ops(&mmio_, nullptr, &zero_ops, nullptr, "virtio-test-mmio", 0x1000);
        memory_region_attach_subregion(system_address_space.root, MMIO_BASE, &mmio_);
    }
    // An address space lets go of its regions only after a grace period, and the transport goes after one too:
    // the region and the line are released once it has ended.
    ~VirtqueueTest() override {
        if (transport_) {
            object_unparent(transport_);
        }
        memory_region_del_subregion(system_address_space.root, &mmio_);
        rcu_drain_callbacks();
        object_unparent(&mmio_);
        if (irq_) {
            zova_free_irq(irq_);
        }
    }

    void make(bool legacy, bool plug = true, bool packed = false) {
        transport_ = zdev_new<VirtioMMIO>(TYPE_VIRTIO_MMIO);
        zdev_prop_set_bit(transport_, "force-legacy", legacy);
        ASSERT_TRUE(sysbus_realize_and_unref(transport_, &error_abort));
        irq_ = zova_allocate_irq({[this](int, int level) { irq_level_ = level; }}, 0);
        sysbus_connect_irq(transport_, 0, irq_);
        if (plug) {
            dev_ = zdev_new<TestVirtioDevice>("virtio-unit-test-device");
            zdev_prop_set_bit(dev_, "packed", packed);
            ASSERT_TRUE(zdev_realize_and_unref(dev_, virtio_mmio_bus(transport_), &error_abort));
        }
        device_cold_reset(transport_);
    }

    uint32_t rd(hwaddr offset, MemOp op = MO_32) {
        uint64_t value = 0;
        memory_region_io_read(&transport_->iomem, offset, &value, op, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void wr(hwaddr offset, uint32_t value, MemOp op = MO_32) {
        memory_region_io_write(&transport_->iomem, offset, value, op, MEMTXATTRS_UNSPECIFIED);
    }

    /// Brings queue `n` up as a version 2 driver would, with `features` accepted.
    void setup_modern(uint64_t features, uint32_t n = 0, uint32_t num = QSIZE) {
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER);
        wr(0x024, 0);
        wr(0x020, uint32_t(features));
        wr(0x024, 1);
        wr(0x020, uint32_t(features >> 32));
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK);
        wr(0x030, n);
        wr(0x038, num);
        wr(0x080, uint32_t(DESC));
        wr(0x090, uint32_t(AVAIL));
        wr(0x0a0, uint32_t(USED));
        wr(0x044, 1);
        wr(0x070, VIRTIO_CONFIG_S_ACKNOWLEDGE | VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_FEATURES_OK |
                      VIRTIO_CONFIG_S_DRIVER_OK);
    }

    void desc(uint64_t table, unsigned i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next = 0) {
        ram_.put(table + 16 * i, addr);
        ram_.put(table + 16 * i + 8, len);
        ram_.put(table + 16 * i + 12, flags);
        ram_.put(table + 16 * i + 14, next);
    }
    /// Makes `head` available and kicks queue 0.
    void offer(uint16_t head, bool kick = true) {
        const uint16_t idx = ram_.get<uint16_t>(AVAIL + 2);
        ram_.put<uint16_t>(AVAIL + 4 + 2 * (idx % QSIZE), head);
        ram_.put<uint16_t>(AVAIL + 2, uint16_t(idx + 1));
        if (kick) {
            wr(0x050, 0);
        }
    }

    GuestRam ram_{RAM_SIZE, "virtio-test-ram"};
    MemoryRegion mmio_;
    VirtioMMIO* transport_ = nullptr;
    IRQ* irq_ = nullptr;
    TestVirtioDevice* dev_ = nullptr;
    int irq_level_ = 0;
};

constexpr uint64_t V1 = uint64_t(1) << VIRTIO_F_VERSION_1;

TEST_F(VirtqueueTest, EmptyTransportIdentifiesItselfAndIgnoresWrites) {
    make(false, false);
    EXPECT_EQ(rd(0x000), 0x74726976u);
    EXPECT_EQ(rd(0x004), 2u);
    EXPECT_EQ(rd(0x008), 0u);
    EXPECT_EQ(rd(0x00c), 0x41564f5au);
    wr(0x070, 1);
    EXPECT_EQ(rd(0x070), 0u);
}

TEST_F(VirtqueueTest, ModernRegisters) {
    make(false);
    EXPECT_EQ(rd(0x008), 4u);
    wr(0x014, 1);
    EXPECT_EQ(rd(0x010) & 1, 1u);  // VERSION_1, added by the transport.
    wr(0x014, 0);
    const uint32_t low = rd(0x010);
    EXPECT_EQ(low & ((1u << 24) | (1u << 27) | (1u << 30)), 0u);
    EXPECT_NE(low & (1u << VIRTIO_RING_F_EVENT_IDX), 0u);
    EXPECT_EQ(rd(0x034), 1024u);
    wr(0x030, 5);
    EXPECT_EQ(rd(0x034), 0u);  // No queue 5.
    wr(0x030, 1024);           // Out of range: ignored.
    EXPECT_EQ(rd(0x034), 0u);
    EXPECT_EQ(rd(0x0b0), 0xffffffffu);
    EXPECT_EQ(rd(0x070, MO_16), 0u);  // Wrong size.
    EXPECT_EQ(rd(0x100, MO_16), 0xa1a0u);
    EXPECT_EQ(rd(0x104), 0xa7a6a5a4u);
    EXPECT_EQ(rd(0x108), 0xffffffffu);  // Past the configuration space.
    EXPECT_EQ(rd(0x040), 0u);           // Legacy register.
}

TEST_F(VirtqueueTest, ModernRefusesFeaturesOkWithoutIommuPlatformAndResetsOnStatusZero) {
    make(false);
    dev_->host_features |= uint64_t(1) << VIRTIO_F_IOMMU_PLATFORM;
    wr(0x024, 1);
    wr(0x020, 1);
    wr(0x070, 3);
    wr(0x070, 3 | VIRTIO_CONFIG_S_FEATURES_OK);
    EXPECT_EQ(rd(0x070), 3u);
    dev_->host_features &= ~(uint64_t(1) << VIRTIO_F_IOMMU_PLATFORM);
    setup_modern(V1);
    EXPECT_EQ(rd(0x044), 1u);
    EXPECT_EQ(virtio_queue_get_desc_addr(dev_, 0), DESC);
    wr(0x070, 0);
    EXPECT_EQ(rd(0x044), 0u);
    EXPECT_EQ(virtio_queue_get_desc_addr(dev_, 0), 0u);
}

TEST_F(VirtqueueTest, PopPushRoundTripRaisesTheInterrupt) {
    make(false);
    setup_modern(V1);
    desc(DESC, 0, BUF, 16, VRING_DESC_F_NEXT, 3);
    desc(DESC, 3, BUF + 0x100, 64, VRING_DESC_F_WRITE);
    std::memcpy(ram_.data() + BUF, "request", 8);
    offer(0);
    ASSERT_EQ(dev_->popped.size(), 1u);
    VirtQueueElement* e = dev_->popped[0];
    EXPECT_EQ(e->index, 0u);
    ASSERT_EQ(e->out_num, 1u);
    ASSERT_EQ(e->in_num, 1u);
    EXPECT_STREQ(static_cast<const char*>(e->out_segments[0].iov_base), "request");
    EXPECT_EQ(e->in_addr[0], BUF + 0x100);
    std::memcpy(e->in_segments[0].iov_base, "reply", 6);
    virtqueue_push(dev_->vq, e, 6);
    virtio_notify(dev_, dev_->vq);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
    EXPECT_EQ(ram_.get<uint32_t>(USED + 4), 0u);
    EXPECT_EQ(ram_.get<uint32_t>(USED + 8), 6u);
    EXPECT_STREQ(reinterpret_cast<const char*>(ram_.data() + BUF + 0x100), "reply");
    EXPECT_EQ(rd(0x060), 1u);
    EXPECT_EQ(irq_level_, 1);
    wr(0x064, 1);
    EXPECT_EQ(irq_level_, 0);
    EXPECT_FALSE(dev_->broken);
}

TEST_F(VirtqueueTest, ARequestThatEndsAfterItsQueueWasResetLeavesTheQueueAsTheResetLeftIt) {
    make(false);
    setup_modern(V1);
    desc(DESC, 0, BUF, 16, VRING_DESC_F_WRITE);
    offer(0);
    ASSERT_EQ(dev_->popped.size(), 1u);
    VirtQueueElement* late = dev_->popped[0];
    dev_->popped.clear();
    // The driver resets the queue while the device still holds its request; the request ends afterwards.
    virtio_queue_reset(dev_, 0);
    virtqueue_push(dev_->vq, late, 16);
    virtqueue_element_free(late);
    EXPECT_EQ(dev_->vq->inuse, 0u);
    EXPECT_EQ(dev_->vq->used_idx, 0u);
    // Nor does one that the device gives up.
    offer(0, false);
    dev_->vq->vring.desc = DESC;
    dev_->vq->vring.avail = AVAIL;
    dev_->vq->vring.used = USED;
    virtio_init_region_cache(dev_, 0);
    VirtQueueElement* given_up = virtqueue_pop(dev_->vq, sizeof(VirtQueueElement));
    ASSERT_NE(given_up, nullptr);
    virtio_queue_reset(dev_, 0);
    virtqueue_detach_element(dev_->vq, given_up, 0);
    virtqueue_element_free(given_up);
    EXPECT_EQ(dev_->vq->inuse, 0u);
    // The queue set up again takes requests as a fresh one does.
    std::memset(ram_.data() + AVAIL, 0, 0x2000);
    wr(0x030, 0);
    wr(0x038, QSIZE);
    wr(0x080, uint32_t(DESC));
    wr(0x090, uint32_t(AVAIL));
    wr(0x0a0, uint32_t(USED));
    wr(0x044, 1);
    offer(0);
    ASSERT_EQ(dev_->popped.size(), 1u);
    EXPECT_FALSE(dev_->broken);
    virtqueue_push(dev_->vq, dev_->popped[0], 16);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
}

TEST_F(VirtqueueTest, IndirectTableAndAvailableBytes) {
    make(false);
    setup_modern(V1 | (uint64_t(1) << VIRTIO_RING_F_INDIRECT_DESC));
    constexpr uint64_t TABLE = 0x30000;
    desc(TABLE, 0, BUF, 10, VRING_DESC_F_NEXT, 1);
    desc(TABLE, 1, BUF + 0x100, 30, VRING_DESC_F_WRITE | VRING_DESC_F_INDIRECT);  // A plain buffer inside a table.
    desc(DESC, 2, TABLE, 32, VRING_DESC_F_INDIRECT);
    dev_->pop_on_kick = false;
    offer(2);
    unsigned in = 0, out = 0;
    virtqueue_get_avail_bytes(dev_->vq, &in, &out, UINT32_MAX, UINT32_MAX);
    EXPECT_EQ(in, 30u);
    EXPECT_EQ(out, 10u);
    EXPECT_TRUE(virtqueue_avail_bytes(dev_->vq, 30, 10));
    EXPECT_FALSE(virtqueue_avail_bytes(dev_->vq, 31, 0));
    dev_->pop_on_kick = true;
    wr(0x050, 0);
    ASSERT_EQ(dev_->popped.size(), 1u);
    EXPECT_EQ(dev_->popped[0]->index, 2u);
    EXPECT_EQ(dev_->popped[0]->out_num, 1u);
    EXPECT_EQ(dev_->popped[0]->in_num, 1u);
}

/// Each ring must break the device, leave nothing popped, and need a reset.
struct HostileRing {
    const char* what;
    void (*write)(VirtqueueTest* t, uint16_t* head);
};

class HostileRingTest : public VirtqueueTest, public testing::WithParamInterface<HostileRing> {
public:
    using VirtqueueTest::desc;
};

TEST_P(HostileRingTest, BreaksTheDeviceOnly) {
    make(false);
    setup_modern(V1 | (uint64_t(1) << VIRTIO_RING_F_INDIRECT_DESC));
    uint16_t head = 0;
    GetParam().write(this, &head);
    offer(head);
    EXPECT_TRUE(dev_->popped.empty());
    EXPECT_TRUE(dev_->broken);
    EXPECT_NE(rd(0x070) & VIRTIO_CONFIG_S_NEEDS_RESET, 0u);
    EXPECT_EQ(rd(0x060) & 2, 2u);  // The configuration interrupt tells the driver.
    EXPECT_EQ(dev_->vq->inuse, 0u);
    EXPECT_TRUE(virtio_queue_empty(dev_->vq));
    // What the walk mapped before it gave up is given back, the process's one bounce buffer too, which a buffer that
    // runs from RAM into nothing takes: it is free for the next mapping of what is not RAM.
    {
        RcuReadGuard rcu;
        const std::span<uint8_t> bounce =
            address_space_map_range(dev_->dma_address_space, 0x7000000, 8, false, MEMTXATTRS_UNSPECIFIED);
        EXPECT_NE(bounce.data(), nullptr);
        if (bounce.data()) {
            address_space_unmap(dev_->dma_address_space, bounce.data(), false, 0);
        }
    }
    // A reset brings it back.
    wr(0x070, 0);
    EXPECT_FALSE(dev_->broken);
}

INSTANTIATE_TEST_SUITE_P(
    Rings, HostileRingTest,
    testing::Values(
        HostileRing{"loop",
                    [](VirtqueueTest* t, uint16_t*) {
                        static_cast<HostileRingTest*>(t)->desc(DESC, 0, BUF, 8, VRING_DESC_F_NEXT, 1);
                        static_cast<HostileRingTest*>(t)->desc(DESC, 1, BUF, 8, VRING_DESC_F_NEXT, 0);
                    }},
        HostileRing{"past_memory",
                    [](VirtqueueTest* t, uint16_t*) {
                        static_cast<HostileRingTest*>(t)->desc(DESC, 0, RAM_SIZE - 8, 0x10000, 0);
                    }},
        // Nothing is there: the one page of the bounce buffer cannot hold it.
        HostileRing{
            "unmapped",
            [](VirtqueueTest* t, uint16_t*) { static_cast<HostileRingTest*>(t)->desc(DESC, 0, 0x7000000, 0x2000, 0); }},
        HostileRing{"zero_length",
                    [](VirtqueueTest* t, uint16_t*) { static_cast<HostileRingTest*>(t)->desc(DESC, 0, BUF, 0, 0); }},
        HostileRing{"next_out_of_range",
                    [](VirtqueueTest* t, uint16_t*) {
                        static_cast<HostileRingTest*>(t)->desc(DESC, 0, BUF, 8, VRING_DESC_F_NEXT, QSIZE);
                    }},
        HostileRing{"head_out_of_range", [](VirtqueueTest*, uint16_t* head) { *head = QSIZE; }},
        HostileRing{"read_after_write",
                    [](VirtqueueTest* t, uint16_t*) {
                        static_cast<HostileRingTest*>(t)->desc(DESC, 0, BUF, 8, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT,
                                                               1);
                        static_cast<HostileRingTest*>(t)->desc(DESC, 1, BUF, 8, 0);
                    }},
        HostileRing{"indirect_length_0",
                    [](VirtqueueTest* t, uint16_t*) {
                        static_cast<HostileRingTest*>(t)->desc(DESC, 0, 0x30000, 0, VRING_DESC_F_INDIRECT);
                    }},
        HostileRing{"indirect_length_24",
                    [](VirtqueueTest* t, uint16_t*) {
                        static_cast<HostileRingTest*>(t)->desc(DESC, 0, 0x30000, 24, VRING_DESC_F_INDIRECT);
                    }},
        HostileRing{"indirect_loop",
                    [](VirtqueueTest* t, uint16_t*) {
                        auto* h = static_cast<HostileRingTest*>(t);
                        h->desc(0x30000, 0, BUF, 8, VRING_DESC_F_NEXT, 1);
                        h->desc(0x30000, 1, BUF, 8, VRING_DESC_F_NEXT, 0);
                        h->desc(DESC, 0, 0x30000, 32, VRING_DESC_F_INDIRECT);
                    }},
        HostileRing{"indirect_table_past_memory",
                    [](VirtqueueTest* t, uint16_t*) {
                        static_cast<HostileRingTest*>(t)->desc(DESC, 0, RAM_SIZE - 16, 64, VRING_DESC_F_INDIRECT);
                    }},
        // A table in device memory reads as zeroes: a zero-sized buffer.
        HostileRing{"indirect_table_in_mmio",
                    [](VirtqueueTest* t, uint16_t*) {
                        static_cast<HostileRingTest*>(t)->desc(DESC, 0, MMIO_BASE, 64, VRING_DESC_F_INDIRECT);
                    }},
        HostileRing{"chain_needs_1025_segments",
                    [](VirtqueueTest* t, uint16_t*) {
                        auto* h = static_cast<HostileRingTest*>(t);
                        // An indirect table of 1024 descriptors, the last one reaching into device memory,
                        // whose mapping takes a second segment.
                        for (unsigned i = 0; i < 1023; i++) {
                            h->desc(0x40000, i, BUF + i, 1, VRING_DESC_F_NEXT, uint16_t(i + 1));
                        }
                        h->desc(0x40000, 1023, RAM_SIZE - 4, 8, 0);
                        h->desc(DESC, 0, 0x40000, 1024 * 16, VRING_DESC_F_INDIRECT);
                    }}),
    [](const testing::TestParamInfo<HostileRing>& info) { return std::string(info.param.what); });

TEST_F(VirtqueueTest, ChainOf1024OneByteBuffersPops) {
    make(false);
    setup_modern(V1 | (uint64_t(1) << VIRTIO_RING_F_INDIRECT_DESC));
    for (unsigned i = 0; i < 1024; i++) {
        desc(0x40000, i, BUF + i, 1, i < 1023 ? VRING_DESC_F_NEXT : 0, uint16_t(i + 1));
    }
    desc(DESC, 0, 0x40000, 1024 * 16, VRING_DESC_F_INDIRECT);
    offer(0);
    ASSERT_EQ(dev_->popped.size(), 1u);
    EXPECT_EQ(dev_->popped[0]->out_num, 1024u);
}

TEST_F(VirtqueueTest, DevicePathAndTransportReset) {
    make(false);
    sysbus_mmio_map(transport_, 0, 0x0a000200);
    EXPECT_EQ(zdev_get_dev_path(dev_), "virtio-mmio@000000000a000200");
    transport_->format_transport_address = false;
    EXPECT_EQ(zdev_get_dev_path(dev_), "");
    memory_region_del_subregion(system_address_space.root, &transport_->iomem);
    wr(0x014, 7);
    wr(0x024, 1);
    wr(0x038, 16);
    device_cold_reset(transport_);
    EXPECT_EQ(transport_->host_features_sel, 0u);
    EXPECT_EQ(transport_->guest_features_sel, 0u);
    EXPECT_EQ(transport_->vqs[0].num, 0u);
}

TEST_F(VirtqueueTest, KickOnQueueWithoutHandlerIsIgnored) {
    make(false);
    setup_modern(V1, 1);
    wr(0x050, 1);
    wr(0x050, 1024);
    EXPECT_FALSE(dev_->broken);
}

TEST_F(VirtqueueTest, LegacyPlacementAndRingResize) {
    make(true);
    EXPECT_EQ(rd(0x004), 1u);
    wr(0x028, 4096);
    EXPECT_EQ(transport_->guest_page_shift, 12u);
    wr(0x030, 0);
    wr(0x038, QSIZE);
    wr(0x03c, 4096);
    wr(0x040, 5);
    EXPECT_EQ(rd(0x040), 5u);
    EXPECT_EQ(virtio_queue_get_desc_addr(dev_, 0), 0x5000u);
    EXPECT_EQ(virtio_queue_get_avail_addr(dev_, 0), 0x5000u + 16 * QSIZE);
    EXPECT_EQ(virtio_queue_get_used_addr(dev_, 0), 0x6000u);
    // Growing the ring after set-up re-places it and rebuilds the caches.
    wr(0x038, 64);
    EXPECT_EQ(virtio_queue_get_avail_addr(dev_, 0), 0x5000u + 16 * 64);
    wr(0x070, 7);
    // A driver that offers its 40th head: the ring entry lies beyond the old caches.
    ram_.put<uint16_t>(0x5000 + 16 * 64 + 2, 40);
    ram_.put<uint16_t>(0x5000 + 16 * 64 + 4 + 2 * 39, 39);
    dev_->vq->last_avail_idx = dev_->vq->shadow_avail_idx = 39;
    ram_.put<uint64_t>(0x5000 + 16 * 39, BUF);
    ram_.put<uint32_t>(0x5000 + 16 * 39 + 8, 4);
    wr(0x050, 0);
    ASSERT_EQ(dev_->popped.size(), 1u);
    EXPECT_EQ(dev_->popped[0]->index, 39u);
    EXPECT_FALSE(dev_->broken);
    // Legacy errors change nothing.
    wr(0x024, 1);
    const uint64_t before = dev_->guest_features;
    wr(0x020, 0xffffffff);
    EXPECT_EQ(dev_->guest_features, before);
    wr(0x044, 1);
    EXPECT_EQ(rd(0x044), 0u);
    // PFN 0 resets the device.
    wr(0x040, 0);
    EXPECT_EQ(rd(0x070), 0u);
    EXPECT_EQ(virtio_queue_get_desc_addr(dev_, 0), 0u);
}

TEST_F(VirtqueueTest, ModernRingResizedWhileReadyRebuildsItsCaches) {
    make(false);
    setup_modern(V1);
    // The driver grows the ready ring in place; its rings now reach past what the old caches cover.
    wr(0x038, 64);
    ram_.put<uint16_t>(AVAIL + 2, 40);
    ram_.put<uint16_t>(AVAIL + 4 + 2 * 39, 39);
    dev_->vq->last_avail_idx = dev_->vq->shadow_avail_idx = 39;
    desc(DESC, 39, BUF, 4, 0);
    wr(0x050, 0);
    ASSERT_EQ(dev_->popped.size(), 1u);
    EXPECT_EQ(dev_->popped[0]->index, 39u);
    EXPECT_FALSE(dev_->broken);
}

// A driver can break the device once a register write, a reset between breakings: each kind of error is printed
// once in the device's life, and logged as a guest error after that.
TEST_F(VirtqueueTest, EachKindOfErrorIsPrintedOnce) {
    make(false);
    setup_modern(V1);
    const auto restart = [this] {
        wr(0x070, 0);
        ram_.put<uint16_t>(AVAIL + 2, 0);
        ram_.put<uint16_t>(USED + 2, 0);
        setup_modern(V1);
    };
    LogCapture log(LOGMASK_GUEST_ERRORS);
    testing::internal::CaptureStderr();
    for (unsigned i = 0; i < 50; i++) {
        wr(0x044, 0);
        wr(0x080, uint32_t(RAM_SIZE - 16));  // A descriptor table across the end of RAM.
        wr(0x044, 1);
        EXPECT_TRUE(dev_->broken);
        restart();
        desc(DESC, 0, BUF, 0, 0);  // A buffer of no bytes.
        offer(0);
        EXPECT_TRUE(dev_->broken);
        restart();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "Cannot map desc\nvirtio: zero sized buffers are not allowed\n");
    const std::string logged = log.take();
    const auto count = [&](const std::string& line) {
        size_t n = 0;
        for (size_t at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1)) {
            n++;
        }
        return n;
    };
    EXPECT_EQ(count(dev_->name + ": Cannot map desc\n"), 49u);
    EXPECT_EQ(count(dev_->name + ": virtio: zero sized buffers are not allowed\n"), 49u);
    // The device works after its reset.
    desc(DESC, 0, BUF, 8, 0);
    offer(0);
    EXPECT_EQ(dev_->popped.size(), 1u);
    EXPECT_FALSE(dev_->broken);
}

TEST_F(VirtqueueTest, AnErrorFoundOutsideTheMainLoopRaisesItsInterruptFromTheMainLoop) {
    make(false);
    setup_modern(V1);
    // Raising a line takes the big lock, which the thread of an I/O thread's queue does not hold: the main loop,
    // whose threads hold it, raises the interrupt.
    static std::atomic<int> raised_without_big_lock = 0;
    zova_free_irq(irq_);
    irq_ = zova_allocate_irq({[this](int, int level) {
                                 irq_level_ = level;
                                 if (!zova_mutex_iothread_locked()) {
                                     raised_without_big_lock++;
                                 }
                             }},
                             0);
    sysbus_connect_irq(transport_, 0, irq_);
    testing::internal::CaptureStderr();
    std::thread([this] { virtio_error(dev_, "an error of a queue in an I/O thread"); }).join();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dev_->broken);
    EXPECT_TRUE(rd(0x070) & VIRTIO_CONFIG_S_NEEDS_RESET);
    EXPECT_EQ(irq_level_, 0);
    run_until([this] { return irq_level_ == 1; });
    EXPECT_EQ(raised_without_big_lock, 0);
    EXPECT_EQ(rd(0x060), 3u);

    // An error whose device is reset before the main loop runs raises nothing.
    wr(0x064, 3);
    wr(0x070, 0);
    setup_modern(V1);
    irq_level_ = 0;
    testing::internal::CaptureStderr();
    std::thread([this] { virtio_error(dev_, "an error of a queue in an I/O thread"); }).join();
    testing::internal::GetCapturedStderr();
    wr(0x070, 0);
    for (int i = 0; i < 4; i++) {
        main_loop_wait(true);
    }
    EXPECT_EQ(irq_level_, 0);
    EXPECT_EQ(raised_without_big_lock, 0);
}

TEST_F(VirtqueueTest, AQueueServedOutsideTheMainLoopReachesNothingOutsideRam) {
    // What is not RAM is reached under the big lock, for which an I/O thread would wait while the main loop, which
    // holds that lock, waits for the thread: there a ring or a buffer outside RAM breaks the device, and nothing of
    // it is reached. The main loop still reaches them.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a buffer to read in a device's registers", [this] { desc(DESC, 0, MMIO_BASE, 8, 0); }},
        {"a buffer to write in a device's registers",
         [this] {
             desc(DESC, 0, BUF, 8, VRING_DESC_F_NEXT, 1);
             desc(DESC, 1, MMIO_BASE, 8, VRING_DESC_F_WRITE);
         }},
        {"the available ring in a device's registers",
         [this] {
             desc(DESC, 0, BUF, 8, 0);
             wr(0x044, 0);
             wr(0x090, uint32_t(MMIO_BASE));
             wr(0x044, 1);
         }},
    };
    make(false);
    for (const auto& [what, build] : cases) {
        setup_modern(V1);
        build();
        offer(0, false);
        VirtQueueElement* elem = nullptr;
        testing::internal::CaptureStderr();
        {
            BigUnlockGuard unlocked;
            std::thread([&] {
                RcuThreadGuard rcu;
                elem = virtqueue_pop(dev_->vq, sizeof(VirtQueueElement));
            }).join();
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(elem, nullptr) << what;
        EXPECT_TRUE(dev_->broken) << what;
        EXPECT_TRUE(rd(0x070) & VIRTIO_CONFIG_S_NEEDS_RESET) << what;
        if (elem) {
            virtqueue_detach_element(dev_->vq, elem, 0);
            virtqueue_element_free(elem);
        }
        wr(0x070, 0);
        ram_.put<uint16_t>(AVAIL + 2, 0);
        ram_.put<uint16_t>(USED + 2, 0);
    }
    // From the main loop the same buffer is reached as before.
    setup_modern(V1);
    desc(DESC, 0, MMIO_BASE, 8, 0);
    offer(0);
    ASSERT_EQ(dev_->popped.size(), 1u);
    EXPECT_FALSE(dev_->broken);
    // Its mapping holds the process's one bounce buffer until it is given back.
    virtqueue_detach_element(dev_->vq, dev_->popped.back(), 0);
    virtqueue_element_free(dev_->popped.back());
    dev_->popped.clear();
}

TEST_F(VirtqueueTest, LegacyFeatureWriteStartsOnKick) {
    make(true);
    wr(0x020, 0);
    EXPECT_TRUE(dev_->start_on_kick);
    wr(0x038, QSIZE);
    wr(0x040, 0x10);
    wr(0x050, 0);
    EXPECT_TRUE(dev_->started);
    EXPECT_FALSE(dev_->start_on_kick);
}

TEST_F(VirtqueueTest, FeaturesAfterFeaturesOkAreRefused) {
    make(false);
    setup_modern(V1);
    const uint64_t before = dev_->guest_features;
    EXPECT_EQ(virtio_set_features(dev_, 0), -EINVAL);
    EXPECT_EQ(dev_->guest_features, before);
}

TEST_F(VirtqueueTest, EventIndexSuppressesInterrupts) {
    make(false);
    setup_modern(V1 | (uint64_t(1) << VIRTIO_RING_F_EVENT_IDX));
    VirtQueue* vq = dev_->vq;
    const hwaddr used_event = AVAIL + 4 + 2 * QSIZE;
    EXPECT_TRUE(virtio_should_notify(dev_, vq));  // Nothing signalled yet.
    ram_.put<uint16_t>(used_event, 3);
    for (unsigned i = 0; i < 5; i++) {
        desc(DESC, i, BUF, 4, 0);
        offer(uint16_t(i));
    }
    ASSERT_EQ(dev_->popped.size(), 5u);
    // The device asked to be told of heads from index 5 on.
    EXPECT_EQ(ram_.get<uint16_t>(USED + 4 + 8 * QSIZE), 5u);
    for (unsigned i = 0; i < 5; i++) {
        virtqueue_push(vq, dev_->popped[i], 0);
        EXPECT_EQ(virtio_should_notify(dev_, vq), i == 3) << i;
    }
    // Nothing was published since the last decision.
    ram_.put<uint16_t>(used_event, 4);
    EXPECT_FALSE(virtio_should_notify(dev_, vq));
}

TEST_F(VirtqueueTest, TheElementQueryRefusesHeadsAndTablesTheRingDoesNotHold) {
    make(false);
    setup_modern(V1);
    const std::string path = object_get_canonical_path(dev_);
    auto query = [&](uint16_t head) {
        ram_.put<uint16_t>(AVAIL + 2, 1);
        ram_.put<uint16_t>(AVAIL + 4, head);
        LocalError err;
        VirtioQueueElement element = zmp_x_query_virtio_queue_element(path, 0, 0, err.out());
        return err ? std::string(err.message()) : "index " + std::to_string(element.index);
    };
    desc(DESC, 0, BUF, 4, 0);
    EXPECT_EQ(query(0), "index 0");
    EXPECT_EQ(query(QSIZE), "Guest says index 8 is available");
    EXPECT_EQ(query(0xffff), "Guest says index 65535 is available");
    for (uint32_t length : {0u, 24u}) {
        desc(DESC, 1, BUF + 0x100, length, VRING_DESC_F_INDIRECT);
        EXPECT_EQ(query(1), "Invalid size for indirect buffer table") << length;
    }
    EXPECT_FALSE(dev_->broken);
}

TEST_F(VirtqueueTest, QueriesOfAStartedVhostDeviceWithoutItsHookAskNothingOfTheBackEnd) {
    make(false);
    setup_modern(V1);
    const std::string path = object_get_canonical_path(dev_);
    dev_->vhost_started = true;
    LocalError err;
    EXPECT_FALSE(zmp_x_query_virtio_status(path, err.out()).vhost_dev.has_value());
    EXPECT_FALSE(err);
    // With vhost running the ring's indices belong to the back end, which is not asked for them.
    const VirtQueueStatus queue = zmp_x_query_virtio_queue_status(path, 0, err.out());
    EXPECT_FALSE(err);
    EXPECT_EQ(queue.vring_num, QSIZE);
    EXPECT_FALSE(queue.last_avail_idx.has_value());
    zmp_x_query_virtio_vhost_queue_status(path, 0, err.out());
    EXPECT_STREQ(err.message(), "Invalid vhost virtqueue number 0");
    dev_->vhost_started = false;
}

TEST_F(VirtqueueTest, QueueLimitsFailCleanly) {
    make(false);
    EXPECT_EQ(virtio_add_queue(dev_, 1025, nullptr), nullptr);
    for (int i = 2; i < int(VIRTIO_QUEUE_MAX); i++) {
        ASSERT_NE(virtio_add_queue(dev_, 4, nullptr), nullptr);
    }
    EXPECT_EQ(virtio_add_queue(dev_, 4, nullptr), nullptr);
    virtio_queue_set_num(dev_, 0, 1025);
    EXPECT_EQ(virtio_queue_get_num(dev_, 0), int(QSIZE));
    virtio_queue_set_num(dev_, 0, 0);
    EXPECT_EQ(virtio_queue_get_num(dev_, 0), int(QSIZE));
}

TEST_F(VirtqueueTest, SavedStateRestoresQueuesAndCountsRequestsInFlight) {
    make(false);
    setup_modern(V1);
    desc(DESC, 0, BUF, 4, 0);
    desc(DESC, 1, BUF + 8, 4, 0);
    offer(0);
    offer(1);
    ASSERT_EQ(dev_->popped.size(), 2u);
    virtqueue_push(dev_->vq, dev_->popped[0], 0);
    auto bytes = saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, &test_vmstate, dev_), 0); });
    bytes.push_back(0);  // What follows the section in a whole stream ends the search for subsections.
    device_cold_reset(transport_);
    EXPECT_EQ(virtio_queue_get_desc_addr(dev_, 0), 0u);
    EXPECT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, &test_vmstate, dev_, 1); }), 0);
    EXPECT_EQ(virtio_queue_get_desc_addr(dev_, 0), DESC);
    EXPECT_EQ(virtio_queue_get_used_addr(dev_, 0), USED);
    EXPECT_EQ(dev_->vq->last_avail_idx, 2u);
    EXPECT_EQ(dev_->vq->used_idx, 1u);
    EXPECT_EQ(dev_->vq->inuse, 1u);
    EXPECT_EQ(rd(0x044), 1u);
    EXPECT_TRUE(virtio_vdev_has_feature(dev_, VIRTIO_F_VERSION_1));
    // The request in flight completes after the load.
    offer(1, false);
    virtqueue_push(dev_->vq, dev_->popped[1], 0);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 2u);
    EXPECT_FALSE(dev_->broken);
}

/// Offsets in the stream of a device with an 8-byte configuration on a version 2 transport: 12 bytes of
/// transport configuration, status, isr, queue_sel, features, the configuration length.
constexpr size_t CONFIG_LEN_AT = 12 + 1 + 1 + 2 + 4;
constexpr size_t QUEUE_COUNT_AT = CONFIG_LEN_AT + 4 + 8;

void put_be32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (unsigned i = 0; i < 4; i++) {
        bytes[at + i] = uint8_t(value >> (24 - 8 * i));
    }
}

TEST_F(VirtqueueTest, BadStreamsAreRefused) {
    make(false);
    setup_modern(V1);
    auto good = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &test_vmstate, dev_); });
    good.push_back(0);
    auto load = [&](std::vector<uint8_t> bytes) {
        return load_bytes(std::move(bytes), [&](ZOVAFile* f) { return vmstate_load_state(f, &test_vmstate, dev_, 1); });
    };
    auto too_many_queues = good;
    put_be32(too_many_queues, QUEUE_COUNT_AT, 1025);
    EXPECT_NE(load(too_many_queues), 0);
    auto huge_ring = good;
    put_be32(huge_ring, QUEUE_COUNT_AT + 4, 2000);  // Ring size of queue 0.
    EXPECT_NE(load(huge_ring), 0);
    auto negative_config = good;
    // A length, not a negative number: the device's 8 bytes are read and the rest is skipped.
    put_be32(negative_config, CONFIG_LEN_AT, 0xfffffff0);
    load(negative_config);
    EXPECT_EQ(dev_->config.size(), 8u);
    auto bad_selector = good;
    put_be32(bad_selector, 4, 7);  // guest_features_sel.
    EXPECT_NE(load(bad_selector), 0);
    EXPECT_EQ(load(good), 0);
}

struct SavedSegment {
    bool in;
    uint64_t addr;
    uint64_t len;
};

/// The record of an element with these segments, as a device holding it saves it.
std::vector<uint8_t> saved_element(VirtIODevice* vdev, std::initializer_list<SavedSegment> segments) {
    unsigned in_num = 0, out_num = 0;
    for (const SavedSegment& s : segments) {
        ++(s.in ? in_num : out_num);
    }
    VirtQueueElement* elem = virtqueue_alloc_element(sizeof(VirtQueueElement), out_num, in_num);
    in_num = out_num = 0;
    for (const SavedSegment& s : segments) {
        const unsigned i = s.in ? in_num++ : out_num++;
        (s.in ? elem->in_addr : elem->out_addr)[i] = s.addr;
        (s.in ? elem->in_segments : elem->out_segments)[i].iov_len = s.len;
    }
    elem->desc_count = 1;
    auto bytes = saved_bytes([&](ZOVAFile* f) { zova_put_virtqueue_element(vdev, f, elem); });
    virtqueue_element_free(elem);
    return bytes;
}

/// True when the one bounce buffer, which a mapping of memory other than RAM takes, is free.
bool bounce_buffer_free() {
    const std::span<uint8_t> host = system_memory_map(MMIO_BASE, 4, false);
    if (!host.data()) {
        return false;
    }
    system_memory_unmap(host.data(), false, 0);
    return true;
}

TEST_F(VirtqueueTest, ASavedElementWhoseMemoryDoesNotMapFailsTheLoadAndHoldsNothing) {
    make(false);
    setup_modern(V1);
    const auto load = [&](std::vector<uint8_t> bytes, VirtQueueElement** elem) {
        return load_bytes(std::move(bytes), [&](ZOVAFile* f) {
            *elem = zova_get_virtqueue_element(dev_, f, sizeof(VirtQueueElement));
            return 0;
        });
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> record;
        const char* message;
    };
    const Case cases[] = {
        // The second mapping of memory that is not RAM finds the bounce buffer taken by the first.
        {"two buffers outside RAM", saved_element(dev_, {{false, MMIO_BASE, 4}, {false, MMIO_BASE + 0x100, 4}}),
         "virtio: error trying to map MMIO memory"},
        {"a device-writable buffer outside RAM, then a readable one",
         saved_element(dev_, {{true, MMIO_BASE, 4}, {false, MMIO_BASE + 0x100, 4}}),
         "virtio: error trying to map MMIO memory"},
        {"a buffer across the end of RAM after one inside it",
         saved_element(dev_, {{true, BUF, 16}, {true, RAM_SIZE - 4, 16}}), "virtio: unexpected memory split"},
        {"a buffer of no bytes", saved_element(dev_, {{false, BUF, 0}}), "virtio: error trying to map MMIO memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        VirtQueueElement* elem = nullptr;
        EXPECT_EQ(load(c.record, &elem), -EINVAL);
        EXPECT_EQ(elem, nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
        EXPECT_TRUE(bounce_buffer_free());
    }
    // A whole element maps at its saved places, the bounce buffer among them.
    VirtQueueElement* elem = nullptr;
    ram_.put<uint32_t>(BUF, 0x11223344);
    ASSERT_EQ(load(saved_element(dev_, {{false, BUF, 4}, {true, MMIO_BASE, 4}}), &elem), 0);
    ASSERT_NE(elem, nullptr);
    ASSERT_EQ(elem->out_num, 1u);
    uint32_t word = 0;
    std::memcpy(&word, elem->out_segments[0].iov_base, sizeof(word));
    EXPECT_EQ(word, 0x11223344u);
    EXPECT_FALSE(bounce_buffer_free());
    for (unsigned i = 0; i < elem->in_num; i++) {
        virtqueue_unmap_segment(dev_, elem, true, i);
    }
    virtqueue_unmap_segment(dev_, elem, false, 0);
    virtqueue_element_free(elem);
    EXPECT_TRUE(bounce_buffer_free());
}

TEST_F(VirtqueueTest, GuestNotifiersCarryInterrupts) {
    make(false);
    setup_modern(V1);
    auto* k = VIRTIO_BUS_GET_CLASS(&transport_->bus);
    ASSERT_EQ(k->set_guest_notifiers(transport_, 2, true), 0);
    virtio_notify_irqfd(dev_, dev_->vq);
    EXPECT_EQ(rd(0x060), 1u);
    EXPECT_EQ(irq_level_, 0);  // The main loop has not read the notifier yet.
    // Closing reads it once more, so the signal is not lost.
    ASSERT_EQ(k->set_guest_notifiers(transport_, 2, false), 0);
    EXPECT_EQ(irq_level_, 1);
}

TEST_F(VirtqueueTest, HostNotifierTakesTheKickUntilRead) {
    make(false);
    setup_modern(V1);
    VirtioBus* bus = virtio_mmio_bus(transport_);
    // Under TCG the transport offers no event notifiers of its own.
    EXPECT_EQ(virtio_bus_start_ioeventfd(bus), -ENOSYS);
    EXPECT_FALSE(bus->ioeventfd_started);
    ASSERT_EQ(virtio_bus_set_host_notifier(bus, 0, true), 0);
    EXPECT_TRUE(dev_->vq->host_notifier_active);
    // Set up signalled: the first read runs the handler on whatever is in the ring.
    EXPECT_TRUE(event_notifier_drain(&dev_->vq->host_notifier));
    desc(DESC, 0, BUF, 4, 0);
    offer(0);
    EXPECT_TRUE(dev_->popped.empty());
    virtio_queue_host_notifier_read(&dev_->vq->host_notifier);
    EXPECT_EQ(dev_->popped.size(), 1u);
    ASSERT_EQ(virtio_bus_set_host_notifier(bus, 0, false), 0);
    virtio_bus_cleanup_host_notifier(bus, 0);
    EXPECT_FALSE(dev_->vq->host_notifier_active);
    // Grabs nest; the last release hands the notifiers back.
    ASSERT_EQ(virtio_bus_grab_ioeventfd(bus), 0);
    ASSERT_EQ(virtio_bus_grab_ioeventfd(bus), 0);
    virtio_bus_release_ioeventfd(bus);
    EXPECT_EQ(bus->ioeventfd_grabbed, 1);
    virtio_bus_release_ioeventfd(bus);
    EXPECT_EQ(bus->ioeventfd_grabbed, 0);
    EXPECT_EQ(virtio_bus_get_vdev_id(bus), 4u);
    EXPECT_EQ(virtio_bus_get_vdev_config_len(bus), 8u);
}

class VirtioRngTest : public VirtqueueTest {
protected:
    void SetUp() override {
        if (!zova_get_aio_context()) {
            main_loop_setup(&error_abort);
        }
        runstate_set(RUN_STATE_RUNNING);
    }
    void TearDown() override {
        runstate_set(RUN_STATE_RESTORE_VM);
        runstate_set(RUN_STATE_PRELAUNCH);
    }
    Device* make_rng(uint64_t max_bytes, uint32_t period, Error** errp) {
        make(false, false);
        Device* rng = zdev_new("virtio-rng-device");
        zdev_prop_set_uint64(rng, "max-bytes", max_bytes);
        zdev_prop_set_uint32(rng, "period", period);
        if (!zdev_realize_and_unref(rng, virtio_mmio_bus(transport_), errp)) {
            return nullptr;
        }
        device_cold_reset(transport_);
        return rng;
    }
};

TEST_F(VirtioRngTest, FillsBuffersWithinTheQuota) {
    ASSERT_NE(make_rng(16, 1000, &error_abort), nullptr);
    EXPECT_EQ(rd(0x008), 4u);
    setup_modern(V1);
    desc(DESC, 0, BUF, 64, VRING_DESC_F_WRITE);
    offer(0);
    while (aio_poll(zova_get_aio_context(), false)) {
    }
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
    EXPECT_EQ(ram_.get<uint32_t>(USED + 8), 16u);  // The quota of the period, not the whole buffer.
    EXPECT_EQ(rd(0x060), 1u);
    // The quota is spent: the next buffer waits for the next period.
    desc(DESC, 1, BUF + 64, 64, VRING_DESC_F_WRITE);
    offer(1);
    while (aio_poll(zova_get_aio_context(), false)) {
    }
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
}

TEST_F(VirtioRngTest, RefusesBadSettings) {
    Error* err = nullptr;
    EXPECT_EQ(make_rng(16, 0, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "'period' parameter expects a positive integer");
    error_destroy(err);
    err = nullptr;
    object_unparent(transport_);
    transport_ = nullptr;
    EXPECT_EQ(make_rng(uint64_t(1) << 63, 1000, &err), nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "'max-bytes' parameter must be non-negative, and less than 2^63");
    error_destroy(err);
}

TEST(VirtioConfigSize, LargestEndAmongOfferedFeatures) {
    constexpr VirtIOFeature sizes[] = {{uint64_t(1) << 5, 12}, {uint64_t(1) << 6, 20}, {0, 0}};
    const VirtIOConfigSizeParams params{.min_size = 8, .max_size = 32, .feature_sizes = sizes};
    EXPECT_EQ(virtio_get_config_size(&params, 0), 8u);
    EXPECT_EQ(virtio_get_config_size(&params, uint64_t(1) << 5), 12u);
    EXPECT_EQ(virtio_get_config_size(&params, (uint64_t(1) << 5) | (uint64_t(1) << 6)), 20u);
}

constexpr uint64_t PACKED = V1 | (uint64_t(1) << VIRTIO_F_RING_PACKED) | (uint64_t(1) << VIRTIO_RING_F_INDIRECT_DESC);
constexpr uint16_t AVAIL_BIT = 0x80, USED_BIT = 0x8000;

class PackedTest : public VirtqueueTest {
protected:
    void SetUp() override {
        make(false, true, true);
        setup_modern(PACKED);
        ASSERT_TRUE(virtio_vdev_has_feature(dev_, VIRTIO_F_RING_PACKED));
        dev_->pop_on_kick = false;
    }
    /// Writes a descriptor as available for the driver's wrap counter.
    void pdesc(uint64_t table, unsigned i, uint64_t addr, uint32_t len, uint16_t id, uint16_t flags, bool wrap = true) {
        ram_.put(table + 16 * i, addr);
        ram_.put(table + 16 * i + 8, len);
        ram_.put(table + 16 * i + 12, id);
        ram_.put<uint16_t>(table + 16 * i + 14, flags | (wrap ? AVAIL_BIT : USED_BIT));
    }
    VirtQueueElement* pop() {
        VirtQueueElement* e = virtqueue_pop(dev_->vq, sizeof(VirtQueueElement));
        if (e) {
            dev_->popped.push_back(e);
        }
        return e;
    }
};

TEST_F(PackedTest, ChainsTablesAndWrapping) {
    VirtQueue* vq = dev_->vq;
    pdesc(DESC, 0, BUF, 4, 7, VRING_DESC_F_NEXT);
    pdesc(DESC, 1, BUF + 4, 4, 0, VRING_DESC_F_NEXT);
    pdesc(DESC, 2, BUF + 0x100, 16, 0, VRING_DESC_F_WRITE);
    // An indirect table of four entries without next flags: all are taken, and it counts as one slot.
    constexpr uint64_t TABLE = 0x30000;
    for (unsigned i = 0; i < 4; i++) {
        desc(TABLE, i, BUF + 0x200 + 8 * i, 8, 0);
    }
    pdesc(DESC, 3, TABLE, 64, 9, VRING_DESC_F_INDIRECT);
    unsigned in = 0, out = 0;
    virtqueue_get_avail_bytes(vq, &in, &out, UINT32_MAX, UINT32_MAX);
    EXPECT_EQ(in, 16u);
    EXPECT_EQ(out, 8u + 32u);
    VirtQueueElement* a = pop();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->index, 7u);
    EXPECT_EQ(a->desc_count, 3u);
    EXPECT_EQ(a->out_num, 2u);
    EXPECT_EQ(a->in_num, 1u);
    EXPECT_EQ(vq->inuse, 3u);
    VirtQueueElement* b = pop();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->index, 9u);
    EXPECT_EQ(b->desc_count, 1u);
    EXPECT_EQ(b->out_num, 4u);
    EXPECT_EQ(vq->last_avail_idx, 4u);
    EXPECT_EQ(pop(), nullptr);
    // Two elements of 3 and 1 descriptors: the second used descriptor lands at position 3.
    virtqueue_fill(vq, a, 5, 0);
    virtqueue_fill(vq, b, 0, 1);
    virtqueue_flush(vq, 2);
    EXPECT_EQ(ram_.get<uint16_t>(DESC + 12), 7u);
    EXPECT_EQ(ram_.get<uint32_t>(DESC + 8), 5u);
    EXPECT_EQ(ram_.get<uint16_t>(DESC + 14), AVAIL_BIT | USED_BIT);
    EXPECT_EQ(ram_.get<uint16_t>(DESC + 16 * 3 + 12), 9u);
    EXPECT_EQ(vq->used_idx, 4u);
    EXPECT_EQ(vq->inuse, 0u);
    // Four more single buffers run past the end of the ring of 8: the driver's wrap counter flips.
    for (unsigned i = 4; i < 8; i++) {
        pdesc(DESC, i, BUF, 4, uint16_t(i), 0);
    }
    pdesc(DESC, 0, BUF, 4, 100, 0, false);
    for (unsigned i = 0; i < 5; i++) {
        ASSERT_NE(pop(), nullptr) << i;
    }
    EXPECT_EQ(vq->last_avail_idx, 1u);
    EXPECT_FALSE(vq->last_avail_wrap_counter);
    EXPECT_EQ(dev_->popped.back()->index, 100u);
    for (unsigned i = 0; i < 5; i++) {
        virtqueue_fill(vq, dev_->popped[2 + i], 0, i);
    }
    virtqueue_flush(vq, 5);
    EXPECT_EQ(ram_.get<uint16_t>(DESC + 14), 0u);  // Written with the inverted wrap counter.
    EXPECT_EQ(ram_.get<uint16_t>(DESC + 16 * 7 + 14), AVAIL_BIT | USED_BIT);
    EXPECT_FALSE(vq->used_wrap_counter);
    EXPECT_EQ(vq->used_idx, 1u);
    // Unpop across the start of the ring steps the wrap counter back too.
    EXPECT_TRUE(virtqueue_rewind(vq, 0));
    vq->inuse = 2;
    EXPECT_TRUE(virtqueue_rewind(vq, 2));
    EXPECT_EQ(vq->last_avail_idx, 7u);
    EXPECT_TRUE(vq->last_avail_wrap_counter);
    EXPECT_FALSE(dev_->broken);
}

TEST_F(PackedTest, ARingLargerThanItsDefaultReturnsEveryElementOfABatch) {
    // The driver may set any size up to 1024: the batch of used elements must hold a whole ring.
    wr(0x038, 16);
    for (unsigned i = 0; i < 9; i++) {
        pdesc(DESC, i, BUF + 8 * i, 8, uint16_t(20 + i), 0);
    }
    std::vector<VirtQueueElement*> elements;
    for (unsigned i = 0; i < 9; i++) {
        elements.push_back(pop());
        ASSERT_NE(elements.back(), nullptr);
        virtqueue_fill(dev_->vq, elements.back(), 1, i);
    }
    virtqueue_flush(dev_->vq, 9);
    EXPECT_EQ(ram_.get<uint16_t>(DESC + 16 * 8 + 12), 28u);
    EXPECT_EQ(ram_.get<uint16_t>(DESC + 16 * 8 + 14), AVAIL_BIT | USED_BIT);
    EXPECT_EQ(dev_->vq->used_idx, 9u);
    EXPECT_EQ(dev_->vq->inuse, 0u);
}

TEST_F(PackedTest, ChainsEndedWhileTheDeviceHasNoBusMasteringGiveBackEveryDescriptor) {
    // A chain of three descriptors and one of two, ended while the device is disabled, as it is once the driver
    // takes bus mastering away: nothing is written to the ring, but the slots are no longer the device's, so that
    // once bus mastering is back the ring's eight slots take chains again.
    VirtQueue* vq = dev_->vq;
    pdesc(DESC, 0, BUF, 4, 1, VRING_DESC_F_NEXT);
    pdesc(DESC, 1, BUF + 4, 4, 0, VRING_DESC_F_NEXT);
    pdesc(DESC, 2, BUF + 0x100, 16, 0, VRING_DESC_F_WRITE);
    pdesc(DESC, 3, BUF, 4, 2, VRING_DESC_F_NEXT);
    pdesc(DESC, 4, BUF + 0x100, 16, 0, VRING_DESC_F_WRITE);
    VirtQueueElement* a = pop();
    VirtQueueElement* b = pop();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(vq->inuse, 5u);
    dev_->disabled = true;
    virtqueue_push(vq, a, 16);
    virtqueue_fill(vq, b, 16, 0);
    virtqueue_flush(vq, 1);
    EXPECT_EQ(vq->inuse, 0u);
    EXPECT_EQ(ram_.get<uint16_t>(DESC + 14), VRING_DESC_F_NEXT | AVAIL_BIT);  // Not marked used.
    dev_->disabled = false;
    for (unsigned i = 5; i < QSIZE; i++) {
        pdesc(DESC, i, BUF, 4, uint16_t(i), 0);
    }
    for (unsigned i = 0; i < 5; i++) {
        pdesc(DESC, i, BUF, 4, uint16_t(10 + i), 0, false);
    }
    for (unsigned i = 0; i < QSIZE; i++) {
        ASSERT_NE(pop(), nullptr) << i;
    }
    EXPECT_EQ(vq->inuse, QSIZE);
    EXPECT_FALSE(dev_->broken);
}

TEST_F(PackedTest, DriverEventFlagsDecideInterrupts) {
    VirtQueue* vq = dev_->vq;
    ram_.put<uint16_t>(AVAIL + 2, 1);  // Disabled.
    EXPECT_FALSE(virtio_should_notify(dev_, vq));
    ram_.put<uint16_t>(AVAIL + 2, 0);  // Always.
    EXPECT_TRUE(virtio_should_notify(dev_, vq));
    virtio_queue_set_notification(vq, false);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
}

TEST_F(PackedTest, HostileRingsBreakTheDeviceAndEndTheLoops) {
    // Every descriptor says that the chain goes on.
    for (unsigned i = 0; i < QSIZE; i++) {
        pdesc(DESC, i, BUF, 4, 0, VRING_DESC_F_NEXT);
    }
    EXPECT_EQ(virtqueue_drop_all(dev_->vq), 0u);
    EXPECT_TRUE(dev_->broken);
    EXPECT_TRUE(virtio_queue_empty(dev_->vq));  // A "while not empty" loop ends.
    EXPECT_EQ(pop(), nullptr);
    wr(0x070, 0);
    setup_modern(PACKED);
    EXPECT_FALSE(dev_->broken);
    EXPECT_EQ(pop(), nullptr);  // The same ring, popped: a looped chain.
    EXPECT_TRUE(dev_->broken);
    wr(0x070, 0);
    setup_modern(PACKED);
    pdesc(DESC, 0, 0x30000, 0, 0, VRING_DESC_F_INDIRECT);
    EXPECT_FALSE(virtqueue_avail_bytes(dev_->vq, 1, 0));
    EXPECT_TRUE(dev_->broken);
    wr(0x070, 0);
    setup_modern(PACKED);
    pdesc(DESC, 0, 0x30000, 0, 0, VRING_DESC_F_INDIRECT);
    EXPECT_EQ(pop(), nullptr);
    EXPECT_TRUE(dev_->broken);
}

TEST_F(PackedTest, DropAllReturnsChainsAndKeepsNotificationsOff) {
    pdesc(DESC, 0, BUF, 4, 3, VRING_DESC_F_NEXT);
    pdesc(DESC, 1, BUF, 4, 0, 0);
    pdesc(DESC, 2, BUF, 4, 4, 0);
    EXPECT_EQ(virtqueue_drop_all(dev_->vq), 2u);
    EXPECT_EQ(dev_->vq->inuse, 0u);
    EXPECT_EQ(dev_->vq->used_idx, 3u);
    EXPECT_EQ(ram_.get<uint16_t>(DESC + 12), 3u);
    EXPECT_EQ(ram_.get<uint16_t>(DESC + 16 * 2 + 12), 4u);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
    EXPECT_FALSE(dev_->broken);
}

// ---- What a count of the offered bytes reads ----

/// An indirect table of 16 MiB in device memory whose every entry is a readable byte at BUF chained to entry 1,
/// counting the reads of it: the cost of a walk that only the table's length would end.
class LongTable {
public:
    static constexpr uint64_t BASE = 0x1000000, SIZE = 0x1000000;

    LongTable() {
        memory_region_init_with_ops(&region_, nullptr, &ops_, this, "virtio-test-long-table", SIZE);
        memory_region_attach_subregion(system_address_space.root, BASE, &region_);
    }
    ~LongTable() {
        memory_region_del_subregion(system_address_space.root, &region_);
        rcu_drain_callbacks();
        object_unparent(&region_);
    }
    uint64_t reads = 0;

private:
    static uint64_t read(void* opaque, hwaddr offset, unsigned size) {
        static_cast<LongTable*>(opaque)->reads++;
        const uint64_t entry[2] = {BUF, 1 | uint64_t(VRING_DESC_F_NEXT) << 32 | uint64_t(1) << 48};
        uint64_t value = 0;
        std::memcpy(&value, reinterpret_cast<const uint8_t*>(entry) + offset % 16, size);
        return value;
    }
    static constexpr MemoryRegionOps ops_{.read = read,
                                          .write = ignore_write,
                                          .endianness = DEVICE_ENDIAN_LITTLE,
                                          .impl = {.min_access_size = 1, .max_access_size = 8}};
    MemoryRegion region_;
};

TEST_F(VirtqueueTest, ACountOfTheOfferedBytesReadsNoMoreOfATableThanAnElementCanHold) {
    make(false);
    setup_modern(V1 | (uint64_t(1) << VIRTIO_RING_F_INDIRECT_DESC));
    dev_->pop_on_kick = false;
    LongTable table;
    for (uint16_t head = 0; head < QSIZE; head++) {
        desc(DESC, head, LongTable::BASE, uint32_t(LongTable::SIZE), VRING_DESC_F_INDIRECT);
        offer(head, false);
    }
    unsigned in = 0, out = 0;
    virtqueue_get_avail_bytes(dev_->vq, &in, &out, 1, 0);
    // Each of the table's entries costs a read of each of its fields, and a chain that an element cannot hold ends
    // the count as its pop would end.
    EXPECT_LT(table.reads, 8u * VIRTIO_QUEUE_MAX);
    EXPECT_TRUE(dev_->broken);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(out, 0u);
}

TEST_F(VirtqueueTest, ACountOfTheOfferedBytesCountsTheRingsDescriptorsAcrossItsHeads) {
    make(false);
    setup_modern(V1);
    dev_->pop_on_kick = false;
    // Every head is the same chain of the whole ring, which no driver could offer twice.
    for (unsigned i = 0; i < QSIZE; i++) {
        desc(DESC, i, BUF, 8, i + 1 < QSIZE ? VRING_DESC_F_NEXT : 0, uint16_t(i + 1));
    }
    offer(0, false);
    unsigned in = 0, out = 0;
    virtqueue_get_avail_bytes(dev_->vq, &in, &out, 0, UINT32_MAX);
    EXPECT_EQ(out, 8u * QSIZE);
    EXPECT_FALSE(dev_->broken);
    offer(0, false);
    virtqueue_get_avail_bytes(dev_->vq, &in, &out, 0, UINT32_MAX);
    EXPECT_EQ(out, 0u);
    EXPECT_TRUE(dev_->broken);
}

TEST_F(PackedTest, AChainIntoTheSlotsOfHeldBuffersBreaksTheDevice) {
    VirtQueue* vq = dev_->vq;
    pdesc(DESC, 0, BUF, 4, 0, 0);
    ASSERT_NE(pop(), nullptr);
    virtqueue_push(vq, dev_->popped.back(), 0);
    // Seven slots held, then a chain of the ring's eight from the start: it reaches into all seven.
    for (unsigned i = 1; i < QSIZE; i++) {
        pdesc(DESC, i, BUF, 4, 1, i + 1 < QSIZE ? VRING_DESC_F_NEXT : 0);
    }
    VirtQueueElement* held = pop();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->desc_count, 7u);
    for (unsigned i = 0; i < QSIZE; i++) {
        pdesc(DESC, i, BUF, 4, 2, i + 1 < QSIZE ? VRING_DESC_F_NEXT : 0, false);
    }
    EXPECT_EQ(pop(), nullptr);
    EXPECT_TRUE(dev_->broken);
    EXPECT_EQ(vq->inuse, 7u);
}

TEST_F(PackedTest, SavedPositionsOutsideTheRingAreRefused) {
    VirtQueue* vq = dev_->vq;
    pdesc(DESC, 0, BUF, 4, 0, VRING_DESC_F_NEXT);
    pdesc(DESC, 1, BUF, 4, 0, 0);
    ASSERT_NE(pop(), nullptr);
    auto save = [&] {
        auto bytes =
            saved_bytes([&](ZOVAFile* f) { EXPECT_EQ(vmstate_save_state_current(f, &test_vmstate, dev_), 0); });
        bytes.push_back(0);
        return bytes;
    };
    auto load = [&](std::vector<uint8_t> bytes) {
        return load_bytes(std::move(bytes), [&](ZOVAFile* f) { return vmstate_load_state(f, &test_vmstate, dev_, 1); });
    };
    const auto good = save();
    struct Bad {
        uint16_t VirtQueue::*position;
        uint32_t inuse;
    };
    // A load that fails leaves the device reset: each stream is made from the good state loaded again.
    for (const Bad& bad : {Bad{&VirtQueue::last_avail_idx, 2}, Bad{&VirtQueue::used_idx, 2}, Bad{nullptr, QSIZE + 1}}) {
        ASSERT_EQ(load(good), 0);
        if (bad.position) {
            vq->*bad.position = QSIZE;
        }
        vq->inuse = bad.inuse;
        EXPECT_NE(load(save()), 0);
    }
    EXPECT_EQ(load(good), 0);
    EXPECT_EQ(vq->last_avail_idx, 2u);
    EXPECT_EQ(vq->inuse, 2u);
}

TEST_F(PackedTest, ASavedElementOfMoreDescriptorsThanARingHoldsIsRefused) {
    auto record = saved_element(dev_, {{false, BUF, 4}});
    const auto load = [&](uint32_t desc_count) {
        auto bytes = record;
        put_be32(bytes, bytes.size() - 4, desc_count);
        VirtQueueElement* elem = nullptr;
        const int result = load_bytes(std::move(bytes), [&](ZOVAFile* f) {
            elem = zova_get_virtqueue_element(dev_, f, sizeof(VirtQueueElement));
            return 0;
        });
        if (elem) {
            EXPECT_EQ(elem->desc_count, desc_count);
            virtqueue_unmap_segment(dev_, elem, false, 0);
            virtqueue_element_free(elem);
        }
        return result;
    };
    EXPECT_EQ(load(VIRTIO_QUEUE_MAX), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(VIRTIO_QUEUE_MAX + 1), -EINVAL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("saved element spans 1025 descriptors"), std::string::npos);
}

TEST_F(PackedTest, ACountOfTheOfferedBytesReadsNoMoreOfATableThanAnElementCanHold) {
    LongTable table;
    for (unsigned i = 0; i < QSIZE; i++) {
        pdesc(DESC, i, LongTable::BASE, uint32_t(LongTable::SIZE), uint16_t(i), VRING_DESC_F_INDIRECT);
    }
    EXPECT_FALSE(virtqueue_avail_bytes(dev_->vq, 1, 0));
    EXPECT_LT(table.reads, 8u * VIRTIO_QUEUE_MAX);
    EXPECT_TRUE(dev_->broken);
}

// ---- Shadow virtqueues: the test is the guest driver on one side and a vDPA device on the other ----

constexpr uint64_t IOVA_BASE = 0x7000000000;

class ShadowVirtqueueTest : public VirtqueueTest {
protected:
    void SetUp() override {
        make(false);
        dev_->pop_on_kick = false;
        setup_modern(V1);
        // The device sees guest memory up to 0x30000 only.
        tree_.iova_first = 0x1000;
        tree_.iova_last = ~uint64_t(0);
        ASSERT_EQ(iova_tree_add_mapping(tree_.iova_map.get(),
                                        DMAMap{.iova = IOVA_BASE,
                                               .translated_addr = reinterpret_cast<uint64_t>(ram_.data()),
                                               .size = 0x30000 - 1,
                                               .perm = IOMMU_RW}),
                  IOVA_TREE_OK);
        ASSERT_EQ(event_notifier_init(&guest_kick_, false), 0);
        ASSERT_EQ(event_notifier_init(&guest_call_, false), 0);
        svq_ = vhost_svq_new(&tree_, nullptr, nullptr);
        ASSERT_NE(svq_, nullptr);
        vhost_svq_start(svq_.get(), dev_, dev_->vq);
        vhost_svq_set_svq_call_fd(svq_.get(), event_notifier_fd(&guest_call_));
        vhost_svq_set_svq_kick_fd(svq_.get(), event_notifier_fd(&guest_kick_));
        main_loop_wait(true);
    }
    void TearDown() override { vhost_svq_free(std::move(svq_)); }

    /// The guest makes `head` available and kicks; the shadow queue relays it.
    void guest_offer(uint16_t head) {
        offer(head, false);
        ASSERT_EQ(event_notifier_signal(&guest_kick_), 0);
        main_loop_wait(true);
    }
    uint16_t shadow_avail_idx() { return load_le<uint16_t>(svq_->vring.avail + 2); }
    uint16_t shadow_avail(unsigned i) { return load_le<uint16_t>(svq_->vring.avail + 4 + 2 * (i % svq_->vring.num)); }
    /// The device uses the chain at `id`, writes `len` bytes, and signals its call descriptor.
    void device_use(uint32_t id, uint32_t len) {
        uint8_t* used = svq_->vring.used;
        const uint16_t idx = load_le<uint16_t>(used + 2);
        store_le<uint32_t>(used + 4 + 8 * (idx % svq_->vring.num), id);
        store_le<uint32_t>(used + 8 + 8 * (idx % svq_->vring.num), len);
        store_le<uint16_t>(used + 2, uint16_t(idx + 1));
        ASSERT_EQ(event_notifier_signal(&svq_->hdev_call), 0);
        main_loop_wait(true);
    }
    /// Chains `n` descriptors from `first`, the last one device-writable.
    void guest_chain(unsigned first, unsigned n) {
        for (unsigned k = 0; k < n; k++) {
            const bool last = k + 1 == n;
            desc(DESC, first + k, BUF + 0x100 * (first + k), 0x40, last ? VRING_DESC_F_WRITE : VRING_DESC_F_NEXT,
                 uint16_t(first + k + 1));
        }
    }

    VhostIOVATree tree_;
    EventNotifier guest_kick_;
    EventNotifier guest_call_;
    std::unique_ptr<VhostShadowVirtqueue> svq_;
};

TEST(ShadowVirtqueueFeatures, OnlyVersionOneAndThePlatformBitAreRequired) {
    const uint64_t v1 = uint64_t(1) << VIRTIO_F_VERSION_1;
    const uint64_t platform = uint64_t(1) << VIRTIO_F_IOMMU_PLATFORM;
    const uint64_t event_idx = uint64_t(1) << VIRTIO_RING_F_EVENT_IDX;
    const uint64_t indirect = uint64_t(1) << 28;
    const struct {
        uint64_t offer;
        bool ok;
        const char* message;
    } cases[] = {
        {v1 | platform, true, nullptr},
        {v1 | platform | event_idx | 0xff, true, nullptr},
        {v1 | platform | (uint64_t(1) << 42), true, nullptr},
        {v1 | platform | indirect, false, "SVQ Invalid device feature flags, offer: 0x310000000, ok: 0x300000000"},
        {v1, false, "SVQ Invalid device feature flags, offer: 0x100000000, ok: 0x300000000"},
    };
    for (const auto& c : cases) {
        LocalError err;
        EXPECT_EQ(vhost_svq_valid_features(c.offer, err.out()), c.ok) << std::hex << c.offer;
        if (c.message) {
            EXPECT_STREQ(err.message(), c.message);
        }
    }
}

TEST_F(ShadowVirtqueueTest, RequestsAndUsedBuffersPassBothWays) {
    EXPECT_EQ(vhost_svq_driver_area_size(svq_.get()), 4096u);
    EXPECT_EQ(vhost_svq_device_area_size(svq_.get()), 4096u);
    vhost_vring_addr addr{};
    vhost_svq_get_vring_addr(svq_.get(), &addr);
    EXPECT_EQ(addr.avail_user_addr, addr.desc_user_addr + 16 * QSIZE);
    std::memcpy(ram_.data() + BUF, "request", 8);
    desc(DESC, 5, BUF, 8, VRING_DESC_F_NEXT, 2);
    desc(DESC, 2, BUF + 0x100, 64, VRING_DESC_F_WRITE);
    (void)event_notifier_drain(&svq_->hdev_kick);
    guest_offer(5);
    // The device sees its own chain, with device addresses, and is kicked.
    ASSERT_EQ(shadow_avail_idx(), 1u);
    const uint16_t head = shadow_avail(0);
    const VringDesc d0 = svq_->vring.desc[head];
    EXPECT_EQ(uint64_t(d0.addr), IOVA_BASE + BUF);
    EXPECT_EQ(uint32_t(d0.len), 8u);
    EXPECT_EQ(uint16_t(d0.flags), VRING_DESC_F_NEXT);
    const VringDesc d1 = svq_->vring.desc[d0.next];
    EXPECT_EQ(uint64_t(d1.addr), IOVA_BASE + BUF + 0x100);
    EXPECT_EQ(uint16_t(d1.flags), VRING_DESC_F_WRITE);
    EXPECT_TRUE(event_notifier_drain(&svq_->hdev_kick));
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 0u);
    // The device answers through the same memory; the guest gets the element it offered and a notification.
    std::memcpy(ram_.data() + (uint64_t(d1.addr) - IOVA_BASE), "reply", 6);
    (void)event_notifier_drain(&guest_call_);
    device_use(head, 6);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
    EXPECT_EQ(ram_.get<uint32_t>(USED + 4), 5u);
    EXPECT_EQ(ram_.get<uint32_t>(USED + 8), 6u);
    EXPECT_STREQ(reinterpret_cast<const char*>(ram_.data() + BUF + 0x100), "reply");
    EXPECT_TRUE(event_notifier_drain(&guest_call_));
    // A device that asks for no kicks gets none.
    store_le<uint16_t>(svq_->vring.used, VRING_USED_F_NO_NOTIFY);
    guest_chain(0, 2);
    guest_offer(0);
    EXPECT_EQ(shadow_avail_idx(), 2u);
    EXPECT_FALSE(event_notifier_drain(&svq_->hdev_kick));
    EXPECT_FALSE(dev_->broken);
}

TEST_F(ShadowVirtqueueTest, RoomIsCountedInDescriptors) {
    // Two chains of three leave two descriptors: a third chain of three must wait, not overwrite the second.
    guest_chain(0, 3);
    guest_chain(3, 3);
    guest_offer(0);
    guest_offer(3);
    ASSERT_EQ(shadow_avail_idx(), 2u);
    const uint16_t first = shadow_avail(0);
    const uint16_t second = shadow_avail(1);
    const auto chain_addrs = [&](uint16_t head) {
        std::vector<uint64_t> addrs;
        for (uint16_t i = head, n = 0; n < 3; i = svq_->vring.desc[i].next, n++) {
            addrs.push_back(svq_->vring.desc[i].addr);
        }
        return addrs;
    };
    const std::vector<uint64_t> second_chain = chain_addrs(second);
    EXPECT_EQ(svq_->num_free, 2u);
    const iovec three[3] = {{ram_.data() + BUF, 1}, {ram_.data() + BUF, 1}, {ram_.data() + BUF, 1}};
    EXPECT_EQ(vhost_svq_add(svq_.get(), three, 3, nullptr, 0, nullptr), -ENOSPC);
    EXPECT_EQ(vhost_svq_add(svq_.get(), nullptr, 0, nullptr, 0, nullptr), -EINVAL);
    device_use(first, 0);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
    EXPECT_EQ(svq_->num_free, 5u);
    EXPECT_EQ(chain_addrs(second), second_chain);
    device_use(second, 0);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 2u);
    EXPECT_EQ(svq_->num_free, unsigned(QSIZE));
}

// The shadow ring is sized when it starts. A guest that makes its own ring larger while it runs, and offers a chain
// longer than the shadow ring, loses that chain; it does not wait for room that can never come, with every chain
// after it behind it.
TEST_F(ShadowVirtqueueTest, AChainLongerThanTheShadowRingIsDropped) {
    virtio_queue_set_num(dev_, 0, 2 * QSIZE);
    guest_chain(0, QSIZE + 1);
    guest_offer(0);
    EXPECT_EQ(shadow_avail_idx(), 0u);
    EXPECT_EQ(svq_->num_free, QSIZE);
    guest_chain(QSIZE + 1, 2);
    guest_offer(uint16_t(QSIZE + 1));
    ASSERT_EQ(shadow_avail_idx(), 1u);
    device_use(shadow_avail(0), 0x40);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
    EXPECT_EQ(ram_.get<uint32_t>(USED + 4), QSIZE + 1);
    EXPECT_FALSE(dev_->broken);
}

TEST_F(ShadowVirtqueueTest, ChainsOfOneDirectionTakeOnlyTheirOwnDescriptors) {
    // Receive buffers (device-writable only) and frames to send (readable only), twice round the ring: each
    // head is the descriptor that was written, and each use gives back every descriptor taken.
    for (unsigned round = 0; round < 2 * QSIZE; round++) {
        const bool write = round % 2 == 0;
        const uint64_t buf = BUF + 0x100 * (round % 4);
        desc(DESC, 0, buf, 0x40, write ? VRING_DESC_F_WRITE : 0);
        guest_offer(0);
        ASSERT_EQ(shadow_avail_idx(), uint16_t(round + 1));
        const uint16_t head = shadow_avail(round);
        const VringDesc d = svq_->vring.desc[head];
        EXPECT_EQ(uint64_t(d.addr), IOVA_BASE + buf) << round;
        EXPECT_EQ(uint32_t(d.len), 0x40u) << round;
        EXPECT_EQ(uint16_t(d.flags), write ? VRING_DESC_F_WRITE : 0) << round;
        EXPECT_EQ(svq_->num_free, unsigned(QSIZE) - 1) << round;
        device_use(head, write ? 0x40 : 0);
        EXPECT_EQ(svq_->num_free, unsigned(QSIZE)) << round;
    }
    EXPECT_FALSE(dev_->broken);
}

TEST_F(ShadowVirtqueueTest, ACallThatComesAfterTheStopFindsNoRings) {
    // The device signalled before the stop; the main loop hears of it only afterwards.
    vhost_svq_stop(svq_.get());
    ASSERT_EQ(event_notifier_signal(&svq_->hdev_call), 0);
    main_loop_wait(true);
    EXPECT_FALSE(event_notifier_drain(&svq_->hdev_call));
    EXPECT_FALSE(dev_->broken);
}

TEST_F(ShadowVirtqueueTest, HostileRingsCostOnlyTheirOwnEntries) {
    // A guest buffer the device cannot see is dropped; one ending on the mapping's last byte passes.
    desc(DESC, 0, 0x30000 - 0x40, 0x41, VRING_DESC_F_WRITE);
    guest_offer(0);
    EXPECT_EQ(shadow_avail_idx(), 0u);
    desc(DESC, 0, 0x30000 - 0x40, 0x40, VRING_DESC_F_WRITE);
    guest_offer(0);
    ASSERT_EQ(shadow_avail_idx(), 1u);
    const uint16_t head = shadow_avail(0);
    // Used ids out of range or never made available are ignored; the good one after them completes.
    uint8_t* used = svq_->vring.used;
    for (const uint32_t id : {QSIZE, uint32_t(head + 1) % QSIZE}) {
        const uint16_t idx = load_le<uint16_t>(used + 2);
        store_le<uint32_t>(used + 4 + 8 * (idx % QSIZE), id);
        store_le<uint16_t>(used + 2, uint16_t(idx + 1));
    }
    device_use(head, 0x40);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
    EXPECT_EQ(ram_.get<uint32_t>(USED + 8), 0x40u);
    EXPECT_EQ(svq_->num_free, QSIZE);
    // A device that claims to have written more than the chain's writable bytes: the guest hears of those only,
    // and of none for a chain that it can only read.
    for (const auto& [flags, claimed, told] :
         {std::tuple{VRING_DESC_F_WRITE, 0x1000u, 0x40u}, std::tuple{VRING_DESC_F_WRITE, 0xffff'ffffu, 0x40u},
          std::tuple{uint16_t(0), 8u, 0u}}) {
        desc(DESC, 0, BUF, 0x40, flags);
        guest_offer(0);
        const uint16_t idx = ram_.get<uint16_t>(USED + 2);
        device_use(shadow_avail(shadow_avail_idx() - 1), claimed);
        ASSERT_EQ(ram_.get<uint16_t>(USED + 2), uint16_t(idx + 1));
        EXPECT_EQ(ram_.get<uint32_t>(USED + 8 + 8 * (idx % QSIZE)), told) << claimed;
    }
    EXPECT_FALSE(dev_->broken);
}

// A buffer whose host range begins before the memory the device sees and ends inside it has no device address: it
// is dropped, rather than given an address below the mapping's, which another mapping may hold.
TEST_F(ShadowVirtqueueTest, ABufferThatBeginsBeforeTheMemoryTheDeviceSeesIsDropped) {
    const DMAMap whole{.iova = IOVA_BASE,
                       .translated_addr = reinterpret_cast<uint64_t>(ram_.data()),
                       .size = 0x30000 - 1,
                       .perm = IOMMU_RW};
    iova_tree_remove_range(tree_.iova_map.get(), whole);
    // The device sees guest memory from BUF on.
    ASSERT_EQ(iova_tree_add_mapping(tree_.iova_map.get(),
                                    DMAMap{.iova = IOVA_BASE,
                                           .translated_addr = reinterpret_cast<uint64_t>(ram_.data() + BUF),
                                           .size = 0x30000 - BUF - 1,
                                           .perm = IOMMU_RW}),
              IOVA_TREE_OK);
    const iovec before{ram_.data() + BUF - 0x10, 0x20};
    EXPECT_EQ(vhost_svq_add(svq_.get(), &before, 1, nullptr, 0, nullptr), -EINVAL);
    EXPECT_EQ(shadow_avail_idx(), 0u);
    const iovec inside{ram_.data() + BUF, 0x20};
    ASSERT_EQ(vhost_svq_add(svq_.get(), &inside, 1, nullptr, 0, nullptr), 0);
    ASSERT_EQ(shadow_avail_idx(), 1u);
    EXPECT_EQ(uint64_t(svq_->vring.desc[shadow_avail(0)].addr), IOVA_BASE);
}

// A guest on another CPU that gives each used buffer back at once, in chains that together take more room than the
// device's ring has, with a device that uses each one at once: each turn of the main loop gives the guest at most a
// ring's worth, and the rest come in the next turns.
TEST_F(ShadowVirtqueueTest, AGuestAndADeviceThatKeepTheRingsBusyDoNotHoldTheMainLoop) {
    constexpr uint64_t TABLES = 0x14000;
    // Every turn waits for the guest's and the device's threads to be scheduled, which on a loaded host takes
    // scheduler ticks: the buffers are far more than a turn may take, yet few enough turns to end well within the
    // test's time. The threads give way whenever they have nothing to do.
    constexpr unsigned BUFFERS = 2000;
    vhost_svq_set_svq_kick_fd(svq_.get(), -1);
    vhost_svq_stop(svq_.get());
    wr(0x070, 0);
    setup_modern(V1 | (uint64_t(1) << VIRTIO_RING_F_INDIRECT_DESC));
    vhost_svq_start(svq_.get(), dev_, dev_->vq);
    // Each ring entry is a table of a buffer to read and one to write: two of the device's descriptors.
    for (unsigned i = 0; i < QSIZE; i++) {
        desc(TABLES + 0x40 * i, 0, BUF + 0x100 * i, 0x40, VRING_DESC_F_NEXT, 1);
        desc(TABLES + 0x40 * i, 1, BUF + 0x100 * i + 0x80, 0x40, VRING_DESC_F_WRITE);
        desc(DESC, i, TABLES + 0x40 * i, 32, VRING_DESC_F_INDIRECT);
    }
    const auto ring16 = [](uint8_t* at) { return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(at)); };
    std::atomic<bool> stop{false};
    std::thread device([&] {
        for (uint16_t n = 0; !stop.load(std::memory_order_relaxed);) {
            if (ring16(svq_->vring.avail + 2).load(std::memory_order_acquire) == n) {
                std::this_thread::yield();
                continue;
            }
            const uint16_t head = load_le<uint16_t>(svq_->vring.avail + 4 + 2 * (n % QSIZE));
            store_le<uint32_t>(svq_->vring.used + 4 + 8 * (n % QSIZE), head);
            store_le<uint32_t>(svq_->vring.used + 8 + 8 * (n % QSIZE), 0x40);
            ring16(svq_->vring.used + 2).store(++n, std::memory_order_release);
            (void)event_notifier_signal(&svq_->hdev_call);
        }
    });
    const auto guest_used = [&] { return ring16(ram_.data() + USED + 2).load(std::memory_order_acquire); };
    const auto make_available = [&](uint16_t idx, uint16_t head) {
        ram_.put<uint16_t>(AVAIL + 4 + 2 * (idx % QSIZE), head);
        ring16(ram_.data() + AVAIL + 2).store(uint16_t(idx + 1), std::memory_order_release);
    };
    std::thread guest([&] {
        uint16_t seen = 0, next = QSIZE;
        while (next < BUFFERS) {
            bool posted = false;
            for (const uint16_t now = guest_used(); seen != now && next < BUFFERS; seen++) {
                make_available(next++, uint16_t(ram_.get<uint32_t>(USED + 4 + 8 * (seen % QSIZE))));
                posted = true;
            }
            if (!posted) {
                std::this_thread::yield();
                continue;
            }
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (!(ring16(ram_.data() + USED).load(std::memory_order_acquire) & VRING_USED_F_NO_NOTIFY)) {
                (void)event_notifier_signal(&guest_kick_);
            }
        }
    });
    for (unsigned i = 0; i < QSIZE; i++) {
        make_available(uint16_t(i), uint16_t(i));
    }
    vhost_svq_set_svq_kick_fd(svq_.get(), event_notifier_fd(&guest_kick_));
    unsigned most = 0;
    for (uint16_t before = 0; before != BUFFERS;) {
        main_loop_wait(false);
        const uint16_t now = guest_used();
        most = std::max(most, unsigned(uint16_t(now - before)));
        before = now;
    }
    guest.join();
    stop = true;
    device.join();
    // The device's call and the guest's kick can each come once in a turn.
    EXPECT_LE(most, 2 * QSIZE);
    EXPECT_EQ(svq_->num_free, QSIZE);
    EXPECT_FALSE(dev_->broken);
}

TEST_F(ShadowVirtqueueTest, StopGivesBackHeldElementsAndARestartFreesEveryDescriptor) {
    guest_chain(0, 3);
    guest_offer(0);
    EXPECT_EQ(svq_->num_free, QSIZE - 3);
    vhost_svq_stop(svq_.get());
    EXPECT_EQ(dev_->vq->inuse, 0u);
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 0u);  // Given back, not completed.
    virtio_queue_set_num(dev_, 0, 4);
    vhost_svq_start(svq_.get(), dev_, dev_->vq);
    EXPECT_EQ(svq_->vring.num, 4u);
    EXPECT_EQ(svq_->free_head, 0u);
    EXPECT_EQ(svq_->num_free, 4u);
}

// A vDPA group whose one queue is the control queue, whose commands the shadow queue answers itself, with the
// device on a thread of its own.
class ShadowControlQueueTest : public ShadowVirtqueueTest {
protected:
    void SetUp() override {
        ShadowVirtqueueTest::SetUp();
        module_init_run_kind(MODINIT_ZOM);
        v_.shadow_vqs_enabled = true;
        v_.iova_tree = &tree_;
        saved_ = vhost_kernel_syscalls;
        vhost_kernel_syscalls.write = [](int, const void*, size_t len) { return ssize_t(len); };
        cvq_ = vhost_net_hooks.vdpa_cvq_new(&v_);
        ASSERT_NE(cvq_, nullptr);
        auto svq = vhost_svq_new(&tree_, v_.shadow_vq_ops, v_.shadow_vq_ops_opaque);
        ctrl_ = svq.get();
        v_.shadow_vqs.push_back(std::move(svq));
        vhost_svq_set_svq_kick_fd(svq_.get(), -1);
        vhost_svq_stop(svq_.get());
        vhost_svq_start(ctrl_, dev_, dev_->vq);
        ASSERT_EQ(vhost_net_hooks.vdpa_cvq_start(cvq_), 0);
    }
    void TearDown() override {
        vhost_svq_set_svq_kick_fd(ctrl_, -1);
        vhost_net_hooks.vdpa_cvq_stop(cvq_);
        EXPECT_EQ(tree_.iova_map->mappings.size(), 1u);  // Only guest memory is left.
        v_.shadow_vqs.clear();
        vhost_net_hooks.vdpa_cvq_free(cvq_);
        vhost_kernel_syscalls = saved_;
        ShadowVirtqueueTest::TearDown();
    }

    /// Where the device finds what an address of its ring names.
    uint8_t* host(uint64_t iova) {
        const DMAMap* map = iova_tree_find_containing(tree_.iova_map.get(), iova);
        return map ? reinterpret_cast<uint8_t*>(uintptr_t(map->translated_addr + (iova - map->iova))) : nullptr;
    }
    /// The device refuses the command at shadow avail entry `n`.
    void device_refuse(uint16_t n) {
        const uint16_t head = load_le<uint16_t>(ctrl_->vring.avail + 4 + 2 * (n % ctrl_->vring.num));
        const VringDesc out = ctrl_->vring.desc[head];
        *host(ctrl_->vring.desc[out.next].addr) = 1;
        store_le<uint32_t>(ctrl_->vring.used + 4 + 8 * (n % ctrl_->vring.num), head);
        store_le<uint32_t>(ctrl_->vring.used + 8 + 8 * (n % ctrl_->vring.num), 1);
        std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ctrl_->vring.used + 2))
            .store(uint16_t(n + 1), std::memory_order_release);
    }
    uint16_t shadow_avail_now() {
        return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ctrl_->vring.avail + 2))
            .load(std::memory_order_acquire);
    }

    VhostVdpa v_;
    VhostKernelSyscalls saved_ = vhost_kernel_syscalls;
    void* cvq_ = nullptr;
    VhostShadowVirtqueue* ctrl_ = nullptr;
};

TEST_F(ShadowControlQueueTest, CommandsRefusedByTheDeviceAreAnsweredWithAnError) {
    std::atomic<bool> done{false};
    std::vector<uint8_t> seen;
    std::thread device([&] {
        while (shadow_avail_now() == 0) {
            std::this_thread::yield();
        }
        const VringDesc out = ctrl_->vring.desc[load_le<uint16_t>(ctrl_->vring.avail + 4)];
        const uint8_t* cmd = host(out.addr);
        seen.assign(cmd, cmd + uint32_t(out.len));
        device_refuse(0);
        done = true;
    });
    // The guest asks for a new MAC address.
    const uint8_t command[8] = {1, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56};
    std::memcpy(ram_.data() + BUF, command, sizeof(command));
    ram_.put<uint8_t>(BUF + 0x100, 0xee);
    desc(DESC, 0, BUF, sizeof(command), VRING_DESC_F_NEXT, 1);
    desc(DESC, 1, BUF + 0x100, 1, VRING_DESC_F_WRITE);
    vhost_svq_set_svq_kick_fd(ctrl_, event_notifier_fd(&guest_kick_));
    guest_offer(0);
    device.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(seen, std::vector<uint8_t>(command, command + sizeof(command)));
    EXPECT_EQ(ram_.get<uint16_t>(USED + 2), 1u);
    EXPECT_EQ(ram_.get<uint32_t>(USED + 8), 1u);
    EXPECT_EQ(ram_.get<uint8_t>(BUF + 0x100), 1u);
    EXPECT_EQ(ctrl_->num_free, QSIZE);
}

// A command longer than the command buffer (a MAC table of 100 addresses, 610 bytes) is answered with an error
// and never reaches the device cut short; the next command goes to the device as it is.
TEST_F(ShadowControlQueueTest, ACommandLongerThanTheBufferIsRefusedAndNotSentCutShort) {
    std::atomic<bool> stop{false};
    std::vector<uint8_t> first;
    std::thread device([&] {
        for (uint16_t n = 0; !stop.load(std::memory_order_relaxed);) {
            if (shadow_avail_now() != n) {
                if (n == 0) {
                    const VringDesc out = ctrl_->vring.desc[load_le<uint16_t>(ctrl_->vring.avail + 4)];
                    const uint8_t* cmd = host(out.addr);
                    first.assign(cmd, cmd + uint32_t(out.len));
                }
                device_refuse(n++);
            } else {
                std::this_thread::yield();
            }
        }
    });
    // Class MAC, table set: no unicast address and 100 multicast ones.
    std::vector<uint8_t> table = {1, 0, 0, 0, 0, 0, 100, 0, 0, 0};
    for (unsigned i = 0; i < 100; i++) {
        table.insert(table.end(), {0x01, 0x00, 0x5e, 0, 0, uint8_t(i)});
    }
    const uint8_t address[8] = {1, 1, 0x52, 0x54, 0, 0x12, 0x34, 0x56};
    std::memcpy(ram_.data() + BUF, table.data(), table.size());
    std::memcpy(ram_.data() + BUF + 0x400, address, sizeof(address));
    ram_.put<uint8_t>(BUF + 0x300, 0xee);
    ram_.put<uint8_t>(BUF + 0x500, 0xee);
    desc(DESC, 0, BUF, uint32_t(table.size()), VRING_DESC_F_NEXT, 1);
    desc(DESC, 1, BUF + 0x300, 1, VRING_DESC_F_WRITE);
    desc(DESC, 2, BUF + 0x400, sizeof(address), VRING_DESC_F_NEXT, 3);
    desc(DESC, 3, BUF + 0x500, 1, VRING_DESC_F_WRITE);
    vhost_svq_set_svq_kick_fd(ctrl_, event_notifier_fd(&guest_kick_));
    ram_.put<uint16_t>(AVAIL + 4, 0);
    ram_.put<uint16_t>(AVAIL + 6, 2);
    std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ram_.data() + AVAIL + 2))
        .store(2, std::memory_order_release);
    ASSERT_EQ(event_notifier_signal(&guest_kick_), 0);
    run_until([&] { return ram_.get<uint16_t>(USED + 2) == 2; });
    stop = true;
    device.join();
    EXPECT_EQ(first, std::vector<uint8_t>(address, address + sizeof(address)));
    EXPECT_EQ(ram_.get<uint32_t>(USED + 4), 0u);  // The table's answer first, with its one status byte.
    EXPECT_EQ(ram_.get<uint32_t>(USED + 8), 1u);
    EXPECT_EQ(ram_.get<uint8_t>(BUF + 0x300), 1u);
    EXPECT_EQ(ram_.get<uint8_t>(BUF + 0x500), 1u);
    EXPECT_EQ(ctrl_->num_free, QSIZE);
}

// A guest on another CPU that gives each answered command back at once, with a device that answers at once: one
// kick takes at most a ring's worth, and the rest come from the main loop's next turns.
TEST_F(ShadowControlQueueTest, AGuestThatKeepsTheRingFullDoesNotHoldTheKick) {
    // Far more than a kick may take, and few enough turns for a loaded host (see the test above).
    constexpr unsigned CHAINS = 4, COMMANDS = 400;
    const uint8_t command[2] = {0x7f, 0};  // Of a class that nobody knows.
    for (unsigned c = 0; c < CHAINS; c++) {
        std::memcpy(ram_.data() + BUF + 0x200 * c, command, sizeof(command));
        desc(DESC, 2 * c, BUF + 0x200 * c, sizeof(command), VRING_DESC_F_NEXT, uint16_t(2 * c + 1));
        desc(DESC, 2 * c + 1, BUF + 0x200 * c + 0x100, 1, VRING_DESC_F_WRITE);
    }
    std::atomic<bool> stop{false};
    std::thread device([&] {
        for (uint16_t n = 0; !stop.load(std::memory_order_relaxed);) {
            if (shadow_avail_now() != n) {
                device_refuse(n++);
            } else {
                std::this_thread::yield();
            }
        }
    });
    const auto guest_used = [&] {
        return std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ram_.data() + USED + 2))
            .load(std::memory_order_acquire);
    };
    const auto make_available = [&](uint16_t idx, uint16_t head) {
        ram_.put<uint16_t>(AVAIL + 4 + 2 * (idx % QSIZE), head);
        std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ram_.data() + AVAIL + 2))
            .store(uint16_t(idx + 1), std::memory_order_release);
    };
    std::thread guest([&] {
        uint16_t seen = 0, next = CHAINS;
        while (next < COMMANDS) {
            bool posted = false;
            for (const uint16_t now = guest_used(); seen != now && next < COMMANDS; seen++) {
                make_available(next++, uint16_t(ram_.get<uint32_t>(USED + 4 + 8 * (seen % QSIZE))));
                posted = true;
            }
            if (!posted) {
                std::this_thread::yield();
                continue;
            }
            // As a driver does: a kick unless the device said it needs none.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            const uint16_t flags = std::atomic_ref<uint16_t>(*reinterpret_cast<uint16_t*>(ram_.data() + USED))
                                       .load(std::memory_order_acquire);
            if (!(flags & VRING_USED_F_NO_NOTIFY)) {
                (void)event_notifier_signal(&guest_kick_);
            }
        }
    });
    for (unsigned c = 0; c < CHAINS; c++) {
        make_available(uint16_t(c), uint16_t(2 * c));
    }
    vhost_svq_set_svq_kick_fd(ctrl_, event_notifier_fd(&guest_kick_));
    ASSERT_EQ(event_notifier_signal(&guest_kick_), 0);
    main_loop_wait(true);
    const uint16_t first = guest_used();
    run_until([&] { return guest_used() == COMMANDS; });
    guest.join();
    stop = true;
    device.join();
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, QSIZE);
    EXPECT_EQ(ram_.get<uint8_t>(BUF + 0x100), 1u);
    EXPECT_EQ(ctrl_->num_free, QSIZE);
    EXPECT_FALSE(dev_->broken);
}

}  // namespace
}  // namespace zova
