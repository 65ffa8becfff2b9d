// The i.MX I2C master: addressing, writes and the dummy first read, a target that does not answer or refuses a
// byte, repeated starts, disabling, the interrupt flag and saved state.

#include <string>

#include "hw/i2c/i2c.h"
#include "machine/device/bus.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// Registers a recording target on the controller's own I2C bus and drives the controller through
// 16-bit register accesses. The target turns what reaches it into text: a letter for each bus
// event and "<" with the decimal value for each byte written, so 0x12 shows as "<18". Tests
// therefore check two sides, the register values and interrupt line the guest sees, and the order
// of traffic in the target's log. Setting MSTA must come before the address byte, and the address
// byte before data.
struct ImxI2cTarget : I2CSlave {
    std::string log;
    uint8_t next = 0x40;
    int refuse_after = 100;
};

int imx_i2c_target_event(I2CSlave* s, i2c_event event) {
    constexpr const char* names[] = {"R", "S", "A", "F", "N"};
    static_cast<ImxI2cTarget*>(s)->log += names[event];
    return 0;
}

int imx_i2c_target_send(I2CSlave* s, uint8_t data) {
    auto* t = static_cast<ImxI2cTarget*>(s);
    t->log += "<" + std::to_string(data);
    // The count is compared before it drops, so 0 refuses the very next byte and 1 would accept
    // one first. A nonzero result is the refusal, and the byte has already been logged by then.
    return t->refuse_after-- <= 0;
}

uint8_t imx_i2c_target_recv(I2CSlave* s) { return static_cast<ImxI2cTarget*>(s)->next++; }

void imx_i2c_target_class_init(I2CSlaveClass* k) {
    k->event = imx_i2c_target_event;
    k->send = imx_i2c_target_send;
    k->recv = imx_i2c_target_recv;
}

const TypeRegistration<ImxI2cTarget, I2CSlaveClass> imx_i2c_target_type{
    {.name = "imx-test-i2c-target", .parent = TYPE_I2C_SLAVE, .class_init = hook<imx_i2c_target_class_init>}};

constexpr hwaddr IADR = 0x00, IFDR = 0x04, I2CR = 0x08, I2SR = 0x0c, I2DR = 0x10;
constexpr uint16_t IEN = 0x80, IIEN = 0x40, MSTA = 0x20, MTX = 0x10, RSTA = 0x04;
constexpr uint16_t RXAK = 1, IIF = 2, IBB = 0x20;

class ImxI2cTest : public SocTimerTest {
protected:
    ImxI2cTest() {
        create("imx.i2c", 1);
        Bus* bus = nullptr;
        // The bus is found by its type among the device's children, so the fixture does not depend
        // on its name.
        for (Object* child : object_children(dev)) {
            if (object_dynamic_cast(child, TYPE_I2C_BUS)) {
                bus = static_cast<Bus*>(child);
            }
        }
        target =
            static_cast<ImxI2cTarget*>(i2c_slave_create_simple(static_cast<I2CBus*>(bus), "imx-test-i2c-target", 0x50));
    }
    uint16_t rd(hwaddr offset) { return uint16_t(read(offset, 2)); }
    void wr(hwaddr offset, uint16_t value) { write(offset, value, 2); }
    ImxI2cTarget* target = nullptr;
};

TEST_F(ImxI2cTest, WriteThenReadWithTheDummyRead) {
    EXPECT_EQ(rd(I2SR), 0x81u);
    wr(IADR, 0x1ff);
    EXPECT_EQ(rd(IADR), 0xfeu);
    wr(IFDR, 0xff);
    EXPECT_EQ(rd(IFDR), 0x3fu);
    wr(I2CR, IEN | IIEN | MSTA | MTX);
    EXPECT_EQ(rd(I2SR) & IBB, IBB);
    // The first byte after a start is the address shifted left, with the direction in bit 0: 0x50
    // gives 0xa0 to write and 0xa1 to read.
    wr(I2DR, 0xa0);
    EXPECT_EQ(rd(I2SR) & (IIF | RXAK), IIF);
    EXPECT_EQ(levels[0], 1);
    wr(I2SR, 0);
    EXPECT_EQ(levels[0], 0);
    wr(I2DR, 0x12);
    EXPECT_EQ(target->log, "S<18");

    // A repeated start, then the address to read; the first read is a dummy.
    wr(I2CR, IEN | IIEN | MSTA | MTX | RSTA);
    EXPECT_EQ(rd(I2CR) & RSTA, 0u);
    wr(I2DR, 0xa1);
    wr(I2CR, IEN | IIEN | MSTA);
    EXPECT_EQ(rd(I2DR), 0u);
    EXPECT_EQ(rd(I2DR), 0x40u);
    save_reset_load();
    // The target counts up from 0x40, so 0x41 shows that the transfer went on across the saved
    // state.
    EXPECT_EQ(rd(I2DR), 0x41u);
    // Clearing MSTA ends the transfer.
    wr(I2CR, IEN);
    EXPECT_EQ(rd(I2SR) & IBB, 0u);
    EXPECT_EQ(target->log, "S<18FRF");
}

TEST_F(ImxI2cTest, NoAnswerRefusalsAndDisabling) {
    wr(I2CR, IEN | MSTA | MTX);
    wr(I2DR, 0x22);  // nobody at 0x11
    // An unanswered address sets RXAK but not IIF, and the next byte is taken as an address again.
    EXPECT_EQ(rd(I2SR) & (RXAK | IIF), RXAK);
    wr(I2DR, 0xa0);
    target->refuse_after = 0;
    wr(I2DR, 0x33);
    EXPECT_EQ(rd(I2SR) & RXAK, RXAK);
    // The refused byte 0x33 is logged as 51, then the refusal itself finishes the transfer.
    EXPECT_EQ(target->log, "S<51F");
    // The next write is an address again.
    target->refuse_after = 100;
    wr(I2DR, 0xa0);
    EXPECT_EQ(rd(I2SR) & RXAK, 0u);
    // Disabling keeps the own address and ends the transfer.
    wr(IADR, 0x42);
    wr(I2CR, 0);
    EXPECT_EQ(rd(IADR), 0x42u);
    EXPECT_EQ(rd(I2SR), 0x81u);
    EXPECT_EQ(target->log, "S<51FSF");
    // Disabled: data writes do nothing.
    wr(I2DR, 0xa0);
    EXPECT_EQ(target->log, "S<51FSF");

    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    wr(I2CR, IEN | MSTA);
    // Each read from here meets a different refusal, in the order of the expected text. The 0xa0
    // written in between supplies the address that the first read lacked.
    rd(I2DR);
    wr(I2DR, 0xa0);
    wr(I2CR, IEN | MSTA | MTX);
    rd(I2DR);
    wr(I2CR, IEN);
    rd(I2DR);
    EXPECT_EQ(rd(0x14), 0u);
    EXPECT_EQ(log.take(), "[imx.i2c]imx_i2c_read: Trying to read without specifying the slave address"
                          "[imx.i2c]imx_i2c_read: Trying to read but MTX is set"
                          "[imx.i2c]imx_i2c_read: slave mode not implemented"
                          "[imx.i2c]imx_i2c_read: Bad address at offset 0x14");
}

}  // namespace
}  // namespace zova
