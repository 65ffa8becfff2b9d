// "sii9022": the SiI9022 HDMI transmitter as far as a display driver needs it to find the chip, see a monitor
// plugged in and take the monitor's DDC bus. It draws nothing; the monitor's EDID is an "i2c-ddc" at 0x50 on the
// same bus.

#include "base/trace/trace.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"

namespace zova {
namespace {

// Models the chip as a register pointer with little behind it. The first byte after a send start
// sets the pointer; each later byte written or read acts on the register there and moves the
// pointer on by one. Only system control reacts to writes, keeping the DDC request, while the
// identity and the plugged-in status are constants and other registers read 0. A read starts
// wherever earlier transfers left the pointer, so a driver sends the register number first.
enum Reg : uint8_t {
    SYS_CTRL = 0x1a,
    DEVICE_ID = 0x1b,
    INT_STATUS = 0x3d,
};

constexpr uint8_t SYS_CTRL_DDC_BUS_GRANTED = 1 << 1;
constexpr uint8_t SYS_CTRL_DDC_BUS_REQUEST = 1 << 2;
constexpr uint8_t DEVICE_ID_VALUE = 0xb0;
constexpr uint8_t INT_STATUS_PLUGGED = 0x04;

ZOVA_TRACE_EVENT(sii9022_read_reg, "addr 0x%02x, val 0x%02x");
ZOVA_TRACE_EVENT(sii9022_write_reg, "addr 0x%02x, val 0x%02x");
ZOVA_TRACE_EVENT(sii9022_switch_mode, "mode: %s");

struct SII9022State : I2CSlave {
    uint8_t ptr = 0;
    bool addr_byte = false;
    bool ddc_req = false;
    bool ddc_skip_finish = false;
    bool ddc = false;
};

[[maybe_unused]] inline constexpr ObjectCast<SII9022State> SII9022{"sii9022"};

int sii9022_event(SII9022State* s, i2c_event event) {
    switch (event) {
    case I2C_START_SEND: s->addr_byte = true; return 0;
    // A receive start leaves the pointer alone, which lets a driver write the register number,
    // restart the bus and read from there.
    case I2C_START_RECV:
    case I2C_FINISH:
    case I2C_NACK: return 0;
    default: return -1;
    }
}

uint8_t sii9022_recv(SII9022State* s) {
    uint8_t value = 0;
    switch (s->ptr) {
    // The grant follows the request at once: after a write of 0x04 this reads 0x06, so a driver
    // polling for the bus need not wait.
    case SYS_CTRL: value = s->ddc_req ? SYS_CTRL_DDC_BUS_REQUEST | SYS_CTRL_DDC_BUS_GRANTED : 0; break;
    case DEVICE_ID: value = DEVICE_ID_VALUE; break;
    case INT_STATUS: value = INT_STATUS_PLUGGED; break;
    default: break;
    }
    trace_sii9022_read_reg(s->ptr, value);
    s->ptr++;
    return value;
}

int sii9022_send(SII9022State* s, uint8_t data) {
    if (s->addr_byte) {
        s->ptr = data;
        s->addr_byte = false;
        return 0;
    }
    if (s->ptr == SYS_CTRL) {
        // A driver takes the bus in two writes: 0x04 asks, then 0x06 takes it over. Clearing the
        // request bit gives up both, whatever the granted bit says.
        if (data & SYS_CTRL_DDC_BUS_REQUEST) {
            s->ddc_req = true;
            if (data & SYS_CTRL_DDC_BUS_GRANTED) {
                s->ddc = true;
                s->ddc_skip_finish = true;
                trace_sii9022_switch_mode("DDC");
            }
        } else {
            s->ddc_req = false;
            s->ddc = false;
            trace_sii9022_switch_mode("normal");
        }
    }
    trace_sii9022_write_reg(s->ptr, data);
    // Other registers drop the byte but still count it, so a block write stays aligned; after 0xff
    // the 8-bit pointer wraps to 0.
    s->ptr++;
    return 0;
}

void sii9022_reset(SII9022State* s) {
    s->ptr = 0;
    s->addr_byte = false;
    s->ddc_req = false;
    s->ddc_skip_finish = false;
    s->ddc = false;
}

void sii9022_realize(SII9022State* s, Error**) {
    I2CBus* bus = I2C_BUS(zdev_get_parent_bus(s));
    i2c_slave_create_simple(bus, "i2c-ddc", 0x50);
}

constexpr VMStateField sii9022_fields[] = {
    VMSTATE_PARENT(SII9022State, I2CSlave, vmstate_i2c_slave),
    VMSTATE(SII9022State, ptr),
    VMSTATE(SII9022State, addr_byte),
    VMSTATE(SII9022State, ddc_req),
    VMSTATE(SII9022State, ddc_skip_finish),
    VMSTATE(SII9022State, ddc),
};
constexpr VMStateDescription vmstate_sii9022{
    .name = "sii9022", .version_id = 1, .minimum_version_id = 1, .fields = sii9022_fields};

void sii9022_class_init(I2CSlaveClass* k) {
    k->realize = hook<sii9022_realize>;
    k->reset = hook<sii9022_reset>;
    k->vmsd = &vmstate_sii9022;
    k->event = hook<sii9022_event>;
    k->recv = hook<sii9022_recv>;
    k->send = hook<sii9022_send>;
}

const TypeRegistration<SII9022State, I2CSlaveClass> sii9022_type{{
    .name = "sii9022",
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<sii9022_class_init>,
}};

}  // namespace
}  // namespace zova
