// tmp421, tmp422, tmp423: I2C temperature sensors with a local channel and one to three remote ones, in a normal
// or an extended range. The three models differ in their device id and in which remote channels are on.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "hw/i2c/i2c.h"

namespace zova {
namespace {

inline constexpr char TYPE_TMP421[] = "tmp421-generic";

constexpr int TMP421_CHANNELS = 4;

struct DeviceInfo {
    uint32_t model;
    const char* name;
    uint8_t config1;
};

constexpr DeviceInfo devices[] = {
    {0x21, "tmp421", 0x1c},
    {0x22, "tmp422", 0x3c},
    {0x23, "tmp423", 0x7c},
};

struct TMP421State : I2CSlave {
    int16_t temperature[TMP421_CHANNELS] = {};
    uint8_t status = 0;
    uint8_t config[2] = {};
    uint8_t rate = 0;
    uint8_t len = 0;
    uint8_t buf[2] = {};
    uint8_t pointer = 0;
};

struct TMP421Class : I2CSlaveClass {
    const DeviceInfo* dev = nullptr;
};

constexpr ObjectCast<TMP421State> TMP421{TYPE_TMP421};

[[maybe_unused]] constexpr ClassCast<TMP421Class> TMP421_CLASS{TYPE_TMP421};

constexpr ClassOf<TMP421Class> TMP421_GET_CLASS{TYPE_TMP421};

enum : uint8_t {
    TMP421_STATUS_REG = 0x08,
    TMP421_CONFIG_REG_1 = 0x09,
    TMP421_CONFIG_REG_2 = 0x0A,
    TMP421_CONVERSION_RATE_REG = 0x0B,
    TMP421_MANUFACTURER_ID_REG = 0xFE,
    TMP421_DEVICE_ID_REG = 0xFF,
    TMP421_TEMP_MSB0 = 0x00,
    TMP421_TEMP_MSB3 = 0x03,
    TMP421_TEMP_LSB0 = 0x10,
    TMP421_TEMP_LSB3 = 0x13,
    TMP421_RESET_REG = 0xFC,
};

constexpr uint8_t TMP421_MANUFACTURER_ID = 0x55;
constexpr uint8_t TMP421_CONFIG_RANGE = 1u << 2;
constexpr int TMP421_OFFSET_EXTENDED = 0x4000;

int tmp421_channel(const char* name, Error** errp) {
    int tempid = 0;
    errno = 0;
    if (sscanf(name, "temperature%d", &tempid) != 1) {
        error_set_msg(errp, "error reading %s: %s", name, strerror(errno));
        return -1;
    }
    if (tempid >= TMP421_CHANNELS || tempid < 0) {
        error_set_msg(errp, "error reading %s", name);
        return -1;
    }
    return tempid;
}

// Temperatures are in milli-degrees Celsius; the extended range is stored with an offset.
void tmp421_get_temperature(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    TMP421State* s = TMP421(obj);
    const bool ext_range = s->config[0] & TMP421_CONFIG_RANGE;
    const int offset = ext_range * TMP421_OFFSET_EXTENDED;
    const int tempid = tmp421_channel(name, errp);
    if (tempid < 0) {
        return;
    }
    int64_t value = ((s->temperature[tempid] - offset) * 1000 + 128) / 256;
    visit_type_int(v, name, &value, errp);
}

void tmp421_set_temperature(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    TMP421State* s = TMP421(obj);
    int64_t temp = 0;
    if (!visit_type_int(v, name, &temp, errp)) {
        return;
    }
    const bool ext_range = s->config[0] & TMP421_CONFIG_RANGE;
    const int64_t mintemp = ext_range ? -55000 : -40000;
    const int64_t maxtemp = ext_range ? 150000 : 127000;
    if (temp >= maxtemp || temp < mintemp) {
        error_set_msg(errp, "value %" PRId64 ".%03" PRIu64 " C is out of range", temp / 1000,
                      uint64_t(std::llabs(temp % 1000)));
        return;
    }
    const int tempid = tmp421_channel(name, errp);
    if (tempid < 0) {
        return;
    }
    const int offset = ext_range * TMP421_OFFSET_EXTENDED;
    s->temperature[tempid] = int16_t((temp * 256 - 128) / 1000 + offset);
}

void tmp421_read(TMP421State* s) {
    const TMP421Class* sc = TMP421_GET_CLASS(s);
    s->len = 0;
    switch (s->pointer) {
    case TMP421_MANUFACTURER_ID_REG: s->buf[s->len++] = TMP421_MANUFACTURER_ID; break;
    case TMP421_DEVICE_ID_REG: s->buf[s->len++] = uint8_t(sc->dev->model); break;
    case TMP421_CONFIG_REG_1: s->buf[s->len++] = s->config[0]; break;
    case TMP421_CONFIG_REG_2: s->buf[s->len++] = s->config[1]; break;
    case TMP421_CONVERSION_RATE_REG: s->buf[s->len++] = s->rate; break;
    case TMP421_STATUS_REG: s->buf[s->len++] = s->status; break;
    default:
        if (s->pointer >= TMP421_TEMP_MSB0 && s->pointer <= TMP421_TEMP_MSB3) {
            const int16_t t = s->temperature[s->pointer - TMP421_TEMP_MSB0];
            s->buf[s->len++] = uint8_t(uint16_t(t) >> 8);
            s->buf[s->len++] = uint8_t(t & 0xf0);
        } else if (s->pointer >= TMP421_TEMP_LSB0 && s->pointer <= TMP421_TEMP_LSB3) {
            s->buf[s->len++] = uint8_t(s->temperature[s->pointer - TMP421_TEMP_LSB0] & 0xf0);
        }
        // Any other register leaves the last answer to be read again.
        break;
    }
}

void tmp421_reset(TMP421State* s) {
    const TMP421Class* sc = TMP421_GET_CLASS(s);
    memset(s->temperature, 0, sizeof(s->temperature));
    s->pointer = 0;
    s->config[0] = 0;
    s->config[1] = sc->dev->config1;
    s->rate = 0x7;  // 8 Hz
    s->status = 0;
}

void tmp421_write(TMP421State* s) {
    switch (s->pointer) {
    case TMP421_CONVERSION_RATE_REG: s->rate = s->buf[0]; break;
    case TMP421_CONFIG_REG_1: s->config[0] = s->buf[0]; break;
    case TMP421_CONFIG_REG_2: s->config[1] = s->buf[0]; break;
    case TMP421_RESET_REG: tmp421_reset(s); break;
    default: break;
    }
}

uint8_t tmp421_rx(TMP421State* s) {
    if (s->len < 2) {
        return s->buf[s->len++];
    }
    return 0xff;
}

int tmp421_tx(TMP421State* s, uint8_t data) {
    if (s->len == 0) {
        s->pointer = data;
        s->len++;
    } else {
        // Each data byte is the register's new value.
        s->buf[0] = data;
        tmp421_write(s);
    }
    return 0;
}

int tmp421_event(TMP421State* s, i2c_event event) {
    if (event == I2C_START_RECV) {
        tmp421_read(s);
    }
    s->len = 0;
    return 0;
}

constexpr VMStateField tmp421_fields[] = {
    VMSTATE(TMP421State, len),         VMSTATE(TMP421State, buf),
    VMSTATE(TMP421State, pointer),     VMSTATE(TMP421State, config),
    VMSTATE(TMP421State, status),      VMSTATE(TMP421State, rate),
    VMSTATE(TMP421State, temperature), VMSTATE_PARENT_NAMED(TMP421State, I2CSlave, vmstate_i2c_slave, "i2c"),
};

constexpr VMStateDescription vmstate_tmp421{
    .name = "TMP421",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = tmp421_fields,
};

void tmp421_realize(TMP421State* s, Error**) { tmp421_reset(s); }

void tmp421_class_init(TMP421Class* k, const DeviceInfo* info) {
    k->realize = hook<tmp421_realize>;
    k->event = hook<tmp421_event>;
    k->recv = hook<tmp421_rx>;
    k->send = hook<tmp421_tx>;
    k->vmsd = &vmstate_tmp421;
    k->dev = info;
    for (const char* name : {"temperature0", "temperature1", "temperature2", "temperature3"}) {
        object_class_property_add(k, name, "int", tmp421_get_temperature, tmp421_set_temperature);
    }
}

const TypeRegistration<TMP421State, TMP421Class> tmp421_generic_type{{
    .name = TYPE_TMP421,
    .parent = TYPE_I2C_SLAVE,
    .abstract = true,
}};

struct TMP421Registrations {
    TMP421Registrations() {
        for (const DeviceInfo& info : devices) {
            type_register({
                .name = info.name,
                .parent = TYPE_TMP421,
                .class_init = hook<tmp421_class_init>,
                .class_data = &info,
            });
        }
    }
};
const TMP421Registrations tmp421_registrations;

}  // namespace
}  // namespace zova
