// The CXL type-3 memory device: a persistent-memory expander whose memory and label storage area are host
// memory back ends. Its HDM decoder turns the host-physical addresses that the fixed-window routing sends it
// into device-physical addresses of its memory.

#include <cassert>
#include <cstring>

#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "hw/cxl/cxl_device.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie.h"
#include "machine/device/properties.h"
#include "machine/memory/host_memory_backend.h"

namespace zova {
namespace {

constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint16_t CXL_TYPE3_DEVICE_ID = 0x0D93;
constexpr uint8_t CXL_TYPE3_PROG_IF = 0x10;

constexpr uint8_t CXL_TYPE3_EXP_OFFSET = 0x80;
constexpr uint16_t CXL_TYPE3_SN_OFFSET = 0x100;
constexpr uint16_t CXL_TYPE3_DVSEC_OFFSET_WITH_SN = 0x10C;
constexpr uint16_t CXL_TYPE3_DOE_OFFSET = 0x190;

constexpr hwaddr ct3_reg(hwaddr offset) { return offset / 4; }

uint64_t hostmem_size(HostMemoryBackend* backend) {
    return memory_region_size(host_memory_backend_get_memory(backend));
}

void build_dvsecs(CXLType3Dev* ct3d) {
    CXLComponentState* cxl_cstate = &ct3d->cxl_cstate;
    const uint64_t size = ct3d->cxl_dstate.mem_size;

    CXLDvsecBody device(PCIE_CXL_DEVICE_DVSEC_LENGTH);
    device
        .u16(0x0A, 0x001E)                // capability: memory capable, one range, ...
        .u16(0x0C, 0x0002)                // control: memory enable
        .u16(0x12, 0x0002)                // status 2
        .u32(0x18, uint32_t(size >> 32))  // range 1 size high
        // Range 1 size low: memory info valid and active, media type 2, memory class 2.
        .u32(0x1C, uint32_t(size & 0xF0000000) | 0x4B);
    cxl_component_create_dvsec(cxl_cstate, CXL2_TYPE3_DEVICE, PCIE_CXL_DEVICE_DVSEC_LENGTH, PCIE_CXL_DEVICE_DVSEC,
                               PCIE_CXL_DEVICE_DVSEC_REVID, device.bytes);

    CXLDvsecBody regloc(REG_LOC_DVSEC_LENGTH);
    regloc
        .u32(0x0C, REG_LOC_COMPONENT_REGISTERS | 0)  // BAR 0
        .u32(0x14, REG_LOC_DEVICE_REGISTERS | 2);    // BAR 2
    cxl_component_create_dvsec(cxl_cstate, CXL2_TYPE3_DEVICE, REG_LOC_DVSEC_LENGTH, REG_LOC_DVSEC, 0, regloc.bytes);

    CXLDvsecBody gpf(GPF_DEVICE_DVSEC_LENGTH);
    gpf.u16(0x0A, 0x0603).u32(0x0C, 0x33);  // phase 2 duration and power
    cxl_component_create_dvsec(cxl_cstate, CXL2_TYPE3_DEVICE, GPF_DEVICE_DVSEC_LENGTH, GPF_DEVICE_DVSEC, 0, gpf.bytes);
}

/// Committing the decoder completes at once; the device has nothing else to do on a register write.
void ct3d_reg_write(CXLType3Dev* ct3d, hwaddr offset, uint64_t value, unsigned) {
    uint32_t* regs = ct3d->cxl_cstate.crb.cache_mem_registers.data();
    uint32_t merged = uint32_t(value);
    if (offset == CXL_HDM_DECODER0_CTRL && (merged & HDM_DECODER0_CTRL_COMMIT)) {
        merged =
            (merged & ~(HDM_DECODER0_CTRL_COMMIT | HDM_DECODER0_CTRL_ERR_NOT_COMMITTED)) | HDM_DECODER0_CTRL_COMMITTED;
    }
    regs[ct3_reg(offset)] = merged;
}

constexpr CXLCacheMemOps ct3d_cache_mem_ops{.write = hook<ct3d_reg_write>};

// CDAT.

int ct3_build_cdat_table(std::vector<std::vector<uint8_t>>* table, CXLType3Dev* ct3d) {
    if (!ct3d->hostmem) {
        return 0;
    }
    const uint64_t size = hostmem_size(ct3d->hostmem);
    constexpr uint8_t handle = 0;
    table->push_back(CDATStructure(CDAT_TYPE_DSMAS, 24)
                         .u8(4, handle)
                         .u8(5, 0x04)  // non-volatile
                         .u64(8, 0)
                         .u64(16, size)
                         .bytes);
    // Read and write latency in 10 ns units, read and write bandwidth in 1000 MB/s units.
    struct {
        uint8_t data_type;
        uint64_t base_unit;
        uint16_t entry;
    } const lbis[] = {{1, 10000, 15}, {2, 10000, 25}, {4, 1000, 16}, {5, 1000, 16}};
    for (const auto& l : lbis) {
        table->push_back(CDATStructure(CDAT_TYPE_DSLBIS, 24)
                             .u8(4, handle)
                             .u8(6, l.data_type)
                             .u64(8, l.base_unit)
                             .u16(16, l.entry)
                             .bytes);
    }
    table->push_back(CDATStructure(CDAT_TYPE_DSEMTS, 24)
                         .u8(4, handle)
                         .u8(5, 2)  // EFI memory type and attribute
                         .u64(8, 0)
                         .u64(16, size)
                         .bytes);
    return int(table->size());
}

bool ct3_doe_cdat_rsp(DOECap* doe) {
    return cxl_doe_cdat_rsp(doe, &static_cast<CXLType3Dev*>(doe->pdev)->cxl_cstate.cdat);
}

constexpr DOEProtocol doe_cdat_prot[] = {{PCI_VENDOR_ID_CXL, CXL_DOE_TABLE_ACCESS, ct3_doe_cdat_rsp}, {}};

// Configuration space.

uint32_t ct3d_config_read(PCIDevice* pci_dev, uint32_t addr, int size) {
    auto* ct3d = static_cast<CXLType3Dev*>(pci_dev);
    uint32_t val;
    if (pcie_doe_read_config(&ct3d->doe_cdat, addr, size, &val)) {
        return val;
    }
    return pci_default_read_config(pci_dev, addr, size);
}

void ct3d_config_write(PCIDevice* pci_dev, uint32_t addr, uint32_t val, int size) {
    auto* ct3d = static_cast<CXLType3Dev*>(pci_dev);
    pcie_doe_write_config(&ct3d->doe_cdat, addr, val, size);
    pci_default_write_config(pci_dev, addr, val, size);
}

// Life cycle.

bool cxl_setup_memory(CXLType3Dev* ct3d, Error** errp) {
    if (!ct3d->hostmem || !host_memory_backend_get_memory(ct3d->hostmem)) {
        error_set_msg(errp, "memdev property must be set");
        return false;
    }
    MemoryRegion* mr = host_memory_backend_get_memory(ct3d->hostmem);
    memory_region_set_nonvolatile_flag(mr, true);
    memory_region_set_enabled_flag(mr, true);
    host_memory_backend_set_mapped(ct3d->hostmem, true);
    const std::string name = ct3d->id.empty() ? std::string("cxl-type3-dpa-space")
                                              : string_printf("cxl-type3-dpa-space:%s", ct3d->id.c_str());
    address_space_setup(&ct3d->hostmem_as, mr, name);
    ct3d->hostmem_as_ready = true;
    ct3d->cxl_dstate.mem_size = memory_region_size(mr);
    if (!ct3d->lsa) {
        error_set_msg(errp, "lsa property must be set");
        return false;
    }
    return true;
}

/// Undoes what realize set up; the back end is free for others again.
void ct3_release(CXLType3Dev* ct3d) {
    cxl_doe_cdat_release(&ct3d->cxl_cstate.cdat);
    ct3d->cxl_cstate.crb.special_ops = nullptr;
    if (ct3d->hostmem_as_ready) {
        address_space_teardown(&ct3d->hostmem_as);
        ct3d->hostmem_as_ready = false;
        host_memory_backend_set_mapped(ct3d->hostmem, false);
    }
}

void ct3_realize(CXLType3Dev* ct3d, Error** errp) {
    CXLComponentState* cxl_cstate = &ct3d->cxl_cstate;
    ComponentRegisters* regs = &cxl_cstate->crb;
    if (!cxl_setup_memory(ct3d, errp)) {
        ct3_release(ct3d);
        return;
    }
    uint8_t* config = ct3d->config.data();
    config[PCI_CLASS_PROG] = CXL_TYPE3_PROG_IF;
    pci_set_word(config + PCI_CLASS_DEVICE, PCI_CLASS_MEMORY_CXL);

    pcie_endpoint_cap_init(ct3d, CXL_TYPE3_EXP_OFFSET);
    if (ct3d->sn != UINT64_MAX) {
        pcie_dev_ser_num_init(ct3d, CXL_TYPE3_SN_OFFSET, ct3d->sn);
        cxl_cstate->dvsec_offset = CXL_TYPE3_DVSEC_OFFSET_WITH_SN;
    } else {
        cxl_cstate->dvsec_offset = CXL_TYPE3_SN_OFFSET;
    }
    cxl_cstate->pdev = ct3d;
    build_dvsecs(ct3d);

    regs->special_ops = &ct3d_cache_mem_ops;
    regs->special_opaque = ct3d;
    cxl_component_register_block_init(ct3d, cxl_cstate, TYPE_CXL_TYPE3);
    pci_register_bar(ct3d, 0, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64, &regs->component_registers);

    ct3d->cxl_dstate.owner = ct3d;
    cxl_device_register_block_init(ct3d, &ct3d->cxl_dstate);
    pci_register_bar(ct3d, 2, PCI_BASE_ADDRESS_SPACE_MEMORY | PCI_BASE_ADDRESS_MEM_TYPE_64,
                     &ct3d->cxl_dstate.device_registers);

    constexpr unsigned msix_num = 1;
    if (msix_init_exclusive_bar(ct3d, msix_num, 4, errp) < 0) {
        ct3_release(ct3d);
        return;
    }
    for (unsigned i = 0; i < msix_num; ++i) {
        msix_vector_use(ct3d, i);
    }

    pcie_doe_init(ct3d, &ct3d->doe_cdat, CXL_TYPE3_DOE_OFFSET, doe_cdat_prot, true, 0);

    CDATObject* cdat = &cxl_cstate->cdat;
    cdat->build_cdat_table = [ct3d](std::vector<std::vector<uint8_t>>* table) {
        return ct3_build_cdat_table(table, ct3d);
    };
    cdat->filename = ct3d->cdat_filename;
    if (!ct3_load_cdat(cdat, errp)) {
        pcie_doe_fini(&ct3d->doe_cdat);
        ct3_release(ct3d);
        return;
    }
}

void ct3_exit(CXLType3Dev* ct3d) {
    pcie_doe_fini(&ct3d->doe_cdat);
    ct3_release(ct3d);
}

void ct3d_reset(CXLType3Dev* ct3d) {
    ComponentRegisters* regs = &ct3d->cxl_cstate.crb;
    cxl_component_register_init_common(regs->cache_mem_registers.data(), regs->cache_mem_regs_write_mask.data(),
                                       CXL2_TYPE3_DEVICE);
    cxl_device_register_init_common(&ct3d->cxl_dstate);
}

// Label storage area.

uint64_t get_lsa_size(CXLType3Dev* ct3d) { return hostmem_size(ct3d->lsa); }

uint64_t get_lsa(CXLType3Dev* ct3d, void* buf, uint64_t size, uint64_t offset) {
    MemoryRegion* mr = host_memory_backend_get_memory(ct3d->lsa);
    assert(offset + size <= memory_region_size(mr));
    std::memcpy(buf, memory_region_get_ram_ptr(mr) + offset, size);
    return size;
}

void set_lsa(CXLType3Dev* ct3d, const void* buf, uint64_t size, uint64_t offset) {
    MemoryRegion* mr = host_memory_backend_get_memory(ct3d->lsa);
    assert(offset + size <= memory_region_size(mr));
    std::memcpy(memory_region_get_ram_ptr(mr) + offset, buf, size);
    memory_region_set_dirty(mr, offset, size);
}

constexpr Property ct3_props[] = {
    PROPERTY_LINK(CXLType3Dev, hostmem, "memdev", TYPE_MEMORY_BACKEND),
    PROPERTY_LINK(CXLType3Dev, lsa, "lsa", TYPE_MEMORY_BACKEND),
    PROPERTY(CXLType3Dev, sn, "sn", UINT64_MAX),
    PROPERTY(CXLType3Dev, cdat_filename, "cdat"),
};

constexpr VMStateDescription ct3d_vmstate{.name = "cxl-type3", .unmigratable = true};

void ct3_class_init(CXLType3Class* cvc) {
    cvc->realize = hook<ct3_realize>;
    cvc->exit = hook<ct3_exit>;
    cvc->class_id = PCI_CLASS_STORAGE_EXPRESS;
    cvc->vendor_id = PCI_VENDOR_ID_INTEL;
    cvc->device_id = CXL_TYPE3_DEVICE_ID;
    cvc->revision = 1;
    cvc->config_write = ct3d_config_write;
    cvc->config_read = ct3d_config_read;
    cvc->categories |= DEVICE_CATEGORY_STORAGE;
    cvc->desc = "CXL PMEM Device (Type 3)";
    cvc->reset = hook<ct3d_reset>;
    cvc->vmsd = &ct3d_vmstate;
    device_class_set_props(cvc, ct3_props);
    cvc->get_lsa_size = get_lsa_size;
    cvc->get_lsa = get_lsa;
    cvc->set_lsa = set_lsa;
}

const TypeRegistration<CXLType3Dev, CXLType3Class> ct3d_type{{
    .name = TYPE_CXL_TYPE3,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<ct3_class_init>,
    .interfaces = {INTERFACE_CXL_DEVICE, INTERFACE_PCIE_DEVICE},
}};

/// The device-physical address that decoder 0 gives `host_addr`, when it decodes it.
bool cxl_type3_dpa(CXLType3Dev* ct3d, hwaddr host_addr, uint64_t* dpa) {
    const uint32_t* regs = ct3d->cxl_cstate.crb.cache_mem_registers.data();
    const uint64_t decoder_base =
        uint64_t(regs[ct3_reg(CXL_HDM_DECODER0_BASE_HI)]) << 32 | regs[ct3_reg(CXL_HDM_DECODER0_BASE_LO)];
    const uint64_t decoder_size =
        uint64_t(regs[ct3_reg(CXL_HDM_DECODER0_SIZE_HI)]) << 32 | regs[ct3_reg(CXL_HDM_DECODER0_SIZE_LO)];
    if (host_addr < decoder_base || host_addr - decoder_base >= decoder_size) {
        return false;
    }
    const uint64_t offset = host_addr - decoder_base;
    const uint32_t ctrl = regs[ct3_reg(CXL_HDM_DECODER0_CTRL)];
    const unsigned ig = ctrl & HDM_DECODER0_CTRL_IG_MASK;
    const unsigned iw = (ctrl & HDM_DECODER0_CTRL_IW_MASK) >> HDM_DECODER0_CTRL_IW_SHIFT;
    // The interleave selector bits, above the granularity, are not part of the device's address.
    const uint64_t above = offset & ~((uint64_t{1} << (ig + iw + 8)) - 1);
    *dpa = (above >> iw) | (offset & ((uint64_t{1} << (ig + 8)) - 1));
    return true;
}

/// The device address that an access of `size` bytes at `host_addr` reaches, when it lies in the memory.
bool cxl_type3_target(CXLType3Dev* ct3d, hwaddr host_addr, unsigned size, uint64_t* dpa) {
    if (!ct3d->hostmem || !ct3d->hostmem_as_ready || !cxl_type3_dpa(ct3d, host_addr, dpa)) {
        return false;
    }
    return *dpa < ct3d->cxl_dstate.mem_size && size <= ct3d->cxl_dstate.mem_size - *dpa;
}

}  // namespace

MemTxResult cxl_type3_read(PCIDevice* d, hwaddr host_addr, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    auto* ct3d = static_cast<CXLType3Dev*>(d);
    uint64_t dpa;
    if (!cxl_type3_target(ct3d, host_addr, size, &dpa)) {
        return MEMTX_ERROR;
    }
    MemTxResult result = MEMTX_OK;
    *data = address_space_load(&ct3d->hostmem_as, dpa, size, std::endian::little, attrs, &result);
    return result;
}

MemTxResult cxl_type3_write(PCIDevice* d, hwaddr host_addr, uint64_t data, unsigned size, MemTxAttrs attrs) {
    auto* ct3d = static_cast<CXLType3Dev*>(d);
    uint64_t dpa;
    if (!cxl_type3_target(ct3d, host_addr, size, &dpa)) {
        return MEMTX_OK;  // dropped
    }
    MemTxResult result = MEMTX_OK;
    address_space_store(&ct3d->hostmem_as, dpa, data, size, std::endian::little, attrs, &result);
    return result;
}

}  // namespace zova
