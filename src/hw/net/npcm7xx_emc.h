// The Ethernet MAC controller of the NPCM7xx SoCs, as the SoC that holds it sets it up.

#pragma once

#include <cstdint>

namespace zova {

struct SysBusDevice;

inline constexpr char TYPE_NPCM7XX_EMC[] = "npcm7xx-emc";

/// Tells the controller which of the SoC's controllers it is, a number that only its trace events show.
void npcm7xx_emc_set_number(SysBusDevice* emc, uint8_t number);

}  // namespace zova
