// ARM's Musca-A and Musca-B1 test chips: an SSE-200 with two Cortex-M33 CPUs, memories behind memory protection
// controllers and peripherals behind peripheral protection controllers. Besides the UARTs and the RTC the
// peripherals are placeholders that log their accesses. The boards have no machine RAM: every memory is one of
// the table's.

#include <array>
#include <span>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "boards/arm/board_ram.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "hw/arm/armsse.h"
#include "hw/misc/unimp.h"
#include "machine/board/machine.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/irq_gates.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds either board from tables held in its machine class. musca_init realizes the SSE-200, then
// one splitter per expansion interrupt, then walks the PPC table and calls the maker of each used
// port, which creates a device and returns the region to put behind that port. A maker may do
// further wiring: make_mpc maps the guarded memory into system memory itself and returns just the
// controller's registers. Makers reach for the SSE-200, the splitters and the class tables, so all
// of these must be ready before the walk starts.
enum class MuscaType { MuscaA, MuscaB1 };

// These three size the arrays in MuscaMachineState. Musca-B1 uses them to the full with 96
// interrupts, 5 MPCs and 3 PPCs, so a larger board table needs them raised first.
constexpr int MUSCA_NUMIRQ_MAX = 96;
constexpr int MUSCA_MPC_MAX = 5;
constexpr int MUSCA_PPC_MAX = 3;

// Selects what make_mpc puts downstream of the controller: writable memory, read-only memory or a
// logging placeholder.
enum MPCInfoType { MPC_RAM, MPC_ROM, MPC_CRYPTOISLAND };

// One memory and the controller in front of it. The address here is where the guarded memory
// appears in system memory; the address of the controller's own registers is in the PortInfo that
// names make_mpc.
struct MPCInfo {
    const char* name;
    hwaddr addr;
    hwaddr size;
    MPCInfoType type;
};

struct MuscaMachineState;

using PortMaker = MemoryRegion* (*)(MuscaMachineState* mms, int index, const char* name, hwaddr size);

// One PPC port. A null maker marks the port as unused, and musca_init then neither links nor maps
// it. The index means whatever the maker takes it for: a row of mpc_info, a UART number, or
// nothing.
struct PortInfo {
    const char* name = nullptr;
    PortMaker maker = nullptr;
    int index = 0;
    hwaddr addr = 0;
    // Reaches the maker as its size argument. make_unimp_dev and make_musca_a_devs use it, while
    // the UART, RTC and MPC makers ignore it.
    hwaddr size = 0x1000;
};

struct PPCInfo {
    const char* name;
    // The position in the array is the hardware port number, so gaps must be kept as empty
    // entries. In apb_ppcexp0 of Musca-B1 five of them follow port 8 and put mpc4 on port 14.
    std::array<PortInfo, 16> ports;
};

struct MuscaMachineClass : MachineClass {
    MuscaType type = MuscaType::MuscaA;
    uint32_t init_svtor = 0;
    uint32_t sram_addr_width = 0;
    int num_irqs = 0;
    // Both spans only view the constexpr tables below, which have static storage and so outlive
    // the class.
    std::span<const MPCInfo> mpc_info;
    std::span<const PPCInfo> ppcs;
};

struct MuscaMachineState : Machine {
    Device* sse = nullptr;
    std::array<Device*, MUSCA_PPC_MAX> ppc{};
    std::array<Device*, MUSCA_MPC_MAX> mpc{};
    // Backing store for the RAM and ROM kinds, indexed like mpc_info. The slot of a cryptoisland
    // row stays unused, since its downstream region belongs to the placeholder device.
    std::array<MemoryRegion, MUSCA_MPC_MAX> mpc_memory;
    std::array<Device*, MUSCA_NUMIRQ_MAX> cpu_irq_splitter{};
    Device* sec_resp_splitter = nullptr;
    // Used on Musca-A alone, where make_musca_a_devs gathers the devices in it.
    MemoryRegion container;
    Clock* sysclk = nullptr;
    Clock* s32kclk = nullptr;
};

constexpr char TYPE_MUSCA_MACHINE[] = "musca";

constexpr ObjectCast<MuscaMachineState> MUSCA_MACHINE{TYPE_MUSCA_MACHINE};
constexpr ClassCast<MuscaMachineClass> MUSCA_MACHINE_CLASS{TYPE_MUSCA_MACHINE};

const MuscaMachineClass* musca_class(const Machine* m) { return MUSCA_MACHINE_CLASS(m->klass); }

SysBusDevice* sbd(Device* dev) { return SYS_BUS_DEVICE(dev); }

/// Every interrupt reaches both CPUs.
IRQ* get_sse_irq_in(MuscaMachineState* mms, int irqno) {
    assert(irqno < MUSCA_NUMIRQ_MAX && "irqno < MUSCA_NUMIRQ_MAX");
    // The entry is null until musca_init has made the splitter, and stays null from num_irqs
    // upwards, so a maker must run after that loop and ask for a number below num_irqs.
    return zdev_get_gpio_in(mms->cpu_irq_splitter[irqno], 0);
}

// Creates a placeholder that covers the given size and returns its register region. The unnamed
// index is there to match PortMaker, so that the tables can name this function.
MemoryRegion* make_unimp_dev(MuscaMachineState* mms, int, const char* name, hwaddr size) {
    Device* dev = object_new_child<Device>(mms, name, TYPE_UNIMPLEMENTED_DEVICE);
    zdev_prop_set_string(dev, "name", name);
    zdev_prop_set_uint64(dev, "size", size);
    sysbus_realize(sbd(dev), &error_fatal);
    return sysbus_mmio_get_region(sbd(dev), 0);
}

// The index picks the mpc_info row, the backing region, the state slot and the SSE-200 status
// input alike, so the table order decides the wiring. Two regions of the controller are used:
// region 1 is the guarded view of the memory and is mapped here, and region 0 holds the registers
// and goes back to the caller for its PPC port.
MemoryRegion* make_mpc(MuscaMachineState* mms, int i, const char* name, hwaddr) {
    const MPCInfo& info = musca_class(mms)->mpc_info[i];
    MemoryRegion* downstream = &mms->mpc_memory[i];
    int priority = 0;
    switch (info.type) {
    case MPC_RAM: memory_region_init_ram_migratable(downstream, nullptr, info.name, info.size, &error_fatal); break;
    case MPC_ROM: memory_region_init_rom_migratable(downstream, nullptr, info.name, info.size, &error_fatal); break;
    case MPC_CRYPTOISLAND: {
        // The child takes the port's name, here mpc4, while its name property is the memory's,
        // cryptoisland. The controller made below is then cryptoisland-mpc.
        Device* dev = object_new_child<Device>(mms, name, TYPE_UNIMPLEMENTED_DEVICE);
        zdev_prop_set_string(dev, "name", info.name);
        zdev_prop_set_uint64(dev, "size", info.size);
        sysbus_realize(sbd(dev), &error_fatal);
        downstream = sysbus_mmio_get_region(sbd(dev), 0);
        // It shares its address with the first embedded flash, which must stay visible for firmware linked there.
        priority = -1;
        break;
    }
    default: assert(!"an MPC in front of an unknown kind of memory");
    }
    Device* mpc = object_new_child<Device>(mms, string_printf("%s-mpc", info.name), "tz-mpc");
    mms->mpc[i] = mpc;
    object_property_set_link(mpc, "downstream", downstream, &error_fatal);
    sysbus_realize(sbd(mpc), &error_fatal);
    // The memory is mapped at its own address and not behind a PPC port. With priority -1 the
    // cryptoisland window at 0x0a000000 lies under the eflash0 window, which has the same address
    // and size and priority 0.
    memory_region_attach_subregion_prio(get_system_memory_root(), info.addr, sysbus_mmio_get_region(sbd(mpc), 1),
                                        priority);
    zdev_connect_gpio_out_named(mpc, "irq", 0, zdev_get_gpio_in_named(mms->sse, "mpcexp_status", i));
    return sysbus_mmio_get_region(sbd(mpc), 0);
}

// The index is both the host serial port and the interrupt block. Each UART owns six consecutive
// inputs: 7 to 12 for UART 0 and 13 to 18 for UART 1.
MemoryRegion* make_uart(MuscaMachineState* mms, int i, const char* name, hwaddr) {
    Device* uart = object_new_child<Device>(mms, name, "pl011");
    zdev_prop_set_chr(uart, "chardev", serial_hd(i));
    sysbus_realize(sbd(uart), &error_fatal);
    // Combined, receive, transmit, receive timeout, modem status and error.
    const int base = 7 + 6 * i;
    // Output 0, the combined interrupt, goes to the last input of the block, which is 12 for UART
    // 0 and 18 for UART 1.
    sysbus_connect_irq(sbd(uart), 0, get_sse_irq_in(mms, base + 5));
    // Outputs 1 to 5 fill the block from its start, so for UART 0 they land on inputs 7 to 11.
    for (int line = 1; line < 6; line++) {
        sysbus_connect_irq(sbd(uart), line, get_sse_irq_in(mms, base + line - 1));
    }
    return sysbus_mmio_get_region(sbd(uart), 0);
}

MemoryRegion* make_rtc(MuscaMachineState* mms, int, const char* name, hwaddr) {
    Device* rtc = object_new_child<Device>(mms, name, "pl031");
    sysbus_realize(sbd(rtc), &error_fatal);
    sysbus_connect_irq(sbd(rtc), 0, get_sse_irq_in(mms, 39));
    return sysbus_mmio_get_region(sbd(rtc), 0);
}

/// Musca-A: one container of devices behind the first AHB expansion PPC.
MemoryRegion* make_musca_a_devs(MuscaMachineState* mms, int, const char*, hwaddr size) {
    // Like PortInfo, but with an offset inside the container in place of a system address.
    struct Entry {
        const char* name;
        hwaddr offset;
        PortMaker maker;
        int index;
    };
    constexpr Entry devices[] = {
        {"uart0", 0x1000, make_uart, 0},      {"uart1", 0x2000, make_uart, 1},      {"spi", 0x3000, make_unimp_dev, 0},
        {"i2c0", 0x4000, make_unimp_dev, 0},  {"i2c1", 0x5000, make_unimp_dev, 0},  {"i2s", 0x6000, make_unimp_dev, 0},
        {"pwm0", 0x7000, make_unimp_dev, 0},  {"rtc", 0x8000, make_rtc, 0},         {"qspi", 0xa000, make_unimp_dev, 0},
        {"timer", 0xb000, make_unimp_dev, 0}, {"scc", 0xc000, make_unimp_dev, 0},   {"pwm1", 0xe000, make_unimp_dev, 0},
        {"pwm2", 0xf000, make_unimp_dev, 0},  {"gpio", 0x10000, make_unimp_dev, 0}, {"mpc0", 0x12000, make_mpc, 0},
        {"mpc1", 0x13000, make_mpc, 1},
    };
    memory_region_init_container(&mms->container, mms, "musca-device-container", size);
    // Offsets count from the container's start. As a_ppcs maps it at 0x40100000, uart0 at offset
    // 0x1000 is seen at 0x40101000. The two MPC entries put just their registers here; their
    // memories go to the addresses in a_mpc_info.
    for (const Entry& e : devices) {
        memory_region_attach_subregion(&mms->container, e.offset, e.maker(mms, e.index, e.name, 0x1000));
    }
    return &mms->container;
}

// Rows are found by index: mpc0 in make_musca_a_devs guards the qspi row and mpc1 the sram row.
constexpr MPCInfo a_mpc_info[] = {
    {"qspi", 0x00200000, 8 * MiB, MPC_ROM},
    {"sram", 0x00000000, 2 * MiB, MPC_RAM},
};

// Row n belongs to the port called mpcn in b1_ppcs. Rows eflash0 and cryptoisland share an address
// range, which make_mpc resolves by priority.
constexpr MPCInfo b1_mpc_info[] = {
    {"qspi", 0x00000000, 32 * MiB, MPC_ROM},
    {"sram", 0x0a400000, 512 * KiB, MPC_RAM},
    {"eflash0", 0x0a000000, 2 * MiB, MPC_ROM},
    {"eflash1", 0x0a200000, 2 * MiB, MPC_ROM},
    {"cryptoisland", 0x0a000000, 2 * MiB, MPC_CRYPTOISLAND},
};

// The whole device container is port 0 of a single PPC, so that PPC handles all the devices in it
// as one port.
constexpr PPCInfo a_ppcs[] = {
    {"ahb_ppcexp0", {{{.name = "musca-devices", .maker = make_musca_a_devs, .addr = 0x40100000, .size = 0x100000}}}},
};

// Shorthand for a placeholder port; being constexpr, it can be used inside the constexpr table.
constexpr PortInfo unimp(const char* name, hwaddr addr, hwaddr size = 0x1000) {
    return {.name = name, .maker = make_unimp_dev, .addr = addr, .size = size};
}

// The PPC names do more than label the objects: musca_init hands them to
// armsse_connect_expansion_ppc to say which expansion PPC of the SSE-200 is being wired.
constexpr PPCInfo b1_ppcs[] = {
    {"apb_ppcexp0",
     {{
         unimp("eflash0", 0x52400000),
         unimp("eflash1", 0x52500000),
         unimp("qspi", 0x42800000, 0x100000),
         {.name = "mpc0", .maker = make_mpc, .index = 0, .addr = 0x52000000},
         {.name = "mpc1", .maker = make_mpc, .index = 1, .addr = 0x52100000},
         {.name = "mpc2", .maker = make_mpc, .index = 2, .addr = 0x52200000},
         {.name = "mpc3", .maker = make_mpc, .index = 3, .addr = 0x52300000},
         unimp("mhu0", 0x42600000, 0x100000),
         unimp("mhu1", 0x42700000, 0x100000),
         {},
         {},
         {},
         {},
         {},
         {.name = "mpc4", .maker = make_mpc, .index = 4, .addr = 0x52e00000},
     }}},
    {"apb_ppcexp1",
     {{
         unimp("pwm0", 0x40101000),
         unimp("pwm1", 0x40102000),
         unimp("pwm2", 0x40103000),
         unimp("i2s", 0x40104000),
         {.name = "uart0", .maker = make_uart, .index = 0, .addr = 0x40105000},
         {.name = "uart1", .maker = make_uart, .index = 1, .addr = 0x40106000},
         unimp("i2c0", 0x40108000),
         unimp("i2c1", 0x40109000),
         unimp("spi", 0x4010a000),
         unimp("scc", 0x5010b000),
         unimp("timer", 0x4010c000),
         {.name = "rtc", .maker = make_rtc, .addr = 0x4010d000},
         unimp("pvt", 0x4010e000),
         unimp("sdio", 0x4010f000),
     }}},
    {"ahb_ppcexp0", {{{}, unimp("gpio", 0x41000000)}}},
};

void musca_init(Machine* machine) {
    MuscaMachineState* mms = MUSCA_MACHINE(machine);
    const MuscaMachineClass* mmc = musca_class(machine);
    MemoryRegion* sysmem = get_system_memory_root();

    // The splitter loop and make_mpc index fixed arrays by these counts, so a table that has
    // outgrown them stops here.
    assert(mmc->num_irqs <= MUSCA_NUMIRQ_MAX && "mmc->num_irqs <= MUSCA_NUMIRQ_MAX");
    assert(mmc->mpc_info.size() <= MUSCA_MPC_MAX && "mmc->num_mpcs <= MUSCA_MPC_MAX");
    board_require_default_cpu(machine);

    mms->sysclk = clock_new(mms, "SYSCLK");
    clock_set_hz(mms->sysclk, 40000000);
    mms->s32kclk = clock_new(mms, "S32KCLK");
    clock_set_hz(mms->s32kclk, 32000);

    mms->sse = object_new_child<Device>(mms, "sse-200", TYPE_SSE200);
    object_property_set_link(mms->sse, "memory", sysmem, &error_abort);
    // Has to equal the number of splitters made below, because each one fetches the EXP_IRQ and
    // EXP_CPU1_IRQ inputs of its own number.
    zdev_prop_set_uint32(mms->sse, "EXP_NUMIRQ", uint32_t(mmc->num_irqs));
    zdev_prop_set_uint32(mms->sse, "init-svtor", mmc->init_svtor);
    zdev_prop_set_uint32(mms->sse, "SRAM_ADDR_WIDTH", mmc->sram_addr_width);
    zdev_connect_clock_in(mms->sse, "MAINCLK", mms->sysclk);
    zdev_connect_clock_in(mms->sse, "S32KCLK", mms->s32kclk);
    // Only CPU 0 of Musca-B1 is given these two; on Musca-A the properties keep their defaults.
    if (mmc->type == MuscaType::MuscaB1) {
        zdev_prop_set_bit(mms->sse, "CPU0_FPU", true);
        zdev_prop_set_bit(mms->sse, "CPU0_DSP", true);
    }
    sysbus_realize(sbd(mms->sse), &error_fatal);

    // Output 0 goes to the first CPU's input and output 1 to the second's. A device thus needs to
    // drive just the splitter's one input, which get_sse_irq_in returns.
    for (int i = 0; i < mmc->num_irqs; i++) {
        Device* splitter = object_new_child<Device>(mms, string_printf("musca-irq-splitter%d", i), TYPE_SPLIT_IRQ);
        mms->cpu_irq_splitter[i] = splitter;
        zdev_prop_set_uint16(splitter, "num-lines", 2);
        zdev_realize(splitter, nullptr, &error_fatal);
        zdev_connect_gpio_out(splitter, 0, zdev_get_gpio_in_named(mms->sse, "EXP_IRQ", i));
        zdev_connect_gpio_out(splitter, 1, zdev_get_gpio_in_named(mms->sse, "EXP_CPU1_IRQ", i));
    }

    // Fans the SSE-200's security response setting out to the PPCs. It has three lines on both
    // boards, though Musca-A has one PPC.
    mms->sec_resp_splitter = object_new_child<Device>(mms, "sec-resp-splitter", TYPE_SPLIT_IRQ);
    zdev_prop_set_uint16(mms->sec_resp_splitter, "num-lines", MUSCA_PPC_MAX);
    zdev_realize(mms->sec_resp_splitter, nullptr, &error_fatal);
    zdev_connect_gpio_out_named(mms->sse, "sec_resp_cfg", 0, zdev_get_gpio_in(mms->sec_resp_splitter, 0));

    for (size_t k = 0; k < mmc->ppcs.size(); k++) {
        const PPCInfo& info = mmc->ppcs[k];
        Device* ppc = object_new_child<Device>(mms, info.name, "tz-ppc");
        mms->ppc[k] = ppc;
        // The first pass creates the devices and links them as downstream ports, which must be
        // done before the PPC is realized.
        for (int j = 0; j < 16; j++) {
            const PortInfo& port = info.ports[j];
            if (port.maker) {
                MemoryRegion* mr = port.maker(mms, port.index, port.name, port.size);
                object_property_set_link(ppc, string_printf("port[%d]", j), mr, &error_fatal);
            }
        }
        sysbus_realize(sbd(ppc), &error_fatal);
        uint32_t ports = 0;
        // The second pass maps the PPC's own region for each used port, so the CPUs reach a device
        // through the PPC. It also collects the used ports in a mask: ports 0 to 8 and 14 of
        // apb_ppcexp0 on Musca-B1 give 0x41ff.
        for (int j = 0; j < 16; j++) {
            if (info.ports[j].maker) {
                sysbus_mmio_map(sbd(ppc), j, info.ports[j].addr);
                ports |= 1u << j;
            }
        }
        armsse_connect_expansion_ppc(mms->sse, ppc, info.name, ports, mms->sec_resp_splitter, int(k));
    }

    // The image is loaded through CPU 0. An empty kernel name is passed on as null, which stands
    // for no image.
    armv7m_boot_image_load(ARM_SSE(mms->sse)->armv7m[0].cpu,
                           machine->kernel_filename.empty() ? nullptr : machine->kernel_filename.c_str(), 0, 0x2000000);
}

void musca_class_init(ObjectClass* oc) {
    MachineClass* mc = MACHINE_CLASS(oc);
    // Default, minimum and maximum are equal, so no CPU count other than two fits the machine.
    mc->default_cpus = mc->min_cpus = mc->max_cpus = 2;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-m33");
    mc->init = musca_init;
}

// Sets just what differs between the boards; the CPU type, CPU count and init function come from
// the abstract parent class.
void musca_a_class_init(ObjectClass* oc) {
    MuscaMachineClass* mmc = MUSCA_MACHINE_CLASS(oc);
    mmc->desc = "ARM Musca-A board (dual Cortex-M33)";
    mmc->type = MuscaType::MuscaA;
    mmc->init_svtor = 0x10200000;
    // A width of 15 bits spans 32 KiB; the 17 bits of Musca-B1 span 128 KiB.
    mmc->sram_addr_width = 15;
    mmc->num_irqs = 64;
    mmc->mpc_info = a_mpc_info;
    mmc->ppcs = a_ppcs;
}

void musca_b1_class_init(ObjectClass* oc) {
    MuscaMachineClass* mmc = MUSCA_MACHINE_CLASS(oc);
    mmc->desc = "ARM Musca-B1 board (dual Cortex-M33)";
    mmc->type = MuscaType::MuscaB1;
    mmc->init_svtor = 0x10000000;
    mmc->sram_addr_width = 17;
    mmc->num_irqs = 96;
    mmc->mpc_info = b1_mpc_info;
    mmc->ppcs = b1_ppcs;
}

// Abstract, so it cannot be picked as a machine; it carries what both boards share and is the type
// the two casts check against.
const TypeRegistration<MuscaMachineState, MuscaMachineClass> musca_type{{
    .name = TYPE_MUSCA_MACHINE,
    .parent = TYPE_MACHINE,
    .abstract = true,
    .class_init = hook<musca_class_init>,
}};

const TypeRegistration<MuscaMachineState, MuscaMachineClass> musca_a_type{
    {.name = "musca-a-machine", .parent = TYPE_MUSCA_MACHINE, .class_init = hook<musca_a_class_init>}};
const TypeRegistration<MuscaMachineState, MuscaMachineClass> musca_b1_type{
    {.name = "musca-b1-machine", .parent = TYPE_MUSCA_MACHINE, .class_init = hook<musca_b1_class_init>}};

}  // namespace
}  // namespace zova
