// "scsi-hd" and "scsi-cd": the disk and the CD/DVD drive over a block backend.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hw/scsi/scsi.h"
#include "machine/dma/dma.h"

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

/// What a Block Limits page says, in blocks.
struct SCSIBlockLimits {
    bool wsnz = false;
    uint16_t min_io_size = 0;
    uint32_t max_unmap_descr = 0;
    uint32_t opt_io_size = 0;
    uint32_t max_unmap_sectors = 0;
    uint32_t unmap_sectors = 0;
    uint32_t max_io_sectors = 0;
};

/// Writes the 60 bytes of a Block Limits page that follow its header; returns their count.
int scsi_emulate_block_limits(uint8_t* outbuf, const SCSIBlockLimits* bl);

/// What the kinds of disk change in the data path. `dma_readv` and `dma_writev` move one chunk of a read or write
/// and are given the request (a SCSIDiskReq) as their opaque; `update_sense` takes a pass-through command's own
/// sense length into the request.
struct SCSIDiskClass : SCSIDeviceClass {
    DmaIoFunc dma_readv = nullptr;
    DmaIoFunc dma_writev = nullptr;
    bool (*need_fua_emulation)(SCSICommand* cmd) = nullptr;
    void (*update_sense)(SCSIRequest* req) = nullptr;
};

inline constexpr ClassOf<SCSIDiskClass> SCSI_DISK_BASE_GET_CLASS{TYPE_SCSI_DISK_BASE};

}  // namespace zova
