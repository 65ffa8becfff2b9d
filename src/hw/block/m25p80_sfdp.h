// The Serial Flash Discoverable Parameters of the SPI NOR parts that carry them. Each reader returns the byte of
// its table at an address, which wraps at the table's size.

#pragma once

#include <cstdint>

namespace zova {

uint8_t sfdp_read_n25q256a(uint32_t addr);
uint8_t sfdp_read_mx25l25635e(uint32_t addr);
uint8_t sfdp_read_mx25l25635f(uint32_t addr);
uint8_t sfdp_read_mx66l1g45g(uint32_t addr);
uint8_t sfdp_read_w25q256(uint32_t addr);
uint8_t sfdp_read_w25q512jv(uint32_t addr);
uint8_t sfdp_read_w25q01jvq(uint32_t addr);

}  // namespace zova
