// The OMAP2 multichannel SPI controller: reset values, exchanges gated by the transmit and receive registers,
// receive-only mode, single-channel mode, the system test fill, the DMA requests and bad chip selects.

#include <vector>

#include "hw/misc/omap_l4.h"
#include "hw/ssi/omap_spi.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr OmapL4Region regions[] = {{0x98000, 0x1000, 32}, {0x99000, 0x1000, 32}};
constexpr OmapL4Agent agents[] = {{3, 0, 2, 1}};
constexpr hwaddr SYSCONFIG = 0x10, IRQSTATUS = 0x18, IRQENABLE = 0x1c, SYST = 0x24, MODULCTRL = 0x28;
hwaddr chconf(int n) { return 0x2c + 0x14 * hwaddr(n); }
hwaddr chstat(int n) { return chconf(n) + 4; }
hwaddr chctrl(int n) { return chconf(n) + 8; }
hwaddr tx(int n) { return chconf(n) + 12; }
hwaddr rx(int n) { return chconf(n) + 16; }
constexpr uint32_t WL8 = 7 << 7, TRM_RX = 1 << 12, DMAW = 1 << 14, DMAR = 1 << 15, FORCE = 1 << 20;

struct Exchanges {
    std::vector<std::pair<uint32_t, int>> seen;
    uint32_t reply = 0xa0;
};

uint32_t exchange(Exchanges* e, uint32_t data, int len) {
    e->seen.emplace_back(data, len);
    return e->reply++;
}

class OmapSpiTest : public SocDmaTest {
protected:
    OmapSpiTest() {
        memory_region_init_container(&container, nullptr, "mcspi-test", UINT64_MAX);
        l4 = omap_l4_create(&container, 0x48000000, 1);
        lines = zova_allocate_irqs([this](int n, int l) { level[size_t(n)] = l; }, 5);
        spi = omap_mcspi_init(omap_l4ta_get(l4.get(), regions, agents, 3), 2, lines[0], &lines[1]);
        omap_mcspi_attach(spi.get(), {exchange, &ex}, 0);
        mr = &spi->iomem;
    }
    ~OmapSpiTest() override {
        spi.reset();
        for (IRQ* irq : lines) {
            zova_free_irq(irq);
        }
        l4.reset();
        memory_region_release(&container);
    }
    MemoryRegion container;
    OmapL4Ptr l4;
    std::vector<IRQ*> lines;  // interrupt, then transmit and receive requests of channels 0 and 1
    int level[5] = {};
    OmapMcspiPtr spi;
    Exchanges ex;
};

TEST_F(OmapSpiTest, ExchangesAndReceiveOnly) {
    EXPECT_EQ(read(0x00), 0x91u);
    EXPECT_EQ(read(0x14), 1u);
    EXPECT_EQ(read(chstat(3)), 2u);
    EXPECT_EQ(read(chconf(2)), 0x60000u);
    write(MODULCTRL, 0);  // multi-channel
    write(IRQENABLE, 0x5);
    write(chconf(0), WL8 | DMAR);
    write(chctrl(0), 1);
    EXPECT_TRUE(ex.seen.empty());  // waiting for a word to send
    write(tx(0), 0x5a);
    ASSERT_EQ(ex.seen.size(), 1u);
    EXPECT_EQ(ex.seen[0], std::make_pair(0x5au, 8));
    EXPECT_EQ(read(chstat(0)), 7u);
    EXPECT_EQ(read(IRQSTATUS) & 0x5, 0x5u);
    EXPECT_EQ(level[0], 1);
    EXPECT_EQ(level[2], 1);  // receive request
    write(tx(0), 0x5b);      // the full receive register holds it
    EXPECT_EQ(ex.seen.size(), 1u);
    EXPECT_EQ(read(rx(0)), 0xa0u);
    EXPECT_EQ(ex.seen.size(), 2u);
    write(IRQSTATUS, 0x5);
    EXPECT_EQ(level[0], 0);
    EXPECT_EQ(read(rx(0)), 0xa1u);  // exchanged when the first read made room
    EXPECT_EQ(level[0], 1);         // transmit register empty

    // Receive only: each read makes one more exchange.
    write(chconf(0), WL8 | TRM_RX);
    EXPECT_EQ(read(rx(0)), 0xa1u);
    EXPECT_EQ(read(rx(0)), 0xa2u);
    EXPECT_EQ(ex.seen.size(), 4u);

    // Single-channel mode without FORCE completes without exchanging.
    write(chconf(0), WL8 | DMAW);
    write(MODULCTRL, 1);
    read(rx(0));
    write(tx(0), 1);
    EXPECT_EQ(ex.seen.size(), 4u);
    EXPECT_EQ(read(chstat(0)) & 3u, 3u);
    EXPECT_EQ(level[1], 1);  // transmit request
    write(chconf(0), WL8 | FORCE);
    EXPECT_EQ(level[1], 0);
    read(rx(0));
    write(tx(0), 2);
    EXPECT_EQ(ex.seen.size(), 5u);
}

TEST_F(OmapSpiTest, SystemTestResetAndErrors) {
    write(SYST, 1u << 11);
    write(MODULCTRL, 1u << 3);
    EXPECT_EQ(read(IRQSTATUS), 0x1777fu);
    write(IRQSTATUS, ~0u);
    EXPECT_EQ(read(IRQSTATUS), 0x1777fu);
    write(SYSCONFIG, 0x2);
    EXPECT_EQ(read(SYSCONFIG), 0u);
    EXPECT_EQ(read(IRQSTATUS), 0u);
    EXPECT_EQ(read(MODULCTRL), 4u);

    poke32(0x18, 0x1234);
    memory_region_attach_subregion(get_system_memory_root(), 0, &ram_region);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x18, 2), 0u);  // the wrong width: logged, and nothing is read
    write(chstat(1), 0);
    write(chconf(1), 3u << 12);
    read(0x7c);
    const std::string text = log.take();
    memory_region_del_subregion(get_system_memory_root(), &ram_region);
    EXPECT_NE(text.find("omap_badwidth_read32: 32-bit register 0x000018\n"), std::string::npos);
    EXPECT_NE(text.find("omap_mcspi_write: Read-only register 0x000044\n"), std::string::npos);
    EXPECT_NE(text.find("omap_mcspi_write: invalid TRM value (3)\n"), std::string::npos);
    EXPECT_NE(text.find("omap_mcspi_write: invalid WL value (0)\n"), std::string::npos);
    EXPECT_NE(text.find("omap_mcspi_read: Bad register 0x00007c\n"), std::string::npos);
    EXPECT_DEATH(omap_mcspi_attach(spi.get(), {exchange, &ex}, 2), "omap_mcspi_attach: Bad chipselect 2");
}

// Every word of the controller and its four channels, and every half-word, which is of the wrong width, with a
// chip on channel 0, and what reached the chip and the lines; the digests were taken from the controller before
// its registers became a map.
TEST_F(OmapSpiTest, EveryRegister) {
    for (const auto& [access, expected] : {std::pair{4u, 0x80b0f5aa916214adu}, std::pair{2u, 0x24c35ff8f58e513fu}}) {
        ex.seen.clear();
        std::string text = register_sweep_transcript({
            .size = 0x100,
            .step = access,
            .access = access,
            .region = mr,
            .reset = [this] { omap_mcspi_reset(spi.get()); },
        });
        for (const auto& [data, len] : ex.seen) {
            text += std::to_string(data) + ":" + std::to_string(len) + " ";
        }
        for (int l : level) {
            text += std::to_string(l);
        }
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

}  // namespace
}  // namespace zova
