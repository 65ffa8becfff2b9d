// The PXA2xx DMA controller: no-descriptor-fetch and descriptor-fetch transfers in system memory, flow control
// by request lines with end of receive, the interrupt summaries, bad widths and offsets, hostile commands and
// mappings, the creation helper and saved state.

#include <algorithm>

#include "hw/dma/pxa2xx_dma.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/device_state_text.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr uint32_t BASE = 0xa0000000;  // where the test RAM sits in system memory
constexpr hwaddr DALGN = 0xa0, DINT = 0xf0, DRCMR0 = 0x100, DRCMR64 = 0x1100;
constexpr uint32_t STARTINTR = 1u << 1, ENDINTR = 1u << 2, STOPINTR = 1u << 3, RASINTR = 1u << 4, REQPEND = 1u << 8,
                   EORINT = 1u << 9, EORIRQEN = 1u << 28, NODESC = 1u << 30, RUN = 1u << 31;
constexpr uint32_t WIDTH4 = 3u << 14, BURST32 = 3u << 16, ENDIRQEN = 1u << 21, STARTIRQEN = 1u << 22,
                   FLOWSRC = 1u << 29, INCTRG = 1u << 30, INCSRC = 1u << 31;

hwaddr dcsr(int n) { return 4 * hwaddr(n); }
hwaddr dreg(int n, int r) { return 0x200 + 16 * hwaddr(n) + 4 * hwaddr(r); }  // DDADR, DSADR, DTADR, DCMD

class Pxa2xxDmaTest : public SocDmaTest {
protected:
    void SetUp() override {
        memory_region_attach_subregion(get_system_memory_root(), BASE, &ram_region);
        create(TYPE_PXA2XX_DMA, 1, [](SysBusDevice* d) { zdev_prop_set_int32(d, "channels", 16); });
    }
    void TearDown() override { memory_region_del_subregion(get_system_memory_root(), &ram_region); }
    void request(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }
};

TEST_F(Pxa2xxDmaTest, NoDescriptorAndDescriptorFetch) {
    EXPECT_EQ(read(dcsr(0)), STOPINTR);
    pattern(0x1000, 16);
    write(dreg(2, 1), BASE + 0x1000);
    write(dreg(2, 2), BASE + 0x2000);
    write(dreg(2, 3), INCSRC | INCTRG | WIDTH4 | BURST32 | ENDIRQEN | 40);
    write(dcsr(2), RUN | NODESC);
    EXPECT_EQ(peek32(0x2000), 0xa5001000u);
    EXPECT_EQ(peek32(0x2024), 0xa5001024u);
    EXPECT_EQ(peek32(0x2028), 0u);
    EXPECT_EQ(read(dcsr(2)), NODESC | ENDINTR | STOPINTR);
    EXPECT_EQ(read(dreg(2, 3)) & 0x1fff, 0u);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(DINT), 1u << 2);
    write(dcsr(2), ENDINTR);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(dcsr(2)), STOPINTR);  // a write of neither run nor masked run stops it

    // A descriptor with the stop bit: the start interrupt, the copy, and run dropped at the end.
    poke32(0x300, 1);  // next: stop
    poke32(0x304, BASE + 0x1000);
    poke32(0x308, BASE + 0x3000);
    poke32(0x30c, INCSRC | INCTRG | WIDTH4 | BURST32 | STARTIRQEN | 8);
    write(dreg(5, 0), BASE + 0x300);
    write(dcsr(5), RUN);
    EXPECT_EQ(peek32(0x3004), 0xa5001004u);
    EXPECT_EQ(read(dcsr(5)), STARTINTR | STOPINTR);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(dreg(5, 0)), 1u);
}

TEST_F(Pxa2xxDmaTest, ResetStopsTheChannelsAndLowersTheLine) {
    pattern(0x1000, 16);
    write(DALGN, 0xff);
    write(DRCMR0 + 4 * 3, 0x80 | 4);  // request 3 to channel 4
    write(dreg(4, 0), BASE + 0x300);
    write(dreg(4, 1), BASE + 0x1000);
    write(dreg(4, 2), BASE + 0x2000);
    write(dreg(4, 3), INCSRC | INCTRG | FLOWSRC | WIDTH4 | BURST32 | STARTIRQEN | 8);
    write(dcsr(4), RUN | NODESC);  // waiting for its request
    write(dreg(2, 1), BASE + 0x1000);
    write(dreg(2, 2), BASE + 0x2000);
    write(dreg(2, 3), INCSRC | INCTRG | WIDTH4 | BURST32 | ENDIRQEN | 8);
    write(dcsr(2), RUN | NODESC);
    ASSERT_EQ(levels[0], 1);

    device_cold_reset(dev);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(DINT), 0u);
    EXPECT_EQ(read(DALGN), 0u);
    EXPECT_EQ(read(DRCMR0 + 4 * 3), 0u);
    for (int n = 0; n < 16; n++) {
        EXPECT_EQ(read(dcsr(n)), STOPINTR) << n;
        for (int r = 0; r < 4; r++) {
            EXPECT_EQ(read(dreg(n, r)), 0u) << n << " " << r;
        }
    }
    // The request that channel 4 waited for now reaches no channel, and nothing is copied.
    poke32(0x2000, 0);
    request(3, 1);
    EXPECT_EQ(peek32(0x2000), 0u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(Pxa2xxDmaTest, FlowControlWaitsForTheRequest) {
    pattern(0x1000, 16);
    write(DRCMR0 + 4 * 7, 0x80 | 3);
    write(DRCMR64 + 4 * 2, 0x80 | 4);
    EXPECT_EQ(read(DRCMR0 + 4 * 7), 0x83u);
    EXPECT_EQ(read(DRCMR64 + 8), 0x84u);
    write(dreg(3, 1), BASE + 0x1000);
    write(dreg(3, 2), BASE + 0x4000);
    write(dreg(3, 3), FLOWSRC | INCTRG | INCSRC | WIDTH4 | (0u << 16) | 16);
    write(dcsr(3), RUN | NODESC | EORIRQEN);
    EXPECT_EQ(peek32(0x4000), 0u);
    request(7, 1);
    EXPECT_EQ(read(dcsr(3)) & REQPEND, REQPEND);
    EXPECT_EQ(peek32(0x4000), 0xa5001000u);
    EXPECT_EQ(peek32(0x400c), 0xa500100cu);
    EXPECT_EQ(levels[0], 0);
    request(7, 0);  // high to low: end of receive, and its interrupt at once
    EXPECT_EQ(read(dcsr(3)) & (EORINT | REQPEND), EORINT);
    EXPECT_EQ(levels[0], 1);
    request(9, 1);  // not mapped: nothing
    // A request going from 0 up sets the request-after-stop flag.
    request(66, 1);
    EXPECT_EQ(read(dcsr(4)) & RASINTR, RASINTR);
}

TEST_F(Pxa2xxDmaTest, HostileInputBadAccessesAndSavedState) {
    log.start(LOGMASK_GUEST_ERRORS);
    // A reserved width moves nothing and stops the channel.
    write(dreg(1, 1), BASE + 0x1000);
    write(dreg(1, 2), BASE + 0x5000);
    write(dreg(1, 3), INCSRC | INCTRG | 64);
    poke32(0x1000, 0x1234);
    write(dcsr(1), RUN | NODESC);
    EXPECT_EQ(peek32(0x5000), 0u);
    EXPECT_EQ(read(dcsr(1)) & STOPINTR, STOPINTR);
    // A mapping to a channel that does not exist is not valid.
    write(DRCMR0, 0x80 | 20);
    EXPECT_EQ(read(DRCMR0), 20u);
    request(0, 1);
    // Byte widths whose burst is not a multiple of the width stay inside the burst buffer.
    pattern(0x1000, 8);
    write(dreg(6, 1), BASE + 0x1000);
    write(dreg(6, 2), BASE + 0x6000);
    write(dreg(6, 3), INCSRC | INCTRG | (2u << 14) | 7);
    write(dcsr(6), RUN | NODESC);
    EXPECT_EQ(peek32(0x6004) & 0xffff, 0x1004u);
    // Addresses outside memory are bus errors that are ignored.
    write(dreg(7, 1), 0x10);
    write(dreg(7, 2), 0x20);
    write(dreg(7, 3), WIDTH4 | 8);
    write(dcsr(7), RUN | NODESC);
    EXPECT_EQ(read(dcsr(7)), NODESC | STOPINTR);

    uint64_t value = 0;
    memory_region_io_read(mr, DALGN, &value, MO_8, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(read(dcsr(16)), 7u);  // past the channels
    EXPECT_EQ(read(0x1200), 7u);
    const std::string text = log.take();
    EXPECT_NE(text.find("reserved width"), std::string::npos);
    EXPECT_NE(text.find("pxa2xx_dma_read: Bad access width 1\n"), std::string::npos);
    EXPECT_NE(text.find("pxa2xx_dma_read: Bad offset 0x40\n"), std::string::npos);
    EXPECT_NE(text.find("pxa2xx_dma_read: Bad offset 0x1200\n"), std::string::npos);

    write(DALGN, 0x55);
    write(0xa4, 0xffffffff);
    EXPECT_EQ(read(0xa4), 0x80000001u);
    save_reset_load();  // no reset: a round trip keeps everything
    EXPECT_EQ(read(DALGN), 0x55u);
    EXPECT_EQ(read(dcsr(6)), NODESC | STOPINTR);
    EXPECT_EQ(read(dreg(6, 2)), BASE + 0x6008);
}

// Every word up to past the upper request mappings, with 16 and with 32 channels, and the bytes of the first
// 0x400; a few requests raised; the saved state before the reset and at the end, and the interrupt's rises.
TEST_F(Pxa2xxDmaTest, EveryRegister) {
    struct Case {
        int32_t channels;
        unsigned access;
        hwaddr size;
        uint64_t digest;
    };
    const Case cases[] = {{16, 4, 0x1200, 0x176e161937ed8028ull},
                          {32, 4, 0x1200, 0xc08aca94495ccc20ull},
                          {32, 1, 0x400, 0x541dd65395454705ull}};
    for (const Case& c : cases) {
        drop_device();
        create(TYPE_PXA2XX_DMA, 1, [&](SysBusDevice* d) { zdev_prop_set_int32(d, "channels", c.channels); });
        for (int n = 0; n < 75; n += 7) {
            request(n, 1);
        }
        std::string text = register_sweep_transcript({
            .size = c.size,
            .step = c.access,
            .access = c.access,
            .region = mr,
            .reset =
                [&] {
                    text += device_state_text(dev);
                    device_cold_reset(dev);
                },
        });
        text += device_state_text(dev) + std::to_string(rises[0]);
        EXPECT_EQ(register_sweep_digest(text), c.digest) << c.channels << " " << c.access;
    }
}

TEST_F(Pxa2xxDmaTest, CreationHelperAndChannelCount) {
    IRQ* irq = zova_allocate_irq([](int, int) {}, 0);
    SysBusDevice* d = pxa27x_dma_init(0x40000000, irq);
    uint64_t value = 0;
    memory_region_io_read(sysbus_mmio_get_region(d, 0), dcsr(31), &value, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(value, STOPINTR);
    memory_region_del_subregion(get_system_memory_root(), sysbus_mmio_get_region(d, 0));
    object_unparent(d);
    zova_free_irq(irq);

    for (int32_t channels : {-1, 0, 33}) {
        SysBusDevice* bad = sysbus_new(TYPE_PXA2XX_DMA);
        zdev_prop_set_int32(bad, "channels", channels);
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(bad, err.out()));
        EXPECT_STREQ(err.message(), "channels value invalid");
        object_unparent(bad);
    }
}

// A saved mapping to a channel that is not there is refused, as a write of it is: a request on it reached past the
// channels.
TEST_F(Pxa2xxDmaTest, ALoadRefusesAMappingToAChannelNotThere) {
    write(DRCMR0 + 4 * 9, 0x80 | 3);
    write(DRCMR0 + 4 * 10, 0x80 | 15);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);  // the end of the subsections
    constexpr uint8_t mappings[] = {0x83, 0x8f};
    const auto at = std::search(saved.begin(), saved.end(), std::begin(mappings), std::end(mappings));
    ASSERT_NE(at, saved.end());
    auto load = [&](const std::vector<uint8_t>& bytes) {
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
    };
    for (const uint8_t mapping : {uint8_t(0x80 | 16), uint8_t(0x80 | 31)}) {
        std::vector<uint8_t> bytes = saved;
        bytes[size_t(at - saved.begin()) + 1] = mapping;
        EXPECT_LT(load(bytes), 0) << int(mapping);
    }
    std::vector<uint8_t> unmapped = saved;
    unmapped[size_t(at - saved.begin()) + 1] = 31;  // not valid: any channel number may stand
    EXPECT_EQ(load(unmapped), 0);
    EXPECT_EQ(load(saved), 0);
    EXPECT_EQ(read(DRCMR0 + 4 * 10), 0x8fu);
}

}  // namespace
}  // namespace zova
