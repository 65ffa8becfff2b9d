// Advanced error reporting: the extended capability of any PCI Express function, the root-port registers that
// collect error messages, the walk of a message up through switch and root ports, and the header log with its
// queue for multiple header recording. Errors come only from the monitor; no device model raises them itself.

#pragma once

#include <cstdint>

#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"

namespace zova {

inline constexpr uint16_t PCI_EXT_CAP_ID_ERR = 0x01;
inline constexpr uint8_t PCI_ERR_VER = 2;
inline constexpr uint16_t PCI_ERR_SIZEOF = 72;

// Registers, from the start of the capability.
inline constexpr unsigned PCI_ERR_UNCOR_STATUS = 4;
inline constexpr unsigned PCI_ERR_UNCOR_MASK = 8;
inline constexpr unsigned PCI_ERR_UNCOR_SEVER = 12;
inline constexpr unsigned PCI_ERR_COR_STATUS = 16;
inline constexpr unsigned PCI_ERR_COR_MASK = 20;
inline constexpr unsigned PCI_ERR_CAP = 24;
inline constexpr unsigned PCI_ERR_HEADER_LOG = 28;
inline constexpr unsigned PCI_ERR_ROOT_COMMAND = 44;
inline constexpr unsigned PCI_ERR_ROOT_STATUS = 48;
inline constexpr unsigned PCI_ERR_ROOT_ERR_SRC = 52;
inline constexpr unsigned PCI_ERR_ROOT_SRC = 54;
inline constexpr unsigned PCI_ERR_TLP_PREFIX_LOG = 56;

inline constexpr uint32_t PCI_ERR_UNC_SUPPORTED = 0x3fff030;
inline constexpr uint32_t PCI_ERR_UNC_SEVERITY_DEFAULT = 0x462030;
inline constexpr uint32_t PCI_ERR_UNC_UNSUP = 0x100000;
inline constexpr uint32_t PCI_ERR_COR_SUPPORTED = 0xf1c1;
inline constexpr uint32_t PCI_ERR_COR_ADV_NONFATAL = 0x2000;
inline constexpr uint32_t PCI_ERR_COR_HL_OVERFLOW = 0x8000;
inline constexpr uint32_t PCI_ERR_COR_MASK_DEFAULT = 0xe000;

inline constexpr uint32_t PCI_ERR_CAP_FEP_MASK = 0x1f;
inline constexpr uint32_t PCI_ERR_CAP_ECRC_GENC = 0x20;
inline constexpr uint32_t PCI_ERR_CAP_ECRC_GENE = 0x40;
inline constexpr uint32_t PCI_ERR_CAP_ECRC_CHKC = 0x80;
inline constexpr uint32_t PCI_ERR_CAP_ECRC_CHKE = 0x100;
inline constexpr uint32_t PCI_ERR_CAP_MHRC = 0x200;
inline constexpr uint32_t PCI_ERR_CAP_MHRE = 0x400;
inline constexpr uint32_t PCI_ERR_CAP_TLP = 0x800;

inline constexpr uint32_t PCI_ERR_ROOT_CMD_COR_EN = 0x1;
inline constexpr uint32_t PCI_ERR_ROOT_CMD_NONFATAL_EN = 0x2;
inline constexpr uint32_t PCI_ERR_ROOT_CMD_FATAL_EN = 0x4;
inline constexpr uint32_t PCI_ERR_ROOT_CMD_EN_MASK = 0x7;
inline constexpr uint32_t PCI_ERR_ROOT_COR_RCV = 0x1;
inline constexpr uint32_t PCI_ERR_ROOT_MULTI_COR_RCV = 0x2;
inline constexpr uint32_t PCI_ERR_ROOT_UNCOR_RCV = 0x4;
inline constexpr uint32_t PCI_ERR_ROOT_MULTI_UNCOR_RCV = 0x8;
inline constexpr uint32_t PCI_ERR_ROOT_FIRST_FATAL = 0x10;
inline constexpr uint32_t PCI_ERR_ROOT_NONFATAL_RCV = 0x20;
inline constexpr uint32_t PCI_ERR_ROOT_FATAL_RCV = 0x40;
inline constexpr uint32_t PCI_ERR_ROOT_STATUS_REPORT_MASK = 0x7f;
inline constexpr uint32_t PCI_ERR_ROOT_IRQ_MAX = 32;
inline constexpr unsigned PCI_ERR_ROOT_IRQ_SHIFT = 27;
inline constexpr uint32_t PCI_ERR_ROOT_IRQ = 0xf8000000;

/// The most entries that the "aer_log_max" property of a port may ask for.
inline constexpr uint16_t PCIE_AER_LOG_MAX_LIMIT = 128;
inline constexpr uint16_t PCIE_AER_LOG_MAX_DEFAULT = 8;

// PCIEAERErr::flags.
inline constexpr uint16_t PCIE_AER_ERR_IS_CORRECTABLE = 0x1;
inline constexpr uint16_t PCIE_AER_ERR_MAYBE_ADVISORY = 0x2;
inline constexpr uint16_t PCIE_AER_ERR_HEADER_VALID = 0x4;
inline constexpr uint16_t PCIE_AER_ERR_TLP_PREFIX_PRESENT = 0x8;

/// The severity of a message, as the enables of Root Error Command and of Device Control encode it.
enum class PCIEAERSeverity : uint32_t { correctable = 1, non_fatal = 2, fatal = 4 };

/// An error message on its way to the root port.
struct PCIEAERMsg {
    PCIEAERSeverity severity = PCIEAERSeverity::correctable;
    uint16_t source_id = 0;
};

/// A name that the monitor command takes for an error.
struct PCIEAERErrName {
    const char* name;
    uint32_t val;
    bool correctable;
};
extern const std::span<const PCIEAERErrName> pcie_aer_err_names;

extern const VMStateDescription vmstate_pcie_aer_err;
extern const VMStateDescription vmstate_pcie_aer_log;

/// Adds the capability at `offset` and a log of dev->exp.aer_log.log_max entries.
int pcie_aer_init(PCIDevice* dev, uint8_t cap_ver, uint16_t offset, uint16_t size, Error** errp);
void pcie_aer_exit(PCIDevice* dev);
/// Call after every configuration write of a function that has the capability.
void pcie_aer_write_config(PCIDevice* dev, uint32_t addr, uint32_t val, int len);

// Root ports.
void pcie_aer_root_init(PCIDevice* dev);
void pcie_aer_root_reset(PCIDevice* dev);
void pcie_aer_root_set_vector(PCIDevice* dev, unsigned vector);
/// Call after a configuration write, with the Root Error Command that was read before it.
void pcie_aer_root_write_config(PCIDevice* dev, uint32_t addr, uint32_t val, int len, uint32_t root_cmd_prev);

/// 0; -ENOSYS when the function is not PCI Express; -EINVAL when the status has not exactly one supported bit.
int pcie_aer_inject_error(PCIDevice* dev, const PCIEAERErr* err);

}  // namespace zova
