// The Nordic nRF51 microcontroller: a Cortex-M0 in an ARMv7-M container, SRAM, the non-volatile memory with its
// flash and information blocks, the random number generator, a UART, a GPIO port and three timers. Its CPU has
// a memory container of its own, in which the SoC's devices lie over the board's memory.

#include "boards/microbit/nrf51_soc.h"

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "hw/arm/armv7m.h"
#include "hw/misc/unimp.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds the SoC as one device in two stages. Instance init creates the CPU container, the
// peripherals and the clock input, so that a board can set properties on them. Realize then checks
// what the board supplied, realizes each child, attaches it to the CPU's memory container and
// wires its interrupt to the NVIC. The board has to set the "memory" link before realizing.
// Afterwards it can fetch the container and the CPU through the two functions at the end, to map
// devices of its own and to load firmware.
constexpr hwaddr NRF51_FLASH_BASE = 0x00000000;
constexpr hwaddr NRF51_FICR_BASE = 0x10000000;
constexpr hwaddr NRF51_UICR_BASE = 0x10001000;
constexpr hwaddr NRF51_SRAM_BASE = 0x20000000;
constexpr hwaddr NRF51_IOMEM_BASE = 0x40000000;
constexpr hwaddr NRF51_IOMEM_SIZE = 0x20000000;
constexpr hwaddr NRF51_UART_BASE = 0x40002000;
constexpr hwaddr NRF51_TIMER_BASE = 0x40008000;
constexpr hwaddr NRF51_TIMER_SIZE = 0x1000;
constexpr hwaddr NRF51_RNG_BASE = 0x4000d000;
constexpr hwaddr NRF51_NVMC_BASE = 0x4001e000;
constexpr hwaddr NRF51_GPIO_BASE = 0x50000000;
constexpr hwaddr NRF51_PRIVATE_BASE = 0xf0000000;
constexpr hwaddr NRF51_PRIVATE_SIZE = 0x10000000;
constexpr hwaddr NRF51_PERIPHERAL_SIZE = 0x1000;
constexpr int NRF51_NUM_TIMERS = 3;
constexpr uint64_t HCLK_FRQ = 16000000;

// The NVIC line of a peripheral is in its address.
constexpr int base_to_irq(hwaddr base) { return int((base >> 12) & 0x1f); }

// The children held as pointers are created in nrf51_soc_init; the CPU container and the memory
// regions are embedded and live exactly as long as the SoC.
struct Nrf51Soc : SysBusDevice {
    ARMv7MState cpu;
    Device* uart = nullptr;
    Device* rng = nullptr;
    Device* nvm = nullptr;
    Device* gpio = nullptr;
    Device* timer[NRF51_NUM_TIMERS] = {};
    MemoryRegion sram;
    MemoryRegion clock;
    uint32_t sram_size = 16384;
    uint32_t flash_size = 262144;
    // Set through the "memory" property. It stays null until the board sets it, and realize
    // refuses a null.
    MemoryRegion* board_memory = nullptr;
    MemoryRegion container;
    Clock* sysclk = nullptr;
};

constexpr ObjectCast<Nrf51Soc> NRF51_SOC{"nrf51-soc"};

// Any offset reads as 1, so firmware that polls a register here until it is nonzero leaves its
// loop on the first read.
uint64_t clock_read(Nrf51Soc*, hwaddr addr, unsigned size) {
    log_unimp("clock_read: 0x%lx [%u]\n", uint64_t(addr), size);
    return 1;
}

// The data is logged and dropped; later reads still return 1.
void clock_write(Nrf51Soc*, hwaddr addr, uint64_t data, unsigned size) {
    log_unimp("clock_write: 0x%lx <- 0x%lx [%u]\n", uint64_t(addr), data, size);
}

constexpr MemoryRegionOps clock_ops{
    .read = hook<clock_read>,
    .write = hook<clock_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void nrf51_soc_init(Nrf51Soc* s) {
    memory_region_init_container(&s->container, s, "nrf51-container", UINT64_MAX);
    object_initialize_child(s, "armv6m", &s->cpu, TYPE_ARMV7M);
    zdev_prop_set_string(&s->cpu, "cpu-type", ARM_CPU_TYPE_NAME("cortex-m0"));
    // 32 lines match the five-bit mask in base_to_irq, whose results run from 0 to 31.
    zdev_prop_set_uint32(&s->cpu, "num-irq", 32);
    s->uart = object_new_child<Device>(s, "uart", "nrf51_soc.uart");
    // The alias has to exist from init on, because the board sets "serial0" before it realizes the
    // SoC.
    object_property_add_alias(s, "serial0", s->uart, "chardev");
    s->rng = object_new_child<Device>(s, "rng", "nrf51_soc.rng");
    s->nvm = object_new_child<Device>(s, "nvm", "nrf51_soc.nvm");
    s->gpio = object_new_child<Device>(s, "gpio", "nrf51_soc.gpio");
    for (Device*& timer : s->timer) {
        timer = object_new_child<Device>(s, "timer[*]", "nrf51_soc.timer");
    }
    s->sysclk = zdev_init_clock_in(s, "sysclk");
}

// Stops at the first child that fails and hands its error to the caller through errp.
void nrf51_soc_realize(Nrf51Soc* s, Error** errp) {
    if (!s->board_memory) {
        error_set_msg(errp, "memory property was not set");
        return;
    }
    // The SoC makes its own clock; the board wires none.
    if (clock_has_source(s->sysclk)) {
        error_set_msg(errp, "sysclk clock must not be wired up by the board code");
        return;
    }
    clock_set_hz(s->sysclk, HCLK_FRQ);
    zdev_connect_clock_in(&s->cpu, "cpuclk", s->sysclk);
    // The CPU is linked to the container itself, so regions attached after this point, here or by
    // the board, appear in its view too.
    object_property_set_link(&s->cpu, "memory", &s->container, &error_abort);
    if (!sysbus_realize(&s->cpu, errp)) {
        return;
    }
    // Priority -1 puts the board's memory under the devices that map attaches at 0: where both
    // cover an address, the SoC's device answers.
    memory_region_attach_subregion_prio(&s->container, 0, s->board_memory, -1);

    if (!memory_region_init_ram_migratable(&s->sram, s, "nrf51.sram", s->sram_size, errp)) {
        return;
    }
    memory_region_attach_subregion(&s->container, NRF51_SRAM_BASE, &s->sram);

    const auto map = [&](Device* dev, int n, hwaddr base) {
        memory_region_attach_subregion_prio(&s->container, base, sysbus_mmio_get_region(SYS_BUS_DEVICE(dev), n), 0);
    };
    const auto nvic = [&](hwaddr base) { return zdev_get_gpio_in(&s->cpu, base_to_irq(base)); };

    if (!sysbus_realize(SYS_BUS_DEVICE(s->uart), errp)) {
        return;
    }
    map(s->uart, 0, NRF51_UART_BASE);
    sysbus_connect_irq(SYS_BUS_DEVICE(s->uart), 0, nvic(NRF51_UART_BASE));

    if (!sysbus_realize(SYS_BUS_DEVICE(s->rng), errp)) {
        return;
    }
    map(s->rng, 0, NRF51_RNG_BASE);
    sysbus_connect_irq(SYS_BUS_DEVICE(s->rng), 0, nvic(NRF51_RNG_BASE));

    // The size must be set before the device is realized.
    zdev_prop_set_uint32(s->nvm, "flash-size", s->flash_size);
    if (!sysbus_realize(SYS_BUS_DEVICE(s->nvm), errp)) {
        return;
    }
    // The region numbers follow the order in which the nvm device exposes them: control registers,
    // FICR, UICR, flash.
    map(s->nvm, 0, NRF51_NVMC_BASE);
    map(s->nvm, 1, NRF51_FICR_BASE);
    map(s->nvm, 2, NRF51_UICR_BASE);
    map(s->nvm, 3, NRF51_FLASH_BASE);

    if (!sysbus_realize(SYS_BUS_DEVICE(s->gpio), errp)) {
        return;
    }
    map(s->gpio, 0, NRF51_GPIO_BASE);
    // The port's lines become lines of the SoC, so a board can wire pins without reaching for the
    // child.
    zdev_pass_gpios(s->gpio, s);

    for (int i = 0; i < NRF51_NUM_TIMERS; i++) {
        zdev_prop_set_uint8(s->timer[i], "id", uint8_t(i));
        if (!sysbus_realize(SYS_BUS_DEVICE(s->timer[i]), errp)) {
            return;
        }
        const hwaddr base = NRF51_TIMER_BASE + hwaddr(i) * NRF51_TIMER_SIZE;
        sysbus_mmio_map(SYS_BUS_DEVICE(s->timer[i]), 0, base);
        sysbus_connect_irq(SYS_BUS_DEVICE(s->timer[i]), 0, nvic(base));
    }

    // The clock control block: accepted and logged.
    memory_region_init_with_ops(&s->clock, nullptr, &clock_ops, nullptr, "nrf51_soc.clock", NRF51_PERIPHERAL_SIZE);
    memory_region_attach_subregion_prio(&s->container, NRF51_IOMEM_BASE, &s->clock, -1);

    // Covers 0x40000000 to 0x5fffffff, the range that also holds the modelled peripherals, to
    // catch accesses to the rest.
    create_unimplemented_device("nrf51_soc.io", NRF51_IOMEM_BASE, NRF51_IOMEM_SIZE);
    create_unimplemented_device("nrf51_soc.private", NRF51_PRIVATE_BASE, NRF51_PRIVATE_SIZE);
}

constexpr Property nrf51_soc_properties[] = {
    PROPERTY_LINK(Nrf51Soc, board_memory, "memory", TYPE_MEMORY_REGION),
    PROPERTY(Nrf51Soc, sram_size, "sram-size", uint32_t(16384)),
    PROPERTY(Nrf51Soc, flash_size, "flash-size", uint32_t(262144)),
};

void nrf51_soc_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<nrf51_soc_realize>;
    device_class_set_props(dc, nrf51_soc_properties);
}

const TypeRegistration<Nrf51Soc> nrf51_soc_type{{
    .name = "nrf51-soc",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<nrf51_soc_init>,
    .class_init = hook<nrf51_soc_class_init>,
}};

}  // namespace

// Points into the SoC object, which keeps ownership.
MemoryRegion* nrf51_soc_container(Device* soc) { return &NRF51_SOC(soc)->container; }
ARMCPU* nrf51_soc_cpu(Device* soc) { return NRF51_SOC(soc)->cpu.cpu; }

}  // namespace zova
