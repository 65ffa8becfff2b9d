// The ATA command engine: which drive kinds take which opcode, and the handlers of the commands that the drives of
// an IDE bus understand. Data-moving commands hand over to the transfer engine and complete later.

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "host/block/core/block_backend.h"
#include "hw/ide/ide.h"

namespace zova {
namespace {

// Carries a command from its opcode to its completion. ide_exec_cmd takes the active drive of the
// bus, checks the opcode against a table of handlers and drive kinds, marks the drive busy and
// calls the handler. A handler that returns true is finished, aborted or not, and the engine
// clears BSY, informs the DMA provider and raises the interrupt. One that returns false has taken
// over status and interrupt, or has left them to a transfer that ends later. Handlers take their
// operands from the task file in `IDEState`, put results back there, and pass data blocks through
// `io_buffer`.
ZOVA_TRACE_EVENT(ide_exec_cmd, "IDE exec cmd: bus %p; state %p; cmd 0x%02x");

/// Complete-now: the engine ends the command and raises the interrupt.
using ATAHandler = bool (*)(IDEState* s, uint8_t cmd);

// An opcode missing from the table keeps zero flags, so the permission check refuses it and the
// null handler is never called.
struct ATACommand {
    ATAHandler handler = nullptr;
    int flags = 0;
};

// Each kind owns the bit of its enum value, giving 1, 2 and 4, so the permission test is a single
// shift and mask. SET_DSC sits at bit 8, clear of them.
constexpr int HD_OK = 1 << IDE_HD;
constexpr int CD_OK = 1 << IDE_CD;
constexpr int CFA_OK = 1 << IDE_CFATA;
constexpr int HD_CFA_OK = HD_OK | CFA_OK;
constexpr int ALL_OK = HD_OK | CD_OK | CFA_OK;
constexpr int SET_DSC = 1 << 8;

bool cmd_nop(IDEState*, uint8_t) { return true; }

// Completes by itself because it reports an error code without setting ERR_STAT; the engine
// asserts that the two go together.
bool cmd_cfa_req_ext_error_code(IDEState* s, uint8_t) {
    s->error = 0x09;  // Miscellaneous error.
    s->status = READY_STAT | SEEK_STAT;
    ide_raise_irq(s->bus);
    return false;
}

bool cmd_data_set_management(IDEState* s, uint8_t) {
    // TRIM, feature 1, is the only function supported here. The list of ranges is itself fetched
    // by DMA, so the command ends in the DMA callback.
    if (s->feature != 1 || !s->backend) {
        ide_command_abort(s);
        return true;
    }
    s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
    s->dma_prepared_bytes = 0;
    s->dma_kind = IDE_DMA_TRIM;
    ide_begin_dma(s, ide_dma_cb);
    return false;
}

// The one command accepted while a transfer is running, so PIO and DMA are stopped before the
// reset; otherwise a late completion would act on the fresh state. Returning false keeps the
// status at 0x00 and raises no interrupt.
bool cmd_device_reset(IDEState* s, uint8_t) {
    ide_halt_pio(s);
    ide_cancel_dma_sync(s);
    ide_reset(s);
    s->status = 0x00;
    return false;
}

bool cmd_identify(IDEState* s, uint8_t) {
    if (s->backend && s->drive_kind != IDE_CD) {
        if (s->drive_kind == IDE_CFATA) {
            ide_build_cfa_identify(s);
        } else {
            ide_build_identify(s);
        }
        std::memcpy(s->io_buffer.data(), s->identify_data, sizeof(s->identify_data));
        s->status = READY_STAT | SEEK_STAT;
        // The buffer is armed before the interrupt, so the guest finds the data ready when it
        // responds.
        ide_start_pio_transfer(s, s->io_buffer.data(), 512, ide_end_pio_transfer);
        ide_raise_irq(s->bus);
        return false;
    }
    // A packet device refuses this command but leaves its signature in the registers, by which a
    // guest recognises it and turns to cmd_identify_packet.
    if (s->drive_kind == IDE_CD) {
        ide_put_signature(s);
    }
    ide_command_abort(s);
    return true;
}

bool cmd_identify_packet(IDEState* s, uint8_t) {
    ide_build_packet_identify(s);
    std::memcpy(s->io_buffer.data(), s->identify_data, sizeof(s->identify_data));
    s->status = READY_STAT | SEEK_STAT;
    ide_start_pio_transfer(s, s->io_buffer.data(), 512, ide_end_pio_transfer);
    ide_raise_irq(s->bus);
    return false;
}

// Opcodes whose address and count use the 48-bit register form. The short and long variants share
// handlers: 0xc8 and 0x25 both reach cmd_read_dma, and only 0x25 is listed here. Opcode 0xea is
// absent because a flush takes no address.
bool is_lba48(uint8_t cmd) {
    switch (cmd) {
    case 0x24:
    case 0x25:
    case 0x27:
    case 0x29:
    case 0x34:
    case 0x35:
    case 0x39:
    case 0x42: return true;
    default: return false;
    }
}

bool cmd_verify(IDEState* s, uint8_t cmd) {
    ide_apply_lba48(s, is_lba48(cmd));
    return true;
}

bool cmd_set_multiple_mode(IDEState* s, uint8_t) {
    if (s->drive_kind == IDE_CFATA && s->nsector == 0) {
        s->mult_sectors = 0;
    } else if ((s->nsector & 0xff) != 0 &&
               ((s->nsector & 0xff) > IDE_DMA_BUF_SECTORS / 16 || (s->nsector & (s->nsector - 1)) != 0)) {
        ide_command_abort(s);
    } else {
        s->mult_sectors = int32_t(s->nsector & 0xff);
    }
    return true;
}

bool cmd_read_multiple(IDEState* s, uint8_t cmd) {
    // Without an earlier cmd_set_multiple_mode there is no block size, and the command aborts.
    if (!s->backend || !s->mult_sectors) {
        ide_command_abort(s);
        return true;
    }
    ide_apply_lba48(s, is_lba48(cmd));
    s->req_nb_sectors = s->mult_sectors;
    ide_sector_read(s);
    return false;
}

bool cmd_write_multiple(IDEState* s, uint8_t cmd) {
    if (!s->backend || !s->mult_sectors) {
        ide_command_abort(s);
        return true;
    }
    ide_apply_lba48(s, is_lba48(cmd));
    s->req_nb_sectors = s->mult_sectors;
    // The first block may be the last, and then it is short: with 16 sectors per block, a count of
    // 5 asks for 2560 bytes and a count of 40 for 8192.
    const int n = int(std::min<uint32_t>(s->nsector, uint32_t(s->req_nb_sectors)));
    s->status = SEEK_STAT | READY_STAT;
    // The guest supplies data first, and ide_sector_write runs when the block is full. No
    // interrupt announces this first block, unlike the reads.
    ide_start_pio_transfer(s, s->io_buffer.data(), 512 * n, ide_sector_write);
    s->cf_media_changed = 1;
    return false;
}

bool cmd_read_pio(IDEState* s, uint8_t cmd) {
    // The table lets CD drives in for opcode 0x20 alone, so that they can answer with their
    // signature before aborting.
    if (s->drive_kind == IDE_CD) {
        ide_put_signature(s);
        ide_command_abort(s);
        return true;
    }
    if (!s->backend) {
        ide_command_abort(s);
        return true;
    }
    ide_apply_lba48(s, is_lba48(cmd));
    // One sector per data block; otherwise this is the path of cmd_read_multiple.
    s->req_nb_sectors = 1;
    ide_sector_read(s);
    return false;
}

bool cmd_write_pio(IDEState* s, uint8_t cmd) {
    if (!s->backend) {
        ide_command_abort(s);
        return true;
    }
    ide_apply_lba48(s, is_lba48(cmd));
    s->req_nb_sectors = 1;
    s->status = SEEK_STAT | READY_STAT;
    ide_start_pio_transfer(s, s->io_buffer.data(), 512, ide_sector_write);
    s->cf_media_changed = 1;
    return false;
}

bool cmd_read_dma(IDEState* s, uint8_t cmd) {
    if (!s->backend) {
        ide_command_abort(s);
        return true;
    }
    ide_apply_lba48(s, is_lba48(cmd));
    // The engine is finished with the command here: ide_dma_cb continues it, and success or
    // failure is reported from there.
    ide_begin_sector_dma(s, IDE_DMA_READ);
    return false;
}

bool cmd_write_dma(IDEState* s, uint8_t cmd) {
    if (!s->backend) {
        ide_command_abort(s);
        return true;
    }
    ide_apply_lba48(s, is_lba48(cmd));
    ide_begin_sector_dma(s, IDE_DMA_WRITE);
    s->cf_media_changed = 1;
    return false;
}

bool cmd_flush_cache(IDEState* s, uint8_t) {
    ide_flush(s);
    return false;
}

bool cmd_seek(IDEState*, uint8_t) { return true; }

bool cmd_read_native_max(IDEState* s, uint8_t cmd) {
    // With no sectors there is no last address, and the subtraction below would give -1. A drive
    // of 2048 sectors reports 2047.
    if (s->nb_sectors == 0) {
        ide_command_abort(s);
        return true;
    }
    ide_apply_lba48(s, is_lba48(cmd));
    ide_write_lba(s, s->nb_sectors - 1);
    return true;
}

bool cmd_check_power_mode(IDEState* s, uint8_t) {
    s->nsector = 0xff;  // Active or idle.
    return true;
}

bool cmd_set_features(IDEState* s, uint8_t) {
    if (!s->backend) {
        ide_command_abort(s);
        return true;
    }
    uint8_t* identify = s->identify_data;
    switch (s->feature) {
    case 0x02:
        blk_set_enable_write_cache(s->backend, true);
        // Word 85 of the identify data lists the enabled features. 0x4021 and 0x4001 differ in bit
        // 5, the write cache, so the guest reads back what it has set.
        store_le<uint16_t>(identify + 85 * 2, 0x4021);
        return true;
    case 0x82:
        blk_set_enable_write_cache(s->backend, false);
        store_le<uint16_t>(identify + 85 * 2, 0x4001);
        // Data still cached must reach the medium once the cache is off. The flush completes the
        // command, hence false.
        ide_flush(s);
        return false;
    case 0xcc: s->reset_restores_geometry = true; return true;
    case 0x66: s->reset_restores_geometry = false; return true;
    // Accepted without effect, so that guests which send them see success.
    case 0xaa:
    case 0x55:
    case 0x05:
    case 0x85:
    case 0x69:
    case 0x67:
    case 0x96:
    case 0x9a:
    case 0x42:
    case 0xc2: return true;
    case 0x03: {
        // The count register holds the transfer type in its upper bits and the mode in the low
        // three. 0x22 is type 4, mode 2, and makes word 63 0x0407; 0x45 is type 8, mode 5, and
        // makes word 88 0x203f. The highest value, 71, is type 8 with mode 7; anything above
        // leaves the switch and aborts.
        const uint32_t val = s->nsector & 0x07;
        if (s->nsector > 71) {
            break;
        }
        uint16_t w62 = 0x07, w63 = 0x07, w88 = 0x3f;
        switch (s->nsector >> 3) {
        case 0:
        case 1: break;
        case 2: w62 = uint16_t(0x07 | (1 << (val + 8))); break;
        case 4: w63 = uint16_t(0x07 | (1 << (val + 8))); break;
        case 8: w88 = uint16_t(0x3f | (1 << (val + 8))); break;
        default: ide_command_abort(s); return true;
        }
        // All three words are rewritten, so selecting a mode of one family clears the selection in
        // the others. Types 0 and 1 leave no DMA mode selected.
        store_le<uint16_t>(identify + 62 * 2, w62);
        store_le<uint16_t>(identify + 63 * 2, w63);
        store_le<uint16_t>(identify + 88 * 2, w88);
        return true;
    }
    }
    ide_command_abort(s);
    return true;
}

bool cmd_specify(IDEState* s, uint8_t) {
    // A geometry without sectors per track has nothing for CHS addressing to divide by.
    if (s->backend && s->drive_kind != IDE_CD && (s->nsector & 0xff) != 0) {
        // The register holds the highest head number: low bits 0x0f mean 16 heads. The power-on
        // geometry is not touched.
        s->heads = (s->select & 0x0f) + 1;
        s->sectors = int32_t(s->nsector);
        ide_raise_irq(s->bus);
    } else {
        ide_command_abort(s);
    }
    return true;
}

bool cmd_exec_dev_diagnostic(IDEState* s, uint8_t) {
    ide_execute_diagnostic(s);
    return false;
}

bool cmd_packet(IDEState* s, uint8_t) {
    if (s->feature & 0x02) {  // Overlapped commands are not supported.
        ide_command_abort(s);
        return true;
    }
    s->status = READY_STAT | SEEK_STAT;
    // Bit 0 decides only how the data of the command moves. The 12-byte packet itself always
    // arrives by PIO, and ide_atapi_cmd runs after its last byte.
    s->packet_dma = s->feature & 1;
    if (s->packet_dma) {
        s->dma_kind = IDE_DMA_ATAPI;
    }
    // Equals ATAPI_INT_REASON_CD: the drive is waiting for a command packet, not for data.
    s->nsector = 1;
    ide_start_pio_transfer(s, s->io_buffer.data(), 12, ide_atapi_cmd);
    return false;
}

// ---- CompactFlash ----

bool cmd_cfa_erase_sectors(IDEState* s, uint8_t cmd) {
    // Two opcodes share this handler, 0xc0 and 0xf5, and only the former counts as a change of the
    // medium.
    if (cmd == 0xf5) {  // WIN_SECURITY_FREEZE_LOCK
        s->nsector = 0;
    } else {
        s->cf_media_changed = 1;
    }
    return true;
}

// Echoes the address registers and adds the sector number they translate to, high byte first:
// 0x012345 is stored as 01 23 45.
bool cmd_cfa_translate_sector(IDEState* s, uint8_t) {
    s->status = READY_STAT | SEEK_STAT;
    uint8_t* p = s->io_buffer.data();
    std::memset(p, 0, 0x200);
    p[0x00] = s->hcyl;
    p[0x01] = s->lcyl;
    p[0x02] = s->select;
    p[0x03] = s->sector;
    const int64_t lba = ide_read_lba(s);
    p[0x04] = uint8_t(lba >> 16);
    p[0x05] = uint8_t(lba >> 8);
    p[0x06] = uint8_t(lba);
    p[0x13] = 0x00;  // Erase flag.
    p[0x18] = 0x00;  // Hot count.
    p[0x19] = 0x00;
    p[0x1a] = 0x01;
    ide_start_pio_transfer(s, p, 0x200, ide_end_pio_transfer);
    ide_raise_irq(s->bus);
    return false;
}

bool cmd_cfa_access_metadata_storage(IDEState* s, uint8_t) {
    const uint64_t off = ((uint64_t(s->hcyl) << 16) | s->lcyl) << 9;
    const uint64_t size = s->metadata_size;
    uint8_t* p = s->io_buffer.data();
    switch (s->feature) {
    case 0x02:  // Inquiry.
        std::memset(p, 0, 0x200);
        store_le<uint16_t>(p + 0, 0x0001);
        store_le<uint16_t>(p + 2, 0x0000);
        store_le<uint16_t>(p + 4, uint16_t(s->cf_media_changed));
        store_le<uint16_t>(p + 6, uint16_t(size));
        store_le<uint16_t>(p + 8, uint16_t(size >> 16));
        // The size in 512-byte sectors, rounded up: 1000 bytes give (999 >> 9) + 1 = 2. The low
        // half goes here, the high half into the next word.
        store_le<uint16_t>(p + 10, uint16_t(((size - 1) >> 9) + 1));
        store_le<uint16_t>(p + 12, uint16_t((((size - 1) >> 9) + 1) >> 16));
        break;
    case 0x03:    // Read.
    case 0x04: {  // Write.
        if (off > size + 2) {
            // Completes here to report a bare ERR_STAT; ide_command_abort would set READY as well.
            s->status = ERR_STAT;
            s->error = ABRT_ERR;
            ide_raise_irq(s->bus);
            return false;
        }
        // The first two bytes of the sector hold the change flag, which leaves 510 for metadata.
        // With 1000 bytes stored, offset 512 and a count of 1, the smallest of 488, 512 and 510
        // wins. The inner min matters because the check above lets the offset exceed the size by
        // up to 2, where the unsigned subtraction would wrap; the length is then 0 and the copy is
        // skipped.
        const uint64_t len = std::min<uint64_t>({size - std::min(off, size), uint64_t(s->nsector) << 9, 0x200 - 2});
        if (s->feature == 0x03) {
            std::memset(p, 0, 0x200);
            store_le<uint16_t>(p, uint16_t(s->cf_media_changed));
            if (len) {
                std::memcpy(p + 2, s->metadata.data() + off, len);
            }
        } else {
            s->cf_media_changed = 0;
            if (len) {
                std::memcpy(s->metadata.data() + off, p + 2, len);
            }
        }
        break;
    }
    default: ide_command_abort(s); return true;
    }
    ide_start_pio_transfer(s, p, 0x200, ide_end_pio_transfer);
    s->status = 0x00;  // NOTE: READY is not set.
    ide_raise_irq(s->bus);
    return false;
}

bool cmd_cfa_sense(IDEState* s, uint8_t) {
    if (s->feature == 1) {
        s->nsector = 0x50;  // Sense data: no error, fully functional.
        return true;
    }
    ide_command_abort(s);
    return true;
}

// ---- SMART ----

constexpr uint8_t smart_attributes[][12] = {
    {0x01, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06},
    {0x03, 0x03, 0x00, 0x64, 0x64, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x04, 0x02, 0x00, 0x64, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14},
    {0x05, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24},
    {0x09, 0x03, 0x00, 0x64, 0x64, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x0c, 0x03, 0x00, 0x64, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0xbe, 0x03, 0x00, 0x45, 0x45, 0x1f, 0x00, 0x1f, 0x1f, 0x00, 0x00, 0x32},
};

// Seals a filled 512-byte block and hands it to the guest. The last byte makes all bytes add up to
// 0 modulo 256: a sum ending in 0x34 gets 0xcc, and one ending in 0x00 gets 0x00. Nothing in the
// block may change afterwards, and the caller returns false because the interrupt is raised here.
void smart_finish_block(IDEState* s) {
    uint8_t* p = s->io_buffer.data();
    uint32_t sum = 0;
    for (int n = 0; n < 511; n++) {
        sum += p[n];
    }
    p[511] = uint8_t(0x100 - (sum & 0xff));
    s->status = READY_STAT | SEEK_STAT;
    ide_start_pio_transfer(s, p, 0x200, ide_end_pio_transfer);
    ide_raise_irq(s->bus);
}

bool cmd_smart(IDEState* s, uint8_t) {
    // SMART commands must carry this fixed pattern in the cylinder registers, which keeps a stray
    // opcode from being taken for one.
    if (s->hcyl != 0xc2 || s->lcyl != 0x4f) {
        ide_command_abort(s);
        return true;
    }
    // While SMART is off, only the subcommand that turns it on is accepted.
    if (!s->smart_on && s->feature != 0xd8) {
        ide_command_abort(s);
        return true;
    }
    uint8_t* p = s->io_buffer.data();
    switch (s->feature) {
    case 0xd9: s->smart_on = 0; return true;  // Disable.
    case 0xd8: s->smart_on = 1; return true;  // Enable.
    case 0xd2:                                // Attribute autosave.
        switch (s->sector) {
        case 0x00: s->smart_autosave_on = 0; return true;
        case 0xf1: s->smart_autosave_on = 1; return true;
        default: ide_command_abort(s); return true;
        }
    case 0xda:  // Return status.
        // The answer is in the cylinder registers: the request pattern unchanged means healthy,
        // the other pair means that a threshold was exceeded.
        if (!s->smart_error_count) {
            s->hcyl = 0xc2;
            s->lcyl = 0x4f;
        } else {
            s->hcyl = 0x2c;
            s->lcyl = 0xf4;
        }
        return true;
    case 0xd1:  // Read thresholds.
        std::memset(p, 0, 0x200);
        p[0] = 0x01;
        // Entries are 12 bytes apart and start at byte 2, so the third begins at 26. Each takes
        // the attribute number and the last column of the table, its threshold.
        for (size_t n = 0; n < std::size(smart_attributes); n++) {
            p[2 + 0 + n * 12] = smart_attributes[n][0];
            p[2 + 1 + n * 12] = smart_attributes[n][11];
        }
        smart_finish_block(s);
        return false;
    case 0xd0:  // Read data.
        std::memset(p, 0, 0x200);
        p[0] = 0x01;
        for (size_t n = 0; n < std::size(smart_attributes); n++) {
            // Copies 11 of the 12 columns; the threshold belongs to subcommand 0xd1, and its place
            // stays zero.
            std::memcpy(p + 2 + n * 12, smart_attributes[n], 11);
        }
        p[362] = s->smart_autosave_on ? 0x82 : 0x02;
        // The result byte of the newest self-test: with two tests logged it is byte 3 + 24 = 27,
        // where subcommand 0xd4 stored it. The count is tested first because it is 0 before any
        // test, and the index would then be wrong.
        p[363] = s->selftest_count ? s->selftest_log[3 + (s->selftest_count - 1) * 24] : 0;
        p[364] = 0x20;
        p[365] = 0x01;
        p[367] = (1 << 4 | 1 << 3 | 1);
        p[368] = 0x03;
        p[369] = 0x00;
        p[370] = 0x01;
        p[372] = 0x02;
        p[373] = 0x36;
        p[374] = 0x01;
        smart_finish_block(s);
        return false;
    case 0xd5:  // Read log.
        switch (s->sector) {
        case 0x01:  // Summary error log.
            std::memset(p, 0, 0x200);
            p[0] = 0x01;
            p[1] = 0x00;
            p[452] = uint8_t(s->smart_error_count);
            p[453] = uint8_t(s->smart_error_count >> 8);
            break;
        case 0x06:  // Self-test log.
            std::memset(p, 0, 0x200);
            p[0] = 0x01;
            if (s->selftest_count) {
                // Room for 21 entries of 24 bytes. The log has the layout of the block, entries
                // from byte 2, so it is copied in one piece.
                std::memcpy(p + 2, s->selftest_log + 2, 504);
            }
            p[508] = s->selftest_count;
            break;
        default: ide_command_abort(s); return true;
        }
        smart_finish_block(s);
        return false;
    case 0xd4:  // Execute off-line immediate.
        switch (s->sector) {
        case 0:    // Off-line routine.
        case 1:    // Short self-test.
        case 2: {  // Extended self-test.
            // The test finishes at once with result 0x00. The count is also the position of the
            // newest entry, from 1 to 21: after 21 it returns to 1 and overwrites the oldest.
            // Entry 21 starts at byte 2 + 20 * 24 = 482, so the log needs at least 506 bytes.
            s->selftest_count++;
            if (s->selftest_count > 21) {
                s->selftest_count = 1;
            }
            const int n = 2 + (s->selftest_count - 1) * 24;
            s->selftest_log[n] = s->sector;
            s->selftest_log[n + 1] = 0x00;
            s->selftest_log[n + 2] = 0x34;
            s->selftest_log[n + 3] = 0x12;
            return true;
        }
        default: ide_command_abort(s); return true;
        }
    }
    ide_command_abort(s);
    return true;
}

// Built at compile time and indexed by opcode. SET_DSC matters only for handlers that return true,
// since the others set SEEK_STAT themselves where they want it.
constexpr std::array<ATACommand, 256> ide_cmd_table = [] {
    std::array<ATACommand, 256> t{};
    t[0x03] = {cmd_cfa_req_ext_error_code, CFA_OK};
    t[0x06] = {cmd_data_set_management, HD_CFA_OK};
    t[0x08] = {cmd_device_reset, CD_OK};
    t[0x10] = {cmd_nop, HD_CFA_OK | SET_DSC};
    t[0x20] = {cmd_read_pio, ALL_OK};
    t[0x21] = {cmd_read_pio, HD_CFA_OK};
    t[0x24] = {cmd_read_pio, HD_CFA_OK};
    t[0x25] = {cmd_read_dma, HD_CFA_OK};
    t[0x27] = {cmd_read_native_max, HD_CFA_OK | SET_DSC};
    t[0x29] = {cmd_read_multiple, HD_CFA_OK};
    t[0x30] = {cmd_write_pio, HD_CFA_OK};
    t[0x31] = {cmd_write_pio, HD_CFA_OK};
    t[0x34] = {cmd_write_pio, HD_CFA_OK};
    t[0x35] = {cmd_write_dma, HD_CFA_OK};
    t[0x38] = {cmd_write_pio, CFA_OK};
    t[0x39] = {cmd_write_multiple, HD_CFA_OK};
    t[0x3c] = {cmd_write_pio, HD_CFA_OK};
    t[0x40] = {cmd_verify, HD_CFA_OK | SET_DSC};
    t[0x41] = {cmd_verify, HD_CFA_OK | SET_DSC};
    t[0x42] = {cmd_verify, HD_CFA_OK | SET_DSC};
    t[0x70] = {cmd_seek, HD_CFA_OK | SET_DSC};
    t[0x87] = {cmd_cfa_translate_sector, CFA_OK};
    t[0x90] = {cmd_exec_dev_diagnostic, ALL_OK};
    t[0x91] = {cmd_specify, HD_CFA_OK | SET_DSC};
    t[0x94] = {cmd_nop, HD_CFA_OK};
    t[0x95] = {cmd_nop, HD_CFA_OK};
    t[0x96] = {cmd_nop, HD_CFA_OK};
    t[0x97] = {cmd_nop, HD_CFA_OK};
    t[0x98] = {cmd_check_power_mode, HD_CFA_OK | SET_DSC};
    t[0x99] = {cmd_nop, HD_CFA_OK};
    t[0xa0] = {cmd_packet, CD_OK};
    t[0xa1] = {cmd_identify_packet, CD_OK};
    t[0xb0] = {cmd_smart, HD_CFA_OK | SET_DSC};
    t[0xb8] = {cmd_cfa_access_metadata_storage, CFA_OK};
    t[0xc0] = {cmd_cfa_erase_sectors, CFA_OK | SET_DSC};
    t[0xc4] = {cmd_read_multiple, HD_CFA_OK};
    t[0xc5] = {cmd_write_multiple, HD_CFA_OK};
    t[0xc6] = {cmd_set_multiple_mode, HD_CFA_OK | SET_DSC};
    t[0xc8] = {cmd_read_dma, HD_CFA_OK};
    t[0xc9] = {cmd_read_dma, HD_CFA_OK};
    t[0xca] = {cmd_write_dma, HD_CFA_OK};
    t[0xcb] = {cmd_write_dma, HD_CFA_OK};
    t[0xcd] = {cmd_write_multiple, CFA_OK};
    t[0xe0] = {cmd_nop, HD_CFA_OK};
    t[0xe1] = {cmd_nop, HD_CFA_OK};
    t[0xe2] = {cmd_nop, HD_CFA_OK};
    t[0xe3] = {cmd_nop, HD_CFA_OK};
    t[0xe5] = {cmd_check_power_mode, HD_CFA_OK | SET_DSC};
    t[0xe6] = {cmd_nop, HD_CFA_OK};
    t[0xe7] = {cmd_flush_cache, ALL_OK};
    t[0xea] = {cmd_flush_cache, HD_CFA_OK};
    t[0xec] = {cmd_identify, ALL_OK};
    t[0xef] = {cmd_set_features, ALL_OK | SET_DSC};
    t[0xf0] = {cmd_cfa_sense, CFA_OK | SET_DSC};
    t[0xf5] = {cmd_cfa_erase_sectors, HD_CFA_OK | SET_DSC};
    t[0xf8] = {cmd_read_native_max, HD_CFA_OK | SET_DSC};
    return t;
}();

bool ide_cmd_permitted(IDEState* s, uint32_t cmd) {
    // The bound is tested first: the opcode arrives as 32 bits, and the table has 256 entries.
    return cmd < ide_cmd_table.size() && (ide_cmd_table[cmd].flags & (1 << s->drive_kind));
}

void ide_cmd_done(IDEState* s) {
    // The slot is optional, so a provider may leave it empty.
    if (s->bus->dma->ops->cmd_done) {
        s->bus->dma->ops->cmd_done(s->bus->dma);
    }
}

}  // namespace

// Raises no interrupt: a handler returns true afterwards and the engine raises it. Status and
// error change together, as the assertion in ide_exec_cmd demands.
void ide_command_abort(IDEState* s) {
    // The status comes first: ending the transfer tells the controller, whose completion reports it.
    s->status = READY_STAT | ERR_STAT;
    s->error = ABRT_ERR;
    ide_end_pio_transfer(s);
}

// For failures after the handler has returned false, when the engine no longer raises the
// interrupt.
void ide_fail_rw(IDEState* s) {
    ide_command_abort(s);
    ide_raise_irq(s->bus);
}

void ide_exec_cmd(IDEBus* bus, uint32_t val) {
    IDEState* s = idebus_active_if(bus);
    trace_ide_exec_cmd(static_cast<void*>(bus), static_cast<void*>(s), val);
    // An absent unit 1 ignores commands.
    if (s->unit != 0 && !s->backend) {
        return;
    }
    // Only DEVICE RESET is allowed while BSY or DRQ is set, and only for packet devices.
    if ((s->status & (BUSY_STAT | DRQ_STAT)) && !(val == 0x08 && s->drive_kind == IDE_CD)) {
        return;
    }
    // A refused opcode still completes with an error and an interrupt, so the guest does not wait
    // in vain. The two returns above are silent.
    if (!ide_cmd_permitted(s, val)) {
        ide_command_abort(s);
        ide_cmd_done(s);
        ide_raise_irq(s->bus);
        return;
    }
    // Drops what the last command left, SEEK_STAT and the error included, before the handler runs.
    s->status = READY_STAT | BUSY_STAT;
    s->error = 0;
    s->dma_offset = 0;
    const ATACommand& entry = ide_cmd_table[val];
    // On false the status belongs to the handler or its transfer, which may already have changed
    // it, so nothing below may touch it.
    if (!entry.handler(s, uint8_t(val))) {
        return;
    }
    // Clears BSY alone, so the READY and ERR bits of an aborted command survive.
    s->status &= uint8_t(~BUSY_STAT);
    assert(!!s->error == !!(s->status & ERR_STAT));
    if ((entry.flags & SET_DSC) && !s->error) {
        s->status |= SEEK_STAT;
    }
    // The provider hears of the end before the guest does, so its own state is up to date when the
    // interrupt arrives.
    ide_cmd_done(s);
    ide_raise_irq(s->bus);
}

}  // namespace zova
