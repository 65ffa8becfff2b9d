// "arm_gic_common": the state, properties, configuration checks, reset and saved state shared by the
// memory-mapped interrupt controllers of revisions 0 to 2.

#include <algorithm>
#include <cerrno>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/intc/arm_gic.h"
#include "hw/intc/arm_gic_internal.h"
#include "machine/device/interfaces.h"

namespace zova {
namespace {

int gic_pre_save(GICState* s) {
    if (auto hook = ARM_GIC_COMMON_GET_CLASS(s)->pre_save) {
        hook(s);
    }
    return 0;
}

/// A virtual CPU interface's pending interrupt is one that a list register holds, as each change of the list
/// registers recomputes it: acknowledging one that none holds would reach through an entry that is not there.
bool gic_virt_pending_is_listed(const GICState* s) {
    if (!s->has_virtualization_extensions) {
        return true;
    }
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        const uint32_t irq = s->current_pending[ARM_GIC_MAX_CPUS + c];
        if (irq >= 1020) {
            continue;
        }
        bool listed = false;
        for (uint32_t l = 0; l < s->num_list_regs && !listed; l++) {
            const uint32_t entry = s->h_lr[l][c];
            listed = GICH_LR_VIRT_ID(entry) == irq && GICH_LR_STATE(entry) != GICH_LR_STATE_INVALID;
        }
        if (!listed) {
            return false;
        }
    }
    return true;
}

/// A physical CPU interface's pending interrupt is one of the controller's, or a spurious number.
bool gic_pending_exists(const GICState* s) {
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        const uint32_t irq = s->current_pending[c];
        if (irq < 1020 && irq >= s->num_irq) {
            return false;
        }
    }
    return true;
}

/// Loaded priority masks and binary points become the bounds of the selection and shift counts: each is kept to
/// what a register write can store. A mask above 0xff would let the selection take the spurious number for an
/// interrupt, and an aliased binary point of 0 would give a group priority of 0.
void gic_keep_priorities_in_range(GICState* s) {
    const auto pmr_bits = uint16_t(0xffu << (8 - s->num_priority_bits) & 0xff);
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        s->priority_mask[c] &= pmr_bits;
        s->bpr[c] &= 7;
        s->abpr[c] = uint8_t(std::max(s->abpr[c] & 7, 1));
        if (s->has_virtualization_extensions) {
            const uint32_t v = ARM_GIC_MAX_CPUS + c;
            s->priority_mask[v] &= 0xf8;
            s->bpr[v] = uint8_t(std::max(s->bpr[v] & 7, 2));
            s->abpr[v] = uint8_t(std::max(s->abpr[v] & 7, 1));
        }
    }
}

int gic_post_load(GICState* s, int) {
    if (!gic_pending_exists(s) || !gic_virt_pending_is_listed(s)) {
        return -EINVAL;
    }
    gic_keep_priorities_in_range(s);
    if (auto hook = ARM_GIC_COMMON_GET_CLASS(s)->post_load) {
        hook(s);
    }
    return 0;
}

bool gic_virt_state_needed(GICState* s) { return s->has_virtualization_extensions; }

constexpr VMStateField gic_irq_state_fields[] = {
    VMSTATE(GICIrqState, enabled), VMSTATE(GICIrqState, pending), VMSTATE(GICIrqState, active),
    VMSTATE(GICIrqState, level),   VMSTATE(GICIrqState, model),   VMSTATE(GICIrqState, edge_trigger),
    VMSTATE(GICIrqState, group),
};
constexpr VMStateDescription gic_irq_state_vmstate{
    .name = "arm_gic_irq_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = gic_irq_state_fields,
};

constexpr VMStateField gic_virt_state_fields[] = {
    VMSTATE(GICState, h_hcr),
    VMSTATE(GICState, h_misr),
    VMSTATE(GICState, h_lr),
    VMSTATE(GICState, h_apr),
    VMSTATE(GICState, cpu_ctlr).slice(ARM_GIC_MAX_CPUS, ARM_GIC_MAX_CPUS),
    VMSTATE(GICState, priority_mask).slice(ARM_GIC_MAX_CPUS, ARM_GIC_MAX_CPUS),
    VMSTATE(GICState, running_priority).slice(ARM_GIC_MAX_CPUS, ARM_GIC_MAX_CPUS),
    VMSTATE(GICState, current_pending).slice(ARM_GIC_MAX_CPUS, ARM_GIC_MAX_CPUS),
    VMSTATE(GICState, bpr).slice(ARM_GIC_MAX_CPUS, ARM_GIC_MAX_CPUS),
    VMSTATE(GICState, abpr).slice(ARM_GIC_MAX_CPUS, ARM_GIC_MAX_CPUS),
};
constexpr VMStateDescription gic_virt_state_vmstate{
    .name = "arm_gic_virt_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<gic_virt_state_needed>,
    .fields = gic_virt_state_fields,
};

constexpr VMStateField gic_fields[] = {
    VMSTATE(GICState, ctlr),
    VMSTATE(GICState, cpu_ctlr).slice(0, ARM_GIC_MAX_CPUS),
    VMSTATE_STRUCT(GICState, irq_state, gic_irq_state_vmstate),
    VMSTATE(GICState, irq_target),
    VMSTATE(GICState, priority1),
    VMSTATE(GICState, priority2),
    VMSTATE(GICState, sgi_pending),
    VMSTATE(GICState, priority_mask).slice(0, ARM_GIC_MAX_CPUS),
    VMSTATE(GICState, running_priority).slice(0, ARM_GIC_MAX_CPUS),
    VMSTATE(GICState, current_pending).slice(0, ARM_GIC_MAX_CPUS),
    VMSTATE(GICState, bpr).slice(0, ARM_GIC_MAX_CPUS),
    VMSTATE(GICState, abpr).slice(0, ARM_GIC_MAX_CPUS),
    VMSTATE(GICState, apr),
    VMSTATE(GICState, nsapr),
};
constexpr const VMStateDescription* gic_subsections[] = {&gic_virt_state_vmstate};
constexpr VMStateDescription gic_vmstate{
    .name = "arm_gic",
    .version_id = 12,
    .minimum_version_id = 12,
    .post_load = hook<gic_post_load>,
    .pre_save = hook<gic_pre_save>,
    .fields = gic_fields,
    .subsections = gic_subsections,
};

void arm_gic_common_realize(GICState* s, Error** errp) {
    if (s->num_cpu > ARM_GIC_MAX_CPUS) {
        error_set_msg(errp, "requested %u CPUs exceeds GIC maximum %d", s->num_cpu, ARM_GIC_MAX_CPUS);
        return;
    }
    if (s->num_irq > ARM_GIC_MAX_IRQ) {
        error_set_msg(errp, "requested %u interrupt lines exceeds GIC maximum %d", s->num_irq, ARM_GIC_MAX_IRQ);
        return;
    }
    // The internal interrupts are always there, and the register banks come in units of 32.
    if (s->num_irq < GIC_INTERNAL || s->num_irq % 32 != 0) {
        error_set_msg(errp, "%d interrupt lines unsupported: not divisible by 32", static_cast<int>(s->num_irq));
        return;
    }
    if (s->has_security_extensions && s->revision == 0) {
        error_set_msg(errp, "this GIC revision does not implement the security extensions");
        return;
    }
    if (s->has_virtualization_extensions && s->revision != 2) {
        error_set_msg(errp, "GIC virtualization extensions are only supported by revision 2");
        return;
    }
    if (s->has_virtualization_extensions) {
        s->num_list_regs = GIC_NUM_LR_IMPLEMENTED;
    }
}

void gic_common_reset(GICState* s) {
    // A kernel booted directly in Non-secure state expects firmware to have put everything in group 1.
    const bool nonsecure_boot = s->has_security_extensions && s->irqs_reset_nonsecure;
    const uint8_t resetprio = nonsecure_boot ? 0x80 : 0;

    for (GICIrqState& irq : s->irq_state) {
        irq = {};
    }
    for (uint32_t c = 0; c < s->num_cpu; c++) {
        s->priority_mask[c] = s->revision == 0 ? 0xf0 : resetprio;
        s->current_pending[c] = GIC_SPURIOUS;
        s->running_priority[c] = GIC_IDLE_PRIORITY;
        s->cpu_ctlr[c] = 0;
        s->bpr[c] = 0;
        s->abpr[c] = 1;
        for (int n = 0; n < GIC_INTERNAL; n++) {
            s->priority1[n][c] = resetprio;
        }
        for (int n = 0; n < GIC_NR_SGIS; n++) {
            s->sgi_pending[n][c] = 0;
        }
        // An interrupt that was active when the reset came must not hold the running priority after it.
        for (int r = 0; r < GIC_NR_APRS; r++) {
            s->apr[r][c] = 0;
            s->nsapr[r][c] = 0;
        }
        s->h_apr[c] = 0;
    }
    if (s->has_virtualization_extensions) {
        for (uint32_t c = 0; c < s->num_cpu; c++) {
            const uint32_t v = ARM_GIC_MAX_CPUS + c;
            s->running_priority[v] = GIC_IDLE_PRIORITY;
            s->priority_mask[v] = s->revision == 0 ? 0xf0 : 0;
            s->current_pending[v] = GIC_SPURIOUS;
            s->cpu_ctlr[v] = 0;
            s->bpr[v] = 2;
            s->abpr[v] = 3;
        }
    }
    for (int n = 0; n < GIC_NR_SGIS; n++) {
        s->irq_state[n].enabled = 0xff;
        s->irq_state[n].edge_trigger = true;
    }
    for (uint8_t& prio : s->priority2) {
        prio = resetprio;
    }
    for (uint8_t& target : s->irq_target) {
        target = s->num_cpu == 1 ? 1 : 0;
    }
    if (nonsecure_boot) {
        for (GICIrqState& irq : s->irq_state) {
            irq.group = 0xff;
        }
    }
    if (s->has_virtualization_extensions) {
        for (uint32_t c = 0; c < s->num_cpu; c++) {
            for (int l = 0; l < GIC_NUM_LR_IMPLEMENTED; l++) {
                s->h_lr[l][c] = 0;
            }
            s->h_hcr[c] = 0;
            s->h_misr[c] = 0;
        }
    }
    s->ctlr = 0;
}

void gic_common_linux_init(Object* obj, bool secure_boot) {
    GICState* s = ARM_GIC_COMMON(obj);
    if (s->has_security_extensions && !secure_boot) {
        // Takes effect at the reset that precedes the kernel.
        s->irqs_reset_nonsecure = true;
    }
}

constexpr Property gic_common_properties[] = {
    PROPERTY(GICState, num_cpu, "num-cpu", 1),
    PROPERTY(GICState, num_irq, "num-irq", 32),
    PROPERTY(GICState, revision, "revision", 1),
    PROPERTY(GICState, has_security_extensions, "has-security-extensions", false),
    PROPERTY(GICState, has_virtualization_extensions, "has-virtualization-extensions", false),
    PROPERTY(GICState, num_priority_bits, "num-priority-bits", 8),
};

void gic_common_class_init(ObjectClass* klass) {
    DeviceClass* dc = DEVICE_CLASS(klass);
    dc->reset = hook<gic_common_reset>;
    dc->realize = hook<arm_gic_common_realize>;
    dc->vmsd = &gic_vmstate;
    device_class_set_props(dc, gic_common_properties);
    ARM_LINUX_BOOT_IF_CLASS(klass)->arm_linux_init = gic_common_linux_init;
}

const TypeRegistration<GICState, ARMGICCommonClass> gic_common_type{{
    .name = TYPE_ARM_GIC_COMMON,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<gic_common_class_init>,
    .interfaces = {TYPE_ARM_LINUX_BOOT_IF},
}};

}  // namespace

void gic_common_init_irqs_and_mmio(GICState* s, GPIOHandler handler, const MemoryRegionOps* ops,
                                   const MemoryRegionOps* virt_ops) {
    SysBusDevice* sbd = s;
    // The shared interrupts first, then a bank of internal ones for each CPU.
    zdev_init_gpio_in(s, handler, static_cast<int>(s->num_irq - GIC_INTERNAL + GIC_INTERNAL * s->num_cpu));
    for (IRQ** out : {s->irq_out.data(), s->fiq_out.data(), s->virq_out.data(), s->vfiq_out.data()}) {
        for (uint32_t c = 0; c < s->num_cpu; c++) {
            sysbus_init_irq(sbd, &out[c]);
        }
    }
    if (s->has_virtualization_extensions) {
        for (uint32_t c = 0; c < s->num_cpu; c++) {
            sysbus_init_irq(sbd, &s->maintenance_out[c]);
        }
    }

    memory_region_init_with_ops(&s->iomem, s, &ops[0], s, "gic_dist", 0x1000);
    sysbus_init_mmio(sbd, &s->iomem);
    // The last of the CPU-interface regions is the one for whichever CPU accesses it; revision 2 has
    // GICC_DIR in its second page.
    memory_region_init_with_ops(&s->cpuiomem[0], s, &ops[1], s, "gic_cpu", s->revision == 2 ? 0x2000 : 0x100);
    sysbus_init_mmio(sbd, &s->cpuiomem[0]);
    if (s->has_virtualization_extensions) {
        memory_region_init_with_ops(&s->vifaceiomem[0], s, &virt_ops[0], s, "gic_viface", 0x1000);
        sysbus_init_mmio(sbd, &s->vifaceiomem[0]);
        memory_region_init_with_ops(&s->vcpuiomem, s, &virt_ops[1], s, "gic_vcpu", 0x2000);
        sysbus_init_mmio(sbd, &s->vcpuiomem);
    }
}

}  // namespace zova
