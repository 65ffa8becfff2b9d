// The BBC micro:bit: one nRF51 and the board's two-wire controller, which answers the firmware's probe of the
// sensors.

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "boards/microbit/nrf51_soc.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "hw/arm/armv7m.h"
#include "machine/board/machine.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

void microbit_init(Machine* machine) {
    Device* soc = zdev_new("nrf51-soc");
    object_property_add_child(machine, "nrf51", soc);
    object_unref(soc);
    zdev_prop_set_chr(soc, "serial0", serial_hd(0));
    object_property_set_link(soc, "memory", get_system_memory_root(), &error_fatal);
    sysbus_realize(SYS_BUS_DEVICE(soc), &error_fatal);

    // The two-wire interface lies in the SoC's own view of memory, over the placeholders.
    Device* twi = zdev_new("microbit.i2c");
    object_property_add_child(machine, "microbit.twi", twi);
    object_unref(twi);
    sysbus_realize(SYS_BUS_DEVICE(twi), &error_fatal);
    memory_region_attach_subregion_prio(nrf51_soc_container(soc), 0x40003000,
                                        sysbus_mmio_get_region(SYS_BUS_DEVICE(twi), 0), -1);

    armv7m_boot_image_load(nrf51_soc_cpu(soc),
                           machine->kernel_filename.empty() ? nullptr : machine->kernel_filename.c_str(), 0,
                           int(object_property_get_uint(soc, "flash-size", &error_abort)));
}

void microbit_class_init(MachineClass* mc) {
    mc->desc = "BBC micro:bit (Cortex-M0)";
    mc->init = microbit_init;
    mc->max_cpus = 1;
}

const TypeRegistration<Machine, MachineClass> microbit_type{
    {.name = "microbit-machine", .parent = TYPE_MACHINE, .class_init = hook<microbit_class_init>}};

}  // namespace
}  // namespace zova
