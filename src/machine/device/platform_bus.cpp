// The platform bus device, which hands out window space and interrupt lines to dynamic system-bus devices, and
// the device-tree nodes that describe them to the guest.

#include "machine/device/platform_bus.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <string>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "machine/device/fw_path.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/fdt/device_tree.h"
#include "machine/memory/flatview.h"

namespace zova {
namespace {

/// The bus line that `irq` is, or -1.
int platform_bus_line_of(const PlatformBusDevice* pbus, const IRQ* irq) {
    const auto found = std::find(pbus->irqs.begin(), pbus->irqs.end(), irq);
    return irq && found != pbus->irqs.end() ? int(found - pbus->irqs.begin()) : -1;
}

void platform_bus_count_irqs(PlatformBusDevice* pbus, SysBusDevice* sbdev) {
    for (int n = 0; sysbus_has_irq(sbdev, n); n++) {
        const int line = platform_bus_line_of(pbus, sysbus_get_connected_irq(sbdev, n));
        if (line >= 0) {
            pbus->used_irqs[line] = true;
        }
    }
}

void platform_bus_map_irq(PlatformBusDevice* pbus, SysBusDevice* sbdev, int n) {
    const auto free_line = std::find(pbus->used_irqs.begin(), pbus->used_irqs.end(), false);
    if (free_line == pbus->used_irqs.end()) {
        error_report_fatal("Platform Bus: Can not fit IRQ line");
    }
    *free_line = true;
    sysbus_connect_irq(sbdev, n, pbus->irqs[free_line - pbus->used_irqs.begin()]);
}

/// Whether nothing in the window overlaps the range.
bool platform_bus_range_is_free(PlatformBusDevice* pbus, hwaddr offset, uint64_t size) {
    const MemoryRegionSection section = memory_region_find_section(&pbus->mmio, offset, size);
    if (section.mr) {
        memory_region_unref_owner(section.mr);
        return false;
    }
    return true;
}

void platform_bus_map_mmio(PlatformBusDevice* pbus, SysBusDevice* sbdev, int n) {
    MemoryRegion* sbdev_mr = sysbus_mmio_get_region(sbdev, n);
    const uint64_t size = memory_region_size(sbdev_mr);
    // The smallest power of two that holds the region.
    const uint64_t alignment = size <= 1 ? 1 : uint64_t{1} << (64 - __builtin_clzll(size - 1));
    // A region must fit in the window as a whole, or part of the device would be unreachable.
    for (uint64_t offset = 0; offset < pbus->mmio_size && size <= pbus->mmio_size - offset; offset += alignment) {
        if (platform_bus_range_is_free(pbus, offset, size)) {
            memory_region_attach_subregion(&pbus->mmio, offset, sbdev_mr);
            return;
        }
    }
    error_report_fatal("Platform Bus: Can not fit MMIO region of size %" PRIx64, size);
}

void platform_bus_realize(PlatformBusDevice* pbus, Error**) {
    memory_region_init_container(&pbus->mmio, pbus, "platform bus", pbus->mmio_size);
    sysbus_init_mmio(pbus, &pbus->mmio);

    pbus->used_irqs.assign(pbus->num_irqs, false);
    pbus->irqs.assign(pbus->num_irqs, nullptr);
    for (IRQ*& irq : pbus->irqs) {
        sysbus_init_irq(pbus, &irq);
    }
    // Lines that the board has already given to devices are taken.
    foreach_dynamic_sysbus_device([pbus](SysBusDevice* sbdev) { platform_bus_count_irqs(pbus, sbdev); });
}

constexpr Property platform_bus_properties[] = {
    PROPERTY(PlatformBusDevice, num_irqs, "num_irqs", 0),
    PROPERTY(PlatformBusDevice, mmio_size, "mmio_size", 0),
};

void platform_bus_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<platform_bus_realize>;
    device_class_set_props(dc, platform_bus_properties);
}

const TypeRegistration<PlatformBusDevice> platform_bus_type{{
    .name = TYPE_PLATFORM_BUS_DEVICE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<platform_bus_class_init>,
}};

// Device-tree nodes.

struct PlatformBusFDTData {
    DeviceTree* fdt;
    int irq_start;
    std::string pbus_node_name;
    PlatformBusDevice* pbus;
};

struct BindingEntry {
    const char* type_name;
    const char* compat;
    int (*add_fn)(SysBusDevice* sbdev, PlatformBusFDTData* data);
    bool (*match_fn)(SysBusDevice* sbdev, const BindingEntry* entry);
};

/// The TPM's register window is of a fixed size.
constexpr uint32_t TPM_TIS_MMIO_SIZE = 0x5000;

int add_tpm_tis_fdt_node(SysBusDevice* sbdev, PlatformBusFDTData* data) {
    const hwaddr offset = platform_bus_get_mmio_addr(data->pbus, sbdev, 0);
    const std::string node = string_printf("%s/tpm_tis@%" PRIx64, data->pbus_node_name.c_str(), offset);
    const uint32_t reg[] = {uint32_t(offset), TPM_TIS_MMIO_SIZE};
    zova_fdt_add_subnode(data->fdt, node.c_str());
    zova_fdt_setprop_string(data->fdt, node.c_str(), "compatible", "tcg,tpm-tis-mmio");
    const std::array<SizedCell, 2> cells{{{1, reg[0]}, {1, reg[1]}}};
    zova_fdt_setprop_sized_cells(data->fdt, node.c_str(), "reg", cells);
    return 0;
}

int no_fdt_node(SysBusDevice*, PlatformBusFDTData*) { return 0; }

// TODO(vfio): the node builders of devices passed through from the host.
constexpr BindingEntry bindings[] = {
    {"tpm-tis-device", nullptr, add_tpm_tis_fdt_node, nullptr},
    {"ramfb", nullptr, no_fdt_node, nullptr},
};

void add_fdt_node(SysBusDevice* sbdev, PlatformBusFDTData* data) {
    for (const BindingEntry& entry : bindings) {
        if (object_get_typename(sbdev) == std::string_view(entry.type_name) &&
            (!entry.match_fn || entry.match_fn(sbdev, &entry))) {
            [[maybe_unused]] const int ret = entry.add_fn(sbdev, data);
            assert(!ret);
            return;
        }
    }
    error_report_fatal("Device %s can not be dynamically instantiated", zdev_fw_name(sbdev));
}

}  // namespace

void platform_bus_link_device(PlatformBusDevice* pbus, SysBusDevice* sbdev) {
    for (int n = 0; sysbus_has_irq(sbdev, n); n++) {
        if (!sysbus_is_irq_connected(sbdev, n)) {
            platform_bus_map_irq(pbus, sbdev, n);
        }
    }
    for (int n = 0; sysbus_has_mmio(sbdev, n); n++) {
        if (!memory_region_is_mapped(sysbus_mmio_get_region(sbdev, n))) {
            platform_bus_map_mmio(pbus, sbdev, n);
        }
    }
}

int platform_bus_get_irqn(PlatformBusDevice* pbus, SysBusDevice* sbdev, int n) {
    return platform_bus_line_of(pbus, sysbus_get_connected_irq(sbdev, n));
}

hwaddr platform_bus_get_mmio_addr(PlatformBusDevice* pbus, SysBusDevice* sbdev, int n) {
    MemoryRegion* sbdev_mr = sysbus_mmio_get_region(sbdev, n);
    if (!memory_region_is_mapped(sbdev_mr)) {
        return ~hwaddr{0};
    }
    Object* container = object_property_get_link(sbdev_mr, "container", &error_abort);
    if (container != static_cast<Object*>(&pbus->mmio)) {
        return ~hwaddr{0};
    }
    return object_property_get_uint(sbdev_mr, "addr", &error_abort);
}

void platform_bus_add_all_fdt_nodes(DeviceTree* fdt, const char* intc, hwaddr addr, hwaddr bus_size, int irq_start) {
    assert(fdt);
    const std::string node = string_printf("/platform-bus@%" PRIx64, addr);
    zova_fdt_add_subnode(fdt, node.c_str());
    const char* const compatible[] = {"zova,platform", "simple-bus"};
    zova_fdt_setprop_strings(fdt, node.c_str(), "compatible", compatible);
    zova_fdt_setprop_cell(fdt, node.c_str(), "#size-cells", 1);
    zova_fdt_setprop_cell(fdt, node.c_str(), "#address-cells", 1);
    const std::array<SizedCell, 4> ranges{{{1, 0}, {1, addr >> 32}, {1, uint32_t(addr)}, {1, uint32_t(bus_size)}}};
    zova_fdt_setprop_sized_cells(fdt, node.c_str(), "ranges", ranges);
    zova_fdt_setprop_node_phandle(fdt, node.c_str(), "interrupt-parent", intc);

    Device* dev = zdev_find_recursive(sysbus_get_default(), TYPE_PLATFORM_BUS_DEVICE);
    auto* pbus = object_dynamic_cast<PlatformBusDevice>(dev, TYPE_PLATFORM_BUS_DEVICE);
    assert(pbus);
    PlatformBusFDTData data{fdt, irq_start, node, pbus};
    foreach_dynamic_sysbus_device([&data](SysBusDevice* sbdev) { add_fdt_node(sbdev, &data); });
}

}  // namespace zova
