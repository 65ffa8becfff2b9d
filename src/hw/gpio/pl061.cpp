// The PL061 GPIO block: eight lines, each an input or an output, with a combined interrupt that each line can
// raise on an edge or a level. The Luminary variant adds pad-control registers, whose pulls replace the
// properties.

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/id_registers.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Emulates an eight-line GPIO block in which one data word holds both the driven levels of output
// lines and the received levels of input lines, with dir telling them apart. Guest writes and
// level changes from pl061_set_irq alter the stored state and then call pl061_update, which works
// out the outputs, the interrupt status and the interrupt line. It compares against the levels it
// saw last, so those are part of the state. Reset runs in two phases: registers first, then the
// pulled outputs are driven. The id pointer selects the variant.
constexpr CoreSightIds pl061_id{{0x00, 0x00, 0x00, 0x00, 0x61, 0x10, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1}};
constexpr CoreSightIds pl061_id_luminary{{0x00, 0x00, 0x00, 0x00, 0x61, 0x00, 0x18, 0x01, 0x0d, 0xf0, 0x05, 0xb1}};

constexpr int N_GPIOS = 8;
constexpr uint32_t GPIOLOCK_KEY = 0x0acce551;

ZOVA_TRACE_EVENT(pl061_update, "%s GPIODIR 0x%x GPIODATA 0x%x pullups 0x%x floating 0x%x");
ZOVA_TRACE_EVENT(pl061_set_output, "%s setting output %d to %d");
ZOVA_TRACE_EVENT(pl061_input_change, "%s input %d changed to %d");
ZOVA_TRACE_EVENT(pl061_update_istate, "%s GPIORIS 0x%x GPIOIE 0x%x interrupt level %d");
ZOVA_TRACE_EVENT(pl061_read, "%s offset 0x%lx value 0x%lx");
ZOVA_TRACE_EVENT(pl061_write, "%s offset 0x%lx value 0x%lx");
ZOVA_TRACE_EVENT(pl061_reset, "%s reset");

struct PL061State : SysBusDevice {
    MemoryRegion iomem;
    uint32_t locked = 1;
    uint32_t data = 0;
    uint32_t old_out_data = 0;
    uint32_t old_in_data = 0;
    uint32_t dir = 0;
    // 1 makes the line level-sensitive; 0 leaves it edge-sensitive, with ibe and iev choosing the
    // edge.
    uint32_t isense = 0;
    uint32_t ibe = 0;
    // 1 for high or rising, 0 for low or falling. An edge-sensitive line with ibe set ignores it.
    uint32_t iev = 0;
    uint32_t im = 0;
    uint32_t istate = 0;
    uint32_t afsel = 0;
    uint32_t dr2r = 0xff;
    uint32_t dr4r = 0;
    uint32_t dr8r = 0;
    uint32_t odr = 0;
    uint32_t pur = 0;
    uint32_t pdr = 0;
    uint32_t slr = 0;
    uint32_t den = 0;
    uint32_t cr = 0xff;
    uint32_t amsel = 0;
    IRQ* irq = nullptr;
    IRQ* out[N_GPIOS] = {};
    const CoreSightIds* id = &pl061_id;
    // Used by the plain variant; the Luminary one takes its pulls from pur and pdr, which the
    // guest can write.
    uint32_t pullups = 0xff;
    uint32_t pulldowns = 0;
};

// The variant is told by the address of the id table and not by its bytes, so both tables must
// stay separate objects.
bool pl061_is_luminary(const PL061State* s) { return s->id == &pl061_id_luminary; }

std::string pl061_path(PL061State* s) { return object_get_canonical_path(s); }

// Gives the input lines with no pull. With dir = 0x0f, pullups = 0x30 and pulldowns = 0x40, the
// unpulled lines are 0x8f and the result is 0x80.
uint8_t pl061_floating(const PL061State* s) {
    const uint8_t floating = pl061_is_luminary(s) ? uint8_t(~(s->pur | s->pdr)) : uint8_t(~(s->pullups | s->pulldowns));
    return floating & uint8_t(~s->dir);
}

uint8_t pl061_pullups(const PL061State* s) {
    const uint8_t pullups = pl061_is_luminary(s) ? uint8_t(s->pur) : uint8_t(s->pullups);
    return pullups & uint8_t(~s->dir);
}

// Callers change the state first. Calling it again with nothing changed drives no output and finds
// no edge, so it can follow a write to any register.
void pl061_update(PL061State* s) {
    const uint8_t pullups = pl061_pullups(s);
    const uint8_t floating = pl061_floating(s);
    trace_pl061_update(pl061_path(s).c_str(), s->dir, s->data, pullups, floating);

    // Outputs: driven lines, then pulled ones; a floating line keeps the level last driven on it.
    const uint8_t out = uint8_t((s->data & s->dir) | pullups | (s->old_out_data & floating));
    uint8_t changed = uint8_t(s->old_out_data ^ out);
    if (changed) {
        s->old_out_data = out;
        for (int i = 0; i < N_GPIOS; i++) {
            const uint8_t mask = uint8_t(1u << i);
            if (changed & mask) {
                const int level = (out & mask) != 0;
                trace_pl061_set_output(pl061_path(s).c_str(), i, level);
                zova_set_irq(s->out[i], level);
            }
        }
    }

    // Inputs: edges raise the status here; levels below.
    changed = uint8_t((s->old_in_data ^ s->data) & ~s->dir);
    if (changed) {
        s->old_in_data = s->data;
        for (int i = 0; i < N_GPIOS; i++) {
            const uint8_t mask = uint8_t(1u << i);
            if (changed & mask) {
                trace_pl061_input_change(pl061_path(s).c_str(), i, (s->data & mask) != 0);
                if (!(s->isense & mask)) {
                    if (s->ibe & mask) {
                        s->istate |= mask;
                    } else {
                        // Sets the status if the new level equals the iev bit: with iev 1, a
                        // change to 1 sets it and a change to 0 doesn't.
                        s->istate |= ~(s->data ^ s->iev) & mask;
                    }
                }
            }
        }
    }

    // A level-sensitive line at its active level keeps its status set.
    s->istate |= ~(s->data ^ s->iev) & s->isense;
    trace_pl061_update_istate(pl061_path(s).c_str(), s->istate, s->im, (s->istate & s->im) != 0);
    zova_set_irq(s->irq, (s->istate & s->im) != 0);
}

// The registers below the data window. Each holds one bit a line.
constexpr uint32_t LINES = uint32_t(BitField{0, N_GPIOS}.mask());
constexpr uint32_t LINE_BITS = ~LINES;  // what a write keeps: nothing but the lines' bits is stored
// The window spans 256 words, one for each mask of the eight lines.
constexpr hwaddr DATA_END = 0x400;

void pl061_written(PL061State* s, hwaddr, uint32_t, uint32_t) { pl061_update(s); }

uint32_t pl061_mis(PL061State* s, hwaddr, uint32_t) { return s->istate & s->im; }

// A level-sensitive line that is still active gets its status back from pl061_update at once, so
// the guest has to remove the cause first.
void pl061_ic_written(PL061State* s, hwaddr, uint32_t, uint32_t value) {
    s->istate &= ~value;
    pl061_update(s);
}

// Only the lines that the commit register lets through change their function.
uint32_t pl061_afsel_write(PL061State* s, hwaddr, uint32_t value) { return (s->afsel & ~s->cr) | (value & s->cr); }

// The return value is what gets stored: 0, unlocked, for the key and 1 for anything else.
uint32_t pl061_lock_write(PL061State*, hwaddr, uint32_t value) { return value != GPIOLOCK_KEY; }

// While locked, the current value is stored again, so the write has no effect. The plain variant
// has no row for this register, so its cr stays 0xff and GPIOAFSEL is writable for all lines.
uint32_t pl061_cr_write(PL061State* s, hwaddr, uint32_t value) { return s->locked ? s->cr : value; }

template <auto Member>
constexpr RegisterRow<PL061State> pl061_line_row(hwaddr offset, const char* name, uint32_t reset = 0) {
    return {.offset = offset,
            .name = name,
            .field = register_field<Member>,
            .reset = reset,
            .ro = LINE_BITS,
            .post_write = pl061_written};
}

// The Luminary variant has the rows from GPIODR2R on as well.
constexpr RegisterRow<PL061State> pl061_rows[] = {
    pl061_line_row<&PL061State::dir>(0x400, "GPIODIR"),
    pl061_line_row<&PL061State::isense>(0x404, "GPIOIS"),
    pl061_line_row<&PL061State::ibe>(0x408, "GPIOIBE"),
    pl061_line_row<&PL061State::iev>(0x40c, "GPIOIEV"),
    pl061_line_row<&PL061State::im>(0x410, "GPIOIE"),
    {.offset = 0x414, .name = "GPIORIS", .field = register_field<&PL061State::istate>, .no_write = true},
    {.offset = 0x418, .name = "GPIOMIS", .no_write = true, .post_read = pl061_mis},
    {.offset = 0x41c, .name = "GPIOIC", .no_read = true, .post_write = pl061_ic_written},
    {.offset = 0x420,
     .name = "GPIOAFSEL",
     .field = register_field<&PL061State::afsel>,
     .pre_write = pl061_afsel_write,
     .post_write = pl061_written},
    pl061_line_row<&PL061State::dr2r>(0x500, "GPIODR2R", 0xff),
    pl061_line_row<&PL061State::dr4r>(0x504, "GPIODR4R"),
    pl061_line_row<&PL061State::dr8r>(0x508, "GPIODR8R"),
    pl061_line_row<&PL061State::odr>(0x50c, "GPIOODR"),
    pl061_line_row<&PL061State::pur>(0x510, "GPIOPUR"),
    pl061_line_row<&PL061State::pdr>(0x514, "GPIOPDR"),
    pl061_line_row<&PL061State::slr>(0x518, "GPIOSLR"),
    pl061_line_row<&PL061State::den>(0x51c, "GPIODEN"),
    {.offset = 0x520,
     .name = "GPIOLOCK",
     .field = register_field<&PL061State::locked>,
     .reset = 1,
     .pre_write = pl061_lock_write,
     .post_write = pl061_written},
    {.offset = 0x524,
     .name = "GPIOCR",
     .field = register_field<&PL061State::cr>,
     .reset = 0xff,
     .ro = LINE_BITS,
     .pre_write = pl061_cr_write,
     .post_write = pl061_written},
    pl061_line_row<&PL061State::amsel>(0x528, "GPIOAMSEL"),
};
static_assert(register_rows_valid(pl061_rows));
// Counts the rows before GPIODR2R, which pl061_map takes from the front of the table. The
// assertion below fails if a row is added or removed there without a change here.
constexpr size_t PL061_PLAIN_ROWS = 9;
static_assert(pl061_rows[PL061_PLAIN_ROWS].offset == 0x500);

constexpr RegisterMap<PL061State> pl061_map{
    .rows = std::span(pl061_rows).first(PL061_PLAIN_ROWS),
    .read_prefix = "pl061_read",
    .write_prefix = "pl061_write",
    .log_bad_offset = register_map_log_bad_offset_hex,
};

constexpr RegisterMap<PL061State> pl061_luminary_map{
    .rows = pl061_rows,
    .read_prefix = "pl061_read",
    .write_prefix = "pl061_write",
    .log_bad_offset = register_map_log_bad_offset_hex,
};

const RegisterMap<PL061State>& pl061_map_of(const PL061State* s) {
    return pl061_is_luminary(s) ? pl061_luminary_map : pl061_map;
}

// The data window's address bits 2 to 9 select the lines that an access reaches; the identification bytes read
// at any offset within their word.
uint64_t pl061_read(PL061State* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    if (offset < DATA_END) {
        r = s->data & (offset >> 2);
    } else if (CoreSightIds::holds(offset)) {
        r = s->id->read(offset);
    } else {
        r = register_map_read(pl061_map_of(s), s, offset, size);
    }
    trace_pl061_read(pl061_path(s).c_str(), uint64_t(offset), r);
    return r;
}

void pl061_write(PL061State* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    trace_pl061_write(pl061_path(s).c_str(), uint64_t(offset), value64);
    if (offset < DATA_END) {
        const uint32_t mask = (offset >> 2) & s->dir;
        s->data = (s->data & ~mask) | (value & mask);
        pl061_update(s);
        return;
    }
    register_map_write(pl061_map_of(s), s, offset, value, size);
}

void pl061_enter_reset(PL061State* s, ResetType) {
    trace_pl061_reset(pl061_path(s).c_str());
    // old_out_data is left: the hold phase drives the outputs from it.
    s->data = 0;
    // Cleared together with data, so the next update doesn't take the reset for an edge.
    s->old_in_data = 0;
    // The Luminary map serves both variants here because it has all the rows; the plain one would
    // miss cr, dr2r and the others after GPIOAFSEL.
    register_map_reset(pl061_luminary_map, s, RegisterReset::Cold);
}

// dir is 0 by now, so the lines are inputs, and those with a pull are driven to it even if their
// level hasn't changed. Floating lines get no call.
void pl061_hold_reset(PL061State* s) {
    const uint8_t floating = pl061_floating(s);
    const uint8_t pullups = pl061_pullups(s);
    for (int i = 0; i < N_GPIOS; i++) {
        if (!(floating & (1u << i))) {
            const int level = (pullups >> i) & 1;
            trace_pl061_set_output(pl061_path(s).c_str(), i, level);
            zova_set_irq(s->out[i], level);
        }
    }
    s->old_out_data = pullups;
}

// A level arriving on an output line is dropped, not remembered. On an input line it goes into
// data, and pl061_update finds the edge by comparing with old_in_data.
void pl061_set_irq(PL061State* s, int irq, int level) {
    const uint32_t mask = 1u << irq;
    if (!(s->dir & mask)) {
        s->data &= ~mask;
        if (level) {
            s->data |= mask;
        }
        pl061_update(s);
    }
}

constexpr MemoryRegionOps pl061_ops{
    .read = hook<pl061_read>,
    .write = hook<pl061_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void pl061_init(PL061State* s) {
    memory_region_init_with_ops(&s->iomem, s, &pl061_ops, s, "pl061", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_in(s, hook<pl061_set_irq>, N_GPIOS);
    zdev_init_gpio_out(s, s->out, N_GPIOS);
}

// The id alone switches the identification bytes, the register map and the source of the pulls.
void pl061_luminary_init(PL061State* s) { s->id = &pl061_id_luminary; }

void pl061_realize(PL061State* s, Error** errp) {
    if (s->pullups > 0xff) {
        error_set_msg(errp, "pullups property must be between 0 and 0xff");
        return;
    }
    if (s->pulldowns > 0xff) {
        error_set_msg(errp, "pulldowns property must be between 0 and 0xff");
        return;
    }
    // As pullups defaults to 0xff, setting pulldowns to 0x01 alone fails; pullups has to give up
    // that bit, as with 0xfe.
    if (s->pullups & s->pulldowns) {
        error_set_msg(errp, "no bit may be set both in pullups and pulldowns");
        return;
    }
}

// The old levels travel with the registers, so the first update after a load sees no false change.
// The pull properties are not included, so the destination has to be configured with the same
// ones.
constexpr VMStateField pl061_fields[] = {
    VMSTATE(PL061State, locked),      VMSTATE(PL061State, data),  VMSTATE(PL061State, old_out_data),
    VMSTATE(PL061State, old_in_data), VMSTATE(PL061State, dir),   VMSTATE(PL061State, isense),
    VMSTATE(PL061State, ibe),         VMSTATE(PL061State, iev),   VMSTATE(PL061State, im),
    VMSTATE(PL061State, istate),      VMSTATE(PL061State, afsel), VMSTATE(PL061State, dr2r),
    VMSTATE(PL061State, dr4r),        VMSTATE(PL061State, dr8r),  VMSTATE(PL061State, odr),
    VMSTATE(PL061State, pur),         VMSTATE(PL061State, pdr),   VMSTATE(PL061State, slr),
    VMSTATE(PL061State, den),         VMSTATE(PL061State, cr),    VMSTATE(PL061State, amsel).since(2),
};
// Data older than version 4 is refused, so the since(2) on amsel always holds.
constexpr VMStateDescription pl061_vmstate{
    .name = "pl061",
    .version_id = 4,
    .minimum_version_id = 4,
    .fields = pl061_fields,
};

constexpr Property pl061_properties[] = {
    PROPERTY(PL061State, pullups, "pullups", 0xff),
    PROPERTY(PL061State, pulldowns, "pulldowns", 0),
};

void pl061_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->vmsd = &pl061_vmstate;
    dc->realize = hook<pl061_realize>;
    device_class_set_props(dc, pl061_properties);
    rc->phases.enter = hook<pl061_enter_reset>;
    rc->phases.hold = hook<pl061_hold_reset>;
}

const TypeRegistration<PL061State> pl061_type{{
    .name = "pl061",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pl061_init>,
    .class_init = hook<pl061_class_init>,
}};

const TypeRegistration<PL061State> pl061_luminary_type{{
    .name = "pl061_luminary",
    .parent = "pl061",
    .instance_init = hook<pl061_luminary_init>,
}};

}  // namespace
}  // namespace zova
