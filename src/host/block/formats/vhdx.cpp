// The VHDX format driver: opens dynamic and fixed images (not differencing ones), maps guest sectors to
// payload blocks through the block allocation table, appends blocks at the end of the file on first write
// and journals each table update through the metadata log, and creates images.

#include "host/block/formats/vhdx.h"

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/async/lock_guard.h"
#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/formats/image_format.h"
#include "schema/block_create.h"

namespace zova {
namespace {

// The eight GUIDs below are lookup keys, compared as whole values. The first two select regions
// from the region table, and the other six select items from the metadata table. Creation writes
// them all except the parent locator's.
constexpr MSGUID bat_guid{
    {0x66, 0x77, 0xc2, 0x2d, 0x23, 0xf6, 0x00, 0x42, 0x9d, 0x64, 0x11, 0x5e, 0x9b, 0xfd, 0x4a, 0x08}};
constexpr MSGUID metadata_guid{
    {0x06, 0xa2, 0x7c, 0x8b, 0x90, 0x47, 0x9a, 0x4b, 0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e}};
constexpr MSGUID file_param_guid{
    {0x37, 0x67, 0xa1, 0xca, 0x36, 0xfa, 0x43, 0x4d, 0xb3, 0xb6, 0x33, 0xf0, 0xaa, 0x44, 0xe7, 0x6b}};
constexpr MSGUID virtual_size_guid{
    {0x24, 0x42, 0xa5, 0x2f, 0x1b, 0xcd, 0x76, 0x48, 0xb2, 0x11, 0x5d, 0xbe, 0xd8, 0x3b, 0xf4, 0xb8}};
constexpr MSGUID page83_guid{
    {0xab, 0x12, 0xca, 0xbe, 0xe6, 0xb2, 0x23, 0x45, 0x93, 0xef, 0xc3, 0x09, 0xe0, 0x00, 0xc7, 0x46}};
constexpr MSGUID logical_sector_guid{
    {0x1d, 0xbf, 0x41, 0x81, 0x6f, 0xa9, 0x09, 0x47, 0xba, 0x47, 0xf2, 0x33, 0xa8, 0xfa, 0xab, 0x5f}};
constexpr MSGUID phys_sector_guid{
    {0xc7, 0x48, 0xa3, 0xcd, 0x5d, 0x44, 0x71, 0x44, 0x9c, 0xc9, 0xe9, 0x88, 0x52, 0x51, 0xc5, 0x56}};
constexpr MSGUID parent_locator_guid{
    {0x2d, 0x5f, 0xd3, 0xa8, 0x0b, 0xb3, 0x4d, 0x45, 0xab, 0xf7, 0xd3, 0xd8, 0x48, 0x34, 0xab, 0x0c}};

// The presence bits of the metadata items.
constexpr uint16_t META_FILE_PARAMETER_PRESENT = 0x01;
// Each item has a bit of its own, so vhdx_parse_metadata can spot an item listed twice and compare
// the whole set with a single value at the end.
constexpr uint16_t META_VIRTUAL_DISK_SIZE_PRESENT = 0x02;
constexpr uint16_t META_PAGE_83_PRESENT = 0x04;
constexpr uint16_t META_LOGICAL_SECTOR_SIZE_PRESENT = 0x08;
constexpr uint16_t META_PHYS_SECTOR_SIZE_PRESENT = 0x10;
constexpr uint16_t META_PARENT_LOCATOR_PRESENT = 0x20;
// 0x01 + 0x02 + 0x04 + 0x08 + 0x10 = 0x1f. The parent locator's 0x20 is left out on purpose: an
// image that carries one has 0x3f at most, fails the equality test and is refused.
constexpr uint16_t META_ALL_PRESENT = 0x1f;

constexpr uint64_t VHDX_MAX_IMAGE_SIZE = 64 * TiB;
// The room for the values of the five items a new image gets, packed without gaps: 8 + 8 + 16 + 4
// + 4 = 40 bytes. It must grow with the items table in vhdx_create_new_metadata.
constexpr uint64_t VHDX_METADATA_ENTRY_BUFFER_SIZE = 40;

// Gives a buffer aligned for I/O on the file's node, owned by the returned object. A failed
// allocation gives an empty one, which the callers test for and turn into -ENOMEM.
AlignedBuffer vhdx_alloc(BdrvChild* file, size_t size) {
    return AlignedBuffer(static_cast<uint8_t*>(zova_try_blockalign(file->bs, size)));
}

// The score is 100 when the eight signature bytes match and 0 otherwise. The length is tested
// first, so a buffer shorter than 8 bytes is not compared.
int vhdx_probe(const uint8_t* buf, int buf_size, const char*) {
    return buf_size >= 8 && !memcmp(buf, "vhdxfile", 8) ? 100 : 0;
}

/// The number of BAT entries: the payload blocks and the sector-bitmap entries interleaved with them.
void vhdx_bat_entry_count(VhdxState* s) {
    // In 64 bits: the disk size is at most 64 TiB, whose count fits 32 bits at the smallest block size. An
    // empty disk keeps the largest table, as the images made so far have it.
    const uint64_t data_blocks_cnt = div_round_up<uint64_t>(s->virtual_disk_size, s->block_size);
    // One bitmap entry follows each full run of chunk_ratio payload blocks, but none is counted
    // after the last run; hence the minus one. A 100 GiB disk with 16 MiB blocks has 6400 payload
    // blocks and a chunk ratio of 256: 6399 >> 8 gives 24 bitmap entries, 6424 entries in all.
    // Without the minus one, the exact 25 runs would give 25.
    const uint64_t bitmap_blocks_cnt = (data_blocks_cnt ? data_blocks_cnt - 1 : UINT32_MAX) >> s->chunk_ratio_bits;
    assert(data_blocks_cnt + bitmap_blocks_cnt <= UINT32_MAX);
    s->bat_entries = uint32_t(data_blocks_cnt + bitmap_blocks_cnt);
}

// Turns the geometry into shift counts. Counting trailing zeros gives the logarithm just for
// powers of two, so vhdx_parse_metadata and vhdx_co_create both refuse other block sizes before
// this runs. The sector shift is fixed at 9 because 512 is the one logical sector size accepted.
void vhdx_set_shift_bits(VhdxState* s) {
    s->logical_sector_size_bits = 9;
    s->sectors_per_block_bits = uint32_t(std::countr_zero(s->sectors_per_block));
    s->chunk_ratio_bits = uint32_t(std::countr_zero(s->chunk_ratio));
    s->block_size_bits = uint32_t(std::countr_zero(s->block_size));
}

// Maps the start of a request to one block and clips it at that block's end; readv and writev call
// it again for the rest. With 8 MiB blocks (16384 sectors, chunk ratio 512), sector 8400000 is
// sector 11392 of block 512. One bitmap entry comes before it, so bat_idx is 513. 4992 sectors are
// left in the block; an 8-sector request gets sectors_avail 8 and bytes_avail 4096. The caller
// must keep the sector within the disk, as bat_idx is not checked here.
void vhdx_map_sectors(VhdxState* s, int64_t sector_num, uint32_t nb_sectors, VhdxSectorMap* sinfo) {
    const uint32_t block_offset = uint32_t(uint64_t(sector_num) >> s->sectors_per_block_bits);
    const uint32_t sector_in_block =
        uint32_t(uint64_t(sector_num) - (uint64_t(block_offset) << s->sectors_per_block_bits));
    sinfo->bat_idx = block_offset + (block_offset >> s->chunk_ratio_bits);
    sinfo->sectors_avail = s->sectors_per_block - sector_in_block;
    // Taken before the clip to the request, so it counts the bytes up to the block's end, while
    // bytes_avail below counts those this request may use.
    sinfo->bytes_left = sinfo->sectors_avail << s->logical_sector_size_bits;
    if (sinfo->sectors_avail > nb_sectors) {
        sinfo->sectors_avail = nb_sectors;
    }
    sinfo->bytes_avail = sinfo->sectors_avail << s->logical_sector_size_bits;
    // The mask strips the state bits that share the entry with the offset.
    sinfo->file_offset = s->bat[sinfo->bat_idx] & VHDX_BAT_FILE_OFF_MASK;
    sinfo->block_offset = uint64_t(sector_in_block) << s->logical_sector_size_bits;
    // A block that is not there keeps offset 0, which nothing may be read from or written to.
    if (sinfo->file_offset) {
        sinfo->file_offset += sinfo->block_offset;
    }
}

/// Stores `state` for the block of `sinfo`, and gives the entry in disk order and where it lies in the file.
void vhdx_set_bat_entry(VhdxState* s, VhdxSectorMap* sinfo, uint64_t* bat_entry_le, uint64_t* bat_offset,
                        uint64_t state) {
    uint64_t* bat_entry = &s->bat[sinfo->bat_idx];
    assert(bat_entry);
    switch (state) {
    case PAYLOAD_BLOCK_UNDEFINED:
    case PAYLOAD_BLOCK_NOT_PRESENT:
    case PAYLOAD_BLOCK_ZERO:
    // These states have no data in the file, so the offset is dropped and the entry holds nothing
    // but its state.
    case PAYLOAD_BLOCK_UNMAPPED: *bat_entry = 0; break;
    default: *bat_entry = sinfo->file_offset; break;
    }
    *bat_entry |= state & VHDX_BAT_STATE_BIT_MASK;
    *bat_entry_le = to_order<std::endian::little>(*bat_entry);
    *bat_offset = s->bat_offset + uint64_t(sinfo->bat_idx) * sizeof(uint64_t);
}

/// Chooses the current header: the valid one with the larger sequence number.
int vhdx_parse_header(BlockNode* bs, VhdxState* s, Error** errp) {
    AlignedBuffer buffer = vhdx_alloc(bs->file, VHDX_HEADER_SIZE);
    if (!buffer) {
        return -ENOMEM;
    }
    s->headers[0].reset(new VhdxHeader{});
    s->headers[1].reset(new VhdxHeader{});
    bool valid[2] = {false, false};
    int read_error = 0;
    const uint64_t offsets[2] = {VHDX_HEADER1_OFFSET, VHDX_HEADER2_OFFSET};
    for (int i = 0; i < 2; i++) {
        const int ret = bdrv_pread(bs->file, int64_t(offsets[i]), VHDX_HEADER_SIZE, buffer.get(), 0);
        if (ret < 0) {
            // Remembered for the message alone. It is reported if the other copy turns out to be
            // unusable too.
            read_error = ret;
            continue;
        }
        memcpy(s->headers[i].get(), buffer.get(), sizeof(VhdxHeader));
        vhdx_header_le_import(s->headers[i].get());
        // The checksum is taken over the raw bytes of the whole header area, with its own field at
        // offset 4. The byte order conversion is applied to the copy in s->headers, so the buffer
        // still holds what was on disk.
        valid[i] = vhdx_checksum_is_valid(buffer.get(), VHDX_HEADER_SIZE, 4) &&
                   s->headers[i]->signature == VHDX_HEADER_SIGNATURE && s->headers[i]->version == 1;
    }
    const uint64_t seq0 = s->headers[0]->sequence_number, seq1 = s->headers[1]->sequence_number;
    if (valid[0] && valid[1]) {
        // The copy written last has the larger number. A new image writes consecutive numbers, so
        // its second header is the current one.
        if (seq0 > seq1) {
            s->curr_header = 0;
        } else if (seq1 > seq0) {
            // With equal numbers there is no telling which copy is newer. That does no harm if
            // they are identical, and the first is taken; if they differ, both are rejected.
            s->curr_header = 1;
        } else if (!memcmp(s->headers[0].get(), s->headers[1].get(), sizeof(VhdxHeader))) {
            s->curr_header = 0;
        } else {
            valid[0] = valid[1] = false;
        }
    } else if (valid[0]) {
        s->curr_header = 0;
    } else if (valid[1]) {
        s->curr_header = 1;
    }
    // The result is -EINVAL even when the cause was a failed read. The read error goes into the
    // message, with 0 standing for headers that were read but did not pass.
    if (!valid[0] && !valid[1]) {
        error_set_errno_msg(errp, -read_error, "No valid VHDX header found");
        return -EINVAL;
    }
    vhdx_region_register(s, s->headers[s->curr_header]->log_offset, s->headers[s->curr_header]->log_length);
    return 0;
}

// Finds the BAT and metadata regions and registers the range of each entry it accepts. Both
// regions must be listed exactly once. vhdx_parse_log runs before this, as a replay can change the
// table read here.
int vhdx_open_region_tables(BlockNode* bs, VhdxState* s) {
    AlignedBuffer buffer = vhdx_alloc(bs->file, VHDX_REGION_TABLE_SIZE);
    if (!buffer) {
        return -ENOMEM;
    }
    int ret = bdrv_pread(bs->file, int64_t(VHDX_REGION_TABLE_OFFSET), VHDX_REGION_TABLE_SIZE, buffer.get(), 0);
    if (ret < 0) {
        return ret;
    }
    memcpy(&s->rt, buffer.get(), sizeof(s->rt));
    vhdx_region_header_le_import(&s->rt);
    // The bound on entry_count also protects the loop below, which reads that many entries from
    // the buffer without further checks. The checksum covers the whole table as it lay on disk.
    if (s->rt.signature != VHDX_REGION_SIGNATURE || !vhdx_checksum_is_valid(buffer.get(), VHDX_REGION_TABLE_SIZE, 4) ||
        s->rt.entry_count < 1 || s->rt.entry_count > VHDX_MAX_REGION_ENTRIES) {
        return -EINVAL;
    }
    bool bat_rt_found = false, metadata_rt_found = false;
    for (uint32_t i = 0; i < s->rt.entry_count; i++) {
        VhdxRegionEntry rt_entry;
        memcpy(&rt_entry, buffer.get() + sizeof(VhdxRegionHeader) + size_t(i) * sizeof(rt_entry), sizeof(rt_entry));
        vhdx_region_entry_le_import(&rt_entry);
        // The test must come before the registration, or the entry would collide with itself.
        // Regions of unknown type are registered as well, so payload blocks are also tested
        // against those.
        ret = vhdx_region_overlaps(s, rt_entry.file_offset, rt_entry.length);
        if (ret < 0) {
            return ret;
        }
        vhdx_region_register(s, rt_entry.file_offset, rt_entry.length);
        if (rt_entry.guid == bat_guid) {
            if (bat_rt_found) {
                return -EINVAL;
            }
            bat_rt_found = true;
            s->bat_rt = rt_entry;
        } else if (rt_entry.guid == metadata_guid) {
            if (metadata_rt_found) {
                return -EINVAL;
            }
            metadata_rt_found = true;
            s->metadata_rt = rt_entry;
        } else if (rt_entry.data_bits & VHDX_REGION_ENTRY_REQUIRED) {
            // A region we do not know of that must be understood to read the image.
            return -ENOTSUP;
        }
    }
    return bat_rt_found && metadata_rt_found ? 0 : -EINVAL;
}

// Reads the metadata table, collects the five required items, then loads their values and derives
// the block geometry. Nothing derived from block_size or the sector size is computed until both
// have passed their range checks.
int vhdx_parse_metadata(BlockNode* bs, VhdxState* s) {
    AlignedBuffer buffer = vhdx_alloc(bs->file, VHDX_METADATA_TABLE_MAX_SIZE);
    if (!buffer) {
        return -ENOMEM;
    }
    int ret = bdrv_pread(bs->file, int64_t(s->metadata_rt.file_offset), VHDX_METADATA_TABLE_MAX_SIZE, buffer.get(), 0);
    if (ret < 0) {
        return ret;
    }
    memcpy(&s->metadata_hdr, buffer.get(), sizeof(s->metadata_hdr));
    vhdx_metadata_header_le_import(&s->metadata_hdr);
    if (s->metadata_hdr.signature != VHDX_METADATA_SIGNATURE ||
        s->metadata_hdr.entry_count > VHDX_METADATA_MAX_ENTRIES) {
        return -EINVAL;
    }
    VhdxMetadataEntries& m = s->metadata_entries;
    // Starts from nothing, since the duplicate test below relies on the bits set during this pass.
    m.present = 0;
    // Ties each GUID to the place its entry is kept and to its presence bit, so that one loop
    // handles all items. The pointers refer to s->metadata_entries, so matches are stored there
    // directly.
    const struct {
        const MSGUID* guid;
        VhdxMetadataEntry* entry;
        uint16_t bit;
    } known[] = {
        {&file_param_guid, &m.file_parameters_entry, META_FILE_PARAMETER_PRESENT},
        {&virtual_size_guid, &m.virtual_disk_size_entry, META_VIRTUAL_DISK_SIZE_PRESENT},
        {&page83_guid, &m.page83_data_entry, META_PAGE_83_PRESENT},
        {&logical_sector_guid, &m.logical_sector_size_entry, META_LOGICAL_SECTOR_SIZE_PRESENT},
        {&phys_sector_guid, &m.phys_sector_size_entry, META_PHYS_SECTOR_SIZE_PRESENT},
        {&parent_locator_guid, &m.parent_locator_entry, META_PARENT_LOCATOR_PRESENT},
    };
    for (uint32_t i = 0; i < s->metadata_hdr.entry_count; i++) {
        VhdxMetadataEntry md_entry;
        memcpy(&md_entry, buffer.get() + sizeof(VhdxMetadataHeader) + size_t(i) * sizeof(md_entry), sizeof(md_entry));
        vhdx_metadata_entry_le_import(&md_entry);
        bool found = false;
        // The GUIDs all differ, so at most one row can match and the loop needs no early exit.
        for (const auto& k : known) {
            if (md_entry.item_id == *k.guid) {
                if (m.present & k.bit) {
                    return -EINVAL;
                }
                *k.entry = md_entry;
                m.present |= k.bit;
                found = true;
            }
        }
        // An unknown item is skipped unless it is marked as required, in which case the image
        // cannot be interpreted correctly without it.
        if (!found && (md_entry.data_bits & VHDX_META_FLAGS_IS_REQUIRED)) {
            return -ENOTSUP;
        }
    }
    if (m.present != META_ALL_PRESENT) {
        // Missing items, or a parent locator: a differencing image.
        return -ENOTSUP;
    }

    // Item offsets count from the start of the metadata region and not from the start of the file.
    const auto read_item = [&](const VhdxMetadataEntry& e, void* value, size_t size) {
        return bdrv_pread(bs->file, int64_t(s->metadata_rt.file_offset + e.offset), int64_t(size), value, 0);
    };
    uint8_t params[8];
    ret = read_item(m.file_parameters_entry, params, sizeof(params));
    if (ret < 0) {
        return ret;
    }
    s->params.block_size = load_le<uint32_t>(params);
    s->params.data_bits = load_le<uint32_t>(params + 4);
    if (s->params.data_bits & VHDX_PARAMS_HAS_PARENT) {
        return -EINVAL;  // differencing images are not supported
    }
    uint8_t size[8], logical[4], physical[4];
    if ((ret = read_item(m.virtual_disk_size_entry, size, sizeof(size))) < 0 ||
        (ret = read_item(m.logical_sector_size_entry, logical, sizeof(logical))) < 0 ||
        (ret = read_item(m.phys_sector_size_entry, physical, sizeof(physical))) < 0) {
        return ret;
    }
    s->virtual_disk_size = load_le<uint64_t>(size);
    // The limit keeps the entry count in vhdx_bat_entry_count within 32 bits: 64 TiB in 1 MiB
    // blocks is 67108864 payload entries plus 16383 for bitmaps.
    if (s->virtual_disk_size > VHDX_MAX_IMAGE_SIZE) {
        return -EINVAL;
    }
    s->logical_sector_size = load_le<uint32_t>(logical);
    s->physical_sector_size = load_le<uint32_t>(physical);
    // Must stay ahead of the chunk ratio computation, which divides by the block size; a zero from
    // the file would otherwise be a division by zero.
    if (s->params.block_size < VHDX_BLOCK_SIZE_MIN || s->params.block_size > VHDX_BLOCK_SIZE_MAX) {
        return -EINVAL;
    }
    if (s->logical_sector_size != 512) {
        return -ENOTSUP;
    }
    s->sectors_per_block = s->params.block_size / s->logical_sector_size;
    // The number of payload blocks that share one sector bitmap: 2^23 sectors of 512 bytes are 4
    // GiB, so 8 MiB blocks give 512 and 256 MiB blocks give 16.
    s->chunk_ratio = (uint64_t(1) << 23) * s->logical_sector_size / s->params.block_size;
    s->block_size = s->params.block_size;
    // The mapping uses shifts instead of divisions, which give right results just for powers of
    // two. A block size of 3 MiB has 6144 sectors per block and is refused here.
    if (!std::has_single_bit(s->sectors_per_block) || !std::has_single_bit(s->chunk_ratio) ||
        !std::has_single_bit(s->block_size)) {
        return -EINVAL;
    }
    vhdx_set_shift_bits(s);
    return 0;
}

/// Checks the BAT's fully present blocks against the file's length and the regions of the image. With a
/// counter each problem is counted; without one the first ends the check.
int vhdx_bat_check(BlockNode* bs, int* errcnt) {
    VhdxState* s = vhdx_state(bs);
    const int64_t image_file_size = bdrv_getlength(bs->file->bs);
    if (image_file_size < 0) {
        error_report_msg("Could not determinate VHDX image file size.");
        return int(image_file_size);
    }
    bool problems = false;
    uint64_t count = s->chunk_ratio;
    for (uint32_t i = 0; i < s->bat_entries; i++) {
        if ((s->bat[i] & VHDX_BAT_STATE_BIT_MASK) != PAYLOAD_BLOCK_FULLY_PRESENT) {
            continue;
        }
        const uint64_t offset = s->bat[i] & VHDX_BAT_FILE_OFF_MASK;
        // Indexes past the disk (such as sector-bitmap entries) give a length that wraps and is not the limit.
        const uint64_t block_length =
            std::min<uint64_t>(s->block_size, s->virtual_disk_size - uint64_t(i) * s->block_size);
        bool problem = false;
        // Comes first because the tests after it add a block's length to the offset, and that sum
        // must not exceed what a signed file offset can hold.
        if (offset > uint64_t(INT64_MAX) - s->block_size) {
            error_report_msg("VHDX BAT entry %u offset overflow.", i);
            problem = true;
        } else if (offset >= uint64_t(image_file_size)) {
            // The start is tested apart from the end, so that the message tells a block that is
            // missing altogether from one that is cut short.
            error_report_msg("VHDX BAT entry %u start offset %lu points after end of file (%li). Image has probably "
                             "been truncated.",
                             i, offset, image_file_size);
            problem = true;
        } else if (offset + block_length > uint64_t(image_file_size)) {
            error_report_msg("VHDX BAT entry %u end offset %lu points after end of file (%li). Image has probably "
                             "been truncated.",
                             i, offset + block_length - 1, image_file_size);
            problem = true;
        }
        if (!problem) {
            if (count) {
                count--;
                if (vhdx_region_overlaps(s, offset, s->block_size) < 0) {
                    problem = true;
                }
            } else {
                count = s->chunk_ratio;
            }
        }
        if (problem) {
            if (!errcnt) {
                return -EINVAL;
            }
            (*errcnt)++;
            problems = true;
        }
    }
    return problems ? -EINVAL : 0;
}

// Also serves as the cleanup of a failed open, so it must cope with a state that was set up just
// in part. The raw pointers are cleared after they are freed, which keeps a later call from
// freeing them twice.
void vhdx_close(VhdxState* s) {
    s->headers[0].reset();
    s->headers[1].reset();
    zova_vfree(s->bat);
    s->bat = nullptr;
    image_format_unblock_migration(&s->migration_blocker);
    delete s->log.hdr;
    s->log.hdr = nullptr;
    s->regions.clear();
}

// The order of the steps matters. The header locates the log, the log is replayed before the
// tables it may change are read, the region table locates the metadata and the BAT, and the
// metadata gives the geometry that sizes the BAT. On failure it returns at once and leaves all
// cleanup to vhdx_open.
int vhdx_do_open(BlockNode* bs, ZDict* options, int flags, Error** errp) {
    VhdxState* s = vhdx_state(bs);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    s->bat = nullptr;
    s->first_visible_write = true;

    uint64_t signature;
    ret = bdrv_pread(bs->file, 0, sizeof(signature), &signature, 0);
    if (ret < 0) {
        return ret;
    }
    // Checked before the headers are parsed, so a file of another format is turned away without a
    // message about missing headers.
    if (load_le<uint64_t>(&signature) != VHDX_FILE_SIGNATURE) {
        return -EINVAL;
    }
    // The file write GUID of every header written in this session.
    vhdx_guid_generate(&s->session_guid);

    ret = vhdx_parse_header(bs, s, errp);
    if (ret < 0) {
        return ret;
    }
    bool log_flushed = false;
    ret = vhdx_parse_log(bs, s, &log_flushed, errp);
    if (ret < 0) {
        return ret;
    }
    // Kept for vhdx_co_check, which counts the replay as a corruption that was repaired.
    s->log_replayed_on_open = log_flushed;
    ret = vhdx_open_region_tables(bs, s);
    if (ret < 0) {
        return ret;
    }
    ret = vhdx_parse_metadata(bs, s);
    if (ret < 0) {
        return ret;
    }

    bs->total_sectors = int64_t(s->virtual_disk_size >> s->logical_sector_size_bits);
    // Needs the disk size and shift counts that vhdx_parse_metadata has just stored.
    vhdx_bat_entry_count(s);
    s->bat_offset = s->bat_rt.file_offset;
    // Every index vhdx_map_sectors can give for a sector of the disk has to lie within the table
    // that is loaded. The region may be longer, as its length is rounded up when an image is
    // created.
    if (s->bat_entries > s->bat_rt.length / sizeof(uint64_t)) {
        return -EINVAL;
    }
    // A table region that would end past the end of the file is not read, from a small file that claims up to
    // 4 GiB of it.
    ret = image_format_check_table(bs->file, s->bat_offset, s->bat_rt.length);
    if (ret < 0) {
        return ret;
    }
    // Allocated for the whole region and not just bat_entries, because the read below fills the
    // full length. vhdx_close releases it.
    s->bat = static_cast<uint64_t*>(zova_try_blockalign(bs->file->bs, s->bat_rt.length));
    if (!s->bat) {
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, int64_t(s->bat_offset), s->bat_rt.length, s->bat, 0);
    if (ret < 0) {
        return ret;
    }
    // From here on the table is kept in host byte order, which the mapping and the checks rely on.
    // vhdx_set_bat_entry converts single entries back for the file.
    for (uint64_t i = 0; i < s->bat_rt.length / sizeof(uint64_t); i++) {
        s->bat[i] = to_order<std::endian::little>(s->bat[i]);
    }
    // An open for checking skips this, so that a damaged image can still be opened and
    // vhdx_co_check can count its problems.
    if (!(flags & BDRV_O_CHECK)) {
        ret = vhdx_bat_check(bs, nullptr);
        if (ret < 0) {
            return ret;
        }
    }
    return image_format_block_migration(bs, &s->migration_blocker, errp);
}

// Wraps vhdx_do_open so that each of its many early returns ends in the same cleanup.
int vhdx_open(VhdxState* s, ZDict* options, int flags, Error** errp) {
    BlockNode* bs = s->bs;
    const int ret = vhdx_do_open(bs, options, flags, errp);
    if (ret < 0) {
        vhdx_close(s);
    }
    return ret;
}

// Reports the payload block as the cluster, since that is the unit in which space is allocated.
// The largest block size, 256 MiB, fits the signed 32-bit field.
int vhdx_get_info(VhdxState* s, BlockDriverInfo* bdi) {
    bdi->cluster_size = int32_t(s->block_size);
    return 0;
}

// Blocks without data are read as zeros by vhdx_co_readv whatever the file holds, so the answer is
// yes for them. For present blocks it depends on what the underlying file gives for fresh space.
bool vhdx_has_zero_init(VhdxState* s) {
    BlockNode* bs = s->bs;
    // A fixed image has its first block, like all others, fully present.
    if (s->bat_entries == 0 || (s->bat[0] & VHDX_BAT_STATE_BIT_MASK) != PAYLOAD_BLOCK_FULLY_PRESENT) {
        return true;
    }
    return bdrv_has_zero_init(bs->file->bs);
}

// Serves the request block by block. Blocks without data are filled with zeros and cost no file
// access; present ones are read from the file. An error ends the request, with the parts before it
// already filled in.
int vhdx_co_readv(VhdxState* s, int64_t sector_num, int nb_sectors, ZovaIovec* ziov) {
    BlockNode* bs = s->bs;
    LockGuard guard(s->lock);
    uint64_t bytes_done = 0;
    while (nb_sectors > 0) {
        VhdxSectorMap sinfo;
        // Looked up under the lock, as a concurrent write may be changing the table.
        vhdx_map_sectors(s, sector_num, uint32_t(nb_sectors), &sinfo);
        ZovaIovec slice;
        zova_iovec_init_slice(&slice, ziov, bytes_done, sinfo.bytes_avail);
        switch (s->bat[sinfo.bat_idx] & VHDX_BAT_STATE_BIT_MASK) {
        case PAYLOAD_BLOCK_NOT_PRESENT:
        case PAYLOAD_BLOCK_UNDEFINED:
        case PAYLOAD_BLOCK_UNMAPPED:
        case PAYLOAD_BLOCK_UNMAPPED_v095:
        case PAYLOAD_BLOCK_ZERO: zova_iovec_fill(&slice, 0, 0, sinfo.bytes_avail); break;
        case PAYLOAD_BLOCK_FULLY_PRESENT: {
            // The lock is dropped for the file access so that other requests can proceed
            // meanwhile. It must be taken again before any return, because the guard releases it
            // at the end of the scope.
            zova_co_mutex_unlock(&s->lock);
            const int ret = bdrv_co_preadv(bs->file, int64_t(sinfo.file_offset), sinfo.sectors_avail * 512, &slice, 0);
            zova_co_mutex_lock(&s->lock);
            zova_iovec_release(&slice);
            if (ret < 0) {
                return ret;
            }
            break;
        }
        default:
            // Partially present blocks belong to differencing images.
            zova_iovec_release(&slice);
            return -EIO;
        }
        zova_iovec_release(&slice);
        nb_sectors -= int(sinfo.sectors_avail);
        sector_num += sinfo.sectors_avail;
        bytes_done += sinfo.bytes_avail;
    }
    return 0;
}

/// Places a new block at the end of the file, rounded up to 1 MiB. When zeros are needed around the data,
/// a resize that zeroes the new space spares writing them.
int vhdx_allocate_block(BlockNode* bs, VhdxState* s, uint64_t* new_offset, bool* need_zero) {
    const int64_t current_len = bdrv_getlength(bs->file->bs);
    if (current_len < 0) {
        return int(current_len);
    }
    *new_offset = uint64_t(current_len);
    *new_offset = align_up<uint64_t>(*new_offset, VHDX_MiB);
    if (*new_offset > uint64_t(INT64_MAX)) {
        return -EINVAL;
    }
    if (*need_zero) {
        const int ret = bdrv_truncate(bs->file, int64_t(*new_offset + s->block_size), false,
                                      PreallocMode::PREALLOC_MODE_OFF, BDRV_REQ_WRITE_ZEROES, nullptr);
        // Just -ENOTSUP leads on to the plain resize below, with need_zero still set so that the
        // caller writes the zeros itself. Success and other errors are final.
        if (ret != -ENOTSUP) {
            *need_zero = false;
            return ret;
        }
    }
    return bdrv_truncate(bs->file, int64_t(*new_offset + s->block_size), false, PreallocMode::PREALLOC_MODE_OFF, 0,
                         nullptr);
}

// Writes block by block. For a block without space it allocates at the end of the file, writes the
// data and then commits the table entry through the log; a present block is overwritten in place.
// An error leaves the blocks finished before it written.
int vhdx_co_writev(VhdxState* s, int64_t sector_num, int nb_sectors, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    LockGuard guard(s->lock);
    // Runs ahead of all data and table writes of the request, and its failure ends the request
    // before any of them.
    int ret = vhdx_first_write_mark(bs, s);
    if (ret < 0) {
        return ret;
    }
    uint64_t bytes_done = 0;
    while (nb_sectors > 0) {
        VhdxSectorMap sinfo;
        vhdx_map_sectors(s, sector_num, uint32_t(nb_sectors), &sinfo);
        bool bat_update = false;
        uint64_t bat_entry = 0, bat_entry_offset = 0;
        // Set for blocks in the zero state: the part of the new block around the data must still
        // read as zeros after the write. For the other states without data no zeros are written.
        bool use_zero_buffers = false;
        ZovaIovec hd;
        zova_iovec_init_slice(&hd, ziov, bytes_done, sinfo.bytes_avail);
        const uint64_t state = s->bat[sinfo.bat_idx] & VHDX_BAT_STATE_BIT_MASK;
        switch (state) {
        case PAYLOAD_BLOCK_ZERO: use_zero_buffers = true; [[fallthrough]];
        case PAYLOAD_BLOCK_NOT_PRESENT:
        case PAYLOAD_BLOCK_UNMAPPED:
        case PAYLOAD_BLOCK_UNMAPPED_v095:
        case PAYLOAD_BLOCK_UNDEFINED: {
            // Saved because the allocation overwrites sinfo.file_offset, and a failed write needs
            // the old value to rebuild the entry.
            const uint64_t bat_prior_offset = sinfo.file_offset;
            ret = vhdx_allocate_block(bs, s, &sinfo.file_offset, &use_zero_buffers);
            if (ret < 0) {
                zova_iovec_release(&hd);
                return ret;
            }
            // The entry in memory points at the new block; it goes back if the data cannot be written.
            vhdx_set_bat_entry(s, &sinfo, &bat_entry, &bat_entry_offset, PAYLOAD_BLOCK_FULLY_PRESENT);
            bat_update = true;
            const int64_t block_start = int64_t(sinfo.file_offset);
            const int64_t data_offset = block_start + int64_t(sinfo.block_offset);
            const int64_t data_end = data_offset + int64_t(sinfo.bytes_avail);
            const int64_t block_end = block_start + int64_t(s->block_size);
            // The new block reads as zeros around the data: zero writes put them there, with no buffer of the
            // block's size, which may be 256 MiB.
            if ((use_zero_buffers ? block_start : data_offset) < int64_t(VHDX_MiB)) {
                ret = -EFAULT;
            } else {
                zova_co_mutex_unlock(&s->lock);
                ret = 0;
                // For 4 KiB of data at 64 KiB into an 8 MiB block, this clears the first 64 KiB,
                // the data follows, and the last write clears from 68 KiB to 8 MiB. Empty ranges
                // are skipped, and ret carries a failure past the remaining steps.
                if (use_zero_buffers && data_offset > block_start) {
                    ret = bdrv_co_pwrite_zeroes(bs->file, block_start, data_offset - block_start, 0);
                }
                if (ret >= 0) {
                    ret = bdrv_co_pwritev(bs->file, data_offset, int64_t(sinfo.bytes_avail), &hd, 0);
                }
                if (ret >= 0 && use_zero_buffers && data_end < block_end) {
                    ret = bdrv_co_pwrite_zeroes(bs->file, data_end, block_end - data_end, 0);
                }
                zova_co_mutex_lock(&s->lock);
            }
            if (ret < 0) {
                // Puts the entry in memory back to the state found at the start. The file's table
                // needs no repair, as the entry has not been logged yet. The space added to the
                // file stays.
                sinfo.file_offset = bat_prior_offset;
                vhdx_set_bat_entry(s, &sinfo, &bat_entry, &bat_entry_offset, state);
                zova_iovec_release(&hd);
                return ret;
            }
            break;
        }
        case PAYLOAD_BLOCK_FULLY_PRESENT:
            // file_offset already includes the position within the block here, so this also
            // refuses an entry that claims to be present but has offset 0.
            if (sinfo.file_offset < VHDX_MiB) {
                zova_iovec_release(&hd);
                return -EFAULT;
            }
            zova_co_mutex_unlock(&s->lock);
            ret = bdrv_co_pwritev(bs->file, int64_t(sinfo.file_offset), sinfo.bytes_avail, &hd, 0);
            zova_co_mutex_lock(&s->lock);
            if (ret < 0) {
                zova_iovec_release(&hd);
                return ret;
            }
            break;
        default: zova_iovec_release(&hd); return -EIO;
        }
        zova_iovec_release(&hd);
        // Overwriting a present block leaves its entry unchanged, so the log is used just for new
        // blocks. If the host stops before the commit, the table in the file still describes the
        // old state and the new block is merely unused space.
        if (bat_update) {
            // The block's data is in place; now the entry that points to it.
            ret = vhdx_log_commit(bs, s, &bat_entry, sizeof(bat_entry), bat_entry_offset);
            if (ret < 0) {
                return ret;
            }
        }
        nb_sectors -= int(sinfo.sectors_avail);
        sector_num += sinfo.sectors_avail;
        bytes_done += sinfo.bytes_avail;
    }
    return 0;
}

// Makes no repairs of its own, so the mode is ignored; the one fix it reports is the log replay
// done at open. Problems in the table are reported through the corruption counter and not through
// the return value.
int vhdx_co_check(VhdxState* s, BdrvCheckResult* result, BdrvCheckMode) {
    BlockNode* bs = s->bs;
    if (s->log_replayed_on_open) {
        result->corruptions_fixed++;
    }
    vhdx_bat_check(bs, &result->corruptions);
    return 0;
}

// Creation.

/// Writes both headers of a new image, with consecutive sequence numbers, into zeroed areas.
int vhdx_create_new_headers(BlockBackend* blk, uint32_t log_size) {
    VhdxHeader hdr{};
    hdr.signature = VHDX_HEADER_SIGNATURE;
    MSGUID random;
    vhdx_guid_generate(&random);
    // Four random bytes start the 64-bit counter, which leaves ample room for the increments that
    // follow.
    hdr.sequence_number = load_le<uint32_t>(random.bytes);
    hdr.log_version = 0;
    hdr.version = 1;
    hdr.log_length = log_size;
    // The log comes right after the first MiB. vhdx_create_new_region_table assumes the same
    // position when it places the BAT.
    hdr.log_offset = VHDX_MiB;
    vhdx_guid_generate(&hdr.file_write_guid);
    vhdx_guid_generate(&hdr.data_write_guid);
    std::vector<uint8_t> area(VHDX_HEADER_SIZE);
    for (const uint64_t offset : {VHDX_HEADER1_OFFSET, VHDX_HEADER2_OFFSET}) {
        std::fill(area.begin(), area.end(), 0);
        VhdxHeader disk;
        vhdx_header_le_export(&hdr, &disk);
        memcpy(area.data(), &disk, sizeof(disk));
        // The checksum covers the full header area including the zero padding, so it has to be
        // computed last, after the header is copied in. It is the same range that
        // vhdx_parse_header verifies.
        vhdx_update_checksum(area.data(), area.size(), offsetof(VhdxHeader, checksum));
        const int ret = blk_co_pwrite(blk, int64_t(offset), int64_t(area.size()), area.data(), 0);
        if (ret < 0) {
            return ret;
        }
        // Makes the second copy the newer one. With equal numbers and identical content the first
        // would be used instead.
        hdr.sequence_number++;
    }
    return 0;
}

/// Lays out the regions of a new image: the BAT behind the log, the metadata behind the BAT.
void vhdx_create_new_region_table(uint64_t image_size, uint32_t block_size, uint32_t log_size,
                                  std::vector<uint8_t>* table, uint64_t* metadata_offset, uint64_t* bat_offset,
                                  uint32_t* bat_length, uint32_t* bat_entries, VhdxState* s) {
    s->logical_sector_size = 512;
    s->block_size = block_size;
    s->virtual_disk_size = image_size;
    s->sectors_per_block = block_size / 512;
    s->chunk_ratio = (uint64_t(1) << 23) * 512 / block_size;
    // Has to come before the entry count, which shifts by chunk_ratio_bits.
    vhdx_set_shift_bits(s);
    vhdx_bat_entry_count(s);
    *bat_entries = s->bat_entries;

    table->assign(VHDX_REGION_TABLE_SIZE, 0);
    // The 2 is the number of entries that follow. The checksum field stays zero until the table is
    // complete.
    VhdxRegionHeader rt{VHDX_REGION_SIGNATURE, 0, 2, 0};
    VhdxRegionEntry bat{bat_guid, 0, 0, 0};
    VhdxRegionEntry meta{metadata_guid, 0, 0, 0};
    bat.file_offset = align_up<uint64_t>(VHDX_MiB + log_size, VHDX_MiB);
    bat.length = uint32_t(align_up<uint64_t>(uint64_t(s->bat_entries) * sizeof(uint64_t), VHDX_MiB));
    meta.file_offset = bat.file_offset + bat.length;
    meta.length = uint32_t(VHDX_MiB);
    *bat_offset = bat.file_offset;
    *bat_length = bat.length;
    *metadata_offset = meta.file_offset;
    // Converted in place, so the offsets and lengths were passed to the caller beforehand, while
    // they were still in host order.
    vhdx_region_header_le_export(&rt);
    vhdx_region_entry_le_export(&bat);
    vhdx_region_entry_le_export(&meta);
    memcpy(table->data(), &rt, sizeof(rt));
    memcpy(table->data() + sizeof(rt), &bat, sizeof(bat));
    memcpy(table->data() + sizeof(rt) + sizeof(bat), &meta, sizeof(meta));
    // Computed over the whole padded table once both entries are in, as the open verifies it over
    // the same length.
    vhdx_update_checksum(table->data(), table->size(), offsetof(VhdxRegionHeader, checksum));
}

// Sets the file's length and, where zeros would not do, writes the table. It borrows the scratch
// state so that the index and entry computations are the ones used for an open image.
int vhdx_create_bat(BlockBackend* blk, VhdxState* s, uint64_t image_size, bool fixed, bool use_zero_blocks,
                    uint64_t file_offset, uint32_t length, Error** errp) {
    // Payload starts 5 MiB after the end of the BAT, which leaves room for the 1 MiB metadata
    // region in between. With a BAT of 1 MiB at 2 MiB, the first block can start at 8 MiB.
    const uint64_t data_file_offset = file_offset + length + 5 * VHDX_MiB;
    const uint64_t total_sectors = image_size >> s->logical_sector_size_bits;
    int ret = blk_co_truncate(blk, int64_t(fixed ? data_file_offset + image_size : data_file_offset), false,
                              PreallocMode::PREALLOC_MODE_OFF, 0, errp);
    if (ret < 0) {
        return ret;
    }
    // A BAT of zeros says "not present", which a file that reads as zeros already holds.
    if (fixed || use_zero_blocks || !bdrv_has_zero_init(blk_root_bs(blk))) {
        const uint64_t block_state = use_zero_blocks ? PAYLOAD_BLOCK_ZERO
                                     : fixed         ? PAYLOAD_BLOCK_FULLY_PRESENT
                                                     : PAYLOAD_BLOCK_NOT_PRESENT;
        std::unique_ptr<uint64_t[]> bat(new (std::nothrow) uint64_t[length / sizeof(uint64_t) + 1]);
        if (!bat) {
            error_set_msg(errp, "Failed to allocate memory for the BAT");
            return -ENOMEM;
        }
        // Entries the loop does not reach, such as those for sector bitmaps and the padding at the
        // end, stay zero.
        memset(bat.get(), 0, length);
        // vhdx_map_sectors and vhdx_set_bat_entry work on s->bat, so it is lent to them for the
        // loop. The unique_ptr keeps ownership.
        s->bat = bat.get();
        s->bat_offset = file_offset;
        for (uint64_t sector_num = 0; sector_num < total_sectors; sector_num += s->sectors_per_block) {
            VhdxSectorMap sinfo;
            vhdx_map_sectors(s, int64_t(sector_num), s->sectors_per_block, &sinfo);
            // Replaces the offset taken from the still empty table by the block's place in a file
            // laid out in disk order. With data from 8 MiB and 16 MiB blocks, block 3 lies at 8 +
            // 48 = 56 MiB. The offset ends up in the entry just for states that keep one.
            sinfo.file_offset = data_file_offset + (sector_num << s->logical_sector_size_bits);
            sinfo.file_offset = align_up<uint64_t>(sinfo.file_offset, VHDX_MiB);
            uint64_t entry_le, entry_offset;
            vhdx_set_bat_entry(s, &sinfo, &entry_le, &entry_offset, block_state);
            // Overwrites the host-order entry with its disk form, so the array can be written out
            // as it stands.
            bat[sinfo.bat_idx] = entry_le;
        }
        // The array is freed on return, so the state must not keep pointing at it.
        s->bat = nullptr;
        ret = blk_co_pwrite(blk, int64_t(file_offset), length, bat.get(), 0);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to write the BAT");
            return ret;
        }
    }
    return 0;
}

// Builds the table and the item values in one buffer and writes them together. The values start
// right behind the table area, and the entry offsets count from the start of the region.
int vhdx_create_new_metadata(BlockBackend* blk, uint64_t image_size, uint32_t block_size, uint32_t sector_size,
                             uint64_t metadata_offset, bool fixed) {
    std::vector<uint8_t> buffer(VHDX_METADATA_TABLE_MAX_SIZE + VHDX_METADATA_ENTRY_BUFFER_SIZE, 0);
    VhdxMetadataHeader hdr{};
    hdr.signature = VHDX_METADATA_SIGNATURE;
    hdr.entry_count = 5;
    vhdx_metadata_header_le_export(&hdr);
    memcpy(buffer.data(), &hdr, sizeof(hdr));
    // Each offset is relative to the values area and equals the sum of the lengths before it. The
    // same numbers are used again for the stores below, so the two must be changed together.
    const struct {
        MSGUID guid;
        uint32_t offset, length, data_bits;
    } items[] = {
        {file_param_guid, 0, 8, VHDX_META_FLAGS_IS_REQUIRED},
        {virtual_size_guid, 8, 8, VHDX_META_FLAGS_IS_REQUIRED | VHDX_META_FLAGS_IS_VIRTUAL_DISK},
        {page83_guid, 16, 16, VHDX_META_FLAGS_IS_REQUIRED | VHDX_META_FLAGS_IS_VIRTUAL_DISK},
        {logical_sector_guid, 32, 4, VHDX_META_FLAGS_IS_REQUIRED | VHDX_META_FLAGS_IS_VIRTUAL_DISK},
        {phys_sector_guid, 36, 4, VHDX_META_FLAGS_IS_REQUIRED | VHDX_META_FLAGS_IS_VIRTUAL_DISK},
    };
    for (size_t i = 0; i < std::size(items); i++) {
        VhdxMetadataEntry e{items[i].guid, uint32_t(VHDX_METADATA_TABLE_MAX_SIZE) + items[i].offset, items[i].length,
                            items[i].data_bits, 0};
        vhdx_metadata_entry_le_export(&e);
        memcpy(buffer.data() + sizeof(hdr) + i * sizeof(e), &e, sizeof(e));
    }
    uint8_t* values = buffer.data() + VHDX_METADATA_TABLE_MAX_SIZE;
    store_le<uint32_t>(values, block_size);
    store_le<uint32_t>(values + 4, fixed ? VHDX_PARAMS_LEAVE_BLOCKS_ALLOCED : 0);
    store_le<uint64_t>(values + 8, image_size);
    MSGUID page83;
    vhdx_guid_generate(&page83);
    memcpy(values + 16, page83.bytes, 16);
    store_le<uint32_t>(values + 32, sector_size);
    store_le<uint32_t>(values + 36, sector_size);
    return blk_co_pwrite(blk, int64_t(metadata_offset), int64_t(buffer.size()), buffer.data(), 0);
}

// Validates the options, then writes the parts of the image one after another. A failure returns
// at once, leaving what has been written so far in the file.
int vhdx_co_create(const BlockdevCreateOptions& opts, Error** errp) {
    assert(opts.driver == BlockdevDriver::BLOCKDEV_DRIVER_VHDX && "opts->driver == BLOCKDEV_DRIVER_VHDX");
    const BlockdevCreateOptionsVhdx& vhdx_opts = *opts.u.get_if<BlockdevCreateOptionsVhdx>();

    const uint64_t image_size = vhdx_opts.size;
    if (image_size > VHDX_MAX_IMAGE_SIZE) {
        error_set_msg(errp, "Image size too large; max of 64TB");
        return -EINVAL;
    }
    const uint64_t log_size = vhdx_opts.log_size.value_or(VHDX_MiB);
    // The log length is passed on and stored as 32 bits, so larger values are refused before the
    // casts below could cut them off.
    if (log_size > UINT32_MAX) {
        error_set_msg(errp, "Log size must be smaller than 4 GB");
        return -EINVAL;
    }
    // The lower bound also catches 0, which the remainder test alone would let through.
    if (log_size < VHDX_MiB || log_size % VHDX_MiB) {
        error_set_msg(errp, "Log size must be a multiple of 1 MB");
        return -EINVAL;
    }
    const bool use_zero_blocks = vhdx_opts.block_state_zero.value_or(true);
    const bool fixed = vhdx_opts.subformat.value_or(BlockdevVhdxSubformat::BLOCKDEV_VHDX_SUBFORMAT_DYNAMIC) ==
                       BlockdevVhdxSubformat::BLOCKDEV_VHDX_SUBFORMAT_FIXED;
    uint64_t block_size = vhdx_opts.block_size.value_or(0);
    // An explicit 0 is refused here; the automatic choice applies when the option is absent.
    // vhdx_co_create_opts turns 0 into absent for its callers.
    if (vhdx_opts.block_size) {
        if (block_size < VHDX_MiB || block_size % VHDX_MiB) {
            error_set_msg(errp, "Block size must be a multiple of 1 MB");
            return -EINVAL;
        }
        // 3 MiB passes the multiple test but is refused here, as the shifts used for mapping need
        // a power of two.
        if (!std::has_single_bit(block_size)) {
            error_set_msg(errp, "Block size must be a power of two");
            return -EINVAL;
        }
        if (block_size > VHDX_BLOCK_SIZE_MAX) {
            error_set_msg(errp, "Block size must not exceed %ld", int64_t(VHDX_BLOCK_SIZE_MAX));
            return -EINVAL;
        }
    } else {
        // The larger the disk, the larger its blocks, so that the BAT stays small.
        block_size = image_size > 32 * TiB    ? 64 * VHDX_MiB
                     : image_size > 100 * GiB ? 32 * VHDX_MiB
                     : image_size > 1 * GiB   ? 16 * VHDX_MiB
                                              : 8 * VHDX_MiB;
    }

    BlockBackend* blk = nullptr;
    if (const int ret = image_format_create_open(vhdx_opts.file, &blk, errp); ret < 0) {
        return ret;
    }
    int ret = 0;
    // Drops the reference to the backend and passes the result through. Once the backend is open
    // each return has to go this way, including the successful one at the end.
    auto fail = [&](int r) {
        blk_unref(blk);
        return r;
    };

    ret = blk_co_pwrite(blk, 0, 8, "vhdxfile", 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to write file signature");
        return fail(ret);
    }
    constexpr char creator_text[] = "ZOVA v7.2.0";
    std::vector<uint8_t> creator;
    // Widens the text to 16-bit little-endian characters by putting a zero byte after each ASCII
    // one: 11 characters become 22 bytes, placed right after the signature. The terminator is not
    // written.
    for (const char* c = creator_text; *c; c++) {
        creator.push_back(uint8_t(*c));
        creator.push_back(0);
    }
    ret = blk_co_pwrite(blk, 8, int64_t(creator.size()), creator.data(), 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to write creator field");
        return fail(ret);
    }
    ret = vhdx_create_new_headers(blk, uint32_t(log_size));
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to write image headers");
        return fail(ret);
    }

    // Stands in for the state of an open image, so that the layout and mapping helpers can be
    // shared with the open path. It is not attached to a node.
    VhdxState scratch;
    std::vector<uint8_t> region_table;
    uint64_t metadata_offset = 0, bat_file_offset = 0;
    uint32_t bat_length = 0, bat_entries = 0;
    vhdx_create_new_region_table(image_size, uint32_t(block_size), uint32_t(log_size), &region_table, &metadata_offset,
                                 &bat_file_offset, &bat_length, &bat_entries, &scratch);
    ret = vhdx_create_bat(blk, &scratch, image_size, fixed, use_zero_blocks, bat_file_offset, bat_length, errp);
    if (ret < 0) {
        return fail(ret);
    }
    // The same bytes go to both places, so the two region tables are identical copies.
    ret = blk_co_pwrite(blk, int64_t(VHDX_REGION_TABLE_OFFSET), int64_t(region_table.size()), region_table.data(), 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to write first region table");
        return fail(ret);
    }
    ret = blk_co_pwrite(blk, int64_t(VHDX_REGION_TABLE2_OFFSET), int64_t(region_table.size()), region_table.data(), 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to write second region table");
        return fail(ret);
    }
    ret = vhdx_create_new_metadata(blk, image_size, uint32_t(block_size), 512, metadata_offset, fixed);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to initialize metadata");
        return fail(ret);
    }
    return fail(0);
}

// The defaults are text that goes through the option parser. The "0" for block_size reaches
// vhdx_co_create_opts, which takes it as a request for the automatic size.
constexpr ZovaOptDesc vhdx_create_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size; max of 64TB."},
    {"log_size", ZOVA_OPT_SIZE, "Log size; min 1MB.", "1048576"},
    {"block_size", ZOVA_OPT_SIZE, "Block Size; min 1MB, max 256MB. 0 means auto-calculate based on image size.", "0"},
    {"subformat", ZOVA_OPT_STR, "VHDX format type, can be either 'dynamic' or 'fixed'. Default is 'dynamic'."},
    {"block_state_zero", ZOVA_OPT_BOOL,
     "Force use of payload blocks of type 'ZERO'. Non-standard, but default.  Do not set to 'off' when using "
     "'zova-img convert' with subformat=dynamic."},
};
constinit ZovaOptsGroup vhdx_create_opts{.name = "vhdx-create-opts", .desc = vhdx_create_opt_descs};

// Maps the underscore names of the command line options to the dashed names of the creation
// schema. Options spelled the same in both need no row.
constexpr ZDictRename vhdx_create_renames[] = {
    {"log_size", "log-size"},
    {"block_size", "block-size"},
    {"block_state_zero", "block-state-zero"},
};

// Takes text options, brings the sizes to values the format can hold and passes them to
// vhdx_co_create. It is more lenient than that function: sizes are rounded and capped here where
// the other refuses them.
int vhdx_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    // Holds its reference to the node until the function returns, so past the creation of the
    // image inside it.
    Ref<BlockNode> file;
    std::optional<BlockdevCreateOptions> create;
    const int created = image_format_create_options("vhdx", filename, opts, &vhdx_create_opts, vhdx_create_renames,
                                                    nullptr, &create, &file, errp);
    if (created < 0) {
        return created;
    }
    auto& vhdx = *create->u.get_if<BlockdevCreateOptionsVhdx>();
    vhdx.size = align_up<uint64_t>(vhdx.size, BDRV_SECTOR_SIZE);
    if (vhdx.log_size) {
        // One byte becomes 1 MiB, but 0 stays 0 and is then refused by vhdx_co_create.
        vhdx.log_size = align_up<uint64_t>(*vhdx.log_size, VHDX_MiB);
    }
    if (vhdx.block_size) {
        // 1.5 MiB becomes 2 MiB and is accepted, while 2.5 MiB becomes 3 MiB and is refused later
        // for not being a power of two. Values above the maximum are lowered to it.
        vhdx.block_size = align_up<uint64_t>(*vhdx.block_size, VHDX_MiB);
        if (*vhdx.block_size == 0) {
            // An empty option is what makes vhdx_co_create pick the block size from the disk size.
            vhdx.block_size.reset();
        } else if (*vhdx.block_size > VHDX_BLOCK_SIZE_MAX) {
            vhdx.block_size = VHDX_BLOCK_SIZE_MAX;
        }
    }
    const int ret = vhdx_co_create(*create, errp);
    return ret;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration ahead of the
// definition makes it visible to other translation units.
extern const BlockDriver bdrv_vhdx;
// The hook wrappers let the driver table call functions that take a VhdxState, which state_new and
// state_delete create and destroy. Reads and writes are registered in their sector-based form,
// matching the sector arithmetic of vhdx_map_sectors.
const BlockDriver bdrv_vhdx{
    .format_name = "vhdx",
    .state_new = driver_state_new<VhdxState>,
    .state_delete = driver_state_delete<VhdxState>,
    .is_format = true,
    .create_opts = &vhdx_create_opts,
    .bdrv_reopen_prepare = image_format_reopen_prepare,
    .bdrv_open = hook<vhdx_open>,
    .bdrv_close = hook<vhdx_close>,
    .bdrv_co_create = vhdx_co_create,
    .bdrv_co_create_opts = vhdx_co_create_opts,
    .bdrv_has_zero_init = hook<vhdx_has_zero_init>,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = vhdx_probe,
    .bdrv_co_readv = hook<vhdx_co_readv>,
    .bdrv_co_writev = hook<vhdx_co_writev>,
    .bdrv_getlength = image_format_getlength,
    .bdrv_get_info = hook<vhdx_get_info>,
    .bdrv_co_check = hook<vhdx_co_check>,
};

}  // namespace zova
