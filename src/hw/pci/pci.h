// PCI functions and the buses they sit on: configuration space with its masks, capabilities, BARs and their
// mapping, INTx interrupts and their routing, and lookups over the topology. Everything here runs under the big
// lock. A function's configuration arrays are owned by the function and exist from its registration on a bus
// until it is unrealized.

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/util/byte_order.h"
#include "base/util/notifier.h"
#include "hw/pci/msi.h"
#include "machine/device/device.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_PCI_DEVICE[] = "pci-device";
inline constexpr char TYPE_PCI_BUS[] = "PCI";
inline constexpr char TYPE_PCIE_BUS[] = "PCIE";
inline constexpr char TYPE_CXL_BUS[] = "CXL";
inline constexpr char INTERFACE_CONVENTIONAL_PCI_DEVICE[] = "conventional-pci-device";
inline constexpr char INTERFACE_PCIE_DEVICE[] = "pci-express-device";
inline constexpr char INTERFACE_CXL_DEVICE[] = "cxl-device";

/// The vendor id of the functions that this system makes up itself.
inline constexpr uint16_t PCI_VENDOR_ID_ZOVA = 0x1b36;
inline constexpr uint16_t PCI_DEVICE_ID_ZOVA_PCIE_HOST = 0x0008;
inline constexpr uint16_t PCI_DEVICE_ID_ZOVA_TEST = 0x0005;
inline constexpr uint16_t PCI_DEVICE_ID_ZOVA_SDHCI = 0x0007;
inline constexpr uint16_t PCI_DEVICE_ID_ZOVA_PVPANIC = 0x0011;
inline constexpr uint16_t PCI_VENDOR_ID_BOCHS = 0x1234;
inline constexpr uint16_t PCI_DEVICE_ID_BOCHS_VGA = 0x1111;
inline constexpr uint16_t PCI_SUBVENDOR_ID_DEFAULT = 0x1af4;
inline constexpr uint16_t PCI_SUBDEVICE_ID_DEFAULT = 0x1100;

inline constexpr unsigned PCI_CONFIG_SPACE_SIZE = 256;
inline constexpr unsigned PCIE_CONFIG_SPACE_SIZE = 4096;
inline constexpr int PCI_NUM_REGIONS = 7;
inline constexpr int PCI_ROM_SLOT = 6;
inline constexpr int PCI_NUM_PINS = 4;
inline constexpr int PCI_DEVFN_MAX = 256;
inline constexpr uint64_t PCI_BAR_UNMAPPED = ~uint64_t{0};

constexpr int PCI_DEVFN(int slot, int func) { return ((slot & 0x1f) << 3) | (func & 7); }
constexpr int PCI_SLOT(int devfn) { return (devfn >> 3) & 0x1f; }
constexpr int PCI_FUNC(int devfn) { return devfn & 7; }
constexpr int PCI_BUILD_BDF(int bus, int devfn) { return (bus << 8) | devfn; }

// Standard configuration registers.
inline constexpr unsigned PCI_VENDOR_ID = 0x00;
inline constexpr unsigned PCI_DEVICE_ID = 0x02;
inline constexpr unsigned PCI_COMMAND = 0x04;
inline constexpr unsigned PCI_STATUS = 0x06;
inline constexpr unsigned PCI_REVISION_ID = 0x08;
inline constexpr unsigned PCI_CLASS_PROG = 0x09;
inline constexpr unsigned PCI_CLASS_DEVICE = 0x0a;
inline constexpr unsigned PCI_CACHE_LINE_SIZE = 0x0c;
inline constexpr unsigned PCI_LATENCY_TIMER = 0x0d;
inline constexpr unsigned PCI_HEADER_TYPE = 0x0e;
inline constexpr unsigned PCI_BASE_ADDRESS_0 = 0x10;
inline constexpr unsigned PCI_CARDBUS_CIS = 0x28;
inline constexpr unsigned PCI_SUBSYSTEM_VENDOR_ID = 0x2c;
inline constexpr unsigned PCI_SUBSYSTEM_ID = 0x2e;
inline constexpr unsigned PCI_ROM_ADDRESS = 0x30;
inline constexpr unsigned PCI_CAPABILITY_LIST = 0x34;
inline constexpr unsigned PCI_INTERRUPT_LINE = 0x3c;
inline constexpr unsigned PCI_INTERRUPT_PIN = 0x3d;
inline constexpr unsigned PCI_CONFIG_HEADER_SIZE = 0x40;

// The type-1 header of a bridge.
inline constexpr unsigned PCI_PRIMARY_BUS = 0x18;
inline constexpr unsigned PCI_SECONDARY_BUS = 0x19;
inline constexpr unsigned PCI_SUBORDINATE_BUS = 0x1a;
inline constexpr unsigned PCI_SEC_LATENCY_TIMER = 0x1b;
inline constexpr unsigned PCI_IO_BASE = 0x1c;
inline constexpr unsigned PCI_IO_LIMIT = 0x1d;
inline constexpr unsigned PCI_SEC_STATUS = 0x1e;
inline constexpr unsigned PCI_MEMORY_BASE = 0x20;
inline constexpr unsigned PCI_MEMORY_LIMIT = 0x22;
inline constexpr unsigned PCI_PREF_MEMORY_BASE = 0x24;
inline constexpr unsigned PCI_PREF_MEMORY_LIMIT = 0x26;
inline constexpr unsigned PCI_PREF_BASE_UPPER32 = 0x28;
inline constexpr unsigned PCI_PREF_LIMIT_UPPER32 = 0x2c;
inline constexpr unsigned PCI_IO_BASE_UPPER16 = 0x30;
inline constexpr unsigned PCI_IO_LIMIT_UPPER16 = 0x32;
inline constexpr unsigned PCI_ROM_ADDRESS1 = 0x38;
inline constexpr unsigned PCI_BRIDGE_CONTROL = 0x3e;
inline constexpr unsigned PCI_CB_SUBSYSTEM_VENDOR_ID = 0x40;
inline constexpr unsigned PCI_CB_SUBSYSTEM_ID = 0x42;

inline constexpr uint16_t PCI_COMMAND_IO = 0x1;
inline constexpr uint16_t PCI_COMMAND_MEMORY = 0x2;
inline constexpr uint16_t PCI_COMMAND_MASTER = 0x4;
inline constexpr uint16_t PCI_COMMAND_SERR = 0x100;
inline constexpr uint16_t PCI_COMMAND_INTX_DISABLE = 0x400;
inline constexpr uint16_t PCI_STATUS_INTERRUPT = 0x08;
inline constexpr uint16_t PCI_STATUS_CAP_LIST = 0x10;
inline constexpr uint16_t PCI_STATUS_W1C = 0xf900;
inline constexpr uint8_t PCI_HEADER_TYPE_NORMAL = 0;
inline constexpr uint8_t PCI_HEADER_TYPE_BRIDGE = 1;
inline constexpr uint8_t PCI_HEADER_TYPE_CARDBUS = 2;
inline constexpr uint8_t PCI_HEADER_TYPE_MULTI_FUNCTION = 0x80;
inline constexpr uint16_t PCI_BRIDGE_CTL_BUS_RESET = 0x40;
inline constexpr uint16_t PCI_BRIDGE_CTL_DISCARD_STATUS = 0x400;
inline constexpr uint16_t PCI_PREF_RANGE_TYPE_64 = 0x1;

inline constexpr uint8_t PCI_BASE_ADDRESS_SPACE_IO = 0x1;
inline constexpr uint8_t PCI_BASE_ADDRESS_SPACE_MEMORY = 0x0;
inline constexpr uint8_t PCI_BASE_ADDRESS_MEM_TYPE_64 = 0x4;
inline constexpr uint8_t PCI_BASE_ADDRESS_MEM_PREFETCH = 0x8;
inline constexpr uint32_t PCI_ROM_ADDRESS_ENABLE = 0x1;

inline constexpr uint8_t PCI_CAP_ID_MSI = 0x05;
inline constexpr uint8_t PCI_CAP_ID_EXP = 0x10;
inline constexpr uint8_t PCI_CAP_ID_MSIX = 0x11;
inline constexpr unsigned PCI_CAP_FLAGS = 2;
inline constexpr unsigned PCI_EXP_FLAGS_TYPE_SHIFT = 4;
inline constexpr uint8_t PCI_EXP_TYPE_ROOT_PORT = 0x4;
inline constexpr uint8_t PCI_EXP_TYPE_DOWNSTREAM = 0x6;
inline constexpr uint8_t PCI_EXP_TYPE_PCI_BRIDGE = 0x7;

// Class codes: the base class in the high byte, the subclass in the low one.
inline constexpr uint16_t PCI_CLASS_STORAGE_SCSI = 0x0100;
inline constexpr uint16_t PCI_CLASS_STORAGE_RAID = 0x0104;
inline constexpr uint16_t PCI_CLASS_STORAGE_EXPRESS = 0x0108;
inline constexpr uint16_t PCI_CLASS_STORAGE_OTHER = 0x0180;
inline constexpr uint16_t PCI_CLASS_NETWORK_ETHERNET = 0x0200;
inline constexpr uint16_t PCI_CLASS_NETWORK_OTHER = 0x0280;
inline constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr uint16_t PCI_CLASS_DISPLAY_OTHER = 0x0380;
inline constexpr uint16_t PCI_CLASS_MEMORY_RAM = 0x0500;
inline constexpr uint16_t PCI_CLASS_MEMORY_CXL = 0x0502;
inline constexpr uint16_t PCI_CLASS_BRIDGE_HOST = 0x0600;
inline constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;
inline constexpr uint16_t PCI_CLASS_BRIDGE_OTHER = 0x0680;
inline constexpr uint16_t PCI_CLASS_COMMUNICATION_SERIAL = 0x0700;
inline constexpr uint16_t PCI_CLASS_COMMUNICATION_OTHER = 0x0780;
inline constexpr uint16_t PCI_CLASS_SYSTEM_SDHCI = 0x0805;
inline constexpr uint16_t PCI_CLASS_SYSTEM_OTHER = 0x0880;
inline constexpr uint16_t PCI_CLASS_INPUT_KEYBOARD = 0x0900;
inline constexpr uint16_t PCI_CLASS_INPUT_MOUSE = 0x0902;
inline constexpr uint16_t PCI_CLASS_INPUT_OTHER = 0x0980;
inline constexpr uint16_t PCI_CLASS_SERIAL_USB = 0x0c03;
inline constexpr uint16_t PCI_CLASS_SERIAL_CANBUS = 0x0c09;
inline constexpr uint16_t PCI_CLASS_OTHERS = 0x00ff;

/// Bits of PCIDevice::cap_present.
enum : uint32_t {
    ZOVA_PCI_CAP_MSI = 1 << 0,
    ZOVA_PCI_CAP_MSIX = 1 << 1,
    ZOVA_PCI_CAP_EXPRESS = 1 << 2,
    ZOVA_PCI_CAP_MULTIFUNCTION = 1 << 3,
    ZOVA_PCI_SHPC = 1 << 5,
    ZOVA_PCI_CAP_SLOTID = 1 << 6,
    ZOVA_PCIE_SLTCAP_PCP = 1 << 7,
    ZOVA_PCIE_LNKSTA_DLLLA = 1 << 8,
    ZOVA_PCIE_EXTCAP_INIT = 1 << 9,
    ZOVA_PCIE_CAP_CXL = 1 << 10,
};

inline constexpr uint64_t ZOVA_PCI_VGA_MEM_BASE = 0xa0000;
inline constexpr uint64_t ZOVA_PCI_VGA_MEM_SIZE = 0x20000;
inline constexpr uint64_t ZOVA_PCI_VGA_IO_LO_BASE = 0x3b0;
inline constexpr uint64_t ZOVA_PCI_VGA_IO_LO_SIZE = 0xc;
inline constexpr uint64_t ZOVA_PCI_VGA_IO_HI_BASE = 0x3c0;
inline constexpr uint64_t ZOVA_PCI_VGA_IO_HI_SIZE = 0x20;
enum { ZOVA_PCI_VGA_MEM, ZOVA_PCI_VGA_IO_LO, ZOVA_PCI_VGA_IO_HI, ZOVA_PCI_VGA_NUM_REGIONS };

struct NICDescription;
struct PCIBus;
struct PCIDevice;
struct SHPCDevice;
struct ZOVAFile;

/// One base address register, or the expansion ROM.
struct PCIIORegion {
    uint64_t addr = PCI_BAR_UNMAPPED;  ///< Where it is mapped on the bus.
    uint64_t size = 0;                 ///< 0: not registered.
    uint8_t type = 0;
    MemoryRegion* memory = nullptr;
    MemoryRegion* address_space = nullptr;
};

/// The platform interrupt that an INTx pin reaches.
struct PCIINTxRoute {
    enum Mode { ENABLED = 0, INVERTED = 1, DISABLED = 2 } mode = DISABLED;
    int irq = -1;
};

enum PCIReqIDType { PCI_REQ_ID_INVALID = 0, PCI_REQ_ID_BDF = 1, PCI_REQ_ID_SECONDARY_BUS = 2 };

struct PCIReqIDCache {
    PCIDevice* dev = nullptr;
    PCIReqIDType type = PCI_REQ_ID_INVALID;
};

using PCIConfigReadFunc = uint32_t (*)(PCIDevice* dev, uint32_t address, int len);
using PCIConfigWriteFunc = void (*)(PCIDevice* dev, uint32_t address, uint32_t value, int len);
using PCIINTxRoutingNotifier = void (*)(PCIDevice* dev);
using MSIVectorUseNotifier = int (*)(PCIDevice* dev, unsigned vector, MSIMessage msg);
using MSIVectorReleaseNotifier = void (*)(PCIDevice* dev, unsigned vector);
using MSIVectorPollNotifier = void (*)(PCIDevice* dev, unsigned vector_start, unsigned vector_end);

/// One error of advanced error reporting: raised, queued in the log and saved with it.
struct PCIEAERErr {
    uint32_t status = 0;  ///< Exactly one bit of the uncorrectable or correctable status register.
    uint16_t source_id = 0;
    uint16_t flags = 0;
    std::array<uint32_t, 4> header = {};
    std::array<uint32_t, 4> prefix = {};
};

/// The error log of a function's advanced error reporting: errors that wait for the header log.
struct PCIEAERLog {
    uint16_t log_num = 0;
    uint16_t log_max = 0;
    std::vector<PCIEAERErr> log;  ///< log_max entries; the first log_num are queued.
};

/// A physical function's side of SR-IOV: the virtual functions it has made.
struct PCIESriovPF {
    uint16_t num_vfs = 0;  ///< Made now.
    std::array<uint8_t, PCI_NUM_REGIONS - 1> vf_bar_type = {};
    std::string vfname;  ///< The type of the virtual functions.
    std::vector<PCIDevice*> vf;
};

/// A virtual function's side: it is one exactly when it has a physical function.
struct PCIESriovVF {
    PCIDevice* pf = nullptr;
    uint16_t vf_number = 0;
};

/// The PCI Express state of a function.
struct PCIExpressDevice {
    uint8_t exp_cap = 0;         ///< Offset of the PCI Express capability; 0: none.
    uint8_t pm_cap = 0;          ///< Offset of the power management capability; 0: none.
    bool hpev_notified = false;  ///< The hot-plug interrupt condition as last signalled.
    uint16_t aer_cap = 0;
    PCIEAERLog aer_log;
    uint16_t acs_cap = 0;
    uint16_t ats_cap = 0;
    uint16_t sriov_cap = 0;  ///< Offset of the SR-IOV capability; 0: none.
    PCIESriovPF sriov_pf;
    PCIESriovVF sriov_vf;
};

struct PCIDevice : Device {
    // Out of line, where the hot-plug controller is a complete type.
    PCIDevice();
    ~PCIDevice();

    bool has_power = false;
    std::vector<uint8_t> config;   ///< What the guest reads.
    std::vector<uint8_t> cmask;    ///< Bits that loading saved state checks.
    std::vector<uint8_t> wmask;    ///< Bits the guest can write.
    std::vector<uint8_t> w1cmask;  ///< Bits the guest clears by writing 1.
    std::vector<uint8_t> used;     ///< Bytes that capabilities take.
    int32_t devfn = -1;            ///< -1 until registered, or to ask for any free slot.
    PCIReqIDCache requester_id_cache;
    std::string name;
    std::array<PCIIORegion, PCI_NUM_REGIONS> io_regions;
    AddressSpace bus_master_as;
    MemoryRegion bus_master_container_region;
    MemoryRegion bus_master_enable_region;
    bool bus_master_as_initialized = false;
    PCIConfigReadFunc config_read = nullptr;
    PCIConfigWriteFunc config_write = nullptr;
    std::array<MemoryRegion*, ZOVA_PCI_VGA_NUM_REGIONS> vga_regions = {};
    bool has_vga = false;
    uint8_t irq_state = 0;
    uint32_t cap_present = ZOVA_PCIE_LNKSTA_DLLLA | ZOVA_PCIE_EXTCAP_INIT;
    int32_t version_id = 2;

    // MSI-X.
    uint8_t msix_cap = 0;
    int msix_entries_nr = 0;
    std::vector<uint8_t> msix_table;
    std::vector<uint8_t> msix_pba;
    std::vector<unsigned> msix_entry_used;
    bool msix_function_masked = false;
    MemoryRegion msix_table_mmio;
    MemoryRegion msix_pba_mmio;
    MemoryRegion msix_exclusive_bar;
    MSIVectorUseNotifier msix_vector_use_notifier = nullptr;
    MSIVectorReleaseNotifier msix_vector_release_notifier = nullptr;
    MSIVectorPollNotifier msix_vector_poll_notifier = nullptr;

    // MSI.
    uint8_t msi_cap = 0;
    void (*msi_trigger)(PCIDevice* dev, MSIMessage msg) = nullptr;
    MSIMessage (*msi_prepare_message)(PCIDevice* dev, unsigned vector) = nullptr;
    MSIMessage (*msix_prepare_message)(PCIDevice* dev, unsigned vector) = nullptr;

    std::optional<std::string> romfile;  ///< Empty is no ROM, even where the class has one.
    bool romfile_is_default = false;     ///< Realize copied romfile from the class; unrealize unsets it again.
    uint32_t romsize = UINT32_MAX;
    uint32_t rom_bar = 1;
    bool has_rom = false;
    MemoryRegion rom;

    PCIExpressDevice exp;
    std::unique_ptr<SHPCDevice> shpc;  ///< The standard hot-plug controller, if any.

    PCIINTxRoutingNotifier intx_routing_notifier = nullptr;
    std::string failover_pair_id;
    /// A failover primary that was unplugged for a migration: the guest's removal leaves it in place, for a
    /// migration that fails plugs it back.
    bool partially_hotplugged = false;
    uint32_t acpi_index = 0;
};

struct PCIDeviceClass : DeviceClass {
    void (*realize)(PCIDevice* dev, Error** errp) = nullptr;
    void (*exit)(PCIDevice* dev) = nullptr;
    PCIConfigReadFunc config_read = nullptr;
    PCIConfigWriteFunc config_write = nullptr;
    uint16_t vendor_id = 0;
    uint16_t device_id = 0;
    uint8_t revision = 0;
    uint16_t class_id = 0;
    uint16_t subsystem_vendor_id = 0;
    uint16_t subsystem_id = 0;
    bool is_bridge = false;  ///< The function has a type-1 header.
    const char* romfile = nullptr;
};

inline constexpr ObjectCast<PCIDevice> PCI_DEVICE{TYPE_PCI_DEVICE};
inline constexpr ClassCast<PCIDeviceClass> PCI_DEVICE_CLASS{TYPE_PCI_DEVICE};
inline constexpr ClassOf<PCIDeviceClass> PCI_DEVICE_GET_CLASS{TYPE_PCI_DEVICE};

enum : uint32_t {
    PCI_BUS_IS_ROOT = 1 << 0,
    PCI_BUS_EXTENDED_CONFIG_SPACE = 1 << 1,
};

using pci_set_irq_fn = void (*)(void* opaque, int irq_num, int level);
using pci_map_irq_fn = int (*)(PCIDevice* dev, int pin);
using pci_route_irq_fn = PCIINTxRoute (*)(void* opaque, int pin);
using PCIIOMMUFunc = AddressSpace* (*)(PCIBus* bus, void* opaque, int devfn);

struct PCIBus : Bus {
    uint32_t flags = 0;
    PCIIOMMUFunc iommu_fn = nullptr;
    void* iommu_opaque = nullptr;
    uint8_t devfn_min = 0;
    uint32_t slot_reserved_mask = 0;
    pci_set_irq_fn set_irq = nullptr;
    pci_map_irq_fn map_irq = nullptr;
    pci_route_irq_fn route_intx_to_irq = nullptr;
    void* irq_opaque = nullptr;
    std::array<PCIDevice*, PCI_DEVFN_MAX> devices = {};
    PCIDevice* parent_dev = nullptr;
    MemoryRegion* address_space_mem = nullptr;
    MemoryRegion* address_space_io = nullptr;
    std::vector<PCIBus*> child;  ///< Secondary buses below this one, in the order they were made.
    int32_t nirq = 0;
    std::vector<int32_t> irq_count;
    Notifier machine_done;
};

struct PCIBusClass : BusClass {
    int (*bus_num)(PCIBus* bus) = nullptr;
    uint16_t (*numa_node)(PCIBus* bus) = nullptr;
};

inline constexpr ObjectCast<PCIBus> PCI_BUS{TYPE_PCI_BUS};
inline constexpr ClassOf<PCIBusClass> PCI_BUS_GET_CLASS{TYPE_PCI_BUS};

// Root buses, for host bridges.

void pci_root_bus_init(PCIBus* bus, size_t size, Device* parent, std::string_view name, MemoryRegion* mem,
                       MemoryRegion* io, uint8_t devfn_min, std::string_view type_name);
PCIBus* pci_root_bus_new(Device* parent, std::string_view name, MemoryRegion* mem, MemoryRegion* io, uint8_t devfn_min,
                         std::string_view type_name);
PCIBus* pci_register_root_bus(Device* parent, std::string_view name, pci_set_irq_fn set_irq, pci_map_irq_fn map_irq,
                              void* irq_opaque, MemoryRegion* mem, MemoryRegion* io, uint8_t devfn_min, int nirq,
                              std::string_view type_name);
void pci_root_bus_cleanup(PCIBus* bus);
void pci_unregister_root_bus(PCIBus* bus);
/// For a bus that is created in place: the parts of root-bus creation that follow zbus_init.
void pci_root_bus_internal_init(PCIBus* bus, Device* parent, MemoryRegion* mem, MemoryRegion* io, uint8_t devfn_min);

// Bus queries.

int pci_bus_num(PCIBus* bus);
uint16_t pci_bus_numa_node(PCIBus* bus);
inline bool pci_bus_is_root(const PCIBus* bus) { return bus->flags & PCI_BUS_IS_ROOT; }
bool pci_bus_is_express(PCIBus* bus);
inline bool pci_bus_allows_extended_config_space(const PCIBus* bus) {
    return bus->flags & PCI_BUS_EXTENDED_CONFIG_SPACE;
}
PCIBus* pci_get_bus(const PCIDevice* dev);
PCIBus* pci_device_root_bus(const PCIDevice* dev);
std::string pci_root_bus_path(PCIDevice* dev);
bool pci_bus_bypass_iommu(PCIBus* bus);
MemoryRegion* pci_address_space(PCIDevice* dev);
MemoryRegion* pci_address_space_io(PCIDevice* dev);
void pci_setup_iommu(PCIBus* bus, PCIIOMMUFunc fn, void* opaque);

// Function queries.

inline bool pci_is_express(const PCIDevice* dev) { return dev->cap_present & ZOVA_PCI_CAP_EXPRESS; }
inline bool pci_is_vf(const PCIDevice* dev) { return dev->exp.sriov_vf.pf != nullptr; }
inline uint32_t pci_config_size(const PCIDevice* dev) {
    return pci_is_express(dev) ? PCIE_CONFIG_SPACE_SIZE : PCI_CONFIG_SPACE_SIZE;
}
inline int pci_dev_bus_num(const PCIDevice* dev) { return pci_bus_num(pci_get_bus(dev)); }
PCIDevice* pci_get_function_0(PCIDevice* dev);
uint16_t pci_requester_id(PCIDevice* dev);
MSIMessage pci_get_msi_message(PCIDevice* dev, int vector);
AddressSpace* pci_device_iommu_address_space(PCIDevice* dev);
inline AddressSpace* pci_get_address_space(PCIDevice* dev) { return &dev->bus_master_as; }

/// DMA of the function as a bus master.
inline MemTxResult pci_dma_read(PCIDevice* dev, uint64_t addr, void* buf, size_t len) {
    return address_space_read_bytes(pci_get_address_space(dev), addr, MEMTXATTRS_UNSPECIFIED,
                                    {static_cast<uint8_t*>(buf), len});
}
inline MemTxResult pci_dma_write(PCIDevice* dev, uint64_t addr, const void* buf, size_t len) {
    return address_space_write(pci_get_address_space(dev), addr, MEMTXATTRS_UNSPECIFIED,
                               {static_cast<const uint8_t*>(buf), len});
}

// Configuration space. Little-endian accessors of the arrays.

inline uint16_t pci_get_word(const uint8_t* p) { return load_le<uint16_t>(p); }
inline uint32_t pci_get_long(const uint8_t* p) { return load_le<uint32_t>(p); }
inline uint64_t pci_get_quad(const uint8_t* p) { return load_le<uint64_t>(p); }
inline void pci_set_byte(uint8_t* p, uint8_t v) { p[0] = v; }
inline void pci_set_word(uint8_t* p, uint16_t v) { store_le<uint16_t>(p, v); }
inline void pci_set_long(uint8_t* p, uint32_t v) { store_le<uint32_t>(p, v); }
inline void pci_set_quad(uint8_t* p, uint64_t v) { store_le<uint64_t>(p, v); }
inline void pci_word_test_and_set_mask(uint8_t* p, uint16_t m) { pci_set_word(p, pci_get_word(p) | m); }
inline void pci_word_test_and_clear_mask(uint8_t* p, uint16_t m) { pci_set_word(p, pci_get_word(p) & ~m); }
inline void pci_long_test_and_set_mask(uint8_t* p, uint32_t m) { pci_set_long(p, pci_get_long(p) | m); }
inline void pci_long_test_and_clear_mask(uint8_t* p, uint32_t m) { pci_set_long(p, pci_get_long(p) & ~m); }

uint32_t pci_default_read_config(PCIDevice* dev, uint32_t address, int len);
void pci_default_write_config(PCIDevice* dev, uint32_t address, uint32_t value, int len);

/// Returns the offset, or -EINVAL where the capability would overlap another. Offset 0 finds space.
int pci_add_capability(PCIDevice* dev, uint8_t cap_id, uint8_t offset, uint8_t size, Error** errp);
void pci_del_capability(PCIDevice* dev, uint8_t cap_id, uint8_t size);
uint8_t pci_find_capability(PCIDevice* dev, uint8_t cap_id);

// Life cycle.

void pci_device_reset(PCIDevice* dev);
/// Unplugs a function through its hot-plug handler and detaches it, for a guest that empties its slot. A handler
/// that refuses is reported under the controller's name, and the function stays: returns whether it went.
bool pci_hotplug_remove_function(PCIDevice* dev, const char* controller);
void pci_do_device_reset(PCIDevice* dev);
void pci_set_power(PCIDevice* dev, bool on);
void pci_init_bus_master(PCIDevice* dev);
void pci_msi_trigger(PCIDevice* dev, MSIMessage msg);

// BARs. A device registers each once, at realize, with a region whose size is a power of two.

void pci_register_bar(PCIDevice* dev, int region_num, uint8_t type, MemoryRegion* memory);
uint64_t pci_get_bar_addr(PCIDevice* dev, int region_num);
uint64_t pci_bar_address(PCIDevice* dev, int reg, uint8_t type, uint64_t size);
void pci_update_mappings(PCIDevice* dev);
uint32_t pci_bar(PCIDevice* dev, int reg);
void pci_register_vga(PCIDevice* dev, MemoryRegion* mem, MemoryRegion* io_lo, MemoryRegion* io_hi);
void pci_unregister_vga(PCIDevice* dev);

struct Range64 {
    uint64_t lob = 1;
    uint64_t upb = 0;  ///< Empty while lob > upb.
    bool empty() const { return lob > upb; }
};
void pci_bus_get_w64_range(PCIBus* bus, Range64* range);

// INTx.

void pci_bus_irqs(PCIBus* bus, pci_set_irq_fn set_irq, pci_map_irq_fn map_irq, void* irq_opaque, int nirq);
void pci_bus_irqs_cleanup(PCIBus* bus);
void pci_bus_set_route_irq_fn(PCIBus* bus, pci_route_irq_fn route_intx_to_irq);
/// An interrupt line that drives the function's own pin. The caller holds the reference.
IRQ* pci_allocate_irq(PCIDevice* dev);
void pci_irq_handler(PCIDevice* dev, int pin, int level);
void pci_set_irq(PCIDevice* dev, int level);
inline void pci_irq_assert(PCIDevice* dev) { pci_set_irq(dev, 1); }
inline void pci_irq_deassert(PCIDevice* dev) { pci_set_irq(dev, 0); }
void pci_device_deassert_intx(PCIDevice* dev);
int pci_bus_get_irq_level(PCIBus* bus, int irq_num);
int pci_swizzle_map_irq_fn(PCIDevice* dev, int pin);
PCIINTxRoute pci_device_route_intx_to_irq(PCIDevice* dev, int pin);
bool pci_intx_route_changed(const PCIINTxRoute* old, const PCIINTxRoute* now);
void pci_device_set_intx_routing_notifier(PCIDevice* dev, PCIINTxRoutingNotifier notifier);
void pci_bus_fire_intx_routing_notifier(PCIBus* bus);

// Walking the topology.

PCIBus* pci_find_bus_nr(PCIBus* bus, int bus_num);
PCIDevice* pci_find_device(PCIBus* bus, int bus_num, uint8_t devfn);
void pci_for_each_device(PCIBus* bus, int bus_num, void (*fn)(PCIBus* bus, PCIDevice* dev, void* opaque), void* opaque);
void pci_for_each_device_reverse(PCIBus* bus, int bus_num, void (*fn)(PCIBus* bus, PCIDevice* dev, void* opaque),
                                 void* opaque);
void pci_for_each_device_under_bus(PCIBus* bus, void (*fn)(PCIBus* bus, PCIDevice* dev, void* opaque), void* opaque);
void pci_for_each_device_under_bus_reverse(PCIBus* bus, void (*fn)(PCIBus* bus, PCIDevice* dev, void* opaque),
                                           void* opaque);
void pci_for_each_bus_depth_first(PCIBus* bus, void* (*begin)(PCIBus* bus, void* parent_state),
                                  void (*end)(PCIBus* bus, void* state), void* parent_state);
void pci_bus_range(PCIBus* bus, int* min_bus, int* max_bus);
/// 0 and the function, -ENODEV where nothing has the id, -EINVAL where the device with it is no PCI function.
int pci_zdev_find_device(std::string_view id, PCIDevice** pdev);
/// The class description, or null.
const char* get_class_desc(uint16_t class_id);

// The option ROM, which realize loads from "romfile" or the class's default file.

void pci_add_option_rom(PCIDevice* dev, bool is_default, Error** errp);
void pci_del_option_rom(PCIDevice* dev);
/// Makes a class-supplied image name the function's vendor and device, keeping the image's byte sum.
void pci_patch_ids(PCIDevice* dev, uint8_t* ptr, uint32_t size);

// Creating functions, for boards.

PCIDevice* pci_new(int devfn, std::string_view type_name);
PCIDevice* pci_new_multifunction(int devfn, bool multifunction, std::string_view type_name);
bool pci_realize_and_unref(PCIDevice* dev, PCIBus* bus, Error** errp);
PCIDevice* pci_create_simple(PCIBus* bus, int devfn, std::string_view type_name);
PCIDevice* pci_create_simple_multifunction(PCIBus* bus, int devfn, bool multifunction, std::string_view type_name);
/// The card that a -nic or -net nic description asks for, on `rootbus` or a bus below it. A model of "virtio"
/// means "virtio-net-pci"; a description without model or address takes the defaults given. Errors end the
/// program, and a model of "help" lists the cards and exits.
PCIDevice* pci_nic_init_nofail(NICDescription* nd, PCIBus* rootbus, const char* default_model,
                               const char* default_devaddr);

/// The saved state of a function, which device models embed with VMSTATE_PARENT.
extern const VMStateDescription vmstate_pci_device;
/// For transports that write a function's state by hand. Loading returns 0 or a negative errno.
void pci_device_save(PCIDevice* dev, ZOVAFile* f);
int pci_device_load(PCIDevice* dev, ZOVAFile* f);

}  // namespace zova
