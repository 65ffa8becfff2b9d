// The checks of RAM size and CPU type that boards make before they build anything.

#include "boards/arm/board_ram.h"

#include <cstdlib>

#include "base/util/error_report.h"
#include "base/util/numbers.h"

namespace zova {

void board_require_ram(const Machine* machine) {
    if (machine->ram_size == 0) {
        error_report_fatal("Invalid RAM size 0: this machine needs RAM, give its size with -m");
    }
}

void board_require_ram_size(const Machine* machine, uint64_t size) {
    if (machine->ram_size != size) {
        error_report_msg("Invalid RAM size, should be %s", format_size_iec(size).c_str());
        exit(1);
    }
}

void board_require_default_cpu(const Machine* machine) {
    const MachineClass* mc = MACHINE_GET_CLASS(machine);
    if (machine->cpu_type != mc->default_cpu_type) {
        error_report_msg("This board can only be used with CPU %s", mc->default_cpu_type);
        exit(1);
    }
}

}  // namespace zova
