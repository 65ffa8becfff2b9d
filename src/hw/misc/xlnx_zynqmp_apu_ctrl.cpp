// The ZynqMP APU control block: each application core's reset vector base, pushed into the core, and its
// power-down request, which with the core's wait-for-interrupt state drives the power controller's lines.

#include "arm/cpu/cpu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Turns guest register writes and core idle signals into per-core output lines and core
// properties. A power control write updates a request bitmap, the wfi_in inputs update an idle
// bitmap, and both paths end in one function that drives wfi_out from the two combined. Writes to
// the reset vector words push 64-bit addresses into the linked cores. Index i means the same core
// in the bitmaps, the line arrays and the links.
constexpr char TYPE_XLNX_ZYNQMP_APU_CTRL[] = "xlnx.apu-ctrl";
constexpr int APU_MAX_CPU = 4;

enum Addr : hwaddr {
    A_APU_ERR_CTRL = 0x00,
    A_ISR = 0x10,
    A_IMR = 0x14,
    A_IEN = 0x18,
    A_IDS = 0x1c,
    A_CONFIG_0 = 0x20,
    A_CONFIG_1 = 0x24,
    A_RVBARADDR0L = 0x40,
    A_RVBARADDR0H = 0x44,
    A_RVBARADDR1L = 0x48,
    A_RVBARADDR1H = 0x4c,
    A_RVBARADDR2L = 0x50,
    A_RVBARADDR2H = 0x54,
    A_RVBARADDR3L = 0x58,
    A_RVBARADDR3H = 0x5c,
    A_ACE_CTRL = 0x60,
    A_SNOOP_CTRL = 0x80,
    A_PWRCTL = 0x90,
    A_PWRSTAT = 0x94,
};
// The last register is at 0x94, word 37, so the array holds 38 words; a register added beyond
// PWRSTAT needs this changed too.
constexpr unsigned APU_R_MAX = A_PWRSTAT / 4 + 1;

struct XlnxZynqmpApuCtrl : SysBusDevice {
    ARMCPU* cpus[APU_MAX_CPU] = {};
    IRQ* wfi_out[APU_MAX_CPU] = {};
    IRQ* cpu_power_status[APU_MAX_CPU] = {};
    IRQ* irq_imr = nullptr;
    // Bit i mirrors bit i of the last PWRCTL write, kept apart from regs so that the next write
    // can be compared with it.
    uint8_t cpu_pwrdwn_req = 0;
    uint8_t cpu_in_wfi = 0;
    uint32_t regs[APU_R_MAX] = {};
    RegisterInfo regs_info[APU_R_MAX];
    RegisterBlockPtr reg_array;
};

constexpr ObjectCast<XlnxZynqmpApuCtrl> XLNX_ZYNQMP_APU_CTRL{TYPE_XLNX_ZYNQMP_APU_CTRL};

XlnxZynqmpApuCtrl* apu_of(RegisterInfo* reg) { return XLNX_ZYNQMP_APU_CTRL(reg->opaque); }

void update_wfi_out(XlnxZynqmpApuCtrl* s) {
    const unsigned wfi_pending = s->cpu_pwrdwn_req & s->cpu_in_wfi;
    for (int i = 0; i < APU_MAX_CPU; i++) {
        zova_set_irq(s->wfi_out[i], (wfi_pending >> i) & 1);
    }
}

constexpr auto apu_imr_update_irq = register_irq_group_update<&XlnxZynqmpApuCtrl::irq_imr, A_ISR, A_IMR>;

// Shared by the eight RVBAR words: it does not look at which one was written but refreshes each
// linked core from regs, which already hold the new value. A 64-bit address takes two writes, so
// between them a core holds one new half and one old.
void apu_rvbar_postw(RegisterInfo* reg, uint64_t) {
    XlnxZynqmpApuCtrl* s = apu_of(reg);
    for (int i = 0; i < APU_MAX_CPU; i++) {
        if (!s->cpus[i]) {
            continue;
        }
        // Low and high words alternate, hence the step of two: core 2 reads words 20 and 21, at
        // 0x50 and 0x54. The cast comes before the shift because shifting a 32-bit value by 32 is
        // undefined.
        const uint64_t rvbar = uint64_t(s->regs[A_RVBARADDR0H / 4 + 2 * i]) << 32 | s->regs[A_RVBARADDR0L / 4 + 2 * i];
        object_property_set_int(s->cpus[i], "rvbar", int64_t(rvbar), &error_abort);
    }
}

void apu_pwrctl_postw(RegisterInfo* reg, uint64_t value) {
    XlnxZynqmpApuCtrl* s = apu_of(reg);
    for (int i = 0; i < APU_MAX_CPU; i++) {
        const unsigned new_value = (value >> i) & 1;
        if (new_value != ((s->cpu_pwrdwn_req >> i) & 1u)) {
            zova_set_irq(s->cpu_power_status[i], int(new_value));
        }
        s->cpu_pwrdwn_req = uint8_t((s->cpu_pwrdwn_req & ~(1u << i)) | (new_value << i));
    }
    update_wfi_out(s);
}

void apu_wfi_in(XlnxZynqmpApuCtrl* s, int n, int level) {
    if (n < 0 || n >= APU_MAX_CPU) {
        return;
    }
    // Any nonzero level counts as one, so a level such as 2 cannot spill into another core's bit.
    s->cpu_in_wfi = uint8_t((s->cpu_in_wfi & ~(1u << n)) | ((level ? 1u : 0u) << n));
    update_wfi_out(s);
}

constexpr RegisterAccessInfo apu_regs_info[] = {
    {.name = "ERR_CTRL", .addr = A_APU_ERR_CTRL},
    {.name = "ISR", .w1c = 0x1, .post_write = register_post_write_update<apu_of, apu_imr_update_irq>, .addr = A_ISR},
    {.name = "IMR", .ro = 0x1, .reset = 0x1, .addr = A_IMR},
    {.name = "IEN", .pre_write = register_irq_mask_clear<apu_of, A_IMR, apu_imr_update_irq>, .addr = A_IEN},
    {.name = "IDS", .pre_write = register_irq_mask_set<apu_of, A_IMR, apu_imr_update_irq>, .addr = A_IDS},
    {.name = "CONFIG_0", .reset = 0xf0f, .addr = A_CONFIG_0},
    {.name = "CONFIG_1", .addr = A_CONFIG_1},
    {.name = "RVBAR CPU 0 Low", .reset = 0xffff0000, .post_write = apu_rvbar_postw, .addr = A_RVBARADDR0L},
    {.name = "RVBAR CPU 0 High", .post_write = apu_rvbar_postw, .addr = A_RVBARADDR0H},
    {.name = "RVBAR CPU 1 Low", .reset = 0xffff0000, .post_write = apu_rvbar_postw, .addr = A_RVBARADDR1L},
    {.name = "RVBAR CPU 1 High", .post_write = apu_rvbar_postw, .addr = A_RVBARADDR1H},
    {.name = "RVBAR CPU 2 Low", .reset = 0xffff0000, .post_write = apu_rvbar_postw, .addr = A_RVBARADDR2L},
    {.name = "RVBAR CPU 2 High", .post_write = apu_rvbar_postw, .addr = A_RVBARADDR2H},
    {.name = "RVBAR CPU 3 Low", .reset = 0xffff0000, .post_write = apu_rvbar_postw, .addr = A_RVBARADDR3L},
    {.name = "RVBAR CPU 3 High", .post_write = apu_rvbar_postw, .addr = A_RVBARADDR3H},
    {.name = "ACE_CTRL", .reset = 0xf000f, .addr = A_ACE_CTRL},
    {.name = "SNOOP_CTRL", .addr = A_SNOOP_CTRL},
    {.name = "PWRCTL", .post_write = apu_pwrctl_postw, .addr = A_PWRCTL},
    {.name = "PWRSTAT", .ro = 0x3000f, .addr = A_PWRSTAT},
};

void apu_reset_enter(XlnxZynqmpApuCtrl* s, ResetType) {
    register_reset_all(s->regs_info);
    // These bitmaps live outside regs, so they are cleared by hand; otherwise old requests and
    // idle states could raise wfi_out again in the hold phase.
    s->cpu_pwrdwn_req = 0;
    s->cpu_in_wfi = 0;
}

void apu_reset_hold(XlnxZynqmpApuCtrl* s) {
    // The enter phase cleared both bitmaps, so this lowers the four wfi_out lines.
    update_wfi_out(s);
    apu_imr_update_irq(s);
}

void apu_init(XlnxZynqmpApuCtrl* s) {
    s->reg_array =
        register_init_block32(s, apu_regs_info, s->regs_info, s->regs, &register_ops_le32, false, APU_R_MAX * 4);
    sysbus_init_mmio(s, &s->reg_array->mem);
    sysbus_init_irq(s, &s->irq_imr);
    // The links are added at instance init because the setter check allows them to be set only
    // before realize.
    for (int i = 0; i < APU_MAX_CPU; i++) {
        object_property_add_link(s, string_printf("cpu%d", i), TYPE_ARM_CPU, &s->cpus[i],
                                 zdev_prop_allow_set_link_before_realize, OBJ_PROP_LINK_STRONG);
    }
    zdev_init_gpio_in_named(s, hook<apu_wfi_in>, "wfi_in", APU_MAX_CPU);
    zdev_init_gpio_out_named(s, s->wfi_out, "wfi_out", APU_MAX_CPU);
    zdev_init_gpio_out_named(s, s->cpu_power_status, "CPU_POWER_STATUS", APU_MAX_CPU);
}

constexpr VMStateField apu_fields[] = {VMSTATE(XlnxZynqmpApuCtrl, regs)};
constexpr VMStateDescription vmstate_apu{
    .name = TYPE_XLNX_ZYNQMP_APU_CTRL,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = apu_fields,
};

void apu_class_init(DeviceClass* dc) {
    auto* rc = RESETTABLE_CLASS(dc);
    rc->phases.enter = hook<apu_reset_enter>;
    rc->phases.hold = hook<apu_reset_hold>;
    dc->vmsd = &vmstate_apu;
}

const TypeRegistration<XlnxZynqmpApuCtrl> apu_type{{
    .name = TYPE_XLNX_ZYNQMP_APU_CTRL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<apu_init>,
    .class_init = hook<apu_class_init>,
}};

}  // namespace
}  // namespace zova
