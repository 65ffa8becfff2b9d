// The OMAP I2C master: counted transmit and receive through the FIFO, the stop, a start nobody answers, the
// OMAP1 interrupt vector and the OMAP2 status clearing, the DMA requests and the clock checks.

#include <string>

#include "hw/i2c/i2c.h"
#include "hw/i2c/omap_i2c.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

struct OmapTestTarget : I2CSlave {
    std::string log;
    uint8_t next = 0x40;
};

int omap_target_event(I2CSlave* s, i2c_event event) {
    constexpr const char* names[] = {"R", "S", "A", "F", "N"};
    static_cast<OmapTestTarget*>(s)->log += names[event];
    return 0;
}

int omap_target_send(I2CSlave* s, uint8_t data) {
    static_cast<OmapTestTarget*>(s)->log += "<" + std::to_string(data);
    return 0;
}

uint8_t omap_target_recv(I2CSlave* s) { return static_cast<OmapTestTarget*>(s)->next++; }

void omap_target_class_init(I2CSlaveClass* k) {
    k->event = omap_target_event;
    k->send = omap_target_send;
    k->recv = omap_target_recv;
}

const TypeRegistration<OmapTestTarget, I2CSlaveClass> omap_target_type{
    {.name = "omap-test-i2c-target", .parent = TYPE_I2C_SLAVE, .class_init = hook<omap_target_class_init>}};

OmapClk* fake_clk() { return reinterpret_cast<OmapClk*>(uintptr_t(0x1000)); }  // only its presence is checked

constexpr hwaddr IE = 0x04, STAT = 0x08, IV = 0x0c, BUF = 0x14, CNT = 0x18, DATA = 0x1c, SYSC = 0x20, CON = 0x24,
                 SA = 0x2c;
constexpr uint32_t NACK = 1 << 1, ARDY = 1 << 2, RRDY = 1 << 3, XRDY = 1 << 4, SBD = 1 << 15;
constexpr uint32_t STT = 1, STP = 2, TRX = 1 << 9, MST = 1 << 10, EN = 1 << 15;

class OmapI2cTest : public SocTimerTest {
protected:
    void make(uint8_t revision) {
        create(TYPE_OMAP_I2C, 3, [revision](SysBusDevice* d) {
            zdev_prop_set_uint8(d, "revision", revision);
            omap_i2c_set_fclk(d, fake_clk());
            omap_i2c_set_iclk(d, fake_clk());
        });
        target = static_cast<OmapTestTarget*>(i2c_slave_create_simple(omap_i2c_bus(dev), "omap-test-i2c-target", 0x50));
    }
    uint32_t r(hwaddr offset) { return read(offset, 2); }
    void w(hwaddr offset, uint32_t value) { write(offset, value, 2); }
    OmapTestTarget* target = nullptr;
};

TEST_F(OmapI2cTest, CountedTransmitAndReceive) {
    make(0x34);
    w(IE, 0x1f);
    w(CNT, 2);
    w(SA, 0x50);
    w(CON, EN | MST | TRX | STT | STP);
    EXPECT_EQ(r(STAT) & (XRDY | NACK), XRDY);
    EXPECT_EQ(r(STAT) & (1u << 12), 1u << 12);  // bus busy
    EXPECT_EQ(levels[0], 1);
    w(DATA, 0x2211);
    EXPECT_EQ(target->log, "S<17<34F");
    EXPECT_EQ(r(STAT) & (XRDY | ARDY), ARDY);
    EXPECT_EQ(r(CON) & (STP | MST), 0u);
    w(STAT, ARDY);

    // Three bytes in receive mode: two data reads, the second a single byte.
    target->log.clear();
    w(CNT, 3);
    w(CON, EN | MST | STT | STP);
    EXPECT_EQ(target->log, "RF");
    EXPECT_EQ(r(STAT) & RRDY, RRDY);
    EXPECT_EQ(r(DATA), 0x4140u);
    EXPECT_EQ(r(DATA), 0x42u);
    EXPECT_EQ(r(STAT) & (SBD | RRDY), SBD);

    // Nobody at the address.
    w(SA, 0x33);
    w(CON, EN | MST | TRX | STT | STP);
    EXPECT_EQ(r(STAT) & NACK, NACK);
    EXPECT_EQ(r(CON) & STP, 0u);
    w(STAT, NACK);
    EXPECT_EQ(r(STAT) & NACK, 0u);

    // Transmit DMA follows XRDY once enabled, and masks its interrupt.
    w(SA, 0x50);
    w(CNT, 4);
    w(BUF, 0x80);
    EXPECT_EQ(r(IE), 0x0fu);
    w(CON, EN | MST | TRX | STT);
    EXPECT_EQ(levels[2], 1);

    log.start(LOGMASK_GUEST_ERRORS);
    r(IV);
    w(SYSC, 2);
    EXPECT_EQ(r(CON), 0u);
    EXPECT_NE(log.take().find("omap_i2c_read: Bad register 0x00000c\n"), std::string::npos);
}

TEST_F(OmapI2cTest, Omap1VectorAndReset) {
    make(0x11);
    w(IE, 0x1f);
    w(SA, 0x33);
    w(CON, EN | MST | TRX | STT);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(r(IV), 2u);  // NACK, cleared by the read
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(r(IV), 0u);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    w(STAT, 0);
    w(CON, EN | TRX);
    w(CNT, 7);
    w(CON, 0);  // disabling resets
    EXPECT_EQ(r(CNT), 0u);
    EXPECT_EQ(r(IE), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_i2c_write: Read-only register 0x000008\n"), std::string::npos);
    EXPECT_NE(text.find("omap_i2c_write: I^2C slave mode not supported\n"), std::string::npos);
}

// Bytes written to the data register while no transfer runs: the FIFO takes three and refuses the rest, which
// the sweep's two bytes at each offset never reach; a read of the data register shows the last two taken.
TEST_F(OmapI2cTest, DataBytesBeyondTheFifoAreRefused) {
    make(0x34);
    w(CON, EN);
    for (uint32_t b : {0x11u, 0x22u, 0x33u, 0x44u, 0x55u}) {
        write(DATA, b, 1);
    }
    EXPECT_EQ(r(DATA), 0x2233u);
    EXPECT_EQ(r(STAT) & XRDY, 0u);
}

// Every half-word, byte and word of the OMAP1 and the OMAP2 controller and of the mirror above, with a target on
// the bus, and what reached the target and the lines; the digests were taken from the controller before its
// registers became a map.
TEST_F(OmapI2cTest, EveryRegister) {
    struct Case {
        uint8_t revision;
        unsigned access;
        uint64_t expected;
    };
    for (const Case& c :
         {Case{0x11, 2, 0x30bc3631f367b4c8u}, Case{0x11, 1, 0x75a4f62007dad971u}, Case{0x11, 4, 0x6eb2525218994d25u},
          Case{0x3c, 2, 0x636e16f4c1c22af5u}, Case{0x3c, 1, 0x75a4f62007dad971u}}) {
        drop_device();
        make(c.revision);
        w(SA, 0x50);
        std::string text = register_sweep_transcript({
            .size = 0x880,
            .step = c.access,
            .access = c.access,
            .region = mr,
            .reset = [this] { device_cold_reset(dev); },
        });
        text += target->log + " " + std::to_string(levels[0]) + std::to_string(levels[1]) + std::to_string(levels[2]);
        EXPECT_EQ(register_sweep_digest(text), c.expected) << int(c.revision) << " " << c.access;
    }
}

TEST_F(OmapI2cTest, ClocksMustBeAttached) {
    struct Case {
        uint8_t revision;
        bool fclk, iclk;
        const char* message;
    };
    for (const Case& c : {Case{0x11, false, true, "omap_i2c: fclk not connected"},
                          Case{0x34, true, false, "omap_i2c: iclk not connected"}}) {
        SysBusDevice* d = sysbus_new(TYPE_OMAP_I2C);
        zdev_prop_set_uint8(d, "revision", c.revision);
        if (c.fclk) {
            omap_i2c_set_fclk(d, fake_clk());
        }
        if (c.iclk) {
            omap_i2c_set_iclk(d, fake_clk());
        }
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
        EXPECT_STREQ(err.message(), c.message);
        object_unparent(d);
    }
    // OMAP1 has no interface clock.
    SysBusDevice* d = sysbus_new(TYPE_OMAP_I2C);
    zdev_prop_set_uint8(d, "revision", 0x11);
    omap_i2c_set_fclk(d, fake_clk());
    EXPECT_TRUE(sysbus_realize_and_unref(d, &error_abort));
    object_unparent(d);
}

}  // namespace
}  // namespace zova
