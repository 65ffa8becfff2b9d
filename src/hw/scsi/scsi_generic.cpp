// "scsi-generic": hands every command of the guest to a host SCSI device through the SG_IO interface of its
// block backend, with the few answers the host device gets wrong patched on the way back.

#include "hw/scsi/scsi_generic.h"

#include <scsi/sg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "hw/block/block_conf.h"
#include "hw/scsi/scsi_disk.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Requests move through here as SG_IO calls whose result is kept in the request's own header until
// the guest can be given a status. A command without data runs as soon as it is sent; a read runs
// on its first read_data call and reports its status on the next one; a write first asks for its
// data and runs on the following write_data call. Callers take a reference before starting the
// I/O, and the completion drops it. Realize probes the host device for type, block size, names and
// VPD pages, and the read completion uses these to adjust INQUIRY, MODE SENSE and capacity
// answers.
ZOVA_TRACE_EVENT(scsi_generic_aio_sgio_command, "generic aio sgio: tag=0x%x cmd=0x%x timeout=%u");
ZOVA_TRACE_EVENT(scsi_generic_command_complete_noio, "Command complete %p tag=0x%x status=%d");
ZOVA_TRACE_EVENT(scsi_generic_read_data, "scsi_read_data tag=0x%x");
ZOVA_TRACE_EVENT(scsi_generic_read_complete, "Data ready tag=0x%x len=%d");
ZOVA_TRACE_EVENT(scsi_generic_write_data, "scsi_write_data tag=0x%x");
ZOVA_TRACE_EVENT(scsi_generic_write_complete, "scsi_write_complete() ret = %d");
ZOVA_TRACE_EVENT(scsi_generic_write_complete_blocksize, "block size %d");
ZOVA_TRACE_EVENT(scsi_generic_send_command, "Command: data=%s");
ZOVA_TRACE_EVENT(scsi_generic_ioctl_sgio_command, "generic ioctl sgio: cmd=0x%x timeout=%u");
ZOVA_TRACE_EVENT(scsi_generic_ioctl_sgio_done, "generic ioctl sgio: cmd=0x%x ret=%d status=0x%x host_status=0x%x");
ZOVA_TRACE_EVENT(scsi_generic_realize_type, "device type %d");
ZOVA_TRACE_EVENT(scsi_generic_realize_blocksize, "block size %d");

constexpr int TYPE_TAPE = 0x01;
constexpr int TYPE_WORM = 0x04;
constexpr int TYPE_ZBC = 0x14;
constexpr uint8_t INQUIRY = 0x12;
constexpr uint8_t MODE_SELECT = 0x15;
constexpr uint8_t MODE_SENSE = 0x1a;
constexpr uint8_t MODE_SENSE_10 = 0x5a;
constexpr uint8_t READ_CAPACITY_10 = 0x25;
constexpr uint8_t SERVICE_ACTION_IN_16 = 0x9e;
constexpr uint8_t SAI_READ_CAPACITY_16 = 0x10;
// Tested with a bitwise AND, so a driver status with either of the two bits set counts as a
// timeout; 0x06 and 0x02 both match.
constexpr unsigned SG_DRIVER_TIMEOUT_BITS = 0x06;
constexpr unsigned SG_DRIVER_SENSE = 0x08;
constexpr unsigned SG_FLAG_DIRECT = 1;
constexpr int SG_MIN_VERSION = 30000;

// One command in flight. SG_IO gets raw pointers into this record (buf, the command bytes, the
// sense buffer and the header), so it must stay alive and buf must not be resized until the
// completion has run.
struct SCSIGenericReq : SCSIRequest {
    std::vector<uint8_t> buf;
    int buflen = 0;
    int len = 0;  ///< 0: data not yet received; -1: delivered; else bytes pending.
    // Kept after the I/O ends, because a read that delivered data reads its status from here only
    // on the next read_data call.
    sg_io_hdr_t io_header{};
};

// The cast is unchecked: it holds only for requests created through scsi_generic_req_ops, whose
// create hook builds this type.
SCSIGenericReq* generic_req(SCSIRequest* req) { return static_cast<SCSIGenericReq*>(req); }

// ---- Completion ----

void scsi_command_complete_noio(SCSIGenericReq* r, int ret) {
    // Callers clear aiocb first, so a request can't be finished while its SG_IO is still marked as
    // running.
    assert(!r->aiocb);
    // A cancelled request gets no status, but the I/O reference must still be dropped, as on each
    // way out of this function.
    if (r->io_canceled) {
        scsi_req_cancel_complete(r);
        scsi_req_unref(r);
        return;
    }
    int status = 0;
    // The sources are tried from the outside in: an errno means SG_IO itself failed and the header
    // says nothing useful, then the host adapter's status, then the driver's, and the device's own
    // status last. With ret 0, a clean adapter and driver status 0x08, the device's status byte is
    // passed on together with its sense data.
    if (ret < 0) {
        SCSISense sense;
        status = scsi_sense_from_errno(-ret, &sense);
        if (status == CHECK_CONDITION) {
            scsi_req_build_sense(r, sense);
        }
    } else if (r->io_header.host_status != 0) {
        scsi_req_complete_failed(r, r->io_header.host_status);
        scsi_req_unref(r);
        return;
    } else if (r->io_header.driver_status & SG_DRIVER_TIMEOUT_BITS) {
        status = BUSY;
    } else {
        status = r->io_header.status;
        if (r->io_header.driver_status & SG_DRIVER_SENSE) {
            // SG_IO has already written the sense bytes into r->sense, so only their length is
            // missing.
            r->sense_len = r->io_header.sb_len_wr;
        }
    }
    trace_scsi_generic_command_complete_noio(r, r->tag, status);
    scsi_req_complete(r, status);
    scsi_req_unref(r);
}

// Used directly for commands without data. Clearing aiocb has to come before the shared
// completion, which asserts on it.
void scsi_command_complete(SCSIGenericReq* r, int ret) {
    r->aiocb = nullptr;
    AioContextGuard guard(blk_get_aio_context(r->dev->conf.blk));
    scsi_command_complete_noio(r, ret);
}

/// Starts the SG_IO of the request; the completion runs with the result.
void execute_command(BlockBackend* blk, SCSIGenericReq* r, int direction, void (*complete)(SCSIGenericReq*, int)) {
    SCSIDevice* s = r->dev;
    r->io_header.interface_id = 'S';
    r->io_header.dxfer_direction = direction;
    // A command without data has an empty buffer, and the header then carries a null pointer with
    // length 0.
    r->io_header.dxferp = r->buf.empty() ? nullptr : r->buf.data();
    r->io_header.dxfer_len = unsigned(r->buflen);
    r->io_header.cmdp = r->cmd.buf;
    r->io_header.cmd_len = uint8_t(r->cmd.len);
    r->io_header.mx_sb_len = sizeof r->sense;
    r->io_header.sbp = r->sense;
    // The device's timeout is in seconds and the header's in milliseconds: the default of 30
    // becomes 30000.
    r->io_header.timeout = s->io_timeout * 1000;
    r->io_header.usr_ptr = r;
    r->io_header.flags |= SG_FLAG_DIRECT;
    trace_scsi_generic_aio_sgio_command(r->tag, r->cmd.buf[0], r->io_header.timeout);
    r->aiocb = scsi_generic_ioctl.aio_ioctl(blk, SG_IO, &r->io_header, {complete, r});
    // When the I/O can't be started, the completion runs right here with -EIO and drops the
    // reference. The request may therefore be gone when this function returns, and callers must
    // not touch it afterwards.
    if (!r->aiocb) {
        complete(r, -EIO);
    }
}

/// The largest transfer in bytes that the host device takes in one command.
uint64_t max_transfer_bytes(SCSIDevice* s) {
    uint64_t max_transfer = blk_max_hw_transfer(s->conf.blk);
    const int max_iov = blk_max_hw_iov(s->conf.blk);
    // In the worst case each scatter-gather element covers a single page, so the element count
    // limits the bytes as well. With 128 elements and 4096-byte pages that is 524288 bytes, even
    // if the backend's own limit is larger. A count of 0 or less adds no limit.
    if (max_iov > 0) {
        max_transfer = std::min<uint64_t>(max_transfer, uint64_t(max_iov) * uint64_t(getpagesize()));
    }
    return max_transfer;
}

// The byte limit expressed in the device's blocks, rounded down: 524288 bytes are 1024 blocks of
// 512. The block size can be 0, for example when a tape's mode data could not be read, so the
// divisor is raised to at least 1.
uint32_t calculate_max_transfer(SCSIDevice* s) {
    return uint32_t(std::min<uint64_t>(max_transfer_bytes(s), UINT32_MAX) / uint64_t(std::max(s->blocksize, 1)));
}

/// Answers an INQUIRY for the Block Limits page that the host device lacks.
int scsi_generic_emulate_block_limits(SCSIGenericReq* r, SCSIDevice* s) {
    uint8_t page[64] = {};
    page[0] = uint8_t(s->type);
    page[1] = 0xb0;
    // The page length leaves out the 4-byte header: 0x3c is 60, and 60 + 4 fills the 64-byte page.
    store_be<uint16_t>(page + 2, 0x3c);
    const SCSIBlockLimits bl{.max_io_sectors = calculate_max_transfer(s)};
    scsi_emulate_block_limits(page + 4, &bl);
    std::fill(r->buf.begin(), r->buf.end(), 0);
    std::memcpy(r->buf.data(), page, std::min<size_t>(size_t(r->buflen), sizeof page));
    // The host device refused the page, and its error is still in the header. Clearing it makes
    // the completion on the next read_data call report success instead of that refusal.
    r->io_header.sb_len_wr = 0;
    r->io_header.driver_status = 0;
    r->io_header.status = 0;
    return r->buflen;
}

// Expects at least 4 valid bytes in the buffer, which the caller checks, and edits the answer in
// place.
void scsi_handle_inquiry_reply(SCSIGenericReq* r, SCSIDevice* s, int len) {
    // The version is learned once, from the first standard INQUIRY answer after realize or reset;
    // -1 marks it as unknown. Up to 2 only the low three bits count, so 0x12 gives 2, while with
    // low bits above 2 the whole byte is kept.
    if (s->scsi_version == -1 && !(r->cmd.buf[1] & 0x01)) {
        s->scsi_version = r->buf[2] & 0x07;
        if (s->scsi_version > 2) {
            s->scsi_version = r->buf[2];
        }
    }
    if ((s->type == TYPE_DISK || s->type == TYPE_ZBC) && (r->cmd.buf[1] & 0x01)) {
        const uint8_t page = r->cmd.buf[2];
        if (page == 0xb0 && len >= 16) {
            const uint32_t max_transfer = calculate_max_transfer(s);
            // The maximum transfer length is replaced by the host's limit, while the optimal
            // length after it is only ever lowered, and a 0 there takes the limit. With a limit of
            // 1024 blocks, an optimal length of 4096 becomes 1024 and one of 256 stays.
            store_be<uint32_t>(&r->buf[8], max_transfer);
            const uint32_t own = load_be<uint32_t>(&r->buf[12]);
            store_be<uint32_t>(&r->buf[12], own ? std::min(own, max_transfer) : max_transfer);
        } else if (s->needs_vpd_bl_emulation && page == 0x00 && r->buflen >= 4) {
            // Put 0xb0 into the sorted list of pages; the entries from it on move up by one.
            const int page_len = r->buf[3];
            // For a list of 00 83 b1 the page length is 3 and i stops at 6, on b1. That entry
            // moves to index 7, b0 goes into index 6 and the length becomes 4.
            int i = 4;
            while (i < page_len + 4 && i < r->buflen && r->buf[i] < 0xb0) {
                i++;
            }
            // Copying runs from the end down, so no entry is overwritten before it has moved.
            // Starting no higher than the buffer's last byte means that a short guest buffer loses
            // the tail of the list instead of being overrun.
            for (int j = std::min(page_len + 4, r->buflen - 1); j > i; j--) {
                r->buf[size_t(j)] = r->buf[size_t(j - 1)];
            }
            if (i < r->buflen) {
                r->buf[size_t(i)] = 0xb0;
            }
            store_be<uint16_t>(&r->buf[2], uint16_t(load_be<uint16_t>(&r->buf[2]) + 1));
        }
    }
}

void scsi_read_complete(SCSIGenericReq* r, int ret) {
    r->aiocb = nullptr;
    SCSIDevice* s = r->dev;
    AioContextGuard guard(blk_get_aio_context(s->conf.blk));
    // An SG_IO that failed or was cancelled has no data worth delivering, so the request ends
    // here. The completion drops the reference taken in scsi_generic_read_data.
    if (ret || r->io_canceled) {
        scsi_command_complete_noio(r, ret);
        return;
    }
    // resid is the part of the transfer that did not take place: a request for 255 bytes with a
    // resid of 219 delivered 36.
    int len = int(r->io_header.dxfer_len) - r->io_header.resid;
    trace_scsi_generic_read_complete(r->tag, len);
    // Must be set before scsi_req_data hands the data over, so that the next read_data call
    // finishes the request instead of sending the command again.
    r->len = -1;
    if (r->io_header.driver_status & SG_DRIVER_SENSE) {
        const SCSISense sense = scsi_parse_sense_buf(r->sense, r->io_header.sb_len_wr);
        // A device without a Block Limits page gets one made up from what its backend says.
        if (sense.key == ILLEGAL_REQUEST && s->needs_vpd_bl_emulation && r->cmd.buf[0] == INQUIRY &&
            (r->cmd.buf[1] & 0x01) && r->cmd.buf[2] == 0xb0) {
            len = scsi_generic_emulate_block_limits(r, s);
        }
        // The key is the one parsed before any emulation, so an emulated page leaves through here
        // too. The data goes out first; the status follows on the next read_data call, from the
        // header: the device's error, or success for an emulated page.
        if (sense.key) {
            scsi_req_data(r, len);
            scsi_req_unref(r);
            return;
        }
    }
    // With an error or nothing to deliver, the data phase is skipped and the status goes out at
    // once.
    if (r->io_header.host_status != 0 || (r->io_header.driver_status & SG_DRIVER_TIMEOUT_BITS) ||
        r->io_header.status != 0 || len == 0) {
        scsi_command_complete_noio(r, 0);
        return;
    }
    // What the device's answers say of its size.
    if (r->cmd.buf[0] == READ_CAPACITY_10 && len >= 8 &&
        (load_be<uint32_t>(&r->buf[0]) != 0xffffffff || s->max_lba == 0)) {
        // The 10-byte command answers 0xffffffff when the last block doesn't fit in 32 bits. That
        // value is taken only while max_lba is 0, so it can't replace a full 64-bit value learned
        // from the 16-byte command.
        s->blocksize = int(load_be<uint32_t>(&r->buf[4]));
        s->max_lba = load_be<uint32_t>(&r->buf[0]) & 0xffffffffULL;
    } else if (r->cmd.buf[0] == SERVICE_ACTION_IN_16 && (r->cmd.buf[1] & 31) == SAI_READ_CAPACITY_16 && len >= 12) {
        s->blocksize = int(load_be<uint32_t>(&r->buf[8]));
        s->max_lba = load_be<uint64_t>(&r->buf[0]);
    }
    // A read-only backend makes the device read-only for the guest too.
    if (s->type == TYPE_DISK || s->type == TYPE_TAPE || s->type == TYPE_ZBC) {
        if (!blk_is_writable(s->conf.blk) && !(r->cmd.buf[1] & 0x08)) {
            if (r->cmd.buf[0] == MODE_SENSE && len >= 3) {
                // Sets the write-protect bit of the device-specific byte, which sits at offset 2
                // in the short mode header and at offset 3 in the long one.
                r->buf[2] |= 0x80;
            } else if (r->cmd.buf[0] == MODE_SENSE_10 && len >= 4) {
                r->buf[3] |= 0x80;
            }
        }
    }
    if (r->cmd.buf[0] == INQUIRY && len >= 4) {
        // Inserting page 0xb0 makes the list one byte longer, so the delivered length must grow
        // with it, though not past the guest's buffer. A list answer of 7 bytes is delivered as 8
        // if there is room.
        const bool grows = s->needs_vpd_bl_emulation && (r->cmd.buf[1] & 0x01) && r->cmd.buf[2] == 0x00 &&
                           (s->type == TYPE_DISK || s->type == TYPE_ZBC);
        scsi_handle_inquiry_reply(r, s, len);
        if (grows && len < r->buflen) {
            len++;
        }
    }
    scsi_req_data(r, len);
    scsi_req_unref(r);
}

void scsi_generic_read_data(SCSIRequest* req) {
    SCSIGenericReq* r = generic_req(req);
    trace_scsi_generic_read_data(req->tag);
    scsi_req_ref(req);
    // The data has already been delivered, so this call only reports the status. The reference
    // taken just above serves either path, as both completions drop one.
    if (r->len == -1) {
        scsi_command_complete_noio(r, 0);
        return;
    }
    execute_command(req->dev->conf.blk, r, SG_DXFER_FROM_DEV, scsi_read_complete);
}

void scsi_generic_write_complete(SCSIGenericReq* r, int ret) {
    trace_scsi_generic_write_complete(ret);
    r->aiocb = nullptr;
    SCSIDevice* s = r->dev;
    AioContextGuard guard(blk_get_aio_context(s->conf.blk));
    if (ret || r->io_canceled) {
        scsi_command_complete_noio(r, ret);
        return;
    }
    // Parameter data of 12 bytes is a 4-byte header and one 8-byte block descriptor, whose last
    // three bytes are the block length, high byte first: 00 02 00 gives 512.
    if (r->cmd.buf[0] == MODE_SELECT && r->cmd.buf[4] == 12 && s->type == TYPE_TAPE && r->buflen >= 12) {
        s->blocksize = (r->buf[9] << 16) | (r->buf[10] << 8) | r->buf[11];
        trace_scsi_generic_write_complete_blocksize(s->blocksize);
    }
    scsi_command_complete_noio(r, ret);
}

void scsi_generic_write_data(SCSIRequest* req) {
    SCSIGenericReq* r = generic_req(req);
    trace_scsi_generic_write_data(req->tag);
    // The first call only asks for the guest's data and starts no I/O, so it takes no reference.
    // Setting len to a nonzero value is what makes the next call run the command.
    if (r->len == 0) {
        r->len = r->buflen;
        scsi_req_data(req, r->len);
        return;
    }
    scsi_req_ref(req);
    execute_command(req->dev->conf.blk, r, SG_DXFER_TO_DEV, scsi_generic_write_complete);
}

uint8_t* scsi_get_buf(SCSIRequest* req) { return generic_req(req)->buf.data(); }

size_t scsi_get_buf_size(SCSIRequest* req) { return generic_req(req)->buf.size(); }

void scsi_generic_free_request(SCSIRequest* req) {
    SCSIGenericReq* r = generic_req(req);
    // clear() alone would keep the memory allocated, hence the shrink after it.
    r->buf.clear();
    r->buf.shrink_to_fit();
}

// The sign of the result gives the direction: positive for data to the guest, negative for data
// from it, 0 for no data phase. A write of 4096 bytes returns -4096.
int32_t scsi_generic_send_command(SCSIRequest* req, uint8_t*) {
    SCSIGenericReq* r = generic_req(req);
    if (trace_scsi_generic_send_command_enabled()) {
        trace_scsi_generic_send_command(scsi_bytes_text(std::span(req->cmd.buf, size_t(req->cmd.len))).c_str());
    }
    if (req->cmd.xfer == 0) {
        r->buf.clear();
        r->buflen = 0;
        scsi_req_ref(req);
        execute_command(req->dev->conf.blk, r, SG_DXFER_NONE, scsi_command_complete);
        return 0;
    }
    // The host device would refuse a transfer beyond its limit; refuse it as the device does before a buffer of
    // the guest's length is made for it.
    if (req->cmd.xfer > max_transfer_bytes(req->dev)) {
        // No I/O was started, so there is no reference to drop, and with buflen 0 a saved request
        // carries no data.
        r->buf.clear();
        r->buflen = 0;
        scsi_req_build_sense(req, sense_code_INVALID_FIELD);
        trace_scsi_generic_command_complete_noio(req, req->tag, CHECK_CONDITION);
        scsi_req_complete(req, CHECK_CONDITION);
        return 0;
    }
    if (size_t(r->buflen) != req->cmd.xfer) {
        r->buf.assign(req->cmd.xfer, 0);
        r->buflen = int(req->cmd.xfer);
    }
    // Bytes that a short transfer doesn't fill then read as zero, even when the buffer was kept
    // because its length already matched.
    std::fill(r->buf.begin(), r->buf.end(), 0);
    r->len = int(req->cmd.xfer);
    if (req->cmd.mode == SCSI_XFER_TO_DEV) {
        // Zero marks a write whose data has yet to be requested; see scsi_generic_write_data.
        r->len = 0;
        return -int32_t(req->cmd.xfer);
    }
    return int32_t(req->cmd.xfer);
}

// The stream holds buflen and, for a write only, the data. len is not saved, so a loaded write
// starts at 0 and asks for its data first.
void scsi_generic_save_request(ZOVAFile* f, SCSIRequest* req) {
    SCSIGenericReq* r = generic_req(req);
    zova_file_put_be32(f, uint32_t(r->buflen));
    if (r->buflen && req->cmd.mode == SCSI_XFER_TO_DEV) {
        assert(!req->sg);
        zova_file_put_buffer(f, std::span(r->buf.data(), req->cmd.xfer));
    }
}

void scsi_generic_load_request(ZOVAFile* f, SCSIRequest* req) {
    SCSIGenericReq* r = generic_req(req);
    // The buffer is always as long as the command's transfer, whatever the stream says.
    const int32_t buflen = int32_t(zova_file_get_be32(f));
    // A transfer that the host device cannot take would not have been started here: the stream is not one this
    // device can resume, and gets no buffer of the length it names.
    if (req->cmd.xfer > max_transfer_bytes(req->dev)) {
        r->buf.clear();
        r->buflen = 0;
        zova_file_set_error(f, -EINVAL);
        return;
    }
    r->buf.assign(req->cmd.xfer, 0);
    // The saved length only tells whether there was a buffer; its size comes from the command, so
    // the read below matches the xfer bytes that saving wrote.
    r->buflen = buflen ? int(req->cmd.xfer) : 0;
    if (buflen && req->cmd.mode == SCSI_XFER_TO_DEV) {
        assert(!req->sg);
        zova_file_get_buffer(f, r->buf);
    }
}

}  // namespace

// Both the blocking and the asynchronous calls of this code go through this table. constinit fills
// it at compile time, so it is usable before dynamic initialisers run.
constinit ScsiGenericIoctl scsi_generic_ioctl{.ioctl = blk_ioctl, .aio_ioctl = blk_aio_passthrough};

const SCSIReqOps scsi_generic_req_ops{
    .size = sizeof(SCSIGenericReq),
    .create = scsi_req_create<SCSIGenericReq>,
    .free_req = scsi_generic_free_request,
    .send_command = scsi_generic_send_command,
    .read_data = scsi_generic_read_data,
    .write_data = scsi_generic_write_data,
    .get_buf = scsi_get_buf,
    .get_buf_size = scsi_get_buf_size,
    .save_request = scsi_generic_save_request,
    .load_request = scsi_generic_load_request,
};

// Blocking call for the probes at realize. The length is a uint8_t, so a buffer may hold at most
// 255 bytes, and the timeout is in seconds. A nonzero device, driver or adapter status counts as
// failure just like a negative return; the sense data is dropped.
int scsi_SG_IO_FROM_DEV(BlockBackend* blk, uint8_t* cmd, uint8_t cmd_size, uint8_t* buf, uint8_t buf_size,
                        uint32_t timeout) {
    sg_io_hdr_t io_header{};
    uint8_t sensebuf[8];
    io_header.interface_id = 'S';
    io_header.dxfer_direction = SG_DXFER_FROM_DEV;
    io_header.dxfer_len = buf_size;
    io_header.dxferp = buf;
    io_header.cmdp = cmd;
    io_header.cmd_len = cmd_size;
    io_header.mx_sb_len = sizeof sensebuf;
    io_header.sbp = sensebuf;
    io_header.timeout = timeout * 1000;
    trace_scsi_generic_ioctl_sgio_command(cmd[0], io_header.timeout);
    const int ret = scsi_generic_ioctl.ioctl(blk, SG_IO, &io_header);
    if (ret < 0 || io_header.status || io_header.driver_status || io_header.host_status) {
        trace_scsi_generic_ioctl_sgio_done(cmd[0], ret, io_header.status, io_header.host_status);
        return -1;
    }
    return 0;
}

bool scsi_generic_check_version(BlockBackend* blk, Error** errp) {
    int sg_version = 0;
    const int rc = scsi_generic_ioctl.ioctl(blk, SG_GET_VERSION_NUM, &sg_version);
    if (rc < 0) {
        error_set_errno_msg(errp, -rc, "cannot get SG_IO version number");
        // A permission error says nothing about the kind of device, so the hint is left out for
        // it.
        if (rc != -EPERM) {
            error_append_hint(errp, "Is this a SCSI device?\n");
        }
        return false;
    }
    if (sg_version < SG_MIN_VERSION) {
        error_set_msg(errp, "scsi generic interface too old");
        return false;
    }
    return true;
}

// Takes one designation descriptor: type in the low four bits of byte 1, length in byte 3, data
// from byte 4. The caller must have checked that the whole descriptor is readable. Returns 0 when
// it holds no usable name.
uint64_t scsi_generic_parse_naa(const uint8_t* p) {
    const int type = p[1] & 0x0f;
    const int len = p[3];
    if (type == 3 && len == 8) {
        return load_be<uint64_t>(p + 4);
    }
    // A SCSI name string "naa." and sixteen hexadecimal digits, perhaps followed by a comma.
    if (type == 8 && len >= 20 && std::memcmp(p + 4, "naa.", 4) == 0 && (len == 20 || p[24] == ',')) {
        uint64_t value = 0;
        for (int i = 8; i < 24; i++) {
            const char c = char(p[i]);
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return 0;
            }
            value = value << 4 | uint64_t(digit);
        }
        return value;
    }
    return 0;
}

// Needs the device type and timeout set beforehand. A failed INQUIRY is not an error: the names
// then stay as they were, and no Block Limits page is made up.
void scsi_generic_read_device_inquiry(SCSIDevice* s) {
    uint8_t cmd[6] = {INQUIRY, 0x01, 0x83, 0x00, 0xfa, 0x00};
    uint8_t buf[250] = {};
    if (scsi_SG_IO_FROM_DEV(s->conf.blk, cmd, sizeof cmd, buf, sizeof buf, s->io_timeout) == 0) {
        // The device may announce a longer page than was fetched, so the length is capped at the
        // 246 bytes that follow the header.
        const int len = std::min<int>(load_be<uint16_t>(buf + 2), int(sizeof buf) - 4);
        int i = 0;
        while (i + 4 <= len) {
            const uint8_t* p = buf + 4 + i;
            // A descriptor cut off by the end of the buffer ends the walk. Otherwise each step
            // passes the 4-byte header and the data, so a descriptor with 8 data bytes moves i by
            // 12.
            if (i + 4 + p[3] > len) {
                break;
            }
            const uint64_t wwn = scsi_generic_parse_naa(p);
            if (wwn) {
                // This bit associates the name with the port rather than the logical unit. If
                // several names qualify, the last one stays.
                if (p[1] & 0x10) {
                    s->port_wwn = wwn;
                } else {
                    s->wwn = wwn;
                }
            }
            i += p[3] + 4;
        }
    }
    s->needs_vpd_bl_emulation = false;
    if (s->type == TYPE_DISK || s->type == TYPE_ZBC) {
        uint8_t pages_cmd[6] = {INQUIRY, 0x01, 0x00, 0x00, 0xfa, 0x00};
        std::memset(buf, 0, sizeof buf);
        if (scsi_SG_IO_FROM_DEV(s->conf.blk, pages_cmd, sizeof pages_cmd, buf, sizeof buf, s->io_timeout) == 0) {
            const int pages = std::min<int>(buf[3], int(sizeof buf) - 4);
            // Emulation is turned on only once the device has returned its page list, and off
            // again if 0xb0 is in it.
            s->needs_vpd_bl_emulation = true;
            for (int i = 0; i < pages; i++) {
                if (buf[4 + i] == 0xb0) {
                    s->needs_vpd_bl_emulation = false;
                    break;
                }
            }
        }
    }
}

namespace {

void scsi_generic_reset(Device* dev) {
    auto* s = SCSI_DEVICE(dev);
    // Returns to the default, which realize sets to -1, so the next standard INQUIRY learns the
    // version anew.
    s->scsi_version = s->default_scsi_version;
    scsi_device_purge_requests(s, sense_code_RESET);
}

// Fetches the 4-byte mode header and one block descriptor, with the block length in bytes 9 to 11.
// Returns 0 when the command fails.
int get_stream_blocksize(BlockBackend* blk) {
    uint8_t cmd[6] = {MODE_SENSE, 0, 0, 0, 12, 0};
    uint8_t buf[12] = {};
    if (scsi_SG_IO_FROM_DEV(blk, cmd, sizeof cmd, buf, sizeof buf, 6) < 0) {
        return 0;
    }
    return (buf[9] << 16) | (buf[10] << 8) | buf[11];
}

void scsi_generic_realize(SCSIDevice* s, Error** errp) {
    if (!s->conf.blk) {
        error_set_msg(errp, "drive property not set");
        return;
    }
    // Errors go straight to the guest as sense data or a status, and there is no path here that
    // stops the machine or ignores a failure, so other error policies are refused.
    const BlockdevOnError werror = blk_on_error_for(s->conf.blk, false);
    if (werror != BlockdevOnError::BLOCKDEV_ON_ERROR_ENOSPC && werror != BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT) {
        error_set_msg(errp, "Device doesn't support drive option werror");
        return;
    }
    if (blk_on_error_for(s->conf.blk, true) != BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT) {
        error_set_msg(errp, "Device doesn't support drive option rerror");
        return;
    }
    if (!scsi_generic_check_version(s->conf.blk, errp)) {
        return;
    }
    sg_scsi_id scsiid{};
    if (scsi_generic_ioctl.ioctl(s->conf.blk, SG_GET_SCSI_ID, &scsiid) < 0) {
        error_set_msg(errp, "SG_GET_SCSI_ID ioctl failed");
        return;
    }
    if (!blkconf_apply_backend_options(&s->conf, !blk_supports_write_perm(s->conf.blk), true, errp)) {
        return;
    }
    // The type has to be known before the block size is chosen and before the device is probed,
    // since both depend on it.
    s->type = scsiid.scsi_type;
    trace_scsi_generic_realize_type(s->type);
    switch (s->type) {
    case TYPE_TAPE: s->blocksize = get_stream_blocksize(s->conf.blk); break;
    case TYPE_ROM:
    case TYPE_WORM: s->blocksize = 2048; break;
    // A starting value: the guest's READ CAPACITY commands replace it with what the device
    // reports.
    default: s->blocksize = 512; break;
    }
    trace_scsi_generic_realize_blocksize(s->blocksize);
    s->default_scsi_version = -1;
    s->scsi_version = -1;
    scsi_generic_read_device_inquiry(s);
}

// The command bytes are not looked at, since the same operations serve every opcode.
SCSIRequest* scsi_new_request(SCSIDevice* d, uint32_t tag, uint32_t lun, const uint8_t*, void* hba_private) {
    return scsi_req_alloc(&scsi_generic_req_ops, d, tag, lun, hba_private);
}

constexpr Property scsi_generic_properties[] = {
    PROPERTY(SCSIDevice, conf.blk, "drive"),
    PROPERTY(SCSIDevice, conf.share_rw, "share-rw", false),
    PROPERTY(SCSIDevice, io_timeout, "io_timeout", 30),
};

void scsi_generic_class_init(SCSIDeviceClass* sc) {
    sc->realize = scsi_generic_realize;
    sc->alloc_req = scsi_new_request;
    sc->parse_cdb = scsi_bus_parse_cdb;
    sc->fw_name = "disk";
    sc->desc = "pass through generic scsi device (/dev/sg*)";
    sc->DeviceClass::reset = scsi_generic_reset;
    device_class_set_props(sc, scsi_generic_properties);
    sc->DeviceClass::vmsd = &vmstate_scsi_device;
}

const TypeRegistration<SCSIDevice, SCSIDeviceClass> scsi_generic_type{{
    .name = TYPE_SCSI_GENERIC,
    .parent = TYPE_SCSI_DEVICE,
    .class_init = hook<scsi_generic_class_init>,
}};

}  // namespace
}  // namespace zova
