// Root ports: the ports that the user plugs into the root bus of a host bridge, each with one hot-pluggable
// slot. "pcie-root-port-base" holds the common logic; the concrete types give offsets and interrupts.

#pragma once

#include "hw/pci/pcie_port.h"

namespace zova {

inline constexpr char TYPE_PCIE_ROOT_PORT[] = "pcie-root-port-base";

struct PCIERootPort : PCIESlot {
    bool disable_acs = false;
};

struct PCIERootPortClass : PCIDeviceClass {
    void (*parent_realize)(PCIDevice* dev, Error** errp) = nullptr;
    void (*parent_reset)(Device* dev) = nullptr;  ///< For types that reset more than the base.
    int (*aer_vector)(const PCIDevice* dev) = nullptr;
    int (*interrupts_init)(PCIDevice* dev, Error** errp) = nullptr;
    void (*interrupts_uninit)(PCIDevice* dev) = nullptr;
    uint32_t exp_offset = 0;  ///< 0: the capability code chooses.
    uint32_t aer_offset = 0;
    uint32_t ssvid_offset = 0;  ///< 0: the capability code chooses.
    uint32_t acs_offset = 0;    ///< 0: no ACS.
    uint16_t ssid = 0;
};

inline constexpr ObjectCast<PCIERootPort> PCIE_ROOT_PORT{TYPE_PCIE_ROOT_PORT};
inline constexpr ClassCast<PCIERootPortClass> PCIE_ROOT_PORT_CLASS{TYPE_PCIE_ROOT_PORT};
inline constexpr ClassOf<PCIERootPortClass> PCIE_ROOT_PORT_GET_CLASS{TYPE_PCIE_ROOT_PORT};

}  // namespace zova
