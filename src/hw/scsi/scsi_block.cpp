// "scsi-block": a host SCSI block device behind a disk. Most commands pass through as "scsi-generic" passes them;
// reads and writes go through the disk's data path, each chunk issued to the device as a READ or WRITE of its
// own over the adapter's scatter-gather list, so that the drive's error policy applies to them.

#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "base/util/log.h"
#include "host/block/core/block_backend.h"
#include "hw/scsi/scsi.h"
#include "hw/scsi/scsi_disk.h"
#include "hw/scsi/scsi_disk_internal.h"
#include "hw/scsi/scsi_generic.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(scsi_disk_aio_sgio_command, "disk aio sgio: tag=0x%x cmd=0x%x (sector %ld, count %d) timeout=%u");

constexpr uint8_t INQUIRY = 0x12;
constexpr int TYPE_WORM = 0x04;
constexpr unsigned SG_DRIVER_TIMEOUT_BITS = 0x06;
constexpr unsigned SG_FLAG_DIRECT = 1;

/// A read or write that the disk's data path moves, chunk by chunk.
struct SCSIBlockReq : SCSIDiskReq {
    sg_io_hdr_t io_header{};
    uint8_t cmd = 0;  ///< The guest's opcode, and its CDB byte 1 and group number, for the chunks' CDBs.
    uint8_t cdb1 = 0;
    uint8_t group_number = 0;
    uint8_t cdb[16] = {};
    AioCompletion cb;  ///< The data path's completion of the chunk in flight.
};

SCSIBlockReq* block_req_of(SCSIDiskReq* r) { return static_cast<SCSIBlockReq*>(r); }

void scsi_block_sgio_complete(SCSIBlockReq* r, int ret) {
    const sg_io_hdr_t* io_hdr = &r->io_header;
    if (ret == 0 && !r->io_canceled) {
        if (io_hdr->host_status != SCSI_HOST_OK) {
            scsi_req_complete_failed(r, io_hdr->host_status);
            r->io_error_handled = true;
        } else {
            const int status = (io_hdr->driver_status & SG_DRIVER_TIMEOUT_BITS) ? BUSY : io_hdr->status;
            if (status) {
                AioContextGuard guard(blk_get_aio_context(r->dev->conf.blk));
                // Reported, or held for a retry when the machine runs again; else it counts as done.
                r->io_error_handled = scsi_handle_rw_error(r, status, true);
            }
        }
        if (r->io_error_handled) {
            // The transfer ends here; its completion only lets go of the request.
            ret = -EIO;
        }
    }
    r->cb(ret);
}

/// Issues one chunk of the transfer as a READ or WRITE of its own blocks, over the chunk's I/O vector.
Aiocb* scsi_block_do_sgio(SCSIBlockReq* req, int64_t offset, ZovaIovec* iov, int direction, AioCompletion cb) {
    SCSIDevice* s = req->dev;
    const uint64_t blocksize = uint64_t(std::max(s->blocksize, 1));
    // The device may have changed its block size since the command was parsed.
    if (uint64_t(offset) % blocksize || iov->size % blocksize || iov->niov > UINT16_MAX) {
        log_guest_error("scsi-block: transfer of %zu bytes at %ld does not fit block size %lu\n", iov->size, offset,
                        blocksize);
        return blk_fail_aio_request(s->conf.blk, cb, -EINVAL);
    }
    const uint64_t lba = uint64_t(offset) / blocksize;
    const uint64_t nb_logical_blocks = iov->size / blocksize;
    uint8_t* cdb = req->cdb;
    std::memset(cdb, 0, sizeof req->cdb);
    const uint8_t group = req->cmd >> 5;
    uint8_t cdb_len;
    if (group == 0 && lba <= 0x1ffff) {
        store_be<uint32_t>(cdb, uint32_t(lba) | uint32_t(req->cmd) << 24);
        cdb[4] = uint8_t(nb_logical_blocks);
        cdb[5] = 0;
        cdb_len = 6;
    } else if ((group == 0 || group == 1) && lba <= 0xffffffffULL) {
        cdb[0] = uint8_t((req->cmd & 0x1f) | 0x20);
        cdb[1] = req->cdb1;
        store_be<uint32_t>(cdb + 2, uint32_t(lba));
        cdb[6] = req->group_number;
        store_be<uint16_t>(cdb + 7, uint16_t(nb_logical_blocks));
        cdb[9] = 0;
        cdb_len = 10;
    } else if (group != 4 && lba <= 0xffffffffULL) {
        cdb[0] = uint8_t((req->cmd & 0x1f) | 0xa0);
        cdb[1] = req->cdb1;
        store_be<uint32_t>(cdb + 2, uint32_t(lba));
        store_be<uint32_t>(cdb + 6, uint32_t(nb_logical_blocks));
        cdb[10] = req->group_number;
        cdb[11] = 0;
        cdb_len = 12;
    } else {
        cdb[0] = uint8_t((req->cmd & 0x1f) | 0x80);
        cdb[1] = req->cdb1;
        store_be<uint64_t>(cdb + 2, lba);
        store_be<uint32_t>(cdb + 10, uint32_t(nb_logical_blocks));
        cdb[14] = req->group_number;
        cdb[15] = 0;
        cdb_len = 16;
    }

    sg_io_hdr_t* io_header = &req->io_header;
    *io_header = {};
    io_header->interface_id = 'S';
    io_header->dxfer_direction = direction;
    io_header->dxfer_len = unsigned(iov->size);
    io_header->dxferp = iov->iov;
    io_header->iovec_count = uint16_t(iov->niov);
    io_header->cmdp = cdb;
    io_header->cmd_len = cdb_len;
    io_header->mx_sb_len = sizeof req->sense;
    io_header->sbp = req->sense;
    io_header->timeout = s->io_timeout * 1000;
    io_header->usr_ptr = req;
    io_header->flags |= SG_FLAG_DIRECT;
    req->cb = cb;
    trace_scsi_disk_aio_sgio_command(req->tag, cdb[0], long(lba), int(nb_logical_blocks), io_header->timeout);
    Aiocb* aiocb = scsi_generic_ioctl.aio_ioctl(s->conf.blk, SG_IO, io_header, {scsi_block_sgio_complete, req});
    assert(aiocb != nullptr);
    return aiocb;
}

Aiocb* scsi_block_dma_readv(int64_t offset, ZovaIovec* iov, AioCompletion cb, SCSIDiskReq* r) {
    return scsi_block_do_sgio(block_req_of(r), offset, iov, SG_DXFER_FROM_DEV, cb);
}

Aiocb* scsi_block_dma_writev(int64_t offset, ZovaIovec* iov, AioCompletion cb, SCSIDiskReq* r) {
    return scsi_block_do_sgio(block_req_of(r), offset, iov, SG_DXFER_TO_DEV, cb);
}

bool scsi_block_no_fua(SCSICommand*) { return false; }

void scsi_block_update_sense(SCSIRequest* req) {
    auto* r = static_cast<SCSIBlockReq*>(static_cast<SCSIDiskReq*>(req));
    r->sense_len = std::min<uint32_t>(r->io_header.sb_len_wr, SCSI_SENSE_BUF_SIZE);
}

int32_t scsi_block_dma_command(SCSIRequest* req, uint8_t* buf) {
    auto* r = static_cast<SCSIBlockReq*>(static_cast<SCSIDiskReq*>(req));
    SCSIDevice* s = r->dev;
    r->cmd = buf[0];
    switch (buf[0] >> 5) {
    case 0:
        // Byte 1 of a 6-byte CDB holds address bits, which a longer CDB carries elsewhere.
        r->cdb1 = 0;
        r->group_number = 0;
        break;
    case 1:
        r->cdb1 = buf[1];
        r->group_number = buf[6];
        break;
    case 4:
        r->cdb1 = buf[1];
        r->group_number = buf[14];
        break;
    case 5:
        r->cdb1 = buf[1];
        r->group_number = buf[10];
        break;
    default: abort();
    }
    // Protection information, which the chunks would have to carry, is refused while the device claims it.
    if (s->scsi_version > 2 && (buf[1] & 0xe0)) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return 0;
    }
    return scsi_disk_dma_command(req, buf);
}

const SCSIReqOps scsi_block_dma_reqops{
    .size = sizeof(SCSIBlockReq),
    .create = scsi_req_create<SCSIBlockReq>,
    .free_req = scsi_disk_free_request,
    .send_command = scsi_block_dma_command,
    .read_data = scsi_read_data,
    .write_data = scsi_write_data,
    .get_buf = scsi_disk_get_buf,
    .get_buf_size = scsi_disk_get_buf_size,
    .save_request = scsi_disk_save_request,
    .load_request = scsi_disk_load_request,
};

}  // namespace

bool scsi_block_is_passthrough(SCSIDevice* s, const uint8_t* buf) {
    switch (buf[0]) {
    case 0x2f:  // VERIFY(10)
    case 0xaf:  // VERIFY(12)
    case 0x8f:  // VERIFY(16)
        // With BYTCHK 01b the data to compare comes from the guest, through the data path.
        if ((buf[1] & 6) == 2) {
            return false;
        }
        break;
    case 0x08:  // READ(6)
    case 0x28:  // READ(10)
    case 0xa8:  // READ(12)
    case 0x88:  // READ(16)
    case 0x0a:  // WRITE(6)
    case 0x2a:  // WRITE(10)
    case 0xaa:  // WRITE(12)
    case 0x8a:  // WRITE(16)
    case 0x2e:  // WRITE AND VERIFY(10)
    case 0xae:  // WRITE AND VERIFY(12)
    case 0x8e:  // WRITE AND VERIFY(16)
        // A CD/DVD writer may address blocks past the last LBA or in the lead-in, which the data path would
        // refuse.
        if (s->type != TYPE_ROM) {
            return false;
        }
        break;
    default: break;
    }
    return true;
}

namespace {

SCSIRequest* scsi_block_new_request(SCSIDevice* d, uint32_t tag, uint32_t lun, const uint8_t* buf, void* hba_private) {
    if (scsi_block_is_passthrough(d, buf)) {
        return scsi_req_alloc(&scsi_generic_req_ops, d, tag, lun, hba_private);
    }
    return scsi_req_alloc(&scsi_block_dma_reqops, d, tag, lun, hba_private);
}

int scsi_block_parse_cdb(SCSIDevice* d, SCSICommand* cmd, const uint8_t* buf, size_t buf_len, void* hba_private) {
    if (scsi_block_is_passthrough(d, buf)) {
        return scsi_bus_parse_cdb(d, cmd, buf, buf_len, hba_private);
    }
    return scsi_req_parse_cdb(d, cmd, buf, buf_len);
}

void scsi_block_realize(SCSIDevice* dev, Error** errp) {
    auto* s = static_cast<SCSIDiskState*>(dev);
    if (!s->conf.blk) {
        error_set_msg(errp, "drive property not set");
        return;
    }
    if (s->rotation_rate) {
        static bool warned;
        warn_report_once_cond(&warned,
                              "rotation_rate is specified for scsi-block but is not implemented. This option is "
                              "deprecated and will be removed in a future version");
    }
    AioContextGuard guard(blk_get_aio_context(s->conf.blk));
    if (!scsi_generic_check_version(s->conf.blk, errp)) {
        return;
    }
    uint8_t cmd[16] = {INQUIRY, 0, 0, 0, 36, 0};
    uint8_t buf[36] = {};
    if (scsi_SG_IO_FROM_DEV(s->conf.blk, cmd, sizeof cmd, buf, sizeof buf, s->io_timeout) < 0) {
        error_set_msg(errp, "INQUIRY failed");
        return;
    }
    s->type = buf[0];
    if (buf[1] & 0x80) {
        s->features |= 1u << SCSI_DISK_F_REMOVABLE;
    }
    s->blocksize = (s->type == TYPE_ROM || s->type == TYPE_WORM) ? 2048 : 512;
    // Eject and change from the monitor would not reach the host device.
    s->features |= 1u << SCSI_DISK_F_NO_REMOVABLE_DEVOPS;
    LocalError err;
    scsi_realize(s, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    s->scsi_version = s->default_scsi_version;
    scsi_generic_read_device_inquiry(s);
}

constexpr Property scsi_block_properties[] = {
    BLOCK_ERROR_PROPERTIES(SCSIDiskState, conf),
    PROPERTY(SCSIDiskState, conf.blk, "drive"),
    PROPERTY(SCSIDiskState, conf.share_rw, "share-rw", false),
    PROPERTY(SCSIDiskState, rotation_rate, "rotation_rate", 0),
    PROPERTY(SCSIDiskState, max_unmap_size, "max_unmap_size", DEFAULT_MAX_UNMAP_SIZE),
    PROPERTY(SCSIDiskState, max_io_size, "max_io_size", DEFAULT_MAX_IO_SIZE),
    PROPERTY(SCSIDiskState, default_scsi_version, "scsi_version", -1),
    PROPERTY(SCSIDiskState, io_timeout, "io_timeout", 30),
};

void scsi_block_class_init(SCSIDiskClass* sc) {
    sc->realize = scsi_block_realize;
    sc->alloc_req = scsi_block_new_request;
    sc->parse_cdb = scsi_block_parse_cdb;
    sc->dma_readv = hook<scsi_block_dma_readv>;
    sc->dma_writev = hook<scsi_block_dma_writev>;
    sc->update_sense = scsi_block_update_sense;
    sc->need_fua_emulation = scsi_block_no_fua;
    sc->desc = "SCSI block device passthrough";
    device_class_set_props(sc, scsi_block_properties);
}

const TypeRegistration<SCSIDiskState, SCSIDiskClass> scsi_block_type{{
    .name = TYPE_SCSI_BLOCK,
    .parent = TYPE_SCSI_DISK_BASE,
    .class_init = hook<scsi_block_class_init>,
}};

}  // namespace
}  // namespace zova
