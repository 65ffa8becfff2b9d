// Walking the PCI topology: buses by number, functions by address or id, and the "query-pci" listing.

#include <cerrno>

#include "base/util/error.h"

#include "hw/pci/pci.h"
#include "hw/pci/pci_host.h"
#include "machine/device/properties.h"
#include "schema/pci.h"

namespace zova {
namespace {

// Finds buses and functions in the PCI tree, reports them for "query-pci", and creates new
// functions. Lookups by number descend from a given bus by comparing the secondary and subordinate
// numbers that the guest programmed into the bridges, while the plain walks follow the child lists
// and device slots. The listing alternates between zmp_query_pci_devices for a bus and
// zmp_query_pci_device for a function, which goes back to the former for the bus behind a bridge.
// Creation is split into pci_new and pci_realize_and_unref so that properties can be set in
// between.
bool pci_is_bridge_dev(PCIDevice* dev) { return PCI_DEVICE_GET_CLASS(dev)->is_bridge; }

// Whether a bridge forwards to bus `bus_num`; not while its secondary bus is held in reset.
bool pci_secondary_bus_in_range(PCIDevice* dev, int bus_num) {
    return !(pci_get_word(&dev->config[PCI_BRIDGE_CONTROL]) & PCI_BRIDGE_CTL_BUS_RESET) &&
           dev->config[PCI_SECONDARY_BUS] <= bus_num && bus_num <= dev->config[PCI_SUBORDINATE_BUS];
}

// A root bus has no bridge above it whose registers could give its range, so the bridges sitting
// on it are asked instead.
bool pci_root_bus_in_range(PCIBus* bus, int bus_num) {
    for (PCIDevice* dev : bus->devices) {
        if (dev && pci_is_bridge_dev(dev) && pci_secondary_bus_in_range(dev, bus_num)) {
            return true;
        }
    }
    return false;
}

// The registers hold address bits 12 to 15 in their upper nibble, so windows come in 4 KiB steps
// and the limit is filled with ones. Base 0x20 and limit 0x30 give 0x2000 to 0x3fff. A low nibble
// of 1 marks 32-bit decoding, which adds the upper halves.
PciMemoryRange bridge_io_range(PCIDevice* dev) {
    uint64_t base = uint64_t(dev->config[PCI_IO_BASE] & 0xf0) << 8;
    uint64_t limit = (uint64_t(dev->config[PCI_IO_LIMIT] & 0xf0) << 8) | 0xfff;
    if ((dev->config[PCI_IO_BASE] & 0x0f) == 0x01) {
        base |= uint64_t(pci_get_word(&dev->config[PCI_IO_BASE_UPPER16])) << 16;
        limit |= uint64_t(pci_get_word(&dev->config[PCI_IO_LIMIT_UPPER16])) << 16;
    }
    return {int64_t(base), int64_t(limit)};
}

// Works in 1 MiB steps: base 0xe000 and limit 0xe010 give 0xe0000000 to 0xe01fffff. A base above
// the limit, which is how a bridge closes its window, is reported as it stands.
PciMemoryRange bridge_mem_range(PCIDevice* dev) {
    const uint64_t base = uint64_t(pci_get_word(&dev->config[PCI_MEMORY_BASE]) & 0xfff0) << 16;
    const uint64_t limit = (uint64_t(pci_get_word(&dev->config[PCI_MEMORY_LIMIT]) & 0xfff0) << 16) | 0xfffff;
    return {int64_t(base), int64_t(limit)};
}

// Decodes like the plain memory window, but the type bit in the base register adds the upper 32
// bits to both ends.
PciMemoryRange bridge_pref_range(PCIDevice* dev) {
    uint64_t base = uint64_t(pci_get_word(&dev->config[PCI_PREF_MEMORY_BASE]) & 0xfff0) << 16;
    uint64_t limit = (uint64_t(pci_get_word(&dev->config[PCI_PREF_MEMORY_LIMIT]) & 0xfff0) << 16) | 0xfffff;
    if (dev->config[PCI_PREF_MEMORY_BASE] & PCI_PREF_RANGE_TYPE_64) {
        base |= uint64_t(pci_get_long(&dev->config[PCI_PREF_BASE_UPPER32])) << 32;
        limit |= uint64_t(pci_get_long(&dev->config[PCI_PREF_LIMIT_UPPER32])) << 32;
    }
    return {int64_t(base), int64_t(limit)};
}

// Declared ahead because the two query functions call each other, one level of the bus tree at a
// time.
std::vector<PciDeviceInfo> zmp_query_pci_devices(PCIBus* bus, int bus_num);

PciDeviceInfo zmp_query_pci_device(PCIDevice* dev, PCIBus* bus, int bus_num) {
    PciDeviceInfo info;
    info.bus = bus_num;
    info.slot = PCI_SLOT(dev->devfn);
    info.function = PCI_FUNC(dev->devfn);
    const uint16_t class_id = pci_get_word(&dev->config[PCI_CLASS_DEVICE]);
    info.class_info.class_ = class_id;
    if (const char* desc = get_class_desc(class_id)) {
        info.class_info.desc = desc;
    }
    info.id.vendor = pci_get_word(&dev->config[PCI_VENDOR_ID]);
    info.id.device = pci_get_word(&dev->config[PCI_DEVICE_ID]);
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        const PCIIORegion& r = dev->io_regions[i];
        // A size of 0 means that no BAR is registered at this index, so bar numbers in the result
        // may have gaps.
        if (!r.size) {
            continue;
        }
        PciMemoryRegion region;
        region.bar = i;
        region.address = int64_t(r.addr);
        region.size = int64_t(r.size);
        if (r.type & PCI_BASE_ADDRESS_SPACE_IO) {
            region.type = "io";
        } else {
            region.type = "memory";
            region.prefetch = (r.type & PCI_BASE_ADDRESS_MEM_PREFETCH) != 0;
            region.mem_type_64 = (r.type & PCI_BASE_ADDRESS_MEM_TYPE_64) != 0;
        }
        info.regions.push_back(std::move(region));
    }
    info.zdev_id = dev->id;
    info.irq_pin = dev->config[PCI_INTERRUPT_PIN];
    // The line register has a meaning only for a function with an interrupt pin.
    if (info.irq_pin) {
        info.irq = dev->config[PCI_INTERRUPT_LINE];
    }
    // The multifunction flag shares this byte with the layout code and would make every case miss
    // if it were left in.
    switch (dev->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION) {
    case PCI_HEADER_TYPE_BRIDGE: {
        PciBridgeInfo bridge;
        bridge.bus.number = dev->config[PCI_PRIMARY_BUS];
        bridge.bus.secondary = dev->config[PCI_SECONDARY_BUS];
        bridge.bus.subordinate = dev->config[PCI_SUBORDINATE_BUS];
        bridge.bus.io_range = bridge_io_range(dev);
        bridge.bus.memory_range = bridge_mem_range(dev);
        bridge.bus.prefetchable_range = bridge_pref_range(dev);
        // Only the bridge's own secondary bus: a guest-set number that names this bus again must not recurse.
        const int secondary = dev->config[PCI_SECONDARY_BUS];
        for (PCIBus* child : bus->child) {
            // A secondary number of 0 means that the guest has not numbered the bridge yet, so it
            // is listed without devices.
            if (child->parent_dev == dev && secondary != 0) {
                bridge.devices = zmp_query_pci_devices(child, secondary);
                break;
            }
        }
        info.pci_bridge = std::move(bridge);
        break;
    }
    case PCI_HEADER_TYPE_NORMAL:
        info.id.subsystem = pci_get_word(&dev->config[PCI_SUBSYSTEM_ID]);
        info.id.subsystem_vendor = pci_get_word(&dev->config[PCI_SUBSYSTEM_VENDOR_ID]);
        break;
    case PCI_HEADER_TYPE_CARDBUS:
        info.id.subsystem = pci_get_word(&dev->config[PCI_CB_SUBSYSTEM_ID]);
        info.id.subsystem_vendor = pci_get_word(&dev->config[PCI_CB_SUBSYSTEM_VENDOR_ID]);
        break;
    default: break;
    }
    return info;
}

std::vector<PciDeviceInfo> zmp_query_pci_devices(PCIBus* bus, int bus_num) {
    std::vector<PciDeviceInfo> list;
    for (PCIDevice* dev : bus->devices) {
        if (dev) {
            list.push_back(zmp_query_pci_device(dev, bus, bus_num));
        }
    }
    return list;
}

}  // namespace

// Returns null when no bus answers to the number. At each level an exact match wins; otherwise the
// search descends into the first child whose range covers the number and does not come back to try
// its siblings.
PCIBus* pci_find_bus_nr(PCIBus* bus, int bus_num) {
    if (!bus) {
        return nullptr;
    }
    if (pci_bus_num(bus) == bus_num) {
        return bus;
    }
    // A root bus skips this test because it has no parent_dev to take a range from.
    if (!pci_bus_is_root(bus) && !pci_secondary_bus_in_range(bus->parent_dev, bus_num)) {
        return nullptr;
    }
    // The depth is bounded by the bus tree, which the guest cannot change.
    while (bus) {
        PCIBus* next = nullptr;
        for (PCIBus* sec : bus->child) {
            if (pci_bus_num(sec) == bus_num) {
                return sec;
            }
            // A root bus can itself be a child of another bus, and then its range comes from the
            // bridges on it.
            if (pci_bus_is_root(sec) ? pci_root_bus_in_range(sec, bus_num)
                                     : pci_secondary_bus_in_range(sec->parent_dev, bus_num)) {
                next = sec;
                break;
            }
        }
        bus = next;
    }
    return nullptr;
}

// Null stands both for an unknown bus and for an empty slot.
PCIDevice* pci_find_device(PCIBus* bus, int bus_num, uint8_t devfn) {
    bus = pci_find_bus_nr(bus, bus_num);
    return bus ? bus->devices[devfn] : nullptr;
}

void pci_for_each_device_under_bus(PCIBus* bus, void (*fn)(PCIBus*, PCIDevice*, void*), void* opaque) {
    for (int devfn = 0; devfn < PCI_DEVFN_MAX; devfn++) {
        if (PCIDevice* d = bus->devices[devfn]) {
            fn(bus, d, opaque);
        }
    }
}

// Starting at the highest devfn visits function 0 of a slot after the slot's other functions.
void pci_for_each_device_under_bus_reverse(PCIBus* bus, void (*fn)(PCIBus*, PCIDevice*, void*), void* opaque) {
    for (int devfn = PCI_DEVFN_MAX - 1; devfn >= 0; devfn--) {
        if (PCIDevice* d = bus->devices[devfn]) {
            fn(bus, d, opaque);
        }
    }
}

// Does nothing when the bus number is not found. Only functions directly on that bus are visited,
// not those behind its bridges.
void pci_for_each_device(PCIBus* bus, int bus_num, void (*fn)(PCIBus*, PCIDevice*, void*), void* opaque) {
    if ((bus = pci_find_bus_nr(bus, bus_num))) {
        pci_for_each_device_under_bus(bus, fn, opaque);
    }
}

void pci_for_each_device_reverse(PCIBus* bus, int bus_num, void (*fn)(PCIBus*, PCIDevice*, void*), void* opaque) {
    if ((bus = pci_find_bus_nr(bus, bus_num))) {
        pci_for_each_device_under_bus_reverse(bus, fn, opaque);
    }
}

// What begin returns for a bus becomes the parent state of its children and is handed to end once
// they are done. Without begin, the parent's state passes through unchanged.
void pci_for_each_bus_depth_first(PCIBus* bus, void* (*begin)(PCIBus*, void*), void (*end)(PCIBus*, void*),
                                  void* parent_state) {
    void* state = begin ? begin(bus, parent_state) : parent_state;
    for (PCIBus* sec : bus->child) {
        pci_for_each_bus_depth_first(sec, begin, end, state);
    }
    if (end) {
        end(bus, state);
    }
}

// Starts from the bus's own number and widens it by the bridges directly on it. A bridge the guest
// has not programmed yet reads 0 and pulls the minimum down to 0.
void pci_bus_range(PCIBus* bus, int* min_bus, int* max_bus) {
    *min_bus = *max_bus = pci_bus_num(bus);
    for (PCIDevice* dev : bus->devices) {
        if (dev && pci_is_bridge_dev(dev)) {
            *min_bus = std::min(*min_bus, int(dev->config[PCI_SECONDARY_BUS]));
            *max_bus = std::max(*max_bus, int(dev->config[PCI_SUBORDINATE_BUS]));
        }
    }
}

// The errors differ: -ENODEV when no host has the id, -EINVAL when the id was found but names
// something other than a PCI device. The search goes on after such a mismatch, and pdev is written
// only on success.
int pci_zdev_find_device(std::string_view id, PCIDevice** pdev) {
    int rc = -ENODEV;
    for (PCIHostBridge* host : pci_host_bridges()) {
        Device* dev = zdev_find_recursive(host->bus, id);
        if (!dev) {
            continue;
        }
        if (PCIDevice* pci = object_dynamic_cast<PCIDevice>(dev, TYPE_PCI_DEVICE)) {
            *pdev = pci;
            return 0;
        }
        rc = -EINVAL;
    }
    return rc;
}

std::vector<PciInfo> zmp_query_pci(Error**) {
    std::vector<PciInfo> list;
    // One entry per host bridge, in the order of the host list, hence the newest host first.
    for (PCIHostBridge* host : pci_host_bridges()) {
        const int bus_num = pci_bus_num(host->bus);
        PCIBus* bus = pci_find_bus_nr(host->bus, bus_num);
        if (!bus) {
            continue;
        }
        list.push_back({bus_num, zmp_query_pci_devices(bus, bus_num)});
    }
    return list;
}

// The device is returned unrealized, so the caller can still set properties before passing it to
// pci_realize_and_unref.
PCIDevice* pci_new_multifunction(int devfn, bool multifunction, std::string_view type_name) {
    auto* dev = zdev_new<PCIDevice>(type_name);
    zdev_prop_set_int32(dev, "addr", devfn);
    zdev_prop_set_bit(dev, "multifunction", multifunction);
    return dev;
}

PCIDevice* pci_new(int devfn, std::string_view type_name) { return pci_new_multifunction(devfn, false, type_name); }

bool pci_realize_and_unref(PCIDevice* dev, PCIBus* bus, Error** errp) { return zdev_realize_and_unref(dev, bus, errp); }

// Creates and realizes in one step, for devices that need no further properties. The creation
// reference is given up on realize, so the caller gets a borrowed pointer.
PCIDevice* pci_create_simple_multifunction(PCIBus* bus, int devfn, bool multifunction, std::string_view type_name) {
    PCIDevice* dev = pci_new_multifunction(devfn, multifunction, type_name);
    pci_realize_and_unref(dev, bus, &error_fatal);
    return dev;
}

PCIDevice* pci_create_simple(PCIBus* bus, int devfn, std::string_view type_name) {
    return pci_create_simple_multifunction(bus, devfn, false, type_name);
}

}  // namespace zova
