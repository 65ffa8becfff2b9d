// The persistent memory region of an NVM Express controller: the RAM of a memory back end in BAR 4, which the
// guest enables through PMRCTL and may also place at a controller base address; a read of PMRSTS writes it back
// to its file.

#include <bit>
#include <cstdint>

#include "base/util/error.h"
#include "hw/nvme/ctrl_internal.h"
#include "hw/pci/pci.h"
#include "machine/memory/host_memory_backend.h"
#include "machine/memory/memory_region.h"

namespace zova {

uint64_t nvme_pmr_size(const NvmeCtrl* n) { return memory_region_size(host_memory_backend_get_memory(n->pmr.dev)); }

bool nvme_range_is_pmr(NvmeCtrl* n, uint64_t addr, uint64_t len) {
    return nvme_addr_is_pmr(n, addr) && nvme_addr_is_pmr(n, addr + len - 1);
}

bool nvme_addr_is_pmr(NvmeCtrl* n, uint64_t addr) {
    if (!n->pmr.cmse || !host_memory_backend_get_memory(n->pmr.dev)->enabled) {
        return false;
    }
    return addr >= n->pmr.cba && addr - n->pmr.cba < nvme_pmr_size(n);
}

uint8_t* nvme_addr_to_pmr(NvmeCtrl* n, uint64_t addr) {
    return memory_region_get_ram_ptr(host_memory_backend_get_memory(n->pmr.dev)) + (addr - n->pmr.cba);
}

/// Writes the whole persistent memory region back to its file.
void nvme_pmr_sync(NvmeCtrl* n) {
    memory_region_msync_range(host_memory_backend_get_memory(n->pmr.dev), 0, nvme_pmr_size(n));
}

void nvme_write_pmrctl(NvmeCtrl* n, uint32_t value) {
    nvme_set_reg32(n, NVME_REG_PMRCTL, value);
    MemoryRegion* mr = host_memory_backend_get_memory(n->pmr.dev);
    if (value & PMRCTL_EN) {
        memory_region_set_enabled_flag(mr, true);
        nvme_set_reg32(n, NVME_REG_PMRSTS, 0);
    } else {
        memory_region_set_enabled_flag(mr, false);
        nvme_set_reg32(n, NVME_REG_PMRSTS, nvme_reg32(n, NVME_REG_PMRSTS) | PMRSTS_NRDY);
        n->pmr.cmse = false;
    }
}

void nvme_write_pmrmscl(NvmeCtrl* n, uint32_t value) {
    nvme_set_reg32(n, NVME_REG_PMRMSCL, value);
    n->pmr.cmse = false;
    if (value & PMRMSC_CMSE) {
        const uint64_t cba = uint64_t(nvme_reg32(n, NVME_REG_PMRMSCU)) << 32 | (value & ~uint32_t(0xfff));
        if (cba + nvme_pmr_size(n) < cba) {
            nvme_set_reg32(n, NVME_REG_PMRSTS, nvme_reg32(n, NVME_REG_PMRSTS) | PMRSTS_CBAI);
            return;
        }
        n->pmr.cmse = true;
        n->pmr.cba = cba;
    }
}

bool nvme_check_pmr_constraints(NvmeCtrl* n, Error** errp) {
    if (host_memory_backend_is_mapped(n->pmr.dev)) {
        error_set_msg(errp, "can't use already busy memdev: %s", host_memory_backend_get_name(n->pmr.dev).c_str());
        return false;
    }
    const uint64_t size = nvme_pmr_size(n);
    if (!std::has_single_bit(size)) {
        error_set_msg(errp, "pmr backend size needs to be power of 2 in size");
        return false;
    }
    host_memory_backend_set_mapped(n->pmr.dev, true);
    return true;
}

// The region stays hidden in its BAR until the guest enables it through PMRCTL.
void nvme_init_pmr(NvmeCtrl* n) {
    nvme_set_reg32(n, NVME_REG_PMRCAP, NVME_PMRCAP);
    MemoryRegion* mr = host_memory_backend_get_memory(n->pmr.dev);
    pci_register_bar(n, 4, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH,
                     mr);
    memory_region_set_enabled_flag(mr, false);
}

}  // namespace zova
