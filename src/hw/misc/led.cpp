// The LED device. Its colour is one of a fixed set of names; its description names it in traces and, lower-cased,
// as a child of its owner.

#include "hw/misc/led.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cctype>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(led_set_intensity, "LED desc:'%s' color:%s intensity: %u%%");
ZOVA_TRACE_EVENT(led_change_intensity, "LED desc:'%s' color:%s intensity %u%% -> %u%%");

constexpr std::array<const char*, 8> led_color_names = {"violet", "blue",  "cyan",   "green",
                                                        "yellow", "amber", "orange", "red"};

/// Numbers the LEDs made without a description, across the whole program.
std::atomic<unsigned> undescribed_led_id{0};

void led_set_state_gpio_handler(LEDState* s, int line, int level) {
    assert(line == 0);
    // Lit while the line differs from the polarity's level, as the reset state is.
    led_set_state(s, (level != 0) != s->gpio_active_high);
}

void led_reset(LEDState* s) { led_set_state(s, s->gpio_active_high); }

void led_realize(LEDState* s, Error** errp) {
    if (s->color.empty()) {
        error_set_msg(errp, "property 'color' not specified");
        return;
    }
    if (std::find(led_color_names.begin(), led_color_names.end(), s->color) == led_color_names.end()) {
        error_set_msg(errp, "property 'color' invalid or not supported");
        return;
    }
    if (s->description.empty()) {
        s->description = "n/a";
    }
    zdev_init_gpio_in(s, hook<led_set_state_gpio_handler>, 1);
}

constexpr VMStateField led_fields[] = {VMSTATE(LEDState, intensity_percent)};
constexpr VMStateDescription led_vmstate{
    .name = "led",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = led_fields,
};

constexpr Property led_properties[] = {
    PROPERTY(LEDState, color, "color"),
    PROPERTY(LEDState, description, "description"),
    PROPERTY(LEDState, gpio_active_high, "gpio-active-high", true),
};

void led_class_init(DeviceClass* dc) {
    dc->desc = "LED";
    dc->categories |= DEVICE_CATEGORY_DISPLAY;
    dc->realize = hook<led_realize>;
    dc->reset = hook<led_reset>;
    dc->vmsd = &led_vmstate;
    device_class_set_props(dc, led_properties);
}

const TypeRegistration<LEDState> led_type{{
    .name = TYPE_LED,
    .parent = TYPE_DEVICE,
    .class_init = hook<led_class_init>,
}};

}  // namespace

void led_set_intensity(LEDState* s, unsigned intensity_percent) {
    intensity_percent = std::min(intensity_percent, 100u);
    trace_led_set_intensity(s->description.c_str(), s->color.c_str(), intensity_percent);
    if (intensity_percent != s->intensity_percent) {
        trace_led_change_intensity(s->description.c_str(), s->color.c_str(), unsigned(s->intensity_percent),
                                   intensity_percent);
    }
    s->intensity_percent = uint8_t(intensity_percent);
}

unsigned led_get_intensity(const LEDState* s) { return s->intensity_percent; }

void led_set_state(LEDState* s, bool is_on) { led_set_intensity(s, is_on ? 100 : 0); }

LEDState* led_new_child(Object* parent, GpioPolarity polarity, LEDColor color, const char* description) {
    Device* dev = zdev_new(TYPE_LED);
    zdev_prop_set_bit(dev, "gpio-active-high", polarity == GpioPolarity::ActiveHigh);
    zdev_prop_set_string(dev, "color", led_color_names[size_t(color)]);
    std::string name;
    if (description) {
        zdev_prop_set_string(dev, "description", description);
        name = description;
        for (char& c : name) {
            c = (c == ' ' || c == '#') ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
        }
    } else {
        name = string_printf("undescribed-led-#%u", undescribed_led_id++);
    }
    object_property_add_child(parent, name, dev);
    zdev_realize_and_unref(dev, nullptr, &error_fatal);
    return LED(dev);
}

}  // namespace zova
