// "pci-host-bridge" and "pcie-host-bridge": the CONFIG_ADDRESS/CONFIG_DATA registers, the ECAM window and the
// checked configuration access in which both end.

#include "hw/pci/pci_host.h"

#include <algorithm>

#include "base/trace/trace.h"
#include "base/util/hook.h"
#include "base/util/never_destroyed.h"
#include "base/vmstate/vmstate.h"

namespace zova {

ZOVA_TRACE_EVENT(pci_cfg_write, "%s %02x:%02x.%x @0x%x <- 0x%x");
ZOVA_TRACE_EVENT(pci_cfg_read, "%s %02x:%02x.%x @0x%x -> 0x%x");

namespace {

std::vector<PCIHostBridge*>& host_bridges() {
    static NeverDestroyed<std::vector<PCIHostBridge*>> list;
    return *list;
}

// A function whose slot has no function 0 is invisible to the guest until one appears.
bool is_pci_dev_ejected_or_invisible(PCIDevice* d) { return d->hotplugged && !pci_get_function_0(d); }

}  // namespace

const std::vector<PCIHostBridge*>& pci_host_bridges() { return host_bridges(); }

void pci_host_bus_register(PCIHostBridge* host) {
    if (!host->registered) {
        host_bridges().insert(host_bridges().begin(), host);
        host->registered = true;
    }
}

void pci_host_bus_unregister(PCIHostBridge* host) {
    std::erase(host_bridges(), host);
    host->registered = false;
}

void pci_host_config_write_common(PCIDevice* pci_dev, uint32_t addr, uint32_t limit, uint32_t val, uint32_t len) {
    if (limit > PCI_CONFIG_SPACE_SIZE && !pci_bus_allows_extended_config_space(pci_get_bus(pci_dev))) {
        limit = PCI_CONFIG_SPACE_SIZE;
    }
    if (addr >= limit) {
        return;
    }
    assert(len <= 4);
    if (is_pci_dev_ejected_or_invisible(pci_dev) || !pci_dev->has_power) {
        return;
    }
    trace_pci_cfg_write(pci_dev->name.c_str(), pci_dev_bus_num(pci_dev), PCI_SLOT(pci_dev->devfn),
                        PCI_FUNC(pci_dev->devfn), addr, val);
    pci_dev->config_write(pci_dev, addr, val, int(std::min(len, limit - addr)));
}

uint32_t pci_host_config_read_common(PCIDevice* pci_dev, uint32_t addr, uint32_t limit, uint32_t len) {
    if (limit > PCI_CONFIG_SPACE_SIZE && !pci_bus_allows_extended_config_space(pci_get_bus(pci_dev))) {
        limit = PCI_CONFIG_SPACE_SIZE;
    }
    if (addr >= limit) {
        return ~uint32_t{0};
    }
    assert(len <= 4);
    if (is_pci_dev_ejected_or_invisible(pci_dev) || !pci_dev->has_power) {
        return ~uint32_t{0};
    }
    const uint32_t ret = pci_dev->config_read(pci_dev, addr, int(std::min(len, limit - addr)));
    trace_pci_cfg_read(pci_dev->name.c_str(), pci_dev_bus_num(pci_dev), PCI_SLOT(pci_dev->devfn),
                       PCI_FUNC(pci_dev->devfn), addr, ret);
    return ret;
}

void pci_data_write(PCIBus* bus, uint32_t addr, uint32_t val, unsigned len) {
    PCIDevice* pci_dev = pci_find_device(bus, int((addr >> 16) & 0xff), uint8_t(addr >> 8));
    if (!pci_dev) {
        return;
    }
    pci_host_config_write_common(pci_dev, addr & (PCI_CONFIG_SPACE_SIZE - 1), PCI_CONFIG_SPACE_SIZE, val, len);
}

uint32_t pci_data_read(PCIBus* bus, uint32_t addr, unsigned len) {
    PCIDevice* pci_dev = pci_find_device(bus, int((addr >> 16) & 0xff), uint8_t(addr >> 8));
    if (!pci_dev) {
        return ~uint32_t{0};
    }
    return pci_host_config_read_common(pci_dev, addr & (PCI_CONFIG_SPACE_SIZE - 1), PCI_CONFIG_SPACE_SIZE, len);
}

namespace {

void pci_host_config_write(PCIHostBridge* s, hwaddr addr, uint64_t val, unsigned len) {
    if (addr != 0 || len != 4) {
        return;
    }
    s->config_reg = uint32_t(val);
}

uint64_t pci_host_config_read(PCIHostBridge* s, hwaddr, unsigned) { return s->config_reg; }

void pci_host_data_write(PCIHostBridge* s, hwaddr addr, uint64_t val, unsigned len) {
    if (s->config_reg & (1u << 31)) {
        pci_data_write(s->bus, s->config_reg | (addr & 3), uint32_t(val), len);
    }
}

uint64_t pci_host_data_read(PCIHostBridge* s, hwaddr addr, unsigned len) {
    if (!(s->config_reg & (1u << 31))) {
        return 0xffffffff;
    }
    return pci_data_read(s->bus, s->config_reg | (addr & 3), len);
}

// ---- The ECAM window ----

// An access wider than 4 bytes is served as 4-byte pieces, so that 8-byte guest accesses reach the registers.
void pcie_mmcfg_data_write(PCIExpressHost* e, hwaddr mmcfg_addr, uint64_t val, unsigned len) {
    PCIDevice* pci_dev = pci_find_device(e->bus, int((mmcfg_addr >> 20) & 0xff), uint8_t(mmcfg_addr >> 12));
    if (!pci_dev) {
        return;
    }
    const uint32_t addr = uint32_t(mmcfg_addr & 0xfff);
    const uint32_t limit = pci_config_size(pci_dev);
    for (unsigned done = 0; done < len; done += 4) {
        pci_host_config_write_common(pci_dev, addr + done, limit, uint32_t(val >> (8 * done)),
                                     std::min(len - done, 4u));
    }
}

uint64_t pcie_mmcfg_data_read(PCIExpressHost* e, hwaddr mmcfg_addr, unsigned len) {
    PCIDevice* pci_dev = pci_find_device(e->bus, int((mmcfg_addr >> 20) & 0xff), uint8_t(mmcfg_addr >> 12));
    if (!pci_dev) {
        return len >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
    }
    const uint32_t addr = uint32_t(mmcfg_addr & 0xfff);
    const uint32_t limit = pci_config_size(pci_dev);
    uint64_t val = 0;
    for (unsigned done = 0; done < len; done += 4) {
        const unsigned piece = std::min(len - done, 4u);
        uint64_t part = pci_host_config_read_common(pci_dev, addr + done, limit, piece);
        if (piece < 4) {
            part &= (uint64_t{1} << (8 * piece)) - 1;
        }
        val |= part << (8 * done);
    }
    return val;
}

constexpr MemoryRegionOps pcie_mmcfg_ops{
    .read = hook<pcie_mmcfg_data_read>,
    .write = hook<pcie_mmcfg_data_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.max_access_size = 8},
};

void pcie_host_init(PCIExpressHost* e) {
    e->base_addr = PCIE_BASE_ADDR_UNMAPPED;
    memory_region_init_with_ops(&e->mmio, e, &pcie_mmcfg_ops, e, "pcie-mmcfg-mmio", PCIE_MMCFG_SIZE_MAX);
}

bool pci_host_config_reg_needed(PCIHostBridge* s) { return s->mig_enabled; }

constexpr VMStateField pci_host_fields[] = {VMSTATE(PCIHostBridge, config_reg)};
constexpr VMStateDescription vmstate_pcihost{.name = "PCIHost",
                                             .version_id = 1,
                                             .minimum_version_id = 1,
                                             .needed = hook<pci_host_config_reg_needed>,
                                             .fields = pci_host_fields};

constexpr Property pci_host_properties[] = {
    PROPERTY(PCIHostBridge, mig_enabled, "x-config-reg-migration-enabled", true),
    PROPERTY(PCIHostBridge, bypass_iommu, "bypass-iommu", false),
};

// A host that goes away takes its entry with it, whether or not its root bus was cleaned up.
void pci_host_finalize(PCIHostBridge* s) { pci_host_bus_unregister(s); }

void pci_host_class_init(DeviceClass* dc) {
    device_class_set_props(dc, pci_host_properties);
    dc->vmsd = &vmstate_pcihost;
}

const TypeRegistration<PCIHostBridge, PCIHostBridgeClass> pci_host_type{{
    .name = TYPE_PCI_HOST_BRIDGE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_finalize = hook<pci_host_finalize>,
    .abstract = true,
    .class_init = hook<pci_host_class_init>,
}};

const TypeRegistration<PCIExpressHost> pcie_host_type{{
    .name = TYPE_PCIE_HOST_BRIDGE,
    .parent = TYPE_PCI_HOST_BRIDGE,
    .instance_init = hook<pcie_host_init>,
    .abstract = true,
}};

}  // namespace

constexpr MemoryRegionOps pci_host_conf_le_ops{
    .read = hook<pci_host_config_read>, .write = hook<pci_host_config_write>, .endianness = DEVICE_ENDIAN_LITTLE};
constexpr MemoryRegionOps pci_host_conf_be_ops{
    .read = hook<pci_host_config_read>, .write = hook<pci_host_config_write>, .endianness = DEVICE_ENDIAN_BIG};
constexpr MemoryRegionOps pci_host_data_le_ops{
    .read = hook<pci_host_data_read>, .write = hook<pci_host_data_write>, .endianness = DEVICE_ENDIAN_LITTLE};
constexpr MemoryRegionOps pci_host_data_be_ops{
    .read = hook<pci_host_data_read>, .write = hook<pci_host_data_write>, .endianness = DEVICE_ENDIAN_BIG};

void pcie_host_mmcfg_init(PCIExpressHost* e, uint32_t size) {
    assert(!(size & (size - 1)));
    assert(size >= PCIE_MMCFG_SIZE_MIN);
    assert(size <= PCIE_MMCFG_SIZE_MAX);
    e->size = size;
    memory_region_change_size(&e->mmio, e->size);
}

void pcie_host_mmcfg_map(PCIExpressHost* e, uint64_t addr, uint32_t size) {
    pcie_host_mmcfg_init(e, size);
    e->base_addr = addr;
    memory_region_attach_subregion(get_system_memory_root(), e->base_addr, &e->mmio);
}

void pcie_host_mmcfg_unmap(PCIExpressHost* e) {
    if (e->base_addr != PCIE_BASE_ADDR_UNMAPPED) {
        memory_region_del_subregion(get_system_memory_root(), &e->mmio);
        e->base_addr = PCIE_BASE_ADDR_UNMAPPED;
    }
}

void pcie_host_mmcfg_update(PCIExpressHost* e, bool enable, uint64_t addr, uint32_t size) {
    MemoryTransaction transaction;
    pcie_host_mmcfg_unmap(e);
    if (enable) {
        pcie_host_mmcfg_map(e, addr, size);
    }
}

}  // namespace zova
