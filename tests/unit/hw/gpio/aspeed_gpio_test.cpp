// The Aspeed GPIO controller: output lines, the masks of input-only and output-only pins, the command-source
// lanes, edge interrupts counted per event, pins driven through their properties, the index register, the
// 1.8 V bank's shorter table, the messages and saved state.

#include "base/zom/property.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

class AspeedGpioTest : public SocTimerTest {
protected:
    void pin(const char* name, bool level) { object_property_set_bool(dev, name, level, &error_abort); }
    bool pin(const char* name) { return object_property_get_bool(dev, name, &error_abort); }
};

TEST_F(AspeedGpioTest, OutputsMasksAndSources) {
    create("aspeed.gpio-ast2400", 3);  // the combined line and pins A0 and A1
    write(0x004, 0x3);                 // A0 and A1 are outputs
    write(0x000, 0x1);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(levels[2], 0);
    EXPECT_TRUE(pin("gpioA0"));
    pin("gpioA0", false);  // an output does not follow the outside
    EXPECT_TRUE(pin("gpioA0"));

    // Set 6: pins 8 to 27 are output-only, 0 to 3 input and output, the rest missing.
    write(0x1e4, 0);
    EXPECT_EQ(read(0x1e4), 0x0fffff00u);
    write(0x1e4, 0xffffffff);
    EXPECT_EQ(read(0x1e4), 0x0fffff0fu);
    // A data write on set 6 is masked by its outputs.
    write(0x1e0, 0xffffffff);
    EXPECT_EQ(read(0x0d8), 0x0fffff0fu);

    // With lane 1 owned by another source, a data write changes lanes 0, 2 and 3 only.
    write(0x004, 0xffffffff);
    write(0x000, 0x0000ff00);
    write(0x060, 0x00000100);
    write(0x000, 0xffff00ff);
    EXPECT_EQ(read(0x000), 0xffffffffu);
    EXPECT_EQ(read(0x060), 0x100u);
    write(0x060, 0xffffffff);
    EXPECT_EQ(read(0x060), 0x01010101u);

    save_reset_load();
    EXPECT_EQ(read(0x1e4), 0x0fffff0fu);
}

TEST_F(AspeedGpioTest, EdgeInterruptsFollowTheStatus) {
    create("aspeed.gpio-ast2600", 1);
    write(0x008, 0x4);  // pin A2: rising edge (sensitivities 0, 0, 0 give a falling edge)
    write(0x00c, 0x4);
    pin("gpioA2", true);
    EXPECT_EQ(read(0x018), 0x4u);
    EXPECT_EQ(levels[0], 1);
    pin("gpioA2", false);
    pin("gpioA2", true);  // a second event on the same bit
    write(0x018, 0x4);
    EXPECT_EQ(read(0x018), 0u);
    EXPECT_EQ(levels[0], 0);  // the line follows the status bits, not a count of events
    pin("gpioA2", false);
    pin("gpioA2", true);
    EXPECT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(levels[0], 0);
    write(0x008, 0x4);
    write(0x00c, 0x4);

    // A masked input does not follow its pin.
    write(0x1d0, 0x8);
    pin("gpioA3", true);
    EXPECT_FALSE(pin("gpioA3"));

    // The index register: pin 40 (set 1, pin 8) becomes an output driven high.
    write(0x2ac, 40 | (1u << 16) | (1u << 20));
    write(0x2ac, 40 | (0u << 16) | (1u << 20));
    EXPECT_EQ(read(0x024), 0x100u);
    EXPECT_EQ(read(0x020), 0x100u);

    log.start(LOGMASK_GUEST_ERRORS);
    write(0x2ac, 7u << 16);
    read(0x200);
    Error* err = nullptr;
    object_property_set_bool(dev, "gpioA9", true, &err);
    EXPECT_NE(err, nullptr);
    error_destroy(err);
    const std::string text = log.take();
    EXPECT_NE(text.find("index mode wrong type 0x7"), std::string::npos);
    EXPECT_NE(text.find("aspeed_gpio_read: no getter for offset 0x200\n"), std::string::npos);
}

TEST_F(AspeedGpioTest, OneEightVoltBank) {
    create("aspeed.gpio-ast2600-1_8v", 0);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x1e0), 0u);
    pin("gpio18E3", true);
    EXPECT_EQ(read(0x020), 0x8u);
    EXPECT_NE(log.take().find("aspeed_gpio_read: no getter for offset 0x1e0\n"), std::string::npos);
    EXPECT_EQ(object_property_find(dev, "gpio18E4"), nullptr);
}

}  // namespace
}  // namespace zova
