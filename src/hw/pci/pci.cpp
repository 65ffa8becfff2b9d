// The PCI core: the "pci-device" base of every function, the "PCI", "PCIE" and "CXL" buses, registration of a
// function on its bus, configuration space and capabilities, reset and power, DMA and saved state. A function's
// BARs are in pci_bar.cpp, its INTx pins in pci_intx.cpp.

#include "hw/pci/pci.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/hmp/monitor.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "base/util/range.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_host.h"
#include "hw/pci/pci_internal.h"
#include "hw/pci/pcie.h"
#include "hw/pci/pcie_sriov.h"
#include "hw/pci/shpc.h"
#include "machine/board/machine.h"
#include "machine/device/hotplug.h"
#include "machine/device/irq.h"
#include "machine/device/phase.h"
#include "machine/device/properties_system.h"

namespace zova {
namespace {

// Gives a device its place on a bus and models the registers through which a guest finds and
// drives it. Realizing picks a slot, allocates the configuration bytes with their parallel mask
// arrays, runs the device class's own realize, adds the option ROM and switches power on;
// unrealizing takes this apart again. A guest write is filtered through the masks and then pushed
// into what depends on it: BAR mappings, interrupt state, DMA enable and message interrupts.
// Loading saved state and reset change the same bytes and must refresh the same dependents. Bus
// numbers are read from bridge registers when needed, because the guest assigns them.
bool pci_bus_has_pcie_upstream_port(PCIBus* bus);

// Null when the bus has no parent or the parent is not a host bridge; callers have to handle both.
PCIHostBridge* pci_host_of_root(PCIBus* rootbus) {
    return rootbus->parent ? static_cast<PCIHostBridge*>(object_dynamic_cast(rootbus->parent, TYPE_PCI_HOST_BRIDGE))
                           : nullptr;
}

// 0xff stands for "no port type": not an Express function, no configuration allocated, or no
// Express capability. A real type is masked to four bits, so it can't collide with 0xff.
uint8_t pcie_port_type(PCIDevice* dev) {
    if (!pci_is_express(dev) || dev->config.empty()) {
        return 0xff;
    }
    const uint8_t exp = pci_find_capability(dev, PCI_CAP_ID_EXP);
    if (!exp) {
        return 0xff;
    }
    return (pci_get_word(&dev->config[exp + PCI_CAP_FLAGS]) >> PCI_EXP_FLAGS_TYPE_SHIFT) & 0xf;
}

}  // namespace

bool pci_is_bridge_class(const PCIDevice* dev) { return PCI_DEVICE_GET_CLASS(dev)->is_bridge; }

bool pcie_is_downstream_link(PCIDevice* dev) {
    const uint8_t type = pcie_port_type(dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

namespace {

// Looks at the bridge above the bus, not at the functions on it: true when that bridge is a root
// or downstream port. A bus without a parent device gives false.
bool pci_bus_has_pcie_upstream_port(PCIBus* bus) { return bus->parent_dev && pcie_is_downstream_link(bus->parent_dev); }

// ---- The bus types ----

int pcibus_num(PCIBus* bus) {
    if (pci_bus_is_root(bus)) {
        return 0;
    }
    // The number the guest last wrote to the bridge, so it changes when the guest renumbers buses
    // and should not be cached.
    return bus->parent_dev->config[PCI_SECONDARY_BUS];
}

uint16_t pcibus_numa_node(PCIBus*) { return 128; }

// A function realized before the machine was complete has no DMA window yet, because the IOMMU
// hook it depends on may be installed later. pci_init_bus_master returns early for a function that
// already has one.
void pcibus_machine_done(PCIBus* bus) {
    for (PCIDevice* dev : bus->devices) {
        if (dev) {
            pci_init_bus_master(dev);
        }
    }
}

int pci_bus_post_load(PCIBus* bus, int) {
    for (int32_t count : bus->irq_count) {
        // A count is the number of functions holding the line, so a negative one can't come from a
        // sound state and the load is refused.
        if (count < 0) {
            return -EINVAL;
        }
    }
    return 0;
}

constexpr VMStateField pci_bus_fields[] = {
    VMSTATE_EQUAL(PCIBus, nirq),
    VMSTATE_VARRAY_ALLOC(PCIBus, irq_count, nirq, PCI_DEVFN_MAX),
};
constexpr VMStateDescription vmstate_pcibus{.name = "PCIBUS",
                                            .version_id = 1,
                                            .minimum_version_id = 1,
                                            .post_load = hook<pci_bus_post_load>,
                                            .fields = pci_bus_fields};

void pci_bus_realize(PCIBus* bus, Error**) {
    bus->machine_done.bind<pcibus_machine_done>(bus);
    zova_add_machine_init_done_notifier(&bus->machine_done);
    vmstate_register(nullptr, VMSTATE_INSTANCE_ID_ANY, &vmstate_pcibus, bus);
}

void pcie_bus_realize(PCIBus* bus, Error** errp) {
    pci_bus_realize(bus, errp);
    // Extended space needs an unbroken path from the root: a PCIe bus gets the flag if it is a
    // root or if the bus its bridge sits on allows it. One conventional bus in between denies it
    // below.
    if (pci_bus_is_root(bus) ||
        (bus->parent_dev && pci_bus_allows_extended_config_space(pci_get_bus(bus->parent_dev)))) {
        bus->flags |= PCI_BUS_EXTENDED_CONFIG_SPACE;
    }
}

void pci_bus_unrealize(PCIBus* bus) {
    // A root bus that goes with its host takes the host off the list.
    if (pci_bus_is_root(bus)) {
        // The host is taken off the list only if this is the bus it names as its own.
        if (PCIHostBridge* host = pci_host_of_root(bus); host && host->bus == bus) {
            pci_host_bus_unregister(host);
        }
    }
    zova_remove_machine_init_done_notifier(&bus->machine_done);
    vmstate_deregister(nullptr, &vmstate_pcibus, bus);
}

void pcibus_reset(PCIBus* bus) {
    for (PCIDevice* dev : bus->devices) {
        if (dev) {
            pci_do_device_reset(dev);
        }
    }
    // Every pin is down now. A count that is not came from a saved state whose functions' pins did not add up to
    // it, which only the whole load could have told: the line goes low with the pins.
    for (int line = 0; line < bus->nirq; ++line) {
        if (bus->irq_count[size_t(line)] != 0) {
            bus->irq_count[size_t(line)] = 0;
            bus->set_irq(bus->irq_opaque, line, 0);
        }
    }
}

std::string pcibus_get_dev_path(PCIDevice* dev) {
    std::string path = pci_root_bus_path(dev);
    std::vector<PCIDevice*> chain;
    // The walk goes from the function up to the root, and the loop below prints it in reverse. A
    // function 03.1 behind a bridge 02.0 gives the root path followed by ":02.0:03.1". It uses
    // slots and not bus numbers, so the path stays the same when the guest renumbers.
    for (PCIDevice* t = dev; t; t = pci_get_bus(t)->parent_dev) {
        chain.push_back(t);
        if (pci_bus_is_root(pci_get_bus(t))) {
            break;
        }
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        path += string_printf(":%02x.%x", PCI_SLOT((*it)->devfn), PCI_FUNC((*it)->devfn));
    }
    return path;
}

// Rows: class word, description, firmware name, the bits of the class word that firmware names ignore.
struct PCIClassDesc {
    uint16_t class_id;
    const char* desc;
    const char* fw_name;
    uint16_t fw_ign_bits;
};

// Searched from the top, and for firmware names the first match wins, so a row that ignores bits
// covers later ones. Class 0x0301 matches the 0x0300 row, since the differing bit lies in the
// ignored 0x00ff, and gets the name "display".
constexpr PCIClassDesc pci_class_descriptions[] = {
    {0x0001, "VGA controller", "display", 0},
    {0x0100, "SCSI controller", "scsi", 0},
    {0x0101, "IDE controller", "ide", 0},
    {0x0102, "Floppy controller", "fdc", 0},
    {0x0103, "IPI controller", "ipi", 0},
    {0x0104, "RAID controller", "raid", 0},
    {0x0106, "SATA controller", nullptr, 0},
    {0x0107, "SAS controller", nullptr, 0},
    {0x0180, "Storage controller", nullptr, 0},
    {0x0200, "Ethernet controller", "ethernet", 0},
    {0x0201, "Token Ring controller", "token-ring", 0},
    {0x0202, "FDDI controller", "fddi", 0},
    {0x0203, "ATM controller", "atm", 0},
    {0x0280, "Network controller", nullptr, 0},
    {0x0300, "VGA controller", "display", 0x00ff},
    {0x0301, "XGA controller", nullptr, 0},
    {0x0302, "3D controller", nullptr, 0},
    {0x0380, "Display controller", nullptr, 0},
    {0x0400, "Video controller", "video", 0},
    {0x0401, "Audio controller", "sound", 0},
    {0x0402, "Phone", nullptr, 0},
    {0x0403, "Audio controller", "sound", 0},
    {0x0480, "Multimedia controller", nullptr, 0},
    {0x0500, "RAM controller", "memory", 0},
    {0x0501, "Flash controller", "flash", 0},
    {0x0580, "Memory controller", nullptr, 0},
    {0x0600, "Host bridge", "host", 0},
    {0x0601, "ISA bridge", "isa", 0},
    {0x0602, "EISA bridge", "eisa", 0},
    {0x0603, "MC bridge", "mca", 0},
    {0x0604, "PCI bridge", "pci-bridge", 0},
    {0x0605, "PCMCIA bridge", "pcmcia", 0},
    {0x0606, "NUBUS bridge", "nubus", 0},
    {0x0607, "CARDBUS bridge", "cardbus", 0},
    {0x0608, "RACEWAY bridge", nullptr, 0},
    {0x0680, "Bridge", nullptr, 0},
    {0x0700, "Serial port", "serial", 0},
    {0x0701, "Parallel port", "parallel", 0},
    {0x0800, "Interrupt controller", "interrupt-controller", 0},
    {0x0801, "DMA controller", "dma-controller", 0},
    {0x0802, "Timer", "timer", 0},
    {0x0803, "RTC", "rtc", 0},
    {0x0900, "Keyboard", "keyboard", 0},
    {0x0901, "Pen", "pen", 0},
    {0x0902, "Mouse", "mouse", 0},
    {0x0a00, "Dock station", "dock", 0x00ff},
    {0x0b00, "i386 cpu", "cpu", 0x00ff},
    {0x0c00, "Firewire controller", "firewire", 0},
    {0x0c01, "Access bus controller", "access-bus", 0},
    {0x0c02, "SSA controller", "ssa", 0},
    {0x0c03, "USB controller", "usb", 0},
    {0x0c04, "Fibre channel controller", "fibre-channel", 0},
    {0x0c05, "SMBus", nullptr, 0},
};

std::string pcibus_get_fw_dev_path(PCIDevice* dev) {
    const uint16_t class_id = pci_get_word(&dev->config[PCI_CLASS_DEVICE]);
    std::string name;
    for (const PCIClassDesc& row : pci_class_descriptions) {
        // Rows without a firmware name are skipped; such a class falls back to a name made from
        // vendor and device ID unless another row covers it.
        if (row.fw_name && ((class_id ^ row.class_id) & ~row.fw_ign_bits) == 0) {
            name = row.fw_name;
            break;
        }
    }
    if (name.empty()) {
        name = string_printf("pci%04x,%04x", pci_get_word(&dev->config[PCI_VENDOR_ID]),
                             pci_get_word(&dev->config[PCI_DEVICE_ID]));
    }
    const int func = PCI_FUNC(dev->devfn);
    // Function 0 is left out: slot 3 gives "ethernet@3" for function 0 and "ethernet@3,1" for
    // function 1. With precision 0, printf prints nothing for a zero value, which makes the last
    // field vanish.
    return string_printf("%s@%x%s%.*x", name.c_str(), PCI_SLOT(dev->devfn), func ? "," : "", func ? 1 : 0, func);
}

void pcibus_dev_print(PCIDevice* d, Monitor* mon, int indent) {
    const uint16_t class_id = pci_get_word(&d->config[PCI_CLASS_DEVICE]);
    const char* desc = get_class_desc(class_id);
    const std::string cls = desc ? std::string(desc) : string_printf("Class %04x", class_id).substr(0, 63);
    monitor_print_fmt(mon, "%*sclass %s, addr %02x:%02x.%x, pci id %04x:%04x (sub %04x:%04x)\n", indent, "",
                      cls.c_str(), pci_dev_bus_num(d), PCI_SLOT(d->devfn), PCI_FUNC(d->devfn),
                      pci_get_word(&d->config[PCI_VENDOR_ID]), pci_get_word(&d->config[PCI_DEVICE_ID]),
                      pci_get_word(&d->config[PCI_SUBSYSTEM_VENDOR_ID]), pci_get_word(&d->config[PCI_SUBSYSTEM_ID]));
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        const PCIIORegion& r = d->io_regions[i];
        if (!r.size) {
            continue;
        }
        monitor_print_fmt(mon, "%*sbar %d: %s at 0x%" PRIx64 " [0x%" PRIx64 "]\n", indent, "", i,
                          r.type & PCI_BASE_ADDRESS_SPACE_IO ? "i/o" : "mem", r.addr, r.addr + r.size - 1);
    }
}

void pci_bus_class_init(PCIBusClass* k) {
    k->print_dev = hook<pcibus_dev_print>;
    k->get_dev_path = hook<pcibus_get_dev_path>;
    k->get_fw_dev_path = hook<pcibus_get_fw_dev_path>;
    k->realize = hook<pci_bus_realize>;
    k->unrealize = hook<pci_bus_unrealize>;
    k->reset = hook<pcibus_reset>;
    k->bus_num = pcibus_num;
    k->numa_node = pcibus_numa_node;
}

// Replaces just the realize hook, which calls pci_bus_realize itself; the other hooks come from
// the parent bus class.
void pcie_bus_class_init(PCIBusClass* k) { k->realize = hook<pcie_bus_realize>; }

const TypeRegistration<PCIBus, PCIBusClass> pci_bus_type{{
    .name = TYPE_PCI_BUS,
    .parent = TYPE_BUS,
    .class_init = hook<pci_bus_class_init>,
}};
const TypeRegistration<> pcie_bus_type{{
    .name = TYPE_PCIE_BUS,
    .parent = TYPE_PCI_BUS,
    .class_init = hook<pcie_bus_class_init>,
}};
const TypeRegistration<> cxl_bus_type{{.name = TYPE_CXL_BUS, .parent = TYPE_PCIE_BUS}};
const InterfaceRegistration<> conventional_interface{INTERFACE_CONVENTIONAL_PCI_DEVICE};
const InterfaceRegistration<> pcie_interface{INTERFACE_PCIE_DEVICE};
const InterfaceRegistration<> cxl_interface{INTERFACE_CXL_DEVICE};

// ---- Registration of a function ----

void pci_init_cmask(PCIDevice* dev) {
    pci_set_word(&dev->cmask[PCI_VENDOR_ID], 0xffff);
    pci_set_word(&dev->cmask[PCI_DEVICE_ID], 0xffff);
    dev->cmask[PCI_STATUS] = PCI_STATUS_CAP_LIST;
    dev->cmask[PCI_REVISION_ID] = 0xff;
    dev->cmask[PCI_CLASS_PROG] = 0xff;
    pci_set_word(&dev->cmask[PCI_CLASS_DEVICE], 0xffff);
    dev->cmask[PCI_HEADER_TYPE] = 0xff;
    dev->cmask[PCI_CAPABILITY_LIST] = 0xff;
}

void pci_init_wmask(PCIDevice* dev) {
    const uint32_t config_size = pci_config_size(dev);
    dev->wmask[PCI_CACHE_LINE_SIZE] = 0xff;
    dev->wmask[PCI_INTERRUPT_LINE] = 0xff;
    pci_set_word(&dev->wmask[PCI_COMMAND], PCI_COMMAND_IO | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER | PCI_COMMAND_SERR |
                                               PCI_COMMAND_INTX_DISABLE);
    // Beyond the standard header the space starts out writable. pci_add_capability makes the bytes
    // of a capability read-only again, and its owner then opens single bits.
    std::fill(dev->wmask.begin() + PCI_CONFIG_HEADER_SIZE, dev->wmask.begin() + config_size, 0xff);
}

void pci_init_w1cmask(PCIDevice* dev) { pci_set_word(&dev->w1cmask[PCI_STATUS], PCI_STATUS_W1C); }

void pci_init_mask_bridge(PCIDevice* d) {
    std::fill(&d->wmask[PCI_PRIMARY_BUS], &d->wmask[PCI_SEC_LATENCY_TIMER] + 1, 0xff);
    // Only the high nibble of the I/O window registers holds address bits. The low nibble tells
    // the guest the decode width and stays read-only, as do the low four bits of the memory
    // windows below.
    d->wmask[PCI_IO_BASE] = 0xf0;
    d->wmask[PCI_IO_LIMIT] = 0xf0;
    pci_set_word(&d->wmask[PCI_MEMORY_BASE], 0xfff0);
    pci_set_word(&d->wmask[PCI_MEMORY_LIMIT], 0xfff0);
    pci_set_word(&d->wmask[PCI_PREF_MEMORY_BASE], 0xfff0);
    pci_set_word(&d->wmask[PCI_PREF_MEMORY_LIMIT], 0xfff0);
    std::fill(&d->wmask[PCI_PREF_BASE_UPPER32], &d->wmask[PCI_PREF_LIMIT_UPPER32] + 4, 0xff);
    // The type bits announce a 64-bit prefetchable window, matching the upper halves made writable
    // above. They must be set in base and limit alike.
    pci_word_test_and_set_mask(&d->config[PCI_PREF_MEMORY_BASE], PCI_PREF_RANGE_TYPE_64);
    pci_word_test_and_set_mask(&d->config[PCI_PREF_MEMORY_LIMIT], PCI_PREF_RANGE_TYPE_64);
    // Parity error response, SERR#, ISA, VGA, VGA 16-bit decode, master abort, secondary bus reset, fast
    // back-to-back, the two discard timeouts and the discard timer SERR#.
    pci_set_word(&d->wmask[PCI_BRIDGE_CONTROL], 0x0bff);
    // This bit is the gap in 0x0bff above. It has to be absent there, because
    // pci_default_write_config asserts that no bit is both writable and write-one-to-clear.
    pci_set_word(&d->w1cmask[PCI_BRIDGE_CONTROL], PCI_BRIDGE_CTL_DISCARD_STATUS);
    d->cmask[PCI_IO_BASE] |= 0x0f;
    d->cmask[PCI_IO_LIMIT] |= 0x0f;
    d->cmask[PCI_PREF_MEMORY_BASE] |= 0x0f;
    d->cmask[PCI_PREF_MEMORY_LIMIT] |= 0x0f;
}

bool pci_init_multifunction(PCIBus* bus, PCIDevice* dev, Error** errp) {
    if (dev->cap_present & ZOVA_PCI_CAP_MULTIFUNCTION) {
        dev->config[PCI_HEADER_TYPE] |= PCI_HEADER_TYPE_MULTI_FUNCTION;
    }
    // The virtual functions of a multifunction physical function fill its slots as they are.
    if (pci_is_vf(dev) && (dev->exp.sriov_vf.pf->cap_present & ZOVA_PCI_CAP_MULTIFUNCTION)) {
        return true;
    }
    // The link below a root or downstream port has a single device, 0, whose functions (with ARI, up to 255) take
    // every devfn of the bus. Virtual functions are placed by their physical function's offset and stride.
    const bool one_device = pci_bus_has_pcie_upstream_port(bus) && !pci_is_vf(dev);
    // Below a port, devfn 0x09 is function 9 of device 0; elsewhere it is slot 1, function 1.
    const int slot = one_device ? 0 : PCI_SLOT(dev->devfn);
    const int func = one_device ? dev->devfn : PCI_FUNC(dev->devfn);
    const int functions = one_device ? PCI_DEVFN_MAX : 8;
    if (func) {
        // A nonzero function may arrive before function 0. If function 0 is already there it must
        // be marked multifunction, since guests look at its header to decide whether to probe the
        // others.
        PCIDevice* f0 = bus->devices[PCI_DEVFN(slot, 0)];
        if (f0 && !(f0->cap_present & ZOVA_PCI_CAP_MULTIFUNCTION)) {
            error_set_msg(errp, "PCI: single function device can't be populated in function %x.%x", slot, func);
            return false;
        }
        return true;
    }
    if (dev->cap_present & ZOVA_PCI_CAP_MULTIFUNCTION) {
        return true;
    }
    // A function 0 without the multifunction flag must be alone. Plugging 03.0 in while 03.2
    // exists fails here. Below a port the scan covers the remaining devfns of the bus and passes
    // over virtual functions, which are placed by their physical function.
    for (int other = 1; other < functions; other++) {
        PCIDevice* occupant = bus->devices[PCI_DEVFN(slot, 0) + other];
        if (occupant && !(one_device && pci_is_vf(occupant))) {
            error_set_msg(errp, "PCI: %x.0 indicates single function, but %x.%x is already populated.", slot, slot,
                          other);
            return false;
        }
    }
    return true;
}

// Finds whose ID the function's DMA carries after passing through bridges. Climbing to the root, a
// conventional bridge replaces the ID by its own, and an Express-to-PCI bridge by its secondary
// bus number with devfn 0. The candidate nearest the root wins. The result names a device and a
// rule instead of a number, because bus numbers are set later by the guest.
PCIReqIDCache pci_req_id_cache_get(PCIDevice* dev) {
    PCIReqIDCache cache{dev, PCI_REQ_ID_BDF};
    while (!pci_bus_is_root(pci_get_bus(dev))) {
        PCIDevice* parent = pci_get_bus(dev)->parent_dev;
        if (pci_is_express(parent)) {
            if (pcie_port_type(parent) == PCI_EXP_TYPE_PCI_BRIDGE) {
                cache = {dev, PCI_REQ_ID_SECONDARY_BUS};
            }
        } else {
            cache = {parent, PCI_REQ_ID_BDF};
        }
        dev = parent;
    }
    return cache;
}

void do_pci_unregister_device(PCIDevice* dev) {
    pci_get_bus(dev)->devices[dev->devfn] = nullptr;
    dev->config.clear();
    dev->cmask.clear();
    dev->wmask.clear();
    dev->w1cmask.clear();
    dev->used.clear();
    // The enable region exists only after pci_init_bus_master, so a function dropped before that
    // skips this. The region leaves its container before the address space over that container is
    // torn down.
    if (dev->bus_master_as_initialized) {
        memory_region_del_subregion(&dev->bus_master_container_region, &dev->bus_master_enable_region);
        object_unparent(&dev->bus_master_enable_region);
        dev->bus_master_as_initialized = false;
    }
    address_space_teardown(&dev->bus_master_as);
    object_unparent(&dev->bus_master_container_region);
}

bool do_pci_register_device(PCIDevice* dev, const char* name, int devfn, Error** errp) {
    PCIDeviceClass* pc = PCI_DEVICE_GET_CLASS(dev);
    PCIBus* bus = pci_get_bus(dev);
    const bool is_bridge = pc->is_bridge;

    // A root bus that still has a parent device accepts bridges only.
    if (pci_bus_is_root(bus) && bus->parent_dev && !is_bridge) {
        error_set_msg(errp, "PCI: Only PCI/PCIe bridges can be plugged into %s", bus->parent_dev->name.c_str());
        return false;
    }
    if (devfn < 0) {
        // Automatic placement steps by 8 devfns, one slot at a time, and tests just function 0 of
        // each slot and the slot's reserved bit. Devfn 0x18 is slot 3 and checks bit 0x8 of the
        // mask.
        for (devfn = bus->devfn_min; devfn < PCI_DEVFN_MAX; devfn += 8) {
            if (!bus->devices[devfn] && !(bus->slot_reserved_mask & (1u << PCI_SLOT(devfn)))) {
                break;
            }
        }
        if (devfn >= PCI_DEVFN_MAX) {
            error_set_msg(errp, "PCI: no slot/function available for %s, all in use or reserved", name);
            return false;
        }
    } else if (bus->slot_reserved_mask & (1u << PCI_SLOT(devfn))) {
        error_set_msg(errp, "PCI: slot %d function %d not available for %s, reserved", PCI_SLOT(devfn), PCI_FUNC(devfn),
                      name);
        return false;
    } else if (PCIDevice* other = bus->devices[devfn]) {
        error_set_msg(errp, "PCI: slot %d function %d not available for %s, in use by %s,id=%s", PCI_SLOT(devfn),
                      PCI_FUNC(devfn), name, other->name.c_str(), other->id.c_str());
        return false;
    } else if (dev->hotplugged && !pci_is_vf(dev)) {
        // Function 0 must be plugged last, as its arrival is what shows the slot to the guest; a
        // later function would go unnoticed. The devfn is set early because pci_get_function_0
        // reads it, and put back to -1 on refusal so that the function is not left with a place it
        // doesn't hold.
        dev->devfn = devfn;
        PCIDevice* f0 = pci_get_function_0(dev);
        if (f0 && f0 != dev) {
            error_set_msg(errp,
                          "PCI: slot %d function 0 already occupied by %s, new func %s cannot be exposed to guest.",
                          PCI_SLOT(f0->devfn), f0->name.c_str(), name);
            dev->devfn = -1;
            return false;
        }
    }
    dev->devfn = devfn;
    dev->requester_id_cache = pci_req_id_cache_get(dev);
    // The record's name is cut to 63 characters; it labels the DMA address space below and appears
    // in messages.
    dev->name = std::string(name).substr(0, 63);

    // The container starts empty, so DMA reaches nothing until pci_init_bus_master puts the enable
    // region in it.
    memory_region_init_container(&dev->bus_master_container_region, dev, "bus master container", UINT64_MAX);
    address_space_setup(&dev->bus_master_as, &dev->bus_master_container_region, dev->name);
    // After the machine is ready the machine-done notifier has already run, so a hotplugged
    // function sets up its DMA window here. Its configuration is still empty at this point, so the
    // window stays disabled.
    if (phase_check(PHASE_MACHINE_READY)) {
        pci_init_bus_master(dev);
    }
    dev->irq_state = 0;
    // The size depends on whether the function is Express, so that flag must be settled before
    // registration. The four mask arrays share the size and are indexed by the same offsets.
    const uint32_t size = pci_config_size(dev);
    dev->config.assign(size, 0);
    dev->cmask.assign(size, 0);
    dev->wmask.assign(size, 0);
    dev->w1cmask.assign(size, 0);
    dev->used.assign(size, 0);

    pci_set_word(&dev->config[PCI_VENDOR_ID], pc->vendor_id);
    pci_set_word(&dev->config[PCI_DEVICE_ID], pc->device_id);
    dev->config[PCI_REVISION_ID] = pc->revision;
    pci_set_word(&dev->config[PCI_CLASS_DEVICE], pc->class_id);
    if (!is_bridge) {
        // Either ID being nonzero is enough to use the class's pair; the defaults apply when both
        // are zero.
        if (pc->subsystem_vendor_id || pc->subsystem_id) {
            pci_set_word(&dev->config[PCI_SUBSYSTEM_VENDOR_ID], pc->subsystem_vendor_id);
            pci_set_word(&dev->config[PCI_SUBSYSTEM_ID], pc->subsystem_id);
        } else {
            pci_set_word(&dev->config[PCI_SUBSYSTEM_VENDOR_ID], PCI_SUBVENDOR_ID_DEFAULT);
            pci_set_word(&dev->config[PCI_SUBSYSTEM_ID], PCI_SUBDEVICE_ID_DEFAULT);
        }
    } else {
        // A bridge header uses these offsets for other registers, so a bridge class must leave the
        // subsystem IDs at zero.
        assert(!pc->subsystem_vendor_id);
        assert(!pc->subsystem_id);
    }
    pci_init_cmask(dev);
    pci_init_wmask(dev);
    pci_init_w1cmask(dev);
    if (is_bridge) {
        dev->config[PCI_HEADER_TYPE] = PCI_HEADER_TYPE_BRIDGE;
        pci_init_mask_bridge(dev);
    }
    // The arrays and the address space exist by now, so a refused function is taken apart by
    // do_pci_unregister_device.
    if (!pci_init_multifunction(bus, dev, errp)) {
        bus->devices[devfn] = dev;
        do_pci_unregister_device(dev);
        return false;
    }
    dev->config_read = pc->config_read ? pc->config_read : pci_default_read_config;
    dev->config_write = pc->config_write ? pc->config_write : pci_default_write_config;
    // From here on the bus's reset, printing and DMA setup loops reach the function, so it is
    // entered once its configuration and access hooks are in place.
    bus->devices[devfn] = dev;
    dev->version_id = 2;
    return true;
}

void pci_unregister_io_regions(PCIDevice* dev) {
    for (PCIIORegion& r : dev->io_regions) {
        // An unmapped BAR has no subregion in the address space, so there is nothing to take out.
        if (r.size && r.addr != PCI_BAR_UNMAPPED) {
            memory_region_del_subregion(r.address_space, r.memory);
        }
    }
    pci_unregister_vga(dev);
}

void pci_zdev_unrealize(PCIDevice* dev) {
    pci_unregister_io_regions(dev);
    // The regions may go with the realize that made them; the next one registers its own.
    dev->io_regions = {};
    pci_del_option_rom(dev);
    // A ROM filled in from the class is forgotten so that the next realize chooses again; one set
    // by the user is kept.
    if (std::exchange(dev->romfile_is_default, false)) {
        dev->romfile.reset();
    }
    PCIDeviceClass* pc = PCI_DEVICE_GET_CLASS(dev);
    if (pc->exit) {
        pc->exit(dev);
    }
    // Lowers the pin while the function is still on its bus. After do_pci_unregister_device its
    // slot and configuration are gone.
    pci_device_deassert_intx(dev);
    do_pci_unregister_device(dev);
    dev->msi_trigger = nullptr;
}

void pci_zdev_realize(PCIDevice* dev, Error** errp) {
    PCIDeviceClass* pc = PCI_DEVICE_GET_CLASS(dev);
    ObjectClass* klass = object_get_class(dev);

    // UINT32_MAX means that no size was given. Zero is refused too, since it has no bit set.
    if (dev->romsize != UINT32_MAX && !std::has_single_bit(dev->romsize)) {
        error_set_msg(errp, "ROM size %u is not a power of two", dev->romsize);
        return;
    }
    // Must come before do_pci_register_device, which sizes configuration space by this flag. A
    // class that supports both conventional and Express use is not marked here.
    if (object_class_dynamic_cast(klass, INTERFACE_PCIE_DEVICE) &&
        !object_class_dynamic_cast(klass, INTERFACE_CONVENTIONAL_PCI_DEVICE)) {
        dev->cap_present |= ZOVA_PCI_CAP_EXPRESS;
    }
    if (object_class_dynamic_cast(klass, INTERFACE_CXL_DEVICE)) {
        dev->cap_present |= ZOVA_PCIE_CAP_CXL;
    }
    if (!do_pci_register_device(dev, object_get_typename(dev), dev->devfn, errp)) {
        return;
    }
    if (pc->realize) {
        // A local error shows whether the class failed even if the caller passed no error pointer.
        // On failure just the registration is undone, and the class's exit hook is not called; the
        // later failures below go through pci_zdev_unrealize, which does call it.
        LocalError local;
        pc->realize(dev, local.out());
        if (local) {
            local.forward(errp);
            do_pci_unregister_device(dev);
            return;
        }
    }
    // These checks wait until the class has realized, because the class code they read may have
    // been set there.
    if (!dev->failover_pair_id.empty()) {
        const char* failure = nullptr;
        if (!pci_bus_is_express(pci_get_bus(dev))) {
            failure = "failover primary device must be on PCIExpress bus";
        } else if (pci_get_word(&dev->config[PCI_CLASS_DEVICE]) != PCI_CLASS_NETWORK_ETHERNET) {
            failure = "failover primary device is not an Ethernet device";
        } else if ((dev->cap_present & ZOVA_PCI_CAP_MULTIFUNCTION) || PCI_FUNC(dev->devfn)) {
            failure = "failover: primary device must be in its own PCI slot";
        }
        if (failure) {
            error_set_msg(errp, "%s", failure);
            pci_zdev_unrealize(dev);
            return;
        }
        dev->allow_unplug_during_migration = true;
    }
    if (!dev->romfile && pc->romfile) {
        dev->romfile = pc->romfile;
        dev->romfile_is_default = true;
    }
    {
        LocalError local;
        // The second argument tells whether the ROM is the class's default or the user's choice.
        pci_add_option_rom(dev, dev->romfile_is_default, local.out());
        if (local) {
            local.forward(errp);
            pci_zdev_unrealize(dev);
            return;
        }
    }
    // Power comes last so that the BAR mappings and the DMA enable are computed from a finished
    // configuration.
    pci_set_power(dev, true);
    dev->msi_trigger = pci_msi_trigger;
}

void pci_device_class_base_init(PCIDeviceClass* pc) {
    ObjectClass* klass = pc;
    if (object_class_is_abstract(klass)) {
        return;
    }
    const bool conventional = object_class_dynamic_cast(klass, INTERFACE_CONVENTIONAL_PCI_DEVICE);
    const bool pcie = object_class_dynamic_cast(klass, INTERFACE_PCIE_DEVICE);
    const bool cxl = object_class_dynamic_cast(klass, INTERFACE_CXL_DEVICE);
    // A concrete class must name at least one kind of bus connection. Abstract bases are exempt,
    // as their descendants are checked on their own.
    assert(conventional || pcie || cxl);
}

// ---- Saved state ----

int get_pci_config_device(ZOVAFile* f, PCIDevice* s) {
    const uint32_t size = pci_config_size(s);
    // The bytes are read into a copy and checked first, so a rejected state leaves the function's
    // configuration untouched.
    std::vector<uint8_t> config(size);
    zova_file_get_buffer(f, config);
    for (uint32_t i = 0; i < size; i++) {
        // The interrupt pin is the device's own, fixed when it was made: interrupts are raised on the line it names.
        const uint8_t checked = i == PCI_INTERRUPT_PIN ? 0xff : s->cmask[i];
        // A difference counts only in bits that are checked and that the guest can't change. With
        // cmask 0xff, wmask 0x0f and no write-one-to-clear bits, a difference of 0x05 passes and
        // one of 0x10 fails the load.
        if ((config[i] ^ s->config[i]) & checked & ~s->wmask[i] & ~s->w1cmask[i]) {
            error_report_msg("%s: Bad config data: i=0x%x read: %x device: %x cmask: %x wmask: %x w1cmask:%x",
                             "get_pci_config_device", i, config[i], s->config[i], s->cmask[i], s->wmask[i],
                             s->w1cmask[i]);
            return -EINVAL;
        }
    }
    // The space keeps its size: a function that gave up its Express capability after it was made still
    // holds the larger space, of which only the conventional part travels.
    std::copy(config.begin(), config.end(), s->config.begin());
    // The enabled vector count is writable, so the check above passes any; the function sends only those it has.
    if (msi_present(s)) {
        msi_clamp_enabled_vectors(s);
    }
    // Loading bypasses pci_default_write_config, so the state derived from the registers is
    // rebuilt here: BAR mappings, bridge windows and the DMA enable.
    pci_update_mappings(s);
    if (pci_is_bridge_class(s)) {
        pci_bridge_update_mappings(static_cast<PCIBridge*>(s));
    }
    if (s->bus_master_as_initialized) {
        memory_region_set_enabled_flag(&s->bus_master_enable_region,
                                       pci_get_word(&s->config[PCI_COMMAND]) & PCI_COMMAND_MASTER);
    }
    return 0;
}

int put_pci_config_device(ZOVAFile* f, PCIDevice* s) {
    zova_file_put_buffer(f, std::span(s->config).first(pci_config_size(s)));
    return 0;
}

int get_pci_irq_state(ZOVAFile* f, PCIDevice* s) {
    // The four words are checked before any is stored, so a bad one leaves irq_state alone. With
    // the first and third pins high, the words 1, 0, 1, 0 become 0b101.
    uint32_t state[PCI_NUM_PINS];
    for (int i = 0; i < PCI_NUM_PINS; i++) {
        state[i] = zova_file_get_be32(f);
        if (state[i] != 0 && state[i] != 1) {
            error_print_fmt("irq state %d: must be 0 or 1.\n", state[i]);
            return -EINVAL;
        }
    }
    s->irq_state = 0;
    for (int i = 0; i < PCI_NUM_PINS; i++) {
        s->irq_state |= uint8_t(state[i] << i);
    }
    return 0;
}

int put_pci_irq_state(ZOVAFile* f, PCIDevice* s) {
    for (int i = 0; i < PCI_NUM_PINS; i++) {
        zova_file_put_be32(f, (s->irq_state >> i) & 1);
    }
    return 0;
}

constexpr auto vmstate_info_pci_config = vmstate_info<get_pci_config_device, put_pci_config_device>("pci config");
constexpr auto vmstate_info_pci_irq_state = vmstate_info<get_pci_irq_state, put_pci_irq_state>("pci irq state");

// The pin states exist from version 2 on; a version 1 stream has none. The stored version may be
// at most the function's own version_id.
constexpr VMStateField pci_device_fields[] = {
    VMSTATE_AT_MOST(PCIDevice, version_id),
    VMSTATE_WHOLE(PCIDevice, "config", vmstate_info_pci_config),
    VMSTATE_WHOLE(PCIDevice, "irq_state", vmstate_info_pci_irq_state).since(2),
};

// The bit numbers must agree with the flag positions in cap_present. An "addr" left at -1 asks
// do_pci_register_device for a free slot, and a "romsize" left at UINT32_MAX skips the
// power-of-two check.
constexpr Property pci_props[] = {
    PROPERTY_AS(PCIDevice, devfn, "addr", zdev_prop_pci_devfn, -1),
    PROPERTY(PCIDevice, romfile, "romfile"),
    PROPERTY(PCIDevice, romsize, "romsize", UINT32_MAX),
    PROPERTY(PCIDevice, rom_bar, "rombar", 1),
    PROPERTY_BIT(PCIDevice, cap_present, "multifunction", 3, false),
    PROPERTY_BIT(PCIDevice, cap_present, "x-pcie-lnksta-dllla", 8, true),
    PROPERTY_BIT(PCIDevice, cap_present, "x-pcie-extcap-init", 9, true),
    PROPERTY(PCIDevice, failover_pair_id, "failover_pair_id"),
    PROPERTY(PCIDevice, acpi_index, "acpi-index", 0),
};

// The generic device hooks belong to this base. A subclass sets the PCI class's own `realize`,
// which pci_zdev_realize calls after registration and before the ROM is added.
void pci_device_class_init(PCIDeviceClass* k) {
    k->realize = nullptr;
    DeviceClass* dc = k;
    dc->realize = hook<pci_zdev_realize>;
    dc->unrealize = hook<pci_zdev_unrealize>;
    dc->bus_type = TYPE_PCI_BUS;
    device_class_set_props(dc, pci_props);
}

const TypeRegistration<PCIDevice, PCIDeviceClass> pci_device_type{{
    .name = TYPE_PCI_DEVICE,
    .parent = TYPE_DEVICE,
    .abstract = true,
    .class_init = hook<pci_device_class_init>,
    .class_base_init = hook<pci_device_class_base_init>,
}};

}  // namespace

// Needs an exact match, unlike the firmware name lookup, and returns null for an unlisted class.
const char* get_class_desc(uint16_t class_id) {
    for (const PCIClassDesc& row : pci_class_descriptions) {
        if (row.class_id == class_id) {
            return row.desc;
        }
    }
    return nullptr;
}

// ---- Root buses ----

void pci_root_bus_internal_init(PCIBus* bus, Device* parent, MemoryRegion* mem, MemoryRegion* io, uint8_t devfn_min) {
    // The search for a free slot starts at devfn_min and steps by whole slots, so it has to be a
    // function 0.
    assert(PCI_FUNC(devfn_min) == 0);
    bus->devfn_min = devfn_min;
    bus->slot_reserved_mask = 0;
    bus->address_space_mem = mem;
    bus->address_space_io = io;
    bus->flags |= PCI_BUS_IS_ROOT;
    bus->child.clear();
    if (PCIHostBridge* host = object_dynamic_cast<PCIHostBridge>(parent, TYPE_PCI_HOST_BRIDGE)) {
        pci_host_bus_register(host);
    }
}

void pci_root_bus_init(PCIBus* bus, size_t size, Device* parent, std::string_view name, MemoryRegion* mem,
                       MemoryRegion* io, uint8_t devfn_min, std::string_view type_name) {
    zbus_init(bus, size, type_name, parent, name);
    pci_root_bus_internal_init(bus, parent, mem, io, devfn_min);
}

PCIBus* pci_root_bus_new(Device* parent, std::string_view name, MemoryRegion* mem, MemoryRegion* io, uint8_t devfn_min,
                         std::string_view type_name) {
    PCIBus* bus = zbus_new<PCIBus>(type_name, parent, name);
    pci_root_bus_internal_init(bus, parent, mem, io, devfn_min);
    return bus;
}

PCIBus* pci_register_root_bus(Device* parent, std::string_view name, pci_set_irq_fn set_irq, pci_map_irq_fn map_irq,
                              void* irq_opaque, MemoryRegion* mem, MemoryRegion* io, uint8_t devfn_min, int nirq,
                              std::string_view type_name) {
    PCIBus* bus = pci_root_bus_new(parent, name, mem, io, devfn_min, type_name);
    pci_bus_irqs(bus, set_irq, map_irq, irq_opaque, nirq);
    return bus;
}

void pci_root_bus_cleanup(PCIBus* bus) {
    // The host leaves the list while its bus is still intact.
    if (PCIHostBridge* host = pci_host_of_root(bus)) {
        pci_host_bus_unregister(host);
    }
    zbus_unrealize(bus);
}

void pci_unregister_root_bus(PCIBus* bus) {
    pci_bus_irqs_cleanup(bus);
    pci_root_bus_cleanup(bus);
}

int pci_bus_num(PCIBus* bus) { return PCI_BUS_GET_CLASS(bus)->bus_num(bus); }
uint16_t pci_bus_numa_node(PCIBus* bus) { return PCI_BUS_GET_CLASS(bus)->numa_node(bus); }
// CXL buses count as well, since their type descends from the PCIe bus.
bool pci_bus_is_express(PCIBus* bus) { return object_dynamic_cast(bus, TYPE_PCIE_BUS) != nullptr; }
PCIBus* pci_get_bus(const PCIDevice* dev) { return static_cast<PCIBus*>(dev->parent_bus); }

PCIBus* pci_device_root_bus(const PCIDevice* d) {
    PCIBus* bus = pci_get_bus(d);
    while (!pci_bus_is_root(bus)) {
        d = bus->parent_dev;
        assert(d != NULL);
        bus = pci_get_bus(d);
    }
    return bus;
}

// A host bridge may supply its own path; the bus name serves when it doesn't, or when there is no
// host bridge.
std::string pci_root_bus_path(PCIDevice* dev) {
    PCIBus* rootbus = pci_device_root_bus(dev);
    PCIHostBridge* host_bridge = pci_host_of_root(rootbus);
    if (!host_bridge) {
        return rootbus->name;
    }
    PCIHostBridgeClass* hc = PCI_HOST_BRIDGE_GET_CLASS(host_bridge);
    assert(host_bridge->bus == rootbus);
    if (hc->root_bus_path) {
        return hc->root_bus_path(host_bridge, rootbus);
    }
    return rootbus->name;
}

bool pci_bus_bypass_iommu(PCIBus* bus) {
    PCIBus* rootbus = bus;
    while (!pci_bus_is_root(rootbus)) {
        // The setting belongs to the host bridge, so the whole tree below a root shares it.
        // Without a host bridge nothing is bypassed.
        rootbus = pci_get_bus(rootbus->parent_dev);
    }
    PCIHostBridge* host_bridge = pci_host_of_root(rootbus);
    if (!host_bridge) {
        return false;
    }
    assert(host_bridge->bus == rootbus);
    return host_bridge->bypass_iommu;
}

MemoryRegion* pci_address_space(PCIDevice* dev) { return pci_get_bus(dev)->address_space_mem; }
MemoryRegion* pci_address_space_io(PCIDevice* dev) { return pci_get_bus(dev)->address_space_io; }

// Must be called before the DMA windows are built: pci_init_bus_master looks the address space up
// once and does not ask again.
void pci_setup_iommu(PCIBus* bus, PCIIOMMUFunc fn, void* opaque) {
    bus->iommu_fn = fn;
    bus->iommu_opaque = opaque;
}

// Below a port, function 0 is devfn 0 whatever slot the function's own devfn suggests. The result
// is null while function 0 is absent, and may be the function itself.
PCIDevice* pci_get_function_0(PCIDevice* dev) {
    PCIBus* bus = pci_get_bus(dev);
    if (pci_bus_has_pcie_upstream_port(bus)) {
        return bus->devices[0];
    }
    return bus->devices[PCI_DEVFN(PCI_SLOT(dev->devfn), 0)];
}

// Computed at each call from the cached device, so it follows guest bus numbering. Bus 1 with
// devfn 0x10 gives 0x0110; the secondary bus form on bus 5 gives 0x0500.
uint16_t pci_requester_id(PCIDevice* dev) {
    PCIDevice* d = dev->requester_id_cache.dev;
    switch (dev->requester_id_cache.type) {
    case PCI_REQ_ID_BDF: return uint16_t(PCI_BUILD_BDF(pci_dev_bus_num(d), d->devfn));
    case PCI_REQ_ID_SECONDARY_BUS: return uint16_t(PCI_BUILD_BDF(pci_dev_bus_num(d), 0));
    default: error_report_msg("Invalid PCI requester ID cache type: %d", dev->requester_id_cache.type); exit(1);
    }
}

// MSI-X is tried first. Calling this with neither mechanism enabled ends the program, so callers
// must check beforehand.
MSIMessage pci_get_msi_message(PCIDevice* dev, int vector) {
    if (msix_enabled(dev)) {
        return dev->msix_prepare_message(dev, unsigned(vector));
    }
    if (msi_enabled(dev)) {
        return dev->msi_prepare_message(dev, unsigned(vector));
    }
    error_report_msg("%s: unknown interrupt type", "pci_get_msi_message");
    abort();
}

AddressSpace* pci_device_iommu_address_space(PCIDevice* dev) {
    PCIBus* bus = pci_get_bus(dev);
    PCIBus* iommu_bus = bus;
    int devfn = dev->devfn;
    // Climbs until a bus with an IOMMU hook or the top is reached, tracking the bus and devfn
    // under which the IOMMU sees the function. Leaving a conventional bus changes them: behind a
    // conventional bridge at devfn 0x10 the lookup uses 0x10 on the bridge's bus, and behind an
    // Express-to-PCI bridge it uses devfn 0 on the secondary bus.
    while (!iommu_bus->iommu_fn && iommu_bus->parent_dev) {
        PCIBus* parent_bus = pci_get_bus(iommu_bus->parent_dev);
        if (!pci_bus_is_express(iommu_bus)) {
            PCIDevice* parent = iommu_bus->parent_dev;
            if (pci_is_express(parent) && pcie_port_type(parent) == PCI_EXP_TYPE_PCI_BRIDGE) {
                devfn = 0;
                bus = iommu_bus;
            } else {
                devfn = parent->devfn;
                bus = parent_bus;
            }
        }
        iommu_bus = parent_bus;
    }
    // With no hook found, or with the bypass set on the host bridge, DMA uses system memory
    // directly.
    if (!pci_bus_bypass_iommu(bus) && iommu_bus->iommu_fn) {
        return iommu_bus->iommu_fn(bus, iommu_bus->iommu_opaque, devfn);
    }
    return &system_address_space;
}

// ---- Configuration space ----

uint32_t pci_default_read_config(PCIDevice* d, uint32_t address, int len) {
    assert(address + uint32_t(len) <= pci_config_size(d));
    // The link status of a port mirrors the device below it, so it is refreshed just before a read
    // that touches it.
    if (pci_is_express(d) && d->exp.exp_cap && ranges_overlap(address, len, d->exp.exp_cap + PCI_EXP_LNKSTA, 2) &&
        pcie_is_downstream_link(d)) {
        pcie_sync_bridge_lnk(d);
    }
    uint32_t val = 0;
    for (int i = 0; i < len; i++) {
        // Assembles the bytes in little-endian order: 0x34 followed by 0x12 reads as 0x1234.
        val |= uint32_t(d->config[address + i]) << (8 * i);
    }
    return val;
}

void pci_default_write_config(PCIDevice* d, uint32_t addr, uint32_t val_in, int l) {
    assert(addr + uint32_t(l) <= pci_config_size(d));
    // Sampled before the loop changes the command register, so that pci_update_irq_disabled can
    // see a transition.
    const bool was_irq_disabled = pci_irq_disabled(d);
    uint32_t val = val_in;
    for (int i = 0; i < l; val >>= 8, ++i) {
        const uint8_t wmask = d->wmask[addr + i];
        const uint8_t w1cmask = d->w1cmask[addr + i];
        assert(!(wmask & w1cmask));
        // Example: stored 0xA5, wmask 0x0F, w1cmask 0x80, written 0xBC. The writable nibble is
        // replaced, giving 0xAC; then the written 1 in the write-one-to-clear bit clears it,
        // giving 0x2C. Other read-only bits keep their value.
        d->config[addr + i] = uint8_t((d->config[addr + i] & ~wmask) | (val & wmask));
        d->config[addr + i] &= ~(val & w1cmask);
    }
    // Writes may straddle registers: 4 bytes at 0x0E end at 0x11 and so touch the first BAR at
    // 0x10.
    auto overlaps = [&](uint32_t first, uint32_t size) { return addr < first + size && first < addr + uint32_t(l); };
    const bool covers_command = overlaps(PCI_COMMAND, 1);
    if (overlaps(PCI_BASE_ADDRESS_0, 24) || overlaps(PCI_ROM_ADDRESS, 4) || overlaps(PCI_ROM_ADDRESS1, 4) ||
        covers_command) {
        pci_update_mappings(d);
    }
    if (covers_command) {
        pci_update_irq_disabled(d, was_irq_disabled);
        if (d->bus_master_as_initialized) {
            memory_region_set_enabled_flag(
                &d->bus_master_enable_region,
                (pci_get_word(&d->config[PCI_COMMAND]) & PCI_COMMAND_MASTER) && d->has_power);
        }
    }
    // These handlers read the configuration already updated, and get the original value because
    // the loop has shifted `val` away.
    msi_write_config(d, addr, val_in, l);
    msix_write_config(d, addr, val_in, l);
    pcie_sriov_config_write(d, addr, val_in, l);
}

namespace {

uint8_t pci_find_capability_at_offset(PCIDevice* pdev, uint8_t offset) {
    uint8_t found = 0;
    assert(pdev->config[PCI_STATUS] & PCI_STATUS_CAP_LIST);
    int guard = 0;
    // Finds the capability with the highest start not above the offset: with capabilities at 0x40
    // and 0x50, offset 0x58 gives 0x50. The guard ends the walk if the list loops.
    for (uint8_t prev = pdev->config[PCI_CAPABILITY_LIST]; prev && guard < 64; prev = pdev->config[prev + 1], guard++) {
        if (prev <= offset && prev > found) {
            found = prev;
        }
    }
    return found;
}

uint8_t pci_find_space(PCIDevice* pdev, uint8_t size) {
    int offset = PCI_CONFIG_HEADER_SIZE;
    for (int i = PCI_CONFIG_HEADER_SIZE; i < int(PCI_CONFIG_SPACE_SIZE); ++i) {
        // A used byte restarts the run just after it. If 0x40 to 0x4F are taken, a 12-byte request
        // is met at i = 0x5B and returns 0x50. Zero means no room, which can't be mistaken for an
        // offset because the search starts after the header.
        if (pdev->used[i]) {
            offset = i + 1;
        } else if (i - offset + 1 == size) {
            return uint8_t(offset);
        }
    }
    return 0;
}

// The capability and the byte that points at it.
uint8_t pci_find_capability_list(PCIDevice* pdev, uint8_t cap_id, uint8_t* prev_p) {
    if (!(pdev->config[PCI_STATUS] & PCI_STATUS_CAP_LIST)) {
        return 0;
    }
    uint8_t prev = PCI_CAPABILITY_LIST;
    int guard = 0;
    // `prev` is the position of the pointer byte, first the list head and then the second byte of
    // each capability passed. This lets pci_del_capability unlink the head and later entries in
    // the same way.
    for (uint8_t next; (next = pdev->config[prev]) && guard < 64; prev = next + 1, guard++) {
        if (pdev->config[next] == cap_id) {
            if (prev_p) {
                *prev_p = prev;
            }
            return next;
        }
    }
    return 0;
}

}  // namespace

int pci_add_capability(PCIDevice* pdev, uint8_t cap_id, uint8_t offset, uint8_t size, Error** errp) {
    if (!offset) {
        offset = pci_find_space(pdev, size);
        // When the caller leaves the choice open, lack of room is a programming error; an overlap
        // at a chosen offset is reported instead.
        assert(offset);
    } else {
        for (int i = offset; i < offset + size; i++) {
            if (pdev->used[i]) {
                const uint8_t overlapping_cap = pci_find_capability_at_offset(pdev, uint8_t(i));
                error_set_msg(errp,
                              "%s:%02x:%02x.%x Attempt to add PCI capability %x at offset %x overlaps existing "
                              "capability %x at offset %x",
                              pci_root_bus_path(pdev).c_str(), pci_dev_bus_num(pdev), PCI_SLOT(pdev->devfn),
                              PCI_FUNC(pdev->devfn), cap_id, offset, overlapping_cap, i);
                return -EINVAL;
            }
        }
    }
    uint8_t* config = &pdev->config[offset];
    config[0] = cap_id;
    // The new capability goes to the front of the list, so it must take over the old head before
    // the head is overwritten.
    config[1] = pdev->config[PCI_CAPABILITY_LIST];
    pdev->config[PCI_CAPABILITY_LIST] = offset;
    pdev->config[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
    // Reservations are rounded up to 4 bytes so that the next capability starts aligned: a size of
    // 10 reserves 12. The count is also cut at the end of the space.
    const size_t rounded = (size_t(size) + 3) & ~size_t(3);
    std::fill_n(&pdev->used[offset], std::min<size_t>(rounded, pdev->used.size() - offset), 0xff);
    // Guests can't write the new bytes until the owner sets bits in wmask, and it must do so after
    // this call. The cmask makes a loaded state match them.
    std::fill_n(&pdev->wmask[offset], size, 0);
    std::fill_n(&pdev->cmask[offset], size, 0xff);
    return offset;
}

void pci_del_capability(PCIDevice* pdev, uint8_t cap_id, uint8_t size) {
    uint8_t prev = 0;
    const uint8_t offset = pci_find_capability_list(pdev, cap_id, &prev);
    if (!offset) {
        return;
    }
    // The byte that pointed at the capability now points at its successor. The masks then return
    // to what pci_init_wmask and pci_init_cmask gave this area, so the room can be used again.
    pdev->config[prev] = pdev->config[offset + 1];
    std::fill_n(&pdev->wmask[offset], size, 0xff);
    std::fill_n(&pdev->w1cmask[offset], size, 0);
    std::fill_n(&pdev->cmask[offset], size, 0);
    const size_t rounded = (size_t(size) + 3) & ~size_t(3);
    std::fill_n(&pdev->used[offset], std::min<size_t>(rounded, pdev->used.size() - offset), 0);
    if (!pdev->config[PCI_CAPABILITY_LIST]) {
        pdev->config[PCI_STATUS] &= ~PCI_STATUS_CAP_LIST;
    }
}

uint8_t pci_find_capability(PCIDevice* pdev, uint8_t cap_id) { return pci_find_capability_list(pdev, cap_id, nullptr); }

// ---- Reset and power ----

void pci_do_device_reset(PCIDevice* dev) {
    pci_device_deassert_intx(dev);
    assert(dev->irq_state == 0);
    // Clears just the bits a guest can change, by writing or by write-one-to-clear. Read-only bits
    // such as the capability list flag survive the reset.
    pci_word_test_and_clear_mask(&dev->config[PCI_COMMAND],
                                 pci_get_word(&dev->wmask[PCI_COMMAND]) | pci_get_word(&dev->w1cmask[PCI_COMMAND]));
    pci_word_test_and_clear_mask(&dev->config[PCI_STATUS],
                                 pci_get_word(&dev->wmask[PCI_STATUS]) | pci_get_word(&dev->w1cmask[PCI_STATUS]));
    dev->config[PCI_INTERRUPT_LINE] &= ~(dev->wmask[PCI_INTERRUPT_LINE] | dev->w1cmask[PCI_INTERRUPT_LINE]);
    dev->config[PCI_CACHE_LINE_SIZE] = 0;
    // A virtual function has no BAR registers of its own.
    for (int r = 0; r < PCI_NUM_REGIONS && !pci_is_vf(dev); ++r) {
        PCIIORegion& region = dev->io_regions[r];
        if (!region.size) {
            continue;
        }
        const uint32_t bar = pci_bar(dev, r);
        // A BAR goes back to its type bits with address zero. A 64-bit BAR takes two registers, so
        // both halves are rewritten.
        if (!(region.type & PCI_BASE_ADDRESS_SPACE_IO) && (region.type & PCI_BASE_ADDRESS_MEM_TYPE_64)) {
            pci_set_quad(&dev->config[bar], region.type);
        } else {
            pci_set_long(&dev->config[bar], region.type);
        }
    }
    // The memory and I/O enables were cleared above, so this takes the BARs out of the address
    // spaces.
    pci_update_mappings(dev);
    msi_reset(dev);
    msix_reset(dev);
}

PCIDevice::PCIDevice() = default;
PCIDevice::~PCIDevice() = default;

bool pci_hotplug_remove_function(PCIDevice* dev, const char* controller) {
    Object* handler = zdev_get_hotplug_handler(dev);
    LocalError err;
    // Without a hotplug handler there is nobody to ask, and the function is simply removed.
    if (handler) {
        hotplug_handler_unplug(handler, dev, err.out());
    }
    if (err) {
        // The handler keeps the function, and so does the guest's slot.
        error_report_prefixed(err.release(), "%s: cannot remove %s: ", controller, dev->name.c_str());
        return false;
    }
    object_unparent(dev);
    return true;
}

void pci_device_reset(PCIDevice* dev) {
    device_cold_reset(dev);
    pci_do_device_reset(dev);
}

void pci_set_power(PCIDevice* d, bool state) {
    if (d->has_power == state) {
        return;
    }
    // Must be set before the calls below: the DMA enable is on only if the guest's master bit and
    // power are both on.
    d->has_power = state;
    pci_update_mappings(d);
    if (d->bus_master_as_initialized) {
        memory_region_set_enabled_flag(&d->bus_master_enable_region,
                                       (pci_get_word(&d->config[PCI_COMMAND]) & PCI_COMMAND_MASTER) && d->has_power);
    }
    if (!d->has_power) {
        // Losing power loses the register contents, so a function switched off is reset at once
        // and starts clean when power returns.
        pci_device_reset(d);
    }
}

void pci_init_bus_master(PCIDevice* dev) {
    if (dev->bus_master_as_initialized) {
        return;
    }
    AddressSpace* dma_as = pci_device_iommu_address_space(dev);
    // The window is an alias of the address space the IOMMU hook chose, or of system memory.
    // Switching the alias on and off is how the guest's bus master bit permits or blocks DMA.
    memory_region_init_as_alias(&dev->bus_master_enable_region, dev, "bus master", dma_as->root, 0,
                                memory_region_size(dma_as->root));
    memory_region_set_enabled_flag(&dev->bus_master_enable_region, false);
    memory_region_attach_subregion(&dev->bus_master_container_region, 0, &dev->bus_master_enable_region);
    dev->bus_master_as_initialized = true;
    // A function being registered has no configuration yet and stays disabled; one set up at
    // machine-done time follows its current command register.
    if (!dev->config.empty()) {
        memory_region_set_enabled_flag(
            &dev->bus_master_enable_region,
            (pci_get_word(&dev->config[PCI_COMMAND]) & PCI_COMMAND_MASTER) && dev->has_power);
    }
}

void pci_msi_trigger(PCIDevice* dev, MSIMessage msg) {
    MemTxAttrs attrs{};
    attrs.requester_id = pci_requester_id(dev);
    uint8_t data[4];
    pci_set_long(data, msg.data);
    (void)address_space_write(&dev->bus_master_as, msg.address, attrs, data);
}

const VMStateDescription vmstate_pci_device{
    .name = "PCIDevice", .version_id = 2, .minimum_version_id = 1, .fields = pci_device_fields};

// The interrupt status bit travels clear and is derived from the pin states on both sides.
void pci_device_save(PCIDevice* s, ZOVAFile* f) {
    // Clearing the bit changes the live register, so pci_update_irq_status puts it back after
    // saving.
    s->config[PCI_STATUS] &= ~PCI_STATUS_INTERRUPT;
    vmstate_save_state_current(f, &vmstate_pci_device, s);
    pci_update_irq_status(s);
}

int pci_device_load(PCIDevice* s, ZOVAFile* f) {
    const int ret = vmstate_load_state(f, &vmstate_pci_device, s, s->version_id);
    // Runs even after a failed load, so the status bit agrees with whatever pin states the
    // function now has.
    pci_update_irq_status(s);
    return ret;
}

}  // namespace zova
