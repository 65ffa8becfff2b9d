// The microdrive: a CompactFlash card with one IDE drive, its Card Information Structure and configuration
// registers in attribute memory, and the task file in common memory or I/O space. A board inserts it into a
// PCMCIA socket, which calls attach and detach and gives it the interrupt line it drives.

#pragma once

#include <cstdint>

#include "hw/ide/ide.h"
#include "hw/pcmcia/pcmcia.h"

namespace zova {

inline constexpr char TYPE_MICRODRIVE[] = "microdrive";
inline constexpr char TYPE_DSCM1XXXX[] = "dscm1xxxx";

struct MicrodriveState : PCMCIACard {
    IDEBus bus;
    uint32_t attribute_base = 0;
    uint32_t io_window_base = 0;
    uint8_t opt = 0;
    uint8_t stat = 0;
    uint8_t pins = 0;
    uint8_t ctrl = 0;
    uint16_t io = 0;
    uint8_t cycle = 0;
    IRQ* ide_irq = nullptr;
};

inline constexpr ObjectCast<MicrodriveState> MICRODRIVE{TYPE_MICRODRIVE};

/// A realized card, with `drive` (or none) on unit 0 as a CompactFlash drive. Failure ends the program.
MicrodriveState* dscm1xxxx_create(DriveInfo* drive);
/// The socket calls these; the card must already sit in it.
int dscm1xxxx_card_attach(MicrodriveState* md);
int dscm1xxxx_card_detach(MicrodriveState* md);

uint8_t md_attribute_read(MicrodriveState* md, uint32_t at);
void md_attr_write(MicrodriveState* md, uint32_t at, uint8_t value);
uint16_t md_io_read(MicrodriveState* md, uint32_t at);
void md_io_write(MicrodriveState* md, uint32_t at, uint16_t value);

}  // namespace zova
