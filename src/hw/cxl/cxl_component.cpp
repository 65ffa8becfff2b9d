// CXL component registers, HDM decoders and DVSECs.

#include "hw/cxl/cxl_component.h"

#include <algorithm>
#include <cassert>

#include "base/util/error.h"
#include "base/util/log.h"
#include "hw/pci/pcie.h"

namespace zova {
namespace {

// Capability ids and versions of the cache-mem capability array.
constexpr uint32_t CXL_CAPABILITY_ID = 1, CXL_CAPABILITY_VERSION = 1, CXL_CACHE_MEM_VERSION = 1;
// Each id pairs with a version, and cxl_component_register_init_common packs both, with the byte
// offset of the capability's registers, into one header word of the array.
constexpr uint32_t CXL_RAS_CAPABILITY_ID = 2, CXL_RAS_CAPABILITY_VERSION = 2;
constexpr uint32_t CXL_LINK_CAPABILITY_ID = 4, CXL_LINK_CAPABILITY_VERSION = 2;
constexpr uint32_t CXL_HDM_CAPABILITY_ID = 5, CXL_HDM_CAPABILITY_VERSION = 1;
constexpr uint32_t CXL_EXTSEC_CAPABILITY_ID = 6, CXL_EXTSEC_CAPABILITY_VERSION = 1;
constexpr uint32_t CXL_SNOOP_CAPABILITY_ID = 8, CXL_SNOOP_CAPABILITY_VERSION = 1;

// HDM decoder capability: one decoder, one target, interleave on address bits 8-11 and 12-14.
constexpr uint32_t HDM_DECODER_CAPABILITY_INIT =
    (1u << HDM_DECODER_CAPABILITY_TARGET_COUNT_SHIFT) | (1u << 8) | (1u << 9);
// Write masks name the bits a guest may change; cxl_cache_mem_write_reg keeps the stored value of
// the others.
constexpr uint32_t HDM_DECODER_GLOBAL_CONTROL_MASK = 0x3;
// Bits 0-9 and 12 are writable. COMMITTED (bit 10) and ERR_NOT_COMMITTED (bit 11) stay out of the
// mask, so a guest can request a commit but cannot fake its result.
constexpr uint32_t HDM_DECODER0_CTRL_MASK = 0x13FF;
// Just bits 28-31 take writes, which holds bases and sizes to multiples of 256 MiB.
constexpr uint32_t HDM_DECODER_BASE_LO_MASK = 0xF0000000;
constexpr uint32_t RAS_UNC_ERR_MASK = 0x1CFFF;
constexpr uint32_t RAS_COR_ERR_MASK = 0x7F;

// The fields must not overlap: id in bits 0-15, version in 16-19, pointer in 20-31, so the pointer
// has to stay below 0x1000. For HDM, id 5, version 1 and pointer 0x110 give 0x11010005.
constexpr uint32_t cxl_cap_header(uint32_t id, uint32_t version, uint32_t pointer) {
    return id | version << 16 | pointer << 20;
}

// Takes a byte offset, as the CXLCacheMemReg names hold, and yields the 32-bit word there: 0x84
// becomes index 33. Nothing checks the range, so the offset must lie inside the 4 KiB block.
uint32_t& cm_reg(uint32_t* regs, hwaddr offset) { return regs[offset / 4]; }

// Sets the reset value and the write mask of each register to the same bits, so every implemented
// error starts masked and a guest can unmask it. Registers not named here keep the zeros that the
// caller filled in, including a zero write mask.
void init_ras(uint32_t* reg_state, uint32_t* write_msk) {
    cm_reg(reg_state, CXL_RAS_UNC_ERR_MASK) = RAS_UNC_ERR_MASK;
    cm_reg(write_msk, CXL_RAS_UNC_ERR_MASK) = RAS_UNC_ERR_MASK;
    cm_reg(reg_state, CXL_RAS_UNC_ERR_SEVERITY) = RAS_UNC_ERR_MASK;
    cm_reg(write_msk, CXL_RAS_UNC_ERR_SEVERITY) = RAS_UNC_ERR_MASK;
    cm_reg(reg_state, CXL_RAS_COR_ERR_MASK) = RAS_COR_ERR_MASK;
    cm_reg(write_msk, CXL_RAS_COR_ERR_MASK) = RAS_COR_ERR_MASK;
}

// Expects both arrays to be cleared already: just the capability register gets a non-zero reset
// value, and it gets no write mask, so it stays read-only. The decoder therefore starts with base,
// size and control at zero.
void init_hdm(uint32_t* reg_state, uint32_t* write_msk, CXLComponentKind type) {
    cm_reg(reg_state, CXL_HDM_DECODER_CAPABILITY) = HDM_DECODER_CAPABILITY_INIT;
    cm_reg(write_msk, CXL_HDM_DECODER_GLOBAL_CONTROL) = HDM_DECODER_GLOBAL_CONTROL_MASK;
    cm_reg(write_msk, CXL_HDM_DECODER0_BASE_LO) = HDM_DECODER_BASE_LO_MASK;
    cm_reg(write_msk, CXL_HDM_DECODER0_BASE_HI) = 0xFFFFFFFF;
    cm_reg(write_msk, CXL_HDM_DECODER0_SIZE_LO) = HDM_DECODER_BASE_LO_MASK;
    cm_reg(write_msk, CXL_HDM_DECODER0_SIZE_HI) = 0xFFFFFFFF;
    cm_reg(write_msk, CXL_HDM_DECODER0_CTRL) = HDM_DECODER0_CTRL_MASK;
    // Ports hold a target list here, devices the DPA skip, which counts in 256 MiB.
    const bool device = type <= CXL2_LOGICAL_DEVICE;
    // The comparison that sets `device` relies on the enum order, with the device kinds numbered 0
    // to 2 below the ports. A new device kind added after the ports would get the target list
    // mask.
    cm_reg(write_msk, CXL_HDM_DECODER0_TARGET_LIST_LO) = device ? HDM_DECODER_BASE_LO_MASK : 0xFFFFFFFF;
    cm_reg(write_msk, CXL_HDM_DECODER0_TARGET_LIST_HI) = 0xFFFFFFFF;
}

// An owner's read hook takes over for every register, not just the HDM ones; without one the
// stored word is returned. The 4 KiB region keeps `offset / 4` below the 1024 words of the array.
uint64_t cxl_cache_mem_read_reg(ComponentRegisters* cregs, hwaddr offset, unsigned size) {
    if (size == 8) {
        log_unimp("CXL 8 byte cache mem registers not implemented\n");
        return 0;
    }
    if (cregs->special_ops && cregs->special_ops->read) {
        return cregs->special_ops->read(cregs->special_opaque, offset, size);
    }
    return cregs->cache_mem_registers[offset / 4];
}

// Merges the guest's value under the write mask first, then either hands the result to the owner's
// hook or stores it here.
void cxl_cache_mem_write_reg(ComponentRegisters* cregs, hwaddr offset, uint64_t value, unsigned size) {
    if (size == 8) {
        log_unimp("CXL 8 byte cache mem registers not implemented\n");
        return;
    }
    uint32_t& reg = cregs->cache_mem_registers[offset / 4];
    const uint32_t mask = cregs->cache_mem_regs_write_mask[offset / 4];
    // Bits outside the mask come from the stored register. With a mask of 0xF0000000, writing
    // 0x12345678 over 0 stores 0x10000000.
    uint32_t merged = (reg & ~mask) | (uint32_t(value) & mask);
    if (cregs->special_ops && cregs->special_ops->write) {
        // The hook replaces the rest of this function: neither the store into `reg` nor the commit
        // handling below runs, so an owner that wants them has to do them itself.
        cregs->special_ops->write(cregs->special_opaque, offset, merged, size);
        return;
    }
    if (offset >= CXL_HDM_REGISTERS_OFFSET && offset <= CXL_HDM_DECODER0_TARGET_LIST_HI) {
        // The decoders steer memory accesses: views see their change as one.
        MemoryTransaction transaction;
        // A control write of 0x200 (COMMIT) is stored as 0x400 (COMMITTED), so a guest that polls
        // for the result finds it on its first read. `transaction` lives until the return, which
        // keeps the store to `reg` inside its scope.
        if (offset == CXL_HDM_DECODER0_CTRL && (merged & HDM_DECODER0_CTRL_COMMIT)) {
            // Committing completes at once.
            merged = (merged & ~(HDM_DECODER0_CTRL_COMMIT | HDM_DECODER0_CTRL_ERR_NOT_COMMITTED)) |
                     HDM_DECODER0_CTRL_COMMITTED;
        }
        reg = merged;
        return;
    }
    reg = merged;
}

constexpr MemoryRegionOps cache_mem_ops{
    .read = hook<cxl_cache_mem_read_reg>,
    .write = hook<cxl_cache_mem_write_reg>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 8},
    .impl = {.min_access_size = 4, .max_access_size = 8},
};

/// Write masks of the registers that software programs in each DVSEC, by offset from its start.
void dvsec_write_masks(uint8_t* wmask, CXLComponentKind kind, uint16_t type) {
    // `wmask` already points at the start of the DVSEC, so the offsets below are relative to it. A
    // type without a case gains no writable bits here.
    switch (type) {
    case PCIE_CXL_DEVICE_DVSEC:
        pci_set_word(wmask + 0x0C, 0x4FFD);      // control
        pci_set_word(wmask + 0x10, 0x0F);        // control 2
        pci_set_word(wmask + 0x14, 0x01);        // lock
        pci_set_long(wmask + 0x20, 0xFFFFFFFF);  // range 1 base high
        pci_set_long(wmask + 0x24, 0xF0000000);  // range 1 base low
        pci_set_long(wmask + 0x30, 0xFFFFFFFF);  // range 2 base high
        pci_set_long(wmask + 0x34, 0xF0000000);  // range 2 base low
        break;
    case EXTENSIONS_PORT_DVSEC:
        pci_set_word(wmask + EXTENSIONS_PORT_DVSEC_PORT_CONTROL, 0x400F);
        pci_set_byte(wmask + 0x0E, 0xFF);  // alternate bus base
        pci_set_byte(wmask + 0x0F, 0xFF);  // alternate bus limit
        // The low four bits of these four words stay read-only, so a guest can change the
        // addresses only in steps of 16 in register units.
        for (unsigned at : {0x10u, 0x12u, 0x14u, 0x16u}) {
            pci_set_word(wmask + at, 0xFFF0);  // alternate memory and prefetchable base and limit
        }
        pci_set_long(wmask + 0x18, 0xFFFFFFFF);  // alternate prefetchable base high
        pci_set_long(wmask + 0x1C, 0xFFFFFFFF);  // alternate prefetchable limit high
        break;
    case GPF_PORT_DVSEC:
        pci_set_word(wmask + 0x0C, 0x0F0F);  // phase 1 control
        pci_set_word(wmask + 0x0E, 0x0F0F);  // phase 2 control
        break;
    case GPF_DEVICE_DVSEC:
        pci_set_word(wmask + 0x0A, 0x0F0F);      // phase 2 duration
        pci_set_long(wmask + 0x0C, 0xFFFFFFFF);  // phase 2 power
        break;
    case PCIE_FLEXBUS_PORT_DVSEC:
        // The two port kinds differ in bit 6 alone, which is writable for downstream ports. For
        // other kinds no write mask is set here.
        if (kind == CXL2_ROOT_PORT) {
            pci_set_byte(wmask + 0x0C, 0xBD);
        } else if (kind == CXL2_DOWNSTREAM_PORT) {
            pci_set_byte(wmask + 0x0C, 0xFD);
        }
        break;
    default: break;  // the register locator has nothing to write
    }
}

}  // namespace

// Builds the regions only; the register contents come from cxl_component_register_init_common.
// Both subregions receive `cregs` as their opaque pointer, so the state must stay at its address
// while they exist.
void cxl_component_register_block_init(Object* owner, CXLComponentState* cxl_cstate, const char* type) {
    ComponentRegisters* cregs = &cxl_cstate->crb;
    memory_region_init_container(&cregs->component_registers, owner, type, CXL2_COMPONENT_BLOCK_SIZE);
    // The CXL.io registers are reserved.
    memory_region_init_with_ops(&cregs->io, owner, nullptr, cregs, ".io", CXL2_COMPONENT_IO_REGION_SIZE);
    memory_region_init_with_ops(&cregs->cache_mem, owner, &cache_mem_ops, cregs, ".cache_mem",
                                CXL2_COMPONENT_CM_REGION_SIZE);
    // The I/O part covers 0x0000-0x0FFF and the cache-mem part 0x1000-0x1FFF of the 64 KiB
    // container; nothing is attached above them.
    memory_region_attach_subregion(&cregs->component_registers, 0, &cregs->io);
    memory_region_attach_subregion(&cregs->component_registers, CXL2_COMPONENT_IO_REGION_SIZE, &cregs->cache_mem);
}

// Both arrays must hold CXL2_COMPONENT_CM_REGS words. They are rewritten in full, so calling this
// again returns the block to its initial state and drops what the guest programmed.
void cxl_component_register_init_common(uint32_t* reg_state, uint32_t* write_msk, CXLComponentKind type) {
    // `caps` is both the count advertised in the array header and the level at which the function
    // stops. The sets nest: 2 means RAS and link, 3 adds HDM, 5 adds the last two. Count and
    // headers must change together.
    int caps = 0;
    switch (type) {
    case CXL2_DEVICE:
    case CXL2_DOWNSTREAM_PORT: caps = 2; break;
    case CXL2_TYPE3_DEVICE:
    case CXL2_LOGICAL_DEVICE:
    case CXL2_UPSTREAM_PORT: caps = 3; break;
    case CXL2_ROOT_PORT: caps = 5; break;
    // With assertions compiled out, abort() still stops an unknown kind from going on with no
    // capabilities.
    default: assert(false && "unknown CXL component kind"); abort();
    }
    std::fill_n(reg_state, CXL2_COMPONENT_CM_REGS, 0);
    std::fill_n(write_msk, CXL2_COMPONENT_CM_REGS, 0);

    // The count leaves out this header itself: three capabilities give 0x03110001.
    reg_state[0] =
        uint32_t(caps) << 24 | CXL_CACHE_MEM_VERSION << 20 | CXL_CAPABILITY_VERSION << 16 | CXL_CAPABILITY_ID;
    reg_state[1] = cxl_cap_header(CXL_RAS_CAPABILITY_ID, CXL_RAS_CAPABILITY_VERSION, CXL_RAS_REGISTERS_OFFSET);
    init_ras(reg_state, write_msk);
    reg_state[2] = cxl_cap_header(CXL_LINK_CAPABILITY_ID, CXL_LINK_CAPABILITY_VERSION, CXL_LINK_REGISTERS_OFFSET);
    // Kinds that stop here keep zero write masks on the HDM offsets, so guest writes there have no
    // effect under the default handling.
    if (caps < 3) {
        return;
    }
    reg_state[3] = cxl_cap_header(CXL_HDM_CAPABILITY_ID, CXL_HDM_CAPABILITY_VERSION, CXL_HDM_REGISTERS_OFFSET);
    init_hdm(reg_state, write_msk, type);
    if (caps < 5) {
        return;
    }
    reg_state[4] = cxl_cap_header(CXL_EXTSEC_CAPABILITY_ID, CXL_EXTSEC_CAPABILITY_VERSION, CXL_EXTSEC_REGISTERS_OFFSET);
    reg_state[5] = cxl_cap_header(CXL_SNOOP_CAPABILITY_ID, CXL_SNOOP_CAPABILITY_VERSION, CXL_SNOOP_REGISTERS_OFFSET);
}

// DVSECs are laid back to back from `dvsec_offset`, which the owner must set to at least
// PCI_CONFIG_SPACE_SIZE before the first call. `pdev` must be set too, which rules out host
// bridges.
void cxl_component_create_dvsec(CXLComponentState* cxl_cstate, CXLComponentKind cxl_dev_type, uint16_t length,
                                uint16_t type, uint8_t rev, std::span<const uint8_t> body) {
    PCIDevice* pdev = cxl_cstate->pdev;
    const uint16_t offset = cxl_cstate->dvsec_offset;
    assert(offset >= PCI_CONFIG_SPACE_SIZE && offset + length < PCIE_CONFIG_SPACE_SIZE);
    // These limits match the header fields packed below: 4 bits for the revision and 12 for the
    // length. `type` also indexes `dvsecs`.
    assert(length < PCIE_CONFIG_SPACE_SIZE && rev < 16 && type < CXL20_MAX_DVSEC);
    assert(body.size() == length && length >= CXL_DVSEC_HEADER_LENGTH);

    pcie_add_capability(pdev, PCI_EXT_CAP_ID_DVSEC, PCI_EXT_CAP_DVSEC_VER, offset, length);
    uint8_t* config = pdev->config.data() + offset;
    // Vendor in bits 0-15, revision in 16-19, length in 20-31: revision 1 and length 0x38 give
    // 0x03811E98.
    pci_set_long(config + 4, uint32_t(PCI_VENDOR_ID_CXL) | uint32_t(rev) << 16 | uint32_t(length) << 20);
    pci_set_word(config + 8, type);
    // The first ten bytes of `body` are skipped, since copying them would overwrite the headers.
    std::copy(body.begin() + CXL_DVSEC_HEADER_LENGTH, body.end(), config + CXL_DVSEC_HEADER_LENGTH);
    dvsec_write_masks(pdev->wmask.data() + offset, cxl_dev_type, type);

    // `hib` is inclusive. A DVSEC of 0x38 bytes at 0x100 records 0x100-0x137, and the next one
    // starts at 0x138. A second DVSEC of the same type would replace the recorded range.
    cxl_cstate->dvsecs[type] = {offset, uint16_t(offset + length - 1)};
    cxl_cstate->dvsec_offset = uint16_t(offset + length);
}

// Powers of two encode as their logarithm, and three times a power of two as 8 plus the logarithm:
// 12 is 3 * 4, so 8 + 2 = 0xA. The 0 returned on failure is also the code for one way, so callers
// must look at `errp`.
uint8_t cxl_interleave_ways_enc(int iw, Error** errp) {
    switch (iw) {
    case 1: return 0x0;
    case 2: return 0x1;
    case 4: return 0x2;
    case 8: return 0x3;
    case 16: return 0x4;
    case 3: return 0x8;
    case 6: return 0x9;
    case 12: return 0xA;
    default: error_set_msg(errp, "Interleave ways: %d not supported", iw); return 0;
    }
}

// The code is log2(gran) - 8: 4096 is 2^12 and gives 4. As above, 0 is a valid code too (256
// bytes), and only the error tells a failure apart.
uint8_t cxl_interleave_granularity_enc(uint64_t gran, Error** errp) {
    switch (gran) {
    case 256: return 0;
    case 512: return 1;
    case 1024: return 2;
    case 2048: return 3;
    case 4096: return 4;
    case 8192: return 5;
    case 16384: return 6;
    default: error_set_msg(errp, "Interleave granularity: %lu invalid", gran); return 0;
    }
}

// `addr` is an offset in configuration space. A `lob` of 0 means that the DVSEC was never created,
// since real ones start past the first 256 bytes; without that test, address 0x0C would match.
void cxl_port_control_check(CXLComponentState* cxl_cstate, uint32_t addr, uint32_t val) {
    const uint16_t dvsec = cxl_cstate->dvsecs[EXTENSIONS_PORT_DVSEC].lob;
    if (!dvsec || addr != uint32_t(dvsec) + EXTENSIONS_PORT_DVSEC_PORT_CONTROL) {
        return;
    }
    if (val & (1u << 0)) {
        log_unimp("SBR mask control is not supported\n");
    }
    if (val & (1u << 2)) {
        log_unimp("Alt Memory & ID space is not supported\n");
    }
}

}  // namespace zova
