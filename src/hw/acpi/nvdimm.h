// The NVDIMM firmware interface: the interface table that describes each NVDIMM, the _DSM methods through which
// the guest reads that table and the NVDIMMs' label areas, and the request page and register through which
// those methods reach this system. The board initialises the machine's NVDIMMState, rebuilds the table when an
// NVDIMM is plugged and adds the tables to its ACPI build. Main loop, big lock held.

#pragma once

#include <cstdint>
#include <vector>

#include "hw/acpi/acpi_tables.h"
#include "hw/acpi/aml_build.h"

namespace zova {

struct BIOSLinker;
struct Device;
struct FwCfg;
struct MemoryRegion;
struct NVDIMMState;
struct Object;

inline constexpr char NVDIMM_DSM_MEM_FILE[] = "etc/acpi/nvdimm-mem";
inline constexpr unsigned NVDIMM_ACPI_IO_LEN = 4;

/// Maps the register at `dsm_io` in `io` and publishes the request page.
void nvdimm_init_acpi_state(NVDIMMState* state, MemoryRegion* io, const AcpiGenericAddress& dsm_io, FwCfg* fw_cfg,
                            Object* owner);
/// After an NVDIMM was plugged.
void nvdimm_build_fit_buffer(NVDIMMState* state);
/// Tells the guest of an NVDIMM plugged while it runs.
void nvdimm_acpi_plug_cb(Object* hotplug_dev, Device* dev);
void nvdimm_build_srat(AcpiByteArray& table_data);
/// The SSDT with the NVDIMMs' methods and, where there are NVDIMMs, the interface table.
void nvdimm_build_acpi(std::vector<uint32_t>& table_offsets, AcpiByteArray& table_data, BIOSLinker* linker,
                       NVDIMMState* state, uint32_t ram_slots, const char* oem_id, const char* oem_table_id);

}  // namespace zova
