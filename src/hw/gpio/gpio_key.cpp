// "gpio-key": a key that any event on its input presses for 100 ms of guest time.

#include "base/async/timer.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

constexpr const char* TYPE_GPIOKEY = "gpio-key";
constexpr int64_t GPIO_KEY_LATENCY_MS = 100;

struct GPIOKEYState : SysBusDevice {
    Timer timer;
    IRQ* irq = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<GPIOKEYState> GPIOKEY{TYPE_GPIOKEY};

void gpio_key_release(GPIOKEYState* s) {
    zova_set_irq(s->irq, 0);
    timer_cancel(&s->timer);
}

/// The level does not matter: any event is a press, and a new one lengthens it.
void gpio_key_set_irq(GPIOKEYState* s, int, int) {
    zova_set_irq(s->irq, 1);
    timer_arm(&s->timer, zova_clock_now_ns(ZovaClockType::Virtual) / SCALE_MS + GPIO_KEY_LATENCY_MS);
}

void gpio_key_realize(GPIOKEYState* s, Error**) {
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_in(s, hook<gpio_key_set_irq>, 1);
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_MS, [s] { gpio_key_release(s); });
}

void gpio_key_reset(GPIOKEYState* s) { timer_cancel(&s->timer); }

constexpr VMStateField gpio_key_fields[] = {VMSTATE(GPIOKEYState, timer)};
constexpr VMStateDescription gpio_key_vmstate{
    .name = TYPE_GPIOKEY,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = gpio_key_fields,
};

void gpio_key_class_init(DeviceClass* dc) {
    dc->realize = hook<gpio_key_realize>;
    dc->vmsd = &gpio_key_vmstate;
    dc->reset = hook<gpio_key_reset>;
}

const TypeRegistration<GPIOKEYState> gpio_key_type{{
    .name = TYPE_GPIOKEY,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<gpio_key_class_init>,
}};

}  // namespace
}  // namespace zova
