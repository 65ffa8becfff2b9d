// The I2C bus between controllers and the targets at their addresses: starts, bytes, NACKs and stops, and targets
// that take the bus as masters in their turn.

#pragma once

#include <deque>
#include <list>

#include "base/async/bottom_half.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/bus.h"
#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_I2C_BUS[] = "i2c-bus";
inline constexpr char TYPE_I2C_SLAVE[] = "i2c-slave";

/// The general-call address, which addresses every target.
inline constexpr uint8_t I2C_BROADCAST = 0x00;

enum i2c_event : int {
    I2C_START_RECV = 0,
    I2C_START_SEND = 1,
    I2C_START_SEND_ASYNC = 2,
    I2C_FINISH = 3,
    I2C_NACK = 4,
};

struct I2CSlave;

/// A target addressed by the transfer in progress.
struct I2CNode {
    I2CSlave* elt = nullptr;
};

using I2CNodeList = std::list<I2CNode>;

struct I2CSlaveClass : DeviceClass {
    /// 0 acknowledges the byte.
    int (*send)(I2CSlave* s, uint8_t data) = nullptr;
    /// A byte of an asynchronous write, which the target acknowledges later.
    void (*send_async)(I2CSlave* s, uint8_t data) = nullptr;
    uint8_t (*recv)(I2CSlave* s) = nullptr;
    /// 0 accepts a start.
    int (*event)(I2CSlave* s, i2c_event event) = nullptr;
    /// Whether the target answers a start at `address`; if it does, it puts itself, or what is behind it, in
    /// `current_devs`.
    bool (*match_and_add)(I2CSlave* candidate, uint8_t address, bool broadcast, I2CNodeList* current_devs) = nullptr;
};

struct I2CSlave : Device {
    uint8_t address = 0;
};

struct I2CBus : Bus {
    I2CNodeList current_devs;  ///< Newest first.
    std::deque<BottomHalf*> pending_masters;
    uint8_t saved_address = 0;
    bool broadcast = false;
    BottomHalf* bh = nullptr;  ///< The target that holds the bus as master.
};

inline constexpr ObjectCast<I2CBus> I2C_BUS{TYPE_I2C_BUS};
inline constexpr ObjectCast<I2CSlave> I2C_SLAVE{TYPE_I2C_SLAVE};
inline constexpr ClassCast<I2CSlaveClass> I2C_SLAVE_CLASS{TYPE_I2C_SLAVE};
inline constexpr ClassOf<I2CSlaveClass> I2C_SLAVE_GET_CLASS{TYPE_I2C_SLAVE};

I2CBus* i2c_init_bus(Device* parent, std::string_view name);
I2CSlave* i2c_slave_new(std::string_view type_name, uint8_t address);
bool i2c_slave_realize_and_unref(I2CSlave* dev, I2CBus* bus, Error** errp);
I2CSlave* i2c_slave_create_simple(I2CBus* bus, std::string_view type_name, uint8_t address);
void i2c_slave_set_address(I2CSlave* dev, uint8_t address);

bool i2c_bus_busy(I2CBus* bus);
/// 0 once started, 1 if nobody answered the address, or what the target that refused the start said.
int i2c_start_transfer(I2CBus* bus, uint8_t address, bool is_recv);
int i2c_start_recv(I2CBus* bus, uint8_t address);
int i2c_start_send(I2CBus* bus, uint8_t address);
int i2c_start_send_async(I2CBus* bus, uint8_t address);
void i2c_end_transfer(I2CBus* bus);
void i2c_nack(I2CBus* bus);
/// 0 if acknowledged, -1 if refused.
int i2c_send(I2CBus* bus, uint8_t data);
int i2c_send_async(I2CBus* bus, uint8_t data);
/// 0xff when nothing answers.
uint8_t i2c_recv(I2CBus* bus);
bool i2c_scan_bus(I2CBus* bus, uint8_t address, bool broadcast, I2CNodeList* current_devs);

/// A target asks for the bus; its bottom half runs once it has it.
void i2c_bus_master(I2CBus* bus, BottomHalf* bh);
void i2c_bus_release(I2CBus* bus);
/// A controller acknowledged a byte from the target that is master.
void i2c_ack(I2CBus* bus);

/// For targets to embed in their own saved state.
extern const VMStateDescription vmstate_i2c_slave;

}  // namespace zova
