// The SMBus target base and the master-side SMBus transactions. A write is collected whole and handed to the
// device at the stop, or at the repeated start of a read; reads go byte by byte. Protocol errors are reported on
// standard error and leave the device confused until the stop.

#include "hw/i2c/smbus.h"
#include "base/util/error_report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"

namespace zova {
namespace {

// Protocol errors go to standard error, one line each.
[[gnu::format(printf, 1, 2)]] void smbus_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    error_vprint_fmt(fmt, ap);
    error_print_fmt("\n");
    va_end(ap);
}

const SMBusDeviceClass* smbus_class(SMBusDevice* dev) { return SMBUS_DEVICE_GET_CLASS(dev); }

// The handler is optional; without one, the quick command is dropped. The value passed on is the
// direction of the start, 1 for a read.
void smbus_do_quick_cmd(SMBusDevice* dev, int recv) {
    if (const SMBusDeviceClass* sc = smbus_class(dev); sc->quick_cmd) {
        sc->quick_cmd(dev, uint8_t(recv));
    }
}

// Hands over the collected bytes, command byte first. The length fits the narrower type because
// smbus_i2c_send stops collecting at 34 bytes.
void smbus_do_write(SMBusDevice* dev) {
    if (const SMBusDeviceClass* sc = smbus_class(dev); sc->write_data) {
        sc->write_data(dev, dev->data_buf, uint8_t(dev->data_len));
    }
}

// Drives the state of a transaction. A byte read with a command goes from idle to write data at
// the start, to read data at the repeated start, to done at the NACK, and back to idle at the
// stop. A start or NACK that does not fit the state leads to confused, which only the stop leaves.
int smbus_i2c_event(SMBusDevice* dev, i2c_event event) {
    switch (event) {
    case I2C_START_SEND:
        if (dev->mode == SMBUS_IDLE) {
            dev->mode = SMBUS_WRITE_DATA;
        } else {
            smbus_error("smbus: error: Unexpected send start condition in state %d", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    case I2C_START_RECV:
        if (dev->mode == SMBUS_IDLE) {
            dev->mode = SMBUS_READ_DATA;
        } else if (dev->mode == SMBUS_WRITE_DATA) {
            if (dev->data_len == 0) {
                smbus_error("smbus: error: Read after write with no data");
                dev->mode = SMBUS_CONFUSED;
            } else {
                // The command has to reach the device before the first byte is read, since it may
                // select what is returned: the EEPROM takes its byte address from it. The count
                // stays nonzero, so the stop does not see a quick command.
                smbus_do_write(dev);
                dev->mode = SMBUS_READ_DATA;
            }
        } else {
            smbus_error("smbus: error: Unexpected recv start condition in state %d", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    case I2C_FINISH:
        // A quick command is a start and a stop with no bytes between, so its only content is the
        // direction. A finished read is told apart by its NACK, which has already moved the state
        // to done. Masters must therefore send a NACK before the stop.
        if (dev->data_len == 0) {
            if (dev->mode == SMBUS_WRITE_DATA || dev->mode == SMBUS_READ_DATA) {
                smbus_do_quick_cmd(dev, dev->mode == SMBUS_READ_DATA);
            }
        } else if (dev->mode == SMBUS_WRITE_DATA) {
            smbus_do_write(dev);
        } else if (dev->mode == SMBUS_READ_DATA) {
            smbus_error("smbus: error: Unexpected stop during receive");
        }
        // Runs from any state, confused included. The count has to go back to zero too, or the
        // next write would be appended to this one.
        dev->mode = SMBUS_IDLE;
        dev->data_len = 0;
        break;
    case I2C_NACK:
        if (dev->mode == SMBUS_READ_DATA) {
            dev->mode = SMBUS_DONE;
        } else if (dev->mode != SMBUS_DONE) {
            smbus_error("smbus: error: Unexpected NACK in state %d", dev->mode);
            dev->mode = SMBUS_CONFUSED;
        }
        break;
    default: return -1;
    }
    return 0;
}

// Bytes come straight from the device's handler, with no buffering. A read in the wrong state, or
// from a device without a handler, gives 0xff.
uint8_t smbus_i2c_recv(SMBusDevice* dev) {
    if (dev->mode != SMBUS_READ_DATA) {
        smbus_error("smbus: error: Unexpected read in state %d", dev->mode);
        dev->mode = SMBUS_CONFUSED;
        return 0xff;
    }
    const SMBusDeviceClass* sc = smbus_class(dev);
    return sc->receive_byte ? sc->receive_byte(dev) : 0xff;
}

int smbus_i2c_send(SMBusDevice* dev, uint8_t data) {
    if (dev->mode != SMBUS_WRITE_DATA) {
        smbus_error("smbus: error: Unexpected write in state %d", dev->mode);
        return 0;
    }
    // A full buffer holds 34 bytes; further ones are reported and dropped, and the write still
    // reaches the device with the first 34.
    if (dev->data_len < SMBUS_DATA_MAX_LEN) {
        dev->data_buf[dev->data_len++] = data;
    } else {
        smbus_error("smbus: error: Too many bytes sent");
    }
    return 0;
}

// Takes over the three I2C-level callbacks. Subclasses supply the SMBus handlers instead; one that
// replaced these callbacks would bypass the state kept here.
void smbus_device_class_init(SMBusDeviceClass* sc) {
    sc->event = hook<smbus_i2c_event>;
    sc->recv = hook<smbus_i2c_recv>;
    sc->send = hook<smbus_i2c_send>;
}

const TypeRegistration<SMBusDevice, SMBusDeviceClass> smbus_device_type{{
    .name = TYPE_SMBUS_DEVICE,
    .parent = TYPE_I2C_SLAVE,
    .abstract = true,
    .class_init = hook<smbus_device_class_init>,
}};

// The buffer count indexes the buffer, and the state picks the handlers' branches.
int smbus_device_post_load(SMBusDevice* dev, int) {
    // A count equal to the maximum is valid: it is a full buffer, to which smbus_i2c_send adds
    // nothing.
    if (dev->data_len < 0 || dev->data_len > SMBUS_DATA_MAX_LEN) {
        return -EINVAL;
    }
    // Relies on confused, -1, being the lowest state and done, 3, the highest. A state added
    // outside that range would be rejected on load.
    if (dev->mode < SMBUS_CONFUSED || dev->mode > SMBUS_DONE) {
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField smbus_device_fields[] = {
    VMSTATE_PARENT_NAMED(SMBusDevice, I2CSlave, vmstate_i2c_slave, "i2c"),
    VMSTATE(SMBusDevice, mode),
    VMSTATE(SMBusDevice, data_len),
    VMSTATE(SMBusDevice, data_buf),
};

// A failed repeated start leaves the transfer of the first start open.
int smbus_start_read_after_command(I2CBus* bus, uint8_t addr, uint8_t command) {
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    // A repeated start with no stop before it keeps the command and the read in one transaction.
    if (i2c_start_recv(bus, addr)) {
        i2c_end_transfer(bus);
        return -1;
    }
    return 0;
}

}  // namespace

const VMStateDescription vmstate_smbus_device{
    .name = TYPE_SMBUS_DEVICE,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<smbus_device_post_load>,
    .fields = smbus_device_fields,
};

// When idle, the count is zero and the buffer holds nothing that will be used again.
bool smbus_vmstate_needed(SMBusDevice* dev) { return dev->mode != SMBUS_IDLE; }

// The direction bit sent with the address is the whole message. Any byte sent before the stop
// would turn it into an ordinary transfer.
int smbus_quick_command(I2CBus* bus, uint8_t addr, int read) {
    if (i2c_start_transfer(bus, addr, read != 0)) {
        return -1;
    }
    i2c_end_transfer(bus);
    return 0;
}

// Returns the byte as 0 to 255, so -1 stays distinct as the failure value.
int smbus_receive_byte(I2CBus* bus, uint8_t addr) {
    if (i2c_start_recv(bus, addr)) {
        return -1;
    }
    const uint8_t data = i2c_recv(bus);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

int smbus_send_byte(I2CBus* bus, uint8_t addr, uint8_t data) {
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, data);
    i2c_end_transfer(bus);
    return 0;
}

int smbus_read_byte(I2CBus* bus, uint8_t addr, uint8_t command) {
    if (smbus_start_read_after_command(bus, addr, command)) {
        return -1;
    }
    const uint8_t data = i2c_recv(bus);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return data;
}

// A target built on SMBusDevice receives this as one write of two bytes, the command and then the
// data.
int smbus_write_byte(I2CBus* bus, uint8_t addr, uint8_t command, uint8_t data) {
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    i2c_send(bus, data);
    i2c_end_transfer(bus);
    return 0;
}

int smbus_read_word(I2CBus* bus, uint8_t addr, uint8_t command) {
    if (smbus_start_read_after_command(bus, addr, command)) {
        return -1;
    }
    // The low byte comes first: 0x34 then 0x12 gives 0x1234. Two separate statements fix the order
    // of the bus reads, which a single expression would leave to the compiler.
    const uint16_t low = i2c_recv(bus);
    const uint16_t high = i2c_recv(bus);
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return low | (high << 8);
}

int smbus_write_word(I2CBus* bus, uint8_t addr, uint8_t command, uint16_t data) {
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    i2c_send(bus, command);
    i2c_send(bus, uint8_t(data & 0xff));
    i2c_send(bus, uint8_t(data >> 8));
    i2c_end_transfer(bus);
    return 0;
}

// Reads a block, with the command first if send_cmd is set. With recv_len, the first byte from the
// device gives the count; otherwise the size of data does.
int smbus_read_block(I2CBus* bus, uint8_t addr, uint8_t command, std::span<uint8_t> data, bool recv_len,
                     bool send_cmd) {
    if (send_cmd) {
        if (smbus_start_read_after_command(bus, addr, command)) {
            return -1;
        }
    } else if (i2c_start_recv(bus, addr)) {
        return -1;
    }
    size_t count = data.size();
    if (recv_len) {
        count = i2c_recv(bus);
        // The announced length is checked before anything is stored. If the device announces 6
        // bytes and data holds 4, the transfer is closed and data is left untouched. An announced
        // length of zero also returns 0.
        if (count > data.size()) {
            i2c_nack(bus);
            i2c_end_transfer(bus);
            return 0;
        }
    }
    for (size_t i = 0; i < count; i++) {
        data[i] = i2c_recv(bus);
    }
    i2c_nack(bus);
    i2c_end_transfer(bus);
    return int(count);
}

int smbus_write_block(I2CBus* bus, uint8_t addr, uint8_t command, std::span<const uint8_t> data, bool send_len) {
    if (i2c_start_send(bus, addr)) {
        return -1;
    }
    // With the command and the length byte, 32 bytes of data come to 34, just what a target's
    // buffer holds. Longer input is cut, and the result is still 0.
    const size_t len = std::min<size_t>(data.size(), 32);
    i2c_send(bus, command);
    if (send_len) {
        i2c_send(bus, uint8_t(len));
    }
    for (size_t i = 0; i < len; i++) {
        i2c_send(bus, data[i]);
    }
    i2c_end_transfer(bus);
    return 0;
}

}  // namespace zova
