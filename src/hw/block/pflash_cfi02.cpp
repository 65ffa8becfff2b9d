// Parallel NOR flash with the AMD command set: the unlock cycles, autoselect, the CFI query, program, chip and
// sector erase with their timed status bits, erase suspend and resume, and unlock bypass. The array sits in a
// ROM-device region that serves reads itself while the flash is idle.

#include "hw/block/pflash_cfi02.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/block_prop.h"
#include "hw/block/block_image.h"
#include "hw/block/pflash_trace.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr int PFLASH_MAX_ERASE_REGIONS = 4;
constexpr size_t CFI_TABLE_SIZE = 0x4d;
/// Reads in the idle state after which the array is again read directly.
constexpr int PFLASH_ROMD_READ_LIMIT = 42;
/// The time a sector-erase command leaves for the next one, before the erase itself starts.
constexpr int64_t ERASE_WINDOW_NS = 50'000;

// Status bits.
constexpr uint8_t DQ7 = 0x80;
constexpr uint8_t DQ6 = 0x40;
constexpr uint8_t DQ3 = 0x08;
constexpr uint8_t DQ2 = 0x04;

ZOVA_TRACE_EVENT(pflash_read_done, "%s: ID:0x%lx ret:0x%lx");
ZOVA_TRACE_EVENT(pflash_unlock0_failed, "%s: unlock0 failed 0x%lx 0x%02x 0x%04x");
ZOVA_TRACE_EVENT(pflash_unlock1_failed, "%s: unlock1 failed 0x%lx 0x%02x");
ZOVA_TRACE_EVENT(pflash_write_failed, "%s: command failed 0x%lx 0x%02x");
ZOVA_TRACE_EVENT(pflash_write_start, "%s: starting command 0x%02x");
ZOVA_TRACE_EVENT(pflash_write_unknown, "%s: unknown command 0x%02x");
ZOVA_TRACE_EVENT(pflash_write_invalid, "%s: invalid write for command 0x%02x");
ZOVA_TRACE_EVENT(pflash_write_invalid_command, "%s: invalid command 0x%02x (wc 5)");
ZOVA_TRACE_EVENT(pflash_chip_erase_start, "%s: start chip erase");
ZOVA_TRACE_EVENT(pflash_chip_erase_invalid, "%s: chip erase: invalid address 0x%lx");
ZOVA_TRACE_EVENT(pflash_sector_erase_start, "%s: start sector erase at: 0x%0*lx-0x%0*lx");
ZOVA_TRACE_EVENT(pflash_timer_expired, "%s: command 0x%02x done");
ZOVA_TRACE_EVENT(pflash_erase_timeout, "%s: erase timeout fired; erasing %d sectors");
ZOVA_TRACE_EVENT(pflash_erase_complete, "%s: sector erase complete");

}  // namespace

struct PflashCfi02 : SysBusDevice {
    BlockBackend* blk = nullptr;
    uint32_t uniform_nb_blocs = 0;
    uint32_t uniform_sector_len = 0;
    uint32_t total_sectors = 0;
    uint32_t nb_blocs[PFLASH_MAX_ERASE_REGIONS] = {};
    uint32_t sector_len[PFLASH_MAX_ERASE_REGIONS] = {};
    uint32_t chip_len = 0;
    uint8_t mappings = 0;
    uint8_t width = 0;
    uint8_t be = 0;
    int wcycle = 0;
    int bypass = 0;
    int read_only = 0;
    uint8_t cmd = 0;
    uint8_t status = 0;
    uint16_t ident0 = 0;
    uint16_t ident1 = 0;
    uint16_t ident2 = 0;
    uint16_t ident3 = 0;
    uint16_t unlock_addr0 = 0;
    uint16_t unlock_addr1 = 0;
    uint8_t cfi_table[CFI_TABLE_SIZE] = {};
    Timer timer;
    MemoryRegion mapped_mem;
    std::unique_ptr<MemoryRegion[]> mapping_aliases;
    MemoryRegion flash_mem;
    bool rom_mode = false;
    int read_counter = 0;
    int sectors_to_erase = 0;
    uint64_t erase_time_remaining = 0;
    std::vector<bool> sector_erase_map;
    std::string name;
    uint8_t* storage = nullptr;
};

namespace {

const char* pfl_name(const PflashCfi02* pfl) { return pfl->name.c_str(); }

int pflash_regions_count(const PflashCfi02* pfl) { return pfl->cfi_table[0x2c]; }

int64_t pflash_now() { return zova_clock_now_ns(ZovaClockType::Virtual); }

/// The sector that holds `offset` (below chip_len), with its length.
struct SectorInfo {
    uint32_t len = 0;
    uint32_t num = 0;
};

SectorInfo pflash_sector_info(const PflashCfi02* pfl, hwaddr offset) {
    assert(offset < pfl->chip_len && "offset < pfl->chip_len");
    hwaddr addr = 0;
    uint32_t sector_num = 0;
    for (int i = 0; i < pflash_regions_count(pfl); i++) {
        const uint64_t region_size = uint64_t(pfl->nb_blocs[i]) * pfl->sector_len[i];
        if (addr <= offset && offset < addr + region_size) {
            return {pfl->sector_len[i], sector_num + uint32_t((offset - addr) / pfl->sector_len[i])};
        }
        sector_num += pfl->nb_blocs[i];
        addr += region_size;
    }
    assert(false && "offset in no erase region");
    return {};
}

bool pflash_sector_is_erasing(const PflashCfi02* pfl, hwaddr offset) {
    return pfl->sector_erase_map[pflash_sector_info(pfl, offset).num];
}

uint64_t pflash_erase_time(const PflashCfi02* pfl) {
    // The sector erase time code gives a power of two of microseconds per sector. A guest may queue millions of
    // sectors, whose time does not fit in the count's 32 bits.
    return (uint64_t(uint32_t(pfl->sectors_to_erase)) << pfl->cfi_table[0x21]) * 1000;
}

void pflash_reset_state_machine(PflashCfi02* pfl) {
    trace_pflash_reset(pfl_name(pfl));
    pfl->cmd = 0x00;
    pfl->wcycle = 0;
}

void pflash_mode_read_array(PflashCfi02* pfl) {
    trace_pflash_mode_read_array(pfl_name(pfl));
    pflash_reset_state_machine(pfl);
    pfl->rom_mode = true;
    memory_region_set_romd_mode(&pfl->flash_mem, true);
}

void pflash_register_memory(PflashCfi02* pfl, bool rom_mode) {
    memory_region_set_romd_mode(&pfl->flash_mem, rom_mode);
    pfl->rom_mode = rom_mode;
}

void pflash_abort(PflashCfi02* pfl) {
    pfl->bypass = 0;
    pflash_reset_state_machine(pfl);
}

void pflash_timer(PflashCfi02* pfl) {
    trace_pflash_timer_expired(pfl_name(pfl), pfl->cmd);
    if (pfl->cmd == 0x30) {
        if (!(pfl->status & DQ3)) {
            // The window for more sectors has closed: the erase itself runs now.
            pfl->status |= DQ3;
            timer_arm_ns(&pfl->timer, pflash_now() + int64_t(pflash_erase_time(pfl)));
            trace_pflash_erase_timeout(pfl_name(pfl), pfl->sectors_to_erase);
            return;
        }
        trace_pflash_erase_complete(pfl_name(pfl));
        std::fill(pfl->sector_erase_map.begin(), pfl->sector_erase_map.end(), false);
        pfl->sectors_to_erase = 0;
        pfl->status &= ~DQ3;
    }
    pfl->status ^= DQ7;
    if (pfl->bypass) {
        pfl->wcycle = 2;
        pfl->cmd = 0;
    } else {
        pflash_mode_read_array(pfl);
    }
}

uint64_t pflash_data_read(PflashCfi02* pfl, hwaddr offset, unsigned width) {
    uint64_t ret = 0;
    const uint8_t* p = pfl->storage + offset;
    for (unsigned i = 0; i < width && offset + i < pfl->chip_len; i++) {
        const unsigned shift = pfl->be ? 8 * (width - 1 - i) : 8 * i;
        ret |= uint64_t(p[i]) << shift;
    }
    trace_pflash_data_read(pfl_name(pfl), offset, width, uint32_t(ret));
    return ret;
}

/// Writes a range of the array back to the backend, rounded out to whole sectors of the image. The arithmetic is
/// 64-bit, so that arrays above 2 GiB are written where they belong.
void pflash_update(PflashCfi02* pfl, uint64_t offset, uint64_t size) {
    if (!pfl->blk) {
        return;
    }
    const uint64_t offset_end = std::min<uint64_t>(offset + size + 511, pfl->chip_len) & ~uint64_t{511};
    offset &= ~uint64_t{511};
    if (offset_end <= offset) {
        return;
    }
    const int ret = blk_pwrite(pfl->blk, int64_t(offset), int64_t(offset_end - offset), pfl->storage + offset, {});
    if (ret < 0) {
        error_report_msg("Could not update PFLASH: %s", strerror(-ret));
    }
}

void pflash_sector_erase(PflashCfi02* pfl, hwaddr offset) {
    const SectorInfo sector = pflash_sector_info(pfl, offset);
    offset &= ~hwaddr(sector.len - 1);
    trace_pflash_sector_erase_start(pfl_name(pfl), pfl->width * 2, offset, pfl->width * 2, offset + sector.len - 1);
    if (!pfl->read_only) {
        memset(pfl->storage + offset, 0xff, sector.len);
        pflash_update(pfl, offset, sector.len);
    }
    pfl->status &= ~DQ7;
    pfl->sectors_to_erase++;
    pfl->sector_erase_map[sector.num] = true;
    // Each further sector-erase command opens the window again.
    timer_arm_ns(&pfl->timer, pflash_now() + ERASE_WINDOW_NS);
}

unsigned pflash_bus_shift(const PflashCfi02* pfl) { return pfl->width == 2 ? 1 : pfl->width == 4 ? 2 : 0; }

uint64_t pflash_read(PflashCfi02* pfl, hwaddr offset, unsigned width) {
    if (!pfl->rom_mode && pfl->wcycle == 0 && ++pfl->read_counter > PFLASH_ROMD_READ_LIMIT) {
        pflash_mode_read_array(pfl);
    }
    offset &= pfl->chip_len - 1;
    const hwaddr boff = (offset & 0xff) >> pflash_bus_shift(pfl);
    uint64_t ret = 0;
    switch (pfl->cmd) {
    case 0x80:  // erase set-up: the array reads as usual
    case 0x00:
        if (pfl->erase_time_remaining > 0 && pflash_sector_is_erasing(pfl, offset)) {
            // A suspended sector reads as status.
            pfl->status ^= DQ2;
            ret = pfl->status;
            trace_pflash_read_status(pfl_name(pfl), unsigned(ret));
            break;
        }
        ret = pflash_data_read(pfl, offset, width);
        break;
    case 0x90:  // autoselect
        switch (boff) {
        case 0x00: ret = pfl->ident0; break;
        case 0x01: ret = pfl->ident1; break;
        case 0x02: ret = 0x00; break;  // no sector is protected
        case 0x0e:
        case 0x0f: {
            const uint16_t ident = boff == 0x0e ? pfl->ident2 : pfl->ident3;
            if (ident != 0x00ff) {
                ret = ident;
                break;
            }
            ret = pflash_data_read(pfl, offset, width);
            break;
        }
        default: ret = pflash_data_read(pfl, offset, width); break;
        }
        trace_pflash_read_done(pfl_name(pfl), boff, ret);
        break;
    case 0x10:  // chip erase
    case 0x30:  // sector erase
        pfl->status ^= DQ2;
        pfl->status ^= DQ6;
        ret = pfl->status;
        trace_pflash_read_status(pfl_name(pfl), unsigned(ret));
        break;
    case 0xa0:  // program, before its data
        pfl->status ^= DQ6;
        ret = pfl->status;
        trace_pflash_read_status(pfl_name(pfl), unsigned(ret));
        break;
    case 0x98:  // CFI query
        ret = boff < CFI_TABLE_SIZE ? pfl->cfi_table[boff] : 0;
        break;
    default: break;
    }
    trace_pflash_io_read(pfl_name(pfl), offset, width, uint32_t(ret), pfl->cmd, unsigned(pfl->wcycle));
    return ret;
}

/// The first unlock cycle, and what may stand in its place: the CFI query, erase resume and erase suspend.
void pflash_first_cycle(PflashCfi02* pfl, hwaddr boff, uint8_t cmd) {
    if (boff == 0x55 && cmd == 0x98) {
        pfl->wcycle = 7;
        pfl->cmd = 0x98;
        return;
    }
    if (cmd == 0x30) {
        if (pfl->erase_time_remaining > 0) {
            timer_arm_ns(&pfl->timer, pflash_now() + int64_t(pfl->erase_time_remaining));
            pfl->erase_time_remaining = 0;
            pfl->wcycle = 6;
            pfl->cmd = 0x30;
            pfl->status &= ~DQ7;
            pfl->status |= DQ3;
        } else {
            pflash_abort(pfl);
        }
        return;
    }
    if (cmd == 0xb0) {
        return;  // erase suspend with no erase running
    }
    if (boff != pfl->unlock_addr0 || cmd != 0xaa) {
        trace_pflash_unlock0_failed(pfl_name(pfl), boff, cmd, pfl->unlock_addr0);
        pflash_abort(pfl);
        return;
    }
    trace_pflash_write(pfl_name(pfl), "unlock sequence started");
    pfl->wcycle++;
}

void pflash_second_cycle(PflashCfi02* pfl, hwaddr boff, uint8_t cmd) {
    if (boff != pfl->unlock_addr1 || cmd != 0x55) {
        trace_pflash_unlock1_failed(pfl_name(pfl), boff, cmd);
        pflash_abort(pfl);
        return;
    }
    trace_pflash_write(pfl_name(pfl), "unlock sequence done");
    pfl->wcycle++;
}

void pflash_program(PflashCfi02* pfl, hwaddr offset, uint64_t value, unsigned width) {
    trace_pflash_data_write(pfl_name(pfl), offset, width, uint32_t(value), uint64_t{0});
    if (!pfl->read_only) {
        uint8_t* p = pfl->storage + offset;
        for (unsigned i = 0; i < width && offset + i < pfl->chip_len; i++) {
            const unsigned shift = pfl->be ? 8 * (width - 1 - i) : 8 * i;
            p[i] &= uint8_t(value >> shift);
        }
        pflash_update(pfl, offset, width);
    }
    pfl->status = uint8_t((pfl->status & ~DQ7) | (~value & DQ7));
}

void pflash_write(PflashCfi02* pfl, hwaddr offset, uint64_t value, unsigned width) {
    const uint8_t cmd = uint8_t(value);
    trace_pflash_io_write(pfl_name(pfl), offset, width, uint32_t(value), unsigned(pfl->wcycle));
    if (pfl->cmd != 0xa0 && pfl->cmd != 0x10 && pfl->cmd != 0x30 && cmd == 0xf0) {
        if (pfl->wcycle == 8) {
            // Back from the CFI query to autoselect.
            pfl->wcycle = 3;
            pfl->cmd = 0x90;
        } else {
            pflash_abort(pfl);
        }
        return;
    }
    offset &= pfl->chip_len - 1;
    const hwaddr boff = (offset >> pflash_bus_shift(pfl)) & 0x7ff;
    switch (pfl->wcycle) {
    case 0:
        if (pfl->rom_mode) {
            pflash_register_memory(pfl, false);
        }
        pfl->read_counter = 0;
        pflash_first_cycle(pfl, boff, cmd);
        break;
    case 1: pflash_second_cycle(pfl, boff, cmd); break;
    case 2:
        if (!pfl->bypass && boff != pfl->unlock_addr0) {
            trace_pflash_write_failed(pfl_name(pfl), boff, cmd);
            pflash_abort(pfl);
            break;
        }
        switch (cmd) {
        case 0x20:  // unlock bypass
            pfl->bypass = 1;
            pfl->wcycle = 2;
            pfl->cmd = 0x00;
            break;
        case 0x80:
        case 0x90:
        case 0xa0:
            pfl->cmd = cmd;
            trace_pflash_write_start(pfl_name(pfl), cmd);
            pfl->wcycle = 3;
            break;
        default:
            trace_pflash_write_unknown(pfl_name(pfl), cmd);
            pflash_abort(pfl);
            break;
        }
        break;
    case 3:
        switch (pfl->cmd) {
        case 0x80: pflash_first_cycle(pfl, boff, cmd); break;
        case 0xa0:
            // A sector whose erase is suspended takes no program.
            if (!(pfl->erase_time_remaining > 0 && pflash_sector_is_erasing(pfl, offset))) {
                pflash_program(pfl, offset, value, width);
            }
            if (pfl->bypass) {
                pfl->wcycle = 2;
                pfl->cmd = 0x00;
            } else {
                pflash_abort(pfl);
            }
            break;
        case 0x90:
            if (pfl->bypass && cmd == 0x00) {
                pflash_abort(pfl);  // unlock bypass reset
            } else if (boff == 0x55 && cmd == 0x98) {
                pfl->wcycle = 8;  // the CFI query, from autoselect
                pfl->cmd = 0x98;
            } else {
                trace_pflash_write_invalid(pfl_name(pfl), pfl->cmd);
                pflash_abort(pfl);
            }
            break;
        default:
            trace_pflash_write_invalid(pfl_name(pfl), pfl->cmd);
            pflash_abort(pfl);
            break;
        }
        break;
    case 4:
        if (pfl->cmd == 0x80) {
            pflash_second_cycle(pfl, boff, cmd);
        } else {
            trace_pflash_write_invalid(pfl_name(pfl), pfl->cmd);
            pflash_abort(pfl);
        }
        break;
    case 5:
        if (pfl->erase_time_remaining > 0) {
            pflash_abort(pfl);  // no new erase while one is suspended
            break;
        }
        switch (cmd) {
        case 0x10:
            if (boff != pfl->unlock_addr0) {
                trace_pflash_chip_erase_invalid(pfl_name(pfl), offset);
                pflash_abort(pfl);
                break;
            }
            trace_pflash_chip_erase_start(pfl_name(pfl));
            if (!pfl->read_only) {
                memset(pfl->storage, 0xff, pfl->chip_len);
                pflash_update(pfl, 0, pfl->chip_len);
            }
            pfl->status &= ~DQ7;
            timer_arm_ns(&pfl->timer, pflash_now() + (int64_t{1'000'000} << pfl->cfi_table[0x22]));
            pfl->cmd = 0x10;
            pfl->wcycle = 6;
            break;
        case 0x30:
            pflash_sector_erase(pfl, offset);
            pfl->cmd = 0x30;
            pfl->wcycle = 6;
            break;
        default:
            trace_pflash_write_invalid_command(pfl_name(pfl), cmd);
            pflash_abort(pfl);
            break;
        }
        break;
    case 6:
        if (pfl->cmd == 0x10) {
            break;  // the chip erase runs
        }
        if (pfl->cmd != 0x30) {
            pflash_abort(pfl);
            break;
        }
        if (cmd == 0xb0) {
            // Erase suspend: the time that is left waits for the resume.
            if (!(pfl->status & DQ3)) {
                pfl->erase_time_remaining = pflash_erase_time(pfl);
            } else {
                pfl->erase_time_remaining = uint64_t(std::max<int64_t>(timer_expiry_ns(&pfl->timer) - pflash_now(), 1));
            }
            pfl->status &= ~DQ3;
            timer_cancel(&pfl->timer);
            pflash_reset_state_machine(pfl);
        } else if (pfl->status & DQ3) {
            // The erase itself runs; nothing more is taken.
        } else if (cmd == 0x30) {
            pflash_sector_erase(pfl, offset);
        } else {
            pflash_abort(pfl);
        }
        break;
    case 7:
    case 8:
        trace_pflash_write(pfl_name(pfl), "invalid write in CFI query mode");
        pflash_abort(pfl);
        break;
    default: pflash_abort(pfl); break;
    }
}

constexpr MemoryRegionOps pflash_cfi02_ops{
    .read = hook<pflash_read>,
    .write = hook<pflash_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void pflash_cfi02_fill_cfi_table(PflashCfi02* pfl, int nb_regions) {
    uint8_t* t = pfl->cfi_table;
    memset(t, 0, CFI_TABLE_SIZE);
    t[0x10] = 'Q';
    t[0x11] = 'R';
    t[0x12] = 'Y';
    t[0x13] = 0x02;  // the AMD/Fujitsu standard command set
    t[0x14] = 0x00;
    t[0x15] = 0x40;  // the primary extended table
    t[0x16] = 0x00;
    t[0x1b] = 0x27;  // Vcc 2.7 V to 3.6 V
    t[0x1c] = 0x36;
    t[0x1f] = 0x07;  // typical word program time
    t[0x21] = 0x09;  // typical sector erase time
    t[0x22] = 0x0c;  // typical chip erase time
    t[0x23] = 0x01;
    t[0x25] = 0x0a;
    t[0x26] = 0x0d;
    t[0x27] = uint8_t(pfl->chip_len ? std::countr_zero(pfl->chip_len) : 32);  // size as a power of two
    t[0x28] = 0x02;                                                           // x8/x16
    t[0x2c] = uint8_t(nb_regions);
    for (int i = 0; i < nb_regions; i++) {
        t[0x2d + 4 * i] = uint8_t(pfl->nb_blocs[i] - 1);
        t[0x2e + 4 * i] = uint8_t((pfl->nb_blocs[i] - 1) >> 8);
        t[0x2f + 4 * i] = uint8_t(pfl->sector_len[i] >> 8);
        t[0x30 + 4 * i] = uint8_t(pfl->sector_len[i] >> 16);
    }
    t[0x40] = 'P';
    t[0x41] = 'R';
    t[0x42] = 'I';
    t[0x43] = '1';  // version 1.0
    t[0x44] = '0';
    t[0x45] = 0x00;  // address-sensitive unlock
    t[0x46] = 0x02;  // erase suspend: read and write
}

bool pflash_check_sector_len(uint32_t sector_len, int i, Error** errp) {
    if (!std::has_single_bit(sector_len) || sector_len < 256 || sector_len > 0xffffff) {
        error_set_msg(errp, "unsupported configuration: sector length[%d] per device = %lx.", i, uint64_t(sector_len));
        return false;
    }
    return true;
}

void pflash_cfi02_realize(PflashCfi02* pfl, Error** errp) {
    if (pfl->uniform_sector_len == 0 && pfl->sector_len[0] == 0) {
        error_set_msg(errp, "attribute \"sector-length\" not specified or zero.");
        return;
    }
    if (pfl->uniform_nb_blocs == 0 && pfl->nb_blocs[0] == 0) {
        error_set_msg(errp, "attribute \"num-blocks\" not specified or zero.");
        return;
    }
    if (pfl->name.empty()) {
        error_set_msg(errp, "attribute \"name\" not specified.");
        return;
    }

    int nb_regions = 0;
    uint64_t chip_len = 0;
    pfl->total_sectors = 0;
    for (; nb_regions < PFLASH_MAX_ERASE_REGIONS; nb_regions++) {
        const uint32_t sector_len = pfl->sector_len[nb_regions];
        if (pfl->nb_blocs[nb_regions] == 0) {
            break;
        }
        pfl->total_sectors += pfl->nb_blocs[nb_regions];
        if (!pflash_check_sector_len(sector_len, nb_regions, errp)) {
            return;
        }
        if (chip_len % sector_len) {
            error_set_msg(errp, "unsupported configuration: flash region %d not correctly aligned.", nb_regions);
            return;
        }
        chip_len += uint64_t(pfl->nb_blocs[nb_regions]) * sector_len;
    }
    const uint64_t uniform_len = uint64_t(pfl->uniform_nb_blocs) * pfl->uniform_sector_len;
    if (nb_regions == 0) {
        // The uniform layout, held to the rules of the regions so that every sector lies in the array.
        nb_regions = 1;
        pfl->nb_blocs[0] = pfl->uniform_nb_blocs;
        pfl->sector_len[0] = pfl->uniform_sector_len;
        if (!pflash_check_sector_len(pfl->uniform_sector_len, 0, errp)) {
            return;
        }
        chip_len = uniform_len;
        pfl->total_sectors = pfl->uniform_nb_blocs;
    } else if (uniform_len != 0 && uniform_len != chip_len) {
        error_set_msg(errp, "\"num-blocks\"*\"sector-length\" different from \"num-blocks0\"*'sector-length0\" + "
                            "... + \"num-blocks3\"*\"sector-length3\"");
        return;
    }
    if (chip_len > 0xffffffffu) {
        error_set_msg(errp, "flash size 0x%lx is more than 32 bits", chip_len);
        return;
    }
    pfl->chip_len = uint32_t(chip_len);

    if (!memory_region_init_rom_device_migratable(&pfl->flash_mem, pfl, &pflash_cfi02_ops, pfl, pfl->name,
                                                  pfl->chip_len, errp)) {
        return;
    }
    pfl->storage = memory_region_get_ram_ptr(&pfl->flash_mem);
    if (pfl->blk) {
        pfl->read_only = !blk_supports_write_perm(pfl->blk);
        const uint64_t perm = BLK_PERM_CONSISTENT_READ | (pfl->read_only ? 0 : BLK_PERM_WRITE);
        if (blk_set_perm(pfl->blk, perm, BLK_PERM_ALL, errp) < 0) {
            return;
        }
        if (!blk_check_size_and_read_all(pfl->blk, std::span(pfl->storage, pfl->chip_len), errp)) {
            vmstate_unregister_ram_region(&pfl->flash_mem);
            return;
        }
    } else {
        pfl->read_only = 0;
    }

    pfl->unlock_addr0 &= 0x7ff;
    pfl->unlock_addr1 &= 0x7ff;
    pfl->sector_erase_map.assign(pfl->total_sectors, false);
    pfl->rom_mode = true;

    if (pfl->mappings > 1) {
        const uint64_t size = pfl->chip_len;
        memory_region_init_container(&pfl->mapped_mem, pfl, "pflash", pfl->mappings * size);
        pfl->mapping_aliases = std::make_unique<MemoryRegion[]>(pfl->mappings);
        for (unsigned i = 0; i < pfl->mappings; i++) {
            memory_region_init_as_alias(&pfl->mapping_aliases[i], pfl, "pflash-alias", &pfl->flash_mem, 0, size);
            memory_region_attach_subregion(&pfl->mapped_mem, i * size, &pfl->mapping_aliases[i]);
        }
        sysbus_init_mmio(pfl, &pfl->mapped_mem);
    } else {
        sysbus_init_mmio(pfl, &pfl->flash_mem);
    }

    timer_setup(&pfl->timer, ZovaClockType::Virtual, SCALE_NS, {pflash_timer, pfl});
    pfl->status = 0;
    pflash_cfi02_fill_cfi_table(pfl, nb_regions);
}

void pflash_cfi02_unrealize(PflashCfi02* pfl) {
    timer_cancel(&pfl->timer);
    pfl->sector_erase_map.clear();
}

void pflash_cfi02_reset(PflashCfi02* pfl) { pflash_reset_state_machine(pfl); }

constexpr Property pflash_cfi02_properties[] = {
    PROPERTY(PflashCfi02, blk, "drive"),
    PROPERTY(PflashCfi02, uniform_nb_blocs, "num-blocks", uint32_t{0}),
    PROPERTY(PflashCfi02, uniform_sector_len, "sector-length", uint32_t{0}),
    PROPERTY(PflashCfi02, nb_blocs[0], "num-blocks0", uint32_t{0}),
    PROPERTY(PflashCfi02, sector_len[0], "sector-length0", uint32_t{0}),
    PROPERTY(PflashCfi02, nb_blocs[1], "num-blocks1", uint32_t{0}),
    PROPERTY(PflashCfi02, sector_len[1], "sector-length1", uint32_t{0}),
    PROPERTY(PflashCfi02, nb_blocs[2], "num-blocks2", uint32_t{0}),
    PROPERTY(PflashCfi02, sector_len[2], "sector-length2", uint32_t{0}),
    PROPERTY(PflashCfi02, nb_blocs[3], "num-blocks3", uint32_t{0}),
    PROPERTY(PflashCfi02, sector_len[3], "sector-length3", uint32_t{0}),
    PROPERTY(PflashCfi02, width, "width", uint8_t{0}),
    PROPERTY(PflashCfi02, mappings, "mappings", uint8_t{0}),
    PROPERTY(PflashCfi02, be, "big-endian", uint8_t{0}),
    PROPERTY(PflashCfi02, ident0, "id0", uint16_t{0}),
    PROPERTY(PflashCfi02, ident1, "id1", uint16_t{0}),
    PROPERTY(PflashCfi02, ident2, "id2", uint16_t{0}),
    PROPERTY(PflashCfi02, ident3, "id3", uint16_t{0}),
    PROPERTY(PflashCfi02, unlock_addr0, "unlock-addr0", uint16_t{0}),
    PROPERTY(PflashCfi02, unlock_addr1, "unlock-addr1", uint16_t{0}),
    PROPERTY(PflashCfi02, name, "name"),
};

void pflash_cfi02_class_init(DeviceClass* dc) {
    dc->realize = hook<pflash_cfi02_realize>;
    dc->unrealize = hook<pflash_cfi02_unrealize>;
    dc->reset = hook<pflash_cfi02_reset>;
    dc->categories |= DEVICE_CATEGORY_STORAGE;
    device_class_set_props(dc, pflash_cfi02_properties);
}

const TypeRegistration<PflashCfi02> pflash_cfi02_type{{
    .name = TYPE_PFLASH_CFI02,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<pflash_cfi02_class_init>,
}};

}  // namespace

PflashCfi02* pflash_cfi02_register(hwaddr base, const char* name, hwaddr size, BlockBackend* blk, uint32_t sector_len,
                                   int nb_mappings, int width, uint16_t id0, uint16_t id1, uint16_t id2, uint16_t id3,
                                   uint16_t unlock_addr0, uint16_t unlock_addr1, int big_endian) {
    SysBusDevice* dev = sysbus_new(TYPE_PFLASH_CFI02);
    if (blk) {
        zdev_prop_set_drive_err(dev, "drive", blk, &error_abort);
    }
    assert(size % sector_len == 0 && "size % sector_len == 0");
    zdev_prop_set_uint32(dev, "num-blocks", uint32_t(size / sector_len));
    zdev_prop_set_uint32(dev, "sector-length", sector_len);
    zdev_prop_set_uint8(dev, "width", uint8_t(width));
    zdev_prop_set_uint8(dev, "mappings", uint8_t(nb_mappings));
    zdev_prop_set_uint8(dev, "big-endian", big_endian ? 1 : 0);
    zdev_prop_set_uint16(dev, "id0", id0);
    zdev_prop_set_uint16(dev, "id1", id1);
    zdev_prop_set_uint16(dev, "id2", id2);
    zdev_prop_set_uint16(dev, "id3", id3);
    zdev_prop_set_uint16(dev, "unlock-addr0", unlock_addr0);
    zdev_prop_set_uint16(dev, "unlock-addr1", unlock_addr1);
    zdev_prop_set_string(dev, "name", name);
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, base);
    return static_cast<PflashCfi02*>(dev);
}

}  // namespace zova
