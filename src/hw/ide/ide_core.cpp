// The register file of an IDE drive position: task-file reads and writes, the Device Control register, the data
// port, resets and device signatures, LBA and CHS addressing, the IDENTIFY blocks of the three drive kinds, and the
// saved state of a drive and of its bus.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/loop_hooks.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/host_memory.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "hw/ide/ide.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(ide_reset, "IDEstate %p");
ZOVA_TRACE_EVENT(ide_ioport_read, "IDE PIO rd @ 0x%x (%s); val 0x%02x; bus %p IDEState %p");
ZOVA_TRACE_EVENT(ide_ioport_write, "IDE PIO wr @ 0x%x (%s); val 0x%02x; bus %p IDEState %p");
ZOVA_TRACE_EVENT(ide_status_read, "IDE PIO rd @ 0x%x (Alt Status); val 0x%02x; bus %p; IDEState %p");
ZOVA_TRACE_EVENT(ide_ctrl_write, "IDE PIO wr @ 0x%x (Device Control); val 0x%02x; bus %p");
ZOVA_TRACE_EVENT(ide_data_readw, "IDE PIO rd @ 0x%x (Data: Word); val 0x%04x; bus %p; IDEState %p");
ZOVA_TRACE_EVENT(ide_data_writew, "IDE PIO wr @ 0x%x (Data: Word); val 0x%04x; bus %p; IDEState %p");
ZOVA_TRACE_EVENT(ide_data_readl, "IDE PIO rd @ 0x%x (Data: Long); val 0x%08x; bus %p; IDEState %p");
ZOVA_TRACE_EVENT(ide_data_writel, "IDE PIO wr @ 0x%x (Data: Long); val 0x%08x; bus %p; IDEState %p");
ZOVA_TRACE_EVENT(ide_bus_reset_aio, "aio_cancel");

// Both tables are indexed by the register number, addr & 7. They differ at 1 and 7, where a read
// and a write at the same address reach different registers.
constexpr const char* ide_ioport_read_names[8] = {"Data",         "Error",         "Sector Count", "Sector Number",
                                                  "Cylinder Low", "Cylinder High", "Device/Head",  "Status"};
constexpr const char* ide_ioport_write_names[8] = {"Data",         "Features",      "Sector Count", "Sector Number",
                                                   "Cylinder Low", "Cylinder High", "Device/Head",  "Command"};

/// Counts drive states, for the default serial numbers.
constinit int drive_serial = 1;

/// Fills `words` 16-bit words with `text`, two characters a word with the first in the high byte, and spaces for
/// what the text lacks.
void put_le16_string(uint8_t* identify, int first_word, int words, const char* text) {
    // Text longer than the field is cut off at words * 2 characters, with no terminator stored.
    const size_t len = std::strlen(text);
    for (int i = 0; i < words * 2; i++) {
        const char c = size_t(i) < len ? text[i] : ' ';
        // The words lie in memory low byte first, so the first character of a pair goes to the odd
        // offset. For "AB" at word 10, 'A' lands in byte 21 and 'B' in byte 20.
        identify[first_word * 2 + (i ^ 1)] = uint8_t(c);
    }
}

// `word` counts 16-bit words, not bytes: word 60 is stored at bytes 120 and 121, low byte first
// whatever the host's byte order.
void put_word(uint8_t* identify, int word, uint16_t value) { store_le<uint16_t>(identify + word * 2, value); }

// The result may be null. ide_build_identify tests it before it takes anything from the device's
// configuration.
IDEDevice* ide_device_of(IDEState* s) { return s->unit ? s->bus->unit1_device : s->bus->unit0_device; }

bool ide_no_drive(IDEBus* bus) { return !bus->ifs[0].backend && !bus->ifs[1].backend; }

/// Unit 1 selected without a medium behind it reads as nothing.
bool ide_absent_unit(IDEBus* bus, IDEState* s) { return ide_no_drive(bus) || (s != bus->ifs && !s->backend); }

// The direction of a PIO block is not stored anywhere; it follows from the function that ends it.
// Another end function for data coming from the guest must be added here, or ide_data_port_open
// refuses the guest's writes and lets it read the block instead.
bool ide_is_pio_out(IDEState* s) {
    return s->end_transfer_func == ide_sector_write || s->end_transfer_func == ide_atapi_cmd;
}

// While the HOB bit is set, reads of registers 1 to 5 give the previous value written instead of
// the latest one. A command write, or an accepted write to registers 1 to 6, ends that.
void ide_clear_hob(IDEBus* bus) { bus->cmd &= uint8_t(~IDE_CTRL_HOB); }

// The delayed half of a reset asked for through ide_ctrl_write. Both drives are halted and marked
// busy before either is cancelled, so whatever runs during the first drive's cancel finds neither
// of them ready.
void ide_bus_soft_reset(IDEBus* bus) {
    for (IDEState& s : bus->ifs) {
        ide_halt_pio(&s);
        s.status |= BUSY_STAT;
    }
    for (IDEState& s : bus->ifs) {
        ide_cancel_dma_sync(&s);
        // The order matters: ide_reset clears the error register and sets a ready status, and the
        // diagnostic then puts its own result, status and signature over them.
        ide_reset(&s);
        ide_execute_diagnostic(&s);
    }
    // With the bit dropped here, the next Device Control write that sets it counts as a new
    // request in ide_ctrl_write, even if the guest wrote no 0 in between.
    bus->cmd &= uint8_t(~IDE_CTRL_RESET);
}

// The interrupt-disable bit is tested when the timer fires, not when it was armed.
void ide_write_timer_cb(IDEState* s) { ide_raise_irq(s->bus); }

}  // namespace

// The guest's disable bit gates raising alone. Lowering the line, on a Status read or a command
// write, goes straight to zova_irq_lower and works whatever the bit says.
void ide_raise_irq(IDEBus* bus) {
    if (!(bus->cmd & IDE_CTRL_DISABLE_IRQ)) {
        zova_irq_raise(bus->irq);
    }
}

// Turns the task file into a sector number in one of three forms. Bit 6 of the Device/Head
// register chooses LBA over CHS, and lba48, set by ide_apply_lba48, chooses between the 28-bit and
// 48-bit layouts.
int64_t ide_read_lba(IDEState* s) {
    if (s->select & 0x40) {
        if (!s->lba48) {
            // The low four bits of Device/Head are address bits 24 to 27. With select 0xe1, hcyl
            // 0x02, lcyl 0x03 and sector 0x04 the result is 0x1020304.
            return (int64_t(s->select & 0x0f) << 24) | (int64_t(s->hcyl) << 16) | (int64_t(s->lcyl) << 8) | s->sector;
        }
        // In the 48-bit form the previous value of each register supplies the upper 24 bits, and
        // the low bits of Device/Head take no part.
        return (int64_t(s->hob_hcyl) << 40) | (int64_t(s->hob_lcyl) << 32) | (int64_t(s->hob_sector) << 24) |
               (int64_t(s->hcyl) << 16) | (int64_t(s->lcyl) << 8) | s->sector;
    }
    // CHS sectors count from 1. With 16 heads and 63 sectors, cylinder 2, head 3, sector 4 gives
    // (2 * 16 + 3) * 63 + 3 = 2208. A sector register of 0 at cylinder 0, head 0 gives -1, so a
    // range check on the result has to cover negative numbers too.
    return ((int64_t(s->hcyl) << 8 | s->lcyl) * s->heads + (s->select & 0x0f)) * s->sectors + (s->sector - 1);
}

// The inverse of ide_read_lba. It picks the form by the same two tests, so a number that fits the
// form reads back unchanged as long as the LBA bit, lba48 and the geometry stay the same.
void ide_write_lba(IDEState* s, int64_t sector_num) {
    if (s->select & 0x40) {
        if (!s->lba48) {
            // The upper four bits hold the LBA flag and the drive select bit, so just the address
            // bits beneath them are replaced.
            s->select = uint8_t((s->select & 0xf0) | ((sector_num >> 24) & 0x0f));
            s->hcyl = uint8_t(sector_num >> 16);
            s->lcyl = uint8_t(sector_num >> 8);
            s->sector = uint8_t(sector_num);
        } else {
            s->sector = uint8_t(sector_num);
            s->lcyl = uint8_t(sector_num >> 8);
            s->hcyl = uint8_t(sector_num >> 16);
            s->hob_sector = uint8_t(sector_num >> 24);
            s->hob_lcyl = uint8_t(sector_num >> 32);
            s->hob_hcyl = uint8_t(sector_num >> 40);
        }
        return;
    }
    // The product is a divisor below, so it is checked before the division. On a zero geometry the
    // registers keep their old address.
    const int64_t track_size = int64_t(s->heads) * s->sectors;
    if (track_size <= 0) {
        // A guest that set a zero geometry addresses nothing.
        return;
    }
    // Sector 2208 with 16 heads and 63 sectors: a cylinder holds 1008 sectors, so cyl is 2 and r
    // is 192. Then 192 / 63 gives head 3, and 192 % 63 + 1 gives sector 4.
    const int64_t cyl = sector_num / track_size;
    const int64_t r = sector_num % track_size;
    s->hcyl = uint8_t(cyl >> 8);
    s->lcyl = uint8_t(cyl);
    s->select = uint8_t((s->select & 0xf0) | ((r / s->sectors) & 0x0f));
    s->sector = uint8_t((r % s->sectors) + 1);
}

// Turns the sector count registers into a real count, where 0 stands for the largest transfer of
// the chosen form. Afterwards nsector can be wider than the 8-bit register it came from.
void ide_apply_lba48(IDEState* s, bool lba48) {
    s->lba48 = lba48;
    if (!lba48) {
        if (!s->nsector) {
            // A count of 256 still reads back as 0 from the register, because ide_ioport_read
            // masks it to 8 bits.
            s->nsector = 256;
        }
    } else if (!s->nsector && !s->hob_nsector) {
        s->nsector = IDE_MAX_SECTOR_COUNT;
    } else {
        // The previous write to the count register is the high byte: hob_nsector 0x02 with nsector
        // 0x00 makes 0x200, or 512 sectors.
        s->nsector = (s->nsector & 0xffff) | (uint32_t(s->hob_nsector) << 8);
    }
}

// Leaves the pattern by which a guest tells the kinds of drive apart: 0x14/0xeb in the cylinder
// registers for a packet device, 0/0 for a disk, 0xff/0xff for an empty position. The upper half
// of select is kept, so the LBA flag and drive bit survive.
void ide_put_signature(IDEState* s) {
    s->select &= 0xf0;
    s->nsector = 1;
    s->sector = 1;
    // The kind is tested before the backend, so a CD drive without one still gives the packet
    // signature.
    if (s->drive_kind == IDE_CD) {
        s->lcyl = 0x14;
        s->hcyl = 0xeb;
    } else if (s->backend) {
        s->lcyl = 0;
        s->hcyl = 0;
    } else {
        s->lcyl = 0xff;
        s->hcyl = 0xff;
    }
}

// Writes the same signature values as ide_put_signature, but sets the whole select register, which
// also clears the LBA and drive bits. Error code 0x01 reports that the drive passed.
void ide_execute_diagnostic(IDEState* s) {
    s->select = 0xa0;
    s->nsector = 1;
    s->sector = 1;
    s->error = 0x01;
    if (s->drive_kind == IDE_CD) {
        s->status = 0x00;
        s->lcyl = 0x14;
        s->hcyl = 0xeb;
        // A CD drive ends here with status 0, neither ready nor raising an interrupt; the other
        // kinds go on to do both.
        return;
    }
    s->status = READY_STAT | SEEK_STAT;
    if (s->backend) {
        s->lcyl = 0;
        s->hcyl = 0;
    } else {
        s->lcyl = 0xff;
        s->hcyl = 0xff;
    }
    ide_raise_irq(s->bus);
}

// Puts one drive back to its idle register state. ide_bus_init_drives, ide_reset_bus and
// ide_bus_soft_reset all go through it, so a new per-command field of IDEState that must not
// outlive a reset is cleared here.
void ide_reset(IDEState* s) {
    trace_ide_reset(static_cast<void*>(s));
    // The PIO request is cancelled while the registers still describe it, for the same reason that
    // ide_reset_bus ends the DMA request first.
    if (s->pio_request) {
        ide_cancel_request_sync(s->bus, s->pio_request);
        s->pio_request = nullptr;
    }
    // The flag works once: the power-on heads and sectors come back at this reset, and later
    // resets leave the geometry alone until something sets the flag again.
    if (s->reset_restores_geometry) {
        s->reset_restores_geometry = false;
        s->heads = s->power_on_heads;
        s->sectors = s->power_on_sectors;
    }
    // A count of 0 makes ide_put_current_geometry leave word 59 alone, while 16 gives 0x110 there.
    s->mult_sectors = s->drive_kind == IDE_CFATA ? 0 : 16;
    s->feature = 0;
    s->error = 0;
    s->nsector = 0;
    s->sector = 0;
    s->lcyl = 0;
    s->hcyl = 0;
    s->hob_feature = 0;
    s->hob_sector = 0;
    s->hob_nsector = 0;
    s->hob_lcyl = 0;
    s->hob_hcyl = 0;
    s->select = 0xa0;
    s->status = READY_STAT | SEEK_STAT;
    s->lba48 = 0;
    s->sense_key = 0;
    s->asc = 0;
    s->cdrom_changed = 0;
    s->packet_transfer_size = 0;
    s->elementary_transfer_size = 0;
    s->io_buffer_index = 0;
    s->cd_block_size = 0;
    s->packet_dma = 0;
    s->tray_locked = false;
    s->tray_open = false;
    s->dma_prepared_bytes = 0;
    s->req_nb_sectors = 0;
    // This has to follow the clearing above, which would otherwise wipe the count, sector and
    // cylinder values of the signature.
    ide_put_signature(s);
    // An idle drive holds an end function too. This one is in transfer_end_table, so saving can
    // encode it, and ide_is_pio_out takes it as not accepting guest data.
    s->end_transfer_func = ide_pio_dummy_end;
    ide_pio_dummy_end(s);
    s->cf_media_changed = 0;
}

// The immediate reset of the whole bus, in contrast to the guest's soft reset, which
// ide_ctrl_write puts off to a bottom half.
void ide_reset_bus(IDEBus* bus) {
    // The request in flight ends first, on the registers it was started with: completing on reset ones, it would
    // go on at the reset address.
    if (bus->dma->aiocb) {
        trace_ide_bus_reset_aio();
        ide_cancel_request_sync(bus, bus->dma->aiocb);
        bus->dma->aiocb = nullptr;
    }
    // Unit 0 matches the 0xa0 that ide_reset puts in both select registers. Clearing cmd also
    // enables interrupts again and ends a soft reset request held in it.
    bus->unit = 0;
    bus->cmd = 0;
    ide_reset(&bus->ifs[0]);
    ide_reset(&bus->ifs[1]);
    ide_clear_hob(bus);
    // The reset operation is optional for a DMA provider. It runs last, when both drives are
    // already idle.
    if (bus->dma->ops->reset) {
        bus->dma->ops->reset(bus->dma);
    }
}

// Sets up both positions of a bus, whether or not a drive will sit there. Each IDEState must stay
// at its address from here on, since its write timer holds a pointer to it.
void ide_bus_init_drives(IDEBus* bus, IRQ* irq) {
    for (int i = 0; i < 2; i++) {
        IDEState* s = &bus->ifs[i];
        // The back pointer comes before ide_reset, which passes s->bus on when it has a request to
        // cancel.
        s->bus = bus;
        s->unit = uint8_t(i);
        s->io_buffer_total_len = IDE_IO_BUFFER_LEN;
        // Empty positions use up numbers too: the first bus set up gets 1 and 2, the next one 3
        // and 4.
        s->serial_number = drive_serial++;
        // Aligned for the sector requests straight into it, and rounded up to the alignment.
        const size_t allocated = (size_t(s->io_buffer_total_len) + 2047) & ~size_t(2047);
        auto* buffer = static_cast<uint8_t*>(zova_memalign(2048, allocated));
        std::memset(buffer, 0, allocated);
        // The span has the unrounded length, the same limit that ide_drive_pio_post_load checks a
        // loaded cursor against. A length of 2049 would allocate 4096 bytes and still expose 2049.
        s->io_buffer = {buffer, size_t(s->io_buffer_total_len)};
        s->selftest_log = static_cast<uint8_t*>(zova_memalign(512, 512));
        std::memset(s->selftest_log, 0, 512);
        timer_setup(&s->write_timer, ZovaClockType::Virtual, SCALE_NS, {ide_write_timer_cb, s});
        ide_reset(s);
    }
    bus->irq = irq;
    // A do-nothing provider stands in until a real one is attached, because ide_reset_bus follows
    // bus->dma without a null test.
    bus->dma = ide_dma_nop();
}

// Gives back what ide_bus_init_drives allocated for one drive. The timer is cancelled first, so
// that its callback cannot run on a drive being taken down.
void ide_release_drive(IDEState* s) {
    timer_cancel(&s->write_timer);
    zova_vfree(s->selftest_log);
    s->selftest_log = nullptr;
    zova_vfree(s->io_buffer.data());
    s->io_buffer = {};
}

// Patches the capacity words of an identify block that exists already, since
// ide_build_identify_once will not build it a second time. The words must match those the builders
// write.
void ide_resize_cb(IDEState* s) {
    if (!s->identify_set) {
        return;
    }
    s->nb_sectors = int64_t(blk_get_geometry(s->backend));
    const uint64_t n = uint64_t(s->nb_sectors);
    uint8_t* p = s->identify_data;
    if (s->drive_kind == IDE_CFATA) {
        // Words 7 and 8 take the high half first, words 60 and 61 the low half first. For 0x12345
        // sectors, word 7 is 1 and word 8 is 0x2345, while word 60 is 0x2345 and word 61 is 1.
        put_word(p, 7, uint16_t(n >> 16));
        put_word(p, 8, uint16_t(n));
        put_word(p, 60, uint16_t(n));
        put_word(p, 61, uint16_t(n >> 16));
        return;
    }
    // The 28-bit capacity stops at its largest value, and words 100 to 103 carry the full count.
    // For 0x20000000 sectors, words 60 and 61 are 0xffff and 0x0fff, and word 101 is 0x2000.
    const uint64_t n28 = std::min<uint64_t>(n, 0x0fffffff);
    put_word(p, 60, uint16_t(n28));
    put_word(p, 61, uint16_t(n28 >> 16));
    for (int i = 0; i < 4; i++) {
        put_word(p, 100 + i, uint16_t(n >> (16 * i)));
    }
}

// ---- IDENTIFY ----

// Words 54 to 59 of either identify page: the current geometry, the capacity it gives, and the sectors that a
// multiple-sector command moves when the guest has set a count.
void ide_put_current_geometry(const IDEState* s, uint8_t* p) {
    put_word(p, 54, uint16_t(s->cylinders));
    put_word(p, 55, uint16_t(s->heads));
    put_word(p, 56, uint16_t(s->sectors));
    // 16383 cylinders, 16 heads and 63 sectors make 16514064, or 0xfbfc10, stored as 0xfc10 in
    // word 57 and 0x00fb in word 58.
    const uint32_t chs = uint32_t(s->cylinders) * uint32_t(s->heads) * uint32_t(s->sectors);
    put_word(p, 57, uint16_t(chs));
    put_word(p, 58, uint16_t(chs >> 16));
    // Bit 8 marks the count in the low byte as valid. With no count set, the word keeps what it
    // held, which is 0 in a block just cleared.
    if (s->mult_sectors) {
        put_word(p, 59, uint16_t(0x100 | s->mult_sectors));
    }
}

namespace {

// The words every identify block has alike: the serial number, firmware revision and model strings.
void ide_put_identity_strings(const IDEState* s, uint8_t* p) {
    // The lengths are in words, so the serial number has 20 characters, the firmware revision 8
    // and the model 40.
    put_le16_string(p, 10, 10, s->serial_text);
    put_le16_string(p, 23, 4, s->version_text);
    put_le16_string(p, 27, 20, s->model_text);
}

// The queue depth of a device with native command queuing.
void ide_put_ncq(const IDEState* s, uint8_t* p) {
    // The field holds the depth less one, so a depth of 32 is stored as 31. A depth of 0 means no
    // queuing and leaves both words zero.
    if (s->ncq_depth) {
        put_word(p, 75, uint16_t(s->ncq_depth - 1));
        put_word(p, 76, 1 << 8);
    }
}

/// Builds the identify block from zeroes with `fill`, unless it is built already.
template <class Fill>
void ide_build_identify_once(IDEState* s, Fill fill) {
    // A built block is kept as it is, including changes made to it since. A later change to a
    // reported value therefore has to be patched into identify_data, as ide_resize_cb does, or
    // identify_set has to be cleared.
    if (s->identify_set) {
        return;
    }
    // The fill functions depend on this clearing: they skip words that do not apply, and those
    // must read as 0.
    std::memset(s->identify_data, 0, 512);
    fill(s->identify_data);
    s->identify_set = 1;
}

}  // namespace

void ide_build_identify(IDEState* s) {
    ide_build_identify_once(s, [s](uint8_t* p) {
        IDEDevice* dev = ide_device_of(s);
        put_word(p, 0, 0x0040);
        put_word(p, 1, uint16_t(s->cylinders));
        put_word(p, 3, uint16_t(s->heads));
        // Bytes in a track: 63 sectors give 32256.
        put_word(p, 4, uint16_t(512 * s->sectors));
        put_word(p, 5, 512);
        put_word(p, 6, uint16_t(s->sectors));
        ide_put_identity_strings(s, p);
        put_word(p, 20, 3);
        put_word(p, 21, 512);
        put_word(p, 22, 4);
        put_word(p, 47, 0x8010);
        put_word(p, 48, 1);
        put_word(p, 49, 0x0b00);
        put_word(p, 51, 0x200);
        put_word(p, 52, 0x200);
        put_word(p, 53, 0x0007);
        ide_put_current_geometry(s, p);
        const uint64_t n = uint64_t(s->nb_sectors);
        const uint64_t n28 = std::min<uint64_t>(n, 0x0fffffff);
        put_word(p, 60, uint16_t(n28));
        put_word(p, 61, uint16_t(n28 >> 16));
        put_word(p, 62, 0x07);
        put_word(p, 63, 0x07);
        put_word(p, 64, 0x03);
        put_word(p, 65, 120);
        put_word(p, 66, 120);
        put_word(p, 67, 120);
        put_word(p, 68, 120);
        // Discard support shows in two places, here and in bit 0 of word 169 below. Both hang on
        // the same setting and have to change together.
        if (dev && dev->conf.discard_granularity) {
            put_word(p, 69, 1 << 14);
        }
        ide_put_ncq(s, p);
        put_word(p, 80, 0xf0);
        put_word(p, 81, 0x16);
        put_word(p, 82, 0x4021);
        put_word(p, 83, 0x7400);
        // Bit 8 announces a world wide name. It appears here and in word 87, and must agree with
        // words 108 to 111 being filled in.
        put_word(p, 84, s->wwn ? 0x4100 : 0x4000);
        // Bit 5 tells whether the write cache is on. It is more than a report: ide_drive_post_load
        // reads this bit back to set the cache mode of the backend.
        put_word(p, 85, blk_enable_write_cache(s->backend) ? 0x4021 : 0x4001);
        put_word(p, 86, 0x3400);
        put_word(p, 87, s->wwn ? 0x4100 : 0x4000);
        put_word(p, 88, 0x203f);
        put_word(p, 93, 0x6001);
        for (int i = 0; i < 4; i++) {
            put_word(p, 100 + i, uint16_t(n >> (16 * i)));
        }
        if (dev && dev->conf.physical_block_size) {
            // Counts how often the physical block size halves to reach the logical one. With 4096
            // over 512, e is 3 and the word is 0x6003; with equal sizes it is 0x6000.
            int e = 0;
            for (uint32_t phys = dev->conf.physical_block_size; phys > dev->conf.logical_block_size; phys >>= 1) {
                e++;
            }
            put_word(p, 106, uint16_t(0x6000 | e));
        }
        if (s->wwn) {
            // The name is stored with its highest word first, the reverse of the sector count in
            // words 100 to 103.
            put_word(p, 108, uint16_t(s->wwn >> 48));
            put_word(p, 109, uint16_t(s->wwn >> 32));
            put_word(p, 110, uint16_t(s->wwn >> 16));
            put_word(p, 111, uint16_t(s->wwn));
        }
        if (dev && dev->conf.discard_granularity) {
            put_word(p, 169, 1);
        }
        // Without a device object the rate stays 0, meaning not reported.
        put_word(p, 217, dev ? dev->rotation_rate : 0);
    });
}

void ide_build_cfa_identify(IDEState* s) {
    ide_build_identify_once(s, [s](uint8_t* p) {
        // This block has no 48-bit capacity words, so the count is cut to 32 bits. It appears in
        // both word orders, as in ide_resize_cb, and without the 28-bit limit of the plain disk.
        const uint32_t n = uint32_t(s->nb_sectors);
        put_word(p, 0, 0x848a);
        put_word(p, 1, uint16_t(s->cylinders));
        put_word(p, 3, uint16_t(s->heads));
        put_word(p, 6, uint16_t(s->sectors));
        put_word(p, 7, uint16_t(n >> 16));
        put_word(p, 8, uint16_t(n));
        ide_put_identity_strings(s, p);
        put_word(p, 22, 0x0004);
        put_word(p, 47, 0x8010);
        put_word(p, 49, 0x0f00);
        put_word(p, 51, 0x0002);
        put_word(p, 52, 0x0001);
        put_word(p, 53, 0x0003);
        ide_put_current_geometry(s, p);
        put_word(p, 60, uint16_t(n));
        put_word(p, 61, uint16_t(n >> 16));
        put_word(p, 63, 0x0203);
        put_word(p, 64, 0x0001);
        put_word(p, 65, 0x0096);
        put_word(p, 66, 0x0096);
        put_word(p, 68, 0x00b4);
        put_word(p, 82, 0x400c);
        put_word(p, 83, 0x7068);
        put_word(p, 84, 0x4000);
        put_word(p, 85, 0x000c);
        put_word(p, 86, 0x7044);
        put_word(p, 87, 0x4000);
        put_word(p, 91, 0x4060);
        put_word(p, 129, 0x0002);
        put_word(p, 130, 0x0005);
        put_word(p, 131, 0x0001);
        put_word(p, 132, 0x0000);
        put_word(p, 160, 0x8100);
        put_word(p, 161, 0x8001);
    });
}

// The packet drive's block carries no geometry or capacity at build time. The name bits in words
// 84 and 87 are set together with words 108 to 111, or not at all.
void ide_build_packet_identify(IDEState* s) {
    ide_build_identify_once(s, [s](uint8_t* p) {
        put_word(p, 0, 0x85c0);
        ide_put_identity_strings(s, p);
        put_word(p, 20, 3);
        put_word(p, 21, 512);
        put_word(p, 22, 4);
        put_word(p, 48, 1);
        put_word(p, 49, 0x0300);
        put_word(p, 53, 7);
        put_word(p, 62, 7);
        put_word(p, 63, 7);
        put_word(p, 64, 3);
        put_word(p, 65, 0xb4);
        put_word(p, 66, 0xb4);
        put_word(p, 67, 0x12c);
        put_word(p, 68, 0xb4);
        put_word(p, 71, 30);
        put_word(p, 72, 30);
        ide_put_ncq(s, p);
        put_word(p, 80, 0x1e);
        if (s->wwn) {
            put_word(p, 84, 1 << 8);
            put_word(p, 87, 1 << 8);
        }
        put_word(p, 88, 0x3f | (1 << 13));
        if (s->wwn) {
            put_word(p, 108, uint16_t(s->wwn >> 48));
            put_word(p, 109, uint16_t(s->wwn >> 32));
            put_word(p, 110, uint16_t(s->wwn >> 16));
            put_word(p, 111, uint16_t(s->wwn));
        }
    });
}

// ---- Register interface ----

uint32_t ide_ioport_read(IDEBus* bus, uint32_t addr) {
    IDEState* s = idebus_active_if(bus);
    const uint32_t reg = addr & 7;
    const bool hob = (bus->cmd & IDE_CTRL_HOB) != 0;
    uint32_t ret = 0;
    switch (reg) {
    // A byte read still takes a whole 16-bit word from the block and drops its upper half.
    case 0: ret = ide_data_readw(bus, addr) & 0xff; break;
    // Error and Status belong to the selected drive, so an absent unit 1 reads as 0. The registers
    // below are written to both drives at once, so they read as 0 only when the bus has no drive
    // at all.
    case 1: ret = ide_absent_unit(bus, s) ? 0 : hob ? s->hob_feature : s->error; break;
    case 2: ret = ide_no_drive(bus) ? 0 : hob ? s->hob_nsector : (s->nsector & 0xff); break;
    case 3: ret = ide_no_drive(bus) ? 0 : hob ? s->hob_sector : s->sector; break;
    case 4: ret = ide_no_drive(bus) ? 0 : hob ? s->hob_lcyl : s->lcyl; break;
    case 5: ret = ide_no_drive(bus) ? 0 : hob ? s->hob_hcyl : s->hcyl; break;
    case 6: ret = ide_no_drive(bus) ? 0 : s->select; break;
    default:
        ret = ide_absent_unit(bus, s) ? 0 : s->status;
        // Reading Status acknowledges the interrupt, even when no drive answers. ide_status_read
        // gives the same value without this effect.
        zova_irq_lower(bus->irq);
        break;
    }
    trace_ide_ioport_read(addr, ide_ioport_read_names[reg], ret, static_cast<void*>(bus), static_cast<void*>(s));
    return ret;
}

void ide_ioport_write(IDEBus* bus, uint32_t addr, uint32_t val) {
    const uint32_t reg = addr & 7;
    trace_ide_ioport_write(addr, ide_ioport_write_names[reg], val, static_cast<void*>(bus),
                           static_cast<void*>(idebus_active_if(bus)));
    // A command is passed on before the busy test below, so ide_exec_cmd has to decide for itself
    // what a busy drive accepts. The line is lowered first, so that an interrupt the command
    // raises at once is not lost.
    if (reg == 7) {
        ide_clear_hob(bus);
        zova_irq_lower(bus->irq);
        ide_exec_cmd(bus, val);
        return;
    }
    // Data goes in through ide_data_writew and ide_data_writel; a write to register 0 that arrives
    // here has no effect.
    if (reg == 0) {
        return;
    }
    // The registers still describe the command in progress, and a transfer reads and updates its
    // address in them, so they are closed to the guest until the selected drive is neither busy
    // nor moving data.
    if (idebus_active_if(bus)->status & (BUSY_STAT | DRQ_STAT)) {
        return;
    }
    ide_clear_hob(bus);
    // Both drives take the value, whichever is selected, so a guest may fill in the registers
    // before or after it selects a drive.
    for (IDEState& s : bus->ifs) {
        switch (reg) {
        case 1:
            s.hob_feature = s.feature;
            s.feature = uint8_t(val);
            break;
        case 2:
            // The old value moves aside, so two writes make up a 48-bit operand, high byte first.
            // Writing 0x02 and then 0x00 leaves hob_nsector 2 and nsector 0, which ide_apply_lba48
            // turns into 512.
            s.hob_nsector = uint8_t(s.nsector);
            s.nsector = val & 0xff;
            break;
        case 3:
            s.hob_sector = s.sector;
            s.sector = uint8_t(val);
            break;
        case 4:
            s.hob_lcyl = s.lcyl;
            s.lcyl = uint8_t(val);
            break;
        case 5:
            s.hob_hcyl = s.hcyl;
            s.hcyl = uint8_t(val);
            break;
        case 6: s.select = uint8_t(val | 0xa0); break;
        }
    }
    if (reg == 6) {
        // Bit 4 selects the drive: 0xe0 picks unit 0 and 0xf0 unit 1.
        bus->unit = (val >> 4) & 1;
    }
}

uint32_t ide_status_read(IDEBus* bus, uint32_t addr) {
    IDEState* s = idebus_active_if(bus);
    const uint32_t ret = ide_absent_unit(bus, s) ? 0 : s->status;
    trace_ide_status_read(addr, ret, static_cast<void*>(bus), static_cast<void*>(s));
    return ret;
}

void ide_ctrl_write(IDEBus* bus, uint32_t addr, uint32_t val) {
    trace_ide_ctrl_write(addr, val, static_cast<void*>(bus));
    // Only the change of the reset bit from 0 to 1 starts a reset. Writing it again while it is
    // still set schedules no second one.
    if (!(bus->cmd & IDE_CTRL_RESET) && (val & IDE_CTRL_RESET)) {
        for (IDEState& s : bus->ifs) {
            // BSY shows at once, so a guest that polls after its write does not take the old ready
            // status for the end of the reset.
            s.status |= BUSY_STAT;
        }
        // The drives leave BSY at a point the guest can see: under record and replay, where the log says.
        replay_loop_hooks.schedule_oneshot_bh(
            zova_get_aio_context(), Closure<void()>([target = std::weak_ptr<IDEBus*>(bus->soft_reset_target)] {
                // The bottom half may run after the bus is gone. It holds a weak pointer, and does
                // nothing once the target has been released.
                if (const auto live = target.lock()) {
                    ide_bus_soft_reset(*live);
                }
            }),
            "ide_bus_soft_reset");
    }
    // Stored last, because the test above compares the new value with the old one. The
    // interrupt-disable and HOB bits take effect from here.
    bus->cmd = uint8_t(val);
}

namespace {

/// The PIO block at the cursor may move `size` bytes in the given direction.
bool ide_data_port_open(IDEState* s, bool to_drive, int size) {
    if (!(s->status & DRQ_STAT) || ide_is_pio_out(s) != to_drive) {
        return false;
    }
    // An access must fit as a whole: a 4-byte one with 2 bytes left is refused and leaves the
    // cursor where it was.
    return s->pio_end - s->pio_cursor >= size;
}

void ide_data_advance(IDEState* s, int size) {
    s->pio_cursor += size;
    if (s->pio_cursor >= s->pio_end) {
        // DRQ is cleared before the end function runs, because that function may open the next
        // block and set DRQ again. Clearing it afterwards would close the new block.
        s->status &= uint8_t(~DRQ_STAT);
        s->end_transfer_func(s);
    }
}

/// A PIO word of type `T` into the block at the cursor; nothing while the port is not open for it.
template <class T>
void ide_data_write(IDEState* s, uint32_t val) {
    if (!ide_data_port_open(s, true, sizeof(T))) {
        return;
    }
    store_le<T>(s->pio_cursor, T(val));
    ide_data_advance(s, sizeof(T));
}

/// A PIO word of type `T` from the block at the cursor; 0 while the port is not open for it.
template <class T>
uint32_t ide_data_read(IDEState* s) {
    if (!ide_data_port_open(s, false, sizeof(T))) {
        return 0;
    }
    // The value is taken before the cursor moves on, since the end function run by
    // ide_data_advance may refill the buffer.
    const uint32_t ret = load_le<T>(s->pio_cursor);
    ide_data_advance(s, sizeof(T));
    return ret;
}

}  // namespace

// The word and long variants differ in access size alone: a 512-byte block takes 256 of the first
// or 128 of the second. The trace records a write even when the port then ignores it.
void ide_data_writew(IDEBus* bus, uint32_t addr, uint32_t val) {
    IDEState* s = idebus_active_if(bus);
    trace_ide_data_writew(addr, val, static_cast<void*>(bus), static_cast<void*>(s));
    ide_data_write<uint16_t>(s, val);
}

uint32_t ide_data_readw(IDEBus* bus, uint32_t addr) {
    IDEState* s = idebus_active_if(bus);
    const uint32_t ret = ide_data_read<uint16_t>(s);
    trace_ide_data_readw(addr, ret, static_cast<void*>(bus), static_cast<void*>(s));
    return ret;
}

void ide_data_writel(IDEBus* bus, uint32_t addr, uint32_t val) {
    IDEState* s = idebus_active_if(bus);
    trace_ide_data_writel(addr, val, static_cast<void*>(bus), static_cast<void*>(s));
    ide_data_write<uint32_t>(s, val);
}

uint32_t ide_data_readl(IDEBus* bus, uint32_t addr) {
    IDEState* s = idebus_active_if(bus);
    const uint32_t ret = ide_data_read<uint32_t>(s);
    trace_ide_data_readl(addr, ret, static_cast<void*>(bus), static_cast<void*>(s));
    return ret;
}

// ---- Saved state ----

namespace {

// The position in this table is what the saved state stores for the end function. Reordering
// entries would make older states resume with the wrong function, so new ones belong at the end.
constexpr EndTransferFunc transfer_end_table[] = {
    ide_sector_read, ide_sector_write, ide_end_pio_transfer, ide_atapi_cmd_reply_end, ide_atapi_cmd, ide_pio_dummy_end,
};

// Turns the pointers of a PIO block into numbers that hold in another process. A cursor 100 bytes
// into a 512-byte block at the buffer's start is saved as offset 100 and length 412.
int ide_drive_pio_pre_save(IDEState* s) {
    s->cur_io_buffer_offset = int32_t(s->pio_cursor - s->io_buffer.data());
    s->cur_io_buffer_len = int32_t(s->pio_end - s->pio_cursor);
    const auto* at = std::find(std::begin(transfer_end_table), std::end(transfer_end_table), s->end_transfer_func);
    if (at == std::end(transfer_end_table)) {
        error_print_fmt("%s: invalid end_transfer_func for DRQ_STAT\n", "ide_drive_pio_pre_save");
        // Index 2 is ide_end_pio_transfer. The save goes on with it, after the message, instead of
        // failing.
        s->end_transfer_fn_idx = 2;
    } else {
        s->end_transfer_fn_idx = uint8_t(at - std::begin(transfer_end_table));
    }
    return 0;
}

int ide_drive_pio_post_load(IDEState* s, int) {
    // The index comes from the stream and is used to read the table below, so it is checked first.
    if (s->end_transfer_fn_idx >= std::size(transfer_end_table)) {
        return -EINVAL;
    }
    // A DRQ block of sectors is moved through the buffer.
    if (s->req_nb_sectors < 0 || s->req_nb_sectors > IDE_DMA_BUF_SECTORS) {
        return -EINVAL;
    }
    // The cursor and the end come from the stream: keep them inside the buffer.
    if (s->cur_io_buffer_offset < 0 || s->cur_io_buffer_len < 0 || s->cur_io_buffer_offset > s->io_buffer_total_len ||
        s->cur_io_buffer_len > s->io_buffer_total_len - s->cur_io_buffer_offset) {
        // The test above subtracts the offset from the buffer length instead of adding offset and
        // length, since a sum of two large 32-bit values could overflow and pass.
        return -EINVAL;
    }
    // The function and pointers are rebuilt after the checks have passed, so a refused stream
    // leaves them untouched.
    s->end_transfer_func = transfer_end_table[s->end_transfer_fn_idx];
    s->pio_cursor = s->io_buffer.data() + s->cur_io_buffer_offset;
    s->pio_end = s->pio_cursor + s->cur_io_buffer_len;
    // packet_dma has no field of its own in the stream; bit 0 of the feature register, saved with
    // the drive, gives it back.
    s->packet_dma = s->feature & 1;
    return 0;
}

int ide_drive_post_load(IDEState* s, int) {
    // SET MULTIPLE takes no more than this; a READ or WRITE MULTIPLE block is moved through the buffer.
    if (s->mult_sectors < 0 || s->mult_sectors > IDE_DMA_BUF_SECTORS / 16) {
        return -EINVAL;
    }
    // The count of the command in flight: a transfer's byte count is figured from it in 32 bits.
    if (s->nsector > IDE_MAX_SECTOR_COUNT) {
        return -EINVAL;
    }
    if (s->backend && s->identify_set) {
        // The cache mode travels in bit 5 of identify word 85, in the low byte at offset 170.
        // Without a built identify block there is nothing to read it from, and the backend keeps
        // its own setting.
        blk_set_enable_write_cache(s->backend, (s->identify_data[85 * 2] & (1 << 5)) != 0);
    }
    return 0;
}

// The PIO section is needed while a data block is open, and also for a PIO request stopped for a
// retry, which may have no DRQ set but still needs its buffer position to resume.
bool ide_drive_pio_state_needed(IDEState* s) {
    return (s->status & DRQ_STAT) || (s->bus->error_status & IDE_RETRY_PIO);
}

// A closed, unlocked tray is what ide_reset leaves, so the section is written only when the tray
// differs from that.
bool ide_tray_state_needed(IDEState* s) { return s->tray_open || s->tray_locked; }

bool ide_atapi_gesn_needed(IDEState* s) { return s->events.new_media || s->events.eject_request; }

bool ide_identify_set(IDEState* s, int) { return s->identify_set != 0; }

bool ide_error_needed(IDEBus* bus) { return bus->error_status != 0; }

// The offset, length and index fields are valid only after ide_drive_pio_pre_save has filled them,
// and ide_drive_pio_post_load must run before the PIO pointers are used.
constexpr VMStateField ide_drive_pio_fields[] = {
    VMSTATE(IDEState, req_nb_sectors),       VMSTATE_BUFFER(IDEState, io_buffer).since(1),
    VMSTATE(IDEState, cur_io_buffer_offset), VMSTATE(IDEState, cur_io_buffer_len),
    VMSTATE(IDEState, end_transfer_fn_idx),  VMSTATE(IDEState, elementary_transfer_size),
    VMSTATE(IDEState, packet_transfer_size),
};
constexpr VMStateDescription vmstate_ide_drive_pio_state{
    .name = "ide_drive/pio_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<ide_drive_pio_post_load>,
    .pre_save = hook<ide_drive_pio_pre_save>,
    .needed = hook<ide_drive_pio_state_needed>,
    .fields = ide_drive_pio_fields,
};

constexpr VMStateField ide_tray_fields[] = {VMSTATE(IDEState, tray_open), VMSTATE(IDEState, tray_locked)};
constexpr VMStateDescription vmstate_ide_tray_state{
    .name = "ide_drive/tray_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<ide_tray_state_needed>,
    .fields = ide_tray_fields,
};

constexpr VMStateField ide_gesn_fields[] = {VMSTATE(IDEState, events.new_media),
                                            VMSTATE(IDEState, events.eject_request)};
constexpr VMStateDescription vmstate_ide_atapi_gesn_state{
    .name = "ide_drive/atapi/gesn_state",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<ide_atapi_gesn_needed>,
    .fields = ide_gesn_fields,
};

constexpr const VMStateDescription* ide_drive_subsections[] = {
    &vmstate_ide_drive_pio_state,
    &vmstate_ide_tray_state,
    &vmstate_ide_atapi_gesn_state,
};

// The order is the layout of the stream. identify_set stands before identify_data because it
// decides whether the block follows, and cdrom_changed is present from version 3 on.
constexpr VMStateField ide_drive_fields[] = {
    VMSTATE(IDEState, mult_sectors),
    VMSTATE(IDEState, identify_set),
    VMSTATE_BUFFER(IDEState, identify_data).when(hook<ide_identify_set>),
    VMSTATE(IDEState, feature),
    VMSTATE(IDEState, error),
    VMSTATE(IDEState, nsector),
    VMSTATE(IDEState, sector),
    VMSTATE(IDEState, lcyl),
    VMSTATE(IDEState, hcyl),
    VMSTATE(IDEState, hob_feature),
    VMSTATE(IDEState, hob_sector),
    VMSTATE(IDEState, hob_nsector),
    VMSTATE(IDEState, hob_lcyl),
    VMSTATE(IDEState, hob_hcyl),
    VMSTATE(IDEState, select),
    VMSTATE(IDEState, status),
    VMSTATE(IDEState, lba48),
    VMSTATE(IDEState, sense_key),
    VMSTATE(IDEState, asc),
    VMSTATE(IDEState, cdrom_changed).since(3),
};

// A section of version 1 carries error_status alone; the three retry fields came in with version
// 2.
constexpr VMStateField ide_bus_error_fields[] = {
    VMSTATE(IDEBus, error_status),
    VMSTATE(IDEBus, retry_sector_num).since(2),
    VMSTATE(IDEBus, retry_nsector).since(2),
    VMSTATE(IDEBus, retry_unit).since(2),
};
constexpr VMStateDescription vmstate_ide_error_status{
    .name = "ide_bus/error",
    .version_id = 2,
    .minimum_version_id = 1,
    .needed = hook<ide_error_needed>,
    .fields = ide_bus_error_fields,
};

constexpr const VMStateDescription* ide_bus_subsections[] = {&vmstate_ide_error_status};

constexpr VMStateField ide_bus_fields[] = {VMSTATE(IDEBus, cmd), VMSTATE(IDEBus, unit)};

/// Whether the restart knows how to resubmit a request stopped with these retry bits.
bool ide_retry_resumable(int bits) {
    return (bits & (IDE_RETRY_HBA | IDE_RETRY_DMA | IDE_RETRY_PIO | IDE_RETRY_FLUSH)) || ide_retry_is_atapi(bits);
}

/// The selected drive and the one a stopped DMA or ATAPI transfer resumes on index the bus's two drives; 0xff is
/// no transfer to resume. A stopped request is one the restart can resubmit.
int ide_bus_post_load(IDEBus* bus, int) {
    const bool resumes_on_unit = (bus->error_status & IDE_RETRY_DMA) || ide_retry_is_atapi(bus->error_status);
    // 0xff passes while nothing resumes on a unit, but with IDE_RETRY_DMA or an ATAPI retry set it
    // is refused like other values above 1, because the restart would index the drives with it.
    if (bus->unit > 1 || (bus->retry_unit > 1 && bus->retry_unit != 0xff) || (resumes_on_unit && bus->retry_unit > 1)) {
        return -EINVAL;
    }
    // A status of 0 means that no request was stopped, so it needs no known retry bit.
    if (bus->error_status != 0 && !ide_retry_resumable(bus->error_status)) {
        return -EINVAL;
    }
    // The count that a resumed transfer goes on with.
    if (bus->retry_nsector > IDE_MAX_SECTOR_COUNT) {
        return -EINVAL;
    }
    return 0;
}

}  // namespace

const VMStateDescription vmstate_ide_drive{
    .name = "ide_drive",
    .version_id = 3,
    .minimum_version_id = 0,
    .post_load = hook<ide_drive_post_load>,
    .fields = ide_drive_fields,
    .subsections = ide_drive_subsections,
};

const VMStateDescription vmstate_ide_bus{
    .name = "ide_bus",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<ide_bus_post_load>,
    .fields = ide_bus_fields,
    .subsections = ide_bus_subsections,
};

}  // namespace zova
