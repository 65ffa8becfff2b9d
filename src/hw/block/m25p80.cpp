// SPI NOR flash: the command set of the serial NOR chips, with the registers of each maker's parts, kept in
// memory and written back to the drive by erased range and by programmed page. The bus moves one byte at a time;
// dual and quad commands are accepted, and their dummy cycles arrive as extra bytes after the address.

#include "hw/block/m25p80.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/block_prop.h"
#include "hw/block/m25p80_sfdp.h"
#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"

namespace zova {
namespace {

// Emulates a serial NOR flash chip as a byte-driven state machine over an in-memory copy of its
// contents. Each transferred byte goes to the handler of the current state: an idle chip decodes
// it as a command, which then replies from a small buffer, collects address and data bytes, or
// acts at once. Collected commands are executed when their last byte arrives and may lead on to
// reading or programming the array. Raising chip select ends the command and writes the last
// programmed page to the drive. The part table gives size, identity and features, and the first
// identity byte selects the maker's register behaviour.
constexpr uint32_t KiB = 1024;

// ---- Parts ----

enum : uint16_t {
    // What a part can do, as bits that may be combined. FLASH_EEPROM is the exception: it is
    // tested by equality, so a part that has it must have no other flag.
    FLASH_ERASE_4K = 0x01,
    FLASH_ERASE_32K = 0x02,
    FLASH_EEPROM = 0x04,
    FLASH_SR_TB = 0x08,
    FLASH_SR_BP3_BIT6 = 0x10,
};

// The fixed description of one part, shared by all its devices. The chip size is sector_size *
// sector_count and must be a power of two, because addresses are wrapped with a mask of size - 1.
struct M25P80PartInfo {
    const char* name = nullptr;
    // Unused bytes stay 0, and a JEDEC read sends them too.
    uint8_t jedec_id[6] = {};
    // 0 marks a part without an identity, which is then treated as MAN_GENERIC.
    uint8_t id_length = 0;
    uint32_t sector_size = 0;
    uint32_t sector_count = 0;
    // The unit of write-back for programmed data. The table builder does not set it, so the parts
    // in the table use 256.
    uint32_t page_size = 256;
    uint16_t flags = 0;
    uint8_t die_count = 0;  ///< 0: no die erase.
    // Gives one byte of the parameter table for an address. Null makes RDSFDP an unknown command
    // for the part.
    uint8_t (*sfdp_read)(uint32_t addr) = nullptr;
};

// Builds a table entry at compile time. The identity may have at most six bytes; a longer list
// would index past jedec_id, which a constant expression does not allow.
constexpr M25P80PartInfo part(const char* name, std::initializer_list<uint8_t> id, uint32_t sector_size,
                              uint32_t sector_count, uint16_t flags, uint8_t die_count = 0,
                              uint8_t (*sfdp_read)(uint32_t) = nullptr) {
    M25P80PartInfo info{.name = name,
                        .id_length = uint8_t(id.size()),
                        .sector_size = sector_size,
                        .sector_count = sector_count,
                        .flags = flags,
                        .die_count = die_count,
                        .sfdp_read = sfdp_read};
    size_t i = 0;
    for (uint8_t byte : id) {
        info.jedec_id[i++] = byte;
    }
    return info;
}

// The command decoder branches on these rather than on part names. MAN_GENERIC takes in every
// identity byte that get_man does not list.
enum Manufacturer { MAN_SPANSION, MAN_MACRONIX, MAN_NUMONYX, MAN_WINBOND, MAN_SST, MAN_ISSI, MAN_GENERIC };

// ---- Commands ----

enum Command : uint8_t {
    NOP = 0x00,
    WRSR = 0x01,
    WRDI = 0x04,
    RDSR = 0x05,
    WREN = 0x06,
    BRRD = 0x16,
    BRWR = 0x17,
    JEDEC_READ = 0x9f,
    RDID_90 = 0x90,
    RDID_AB = 0xab,
    AAI_WP = 0xad,
    BULK_ERASE_60 = 0x60,
    BULK_ERASE = 0xc7,
    READ_FSR = 0x70,
    RDCR = 0x15,
    READ = 0x03,
    // READ4 and the other commands listed in m25p80_addr_length take four address bytes whatever
    // the current address mode is.
    READ4 = 0x13,
    FAST_READ = 0x0b,
    FAST_READ4 = 0x0c,
    DOR = 0x3b,
    DOR4 = 0x3c,
    QOR = 0x6b,
    QOR4 = 0x6c,
    DIOR = 0xbb,
    DIOR4 = 0xbc,
    QIOR = 0xeb,
    QIOR4 = 0xec,
    PP = 0x02,
    PP4 = 0x12,
    PP4_4 = 0x3e,
    DPP = 0xa2,
    QPP = 0x32,
    QPP_4 = 0x34,
    RDID_9E = 0x9e,
    ERASE_4K = 0x20,
    ERASE4_4K = 0x21,
    ERASE_32K = 0x52,
    ERASE4_32K = 0x5c,
    ERASE_SECTOR = 0xd8,
    ERASE4_SECTOR = 0xdc,
    EN_4BYTE_ADDR = 0xb7,
    EX_4BYTE_ADDR = 0xe9,
    EXTEND_ADDR_READ = 0xc8,
    EXTEND_ADDR_WRITE = 0xc5,
    RESET_ENABLE = 0x66,
    RESET_MEMORY = 0x99,
    RNVCR = 0xb5,
    WNVCR = 0xb1,
    RVCR = 0x85,
    WVCR = 0x81,
    REVCR = 0x65,
    WEVCR = 0x61,
    DIE_ERASE = 0xc4,
    RDSFDP = 0x5a,
    // One opcode with two meanings: a Spansion part replies with its quad bit, while a Macronix
    // part switches quad mode on.
    RDCR_EQIO = 0x35,
    RSTQIO = 0xf5,
};

// What the next byte on the bus means. The values go into the saved state, so they must not be
// renumbered, and the check after a load takes M25P80_READING_SFDP as the highest one.
enum CMDState : uint8_t {
    M25P80_IDLE = 0,
    M25P80_PAGE_PROGRAM = 1,
    M25P80_READ = 2,
    M25P80_COLLECTING_DATA = 3,
    M25P80_COLLECTING_VAR_LEN_DATA = 4,
    M25P80_READING_DATA = 5,
    M25P80_READING_SFDP = 6,
};

constexpr size_t M25P80_INTERNAL_DATA_BUFFER_SZ = 16;

// Numonyx non-volatile configuration.
constexpr uint32_t NVCFG_4BYTE_ADDR_MASK = 1u << 0;
// This bit works inverted: when it is clear, a reset selects the highest 16 MiB segment instead of
// the lowest.
constexpr uint32_t NVCFG_LOWER_SEGMENT_MASK = 1u << 1;
// Set means that the I/O mode is off, as with the matching bits of the enhanced volatile register
// that a reset derives from these.
constexpr uint32_t NVCFG_DUAL_IO_MASK = 1u << 2;
constexpr uint32_t NVCFG_QUAD_IO_MASK = 1u << 3;
constexpr uint32_t NVCFG_XIP_MODE_MASK = 7u << 9;
constexpr unsigned NVCFG_DUMMY_CLK_POS = 12;
// Numonyx volatile and enhanced volatile configuration.
constexpr uint32_t VCFG_XIP_MODE_DISABLED = 1u << 3;
constexpr uint32_t VCFG_WRAP_SEQUENTIAL = 0x3;
// The dummy count is the high nibble of the volatile register's low byte: 0x8b holds 8.
constexpr unsigned VCFG_DUMMY_CLK_POS = 4;
constexpr uint32_t EVCFG_OUT_DRIVER_STRENGTH_DEF = 7;
constexpr uint32_t EVCFG_VPP_ACCELERATOR = 1u << 3;
constexpr uint32_t EVCFG_RESET_HOLD_ENABLED = 1u << 4;
constexpr uint32_t EVCFG_DUAL_IO_DISABLED = 1u << 6;
constexpr uint32_t EVCFG_QUAD_IO_DISABLED = 1u << 7;

// The bus width that a Numonyx part expects for its commands, worked out from the enhanced
// volatile register and not stored by itself.
enum NumonyxMode { MODE_STD, MODE_DIO, MODE_QIO };

// Macronix configuration register.
constexpr uint32_t MACRONIX_CR_4BYTE = 1u << 5;
// A two-bit field, so the register value shifted right by 6 and masked with 3 selects a row of the
// dummy counts.
constexpr unsigned MACRONIX_CR_DUMMY_POS = 6;
// ISSI parts use the same status bit for quad enable.
constexpr uint8_t MACRONIX_SR_QUAD = 1u << 6;

// Spansion configuration registers.
constexpr uint8_t SPANSION_QUAD_CFG = 1u << 1;
// This and the dummy mask both apply to configuration register 2. Its property default of 0x8
// means three address bytes and a latency of 8.
constexpr uint8_t SPANSION_ADDR_LEN = 1u << 7;
constexpr uint8_t SPANSION_DUMMY_CLK_MASK = 0x0f;

/// The most bytes a command asks to collect: four address bytes and the longest latency, a Spansion I/O read's.
/// One that asks for more than the buffer holds ends where the buffer does.
constexpr unsigned M25P80_LONGEST_COLLECTION = 4 + SPANSION_DUMMY_CLK_MASK + 1;

ZOVA_TRACE_EVENT(m25p80_binding, "[%p] Binding to IF_MTD drive");
ZOVA_TRACE_EVENT(m25p80_binding_no_bdrv, "[%p] No BDRV - binding to RAM");
ZOVA_TRACE_EVENT(m25p80_reset_done, "[%p] Reset done.");
ZOVA_TRACE_EVENT(m25p80_flash_erase, "[%p] offset = 0x%x, len = %u");
ZOVA_TRACE_EVENT(m25p80_programming_zero_to_one, "[%p] programming zero to one! addr=0x%x  0x%x -> 0x%x");
ZOVA_TRACE_EVENT(m25p80_command_decoded, "[%p] new command:0x%x");
ZOVA_TRACE_EVENT(m25p80_complete_collecting, "[%p] decode cmd: 0x%x len %d ear 0x%x addr 0x%x");
ZOVA_TRACE_EVENT(m25p80_populated_jedec, "[%p] populated jedec code");
ZOVA_TRACE_EVENT(m25p80_chip_erase, "[%p] chip erase");
ZOVA_TRACE_EVENT(m25p80_select, "[%p] %sselect");
ZOVA_TRACE_EVENT(m25p80_page_program, "[%p] page program cur_addr=0x%x data=0x%x");
ZOVA_TRACE_EVENT(m25p80_transfer, "[%p] Transfer state 0x%x len 0x%x needed 0x%x pos 0x%x addr 0x%x tx 0x%x");
ZOVA_TRACE_EVENT(m25p80_read_byte, "[%p] Read byte 0x%x=0x%x");
ZOVA_TRACE_EVENT(m25p80_read_data, "[%p] Read data 0x%x=0x%x");
ZOVA_TRACE_EVENT(m25p80_read_sfdp, "[%p] Read SFDP 0x%x=0x%x");

// ---- State ----

struct M25P80Class : SSIPeripheralClass {
    // Set once per part type by the class initialiser and copied into the device at realize.
    const M25P80PartInfo* pi = nullptr;
};

// One chip. The contents and registers outlast a command, while state, len, pos and needed_bytes
// describe the command in progress and are cleared by a deselect or by the start of the next
// phase.
struct M25P80 : SSIPeripheral {
    BlockBackend* blk = nullptr;
    // The whole contents of the chip. Reads are served from here, and write-back requests point
    // straight into it, so it must live until they have finished.
    AlignedBuffer storage;
    uint32_t size = 0;
    uint8_t state = M25P80_IDLE;
    // Shared by both directions: it holds the address and data bytes being collected, or the reply
    // being sent.
    uint8_t data[M25P80_INTERNAL_DATA_BUFFER_SZ] = {};
    // The bytes collected so far, or the length of the reply.
    uint32_t len = 0;
    uint32_t pos = 0;
    // When set, a reply starts again from its first byte after its last one, until the chip is
    // deselected.
    bool data_read_loop = false;
    uint8_t needed_bytes = 0;
    // Set before the command is decoded, since the address length and the dummy count depend on
    // it.
    uint8_t cmd_in_progress = 0;
    uint32_t cur_addr = 0;
    // Takes effect on the volatile registers at the next reset, not when it is written.
    uint32_t nonvolatile_cfg = 0;
    uint32_t volatile_cfg = 0;
    uint32_t enh_volatile_cfg = 0;
    // The four nonvolatile Spansion registers come from properties and are copied to the volatile
    // ones at reset.
    uint8_t spansion_cr1nv = 0;
    uint8_t spansion_cr2nv = 0;
    uint8_t spansion_cr3nv = 0;
    uint8_t spansion_cr4nv = 0;
    uint8_t spansion_cr1v = 0;
    uint8_t spansion_cr2v = 0;
    uint8_t spansion_cr3v = 0;
    uint8_t spansion_cr4v = 0;
    // High leaves the status register writable. Low blocks writes to it once
    // status_register_write_disabled is set.
    bool wp_level = true;
    bool write_enable = false;
    bool four_bytes_address_mode = false;
    bool reset_enable = false;
    bool quad_enable = false;
    bool aai_enable = false;
    // The four bits form one number, block_protect3 highest, from which the size of the protected
    // area follows.
    bool block_protect0 = false;
    bool block_protect1 = false;
    bool block_protect2 = false;
    bool block_protect3 = false;
    bool top_bottom_bit = false;
    bool status_register_write_disabled = false;
    // The top byte of the address for commands that send three address bytes, which reach only 16
    // MiB by themselves.
    uint8_t ear = 0;
    // The page that has been programmed in memory but not yet sent to the drive, or -1. There is
    // at most one, because programming a different page sends the old one first.
    int64_t dirty_page = -1;
    const M25P80PartInfo* pi = nullptr;
};

// The maker is read from the identity, not the name: s25fl016k starts with 0xef and so behaves as
// a Winbond part.
Manufacturer get_man(const M25P80* s) {
    switch (s->pi->id_length ? s->pi->jedec_id[0] : 0) {
    case 0x20: return MAN_NUMONYX;
    case 0xc2: return MAN_MACRONIX;
    case 0x01: return MAN_SPANSION;
    case 0xef: return MAN_WINBOND;
    case 0x9d: return MAN_ISSI;
    case 0xbf: return MAN_SST;
    default: return MAN_GENERIC;
    }
}

// ---- Behaviour ----

/// Takes back the vector that the write-back released to the request. A failed write-back leaves the drive
/// without what was programmed or erased: that is said.
void m25p80_writeback_done(ZovaIovec* iov, int ret) {
    // The unnamed unique_ptr frees the vector at the end of this statement, on success and on
    // failure alike.
    std::unique_ptr<ZovaIovec>{iov};
    if (ret < 0) {
        error_report_msg("M25P80: write-back of the flash content failed: %s", strerror(-ret));
    }
}

/// Writes the range back to the drive, in whole 512-byte sectors.
void flash_sync_area(M25P80* s, int64_t off, int64_t len) {
    // Without a drive, or with a read-only one, changes stay in memory.
    if (!s->blk || !blk_is_writable(s->blk) || len <= 0) {
        return;
    }
    // The start is rounded down and the end up: an offset of 700 with a length of 100 becomes the
    // range 512 to 1024. The end is held to the chip size so that the request stays inside the
    // storage.
    const int64_t start = off & ~int64_t{511};
    const int64_t end = std::min<int64_t>((off + len + 511) & ~int64_t{511}, s->size);
    auto iov = std::make_unique<ZovaIovec>(s->storage.get() + start, size_t(end - start));
    // The raw pointer is taken beforehand because the call below also releases iov, and the order
    // in which arguments are evaluated is not fixed.
    ZovaIovec* vector = iov.get();
    // Completes later through m25p80_writeback_done, which owns the vector from here on. The data
    // is not copied first, so the storage has to stay in place until then.
    blk_aio_pwritev(s->blk, start, vector, 0, {m25p80_writeback_done, iov.release()});
}

// Sends one whole page, including the bytes that were not programmed. It leaves dirty_page alone;
// the caller updates that.
void m25p80_flush_page(M25P80* s, int64_t page) {
    if (!s->blk || !blk_is_writable(s->blk)) {
        return;
    }
    const int64_t offset = int64_t(uint32_t(page * s->pi->page_size));
    auto iov = std::make_unique<ZovaIovec>(s->storage.get() + offset, s->pi->page_size);
    ZovaIovec* vector = iov.get();
    blk_aio_pwritev(s->blk, offset, vector, 0, {m25p80_writeback_done, iov.release()});
}

// Called at deselect and before the state is saved. With no dirty page it does nothing, so calling
// it again is harmless.
void m25p80_flush_dirty_page(M25P80* s) {
    if (s->dirty_page >= 0) {
        m25p80_flush_page(s, s->dirty_page);
        s->dirty_page = -1;
    }
}

// Works out the unit from the command, aligns the offset to it, fills it with 0xff and sends it to
// the drive at once, unlike programmed bytes, which wait for the page to be finished.
void m25p80_erase(M25P80* s, uint32_t offset, uint8_t cmd) {
    uint32_t len = 0;
    // Stays 0 for sector, die and bulk erase, so that the feature check below has nothing to ask
    // for.
    uint16_t capa_to_assert = 0;
    switch (cmd) {
    case ERASE_4K:
    case ERASE4_4K:
        len = 4 * KiB;
        capa_to_assert = FLASH_ERASE_4K;
        break;
    case ERASE_32K:
    case ERASE4_32K:
        len = 32 * KiB;
        capa_to_assert = FLASH_ERASE_32K;
        break;
    case ERASE_SECTOR:
    case ERASE4_SECTOR: len = s->pi->sector_size; break;
    case BULK_ERASE:
    case BULK_ERASE_60:
        len = s->size;
        offset = 0;
        break;
    case DIE_ERASE:
        if (s->pi->die_count == 0) {
            log_guest_error("M25P80: die erase is not supported by device\n");
            return;
        }
        // The die counts in the table are powers of two, so the mask finds the start of the die.
        // For mt25ql01g, 128 MiB in two dies gives 64 MiB each, and address 0x5000000 becomes
        // 0x4000000.
        len = s->size / s->pi->die_count;
        offset &= ~(len - 1);
        break;
    default: assert(false && "not an erase command"); return;
    }
    // An erase takes the whole unit that holds the address.
    offset -= offset % len;
    trace_m25p80_flash_erase(s, offset, len);
    if ((s->pi->flags & capa_to_assert) != capa_to_assert) {
        log_guest_error("M25P80: %d erase size not supported by device\n", len);
    }
    // Nothing has been changed up to here, so a refused erase leaves both memory and drive as they
    // were.
    if (!s->write_enable) {
        log_guest_error("M25P80: erase with write protect!\n");
        return;
    }
    // An erase that would run past the end of the chip stops there.
    len = std::min(len, s->size - offset);
    // Erased flash reads as all ones; programming can then only clear bits.
    memset(s->storage.get() + offset, 0xff, len);
    flash_sync_area(s, offset, len);
}

/// Whether a program of `addr` falls in the area that the block-protect bits guard.
bool m25p80_is_protected(const M25P80* s, uint32_t addr) {
    const uint32_t bp = uint32_t(s->block_protect3) << 3 | uint32_t(s->block_protect2) << 2 |
                        uint32_t(s->block_protect1) << 1 | uint32_t(s->block_protect0);
    // This must come before the shift below, whose count of bp - 1 would wrap around for 0.
    if (bp == 0) {
        return false;
    }
    // Each step of the number doubles the area: 1 guards one sector, 2 guards two, 3 guards four.
    const uint64_t protected_sectors = uint64_t{1} << (bp - 1);
    const uint64_t sector = addr / s->pi->sector_size;
    if (s->top_bottom_bit) {
        return sector < protected_sectors;
    }
    // With bp 3 on a chip of 16 sectors, sectors 12 to 15 are guarded. Adding on the left instead
    // of subtracting on the right keeps the test right when the area is larger than the chip: 64
    // sectors against 16 guards everything, with no unsigned underflow.
    return sector + protected_sectors >= s->pi->sector_count;
}

// Programs one byte in memory and marks its page dirty. A refused write is logged and dropped, but
// the caller still moves its address on.
void flash_write8(M25P80* s, uint32_t addr, uint8_t data) {
    if (!s->write_enable || m25p80_is_protected(s, addr)) {
        log_guest_error("M25P80: write with write protect!\n");
        return;
    }
    uint8_t& stored = s->storage[addr];
    // True when data has a 1 where the stored byte has a 0. Storing 0x3c over 0x0f is such a case:
    // it is traced, and flash ends up with 0x0c.
    if ((stored ^ data) & data) {
        trace_m25p80_programming_zero_to_one(s, addr, stored, data);
    }
    // An EEPROM part can raise bits without an erase, so the byte simply replaces the old one.
    if (s->pi->flags == FLASH_EEPROM) {
        stored = data;
    } else {
        stored &= data;
    }
    const int64_t page = addr / s->pi->page_size;
    // Bytes of one page gather in memory and go out as a single request. Moving on to another page
    // sends the previous one, so a long program costs one request for each page instead of one for
    // each byte.
    if (s->dirty_page >= 0 && s->dirty_page != page) {
        m25p80_flush_page(s, s->dirty_page);
    }
    s->dirty_page = page;
}

// The number of address bytes for cmd_in_progress. It is asked when the command is decoded and
// again when it is executed; both must get the same answer for the address to be put together from
// the right bytes.
unsigned m25p80_addr_length(const M25P80* s) {
    if (s->pi->flags == FLASH_EEPROM) {
        return 2;
    }
    switch (s->cmd_in_progress) {
    case PP4:
    case PP4_4:
    case QPP_4:
    case READ4:
    case QIOR4:
    case ERASE4_4K:
    case ERASE4_32K:
    case ERASE4_SECTOR:
    case FAST_READ4:
    case DOR4:
    case QOR4:
    case DIOR4: return 4;
    // SFDP addresses have three bytes even in four-byte mode.
    case RDSFDP: return 3;
    default: return s->four_bytes_address_mode ? 4 : 3;
    }
}

// Copies the reply into the buffer and moves to the reading state; the first byte goes out with
// the next transfer, not with the command byte. The reply must not be empty, as its end is found
// by pos reaching len after a byte is sent.
void m25p80_reply(M25P80* s, std::span<const uint8_t> bytes, bool looping = false) {
    assert(bytes.size() <= M25P80_INTERNAL_DATA_BUFFER_SZ);
    std::ranges::copy(bytes, s->data);
    s->len = uint32_t(bytes.size());
    s->pos = 0;
    s->state = M25P80_READING_DATA;
    s->data_read_loop = looping;
}

void m25p80_reply(M25P80* s, std::initializer_list<uint8_t> bytes, bool looping = false) {
    // The list's bytes live until the call returns, which is enough because the other overload
    // copies them.
    m25p80_reply(s, std::span(bytes.begin(), bytes.size()), looping);
}

// Waits for n bytes and then has the command executed. n must be at least 1, since len is compared
// with it after a byte has been stored.
void m25p80_start_collecting(M25P80* s, unsigned n, CMDState state = M25P80_COLLECTING_DATA) {
    s->needed_bytes = uint8_t(n);
    s->len = 0;
    s->pos = 0;
    s->state = state;
}

/// A command whose address comes next.
void m25p80_start_address(M25P80* s) { m25p80_start_collecting(s, m25p80_addr_length(s)); }

// Runs once the expected bytes are in, or at deselect for a status write of variable length. It
// builds the address, goes back to idle, and then lets the command select a further state if it
// has a data phase.
void m25p80_execute_collected(M25P80* s) {
    const unsigned n = m25p80_addr_length(s);
    // The extended address byte is put in front of a three-byte address: with ear 1 and the bytes
    // 00 10 00 the result is 0x01001000. Other lengths start from 0.
    uint32_t addr = n == 3 ? s->ear : 0;
    for (unsigned i = 0; i < n; i++) {
        addr = addr << 8 | s->data[i];
    }
    // Wraps the address into the chip. Register writes come through here as well, with their data
    // taken for an address, but they use s->data and not this value.
    s->cur_addr = addr & (s->size - 1);
    // The default for commands that are finished here, such as erases and register writes. It must
    // come before the switch, whose cases override it.
    s->state = M25P80_IDLE;
    trace_m25p80_complete_collecting(s, s->cmd_in_progress, n, s->ear, s->cur_addr);

    const Manufacturer man = get_man(s);
    switch (s->cmd_in_progress) {
    case DPP:
    case QPP:
    case QPP_4:
    case PP:
    case PP4:
    // The data bytes that follow are programmed one at a time until the deselect.
    case PP4_4: s->state = M25P80_PAGE_PROGRAM; break;
    case AAI_WP:
        // Word programming starts at an even address.
        s->cur_addr &= ~1u;
        s->state = M25P80_PAGE_PROGRAM;
        break;
    case READ:
    case READ4:
    case FAST_READ:
    case FAST_READ4:
    case DOR:
    case DOR4:
    case QOR:
    case QOR4:
    case DIOR:
    case DIOR4:
    case QIOR:
    case QIOR4: s->state = M25P80_READ; break;
    case ERASE_4K:
    case ERASE4_4K:
    case ERASE_32K:
    case ERASE4_32K:
    case ERASE_SECTOR:
    case ERASE4_SECTOR:
    case DIE_ERASE: m25p80_erase(s, s->cur_addr, s->cmd_in_progress); break;
    case WRSR:
        // Unpacks the first data byte: bit 7 locks the register together with the pin, and bits 2
        // to 4 are the low protection bits. m25p80_status packs the same layout, so the two must
        // change together.
        s->status_register_write_disabled = s->data[0] & 0x80;
        s->block_protect0 = s->data[0] & 0x04;
        s->block_protect1 = s->data[0] & 0x08;
        s->block_protect2 = s->data[0] & 0x10;
        // Only parts with the flag have this bit. For others it is ignored, and protection counts
        // from the top of the chip.
        if (s->pi->flags & FLASH_SR_TB) {
            s->top_bottom_bit = s->data[0] & 0x20;
        }
        if (s->pi->flags & FLASH_SR_BP3_BIT6) {
            s->block_protect3 = s->data[0] & 0x40;
        }
        switch (man) {
        // Spansion parts collected two bytes, so the second one is present here.
        case MAN_SPANSION: s->quad_enable = s->data[1] & SPANSION_QUAD_CFG; break;
        case MAN_MACRONIX:
            s->quad_enable = s->data[0] & MACRONIX_SR_QUAD;
            // Reached with one byte when the deselect came early; the configuration and the
            // address mode are then left as they are.
            if (s->len > 1) {
                s->volatile_cfg = s->data[1];
                s->four_bytes_address_mode = s->data[1] & MACRONIX_CR_4BYTE;
            }
            break;
        case MAN_ISSI: s->quad_enable = s->data[0] & MACRONIX_SR_QUAD; break;
        default: break;
        }
        // A status write uses up the write enable, so the next one needs a new WREN.
        s->write_enable = false;
        break;
    case BRWR:
    // Used for the top address byte from the next three-byte address on.
    case EXTEND_ADDR_WRITE: s->ear = s->data[0]; break;
    // The low byte comes first, in the same order in which RNVCR sends it back.
    case WNVCR: s->nonvolatile_cfg = uint32_t(s->data[0]) | uint32_t(s->data[1]) << 8; break;
    case WVCR: s->volatile_cfg = s->data[0]; break;
    case WEVCR: s->enh_volatile_cfg = s->data[0]; break;
    case RDID_90:
    case RDID_AB:
        if (man != MAN_SST) {
            log_guest_error("M25P80: Read id (command 0x90/0xAB) is not supported by device\n");
            break;
        }
        // The address picks which byte leads. For sst25vf040b, address 0 gives bf 8d bf 8d and so
        // on, and address 1 gives 8d bf 8d bf until the deselect.
        if (s->cur_addr <= 1) {
            const uint8_t maker = s->pi->jedec_id[0];
            const uint8_t device = s->pi->jedec_id[2];
            if (s->cur_addr == 0) {
                m25p80_reply(s, {maker, device}, true);
            } else {
                m25p80_reply(s, {device, maker}, true);
            }
        } else {
            log_guest_error("M25P80: Invalid read id address\n");
        }
        break;
    case RDSFDP: s->state = M25P80_READING_SFDP; break;
    default: break;
    }
}

// Both bits mean disabled when set. Quad is tested first, so it wins if both modes are enabled.
NumonyxMode get_numonyx_mode(const M25P80* s) {
    if (!(s->enh_volatile_cfg & EVCFG_QUAD_IO_DISABLED)) {
        return MODE_QIO;
    }
    if (!(s->enh_volatile_cfg & EVCFG_DUAL_IO_DISABLED)) {
        return MODE_DIO;
    }
    return MODE_STD;
}

/// Whether single-wire commands run: on every part but a Numonyx one set to dual or quad I/O.
bool m25p80_single_wire(const M25P80* s) { return get_man(s) != MAN_NUMONYX || get_numonyx_mode(s) == MODE_STD; }

uint8_t numonyx_extract_cfg_num_dummies(const M25P80* s) {
    assert(get_man(s) == MAN_NUMONYX && "get_man(s) == MAN_NUMONYX");
    // 0 and 15 do not count as settings and select the default for the command or mode instead. A
    // register value of 0x8b gives 8.
    const uint8_t num_dummies = uint8_t((s->volatile_cfg >> VCFG_DUMMY_CLK_POS) & 0xf);
    if (num_dummies != 0 && num_dummies != 0xf) {
        return num_dummies;
    }
    if (s->cmd_in_progress == QIOR || s->cmd_in_progress == QIOR4) {
        return 10;
    }
    return get_numonyx_mode(s) == MODE_QIO ? 10 : 8;
}

/// The dummy bytes after the address of a read, by command kind: fast, dual I/O, quad I/O.
enum ReadKind { READ_FAST, READ_DIO, READ_QIO };

// The count is in transferred bytes and is added directly to the address length. It reads the
// volatile registers, so a change made by a register write or a reset applies from the next read
// command.
unsigned m25p80_dummies(const M25P80* s, ReadKind kind) {
    // Computed for any maker but used for Macronix alone, since the same bits mean something else
    // elsewhere.
    const unsigned macronix_cfg = (s->volatile_cfg >> MACRONIX_CR_DUMMY_POS) & 3;
    switch (get_man(s)) {
    case MAN_NUMONYX: return numonyx_extract_cfg_num_dummies(s);
    // With the default latency of 8, a fast read waits for 8 bytes and a dual or quad I/O read for
    // 9.
    case MAN_SPANSION: return (s->spansion_cr2v & SPANSION_DUMMY_CLK_MASK) + (kind == READ_FAST ? 0 : 1);
    case MAN_ISSI: return kind == READ_QIO ? 3 : 1;
    case MAN_SST: return kind == READ_FAST ? 1 : 0;
    case MAN_MACRONIX:
        switch (kind) {
        case READ_FAST: return macronix_cfg == 1 ? 6 : 8;
        case READ_DIO: return macronix_cfg == 1 ? 6 : macronix_cfg == 2 ? 8 : 4;
        case READ_QIO: return macronix_cfg == 1 ? 4 : macronix_cfg == 2 ? 8 : 6;
        }
        return 0;
    case MAN_WINBOND: return kind == READ_FAST ? 8 : kind == READ_DIO ? 1 : 5;
    case MAN_GENERIC: return 0;
    }
    return 0;
}

/// A read of `kind`: its address, then its dummy bytes.
void m25p80_start_read(M25P80* s, ReadKind kind) {
    // The dummy bytes are collected behind the address and then ignored. A fast read on a Numonyx
    // part with default settings takes 3 + 8 = 11 bytes before data comes.
    m25p80_start_collecting(s, m25p80_addr_length(s) + m25p80_dummies(s, kind));
}

// Builds the status byte from the separate flags. Bit 0, the busy bit, stays 0 because erases and
// programs have changed the memory by the time the transfer returns.
uint8_t m25p80_status(const M25P80* s) {
    const Manufacturer man = get_man(s);
    uint8_t status = uint8_t(s->status_register_write_disabled) << 7 | uint8_t(s->block_protect2) << 4 |
                     uint8_t(s->block_protect1) << 3 | uint8_t(s->block_protect0) << 2 | uint8_t(s->write_enable) << 1;
    if (s->pi->flags & FLASH_SR_TB) {
        status |= uint8_t(s->top_bottom_bit) << 5;
    }
    if (s->pi->flags & FLASH_SR_BP3_BIT6) {
        status |= uint8_t(s->block_protect3) << 6;
    }
    // Bit 6 has three uses depending on the part: the fourth protection bit, quad enable, or the
    // auto-increment mode of SST.
    if ((man == MAN_MACRONIX || man == MAN_ISSI) && s->quad_enable) {
        status |= 1u << 6;
    }
    if (man == MAN_SST && s->aai_enable) {
        status |= 1u << 6;
    }
    return status;
}

// Brings the registers and the command state to their power-on values, for the reset command and
// as part of a device reset. The contents and the block protection are not touched. The common
// values are set first because the maker's cases then override some of them.
void m25p80_reset_memory_state(M25P80* s) {
    s->cur_addr = 0;
    s->ear = 0;
    s->four_bytes_address_mode = false;
    s->len = 0;
    s->pos = 0;
    s->state = M25P80_IDLE;
    s->write_enable = false;
    s->reset_enable = false;
    s->quad_enable = false;
    s->aai_enable = false;
    s->needed_bytes = 0;
    s->cmd_in_progress = 0;

    switch (get_man(s)) {
    case MAN_NUMONYX:
        // Moves the dummy count from bits 12 to 15 to bits 4 to 7. The default nonvolatile value
        // 0x8fff ends as 0x8b here once the wrap and XIP bits are added, and the enhanced register
        // becomes 0xdf.
        s->volatile_cfg = ((s->nonvolatile_cfg >> NVCFG_DUMMY_CLK_POS) & 0xf) << VCFG_DUMMY_CLK_POS;
        s->volatile_cfg |= VCFG_WRAP_SEQUENTIAL;
        if ((s->nonvolatile_cfg & NVCFG_XIP_MODE_MASK) == NVCFG_XIP_MODE_MASK) {
            s->volatile_cfg |= VCFG_XIP_MODE_DISABLED;
        }
        s->enh_volatile_cfg = EVCFG_OUT_DRIVER_STRENGTH_DEF | EVCFG_VPP_ACCELERATOR | EVCFG_RESET_HOLD_ENABLED;
        if (s->nonvolatile_cfg & NVCFG_DUAL_IO_MASK) {
            s->enh_volatile_cfg |= EVCFG_DUAL_IO_DISABLED;
        }
        if (s->nonvolatile_cfg & NVCFG_QUAD_IO_MASK) {
            s->enh_volatile_cfg |= EVCFG_QUAD_IO_DISABLED;
        }
        // Also inverted: a clear bit selects four-byte addresses.
        if (!(s->nonvolatile_cfg & NVCFG_4BYTE_ADDR_MASK)) {
            s->four_bytes_address_mode = true;
        }
        if (!(s->nonvolatile_cfg & NVCFG_LOWER_SEGMENT_MASK)) {
            // The number of the last 16 MiB segment: a 64 MiB chip gives 4 - 1 = 3.
            s->ear = uint8_t((s->size >> 24) - 1);
        }
        break;
    case MAN_MACRONIX: s->volatile_cfg = 0x7; break;
    case MAN_SPANSION:
        s->spansion_cr1v = s->spansion_cr1nv;
        s->spansion_cr2v = s->spansion_cr2nv;
        s->spansion_cr3v = s->spansion_cr3nv;
        s->spansion_cr4v = s->spansion_cr4nv;
        // Overrides the common value set above, as does the address mode that follows.
        s->quad_enable = s->spansion_cr1nv & SPANSION_QUAD_CFG;
        s->four_bytes_address_mode = s->spansion_cr2nv & SPANSION_ADDR_LEN;
        break;
    default: break;
    }
    trace_m25p80_reset_done(s);
}

// True, with a message, if the part is Numonyx and is in the given mode, the one in which the
// command can't run. The caller then starts nothing and the chip stays idle. Parts of other makers
// are not refused.
bool m25p80_numonyx_refuses(M25P80* s, uint8_t value, NumonyxMode mode) {
    if (get_man(s) != MAN_NUMONYX || get_numonyx_mode(s) != mode) {
        return false;
    }
    if (mode == MODE_DIO) {
        log_guest_error("M25P80: Cannot execute cmd %x in DIO mode\n", value);
    } else {
        log_guest_error("M25P80: Cannot execute cmd %x in QIO mode\n", value);
    }
    return true;
}

void m25p80_unknown_command(M25P80* s, uint8_t value) {
    // The chip answers 0 until it is deselected.
    m25p80_reply(s, {0}, true);
    log_guest_error("M25P80: Unknown cmd %x\n", value);
}

// Handles the first byte of a command. Either it finishes the command here, or it sets up the
// phase that the following bytes belong to. A case that does neither leaves the chip idle, so the
// next byte is taken as a new command.
void decode_new_cmd(M25P80* s, uint8_t value) {
    const Manufacturer man = get_man(s);
    // The reset needs its enable directly before it: any other command in between cancels it.
    // RESET_ENABLE passes through here too and sets the flag again below.
    if (value != RESET_MEMORY) {
        s->reset_enable = false;
    }
    // In this mode the chip expects to be told to stop, to report its status, or to program the
    // next data.
    if (man == MAN_SST && s->aai_enable && !(value == WRDI || value == RDSR || value == AAI_WP)) {
        log_guest_error("M25P80: Invalid cmd within AAI programming sequence");
    }

    switch (value) {
    case NOP: break;
    case WRSR:
        // Two locks apply. The write enable must be set, and the register must not be locked by a
        // low pin together with its own disable bit; either of those two alone does not lock it.
        if ((s->wp_level || !s->status_register_write_disabled) && s->write_enable) {
            if (man == MAN_SPANSION) {
                m25p80_start_collecting(s, 2);
            } else if (man == MAN_MACRONIX) {
                // The configuration byte is optional: what has come by the deselect is written.
                m25p80_start_collecting(s, 2, M25P80_COLLECTING_VAR_LEN_DATA);
            } else {
                m25p80_start_collecting(s, 1);
            }
        } else {
            log_guest_error("M25P80: Status register write is disabled!\n");
        }
        break;
    case PP:
    case PP4: m25p80_start_address(s); break;
    case QPP:
    case QPP_4:
    case PP4_4:
        // A quad command can't run on a part set to dual I/O. The dual commands below are refused
        // in quad mode in the same way.
        if (!m25p80_numonyx_refuses(s, value, MODE_DIO)) {
            m25p80_start_address(s);
        }
        break;
    case DPP:
        if (!m25p80_numonyx_refuses(s, value, MODE_QIO)) {
            m25p80_start_address(s);
        }
        break;
    case READ:
    case READ4:
        if (m25p80_single_wire(s)) {
            m25p80_start_address(s);
        } else {
            log_guest_error("M25P80: Cannot execute cmd %x in DIO or QIO mode\n", value);
        }
        break;
    case DOR:
    case DOR4:
        if (!m25p80_numonyx_refuses(s, value, MODE_QIO)) {
            // Only the data phase is wider here, so the latency is that of a fast read; DIOR and
            // QIOR have their own.
            m25p80_start_read(s, READ_FAST);
        }
        break;
    case QOR:
    case QOR4:
        if (!m25p80_numonyx_refuses(s, value, MODE_DIO)) {
            m25p80_start_read(s, READ_FAST);
        }
        break;
    case FAST_READ:
    case FAST_READ4: m25p80_start_read(s, READ_FAST); break;
    case DIOR:
    case DIOR4:
        if (!m25p80_numonyx_refuses(s, value, MODE_QIO)) {
            m25p80_start_read(s, READ_DIO);
        }
        break;
    case QIOR:
    case QIOR4:
        if (!m25p80_numonyx_refuses(s, value, MODE_DIO)) {
            m25p80_start_read(s, READ_QIO);
        }
        break;
    case ERASE_4K:
    case ERASE4_4K:
    case ERASE_32K:
    case ERASE4_32K:
    case ERASE_SECTOR:
    case ERASE4_SECTOR:
    case DIE_ERASE: m25p80_start_address(s); break;
    case BULK_ERASE_60:
    case BULK_ERASE:
        // Takes no address, so the erase runs on the command byte itself.
        if (s->write_enable) {
            trace_m25p80_chip_erase(s);
            m25p80_erase(s, 0, BULK_ERASE);
        } else {
            log_guest_error("M25P80: chip erase with write protect!\n");
        }
        break;
    case WRDI:
        s->write_enable = false;
        // Ends an SST programming sequence, which otherwise stays open across deselects.
        if (man == MAN_SST) {
            s->aai_enable = false;
        }
        break;
    case WREN: s->write_enable = true; break;
    // The byte is worked out once, at the command, and repeated until the deselect, which suits a
    // driver that polls it.
    case RDSR: m25p80_reply(s, {m25p80_status(s)}, true); break;
    case READ_FSR: m25p80_reply(s, {uint8_t(0x80 | uint8_t(s->four_bytes_address_mode))}, true); break;
    case RDCR:
        // The address mode is held in its own flag and merged in here, so that a switch by
        // EN_4BYTE_ADDR is visible: after a reset a Macronix part returns 0x07, and 0x27 once that
        // command has run.
        m25p80_reply(s, {uint8_t((s->volatile_cfg & 0xff) | (s->four_bytes_address_mode ? MACRONIX_CR_4BYTE : 0))});
        break;
    case RDCR_EQIO:
        if (man == MAN_SPANSION) {
            m25p80_reply(s, {uint8_t(s->quad_enable ? SPANSION_QUAD_CFG : 0)});
        } else if (man == MAN_MACRONIX) {
            s->quad_enable = true;
        }
        break;
    case RSTQIO: s->quad_enable = false; break;
    case BRRD:
    case EXTEND_ADDR_READ: m25p80_reply(s, {s->ear}); break;
    case BRWR:
    case EXTEND_ADDR_WRITE:
    case WVCR:
    case WEVCR:
        // These registers need the write enable, but unlike the status write they do not clear it.
        if (s->write_enable) {
            m25p80_start_collecting(s, 1);
        }
        break;
    case RVCR: m25p80_reply(s, {uint8_t(s->volatile_cfg)}); break;
    case REVCR: m25p80_reply(s, {uint8_t(s->enh_volatile_cfg)}); break;
    case RNVCR: m25p80_reply(s, {uint8_t(s->nonvolatile_cfg), uint8_t(s->nonvolatile_cfg >> 8)}); break;
    case WNVCR:
        if (s->write_enable && man == MAN_NUMONYX) {
            m25p80_start_collecting(s, 2);
        }
        break;
    case EN_4BYTE_ADDR: s->four_bytes_address_mode = true; break;
    case EX_4BYTE_ADDR: s->four_bytes_address_mode = false; break;
    case JEDEC_READ:
        if (m25p80_single_wire(s)) {
            trace_m25p80_populated_jedec(s);
            // Sends all six bytes of the field, zeros included, whatever the length of the
            // identity: m25p80 gives 20 20 14 00 00 00. The reply does not repeat, and the chip is
            // idle after the sixth byte.
            m25p80_reply(s, std::span(s->pi->jedec_id));
        } else {
            log_guest_error("M25P80: Cannot execute JEDEC read in DIO or QIO mode\n");
        }
        break;
    case RDID_90:
    case RDID_AB: m25p80_start_address(s); break;
    case RDSFDP:
        if (s->pi->sfdp_read) {
            m25p80_start_collecting(s, 4);  // three address bytes and a dummy byte
        } else {
            m25p80_unknown_command(s, value);
        }
        break;
    case RESET_ENABLE: s->reset_enable = true; break;
    case RESET_MEMORY:
        // Without the enable just before it, the command does nothing.
        if (s->reset_enable) {
            m25p80_reset_memory_state(s);
        }
        break;
    case AAI_WP:
        if (man != MAN_SST) {
            log_guest_error("M25P80: Unknown cmd %x\n", value);
            break;
        }
        if (!s->write_enable) {
            log_guest_error("M25P80: AAI_WP with write protect\n");
        } else if (s->aai_enable) {
            // A later command of the sequence carries no address: data goes on at cur_addr, which
            // the deselect left in place.
            s->state = M25P80_PAGE_PROGRAM;
        } else {
            // The first command of the sequence is the one that brings the address.
            s->aai_enable = true;
            m25p80_start_address(s);
        }
        break;
    default: m25p80_unknown_command(s, value); break;
    }
}

// A high level is the deselect and ends whatever was in progress: a command that had collected
// just part of its bytes is dropped. The write enable, the auto-increment mode and cur_addr stay.
// A low level is traced and changes nothing.
void m25p80_set_cs(M25P80* s, bool level) {
    if (level) {
        // A status write with fewer bytes than it may take ends with the deselect; one that got no bytes at all
        // changes nothing.
        if (s->state == M25P80_COLLECTING_VAR_LEN_DATA && s->len > 0) {
            // This has to run before len is cleared, because the status write looks at len to see
            // whether the second byte came.
            m25p80_execute_collected(s);
        }
        s->len = 0;
        s->pos = 0;
        s->state = M25P80_IDLE;
        // Sends the last page programmed by this command, for which no further page change will
        // come.
        m25p80_flush_dirty_page(s);
        s->data_read_loop = false;
    }
    trace_m25p80_select(s, level ? "de" : "");
}

// A transfer that would run past the command buffer ends the command.
void m25p80_overrun(M25P80* s, const char* message) {
    log_guest_error("%s", message);
    s->len = s->pos = 0;
    s->state = M25P80_IDLE;
}

// Exchanges one byte: tx is the byte from the controller, of which the low 8 bits count, and the
// result is the chip's answer, 0 in the states that have nothing to send.
uint32_t m25p80_transfer8(M25P80* s, uint32_t tx) {
    const uint8_t value = uint8_t(tx);
    uint32_t r = 0;
    trace_m25p80_transfer(s, s->state, s->len, s->needed_bytes, s->pos, s->cur_addr, value);
    switch (s->state) {
    case M25P80_PAGE_PROGRAM:
        trace_m25p80_page_program(s, s->cur_addr, value);
        flash_write8(s, s->cur_addr, value);
        // The size is a power of two, so the mask takes the address from the last byte back to 0.
        s->cur_addr = (s->cur_addr + 1) & (s->size - 1);
        if (get_man(s) == MAN_SST && s->aai_enable && s->cur_addr == 0) {
            // Auto-increment programming ends at the top of the chip.
            s->write_enable = false;
            s->aai_enable = false;
        }
        break;
    case M25P80_READ:
        r = s->storage[s->cur_addr];
        trace_m25p80_read_byte(s, s->cur_addr, r);
        s->cur_addr = (s->cur_addr + 1) & (s->size - 1);
        break;
    case M25P80_COLLECTING_DATA:
    case M25P80_COLLECTING_VAR_LEN_DATA:
        // Checked before the store, as a command may ask for more bytes than the buffer holds.
        if (s->len >= M25P80_INTERNAL_DATA_BUFFER_SZ) {
            m25p80_overrun(s, "M25P80: Write overrun internal data buffer. SPI controller (ZOVA emulator or "
                              "guest driver) is misbehaving\n");
            break;
        }
        s->data[s->len] = value;
        s->len++;
        // Executes within the transfer of the last byte, so that the next transfer already gets
        // data or starts programming.
        if (s->len == s->needed_bytes) {
            m25p80_execute_collected(s);
        }
        break;
    case M25P80_READING_DATA:
        if (s->pos >= M25P80_INTERNAL_DATA_BUFFER_SZ) {
            m25p80_overrun(s, "M25P80: Read overrun internal data buffer. SPI controller (ZOVA emulator or "
                              "guest driver) is misbehaving\n");
            break;
        }
        r = s->data[s->pos];
        trace_m25p80_read_data(s, s->pos, r);
        s->pos++;
        // At the end of a reply, pos returns to 0 either to repeat it or to leave a clean position
        // for the idle chip.
        if (s->pos == s->len) {
            s->pos = 0;
            if (!s->data_read_loop) {
                s->state = M25P80_IDLE;
            }
        }
        break;
    case M25P80_READING_SFDP:
        // The pointer is set here: RDSFDP enters this state only for parts that have a table, and
        // a loaded state is checked for the same.
        r = s->pi->sfdp_read(s->cur_addr);
        trace_m25p80_read_sfdp(s, s->cur_addr, r);
        // Wraps at the 24 bits of an SFDP address, not at the chip size.
        s->cur_addr = (s->cur_addr + 1) & 0xffffff;
        break;
    default:
    case M25P80_IDLE:
        // Must be stored before decoding, because the decoder's helpers read it to find the
        // address length and the dummy count.
        s->cmd_in_progress = value;
        trace_m25p80_command_decoded(s, value);
        decode_new_cmd(s, value);
        break;
    }
    return r;
}

// Follows the write-protect input, of which there is one. It affects status writes that start
// afterwards.
void m25p80_write_protect_pin_irq_handler(M25P80* s, int n, int level) {
    assert(n == 0 && "n == 0");
    s->wp_level = level != 0;
}

// Sizes the chip from its part and loads the contents. With a drive the whole image is read now,
// and later reads come from memory; without one the chip starts erased.
void m25p80_realize(M25P80* s, Error** errp) {
    const M25P80Class* mc = static_cast<const M25P80Class*>(s->klass);
    s->pi = mc->pi;
    s->size = s->pi->sector_size * s->pi->sector_count;
    s->dirty_page = -1;
    if (s->blk) {
        // Write permission is requested only where the backend can give it. On a read-only drive
        // the chip still works, but its changes are not written back.
        const uint64_t perm = BLK_PERM_CONSISTENT_READ | (blk_supports_write_perm(s->blk) ? BLK_PERM_WRITE : 0);
        if (blk_set_perm(s->blk, perm, BLK_PERM_ALL, errp) < 0) {
            return;
        }
        trace_m25p80_binding(s);
        // The backend chooses the alignment, since this memory is handed to it directly for the
        // read here and for the writes later.
        s->storage.reset(static_cast<uint8_t*>(blk_blockalign(s->blk, s->size)));
        if (blk_pread(s->blk, 0, s->size, s->storage.get(), 0) < 0) {
            error_set_msg(errp, "failed to read the initial flash content");
            return;
        }
    } else {
        trace_m25p80_binding_no_bdrv(s);
        s->storage.reset(static_cast<uint8_t*>(zova_memalign(4096, s->size)));
        memset(s->storage.get(), 0xff, s->size);
    }
    zdev_init_gpio_in_named(s, hook<m25p80_write_protect_pin_irq_handler>, M25P80_WP_PIN, 1);
}

void m25p80_finalize(M25P80* s) {
    // Pages on their way to the drive come from the contents.
    if (s->blk && s->storage) {
        // Waits for outstanding write-backs, whose vectors point into the storage that goes away
        // with the device.
        blk_drain(s->blk);
    }
}

// Adds the protection bits and the pin level to the reset that the command performs. The contents
// keep what was programmed.
void m25p80_device_reset(M25P80* s) {
    s->wp_level = true;
    s->status_register_write_disabled = false;
    s->block_protect0 = false;
    s->block_protect1 = false;
    s->block_protect2 = false;
    s->block_protect3 = false;
    s->top_bottom_bit = false;
    m25p80_reset_memory_state(s);
}

// ---- Saved state ----

int m25p80_pre_save(M25P80* s) {
    // The dirty page number is not part of the saved state, so the page has to be sent to the
    // drive before saving.
    m25p80_flush_dirty_page(s);
    return 0;
}

int m25p80_pre_load(M25P80* s) {
    // The flag is saved only when it is set. It must start out false here, or an old true would
    // survive the loading of a state that does not mention it.
    s->data_read_loop = false;
    return 0;
}

/// The positions index the buffer and the chip. The count a command needs may pass the buffer, which the
/// collection stops at.
int m25p80_post_load(M25P80* s, int) {
    // Refuses a state that would lead to accesses outside the buffer or the storage, or to a call
    // through a null table reader. len and pos may equal the buffer size, because the transfer
    // code tests for that before it uses them as an index.
    if (s->state > M25P80_READING_SFDP || s->len > M25P80_INTERNAL_DATA_BUFFER_SZ ||
        s->pos > M25P80_INTERNAL_DATA_BUFFER_SZ || s->needed_bytes > M25P80_LONGEST_COLLECTION ||
        s->cur_addr >= s->size || (s->state == M25P80_READING_SFDP && !s->pi->sfdp_read)) {
        return -EINVAL;
    }
    return 0;
}

// These predicates decide whether a subsection is written. Each is true when its fields differ
// from their reset values, so a device in the plain state saves the main section alone.
bool m25p80_data_read_loop_needed(M25P80* s) { return s->data_read_loop; }
bool m25p80_aai_enable_needed(M25P80* s) { return s->aai_enable; }
bool m25p80_wp_level_srwd_needed(M25P80* s) { return !s->wp_level || s->status_register_write_disabled; }
bool m25p80_block_protect_needed(M25P80* s) {
    return s->block_protect0 || s->block_protect1 || s->block_protect2 || s->block_protect3 || s->top_bottom_bit;
}

constexpr VMStateField m25p80_data_read_loop_fields[] = {VMSTATE(M25P80, data_read_loop)};
constexpr VMStateDescription m25p80_data_read_loop_vmstate{
    .name = "m25p80/data_read_loop",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<m25p80_data_read_loop_needed>,
    .fields = m25p80_data_read_loop_fields,
};

constexpr VMStateField m25p80_aai_enable_fields[] = {VMSTATE(M25P80, aai_enable)};
constexpr VMStateDescription m25p80_aai_enable_vmstate{
    .name = "m25p80/aai_enable",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<m25p80_aai_enable_needed>,
    .fields = m25p80_aai_enable_fields,
};

constexpr VMStateField m25p80_write_protect_fields[] = {VMSTATE(M25P80, wp_level),
                                                        VMSTATE(M25P80, status_register_write_disabled)};
constexpr VMStateDescription m25p80_write_protect_vmstate{
    .name = "m25p80/write_protect",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<m25p80_wp_level_srwd_needed>,
    .fields = m25p80_write_protect_fields,
};

constexpr VMStateField m25p80_block_protect_fields[] = {
    VMSTATE(M25P80, block_protect0), VMSTATE(M25P80, block_protect1), VMSTATE(M25P80, block_protect2),
    VMSTATE(M25P80, block_protect3), VMSTATE(M25P80, top_bottom_bit),
};
constexpr VMStateDescription m25p80_block_protect_vmstate{
    .name = "m25p80/block_protect",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<m25p80_block_protect_needed>,
    .fields = m25p80_block_protect_fields,
};

// A new optional field needs its own fields, description and predicate, and an entry here.
constexpr const VMStateDescription* m25p80_subsections[] = {
    &m25p80_data_read_loop_vmstate,
    &m25p80_aai_enable_vmstate,
    &m25p80_write_protect_vmstate,
    &m25p80_block_protect_vmstate,
};

// The main section: the command in progress and the registers. The chip's contents are not among
// the fields; with a drive they are in its image.
constexpr VMStateField m25p80_fields[] = {
    VMSTATE(M25P80, state),
    VMSTATE(M25P80, data),
    VMSTATE(M25P80, len),
    VMSTATE(M25P80, pos),
    VMSTATE(M25P80, needed_bytes),
    VMSTATE(M25P80, cmd_in_progress),
    VMSTATE(M25P80, cur_addr),
    VMSTATE(M25P80, write_enable),
    VMSTATE(M25P80, reset_enable),
    VMSTATE(M25P80, ear),
    VMSTATE(M25P80, four_bytes_address_mode),
    VMSTATE(M25P80, nonvolatile_cfg),
    VMSTATE(M25P80, volatile_cfg),
    VMSTATE(M25P80, enh_volatile_cfg),
    VMSTATE(M25P80, quad_enable),
    VMSTATE(M25P80, spansion_cr1nv),
    VMSTATE(M25P80, spansion_cr2nv),
    VMSTATE(M25P80, spansion_cr3nv),
    VMSTATE(M25P80, spansion_cr4nv),
};

constexpr VMStateDescription m25p80_vmstate{
    .name = "m25p80",
    .version_id = 0,
    .minimum_version_id = 0,
    .pre_load = hook<m25p80_pre_load>,
    .post_load = hook<m25p80_post_load>,
    .pre_save = hook<m25p80_pre_save>,
    .fields = m25p80_fields,
    .subsections = m25p80_subsections,
};

// ---- Tables ----

constexpr M25P80PartInfo known_devices[] = {
    part("at25fs010", {0x1f, 0x66, 0x01}, 32 * KiB, 4, FLASH_ERASE_4K),
    part("at25fs040", {0x1f, 0x66, 0x04}, 64 * KiB, 8, FLASH_ERASE_4K),
    part("at25df041a", {0x1f, 0x44, 0x01}, 64 * KiB, 8, FLASH_ERASE_4K),
    part("at25df321a", {0x1f, 0x47, 0x01}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("at25df641", {0x1f, 0x48, 0x00}, 64 * KiB, 128, FLASH_ERASE_4K),
    part("at26f004", {0x1f, 0x04, 0x00}, 64 * KiB, 8, FLASH_ERASE_4K),
    part("at26df081a", {0x1f, 0x45, 0x01}, 64 * KiB, 16, FLASH_ERASE_4K),
    part("at26df161a", {0x1f, 0x46, 0x01}, 64 * KiB, 32, FLASH_ERASE_4K),
    part("at26df321", {0x1f, 0x47, 0x00}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("at45db081d", {0x1f, 0x25, 0x00}, 64 * KiB, 16, FLASH_ERASE_4K),
    part("at25128a-nonjedec", {}, 1, 131072, FLASH_EEPROM),
    part("at25256a-nonjedec", {}, 1, 262144, FLASH_EEPROM),
    part("en25f32", {0x1c, 0x31, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("en25p32", {0x1c, 0x20, 0x16}, 64 * KiB, 64, 0),
    part("en25q32b", {0x1c, 0x30, 0x16}, 64 * KiB, 64, 0),
    part("en25p64", {0x1c, 0x20, 0x17}, 64 * KiB, 128, 0),
    part("en25q64", {0x1c, 0x30, 0x17}, 64 * KiB, 128, FLASH_ERASE_4K),
    part("gd25q32", {0xc8, 0x40, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("gd25q64", {0xc8, 0x40, 0x17}, 64 * KiB, 128, FLASH_ERASE_4K),
    part("160s33b", {0x89, 0x89, 0x11}, 64 * KiB, 32, 0),
    part("320s33b", {0x89, 0x89, 0x12}, 64 * KiB, 64, 0),
    part("640s33b", {0x89, 0x89, 0x13}, 64 * KiB, 128, 0),
    part("n25q064", {0x20, 0xba, 0x17}, 64 * KiB, 128, 0),
    part("n25q032a11", {0x20, 0xbb, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("n25q032a13", {0x20, 0xba, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("n25q064a11", {0x20, 0xbb, 0x17}, 64 * KiB, 128, FLASH_ERASE_4K),
    part("n25q064a13", {0x20, 0xba, 0x17}, 64 * KiB, 128, FLASH_ERASE_4K),
    part("n25q128a11", {0x20, 0xbb, 0x18}, 64 * KiB, 256, FLASH_ERASE_4K),
    part("n25q128a13", {0x20, 0xba, 0x18}, 64 * KiB, 256, FLASH_ERASE_4K),
    part("n25q256a11", {0x20, 0xbb, 0x19}, 64 * KiB, 512, FLASH_ERASE_4K),
    part("n25q256a13", {0x20, 0xba, 0x19}, 64 * KiB, 512, FLASH_ERASE_4K, 0, sfdp_read_n25q256a),
    part("n25q512a11", {0x20, 0xbb, 0x20}, 64 * KiB, 1024, FLASH_ERASE_4K),
    part("n25q512a13", {0x20, 0xba, 0x20}, 64 * KiB, 1024, FLASH_ERASE_4K),
    part("n25q128", {0x20, 0xba, 0x18}, 64 * KiB, 256, 0),
    part("n25q256a", {0x20, 0xba, 0x19}, 64 * KiB, 512, FLASH_ERASE_4K | FLASH_SR_TB | FLASH_SR_BP3_BIT6, 0,
         sfdp_read_n25q256a),
    part("n25q512a", {0x20, 0xba, 0x20}, 64 * KiB, 1024, FLASH_ERASE_4K),
    part("n25q512ax3", {0x20, 0xba, 0x20, 0x10, 0x00}, 64 * KiB, 1024, FLASH_ERASE_4K),
    part("mt25ql512ab", {0x20, 0xba, 0x20, 0x10, 0x44}, 64 * KiB, 1024, FLASH_ERASE_4K | FLASH_ERASE_32K),
    part("n25q00", {0x20, 0xba, 0x21, 0x10, 0x00}, 64 * KiB, 2048, FLASH_ERASE_4K, 4),
    part("n25q00a", {0x20, 0xbb, 0x21, 0x10, 0x00}, 64 * KiB, 2048, FLASH_ERASE_4K, 4),
    part("mt25ql01g", {0x20, 0xba, 0x21, 0x10, 0x40}, 64 * KiB, 2048, FLASH_ERASE_4K, 2),
    part("mt25qu01g", {0x20, 0xbb, 0x21, 0x10, 0x40}, 64 * KiB, 2048, FLASH_ERASE_4K, 2),
    part("mt25ql02g", {0x20, 0xba, 0x22, 0x10, 0x40}, 64 * KiB, 4096, FLASH_ERASE_4K | FLASH_ERASE_32K, 2),
    part("mt25qu02g", {0x20, 0xbb, 0x22, 0x10, 0x40}, 64 * KiB, 4096, FLASH_ERASE_4K | FLASH_ERASE_32K, 2),
    part("m25p05", {0x20, 0x20, 0x10}, 32 * KiB, 2, 0),
    part("m25p10", {0x20, 0x20, 0x11}, 32 * KiB, 4, 0),
    part("m25p20", {0x20, 0x20, 0x12}, 64 * KiB, 4, 0),
    part("m25p40", {0x20, 0x20, 0x13}, 64 * KiB, 8, 0),
    part("m25p80", {0x20, 0x20, 0x14}, 64 * KiB, 16, 0),
    part("m25p16", {0x20, 0x20, 0x15}, 64 * KiB, 32, 0),
    part("m25p32", {0x20, 0x20, 0x16}, 64 * KiB, 64, 0),
    part("m25p64", {0x20, 0x20, 0x17}, 64 * KiB, 128, 0),
    part("m25p128", {0x20, 0x20, 0x18}, 256 * KiB, 64, 0),
    part("n25q032", {0x20, 0xba, 0x16}, 64 * KiB, 64, 0),
    part("m45pe10", {0x20, 0x40, 0x11}, 64 * KiB, 2, 0),
    part("m45pe80", {0x20, 0x40, 0x14}, 64 * KiB, 16, 0),
    part("m45pe16", {0x20, 0x40, 0x15}, 64 * KiB, 32, 0),
    part("m25pe20", {0x20, 0x80, 0x12}, 64 * KiB, 4, 0),
    part("m25pe80", {0x20, 0x80, 0x14}, 64 * KiB, 16, 0),
    part("m25pe16", {0x20, 0x80, 0x15}, 64 * KiB, 32, FLASH_ERASE_4K),
    part("m25px32", {0x20, 0x71, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("m25px32-s0", {0x20, 0x73, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("m25px32-s1", {0x20, 0x63, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("m25px64", {0x20, 0x71, 0x17}, 64 * KiB, 128, 0),
    part("is25lq040b", {0x9d, 0x40, 0x13}, 64 * KiB, 8, FLASH_ERASE_4K),
    part("is25lp080d", {0x9d, 0x60, 0x14}, 64 * KiB, 16, FLASH_ERASE_4K),
    part("is25lp016d", {0x9d, 0x60, 0x15}, 64 * KiB, 32, FLASH_ERASE_4K),
    part("is25lp032", {0x9d, 0x60, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("is25lp064", {0x9d, 0x60, 0x17}, 64 * KiB, 128, FLASH_ERASE_4K),
    part("is25lp128", {0x9d, 0x60, 0x18}, 64 * KiB, 256, FLASH_ERASE_4K),
    part("is25lp256", {0x9d, 0x60, 0x19}, 64 * KiB, 512, FLASH_ERASE_4K),
    part("is25wp032", {0x9d, 0x70, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("is25wp064", {0x9d, 0x70, 0x17}, 64 * KiB, 128, FLASH_ERASE_4K),
    part("is25wp128", {0x9d, 0x70, 0x18}, 64 * KiB, 256, FLASH_ERASE_4K),
    part("is25wp256", {0x9d, 0x70, 0x19}, 64 * KiB, 512, FLASH_ERASE_4K),
    part("mx25l2005a", {0xc2, 0x20, 0x12}, 64 * KiB, 4, FLASH_ERASE_4K),
    part("mx25l4005a", {0xc2, 0x20, 0x13}, 64 * KiB, 8, FLASH_ERASE_4K),
    part("mx25l8005", {0xc2, 0x20, 0x14}, 64 * KiB, 16, 0),
    part("mx25l1606e", {0xc2, 0x20, 0x15}, 64 * KiB, 32, FLASH_ERASE_4K),
    part("mx25l3205d", {0xc2, 0x20, 0x16}, 64 * KiB, 64, 0),
    part("mx25l6405d", {0xc2, 0x20, 0x17}, 64 * KiB, 128, 0),
    part("mx25l12805d", {0xc2, 0x20, 0x18}, 64 * KiB, 256, 0),
    part("mx25l12855e", {0xc2, 0x26, 0x18}, 64 * KiB, 256, 0),
    part("mx25l25635e", {0xc2, 0x20, 0x19, 0xc2, 0x20, 0x19}, 64 * KiB, 512, FLASH_ERASE_4K | FLASH_ERASE_32K, 0,
         sfdp_read_mx25l25635e),
    part("mx25l25635f", {0xc2, 0x20, 0x19, 0xc2, 0x20, 0x19}, 64 * KiB, 512, FLASH_ERASE_4K | FLASH_ERASE_32K, 0,
         sfdp_read_mx25l25635f),
    part("mx25l25655e", {0xc2, 0x26, 0x19}, 64 * KiB, 512, 0),
    part("mx66l51235f", {0xc2, 0x20, 0x1a}, 64 * KiB, 1024, FLASH_ERASE_4K | FLASH_ERASE_32K),
    part("mx66u51235f", {0xc2, 0x25, 0x3a}, 64 * KiB, 1024, FLASH_ERASE_4K | FLASH_ERASE_32K),
    part("mx66u1g45g", {0xc2, 0x25, 0x3b}, 64 * KiB, 2048, FLASH_ERASE_4K | FLASH_ERASE_32K),
    part("mx66l1g45g", {0xc2, 0x20, 0x1b}, 64 * KiB, 2048, FLASH_ERASE_4K | FLASH_ERASE_32K, 0, sfdp_read_mx66l1g45g),
    part("mt35xu01g", {0x2c, 0x5b, 0x1b, 0x41, 0x00}, 128 * KiB, 1024, FLASH_ERASE_4K | FLASH_ERASE_32K, 2),
    part("s25sl032p", {0x01, 0x02, 0x15, 0x4d, 0x00}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("s25sl064p", {0x01, 0x02, 0x16, 0x4d, 0x00}, 64 * KiB, 128, FLASH_ERASE_4K),
    part("s25fl256s0", {0x01, 0x02, 0x19, 0x4d, 0x00}, 256 * KiB, 128, 0),
    part("s25fl256s1", {0x01, 0x02, 0x19, 0x4d, 0x01}, 64 * KiB, 512, 0),
    part("s25fl512s", {0x01, 0x02, 0x20, 0x4d, 0x00, 0x80}, 256 * KiB, 256, 0),
    part("s70fl01gs", {0x01, 0x02, 0x21, 0x4d, 0x00, 0x80}, 256 * KiB, 512, 0),
    part("s25sl12800", {0x01, 0x20, 0x18, 0x03, 0x00}, 256 * KiB, 64, 0),
    part("s25sl12801", {0x01, 0x20, 0x18, 0x03, 0x01}, 64 * KiB, 256, 0),
    part("s25fl129p0", {0x01, 0x20, 0x18, 0x4d, 0x00}, 256 * KiB, 64, 0),
    part("s25fl129p1", {0x01, 0x20, 0x18, 0x4d, 0x01}, 64 * KiB, 256, 0),
    part("s25sl004a", {0x01, 0x02, 0x12}, 64 * KiB, 8, 0),
    part("s25sl008a", {0x01, 0x02, 0x13}, 64 * KiB, 16, 0),
    part("s25sl016a", {0x01, 0x02, 0x14}, 64 * KiB, 32, 0),
    part("s25sl032a", {0x01, 0x02, 0x15}, 64 * KiB, 64, 0),
    part("s25sl064a", {0x01, 0x02, 0x16}, 64 * KiB, 128, 0),
    part("s25fs512s", {0x01, 0x02, 0x20, 0x4d, 0x00, 0x81}, 256 * KiB, 256, 0),
    part("s70fs01gs", {0x01, 0x02, 0x21, 0x4d, 0x00, 0x81}, 256 * KiB, 512, 0),
    part("s25fl016k", {0xef, 0x40, 0x15}, 64 * KiB, 32, FLASH_ERASE_4K | FLASH_ERASE_32K),
    part("s25fl064k", {0xef, 0x40, 0x17}, 64 * KiB, 128, FLASH_ERASE_4K | FLASH_ERASE_32K),
    part("w25x10", {0xef, 0x30, 0x11}, 64 * KiB, 2, FLASH_ERASE_4K),
    part("w25x20", {0xef, 0x30, 0x12}, 64 * KiB, 4, FLASH_ERASE_4K),
    part("w25x40", {0xef, 0x30, 0x13}, 64 * KiB, 8, FLASH_ERASE_4K),
    part("w25x80", {0xef, 0x30, 0x14}, 64 * KiB, 16, FLASH_ERASE_4K),
    part("w25x16", {0xef, 0x30, 0x15}, 64 * KiB, 32, FLASH_ERASE_4K),
    part("w25x32", {0xef, 0x30, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("w25q32", {0xef, 0x40, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("w25q32dw", {0xef, 0x60, 0x16}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("w25x64", {0xef, 0x30, 0x17}, 64 * KiB, 128, FLASH_ERASE_4K),
    part("w25q64", {0xef, 0x40, 0x17}, 64 * KiB, 128, FLASH_ERASE_4K),
    part("w25q80", {0xef, 0x50, 0x14}, 64 * KiB, 16, FLASH_ERASE_4K),
    part("w25q80bl", {0xef, 0x40, 0x14}, 64 * KiB, 16, FLASH_ERASE_4K),
    part("w25q256", {0xef, 0x40, 0x19}, 64 * KiB, 512, FLASH_ERASE_4K, 0, sfdp_read_w25q256),
    part("w25q512jv", {0xef, 0x40, 0x20}, 64 * KiB, 1024, FLASH_ERASE_4K, 0, sfdp_read_w25q512jv),
    part("w25q01jvq", {0xef, 0x40, 0x21}, 64 * KiB, 2048, FLASH_ERASE_4K, 0, sfdp_read_w25q01jvq),
    part("sst25vf040b", {0xbf, 0x25, 0x8d}, 64 * KiB, 8, FLASH_ERASE_4K),
    part("sst25vf080b", {0xbf, 0x25, 0x8e}, 64 * KiB, 16, FLASH_ERASE_4K),
    part("sst25vf016b", {0xbf, 0x25, 0x41}, 64 * KiB, 32, FLASH_ERASE_4K),
    part("sst25vf032b", {0xbf, 0x25, 0x4a}, 64 * KiB, 64, FLASH_ERASE_4K),
    part("sst25wf512", {0xbf, 0x25, 0x01}, 64 * KiB, 1, FLASH_ERASE_4K),
    part("sst25wf010", {0xbf, 0x25, 0x02}, 64 * KiB, 2, FLASH_ERASE_4K),
    part("sst25wf020", {0xbf, 0x25, 0x03}, 64 * KiB, 4, FLASH_ERASE_4K),
    part("sst25wf040", {0xbf, 0x25, 0x04}, 64 * KiB, 8, FLASH_ERASE_4K),
    part("sst25wf080", {0xbf, 0x25, 0x05}, 64 * KiB, 16, FLASH_ERASE_4K),
};

// ---- Types ----

constexpr Property m25p80_properties[] = {
    PROPERTY(M25P80, write_enable, "write-enable", false),
    PROPERTY(M25P80, nonvolatile_cfg, "nonvolatile-cfg", uint32_t{0x8fff}),
    PROPERTY(M25P80, spansion_cr1nv, "spansion-cr1nv", uint8_t{0x0}),
    PROPERTY(M25P80, spansion_cr2nv, "spansion-cr2nv", uint8_t{0x8}),
    PROPERTY(M25P80, spansion_cr3nv, "spansion-cr3nv", uint8_t{0x2}),
    PROPERTY(M25P80, spansion_cr4nv, "spansion-cr4nv", uint8_t{0x10}),
    PROPERTY(M25P80, blk, "drive"),
};

// Runs for each part type with its table entry as class data. The device functions are the same
// for every part; the entry stored in pi makes the difference.
void m25p80_part_class_init(M25P80Class* mc, const M25P80PartInfo* info) {
    mc->realize = hook<m25p80_realize>;
    mc->transfer = hook<m25p80_transfer8>;
    mc->set_cs = hook<m25p80_set_cs>;
    // The chip is selected by a low level, which matches m25p80_set_cs treating high as the
    // deselect.
    mc->cs_polarity = SSI_CS_LOW;
    mc->reset = hook<m25p80_device_reset>;
    mc->vmsd = &m25p80_vmstate;
    device_class_set_props(mc, m25p80_properties);
    mc->pi = info;
}

// Registers an abstract base and then one concrete type for each table entry, named after the
// part, so adding a part takes just a new entry.
void m25p80_register_types() {
    type_register<M25P80, M25P80Class>({
        .name = TYPE_M25P80,
        .parent = TYPE_SSI_PERIPHERAL,
        .instance_finalize = hook<m25p80_finalize>,
        .abstract = true,
    });
    // The loop variable must be a reference: its address is kept as class data and has to point
    // into the table, which lasts as long as the program, and not at a copy.
    for (const M25P80PartInfo& info : known_devices) {
        type_register({
            .name = info.name,
            .parent = TYPE_M25P80,
            .class_init = hook<m25p80_part_class_init>,
            .class_data = &info,
        });
    }
}

/// Registered before main, as every type is.
struct M25P80Registrations {
    M25P80Registrations() { m25p80_register_types(); }
};
// Constructing this object is what performs the registration.
const M25P80Registrations m25p80_registrations;

}  // namespace
}  // namespace zova
