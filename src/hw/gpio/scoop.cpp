// The Scoop2 ASIC of the Zaurus boards: sixteen GPIO lines and a few control registers on the system bus, and the
// boot-parameter block those boards leave in guest memory for the kernel.

#include "hw/gpio/scoop.h"

#include <array>
#include <cstring>

#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

enum : hwaddr {
    SCOOP_MCR = 0x00,
    SCOOP_CDR = 0x04,
    SCOOP_CSR = 0x08,
    SCOOP_CPR = 0x0c,
    SCOOP_CCR = 0x10,
    SCOOP_IRR_IRM = 0x14,
    SCOOP_IMR = 0x18,
    SCOOP_ISR = 0x1c,
    SCOOP_GPCR = 0x20,
    SCOOP_GPWR = 0x24,
    SCOOP_GPRR = 0x28,
};

// The three GPIO words are 32 bits wide but use only bits 0 to 15, one for each line. An output
// bit of gpio_level is what the guest drives, an input bit is what the pin last carried.
struct ScoopState : SysBusDevice {
    IRQ* handler[16] = {};
    MemoryRegion iomem;
    uint16_t status = 0;
    uint16_t power = 0;
    uint32_t gpio_level = 0;
    uint32_t gpio_dir = 0;
    uint32_t prev_level = 0;
    uint16_t mcr = 0;
    uint16_t cdr = 0;
    uint16_t ccr = 0;
    uint16_t irr = 0;
    uint16_t imr = 0;
    uint16_t isr = 0;
};

[[maybe_unused]] constexpr ObjectCast<ScoopState> SCOOP{TYPE_SCOOP};

// Only lines whose driven level differs from prev_level are signalled, and an input counts as low.
// Any change of gpio_level or gpio_dir by the guest must be followed by this call, or the lines go
// stale.
void scoop_gpio_handler_update(ScoopState* s) {
    const uint32_t level = s->gpio_level & s->gpio_dir;
    const uint32_t diff = s->prev_level ^ level;
    for (int bit = 0; bit < 16; bit++) {
        if (diff & (1u << bit)) {
            zova_set_irq(s->handler[bit], (level >> bit) & 1);
        }
    }
    s->prev_level = level;
}

uint64_t scoop_read(ScoopState* s, hwaddr addr, unsigned) {
    // Only the low six address bits are decoded, so the registers repeat every 64 bytes through
    // the 0x1000-byte window.
    switch (addr & 0x3f) {
    case SCOOP_MCR: return s->mcr;
    case SCOOP_CDR: return s->cdr;
    case SCOOP_CSR: return s->status;
    case SCOOP_CPR: return s->power;
    case SCOOP_CCR: return s->ccr;
    case SCOOP_IRR_IRM: return s->irr;
    case SCOOP_IMR: return s->imr;
    case SCOOP_ISR: return s->isr;
    case SCOOP_GPCR: return s->gpio_dir;
    case SCOOP_GPWR:
    case SCOOP_GPRR: return s->gpio_level;
    default: log_guest_error("scoop_read: bad register offset 0x%02lx\n", uint64_t(addr)); return 0;
    }
}

void scoop_write(ScoopState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint16_t value = uint16_t(value64);
    switch (addr & 0x3f) {
    case SCOOP_MCR: s->mcr = value; break;
    case SCOOP_CDR: s->cdr = value; break;
    case SCOOP_CPR:
        s->power = value;
        // Bit 7 brings bits 15 and 6 with it: a write of 0x0080 reads back as 0x80c0. Without bit
        // 7 the value is kept as written.
        if (value & 0x80) {
            s->power |= 0x8040;
        }
        break;
    case SCOOP_CCR: s->ccr = value; break;
    case SCOOP_IRR_IRM: s->irr = value; break;
    case SCOOP_IMR: s->imr = value; break;
    case SCOOP_ISR: s->isr = value; break;
    case SCOOP_GPCR:
        // Turning a line into an output drives its stored level at once, and turning it back into
        // an input drops the line to low.
        s->gpio_dir = value;
        scoop_gpio_handler_update(s);
        break;
    case SCOOP_GPWR:
    case SCOOP_GPRR: /* GPRR is probably R/O in real HW */
        // Only the output bits are the guest's to set; the input bits hold the levels latched from the pins.
        s->gpio_level = (s->gpio_level & ~s->gpio_dir) | (value & s->gpio_dir);
        scoop_gpio_handler_update(s);
        break;
    default: log_guest_error("scoop_write: bad register offset 0x%02lx\n", uint64_t(addr)); break;
    }
}

// An input only latches its level; the guest reads it through GPRR.
void scoop_gpio_set(ScoopState* s, int line, int level) {
    if (level) {
        s->gpio_level |= 1u << line;
    } else {
        s->gpio_level &= ~(1u << line);
    }
}

constexpr MemoryRegionOps scoop_ops{
    .read = hook<scoop_read>,
    .write = hook<scoop_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void scoop_init(ScoopState* s) {
    s->status = 0x02;
    zdev_init_gpio_out(s, s->handler, 16);
    zdev_init_gpio_in(s, hook<scoop_gpio_set>, 16);
    memory_region_init_with_ops(&s->iomem, s, &scoop_ops, s, TYPE_SCOOP, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// The registers return to their power-on values and every line becomes an input, so the outputs fall; the levels
// latched from the inputs are the pins' own and stay.
void scoop_reset(ScoopState* s) {
    s->status = 0x02;
    s->power = 0;
    // This needs the old direction mask, so it comes before gpio_dir is cleared. The handler
    // update at the end then sees no outputs and lowers each line that was high.
    s->gpio_level &= ~s->gpio_dir;
    s->gpio_dir = 0;
    s->mcr = 0;
    s->cdr = 0;
    s->ccr = 0;
    s->irr = 0;
    s->imr = 0;
    s->isr = 0;
    scoop_gpio_handler_update(s);
}

// Drives all sixteen lines and not just the differences, because the restored prev_level says
// nothing about what the receivers on this side currently hold. prev_level is then set to match
// what was sent.
int scoop_post_load(ScoopState* s, int) {
    const uint32_t level = s->gpio_level & s->gpio_dir;
    for (int i = 0; i < 16; i++) {
        zova_set_irq(s->handler[i], (level >> i) & 1);
    }
    s->prev_level = level;
    return 0;
}

// Selects the two padding bytes that only a version 0 stream carries at its end; a version 1
// stream has none.
bool is_version_0(void*, int version_id) { return version_id == 0; }

// Returns false if any of the three words has a bit above 15, which neither a 16-bit guest write
// nor one of the sixteen input lines can set.
bool vmstate_scoop_validate(ScoopState* s, int) {
    return !(s->prev_level & 0xffff0000) && !(s->gpio_level & 0xffff0000) && !(s->gpio_dir & 0xffff0000);
}

constexpr VMStateField scoop_fields[] = {
    VMSTATE(ScoopState, status),
    VMSTATE(ScoopState, power),
    VMSTATE(ScoopState, gpio_level),
    VMSTATE(ScoopState, gpio_dir),
    VMSTATE(ScoopState, prev_level),
    VMSTATE_VALIDATE("irq levels are 16 bit", hook<vmstate_scoop_validate>),
    VMSTATE(ScoopState, mcr),
    VMSTATE(ScoopState, cdr),
    VMSTATE(ScoopState, ccr),
    VMSTATE(ScoopState, irr),
    VMSTATE(ScoopState, imr),
    VMSTATE(ScoopState, isr),
    VMSTATE_UNUSED(2).when(is_version_0),
};
constexpr VMStateDescription scoop_vmstate{
    .name = TYPE_SCOOP,
    .version_id = 1,
    .minimum_version_id = 0,
    .post_load = hook<scoop_post_load>,
    .fields = scoop_fields,
};

void scoop_class_init(DeviceClass* dc) {
    dc->desc = "Scoop2 Sharp custom ASIC";
    dc->vmsd = &scoop_vmstate;
    dc->reset = hook<scoop_reset>;
}

const TypeRegistration<ScoopState> scoop_type{{
    .name = TYPE_SCOOP,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<scoop_init>,
    .class_init = hook<scoop_class_init>,
}};

// Little-endian words and four-character tags, as the kernel reads them.
void put_word(std::array<uint8_t, 64>& block, size_t offset, int32_t value) {
    // The cast makes the shifts work on the plain bit pattern: -1 becomes four 0xff bytes and 125
    // becomes 7d 00 00 00.
    const uint32_t v = uint32_t(value);
    for (size_t i = 0; i < 4; i++) {
        block[offset + i] = uint8_t(v >> (8 * i));
    }
}

// The array type accepts only four-character literals; the fifth element is the terminator and is
// not copied.
void put_tag(std::array<uint8_t, 64>& block, size_t offset, const char (&tag)[5]) {
    std::memcpy(&block[offset], tag, 4);
}

}  // namespace

void scoop_param_block_write(hwaddr base) {
    // Zero initialisation supplies the bytes that no call below sets, among them the 15 after
    // offset 12. The offsets are fixed and the last word, at 60, ends exactly at byte 64.
    std::array<uint8_t, 64> block{};
    put_tag(block, 0, "CMAD");
    put_word(block, 4, 125);
    put_tag(block, 8, "UUID");
    block[12] = 0xff;  // then 15 zero bytes
    put_tag(block, 28, "TUCH");
    put_word(block, 32, -1);
    put_word(block, 36, 0);
    put_word(block, 40, 0);
    put_word(block, 44, 0);
    put_tag(block, 48, "BVAD");
    put_word(block, 52, -1);
    put_tag(block, 56, "PHAD");
    put_word(block, 60, 1);
    system_memory_write(base, block);
}

}  // namespace zova
