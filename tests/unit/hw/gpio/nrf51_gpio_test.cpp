// The nRF51 GPIO port: the input buffer, pulls, drive modes and the tri-state output lines, DIR kept in step
// with the configuration words, a short circuit, bad offsets and saved state.

#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

constexpr hwaddr OUT = 0x504, OUTSET = 0x508, OUTCLR = 0x50c, IN = 0x510, DIR = 0x514, DIRSET = 0x518, DIRCLR = 0x51c;
constexpr hwaddr cnf(int n) { return 0x700 + 4 * hwaddr(n); }
constexpr uint32_t CNF_OUTPUT = 1, CNF_INPUT_DISCONNECTED = 2, PULLDOWN = 1 << 2, PULLUP = 3 << 2;
constexpr uint32_t drive(uint32_t d) { return d << 8; }

class Nrf51GpioTest : public GpioDeviceTest {
protected:
    void SetUp() override { create("nrf51_soc.gpio", 0, 32); }
};

TEST_F(Nrf51GpioTest, OutsideLevelsAndTheInputBuffer) {
    EXPECT_EQ(read(cnf(0)), CNF_INPUT_DISCONNECTED);
    EXPECT_EQ(read(cnf(31)), CNF_INPUT_DISCONNECTED);
    set_input(4, 1);
    EXPECT_EQ(read(IN), 1u << 4);  // IN latches the outside level
    EXPECT_EQ(out_levels[4], -2);  // not driven: nothing changed on the line
    // With the buffer connected and nothing outside, the port's own driver sets IN.
    write(cnf(4), CNF_OUTPUT);
    set_input(4, -1);
    EXPECT_EQ(read(IN), 0u);
    EXPECT_EQ(out_levels[4], 0);
    // With an outside driver, IN follows it, not OUT.
    write(DIRCLR, 1u << 4);
    set_input(4, 1);
    EXPECT_EQ(read(IN), 1u << 4);
    EXPECT_EQ(out_levels[4], -1);
}

TEST_F(Nrf51GpioTest, PullsDriveUndrivenPins) {
    write(cnf(5), PULLUP);
    EXPECT_EQ(read(IN), 1u << 5);
    EXPECT_EQ(out_levels[5], 1);
    // An outside driver wins over the pull.
    set_input(5, 0);
    EXPECT_EQ(read(IN), 0u);
    // A disconnected buffer with a pull-down reads the pull whatever is outside.
    write(cnf(6), CNF_INPUT_DISCONNECTED | PULLDOWN);
    set_input(6, 1);
    write(cnf(6), CNF_INPUT_DISCONNECTED | PULLUP);
    EXPECT_EQ(read(IN) & (1u << 6), 1u << 6);
    write(cnf(6), CNF_INPUT_DISCONNECTED | PULLDOWN);
    EXPECT_EQ(read(IN) & (1u << 6), 0u);
}

TEST_F(Nrf51GpioTest, DriveModesConnectTheDriver) {
    struct Case {
        uint32_t drive, pull;
        int level_out_1, level_out_0;
    };
    const Case cases[] = {
        {0, 0, 1, 0},  {3, 0, 1, 0},  {4, 0, 1, -1},     {5, 0, 1, -1},
        {6, 0, -1, 0}, {7, 0, -1, 0}, {6, PULLUP, 1, 0}, {4, PULLDOWN, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "drive " << c.drive << " pull " << c.pull);
        write(OUTSET, 1u << 7);
        write(cnf(7), CNF_OUTPUT | drive(c.drive) | c.pull);
        EXPECT_EQ(out_levels[7], c.level_out_1);
        write(OUTCLR, 1u << 7);
        EXPECT_EQ(out_levels[7], c.level_out_0);
    }
    EXPECT_EQ(read(OUT), 0u);
}

TEST_F(Nrf51GpioTest, DirRegistersFollowTheConfigurationWords) {
    write(DIR, 0x5);
    EXPECT_EQ(read(cnf(0)), CNF_INPUT_DISCONNECTED | CNF_OUTPUT);
    EXPECT_EQ(read(cnf(2)), CNF_INPUT_DISCONNECTED | CNF_OUTPUT);
    write(DIRSET, 0x80000000);
    write(DIRCLR, 0x1);
    EXPECT_EQ(read(DIR), 0x80000004u);
    EXPECT_EQ(read(DIRSET), 0x80000004u);
    EXPECT_EQ(read(cnf(0)), CNF_INPUT_DISCONNECTED);
    EXPECT_EQ(read(cnf(31)), CNF_INPUT_DISCONNECTED | CNF_OUTPUT);
    write(cnf(9), CNF_OUTPUT);
    EXPECT_EQ(read(DIR), 0x80000204u);
    write(OUT, 0x200);
    EXPECT_EQ(out_levels[9], 1);
    EXPECT_EQ(read(IN) & 0x200, 0x200u);
    EXPECT_EQ(read(OUTCLR), 0x200u);
}

TEST_F(Nrf51GpioTest, ShortCircuitAndBadOffsetsAreLogged) {
    log.start(LOGMASK_GUEST_ERRORS);
    write(cnf(3), CNF_OUTPUT);
    write(OUTSET, 1u << 3);
    set_input(3, 0);
    write(IN, 0);  // a bad offset that still updates: the short is reported again
    EXPECT_EQ(read(0x500), 0u);
    EXPECT_EQ(log.take(), "GPIO pin 3 short circuited\n"
                          "nrf51_gpio_write: bad write offset 0x510\n"
                          "GPIO pin 3 short circuited\n"
                          "nrf51_gpio_read: bad read offset 0x500\n");
}

TEST_F(Nrf51GpioTest, StateSurvivesSaveAndLoad) {
    write(cnf(1), CNF_OUTPUT | drive(6));
    write(cnf(2), PULLUP);
    write(OUT, 0x3);
    set_input(10, 1);
    save_reset_load();
    EXPECT_EQ(read(cnf(1)), CNF_OUTPUT | drive(6));
    EXPECT_EQ(read(cnf(2)), PULLUP);
    EXPECT_EQ(read(OUT), 0x3u);
    EXPECT_EQ(read(DIR), 0x2u);
    EXPECT_EQ(read(IN), 0x404u);
    // The saved line states hold: clearing OUT reconnects pin 1's driver and drives 0.
    write(OUT, 0);
    EXPECT_EQ(out_levels[1], 0);
    // in_mask came back too: the outside level on pin 10 wins over a pull-down.
    write(cnf(10), PULLDOWN);
    EXPECT_EQ(read(IN), 0x404u);
    write(cnf(11), PULLDOWN | CNF_INPUT_DISCONNECTED);
    EXPECT_EQ(read(IN), 0x404u);
}

}  // namespace
}  // namespace zova
