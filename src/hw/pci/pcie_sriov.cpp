// Single-root I/O virtualisation: the SR-IOV capability of a physical function and the virtual functions that
// VF Enable makes and removes.

#include "hw/pci/pcie_sriov.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/util/range.h"
#include "base/zom/property.h"
#include "hw/pci/pcie.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Registers, from the capability's start.
constexpr unsigned PCI_SRIOV_CTRL = 0x08;
constexpr unsigned PCI_SRIOV_INITIAL_VF = 0x0c;
constexpr unsigned PCI_SRIOV_TOTAL_VF = 0x0e;
constexpr unsigned PCI_SRIOV_NUM_VF = 0x10;
constexpr unsigned PCI_SRIOV_VF_OFFSET = 0x14;
constexpr unsigned PCI_SRIOV_VF_STRIDE = 0x16;
constexpr unsigned PCI_SRIOV_VF_DID = 0x1a;
constexpr unsigned PCI_SRIOV_SUP_PGSIZE = 0x1c;
constexpr unsigned PCI_SRIOV_SYS_PGSIZE = 0x20;
constexpr unsigned PCI_SRIOV_BAR = 0x24;

constexpr uint16_t PCI_SRIOV_CTRL_VFE = 0x01;
constexpr uint16_t PCI_SRIOV_CTRL_MSE = 0x08;
constexpr uint16_t PCI_SRIOV_CTRL_ARI = 0x10;
constexpr uint32_t SRIOV_SUP_PGSIZE_MINREQ = 0x553;  // 4K, 8K, 64K, 256K, 1M and 4M pages

ZOVA_TRACE_EVENT(sriov_register_vfs, "%s %02x:%x: creating %d vf devs");
ZOVA_TRACE_EVENT(sriov_unregister_vfs, "%s %02x:%x: Unregistering %d vf devs");
ZOVA_TRACE_EVENT(sriov_config_write, "%s %02x:%x: sriov offset 0x%x val 0x%x len %d");

uint8_t* sriov_reg(PCIDevice* dev, unsigned reg) { return &dev->config[dev->exp.sriov_cap + reg]; }

void register_vfs(PCIDevice* dev) {
    const uint16_t num_vfs = pci_get_word(sriov_reg(dev, PCI_SRIOV_NUM_VF));
    const uint16_t total_vfs = pci_get_word(sriov_reg(dev, PCI_SRIOV_TOTAL_VF));
    const uint16_t vf_offset = pci_get_word(sriov_reg(dev, PCI_SRIOV_VF_OFFSET));
    const uint16_t vf_stride = pci_get_word(sriov_reg(dev, PCI_SRIOV_VF_STRIDE));
    PCIESriovPF& pf = dev->exp.sriov_pf;
    trace_sriov_register_vfs(dev->name.c_str(), PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn), num_vfs);
    if (num_vfs > total_vfs) {
        // The physical function's model has state for no more than TotalVFs.
        log_guest_error("%s: NumVFs %u exceeds TotalVFs %u, no virtual function made\n", dev->name.c_str(), num_vfs,
                        total_vfs);
        return;
    }
    PCIBus* bus = pci_get_bus(dev);
    pf.vf.reserve(num_vfs);
    int devfn = dev->devfn + vf_offset;
    for (uint16_t i = 0; i < num_vfs; ++i, devfn += vf_stride) {
        if (devfn >= PCI_DEVFN_MAX) {
            log_guest_error("%s: virtual function %u would lie beyond the bus's functions\n", dev->name.c_str(), i);
            break;
        }
        PCIDevice* vf = pci_new_multifunction(devfn, false, pf.vfname);
        vf->exp.sriov_vf.pf = dev;
        vf->exp.sriov_vf.vf_number = i;
        LocalError err;
        if (!pci_realize_and_unref(vf, bus, err.out())) {
            error_report_and_free(err.release());
            break;
        }
        // Virtual functions have no identifiers of their own.
        pci_set_word(&vf->config[PCI_VENDOR_ID], 0xffff);
        pci_set_word(&vf->config[PCI_DEVICE_ID], 0xffff);
        pf.vf.push_back(vf);
    }
    pf.num_vfs = uint16_t(pf.vf.size());
}

void unregister_vfs(PCIDevice* dev) {
    PCIESriovPF& pf = dev->exp.sriov_pf;
    trace_sriov_unregister_vfs(dev->name.c_str(), PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn), pf.num_vfs);
    for (PCIDevice* vf : pf.vf) {
        LocalError err;
        if (!object_property_set_bool(vf, "realized", false, err.out())) {
            error_print_fmt("Failed to unplug: %s\n", err.message());
        }
        object_unparent(vf);
    }
    pf.vf.clear();
    pf.num_vfs = 0;
    pci_set_word(sriov_reg(dev, PCI_SRIOV_NUM_VF), 0);
}

// The part of a configuration write that VF Enable acts on; `val` is what was written at `off`.
void sriov_control_write(PCIDevice* dev, uint32_t off, uint32_t val, int len) {
    trace_sriov_config_write(dev->name.c_str(), PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn), off, val, len);
    if (!ranges_overlap(off, uint32_t(len), PCI_SRIOV_CTRL, 1)) {
        return;
    }
    const bool enable = (val >> ((PCI_SRIOV_CTRL - off) * 8)) & PCI_SRIOV_CTRL_VFE;
    if (dev->exp.sriov_pf.num_vfs) {
        if (!enable) {
            unregister_vfs(dev);
        }
    } else if (enable) {
        register_vfs(dev);
    }
}

}  // namespace

void pcie_sriov_pf_init(PCIDevice* dev, uint16_t offset, std::string_view vfname, uint16_t vf_dev_id, uint16_t init_vfs,
                        uint16_t total_vfs, uint16_t vf_offset, uint16_t vf_stride) {
    pcie_add_capability(dev, PCI_EXT_CAP_ID_SRIOV, 1, offset, PCI_EXT_CAP_SRIOV_SIZEOF);
    dev->exp.sriov_cap = offset;
    dev->exp.sriov_pf.num_vfs = 0;
    dev->exp.sriov_pf.vfname = std::string(vfname);
    dev->exp.sriov_pf.vf.clear();
    uint8_t* cfg = &dev->config[offset];
    uint8_t* wmask = &dev->wmask[offset];
    pci_set_word(cfg + PCI_SRIOV_VF_OFFSET, vf_offset);
    pci_set_word(cfg + PCI_SRIOV_VF_STRIDE, vf_stride);
    pci_set_word(cfg + PCI_SRIOV_VF_DID, vf_dev_id);
    pci_set_word(cfg + PCI_SRIOV_INITIAL_VF, init_vfs);
    pci_set_word(cfg + PCI_SRIOV_TOTAL_VF, total_vfs);
    pci_set_word(cfg + PCI_SRIOV_NUM_VF, 0);
    pci_set_word(wmask + PCI_SRIOV_NUM_VF, 0xffff);
    pci_set_word(wmask + PCI_SRIOV_CTRL, PCI_SRIOV_CTRL_VFE | PCI_SRIOV_CTRL_MSE | PCI_SRIOV_CTRL_ARI);
    pci_set_long(cfg + PCI_SRIOV_SUP_PGSIZE, SRIOV_SUP_PGSIZE_MINREQ);
    pci_set_long(cfg + PCI_SRIOV_SYS_PGSIZE, 0x1);  // 4 KiB
    pci_set_long(wmask + PCI_SRIOV_SYS_PGSIZE, SRIOV_SUP_PGSIZE_MINREQ);
    // The virtual functions take further functions of the slots from here on.
    zdev_prop_set_bit(dev, "multifunction", true);
}

void pcie_sriov_pf_exit(PCIDevice* dev) {
    if (dev->exp.sriov_pf.num_vfs) {
        unregister_vfs(dev);
    }
    dev->exp.sriov_pf.vfname.clear();
}

void pcie_sriov_pf_init_vf_bar(PCIDevice* dev, int region_num, uint8_t type, uint64_t size) {
    const uint16_t sriov_cap = dev->exp.sriov_cap;
    assert(sriov_cap > 0);
    assert(region_num >= 0);
    assert(region_num < PCI_NUM_REGIONS);
    assert(region_num != PCI_ROM_SLOT);
    const uint32_t addr = sriov_cap + PCI_SRIOV_BAR + 4 * unsigned(region_num);
    pci_set_long(&dev->config[addr], type);
    if (!(type & PCI_BASE_ADDRESS_SPACE_IO) && (type & PCI_BASE_ADDRESS_MEM_TYPE_64)) {
        pci_set_quad(&dev->wmask[addr], ~(size - 1));
        pci_set_quad(&dev->cmask[addr], ~uint64_t{0});
    } else {
        pci_set_long(&dev->wmask[addr], ~uint32_t(size - 1));
        pci_set_long(&dev->cmask[addr], 0xffffffff);
    }
    dev->exp.sriov_pf.vf_bar_type[size_t(region_num)] = type;
}

void pcie_sriov_pf_add_sup_pgsize(PCIDevice* dev, uint16_t opt_sup_pgsize) {
    uint8_t* cfg = sriov_reg(dev, 0);
    const uint32_t sup = pci_get_long(cfg + PCI_SRIOV_SUP_PGSIZE) | opt_sup_pgsize;
    pci_set_long(cfg + PCI_SRIOV_SUP_PGSIZE, sup);
    pci_set_long(&dev->wmask[dev->exp.sriov_cap + PCI_SRIOV_SYS_PGSIZE], sup);
}

void pcie_sriov_pf_disable_vfs(PCIDevice* dev) {
    if (!dev->exp.sriov_cap) {
        return;
    }
    const uint16_t ctrl = pci_get_word(sriov_reg(dev, PCI_SRIOV_CTRL));
    if (ctrl & PCI_SRIOV_CTRL_VFE) {
        sriov_control_write(dev, PCI_SRIOV_CTRL, ctrl & ~PCI_SRIOV_CTRL_VFE, 1);
    }
}

void pcie_sriov_config_write(PCIDevice* dev, uint32_t address, uint32_t val, int len) {
    const uint16_t sriov_cap = dev->exp.sriov_cap;
    if (!sriov_cap || address < sriov_cap) {
        return;
    }
    const uint32_t off = address - sriov_cap;
    if (off >= PCI_EXT_CAP_SRIOV_SIZEOF) {
        return;
    }
    sriov_control_write(dev, off, val, len);
    // VF MSE and the VF BARs place the virtual functions' BARs.
    if (ranges_overlap(off, uint32_t(len), PCI_SRIOV_CTRL, 1) ||
        ranges_overlap(off, uint32_t(len), PCI_SRIOV_BAR, 4 * PCI_NUM_REGIONS - 4)) {
        for (PCIDevice* vf : dev->exp.sriov_pf.vf) {
            pci_update_mappings(vf);
        }
    }
}

bool pcie_sriov_vf_memory_enabled(PCIDevice* dev) {
    PCIDevice* pf = dev->exp.sriov_vf.pf;
    return pci_get_word(&pf->config[pf->exp.sriov_cap + PCI_SRIOV_CTRL]) & PCI_SRIOV_CTRL_MSE;
}

uint64_t pcie_sriov_vf_bar_addr(PCIDevice* dev, int region_num, uint8_t type, uint64_t size) {
    PCIDevice* pf = dev->exp.sriov_vf.pf;
    const uint16_t sriov_cap = pf->exp.sriov_cap;
    const uint16_t vf_offset = pci_get_word(&pf->config[sriov_cap + PCI_SRIOV_VF_OFFSET]);
    const uint16_t vf_stride = pci_get_word(&pf->config[sriov_cap + PCI_SRIOV_VF_STRIDE]);
    const int first = pf->devfn + vf_offset;
    const uint64_t vf_num = vf_stride && dev->devfn >= first ? uint64_t(dev->devfn - first) / vf_stride : 0;
    const uint8_t* bar = &pf->config[sriov_cap + PCI_SRIOV_BAR + 4 * unsigned(region_num)];
    const uint64_t base = (type & PCI_BASE_ADDRESS_MEM_TYPE_64) ? pci_get_quad(bar) : pci_get_long(bar);
    return (base & ~(size - 1)) + vf_num * size;
}

void pcie_sriov_vf_register_bar(PCIDevice* dev, int region_num, MemoryRegion* memory) {
    assert(pci_is_vf(dev));
    assert(region_num >= 0);
    assert(region_num < PCI_NUM_REGIONS);
    const uint8_t type = pcie_sriov_get_pf(dev)->exp.sriov_pf.vf_bar_type[size_t(region_num)];
    const uint64_t size = memory_region_size(memory);
    if (!std::has_single_bit(size)) {
        error_report_msg("%s: PCI region size must be a power of two - type=0x%x, size=0x%" PRIx64,
                         "pcie_sriov_vf_register_bar", type, size);
        exit(1);
    }
    PCIIORegion& r = dev->io_regions[size_t(region_num)];
    r.memory = memory;
    r.address_space = (type & PCI_BASE_ADDRESS_SPACE_IO) ? pci_address_space_io(dev) : pci_address_space(dev);
    r.size = size;
    r.type = type;
    r.addr = pci_bar_address(dev, region_num, r.type, r.size);
    if (r.addr != PCI_BAR_UNMAPPED) {
        memory_region_attach_subregion_prio(r.address_space, r.addr, r.memory, 1);
    }
}

uint16_t pcie_sriov_vf_number(PCIDevice* dev) {
    assert(pci_is_vf(dev));
    return dev->exp.sriov_vf.vf_number;
}

PCIDevice* pcie_sriov_get_pf(PCIDevice* dev) { return dev->exp.sriov_vf.pf; }

PCIDevice* pcie_sriov_get_vf_at_index(PCIDevice* dev, int n) {
    assert(!pci_is_vf(dev));
    if (n < 0 || n >= dev->exp.sriov_pf.num_vfs) {
        return nullptr;
    }
    return dev->exp.sriov_pf.vf[size_t(n)];
}

}  // namespace zova
