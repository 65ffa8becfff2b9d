// The OMAP310 McBSP: rates from the sample-rate generator, the one-second requests without a codec, the word
// lengths of the data registers, underruns and a codec that drives the flow.

#include <array>
#include <vector>

#include "hw/arm/omap1_mcbsp.h"
#include "hw/audio/i2s_codec.h"
#include "machine/device/irq.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr DRR1 = 0x02, DXR2 = 0x04, DXR1 = 0x06, SPCR2 = 0x08, SPCR1 = 0x0a, RCR1 = 0x0e, XCR1 = 0x12,
                 SRGR2 = 0x14, SRGR1 = 0x16, PCR = 0x24;

class Omap1McbspTest : public SocDmaTest {
protected:
    Omap1McbspTest() {
        memory_region_init_container(&container, nullptr, "omap1-mcbsp-test", UINT64_MAX);
        lines = zova_allocate_irqs([this](int n, int l) { level[size_t(n)] = l; }, 4);
        mcbsp = omap_mcbsp_init(&container, 0xfffb1000, lines[0], lines[1], lines[2], lines[3], nullptr);
        mr = &mcbsp->iomem;
    }
    ~Omap1McbspTest() override {
        mcbsp.reset();
        for (IRQ* irq : lines) {
            zova_free_irq(irq);
        }
        memory_region_release(&container);
    }
    MemoryRegion container;
    std::vector<IRQ*> lines;  // transmit and receive interrupts, transmit and receive DMA requests
    std::array<int, 4> level{};
    OmapMcbspPtr mcbsp;
};

TEST_F(Omap1McbspTest, TransmitWithoutCodec) {
    EXPECT_EQ(read(0x800 + SRGR2, 2), 0x2000u);  // the registers repeat every 0x800 bytes
    write(SRGR2, 0x2000, 2);
    write(PCR, 0x0200, 2);
    write(SRGR1, 0x0001, 2);
    write(XCR1, 2 << 5, 2);  // 16-bit words
    write(SPCR2, 0x0041, 2);
    EXPECT_EQ(mcbsp->tx_rate, 750000);
    EXPECT_EQ(level[2], 1);
    EXPECT_EQ(mcbsp->tx_req, 1500000);
    write(DXR2, 0x1234, 2);  // ignored for 16-bit words
    EXPECT_EQ(mcbsp->tx_req, 1500000);
    write(DXR1, 0x1234, 2);
    EXPECT_EQ(mcbsp->tx_req, 1500000 - 2);
    {
        LogCapture log(LOGMASK_GUEST_ERRORS);
        advance(1'000'000'000);
        EXPECT_EQ(log.take(), "omap_mcbsp_sink_tick: Tx FIFO underrun\n");
    }
    EXPECT_EQ(mcbsp->tx_req, 1500000);

    write(SPCR2, 0x0040, 2);  // transmitter into reset
    EXPECT_EQ(level[2], 0);
    EXPECT_FALSE(timer_pending(&mcbsp->sink_timer));

    {
        LogCapture log(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
        EXPECT_EQ(read(DRR1, 2), 0u);
        write(0x18, 1, 2);
        EXPECT_EQ(log.take(),
                  "omap_mcbsp_read: Rx FIFO underrun\nomap_mcbsp_writeh: Tx channel selection mode enable attempt\n");
    }
    log.start(LOGMASK_GUEST_ERRORS);
    write(0x00, 0, 2);
    read(0x3e, 2);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_mcbsp_writeh: Read-only register 00000000\n"), std::string::npos);
    EXPECT_NE(text.find("omap_mcbsp_read: Bad register 0x00003e\n"), std::string::npos);
}

struct Codec {
    I2SCodec i2s;
    std::array<uint8_t, 8> in{0x12, 0x34, 0x56, 0x78};
    std::array<uint8_t, 8> out{};
    std::vector<std::pair<int, int>> rates;
    int swallowed = 0;
};

TEST_F(Omap1McbspTest, CodecDrivesTheFlow) {
    Codec c;
    c.i2s.opaque = &c;
    c.i2s.rx_rate = 8000;
    c.i2s.tx_rate = 8000;
    c.i2s.rts = 1;
    c.i2s.cts = 1;
    c.i2s.in.fifo = c.in.data();
    c.i2s.in.len = 4;
    c.i2s.out.fifo = c.out.data();
    c.i2s.out.size = 4;
    c.i2s.set_rate = [](void* opaque, int in, int out) { static_cast<Codec*>(opaque)->rates.emplace_back(in, out); };
    c.i2s.tx_swallow = [](void* opaque) { static_cast<Codec*>(opaque)->swallowed++; };
    omap_mcbsp_attach_codec(mcbsp.get(), &c.i2s);

    write(RCR1, 2 << 5, 2);
    write(XCR1, 5 << 5, 2);  // reserved code: 32-bit words
    write(SPCR1, 1, 2);
    write(SPCR2, 0x41, 2);
    EXPECT_EQ(c.rates.back(), std::make_pair(8000, 8000));
    EXPECT_EQ(level[3], 1);
    EXPECT_EQ(read(DRR1, 2), 0x1234u);
    EXPECT_EQ(read(DRR1, 2), 0x5678u);
    EXPECT_EQ(level[3], 0);  // all that was asked for was read
    write(DXR2, 0xa1b2c3d4, 4);
    EXPECT_EQ(c.out[0], 0xa1);
    EXPECT_EQ(c.out[3], 0xd4);
    EXPECT_EQ(c.swallowed, 1);
    EXPECT_EQ(level[2], 0);
    c.i2s.out.len = 0;
    zova_set_irq(c.i2s.tx_start, 1);
    EXPECT_EQ(level[2], 1);
    EXPECT_FALSE(timer_pending(&mcbsp->sink_timer));  // no timer while the codec drives

    // Released, the port takes back the lines it gave the codec.
    mcbsp.reset();
    EXPECT_EQ(c.i2s.rx_swallow, nullptr);
    EXPECT_EQ(c.i2s.tx_start, nullptr);
}

// Requests given while the codec took nothing are far more than its output FIFO holds: once it does take data,
// words that do not fit are dropped rather than written past the FIFO.
TEST_F(Omap1McbspTest, TransmitDataNeverRunsPastTheCodecFifo) {
    Codec c;
    c.i2s.opaque = &c;
    c.i2s.tx_rate = 8000;
    c.i2s.out.fifo = c.out.data();
    c.i2s.out.size = 4;
    c.i2s.set_rate = [](void*, int, int) {};
    c.i2s.tx_swallow = [](void* opaque) { static_cast<Codec*>(opaque)->swallowed++; };
    omap_mcbsp_attach_codec(mcbsp.get(), &c.i2s);

    write(XCR1, 2 << 5, 2);  // 16-bit words
    write(SPCR2, 0x41, 2);
    ASSERT_GT(mcbsp->tx_req, 6);
    c.i2s.cts = 1;
    for (uint32_t word : {0x1111u, 0x2222u, 0x3333u, 0x4444u}) {
        write(DXR1, word, 2);
    }
    EXPECT_EQ(c.i2s.out.len, 4);
    EXPECT_EQ(c.out, (std::array<uint8_t, 8>{0x11, 0x11, 0x22, 0x22, 0, 0, 0, 0}));
    // The port gives back the lines it gave the codec before the codec goes.
    mcbsp.reset();
}

// Every half-word, word and byte of the port, with the sample-rate generator running it, and the lines and
// requests after each sweep; the digests were taken from the port before its registers became a map.
TEST_F(Omap1McbspTest, EveryRegister) {
    for (const auto& [access, expected] :
         {std::pair{2u, 0x24a43f7103ceb13du}, std::pair{4u, 0xb7d3706829158966u}, std::pair{1u, 0x10767c282807cc3eu}}) {
        omap_mcbsp_reset(mcbsp.get());
        write(SRGR2, 0x2000, 2);
        write(PCR, 0x0300, 2);
        std::string text = register_sweep_transcript({
            .size = 0x80,
            .step = access,
            .access = access,
            .region = mr,
            .reset = [this] { omap_mcbsp_reset(mcbsp.get()); },
        });
        text += std::to_string(mcbsp->tx_req) + " " + std::to_string(mcbsp->rx_req) + " " +
                std::to_string(mcbsp->tx_rate) + " " + std::to_string(mcbsp->rx_rate);
        for (int l : level) {
            text += std::to_string(l);
        }
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

}  // namespace
}  // namespace zova
