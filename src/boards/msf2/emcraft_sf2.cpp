// The SmartFusion2 SOM kit from Emcraft: an M2S010 with 64 MiB of DDR RAM and a SPI NOR flash on SPI 0.

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "boards/arm/board_ram.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "hw/arm/armv7m.h"
#include "hw/ssi/ssi.h"
#include "machine/board/machine.h"
#include "machine/device/bus.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Assembles the machine around the SoC device: external RAM goes straight into system memory,
// while the SoC is created, configured and realized before a SPI flash is attached to its first
// controller. Properties and the m3clk input must be in place before the SoC is realized, since
// its realize step reads them. The boot image is loaded last, through the CPU inside the SoC.
constexpr uint64_t DDR_BASE_ADDRESS = 0xa0000000;
constexpr uint64_t DDR_SIZE = 64 * MiB;
constexpr uint64_t M2S010_ENVM_SIZE = 256 * KiB;
constexpr uint64_t M2S010_ESRAM_SIZE = 64 * KiB;

void emcraft_sf2_s2s010_init(Machine* machine) {
    MemoryRegion* sysmem = get_system_memory_root();
    const MachineClass* mc = MACHINE_GET_CLASS(machine);
    DriveInfo* dinfo = drive_get(IF_MTD, 0, 0);

    // The SoC is given the class's default CPU type below, so a different choice by the user would
    // have no effect.
    board_require_default_cpu(machine);

    auto* ddr = new MemoryRegion;
    memory_region_init_ram_migratable(ddr, nullptr, "ddr-ram", DDR_SIZE, &error_fatal);
    memory_region_attach_subregion(sysmem, DDR_BASE_ADDRESS, ddr);

    Device* dev = zdev_new("msf2-soc");
    object_property_add_child(machine, "soc", dev);
    // The machine now holds its own reference as parent, so dev stays valid after this one is
    // dropped.
    object_unref(dev);
    zdev_prop_set_string(dev, "part-name", "M2S010");
    zdev_prop_set_string(dev, "cpu-type", mc->default_cpu_type);
    // These replace the SoC's larger defaults of 512 KiB and 80 KiB.
    zdev_prop_set_uint64(dev, "eNVM-size", M2S010_ENVM_SIZE);
    zdev_prop_set_uint64(dev, "eSRAM-size", M2S010_ESRAM_SIZE);

    // This board runs the M3 at 142 MHz and both peripheral buses at half of it.
    Clock* m3clk = clock_new(machine, "m3clk");
    clock_set_hz(m3clk, 142 * 1000000);
    zdev_connect_clock_in(dev, "m3clk", m3clk);
    zdev_prop_set_uint8(dev, "apb0div", 2);
    zdev_prop_set_uint8(dev, "apb1div", 2);
    sysbus_realize(SYS_BUS_DEVICE(dev), &error_fatal);

    // The SPI flash on SPI 0, selected by the controller's chip-select output.
    auto* spi0 = static_cast<Device*>(object_resolve_path_component(dev, "spi[0]"));
    auto* spi_bus = static_cast<SSIBus*>(zdev_get_child_bus(spi0, "spi"));
    Device* spi_flash = zdev_new("s25sl12801");
    zdev_prop_set_uint8(spi_flash, "spansion-cr2nv", 1);
    // Without a drive the flash is still created, just with no backend.
    if (dinfo) {
        zdev_prop_set_drive_err(spi_flash, "drive", blk_by_legacy_dinfo(dinfo), &error_fatal);
    }
    ssi_realize_and_unref(spi_flash, spi_bus, &error_fatal);
    // Output 0 of the controller is its interrupt, already wired by the SoC; output 1 drives the
    // chip select.
    sysbus_connect_irq(SYS_BUS_DEVICE(spi0), 1, zdev_get_gpio_in_named(spi_flash, SSI_GPIO_CS, 0));

    auto* armv7m = static_cast<ARMv7MState*>(object_resolve_path_component(dev, "armv7m"));
    // An empty file name is passed as null. Address 0 is where the SoC aliases the eNVM, hence its
    // size as the limit.
    armv7m_boot_image_load(armv7m->cpu, machine->kernel_filename.empty() ? nullptr : machine->kernel_filename.c_str(),
                           0, int(M2S010_ENVM_SIZE));
}

void emcraft_sf2_machine_init(MachineClass* mc) {
    mc->desc = "SmartFusion2 SOM kit from Emcraft (M2S010)";
    mc->init = emcraft_sf2_s2s010_init;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-m3");
}

const TypeRegistration<Machine, MachineClass> emcraft_sf2_type{
    {.name = "emcraft-sf2-machine", .parent = TYPE_MACHINE, .class_init = hook<emcraft_sf2_machine_init>}};

}  // namespace
}  // namespace zova
