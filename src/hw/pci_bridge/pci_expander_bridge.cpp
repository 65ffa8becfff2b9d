// The PCI expander bridges "pxb", "pxb-pcie" and "pxb-cxl": functions on the main root bus that open another root
// bus (conventional, PCI Express or CXL), with
// a bus number and NUMA node of its own, as a second host bridge would. The new bus shares the main bus's memory
// and I/O spaces and reaches the host's interrupt lines through the expander's own pin.

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "base/vmstate/vmstate.h"
#include "hw/cxl/cxl_host.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_host.h"
#include "machine/board/machine.h"
#include "machine/board/numa.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

constexpr char TYPE_PXB_BUS[] = "pxb-bus";
constexpr char TYPE_PXB_PCIE_BUS[] = "pxb-pcie-bus";
constexpr char TYPE_PXB_HOST[] = "pxb-host";
constexpr char TYPE_PXB_DEV[] = "pxb";
constexpr char TYPE_PXB_PCIE_DEV[] = "pxb-pcie";
constexpr char TYPE_PXB_CXL_BUS[] = "pxb-cxl-bus";
constexpr uint16_t PCI_DEVICE_ID_ZOVA_PXB = 0x0009;
constexpr uint16_t PCI_DEVICE_ID_ZOVA_PXB_PCIE = 0x000b;
constexpr uint16_t NUMA_NODE_UNASSIGNED = 128;
constexpr uint16_t PCI_STATUS_66MHZ = 0x20;
constexpr uint16_t PCI_STATUS_FAST_BACK = 0x80;

struct PXBDev : PCIDevice {
    uint8_t bus_nr = 0;
    /// The number that the bus answers: "bus_nr" as the last successful realize took it. The property can change
    /// while the expander is unrealized, and the bus, which stays, must not take another bus's number with it.
    uint8_t bus_nr_in_use = 0;
    uint16_t numa_node = NUMA_NODE_UNASSIGNED;
    bool bypass_iommu = false;
    /// The host object of the new root bus. Made at the first realize; the bus, and what sits on it, stay
    /// when the expander is unrealized, for a later realize to take again.
    PCIHostBridge* host = nullptr;
    CXLHost* cxl_host = nullptr;  ///< The host bridge of a "pxb-cxl".
};

enum class PXBKind { Pci, Pcie, Cxl };

PXBDev* convert_to_pxb(PCIDevice* dev) { return static_cast<PXBDev*>(dev); }

// The realized expanders by ascending bus number; equal numbers keep the order they came in.
constinit NeverDestroyed<std::vector<PXBDev*>> pxb_devices;

std::vector<PXBDev*>& pxb_dev_list() { return *pxb_devices; }

void pxb_dev_list_insert(PXBDev* pxb) {
    std::vector<PXBDev*>& list = pxb_dev_list();
    const auto at = std::ranges::upper_bound(list, pxb->bus_nr, {}, [](const PXBDev* d) { return d->bus_nr; });
    list.insert(at, pxb);
}

// The buses: their number and node are the expander's.

int pxb_bus_num(PCIBus* bus) { return convert_to_pxb(bus->parent_dev)->bus_nr_in_use; }

uint16_t pxb_bus_numa_node(PCIBus* bus) { return convert_to_pxb(bus->parent_dev)->numa_node; }

void pxb_bus_class_init(PCIBusClass* pbc) {
    pbc->bus_num = pxb_bus_num;
    pbc->numa_node = pxb_bus_numa_node;
}

const TypeRegistration<PCIBus, PCIBusClass> pxb_bus_type{{
    .name = TYPE_PXB_BUS,
    .parent = TYPE_PCI_BUS,
    .class_init = hook<pxb_bus_class_init>,
}};

const TypeRegistration<PCIBus, PCIBusClass> pxb_pcie_bus_type{{
    .name = TYPE_PXB_PCIE_BUS,
    .parent = TYPE_PCIE_BUS,
    .class_init = hook<pxb_bus_class_init>,
}};

const TypeRegistration<PCIBus, PCIBusClass> pxb_cxl_bus_type{{
    .name = TYPE_PXB_CXL_BUS,
    .parent = TYPE_CXL_BUS,
    .class_init = hook<pxb_bus_class_init>,
}};

// The host object that owns the new root bus.

std::string pxb_host_root_bus_path(PCIHostBridge*, PCIBus* bus) { return string_printf("0000:%02x", pxb_bus_num(bus)); }

// "address of the main host's first window, position + 1", for firmware that numbers the extra roots.
std::string pxb_host_ofw_unit_address(SysBusDevice* dev) {
    PCIHostBridge* host = static_cast<PCIHostBridge*>(dev);
    PCIBus* bus = host->bus;
    PXBDev* pxb = convert_to_pxb(bus->parent_dev);
    const std::vector<PXBDev*>& list = pxb_dev_list();
    const auto it = std::ranges::find(list, pxb);
    // An expander unrealized from the monitor has no position among the others.
    if (it == list.end()) {
        return {};
    }
    const int position = int(it - list.begin());
    auto* main_host = object_dynamic_cast<SysBusDevice>(pci_get_bus(pxb)->parent, TYPE_SYS_BUS_DEVICE);
    if (!main_host) {
        return {};
    }
    if (main_host->num_mmio > 0) {
        return string_printf("%016" PRIx64 ",%x", uint64_t(main_host->mmio[0].addr), position + 1);
    }
    if (main_host->num_pio > 0) {
        return string_printf("i%04x,%x", main_host->pio[0], position + 1);
    }
    return {};
}

void pxb_host_class_init(PCIHostBridgeClass* hc) {
    hc->fw_name = "pci";
    hc->user_creatable = false;
    hc->explicit_ofw_unit_address = pxb_host_ofw_unit_address;
    hc->root_bus_path = pxb_host_root_bus_path;
}

const TypeRegistration<PCIHostBridge, PCIHostBridgeClass> pxb_host_type{{
    .name = TYPE_PXB_HOST,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .class_init = hook<pxb_host_class_init>,
}};

// The CXL host bridge, with its component registers as its first region.

void pxb_cxl_host_init(CXLHost* host) {
    CXLComponentState* cxl_cstate = &host->cxl_cstate;
    cxl_component_register_block_init(host, cxl_cstate, TYPE_PXB_CXL_HOST);
    sysbus_init_mmio(host, &cxl_cstate->crb.component_registers);
}

void pxb_cxl_host_class_init(PCIHostBridgeClass* hc) {
    hc->fw_name = "cxl";
    hc->user_creatable = false;
    hc->root_bus_path = pxb_host_root_bus_path;
}

const TypeRegistration<CXLHost, PCIHostBridgeClass> pxb_cxl_host_type{{
    .name = TYPE_PXB_CXL_HOST,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .instance_init = hook<pxb_cxl_host_init>,
    .class_init = hook<pxb_cxl_host_class_init>,
}};

// The swizzle below the expander, less the expander's own slot: the main bus adds that slot again on the way to
// the host, so a function behind the expander raises the line it would raise on the main bus.
int pxb_map_irq_fn(PCIDevice* pci_dev, int pin) {
    PCIDevice* pxb = pci_get_bus(pci_dev)->parent_dev;
    return pci_swizzle_map_irq_fn(pci_dev, pin) - PCI_SLOT(pxb->devfn);
}

// Puts the new root bus beside the root bus that the expander sits on, as number "bus_nr"; false with `errp` set.
bool pxb_register_bus(PCIDevice* dev, PCIBus* pxb_bus, Error** errp) {
    PCIBus* bus = pci_get_bus(dev);
    const int pxb_bus_num = convert_to_pxb(dev)->bus_nr;
    if (!pci_bus_is_root(bus)) {
        error_set_msg(errp, "PXB devices can be attached only to root bus");
        return false;
    }
    // The root bus's own number is taken too: a second bus 0 could never be reached, and the firmware tables
    // would give the host no bus of its own.
    if (pci_bus_num(bus) == pxb_bus_num) {
        error_set_msg(errp, "Bus %d is already in use", pxb_bus_num);
        return false;
    }
    // An ECAM window gives each bus 1 MiB: a number beyond the window's size would leave the new bus's
    // configuration space out of the guest's reach.
    const auto* host = object_dynamic_cast<PCIExpressHost>(bus->parent, TYPE_PCIE_HOST_BRIDGE);
    const uint32_t ecam_buses = host ? host->size >> 20 : 0;
    if (ecam_buses && uint32_t(pxb_bus_num) >= ecam_buses) {
        error_set_msg(errp, "Bus %d is beyond the %u buses that the host's ECAM window reaches", pxb_bus_num,
                      unsigned(ecam_buses));
        return false;
    }
    for (PCIBus* child : bus->child) {
        if (child != pxb_bus && pci_bus_num(child) == pxb_bus_num) {
            error_set_msg(errp, "Bus %d is already in use", pxb_bus_num);
            return false;
        }
    }
    if (std::ranges::find(bus->child, pxb_bus) == bus->child.end()) {
        bus->child.insert(bus->child.begin(), pxb_bus);
    }
    convert_to_pxb(dev)->bus_nr_in_use = uint8_t(pxb_bus_num);
    return true;
}

void pxb_dev_realize_done(PCIDevice* dev) {
    pci_word_test_and_set_mask(&dev->config[PCI_STATUS], PCI_STATUS_66MHZ | PCI_STATUS_FAST_BACK);
    pci_set_word(&dev->config[PCI_CLASS_DEVICE], PCI_CLASS_BRIDGE_HOST);
    pxb_dev_list_insert(convert_to_pxb(dev));
}

void pxb_dev_realize_common(PCIDevice* dev, PXBKind kind, Error** errp) {
    PXBDev* pxb = convert_to_pxb(dev);
    const Machine* ms = current_machine;
    if (!ms || !ms->numa_state) {
        error_set_msg(errp, "NUMA is not supported by this machine-type");
        return;
    }
    if (pxb->numa_node != NUMA_NODE_UNASSIGNED && pxb->numa_node >= ms->numa_state->num_nodes) {
        error_set_msg(errp, "Illegal numa node %d", pxb->numa_node);
        return;
    }
    if (pxb->host) {
        // Realized again: the bus is there already, and its number must still be its own.
        if (!pxb_register_bus(dev, pxb->host->bus, errp)) {
            return;
        }
        pxb->host->bypass_iommu = pxb->bypass_iommu;
        pxb_dev_realize_done(dev);
        return;
    }
    const std::string name = dev->id;
    PCIHostBridge* host = nullptr;
    PCIBus* bus = nullptr;
    switch (kind) {
    case PXBKind::Cxl:
        pxb->cxl_host = zdev_new<CXLHost>(TYPE_PXB_CXL_HOST);
        host = pxb->cxl_host;
        bus = pci_root_bus_new(host, name, nullptr, nullptr, 0, TYPE_PXB_CXL_BUS);
        break;
    case PXBKind::Pcie:
        host = zdev_new<PCIHostBridge>(TYPE_PXB_HOST);
        bus = pci_root_bus_new(host, name, nullptr, nullptr, 0, TYPE_PXB_PCIE_BUS);
        break;
    case PXBKind::Pci:
        host = zdev_new<PCIHostBridge>(TYPE_PXB_HOST);
        bus = pci_root_bus_new(host, "pxb-internal", nullptr, nullptr, 0, TYPE_PXB_BUS);
        break;
    }
    Device* bridge = nullptr;
    if (kind == PXBKind::Pci) {
        bridge = zdev_new<Device>("pci-bridge");
        bridge->id = dev->id;
        zdev_prop_set_uint8(bridge, "chassis_nr", pxb->bus_nr);
        zdev_prop_set_bit(bridge, "shpc", false);
    }
    bus->parent_dev = dev;
    bus->address_space_mem = pci_get_bus(dev)->address_space_mem;
    bus->address_space_io = pci_get_bus(dev)->address_space_io;
    bus->map_irq = pxb_map_irq_fn;
    host->bus = bus;
    host->bypass_iommu = pxb->bypass_iommu;
    if (!pxb_register_bus(dev, bus, errp)) {
        if (bridge) {
            object_unref(bridge);
        }
        pci_host_bus_unregister(host);
        object_unref(host);  // and the bus, its child
        pxb->cxl_host = nullptr;
        return;
    }
    sysbus_realize_and_unref(host, &error_fatal);
    if (bridge) {
        zdev_realize_and_unref(bridge, bus, &error_fatal);
    }
    pxb->host = host;
    pxb_dev_realize_done(dev);
}

void pxb_dev_realize(PCIDevice* dev, Error** errp) {
    if (pci_bus_is_express(pci_get_bus(dev))) {
        error_set_msg(errp, "pxb devices cannot reside on a PCIe bus");
        return;
    }
    pxb_dev_realize_common(dev, PXBKind::Pci, errp);
}

void pxb_pcie_dev_realize(PCIDevice* dev, Error** errp) {
    if (!pci_bus_is_express(pci_get_bus(dev))) {
        error_set_msg(errp, "pxb-pcie devices cannot reside on a PCI bus");
        return;
    }
    pxb_dev_realize_common(dev, PXBKind::Pcie, errp);
}

// The host bridge's decoder interleaves over up to eight root ports.
void pxb_cxl_dev_reset(Device* dev) {
    ComponentRegisters* crb = &convert_to_pxb(PCI_DEVICE(dev))->cxl_host->cxl_cstate.crb;
    uint32_t* regs = crb->cache_mem_registers.data();
    cxl_component_register_init_common(regs, crb->cache_mem_regs_write_mask.data(), CXL2_ROOT_PORT);
    uint32_t& cap = regs[CXL_HDM_DECODER_CAPABILITY / 4];
    cap = (cap & ~HDM_DECODER_CAPABILITY_TARGET_COUNT_MASK) | 8u << HDM_DECODER_CAPABILITY_TARGET_COUNT_SHIFT;
}

void pxb_cxl_dev_realize(PCIDevice* dev, Error** errp) {
    if (!pci_bus_is_express(pci_get_bus(dev))) {
        error_set_msg(errp, "pxb-cxl devices cannot reside on a PCI bus");
        return;
    }
    LocalError err;
    pxb_dev_realize_common(dev, PXBKind::Cxl, err.out());
    if (err) {
        error_forward(errp, err.release());
        return;
    }
    pxb_cxl_dev_reset(dev);
}

void pxb_dev_exitfn(PCIDevice* dev) { std::erase(pxb_dev_list(), convert_to_pxb(dev)); }

constexpr Property pxb_dev_properties[] = {
    PROPERTY(PXBDev, bus_nr, "bus_nr", uint8_t{0}),
    PROPERTY(PXBDev, numa_node, "numa_node", NUMA_NODE_UNASSIGNED),
    PROPERTY(PXBDev, bypass_iommu, "bypass_iommu", false),
};

void pxb_class_init_common(PCIDeviceClass* k, uint16_t device_id, const char* desc) {
    k->exit = hook<pxb_dev_exitfn>;
    k->vendor_id = PCI_VENDOR_ID_ZOVA;
    k->device_id = device_id;
    k->class_id = PCI_CLASS_BRIDGE_HOST;
    k->desc = desc;
    k->hotpluggable = false;
    k->categories |= DEVICE_CATEGORY_BRIDGE;
    device_class_set_props(k, pxb_dev_properties);
}

void pxb_dev_class_init(PCIDeviceClass* k) {
    pxb_class_init_common(k, PCI_DEVICE_ID_ZOVA_PXB, "PCI Expander Bridge");
    k->realize = hook<pxb_dev_realize>;
}

void pxb_pcie_dev_class_init(PCIDeviceClass* k) {
    pxb_class_init_common(k, PCI_DEVICE_ID_ZOVA_PXB_PCIE, "PCI Express Expander Bridge");
    k->realize = hook<pxb_pcie_dev_realize>;
}

const TypeRegistration<PXBDev> pxb_dev_type{{
    .name = TYPE_PXB_DEV,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<pxb_dev_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

void pxb_cxl_dev_class_init(PCIDeviceClass* k) {
    pxb_class_init_common(k, 0, "CXL Host Bridge");
    k->vendor_id = 0;
    k->realize = hook<pxb_cxl_dev_realize>;
    k->reset = pxb_cxl_dev_reset;
}

const TypeRegistration<PXBDev> pxb_cxl_dev_type{{
    .name = TYPE_PXB_CXL_DEV,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<pxb_cxl_dev_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

const TypeRegistration<PXBDev> pxb_pcie_dev_type{{
    .name = TYPE_PXB_PCIE_DEV,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<pxb_pcie_dev_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace

CXLHost* pxb_cxl_host(PCIDevice* pxb) { return convert_to_pxb(pxb)->cxl_host; }

int pxb_cxl_bus_nr(PCIDevice* pxb) { return convert_to_pxb(pxb)->bus_nr_in_use; }

bool pxb_cxl_hook_up_registers(CXLState* cxl, PCIBus* bus, Error** errp) {
    CXLHost* host = convert_to_pxb(bus->parent_dev)->cxl_host;
    MemoryRegion* mr = &host->cxl_cstate.crb.component_registers;
    const hwaddr offset = memory_region_size(mr) * cxl->next_mr_idx;
    if (offset + memory_region_size(mr) > memory_region_size(&cxl->host_mr)) {
        error_set_msg(errp, "Insufficient space for pxb cxl host register space");
        return false;
    }
    memory_region_attach_subregion(&cxl->host_mr, offset, mr);
    cxl->next_mr_idx++;
    return true;
}

}  // namespace zova
