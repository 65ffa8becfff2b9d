// The BCM2835 interrupt controller: 64 GPU sources and 8 ARM sources gathered into one IRQ and one FIQ, with
// enable and disable registers and a basic-pending register that repeats a few GPU sources.

#include <array>
#include <cassert>

#include "base/trace/trace.h"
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

// Holds the raw level of each input line beside the enable masks, and derives the rest from those.
// A line handler, a register write or a reset changes the state and then calls bcm2835_ic_update,
// which works out both outputs afresh, so no output depends on the order in which changes arrived.
// Pending registers are computed at the moment of the read from the same levels and masks and have
// no storage of their own. New code that alters a level, an enable or the FIQ selection must end
// with that same update call, or the outputs go stale.
constexpr char TYPE_BCM2835_IC[] = "bcm2835-ic";

constexpr int GPU_IRQS = 64;
constexpr int ARM_IRQS = 8;

enum Reg : hwaddr {
    IRQ_PEND_BASIC = 0x00,
    IRQ_PEND_1 = 0x04,
    IRQ_PEND_2 = 0x08,
    FIQ_CONTROL = 0x0c,
    IRQ_ENABLE_1 = 0x10,
    IRQ_ENABLE_2 = 0x14,
    IRQ_ENABLE_BASIC = 0x18,
    IRQ_DISABLE_1 = 0x1c,
    IRQ_DISABLE_2 = 0x20,
    IRQ_DISABLE_BASIC = 0x24,
};

/// The GPU sources that basic pending repeats in its bits 10 to 20.
constexpr std::array<uint8_t, 11> basic_pending_sources = {7, 9, 10, 18, 19, 53, 54, 55, 56, 57, 62};

ZOVA_TRACE_EVENT(bcm2835_ic_set_gpu_irq, "GPU irq #%d level %d");
ZOVA_TRACE_EVENT(bcm2835_ic_set_cpu_irq, "CPU irq #%d level %d");

// The levels mirror the input lines whether or not they are enabled, so a source that is already
// high takes effect as soon as its enable bit is set.
struct Bcm2835IcState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* fiq = nullptr;
    uint64_t gpu_irq_level = 0;
    uint64_t gpu_irq_enable = 0;
    uint8_t arm_irq_level = 0;
    uint8_t arm_irq_enable = 0;
    bool fiq_enable = false;
    // Numbers both kinds of source in one range: 0 to 63 are the GPU sources, 64 to 71 the ARM
    // sources.
    uint8_t fiq_select = 0;
};

// Drives both outputs from the current state and is harmless to repeat. With GPU source 3 high,
// the IRQ rises only if bit 3 of gpu_irq_enable is also set.
void bcm2835_ic_update(Bcm2835IcState* s) {
    const bool set = (s->gpu_irq_level & s->gpu_irq_enable) || (s->arm_irq_level & s->arm_irq_enable);
    zova_set_irq(s->irq, set);

    // The FIQ source is taken unmasked by the enables. Selections past the ARM sources name nothing.
    bool fiq = false;
    // A selection of 66 tests bit 2 of arm_irq_level. The range checks also keep the shift counts
    // below the width of each level field; a selection of 72 or more leaves the FIQ low.
    if (s->fiq_enable) {
        if (s->fiq_select < GPU_IRQS) {
            fiq = (s->gpu_irq_level >> s->fiq_select) & 1;
        } else if (s->fiq_select < GPU_IRQS + ARM_IRQS) {
            fiq = (s->arm_irq_level >> (s->fiq_select - GPU_IRQS)) & 1;
        }
    }
    zova_set_irq(s->fiq, fiq);
}

void bcm2835_ic_set_gpu_irq(Bcm2835IcState* s, int irq, int level) {
    assert(irq >= 0 && irq < GPU_IRQS);
    trace_bcm2835_ic_set_gpu_irq(irq, level);
    // The one is widened before the shift because irq goes up to 63, and shifting a plain int that
    // far is undefined.
    const uint64_t bit = uint64_t(1) << irq;
    s->gpu_irq_level = level ? s->gpu_irq_level | bit : s->gpu_irq_level & ~bit;
    bcm2835_ic_update(s);
}

// Same scheme as the GPU handler, but irq counts from 0 within the ARM bank, without the offset of
// 64 that the FIQ selection uses.
void bcm2835_ic_set_arm_irq(Bcm2835IcState* s, int irq, int level) {
    assert(irq >= 0 && irq < ARM_IRQS);
    trace_bcm2835_ic_set_cpu_irq(irq, level);
    const uint8_t bit = uint8_t(1u << irq);
    s->arm_irq_level = level ? s->arm_irq_level | bit : s->arm_irq_level & ~bit;
    bcm2835_ic_update(s);
}

// Bits 0 to 7 are the enabled ARM sources, bit 8 tells that something is pending in GPU sources 0
// to 31, and bit 9 the same for 32 to 63. GPU source 53, enabled and high, sets bit 9 and, being
// at index 5 of the table, bit 15, which gives 0x8200.
uint32_t bcm2835_ic_basic_pending(const Bcm2835IcState* s) {
    const uint64_t gpu_pend = s->gpu_irq_level & s->gpu_irq_enable;
    uint32_t res = s->arm_irq_level & s->arm_irq_enable;
    // The inner cast cuts gpu_pend to its low 32 bits, so only sources 0 to 31 count here.
    res |= uint32_t(uint32_t(gpu_pend) != 0) << 8;
    res |= uint32_t((gpu_pend >> 32) != 0) << 9;
    for (size_t i = 0; i < basic_pending_sources.size(); i++) {
        res |= uint32_t((gpu_pend >> basic_pending_sources[i]) & 1) << (10 + i);
    }
    return res;
}

// ---- Registers ----

constexpr BitField FIQ_ENABLE{7};
constexpr BitField FIQ_SOURCE{0, 7};
// These are the bits outside the eight ARM sources. The basic enable and disable rows use them as
// their read-only mask, since arm_irq_enable is only eight bits wide.
constexpr uint32_t ARM_IRQ_BITS = ~0xffu;

uint32_t bcm2835_ic_pend_basic(Bcm2835IcState* s, hwaddr, uint32_t) { return bcm2835_ic_basic_pending(s); }

// Half 0 gives sources 0 to 31 and half 1 gives 32 to 63, masked by the enables before the shift.
template <unsigned Half>
uint32_t bcm2835_ic_pend_gpu(Bcm2835IcState* s, hwaddr, uint32_t) {
    return uint32_t((s->gpu_irq_level & s->gpu_irq_enable) >> (32 * Half));
}

// Rebuilds the register from the two fields: ARM source 2 selected and enabled reads as 0x80 |
// 0x42 = 0xc2.
uint32_t bcm2835_ic_fiq_control(Bcm2835IcState* s, hwaddr, uint32_t) {
    return uint32_t(FIQ_ENABLE.make(s->fiq_enable) | s->fiq_select);
}

// Keeps only the enable bit and the source number, so higher bits written are lost on read-back.
// The update is needed at once because the newly chosen source may already be high.
void bcm2835_ic_fiq_control_written(Bcm2835IcState* s, hwaddr, uint32_t, uint32_t value) {
    s->fiq_enable = FIQ_ENABLE.get(value);
    s->fiq_select = uint8_t(FIQ_SOURCE.get(value));
    bcm2835_ic_update(s);
}

// The row has changed the enable mask through its field by the time this runs, so only the outputs
// are left to bring in line.
void bcm2835_ic_written(Bcm2835IcState* s, hwaddr, uint32_t, uint32_t) { bcm2835_ic_update(s); }

// A disable register reads the complement of what is enabled.
uint32_t bcm2835_ic_complement(Bcm2835IcState*, hwaddr, uint32_t value) { return ~value; }

// The enable and disable registers set and clear the bits written; the pending registers take no writes.
constexpr RegisterRow<Bcm2835IcState> bcm2835_ic_rows[] = {
    {.offset = IRQ_PEND_BASIC, .name = "IRQ_PEND_BASIC", .no_write = true, .post_read = bcm2835_ic_pend_basic},
    {.offset = IRQ_PEND_1, .name = "IRQ_PEND_1", .no_write = true, .post_read = bcm2835_ic_pend_gpu<0>},
    {.offset = IRQ_PEND_2, .name = "IRQ_PEND_2", .no_write = true, .post_read = bcm2835_ic_pend_gpu<1>},
    {.offset = FIQ_CONTROL,
     .name = "FIQ_CONTROL",
     .post_write = bcm2835_ic_fiq_control_written,
     .post_read = bcm2835_ic_fiq_control},
    {.offset = IRQ_ENABLE_1,
     .name = "IRQ_ENABLE_1",
     .field = register_half_field<&Bcm2835IcState::gpu_irq_enable, 0>,
     .alias = RegisterAlias::Set,
     .post_write = bcm2835_ic_written},
    {.offset = IRQ_ENABLE_2,
     .name = "IRQ_ENABLE_2",
     .field = register_half_field<&Bcm2835IcState::gpu_irq_enable, 1>,
     .alias = RegisterAlias::Set,
     .post_write = bcm2835_ic_written},
    {.offset = IRQ_ENABLE_BASIC,
     .name = "IRQ_ENABLE_BASIC",
     .field = register_field<&Bcm2835IcState::arm_irq_enable>,
     .ro = ARM_IRQ_BITS,
     .alias = RegisterAlias::Set,
     .post_write = bcm2835_ic_written},
    {.offset = IRQ_DISABLE_1,
     .name = "IRQ_DISABLE_1",
     .field = register_half_field<&Bcm2835IcState::gpu_irq_enable, 0>,
     .alias = RegisterAlias::Clear,
     .post_write = bcm2835_ic_written,
     .post_read = bcm2835_ic_complement},
    {.offset = IRQ_DISABLE_2,
     .name = "IRQ_DISABLE_2",
     .field = register_half_field<&Bcm2835IcState::gpu_irq_enable, 1>,
     .alias = RegisterAlias::Clear,
     .post_write = bcm2835_ic_written,
     .post_read = bcm2835_ic_complement},
    {.offset = IRQ_DISABLE_BASIC,
     .name = "IRQ_DISABLE_BASIC",
     .field = register_field<&Bcm2835IcState::arm_irq_enable>,
     .ro = ARM_IRQ_BITS,
     .alias = RegisterAlias::Clear,
     .post_write = bcm2835_ic_written,
     .post_read = bcm2835_ic_complement},
};
// Checks the table at compile time, so a malformed row stops the build.
static_assert(register_rows_valid(bcm2835_ic_rows));

void bcm2835_ic_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("%s: Bad offset %lx\n", prefix, uint64_t(offset));
}

constexpr RegisterMap<Bcm2835IcState> bcm2835_ic_map{
    .rows = bcm2835_ic_rows,
    .read_prefix = "bcm2835_ic_read",
    .write_prefix = "bcm2835_ic_write",
    .log_bad_offset = bcm2835_ic_log_bad_offset,
};

constexpr RegisterAccess bcm2835_ic_access{.valid = {.min_access_size = 4, .max_access_size = 4}};
constexpr MemoryRegionOps bcm2835_ic_ops = register_map_ops<bcm2835_ic_map, bcm2835_ic_access>;

// A source that is still high raises the IRQ again once the guest enables it, with no new change
// on its line.
void bcm2835_ic_reset(Bcm2835IcState* s) {
    s->gpu_irq_enable = 0;
    s->arm_irq_enable = 0;
    s->fiq_enable = false;
    s->fiq_select = 0;
    // The input levels stay, but nothing is enabled or selected: the outputs go low. The per-core block behind
    // them keeps its input levels across the reset, and would route a GPU interrupt raised before it to a core.
    bcm2835_ic_update(s);
}

// The two input banks are separate, so each handler gets a line number that starts at 0, as its
// assert expects.
void bcm2835_ic_init(Bcm2835IcState* s) {
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_ic_ops, s, TYPE_BCM2835_IC, 0x200);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_in_named(s, hook<bcm2835_ic_set_gpu_irq>, "gpu-irq", GPU_IRQS);
    zdev_init_gpio_in_named(s, hook<bcm2835_ic_set_arm_irq>, "arm-irq", ARM_IRQS);
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->fiq);
}

// Pending values are left out because they follow from the levels and enables.
constexpr VMStateField bcm2835_ic_fields[] = {
    VMSTATE(Bcm2835IcState, gpu_irq_level), VMSTATE(Bcm2835IcState, gpu_irq_enable),
    VMSTATE(Bcm2835IcState, arm_irq_level), VMSTATE(Bcm2835IcState, arm_irq_enable),
    VMSTATE(Bcm2835IcState, fiq_enable),    VMSTATE(Bcm2835IcState, fiq_select),
};
constexpr VMStateDescription bcm2835_ic_vmstate{
    .name = TYPE_BCM2835_IC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = bcm2835_ic_fields,
};

void bcm2835_ic_class_init(DeviceClass* dc) {
    dc->reset = hook<bcm2835_ic_reset>;
    dc->vmsd = &bcm2835_ic_vmstate;
}

const TypeRegistration<Bcm2835IcState> bcm2835_ic_type{{
    .name = TYPE_BCM2835_IC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2835_ic_init>,
    .class_init = hook<bcm2835_ic_class_init>,
}};

}  // namespace
}  // namespace zova
