// The interrupt assemblies of the ARM11 MPCore and the RealView boards: the MPCore's private region (snoop
// control unit, interrupt controller, timers and watchdogs), the single-CPU RealView interrupt controller, and
// the RealView MPCore, which routes the board's interrupts to both.

#include <array>
#include <string_view>

#include "base/util/error.h"
#include "hw/intc/arm_gic.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Builds three devices that nest. The private region and the RealView controller each wrap an
// interrupt controller in a register container and forward their inputs to it; the RealView MPCore
// owns one private region and four RealView controllers. A board interrupt entering the MPCore is
// fanned out to the four controllers and, through a table, to the private region, which also
// receives the four controllers' outputs. Children are realized before their inputs are looked up,
// because the wrappers create their inputs during realize.
constexpr char TYPE_ARM11MPCORE_PRIV[] = "arm11mpcore_priv";
constexpr char TYPE_REALVIEW_GIC[] = "realview_gic";
constexpr char TYPE_REALVIEW_MPCORE[] = "realview_mpcore";

// The MPCore private region.

struct ARM11MPCorePriveState : SysBusDevice {
    uint32_t num_cpu = 1;
    // Includes the 32 IDs private to a CPU, so the default of 64 gives 32 external inputs. The
    // RealView MPCore leaves this default in place and relies on those 32 inputs.
    uint32_t num_irq = 64;
    MemoryRegion container;
    SysBusDevice* scu = nullptr;
    GICState gic;
    SysBusDevice* mptimer = nullptr;
    SysBusDevice* wdtimer = nullptr;
};

// Shared interrupts come first in the controller's input numbering, so n is passed on without an
// offset.
void mpcore_priv_set_irq(ARM11MPCorePriveState* s, int n, int level) {
    zova_set_irq(zdev_get_gpio_in(&s->gic, n), level);
}

void mpcore_priv_initfn(ARM11MPCorePriveState* s) {
    memory_region_init_container(&s->container, s, "mpcore-priv-container", 0x2000);
    sysbus_init_mmio(s, &s->container);
    s->scu = object_new_child<SysBusDevice>(s, "scu", "arm11-scu");
    object_initialize_child(s, "gic", &s->gic, TYPE_ARM_GIC);
    // The first generation of the controller, before the architected one.
    zdev_prop_set_uint32(&s->gic, "revision", 0);
    s->mptimer = object_new_child<SysBusDevice>(s, "mptimer", "arm_mptimer");
    s->wdtimer = object_new_child<SysBusDevice>(s, "wdtimer", "arm_mptimer");
}

// Realizes the snoop control unit, then the interrupt controller, then the timers, and stops at
// the first failure with errp set. Mapping and timer wiring come last because they need the
// regions and inputs of realized children.
void mpcore_priv_realize(ARM11MPCorePriveState* s, Error** errp) {
    zdev_prop_set_uint32(s->scu, "num-cpu", s->num_cpu);
    if (!sysbus_realize(s->scu, errp)) {
        return;
    }
    zdev_prop_set_uint32(&s->gic, "num-cpu", s->num_cpu);
    zdev_prop_set_uint32(&s->gic, "num-irq", s->num_irq);
    zdev_prop_set_uint32(&s->gic, "num-priority-bits", 4);
    if (!sysbus_realize(&s->gic, errp)) {
        return;
    }
    // Hands the controller's outputs on as this device's own, which lets the RealView MPCore pass
    // them on once more in the same way.
    sysbus_pass_irq(s, &s->gic);
    zdev_init_gpio_in(s, hook<mpcore_priv_set_irq>, int(s->num_irq) - 32);
    for (SysBusDevice* timer : {s->mptimer, s->wdtimer}) {
        zdev_prop_set_uint32(timer, "num-cpu", s->num_cpu);
        if (!sysbus_realize(timer, errp)) {
            return;
        }
    }

    memory_region_attach_subregion(&s->container, 0x0000, sysbus_mmio_get_region(s->scu, 0));
    // Slot 0 of the interfaces and timers is the accessing CPU's; slot i + 1 is CPU i's.
    for (uint32_t i = 0; i <= s->num_cpu; i++) {
        // The controller's region 0 is the distributor, so interface slots start at region 1. CPU
        // 0 is slot 1: its interface is region 2 at 0x200, its timer sits at 0x700 and its
        // watchdog at 0x720. With four CPUs the last interface slot is at 0x500, just below the
        // timer block at 0x600.
        memory_region_attach_subregion(&s->container, 0x100 + 0x100 * hwaddr(i),
                                       sysbus_mmio_get_region(&s->gic, int(i) + 1));
        memory_region_attach_subregion(&s->container, 0x600 + 0x100 * hwaddr(i),
                                       sysbus_mmio_get_region(s->mptimer, int(i)));
        memory_region_attach_subregion(&s->container, 0x620 + 0x100 * hwaddr(i),
                                       sysbus_mmio_get_region(s->wdtimer, int(i)));
    }
    memory_region_attach_subregion(&s->container, 0x1000, sysbus_mmio_get_region(&s->gic, 0));

    for (uint32_t i = 0; i < s->num_cpu; i++) {
        // With 64 IDs, CPU 0's private inputs start at 32 and CPU 1's at 64, so the watchdog of
        // CPU 1 drives input 64 + 30 = 94.
        const int ppibase = int(s->num_irq) - 32 + 32 * int(i);
        sysbus_connect_irq(s->mptimer, int(i), zdev_get_gpio_in(&s->gic, ppibase + 29));
        sysbus_connect_irq(s->wdtimer, int(i), zdev_get_gpio_in(&s->gic, ppibase + 30));
    }
}

constexpr Property mpcore_priv_properties[] = {
    PROPERTY(ARM11MPCorePriveState, num_cpu, "num-cpu", 1),
    PROPERTY(ARM11MPCorePriveState, num_irq, "num-irq", 64),
};

void mpcore_priv_class_init(DeviceClass* dc) {
    dc->realize = hook<mpcore_priv_realize>;
    device_class_set_props(dc, mpcore_priv_properties);
}

const TypeRegistration<ARM11MPCorePriveState> mpcore_priv_type{{
    .name = TYPE_ARM11MPCORE_PRIV,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mpcore_priv_initfn>,
    .class_init = hook<mpcore_priv_class_init>,
}};

// The RealView interrupt controller: one CPU, 96 interrupt IDs.

struct RealViewGICState : SysBusDevice {
    // Holds the controller's CPU interface and distributor, so the whole device maps as a single
    // region of 0x2000 bytes.
    MemoryRegion container;
    GICState gic;
};

void realview_gic_set_irq(RealViewGICState* s, int n, int level) { zova_set_irq(zdev_get_gpio_in(&s->gic, n), level); }

void realview_gic_init(RealViewGICState* s) {
    memory_region_init_container(&s->container, s, "realview-gic-container", 0x2000);
    sysbus_init_mmio(s, &s->container);
    object_initialize_child(s, "gic", &s->gic, TYPE_ARM_GIC);
    zdev_prop_set_uint32(&s->gic, "num-cpu", 1);
}

void realview_gic_realize(RealViewGICState* s, Error** errp) {
    zdev_prop_set_uint32(&s->gic, "num-irq", 96);
    if (!sysbus_realize(&s->gic, errp)) {
        return;
    }
    sysbus_pass_irq(s, &s->gic);
    // The 64 inputs are the 96 IDs set above less the 32 private ones; the two numbers have to
    // change together.
    zdev_init_gpio_in(s, hook<realview_gic_set_irq>, 64);
    // Region 1, the CPU interface, goes below region 0, the distributor.
    memory_region_attach_subregion(&s->container, 0x0000, sysbus_mmio_get_region(&s->gic, 1));
    memory_region_attach_subregion(&s->container, 0x1000, sysbus_mmio_get_region(&s->gic, 0));
}

void realview_gic_class_init(DeviceClass* dc) { dc->realize = hook<realview_gic_realize>; }

const TypeRegistration<RealViewGICState> realview_gic_type{{
    .name = TYPE_REALVIEW_GIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<realview_gic_init>,
    .class_init = hook<realview_gic_class_init>,
}};

// The RealView MPCore: the board's interrupts go to the four RealView controllers, and some also to the
// MPCore's own controller, whose inputs 10 to 13 take the RealView controllers' outputs.

constexpr int REALVIEW_NUM_GICS = 4;

/// For each of the board's first 32 interrupts, the MPCore input it also drives, or -1.
constexpr std::array<int, 32> mpcore_irq_map = {
    -1, -1, -1, -1, 1, 2, -1, -1, -1, -1, 6,  -1, 4, 5, -1, -1,
    -1, 14, 15, 0,  7, 8, -1, -1, -1, -1, -1, -1, 9, 3, -1, -1,
};

struct RealViewMPCoreState : SysBusDevice {
    // Passed on to the private region only; the RealView controllers are fixed at one CPU each.
    uint32_t num_cpu = 1;
    ARM11MPCorePriveState priv;
    std::array<RealViewGICState, REALVIEW_NUM_GICS> gic;
    // Input lines looked up once during realize, so that routing an interrupt is only an array
    // access. The first index of gic_inputs is the controller, the second the board interrupt.
    std::array<IRQ*, 32> priv_inputs{};
    std::array<std::array<IRQ*, 64>, REALVIEW_NUM_GICS> gic_inputs{};
};

// Every board interrupt reaches all four controllers under the same number. The table covers only
// the first 32, so the range test must come before the lookup: interrupt 12 also drives MPCore
// input 4, while interrupt 40 goes to the four controllers alone.
void realview_mpcore_route_irq(RealViewMPCoreState* s, int n, int level) {
    for (auto& inputs : s->gic_inputs) {
        zova_set_irq(inputs[n], level);
    }
    if (n < 32 && mpcore_irq_map[n] >= 0) {
        zova_set_irq(s->priv_inputs[mpcore_irq_map[n]], level);
    }
}

void realview_mpcore_init(RealViewMPCoreState* s) {
    object_initialize_child(s, "a11priv", &s->priv, TYPE_ARM11MPCORE_PRIV);
    for (RealViewGICState& gic : s->gic) {
        object_initialize_child(s, "gic[*]", &gic, TYPE_REALVIEW_GIC);
    }
}

// The private region comes first because the controllers' outputs are connected to its inputs,
// which exist only once it has been realized.
void realview_mpcore_realize(RealViewMPCoreState* s, Error** errp) {
    zdev_prop_set_uint32(&s->priv, "num-cpu", s->num_cpu);
    if (!sysbus_realize(&s->priv, errp)) {
        return;
    }
    sysbus_pass_irq(s, &s->priv);
    for (int i = 0; i < 32; i++) {
        s->priv_inputs[i] = zdev_get_gpio_in(&s->priv, i);
    }
    for (int n = 0; n < REALVIEW_NUM_GICS; n++) {
        RealViewGICState* gic = &s->gic[n];
        if (!sysbus_realize(gic, errp)) {
            return;
        }
        // The controllers are mapped here at fixed system addresses, 0x10040000 up to 0x10070000
        // in steps of 0x10000, and are not exposed as regions of this device.
        sysbus_mmio_map(gic, 0, 0x10040000 + 0x10000 * hwaddr(n));
        // Output 0 of controller n drives private input 10 + n. The table above maps no board
        // interrupt to inputs 10 to 13, so these lines have a single driver.
        sysbus_connect_irq(gic, 0, s->priv_inputs[10 + n]);
        for (int i = 0; i < 64; i++) {
            s->gic_inputs[n][i] = zdev_get_gpio_in(gic, i);
        }
    }
    // The routing handler reads both line arrays, so the inputs that call it are created after the
    // arrays are filled.
    zdev_init_gpio_in(s, hook<realview_mpcore_route_irq>, 64);
    // The private region's container becomes this device's region 0, leaving its address for the
    // board to choose.
    sysbus_init_mmio(s, sysbus_mmio_get_region(&s->priv, 0));
}

constexpr Property realview_mpcore_properties[] = {PROPERTY(RealViewMPCoreState, num_cpu, "num-cpu", 1)};

void realview_mpcore_class_init(DeviceClass* dc) {
    dc->realize = hook<realview_mpcore_realize>;
    device_class_set_props(dc, realview_mpcore_properties);
}

const TypeRegistration<RealViewMPCoreState> realview_mpcore_type{{
    .name = TYPE_REALVIEW_MPCORE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<realview_mpcore_init>,
    .class_init = hook<realview_mpcore_class_init>,
}};

}  // namespace
}  // namespace zova
