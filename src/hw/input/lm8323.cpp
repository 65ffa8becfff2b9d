// The LM8323 keypad scanner: its command set over I2C, as far as a driver needs it. Key events queue in a
// 16-entry FIFO and raise the active-low interrupt line; GPIO and PWM registers are stored only.

#include "hw/input/lm8323.h"
#include "base/util/error_report.h"

#include <array>
#include <cstdio>

#include "base/async/timer.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"

namespace zova {

// Answers I2C transfers as a byte-wide command protocol. The first byte of a write picks the
// command in `reg`, later bytes go to lm_kbd_write as its parameters, and a read transfer fetches
// the answer through lm_kbd_read. The board puts key events into the ring described by `start` and
// `len`, and the interrupt line is recomputed from `status` after each change to it. After a
// reset, a driver has to write the configuration before its interrupt reads can clear `status`.
struct LM8323State : I2CSlave {
    uint8_t i2c_dir = 0;
    uint8_t i2c_cycle = 0;
    uint8_t reg = 0;

    IRQ* nirq = nullptr;
    uint16_t model = 0;

    struct {
        IRQ* out[2] = {};
        int in[2][2] = {};
    } mux;

    uint8_t config = 0;
    uint8_t status = 0;
    uint8_t acttime = 0;
    uint8_t error = 0;
    uint8_t clock = 0;

    struct {
        uint16_t pull = 0;
        uint16_t mask = 0;
        uint16_t dir = 0;
        uint16_t level = 0;
    } gpio;

    struct {
        uint8_t dbnctime = 0;
        uint8_t size = 0;
        uint8_t start = 0;
        uint8_t len = 0;
        std::array<uint8_t, 16> fifo{};
    } kbd;

    struct {
        std::array<uint16_t, 256> file{};
        uint8_t faddr = 0;
        std::array<uint8_t, 3> addr{};
        std::array<Timer, 3> tm;
    } pwm;
};

namespace {

constexpr ObjectCast<LM8323State> LM8323{TYPE_LM8323};

enum : uint8_t {
    INT_KEYPAD = 1 << 0,
    INT_ERROR = 1 << 3,
    INT_NOINIT = 1 << 4,
};
enum : uint8_t {
    ERR_BADPAR = 1 << 0,
    ERR_CMDUNK = 1 << 1,
    ERR_FIFOOVR = 1 << 6,
};

// The line is active low: a set bit in `status` drives it to 0, and a zero status lets it go to 1.
// Code that changes `status` must call this afterwards, or the line no longer matches it.
void lm_kbd_irq_update(LM8323State* s) { zova_set_irq(s->nirq, !s->status); }

void lm_kbd_gpio_update(LM8323State*) {}

void lm_kbd_reset(LM8323State* s) {
    s->config = 0x80;
    // This bit alone keeps the interrupt line asserted from the reset until WRITE_CONFIG zeroes
    // the status.
    s->status = INT_NOINIT;
    s->acttime = 125;
    s->kbd.dbnctime = 3;
    s->kbd.size = 0x33;
    s->clock = 0x08;
    lm_kbd_irq_update(s);
    lm_kbd_gpio_update(s);
}

void lm_kbd_error(LM8323State* s, uint8_t err) {
    s->error |= err;
    s->status |= INT_ERROR;
    lm_kbd_irq_update(s);
}

void lm_kbd_pwm_tick(LM8323State*, int) {}

void lm_kbd_pwm_start(LM8323State*, int) {}

// `byte` counts from 0 in the current read transfer. Cases that break leave a value in `ret`, and
// the last line picks one byte of it, low byte first: READ_ID holds 0x0400, so byte 0 reads 0x00
// and byte 1 reads 0x04.
uint8_t lm_kbd_read(LM8323State* s, int reg, int byte) {
    int ret = 0;
    switch (reg) {
    case 0x80: ret = 0x0400; break;  // READ_ID
    case 0x82:                       // READ_INT
        ret = s->status;
        // Reading acknowledges the pending causes and releases the line, except before
        // configuration: INT_NOINIT cannot be read away.
        if (!(s->status & INT_NOINIT)) {
            s->status = 0;
            lm_kbd_irq_update(s);
        }
        break;
    case 0x87: ret = s->gpio.dir; break;   // READ_PORT_SEL
    case 0x88: ret = s->gpio.mask; break;  // READ_PORT_STATE
    case 0x89:                             // READ_FIFO
        if (s->kbd.len <= 1) {
            return 0;
        }
        s->kbd.start = (s->kbd.start + 1) & 15;
        s->kbd.len--;
        return s->kbd.fifo[s->kbd.start];
    // Looks at the queue without consuming it: byte 0 is the event at `start`, later bytes are the
    // ones after it, and 0 is returned once `byte` reaches `len`.
    case 0x8a:  // READ_FIFO repeatedly
        if (byte >= s->kbd.len) {
            return 0;
        }
        return s->kbd.fifo[size_t((s->kbd.start + byte) & 15)];
    case 0x8c: ret = s->error; break;                  // READ_ERROR
    case 0x8e: return 0;                               // READ_ROTATOR
    case 0x91: return s->kbd.size;                     // READ_KEY_SIZE
    case 0x92: return s->config & 0x0f;                // READ_CONFIG
    // The low two bits read as 2 whatever was written, so the reset value 0x08 reads as 0x0a.
    case 0x94: return uint8_t((s->clock & 0xfc) | 2);  // READ_CLOCK
    default:
        lm_kbd_error(s, ERR_CMDUNK);
        error_print_fmt("%s: unknown command %02x\n", "lm_kbd_read", reg);
        return 0;
    }
    // Bytes beyond the value's width read 0; the guest can ask for up to 255 of them.
    if (byte >= int(sizeof ret)) {
        return 0;
    }
    return uint8_t(unsigned(ret) >> (byte << 3));
}

// `byte` is the parameter's index, 0 for the first one after the command. A command that has taken
// its last parameter sets `reg` to 0xff, so a surplus byte lands in the 0xff case and is reported
// as a bad parameter instead of being applied.
void lm_kbd_write(LM8323State* s, int reg, int byte, uint8_t value) {
    switch (reg) {
    case 0x81:  // WRITE_CONFIG
        s->config = value;
        // Bits 1 and 3 would drive the multiplexer outputs, which nothing connects.
        s->status = 0;
        lm_kbd_irq_update(s);
        s->kbd.len = 0;
        s->kbd.start = 0;
        s->reg = 0xff;
        break;
    case 0x83:  // RESET
        if (value == 0xaa) {
            lm_kbd_reset(s);
        } else {
            lm_kbd_error(s, ERR_BADPAR);
        }
        s->reg = 0xff;
        break;
    // The 16-bit port registers arrive low byte first. Byte 0 replaces the whole register, which
    // clears the old high half, and byte 1 is ORed in above it: 0x34 then 0x12 gives 0x1234.
    case 0x84:  // WRITE_PULL_DOWN
        if (!byte) {
            s->gpio.pull = value;
        } else {
            s->gpio.pull |= uint16_t(value << 8);
            lm_kbd_gpio_update(s);
            s->reg = 0xff;
        }
        break;
    case 0x85:  // WRITE_PORT_SEL
        if (!byte) {
            s->gpio.dir = value;
        } else {
            s->gpio.dir |= uint16_t(value << 8);
            lm_kbd_gpio_update(s);
            s->reg = 0xff;
        }
        break;
    case 0x86:  // WRITE_PORT_STATE
        if (!byte) {
            s->gpio.mask = value;
        } else {
            s->gpio.mask |= uint16_t(value << 8);
            lm_kbd_gpio_update(s);
            s->reg = 0xff;
        }
        break;
    case 0x8b:  // SET_ACTIVE
        s->acttime = value;
        s->reg = 0xff;
        break;
    case 0x8f:  // SET_DEBOUNCE
        s->kbd.dbnctime = value;
        s->reg = 0xff;
        if (!value) {
            lm_kbd_error(s, ERR_BADPAR);
        }
        break;
    case 0x90:  // SET_KEY_SIZE
        // The value is stored before it is checked; a bad one only raises the error. The low
        // nibble may be 3 to 12 and the high nibble 3 to 8, so 0x5a passes and 0x29 fails on its
        // high nibble.
        s->kbd.size = value;
        s->reg = 0xff;
        if ((value & 0xf) < 3 || (value & 0xf) > 12 || (value >> 4) < 3 || (value >> 4) > 8) {
            lm_kbd_error(s, ERR_BADPAR);
        }
        break;
    case 0x93:  // WRITE_CLOCK
        s->clock = value;
        s->reg = 0xff;
        if ((value & 3) && (value & 3) != 3) {
            lm_kbd_error(s, ERR_BADPAR);
            error_print_fmt("%s: invalid clock setting in RCPWM\n", "lm_kbd_write");
        }
        break;
    case 0x95:  // PWM_WRITE
        if (byte == 0) {
            // The low two bits must be 1 to 3 and the upper six at most 59. The largest value let
            // through is 239, which fits the 256-entry file that the whole byte indexes.
            if (!(value & 3) || (value >> 2) > 59) {
                lm_kbd_error(s, ERR_BADPAR);
                s->reg = 0xff;
                break;
            }
            s->pwm.faddr = value;
            s->pwm.file[value] = 0;
        } else if (byte == 1) {
            // Here the high byte comes first, unlike in the port registers: 0x12 then 0x34 is
            // stored as 0x1234.
            s->pwm.file[s->pwm.faddr] |= uint16_t(value << 8);
        } else if (byte == 2) {
            s->pwm.file[s->pwm.faddr] |= value;
            s->reg = 0xff;
        }
        break;
    case 0x96:  // PWM_START
        s->reg = 0xff;
        if (!(value & 3) || (value >> 2) > 59) {
            lm_kbd_error(s, ERR_BADPAR);
            break;
        }
        // 0x0e selects index 1 with address 3. The test above keeps the index within 0 to 2.
        s->pwm.addr[(value & 3) - 1] = (value >> 2) & 0x3f;
        lm_kbd_pwm_start(s, (value & 3) - 1);
        break;
    case 0x97:  // PWM_STOP
        s->reg = 0xff;
        if (!(value & 3)) {
            lm_kbd_error(s, ERR_BADPAR);
            break;
        }
        timer_cancel(&s->pwm.tm[(value & 3) - 1]);
        break;
    case 0xff: lm_kbd_error(s, ERR_BADPAR); break;
    default:
        lm_kbd_error(s, ERR_CMDUNK);
        error_print_fmt("%s: unknown command %02x\n", "lm_kbd_write", reg);
        break;
    }
}

// Either kind of start restarts the byte count but leaves `reg` alone, which lets a read transfer
// follow the write that chose the command.
int lm_i2c_event(LM8323State* s, i2c_event event) {
    switch (event) {
    case I2C_START_RECV:
    case I2C_START_SEND:
        s->i2c_cycle = 0;
        s->i2c_dir = (event == I2C_START_SEND);
        break;
    default: break;
    }
    return 0;
}

uint8_t lm_i2c_rx(LM8323State* s) { return lm_kbd_read(s, s->reg, s->i2c_cycle++); }

int lm_i2c_tx(LM8323State* s, uint8_t data) {
    if (!s->i2c_cycle) {
        s->reg = data;
    } else {
        lm_kbd_write(s, s->reg, s->i2c_cycle - 1, data);
    }
    s->i2c_cycle++;
    return 0;
}

// The line's level is not saved. It follows from `status`, so it is driven again after loading.
int lm_kbd_post_load(LM8323State* s, int) {
    lm_kbd_irq_update(s);
    return 0;
}

void lm8323_realize(Device* dev, Error**) {
    LM8323State* s = LM8323(dev);
    s->model = 0x8323;
    for (int i = 0; i < 3; i++) {
        timer_setup(&s->pwm.tm[size_t(i)], ZovaClockType::Virtual, SCALE_NS, [s, i] { lm_kbd_pwm_tick(s, i); });
    }
    zdev_init_gpio_out(s, &s->nirq, 1);
}

void lm8323_reset(LM8323State* s) { lm_kbd_reset(s); }

constexpr VMStateField lm8323_fields[] = {
    VMSTATE_PARENT(LM8323State, I2CSlave, vmstate_i2c_slave),
    VMSTATE(LM8323State, i2c_dir),
    VMSTATE(LM8323State, i2c_cycle),
    VMSTATE(LM8323State, reg),
    VMSTATE(LM8323State, config),
    VMSTATE(LM8323State, status),
    VMSTATE(LM8323State, acttime),
    VMSTATE(LM8323State, error),
    VMSTATE(LM8323State, clock),
    VMSTATE(LM8323State, gpio.pull),
    VMSTATE(LM8323State, gpio.mask),
    VMSTATE(LM8323State, gpio.dir),
    VMSTATE(LM8323State, gpio.level),
    VMSTATE(LM8323State, kbd.dbnctime),
    VMSTATE(LM8323State, kbd.size),
    VMSTATE(LM8323State, kbd.start),
    VMSTATE(LM8323State, kbd.len),
    VMSTATE(LM8323State, kbd.fifo),
    VMSTATE(LM8323State, pwm.file),
    VMSTATE(LM8323State, pwm.faddr),
    VMSTATE(LM8323State, pwm.addr),
    VMSTATE(LM8323State, pwm.tm),
};
constexpr VMStateDescription lm8323_vmstate{
    .name = "LM8323",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<lm_kbd_post_load>,
    .fields = lm8323_fields,
};

void lm8323_class_init(I2CSlaveClass* k) {
    k->realize = lm8323_realize;
    k->reset = hook<lm8323_reset>;
    k->event = hook<lm_i2c_event>;
    k->recv = hook<lm_i2c_rx>;
    k->send = hook<lm_i2c_tx>;
    k->vmsd = &lm8323_vmstate;
}

const TypeRegistration<LM8323State, I2CSlaveClass> lm8323_type{{
    .name = TYPE_LM8323,
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<lm8323_class_init>,
}};

}  // namespace

// Packs an event into one byte with bit 7 for a press: key 5 gives 0x85 when pressed and 0x05 when
// released, so `key` has to fit in seven bits.
void lm8323_queue_key(I2CSlave* dev, int key, int state) {
    LM8323State* s = LM8323(dev);
    // After an overflow, events are dropped without a new report until INT_ERROR leaves the status
    // through an interrupt read, a config write or a reset.
    if ((s->status & INT_ERROR) && (s->error & ERR_FIFOOVR)) {
        return;
    }
    if (s->kbd.len >= s->kbd.fifo.size()) {
        lm_kbd_error(s, ERR_FIFOOVR);
        return;
    }
    // The new event goes `len` places past `start` and wraps: with start 14 and 3 events queued it
    // lands in slot 1.
    s->kbd.fifo[size_t((s->kbd.start + s->kbd.len++) & 15)] = uint8_t(key | (state << 7));
    s->status |= INT_KEYPAD;
    lm_kbd_irq_update(s);
}

}  // namespace zova
