// The ZynqMP CAN controller on a CAN bus with a test client: loopback, the high-priority buffer, acceptance
// filters, sleep, and reads of an empty receive FIFO.

#include <gtest/gtest.h>

#include <vector>

#include "base/async/big_lock.h"
#include "base/util/byte_order.h"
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

    /// Loops a frame back into the receive FIFO and returns the saved state, ready to load.
    std::vector<uint8_t> save_with_a_frame_back() {
        write(MSR, 1 << 1);
        write(SRR, CEN);
        write_frame(TXFIFO_ID, 0x321, 1, 0x5a, 0);
        std::vector<uint8_t> stream =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd(), dev_, nullptr); });
        stream.push_back(0);  // what follows the section: no subsection
        return stream;
    }
    const VMStateDescription* vmsd() const { return DEVICE_GET_CLASS(dev_)->vmsd; }
    int load(const std::vector<uint8_t>& stream) {
        return load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd(), dev_, 1); });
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
    const std::vector<uint8_t> stream = save_with_a_frame_back();
    resettable_reset(dev_, RESET_TYPE_COLD);
    EXPECT_EQ(read(SR), SR_CONFIG);
    ASSERT_EQ(load(stream), 0);
    EXPECT_EQ(read(SR) & SR_LBACK, SR_LBACK);
    EXPECT_EQ(read(RXFIFO_ID), 0x321u);
    EXPECT_EQ(read(RXFIFO_DLC) >> 28, 1u);
    EXPECT_EQ(read(RXFIFO_DATA1), 0x5au);
}

// The FIFOs hold whole words; a saved state with part of a word in one is refused, where a read of the receive
// FIFO took a byte that the FIFO did not hold and failed an assertion.
TEST_F(ZynqMPCanTest, ALoadRefusesAFifoHoldingPartOfAWord) {
    const std::vector<uint8_t> saved = save_with_a_frame_back();
    // Each FIFO travels as its bytes, its head and its count, the receive FIFO of 1 KiB first, then the transmit
    // FIFO of 1 KiB and the high-priority buffer of 16 bytes.
    constexpr size_t RX_COUNT = 1024 + 4, TX_COUNT = RX_COUNT + 4 + 1024 + 4, TXHPB_COUNT = TX_COUNT + 4 + 16 + 4;
    auto count_at = [&](size_t at) { return load_be<uint32_t>(saved.data() + at); };
    ASSERT_EQ(count_at(RX_COUNT), 16u);  // the frame that came back
    ASSERT_EQ(count_at(TX_COUNT), 0u);
    ASSERT_EQ(count_at(TXHPB_COUNT), 0u);
    struct Case {
        size_t at;
        uint32_t count;
        bool accepted;
    };
    for (const Case& c : {Case{RX_COUNT, 17, false}, Case{RX_COUNT, 12, true}, Case{TX_COUNT, 2, false},
                          Case{TX_COUNT, 8, true}, Case{TXHPB_COUNT, 3, false}}) {
        std::vector<uint8_t> bytes = saved;
        store_be<uint32_t>(bytes.data() + c.at, c.count);
        EXPECT_EQ(load(bytes) == 0, c.accepted) << c.at << " " << c.count;
    }
    ASSERT_EQ(load(saved), 0);
    EXPECT_EQ(read(RXFIFO_ID), 0x321u);
}

}  // namespace
}  // namespace zova
