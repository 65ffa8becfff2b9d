// The Aspeed SD host wrapper: its info and debounce registers, the capabilities it shows of each slot, and the
// interrupt line that follows whichever slot changed last.

#include "hw/sd/aspeed_sdhci.h"

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Puts a small register block in front of up to two standard SDHCI slots and merges their
// interrupts into one line. Accesses below 0x100 end in `regs`, apart from four offsets that go
// straight to the capability and current fields of the slots. Realize maps each slot's own
// registers behind that block and wires its interrupt to an input of the wrapper. A level change
// on such an input updates the slot's bit in the status register, from which the output line is
// derived.
enum : hwaddr {
    ASPEED_SDHCI_INFO = 0x00,
    ASPEED_SDHCI_DEBOUNCE = 0x04,
    ASPEED_SDHCI_S0_MISC = 0x10,
    ASPEED_SDHCI_S0_MAX_CURR = 0x18,
    ASPEED_SDHCI_S1_MISC = 0x20,
    ASPEED_SDHCI_S1_MAX_CURR = 0x28,
    ASPEED_SDHCI_REG_SIZE = 0x100,
};

constexpr uint32_t ASPEED_SDHCI_INFO_SLOT0 = 1u << 16;
constexpr uint32_t ASPEED_SDHCI_INFO_SLOT1 = 1u << 17;
constexpr uint32_t ASPEED_SDHCI_INFO_RESET = 1u << 0;
constexpr uint32_t ASPEED_SDHCI_DEBOUNCE_RESET = 5;
constexpr uint64_t ASPEED_SDHCI_CAPABILITIES = 0x01E80080;
// The slot interrupt bits live in the last register, with bit n for slot n.
constexpr int ASPEED_SDHCI_IRQ_STATUS = ASPEED_SDHCI_NUM_REGS - 1;

ZOVA_TRACE_EVENT(aspeed_sdhci_read, "@0x%lx size %u: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_sdhci_write, "@0x%lx size %u: 0x%lx");

uint64_t aspeed_sdhci_read(AspeedSdhci* s, hwaddr offset, unsigned size) {
    uint32_t value = 0;
    switch (offset) {
    case ASPEED_SDHCI_S0_MISC: value = uint32_t(s->slots[0].capareg); break;
    case ASPEED_SDHCI_S0_MAX_CURR: value = uint32_t(s->slots[0].maxcurr); break;
    case ASPEED_SDHCI_S1_MISC: value = uint32_t(s->slots[1].capareg); break;
    case ASPEED_SDHCI_S1_MAX_CURR: value = uint32_t(s->slots[1].maxcurr); break;
    default:
        // The mapped region is 0x1000 bytes long, so offsets past the register block that no slot
        // covers still arrive here and must not index `regs`.
        if (offset < ASPEED_SDHCI_REG_SIZE) {
            value = s->regs[offset / 4];
        } else {
            log_guest_error("aspeed_sdhci_read: Out-of-bounds read at 0x%lx\n", offset);
        }
        break;
    }
    trace_aspeed_sdhci_read(offset, size, uint64_t(value));
    return value;
}

// Most offsets simply store the value. A write to a slot's field takes effect in the slot itself,
// and a later read of the same offset returns it from there.
void aspeed_sdhci_write(AspeedSdhci* s, hwaddr offset, uint64_t val, unsigned size) {
    const uint32_t value = uint32_t(val);
    trace_aspeed_sdhci_write(offset, size, val);
    switch (offset) {
    case ASPEED_SDHCI_INFO:
        // The reset bit clears itself.
        s->regs[0] = value & ~ASPEED_SDHCI_INFO_RESET;
        break;
    // The slots' registers change what the slots report from now on; realize checked them only once.
    case ASPEED_SDHCI_S0_MISC: s->slots[0].capareg = value; break;
    case ASPEED_SDHCI_S0_MAX_CURR: s->slots[0].maxcurr = value; break;
    case ASPEED_SDHCI_S1_MISC: s->slots[1].capareg = value; break;
    case ASPEED_SDHCI_S1_MAX_CURR: s->slots[1].maxcurr = value; break;
    default:
        if (offset < ASPEED_SDHCI_REG_SIZE) {
            s->regs[offset / 4] = value;
        } else {
            log_guest_error("aspeed_sdhci_write: Out-of-bounds write at 0x%lx\n", offset);
        }
        break;
    }
}

constexpr MemoryRegionOps aspeed_sdhci_ops{
    .read = hook<aspeed_sdhci_read>,
    .write = hook<aspeed_sdhci_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

/// The line is raised while either slot's bit of the status register is set.
void aspeed_sdhci_slot_irq(AspeedSdhci* s, int n, int level) {
    // Keeping one bit per slot stops one slot from dropping the line under the other: if slot 0
    // rises, slot 1 rises and slot 0 falls, the bits go 1, 3, 2 and the line stays high.
    if (level) {
        s->regs[ASPEED_SDHCI_IRQ_STATUS] |= 1u << n;
    } else {
        s->regs[ASPEED_SDHCI_IRQ_STATUS] &= ~(1u << n);
    }
    const uint32_t slot_bits = (1u << ASPEED_SDHCI_MAX_SLOTS) - 1;
    zova_set_irq(s->irq, (s->regs[ASPEED_SDHCI_IRQ_STATUS] & slot_bits) != 0);
}

void aspeed_sdhci_realize_slots(AspeedSdhci* s, Error** errp) {
    // Checked first, because the loop below indexes `slots` by this count.
    if (s->num_slots > ASPEED_SDHCI_MAX_SLOTS) {
        error_set_msg(errp, "num-slots must be at most %d, not %u", ASPEED_SDHCI_MAX_SLOTS, s->num_slots);
        return;
    }
    // The inputs must exist before the loop connects the slots' interrupts to them.
    zdev_init_gpio_in(s, hook<aspeed_sdhci_slot_irq>, s->num_slots);
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->mmio, s, &aspeed_sdhci_ops, s, TYPE_ASPEED_SDHCI, 0x1000);
    sysbus_init_mmio(s, &s->mmio);
    for (int i = 0; i < s->num_slots; i++) {
        SysBusSdhci* slot = &s->slots[i];
        // Properties have to be set before the slot is realized, which is when it takes them up.
        zdev_prop_set_uint8(slot, "sd-spec-version", 2);
        zdev_prop_set_uint64(slot, "capareg", ASPEED_SDHCI_CAPABILITIES);
        if (!sysbus_realize(slot, errp)) {
            return;
        }
        sysbus_connect_irq(slot, 0, zdev_get_gpio_in(s, i));
        // Slot 0 appears at 0x100 and slot 1 at 0x200, just behind the wrapper's own 0x100 bytes.
        memory_region_attach_subregion(&s->mmio, hwaddr(i + 1) * 0x100, sysbus_mmio_get_region(slot, 0));
    }
}

void aspeed_sdhci_reset_regs(AspeedSdhci* s) {
    for (uint32_t& reg : s->regs) {
        reg = 0;
    }
    // The info register tells the guest which slots exist: 0x30000 with two slots, 0x10000
    // otherwise. It comes after the loop, which would wipe it.
    s->regs[ASPEED_SDHCI_INFO / 4] =
        s->num_slots == 2 ? ASPEED_SDHCI_INFO_SLOT0 | ASPEED_SDHCI_INFO_SLOT1 : ASPEED_SDHCI_INFO_SLOT0;
    s->regs[ASPEED_SDHCI_DEBOUNCE / 4] = ASPEED_SDHCI_DEBOUNCE_RESET;
}

constexpr VMStateField aspeed_sdhci_fields[] = {VMSTATE(AspeedSdhci, regs)};
// Streams of version 0 are accepted too and are read with the same field list.
constexpr VMStateDescription aspeed_sdhci_vmstate{
    .name = TYPE_ASPEED_SDHCI,
    .version_id = 1,
    .minimum_version_id = 0,
    .fields = aspeed_sdhci_fields,
};

// The default of 0 gives a wrapper without inputs or slot windows, so whoever creates the device
// has to set the number.
constexpr Property aspeed_sdhci_properties[] = {PROPERTY(AspeedSdhci, num_slots, "num-slots", uint8_t{0})};

void aspeed_sdhci_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_sdhci_realize_slots>;
    dc->reset = hook<aspeed_sdhci_reset_regs>;
    dc->vmsd = &aspeed_sdhci_vmstate;
    device_class_set_props(dc, aspeed_sdhci_properties);
}

const TypeRegistration<AspeedSdhci> aspeed_sdhci_type{{
    .name = TYPE_ASPEED_SDHCI,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<aspeed_sdhci_class_init>,
}};

}  // namespace
}  // namespace zova
