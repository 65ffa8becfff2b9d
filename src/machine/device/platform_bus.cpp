// The platform bus device, which hands out window space and interrupt lines to dynamic system-bus devices, and
// the device-tree nodes that describe them to the guest.

#include "machine/device/platform_bus.h"

#include <libfdt.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cinttypes>
#include <cstring>
#include <span>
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

using AssignedDeviceInfo = bool (*)(SysBusDevice* sbdev, PlatformBusAssignedDevice* info);
// Stays null until a device-assignment layer sets it; assigned_device then treats every device as
// unknown.
constinit AssignedDeviceInfo platform_bus_assigned_device_info = nullptr;
namespace {

/// The bus line that `irq` is, or -1.
int platform_bus_line_of(const PlatformBusDevice* pbus, const IRQ* irq) {
    const auto found = std::find(pbus->irqs.begin(), pbus->irqs.end(), irq);
    // Bus lines that are not wired yet are null in irqs, so without the test of irq an unconnected
    // output would match the first of them.
    return irq && found != pbus->irqs.end() ? int(found - pbus->irqs.begin()) : -1;
}

// Marks the bus lines that the device's outputs already use, so that platform_bus_map_irq does not
// hand them out again. Outputs wired to something other than this bus give -1 and are passed over.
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
    // This must end the program, as the lines below write through the iterator and index with it.
    if (free_line == pbus->used_irqs.end()) {
        error_report_fatal("Platform Bus: Can not fit IRQ line");
    }
    *free_line = true;
    sysbus_connect_irq(sbdev, n, pbus->irqs[free_line - pbus->used_irqs.begin()]);
}

/// Whether nothing in the window overlaps the range.
bool platform_bus_range_is_free(PlatformBusDevice* pbus, hwaddr offset, uint64_t size) {
    const MemoryRegionSection section = memory_region_find_section(&pbus->mmio, offset, size);
    // A null region means that the lookup met nothing. Otherwise the result holds a reference on
    // the region's owner, which has to be dropped before returning.
    if (section.mr) {
        memory_region_unref_owner(section.mr);
        return false;
    }
    return true;
}

// Tries each multiple of the alignment from the bottom of the window and attaches the region at
// the first place that is free. Attaching it is also what reserves the place, since the next
// search looks at the window itself and there is no separate record.
void platform_bus_map_mmio(PlatformBusDevice* pbus, SysBusDevice* sbdev, int n) {
    MemoryRegion* sbdev_mr = sysbus_mmio_get_region(sbdev, n);
    // The alignment is the size rounded up to a power of two. For 0x5000, size - 1 is 0x4fff with
    // 49 leading zeros, so the shift is 15 and the alignment 0x8000; in a window of 0x10000 the
    // offsets tried are 0 and 0x8000. Sizes 0 and 1 are handled apart because counting the leading
    // zeros of 0 is undefined. In the loop, offset is below mmio_size whenever the subtraction is
    // made, so it cannot wrap.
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

// Both properties must be set by now, as they fix the size of the window and the number of lines
// for good.
void platform_bus_realize(PlatformBusDevice* pbus, Error**) {
    memory_region_init_container(&pbus->mmio, pbus, "platform bus", pbus->mmio_size);
    sysbus_init_mmio(pbus, &pbus->mmio);

    pbus->used_irqs.assign(pbus->num_irqs, false);
    pbus->irqs.assign(pbus->num_irqs, nullptr);
    for (IRQ*& irq : pbus->irqs) {
        // The address of the vector's element is handed over, so irqs must not be resized after
        // this loop.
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
    // The tree being built for the guest, not the host's.
    DeviceTree* fdt;
    // Added to a bus line's index to get the number written in "interrupts".
    int irq_start;
    // Full path of the bus node, under which the device nodes are made.
    std::string pbus_node_name;
    PlatformBusDevice* pbus;
};

// One way to describe a device type. add_fdt_node takes the first row whose type name is equal and
// whose match_fn, if there is one, agrees.
struct BindingEntry {
    const char* type_name;
    // Read by vfio_platform_match alone; null in rows that go by the type name.
    const char* compat;
    // Writes the node and returns 0, which the caller asserts; the builders here end the program
    // themselves when they cannot go on.
    int (*add_fn)(SysBusDevice* sbdev, PlatformBusFDTData* data);
    bool (*match_fn)(SysBusDevice* sbdev, const BindingEntry* entry);
};

/// The TPM's register window is of a fixed size.
constexpr uint32_t TPM_TIS_MMIO_SIZE = 0x5000;

// The address in "reg" is the offset in the window and not a guest physical address; the "ranges"
// of the bus node does the translation. Address and size take one cell each, as the bus node
// declares.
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

// For devices that are allowed on the bus but get no node: without a row, add_fdt_node would end
// the program.
int no_fdt_node(SysBusDevice*, PlatformBusFDTData*) { return 0; }

// ---- Devices assigned from the host ----

PlatformBusAssignedDevice assigned_device(SysBusDevice* sbdev) {
    PlatformBusAssignedDevice info;
    // The attribute is for builds with NDEBUG, where the assertion that reads the variable
    // vanishes while the call that fills info must still be made.
    [[maybe_unused]] const bool known =
        platform_bus_assigned_device_info && platform_bus_assigned_device_info(sbdev, &info);
    // Callers read compat[0] without a check of their own, so the list must have an entry.
    assert(known && !info.compat.empty());
    return info;
}

/// "reg": the offset in the window and the size of each region.
std::vector<SizedCell> assigned_device_reg(PlatformBusFDTData* data, SysBusDevice* sbdev) {
    std::vector<SizedCell> reg;
    for (int i = 0; i < sbdev->num_mmio; i++) {
        // Each region adds a pair. Regions of 0x1000 and 0x100 bytes at offsets 0 and 0x1000 give
        // the cells 0, 0x1000, 0x1000, 0x100.
        reg.push_back({1, platform_bus_get_mmio_addr(data->pbus, sbdev, i)});
        reg.push_back({1, memory_region_size(sysbus_mmio_get_region(sbdev, i))});
    }
    return reg;
}

/// "interrupts": a shared peripheral interrupt for each output, with the flags `flags_of` gives it.
template <class Flags>
std::vector<SizedCell> assigned_device_irqs(PlatformBusFDTData* data, SysBusDevice* sbdev, size_t count,
                                            Flags flags_of) {
    std::vector<SizedCell> irqs;
    for (size_t i = 0; i < count; i++) {
        irqs.push_back({1, 0});
        irqs.push_back({1, uint64_t(data->irq_start + platform_bus_get_irqn(data->pbus, sbdev, int(i)))});
        irqs.push_back({1, flags_of(i)});
    }
    return irqs;
}

constexpr uint32_t IRQ_TYPE_EDGE_RISING = 1, IRQ_TYPE_LEVEL_HIGH = 4;

// Describes the device from what the assignment layer knows, without reading the host's tree. The
// node keeps the host device's name but takes the window offset of region 0 as its unit address.
int add_calxeda_midway_xgmac_fdt_node(SysBusDevice* sbdev, PlatformBusFDTData* data) {
    const PlatformBusAssignedDevice info = assigned_device(sbdev);
    const std::string node = string_printf("%s/%s@%" PRIx64, data->pbus_node_name.c_str(), info.name.c_str(),
                                           platform_bus_get_mmio_addr(data->pbus, sbdev, 0));
    zova_fdt_add_subnode(data->fdt, node.c_str());
    zova_fdt_setprop_string(data->fdt, node.c_str(), "compatible", info.compat[0].c_str());
    // An empty property is a flag: its presence is the whole message.
    zova_fdt_setprop(data->fdt, node.c_str(), "dma-coherent", nullptr, 0);
    zova_fdt_setprop_sized_cells(data->fdt, node.c_str(), "reg", assigned_device_reg(data, sbdev));
    // Only the length of irq_automasked matters here, as the count of interrupts; all of them are
    // given as level-high.
    zova_fdt_setprop_sized_cells(
        data->fdt, node.c_str(), "interrupts",
        assigned_device_irqs(data, sbdev, info.irq_automasked.size(), [](size_t) { return IRQ_TYPE_LEVEL_HIGH; }));
    return 0;
}

// A row of the lists below: which property to copy, and whether the host may lack it.
struct HostProperty {
    const char* name;
    bool optional;
};

/// Copies properties of a host node to a guest node: a missing one that is needed ends the program.
void copy_properties_from_host(std::span<const HostProperty> props, DeviceTree* host, const char* host_path,
                               DeviceTree* guest, const char* guest_path) {
    for (const HostProperty& prop : props) {
        int length = 0;
        LocalError err;
        // On failure length holds a negated libfdt error code, which is what tells an absent
        // property from other errors.
        const void* value = zova_fdt_getprop(host, host_path, prop.name, &length, err.out());
        if (!value) {
            if (!prop.optional) {
                error_report_and_free(err.release());
                exit(1);
            }
            // Absence is normal for an optional property and passes in silence. Other errors are
            // reported, but the property is still just left out.
            if (length != -FDT_ERR_NOTFOUND) {
                error_report_and_free(err.release());
            }
            continue;
        }
        // The bytes go over as they are, so cells keep their big-endian order and need no
        // conversion.
        zova_fdt_setprop(guest, guest_path, prop.name, value, length);
    }
}

constexpr HostProperty clock_copied_properties[] = {
    {"compatible", false},
    {"#clock-cells", false},
    {"clock-frequency", true},
    {"clock-output-names", true},
};

constexpr HostProperty xgbe_copied_properties[] = {
    {"compatible", false},
    {"dma-coherent", true},
    {"amd,per-channel-interrupt", true},
    {"phy-mode", false},
    {"mac-address", true},
    {"amd,speed-set", false},
    {"amd,serdes-blwc", true},
    {"amd,serdes-cdr-rate", true},
    {"amd,serdes-pq-skew", true},
    {"amd,serdes-tx-amp", true},
    {"amd,serdes-dfe-tap-config", true},
    {"amd,serdes-dfe-tap-enable", true},
    {"clock-names", false},
};

/// Copies the host's fixed clock of `host_phandle` into the guest tree, under `guest_phandle`.
void copy_host_clock(DeviceTree* host, DeviceTree* guest, uint32_t host_phandle, uint32_t guest_phandle) {
    const int offset = fdt_node_offset_by_phandle(host->data(), host_phandle);
    // Negative values are libfdt errors, and 0 is the root node, which cannot be a clock.
    if (offset <= 0) {
        error_report_msg("not able to locate clock handle %d in host device tree", int(host_phandle));
        exit(1);
    }
    std::string path(64, '\0');
    int ret;
    // The length of the path is not known beforehand, so the buffer grows by 16 bytes until the
    // call stops asking for space: 64, 80, 96 and so on.
    while ((ret = fdt_get_path(host->data(), offset, path.data(), int(path.size()))) == -FDT_ERR_NOSPACE) {
        path.resize(path.size() + 16);
    }
    if (ret < 0) {
        error_report_msg("not able to retrieve node path for clock handle %d", int(host_phandle));
        exit(1);
    }
    // Cuts the padding of zero bytes, which would otherwise end up inside guest_path.
    path.resize(std::strlen(path.c_str()));
    int length = 0;
    const auto* compat =
        static_cast<const char*>(zova_fdt_getprop(host, path.c_str(), "compatible", &length, &error_fatal));
    // The length includes the closing zero byte, so it must be exactly 12. This refuses a list
    // with further strings, and as it is tested first, memcmp never reads beyond the property.
    if (length != int(sizeof("fixed-clock")) || std::memcmp(compat, "fixed-clock", sizeof("fixed-clock")) != 0) {
        error_report_msg("clock handle %d is not a fixed clock", int(host_phandle));
        exit(1);
    }
    // Only the last component is kept, so "/soc/clk250@0" in the host becomes "/clk250@0",
    // directly under the guest's root.
    const std::string guest_path = "/" + path.substr(path.find_last_of('/') + 1);
    zova_fdt_add_subnode(guest, guest_path.c_str());
    copy_properties_from_host(clock_copied_properties, host, path.c_str(), guest, guest_path.c_str());
    // The host's handle has no meaning in the guest tree, so the clock gets the number that the
    // device's "clocks" property will use.
    zova_fdt_setprop_cell(guest, guest_path.c_str(), "phandle", guest_phandle);
}

// Finds the device's node in the host's own device tree and builds the guest's from it: clocks
// first, then the device node with copied properties, then "clocks", "reg" and "interrupts"
// written anew with guest values. A host node that is missing, ambiguous or of another shape ends
// the program, and the checks on it all come before the first write to the guest tree.
int add_amd_xgbe_fdt_node(SysBusDevice* sbdev, PlatformBusFDTData* data) {
    const char* builder = "add_amd_xgbe_fdt_node";
    const PlatformBusAssignedDevice info = assigned_device(sbdev);
    DeviceTree host = load_device_tree_from_sysfs();
    // A platform device is named after its node: unit address, a dot, node name.
    const size_t dot = info.name.find('.');
    // Both halves must be non-empty. "e0700000.xgmac" splits at the first dot and becomes the node
    // name "xgmac@e0700000".
    if (dot == std::string::npos || dot == 0 || dot + 1 == info.name.size()) {
        error_report_msg("%s incorrect sysfs device name %s", builder, info.name.c_str());
        exit(1);
    }
    const std::string node_name = info.name.substr(dot + 1) + "@" + info.name.substr(0, dot);
    const char* compat = info.compat[0].c_str();
    const std::vector<std::string> paths = *zova_fdt_node_path(&host, node_name.c_str(), compat, &error_fatal);
    if (paths.empty()) {
        error_report_msg("%s unable to retrieve node path for %s/%s", builder, node_name.c_str(), compat);
        exit(1);
    }
    if (paths.size() > 1) {
        error_report_msg("%s more than one node matching %s/%s!", builder, node_name.c_str(), compat);
        exit(1);
    }
    const char* host_path = paths[0].c_str();
    // The builder handles only a host node that describes MAC and PHY together, which shows as
    // five regions.
    if (sbdev->num_mmio != 5) {
        error_report_msg("%s Does the host dt node combine XGBE/PHY?", builder);
        exit(1);
    }
    int length = 0;
    const auto* clocks =
        static_cast<const uint8_t*>(zova_fdt_getprop(&host, host_path, "clocks", &length, &error_fatal));
    // Two handles of one 4-byte cell each; the loop below reads exactly these 8 bytes.
    if (length != 8) {
        error_report_msg("%s clocks property should contain 2 handles", builder);
        exit(1);
    }
    // Both guest handles are reserved up front, and the same array later fills the "clocks"
    // property, so the order of the host's clocks is kept.
    const uint32_t guest_clocks[2] = {zova_fdt_next_phandle(data->fdt), zova_fdt_next_phandle(data->fdt)};
    for (int i = 0; i < 2; i++) {
        // Cells are big-endian and are put together byte by byte, which works on any host: 00 00
        // 00 1c gives 0x1c.
        const uint32_t host_clock = uint32_t(clocks[4 * i]) << 24 | uint32_t(clocks[4 * i + 1]) << 16 |
                                    clocks[4 * i + 2] << 8 | clocks[4 * i + 3];
        copy_host_clock(&host, data->fdt, host_clock, guest_clocks[i]);
    }
    const std::string node = string_printf("%s/%s@%" PRIx64, data->pbus_node_name.c_str(), info.name.c_str(),
                                           platform_bus_get_mmio_addr(data->pbus, sbdev, 0));
    zova_fdt_add_subnode(data->fdt, node.c_str());
    copy_properties_from_host(xgbe_copied_properties, &host, host_path, data->fdt, node.c_str());
    const std::array<SizedCell, 2> clock_cells{{{1, guest_clocks[0]}, {1, guest_clocks[1]}}};
    zova_fdt_setprop_sized_cells(data->fdt, node.c_str(), "clocks", clock_cells);
    zova_fdt_setprop_sized_cells(data->fdt, node.c_str(), "reg", assigned_device_reg(data, sbdev));
    zova_fdt_setprop_sized_cells(data->fdt, node.c_str(), "interrupts",
                                 assigned_device_irqs(data, sbdev, info.irq_automasked.size(), [&](size_t i) {
                                     // An interrupt that the host masks until its end can be
                                     // level-triggered; the others are described as edges.
                                     return info.irq_automasked[i] ? IRQ_TYPE_LEVEL_HIGH : IRQ_TYPE_EDGE_RISING;
                                 }));
    return 0;
}

/// A generic assigned device takes the row of a compatible string it has.
bool vfio_platform_match(SysBusDevice* sbdev, const BindingEntry* entry) {
    const PlatformBusAssignedDevice info = assigned_device(sbdev);
    // Looks through the whole list, so the string need not be the device's first.
    return std::find(info.compat.begin(), info.compat.end(), entry->compat) != info.compat.end();
}

// Types that are not listed cannot be used on the bus. Only the generic "vfio-platform" needs a
// compatible string to choose its builder.
constexpr BindingEntry bindings[] = {
    {"vfio-calxeda-xgmac", nullptr, add_calxeda_midway_xgmac_fdt_node, nullptr},
    {"vfio-amd-xgbe", nullptr, add_amd_xgbe_fdt_node, nullptr},
    {"vfio-platform", "amd,xgbe-seattle-v1a", add_amd_xgbe_fdt_node, vfio_platform_match},
    {"tpm-tis-device", nullptr, add_tpm_tis_fdt_node, nullptr},
    {"ramfb", nullptr, no_fdt_node, nullptr},
};

void add_fdt_node(SysBusDevice* sbdev, PlatformBusFDTData* data) {
    for (const BindingEntry& entry : bindings) {
        // The name must be equal: a type derived from a listed one does not match and needs its
        // own row.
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

// Leaves alone what is already connected or mapped, so choices made earlier stand and a second
// call for the same device changes nothing. Running out of lines or space ends the program.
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
    // An unmapped region has no container to ask for, so this comes first.
    if (!memory_region_is_mapped(sbdev_mr)) {
        return ~hwaddr{0};
    }
    Object* container = object_property_get_link(sbdev_mr, "container", &error_abort);
    // A region mapped straight into system memory or another container has an "addr" too, but it
    // would not be an offset in this window.
    if (container != static_cast<Object*>(&pbus->mmio)) {
        return ~hwaddr{0};
    }
    return object_property_get_uint(sbdev_mr, "addr", &error_abort);
}

// The devices must have been through platform_bus_link_device, because their nodes are written
// from the lines and offsets they hold now.
void platform_bus_add_all_fdt_nodes(DeviceTree* fdt, const char* intc, hwaddr addr, hwaddr bus_size, int irq_start) {
    assert(fdt);
    const std::string node = string_printf("/platform-bus@%" PRIx64, addr);
    zova_fdt_add_subnode(fdt, node.c_str());
    const char* const compatible[] = {"zova,platform", "simple-bus"};
    zova_fdt_setprop_strings(fdt, node.c_str(), "compatible", compatible);
    zova_fdt_setprop_cell(fdt, node.c_str(), "#size-cells", 1);
    zova_fdt_setprop_cell(fdt, node.c_str(), "#address-cells", 1);
    // The cells are the child address 0, the parent address in two halves, and the size. An addr
    // of 0x140000000 gives 0, 1, 0x40000000. The root node must therefore use two address cells,
    // and the window's size must fit in 32 bits.
    const std::array<SizedCell, 4> ranges{{{1, 0}, {1, addr >> 32}, {1, uint32_t(addr)}, {1, uint32_t(bus_size)}}};
    zova_fdt_setprop_sized_cells(fdt, node.c_str(), "ranges", ranges);
    // Set once on the bus node; the device nodes below it inherit the controller.
    zova_fdt_setprop_node_phandle(fdt, node.c_str(), "interrupt-parent", intc);

    Device* dev = zdev_find_recursive(sysbus_get_default(), TYPE_PLATFORM_BUS_DEVICE);
    auto* pbus = object_dynamic_cast<PlatformBusDevice>(dev, TYPE_PLATFORM_BUS_DEVICE);
    assert(pbus);
    PlatformBusFDTData data{fdt, irq_start, node, pbus};
    foreach_dynamic_sysbus_device([&data](SysBusDevice* sbdev) { add_fdt_node(sbdev, &data); });
}

}  // namespace zova
