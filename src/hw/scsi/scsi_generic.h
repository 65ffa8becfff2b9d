// The pass-through of SCSI commands to a host device over SG_IO, which "scsi-generic" uses for every command and
// "scsi-block" for all but reads and writes.

#pragma once

#include <cstdint>

#include "base/async/aiocb.h"
#include "base/util/error.h"
#include "hw/scsi/scsi.h"

namespace zova {

struct BlockBackend;

inline constexpr char TYPE_SCSI_GENERIC[] = "scsi-generic";
inline constexpr char TYPE_SCSI_BLOCK[] = "scsi-block";

/// How the pass-through reaches the host device: the block backend's ioctls, which tests replace with a device
/// of their own.
struct ScsiGenericIoctl {
    int (*ioctl)(BlockBackend* blk, unsigned long req, void* buf);
    Aiocb* (*aio_ioctl)(BlockBackend* blk, unsigned long req, void* buf, AioCompletion cb);
};
extern ScsiGenericIoctl scsi_generic_ioctl;

/// Whether the host device speaks SG_IO in a version new enough; if not, says why through `errp`.
bool scsi_generic_check_version(BlockBackend* blk, Error** errp);

/// The request kind that passes a command through as it is.
extern const SCSIReqOps scsi_generic_req_ops;

/// One blocking SG_IO from the device into `buf`; 0, or -1 when the ioctl or the command failed.
int scsi_SG_IO_FROM_DEV(BlockBackend* blk, uint8_t* cmd, uint8_t cmd_size, uint8_t* buf, uint8_t buf_size,
                        uint32_t timeout);
/// Takes the device's world wide names from its identification page, and sees whether it has a Block
/// Limits page.
void scsi_generic_read_device_inquiry(SCSIDevice* s);
/// Whether "scsi-block" passes the command through, rather than moving its data through the disk's data path.
bool scsi_block_is_passthrough(SCSIDevice* s, const uint8_t* buf);
/// The NAA identifier of an identification descriptor (binary, or a "naa." name string), or 0.
uint64_t scsi_generic_parse_naa(const uint8_t* descriptor);

}  // namespace zova
