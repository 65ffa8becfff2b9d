// Calxeda's ARM server boards: the highbank (ECX-1000, Cortex-A9) and the midway (ECX-2000, Cortex-A15). Up to four
// CPUs with PSCI through SMC, the MPCore private region with its GIC, a small system RAM for firmware, the PrimeCell
// peripherals, SATA and two 10-gigabit Ethernet controllers. Linux finds all of it in its device tree.

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "arm/cpu/cpu.h"
#include "arm/cpu/power.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/zom/property.h"
#include "boards/arm/board_ram.h"
#include "boards/arm/boot.h"
#include "host/block/core/drive.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/char/pl011.h"
#include "machine/board/machine.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/loader/loader.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/data_dirs.h"

namespace zova {
namespace {

// Builds both machines through one shared routine, calxeda_init, where the enum selects the core,
// the private region and whether there is a separate cache controller. The cores come first, so
// that the private region's outputs can be connected to them; the region's inputs then form the
// array from which the later peripherals take their lines. The boot information is filled in last
// and passed to the kernel loader with the first core.
constexpr hwaddr SMP_BOOT_ADDR = 0x100;
// Works out to 0x220, in the low RAM that is mapped at 0.
constexpr hwaddr BOARD_SETUP_ADDR = SMP_BOOT_ADDR + 0x120;
// Counts the GIC's 32 private interrupts too, which leaves 160 - 32 = 128 shared ones. The size of
// `pic` in calxeda_init has to agree with this.
constexpr int NIRQ_GIC = 160;
constexpr hwaddr MPCORE_PERIPHBASE = 0xfff10000;
constexpr hwaddr L2X0_BASE = 0xfff12000;
constexpr hwaddr GPIO_BASE = 0xfff30000;
constexpr hwaddr SP804_BASE = 0xfff34000;
constexpr hwaddr PL031_BASE = 0xfff35000;
constexpr hwaddr PL011_BASE = 0xfff36000;
constexpr hwaddr PL022_BASE = 0xfff39000;
constexpr hwaddr REGS_BASE = 0xfff3c000;
constexpr hwaddr AHCI_BASE = 0xffe08000;
constexpr hwaddr XGMAC_BASE[2] = {0xfff50000, 0xfff51000};
// First of three consecutive lines per controller: 77 to 79 and 80 to 82. The next one, 83,
// belongs to the SATA controller.
constexpr int XGMAC_IRQ[2] = {77, 80};
constexpr hwaddr SYSRAM_BASE = 0xfff88000;
constexpr uint64_t SYSRAM_SIZE = 0x8000;
constexpr uint32_t SP804_FREQ = 150000000;

enum CxMachine { CALXEDA_HIGHBANK, CALXEDA_MIDWAY };

// Has static storage, so the pointer given to arm_load_kernel stays valid after calxeda_init
// returns.
ArmBootInfo highbank_binfo;

void calxeda_init(Machine* machine, CxMachine type) {
    board_require_ram(machine);
    MemoryRegion* sysmem = get_system_memory_root();
    const unsigned ncpus = machine->smp.cpus;

    // The SoC fixes the core, whatever -cpu asks for.
    machine->cpu_type = type == CALXEDA_HIGHBANK ? ARM_CPU_TYPE_NAME("cortex-a9") : ARM_CPU_TYPE_NAME("cortex-a15");

    // Gathered while the cores are created, because the private region that drives these inputs is
    // built only after all of them.
    std::vector<IRQ*> cpu_irq(ncpus), cpu_fiq(ncpus), cpu_virq(ncpus), cpu_vfiq(ncpus);
    ARMCPU* first = nullptr;
    for (unsigned n = 0; n < ncpus; n++) {
        Object* cpuobj = object_new(machine->cpu_type);
        static_cast<CPU*>(cpuobj)->cpu_index = int(n);
        // Has to match the conduit in the boot information below, so that the kernel is told to
        // use the call the cores answer.
        object_property_set_int(cpuobj, "psci-conduit", ZOVA_PSCI_CONDUIT_SMC, &error_abort);
        // Set only on a core that has the property; the value is the address where the private
        // region is mapped below.
        if (object_property_find(cpuobj, "reset-cbar")) {
            object_property_set_int(cpuobj, "reset-cbar", int64_t(MPCORE_PERIPHBASE), &error_abort);
        }
        zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
        auto* cpudev = static_cast<Device*>(cpuobj);
        cpu_irq[n] = zdev_get_gpio_in(cpudev, ARM_CPU_IRQ);
        cpu_fiq[n] = zdev_get_gpio_in(cpudev, ARM_CPU_FIQ);
        cpu_virq[n] = zdev_get_gpio_in(cpudev, ARM_CPU_VIRQ);
        cpu_vfiq[n] = zdev_get_gpio_in(cpudev, ARM_CPU_VFIQ);
        // Core 0 is remembered as the one the kernel loader starts from.
        if (!first) {
            first = ARM_CPU(cpuobj);
        }
        object_unref(cpuobj);
    }

    memory_region_attach_subregion(sysmem, 0, machine->ram);

    // Allocated on the heap because it stays attached to system memory after this function
    // returns, and the plain Machine state has no field for it.
    auto* sysram = new MemoryRegion;
    memory_region_init_ram_migratable(sysram, nullptr, "highbank.sysram", SYSRAM_SIZE, &error_fatal);
    memory_region_attach_subregion(sysmem, SYSRAM_BASE, sysram);
    // Firmware is optional: an empty name skips the load, but a name that cannot be found or
    // loaded ends the program.
    if (!machine->firmware.empty()) {
        const char* bios_name = machine->firmware.c_str();
        const std::optional<std::string> path = find_data_file(DataFileKind::Firmware, bios_name);
        if (!path) {
            error_report_msg("Unable to find %s", bios_name);
            exit(1);
        }
        // The size of the system RAM is passed as the limit for the image, 0x8000 bytes.
        if (load_image_targphys(path->c_str(), SYSRAM_BASE, SYSRAM_SIZE) < 0) {
            error_report_msg("Unable to load %s", bios_name);
            exit(1);
        }
    }

    Device* dev = nullptr;
    // Only the Cortex-A9 machine needs an external L2 controller; the Cortex-A15 has its L2 cache
    // built in.
    if (type == CALXEDA_HIGHBANK) {
        dev = zdev_new("l2x0");
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, L2X0_BASE);
    }

    dev = zdev_new(type == CALXEDA_HIGHBANK ? "a9mpcore_priv" : "a15mpcore_priv");
    zdev_prop_set_uint32(dev, "num-cpu", ncpus);
    zdev_prop_set_uint32(dev, "num-irq", NIRQ_GIC);
    SysBusDevice* busdev = SYS_BUS_DEVICE(dev);
    sysbus_realize_and_unref(busdev, &error_fatal);
    sysbus_mmio_map(busdev, 0, MPCORE_PERIPHBASE);
    // The region's outputs come in blocks of `ncpus`: all IRQs, then FIQs, virtual IRQs and
    // virtual FIQs. With four cores, core 1 is on outputs 1, 5, 9 and 13.
    for (unsigned n = 0; n < ncpus; n++) {
        sysbus_connect_irq(busdev, int(n), cpu_irq[n]);
        sysbus_connect_irq(busdev, int(n + ncpus), cpu_fiq[n]);
        sysbus_connect_irq(busdev, int(n + 2 * ncpus), cpu_virq[n]);
        sysbus_connect_irq(busdev, int(n + 3 * ncpus), cpu_vfiq[n]);
    }
    // Indexes here are shared interrupt numbers, so pic[18] is GIC interrupt id 50.
    IRQ* pic[128];
    for (int i = 0; i < 128; i++) {
        pic[i] = zdev_get_gpio_in(dev, i);
    }

    dev = zdev_new("sp804");
    zdev_prop_set_uint32(dev, "freq0", SP804_FREQ);
    zdev_prop_set_uint32(dev, "freq1", SP804_FREQ);
    busdev = SYS_BUS_DEVICE(dev);
    sysbus_realize_and_unref(busdev, &error_fatal);
    sysbus_mmio_map(busdev, 0, SP804_BASE);
    sysbus_connect_irq(busdev, 0, pic[18]);

    pl011_create(PL011_BASE, pic[20], serial_hd(0));

    dev = zdev_new("highbank-regs");
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, REGS_BASE);

    for (int i = 0; i < 4; i++) {
        sysbus_create_simple("pl061", GPIO_BASE + 0x1000 * hwaddr(i), pic[14 + i]);
    }
    sysbus_create_simple("pl031", PL031_BASE, pic[19]);
    sysbus_create_simple("pl022", PL022_BASE, pic[23]);
    sysbus_create_simple("sysbus-ahci", AHCI_BASE, pic[83]);

    // The second controller exists whenever the first is configured.
    if (nic_descriptions()[0].used) {
        for (int i = 0; i < 2; i++) {
            NICDescription& nd = nic_descriptions()[i];
            zova_check_nic_model(&nd, "xgmac");
            dev = zdev_new("xgmac");
            zdev_set_nic_properties(dev, &nd);
            busdev = SYS_BUS_DEVICE(dev);
            sysbus_realize_and_unref(busdev, &error_fatal);
            sysbus_mmio_map(busdev, 0, XGMAC_BASE[i]);
            // Controller 1 takes pic[80], pic[81] and pic[82].
            for (int line = 0; line < 3; line++) {
                sysbus_connect_irq(busdev, line, pic[XGMAC_IRQ[i] + line]);
            }
        }
    }

    highbank_binfo.ram_size = machine->ram_size;
    // Matches the address at which RAM is attached above.
    highbank_binfo.loader_start = 0;
    highbank_binfo.board_id = -1;  // the device tree names the board
    highbank_binfo.board_setup_addr = BOARD_SETUP_ADDR;
    highbank_binfo.psci_conduit = ZOVA_PSCI_CONDUIT_SMC;
    arm_load_kernel(first, machine, &highbank_binfo);
}

void highbank_init(Machine* machine) { calxeda_init(machine, CALXEDA_HIGHBANK); }
void midway_init(Machine* machine) { calxeda_init(machine, CALXEDA_MIDWAY); }

// Shared by both class inits. The limit of four cores also bounds the vectors and output blocks in
// calxeda_init, and both machines use the same RAM id.
void calxeda_class_common(MachineClass* mc) {
    mc->block_default_type = IF_IDE;
    mc->units_per_default_bus = 1;
    mc->max_cpus = 4;
    mc->ignore_memory_transaction_failures = true;
    mc->default_ram_id = "highbank.dram";
}

// The default core type is repeated in calxeda_init, which overwrites the machine's choice, so a
// change of core has to be made in both places.
void highbank_class_init(MachineClass* mc) {
    mc->desc = "Calxeda Highbank (ECX-1000)";
    mc->init = highbank_init;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a9");
    calxeda_class_common(mc);
}

void midway_class_init(MachineClass* mc) {
    mc->desc = "Calxeda Midway (ECX-2000)";
    mc->init = midway_init;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a15");
    calxeda_class_common(mc);
}

const TypeRegistration<Machine, MachineClass> highbank_type{
    {.name = "highbank-machine", .parent = TYPE_MACHINE, .class_init = hook<highbank_class_init>}};
const TypeRegistration<Machine, MachineClass> midway_type{
    {.name = "midway-machine", .parent = TYPE_MACHINE, .class_init = hook<midway_class_init>}};

}  // namespace
}  // namespace zova
