// ACPI memory hot-plug: a 24-byte register block through which the guest's AML reads each DIMM slot's address,
// size, node and state, reports its _OST status and ejects slots, and the plug and unplug steps that the event
// device forwards to it. The owner embeds a MemHotplugState, maps its registers with acpi_memory_hotplug_init
// and describes them with build_memory_hotplug_aml. Main loop, big lock held.

#pragma once

#include <cstdint>
#include <vector>

#include "hw/acpi/aml_build.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ACPIOSTInfo;
struct Device;
struct VMStateDescription;

inline constexpr hwaddr ACPI_MEMORY_HOTPLUG_IO_LEN = 24;
inline constexpr char MEMORY_HOTPLUG_DEVICE[] = "MHPD";

struct MemStatus {
    Device* dimm = nullptr;
    bool is_enabled = false;
    bool is_inserting = false;
    bool is_removing = false;
    uint32_t ost_event = 0;
    uint32_t ost_status = 0;
};

struct MemHotplugState {
    bool is_enabled = false;
    MemoryRegion io;
    uint32_t selector = 0;
    uint32_t dev_count = 0;  ///< The machine's RAM slots.
    std::vector<MemStatus> devs;
};

/// Nothing is made where the machine has no RAM slots.
void acpi_memory_hotplug_init(MemoryRegion* container, Object* owner, MemHotplugState* state, hwaddr io_base);

void acpi_memory_plug_cb(Object* hotplug_dev, MemHotplugState* mem_st, Device* dev, Error** errp);
void acpi_memory_unplug_request_cb(Object* hotplug_dev, MemHotplugState* mem_st, Device* dev, Error** errp);
void acpi_memory_unplug_cb(MemHotplugState* mem_st, Device* dev, Error** errp);
void acpi_memory_ospm_status(MemHotplugState* mem_st, std::vector<ACPIOSTInfo>* list);

/// `event_handler_method`, where not null, names a method of `table` that scans the slots.
void build_memory_hotplug_aml(Aml* table, uint32_t nr_mem, const char* res_root, const char* event_handler_method,
                              AmlRegionSpace rs, hwaddr memhp_io_base);

/// The state as the owner's section carries it.
extern const VMStateDescription vmstate_memory_hotplug;

}  // namespace zova
