// The Versatile Express motherboard with a Cortex-A9 or a Cortex-A15 daughterboard. The motherboard peripherals
// are the same on both; the daughterboard decides where they sit (the legacy or the A-series memory map), where
// RAM is, and which MPCore private-peripheral block its CPUs have. Linux is booted through the ARM boot loader,
// with the board's virtio-mmio transports added to its device tree.

#include <array>
#include <cstdlib>
#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/indexed_table.h"
#include "base/util/units.h"
#include "base/zom/object.h"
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
#include "hw/net/lan9118.h"
#include "hw/sd/sd.h"
#include "hw/virtio/virtio_mmio.h"
#include "machine/board/machine.h"
#include "machine/cpu/cpu.h"
#include "machine/device/bus.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/fdt/device_tree.h"
#include "machine/loader/loader.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/data_dirs.h"

namespace zova {
namespace {

// Builds a Versatile Express machine in two halves that meet in an array of interrupt inputs and a
// table of block addresses. A concrete machine class names a daughterboard descriptor; its init
// hook attaches RAM, creates the CPUs and fills the interrupt array, after which
// vexpress_common_init places the motherboard devices by that descriptor's address table and wires
// them to the array. The descriptor also holds the boot information, which is completed last and
// handed to the ARM boot loader. While booting, the loader can call back into vexpress_modify_dtb,
// which tells the two descriptors apart by the address of their boot information.
constexpr char TYPE_VEXPRESS_MACHINE[] = "vexpress";

// Length of the interrupt array that the daughterboard hook must fill. The highest entry used here
// is 48, for the A9's timer block, and the virtio transports take 40 to 43.
constexpr int VEXPRESS_IRQS = 64;
// The size of one bank. It also bounds the firmware image and sets the length of the alias at 0,
// so the three change together.
constexpr hwaddr VEXPRESS_FLASH_SIZE = 64 * MiB;
constexpr uint32_t VEXPRESS_FLASH_SECT_SIZE = 256 * KiB;
constexpr int VEXPRESS_VIRTIO_TRANSPORTS = 4;
// The window of one transport and also the step between them: four transports cover offsets 0 to
// 0x7ff from the VE_VIRTIO address.
constexpr hwaddr VEXPRESS_VIRTIO_SIZE = 0x200;
// Used both as an index into the interrupt array and as the interrupt number in the device tree.
// The two must agree, or the guest would wait on a line that its transport does not drive.
constexpr int VEXPRESS_VIRTIO_IRQ = 40;

// The motherboard blocks, as the memory maps index them.
enum VexpressBlock {
    VE_SYSREGS,
    VE_AACI,
    VE_MMCI,
    VE_KMI0,
    VE_KMI1,
    // The four UART entries must stay consecutive and in this order, since the UART loop reaches
    // them as VE_UART0 + i.
    VE_UART0,
    VE_UART1,
    VE_UART2,
    VE_UART3,
    VE_TIMER01,
    VE_TIMER23,
    VE_VIRTIO,
    VE_SERIALDVI,
    VE_RTC,
    VE_CLCD,
    VE_NORFLASH0,
    VE_NORFLASH1,
    VE_NORFLASHALIAS,
    VE_SRAM,
    VE_VIDEORAM,
    VE_ETHERNET,
    // Must stay last: it is the number of blocks, and so the length of both address tables.
    VE_BLOCKS,
};

using VexpressMemMap = std::array<hwaddr, VE_BLOCKS>;

// The map of the motherboard as the Cortex-A9 daughterboard sees it.
constexpr VexpressMemMap motherboard_legacy_map = indexed_table<hwaddr, VE_BLOCKS>({
    {VE_SYSREGS, 0x10000000},   {VE_AACI, 0x10004000},    {VE_MMCI, 0x10005000},    {VE_KMI0, 0x10006000},
    {VE_KMI1, 0x10007000},      {VE_UART0, 0x10009000},   {VE_UART1, 0x1000a000},   {VE_UART2, 0x1000b000},
    {VE_UART3, 0x1000c000},     {VE_TIMER01, 0x10011000}, {VE_TIMER23, 0x10012000}, {VE_VIRTIO, 0x10013000},
    {VE_SERIALDVI, 0x10016000}, {VE_RTC, 0x10017000},     {VE_CLCD, 0x1001f000},    {VE_NORFLASH0, 0x40000000},
    {VE_NORFLASH1, 0x44000000}, {VE_NORFLASHALIAS, 0},    {VE_SRAM, 0x48000000},    {VE_VIDEORAM, 0x4c000000},
    {VE_ETHERNET, 0x4e000000},
});

// The A-series map, which moves the motherboard's chip selects below the daughterboard's.
constexpr VexpressMemMap motherboard_aseries_map = indexed_table<hwaddr, VE_BLOCKS>({
    {VE_SYSREGS, 0x1c010000},   {VE_AACI, 0x1c040000},    {VE_MMCI, 0x1c050000},    {VE_KMI0, 0x1c060000},
    {VE_KMI1, 0x1c070000},      {VE_UART0, 0x1c090000},   {VE_UART1, 0x1c0a0000},   {VE_UART2, 0x1c0b0000},
    {VE_UART3, 0x1c0c0000},     {VE_TIMER01, 0x1c110000}, {VE_TIMER23, 0x1c120000}, {VE_VIRTIO, 0x1c130000},
    {VE_SERIALDVI, 0x1c160000}, {VE_RTC, 0x1c170000},     {VE_CLCD, 0x1c1f0000},    {VE_NORFLASH0, 0x08000000},
    {VE_NORFLASH1, 0x0c000000}, {VE_NORFLASHALIAS, 0},    {VE_SRAM, 0x14000000},    {VE_VIDEORAM, 0x18000000},
    {VE_ETHERNET, 0x1a000000},
});

// Declared ahead of its definition because the init hook in the descriptor takes a pointer to it.
struct VexpressMachine;

// What differs between the two boards. All of it is fixed at build time except bootinfo, which
// vexpress_common_init fills in, so the descriptors cannot be const.
struct VexpressDaughterboardInfo {
    ArmBootInfo bootinfo;  // the device-tree hook finds the rest from it
    // One of the two tables above, indexed by VexpressBlock.
    const VexpressMemMap* motherboard_map = nullptr;
    // Must equal the address at which the init hook attaches RAM, as the boot loader places its
    // code from here.
    hwaddr loader_start = 0;
    // Lies inside the private-peripheral block: 0x100 above its base on the A9, 0x2000 above it on
    // the A15.
    hwaddr gic_cpu_if_addr = 0;
    uint32_t proc_id = 0;
    // Must match the length of the array below, as it bounds the loop that reads it.
    uint32_t num_voltage_sensors = 0;
    const uint32_t* voltages = nullptr;
    uint32_t num_clocks = 0;
    const uint32_t* clocks = nullptr;
    // Must attach RAM, set first_cpu and fill all 64 entries of `pic` before it returns. It ends
    // the program when the RAM size cannot be modelled.
    void (*init)(VexpressMachine* vms, uint64_t ram_size, const char* cpu_type, IRQ** pic) = nullptr;
};

// The regions are members, not locals of the init functions, because the memory tree is given
// their addresses and goes on using them after those functions return.
struct VexpressMachine : Machine {
    // Starts out true. When it is false the CPUs are created without EL3 and the kernel is not
    // started in the Secure world.
    bool secure = false;
    // Starts out false on the A9 and true on the A15, and can be set by the user on the A15 alone.
    // When false, a CPU that has the has_el2 property gets it cleared.
    bool virtualization = false;
    // The daughterboard's own regions.
    MemoryRegion lowram;
    // Set up by the A15 daughterboard alone, as lowram is by the A9 one.
    MemoryRegion a15sram;
    // The motherboard's.
    MemoryRegion flashalias;
    // The start-up code of the secondary CPUs goes to the beginning of this region.
    MemoryRegion sram;
    MemoryRegion vram;
    // Set by vexpress_init_cpus and read at the very end, when the kernel is loaded.
    ARMCPU* first_cpu = nullptr;
};

// The abstract base leaves the pointer null. A concrete class must set it in its class init, since
// vexpress_common_init follows it without a test.
struct VexpressMachineClass : MachineClass {
    VexpressDaughterboardInfo* daughterboard = nullptr;
};

constexpr ObjectCast<VexpressMachine> VEXPRESS_MACHINE{TYPE_VEXPRESS_MACHINE};
constexpr ClassCast<VexpressMachineClass> VEXPRESS_MACHINE_CLASS{TYPE_VEXPRESS_MACHINE};

// ---- The daughterboards ----

// The CPUs and their private-peripheral block, whose first 64 shared-peripheral inputs go into `pic`.
void vexpress_init_cpus(VexpressMachine* vms, const char* cpu_type, const char* privdev, hwaddr periphbase, IRQ** pic) {
    // The CPUs come first, then the private block, whose outputs need CPU inputs to connect to.
    const unsigned n = vms->smp.cpus;
    // Indexed by CPU number, which stays below smp.cpus; the machine class declares a maximum of
    // 4.
    ARMCPU* cpus[16] = {};
    for (unsigned i = 0; i < n; i++) {
        // Properties are set between creation and zdev_realize, because realizing the CPU fixes
        // its configuration.
        Object* cpuobj = object_new(cpu_type);
        static_cast<CPU*>(cpuobj)->cpu_index = int(i);
        if (!vms->secure) {
            object_property_set_bool(cpuobj, "has_el3", false, nullptr);
        }
        if (!vms->virtualization && object_property_find(cpuobj, "has_el2")) {
            object_property_set_bool(cpuobj, "has_el2", false, nullptr);
        }
        // The CPU reports this base address to the guest, so it has to be the address where the
        // private block is mapped below. CPU types without the property are left alone.
        if (object_property_find(cpuobj, "reset-cbar")) {
            object_property_set_int(cpuobj, "reset-cbar", int64_t(periphbase), &error_abort);
        }
        zdev_realize(static_cast<Device*>(cpuobj), nullptr, &error_fatal);
        cpus[i] = ARM_CPU(cpuobj);
        // Gives up the reference from object_new. The pointer in `cpus` is still used below, so
        // this counts on the realized CPU being held elsewhere.
        object_unref(cpuobj);
    }
    vms->first_cpu = cpus[0];

    Device* dev = zdev_new(privdev);
    // Set before realizing, since the block needs a set of output lines for each CPU.
    zdev_prop_set_uint32(dev, "num-cpu", n);
    SysBusDevice* busdev = SYS_BUS_DEVICE(dev);
    sysbus_realize_and_unref(busdev, &error_fatal);
    sysbus_mmio_map(busdev, 0, periphbase);

    // Entry i is shared input i of the private block, so the pic[...] numbers throughout the board
    // are numbers of shared peripheral interrupts.
    for (int i = 0; i < VEXPRESS_IRQS; i++) {
        pic[i] = zdev_get_gpio_in(dev, i);
    }
    // The outputs come in banks of n, one bank for each kind of interrupt. With n = 2, CPU 1 gets
    // its IRQ from output 1, FIQ from 3, VIRQ from 5 and VFIQ from 7.
    for (unsigned i = 0; i < n; i++) {
        Device* cpudev = cpus[i];
        sysbus_connect_irq(busdev, int(i), zdev_get_gpio_in(cpudev, ARM_CPU_IRQ));
        sysbus_connect_irq(busdev, int(i + n), zdev_get_gpio_in(cpudev, ARM_CPU_FIQ));
        sysbus_connect_irq(busdev, int(i + 2 * n), zdev_get_gpio_in(cpudev, ARM_CPU_VIRQ));
        sysbus_connect_irq(busdev, int(i + 3 * n), zdev_get_gpio_in(cpudev, ARM_CPU_VFIQ));
    }
}

// Attaches RAM twice, then creates the CPUs, then the daughterboard's devices. The last two steps
// cannot be swapped, as the devices take entries of `pic` that vexpress_init_cpus fills.
void a9_daughterboard_init(VexpressMachine* vms, uint64_t ram_size, const char* cpu_type, IRQ** pic) {
    MemoryRegion* sysmem = get_system_memory_root();
    if (ram_size > 0x40000000) {
        // 1GB is the largest RAM the daughterboard can take; above it the address space runs out.
        error_report_msg("vexpress-a9: cannot model more than 1GB RAM");
        exit(1);
    }
    // RAM is at 0x60000000, and its first 64MB are also seen at 0, under the flash alias that the
    // motherboard maps there later.
    const uint64_t low_ram_size = ram_size < 0x4000000 ? ram_size : 0x4000000;
    // The alias shares storage with the RAM: a write to 0x1000 through it lands at 0x60001000.
    // With 32MB of RAM it is 32MB long, with 512MB it stops at 64MB.
    memory_region_init_as_alias(&vms->lowram, nullptr, "vexpress.lowmem", vms->ram, 0, low_ram_size);
    memory_region_attach_subregion(sysmem, 0x0, &vms->lowram);
    memory_region_attach_subregion(sysmem, 0x60000000, vms->ram);

    // The descriptor's gic_cpu_if_addr is counted from this base, so a change here needs one
    // there.
    vexpress_init_cpus(vms, cpu_type, "a9mpcore_priv", 0x1e000000, pic);

    // Daughterboard devices: its own CLCD, a timer block and the L2 cache controller.
    sysbus_create_simple("pl111", 0x10020000, pic[44]);
    sysbus_create_simple("sp804", 0x100e4000, pic[48]);
    // Sits 0xa000 above the private-peripheral base and is given no interrupt.
    sysbus_create_simple("l2x0", 0x1e00a000);
}

// RAM has a single place here, at 0x80000000, with no alias at 0; the motherboard's flash alias is
// what the guest finds there.
void a15_daughterboard_init(VexpressMachine* vms, uint64_t ram_size, const char* cpu_type, IRQ** pic) {
    MemoryRegion* sysmem = get_system_memory_root();
    if (ram_size > 0x780000000ull) {
        // Beyond 30GB the RAM would reach past the 40-bit physical address space.
        error_report_msg("vexpress-a15: cannot model more than 30GB RAM");
        exit(1);
    }
    memory_region_attach_subregion(sysmem, 0x80000000, vms->ram);

    // The same base underlies gic_cpu_if_addr in the A15 descriptor.
    vexpress_init_cpus(vms, cpu_type, "a15mpcore_priv", 0x2c000000, pic);

    // 64KB of on-board RAM, separate from the motherboard's SRAM. Failure to allocate it is fatal.
    memory_region_init_ram_migratable(&vms->a15sram, nullptr, "vexpress.a15sram", 0x10000, &error_fatal);
    memory_region_attach_subregion(sysmem, 0x2e000000, &vms->a15sram);
}

// The position is the sensor number: 1800000, the fourth value, becomes db-voltage[3].
constexpr uint32_t a9_voltages[] = {1000000, 1000000, 1000000, 1800000, 900000, 3300000};
constexpr uint32_t a9_clocks[] = {45000000, 23750000, 66670000};

constexpr uint32_t a15_voltages[] = {900000};
// The zeros hold places: without them 40000000 would move from db-clock[4] to db-clock[1], and the
// later clocks would be misnumbered too.
constexpr uint32_t a15_clocks[] = {60000000, 0, 0, 0, 40000000, 23750000, 50000000, 60000000, 40000000};

// The 0x60000000 below repeats the RAM address in a9_daughterboard_init, and the array lengths are
// taken from the arrays themselves, so adding a value needs no second edit.
VexpressDaughterboardInfo a9_daughterboard = {
    .motherboard_map = &motherboard_legacy_map,
    .loader_start = 0x60000000,
    .gic_cpu_if_addr = 0x1e000100,
    .proc_id = 0x0c000191,
    .num_voltage_sensors = std::size(a9_voltages),
    .voltages = a9_voltages,
    .num_clocks = std::size(a9_clocks),
    .clocks = a9_clocks,
    .init = a9_daughterboard_init,
};

// As above, with 0x80000000 repeating the RAM address in a15_daughterboard_init.
VexpressDaughterboardInfo a15_daughterboard = {
    .motherboard_map = &motherboard_aseries_map,
    .loader_start = 0x80000000,
    .gic_cpu_if_addr = 0x2c002000,
    .proc_id = 0x14000237,
    .num_voltage_sensors = std::size(a15_voltages),
    .voltages = a15_voltages,
    .num_clocks = std::size(a15_clocks),
    .clocks = a15_clocks,
    .init = a15_daughterboard_init,
};

// ---- The guest's device tree ----

// Describes the virtio-mmio transports to the guest, on the interrupt controller its tree names.
void vexpress_modify_dtb(const ArmBootInfo* info, DeviceTree* fdt) {
    // The hook gets only the boot information, so its address identifies the board. This works
    // because vexpress_common_init passes the descriptor's own member and not a copy; any address
    // other than the A9's is taken to be the A15's.
    const VexpressDaughterboardInfo* daughterboard =
        info == &a9_daughterboard.bootinfo ? &a9_daughterboard : &a15_daughterboard;
    const hwaddr base = (*daughterboard->motherboard_map)[VE_VIRTIO];
    // The new nodes go directly under the root, so the root's cell counts govern their reg
    // property. With both counts 1, reg is two cells; with both 2, it is four.
    const uint32_t acells = zova_fdt_getprop_cell(fdt, "/", "#address-cells", nullptr, &error_fatal);
    const uint32_t scells = zova_fdt_getprop_cell(fdt, "/", "#size-cells", nullptr, &error_fatal);

    // The first node compatible with the Cortex-A9 GIC, as the A15 daughterboard's trees also name theirs.
    uint32_t intc = 0;
    const std::optional<std::vector<std::string>> gics = zova_fdt_node_path(fdt, nullptr, "arm,cortex-a9-gic", nullptr);
    if (gics && !gics->empty()) {
        // The standard property name is tried before the older one. The length test guards the
        // load, which reads exactly four bytes.
        for (const char* name : {"phandle", "linux,phandle"}) {
            int len = 0;
            const void* value = zova_fdt_getprop(fdt, gics->front().c_str(), name, &len, nullptr);
            if (value && len == 4) {
                // Numbers in a device tree are stored big-endian whatever the host's byte order.
                intc = load_be<uint32_t>(value);
                break;
            }
        }
    }
    // Zero stands for not found, which also covers a tree whose property itself holds 0.
    if (intc == 0) {
        // Not an error: the transports are there, only the guest does not know of them.
        warn_report_msg("couldn't find interrupt controller in dtb; will not include virtio-mmio devices in the dtb");
        return;
    }
    // Nodes added later come first, so the transports are added from the last down.
    for (int i = VEXPRESS_VIRTIO_TRANSPORTS - 1; i >= 0; i--) {
        // For the last transport, i = 3, on the A-series map this gives 0x1c130600 and the node
        // /virtio_mmio@1c130600.
        const hwaddr addr = base + VEXPRESS_VIRTIO_SIZE * hwaddr(i);
        const std::string node = string_printf("/virtio_mmio@%lx", uint64_t(addr));
        // The node has to exist before any property can be set on it.
        zova_fdt_add_subnode(fdt, node.c_str());
        zova_fdt_setprop_string(fdt, node.c_str(), "compatible", "virtio,mmio");
        // Pairs of cell count and value, so an address takes as many cells as the root asks for.
        const SizedCell reg[] = {{int(acells), addr}, {int(scells), VEXPRESS_VIRTIO_SIZE}};
        if (zova_fdt_setprop_sized_cells(fdt, node.c_str(), "reg", reg) < 0) {
            error_report_msg("vexpress: cannot describe virtio-mmio transport at 0x%lx in the dtb", uint64_t(addr));
            exit(1);
        }
        zova_fdt_setprop_cell(fdt, node.c_str(), "interrupt-parent", intc);
        // A shared peripheral interrupt, rising edge.
        uint8_t interrupts[12];
        // Three big-endian cells: kind 0, the interrupt number, and the trigger flag 1. The first
        // transport has 40 in the middle cell, matching the pic[40] it is wired to.
        store_be<uint32_t>(interrupts, 0);
        store_be<uint32_t>(interrupts + 4, uint32_t(VEXPRESS_VIRTIO_IRQ + i));
        store_be<uint32_t>(interrupts + 8, 1);
        zova_fdt_setprop(fdt, node.c_str(), "interrupts", interrupts, sizeof(interrupts));
        // An empty property, whose presence alone carries the meaning.
        zova_fdt_setprop(fdt, node.c_str(), "dma-coherent", nullptr, 0);
    }
}

// ---- The motherboard ----

// One of the two NOR flash banks, with the command set and geometry of the board's two 16-bit Intel parts.
Device* vexpress_flash(hwaddr base, const char* name, DriveInfo* di) {
    Device* dev = zdev_new(TYPE_PFLASH_CFI01);
    // Without a drive the bank is still created, just with no backing image.
    if (di) {
        zdev_prop_set_drive(dev, "drive", blk_by_legacy_dinfo(di));
    }
    // 64MB in sectors of 256KB makes 256 blocks.
    zdev_prop_set_uint32(dev, "num-blocks", uint32_t(VEXPRESS_FLASH_SIZE / VEXPRESS_FLASH_SECT_SIZE));
    zdev_prop_set_uint64(dev, "sector-length", VEXPRESS_FLASH_SECT_SIZE);
    // A bank 4 bytes wide made of devices 2 bytes wide: two chips side by side, each supplying
    // half of every 32-bit word.
    zdev_prop_set_uint8(dev, "width", 4);
    zdev_prop_set_uint8(dev, "device-width", 2);
    zdev_prop_set_bit(dev, "big-endian", false);
    zdev_prop_set_uint16(dev, "id0", 0x89);
    zdev_prop_set_uint16(dev, "id1", 0x18);
    zdev_prop_set_uint16(dev, "id2", 0x00);
    zdev_prop_set_uint16(dev, "id3", 0x00);
    zdev_prop_set_string(dev, "name", name);
    // The reason for a failure is dropped here and nullptr returned; the caller reports which bank
    // failed and exits. The bank is mapped only after it has been realized.
    if (!sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), nullptr)) {
        return nullptr;
    }
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);
    return dev;
}

// Builds the whole machine in a fixed order: daughterboard, firmware, motherboard devices, boot
// information, kernel. User errors end the program with a message, so no partly built board is
// left to unwind.
void vexpress_common_init(Machine* machine) {
    board_require_ram(machine);
    VexpressMachine* vms = VEXPRESS_MACHINE(machine);
    // Taken from the class of the concrete machine, which is how one init function serves both
    // boards.
    VexpressDaughterboardInfo* daughterboard = VEXPRESS_MACHINE_CLASS(machine->klass)->daughterboard;
    const hwaddr* map = daughterboard->motherboard_map->data();
    MemoryRegion* sysmem = get_system_memory_root();
    IRQ* pic[VEXPRESS_IRQS] = {};

    // Has to run before any motherboard device is created: until it returns, the entries of `pic`
    // are null.
    daughterboard->init(vms, machine->ram_size, machine->cpu_type.c_str(), pic);

    // The firmware goes to the first flash bank, unless a drive already fills it.
    if (!machine->firmware.empty()) {
        const char* bios_name = machine->firmware.c_str();
        // Both the drive and the firmware file would supply the contents of bank 0, so having the
        // two is refused.
        if (drive_get(IF_PFLASH, 0, 0)) {
            error_report_msg("The contents of the first flash device may be specified with -bios or with -drive "
                             "if=pflash... but you cannot use both options at once");
            exit(1);
        }
        const std::optional<std::string> fname = find_data_file(DataFileKind::Firmware, bios_name);
        if (!fname) {
            error_report_msg("Could not find ROM image '%s'", bios_name);
            exit(1);
        }
        // The size limit keeps an image from running past bank 0. The guest also finds the image
        // from address 0, through the flash alias made below.
        if (load_image_targphys(fname->c_str(), map[VE_NORFLASH0], VEXPRESS_FLASH_SIZE) < 0) {
            error_report_msg("Could not load ROM image '%s'", bios_name);
            exit(1);
        }
    }

    // Created ahead of the card controller because that controller's card-detect lines run to this
    // device's inputs.
    Device* sysctl = zdev_new("realview_sysctl");
    zdev_prop_set_uint32(sysctl, "sys_id", 0x1190f500);
    zdev_prop_set_uint32(sysctl, "proc_id", daughterboard->proc_id);
    // The length goes in first, then each value under its index: the A9's six voltages become
    // db-voltage[0] to db-voltage[5].
    zdev_prop_set_uint32(sysctl, "len-db-voltage", daughterboard->num_voltage_sensors);
    for (uint32_t i = 0; i < daughterboard->num_voltage_sensors; i++) {
        zdev_prop_set_uint32(sysctl, string_printf("db-voltage[%u]", i), daughterboard->voltages[i]);
    }
    zdev_prop_set_uint32(sysctl, "len-db-clock", daughterboard->num_clocks);
    // Zero clocks are passed on as well, which keeps the numbering intact.
    for (uint32_t i = 0; i < daughterboard->num_clocks; i++) {
        zdev_prop_set_uint32(sysctl, string_printf("db-clock[%u]", i), daughterboard->clocks[i]);
    }
    sysbus_realize_and_unref(SYS_BUS_DEVICE(sysctl), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(sysctl), 0, map[VE_SYSREGS]);

    Device* aaci = zdev_new("pl041");
    // A deeper FIFO than the part's, so that the host audio keeps up.
    zdev_prop_set_uint32(aaci, "nc_fifo_depth", 512);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(aaci), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(aaci), 0, map[VE_AACI]);
    sysbus_connect_irq(SYS_BUS_DEVICE(aaci), 0, pic[11]);

    // Two interrupt outputs, connected in list order: output 0 to pic[9] and output 1 to pic[10].
    SysBusDevice* mmci = sysbus_create_varargs("pl181", map[VE_MMCI], {pic[9], pic[10]});
    // Both lines are connected before a card is plugged in, so that a change of state on plugging
    // reaches the system registers. With no SD drive the slot stays empty.
    zdev_connect_gpio_out_named(mmci, "card-read-only", 0, zdev_get_gpio_in(sysctl, 0));
    zdev_connect_gpio_out_named(mmci, "card-inserted", 0, zdev_get_gpio_in(sysctl, 1));
    if (DriveInfo* di = drive_get(IF_SD, 0, 0)) {
        sd_card_plug(zdev_get_child_bus(mmci, "sd-bus"), di);
    }

    sysbus_create_simple("pl050_keyboard", map[VE_KMI0], pic[12]);
    sysbus_create_simple("pl050_mouse", map[VE_KMI1], pic[13]);

    // UART i takes serial port i, block VE_UART0 + i and interrupt 5 + i, so UART 2 is on pic[7].
    for (int i = 0; i < 4; i++) {
        Device* uart = zdev_new("pl011");
        zdev_prop_set_chr(uart, "chardev", serial_hd(i));
        sysbus_realize_and_unref(SYS_BUS_DEVICE(uart), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(uart), 0, map[VE_UART0 + i]);
        sysbus_connect_irq(SYS_BUS_DEVICE(uart), 0, pic[5 + i]);
    }

    sysbus_create_simple("sp804", map[VE_TIMER01], pic[2]);
    sysbus_create_simple("sp804", map[VE_TIMER23], pic[3]);

    SysBusDevice* dvi = sysbus_create_simple("versatile_i2c", map[VE_SERIALDVI]);
    // The cast holds because the child bus named "i2c" of this controller is an I2C bus; the
    // display transmitter is then attached at address 0x39.
    auto* i2c = static_cast<I2CBus*>(zdev_get_child_bus(dvi, "i2c"));
    i2c_slave_create_simple(i2c, "sii9022", 0x39);

    sysbus_create_simple("pl031", map[VE_RTC], pic[4]);

    // The motherboard's display controller, separate from the one the A9 daughterboard adds for
    // itself.
    sysbus_create_simple("pl111", map[VE_CLCD], pic[14]);

    // If a firmware file was loaded there is no drive here, as the check above has refused the
    // combination.
    Device* flash0 = vexpress_flash(map[VE_NORFLASH0], "vexpress.flash0", drive_get(IF_PFLASH, 0, 0));
    if (!flash0) {
        error_report_msg("vexpress: error registering flash 0");
        exit(1);
    }
    // The flash is seen at 0 as well; on the A9 board this hides the low RAM alias, added before it.
    MemoryRegion* flash0mem = sysbus_mmio_get_region(SYS_BUS_DEVICE(flash0), 0);
    memory_region_init_as_alias(&vms->flashalias, nullptr, "vexpress.flashalias", flash0mem, 0, VEXPRESS_FLASH_SIZE);
    memory_region_attach_subregion(sysmem, map[VE_NORFLASHALIAS], &vms->flashalias);
    // The second bank has no alias, so its device is only tested for failure and not kept.
    if (!vexpress_flash(map[VE_NORFLASH1], "vexpress.flash1", drive_get(IF_PFLASH, 0, 1))) {
        error_report_msg("vexpress: error registering flash 1");
        exit(1);
    }

    // 32MB, reaching from 0x48000000 to 0x49ffffff on the legacy map.
    memory_region_init_ram_migratable(&vms->sram, nullptr, "vexpress.sram", 0x2000000, &error_fatal);
    memory_region_attach_subregion(sysmem, map[VE_SRAM], &vms->sram);
    memory_region_init_ram_migratable(&vms->vram, nullptr, "vexpress.vram", 0x800000, &error_fatal);
    memory_region_attach_subregion(sysmem, map[VE_VIDEORAM], &vms->vram);

    // The Ethernet controller exists only when the user configured a NIC for it.
    NICDescription& nd = nic_descriptions()[0];
    // Only the first NIC entry is looked at; the board has one Ethernet controller.
    if (nd.used) {
        lan9118_init(&nd, map[VE_ETHERNET], pic[15]);
    }

    // The hardware leaves this range unused: it is where the board puts its virtio transports.
    for (int i = 0; i < VEXPRESS_VIRTIO_TRANSPORTS; i++) {
        // The address and interrupt must match what vexpress_modify_dtb writes. Transport 3 on the
        // legacy map is at 0x10013600 on pic[43].
        sysbus_create_simple(TYPE_VIRTIO_MMIO, map[VE_VIRTIO] + VEXPRESS_VIRTIO_SIZE * hwaddr(i),
                             pic[VEXPRESS_VIRTIO_IRQ + i]);
    }

    // A reference into the descriptor on purpose: with a copy, the address test in
    // vexpress_modify_dtb would take an A9 board for an A15.
    ArmBootInfo& boot = daughterboard->bootinfo;
    boot.ram_size = machine->ram_size;
    boot.board_id = 0x8e0;
    boot.loader_start = daughterboard->loader_start;
    // The secondary CPUs' start-up code goes to SRAM, and the address they are released through is
    // 0x30 into the system registers, 0x10000030 on the legacy map.
    boot.smp_loader_start = map[VE_SRAM];
    boot.smp_release_addr = map[VE_SYSREGS] + 0x30;
    boot.gic_cpu_iface_addr = daughterboard->gic_cpu_if_addr;
    boot.fixup_dtb = vexpress_modify_dtb;
    // Guests expect the board to start them in the Secure world when it has one.
    boot.secure_boot = vms->secure;
    // Comes last, as it needs the first CPU, the RAM and the finished boot information, including
    // the device-tree hook.
    arm_load_kernel(vms->first_cpu, machine, &boot);
}

// ---- Types ----

void vexpress_instance_init(VexpressMachine* vms) {
    // EL3 is enabled by default on Versatile Express.
    vms->secure = true;
}

// The A9 offers no property to change this, so the value stands.
void vexpress_a9_instance_init(VexpressMachine* vms) { vms->virtualization = false; }
// Only a default: the A15 class adds a property that can turn it off before the CPUs are created.
void vexpress_a15_instance_init(VexpressMachine* vms) { vms->virtualization = true; }

// Settings common to both boards. The two concrete classes replace the description and add a CPU
// type and a daughterboard.
void vexpress_class_init(ObjectClass* oc, void*) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->desc = "ARM Versatile Express";
    mc->init = vexpress_common_init;
    mc->max_cpus = 4;
    mc->ignore_memory_transaction_failures = true;
    mc->default_ram_id = "vexpress.highmem";

    object_class_property_add_field<&VexpressMachine::secure>(
        oc, "secure", "Set on/off to enable/disable the ARM Security Extensions (TrustZone)");
}

void vexpress_a9_class_init(ObjectClass* oc, void*) {
    auto* vmc = VEXPRESS_MACHINE_CLASS(oc);
    vmc->desc = "ARM Versatile Express for Cortex-A9";
    vmc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a9");
    // This pointer is what makes the machine an A9 board; the memory map, RAM address and CPU
    // block all follow from it.
    vmc->daughterboard = &a9_daughterboard;
}

void vexpress_a15_class_init(ObjectClass* oc, void*) {
    auto* vmc = VEXPRESS_MACHINE_CLASS(oc);
    vmc->desc = "ARM Versatile Express for Cortex-A15";
    vmc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-a15");
    vmc->daughterboard = &a15_daughterboard;

    // Registered on this class and not on the base, so the A9 machine does not accept the option.
    object_class_property_add_field<&VexpressMachine::virtualization>(
        oc, "virtualization",
        "Set on/off to enable/disable the ARM Virtualization Extensions (defaults to same as 'secure')");
}

// Abstract, so it cannot be instantiated: it has no daughterboard. The two types below inherit its
// init function and its "secure" property.
const TypeRegistration<VexpressMachine, VexpressMachineClass> vexpress_type{{
    .name = TYPE_VEXPRESS_MACHINE,
    .parent = TYPE_MACHINE,
    .instance_init = hook<vexpress_instance_init>,
    .abstract = true,
    .class_init = hook<vexpress_class_init>,
}};

const TypeRegistration<VexpressMachine, VexpressMachineClass> vexpress_a9_type{{
    .name = "vexpress-a9-machine",
    .parent = TYPE_VEXPRESS_MACHINE,
    .instance_init = hook<vexpress_a9_instance_init>,
    .class_init = hook<vexpress_a9_class_init>,
}};

const TypeRegistration<VexpressMachine, VexpressMachineClass> vexpress_a15_type{{
    .name = "vexpress-a15-machine",
    .parent = TYPE_VEXPRESS_MACHINE,
    .instance_init = hook<vexpress_a15_instance_init>,
    .class_init = hook<vexpress_a15_class_init>,
}};

}  // namespace
}  // namespace zova
