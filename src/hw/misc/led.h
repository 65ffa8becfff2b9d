// A light-emitting diode on a board: an intensity that only trace events show, set by the device that owns it
// or through its input line.

#pragma once

#include <cstdint>
#include <string>

#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_LED[] = "led";

enum class LEDColor : int { Violet, Blue, Cyan, Green, Yellow, Amber, Orange, Red };
enum class GpioPolarity : int { ActiveLow, ActiveHigh };

struct LEDState : Device {
    uint8_t intensity_percent = 0;
    std::string description;
    std::string color;
    bool gpio_active_high = true;
};

inline constexpr ObjectCast<LEDState> LED{TYPE_LED};

/// A realized LED, the child of `parent` named after `description` (which may be null).
LEDState* led_new_child(Object* parent, GpioPolarity polarity, LEDColor color, const char* description);
/// Above 100 counts as 100.
void led_set_intensity(LEDState* s, unsigned intensity_percent);
unsigned led_get_intensity(const LEDState* s);
/// Fully on, or off.
void led_set_state(LEDState* s, bool is_on);

}  // namespace zova
