// The Zynq SPI and quad-SPI controllers and the ZynqMP generic QSPI: chip selects, FIFOs and their interrupts, the
// command snooper's dummy cycles and lane changes, dual-bus striping, the linear window's cache, the generic
// command FIFO, and the drain to a stream sink.

#include <string>
#include <vector>

#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "machine/device/interfaces.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// A flash stand-in on one bus: records every word and answers with a running count.
struct SpiProbe : SSIPeripheral {
    std::vector<uint32_t> words;
    uint8_t next = 0x40;
};

uint32_t probe_transfer(SpiProbe* p, uint32_t value) {
    p->words.push_back(value);
    return p->next++;
}

void probe_class_init(SSIPeripheralClass* k) {
    k->realize = [](SSIPeripheral*, Error**) {};
    k->transfer = hook<probe_transfer>;
    k->cs_polarity = SSI_CS_NONE;
}

const TypeRegistration<SpiProbe, SSIPeripheralClass> probe_type{
    {.name = "spips-test-probe", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<probe_class_init>}};

struct Sink : Object {
    std::vector<size_t> chunks;
    std::string bytes;
};

size_t sink_push(Sink* s, std::span<const uint8_t> data, bool) {
    s->chunks.push_back(data.size());
    s->bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
}

void sink_class_init(ObjectClass* klass) { STREAM_SINK_CLASS(klass)->push = hook<sink_push>; }

const TypeRegistration<Sink> sink_type{{
    .name = "spips-test-sink",
    .parent = TYPE_OBJECT,
    .class_init = hook<sink_class_init>,
    .interfaces = {TYPE_STREAM_SINK},
}};

constexpr hwaddr CONFIG = 0x00, INTR_STATUS = 0x04, INTR_EN = 0x08, TX_DATA = 0x1c, RX_DATA = 0x20, TXD1 = 0x80,
                 TXD2 = 0x84, LQSPI_CFG = 0xa0;
constexpr uint32_t MANUAL_CS = 1u << 14;
constexpr uint32_t RX_NOT_EMPTY = 1u << 4;

class SpipsTest : public SocTimerTest {
protected:
    void make(const char* type, int cs_lines, Object* sink = nullptr) {
        create(type, 1 + cs_lines, [&](SysBusDevice* d) {
            if (sink) {
                object_property_set_link(d, "stream-connected-dma", sink, &error_abort);
            }
        });
        for (int b = 0; b < 2; b++) {
            char name[8];
            std::snprintf(name, sizeof name, "spi%d", b);
            if (Bus* bus = zdev_get_child_bus(dev, name)) {
                probe[b] = static_cast<SpiProbe*>(ssi_create_peripheral(SSI_BUS(bus), "spips-test-probe"));
            }
        }
    }
    // The chip-select lines as a bit mask of those driven low.
    unsigned selected() const {
        unsigned mask = 0;
        for (size_t i = 1; i < levels.size(); i++) {
            mask |= levels[i] ? 0 : 1u << (i - 1);
        }
        return mask;
    }

    SpiProbe* probe[2] = {};
};

TEST_F(SpipsTest, SpiChipSelectAndReply) {
    make("xlnx.ps7-spi", 4);
    EXPECT_EQ(read(0xfc), 0x01090106u);
    // Each line goes high at reset once the FIFO is empty.
    EXPECT_EQ(selected(), 0u);
    const int rises = this->rises[1];
    write(CONFIG, 0xeu << 10);
    write(TX_DATA, 0x9f);
    EXPECT_EQ(this->rises[1], rises + 1);  // line 0 went low for the transfer...
    EXPECT_EQ(selected(), 0u);             // ...and is high again
    EXPECT_EQ(probe[0]->words, std::vector<uint32_t>{0x9f});
    EXPECT_EQ(read(RX_DATA), 0x40u);

    write(CONFIG, MANUAL_CS | (0u << 10));
    EXPECT_EQ(selected(), 0xfu);  // with manual selection all four stay low
    write(CONFIG, MANUAL_CS | (0xbu << 10));
    EXPECT_EQ(selected(), 0x4u);
}

TEST_F(SpipsTest, ZeroPumpEndsWithTheLastWordOfAShortTransfer) {
    make("xlnx.ps7-qspi", 4);
    write(CONFIG, (1u << 15) | MANUAL_CS | (0xeu << 10));  // manual start
    write(0xc4, 2);                                        // TRANSFER_SIZE: less than a word
    EXPECT_TRUE(probe[0]->words.empty());
    write(CONFIG, (1u << 16) | (1u << 15) | MANUAL_CS | (0xeu << 10));
    // One word of zeros clocks the bytes in; the size does not wrap round to four thousand million.
    EXPECT_EQ(probe[0]->words.size(), 4u);
    EXPECT_EQ(read(0xc4), 0u);
}

TEST_F(SpipsTest, InterruptStatusClearsOnReadAndFollowsTheFifos) {
    make("xlnx.ps7-spi", 4);
    write(INTR_EN, 0x4);  // transmit below threshold: true at once
    EXPECT_EQ(levels[0], 1);
    write(0x0c, 0x4);
    EXPECT_EQ(levels[0], 0);
    write(INTR_EN, RX_NOT_EMPTY);
    write(TX_DATA, 1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(INTR_STATUS) & RX_NOT_EMPTY, RX_NOT_EMPTY);
    // A write sets it again while the byte is unread.
    write(0x28, 1);
    EXPECT_EQ(read(INTR_STATUS) & RX_NOT_EMPTY, RX_NOT_EMPTY);
    read(RX_DATA);
    EXPECT_EQ(read(INTR_STATUS) & RX_NOT_EMPTY, 0u);
    EXPECT_EQ(levels[0], 0);
    save_reset_load();
    EXPECT_EQ(read(0x10), RX_NOT_EMPTY);
}

TEST_F(SpipsTest, SnooperCountsDummyCyclesAndWidensTheLink) {
    make("xlnx.ps7-qspi", 4);
    struct Case {
        uint8_t command;
        int dummy_bytes;
        size_t words;  // seen on the bus for command, address and dummies
    };
    // 0x6b: one dummy byte at one lane, 8 cycles; 0xeb: quad at once, four dummy bytes of 2 cycles.
    // 0x03: no dummies; 0x9f: no snooping, every byte goes out as it is.
    for (const Case& c :
         {Case{0x6b, 1, 1 + 3 + 8}, Case{0xeb, 4, 1 + 3 + 8}, Case{0x03, 0, 1 + 3}, Case{0x9f, 2, 1 + 3 + 2}}) {
        SCOPED_TRACE(c.command);
        probe[0]->words.clear();
        write(CONFIG, MANUAL_CS | (0xeu << 10));
        write(TXD1, c.command);
        write(TXD2, 0x0201);
        write(TXD1, 0x03);
        for (int i = 0; i < c.dummy_bytes; i++) {
            write(TXD1, 0xaa);
        }
        ASSERT_EQ(probe[0]->words.size(), c.words);
        EXPECT_EQ(probe[0]->words[0], c.command);
        EXPECT_EQ(probe[0]->words[1], 0x01u);
        EXPECT_EQ(probe[0]->words[3], 0x03u);
        // A data byte after the dummies is one transfer again.
        write(TXD1, 0x55);
        EXPECT_EQ(probe[0]->words.size(), c.words + 1);
        EXPECT_EQ(probe[0]->words.back(), 0x55u);
        write(CONFIG, MANUAL_CS | (0xfu << 10));  // deselect: the snooper starts over
    }
}

// Saved between the address and the dummy bytes of a command, the controller goes on with the command's lanes and
// dummy cycles; saved with nothing under way, it starts the next command afresh.
TEST_F(SpipsTest, CommandUnderWayOutlivesASavedState) {
    make("xlnx.ps7-qspi", 4);
    // 0xeb: quad lanes at once, so its four dummy bytes are two cycles each.
    write(CONFIG, MANUAL_CS | (0xeu << 10));
    write(TXD1, 0xeb);
    write(TXD2, 0x0201);
    write(TXD1, 0x03);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    const std::vector<uint8_t> stream =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    // The subsection ends with the lanes, the next lanes, their countdown and the replies to drop; a lane count
    // other than 1, 2 or 4 would divide the dummy cycles.
    const size_t lanes_at = stream.size() - 4 - 3;
    ASSERT_EQ(stream[lanes_at], 4);
    for (const auto& [lanes, loads] :
         {std::pair{0, false}, std::pair{3, false}, std::pair{2, true}, std::pair{4, true}}) {
        std::vector<uint8_t> damaged = stream;
        damaged[lanes_at] = uint8_t(lanes);
        damaged.push_back(0);  // no more subsections
        EXPECT_EQ(
            load_bytes(damaged, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }) == 0,
            loads)
            << lanes;
    }
    save_reset_load();
    for (int i = 0; i < 4; i++) {
        write(TXD1, 0xaa);
    }
    EXPECT_EQ(probe[0]->words.size(), 1 + 3 + 8u);
    write(CONFIG, MANUAL_CS | (0xfu << 10));
    save_reset_load();
    probe[0]->words.clear();
    write(CONFIG, MANUAL_CS | (0xeu << 10));
    write(TXD1, 0x9f);
    write(TXD1, 0x00);
    EXPECT_EQ(probe[0]->words.size(), 2u);
}

// The replies to drop count down to none: a count that one byte's cycles pass drops that byte and no more.
TEST_F(SpipsTest, DiscardedRepliesStopAtTheCount) {
    make("xlnx.ps7-spi", 4);
    for (const auto& [count, first] : {std::pair{1u, 0x41u}, std::pair{8u, 0x41u}, std::pair{9u, 0x42u}}) {
        SCOPED_TRACE(count);
        probe[0]->next = 0x40;
        write(0xc0, count << 8);
        write(CONFIG, MANUAL_CS | (0xeu << 10));
        for (int i = 0; i < 4; i++) {
            write(TX_DATA, 0x9f);
        }
        EXPECT_EQ(read(RX_DATA), first);
        write(CONFIG, MANUAL_CS | (0xfu << 10));
        while (read(INTR_STATUS) & RX_NOT_EMPTY) {
            read(RX_DATA);
        }
    }
}

TEST_F(SpipsTest, DualParallelStripesOverBothBuses) {
    make("xlnx.ps7-qspi", 4);
    write(LQSPI_CFG, 0x03a002eb | (3u << 29));
    write(CONFIG, MANUAL_CS | (0xeu << 10));
    EXPECT_EQ(selected(), 0x9u);  // chip select 0 drives line 0 and line 3
    write(TXD1, 0x9f);            // a command without snooping: sent to both
    write(TXD2, 0x0faa);
    EXPECT_EQ(probe[1]->words, (std::vector<uint32_t>{0x9f, 0xf3}));  // bits 7, 5, 3, 1 of 0xaa then 0x0f
    EXPECT_EQ(probe[0]->words, (std::vector<uint32_t>{0x9f, 0x03}));  // bits 6, 4, 2, 0
}

// Over two buses a step moves one byte per bus: a lone byte left in the transmit FIFO goes with a 0 beside it,
// and a receive FIFO with room for one byte keeps the first and drops the other, which is an overflow.
TEST_F(SpipsTest, DualParallelStepsWithOneByteOfDataOrRoom) {
    make("xlnx.ps7-qspi", 4);
    write(LQSPI_CFG, 0x03a002eb | (3u << 29));
    write(CONFIG, MANUAL_CS | (0xeu << 10));
    write(TXD1, 0x9f);  // a command that is not snooped: the rest is striped
    write(TXD1, 0x5a);
    EXPECT_EQ(probe[1]->words, (std::vector<uint32_t>{0x9f, 0x30}));  // bits 7, 5, 3, 1 of 0x5a then of 0
    EXPECT_EQ(probe[0]->words, (std::vector<uint32_t>{0x9f, 0xc0}));  // bits 6, 4, 2, 0
    write(CONFIG, MANUAL_CS | (0xfu << 10));

    // Two bytes are left unread. A fast read's command, three address bytes and dummy leave one byte each in
    // the 256-byte receive FIFO, then each data step leaves two, until one byte of room is left.
    write(CONFIG, MANUAL_CS | (0xeu << 10));
    write(TX_DATA, 0x0000000b);
    write(TXD1, 0);
    for (int i = 0; i < 124; i++) {
        write(TXD2, 0);
    }
    constexpr uint32_t RX_FULL = 1u << 5, RX_OVERFLOW = 1u << 0;
    EXPECT_EQ(read(INTR_STATUS) & (RX_FULL | RX_OVERFLOW), 0u);
    write(TXD2, 0);
    EXPECT_EQ(read(INTR_STATUS) & (RX_FULL | RX_OVERFLOW), RX_FULL | RX_OVERFLOW);
    write(TXD2, 0);
    EXPECT_EQ(read(INTR_STATUS) & RX_OVERFLOW, RX_OVERFLOW);
}

TEST_F(SpipsTest, LinearWindowReadsAWholeLineAndCachesIt) {
    make("xlnx.ps7-qspi", 4);
    write(CONFIG, 0xeu << 10);
    write(LQSPI_CFG, 0x80000003);  // linear mode, plain read, no dummies
    MemoryRegion* window = sysbus_mmio_get_region(dev, 1);
    uint64_t value = 0;
    ASSERT_EQ(memory_region_io_read(window, 0x404, &value, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    ASSERT_GE(probe[0]->words.size(), 4u + 1024u);
    EXPECT_EQ((std::vector<uint32_t>(probe[0]->words.begin(), probe[0]->words.begin() + 4)),
              (std::vector<uint32_t>{0x03, 0x00, 0x04, 0x00}));
    // The flash answered 0x40 + n to its n-th byte; data begin after the four command bytes.
    const uint8_t b = uint8_t(0x40 + 4 + 4);
    EXPECT_EQ(value, uint64_t(b) | uint64_t(uint8_t(b + 1)) << 8 | uint64_t(uint8_t(b + 2)) << 16 |
                         uint64_t(uint8_t(b + 3)) << 24);
    const size_t seen = probe[0]->words.size();
    memory_region_io_read(window, 0x7fc, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(probe[0]->words.size(), seen);  // from the cache
    write(LQSPI_CFG, 0x80000003);
    memory_region_io_read(window, 0x400, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_GT(probe[0]->words.size(), seen);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(memory_region_io_write(window, 0x10, 1, MO_32, MEMTXATTRS_UNSPECIFIED), MEMTX_ERROR);
    EXPECT_NE(log.take().find("lqspi_write Unexpected 32-bit access to 0x10 (value: 0x1\n"), std::string::npos);
}

constexpr hwaddr GQSPI_CFG = 0x100, GQSPI_ISR = 0x104, GQSPI_TXD = 0x11c, GQSPI_RXD = 0x120, GEN_FIFO = 0x140,
                 GQSPI_SELECT = 0x144, DATA_STS = 0x15c;
constexpr uint32_t GF_LOW = (1u << 12) | (1u << 14), GF_BOTH = GF_LOW | (1u << 13) | (1u << 15);
constexpr uint32_t GF_XFER = 1u << 8, GF_EXP = 1u << 9, GF_TX = 1u << 16, GF_RX = 1u << 17, GF_STRIPE = 1u << 18;

TEST_F(SpipsTest, GenericFifoEntries) {
    make("xlnx.usmp-gqspi", 4);
    EXPECT_EQ(read(0x1fc), 0x010a0000u);
    write(GQSPI_SELECT, 1);
    write(GEN_FIFO, GF_LOW);  // chip select only
    EXPECT_EQ(selected(), 0x1u);
    EXPECT_TRUE(probe[0]->words.empty());
    write(GQSPI_TXD, 0x44332211);
    write(GEN_FIFO, GF_LOW | GF_TX | GF_XFER | 4);
    EXPECT_EQ(probe[0]->words, (std::vector<uint32_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(probe[1]->words, probe[0]->words);  // the other bus sees copies

    // A receive of 3 bytes is padded to a word.
    write(GEN_FIFO, GF_LOW | GF_RX | GF_XFER | 3);
    EXPECT_EQ(read(GQSPI_RXD), 0x00464544u);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    EXPECT_EQ(read(GQSPI_RXD), 0u);
    // Exponent 8: 256 bytes.
    probe[0]->words.clear();
    write(GEN_FIFO, GF_LOW | GF_RX | GF_XFER | GF_EXP | 8);
    EXPECT_EQ(probe[0]->words.size(), 256u);
    for (int i = 0; i < 64; i++) {
        read(GQSPI_RXD);
    }
    // Exponent 40: logged, and nothing happens.
    write(GEN_FIFO, GF_LOW | GF_RX | GF_XFER | GF_EXP | 40);
    EXPECT_EQ(probe[0]->words.size(), 256u);
    EXPECT_EQ(read(DATA_STS), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("Read from empty GQSPI RX FIFO\n"), std::string::npos);
    EXPECT_NE(text.find("QSPI exponential transfer too long - 2 ^ 40 requested\n"), std::string::npos);

    // Striped receive of 8 bytes over both buses: 4 steps, replies alternate.
    probe[0]->words.clear();
    probe[1]->words.clear();
    write(GEN_FIFO, GF_BOTH | GF_RX | GF_XFER | GF_STRIPE | 8);
    EXPECT_EQ(probe[0]->words.size(), 4u);
    EXPECT_EQ(probe[1]->words.size(), 4u);
    const uint32_t w0 = read(GQSPI_RXD);
    EXPECT_EQ(w0 & 0xff, probe[0]->next - 4u);
    EXPECT_EQ((w0 >> 8) & 0xff, uint32_t(uint8_t(probe[1]->next - 4)));
}

TEST_F(SpipsTest, GenericManualStartWaitsForTheStartBit) {
    make("xlnx.usmp-gqspi", 4);
    write(GQSPI_SELECT, 1);
    write(GQSPI_CFG, 1u << 29);
    write(GQSPI_TXD, 0x11);
    write(GEN_FIFO, GF_LOW | GF_TX | GF_XFER | 1);
    EXPECT_TRUE(probe[0]->words.empty());
    EXPECT_EQ(read(GQSPI_ISR) & (1u << 7), 0u);  // command FIFO not empty
    write(GQSPI_CFG, (1u << 29) | (1u << 28));
    EXPECT_EQ(probe[0]->words, std::vector<uint32_t>{0x11});
    EXPECT_EQ(read(GQSPI_CFG), 1u << 29);
}

TEST_F(SpipsTest, GenericReceiveDrainsToTheSinkInBursts) {
    auto* sink = object_new<Sink>("spips-test-sink");
    object_property_add_child(object_get_objects_root(), "spips-test-sink", sink);
    object_unref(sink);
    make("xlnx.usmp-gqspi", 4, sink);
    write(GQSPI_SELECT, 1);
    write(GQSPI_CFG, 2u << 30);
    write(GEN_FIFO, GF_LOW | GF_RX | GF_XFER | 100);
    EXPECT_EQ(sink->chunks, (std::vector<size_t>{64, 36}));
    EXPECT_EQ(sink->bytes.size(), 100u);
    EXPECT_EQ(uint8_t(sink->bytes[0]), 0x40);
    EXPECT_EQ(read(DATA_STS), 0u);
    object_unparent(dev);
    dev = nullptr;
    rcu_drain_callbacks();
    object_unparent(sink);
}

TEST_F(SpipsTest, RealizeRefusesBadBusCountsAndBurstSizes) {
    for (int busses : {0, 3}) {
        SysBusDevice* d = sysbus_new("xlnx.ps7-spi");
        zdev_prop_set_uint8(d, "num-busses", uint8_t(busses));
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
        EXPECT_STREQ(err.message(), busses ? "requested number of SPI busses 3 exceeds maximum 2"
                                           : "requested number of SPI busses 0 is below minimum 1");
        object_unparent(d);
    }
    // A burst of 0 bytes would drain nothing to the sink and spin.
    for (uint32_t burst : {0u, 4096u}) {
        SysBusDevice* d = sysbus_new("xlnx.usmp-gqspi");
        zdev_prop_set_uint32(d, "dma-burst-size", burst);
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
        EXPECT_STREQ(err.message(), burst ? "qspi dma burst size 4096 exceeds maximum limit 2048"
                                          : "qspi dma burst size 0 is below minimum 1");
        object_unparent(d);
    }
}

}  // namespace
}  // namespace zova
