// Data object exchange: the extended capability through which software writes request objects to a function
// and reads back responses, one dword at a time, through two mailbox registers. The discovery protocol is
// built in; the owning device supplies a table of further protocols and forwards its configuration accesses.

#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "hw/pci/pci.h"

namespace zova {

inline constexpr uint16_t PCI_EXT_CAP_ID_DOE = 0x2e;
inline constexpr uint8_t PCI_DOE_VER = 1;
inline constexpr uint16_t PCI_DOE_SIZEOF = 24;
inline constexpr unsigned PCI_EXP_DOE_CAP = 4;
inline constexpr unsigned PCI_EXP_DOE_CTRL = 8;
inline constexpr unsigned PCI_EXP_DOE_STATUS = 12;
inline constexpr unsigned PCI_EXP_DOE_WR_DATA_MBOX = 16;
inline constexpr unsigned PCI_EXP_DOE_RD_DATA_MBOX = 20;
/// Dwords of each mailbox: the longest object that the length field can describe.
inline constexpr uint32_t PCI_DOE_DW_SIZE_MAX = 1u << 18;
inline constexpr unsigned PCI_DOE_PROTOCOL_NUM_MAX = 256;
inline constexpr uint16_t PCI_VENDOR_ID_PCI_SIG = 0x0001;
inline constexpr uint8_t PCI_SIG_DOE_DISCOVERY = 0x00;

struct DOECap;

struct DOEProtocol {
    uint16_t vendor_id = 0;  ///< 0 ends the table.
    uint8_t data_obj_type = 0;
    bool (*handle_request)(DOECap* doe) = nullptr;
};

struct DOECap {
    PCIDevice* pdev = nullptr;
    uint16_t offset = 0;
    struct {
        bool intr = false;
        uint16_t vec = 0;
    } cap;
    struct {
        bool intr = false;
    } ctrl;
    struct {
        bool busy = false;
        bool intr = false;
        bool error = false;
        bool ready = false;
    } status;
    std::vector<uint32_t> write_mbox;
    uint32_t write_mbox_len = 0;
    std::vector<uint32_t> read_mbox;
    uint32_t read_mbox_idx = 0;
    uint32_t read_mbox_len = 0;
    const DOEProtocol* protocols = nullptr;
    uint16_t protocol_num = 0;  ///< Counting discovery.
};

/// `protocols` ends with an entry whose vendor_id is 0; it may be null for discovery alone.
void pcie_doe_init(PCIDevice* dev, DOECap* doe, uint16_t offset, const DOEProtocol* protocols, bool intr, uint16_t vec);
void pcie_doe_fini(DOECap* doe);
/// False when `addr` is not one of the capability's registers; the caller then reads as usual.
bool pcie_doe_read_config(DOECap* doe, uint32_t addr, int size, uint32_t* buf);
void pcie_doe_write_config(DOECap* doe, uint32_t addr, uint32_t val, int size);

// For protocol handlers.
std::span<const uint32_t> pcie_doe_get_write_mbox_ptr(DOECap* doe);
/// The length in dwords that an object's header gives; 0 for no object.
uint32_t pcie_doe_get_obj_len(std::span<const uint32_t> obj);
/// Appends a response object, whose header gives its length. False when it does not fit in the mailbox.
bool pcie_doe_set_rsp(DOECap* doe, std::span<const uint32_t> rsp);
constexpr uint32_t pcie_doe_build_protocol(const DOEProtocol& p) {
    return uint32_t(p.data_obj_type) << 16 | p.vendor_id;
}

}  // namespace zova
