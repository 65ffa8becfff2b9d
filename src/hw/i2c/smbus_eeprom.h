// The 256-byte SMBus EEPROM that boards fill with their identification or memory-module data, and the generator
// of Serial Presence Detect blocks for memory modules.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hw/i2c/smbus.h"

namespace zova {

inline constexpr char TYPE_SMBUS_EEPROM[] = "smbus-eeprom";
inline constexpr size_t SMBUS_EEPROM_SIZE = 256;
inline constexpr int SMBUS_EEPROM_MAX = 8;

/// JEDEC memory-type codes.
enum SDRAMType : uint8_t { SDR = 0x4, DDR = 0x7, DDR2 = 0x8 };

/// Creates and realizes an EEPROM whose contents are reset from `eeprom_buf`, which must outlive it.
void smbus_eeprom_init_one(I2CBus* bus, uint8_t address, const uint8_t* eeprom_buf);
/// Creates `nb_eeprom` EEPROMs at 0x50 onwards, the first ones filled with `eeprom_spd`.
void smbus_eeprom_init(I2CBus* bus, int nb_eeprom, std::span<const uint8_t> eeprom_spd);
/// A 256-byte SPD block for a module of `size` bytes; the size must be one such modules come in.
std::vector<uint8_t> spd_data_generate(SDRAMType type, uint64_t size);

}  // namespace zova
