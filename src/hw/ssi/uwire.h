// A device on a uWire chip select: the three-wire serial link of the OMAP1 SoCs, one 16-bit word each way.

#pragma once

#include <cstdint>

namespace zova {

struct UWireSlave {
    uint16_t (*receive)(void* opaque) = nullptr;
    void (*send)(void* opaque, uint16_t data) = nullptr;
    void* opaque = nullptr;
};

}  // namespace zova
