// A Microwire serial EEPROM of 16, 64, 128 or 256 16-bit words, driven pin by pin by the controller that
// owns it. It is no object of its own: it saves its state on its owner's behalf.

#pragma once

#include <cstdint>
#include <vector>

#include "base/vmstate/description.h"

namespace zova {

struct Device;

struct Eeprom93xxState {
    uint8_t tick = 0;
    uint8_t address = 0;
    uint8_t command = 0;
    uint8_t writable = 0;
    uint8_t eecs = 0;
    uint8_t eesk = 0;
    uint8_t eedo = 1;
    uint8_t addrbits = 0;
    uint16_t size = 0;
    uint16_t data = 0;
    std::vector<uint16_t> contents;
};

extern const VMStateDescription vmstate_eeprom93xx;

/// `nwords` is 16, 64, 128 or 256.
Eeprom93xxState* eeprom93xx_new(Device* dev, uint16_t nwords);
void eeprom93xx_free(Device* dev, Eeprom93xxState* eeprom);
/// One update of the chip-select, clock and data-in pins, each 0 or 1.
void eeprom93xx_wire_step(Eeprom93xxState* eeprom, int eecs, int eesk, int eedi);
uint16_t eeprom93xx_data_out(const Eeprom93xxState* eeprom);
uint16_t* eeprom93xx_contents(Eeprom93xxState* eeprom);

}  // namespace zova
