// The RAM size check that every board which maps the machine's RAM makes before it builds anything.

#pragma once

#include "machine/board/machine.h"

namespace zova {

/// Ends the program with exit status 1 and a message when it was given no RAM (-m 0): such a
/// board has no RAM region to map, and its boot loader nowhere to put a kernel.
void board_require_ram(const Machine* machine);

}  // namespace zova
