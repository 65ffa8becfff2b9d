// The PXA2xx I2S port: samples queued while disabled and handed over on enabling, the codec's data requests and
// the DMA requests they give, receive reads, the status word, the interrupt mask and clear, reset, bad offsets and
// saved state.

#include <vector>

#include "base/async/rcu.h"
#include "base/vmstate/registry.h"
#include "hw/arm/pxa.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

constexpr hwaddr SACR0 = 0x00, SACR1 = 0x04, SASR0 = 0x0c, SAIMR = 0x14, SAICR = 0x18, SADIV = 0x60, SADR = 0x80;
constexpr uint32_t ENB = 1 << 0, RST = 1 << 3;
constexpr uint32_t DREC = 1 << 3, DRPL = 1 << 4;
constexpr uint32_t TNF = 1 << 0, RNE = 1 << 1, BSY = 1 << 2, TFS = 1 << 3, RFS = 1 << 4, TUR = 1 << 5, ROR = 1 << 6;
constexpr hwaddr BASE = 0x40400000;

class Pxa2xxI2sTest : public GpioDeviceTest {
protected:
    Pxa2xxI2sTest() {
        memory_region_init_container(&sysmem, nullptr, "i2s-test", UINT64_MAX);
        for (int i = 0; i < 3; i++) {
            irqs.push_back(zova_allocate_irq([this](int n, int l) { lines[n] = l; }, i));
        }
        owner = pxa2xx_i2s_init(&sysmem, BASE, irqs[0], irqs[1], irqs[2]);
        s = owner.get();
        s->to_codec = [this](uint32_t sample) { out.push_back(sample); };
        s->from_codec = [this] { return in++; };
        mr = &s->iomem;
        entry = savevm_find_entry("pxa2xx_i2s", uint32_t(BASE));
    }
    ~Pxa2xxI2sTest() override {
        owner.reset();
        EXPECT_EQ(savevm_find_entry("pxa2xx_i2s", uint32_t(BASE)), nullptr);
        EXPECT_TRUE(sysmem.subregions.empty());
        rcu_drain_callbacks();
        memory_region_release(&sysmem);
    }
    bool irq() const { return lines[0]; }
    bool rx_dma() const { return lines[1]; }
    bool tx_dma() const { return lines[2]; }

    MemoryRegion sysmem;
    Pxa2xxI2sPtr owner;
    Pxa2xxI2sState* s = nullptr;
    SaveStateEntry* entry = nullptr;
    int lines[3] = {};
    std::vector<uint32_t> out;
    uint32_t in = 0x100;
};

TEST_F(Pxa2xxI2sTest, ResetValuesAndStatusWord) {
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(read(SADIV), 0x1au);
    EXPECT_EQ(read(SASR0), 0u);
    // Once worked out, the receive level field reads at least 15, even with nothing received.
    write(SAIMR, 0);
    EXPECT_EQ(read(SASR0), TNF | 15u << 12);
    write(SADIV, 0xff);
    EXPECT_EQ(read(SADIV), 0x7fu);
    write(SACR0, 0xffff & ~RST & ~ENB);
    EXPECT_EQ(read(SACR0), 0xff3du & ~ENB & ~RST);
    write(SACR1, 0xff & ~DRPL);
    EXPECT_EQ(read(SACR1), 0x29u);
    write(SACR0, RST);  // reset, and the bit reads back
    EXPECT_EQ(read(SACR0), RST);
    EXPECT_EQ(read(SACR1), 0u);
    EXPECT_EQ(read(SADIV), 0x1au);
}

TEST_F(Pxa2xxI2sTest, QueuedSamplesGoToTheCodec) {
    for (uint32_t i = 0; i < 17; i++) {
        write(SADR, i);
    }
    // Full, and the seventeenth was dropped; while disabled the port never says it is full.
    EXPECT_EQ(read(SASR0), TNF | 16u << 8 | 15u << 12);
    // Enabling with samples wanted hands over the queue.
    s->data_req(20, 0);
    EXPECT_TRUE(out.empty());      // not yet enabled
    write(SACR0, ENB | 0x4 << 8);  // transmit threshold 4
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(out[15], 15u);
    EXPECT_EQ(read(SASR0) & (TNF | BSY | TFS), TNF | BSY | TFS);
    EXPECT_TRUE(tx_dma());
    // Four more samples wanted: written ones go straight through.
    write(SADR, 0xaa);
    EXPECT_EQ(out.back(), 0xaau);
    write(SADR, 0xab);
    write(SADR, 0xac);
    write(SADR, 0xad);
    EXPECT_EQ(out.size(), 20u);
    // Then the FIFO takes them until the codec asks again.
    write(SADR, 0xae);
    EXPECT_EQ(out.size(), 20u);
    EXPECT_EQ((read(SASR0) >> 8) & 0xf, 1u);
    s->data_req(8, 0);
    EXPECT_EQ(out.back(), 0xaeu);
    EXPECT_EQ(read(SASR0) & TUR, 0u);  // the codec was not starved
    // Asking again with samples still owed is an underrun.
    s->data_req(8, 0);
    EXPECT_EQ(read(SASR0) & TUR, TUR);
    write(SAIMR, 0xff);
    EXPECT_EQ(read(SAIMR), 0x78u);
    EXPECT_TRUE(irq());
    write(SAICR, TUR);
    EXPECT_EQ(read(SASR0) & TUR, 0u);
    EXPECT_TRUE(irq());  // the transmit request still stands
    write(SACR1, DRPL);  // replay off: no request, and the FIFO is emptied
    EXPECT_FALSE(tx_dma());
    EXPECT_FALSE(irq());
}

TEST_F(Pxa2xxI2sTest, ReceiveSamplesComeFromTheCodec) {
    write(SACR0, ENB | 0x2 << 12);  // receive threshold 2
    EXPECT_EQ(read(SADR), 0u);      // nothing to read
    s->data_req(0, 3);
    EXPECT_TRUE(rx_dma());
    EXPECT_EQ(read(SASR0) & (RNE | RFS), RNE | RFS);
    EXPECT_EQ(read(SADR), 0x100u);
    EXPECT_FALSE(rx_dma());
    s->data_req(0, 40);  // two samples were left unread
    EXPECT_EQ(read(SASR0) & ROR, ROR);
    EXPECT_EQ(read(SASR0) >> 12, 40u);
    write(SACR1, DREC);
    EXPECT_FALSE(rx_dma());
    EXPECT_EQ(read(SADR), 0x101u);
}

TEST_F(Pxa2xxI2sTest, BadOffsetsMessagesAndSavedState) {
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(SASR0, 0);
    EXPECT_EQ(read(0x08), 0u);
    write(SACR0, 0x10);
    write(SACR1, 0x20);
    EXPECT_EQ(log.take(), "pxa2xx_i2s_write: Bad write offset 0xc\n"
                          "pxa2xx_i2s_read: Bad read offset 0x8\n"
                          "pxa2xx_i2s_write: Attempt to use special function\n"
                          "pxa2xx_i2s_write: Attempt to use loopback function\n");

    write(SACR1, 0);
    write(SADR, 1);
    write(SADR, 2);
    write(SACR0, 0x4 << 8);
    write(SAIMR, 0x8);
    std::vector<uint8_t> bytes =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, entry->vmsd, s, nullptr); });
    bytes.push_back(0);
    write(SACR0, RST);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, entry->vmsd, s, 0); }), 0);
    EXPECT_EQ(read(SACR0), 0x4u << 8);
    EXPECT_EQ(read(SAIMR), 0x8u);
    EXPECT_EQ((read(SASR0) >> 8) & 0xf, 2u);

    // A queue length the FIFO cannot hold is refused: control, status, mask, clk, enable, rx, tx, then fifo_len.
    constexpr size_t FIFO_LEN = 4 * 8;
    ASSERT_GT(bytes.size(), FIFO_LEN + 4);
    EXPECT_EQ(bytes[FIFO_LEN + 3], 2);
    for (uint8_t bad : {uint8_t(17), uint8_t(0xff)}) {
        std::fill(bytes.begin() + FIFO_LEN, bytes.begin() + FIFO_LEN + 4, bad == 0xff ? 0xff : 0);
        bytes[FIFO_LEN + 3] = bad;
        EXPECT_NE(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, entry->vmsd, s, 0); }), 0);
    }
}

}  // namespace
}  // namespace zova
