// The BCM283x SoCs: their CPUs, the shared peripheral block at the chip's peripheral base, and on the BCM2836
// and BCM2837 the local interrupt controller that routes the peripherals' and the generic timers' interrupts to
// each core.

#include "boards/raspi/bcm2836.h"

#include <string>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds a SoC in two phases that share the Bcm283x instance. Instance init creates the CPUs, the
// optional control device and the peripheral block as children, guided by fields that the concrete
// class's init function has filled in. Realize then brings them up: both variants first run
// bcm283x_common_realize, which hands over the RAM and maps the peripheral block, and then connect
// the block's two interrupt outputs. The single-core chip wires them straight to its CPU, while
// the quad-core chips put the control device in between and add the timer lines.
void bcm2836_init(Bcm283x* s) {
    const Bcm283xClass* bc = BCM283X_GET_CLASS(s);
    for (int n = 0; n < bc->core_count; n++) {
        Object* cpuobj = object_new(bc->cpu_type);
        object_property_add_child(s, "cpu[" + std::to_string(n) + "]", cpuobj);
        // The child property keeps the object alive from here on, so the creation reference is
        // dropped and s->cpu holds a plain borrowed pointer.
        object_unref(cpuobj);
        s->cpu[size_t(n)] = ARM_CPU(cpuobj);
    }
    if (bc->core_count > 1) {
        s->enabled_cpus = uint32_t(bc->core_count);
    }
    // A nonzero ctrl_base doubles as the sign that the chip has a control device; on the BCM2835
    // s->control stays null, and its realize function never touches it.
    if (bc->ctrl_base) {
        s->control = sysbus_new("bcm2836-control");
        object_property_add_child(s, "control", s->control);
        object_unref(s->control);
    }
    object_initialize_child(s, "peripherals", &s->peripherals, TYPE_BCM2835_PERIPHERALS);
    // The aliases let the board set "board-rev" on the SoC before realize and read "vcram-size"
    // from it, without reaching into the peripheral block.
    object_property_add_alias(s, "board-rev", &s->peripherals, "board-rev");
    object_property_add_alias(s, "vcram-size", &s->peripherals, "vcram-size");
}

bool bcm283x_common_realize(Bcm283x* s, Error** errp) {
    const Bcm283xClass* bc = BCM283X_GET_CLASS(s);
    // The board always gives the RAM before realize.
    Object* ram = object_property_get_link(s, "ram", &error_abort);
    // The block needs its RAM link in place before it is realized on the next line.
    object_property_add_const_link(&s->peripherals, "ram", ram);
    if (!sysbus_realize(&s->peripherals, errp)) {
        return false;
    }
    object_property_add_alias(s, "sd-bus", &s->peripherals, "sd-bus");
    // Priority 1 lets the block win over the board's RAM, which is mapped from address 0 at
    // priority 0. With 1 GiB on a BCM2837, RAM would run to 0x3fffffff, and the 16 MiB block at
    // 0x3f000000 covers exactly its last 16 MiB.
    memory_region_attach_subregion_prio(get_system_memory_root(), bc->peri_base,
                                        sysbus_mmio_get_region(&s->peripherals, 0), 1);
    return true;
}

void bcm2835_realize(Bcm283x* s, Error** errp) {
    if (!bcm283x_common_realize(s, errp)) {
        return;
    }
    if (!zdev_realize(s->cpu[0], nullptr, errp)) {
        return;
    }
    sysbus_connect_irq(&s->peripherals, 0, zdev_get_gpio_in(s->cpu[0], ARM_CPU_IRQ));
    sysbus_connect_irq(&s->peripherals, 1, zdev_get_gpio_in(s->cpu[0], ARM_CPU_FIQ));
}

void bcm2836_realize(Bcm283x* s, Error** errp) {
    const Bcm283xClass* bc = BCM283X_GET_CLASS(s);
    if (!bcm283x_common_realize(s, errp)) {
        return;
    }
    if (!sysbus_realize(s->control, errp)) {
        return;
    }
    sysbus_mmio_map(s->control, 0, bc->ctrl_base);
    sysbus_connect_irq(&s->peripherals, 0, zdev_get_gpio_in_named(s->control, "gpu-irq", 0));
    sysbus_connect_irq(&s->peripherals, 1, zdev_get_gpio_in_named(s->control, "gpu-fiq", 0));

    // All four cores are realized and wired whatever enabled_cpus says; the ones above that count
    // only start powered off.
    for (int n = 0; n < BCM283X_NCPUS; n++) {
        ARMCPU* cpu = s->cpu[size_t(n)];
        // The cluster goes in bits 8 and up and the core number in the low bits: core 2 is 0xf02
        // on the BCM2836 and 0x002 on the BCM2837.
        cpu->mp_affinity = uint64_t(bc->clusterid) << 8 | uint64_t(n);
        // The secondaries' local peripherals sit above the peripheral block.
        if (!object_property_set_int(cpu, "reset-cbar", int64_t(bc->peri_base), errp)) {
            return;
        }
        // With enabled_cpus at 1, cores 1 to 3 start off; at 4, none does. It has to be set before
        // the core is realized below.
        if (!object_property_set_bool(cpu, "start-powered-off", uint32_t(n) >= s->enabled_cpus, errp)) {
            return;
        }
        if (!zdev_realize(cpu, nullptr, errp)) {
            return;
        }
        zdev_connect_gpio_out_named(s->control, "irq", n, zdev_get_gpio_in(cpu, ARM_CPU_IRQ));
        zdev_connect_gpio_out_named(s->control, "fiq", n, zdev_get_gpio_in(cpu, ARM_CPU_FIQ));
        // A core's timer outputs do not reach its own interrupt inputs directly: they enter the
        // control device at index n and come back through its "irq" or "fiq" output n.
        zdev_connect_gpio_out(cpu, GT_PHYS, zdev_get_gpio_in_named(s->control, "cntpnsirq", n));
        zdev_connect_gpio_out(cpu, GT_VIRT, zdev_get_gpio_in_named(s->control, "cntvirq", n));
        zdev_connect_gpio_out(cpu, GT_HYP, zdev_get_gpio_in_named(s->control, "cnthpirq", n));
        zdev_connect_gpio_out(cpu, GT_SEC, zdev_get_gpio_in_named(s->control, "cntpsirq", n));
    }
}

constexpr Property bcm2836_properties[] = {PROPERTY(Bcm283x, enabled_cpus, "enabled-cpus", uint32_t(BCM283X_NCPUS))};

void bcm283x_base_class_init(DeviceClass* dc) {
    // Only a board, which gives the RAM, makes a SoC.
    dc->user_creatable = false;
}

// Leaves ctrl_base at 0 and registers no "enabled-cpus" property, since there are no secondary
// cores to hold back.
void bcm2835_class_init(Bcm283xClass* bc) {
    bc->cpu_type = ARM_CPU_TYPE_NAME("arm1176");
    bc->core_count = 1;
    bc->peri_base = 0x20000000;
    bc->realize = hook<bcm2835_realize>;
}

void bcm2836_class_init(Bcm283xClass* bc) {
    bc->cpu_type = ARM_CPU_TYPE_NAME("cortex-a7");
    bc->core_count = BCM283X_NCPUS;
    bc->peri_base = 0x3f000000;
    bc->ctrl_base = 0x40000000;
    bc->clusterid = 0xf;
    bc->realize = hook<bcm2836_realize>;
    device_class_set_props(bc, bcm2836_properties);
}

void bcm2837_class_init(Bcm283xClass* bc) {
    bc->cpu_type = ARM_CPU_TYPE_NAME("cortex-a53");
    bc->core_count = BCM283X_NCPUS;
    bc->peri_base = 0x3f000000;
    bc->ctrl_base = 0x40000000;
    bc->clusterid = 0x0;
    bc->realize = hook<bcm2836_realize>;
    device_class_set_props(bc, bcm2836_properties);
}

// The concrete types below inherit this instance_init and supply only a class_init, so a further
// chip needs its class fields and a realize function that fits them.
const TypeRegistration<Bcm283x, Bcm283xClass> bcm283x_type{{
    .name = TYPE_BCM283X,
    .parent = TYPE_DEVICE,
    .instance_init = hook<bcm2836_init>,
    .abstract = true,
    .class_init = hook<bcm283x_base_class_init>,
}};

const TypeRegistration<> bcm2835_type{{
    .name = TYPE_BCM2835,
    .parent = TYPE_BCM283X,
    .class_init = hook<bcm2835_class_init>,
}};

const TypeRegistration<> bcm2836_type{{
    .name = TYPE_BCM2836,
    .parent = TYPE_BCM283X,
    .class_init = hook<bcm2836_class_init>,
}};

const TypeRegistration<> bcm2837_type{{
    .name = TYPE_BCM2837,
    .parent = TYPE_BCM283X,
    .class_init = hook<bcm2837_class_init>,
}};

}  // namespace
}  // namespace zova
