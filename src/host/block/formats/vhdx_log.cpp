// The VHDX structures' byte order, checksums and header rotation, and the metadata log: finding and
// replaying a pending log at open, and journalling each metadata update before it is applied in place.

#include <bit>
#include <cerrno>
#include <cstring>

#include "base/util/byte_order.h"
#include "base/util/crc.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/units.h"
#include "base/util/uuid.h"
#include "host/block/core/block.h"
#include "host/block/formats/image_format.h"
#include "host/block/formats/vhdx.h"

namespace zova {
namespace {

// Swaps bytes on a big-endian host and leaves the value alone on a little-endian one. Applying it
// twice gives the value back, which is why the export functions below can simply call their import
// counterparts.
template <class T>
void le_convert(T& field) {
    field = to_order<std::endian::little>(field);
}

/// A buffer of the file's memory alignment.
AlignedBuffer vhdx_alloc(BlockNode* bs, size_t size) {
    return AlignedBuffer(static_cast<uint8_t*>(zova_try_blockalign(bs->file->bs, size)));
}

// Ring indices are byte offsets from the start of the log, moved a sector at a time. In a 1 MiB
// log, 1040384 steps to 1044480, and the next step would reach 1048576, so it wraps to 0.
uint32_t vhdx_log_inc_idx(uint32_t idx, uint64_t length) {
    idx += VHDX_LOG_SECTOR_SIZE;
    return idx >= length ? 0 : idx;
}

/// The number of sectors that hold an entry header and `desc_cnt` descriptors.
uint32_t vhdx_compute_desc_sectors(uint32_t desc_cnt) {
    // The 64-byte header takes the room of two 32-byte descriptors, hence the 2; a sector has 128
    // such slots. So 126 descriptors fit in one sector with the header, and 127 need two.
    return uint32_t(div_round_up<uint64_t>(uint64_t(desc_cnt) + 2, VHDX_LOG_SECTOR_SIZE / VHDX_LOG_DESC_SIZE));
}

// Ties an entry to the current log by its GUID, so leftovers in the ring from an earlier log GUID
// are not taken for live entries. Sequence number 0 is refused because vhdx_log_check_entry uses
// it to mean "no predecessor". The descriptor size is computed in 64 bits so that a huge count
// cannot wrap to a small one.
bool vhdx_log_entry_hdr_valid(const VhdxLogEntryHdr& hdr, VhdxState* s) {
    return hdr.signature == VHDX_LOG_SIGNATURE && hdr.entry_length <= s->log.length &&
           hdr.entry_length % VHDX_LOG_SECTOR_SIZE == 0 && hdr.sequence_number != 0 &&
           hdr.log_guid == s->headers[s->curr_header]->log_guid &&
           uint64_t(hdr.descriptor_count) * VHDX_LOG_DESC_SIZE <= hdr.entry_length;
}

/// Reads the entry header at the read index without moving it.
int vhdx_log_load_entry_hdr(BlockNode* bs, VhdxLogCursor* log, VhdxLogEntryHdr* hdr) {
    if (log->read % VHDX_LOG_SECTOR_SIZE) {
        return -EFAULT;
    }
    uint64_t offset = log->read;
    // An entry header never straddles the end of the ring.
    if (offset + sizeof(VhdxLogEntryHdr) > log->length) {
        offset = 0;
    }
    // Equal indices mean an empty ring, so there is no entry to load. vhdx_log_search sets the
    // write index to the log length, a value the wrapping read index does not reach, and so never
    // stops here.
    if (offset == log->write) {
        return -EINVAL;
    }
    const int ret = bdrv_pread(bs->file, int64_t(log->offset + offset), sizeof(*hdr), hdr, 0);
    if (ret < 0) {
        return ret;
    }
    vhdx_log_entry_hdr_le_import(hdr);
    return 0;
}

/// Reads up to `num_sectors` sectors from the read index on, stopping at the write index.
int vhdx_log_read_ring(BlockNode* bs, VhdxLogCursor* log, uint32_t* sectors_read, uint8_t* buffer,
                       uint32_t num_sectors) {
    uint32_t read = log->read;
    int ret = 0;
    *sectors_read = 0;
    // Meeting the write index is not an error here: the loop ends with a short count and 0, and
    // callers compare *sectors_read with what they asked for.
    while (num_sectors) {
        if (read == log->write) {
            break;
        }
        ret = bdrv_pread(bs->file, int64_t(log->offset + read), VHDX_LOG_SECTOR_SIZE, buffer, 0);
        if (ret < 0) {
            break;
        }
        read = vhdx_log_inc_idx(read, log->length);
        *sectors_read += 1;
        buffer += VHDX_LOG_SECTOR_SIZE;
        num_sectors--;
    }
    // The read index moves past the sectors that were read even when a later one failed, and then
    // stands at the sector that failed.
    log->read = read;
    return ret;
}

/// Writes `sectors` sectors into the ring from the write index on, stopping where it would meet the read index.
int vhdx_log_write_sectors(BlockNode* bs, VhdxLogCursor* log, uint32_t* sectors_written, const uint8_t* buffer,
                           uint32_t sectors) {
    uint32_t write = log->write;
    int ret = 0;
    *sectors_written = 0;
    while (sectors) {
        const uint64_t offset = log->offset + write;
        write = vhdx_log_inc_idx(write, log->length);
        // One sector is left unused, because filling it would make the two indices equal, which
        // means empty. A 1 MiB ring of 256 sectors therefore takes at most 255.
        if (write == log->read) {
            break;  // full
        }
        ret = bdrv_pwrite(bs->file, int64_t(offset), VHDX_LOG_SECTOR_SIZE, buffer, 0);
        if (ret < 0) {
            break;
        }
        buffer += VHDX_LOG_SECTOR_SIZE;
        // The index is advanced after the write has succeeded, so a failed sector is not counted
        // as part of the log.
        log->write = write;
        *sectors_written += 1;
        sectors--;
    }
    return ret;
}

/// Reads the header and descriptor sectors of the entry at the read index into `*buffer`, checking each
/// descriptor; with `convert` they are left in host order.
int vhdx_log_read_desc(BlockNode* bs, VhdxState* s, VhdxLogCursor* log, AlignedBuffer* buffer, bool convert) {
    // The caller hands in an empty buffer and owns the result; it is filled only when the whole
    // set of descriptors has passed.
    assert(!*buffer && "*buffer == NULL");
    VhdxLogEntryHdr hdr;
    int ret = vhdx_log_load_entry_hdr(bs, log, &hdr);
    if (ret < 0) {
        return ret;
    }
    if (!vhdx_log_entry_hdr_valid(hdr, s)) {
        return -EINVAL;
    }
    // The validity check has bounded the descriptor count by the entry length, and that by the log
    // length, so this allocation cannot grow far beyond the log itself.
    const uint32_t desc_sectors = vhdx_compute_desc_sectors(hdr.descriptor_count);
    AlignedBuffer desc = vhdx_alloc(bs, size_t(desc_sectors) * VHDX_LOG_SECTOR_SIZE);
    if (!desc) {
        return -ENOMEM;
    }
    uint32_t sectors_read = 0;
    ret = vhdx_log_read_ring(bs, log, &sectors_read, desc.get(), desc_sectors);
    if (ret < 0) {
        return ret;
    }
    if (sectors_read != desc_sectors) {
        return -EINVAL;
    }
    for (uint32_t i = 0; i < hdr.descriptor_count; i++) {
        VhdxLogDesc d;
        memcpy(&d, desc.get() + sizeof(VhdxLogEntryHdr) + size_t(i) * sizeof(d), sizeof(d));
        vhdx_log_desc_le_import(&d);
        // Each descriptor repeats the entry's sequence number, so a sector left over from another
        // entry, or one that was not fully written, shows up as a mismatch. Targets, and the
        // lengths of zero runs, must be whole sectors.
        const bool sane = d.sequence_number == hdr.sequence_number && d.file_offset % VHDX_LOG_SECTOR_SIZE == 0 &&
                          ((d.signature == VHDX_LOG_ZERO_SIGNATURE && d.zero_length % VHDX_LOG_SECTOR_SIZE == 0) ||
                           d.signature == VHDX_LOG_DESC_SIGNATURE);
        if (!sane) {
            return -EINVAL;
        }
        // The checksum is taken over the bytes as they are on disk, so vhdx_log_check_entry reads
        // without conversion; vhdx_log_replay, which uses the fields, asks for it.
        if (convert) {
            memcpy(desc.get() + sizeof(VhdxLogEntryHdr) + size_t(i) * sizeof(d), &d, sizeof(d));
        }
    }
    if (convert) {
        memcpy(desc.get(), &hdr, sizeof(hdr));
    }
    *buffer = std::move(desc);
    return 0;
}

/// Checks the entry at the read index: its header, that it follows `seq` when that is not 0, and its
/// checksum. The cursor moves past a valid entry, and by one sector past anything else.
int vhdx_log_check_entry(BlockNode* bs, VhdxState* s, VhdxLogCursor* log, uint64_t seq, bool* valid,
                         VhdxLogEntryHdr* entry) {
    *valid = false;
    VhdxLogEntryHdr hdr;
    int ret = vhdx_log_load_entry_hdr(bs, log, &hdr);
    // An invalid header or a break in the sequence returns 0 with *valid false, so a search can go
    // on from the next sector. A read failure returns its error, which ends the search.
    if (ret < 0 || !vhdx_log_entry_hdr_valid(hdr, s) || (seq && hdr.sequence_number != seq + 1)) {
        log->read = vhdx_log_inc_idx(log->read, log->length);
        return ret;
    }
    const uint32_t desc_sectors = vhdx_compute_desc_sectors(hdr.descriptor_count);
    AlignedBuffer desc;
    // Loads the header a second time from the same place, since loading does not move the cursor.
    // Afterwards the read index stands at the first data sector.
    ret = vhdx_log_read_desc(bs, s, log, &desc, false);
    if (ret < 0) {
        return ret;
    }
    // The running CRC starts at all ones and is carried from the descriptor sectors through the
    // data sectors. Offset 4 is the header's checksum field, which counts as zero; data sectors
    // have no such field and pass -1.
    uint32_t crc = vhdx_checksum_calc(0xffffffff, desc.get(), size_t(desc_sectors) * VHDX_LOG_SECTOR_SIZE, 4);
    AlignedBuffer sector = vhdx_alloc(bs, VHDX_LOG_SECTOR_SIZE);
    if (!sector) {
        return -ENOMEM;
    }
    // Signed on purpose: an entry length of 4096 with 127 descriptors passes the header check, as
    // 127 * 32 is 4064, yet needs two descriptor sectors. The difference is then -1 and the loop
    // does not run, where an unsigned value would wrap to a huge count.
    const int64_t total_sectors = int64_t(hdr.entry_length / VHDX_LOG_SECTOR_SIZE) - desc_sectors;
    for (int64_t i = 0; i < total_sectors; i++) {
        uint32_t sectors_read = 0;
        ret = vhdx_log_read_ring(bs, log, &sectors_read, sector.get(), 1);
        if (ret < 0) {
            return ret;
        }
        if (sectors_read != 1) {
            return 0;
        }
        crc = vhdx_checksum_calc(crc, sector.get(), VHDX_LOG_SECTOR_SIZE, -1);
    }
    // The stored checksum is the inverse of the running value.
    if (~crc == hdr.checksum) {
        *valid = true;
        *entry = hdr;
    }
    return 0;
}

/// Finds the run of consecutive valid entries that starts with the highest sequence number.
int vhdx_log_search(BlockNode* bs, VhdxState* s, VhdxLogRun* logs) {
    VhdxLogRun candidate;
    // The search moves a copy of the cursor, so s->log keeps its own indices whatever the search
    // finds.
    VhdxLogCursor curr_log = s->log;
    curr_log.write = uint32_t(curr_log.length);  // the whole ring is readable
    curr_log.read = 0;
    // One pass over the ring: every check moves on by at least a sector, and an entry or a run as long as
    // the log comes back to where it began.
    uint64_t walked = 0;
    const auto walk_from = [&](uint32_t from) {
        // Distance travelled, counted around the end of the ring. From 1044480 to 8192 in a 1 MiB
        // log it is 12288, three sectors. A distance of 0 means the cursor came full circle, so it
        // counts as the whole log; otherwise the loop would not end.
        const uint64_t moved = (curr_log.read + curr_log.length - from) % curr_log.length;
        walked += moved ? moved : curr_log.length;
    };
    int ret = 0;
    for (;;) {
        const uint32_t tail = curr_log.read;
        bool seq_valid = false;
        VhdxLogEntryHdr hdr;
        // Passing 0 accepts an entry with any sequence number, as this one may start a run.
        ret = vhdx_log_check_entry(bs, s, &curr_log, 0, &seq_valid, &hdr);
        if (ret < 0) {
            break;
        }
        walk_from(tail);
        if (seq_valid) {
            VhdxLogRun current;
            current.valid = true;
            current.log = curr_log;
            // The run's cursor spans its own entries: reading starts at the first one and the
            // write index lies just past the last, so a replay cannot read beyond the run.
            current.log.read = tail;
            current.log.write = curr_log.read;
            current.count = 1;
            current.hdr = hdr;
            uint64_t last = hdr.sequence_number;
            // Extends the run while the next entry carries the next sequence number. The distance
            // check stops a run that fills the log from going round again.
            while (walked < curr_log.length) {
                VhdxLogEntryHdr next;
                const uint32_t from = curr_log.read;
                ret = vhdx_log_check_entry(bs, s, &curr_log, last, &seq_valid, &next);
                if (ret < 0) {
                    break;
                }
                walk_from(from);
                if (!seq_valid) {
                    break;
                }
                current.log.write = curr_log.read;
                current.count++;
                last = next.sequence_number;
            }
            if (ret < 0) {
                break;
            }
            // Runs are compared by the sequence number of their first entry; on a tie the one
            // found earlier stays.
            if (!candidate.valid || current.hdr.sequence_number > candidate.hdr.sequence_number) {
                candidate = current;
            }
        }
        if (walked >= curr_log.length) {
            break;
        }
    }
    *logs = candidate;
    return ret;
}

/// Applies one descriptor: a data sector, or a run of zero sectors.
int vhdx_log_flush_desc(BlockNode* bs, const VhdxLogDesc& desc, const VhdxLogData* data) {
    AlignedBuffer buffer = vhdx_alloc(bs, VHDX_LOG_SECTOR_SIZE);
    if (!buffer) {
        return -ENOMEM;
    }
    if (desc.signature == VHDX_LOG_DESC_SIGNATURE) {
        // The sequence number is split between the start and the end of the data sector. If both
        // halves do not agree with the descriptor, the sector was not written completely or
        // belongs to another entry.
        if (!data || (uint64_t(data->sequence_high) << 32 | data->sequence_low) != desc.sequence_number) {
            return -EINVAL;
        }
        // Rebuilds the original sector: 8 bytes from the descriptor, 4084 from the data sector and
        // 4 from the descriptor make 4096. The descriptor carries those 12 bytes because the data
        // sector uses their places for its signature and sequence number.
        store_le<uint64_t>(buffer.get(), desc.leading_bytes);
        memcpy(buffer.get() + 8, data->data, sizeof(data->data));
        store_le<uint32_t>(buffer.get() + 8 + sizeof(data->data), desc.trailing_bytes);
    } else if (desc.signature == VHDX_LOG_ZERO_SIGNATURE) {
        // One request for the run, made stable by the flush that ends the replay.
        const int ret = bdrv_pwrite_zeroes(bs->file, int64_t(desc.file_offset), int64_t(desc.zero_length), 0);
        return ret < 0 ? ret : 0;
    } else {
        error_report_msg("Invalid VHDX log descriptor entry signature 0x%x", desc.signature);
        return -EINVAL;
    }
    const int ret = bdrv_pwrite_sync(bs->file, int64_t(desc.file_offset), VHDX_LOG_SECTOR_SIZE, buffer.get(), 0);
    return ret < 0 ? ret : 0;
}

/// Whether a descriptor writes only within the file as the entry leaves it (`file_end`) and outside the log.
bool vhdx_log_desc_in_bounds(const VhdxState* s, const VhdxLogDesc& desc, uint64_t file_end) {
    const uint64_t length = desc.signature == VHDX_LOG_ZERO_SIGNATURE ? desc.zero_length : VHDX_LOG_SECTOR_SIZE;
    // The length is compared with the room left after the offset rather than by adding the two, so
    // a huge length from the image cannot overflow and pass.
    if (desc.file_offset > file_end || length > file_end - desc.file_offset) {
        return false;
    }
    // The target must end at or before the log's start, or begin at or after its end. A write into
    // the log could destroy entries that are still to be replayed.
    return desc.file_offset + length <= s->log.offset || desc.file_offset >= s->log.offset + s->log.length;
}

/// Replays the entries of `logs` into the file and empties the log.
int vhdx_log_replay(BlockNode* bs, VhdxState* s, VhdxLogRun* logs, Error** errp) {
    if (logs->count == 0) {
        return 0;
    }
    AlignedBuffer data_buffer = vhdx_alloc(bs, VHDX_LOG_SECTOR_SIZE);
    if (!data_buffer) {
        return -ENOMEM;
    }
    auto* data = reinterpret_cast<VhdxLogData*>(data_buffer.get());
    // Runs before anything in the file is changed. It keeps the log GUID as it is, so the entries
    // still match the current header and an interrupted replay can be repeated at the next open.
    int ret = vhdx_first_write_mark(bs, s);
    if (ret < 0) {
        return ret;
    }
    for (uint32_t cnt = logs->count; cnt > 0; cnt--) {
        VhdxLogEntryHdr hdr;
        ret = vhdx_log_load_entry_hdr(bs, &logs->log, &hdr);
        if (ret < 0) {
            return ret;
        }
        // Read again for each entry, because an earlier entry may have made the file longer.
        const int64_t file_length = bdrv_getlength(bs->file->bs);
        if (file_length < 0) {
            return int(file_length);
        }
        // The entry was written against a longer file: it has been truncated since.
        if (hdr.flushed_file_offset > uint64_t(file_length)) {
            return -EINVAL;
        }
        AlignedBuffer desc_entries;
        // Leaves the cursor at the first data sector, where the second loop below starts reading.
        ret = vhdx_log_read_desc(bs, s, &logs->log, &desc_entries, true);
        if (ret < 0) {
            return ret;
        }
        // Nothing of an entry is applied unless all of it lies within the file it describes.
        const uint64_t file_end = std::max(uint64_t(file_length), hdr.last_file_offset);
        // A separate pass over all descriptors before the first write: a bad last descriptor must
        // not leave the earlier ones applied.
        for (uint32_t i = 0; i < hdr.descriptor_count; i++) {
            VhdxLogDesc desc;
            memcpy(&desc, desc_entries.get() + sizeof(VhdxLogEntryHdr) + size_t(i) * sizeof(desc), sizeof(desc));
            if (!vhdx_log_desc_in_bounds(s, desc, file_end)) {
                error_set_msg(errp,
                              "VHDX log entry %lu writes %lu bytes at file offset %lu, outside the image file or into "
                              "its log",
                              hdr.sequence_number,
                              desc.signature == VHDX_LOG_ZERO_SIGNATURE ? desc.zero_length : VHDX_LOG_SECTOR_SIZE,
                              desc.file_offset);
                return -EINVAL;
            }
        }
        for (uint32_t i = 0; i < hdr.descriptor_count; i++) {
            VhdxLogDesc desc;
            memcpy(&desc, desc_entries.get() + sizeof(VhdxLogEntryHdr) + size_t(i) * sizeof(desc), sizeof(desc));
            // Data sectors follow in the order of their descriptors. A zero descriptor has none,
            // so reading one for it would pair every later descriptor with the wrong sector.
            if (desc.signature == VHDX_LOG_DESC_SIGNATURE) {
                uint32_t sectors_read = 0;
                ret = vhdx_log_read_ring(bs, &logs->log, &sectors_read, data_buffer.get(), 1);
                if (ret < 0) {
                    return ret;
                }
                if (sectors_read != 1) {
                    return -EINVAL;
                }
                vhdx_log_data_le_import(data);
            }
            ret = vhdx_log_flush_desc(bs, desc, data);
            if (ret < 0) {
                return ret;
            }
        }
        if (uint64_t(file_length) < hdr.last_file_offset) {
            uint64_t new_file_size = hdr.last_file_offset;
            if (new_file_size % VHDX_MiB) {
                new_file_size = align_up<uint64_t>(new_file_size, VHDX_MiB);
                // The file length is passed on as a signed 64-bit number; a larger value would
                // turn negative.
                if (new_file_size > uint64_t(INT64_MAX)) {
                    return -EINVAL;
                }
                ret =
                    bdrv_truncate(bs->file, int64_t(new_file_size), false, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
                if (ret < 0) {
                    return ret;
                }
            }
        }
    }
    // The replayed sectors must be stable before the headers below declare the log empty. In the
    // other order, a crash between the two could lose both the updates and the means to redo them.
    ret = bdrv_flush(bs);
    if (ret < 0) {
        return ret;
    }
    s->log.read = 0;
    s->log.write = 0;
    // A zero log GUID marks the log as empty: vhdx_parse_log then looks no further, and
    // vhdx_log_write requires it before it appends.
    MSGUID zero{};
    return vhdx_rotate_headers(bs, s, false, &zero);
}

/// Appends one entry that carries `length` bytes of `data` for `offset` in the file.
int vhdx_log_write(BlockNode* bs, VhdxState* s, const void* data, uint32_t length, uint64_t offset) {
    // Takes `data` as the bytes to be stored, without conversion, so they must already be in disk
    // order. This is an early check on the payload alone; whether the entry fits with its
    // descriptors shows when the sectors are written.
    if (length > s->headers[s->curr_header]->log_length) {
        return -EINVAL;
    }
    if (!vhdx_guid_is_zero(s->headers[s->curr_header]->log_guid)) {
        return -ENOTSUP;  // the log must be empty
    }
    // A fresh GUID for each entry disowns whatever older entries still lie in the ring, since
    // their GUID no longer matches the header's.
    MSGUID new_guid;
    vhdx_guid_generate(&new_guid);
    int ret = vhdx_rotate_headers(bs, s, false, &new_guid);
    if (ret < 0) {
        return ret;
    }
    // Sequence number 0 is not valid in an entry.
    if (s->log.sequence == 0) {
        s->log.sequence = 1;
    }

    // Splits the range into a partial first sector, whole sectors and a partial last one. For
    // offset 4000 and length 5000, the leading part is 96 bytes, which leaves 4904: one whole
    // sector and 808 trailing bytes. With two partial sectors that makes three, starting at file
    // offset 0.
    const uint32_t sector_offset = uint32_t(offset % VHDX_LOG_SECTOR_SIZE);
    uint64_t file_offset = align_down<uint64_t>(offset, VHDX_LOG_SECTOR_SIZE);
    uint32_t aligned_length = length;
    uint32_t leading_length = 0;
    uint32_t partial_sectors = 0;
    if (sector_offset) {
        // The minimum matters for an update inside one sector: at offset 4000 with length 8, the
        // leading part is 8 bytes and nothing remains, so a single sector is logged.
        leading_length = std::min(VHDX_LOG_SECTOR_SIZE - sector_offset, length);
        aligned_length -= leading_length;
        partial_sectors++;
    }
    uint32_t sectors = aligned_length / VHDX_LOG_SECTOR_SIZE;
    const uint32_t trailing_length = aligned_length - sectors * VHDX_LOG_SECTOR_SIZE;
    if (trailing_length) {
        partial_sectors++;
    }
    sectors += partial_sectors;

    const int64_t file_length = bdrv_getlength(bs->file->bs);
    if (file_length < 0) {
        return int(file_length);
    }
    const uint32_t desc_sectors = vhdx_compute_desc_sectors(sectors);
    const uint32_t total_sectors = desc_sectors + sectors;
    const size_t total_length = size_t(total_sectors) * VHDX_LOG_SECTOR_SIZE;

    VhdxLogEntryHdr new_hdr{};
    new_hdr.signature = VHDX_LOG_SIGNATURE;
    new_hdr.entry_length = uint32_t(total_length);
    // The entry names its own start as the tail, since the log holds no older entry that would
    // still be needed.
    new_hdr.tail = s->log.tail;
    new_hdr.sequence_number = s->log.sequence;
    new_hdr.descriptor_count = sectors;
    new_hdr.reserved = 0;
    new_hdr.log_guid = new_guid;
    // Both offsets are the present file length, so replaying this entry does not extend the file.
    // It also means that the sectors to be updated must already lie inside the file, or
    // vhdx_log_replay refuses the entry.
    new_hdr.flushed_file_offset = uint64_t(file_length);
    new_hdr.last_file_offset = uint64_t(file_length);

    AlignedBuffer buffer = vhdx_alloc(bs, total_length);
    AlignedBuffer merged = vhdx_alloc(bs, VHDX_LOG_SECTOR_SIZE);
    if (!buffer || !merged) {
        return -ENOMEM;
    }
    // Unused descriptor slots are covered by the checksum and written to disk, so they must have a
    // defined content.
    memset(buffer.get(), 0, total_length);
    auto* src_data = static_cast<const uint8_t*>(data);
    uint8_t* sector_write = buffer.get() + size_t(desc_sectors) * VHDX_LOG_SECTOR_SIZE;
    for (uint32_t i = 0; i < sectors; i++) {
        VhdxLogDesc desc{};
        desc.signature = VHDX_LOG_DESC_SIGNATURE;
        desc.sequence_number = s->log.sequence;
        desc.file_offset = file_offset;
        const uint8_t* src;
        if (i == 0 && leading_length) {
            // The sector's other bytes stay as they are in the file.
            ret = bdrv_pread(bs->file, int64_t(file_offset), VHDX_LOG_SECTOR_SIZE, merged.get(), 0);
            if (ret < 0) {
                return ret;
            }
            memcpy(merged.get() + sector_offset, src_data, leading_length);
            src_data += leading_length;
            src = merged.get();
        } else if (i == sectors - 1 && trailing_length) {
            // Only the bytes behind the update are read from the file. With 808 trailing bytes,
            // that is 3288 bytes, placed after the first 808 of the merge buffer.
            ret = bdrv_pread(bs->file, int64_t(file_offset + trailing_length), VHDX_LOG_SECTOR_SIZE - trailing_length,
                             merged.get() + trailing_length, 0);
            if (ret < 0) {
                return ret;
            }
            memcpy(merged.get(), src_data, trailing_length);
            src_data += trailing_length;
            src = merged.get();
        } else {
            // Whole sectors come straight from the caller's data, with no read from the file.
            src = src_data;
            src_data += VHDX_LOG_SECTOR_SIZE;
        }
        // The first 8 and last 4 bytes move into the descriptor. They are loaded as little-endian
        // numbers and exported as such below, so the same bytes reach the disk on any host.
        desc.leading_bytes = load_le<uint64_t>(src);
        desc.trailing_bytes = load_le<uint32_t>(src + VHDX_LOG_SECTOR_SIZE - 4);
        VhdxLogData sector;
        sector.data_signature = VHDX_LOG_DATA_SIGNATURE;
        sector.sequence_high = uint32_t(s->log.sequence >> 32);
        sector.sequence_low = uint32_t(s->log.sequence);
        memcpy(sector.data, src + 8, sizeof(sector.data));
        vhdx_log_desc_le_export(&desc);
        vhdx_log_data_le_export(&sector);
        memcpy(buffer.get() + sizeof(VhdxLogEntryHdr) + size_t(i) * sizeof(desc), &desc, sizeof(desc));
        memcpy(sector_write, &sector, sizeof(sector));
        sector_write += VHDX_LOG_SECTOR_SIZE;
        file_offset += VHDX_LOG_SECTOR_SIZE;
    }
    vhdx_log_entry_hdr_le_export(&new_hdr);
    memcpy(buffer.get(), &new_hdr, sizeof(new_hdr));
    // Must come last: it covers the descriptors, the data sectors and the header, all in disk
    // order. Any later change to the buffer would make the entry invalid.
    vhdx_update_checksum(buffer.get(), total_length, 4);

    // The headers are marked before the first log sector is written. The mark leaves the new log
    // GUID in place.
    ret = vhdx_first_write_mark(bs, s);
    if (ret < 0) {
        return ret;
    }
    uint32_t sectors_written = 0;
    ret = vhdx_log_write_sectors(bs, &s->log, &sectors_written, buffer.get(), total_sectors);
    if (ret < 0) {
        return ret;
    }
    // A short count without an error means the ring had no room for the whole entry.
    if (sectors_written != total_sectors) {
        return -EINVAL;
    }
    s->log.sequence++;
    // The next entry will begin where this one ended.
    s->log.tail = s->log.write;
    return 0;
}

}  // namespace

// The GUIDs are left out of the conversion because they are held as their 16 bytes on disk. The
// same holds for the other records with GUIDs below.
void vhdx_header_le_import(VhdxHeader* h) {
    assert(h && "h != NULL");
    le_convert(h->signature);
    le_convert(h->checksum);
    le_convert(h->sequence_number);
    le_convert(h->log_version);
    le_convert(h->version);
    le_convert(h->log_length);
    le_convert(h->log_offset);
}

// Writes the disk form to a separate record, so the original stays usable in host order. The other
// exports convert in place, and their argument must not be read as host numbers afterwards.
void vhdx_header_le_export(const VhdxHeader* orig_h, VhdxHeader* new_h) {
    assert(orig_h && "orig_h != NULL");
    assert(new_h && "new_h != NULL");
    *new_h = *orig_h;
    vhdx_header_le_import(new_h);  // the conversion is its own inverse
}

// Converting one member of each union is enough for data and zero descriptors alike, as both
// members have the same size and place.
void vhdx_log_desc_le_import(VhdxLogDesc* d) {
    assert(d && "d != NULL");
    le_convert(d->signature);
    le_convert(d->trailing_bytes);
    le_convert(d->leading_bytes);
    le_convert(d->file_offset);
    le_convert(d->sequence_number);
}

void vhdx_log_desc_le_export(VhdxLogDesc* d) { vhdx_log_desc_le_import(d); }

// The 4084 payload bytes are opaque and keep their order.
void vhdx_log_data_le_import(VhdxLogData* d) {
    assert(d && "d != NULL");
    le_convert(d->data_signature);
    le_convert(d->sequence_high);
    le_convert(d->sequence_low);
}

void vhdx_log_data_le_export(VhdxLogData* d) { vhdx_log_data_le_import(d); }

void vhdx_log_entry_hdr_le_import(VhdxLogEntryHdr* hdr) {
    assert(hdr && "hdr != NULL");
    le_convert(hdr->signature);
    le_convert(hdr->checksum);
    le_convert(hdr->entry_length);
    le_convert(hdr->tail);
    le_convert(hdr->sequence_number);
    le_convert(hdr->descriptor_count);
    le_convert(hdr->reserved);
    le_convert(hdr->flushed_file_offset);
    le_convert(hdr->last_file_offset);
}

void vhdx_log_entry_hdr_le_export(VhdxLogEntryHdr* hdr) { vhdx_log_entry_hdr_le_import(hdr); }

void vhdx_region_header_le_import(VhdxRegionHeader* hdr) {
    assert(hdr && "hdr != NULL");
    le_convert(hdr->signature);
    le_convert(hdr->checksum);
    le_convert(hdr->entry_count);
}

void vhdx_region_header_le_export(VhdxRegionHeader* hdr) { vhdx_region_header_le_import(hdr); }

void vhdx_region_entry_le_import(VhdxRegionEntry* e) {
    assert(e && "e != NULL");
    le_convert(e->file_offset);
    le_convert(e->length);
    le_convert(e->data_bits);
}

void vhdx_region_entry_le_export(VhdxRegionEntry* e) { vhdx_region_entry_le_import(e); }

void vhdx_metadata_header_le_import(VhdxMetadataHeader* hdr) {
    assert(hdr && "hdr != NULL");
    le_convert(hdr->signature);
    le_convert(hdr->entry_count);
}

void vhdx_metadata_header_le_export(VhdxMetadataHeader* hdr) { vhdx_metadata_header_le_import(hdr); }

void vhdx_metadata_entry_le_import(VhdxMetadataEntry* e) {
    assert(e && "e != NULL");
    le_convert(e->offset);
    le_convert(e->length);
    le_convert(e->data_bits);
}

void vhdx_metadata_entry_le_export(VhdxMetadataEntry* e) { vhdx_metadata_entry_le_import(e); }

// Changes `buf` for the duration of the call, which is why it is not const: the checksum field is
// zeroed, then put back. Returning the plain value lets a caller continue over several buffers and
// invert once at the end.
uint32_t vhdx_checksum_calc(uint32_t crc, uint8_t* buf, size_t size, int crc_offset) {
    uint8_t saved[4];
    if (crc_offset > 0) {
        memcpy(saved, buf + crc_offset, 4);
        memset(buf + crc_offset, 0, 4);
    }
    // crc32c_update() inverts its result; the running value here is the plain one.
    crc = ~crc32c_update(crc, std::span<const uint8_t>(buf, size));
    if (crc_offset > 0) {
        memcpy(buf + crc_offset, saved, 4);
    }
    return crc;
}

uint32_t vhdx_update_checksum(uint8_t* buf, size_t size, int crc_offset) {
    assert(buf && "buf != NULL");
    assert(size > size_t(crc_offset) + sizeof(uint32_t) && "size > (crc_offset + sizeof(crc))");
    memset(buf + crc_offset, 0, sizeof(uint32_t));
    // The field is already zero at this point, so no offset needs to be passed.
    const uint32_t crc = ~vhdx_checksum_calc(0xffffffff, buf, size, -1);
    store_le<uint32_t>(buf + crc_offset, crc);
    return crc;
}

bool vhdx_checksum_is_valid(uint8_t* buf, size_t size, int crc_offset) {
    assert(buf && "buf != NULL");
    assert(size > size_t(crc_offset) + 4 && "size > (crc_offset + 4)");
    const uint32_t stored = load_le<uint32_t>(buf + crc_offset);
    // Recomputes the checksum with the field counted as zero, the way it was made, and leaves the
    // buffer as it was.
    return ~vhdx_checksum_calc(0xffffffff, buf, size, crc_offset) == stored;
}

void vhdx_guid_generate(MSGUID* guid) {
    assert(guid && "guid != NULL");
    const ZovaUUID uuid = zova_uuid_random();
    memcpy(guid->bytes, uuid.bytes.data(), sizeof(guid->bytes));
}

int vhdx_write_header(BdrvChild* file, VhdxHeader* hdr, uint64_t offset, bool read) {
    assert(file && "bs_file != NULL");
    assert(hdr && "hdr != NULL");
    AlignedBuffer buffer(static_cast<uint8_t*>(zova_try_blockalign(file->bs, VHDX_HEADER_SIZE)));
    if (!buffer) {
        return -ENOMEM;
    }
    if (read) {
        // The checksum covers the reserved tail of the area, which stays as it is on disk.
        const int ret = bdrv_pread(file, int64_t(offset), VHDX_HEADER_SIZE, buffer.get(), 0);
        if (ret < 0) {
            return ret;
        }
    } else {
        // The checksum covers all 4096 bytes, though just the 80 of the header are written below.
        // Without the read, it is right only if the rest of the area is zero on disk.
        memset(buffer.get(), 0, VHDX_HEADER_SIZE);
    }
    VhdxHeader disk;
    vhdx_header_le_export(hdr, &disk);
    memcpy(buffer.get(), &disk, sizeof(disk));
    // The caller's header receives the new checksum too, so the copy in memory agrees with the
    // disk.
    hdr->checksum = vhdx_update_checksum(buffer.get(), VHDX_HEADER_SIZE, offsetof(VhdxHeader, checksum));
    return bdrv_pwrite_sync(file, int64_t(offset), sizeof(VhdxHeader), buffer.get(), 0);
}

int vhdx_rotate_header(BlockNode* bs, VhdxState* s, bool generate_data_write_guid, MSGUID* log_guid) {
    // Writes the copy that is not in use, so the current header stays intact on disk if this write
    // fails or is cut short. The format treats the valid header with the higher sequence number as
    // the current one.
    const int target = s->curr_header == 0 ? 1 : 0;
    const uint64_t header_offset = target == 0 ? VHDX_HEADER1_OFFSET : VHDX_HEADER2_OFFSET;
    VhdxHeader* active = s->headers[s->curr_header].get();
    VhdxHeader* inactive = s->headers[target].get();
    *inactive = *active;
    inactive->sequence_number = active->sequence_number + 1;
    // Anyone who sees this GUID knows the file has been written since it last changed.
    inactive->file_write_guid = s->session_guid;
    if (generate_data_write_guid) {
        vhdx_guid_generate(&inactive->data_write_guid);
    }
    // A null pointer keeps the log GUID copied from the active header; a pointer to a zero GUID
    // declares the log empty.
    if (log_guid) {
        inactive->log_guid = *log_guid;
    }
    const int ret = vhdx_write_header(bs->file, inactive, header_offset, true);
    if (ret < 0) {
        return ret;
    }
    // Switched after the write has succeeded, so on failure the state still points to the header
    // that is good on disk.
    s->curr_header = target;
    return 0;
}

int vhdx_rotate_headers(BlockNode* bs, VhdxState* s, bool generate_data_write_guid, MSGUID* log_guid) {
    // Twice, so that both copies are valid and equal but for the sequence number.
    int ret = vhdx_rotate_header(bs, s, generate_data_write_guid, log_guid);
    if (ret < 0) {
        return ret;
    }
    // The second pass copies the data write GUID made by the first; generating another would make
    // the two headers differ.
    return vhdx_rotate_header(bs, s, false, log_guid);
}

int vhdx_first_write_mark(BlockNode* bs, VhdxState* s) {
    // Takes effect once while the flag is set, so callers can call it before any write at little
    // cost.
    if (!s->first_visible_write) {
        return 0;
    }
    s->first_visible_write = false;
    // Also gives the file a new data write GUID. The null log GUID keeps the current one, so that
    // a log being written or replayed stays valid.
    return vhdx_rotate_headers(bs, s, true, nullptr);
}

int vhdx_parse_log(BlockNode* bs, VhdxState* s, bool* flushed, Error** errp) {
    *flushed = false;
    VhdxHeader* hdr = s->headers[s->curr_header].get();
    if (!s->log.hdr) {
        s->log.hdr = new VhdxLogEntryHdr{};
    }
    // Stored even when no log is pending, because later updates are written at this place.
    s->log.offset = hdr->log_offset;
    s->log.length = hdr->log_length;
    // The log may not start within the first MiB, where the headers and region tables lie, and
    // must start on a MiB boundary. This is checked for an empty log as well.
    if (hdr->log_offset < VHDX_LOG_MIN_SIZE || hdr->log_offset % VHDX_LOG_MIN_SIZE) {
        return -EINVAL;
    }
    if (hdr->log_version != 0) {
        return -EINVAL;
    }
    if (vhdx_guid_is_zero(hdr->log_guid) || hdr->log_length == 0) {
        return 0;
    }
    if (hdr->log_length % VHDX_LOG_MIN_SIZE) {
        return -EINVAL;
    }
    // The search walks the whole log a sector at a time: one that would end past the end of the file is not
    // walked, through up to 4 GiB past a small file.
    int ret = image_format_check_table(bs->file, hdr->log_offset, hdr->log_length);
    if (ret < 0) {
        return ret;
    }
    VhdxLogRun logs;
    ret = vhdx_log_search(bs, s, &logs);
    if (ret < 0) {
        return ret;
    }
    // A log GUID with no valid entry behind it is not an error: nothing is replayed and *flushed
    // stays false.
    if (!logs.valid) {
        return 0;
    }
    s->log.sequence = logs.hdr.sequence_number + 1;
    // Replaying writes to the file, so a read-only node is refused rather than opened with tables
    // that may be out of date.
    if (bdrv_is_read_only(bs)) {
        bdrv_refresh_filename(bs);
        error_set_msg(errp, "VHDX image file '%s' opened read-only, but contains a log that needs to be replayed",
                      bs->filename.c_str());
        error_append_hint(errp, "To replay the log, run:\nzova-img check -r all '%s'\n", bs->filename.c_str());
        return -EPERM;
    }
    ret = vhdx_log_replay(bs, s, &logs, errp);
    if (ret < 0) {
        return ret;
    }
    *flushed = true;
    return 0;
}

int vhdx_log_commit(BlockNode* bs, VhdxState* s, void* data, uint32_t length, uint64_t offset) {
    // The data blocks that the entry points to are stable before the entry is.
    int ret = bdrv_flush(bs);
    if (ret < 0) {
        return ret;
    }
    ret = vhdx_log_write(bs, s, data, length, offset);
    if (ret < 0) {
        return ret;
    }
    VhdxLogRun logs;
    // This copy starts at the new entry and ends just past it. The replay reads through the copy,
    // as it resets the indices in s->log itself.
    logs.log = s->log;
    // The entry must be stable before its sectors are updated in place. Otherwise a crash could
    // leave a half-written table with no complete entry to repair it from.
    ret = bdrv_flush(bs);
    if (ret < 0) {
        return ret;
    }
    logs.valid = true;
    logs.count = 1;
    // Applies the entry by the same path as a replay at open, reading it back from disk. There is
    // no Error to fill, so a failure is told by the return code alone.
    ret = vhdx_log_replay(bs, s, &logs, nullptr);
    if (ret < 0) {
        return ret;
    }
    // Takes over the cursor as the replay left it, with the read index at the write index: the log
    // is empty, and the next entry goes after this one instead of at the start of the ring.
    s->log = logs.log;
    return 0;
}

// Adds the range without checking it; vhdx_region_overlaps has to be asked first, since afterwards
// the range would be found to overlap with itself.
void vhdx_region_register(VhdxState* s, uint64_t start, uint64_t length) {
    s->regions.push_back({start, start + length});
}

int vhdx_region_overlaps(VhdxState* s, uint64_t start, uint64_t length) {
    const uint64_t end = start + length;
    for (const VhdxRegionRange& r : s->regions) {
        // The end is exclusive, so neighbours may touch: a region from 1 MiB to 2 MiB does not
        // overlap one that starts at 2 MiB. The first overlap found is reported and ends the
        // search.
        if (!(start >= r.end || end <= r.start)) {
            error_report_msg("VHDX region %lu-%lu overlaps with region %lu-%.lu", start, end, r.start, r.end);
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace zova
