// The TrustZone peripheral protection controller: up to 16 ports, each in front of one peripheral, that pass or
// block accesses by the security and privilege configuration on the controller's input lines.

#pragma once

#include <array>

#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"

namespace zova {

inline constexpr char TYPE_TZ_PPC[] = "tz-ppc";

constexpr int TZ_NUM_PORTS = 16;

struct TZPPC;

struct TZPPCPort {
    TZPPC* ppc = nullptr;
    MemoryRegion upstream;
    AddressSpace downstream_as;
    MemoryRegion* downstream = nullptr;  ///< Null for a port with no peripheral.
};

struct TZPPC : SysBusDevice {
    std::array<bool, TZ_NUM_PORTS> cfg_nonsec{};
    std::array<bool, TZ_NUM_PORTS> cfg_ap{};
    bool cfg_sec_resp = false;
    bool irq_enable = false;
    bool irq_clear = false;
    bool irq_status = false;
    IRQ* irq = nullptr;
    uint32_t nonsec_mask = 0;
    MemoryRegion* port_downstream[TZ_NUM_PORTS] = {};  ///< The links "port[0]" to "port[15]".
    std::array<TZPPCPort, TZ_NUM_PORTS> port;
};

inline constexpr ObjectCast<TZPPC> TZ_PPC{TYPE_TZ_PPC};

}  // namespace zova
