// The ARM Versatile/AB and Versatile/PB baseboards with an ARM926EJ-S: a vectored interrupt controller, the
// board's secondary controller in front of it for most peripherals, the PrimeCell devices, a PCI bus and NOR
// flash. The two boards differ only in the board id the boot loader hands to Linux.

#include <cstdio>
#include <cstdlib>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "hw/block/pflash_cfi01.h"
#include "hw/i2c/i2c.h"
#include "hw/net/smc91c111.h"
#include "hw/pci/pci.h"
#include "hw/scsi/lsi53c895a.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr hwaddr VERSATILE_FLASH_ADDR = 0x34000000;
constexpr hwaddr VERSATILE_FLASH_SIZE = 64 * MiB;
constexpr uint32_t VERSATILE_FLASH_SECT_SIZE = 256 * KiB;

// One boot description for both boards; the board function fills it in.
ArmBootInfo versatile_binfo;

// One SD card slot of an MMC controller, with the card of the SD drive `unit` when there is one.
void versatile_sd_card(SysBusDevice* mmc, int unit) {
    if (DriveInfo* di = drive_get(IF_SD, 0, unit)) {
        sd_card_plug(zdev_get_child_bus(mmc, "sd-bus"), di);
    }
}

// The NOR flash bank: two 16-bit Intel parts side by side.
bool versatile_flash(DriveInfo* di) {
    Device* dev = zdev_new(TYPE_PFLASH_CFI01);
    if (di) {
        zdev_prop_set_drive(dev, "drive", blk_by_legacy_dinfo(di));
    }
    zdev_prop_set_uint32(dev, "num-blocks", uint32_t(VERSATILE_FLASH_SIZE / VERSATILE_FLASH_SECT_SIZE));
    zdev_prop_set_uint64(dev, "sector-length", VERSATILE_FLASH_SECT_SIZE);
    zdev_prop_set_uint8(dev, "width", 4);
    zdev_prop_set_bit(dev, "big-endian", false);
    zdev_prop_set_uint16(dev, "id0", 0x89);
    zdev_prop_set_uint16(dev, "id1", 0x18);
    zdev_prop_set_uint16(dev, "id2", 0x00);
    zdev_prop_set_uint16(dev, "id3", 0x00);
    zdev_prop_set_string(dev, "name", "versatile.flash");
    if (!sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), nullptr)) {
        return false;
    }
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, VERSATILE_FLASH_ADDR);
    return true;
}

SysBusDevice* versatile_uart(hwaddr base, IRQ* irq, int n) {
    Device* uart = zdev_new("pl011");
    zdev_prop_set_chr(uart, "chardev", serial_hd(n));
    sysbus_realize_and_unref(SYS_BUS_DEVICE(uart), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(uart), 0, base);
    sysbus_connect_irq(SYS_BUS_DEVICE(uart), 0, irq);
    return SYS_BUS_DEVICE(uart);
}

void versatile_init(Machine* machine, int board_id) {
    board_require_ram(machine);
    MemoryRegion* sysmem = get_system_memory_root();

    if (machine->ram_size > 0x10000000) {
        // Device mapped at 0x10000000 limits RAM to 256MB.
        error_report_msg("versatilepb: memory size must not exceed 256MB");
        exit(1);
    }

    Object* cpuobj = object_new(machine->cpu_type);
    // The boot loader does not set up the Secure world for this board.
    if (object_property_find(cpuobj, "has_el3")) {
        object_property_set_bool(cpuobj, "has_el3", false, &error_fatal);
    }
    zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
    ARMCPU* cpu = ARM_CPU(cpuobj);
    object_unref(cpuobj);

    memory_region_attach_subregion(sysmem, 0, machine->ram);

    Device* sysctl = zdev_new("realview_sysctl");
    zdev_prop_set_uint32(sysctl, "sys_id", 0x41007004);
    zdev_prop_set_uint32(sysctl, "proc_id", 0x02000000);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(sysctl), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(sysctl), 0, 0x10000000);

    SysBusDevice* pl190 = sysbus_create_varargs("pl190", 0x10140000,
                                                {zdev_get_gpio_in(static_cast<Device*>(cpu), ARM_CPU_IRQ),
                                                 zdev_get_gpio_in(static_cast<Device*>(cpu), ARM_CPU_FIQ)});
    IRQ* pic[32];
    for (int n = 0; n < 32; n++) {
        pic[n] = zdev_get_gpio_in(pl190, n);
    }
    SysBusDevice* sic_dev = sysbus_create_simple("versatilepb_sic", 0x10003000);
    IRQ* sic[32];
    for (int n = 0; n < 32; n++) {
        sysbus_connect_irq(sic_dev, n, pic[n]);
        sic[n] = zdev_get_gpio_in(sic_dev, n);
    }

    sysbus_create_simple("pl050_keyboard", 0x10006000, sic[3]);
    sysbus_create_simple("pl050_mouse", 0x10007000, sic[4]);

    SysBusDevice* pcihost = sysbus_new("versatile_pci");
    sysbus_realize_and_unref(pcihost, &error_fatal);
    sysbus_mmio_map(pcihost, 0, 0x10001000);  // PCI controller registers
    sysbus_mmio_map(pcihost, 1, 0x41000000);  // PCI self-config
    sysbus_mmio_map(pcihost, 2, 0x42000000);  // PCI config
    sysbus_mmio_map(pcihost, 3, 0x43000000);  // PCI I/O
    sysbus_mmio_map(pcihost, 4, 0x44000000);  // PCI memory window 1
    sysbus_mmio_map(pcihost, 5, 0x50000000);  // PCI memory window 2
    sysbus_mmio_map(pcihost, 6, 0x60000000);  // PCI memory window 3
    for (int n = 0; n < 4; n++) {
        sysbus_connect_irq(pcihost, n, sic[27 + n]);
    }
    auto* pci_bus = static_cast<PCIBus*>(zdev_get_child_bus(pcihost, "pci"));

    // The first NIC that can be the board's own is the SMC91C111; the others go on PCI.
    bool onboard_done = false;
    for (NICDescription& nd : nic_descriptions()) {
        if (!nd.used) {
            continue;
        }
        if (!onboard_done && (nd.model.empty() || nd.model == "smc91c111")) {
            smc91c111_init(&nd, 0x10010000, sic[25]);
            onboard_done = true;
        } else {
            pci_nic_init_nofail(&nd, pci_bus, "rtl8139", nullptr);
        }
    }
    if (machine_usb(machine)) {
        pci_create_simple(pci_bus, -1, "pci-ohci");
    }
    for (int n = drive_get_max_bus(IF_SCSI); n >= 0; n--) {
        lsi_attach_legacy_drives(pci_create_simple(pci_bus, -1, TYPE_LSI53C895A));
    }

    versatile_uart(0x101f1000, pic[12], 0);
    versatile_uart(0x101f2000, pic[13], 1);
    versatile_uart(0x101f3000, pic[14], 2);
    versatile_uart(0x10009000, sic[6], 3);

    Device* dma = zdev_new("pl080");
    object_property_set_link(dma, "downstream", sysmem, &error_fatal);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dma), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(dma), 0, 0x10130000);
    sysbus_connect_irq(SYS_BUS_DEVICE(dma), 0, pic[17]);

    sysbus_create_simple("sp804", 0x101e2000, pic[4]);
    sysbus_create_simple("sp804", 0x101e3000, pic[5]);

    sysbus_create_simple("pl061", 0x101e4000, pic[6]);
    sysbus_create_simple("pl061", 0x101e5000, pic[7]);
    sysbus_create_simple("pl061", 0x101e6000, pic[8]);
    sysbus_create_simple("pl061", 0x101e7000, pic[9]);

    // The Versatile/PB can only drive 16 bpp through its colour mux, which the system controller sets.
    SysBusDevice* clcd = sysbus_create_simple("pl110_versatile", 0x10120000, pic[16]);
    zdev_connect_gpio_out(sysctl, 0, zdev_get_gpio_in(clcd, 0));

    SysBusDevice* mmc0 = sysbus_create_varargs("pl181", 0x10005000, {sic[22], sic[1]});
    versatile_sd_card(mmc0, 0);
    SysBusDevice* mmc1 = sysbus_create_varargs("pl181", 0x1000b000, {sic[23], sic[2]});
    versatile_sd_card(mmc1, 1);

    // Add PL031 Real Time Clock.
    sysbus_create_simple("pl031", 0x101e8000, pic[10]);

    SysBusDevice* i2c_dev = sysbus_create_simple("versatile_i2c", 0x10002000);
    auto* i2c = static_cast<I2CBus*>(zdev_get_child_bus(i2c_dev, "i2c"));
    i2c_slave_create_simple(i2c, "ds1338", 0x68);

    // Add PL041 AACI Interface to the LM4549 codec.
    Device* aaci = zdev_new("pl041");
    zdev_prop_set_uint32(aaci, "nc_fifo_depth", 512);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(aaci), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(aaci), 0, 0x10004000);
    sysbus_connect_irq(SYS_BUS_DEVICE(aaci), 0, sic[24]);

    // The board goes on without its flash when the bank cannot be made.
    if (!versatile_flash(drive_get(IF_PFLASH, 0, 0))) {
        error_print_fmt("zova: Error registering flash memory.\n");
    }

    versatile_binfo.ram_size = machine->ram_size;
    versatile_binfo.board_id = board_id;
    versatile_binfo.loader_start = 0;
    arm_load_kernel(cpu, machine, &versatile_binfo);
}

void versatilepb_init(Machine* machine) { versatile_init(machine, 0x183); }
void versatileab_init(Machine* machine) { versatile_init(machine, 0x25e); }

void versatile_common_class_init(MachineClass* mc) {
    mc->block_default_type = IF_SCSI;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("arm926");
    mc->default_ram_id = "versatile.ram";
}

void versatilepb_class_init(MachineClass* mc) {
    mc->desc = "ARM Versatile/PB (ARM926EJ-S)";
    mc->init = versatilepb_init;
    versatile_common_class_init(mc);
}

void versatileab_class_init(MachineClass* mc) {
    mc->desc = "ARM Versatile/AB (ARM926EJ-S)";
    mc->init = versatileab_init;
    versatile_common_class_init(mc);
}

const TypeRegistration<Machine, MachineClass> versatilepb_type{{
    .name = "versatilepb-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<versatilepb_class_init>,
}};

const TypeRegistration<Machine, MachineClass> versatileab_type{{
    .name = "versatileab-machine",
    .parent = TYPE_MACHINE,
    .class_init = hook<versatileab_class_init>,
}};

}  // namespace
}  // namespace zova
