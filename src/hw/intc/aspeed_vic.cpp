// The vectored interrupt controller of the Aspeed BMC SoCs: 51 sources with level or edge sensitivity, polarity
// and both-edge settings, routed to IRQ or FIQ. The 64-bit state words are seen through a legacy view of sources
// 31 to 0 and a newer view of low and high words.

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Models the interrupt controller as 64-bit masks in which bit n stands for source n. Input line
// changes enter through aspeed_vic_set_irq, which turns them into pending bits in raw according to
// the sense, edge and polarity masks. Guest accesses go through a register table whose rows map to
// half of a mask, call a small handler, or do both. Line changes and register writes both end in
// aspeed_vic_update, which derives the two outputs from raw, enable and select, so register
// handlers change state without driving the outputs themselves.
constexpr char TYPE_ASPEED_VIC[] = "aspeed.vic";

// Bounds the input numbers and must agree with AVIC_H_MASK: 51 sources less the 32 in the low word
// leave 19 bits, which is 0x7ffff.
constexpr int ASPEED_VIC_NR_IRQS = 51;

constexpr uint64_t AVIC_L_MASK = 0xffffffffu;
constexpr uint64_t AVIC_H_MASK = 0x7ffffu;          // sources 50 to 32
constexpr uint64_t AVIC_EVENT_W_MASK = 0x78000ull;  // sources 50 to 47 in the high word

// A set bit means level-sensitive. The clear bits leave 16 to 18, 35 to 39 and 45 to 50 as edge
// sources.
constexpr uint64_t AVIC_SENSE_RESET = 0x1f07fff8ffffull;
// Sources 16 to 18 and 35 to 39, all of them edge sources in the sense mask above.
constexpr uint64_t AVIC_DUAL_EDGE_RESET = 0xf800070000ull;
// Equals the sense mask plus bit 46, so each level source starts active high and source 46 starts
// on the rising edge. Sources 45 and 47 to 50 start on the falling edge.
constexpr uint64_t AVIC_EVENT_RESET = 0x5f07fff8ffffull;

ZOVA_TRACE_EVENT(aspeed_vic_read, "From 0x%lx of size %u: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_vic_write, "To 0x%lx of size %u: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_vic_set_irq, "Enabling IRQ %d: %d");
ZOVA_TRACE_EVENT(aspeed_vic_update_fiq, "Raising FIQ: %d");
ZOVA_TRACE_EVENT(aspeed_vic_update_irq, "Raising IRQ: %d");

// Bits 51 and up stay clear in these masks: input numbers are range-checked, the reset values have
// none, and writes to the high words keep those bits as they were.
struct AspeedVicState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* fiq = nullptr;
    // The last level seen on each input line, kept so that the next change can be told from a
    // repeat of the same level.
    uint64_t level = 0;
    // Pending status before enable and select apply. A disabled source still records here, so an
    // edge that arrives while it is masked shows up once it is enabled.
    uint64_t raw = 0;
    // A set bit routes the source to FIQ, a clear one to IRQ.
    uint64_t select = 0;
    uint64_t enable = 0;
    uint64_t trigger = 0;
    // Set for level-sensitive, clear for edge-triggered. Guest writes do not change it.
    uint64_t sense = 0;
    // Consulted just for sources whose sense bit is clear.
    uint64_t dual_edge = 0;
    // Polarity: set means active high or rising edge, clear means active low or falling edge.
    // Guests can change it for sources 50 to 47 alone.
    uint64_t event = 0;
};

// Recomputes both outputs from scratch, so calling it again without a state change gives the same
// levels. Select splits the enabled pending sources into two disjoint sets. With raw 0x6, enable
// 0x6 and select 0x2, source 1 raises FIQ and source 2 raises IRQ.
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
        log_guest_error("aspeed_vic_set_irq: Invalid interrupt number: %d\n", irq);
        return;
    }
    trace_aspeed_vic_set_irq(irq, level);
    // The constant must be 64 bits wide, since source numbers reach 50 and a 32-bit shift would be
    // undefined from 32 up.
    const uint64_t bit = 1ull << irq;
    const bool high = level != 0;
    if (s->sense & bit) {
        // Raw follows the line in both directions here, so a level source stops pending when its
        // line goes inactive, with no guest action. With its event bit clear, a low line counts as
        // active.
        const bool active = (s->event & bit) ? high : !high;
        s->raw = active ? s->raw | bit : s->raw & ~bit;
    } else {
        // Edges only set the raw status; the edge-triggered clear register clears it.
        const bool old = (s->level & bit) != 0;
        // Raised by a transition, not by a level, so repeated calls with an unchanged level leave
        // raw alone.
        bool raise = false;
        // Tested before polarity, so the event bit has no effect on a both-edge source. Source 16
        // after reset is raised by a change from 0 to 1 and again by one from 1 to 0.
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
    // Stored after the edge test, which needs the previous level. Storing it earlier would make
    // old equal to high and no edge would be found. Level sources are tracked as well.
    s->level = high ? s->level | bit : s->level & ~bit;
    aspeed_vic_update(s);
}

// ---- Registers ----

/// The words of a new-view register: the low word at its address, sources 50 to 32 at address + 4. The legacy
/// view has the low words alone.
uint32_t aspeed_vic_word(uint64_t value, unsigned high) {
    return uint32_t(high ? (value >> 32) & AVIC_H_MASK : value & AVIC_L_MASK);
}

/// The bits of a state word that a write of `value` to a word addresses.
uint64_t aspeed_vic_data(uint32_t value, unsigned high) {
    // Inverse of aspeed_vic_word: a high-word write of 0x1 yields bit 32, source 32. Masking
    // before the shift drops bits above source 50.
    return high ? (uint64_t(value) & AVIC_H_MASK) << 32 : uint64_t(value);
}

// Computed at each read with the same expression that drives the IRQ output in aspeed_vic_update;
// the two must be kept in step.
template <unsigned H>
uint32_t aspeed_vic_irq_status(AspeedVicState* s, hwaddr, uint32_t) {
    return aspeed_vic_word(s->raw & s->enable & ~s->select, H);
}

// Counterpart of the IRQ status with select not inverted, matching the FIQ output's expression.
template <unsigned H>
uint32_t aspeed_vic_fiq_status(AspeedVicState* s, hwaddr, uint32_t) {
    return aspeed_vic_word(s->raw & s->enable & s->select, H);
}

template <unsigned H>
uint32_t aspeed_vic_trigger(AspeedVicState* s, hwaddr, uint32_t) {
    return aspeed_vic_word(s->trigger, H);
}

template <unsigned H>
uint32_t aspeed_vic_event(AspeedVicState* s, hwaddr, uint32_t) {
    return aspeed_vic_word(s->event, H);
}

// Pending edge sources before enable applies; level sources read as 0 even while they are pending.
template <unsigned H>
uint32_t aspeed_vic_edge_status(AspeedVicState* s, hwaddr, uint32_t) {
    return aspeed_vic_word(s->raw & ~s->sense, H);
}

// The unused flag keeps this signature the same as that of aspeed_vic_log_wrong_direction.
void aspeed_vic_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("%s: Bad register at offset 0x%lx\n", prefix, uint64_t(offset));
}

void aspeed_vic_log_wrong_direction(const char* prefix, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("%s: Write of read-only register with offset 0x%lx\n", prefix, uint64_t(offset));
    } else {
        log_guest_error("%s: Read of write-only register with offset 0x%lx\n", prefix, uint64_t(offset));
    }
}

// The legacy view's write-only registers read as bad ones.
uint32_t aspeed_vic_legacy_write_only(AspeedVicState*, hwaddr offset, uint32_t) {
    aspeed_vic_log_bad_offset("aspeed_vic_read", offset, false);
    return 0;
}

// The request is logged and raw is left unchanged, so no interrupt results.
template <unsigned H>
void aspeed_vic_soft_set(AspeedVicState*, hwaddr, uint32_t, uint32_t value) {
    log_unimp("aspeed_vic_write: Software interrupts unavailable. IRQs requested: 0x%016lx\n",
              aspeed_vic_data(value, H));
}

template <unsigned H>
void aspeed_vic_soft_clear(AspeedVicState*, hwaddr, uint32_t, uint32_t value) {
    log_unimp("aspeed_vic_write: Software interrupts unavailable. IRQs to be cleared: 0x%016lx\n",
              aspeed_vic_data(value, H));
}

// Only the event register's high word is written, and of it only the bits of sources 50 to 47.
void aspeed_vic_legacy_event_written(AspeedVicState*, hwaddr offset, uint32_t, uint32_t) {
    aspeed_vic_log_bad_offset("aspeed_vic_write", offset, true);
}

// The polarity of sources 31 to 0 is fixed, so the value is dropped and event keeps its bits.
void aspeed_vic_event_low_written(AspeedVicState*, hwaddr, uint32_t, uint32_t) {
    log_guest_error("Ignoring invalid write to interrupt event register\n");
}

// Write one to clear, limited to edge sources. After reset, writing 0xffffffff to the low word
// clears at most bits 16 to 18 of raw. Level sources are excluded because their raw bit must keep
// following the line.
template <unsigned H>
void aspeed_vic_edge_clear(AspeedVicState* s, hwaddr, uint32_t, uint32_t value) {
    s->raw &= ~(aspeed_vic_data(value, H) & ~s->sense);
}

// Names one 32-bit half of a 64-bit mask for a table row: 0 for the low word, 1 for the high one.
template <auto Member, unsigned H>
constexpr auto vic_half = register_half_field<Member, H>;

/// What a write keeps of a state word's high word: the bits above source 50.
constexpr uint32_t HIGH_RO = ~uint32_t(AVIC_H_MASK);

using VicRow = RegisterRow<AspeedVicState>;

// The legacy view (sources 31 to 0), then the new one; each new-view register's high word follows its low one.
constexpr VicRow aspeed_vic_rows[] = {
    {.offset = 0x00, .name = "IRQ_STATUS", .no_write = true, .post_read = aspeed_vic_irq_status<0>},
    {.offset = 0x04, .name = "FIQ_STATUS", .no_write = true, .post_read = aspeed_vic_fiq_status<0>},
    {.offset = 0x08, .name = "RAW_STATUS", .field = vic_half<&AspeedVicState::raw, 0>, .no_write = true},
    {.offset = 0x0c, .name = "INT_SELECT", .field = vic_half<&AspeedVicState::select, 0>},
    {.offset = 0x10, .name = "INT_ENABLE", .field = vic_half<&AspeedVicState::enable, 0>, .alias = RegisterAlias::Set},
    {.offset = 0x14,
     .name = "INT_ENABLE_CLEAR",
     .field = vic_half<&AspeedVicState::enable, 0>,
     .alias = RegisterAlias::Clear,
     .post_read = aspeed_vic_legacy_write_only},
    {.offset = 0x18, .name = "SOFT_INT", .post_write = aspeed_vic_soft_set<0>, .post_read = aspeed_vic_trigger<0>},
    {.offset = 0x1c,
     .name = "SOFT_INT_CLEAR",
     .post_write = aspeed_vic_soft_clear<0>,
     .post_read = aspeed_vic_legacy_write_only},
    {.offset = 0x24, .name = "INT_SENSE", .field = vic_half<&AspeedVicState::sense, 0>, .no_write = true},
    {.offset = 0x28, .name = "INT_DUAL_EDGE", .field = vic_half<&AspeedVicState::dual_edge, 0>, .no_write = true},
    {.offset = 0x2c,
     .name = "INT_EVENT",
     .post_write = aspeed_vic_legacy_event_written,
     .post_read = aspeed_vic_event<0>},
    {.offset = 0x38,
     .name = "EDGE_CLEAR",
     .post_write = aspeed_vic_edge_clear<0>,
     .post_read = aspeed_vic_legacy_write_only},

    {.offset = 0x80, .name = "IRQ_STATUS", .no_write = true, .post_read = aspeed_vic_irq_status<0>},
    {.offset = 0x84, .name = "IRQ_STATUS", .no_write = true, .post_read = aspeed_vic_irq_status<1>},
    {.offset = 0x88, .name = "FIQ_STATUS", .no_write = true, .post_read = aspeed_vic_fiq_status<0>},
    {.offset = 0x8c, .name = "FIQ_STATUS", .no_write = true, .post_read = aspeed_vic_fiq_status<1>},
    {.offset = 0x90, .name = "RAW_STATUS", .field = vic_half<&AspeedVicState::raw, 0>, .no_write = true},
    {.offset = 0x94, .name = "RAW_STATUS", .field = vic_half<&AspeedVicState::raw, 1>, .no_write = true},
    {.offset = 0x98, .name = "INT_SELECT", .field = vic_half<&AspeedVicState::select, 0>},
    {.offset = 0x9c, .name = "INT_SELECT", .field = vic_half<&AspeedVicState::select, 1>, .ro = HIGH_RO},
    {.offset = 0xa0, .name = "INT_ENABLE", .field = vic_half<&AspeedVicState::enable, 0>, .alias = RegisterAlias::Set},
    {.offset = 0xa4,
     .name = "INT_ENABLE",
     .field = vic_half<&AspeedVicState::enable, 1>,
     .ro = HIGH_RO,
     .alias = RegisterAlias::Set},
    {.offset = 0xa8,
     .name = "INT_ENABLE_CLEAR",
     .field = vic_half<&AspeedVicState::enable, 0>,
     .no_read = true,
     .alias = RegisterAlias::Clear},
    {.offset = 0xac,
     .name = "INT_ENABLE_CLEAR",
     .field = vic_half<&AspeedVicState::enable, 1>,
     .ro = HIGH_RO,
     .no_read = true,
     .alias = RegisterAlias::Clear},
    {.offset = 0xb0, .name = "SOFT_INT", .post_write = aspeed_vic_soft_set<0>, .post_read = aspeed_vic_trigger<0>},
    {.offset = 0xb4, .name = "SOFT_INT", .post_write = aspeed_vic_soft_set<1>, .post_read = aspeed_vic_trigger<1>},
    {.offset = 0xb8, .name = "SOFT_INT_CLEAR", .no_read = true, .post_write = aspeed_vic_soft_clear<0>},
    {.offset = 0xbc, .name = "SOFT_INT_CLEAR", .no_read = true, .post_write = aspeed_vic_soft_clear<1>},
    {.offset = 0xc0, .name = "INT_SENSE", .field = vic_half<&AspeedVicState::sense, 0>, .no_write = true},
    {.offset = 0xc4, .name = "INT_SENSE", .field = vic_half<&AspeedVicState::sense, 1>, .no_write = true},
    {.offset = 0xc8, .name = "INT_DUAL_EDGE", .field = vic_half<&AspeedVicState::dual_edge, 0>, .no_write = true},
    {.offset = 0xcc, .name = "INT_DUAL_EDGE", .field = vic_half<&AspeedVicState::dual_edge, 1>, .no_write = true},
    {.offset = 0xd0, .name = "INT_EVENT", .post_write = aspeed_vic_event_low_written, .post_read = aspeed_vic_event<0>},
    {.offset = 0xd4,
     .name = "INT_EVENT",
     .field = vic_half<&AspeedVicState::event, 1>,
     .ro = ~uint32_t(AVIC_EVENT_W_MASK)},
    {.offset = 0xd8, .name = "EDGE_CLEAR", .no_read = true, .post_write = aspeed_vic_edge_clear<0>},
    {.offset = 0xdc, .name = "EDGE_CLEAR", .no_read = true, .post_write = aspeed_vic_edge_clear<1>},
    {.offset = 0xe0, .name = "EDGE_STATUS", .no_write = true, .post_read = aspeed_vic_edge_status<0>},
    {.offset = 0xe4, .name = "EDGE_STATUS", .no_write = true, .post_read = aspeed_vic_edge_status<1>},
};
// Checks the table at compile time, so a row that breaks the register map's rules fails the build.
static_assert(register_rows_valid(aspeed_vic_rows));

constexpr RegisterMap<AspeedVicState> aspeed_vic_map{
    .rows = aspeed_vic_rows,
    .read_prefix = "aspeed_vic_read",
    .write_prefix = "aspeed_vic_write",
    .log_bad_offset = aspeed_vic_log_bad_offset,
    .log_wrong_direction = aspeed_vic_log_wrong_direction,
};

uint64_t aspeed_vic_read(AspeedVicState* s, hwaddr offset, unsigned size) {
    const uint64_t value = register_map_read(aspeed_vic_map, s, offset, size);
    trace_aspeed_vic_read(uint64_t(offset), size, value);
    return value;
}

// The update runs after every write, whatever the register, because changing enable or select or
// clearing an edge can alter an output. Narrowing the data to 32 bits loses nothing, as the
// region's operations declare four-byte accesses alone as valid.
void aspeed_vic_write(AspeedVicState* s, hwaddr offset, uint64_t data, unsigned size) {
    trace_aspeed_vic_write(uint64_t(offset), size, data);
    register_map_write(aspeed_vic_map, s, offset, uint32_t(data), size);
    aspeed_vic_update(s);
}

constexpr MemoryRegionOps aspeed_vic_ops{
    .read = hook<aspeed_vic_read>,
    .write = hook<aspeed_vic_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// Enable starts at zero, so pending sources reach no output until the guest enables them. Level
// also starts at zero: a rising-edge source whose line is next reported high counts that as an
// edge.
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
    // IRQ is registered before FIQ. Code that connects the outputs by position depends on this
    // order.
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->fiq);
}

constexpr VMStateField aspeed_vic_fields[] = {
    VMSTATE(AspeedVicState, level),     VMSTATE(AspeedVicState, raw),     VMSTATE(AspeedVicState, select),
    VMSTATE(AspeedVicState, enable),    VMSTATE(AspeedVicState, trigger), VMSTATE(AspeedVicState, sense),
    VMSTATE(AspeedVicState, dual_edge), VMSTATE(AspeedVicState, event),
};
// The name and field list form the saved-state format. Renaming it, or adding, removing or
// reordering fields, breaks loading of state saved earlier unless the versions are handled too.
// The name differs from the type name, so the two must not be merged.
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
