// The generic event device of a hardware-reduced ACPI platform: the guest learns of power-down and of memory
// and NVDIMM hot-plug through its interrupt and event selector, and can power off or
// reset through its sleep and reset registers. The board creates it, maps its three regions and its
// interrupt, and describes it with build_ged_aml. Guest accesses under the global lock.

#pragma once

#include <cstdint>

#include "hw/acpi/aml_build.h"
#include "hw/acpi/ghes.h"
#include "hw/acpi/memory_hotplug.h"
#include "machine/device/sysbus.h"

namespace zova {

inline constexpr char TYPE_ACPI_GED[] = "acpi-ged";

// Selector bits, as the guest reads them, and the property "ged-event" takes them.
inline constexpr uint32_t ACPI_GED_MEM_HOTPLUG_EVT = 0x1;
inline constexpr uint32_t ACPI_GED_PWR_DOWN_EVT = 0x2;
inline constexpr uint32_t ACPI_GED_NVDIMM_HOTPLUG_EVT = 0x4;

inline constexpr hwaddr ACPI_GED_EVT_SEL_LEN = 4;
inline constexpr hwaddr ACPI_GED_REG_COUNT = 3;

struct GEDState {
    MemoryRegion evt;
    uint32_t sel = 0;
};

struct AcpiGedState : SysBusDevice {
    MemHotplugState memhp_state;
    AcpiGhesState ghes_state;  ///< Hardware-error reporting, when the board has it.
    MemoryRegion container_memhp;
    GEDState ged_state;
    MemoryRegion regs;
    uint32_t ged_event_bitmap = 0;
    IRQ* irq = nullptr;
};

inline constexpr ObjectCast<AcpiGedState> ACPI_GED{TYPE_ACPI_GED};

/// Appends Device `name` to `table`, its event register at `ged_base` in `rs`.
void build_ged_aml(Aml* table, const char* name, Device* hotplug_dev, uint32_t ged_irq, AmlRegionSpace rs,
                   hwaddr ged_base);
void acpi_dsdt_add_power_button(Aml* scope);

}  // namespace zova
