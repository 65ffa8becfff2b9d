// The Exynos4210 GIC wrapper: a GICv2-family controller whose distributor and CPU interface appear in two
// 64 KiB windows, each CPU's copy 0x8000 bytes after the previous one as the SoC's address map places them.

#include <array>
#include <string>

#include "base/util/error.h"
#include "base/util/format.h"
#include "hw/intc/arm_gic.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Realizing the wrapper creates one inner GIC and hands its settings down; after that the wrapper
// does no interrupt handling of its own. Its inputs are forwarded to the inner controller, whose
// outputs become the wrapper's. For register accesses it builds two containers and fills them with
// aliases of the inner controller's two regions, one pair per CPU. Each alias starts at offset 0
// of its region, so the copies reach the same registers through different addresses. The inner
// device is realized before its lines and regions are taken over, and the containers are published
// last.
constexpr char TYPE_EXYNOS4210_GIC[] = "exynos4210.gic";

constexpr uint32_t EXYNOS4210_NCPUS = 2;
constexpr uint32_t EXYNOS4210_GIC_NIRQ = 160;
// The first 32 interrupts get no input on the wrapper, which leaves 160 - 32 = 128 inputs,
// numbered 0 to 127.
constexpr int EXYNOS4210_EXT_GIC_NIRQ = EXYNOS4210_GIC_NIRQ - 32;
constexpr uint64_t EXYNOS4210_EXT_GIC_CPU_REGION_SIZE = 0x10000;
constexpr uint64_t EXYNOS4210_EXT_GIC_DIST_REGION_SIZE = 0x10000;
// Two copies at this stride fill a container exactly (2 * 0x8000 = 0x10000), so more CPUs would
// need larger containers as well as longer alias arrays.
constexpr hwaddr EXYNOS4210_EXT_GIC_PER_CPU_OFFSET = 0x8000;
constexpr uint64_t EXYNOS4210_GIC_CPU_REGION_SIZE = 0x100;
constexpr uint64_t EXYNOS4210_GIC_DIST_REGION_SIZE = 0x1000;

struct Exynos4210GicState : SysBusDevice {
    MemoryRegion cpu_container;
    MemoryRegion dist_container;
    std::array<MemoryRegion, EXYNOS4210_NCPUS> cpu_alias;
    std::array<MemoryRegion, EXYNOS4210_NCPUS> dist_alias;
    uint32_t num_cpu = 1;
    SysBusDevice* gic = nullptr;
};

// The number is passed on unchanged: input 5 here drives input 5 of the inner controller.
void exynos4210_gic_set_irq(Exynos4210GicState* s, int irq, int level) {
    zova_set_irq(zdev_get_gpio_in(s->gic, irq), level);
}

void exynos4210_gic_realize(Exynos4210GicState* s, Error** errp) {
    // Checked before anything is created, because num_cpu bounds the loop below that indexes the
    // two-entry alias arrays.
    if (s->num_cpu > EXYNOS4210_NCPUS) {
        error_set_msg(errp, "%s: num-cpu %u is more than %u", TYPE_EXYNOS4210_GIC, s->num_cpu, EXYNOS4210_NCPUS);
        return;
    }
    s->gic = sysbus_new(TYPE_ARM_GIC);
    object_property_add_child(s, "gic", s->gic);
    zdev_prop_set_uint32(s->gic, "num-cpu", s->num_cpu);
    zdev_prop_set_uint32(s->gic, "num-irq", EXYNOS4210_GIC_NIRQ);
    sysbus_realize_and_unref(s->gic, &error_fatal);

    // The inner controller's outputs are the wrapper's own, and its shared peripheral inputs follow ours.
    sysbus_pass_irq(s, s->gic);
    zdev_init_gpio_in(s, hook<exynos4210_gic_set_irq>, EXYNOS4210_EXT_GIC_NIRQ);

    memory_region_init_container(&s->cpu_container, s, "exynos4210-cpu-container", EXYNOS4210_EXT_GIC_CPU_REGION_SIZE);
    memory_region_init_container(&s->dist_container, s, "exynos4210-dist-container",
                                 EXYNOS4210_EXT_GIC_DIST_REGION_SIZE);
    for (uint32_t i = 0; i < s->num_cpu; i++) {
        // Region 1 of the inner controller serves the CPU window and region 0 the distributor
        // window. For i = 1 both aliases start at 0x8000; the first ends at 0x80ff and the second
        // at 0x8fff.
        memory_region_init_as_alias(&s->cpu_alias[i], s, string_printf("exynos4210-gic-alias_cpu%u", i),
                                    sysbus_mmio_get_region(s->gic, 1), 0, EXYNOS4210_GIC_CPU_REGION_SIZE);
        memory_region_attach_subregion(&s->cpu_container, EXYNOS4210_EXT_GIC_PER_CPU_OFFSET * i, &s->cpu_alias[i]);
        memory_region_init_as_alias(&s->dist_alias[i], s, string_printf("exynos4210-gic-alias_dist%u", i),
                                    sysbus_mmio_get_region(s->gic, 0), 0, EXYNOS4210_GIC_DIST_REGION_SIZE);
        memory_region_attach_subregion(&s->dist_container, EXYNOS4210_EXT_GIC_PER_CPU_OFFSET * i, &s->dist_alias[i]);
    }
    // The order of these calls numbers the wrapper's regions: 0 is the CPU window and 1 the
    // distributor, the reverse of the inner controller's order.
    sysbus_init_mmio(s, &s->cpu_container);
    sysbus_init_mmio(s, &s->dist_container);
}

constexpr Property exynos4210_gic_properties[] = {
    PROPERTY(Exynos4210GicState, num_cpu, "num-cpu", 1u),
};

// No reset and no saved state of its own: the inner controller has both.
void exynos4210_gic_class_init(DeviceClass* dc) {
    dc->realize = hook<exynos4210_gic_realize>;
    device_class_set_props(dc, exynos4210_gic_properties);
}

const TypeRegistration<Exynos4210GicState> exynos4210_gic_type{{
    .name = TYPE_EXYNOS4210_GIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<exynos4210_gic_class_init>,
}};

}  // namespace
}  // namespace zova
