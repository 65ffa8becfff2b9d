// The MPS2 and MPS3 FPGA boards with TrustZone images built around an SSE subsystem: AN505 (IoTKit, one
// Cortex-M33), AN521 (SSE-200, two Cortex-M33), AN524 (SSE-200 on MPS3) and AN547 (SSE-300, one Cortex-M55). Outside
// the subsystem the board puts its peripherals behind peripheral protection controllers driven by the subsystem's
// expansion security lines and its RAMs behind memory protection controllers. Three tables per board, its values, its
// RAMs and its PPCs, say all that differs.

#include <array>
#include <cstdlib>
#include <span>

#include "arm/cpu/cpu.h"
#include "arm/cpu/idau.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "boards/arm/board_ram.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/arm/armsse.h"
#include "hw/misc/unimp.h"
#include "hw/net/lan9118.h"
#include "machine/board/machine.h"
#include "machine/device/bus.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/irq_gates.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds four TrustZone boards from tables. A model's class init points MPS2TZMachineClass at its
// RAM and PPC tables, and mps2tz_common_init walks them: it realizes the subsystem, sets up the
// interrupt splitters and gates, calls the maker function of each PPC port, and then maps the RAMs
// that no maker has mapped. The makers share the machine state: they take interrupt inputs from
// the subsystem or the splitters, and leave the MPCs and the SCC there for later steps. The
// machine also acts as the IDAU, and on the AN524 it swaps two memories at reset or on a line from
// the SCC.
enum class FPGAType { AN505, AN521, AN524, AN547 };

// Sizes cpu_irq_splitter; init asserts that a model stays within it. The AN547 uses all 96.
constexpr int MPS2TZ_NUMIRQ_MAX = 96;
// Valid mrindex values run from 0 to 4, and the AN547 table uses slot 4.
constexpr int MPS2TZ_RAM_MAX = 5;
// Also the offset of the first MSC line among the outputs of sec_resp_splitter, so changing it
// moves those lines too.
constexpr int MPS2TZ_PPCS = 5;
constexpr int MPS2TZ_MPCS = 3;
// Sizes the overrun gate for the largest model. AN505 and AN521 have five UARTs, and the gate's
// last two inputs stay idle there.
constexpr int MPS2TZ_UARTS = 6;

// Bits of RAMInfo::flags, tested with a mask.
constexpr int IS_ALIAS = 1;
constexpr int IS_ROM = 2;

// One RAM of a board. An entry with an MPC is mapped by make_mpc, an alias or an entry without one
// by the last loop of mps2tz_common_init. For an alias, mpc names the controller whose view it
// repeats, and its size comes from that view and not from this entry.
struct RAMInfo {
    const char* name = nullptr;
    uint32_t base = 0;
    uint32_t size = 0;
    int mpc = -1;      ///< The MPC in front of it, or none.
    int mrindex = -1;  ///< Its slot among the board's RAMs, or the machine RAM.
    int flags = 0;
};

struct MPS2TZMachineState;

/// What a port of a PPC holds, made by one of the makers below.
using PortMaker = MemoryRegion* (*)(MPS2TZMachineState* mms, int index, const char* name, hwaddr size,
                                    std::span<const int> irqs, bool i2c_internal);

// One port of a PPC. A port without a maker is empty, which is how `{}` in a table leaves a gap in
// the numbering.
struct PPCPortInfo {
    const char* name = nullptr;
    PortMaker maker = nullptr;
    int index = 0;  ///< Which instance of its kind.
    hwaddr addr = 0;
    // Read by make_unimp_dev; the other makers get their extent from the device itself.
    hwaddr size = 0x1000;
    // Board interrupt numbers, counted from 32. Unused places stay 0, which get_sse_irq_in would
    // reject by its assertion.
    std::array<int, 3> irqs{};
    bool i2c_internal = false;
};

// The position in the array is the port number of the PPC, so moving an entry changes which
// security bits govern the device. The name is also what armsse_connect_expansion_ppc is given to
// find the matching lines of the subsystem.
struct PPCInfo {
    const char* name;
    std::array<PPCPortInfo, 16> ports;
};

// What differs between the boards. The spans point at the constexpr tables below, so the class
// owns none of them.
struct MPS2TZMachineClass : MachineClass {
    FPGAType fpga_type = FPGAType::AN505;
    uint32_t scc_id = 0;
    uint32_t sysclk_frq = 0;
    uint32_t apb_periph_frq = 0;
    std::span<const uint32_t> oscclk;
    uint32_t fpgaio_num_leds = 0;
    bool fpgaio_has_switches = false;
    bool fpgaio_has_dbgctrl = false;
    // The number of board interrupts: with 92, the valid numbers are 32 to 123.
    int numirq = 0;
    // In the board's numbering, from 32 up, like the numbers in the port tables.
    int uart_overflow_irq = 0;
    uint32_t init_svtor = 0;
    uint32_t sram_addr_width = 0;
    std::span<const RAMInfo> raminfo;
    std::span<const PPCInfo> ppcs;
    const char* armsse_type = nullptr;
    // 0 means that the size is looked up in the RAM table, by the boot address.
    uint32_t boot_ram_size = 0;
};

// Init and the makers fill this in as they go; a later step may rely on a pointer that an earlier
// one stored.
struct MPS2TZMachineState : Machine {
    Device* iotkit = nullptr;
    std::array<Device*, MPS2TZ_PPCS> ppc{};
    // Stored by make_mpc and needed afterwards by the RAM aliases and by remap_memory.
    std::array<Device*, MPS2TZ_MPCS> mpc{};
    std::array<MemoryRegion, MPS2TZ_RAM_MAX> rams;
    // Filled on boards with two CPUs; on the others the entries stay null and get_sse_irq_in does
    // not touch them.
    std::array<Device*, MPS2TZ_NUMIRQ_MAX> cpu_irq_splitter{};
    Device* sec_resp_splitter = nullptr;
    Device* uart_irq_orgate = nullptr;
    Device* scc = nullptr;
    MemoryRegion eth_usb_container;
    Clock* sysclk = nullptr;
    Clock* s32kclk = nullptr;
    IRQ* remap_irq = nullptr;
    // The mapping chosen by the "remap" property. A later change by the SCC's line moves the
    // memories but leaves this as it was, so a reset returns to the user's choice.
    bool remap = false;
};

constexpr char TYPE_MPS2TZ_MACHINE[] = "mps2tz";

constexpr ObjectCast<MPS2TZMachineState> MPS2TZ_MACHINE{TYPE_MPS2TZ_MACHINE};
constexpr ClassCast<MPS2TZMachineClass> MPS2TZ_MACHINE_CLASS{TYPE_MPS2TZ_MACHINE};

const MPS2TZMachineClass* mps2tz_class(const Machine* m) { return MPS2TZ_MACHINE_CLASS(m->klass); }

/// The subsystem's input for board interrupt `irqno` (32 and up); on two-CPU boards a splitter feeds both CPUs.
IRQ* get_sse_irq_in(MPS2TZMachineState* mms, int irqno) {
    const MPS2TZMachineClass* mmc = mps2tz_class(mms);
    // The subsystem counts its expansion inputs from 0: board interrupt 47 is input 15. The range
    // check also catches a 0 left in a port's irqs.
    assert(irqno >= 32 && irqno < (mmc->numirq + 32) && "irqno >= 32 && irqno < (mmc->numirq + 32)");
    if (mmc->max_cpus > 1) {
        return zdev_get_gpio_in(mms->cpu_irq_splitter[irqno - 32], 0);
    }
    return zdev_get_gpio_in_named(mms->iotkit, "EXP_IRQ", irqno - 32);
}

SysBusDevice* sbd(Device* dev) { return SYS_BUS_DEVICE(dev); }

/// The RAM of a table entry: the machine RAM, or a region of the board's own.
MemoryRegion* mr_for_raminfo(MPS2TZMachineState* mms, const RAMInfo& raminfo) {
    // The machine RAM is created outside this function as ordinary RAM, so an entry that uses it
    // cannot ask for ROM.
    if (raminfo.mrindex < 0) {
        assert(!(raminfo.flags & IS_ROM) && "!(raminfo->flags & IS_ROM)");
        return mms->ram;
    }
    assert(raminfo.mrindex < MPS2TZ_RAM_MAX && "raminfo->mrindex < MPS2TZ_RAM_MAX");
    // The region is initialised here, so this must run once per entry. make_mpc calls it for
    // entries behind an MPC and the last loop of init for those without, and aliases go through
    // neither.
    MemoryRegion* ram = &mms->rams[raminfo.mrindex];
    if (raminfo.flags & IS_ROM) {
        memory_region_init_rom_migratable(ram, nullptr, raminfo.name, raminfo.size, &error_fatal);
    } else {
        memory_region_init_ram_migratable(ram, nullptr, raminfo.name, raminfo.size, &error_fatal);
    }
    return ram;
}

// Each MPC must guard exactly one RAM; none or two stops at an assertion. Aliases have to be
// skipped because they carry the same number: on the AN505 both ssram-0 and ssram-0-alias name MPC
// 0.
const RAMInfo* find_raminfo_for_mpc(MPS2TZMachineState* mms, int mpc) {
    const RAMInfo* found = nullptr;
    for (const RAMInfo& r : mps2tz_class(mms)->raminfo) {
        if (r.mpc == mpc && !(r.flags & IS_ALIAS)) {
            assert(!found && "!found");
            found = &r;
        }
    }
    assert(found && "found");
    return found;
}

// Puts an MPC in front of its RAM. The controller has two regions: region 1, the checked view of
// the RAM, is mapped here at the RAM's address, while region 0, its registers, is returned to go
// behind the PPC. The RAM itself is not attached to system memory, since that would open a way
// around the check.
MemoryRegion* make_mpc(MPS2TZMachineState* mms, int i, const char* name, hwaddr, std::span<const int>, bool) {
    const RAMInfo* raminfo = find_raminfo_for_mpc(mms, i);
    MemoryRegion* ram = mr_for_raminfo(mms, *raminfo);
    Device* mpc = object_new_child<Device>(mms, name, "tz-mpc");
    mms->mpc[i] = mpc;
    object_property_set_link(mpc, "downstream", ram, &error_fatal);
    sysbus_realize(sbd(mpc), &error_fatal);
    memory_region_attach_subregion(get_system_memory_root(), raminfo->base, sysbus_mmio_get_region(sbd(mpc), 1));
    // The MPC's number is also the number of its status input on the subsystem.
    zdev_connect_gpio_out_named(mpc, "irq", 0, zdev_get_gpio_in_named(mms->iotkit, "mpcexp_status", i));
    return sysbus_mmio_get_region(sbd(mpc), 0);
}

// The table gives each UART three interrupts: receive, transmit and combined. The AN505's uart0
// has 32, 33 and 42.
MemoryRegion* make_uart(MPS2TZMachineState* mms, int i, const char* name, hwaddr, std::span<const int> irqs, bool) {
    const MPS2TZMachineClass* mmc = mps2tz_class(mms);
    Device* uart = object_new_child<Device>(mms, name, "cmsdk-apb-uart");
    zdev_prop_set_chr(uart, "chardev", serial_hd(i));
    zdev_prop_set_uint32(uart, "pclk-frq", mmc->apb_periph_frq);
    sysbus_realize(sbd(uart), &error_fatal);
    // Receive on the first of the pair, transmit on the second, as the application notes and drivers have it.
    sysbus_connect_irq(sbd(uart), 0, get_sse_irq_in(mms, irqs[1]));
    sysbus_connect_irq(sbd(uart), 1, get_sse_irq_in(mms, irqs[0]));
    // The two overrun outputs go to the shared gate, inputs 2 * i and 2 * i + 1, so the gate must
    // be realized before the PPC loop runs.
    sysbus_connect_irq(sbd(uart), 2, zdev_get_gpio_in(mms->uart_irq_orgate, i * 2));
    sysbus_connect_irq(sbd(uart), 3, zdev_get_gpio_in(mms->uart_irq_orgate, i * 2 + 1));
    sysbus_connect_irq(sbd(uart), 4, get_sse_irq_in(mms, irqs[2]));
    return sysbus_mmio_get_region(sbd(uart), 0);
}

// Stores the device in the machine state, because init connects its "remap" output once the PPCs
// are done.
MemoryRegion* make_scc(MPS2TZMachineState* mms, int, const char* name, hwaddr, std::span<const int>, bool) {
    const MPS2TZMachineClass* mmc = mps2tz_class(mms);
    Device* scc = object_new_child<Device>(mms, name, "mps2-scc");
    mms->scc = scc;
    // The register starts out agreeing with the mapping that reset puts in place.
    zdev_prop_set_uint32(scc, "scc-cfg0", mms->remap ? 1 : 0);
    zdev_prop_set_uint32(scc, "scc-cfg4", 0x2);
    zdev_prop_set_uint32(scc, "scc-aid", 0x00200008);
    zdev_prop_set_uint32(scc, "scc-id", mmc->scc_id);
    zdev_prop_set_uint32(scc, "len-oscclk", uint32_t(mmc->oscclk.size()));
    for (size_t i = 0; i < mmc->oscclk.size(); i++) {
        zdev_prop_set_uint32(scc, string_printf("oscclk[%zu]", i), mmc->oscclk[i]);
    }
    sysbus_realize(sbd(scc), &error_fatal);
    return sysbus_mmio_get_region(sbd(scc), 0);
}

MemoryRegion* make_fpgaio(MPS2TZMachineState* mms, int, const char* name, hwaddr, std::span<const int>, bool) {
    const MPS2TZMachineClass* mmc = mps2tz_class(mms);
    Device* fpgaio = object_new_child<Device>(mms, name, "mps2-fpgaio");
    zdev_prop_set_uint32(fpgaio, "num-leds", mmc->fpgaio_num_leds);
    zdev_prop_set_bit(fpgaio, "has-switches", mmc->fpgaio_has_switches);
    zdev_prop_set_bit(fpgaio, "has-dbgctrl", mmc->fpgaio_has_dbgctrl);
    sysbus_realize(sbd(fpgaio), &error_fatal);
    return sysbus_mmio_get_region(sbd(fpgaio), 0);
}

// Used instead of create_unimplemented_device because the placeholder has to sit behind a PPC
// port: its region is returned, not mapped, and the PPC's security settings apply to it as to a
// real device.
MemoryRegion* make_unimp_dev(MPS2TZMachineState* mms, int, const char* name, hwaddr size, std::span<const int>, bool) {
    Device* dev = object_new_child<Device>(mms, name, TYPE_UNIMPLEMENTED_DEVICE);
    zdev_prop_set_string(dev, "name", name);
    zdev_prop_set_uint64(dev, "size", size);
    sysbus_realize(sbd(dev), &error_fatal);
    return sysbus_mmio_get_region(sbd(dev), 0);
}

// One interrupt, in the first place of irqs.
MemoryRegion* make_spi(MPS2TZMachineState* mms, int, const char* name, hwaddr, std::span<const int> irqs, bool) {
    Device* spi = object_new_child<Device>(mms, name, "pl022");
    sysbus_realize(sbd(spi), &error_fatal);
    sysbus_connect_irq(sbd(spi), 0, get_sse_irq_in(mms, irqs[0]));
    return sysbus_mmio_get_region(sbd(spi), 0);
}

MemoryRegion* make_i2c(MPS2TZMachineState* mms, int, const char* name, hwaddr, std::span<const int>, bool internal) {
    Device* i2c = object_new_child<Device>(mms, name, "versatile_i2c");
    sysbus_realize(sbd(i2c), &error_fatal);
    // The board's own buses take no devices from the user.
    if (internal) {
        zdev_get_child_bus(i2c, "i2c")->full = true;
    }
    return sysbus_mmio_get_region(sbd(i2c), 0);
}

/// A DMA controller behind a master security controller, which gives its accesses their security state.
MemoryRegion* make_dma(MPS2TZMachineState* mms, int i, const char* name, hwaddr, std::span<const int> irqs, bool) {
    // The chain runs from the DMA through the MSC to the subsystem's memory, so the MSC is
    // realized first and its region 0 then becomes the DMA's downstream.
    Device* msc = object_new_child<Device>(mms, string_printf("%s-msc", name).c_str(), "tz-msc");
    // The DMA sees all that the CPU sees.
    object_property_set_link(msc, "downstream", sysbus_mmio_get_region(sbd(mms->iotkit), 0), &error_fatal);
    // The machine itself answers the security lookups, through mps2_tz_idau_check; this needs the
    // IDAU interface in the type registration.
    object_property_set_link(msc, "idau", mms, &error_fatal);
    sysbus_realize(sbd(msc), &error_fatal);
    // All four MSC signals are picked by the DMA's number i: the status and control lines
    // directly, the response setting at an offset.
    zdev_connect_gpio_out_named(msc, "irq", 0, zdev_get_gpio_in_named(mms->iotkit, "mscexp_status", i));
    zdev_connect_gpio_out_named(mms->iotkit, "mscexp_clear", i, zdev_get_gpio_in_named(msc, "irq_clear", 0));
    zdev_connect_gpio_out_named(mms->iotkit, "mscexp_ns", i, zdev_get_gpio_in_named(msc, "cfg_nonsec", 0));
    // The first five outputs of the splitter belong to the PPCs, so dma0 takes output 5 and dma3
    // output 8, the last of nine.
    zdev_connect_gpio_out(mms->sec_resp_splitter, MPS2TZ_PPCS + i, zdev_get_gpio_in_named(msc, "cfg_sec_resp", 0));

    Device* dma = object_new_child<Device>(mms, name, "pl081");
    object_property_set_link(dma, "downstream", sysbus_mmio_get_region(sbd(msc), 0), &error_fatal);
    sysbus_realize(sbd(dma), &error_fatal);
    for (int line = 0; line < 3; line++) {
        // The table lists the interrupts in the order of the DMA's outputs, which is not
        // ascending: dma0 has 58, 56, 57.
        sysbus_connect_irq(sbd(dma), line, get_sse_irq_in(mms, irqs[size_t(line)]));
    }
    return sysbus_mmio_get_region(sbd(dma), 0);
}

MemoryRegion* make_rtc(MPS2TZMachineState* mms, int, const char* name, hwaddr, std::span<const int>, bool) {
    Device* rtc = object_new_child<Device>(mms, name, "pl031");
    sysbus_realize(sbd(rtc), &error_fatal);
    return sysbus_mmio_get_region(sbd(rtc), 0);
}

/// The Ethernet controller, from the first NIC description.
MemoryRegion* make_eth_dev(MPS2TZMachineState* mms, int, const char*, hwaddr, std::span<const int> irqs, bool) {
    // Reached directly as a port maker and from make_eth_usb; name and size play no part.
    NICDescription* nd = &nic_descriptions()[0];
    zova_check_nic_model(nd, "lan9118");
    SysBusDevice* lan9118 = sysbus_new(TYPE_LAN9118);
    zdev_set_nic_properties(lan9118, nd);
    sysbus_realize_and_unref(lan9118, &error_fatal);
    sysbus_connect_irq(lan9118, 0, get_sse_irq_in(mms, irqs[0]));
    return sysbus_mmio_get_region(lan9118, 0);
}

/// The Ethernet controller and the USB controller's placeholder, in one container.
MemoryRegion* make_eth_usb(MPS2TZMachineState* mms, int index, const char* name, hwaddr size, std::span<const int> irqs,
                           bool internal) {
    // 2 MiB in two halves: Ethernet from 0 and USB from 0x100000. A PPC port takes one region, so
    // the container lets a single port guard both controllers.
    memory_region_init_container(&mms->eth_usb_container, mms, "mps2-tz-eth-usb-container", 0x200000);
    memory_region_attach_subregion(&mms->eth_usb_container, 0, make_eth_dev(mms, index, name, size, irqs, internal));
    Device* usb = object_new_child<Device>(mms, "usb-otg", TYPE_UNIMPLEMENTED_DEVICE);
    zdev_prop_set_string(usb, "name", "usb-otg");
    zdev_prop_set_uint64(usb, "size", 0x100000);
    sysbus_realize(sbd(usb), &error_fatal);
    memory_region_attach_subregion(&mms->eth_usb_container, 0x100000, sysbus_mmio_get_region(sbd(usb), 0));
    return &mms->eth_usb_container;
}

// AN505 and AN521.
constexpr uint32_t an505_oscclk[] = {40000000, 24580000, 25000000};

// Also used by the AN521. The first 4 MiB appear again at 0x00400000, as an alias of the view
// through MPC 0.
constexpr RAMInfo an505_raminfo[] = {
    {.name = "ssram-0", .base = 0x00000000, .size = 0x00400000, .mpc = 0, .mrindex = 0},
    {.name = "ssram-1", .base = 0x28000000, .size = 0x00200000, .mpc = 1, .mrindex = 1},
    {.name = "ssram-2", .base = 0x28200000, .size = 0x00200000, .mpc = 2, .mrindex = 2},
    {.name = "ssram-0-alias", .base = 0x00400000, .size = 0x00400000, .mpc = 0, .mrindex = 3, .flags = IS_ALIAS},
    {.name = "mps.ram", .base = 0x80000000, .size = 16 * MiB, .mpc = -1, .mrindex = -1},
};

// The interrupts are receive, transmit and combined, in that order. In the constexpr tables an
// index past uart5 fails to compile, since it would read outside names.
constexpr PPCPortInfo uart_port(int i, hwaddr addr, int irq0, int irq1, int irq2) {
    constexpr const char* names[] = {"uart0", "uart1", "uart2", "uart3", "uart4", "uart5"};
    return {.name = names[i], .maker = make_uart, .index = i, .addr = addr, .irqs = {irq0, irq1, irq2}};
}

constexpr PPCPortInfo spi_port(const char* name, hwaddr addr, int irq) {
    return {.name = name, .maker = make_spi, .addr = addr, .irqs = {irq}};
}

// `internal` marks a bus that the board keeps for itself, which make_i2c then closes to devices
// added by the user.
constexpr PPCPortInfo i2c_port(const char* name, hwaddr addr, bool internal) {
    return {.name = name, .maker = make_i2c, .addr = addr, .i2c_internal = internal};
}

constexpr PPCPortInfo unimp_port(const char* name, hwaddr addr, hwaddr size = 0x1000) {
    return {.name = name, .maker = make_unimp_dev, .addr = addr, .size = size};
}

// The PPCs are built from top to bottom, and the row number is also the PPC's output on the
// response splitter. Five rows are the most that MPS2TZ_PPCS allows. The registers of the MPCs sit
// behind a PPC like any other peripheral.
constexpr PPCInfo an505_ppcs[] = {
    {"apb_ppcexp0",
     {{
         {.name = "ssram-0-mpc", .maker = make_mpc, .index = 0, .addr = 0x58007000},
         {.name = "ssram-1-mpc", .maker = make_mpc, .index = 1, .addr = 0x58008000},
         {.name = "ssram-2-mpc", .maker = make_mpc, .index = 2, .addr = 0x58009000},
     }}},
    {"apb_ppcexp1",
     {{
         spi_port("spi0", 0x40205000, 51),
         spi_port("spi1", 0x40206000, 52),
         spi_port("spi2", 0x40209000, 53),
         spi_port("spi3", 0x4020a000, 54),
         spi_port("spi4", 0x4020b000, 55),
         uart_port(0, 0x40200000, 32, 33, 42),
         uart_port(1, 0x40201000, 34, 35, 43),
         uart_port(2, 0x40202000, 36, 37, 44),
         uart_port(3, 0x40203000, 38, 39, 45),
         uart_port(4, 0x40204000, 40, 41, 46),
         i2c_port("i2c0", 0x40207000, true),
         i2c_port("i2c1", 0x40208000, true),
         i2c_port("i2c2", 0x4020c000, false),
         i2c_port("i2c3", 0x4020d000, false),
     }}},
    {"apb_ppcexp2",
     {{
         {.name = "scc", .maker = make_scc, .addr = 0x40300000},
         unimp_port("i2s-audio", 0x40301000),
         {.name = "fpgaio", .maker = make_fpgaio, .addr = 0x40302000},
     }}},
    {"ahb_ppcexp0",
     {{
         unimp_port("gfx", 0x41000000, 0x140000),
         unimp_port("gpio0", 0x40100000),
         unimp_port("gpio1", 0x40101000),
         unimp_port("gpio2", 0x40102000),
         unimp_port("gpio3", 0x40103000),
         {.name = "eth", .maker = make_eth_dev, .addr = 0x42000000, .size = 0x100000, .irqs = {48}},
     }}},
    {"ahb_ppcexp1",
     {{
         {.name = "dma0", .maker = make_dma, .index = 0, .addr = 0x40110000, .irqs = {58, 56, 57}},
         {.name = "dma1", .maker = make_dma, .index = 1, .addr = 0x40111000, .irqs = {61, 59, 60}},
         {.name = "dma2", .maker = make_dma, .index = 2, .addr = 0x40112000, .irqs = {64, 62, 63}},
         {.name = "dma3", .maker = make_dma, .index = 3, .addr = 0x40113000, .irqs = {67, 65, 66}},
     }}},
};

// The FPGA's APB expansion ports, which the AN524 and the AN547 place alike: at `base` + 0x200000 and + 0x300000,
// with their interrupts `shift` apart.
constexpr PPCInfo mps3_apb_ppcexp1(hwaddr base, int shift) {
    // The AN547 passes 0x49000000 and 1, so its spi0 is at 0x49202000 on interrupt 53. A port's
    // offset is its number times 0x1000; the empty entry keeps i2c4 on port 8 at 0x8000.
    const hwaddr at = base + 0x200000;
    return {"apb_ppcexp1",
            {{
                i2c_port("i2c0", at + 0x0000, true),
                i2c_port("i2c1", at + 0x1000, true),
                spi_port("spi0", at + 0x2000, 52 + shift),
                spi_port("spi1", at + 0x3000, 53 + shift),
                spi_port("spi2", at + 0x4000, 54 + shift),
                i2c_port("i2c2", at + 0x5000, false),
                i2c_port("i2c3", at + 0x6000, false),
                {},
                i2c_port("i2c4", at + 0x8000, true),
            }}};
}

constexpr PPCInfo mps3_apb_ppcexp2(hwaddr base, int shift) {
    // With the AN547's arguments uart0 is at 0x49303000 on interrupts 33, 34 and 43. The combined
    // line of uart5, 126 + shift, is the highest in use and sets how large numirq has to be: 95
    // for the AN524 and 96 for the AN547. The empty entry holds port 9 free.
    const hwaddr at = base + 0x300000;
    return {"apb_ppcexp2",
            {{
                {.name = "scc", .maker = make_scc, .addr = at + 0x0000},
                unimp_port("i2s-audio", at + 0x1000),
                {.name = "fpgaio", .maker = make_fpgaio, .addr = at + 0x2000},
                uart_port(0, at + 0x3000, 32 + shift, 33 + shift, 42 + shift),
                uart_port(1, at + 0x4000, 34 + shift, 35 + shift, 43 + shift),
                uart_port(2, at + 0x5000, 36 + shift, 37 + shift, 44 + shift),
                uart_port(3, at + 0x6000, 38 + shift, 39 + shift, 45 + shift),
                uart_port(4, at + 0x7000, 40 + shift, 41 + shift, 46 + shift),
                uart_port(5, at + 0x8000, 124 + shift, 125 + shift, 126 + shift),
                {},
                unimp_port("clcd", at + 0xa000),
                {.name = "rtc", .maker = make_rtc, .addr = at + 0xb000},
            }}};
}

// AN524.
constexpr uint32_t an524_oscclk[] = {24000000, 32000000, 50000000, 50000000, 24576000, 23750000};

// remap_memory has the addresses of the first two entries written out, so a change here has to be
// made there too. The 2 GiB of DDR are the machine RAM, and so become the board's default RAM
// size.
constexpr RAMInfo an524_raminfo[] = {
    {.name = "bram", .base = 0x00000000, .size = 512 * KiB, .mpc = 0, .mrindex = 0},
    {.name = "QSPI", .base = 0x28000000, .size = 8 * MiB, .mpc = 1, .mrindex = 1, .flags = IS_ROM},
    {.name = "DDR", .base = 0x60000000, .size = 0x80000000, .mpc = 2, .mrindex = -1},
};

constexpr PPCInfo an524_ppcs[] = {
    {"apb_ppcexp0",
     {{
         {.name = "bram-mpc", .maker = make_mpc, .index = 0, .addr = 0x58007000},
         {.name = "qspi-mpc", .maker = make_mpc, .index = 1, .addr = 0x58008000},
         {.name = "ddr-mpc", .maker = make_mpc, .index = 2, .addr = 0x58009000},
     }}},
    mps3_apb_ppcexp1(0x41000000, 0),
    mps3_apb_ppcexp2(0x41000000, 0),
    {"ahb_ppcexp0",
     {{
         unimp_port("gpio0", 0x41100000),
         unimp_port("gpio1", 0x41101000),
         unimp_port("gpio2", 0x41102000),
         unimp_port("gpio3", 0x41103000),
         {.name = "eth-usb", .maker = make_eth_usb, .addr = 0x41400000, .size = 0x200000, .irqs = {48}},
     }}},
};

// AN547.
constexpr RAMInfo an547_raminfo[] = {
    {.name = "sram", .base = 0x01000000, .size = 2 * MiB, .mpc = 0, .mrindex = 1},
    {.name = "sram 2", .base = 0x21000000, .size = 4 * MiB, .mpc = -1, .mrindex = 3},
    {.name = "QSPI", .base = 0x28000000, .size = 8 * MiB, .mpc = 1, .mrindex = 4, .flags = IS_ROM},
    {.name = "DDR", .base = 0x60000000, .size = 0x80000000, .mpc = 2, .mrindex = -1},
};

// The four empty entries put eth-usb on port 8, where the AN524 has it on port 4.
constexpr PPCInfo an547_ppcs[] = {
    {"apb_ppcexp0",
     {{
         {.name = "ssram-mpc", .maker = make_mpc, .index = 0, .addr = 0x57000000},
         {.name = "qspi-mpc", .maker = make_mpc, .index = 1, .addr = 0x57001000},
         {.name = "ddr-mpc", .maker = make_mpc, .index = 2, .addr = 0x57002000},
     }}},
    mps3_apb_ppcexp1(0x49000000, 1),
    mps3_apb_ppcexp2(0x49000000, 1),
    {"ahb_ppcexp0",
     {{
         unimp_port("gpio0", 0x41100000),
         unimp_port("gpio1", 0x41101000),
         unimp_port("gpio2", 0x41102000),
         unimp_port("gpio3", 0x41103000),
         {},
         {},
         {},
         {},
         {.name = "eth-usb", .maker = make_eth_usb, .addr = 0x41400000, .size = 0x200000, .irqs = {49}},
     }}},
};

/// AN524: the block RAM or the QSPI flash at address 0.
void remap_memory(MPS2TZMachineState* mms, int map) {
    if (mps2tz_class(mms)->fpga_type != FPGAType::AN524) {
        return;
    }
    // Lives to the end of the function, so that both moves take effect as one. Between them the
    // two memories would otherwise lie at the same address.
    MemoryTransaction transaction;
    MemoryRegion* bram = sysbus_mmio_get_region(sbd(mms->mpc[0]), 1);
    MemoryRegion* qspi = sysbus_mmio_get_region(sbd(mms->mpc[1]), 1);
    // What moves is each MPC's checked view, so the protection stays in front of the memory at
    // either address. A nonzero map puts the QSPI at 0 and the block RAM at 0x28000000.
    memory_region_move(bram, map ? 0x28000000 : 0);
    memory_region_move(qspi, map ? 0 : 0x28000000);
}

/// The SCC's remap line.
void mps2tz_remap_irq(MPS2TZMachineState* mms, int level) {
    if (mps2tz_class(mms)->fpga_type == FPGAType::AN524) {
        remap_memory(mms, level);
    }
}

// Brings back the mapping chosen by the property, whatever the guest has switched to since.
void mps2tz_reset(Machine* machine, ShutdownCause cause) {
    MPS2TZMachineState* mms = MPS2TZ_MACHINE(machine);
    if (mps2tz_class(mms)->fpga_type == FPGAType::AN524) {
        remap_memory(mms, mms->remap);
    }
    // Comes after the remapping, because an M-profile CPU loads its stack pointer and entry point
    // from the vector table at reset and must find the right memory there.
    zova_devices_reset(cause);
}

// Limits the size of the firmware image.
uint32_t boot_ram_size(MPS2TZMachineState* mms) {
    const MPS2TZMachineClass* mmc = mps2tz_class(mms);
    if (mmc->boot_ram_size) {
        return mmc->boot_ram_size;
    }
    // The table keeps the addresses from before any remapping, so a boot from the QSPI is looked
    // up at 0x28000000. The AN524 gives 512 KiB by default and 8 MiB with the remap, the AN505 4
    // MiB.
    const uint32_t boot_base = mms->remap ? 0x28000000 : 0;
    for (const RAMInfo& r : mmc->raminfo) {
        if (r.base == boot_base) {
            return r.size;
        }
    }
    // Does not return, so the function needs no value after the loop.
    error_report_fatal("no RAM at the boot address");
}

// The order matters: the subsystem comes first because everything else is wired to it, then the
// splitters and the gate that the makers draw on, then the PPCs with their devices, and then the
// RAM aliases, which need the MPCs made on the way.
void mps2tz_common_init(Machine* machine) {
    MPS2TZMachineState* mms = MPS2TZ_MACHINE(machine);
    const MPS2TZMachineClass* mmc = mps2tz_class(machine);
    MemoryRegion* sysmem = get_system_memory_root();

    board_require_default_cpu(machine);
    board_require_ram_size(machine, mmc->default_ram_size);

    mms->sysclk = clock_new(mms, "SYSCLK");
    clock_set_hz(mms->sysclk, mmc->sysclk_frq);
    mms->s32kclk = clock_new(mms, "S32KCLK");
    clock_set_hz(mms->s32kclk, 32000);

    mms->iotkit = object_new_child<Device>(mms, "iotkit", mmc->armsse_type);
    object_property_set_link(mms->iotkit, "memory", sysmem, &error_abort);
    // The properties and clocks from here on must be in place before the subsystem is realized
    // below.
    zdev_prop_set_uint32(mms->iotkit, "EXP_NUMIRQ", uint32_t(mmc->numirq));
    zdev_prop_set_uint32(mms->iotkit, "init-svtor", mmc->init_svtor);
    zdev_prop_set_uint32(mms->iotkit, "SRAM_ADDR_WIDTH", mmc->sram_addr_width);
    zdev_connect_clock_in(mms->iotkit, "MAINCLK", mms->sysclk);
    zdev_connect_clock_in(mms->iotkit, "S32KCLK", mms->s32kclk);
    sysbus_realize(sbd(mms->iotkit), &error_fatal);

    // Guards the indexing of cpu_irq_splitter in the loop that follows.
    assert(mmc->numirq <= MPS2TZ_NUMIRQ_MAX && "mmc->numirq <= MPS2TZ_NUMIRQ_MAX");
    if (mmc->max_cpus > 1) {
        // Every board interrupt goes to both CPUs.
        for (int i = 0; i < mmc->numirq; i++) {
            Device* splitter =
                object_new_child<Device>(mms, string_printf("mps2-irq-splitter%d", i).c_str(), TYPE_SPLIT_IRQ);
            // get_sse_irq_in hands out the input of this splitter, so the loop must finish before
            // the first device asks for an interrupt.
            mms->cpu_irq_splitter[i] = splitter;
            zdev_prop_set_uint16(splitter, "num-lines", 2);
            zdev_realize(splitter, nullptr, &error_fatal);
            // Output 0 goes to the first CPU, output 1 to the second, both under the same input
            // number i.
            zdev_connect_gpio_out(splitter, 0, zdev_get_gpio_in_named(mms->iotkit, "EXP_IRQ", i));
            zdev_connect_gpio_out(splitter, 1, zdev_get_gpio_in_named(mms->iotkit, "EXP_CPU1_IRQ", i));
        }
    }

    // Five PPC slots and four MSC slots.
    mms->sec_resp_splitter = object_new_child<Device>(mms, "sec-resp-splitter", TYPE_SPLIT_IRQ);
    // Outputs 0 to 4 serve the PPCs and 5 to 8 the MSCs of the DMA controllers. Boards with fewer
    // of either leave outputs unconnected.
    zdev_prop_set_uint16(mms->sec_resp_splitter, "num-lines", MPS2TZ_PPCS + 4);
    zdev_realize(mms->sec_resp_splitter, nullptr, &error_fatal);
    zdev_connect_gpio_out_named(mms->iotkit, "sec_resp_cfg", 0, zdev_get_gpio_in(mms->sec_resp_splitter, 0));

    // The overruns of all the UARTs share one interrupt.
    mms->uart_irq_orgate = object_new_child<Device>(mms, "uart-irq-orgate", TYPE_OR_IRQ);
    zdev_prop_set_uint16(mms->uart_irq_orgate, "num-lines", 2 * MPS2TZ_UARTS);
    zdev_realize(mms->uart_irq_orgate, nullptr, &error_fatal);
    // On a board with two CPUs this is itself a splitter's input, so the overrun interrupt reaches
    // both.
    zdev_connect_gpio_out(mms->uart_irq_orgate, 0, get_sse_irq_in(mms, mmc->uart_overflow_irq));

    // Goes over the ports twice, because the PPC has to be given its downstream regions before it
    // is realized, and is mapped after that.
    for (size_t k = 0; k < mmc->ppcs.size(); k++) {
        const PPCInfo& info = mmc->ppcs[k];
        Device* ppc = object_new_child<Device>(mms, info.name, "tz-ppc");
        mms->ppc[k] = ppc;
        for (int j = 0; j < 16; j++) {
            const PPCPortInfo& port = info.ports[j];
            if (!port.maker) {
                continue;
            }
            // The maker creates and realizes the device, wires its interrupts and returns the
            // region that the PPC will guard.
            MemoryRegion* mr = port.maker(mms, port.index, port.name, port.size, port.irqs, port.i2c_internal);
            object_property_set_link(ppc, string_printf("port[%d]", j), mr, &error_fatal);
        }
        sysbus_realize(sbd(ppc), &error_fatal);
        uint32_t ports = 0;
        for (int j = 0; j < 16; j++) {
            if (info.ports[j].maker) {
                // The PPC's own region for port j is mapped at the device's address, so accesses
                // pass through the PPC. The device's region is not attached to system memory here.
                sysbus_mmio_map(sbd(ppc), j, info.ports[j].addr);
                // A mask of the ports in use: the AN547's ahb_ppcexp0, with ports 0 to 3 and 8,
                // gives 0x10f.
                ports |= 1u << j;
            }
        }
        // k is this PPC's output on the response splitter, which is why the MSC lines start at
        // MPS2TZ_PPCS.
        armsse_connect_expansion_ppc(mms->iotkit, ppc, info.name, ports, mms->sec_resp_splitter, int(k));
    }

    create_unimplemented_device("FPGA NS PC", 0x48007000, 0x1000);
    if (mmc->fpga_type == FPGAType::AN547) {
        create_unimplemented_device("U55 timing adapter 0", 0x48102000, 0x1000);
        create_unimplemented_device("U55 timing adapter 1", 0x48103000, 0x1000);
    }

    // Entries behind an MPC that are not aliases fall through both branches, as make_mpc has
    // mapped them already.
    for (const RAMInfo& r : mmc->raminfo) {
        if (r.flags & IS_ALIAS) {
            // The alias points at the MPC's checked view and not at the RAM, so the second address
            // obeys the same protection.
            MemoryRegion* upstream = sysbus_mmio_get_region(sbd(mms->mpc[r.mpc]), 1);
            MemoryRegion* alias = &mms->rams[r.mrindex];
            memory_region_init_as_alias(alias, mms, r.name, upstream, 0, memory_region_size(upstream));
            memory_region_attach_subregion(sysmem, r.base, alias);
        } else if (r.mpc < 0) {
            memory_region_attach_subregion(sysmem, r.base, mr_for_raminfo(mms, r));
        }
    }

    if (mmc->fpga_type == FPGAType::AN524) {
        // The callback captures the machine pointer. The SCC has been stored by make_scc in the
        // PPC loop, so this has to come after it.
        mms->remap_irq = zova_allocate_irq({[mms](int, int level) { mps2tz_remap_irq(mms, level); }}, 0);
        zdev_connect_gpio_out_named(mms->scc, "remap", 0, mms->remap_irq);
    }

    // The image is loaded through CPU 0, also where there are two.
    armv7m_boot_image_load(ARM_SSE(mms->iotkit)->armv7m[0].cpu,
                           machine->kernel_filename.empty() ? nullptr : machine->kernel_filename.c_str(), 0,
                           int(boot_ram_size(mms)));
}

/// Bit 28 chooses the security state; the private peripheral bus and its secure alias are exempt.
IDAUAttribution mps2_tz_idau_check(Object*, uint32_t address) {
    IDAUAttribution a;
    // The region is the 256 MiB block number. 0x10000000 is in region 1 with bit 28 set, so it is
    // secure; 0x28000000 is in region 2 with the bit clear, so it is non-secure.
    a.region = int(address >> 28);
    a.ns = !(address & (1u << 28));
    a.nsc = false;
    // The mask leaves out bit 28, so 0xe0000000 to 0xe00fffff and 0xf0000000 to 0xf00fffff both
    // match.
    a.exempt = (address & 0xeff00000) == 0xe0000000;
    return a;
}

std::string mps2_get_remap(MPS2TZMachineState* mms, Error**) { return mms->remap ? "QSPI" : "BRAM"; }

// Records the choice and moves nothing: init reads it for the SCC and the boot size, and reset
// applies it. A value other than the two leaves the old choice in place and sets errp. The
// comparison is case-sensitive.
void mps2_set_remap(MPS2TZMachineState* mms, const std::string& value, Error** errp) {
    if (value == "BRAM") {
        mms->remap = false;
    } else if (value == "QSPI") {
        mms->remap = true;
    } else {
        error_set_msg(errp, "Invalid remap value");
        error_append_hint(errp, "Valid values are BRAM and QSPI.\n");
    }
}

// Takes the plain ObjectClass because it needs two views of it, as a machine and as an IDAU.
void mps2tz_class_init(ObjectClass* oc) {
    MachineClass* mc = MACHINE_CLASS(oc);
    mc->init = mps2tz_common_init;
    mc->reset = mps2tz_reset;
    IDAU_INTERFACE_CLASS(oc)->check = mps2_tz_idau_check;
}

/// The default RAM is the table's entry that the machine RAM fills.
void mps2tz_set_default_ram_info(MPS2TZMachineClass* mmc) {
    for (const RAMInfo& r : mmc->raminfo) {
        if (r.mrindex < 0) {
            mmc->default_ram_size = r.size;
            mmc->default_ram_id = r.name;
            return;
        }
    }
    // The negated string literal is false, so this fires whenever it is reached.
    assert(!"a RAM table without the machine RAM");
}

void an505_class_init(ObjectClass* oc) {
    MPS2TZMachineClass* mmc = MPS2TZ_MACHINE_CLASS(oc);
    mmc->desc = "ARM MPS2 with AN505 FPGA image for Cortex-M33";
    // With all three equal, the CPU count is fixed for the user.
    mmc->default_cpus = mmc->min_cpus = mmc->max_cpus = 1;
    mmc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-m33");
    mmc->fpga_type = FPGAType::AN505;
    mmc->scc_id = 0x41045050;
    mmc->sysclk_frq = 20000000;
    mmc->apb_periph_frq = 20000000;
    mmc->oscclk = an505_oscclk;
    mmc->fpgaio_num_leds = 2;
    mmc->numirq = 92;
    mmc->uart_overflow_irq = 47;
    mmc->init_svtor = 0x10000000;
    mmc->sram_addr_width = 15;
    mmc->raminfo = an505_raminfo;
    mmc->ppcs = an505_ppcs;
    mmc->armsse_type = TYPE_IOTKIT;
    mps2tz_set_default_ram_info(mmc);
}

void an521_class_init(ObjectClass* oc) {
    // Starts from the AN505's values and replaces what differs. The RAM and PPC tables, the clocks
    // and the default RAM stay shared, so a change to the AN505 also changes this board.
    an505_class_init(oc);
    MPS2TZMachineClass* mmc = MPS2TZ_MACHINE_CLASS(oc);
    mmc->desc = "ARM MPS2 with AN521 FPGA image for dual Cortex-M33";
    // More than one CPU is also what makes init build the interrupt splitters.
    mmc->default_cpus = mmc->min_cpus = mmc->max_cpus = 2;
    mmc->fpga_type = FPGAType::AN521;
    mmc->scc_id = 0x41045210;
    mmc->armsse_type = TYPE_SSE200;
}

void an524_class_init(ObjectClass* oc) {
    MPS2TZMachineClass* mmc = MPS2TZ_MACHINE_CLASS(oc);
    mmc->desc = "ARM MPS3 with AN524 FPGA image for dual Cortex-M33";
    mmc->default_cpus = mmc->min_cpus = mmc->max_cpus = 2;
    mmc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-m33");
    mmc->fpga_type = FPGAType::AN524;
    mmc->scc_id = 0x41045240;
    mmc->sysclk_frq = 32000000;
    mmc->apb_periph_frq = 32000000;
    mmc->oscclk = an524_oscclk;
    mmc->fpgaio_num_leds = 10;
    mmc->fpgaio_has_switches = true;
    // Allows interrupts up to 126, the combined line of uart5.
    mmc->numirq = 95;
    mmc->uart_overflow_irq = 47;
    mmc->init_svtor = 0x10000000;
    mmc->sram_addr_width = 15;
    mmc->raminfo = an524_raminfo;
    mmc->ppcs = an524_ppcs;
    mmc->armsse_type = TYPE_SSE200;
    mps2tz_set_default_ram_info(mmc);
    // Registered on this class alone, matching the checks for the AN524 in remap_memory and in
    // init.
    object_class_property_add_str(oc, "remap", hook<mps2_get_remap>, hook<mps2_set_remap>);
    object_class_property_set_description(oc, "remap", "Set memory mapping. Valid values are BRAM (default) and QSPI.");
}

void an547_class_init(ObjectClass* oc) {
    MPS2TZMachineClass* mmc = MPS2TZ_MACHINE_CLASS(oc);
    mmc->desc = "ARM MPS3 with AN547 FPGA image for Cortex-M55";
    mmc->default_cpus = mmc->min_cpus = mmc->max_cpus = 1;
    mmc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-m55");
    mmc->fpga_type = FPGAType::AN547;
    mmc->scc_id = 0x41055470;
    mmc->sysclk_frq = 32000000;
    mmc->apb_periph_frq = 25000000;
    // Shares the AN524's oscillator table, so an edit there affects both boards.
    mmc->oscclk = an524_oscclk;
    mmc->fpgaio_num_leds = 10;
    mmc->fpgaio_has_switches = true;
    mmc->fpgaio_has_dbgctrl = true;
    // One more than the AN524, because the shared port tables are shifted up by one here and uart5
    // reaches 127.
    mmc->numirq = 96;
    mmc->uart_overflow_irq = 48;
    mmc->init_svtor = 0x00000000;
    mmc->sram_addr_width = 21;
    mmc->raminfo = an547_raminfo;
    mmc->ppcs = an547_ppcs;
    mmc->armsse_type = TYPE_SSE300;
    // Given outright because this board's RAM table has no entry at address 0, and the lookup in
    // boot_ram_size would end in the fatal error.
    mmc->boot_ram_size = 0x80000;
    mps2tz_set_default_ram_info(mmc);
}

// The concrete boards inherit init, reset and the IDAU check from here. The interface is what lets
// make_dma link the machine to an MSC as its "idau".
const TypeRegistration<MPS2TZMachineState, MPS2TZMachineClass> mps2tz_type{{
    .name = TYPE_MPS2TZ_MACHINE,
    .parent = TYPE_MACHINE,
    .abstract = true,
    .class_init = hook<mps2tz_class_init>,
    .interfaces = {TYPE_IDAU_INTERFACE},
}};

const TypeRegistration<MPS2TZMachineState, MPS2TZMachineClass> an505_type{
    {.name = "mps2-an505-machine", .parent = TYPE_MPS2TZ_MACHINE, .class_init = hook<an505_class_init>}};
const TypeRegistration<MPS2TZMachineState, MPS2TZMachineClass> an521_type{
    {.name = "mps2-an521-machine", .parent = TYPE_MPS2TZ_MACHINE, .class_init = hook<an521_class_init>}};
const TypeRegistration<MPS2TZMachineState, MPS2TZMachineClass> an524_type{
    {.name = "mps3-an524-machine", .parent = TYPE_MPS2TZ_MACHINE, .class_init = hook<an524_class_init>}};
const TypeRegistration<MPS2TZMachineState, MPS2TZMachineClass> an547_type{
    {.name = "mps3-an547-machine", .parent = TYPE_MPS2TZ_MACHINE, .class_init = hook<an547_class_init>}};

}  // namespace
}  // namespace zova
