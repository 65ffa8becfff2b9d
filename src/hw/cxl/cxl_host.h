// The machine's side of CXL memory: the "cxl" and "cxl-fmw" machine properties, the fixed memory windows that
// interleave guest-physical ranges over CXL host bridges, the container of the host bridges' component
// registers, and the routing of every window access through host bridge, switch and HDM decoders to the
// type-3 device that owns it. A board that offers CXL owns a CXLState, places the windows and the container,
// and calls the set-up below once the devices exist. Main thread, and vCPU threads under the global lock.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hw/cxl/cxl_component.h"
#include "hw/pci/pci_host.h"
#include "schema/machine.h"

namespace zova {

struct PCIBus;

inline constexpr char TYPE_PXB_CXL_DEV[] = "pxb-cxl";
inline constexpr char TYPE_PXB_CXL_HOST[] = "pxb-cxl-host";

/// The host bridge behind a "pxb-cxl": its component registers are its system-bus region 0.
struct CXLHost : PCIHostBridge {
    CXLComponentState cxl_cstate;
};

/// The most host bridges that a window interleaves over.
inline constexpr size_t CXL_FMW_MAX_TARGETS = 8;

struct CXLFixedWindow {
    uint64_t size = 0;
    std::vector<std::string> targets;
    std::array<PCIDevice*, CXL_FMW_MAX_TARGETS> target_hbs{};
    uint8_t num_targets = 0;
    uint8_t enc_int_ways = 0;
    uint8_t enc_int_gran = 0;
    MemoryRegion mr;    ///< Placed by the board.
    uint64_t base = 0;  ///< Set by the board.
};

struct CXLState {
    bool is_enabled = false;
    std::vector<std::unique_ptr<CXLFixedWindow>> fixed_windows;
    std::vector<CXLFixedMemoryWindowOptions> cfmw_list;  ///< As given, for reading the property back.
    MemoryRegion host_mr;                                ///< The board maps it.
    unsigned next_mr_idx = 0;                            ///< Host-bridge register blocks already placed in host_mr.
};

/// Adds the machine properties "cxl" and "cxl-fmw", which fill `state`.
void cxl_machine_init(Object* machine, CXLState* state);
/// Makes each window's region, over which accesses are routed; the board then places it at its base.
void cxl_fmws_init_regions(Object* owner, CXLState* state);
bool cxl_fmws_link_targets(CXLState* state, Error** errp);
/// Maps the registers of every CXL host bridge on `bus`; fails when there are some and "cxl" is off.
bool cxl_hook_up_pxb_registers(PCIBus* bus, CXLState* state, Error** errp);

/// The host bridge of a "pxb-cxl" device.
CXLHost* pxb_cxl_host(PCIDevice* pxb);
/// The bus number of an expander's root bus.
int pxb_cxl_bus_nr(PCIDevice* pxb);
bool pxb_cxl_hook_up_registers(CXLState* cxl, PCIBus* bus, Error** errp);

}  // namespace zova
