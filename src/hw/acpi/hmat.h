// The heterogeneous memory attribute table: which initiator each memory node belongs to, the latencies and
// bandwidths between initiators and memory that the user gave, and the memory-side caches of each node.

#pragma once

#include "hw/acpi/aml_build.h"

namespace zova {

struct BIOSLinker;
struct NumaState;

void build_hmat(AcpiByteArray& table_data, BIOSLinker* linker, NumaState* numa_state, const char* oem_id,
                const char* oem_table_id);
/// The table's body after its header.
void hmat_build_table_structs(AcpiByteArray& table_data, NumaState* numa_state);

}  // namespace zova
