// The DIGIC camera SoC: its CPU, timers and UART, created with it and placed when it is realized.

#include "boards/digic/digic.h"

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Assembles the SoC in two steps: digic_init creates the CPU, timers and UART as children, and
// digic_realize configures and realizes them in that order and maps the devices at fixed system
// addresses. A failure ends realize at once with errp set, so later devices stay unmapped.
constexpr hwaddr DIGIC4_TIMER_BASE = 0xc0210000;
constexpr hwaddr DIGIC4_TIMER_STRIDE = 0x100;
constexpr hwaddr DIGIC_UART_BASE = 0xc0800000;

void digic_init(DigicState* s) {
    Object* cpu = object_new(ARM_CPU_TYPE_NAME("arm946"));
    object_property_add_child(s, "cpu", cpu);
    object_unref(cpu);
    s->cpu = ARM_CPU(cpu);

    for (int i = 0; i < DIGIC4_NB_TIMERS; i++) {
        Device* timer = zdev_new("digic-timer");
        object_property_add_child(s, string_printf("timer[%d]", i), timer);
        // The SoC's child property keeps the timer alive, so s->timer holds a plain pointer.
        object_unref(timer);
        s->timer[i] = timer;
    }

    s->uart = zdev_new("digic-uart");
    object_property_add_child(s, "uart", s->uart);
    object_unref(s->uart);
}

void digic_realize(DigicState* s, Error** errp) {
    // Must precede the CPU's realize. It moves the reset vector to 0xffff0000, where the A1100
    // board has its flash.
    if (!object_property_set_bool(s->cpu, "reset-hivecs", true, errp)) {
        return;
    }
    if (!zdev_realize(s->cpu, nullptr, errp)) {
        return;
    }

    for (int i = 0; i < DIGIC4_NB_TIMERS; i++) {
        auto* timer = SYS_BUS_DEVICE(s->timer[i]);
        if (!sysbus_realize(timer, errp)) {
            return;
        }
        // Timer 1, for example, lands at 0xc0210000 + 0x100 = 0xc0210100.
        sysbus_mmio_map(timer, 0, DIGIC4_TIMER_BASE + DIGIC4_TIMER_STRIDE * hwaddr(i));
    }

    // The serial port is attached before the UART is realized, as properties must be.
    zdev_prop_set_chr(s->uart, "chardev", serial_hd(0));
    auto* uart = SYS_BUS_DEVICE(s->uart);
    if (!sysbus_realize(uart, errp)) {
        return;
    }
    sysbus_mmio_map(uart, 0, DIGIC_UART_BASE);
}

void digic_class_init(DeviceClass* dc) {
    dc->realize = hook<digic_realize>;
    // The CPU and the first serial port are fixed by the chip.
    dc->user_creatable = false;
}

const TypeRegistration<DigicState> digic_type{{
    .name = TYPE_DIGIC,
    .parent = TYPE_DEVICE,
    .instance_init = hook<digic_init>,
    .class_init = hook<digic_class_init>,
}};

}  // namespace
}  // namespace zova
