// What the target itself answers: REPORT LUNS over the devices of one id, REQUEST SENSE from the saved sense,
// and INQUIRY, TEST UNIT READY and the rest for a LUN that has no device of its own.

#include <algorithm>
#include <cstring>
#include <vector>

#include "hw/scsi/scsi.h"

namespace zova {
namespace {

struct SCSITargetReq : SCSIRequest {
    int len = 0;
    std::vector<uint8_t> buf;
};

/// The list of LUNs of this target, in the flat form for numbers from 256 on.
bool scsi_target_emulate_report_luns(SCSITargetReq* r) {
    if (r->cmd.xfer < 16) {
        return false;
    }
    if (r->cmd.buf[2] > 2) {
        return false;
    }
    std::vector<uint32_t> luns;
    bool have_lun0 = false;
    SCSIBus* bus = r->bus;
    for (Device* child : bus->children) {
        auto* dev = SCSI_DEVICE(child);
        if (dev->channel == r->dev->channel && dev->id == r->dev->id) {
            luns.push_back(dev->lun);
            have_lun0 |= dev->lun == 0;
        }
    }
    if (!have_lun0) {
        luns.push_back(0);
    }
    std::sort(luns.begin(), luns.end());
    const size_t len = luns.size() * 8;
    // As large as the answer, whatever room the initiator offers for it.
    r->buf.assign(std::max<size_t>(8 + len, 512), 0);
    r->buf[0] = uint8_t(len >> 24);
    r->buf[1] = uint8_t(len >> 16);
    r->buf[2] = uint8_t(len >> 8);
    r->buf[3] = uint8_t(len);
    for (size_t i = 0; i < luns.size(); i++) {
        const uint32_t lun = luns[i];
        uint8_t* p = &r->buf[8 + i * 8];
        if (lun < 256) {
            p[1] = uint8_t(lun);
        } else {
            p[0] = uint8_t((lun >> 8) | 0x40);
            p[1] = uint8_t(lun);
        }
    }
    // Whole entries only.
    r->len = int(std::min(8 + len, r->cmd.xfer & ~size_t(7)));
    return true;
}

bool scsi_target_emulate_inquiry(SCSITargetReq* r) {
    if (r->cmd.buf[1] & 0x2) {
        return false;  // Command support data is obsolete.
    }
    r->buf.assign(36, 0);
    if (r->cmd.buf[1] & 0x1) {
        // Vital product data: only the list of pages.
        if (r->cmd.buf[2] != 0x00) {
            return false;
        }
        r->buf[0] = uint8_t(TYPE_NO_LUN | 0x60);
        r->buf[3] = 1;
        r->buf[4] = 0x00;
        r->len = int(std::min<size_t>(5, r->cmd.xfer));
        return true;
    }
    if (r->cmd.buf[2] != 0) {
        return false;
    }
    // A LUN without a device: the peripheral qualifier says none can be there.
    r->buf[0] = uint8_t(TYPE_NO_LUN | 0x60);
    r->buf[2] = 5;
    r->buf[3] = 2 | 0x10;
    r->buf[4] = 36 - 5;
    r->buf[7] = 0x10 | (r->bus->info->tcq ? 0x02 : 0);
    std::memcpy(&r->buf[8], "ZOVA    ", 8);
    std::memcpy(&r->buf[16], "ZOVA TARGET     ", 16);
    std::memcpy(&r->buf[32], "1.0 ", 4);
    r->len = int(std::min<size_t>(36, r->cmd.xfer));
    return true;
}

/// Completes `req` with a check condition; the command transfers nothing.
int32_t scsi_target_check_condition(SCSIRequest* req, SCSISense sense) {
    scsi_req_build_sense(req, sense);
    scsi_req_complete(req, CHECK_CONDITION);
    return 0;
}

int32_t scsi_target_send_command(SCSIRequest* req, uint8_t* buf) {
    auto* r = static_cast<SCSITargetReq*>(req);
    const int fixed_sense = (req->cmd.buf[1] & 1) == 0;
    if (req->lun != req->dev->lun && buf[0] != 0xa0 /* REPORT LUNS */ && buf[0] != 0x03 /* REQUEST SENSE */) {
        if (buf[0] != 0x12 /* INQUIRY */) {
            return scsi_target_check_condition(req, sense_code_LUN_NOT_SUPPORTED);
        }
    }
    switch (buf[0]) {
    case 0xa0:  // REPORT LUNS
        if (!scsi_target_emulate_report_luns(r)) {
            return scsi_target_check_condition(req, sense_code_INVALID_FIELD);
        }
        break;
    case 0x12:  // INQUIRY
        if (!scsi_target_emulate_inquiry(r)) {
            return scsi_target_check_condition(req, sense_code_INVALID_FIELD);
        }
        break;
    case 0x03: {  // REQUEST SENSE
        const size_t want = std::min<size_t>(req->cmd.xfer, SCSI_SENSE_BUF_SIZE);
        r->buf.assign(std::max<size_t>(want, SCSI_SENSE_LEN), 0);
        if (req->lun != req->dev->lun) {
            r->len = scsi_build_sense_buf(r->buf.data(), want, sense_code_LUN_NOT_SUPPORTED, fixed_sense);
        } else if (req->dev->sense_len) {
            r->len = scsi_device_get_sense(req->dev, r->buf.data(), int(want), fixed_sense);
            if (req->dev->sense_is_ua) {
                SCSIDeviceClass* sc = SCSI_DEVICE_GET_CLASS(req->dev);
                if (sc->unit_attention_reported) {
                    sc->unit_attention_reported(req->dev);
                }
            }
            req->dev->sense_len = 0;
            req->dev->sense_is_ua = false;
        } else {
            r->len = scsi_build_sense_buf(r->buf.data(), want, sense_code_NO_SENSE, fixed_sense);
        }
        break;
    }
    case 0x00:  // TEST UNIT READY
        break;
    default: return scsi_target_check_condition(req, sense_code_INVALID_OPCODE);
    }
    if (!r->len) {
        scsi_req_complete(req, GOOD);
    }
    return r->len;
}

void scsi_target_read_data(SCSIRequest* req) {
    auto* r = static_cast<SCSITargetReq*>(req);
    const int n = r->len;
    if (n > 0) {
        r->len = 0;
        scsi_req_data(req, n);
    } else {
        scsi_req_complete(req, GOOD);
    }
}

uint8_t* scsi_target_get_buf(SCSIRequest* req) { return static_cast<SCSITargetReq*>(req)->buf.data(); }

size_t scsi_target_get_buf_size(SCSIRequest* req) { return static_cast<SCSITargetReq*>(req)->buf.size(); }

void scsi_target_free_buf(SCSIRequest* req) { static_cast<SCSITargetReq*>(req)->buf = {}; }

}  // namespace

const SCSIReqOps reqops_target_command{
    .size = sizeof(SCSITargetReq),
    .create = scsi_req_create<SCSITargetReq>,
    .free_req = scsi_target_free_buf,
    .send_command = scsi_target_send_command,
    .read_data = scsi_target_read_data,
    .get_buf = scsi_target_get_buf,
    .get_buf_size = scsi_target_get_buf_size,
};

}  // namespace zova
