// The PXA2xx MMC controller with a scripted card: commands issued by the command register or by starting the clock,
// the response FIFO and the response timeout, block reads and writes through the FIFOs, the partial buffer, DMA
// mode, the interrupt mask, the card-detect and read-only lines, bad offsets and saved state.

#include <vector>

#include "hw/arm/pxa.h"
#include "hw/sd/pxa2xx_mmci.h"
#include "hw/sd/sd.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

/// Answers every command with `response`, hands out counting bytes and keeps what it is sent.
struct ScriptedCard : Device {
    std::vector<uint8_t> response;
    std::vector<std::pair<int, uint32_t>> commands;
    std::vector<uint8_t> written;
    uint8_t next = 0;
    bool readonly = true;
};

int scripted_command(Device* dev, SDRequest* request, uint8_t* response) {
    auto* card = static_cast<ScriptedCard*>(dev);
    card->commands.emplace_back(request->cmd, request->arg);
    std::copy(card->response.begin(), card->response.end(), response);
    return int(card->response.size());
}

void scripted_class_init(SDCardClass* sc) {
    sc->bus_type = TYPE_SD_BUS;
    sc->do_command = scripted_command;
    sc->write_byte = [](Device* dev, uint8_t value) { static_cast<ScriptedCard*>(dev)->written.push_back(value); };
    sc->read_byte = [](Device* dev) { return static_cast<ScriptedCard*>(dev)->next++; };
    sc->get_inserted = [](Device*) { return true; };
    sc->get_readonly = [](Device* dev) { return static_cast<ScriptedCard*>(dev)->readonly; };
}

const TypeRegistration<ScriptedCard, SDCardClass> scripted_card_type{
    {.name = "test-pxa2xx-scripted-card", .parent = TYPE_DEVICE, .class_init = hook<scripted_class_init>}};

constexpr hwaddr STRPCL = 0x00, STAT = 0x04, CMDAT = 0x10, BLKLEN = 0x1c, NUMBLK = 0x20, PRTBUF = 0x24, I_MASK = 0x28,
                 I_REG = 0x2c, CMD = 0x30, ARGH = 0x34, ARGL = 0x38, RES = 0x3c, RXFIFO = 0x40, TXFIFO = 0x44,
                 BLKS_REM = 0x4c;
constexpr uint32_t STOP_CLK = 1, START_CLK = 2;
constexpr uint32_t TOUT_RES = 1 << 1, CLK_EN = 1 << 8, DATA_DONE = 1 << 11, PRG_DONE = 1 << 12, END_CMDRES = 1 << 13;
constexpr uint32_t R1 = 1, R2 = 2, DATA = 1 << 2, WRITE = 1 << 3, DMA = 1 << 7, NO_ISSUE = 1 << 10;
constexpr uint32_t I_DATA_DONE = 1 << 0, I_PRG_DONE = 1 << 1, I_END_CMD = 1 << 2, I_CLK_OFF = 1 << 4, I_RXREQ = 1 << 5,
                   I_TXREQ = 1 << 6;

class Pxa2xxMmciTest : public GpioDeviceTest {
protected:
    void SetUp() override {
        create(TYPE_PXA2XX_MMCI, 1, 0);
        const char* names[] = {"rx-dma", "tx-dma"};
        for (int i = 0; i < 2; i++) {
            IRQ* irq = zova_allocate_irq([this](int n, int l) { dma[n] = l; }, i);
            irqs.push_back(irq);
            zdev_connect_gpio_out_named(dev, names[i], 0, irq);
        }
        card = static_cast<ScriptedCard*>(zdev_new("test-pxa2xx-scripted-card"));
        ASSERT_TRUE(zdev_realize_and_unref(card, zdev_get_child_bus(dev, "sd-bus"), &error_abort));
        write(I_MASK, 0x1fff);
    }
    /// Issues a command with the clock running.
    void issue(int index, uint32_t arg, uint32_t cmdat) {
        write(CMD, uint32_t(index));
        write(ARGH, arg >> 16);
        write(ARGL, arg);
        write(STRPCL, START_CLK);
        write(CMDAT, cmdat);
    }

    ScriptedCard* card = nullptr;
    int dma[2] = {};
};

TEST_F(Pxa2xxMmciTest, CommandsAndTheResponseFifo) {
    write(CMD, 0x11);
    EXPECT_EQ(read(CMD), 0x51u);
    card->response = {0x00, 0x00, 0x09, 0x00};
    issue(17, 0x12345678, R1);
    EXPECT_EQ(read(ARGH), 0x1234u);
    EXPECT_EQ(read(ARGL), 0x5678u);
    ASSERT_EQ(card->commands.size(), 1u);
    EXPECT_EQ(card->commands[0], std::make_pair(17, 0x12345678u));
    EXPECT_EQ(read(STAT), CLK_EN | END_CMDRES);
    EXPECT_EQ(read(I_REG), I_END_CMD);
    std::vector<uint32_t> words;
    for (int i = 0; i < 10; i++) {
        words.push_back(read(RES));
    }
    EXPECT_EQ(words, (std::vector<uint32_t>{0x0000, 0x0009, 0x0000, 0, 0, 0, 0, 0, 0, 0}));

    // A full 16-byte response: each half-word is the low byte of a pair with the high byte of the next.
    card->response = {0x3f, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    issue(2, 0, R2);
    EXPECT_EQ(read(RES), 0x003fu);
    EXPECT_EQ(read(RES), 0x0102u);
    for (int i = 2; i < 8; i++) {
        read(RES);
    }
    EXPECT_EQ(read(RES), 0x0f00u);

    // Too short a response for the format is a timeout, and leaves the FIFO clear.
    card->response = {1, 2, 3, 4};
    issue(9, 0, R2);
    EXPECT_EQ(read(STAT), CLK_EN | TOUT_RES);
    EXPECT_EQ(read(RES), 0u);
    card->response = {};
    issue(0, 0, 0);  // no response wanted: no timeout
    EXPECT_EQ(read(STAT), CLK_EN | END_CMDRES);
}

TEST_F(Pxa2xxMmciTest, ACommandWaitsForTheClock) {
    write(STRPCL, STOP_CLK);
    EXPECT_EQ(read(I_REG), I_CLK_OFF);
    write(CMD, 7);
    write(CMDAT, 0);
    EXPECT_TRUE(card->commands.empty());
    write(STRPCL, START_CLK);
    ASSERT_EQ(card->commands.size(), 1u);
    EXPECT_EQ(read(I_REG), I_END_CMD);
    // With the bit that holds the command back, nothing is issued, now or at the next start.
    write(CMDAT, NO_ISSUE);
    write(STRPCL, START_CLK);
    EXPECT_EQ(card->commands.size(), 1u);
    EXPECT_EQ(read(CMDAT), NO_ISSUE);
}

TEST_F(Pxa2xxMmciTest, BlockReadThroughTheReceiveFifo) {
    write(BLKLEN, 0x1028);  // 40 bytes
    write(NUMBLK, 0x10001);
    EXPECT_EQ(read(BLKS_REM), 1u);
    card->response = {0, 0, 0, 0};
    write(I_MASK, 0x1fff & ~I_RXREQ);
    issue(17, 0, R1 | DATA);
    EXPECT_EQ(card->next, 32);  // the FIFO is full
    EXPECT_EQ(read(I_REG), I_END_CMD | I_RXREQ);
    EXPECT_EQ(irq_levels[0], 1);
    EXPECT_EQ(read(RXFIFO), 0x00010203u);  // the first byte at the top
    EXPECT_EQ(read(RXFIFO, 1), 0x04u);
    EXPECT_EQ(read(RXFIFO, 2), 0x0506u);
    EXPECT_EQ(card->next, 39);
    for (int i = 0; i < 6; i++) {
        read(RXFIFO);
    }
    // All 40 bytes have come from the card, and 31 of them have been read.
    EXPECT_EQ(read(STAT) & DATA_DONE, DATA_DONE);
    EXPECT_EQ(read(I_REG) & (I_DATA_DONE | I_PRG_DONE), I_DATA_DONE);
    EXPECT_EQ(read(RXFIFO), 0x1f202122u);
    EXPECT_EQ(read(RXFIFO), 0x23242526u);
    EXPECT_EQ(read(RXFIFO), 0x27000000u);  // only one was left
    EXPECT_EQ(read(RXFIFO), 0u);
    EXPECT_EQ(read(I_REG) & I_RXREQ, 0u);
}

TEST_F(Pxa2xxMmciTest, BlockWriteThroughTheTransmitFifo) {
    write(BLKLEN, 36);
    write(NUMBLK, 1);
    issue(24, 0, DATA | WRITE);
    EXPECT_EQ(read(I_REG), I_END_CMD | I_TXREQ);
    write(TXFIFO, 0x11223344);
    EXPECT_EQ(card->written, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(read(I_REG) & I_TXREQ, I_TXREQ);  // emptied again at once
    write(TXFIFO, 0x55, 1);
    write(TXFIFO, 0x6677, 2);
    EXPECT_EQ(card->written.size(), 7u);
    for (int i = 0; i < 7; i++) {
        write(TXFIFO, 0xa0a1a2a3 + i);
    }
    EXPECT_EQ(card->written.size(), 35u);
    write(TXFIFO, 0xeeff0000);  // one byte to go
    EXPECT_EQ(card->written.back(), 0xeeu);
    EXPECT_EQ(read(STAT) & (DATA_DONE | PRG_DONE), DATA_DONE | PRG_DONE);
    EXPECT_EQ(read(I_REG) & (I_DATA_DONE | I_PRG_DONE), I_DATA_DONE | I_PRG_DONE);
}

TEST_F(Pxa2xxMmciTest, TheTransmitFifoHoldsThirtyTwoBytes) {
    // Queued while no transfer is active: the ninth word finds the FIFO full.
    for (uint32_t i = 1; i <= 9; i++) {
        write(TXFIFO, 0x01020304u * i);
    }
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    constexpr size_t TX_LEN = 4 * 16, TX_FIFO = 4 * 20;  // twenty words before the FIFOs
    ASSERT_GT(bytes.size(), TX_FIFO + 64);
    EXPECT_EQ(bytes[TX_LEN + 3], 32);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + TX_FIFO, bytes.begin() + TX_FIFO + 4),
              (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + TX_FIFO + 28, bytes.begin() + TX_FIFO + 32),
              (std::vector<uint8_t>{0x08, 0x10, 0x18, 0x20}));

    // Issuing a command empties the FIFO: nothing of it goes out.
    write(I_MASK, 0);
    write(BLKLEN, 64);
    write(NUMBLK, 1);
    issue(25, 0, DATA | WRITE);
    EXPECT_TRUE(card->written.empty());
    EXPECT_EQ(irq_levels[0], 1);  // the transmit request
    // The partial-buffer toggle moves the head into the second half, but the bytes sent are those stored.
    write(PRTBUF, 1);
    write(TXFIFO, 0xc1c2c3c4);
    EXPECT_EQ(card->written, (std::vector<uint8_t>{0xc1, 0xc2, 0xc3, 0xc4}));
}

TEST_F(Pxa2xxMmciTest, DmaModeAndTheInterruptMask) {
    write(BLKLEN, 8);
    write(NUMBLK, 1);
    write(I_MASK, I_END_CMD);
    issue(18, 0, DATA | DMA);
    EXPECT_EQ(dma[0], 1);
    EXPECT_EQ(dma[1], 0);
    EXPECT_EQ(read(I_REG), I_END_CMD | I_RXREQ | I_DATA_DONE);
    EXPECT_EQ(irq_levels[0], 1);  // the data done; the request goes only to the DMA line
    write(I_MASK, I_END_CMD | I_DATA_DONE);
    EXPECT_EQ(irq_levels[0], 0);
    read(RXFIFO);
    EXPECT_EQ(read(I_REG) & I_RXREQ, 0u);
    // Out of DMA mode, a receive request is an interrupt again.
    write(BLKLEN, 40);
    issue(18, 0, DATA);
    EXPECT_EQ(read(I_REG) & I_RXREQ, I_RXREQ);
    write(I_MASK, 0x1fff & ~I_RXREQ);
    EXPECT_EQ(irq_levels[0], 1);
    EXPECT_EQ(dma[0], 0);
}

TEST_F(Pxa2xxMmciTest, CardLinesBadOffsetsAndSavedState) {
    int lines[2] = {-1, -1};
    IRQ* ro = zova_allocate_irq([&lines](int, int l) { lines[0] = l; }, 0);
    IRQ* cover = zova_allocate_irq([&lines](int, int l) { lines[1] = l; }, 1);
    irqs.push_back(ro);
    irqs.push_back(cover);
    pxa2xx_mmci_set_status_irqs(PXA2XX_MMCI(dev), ro, cover);
    EXPECT_EQ(lines[0], 1);
    EXPECT_EQ(lines[1], 1);
    sdbus_set_inserted(&PXA2XX_MMCI(dev)->sdbus, false);
    EXPECT_EQ(lines[1], 0);
    sdbus_set_readonly(&PXA2XX_MMCI(dev)->sdbus, false);
    EXPECT_EQ(lines[0], 0);

    log.start(LOGMASK_GUEST_ERRORS);
    write(0x0c, 0x1f);
    EXPECT_EQ(read(0x0c), 0xfu);
    write(STAT, 5);
    EXPECT_EQ(read(TXFIFO), 0u);
    write(0x50, 1);
    EXPECT_EQ(log.take(), "pxa2xx_mmci_write: attempted to use card in SPI mode\n"
                          "pxa2xx_mmci_write: incorrect reg 0x04 (value 0x00000005)\n"
                          "pxa2xx_mmci_read: incorrect register 0x44\n"
                          "pxa2xx_mmci_write: incorrect reg 0x50 (value 0x00000001)\n");

    write(BLKLEN, 40);
    write(NUMBLK, 1);
    issue(17, 0, DATA);
    read(RXFIFO);
    save_reset_load();
    EXPECT_EQ(read(RXFIFO), 0x04050607u);
    EXPECT_EQ(read(BLKLEN), 40u);

    // A receive fill of 33 is refused. It is the nineteenth word: twelve registers, cmdreq, active, bytesleft,
    // tx_start, tx_len, rx_start, then rx_len.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    constexpr size_t RX_LEN = 4 * 18;
    ASSERT_GT(bytes.size(), RX_LEN + 4);
    EXPECT_EQ(bytes[RX_LEN + 3], 32);
    bytes[RX_LEN + 3] = 33;
    EXPECT_NE(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 2); }), 0);
    bytes[RX_LEN + 3] = 31;
    EXPECT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 2); }), 0);
}

}  // namespace
}  // namespace zova
