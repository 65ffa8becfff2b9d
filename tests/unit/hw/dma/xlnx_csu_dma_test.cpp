// The CSU DMA: a source channel's bursts to its sink with LAST_WORD, back-pressure and the stream timeout, a
// destination channel's writes, the done count, fixed bursts, bad addresses and the borrowed read.

#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "hw/dma/xlnx_csu_dma.h"
#include "machine/device/interfaces.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/dma/dma_fixture.h"

namespace zova {
namespace {

// Drives the CSU DMA model through its registers and checks what reaches a recording sink or the
// test RAM. A test first calls make(), which builds a source channel linked to a CsuSink or a
// destination channel that is itself pushed into. Writing SIZE starts a source transfer, so ADDR
// and CTRL have to be set before it. The first slice moves inside that write, and the tests poll
// the main loop for the rest. Setting the sink's busy flag holds the source back until the stored
// callback is called.
struct CsuSink : Object {
    std::vector<size_t> chunks;
    std::vector<bool> eops;
    std::string bytes;
    bool busy = false;
    Callback<void()> notify;
};

// Takes the whole span whatever busy says, so a source is held back only through can_push. One
// call is one entry in chunks, which lets the tests see how a transfer was cut into bursts.
size_t csu_sink_push(CsuSink* s, std::span<const uint8_t> data, bool eop) {
    s->chunks.push_back(data.size());
    s->eops.push_back(eop);
    s->bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
}

// The callback is kept only on a refusal. Nothing here calls it when busy drops: the test has to
// clear busy and then call notify itself.
bool csu_sink_can_push(CsuSink* s, Callback<void()> notify) {
    if (s->busy) {
        s->notify = notify;
    }
    return !s->busy;
}

void csu_sink_class_init(ObjectClass* klass) {
    STREAM_SINK_CLASS(klass)->push = hook<csu_sink_push>;
    STREAM_SINK_CLASS(klass)->can_push = hook<csu_sink_can_push>;
}

const TypeRegistration<CsuSink> csu_sink_type{{
    .name = "csu-dma-test-sink",
    .parent = TYPE_OBJECT,
    .class_init = hook<csu_sink_class_init>,
    .interfaces = {TYPE_STREAM_SINK},
}};

constexpr hwaddr ADDR = 0x00, SIZE = 0x04, STATUS = 0x08, CTRL = 0x0c, CRC = 0x10, INT_STATUS = 0x14, INT_ENABLE = 0x18,
                 INT_DISABLE = 0x1c, INT_MASK = 0x20, CTRL2 = 0x24;
constexpr uint32_t DONE = 1u << 1, MEM_DONE = 1u << 0, BUS_ERROR = 1u << 2, TIMEOUT = 1u << 3, OVERFLOW = 1u << 7;

class CsuDmaTest : public SocDmaTest {
protected:
    // Has to be the first call of a test, since the fixture has no SetUp that creates the device.
    // A null dma means the fixture's RAM.
    void make(bool is_dst, MemoryRegion* dma = nullptr) {
        if (!is_dst) {
            sink = object_new<CsuSink>("csu-dma-test-sink");
            object_property_add_child(object_get_objects_root(), "csu-dma-test-sink", sink);
            // The object tree keeps the sink alive from here on, so the raw pointer stays valid
            // until TearDown unparents it.
            object_unref(sink);
        }
        create("xlnx.csu_dma", 1, [&](SysBusDevice* d) {
            object_property_set_link(d, "dma", dma ? dma : &ram_region, &error_abort);
            zdev_prop_set_bit(d, "is-dst", is_dst);
            if (sink) {
                object_property_set_link(d, "stream-connected-dma", sink, &error_abort);
            }
        });
        // The device's region is a container around its register block.
        ASSERT_EQ(mr->subregions.size(), 1u);
        mr = mr->subregions[0];
    }
    // The device goes first because it is linked to the sink, and pending RCU callbacks run before
    // the sink is unparented. A destination channel has no sink to remove.
    void TearDown() override {
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
        if (sink) {
            object_unparent(sink);
        }
    }
    CsuSink* sink = nullptr;
};

TEST_F(CsuDmaTest, SourceBurstsAndLastWord) {
    make(false);
    EXPECT_EQ(read(CTRL), 0x003ffa00u);
    EXPECT_EQ(read(INT_MASK), 0xffu);
    // The mask ignores direct writes. Bits change through INT_ENABLE, which clears them: 0xff
    // without DONE (bit 1) is 0xfd.
    write(INT_MASK, 0);
    EXPECT_EQ(read(INT_MASK), 0xffu);
    write(INT_ENABLE, DONE);
    EXPECT_EQ(read(INT_ENABLE), 0u);
    EXPECT_EQ(read(INT_MASK), 0xfdu);

    pattern(0x1000, 10000 / 4);
    write(ADDR, 0x1000);
    // Bit 0 is a flag and not part of the length. 10000 bytes go out as 4096 + 4096 + 1808, and
    // only the last burst carries end of packet. SIZE then reads 1: nothing left, flag still set.
    write(SIZE, 10000 | 1);  // LAST_WORD
    EXPECT_EQ(sink->chunks, (std::vector<size_t>{4096, 4096, 1808}));
    EXPECT_EQ(sink->eops, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(std::memcmp(sink->bytes.data(), ram + 0x1000, 10000), 0);
    EXPECT_EQ(read(SIZE), 1u);
    EXPECT_EQ(read(ADDR), 0x1000u + 10000);
    EXPECT_EQ(read(INT_STATUS), DONE | MEM_DONE);
    // The done count starts at bit 13, so this is a count of one.
    EXPECT_EQ(read(STATUS), 1u << 13);
    EXPECT_EQ(levels[0], 1);
    // The CRC register is a plain sum of the 32-bit words moved, wrapping at 32 bits.
    uint32_t crc = 0;
    for (unsigned i = 0; i < 10000; i += 4) {
        crc += peek32(0x1000 + i);
    }
    EXPECT_EQ(read(CRC), crc);
    write(INT_STATUS, DONE);
    EXPECT_EQ(read(STATUS), 0u);
    // MEM_DONE was not acknowledged, but it is still masked and so does not hold the line up.
    EXPECT_EQ(levels[0], 0);
}

/// A transfer of up to 512 MiB moves a slice within the register write that starts it, and goes on from the main loop.
TEST_F(CsuDmaTest, ALongSourceTransferMovesInSlices) {
    make(false);
    write(CTRL, 0x003ffa00 | (1u << 22));  // fixed bursts: all from one place in the RAM
    write(ADDR, 0x1000);
    write(SIZE, 4u << 20);
    EXPECT_EQ(sink->bytes.size(), 1u << 20);
    EXPECT_EQ(read(SIZE), 3u << 20);
    EXPECT_EQ(read(INT_STATUS) & DONE, 0u);
    // Three more slices of 1 MiB are due. The bound turns a stalled transfer into a failed check
    // instead of an endless loop.
    for (int i = 0; i < 10 && read(SIZE); i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(sink->bytes.size(), 4u << 20);
    EXPECT_EQ(read(INT_STATUS) & DONE, DONE);

    // One that is reset between two slices stays stopped; a borrowed read runs to its end.
    write(SIZE, 2u << 20);
    device_cold_reset(dev);
    aio_poll(zova_get_aio_context(), false);
    EXPECT_EQ(sink->bytes.size(), 5u << 20);
    // The reset dropped the fixed-burst bit, so it is set again before the read. The full 2 MiB
    // arrive before the call returns, with no polling: 5 + 2 = 7 MiB.
    write(CTRL, 0x003ffa00 | (1u << 22));
    EXPECT_EQ(XLNX_CSU_DMA_GET_CLASS(dev)->read(dev, 0x1000, 2u << 20), MEMTX_OK);
    EXPECT_EQ(sink->bytes.size(), 7u << 20);
}

/// A bus whose first 64 KiB are a device that changes the memory map with every read, as a flash switching its mode
/// with every access would.
class CsuDmaMapChangeTest : public CsuDmaTest {
protected:
    // Each read toggles the flag region, which lies at 0x80000, outside the transferred range. The
    // map changes every time while the data source itself stays in place.
    static uint64_t switching_read(void* opaque, hwaddr, unsigned) {
        auto* t = static_cast<CsuDmaMapChangeTest*>(opaque);
        t->flag_on = !t->flag_on;
        memory_region_set_enabled_flag(&t->flag, t->flag_on);
        return 0;
    }
    // Accesses are exactly 4 bytes wide, so a 4096-byte burst makes 1024 reads and as many map
    // changes.
    static constexpr MemoryRegionOps switching_ops{
        .read = switching_read,
        .write = [](void*, hwaddr, uint64_t, unsigned) {},
        .valid = {.min_access_size = 4, .max_access_size = 4},
    };
    void SetUp() override {
        memory_region_init_container(&bus, nullptr, "csu-dma-test-bus", 0x100000);
        memory_region_init_with_ops(&switching, nullptr, &switching_ops, this, "csu-dma-test-switching", 0x10000);
        memory_region_init_with_ops(&flag, nullptr, &switching_ops, this, "csu-dma-test-flag", 0x1000);
        memory_region_attach_subregion(&bus, 0, &switching);
        memory_region_attach_subregion(&bus, 0x80000, &flag);
    }
    void TearDown() override {
        // The device is torn down before the regions it reads through are released.
        CsuDmaTest::TearDown();
        memory_region_release(&flag);
        memory_region_release(&switching);
        memory_region_release(&bus);
        rcu_drain_callbacks();
    }
    MemoryRegion bus;
    MemoryRegion switching;
    MemoryRegion flag;
    bool flag_on = true;
};

/// A slice ends once its reads have changed the map a few hundred times: a burst of 1024 words does, and the next
/// burst follows from the main loop.
TEST_F(CsuDmaMapChangeTest, ASliceEndsOnceItHasChangedTheMapOftenEnough) {
    make(false, &bus);
    write(ADDR, 0);
    write(SIZE, 0x10000);
    EXPECT_EQ(sink->bytes.size(), 4096u);
    EXPECT_EQ(read(SIZE), 0x10000u - 4096);
    EXPECT_EQ(read(INT_STATUS) & DONE, 0u);
    // 0x10000 bytes are 16 bursts. One went out with the register write, which leaves 15 for the
    // loop.
    for (int i = 0; i < 32 && read(SIZE); i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(sink->bytes.size(), 0x10000u);
    EXPECT_EQ(read(INT_STATUS) & DONE, DONE);
}

TEST_F(CsuDmaTest, SourceWaitsForTheSinkAndTimesOut) {
    make(false);
    write(INT_DISABLE, 0);
    write(INT_ENABLE, TIMEOUT);
    sink->busy = true;
    write(CTRL2, 0xfff8 | (1u << 22));  // timeout enabled, prescaler 0xfff
    write(CTRL, 0x003ffa00 & ~(0xfffu << 10));
    write(CTRL, (0x003ffa00 & ~(0xfffu << 10)) | (10u << 10));  // timeout 10 ticks of 400 MHz / 4096
    write(ADDR, 0x2000);
    // Bit 1 is dropped and bit 0 is LAST_WORD, so 0x1003 asks for 0x1000 bytes and reads back as
    // 0x1001.
    write(SIZE, 0x1003);
    EXPECT_EQ(read(SIZE), 0x1001u);  // nothing moved, LAST_WORD shows
    EXPECT_TRUE(sink->chunks.empty());
    // Ten ticks last 10 * 4096 / 400 MHz = 102400 ns, and the extra 1000 ns put the clock past the
    // deadline.
    advance(10 * 4096 * 1'000'000'000ll / 400'000'000 + 1000);
    EXPECT_EQ(read(INT_STATUS) & TIMEOUT, TIMEOUT);
    EXPECT_EQ(levels[0], 1);
    sink->busy = false;
    // The timeout only raised its interrupt. The transfer is still pending, and the callback
    // resumes it with the full burst.
    sink->notify();
    EXPECT_EQ(sink->chunks, std::vector<size_t>{0x1000});
    EXPECT_EQ(read(SIZE), 1u);
}

TEST_F(CsuDmaTest, DestinationWritesWhatItIsGiven) {
    make(true);
    EXPECT_EQ(read(CTRL), 0x803ffa00u);
    const uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_FALSE(stream_can_push(dev, [] {}));
    // With no size programmed the channel takes nothing.
    EXPECT_EQ(stream_push(dev, data, false), 0u);
    write(ADDR, 0x3000);
    write(SIZE, 100);
    EXPECT_TRUE(stream_can_push(dev, [] {}));
    // Only whole words are accepted: of 7 bytes 4 are taken, and the pusher keeps the other 3.
    EXPECT_EQ(stream_push(dev, data, false), 4u);
    EXPECT_EQ(peek32(0x3000), 0x04030201u);
    EXPECT_EQ(read(SIZE), 96u);
    EXPECT_EQ(read(ADDR), 0x3004u);

    // Byte swapped and in fixed bursts: the address stays.
    write(CTRL, 0x803ffa00 | (1u << 22) | (1u << 23));
    EXPECT_EQ(stream_push(dev, std::span(data, 4), false), 4u);
    EXPECT_EQ(peek32(0x3004), 0x01020304u);
    EXPECT_EQ(read(ADDR), 0x3004u);
    EXPECT_EQ(read(SIZE), 92u);

    log.start(LOGMASK_GUEST_ERRORS);
    write(CTRL, 0x803ffa00 | 1);  // paused: dropped
    // A paused channel reports all 7 bytes as taken, unlike the 4 above, so the pusher does not
    // retry what was lost.
    EXPECT_EQ(stream_push(dev, data, false), 7u);
    EXPECT_EQ(read(INT_STATUS) & OVERFLOW, OVERFLOW);
    write(CTRL, 0x803ffa00);
    write(ADDR, 0x7ff00000);  // outside the RAM
    // The push still counts as accepted, and the failed write shows only in the interrupt status
    // and the log.
    EXPECT_EQ(stream_push(dev, std::span(data, 4), false), 4u);
    EXPECT_EQ(read(INT_STATUS) & BUS_ERROR, BUS_ERROR);
    const std::string text = log.take();
    EXPECT_NE(text.find("csu-dma: DST channel dropping 7 b of data.\n"), std::string::npos);
    EXPECT_NE(text.find("xlnx_csu_dma_write: Bad address 000000007ff00000 for mem write"), std::string::npos);
}

TEST_F(CsuDmaTest, ZeroSizeIsDoneAtOnceAndTheDoneCountWraps) {
    make(true);
    for (unsigned i = 1; i <= 9; i++) {
        write(SIZE, 0);
        // The count has three bits: the eighth completion brings it back to 0 and the ninth reads
        // 1.
        EXPECT_EQ(read(STATUS) >> 13, i % 8);
    }
    EXPECT_EQ(read(INT_STATUS), DONE);  // a destination has no memory-done
    write(INT_STATUS, DONE);
    EXPECT_EQ(read(STATUS) >> 13, 0u);
    save_reset_load();
    EXPECT_EQ(read(CTRL), 0x803ffa00u);
}

TEST_F(CsuDmaTest, BorrowedReadAndRealizeErrors) {
    make(false);
    pattern(0x4000, 16);
    auto* k = XLNX_CSU_DMA_GET_CLASS(dev);
    EXPECT_EQ(k->read(dev, 0x4000, 64), MEMTX_OK);
    EXPECT_EQ(sink->bytes.size(), 64u);
    sink->busy = true;
    // The borrowed read does not wait for a busy sink but fails at once.
    EXPECT_EQ(k->read(dev, 0x4000, 64), MEMTX_ERROR);

    // Neither link is set in either case. A source reports the missing stream before the missing
    // dma link, while a destination needs no stream and reports dma.
    for (bool is_dst : {false, true}) {
        SysBusDevice* d = sysbus_new("xlnx.csu_dma");
        zdev_prop_set_bit(d, "is-dst", is_dst);
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
        EXPECT_STREQ(err.message(),
                     is_dst ? "xlnx.csu_dma 'dma' link not set" : "zynqmp.csu-dma: Stream not connected");
        object_unparent(d);
    }
}

}  // namespace
}  // namespace zova
