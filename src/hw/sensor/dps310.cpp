// dps310: a barometric pressure and temperature sensor whose registers hold fixed measurement and calibration
// values. The guest can read them, change the configuration registers and soft-reset the part.

#include <cstring>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "machine/device/reset.h"

namespace zova {
namespace {

inline constexpr char TYPE_DPS310[] = "dps310";

constexpr int NUM_REGISTERS = 0x33;

enum : uint8_t {
    DPS310_PRS_B2 = 0x00,
    DPS310_TMP_B0 = 0x05,
    DPS310_PRS_CFG = 0x06,
    DPS310_MEAS_CFG = 0x08,
    DPS310_CFG_REG = 0x09,
    DPS310_RESET = 0x0C,
    DPS310_COEF_BASE = 0x10,
    DPS310_COEF_LAST = 0x21,
    DPS310_COEF_SRC = 0x28,
    DPS310_UNKNOWN = 0x32,
};

constexpr uint8_t DPS310_RESET_MAGIC = 0x09;

constexpr uint8_t dps310_regs_reset[NUM_REGISTERS] = {
    0xfe, 0x2f, 0xee, 0x02, 0x69, 0xa6, 0x00, 0x80, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x0e,
    0x1e, 0xdd, 0x13, 0xca, 0x5f, 0x21, 0x52, 0xf9, 0xc6, 0x04, 0xd1, 0xdb, 0x47, 0x00, 0x5b, 0xfb, 0x3a,
    0x00, 0x00, 0x20, 0x49, 0x4e, 0xa5, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x15, 0x02,
};

struct DPS310State : I2CSlave {
    uint8_t regs[NUM_REGISTERS] = {};
    uint8_t len = 0;
    uint8_t pointer = 0;
};

bool dps310_is_readable(uint8_t reg) {
    return reg <= DPS310_CFG_REG || (reg >= DPS310_COEF_BASE && reg <= DPS310_COEF_LAST) || reg == DPS310_COEF_SRC ||
           reg == DPS310_UNKNOWN;
}

bool dps310_is_writeable(uint8_t reg) { return reg >= DPS310_PRS_CFG && reg <= DPS310_CFG_REG; }

void dps310_reset(DPS310State* s) {
    memcpy(s->regs, dps310_regs_reset, sizeof(s->regs));
    s->pointer = 0;
}

uint8_t dps310_read(DPS310State* s) {
    const uint8_t reg = s->pointer++;
    if (reg >= NUM_REGISTERS) {
        log_guest_error("dps310_read: register 0x%02x out of bounds\n", s->pointer);
        return 0xff;
    }
    if (dps310_is_readable(reg)) {
        return s->regs[reg];
    }
    log_unimp("dps310_read: register 0x%02x unimplemented\n", reg);
    return 0xff;
}

void dps310_write(DPS310State* s, uint8_t data) {
    const uint8_t reg = s->pointer++;
    if (reg >= NUM_REGISTERS) {
        log_guest_error("dps310_write: register %d out of bounds\n", s->pointer);
        return;
    }
    if (dps310_is_writeable(reg)) {
        s->regs[reg] = data;
    } else if (reg == DPS310_RESET) {
        if (data == DPS310_RESET_MAGIC) {
            device_cold_reset(s);
        }
    } else {
        log_unimp("dps310_write: register 0x%02x unimplemented\n", reg);
    }
}

uint8_t dps310_rx(DPS310State* s) {
    if (s->len == 1) {
        return dps310_read(s);
    }
    return 0xff;
}

int dps310_tx(DPS310State* s, uint8_t data) {
    if (s->len == 0) {
        s->pointer = data;
        s->len++;
    } else if (s->len == 1) {
        dps310_write(s, data);
    }
    return 0;
}

int dps310_event(DPS310State* s, i2c_event event) {
    switch (event) {
    case I2C_START_SEND:
        s->pointer = 0xff;
        s->len = 0;
        break;
    case I2C_START_RECV:
        if (s->len != 1) {
            log_guest_error("dps310_event: invalid recv sequence\n");
        }
        break;
    default: break;
    }
    return 0;
}

constexpr VMStateField dps310_fields[] = {
    VMSTATE(DPS310State, len),
    VMSTATE(DPS310State, regs),
    VMSTATE(DPS310State, pointer),
    VMSTATE_PARENT_NAMED(DPS310State, I2CSlave, vmstate_i2c_slave, "i2c"),
};

constexpr VMStateDescription vmstate_dps310{
    .name = "DPS310",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = dps310_fields,
};

void dps310_class_init(I2CSlaveClass* k) {
    k->event = hook<dps310_event>;
    k->recv = hook<dps310_rx>;
    k->send = hook<dps310_tx>;
    k->reset = hook<dps310_reset>;
    k->vmsd = &vmstate_dps310;
}

const TypeRegistration<DPS310State, I2CSlaveClass> dps310_type{{
    .name = TYPE_DPS310,
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<dps310_class_init>,
}};

}  // namespace
}  // namespace zova
