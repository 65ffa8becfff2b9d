// BARs: registering a function's regions, decoding the addresses that the guest writes into the base address
// registers, mapping the regions there, the legacy VGA ranges, and the 64-bit window that a bus's BARs span.

#include "hw/pci/pci.h"

#include <bit>
#include <cinttypes>

#include "base/trace/trace.h"
#include "base/util/range.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_internal.h"
#include "hw/pci/pcie_sriov.h"
#include "machine/board/machine.h"

namespace zova {

ZOVA_TRACE_EVENT(pci_update_mappings_del, "d=%p %02x:%02x.%x %d,0x%" PRIx64 "+0x%" PRIx64);
ZOVA_TRACE_EVENT(pci_update_mappings_add, "d=%p %02x:%02x.%x %d,0x%" PRIx64 "+0x%" PRIx64);

uint32_t pci_bar(PCIDevice* d, int reg) {
    assert(!pci_is_vf(d));
    if (reg != PCI_ROM_SLOT) {
        return PCI_BASE_ADDRESS_0 + reg * 4;
    }
    const uint8_t type = d->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION;
    return type == PCI_HEADER_TYPE_BRIDGE ? PCI_ROM_ADDRESS1 : PCI_ROM_ADDRESS;
}

void pci_register_bar(PCIDevice* pci_dev, int region_num, uint8_t type, MemoryRegion* memory) {
    const uint64_t size = memory_region_size(memory);
    const uint8_t hdr_type = pci_dev->config[PCI_HEADER_TYPE] & ~PCI_HEADER_TYPE_MULTI_FUNCTION;
    assert(!pci_is_vf(pci_dev));
    assert(region_num >= 0);
    assert(region_num < PCI_NUM_REGIONS);
    assert(std::has_single_bit(size));
    assert(hdr_type != PCI_HEADER_TYPE_BRIDGE || region_num < 2);

    PCIIORegion& r = pci_dev->io_regions[region_num];
    r.addr = PCI_BAR_UNMAPPED;
    r.size = size;
    r.type = type;
    r.memory = memory;
    r.address_space = type & PCI_BASE_ADDRESS_SPACE_IO ? pci_get_bus(pci_dev)->address_space_io
                                                       : pci_get_bus(pci_dev)->address_space_mem;
    uint64_t wmask = ~(size - 1);
    if (region_num == PCI_ROM_SLOT) {
        wmask |= PCI_ROM_ADDRESS_ENABLE;
    }
    const uint32_t addr = pci_bar(pci_dev, region_num);
    pci_set_long(&pci_dev->config[addr], type);
    if (!(r.type & PCI_BASE_ADDRESS_SPACE_IO) && (r.type & PCI_BASE_ADDRESS_MEM_TYPE_64)) {
        pci_set_quad(&pci_dev->wmask[addr], wmask);
        pci_set_quad(&pci_dev->cmask[addr], ~uint64_t{0});
    } else {
        pci_set_long(&pci_dev->wmask[addr], uint32_t(wmask));
        pci_set_long(&pci_dev->cmask[addr], 0xffffffff);
    }
}

uint64_t pci_get_bar_addr(PCIDevice* dev, int region_num) { return dev->io_regions[region_num].addr; }

namespace {

uint64_t pci_config_get_bar_addr(PCIDevice* d, int reg, uint8_t type, uint64_t size) {
    if (pci_is_vf(d)) {
        return pcie_sriov_vf_bar_addr(d, reg, type, size);
    }
    const uint32_t bar = pci_bar(d, reg);
    uint64_t new_addr =
        (type & PCI_BASE_ADDRESS_MEM_TYPE_64) ? pci_get_quad(&d->config[bar]) : pci_get_long(&d->config[bar]);
    if (reg != PCI_ROM_SLOT) {
        new_addr &= ~(size - 1);
    }
    return new_addr;
}

void pci_update_vga(PCIDevice* dev) {
    if (!dev->has_vga) {
        return;
    }
    const uint16_t cmd = pci_get_word(&dev->config[PCI_COMMAND]);
    memory_region_set_enabled_flag(dev->vga_regions[ZOVA_PCI_VGA_MEM], cmd & PCI_COMMAND_MEMORY);
    memory_region_set_enabled_flag(dev->vga_regions[ZOVA_PCI_VGA_IO_LO], cmd & PCI_COMMAND_IO);
    memory_region_set_enabled_flag(dev->vga_regions[ZOVA_PCI_VGA_IO_HI], cmd & PCI_COMMAND_IO);
}

bool pci_allow_0_address() { return current_machine && MACHINE_GET_CLASS(current_machine)->pci_allow_0_address; }

}  // namespace

uint64_t pci_bar_address(PCIDevice* d, int reg, uint8_t type, uint64_t size) {
    const uint16_t cmd = pci_get_word(&d->config[PCI_COMMAND]);
    const bool allow_0 = pci_allow_0_address();
    if (type & PCI_BASE_ADDRESS_SPACE_IO) {
        if (!(cmd & PCI_COMMAND_IO)) {
            return PCI_BAR_UNMAPPED;
        }
        const uint64_t new_addr = pci_config_get_bar_addr(d, reg, type, size);
        const uint64_t last_addr = new_addr + size - 1;
        if (last_addr <= new_addr || last_addr >= UINT32_MAX || (!allow_0 && new_addr == 0)) {
            return PCI_BAR_UNMAPPED;
        }
        return new_addr;
    }
    // A virtual function's memory space follows its physical function's VF MSE bit.
    if (!(cmd & PCI_COMMAND_MEMORY) && !(pci_is_vf(d) && pcie_sriov_vf_memory_enabled(d))) {
        return PCI_BAR_UNMAPPED;
    }
    uint64_t new_addr = pci_config_get_bar_addr(d, reg, type, size);
    if (reg == PCI_ROM_SLOT && !(new_addr & PCI_ROM_ADDRESS_ENABLE)) {
        return PCI_BAR_UNMAPPED;
    }
    new_addr &= ~(size - 1);
    const uint64_t last_addr = new_addr + size - 1;
    if (last_addr <= new_addr || last_addr == PCI_BAR_UNMAPPED || (!allow_0 && new_addr == 0)) {
        return PCI_BAR_UNMAPPED;
    }
    if (!(type & PCI_BASE_ADDRESS_MEM_TYPE_64) && last_addr >= UINT32_MAX) {
        return PCI_BAR_UNMAPPED;
    }
    return new_addr;
}

void pci_update_mappings(PCIDevice* d) {
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PCIIORegion& r = d->io_regions[i];
        if (!r.size) {
            continue;
        }
        const uint64_t new_addr = d->has_power ? pci_bar_address(d, i, r.type, r.size) : PCI_BAR_UNMAPPED;
        if (new_addr == r.addr) {
            continue;
        }
        if (r.addr != PCI_BAR_UNMAPPED) {
            trace_pci_update_mappings_del(static_cast<void*>(d), pci_dev_bus_num(d), PCI_SLOT(d->devfn),
                                          PCI_FUNC(d->devfn), i, r.addr, r.size);
            memory_region_del_subregion(r.address_space, r.memory);
        }
        r.addr = new_addr;
        if (r.addr != PCI_BAR_UNMAPPED) {
            trace_pci_update_mappings_add(static_cast<void*>(d), pci_dev_bus_num(d), PCI_SLOT(d->devfn),
                                          PCI_FUNC(d->devfn), i, r.addr, r.size);
            memory_region_attach_subregion_prio(r.address_space, r.addr, r.memory, 1);
        }
    }
    pci_update_vga(d);
}

void pci_register_vga(PCIDevice* pci_dev, MemoryRegion* mem, MemoryRegion* io_lo, MemoryRegion* io_hi) {
    PCIBus* bus = pci_get_bus(pci_dev);
    assert(!pci_dev->has_vga);
    assert(memory_region_size(mem) == ZOVA_PCI_VGA_MEM_SIZE);
    assert(memory_region_size(io_lo) == ZOVA_PCI_VGA_IO_LO_SIZE);
    assert(memory_region_size(io_hi) == ZOVA_PCI_VGA_IO_HI_SIZE);
    pci_dev->vga_regions[ZOVA_PCI_VGA_MEM] = mem;
    memory_region_attach_subregion_prio(bus->address_space_mem, ZOVA_PCI_VGA_MEM_BASE, mem, 1);
    pci_dev->vga_regions[ZOVA_PCI_VGA_IO_LO] = io_lo;
    memory_region_attach_subregion_prio(bus->address_space_io, ZOVA_PCI_VGA_IO_LO_BASE, io_lo, 1);
    pci_dev->vga_regions[ZOVA_PCI_VGA_IO_HI] = io_hi;
    memory_region_attach_subregion_prio(bus->address_space_io, ZOVA_PCI_VGA_IO_HI_BASE, io_hi, 1);
    pci_dev->has_vga = true;
    pci_update_vga(pci_dev);
}

void pci_unregister_vga(PCIDevice* pci_dev) {
    PCIBus* bus = pci_get_bus(pci_dev);
    if (!pci_dev->has_vga) {
        return;
    }
    memory_region_del_subregion(bus->address_space_mem, pci_dev->vga_regions[ZOVA_PCI_VGA_MEM]);
    memory_region_del_subregion(bus->address_space_io, pci_dev->vga_regions[ZOVA_PCI_VGA_IO_LO]);
    memory_region_del_subregion(bus->address_space_io, pci_dev->vga_regions[ZOVA_PCI_VGA_IO_HI]);
    pci_dev->has_vga = false;
}

namespace {

void range_extend(Range64* range, uint64_t lob, uint64_t upb) {
    if (range->empty()) {
        *range = {lob, upb};
    } else {
        range->lob = std::min(range->lob, lob);
        range->upb = std::max(range->upb, upb);
    }
}

uint64_t pci_bridge_pref_base(PCIDevice* d) {
    uint64_t base = uint64_t(pci_get_word(&d->config[PCI_PREF_MEMORY_BASE]) & 0xfff0) << 16;
    if (d->config[PCI_PREF_MEMORY_BASE] & PCI_PREF_RANGE_TYPE_64) {
        base |= uint64_t(pci_get_long(&d->config[PCI_PREF_BASE_UPPER32])) << 32;
    }
    return base;
}

uint64_t pci_bridge_pref_limit(PCIDevice* d) {
    uint64_t limit = (uint64_t(pci_get_word(&d->config[PCI_PREF_MEMORY_LIMIT]) & 0xfff0) << 16) | 0xfffff;
    if (d->config[PCI_PREF_MEMORY_LIMIT] & PCI_PREF_RANGE_TYPE_64) {
        limit |= uint64_t(pci_get_long(&d->config[PCI_PREF_LIMIT_UPPER32])) << 32;
    }
    return limit;
}

}  // namespace

void pci_bus_get_w64_range(PCIBus* bus, Range64* range) {
    *range = Range64{};
    constexpr uint64_t four_gib = uint64_t{1} << 32;
    for (PCIDevice* dev : bus->devices) {
        if (!dev || !(pci_get_word(&dev->config[PCI_COMMAND]) & PCI_COMMAND_MEMORY)) {
            continue;
        }
        if (pci_is_bridge_class(dev)) {
            const uint64_t lob = std::max(pci_bridge_pref_base(dev), four_gib);
            const uint64_t limit = pci_bridge_pref_limit(dev);
            if (limit >= lob) {
                range_extend(range, lob, limit);
            }
        }
        for (int i = 0; i < PCI_ROM_SLOT; ++i) {
            PCIIORegion& r = dev->io_regions[i];
            if (!r.size || (r.type & 5) != PCI_BASE_ADDRESS_MEM_TYPE_64) {
                continue;
            }
            const uint64_t addr = pci_bar_address(dev, i, r.type, r.size);
            if (addr == PCI_BAR_UNMAPPED) {
                continue;
            }
            const uint64_t lob = std::max(addr, four_gib);
            const uint64_t upb = addr + r.size - 1;
            if (upb >= lob) {
                range_extend(range, lob, upb);
            }
        }
    }
}

}  // namespace zova
