// The PXA2xx I2C controller: master writes and reads, a start nobody answers, the interrupt enables, the master
// abort, the bus monitor, the register window offset, the slave-mode side seen from another master, and saved
// state.

#include <string>

#include "hw/arm/pxa.h"
#include "hw/i2c/i2c.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

// Drives the controller only through its registers and compares the status bits with what its
// buses see. The fixture puts a scripted target at 0x50 on the controller's own bus, and its
// callbacks append to one string, so a test checks the order of starts, bytes and stops as well as
// their values. The slave-mode test turns this round and starts transfers on the second bus, where
// the controller itself is addressed.
struct PxaTestTarget : I2CSlave {
    std::string log;
    uint8_t next = 0x40;
};

int pxa_target_event(I2CSlave* s, i2c_event event) {
    // Indexed by the event's value, so the letters must keep the order of i2c_event and cover each
    // of its values.
    constexpr const char* names[] = {"R", "S", "A", "F", "N"};
    static_cast<PxaTestTarget*>(s)->log += names[event];
    return 0;
}

int pxa_target_send(I2CSlave* s, uint8_t data) {
    // Bytes are logged in decimal: 0x12 shows up as "<18".
    static_cast<PxaTestTarget*>(s)->log += "<" + std::to_string(data);
    return 0;
}

// Counts up from 0x40, so a byte fetched twice or skipped shows in the next value read.
uint8_t pxa_target_recv(I2CSlave* s) { return static_cast<PxaTestTarget*>(s)->next++; }

void pxa_target_class_init(I2CSlaveClass* k) {
    k->event = pxa_target_event;
    k->send = pxa_target_send;
    k->recv = pxa_target_recv;
}

const TypeRegistration<PxaTestTarget, I2CSlaveClass> pxa_target_type{
    {.name = "pxa-test-i2c-target", .parent = TYPE_I2C_SLAVE, .class_init = hook<pxa_target_class_init>}};

constexpr hwaddr WINDOW = 0x1600;  // the registers' place in the window
constexpr hwaddr IBMR = WINDOW + 0x80, IDBR = WINDOW + 0x88, ICR = WINDOW + 0x90, ISR = WINDOW + 0x98,
                 ISAR = WINDOW + 0xa0;
constexpr uint32_t START = 1 << 0, STOP = 1 << 1, ACKNAK = 1 << 2, TB = 1 << 3, MA = 1 << 4, IUE = 1 << 6,
                   ITEIE = 1 << 8, IRFIE = 1 << 9, BEIE = 1 << 10, UR = 1 << 14;
constexpr uint32_t RWM = 1 << 0, NAK = 1 << 1, UB = 1 << 2, SSD = 1 << 4, ITE = 1 << 6, IRF = 1 << 7, SAD = 1 << 9,
                   BED = 1 << 10;

class Pxa2xxI2cTest : public GpioDeviceTest {
protected:
    void SetUp() override {
        create(TYPE_PXA2XX_I2C, 1, 0, [](SysBusDevice* d) { zdev_prop_set_uint32(d, "offset", WINDOW); });
        for (Bus* bus : dev->child_bus) {
            (bus->name == "dummy" ? dummy : master) = I2C_BUS(bus);
        }
        target = static_cast<PxaTestTarget*>(i2c_slave_create_simple(master, "pxa-test-i2c-target", 0x50));
    }

    I2CBus* master = nullptr;
    I2CBus* dummy = nullptr;
    PxaTestTarget* target = nullptr;
};

TEST_F(Pxa2xxI2cTest, MasterWritesAndReads) {
    EXPECT_EQ(memory_region_size(mr), 0x10000u);
    // Only the low byte is kept. 0xa0 is 0x50 shifted left by one, with bit 0 clear for a write.
    write(IDBR, 0x1a0);  // 0x50, writing
    EXPECT_EQ(read(IDBR), 0xa0u);
    write(ICR, IUE | TB | START);
    EXPECT_EQ(read(ICR), IUE | START);  // the transfer bit clears itself
    EXPECT_EQ(read(ISR), ITE | UB);
    write(ISR, ITE);
    write(IDBR, 0x12);
    write(ICR, IUE | TB);
    write(IDBR, 0x34);
    // The byte goes out before the stop, hence "<52" (0x34) ahead of "F" in the log.
    write(ICR, IUE | TB | STOP);
    EXPECT_EQ(target->log, "S<18<52F");
    EXPECT_EQ(read(ISR), ITE);

    target->log.clear();
    write(IDBR, 0xa1);
    write(ICR, IUE | TB | START);
    EXPECT_EQ(read(ISR), ITE | UB | RWM);
    write(ICR, IUE | TB);
    EXPECT_EQ(read(IDBR), 0x40u);
    // Masked, because the transfer is still open.
    EXPECT_EQ(read(ISR) & (ITE | IRF), ITE | IRF);
    write(ISR, ITE | IRF);
    // The last byte is fetched, then refused, then the bus is released, giving "RNF". Unlike the
    // byte before it, it sets IRF without ITE.
    write(ICR, IUE | TB | ACKNAK | STOP);
    EXPECT_EQ(read(IDBR), 0x41u);
    EXPECT_EQ(read(ISR), IRF | RWM);
    EXPECT_EQ(target->log, "RNF");
}

TEST_F(Pxa2xxI2cTest, AStartNobodyAnswersIsABusError) {
    write(IDBR, 0xa3);  // 0x51
    write(ICR, IUE | TB | START | BEIE);
    // UB is missing because no transfer was opened.
    EXPECT_EQ(read(ISR), BED | ITE | NAK | RWM);
    EXPECT_EQ(irq_levels[0], 1);
    write(ISR, 0xffff);  // the mode and acknowledge bits stay
    EXPECT_EQ(read(ISR), NAK | RWM);
    EXPECT_EQ(irq_levels[0], 0);
    EXPECT_EQ(target->log, "");
}

TEST_F(Pxa2xxI2cTest, InterruptEnablesAbortAndBusMonitor) {
    write(IDBR, 0xa0);
    write(ICR, IUE | TB | START);
    EXPECT_EQ(irq_levels[0], 0);
    // ITE is still set from the start, so enabling its interrupt raises the line with no new
    // event. Trading that enable for IRFIE lowers it again, as nothing was received.
    write(ICR, IUE | ITEIE);
    EXPECT_EQ(irq_levels[0], 1);
    write(ICR, IUE | IRFIE);
    EXPECT_EQ(irq_levels[0], 0);

    // While the bus is busy the monitored lines seem to toggle.
    EXPECT_EQ(read(IBMR), 3u);
    EXPECT_EQ(read(IBMR), 0u);
    EXPECT_EQ(read(IBMR), 3u);
    write(ICR, IUE | MA);  // the abort ends the transfer
    EXPECT_EQ(target->log, "SF");
    EXPECT_EQ(read(ISR) & UB, 0u);
    EXPECT_EQ(read(IBMR), 0u);
    // Two reads are needed: after 3, 0, 3 a monitor that still toggled would also give 0 first,
    // but then 3.
    EXPECT_EQ(read(IBMR), 0u);
}

TEST_F(Pxa2xxI2cTest, TheSlaveSideAnswersAnotherMaster) {
    write(ISAR, 0xb3);
    // Seven address bits are kept: 0xb3 & 0x7f is 0x33.
    EXPECT_EQ(read(ISAR), 0x33u);
    // Even with the unit off the address is seen; the unit-busy bit is the controller's own bus.
    ASSERT_EQ(i2c_start_transfer(dummy, 0x33, false), 0);
    EXPECT_EQ(read(ISR), SAD);
    // No enable bit has been written, yet being addressed raises the line.
    EXPECT_EQ(irq_levels[0], 1);
    i2c_end_transfer(dummy);
    write(ISR, 0xffff);

    write(ICR, IUE);
    ASSERT_EQ(i2c_start_transfer(dummy, 0x33, false), 0);
    EXPECT_EQ(read(ISR), SAD);
    EXPECT_EQ(i2c_send(dummy, 0x5a), 0);
    EXPECT_EQ(read(IDBR), 0x5au);
    EXPECT_EQ(read(ISR) & IRF, IRF);
    i2c_end_transfer(dummy);
    // The stop adds SSD; the earlier bits stay until ones are written to them.
    EXPECT_EQ(read(ISR), SAD | IRF | SSD);
    write(ISR, 0xffff);

    write(IDBR, 0x77);
    ASSERT_EQ(i2c_start_transfer(dummy, 0x33, true), 0);
    EXPECT_EQ(read(ISR), SAD | RWM);
    EXPECT_EQ(i2c_recv(dummy), 0x77);
    EXPECT_EQ(read(ISR) & ITE, ITE);
    i2c_nack(dummy);
    EXPECT_EQ(read(ISR) & NAK, NAK);
    i2c_end_transfer(dummy);

    // In reset, bytes pass the controller by.
    write(ICR, IUE | UR);
    write(ISR, 0xffff);
    ASSERT_EQ(i2c_start_transfer(dummy, 0x33, false), 0);
    EXPECT_EQ(i2c_send(dummy, 0x99), 0);
    // Still the byte loaded for the read above: 0x99 was acknowledged but not stored.
    EXPECT_EQ(read(IDBR), 0x77u);
    EXPECT_EQ(read(ISR) & IRF, 0u);
    i2c_end_transfer(dummy);
}

TEST_F(Pxa2xxI2cTest, BadOffsetsAndSavedState) {
    log.start(LOGMASK_GUEST_ERRORS);
    write(IBMR, 1);
    EXPECT_EQ(read(WINDOW + 0x84), 0u);
    EXPECT_EQ(read(0x90), 0u);  // below the window's registers
    // Offsets are logged relative to the window. 0x90 lies below it, so 0x90 - 0x1600 wraps round
    // in 64 bits to 0xffffffffffffea90.
    EXPECT_EQ(log.take(), "pxa2xx_i2c_write: Bad write offset 0x80\n"
                          "pxa2xx_i2c_read: Bad read offset 0x84\n"
                          "pxa2xx_i2c_read: Bad read offset 0xffffffffffffea90\n");

    write(ISAR, 0x21);
    write(IDBR, 0x42);
    write(ICR, IUE | ITEIE);
    write(IDBR, 0xa0);
    // Start and stop in one write open and close the transfer at once, which leaves ITE set
    // without UB.
    write(ICR, IUE | ITEIE | TB | START | STOP);
    save_reset_load();
    EXPECT_EQ(read(ISAR), 0x21u);
    EXPECT_EQ(read(IDBR), 0xa0u);
    EXPECT_EQ(read(ICR), IUE | ITEIE | START | STOP);
    EXPECT_EQ(read(ISR), ITE);
}

}  // namespace
}  // namespace zova
