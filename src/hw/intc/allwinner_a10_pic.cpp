// The Allwinner A10 interrupt controller: 95 sources in three banks with pending, FIQ select and mask words,
// combined into IRQ and FIQ and a vector register naming the lowest pending unmasked source.

#include <array>
#include <bit>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models the controller as words of source bits plus a few plain registers. Input changes and
// guest writes both end in aw_a10_pic_update, which derives the vector and the two output lines
// from the stored words. Reads return stored state and change nothing. Banked registers are found
// through one lookup shared by the read and write paths, and what it does not recognise falls
// through to the single registers or to a guest error.
constexpr char TYPE_AW_A10_PIC[] = "allwinner-a10-pic";

// Sources run from 0 to 94; source 94 is bit 30 of word 2, so no input drives that word's bit 31.
constexpr int AW_A10_PIC_INT_NR = 95;
constexpr int AW_A10_PIC_REG_NUM = 3;

enum Reg : hwaddr {
    AW_A10_PIC_VECTOR = 0x00,
    AW_A10_PIC_BASE_ADDR = 0x04,
    AW_A10_PIC_PROTECT = 0x08,
    AW_A10_PIC_NMI = 0x0c,
    AW_A10_PIC_IRQ_PENDING = 0x10,
    AW_A10_PIC_FIQ_PENDING = 0x20,
    AW_A10_PIC_SELECT = 0x30,
    AW_A10_PIC_ENABLE = 0x40,
    AW_A10_PIC_MASK = 0x50,
};

using Bank = std::array<uint32_t, AW_A10_PIC_REG_NUM>;

struct AwA10PicState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* parent_irq = nullptr;
    IRQ* parent_fiq = nullptr;
    uint32_t vector = 0;
    uint32_t base_addr = 0;
    uint32_t protect = 0;
    uint32_t nmi = 0;
    Bank irq_pending{};
    Bank fiq_pending{};
    Bank select{};
    Bank enable{};
    Bank mask{};
};

// Must run after any change to the pending, select or mask words, since neither the outputs nor
// the vector are computed on read.
void aw_a10_pic_update(AwA10PicState* s) {
    uint32_t irq = 0;
    uint32_t fiq = 0;
    s->vector = 0;
    for (int i = 0; i < AW_A10_PIC_REG_NUM; i++) {
        const uint32_t pending = s->irq_pending[i] & ~s->mask[i];
        irq |= pending;
        // FIQ takes the unmasked pending sources whose select bit is set. Such a source also
        // counts towards irq above, so it raises both lines.
        fiq |= s->select[i] & pending;
        if (!s->vector && pending) {
            // The register holds the source number times 4: bit 5 of word 1 is source 32 + 5 = 37,
            // which reads as 148.
            s->vector = uint32_t(32 * i + std::countr_zero(pending)) * 4;
        }
    }
    zova_set_irq(s->parent_irq, irq != 0);
    zova_set_irq(s->parent_fiq, fiq != 0);
}

// The pending bit follows the input level and is not latched, so a source that drops its line
// disappears from the pending word at once. Source 37 lands in word 37 / 32 = 1, bit 5.
void aw_a10_pic_set_irq(AwA10PicState* s, int irq, int level) {
    uint32_t& word = s->irq_pending[irq / 32];
    const uint32_t bit = 1u << (irq % 32);
    word = level ? word | bit : word & ~bit;
    aw_a10_pic_update(s);
}

/// The bank sits in bits 3:2 of the offset; a group's fourth word names no bank.
Bank* aw_a10_pic_bank(AwA10PicState* s, hwaddr offset) {
    // Offsets from 0x10 to 0x5f can name a bank. Index 3 is refused here because the arrays have
    // three words, so callers may index a returned bank without a check of their own; 0x5c, for
    // example, gives null.
    if (offset < AW_A10_PIC_IRQ_PENDING || offset >= AW_A10_PIC_MASK + 0x10 || ((offset >> 2) & 3) == 3) {
        return nullptr;
    }
    // Clearing the low four bits leaves the group's base: 0x54 becomes 0x50, the mask group, and
    // its bits 3:2 select word 1.
    switch (offset & ~hwaddr(0xf)) {
    case AW_A10_PIC_IRQ_PENDING: return &s->irq_pending;
    case AW_A10_PIC_FIQ_PENDING: return &s->fiq_pending;
    case AW_A10_PIC_SELECT: return &s->select;
    case AW_A10_PIC_ENABLE: return &s->enable;
    case AW_A10_PIC_MASK: return &s->mask;
    default: return nullptr;
    }
}

uint64_t aw_a10_pic_read(AwA10PicState* s, hwaddr offset, unsigned) {
    if (Bank* bank = aw_a10_pic_bank(s, offset)) {
        return (*bank)[(offset >> 2) & 3];
    }
    switch (offset) {
    case AW_A10_PIC_VECTOR: return s->vector;
    case AW_A10_PIC_BASE_ADDR: return s->base_addr;
    case AW_A10_PIC_PROTECT: return s->protect;
    case AW_A10_PIC_NMI: return s->nmi;
    default: log_guest_error("aw_a10_pic_read: Bad offset 0x%x\n", unsigned(offset)); return 0;
    }
}

void aw_a10_pic_write(AwA10PicState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    const unsigned index = (offset >> 2) & 3;
    if (Bank* bank = aw_a10_pic_bank(s, offset)) {
        if (bank == &s->fiq_pending) {
            s->fiq_pending[index] &= ~value;
        } else if (bank != &s->irq_pending) {  // the pending words follow the inputs only
            (*bank)[index] = value;
        }
    } else {
        switch (offset) {
        // The low two bits are dropped, so the base address reads back aligned to 4 bytes.
        case AW_A10_PIC_BASE_ADDR: s->base_addr = value & ~3u; break;
        case AW_A10_PIC_PROTECT: s->protect = value; break;
        case AW_A10_PIC_NMI: s->nmi = value; break;
        default: log_guest_error("aw_a10_pic_write: Bad offset 0x%x\n", unsigned(offset)); break;
        }
    }
    // A write to a mask or select word can change the outputs without any input moving, so the
    // result is recomputed here.
    aw_a10_pic_update(s);
}

constexpr MemoryRegionOps aw_a10_pic_ops{
    .read = hook<aw_a10_pic_read>,
    .write = hook<aw_a10_pic_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// With the mask words cleared, every source is unmasked after reset.
void aw_a10_pic_reset(AwA10PicState* s) {
    s->vector = 0;
    s->base_addr = 0;
    s->protect = 0;
    s->nmi = 0;
    s->irq_pending.fill(0);
    s->fiq_pending.fill(0);
    s->select.fill(0);
    s->enable.fill(0);
    s->mask.fill(0);
}

void aw_a10_pic_init(AwA10PicState* s) {
    zdev_init_gpio_in(s, hook<aw_a10_pic_set_irq>, AW_A10_PIC_INT_NR);
    // The order of these two calls fixes the output numbers: IRQ is output 0 and FIQ is output 1.
    sysbus_init_irq(s, &s->parent_irq);
    sysbus_init_irq(s, &s->parent_fiq);
    memory_region_init_with_ops(&s->iomem, s, &aw_a10_pic_ops, s, TYPE_AW_A10_PIC, 0x400);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField aw_a10_pic_fields[] = {
    VMSTATE(AwA10PicState, vector), VMSTATE(AwA10PicState, base_addr),   VMSTATE(AwA10PicState, protect),
    VMSTATE(AwA10PicState, nmi),    VMSTATE(AwA10PicState, irq_pending), VMSTATE(AwA10PicState, fiq_pending),
    VMSTATE(AwA10PicState, enable), VMSTATE(AwA10PicState, select),      VMSTATE(AwA10PicState, mask),
};
// The vector is saved although it is derived, because reads return the stored value and this
// description names no step that recomputes it after loading.
constexpr VMStateDescription aw_a10_pic_vmstate{
    .name = "a10.pic",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = aw_a10_pic_fields,
};

void aw_a10_pic_class_init(DeviceClass* dc) {
    dc->reset = hook<aw_a10_pic_reset>;
    dc->desc = "allwinner a10 pic";
    dc->vmsd = &aw_a10_pic_vmstate;
}

const TypeRegistration<AwA10PicState> aw_a10_pic_type{{
    .name = TYPE_AW_A10_PIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<aw_a10_pic_init>,
    .class_init = hook<aw_a10_pic_class_init>,
}};

}  // namespace
}  // namespace zova
