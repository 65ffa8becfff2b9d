// The checks of RAM size and CPU type that boards make before they build anything.

#pragma once

#include "machine/board/machine.h"

namespace zova {

/// Ends the program with exit status 1 and a message when it was given no RAM (-m 0): such a
/// board has no RAM region to map, and its boot loader nowhere to put a kernel.
void board_require_ram(const Machine* machine);

/// Ends the program with exit status 1 and a message naming `size` unless the machine has exactly that much RAM,
/// for a board whose memory map holds that size alone.
void board_require_ram_size(const Machine* machine, uint64_t size);

/// Ends the program with exit status 1 and a message unless the machine runs its class's default CPU type, the
/// only one the board is built around.
void board_require_default_cpu(const Machine* machine);

}  // namespace zova
