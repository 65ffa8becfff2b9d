// "gpio-pwr": a high level on its "reset" input resets the machine, on its "shutdown" input switches it off.

#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

void gpio_pwr_reset(Device*, int, int level) {
    if (level) {
        zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
}

void gpio_pwr_shutdown(Device*, int, int level) {
    if (level) {
        zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    }
}

void gpio_pwr_init(SysBusDevice* s) {
    zdev_init_gpio_in_named(s, gpio_pwr_reset, "reset", 1);
    zdev_init_gpio_in_named(s, gpio_pwr_shutdown, "shutdown", 1);
}

const TypeRegistration<SysBusDevice> gpio_pwr_type{{
    .name = "gpio-pwr",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<gpio_pwr_init>,
}};

}  // namespace
}  // namespace zova
