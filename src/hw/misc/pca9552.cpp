// The PCA9552 I2C LED driver and GPIO expander: sixteen pins, each with a two-bit selector (on, off, PWM0,
// PWM1). Selecting on or off drives the pin's output line and its input bit. The selectors are also properties
// "led0" to "led15" with the state names.

#include <cstdio>
#include <string>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "hw/i2c/i2c.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Models the chip as ten byte registers reached through a pointer. A bus event restarts the byte
// count, the first byte sent then sets the pointer, later bytes are written through it and
// receives read through it. Guest writes and the "ledN" setters both end in pca955x_write, so a
// selector changed by either route also updates the input bits and output lines. The abstract base
// type holds this logic and takes the pin count and highest register from its class, which the
// concrete type fills in along with the reset.
constexpr char TYPE_PCA955X[] = "pca955x";
constexpr char TYPE_PCA9552[] = "pca9552";

constexpr int PCA955X_PIN_COUNT_MAX = 16;
// Registers 0 to 9, PCA9552_INPUT0 to PCA9552_LS3; a four-bit register number can also name 10 to
// 15, which the read and write functions must refuse.
constexpr int PCA955X_NR_REGS = 10;

ZOVA_TRACE_EVENT(pca955x_gpio_status, "%s GPIOs 0-15 [%s]");
ZOVA_TRACE_EVENT(pca955x_gpio_change, "%s GPIO id:%d status: %d -> %d");

// The values are both the register numbers a guest sends and the indexes into regs, so the order
// is fixed. The four LS registers must stay consecutive, since a pin's selector is found by adding
// pin / 4 to the first.
enum : int {
    PCA9552_INPUT0,
    PCA9552_INPUT1,
    PCA9552_PSC0,
    PCA9552_PWM0,
    PCA9552_PSC1,
    PCA9552_PWM1,
    PCA9552_LS0,
    PCA9552_LS1,
    PCA9552_LS2,
    PCA9552_LS3,
};

// Sits just above the four bits of the pointer that hold the register number.
constexpr uint8_t PCA9552_AUTOINC = 1u << 4;

// These are the selector codes as stored in the LS registers, and they index led_state, so both
// lists must keep the same order.
enum : uint8_t { PCA9552_LED_ON, PCA9552_LED_OFF, PCA9552_LED_PWM0, PCA9552_LED_PWM1 };
constexpr const char* led_state[] = {"on", "off", "pwm0", "pwm1"};

struct PCA955xState : I2CSlave {
    // Only tells the first byte after an event from the rest, so it never goes above 1.
    uint8_t len = 0;
    // The register number with the auto-increment flag, as the guest sent it, or 0xff after a
    // reset.
    uint8_t pointer = 0;
    uint8_t regs[PCA955X_NR_REGS] = {};
    IRQ* gpio[PCA955X_PIN_COUNT_MAX] = {};
    std::string description;
};

struct PCA955xClass : I2CSlaveClass {
    uint8_t pin_count = 0;
    uint8_t max_reg = 0;
};

constexpr ObjectCast<PCA955xState> PCA955X{TYPE_PCA955X};
constexpr ClassOf<PCA955xClass> PCA955X_GET_CLASS{TYPE_PCA955X};

// Each LS register holds four pins, lowest pin in the lowest bits: pin 6 is in PCA9552_LS1 at
// shift 4, which is bits 4 and 5.
uint8_t pca955x_pin_get_config(PCA955xState* s, int pin) {
    const uint8_t reg = uint8_t(PCA9552_LS0 + pin / 4);
    const int shift = (pin % 4) * 2;
    return (s->regs[reg] >> shift) & 0x3;
}

// Bit n of the result is pin n, with pins 8 to 15 coming from the second input register.
uint16_t pca955x_pins_get_status(PCA955xState* s) {
    return uint16_t(s->regs[PCA9552_INPUT0] | (s->regs[PCA9552_INPUT1] << 8));
}

// The caller takes the previous status before it changes a selector, or there would be nothing to
// compare. The work below is for tracing only and changes no state.
void pca955x_display_pins_status(PCA955xState* s, uint16_t previous) {
    const PCA955xClass* k = PCA955X_GET_CLASS(s);
    const uint16_t pins = pca955x_pins_get_status(s);
    if (pins == previous) {
        return;
    }
    if (trace_pca955x_gpio_status_enabled()) {
        std::string map;
        for (int i = 0; i < k->pin_count; i++) {
            map += (pins >> i) & 1 ? '*' : '.';
        }
        trace_pca955x_gpio_status(s->description.c_str(), map.c_str());
    }
    if (trace_pca955x_gpio_change_enabled()) {
        for (int i = 0; i < k->pin_count; i++) {
            const int old_bit = (previous >> i) & 1;
            const int new_bit = (pins >> i) & 1;
            if (old_bit != new_bit) {
                trace_pca955x_gpio_change(s->description.c_str(), i, old_bit, new_bit);
            }
        }
    }
}

// Goes over all pins, not just those of the register written, so unchanged pins have their line
// set again to the same level. Pin 10, for example, maps to bit 2 of PCA9552_INPUT1.
void pca955x_update_pin_input(PCA955xState* s) {
    const PCA955xClass* k = PCA955X_GET_CLASS(s);
    for (int i = 0; i < k->pin_count; i++) {
        const int input_reg = PCA9552_INPUT0 + i / 8;
        const uint8_t bit = uint8_t(1u << (i % 8));
        switch (pca955x_pin_get_config(s, i)) {
        case PCA9552_LED_ON:
            zova_set_irq(s->gpio[i], 1);
            s->regs[input_reg] |= bit;
            break;
        case PCA9552_LED_OFF:
            zova_set_irq(s->gpio[i], 0);
            s->regs[input_reg] &= uint8_t(~bit);
            break;
        default: break;  // PWM: nothing changes
        }
    }
}

uint8_t pca955x_read(PCA955xState* s, uint8_t reg) {
    if (reg < PCA955X_NR_REGS) {
        return s->regs[reg];
    }
    log_guest_error("pca955x_read: unexpected read to register %d\n", reg);
    return 0xff;
}

void pca955x_write(PCA955xState* s, uint8_t reg, uint8_t data) {
    switch (reg) {
    case PCA9552_PSC0:
    case PCA9552_PWM0:
    case PCA9552_PSC1:
    case PCA9552_PWM1: s->regs[reg] = data; break;
    case PCA9552_LS0:
    case PCA9552_LS1:
    case PCA9552_LS2:
    case PCA9552_LS3: {
        // Must be read before the update below, which rewrites the input registers.
        const uint16_t previous = pca955x_pins_get_status(s);
        s->regs[reg] = data;
        pca955x_update_pin_input(s);
        pca955x_display_pins_status(s, previous);
        break;
    }
    // The input registers end up here too, as they only follow the selectors and cannot be
    // written.
    default: log_guest_error("pca955x_write: unexpected write to register %d\n", reg); break;
    }
}

/// Moves the pointer on when it asks for auto-increment; the registers wrap after the highest.
void pca955x_autoinc(PCA955xState* s) {
    const PCA955xClass* k = PCA955X_GET_CLASS(s);
    // The reset value 0xff has the auto-increment bit set, so it is excluded by name to keep it
    // from moving.
    if (s->pointer != 0xff && (s->pointer & PCA9552_AUTOINC)) {
        // Pointer 0x16 becomes 0x17; 0x19 gives (9 + 1) % 10 = 0 and becomes 0x10, with the flag
        // put back.
        const uint8_t reg = uint8_t(((s->pointer & 0xf) + 1) % (k->max_reg + 1));
        s->pointer = reg | PCA9552_AUTOINC;
    }
}

uint8_t pca955x_recv(PCA955xState* s) {
    // Before the guest has set a pointer, 0xff asks for register 15, which is logged and reads as
    // 0xff.
    const uint8_t ret = pca955x_read(s, s->pointer & 0xf);
    // The auto-increment read of the data sheet starts at the first register, which this model does not do.
    if (s->pointer == PCA9552_AUTOINC) {
        log_guest_error("pca955x_recv: Autoincrement read starting with register 0\n");
    }
    pca955x_autoinc(s);
    return ret;
}

// Returns 0 even when the register is refused, so a bad write shows only in the log.
int pca955x_send(PCA955xState* s, uint8_t data) {
    if (s->len == 0) {
        s->pointer = data;
        s->len++;
    } else {
        pca955x_write(s, s->pointer & 0xf, data);
        pca955x_autoinc(s);
    }
    return 0;
}

int pca955x_event(PCA955xState* s, i2c_event) {
    // The pointer is left alone, so a guest can send it, start a new transfer and read from there.
    s->len = 0;
    return 0;
}

/// The pin that a property name "ledN" names, or -1 with the error set.
int pca955x_led_pin(PCA955xState* s, const char* name, const char* func, Error** errp) {
    const PCA955xClass* k = PCA955X_GET_CLASS(s);
    int led = 0;
    if (sscanf(name, "led%2d", &led) != 1) {
        error_set_msg(errp, "%s: error reading %s", func, name);
        return -1;
    }
    // This bound keeps the register computed from the pin within the four LS registers.
    if (led < 0 || led >= k->pin_count) {
        error_set_msg(errp, "%s invalid led %s", func, name);
        return -1;
    }
    return led;
}

void pca955x_get_led(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    PCA955xState* s = PCA955X(obj);
    const int led = pca955x_led_pin(s, name, "pca955x_get_led", errp);
    if (led < 0) {
        return;
    }
    std::string state = led_state[pca955x_pin_get_config(s, led)];
    visit_type_str(v, name, &state, errp);
}

void pca955x_set_led(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    PCA955xState* s = PCA955X(obj);
    const int led = pca955x_led_pin(s, name, "pca955x_set_led", errp);
    if (led < 0) {
        return;
    }
    std::string state;
    if (!visit_type_str(v, name, &state, errp)) {
        return;
    }
    for (uint8_t i = 0; i < std::size(led_state); i++) {
        if (state == led_state[i]) {
            const uint8_t reg = uint8_t(PCA9552_LS0 + led / 4);
            const int shift = (led % 4) * 2;
            // Replaces only this pin's two bits: with 0x55 in the register, turning led5 on clears
            // bits 2 and 3 and gives 0x51.
            const uint8_t value = uint8_t((s->regs[reg] & ~(0x3 << shift)) | (i << shift));
            // Writing by register number leaves the guest's pointer and byte count untouched.
            pca955x_write(s, reg, value);
            return;
        }
    }
    error_set_msg(errp, "%s invalid led state %s", "pca955x_set_led", state.c_str());
}

void pca955x_initfn(PCA955xState* s) {
    const PCA955xClass* k = PCA955X_GET_CLASS(s);
    // The gpio array has a fixed size, and pca955x_realize hands it out with the class's pin
    // count.
    assert(k->pin_count <= PCA955X_PIN_COUNT_MAX);
    for (int led = 0; led < k->pin_count; led++) {
        object_property_add(s, "led" + std::to_string(led), "bool", pca955x_get_led, pca955x_set_led);
    }
}

void pca955x_realize(PCA955xState* s, Error**) {
    const PCA955xClass* k = PCA955X_GET_CLASS(s);
    if (s->description.empty()) {
        s->description = "pca-unspecified";
    }
    zdev_init_gpio_out(s, s->gpio, k->pin_count);
}

void pca9552_reset(PCA955xState* s) {
    s->regs[PCA9552_PSC0] = 0xff;
    s->regs[PCA9552_PWM0] = 0x80;
    s->regs[PCA9552_PSC1] = 0xff;
    s->regs[PCA9552_PWM1] = 0x80;
    // 0x55 is the code 01 four times, so all sixteen pins are off.
    s->regs[PCA9552_LS0] = 0x55;
    s->regs[PCA9552_LS1] = 0x55;
    s->regs[PCA9552_LS2] = 0x55;
    s->regs[PCA9552_LS3] = 0x55;
    // Must follow the selector writes: it derives the input bits from them, clearing both input
    // registers and lowering the lines.
    pca955x_update_pin_input(s);
    s->pointer = 0xff;
    s->len = 0;
}

// The input bits travel inside regs, so they need no field of their own.
constexpr VMStateField pca9552_fields[] = {
    VMSTATE(PCA955xState, len),
    VMSTATE(PCA955xState, pointer),
    VMSTATE(PCA955xState, regs),
    VMSTATE_PARENT_NAMED(PCA955xState, I2CSlave, vmstate_i2c_slave, "i2c"),
};
constexpr VMStateDescription pca9552_vmstate{
    .name = "PCA9552",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = pca9552_fields,
};

constexpr Property pca955x_properties[] = {
    PROPERTY(PCA955xState, description, "description"),
};

void pca955x_class_init(PCA955xClass* k) {
    k->realize = hook<pca955x_realize>;
    k->send = hook<pca955x_send>;
    k->recv = hook<pca955x_recv>;
    k->event = hook<pca955x_event>;
    device_class_set_props(k, pca955x_properties);
}

void pca9552_class_init(PCA955xClass* k) {
    k->reset = hook<pca9552_reset>;
    k->vmsd = &pca9552_vmstate;
    // The pointer wraps modulo max_reg + 1, so this must be the last register, not the count.
    k->max_reg = PCA9552_LS3;
    k->pin_count = 16;
}

const TypeRegistration<PCA955xState, PCA955xClass> pca955x_type{{
    .name = TYPE_PCA955X,
    .parent = TYPE_I2C_SLAVE,
    .instance_init = hook<pca955x_initfn>,
    .abstract = true,
    .class_init = hook<pca955x_class_init>,
}};

const TypeRegistration<> pca9552_type{{
    .name = TYPE_PCA9552,
    .parent = TYPE_PCA955X,
    .class_init = hook<pca9552_class_init>,
}};

}  // namespace
}  // namespace zova
