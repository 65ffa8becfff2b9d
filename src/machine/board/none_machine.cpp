// The empty board: at most one CPU of the user's choice, and RAM at address 0 when a size is given. Images
// are loaded with the generic loader device.

#include <cstdlib>

#include "base/util/error_report.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

void machine_none_init(Machine* machine) {
    if (!machine->cpu_type.empty()) {
        cpu_create(machine->cpu_type.c_str());
    }
    if (machine->ram) {
        memory_region_attach_subregion(get_system_memory_root(), 0, machine->ram);
    }
    if (!machine->kernel_filename.empty()) {
        error_report_msg("The -kernel parameter is not supported (use the generic 'loader' device instead).");
        exit(EXIT_FAILURE);
    }
}

void machine_none_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "empty machine";
    mc->init = machine_none_init;
    mc->max_cpus = 1;
    mc->default_ram_size = 0;
    mc->default_ram_id = "ram";
    mc->no_serial = true;
    mc->no_parallel = true;
    mc->no_floppy = true;
    mc->no_cdrom = true;
    mc->no_sdcard = true;
}

const TypeRegistration<> none_machine_type{{
    .name = "none-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<machine_none_class_init>,
}};

}  // namespace
}  // namespace zova
