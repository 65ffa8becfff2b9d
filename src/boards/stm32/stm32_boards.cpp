// The boards around the STM32 microcontrollers: the STM32VLDISCOVERY with the STM32F100, and the Netduino 2 and
// Netduino Plus 2 with the STM32F205 and STM32F405. Each gives its chip a fixed system clock.

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "hw/arm/armv7m.h"
#include "machine/board/machine.h"
#include "machine/device/clock.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Describes three boards by one small record each and builds them with a shared routine. The
// registered machine types set a class init, which stores a per-board init function; that function
// passes its record to stm32_board_init. There the clock is created first, then the SoC is
// configured and realized, and last the guest image is loaded into the CPU found inside it. A
// board that differs only in chip, clock or image limit needs a record, two small functions and a
// registration.
struct Stm32Board {
    const char* soc;
    uint64_t sysclk_hz;
    int image_size;
};

void stm32_board_init(Machine* machine, const Stm32Board& board) {
    Clock* sysclk = clock_new(machine, "SYSCLK");
    clock_set_hz(sysclk, board.sysclk_hz);

    Device* dev = zdev_new(board.soc);
    object_property_add_child(machine, "soc", dev);
    // Drops the reference from zdev_new. The pointer is still used below, so the "soc" child entry
    // is what keeps the device alive.
    object_unref(dev);
    zdev_prop_set_string(dev, "cpu-type", machine->cpu_type);
    // Has to precede the realize: the SoC reports an error when its sysclk input has no source,
    // and error_fatal would end the program.
    zdev_connect_clock_in(dev, "sysclk", sysclk);
    sysbus_realize(SYS_BUS_DEVICE(dev), &error_fatal);

    // The name must match the child created in stm32_soc_instance_init, and the static_cast does
    // no type check.
    auto* armv7m = static_cast<ARMv7MState*>(object_resolve_path_component(dev, "armv7m"));
    armv7m_boot_image_load(armv7m->cpu, machine->kernel_filename.empty() ? nullptr : machine->kernel_filename.c_str(),
                           0, board.image_size);
}

// The image limits equal the flash sizes of the chips: 0x20000 is 128 KiB, 0x100000 is 1 MiB.
constexpr Stm32Board stm32vldiscovery{"stm32f100-soc", 24000000, 0x20000};
constexpr Stm32Board netduino2{"stm32f205-soc", 120000000, 0x100000};
constexpr Stm32Board netduinoplus2{"stm32f405-soc", 168000000, 0x100000};

void stm32vldiscovery_init(Machine* machine) { stm32_board_init(machine, stm32vldiscovery); }
void netduino2_init(Machine* machine) { stm32_board_init(machine, netduino2); }
void netduinoplus2_init(Machine* machine) { stm32_board_init(machine, netduinoplus2); }

void stm32vldiscovery_class_init(MachineClass* mc) {
    mc->desc = "ST STM32VLDISCOVERY (Cortex-M3)";
    mc->init = stm32vldiscovery_init;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-m3");
}

void netduino2_class_init(MachineClass* mc) {
    mc->desc = "Netduino 2 Machine (Cortex-M3)";
    mc->init = netduino2_init;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-m3");
    // The F205 has an empty placeholder list, so accesses to blocks it does not model reach no
    // device.
    mc->ignore_memory_transaction_failures = true;
}

void netduinoplus2_class_init(MachineClass* mc) {
    mc->desc = "Netduino Plus 2 Machine (Cortex-M4)";
    mc->init = netduinoplus2_init;
    mc->default_cpu_type = ARM_CPU_TYPE_NAME("cortex-m4");
}

const TypeRegistration<Machine, MachineClass> stm32vldiscovery_type{
    {.name = "stm32vldiscovery-machine", .parent = TYPE_MACHINE, .class_init = hook<stm32vldiscovery_class_init>}};
const TypeRegistration<Machine, MachineClass> netduino2_type{
    {.name = "netduino2-machine", .parent = TYPE_MACHINE, .class_init = hook<netduino2_class_init>}};
const TypeRegistration<Machine, MachineClass> netduinoplus2_type{
    {.name = "netduinoplus2-machine", .parent = TYPE_MACHINE, .class_init = hook<netduinoplus2_class_init>}};

}  // namespace
}  // namespace zova
