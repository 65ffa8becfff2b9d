// The Integrator interrupt controller: 32 inputs, each enabled separately onto an IRQ and an FIQ output, and
// a software interrupt on input 0. The Integrator/CP has two: the primary one and a secondary one in front of
// its input 26.

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// One word of input levels is combined with two independent enable words to give the two outputs,
// so a source may drive IRQ, FIQ, both or neither. Input changes and register writes alter these
// words and then recompute both lines. Nothing is latched or acknowledged: an output falls once no
// enabled input is high. The software interrupt has no storage of its own but sets and clears the
// level bit of input 0, which it shares with whatever is wired there.
struct IntegratorPic : SysBusDevice {
    MemoryRegion iomem;
    uint32_t level = 0;
    uint32_t irq_enabled = 0;
    uint32_t fiq_enabled = 0;
    IRQ* parent_irq = nullptr;
    IRQ* parent_fiq = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<IntegratorPic> INTEGRATOR_PIC{"integrator_pic"};

void icp_pic_update(IntegratorPic* s) {
    zova_set_irq(s->parent_irq, (s->level & s->irq_enabled) != 0);
    zova_set_irq(s->parent_fiq, (s->level & s->fiq_enabled) != 0);
}

// Also called by the register write handler for the software interrupt. The numbers 0 to 31 match
// the 32 inputs registered at init, which keeps the shift valid.
void icp_pic_set_irq(IntegratorPic* s, int irq, int level) {
    if (level) {
        s->level |= 1u << irq;
    } else {
        s->level &= ~(1u << irq);
    }
    icp_pic_update(s);
}

uint64_t icp_pic_read(IntegratorPic* s, hwaddr offset, unsigned) {
    // Dividing by four makes any byte offset within a word select that word. With level 0x5 and
    // irq_enabled 0x4, word 0 reads 0x4 and word 1 reads 0x5.
    switch (offset >> 2) {
    case 0: return s->level & s->irq_enabled;  // IRQ_STATUS
    case 1: return s->level;                   // IRQ_RAWSTAT
    case 2: return s->irq_enabled;             // IRQ_ENABLESET
    case 4: return s->level & 1;               // INT_SOFTSET
    case 8: return s->level & s->fiq_enabled;  // FRQ_STATUS
    case 9: return s->level;                   // FRQ_RAWSTAT
    case 10: return s->fiq_enabled;            // FRQ_ENABLESET
    default: log_guest_error("icp_pic_read: Bad offset 0x%lX\n", uint64_t(offset)); return 0;
    }
}

void icp_pic_write(IntegratorPic* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset >> 2) {
    // Set and clear are separate registers, so software needs no read-modify-write: 0x3 written
    // here and then 0x1 to the next word leaves 0x2 enabled.
    case 2: s->irq_enabled |= value; break;   // IRQ_ENABLESET
    case 3: s->irq_enabled &= ~value; break;  // IRQ_ENABLECLR
    case 4:                                   // INT_SOFTSET
        // A write with bit 0 clear does nothing; lowering the software interrupt takes a write to
        // the other register.
        if (value & 1) {
            icp_pic_set_irq(s, 0, 1);
        }
        break;
    case 5:  // INT_SOFTCLR
        if (value & 1) {
            icp_pic_set_irq(s, 0, 0);
        }
        break;
    case 10: s->fiq_enabled |= value; break;   // FRQ_ENABLESET
    case 11: s->fiq_enabled &= ~value; break;  // FRQ_ENABLECLR
    // Returns before the update because no state has changed.
    default: log_guest_error("icp_pic_write: Bad offset 0x%lX\n", uint64_t(offset)); return;
    }
    icp_pic_update(s);
}

constexpr MemoryRegionOps icp_pic_ops{
    .read = hook<icp_pic_read>,
    .write = hook<icp_pic_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void icp_pic_init(IntegratorPic* s) {
    zdev_init_gpio_in(s, hook<icp_pic_set_irq>, 32);
    sysbus_init_irq(s, &s->parent_irq);
    sysbus_init_irq(s, &s->parent_fiq);
    // The window is far larger than the registers, which end at 0x2f; accesses beyond them reach
    // the handlers and are logged.
    memory_region_init_with_ops(&s->iomem, s, &icp_pic_ops, s, "icp-pic", 0x00800000);
    sysbus_init_mmio(s, &s->iomem);
}

// The three words from which both outputs are computed; the lines themselves are not saved.
constexpr VMStateField icp_pic_fields[] = {
    VMSTATE(IntegratorPic, level),
    VMSTATE(IntegratorPic, irq_enabled),
    VMSTATE(IntegratorPic, fiq_enabled),
};

constexpr VMStateDescription icp_pic_vmstate{
    .name = "icp_pic",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = icp_pic_fields,
};

void icp_pic_class_init(DeviceClass* dc, void*) { dc->vmsd = &icp_pic_vmstate; }

const TypeRegistration<IntegratorPic> icp_pic_type{{
    .name = "integrator_pic",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<icp_pic_init>,
    .class_init = hook<icp_pic_class_init>,
}};

}  // namespace
}  // namespace zova
