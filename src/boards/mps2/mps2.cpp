// The MPS2 FPGA prototyping board with its four Cortex-M FPGA images (AN385, AN386, AN500 and AN511): one
// M-profile CPU, the board's RAMs and the CMSDK peripherals. Blocks without a model fall to placeholders that
// read as zero and log their accesses.

#include <array>
#include <tuple>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "boards/arm/board_ram.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "hw/arm/armv7m.h"
#include "hw/char/cmsdk_apb_uart.h"
#include "hw/misc/unimp.h"
#include "hw/net/lan9118.h"
#include "hw/timer/cmsdk_apb_timer.h"
#include "machine/board/machine.h"
#include "machine/device/bus.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/irq_gates.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds four machine models from one table and one shared init function. Each concrete type's
// class init copies its row of the table into MPS2MachineClass, and the abstract parent type
// supplies mps2_common_init, which reads those values back to choose the memory map, interrupt
// numbers and Ethernet address. Init runs in a fixed order: checks, clocks, RAM, CPU, then the
// placeholders and peripherals, and the firmware image last. The CPU container has to be realized
// before the peripherals because they are wired to its interrupt inputs.
enum class FPGAType { AN385, AN386, AN500, AN511 };

// What differs between the models. The defaults here are overwritten by mps2_model_class_init, and
// the machine reads the result through a const pointer.
struct MPS2MachineClass : MachineClass {
    FPGAType fpga_type = FPGAType::AN385;
    uint32_t scc_id = 0;
    bool has_block_ram = false;
    hwaddr ethernet_base = 0;
    hwaddr psram_base = 0;
};

// The regions are members so that they live as long as the machine. Which of them are initialised
// depends on the model: sram is used by the AN511 alone, the ssram mirrors by the other three, and
// the blockram mirrors where has_block_ram is set.
struct MPS2MachineState : Machine {
    ARMv7MState armv7m;
    std::array<CmsdkApbTimer, 2> timer;
    MemoryRegion ssram1;
    MemoryRegion ssram1_m;
    MemoryRegion ssram23;
    MemoryRegion ssram23_m;
    MemoryRegion blockram;
    MemoryRegion blockram_m1;
    MemoryRegion blockram_m2;
    MemoryRegion blockram_m3;
    MemoryRegion sram;
    Clock* sysclk = nullptr;
    Clock* refclk = nullptr;
};

constexpr char TYPE_MPS2_MACHINE[] = "mps2";

constexpr ObjectCast<MPS2MachineState> MPS2_MACHINE{TYPE_MPS2_MACHINE};
constexpr ClassCast<MPS2MachineClass> MPS2_MACHINE_CLASS{TYPE_MPS2_MACHINE};

const MPS2MachineClass* mps2_class(const Machine* m) { return MPS2_MACHINE_CLASS(m->klass); }

// Drives the CPU, both timers, the dual timer and the watchdog as a clock, and is handed to the
// UARTs as a plain frequency.
constexpr uint64_t SYSCLK_FRQ = 25000000;
constexpr uint64_t REFCLK_FRQ = 1000000;
constexpr int MPS2_UARTS = 5;
/// The most that -kernel may put in the code memory at 0.
constexpr int MPS2_CODE_SIZE = 0x400000;

struct Placeholder {
    const char* name;
    hwaddr base;
    hwaddr size;
};

// Several entries overlap RAM or devices that mps2_common_init maps, and matter only where a model
// leaves a hole. The AN500, for example, has no block RAM and keeps its PSRAM at 0x60000000, so
// 0x01000000 and 0x21000000 fall to these placeholders there.
constexpr Placeholder mps2_placeholders[] = {
    {"zbtsmram mirror", 0x00400000, 0x00400000},
    {"RESERVED 1", 0x00800000, 0x00800000},
    {"Block RAM", 0x01000000, 0x00010000},
    {"RESERVED 2", 0x01010000, 0x1eff0000},
    {"RESERVED 3", 0x20800000, 0x00800000},
    {"PSRAM", 0x21000000, 0x01000000},
    {"CMSDK APB peripheral region @0x40000000", 0x40000000, 0x10000},
    {"CMSDK AHB peripheral region @0x40010000", 0x40010000, 0x10000},
    {"Extra peripheral region @0x40020000", 0x40020000, 0x10000},
    {"RESERVED 4", 0x40030000, 0x1d0000},
    {"VGA", 0x41000000, 0x200000},
};

/// RAM of its own, and mirrors that each cover all of it.
void mps2_ram(MemoryRegion* mr, const char* name, hwaddr base, uint64_t size) {
    // The region has no owner object, and a failure ends the program, so callers need no check.
    memory_region_init_ram_migratable(mr, nullptr, name, size, &error_fatal);
    memory_region_attach_subregion(get_system_memory_root(), base, mr);
}

// The alias starts at offset 0 and takes its length from the target, so the target must have been
// initialised by mps2_ram first.
void mps2_alias(MemoryRegion* mr, const char* name, MemoryRegion* target, hwaddr base) {
    memory_region_init_as_alias(mr, nullptr, name, target, 0, memory_region_size(target));
    memory_region_attach_subregion(get_system_memory_root(), base, mr);
}

// Creates a gate that holds `out` raised while at least one of its `lines` inputs is. Callers
// fetch the inputs from the returned device by index.
Device* mps2_or_gate(int lines, IRQ* out) {
    Device* gate = zdev_new(TYPE_OR_IRQ);
    zdev_prop_set_uint16(gate, "num-lines", uint16_t(lines));
    zdev_realize_and_unref(gate, nullptr, &error_fatal);
    zdev_connect_gpio_out(gate, 0, out);
    return gate;
}

// The AN511 merges transmit and receive of each UART into one NVIC line through a gate, while the
// other images give each direction a line of its own. The CPU container must already be realized,
// as its inputs are taken here.
void mps2_uarts(MPS2MachineState* mms) {
    Device* nvic = &mms->armv7m;
    const bool an511 = mps2_class(mms)->fpga_type == FPGAType::AN511;
    // The overrun outputs of the first three (AN511: all five) share one interrupt.
    Device* overruns = mps2_or_gate(an511 ? 2 * MPS2_UARTS : 6, zdev_get_gpio_in(nvic, 12));
    constexpr hwaddr bases[MPS2_UARTS] = {0x40004000, 0x40005000, 0x40006000, 0x40007000, 0x40009000};
    // The first two UARTs sit at the same addresses as in the other images; the last three move.
    constexpr hwaddr an511_bases[MPS2_UARTS] = {0x40004000, 0x40005000, 0x4002c000, 0x4002d000, 0x4002e000};
    // The receive lines; transmit is the next number up. UART 3 receives on 18 and transmits on
    // 19.
    constexpr int rxirq[MPS2_UARTS] = {0, 2, 4, 18, 20};
    // One line per UART, shared by both directions.
    constexpr int an511_irq[MPS2_UARTS] = {0, 2, 45, 46, 56};
    for (int i = 0; i < MPS2_UARTS; i++) {
        IRQ* tx;
        IRQ* rx;
        IRQ* txovr = nullptr;
        IRQ* rxovr = nullptr;
        if (an511) {
            Device* gate = mps2_or_gate(2, zdev_get_gpio_in(nvic, an511_irq[i]));
            tx = zdev_get_gpio_in(gate, 0);
            rx = zdev_get_gpio_in(gate, 1);
        } else {
            rx = zdev_get_gpio_in(nvic, rxirq[i]);
            tx = zdev_get_gpio_in(nvic, rxirq[i] + 1);
        }
        // The condition has to agree with the gate's size above. Without AN511 the highest input
        // used is 2 * 2 + 1 = 5 of 6; with it, 2 * 4 + 1 = 9 of 10. UARTs 3 and 4 of the other
        // images keep null overrun lines.
        if (an511 || i < 3) {
            txovr = zdev_get_gpio_in(overruns, 2 * i);
            rxovr = zdev_get_gpio_in(overruns, 2 * i + 1);
        }
        cmsdk_apb_uart_create(an511 ? an511_bases[i] : bases[i], tx, rx, txovr, rxovr, nullptr, serial_hd(i),
                              SYSCLK_FRQ);
    }
}

void mps2_common_init(Machine* machine) {
    MPS2MachineState* mms = MPS2_MACHINE(machine);
    const MPS2MachineClass* mmc = mps2_class(machine);
    MemoryRegion* sysmem = get_system_memory_root();

    // Both checks come before anything is built. The fixed RAM size matters because machine->ram
    // is mapped whole, at one address, into a window of 16 MiB.
    board_require_default_cpu(machine);
    board_require_ram_size(machine, mmc->default_ram_size);

    mms->sysclk = clock_new(mms, "SYSCLK");
    clock_set_hz(mms->sysclk, SYSCLK_FRQ);
    mms->refclk = clock_new(mms, "REFCLK");
    clock_set_hz(mms->refclk, REFCLK_FRQ);

    // For three models this is 0x21000000, exactly covering the "PSRAM" placeholder; the AN500 has
    // it at 0x60000000.
    memory_region_attach_subregion(sysmem, mmc->psram_base, machine->ram);

    if (mmc->has_block_ram) {
        // 16 KiB that repeats four times up to 0x01010000: an access to 0x01005010 goes through
        // the first mirror to offset 0x1010 of this RAM.
        mps2_ram(&mms->blockram, "mps.blockram", 0x01000000, 0x4000);
        mps2_alias(&mms->blockram_m1, "mps.blockram_m1", &mms->blockram, 0x01004000);
        mps2_alias(&mms->blockram_m2, "mps.blockram_m2", &mms->blockram, 0x01008000);
        mps2_alias(&mms->blockram_m3, "mps.blockram_m3", &mms->blockram, 0x0100c000);
    }
    switch (mmc->fpga_type) {
    case FPGAType::AN385:
    case FPGAType::AN386:
    case FPGAType::AN500:
        // Code memory of 4 MiB at 0 and data memory of 4 MiB at 0x20000000, each seen a second
        // time directly above itself, so 0x20400004 and 0x20000004 are the same word.
        mps2_ram(&mms->ssram1, "mps.ssram1", 0x00000000, 0x400000);
        mps2_alias(&mms->ssram1_m, "mps.ssram1_m", &mms->ssram1, 0x00400000);
        mps2_ram(&mms->ssram23, "mps.ssram23", 0x20000000, 0x400000);
        mps2_alias(&mms->ssram23_m, "mps.ssram23_m", &mms->ssram23, 0x20400000);
        break;
    case FPGAType::AN511:
        // Reuses the blockram member that the has_block_ram branch also initialises, so the AN511
        // row must keep has_block_ram false; otherwise one region would be initialised twice.
        mps2_ram(&mms->blockram, "mps.blockram", 0x00000000, 0x40000);
        mps2_ram(&mms->ssram1, "mps.ssram1", 0x00400000, 0x800000);
        mps2_ram(&mms->sram, "mps.sram", 0x20000000, 0x20000);
        mps2_ram(&mms->ssram23, "mps.ssram23", 0x20400000, 0x400000);
        break;
    }

    object_initialize_child(mms, "armv7m", &mms->armv7m, TYPE_ARMV7M);
    Device* armv7m = &mms->armv7m;
    // Must exceed the highest line wired below: 56 on the AN511, for its last UART, and 24 on the
    // others, for the second SPI pair.
    zdev_prop_set_uint32(armv7m, "num-irq", mmc->fpga_type == FPGAType::AN511 ? 64 : 32);
    zdev_connect_clock_in(armv7m, "cpuclk", mms->sysclk);
    zdev_connect_clock_in(armv7m, "refclk", mms->refclk);
    zdev_prop_set_string(armv7m, "cpu-type", machine->cpu_type);
    zdev_prop_set_bit(armv7m, "enable-bitband", true);
    // The links, clocks and properties of the container are all set before it is realized on the
    // next line.
    object_property_set_link(armv7m, "memory", sysmem, &error_abort);
    sysbus_realize(&mms->armv7m, &error_fatal);

    for (const Placeholder& p : mps2_placeholders) {
        create_unimplemented_device(p.name, p.base, p.size);
    }
    mps2_uarts(mms);
    for (size_t i = 0; i < mms->timer.size(); i++) {
        CmsdkApbTimer* timer = &mms->timer[i];
        object_initialize_child(mms, i ? "timer1" : "timer0", timer, TYPE_CMSDK_APB_TIMER);
        zdev_connect_clock_in(timer, "pclk", mms->sysclk);
        sysbus_realize(timer, &error_fatal);
        sysbus_mmio_map(timer, 0, 0x40000000 + 0x1000 * i);
        sysbus_connect_irq(timer, 0, zdev_get_gpio_in(armv7m, 8 + int(i)));
    }
    SysBusDevice* dualtimer = sysbus_new("cmsdk-apb-dualtimer");
    object_property_add_child(mms, "dualtimer", dualtimer);
    zdev_connect_clock_in(dualtimer, "TIMCLK", mms->sysclk);
    sysbus_realize_and_unref(dualtimer, &error_fatal);
    sysbus_connect_irq(dualtimer, 0, zdev_get_gpio_in(armv7m, 10));
    sysbus_mmio_map(dualtimer, 0, 0x40002000);
    // The watchdog's interrupt is the NMI.
    SysBusDevice* watchdog = sysbus_new("cmsdk-apb-watchdog");
    object_property_add_child(mms, "watchdog", watchdog);
    zdev_connect_clock_in(watchdog, "WDOGCLK", mms->sysclk);
    sysbus_realize_and_unref(watchdog, &error_fatal);
    sysbus_mmio_map(watchdog, 0, 0x40008000);
    sysbus_connect_irq(watchdog, 0, zdev_get_gpio_in_named(armv7m, "NMI", 0));
    Device* scc = zdev_new("mps2-scc");
    object_property_add_child(mms, "scc", scc);
    // These two values are the same for all four models; the ID below is what tells the images
    // apart.
    zdev_prop_set_uint32(scc, "scc-cfg4", 0x2);
    zdev_prop_set_uint32(scc, "scc-aid", 0x00200008);
    zdev_prop_set_uint32(scc, "scc-id", mmc->scc_id);
    constexpr uint32_t oscclk[] = {50000000, 24576000, 25000000};
    // The length goes first, then the elements by name, from oscclk[0] to oscclk[2].
    zdev_prop_set_uint32(scc, "len-oscclk", std::size(oscclk));
    for (size_t i = 0; i < std::size(oscclk); i++) {
        zdev_prop_set_uint32(scc, string_printf("oscclk[%zu]", i), oscclk[i]);
    }
    sysbus_realize_and_unref(SYS_BUS_DEVICE(scc), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(scc), 0, 0x4002f000);
    Device* fpgaio = zdev_new("mps2-fpgaio");
    object_property_add_child(mms, "fpgaio", fpgaio);
    zdev_prop_set_uint32(fpgaio, "prescale-clk", 25000000);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(fpgaio), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(fpgaio), 0, 0x40028000);
    // These lie inside the AHB region placeholder of the table; the separate entries give the GPIO
    // blocks their own name.
    for (const hwaddr gpio : {0x40010000, 0x40011000, 0x40012000, 0x40013000}) {
        create_unimplemented_device("cmsdk-ahb-gpio", gpio, 0x1000);
    }
    create_unimplemented_device("i2s", 0x40024000, 0x400);

    // The SPI controllers: one on its own interrupt, and two pairs that share one.
    sysbus_create_simple("pl022", 0x40025000, zdev_get_gpio_in(armv7m, 22));
    // Each tuple holds two controller addresses and the NVIC line they share. The line stays
    // raised until both controllers have dropped theirs, so a handler has to look at both.
    for (const auto& [first, second, irq] : {std::tuple{0x40020000, 0x40021000, 11}, {0x40026000, 0x40027000, 24}}) {
        Device* gate = mps2_or_gate(2, zdev_get_gpio_in(armv7m, irq));
        sysbus_create_simple("pl022", hwaddr(first), zdev_get_gpio_in(gate, 0));
        sysbus_create_simple("pl022", hwaddr(second), zdev_get_gpio_in(gate, 1));
    }
    // The I2C controllers; no device may be added to the buses of the first two, which are the board's own.
    for (const hwaddr i2c : {0x40022000, 0x40023000, 0x40029000, 0x4002a000}) {
        SysBusDevice* dev = sysbus_create_simple("versatile_i2c", i2c);
        if (i2c == 0x40022000 || i2c == 0x40023000) {
            zdev_get_child_bus(dev, "i2c")->full = true;
        }
    }
    // Uses the first NIC description; both the address and the interrupt depend on the model.
    lan9118_init(&nic_descriptions()[0], mmc->ethernet_base,
                 zdev_get_gpio_in(armv7m, mmc->fpga_type == FPGAType::AN511 ? 47 : 13));

    // Runs after the RAM is mapped, as the image is loaded to address 0. Without a kernel file
    // name the loader gets a null pointer, not an empty string.
    armv7m_boot_image_load(mms->armv7m.cpu,
                           machine->kernel_filename.empty() ? nullptr : machine->kernel_filename.c_str(), 0,
                           MPS2_CODE_SIZE);
}

// Runs for the abstract type, so the four models inherit the init function and the RAM defaults
// and add just their own values. The RAM size set here is also the one that mps2_common_init
// insists on.
void mps2_class_init(MachineClass* mc) {
    mc->init = mps2_common_init;
    mc->max_cpus = 1;
    mc->default_ram_size = 16 * MiB;
    mc->default_ram_id = "mps.ram";
}

// One row of the model table. The rows are initialised by position, and psram_base comes before
// ethernet_base here, the reverse of MPS2MachineClass.
struct MPS2Model {
    const char* name;
    const char* desc;
    const char* cpu;
    FPGAType fpga;
    uint32_t scc_id;
    bool has_block_ram;
    hwaddr psram_base;
    hwaddr ethernet_base;
};

// The class init functions and the type registrations below pick rows by index, so a new row
// belongs at the end.
constexpr MPS2Model mps2_models[] = {
    {"mps2-an385-machine", "ARM MPS2 with AN385 FPGA image for Cortex-M3", ARM_CPU_TYPE_NAME("cortex-m3"),
     FPGAType::AN385, 0x41043850, true, 0x21000000, 0x40200000},
    {"mps2-an386-machine", "ARM MPS2 with AN386 FPGA image for Cortex-M4", ARM_CPU_TYPE_NAME("cortex-m4"),
     FPGAType::AN386, 0x41043860, true, 0x21000000, 0x40200000},
    {"mps2-an500-machine", "ARM MPS2 with AN500 FPGA image for Cortex-M7", ARM_CPU_TYPE_NAME("cortex-m7"),
     FPGAType::AN500, 0x41045000, false, 0x60000000, 0xa0000000},
    {"mps2-an511-machine", "ARM MPS2 with AN511 DesignStart FPGA image for Cortex-M3", ARM_CPU_TYPE_NAME("cortex-m3"),
     FPGAType::AN511, 0x41045110, false, 0x21000000, 0x40200000},
};

// Copies field by field, since the order of the fields differs between the two structs.
void mps2_model_class_init(MPS2MachineClass* mmc, const MPS2Model& model) {
    mmc->desc = model.desc;
    mmc->default_cpu_type = model.cpu;
    mmc->fpga_type = model.fpga;
    mmc->scc_id = model.scc_id;
    mmc->has_block_ram = model.has_block_ram;
    mmc->psram_base = model.psram_base;
    mmc->ethernet_base = model.ethernet_base;
}

// A hook takes its function as a template argument and so cannot carry a row number; each model
// therefore needs a function of its own. The index must match the one in the registration of the
// same model.
void an385_class_init(MPS2MachineClass* mmc) { mps2_model_class_init(mmc, mps2_models[0]); }
void an386_class_init(MPS2MachineClass* mmc) { mps2_model_class_init(mmc, mps2_models[1]); }
void an500_class_init(MPS2MachineClass* mmc) { mps2_model_class_init(mmc, mps2_models[2]); }
void an511_class_init(MPS2MachineClass* mmc) { mps2_model_class_init(mmc, mps2_models[3]); }

// Abstract, so it cannot be chosen as a machine; it exists to hold what the four models share.
const TypeRegistration<MPS2MachineState, MPS2MachineClass> mps2_type{{
    .name = TYPE_MPS2_MACHINE,
    .parent = TYPE_MACHINE,
    .abstract = true,
    .class_init = hook<mps2_class_init>,
}};

const TypeRegistration<MPS2MachineState, MPS2MachineClass> an385_type{
    {.name = mps2_models[0].name, .parent = TYPE_MPS2_MACHINE, .class_init = hook<an385_class_init>}};
const TypeRegistration<MPS2MachineState, MPS2MachineClass> an386_type{
    {.name = mps2_models[1].name, .parent = TYPE_MPS2_MACHINE, .class_init = hook<an386_class_init>}};
const TypeRegistration<MPS2MachineState, MPS2MachineClass> an500_type{
    {.name = mps2_models[2].name, .parent = TYPE_MPS2_MACHINE, .class_init = hook<an500_class_init>}};
const TypeRegistration<MPS2MachineState, MPS2MachineClass> an511_type{
    {.name = mps2_models[3].name, .parent = TYPE_MPS2_MACHINE, .class_init = hook<an511_class_init>}};

}  // namespace
}  // namespace zova
