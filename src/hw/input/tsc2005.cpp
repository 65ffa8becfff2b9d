// The TSC2005: a resistive touchscreen controller and 12-bit ADC whose conversions a timer stands in for. Its
// SPI protocol is a command byte, or a data-transfer byte followed by a 16-bit register value.

#include "hw/input/tsc2005.h"

#include <algorithm>
#include <cstdlib>

#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "hw/input/mouse_transform.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/device/reset.h"
#include "ui/input.h"

namespace zova {

// Turns SPI bytes into register accesses and commands, and commands into timed conversions.
// `tsc2005_txrx` splits a transfer into bytes for a three-state machine: a command byte picks the
// next function, and a data transfer goes through the register map. Register accesses, commands,
// resets and timer ticks end in `tsc2005_pin_update`, which touch events are handed too; it drives
// the line and decides whether to arm the timer. The tick publishes results as bits in `dav`, and
// reading a result clears its bits.
ZOVA_TRACE_EVENT(tsc2005_sense, "touchscreen sense %s");

// The `next...` fields hold what the host asked for and their twins what the running conversion
// uses; the copy is made when a conversion starts, so a command sent meanwhile applies to the
// following one.
struct TSC2005State {
    IRQ* pint = nullptr;
    LegacyMouseEntry* mouse = nullptr;
    Timer timer;
    uint16_t model = 0;

    int32_t x = 0, y = 0;
    bool pressure = false;

    // `state` counts the bytes of the current transfer: 0 expects a command or data-transfer byte,
    // 1 the high data byte, 2 the low one.
    uint8_t reg = 0, state = 0;
    // `irq` is the level last sent to `pint`; `command` is true while the data transfer is a read.
    bool irq = false, command = false;
    uint16_t data = 0, dav = 0;

    bool busy = false;
    bool enabled = false;
    bool host_mode = false;
    // Number of the running conversion and index into `mode_regs`; -1 when a reset or a finished
    // conversion has left none.
    int8_t function = 0;
    int8_t nextfunction = 0;
    bool precision = false;
    bool nextprecision = false;
    uint16_t filter = 0;
    uint8_t pin_func = 0;
    uint16_t timing[2] = {};
    uint8_t noise = 0;
    bool reset = false;
    bool pdst = false;
    bool pnd0 = false;
    // In both threshold pairs, index 0 is the low limit and index 1 the high one.
    uint16_t temp_thr[2] = {};
    uint16_t aux_thr[2] = {};

    // The calibration, which a reset leaves alone.
    int32_t tr[8] = {};
};

namespace {

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// Scales a 16-bit reading to 12 bits in high precision or 10 bits otherwise: 0x8000 becomes 2048
// or 512.
uint16_t tsc_cut(const TSC2005State* s, int value) { return uint16_t(value >> (s->precision ? 4 : 6)); }

// Indexed by function number, this gives the `dav` bits that a finished conversion sets. The scans
// combine the single results: 0xf000 is X 0x8000, Y 0x4000 and Z 0x3000.
constexpr uint16_t mode_regs[16] = {
    0xf000,  // X, Y, Z scan
    0xc000,  // X, Y scan
    0x8000,  // X
    0x4000,  // Y
    0x3000,  // Z
    0x0800,  // AUX
    0x0400,  // TEMP1
    0x0200,  // TEMP2
    0x0800,  // AUX scan
    0x0040,  // X test
    0x0020,  // Y test
    0x0080,  // Short-circuit test
    0x0000,  // Reserved
    0x0000,  // X+, X- drivers
    0x0000,  // Y+, Y- drivers
    0x0000,  // Y+, X- drivers
};

void tsc2005_set_enabled(TSC2005State* s, bool enabled) {
    if (s->enabled != enabled) {
        s->enabled = enabled;
        trace_tsc2005_sense(enabled ? "enabled" : "disabled");
        // Stopping in mid-conversion cancels the timer, so no result of it appears in `dav`. This
        // test needs the old `busy`, which is updated after it.
        if (s->busy && !s->enabled) {
            timer_cancel(&s->timer);
        }
        s->busy = s->busy && s->enabled;
    }
}

// ---- Registers ----

// Sixteen 16-bit registers by number: the conversion results and status, which take no writes, then the
// thresholds and the three configuration registers.

uint16_t tsc2005_x(TSC2005State* s) { return touch_panel_x(s, tsc_cut); }
uint16_t tsc2005_y(TSC2005State* s) { return touch_panel_y(s, tsc_cut); }
uint16_t tsc2005_z1(TSC2005State* s) { return touch_panel_z1(s, tsc_cut); }
uint16_t tsc2005_z2(TSC2005State* s) { return touch_panel_z2(s, tsc_cut); }
uint16_t tsc2005_aux(TSC2005State* s) { return s->precision ? 700 : 175; }
uint16_t tsc2005_temp1(TSC2005State* s) { return uint16_t((s->precision ? 1264 : 316) - (s->noise & 5)); }
uint16_t tsc2005_temp2(TSC2005State* s) { return uint16_t((s->precision ? 1531 : 382) ^ (s->noise & 3)); }

// The data available bits that reading a result takes away: those of its conversion functions.
constexpr uint16_t DAV_Z1 = 0x2000;
// Together with `DAV_Z1` this makes up the 0x3000 that a Z conversion sets, so each half is
// cleared by its own register.
constexpr uint16_t DAV_Z2 = 0x1000;

template <uint16_t Dav, uint16_t (*Result)(TSC2005State*)>
uint32_t tsc2005_result_read(TSC2005State* s, hwaddr, uint32_t) {
    // After an X, Y scan `dav` is 0xc000, and reading X leaves 0x4000. The byte state machine
    // updates the pin after the read, so taking the last bit can move the line and let a new
    // conversion start.
    s->dav &= uint16_t(~Dav);
    return Result(s);
}

constexpr BitField STATUS_RESET{7};
constexpr BitField STATUS_PDST{2};

// Reading the status takes away the bits of the test conversions and sets the reset bit.
uint32_t tsc2005_status_read(TSC2005State* s, hwaddr, uint32_t) {
    // The value is put together before the bits are cleared, so this read still reports them. The
    // reset bit reads 0 the first time after a reset and 1 from then on.
    const uint32_t value = s->dav | uint32_t(STATUS_RESET.make(s->reset) | STATUS_PDST.make(s->pdst));
    s->dav &= uint16_t(~(mode_regs[9] | mode_regs[10] | mode_regs[11]));
    s->reset = true;
    return value;
}

constexpr BitField CFR0_PRESSURE{15};   // read
constexpr BitField CFR0_HOST_MODE{15};  // written
constexpr BitField CFR0_IDLE{14};       // read
constexpr BitField CFR0_STOP{14};       // written
constexpr BitField CFR0_PRECISION{13};
// Covers the conversion clock bits too, so `timing[0]` holds them and they read back with the
// rest.
constexpr BitField CFR0_TIMING{0, 13};
constexpr BitField CFR0_CONVERSION_CLOCK{11, 2};
constexpr uint32_t CFR1_KEPT = 0xf07;
constexpr BitField CFR2_PIN_FUNCTION{14, 2};
constexpr BitField CFR2_FILTER{0, 14};

uint32_t tsc2005_cfr0_read(TSC2005State* s, hwaddr, uint32_t) {
    // Precision reads back as requested, not as used by a conversion in progress.
    return uint32_t(CFR0_PRESSURE.make(s->pressure) | CFR0_IDLE.make(!s->busy) |
                    CFR0_PRECISION.make(s->nextprecision)) |
           s->timing[0];
}

void tsc2005_cfr0_written(TSC2005State* s, hwaddr, uint32_t, uint32_t value) {
    s->host_mode = CFR0_HOST_MODE.get(value) != 0;
    // The stop bit is inverted: writing it as 0 enables the converter. The conversion itself
    // starts in the pin update that follows the register write, with the function chosen by the
    // last command.
    tsc2005_set_enabled(s, !CFR0_STOP.get(value));
    s->nextprecision = CFR0_PRECISION.get(value);
    s->timing[0] = uint16_t(CFR0_TIMING.get(value));
    // The illegal setting is reported but stays stored.
    if (CFR0_CONVERSION_CLOCK.get(s->timing[0]) == 3) {
        log_guest_error("tsc2005_write: illegal conversion clock setting\n");
    }
}

// Other bits are dropped before the field is stored: writing 0xffff keeps 0x0f07.
uint32_t tsc2005_cfr1_check(TSC2005State*, hwaddr, uint32_t value) { return value & CFR1_KEPT; }

uint32_t tsc2005_cfr2_read(TSC2005State* s, hwaddr, uint32_t) {
    return uint32_t(CFR2_PIN_FUNCTION.make(s->pin_func)) | s->filter;
}

void tsc2005_cfr2_written(TSC2005State* s, hwaddr, uint32_t, uint32_t value) {
    s->pin_func = uint8_t(CFR2_PIN_FUNCTION.get(value));
    s->filter = uint16_t(CFR2_FILTER.get(value));
}

uint32_t tsc2005_function_read(TSC2005State* s, hwaddr, uint32_t) {
    // One bit per function, so function 2 reads as 0x0004. Idle is -1, which must not reach the
    // shift.
    return s->function >= 0 ? uint32_t(1) << s->function : 0;
}

// As a row's `ro` mask it marks all bits as taking no writes.
constexpr uint32_t RO = ~uint32_t{0};

template <uint16_t Dav, uint16_t (*Result)(TSC2005State*)>
constexpr RegisterRow<TSC2005State> result_row(hwaddr offset, const char* name) {
    return {.offset = offset, .name = name, .ro = RO, .post_read = tsc2005_result_read<Dav, Result>};
}

constexpr RegisterRow<TSC2005State> tsc2005_rows[] = {
    result_row<mode_regs[2], tsc2005_x>(0x0, "X"),
    result_row<mode_regs[3], tsc2005_y>(0x1, "Y"),
    result_row<DAV_Z1, tsc2005_z1>(0x2, "Z1"),
    result_row<DAV_Z2, tsc2005_z2>(0x3, "Z2"),
    result_row<mode_regs[5], tsc2005_aux>(0x4, "AUX"),
    result_row<mode_regs[6], tsc2005_temp1>(0x5, "TEMP1"),
    result_row<DAV_Z1 | mode_regs[7], tsc2005_temp2>(0x6, "TEMP2"),
    {.offset = 0x7, .name = "STATUS", .ro = RO, .post_read = tsc2005_status_read},
    {.offset = 0x8, .name = "AUX_HIGH", .field = register_field<&TSC2005State::aux_thr, 1>},
    {.offset = 0x9, .name = "AUX_LOW", .field = register_field<&TSC2005State::aux_thr, 0>},
    {.offset = 0xa, .name = "TEMP_HIGH", .field = register_field<&TSC2005State::temp_thr, 1>},
    {.offset = 0xb, .name = "TEMP_LOW", .field = register_field<&TSC2005State::temp_thr, 0>},
    {.offset = 0xc, .name = "CFR0", .post_write = tsc2005_cfr0_written, .post_read = tsc2005_cfr0_read},
    {.offset = 0xd, .name = "CFR1", .field = register_field<&TSC2005State::timing, 1>, .pre_write = tsc2005_cfr1_check},
    {.offset = 0xe, .name = "CFR2", .post_write = tsc2005_cfr2_written, .post_read = tsc2005_cfr2_read},
    {.offset = 0xf, .name = "FUNCTION", .ro = RO, .post_read = tsc2005_function_read},
};
// The transfer byte carries a four-bit register number, so with sixteen rows every number it can
// name has one.
static_assert(register_rows_cover(tsc2005_rows, 16, 1));

constexpr RegisterMap<TSC2005State> tsc2005_map{
    .rows = tsc2005_rows,
    .read_prefix = "tsc2005_read",
    .write_prefix = "tsc2005_write",
    .step = 1,
    .bad_read_value = 0xffff,
    .log_read_only =
        [](const char*, hwaddr offset, uint32_t) {
            log_guest_error("tsc2005_write: write into read-only register 0x%x\n", unsigned(offset));
        },
};

uint16_t tsc2005_read(TSC2005State* s, int reg) { return uint16_t(register_map_read(tsc2005_map, s, hwaddr(reg), 2)); }

void tsc2005_write(TSC2005State* s, int reg, uint16_t data) {
    register_map_write(tsc2005_map, s, hwaddr(reg), data, 2);
}

// This handles most of the chip's logic.
void tsc2005_pin_update(TSC2005State* s) {
    bool pin_state = false;
    switch (s->pin_func) {
    case 0: pin_state = !s->pressure && !!s->dav; break;
    case 1:
    case 3:
    default: pin_state = !s->dav; break;
    case 2: pin_state = !s->pressure; break;
    }
    // The line is driven on a change of level, and `irq` remembers the level for the next
    // comparison.
    if (pin_state != s->irq) {
        s->irq = pin_state;
        zova_set_irq(s->pint, s->irq);
    }

    // From here on the question is whether another conversion may start. Returning early leaves
    // the request in `nextfunction`, to be looked at again on the next update.
    switch (s->nextfunction) {
    case 0x0:  // X, Y, Z scan
    case 0x1:  // X, Y scan
        // Without host mode, unread results end the scan after one round; with it, the scan goes
        // on for as long as the panel is pressed.
        if (!s->host_mode && s->dav) {
            s->enabled = false;
        }
        if (!s->pressure) {
            return;
        }
        break;
    case 0x2:
    case 0x3:
    case 0x4:  // X, Y, Z
        if (!s->pressure) {
            return;
        }
        [[fallthrough]];
    case 0x5:
    case 0x6:
    case 0x7:
    case 0x9:
    case 0xa:
    case 0xb:  // AUX, temperatures and tests
        // A single conversion stops the converter once its result is waiting. The host has to
        // enable it again, by a command or through CFR0.
        if (s->dav) {
            s->enabled = false;
            return;
        }
        break;
    // Neither pressure nor unread data holds this scan back, so each tick starts the next round
    // until the host stops it.
    case 0x8:  // AUX scan
        break;
    default: return;  // Reserved and driver settings
    }

    if (!s->enabled || s->busy) {
        return;
    }
    s->busy = true;
    // Latched here because results are scaled with `precision` when they are read, which is after
    // the conversion.
    s->precision = s->nextprecision;
    s->function = s->nextfunction;
    s->pdst = !s->pnd0;
    // 1000000000 >> 7 is 7812500 ns, so each conversion takes about 7.8 ms of virtual time.
    timer_arm_ns(&s->timer, now_ns() + (1000000000 >> 7));
}

void tsc2005_reset(TSC2005State* s) {
    s->state = 0;
    s->pin_func = 0;
    s->enabled = false;
    // A timer that is still armed does no harm to the new state: its tick finds `busy` clear and
    // returns.
    s->busy = false;
    s->nextprecision = false;
    s->nextfunction = 0;
    s->timing[0] = 0;
    s->timing[1] = 0;
    s->irq = false;
    s->dav = 0;
    s->reset = false;
    s->pdst = true;
    s->pnd0 = false;
    s->function = -1;
    s->temp_thr[0] = 0x000;
    s->temp_thr[1] = 0xfff;
    s->aux_thr[0] = 0x000;
    s->aux_thr[1] = 0xfff;
    // With the converter disabled this cannot start a conversion.
    tsc2005_pin_update(s);
}

uint8_t tsc2005_txrx_word(TSC2005State* s, uint8_t value) {
    uint32_t ret = 0;
    // The increment moves on to the data bytes; the branches that end a transfer put `state` back
    // to 0.
    switch (s->state++) {
    case 0:
        if (value & 0x80) {
            // Command
            if (value & (1 << 1)) {
                tsc2005_reset(s);
            } else {
                // For example, 0x94 selects function 2 (X) in 12-bit precision and, with bit 0
                // clear, enables the converter.
                s->nextfunction = (value >> 3) & 0xf;
                s->nextprecision = (value >> 2) & 1;
                tsc2005_set_enabled(s, !(value & 1));
                tsc2005_pin_update(s);
            }
            s->state = 0;
        } else if (value) {
            // Data transfer
            s->reg = (value >> 3) & 0xf;
            s->pnd0 = (value >> 1) & 1;
            s->command = value & 1;
            if (s->command) {
                // Read
                s->data = tsc2005_read(s, s->reg);
                tsc2005_pin_update(s);
            } else {
                // The data bytes are merged in with OR, so the old contents have to go first.
                s->data = 0;
            }
        } else {
            s->state = 0;
        }
        break;
    case 1:
        if (s->command) {
            ret = uint32_t(s->data >> 8);
        } else {
            s->data |= uint16_t(value << 8);
        }
        break;
    case 2:
        if (s->command) {
            ret = uint32_t(s->data & 0xff);
        } else {
            s->data |= value;
            // A write takes effect with its low byte, when all 16 bits are there.
            tsc2005_write(s, s->reg, s->data);
            tsc2005_pin_update(s);
        }
        s->state = 0;
        break;
    }
    return uint8_t(ret);
}

void tsc2005_timer_tick(TSC2005State* s) {
    // Timer ticked -- a set of conversions has been finished.
    if (!s->busy) {
        return;
    }
    s->busy = false;
    // The mask keeps the index inside the table even for -1, which becomes 15 and adds no bits.
    s->dav |= mode_regs[s->function & 15];
    s->function = -1;
    // `busy` and `dav` are already up to date, so this both signals the new data and, in a scan,
    // can arm the timer again.
    tsc2005_pin_update(s);
}

void tsc2005_touchscreen_event(TSC2005State* s, int x, int y, int, int buttons_state) {
    touch_panel_event(s, x, y, buttons_state, tsc2005_pin_update);
}

int tsc2005_post_load(TSC2005State* s, int) {
    // Rejects values that would index outside the tables or leave the byte state machine without a
    // matching case. A negative `function` is accepted, since it means idle.
    if (s->function > 15 || s->nextfunction < 0 || s->nextfunction > 15 || s->reg > 15 || s->state > 2 ||
        !mouse_transform_valid(s->tr)) {
        return -22;
    }
    // `busy` is not in the saved fields; it is true exactly when the timer came back armed.
    s->busy = timer_pending(&s->timer);
    tsc2005_pin_update(s);
    return 0;
}

constexpr VMStateField tsc2005_fields[] = {
    VMSTATE(TSC2005State, pressure),  VMSTATE(TSC2005State, irq),
    VMSTATE(TSC2005State, command),   VMSTATE(TSC2005State, enabled),
    VMSTATE(TSC2005State, host_mode), VMSTATE(TSC2005State, reset),
    VMSTATE(TSC2005State, pdst),      VMSTATE(TSC2005State, pnd0),
    VMSTATE(TSC2005State, precision), VMSTATE(TSC2005State, nextprecision),
    VMSTATE(TSC2005State, reg),       VMSTATE(TSC2005State, state),
    VMSTATE(TSC2005State, data),      VMSTATE(TSC2005State, dav),
    VMSTATE(TSC2005State, filter),    VMSTATE(TSC2005State, nextfunction),
    VMSTATE(TSC2005State, function),  VMSTATE(TSC2005State, x),
    VMSTATE(TSC2005State, y),         VMSTATE(TSC2005State, timer),
    VMSTATE(TSC2005State, pin_func),  VMSTATE(TSC2005State, timing),
    VMSTATE(TSC2005State, noise),     VMSTATE(TSC2005State, temp_thr),
    VMSTATE(TSC2005State, aux_thr),   VMSTATE(TSC2005State, tr),
};

constexpr VMStateDescription vmstate_tsc2005{
    .name = "tsc2005",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hook<tsc2005_post_load>,
    .fields = tsc2005_fields,
};

}  // namespace

uint32_t tsc2005_txrx(TSC2005State* s, uint32_t value, int len) {
    uint32_t ret = 0;
    // Bits beyond whole bytes are dropped from the count. A 24-bit transfer of 0x610000 sends
    // 0x61, 0 and 0, and the register value comes back in the low 16 bits.
    len &= ~7;
    while (len > 0) {
        len -= 8;
        ret |= uint32_t(tsc2005_txrx_word(s, uint8_t(value >> len))) << len;
    }
    return ret;
}

void TSC2005Deleter::operator()(TSC2005State* s) const {
    // The saved state, the reset list and the pointer handler all hold `s`, so each is told to let
    // go before the memory is freed.
    vmstate_deregister(nullptr, &vmstate_tsc2005, s);
    zova_unregister_reset({tsc2005_reset, s});
    zova_legacy_mouse_handler_remove(s->mouse);
    delete s;
}

TSC2005Ptr tsc2005_create(IRQ* pintdav) {
    TSC2005Ptr s(new TSC2005State);
    s->x = 400;
    s->y = 240;
    s->pressure = false;
    s->precision = false;
    s->nextprecision = false;
    s->function = 0;
    s->nextfunction = 0;
    s->pint = pintdav;
    s->model = 0x2005;
    std::ranges::copy(MOUSE_TRANSFORM_DEFAULT, s->tr);
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {tsc2005_timer_tick, s.get()});
    // Reset runs the pin update, which can use the line and the timer, so both are set up before
    // it. The handlers are registered once the state is complete.
    tsc2005_reset(s.get());
    s->mouse =
        zova_legacy_mouse_handler_add({tsc2005_touchscreen_event, s.get()}, true, "ZOVA TSC2005-driven Touchscreen");
    zova_register_reset({tsc2005_reset, s.get()});
    vmstate_register(nullptr, 0, &vmstate_tsc2005, s.get());
    return s;
}

bool tsc2005_calibrate(TSC2005State* s, const MouseTransformInfo* info) {
    return mouse_transform_calibrate(info, s->tr);
}

}  // namespace zova
