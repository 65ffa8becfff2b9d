// The firmware commands (DCMD) of the MegaRAID SAS adapter: a table of opcodes and the information blocks they
// write into the guest's buffer. Every device on the bus is a physical drive and, in RAID mode, a logical drive
// of its own; the drive information is completed with INQUIRY commands the firmware sends to the device itself.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/format.h"
#include "base/util/process.h"
#include "host/block/core/block_backend.h"
#include "hw/scsi/megasas_internal.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

// Answers a guest's DCMD frame: megasas_handle_dcmd maps the frame's buffer, looks the opcode up
// in a table and runs the handler found there. A handler that returns data builds a zero-filled
// Block and copies it out through the command's scatter list, leaving the resulting byte count in
// iov_size. Drive information takes several passes: a submit function sends an INQUIRY and returns
// MFI_STAT_INVALID_STATUS, megasas_dcmd_internal_data stores the answer, and
// megasas_dcmd_internal_step enters the same submit function again. Between passes the state lives
// in the command, in iov_buf, info_inquiry and dcmd_opcode.
ZOVA_TRACE_EVENT(megasas_handle_dcmd, "scmd %d: MFI DCMD opcode 0x%x");
ZOVA_TRACE_EVENT(megasas_dcmd_zero_sge, "scmd %d: zero DCMD sge count");
ZOVA_TRACE_EVENT(megasas_dcmd_invalid_sge, "scmd %d: DCMD sge count %d");
ZOVA_TRACE_EVENT(megasas_dcmd_unhandled, "scmd %d: opcode 0x%x, len %lu");
ZOVA_TRACE_EVENT(megasas_dcmd_enter, "scmd %d: DCMD %s len %lu");
ZOVA_TRACE_EVENT(megasas_dcmd_dummy, "scmd %d: xfer len %lu");
ZOVA_TRACE_EVENT(megasas_dcmd_invalid_xfer_len, "scmd %d: xfer len %ld, max %ld");
ZOVA_TRACE_EVENT(megasas_finish_dcmd, "scmd %d: finished with %u bytes");
ZOVA_TRACE_EVENT(megasas_dcmd_unsupported, "scmd %d: set properties len %ld");
ZOVA_TRACE_EVENT(megasas_dcmd_set_fw_time, "scmd %d: set firmware time 0x%lx");
ZOVA_TRACE_EVENT(megasas_dcmd_pd_get_list, "scmd %d: DCMD PD get list: %d / %d PDs, size %d");
ZOVA_TRACE_EVENT(megasas_dcmd_pd_list_query, "scmd %d: DCMD PD list query flags %x");
ZOVA_TRACE_EVENT(megasas_dcmd_pd_get_info, "scmd %d: DCMD PD get info for dev %d");
ZOVA_TRACE_EVENT(megasas_dcmd_ld_get_list, "scmd %d: DCMD LD get list: found %d / %d LDs");
ZOVA_TRACE_EVENT(megasas_dcmd_ld_list_query, "scmd %d: DCMD LD list query flags %x");
ZOVA_TRACE_EVENT(megasas_dcmd_ld_get_info, "scmd %d: DCMD LD get info for dev %d");
ZOVA_TRACE_EVENT(megasas_dcmd_internal_submit, "scmd %d: %s to dev %d");
ZOVA_TRACE_EVENT(megasas_dcmd_reset_ld, "scmd %d: DCMD reset LD %d");

/// A block of little-endian fields under construction.
struct Block {
    std::vector<uint8_t> bytes;
    // The vector starts out as zeros, so offsets that a handler leaves unwritten reach the guest
    // as zero. The setters do no bounds check: offset plus width must stay within the size given
    // here.
    explicit Block(size_t size) : bytes(size) {}
    void u8(size_t at, uint8_t v) { bytes[at] = v; }
    void u16(size_t at, uint16_t v) { put(at, v, 2); }
    void u32(size_t at, uint32_t v) { put(at, v, 4); }
    void u64(size_t at, uint64_t v) { put(at, v, 8); }
    /// A string up to its first zero, cut to leave the field's last byte zero.
    void text(size_t at, size_t room, std::string_view s) {
        // When there is no zero, find returns the largest size_t and the minimum becomes room - 1;
        // substr then clamps to the real length. Eleven characters in a field of 16 stay whole. A
        // room of 0 would wrap, so it must be at least 1.
        s = s.substr(0, std::min(s.find('\0'), room - 1));
        // No terminator is written here; the closing zero is the one the block was created with,
        // so the field must not have been filled before.
        std::copy(s.begin(), s.end(), bytes.begin() + ptrdiff_t(at));
    }
    void put(size_t at, uint64_t v, unsigned n) {
        for (unsigned i = 0; i < n; i++) {
            // Shifting gives little-endian order on hosts of either byte order: 0x1234 with n = 2
            // is stored as 0x34, then 0x12.
            bytes[at + i] = uint8_t(v >> (8 * i));
        }
    }
};

// Devices come in the order of the bus's child list, and the list handlers number their entries by
// that order.
std::vector<SCSIDevice*> bus_devices(MegasasState* s) {
    std::vector<SCSIDevice*> devices;
    for (Device* dev : s->bus.children) {
        devices.push_back(SCSI_DEVICE(dev));
    }
    return devices;
}

// The drive id lands in bits 24 to 39: id 0x0100 gives 0x1221000100000000. The cast comes before
// the shift because an int would overflow from id 0x80 on.
uint64_t pd_sas_addr(uint16_t id) { return 0x1221000000000000ull | uint64_t(id) << 24; }

// A device without a block backend is still listed by the handlers, with a size of 0 sectors.
uint64_t device_sectors(SCSIDevice* sdev) { return sdev->conf.blk ? blk_get_geometry(sdev->conf.blk) : 0; }

uint8_t mbox(const MegasasCmd* cmd, unsigned i) { return cmd->frame[MFI_DCMD_MBOX + i]; }

/// Writes the block into the guest's buffer and takes what did not fit from `iov_size`.
void fill(MegasasCmd* cmd, const Block& block, size_t len) {
    uint64_t residual = 0;
    // With no scatter list set up, as for a DCMD without a buffer element, nothing is copied and
    // the full length counts as residual.
    if (cmd->qsg.dev) {
        sglist_fill_from_buffer(block.bytes.data(), std::min(len, block.bytes.size()), &residual, &cmd->qsg,
                                MEMTXATTRS_UNSPECIFIED);
    } else {
        residual = len;
    }
    // The minimum stops the unsigned size from wrapping: with iov_size 0 and a residual of 8, the
    // result stays 0.
    cmd->iov_size -= std::min<size_t>(cmd->iov_size, residual);
}

// The size is used for the trace alone. iov_size is left as mapped, so megasas_finish_dcmd then
// sees equal lengths and leaves the frame as it is.
int refuse(MegasasCmd* cmd, size_t size) {
    trace_megasas_dcmd_invalid_xfer_len(cmd->index, long(cmd->iov_size), long(size));
    return MFI_STAT_INVALID_PARAMETER;
}

uint64_t megasas_fw_time() {
    tm curtime{};
    rtc_get_date_time(&curtime, 0);
    // From the top down the value holds seconds, minutes, hours, day and month in one byte each,
    // then the year in 16 bits. Second 5, minute 4, hour 3, day 2, tm_mon 0 and tm_year 100 give
    // 0x00050403020007d0. The month stays zero-based, while the year is made absolute by adding
    // 1900.
    return uint64_t(curtime.tm_sec & 0xff) << 48 | uint64_t(curtime.tm_min & 0xff) << 40 |
           uint64_t(curtime.tm_hour & 0xff) << 32 | uint64_t(curtime.tm_mday & 0xff) << 24 |
           uint64_t(curtime.tm_mon & 0xff) << 16 | uint64_t((curtime.tm_year + 1900) & 0xffff);
}

// The same property values serve two replies: at offset 0 as a block of their own, and at 1536
// inside the controller information. The last byte written is at + 25, so the block must reach at
// least that far.
void ctrl_properties(MegasasState*, Block& b, size_t at) {
    b.u16(at + 2, 300);
    b.u16(at + 4, 16);
    b.u16(at + 6, 50);
    b.u8(at + 8, 30);
    b.u8(at + 9, 30);
    b.u8(at + 10, 30);
    b.u8(at + 11, 30);
    b.u8(at + 12, 30);
    b.u8(at + 13, 4);
    b.u8(at + 14, 2);
    b.u8(at + 15, 6);
    b.u8(at + 21, 15);
    b.u16(at + 22, 1440);
    b.u8(at + 25, 1);
}

// ---- Handlers ----

int megasas_dcmd_dummy(MegasasState*, MegasasCmd* cmd) {
    trace_megasas_dcmd_dummy(cmd->index, cmd->iov_size);
    return MFI_STAT_OK;
}

int megasas_ctrl_get_info(MegasasState* s, MegasasCmd* cmd) {
    constexpr size_t size = 2048;
    if (cmd->iov_size < size) {
        return refuse(cmd, size);
    }
    const MegasasBaseClass* base_class = MEGASAS_GET_CLASS(s);
    Block b(size);
    b.u16(0, base_class->vendor_id);
    b.u16(2, base_class->device_id);
    b.u16(4, base_class->subsystem_vendor_id);
    b.u16(6, base_class->subsystem_id);
    b.u8(32, 2);
    b.u8(104, 2);
    b.u8(111, 8);
    const std::vector<SCSIDevice*> devices = bus_devices(s);
    // Eight addresses fill bytes 112 to 175. A ninth would take 176 to 183 and run into the
    // component count at 180, so further devices are left out here, though the counts below still
    // include them.
    for (size_t i = 0; i < devices.size() && i < 8; i++) {
        b.u64(112 + 8 * i, pd_sas_addr(megasas_pd_id(devices[i])));
    }
    b.text(184, 8, "APP");
    // The version takes nine characters of its field.
    b.text(192, 32, string_printf("%s-ZOVA", base_class->product_version).substr(0, 9));
    b.text(224, 16, "Apr  1 2014");
    b.text(240, 16, "12:34:56");
    // The firmware itself is the first component; an option ROM adds a second entry at 256, which
    // is why the count is written only after the ROM has been looked at.
    uint32_t components = 1;
    if (s->has_rom) {
        components = 2;
        b.text(256, 8, "BIOS");
        const uint8_t* rom = memory_region_get_ram_ptr(&s->rom);
        const size_t rom_size = memory_region_size(&s->rom);
        // The copy ends after 31 bytes, at the end of the ROM or at the first zero, whichever
        // comes first. The range test stands before the read, so a ROM shorter than 0x41 bytes
        // yields an empty string.
        for (size_t i = 0; i < 31 && 0x41 + i < rom_size && rom[0x41 + i]; i++) {
            b.u8(264 + i, rom[0x41 + i]);
        }
    }
    b.u32(180, components);
    b.u8(1340, 32);
    b.u8(1341, 8);
    b.u8(1342, 128);
    b.u8(1343, MEGASAS_MAX_LD);
    // A name of 24 characters or more fills the field with no closing zero; a shorter one is
    // followed by the block's own zeros.
    std::memcpy(&b.bytes[1344], base_class->product_name, std::min<size_t>(24, std::strlen(base_class->product_name)));
    // An absent serial number becomes an empty view, which leaves the field zero.
    b.text(1424, 32, s->hba_serial ? std::string_view(*s->hba_serial) : std::string_view());
    b.u32(1456, 0x34);
    b.u32(1460, uint32_t(megasas_fw_time()));
    b.u16(1464, uint16_t(s->fw_cmds));
    b.u16(1466, uint16_t(s->fw_sge));
    b.u32(1468, 0xffff);
    // In RAID mode each device counts both as a logical and as a physical drive; in JBOD mode the
    // logical count is 0 and the physical counts stay.
    b.u16(1472, megasas_is_jbod(s) ? 0 : uint16_t(devices.size()));
    b.u16(1478, uint16_t(devices.size()));
    b.u16(1480, uint16_t(devices.size()));
    b.u16(1486, 32);
    b.u16(1488, 512);
    b.u16(1490, 16);
    b.u16(1498, uint16_t(s->fw_sge));
    b.u32(1500, 0x01);
    b.u32(1504, 0x3001);
    b.u32(1508, 0x1f);
    b.u8(1512, 3);
    b.u8(1513, 16);
    b.u32(1516, 3);
    b.u32(1520, 0x0b);
    ctrl_properties(s, b, 1536);
    // This lies beyond the 26 bytes that ctrl_properties covers, so the two writes do not overlap.
    b.u32(1536 + 32, 0x2000);
    b.text(1600, 96, string_printf("%s-ZOVA", hw_version_get()));
    fill(cmd, b, size);
    return MFI_STAT_OK;
}

int megasas_ctrl_get_properties(MegasasState* s, MegasasCmd* cmd) {
    constexpr size_t size = 64;
    if (cmd->iov_size < size) {
        return refuse(cmd, size);
    }
    Block b(size);
    ctrl_properties(s, b, 0);
    fill(cmd, b, size);
    return MFI_STAT_OK;
}

int megasas_ctrl_set_properties(MegasasState*, MegasasCmd* cmd) {
    constexpr size_t size = 64;
    if (cmd->iov_size < size) {
        return refuse(cmd, size);
    }
    uint8_t props[size];
    uint64_t residual = 0;
    // The guest's properties are read and then dropped: megasas_ctrl_get_properties keeps
    // reporting the constants of ctrl_properties, although the guest gets a success status.
    sglist_copy_to_buffer(props, size, &residual, &cmd->qsg, MEMTXATTRS_UNSPECIFIED);
    trace_megasas_dcmd_unsupported(cmd->index, long(cmd->iov_size));
    return MFI_STAT_OK;
}

// There is no minimum length here; bytes 4 to 11 are not set and go out as zero.
int megasas_event_info(MegasasState* s, MegasasCmd* cmd) {
    Block b(20);
    b.u32(0, uint32_t(s->event_count));
    b.u32(12, uint32_t(s->shutdown_event));
    b.u32(16, uint32_t(s->boot_event));
    fill(cmd, b, b.bytes.size());
    return MFI_STAT_OK;
}

int megasas_event_wait(MegasasState* s, MegasasCmd* cmd) {
    if (cmd->iov_size < 256) {
        return refuse(cmd, 256);
    }
    // No event ever comes: the frame waits until a reset takes its slot back.
    s->event_count = mbox(cmd, 0);
    // The waiting frame stops counting as busy at once, because no completion will come along
    // later to lower the count.
    s->busy--;
    cmd->iov_size = 256;
    // This status keeps megasas_handle_dcmd from finishing the command, so the frame stays open.
    return MFI_STAT_INVALID_STATUS;
}

// Only the state changes here; the command itself completes normally through megasas_handle_dcmd.
int megasas_ctrl_shutdown(MegasasState* s, MegasasCmd*) {
    s->fw_state = MFI_FWSTATE_READY;
    return MFI_STAT_OK;
}

int megasas_dcmd_get_fw_time(MegasasState*, MegasasCmd* cmd) {
    Block b(8);
    b.u64(0, megasas_fw_time());
    fill(cmd, b, 8);
    return MFI_STAT_OK;
}

int megasas_dcmd_set_fw_time(MegasasState*, MegasasCmd* cmd) {
    // The time sent is traced and not stored, so megasas_dcmd_get_fw_time goes on reporting the
    // machine's clock.
    trace_megasas_dcmd_set_fw_time(cmd->index, megasas_frame_get<uint64_t>(cmd, MFI_DCMD_MBOX));
    return MFI_STAT_OK;
}

int megasas_dcmd_get_bios_info(MegasasState* s, MegasasCmd* cmd) {
    constexpr size_t size = 64;
    if (cmd->iov_size < size) {
        return refuse(cmd, size);
    }
    Block b(size);
    b.u8(3, 1);
    b.u8(4, 1);
    if (megasas_is_jbod(s)) {
        b.u8(6, 1);
    }
    fill(cmd, b, size);
    return MFI_STAT_OK;
}

int megasas_mfc_get_defaults(MegasasState* s, MegasasCmd* cmd) {
    constexpr size_t size = 64;
    if (cmd->iov_size < size) {
        return refuse(cmd, size);
    }
    Block b(size);
    // The adapter's own SAS address is the one value here taken from its state; the rest are fixed
    // defaults.
    b.u64(0, s->sas_addr);
    b.u8(9, 30);
    b.u8(10, 3);
    b.u8(11, 4);
    b.u8(24, 1);
    b.u8(25, 1);
    b.u8(28, 1);
    b.u8(31, 1);
    b.u8(32, 1);
    b.u8(34, 1);
    b.u8(38, 1);
    b.u8(40, 1);
    fill(cmd, b, size);
    return MFI_STAT_OK;
}

int megasas_cache_flush(MegasasState*, MegasasCmd*) {
    // The call names no adapter or device, so the drain is not limited to drives on this bus.
    blk_drain_all();
    return MFI_STAT_OK;
}

int megasas_dcmd_pd_get_list(MegasasState* s, MegasasCmd* cmd) {
    constexpr size_t header = 8;
    constexpr size_t entry = 24;
    // 32 bytes are the header and one entry. The test also keeps the subtraction of the header
    // below from wrapping.
    if (cmd->iov_size < 32) {
        return refuse(cmd, 32);
    }
    // Partial entries do not count: 100 bytes leave 92 after the header, which is room for 3
    // entries of 24.
    const size_t max_pds = std::min<size_t>((cmd->iov_size - header) / entry, MFI_MAX_SYS_PDS);
    // The block is sized for the largest list, whatever the guest's buffer, so the entry writes
    // stay in range; only the part in use is sent.
    Block b(header + entry * MFI_MAX_SYS_PDS);
    size_t num = 0;
    for (SCSIDevice* sdev : bus_devices(s)) {
        if (num >= max_pds) {
            break;
        }
        const uint16_t id = megasas_pd_id(sdev);
        const size_t at = header + entry * num;
        b.u16(at, id);
        b.u16(at + 2, 0xffff);
        b.u8(at + 4, 0);
        b.u8(at + 5, uint8_t(sdev->id));
        b.u8(at + 6, uint8_t(sdev->type));
        b.u8(at + 7, 1);
        b.u64(at + 8, pd_sas_addr(id));
        num++;
    }
    // Both header fields describe the entries actually listed, not the devices on the bus: two
    // entries give a size of 8 + 48 = 56.
    const uint32_t size = uint32_t(header + entry * num);
    b.u32(0, size);
    b.u32(4, uint32_t(num));
    trace_megasas_dcmd_pd_get_list(cmd->index, int(num), int(max_pds), int(size));
    fill(cmd, b, size);
    return MFI_STAT_OK;
}

int megasas_dcmd_pd_list_query(MegasasState* s, MegasasCmd* cmd) {
    const uint8_t flags = mbox(cmd, 0);
    trace_megasas_dcmd_pd_list_query(cmd->index, flags);
    // In RAID mode a query with nonzero flags succeeds without a list, and the guest's buffer
    // stays unwritten.
    if (flags == 0 || megasas_is_jbod(s)) {
        return megasas_dcmd_pd_get_list(s, cmd);
    }
    return MFI_STAT_OK;
}

// Declared ahead because the handler below starts a sequence whose later passes arrive through
// megasas_dcmd_internal_step.
int megasas_pd_get_info_submit(SCSIDevice* sdev, int lun, MegasasCmd* cmd);

int megasas_dcmd_pd_get_info(MegasasState* s, MegasasCmd* cmd) {
    // The buffer must hold the whole information block. The test belongs here, before the first
    // INQUIRY, because megasas_submit_internal overwrites iov_size with the length of the INQUIRY
    // data.
    if (cmd->iov_size < 512) {
        return MFI_STAT_INVALID_PARAMETER;
    }
    const int lun = mbox(cmd, 0);
    // megasas_dcmd_internal_step repeats this lookup for the later passes. Both must use the same
    // address, or a sequence would go on with another device.
    SCSIDevice* sdev = scsi_device_find(&s->bus, 0, 0, lun);
    trace_megasas_dcmd_pd_get_info(cmd->index, lun);
    if (!sdev) {
        return MFI_STAT_DEVICE_NOT_FOUND;
    }
    return megasas_pd_get_info_submit(sdev, lun, cmd);
}

int megasas_dcmd_ld_get_list(MegasasState* s, MegasasCmd* cmd) {
    constexpr size_t size = 1032;
    // The limit is an upper one: a buffer above 1032 bytes is refused, while a smaller one is
    // accepted and only shortens the list.
    if (cmd->iov_size > size) {
        return refuse(cmd, size);
    }
    // The header takes 8 bytes and an entry 16, so 72 bytes have room for 4. Below 8 bytes the
    // subtraction would wrap, hence the test.
    size_t max_ld = cmd->iov_size >= 8 ? (cmd->iov_size - 8) / 16 : 0;
    // JBOD mode has no logical drives, so the guest gets a valid list with a count of 0.
    if (megasas_is_jbod(s)) {
        max_ld = 0;
    }
    max_ld = std::min<size_t>(max_ld, MEGASAS_MAX_LD);
    Block b(size);
    size_t num = 0;
    for (SCSIDevice* sdev : bus_devices(s)) {
        if (num >= max_ld) {
            break;
        }
        const size_t at = 8 + 16 * num;
        b.u8(at, uint8_t(sdev->id));
        b.u8(at + 4, 3);
        b.u64(at + 8, device_sectors(sdev));
        num++;
    }
    b.u32(0, uint32_t(num));
    trace_megasas_dcmd_ld_get_list(cmd->index, int(num), int(max_ld));
    uint64_t residual = 0;
    sglist_fill_from_buffer(b.bytes.data(), size, &residual, &cmd->qsg, MEMTXATTRS_UNSPECIFIED);
    // Capping the residual at the block size makes 0 the lowest result instead of a wrapped one.
    cmd->iov_size = size - size_t(std::min<uint64_t>(residual, size));
    return MFI_STAT_OK;
}

int megasas_dcmd_ld_list_query(MegasasState* s, MegasasCmd* cmd) {
    const uint8_t flags = mbox(cmd, 0);
    trace_megasas_dcmd_ld_list_query(cmd->index, flags);
    // Twelve bytes are the 11 of the header and one entry, so the subtraction that follows yields
    // at least 1.
    if (cmd->iov_size < 12) {
        return refuse(cmd, 75);
    }
    // Each drive takes a single byte after the header: 20 bytes have room for 9.
    size_t max_ld = megasas_is_jbod(s) ? 0 : std::min<size_t>(cmd->iov_size - 11, MEGASAS_MAX_LD);
    Block b(11 + MEGASAS_MAX_LD);
    size_t num = 0;
    for (SCSIDevice* sdev : bus_devices(s)) {
        if (num >= max_ld) {
            break;
        }
        b.u8(11 + num, uint8_t(sdev->lun));
        num++;
    }
    const uint32_t size = uint32_t(11 + num);
    b.u32(0, size);
    b.u32(4, uint32_t(num));
    trace_megasas_dcmd_ld_get_list(cmd->index, int(num), int(max_ld));
    uint64_t residual = 0;
    sglist_fill_from_buffer(b.bytes.data(), size, &residual, &cmd->qsg, MEMTXATTRS_UNSPECIFIED);
    cmd->iov_size = size - size_t(std::min<uint64_t>(residual, size));
    return MFI_STAT_OK;
}

int megasas_ld_get_info_submit(SCSIDevice* sdev, int lun, MegasasCmd* cmd);

int megasas_dcmd_ld_get_info(MegasasState* s, MegasasCmd* cmd) {
    if (cmd->iov_size < 384) {
        return MFI_STAT_INVALID_PARAMETER;
    }
    const int ld_id = mbox(cmd, 0);
    trace_megasas_dcmd_ld_get_info(cmd->index, ld_id);
    // The number is checked against fw_luns before the bus is searched, and JBOD mode answers as
    // if the drive did not exist.
    if (megasas_is_jbod(s) || ld_id >= s->fw_luns) {
        return MFI_STAT_DEVICE_NOT_FOUND;
    }
    // A logical drive's number is the device's SCSI target id, with LUN 0;
    // megasas_dcmd_internal_step must address it in the same way.
    SCSIDevice* sdev = scsi_device_find(&s->bus, 0, ld_id, 0);
    if (!sdev) {
        return MFI_STAT_DEVICE_NOT_FOUND;
    }
    return megasas_ld_get_info_submit(sdev, ld_id, cmd);
}

int megasas_dcmd_cfg_read(MegasasState* s, MegasasCmd* cmd) {
    constexpr size_t max_size = 4096;
    if (cmd->iov_size > max_size) {
        return MFI_STAT_INVALID_PARAMETER;
    }
    const std::vector<SCSIDevice*> devices = bus_devices(s);
    const size_t n = devices.size();
    constexpr size_t array_size = 288;
    constexpr size_t ld_size = 256;
    // The layout is a 32-byte header, then one array per device, then one logical drive per
    // device. Two devices take 32 + 576 + 512 = 1120 bytes.
    const size_t total = 32 + array_size * n + ld_size * n;
    // Seven devices need 3840 bytes and fit; eight need 4384 and are refused. The limit also keeps
    // the 16-bit casts below from losing bits.
    if (total > max_size) {
        return MFI_STAT_INVALID_PARAMETER;
    }
    Block b(total);
    b.u32(0, uint32_t(total));
    b.u16(4, uint16_t(n));
    b.u16(6, uint16_t(array_size * n));
    b.u16(8, uint16_t(n));
    b.u16(10, uint16_t(ld_size * n));
    b.u16(12, 0);
    b.u16(14, 40);
    for (size_t i = 0; i < n; i++) {
        SCSIDevice* sdev = devices[i];
        const uint16_t d = megasas_pd_id(sdev);
        const uint64_t sectors = device_sectors(sdev);
        const size_t array = 32 + array_size * i;
        b.u64(array, sectors);
        b.u8(array + 8, 1);
        // The array carries the drive's id as its reference, and the matching logical drive names
        // the same id at its offset 80. The two must stay equal for the guest to connect them.
        b.u16(array + 10, d);
        // The 32 slots of 8 bytes run from offset 32 to 287 and exactly fill the array. Only slot
        // 0 holds a drive; the others carry 0xffff in place of an id.
        for (size_t k = 0; k < 32; k++) {
            const size_t e = array + 32 + 8 * k;
            if (k == 0) {
                b.u16(e, d);
                b.u16(e + 4, 0x18);
                b.u8(e + 6, 0xff);
                b.u8(e + 7, uint8_t(sdev->id));
            } else {
                b.u16(e, 0xffff);
                b.u8(e + 6, 0xff);
                b.u8(e + 7, 0xff);
            }
        }
        // Logical drives start behind the last array, so the offset depends on n: with two devices
        // the second one starts at 32 + 576 + 256 = 864.
        const size_t ld = 32 + array_size * n + ld_size * i;
        b.u8(ld, uint8_t(sdev->id));
        b.u8(ld + 20, 0x0c);
        b.u8(ld + 23, 0x0c);
        b.u8(ld + 35, 3);
        b.u8(ld + 36, 1);
        b.u8(ld + 37, 1);
        b.u8(ld + 38, 3);
        b.u8(ld + 40, 1);
        b.u64(ld + 64, 0);
        b.u64(ld + 72, sectors);
        b.u16(ld + 80, d);
    }
    fill(cmd, b, total);
    return MFI_STAT_OK;
}

int megasas_dcmd_reset_ld(MegasasState* s, MegasasCmd* cmd) {
    const unsigned target = mbox(cmd, 0);
    trace_megasas_dcmd_reset_ld(cmd->index, int(target));
    // Devices are found through the requests in the frames, so a target with no request there is
    // left alone and the command still succeeds.
    for (unsigned i = 0; i < s->fw_cmds; i++) {
        MegasasCmd* c = &s->frames[i];
        if (c->req && c->req->dev->id == target) {
            device_cold_reset(c->req->dev);
        }
    }
    return MFI_STAT_OK;
}

// ---- Drive information through INQUIRY ----

constexpr uint8_t std_inquiry[6] = {0x12, 0x00, 0x00, 0x00, 0x60, 0x00};
// The fifth byte, 0x40, equals the 64 bytes megasas_dcmd_internal_data keeps of this page, just as
// 0x60 above equals its 96 bytes of standard data. Change them together.
constexpr uint8_t vpd_inquiry[6] = {0x12, 0x01, 0x83, 0x00, 0x40, 0x00};
constexpr size_t PD_INFO_SIZE = 512;
constexpr size_t PD_INQUIRY_AT = 4;
// The page follows directly on the 96 bytes of standard data, which occupy 4 to 99.
constexpr size_t PD_VPD_AT = 100;
constexpr size_t LD_INFO_SIZE = 384;
constexpr size_t LD_VPD_AT = 304;

// Runs up to three times for one command. The first pass sends the standard INQUIRY, the next one
// the page INQUIRY, and the last builds the block; iov_buf and info_inquiry tell the passes apart.
int megasas_pd_get_info_submit(SCSIDevice* sdev, int lun, MegasasCmd* cmd) {
    MegasasState* s = cmd->state;
    // The target id is the high byte and the LUN the low one: target 1 with LUN 2 gives 0x0102.
    const uint16_t id = uint16_t((sdev->id << 8) | (lun & 0xff));
    // A missing buffer marks the first pass, so a command must not carry one over from an earlier
    // use of its slot.
    if (!cmd->iov_buf) {
        cmd->iov_buf = std::make_unique<uint8_t[]>(PD_INFO_SIZE);
        std::memset(cmd->iov_buf.get(), 0, PD_INFO_SIZE);
        // 0x7f stands for no device until an answer overwrites it. If the device sends no data the
        // mark remains, and the next pass skips the page INQUIRY and finishes.
        cmd->iov_buf[PD_INQUIRY_AT] = 0x7f;
        cmd->iov_buf[PD_VPD_AT] = 0x7f;
        // Set before submitting, because data may arrive while the request is being started and
        // megasas_dcmd_internal_data picks its destination by this value.
        cmd->info_inquiry = 1;
        trace_megasas_dcmd_internal_submit(cmd->index, "PD get info std inquiry", lun);
        return megasas_submit_internal(cmd, sdev, lun, std_inquiry);
    }
    uint8_t* info = cmd->iov_buf.get();
    // Each INQUIRY is sent once: the page is asked for only after standard data that shows a device, and
    // whatever the page's answer, even none at all, the block is finished with what came.
    if (cmd->info_inquiry == 1 && info[PD_INQUIRY_AT] != 0x7f) {
        cmd->info_inquiry = 2;
        trace_megasas_dcmd_internal_submit(cmd->index, "PD get info vpd inquiry", lun);
        return megasas_submit_internal(cmd, sdev, lun, vpd_inquiry);
    }
    cmd->info_inquiry = 0;
    Block b(PD_INFO_SIZE);
    // The answers are copied first and the fixed fields laid over them; those fields avoid the
    // INQUIRY data at 4 to 99 and the page at 100 to 163.
    std::memcpy(b.bytes.data(), info, PD_INFO_SIZE);
    b.u16(0, id);
    b.u8(166, 1);
    b.u8(167, 1);
    uint16_t fw_state = 0x10;
    // The top three bits of the first INQUIRY byte are zero for a connected device. The untouched
    // mark gives 0x7f & 0xe0 = 0x60, so such a drive keeps state 0x10.
    if (!(info[PD_INQUIRY_AT] & 0xe0)) {
        fw_state = megasas_is_jbod(s) ? 0x40 : 0x18;
    }
    b.u16(184, fw_state);
    b.u8(187, 1);
    b.u16(188, 0x2002);
    b.u8(192, 1);
    b.u64(200, pd_sas_addr(id));
    const uint64_t sectors = device_sectors(sdev);
    b.u64(232, sectors);
    b.u64(240, sectors);
    b.u64(248, sectors);
    b.u16(256, 0xffff);
    b.u8(259, uint8_t(sdev->id));
    uint64_t residual = 0;
    sglist_fill_from_buffer(b.bytes.data(), PD_INFO_SIZE, &residual, &cmd->qsg, MEMTXATTRS_UNSPECIFIED);
    // Dropping the buffer ends the sequence and lets the next command in this slot begin with a
    // first pass.
    cmd->iov_buf.reset();
    // The size is worked out afresh because iov_size now holds the length of the last INQUIRY;
    // fill, which subtracts from iov_size, would start from the wrong number.
    cmd->iov_size = PD_INFO_SIZE - size_t(std::min<uint64_t>(residual, PD_INFO_SIZE));
    return MFI_STAT_OK;
}

// Two passes are enough here: the first creates the buffer and asks for the page, the second
// finishes the block with whatever came, so the buffer alone shows which pass it is.
int megasas_ld_get_info_submit(SCSIDevice* sdev, int lun, MegasasCmd* cmd) {
    if (!cmd->iov_buf) {
        cmd->iov_buf = std::make_unique<uint8_t[]>(LD_INFO_SIZE);
        std::memset(cmd->iov_buf.get(), 0, LD_INFO_SIZE);
        trace_megasas_dcmd_internal_submit(cmd->index, "LD get info vpd inquiry", lun);
        return megasas_submit_internal(cmd, sdev, lun, vpd_inquiry);
    }
    Block b(LD_INFO_SIZE);
    // The page sits at 304 to 367, beyond the last field set below, so it survives the writes that
    // follow.
    std::memcpy(b.bytes.data(), cmd->iov_buf.get(), LD_INFO_SIZE);
    const uint64_t sectors = device_sectors(sdev);
    b.u8(0, uint8_t(lun));
    b.u8(35, 3);
    b.u8(36, 1);
    b.u8(38, 3);
    b.u8(40, 1);
    b.u64(64, 0);
    b.u64(72, sectors);
    b.u16(80, uint16_t((sdev->id << 8) | (lun & 0xff)));
    b.u64(256, sectors);
    uint64_t residual = 0;
    sglist_fill_from_buffer(b.bytes.data(), LD_INFO_SIZE, &residual, &cmd->qsg, MEMTXATTRS_UNSPECIFIED);
    cmd->iov_buf.reset();
    cmd->iov_size = LD_INFO_SIZE - size_t(std::min<uint64_t>(residual, LD_INFO_SIZE));
    return MFI_STAT_OK;
}

// ---- Dispatch ----

struct DcmdEntry {
    uint32_t opcode;
    const char* desc;
    // Returns the MFI status for the guest, or MFI_STAT_INVALID_STATUS to keep the command open.
    int (*func)(MegasasState* s, MegasasCmd* cmd);
};

// The search is linear and stops at the UINT32_MAX entry, which must stay last; the order of the
// others does not matter as long as no opcode appears twice.
constexpr DcmdEntry dcmd_cmd_tbl[] = {
    {0x0100e100, "CTRL_HOST_MEM_ALLOC", megasas_dcmd_dummy},
    {0x01010000, "CTRL_GET_INFO", megasas_ctrl_get_info},
    {0x01020100, "CTRL_GET_PROPERTIES", megasas_ctrl_get_properties},
    {0x01020200, "CTRL_SET_PROPERTIES", megasas_ctrl_set_properties},
    {0x01030100, "CTRL_ALARM_GET", megasas_dcmd_dummy},
    {0x01030200, "CTRL_ALARM_ENABLE", megasas_dcmd_dummy},
    {0x01030300, "CTRL_ALARM_DISABLE", megasas_dcmd_dummy},
    {0x01030400, "CTRL_ALARM_SILENCE", megasas_dcmd_dummy},
    {0x01030500, "CTRL_ALARM_TEST", megasas_dcmd_dummy},
    {0x01040100, "CTRL_EVENT_GETINFO", megasas_event_info},
    {0x01040300, "CTRL_EVENT_GET", megasas_dcmd_dummy},
    {0x01040500, "CTRL_EVENT_WAIT", megasas_event_wait},
    {0x01050000, "CTRL_SHUTDOWN", megasas_ctrl_shutdown},
    {0x01060000, "CTRL_STANDBY", megasas_dcmd_dummy},
    {0x01080101, "CTRL_GET_TIME", megasas_dcmd_get_fw_time},
    {0x01080102, "CTRL_SET_TIME", megasas_dcmd_set_fw_time},
    {0x010c0100, "CTRL_BIOS_DATA_GET", megasas_dcmd_get_bios_info},
    {0x010d0000, "CTRL_FACTORY_DEFAULTS", megasas_dcmd_dummy},
    {0x010e0201, "CTRL_MFC_DEFAULTS_GET", megasas_mfc_get_defaults},
    {0x010e0202, "CTRL_MFC_DEFAULTS_SET", megasas_dcmd_dummy},
    {0x01101000, "CTRL_CACHE_FLUSH", megasas_cache_flush},
    {0x02010000, "PD_GET_LIST", megasas_dcmd_pd_get_list},
    {0x02010100, "PD_LIST_QUERY", megasas_dcmd_pd_list_query},
    {0x02020000, "PD_GET_INFO", megasas_dcmd_pd_get_info},
    {0x02030100, "PD_STATE_SET", megasas_dcmd_dummy},
    {0x02040100, "PD_REBUILD", megasas_dcmd_dummy},
    {0x02070100, "PD_BLINK", megasas_dcmd_dummy},
    {0x02070200, "PD_UNBLINK", megasas_dcmd_dummy},
    {0x03010000, "LD_GET_LIST", megasas_dcmd_ld_get_list},
    {0x03010100, "LD_LIST_QUERY", megasas_dcmd_ld_list_query},
    {0x03020000, "LD_GET_INFO", megasas_dcmd_ld_get_info},
    {0x03030000, "LD_GET_PROP", megasas_dcmd_dummy},
    {0x03040000, "LD_SET_PROP", megasas_dcmd_dummy},
    {0x03090000, "LD_DELETE", megasas_dcmd_dummy},
    {0x04010000, "CFG_READ", megasas_dcmd_cfg_read},
    {0x04020000, "CFG_ADD", megasas_dcmd_dummy},
    {0x04030000, "CFG_CLEAR", megasas_dcmd_dummy},
    {0x04060100, "CFG_FOREIGN_READ", megasas_dcmd_dummy},
    {0x04060400, "CFG_FOREIGN_IMPORT", megasas_dcmd_dummy},
    {0x05010000, "BBU_STATUS", megasas_dcmd_dummy},
    {0x05020000, "BBU_CAPACITY_INFO", megasas_dcmd_dummy},
    {0x05030000, "BBU_DESIGN_INFO", megasas_dcmd_dummy},
    {0x05050100, "BBU_PROP_GET", megasas_dcmd_dummy},
    {0x08000000, "CLUSTER", megasas_dcmd_dummy},
    {0x08010100, "CLUSTER_RESET_ALL", megasas_dcmd_dummy},
    {0x08010200, "CLUSTER_RESET_LD", megasas_dcmd_reset_ld},
    {UINT32_MAX, nullptr, nullptr},
};

/// The buffer of a DCMD: its single SGL element, or none. Returns the length, or -1 for too many elements.
int64_t megasas_map_dcmd(MegasasState* s, MegasasCmd* cmd) {
    // Kept in the command because megasas_finish_dcmd needs the flags again to find the element's
    // length field.
    cmd->flags = megasas_frame_get<uint16_t>(cmd, MFI_FRAME_FLAGS);
    const unsigned count = cmd->frame[MFI_FRAME_SGE_COUNT];
    if (!count) {
        trace_megasas_dcmd_zero_sge(cmd->index);
        // A command without a buffer is valid and still reaches its handler, which sees a length
        // of 0.
        cmd->iov_size = 0;
        return 0;
    }
    if (count > 1) {
        trace_megasas_dcmd_invalid_sge(cmd->index, count);
        cmd->iov_size = 0;
        return -1;
    }
    uint64_t pa = 0;
    uint32_t len = 0;
    // Either flag means a 64-bit address with the length 8 bytes in; otherwise the address has 32
    // bits and the length follows at 4. megasas_finish_dcmd makes the same choice, so the two must
    // agree.
    if (cmd->flags & (MFI_FRAME_IEEE_SGL | MFI_FRAME_SGL64)) {
        pa = megasas_frame_get<uint64_t>(cmd, MFI_DCMD_SGL);
        len = megasas_frame_get<uint32_t>(cmd, MFI_DCMD_SGL + 8);
    } else {
        pa = megasas_frame_get<uint32_t>(cmd, MFI_DCMD_SGL);
        len = megasas_frame_get<uint32_t>(cmd, MFI_DCMD_SGL + 4);
    }
    sglist_init(&cmd->qsg, s, 1, pci_get_address_space(s));
    sglist_append(&cmd->qsg, pa, len);
    cmd->iov_size = len;
    // The wider return type keeps a length of 0xffffffff positive and distinct from the -1 for
    // failure.
    return len;
}

}  // namespace

void megasas_finish_dcmd(MegasasCmd* cmd, uint32_t iov_size) {
    trace_megasas_finish_dcmd(cmd->index, iov_size);
    // For a command without an element both lengths are 0, so no write goes to an element that
    // does not exist.
    if (cmd->iov_size < iov_size) {
        // The guest learns how much was written from the element's length.
        const unsigned offset = (cmd->flags & (MFI_FRAME_IEEE_SGL | MFI_FRAME_SGL64)) ? 48 : 44;
        uint8_t buf[4];
        for (int i = 0; i < 4; i++) {
            // The DMA write takes raw bytes, so the length is put in little-endian order by hand.
            buf[i] = uint8_t(iov_size >> (8 * i));
        }
        pci_dma_write(cmd->state, cmd->pa + offset, buf, sizeof buf);
    }
}

int megasas_handle_dcmd(MegasasState* s, MegasasCmd* cmd) {
    const uint32_t opcode = megasas_frame_get<uint32_t>(cmd, MFI_DCMD_OPCODE);
    // Later passes receive only the command, and they tell physical from logical drive information
    // by this copy of the opcode.
    cmd->dcmd_opcode = opcode;
    trace_megasas_handle_dcmd(cmd->index, opcode);
    const int64_t len = megasas_map_dcmd(s, cmd);
    // On a mapping failure no handler runs and the frame's length field is not touched.
    if (len < 0) {
        return MFI_STAT_MEMORY_NOT_AVAILABLE;
    }
    const DcmdEntry* entry = dcmd_cmd_tbl;
    while (entry->opcode != UINT32_MAX && entry->opcode != opcode) {
        entry++;
    }
    int status = MFI_STAT_OK;
    // A guest opcode equal to UINT32_MAX also ends up here, so the null function of the last entry
    // is not called.
    if (entry->opcode == UINT32_MAX) {
        trace_megasas_dcmd_unhandled(cmd->index, opcode, size_t(len));
        status = megasas_dcmd_dummy(s, cmd);
    } else {
        trace_megasas_dcmd_enter(cmd->index, entry->desc, size_t(len));
        status = entry->func(s, cmd);
    }
    // An open command is not finished here, since its INQUIRY or its wait is still going on. The
    // mapped len is passed on because handlers change iov_size.
    if (status != MFI_STAT_INVALID_STATUS) {
        megasas_finish_dcmd(cmd, uint32_t(len));
    }
    return status;
}

// Sends a 6-byte command to the device on behalf of the firmware, with the MFI command attached as
// the request's private data. The cdb must therefore have at least 6 bytes.
int megasas_submit_internal(MegasasCmd* cmd, SCSIDevice* sdev, int lun, const uint8_t* cdb) {
    SCSIRequest* req = scsi_req_new(sdev, cmd->index, uint32_t(lun), cdb, 6, cmd);
    // Stored before the request starts, so that code reached while it runs can already find it in
    // the command.
    cmd->req = req;
    const int32_t len = scsi_req_enqueue(req);
    // A positive length means data from the device, which has to be asked for with
    // scsi_req_continue; for other lengths nothing more is requested here.
    if (len > 0) {
        cmd->iov_size = size_t(len);
        scsi_req_continue(req);
    }
    // The result is the same however the start went: the handler's caller must leave the command
    // open, and the sequence goes on through megasas_dcmd_internal_step.
    return MFI_STAT_INVALID_STATUS;
}

void megasas_dcmd_internal_data(MegasasCmd* cmd, const uint8_t* buf, size_t len) {
    uint8_t* info = cmd->iov_buf.get();
    // Data for a command with no information block under construction is ignored.
    if (!info) {
        return;
    }
    if (cmd->dcmd_opcode == MFI_DCMD_PD_GET_INFO) {
        if (cmd->info_inquiry == 1) {
            // Clearing the area removes the 0x7f mark and anything behind a short answer: 36 bytes
            // of data leave the other 60 at zero.
            std::memset(info + PD_INQUIRY_AT, 0, 96);
            std::memcpy(info + PD_INQUIRY_AT, buf, std::min<size_t>(len, 96));
        } else if (cmd->info_inquiry == 2) {
            std::memset(info + PD_VPD_AT, 0, 64);
            std::memcpy(info + PD_VPD_AT, buf, std::min<size_t>(len, 64));
        }
    } else if (cmd->dcmd_opcode == MFI_DCMD_LD_GET_INFO) {
        // No clearing is needed, as the buffer was zeroed when the first pass created it. Data
        // beyond 64 bytes is cut off, which keeps it within the 384-byte block.
        std::memcpy(info + LD_VPD_AT, buf, std::min<size_t>(len, 64));
    }
}

// Continues a sequence after an INQUIRY has ended. MFI_STAT_INVALID_STATUS means another INQUIRY
// has been sent; other values are the command's final status.
int megasas_dcmd_internal_step(MegasasState* s, MegasasCmd* cmd) {
    const int lun = mbox(cmd, 0);
    if (cmd->dcmd_opcode == MFI_DCMD_PD_GET_INFO) {
        // The device is looked up again instead of being remembered, so one that left the bus
        // between passes gives MFI_STAT_DEVICE_NOT_FOUND.
        SCSIDevice* sdev = scsi_device_find(&s->bus, 0, 0, lun);
        return sdev ? megasas_pd_get_info_submit(sdev, lun, cmd) : MFI_STAT_DEVICE_NOT_FOUND;
    }
    // Opcodes other than the physical drive one are taken as logical drive information, so this
    // must be called only for commands that sent an INQUIRY.
    SCSIDevice* sdev = scsi_device_find(&s->bus, 0, lun, 0);
    return sdev ? megasas_ld_get_info_submit(sdev, lun, cmd) : MFI_STAT_DEVICE_NOT_FOUND;
}

}  // namespace zova
