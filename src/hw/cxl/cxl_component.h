// The parts that every CXL component shares: the CXL DVSECs in its PCI Express extended configuration space,
// its 64 KiB component register block (capability array, RAS, link and HDM decoder registers), and its
// coherent device attribute table (CDAT), which software reads entry by entry over data object exchange.
// The owner embeds a CXLComponentState and maps the register block through a BAR or a system-bus region.
// Guest accesses under the global lock.

#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/util/callback.h"
#include "hw/pci/pcie_doe.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct Error;

inline constexpr uint16_t PCI_VENDOR_ID_CXL = 0x1E98;
inline constexpr uint16_t PCI_EXT_CAP_ID_DVSEC = 0x23;
inline constexpr uint8_t PCI_EXT_CAP_DVSEC_VER = 1;

inline constexpr hwaddr CXL2_COMPONENT_IO_REGION_SIZE = 0x1000;
inline constexpr hwaddr CXL2_COMPONENT_CM_REGION_SIZE = 0x1000;
inline constexpr hwaddr CXL2_COMPONENT_BLOCK_SIZE = 0x10000;
inline constexpr unsigned CXL2_COMPONENT_CM_REGS = unsigned(CXL2_COMPONENT_CM_REGION_SIZE / 4);

/// The kinds of component, which decide the capabilities of the register block.
enum CXLComponentKind : int {
    CXL2_DEVICE = 0,
    CXL2_TYPE3_DEVICE = 1,
    CXL2_LOGICAL_DEVICE = 2,
    CXL2_ROOT_PORT = 3,  ///< Also the host bridges.
    CXL2_UPSTREAM_PORT = 4,
    CXL2_DOWNSTREAM_PORT = 5,
};

// DVSEC ids.
enum CXLDvsecId : uint16_t {
    PCIE_CXL_DEVICE_DVSEC = 0,
    NON_CXL_FUNCTION_MAP_DVSEC = 2,
    EXTENSIONS_PORT_DVSEC = 3,
    GPF_PORT_DVSEC = 4,
    GPF_DEVICE_DVSEC = 5,
    PCIE_FLEXBUS_PORT_DVSEC = 7,
    REG_LOC_DVSEC = 8,
    CXL20_MAX_DVSEC,
};

// DVSEC lengths and revisions.
inline constexpr uint16_t PCIE_CXL_DEVICE_DVSEC_LENGTH = 0x38;
inline constexpr uint8_t PCIE_CXL_DEVICE_DVSEC_REVID = 1;
inline constexpr uint16_t EXTENSIONS_PORT_DVSEC_LENGTH = 0x28;
inline constexpr uint16_t GPF_PORT_DVSEC_LENGTH = 0x10;
inline constexpr uint16_t GPF_DEVICE_DVSEC_LENGTH = 0x10;
inline constexpr uint16_t PCIE_FLEXBUS_PORT_DVSEC_LENGTH = 0x14;
inline constexpr uint8_t PCIE_FLEXBUS_PORT_DVSEC_REVID = 1;
inline constexpr uint16_t REG_LOC_DVSEC_LENGTH = 0x24;
/// The port control register of the extensions DVSEC for ports.
inline constexpr uint16_t EXTENSIONS_PORT_DVSEC_PORT_CONTROL = 0x0C;
/// The header of a DVSEC: extended capability header and the two DVSEC headers; the body follows.
inline constexpr uint16_t CXL_DVSEC_HEADER_LENGTH = 10;

// Register locator entries: BAR in bits 0-2, block identifier in bits 8-15.
inline constexpr uint32_t REG_LOC_COMPONENT_REGISTERS = 1u << 8;
inline constexpr uint32_t REG_LOC_DEVICE_REGISTERS = 3u << 8;

// Cache-mem registers, offsets inside the 4 KiB block.
enum CXLCacheMemReg : hwaddr {
    CXL_CAPABILITY_HEADER = 0x000,
    CXL_RAS_REGISTERS_OFFSET = 0x080,
    CXL_RAS_UNC_ERR_STATUS = 0x080,
    CXL_RAS_UNC_ERR_MASK = 0x084,
    CXL_RAS_UNC_ERR_SEVERITY = 0x088,
    CXL_RAS_COR_ERR_STATUS = 0x08C,
    CXL_RAS_COR_ERR_MASK = 0x090,
    CXL_RAS_ERR_CAP_CTRL = 0x094,
    CXL_LINK_REGISTERS_OFFSET = 0x0D8,
    CXL_HDM_REGISTERS_OFFSET = 0x110,
    CXL_HDM_DECODER_CAPABILITY = 0x110,
    CXL_HDM_DECODER_GLOBAL_CONTROL = 0x114,
    CXL_HDM_DECODER0_BASE_LO = 0x120,
    CXL_HDM_DECODER0_BASE_HI = 0x124,
    CXL_HDM_DECODER0_SIZE_LO = 0x128,
    CXL_HDM_DECODER0_SIZE_HI = 0x12C,
    CXL_HDM_DECODER0_CTRL = 0x130,
    CXL_HDM_DECODER0_TARGET_LIST_LO = 0x134,  ///< DPA skip low in devices.
    CXL_HDM_DECODER0_TARGET_LIST_HI = 0x138,  ///< DPA skip high in devices.
    CXL_EXTSEC_REGISTERS_OFFSET = 0x260,
    CXL_SNOOP_REGISTERS_OFFSET = 0xA84,
};

// Fields of the HDM decoder registers.
inline constexpr uint32_t HDM_DECODER_CAPABILITY_TARGET_COUNT_SHIFT = 4;
inline constexpr uint32_t HDM_DECODER_CAPABILITY_TARGET_COUNT_MASK = 0xF0;
inline constexpr uint32_t HDM_DECODER0_CTRL_IG_MASK = 0xF;
inline constexpr uint32_t HDM_DECODER0_CTRL_IW_SHIFT = 4;
inline constexpr uint32_t HDM_DECODER0_CTRL_IW_MASK = 0xF0;
inline constexpr uint32_t HDM_DECODER0_CTRL_COMMIT = 1u << 9;
inline constexpr uint32_t HDM_DECODER0_CTRL_COMMITTED = 1u << 10;
inline constexpr uint32_t HDM_DECODER0_CTRL_ERR_NOT_COMMITTED = 1u << 11;

/// Operations of the owner that replace the default handling of the cache-mem registers. The write receives
/// the value already merged with the register's write mask.
struct CXLCacheMemOps {
    uint64_t (*read)(void* opaque, hwaddr offset, unsigned size) = nullptr;
    void (*write)(void* opaque, hwaddr offset, uint64_t value, unsigned size) = nullptr;
};

struct ComponentRegisters {
    MemoryRegion component_registers;  ///< The 64 KiB block.
    MemoryRegion io;
    MemoryRegion cache_mem;
    std::array<uint32_t, CXL2_COMPONENT_CM_REGS> cache_mem_registers{};
    std::array<uint32_t, CXL2_COMPONENT_CM_REGS> cache_mem_regs_write_mask{};
    const CXLCacheMemOps* special_ops = nullptr;
    void* special_opaque = nullptr;
};

// CDAT.

inline constexpr uint8_t CDAT_TYPE_DSMAS = 0;
inline constexpr uint8_t CDAT_TYPE_DSLBIS = 1;
inline constexpr uint8_t CDAT_TYPE_DSMSCIS = 2;
inline constexpr uint8_t CDAT_TYPE_DSIS = 3;
inline constexpr uint8_t CDAT_TYPE_DSEMTS = 4;
inline constexpr uint8_t CDAT_TYPE_SSLBIS = 5;
inline constexpr uint32_t CDAT_TABLE_HEADER_LENGTH = 16;
inline constexpr uint8_t CXL_DOE_TABLE_ACCESS = 2;

struct CDATEntry {
    const uint8_t* base = nullptr;
    uint32_t length = 0;
};

/// Builds the owner's structures, each a whole CDAT structure with its header; returns how many (0: nothing to
/// describe yet) or a negative errno.
using CDATBuilder = Callback<int(std::vector<std::vector<uint8_t>>* table)>;

struct CDATObject {
    std::vector<CDATEntry> entry;  ///< Entry 0 is the table header, the others the structures.
    CDATBuilder build_cdat_table;  ///< Bound to the owner.
    std::string filename;          ///< Load from this file in place of building; empty to build.
    std::vector<uint8_t> buf;      ///< The loaded file.
    std::vector<std::vector<uint8_t>> built_buf;
    std::array<uint8_t, CDAT_TABLE_HEADER_LENGTH> built_header{};
    bool to_update = false;
    size_t entry_len() const { return entry.size(); }
};

struct CXLComponentState {
    PCIDevice* pdev = nullptr;  ///< None for a host bridge.
    uint16_t dvsec_offset = 0;
    struct DvsecRange {
        uint16_t lob = 0;
        uint16_t hib = 0;
    };
    std::array<DvsecRange, CXL20_MAX_DVSEC> dvsecs{};
    ComponentRegisters crb;
    CDATObject cdat;
};

void cxl_component_register_block_init(Object* owner, CXLComponentState* cxl_cstate, const char* type);
void cxl_component_register_init_common(uint32_t* reg_state, uint32_t* write_msk, CXLComponentKind type);
/// `body` covers the whole DVSEC of `length` bytes; its first CXL_DVSEC_HEADER_LENGTH bytes are replaced by
/// the headers.
void cxl_component_create_dvsec(CXLComponentState* cxl_cstate, CXLComponentKind cxl_dev_type, uint16_t length,
                                uint16_t type, uint8_t rev, std::span<const uint8_t> body);
/// The bytes of a DVSEC being built, little-endian fields at their offsets from its start; the headers are
/// filled by cxl_component_create_dvsec.
struct CXLDvsecBody {
    std::vector<uint8_t> bytes;
    explicit CXLDvsecBody(uint16_t length) : bytes(length, 0) {}
    CXLDvsecBody& u8(size_t at, uint8_t v) {
        bytes.at(at) = v;
        return *this;
    }
    CXLDvsecBody& u16(size_t at, uint16_t v) {
        pci_set_word(&bytes.at(at), v);
        return *this;
    }
    CXLDvsecBody& u32(size_t at, uint32_t v) {
        pci_set_long(&bytes.at(at), v);
        return *this;
    }
};

/// The message and a result of 0 for an interleave that has no encoding.
uint8_t cxl_interleave_ways_enc(int iw, Error** errp);
uint8_t cxl_interleave_granularity_enc(uint64_t gran, Error** errp);
/// Logs what the guest asked of the port control register of the extensions DVSEC, which stays stored.
void cxl_port_control_check(CXLComponentState* cxl_cstate, uint32_t addr, uint32_t val);

/// Answers the table-access request in `doe`'s write mailbox from `cdat`. Each owner registers it, through a
/// handler that finds its own table, as its only DOE protocol {PCI_VENDOR_ID_CXL, CXL_DOE_TABLE_ACCESS}.
bool cxl_doe_cdat_rsp(DOECap* doe, CDATObject* cdat);
bool ct3_load_cdat(CDATObject* cdat, Error** errp);
bool ct3_build_cdat(CDATObject* cdat, Error** errp);
bool cxl_doe_cdat_update(CDATObject* cdat, Error** errp);
void cxl_doe_cdat_release(CDATObject* cdat);

/// A CDAT structure being built: its header first, little-endian fields at their offsets.
struct CDATStructure {
    std::vector<uint8_t> bytes;
    CDATStructure(uint8_t type, uint16_t length);
    CDATStructure& u8(size_t at, uint8_t value);
    CDATStructure& u16(size_t at, uint16_t value);
    CDATStructure& u64(size_t at, uint64_t value);
};

}  // namespace zova
