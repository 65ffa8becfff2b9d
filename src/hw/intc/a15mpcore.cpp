// The private peripheral region of a Cortex-A15 MPCore cluster: the interrupt controller, with each CPU's
// generic timers and the virtual interface's maintenance interrupt wired to their PPIs.

#include <iterator>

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

constexpr char TYPE_A15MPCORE_PRIV[] = "a15mpcore_priv";

/// The generic-timer outputs of a CPU, in order, and the PPI each drives: the physical, virtual, hypervisor and
/// secure physical timers, then those of a CPU with the virtualization host extensions and Secure EL2, its EL2
/// virtual timer and its Secure EL2 physical and virtual timers, where the base system architecture puts them.
constexpr int a15_timer_ppi[] = {30, 27, 26, 29, 28, 20, 19};
constexpr int A15_MAINTENANCE_PPI = 25;

struct A15MPPrivState : SysBusDevice {
    uint32_t num_cpu = 1;
    uint32_t num_irq = 160;
    MemoryRegion container;
    GICState gic;
};

bool cpu_bool_property(CPU* cpu, const char* name) {
    return cpu && object_property_find(cpu, name) && object_property_get_bool(cpu, name, &error_abort);
}

void a15mp_priv_set_irq(A15MPPrivState* s, int n, int level) { zova_set_irq(zdev_get_gpio_in(&s->gic, n), level); }

void a15mp_priv_initfn(A15MPPrivState* s) {
    memory_region_init_container(&s->container, s, "a15mp-priv-container", 0x8000);
    sysbus_init_mmio(s, &s->container);
    object_initialize_child(s, "gic", &s->gic, TYPE_ARM_GIC);
    zdev_prop_set_uint32(&s->gic, "revision", 2);
}

void a15mpcore_priv_realize(A15MPPrivState* s, Error** errp) {
    CPU* cpu0 = zova_get_cpu(0);
    const bool has_el3 = cpu_bool_property(cpu0, "has_el3");
    const bool has_el2 = cpu_bool_property(cpu0, "has_el2");
    zdev_prop_set_uint32(&s->gic, "num-cpu", s->num_cpu);
    zdev_prop_set_uint32(&s->gic, "num-irq", s->num_irq);
    zdev_prop_set_bit(&s->gic, "has-security-extensions", has_el3);
    zdev_prop_set_bit(&s->gic, "has-virtualization-extensions", has_el2);
    if (!sysbus_realize(&s->gic, errp)) {
        return;
    }
    sysbus_pass_irq(s, &s->gic);
    zdev_init_gpio_in(s, hook<a15mp_priv_set_irq>, int(s->num_irq) - 32);

    for (uint32_t i = 0; i < s->num_cpu; i++) {
        const int ppibase = int(s->num_irq) - 32 + 32 * int(i);
        if (CPU* cpu = zova_get_cpu(int(i))) {
            for (int out = 0; out < int(std::size(a15_timer_ppi)); out++) {
                zdev_connect_gpio_out(cpu, out, zdev_get_gpio_in(&s->gic, ppibase + a15_timer_ppi[out]));
            }
        }
        if (has_el2) {
            sysbus_connect_irq(&s->gic, 4 * int(s->num_cpu) + int(i),
                               zdev_get_gpio_in(&s->gic, ppibase + A15_MAINTENANCE_PPI));
        }
    }

    memory_region_attach_subregion(&s->container, 0x1000, sysbus_mmio_get_region(&s->gic, 0));
    memory_region_attach_subregion(&s->container, 0x2000, sysbus_mmio_get_region(&s->gic, 1));
    if (has_el2) {
        memory_region_attach_subregion(&s->container, 0x4000, sysbus_mmio_get_region(&s->gic, 2));
        memory_region_attach_subregion(&s->container, 0x6000, sysbus_mmio_get_region(&s->gic, 3));
        for (uint32_t i = 0; i < s->num_cpu; i++) {
            memory_region_attach_subregion(&s->container, 0x5000 + 0x200 * hwaddr(i),
                                           sysbus_mmio_get_region(&s->gic, 4 + int(s->num_cpu) + int(i)));
        }
    }
}

constexpr Property a15mp_priv_properties[] = {
    PROPERTY(A15MPPrivState, num_cpu, "num-cpu", 1),
    PROPERTY(A15MPPrivState, num_irq, "num-irq", 160),
};

void a15mp_priv_class_init(DeviceClass* dc) {
    dc->realize = hook<a15mpcore_priv_realize>;
    device_class_set_props(dc, a15mp_priv_properties);
}

const TypeRegistration<A15MPPrivState> a15mp_priv_type{{
    .name = TYPE_A15MPCORE_PRIV,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<a15mp_priv_initfn>,
    .class_init = hook<a15mp_priv_class_init>,
}};

}  // namespace
}  // namespace zova
