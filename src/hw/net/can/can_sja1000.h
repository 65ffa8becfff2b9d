// The SJA1000 stand-alone CAN controller, for the cards that carry it: the BasicCAN and PeliCAN register
// models, a 64-byte receive FIFO, the acceptance filter and the transmit buffer. A card owns the controller,
// gives it its interrupt line and its bus, and maps the register window. Big lock held.

#pragma once

#include <cstdint>

#include "host/net/can/can_bus.h"

namespace zova {

struct IRQ;
struct VMStateDescription;

inline constexpr unsigned CAN_SJA_MEM_SIZE = 128;

struct CanSjaState {
    // Common to both register models.
    uint8_t mode = 0;
    uint8_t status_pel = 0;
    uint8_t interrupt_pel = 0;
    uint8_t interrupt_en = 0;
    uint8_t rxmsg_cnt = 0;
    uint8_t rxbuf_start = 0;
    uint8_t clock = 0;
    uint8_t code_mask[8] = {};
    uint8_t tx_buff[13] = {};
    uint8_t rx_buff[64] = {};
    uint32_t rx_ptr = 0;
    uint32_t rx_cnt = 0;
    // BasicCAN.
    uint8_t control = 0;
    uint8_t status_bas = 0;
    uint8_t interrupt_bas = 0;
    uint8_t code = 0;
    uint8_t mask = 0;

    ZovaCanFilter filter[4] = {};
    IRQ* irq = nullptr;
    CanBusClient bus_client;
};

/// The hardware reset, at power-on and at every reset of the card.
void can_sja_power_on_reset(CanSjaState* s);
/// Remembers and lowers the line, then resets the controller.
void can_sja_setup(CanSjaState* s, IRQ* irq);
/// -EINVAL without a bus.
int can_sja_connect_to_bus(CanSjaState* s, CanBus* bus);
void can_sja_leave_bus(CanSjaState* s);
/// One register byte at `addr`; offsets past the register window read 0 and ignore writes.
uint8_t can_sja_reg_read(CanSjaState* s, uint64_t addr);
void can_sja_reg_write(CanSjaState* s, uint64_t addr, uint8_t val);

extern const VMStateDescription vmstate_can_sja;

}  // namespace zova
