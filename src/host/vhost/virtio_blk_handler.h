// Virtio block requests of a device whose driver runs outside this process (a vhost-user front end, the
// host kernel through VDUSE): parsed, checked against the export and carried out on its block backend.

#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <span>
#include <string>

namespace zova {

struct BlockBackend;

struct VirtioBlkExportHandler {
    BlockBackend* blk = nullptr;
    std::string serial;
    uint32_t logical_block_size = 512;
    bool writable = false;
};

/// In a coroutine. The total length of the device-to-driver buffers, status byte included, after the status has
/// been written; -EINVAL for a malformed request, of which nothing has been written.
int virtio_blk_export_process_req(VirtioBlkExportHandler* handler, std::span<iovec> in_iov, std::span<iovec> out_iov);

}  // namespace zova
