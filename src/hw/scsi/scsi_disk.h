// "scsi-hd" and "scsi-cd": the disk and the CD/DVD drive over a block backend.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hw/scsi/scsi.h"

namespace zova {

inline constexpr char TYPE_SCSI_DISK_BASE[] = "scsi-disk-base";
inline constexpr char TYPE_SCSI_HD[] = "scsi-hd";
inline constexpr char TYPE_SCSI_CD[] = "scsi-cd";

struct SCSIDiskState : SCSIDevice {
    uint32_t features = 0;
    bool media_changed = false;
    bool media_event = false;
    bool eject_request = false;
    uint16_t port_index = 0;
    uint64_t max_unmap_size = 0;
    uint64_t max_io_size = 0;
    uint32_t quirks = 0;
    std::optional<std::string> version;
    std::optional<std::string> serial;
    std::optional<std::string> vendor;
    std::optional<std::string> product;
    std::optional<std::string> device_id;
    bool tray_open = false;
    bool tray_locked = false;
    uint16_t rotation_rate = 0;
    bool owned_blk = false;  ///< The empty backend of a drive created without one.
};

}  // namespace zova
