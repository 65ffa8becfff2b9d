// The MAX7310 I/O expander: eight ports on an I2C target, each an input or an output, with a polarity
// inversion for reads of the inputs. A write transfer carries a command byte that selects a register and at
// most one data byte.

#include <cerrno>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "machine/device/gpio.h"

namespace zova {
namespace {

// A transfer starts in max7310_event, which resets the byte count; max7310_tx then takes the first
// byte as the command and the second as data for the selected register, and max7310_rx reads that
// register. The level byte is shared by both sides: direction decides, bit by bit, whether the pin
// (1, input) or the bus (0, output) may change it. The selected command outlives the transfer, so
// a write of one byte can choose what a later read returns.
constexpr const char* TYPE_MAX7310 = "max7310";

struct MAX7310State : I2CSlave {
    // Nonzero while the next byte sent is to be taken as the command.
    int32_t i2c_command_byte = 0;
    int32_t len = 0;
    uint8_t level = 0;
    uint8_t direction = 0;
    uint8_t polarity = 0;
    uint8_t status = 0;
    uint8_t command = 0;
    IRQ* handler[8] = {};
};

constexpr ObjectCast<MAX7310State> MAX7310{TYPE_MAX7310};

enum : uint8_t {
    MAX7310_INPUT_PORT = 0x00,
    MAX7310_OUTPUT_PORT = 0x01,
    MAX7310_POLARITY = 0x02,
    MAX7310_CONFIGURATION = 0x03,
    MAX7310_TIMEOUT = 0x04,
    MAX7310_RESERVED = 0xff,
};

// Input bits keep their pin levels and output bits drop to 0. This has to use the old direction,
// so it comes before direction is set to all inputs.
void max7310_reset(MAX7310State* s) {
    s->level &= s->direction;
    s->direction = 0xff;
    s->polarity = 0xf0;
    s->status = 0x01;
    s->command = 0x00;
}

// Reading does not move the command on, so repeated reads return the same register.
uint8_t max7310_rx(I2CSlave* i2c) {
    MAX7310State* s = MAX7310(i2c);
    switch (s->command) {
    // With polarity at its reset value 0xf0, a level of 0xf5 reads as 0x05.
    case MAX7310_INPUT_PORT: return s->level ^ s->polarity;
    case MAX7310_OUTPUT_PORT: return s->level & ~s->direction;
    case MAX7310_POLARITY: return s->polarity;
    case MAX7310_CONFIGURATION: return s->direction;
    case MAX7310_TIMEOUT: return s->status;
    case MAX7310_RESERVED: return 0xff;
    default: log_unimp("max7310_rx: Unsupported register 0x02%x\n", unsigned(s->command)); return 0xff;
    }
}

// Returns 0 for a byte taken and 1 for one refused, which covers a third byte and an unsupported
// register.
int max7310_tx(I2CSlave* i2c, uint8_t data) {
    MAX7310State* s = MAX7310(i2c);
    // The count stops once a transfer has carried its two bytes, so no length of transfer wraps it round.
    if (s->len > 1) {
        return 1;
    }
    s->len++;
    if (s->i2c_command_byte) {
        s->command = data;
        s->i2c_command_byte = 0;
        return 0;
    }
    switch (s->command) {
    case MAX7310_INPUT_PORT: break;
    case MAX7310_OUTPUT_PORT: {
        const uint8_t changed = (data ^ s->level) & ~s->direction;
        for (int line = 0; line < 8; line++) {
            if (changed & (1u << line)) {
                zova_set_irq(s->handler[line], (data >> line) & 1);
            }
        }
        s->level = uint8_t((s->level & s->direction) | (data & ~s->direction));
        break;
    }
    case MAX7310_POLARITY: s->polarity = data; break;
    case MAX7310_CONFIGURATION:
        // Bits that change direction are cleared and the others keep their level; this needs the
        // old direction, so it precedes the assignment.
        s->level &= uint8_t(~(s->direction ^ data));
        s->direction = data;
        break;
    case MAX7310_TIMEOUT: s->status = data; break;
    default: log_unimp("max7310_tx: Unsupported register 0x02%x\n", unsigned(s->command)); return 1;
    }
    return 0;
}

// Every event restarts the count, but only the start of a send expects a command byte.
int max7310_event(I2CSlave* i2c, i2c_event event) {
    MAX7310State* s = MAX7310(i2c);
    s->len = 0;
    if (event == I2C_START_SEND) {
        s->i2c_command_byte = 1;
    }
    return 0;
}

// Only an input follows its pin.
void max7310_gpio_set(MAX7310State* s, int line, int level) {
    if (s->direction & (1u << line)) {
        s->level = uint8_t((s->level & ~(1u << line)) | (uint32_t(level != 0) << line));
    }
}

// The same eight ports appear as input and as output lines, with the line number equal to the bit
// number in level.
void max7310_realize(MAX7310State* s, Error**) {
    zdev_init_gpio_in(s, hook<max7310_gpio_set>, 8);
    zdev_init_gpio_out(s, s->handler, 8);
}

// A transfer's byte count only grows from 0.
int max7310_post_load(MAX7310State* s, int) { return s->len < 0 ? -EINVAL : 0; }

constexpr VMStateField max7310_fields[] = {
    VMSTATE(MAX7310State, i2c_command_byte),
    VMSTATE(MAX7310State, len),
    VMSTATE(MAX7310State, level),
    VMSTATE(MAX7310State, direction),
    VMSTATE(MAX7310State, polarity),
    VMSTATE(MAX7310State, status),
    VMSTATE(MAX7310State, command),
    VMSTATE_PARENT(MAX7310State, I2CSlave, vmstate_i2c_slave),
};
constexpr VMStateDescription max7310_vmstate{
    .name = TYPE_MAX7310,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<max7310_post_load>,
    .fields = max7310_fields,
};

void max7310_class_init(I2CSlaveClass* k) {
    k->realize = hook<max7310_realize>;
    k->event = max7310_event;
    k->recv = max7310_rx;
    k->send = max7310_tx;
    k->reset = hook<max7310_reset>;
    k->vmsd = &max7310_vmstate;
}

const TypeRegistration<MAX7310State, I2CSlaveClass> max7310_type{{
    .name = TYPE_MAX7310,
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<max7310_class_init>,
}};

}  // namespace
}  // namespace zova
