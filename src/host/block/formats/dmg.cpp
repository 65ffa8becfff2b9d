// The UDIF disk image format (".dmg"), read-only: a "koly" trailer at the end of the file locates the chunk
// tables ("mish" blocks), kept in the resource fork or in the XML property list, and reads decompress whole
// chunks into a buffer that keeps the last one.

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/async/lock_guard.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/strings.h"
#include "host/block/core/block.h"
#include "host/block/formats/dmg.h"
#include "host/block/formats/image_format.h"

namespace zova {

// Maps disk sectors to chunks and serves reads from the one chunk held decompressed. Opening finds
// the trailer, follows it to the resource fork or the property list, and passes each candidate
// table to `dmg_read_mish_block`, which appends chunks to parallel vectors and tracks the largest
// buffer sizes. Only then are the buffers allocated. A read goes sector by sector through
// `dmg_read_chunk`, which loads a chunk when the current one does not hold the sector; `lock`
// guards the buffers, the stream and `current_chunk`. The bzip2 and lzfse decompressors are
// reached through function pointers, and a null one makes its chunks unreadable.
constinit DmgUncompressFn dmg_uncompress_lzfse = nullptr;

namespace {

// The type in the first four bytes of a table entry decides how a chunk is read. UDZE and UDIG
// read as zeros, UDRW is stored raw, UDZO goes through zlib, and UDBZ and ULFO go through the
// function pointers.
enum : uint32_t {
    UDZE = 0,
    UDRW = 1,
    UDIG = 2,
    UDCO = 0x80000004,
    UDZO = 0x80000005,
    UDBZ = 0x80000006,
    ULFO = 0x80000007,
    UDCM = 0x7ffffffe,
    UDLE = 0xffffffff,
};

// Limits that keep the chunk buffers reasonable.
constexpr uint32_t DMG_LENGTHS_MAX = 64 * 1024 * 1024;
// 64 MiB in 512-byte sectors is 131072, so a decompressed chunk obeys the same limit as a
// compressed one.
constexpr uint32_t DMG_SECTOR_COUNTS_MAX = DMG_LENGTHS_MAX / 512;
constexpr uint64_t XML_LENGTH_MAX = 16 * 1024 * 1024;

// The five vectors run in parallel: index i in each describes chunk i. They must grow together,
// and only entries below `n_chunks` are in use.
struct DMGState : DriverState {
    ZovaCoMutex lock;
    uint32_t n_chunks = 0;
    std::vector<uint32_t> types;
    // Absolute position of the chunk's data in the image file.
    std::vector<uint64_t> offsets;
    // Bytes the chunk occupies in the file, which for a raw chunk need not fill its sectors.
    std::vector<uint64_t> lengths;
    // First disk sector of each chunk.
    std::vector<uint64_t> sectors;
    std::vector<uint64_t> sectorcounts;
    // Number of the chunk last loaded; `n_chunks` stands for none.
    uint32_t current_chunk = 0;
    AlignedBuffer compressed_chunk;
    AlignedBuffer uncompressed_chunk;
    size_t uncompressed_size = 0;
    z_stream zstream{};
    bool zstream_ready = false;
};

/// Everything the tables need while they are read.
struct DmgHeaderState {
    // Start of the data fork, taken from the trailer and added to the offset of each chunk.
    uint64_t data_fork_offset = 0;
    // Both maxima start at 1, so an image with nothing but zero chunks still gets buffers of
    // nonzero size.
    uint32_t max_compressed_size = 1;
    uint32_t max_sectors_per_chunk = 1;
};

DMGState* dmg_state(BlockNode* bs) { return driver_state<DMGState>(bs); }

// Goes by the file name alone and ignores the contents. The match is case-sensitive, and a name
// that is just ".dmg" does not count.
int dmg_probe(const uint8_t*, int, const char* filename) {
    if (!filename) {
        return 0;
    }
    const size_t len = strlen(filename);
    return len > 4 && !strcmp(filename + len - 4, ".dmg") ? 2 : 0;
}

// The big-endian value is converted on assignment to `result`, which stays untouched when the read
// fails.
int read_uint64(BlockNode* bs, int64_t offset, uint64_t* result) {
    be64 value;
    const int ret = bdrv_pread(bs->file, offset, 8, &value, 0);
    if (ret < 0) {
        return ret;
    }
    *result = value;
    return 0;
}

int read_uint32(BlockNode* bs, int64_t offset, uint32_t* result) {
    be32 value;
    const int ret = bdrv_pread(bs->file, offset, 4, &value, 0);
    if (ret < 0) {
        return ret;
    }
    *result = value;
    return 0;
}

/// Raises the buffer sizes for chunk `chunk`.
void update_max_chunk_size(DMGState* s, uint32_t chunk, DmgHeaderState* ds) {
    uint32_t compressed_size = 0, uncompressed_sectors = 0;
    switch (s->types[chunk]) {
    case UDZO:
    case UDBZ:
    case ULFO:
        // The narrowing loses nothing, because the caller has already held the length to 64 MiB
        // and the sector count to 131072.
        compressed_size = uint32_t(s->lengths[chunk]);
        uncompressed_sectors = uint32_t(s->sectorcounts[chunk]);
        break;
    // Raw data is read straight into the uncompressed buffer, so its stored length sets the size,
    // not its sector count. A length of 1000 bytes needs 2 sectors.
    case UDRW: uncompressed_sectors = uint32_t((s->lengths[chunk] + 511) / 512); break;
    default: break;  // zeros need no buffer
    }
    ds->max_compressed_size = std::max(ds->max_compressed_size, compressed_size);
    ds->max_sectors_per_chunk = std::max(ds->max_sectors_per_chunk, uncompressed_sectors);
}

/// Whether chunks of `type` can be read; the first of each kind that cannot is reported once.
bool dmg_is_known_block_type(uint32_t type) {
    // The flags are shared by all images in the process. exchange returns the old value, so of
    // several concurrent callers just one sees false and warns.
    static constinit std::atomic<bool> warned_bz2{false}, warned_lzfse{false}, warned_unknown{false};
    switch (type) {
    case UDZE:
    case UDRW:
    case UDIG:
    case UDZO: return true;
    case UDBZ:
        if (dmg_uncompress_bz2) {
            return true;
        }
        if (!warned_bz2.exchange(true)) {
            warn_report_msg("dmg-bzip2 module is missing, accessing bzip2 compressed blocks will result in I/O errors");
        }
        return false;
    case ULFO:
        if (dmg_uncompress_lzfse) {
            return true;
        }
        if (!warned_lzfse.exchange(true)) {
            warn_report_msg("dmg-lzfse module is missing, accessing lzfse compressed blocks will result in I/O errors");
        }
        return false;
    case UDCM:
    case UDLE: return false;  // comments and the end marker carry no data
    default:
        if (!warned_unknown.exchange(true)) {
            warn_report_msg("Image contains chunks of unknown type %x, accessing them will result in I/O errors", type);
        }
        return false;
    }
}

int dmg_read_mish_block(DMGState* s, DmgHeaderState* ds, const uint8_t* buffer, uint32_t count, Error** errp) {
    // 244 bytes is the 204-byte header plus one 40-byte entry. Other resources and data elements
    // also arrive here, so a mismatch is skipped rather than treated as an error.
    if (count < 244 || load_be<uint32_t>(buffer) != 0x6d697368) {
        return 0;  // not a block of chunks
    }
    const uint64_t first_sector = load_be<uint64_t>(buffer + 8);
    const uint64_t data_offset = load_be<uint64_t>(buffer + 24);
    // A remainder too short for an entry is ignored: 300 bytes leave 96 after the header, which
    // makes 2 entries.
    const uint32_t entries = (count - 204) / 40;
    const uint32_t chunk_count = s->n_chunks;
    uint32_t kept = 0;
    for (uint32_t n = 0; n < entries; n++) {
        const uint8_t* entry = buffer + 204 + size_t(n) * 40;
        const uint32_t type = load_be<uint32_t>(entry);
        if (!dmg_is_known_block_type(type)) {
            continue;
        }
        // Skipped entries take no number, so i is the index that the push_back calls below fill in
        // each vector.
        const uint32_t i = chunk_count + kept;
        s->types.push_back(type);
        // An entry counts its sectors from the start of its own table, so the table's first sector
        // is added to get a disk sector.
        s->sectors.push_back(load_be<uint64_t>(entry + 8) + first_sector);
        s->sectorcounts.push_back(load_be<uint64_t>(entry + 16));
        // Zero chunks are exempt because they need no buffer, however many sectors they span.
        if (type != UDZE && type != UDIG && s->sectorcounts[i] > DMG_SECTOR_COUNTS_MAX) {
            error_set_msg(errp, "sector count %lu for chunk %u is larger than max (%u)", s->sectorcounts[i], i,
                          DMG_SECTOR_COUNTS_MAX);
            return -EINVAL;
        }
        // The file offset is the sum of the entry's own offset, the start of the data fork and the
        // data offset of this table.
        s->offsets.push_back(load_be<uint64_t>(entry + 24) + ds->data_fork_offset + data_offset);
        s->lengths.push_back(load_be<uint64_t>(entry + 32));
        // Checked before `update_max_chunk_size`, which narrows the length to 32 bits.
        if (s->lengths[i] > DMG_LENGTHS_MAX) {
            error_set_msg(errp, "length %lu for chunk %u is larger than max (%u)", s->lengths[i], i, DMG_LENGTHS_MAX);
            return -EINVAL;
        }
        update_max_chunk_size(s, i, ds);
        kept++;
    }
    // Counted only after the whole table was accepted; `chunk_count` keeps the old total while the
    // loop numbers the new chunks.
    s->n_chunks += kept;
    return 0;
}

/// Whether a resource of `size` bytes, whose size field ends at `offset`, lies within resource data that end at
/// `end`. Data that end inside the size field leave no room for any.
bool resource_fits(uint64_t offset, uint32_t size, uint64_t end) {
    // Comparing with the space left avoids a sum that could wrap. With an end of 100 and an offset
    // of 96, a size of 4 fits and 5 does not. The first comparison keeps the subtraction from
    // going below zero.
    return size != 0 && offset <= end && size <= end - offset;
}

// The fork's first word gives the offset of the resource data and the word at 8 gives their
// length. The data are then walked as a run of resources, each behind a 4-byte size, and one bad
// size fails the open.
int dmg_read_resource_fork(BlockNode* bs, DmgHeaderState* ds, uint64_t info_begin, uint64_t info_length, Error** errp) {
    DMGState* s = dmg_state(bs);
    uint32_t rsrc_data_offset;
    int ret = read_uint32(bs, int64_t(info_begin), &rsrc_data_offset);
    if (ret < 0) {
        return ret;
    }
    if (rsrc_data_offset > info_length) {
        return -EINVAL;
    }
    uint32_t count;
    ret = read_uint32(bs, int64_t(info_begin) + 8, &count);
    if (ret < 0) {
        return ret;
    }
    // The sum is made in 64 bits, since two 32-bit values could wrap and slip under the limit.
    if (count == 0 || rsrc_data_offset + uint64_t(count) > info_length) {
        return -EINVAL;
    }
    const uint64_t end = info_begin + rsrc_data_offset + count;
    std::vector<uint8_t> buffer;
    for (uint64_t offset = info_begin + rsrc_data_offset; offset < end;) {
        uint32_t size;
        ret = read_uint32(bs, int64_t(offset), &size);
        if (ret < 0) {
            return ret;
        }
        // Steps over the size field first, because `resource_fits` expects the offset where the
        // resource's bytes begin.
        offset += 4;
        if (!resource_fits(offset, size, end)) {
            return -EINVAL;
        }
        buffer.resize(size);
        ret = bdrv_pread(bs->file, int64_t(offset), size, buffer.data(), 0);
        if (ret < 0) {
            return ret;
        }
        ret = dmg_read_mish_block(s, ds, buffer.data(), size, errp);
        if (ret < 0) {
            return ret;
        }
        offset += size;
    }
    return 0;
}

// Searches the text for data elements instead of parsing the XML, and offers each one that decodes
// to `dmg_read_mish_block`, which recognises the tables by their own magic.
int dmg_read_plist_xml(BlockNode* bs, DmgHeaderState* ds, uint64_t info_begin, uint64_t info_length, Error** errp) {
    DMGState* s = dmg_state(bs);
    // The limit also bounds the allocation below, whose size comes from the trailer.
    if (!info_length || info_length > XML_LENGTH_MAX) {
        return -EINVAL;
    }
    std::string buffer(size_t(info_length), '\0');
    if (bdrv_pread(bs->file, int64_t(info_begin), int64_t(info_length), buffer.data(), 0) < 0) {
        return -EINVAL;
    }
    std::string_view text(buffer.c_str());  // up to the first NUL, as a terminated string would be
    for (size_t pos = 0; (pos = text.find("<data>", pos)) != std::string_view::npos;) {
        pos += 6;
        const size_t end = text.find("</data>", pos);
        if (end == std::string_view::npos) {
            return -EINVAL;
        }
        // Property lists indent their data; base64 ignores only newlines, so the other white space goes.
        std::string b64;
        for (char c : text.substr(pos, end - pos)) {
            if (c != ' ' && c != '\t' && c != '\r') {
                b64.push_back(c);
            }
        }
        std::optional<std::vector<uint8_t>> mish = zbase64_decode(b64, nullptr);
        // An element that is not valid base64 is passed over, while a table that decodes but
        // breaks a limit fails the open.
        if (mish) {
            const int ret = dmg_read_mish_block(s, ds, mish->data(), uint32_t(mish->size()), errp);
            if (ret < 0) {
                return ret;
            }
        }
        pos = end + 7;
    }
    return 0;
}

void dmg_close(DMGState* s) {
    if (s->zstream_ready) {
        inflateEnd(&s->zstream);
    }
}

int dmg_do_open(BlockNode* bs, ZDict* options, Error** errp) {
    DMGState* s = dmg_state(bs);
    int ret = bdrv_apply_auto_read_only(bs, nullptr, errp);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    // The decompressors are part of this build; the loader has nothing to add.
    if (module_load_stub("block-", "dmg-bz2", errp) < 0 || module_load_stub("block-", "dmg-lzfse", errp) < 0) {
        return -EINVAL;
    }
    DmgHeaderState ds;

    const int64_t length = bdrv_getlength(bs->file->bs);
    if (length < 0) {
        error_set_errno_msg(errp, int(-length), "Failed to get file size while reading UDIF trailer");
        return int(length);
    }
    if (length < 512) {
        error_set_msg(errp, "dmg file must be at least 512 bytes long");
        return -EINVAL;
    }
    // The trailer is the file's last 512 bytes, of a file whose length may not be a whole number of sectors.
    const int64_t scan_start = std::max<int64_t>(0, length - 1023);
    // The trailer may begin at any of 512 positions, from length - 1023 to length - 512, and
    // matching 4 bytes at the last one takes 515 bytes. For a length of 1024 the scan covers bytes
    // 1 to 515, and its last candidate is 512.
    const int64_t scan_length = std::min<int64_t>(length, 515);
    std::vector<uint8_t> scan(static_cast<size_t>(scan_length));
    ret = bdrv_pread(bs->file, scan_start, scan_length, scan.data(), 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed while reading UDIF trailer");
        return ret;
    }
    int64_t offset = -1;
    for (int64_t i = 0; i + 4 <= scan_length; i++) {
        if (!memcmp(scan.data() + i, "koly", 4)) {
            offset = scan_start + i;
            break;
        }
    }
    if (offset < 0) {
        error_set_msg(errp, "Could not locate UDIF trailer in dmg file");
        return -EINVAL;
    }

    if ((ret = read_uint64(bs, offset + 0x18, &ds.data_fork_offset)) < 0) {
        return ret;
    }
    // The data fork may not start past the trailer.
    if (ds.data_fork_offset > uint64_t(offset)) {
        return -EINVAL;
    }
    uint64_t rsrc_fork_offset, rsrc_fork_length, plist_xml_offset, plist_xml_length, sector_count;
    if ((ret = read_uint64(bs, offset + 0x28, &rsrc_fork_offset)) < 0 ||
        (ret = read_uint64(bs, offset + 0x30, &rsrc_fork_length)) < 0) {
        return ret;
    }
    // The fork has to end at or before the trailer. Testing the offset first keeps the subtraction
    // positive, and no sum is formed that could wrap. The property list is held to the same rule
    // below.
    if (rsrc_fork_offset >= uint64_t(offset) || rsrc_fork_length > uint64_t(offset) - rsrc_fork_offset) {
        return -EINVAL;
    }
    if ((ret = read_uint64(bs, offset + 0xd8, &plist_xml_offset)) < 0 ||
        (ret = read_uint64(bs, offset + 0xe0, &plist_xml_length)) < 0) {
        return ret;
    }
    if (plist_xml_offset >= uint64_t(offset) || plist_xml_length > uint64_t(offset) - plist_xml_offset) {
        return -EINVAL;
    }
    if ((ret = read_uint64(bs, offset + 0x1ec, &sector_count)) < 0) {
        return ret;
    }
    // A count with its top bit set would turn negative in the signed `total_sectors`.
    if (int64_t(sector_count) < 0) {
        return -EINVAL;
    }
    bs->total_sectors = int64_t(sector_count);

    // The resource fork wins when both are present; the property list is read only if the fork is
    // empty.
    if (rsrc_fork_length != 0) {
        ret = dmg_read_resource_fork(bs, &ds, rsrc_fork_offset, rsrc_fork_length, errp);
    } else if (plist_xml_length != 0) {
        ret = dmg_read_plist_xml(bs, &ds, plist_xml_offset, plist_xml_length, errp);
    } else {
        ret = -EINVAL;
    }
    if (ret < 0) {
        return ret;
    }

    // This has to follow the reading of the tables, which raises the two maxima to fit the largest
    // chunk.
    s->compressed_chunk.reset(static_cast<uint8_t*>(zova_try_blockalign(bs->file->bs, ds.max_compressed_size + 1)));
    s->uncompressed_size = 512 * size_t(ds.max_sectors_per_chunk);
    s->uncompressed_chunk.reset(static_cast<uint8_t*>(zova_try_blockalign(bs->file->bs, s->uncompressed_size)));
    if (!s->compressed_chunk || !s->uncompressed_chunk) {
        return -ENOMEM;
    }
    if (inflateInit(&s->zstream) != Z_OK) {
        return -EINVAL;
    }
    s->zstream_ready = true;
    // No chunk has this number, so nothing counts as loaded until the first read.
    s->current_chunk = s->n_chunks;
    return 0;
}

int dmg_open(DMGState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    const int ret = dmg_do_open(bs, options, errp);
    if (ret < 0) {
        // The stream is set up after the last step that can fail, so on this path `dmg_close`
        // finds nothing to end.
        dmg_close(s);
    }
    return ret;
}

bool is_sector_in_chunk(DMGState* s, uint32_t chunk_num, uint64_t sector_num) {
    // The bounds test comes first because `current_chunk` equals `n_chunks` when nothing is
    // loaded, and that index is past the vectors.
    return chunk_num < s->n_chunks && s->sectors[chunk_num] <= sector_num &&
           s->sectors[chunk_num] + s->sectorcounts[chunk_num] > sector_num;
}

/// The chunk that holds `sector_num`, or the chunk count when none does.
uint32_t search_chunk(DMGState* s, uint64_t sector_num) {
    uint32_t chunk1 = 0, chunk2 = s->n_chunks;
    // The halving relies on start sectors rising with the chunk number. With chunks of 100 sectors
    // at 0, 100 and 200, sector 250 first tries chunk 1, which ends at 200, and then finds chunk
    // 2. A sector in a gap between chunks ends the loop without a match.
    while (chunk1 < chunk2) {
        const uint32_t chunk3 = chunk1 + (chunk2 - chunk1) / 2;
        if (s->sectors[chunk3] > sector_num) {
            chunk2 = chunk3;
        } else if (s->sectors[chunk3] + s->sectorcounts[chunk3] > sector_num) {
            return chunk3;
        } else {
            chunk1 = chunk3 + 1;
        }
    }
    return s->n_chunks;
}

/// Loads the chunk of `sector_num`: its number, or -1.
int64_t dmg_read_chunk(BlockNode* bs, uint64_t sector_num) {
    DMGState* s = dmg_state(bs);
    if (is_sector_in_chunk(s, s->current_chunk, sector_num)) {
        return s->current_chunk;
    }
    const uint32_t chunk = search_chunk(s, sector_num);
    if (chunk >= s->n_chunks) {
        return -1;
    }
    // The load overwrites the buffer, so the old chunk is forgotten first. If the load then fails,
    // no later read takes the damaged buffer for a valid chunk.
    s->current_chunk = s->n_chunks;
    // Only the compressed types use this, and their sector count was limited at open, so it is at
    // most 64 MiB and fits zlib's 32-bit `avail_out`.
    const uint64_t out_len = 512 * s->sectorcounts[chunk];
    switch (s->types[chunk]) {
    case UDZO: {
        if (bdrv_pread(bs->file, int64_t(s->offsets[chunk]), int64_t(s->lengths[chunk]), s->compressed_chunk.get(), 0) <
            0) {
            return -1;
        }
        s->zstream.next_in = s->compressed_chunk.get();
        s->zstream.avail_in = uInt(s->lengths[chunk]);
        s->zstream.next_out = s->uncompressed_chunk.get();
        s->zstream.avail_out = uInt(out_len);
        if (inflateReset(&s->zstream) != Z_OK) {
            return -1;
        }
        const int ret = inflate(&s->zstream, Z_FINISH);
        // The chunk must inflate to exactly the size its table entry gives; a shorter or longer
        // stream fails the read.
        if (ret != Z_STREAM_END || s->zstream.total_out != out_len) {
            return -1;
        }
        break;
    }
    case UDBZ:
    case ULFO: {
        // The pointer is tested again before use, so a missing decompressor gives a read error
        // instead of a call through null.
        const DmgUncompressFn fn = s->types[chunk] == UDBZ ? dmg_uncompress_bz2 : dmg_uncompress_lzfse;
        if (!fn) {
            return -1;
        }
        if (bdrv_pread(bs->file, int64_t(s->offsets[chunk]), int64_t(s->lengths[chunk]), s->compressed_chunk.get(), 0) <
            0) {
            return -1;
        }
        if (fn(s->compressed_chunk.get(), s->lengths[chunk], s->uncompressed_chunk.get(), out_len) < 0) {
            return -1;
        }
        break;
    }
    case UDRW: {
        if (bdrv_pread(bs->file, int64_t(s->offsets[chunk]), int64_t(s->lengths[chunk]), s->uncompressed_chunk.get(),
                       0) < 0) {
            return -1;
        }
        const uint64_t stored = 512 * ((s->lengths[chunk] + 511) / 512);
        // Clears the tail of the last stored sector, which could hold bytes of an earlier chunk.
        // For 1000 stored bytes the sectors take 1024, so 24 bytes are zeroed.
        memset(s->uncompressed_chunk.get() + s->lengths[chunk], 0, stored - s->lengths[chunk]);
        break;
    }
    // Zero chunks load nothing, yet they still become current, so their following sectors skip the
    // search.
    default: break;
    }
    s->current_chunk = chunk;
    return chunk;
}

int dmg_co_preadv(DMGState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    assert(offset % BDRV_SECTOR_SIZE == 0);
    assert(bytes % BDRV_SECTOR_SIZE == 0);
    // Held across the loop, since a concurrent request could load another chunk into the buffer
    // before this one has copied from it.
    LockGuard guard(s->lock);
    const uint64_t sector_num = uint64_t(offset) / BDRV_SECTOR_SIZE;
    const int64_t nb_sectors = bytes / BDRV_SECTOR_SIZE;
    for (int64_t i = 0; i < nb_sectors; i++) {
        const int64_t chunk = dmg_read_chunk(bs, sector_num + uint64_t(i));
        // A sector that no chunk covers fails the request just as a failed load does; it does not
        // read as zeros.
        if (chunk < 0) {
            return -EIO;
        }
        const uint32_t type = s->types[size_t(chunk)];
        const uint64_t sector_offset_in_chunk = sector_num + uint64_t(i) - s->sectors[size_t(chunk)];
        // Zero chunks, and the part of a raw chunk past the data it stores, read as zeros.
        const uint64_t byte_offset = sector_offset_in_chunk * 512;
        // A raw chunk with 1000 stored bytes has 1024 in the buffer. Its sectors at bytes 0 and
        // 512 are copied, and the one at 1024 would end at 1536, so it is filled with zeros.
        if (type == UDZE || type == UDIG ||
            (type == UDRW && byte_offset + 512 > 512 * ((s->lengths[size_t(chunk)] + 511) / 512))) {
            zova_iovec_fill(ziov, size_t(i) * 512, 0, 512);
            continue;
        }
        zova_iovec_copy_from_buf(ziov, size_t(i) * 512, s->uncompressed_chunk.get() + byte_offset, 512);
    }
    return 0;
}

}  // namespace

extern const BlockDriver bdrv_dmg;
const BlockDriver bdrv_dmg{
    .format_name = "dmg",
    .state_new = driver_state_new<DMGState>,
    .state_delete = driver_state_delete<DMGState>,
    .is_format = true,
    .bdrv_open = hook<dmg_open>,
    .bdrv_close = hook<dmg_close>,
    .bdrv_refresh_limits = bdrv_sector_limits,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = dmg_probe,
    .bdrv_co_preadv = hook<dmg_co_preadv>,
    .bdrv_getlength = image_format_getlength,
};

}  // namespace zova
