// The i.MX31 advanced vectored interrupt controller: 64 sources routed to IRQ or FIQ, a 4-bit priority per
// source with a mask level for normal interrupts, and vector registers that acknowledge the best pending source.

#include <array>
#include <bit>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Sources are kept as bits of 64-bit masks, and both output lines are computed afresh from those
// masks after an input change, an effective register write or an acknowledgement. An input sets or
// clears its bit in the pending mask; the enable and type masks then decide whether it counts and
// for which line. Software reads a vector register to learn the chosen source, and that read also
// clears the source's pending bit. Register accesses pass through small read and write functions
// that serve the priority words themselves and leave the rest to a table-driven map.
constexpr char TYPE_IMX_AVIC[] = "imx.avic";

constexpr int IMX_AVIC_NUM_IRQS = 64;
// The INTCNTL bits that a write may change; the register's row marks the complement read-only.
constexpr uint32_t IMX_AVIC_INTCNTL_MASK = 0x017c0000;
constexpr uint32_t IMX_AVIC_NO_PRIO_MASK = 0x1f;  // priority masking off

struct ImxAvicState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* fiq = nullptr;
    // Bit n stands for source n here and in the next two masks. Inputs, the force registers and
    // acknowledgements all change this one mask, so it does not record who raised a source.
    uint64_t pending = 0;
    uint64_t enabled = 0;
    uint64_t is_fiq = 0;
    uint32_t intcntl = 0;
    // Holds 5 bits although priorities have 4. The value 0x1f switches the comparison off, while
    // 0x10 to 0x1e exceed every priority and so hold back all normal sources.
    uint32_t intmask = IMX_AVIC_NO_PRIO_MASK;
    // Eight priorities to a word, source 0 in the low four bits of prio[0].
    std::array<uint32_t, 8> prio{};
};

// Source 10, for example, is in word 10 / 8 = 1 at bit 4 * (10 % 8) = 8, so its priority is bits 8
// to 11 of prio[1].
int imx_avic_prio(const ImxAvicState* s, int irq) { return int((s->prio[size_t(irq / 8)] >> (4 * (irq % 8))) & 0xf); }

// Drives both lines from the current masks and changes no state, so it may be called again at no
// cost. The priority mask has no effect on the FIQ line.
void imx_avic_update(ImxAvicState* s) {
    zova_set_irq(s->fiq, (s->pending & s->enabled & s->is_fiq) != 0);

    const uint64_t normal = s->pending & s->enabled & ~s->is_fiq;
    // With nothing pending or with masking off no priority has to be looked up: the line simply
    // follows whether a normal source exists.
    if (!normal || s->intmask == IMX_AVIC_NO_PRIO_MASK) {
        zova_set_irq(s->irq, normal != 0);
        return;
    }
    for (int i = 0; i < IMX_AVIC_NUM_IRQS; i++) {
        // A priority must be strictly above the mask level: with intmask 3 a source of priority 3
        // stays held back and one of priority 4 raises the line.
        if (((normal >> i) & 1) && imx_avic_prio(s, i) > int(s->intmask)) {
            zova_set_irq(s->irq, 1);
            return;
        }
    }
    zova_set_irq(s->irq, 0);
}

void imx_avic_set_irq(ImxAvicState* s, int irq, int level) {
    // The 64-bit one matters, since a plain int could not be shifted as far as source 63.
    const uint64_t bit = uint64_t(1) << irq;
    s->pending = level ? s->pending | bit : s->pending & ~bit;
    imx_avic_update(s);
}

/// Acknowledges the normal source of highest priority; among equals the highest-numbered one.
uint32_t imx_avic_normal_vector(ImxAvicState* s) {
    const uint64_t flags = s->pending & s->enabled & ~s->is_fiq;
    int best = -1;
    int prio = -1;
    // Counting down while replacing the best only on a strictly greater priority is what lets the
    // highest number win a tie. Starting from -1 lets a source of priority 0 be chosen too.
    for (int i = IMX_AVIC_NUM_IRQS - 1; i >= 0; i--) {
        if ((flags >> i) & 1) {
            const int p = imx_avic_prio(s, i);
            if (p > prio) {
                prio = p;
                best = i;
            }
        }
    }
    // Nothing to acknowledge: all ones is returned and neither the masks nor the lines change.
    if (best < 0) {
        return 0xffffffff;
    }
    // The bit is cleared before the update so that the line reflects only the sources that remain.
    s->pending &= ~(uint64_t(1) << best);
    imx_avic_update(s);
    // Source 10 with priority 3 is reported as 0x000a0003.
    return (uint32_t(best) << 16) | uint32_t(prio);
}

// Acknowledges the lowest-numbered pending FIQ source; the priorities are not consulted, and the
// result is the bare source number.
uint32_t imx_avic_fast_vector(ImxAvicState* s) {
    const uint64_t flags = s->pending & s->enabled & s->is_fiq;
    // This return also protects the shift below, because countr_zero of 0 gives 64, which is no
    // valid shift count for a 64-bit value.
    if (!flags) {
        return 0xffffffff;
    }
    const int i = std::countr_zero(flags);
    s->pending &= ~(uint64_t(1) << i);
    imx_avic_update(s);
    return uint32_t(i);
}

// ---- Registers ----

constexpr BitField INTNUM{0, 6};

// Takes a source number, not a mask. The field's six bits keep the shift within 0 to 63, and the
// lines are recomputed by imx_avic_write once the handler is done.
void imx_avic_enable_number(ImxAvicState* s, hwaddr, uint32_t, uint32_t value) {
    s->enabled |= uint64_t(1) << INTNUM.get(value);
}

void imx_avic_disable_number(ImxAvicState* s, hwaddr, uint32_t, uint32_t value) {
    s->enabled &= ~(uint64_t(1) << INTNUM.get(value));
}

uint32_t imx_avic_nivecsr(ImxAvicState* s, hwaddr, uint32_t) { return imx_avic_normal_vector(s); }

uint32_t imx_avic_fivecsr(ImxAvicState* s, hwaddr, uint32_t) { return imx_avic_fast_vector(s); }

// Half 1 is sources 32 to 63 and Half 0 is 0 to 31. The value is the raw pending mask, whether or
// not a source is enabled.
template <unsigned Half>
uint32_t imx_avic_intsrc(ImxAvicState* s, hwaddr, uint32_t) {
    return uint32_t(s->pending >> (32 * Half));
}

// The same selection that imx_avic_update uses for the IRQ line, but before the priority mask, so
// a bit can be set here while the line is low.
template <unsigned Half>
uint32_t imx_avic_nipnd(ImxAvicState* s, hwaddr, uint32_t) {
    return uint32_t((s->pending & s->enabled & ~s->is_fiq) >> (32 * Half));
}

template <unsigned Half>
uint32_t imx_avic_fipnd(ImxAvicState* s, hwaddr, uint32_t) {
    return uint32_t((s->pending & s->enabled & s->is_fiq) >> (32 * Half));
}

// The status registers ignore writes without a word; the force registers read 0. The priorities and the vector
// registers, which answer at any offset within them, are served before the map.
constexpr RegisterRow<ImxAvicState> imx_avic_rows[] = {
    {.offset = 0x00, .name = "INTCNTL", .field = register_field<&ImxAvicState::intcntl>, .ro = ~IMX_AVIC_INTCNTL_MASK},
    {.offset = 0x04, .name = "NIMASK", .field = register_field<&ImxAvicState::intmask>, .ro = ~IMX_AVIC_NO_PRIO_MASK},
    {.offset = 0x08, .name = "INTENNUM", .post_write = imx_avic_enable_number},
    {.offset = 0x0c, .name = "INTDISNUM", .post_write = imx_avic_disable_number},
    {.offset = 0x10, .name = "INTENABLEH", .field = register_half_field<&ImxAvicState::enabled, 1>},
    {.offset = 0x14, .name = "INTENABLEL", .field = register_half_field<&ImxAvicState::enabled, 0>},
    {.offset = 0x18, .name = "INTTYPEH", .field = register_half_field<&ImxAvicState::is_fiq, 1>},
    {.offset = 0x1c, .name = "INTTYPEL", .field = register_half_field<&ImxAvicState::is_fiq, 0>},
    {.offset = 0x40, .name = "NIVECSR", .post_read = imx_avic_nivecsr},
    {.offset = 0x44, .name = "FIVECSR", .post_read = imx_avic_fivecsr},
    {.offset = 0x48, .name = "INTSRCH", .post_read = imx_avic_intsrc<1>},
    {.offset = 0x4c, .name = "INTSRCL", .post_read = imx_avic_intsrc<0>},
    {.offset = 0x50,
     .name = "INTFRCH",
     .post_write = [](ImxAvicState* s, hwaddr, uint32_t,
                      uint32_t value) { register_half_field<&ImxAvicState::pending, 1>.set(s, 0, value); }},
    {.offset = 0x54,
     .name = "INTFRCL",
     .post_write = [](ImxAvicState* s, hwaddr, uint32_t,
                      uint32_t value) { register_half_field<&ImxAvicState::pending, 0>.set(s, 0, value); }},
    {.offset = 0x58, .name = "NIPNDH", .post_read = imx_avic_nipnd<1>},
    {.offset = 0x5c, .name = "NIPNDL", .post_read = imx_avic_nipnd<0>},
    {.offset = 0x60, .name = "FIPNDH", .post_read = imx_avic_fipnd<1>},
    {.offset = 0x64, .name = "FIPNDL", .post_read = imx_avic_fipnd<0>},
    {.offset = 0x100, .name = "VECTOR0", .reset = 4},
};
// Checks the row table while compiling, so a malformed row stops the build.
static_assert(register_rows_valid(imx_avic_rows));

void imx_avic_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("[imx.avic]%s: Bad register at offset 0x%lx\n", prefix, uint64_t(offset));
}

constexpr RegisterMap<ImxAvicState> imx_avic_map{
    .rows = imx_avic_rows,
    .read_prefix = "imx_avic_read",
    .write_prefix = "imx_avic_write",
    .log_bad_offset = imx_avic_log_bad_offset,
};

constexpr hwaddr PRIORITIES = 0x20;
constexpr hwaddr PRIORITIES_END = 0x40;
constexpr hwaddr VECTORS = 0x100;
constexpr hwaddr VECTORS_LAST = 0x2fc;

/// NIPRIORITY7 comes first.
uint32_t& imx_avic_priority(ImxAvicState* s, hwaddr offset) { return s->prio[7 - (offset - PRIORITIES) / 4]; }

// The priority words are answered whole, whatever the size. Offset 0x20 gives prio[7] and 0x3c
// gives prio[0]. Other reads go to the map, where the two vector registers change state as they
// are read.
uint64_t imx_avic_read(ImxAvicState* s, hwaddr offset, unsigned size) {
    if (offset >= PRIORITIES && offset < PRIORITIES_END) {
        return imx_avic_priority(s, offset);
    }
    return register_map_read(imx_avic_map, s, offset, size);
}

// A write to a status register changes nothing, not even the lines.
void imx_avic_write(ImxAvicState* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    if (offset >= VECTORS && offset <= VECTORS_LAST) {
        log_unimp("[imx.avic]imx_avic_write: vector %d ignored\n", int((offset - VECTORS) >> 2));
    } else if (offset >= PRIORITIES && offset < PRIORITIES_END) {
        imx_avic_priority(s, offset) = value;
    } else {
        unsigned index = 0;
        const RegisterRow<ImxAvicState>* row = register_map_find(imx_avic_map, offset, &index);
        // A row with neither storage nor a write handler is a status register. It is caught here
        // because the map's write and the update at the end must both be skipped.
        if (row && !row->field && !row->post_write) {
            return;
        }
        register_map_write(imx_avic_map, s, offset, value, size);
    }
    // Enable, type, mask, force and priority writes can all change the outcome, so one update here
    // serves them all.
    imx_avic_update(s);
}

constexpr MemoryRegionOps imx_avic_ops{
    .read = hook<imx_avic_read>,
    .write = hook<imx_avic_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Leaves every source disabled, routed to IRQ and at priority 0, with priority masking off.
void imx_avic_reset(ImxAvicState* s) {
    s->pending = 0;
    s->enabled = 0;
    s->is_fiq = 0;
    s->intmask = IMX_AVIC_NO_PRIO_MASK;
    s->intcntl = 0;
    s->prio.fill(0);
}

void imx_avic_init(ImxAvicState* s) {
    memory_region_init_with_ops(&s->iomem, s, &imx_avic_ops, s, TYPE_IMX_AVIC, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // The input count matches the width of the masks, so a source number is always a valid bit
    // index. The IRQ output is registered before the FIQ output, which makes them outputs 0 and 1.
    zdev_init_gpio_in(s, hook<imx_avic_set_irq>, IMX_AVIC_NUM_IRQS);
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->fiq);
}

// The same six members that reset sets. The region and the two lines are left out because init
// sets them up.
constexpr VMStateField imx_avic_fields[] = {
    VMSTATE(ImxAvicState, pending), VMSTATE(ImxAvicState, enabled), VMSTATE(ImxAvicState, is_fiq),
    VMSTATE(ImxAvicState, intcntl), VMSTATE(ImxAvicState, intmask), VMSTATE(ImxAvicState, prio),
};
constexpr VMStateDescription imx_avic_vmstate{
    .name = TYPE_IMX_AVIC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = imx_avic_fields,
};

void imx_avic_class_init(DeviceClass* dc) {
    dc->reset = hook<imx_avic_reset>;
    dc->vmsd = &imx_avic_vmstate;
    dc->desc = "i.MX Advanced Vector Interrupt Controller";
}

const TypeRegistration<ImxAvicState> imx_avic_type{{
    .name = TYPE_IMX_AVIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<imx_avic_init>,
    .class_init = hook<imx_avic_class_init>,
}};

}  // namespace
}  // namespace zova
