// The SD memory card: its registers, the byte-wise data path to its block backend, and the device. Versions 1.10,
// 2.00 and 3.01 of the physical layer, in SD or SPI mode. The command state machine is in sd_commands.cpp.

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/util/numbers.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/block_prop.h"
#include "hw/sd/sd.h"
#include "hw/sd/sd_internal.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Serves the host byte by byte from a buffer that is exchanged with the block backend a block at a
// time. The number in current_cmd, the direction in state and the position in data_start and
// data_offset steer sd_write_byte and sd_read_byte, which do the I/O at block boundaries and
// return the card to the transfer state at the end. sd_card_reset derives the size, registers and
// write-protect map from the backend, so it must precede use and runs again when a medium is
// inserted. Errors gather in card_status, where an address or protection error stops further data
// bytes.
constexpr const char* state_name_table[] = {
    "idle",        "ready",         "identification", "standby",    "transfer",
    "sendingdata", "receivingdata", "programming",    "disconnect",
};

ZOVA_TRACE_EVENT(sdcard_powerup, "");
ZOVA_TRACE_EVENT(sdcard_set_enable, "%u -> %u");
ZOVA_TRACE_EVENT(sdcard_reset, "");
ZOVA_TRACE_EVENT(sdcard_inserted, "read_only: %u");
ZOVA_TRACE_EVENT(sdcard_ejected, "");
ZOVA_TRACE_EVENT(sdcard_erase, "addr first 0x%x last 0x%x");
ZOVA_TRACE_EVENT(sdcard_lock, "");
ZOVA_TRACE_EVENT(sdcard_unlock, "");
ZOVA_TRACE_EVENT(sdcard_read_block, "addr 0x%lx size 0x%x");
ZOVA_TRACE_EVENT(sdcard_write_block, "addr 0x%lx size 0x%x");
ZOVA_TRACE_EVENT(sdcard_write_data, "%s %20s/ CMD%02d value 0x%02x");
ZOVA_TRACE_EVENT(sdcard_read_data, "%s %20s/ CMD%02d len %u");
ZOVA_TRACE_EVENT(sdcard_set_voltage, "%u mV");

SDCard* SD_CARD(Device* dev) { return static_cast<SDCard*>(dev); }

}  // namespace

const char* sd_state_name(int32_t state) {
    // The inactive state has no slot in the table, so it must be answered before the index is
    // checked.
    if (state == sd_inactive_state) {
        return "inactive";
    }
    assert(state >= 0 && size_t(state) < std::size(state_name_table) && "state < ARRAY_SIZE(state_name)");
    return state_name_table[state];
}

namespace {

// ---- Registers ----

uint8_t sd_crc7(std::span<const uint8_t> message) {
    uint8_t shift_reg = 0;
    for (uint8_t byte : message) {
        for (int bit = 7; bit >= 0; bit--) {
            const bool in = (byte >> bit) & 1;
            const bool top = (shift_reg >> 6) & 1;
            shift_reg = uint8_t((shift_reg << 1) & 0x7f);
            if (in ^ top) {
                shift_reg ^= 0x09;
            }
        }
    }
    return shift_reg;
}

}  // namespace

// Follows the OCR, where the capacity bit appears at power-up. Before that a large card is neither
// high capacity here nor standard capacity by sd_card_is_sdsc, which goes by size alone.
bool sd_is_high_capacity(const SDCard* sd) { return sd->ocr & OCR_CCS; }

bool sd_card_is_sdsc(const SDCard* sd) { return sd->size <= SDSC_MAX_CAPACITY; }

// Ends the power-up phase and publishes the capacity class. It reads size, so size must be set
// first. It is reached from the timer, from a reset in SPI mode and before a migration stream is
// loaded.
void sd_ocr_powerup(SDCard* sd) {
    trace_sdcard_powerup();
    if (sd->ocr & OCR_POWER_UP) {
        return;  // already powered up; a late timer changes nothing
    }
    sd->ocr |= OCR_POWER_UP;
    if (sd->size > SDSC_MAX_CAPACITY) {
        sd->ocr |= OCR_CCS;
    }
}

namespace {

void sd_set_scr(SDCard* sd) {
    sd->scr = {};
    // Version 3 shares the value 0x02 with version 2 and is told apart by the top bit of byte 2.
    sd->scr[0] = sd->spec_version == 1 ? 0x01 : 0x02;
    sd->scr[1] = 0x25;
    sd->scr[2] = sd->spec_version == 3 ? 0x80 : 0x00;
}

void sd_set_cid(SDCard* sd) {
    sd->cid = {0x15, 0x01, 0x00, 'Q', 'E', '6', '3', 'M', 'B', 0x03, 0xdb, 0x30, 0xd4, 0x63, 0x94, 0};
    // The checksum covers the first 15 bytes and sits in bits 7 to 1 of the last byte; bit 0 is
    // fixed at 1.
    sd->cid[15] = uint8_t((sd_crc7(std::span(sd->cid).first(15)) << 1) | 1);
}

void sd_set_csd(SDCard* sd, uint64_t size) {
    if (size <= SDSC_MAX_CAPACITY) {
        // A standard-capacity card: SD CSD version 1.0, whose capacity is
        // (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN. Blocks of 512 bytes reach 1 GiB; the 2 GiB cards
        // say 1024. Erase sectors are 64 KiB and a write-protect group is 32 of them, the card's 2 MiB groups.
        const unsigned bl_len = size > SDSC_MAX_CAPACITY / 2 ? 10 : 9;
        constexpr unsigned c_size_mult = 7;
        constexpr unsigned sector_size = 127;
        constexpr unsigned wp_grp_size = (WPGROUP_SIZE >> 16) - 1;
        const uint64_t unit = uint64_t{1} << (c_size_mult + 2 + bl_len);
        // The lower bound of 1 keeps an empty or very small card from wrapping below zero; it
        // reports C_SIZE 0. A 64 MiB card gives 256 units and C_SIZE 255, spread over bytes 6 to 8
        // as 0x80, 0x3f, 0xff.
        const unsigned c_size = unsigned(std::max<uint64_t>(size / unit, 1) - 1);
        sd->csd = {0x00,
                   0x26,  // TAAC: 1.5 ms
                   0x00,
                   0x32,  // TRAN_SPEED: 25 MHz
                   0x5f,
                   uint8_t(0x50 | bl_len),          // command classes 0x5f5, READ_BL_LEN
                   uint8_t(0x80 | (c_size >> 10)),  // READ_BL_PARTIAL, C_SIZE bits 11:10
                   uint8_t(c_size >> 2),
                   uint8_t((c_size & 3) << 6 | 0x3f),                          // the largest read currents
                   uint8_t(0xfc | c_size_mult >> 1),                           // the largest write currents
                   uint8_t((c_size_mult & 1) << 7 | 0x40 | sector_size >> 1),  // ERASE_BLK_EN
                   uint8_t((sector_size & 1) << 7 | wp_grp_size),
                   uint8_t(0x80 | 2 << 2 | bl_len >> 2),  // WP_GRP_ENABLE, R2W_FACTOR 4, WRITE_BL_LEN
                   uint8_t((bl_len & 3) << 6),
                   0x00,
                   0};
    } else {
        // Here the capacity is counted in units of 512 KiB, less one: 4 GiB gives 8191, or the
        // bytes 0x00, 0x1f, 0xff.
        const uint64_t c_size = size / (512 * 1024) - 1;
        sd->csd = {
            0x40, 0x0e, 0x00, 0x32, 0x5b, 0x59, 0x00, uint8_t(c_size >> 16), uint8_t(c_size >> 8), uint8_t(c_size),
            0x7f, 0x80, 0x0a, 0x40, 0x00, 0};
    }
    sd->csd[15] = uint8_t((sd_crc7(std::span(sd->csd).first(15)) << 1) | 1);
}

}  // namespace

// With groups of 2 MiB, an address at 5 MiB belongs to group 2.
uint64_t sd_addr_to_wpnum(uint64_t addr) { return addr >> WPGROUP_SHIFT; }

// A group beyond the map counts as unprotected, so the lookup cannot run past the bitmap.
// wp_group_assign ignores such a group.
bool wp_group_test(const SDCard* sd, uint64_t group) {
    return group < uint64_t(sd->wp_group_bits) && (sd->wp_group_bmap[group / 64] >> (group % 64)) & 1;
}

void wp_group_assign(SDCard* sd, uint64_t group, bool value) {
    if (group >= uint64_t(sd->wp_group_bits)) {
        return;
    }
    if (value) {
        sd->wp_group_bmap[group / 64] |= uint64_t{1} << (group % 64);
    } else {
        sd->wp_group_bmap[group / 64] &= ~(uint64_t{1} << (group % 64));
    }
}

// Rebuilds the card from its backend. Protection groups, the password, the lock and any programmed
// CID or CSD bits are lost, because they live in memory and not in the image. The enable flag, the
// cached medium and the SPI choice are kept.
void sd_card_reset(SDCard* sd) {
    trace_sdcard_reset();
    uint64_t sectors = 0;
    if (sd->blk) {
        const int64_t length = blk_getlength(sd->blk);
        // A failed length query or a missing backend gives an empty card. A tail shorter than a
        // sector is cut off.
        sectors = length > 0 ? uint64_t(length) / HWBLOCK_SIZE : 0;
    }
    const uint64_t size = sectors * HWBLOCK_SIZE;
    // Must come before the OCR and the CSD are set up, since both depend on the size.
    sd->size = size;
    // One group more than the size fills, so even an empty card has a map of one bit; 4 MiB gives
    // 3.
    sd->wp_group_bits = int32_t(sd_addr_to_wpnum(size) + 1);

    sd->state = sd_idle_state;
    sd->rca = 0x0000;
    sd->ocr = OCR_RESET;
    // In SPI mode the card is powered up as soon as it is reset; in SD mode that is left to
    // ocr_power_timer.
    if (sd->spi) {
        sd_ocr_powerup(sd);
    }
    sd_set_scr(sd);
    sd_set_cid(sd);
    sd_set_csd(sd, size);
    sd->card_status = READY_FOR_DATA;
    sd->sd_status = {};
    sd->wp_switch = sd->blk ? blk_is_read_only(sd->blk) : false;
    sd->wp_group_bmap.assign((size_t(sd->wp_group_bits) + 63) / 64, 0);
    sd->function_group = {};
    sd->erase_start = INVALID_ADDRESS;
    sd->erase_end = INVALID_ADDRESS;
    sd->blk_len = 512;
    sd->pwd_len = 0;
    sd->expecting_acmd = false;
    sd->dat_lines = 0xf;
    sd->cmd_line = true;
    sd->multi_blk_cnt = 0;
}

namespace {

bool sd_get_inserted(SDCard* sd) { return sd->blk && blk_is_inserted(sd->blk); }
bool sd_get_readonly(SDCard* sd) { return sd->wp_switch; }

// ---- Data transfer ----

void sd_blk_read(SDCard* sd, uint64_t addr, uint32_t len) {
    trace_sdcard_read_block(addr, len);
    len = std::min<uint32_t>(len, DATA_SIZE);
    if (!sd->blk || blk_pread(sd->blk, int64_t(addr), len, sd->data.data(), {}) < 0) {
        error_print_fmt("sd_blk_read: read error on host side\n");
        // The guest must not take what is left in the buffer for the card's data.
        sd->card_status |= CARD_ERROR;
    }
}

// Writes from the start of the buffer, so the caller must have put the data there. A failure
// reaches the guest through CARD_ERROR alone, since nothing is returned.
void sd_blk_write(SDCard* sd, uint64_t addr, uint32_t len) {
    trace_sdcard_write_block(addr, len);
    len = std::min<uint32_t>(len, DATA_SIZE);
    if (!sd->blk || blk_pwrite(sd->blk, int64_t(addr), len, sd->data.data(), {}) < 0) {
        error_print_fmt("sd_blk_write: write error on host side\n");
        sd->card_status |= CARD_ERROR;
    }
}

}  // namespace

bool sd_range_check(SDCard* sd, const char* desc, uint64_t addr, uint32_t length) {
    // A block that ends exactly at the card's end passes: on a 64 MiB card, 512 bytes at 67108352
    // add up to 67108864. A failure sets ADDRESS_ERROR, which also makes the byte functions ignore
    // the data that follows.
    if (addr + length > sd->size) {
        log_guest_error("%s offset %lu > card %lu [%%%u]\n", desc, addr, sd->size, length);
        sd->card_status |= ADDRESS_ERROR;
        return false;
    }
    return true;
}

// Overwrites the blocks from erase_start to erase_end, both included, with 0xff, reusing the data
// buffer. Both addresses are consumed on every path, so another erase needs them set again. An end
// below the start erases nothing.
void sd_erase(SDCard* sd) {
    trace_sdcard_erase(sd->erase_start, sd->erase_end);
    if (sd->erase_start == INVALID_ADDRESS || sd->erase_end == INVALID_ADDRESS) {
        sd->card_status |= ERASE_SEQ_ERROR;
        sd->erase_start = sd->erase_end = INVALID_ADDRESS;
        return;
    }
    uint64_t erase_start = sd->erase_start;
    uint64_t erase_end = sd->erase_end;
    const bool sdsc = sd_card_is_sdsc(sd);
    // A high-capacity card is addressed by block number: block 0x1000000 lies at byte 0x200000000.
    // Other cards give byte addresses.
    if (sd_is_high_capacity(sd)) {
        // In 64 bits: block numbers of a large card scale beyond 32.
        erase_start *= HWBLOCK_SIZE;
        erase_end *= HWBLOCK_SIZE;
    }
    // Every block that the erase writes must lie inside the card.
    if (erase_start > sd->size || (erase_end >= erase_start && erase_end + HWBLOCK_SIZE > sd->size)) {
        sd->card_status |= OUT_OF_RANGE;
        sd->erase_start = sd->erase_end = INVALID_ADDRESS;
        return;
    }
    sd->erase_start = sd->erase_end = INVALID_ADDRESS;
    sd->csd[14] |= 0x40;
    sd->data.fill(0xff);
    for (uint64_t addr = erase_start; addr <= erase_end; addr += HWBLOCK_SIZE) {
        // Protected groups are skipped one block at a time and noted in WP_ERASE_SKIP, while the
        // rest of the range is still erased.
        if (sdsc && !sd_is_high_capacity(sd) && wp_group_test(sd, sd_addr_to_wpnum(addr))) {
            sd->card_status |= WP_ERASE_SKIP;
            continue;
        }
        sd_blk_write(sd, addr, HWBLOCK_SIZE);
    }
}

// Gathers the protection of 32 groups, with the group that holds addr in bit 0. On a 64 MiB card
// an address at 60 MiB is in group 30, so bits 0 and 1 can be set and the loop stops at the third.
uint32_t sd_wpbits(SDCard* sd, uint64_t addr) {
    uint32_t ret = 0;
    uint64_t wpnum = sd_addr_to_wpnum(addr);
    for (int i = 0; i < 32; i++, wpnum++, addr += WPGROUP_SIZE) {
        if (addr >= sd->size) {
            break;  // beyond the card: the bits stay 0
        }
        if (wp_group_test(sd, wpnum)) {
            ret |= 1u << i;
        }
    }
    return ret;
}

// Builds the function status in the buffer, from which command 6 sends 64 bytes. The argument
// holds six 4-bit choices, group 1 lowest. With bit 31 clear it is a query and function_group
// stays as it is; with it set, a choice of 0xf leaves its group alone.
void sd_function_switch(SDCard* sd, uint32_t arg) {
    const bool mode = arg & 0x80000000;
    sd->data.fill(0);
    constexpr uint8_t head[14] = {0x00, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80, 0x01, 0x80, 0x43, 0x80, 0x03};
    std::copy(std::begin(head), std::end(head), sd->data.begin());
    for (int i = 0; i < 6; i++) {
        const uint8_t new_func = (arg >> (i * 4)) & 0x0f;
        if (mode && new_func != 0x0f) {
            sd->function_group[size_t(i)] = new_func;
        }
        // Two groups share a byte, the odd index in the high half. The argument 0x80000021 selects
        // function 1 for index 0 and 2 for index 1, and byte 16 becomes 0x21.
        sd->data[size_t(16 - (i >> 1))] |= uint8_t(new_func << ((i % 2) * 4));
    }
}

namespace {

// Carries out the block received for command 42. Byte 0 holds the flags, byte 1 the password
// length, and from byte 2 come the stored password and then, when one is being set, the new one.
// The checks stand before the changes, so a refused request sets LOCK_UNLOCK_FAILED and alters
// nothing else.
void sd_lock_command(SDCard* sd) {
    const uint8_t flags = sd->data[0] & 0x0f;
    const bool erase = flags & 0x08;
    const bool lock = flags & 0x04;
    const bool clr_pwd = flags & 0x02;
    const bool set_pwd = flags & 0x01;
    const uint32_t pwd_len = sd->blk_len > 1 ? sd->data[1] : 0;
    if (lock) {
        trace_sdcard_lock();
    } else {
        trace_sdcard_unlock();
    }
    if (erase) {
        // A forced erase is accepted just for a locked card that is not write-protected, in a
        // block of one byte with no other flag. It drops the password and the group protection.
        if (!(sd->card_status & CARD_IS_LOCKED) || sd->blk_len > 1 || set_pwd || clr_pwd || lock || sd->wp_switch ||
            (sd->csd[14] & 0x20)) {
            sd->card_status |= LOCK_UNLOCK_FAILED;
            return;
        }
        std::fill(sd->wp_group_bmap.begin(), sd->wp_group_bmap.end(), 0);
        sd->csd[14] &= ~0x10;
        sd->card_status &= ~CARD_IS_LOCKED;
        sd->pwd_len = 0;
        // Erasing the data is not supported.
        error_print_fmt("SD: Card force-erased by CMD42\n");
        return;
    }
    // Lock, unlock and clear give the stored password alone, so the length may equal it.
    if (sd->blk_len < 2 + pwd_len || pwd_len < sd->pwd_len || pwd_len > sd->pwd_len + 16) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    if (sd->pwd_len && memcmp(sd->pwd.data(), sd->data.data() + 2, sd->pwd_len)) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    // What exceeds the stored password is the new one: with 4 bytes stored and 10 sent, the last 6
    // are new.
    const uint32_t new_len = pwd_len - sd->pwd_len;
    // Refused are extra bytes without the set flag, clearing combined with setting or locking,
    // locking with no password stored or set, and a plain lock or unlock that would leave the card
    // as it already is.
    if ((new_len && !set_pwd) || (clr_pwd && (set_pwd || lock)) || (lock && !sd->pwd_len && !set_pwd) ||
        (!set_pwd && !clr_pwd && ((sd->card_status & CARD_IS_LOCKED) != 0) == lock)) {
        sd->card_status |= LOCK_UNLOCK_FAILED;
        return;
    }
    if (set_pwd) {
        memcpy(sd->pwd.data(), sd->data.data() + 2 + sd->pwd_len, new_len);
        sd->pwd_len = new_len;
    }
    if (clr_pwd) {
        sd->pwd_len = 0;
    }
    // The lock flag decides the final state for each accepted request, so setting or clearing a
    // password without it leaves the card unlocked.
    if (lock) {
        sd->card_status |= CARD_IS_LOCKED;
    } else {
        sd->card_status &= ~CARD_IS_LOCKED;
    }
}

}  // namespace

// Asks the block layer again and caches the answer in medium, which the per-byte check then relies
// on.
bool sd_card_ready(SDCard* sd) {
    sd->medium = sd_get_inserted(sd);
    return sd->medium && sd->enable;
}

namespace {

/// As sd_card_ready() for a byte of data, which the card moves in `data_state`. A transfer goes a byte at a time,
/// and the block layer is asked only at the first byte of each block: a medium that goes is told of at once, and
/// one that vanishes unannounced is seen at the next block, before its I/O. A byte outside a transfer, which a host
/// may ask for a block's worth of at a time, goes by what it said last.
bool sd_card_ready_for_data(SDCard* sd, int32_t data_state) {
    if (!sd->medium || !sd->enable) {
        return false;
    }
    return sd->data_offset != 0 || sd->state != data_state || sd_card_ready(sd);
}

/// The bytes of the current block that the data buffer holds.
uint32_t sd_io_length(const SDCard* sd) {
    return std::min<uint32_t>(sd_is_high_capacity(sd) ? HWBLOCK_SIZE : sd->blk_len, DATA_SIZE);
}

void sd_write_byte(SDCard* sd, uint8_t value) {
    if (!sd_card_ready_for_data(sd, sd_receivingdata_state)) {
        return;
    }
    if (sd->state != sd_receivingdata_state) {
        log_guest_error("sd_write_byte: not in Receiving-Data state\n");
        return;
    }
    // After such an error the remaining bytes are swallowed; the state stays as it is.
    if (sd->card_status & (ADDRESS_ERROR | WP_VIOLATION)) {
        return;
    }
    trace_sdcard_write_data(sd->proto_name, sd_app_command_name(sd->current_cmd), sd->current_cmd, value);
    const uint32_t blk_len = std::min<uint32_t>(sd->blk_len, DATA_SIZE);
    switch (sd->current_cmd) {
    case 24:
        // Bytes gather until the block is full and then go out in one write. The programming state
        // is left again before this call returns.
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= blk_len) {
            sd->state = sd_programming_state;
            sd_blk_write(sd, sd->data_start, sd->data_offset);
            sd->blk_written++;
            sd->csd[14] |= 0x40;
            sd->state = sd_transfer_state;
        }
        break;
    case 25:
        // Checked before the first byte is stored. On failure the offset stays 0 and the error bit
        // set here makes the following bytes drop out above.
        if (sd->data_offset == 0) {
            if (!sd_range_check(sd, "WRITE_MULTIPLE_BLOCK", sd->data_start, blk_len)) {
                break;
            }
            // Protection is looked at again for every block, and a protected block is not written.
            if ((sd_card_is_sdsc(sd) && wp_group_test(sd, sd_addr_to_wpnum(sd->data_start))) || (sd->csd[14] & 0x30)) {
                sd->card_status |= WP_VIOLATION;
                break;
            }
        }
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= blk_len) {
            sd->state = sd_programming_state;
            sd_blk_write(sd, sd->data_start, sd->data_offset);
            sd->blk_written++;
            sd->data_start += sd->data_offset;
            sd->data_offset = 0;
            sd->csd[14] |= 0x40;
            // A count of 0 means an open-ended transfer, which goes on receiving. With a count of
            // 3, the third block brings it to 0 and ends the transfer.
            if (sd->multi_blk_cnt != 0 && --sd->multi_blk_cnt == 0) {
                sd->state = sd_transfer_state;
            } else {
                sd->state = sd_receivingdata_state;
            }
        }
        break;
    case 26:
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= sd->cid.size()) {
            sd->state = sd_programming_state;
            for (size_t i = 0; i < sd->cid.size(); i++) {
                // The sent bytes must equal the CID in force; a difference sets CSD_OVERWRITE, and
                // the register is then left untouched.
                if ((sd->cid[i] | 0x00) != sd->data[i]) {
                    sd->card_status |= CSD_OVERWRITE;
                }
            }
            if (!(sd->card_status & CSD_OVERWRITE)) {
                for (size_t i = 0; i < sd->cid.size(); i++) {
                    sd->cid[i] &= sd->data[i];
                }
            }
            sd->state = sd_transfer_state;
        }
        break;
    case 27: {
        sd->data[sd->data_offset++] = value;
        if (sd->data_offset >= sd->csd.size()) {
            // The mask marks the bits that the host may change: the upper six of byte 14 and the
            // upper seven of byte 15. The rest must be sent as they stand, or the whole write is
            // refused.
            auto mask = [](size_t i) -> uint8_t { return i == 14 ? 0xfc : i == 15 ? 0xfe : 0x00; };
            sd->state = sd_programming_state;
            for (size_t i = 0; i < sd->csd.size(); i++) {
                if ((sd->csd[i] | mask(i)) != (sd->data[i] | mask(i))) {
                    sd->card_status |= CSD_OVERWRITE;
                }
            }
            // These two bits can be set but not cleared: with 0x40 in force, sending 0x00 is
            // refused.
            if (sd->csd[14] & ~sd->data[14] & 0x60) {
                sd->card_status |= CSD_OVERWRITE;
            }
            if (!(sd->card_status & CSD_OVERWRITE)) {
                for (size_t i = 0; i < sd->csd.size(); i++) {
                    // Masked bits take the host's value: 0x40 in force and 0x50 sent give (0x40 |
                    // 0xfc) & 0x50 = 0x50 for byte 14.
                    sd->csd[i] = uint8_t((sd->csd[i] | mask(i)) & sd->data[i]);
                }
            }
            sd->state = sd_transfer_state;
        }
        break;
    }
    case 42:
        sd->data[sd->data_offset++] = value;
        // The request is complete only when a whole block has come, so the host must set the block
        // length to fit it.
        if (sd->data_offset >= blk_len) {
            sd->state = sd_programming_state;
            sd_lock_command(sd);
            sd->state = sd_transfer_state;
        }
        break;
    case 56:
        sd->data[sd->data_offset++] = value;
        // The data of this command is received and then left unused in the buffer.
        if (sd->data_offset >= blk_len) {
            sd->state = sd_transfer_state;
        }
        break;
    default: log_guest_error("sd_write_byte: unknown command\n"); break;
    }
}

/// The 4-bit tuning pattern of the physical layer, version 3.01.
constexpr uint8_t sd_tuning_block_pattern4[64] = {
    0xff, 0x0f, 0xff, 0x00, 0xff, 0xcc, 0xc3, 0xcc, 0xc3, 0x3c, 0xcc, 0xff, 0xfe, 0xff, 0xfe, 0xef,
    0xff, 0xdf, 0xff, 0xdd, 0xff, 0xfb, 0xff, 0xfb, 0xbf, 0xff, 0x7f, 0xff, 0x77, 0xf7, 0xbd, 0xef,
    0xff, 0xf0, 0xff, 0xf0, 0x0f, 0xfc, 0xcc, 0x3c, 0xcc, 0x33, 0xcc, 0xcf, 0xff, 0xef, 0xff, 0xee,
    0xff, 0xfd, 0xff, 0xfd, 0xdf, 0xff, 0xbf, 0xff, 0xbb, 0xff, 0xf7, 0xff, 0xf7, 0x7f, 0x7b, 0xde,
};

/// A byte of `source` at the offset, or 0 past its end, and the offset moves on.
uint8_t take(SDCard* sd, std::span<const uint8_t> source) {
    const uint8_t value = sd->data_offset < source.size() ? source[sd->data_offset] : 0;
    sd->data_offset++;
    return value;
}

/// As take(), and once the whole of `source` has gone, the card returns to the transfer state.
uint8_t take_last(SDCard* sd, std::span<const uint8_t> source) {
    const uint8_t value = take(sd, source);
    if (sd->data_offset >= source.size()) {
        sd->state = sd_transfer_state;
    }
    return value;
}

// Gives the next byte of the current command's data. The fixed-length answers come through
// take_last, which ends the transfer with their last byte; reads after that yield 0. Block reads
// fetch from the backend when data_offset is 0.
uint8_t sd_read_byte(SDCard* sd) {
    if (!sd_card_ready_for_data(sd, sd_sendingdata_state)) {
        return 0x00;
    }
    if (sd->state != sd_sendingdata_state && sd->state != sd_transfer_state) {
        log_guest_error("sd_read_byte: not in Transfer state\n");
        return 0x00;
    }
    // Once a range check has failed, the rest of the transfer reads as 0 instead of old buffer
    // contents.
    if (sd->card_status & (ADDRESS_ERROR | WP_VIOLATION)) {
        return 0x00;
    }
    const uint32_t io_len = sd_io_length(sd);
    trace_sdcard_read_data(sd->proto_name, sd_app_command_name(sd->current_cmd), sd->current_cmd, io_len);
    uint8_t ret = 0;
    switch (sd->current_cmd) {
    case 6: ret = take_last(sd, std::span(sd->data).first(64)); break;
    case 7:
    case 8:
    case 17:
        if (sd->data_offset == 0) {
            sd_blk_read(sd, sd->data_start, io_len);
        }
        ret = take(sd, sd->data);
        if (sd->data_offset >= io_len) {
            sd->state = sd_transfer_state;
        }
        break;
    case 9:
    case 10: ret = take_last(sd, std::span(sd->data).first(16)); break;
    case 13: ret = take_last(sd, sd->sd_status); break;
    case 18:
        if (sd->data_offset == 0) {
            // Repeated at the start of each block, because a long read may begin inside the card
            // and run past its end.
            if (!sd_range_check(sd, "READ_MULTIPLE_BLOCK", sd->data_start, io_len)) {
                return 0x00;
            }
            sd_blk_read(sd, sd->data_start, io_len);
        }
        ret = take(sd, sd->data);
        if (sd->data_offset >= io_len) {
            // Setting the offset back to 0 makes the next byte fetch the next block. The state
            // stays on sending until a block count, if one was given, runs out.
            sd->data_start += io_len;
            sd->data_offset = 0;
            if (sd->multi_blk_cnt != 0 && --sd->multi_blk_cnt == 0) {
                sd->state = sd_transfer_state;
            }
        }
        break;
    case 19:
        // Tested before take() moves the offset, hence the minus one: the 64th and last byte is at
        // offset 63.
        if (sd->data_offset >= sizeof(sd_tuning_block_pattern4) - 1) {
            sd->state = sd_transfer_state;
        }
        ret = take(sd, sd_tuning_block_pattern4);
        break;
    case 22:
    case 30: ret = take_last(sd, std::span(sd->data).first(4)); break;
    case 51: ret = take_last(sd, sd->scr); break;
    case 56: {
        const uint32_t blk_len = std::min<uint32_t>(sd->blk_len, DATA_SIZE);
        if (sd->data_offset == 0) {
            // This command has no stored data, so a block of filler is made at its first byte.
            std::fill_n(sd->data.begin(), blk_len, 0xec);
        }
        ret = take_last(sd, std::span(sd->data).first(blk_len));
        break;
    }
    default: log_guest_error("sd_read_byte: unknown command\n"); return 0x00;
    }
    return ret;
}

// ---- Device ----

int sd_card_do_command(Device* dev, SDRequest* req, uint8_t* response) {
    return sd_do_command(SD_CARD(dev), req, response);
}
void sd_card_write_byte(Device* dev, uint8_t value) { sd_write_byte(SD_CARD(dev), value); }
uint8_t sd_card_read_byte(Device* dev) { return sd_read_byte(SD_CARD(dev)); }
bool sd_receive_ready(Device* dev) { return SD_CARD(dev)->state == sd_receivingdata_state; }
bool sd_data_ready(Device* dev) { return SD_CARD(dev)->state == sd_sendingdata_state; }

void sd_set_voltage(Device*, uint16_t millivolts) {
    trace_sdcard_set_voltage(millivolts);
    // Accepts 2001 to 3600 mV, both included. Other values are logged and the card goes on
    // working.
    if (millivolts < 2001 || millivolts > 3600) {
        log_guest_error("SD card voltage not supported: %.3fV", millivolts / 1000.f);
    }
}

// A disabled card shows its data and command lines as low.
uint8_t sd_get_dat_lines(Device* dev) { return SD_CARD(dev)->enable ? SD_CARD(dev)->dat_lines : 0; }
bool sd_get_cmd_line(Device* dev) { return SD_CARD(dev)->enable ? SD_CARD(dev)->cmd_line : false; }

void sd_set_enabled(Device* dev, bool enable) {
    trace_sdcard_set_enable(SD_CARD(dev)->enable, enable);
    SD_CARD(dev)->enable = enable;
}

bool sd_card_get_inserted(Device* dev) { return sd_get_inserted(SD_CARD(dev)); }
bool sd_card_get_readonly(Device* dev) { return sd_get_readonly(SD_CARD(dev)); }

// Called by the block layer when the medium changes. The cached medium is updated first, so a
// removed card stops answering data bytes at once. A new medium resets the card before the host is
// told, so that the host finds the new size and registers.
void sd_card_media_changed(SDCard* sd, bool, Error**) {
    const bool inserted = sd_get_inserted(sd);
    sd->medium = inserted;
    const bool readonly = sd_get_readonly(sd);
    if (inserted) {
        trace_sdcard_inserted(readonly);
        sd_card_reset(sd);
    } else {
        trace_sdcard_ejected();
    }
    // A card made by sd_init reports through the lines from sd_set_lines, any other through its
    // bus. Write protection is reported on insertion alone, as it has no meaning for an empty
    // slot.
    if (sd->legacy) {
        zova_set_irq(sd->inserted_cb, inserted);
        if (inserted) {
            zova_set_irq(sd->readonly_cb, readonly);
        }
    } else if (Bus* bus = zdev_get_parent_bus(sd)) {
        SDBus* sdbus = static_cast<SDBus*>(bus);
        sdbus_set_inserted(sdbus, inserted);
        if (inserted) {
            sdbus_set_readonly(sdbus, readonly);
        }
    }
}

constexpr BlockDevOps sd_block_ops{.change_media_cb = hook<sd_card_media_changed>};

void sd_realize(SDCard* sd, Error** errp) {
    sd->proto_name = sd->spi ? "SPI" : "SD";
    if (sd->spec_version == 0 || sd->spec_version > 3) {
        error_set_msg(errp, "Invalid SD card Spec version: %u", sd->spec_version);
        return;
    }
    // A card without a drive is valid and stands for an empty slot; the remaining checks concern
    // the drive.
    if (!sd->blk) {
        return;
    }
    if (!blk_supports_write_perm(sd->blk)) {
        error_set_msg(errp, "Cannot use read-only drive as SD card");
        return;
    }
    const int64_t blk_size = blk_getlength(sd->blk);
    // An empty drive passes. An image of 3 MiB is refused with a hint of 4 MiB.
    if (blk_size > 0 && !std::has_single_bit(uint64_t(blk_size))) {
        const uint64_t next = std::bit_ceil(uint64_t(blk_size));
        error_set_msg(errp, "Invalid SD card size: %s", format_size_iec(uint64_t(blk_size)).c_str());
        error_append_hint(errp,
                          "SD card size has to be a power of 2, e.g. %s.\nYou can resize disk images with "
                          "'zova-img resize <imagefile> <new-size>'\n(note that this will lose data if you make "
                          "the image smaller than it currently is).\n",
                          format_size_iec(next).c_str());
        return;
    }
    if (blk_set_perm(sd->blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, errp) < 0) {
        return;
    }
    // Registered after the last step that can fail, so a refused card gets no callbacks.
    blk_set_dev_ops(sd->blk, &sd_block_ops, sd);
    sd->medium = sd_get_inserted(sd);
}

void sd_card_instance_init(SDCard* sd) {
    sd->enable = true;
    // The callback holds a plain pointer to the card, so the timer must not outlive it.
    timer_setup(&sd->ocr_power_timer, ZovaClockType::Virtual, SCALE_NS, [sd] { sd_ocr_powerup(sd); });
}

// The OCR and its timer travel just while power-up is pending. Otherwise sd_vmstate_pre_load has
// already put the receiving card in the same state.
bool sd_ocr_vmstate_needed(SDCard* sd) { return !(sd->ocr & OCR_POWER_UP); }

int sd_vmstate_pre_load(SDCard* sd) {
    // A stream without the power-up state comes from a card that was powered up.
    sd_ocr_powerup(sd);
    return 0;
}

/// Values from the stream that index the card's buffers.
int sd_vmstate_post_load(SDCard* sd, int) {
    // The offset may equal the buffer size, which is where a finished block leaves it. A block
    // length of 0 is refused.
    if (sd->state < sd_inactive_state || sd->state > sd_disconnect_state || sd->pwd_len > sd->pwd.size() ||
        sd->blk_len == 0 || sd->blk_len > DATA_SIZE || sd->data_offset > DATA_SIZE) {
        return -EINVAL;
    }
    // A card receiving data has room for its next byte: the byte that fills the buffer ends the block.
    if (sd->state == sd_receivingdata_state && sd->data_offset >= DATA_SIZE) {
        return -EINVAL;
    }
    // The medium is not part of the stream, so it is asked of the receiving side's own backend.
    sd->medium = sd_get_inserted(sd);
    return 0;
}

constexpr VMStateField sd_ocr_fields[] = {VMSTATE(SDCard, ocr), VMSTATE(SDCard, ocr_power_timer)};
constexpr VMStateDescription sd_ocr_vmstate{
    .name = "sd-card/ocr-state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<sd_ocr_vmstate_needed>,
    .fields = sd_ocr_fields,
};

// The size, the write-protect switch and the SCR are not carried; they come from the receiving
// side's drive and properties. Both sides must therefore be set up alike. The order of the entries
// is the stream's layout.
constexpr VMStateField sd_fields[] = {
    VMSTATE(SDCard, mode),
    VMSTATE(SDCard, state),
    VMSTATE(SDCard, cid),
    VMSTATE(SDCard, csd),
    VMSTATE(SDCard, rca),
    VMSTATE(SDCard, card_status),
    VMSTATE(SDCard, sd_status).slice(0, 1),
    VMSTATE(SDCard, vhs),
    VMSTATE_BITMAP(SDCard, wp_group_bmap, wp_group_bits),
    VMSTATE(SDCard, blk_len),
    VMSTATE(SDCard, multi_blk_cnt),
    VMSTATE(SDCard, erase_start),
    VMSTATE(SDCard, erase_end),
    VMSTATE(SDCard, pwd),
    VMSTATE(SDCard, pwd_len),
    VMSTATE(SDCard, function_group),
    VMSTATE(SDCard, current_cmd),
    VMSTATE(SDCard, expecting_acmd),
    VMSTATE(SDCard, blk_written),
    VMSTATE(SDCard, data_start),
    VMSTATE(SDCard, data_offset),
    VMSTATE(SDCard, data),
    VMSTATE_UNUSED(512).since(1),
    VMSTATE(SDCard, enable),
};
constexpr const VMStateDescription* sd_subsections[] = {&sd_ocr_vmstate};
constexpr VMStateDescription sd_vmstate{
    .name = "sd-card",
    .version_id = 2,
    .minimum_version_id = 2,
    .pre_load = hook<sd_vmstate_pre_load>,
    .post_load = hook<sd_vmstate_post_load>,
    .fields = sd_fields,
    .subsections = sd_subsections,
};

constexpr Property sd_properties[] = {
    PROPERTY(SDCard, spec_version, "spec_version", uint8_t{2}),
    PROPERTY(SDCard, blk, "drive"),
    PROPERTY(SDCard, spi, "spi", false),
};

void sd_class_init(SDCardClass* sc) {
    DeviceClass* dc = sc;
    dc->realize = hook<sd_realize>;
    device_class_set_props(dc, sd_properties);
    dc->vmsd = &sd_vmstate;
    dc->reset = hook<sd_card_reset>;
    dc->bus_type = TYPE_SD_BUS;
    dc->categories |= DEVICE_CATEGORY_STORAGE;
    sc->do_command = sd_card_do_command;
    sc->write_byte = sd_card_write_byte;
    sc->read_byte = sd_card_read_byte;
    sc->receive_ready = sd_receive_ready;
    sc->data_ready = sd_data_ready;
    sc->set_voltage = sd_set_voltage;
    sc->get_dat_lines = sd_get_dat_lines;
    sc->get_cmd_line = sd_get_cmd_line;
    sc->enable = sd_set_enabled;
    sc->get_inserted = sd_card_get_inserted;
    sc->get_readonly = sd_card_get_readonly;
}

const TypeRegistration<SDCard, SDCardClass> sd_card_type{{
    .name = TYPE_SD_CARD,
    .parent = TYPE_DEVICE,
    .instance_init = hook<sd_card_instance_init>,
    .class_init = hook<sd_class_init>,
}};

}  // namespace

// Makes a card for a host that calls it directly, without a bus. Realizing it does not set the
// size, so the host must reset it before the first command. A failure is reported, the new object
// released and null returned.
Device* sd_init(BlockBackend* blk, bool is_spi) {
    Device* dev = zdev_new(TYPE_SD_CARD);
    LocalError err;
    if (blk && !zdev_prop_set_drive_err(dev, "drive", blk, err.out())) {
        error_report_msg("sd_init failed: %s", err.message());
        object_unref(dev);
        return nullptr;
    }
    zdev_prop_set_bit(dev, "spi", is_spi);
    // Outside the composition tree: its host owns it and resets it.
    SDCard* sd = SD_CARD(dev);
    sd_realize(sd, err.out());
    if (err) {
        error_report_msg("sd_init failed: %s", err.message());
        object_unref(dev);
        return nullptr;
    }
    // Makes media changes go to the IRQ lines, since this card has no bus to report to.
    sd->legacy = true;
    return dev;
}

// Puts a card on a bus, the counterpart of sd_init. A null drive gives a card without a medium.
void sd_card_plug(Bus* bus, DriveInfo* drive) {
    Device* card = zdev_new(TYPE_SD_CARD);
    if (drive) {
        zdev_prop_set_drive_err(card, "drive", blk_by_legacy_dinfo(drive), &error_fatal);
    }
    zdev_realize_and_unref(card, bus, &error_fatal);
}

// Drives both lines once, because later updates come on media changes. The backend is asked
// directly, since wp_switch holds no current value before a reset.
void sd_set_lines(Device* card, IRQ* readonly, IRQ* insert) {
    SDCard* sd = SD_CARD(card);
    sd->readonly_cb = readonly;
    sd->inserted_cb = insert;
    zova_set_irq(readonly, sd->blk ? blk_is_read_only(sd->blk) : false);
    zova_set_irq(insert, sd->blk ? blk_is_inserted(sd->blk) : false);
}

// The cast picks the overload for SDCard; without it these wrappers would call themselves.
uint8_t sd_read_byte(Device* card) { return sd_read_byte(SD_CARD(card)); }
void sd_write_byte(Device* card, uint8_t value) { sd_write_byte(SD_CARD(card), value); }
int sd_do_command(Device* card, SDRequest* request, uint8_t* response) {
    return sd_do_command(SD_CARD(card), request, response);
}

}  // namespace zova
