// The NPCM7xx SMBus master: byte-mode writes and reads with the deferred stop, FIFO receives with the NACK of the
// last byte and the oversized threshold, a busy bus, an address nobody answers, the banks, disabling and saved state.

#include <string>

#include "hw/i2c/i2c.h"
#include "machine/device/bus.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

struct SmbusTestTarget : I2CSlave {
    std::string log;
    uint8_t next = 0x40;
};

int smbus_target_event(I2CSlave* s, i2c_event event) {
    constexpr const char* names[] = {"R", "S", "A", "F", "N"};
    static_cast<SmbusTestTarget*>(s)->log += names[event];
    return 0;
}

int smbus_target_send(I2CSlave* s, uint8_t data) {
    static_cast<SmbusTestTarget*>(s)->log += "<" + std::to_string(data);
    return 0;
}

uint8_t smbus_target_recv(I2CSlave* s) { return static_cast<SmbusTestTarget*>(s)->next++; }

void smbus_target_class_init(I2CSlaveClass* k) {
    k->event = smbus_target_event;
    k->send = smbus_target_send;
    k->recv = smbus_target_recv;
}

const TypeRegistration<SmbusTestTarget, I2CSlaveClass> smbus_target_type{
    {.name = "npcm-test-i2c-target", .parent = TYPE_I2C_SLAVE, .class_init = hook<smbus_target_class_init>}};

constexpr hwaddr SDA = 0x00, ST = 0x02, CST = 0x04, CTL1 = 0x06, CTL2 = 0x0a, CTL3 = 0x0e, CST2 = 0x18, CST3 = 0x19,
                 VER = 0x1f;
// Bank 0 and bank 1 registers.
constexpr hwaddr ADDR3 = 0x10, ADDR7 = 0x11, FIF_CTL = 0x1d, FIF_CTS = 0x10, T_OUT = 0x14, RXF_STS = 0x1c,
                 RXF_CTL = 0x1e;
constexpr uint8_t XMIT = 1, MODE = 2, STASTR = 8, NEGACK = 0x10, BER = 0x20, SDAST = 0x40;
constexpr uint8_t CTL1_START = 1, CTL1_STOP = 2, INTEN = 4, STASTRE = 0x80;
constexpr uint8_t BUSY = 1, BB = 2, EO_BUSY = 0x80, INTSTS = 0x80;
constexpr uint8_t BNK_SEL = 0x20, FIFO_EN = 0x10, LAST = 0x20, RX_THST = 0x40;

class NPCM7xxSmbusTest : public SocTimerTest {
protected:
    NPCM7xxSmbusTest() {
        create("npcm7xx-smbus", 1);
        bus = static_cast<I2CBus*>(zdev_get_child_bus(dev, "i2c-bus"));
        target = static_cast<SmbusTestTarget*>(i2c_slave_create_simple(bus, "npcm-test-i2c-target", 0x50));
        wr(CTL2, 1);
    }
    uint8_t rd(hwaddr offset) { return uint8_t(read(offset, 1)); }
    void wr(hwaddr offset, uint8_t value) { write(offset, value, 1); }
    void bank(int n) { wr(CTL3, n ? BNK_SEL : 0); }

    I2CBus* bus = nullptr;
    SmbusTestTarget* target = nullptr;
};

TEST_F(NPCM7xxSmbusTest, ByteModeWriteAndRead) {
    EXPECT_EQ(rd(CST), 0x10u);
    EXPECT_EQ(rd(CTL3), 0xc0u);
    EXPECT_EQ(rd(VER), 0x81u);
    wr(CTL1, INTEN);
    wr(CTL1, INTEN | CTL1_START);
    EXPECT_EQ(rd(ST), MODE | XMIT | SDAST);
    EXPECT_EQ(rd(CST), 0x10u | BUSY | BB);
    EXPECT_EQ(rd(CST2), INTSTS);
    EXPECT_EQ(levels[0], 1);
    wr(SDA, 0xa0);  // write to 0x50
    wr(SDA, 0x12);
    wr(SDA, 0x34);
    EXPECT_EQ(target->log, "S<18<52");
    // A repeated start and the address to read: the first byte arrives at once.
    wr(CTL1, INTEN | CTL1_START);
    wr(SDA, 0xa1);
    EXPECT_EQ(rd(ST) & (XMIT | SDAST), SDAST);
    EXPECT_EQ(rd(SDA), 0x40u);
    // A stop during the read waits for the next data read, which returns the last byte received.
    wr(CTL1, INTEN | CTL1_STOP);
    EXPECT_EQ(rd(SDA), 0x41u);
    EXPECT_EQ(target->log, "S<18<52RF");
    EXPECT_EQ(rd(ST), 0u);
    EXPECT_EQ(rd(CST3), EO_BUSY);
    wr(CST3, EO_BUSY);
    EXPECT_EQ(rd(CST3), 0u);

    // The stall after the start: the receive waits until the stall is cleared.
    target->log.clear();
    wr(CTL1, INTEN | STASTRE | CTL1_START);
    wr(SDA, 0xa1);
    EXPECT_EQ(rd(ST) & STASTR, STASTR);
    wr(ST, STASTR);
    EXPECT_EQ(rd(SDA), 0x42u);
    wr(CTL1, INTEN | CTL1_STOP);
    rd(SDA);
    EXPECT_EQ(target->log, "RF");

    // A round trip through the saved state keeps the registers.
    wr(CTL1, INTEN | CTL1_START);
    save_reset_load();
    EXPECT_EQ(rd(ST), MODE | XMIT | SDAST);
}

TEST_F(NPCM7xxSmbusTest, NackBusyBusAndRefusals) {
    log.start(LOGMASK_GUEST_ERRORS);
    wr(CTL1, CTL1_START);
    wr(SDA, 0x22);  // nobody at 0x11
    EXPECT_EQ(rd(ST) & (NEGACK | SDAST | XMIT), NEGACK | XMIT);
    wr(SDA, 0x99);
    // The stop waits for the NACK to be cleared.
    wr(CTL1, CTL1_STOP);
    EXPECT_EQ(rd(ST) & MODE, MODE);
    wr(ST, NEGACK);
    EXPECT_EQ(rd(ST), 0u);
    EXPECT_EQ(rd(CST3), EO_BUSY);
    // The line does not move while interrupts are off.
    EXPECT_EQ(levels[0], 0);

    // Another master holds the bus: the start fails.
    ASSERT_EQ(i2c_start_transfer(bus, 0x50, false), 0);
    wr(CTL1, CTL1_START);
    EXPECT_EQ(rd(ST) & (BER | MODE), BER);
    EXPECT_EQ(rd(CST) & (BB | BUSY), BB);
    i2c_end_transfer(bus);

    wr(CST2, 1);
    wr(VER, 1);
    EXPECT_EQ(rd(0x13), 0u);  // bank 0: ADDR8
    bank(1);
    EXPECT_EQ(rd(0x13), 0u);
    wr(0x1b, 1);
    const std::string path = object_get_canonical_path(dev);
    EXPECT_EQ(log.take(), path + ": requesting i2c bus for 0x22 failed: 1" + path +
                              ": write to SDA in invalid status 3: 153" + path +
                              ": write to read-only reg: offset 0x18" + path + ": write to read-only reg: offset 0x1f" +
                              path + ": read from invalid offset 0x13" + path + ": write to invalid offset 0x1b");

    // The banks share offsets: bank 0 holds the own addresses, bank 1 the FIFO registers.
    bank(0);
    wr(ADDR3, 0x11);
    wr(ADDR7, 0x77);
    bank(1);
    EXPECT_EQ(rd(T_OUT), 0x3fu);
    wr(T_OUT, 0x80);
    EXPECT_EQ(rd(T_OUT), 0u);
    bank(0);
    EXPECT_EQ(rd(ADDR3), 0x11u);
    EXPECT_EQ(rd(ADDR7), 0x77u);
    // Line levels are read-only.
    wr(CTL3, 0);
    EXPECT_EQ(rd(CTL3), 0xc0u);

    // Disabling clears the control and status.
    wr(CTL1, INTEN | CTL1_START);
    wr(CTL2, 0);
    EXPECT_EQ(rd(CTL1), 0u);
    EXPECT_EQ(rd(ST), 0u);
    EXPECT_EQ(rd(CST), 0u);
}

TEST_F(NPCM7xxSmbusTest, FifoReceive) {
    wr(FIF_CTL, FIFO_EN);
    bank(1);
    wr(RXF_CTL, LAST | 4);
    wr(CTL1, CTL1_START);
    EXPECT_EQ(rd(FIF_CTS) & 2, 2u);  // RXF_TXE
    wr(SDA, 0xa1);
    EXPECT_EQ(target->log, "RN");
    EXPECT_EQ(rd(RXF_STS), RX_THST | 4);
    EXPECT_EQ(rd(RXF_CTL), 4u);
    EXPECT_EQ(rd(ST) & SDAST, SDAST);
    wr(CTL1, CTL1_STOP);
    for (uint8_t expected = 0x40; expected < 0x44; expected++) {
        EXPECT_EQ(rd(SDA), expected);
    }
    EXPECT_EQ(target->log, "RNF");
    EXPECT_EQ(rd(ST), 0u);

    // A threshold beyond the FIFO fills it and says so.
    target->log.clear();
    log.start(LOGMASK_GUEST_ERRORS);
    wr(RXF_CTL, 20);
    wr(CTL1, CTL1_START);
    wr(SDA, 0xa1);
    EXPECT_EQ(rd(RXF_STS), 16u);
    EXPECT_EQ(log.take(), object_get_canonical_path(dev) + ": invalid rx_thr value: 0x14");
    EXPECT_EQ(rd(SDA), 0x44u);
    // Continuing after the threshold status is cleared.
    wr(RXF_CTL, 16);
    wr(RXF_STS, RX_THST);
    EXPECT_EQ(rd(RXF_STS), RX_THST | 16);
}

TEST_F(NPCM7xxSmbusTest, ALoadedFifoIndexIsChecked) {
    // The FIFO index is the stream's last field; one beyond the FIFO is refused.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.back() = 16;
    bytes.push_back(0);  // the end of the subsections
    EXPECT_NE(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);
    bytes[bytes.size() - 2] = 15;
    EXPECT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);
}

}  // namespace
}  // namespace zova
