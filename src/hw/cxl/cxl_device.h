// CXL memory devices: the device register block (capability array, device status, primary mailbox, memory
// device status) with the mailbox command set, and the type-3 memory device "cxl-type3" that owns it. The
// fixed-window routing hands the device the host-physical accesses it decodes. Guest accesses under the
// global lock; mailbox commands run at once on the thread that rings the doorbell.

#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hw/cxl/cxl_component.h"
#include "hw/pci/pci.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memattrs.h"

namespace zova {

struct HostMemoryBackend;

inline constexpr char TYPE_CXL_TYPE3[] = "cxl-type3";

inline constexpr hwaddr CXL_DEVICE_REGISTERS_SIZE = 0x1000;
inline constexpr hwaddr CXL_DEVICE_CAP_REG_SIZE = 0x10;
inline constexpr hwaddr CXL_CAPS_SIZE = 0x50;
inline constexpr hwaddr CXL_DEVICE_STATUS_REGISTERS_OFFSET = 0x80;
inline constexpr hwaddr CXL_DEVICE_STATUS_REGISTERS_LENGTH = 0x8;
inline constexpr hwaddr CXL_MAILBOX_REGISTERS_OFFSET = 0x88;
inline constexpr hwaddr CXL_MAILBOX_REGISTERS_SIZE = 0x20;
inline constexpr uint32_t CXL_MAILBOX_PAYLOAD_SHIFT = 11;
inline constexpr uint32_t CXL_MAILBOX_MAX_PAYLOAD_SIZE = 1u << CXL_MAILBOX_PAYLOAD_SHIFT;
inline constexpr hwaddr CXL_MAILBOX_REGISTERS_LENGTH = CXL_MAILBOX_REGISTERS_SIZE + CXL_MAILBOX_MAX_PAYLOAD_SIZE;
inline constexpr hwaddr CXL_MEMORY_DEVICE_REGISTERS_OFFSET = 0x8A8;
inline constexpr hwaddr CXL_MEMORY_DEVICE_REGISTERS_LENGTH = 0x8;
/// The unit of device capacities.
inline constexpr uint64_t CXL_CAPACITY_MULTIPLIER = 256ull << 20;
inline constexpr size_t CXL_CEL_MAX_ENTRIES = 65536;

struct CXLCelEntry {
    uint16_t opcode = 0;
    uint16_t effect = 0;
};

struct CXLDeviceState {
    PCIDevice* owner = nullptr;  ///< The device whose class answers the label storage commands.
    MemoryRegion device_registers;
    MemoryRegion caps;
    MemoryRegion device;
    MemoryRegion mailbox;
    MemoryRegion memory_device;
    std::array<uint64_t, CXL_CAPS_SIZE / 8> caps_reg_state{};
    std::array<uint8_t, CXL_MAILBOX_REGISTERS_LENGTH> mbox_reg_state{};
    uint32_t payload_size = 0;
    uint64_t mem_size = 0;
    struct {
        bool set = false;
        uint64_t last_set = 0;
        uint64_t host_set = 0;
    } timestamp;
    std::vector<CXLCelEntry> cel_log;  ///< At most CXL_CEL_MAX_ENTRIES.
    size_t cel_size() const { return cel_log.size(); }
};

void cxl_device_register_block_init(Object* owner, CXLDeviceState* dev);
/// The reset values of the capability array and mailbox, and the command effects log.
void cxl_device_register_init_common(CXLDeviceState* dev);
void cxl_initialize_mailbox(CXLDeviceState* cxl_dstate);
/// Runs the command in the mailbox registers; the doorbell clears.
void cxl_process_mailbox(CXLDeviceState* cxl_dstate);

struct CXLType3Dev : PCIDevice {
    CXLComponentState cxl_cstate;
    CXLDeviceState cxl_dstate;
    DOECap doe_cdat;
    HostMemoryBackend* hostmem = nullptr;
    HostMemoryBackend* lsa = nullptr;
    uint64_t sn = UINT64_MAX;
    std::string cdat_filename;
    AddressSpace hostmem_as;
    bool hostmem_as_ready = false;
};

struct CXLType3Class : PCIDeviceClass {
    uint64_t (*get_lsa_size)(CXLType3Dev* ct3d) = nullptr;
    uint64_t (*get_lsa)(CXLType3Dev* ct3d, void* buf, uint64_t size, uint64_t offset) = nullptr;
    void (*set_lsa)(CXLType3Dev* ct3d, const void* buf, uint64_t size, uint64_t offset) = nullptr;
};

inline constexpr ObjectCast<CXLType3Dev> CXL_TYPE3{TYPE_CXL_TYPE3};
inline constexpr ClassOf<CXLType3Class> CXL_TYPE3_GET_CLASS{TYPE_CXL_TYPE3};

/// Accesses at host-physical `host_addr` that the window routing sends the device.
MemTxResult cxl_type3_read(PCIDevice* d, hwaddr host_addr, uint64_t* data, unsigned size, MemTxAttrs attrs);
MemTxResult cxl_type3_write(PCIDevice* d, hwaddr host_addr, uint64_t data, unsigned size, MemTxAttrs attrs);

}  // namespace zova
