// The private peripheral region of a Cortex-A9 MPCore cluster: the snoop control unit, the interrupt
// controller, the global timer and each CPU's private timer and watchdog, with the timers wired to their PPIs.

#include <string_view>

#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/intc/arm_gic.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Assembles the cluster's private region out of child devices that share one register container.
// Instance init creates the children, and realize then configures and realizes them in turn,
// places their registers in the container and connects the timer outputs to the interrupt
// controller. Outside interrupts enter through this device's own inputs and are passed to the
// controller, whose outputs are handed on as this device's outputs. The CPUs must exist before
// realize, which inspects CPU 0.
constexpr char TYPE_A9MPCORE_PRIV[] = "a9mpcore_priv";

struct A9MPPrivState : SysBusDevice {
    uint32_t num_cpu = 1;
    // Counts all interrupt IDs, including the 32 that are private to a CPU, so the default of 96
    // leaves 64 shared inputs.
    uint32_t num_irq = 96;
    MemoryRegion container;
    SysBusDevice* scu = nullptr;
    GICState gic;
    SysBusDevice* gtimer = nullptr;
    SysBusDevice* mptimer = nullptr;
    SysBusDevice* wdt = nullptr;
};

// Input n here is input n of the controller, with no offset, because the shared interrupts come
// first in the controller's input numbering and the per-CPU ones follow.
void a9mp_priv_set_irq(A9MPPrivState* s, int n, int level) { zova_set_irq(zdev_get_gpio_in(&s->gic, n), level); }

void a9mp_priv_initfn(A9MPPrivState* s) {
    memory_region_init_container(&s->container, s, "a9mp-priv-container", 0x2000);
    sysbus_init_mmio(s, &s->container);
    s->scu = object_new_child<SysBusDevice>(s, "scu", "a9-scu");
    object_initialize_child(s, "gic", &s->gic, TYPE_ARM_GIC);
    s->gtimer = object_new_child<SysBusDevice>(s, "gtimer", "arm.cortex-a9-global-timer");
    s->mptimer = object_new_child<SysBusDevice>(s, "mptimer", "arm_mptimer");
    s->wdt = object_new_child<SysBusDevice>(s, "wdt", "arm_mptimer");
}

void a9mp_priv_realize(A9MPPrivState* s, Error** errp) {
    CPU* cpu0 = zova_get_cpu(0);
    // The string_view makes this a comparison of contents, not of pointers, and it takes the full
    // type name, so only this exact model is accepted.
    if (!cpu0 || std::string_view(object_get_typename(cpu0)) != "cortex-a9-arm-cpu") {
        error_set_msg(errp, "Cortex-A9MPCore peripheral can only use Cortex-A9 CPU");
        return;
    }

    zdev_prop_set_uint32(s->scu, "num-cpu", s->num_cpu);
    if (!sysbus_realize(s->scu, errp)) {
        return;
    }

    zdev_prop_set_uint32(&s->gic, "num-cpu", s->num_cpu);
    zdev_prop_set_uint32(&s->gic, "num-irq", s->num_irq);
    zdev_prop_set_uint32(&s->gic, "num-priority-bits", 5);
    // The security extensions follow the CPU's EL3.
    const bool has_el3 =
        object_property_find(cpu0, "has_el3") && object_property_get_bool(cpu0, "has_el3", &error_abort);
    zdev_prop_set_bit(&s->gic, "has-security-extensions", has_el3);
    if (!sysbus_realize(&s->gic, errp)) {
        return;
    }
    // The controller's outputs become this device's outputs, so a board wires its CPUs to this
    // device and need not reach the child.
    sysbus_pass_irq(s, &s->gic);
    zdev_init_gpio_in(s, hook<a9mp_priv_set_irq>, int(s->num_irq) - 32);

    // The CPU count has to be set before a timer is realized; the wiring below uses one output per
    // CPU from each of the three.
    for (SysBusDevice* timer : {s->gtimer, s->mptimer, s->wdt}) {
        zdev_prop_set_uint32(timer, "num-cpu", s->num_cpu);
        if (!sysbus_realize(timer, errp)) {
            return;
        }
    }

    memory_region_attach_subregion(&s->container, 0x0000, sysbus_mmio_get_region(s->scu, 0));
    memory_region_attach_subregion(&s->container, 0x0100, sysbus_mmio_get_region(&s->gic, 1));
    memory_region_attach_subregion(&s->container, 0x0200, sysbus_mmio_get_region(s->gtimer, 0));
    memory_region_attach_subregion(&s->container, 0x0600, sysbus_mmio_get_region(s->mptimer, 0));
    // The watchdog is a second arm_mptimer, placed 0x20 above the private timer.
    memory_region_attach_subregion(&s->container, 0x0620, sysbus_mmio_get_region(s->wdt, 0));
    memory_region_attach_subregion(&s->container, 0x1000, sysbus_mmio_get_region(&s->gic, 0));

    // The PPIs of CPU i follow the shared interrupts: 27 the global timer, 29 the private timer, 30 the watchdog.
    for (uint32_t i = 0; i < s->num_cpu; i++) {
        // With 96 IDs, CPU 0's private inputs start at 64 and CPU 1's at 96, so the global timer
        // of CPU 1 drives input 96 + 27 = 123.
        const int ppibase = int(s->num_irq) - 32 + 32 * int(i);
        sysbus_connect_irq(s->gtimer, int(i), zdev_get_gpio_in(&s->gic, ppibase + 27));
        sysbus_connect_irq(s->mptimer, int(i), zdev_get_gpio_in(&s->gic, ppibase + 29));
        sysbus_connect_irq(s->wdt, int(i), zdev_get_gpio_in(&s->gic, ppibase + 30));
    }
}

constexpr Property a9mp_priv_properties[] = {
    PROPERTY(A9MPPrivState, num_cpu, "num-cpu", 1),
    PROPERTY(A9MPPrivState, num_irq, "num-irq", 96),
};

void a9mp_priv_class_init(DeviceClass* dc) {
    dc->realize = hook<a9mp_priv_realize>;
    device_class_set_props(dc, a9mp_priv_properties);
}

const TypeRegistration<A9MPPrivState> a9mp_priv_type{{
    .name = TYPE_A9MPCORE_PRIV,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<a9mp_priv_initfn>,
    .class_init = hook<a9mp_priv_class_init>,
}};

}  // namespace
}  // namespace zova
