// OneNAND flash: the buffer RAM that the guest reaches directly, the boot commands written into BootRAM, the
// register file with its commands that move sectors between the buffers and the array, block locking and the OTP
// area. Every command completes at once.

#include "hw/block/onenand.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/block_prop.h"
#include "hw/block/ecc.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// A block is 2^17 bytes, which is 128 KiB or BLOCK_SECTORS sectors. Realize counts blocks with
// this shift while the commands multiply by BLOCK_SECTORS, so the two have to change together.
constexpr int BLOCK_SHIFT = 6 + 11;  ///< 64 pages of 2 KiB.
constexpr int PAGE_SECTORS = 4;
constexpr int BLOCK_SECTORS = 256;
constexpr size_t SECTOR = 512;
constexpr size_t SPARE = 16;
// Room for OTP_SECTORS sectors of 512 bytes, 0x20000 in all, and then their 16-byte spares, 0x1000
// more. It is laid out like the main array, so the same transfer code serves both.
constexpr size_t OTP_SIZE = 0x21000;
constexpr int OTP_SECTORS = 256;

// Word offsets of the window.
enum : hwaddr {
    // Each offset is shifted left by `shift` to get a byte address. With a shift of 1, the 0x200
    // words before DATARAM0 are 1 KiB, or two sectors, and the 0x400 words up to DATARAM1 are one
    // 2 KiB page.
    BOOTRAM = 0x0000,
    DATARAM0 = 0x0200,
    DATARAM1 = 0x0600,
    BOOTRAM_SPARE = 0x8000,
    DATARAM0_SPARE = 0x8010,
    DATARAM1_SPARE = 0x8030,
    RAM_WORDS = 0xc000,
    WINDOW_WORDS = 0x10000,
};

// Interrupt and controller status.
constexpr uint16_t ONEN_INT = 1u << 15;
constexpr uint16_t ONEN_INT_RI = 1u << 7;
constexpr uint16_t ONEN_INT_WI = 1u << 6;
constexpr uint16_t ONEN_INT_EI = 1u << 5;
constexpr uint16_t ONEN_INT_RSTI = 1u << 4;
// These four error bits are the ones that STATUS_KEPT_WITHOUT_INT masks out, so a new error bit
// needs that mask changed as well.
constexpr uint16_t ONEN_ERR_CMD = 1u << 10;
constexpr uint16_t ONEN_ERR_ERASE = 1u << 11;
constexpr uint16_t ONEN_ERR_PROG = 1u << 12;
constexpr uint16_t ONEN_ERR_LOAD = 1u << 13;

// Block lock states.
constexpr uint8_t ONEN_LOCK_LOCKTIGHTEN = 1;
// Lock and unlock commands move a block between this state and the unlocked one. Neither can take
// a block out of lock-tight; a cold reset does.
constexpr uint8_t ONEN_LOCK_LOCKED = 2;
constexpr uint8_t ONEN_LOCK_UNLOCKED = 4;

struct OneNandFlash : SysBusDevice {
    uint16_t manufacturer_id = 0;
    uint16_t device_id = 0;
    uint16_t version_id = 0;
    // Turns a byte address into a word offset: 0 or 1, checked in realize.
    int32_t shift = 0;
    IRQ* intr = nullptr;
    BlockBackend* blk = nullptr;
    // The drive behind the array in use. Null means that transfers go to `current` in memory,
    // which is so without a drive and also in OTP mode with one.
    BlockBackend* blk_cur = nullptr;
    // The array when there is no drive: all main sectors first, then 16 spare bytes for each.
    // Empty when a drive is present.
    std::vector<uint8_t> image;
    std::vector<uint8_t> otp = std::vector<uint8_t>(OTP_SIZE, 0xff);
    // Points into `image` or `otp` and owns nothing. It is null while a drive is in use, so
    // transfers test `blk_cur` before they touch it.
    uint8_t* current = nullptr;
    MemoryRegion ram;
    MemoryRegion mapped_ram;
    MemoryRegion iomem;
    MemoryRegion container;
    // Used only in the saved state, to stand for the `current` pointer: 1 for the OTP area, 2 for
    // the memory image, 0 otherwise.
    uint8_t current_direction = 0;
    uint8_t* boot[2] = {};     ///< Main and spare.
    uint8_t* data[2][2] = {};  ///< DataRAM 0 and 1, main and spare.
    // Set to 1 between the two writes of a boot load command.
    int32_t cycle = 0;
    int32_t otpmode = 0;
    // Entries 0 and 7 give the block and the sector of a command; entries 2 and 3 give the
    // destination of a copy-back.
    uint16_t addr[8] = {};
    uint16_t unladdr[8] = {};
    // Four bits: bit 3 picks DataRAM over BootRAM, bit 2 picks which DataRAM, and the low two bits
    // pick the sector within it.
    int32_t bufaddr = 0;
    // Sectors moved by one command, 1 to 4.
    int32_t count = 0;
    uint16_t command = 0;
    uint16_t config[2] = {};
    uint16_t status = 0;
    uint16_t intstatus = 0;
    uint16_t wpstatus = 0;
    EccState ecc;
    int density_mask = 0;
    int secs = 0;
    // Sectors of the array in use. It bounds the transfers and also marks where the spare area
    // begins, so it has to change together with `blk_cur` and `current`.
    int32_t secs_cur = 0;
    int blocks = 0;
    // One lock state per block, sized in realize from the device id.
    std::vector<uint8_t> blockwp;
};

// The cast is unchecked, so the caller must pass a device of this type.
OneNandFlash* onenand_of(Device* dev) { return static_cast<OneNandFlash*>(dev); }

void onenand_intr_update(OneNandFlash* s) {
    // Bit 6 of the first configuration word sets the polarity. While it is 1, as after a reset,
    // the line equals interrupt bit 15; while it is 0, the line is the inverse. Hence the level
    // has to be worked out again after a write to either register.
    const int level = ((s->intstatus >> 15) ^ (~s->config[0] >> 6)) & 1;
    zova_set_irq(s->intr, level);
}

// Both kinds of reset clear the command and address state and leave OTP mode. Only a cold one
// locks all blocks again and reloads the boot data, so block locks outlive a reset command.
void onenand_reset(OneNandFlash* s, bool cold) {
    s->bufaddr = 0;
    s->count = 1;
    s->command = 0;
    s->config[0] = 0x40c0;
    s->config[1] = 0x0000;
    zova_set_irq(s->intr, (s->intstatus & ONEN_INT) != 0);
    for (uint16_t& a : s->addr) {
        a = 0;
    }
    s->status = 0x0000;
    s->unladdr[0] = 0;
    s->unladdr[1] = 0;
    s->cycle = 0;
    s->otpmode = 0;
    // These three lines undo the OTP command by going back to the drive or the image with the full
    // sector count. They have to precede the boot load below, which reads through `blk_cur`.
    s->blk_cur = s->blk;
    s->current = s->blk ? nullptr : s->image.data();
    s->secs_cur = s->secs;
    s->wpstatus = 0x0002;
    if (cold) {
        s->intstatus = ONEN_INT | ONEN_INT_RI;
        std::fill(s->blockwp.begin(), s->blockwp.end(), ONEN_LOCK_LOCKED);
        // The 4 KiB read is larger than the boot buffer and runs on into the DataRAMs that follow
        // it. With a shift of 1 it fills 1 KiB of BootRAM, the 2 KiB of DataRAM 0 and the first 1
        // KiB of DataRAM 1.
        if (s->blk_cur && blk_pread(s->blk_cur, 0, 8 * SECTOR, s->boot[0], 0) < 0) {
            hardware_error("%s: Loading the BootRAM failed.\n", "onenand_reset");
        }
    } else {
        s->intstatus = ONEN_INT | ONEN_INT_RSTI;
    }
}

void onenand_system_reset(OneNandFlash* s) { onenand_reset(s, true); }

// ---- Sector transfers: false on failure ----

/// Whether sectors `sec` .. `sec` + `secn` - 1 lie on the chip; past them a drive holds the spare area.
bool onenand_on_chip(const OneNandFlash* s, int64_t sec, int64_t secn) { return sec >= 0 && sec + secn <= s->secs_cur; }

bool onenand_load_main(OneNandFlash* s, int64_t sec, int secn, uint8_t* dest) {
    const size_t len = size_t(secn) * SECTOR;
    // A run that does not fit is refused whole, before anything is copied.
    if (!onenand_on_chip(s, sec, secn)) {
        return false;
    }
    if (s->blk_cur) {
        return blk_pread(s->blk_cur, sec * int64_t(SECTOR), int64_t(len), dest, 0) >= 0;
    }
    memcpy(dest, s->current + sec * int64_t(SECTOR), len);
    return true;
}

// Programming can only clear bits, so the new data is ANDed into the old: 0xf0 programmed with
// 0x3c leaves 0x30. Only an erase sets bits back to one.
bool onenand_prog_main(OneNandFlash* s, int64_t sec, int secn, const uint8_t* src) {
    const size_t len = size_t(secn) * SECTOR;
    if (!onenand_on_chip(s, sec, secn)) {
        return false;
    }
    if (s->blk_cur) {
        // A drive cannot AND in place, so the old sectors are read, merged here and written back.
        // A failed read returns before anything is written.
        std::vector<uint8_t> buf(len);
        if (blk_pread(s->blk_cur, sec * int64_t(SECTOR), int64_t(len), buf.data(), 0) < 0) {
            return false;
        }
        for (size_t i = 0; i < len; i++) {
            buf[i] &= src[i];
        }
        return blk_pwrite(s->blk_cur, sec * int64_t(SECTOR), int64_t(len), buf.data(), 0) >= 0;
    }
    uint8_t* dest = s->current + sec * int64_t(SECTOR);
    for (size_t i = 0; i < len; i++) {
        dest[i] &= src[i];
    }
    return true;
}

/// The spare bytes of each sector sit in the sectors after the main area, 32 to a sector. A run of spares that
/// crosses into the next of those sectors is taken from there.
bool onenand_spare_sector(OneNandFlash* s, int64_t sec, std::array<uint8_t, SECTOR>& buf, bool write) {
    // One sector holds 32 spares of 16 bytes. The spare of sector 70 is in the third sector after
    // the main area, as 70 >> 5 is 2, at byte (70 & 31) * 16 = 96.
    const int64_t at = (int64_t(s->secs_cur) + (sec >> 5)) * int64_t(SECTOR);
    return write ? blk_pwrite(s->blk_cur, at, SECTOR, buf.data(), 0) >= 0
                 : blk_pread(s->blk_cur, at, SECTOR, buf.data(), 0) >= 0;
}

bool onenand_load_spare(OneNandFlash* s, int64_t sec, int secn, uint8_t* dest) {
    if (!onenand_on_chip(s, sec, secn)) {
        return false;
    }
    if (s->blk_cur) {
        std::array<uint8_t, SECTOR> buf;
        for (int i = 0; i < secn; i++) {
            // The buffer is filled for the first sector and again at each multiple of 32. Loading
            // four spares from sector 30 reads once for 30 and 31, and once more for 32 and 33.
            if ((i == 0 || ((sec + i) & 31) == 0) && !onenand_spare_sector(s, sec + i, buf, false)) {
                return false;
            }
            memcpy(dest + size_t(i) * SPARE, buf.data() + ((sec + i) & 31) * SPARE, SPARE);
        }
        return true;
    }
    // In memory the spares are packed in sector order right after the main area, so one copy does
    // it and no boundary matters.
    memcpy(dest, s->current + int64_t(s->secs_cur) * int64_t(SECTOR) + sec * int64_t(SPARE), size_t(secn) * SPARE);
    return true;
}

bool onenand_prog_spare(OneNandFlash* s, int64_t sec, int secn, const uint8_t* src) {
    if (!onenand_on_chip(s, sec, secn)) {
        return false;
    }
    if (s->blk_cur) {
        std::array<uint8_t, SECTOR> buf;
        for (int i = 0; i < secn; i++) {
            const int64_t cur = sec + i;
            // The old contents are needed before the merge, both for the AND and because the other
            // spares in this drive sector must be written back unchanged.
            if ((i == 0 || (cur & 31) == 0) && !onenand_spare_sector(s, cur, buf, false)) {
                return false;
            }
            for (size_t k = 0; k < SPARE; k++) {
                buf[size_t(cur & 31) * SPARE + k] &= src[size_t(i) * SPARE + k];
            }
            // Writes back when the run ends or when the next spare belongs to another drive
            // sector, before `buf` is refilled. If a later step fails, sectors already written
            // stay programmed.
            if ((i + 1 == secn || ((cur + 1) & 31) == 0) && !onenand_spare_sector(s, cur, buf, true)) {
                return false;
            }
        }
        return true;
    }
    uint8_t* dest = s->current + int64_t(s->secs_cur) * int64_t(SECTOR) + sec * int64_t(SPARE);
    for (size_t i = 0; i < size_t(secn) * SPARE; i++) {
        dest[i] &= src[i];
    }
    return true;
}

// Goes sector by sector, setting the main area and its spare to 0xff. A failure stops it there,
// and the sectors before it stay erased.
bool onenand_erase(OneNandFlash* s, int64_t sec, int num) {
    std::array<uint8_t, SECTOR> blank;
    blank.fill(0xff);
    for (int64_t cur = sec; cur < sec + num; cur++) {
        if (!onenand_on_chip(s, cur, 1)) {
            return false;
        }
        if (s->blk_cur) {
            std::array<uint8_t, SECTOR> spare;
            if (blk_pwrite(s->blk_cur, cur * int64_t(SECTOR), SECTOR, blank.data(), 0) < 0 ||
                !onenand_spare_sector(s, cur, spare, false)) {
                return false;
            }
            // Only this sector's 16 bytes are blanked. The drive sector also holds the spares of
            // 31 others, which is why it is read first and written back whole.
            memset(spare.data() + (cur & 31) * SPARE, 0xff, SPARE);
            if (!onenand_spare_sector(s, cur, spare, true)) {
                return false;
            }
        } else {
            memset(s->current + cur * int64_t(SECTOR), 0xff, SECTOR);
            memset(s->current + int64_t(s->secs_cur) * int64_t(SECTOR) + cur * int64_t(SPARE), 0xff, SPARE);
        }
    }
    return true;
}

// ---- Commands ----

int64_t onenand_block(OneNandFlash* s, uint16_t reg) { return (reg & 0xfff) | ((reg & 0x8000) ? s->density_mask : 0); }

int64_t onenand_sector(OneNandFlash* s, uint16_t block_reg, uint16_t sector_reg) {
    // The low eight bits of the sector register count within the block, six for the page and two
    // for the sector in it. Block 3 with 0x05 gives 3 * 256 + 5 = 773, which is page 1, sector 1.
    return onenand_block(s, block_reg) * BLOCK_SECTORS + (sector_reg & 0xff);
}

uint8_t* onenand_main_buffer(OneNandFlash* s) {
    // A `bufaddr` of 0xd, binary 1101, selects DataRAM 1 through bits 3 and 2, then its sector 1
    // through the low bits.
    uint8_t* base = (s->bufaddr & 8) ? s->data[(s->bufaddr >> 2) & 1][0] : s->boot[0];
    return base + (s->bufaddr & 3) * SECTOR;
}

uint8_t* onenand_spare_buffer(OneNandFlash* s) {
    uint8_t* base = (s->bufaddr & 8) ? s->data[(s->bufaddr >> 2) & 1][1] : s->boot[1];
    return base + (s->bufaddr & 3) * SPARE;
}

/// Runs a range command over the blocks of the lock range. `visit` returns false to stop early.
template <class Visit>
void onenand_over_range(OneNandFlash* s, int first, int last, Visit visit) {
    // Both ends are included, and a last block below the first gives an empty range. Blocks
    // handled before an early stop keep their new state.
    for (int b = first; b <= last; b++) {
        if (b >= s->blocks) {
            s->status |= ONEN_ERR_CMD;
            break;
        }
        if (!visit(b)) {
            break;
        }
    }
}

void onenand_command(OneNandFlash* s) {
    // Worked out from the address registers before the switch; erase ignores it and uses the block
    // alone.
    const int64_t sec = onenand_sector(s, s->addr[0], s->addr[7]);
    switch (s->command) {
    case 0x00:  // load a sector's main area
        if (!onenand_load_main(s, sec, s->count, onenand_main_buffer(s))) {
            s->status |= ONEN_ERR_CMD | ONEN_ERR_LOAD;
        }
        // The interrupt is raised whether or not the load worked. The guest learns of a failure
        // from the status bits, and the other transfer commands behave the same way.
        s->intstatus |= ONEN_INT | ONEN_INT_RI;
        break;
    case 0x13:  // load a sector's spare area
        if (!onenand_load_spare(s, sec, s->count, onenand_spare_buffer(s))) {
            s->status |= ONEN_ERR_CMD | ONEN_ERR_LOAD;
        }
        s->intstatus |= ONEN_INT | ONEN_INT_RI;
        break;
    case 0x80:  // program a sector's main area
        if (!onenand_prog_main(s, sec, s->count, onenand_main_buffer(s))) {
            s->status |= ONEN_ERR_CMD | ONEN_ERR_PROG;
        }
        s->intstatus |= ONEN_INT | ONEN_INT_WI;
        break;
    case 0x1a:  // program a sector's spare area
        if (!onenand_prog_spare(s, sec, s->count, onenand_spare_buffer(s))) {
            s->status |= ONEN_ERR_CMD | ONEN_ERR_PROG;
        }
        s->intstatus |= ONEN_INT | ONEN_INT_WI;
        break;
    case 0x1b: {  // copy-back program, through a page buffer of the chip's own
        // The source is given by address registers 0 and 7, the destination by 2 and 3. The
        // temporary page leaves the guest's buffer RAM untouched.
        std::vector<uint8_t> page(size_t(s->count) * SECTOR);
        if (!onenand_load_main(s, sec, s->count, page.data())) {
            s->status |= ONEN_ERR_CMD | ONEN_ERR_PROG;
        }
        if (!onenand_prog_main(s, onenand_sector(s, s->addr[2], s->addr[3]), s->count, page.data())) {
            s->status |= ONEN_ERR_CMD | ONEN_ERR_PROG;
        }
        s->intstatus |= ONEN_INT | ONEN_INT_WI;
        break;
    }
    case 0x23:  // unlock a range of blocks
    case 0x2a:  // lock a range of blocks
        s->intstatus |= ONEN_INT;
        onenand_over_range(s, s->unladdr[0], s->unladdr[1], [s](int b) {
            // The range ends at the first lock-tight block, so unlocked or locked blocks after it
            // are not changed even if they could be.
            if (s->blockwp[size_t(b)] == ONEN_LOCK_LOCKTIGHTEN) {
                return false;
            }
            const uint8_t state = s->command == 0x23 ? ONEN_LOCK_UNLOCKED : ONEN_LOCK_LOCKED;
            s->blockwp[size_t(b)] = state;
            s->wpstatus = state;
            return true;
        });
        break;
    case 0x27:  // unlock all blocks
        s->intstatus |= ONEN_INT;
        onenand_over_range(s, 0, s->blocks - 1, [s](int b) {
            if (s->blockwp[size_t(b)] == ONEN_LOCK_LOCKTIGHTEN) {
                return false;
            }
            s->blockwp[size_t(b)] = ONEN_LOCK_UNLOCKED;
            s->wpstatus = ONEN_LOCK_UNLOCKED;
            return true;
        });
        break;
    case 0x2c:  // lock-tight a range of blocks
        s->intstatus |= ONEN_INT;
        onenand_over_range(s, s->unladdr[0], s->unladdr[1], [s](int b) {
            // An unlocked block has to be locked before it can be made lock-tight; here it is
            // skipped and the range goes on.
            if (s->blockwp[size_t(b)] != ONEN_LOCK_UNLOCKED) {
                s->blockwp[size_t(b)] = ONEN_LOCK_LOCKTIGHTEN;
                s->wpstatus = ONEN_LOCK_LOCKTIGHTEN;
            }
            return true;
        });
        break;
    case 0x71:  // erase suspend
    case 0xb0:  // erase resume
        // Erases finish within their own command, so there is nothing to suspend or resume. Only
        // the suspend reports an interrupt.
        if (s->command == 0x71) {
            s->intstatus |= ONEN_INT;
        }
        break;
    case 0x95:  // multi-block erase
        // Pulses the line, then erases the one block named by address register 0, just as the
        // single-block command does.
        zova_irq_pulse(s->intr);
        [[fallthrough]];
    case 0x94:  // block erase
        if (!onenand_erase(s, onenand_block(s, s->addr[0]) * BLOCK_SECTORS, BLOCK_SECTORS)) {
            s->status |= ONEN_ERR_CMD | ONEN_ERR_ERASE;
        }
        s->intstatus |= ONEN_INT | ONEN_INT_EI;
        break;
    case 0x30:  // erase verify read
        s->intstatus |= ONEN_INT | ONEN_INT_EI;
        break;
    case 0x65:  // OTP access
        s->intstatus |= ONEN_INT;
        // With no current drive, all transfers go to the OTP memory, and the sector count of 256
        // puts its spares at 0x20000. The block register is cleared because block 0 is the only
        // one in range. A reset leaves this mode.
        s->blk_cur = nullptr;
        s->current = s->otp.data();
        s->secs_cur = OTP_SECTORS;
        s->addr[0] = 0;
        s->otpmode = 1;
        break;
    case 0xf0:  // reset
    case 0xf3:  // reset of the NAND core
        onenand_reset(s, false);
        break;
    default:
        // An unknown command still completes with an interrupt, so a guest that waits for one sees
        // the error instead of hanging.
        s->status |= ONEN_ERR_CMD;
        s->intstatus |= ONEN_INT;
        log_guest_error("unknown OneNAND command %x\n", s->command);
        break;
    }
    // Reached by the reset commands too, so the line follows the interrupt status and polarity
    // they have just set.
    onenand_intr_update(s);
}

// ---- The window ----

void onenand_boot_command(OneNandFlash* s, uint64_t value) {
    // The second write of the pair ends the sequence whatever its value is; only 0x00 loads a
    // page, and nothing here is taken as a new command.
    if (s->cycle) {
        s->cycle = 0;
        if (value == 0x00) {
            const int64_t sec = onenand_sector(s, s->addr[0], s->addr[7]);
            // A page past the chip, or a failed read, leaves the DataRAM as it was; on a drive the spare area
            // follows the main area and is no page.
            onenand_load_main(s, sec, PAGE_SECTORS, s->data[0][0]);
            // Moves on to the next page so that repeated loads read in sequence. It wraps within
            // the block: 0xfc + 4 becomes 0, and the block register stays as it is.
            s->addr[7] = (s->addr[7] + PAGE_SECTORS) & 0xff;
        }
        return;
    }
    switch (value) {
    case 0x00e0: s->cycle = 1; break;
    case 0x00f0: onenand_reset(s, false); break;
    case 0x0090:  // identification
        // Each id takes one bus word, with the value in its low byte. With a shift of 1, six bytes
        // are cleared and the ids land at bytes 0, 2 and 4, over the boot data that was there.
        memset(s->boot[0], 0, size_t(3) << s->shift);
        s->boot[0][0] = uint8_t(s->manufacturer_id);
        s->boot[0][size_t(1) << s->shift] = uint8_t(s->device_id);
        s->boot[0][size_t(2) << s->shift] = uint8_t(s->wpstatus);
        break;
    default: log_guest_error("unknown OneNAND boot command %lx\n", value); break;
    }
}

// The registers by word number, from 0xf000 on.

constexpr BitField START_BUFFER_RAM{8, 4};    // which buffer a command starts at
constexpr BitField START_BUFFER_COUNT{0, 2};  // how many sectors: 0 for four
// The low five bits read as zero, though the stored word keeps what was written.
constexpr uint16_t CONFIG1_READ = 0xffe0;
constexpr uint16_t STATUS_KEPT_WITHOUT_INT = 0xc3ff;  // the error bits go once the interrupt is taken

void onenand_log_unknown(const char*, hwaddr offset, bool write) {
    if (write) {
        log_guest_error("write to unknown OneNAND register 0x%x\n", unsigned(offset));
    } else {
        log_guest_error("read of unknown OneNAND register 0x%x\n", unsigned(offset));
    }
}

uint32_t onenand_start_buffer_read(OneNandFlash* s, hwaddr, uint32_t) {
    return uint32_t(START_BUFFER_RAM.make(uint64_t(s->bufaddr)) | uint64_t((s->count - 1) & 2));
}

void onenand_start_buffer_written(OneNandFlash* s, hwaddr, uint32_t, uint32_t value) {
    // A value of 0x0d02 gives buffer 0xd and two sectors; 0x0800 gives buffer 8 and, through the
    // zero count, four sectors.
    s->bufaddr = int32_t(START_BUFFER_RAM.get(value));
    const int32_t count = int32_t(START_BUFFER_COUNT.get(value));
    s->count = count ? count : 4;
}

uint32_t onenand_command_read(OneNandFlash* s, hwaddr, uint32_t) { return s->command; }

// A command waits until the guest has taken note of the last one.
void onenand_command_written(OneNandFlash* s, hwaddr, uint32_t, uint32_t value) {
    // The write is dropped, not queued. A reset leaves the interrupt bit set as well, so the guest
    // has to clear it before its first command.
    if (s->intstatus & ONEN_INT) {
        return;
    }
    s->command = uint16_t(value);
    onenand_command(s);
}

uint32_t onenand_config1_read(OneNandFlash*, hwaddr, uint32_t value) { return value & CONFIG1_READ; }

// The configuration word holds the polarity bit, so a write to it can change the line with no new
// interrupt.
void onenand_intr_written(OneNandFlash* s, hwaddr, uint32_t, uint32_t) { onenand_intr_update(s); }

// Writing the interrupt status keeps the bits written as ones.
uint32_t onenand_intstatus_check(OneNandFlash* s, hwaddr, uint32_t value) { return s->intstatus & value; }

void onenand_intstatus_written(OneNandFlash* s, hwaddr, uint32_t, uint32_t) {
    // Runs after the new interrupt value is stored. Clearing bit 15 is the guest's
    // acknowledgement: it drops the error bits and lets the next command in.
    if (!(s->intstatus & ONEN_INT)) {
        s->status &= STATUS_KEPT_WITHOUT_INT;
    }
    onenand_intr_update(s);
}

// The start block of a range to unlock is also its end until that is written.
uint32_t onenand_unlock_start_read(OneNandFlash* s, hwaddr, uint32_t) { return s->unladdr[0]; }
void onenand_unlock_start_written(OneNandFlash* s, hwaddr, uint32_t, uint32_t value) {
    // The mask works because the block count is a power of two: with 1024 blocks, 0x0405 becomes
    // 5. As this also overwrites the end, the guest has to write the start first.
    s->unladdr[0] = s->unladdr[1] = uint16_t(value & uint32_t(s->blocks - 1));
}

uint32_t onenand_unlock_end_read(OneNandFlash* s, hwaddr, uint32_t) { return s->unladdr[1]; }
void onenand_unlock_end_written(OneNandFlash* s, hwaddr, uint32_t, uint32_t value) {
    s->unladdr[1] = uint16_t(value & uint32_t(s->blocks - 1));
}

uint32_t onenand_ecc_result_read(OneNandFlash*, hwaddr, uint32_t) {
    log_unimp("onenand: ECC result registers unimplemented\n");
    return 0;
}

// Offsets are in words. Rows with a field keep their value in the device, while START_BUFFER,
// COMMAND and the two block rows leave that to their handlers, which split, mask or act on it.
constexpr RegisterRow<OneNandFlash> onenand_rows[] = {
    {.offset = 0xf000,
     .name = "MANUFACTURER_ID",
     .field = register_field<&OneNandFlash::manufacturer_id>,
     .no_write = true},
    {.offset = 0xf001, .name = "DEVICE_ID", .field = register_field<&OneNandFlash::device_id>, .no_write = true},
    {.offset = 0xf002, .name = "VERSION_ID", .field = register_field<&OneNandFlash::version_id>, .no_write = true},
    {.offset = 0xf003, .name = "DATA_BUFFER_SIZE", .reset = 0x0800, .no_write = true},  // one 2 KiB page
    {.offset = 0xf004, .name = "BOOT_BUFFER_SIZE", .reset = 0x0200, .no_write = true},
    {.offset = 0xf005, .name = "BUFFER_AMOUNT", .reset = 0x0201, .no_write = true},  // two data, one boot
    {.offset = 0xf006, .name = "TECHNOLOGY", .no_write = true},                      // single-level cells
    {.offset = 0xf100, .name = "START_ADDRESS", .field = register_field<&OneNandFlash::addr>, .count = 8},
    {.offset = 0xf200,
     .name = "START_BUFFER",
     .post_write = onenand_start_buffer_written,
     .post_read = onenand_start_buffer_read},
    {.offset = 0xf220, .name = "COMMAND", .post_write = onenand_command_written, .post_read = onenand_command_read},
    {.offset = 0xf221,
     .name = "CONFIG1",
     .field = register_field<&OneNandFlash::config, 0>,
     .post_write = onenand_intr_written,
     .post_read = onenand_config1_read},
    {.offset = 0xf222, .name = "CONFIG2", .field = register_field<&OneNandFlash::config, 1>},
    {.offset = 0xf240, .name = "STATUS", .field = register_field<&OneNandFlash::status>, .no_write = true},
    {.offset = 0xf241,
     .name = "INTERRUPT",
     .field = register_field<&OneNandFlash::intstatus>,
     .pre_write = onenand_intstatus_check,
     .post_write = onenand_intstatus_written},
    {.offset = 0xf24c,
     .name = "START_BLOCK",
     .post_write = onenand_unlock_start_written,
     .post_read = onenand_unlock_start_read},
    {.offset = 0xf24d,
     .name = "END_BLOCK",
     .post_write = onenand_unlock_end_written,
     .post_read = onenand_unlock_end_read},
    {.offset = 0xf24e,
     .name = "WRITE_PROTECT_STATUS",
     .field = register_field<&OneNandFlash::wpstatus>,
     .no_write = true},
    {.offset = 0xff00, .name = "ECC_STATUS", .no_write = true},
    {.offset = 0xff01, .name = "ECC_RESULT", .count = 4, .no_write = true, .post_read = onenand_ecc_result_read},
};
// Checks the table at compile time with the same step of 1 that the map below uses.
static_assert(register_rows_valid(onenand_rows, 1));

constexpr RegisterMap<OneNandFlash> onenand_map{
    .rows = onenand_rows,
    .read_prefix = "onenand_read",
    .write_prefix = "onenand_write",
    .step = 1,
    .log_bad_offset = onenand_log_unknown,
};

// The boot buffer's words come first in the window: reading them reads the buffer, writing them gives a boot
// command.
constexpr hwaddr BOOT_WORDS = 0x200;

uint64_t onenand_read(OneNandFlash* s, hwaddr addr, unsigned size) {
    const hwaddr offset = addr >> s->shift;
    // Only the boot words reach this branch, since the RAM alias covers the window from DataRAM 0
    // up to the registers.
    if (offset < BOOT_WORDS) {
        const uint8_t* p = memory_region_get_ram_ptr(&s->ram) + addr;
        uint64_t value = 0;
        // Builds the value low byte first and stops at two bytes whatever the access size: bytes
        // 0x34, 0x12 give 0x1234.
        for (unsigned i = 0; i < std::min(size, 2u); i++) {
            value |= uint64_t(p[i]) << (8 * i);
        }
        return value;
    }
    return register_map_read(onenand_map, s, offset, size);
}

void onenand_write(OneNandFlash* s, hwaddr addr, uint64_t value, unsigned size) {
    const hwaddr offset = addr >> s->shift;
    if (offset < BOOT_WORDS) {
        // The value is taken as a command and not stored, so the guest cannot change BootRAM by
        // writing to it.
        onenand_boot_command(s, value);
        return;
    }
    register_map_write(onenand_map, s, offset, uint32_t(value), size);
}

constexpr MemoryRegionOps onenand_ops{
    .read = hook<onenand_read>,
    .write = hook<onenand_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// ---- Saved state ----

int onenand_pre_save(OneNandFlash* s) {
    // A pointer means nothing in another process, so the array in use is saved as a number. The
    // test for an empty image below keeps a null `current` from matching the null data pointer of
    // an empty vector.
    s->current_direction = 0;
    if (s->current == s->otp.data()) {
        s->current_direction = 1;
    } else if (!s->image.empty() && s->current == s->image.data()) {
        s->current_direction = 2;
    }
    return 0;
}

int onenand_post_load(OneNandFlash* s, int) {
    // The save writes only 0, 1 or 2, so a larger value means a damaged stream and the load is
    // refused.
    if (s->current_direction > 2) {
        return -EINVAL;
    }
    // The buffer and count select within the RAM.
    if (s->count < 1 || s->count > 4 || s->bufaddr < 0 || s->bufaddr > 0xf) {
        return -EINVAL;
    }
    // The array in use, its drive and its sector count follow from the OTP mode, as the OTP command and the reset
    // set them; the sector count bounds every access.
    if (s->otpmode) {
        s->blk_cur = nullptr;
        s->current = s->otp.data();
        s->secs_cur = OTP_SECTORS;
    } else {
        s->blk_cur = s->blk;
        s->current = s->blk ? nullptr : s->image.data();
        s->secs_cur = s->secs;
    }
    // The line's level is not among the saved fields; it is derived again from the restored
    // interrupt status and polarity.
    onenand_intr_update(s);
    return 0;
}

// The array pointers are left out because the load rebuilds them. The length of `blockwp` comes
// from `blocks`, so the loading side has to be realized with the same device id.
constexpr VMStateField onenand_fields[] = {
    VMSTATE(OneNandFlash, current_direction),
    VMSTATE(OneNandFlash, cycle),
    VMSTATE(OneNandFlash, otpmode),
    VMSTATE(OneNandFlash, addr),
    VMSTATE(OneNandFlash, unladdr),
    VMSTATE(OneNandFlash, bufaddr),
    VMSTATE(OneNandFlash, count),
    VMSTATE(OneNandFlash, command),
    VMSTATE(OneNandFlash, config),
    VMSTATE(OneNandFlash, status),
    VMSTATE(OneNandFlash, intstatus),
    VMSTATE(OneNandFlash, wpstatus),
    VMSTATE(OneNandFlash, secs_cur),
    VMSTATE_VBUFFER(OneNandFlash, blockwp, blocks),
    VMSTATE(OneNandFlash, ecc.cp),
    VMSTATE(OneNandFlash, ecc.lp),
    VMSTATE(OneNandFlash, ecc.count),
    VMSTATE_BUFFER(OneNandFlash, otp),
};

constexpr VMStateDescription onenand_vmstate{
    .name = "onenand",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<onenand_post_load>,
    .pre_save = hook<onenand_pre_save>,
    .fields = onenand_fields,
};

// ---- Life cycle ----

void onenand_realize(OneNandFlash* s, Error** errp) {
    if (s->shift != 0 && s->shift != 1) {
        error_set_msg(errp, "shift must be 0 (8-bit bus) or 1 (16-bit bus), not %d", s->shift);
        return;
    }
    // Bits 4 to 6 of the device id give the size as 16 MiB shifted left by n. An id of 0x30 gives
    // n = 3: 128 MiB, 1024 blocks and 262144 sectors.
    const int n = (s->device_id >> 4) & 7;
    const uint64_t size = uint64_t{1} << (24 + n);
    s->blocks = int(size >> BLOCK_SHIFT);
    s->secs = int(size >> 9);
    s->blockwp.assign(size_t(s->blocks), ONEN_LOCK_LOCKED);
    // When device id bit 3 is set, bit 15 of a block register selects the upper half of the chip.
    // With n = 3 the mask is 512, so a register of 0x8003 means block 515.
    s->density_mask = (s->device_id & 8) ? 1 << (6 + n) : 0;
    memory_region_init_with_ops(&s->iomem, s, &onenand_ops, s, TYPE_ONENAND, WINDOW_WORDS << s->shift);
    if (s->blk) {
        // Programs and erases write to the drive, so one that cannot be written is refused here,
        // before the RAM, the interrupt and the saved state are set up.
        if (!blk_supports_write_perm(s->blk)) {
            error_set_msg(errp, "Can't use a read-only drive");
            return;
        }
        if (blk_set_perm(s->blk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, errp) < 0) {
            return;
        }
        s->blk_cur = s->blk;
    } else {
        // A blank chip reads as all ones. The extra 1/32 is the spare area, 16 bytes for every
        // 512.
        s->image.assign(size + (size >> 5), 0xff);
    }
    memory_region_init_ram_nomigrate(&s->ram, s, "onenand.ram", RAM_WORDS << s->shift, &error_fatal);
    vmstate_register_ram_region_global(&s->ram);
    uint8_t* ram = memory_region_get_ram_ptr(&s->ram);
    // These pointers reach into the same RAM that the guest sees, so a load command's data is
    // visible to the guest at once, without a further copy.
    s->boot[0] = ram + (BOOTRAM << s->shift);
    s->boot[1] = ram + (BOOTRAM_SPARE << s->shift);
    s->data[0][0] = ram + (DATARAM0 << s->shift);
    s->data[0][1] = ram + (DATARAM0_SPARE << s->shift);
    s->data[1][0] = ram + (DATARAM1 << s->shift);
    s->data[1][1] = ram + (DATARAM1_SPARE << s->shift);
    // The alias starts at DataRAM 0 and leaves BootRAM out, so that accesses there still reach the
    // handlers that interpret boot commands.
    memory_region_init_as_alias(&s->mapped_ram, s, "onenand-mapped-ram", &s->ram, DATARAM0 << s->shift,
                                (RAM_WORDS - DATARAM0) << s->shift);
    memory_region_init_container(&s->container, s, TYPE_ONENAND, WINDOW_WORDS << s->shift);
    memory_region_attach_subregion_prio(&s->container, 0, &s->iomem, 0);
    // The higher priority puts the buffer RAM in front of the handlers where they overlap; the
    // boot words and the registers stay with the handlers.
    memory_region_attach_subregion_prio(&s->container, DATARAM0 << s->shift, &s->mapped_ram, 1);
    sysbus_init_irq(s, &s->intr);
    sysbus_init_mmio(s, &s->container);
    // Packs the shift and the low bytes of the three ids, so the saved state is found again by
    // configuration. Shift 1 with ids 0x12, 0x34 and 0x56 gives 0x01123456.
    const uint32_t instance_id = uint32_t(s->shift & 0x7f) << 24 | uint32_t(s->manufacturer_id & 0xff) << 16 |
                                 uint32_t(s->device_id & 0xff) << 8 | uint32_t(s->version_id & 0xff);
    vmstate_register_with_alias_id(s, instance_id, &onenand_vmstate, s, -1, 0, nullptr);
}

// Has to name the same description and object that realize registered.
void onenand_unrealize(OneNandFlash* s) { vmstate_deregister(s, &onenand_vmstate, s); }

constexpr Property onenand_properties[] = {
    PROPERTY(OneNandFlash, manufacturer_id, "manufacturer_id", uint16_t{0}),
    PROPERTY(OneNandFlash, device_id, "device_id", uint16_t{0}),
    PROPERTY(OneNandFlash, version_id, "version_id", uint16_t{0}),
    PROPERTY(OneNandFlash, shift, "shift", int32_t{0}),
    PROPERTY(OneNandFlash, blk, "drive"),
};

void onenand_class_init(DeviceClass* dc) {
    dc->realize = hook<onenand_realize>;
    dc->unrealize = hook<onenand_unrealize>;
    // The machine's reset is the cold one; the guest's reset commands call `onenand_reset`
    // directly with `cold` false.
    dc->reset = hook<onenand_system_reset>;
    device_class_set_props(dc, onenand_properties);
}

const TypeRegistration<OneNandFlash> onenand_type{{
    .name = TYPE_ONENAND,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<onenand_class_init>,
}};

}  // namespace

// A view of the device's own bytes, not a copy: what the caller writes is what OTP mode reads. It
// is valid only while the device exists.
std::span<uint8_t> onenand_otp_area(Device* dev) { return onenand_of(dev)->otp; }

}  // namespace zova
