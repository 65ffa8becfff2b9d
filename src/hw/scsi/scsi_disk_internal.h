// What the SCSI disk's files share: its request record and the functions that the data-moving and the
// emulated commands call in each other.

#pragma once

#include <sys/uio.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "base/util/iovec.h"
#include "host/block/core/accounting.h"
#include "hw/scsi/scsi.h"
#include "hw/scsi/scsi_disk.h"
#include "machine/dma/dma.h"

namespace zova {

constexpr uint32_t SCSI_DMA_BUF_SIZE = 131072;
constexpr uint32_t SCSI_MAX_INQUIRY_LEN = 256;
constexpr uint32_t SCSI_MAX_MODE_LEN = 256;
constexpr int DEFAULT_MAX_UNMAP_SIZE = 1 << 30;
constexpr int DEFAULT_MAX_IO_SIZE = INT32_MAX;

enum : unsigned {
    SCSI_DISK_F_REMOVABLE = 0,
    SCSI_DISK_F_DPOFUA = 1,
    SCSI_DISK_F_NO_REMOVABLE_DEVOPS = 2,
};

/// The record of both request kinds of the disk.
struct SCSIDiskReq : SCSIRequest {
    uint64_t sector = 0;
    uint32_t sector_count = 0;
    uint32_t buflen = 0;
    bool started = false;
    bool need_fua_emulation = false;
    /// A chunk's failure that the device has already reported or held for retry: the completion of the
    /// transfer only drops its reference.
    bool io_error_handled = false;
    std::vector<uint8_t> buffer;
    iovec iov{};
    ZovaIovec ziov;
    BlockAcctCookie acct;
    /// The adapter's list cut to the command's sectors, when it is longer; empty otherwise.
    SgList sg_cut;
};

inline SCSIDiskState* scsi_disk_of(SCSIRequest* req) { return static_cast<SCSIDiskState*>(req->dev); }

enum : unsigned {
    SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR = 0,
    SCSI_DISK_QUIRK_MODE_SENSE_ROM_USE_DBD = 1,
    SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE = 2,
    SCSI_DISK_QUIRK_MODE_PAGE_TRUNCATED = 3,
};

// ---- Shared between the disk's files ----

void scsi_check_condition(SCSIDiskReq* r, SCSISense sense);
/// Ends a flush, a zero-write or another single operation of the request, and drops its I/O reference.
void scsi_aio_complete(SCSIDiskReq* r, int ret);
/// The error policy for a failed operation: `ret` is a negative errno, or the positive SCSI status of a
/// pass-through command. True when the request has been dealt with; false when it should go on as if the
/// operation had worked. Called with the backend's AioContext lock held.
bool scsi_handle_rw_error(SCSIDiskReq* r, int ret, bool acct_failed);
/// Whether `nb_sectors` blocks from block `sector_num` lie on the medium, without wrapping around.
bool check_lba_range(SCSIDiskState* s, uint64_t sector_num, uint32_t nb_sectors);
/// Sets `max_lba` to the medium's last block in the current block size (0 for an empty medium).
void scsi_disk_set_max_lba(SCSIDiskState* s);
void scsi_disk_emulate_read_data(SCSIRequest* req);
void scsi_disk_emulate_write_data(SCSIRequest* req);
int32_t scsi_disk_emulate_command(SCSIRequest* req, uint8_t* buf);

// For the kinds of disk built on this one.
void scsi_realize(SCSIDiskState* s, Error** errp);
int32_t scsi_disk_dma_command(SCSIRequest* req, uint8_t* buf);
void scsi_read_data(SCSIRequest* req);
void scsi_write_data(SCSIRequest* req);
void scsi_disk_free_request(SCSIRequest* req);
uint8_t* scsi_disk_get_buf(SCSIRequest* req);
size_t scsi_disk_get_buf_size(SCSIRequest* req);
void scsi_disk_save_request(ZOVAFile* f, SCSIRequest* req);
void scsi_disk_load_request(ZOVAFile* f, SCSIRequest* req);

}  // namespace zova
