// Virtio block requests of a device whose driver runs outside this process (a vhost-user front end, the
// host kernel through VDUSE): parsed, checked against the export and carried out on its block backend.

#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/util/byte_order.h"

namespace zova {

struct BlockBackend;

/// The virtio block configuration space as the driver reads it, little-endian.
struct VirtioBlkExportConfig {
    le64 capacity;
    le32 size_max;
    le32 seg_max;
    le16 cylinders;
    uint8_t heads;
    uint8_t sectors;
    le32 blk_size;
    uint8_t physical_block_exp;
    uint8_t alignment_offset;
    le16 min_io_size;
    le32 opt_io_size;
    uint8_t wce;
    uint8_t unused;
    le16 num_queues;
    le32 max_discard_sectors;
    le32 max_discard_seg;
    le32 discard_sector_alignment;
    le32 max_write_zeroes_sectors;
    le32 max_write_zeroes_seg;
    uint8_t write_zeroes_may_unmap;
    uint8_t unused1[3];
};
static_assert(sizeof(VirtioBlkExportConfig) == 60);

struct VirtioBlkExportHandler {
    BlockBackend* blk = nullptr;
    std::string serial;
    uint32_t logical_block_size = 512;
    bool writable = false;
};

/// What a request wrote into the driver's buffers.
struct VirtioBlkExportWritten {
    uint32_t used = 0;  ///< The data written ahead of the status byte and the status byte: the used length.
    size_t extent = 0;  ///< All of the device-to-driver buffers, to the status byte at their end.
};

/// In a coroutine. What the request wrote, once its status has been written; nothing for a malformed request, of
/// which nothing has been written.
std::optional<VirtioBlkExportWritten> virtio_blk_export_process_req(VirtioBlkExportHandler* handler,
                                                                    std::span<iovec> in_iov, std::span<iovec> out_iov);

}  // namespace zova
