// The error record serialization device "acpi-erst" and its ACPI table. A board that describes the device
// calls build_erst once the firmware has placed the device's registers. Main thread, under the global lock.

#pragma once

#include "hw/acpi/aml_build.h"

namespace zova {

struct BIOSLinker;
struct Object;

inline constexpr char TYPE_ACPI_ERST[] = "acpi-erst";

/// Appends the ERST that tells the guest how to drive `erst_dev` through its registers at BAR 0.
void build_erst(AcpiByteArray& table_data, BIOSLinker* linker, Object* erst_dev, const char* oem_id,
                const char* oem_table_id);

}  // namespace zova
