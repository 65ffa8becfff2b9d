// The secondary interrupt controller of the Versatile/PB: it gathers most peripheral interrupts into input 31
// of the primary controller, and can pass inputs 21 to 30 straight through to the primary inputs of the same
// numbers.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Tracks 32 input levels and offers them to the primary controller by two routes. The combined
// route raises one output while any input is both high and enabled in mask. The pass-through route
// copies a line's level to the output of the same number when its pic_enable bit is set, whatever
// mask says. Input changes and accepted register writes refresh the combined output last.
constexpr int SIC_LINES = 32;
// Bit 31 is left out because that output carries the combined interrupt; a pass-through there
// would compete with it.
constexpr uint32_t PIC_ENABLE_MASK = 0x7fe00000;  // lines 21 to 30

struct VersatilePbSic : SysBusDevice {
    MemoryRegion iomem;
    uint32_t level = 0;
    uint32_t mask = 0;
    uint32_t pic_enable = 0;
    IRQ* parent[SIC_LINES] = {};
    // Index into parent of the combined output.
    int irq = 31;
};

[[maybe_unused]] constexpr ObjectCast<VersatilePbSic> VERSATILE_PB_SIC{"versatilepb_sic"};

void vpb_sic_update(VersatilePbSic* s) { zova_set_irq(s->parent[s->irq], (s->level & s->mask) != 0); }

// Run after pic_enable changes, so a line that is already high reaches its output at once and need
// not wait for its next input change.
void vpb_sic_update_pic(VersatilePbSic* s) {
    for (int i = 21; i <= 30; i++) {
        const uint32_t bit = 1u << i;
        if (s->pic_enable & bit) {
            zova_set_irq(s->parent[i], (s->level & bit) != 0);
        }
    }
}

void vpb_sic_set_irq(VersatilePbSic* s, int irq, int level) {
    if (level) {
        s->level |= 1u << irq;
    } else {
        s->level &= ~(1u << irq);
    }
    if (s->pic_enable & (1u << irq)) {
        zova_set_irq(s->parent[irq], level);
    }
    vpb_sic_update(s);
}

uint64_t vpb_sic_read(VersatilePbSic* s, hwaddr offset, unsigned) {
    // The case numbers are word indices, so PICENABLE, case 8, sits at byte offset 0x20.
    switch (offset >> 2) {
    case 0: return s->level & s->mask;  // STATUS
    case 1: return s->level;            // RAWSTAT
    case 2: return s->mask;             // ENABLE
    case 4: return s->level & 1;        // SOFTINT
    case 8: return s->pic_enable;       // PICENABLE
    default: log_guest_error("vpb_sic_read: Bad register offset 0x%x\n", unsigned(offset)); return 0;
    }
}

void vpb_sic_write(VersatilePbSic* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset >> 2) {
    case 2: s->mask |= value; break;   // ENSET
    case 3: s->mask &= ~value; break;  // ENCLR
    case 4:                            // SOFTINTSET
        if (value) {
            s->mask |= 1;
        }
        break;
    case 5:  // SOFTINTCLR
        if (value) {
            s->mask &= ~1u;
        }
        break;
    case 8:  // PICENSET
        s->pic_enable |= value & PIC_ENABLE_MASK;
        vpb_sic_update_pic(s);
        break;
    case 9:  // PICENCLR
        s->pic_enable &= ~value;
        vpb_sic_update_pic(s);
        break;
    default: log_guest_error("vpb_sic_write: Bad register offset 0x%x\n", unsigned(offset)); return;
    }
    vpb_sic_update(s);
}

constexpr MemoryRegionOps vpb_sic_ops{
    .read = hook<vpb_sic_read>,
    .write = hook<vpb_sic_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void vpb_sic_init(VersatilePbSic* s) {
    zdev_init_gpio_in(s, hook<vpb_sic_set_irq>, SIC_LINES);
    // The loop variable has to be a reference: sysbus_init_irq gets the address of the array
    // element itself, and output n belongs to line n.
    for (IRQ*& irq : s->parent) {
        sysbus_init_irq(s, &irq);
    }
    s->irq = 31;
    memory_region_init_with_ops(&s->iomem, s, &vpb_sic_ops, s, "vpb-sic", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// The output pointers and the combined index are left out, as vpb_sic_init sets them up for each
// device.
constexpr VMStateField vpb_sic_fields[] = {
    VMSTATE(VersatilePbSic, level),
    VMSTATE(VersatilePbSic, mask),
    VMSTATE(VersatilePbSic, pic_enable),
};

constexpr VMStateDescription vpb_sic_vmstate{
    .name = "versatilepb_sic",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vpb_sic_fields,
};

void vpb_sic_class_init(DeviceClass* dc, void*) { dc->vmsd = &vpb_sic_vmstate; }

const TypeRegistration<VersatilePbSic> vpb_sic_type{{
    .name = "versatilepb_sic",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<vpb_sic_init>,
    .class_init = hook<vpb_sic_class_init>,
}};

}  // namespace
}  // namespace zova
