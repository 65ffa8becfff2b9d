// Raw NAND flash: the chip table, the command, address and data cycles of the NAND interface, and page loads,
// programs and erases for small (512-byte) and large (2048-byte) pages in the three layouts of the contents.

#include "hw/block/nand.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/block_prop.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// ---- Chips ----

constexpr int NAND_IOBUF_SIZE = 2048 + 64 + 1024;
// Either of these bits makes nand_large_page() answer true, since it tests the masked options
// against zero.
constexpr int NAND_SAMSUNG_LP = 0x04 | 0x10;
constexpr int NAND_BUSWIDTH_16 = 0x02;
constexpr int LP_OPTIONS = NAND_SAMSUNG_LP | 0x100 | 0x01;
constexpr int LP_OPTIONS16 = LP_OPTIONS | NAND_BUSWIDTH_16;

// Geometry of one chip id. Large-page entries keep both shifts at 0 here, and nand_realize() puts
// in the fixed values for them. A shift is a base-2 logarithm: page_shift 9 means 512 bytes, and
// erase_shift counts pages per block, so 5 means 32 pages.
struct NandChipInfo {
    int size = 0;  ///< MiB; 0 for an unsupported id.
    int width = 0;
    int page_shift = 0;
    int erase_shift = 0;
    int options = 0;
};

// Built at compile time and indexed directly by the chip id byte, so any uint8_t is a valid index.
// Ids that no list below fills keep size 0, which nand_init() refuses.
constexpr std::array<NandChipInfo, 256> nand_flash_ids = [] {
    std::array<NandChipInfo, 256> ids{};
    auto small = [&](int id, int size, int width, int erase_shift, int options = 0) {
        ids[size_t(id)] = {size, width, 9, erase_shift, options};
    };
    // The two zeros are page_shift and erase_shift. The options passed must hold NAND_SAMSUNG_LP
    // bits, or nand_realize() would take the chip for a small-page part and reject its page size.
    auto large = [&](int id, int size, int width, int options) { ids[size_t(id)] = {size, width, 0, 0, options}; };
    for (auto [id, size] : {std::pair{0x33, 16},
                            {0x35, 32},
                            {0x36, 64},
                            {0x39, 128},
                            {0x73, 16},
                            {0x75, 32},
                            {0x76, 64},
                            {0x78, 128},
                            {0x79, 128},
                            {0x71, 256}}) {
        small(id, size, 8, 5);
    }
    for (auto [id, size] : {std::pair{0x43, 16},
                            {0x45, 32},
                            {0x46, 64},
                            {0x49, 128},
                            {0x53, 16},
                            {0x55, 32},
                            {0x56, 64},
                            {0x59, 128},
                            {0x72, 128},
                            {0x74, 128}}) {
        small(id, size, 16, 5, NAND_BUSWIDTH_16);
    }
    // These small parts erase 16 pages at a time, 8 KiB of main area. With the spare areas a block
    // is 16 * 528 = 8448 bytes, which is not a whole number of 512-byte sectors, so erase_block()
    // has to handle partial sectors.
    for (auto [id, size] : {std::pair{0x6b, 4}, {0xe3, 4}, {0xe5, 4}, {0xd6, 8}, {0xe6, 8}}) {
        small(id, size, 8, 4);
    }
    for (auto [id, size] : {std::pair{0xa2, 64},
                            {0xf2, 64},
                            {0xa1, 128},
                            {0xf1, 128},
                            {0xaa, 256},
                            {0xda, 256},
                            {0xac, 512},
                            {0xdc, 512},
                            {0xa3, 1024},
                            {0xd3, 1024},
                            {0xa5, 2048},
                            {0xd5, 2048}}) {
        large(id, size, 8, LP_OPTIONS);
    }
    for (auto [id, size] : {std::pair{0xb2, 64},
                            {0xc2, 64},
                            {0xb1, 128},
                            {0xc1, 128},
                            {0xba, 256},
                            {0xca, 256},
                            {0xbc, 512},
                            {0xcc, 512},
                            {0xb3, 1024},
                            {0xc3, 1024},
                            {0xb5, 2048},
                            {0xc5, 2048}}) {
        large(id, size, 16, LP_OPTIONS16);
    }
    return ids;
}();

// ---- Commands ----

enum : uint32_t {
    NAND_CMD_READ0 = 0x00,
    NAND_CMD_READ1 = 0x01,
    NAND_CMD_READ2 = 0x50,
    NAND_CMD_LPREAD2 = 0x30,
    NAND_CMD_NOSERIALREAD2 = 0x35,
    NAND_CMD_RANDOMREAD1 = 0x05,
    NAND_CMD_RANDOMREAD2 = 0xe0,
    NAND_CMD_PAGEPROGRAM1 = 0x80,
    NAND_CMD_PAGEPROGRAM2 = 0x10,
    NAND_CMD_BLOCKERASE1 = 0x60,
    NAND_CMD_BLOCKERASE2 = 0xd0,
    NAND_CMD_READSTATUS = 0x70,
    NAND_CMD_READID = 0x90,
    NAND_CMD_RESET = 0xff,
};

constexpr int NAND_IOSTATUS_ERROR = 1 << 0;
constexpr int NAND_IOSTATUS_READY = 1 << 6;
// Set while the write-protect pin allows writes, so it mirrors `wp`. nand_setpins() keeps it up to
// date and nand_reset() preserves it.
constexpr int NAND_IOSTATUS_UNPROTCT = 1 << 7;

// ---- State ----

struct NandFlash : Device {
    uint8_t manufacturer_id = 0;
    uint8_t chip_id = 0;
    uint8_t buswidth = 1;  ///< Bytes.
    // Bytes of main area; the spare areas come on top of it.
    uint64_t size = 0;
    uint32_t pages = 0;
    int page_shift = 0;
    // Log2 of the spare bytes per page: 4 for 16 bytes, 6 for 64.
    int oob_shift = 0;
    int erase_shift = 0;
    // Number of low bits of `addr` that hold the column, 8 for small pages and 16 for large ones.
    // The page number lies above them.
    int addr_shift = 0;
    std::vector<uint8_t> storage;  ///< Whole pages, or only their spare areas; empty when the drive has all.
    BlockBackend* blk = nullptr;
    // Nonzero when the drive has no room for the spare areas and `storage` holds them. It matters
    // only with a drive: without one, `blk` is tested first and `storage` holds whole pages.
    int mem_oob = 0;

    uint8_t cle = 0;
    uint8_t ale = 0;
    // Active low: commands are taken and data is returned only while this is 0.
    uint8_t ce = 0;
    // Nonzero lets programs and erases through; at 0 nand_command() skips them.
    uint8_t wp = 0;
    // Nonzero ends a read at the main area, leaving the spare area out of the byte count.
    uint8_t gnd = 0;

    uint8_t io[NAND_IOBUF_SIZE] = {};
    uint32_t ioaddr = 0;  ///< Cursor into `io`.
    // For a read, the bytes left from `ioaddr` on. For a program, the bytes gathered so far from
    // the start of `io`.
    int iolen = 0;
    uint32_t cmd = 0;
    // Byte column in the low `addr_shift` bits, page number above. Address cycles fill it from the
    // low byte up, and reads advance it.
    uint64_t addr = 0;
    // Address cycles since the last command; it picks the byte of `addr` that the next cycle
    // replaces.
    int addrlen = 0;
    int status = NAND_IOSTATUS_READY;  ///< A chip comes up ready.
    // Added to the column of the next load or program. The one column byte of a small page cannot
    // reach beyond 255, so the read commands choose the second half or the spare area through
    // this.
    int offset = 0;

    // Set by NandPages::init() to the functions for the chip's page size.
    void (*blk_write)(NandFlash* s) = nullptr;
    void (*blk_erase)(NandFlash* s) = nullptr;
    void (*blk_load)(NandFlash* s, uint64_t addr, uint64_t offset) = nullptr;

    // Stands for `ioaddr` in the saved state, so that nand_post_load() can check the value before
    // it becomes the live cursor.
    uint32_t ioaddr_vmstate = 0;
};

NandFlash* nand_of(Device* dev) { return static_cast<NandFlash*>(dev); }

bool nand_large_page(const NandFlash* s) { return (nand_flash_ids[s->chip_id].options & NAND_SAMSUNG_LP) != 0; }

uint32_t nand_page_size(const NandFlash* s) { return 1u << s->page_shift; }

uint32_t nand_oob_size(const NandFlash* s) { return 1u << s->oob_shift; }

/// Main area and spare area of one page.
uint32_t nand_page_span(const NandFlash* s) { return nand_page_size(s) + nand_oob_size(s); }

uint64_t nand_column_mask(const NandFlash* s) { return (uint64_t{1} << s->addr_shift) - 1; }

// ---- Page operations, by page size ----

/// The drive's length, to which whole-range accesses near its end are cut.
int64_t nand_blk_length(NandFlash* s) { return blk_getlength(s->blk); }

// The page operations for one page size, instantiated for shifts 9 and 11. Each one handles three
// layouts: everything in `storage`; main and spare areas interleaved on the drive, SPAN bytes per
// page; or main areas on the drive with the spare areas in `storage`.
template <int PAGE_SHIFT>
struct NandPages {
    static constexpr uint32_t PAGE = 1u << PAGE_SHIFT;
    // 16 spare bytes for a 512-byte page, 64 for a 2048-byte page.
    static constexpr uint32_t OOB = PAGE >> 5;
    static constexpr uint32_t SPAN = PAGE + OOB;
    /// What a load or program reads around a page of the interleaved layout: whole sectors covering it.
    static constexpr uint32_t WINDOW = PAGE == 512 ? 1536 : 3072;
    static constexpr const char* LOAD = PAGE == 512 ? "nand_blk_load_512" : "nand_blk_load_2048";
    static constexpr const char* WRITE = PAGE == 512 ? "nand_blk_write_512" : "nand_blk_write_2048";
    static constexpr const char* ERASE = PAGE == 512 ? "nand_blk_erase_512" : "nand_blk_erase_2048";

    /// Reads up to `len` bytes at `off`, no further than the drive's end.
    static int read(NandFlash* s, int64_t off, uint8_t* buf, int64_t len) {
        // May come out zero or negative when `off` is at or past the end; that is reported as -EIO
        // and the drive is not touched.
        len = std::min(len, nand_blk_length(s) - off);
        return len > 0 ? blk_pread(s->blk, off, len, buf, 0) : -EIO;
    }
    static int write(NandFlash* s, int64_t off, const uint8_t* buf, int64_t len) {
        len = std::min(len, nand_blk_length(s) - off);
        return len > 0 ? blk_pwrite(s->blk, off, len, buf, 0) : -EIO;
    }

    // Programs the gathered bytes into the page by ANDing them in, because programming can clear
    // bits but not set them: 0x3c over 0xf0 leaves 0x30. Setting bits again takes an erase.
    static void write_page(NandFlash* s) {
        const uint64_t page = s->addr >> s->addr_shift;
        if (page >= s->pages) {
            return;
        }
        // A small-page address of 0x12345 gives page 0x123 and column 0x45; after the second-half
        // command the offset of 0x100 makes the column 0x145.
        const uint64_t column = (s->addr & nand_column_mask(s)) + uint64_t(s->offset);
        if (column >= SPAN || s->iolen <= 0) {
            s->offset = 0;
            return;  // nothing of the page is addressed
        }
        // Data that would run past the spare area is dropped, so a program never spills into the
        // next page.
        const uint32_t count = std::min<uint32_t>(uint32_t(s->iolen), uint32_t(SPAN - column));
        if (!s->blk) {
            uint8_t* p = s->storage.data() + page * SPAN + column;
            for (uint32_t i = 0; i < count; i++) {
                p[i] &= s->io[i];
            }
        } else if (!s->mem_oob) {
            const int64_t off = int64_t(page * SPAN + column);
            // Pages are not sector-aligned in this layout. For 512-byte pages, page 3 column 10 is
            // byte 3 * 528 + 10 = 1594, that is sector 3 at byte 58. The window holds even the
            // worst case, 511 + 528 bytes.
            const int64_t sector = off >> 9;
            std::array<uint8_t, WINDOW> buf;
            if (read(s, sector << 9, buf.data(), WINDOW) < 0) {
                error_report_msg("%s: read error in sector %lu", WRITE, uint64_t(sector));
                s->status |= NAND_IOSTATUS_ERROR;
                return;
            }
            for (uint32_t i = 0; i < count; i++) {
                buf[size_t(off & 511) + i] &= s->io[i];
            }
            // The write is cut at the drive's end just as the read was, so buffer bytes the read
            // did not fill are not written out.
            if (write(s, sector << 9, buf.data(), WINDOW) < 0) {
                error_report_msg("%s: write error in sector %lu", WRITE, uint64_t(sector));
                s->status |= NAND_IOSTATUS_ERROR;
            }
        } else {
            const int64_t off = int64_t(page * PAGE);
            std::array<uint8_t, PAGE> buf;
            if (blk_pread(s->blk, off, PAGE, buf.data(), 0) < 0) {
                error_report_msg("%s: read error in sector %lu", WRITE, uint64_t(off >> 9));
                s->status |= NAND_IOSTATUS_ERROR;
                return;
            }
            // Splits the data at the end of the main area. With 2048-byte pages, 20 bytes at
            // column 2040 give 8 for the main area and 12 for the spare area.
            const uint32_t main = column < PAGE ? std::min<uint32_t>(count, PAGE - uint32_t(column)) : 0;
            for (uint32_t i = 0; i < main; i++) {
                buf[column + i] &= s->io[i];
            }
            if (column + count > PAGE) {
                const uint32_t spare_start = column > PAGE ? uint32_t(column - PAGE) : 0;
                // The end within the spare area less the start. 5 bytes at column 2050 start at
                // spare byte 2 and end at 7, which leaves 5.
                const uint32_t spare = std::min<uint32_t>(uint32_t(column + count - PAGE), OOB) - spare_start;
                uint8_t* p = s->storage.data() + page * OOB + spare_start;
                for (uint32_t i = 0; i < spare; i++) {
                    p[i] &= s->io[main + i];
                }
            }
            if (blk_pwrite(s->blk, off, PAGE, buf.data(), 0) < 0) {
                error_report_msg("%s: write error in sector %lu", WRITE, uint64_t(off >> 9));
                s->status |= NAND_IOSTATUS_ERROR;
            }
        }
        // The offset is used up by one program; the next starts from the address alone unless a
        // read command sets it again.
        s->offset = 0;
    }

    static void erase_block(NandFlash* s) {
        // Rounds the address down to the start of its block. With 512-byte pages and 32 pages per
        // block, 0x12345 becomes 0x12000, so page 0x123 turns into page 0x120.
        s->addr &= ~((uint64_t{1} << (s->addr_shift + s->erase_shift)) - 1);
        const uint64_t page = s->addr >> s->addr_shift;
        if (page >= s->pages) {
            return;
        }
        const uint64_t block_pages = uint64_t{1} << s->erase_shift;
        if (!s->blk) {
            // Erased flash reads as all ones, in the spare areas too.
            memset(s->storage.data() + page * SPAN, 0xff, SPAN * block_pages);
        } else if (!s->mem_oob) {
            int64_t i = int64_t(page * SPAN);
            // A block of 16 small pages is 8448 bytes, or 16.5 sectors. Block 0 therefore ends in
            // the middle of sector 16 and block 1 starts there, so that sector must be read,
            // changed in part and written back to keep the neighbour's half.
            const int64_t end = int64_t((page + block_pages) * SPAN);
            std::array<uint8_t, 512> buf;
            // The first and the last sector are only partly the block's.
            if (i & 511) {
                if (blk_pread(s->blk, i & ~511, 512, buf.data(), 0) < 0) {
                    error_report_msg("%s: read error in sector %lu", ERASE, uint64_t(i >> 9));
                    s->status |= NAND_IOSTATUS_ERROR;
                }
                // For the block starting at 8448 this is 8704, so bytes 256 to 511 of the sector
                // are erased. Taking the smaller value keeps the fill inside the block.
                const int64_t stop = std::min<int64_t>((i | 511) + 1, end);
                memset(buf.data() + (i & 511), 0xff, size_t(stop - i));
                if (blk_pwrite(s->blk, i & ~511, 512, buf.data(), 0) < 0) {
                    error_report_msg("%s: write error in sector %lu", ERASE, uint64_t(i >> 9));
                    s->status |= NAND_IOSTATUS_ERROR;
                }
                i = stop;
            }
            buf.fill(0xff);
            for (; i + 512 <= end; i += 512) {
                if (blk_pwrite(s->blk, i, 512, buf.data(), 0) < 0) {
                    error_report_msg("%s: write error in sector %lu", ERASE, uint64_t(i >> 9));
                    s->status |= NAND_IOSTATUS_ERROR;
                }
            }
            // What is left is less than a sector: for the block ending at 8448, the 256 bytes from
            // 8192.
            if (i < end) {
                if (blk_pread(s->blk, i, 512, buf.data(), 0) < 0) {
                    error_report_msg("%s: read error in sector %lu", ERASE, uint64_t(i >> 9));
                    s->status |= NAND_IOSTATUS_ERROR;
                }
                memset(buf.data(), 0xff, size_t(end - i));
                if (blk_pwrite(s->blk, i, 512, buf.data(), 0) < 0) {
                    error_report_msg("%s: write error in sector %lu", ERASE, uint64_t(i >> 9));
                    s->status |= NAND_IOSTATUS_ERROR;
                }
            }
        } else {
            // The spare areas are erased in memory; the loop below erases the main areas, which
            // are sector-aligned on the drive in this layout.
            memset(s->storage.data() + page * OOB, 0xff, OOB * block_pages);
            std::array<uint8_t, 512> buf;
            buf.fill(0xff);
            const int64_t start = int64_t(page * PAGE);
            for (int64_t i = 0; i < int64_t(PAGE * block_pages); i += 512) {
                if (blk_pwrite(s->blk, start + i, 512, buf.data(), 0) < 0) {
                    error_report_msg("%s: write error in sector %lu", ERASE, uint64_t((start + i) >> 9));
                    s->status |= NAND_IOSTATUS_ERROR;
                }
            }
        }
    }

    // Fills `io` for a read from column `offset` of the page and sets the cursor. The caller sets
    // the byte count. A page beyond the chip leaves buffer and cursor as they were.
    static void load_page(NandFlash* s, uint64_t addr, uint64_t offset) {
        const uint64_t page = addr >> s->addr_shift;
        if (page >= s->pages) {
            return;
        }
        if (offset > SPAN) {
            // A column past the spare area reads nothing.
            s->ioaddr = 0;
            return;
        }
        if (!s->blk) {
            // Here the wanted column lands at the start of `io`, so the cursor is 0. The drive
            // layouts below load the page from column 0 and move the cursor to the column instead.
            // At offset == SPAN this copies nothing.
            memcpy(s->io, s->storage.data() + page * SPAN + offset, SPAN - offset);
            s->ioaddr = 0;
        } else if (!s->mem_oob) {
            if (read(s, int64_t(page * SPAN), s->io, WINDOW) < 0) {
                error_report_msg("%s: read error in sector %lu", LOAD, uint64_t((page * SPAN) >> 9));
            }
            s->ioaddr = uint32_t(offset);
        } else {
            if (blk_pread(s->blk, int64_t(page * PAGE), PAGE, s->io, 0) < 0) {
                error_report_msg("%s: read error in sector %lu", LOAD, uint64_t((page * PAGE) >> 9));
            }
            // Placing the spare area right behind the main area makes the buffer look like an
            // interleaved page, so one cursor works for both.
            memcpy(s->io + PAGE, s->storage.data() + page * OOB, OOB);
            s->ioaddr = uint32_t(offset);
        }
    }

    // Needs `size` to be set already. For 16 MiB of 512-byte pages it yields 32768 pages.
    static void init(NandFlash* s) {
        s->oob_shift = PAGE_SHIFT - 5;
        s->pages = uint32_t(s->size >> PAGE_SHIFT);
        s->addr_shift = PAGE == 512 ? 8 : 16;
        s->blk_erase = erase_block;
        s->blk_write = write_page;
        s->blk_load = load_page;
    }
};

// ---- Behaviour ----

void nand_reset(NandFlash* s) {
    // Runs both for a device reset and for the reset command. Flash contents and pin levels stay
    // as they are. The chip is left in read mode at address 0 with nothing buffered, so the next
    // read cycle loads page 0.
    s->cmd = NAND_CMD_READ0;
    s->addr = 0;
    s->addrlen = 0;
    s->iolen = 0;
    s->offset = 0;
    s->status &= NAND_IOSTATUS_UNPROTCT;  // the fail bit goes too
    s->status |= NAND_IOSTATUS_READY;
}

/// A byte of the reply, followed by zeros to the width of the bus.
void nand_pushio_byte(NandFlash* s, uint8_t value) {
    // Appends at `iolen`, so callers zero it before the first byte of a reply. On a 16-bit bus the
    // value ends up in the low byte of the word read.
    s->io[s->iolen++] = value;
    for (int shift = 1; shift < s->buswidth; shift++) {
        s->io[s->iolen++] = 0;
    }
}

/// Turns the word column of the address into a byte column, leaving the page bits alone. A small page's byte
/// column needs nine bits: the ninth goes to the offset, as the second half page does on 8-bit parts.
void nand_double_column(NandFlash* s) {
    // On a small page, word column 0x90 is byte column 0x120: 0x20 stays in the address and 0x100
    // goes to the offset. On a large page, word column 0x400 becomes 0x800, the first spare byte.
    const uint64_t mask = nand_column_mask(s);
    const uint64_t column = (s->addr & mask) << 1;
    s->addr = (s->addr & ~mask) | (column & mask);
    if (!nand_large_page(s)) {
        // The cap keeps the offset within the range nand_post_load() accepts: a spare-area offset
        // of 512 plus 256 would be 768 and is held at 528.
        s->offset = std::min(s->offset + int(column & ~mask), int(nand_page_span(s)));
    }
}

void nand_load_for_read(NandFlash* s, uint64_t column) {
    s->blk_load(s, s->addr, column);
    // A column past what the read returns leaves nothing to read.
    const uint64_t end = s->gnd ? nand_page_size(s) : nand_page_span(s);
    // A large page read from column 2040 leaves 72 bytes, or 8 when `gnd` is set.
    s->iolen = column < end ? int(end - column) : 0;
}

// Carries out the command in `cmd`. nand_setio() calls it as soon as the command is latched if no
// address has to follow, and otherwise once enough address cycles are in.
void nand_command(NandFlash* s) {
    switch (s->cmd) {
    // Only empties the buffer; the page is loaded by the first nand_getio() that finds it empty.
    case NAND_CMD_READ0: s->iolen = 0; break;
    case NAND_CMD_READID:
        s->ioaddr = 0;
        s->iolen = 0;
        nand_pushio_byte(s, s->manufacturer_id);
        nand_pushio_byte(s, s->chip_id);
        // Then the third and fourth identification bytes: the organisation of the part.
        nand_pushio_byte(s, 0x51);
        if (nand_large_page(s)) {
            nand_pushio_byte(s, s->buswidth == 2 ? 0x55 : 0x15);
        } else {
            nand_pushio_byte(s, 0xc0);
        }
        break;
    case NAND_CMD_RANDOMREAD2:
    case NAND_CMD_NOSERIALREAD2:
        // Small-page parts do not act on these two commands.
        if (!nand_large_page(s)) {
            break;
        }
        nand_load_for_read(s, s->addr & nand_column_mask(s));
        break;
    case NAND_CMD_RESET: nand_reset(s); break;
    // The address is complete at this point; the data cycles that follow gather in `io` from its
    // start.
    case NAND_CMD_PAGEPROGRAM1:
        s->ioaddr = 0;
        s->iolen = 0;
        break;
    case NAND_CMD_PAGEPROGRAM2:
        // The fail bit tells of the last program or erase.
        s->status &= ~NAND_IOSTATUS_ERROR;
        // With the protect pin active the program is skipped, and no error is raised in the
        // status.
        if (s->wp) {
            s->blk_write(s);
        }
        break;
    case NAND_CMD_BLOCKERASE1: break;
    case NAND_CMD_BLOCKERASE2: {
        // An erase sends page cycles without a column, so the bytes received are masked out and
        // shifted up into the page bits. On a small page, 0x20 then 0x01 give 0x0120, then
        // 0x12000. Eight cycles are a separate case because shifting a 64-bit value by 64 is
        // undefined.
        const uint64_t row_mask = s->addrlen >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * s->addrlen)) - 1;
        s->addr = (s->addr & row_mask) << (nand_large_page(s) ? 16 : 8);
        s->status &= ~NAND_IOSTATUS_ERROR;
        if (s->wp) {
            s->blk_erase(s);
        }
        break;
    }
    case NAND_CMD_READSTATUS:
        s->ioaddr = 0;
        s->iolen = 0;
        // A snapshot of the status as it is now; repeated reads return this byte until another
        // command is sent.
        nand_pushio_byte(s, uint8_t(s->status));
        break;
    default: log_guest_error("nand_command: Unknown NAND command 0x%02x\n", s->cmd); break;
    }
}

// Works out the geometry from the chip id, picks the page operations, then decides where the
// contents live. init() must come before the size comparison, as that needs the page count and the
// spare size.
void nand_realize(NandFlash* s, Error** errp) {
    const NandChipInfo& chip = nand_flash_ids[s->chip_id];
    s->buswidth = uint8_t(chip.width >> 3);
    s->size = uint64_t(chip.size) << 20;
    if (nand_large_page(s)) {
        // 2048-byte pages, 64 to a block.
        s->page_shift = 11;
        s->erase_shift = 6;
    } else {
        s->page_shift = chip.page_shift;
        s->erase_shift = chip.erase_shift;
    }
    if (s->page_shift == 9) {
        NandPages<9>::init(s);
    } else if (s->page_shift == 11) {
        NandPages<11>::init(s);
    } else {
        // An id without a table entry ends up here too, with page_shift 0.
        error_set_msg(errp, "Unsupported NAND block size %#x", 1 << s->page_shift);
        return;
    }
    const uint64_t pagesize = nand_page_span(s);
    s->mem_oob = 1;
    if (s->blk) {
        if (!blk_supports_write_perm(s->blk)) {
            error_set_msg(errp, "Can't use a read-only drive");
            return;
        }
        if (blk_set_perm(s->blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, errp) < 0) {
            return;
        }
        // A drive large enough for the spare areas as well gets the interleaved layout. For 16 MiB
        // of small pages that takes 32768 * 528 = 17301504 bytes; with less, the drive holds main
        // areas only.
        if (blk_getlength(s->blk) >= int64_t(uint64_t(s->pages) * pagesize)) {
            s->mem_oob = 0;
        }
    }
    if (!s->blk) {
        s->storage.assign(uint64_t(s->pages) * pagesize, 0xff);
    } else if (s->mem_oob) {
        // Spare areas kept in memory start out erased, whatever the drive holds.
        s->storage.assign(uint64_t(s->pages) * nand_oob_size(s), 0xff);
    }
    s->ioaddr = 0;
}

int nand_pre_save(NandFlash* s) {
    s->ioaddr_vmstate = s->ioaddr;
    return 0;
}

/// The cursor, the bytes left at it, the address cycles and the column offset index the buffer and the address.
int nand_post_load(NandFlash* s, int) {
    // Checked ahead of the sum below, so that adding `iolen` cannot wrap around 32 bits.
    if (s->ioaddr_vmstate > uint32_t(NAND_IOBUF_SIZE)) {
        return -EINVAL;
    }
    if (s->iolen < 0 || s->ioaddr_vmstate + uint32_t(s->iolen) > NAND_IOBUF_SIZE || s->addrlen < 0 || s->addrlen > 8 ||
        s->offset < 0 || s->offset > int(nand_page_span(s))) {
        return -EINVAL;
    }
    s->ioaddr = s->ioaddr_vmstate;
    return 0;
}

// `ioaddr` travels as `ioaddr_vmstate`. Geometry is not listed, because nand_realize() derives it
// again from the chip id.
constexpr VMStateField nand_fields[] = {
    VMSTATE(NandFlash, cle),
    VMSTATE(NandFlash, ale),
    VMSTATE(NandFlash, ce),
    VMSTATE(NandFlash, wp),
    VMSTATE(NandFlash, gnd),
    VMSTATE_BUFFER(NandFlash, io),
    VMSTATE(NandFlash, ioaddr_vmstate),
    VMSTATE(NandFlash, iolen),
    VMSTATE(NandFlash, cmd),
    VMSTATE(NandFlash, addr),
    VMSTATE(NandFlash, addrlen),
    VMSTATE(NandFlash, status),
    VMSTATE(NandFlash, offset),
};

constexpr VMStateDescription nand_vmstate{
    .name = "nand",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<nand_post_load>,
    .pre_save = hook<nand_pre_save>,
    .fields = nand_fields,
};

// nand_realize() reads these, so they must be set before it runs. The default chip id 0 has no
// table entry and makes it fail.
constexpr Property nand_properties[] = {
    PROPERTY(NandFlash, manufacturer_id, "manufacturer_id", uint8_t{0}),
    PROPERTY(NandFlash, chip_id, "chip_id", uint8_t{0}),
    PROPERTY(NandFlash, blk, "drive"),
};

void nand_class_init(DeviceClass* dc) {
    dc->realize = hook<nand_realize>;
    dc->reset = hook<nand_reset>;
    dc->vmsd = &nand_vmstate;
    dc->categories |= DEVICE_CATEGORY_STORAGE;
    device_class_set_props(dc, nand_properties);
}

const TypeRegistration<NandFlash> nand_type{{
    .name = TYPE_NAND,
    .parent = TYPE_DEVICE,
    .class_init = hook<nand_class_init>,
}};

}  // namespace

// Records the pin levels, which decide how the following nand_setio() and nand_getio() calls are
// taken. Call it before each change of cycle type.
void nand_setpins(Device* dev, uint8_t cle, uint8_t ale, uint8_t ce, uint8_t wp, uint8_t gnd) {
    NandFlash* s = nand_of(dev);
    s->cle = cle;
    s->ale = ale;
    s->ce = ce;
    s->wp = wp;
    s->gnd = gnd;
    if (wp) {
        s->status |= NAND_IOSTATUS_UNPROTCT;
    } else {
        s->status &= ~NAND_IOSTATUS_UNPROTCT;
    }
}

// Always ready: loads, programs and erases finish within the call that starts them.
void nand_getpins(Device*, int* rb) { *rb = 1; }

// One write cycle on the bus. With CLE the value is a command, with ALE an address byte, with
// neither it is program data.
void nand_setio(Device* dev, uint32_t value) {
    NandFlash* s = nand_of(dev);
    if (!s->ce && s->cle) {
        if (nand_large_page(s)) {
            // The second half of a large-page read needs no action, since the load waits for the
            // first nand_getio(). Returning here keeps the command and the address.
            if (value == NAND_CMD_LPREAD2 && s->cmd == NAND_CMD_READ0) {
                return;
            }
            // Starts a column change within the same page: the page bits stay, and the next cycles
            // refill the column from byte 0. The new column takes effect with the second command
            // of the pair.
            if (value == NAND_CMD_RANDOMREAD1) {
                s->addr &= ~nand_column_mask(s);
                s->addrlen = 0;
                return;
            }
        }
        if (value == NAND_CMD_READ0) {
            s->offset = 0;
        } else if (value == NAND_CMD_READ1) {
            // Selects the second half of a small page: column 0x10 then means byte 0x110. From
            // here on it is an ordinary read, as is the spare-area command below.
            s->offset = 0x100;
            value = NAND_CMD_READ0;
        } else if (value == NAND_CMD_READ2) {
            s->offset = int(nand_page_size(s));
            value = NAND_CMD_READ0;
        }
        s->cmd = value;
        // These act at once. Read, read-id and the start of a program wait for their address
        // cycles below. The offset is left alone, so a read command sent before a program also
        // selects the area to be programmed.
        if (s->cmd == NAND_CMD_READSTATUS || s->cmd == NAND_CMD_PAGEPROGRAM2 || s->cmd == NAND_CMD_BLOCKERASE1 ||
            s->cmd == NAND_CMD_BLOCKERASE2 || s->cmd == NAND_CMD_NOSERIALREAD2 || s->cmd == NAND_CMD_RANDOMREAD2 ||
            s->cmd == NAND_CMD_RESET) {
            nand_command(s);
        }
        // Cleared after nand_command(), because the second erase command uses the count to know
        // how many page bytes arrived.
        if (s->cmd != NAND_CMD_RANDOMREAD2) {
            s->addrlen = 0;
        }
    }

    if (s->ale) {
        // The register holds eight cycles; more would lie beyond it.
        if (s->addrlen < 8) {
            // Cycles arrive low byte first. On a large page 0x00, 0x08, 0x05, 0x00 give
            // 0x00050800: column 0x800, page 5.
            const unsigned shift = unsigned(s->addrlen) * 8;
            s->addr &= ~(uint64_t{0xff} << shift);
            s->addr |= uint64_t(value & 0xff) << shift;
        }
        s->addrlen++;
        switch (s->addrlen) {
        case 1:
            if (s->cmd == NAND_CMD_READID) {
                nand_command(s);
            }
            break;
        case 2:
            // A 16-bit part counts the column of a read or program in words; the register keeps bytes.
            if (s->buswidth == 2 && (s->cmd == NAND_CMD_READ0 || s->cmd == NAND_CMD_PAGEPROGRAM1)) {
                nand_double_column(s);
            }
            break;
        case 3:
            // Three cycles are enough to start on a small page. A fourth on bigger parts still
            // reaches `addr` in time, as the address is not used before the data is read or the
            // program confirmed.
            if (!nand_large_page(s) && (s->cmd == NAND_CMD_READ0 || s->cmd == NAND_CMD_PAGEPROGRAM1)) {
                nand_command(s);
            }
            break;
        case 4:
            // Below 256 MiB there are at most 65536 pages of 2048 bytes, so two page bytes follow
            // the two column bytes. From 256 MiB on a third page byte is needed, hence five
            // cycles.
            if (nand_large_page(s) && nand_flash_ids[s->chip_id].size < 256 &&
                (s->cmd == NAND_CMD_READ0 || s->cmd == NAND_CMD_PAGEPROGRAM1)) {
                nand_command(s);
            }
            break;
        case 5:
            if (nand_large_page(s) && nand_flash_ids[s->chip_id].size >= 256 &&
                (s->cmd == NAND_CMD_READ0 || s->cmd == NAND_CMD_PAGEPROGRAM1)) {
                nand_command(s);
            }
            break;
        default: break;
        }
    }

    if (!s->cle && !s->ale && s->cmd == NAND_CMD_PAGEPROGRAM1) {
        // Data beyond the page and its spare area is ignored, which also keeps the index inside
        // `io`.
        if (s->iolen >= 0 && s->iolen < int(nand_page_span(s))) {
            for (int i = 0; i < s->buswidth; i++) {
                // Low byte first: 0xabcd on a 16-bit bus is stored as 0xcd, 0xab.
                s->io[s->iolen++] = uint8_t(value >> (8 * i));
            }
        }
    }
}

// One read cycle on the bus. Returns 0 when the chip is not selected or nothing is left to read.
uint32_t nand_getio(Device* dev) {
    NandFlash* s = nand_of(dev);
    // Loads the page for a sequential read.
    if (!s->iolen && s->cmd == NAND_CMD_READ0) {
        const uint64_t column = (s->addr & nand_column_mask(s)) + uint64_t(s->offset);
        // The offset applies to this load alone; later ones go by the address, which has moved
        // along with the bytes read.
        s->offset = 0;
        nand_load_for_read(s, column);
    }
    if (s->ce || s->iolen <= 0) {
        return 0;
    }
    uint32_t x = 0;
    for (int i = 0; i < s->buswidth && s->ioaddr + uint32_t(i) < uint32_t(NAND_IOBUF_SIZE); i++) {
        x |= uint32_t(s->io[s->ioaddr + uint32_t(i)]) << (8 * i);
    }
    // The status byte repeats for every read.
    if (s->cmd != NAND_CMD_READSTATUS) {
        s->addr += s->buswidth;
        s->ioaddr += s->buswidth;
        // Stops at 0 when fewer bytes than the bus width were left.
        s->iolen = std::max(s->iolen - s->buswidth, 0);
    }
    return x;
}

// In bits, 8 or 16; the field counts bytes.
int nand_getbuswidth(Device* dev) { return nand_of(dev)->buswidth << 3; }

// Creates and realizes a chip. `blk` may be null, which gives a chip held wholly in memory that
// starts out erased. The id is checked first, as it would be cut to a byte below.
Device* nand_init(BlockBackend* blk, int manf_id, int chip_id) {
    if (chip_id < 0 || chip_id > 0xff || nand_flash_ids[size_t(chip_id)].size == 0) {
        hardware_error("%s: Unsupported NAND chip ID.\n", "nand_init");
    }
    Device* dev = zdev_new(TYPE_NAND);
    zdev_prop_set_uint8(dev, "manufacturer_id", uint8_t(manf_id));
    zdev_prop_set_uint8(dev, "chip_id", uint8_t(chip_id));
    if (blk) {
        zdev_prop_set_drive_err(dev, "drive", blk, &error_fatal);
    }
    zdev_realize_and_unref(dev, nullptr, &error_fatal);
    return dev;
}

}  // namespace zova
