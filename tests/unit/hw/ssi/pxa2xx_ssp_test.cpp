// The PXA2xx SSP port: words exchanged on the bus and masked to the data size, the receive FIFO and its levels in
// the status register, underrun and overrun, disabling, the interrupt sources, bad offsets and saved state.

#include <gtest/gtest.h>

#include <vector>

#include "hw/arm/pxa.h"
#include "hw/ssi/ssi.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

constexpr hwaddr SSCR0 = 0x00, SSCR1 = 0x04, SSSR = 0x08, SSITR = 0x0c, SSDR = 0x10, SSTO = 0x28, SSPSP = 0x2c,
                 SSTSA = 0x30, SSRSA = 0x34, SSTSS = 0x38, SSACD = 0x3c;
constexpr uint32_t SSE = 1u << 7, RIM = 1u << 22;
constexpr uint32_t RIE = 1u << 0, TIE = 1u << 1, MWDS = 1u << 5;
constexpr uint32_t TNF = 1u << 2, RNE = 1u << 3, TFS = 1u << 5, RFS = 1u << 6, ROR = 1u << 7;

/// Records each word and answers with its complement.
struct EchoPeripheral : SSIPeripheral {
    std::vector<uint32_t> words;
};

void echo_realize(SSIPeripheral*, Error**) {}

uint32_t echo_transfer(SSIPeripheral* dev, uint32_t value) {
    static_cast<EchoPeripheral*>(dev)->words.push_back(value);
    return ~value;
}

void echo_class_init(SSIPeripheralClass* spc) {
    spc->realize = echo_realize;
    spc->transfer = echo_transfer;
}

const TypeRegistration<EchoPeripheral, SSIPeripheralClass> echo_type{
    {.name = "test-pxa2xx-ssp-echo", .parent = TYPE_SSI_PERIPHERAL, .class_init = hook<echo_class_init>}};

class Pxa2xxSspTest : public GpioDeviceTest {
protected:
    void SetUp() override {
        create(TYPE_PXA2XX_SSP, 1, 0);
        auto* bus = SSI_BUS(zdev_get_child_bus(dev, "ssi"));
        peer = static_cast<EchoPeripheral*>(ssi_create_peripheral(bus, "test-pxa2xx-ssp-echo"));
    }
    uint32_t rx_field() { return (read(SSSR) >> 12) & 0xf; }

    EchoPeripheral* peer = nullptr;
};

TEST_F(Pxa2xxSspTest, WordsAreMaskedToTheDataSizeAndQueued) {
    write(SSCR1, 3u << 10);                      // threshold 4
    write(SSCR0, SSE | 0x7);                     // 8 bits
    EXPECT_EQ(read(SSSR), TNF | TFS | 0xf000u);  // level field is rx_level - 1
    write(SSDR, 0x1234);
    write(SSDR, 0x56);
    EXPECT_EQ(peer->words, (std::vector<uint32_t>{0x34, 0x56}));
    EXPECT_EQ(read(SSSR) & (RNE | RFS), RNE);
    EXPECT_EQ(rx_field(), 1u);
    write(SSDR, 1);
    write(SSDR, 2);
    EXPECT_EQ(read(SSSR) & RFS, RFS);
    EXPECT_EQ(read(SSDR), ~0x34u);
    EXPECT_EQ(read(SSDR), ~0x56u);
    EXPECT_EQ(read(SSSR) & RFS, 0u);

    // The extended bit gives 32 bits; Microwire sends 8 or 16.
    peer->words.clear();
    write(SSCR0, SSE | 1u << 20 | 0xf);
    write(SSDR, 0xdeadbeef);
    write(SSCR0, SSE | 0x20 | 0xf);
    write(SSDR, 0x12345);
    write(SSCR1, MWDS);
    write(SSDR, 0x12345);
    EXPECT_EQ(peer->words, (std::vector<uint32_t>{0xdeadbeef, 0x45, 0x2345}));
}

TEST_F(Pxa2xxSspTest, UnderrunOverrunAndDisabling) {
    log.start(LOGMASK_GUEST_ERRORS);
    write(SSCR0, SSE | 0xf);
    EXPECT_EQ(read(SSDR), 0xffffffffu);  // underrun
    for (uint32_t i = 0; i < 17; i++) {
        write(SSDR, i);
    }
    EXPECT_EQ(peer->words.size(), 17u);  // the seventeenth still goes out, but its answer is lost
    EXPECT_EQ(read(SSSR) & ROR, ROR);
    EXPECT_EQ(irq_levels[0], 1);  // overrun interrupts unless masked
    write(SSCR0, SSE | RIM | 0xf);
    EXPECT_EQ(irq_levels[0], 0);
    for (uint32_t i = 0; i < 16; i++) {
        EXPECT_EQ(read(SSDR), ~i);  // the answer is kept whole
    }
    write(SSSR, ROR);
    EXPECT_EQ(read(SSSR) & ROR, 0u);

    write(SSDR, 5);
    write(SSCR0, 0xf);  // disabled: the FIFO empties and the status clears
    EXPECT_EQ(read(SSSR), 0u);
    EXPECT_EQ(read(SSDR), 0xffffffffu);
    write(SSDR, 6);  // nothing goes out
    EXPECT_EQ(peer->words.size(), 18u);
    write(SSCR0, SSE | 0xf);
    EXPECT_EQ(read(SSSR) & RNE, 0u);
    EXPECT_EQ(log.take(), "pxa2xx_ssp_read: SSP Rx Underrun\n");
}

TEST_F(Pxa2xxSspTest, InterruptSources) {
    write(SSCR0, SSE | 0x7);
    EXPECT_EQ(irq_levels[0], 0);
    write(SSCR1, TIE);  // the transmit FIFO is always below its threshold
    EXPECT_EQ(irq_levels[0], 1);
    write(SSCR1, RIE);
    EXPECT_EQ(irq_levels[0], 0);
    write(SSDR, 1);  // threshold 1
    EXPECT_EQ(irq_levels[0], 1);
    read(SSDR);
    EXPECT_EQ(irq_levels[0], 0);
    write(SSITR, 0xff);
    EXPECT_EQ(read(SSITR), 0xe0u);
    EXPECT_EQ(read(SSSR) & 0xe0, 0xe0u);
    EXPECT_EQ(irq_levels[0], 1);
    write(SSITR, 0);
    EXPECT_EQ(irq_levels[0], 0);
}

TEST_F(Pxa2xxSspTest, PlainRegistersBadOffsetsAndMessages) {
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(SSTO, 0x123456);
    write(SSPSP, 0x654321);
    write(SSTSA, 0x1ff);
    write(SSRSA, 0x2aa);
    write(SSACD, 0x355);
    EXPECT_EQ(read(SSTO), 0x123456u);
    EXPECT_EQ(read(SSPSP), 0x654321u);
    EXPECT_EQ(read(SSTSA), 0xffu);
    EXPECT_EQ(read(SSRSA), 0xaau);
    EXPECT_EQ(read(SSACD), 0x55u);
    EXPECT_EQ(read(SSTSS), 0u);
    write(SSTSS, 1);
    EXPECT_EQ(read(0x40), 0u);
    write(SSCR0, 0x80000000u | SSE | 1);  // network mode, 2 bits
    write(SSCR1, 0x4000);
    EXPECT_EQ(read(SSCR0), 0x80000081u);
    EXPECT_EQ(log.take(), "pxa2xx_ssp_read: Bad read offset 0x38\n"
                          "pxa2xx_ssp_write: Bad write offset 0x38\n"
                          "pxa2xx_ssp_read: Bad read offset 0x40\n"
                          "pxa2xx_ssp_write: Attempt to use network mode\n"
                          "pxa2xx_ssp_write: Wrong data size: 2 bits\n"
                          "pxa2xx_ssp_write: Attempt to use SSP test mode\n");
}

TEST_F(Pxa2xxSspTest, SavedStateKeepsTheFifoAndRefusesABadStartOrLevel) {
    write(SSCR0, SSE | 0xf);
    write(SSDR, 0x1111);
    write(SSDR, 0x2222);
    read(SSDR);
    save_reset_load();
    EXPECT_EQ(read(SSCR0), SSE | 0xf);
    EXPECT_EQ(read(SSDR), ~0x2222u);
    EXPECT_EQ(read(SSSR) & RNE, 0u);

    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    // enable, sscr[2], sspsp, ssto, ssitr, sssr, three bytes, rx_level, then rx_start (big-endian).
    constexpr size_t RX_START = 4 * 7 + 3 + 4;
    ASSERT_GT(bytes.size(), RX_START + 4);
    constexpr size_t RX_LEVEL = RX_START - 4;
    EXPECT_EQ(bytes[RX_START + 3], 2);
    // The FIFO holds 16 words: a start past it, or more words than it holds, is refused.
    const struct {
        size_t offset;
        uint8_t value;
        bool loads;
    } cases[] = {{RX_START + 3, 16, false}, {RX_LEVEL + 3, 17, false}, {RX_LEVEL + 3, 16, true}};
    for (const auto& c : cases) {
        std::vector<uint8_t> patched = bytes;
        patched[c.offset] = c.value;
        EXPECT_EQ(load_bytes(patched, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }) == 0, c.loads)
            << "byte " << c.offset << " = " << int(c.value);
    }
}

}  // namespace
}  // namespace zova
