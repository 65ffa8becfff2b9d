// The controller memory buffer of an NVM Express controller: host memory in BAR 2, or at the controller base
// address the guest programs through CMBMSC, where the guest may place queues, lists and data that the controller
// then reaches without a DMA.

#include <cstdint>

#include "base/util/bytes.h"
#include "hw/nvme/ctrl_internal.h"
#include "hw/pci/pci.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

uint64_t nvme_cmb_size(const NvmeCtrl* n) { return uint64_t(n->params.cmb_size_mb) << 20; }

/// Where the guest finds the buffer: its BAR in the legacy mode, else the base address it programmed.
uint64_t nvme_cmb_base(NvmeCtrl* n) { return n->params.legacy_cmb ? pci_get_bar_addr(n, 2) : n->cmb.cba; }

// The controller memory buffer: plain host memory behind accessors, so that the guest's accesses and the
// controller's copies see the same bytes.
uint64_t nvme_cmb_read(NvmeCtrl* n, hwaddr addr, unsigned size) { return load_le_sized(n->cmb.buf.get() + addr, size); }

void nvme_cmb_write(NvmeCtrl* n, hwaddr addr, uint64_t data, unsigned size) {
    store_le_sized(n->cmb.buf.get() + addr, size, data);
}

constexpr MemoryRegionOps nvme_cmb_ops{
    .read = hook<nvme_cmb_read>,
    .write = hook<nvme_cmb_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

}  // namespace

bool nvme_range_is_cmb(NvmeCtrl* n, uint64_t addr, uint64_t len) {
    return nvme_reg32(n, NVME_REG_CMBSZ) && nvme_addr_is_cmb(n, addr) && nvme_addr_is_cmb(n, addr + len - 1);
}

bool nvme_addr_is_cmb(NvmeCtrl* n, uint64_t addr) {
    if (!n->cmb.cmse) {
        return false;
    }
    const uint64_t base = nvme_cmb_base(n);
    return base != PCI_BAR_UNMAPPED && addr >= base && addr - base < nvme_cmb_size(n);
}

uint8_t* nvme_addr_to_cmb(NvmeCtrl* n, uint64_t addr) { return n->cmb.buf.get() + (addr - nvme_cmb_base(n)); }

void nvme_cmb_enable_regs(NvmeCtrl* n) {
    nvme_set_reg32(n, NVME_REG_CMBLOC, nvme_reg32(n, NVME_REG_CMBLOC) | CMBLOC_ENABLED);
    nvme_set_reg32(n, NVME_REG_CMBSZ, nvme_reg32(n, NVME_REG_CMBSZ) | CMBSZ_ENABLED | n->params.cmb_size_mb << 12);
}

/// The CMB registers show the buffer while CRE is set; CMSE places it at the controller base address.
void nvme_write_cmbmsc(NvmeCtrl* n, uint64_t data, unsigned size) {
    for (unsigned i = 0; i < size; i++) {
        nvme_reg_bytes(n)[NVME_REG_CMBMSC + i] = uint8_t(data >> (8 * i));
    }
    n->cmb.cmse = false;
    const uint64_t cmbmsc = nvme_reg64(n, NVME_REG_CMBMSC);
    if (!(cmbmsc & CMBMSC_CRE)) {
        nvme_set_reg32(n, NVME_REG_CMBLOC, 0);
        nvme_set_reg32(n, NVME_REG_CMBSZ, 0);
        return;
    }
    nvme_cmb_enable_regs(n);
    if (cmbmsc & CMBMSC_CMSE) {
        const uint64_t cba = cmbmsc & ~uint64_t(0xfff);
        if (cba + nvme_cmb_size(n) < cba) {
            nvme_set_reg32(n, NVME_REG_CMBSTS, nvme_reg32(n, NVME_REG_CMBSTS) | CMBSTS_CBAI);
            return;
        }
        n->cmb.cba = cba;
        n->cmb.cmse = true;
    }
}

void nvme_init_cmb(NvmeCtrl* n) {
    const uint64_t size = nvme_cmb_size(n);
    n->cmb.buf = std::make_unique<uint8_t[]>(size);
    memory_region_init_with_ops(&n->cmb.mem, n, &nvme_cmb_ops, n, "nvme-cmb", size);
    pci_register_bar(n, 2, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64 | PCI_BASE_ADDRESS_MEM_PREFETCH,
                     &n->cmb.mem);
}

}  // namespace zova
