// SMBus: the target base that turns I2C starts, bytes and stops into quick commands, whole writes and single
// byte reads, and the master-side transactions that controllers and boards issue on an I2C bus.

#pragma once

#include <cstdint>
#include <span>

#include "hw/i2c/i2c.h"

namespace zova {

inline constexpr char TYPE_SMBUS_DEVICE[] = "smbus-device";

/// The command byte, a length byte and at most 32 bytes of data.
inline constexpr int SMBUS_DATA_MAX_LEN = 34;

enum smbus_mode : int32_t {
    SMBUS_IDLE = 0,
    SMBUS_WRITE_DATA = 1,
    SMBUS_READ_DATA = 2,
    SMBUS_DONE = 3,
    SMBUS_CONFUSED = -1,
};

struct SMBusDevice : I2CSlave {
    int32_t mode = SMBUS_IDLE;
    int32_t data_len = 0;
    uint8_t data_buf[SMBUS_DATA_MAX_LEN] = {};
};

struct SMBusDeviceClass : I2CSlaveClass {
    /// A quick command: `read` is 1 for a quick read, 0 for a quick write.
    void (*quick_cmd)(SMBusDevice* dev, uint8_t read) = nullptr;
    /// A completed write: the command byte first, `len` bytes in all (at least 1). The result is ignored.
    int (*write_data)(SMBusDevice* dev, uint8_t* buf, uint8_t len) = nullptr;
    /// The next byte of a read; block reads add their length byte themselves.
    uint8_t (*receive_byte)(SMBusDevice* dev) = nullptr;
};

inline constexpr ObjectCast<SMBusDevice> SMBUS_DEVICE{TYPE_SMBUS_DEVICE};
inline constexpr ClassCast<SMBusDeviceClass> SMBUS_DEVICE_CLASS{TYPE_SMBUS_DEVICE};
inline constexpr ClassOf<SMBusDeviceClass> SMBUS_DEVICE_GET_CLASS{TYPE_SMBUS_DEVICE};

/// For subclasses to embed in their saved state.
extern const VMStateDescription vmstate_smbus_device;
/// Whether a transaction is under way, for the subclasses' own `needed` tests.
bool smbus_vmstate_needed(SMBusDevice* dev);

// Master side. Each takes a 7-bit target address and returns -1 when no target took a start.
int smbus_quick_command(I2CBus* bus, uint8_t addr, int read);
int smbus_receive_byte(I2CBus* bus, uint8_t addr);
int smbus_send_byte(I2CBus* bus, uint8_t addr, uint8_t data);
int smbus_read_byte(I2CBus* bus, uint8_t addr, uint8_t command);
int smbus_write_byte(I2CBus* bus, uint8_t addr, uint8_t command, uint8_t data);
int smbus_read_word(I2CBus* bus, uint8_t addr, uint8_t command);
int smbus_write_word(I2CBus* bus, uint8_t addr, uint8_t command, uint16_t data);
/// Returns the number of bytes stored, or 0 when the device announced more than `data` holds.
int smbus_read_block(I2CBus* bus, uint8_t addr, uint8_t command, std::span<uint8_t> data, bool recv_len, bool send_cmd);
/// Sends at most 32 bytes of `data`.
int smbus_write_block(I2CBus* bus, uint8_t addr, uint8_t command, std::span<const uint8_t> data, bool send_len);

}  // namespace zova
