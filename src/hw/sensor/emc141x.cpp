// emc1413, emc1414: I2C temperature sensors with three or four channels, each with a reading and a high and low
// limit in whole degrees.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "hw/i2c/i2c.h"

namespace zova {
namespace {

inline constexpr char TYPE_EMC141X[] = "emc141x";
constexpr int SENSORS_COUNT_MAX = 4;

enum : uint8_t {
    EMC1413_DEVICE_ID = 0x21,
    EMC1414_DEVICE_ID = 0x25,
    MANUFACTURER_ID = 0x5d,
    REVISION = 0x04,

    EMC141X_TEMP_HIGH0 = 0x00,
    EMC141X_TEMP_HIGH1 = 0x01,
    EMC141X_TEMP_MAX_HIGH0 = 0x05,
    EMC141X_TEMP_MIN_HIGH0 = 0x06,
    EMC141X_TEMP_MAX_HIGH1 = 0x07,
    EMC141X_TEMP_MIN_HIGH1 = 0x08,
    EMC141X_TEMP_MAX_HIGH2 = 0x15,
    EMC141X_TEMP_MIN_HIGH2 = 0x16,
    EMC141X_TEMP_HIGH2 = 0x23,
    EMC141X_TEMP_HIGH3 = 0x2a,
    EMC141X_TEMP_MAX_HIGH3 = 0x2c,
    EMC141X_TEMP_MIN_HIGH3 = 0x2d,
    EMC141X_DEVICE_ID = 0xfd,
    EMC141X_MANUFACTURER_ID = 0xfe,
    EMC141X_REVISION = 0xff,
};

struct EMC141XChannel {
    uint8_t raw_temp_min = 0;
    uint8_t raw_temp_current = 0;
    uint8_t raw_temp_max = 0;
};

struct EMC141XState : I2CSlave {
    EMC141XChannel sensor[SENSORS_COUNT_MAX];
    uint8_t len = 0;
    uint8_t data = 0;
    uint8_t pointer = 0;
};

struct EMC141XClass : I2CSlaveClass {
    uint8_t model = 0;
    unsigned sensors_count = 0;
};

constexpr ObjectCast<EMC141XState> EMC141X{TYPE_EMC141X};

[[maybe_unused]] constexpr ClassCast<EMC141XClass> EMC141X_CLASS{TYPE_EMC141X};

constexpr ClassOf<EMC141XClass> EMC141X_GET_CLASS{TYPE_EMC141X};

// Returns the channel the property name selects, or -1 with an error.
int emc141x_channel(EMC141XState* s, const char* name, Error** errp) {
    unsigned tempid = 0;
    errno = 0;
    if (sscanf(name, "temperature%u", &tempid) != 1) {
        error_set_msg(errp, "error reading %s: %s", name, strerror(errno));
        return -1;
    }
    if (tempid >= EMC141X_GET_CLASS(s)->sensors_count) {
        error_set_msg(errp, "error reading %s", name);
        return -1;
    }
    return int(tempid);
}

// Temperatures are in milli-degrees Celsius.
void emc141x_get_temperature(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    EMC141XState* s = EMC141X(obj);
    const int tempid = emc141x_channel(s, name, errp);
    if (tempid < 0) {
        return;
    }
    int64_t value = s->sensor[tempid].raw_temp_current * 1000;
    visit_type_int(v, name, &value, errp);
}

void emc141x_set_temperature(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    EMC141XState* s = EMC141X(obj);
    int64_t temp = 0;
    if (!visit_type_int(v, name, &temp, errp)) {
        return;
    }
    const int tempid = emc141x_channel(s, name, errp);
    if (tempid < 0) {
        return;
    }
    s->sensor[tempid].raw_temp_current = uint8_t(temp / 1000);
}

// The register the pointer selects, or null for one the part does not have.
uint8_t* emc141x_register(EMC141XState* s, bool for_write) {
    switch (s->pointer) {
    case EMC141X_TEMP_HIGH0: return for_write ? nullptr : &s->sensor[0].raw_temp_current;
    case EMC141X_TEMP_HIGH1: return for_write ? nullptr : &s->sensor[1].raw_temp_current;
    case EMC141X_TEMP_HIGH2: return for_write ? nullptr : &s->sensor[2].raw_temp_current;
    case EMC141X_TEMP_HIGH3: return for_write ? nullptr : &s->sensor[3].raw_temp_current;
    case EMC141X_TEMP_MAX_HIGH0: return &s->sensor[0].raw_temp_max;
    case EMC141X_TEMP_MAX_HIGH1: return &s->sensor[1].raw_temp_max;
    case EMC141X_TEMP_MAX_HIGH2: return &s->sensor[2].raw_temp_max;
    case EMC141X_TEMP_MAX_HIGH3: return &s->sensor[3].raw_temp_max;
    case EMC141X_TEMP_MIN_HIGH0: return &s->sensor[0].raw_temp_min;
    case EMC141X_TEMP_MIN_HIGH1: return &s->sensor[1].raw_temp_min;
    case EMC141X_TEMP_MIN_HIGH2: return &s->sensor[2].raw_temp_min;
    case EMC141X_TEMP_MIN_HIGH3: return &s->sensor[3].raw_temp_min;
    default: return nullptr;
    }
}

void emc141x_read(EMC141XState* s) {
    switch (s->pointer) {
    case EMC141X_DEVICE_ID: s->data = EMC141X_GET_CLASS(s)->model; break;
    case EMC141X_MANUFACTURER_ID: s->data = MANUFACTURER_ID; break;
    case EMC141X_REVISION: s->data = REVISION; break;
    default: {
        const uint8_t* reg = emc141x_register(s, false);
        s->data = reg ? *reg : 0;
        break;
    }
    }
}

void emc141x_write(EMC141XState* s) {
    if (uint8_t* reg = emc141x_register(s, true)) {
        *reg = s->data;
    } else {
        s->data = 0;
    }
}

uint8_t emc141x_rx(EMC141XState* s) {
    if (s->len == 0) {
        s->len++;
        return s->data;
    }
    return 0xff;
}

int emc141x_tx(EMC141XState* s, uint8_t data) {
    if (s->len == 0) {
        s->pointer = data;
        s->len++;
    } else {
        s->data = data;
        emc141x_write(s);
    }
    return 0;
}

int emc141x_event(EMC141XState* s, i2c_event event) {
    if (event == I2C_START_RECV) {
        emc141x_read(s);
    }
    s->len = 0;
    return 0;
}

constexpr VMStateField emc141x_channel_fields[] = {
    VMSTATE(EMC141XChannel, raw_temp_min),
    VMSTATE(EMC141XChannel, raw_temp_current),
    VMSTATE(EMC141XChannel, raw_temp_max),
};
constexpr VMStateDescription vmstate_emc141x_channel{
    .name = "EMC141X/channel",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = emc141x_channel_fields,
};

// The readings and the limits, which the main section does not carry. Sent once any of them has left the values
// that the chip is made with, so that the stream of an untouched chip stays as peers without it expect.
bool emc141x_channels_needed(EMC141XState* s) {
    for (const EMC141XChannel& c : s->sensor) {
        if (c.raw_temp_min != 0 || c.raw_temp_current != 0 || c.raw_temp_max != 0x55) {
            return true;
        }
    }
    return false;
}

constexpr VMStateField emc141x_channels_fields[] = {
    VMSTATE_STRUCT(EMC141XState, sensor, vmstate_emc141x_channel),
};
constexpr VMStateDescription vmstate_emc141x_channels{
    .name = "EMC141X/channels",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<emc141x_channels_needed>,
    .fields = emc141x_channels_fields,
};

constexpr VMStateField emc141x_fields[] = {
    VMSTATE(EMC141XState, len),
    VMSTATE(EMC141XState, data),
    VMSTATE(EMC141XState, pointer),
    VMSTATE_PARENT(EMC141XState, I2CSlave, vmstate_i2c_slave),
};

constexpr const VMStateDescription* emc141x_subsections[] = {&vmstate_emc141x_channels};
constexpr VMStateDescription vmstate_emc141x{
    .name = "EMC141X",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = emc141x_fields,
    .subsections = emc141x_subsections,
};

void emc141x_reset(EMC141XState* s) {
    for (EMC141XChannel& c : s->sensor) {
        c.raw_temp_max = 0x55;
    }
    s->pointer = 0;
    s->len = 0;
}

void emc141x_initfn(EMC141XState* s) {
    for (const char* name : {"temperature0", "temperature1", "temperature2", "temperature3"}) {
        object_property_add(s, name, "int", emc141x_get_temperature, emc141x_set_temperature);
    }
}

void emc141x_class_init(EMC141XClass* k) {
    k->reset = hook<emc141x_reset>;
    k->event = hook<emc141x_event>;
    k->recv = hook<emc141x_rx>;
    k->send = hook<emc141x_tx>;
    k->vmsd = &vmstate_emc141x;
}

void emc1413_class_init(EMC141XClass* k) {
    k->model = EMC1413_DEVICE_ID;
    k->sensors_count = 3;
}

void emc1414_class_init(EMC141XClass* k) {
    k->model = EMC1414_DEVICE_ID;
    k->sensors_count = 4;
}

const TypeRegistration<EMC141XState, EMC141XClass> emc141x_type{{
    .name = TYPE_EMC141X,
    .parent = TYPE_I2C_SLAVE,
    .instance_init = hook<emc141x_initfn>,
    .abstract = true,
    .class_init = hook<emc141x_class_init>,
}};

const TypeRegistration<EMC141XState, EMC141XClass> emc1413_type{{
    .name = "emc1413",
    .parent = TYPE_EMC141X,
    .class_init = hook<emc1413_class_init>,
}};

const TypeRegistration<EMC141XState, EMC141XClass> emc1414_type{{
    .name = "emc1414",
    .parent = TYPE_EMC141X,
    .class_init = hook<emc1414_class_init>,
}};

}  // namespace
}  // namespace zova
