// The Epson S1D13745 mobile graphics controller with its own frame memory, reached through 16-bit command (dc 0)
// and data (dc 1) cycles of a remote framebuffer interface. A plain record that the board creates and that lives
// until the program ends; everything runs in the main thread.

#pragma once

#include <cstddef>
#include <cstdint>

#include "machine/device/irq.h"

namespace zova {

struct BlizzardState;

BlizzardState* s1d13745_init(IRQ* gpio_int);
void blizzard_write_byte(BlizzardState* s, int dc, uint16_t value);
uint16_t blizzard_read(BlizzardState* s, int dc);
/// Streams `len` bytes of 16-bit cycles; `pitch`, when not 0, is the source row length in pixels of a window
/// drawn straight from `data`.
void blizzard_write_block(BlizzardState* s, int dc, const uint8_t* data, size_t len, int pitch);

}  // namespace zova
