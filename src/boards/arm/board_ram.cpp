// The RAM size check of the boards that map the machine's RAM.

#include "boards/arm/board_ram.h"

#include "base/util/error_report.h"

namespace zova {

void board_require_ram(const Machine* machine) {
    if (machine->ram_size == 0) {
        error_report_fatal("Invalid RAM size 0: this machine needs RAM, give its size with -m");
    }
}

}  // namespace zova
