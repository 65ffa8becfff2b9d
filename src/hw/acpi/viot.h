// The virtual I/O translation table: which PCI requester ids the virtio IOMMU translates.

#pragma once

#include <cstdint>

#include "hw/acpi/aml_build.h"

namespace zova {

struct BIOSLinker;
struct Machine;

/// `virtio_iommu_bdf` is the requester id of the virtio IOMMU itself.
void build_viot(Machine* ms, AcpiByteArray& table_data, BIOSLinker* linker, uint16_t virtio_iommu_bdf,
                const char* oem_id, const char* oem_table_id);

}  // namespace zova
