// The wiring of a CPU's generic timers to its private interrupts.

#include "boards/arm/arch_timer_irqs.h"

#include <cassert>

#include "machine/device/gpio.h"

namespace zova {

void board_connect_arch_timers(Device* cpu, Device* gic, int ppibase, int count) {
    assert(count >= 0 && count <= int(GT_COUNT));
    for (int timer = 0; timer < count; timer++) {
        zdev_connect_gpio_out(cpu, timer, zdev_get_gpio_in(gic, ppibase + ARCH_TIMER_IRQS[timer]));
    }
}

}  // namespace zova
