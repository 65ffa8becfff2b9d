// CFI parallel flash, Intel command set: a bank of `width / device-width` chips side by side on the data bus.
// The array is kept in a ROM-device region and written back to the backend as the guest programs or erases.

#include "hw/block/pflash_cfi01.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/block_prop.h"
#include "host/block/core/drive.h"
#include "hw/block/block_image.h"
#include "hw/block/pflash_trace.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/loader/loader.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/data_dirs.h"
#include "machine/runstate/runstate.h"

namespace zova {

struct PflashCfi01 : SysBusDevice {
    // A load that the machine never ran after leaves its handler, which must not outlive the flash.
    ~PflashCfi01() {
        if (postload_handler) {
            vm_state_change_handler_remove(postload_handler);
        }
    }

    BlockBackend* blk = nullptr;
    uint32_t nb_blocs = 0;
    uint64_t sector_len = 0;
    uint8_t bank_width = 0;
    uint8_t device_width = 0;  ///< 0: the old behaviour, which ignores the chips.
    uint8_t max_device_width = 0;
    bool big_endian = false;
    bool secure = false;
    uint8_t wcycle = 0;
    bool ro = false;
    uint8_t cmd = 0;
    uint8_t status = 0;
    uint16_t ident0 = 0;
    uint16_t ident1 = 0;
    uint16_t ident2 = 0;
    uint16_t ident3 = 0;
    std::array<uint8_t, 0x52> cfi_table{};
    uint64_t counter = 0;
    uint32_t write_block_size = 0;
    MemoryRegion mem;
    std::string name;
    uint8_t* storage = nullptr;
    VMStateChangeEntry* postload_handler = nullptr;
    bool old_multiple_chip_handling = false;
    // What the running write-to-buffer sequence has changed, so that all of it reaches the backend.
    uint64_t buffer_dirty_start = 0;
    uint64_t buffer_dirty_end = 0;
};

namespace {

enum PflashStatus : uint8_t {
    STATUS_READY = 0x80,
    STATUS_ERASE_ERROR = 0x20,
    STATUS_PROGRAM_ERROR = 0x10,
};

ZOVA_TRACE_EVENT(pflash_postload_cb, "%s: updating bdrv");
ZOVA_TRACE_EVENT(pflash_manufacturer_id, "%s: read manufacturer ID: 0x%04x");
ZOVA_TRACE_EVENT(pflash_device_id, "%s: read device ID: 0x%04x");
ZOVA_TRACE_EVENT(pflash_device_info, "%s: read device information offset:0x%04lx");
ZOVA_TRACE_EVENT(pflash_unsupported_device_configuration,
                 "%s: unsupported device configuration: device_width:%d max_device_width:%d");
ZOVA_TRACE_EVENT(pflash_read_unknown_state, "%s: unknown command state:0x%x");
ZOVA_TRACE_EVENT(pflash_write_block, "%s: block write: bytes:0x%x");
ZOVA_TRACE_EVENT(pflash_write_block_erase, "%s: block erase offset:0x%lx bytes:0x%lx");

const char* pfl_name(const PflashCfi01* pfl) { return pfl->name.c_str(); }

uint64_t pflash_total_len(const PflashCfi01* pfl) { return uint64_t(pfl->nb_blocs) * pfl->sector_len; }

unsigned log2u(unsigned value) { return value ? unsigned(std::countr_zero(value)) : 0; }

/// Whether `size` bytes at `offset` lie inside the array.
bool pflash_in_array(const PflashCfi01* pfl, hwaddr offset, unsigned size) {
    const uint64_t total = pflash_total_len(pfl);
    return offset < total && size <= total - offset;
}

void pflash_mode_read_array(PflashCfi01* pfl) {
    trace_pflash_mode_read_array(pfl_name(pfl));
    memory_region_set_romd_mode(&pfl->mem, true);
    pfl->wcycle = 0;
    pfl->cmd = 0x00;
}

/// The value of the query or identifier answer of one chip, replicated across the chips of an access.
uint32_t pflash_devices_answer(PflashCfi01* pfl, hwaddr offset, unsigned size, uint32_t (*one)(PflashCfi01*, hwaddr)) {
    uint32_t resp = 0xffffffff;
    for (unsigned i = 0; i < size; i += pfl->bank_width) {
        resp = uint32_t(deposit64(resp, int(8 * i), int(8 * pfl->bank_width), one(pfl, offset + i * pfl->bank_width)));
    }
    return resp;
}

/// Spreads one chip's answer over every chip of the bank.
uint32_t pflash_replicate(const PflashCfi01* pfl, uint32_t resp) {
    for (unsigned i = pfl->device_width; i < pfl->bank_width; i += pfl->device_width) {
        resp = uint32_t(deposit64(resp, int(8 * i), int(8 * pfl->device_width), resp));
    }
    return resp;
}

hwaddr pflash_chip_offset(const PflashCfi01* pfl, hwaddr offset) {
    return offset >> (log2u(pfl->bank_width) + log2u(pfl->max_device_width) - log2u(pfl->device_width));
}

uint32_t pflash_cfi_query_one(PflashCfi01* pfl, hwaddr offset) {
    const hwaddr boff = pflash_chip_offset(pfl, offset);
    if (boff >= pfl->cfi_table.size()) {
        return 0;
    }
    uint32_t resp = pfl->cfi_table[boff];
    if (pfl->device_width != pfl->max_device_width) {
        // Only an x8 use of a wider chip: its query data is repeated in each byte lane.
        if (pfl->device_width != 1 || pfl->bank_width > 4) {
            trace_pflash_unsupported_device_configuration(pfl_name(pfl), pfl->device_width, pfl->max_device_width);
            return 0;
        }
        for (unsigned i = 1; i < pfl->max_device_width; i++) {
            resp = uint32_t(deposit64(resp, int(8 * i), 8, pfl->cfi_table[boff]));
        }
    }
    return pflash_replicate(pfl, resp);
}

uint32_t pflash_devid_query_one(PflashCfi01* pfl, hwaddr offset) {
    const hwaddr boff = pflash_chip_offset(pfl, offset);
    uint32_t resp;
    switch (boff & 0xff) {
    case 0:
        resp = pfl->ident0;
        trace_pflash_manufacturer_id(pfl_name(pfl), resp);
        break;
    case 1:
        resp = pfl->ident1;
        trace_pflash_device_id(pfl_name(pfl), resp);
        break;
    default: trace_pflash_device_info(pfl_name(pfl), offset); return 0;
    }
    return pflash_replicate(pfl, resp);
}

uint32_t pflash_data_read(PflashCfi01* pfl, hwaddr offset, unsigned width) {
    uint32_t ret = 0;
    if (pflash_in_array(pfl, offset, width)) {
        const uint8_t* p = pfl->storage + offset;
        for (unsigned i = 0; i < width; i++) {
            const unsigned shift = pfl->big_endian ? 8 * (width - 1 - i) : 8 * i;
            ret |= uint32_t(p[i]) << shift;
        }
    }
    trace_pflash_data_read(pfl_name(pfl), offset, width, ret);
    return ret;
}

uint32_t pflash_read(PflashCfi01* pfl, hwaddr offset, unsigned width) {
    uint32_t ret;
    switch (pfl->cmd) {
    case 0x00: ret = pflash_data_read(pfl, offset, width); break;
    case 0x10:
    case 0x20:
    case 0x40:
    case 0x60:
    case 0x70:
    case 0xe8:
        // Every chip of the bank answers with its status.
        ret = pfl->status;
        if (pfl->device_width && width > pfl->device_width) {
            for (unsigned shift = pfl->device_width; shift + pfl->device_width <= width; shift += pfl->device_width) {
                ret |= uint32_t(pfl->status) << (8 * shift);
            }
        } else if (!pfl->device_width && width > 2) {
            ret |= uint32_t(pfl->status) << 16;
        }
        trace_pflash_read_status(pfl_name(pfl), ret);
        break;
    case 0x90:
        if (!pfl->device_width) {
            hwaddr boff = offset & 0xff;
            if (pfl->bank_width == 2) {
                boff >>= 1;
            } else if (pfl->bank_width == 4) {
                boff >>= 2;
            }
            switch (boff) {
            case 0:
                ret = uint32_t(pfl->ident0 << 8) | pfl->ident1;
                trace_pflash_manufacturer_id(pfl_name(pfl), ret);
                break;
            case 1:
                ret = uint32_t(pfl->ident2 << 8) | pfl->ident3;
                trace_pflash_device_id(pfl_name(pfl), ret);
                break;
            default:
                trace_pflash_device_info(pfl_name(pfl), boff);
                ret = 0;
                break;
            }
        } else {
            ret = pflash_devices_answer(pfl, offset, width, pflash_devid_query_one);
        }
        break;
    case 0x98:
        if (!pfl->device_width) {
            hwaddr boff = offset & 0xff;
            if (pfl->bank_width == 2) {
                boff >>= 1;
            } else if (pfl->bank_width == 4) {
                boff >>= 2;
            }
            ret = boff < pfl->cfi_table.size() ? pfl->cfi_table[boff] : 0;
        } else {
            ret = pflash_devices_answer(pfl, offset, width, pflash_cfi_query_one);
        }
        break;
    default:
        // Only a loaded state can get here.
        trace_pflash_read_unknown_state(pfl_name(pfl), pfl->cmd);
        pfl->wcycle = 0;
        pfl->cmd = 0x00;
        ret = pflash_data_read(pfl, offset, width);
        break;
    }
    trace_pflash_io_read(pfl_name(pfl), offset, width, ret, pfl->cmd, pfl->wcycle);
    return ret;
}

/// Writes a range of the array back to the backend, rounded out to whole sectors of the image. False when the
/// backend refused it.
bool pflash_update(PflashCfi01* pfl, uint64_t offset, uint64_t size) {
    if (!pfl->blk) {
        return true;
    }
    const uint64_t total = pflash_total_len(pfl);
    const uint64_t start = std::min(offset & ~uint64_t(BDRV_SECTOR_SIZE - 1), total);
    const uint64_t end = std::min((offset + size + BDRV_SECTOR_SIZE - 1) & ~uint64_t(BDRV_SECTOR_SIZE - 1), total);
    if (end <= start) {
        return true;
    }
    const int ret = blk_pwrite(pfl->blk, int64_t(start), int64_t(end - start), pfl->storage + start, {});
    if (ret < 0) {
        error_report_msg("Could not update PFLASH: %s", strerror(-ret));
        return false;
    }
    return true;
}

void pflash_data_write(PflashCfi01* pfl, hwaddr offset, uint32_t value, unsigned width) {
    if (pflash_in_array(pfl, offset, width)) {
        uint8_t* p = pfl->storage + offset;
        for (unsigned i = 0; i < width; i++) {
            const unsigned shift = pfl->big_endian ? 8 * (width - 1 - i) : 8 * i;
            p[i] = uint8_t(value >> shift);
        }
    }
    trace_pflash_data_write(pfl_name(pfl), offset, width, value, pfl->counter);
}

void pflash_unimplemented(PflashCfi01* pfl, hwaddr offset, uint32_t value) {
    log_unimp("pflash_write: Unimplemented flash cmd sequence (offset %016lx, wcycle 0x%x cmd 0x%x value 0x%x)\n",
              offset, pfl->wcycle, pfl->cmd, value);
    pflash_mode_read_array(pfl);
}

void pflash_write(PflashCfi01* pfl, hwaddr offset, uint32_t value, unsigned width) {
    const uint8_t cmd = uint8_t(value);
    trace_pflash_io_write(pfl_name(pfl), offset, width, value, pfl->wcycle);
    if (!pfl->wcycle) {
        // Reads go to the device until the flash is back in read-array mode.
        memory_region_set_romd_mode(&pfl->mem, false);
    }

    switch (pfl->wcycle) {
    case 0:
        switch (cmd) {
        case 0x00: pflash_mode_read_array(pfl); return;
        case 0x10:
        case 0x40: trace_pflash_write(pfl_name(pfl), "single byte program (0)"); break;
        case 0x20: {
            offset &= ~(pfl->sector_len - 1);
            trace_pflash_write_block_erase(pfl_name(pfl), offset, pfl->sector_len);
            if (!pfl->ro) {
                if (pflash_in_array(pfl, offset, 1)) {
                    const uint64_t len = std::min(pfl->sector_len, pflash_total_len(pfl) - offset);
                    memset(pfl->storage + offset, 0xff, len);
                    if (!pflash_update(pfl, offset, len)) {
                        pfl->status |= STATUS_ERASE_ERROR;
                    }
                }
            } else {
                pfl->status |= STATUS_ERASE_ERROR;
            }
            pfl->status |= STATUS_READY;
            break;
        }
        case 0x50:
            trace_pflash_write(pfl_name(pfl), "clear status bits");
            pfl->status = 0x0;
            pflash_mode_read_array(pfl);
            return;
        case 0x60: trace_pflash_write(pfl_name(pfl), "block unlock"); break;
        case 0x70:
            trace_pflash_write(pfl_name(pfl), "read status register");
            pfl->cmd = cmd;
            return;
        case 0x90:
            trace_pflash_write(pfl_name(pfl), "read device information");
            pfl->cmd = cmd;
            return;
        case 0x98: trace_pflash_write(pfl_name(pfl), "CFI query"); break;
        case 0xe8:
            trace_pflash_write(pfl_name(pfl), "write to buffer");
            log_unimp("pflash_write: Write to buffer emulation is flawed\n");
            pfl->status |= STATUS_READY;
            pfl->buffer_dirty_start = UINT64_MAX;
            pfl->buffer_dirty_end = 0;
            break;
        case 0xf0:
            trace_pflash_write(pfl_name(pfl), "probe for AMD flash");
            pflash_mode_read_array(pfl);
            return;
        case 0xff:
            trace_pflash_write(pfl_name(pfl), "read array mode");
            pflash_mode_read_array(pfl);
            return;
        default: pflash_unimplemented(pfl, offset, value); return;
        }
        pfl->wcycle++;
        pfl->cmd = cmd;
        break;
    case 1:
        switch (pfl->cmd) {
        case 0x10:
        case 0x40:
            trace_pflash_write(pfl_name(pfl), "single byte program (1)");
            if (!pfl->ro) {
                pflash_data_write(pfl, offset, value, width);
                if (!pflash_update(pfl, offset, width)) {
                    pfl->status |= STATUS_PROGRAM_ERROR;
                }
            } else {
                pfl->status |= STATUS_PROGRAM_ERROR;
            }
            pfl->status |= STATUS_READY;
            pfl->wcycle = 0;
            break;
        case 0x20:
            if (cmd == 0xd0) {
                pfl->wcycle = 0;
                pfl->status |= STATUS_READY;
            } else if (cmd == 0xff) {
                pflash_mode_read_array(pfl);
            } else {
                pflash_unimplemented(pfl, offset, value);
            }
            break;
        case 0xe8:
            // The count is of words of one chip, less one.
            if (pfl->device_width) {
                value = uint32_t(extract64(value, 0, pfl->device_width * 8));
            } else {
                value = uint32_t(extract64(value, 0, pfl->bank_width * 8));
            }
            trace_pflash_write_block(pfl_name(pfl), value);
            pfl->counter = value;
            pfl->wcycle++;
            break;
        case 0x60:
            if (cmd == 0xd0 || cmd == 0x01) {
                pfl->wcycle = 0;
                pfl->status |= STATUS_READY;
            } else if (cmd == 0xff) {
                pflash_mode_read_array(pfl);
            } else {
                trace_pflash_write(pfl_name(pfl), "unknown (un)locking command");
                pflash_mode_read_array(pfl);
            }
            break;
        case 0x98:
            if (cmd == 0xff) {
                pflash_mode_read_array(pfl);
            } else {
                trace_pflash_write(pfl_name(pfl), "leaving query mode");
            }
            break;
        default: pflash_unimplemented(pfl, offset, value); return;
        }
        break;
    case 2:
        switch (pfl->cmd) {
        case 0xe8:
            if (!pfl->ro) {
                pflash_data_write(pfl, offset, value, width);
                pfl->buffer_dirty_start = std::min<uint64_t>(pfl->buffer_dirty_start, offset);
                pfl->buffer_dirty_end = std::max<uint64_t>(pfl->buffer_dirty_end, offset + width);
            } else {
                pfl->status |= STATUS_PROGRAM_ERROR;
            }
            pfl->status |= STATUS_READY;
            if (!pfl->counter) {
                trace_pflash_write(pfl_name(pfl), "block write finished");
                pfl->wcycle++;
                if (!pfl->ro) {
                    // Every word of the sequence, wherever the guest put it, reaches the image.
                    if (pfl->buffer_dirty_end > pfl->buffer_dirty_start &&
                        !pflash_update(pfl, pfl->buffer_dirty_start, pfl->buffer_dirty_end - pfl->buffer_dirty_start)) {
                        pfl->status |= STATUS_PROGRAM_ERROR;
                    }
                } else {
                    pfl->status |= STATUS_PROGRAM_ERROR;
                }
            }
            pfl->counter--;
            break;
        default: pflash_unimplemented(pfl, offset, value); return;
        }
        break;
    case 3:
        switch (pfl->cmd) {
        case 0xe8:
            if (cmd == 0xd0) {
                pfl->wcycle = 0;
                pfl->status |= STATUS_READY;
            } else {
                log_unimp("pflash_write: Aborting write to buffer not implemented, the data is already written to "
                          "storage!\nFlash device reset into READ mode.\n");
                pflash_mode_read_array(pfl);
            }
            break;
        default: pflash_unimplemented(pfl, offset, value); return;
        }
        break;
    default:
        // Only a loaded state can get here.
        trace_pflash_write(pfl_name(pfl), "invalid write state");
        pflash_mode_read_array(pfl);
        return;
    }
}

MemTxResult pflash_mem_read_with_attrs(PflashCfi01* pfl, hwaddr addr, uint64_t* value, unsigned len, MemTxAttrs attrs) {
    if (pfl->secure && !attrs.secure) {
        *value = pflash_data_read(pfl, addr, len);
    } else {
        *value = pflash_read(pfl, addr, len);
    }
    return MEMTX_OK;
}

MemTxResult pflash_mem_write_with_attrs(PflashCfi01* pfl, hwaddr addr, uint64_t value, unsigned len, MemTxAttrs attrs) {
    if (pfl->secure && !attrs.secure) {
        return MEMTX_ERROR;
    }
    pflash_write(pfl, addr, uint32_t(value), len);
    return MEMTX_OK;
}

constexpr MemoryRegionOps pflash_cfi01_ops{
    .read_with_attrs = hook<pflash_mem_read_with_attrs>,
    .write_with_attrs = hook<pflash_mem_write_with_attrs>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void pflash_build_cfi_table(PflashCfi01* pfl) {
    const unsigned num_devices = pfl->device_width ? pfl->bank_width / pfl->device_width : 1;
    uint64_t blocks_per_device;
    uint64_t sector_len_per_device;
    if (pfl->old_multiple_chip_handling) {
        blocks_per_device = pfl->nb_blocs / num_devices;
        sector_len_per_device = pfl->sector_len;
    } else {
        blocks_per_device = pfl->nb_blocs;
        sector_len_per_device = pfl->sector_len / num_devices;
    }
    const uint64_t device_len = sector_len_per_device * blocks_per_device;
    std::array<uint8_t, 0x52>& t = pfl->cfi_table;
    t.fill(0);
    // The query string, the primary command set (Intel/Sharp extended) and the address of its table.
    t[0x10] = 'Q';
    t[0x11] = 'R';
    t[0x12] = 'Y';
    t[0x13] = 0x01;
    t[0x15] = 0x31;
    // Voltages and typical and maximum timings.
    t[0x1b] = 0x45;
    t[0x1c] = 0x55;
    t[0x1f] = 0x07;
    t[0x20] = 0x07;
    t[0x21] = 0x0a;
    t[0x23] = 0x04;
    t[0x24] = 0x04;
    t[0x25] = 0x04;
    // The device's size as a power of two, its interface (x8/x16) and the write buffer.
    const uint32_t low = uint32_t(device_len);
    t[0x27] = uint8_t(low ? std::countr_zero(low) : 32);
    t[0x28] = 0x02;
    t[0x2a] = pfl->bank_width == 1 ? 0x08 : 0x0b;
    pfl->write_block_size = 1u << t[0x2a];
    if (!pfl->old_multiple_chip_handling && num_devices > 1) {
        pfl->write_block_size *= num_devices;
    }
    // One erase block region.
    t[0x2c] = 0x01;
    t[0x2d] = uint8_t((blocks_per_device - 1) & 0xff);
    t[0x2e] = uint8_t(((blocks_per_device - 1) >> 8) & 0xff);
    t[0x2f] = uint8_t((sector_len_per_device >> 8) & 0xff);
    t[0x30] = uint8_t((sector_len_per_device >> 16) & 0xff);
    // The primary extended table: version 1.0, no optional features, one protection register field.
    t[0x31] = 'P';
    t[0x32] = 'R';
    t[0x33] = 'I';
    t[0x34] = '1';
    t[0x35] = '0';
    t[0x3f] = 0x01;
}

void pflash_cfi01_realize(PflashCfi01* pfl, Error** errp) {
    if (pfl->sector_len == 0) {
        error_set_msg(errp, "attribute \"sector-length\" not specified or zero.");
        return;
    }
    if (pfl->nb_blocs == 0) {
        error_set_msg(errp, "attribute \"num-blocks\" not specified or zero.");
        return;
    }
    if (pfl->name.empty()) {
        error_set_msg(errp, "attribute \"name\" not specified.");
        return;
    }
    // Configurations under which an access could leave the array or the image.
    if (pfl->bank_width != 1 && pfl->bank_width != 2 && pfl->bank_width != 4) {
        error_set_msg(errp, "attribute \"width\" must be 1, 2 or 4");
        return;
    }
    if (pfl->device_width && (pfl->device_width > pfl->bank_width || pfl->bank_width % pfl->device_width ||
                              !std::has_single_bit(unsigned(pfl->device_width)))) {
        error_set_msg(errp, "attribute \"device-width\" must divide \"width\"");
        return;
    }
    if (pfl->max_device_width > 4 || !std::has_single_bit(pfl->sector_len)) {
        error_set_msg(errp, "attribute \"max-device-width\" or \"sector-length\" out of range");
        return;
    }
    const uint64_t total_len = pflash_total_len(pfl);
    if (total_len > 0x7ffffe00 || total_len % BDRV_SECTOR_SIZE) {
        error_set_msg(errp, "flash size 0x%lx is not a multiple of 512 up to 0x7ffffe00", total_len);
        return;
    }

    if (!memory_region_init_rom_device_migratable(&pfl->mem, pfl, &pflash_cfi01_ops, pfl, pfl->name, total_len, errp)) {
        return;
    }
    pfl->storage = memory_region_get_ram_ptr(&pfl->mem);
    sysbus_init_mmio(pfl, &pfl->mem);

    if (pfl->blk) {
        pfl->ro = !blk_supports_write_perm(pfl->blk);
        const uint64_t perm = BLK_PERM_CONSISTENT_READ | (pfl->ro ? 0 : BLK_PERM_WRITE);
        if (blk_set_perm(pfl->blk, perm, BLK_PERM_ALL, errp) < 0) {
            return;
        }
        if (!blk_check_size_and_read_all(pfl->blk, std::span(pfl->storage, total_len), errp)) {
            vmstate_unregister_ram_region(&pfl->mem);
            return;
        }
    } else {
        pfl->ro = false;
    }

    if (!pfl->max_device_width) {
        pfl->max_device_width = pfl->device_width;
    }
    pfl->wcycle = 0;
    pfl->cmd = 0x00;
    pfl->status = STATUS_READY;
    pflash_build_cfi_table(pfl);
}

void pflash_cfi01_system_reset(PflashCfi01* pfl) {
    trace_pflash_reset(pfl_name(pfl));
    pfl->cmd = 0x00;
    pfl->wcycle = 0;
    memory_region_set_romd_mode(&pfl->mem, true);
    // The status stays ready until the guest clears it.
    pfl->status = STATUS_READY;
}

void postload_update_cb(PflashCfi01* pfl, bool, RunState) {
    // The loaded array reaches the image once, on the first change of the run state.
    vm_state_change_handler_remove(pfl->postload_handler);
    pfl->postload_handler = nullptr;
    trace_pflash_postload_cb(pfl_name(pfl));
    pflash_update(pfl, 0, uint32_t(pflash_total_len(pfl)));
}

int pflash_post_load(PflashCfi01* pfl, int) {
    // A second load before the machine runs again keeps the one handler, which would otherwise stay for good.
    if (!pfl->ro && !pfl->postload_handler) {
        pfl->postload_handler = vm_state_change_handler_add({postload_update_cb, pfl});
    }
    // The guest reads the array directly only in read-array mode.
    memory_region_set_romd_mode(&pfl->mem, pfl->cmd == 0 && pfl->wcycle == 0);
    return 0;
}

constexpr VMStateField pflash_cfi01_fields[] = {
    VMSTATE(PflashCfi01, wcycle),
    VMSTATE(PflashCfi01, cmd),
    VMSTATE(PflashCfi01, status),
    VMSTATE(PflashCfi01, counter),
};
constexpr VMStateDescription vmstate_pflash{
    .name = "pflash_cfi01",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<pflash_post_load>,
    .fields = pflash_cfi01_fields,
};

constexpr Property pflash_cfi01_properties[] = {
    PROPERTY(PflashCfi01, blk, "drive"),
    // The number of blocks of the whole bank.
    PROPERTY(PflashCfi01, nb_blocs, "num-blocks", 0),
    // The size of a block of the whole bank.
    PROPERTY(PflashCfi01, sector_len, "sector-length", 0),
    // The width of the bank in bytes, as the data bus sees it.
    PROPERTY(PflashCfi01, bank_width, "width", 0),
    // The width of one chip; 0 keeps the old behaviour, which ignores the chips.
    PROPERTY(PflashCfi01, device_width, "device-width", 0),
    // The widest mode the chip supports; 0 is its device-width.
    PROPERTY(PflashCfi01, max_device_width, "max-device-width", 0),
    PROPERTY(PflashCfi01, big_endian, "big-endian", false),
    PROPERTY(PflashCfi01, secure, "secure", false),
    PROPERTY(PflashCfi01, ident0, "id0", 0),
    PROPERTY(PflashCfi01, ident1, "id1", 0),
    PROPERTY(PflashCfi01, ident2, "id2", 0),
    PROPERTY(PflashCfi01, ident3, "id3", 0),
    PROPERTY(PflashCfi01, name, "name"),
    PROPERTY(PflashCfi01, old_multiple_chip_handling, "old-multiple-chip-handling", false),
};

void pflash_cfi01_class_init(DeviceClass* dc) {
    dc->reset = hook<pflash_cfi01_system_reset>;
    dc->realize = hook<pflash_cfi01_realize>;
    device_class_set_props(dc, pflash_cfi01_properties);
    dc->vmsd = &vmstate_pflash;
    dc->categories |= DEVICE_CATEGORY_STORAGE;
}

const TypeRegistration<PflashCfi01> pflash_cfi01_type{{
    .name = TYPE_PFLASH_CFI01,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<pflash_cfi01_class_init>,
}};

}  // namespace

PflashCfi01* pflash_cfi01_register(hwaddr base, const char* name, hwaddr size, BlockBackend* blk, uint32_t sector_len,
                                   int width, uint16_t id0, uint16_t id1, uint16_t id2, uint16_t id3, int big_endian) {
    SysBusDevice* dev = sysbus_new(TYPE_PFLASH_CFI01);
    if (blk) {
        zdev_prop_set_drive(dev, "drive", blk);
    }
    assert(size % sector_len == 0);
    zdev_prop_set_uint32(dev, "num-blocks", uint32_t(size / sector_len));
    zdev_prop_set_uint64(dev, "sector-length", sector_len);
    zdev_prop_set_uint8(dev, "width", uint8_t(width));
    zdev_prop_set_bit(dev, "big-endian", big_endian != 0);
    zdev_prop_set_uint16(dev, "id0", id0);
    zdev_prop_set_uint16(dev, "id1", id1);
    zdev_prop_set_uint16(dev, "id2", id2);
    zdev_prop_set_uint16(dev, "id3", id3);
    zdev_prop_set_string(dev, "name", name);
    sysbus_realize_and_unref(dev, &error_fatal);
    sysbus_mmio_map(dev, 0, base);
    return static_cast<PflashCfi01*>(dev);
}

PflashCfi01* pflash_cfi01_create_bank(Object* owner, const char* name, const char* alias_prop_name,
                                      uint64_t sector_len) {
    SysBusDevice* dev = sysbus_new(TYPE_PFLASH_CFI01);
    zdev_prop_set_uint64(dev, "sector-length", sector_len);
    zdev_prop_set_uint8(dev, "width", 4);
    zdev_prop_set_uint8(dev, "device-width", 2);
    zdev_prop_set_bit(dev, "big-endian", false);
    zdev_prop_set_uint16(dev, "id0", 0x89);
    zdev_prop_set_uint16(dev, "id1", 0x18);
    zdev_prop_set_uint16(dev, "id2", 0x00);
    zdev_prop_set_uint16(dev, "id3", 0x00);
    zdev_prop_set_string(dev, "name", name);
    object_property_add_child(owner, name, dev);
    object_property_add_alias(owner, alias_prop_name, dev, "drive");
    object_unref(dev);
    return static_cast<PflashCfi01*>(dev);
}

void pflash_cfi01_map_bank(PflashCfi01* fl, hwaddr base, hwaddr size, MemoryRegion* sysmem) {
    assert(fl->sector_len && size % fl->sector_len == 0 && size / fl->sector_len <= UINT32_MAX);
    zdev_prop_set_uint32(fl, "num-blocks", uint32_t(size / fl->sector_len));
    sysbus_realize(fl, &error_fatal);
    memory_region_attach_subregion(sysmem, base, sysbus_mmio_get_region(fl, 0));
}

BlockBackend* pflash_cfi01_get_blk(PflashCfi01* fl) { return fl->blk; }

MemoryRegion* pflash_cfi01_get_memory(PflashCfi01* fl) { return &fl->mem; }

void pflash_cfi01_legacy_drive(PflashCfi01* fl, DriveInfo* dinfo) {
    if (!dinfo) {
        return;
    }
    // Messages name the drive's option.
    LocScope location(dinfo->opts->loc);
    if (fl->blk) {
        error_report_msg("clashes with -machine");
        exit(1);
    }
    zdev_prop_set_drive_err(fl, "drive", blk_by_legacy_dinfo(dinfo), &error_fatal);
}

bool pflash_cfi01_load_firmware(PflashCfi01* fl, const std::string& firmware) {
    if (!firmware.empty()) {
        const char* bios_name = firmware.c_str();
        if (fl->blk) {
            error_report_msg("The contents of the first flash device may be specified with -bios or with -drive "
                             "if=pflash... but you cannot use both options at once");
            exit(1);
        }
        const std::optional<std::string> fname = find_data_file(DataFileKind::Firmware, bios_name);
        if (!fname) {
            error_report_msg("Could not find ROM image '%s'", bios_name);
            exit(1);
        }
        if (load_image_mr(fname->c_str(), &fl->mem) < 0) {
            error_report_msg("Could not load ROM image '%s'", bios_name);
            exit(1);
        }
    }
    return !firmware.empty() || fl->blk;
}

}  // namespace zova
