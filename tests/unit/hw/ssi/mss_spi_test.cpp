// The SmartFusion2 MSS SPI controller: reset values, frame-counted transfers and the chip select, FIFO depths and
// level flags, the frame-size check, interrupt status that only reset clears, read-only registers and saved state.

#include <gtest/gtest.h>

#include <vector>

#include "base/util/error.h"
#include "hw/ssi/ssi.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CONTROL = 0x00, DFSIZE = 0x04, STATUS = 0x08, INTCLR = 0x0c, RX = 0x10, TX = 0x14, CLKGEN = 0x18,
                 MIS = 0x20, RIS = 0x24;
constexpr uint32_t ENABLE = 1, SPS = 1u << 26, BIGFIFO = 1u << 29;
constexpr uint32_t frames(uint32_t n) { return n << 8; }

/// Answers each frame with the frame plus one, and records it with the chip-select level it saw.
struct FramePeripheral : SSIPeripheral {
    std::vector<uint32_t> frames;
};

void frame_realize(SSIPeripheral*, Error**) {}

uint32_t frame_transfer(SSIPeripheral* dev, uint32_t value) {
    static_cast<FramePeripheral*>(dev)->frames.push_back(value);
    return value + 1;
}

void frame_class_init(SSIPeripheralClass* spc) {
    spc->realize = frame_realize;
    spc->transfer = frame_transfer;
    spc->cs_polarity = SSI_CS_NONE;
}

const TypeRegistration<FramePeripheral, SSIPeripheralClass> frame_type{
    {.name = "test-mss-spi-frames", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<frame_class_init>}};

class MssSpiTest : public GpioDeviceTest {
protected:
    void SetUp() override {
        create("mss-spi", 0, 0);
        auto* bus = SSI_BUS(zdev_get_child_bus(dev, "spi"));
        peripheral = static_cast<FramePeripheral*>(ssi_create_peripheral(bus, "test-mss-spi-frames"));
        // Every change of the interrupt and the chip select, in order.
        for (int i = 0; i < 2; i++) {
            IRQ* irq = zova_allocate_irq([this](int n, int l) { changes.emplace_back(n, l); }, i);
            irqs.push_back(irq);
            sysbus_connect_irq(dev, i, irq);
        }
    }
    std::vector<std::pair<int, int>> cs_changes() {
        std::vector<std::pair<int, int>> cs;
        for (auto c : changes) {
            if (c.first == 1) {
                cs.push_back(c);
            }
        }
        changes.clear();
        return cs;
    }
    FramePeripheral* peripheral = nullptr;
    std::vector<std::pair<int, int>> changes;
};

TEST_F(MssSpiTest, ResetValues) {
    EXPECT_EQ(read(CONTROL), 0x80000102u);
    EXPECT_EQ(read(DFSIZE), 0x4u);
    EXPECT_EQ(read(STATUS), 0x2440u);
    EXPECT_EQ(read(CLKGEN), 0x7u);
    EXPECT_EQ(read(CONTROL + 1, 1), 0x02u);  // the offset is rounded down: the register, cut to the size
    write(TX, 0x1);
    EXPECT_TRUE(peripheral->frames.empty());  // disabled
}

TEST_F(MssSpiTest, FrameCountedTransfersAndTheChipSelect) {
    write(CONTROL, ENABLE | frames(1));
    write(TX, 0x10);
    EXPECT_EQ(peripheral->frames, (std::vector<uint32_t>{0x10}));
    EXPECT_EQ(cs_changes(), (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}, {1, 1}}));
    EXPECT_EQ(read(RIS) & 0x3, 0x3u);
    EXPECT_EQ(read(RX), 0x11u);
    write(TX, 0x20);  // the count was reloaded
    EXPECT_EQ(peripheral->frames.size(), 2u);

    for (uint32_t keep : {0u, SPS}) {
        SCOPED_TRACE(keep);
        write(CONTROL, ENABLE | frames(3) | keep);
        write(INTCLR, 0x7);
        write(TX, 1);
        write(TX, 2);
        EXPECT_EQ(read(RIS) & 0x3, 0u);  // not done yet
        const auto cs = cs_changes();
        ASSERT_FALSE(cs.empty());
        EXPECT_EQ(cs.back().second, keep ? 0 : 1);
        write(TX, 3);
        EXPECT_EQ(read(RIS) & 0x3, 0x3u);
        EXPECT_EQ(cs_changes().back().second, 1);
    }
}

TEST_F(MssSpiTest, FifoDepthsAndLevelFlags) {
    // Disabled, depth 4: the third frame is one from full, the fourth full, the fifth dropped.
    for (uint32_t i = 1; i <= 5; i++) {
        write(TX, i);
        const uint32_t st = read(STATUS);
        EXPECT_EQ((st >> 9) & 1, i >= 3 ? 1u : 0u) << i;
        EXPECT_EQ((st >> 8) & 1, i >= 4 ? 1u : 0u) << i;
        EXPECT_EQ(st & (1u << 10), 0u);
    }
    write(CONTROL, ENABLE | frames(8));
    write(TX, 6);  // dropped, but the queued frames go out
    EXPECT_EQ(peripheral->frames, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(read(STATUS) & 0x74, 0x30u);  // receive FIFO one from full and full, not empty, no overflow
    write(TX, 7);                           // its reply finds the receive FIFO full
    EXPECT_EQ(read(STATUS) & 0x4, 0x4u);
    EXPECT_EQ(read(RIS) & 0x4, 0x4u);
    EXPECT_EQ(read(RX), 2u);
    EXPECT_EQ(read(STATUS) & 0x14, 0u);  // an RX read clears full and overflow

    // Big-FIFO depths by frame size.
    struct Case {
        uint32_t size, depth;
    };
    for (const Case& c : {Case{8, 32}, Case{12, 16}, Case{20, 8}}) {
        SCOPED_TRACE(c.size);
        write(CONTROL, 0x80000000);  // reset
        write(DFSIZE, c.size);
        write(CONTROL, BIGFIFO);
        for (uint32_t i = 0; i < c.depth + 1; i++) {
            write(TX, i);
        }
        write(CONTROL, BIGFIFO | ENABLE | frames(40));
        write(TX, 0);
        peripheral->frames.clear();
        write(TX, 0);  // one more frame fits once the FIFO has drained
        EXPECT_EQ(peripheral->frames.size(), 1u);
    }
}

TEST_F(MssSpiTest, FrameSizeCheckAndReadOnlyRegisters) {
    log.start(LOGMASK_GUEST_ERRORS);
    write(DFSIZE, 33);
    EXPECT_EQ(read(DFSIZE), 4u);
    write(DFSIZE, 0x120);  // bits above the size are kept
    EXPECT_EQ(read(DFSIZE), 0x120u);
    write(CONTROL, ENABLE | frames(1));
    write(DFSIZE, 8);
    EXPECT_EQ(read(DFSIZE), 0x120u);
    write(STATUS, 0);
    write(RIS, 0);
    write(CONTROL, 0);
    EXPECT_EQ(read(RX), 0u);
    EXPECT_EQ(log.take(), "spi_write: Incorrect size 33 provided.Maximum frame size is 32\n"
                          "spi_write: Write to read only register 0x8\n"
                          "spi_write: Write to read only register 0x24\n"
                          "spi_read: Reading empty RX_FIFO\n");
}

TEST_F(MssSpiTest, MaskedStatusFollowsTheRawStatus) {
    write(CONTROL, ENABLE | frames(1) | (1u << 5));
    write(TX, 1);
    EXPECT_EQ(read(MIS), 0x1u);
    EXPECT_EQ(irqs.size(), 2u);
    EXPECT_EQ(changes.empty(), false);
    write(INTCLR, 0x7);
    EXPECT_EQ(read(RIS), 0u);
    EXPECT_EQ(read(MIS), 0u);
    int level = -1;
    for (auto c : changes) {
        if (c.first == 0) {
            level = c.second;
        }
    }
    EXPECT_EQ(level, 0);
    write(TX, 2);
    EXPECT_EQ(read(MIS), 0x1u);
    changes.clear();
    write(CONTROL, 0x80000000);
    EXPECT_EQ(read(MIS), 0u);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), std::make_pair(0, 0));
}

TEST_F(MssSpiTest, StateSurvivesSaveAndLoad) {
    write(TX, 0x77);
    write(CONTROL, ENABLE | frames(2));
    write(TX, 0x78);  // both go out; the transfer ends
    write(CLKGEN, 0x3);
    save_reset_load();
    EXPECT_EQ(read(CONTROL), ENABLE | frames(2));
    EXPECT_EQ(read(CLKGEN), 0x3u);
    EXPECT_EQ(read(RX), 0x78u);
    EXPECT_EQ(read(RX), 0x79u);
    EXPECT_EQ(read(STATUS) & 0x40, 0x40u);
}

}  // namespace
}  // namespace zova
