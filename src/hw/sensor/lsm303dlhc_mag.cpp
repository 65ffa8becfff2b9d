// lsm303dlhc_mag: the magnetometer of an LSM303DLHC. The user sets the field of each axis and the temperature in
// physical units; the output registers latch them at the start of each read.

#include <cinttypes>

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "hw/i2c/i2c.h"

namespace zova {
namespace {

// Guest traffic enters through three I2C hooks: an event opens or closes a transfer, send takes a
// register pointer and then a value, and recv returns the register at the pointer and moves on.
// User traffic enters through properties, which convert physical units to signed counts. The two
// meet when a read starts and the live counts are copied to the _lock fields, which the output
// registers show. The gain bits in crb scale the field conversions in both directions.
inline constexpr char TYPE_LSM303DLHC_MAG[] = "lsm303dlhc_mag";

// The axes come in the order X, Z, Y, high byte first. A burst read from 0x03 therefore gives X, Z
// and Y as three big-endian 16-bit values.
enum LSM303DLHCMagReg : uint8_t {
    LSM303DLHC_MAG_REG_CRA = 0x00,
    LSM303DLHC_MAG_REG_CRB = 0x01,
    LSM303DLHC_MAG_REG_MR = 0x02,
    LSM303DLHC_MAG_REG_OUT_X_H = 0x03,
    LSM303DLHC_MAG_REG_OUT_X_L = 0x04,
    LSM303DLHC_MAG_REG_OUT_Z_H = 0x05,
    LSM303DLHC_MAG_REG_OUT_Z_L = 0x06,
    LSM303DLHC_MAG_REG_OUT_Y_H = 0x07,
    LSM303DLHC_MAG_REG_OUT_Y_L = 0x08,
    LSM303DLHC_MAG_REG_SR = 0x09,
    LSM303DLHC_MAG_REG_IRA = 0x0A,
    LSM303DLHC_MAG_REG_IRB = 0x0B,
    LSM303DLHC_MAG_REG_IRC = 0x0C,
    LSM303DLHC_MAG_REG_TEMP_OUT_H = 0x31,
    LSM303DLHC_MAG_REG_TEMP_OUT_L = 0x32,
};

struct LSM303DLHCMagState : I2CSlave {
    uint8_t cra = 0;
    uint8_t crb = 0;
    uint8_t mr = 0;
    // Live counts, written by the properties. The guest sees them only through the _lock copies,
    // so a change in the middle of a burst cannot mix two samples.
    int16_t x = 0;
    int16_t z = 0;
    int16_t y = 0;
    int16_t x_lock = 0;
    int16_t z_lock = 0;
    int16_t y_lock = 0;
    uint8_t sr = 0;
    uint8_t ira = 0;
    uint8_t irb = 0;
    uint8_t irc = 0;
    int16_t temperature = 0;  ///< In 1/8 degrees Celsius.
    int16_t temperature_lock = 0;
    // 0 until the pointer byte of a write has come, then 1.
    uint8_t len = 0;
    uint8_t buf = 0;
    uint8_t pointer = 0;
};

constexpr ObjectCast<LSM303DLHCMagState> LSM303DLHC_MAG{TYPE_LSM303DLHC_MAG};

// LSB per gauss at each gain setting.
constexpr int xy_gain[] = {1100, 1100, 855, 670, 450, 400, 330, 230};
// Eight entries, one for each value of the top three bits of crb. The Z axis has a scale of its
// own at the same index.
constexpr int z_gain[] = {980, 980, 760, 600, 400, 355, 295, 205};

// The reset value 0x20 gives index 1: 1100 for X and Y, 980 for Z. The axis is the fifth character
// of the property name, as in "mag-z".
int lsm303dlhc_gain(const LSM303DLHCMagState* s, const char* name) {
    const int index = s->crb >> 5;
    return name[4] == 'z' ? z_gain[index] : xy_gain[index];
}

int16_t* lsm303dlhc_axis(LSM303DLHCMagState* s, const char* name) {
    switch (name[4]) {
    case 'x': return &s->x;
    case 'y': return &s->y;
    default: return &s->z;
    }
}

// The field in units of 1e-5 gauss.
void lsm303dlhc_mag_get(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    LSM303DLHCMagState* s = LSM303DLHC_MAG(obj);
    // Uses the gain in force now, while the register keeps plain counts. 1100 counts on X read as
    // 100000 at index 1, but as 128654 once the guest selects index 2 (855).
    int64_t value = int64_t(*lsm303dlhc_axis(s, name)) * 100000 / lsm303dlhc_gain(s, name);
    visit_type_int(v, name, &value, errp);
}

// Converts to counts with truncation toward zero: at gain 1100 a value of 100000 (1 gauss) becomes
// 1100, and 50 becomes 0.
void lsm303dlhc_mag_set(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    LSM303DLHCMagState* s = LSM303DLHC_MAG(obj);
    int64_t value = 0;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    // Beyond this the product with the gain would overflow; it is far out of range anyway.
    const int64_t reg =
        (value > INT64_MAX / 2000 || value < INT64_MIN / 2000) ? INT64_MAX : value * lsm303dlhc_gain(s, name) / 100000;
    // The limits are those of a signed 12-bit number. INT64_MAX stands for any input too large to
    // multiply, negative ones included, and always fails here. At gain 1100 the largest value
    // accepted is 186181.
    if (reg > 2047 || reg < -2048) {
        error_set_msg(errp, "value %" PRId64 " out of register's range", value);
        return;
    }
    *lsm303dlhc_axis(s, name) = int16_t(reg);
}

// The temperature in milli-degrees Celsius.
void lsm303dlhc_temp_get(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    LSM303DLHCMagState* s = LSM303DLHC_MAG(obj);
    int64_t value = s->temperature * 125;
    visit_type_int(v, name, &value, errp);
}

void lsm303dlhc_temp_set(Object* obj, Visitor* v, const char* name, void*, Error** errp) {
    LSM303DLHCMagState* s = LSM303DLHC_MAG(obj);
    int64_t value = 0;
    if (!visit_type_int(v, name, &value, errp)) {
        return;
    }
    // One count is 125 milli-degrees, so 25000 becomes 200 and 25060 does too. The range check
    // below works on counts, and so does its error message.
    const int64_t reg = value / 125;
    if (reg > 2047 || reg < -2048) {
        error_set_msg(errp, "value %" PRId64 " lsb is out of range", reg);
        return;
    }
    s->temperature = int16_t(reg);
}

// Has no side effects; the pointer moves in lsm303dlhc_mag_recv. Addresses with no register read
// as 0.
uint8_t lsm303dlhc_mag_read(LSM303DLHCMagState* s) {
    switch (s->pointer) {
    case LSM303DLHC_MAG_REG_CRA: return s->cra;
    case LSM303DLHC_MAG_REG_CRB: return s->crb;
    case LSM303DLHC_MAG_REG_MR: return s->mr;
    case LSM303DLHC_MAG_REG_OUT_X_H: return uint8_t(uint16_t(s->x_lock) >> 8);
    case LSM303DLHC_MAG_REG_OUT_X_L: return uint8_t(s->x_lock);
    case LSM303DLHC_MAG_REG_OUT_Z_H: return uint8_t(uint16_t(s->z_lock) >> 8);
    case LSM303DLHC_MAG_REG_OUT_Z_L: return uint8_t(s->z_lock);
    case LSM303DLHC_MAG_REG_OUT_Y_H: return uint8_t(uint16_t(s->y_lock) >> 8);
    case LSM303DLHC_MAG_REG_OUT_Y_L: return uint8_t(s->y_lock);
    case LSM303DLHC_MAG_REG_SR: return s->sr;
    case LSM303DLHC_MAG_REG_IRA: return s->ira;
    case LSM303DLHC_MAG_REG_IRB: return s->irb;
    case LSM303DLHC_MAG_REG_IRC: return s->irc;
    case LSM303DLHC_MAG_REG_TEMP_OUT_H:
        // The temperature sensor is on only when enabled.
        return (s->cra & 0x80) ? uint8_t(uint16_t(s->temperature_lock) >> 8) : 0;
    case LSM303DLHC_MAG_REG_TEMP_OUT_L: return (s->cra & 0x80) ? uint8_t(s->temperature_lock) : 0;
    default: return 0;
    }
}

uint8_t lsm303dlhc_mag_recv(LSM303DLHCMagState* s) {
    const uint8_t value = lsm303dlhc_mag_read(s);
    // The output registers and the configuration block each wrap on themselves.
    if (s->pointer == LSM303DLHC_MAG_REG_OUT_Y_L) {
        // A burst that starts at CRA runs up to OUT_Y_L and then stays within the output
        // registers, so SR is not reached from below; the guest has to point at it.
        s->pointer = LSM303DLHC_MAG_REG_OUT_X_H;
    } else if (s->pointer == LSM303DLHC_MAG_REG_IRC) {
        s->pointer = LSM303DLHC_MAG_REG_CRA;
    } else {
        s->pointer++;
    }
    return value;
}

void lsm303dlhc_mag_write(LSM303DLHCMagState* s) {
    switch (s->pointer) {
    case LSM303DLHC_MAG_REG_CRA: s->cra = s->buf; break;
    case LSM303DLHC_MAG_REG_CRB:
        // A gain index of 0 is not a valid setting; the part takes the first valid one.
        s->crb = (s->buf >> 5) ? s->buf : 0x20;
        // For example, 0x1F has no gain bits and is stored as 0x20, its low bits lost, while 0xE0
        // is kept and selects index 7.
        break;
    case LSM303DLHC_MAG_REG_MR: s->mr = s->buf; break;
    case LSM303DLHC_MAG_REG_SR: s->sr = s->buf; break;
    case LSM303DLHC_MAG_REG_IRA: s->ira = s->buf; break;
    case LSM303DLHC_MAG_REG_IRB: s->irb = s->buf; break;
    case LSM303DLHC_MAG_REG_IRC: s->irc = s->buf; break;
    default: log_guest_error("reg is read-only: 0x%02X", s->buf); break;
    }
}

// The first byte after a start is the pointer, the next one the value. The pointer does not move
// on a write, so further bytes in the same transfer go to the same register.
int lsm303dlhc_mag_send(LSM303DLHCMagState* s, uint8_t data) {
    if (s->len == 0) {
        s->pointer = data;
        s->len++;
    } else if (s->len == 1) {
        s->buf = data;
        lsm303dlhc_mag_write(s);
    }
    return 0;
}

int lsm303dlhc_mag_event(LSM303DLHCMagState* s, i2c_event event) {
    switch (event) {
    case I2C_START_SEND: break;
    case I2C_START_RECV:
        // All four values are latched together, so the bytes of one read belong to one moment.
        s->x_lock = s->x;
        s->y_lock = s->y;
        s->z_lock = s->z;
        s->temperature_lock = s->temperature;
        s->sr = 3;  // data ready, registers locked
        break;
    case I2C_FINISH: s->sr = 1; break;
    case I2C_NACK: break;
    // Leaves before len is cleared, so an event not handled here does not disturb the transfer.
    default: return -1;
    }
    // Makes the next byte sent a pointer again. The pointer itself is kept, which lets a read
    // follow the write that set it.
    s->len = 0;
    return 0;
}

void lsm303dlhc_mag_reset(LSM303DLHCMagState* s) {
    // Bit 7 is clear, so the temperature registers read 0 until the guest sets it.
    s->cra = 0x10;
    s->crb = 0x20;
    s->mr = 0x03;
    // Also drops the field the user has set; it has to be given again after a reset.
    s->x = s->z = s->y = 0;
    s->x_lock = s->z_lock = s->y_lock = 0;
    s->sr = 0x01;
    s->ira = 0x48;
    s->irb = 0x34;
    s->irc = 0x33;
    s->temperature = 0;
    s->temperature_lock = 0;
    s->len = 0;
    s->pointer = 0;
}

void lsm303dlhc_mag_initfn(LSM303DLHCMagState* s) {
    // The letter at index 4 selects the axis in the handlers, so these names cannot change freely.
    // The temperature has its own handlers because any letter there other than x or y means Z.
    for (const char* name : {"mag-x", "mag-y", "mag-z"}) {
        object_property_add(s, name, "int", lsm303dlhc_mag_get, lsm303dlhc_mag_set);
    }
    object_property_add(s, "temperature", "int", lsm303dlhc_temp_get, lsm303dlhc_temp_set);
}

// Live and latched values are both saved, along with len and pointer, so a transfer under way can
// go on after a restore.
constexpr VMStateField lsm303dlhc_mag_fields[] = {
    VMSTATE_PARENT(LSM303DLHCMagState, I2CSlave, vmstate_i2c_slave),
    VMSTATE(LSM303DLHCMagState, len),
    VMSTATE(LSM303DLHCMagState, buf),
    VMSTATE(LSM303DLHCMagState, pointer),
    VMSTATE(LSM303DLHCMagState, cra),
    VMSTATE(LSM303DLHCMagState, crb),
    VMSTATE(LSM303DLHCMagState, mr),
    VMSTATE(LSM303DLHCMagState, x),
    VMSTATE(LSM303DLHCMagState, z),
    VMSTATE(LSM303DLHCMagState, y),
    VMSTATE(LSM303DLHCMagState, x_lock),
    VMSTATE(LSM303DLHCMagState, z_lock),
    VMSTATE(LSM303DLHCMagState, y_lock),
    VMSTATE(LSM303DLHCMagState, sr),
    VMSTATE(LSM303DLHCMagState, ira),
    VMSTATE(LSM303DLHCMagState, irb),
    VMSTATE(LSM303DLHCMagState, irc),
    VMSTATE(LSM303DLHCMagState, temperature),
    VMSTATE(LSM303DLHCMagState, temperature_lock),
};

constexpr VMStateDescription vmstate_lsm303dlhc_mag{
    .name = "LSM303DLHC_MAG",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = lsm303dlhc_mag_fields,
};

void lsm303dlhc_mag_class_init(I2CSlaveClass* k) {
    k->reset = hook<lsm303dlhc_mag_reset>;
    k->vmsd = &vmstate_lsm303dlhc_mag;
    k->event = hook<lsm303dlhc_mag_event>;
    k->recv = hook<lsm303dlhc_mag_recv>;
    k->send = hook<lsm303dlhc_mag_send>;
}

const TypeRegistration<LSM303DLHCMagState, I2CSlaveClass> lsm303dlhc_mag_type{{
    .name = TYPE_LSM303DLHC_MAG,
    .parent = TYPE_I2C_SLAVE,
    .instance_init = hook<lsm303dlhc_mag_initfn>,
    .class_init = hook<lsm303dlhc_mag_class_init>,
}};

}  // namespace
}  // namespace zova
