// The commands that a SCSI disk or CD answers from its own state: INQUIRY and its vital product data, MODE
// SENSE and MODE SELECT, READ CAPACITY, the CD's table of contents and events, UNMAP, WRITE SAME and the rest.

#include "hw/scsi/scsi_disk_internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/aio_context.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/iovec.h"
#include "base/util/process.h"
#include "base/util/zero_test.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/dma_block.h"
#include "hw/block/cdrom.h"
#include "hw/scsi/scsi.h"
#include "hw/scsi/scsi_disk.h"
#include "machine/device/properties.h"
#include "machine/dma/dma.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(scsi_disk_emulate_command_UNKNOWN, "Unknown SCSI command (0x%2.2x=%s)");
ZOVA_TRACE_EVENT(scsi_disk_emulate_read_data, "Read buf_len=%d");
ZOVA_TRACE_EVENT(scsi_disk_emulate_write_data, "Write buf_len=%d");
ZOVA_TRACE_EVENT(scsi_disk_emulate_command_FORMAT_UNIT, "Format Unit (len %zu)");
ZOVA_TRACE_EVENT(scsi_disk_emulate_command_MODE_SELECT, "Mode Select(6) (len %zd)");
ZOVA_TRACE_EVENT(scsi_disk_emulate_command_MODE_SELECT_10, "Mode Select(10) (len %zd)");
ZOVA_TRACE_EVENT(scsi_disk_emulate_command_SEEK_10, "Seek(10) (sector %ld)");
ZOVA_TRACE_EVENT(scsi_disk_emulate_command_VERIFY, "Verify (bytchk %d)");
ZOVA_TRACE_EVENT(scsi_disk_emulate_command_WRITE_SAME, "WRITE SAME %d (len %zd)");
ZOVA_TRACE_EVENT(scsi_disk_emulate_command_UNMAP, "Unmap (len %zd)");
ZOVA_TRACE_EVENT(scsi_disk_emulate_command_SAI_16, "SAI READ CAPACITY(16)");
ZOVA_TRACE_EVENT(scsi_disk_emulate_command_SAI_unsupported, "Unsupported Service Action In");
ZOVA_TRACE_EVENT(scsi_disk_emulate_vpd_page_00, "Inquiry EVPD[Supported pages] buffer size %zd");
ZOVA_TRACE_EVENT(scsi_disk_emulate_vpd_page_80_not_supported, "Inquiry (EVPD[Serial number] not supported");
ZOVA_TRACE_EVENT(scsi_disk_emulate_vpd_page_80, "Inquiry EVPD[Serial number] buffer size %zd");
ZOVA_TRACE_EVENT(scsi_disk_emulate_vpd_page_83, "Inquiry EVPD[Device identification] buffer size %zd");
ZOVA_TRACE_EVENT(scsi_disk_emulate_vpd_page_b0_not_supported, "Inquiry (EVPD[Block limits] not supported for CDROM");
ZOVA_TRACE_EVENT(scsi_disk_emulate_mode_sense, "Mode Sense(%d) (page %d, xfer %zd, page_control %d)");
ZOVA_TRACE_EVENT(scsi_disk_mode_select_set_blocksize, "set block size to %d");
ZOVA_TRACE_EVENT(scsi_disk_mode_select_page_truncated, "page %d expected length %d but received length %d");
ZOVA_TRACE_EVENT(scsi_disk_emulate_read_toc, "Read TOC (track %d format %d msf %d)");

// ---- The emulated kind ----

void pad_copy(uint8_t* dst, size_t n, const std::string& src) {
    std::memset(dst, ' ', n);
    std::memcpy(dst, src.data(), std::min(n, src.size()));
}

int scsi_disk_emulate_vpd_page(SCSIDiskReq* r, uint8_t* outbuf) {
    SCSIDiskState* s = scsi_disk_of(r);
    const uint8_t page_code = r->cmd.buf[2];
    int buflen = 0;
    outbuf[buflen++] = uint8_t(s->type & 0x1f);
    outbuf[buflen++] = page_code;
    outbuf[buflen++] = 0x00;
    outbuf[buflen++] = 0x00;
    const int start = buflen;
    switch (page_code) {
    case 0x00:  // Supported pages.
        trace_scsi_disk_emulate_vpd_page_00(ssize_t(r->cmd.xfer));
        if (s->serial) {
            outbuf[buflen++] = 0x80;
        }
        outbuf[buflen++] = 0x00;
        outbuf[buflen++] = 0x83;
        if (s->type == TYPE_DISK) {
            outbuf[buflen++] = 0xb0;
            outbuf[buflen++] = 0xb1;
            outbuf[buflen++] = 0xb2;
        }
        std::sort(outbuf + start, outbuf + buflen);
        break;
    case 0x80: {  // Unit serial number.
        if (!s->serial) {
            trace_scsi_disk_emulate_vpd_page_80_not_supported();
            return -1;
        }
        trace_scsi_disk_emulate_vpd_page_80(ssize_t(r->cmd.xfer));
        const size_t l = std::min<size_t>(s->serial->size(), 36);
        std::memcpy(outbuf + buflen, s->serial->data(), l);
        buflen += int(l);
        break;
    }
    case 0x83: {  // Device identification.
        trace_scsi_disk_emulate_vpd_page_83(ssize_t(r->cmd.xfer));
        const std::string& id = s->device_id ? *s->device_id : std::string();
        const size_t id_len = std::min<size_t>(id.size(), 255 - 8);
        if (id_len) {
            outbuf[buflen++] = 0x2;  // ASCII
            outbuf[buflen++] = 0;    // Not officially assigned.
            outbuf[buflen++] = 0;
            outbuf[buflen++] = uint8_t(id_len);
            std::memcpy(outbuf + buflen, id.data(), id_len);
            buflen += int(id_len);
        }
        if (s->wwn) {
            outbuf[buflen++] = 0x1;  // Binary
            outbuf[buflen++] = 0x3;  // NAA
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 8;
            store_be<uint64_t>(outbuf + buflen, s->wwn);
            buflen += 8;
        }
        if (s->port_wwn) {
            outbuf[buflen++] = 0x61;  // SAS / Binary
            outbuf[buflen++] = 0x93;  // PIV / Target port / NAA
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 8;
            store_be<uint64_t>(outbuf + buflen, s->port_wwn);
            buflen += 8;
        }
        if (s->port_index) {
            outbuf[buflen++] = 0x61;  // SAS / Binary
            outbuf[buflen++] = 0x94;  // PIV / Target port / relative target port
            outbuf[buflen++] = 0;
            outbuf[buflen++] = 4;
            store_be<uint16_t>(outbuf + buflen + 2, s->port_index);
            buflen += 4;
        }
        break;
    }
    case 0xb0: {  // Block limits.
        if (s->type == TYPE_ROM) {
            trace_scsi_disk_emulate_vpd_page_b0_not_supported();
            return -1;
        }
        // The byte sizes of the properties become block counts in 32-bit fields: a size past what they hold
        // is given as the largest count, where its low bits alone could read as a small limit or none.
        auto blocks = [s](uint64_t bytes) {
            return uint32_t(std::min<uint64_t>(bytes / uint64_t(s->blocksize), UINT32_MAX));
        };
        SCSIBlockLimits bl{
            .wsnz = true,
            .min_io_size = uint16_t(s->conf.min_io_size / uint32_t(s->blocksize)),
            .max_unmap_descr = 255,
            .opt_io_size = s->conf.opt_io_size / uint32_t(s->blocksize),
            .max_unmap_sectors = blocks(s->max_unmap_size),
            .unmap_sectors = blocks(s->conf.discard_granularity),
            .max_io_sectors = blocks(s->max_io_size),
        };
        if (s->type == TYPE_DISK) {
            const uint32_t max_xfer = blk_get_max_transfer(s->conf.blk) / uint32_t(s->blocksize);
            if (max_xfer && (!bl.max_io_sectors || max_xfer < bl.max_io_sectors)) {
                bl.max_io_sectors = max_xfer;
            }
        }
        buflen += scsi_emulate_block_limits(outbuf + buflen, &bl);
        break;
    }
    case 0xb1:  // Block device characteristics.
        buflen = 0x40;
        store_be<uint16_t>(outbuf + 4, s->rotation_rate);
        outbuf[7] = 0;
        break;
    case 0xb2:  // Logical block provisioning.
        buflen = 8;
        outbuf[4] = 0;
        outbuf[5] = 0xe0;  // UNMAP, WRITE SAME(16) and (10) with UNMAP.
        outbuf[6] = (s->conf.discard_granularity ? 2 : 1);
        outbuf[7] = 0;
        break;
    default: return -1;
    }
    // The page length takes bytes 2 and 3: the designators of page 0x83 can pass 255 bytes.
    store_be<uint16_t>(outbuf + start - 2, uint16_t(buflen - start));
    return buflen;
}

int scsi_disk_emulate_inquiry(SCSIDiskReq* r, uint8_t* outbuf) {
    SCSIDiskState* s = scsi_disk_of(r);
    if (r->cmd.buf[1] & 0x1) {
        return scsi_disk_emulate_vpd_page(r, outbuf);
    }
    if (r->cmd.buf[2] != 0) {
        return -1;
    }
    int buflen = int(std::min<size_t>(r->cmd.xfer, SCSI_MAX_INQUIRY_LEN));
    std::memset(outbuf, 0, size_t(buflen));
    outbuf[0] = uint8_t(s->type & 0x1f);
    outbuf[1] = (s->features & (1u << SCSI_DISK_F_REMOVABLE)) ? 0x80 : 0;
    pad_copy(&outbuf[16], 16, s->product ? *s->product : (s->type == TYPE_ROM ? "ZOVA CD-ROM" : "ZOVA HARDDISK"));
    pad_copy(&outbuf[8], 8, s->vendor ? *s->vendor : "ZOVA");
    std::memset(&outbuf[32], 0, 4);
    pad_copy(&outbuf[32], 4, s->version ? *s->version : std::string(hw_version_get()));
    outbuf[2] = uint8_t(s->default_scsi_version);
    outbuf[3] = 2 | 0x10;  // Response data format 2, HiSup.
    if (buflen > 36) {
        outbuf[4] = uint8_t(buflen - 5);
    } else {
        outbuf[4] = 36 - 5;
    }
    outbuf[7] = 0x10 | (r->bus->info->tcq ? 0x02 : 0);  // Sync, tagged queueing.
    return buflen;
}

bool media_is_dvd(SCSIDiskState* s) {
    if (s->type != TYPE_ROM || !blk_is_available(s->conf.blk)) {
        return false;
    }
    return blk_get_geometry(s->conf.blk) > CDROM_MAX_SECTORS;
}

bool media_is_cd(SCSIDiskState* s) {
    if (s->type != TYPE_ROM || !blk_is_available(s->conf.blk)) {
        return false;
    }
    return !media_is_dvd(s);
}

bool has_quirk(SCSIDiskState* s, unsigned quirk) { return (s->quirks >> quirk) & 1; }

/// Writes the page at `*p_outbuf` and moves past it: its current values, or (page control 1) the mask of the
/// bits that MODE SELECT may change. The page's whole length, or -1 when the device has no such page.
int mode_sense_page(SCSIDiskState* s, int page, uint8_t** p_outbuf, int page_control) {
    uint8_t* p = *p_outbuf;
    const bool changeable = page_control == 1;
    int length;
    auto put24 = [](uint8_t* q, uint32_t v) {
        q[0] = uint8_t(v >> 16);
        q[1] = uint8_t(v >> 8);
        q[2] = uint8_t(v);
    };
    switch (page) {
    case 0x00:  // Vendor specific.
        if (s->type != TYPE_DISK || !has_quirk(s, SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE)) {
            return -1;
        }
        length = 2;
        std::memset(p + 2, changeable ? 0xff : 0, 2);
        break;
    case 0x01:  // Read-write error recovery.
        if (s->type != TYPE_DISK && s->type != TYPE_ROM) {
            return -1;
        }
        length = 10;
        std::memset(p + 2, 0, size_t(length));
        if (changeable) {
            if (s->type == TYPE_ROM) {
                p[2] = 0x80;
            }
            break;
        }
        p[2] = 0x80;  // AWRE
        if (s->type == TYPE_ROM) {
            p[3] = 0x20;  // Read retry count.
        }
        break;
    case 0x04:  // Rigid disk geometry.
        if (s->type != TYPE_DISK) {
            return -1;
        }
        length = 22;
        std::memset(p + 2, 0, size_t(length));
        if (changeable) {
            break;
        }
        put24(p + 2, s->conf.cyls);
        p[5] = uint8_t(s->conf.heads);
        put24(p + 6, s->conf.cyls);        // Write precompensation.
        put24(p + 9, s->conf.cyls);        // Reduced write current.
        store_be<uint16_t>(p + 12, 200);   // Step rate.
        put24(p + 14, 0xffffff);           // Landing zone.
        store_be<uint16_t>(p + 20, 5400);  // Rotation rate.
        break;
    case 0x05:  // Flexible disk.
        if (s->type != TYPE_DISK) {
            return -1;
        }
        length = 30;
        std::memset(p + 2, 0, size_t(length));
        if (changeable) {
            break;
        }
        store_be<uint16_t>(p + 2, 5000);  // Transfer rate.
        p[4] = uint8_t(s->conf.heads);
        p[5] = uint8_t(s->conf.secs);
        p[6] = uint8_t(s->blocksize >> 8);
        store_be<uint16_t>(p + 8, s->conf.cyls);
        store_be<uint16_t>(p + 10, s->conf.cyls);
        store_be<uint16_t>(p + 12, s->conf.cyls);
        store_be<uint16_t>(p + 14, 1);  // Step rate.
        p[16] = 1;                      // Step pulse width.
        store_be<uint16_t>(p + 17, 1);  // Head settle delay.
        p[19] = 1;                      // Motor on delay.
        p[20] = 1;                      // Motor off delay.
        store_be<uint16_t>(p + 28, 5400);
        break;
    case 0x08:  // Caching.
        if (s->type != TYPE_DISK && s->type != TYPE_ROM) {
            return -1;
        }
        length = 18;
        std::memset(p + 2, 0, size_t(length));
        if (changeable || blk_enable_write_cache(s->conf.blk)) {
            p[2] = 0x04;  // WCE
        }
        break;
    case 0x0e:  // Audio control.
        if (s->type != TYPE_ROM) {
            return -1;
        }
        length = 14;
        std::memset(p + 2, 0, size_t(length));
        break;
    case 0x2a:  // Capabilities and mechanical status.
        if (s->type != TYPE_ROM) {
            return -1;
        }
        length = 20;
        std::memset(p + 2, 0, size_t(length));
        if (changeable) {
            break;
        }
        p[2] = 0x3b;  // CD-R and CD-RW read.
        p[3] = 0x00;
        p[4] = 0x7f;  // Audio play, composite, digital ports, mode 2 forms 1 and 2, multi-session.
        p[5] = 0xff;  // CD-DA, DA accurate, RW supported and corrected, C2 pointers, ISRC, UPC, bar code.
        p[6] = uint8_t(0x2d | (s->tray_locked ? 2 : 0));  // Locking, eject, tray loading.
        p[7] = 0;
        store_be<uint16_t>(p + 8, 50 * 176);   // Maximum read speed.
        store_be<uint16_t>(p + 10, 2);         // Volume levels.
        store_be<uint16_t>(p + 12, 2048);      // Buffer size.
        store_be<uint16_t>(p + 14, 16 * 176);  // Current read speed.
        store_be<uint16_t>(p + 18, 16 * 176);  // Maximum write speed.
        store_be<uint16_t>(p + 20, 16 * 176);  // Current write speed.
        break;
    case 0x30:  // Vendor page.
        if (s->type != TYPE_ROM || !has_quirk(s, SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR)) {
            return -1;
        }
        length = 30;
        std::memset(p + 2, 0, size_t(length));
        if (changeable) {
            break;
        }
        std::memcpy(p + 10, "APPLE COMPUTER, INC   ", 22);
        break;
    default: return -1;
    }
    assert(length < 256);
    p[0] = uint8_t(page);
    p[1] = uint8_t(length);
    *p_outbuf += length + 2;
    return length + 2;
}

int scsi_disk_emulate_mode_sense(SCSIDiskReq* r, uint8_t* outbuf) {
    SCSIDiskState* s = scsi_disk_of(r);
    bool dbd = (r->cmd.buf[1] & 0x8) != 0;
    const int page = r->cmd.buf[2] & 0x3f;
    const int page_control = (r->cmd.buf[2] & 0xc0) >> 6;
    const bool six = r->cmd.buf[0] == 0x1a;
    trace_scsi_disk_emulate_mode_sense(six ? 6 : 10, page, ssize_t(r->cmd.xfer), page_control);
    std::memset(outbuf, 0, r->cmd.xfer);
    uint8_t dev_specific_param = 0;
    if (s->type == TYPE_DISK) {
        dev_specific_param = (s->features & (1u << SCSI_DISK_F_DPOFUA)) ? 0x10 : 0;
        if (!blk_is_writable(s->conf.blk)) {
            dev_specific_param |= 0x80;
        }
    } else if (has_quirk(s, SCSI_DISK_QUIRK_MODE_SENSE_ROM_USE_DBD)) {
        // Some guests ask for a block descriptor of a CD and expect one.
        if (page == 0x30 && has_quirk(s, SCSI_DISK_QUIRK_MODE_PAGE_APPLE_VENDOR)) {
            dbd = true;
        }
    } else {
        dbd = true;
    }
    uint8_t* p = outbuf;
    if (six) {
        p[1] = 0;
        p[2] = dev_specific_param;
        p[3] = 0;
        p += 4;
    } else {
        p[2] = 0;
        p[3] = dev_specific_param;
        p[6] = p[7] = 0;
        p += 8;
    }
    uint64_t nb_sectors = blk_get_geometry(s->conf.blk) / uint64_t(s->blocksize / BDRV_SECTOR_SIZE);
    if (!dbd && nb_sectors) {
        if (six) {
            outbuf[3] = 8;
        } else {
            outbuf[7] = 8;
        }
        if (nb_sectors > 0xffffff) {
            nb_sectors = 0;
        }
        p[0] = 0;  // Density.
        p[1] = uint8_t(nb_sectors >> 16);
        p[2] = uint8_t(nb_sectors >> 8);
        p[3] = uint8_t(nb_sectors);
        p[4] = 0;
        p[5] = 0;
        p[6] = uint8_t(s->blocksize >> 8);
        p[7] = 0;
        p += 8;
    }
    if (page_control == 3) {
        // Saved values are not kept.
        scsi_check_condition(r, sense_code_SAVING_PARAMS_NOT_SUPPORTED);
        return -1;
    }
    if (page == 0x3f) {
        for (int pg = 0; pg <= 0x3e; pg++) {
            mode_sense_page(s, pg, &p, page_control);
        }
    } else if (mode_sense_page(s, page, &p, page_control) < 0) {
        return -1;
    }
    const int buflen = int(p - outbuf);
    // The data length does not count itself.
    if (six) {
        outbuf[0] = uint8_t(buflen - 1);
    } else {
        store_be<uint16_t>(outbuf, uint32_t(buflen - 2));
    }
    return buflen;
}

/// Whether MODE SELECT may set the page to `inbuf`: it must be one MODE SENSE answers, of that length, and
/// change only bits the changeable mask marks. 0, or -1 with the sense to report.
int scsi_disk_check_mode_select(SCSIDiskState* s, int page, const uint8_t* inbuf, int inlen) {
    uint8_t mode_current[SCSI_MAX_MODE_LEN];
    uint8_t mode_changeable[SCSI_MAX_MODE_LEN];
    uint8_t* p = mode_current;
    std::memset(mode_current, 0, inlen + 2);
    const int len = mode_sense_page(s, page, &p, 0);
    if (len < 0 || len != inlen + 2) {
        return -1;
    }
    p = mode_changeable;
    std::memset(mode_changeable, 0, inlen + 2);
    const int changeable_len = mode_sense_page(s, page, &p, 1);
    assert(changeable_len == len);
    // Bits the mask does not mark must keep their current value.
    for (int i = 2; i < len; i++) {
        if (((mode_current[i] ^ inbuf[i - 2]) & ~mode_changeable[i]) != 0) {
            return -1;
        }
    }
    return 0;
}

void scsi_disk_apply_mode_select(SCSIDiskState* s, int page, const uint8_t* p) {
    if (page == 0x08) {
        blk_set_enable_write_cache(s->conf.blk, (p[0] & 4) != 0);
    }
}

/// One pass over the pages of the list: checking (nothing changes) or applying. 0, or -1 after the command
/// was completed with the sense of the fault.
int mode_select_pages(SCSIDiskReq* r, const uint8_t* p, int len, bool change) {
    SCSIDiskState* s = scsi_disk_of(r);
    auto fault = [r](SCSISense sense) {
        scsi_check_condition(r, sense);
        return -1;
    };
    while (len > 0) {
        const int page = p[0] & 0x3f;
        int page_len;
        int hdr_len;
        if (p[0] & 0x40) {
            if (len < 4) {
                return fault(sense_code_INVALID_PARAM_LEN);
            }
            if (p[1] != 0) {
                return fault(sense_code_INVALID_PARAM);
            }
            page_len = (p[2] << 8) | p[3];
            hdr_len = 4;
        } else {
            if (len < 2) {
                return fault(sense_code_INVALID_PARAM_LEN);
            }
            page_len = p[1];
            hdr_len = 2;
        }
        p += hdr_len;
        len -= hdr_len;
        bool last = false;
        if (len < page_len) {
            if (!has_quirk(s, SCSI_DISK_QUIRK_MODE_PAGE_TRUNCATED)) {
                return fault(sense_code_INVALID_PARAM_LEN);
            }
            trace_scsi_disk_mode_select_page_truncated(page, page_len, len);
            last = true;
        }
        if (page == 0x3f || page_len > 254) {
            return fault(sense_code_INVALID_PARAM);
        }
        if (!change) {
            // A truncated page is checked over its declared length, with what is missing read as zeros.
            uint8_t page_buf[SCSI_MAX_MODE_LEN] = {};
            std::memcpy(page_buf, p, size_t(std::min(page_len, len)));
            if (scsi_disk_check_mode_select(s, page, page_buf, page_len) < 0) {
                return fault(sense_code_INVALID_PARAM);
            }
        } else {
            scsi_disk_apply_mode_select(s, page, p);
        }
        if (last) {
            break;
        }
        p += page_len;
        len -= page_len;
    }
    return 0;
}

void scsi_disk_emulate_mode_select(SCSIDiskReq* r, const uint8_t* inbuf) {
    SCSIDiskState* s = scsi_disk_of(r);
    const uint8_t* p = inbuf;
    const int cmd = r->cmd.buf[0];
    int len = int(r->cmd.xfer);
    const int hdr_len = cmd == 0x15 ? 4 : 8;
    if ((r->cmd.buf[1] & 0x11) != 0x10 && !has_quirk(s, SCSI_DISK_QUIRK_MODE_PAGE_VENDOR_SPECIFIC_APPLE)) {
        // Only the page format, and without saving.
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return;
    }
    if (len < hdr_len) {
        scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
        return;
    }
    const int bd_len = cmd == 0x15 ? p[3] : (p[6] << 8) | p[7];
    len -= hdr_len;
    p += hdr_len;
    if (len < bd_len) {
        scsi_check_condition(r, sense_code_INVALID_PARAM_LEN);
        return;
    }
    if (bd_len != 0 && bd_len != 8) {
        scsi_check_condition(r, sense_code_INVALID_PARAM);
        return;
    }
    // A block size from the descriptor: a power of two of 512 to 32768, the sizes a sector count divides.
    uint32_t bs = 0;
    if (bd_len == 8) {
        bs = uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
    }
    len -= bd_len;
    p += bd_len;
    // Check the whole list first: a fault anywhere changes nothing.
    if (mode_select_pages(r, p, len, false) < 0) {
        return;
    }
    if (bs >= 512 && !(bs & ~0xff00u) && std::has_single_bit(bs) && bs != uint32_t(s->blocksize)) {
        // Commands already parsed keep the sectors they were given.
        s->blocksize = int(bs);
        trace_scsi_disk_mode_select_set_blocksize(s->blocksize);
        // The ranges of the commands that follow are checked in blocks of the new size.
        scsi_disk_set_max_lba(s);
    }
    mode_select_pages(r, p, len, true);
    if (!blk_enable_write_cache(s->conf.blk)) {
        // With the cache off, what it held must reach the medium before the command ends.
        scsi_req_ref(r);
        block_acct_start(blk_get_stats(s->conf.blk), &r->acct, 0, BLOCK_IO_FLUSH);
        r->aiocb = blk_aio_flush(s->conf.blk, {scsi_aio_complete, r});
        return;
    }
    scsi_req_complete(r, GOOD);
}

int scsi_disk_emulate_read_toc(SCSIRequest* req, uint8_t* outbuf) {
    SCSIDiskState* s = scsi_disk_of(req);
    const bool msf = (req->cmd.buf[1] & 2) != 0;
    const int format = req->cmd.buf[2] & 0xf;
    const int start_track = req->cmd.buf[6];
    if (s->type != TYPE_ROM) {
        return -1;
    }
    // The tables count 2048-byte blocks, whatever block size the drive reports.
    const uint64_t nb_sectors = blk_get_geometry(s->conf.blk) >> 2;
    trace_scsi_disk_emulate_read_toc(start_track, format, msf ? 1 : 0);
    switch (format) {
    case 0: return cdrom_read_toc(nb_sectors, outbuf, msf, start_track);
    case 1: return cdrom_read_toc_sessions(outbuf);  // Multi-session: only the first.
    case 2: return cdrom_read_toc_raw(nb_sectors, outbuf, msf, start_track);
    default: return -1;
    }
}

/// The structures READ DVD STRUCTURE answers, and their sizes with the header.
constexpr std::array<std::pair<uint8_t, int>, 4> DVD_STRUCTURE_SIZES{
    {{0x00, 2048 + 4}, {0x01, 4 + 4}, {0x03, 188 + 4}, {0x04, 2048 + 4}}};

int scsi_read_dvd_structure(SCSIDiskState* s, SCSIDiskReq* r, uint8_t* outbuf) {
    const uint8_t media = r->cmd.buf[1];
    const uint8_t layer = r->cmd.buf[6];
    const uint8_t format = r->cmd.buf[7];
    if (s->type != TYPE_ROM || media != 0) {
        return -1;
    }
    int size = 4;
    if (format == 0xff) {  // The structures there are, each readable and not writable.
        for (const auto& [listed, listed_size] : DVD_STRUCTURE_SIZES) {
            outbuf[size] = listed;
            outbuf[size + 1] = 0x40;
            store_be<uint16_t>(outbuf + size + 2, uint32_t(listed_size));
            size += 4;
        }
    } else {
        if (!blk_is_available(s->conf.blk)) {
            scsi_check_condition(r, sense_code_NO_MEDIUM);
            return -1;
        }
        if (media_is_cd(s)) {
            scsi_check_condition(r, sense_code_INCOMPATIBLE_FORMAT);
            return -1;
        }
        switch (format) {
        case 0x00:  // Physical format information, of the one layer.
            if (layer != 0) {
                return -1;
            }
            cdrom_dvd_physical_format(blk_get_geometry(s->conf.blk) >> 2, outbuf);
            size = 2048 + 4;
            break;
        case 0x01:  // Copyright information: none.
            size = 4 + 4;
            break;
        case 0x04:  // Manufacturing information: none.
            size = 2048 + 4;
            break;
        default: return -1;
        }
    }
    store_be<uint16_t>(outbuf, uint32_t(size - 2));
    return size;
}

int scsi_get_configuration(SCSIDiskState* s, uint8_t* outbuf) {
    if (s->type != TYPE_ROM) {
        return -1;
    }
    const int current = media_is_dvd(s) ? 0x0010 : media_is_cd(s) ? 0x0008 : 0;
    std::memset(outbuf, 0, 40);
    store_be<uint32_t>(outbuf, 36);
    store_be<uint16_t>(outbuf + 6, uint32_t(current));
    // Profile list.
    outbuf[10] = 0x03;
    outbuf[11] = 8;
    store_be<uint16_t>(outbuf + 12, 0x0010);
    outbuf[14] = (current == 0x0010);
    store_be<uint16_t>(outbuf + 16, 0x0008);
    outbuf[18] = (current == 0x0008);
    // Core feature.
    store_be<uint16_t>(outbuf + 20, 0x0001);
    outbuf[22] = 0x08 | 0x03;
    outbuf[23] = 8;
    store_be<uint32_t>(outbuf + 24, 1);  // SCSI
    outbuf[28] = 1;
    // Removable medium feature.
    store_be<uint16_t>(outbuf + 32, 0x0003);
    outbuf[34] = 0x08 | 0x03;
    outbuf[35] = 4;
    outbuf[36] = 0x39;  // Tray, load, eject, lock.
    return 40;
}

int scsi_event_status_media(SCSIDiskState* s, uint8_t* outbuf) {
    uint8_t event_code = 0;
    uint8_t media_status = 0;
    if (s->tray_open) {
        media_status = 1;  // Tray open.
    } else if (blk_is_inserted(s->conf.blk)) {
        media_status = 2;  // Medium present.
    }
    // One event a poll, new media before an eject request, and none while the tray is open: the other waits for
    // the next poll rather than being lost with it.
    if (!s->tray_open) {
        if (s->media_event) {
            event_code = 2;  // New media.
            s->media_event = false;
        } else if (s->eject_request) {
            event_code = 1;  // Eject request.
            s->eject_request = false;
        }
    }
    outbuf[0] = event_code;
    outbuf[1] = media_status;
    outbuf[2] = 0;
    outbuf[3] = 0;
    return 4;
}

int scsi_get_event_status_notification(SCSIDiskState* s, SCSIDiskReq* r, uint8_t* outbuf) {
    const uint8_t* buf = r->cmd.buf;
    const uint8_t notification_class_request = buf[4];
    if (s->type != TYPE_ROM) {
        return -1;
    }
    if ((buf[1] & 1) == 0) {
        return -1;  // Asynchronous operation is not supported.
    }
    size_t size = 4;
    outbuf[0] = outbuf[1] = 0;
    outbuf[3] = 1 << 4;  // Media class supported.
    if (notification_class_request & (1 << 4)) {
        outbuf[2] = 4;
        size += size_t(scsi_event_status_media(s, &outbuf[size]));
    } else {
        outbuf[2] = 0x80;
    }
    store_be<uint16_t>(outbuf, uint32_t(size - 4));
    return int(size);
}

int scsi_read_disc_information(SCSIDiskState* s, SCSIDiskReq* r, uint8_t* outbuf) {
    const int type = r->cmd.buf[1] & 7;
    if (s->type != TYPE_ROM) {
        return -1;
    }
    if (type != 0) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return -1;
    }
    std::memset(outbuf, 0, 34);
    outbuf[1] = 32;
    outbuf[2] = 0xe;   // Last session complete, disc finalized.
    outbuf[3] = 1;     // First track on disc.
    outbuf[4] = 1;     // Number of sessions.
    outbuf[5] = 1;     // First track of last session.
    outbuf[6] = 1;     // Last track of last session.
    outbuf[7] = 0x20;  // Unrestricted use.
    outbuf[8] = 0x00;  // CD-ROM or DVD-ROM.
    return 34;
}

int scsi_disk_emulate_start_stop(SCSIDiskReq* r) {
    SCSIDiskState* s = scsi_disk_of(r);
    const bool start = r->cmd.buf[4] & 1;
    const bool loej = r->cmd.buf[4] & 2;
    const int pwrcnd = r->cmd.buf[4] & 0xf0;
    if (pwrcnd) {
        return 0;  // A power condition change: nothing to do.
    }
    // A CD drive, and a disk made removable, load and eject their medium; a fixed disk has nothing to move.
    if ((s->features & (1u << SCSI_DISK_F_REMOVABLE)) && loej) {
        if (!start && !s->tray_open && s->tray_locked) {
            scsi_check_condition(r, blk_is_inserted(s->conf.blk) ? sense_code_ILLEGAL_REQ_REMOVAL_PREVENTED
                                                                 : sense_code_NOT_READY_REMOVAL_PREVENTED);
            return -1;
        }
        if (s->tray_open != !start) {
            blk_eject_medium(s->conf.blk, !start);
            s->tray_open = !start;
        }
    }
    return 0;
}

}  // namespace

void scsi_disk_emulate_read_data(SCSIRequest* req) {
    auto* r = static_cast<SCSIDiskReq*>(req);
    const int buflen = int(r->iov.iov_len);
    if (buflen) {
        trace_scsi_disk_emulate_read_data(buflen);
        r->iov.iov_len = 0;
        r->started = true;
        scsi_req_data(r, buflen);
        return;
    }
    // This also clears the sense buffer of REQUEST SENSE.
    scsi_req_complete(r, GOOD);
}

// ---- WRITE SAME and UNMAP ----

namespace {

/// WRITE SAME writes its one block this many bytes at a time.
constexpr size_t SCSI_WRITE_SAME_MAX = 524288;

/// A WRITE SAME that writes its block piece by piece: where it stands and the repeated data. Owned by the
/// completion chain, which holds an I/O reference on the request.
struct WriteSameRun {
    SCSIDiskReq* r = nullptr;
    int64_t sector = 0;
    int64_t nb_sectors = 0;
    std::vector<uint8_t> buf;
    ZovaIovec ziov;
};

/// An UNMAP that discards its block descriptors one after the other; they stay in the request's buffer.
struct UnmapRun {
    SCSIDiskReq* r = nullptr;
    const uint8_t* inbuf = nullptr;
    int count = 0;
};

/// Whether a completion leaves nothing more to do: the request was cancelled, or its failure was reported or
/// held for retry by the error policy.
bool scsi_disk_emulate_io_done(SCSIDiskReq* r, int ret) {
    if (r->io_canceled) {
        scsi_req_cancel_complete(r);
        return true;
    }
    return ret < 0 && scsi_handle_rw_error(r, ret, true);
}

void scsi_write_same_complete(WriteSameRun* run, int ret) {
    std::unique_ptr<WriteSameRun> data(run);
    SCSIDiskReq* r = data->r;
    SCSIDiskState* s = scsi_disk_of(r);
    AioContextGuard guard(blk_get_aio_context(s->conf.blk));
    r->aiocb = nullptr;
    if (!scsi_disk_emulate_io_done(r, ret)) {
        block_acct_done(blk_get_stats(s->conf.blk), &r->acct);
        data->sector += int64_t(data->ziov.size / BDRV_SECTOR_SIZE);
        data->nb_sectors -= int64_t(data->ziov.size / BDRV_SECTOR_SIZE);
        if (data->nb_sectors > 0) {
            const size_t bytes = std::min<size_t>(data->buf.size(), size_t(data->nb_sectors) * BDRV_SECTOR_SIZE);
            zova_iovec_init_over_buf(&data->ziov, data->buf.data(), bytes);
            block_acct_start(blk_get_stats(s->conf.blk), &r->acct, int64_t(bytes), BLOCK_IO_WRITE);
            // The next completion owns the run.
            r->aiocb = blk_aio_pwritev(s->conf.blk, run->sector * BDRV_SECTOR_SIZE, &run->ziov, 0,
                                       {scsi_write_same_complete, data.release()});
            return;
        }
        scsi_req_complete(r, GOOD);
    }
    scsi_req_unref(r);
}

/// `inbuf` holds the one block to repeat, or is null when the CDB says there is none (NDOB).
void scsi_disk_emulate_write_same(SCSIDiskReq* r, const uint8_t* inbuf) {
    SCSIDiskState* s = scsi_disk_of(r);
    BlockBackend* blk = s->conf.blk;
    const uint8_t* cdb = r->cmd.buf;
    const uint32_t nb_blocks = cdb[0] == 0x41 ? load_be<uint16_t>(cdb + 7) : load_be<uint32_t>(cdb + 10);
    // LBDATA, PBDATA and ANCHOR are not supported.
    if (nb_blocks == 0 || (cdb[1] & 0x16)) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return;
    }
    if (!blk_is_writable(blk)) {
        scsi_check_condition(r, sense_code_WRITE_PROTECTED);
        return;
    }
    if (!check_lba_range(s, r->cmd.lba, nb_blocks)) {
        scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
        return;
    }
    const int64_t offset = int64_t(r->cmd.lba) * s->blocksize;
    const int64_t bytes = int64_t(nb_blocks) * s->blocksize;
    if ((cdb[1] & 1) || buffer_is_all_zero(inbuf, s->blocksize)) {
        // Zeros need no data: the node writes them, or with UNMAP set may deallocate the blocks.
        scsi_req_ref(r);
        block_acct_start(blk_get_stats(blk), &r->acct, bytes, BLOCK_IO_WRITE);
        r->aiocb =
            blk_aio_pwrite_zeroes(blk, offset, bytes, (cdb[1] & 8) ? BDRV_REQ_UNMAP_OK : 0, {scsi_aio_complete, r});
        return;
    }
    auto data = std::make_unique<WriteSameRun>();
    data->r = r;
    data->sector = offset / BDRV_SECTOR_SIZE;
    data->nb_sectors = bytes / BDRV_SECTOR_SIZE;
    // Whole blocks only, and at least one of them however large the blocks are.
    const int64_t piece = std::max<int64_t>(int64_t(SCSI_WRITE_SAME_MAX) / s->blocksize, 1) * s->blocksize;
    data->buf.resize(size_t(std::min(bytes, piece)));
    for (size_t at = 0; at + s->blocksize <= data->buf.size(); at += s->blocksize) {
        std::memcpy(data->buf.data() + at, inbuf, s->blocksize);
    }
    zova_iovec_init_over_buf(&data->ziov, data->buf.data(), data->buf.size());
    scsi_req_ref(r);
    block_acct_start(blk_get_stats(blk), &r->acct, int64_t(data->buf.size()), BLOCK_IO_WRITE);
    WriteSameRun* run = data.get();
    r->aiocb =
        blk_aio_pwritev(blk, run->sector * BDRV_SECTOR_SIZE, &run->ziov, 0, {scsi_write_same_complete, data.release()});
}

void scsi_unmap_complete(UnmapRun* data, int ret);

/// Discards the next descriptor's blocks, or ends the command after the last. Drops the I/O reference at the end.
void scsi_unmap_complete_noio(std::unique_ptr<UnmapRun> data, int ret) {
    SCSIDiskReq* r = data->r;
    SCSIDiskState* s = scsi_disk_of(r);
    assert(r->aiocb == nullptr);
    if (!scsi_disk_emulate_io_done(r, ret)) {
        if (data->count > 0) {
            const uint64_t lba = load_be<uint64_t>(data->inbuf);
            const uint32_t nb_blocks = load_be<uint32_t>(data->inbuf + 8);
            if (!check_lba_range(s, lba, nb_blocks)) {
                scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
            } else {
                data->inbuf += 16;
                data->count--;
                block_acct_start(blk_get_stats(s->conf.blk), &r->acct, int64_t(nb_blocks) * s->blocksize,
                                 BLOCK_IO_UNMAP);
                r->aiocb = blk_aio_pdiscard(s->conf.blk, int64_t(lba) * s->blocksize, int64_t(nb_blocks) * s->blocksize,
                                            {scsi_unmap_complete, data.release()});
                return;
            }
        } else {
            scsi_req_complete(r, GOOD);
        }
    }
    scsi_req_unref(r);
}

void scsi_unmap_complete(UnmapRun* data, int ret) {
    SCSIDiskReq* r = data->r;
    SCSIDiskState* s = scsi_disk_of(r);
    AioContextGuard guard(blk_get_aio_context(s->conf.blk));
    r->aiocb = nullptr;
    if (ret >= 0 && !r->io_canceled) {
        block_acct_done(blk_get_stats(s->conf.blk), &r->acct);
    }
    scsi_unmap_complete_noio(std::unique_ptr<UnmapRun>(data), ret);
}

void scsi_disk_emulate_unmap(SCSIDiskReq* r, const uint8_t* inbuf) {
    SCSIDiskState* s = scsi_disk_of(r);
    const size_t len = r->cmd.xfer;
    SCSISense refused{};
    if (r->cmd.buf[1] & 1) {  // ANCHOR
        refused = sense_code_INVALID_FIELD;
    } else if (len < 8 || len < size_t(load_be<uint16_t>(inbuf)) + 2 ||
               len < size_t(load_be<uint16_t>(inbuf + 2)) + 8 || (load_be<uint16_t>(inbuf + 2) & 15)) {
        refused = sense_code_INVALID_PARAM_LEN;
    } else if (!blk_is_writable(s->conf.blk)) {
        refused = sense_code_WRITE_PROTECTED;
    }
    if (refused.key) {
        block_acct_invalid(blk_get_stats(s->conf.blk), BLOCK_IO_UNMAP);
        scsi_check_condition(r, refused);
        return;
    }
    scsi_req_ref(r);
    scsi_unmap_complete_noio(
        std::make_unique<UnmapRun>(UnmapRun{.r = r, .inbuf = inbuf + 8, .count = load_be<uint16_t>(inbuf + 2) / 16}),
        0);
}

}  // namespace

void scsi_disk_emulate_write_data(SCSIRequest* req) {
    auto* r = static_cast<SCSIDiskReq*>(req);
    if (r->iov.iov_len) {
        const int buflen = int(r->iov.iov_len);
        trace_scsi_disk_emulate_write_data(buflen);
        r->iov.iov_len = 0;
        scsi_req_data(r, buflen);
        return;
    }
    // The parameter data is here.
    switch (req->cmd.buf[0]) {
    case 0x15:  // MODE SELECT(6)
    case 0x55:  // MODE SELECT(10)
        scsi_disk_emulate_mode_select(r, r->buffer.data());
        break;
    case 0x42:  // UNMAP
        scsi_disk_emulate_unmap(r, r->buffer.data());
        break;
    case 0x41:  // WRITE SAME(10)
    case 0x93:  // WRITE SAME(16)
        scsi_disk_emulate_write_same(r, r->buffer.data());
        break;
    case 0x2f:  // VERIFY(10)
    case 0xaf:
    case 0x8f:
        // The data to compare is taken and not compared.
        scsi_req_complete(r, GOOD);
        break;
    default: abort();
    }
}

int32_t scsi_disk_emulate_command(SCSIRequest* req, uint8_t* buf) {
    auto* r = static_cast<SCSIDiskReq*>(req);
    SCSIDiskState* s = scsi_disk_of(req);
    // A field that the command may not have; a handler may have completed it with a sense of its own.
    auto illegal_request = [r] {
        if (r->status == -1) {
            scsi_check_condition(r, sense_code_INVALID_FIELD);
        }
        return 0;
    };
    switch (req->cmd.buf[0]) {
    case 0x12:  // INQUIRY
    case 0x1a:  // MODE SENSE(6)
    case 0x5a:  // MODE SENSE(10)
    case 0xa0:  // REPORT LUNS
    case 0x03:  // REQUEST SENSE
    case 0x16:  // RESERVE(6)
    case 0x17:  // RELEASE(6)
    case 0x56:  // RESERVE(10)
    case 0x57:  // RELEASE(10)
    case 0x46:  // GET CONFIGURATION
    case 0x4a:  // GET EVENT STATUS NOTIFICATION
    case 0xbd:  // MECHANISM STATUS
    case 0x1e:  // PREVENT ALLOW MEDIUM REMOVAL
    case 0x1b:  // START STOP UNIT
        break;
    default:
        if (!blk_is_available(s->conf.blk)) {
            scsi_check_condition(r, sense_code_NO_MEDIUM);
            return 0;
        }
        break;
    }
    if (req->cmd.xfer > 65536) {
        scsi_check_condition(r, sense_code_INVALID_FIELD);
        return 0;
    }
    // Every answer fits in the larger of the allocation length and a small fixed size.
    const size_t buflen = std::max<size_t>(4096, req->cmd.xfer);
    r->buffer.assign(buflen, 0);
    r->buflen = uint32_t(buflen);
    uint8_t* outbuf = r->buffer.data();
    int n = 0;
    switch (req->cmd.buf[0]) {
    case 0x00:  // TEST UNIT READY
        assert(blk_is_available(s->conf.blk));
        break;
    case 0x03:  // REQUEST SENSE: the saved sense went through the target already.
        n = scsi_build_sense_buf(outbuf, r->cmd.xfer, sense_code_NO_SENSE, (req->cmd.buf[1] & 1) == 0);
        break;
    case 0x12:  // INQUIRY
        n = scsi_disk_emulate_inquiry(r, outbuf);
        if (n < 0) {
            return illegal_request();
        }
        break;
    case 0x1a:  // MODE SENSE(6)
    case 0x5a:  // MODE SENSE(10)
        n = scsi_disk_emulate_mode_sense(r, outbuf);
        if (n < 0) {
            if (req->status != -1) {
                return 0;
            }
            return illegal_request();
        }
        break;
    case 0x43:  // READ TOC
        n = scsi_disk_emulate_read_toc(req, outbuf);
        if (n < 0) {
            return illegal_request();
        }
        break;
    case 0x16:  // RESERVE(6)
    case 0x17:  // RELEASE(6)
        if (req->cmd.buf[1] & 1) {
            return illegal_request();
        }
        break;
    case 0x56:  // RESERVE(10)
    case 0x57:  // RELEASE(10)
        if (req->cmd.buf[1] & 3) {
            return illegal_request();
        }
        break;
    case 0x1b:  // START STOP UNIT
        if (scsi_disk_emulate_start_stop(r) < 0) {
            return 0;
        }
        break;
    case 0x1e:  // PREVENT ALLOW MEDIUM REMOVAL
        s->tray_locked = req->cmd.buf[4] & 1;
        if (BlockNode* bs = blk_root_bs(s->conf.blk)) {
            bdrv_lock_medium(bs, req->cmd.buf[4] & 1);
        }
        break;
    case 0x25: {  // READ CAPACITY(10)
        std::memset(outbuf, 0, 8);
        uint64_t nb_sectors = blk_get_geometry(s->conf.blk) / uint64_t(s->blocksize / BDRV_SECTOR_SIZE);
        if (!nb_sectors) {
            scsi_check_condition(r, sense_code_MANUAL_INTERVENTION);
            return 0;
        }
        if ((req->cmd.buf[8] & 1) == 0 && req->cmd.lba) {
            return illegal_request();
        }
        nb_sectors--;
        s->max_lba = nb_sectors;
        store_be<uint32_t>(outbuf, uint32_t(std::min<uint64_t>(nb_sectors, UINT32_MAX)));
        store_be<uint32_t>(outbuf + 4, uint32_t(s->blocksize));
        n = 8;
        break;
    }
    case 0x46:  // GET CONFIGURATION
        n = scsi_get_configuration(s, outbuf);
        if (n < 0) {
            return illegal_request();
        }
        break;
    case 0x4a:  // GET EVENT STATUS NOTIFICATION
        n = scsi_get_event_status_notification(s, r, outbuf);
        if (n < 0) {
            return illegal_request();
        }
        break;
    case 0x51:  // READ DISC INFORMATION
        n = scsi_read_disc_information(s, r, outbuf);
        if (n < 0) {
            if (req->status != -1) {
                return 0;
            }
            return illegal_request();
        }
        break;
    case 0xad:  // READ DVD STRUCTURE
        n = scsi_read_dvd_structure(s, r, outbuf);
        if (n < 0) {
            return illegal_request();
        }
        break;
    case 0xbd:  // MECHANISM STATUS
        if (s->type != TYPE_ROM) {
            return illegal_request();
        }
        n = 8;
        outbuf[5] = 1;  // One slot.
        break;
    case 0x9e:                                 // SERVICE ACTION IN(16)
        if ((req->cmd.buf[1] & 31) == 0x10) {  // READ CAPACITY(16)
            trace_scsi_disk_emulate_command_SAI_16();
            std::memset(outbuf, 0, req->cmd.xfer);
            uint64_t nb_sectors = blk_get_geometry(s->conf.blk) / uint64_t(s->blocksize / BDRV_SECTOR_SIZE);
            if (!nb_sectors) {
                scsi_check_condition(r, sense_code_MANUAL_INTERVENTION);
                return 0;
            }
            if ((req->cmd.buf[14] & 1) == 0 && req->cmd.lba) {
                return illegal_request();
            }
            nb_sectors--;
            s->max_lba = nb_sectors;
            store_be<uint64_t>(outbuf, nb_sectors);
            store_be<uint32_t>(outbuf + 8, uint32_t(s->blocksize));
            const uint32_t ratio = s->conf.physical_block_size / uint32_t(s->blocksize);
            outbuf[13] = uint8_t(ratio > 1 ? std::countr_zero(ratio) : 0);
            if (s->conf.discard_granularity) {
                outbuf[14] = 0x80;  // Thin provisioning.
            }
            n = int(std::min<size_t>(req->cmd.xfer, 32));
            break;
        }
        trace_scsi_disk_emulate_command_SAI_unsupported();
        return illegal_request();
    case 0x2b:  // SEEK(10)
        trace_scsi_disk_emulate_command_SEEK_10(long(r->cmd.lba));
        if (r->cmd.lba > s->max_lba) {
            scsi_check_condition(r, sense_code_LBA_OUT_OF_RANGE);
            return 0;
        }
        break;
    case 0x15:  // MODE SELECT(6)
    case 0x55:  // MODE SELECT(10)
    case 0x42:  // UNMAP
    case 0x41:  // WRITE SAME(10)
    case 0x93:  // WRITE SAME(16)
        switch (req->cmd.buf[0]) {
        case 0x15: trace_scsi_disk_emulate_command_MODE_SELECT(ssize_t(r->cmd.xfer)); break;
        case 0x55: trace_scsi_disk_emulate_command_MODE_SELECT_10(ssize_t(r->cmd.xfer)); break;
        case 0x42: trace_scsi_disk_emulate_command_UNMAP(ssize_t(r->cmd.xfer)); break;
        default:
            trace_scsi_disk_emulate_command_WRITE_SAME(req->cmd.buf[0] == 0x41 ? 10 : 16, ssize_t(r->cmd.xfer));
            break;
        }
        if ((req->cmd.buf[0] == 0x41 || req->cmd.buf[0] == 0x93) && (req->cmd.buf[1] & 1)) {
            // NDOB: no data-out buffer, the blocks become zeros.
            scsi_disk_emulate_write_same(r, nullptr);
            return 0;
        }
        r->iov.iov_len = req->cmd.xfer;
        return req->cmd.xfer ? -int32_t(req->cmd.xfer) : (scsi_req_complete(req, GOOD), 0);
    case 0x2f:  // VERIFY(10)
    case 0xaf:
    case 0x8f:
        trace_scsi_disk_emulate_command_VERIFY((req->cmd.buf[1] >> 1) & 3);
        if (req->cmd.buf[1] & 6) {
            return illegal_request();  // Byte-by-byte comparison is not supported.
        }
        break;
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x91:  // SYNCHRONIZE CACHE(16)
        scsi_req_ref(req);
        block_acct_start(blk_get_stats(s->conf.blk), &r->acct, 0, BLOCK_IO_FLUSH);
        r->aiocb = blk_aio_flush(s->conf.blk, {scsi_aio_complete, r});
        return 0;
    case 0x04:  // FORMAT UNIT
        trace_scsi_disk_emulate_command_FORMAT_UNIT(r->cmd.xfer);
        break;
    case 0x01:  // REZERO
    case 0xbb:  // SET CD SPEED
        break;
    default:
        trace_scsi_disk_emulate_command_UNKNOWN(buf[0], scsi_command_name(buf[0]));
        scsi_check_condition(r, sense_code_INVALID_OPCODE);
        return 0;
    }
    assert(!r->started);
    r->iov.iov_len = size_t(std::min<int>(n, int(req->cmd.xfer)));
    if (r->iov.iov_len == 0) {
        scsi_req_complete(r, GOOD);
    }
    if (r->iov.iov_len) {
        assert(r->iov.iov_len <= req->cmd.xfer);
        return int32_t(r->iov.iov_len);
    }
    return 0;
}

int scsi_emulate_block_limits(uint8_t* outbuf, const SCSIBlockLimits* bl) {
    std::memset(outbuf, 0, 0x3c);
    outbuf[0] = bl->wsnz ? 1 : 0;
    uint32_t min_io_size = bl->min_io_size;
    uint32_t opt_io_size = bl->opt_io_size;
    // No granularity or optimal length above the largest transfer.
    if (bl->max_io_sectors) {
        min_io_size = std::min(min_io_size, bl->max_io_sectors);
        opt_io_size = std::min(opt_io_size, bl->max_io_sectors);
        store_be<uint32_t>(outbuf + 4, bl->max_io_sectors);
    }
    store_be<uint16_t>(outbuf + 2, uint16_t(min_io_size));
    store_be<uint32_t>(outbuf + 8, opt_io_size);
    store_be<uint32_t>(outbuf + 16, bl->max_unmap_sectors);
    store_be<uint32_t>(outbuf + 20, bl->max_unmap_descr);
    store_be<uint32_t>(outbuf + 24, bl->unmap_sectors);
    // The low half of the maximum WRITE SAME length.
    store_be<uint32_t>(outbuf + 36, bl->max_io_sectors);
    return 0x3c;
}

}  // namespace zova
