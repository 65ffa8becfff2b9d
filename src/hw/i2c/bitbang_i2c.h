// I2C driven by toggling its two lines in software: the engine follows the levels, recognises starts and stops,
// and shifts bits in and out of the bus.

#pragma once

#include "hw/i2c/i2c.h"

namespace zova {

enum BitbangI2CState : int {
    STOPPED = 0,
    SENDING_BIT7,
    SENDING_BIT6,
    SENDING_BIT5,
    SENDING_BIT4,
    SENDING_BIT3,
    SENDING_BIT2,
    SENDING_BIT1,
    SENDING_BIT0,
    WAITING_FOR_ACK,
    RECEIVING_BIT7,
    RECEIVING_BIT6,
    RECEIVING_BIT5,
    RECEIVING_BIT4,
    RECEIVING_BIT3,
    RECEIVING_BIT2,
    RECEIVING_BIT1,
    RECEIVING_BIT0,
    SENDING_ACK,
    SENT_NACK,
};

constexpr int BITBANG_I2C_SDA = 0;
constexpr int BITBANG_I2C_SCL = 1;

struct BitbangI2CInterface {
    I2CBus* bus = nullptr;
    BitbangI2CState state = STOPPED;
    int last_data = 1;
    int last_clock = 1;
    int device_out = 1;  ///< What the targets drive on SDA.
    uint8_t buffer = 0;
    int current_addr = 0;  ///< -1 from a start until the address byte is in.
};

void bitbang_i2c_init(BitbangI2CInterface* i2c, I2CBus* bus);
/// Returns SDA as the master sees it.
int bitbang_i2c_set(BitbangI2CInterface* i2c, int line, int level);

}  // namespace zova
