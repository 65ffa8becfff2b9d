// The STM32F100, STM32F205 and STM32F405 microcontrollers: a Cortex-M core in an ARMv7-M container, flash
// seen at 0x08000000 and again at 0, SRAM, and the USARTs, SPI controllers, timers, ADCs and system
// configuration blocks of each chip. The other peripherals are placeholders that log their accesses.

#include <span>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/units.h"
#include "base/zom/property.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "hw/arm/armv7m.h"
#include "hw/misc/unimp.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/irq_gates.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds three related microcontrollers from constant tables, so that one instance init and one
// realize serve them all. Each concrete type's class init stores a pointer to its chip's
// Stm32SocInfo; instance init reads it to decide how many children to create, and realize walks
// the same tables to map and wire them. The child vectors and the table spans therefore run in
// parallel, index by index. Realize works in a fixed order: clocks, memories, the ARMv7-M
// container, then the peripherals, since their interrupts end at inputs of that container. The
// first failure stops it and is reported through errp.
struct Stm32Block {
    hwaddr base;
    int irq;  // -1: none
};

// A named address range with no model behind it; realize passes each one to
// create_unimplemented_device.
struct Stm32Placeholder {
    const char* name;
    hwaddr base;
    hwaddr size;
};

// What distinguishes the three chips.
struct Stm32SocInfo {
    // Doubles as the registered type name of the chip, so it must equal the SoC name that the
    // board asks for.
    const char* type;
    const char* prefix;  // of the memory region names
    uint64_t flash_size;
    uint64_t sram_size;
    // Number of interrupt inputs given to the ARMv7-M container. The lines in the tables below
    // must stay under it: the highest for the F405 is 82, with 96 inputs.
    uint32_t num_irq;
    // When this is null no syscfg child is created. A chip with exti set needs one, because
    // realize connects the outputs of syscfg to the EXTI.
    const char* syscfg;  // null: none
    int syscfg_irq;
    // Besides creating the EXTI, this decides whether the ADC gate becomes a child of the SoC.
    bool exti;
    std::span<const Stm32Block> usarts;
    std::span<const Stm32Block> spis;
    std::span<const Stm32Block> timers;
    std::span<const Stm32Block> adcs;  // their interrupts go through one OR gate to NVIC line 18
    std::span<const Stm32Placeholder> placeholders;
};

constexpr hwaddr FLASH_BASE = 0x08000000;
constexpr hwaddr SRAM_BASE = 0x20000000;
// NVIC line driven by the OR gate. It is separate from the irq values in the ADC tables, which
// number the inputs of that gate.
constexpr int ADC_IRQ = 18;

// USART order matters: entry i is connected to serial port i, so the block at 0x40013800 gets the
// first one.
constexpr Stm32Block f100_usarts[] = {{0x40013800, 37}, {0x40004400, 38}, {0x40004800, 39}};
constexpr Stm32Block f100_spis[] = {{0x40013000, 35}, {0x40003800, 36}};
constexpr Stm32Placeholder f100_placeholders[] = {
    {"timer[2]", 0x40000000, 0x400},  {"timer[3]", 0x40000400, 0x400},  {"timer[4]", 0x40000800, 0x400},
    {"timer[6]", 0x40001000, 0x400},  {"timer[7]", 0x40001400, 0x400},  {"RTC", 0x40002800, 0x400},
    {"WWDG", 0x40002c00, 0x400},      {"IWDG", 0x40003000, 0x400},      {"I2C1", 0x40005400, 0x400},
    {"I2C2", 0x40005800, 0x400},      {"BKP", 0x40006c00, 0x400},       {"PWR", 0x40007000, 0x400},
    {"DAC", 0x40007400, 0x400},       {"CEC", 0x40007800, 0x400},       {"AFIO", 0x40010000, 0x400},
    {"EXTI", 0x40010400, 0x400},      {"GPIOA", 0x40010800, 0x400},     {"GPIOB", 0x40010c00, 0x400},
    {"GPIOC", 0x40011000, 0x400},     {"GPIOD", 0x40011400, 0x400},     {"GPIOE", 0x40011800, 0x400},
    {"ADC1", 0x40012400, 0x400},      {"timer[1]", 0x40012c00, 0x400},  {"timer[15]", 0x40014000, 0x400},
    {"timer[16]", 0x40014400, 0x400}, {"timer[17]", 0x40014800, 0x400}, {"DMA", 0x40020000, 0x400},
    {"RCC", 0x40021000, 0x400},       {"Flash Int", 0x40022000, 0x400}, {"CRC", 0x40023000, 0x400},
};

// Also in serial port order. The F405 table below starts with the same six entries and adds a
// seventh, at 0x40007800.
constexpr Stm32Block f2_usarts[] = {{0x40011000, 37}, {0x40004400, 38}, {0x40004800, 39},
                                    {0x40004c00, 52}, {0x40005000, 53}, {0x40011400, 71}};
constexpr Stm32Block f4_usarts[] = {{0x40011000, 37}, {0x40004400, 38}, {0x40004800, 39}, {0x40004c00, 52},
                                    {0x40005000, 53}, {0x40011400, 71}, {0x40007800, 82}};
// Used for both the F205 and the F405.
constexpr Stm32Block f2_timers[] = {{0x40000000, 28}, {0x40000400, 29}, {0x40000800, 30}, {0x40000c00, 50}};
// Here the second number is an input of the OR gate, counted from 0, and not an NVIC line. It must
// be less than the number of entries, which realize uses as the gate's "num-lines".
constexpr Stm32Block f2_adcs[] = {{0x40012000, 0}, {0x40012100, 1}, {0x40012200, 2}};
constexpr Stm32Block f4_adcs[] = {{0x40012000, 0}, {0x40012100, 1}, {0x40012200, 2},
                                  {0x40012300, 3}, {0x40012400, 4}, {0x40012500, 5}};
constexpr Stm32Block f2_spis[] = {{0x40013000, 35}, {0x40003800, 36}, {0x40003c00, 51}};
constexpr Stm32Block f4_spis[] = {{0x40013000, 35}, {0x40003800, 36}, {0x40003c00, 51},
                                  {0x40013400, 0},  {0x40015000, 0},  {0x40015400, 0}};
constexpr Stm32Placeholder f4_placeholders[] = {
    {"timer[7]", 0x40001400, 0x400},     {"timer[12]", 0x40001800, 0x400},    {"timer[6]", 0x40001000, 0x400},
    {"timer[13]", 0x40001c00, 0x400},    {"timer[14]", 0x40002000, 0x400},    {"RTC and BKP", 0x40002800, 0x400},
    {"WWDG", 0x40002c00, 0x400},         {"IWDG", 0x40003000, 0x400},         {"I2S2ext", 0x40003000, 0x400},
    {"I2S3ext", 0x40004000, 0x400},      {"I2C1", 0x40005400, 0x400},         {"I2C2", 0x40005800, 0x400},
    {"I2C3", 0x40005c00, 0x400},         {"CAN1", 0x40006400, 0x400},         {"CAN2", 0x40006800, 0x400},
    {"PWR", 0x40007000, 0x400},          {"DAC", 0x40007400, 0x400},          {"timer[1]", 0x40010000, 0x400},
    {"timer[8]", 0x40010400, 0x400},     {"SDIO", 0x40012c00, 0x400},         {"timer[9]", 0x40014000, 0x400},
    {"timer[10]", 0x40014400, 0x400},    {"timer[11]", 0x40014800, 0x400},    {"GPIOA", 0x40020000, 0x400},
    {"GPIOB", 0x40020400, 0x400},        {"GPIOC", 0x40020800, 0x400},        {"GPIOD", 0x40020c00, 0x400},
    {"GPIOE", 0x40021000, 0x400},        {"GPIOF", 0x40021400, 0x400},        {"GPIOG", 0x40021800, 0x400},
    {"GPIOH", 0x40021c00, 0x400},        {"GPIOI", 0x40022000, 0x400},        {"CRC", 0x40023000, 0x400},
    {"RCC", 0x40023800, 0x400},          {"Flash Int", 0x40023c00, 0x400},    {"BKPSRAM", 0x40024000, 0x400},
    {"DMA1", 0x40026000, 0x400},         {"DMA2", 0x40026400, 0x400},         {"Ethernet", 0x40028000, 0x1400},
    {"USB OTG HS", 0x40040000, 0x30000}, {"USB OTG FS", 0x50000000, 0x31000}, {"DCMI", 0x50050000, 0x400},
    {"RNG", 0x50060800, 0x400},
};

// The lines of the EXTI's sixteen outputs.
constexpr int exti_irq[16] = {6, 7, 8, 9, 10, 23, 23, 23, 23, 23, 40, 40, 40, 40, 40, 40};

constexpr Stm32SocInfo stm32f100_info{"stm32f100-soc", "STM32F100", 128 * KiB, 8 * KiB, 61, nullptr,          -1,
                                      false,           f100_usarts, f100_spis, {},      {}, f100_placeholders};
// The empty last span means that no placeholders are created for this chip. A syscfg_irq of -1
// leaves the interrupt of its syscfg block unconnected.
constexpr Stm32SocInfo stm32f205_info{"stm32f205-soc",    "STM32F205", 1 * MiB, 128 * KiB, 96,
                                      "stm32f2xx-syscfg", -1,          false,   f2_usarts, f2_spis,
                                      f2_timers,          f2_adcs,     {}};
constexpr Stm32SocInfo stm32f405_info{"stm32f405-soc",    "STM32F405", 1 * MiB,        192 * KiB, 96,
                                      "stm32f4xx-syscfg", 71,          true,           f4_usarts, f4_spis,
                                      f2_timers,          f4_adcs,     f4_placeholders};

// The container and the memory regions are stored inside the object, while the peripherals are
// separate objects reached through pointers. Those pointers are filled in by instance init, except
// for adc_irqs, which realize creates.
struct STM32SocState : SysBusDevice {
    ARMv7MState armv7m;
    std::vector<Device*> usart;
    std::vector<Device*> spi;
    std::vector<Device*> timer;
    std::vector<Device*> adc;
    // Stays null for a chip whose table names no syscfg type, and realize tests it before mapping.
    Device* syscfg = nullptr;
    Device* exti = nullptr;
    Device* adc_irqs = nullptr;
    // Set through the "cpu-type" property before realize, which passes it on to the container.
    std::string cpu_type;
    MemoryRegion flash;
    MemoryRegion flash_alias;
    MemoryRegion sram;
    Clock* sysclk = nullptr;
    // Input that must be left unconnected by the board; realize drives it from sysclk.
    Clock* refclk = nullptr;
};

struct STM32SocClass : SysBusDeviceClass {
    // Null in the abstract base class and set by the class init of each concrete chip, before an
    // instance of that chip can read it.
    const Stm32SocInfo* info = nullptr;
};

constexpr ClassOf<STM32SocClass> STM32_SOC_GET_CLASS{"stm32-soc"};

// Creates the children but leaves them unrealized, so that realize can still set their properties.
// The counts come from the class tables: an F100 gets three USARTs, two SPI controllers and no
// timers or ADCs.
void stm32_soc_instance_init(STM32SocState* s) {
    const Stm32SocInfo* info = STM32_SOC_GET_CLASS(s)->info;
    object_initialize_child(s, "armv7m", &s->armv7m, TYPE_ARMV7M);
    if (info->syscfg) {
        s->syscfg = object_new_child<Device>(s, "syscfg", info->syscfg);
    }
    for (size_t i = 0; i < info->usarts.size(); i++) {
        s->usart.push_back(object_new_child<Device>(s, "usart[*]", "stm32f2xx-usart"));
    }
    for (size_t i = 0; i < info->timers.size(); i++) {
        s->timer.push_back(object_new_child<Device>(s, "timer[*]", "stm32f2xx-timer"));
    }
    for (size_t i = 0; i < info->adcs.size(); i++) {
        s->adc.push_back(object_new_child<Device>(s, "adc[*]", "stm32f2xx-adc"));
    }
    for (size_t i = 0; i < info->spis.size(); i++) {
        s->spi.push_back(object_new_child<Device>(s, "spi[*]", "stm32f2xx-spi"));
    }
    if (info->exti) {
        s->exti = object_new_child<Device>(s, "exti", "stm32f4xx-exti");
    }
    // Clock inputs are created here because the board connects "sysclk" after creating the SoC and
    // before realizing it.
    s->sysclk = zdev_init_clock_in(s, "sysclk");
    s->refclk = zdev_init_clock_in(s, "refclk");
}

/// Realizes a child and maps it, with its interrupt on `irq` unless that is null.
bool stm32_soc_map(Device* dev, hwaddr base, IRQ* irq, Error** errp) {
    // Uses memory region 0 and interrupt output 0 of the device. When the realize fails, nothing
    // is mapped and the caller returns with errp already filled in.
    SysBusDevice* busdev = SYS_BUS_DEVICE(dev);
    if (!sysbus_realize(busdev, errp)) {
        return false;
    }
    sysbus_mmio_map(busdev, 0, base);
    if (irq) {
        sysbus_connect_irq(busdev, 0, irq);
    }
    return true;
}

// The steps depend on one another: the clocks are checked and set before the container takes them,
// and the container is realized before its interrupt inputs are handed out. Each failure returns
// at once and leaves the earlier steps in place.
void stm32_soc_realize(STM32SocState* s, Error** errp) {
    const Stm32SocInfo* info = STM32_SOC_GET_CLASS(s)->info;
    MemoryRegion* system_memory = get_system_memory_root();

    // The SoC derives the reference clock from SYSCLK; the board gives SYSCLK only.
    if (clock_has_source(s->refclk)) {
        error_set_msg(errp, "refclk clock must not be wired up by the board code");
        return;
    }
    if (!clock_has_source(s->sysclk)) {
        error_set_msg(errp, "sysclk clock must be wired up by the board code");
        return;
    }
    // The SysTick's reference clock is the CPU clock divided by 8.
    clock_set_mul_div(s->refclk, 8, 1);
    // With the factor of 8 on the period, a 168 MHz sysclk gives a 21 MHz reference, and 24 MHz
    // gives 3 MHz.
    clock_set_source(s->refclk, s->sysclk);

    if (!memory_region_init_rom_migratable(&s->flash, s, string_printf("%s.flash", info->prefix), info->flash_size,
                                           errp)) {
        return;
    }
    // An alias shows the same storage at a second address, so an image loaded at 0 is also visible
    // at 0x08000000. A Cortex-M core fetches its initial stack pointer and reset vector from
    // address 0 when its vector table is there.
    memory_region_init_as_alias(&s->flash_alias, s, string_printf("%s.flash.alias", info->prefix), &s->flash, 0,
                                info->flash_size);
    memory_region_attach_subregion(system_memory, FLASH_BASE, &s->flash);
    memory_region_attach_subregion(system_memory, 0, &s->flash_alias);
    if (!memory_region_init_ram_migratable(&s->sram, nullptr, string_printf("%s.sram", info->prefix), info->sram_size,
                                           errp)) {
        return;
    }
    memory_region_attach_subregion(system_memory, SRAM_BASE, &s->sram);

    Device* armv7m = &s->armv7m;
    zdev_prop_set_uint32(armv7m, "num-irq", info->num_irq);
    zdev_prop_set_string(armv7m, "cpu-type", s->cpu_type);
    zdev_prop_set_bit(armv7m, "enable-bitband", true);
    zdev_connect_clock_in(armv7m, "cpuclk", s->sysclk);
    zdev_connect_clock_in(armv7m, "refclk", s->refclk);
    // Gives the core the system memory root, where flash, its alias and SRAM were attached above.
    // A failure here is a programming error, hence error_abort and not errp.
    object_property_set_link(armv7m, "memory", system_memory, &error_abort);
    if (!sysbus_realize(&s->armv7m, errp)) {
        return;
    }
    // Looks up an interrupt input of the container by NVIC line number. It is used only after the
    // container has been realized.
    const auto nvic = [armv7m](int line) { return zdev_get_gpio_in(armv7m, line); };

    if (s->syscfg &&
        !stm32_soc_map(s->syscfg, 0x40013800, info->syscfg_irq >= 0 ? nvic(info->syscfg_irq) : nullptr, errp)) {
        return;
    }
    for (size_t i = 0; i < s->usart.size(); i++) {
        // The character device is a property and has to be set before stm32_soc_map realizes the
        // USART.
        zdev_prop_set_chr(s->usart[i], "chardev", serial_hd(int(i)));
        if (!stm32_soc_map(s->usart[i], info->usarts[i].base, nvic(info->usarts[i].irq), errp)) {
            return;
        }
    }
    for (size_t i = 0; i < s->timer.size(); i++) {
        // A constant that does not follow sysclk: the timers get the same value on each chip that
        // has them.
        zdev_prop_set_uint64(s->timer[i], "clock-frequency", 1000000000);
        if (!stm32_soc_map(s->timer[i], info->timers[i].base, nvic(info->timers[i].irq), errp)) {
            return;
        }
    }
    if (!s->adc.empty()) {
        // The F405 makes its gate a child; the F205's is an object of its own.
        s->adc_irqs = zdev_new(TYPE_OR_IRQ);
        if (info->exti) {
            object_property_add_child(s, "adc-orirq", s->adc_irqs);
            object_unref(s->adc_irqs);
        }
        // Sized before the gate is realized, so that there is one input per ADC: three for the
        // F205, six for the F405.
        object_property_set_int(s->adc_irqs, "num-lines", int64_t(s->adc.size()), &error_abort);
        if (!zdev_realize(s->adc_irqs, nullptr, errp)) {
            return;
        }
        // One NVIC line serves all ADCs of the chip: the gate's single output goes there, and the
        // loop below connects each converter to its own gate input.
        zdev_connect_gpio_out(s->adc_irqs, 0, nvic(ADC_IRQ));
        for (size_t i = 0; i < s->adc.size(); i++) {
            if (!stm32_soc_map(s->adc[i], info->adcs[i].base, zdev_get_gpio_in(s->adc_irqs, info->adcs[i].irq), errp)) {
                return;
            }
        }
    }
    for (size_t i = 0; i < s->spi.size(); i++) {
        if (!stm32_soc_map(s->spi[i], info->spis[i].base, nvic(info->spis[i].irq), errp)) {
            return;
        }
    }
    if (s->exti) {
        // No interrupt is passed because the EXTI has sixteen outputs, and the loop below connects
        // them one by one.
        if (!stm32_soc_map(s->exti, 0x40013c00, nullptr, errp)) {
            return;
        }
        for (int i = 0; i < 16; i++) {
            sysbus_connect_irq(SYS_BUS_DEVICE(s->exti), i, nvic(exti_irq[i]));
        }
        for (int i = 0; i < 16; i++) {
            // Completes the path of a pin event: syscfg output i feeds EXTI input i, whose output
            // i goes to the NVIC.
            zdev_connect_gpio_out(s->syscfg, i, zdev_get_gpio_in(s->exti, i));
        }
    }
    for (const Stm32Placeholder& p : info->placeholders) {
        create_unimplemented_device(p.name, p.base, p.size);
    }
}

constexpr Property stm32_soc_properties[] = {
    PROPERTY(STM32SocState, cpu_type, "cpu-type"),
};

void stm32_soc_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<stm32_soc_realize>;
    device_class_set_props(dc, stm32_soc_properties);
    // No vmstate: the children have their own.
}

template <const Stm32SocInfo* Info>
void stm32_soc_model_class_init(STM32SocClass* sc, void*) {
    // The table is a template argument, so each chip gets its own function and needs no class
    // data.
    sc->info = Info;
}

const TypeRegistration<STM32SocState, STM32SocClass> stm32_soc_type{{
    .name = "stm32-soc",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stm32_soc_instance_init>,
    .abstract = true,
    .class_init = hook<stm32_soc_class_init>,
}};

const TypeRegistration<STM32SocState, STM32SocClass> stm32f100_soc_type{{
    .name = stm32f100_info.type,
    .parent = "stm32-soc",
    .class_init = hook<stm32_soc_model_class_init<&stm32f100_info>>,
}};
const TypeRegistration<STM32SocState, STM32SocClass> stm32f205_soc_type{{
    .name = stm32f205_info.type,
    .parent = "stm32-soc",
    .class_init = hook<stm32_soc_model_class_init<&stm32f205_info>>,
}};
const TypeRegistration<STM32SocState, STM32SocClass> stm32f405_soc_type{{
    .name = stm32f405_info.type,
    .parent = "stm32-soc",
    .class_init = hook<stm32_soc_model_class_init<&stm32f405_info>>,
}};

}  // namespace
}  // namespace zova
