// The PC Card base: what a socket and the card inserted in it share. The socket forwards every access to its
// attribute memory, common memory and I/O spaces to the card's class hooks, and gives the card the interrupt line
// it drives. Big lock.

#pragma once

#include <cstdint>

#include "machine/device/device.h"
#include "machine/device/irq.h"

namespace zova {

inline constexpr char TYPE_PCMCIA_CARD[] = "pcmcia-card";

/// The socket's side of an inserted card.
struct PCMCIASlot {
    IRQ* irq = nullptr;  ///< The card interrupt, which the card drives.
    bool attached = false;
};

struct PCMCIACard : Device {
    PCMCIASlot* slot = nullptr;  ///< The socket the card sits in, or null.
};

/// Offsets are relative to the start of the space.
struct PCMCIACardClass : DeviceClass {
    int (*attach)(PCMCIACard* card) = nullptr;
    int (*detach)(PCMCIACard* card) = nullptr;

    /// The Card Information Structure, as attribute memory holds it.
    const uint8_t* cis = nullptr;
    int cis_len = 0;

    uint8_t (*attr_read)(PCMCIACard* card, uint32_t offset) = nullptr;
    void (*attr_write)(PCMCIACard* card, uint32_t offset, uint8_t value) = nullptr;
    uint16_t (*common_read)(PCMCIACard* card, uint32_t offset) = nullptr;
    void (*common_write)(PCMCIACard* card, uint32_t offset, uint16_t value) = nullptr;
    uint16_t (*io_read)(PCMCIACard* card, uint32_t offset) = nullptr;
    void (*io_write)(PCMCIACard* card, uint32_t offset, uint16_t value) = nullptr;
};

inline constexpr ObjectCast<PCMCIACard> PCMCIA_CARD{TYPE_PCMCIA_CARD};
inline constexpr ClassCast<PCMCIACardClass> PCMCIA_CARD_CLASS{TYPE_PCMCIA_CARD};
inline constexpr ClassOf<PCMCIACardClass> PCMCIA_CARD_GET_CLASS{TYPE_PCMCIA_CARD};

}  // namespace zova
