// The ARM RealView baseboards: the Emulation Baseboard with an ARM926EJ-S or an ARM11 MPCore tile, and the
// Platform Baseboards with a Cortex-A8 or a Cortex-A9 MPCore. They share the PrimeCell peripherals; the
// Emulation Baseboards add a PCI bridge with USB, SCSI and further NICs.

#include <algorithm>
#include <cstdlib>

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
#include "hw/i2c/i2c.h"
#include "hw/net/lan9118.h"
#include "hw/net/smc91c111.h"
#include "hw/pci/pci.h"
#include "hw/scsi/lsi53c895a.h"
#include "hw/sd/sd.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/irq_gates.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Assembles a complete board in a single pass of realview_init, which the four small board
// functions call with their kind. CPUs come first, because the interrupt controller's outputs
// connect to them; the controller's 64 inputs are then collected in one array from which the later
// devices take their lines. Two flags derived from the kind, Platform Baseboard or not and MPCore
// or not, steer the differences in memory map, controller and NIC. The boot description is
// completed last and passed to the ARM boot loader. The enumerators' order matters, as
// realview_board_id is indexed by them.
enum RealviewBoardType { BOARD_EB, BOARD_EB_MPCORE, BOARD_PB_A8, BOARD_PBX_A9 };

// realview_init maps the ram_hack page at this address, so the two must stay together.
constexpr hwaddr SMP_BOOT_ADDR = 0xe0000000;
// Lies at offset 0x30 from the base at which realview_init maps the sysctl device.
constexpr hwaddr SMP_BOOTREG_ADDR = 0x10000030;

// The kind's board id for Linux.
constexpr int realview_board_id[] = {0x33b, 0x33b, 0x769, 0x76d};

// One boot description for the four boards; the board function fills in the rest.
ArmBootInfo realview_binfo = [] {
    // Only the two addresses common to all boards are set here. realview_init adds the RAM size,
    // board id and load address, and on MPCore boards the address of the interrupt controller's
    // CPU interface.
    ArmBootInfo info;
    info.smp_loader_start = SMP_BOOT_ADDR;
    info.smp_release_addr = SMP_BOOTREG_ADDR;
    return info;
}();

// The RAM the boards own besides the machine's; they live as long as the machine.
struct RealviewRegions {
    // Set up only when a Platform Baseboard has more than 512 MiB; it then holds the part above
    // that, mapped at 0x20000000.
    MemoryRegion ram_lo;
    MemoryRegion ram_hi;
    // A window at address 0 onto the start of ram_hi, with no storage of its own: a write through
    // one is seen through the other.
    MemoryRegion ram_alias;
    MemoryRegion ram_hack;
};

// A splitter from one output to two inputs.
Device* realview_split(IRQ* first, IRQ* second) {
    // The number of lines has to be set before realize. Callers drive input 0, and both receivers
    // follow it.
    Device* split = zdev_new(TYPE_SPLIT_IRQ);
    zdev_prop_set_uint16(split, "num-lines", 2);
    zdev_realize_and_unref(split, nullptr, &error_fatal);
    zdev_connect_gpio_out(split, 0, first);
    zdev_connect_gpio_out(split, 1, second);
    return split;
}

void realview_init(Machine* machine, RealviewBoardType board_type) {
    board_require_ram(machine);
    MemoryRegion* sysmem = get_system_memory_root();
    // On the heap because the system memory map goes on using these regions after this function
    // returns.
    auto* regions = new RealviewRegions;
    // The two flags are independent and together tell the four boards apart: the Cortex-A9 board
    // sets both, the ARM926 board neither.
    const bool is_mpcore = board_type == BOARD_EB_MPCORE || board_type == BOARD_PBX_A9;
    const bool is_pb = board_type == BOARD_PB_A8 || board_type == BOARD_PBX_A9;
    // The base of the MPCore's private peripherals. The 0 of the other boards is never used, as
    // each use below is under is_mpcore.
    const hwaddr periphbase = board_type == BOARD_EB_MPCORE ? 0x10100000 : board_type == BOARD_PBX_A9 ? 0x1f000000 : 0;
    uint64_t ram_size = machine->ram_size;
    // The Platform Baseboards have 512MB at 0x70000000, and more at 0x20000000.
    const bool split_ram = is_pb && ram_size > 0x20000000;

    // The MPCore classes cap max_cpus at 4, which is the size of the array below.
    const unsigned smp_cpus = machine->smp.cpus;
    ARMCPU* cpus[4] = {};
    for (unsigned n = 0; n < smp_cpus; n++) {
        Object* cpuobj = object_new(machine->cpu_type);
        static_cast<CPU*>(cpuobj)->cpu_index = int(n);
        // The boot loader does not set up the Secure world for these boards.
        if (object_property_find(cpuobj, "has_el3")) {
            object_property_set_bool(cpuobj, "has_el3", false, &error_fatal);
        }
        if (is_pb && is_mpcore) {
            // Tells the Cortex-A9 cores the same base at which their private peripherals are
            // mapped further down, so the address a guest reads from the core matches the memory
            // map.
            object_property_set_int(cpuobj, "reset-cbar", int64_t(periphbase), &error_fatal);
        }
        zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
        cpus[n] = ARM_CPU(cpuobj);
        object_unref(cpuobj);
    }

    uint32_t proc_id;
    const ARMCPUState* env = &cpus[0]->env;
    // Tested from the newest architecture down, because a newer core also has the older features;
    // in the reverse order a Cortex-A9 would match V6 first. As it stands, a Cortex-A9 gets
    // 0x0c000000, a Cortex-A8 0x0e000000, an ARM11 MPCore 0x06000000 and an ARM926 0x02000000.
    if (arm_feature(env, ARM_FEATURE_V7)) {
        proc_id = is_mpcore ? 0x0c000000 : 0x0e000000;
    } else if (arm_feature(env, ARM_FEATURE_V6K)) {
        proc_id = 0x06000000;
    } else if (arm_feature(env, ARM_FEATURE_V6)) {
        proc_id = 0x04000000;
    } else {
        proc_id = 0x02000000;
    }

    uint64_t low_ram_size = ram_size;
    if (split_ram) {
        // With 768 MiB (0x30000000), ram_lo gets 0x10000000 bytes at 0x20000000 and ram_hi the
        // remaining 0x20000000 bytes at 0x70000000.
        low_ram_size = ram_size - 0x20000000;
        // From here on ram_size counts only the high block, and that is also the size the boot
        // loader is told.
        ram_size = 0x20000000;
        memory_region_init_ram_migratable(&regions->ram_lo, nullptr, "realview.lowmem", low_ram_size, &error_fatal);
        memory_region_attach_subregion(sysmem, 0x20000000, &regions->ram_lo);
    }
    memory_region_init_ram_migratable(&regions->ram_hi, nullptr, "realview.highmem", ram_size, &error_fatal);
    // The variable is reused for the size of the alias. It is capped at 256 MiB because the
    // peripherals begin at 0x10000000, where a longer alias would run into them.
    low_ram_size = std::min<uint64_t>(ram_size, 0x10000000);
    // SDRAM at address zero.
    memory_region_init_as_alias(&regions->ram_alias, nullptr, "realview.alias", &regions->ram_hi, 0, low_ram_size);
    memory_region_attach_subregion(sysmem, 0, &regions->ram_alias);
    if (is_pb) {
        // And again at a high address.
        memory_region_attach_subregion(sysmem, 0x70000000, &regions->ram_hi);
    } else {
        // An Emulation Baseboard reaches ram_hi only through the alias, so the boot loader must
        // hear of no more than that: 512 MiB of machine RAM is reported as 256 MiB.
        ram_size = low_ram_size;
    }

    const uint32_t sys_id = is_pb ? 0x01780500 : 0xc1400400;
    // Kept in a variable because the SD card's signals are wired to its inputs 0 and 1 below.
    Device* sysctl = zdev_new("realview_sysctl");
    zdev_prop_set_uint32(sysctl, "sys_id", sys_id);
    zdev_prop_set_uint32(sysctl, "proc_id", proc_id);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(sysctl), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(sysctl), 0, 0x10000000);

    Device* intc;
    if (is_mpcore) {
        // The private peripheral block takes the place of a separate interrupt controller: its
        // inputs fill pic below, and its output n drives the IRQ input of CPU n.
        intc = zdev_new(is_pb ? "a9mpcore_priv" : "realview_mpcore");
        zdev_prop_set_uint32(intc, "num-cpu", smp_cpus);
        SysBusDevice* busdev = SYS_BUS_DEVICE(intc);
        sysbus_realize_and_unref(busdev, &error_fatal);
        sysbus_mmio_map(busdev, 0, periphbase);
        for (unsigned n = 0; n < smp_cpus; n++) {
            sysbus_connect_irq(busdev, int(n), zdev_get_gpio_in(static_cast<Device*>(cpus[n]), ARM_CPU_IRQ));
        }
        // The L2 cache controller follows the private block, at 0x10102000 on the Emulation
        // Baseboard and 0x1f002000 on the Cortex-A9 board.
        sysbus_create_simple("l2x0", periphbase + 0x2000);
        realview_binfo.gic_cpu_iface_addr = periphbase + 0x100;
    } else {
        // The controller of the boards without an MPCore has its output connected to CPU 0 alone.
        const hwaddr gic_addr = is_pb ? 0x1e000000 : 0x10040000;
        intc = sysbus_create_simple("realview_gic", gic_addr,
                                    zdev_get_gpio_in(static_cast<Device*>(cpus[0]), ARM_CPU_IRQ));
    }
    // Indexed by the controller's input number, so the code below wires devices the same way
    // whichever controller was made.
    IRQ* pic[64];
    for (int n = 0; n < 64; n++) {
        pic[n] = zdev_get_gpio_in(intc, n);
    }

    Device* aaci = zdev_new("pl041");
    zdev_prop_set_uint32(aaci, "nc_fifo_depth", 512);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(aaci), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(aaci), 0, 0x10004000);
    sysbus_connect_irq(SYS_BUS_DEVICE(aaci), 0, pic[19]);

    sysbus_create_simple("pl050_keyboard", 0x10006000, pic[20]);
    sysbus_create_simple("pl050_mouse", 0x10007000, pic[21]);

    // Port n sits at 0x10009000 + n x 0x1000 and uses interrupt 12 + n, so the last one is at
    // 0x1000c000 on interrupt 15. Each is backed by the host serial port of the same number.
    for (int n = 0; n < 4; n++) {
        Device* uart = zdev_new("pl011");
        zdev_prop_set_chr(uart, "chardev", serial_hd(n));
        sysbus_realize_and_unref(SYS_BUS_DEVICE(uart), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(uart), 0, 0x10009000 + 0x1000 * hwaddr(n));
        sysbus_connect_irq(SYS_BUS_DEVICE(uart), 0, pic[12 + n]);
    }

    Device* dma = zdev_new("pl081");
    // The DMA engine masters the system address space, so it uses the same physical addresses as
    // the CPUs. The link has to be set before realize.
    object_property_set_link(dma, "downstream", sysmem, &error_fatal);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dma), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(dma), 0, 0x10030000);
    sysbus_connect_irq(SYS_BUS_DEVICE(dma), 0, pic[24]);

    sysbus_create_simple("sp804", 0x10011000, pic[4]);
    sysbus_create_simple("sp804", 0x10012000, pic[5]);

    sysbus_create_simple("pl061", 0x10013000, pic[6]);
    sysbus_create_simple("pl061", 0x10014000, pic[7]);
    // The only one of the three GPIO blocks that is kept, as the card signals go to its inputs 0
    // and 1.
    SysBusDevice* gpio2 = sysbus_create_simple("pl061", 0x10015000, pic[8]);

    sysbus_create_simple("pl111", 0x10020000, pic[23]);

    SysBusDevice* mmc = sysbus_create_varargs("pl181", 0x10005000, {pic[17], pic[18]});
    // Wire up MMC card detect and read-only signals. These have to go to both the sysctl and the GPIO;
    // card detect is active-low on the GPIO.
    Device* ro_split = realview_split(zdev_get_gpio_in(sysctl, 0), zdev_get_gpio_in(gpio2, 1));
    // Only the GPIO's branch is inverted: with a card in, the sysctl's input 1 is high while the
    // GPIO's input 0 is low.
    Device* cd_split = realview_split(zdev_get_gpio_in(sysctl, 1), zova_irq_invert(zdev_get_gpio_in(gpio2, 0)));
    zdev_connect_gpio_out_named(mmc, "card-read-only", 0, zdev_get_gpio_in(ro_split, 0));
    zdev_connect_gpio_out_named(mmc, "card-inserted", 0, zdev_get_gpio_in(cd_split, 0));
    // The card is plugged after both signals are wired, so that their receivers are in place by
    // then. Without a drive the slot stays empty.
    if (DriveInfo* di = drive_get(IF_SD, 0, 0)) {
        sd_card_plug(zdev_get_child_bus(mmc, "sd-bus"), di);
    }

    sysbus_create_simple("pl031", 0x10017000, pic[10]);

    // Stays null on the Platform Baseboards; the NIC loop below uses that to tell whether there is
    // a PCI bus.
    PCIBus* pci_bus = nullptr;
    if (!is_pb) {
        SysBusDevice* pcihost = sysbus_new("realview_pci");
        sysbus_realize_and_unref(pcihost, &error_fatal);
        sysbus_mmio_map(pcihost, 0, 0x10019000);  // PCI controller registers
        sysbus_mmio_map(pcihost, 1, 0x60000000);  // PCI self-config
        sysbus_mmio_map(pcihost, 2, 0x61000000);  // PCI config
        sysbus_mmio_map(pcihost, 3, 0x62000000);  // PCI I/O
        sysbus_mmio_map(pcihost, 4, 0x63000000);  // PCI memory window 1
        sysbus_mmio_map(pcihost, 5, 0x64000000);  // PCI memory window 2
        sysbus_mmio_map(pcihost, 6, 0x68000000);  // PCI memory window 3
        // The bridge's four interrupt outputs take inputs 48 to 51.
        for (int n = 0; n < 4; n++) {
            sysbus_connect_irq(pcihost, n, pic[48 + n]);
        }
        pci_bus = static_cast<PCIBus*>(zdev_get_child_bus(pcihost, "pci"));
        if (machine_usb(machine)) {
            pci_create_simple(pci_bus, -1, "pci-ohci");
        }
        // One adapter is made for each bus number from the highest in use down to 0, including
        // numbers without drives: a drive on bus 1 alone still gives two adapters. A negative
        // maximum gives none.
        for (int n = drive_get_max_bus(IF_SCSI); n >= 0; n--) {
            lsi_attach_legacy_drives(pci_create_simple(pci_bus, -1, TYPE_LSI53C895A));
        }
    }

    // The first NIC that can be the board's own is that; the others go on PCI, where there is one.
    const char* onboard_model = is_pb ? "lan9118" : "smc91c111";
    bool onboard_done = false;
    for (NICDescription& nd : nic_descriptions()) {
        if (!nd.used) {
            continue;
        }
        // A NIC qualifies if it names no model or names the onboard one. Given two unnamed NICs on
        // an Emulation Baseboard, the first becomes the smc91c111 and the second goes on PCI.
        if (!onboard_done && (nd.model.empty() || nd.model == onboard_model)) {
            if (is_pb) {
                lan9118_init(&nd, 0x4e000000, pic[28]);
            } else {
                smc91c111_init(&nd, 0x4e000000, pic[28]);
            }
            onboard_done = true;
        } else if (pci_bus) {
            pci_nic_init_nofail(&nd, pci_bus, "rtl8139", nullptr);
        }
    }

    SysBusDevice* i2c_dev = sysbus_create_simple("versatile_i2c", 0x10002000);
    auto* i2c = static_cast<I2CBus*>(zdev_get_child_bus(i2c_dev, "i2c"));
    // The clock chip answers at address 0x68 on the I2C bus that the controller above provides.
    i2c_slave_create_simple(i2c, "ds1338", 0x68);

    // Memory that the boot stub of the secondary CPUs runs from.
    memory_region_init_ram_migratable(&regions->ram_hack, nullptr, "realview.hack", 0x1000, &error_fatal);
    memory_region_attach_subregion(sysmem, SMP_BOOT_ADDR, &regions->ram_hack);

    realview_binfo.ram_size = ram_size;
    realview_binfo.board_id = realview_board_id[board_type];
    // The Cortex-A8 board boots from ram_hi's own address; the others load at 0, through the alias
    // onto the same memory.
    realview_binfo.loader_start = board_type == BOARD_PB_A8 ? 0x70000000 : 0;
    // Comes last, when the CPUs, the memory map and realview_binfo are all complete.
    arm_load_kernel(cpus[0], machine, &realview_binfo);
}

// The machine class's init hook takes only the machine, so each of these four functions supplies
// the board kind.
void realview_eb_init(Machine* machine) { realview_init(machine, BOARD_EB); }
void realview_eb_mpcore_init(Machine* machine) { realview_init(machine, BOARD_EB_MPCORE); }
void realview_pb_a8_init(Machine* machine) { realview_init(machine, BOARD_PB_A8); }
void realview_pbx_a9_init(Machine* machine) { realview_init(machine, BOARD_PBX_A9); }

void realview_eb_class_init(MachineClass* mc) {
    mc->desc = "ARM RealView Emulation Baseboard (ARM926EJ-S)";
    mc->init = realview_eb_init;
    // Drives given without an interface become SCSI ones, which the adapters on this board's PCI
    // bus pick up. The Platform Baseboards have no such bus and leave the default alone.
    mc->block_default_type = IF_SCSI;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("arm926");
}

void realview_eb_mpcore_class_init(MachineClass* mc) {
    mc->desc = "ARM RealView Emulation Baseboard (ARM11MPCore)";
    mc->init = realview_eb_mpcore_init;
    mc->block_default_type = IF_SCSI;
    // Must not exceed the four entries of the cpus array in realview_init.
    mc->max_cpus = 4;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("arm11mpcore");
}

void realview_pb_a8_class_init(MachineClass* mc) {
    mc->desc = "ARM RealView Platform Baseboard for Cortex-A8";
    mc->init = realview_pb_a8_init;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a8");
}

void realview_pbx_a9_class_init(MachineClass* mc) {
    mc->desc = "ARM RealView Platform Baseboard Explore for Cortex-A9";
    mc->init = realview_pbx_a9_init;
    // The same limit of four as on the other MPCore board, for the same array.
    mc->max_cpus = 4;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a9");
}

// The four types derive directly from the generic machine and share no RealView base type; what
// they have in common is in realview_init.
const TypeRegistration<Machine, MachineClass> realview_eb_type{
    {.name = "realview-eb-machine", .parent = TYPE_MACHINE, .class_init = hook<realview_eb_class_init>}};
const TypeRegistration<Machine, MachineClass> realview_eb_mpcore_type{
    {.name = "realview-eb-mpcore-machine", .parent = TYPE_MACHINE, .class_init = hook<realview_eb_mpcore_class_init>}};
const TypeRegistration<Machine, MachineClass> realview_pb_a8_type{
    {.name = "realview-pb-a8-machine", .parent = TYPE_MACHINE, .class_init = hook<realview_pb_a8_class_init>}};
const TypeRegistration<Machine, MachineClass> realview_pbx_a9_type{
    {.name = "realview-pbx-a9-machine", .parent = TYPE_MACHINE, .class_init = hook<realview_pbx_a9_class_init>}};

}  // namespace
}  // namespace zova
