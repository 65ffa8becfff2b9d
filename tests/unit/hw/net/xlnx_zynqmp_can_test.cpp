// The ZynqMP CAN controller on a CAN bus with a test client: loopback, the high-priority buffer, acceptance
// filters, sleep, and reads of an empty receive FIFO.

#include <gtest/gtest.h>

#include <vector>

#include "base/async/big_lock.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "host/net/can/can_bus.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

enum : hwaddr {
    SRR = 0x00,
    MSR = 0x04,
    SR = 0x18,
    ISR = 0x1c,
    ICR = 0x24,
    TXFIFO_ID = 0x30,
    TXHPB_ID = 0x40,
    RXFIFO_ID = 0x50,
    RXFIFO_DLC = 0x54,
    RXFIFO_DATA1 = 0x58,
    RXFIFO_DATA2 = 0x5c,
    AFR = 0x60,
    AFMR1 = 0x64,
    AFIR1 = 0x68,
};

constexpr uint32_t CEN = 1 << 1;
constexpr uint32_t SR_CONFIG = 1 << 0, SR_LBACK = 1 << 1, SR_SLEEP = 1 << 2, SR_NORMAL = 1 << 3;
constexpr uint32_t ISR_TXOK = 1 << 1, ISR_TXBFLL = 1 << 3, ISR_RXOK = 1 << 4, ISR_RXUFLW = 1 << 5, ISR_SLP = 1 << 10,
                   ISR_WKUP = 1 << 11;

struct Peer {
    CanBusClient client;
    std::vector<ZovaCanFrame> frames;
};

constexpr CanBusClientInfo peer_info{
    .can_receive = [](CanBusClient*) { return true; },
    .receive =
        [](CanBusClient* c, const ZovaCanFrame* frames, size_t) {
            reinterpret_cast<Peer*>(c)->frames.push_back(frames[0]);
            return ssize_t(1);
        },
};

class ZynqMPCanTest : public MainLoopTest {
protected:
    ZynqMPCanTest() {
        Object* bus = object_new(TYPE_CAN_BUS);
        object_property_add_child(object_get_objects_root(), "zynqmp-can-test-bus", bus);
        object_unref(bus);
        bus_ = static_cast<CanBus*>(bus);
        peer_.client.info = &peer_info;
        can_bus_insert_client(bus_, &peer_.client);
        dev_ = sysbus_new("xlnx.zynqmp-can");
        object_property_set_link(dev_, "canbus", bus_, &error_abort);
        object_property_add_child(object_get_objects_root(), "zynqmp-can-test-dev", dev_);
        EXPECT_TRUE(sysbus_realize(dev_, &error_abort));
        resettable_reset(dev_, RESET_TYPE_COLD);
        mr_ = sysbus_mmio_get_region(dev_, 0);
    }
    ~ZynqMPCanTest() override {
        can_bus_remove_client(&peer_.client);
        object_unparent(dev_);
        object_unref(dev_);
        object_unparent(bus_);
    }

    uint32_t read(hwaddr addr) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(mr_, addr, &value, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
        return uint32_t(value);
    }
    void write(hwaddr addr, uint32_t value) {
        EXPECT_EQ(memory_region_io_write(mr_, addr, value, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    }
    void write_frame(hwaddr base, uint32_t id, uint32_t dlc, uint32_t d1, uint32_t d2) {
        write(base, id);
        write(base + 4, dlc << 28);
        write(base + 8, d1);
        write(base + 12, d2);
    }
    ssize_t deliver(uint32_t id, uint8_t dlc = 1) {
        ZovaCanFrame frame{.can_id = id, .can_dlc = dlc, .data = {0xab}};
        return can_bus_client_send(&peer_.client, &frame, 1);
    }

    CanBus* bus_ = nullptr;
    Peer peer_;
    SysBusDevice* dev_ = nullptr;
    MemoryRegion* mr_ = nullptr;
};

TEST_F(ZynqMPCanTest, LoopbackReturnsTheFrameAndKeepsItOffTheBus) {
    EXPECT_EQ(read(SR), SR_CONFIG);
    EXPECT_EQ(read(ISR), 0x6000u);
    write(MSR, 1 << 1);
    write(SRR, CEN);
    EXPECT_EQ(read(SR) & (SR_CONFIG | SR_LBACK), SR_LBACK);
    write_frame(TXFIFO_ID, 0x123, 2, 0x0201, 0);
    EXPECT_TRUE(peer_.frames.empty());
    EXPECT_EQ(read(ISR) & (ISR_TXOK | ISR_RXOK), ISR_TXOK | ISR_RXOK);
    EXPECT_EQ(read(RXFIFO_ID), 0x123u);
    EXPECT_EQ(read(RXFIFO_DLC), 2u << 28);
    EXPECT_EQ(read(RXFIFO_DATA1), 0x0201u);
    EXPECT_EQ(read(RXFIFO_DATA2), 0u);
    // An empty FIFO: the register's own value, and the underflow cause.
    write(ICR, 0x7fff);
    EXPECT_EQ(read(RXFIFO_DATA2), 0u);
    EXPECT_TRUE(read(ISR) & ISR_RXUFLW);
}

TEST_F(ZynqMPCanTest, TheHighPriorityBufferHoldsOneFrameUntilTheControllerIsEnabled) {
    write_frame(TXHPB_ID, 0x80000000u | 0x1234567, 8, 0x44332211, 0x88776655);
    EXPECT_TRUE(read(ISR) & ISR_TXBFLL);
    write(TXHPB_ID, 0x5);  // no room: dropped
    EXPECT_TRUE(peer_.frames.empty());
    write(SRR, CEN);
    ASSERT_EQ(peer_.frames.size(), 1u);
    EXPECT_EQ(peer_.frames[0].can_id, 0x80000000u | 0x1234567);
    EXPECT_EQ(peer_.frames[0].can_dlc, 8);
    EXPECT_EQ(peer_.frames[0].data[0], 0x11);
    EXPECT_EQ(peer_.frames[0].data[7], 0x88);
    EXPECT_EQ(read(SR) & (SR_CONFIG | SR_NORMAL), SR_NORMAL);
    // Enabled, the last word sends at once.
    write_frame(TXFIFO_ID, 0x7ff, 0, 0, 0);
    ASSERT_EQ(peer_.frames.size(), 2u);
    EXPECT_EQ(peer_.frames[1].can_id, 0x7ffu);
}

TEST_F(ZynqMPCanTest, AcceptanceFiltersAndTheirLock) {
    // Disabled, it takes nothing from the bus.
    EXPECT_EQ(deliver(0x123), 0);
    write(AFR, 1);
    write(AFIR1, 0x123);
    EXPECT_EQ(read(AFIR1), 0u);
    write(AFR, 0);
    write(AFMR1, 0x7ff);
    write(AFIR1, 0x123);
    write(AFR, 1);
    EXPECT_EQ(read(AFIR1), 0x123u);
    write(SRR, CEN);
    EXPECT_EQ(deliver(0x123), 1);
    EXPECT_EQ(deliver(0x124), 1);
    EXPECT_EQ(read(RXFIFO_ID), 0x123u);
    EXPECT_EQ(read(RXFIFO_DLC) >> 28, 1u);
    EXPECT_EQ(read(RXFIFO_DATA1), 0xabu);
    read(RXFIFO_DATA2);
    // The rejected frame left nothing behind it.
    write(ICR, 0x7fff);
    read(RXFIFO_ID);
    EXPECT_TRUE(read(ISR) & ISR_RXUFLW);
}

TEST_F(ZynqMPCanTest, SleepWhileEnabledAndWakingOnTraffic) {
    write(SRR, CEN);
    write(ICR, 0x7fff);
    // Only SLEEP is taken while enabled.
    write(MSR, 1 << 0 | 1 << 1);
    EXPECT_EQ(read(MSR), 1u);
    EXPECT_EQ(read(SR) & (SR_SLEEP | SR_LBACK), SR_SLEEP);
    EXPECT_TRUE(read(ISR) & ISR_SLP);
    EXPECT_EQ(deliver(0x10), 1);
    EXPECT_EQ(read(MSR), 0u);
    EXPECT_EQ(read(SR) & (SR_SLEEP | SR_NORMAL), SR_NORMAL);
    EXPECT_TRUE(read(ISR) & (ISR_WKUP | ISR_RXOK));
}

TEST_F(ZynqMPCanTest, SavedStateKeepsTheFifosAndRegisters) {
    write(MSR, 1 << 1);
    write(SRR, CEN);
    write_frame(TXFIFO_ID, 0x321, 1, 0x5a, 0);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
    std::vector<uint8_t> stream = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev_, nullptr); });
    stream.push_back(0);  // what follows the section: no subsection
    resettable_reset(dev_, RESET_TYPE_COLD);
    EXPECT_EQ(read(SR), SR_CONFIG);
    ASSERT_EQ(load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev_, 1); }), 0);
    EXPECT_EQ(read(SR) & SR_LBACK, SR_LBACK);
    EXPECT_EQ(read(RXFIFO_ID), 0x321u);
    EXPECT_EQ(read(RXFIFO_DLC) >> 28, 1u);
    EXPECT_EQ(read(RXFIFO_DATA1), 0x5au);
}

}  // namespace
}  // namespace zova
