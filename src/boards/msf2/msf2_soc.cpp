// The microcontroller subsystem of the SmartFusion2: a Cortex-M3 with its embedded flash (eNVM) and SRAM, two
// 16550 UARTs, the system timer, two SPI controllers, the Ethernet MAC and the system registers. The other
// blocks are placeholders that log their accesses.

#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "host/chardev/serial_ports.h"
#include "host/net/config.h"
#include "host/net/net_prop.h"
#include "hw/arm/armv7m.h"
#include "hw/char/serial.h"
#include "hw/misc/unimp.h"
#include "machine/device/bus.h"
#include "machine/device/clock.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models the SoC as a container device whose children are created at instance init and then
// configured, realized, mapped and wired to the CPU's interrupt lines in one realize function.
// Between those two stages the board sets properties and connects m3clk, from which the SysTick
// reference and the timer frequency are derived. The CPU container is realized ahead of the
// peripherals, because their interrupts are looked up on it. Failures of child devices travel back
// through errp and end realize early.
constexpr hwaddr ENVM_BASE = 0x60000000;
constexpr hwaddr SRAM_BASE = 0x20000000;
constexpr hwaddr MSF2_TIMER_BASE = 0x40004000;
constexpr hwaddr MSF2_SYSREG_BASE = 0x40038000;
constexpr hwaddr MSF2_EMAC_BASE = 0x40041000;
constexpr int MSF2_NUM_SPIS = 2;
constexpr int MSF2_NUM_UARTS = 2;

constexpr hwaddr spi_addr[MSF2_NUM_SPIS] = {0x40001000, 0x40011000};
constexpr hwaddr uart_addr[MSF2_NUM_UARTS] = {0x40000000, 0x40010000};
constexpr int spi_irq[MSF2_NUM_SPIS] = {2, 3};
constexpr int uart_irq[MSF2_NUM_UARTS] = {10, 11};
constexpr int timer_irq[2] = {14, 15};

struct Msf2Soc : SysBusDevice {
    ARMv7MState armv7m;
    Device* sysreg = nullptr;
    Device* timer = nullptr;
    Device* spi[MSF2_NUM_SPIS] = {};
    Device* emac = nullptr;
    std::string cpu_type;
    std::string part_name;
    // The defaults here are repeated in the property table below, so change both together.
    uint64_t envm_size = 512 * 1024;
    uint64_t esram_size = 80 * 1024;
    uint8_t apb0div = 2;
    uint8_t apb1div = 2;
    MemoryRegion sram;
    MemoryRegion nvm;
    MemoryRegion nvm_alias;
    Clock* m3clk = nullptr;
    Clock* refclk = nullptr;
};

// Creates the children and clock inputs early, so the board can connect m3clk before realize. Each
// "spi[*]" takes the next free index, which makes the first controller "spi[0]", the path the
// board looks up.
void m2sxxx_soc_initfn(Msf2Soc* s) {
    object_initialize_child(s, "armv7m", &s->armv7m, TYPE_ARMV7M);
    s->sysreg = object_new_child<Device>(s, "sysreg", "msf2-sysreg");
    s->timer = object_new_child<Device>(s, "timer", "mss-timer");
    for (Device*& spi : s->spi) {
        spi = object_new_child<Device>(s, "spi[*]", "mss-spi");
    }
    s->emac = object_new_child<Device>(s, "emac", "msf2-emac");
    s->m3clk = zdev_init_clock_in(s, "m3clk");
    s->refclk = zdev_init_clock_in(s, "refclk");
}

// Realizes a child and maps its first register region at base. On false, errp holds the reason and
// nothing was mapped, so callers return at once.
bool msf2_map(Device* dev, hwaddr base, Error** errp) {
    if (!sysbus_realize(SYS_BUS_DEVICE(dev), errp)) {
        return false;
    }
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);
    return true;
}

void m2sxxx_soc_realize(Msf2Soc* s, Error** errp) {
    MemoryRegion* system_memory = get_system_memory_root();

    if (!clock_has_source(s->m3clk)) {
        error_set_msg(errp, "m3clk must be wired up by the board code");
        return;
    }
    // The SysTick's reference is the M3 clock divided by 32; the SoC derives it.
    if (clock_has_source(s->refclk)) {
        error_set_msg(errp, "refclk must not be wired up by the board code");
        return;
    }
    // The timer clock is divided by apb0div before the system registers could refuse a divisor of 0.
    if (s->apb0div == 0) {
        error_set_msg(errp, "apb0div must not be 0");
        return;
    }
    // The factor applies to the clock period, so 32 over 1 slows the clock: 142 MHz becomes 4.4375
    // MHz.
    clock_set_mul_div(s->refclk, 32, 1);
    clock_set_source(s->refclk, s->m3clk);

    memory_region_init_rom_migratable(&s->nvm, s, "MSF2.eNVM", s->envm_size, &error_fatal);
    // On reset the eNVM is seen at 0 as well, where the CPU finds its vectors.
    memory_region_init_as_alias(&s->nvm_alias, s, "MSF2.eNVM", &s->nvm, 0, s->envm_size);
    memory_region_attach_subregion(system_memory, ENVM_BASE, &s->nvm);
    // The alias shares storage with the region at 0x60000000, so an image loaded at 0 shows at
    // both addresses.
    memory_region_attach_subregion(system_memory, 0, &s->nvm_alias);
    memory_region_init_ram_migratable(&s->sram, nullptr, "MSF2.eSRAM", s->esram_size, &error_fatal);
    memory_region_attach_subregion(system_memory, SRAM_BASE, &s->sram);

    Device* armv7m = &s->armv7m;
    // Interrupt inputs run from 0 to 80; the highest line wired below is 15. These settings, the
    // clocks and the memory link must precede realize.
    zdev_prop_set_uint32(armv7m, "num-irq", 81);
    zdev_prop_set_string(armv7m, "cpu-type", s->cpu_type);
    zdev_prop_set_bit(armv7m, "enable-bitband", true);
    zdev_connect_clock_in(armv7m, "cpuclk", s->m3clk);
    zdev_connect_clock_in(armv7m, "refclk", s->refclk);
    object_property_set_link(armv7m, "memory", system_memory, &error_abort);
    if (!sysbus_realize(&s->armv7m, errp)) {
        return;
    }
    const auto nvic = [armv7m](int line) { return zdev_get_gpio_in(armv7m, line); };

    // A UART exists only when there is a serial port for it.
    for (int i = 0; i < MSF2_NUM_UARTS; i++) {
        if (Chardev* chr = serial_hd(i)) {
            serial_mm_init(system_memory, uart_addr[i], 2, nvic(uart_irq[i]), 115200, chr, DEVICE_ENDIAN_NATIVE);
        }
    }

    // With m3clk at 142 MHz and a divisor of 2 the timer gets 71000000. The value is computed once
    // here, so it does not follow later changes of the clock.
    zdev_prop_set_uint32(s->timer, "clock-frequency", uint32_t(clock_get_hz(s->m3clk) / s->apb0div));
    if (!msf2_map(s->timer, MSF2_TIMER_BASE, errp)) {
        return;
    }
    sysbus_connect_irq(SYS_BUS_DEVICE(s->timer), 0, nvic(timer_irq[0]));
    sysbus_connect_irq(SYS_BUS_DEVICE(s->timer), 1, nvic(timer_irq[1]));

    // The system registers get the same apb0div that scaled the timer, so the two agree. A divisor
    // the device refuses ends realize through errp.
    zdev_prop_set_uint8(s->sysreg, "apb0divisor", s->apb0div);
    zdev_prop_set_uint8(s->sysreg, "apb1divisor", s->apb1div);
    if (!msf2_map(s->sysreg, MSF2_SYSREG_BASE, errp)) {
        return;
    }

    for (int i = 0; i < MSF2_NUM_SPIS; i++) {
        if (!msf2_map(s->spi[i], spi_addr[i], errp)) {
            return;
        }
        // Only the interrupt output is wired here; output 1, the chip select, is left to the
        // board.
        sysbus_connect_irq(SYS_BUS_DEVICE(s->spi[i]), 0, nvic(spi_irq[i]));
        // The board puts its SPI devices on the SoC's own names for the buses.
        const std::string name = "spi" + std::to_string(i);
        // Makes the controller's "spi" reachable on the SoC itself as "spi0" or "spi1".
        object_property_add_alias(s, name, s->spi[i], "spi");
    }

    NICDescription& nd = nic_descriptions()[0];
    // Just the first NIC description is considered. When it is unused the MAC is still realized
    // and mapped, without a network backend from here.
    if (nd.used) {
        zova_check_nic_model(&nd, "msf2-emac");
        zdev_set_nic_properties(s->emac, &nd);
    }
    // Gives the MAC system memory as its bus; the link has to be set before msf2_map realizes the
    // device.
    object_property_set_link(s->emac, "ahb-bus", system_memory, &error_abort);
    if (!msf2_map(s->emac, MSF2_EMAC_BASE, errp)) {
        return;
    }
    sysbus_connect_irq(SYS_BUS_DEVICE(s->emac), 0, nvic(12));

    create_unimplemented_device("i2c_0", 0x40002000, 0x1000);
    create_unimplemented_device("dma", 0x40003000, 0x1000);
    create_unimplemented_device("watchdog", 0x40005000, 0x1000);
    create_unimplemented_device("i2c_1", 0x40012000, 0x1000);
    create_unimplemented_device("gpio", 0x40013000, 0x1000);
    create_unimplemented_device("hs-dma", 0x40014000, 0x1000);
    create_unimplemented_device("can", 0x40015000, 0x1000);
    create_unimplemented_device("rtc", 0x40017000, 0x1000);
    // This block spans 0x40020000 to 0x4002ffff, ending below the system registers at 0x40038000.
    create_unimplemented_device("apb_config", 0x40020000, 0x10000);
    create_unimplemented_device("usb", 0x40043000, 0x1000);
}

constexpr Property m2sxxx_soc_properties[] = {
    PROPERTY(Msf2Soc, cpu_type, "cpu-type"),
    PROPERTY(Msf2Soc, part_name, "part-name"),
    PROPERTY(Msf2Soc, envm_size, "eNVM-size", uint64_t(512 * 1024)),
    PROPERTY(Msf2Soc, esram_size, "eSRAM-size", uint64_t(80 * 1024)),
    PROPERTY(Msf2Soc, apb0div, "apb0div", uint8_t(2)),
    PROPERTY(Msf2Soc, apb1div, "apb1div", uint8_t(2)),
};

void m2sxxx_soc_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<m2sxxx_soc_realize>;
    device_class_set_props(dc, m2sxxx_soc_properties);
}

// The name is what the board passes to zdev_new, which runs the instance init; realize waits until
// the board calls sysbus_realize.
const TypeRegistration<Msf2Soc> m2sxxx_soc_type{{
    .name = "msf2-soc",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<m2sxxx_soc_initfn>,
    .class_init = hook<m2sxxx_soc_class_init>,
}};

}  // namespace
}  // namespace zova
