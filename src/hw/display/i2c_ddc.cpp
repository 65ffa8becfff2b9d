// "i2c-ddc": the EEPROM a monitor shows on its DDC channel. A master writes a one-byte offset, then reads
// the 128-byte EDID base block sequentially from there.

#include <cstring>

#include "base/vmstate/vmstate.h"
#include "hw/display/edid.h"
#include "hw/i2c/i2c.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

struct I2CDDCState : I2CSlave {
    bool firstbyte = false;
    uint8_t reg = 0;
    ZovaEdidInfo edid_info;
    uint8_t edid_blob[128] = {};
};

void i2c_ddc_reset(I2CDDCState* s) {
    s->firstbyte = false;
    s->reg = 0;
}

int i2c_ddc_event(I2CDDCState* s, i2c_event event) {
    if (event == I2C_START_SEND) {
        s->firstbyte = true;
    }
    return 0;
}

uint8_t i2c_ddc_recv(I2CDDCState* s) {
    const uint8_t value = s->edid_blob[s->reg & 0x7f];
    s->reg++;
    return value;
}

int i2c_ddc_send(I2CDDCState* s, uint8_t data) {
    if (s->firstbyte) {
        s->reg = data;
        s->firstbyte = false;
        return 0;
    }
    // The EEPROM is read-only; a data byte only moves the offset on.
    s->reg++;
    return 0;
}

void i2c_ddc_build(I2CDDCState* s) {
    std::memset(s->edid_blob, 0, sizeof(s->edid_blob));
    zova_edid_build(s->edid_blob, &s->edid_info);
}

void i2c_ddc_instance_setup(I2CDDCState* s) { i2c_ddc_build(s); }

// Built again once the properties are set, so that they describe the monitor.
void i2c_ddc_realize(I2CDDCState* s, Error**) { i2c_ddc_build(s); }

constexpr Property i2c_ddc_properties[] = {
    PROPERTY(I2CDDCState, edid_info.pref_width, "xres", uint32_t(0)),
    PROPERTY(I2CDDCState, edid_info.pref_height, "yres", uint32_t(0)),
    PROPERTY(I2CDDCState, edid_info.max_width, "xmax", uint32_t(0)),
    PROPERTY(I2CDDCState, edid_info.max_height, "ymax", uint32_t(0)),
    PROPERTY(I2CDDCState, edid_info.refresh_rate, "refresh_rate", uint32_t(0)),
};

constexpr VMStateField i2c_ddc_fields[] = {
    VMSTATE(I2CDDCState, firstbyte),
    VMSTATE(I2CDDCState, reg),
};
constexpr VMStateDescription vmstate_i2c_ddc{
    .name = "i2c-ddc", .version_id = 1, .minimum_version_id = 1, .fields = i2c_ddc_fields};

void i2c_ddc_class_init(I2CSlaveClass* k) {
    k->reset = hook<i2c_ddc_reset>;
    k->realize = hook<i2c_ddc_realize>;
    k->vmsd = &vmstate_i2c_ddc;
    device_class_set_props(k, i2c_ddc_properties);
    k->event = hook<i2c_ddc_event>;
    k->recv = hook<i2c_ddc_recv>;
    k->send = hook<i2c_ddc_send>;
}

const TypeRegistration<I2CDDCState, I2CSlaveClass> i2c_ddc_type{{
    .name = "i2c-ddc",
    .parent = TYPE_I2C_SLAVE,
    .instance_init = hook<i2c_ddc_instance_setup>,
    .class_init = hook<i2c_ddc_class_init>,
}};

}  // namespace
}  // namespace zova
