// The virtual I/O translation table.

#include "hw/acpi/viot.h"

#include <algorithm>
#include <vector>

#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "machine/board/machine.h"

namespace zova {
namespace {

constexpr uint8_t VIOT_NODE_PCI_RANGE = 1;
constexpr uint8_t VIOT_NODE_VIRTIO_PCI_IOMMU = 3;
constexpr uint16_t VIOT_IOMMU_NODE_LENGTH = 16;
constexpr uint16_t VIOT_PCI_RANGE_NODE_LENGTH = 24;
constexpr uint16_t VIOT_NODE_OFFSET = 48;  // of the IOMMU node, right after the table's own fields

struct PciRange {
    uint16_t min_bus = 0;
    uint16_t max_bus = 0;
};

/// The bus ranges of the host bridges whose devices the IOMMU translates, by their first bus.
std::vector<PciRange> translated_ranges(Machine* ms) {
    std::vector<PciRange> ranges;
    for (Object* o : object_descendants(ms)) {
        auto* host = object_dynamic_cast<PCIHostBridge>(o, TYPE_PCI_HOST_BRIDGE);
        if (!host || !host->bus || pci_bus_bypass_iommu(host->bus)) {
            continue;
        }
        int min_bus = 0, max_bus = 0;
        pci_bus_range(host->bus, &min_bus, &max_bus);
        ranges.push_back({uint16_t(min_bus), uint16_t(max_bus)});
    }
    std::ranges::sort(ranges, {}, &PciRange::min_bus);
    return ranges;
}

}  // namespace

void build_viot(Machine* ms, AcpiByteArray& table_data, BIOSLinker* linker, uint16_t virtio_iommu_bdf,
                const char* oem_id, const char* oem_table_id) {
    const std::vector<PciRange> ranges = translated_ranges(ms);
    AcpiTable table{.sig = "VIOT", .rev = 0, .oem_id = oem_id, .oem_table_id = oem_table_id};
    acpi_table_begin(&table, &table_data);
    build_append_int_le(table_data, ranges.size() + 1, 2);  // node count
    build_append_int_le(table_data, VIOT_NODE_OFFSET, 2);
    build_append_int_le(table_data, 0, 8);  // reserved

    build_append_int_le(table_data, VIOT_NODE_VIRTIO_PCI_IOMMU, 1);
    build_append_int_le(table_data, 0, 1);  // reserved
    build_append_int_le(table_data, VIOT_IOMMU_NODE_LENGTH, 2);
    build_append_int_le(table_data, 0, 2);  // PCI segment
    build_append_int_le(table_data, virtio_iommu_bdf, 2);
    build_append_int_le(table_data, 0, 8);  // reserved

    for (const PciRange& range : ranges) {
        build_append_int_le(table_data, VIOT_NODE_PCI_RANGE, 1);
        build_append_int_le(table_data, 0, 1);  // reserved
        build_append_int_le(table_data, VIOT_PCI_RANGE_NODE_LENGTH, 2);
        build_append_int_le(table_data, uint32_t(range.min_bus) << 8, 4);  // endpoint start
        build_append_int_le(table_data, 0, 2);                             // PCI segment start
        build_append_int_le(table_data, 0, 2);                             // PCI segment end
        build_append_int_le(table_data, uint32_t(range.min_bus) << 8, 2);  // requester id start
        build_append_int_le(table_data, uint32_t(range.max_bus) << 8 | 0xFF, 2);
        build_append_int_le(table_data, VIOT_NODE_OFFSET, 2);  // output: the IOMMU node
        build_append_int_le(table_data, 0, 6);                 // reserved
    }
    acpi_table_end(linker, &table);
}

}  // namespace zova
