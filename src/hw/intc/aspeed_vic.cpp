// The vectored interrupt controller of the Aspeed BMC SoCs: 51 sources with level or edge sensitivity, polarity
// and both-edge settings, routed to IRQ or FIQ. The 64-bit state words are seen through a legacy view of sources
// 31 to 0 and a newer view of low and high words.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_ASPEED_VIC[] = "aspeed.vic";

constexpr int ASPEED_VIC_NR_IRQS = 51;

constexpr uint64_t AVIC_NEW_BASE_OFFSET = 0x80;
constexpr uint64_t AVIC_L_MASK = 0xffffffffu;
constexpr uint64_t AVIC_H_MASK = 0x7ffffu;          // sources 50 to 32
constexpr uint64_t AVIC_EVENT_W_MASK = 0x78000ull;  // sources 50 to 47 in the high word

constexpr uint64_t AVIC_SENSE_RESET = 0x1f07fff8ffffull;
constexpr uint64_t AVIC_DUAL_EDGE_RESET = 0xf800070000ull;
constexpr uint64_t AVIC_EVENT_RESET = 0x5f07fff8ffffull;

ZOVA_TRACE_EVENT(aspeed_vic_read, "From 0x%lx of size %u: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_vic_write, "To 0x%lx of size %u: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_vic_set_irq, "Enabling IRQ %d: %d");
ZOVA_TRACE_EVENT(aspeed_vic_update_fiq, "Raising FIQ: %d");
ZOVA_TRACE_EVENT(aspeed_vic_update_irq, "Raising IRQ: %d");

struct AspeedVicState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* fiq = nullptr;
    uint64_t level = 0;
    uint64_t raw = 0;
    uint64_t select = 0;
    uint64_t enable = 0;
    uint64_t trigger = 0;
    uint64_t sense = 0;
    uint64_t dual_edge = 0;
    uint64_t event = 0;
};

void aspeed_vic_update(AspeedVicState* s) {
    const uint64_t new_fiq = s->raw & s->enable & s->select;
    const uint64_t new_irq = s->raw & s->enable & ~s->select;
    trace_aspeed_vic_update_fiq(new_fiq != 0);
    zova_set_irq(s->fiq, new_fiq != 0);
    trace_aspeed_vic_update_irq(new_irq != 0);
    zova_set_irq(s->irq, new_irq != 0);
}

void aspeed_vic_set_irq(AspeedVicState* s, int irq, int level) {
    if (irq < 0 || irq >= ASPEED_VIC_NR_IRQS) {
        log_guest_error("%s: Invalid interrupt number: %d\n", "aspeed_vic_set_irq", irq);
        return;
    }
    trace_aspeed_vic_set_irq(irq, level);
    const uint64_t bit = 1ull << irq;
    const bool high = level != 0;
    if (s->sense & bit) {
        const bool active = (s->event & bit) ? high : !high;
        s->raw = active ? s->raw | bit : s->raw & ~bit;
    } else {
        // Edges only set the raw status; the edge-triggered clear register clears it.
        const bool old = (s->level & bit) != 0;
        bool raise = false;
        if (s->dual_edge & bit) {
            raise = old != high;
        } else if (s->event & bit) {
            raise = !old && high;
        } else {
            raise = old && !high;
        }
        if (raise) {
            s->raw |= bit;
        }
    }
    s->level = high ? s->level | bit : s->level & ~bit;
    aspeed_vic_update(s);
}

/// The words of a new-view register: the low word at its address, sources 50 to 32 at address + 4.
uint64_t aspeed_vic_word(uint64_t value, bool high) { return high ? (value >> 32) & AVIC_H_MASK : value & AVIC_L_MASK; }

uint64_t aspeed_vic_read(AspeedVicState* s, hwaddr offset, unsigned size) {
    const bool high = offset >= AVIC_NEW_BASE_OFFSET && (offset & 4);
    const hwaddr reg = offset >= AVIC_NEW_BASE_OFFSET ? offset & ~hwaddr(4) : offset;
    uint64_t value = 0;
    switch (reg) {
    case 0x00:
    case 0x80: value = s->raw & s->enable & ~s->select; break;
    case 0x04:
    case 0x88: value = s->raw & s->enable & s->select; break;
    case 0x08:
    case 0x90: value = s->raw; break;
    case 0x0c:
    case 0x98: value = s->select; break;
    case 0x10:
    case 0xa0: value = s->enable; break;
    case 0x18:
    case 0xb0: value = s->trigger; break;
    case 0x24:
    case 0xc0: value = s->sense; break;
    case 0x28:
    case 0xc8: value = s->dual_edge; break;
    case 0x2c:
    case 0xd0: value = s->event; break;
    case 0xe0: value = s->raw & ~s->sense; break;
    case 0xa8:
    case 0xb8:
    case 0xd8:
        log_guest_error("%s: Read of write-only register with offset 0x%lx\n", "aspeed_vic_read", uint64_t(offset));
        break;
    default: log_guest_error("%s: Bad register at offset 0x%lx\n", "aspeed_vic_read", uint64_t(offset)); break;
    }
    value = aspeed_vic_word(value, high);
    trace_aspeed_vic_read(uint64_t(offset), size, value);
    return value;
}

void aspeed_vic_write(AspeedVicState* s, hwaddr offset, uint64_t data, unsigned size) {
    trace_aspeed_vic_write(uint64_t(offset), size, data);
    const bool is_new = offset >= AVIC_NEW_BASE_OFFSET;
    const bool high = is_new && (offset & 4);
    const hwaddr reg = is_new ? offset & ~hwaddr(4) : offset;
    // The bits of the state words that this access addresses, and the data moved to them.
    const uint64_t mask = high ? AVIC_H_MASK << 32 : AVIC_L_MASK;
    data = high ? (data & AVIC_H_MASK) << 32 : data & AVIC_L_MASK;

    switch (reg) {
    case 0x00:
    case 0x80:
    case 0x04:
    case 0x88:
    case 0x08:
    case 0x90:
    case 0x24:
    case 0xc0:
    case 0x28:
    case 0xc8:
    case 0xe0:
        log_guest_error("%s: Write of read-only register with offset 0x%lx\n", "aspeed_vic_write", uint64_t(offset));
        break;
    case 0x0c:
    case 0x98: s->select = (s->select & ~mask) | data; break;
    case 0x10:
    case 0xa0: s->enable |= data; break;
    case 0x14:
    case 0xa8: s->enable &= ~data; break;
    case 0x18:
    case 0xb0:
        log_unimp("%s: Software interrupts unavailable. IRQs requested: 0x%016lx\n", "aspeed_vic_write", data);
        break;
    case 0x1c:
    case 0xb8:
        log_unimp("%s: Software interrupts unavailable. IRQs to be cleared: 0x%016lx\n", "aspeed_vic_write", data);
        break;
    case 0x2c: log_guest_error("%s: Bad register at offset 0x%lx\n", "aspeed_vic_write", uint64_t(offset)); break;
    case 0xd0:
        if (high) {
            s->event = (s->event & ~(AVIC_EVENT_W_MASK << 32)) | (data & (AVIC_EVENT_W_MASK << 32));
        } else {
            log_guest_error("Ignoring invalid write to interrupt event register\n");
        }
        break;
    case 0x38:
    case 0xd8: s->raw &= ~(data & ~s->sense); break;
    default: log_guest_error("%s: Bad register at offset 0x%lx\n", "aspeed_vic_write", uint64_t(offset)); break;
    }
    aspeed_vic_update(s);
}

constexpr MemoryRegionOps aspeed_vic_ops{
    .read = hook<aspeed_vic_read>,
    .write = hook<aspeed_vic_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void aspeed_vic_reset(AspeedVicState* s) {
    s->level = 0;
    s->raw = 0;
    s->select = 0;
    s->enable = 0;
    s->trigger = 0;
    s->sense = AVIC_SENSE_RESET;
    s->dual_edge = AVIC_DUAL_EDGE_RESET;
    s->event = AVIC_EVENT_RESET;
}

void aspeed_vic_realize(AspeedVicState* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &aspeed_vic_ops, s, TYPE_ASPEED_VIC, 0x20000);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_in(s, hook<aspeed_vic_set_irq>, ASPEED_VIC_NR_IRQS);
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->fiq);
}

constexpr VMStateField aspeed_vic_fields[] = {
    VMSTATE(AspeedVicState, level),     VMSTATE(AspeedVicState, raw),     VMSTATE(AspeedVicState, select),
    VMSTATE(AspeedVicState, enable),    VMSTATE(AspeedVicState, trigger), VMSTATE(AspeedVicState, sense),
    VMSTATE(AspeedVicState, dual_edge), VMSTATE(AspeedVicState, event),
};
constexpr VMStateDescription aspeed_vic_vmstate{
    .name = "aspeed.new-vic",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = aspeed_vic_fields,
};

void aspeed_vic_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_vic_realize>;
    dc->reset = hook<aspeed_vic_reset>;
    dc->desc = "ASPEED Interrupt Controller (New)";
    dc->vmsd = &aspeed_vic_vmstate;
}

const TypeRegistration<AspeedVicState> aspeed_vic_type{{
    .name = TYPE_ASPEED_VIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_vic_class_init>,
}};

}  // namespace
}  // namespace zova
