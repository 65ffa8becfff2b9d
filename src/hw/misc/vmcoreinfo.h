// vmcoreinfo: where the guest kernel keeps the note that a guest memory dump should carry, as the guest wrote it
// into the firmware configuration file "etc/vmcoreinfo".

#pragma once

#include <cstdint>

#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_VMCOREINFO[] = "vmcoreinfo";
inline constexpr char FW_CFG_VMCOREINFO_FILENAME[] = "etc/vmcoreinfo";

inline constexpr uint16_t FW_CFG_VMCOREINFO_FORMAT_NONE = 0;
inline constexpr uint16_t FW_CFG_VMCOREINFO_FORMAT_ELF = 1;

/// The file's content, little-endian; the host is too, so the fields are stored as they are.
struct FWCfgVMCoreInfo {
    uint16_t host_format = 0;
    uint16_t guest_format = 0;
    uint32_t size = 0;
    uint64_t paddr = 0;
};
static_assert(sizeof(FWCfgVMCoreInfo) == 16);

struct VMCoreInfoState : Device {
    bool has_vmcoreinfo = false;
    FWCfgVMCoreInfo vmcoreinfo;
};

inline constexpr ObjectCast<VMCoreInfoState> VMCOREINFO{TYPE_VMCOREINFO};

/// The machine's single instance, or null.
VMCoreInfoState* vmcoreinfo_find();

}  // namespace zova
