// The ARM Integrator/CP baseboard with an ARM926EJ-S core module: the core module's registers, two of the
// board's interrupt controllers, its control registers and the PrimeCell devices.

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "host/block/core/drive.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "hw/net/smc91c111.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

ArmBootInfo integrator_binfo;

SysBusDevice* integratorcp_uart(hwaddr base, IRQ* irq, int n) {
    Device* uart = zdev_new("pl011");
    zdev_prop_set_chr(uart, "chardev", serial_hd(n));
    sysbus_realize_and_unref(SYS_BUS_DEVICE(uart), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(uart), 0, base);
    sysbus_connect_irq(SYS_BUS_DEVICE(uart), 0, irq);
    return SYS_BUS_DEVICE(uart);
}

void integratorcp_init(Machine* machine) {
    board_require_ram(machine);
    MemoryRegion* sysmem = get_system_memory_root();

    Object* cpuobj = object_new(machine->cpu_type);
    // The boot loader does not set up the Secure world for this board.
    if (object_property_find(cpuobj, "has_el3")) {
        object_property_set_bool(cpuobj, "has_el3", false, &error_fatal);
    }
    zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
    auto* cpu = static_cast<Device*>(cpuobj);
    object_unref(cpuobj);

    // The core module's SDRAM, also seen at 0x80000000.
    memory_region_attach_subregion(sysmem, 0, machine->ram);
    auto* ram_alias = new MemoryRegion;
    memory_region_init_as_alias(ram_alias, nullptr, "ram.alias", machine->ram, 0, machine->ram_size);
    memory_region_attach_subregion(sysmem, 0x80000000, ram_alias);

    Device* core = zdev_new("integrator_core");
    zdev_prop_set_uint32(core, "memsz", uint32_t(machine->ram_size >> 20));
    sysbus_realize_and_unref(SYS_BUS_DEVICE(core), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(core), 0, 0x10000000);

    SysBusDevice* pic_dev = sysbus_create_varargs(
        "integrator_pic", 0x14000000, {zdev_get_gpio_in(cpu, ARM_CPU_IRQ), zdev_get_gpio_in(cpu, ARM_CPU_FIQ)});
    IRQ* pic[32];
    for (int i = 0; i < 32; i++) {
        pic[i] = zdev_get_gpio_in(pic_dev, i);
    }
    SysBusDevice* sic = sysbus_create_simple("integrator_pic", 0xca000000, pic[26]);
    sysbus_create_varargs("integrator_pit", 0x13000000, {pic[5], pic[6], pic[7]});
    sysbus_create_simple("pl031", 0x15000000, pic[8]);
    integratorcp_uart(0x16000000, pic[1], 0);
    integratorcp_uart(0x17000000, pic[2], 1);
    SysBusDevice* icp = sysbus_create_simple("icp-ctrl-regs", 0xcb000000, zdev_get_gpio_in(sic, 3));
    sysbus_create_simple("pl050_keyboard", 0x18000000, pic[3]);
    sysbus_create_simple("pl050_mouse", 0x19000000, pic[4]);
    sysbus_create_simple("integrator_debug", 0x1a000000);

    SysBusDevice* mmc = sysbus_create_varargs("pl181", 0x1c000000, {pic[23], pic[24]});
    zdev_connect_gpio_out_named(mmc, "card-read-only", 0, zdev_get_gpio_in_named(icp, "mmc-wprot", 0));
    zdev_connect_gpio_out_named(mmc, "card-inserted", 0, zdev_get_gpio_in_named(icp, "mmc-cardin", 0));
    if (DriveInfo* di = drive_get(IF_SD, 0, 0)) {
        sd_card_plug(zdev_get_child_bus(mmc, "sd-bus"), di);
    }

    sysbus_create_simple("pl041", 0x1d000000, pic[25]);

    if (nic_descriptions()[0].used) {
        smc91c111_init(&nic_descriptions()[0], 0xc8000000, pic[27]);
    }

    sysbus_create_simple("pl110", 0xc0000000, pic[22]);

    integrator_binfo.ram_size = machine->ram_size;
    integrator_binfo.board_id = 0x113;
    integrator_binfo.loader_start = 0;
    arm_load_kernel(ARM_CPU(cpuobj), machine, &integrator_binfo);
}

void integratorcp_class_init(MachineClass* mc) {
    mc->desc = "ARM Integrator/CP (ARM926EJ-S)";
    mc->init = integratorcp_init;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("arm926");
    mc->default_ram_id = "integrator.ram";
}

const TypeRegistration<Machine, MachineClass> integratorcp_type{{
    .name = "integratorcp-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<integratorcp_class_init>,
}};

}  // namespace
}  // namespace zova
