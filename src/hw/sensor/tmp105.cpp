// tmp105: a single-channel I2C temperature sensor with a pointer register, a configurable resolution, two alarm
// limits and an alert output that works as a thermostat (comparator) or as an interrupt.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "hw/i2c/i2c.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

inline constexpr char TYPE_TMP105[] = "tmp105";

enum TMP105Reg : uint8_t {
    TMP105_REG_TEMPERATURE = 0,
    TMP105_REG_CONFIG = 1,
    TMP105_REG_T_LOW = 2,
    TMP105_REG_T_HIGH = 3,
};

enum : uint8_t {
    TMP105_CONFIG_SHUTDOWN = 1u << 0,
    TMP105_CONFIG_INTERRUPT = 1u << 1,
    TMP105_CONFIG_POLARITY = 1u << 2,
    TMP105_CONFIG_ONE_SHOT = 1u << 7,
};

struct TMP105State : I2CSlave {
    uint8_t len = 0;
    uint8_t buf[2] = {};
    IRQ* pin = nullptr;
    uint8_t pointer = 0;
    uint8_t config = 0;
    int16_t temperature = 0;  ///< In 1/256 degrees Celsius.
    int16_t limit[2] = {};    ///< Low, then high.
    uint8_t alarm = 0;
    bool detect_falling = false;
};

constexpr ObjectCast<TMP105State> TMP105{TYPE_TMP105};

// The alert is active low unless the polarity bit says otherwise.
void tmp105_interrupt_update(TMP105State* s) { zova_set_irq(s->pin, s->alarm ^ ((~s->config >> 2) & 1)); }

void tmp105_alarm_update(TMP105State* s) {
    if (s->config & TMP105_CONFIG_SHUTDOWN) {
        if (!(s->config & TMP105_CONFIG_ONE_SHOT)) {
            return;
        }
        s->config &= uint8_t(~TMP105_CONFIG_ONE_SHOT);
    }
    // In interrupt mode each crossing raises the alarm until the next read; as a thermostat it follows the
    // temperature with hysteresis.
    const uint8_t level = (s->config & TMP105_CONFIG_INTERRUPT) ? 1 : 0;
    if (s->detect_falling) {
        if (s->temperature < s->limit[0]) {
            s->alarm = level;
            s->detect_falling = false;
        }
    } else if (s->temperature >= s->limit[1]) {
        s->alarm = 1;
        s->detect_falling = true;
    }
    tmp105_interrupt_update(s);
}

void tmp105_get_temperature(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    TMP105State* s = TMP105(obj);
    int64_t value = s->temperature * 1000 / 256;
    visit_type_int(v, name, &value, errp);
}

// Temperatures are in milli-degrees Celsius.
void tmp105_set_temperature(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    TMP105State* s = TMP105(obj);
    int64_t temp = 0;
    if (!visit_type_int(v, name, &temp, errp)) {
        return;
    }
    if (temp >= 128000 || temp < -128000) {
        error_set_msg(errp, "value %" PRId64 ".%03" PRIu64 " C is out of range", temp / 1000,
                      uint64_t(std::llabs(temp % 1000)));
        return;
    }
    s->temperature = int16_t(temp * 256 / 1000);
    tmp105_alarm_update(s);
}

void tmp105_read(TMP105State* s) {
    s->len = 0;
    if (s->config & TMP105_CONFIG_INTERRUPT) {
        s->alarm = 0;
        tmp105_interrupt_update(s);
    }
    switch (s->pointer & 3) {
    case TMP105_REG_TEMPERATURE: {
        const int resolution = (s->config >> 5) & 3;
        s->buf[s->len++] = uint8_t(uint16_t(s->temperature) >> 8);
        s->buf[s->len++] = uint8_t(s->temperature & (0xf0 << (3 - resolution)));
        break;
    }
    case TMP105_REG_CONFIG: s->buf[s->len++] = s->config; break;
    case TMP105_REG_T_LOW:
    case TMP105_REG_T_HIGH: {
        const int16_t limit = s->limit[s->pointer & 1];
        s->buf[s->len++] = uint8_t(uint16_t(limit) >> 8);
        s->buf[s->len++] = uint8_t(limit);
        break;
    }
    }
}

void tmp105_write(TMP105State* s) {
    switch (s->pointer & 3) {
    case TMP105_REG_TEMPERATURE: break;
    case TMP105_REG_CONFIG:
        if ((s->buf[0] & ~s->config) & TMP105_CONFIG_SHUTDOWN) {
            log_unimp("tmp105_write: TMP105 shutdown\n");
        }
        s->config = s->buf[0];
        tmp105_alarm_update(s);
        break;
    case TMP105_REG_T_LOW:
    case TMP105_REG_T_HIGH:
        if (s->len >= 3) {
            s->limit[s->pointer & 1] = int16_t((s->buf[0] << 8) | s->buf[1]);
        }
        tmp105_alarm_update(s);
        break;
    }
}

uint8_t tmp105_rx(TMP105State* s) {
    if (s->len < 2) {
        return s->buf[s->len++];
    }
    return 0xff;
}

int tmp105_tx(TMP105State* s, uint8_t data) {
    if (s->len == 0) {
        s->pointer = data;
        s->len++;
    } else {
        if (s->len <= 2) {
            s->buf[s->len - 1] = data;
        }
        // The count stops past the two data bytes, so that no long transfer wraps it round to the pointer.
        if (s->len < 3) {
            s->len++;
        }
        tmp105_write(s);
    }
    return 0;
}

int tmp105_event(TMP105State* s, i2c_event event) {
    if (event == I2C_START_RECV) {
        tmp105_read(s);
    }
    s->len = 0;
    return 0;
}

int tmp105_post_load(TMP105State* s, int) {
    tmp105_interrupt_update(s);
    return 0;
}

bool tmp105_detect_falling_needed(TMP105State* s) { return s->detect_falling; }

constexpr VMStateField tmp105_detect_falling_fields[] = {VMSTATE(TMP105State, detect_falling)};

constexpr VMStateDescription vmstate_tmp105_detect_falling{
    .name = "TMP105/detect-falling",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<tmp105_detect_falling_needed>,
    .fields = tmp105_detect_falling_fields,
};

constexpr const VMStateDescription* tmp105_subsections[] = {&vmstate_tmp105_detect_falling};

constexpr VMStateField tmp105_fields[] = {
    VMSTATE(TMP105State, len),         VMSTATE(TMP105State, buf),
    VMSTATE(TMP105State, pointer),     VMSTATE(TMP105State, config),
    VMSTATE(TMP105State, temperature), VMSTATE(TMP105State, limit),
    VMSTATE(TMP105State, alarm),       VMSTATE_PARENT_NAMED(TMP105State, I2CSlave, vmstate_i2c_slave, "i2c"),
};

constexpr VMStateDescription vmstate_tmp105{
    .name = "TMP105",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<tmp105_post_load>,
    .fields = tmp105_fields,
    .subsections = tmp105_subsections,
};

void tmp105_reset(TMP105State* s) {
    s->detect_falling = false;
    s->pointer = 0;
    s->config = 0;
    s->temperature = 0;
    s->limit[0] = 0x4b00;  // 75 degrees
    s->limit[1] = 0x5000;  // 80 degrees
    s->alarm = 0;
    tmp105_interrupt_update(s);
}

void tmp105_realize(TMP105State* s, Error**) {
    zdev_init_gpio_out(s, &s->pin, 1);
    tmp105_reset(s);
}

void tmp105_initfn(TMP105State* s) {
    object_property_add(s, "temperature", "int", tmp105_get_temperature, tmp105_set_temperature);
}

void tmp105_class_init(I2CSlaveClass* k) {
    k->realize = hook<tmp105_realize>;
    k->event = hook<tmp105_event>;
    k->recv = hook<tmp105_rx>;
    k->send = hook<tmp105_tx>;
    k->vmsd = &vmstate_tmp105;
}

const TypeRegistration<TMP105State, I2CSlaveClass> tmp105_type{{
    .name = TYPE_TMP105,
    .parent = TYPE_I2C_SLAVE,
    .instance_init = hook<tmp105_initfn>,
    .class_init = hook<tmp105_class_init>,
}};

}  // namespace
}  // namespace zova
