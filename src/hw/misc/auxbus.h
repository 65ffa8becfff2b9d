// The DisplayPort AUX channel: a bus of AUX targets mapped into a 1 MiB native address space, and a bridge that
// carries I2C-over-AUX requests to an I2C bus of its own. Everything here runs under the global lock.

#pragma once

#include <cstdint>
#include <span>

#include "hw/i2c/i2c.h"
#include "machine/device/bus.h"
#include "machine/device/device.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_AUX_BUS[] = "aux-bus";
inline constexpr char TYPE_AUX_SLAVE[] = "aux-slave";
inline constexpr char TYPE_AUXTOI2C[] = "aux-to-i2c-bridge";

/// AUX request commands.
enum AUXCommand : uint32_t {
    WRITE_I2C = 0,
    READ_I2C = 1,
    WRITE_I2C_STATUS = 2,
    WRITE_I2C_MOT = 4,
    READ_I2C_MOT = 5,
    WRITE_AUX = 8,
    READ_AUX = 9,
};

/// AUX reply codes.
enum AUXReply : int {
    AUX_I2C_ACK = 0,
    AUX_NACK = 1,
    AUX_DEFER = 2,
    AUX_I2C_NACK = 4,
    AUX_I2C_DEFER = 8,
};

struct AUXTOI2CState;

struct AUXBus : Bus {
    AUXTOI2CState* bridge = nullptr;  ///< Owned by the bus, realized by `aux_bus_bring_up`.
    MemoryRegion aux_io;
    AddressSpace aux_addr_space;
    bool aux_addr_space_ready = false;
    uint8_t last_i2c_address = 0;
    AUXCommand last_transaction = WRITE_I2C;
};

struct AUXSlave : Device {
    MemoryRegion* mmio = nullptr;
};

struct AUXTOI2CState : AUXSlave {
    I2CBus* i2c_bus = nullptr;
};

inline constexpr ObjectCast<AUXBus> AUX_BUS{TYPE_AUX_BUS};
inline constexpr ObjectCast<AUXSlave> AUX_SLAVE{TYPE_AUX_SLAVE};
inline constexpr ObjectCast<AUXTOI2CState> AUXTOI2C{TYPE_AUXTOI2C};

/// Creates the bus, named after `parent`, with its bridge child "i2c" and its "aux-io" space.
AUXBus* aux_bus_create(Device* parent, std::string_view name);
/// Realizes the bridge, once the bus's owner is realized.
void aux_bus_bring_up(AUXBus* bus);
/// The I2C bus behind the bridge.
I2CBus* aux_i2c_bus(AUXBus* bus);
/// Performs one AUX request on `data` (`len` bytes) and returns its reply code.
AUXReply aux_transfer(AUXBus* bus, AUXCommand cmd, uint32_t address, uint8_t len, uint8_t* data);

/// The region AUX accesses reach; set once.
void aux_init_mmio(AUXSlave* dev, MemoryRegion* mmio);
/// Maps the target's region at `address` of the bus's "aux-io" space.
void aux_slave_map(AUXSlave* dev, hwaddr address);

}  // namespace zova
