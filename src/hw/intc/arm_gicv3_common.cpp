// "arm-gicv3-common": the state, properties, configuration checks, reset and saved state of the GICv3.

#include <cstring>

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "hw/intc/arm_gicv3.h"
#include "machine/cpu/cpu_list.h"
#include "machine/device/interfaces.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Holds the part of a GICv3 that does not depend on how the device is implemented: realize, reset,
// migration and the creation of lines and regions. Realize checks the properties, then builds one
// record per CPU with its redistributor identity, and reset, routing lookups and region creation
// walk that same vector, so they need realize first. Distributor state sits in the device itself,
// with a cached target CPU per interrupt derived from the routing registers. On save and load,
// optional class hooks let a concrete device move its state into or out of the fields that the
// tables below transfer.
int gicv3_pre_save(GICv3State* s) {
    if (auto hook = ARM_GICV3_COMMON_GET_CLASS(s)->pre_save) {
        hook(s);
    }
    return 0;
}

/// Streams of old versions laid the distributor bitmaps out one word too high.
void gicv3_gicd_fix_shift(GICv3Bitmap& map) {
    // What sat in 32-bit word 1 ends up in word 0, and so on upwards. Source and destination
    // overlap, which memcpy does not allow, and the last 4 bytes keep their old contents.
    std::memmove(map.data(), reinterpret_cast<uint8_t*>(map.data()) + 4, sizeof(map) - 4);
}

int gicv3_post_load(GICv3State* s, int) {
    if (!s->gicd_no_migration_shift_bug) {
        for (GICv3Bitmap* map : {&s->group, &s->grpmod, &s->enabled, &s->pending, &s->active, &s->edge_trigger}) {
            gicv3_gicd_fix_shift(*map);
        }
        // The flag is saved along with the bitmaps. It has to say true from here on, or a further
        // load of this state would shift them a second time.
        s->gicd_no_migration_shift_bug = true;
    }
    // The hook runs after the shift, so the concrete device sees the bitmaps in their current
    // layout.
    if (auto hook = ARM_GICV3_COMMON_GET_CLASS(s)->post_load) {
        hook(s);
    }
    return 0;
}

int gicv3_cpu_pre_load(GICv3CPUState* cs) {
    // A stream without the subsection had the only value there is.
    cs->icc_sre_el1 = 7;
    return 0;
}

// Loaded values arrive in the record without passing through the register write handlers, so the
// CPU interface applies the same masks and minimums to them here.
int gicv3_cpu_post_load(GICv3CPUState* cs, int) {
    gicv3_cpuif_post_load(cs);
    return 0;
}

// The list register count stays 0 for a CPU without EL2 and for a record without a CPU, and their
// streams then leave out the virtualization state.
bool gicv3_cpu_virt_needed(GICv3CPUState* cs) { return cs->list_reg_count != 0; }
// 7 is what the pre-load hook fills in, so a record holding it needs no subsection.
bool gicv3_cpu_sre_el1_needed(GICv3CPUState* cs) { return cs->icc_sre_el1 != 7; }
bool gicv3_cpu_gicv4_needed(GICv3CPUState* cs) { return cs->gic->revision > 3; }

constexpr VMStateField gicv3_cpu_virt_fields[] = {
    VMSTATE(GICv3CPUState, ich_apr),
    VMSTATE(GICv3CPUState, ich_hcr_el2),
    VMSTATE(GICv3CPUState, ich_lr_el2),
    VMSTATE(GICv3CPUState, ich_vmcr_el2),
};
constexpr VMStateDescription gicv3_cpu_virt_vmstate{
    .name = "arm_gicv3_cpu/virt",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<gicv3_cpu_virt_needed>,
    .fields = gicv3_cpu_virt_fields,
};

constexpr VMStateField gicv3_cpu_sre_el1_fields[] = {VMSTATE(GICv3CPUState, icc_sre_el1)};
constexpr VMStateDescription gicv3_cpu_sre_el1_vmstate{
    .name = "arm_gicv3_cpu/sre_el1",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<gicv3_cpu_sre_el1_needed>,
    .fields = gicv3_cpu_sre_el1_fields,
};

constexpr VMStateField gicv3_cpu_gicv4_fields[] = {
    VMSTATE(GICv3CPUState, gicr_vpropbaser),
    VMSTATE(GICv3CPUState, gicr_vpendbaser),
};
constexpr VMStateDescription gicv3_cpu_gicv4_vmstate{
    .name = "arm_gicv3_cpu/gicv4",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<gicv3_cpu_gicv4_needed>,
    .fields = gicv3_cpu_gicv4_fields,
};

// The priority widths, the list register count and gicr_typer are not transferred. Realize and
// gicv3_init_cpuif derive them from the configuration, so the receiving side has to be configured
// like the sender.
constexpr VMStateField gicv3_cpu_fields[] = {
    VMSTATE(GICv3CPUState, level),          VMSTATE(GICv3CPUState, gicr_ctlr),
    VMSTATE(GICv3CPUState, gicr_statusr),   VMSTATE(GICv3CPUState, gicr_waker),
    VMSTATE(GICv3CPUState, gicr_propbaser), VMSTATE(GICv3CPUState, gicr_pendbaser),
    VMSTATE(GICv3CPUState, gicr_igroupr0),  VMSTATE(GICv3CPUState, gicr_ienabler0),
    VMSTATE(GICv3CPUState, gicr_ipendr0),   VMSTATE(GICv3CPUState, gicr_iactiver0),
    VMSTATE(GICv3CPUState, edge_trigger),   VMSTATE(GICv3CPUState, gicr_igrpmodr0),
    VMSTATE(GICv3CPUState, gicr_nsacr),     VMSTATE(GICv3CPUState, gicr_ipriorityr),
    VMSTATE(GICv3CPUState, icc_ctlr_el1),   VMSTATE(GICv3CPUState, icc_pmr_el1),
    VMSTATE(GICv3CPUState, icc_bpr),        VMSTATE(GICv3CPUState, icc_apr),
    VMSTATE(GICv3CPUState, icc_igrpen),     VMSTATE(GICv3CPUState, icc_ctlr_el3),
};
constexpr const VMStateDescription* gicv3_cpu_subsections[] = {
    &gicv3_cpu_virt_vmstate,
    &gicv3_cpu_sre_el1_vmstate,
    &gicv3_cpu_gicv4_vmstate,
};
constexpr VMStateDescription gicv3_cpu_vmstate{
    .name = "arm_gicv3_cpu",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = hook<gicv3_cpu_pre_load>,
    .post_load = hook<gicv3_cpu_post_load>,
    .fields = gicv3_cpu_fields,
    .subsections = gicv3_cpu_subsections,
};

constexpr VMStateField gicv3_shift_bug_fields[] = {VMSTATE(GICv3State, gicd_no_migration_shift_bug)};
constexpr VMStateDescription gicv3_shift_bug_vmstate{
    .name = "arm_gicv3/gicd_no_migration_shift_bug",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = gicv3_shift_bug_fields,
};

// The cached routing targets are pointers into the cpu vector and have no entry here;
// gicv3_irouter_target_lookup can derive them again from gicd_irouter.
constexpr VMStateField gicv3_fields[] = {
    VMSTATE(GICv3State, gicd_ctlr),
    VMSTATE(GICv3State, gicd_statusr),
    VMSTATE(GICv3State, group),
    VMSTATE(GICv3State, grpmod),
    VMSTATE(GICv3State, enabled),
    VMSTATE(GICv3State, pending),
    VMSTATE(GICv3State, active),
    VMSTATE(GICv3State, level),
    VMSTATE(GICv3State, edge_trigger),
    VMSTATE(GICv3State, gicd_ipriority),
    VMSTATE(GICv3State, gicd_irouter),
    VMSTATE(GICv3State, gicd_nsacr),
    VMSTATE_STRUCT_VARRAY(GICv3State, cpu, num_cpu, gicv3_cpu_vmstate),
};
constexpr const VMStateDescription* gicv3_subsections[] = {&gicv3_shift_bug_vmstate};
constexpr VMStateDescription gicv3_vmstate{
    .name = "arm_gicv3",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = MIG_PRI_GICV3,
    .post_load = hook<gicv3_post_load>,
    .pre_save = hook<gicv3_pre_save>,
    .fields = gicv3_fields,
    .subsections = gicv3_subsections,
};

// All checks come before the first allocation, and each returns with only errp set, so a rejected
// configuration leaves nothing to undo.
void arm_gicv3_common_realize(GICv3State* s, Error** errp) {
    if (s->revision != 3 && s->revision != 4) {
        error_set_msg(errp, "unsupported GIC revision %d", int(s->revision));
        return;
    }
    if (s->num_irq > GICV3_MAXIRQ) {
        error_set_msg(errp, "requested %u interrupt lines exceeds GIC maximum %d", s->num_irq, GICV3_MAXIRQ);
        return;
    }
    // Interrupts 0 to 31 are private to each CPU and have to exist. The line count computed later
    // subtracts 32 from this unsigned value and would wrap below it.
    if (s->num_irq < 32) {
        error_set_msg(errp, "requested %u interrupt lines is below GIC minimum %d", s->num_irq, 32);
        return;
    }
    if (s->num_cpu == 0) {
        error_set_msg(errp, "num-cpu must be at least 1");
        return;
    }
    // The register banks come in units of 32 interrupts.
    if (s->num_irq % 32 != 0) {
        error_set_msg(errp, "%d interrupt lines unsupported: not divisible by 32", int(s->num_irq));
        return;
    }
    if (s->has_lpi && !s->sysmem) {
        error_set_msg(errp, "Redist-ITS: Guest 'sysmem' reference link not set");
        return;
    }
    // Each redistributor region serves a run of consecutive CPUs, so regions of 4 and 2 fit
    // exactly 6 CPUs. The sum is 64 bits wide, since counts of 0xffffffff and 2 would wrap to 1 in
    // 32 bits and match a single CPU.
    uint64_t capacity = 0;
    for (uint32_t count : s->redist_region_count) {
        capacity += count;
    }
    if (capacity != s->num_cpu) {
        error_set_msg(errp, "Capacity of the redist regions(%d) does not match the number of vcpus(%d)", int(capacity),
                      int(s->num_cpu));
        return;
    }

    if (s->has_lpi) {
        address_space_setup(&s->sysmem_as, s->sysmem, "gicv3-its-sysmem");
    }
    // The vector gets its final size in one step. CPUs, the routing cache and the output lines
    // refer to its elements by address, so it must not grow or be reassigned later.
    s->cpu.assign(s->num_cpu, GICv3CPUState{});
    for (uint32_t i = 0; i < s->num_cpu; i++) {
        GICv3CPUState& cs = s->cpu[i];
        cs.gic = s;
        // Without a CPU (a GIC whose registers alone are under test) the affinity is the index.
        CPU* cpu = zova_get_cpu(int(i));
        uint64_t affinity = i;
        if (cpu) {
            cs.cpu = ARM_CPU(cpu);
            gicv3_set_cpu_state(cs.cpu, &cs);
            // The property has Aff3 in bits 39 to 32, so 0x100000002 becomes the identity
            // 0x01000002 below.
            affinity = object_property_get_uint(cpu, "mp-affinity", &error_abort);
        }
        // Aff3 sits above Aff2 in the redistributor's identity.
        const uint64_t affid = (affinity & 0xffffff) | ((affinity >> 32) & 0xff) << 24;
        // The identity fills the upper half and the CPU's index starts at bit 8: index 5 with
        // affinity 0x101 gives 0x0000010101000500. SGI targeting reads the affinity back from this
        // value.
        cs.gicr_typer = affid << 32 | 1u << 24 | uint64_t(i) << 8;
        if (s->has_lpi) {
            cs.gicr_typer |= GICR_TYPER_PLPIS;
            if (s->revision > 3) {
                cs.gicr_typer |= GICR_TYPER_VLPIS;
            }
        }
    }
    // The last redistributor of each region is marked so that software walking the region knows
    // where to stop. Counts of 2, 0 and 3 mark CPUs 1 and 4; without the test for 0, an empty
    // first region would index below the vector.
    uint64_t last = 0;
    for (uint32_t count : s->redist_region_count) {
        last += count;
        if (count) {
            s->cpu[last - 1].gicr_typer |= GICR_TYPER_LAST;
        }
    }
    s->its_list.clear();
}

// Covers the redistributors and the distributor only. The ICC registers are reset by icc_reset,
// which hangs on a row of the CPU's register table.
void gicv3_common_reset(GICv3State* s) {
    for (GICv3CPUState& cs : s->cpu) {
        cs.level = 0;
        cs.gicr_ctlr = s->has_lpi ? GICR_CTLR_CES : 0;
        cs.gicr_statusr[BANK_S] = cs.gicr_statusr[BANK_NS] = 0;
        cs.gicr_waker = (1u << 1) | (1u << 2);  // ProcessorSleep and ChildrenAsleep.
        cs.gicr_propbaser = cs.gicr_pendbaser = 0;
        cs.gicr_vpropbaser = cs.gicr_vpendbaser = 0;
        cs.gicr_igroupr0 = s->boot_nonsecure ? 0xffffffff : 0;
        cs.gicr_ienabler0 = cs.gicr_ipendr0 = cs.gicr_iactiver0 = 0;
        cs.edge_trigger = 0xffff;  // SGIs are edge-triggered, PPIs level-sensitive.
        cs.gicr_igrpmodr0 = cs.gicr_nsacr = 0;
        std::memset(cs.gicr_ipriorityr, 0, sizeof(cs.gicr_ipriorityr));
        // 0xff stands for no pending interrupt: the CPU interface tests for this value before it
        // looks at the other fields.
        cs.hppi.prio = cs.hpplpi.prio = cs.hppvlpi.prio = 0xff;
    }
    s->gicd_ctlr = s->has_security_extensions ? GICD_CTLR_ARE_S | GICD_CTLR_ARE_NS : GICD_CTLR_ARE_S | GICD_CTLR_DS;
    s->gicd_statusr[BANK_S] = s->gicd_statusr[BANK_NS] = 0;
    for (GICv3Bitmap* map :
         {&s->group, &s->grpmod, &s->enabled, &s->pending, &s->active, &s->level, &s->edge_trigger}) {
        map->fill(0);
    }
    std::memset(s->gicd_ipriority, 0, sizeof(s->gicd_ipriority));
    std::memset(s->gicd_irouter, 0, sizeof(s->gicd_irouter));
    std::memset(s->gicd_nsacr, 0, sizeof(s->gicd_nsacr));
    // The routing registers were just cleared, so the cached targets have to be derived again.
    // Each now points to the CPU with affinity 0, or to null if there is none.
    for (int irq = 32; irq < GICV3_MAXIRQ; irq++) {
        gicv3_irouter_target_lookup(s, irq);
    }
    // This has to follow the clearing of the group bitmap. The private interrupts got the same
    // treatment in the loop over the CPUs.
    if (s->boot_nonsecure) {
        // A kernel booted directly in Non-secure state expects firmware to have put everything in group 1.
        for (uint32_t irq = 32; irq < s->num_irq; irq++) {
            gicv3_gicd_set_bit(s->group, int(irq), true);
        }
    }
    s->gicd_no_migration_shift_bug = true;
}

// Only records the choice. The interrupts move to group 1 in the next reset, so a call after it
// has no effect on them until another one.
void gicv3_common_linux_init(Object* obj, bool secure_boot) {
    GICv3State* s = ARM_GICV3_COMMON(obj);
    if (s->has_security_extensions && !secure_boot) {
        s->boot_nonsecure = true;
    }
}

// An empty redist-region-count adds up to 0, which matches no accepted num-cpu, so the board has
// to set it even for one CPU.
constexpr Property gicv3_common_properties[] = {
    PROPERTY(GICv3State, num_cpu, "num-cpu", 1),
    PROPERTY(GICv3State, num_irq, "num-irq", 32),
    PROPERTY(GICv3State, revision, "revision", 3),
    PROPERTY(GICv3State, has_lpi, "has-lpi", false),
    PROPERTY(GICv3State, has_security_extensions, "has-security-extensions", false),
    PROPERTY(GICv3State, force_8_bit_prio, "force-8-bit-prio", false),
    PROPERTY_ARRAY(GICv3State, redist_region_count, "redist-region-count", zdev_prop_uint32),
    PROPERTY_LINK(GICv3State, sysmem, "sysmem", TYPE_MEMORY_REGION),
};

void gicv3_common_class_init(ObjectClass* klass) {
    DeviceClass* dc = DEVICE_CLASS(klass);
    dc->reset = hook<gicv3_common_reset>;
    dc->realize = hook<arm_gicv3_common_realize>;
    // Its CPU interface's registers join those of the CPUs, which never let them go.
    dc->realized_for_good = true;
    dc->vmsd = &gicv3_vmstate;
    device_class_set_props(dc, gicv3_common_properties);
    ARM_LINUX_BOOT_IF_CLASS(klass)->arm_linux_init = gicv3_common_linux_init;
}

const TypeRegistration<GICv3State, ARMGICv3CommonClass> gicv3_common_type{{
    .name = TYPE_ARM_GICV3_COMMON,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<gicv3_common_class_init>,
    .interfaces = {TYPE_ARM_LINUX_BOOT_IF},
}};

}  // namespace

// The CPU keeps a bare pointer and the register handlers start from it, so the record has to stay
// in place while the CPU can run.
void gicv3_set_cpu_state(ARMCPU* cpu, GICv3CPUState* cs) { cpu->env.gicv3_cpuif = cs; }

// Expects irq to index both per-interrupt arrays. A route of 0x180000002 gives 0x01000002: Aff3
// moves down from bit 32 to bit 24, and bit 31 is dropped by the mask.
void gicv3_irouter_target_lookup(GICv3State* s, int irq) {
    const uint64_t irouter = s->gicd_irouter[irq];
    // The routing value's Aff3 sits above its Aff2 in a redistributor's identity; IRM takes no part.
    const uint32_t affid = uint32_t((irouter >> 32) & 0xff) << 24 | uint32_t(irouter & 0xffffff);
    // Cleared first, so a route to an affinity that no CPU has ends as null and not as the
    // previous target.
    s->irouter_cpu[irq] = nullptr;
    for (GICv3CPUState& cs : s->cpu) {
        if (gicv3_redist_affid(&cs) == affid) {
            s->irouter_cpu[irq] = &cs;
            return;
        }
    }
}

void gicv3_create_lines_and_regions(GICv3State* s, GPIOHandler handler, const MemoryRegionOps* ops) {
    // Shared interrupts get one input each and private ones 32 per CPU: 288 interrupts and 4 CPUs
    // make 256 + 128 = 384 inputs.
    zdev_init_gpio_in(s, handler, int(s->num_irq - 32 + 32 * s->num_cpu));
    // Outputs are created one kind at a time, not one CPU at a time. With 4 CPUs, the seventh line
    // is the FIQ of CPU 2.
    for (GICv3CPUState& cs : s->cpu) {
        sysbus_init_irq(s, &cs.irq_out);
    }
    for (GICv3CPUState& cs : s->cpu) {
        sysbus_init_irq(s, &cs.fiq_out);
    }
    for (GICv3CPUState& cs : s->cpu) {
        sysbus_init_irq(s, &cs.virq_out);
    }
    for (GICv3CPUState& cs : s->cpu) {
        sysbus_init_irq(s, &cs.vfiq_out);
    }
    // The caller's ops array needs two entries: the first serves the distributor, the second every
    // redistributor region.
    memory_region_init_with_ops(&s->dist_region, s, &ops[0], s, "gicv3_dist", 0x10000);
    sysbus_init_mmio(s, &s->dist_region);

    const uint64_t redist_size = gicv3_redist_size(s);
    uint32_t first_cpu = 0;
    for (size_t i = 0; i < s->redist_region_count.size(); i++) {
        // The region's callbacks receive the area's address, so each area has its own heap
        // allocation. It stays put when the vector of owning pointers grows.
        auto area = std::make_unique<GICv3RedistArea>();
        area->gic = s;
        area->first_cpu = first_cpu;
        memory_region_init_with_ops(&area->iomem, s, &ops[1], area.get(), string_printf("gicv3_redist_region[%zu]", i),
                                    s->redist_region_count[i] * redist_size);
        sysbus_init_mmio(s, &area->iomem);
        // A region finds its CPUs from this running start: counts of 2 and 3 begin at CPUs 0 and
        // 2.
        first_cpu += s->redist_region_count[i];
        s->redist_areas.push_back(std::move(area));
    }
}

}  // namespace zova
