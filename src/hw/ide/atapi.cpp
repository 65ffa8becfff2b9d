// Packet commands of an IDE CD/DVD drive: the 12-byte packet after ATA PACKET, sense data and unit attentions,
// the tray, and CD block reads in 2048-byte and raw 2352-byte form by PIO with the byte-count limit or by DMA.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "hw/block/cdrom.h"
#include "hw/ide/ide.h"

namespace zova {
namespace {

// Executes the 12-byte packets a guest sends to an emulated CD/DVD drive and returns data, status
// and sense. ide_atapi_cmd saves the packet, applies the checks that the opcode's flags ask for,
// then calls a handler from atapi_cmd_table. Packet and reply share io_buffer, so handlers must
// take their parameters out before they write the answer. Data leaves through one of two engines
// that are re-entered until packet_transfer_size is used up: ide_atapi_cmd_reply_end for PIO and
// atapi_read_dma_done for DMA. In both, cd_lba is the next block to read, or -1 when the reply
// already lies complete in the buffer.
ZOVA_TRACE_EVENT(ide_atapi_cmd, "IDEState: %p; cmd: 0x%02x");
ZOVA_TRACE_EVENT(ide_atapi_cmd_packet, "IDEState: %p; limit=0x%x packet: %s");
ZOVA_TRACE_EVENT(ide_atapi_cmd_check_status, "IDEState: %p");
ZOVA_TRACE_EVENT(ide_atapi_cmd_error, "IDEState: %p; sense=0x%x asc=0x%x");
ZOVA_TRACE_EVENT(ide_atapi_cmd_reply_end, "IDEState %p: reply: tx_size=%d elem_tx_size=%d index=%d");
ZOVA_TRACE_EVENT(ide_atapi_cmd_reply_end_bcl, "IDEState %p: byte_count_limit=%d");
ZOVA_TRACE_EVENT(ide_atapi_cmd_reply_end_new, "IDEState %p: new transfer: size=%d status=0x%x");
ZOVA_TRACE_EVENT(ide_atapi_cmd_reply_end_eot, "IDEState %p: end of transfer, status=0x%x");
ZOVA_TRACE_EVENT(ide_atapi_cmd_read, "IDEState %p: %s read: LBA=%u nb_sectors=%d");
ZOVA_TRACE_EVENT(ide_atapi_cmd_read_dma_cb_aio, "IDEState: %p; aio read: lba=%ld n=%d");
ZOVA_TRACE_EVENT(cd_read_sector, "lba=%ld");
ZOVA_TRACE_EVENT(cd_read_sector_cb, "lba=%ld ret=%d");
ZOVA_TRACE_EVENT(cd_read_sector_sync, "lba=%ld");

constexpr int ATAPI_PACKET_SIZE = 12;
// A full chunk is 64 * 2048 = 131072 bytes, which io_buffer must be able to hold.
constexpr int MAX_BLOCKS_PER_DMA = 64;  ///< 2048-byte blocks in one chunk of a DMA read.

// ALLOW_UA lets a command run while a unit attention or medium change is pending. CHECK_READY
// demands a closed tray and a medium. NONDATA and CONDDATA both skip the dispatcher's test for a
// zero byte-count limit: the first because no data follows, the second because the handler makes
// the test itself once it knows whether data follows.
enum AtapiFlags : int { ALLOW_UA = 0x01, CHECK_READY = 0x02, NONDATA = 0x04, CONDDATA = 0x08 };

using AtapiHandler = void (*)(IDEState* s, uint8_t* buf);

// A null handler marks an opcode that the drive does not implement. Its flags are 0, so a pending
// unit attention or medium change is still reported ahead of the illegal opcode.
struct AtapiCommand {
    AtapiHandler handler = nullptr;
    int flags = 0;
};

bool media_present(IDEState* s) { return !s->tray_open && s->nb_sectors > 0; }
// Size alone tells a DVD from a CD, and the limit itself still counts as a CD. With the tray open
// or no sectors, both this and media_is_cd are false.
bool media_is_dvd(IDEState* s) { return media_present(s) && uint64_t(s->nb_sectors) > CDROM_MAX_SECTORS; }
bool media_is_cd(IDEState* s) { return media_present(s) && uint64_t(s->nb_sectors) <= CDROM_MAX_SECTORS; }

// The guest puts the largest DRQ block it accepts in the cylinder registers: lcyl 0x00 and hcyl
// 0x08 give 2048. 0xffff is lowered to 0xfffe to keep it even. A result of 0 means that no limit
// was set, which callers reject for PIO replies.
int atapi_byte_count_limit(IDEState* s) {
    const int bcl = s->lcyl | (s->hcyl << 8);
    return bcl == 0xffff ? 0xfffe : bcl;
}

// Fills exactly len bytes and writes no terminator. Shorter text is padded with spaces, so "ATA"
// in 8 bytes gets five of them, and longer text is cut.
void padstr8(uint8_t* buf, int len, const char* text) {
    const size_t n = std::strlen(text);
    for (int i = 0; i < len; i++) {
        buf[i] = size_t(i) < n ? uint8_t(text[i]) : ' ';
    }
}

// Builds a 2352-byte sector around 2048 data bytes that must already be at offset 16. The header
// and tail depend on lba, so callers must run this before they advance cd_lba.
void cd_make_raw_sector(uint8_t* buf, int64_t lba) {
    static const uint8_t sync[12] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::memcpy(buf, sync, 12);
    // Disc time starts 150 frames before block 0, with 75 frames to a second and 4500 to a minute.
    // Block 0 therefore gets minute 0, second 2, frame 0.
    const int64_t a = lba + 150;
    buf[12] = uint8_t(a / 4500);
    buf[13] = uint8_t((a / 75) % 60);
    buf[14] = uint8_t(a % 75);
    buf[15] = 0x01;  // Mode 1.
    // The data is already at 16.
    std::memset(buf + 2064, 0, 288);
}

// The sector count register doubles as the interrupt reason of a packet command. The low three
// bits are replaced and the upper five are kept.
void atapi_set_int_reason(IDEState* s, uint32_t reason) { s->nsector = (s->nsector & ~7u) | reason; }

// Blocking read of one block, used when a DRQ block runs over the end of the buffered one and the
// guest is in the middle of it. On success it advances cd_lba and rewinds the buffer index; on
// failure both stay as they were and the caller must report the error.
int cd_read_sector_sync(IDEState* s) {
    BlockAcctStats* stats = blk_get_stats(s->backend);
    block_acct_start(stats, &s->acct, 2048, BLOCK_IO_READ);
    trace_cd_read_sector_sync(s->cd_lba);
    int ret;
    switch (s->cd_block_size) {
    case 2048: ret = blk_pread(s->backend, s->cd_lba * 2048, 2048, s->io_buffer.data(), 0); break;
    case 2352:
        // The data goes in at 16 to leave room for the sync pattern and header, which are added
        // once the read has succeeded.
        ret = blk_pread(s->backend, s->cd_lba * 2048, 2048, s->io_buffer.data() + 16, 0);
        if (ret >= 0) {
            cd_make_raw_sector(s->io_buffer.data(), s->cd_lba);
        }
        break;
    default: block_acct_invalid(stats, BLOCK_IO_READ); return -EIO;
    }
    if (ret < 0) {
        block_acct_failed(stats, &s->acct);
    } else {
        block_acct_done(stats, &s->acct);
        s->cd_lba++;
        s->io_buffer_index = 0;
    }
    return ret;
}

// Completes the read begun by cd_read_sector. It clears BUSY and re-enters
// ide_atapi_cmd_reply_end, which finds a fresh block at index 0 and opens the next DRQ block. An
// error ends the command here.
void cd_read_sector_cb(IDEState* s, int ret) {
    trace_cd_read_sector_cb(s->cd_lba, ret);
    if (ret < 0) {
        block_acct_failed(blk_get_stats(s->backend), &s->acct);
        atapi_io_error(s, ret);
        return;
    }
    block_acct_done(blk_get_stats(s->backend), &s->acct);
    if (s->cd_block_size == 2352) {
        cd_make_raw_sector(s->io_buffer.data(), s->cd_lba);
    }
    s->cd_lba++;
    s->io_buffer_index = 0;
    s->status &= uint8_t(~BUSY_STAT);
    ide_atapi_cmd_reply_end(s);
}

// Starts an asynchronous read of one block between DRQ blocks. A return of 0 means that
// cd_read_sector_cb will carry the command on, so the caller must leave it alone. A negative
// return means that nothing was started and the caller has to end the command.
int cd_read_sector(IDEState* s) {
    if (s->cd_block_size != 2048 && s->cd_block_size != 2352) {
        block_acct_invalid(blk_get_stats(s->backend), BLOCK_IO_READ);
        return -EINVAL;
    }
    uint8_t* buf = s->io_buffer.data();
    if (s->cd_block_size == 2352) {
        buf += 16;
    }
    zova_iovec_init_over_buf(&s->ziov, buf, 2048);
    trace_cd_read_sector(s->cd_lba);
    block_acct_start(blk_get_stats(s->backend), &s->acct, 2048, BLOCK_IO_READ);
    // cd_lba counts 2048-byte blocks while the request counts 512-byte sectors, hence the shift by
    // 2 and the length of 4. Block 10 starts at sector 40.
    ide_buffered_read(s, s->cd_lba << 2, &s->ziov, 4, {cd_read_sector_cb, s});
    // BUSY is raised after the request is issued and dropped in the callback, so the callback has
    // to run later than this line, or the drive would stay busy.
    s->status |= BUSY_STAT;
    return 0;
}

// Sends a reply that a handler has built at the start of io_buffer, cut to the length the guest
// allowed. A size of 0 is valid: both engines then find nothing to move and finish the command
// successfully.
void atapi_reply(IDEState* s, int size, int max_size) {
    size = std::min(size, max_size);
    // -1 tells both engines that the data does not come from the disc, so they neither read blocks
    // nor split the reply at block boundaries.
    s->cd_lba = -1;
    s->packet_transfer_size = size;
    // A nonzero count makes the first call of atapi_read_dma_done move the buffer to the guest at
    // once instead of starting a disc read.
    s->dma_prepared_bytes = size;
    s->elementary_transfer_size = 0;
    if (s->packet_dma) {
        block_acct_start(blk_get_stats(s->backend), &s->acct, size, BLOCK_IO_READ);
        s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
        ide_begin_dma(s, atapi_read_dma_done);
    } else {
        s->status = READY_STAT | SEEK_STAT;
        s->io_buffer_index = 0;
        ide_atapi_cmd_reply_end(s);
    }
}

void ide_atapi_cmd_read_pio(IDEState* s, uint32_t lba, int nb_sectors, int sector_size) {
    s->cd_lba = lba;
    s->packet_transfer_size = nb_sectors * sector_size;
    s->elementary_transfer_size = 0;
    // An index at the end of the block marks the buffer as used up, so the first pass of
    // ide_atapi_cmd_reply_end fetches a block before it sends anything.
    s->io_buffer_index = sector_size;
    s->cd_block_size = sector_size;
    ide_atapi_cmd_reply_end(s);
}

void ide_atapi_cmd_read_dma(IDEState* s, uint32_t lba, int nb_sectors, int sector_size) {
    s->cd_lba = lba;
    // Nothing is in the buffer yet. With 0 here the first call of atapi_read_dma_done skips the
    // copy to the guest and goes straight to the first disc read.
    s->dma_prepared_bytes = 0;
    s->cd_block_size = sector_size;
    s->packet_transfer_size = nb_sectors * sector_size;
    block_acct_start(blk_get_stats(s->backend), &s->acct, s->packet_transfer_size, BLOCK_IO_READ);
    s->status = READY_STAT | SEEK_STAT | DRQ_STAT | BUSY_STAT;
    ide_begin_dma(s, atapi_read_dma_done);
}

void ide_atapi_cmd_read(IDEState* s, uint32_t lba, int nb_sectors, int sector_size) {
    trace_ide_atapi_cmd_read(static_cast<void*>(s), s->packet_dma ? "dma" : "pio", lba, nb_sectors);
    // The bytes still to send are counted in 32 signed bits: a read of more is refused, where its count would wrap
    // and the command end at once with nothing sent and no error.
    if (uint64_t(uint32_t(nb_sectors)) * uint32_t(sector_size) > uint64_t(std::numeric_limits<int32_t>::max())) {
        // For 2048-byte blocks the largest count that passes is 1048575, as 1048576 blocks make
        // 2^31 bytes. For raw sectors it is 913045.
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    if (s->packet_dma) {
        ide_atapi_cmd_read_dma(s, lba, nb_sectors, sector_size);
    } else {
        ide_atapi_cmd_read_pio(s, lba, nb_sectors, sector_size);
    }
}

/// The medium's 2048-byte blocks, of which the 32-bit block addresses reach the first 2^32.
uint64_t cd_block_count(IDEState* s) { return uint64_t(s->nb_sectors) >> 2; }

/// Checks the range of a read against the medium: false (with the error sent) when it is outside.
bool atapi_range_ok(IDEState* s, uint32_t lba, uint32_t count) {
    // The sums are done in 64 bits, so an lba near 2^32 cannot wrap back into range. With 1000
    // blocks, lba 999 passes with a count of 1 and fails with 2. The count must not be 0, which
    // the read handlers answer before they call this.
    const uint64_t total = cd_block_count(s);
    if (uint64_t(lba) >= total || uint64_t(lba) + count - 1 >= total) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return false;
    }
    return true;
}

// ---- Commands ----

void cmd_test_unit_ready(IDEState* s, uint8_t*) { atapi_ok(s); }

void cmd_request_sense(IDEState* s, uint8_t* buf) {
    // The allocation length is taken from the packet first, since the next line clears the bytes
    // it sits in.
    const int max_len = buf[4];
    std::memset(buf, 0, 18);
    buf[0] = 0x70 | (1 << 7);
    buf[2] = s->sense_key;
    // The additional length counts what follows byte 7: 18 - 8 = 10.
    buf[7] = 10;
    buf[12] = s->asc;
    // Reporting a unit attention acknowledges it. Until this happens, ide_atapi_cmd refuses the
    // commands that lack ALLOW_UA. Other sense keys are kept and can be read again.
    if (s->sense_key == SENSE_UNIT_ATTENTION) {
        s->sense_key = SENSE_NONE;
    }
    atapi_reply(s, 18, max_len);
}

void cmd_inquiry(IDEState* s, uint8_t* buf) {
    const int max_len = buf[4];
    const uint8_t page = buf[2];
    // This bit asks for a vital product data page instead of the standard inquiry data. idx is the
    // next free byte after the 4-byte page header.
    if (buf[1] & 0x01) {
        int idx = 4;
        buf[0] = 0x05;
        buf[1] = page;
        buf[2] = 0x00;
        switch (page) {
        case 0x00:
            buf[idx++] = 0x00;
            buf[idx++] = 0x83;
            break;
        case 0x83: {
            if (max_len < 4 + 24) {
                ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_DATA_PHASE_ERROR);
                return;
            }
            buf[idx++] = 0x02;  // ASCII.
            buf[idx++] = 0x00;  // Vendor specific.
            buf[idx++] = 0x00;
            buf[idx++] = 20;
            padstr8(buf + idx, 20, s->serial_text);
            idx += 20;
            // Descriptors are added whole or not at all. The first ends at 4 + 24 = 28, so the
            // second needs an allocation length of 28 + 72 = 100, and the third, which also needs
            // a nonzero wwn, 112.
            if (max_len < idx + 4 + 8 + 40 + 20) {
                break;
            }
            buf[idx++] = 0x02;
            buf[idx++] = 0x01;  // T10 vendor identification.
            buf[idx++] = 0x00;
            // Length of the three text fields that follow: 8 + 40 + 20.
            buf[idx++] = 68;
            padstr8(buf + idx, 8, "ATA");
            idx += 8;
            padstr8(buf + idx, 40, s->model_text);
            idx += 40;
            padstr8(buf + idx, 20, s->serial_text);
            idx += 20;
            if (!s->wwn || max_len < idx + 4 + 8) {
                break;
            }
            buf[idx++] = 0x01;  // Binary.
            buf[idx++] = 0x03;  // NAA.
            buf[idx++] = 0x00;
            buf[idx++] = 0x08;
            store_be<uint64_t>(buf + idx, s->wwn);
            idx += 8;
            break;
        }
        default: ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET); return;
        }
        // The page length leaves out the 4-byte header. Page 0x83 gives 24, 96 or 108 depending on
        // how many descriptors went in, and page 0x00 gives 2.
        buf[3] = uint8_t(idx - 4);
        atapi_reply(s, idx, max_len);
        return;
    }
    buf[0] = 0x05;  // CD-ROM.
    buf[1] = 0x80;  // Removable.
    buf[2] = 0x00;
    buf[3] = 0x21;  // ATAPI-2, response data format 1.
    // Bytes that follow this one in the 36-byte reply: 36 - 5 = 31.
    buf[4] = 31;
    buf[5] = 0;
    buf[6] = 0;
    buf[7] = 0;
    padstr8(buf + 8, 8, "ZOVA");
    padstr8(buf + 16, 16, "ZOVA DVD-ROM");
    // The fifth byte stays zero to terminate the copy, because padstr8 measures its text with
    // strlen.
    char rev[5] = {};
    std::memcpy(rev, s->version_text, 4);
    padstr8(buf + 32, 4, rev);
    atapi_reply(s, 36, max_len);
}

void cmd_get_configuration(IDEState* s, uint8_t* buf) {
    // A nonzero starting feature number is refused, so the reply can always be the same list: an
    // 8-byte header, one 4-byte feature header and two 4-byte profiles, 20 bytes in all.
    if (buf[2] != 0 || buf[3] != 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    int max_len = load_be<uint16_t>(buf + 7);
    max_len = std::min(max_len, 512);
    std::memset(buf, 0, 20);
    // The current profile follows from the medium's size. With no medium it is 0, and neither
    // profile below is marked current.
    const uint16_t current = media_is_dvd(s) ? 0x0010 : media_is_cd(s) ? 0x0008 : 0;
    // The data length excludes its own 4 bytes: 20 - 4 = 16.
    store_be<uint32_t>(buf, 16);
    store_be<uint16_t>(buf + 6, current);
    buf[10] = 0x03;  // Persistent, current.
    buf[11] = 8;     // Two profiles.
    store_be<uint16_t>(buf + 12, 0x0010);
    buf[14] = current == 0x0010;
    store_be<uint16_t>(buf + 16, 0x0008);
    buf[18] = current == 0x0008;
    atapi_reply(s, 20, max_len);
}

void cmd_get_event_status_notification(IDEState* s, uint8_t* buf) {
    if (!(buf[1] & 0x01)) {  // Only polled operation is supported.
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    // Both parameters are read before the reply is written, as bytes 4 and 7 of the packet are
    // overwritten further down.
    const int max_len = load_be<uint16_t>(buf + 7);
    const uint8_t requested = buf[4];
    buf[3] = 1 << 4;  // Media events are supported.
    int used;
    if (requested & (1 << 4)) {
        buf[2] = 4;  // Media class.
        uint8_t event = 0;
        uint8_t media_status = 0;
        if (s->tray_open) {
            media_status = 1;
        } else if (blk_is_inserted(s->backend)) {
            media_status = 2;
        }
        // A poll delivers at most one event and clears its flag. A new medium goes ahead of an
        // eject request, which then waits for the next poll. While the tray is open both flags
        // stay pending and the event is 0.
        if (!s->tray_open) {
            if (s->events.new_media) {
                event = 2;
                s->events.new_media = false;
            } else if (s->events.eject_request) {
                event = 1;
                s->events.eject_request = false;
            }
        }
        buf[4] = event;
        buf[5] = media_status;
        buf[6] = 0;
        buf[7] = 0;
        used = 8;
        // The length excludes the 4-byte header: 8 - 4.
        store_be<uint16_t>(buf, 4);
    } else {
        buf[2] = 0x80;  // No event available.
        used = 4;
        store_be<uint16_t>(buf, 0);
    }
    atapi_reply(s, used, max_len);
}

void cmd_mode_sense(IDEState* s, uint8_t* buf) {
    const int max_len = load_be<uint16_t>(buf + 7);
    // The top two bits choose which kind of values is wanted and the low six the page. Kinds 1 and
    // 2, like unknown pages, fall through to the invalid-field error at the end.
    const int action = buf[2] >> 6;
    const int code = buf[2] & 0x3f;
    switch (action) {
    case 0:  // Current values.
        switch (code) {
        case 0x01:  // Error recovery.
            // The mode data length leaves out its own two bytes. The page's length at byte 9
            // counts from byte 10, so here it is 16 - 10 = 6; the 24-byte reply has 14 and the
            // 30-byte reply 20. Both must change with the size of a page.
            store_be<uint16_t>(buf, 16 - 2);
            buf[2] = 0x70;
            std::memset(buf + 3, 0, 5);
            buf[8] = 0x01;
            buf[9] = 0x06;
            buf[10] = 0x00;
            buf[11] = 0x05;
            std::memset(buf + 12, 0, 4);
            atapi_reply(s, 16, max_len);
            return;
        case 0x0e:  // Audio control.
            std::memset(buf, 0, 24);
            store_be<uint16_t>(buf, 24 - 2);
            buf[2] = 0x70;
            buf[8] = 0x0e;
            buf[9] = 0x0e;
            atapi_reply(s, 24, max_len);
            return;
        case 0x2a:  // Capabilities.
            store_be<uint16_t>(buf, 30 - 2);
            buf[2] = 0x70;
            std::memset(buf + 3, 0, 5);
            buf[8] = 0x2a;
            buf[9] = 0x14;
            buf[10] = 0x3b;
            buf[11] = 0x00;
            buf[12] = 0x71;
            buf[13] = 3 << 5;
            buf[14] = (1 << 0) | (1 << 3) | (1 << 5);
            // The one byte of this page that follows the drive's state: it shows the lock set by
            // cmd_prevent_allow_medium_removal.
            if (s->tray_locked) {
                buf[14] |= 1 << 1;
            }
            buf[15] = 0x00;
            store_be<uint16_t>(buf + 16, 704);
            buf[18] = 0;
            buf[19] = 2;
            store_be<uint16_t>(buf + 20, 512);
            store_be<uint16_t>(buf + 22, 704);
            std::memset(buf + 24, 0, 6);
            atapi_reply(s, 30, max_len);
            return;
        default: break;
        }
        break;
    case 3: ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_SAVING_PARAMETERS_NOT_SUPPORTED); return;
    default: break;
    }
    ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
}

void cmd_read(IDEState* s, uint8_t* buf) {
    // Serves two opcodes: 0x28 has a 16-bit count at byte 7, and 0xa8 a 32-bit count at byte 6. A
    // count above the range of int is refused in ide_atapi_cmd_read, which turns it back to
    // unsigned before it multiplies.
    const uint32_t count = buf[0] == 0x28 ? load_be<uint16_t>(buf + 7) : load_be<uint32_t>(buf + 6);
    // Reading nothing succeeds, even with an lba beyond the end, as the range is not checked in
    // this case.
    if (count == 0) {
        atapi_ok(s);
        return;
    }
    const uint32_t lba = load_be<uint32_t>(buf + 2);
    if (!atapi_range_ok(s, lba, count)) {
        return;
    }
    ide_atapi_cmd_read(s, lba, int(count), 2048);
}

void cmd_read_cd(IDEState* s, uint8_t* buf) {
    // The count is 24 bits wide. At 2352 bytes a sector that can still exceed the 31-bit byte
    // count, so the size test in ide_atapi_cmd_read matters here too.
    const uint32_t count = (uint32_t(buf[6]) << 16) | (uint32_t(buf[7]) << 8) | buf[8];
    if (count == 0) {
        atapi_ok(s);
        return;
    }
    const uint32_t lba = load_be<uint32_t>(buf + 2);
    if (!atapi_range_ok(s, lba, count)) {
        return;
    }
    // Selects the parts of the sector to return; the low three bits of the byte are ignored. No
    // parts at all is a success without data, 0x10 gives the 2048 data bytes and 0xf8 the whole
    // 2352-byte sector. Other combinations are refused.
    const int transfer_request = buf[9] & 0xf8;
    if (transfer_request == 0x00) {
        atapi_ok(s);
        return;
    }
    // Only here does the reply depend on the parameters: it needs a byte-count limit by PIO.
    if (!s->packet_dma && atapi_byte_count_limit(s) == 0) {
        ide_command_abort(s);
        return;
    }
    switch (transfer_request) {
    case 0x10: ide_atapi_cmd_read(s, lba, int(count), 2048); break;
    case 0xf8: ide_atapi_cmd_read(s, lba, int(count), 2352); break;
    default: ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET); break;
    }
}

// There is no head to move, so a seek amounts to checking that the target block exists.
void cmd_seek(IDEState* s, uint8_t* buf) {
    const uint32_t lba = load_be<uint32_t>(buf + 2);
    if (uint64_t(lba) >= cd_block_count(s)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    atapi_ok(s);
}

void cmd_start_stop_unit(IDEState* s, uint8_t* buf) {
    const bool start = buf[4] & 1;
    const bool loej = buf[4] & 2;
    const int pwrcnd = buf[4] & 0xf0;
    // Without the load/eject bit, or with a power condition, the command has no effect on the tray
    // and simply succeeds.
    if (pwrcnd || !loej) {
        atapi_ok(s);
        return;
    }
    // A lock stops the tray from opening but not from closing, and an open tray is not affected by
    // it. The sense key depends on whether there is a medium to protect.
    if (!start && !s->tray_open && s->tray_locked) {
        if (blk_is_inserted(s->backend)) {
            ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIA_REMOVAL_PREVENTED);
        } else {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_MEDIA_REMOVAL_PREVENTED);
        }
        return;
    }
    // With load/eject set, start means closed and its absence means open. The backend is called
    // just when the tray has to move, so a repeated eject is a successful no-op.
    if (s->tray_open != !start) {
        blk_eject_medium(s->backend, !start);
        s->tray_open = !start;
    }
    atapi_ok(s);
}

void cmd_mechanism_status(IDEState* s, uint8_t* buf) {
    const int max_len = load_be<uint16_t>(buf + 8);
    std::memset(buf, 0, 8);
    buf[5] = 1;  // One slot.
    atapi_reply(s, 8, max_len);
}

void cmd_read_toc_pma_atip(IDEState* s, uint8_t* buf) {
    // All parameters are extracted before the cdrom helpers write the table over the packet.
    const int max_len = load_be<uint16_t>(buf + 7);
    const int format = buf[9] >> 6;
    const bool msf = (buf[1] >> 1) & 1;
    const int start_track = buf[6];
    const uint64_t total = cd_block_count(s);
    int len;
    switch (format) {
    case 0:
        len = cdrom_read_toc(total, buf, msf, start_track);
        // A negative length means that no table can be made for this track; it leaves the switch
        // for the shared error at the end.
        if (len < 0) {
            break;
        }
        atapi_reply(s, len, max_len);
        return;
    case 1:  // Multi-session: only the first.
        atapi_reply(s, cdrom_read_toc_sessions(buf), max_len);
        return;
    case 2:
        len = cdrom_read_toc_raw(total, buf, msf, start_track);
        if (len < 0) {
            break;
        }
        atapi_reply(s, len, max_len);
        return;
    default: break;
    }
    ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
}

void cmd_read_cdvd_capacity(IDEState* s, uint8_t* buf) {
    // The last block, and the block size.
    store_be<uint32_t>(buf, cdrom_last_block(cd_block_count(s)));
    store_be<uint32_t>(buf + 4, 2048);
    // The packet's bytes are not consulted for a length: the reply is a fixed 8 bytes.
    atapi_reply(s, 8, 8);
}

void cmd_read_disc_information(IDEState* s, uint8_t* buf) {
    const uint8_t type = buf[1] & 7;
    const int max_len = load_be<uint16_t>(buf + 7);
    if (type != 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    std::memset(buf, 0, 34);
    // Low byte of the 16-bit length, which leaves out its own two bytes: 34 - 2.
    buf[1] = 32;
    buf[2] = 0xe;   // Last session complete, disc finalized.
    buf[3] = 1;     // First track on disc.
    buf[4] = 1;     // Sessions.
    buf[5] = 1;     // First track of last session.
    buf[6] = 1;     // Last track of last session.
    buf[7] = 0x20;  // Unrestricted use.
    atapi_reply(s, 34, max_len);
}

// Builds one structure in buf and returns its full length, or a negated additional sense code that
// the caller turns into an error. Bytes not written here read as zero because the caller has
// cleared as much of the buffer as the reply may show.
int dvd_read_structure(IDEState* s, int format, const uint8_t* packet, uint8_t* buf) {
    switch (format) {
    case 0x00: {  // Physical format information.
        const int layer = packet[6];
        if (layer != 0) {
            return -ASC_INV_FIELD_IN_CMD_PACKET;
        }
        const uint64_t total = cd_block_count(s);
        if (total == 0) {
            return -ASC_MEDIUM_NOT_PRESENT;
        }
        cdrom_dvd_physical_format(total, buf);
        // The length field leaves out its own 2 bytes but includes the 2 after it, so a 2048-byte
        // structure gives 2050 here and 2052 bytes to send.
        store_be<uint16_t>(buf, 2048 + 2);
        return 2048 + 4;
    }
    case 0x01:  // Copyright information.
        buf[4] = 0;
        buf[5] = 0;
        store_be<uint16_t>(buf, 4 + 2);
        return 4 + 4;
    case 0x03:  // BCA.
        return -ASC_INV_FIELD_IN_CMD_PACKET;
    case 0x04:  // Manufacturing information.
        store_be<uint16_t>(buf, 2048 + 2);
        return 2048 + 4;
    default: return -ASC_INV_FIELD_IN_CMD_PACKET;
    }
}

void cmd_read_dvd_structure(IDEState* s, uint8_t* buf) {
    // These three must be read before the buffer is cleared below, since they lie in the bytes
    // being cleared.
    const int media = buf[1];
    const int format = buf[7];
    const int max_len = load_be<uint16_t>(buf + 8);
    uint8_t packet[ATAPI_PACKET_SIZE];
    if (format < 0xff) {
        if (media_is_cd(s)) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INCOMPATIBLE_FORMAT);
            return;
        }
        if (!media_present(s)) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
            return;
        }
    }
    // The packet shares the buffer with the reply: clear what the reply may show, then read the layer from the
    // cleared packet as the guest-visible device always has.
    const size_t clear = std::min<size_t>(size_t(max_len), s->io_buffer.size());
    std::memset(buf, 0, clear);
    std::memcpy(packet, buf, sizeof(packet));
    if (media != 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    if (format == 0xff) {
        // Four entries of 4 bytes after a 4-byte header make 20 bytes, of which the length field
        // counts 18.
        store_be<uint16_t>(buf, 16 + 2);
        const struct {
            uint8_t format;
            uint16_t length;
        } list[] = {{0x00, 2052}, {0x01, 8}, {0x03, 192}, {0x04, 2052}};
        for (size_t i = 0; i < std::size(list); i++) {
            buf[4 + i * 4] = list[i].format;
            buf[5 + i * 4] = 0x40;
            store_be<uint16_t>(buf + 6 + i * 4, list[i].length);
        }
        atapi_reply(s, 20, max_len);
        return;
    }
    if (format == 0x00 || format == 0x01 || format == 0x04) {
        const int ret = dvd_read_structure(s, format, packet, buf);
        if (ret < 0) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, -ret);
        } else {
            atapi_reply(s, ret, max_len);
        }
        return;
    }
    ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
}

void cmd_set_speed(IDEState* s, uint8_t*) { atapi_ok(s); }

void cmd_prevent_allow_medium_removal(IDEState* s, uint8_t* buf) {
    // The lock is kept twice: tray_locked is what cmd_start_stop_unit and the capabilities page
    // consult, and the backend is told so that the host side knows of it.
    s->tray_locked = buf[4] & 1;
    blk_set_medium_lock(s->backend, buf[4] & 1);
    atapi_ok(s);
}

// Indexed by the first packet byte, so 256 entries cover every possible opcode without a bounds
// check. A new command needs its flags chosen with care, because ide_atapi_cmd tests them before
// the handler runs.
constexpr std::array<AtapiCommand, 256> atapi_cmd_table = [] {
    std::array<AtapiCommand, 256> t{};
    t[0x00] = {cmd_test_unit_ready, CHECK_READY | NONDATA};
    t[0x03] = {cmd_request_sense, ALLOW_UA};
    t[0x12] = {cmd_inquiry, ALLOW_UA};
    t[0x1b] = {cmd_start_stop_unit, NONDATA};
    t[0x1e] = {cmd_prevent_allow_medium_removal, NONDATA};
    t[0x25] = {cmd_read_cdvd_capacity, CHECK_READY};
    t[0x28] = {cmd_read, CHECK_READY};
    t[0x2b] = {cmd_seek, CHECK_READY | NONDATA};
    t[0x43] = {cmd_read_toc_pma_atip, CHECK_READY};
    t[0x46] = {cmd_get_configuration, ALLOW_UA};
    t[0x4a] = {cmd_get_event_status_notification, ALLOW_UA};
    t[0x51] = {cmd_read_disc_information, CHECK_READY};
    t[0x5a] = {cmd_mode_sense, 0};
    t[0xa8] = {cmd_read, CHECK_READY};
    t[0xad] = {cmd_read_dvd_structure, CHECK_READY};
    t[0xbb] = {cmd_set_speed, NONDATA};
    t[0xbd] = {cmd_mechanism_status, 0};
    t[0xbe] = {cmd_read_cd, CHECK_READY | CONDDATA};
    return t;
}();

}  // namespace

// Ends a command successfully: status, interrupt reason, PIO state, then the interrupt, so that
// the guest finds the final registers when it reacts. The stored sense key is left alone.
void atapi_ok(IDEState* s) {
    s->error = 0;
    s->status = READY_STAT | SEEK_STAT;
    atapi_set_int_reason(s, ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD);
    ide_end_pio_transfer(s);
    ide_raise_irq(s->bus);
}

// Ends a command with an error. The sense key goes in the upper half of the error register, so key
// 5 shows as 0x50, and key and code are also stored for a later REQUEST SENSE. Handlers must
// return after calling this, as the interrupt has been raised.
void ide_atapi_cmd_error(IDEState* s, int sense_key, int asc) {
    trace_ide_atapi_cmd_error(static_cast<void*>(s), sense_key, asc);
    s->error = uint8_t(sense_key << 4);
    s->status = READY_STAT | ERR_STAT;
    atapi_set_int_reason(s, ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD);
    s->sense_key = uint8_t(sense_key);
    s->asc = uint8_t(asc);
    ide_end_pio_transfer(s);
    ide_raise_irq(s->bus);
}

// Turns a negative errno from the backend into sense data: a missing medium gets its own code, and
// the other failures are all reported as a block out of range.
void atapi_io_error(IDEState* s, int ret) {
    if (ret == -ENOMEDIUM) {
        ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    } else {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
    }
}

// The PIO engine, re-entered after each piece. packet_transfer_size is what the command still
// owes, elementary_transfer_size what is left of the current DRQ block, io_buffer_index the
// position in the buffered block. Two 2048-byte blocks with a limit of 3000 go out as a DRQ block
// of 3000, sent as 2048 and 952 with a synchronous read between them, and a last one of 1096.
void ide_atapi_cmd_reply_end(IDEState* s) {
    while (s->packet_transfer_size > 0) {
        trace_ide_atapi_cmd_reply_end(static_cast<void*>(s), s->packet_transfer_size, s->elementary_transfer_size,
                                      s->io_buffer_index);
        // The block in the buffer is used up: read the next one.
        if (s->cd_lba != -1 && s->io_buffer_index >= s->cd_block_size) {
            if (!s->elementary_transfer_size) {
                const int ret = cd_read_sector(s);
                if (ret < 0) {
                    atapi_io_error(s, ret);
                }
                // Either the error has ended the command, or cd_read_sector_cb will call this
                // function again when the block is in.
                return;
            }
            // Within a DRQ block, which the guest is reading now.
            const int ret = cd_read_sector_sync(s);
            if (ret < 0) {
                atapi_io_error(s, ret);
                return;
            }
        }
        int size;
        if (s->elementary_transfer_size > 0) {
            // Continues a DRQ block already announced, so no interrupt and no new size. Disc reads
            // alone get here: a reply from the buffer sends its DRQ block in one piece, which
            // takes the count to 0.
            size = std::min(s->cd_block_size - s->io_buffer_index, s->elementary_transfer_size);
        } else {
            // A new DRQ block.
            atapi_set_int_reason(s, ATAPI_INT_REASON_IO);
            // One interrupt per DRQ block, not per piece.
            ide_raise_irq(s->bus);
            const int byte_count_limit = atapi_byte_count_limit(s);
            trace_ide_atapi_cmd_reply_end_bcl(static_cast<void*>(s), byte_count_limit);
            size = s->packet_transfer_size;
            if (size > byte_count_limit) {
                // The limit must be even when it is smaller than the transfer.
                size = byte_count_limit & ~1;
            }
            // The registers that held the guest's limit now tell it the size of this block, and
            // the next pass reads its limit back from them. That works because the size falls
            // below the even limit just for the last block, after which no limit is needed.
            s->lcyl = uint8_t(size);
            s->hcyl = uint8_t(size >> 8);
            s->elementary_transfer_size = size;
            if (s->cd_lba != -1) {
                // A piece cannot go past the end of the buffered block. The rest of the DRQ block
                // follows after a synchronous read.
                size = std::min(size, s->cd_block_size - s->io_buffer_index);
            }
            trace_ide_atapi_cmd_reply_end_new(static_cast<void*>(s), size, s->status);
        }
        if (size <= 0) {
            // A limit of 0 or 1 moves nothing: end the command rather than loop for ever.
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
            return;
        }
        s->packet_transfer_size -= size;
        s->elementary_transfer_size -= size;
        s->io_buffer_index += size;
        // The index already includes this piece, so the test keeps the transfer from running past
        // the end of the buffer before it is started.
        if (s->io_buffer_index > s->io_buffer_total_len) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
            return;
        }
        // The end function is left for the guest's data-port accesses, or run here for a provider that moved
        // the block at once.
        if (!ide_start_pio_transfer_nocall(s, s->io_buffer.data() + s->io_buffer_index - size, size,
                                           ide_atapi_cmd_reply_end)) {
            // The guest still has to move this piece; ide_atapi_cmd_reply_end runs again
            // afterwards. In the other case the loop goes on, which avoids a recursive call per
            // piece.
            return;
        }
    }
    // End of the transfer.
    trace_ide_atapi_cmd_reply_end_eot(static_cast<void*>(s), s->status);
    atapi_ok(s);
    ide_raise_irq(s->bus);
}

namespace {

/// The end of an ATAPI DMA read, with the result of its last request.
void atapi_dma_end_of_transfer(IDEState* s, int ret) {
    if (ret < 0) {
        block_acct_failed(blk_get_stats(s->backend), &s->acct);
    } else {
        block_acct_done(blk_get_stats(s->backend), &s->acct);
    }
    // Both outcomes close the accounting entry opened when the DMA command began, since one entry
    // covers the whole command and not a chunk.
    ide_end_dma(s, false);
}

}  // namespace

// The DMA engine, serving both as the start function given to ide_begin_dma and as the completion
// of each disc read. A call first hands over what the buffer holds, then finishes or starts the
// next chunk. A read of 100 blocks takes three calls: start 64, deliver them and start 36, deliver
// those and finish.
void atapi_read_dma_done(IDEState* s, int ret) {
    int data_offset;
    int n;
    if (ret < 0) {
        if (ide_handle_rw_error(s, -ret, IDE_RETRY_ATAPI)) {
            // With an error status on the bus the command is left unfinished, without ending the
            // DMA, and atapi_resume_dma can run it again. Otherwise it is ended here as failed.
            if (s->bus->error_status) {
                s->bus->dma->aiocb = nullptr;
                return;
            }
            atapi_dma_end_of_transfer(s, ret);
            return;
        }
    }
    if (s->dma_prepared_bytes > 0) {
        if (s->cd_lba != -1) {
            if (s->cd_block_size == 2352) {
                n = 1;
                // cd_lba still names the block in the buffer, so the header must be made before
                // the addition below.
                cd_make_raw_sector(s->io_buffer.data(), s->cd_lba);
            } else {
                n = s->dma_prepared_bytes / 2048;
            }
            s->cd_lba += n;
        }
        // The prepared bytes are deducted before the transfer, so the test for the end further
        // down sees what remains after this chunk.
        s->packet_transfer_size -= s->dma_prepared_bytes;
        if (s->bus->dma->ops->rw_buf(s->bus->dma, true) == 0) {
            // The descriptors end before the data does: the command ends with what reached memory, as a sector
            // DMA does, where the drive would stay busy with DRQ set and take no command again.
            s->status = READY_STAT | SEEK_STAT;
            atapi_set_int_reason(s, ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD);
            atapi_dma_end_of_transfer(s, ret);
            return;
        }
    }
    // Also reached directly by a reply cut to 0 bytes, which has nothing to move.
    if (s->packet_transfer_size <= 0) {
        s->status = READY_STAT | SEEK_STAT;
        atapi_set_int_reason(s, ATAPI_INT_REASON_IO | ATAPI_INT_REASON_CD);
        ide_raise_irq(s->bus);
        atapi_dma_end_of_transfer(s, ret);
        return;
    }
    s->io_buffer_index = 0;
    // Raw sectors go one at a time: the disc gives 2048 bytes, and the other 304 have to be built
    // around them before the copy. Plain blocks need no such gaps and are read up to 64 at once.
    if (s->cd_block_size == 2352) {
        n = 1;
        s->dma_prepared_bytes = s->cd_block_size;
        data_offset = 16;
    } else {
        n = std::min(s->packet_transfer_size / 2048, MAX_BLOCKS_PER_DMA);
        s->dma_prepared_bytes = n * 2048;
        data_offset = 0;
    }
    trace_ide_atapi_cmd_read_dma_cb_aio(static_cast<void*>(s), s->cd_lba, n);
    zova_iovec_init_over_buf(&s->bus->dma->ziov, s->io_buffer.data() + data_offset, size_t(n) * 2048);
    // Both position and length are converted from 2048-byte blocks to 512-byte sectors. The
    // request is kept in aiocb while it is in flight.
    s->bus->dma->aiocb = ide_buffered_read(s, s->cd_lba << 2, &s->bus->dma->ziov, n * 4, {atapi_read_dma_done, s});
}

void atapi_resume_dma(IDEState* s) {
    // Run the packet again, from the copy: the data read so far has overwritten it in the buffer.
    s->bus->unit = s->bus->retry_unit;
    // The provider is rewound because the command starts over from its first block, not from the
    // chunk that failed; data delivered earlier is delivered again.
    s->bus->dma->ops->restart_dma(s->bus->dma);
    IDEState* drive = idebus_active_if(s->bus);
    std::memcpy(drive->io_buffer.data(), drive->atapi_packet, ATAPI_PACKET_SIZE);
    ide_atapi_cmd(drive);
}

// Entry point for a packet complete in io_buffer. The order of the checks decides which error a
// guest sees: pending unit attention, changed medium, drive not ready, unknown opcode, missing
// byte-count limit. The handler runs when all of them pass.
void ide_atapi_cmd(IDEState* s) {
    uint8_t* buf = s->io_buffer.data();
    static_assert(sizeof(s->atapi_packet) == ATAPI_PACKET_SIZE);
    // Handlers overwrite the packet with their reply, so this copy is what atapi_resume_dma runs
    // again.
    std::memcpy(s->atapi_packet, buf, ATAPI_PACKET_SIZE);
    const AtapiCommand& cmd = atapi_cmd_table[buf[0]];
    trace_ide_atapi_cmd(static_cast<void*>(s), buf[0]);
    if (trace_ide_atapi_cmd_packet_enabled()) {
        std::string text;
        // Room for two hex digits, a space and the terminator.
        char group[4];
        for (int i = 0; i < ATAPI_PACKET_SIZE; i++) {
            std::snprintf(group, sizeof(group), "%02x ", buf[i]);
            text += group;
        }
        trace_ide_atapi_cmd_packet(static_cast<void*>(s), s->lcyl | (s->hcyl << 8), text.c_str());
    }
    // A pending unit attention ends every command that may not see it.
    if (s->sense_key == SENSE_UNIT_ATTENTION && !(cmd.flags & ALLOW_UA)) {
        trace_ide_atapi_cmd_check_status(static_cast<void*>(s));
        // The sense data is left in place, so the same refusal repeats until REQUEST SENSE has
        // fetched it.
        s->error = uint8_t(SENSE_UNIT_ATTENTION << 4);
        s->status = ERR_STAT;
        s->nsector = 0;
        ide_raise_irq(s->bus);
        return;
    }
    // A new medium reports "not present" first, then "may have changed", so that a guest that polls rarely
    // still notices.
    if (!(cmd.flags & ALLOW_UA) && !s->tray_open && blk_is_inserted(s->backend) && s->cdrom_changed) {
        // After a change the first affected command fails with "not present" and the second with a
        // unit attention. That second error stores the sense key tested above, so a third command
        // is refused as well unless REQUEST SENSE came in between.
        if (s->cdrom_changed == 1) {
            ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
            s->cdrom_changed = 2;
        } else {
            ide_atapi_cmd_error(s, SENSE_UNIT_ATTENTION, ASC_MEDIUM_MAY_HAVE_CHANGED);
            s->cdrom_changed = 0;
        }
        return;
    }
    // Commands without the flag, such as MODE SENSE and INQUIRY, also work with an empty drive.
    if ((cmd.flags & CHECK_READY) && (!media_present(s) || !blk_is_inserted(s->backend))) {
        ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        return;
    }
    if (!cmd.handler) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_OPCODE);
        return;
    }
    // A reply by PIO needs a byte-count limit.
    if (!(cmd.flags & (NONDATA | CONDDATA)) && !s->packet_dma && atapi_byte_count_limit(s) == 0) {
        ide_command_abort(s);
        return;
    }
    cmd.handler(s, buf);
}

// Brings the drive's view up to date after the host loads or removes a medium. The sector count is
// read again because range checks and the CD or DVD decision rest on it. cdrom_changed = 1 starts
// the two-step report in ide_atapi_cmd.
void ide_cd_media_changed(IDEState* s, bool load, Error**) {
    s->tray_open = !load;
    s->nb_sectors = int64_t(blk_get_geometry(s->backend));
    s->cdrom_changed = 1;
    // Set on removal too, but event polling holds it back while the tray is open. A pending eject
    // request is dropped, as the change has overtaken it.
    s->events.new_media = true;
    s->events.eject_request = false;
    ide_raise_irq(s->bus);
}

// Passes on a wish to eject without moving the tray: the guest learns of it by polling for events
// and may then open the tray itself. With force the lock is released first, so that
// cmd_start_stop_unit will not refuse.
void ide_cd_eject_requested(IDEState* s, bool force) {
    s->events.eject_request = true;
    if (force) {
        s->tray_locked = false;
    }
    ide_raise_irq(s->bus);
}

}  // namespace zova
