// The ACPI description of CXL: the CEDT, which lists the CXL host bridges with their component registers and
// the fixed memory windows, and the _OSC method of a CXL host bridge.

#pragma once

#include <cstdint>
#include <vector>

#include "hw/acpi/aml_build.h"

namespace zova {

struct BIOSLinker;
struct CXLState;

void cxl_build_cedt(std::vector<uint32_t>& table_offsets, AcpiByteArray& table_data, BIOSLinker* linker,
                    const char* oem_id, const char* oem_table_id, const CXLState* cxl_state);
/// Appends the names and the _OSC method that a CXL host bridge's scope needs.
void build_cxl_host_bridge_osc(Aml* scope);

}  // namespace zova
