// The Stellaris LM3S811 and LM3S6965 evaluation boards: a Cortex-M3 microcontroller whose on-chip devices follow
// the capability registers of its system control block, and the boards' OLED displays, SD card slot and
// navigation buttons.

#include <array>
#include <cstdlib>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/units.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/arm/armv7m.h"
#include "hw/i2c/i2c.h"
#include "hw/input/stellaris_gamepad.h"
#include "hw/misc/unimp.h"
#include "hw/sd/sd.h"
#include "hw/ssi/ssi.h"
#include "machine/board/machine.h"
#include "machine/device/bus.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/irq_gates.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Both boards share stellaris_board_init, which gets a row of stellaris_boards and creates the
// devices whose bits are set in that row. The system controller comes first because its clock
// drives the CPU, timers and watchdog; the CPU's interrupt controller comes next because the
// devices connect to it. GPIO outputs are collected in a table while the devices they drive are
// made, and connected near the end. The kernel image is loaded last.
constexpr uint32_t BP_OLED_I2C = 0x01;
constexpr uint32_t BP_OLED_SSI = 0x02;
constexpr uint32_t BP_GAMEPAD = 0x04;

// Must exceed the highest line used below, 42 for Ethernet.
constexpr int NUM_IRQ_LINES = 64;
constexpr int NUM_GPIO = 7;

// The did and dc words go unchanged to the system controller, where the guest reads them; dc0,
// dc1, dc2 and dc4 also steer what is built here, so the two agree. The peripherals field holds
// the BP_ flags for parts outside the chip.
struct StellarisBoardInfo {
    const char* name;
    uint32_t did0;
    uint32_t did1;
    uint32_t dc0;
    uint32_t dc1;
    uint32_t dc2;
    uint32_t dc3;
    uint32_t dc4;
    uint32_t peripherals;
};

// The init functions pick their row by position, so the order matters.
constexpr StellarisBoardInfo stellaris_boards[] = {
    {"LM3S811EVB", 0, 0x0032000e, 0x001f001f, 0x001132bf, 0x01071013, 0x3f0f01ff, 0x0000001f, BP_OLED_I2C},
    {"LM3S6965EVB", 0x10010002, 0x1073402e, 0x00ff007f, 0x001133ff, 0x030f5317, 0x0f0f87ff, 0x5000007f,
     BP_OLED_SSI | BP_GAMEPAD},
};

// Indexed by port, like gpio_irq: port i is bit i of dc4. The addresses jump after the fourth
// port, so they are listed rather than computed.
constexpr hwaddr gpio_addr[NUM_GPIO] = {0x40004000, 0x40005000, 0x40006000, 0x40007000,
                                        0x40024000, 0x40025000, 0x40026000};
constexpr int gpio_irq[NUM_GPIO] = {0, 1, 2, 3, 4, 30, 31};
constexpr int timer_irq[4] = {19, 21, 23, 35};
constexpr int uart_irq[4] = {5, 6, 33, 34};

/// The board keeps what it makes outside devices.
struct StellarisBoardState : Machine {
    // The gamepad goes first because it was built on these lines; they are freed once nothing
    // drives them.
    ~StellarisBoardState() {
        gamepad.reset();
        for (IRQ* line : gamepad_lines) {
            zova_free_irq(line);
        }
    }

    StellarisGamepadPtr gamepad;
    std::vector<IRQ*> gamepad_lines;  ///< The buttons' inverted lines.
};

// Allocated on the heap, as the memory map refers to the regions after stellaris_board_init has
// returned.
struct StellarisRegions {
    MemoryRegion flash;
    MemoryRegion sram;
};

void stellaris_board_init(StellarisBoardState* machine, const StellarisBoardInfo* board) {
    MemoryRegion* sysmem = get_system_memory_root();
    // The low half of dc0 is the flash size in 2 KiB units, less one: 0x001f gives 32 * 2 KiB = 64
    // KiB on the first board, 0x007f gives 256 KiB on the second.
    const int flash_size = int(((board->dc0 & 0xffff) + 1) << 11);
    // The high half counts 256-byte units, less one; shifting by 18 instead of 16 turns it into
    // KiB. 0x001f becomes 7, so 8 KiB, and 0x00ff becomes 63, so 64 KiB.
    const int sram_size = int(((board->dc0 >> 18) + 1) * 1024);
    auto* regions = new StellarisRegions;

    // Flash programming is not implemented: the guest sees ROM.
    memory_region_init_rom_migratable(&regions->flash, nullptr, "stellaris.flash", uint64_t(flash_size), &error_fatal);
    memory_region_attach_subregion(sysmem, 0, &regions->flash);
    memory_region_init_ram_migratable(&regions->sram, nullptr, "stellaris.sram", uint64_t(sram_size), &error_fatal);
    memory_region_attach_subregion(sysmem, 0x20000000, &regions->sram);

    // The user registers hold the MAC address of the Ethernet controller.
    const auto& mac = nic_descriptions()[0].macaddr.a;
    Device* ssys_dev = zdev_new("stellaris-sys");
    object_property_add_child(machine, "sys", ssys_dev);
    // Three bytes per register, the first in the lowest bits: 52:54:00:12:34:56 gives user0 =
    // 0x005452 and user1 = 0x563412.
    zdev_prop_set_uint32(ssys_dev, "user0", mac[0] | mac[1] << 8 | mac[2] << 16);
    zdev_prop_set_uint32(ssys_dev, "user1", mac[3] | mac[4] << 8 | mac[5] << 16);
    zdev_prop_set_uint32(ssys_dev, "did0", board->did0);
    zdev_prop_set_uint32(ssys_dev, "did1", board->did1);
    zdev_prop_set_uint32(ssys_dev, "dc0", board->dc0);
    zdev_prop_set_uint32(ssys_dev, "dc1", board->dc1);
    zdev_prop_set_uint32(ssys_dev, "dc2", board->dc2);
    zdev_prop_set_uint32(ssys_dev, "dc3", board->dc3);
    zdev_prop_set_uint32(ssys_dev, "dc4", board->dc4);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(ssys_dev), &error_fatal);
    // The controller has to be realized before its users, since the CPU, timers and watchdog take
    // this clock.
    Clock* sysclk = zdev_get_clock_out(ssys_dev, "SYSCLK");

    Device* nvic = zdev_new(TYPE_ARMV7M);
    object_property_add_child(machine, "v7m", nvic);
    zdev_prop_set_uint32(nvic, "num-irq", NUM_IRQ_LINES);
    zdev_prop_set_string(nvic, "cpu-type", machine->cpu_type);
    // Gives each bit of the bit-band regions a word of its own, as Cortex-M3 software expects.
    zdev_prop_set_bit(nvic, "enable-bitband", true);
    zdev_connect_clock_in(nvic, "cpuclk", sysclk);
    object_property_set_link(nvic, "memory", sysmem, &error_abort);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(nvic), &error_fatal);

    // The system control block is mapped only now: the NVIC's line 28 must exist first.
    sysbus_mmio_map(SYS_BUS_DEVICE(ssys_dev), 0, 0x400fe000);
    sysbus_connect_irq(SYS_BUS_DEVICE(ssys_dev), 0, zdev_get_gpio_in(nvic, 28));

    // Created ahead of the timers, whose trigger outputs connect to it. Both boards have bit 16 of
    // dc1 set.
    IRQ* adc = nullptr;
    if (board->dc1 & (1u << 16)) {
        SysBusDevice* adc_dev = sysbus_create_varargs("stellaris-adc", 0x40038000,
                                                      {zdev_get_gpio_in(nvic, 14), zdev_get_gpio_in(nvic, 15),
                                                       zdev_get_gpio_in(nvic, 16), zdev_get_gpio_in(nvic, 17)});
        adc = zdev_get_gpio_in(adc_dev, 0);
    }
    for (int i = 0; i < 4; i++) {
        // Bits 16 to 19 of dc2 stand for timers 0 to 3. The first board's 0x0107 in the upper half
        // gives three timers, the second's 0x030f all four.
        if (board->dc2 & (0x10000u << i)) {
            SysBusDevice* sbd = sysbus_new("stellaris-gptm");
            zdev_connect_clock_in(sbd, "clk", sysclk);
            sysbus_realize_and_unref(sbd, &error_fatal);
            sysbus_mmio_map(sbd, 0, 0x40030000 + hwaddr(i) * 0x1000);
            sysbus_connect_irq(sbd, 0, zdev_get_gpio_in(nvic, timer_irq[i]));
            // The timers trigger the ADC's sampling.
            zdev_connect_gpio_out(sbd, 0, adc);
        }
    }

    if (board->dc1 & (1u << 3)) {
        SysBusDevice* sbd = sysbus_new("luminary-watchdog");
        zdev_connect_clock_in(sbd, "WDOGCLK", sysclk);
        sysbus_realize_and_unref(sbd, &error_fatal);
        sysbus_mmio_map(sbd, 0, 0x40000000);
        sysbus_connect_irq(sbd, 0, zdev_get_gpio_in(nvic, 18));
    }

    Device* gpio_dev[NUM_GPIO] = {};
    // Input lines of the ports' pins, by port and pin; entries of absent ports stay null.
    std::array<std::array<IRQ*, 8>, NUM_GPIO> gpio_in{};
    // What each output pin drives. The devices below fill it in, and the loop near the end makes
    // the connections.
    std::array<std::array<IRQ*, 8>, NUM_GPIO> gpio_out{};
    for (int i = 0; i < NUM_GPIO; i++) {
        // dc4 ends in 0x1f on the first board, so ports 0 to 4 exist, and in 0x7f on the second,
        // so all seven do.
        if (board->dc4 & (1u << i)) {
            gpio_dev[i] = sysbus_create_simple("pl061_luminary", gpio_addr[i], zdev_get_gpio_in(nvic, gpio_irq[i]));
            for (int j = 0; j < 8; j++) {
                gpio_in[size_t(i)][size_t(j)] = zdev_get_gpio_in(gpio_dev[i], j);
            }
        }
    }

    if (board->dc2 & (1u << 12)) {
        SysBusDevice* i2c_dev = sysbus_create_simple("stellaris-i2c", 0x40020000, zdev_get_gpio_in(nvic, 8));
        auto* i2c = static_cast<I2CBus*>(zdev_get_child_bus(i2c_dev, "i2c"));
        // Both chips have this I2C controller, but only the first board has a display on it.
        if (board->peripherals & BP_OLED_I2C) {
            i2c_slave_create_simple(i2c, "ssd0303", 0x3d);
        }
    }

    for (int i = 0; i < 4; i++) {
        // Bits 0 to 3 of dc2: 0x3 gives the first board UARTs 0 and 1, 0x7 gives the second 0 to
        // 2. UART i uses serial port i of the host.
        if (board->dc2 & (1u << i)) {
            SysBusDevice* sbd = sysbus_new("pl011_luminary");
            zdev_prop_set_chr(sbd, "chardev", serial_hd(i));
            sysbus_realize_and_unref(sbd, &error_fatal);
            sysbus_mmio_map(sbd, 0, 0x4000c000 + hwaddr(i) * 0x1000);
            sysbus_connect_irq(sbd, 0, zdev_get_gpio_in(nvic, uart_irq[i]));
        }
    }

    if (board->dc2 & (1u << 4)) {
        SysBusDevice* ssi = sysbus_create_simple("pl022", 0x40008000, zdev_get_gpio_in(nvic, 7));
        // The second board's display shares the bus with the SD card slot.
        if (board->peripherals & BP_OLED_SSI) {
            auto* bus = static_cast<SSIBus*>(zdev_get_child_bus(ssi, "ssi"));
            Device* sddev = ssi_create_peripheral(bus, "ssi-sd");
            // The card, with or without a medium.
            DriveInfo* dinfo = drive_get(IF_SD, 0, 0);
            Device* carddev = zdev_new(TYPE_SD_CARD);
            zdev_prop_set_drive_err(carddev, "drive", dinfo ? blk_by_legacy_dinfo(dinfo) : nullptr, &error_fatal);
            // The card sits behind an SPI adapter, so it has to speak the SPI form of the
            // protocol.
            zdev_prop_set_bit(carddev, "spi", true);
            zdev_realize_and_unref(carddev, zdev_get_child_bus(sddev, "sd-bus"), &error_fatal);

            Device* ssddev = ssi_create_peripheral(bus, "ssd0323");
            // The chip selects of both SPI devices come from GPIO D pin 0.
            Device* gpio_d_splitter = zdev_new(TYPE_SPLIT_IRQ);
            object_property_add_child(machine, "splitter", gpio_d_splitter);
            // One GPIO pin has a single output connection, so the splitter passes its level on to
            // both devices.
            zdev_prop_set_uint16(gpio_d_splitter, "num-lines", 2);
            zdev_realize_and_unref(gpio_d_splitter, nullptr, &error_fatal);
            zdev_connect_gpio_out(gpio_d_splitter, 0, zdev_get_gpio_in_named(sddev, SSI_GPIO_CS, 0));
            zdev_connect_gpio_out(gpio_d_splitter, 1, zdev_get_gpio_in_named(ssddev, SSI_GPIO_CS, 0));
            // Port D is index 3; the pin itself is connected in the loop near the end.
            gpio_out[3][0] = zdev_get_gpio_in(gpio_d_splitter, 0);
            // Pin 7 of port C drives the display's own input 0.
            gpio_out[2][7] = zdev_get_gpio_in(ssddev, 0);
            // Make sure the select pin is high.
            zova_irq_raise(gpio_out[3][0]);
        }
    }

    // Set in the second board's dc4, 0x5000007f, and clear in the first's, so only the second has
    // Ethernet. It uses the same network description whose address went into the user registers.
    if (board->dc4 & (1u << 28)) {
        NICDescription* nd = &nic_descriptions()[0];
        zova_check_nic_model(nd, "stellaris");
        Device* enet = zdev_new("stellaris_enet");
        zdev_set_nic_properties(enet, nd);
        sysbus_realize_and_unref(SYS_BUS_DEVICE(enet), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(enet), 0, 0x40048000);
        sysbus_connect_irq(SYS_BUS_DEVICE(enet), 0, zdev_get_gpio_in(nvic, 42));
    }

    if (board->peripherals & BP_GAMEPAD) {
        // Up, down, left and right arrows (extended keys), and left control. The buttons pull their pins low.
        IRQ* const pins[] = {gpio_in[4][0], gpio_in[4][1], gpio_in[4][2], gpio_in[4][3], gpio_in[5][1]};
        // The pins belong to ports 4 and 5, which the board with the gamepad has. The inverters
        // are kept in the machine because its destructor frees them.
        for (IRQ* pin : pins) {
            machine->gamepad_lines.push_back(zova_irq_invert(pin));
        }
        // Matched with the pins by position, so both lists must keep the same order.
        constexpr int keycodes[5] = {0xc8, 0xd0, 0xcb, 0xcd, 0x1d};
        machine->gamepad = stellaris_gamepad_create(machine->gamepad_lines, keycodes);
    }

    // Done late because the ports are made before the devices they drive. Pins without an entry
    // stay unconnected.
    for (int i = 0; i < NUM_GPIO; i++) {
        if (!gpio_dev[i]) {
            continue;
        }
        for (int j = 0; j < 8; j++) {
            if (gpio_out[size_t(i)][size_t(j)]) {
                zdev_connect_gpio_out(gpio_dev[i], j, gpio_out[size_t(i)][size_t(j)]);
            }
        }
    }

    // What the chip has and the model does not.
    create_unimplemented_device("i2c-0", 0x40002000, 0x1000);
    create_unimplemented_device("i2c-2", 0x40021000, 0x1000);
    create_unimplemented_device("PWM", 0x40028000, 0x1000);
    create_unimplemented_device("QEI-0", 0x4002c000, 0x1000);
    create_unimplemented_device("QEI-1", 0x4002d000, 0x1000);
    create_unimplemented_device("analogue-comparator", 0x4003c000, 0x1000);
    create_unimplemented_device("hibernation", 0x400fc000, 0x1000);
    create_unimplemented_device("flash-control", 0x400fd000, 0x1000);

    // The image is loaded from address 0 and bounded by the flash size. Without a kernel file the
    // name passed is null.
    armv7m_boot_image_load(static_cast<ARMv7MState*>(nvic)->cpu,
                           machine->kernel_filename.empty() ? nullptr : machine->kernel_filename.c_str(), 0,
                           flash_size);
}

// The cast holds because this machine type is registered with StellarisBoardState as its instance
// type.
void lm3s811evb_init(Machine* machine) {
    stellaris_board_init(static_cast<StellarisBoardState*>(machine), &stellaris_boards[0]);
}
void lm3s6965evb_init(Machine* machine) {
    stellaris_board_init(static_cast<StellarisBoardState*>(machine), &stellaris_boards[1]);
}

void lm3s811evb_class_init(MachineClass* mc) {
    mc->desc = "Stellaris LM3S811EVB (Cortex-M3)";
    mc->init = lm3s811evb_init;
    // Lets accesses to addresses with no device pass without a fault.
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-m3");
}

void lm3s6965evb_class_init(MachineClass* mc) {
    mc->desc = "Stellaris LM3S6965EVB (Cortex-M3)";
    mc->init = lm3s6965evb_init;
    mc->ignore_memory_transaction_failures = true;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-m3");
}

// Two machine types over the same state struct; they differ in their class hooks, which select the
// board row.
const TypeRegistration<StellarisBoardState, MachineClass> lm3s811evb_type{
    {.name = "lm3s811evb-machine", .parent = TYPE_MACHINE, .class_init = hook<lm3s811evb_class_init>}};
const TypeRegistration<StellarisBoardState, MachineClass> lm3s6965evb_type{
    {.name = "lm3s6965evb-machine", .parent = TYPE_MACHINE, .class_init = hook<lm3s6965evb_class_init>}};

}  // namespace
}  // namespace zova
