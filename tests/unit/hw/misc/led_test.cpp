// The LED: names of its children, its colour checks, the cap on intensity, its line and its reset state.

#include <gtest/gtest.h>

#include "base/util/error.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "hw/misc/led.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Each test gets its own container as the parent of the LEDs it creates with led_new_child.
// Dropping the container's reference in the destructor releases those children too, so tests don't
// free them.
class LedTest : public ::testing::Test {
protected:
    ~LedTest() override { object_unref(parent_); }
    Object* parent_ = object_new(TYPE_CONTAINER);
};

TEST_F(LedTest, ChildrenAreNamedAfterTheirDescription) {
    LEDState* led = led_new_child(parent_, GpioPolarity::ActiveHigh, LEDColor::Green, "USER LED #2");
    // Letters are lowered, and the space and the '#' each become a dash, hence the two dashes
    // before the 2.
    EXPECT_EQ(object_resolve_path_component(parent_, "user-led--2"), led);
    EXPECT_EQ(led->color, "green");
    LEDState* first = led_new_child(parent_, GpioPolarity::ActiveLow, LEDColor::Red, nullptr);
    LEDState* second = led_new_child(parent_, GpioPolarity::ActiveLow, LEDColor::Red, nullptr);
    EXPECT_EQ(first->description, "n/a");
    const std::string a = object_get_canonical_path_component(first);
    const std::string b = object_get_canonical_path_component(second);
    ASSERT_EQ(a.rfind("undescribed-led-#", 0), 0u);
    // The prefix is 17 characters long, so substr(17) leaves the number. Only the step between the
    // two is checked, because the first number depends on how many undescribed LEDs the process
    // made before.
    EXPECT_EQ(std::stoul(b.substr(17)), std::stoul(a.substr(17)) + 1);
}

TEST_F(LedTest, ColourMustBeOneOfTheNames) {
    // The empty string stands for leaving the property unset, which has its own message. "Red"
    // fails because the names are matched in lower case.
    for (const char* color : {"", "Red", "purple"}) {
        Device* dev = zdev_new(TYPE_LED);
        if (*color) {
            zdev_prop_set_string(dev, "color", color);
        }
        LocalError err;
        EXPECT_FALSE(zdev_realize_and_unref(dev, nullptr, err.out()));
        EXPECT_STREQ(err.message(),
                     *color ? "property 'color' invalid or not supported" : "property 'color' not specified");
    }
}

TEST_F(LedTest, IntensityLineAndReset) {
    LEDState* led = led_new_child(parent_, GpioPolarity::ActiveHigh, LEDColor::Amber, "status");
    led_set_intensity(led, 150);
    // 150 is cut to the maximum of 100 percent rather than refused.
    EXPECT_EQ(led_get_intensity(led), 100u);
    led_set_state(led, false);
    EXPECT_EQ(led_get_intensity(led), 0u);
    // The line lights it while its level differs from the polarity's; reset gives the state of a low line.
    zova_set_irq(zdev_get_gpio_in(led, 0), 0);
    EXPECT_EQ(led_get_intensity(led), 100u);
    zova_set_irq(zdev_get_gpio_in(led, 0), 1);
    EXPECT_EQ(led_get_intensity(led), 0u);
    // The input was last set to 1, which left the intensity at 0, so the 100 read next comes from
    // the reset itself and not from the line.
    device_legacy_reset(led);
    EXPECT_EQ(led_get_intensity(led), 100u);
}

}  // namespace
}  // namespace zova
