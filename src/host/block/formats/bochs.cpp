// The Bochs growing redolog format, read-only: a catalog maps each extent of the disk to a slot of the file,
// and each slot holds a bitmap of the extent's sectors followed by the sectors. Extents and sectors that are
// not there read as zeros.

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/async/lock_guard.h"
#include "base/util/byte_order.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "host/block/core/block.h"
#include "host/block/formats/image_format.h"

namespace zova {
namespace {

constexpr char HEADER_MAGIC[] = "Bochs Virtual HD Image";
constexpr char REDOLOG_TYPE[] = "Redolog";
constexpr char GROWING_TYPE[] = "Growing";
constexpr uint32_t HEADER_VERSION = 0x00020000;
constexpr uint32_t HEADER_V1 = 0x00010000;
// Counted in entries of 4 bytes, so at most 4 MiB of catalog is read into memory.
constexpr uint32_t CATALOG_MAX = 0x100000;
constexpr uint32_t EXTENT_MAX = 0x800000;
// Catalog entry of an extent that has no slot in the file.
constexpr uint32_t CATALOG_UNALLOCATED = 0xffffffff;

struct BochsHeader {
    char magic[32];
    char type[16];
    char subtype[16];
    le32 version;
    le32 header;
    le32 catalog;
    le32 bitmap;
    le32 extent;
    union {
        // The two versions place the disk size differently: here it follows a reserved word, at
        // byte 88, while in the v1 layout it stands at byte 84. The version must be checked before
        // either is read.
        struct {
            le32 reserved;
            le64 disk;
        } redolog;
        struct {
            le64 disk;
        } redolog_v1;
    };
    // The fields above take 96 bytes: 64 of text, five 4-byte words and a 12-byte union. The
    // assertion below fails if the compiler adds any padding of its own.
    uint8_t padding[512 - 96];
};
static_assert(sizeof(BochsHeader) == 512);

struct BochsState : DriverState {
    // Held for the whole of a read request.
    ZovaCoMutex lock;
    // One entry per extent of the disk, giving its slot number in the file. Entries are in host
    // byte order once open has finished.
    std::unique_ptr<uint32_t[]> catalog_bitmap;
    uint32_t catalog_size = 0;
    // File offset of slot 0, directly after the catalog.
    uint32_t data_offset = 0;
    // Both block counts are in units of 512 bytes; together they make up the size of one slot.
    uint32_t bitmap_blocks = 0;
    uint32_t extent_blocks = 0;
    uint32_t extent_size = 0;
};

BochsState* bochs_state(BlockNode* bs) { return driver_state<BochsState>(bs); }

bool bochs_header_matches(const BochsHeader* h) {
    // The texts compare with their terminators.
    return !memcmp(h->magic, HEADER_MAGIC, sizeof(HEADER_MAGIC)) &&
           !memcmp(h->type, REDOLOG_TYPE, sizeof(REDOLOG_TYPE)) &&
           !memcmp(h->subtype, GROWING_TYPE, sizeof(GROWING_TYPE)) &&
           (h->version == HEADER_VERSION || h->version == HEADER_V1);
}

int bochs_probe(const uint8_t* buf, int buf_size, const char*) {
    // sizeof is cast to int to keep the comparison signed; otherwise a negative buf_size would
    // turn into a huge unsigned value and pass.
    if (buf_size < int(sizeof(BochsHeader))) {
        return 0;
    }
    BochsHeader h;
    // Copied rather than cast, as the probe buffer need not be aligned for the header.
    memcpy(&h, buf, sizeof(h));
    return bochs_header_matches(&h) ? 100 : 0;
}

int bochs_open(BochsState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    // Done first, so a refusal ends the open before the child is opened.
    int ret = bdrv_apply_auto_read_only(bs, nullptr, errp);
    if (ret < 0) {
        return ret;
    }
    ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    BochsHeader bochs;
    ret = bdrv_pread(bs->file, 0, sizeof(bochs), &bochs, 0);
    if (ret < 0) {
        return ret;
    }
    if (!bochs_header_matches(&bochs)) {
        error_set_msg(errp, "Image not in Bochs format");
        return -EINVAL;
    }
    const uint64_t disk = bochs.version == HEADER_V1 ? uint64_t(bochs.redolog_v1.disk) : uint64_t(bochs.redolog.disk);
    // A size that is not a multiple of 512 loses its tail: 1000 bytes give one sector.
    bs->total_sectors = int64_t(disk / 512);

    // The catalog is read whole, so its size is limited.
    if (bochs.catalog > CATALOG_MAX) {
        error_set_msg(errp, "Catalog size is too large");
        return -EFBIG;
    }
    s->catalog_size = bochs.catalog;
    // At least one element is allocated, even for an empty catalog. The nothrow form yields null
    // on failure, which becomes -ENOMEM below instead of an exception.
    s->catalog_bitmap.reset(new (std::nothrow) uint32_t[s->catalog_size ? s->catalog_size : 1]);
    if (!s->catalog_bitmap) {
        error_set_msg(errp, "Could not allocate memory for catalog");
        return -ENOMEM;
    }
    if (s->catalog_size) {
        ret = bdrv_pread(bs->file, bochs.header, int64_t(s->catalog_size) * 4, s->catalog_bitmap.get(), 0);
        if (ret < 0) {
            return ret;
        }
    }
    // The file stores the entries little-endian; they are converted in place.
    for (uint32_t i = 0; i < s->catalog_size; i++) {
        s->catalog_bitmap[i] = to_order<std::endian::little>(s->catalog_bitmap[i]);
    }
    s->data_offset = bochs.header + s->catalog_size * 4;
    // Rounds up to whole 512-byte blocks: a bitmap of 512 bytes gives 1 + 511 / 512 = 1, one of
    // 513 gives 2.
    s->bitmap_blocks = 1 + (bochs.bitmap - 1) / 512;
    s->extent_blocks = 1 + (bochs.extent - 1) / 512;
    s->extent_size = bochs.extent;
    // This also rejects an extent size of 0, and has to come before the division by sectors per
    // extent further down.
    if (s->extent_size < BDRV_SECTOR_SIZE) {
        error_set_msg(errp, "Extent size must be at least 512");
        return -EINVAL;
    }
    if (s->extent_size & (s->extent_size - 1)) {
        error_set_msg(errp, "Extent size %u is not a power of two", s->extent_size);
        return -EINVAL;
    }
    if (s->extent_size > EXTENT_MAX) {
        error_set_msg(errp, "Extent size %u is too large", s->extent_size);
        return -EINVAL;
    }
    // Keeps seek_to_sector inside the catalog, as it indexes without a check. With 1 MiB extents,
    // 2048 sectors each, a disk of 2049 sectors needs two entries.
    if (s->catalog_size < div_round_up<uint64_t>(uint64_t(bs->total_sectors), s->extent_size / BDRV_SECTOR_SIZE)) {
        error_set_msg(errp, "Catalog size is too small for this disk size");
        return -EINVAL;
    }
    return 0;
}

/// Where sector `sector_num` lies in the file: its offset, 0 when it is not there, or a negative errno.
int64_t seek_to_sector(BlockNode* bs, int64_t sector_num) {
    BochsState* s = bochs_state(bs);
    // With 4096-byte extents, sector 10 is at byte 5120: extent index 1, and sector 1024 / 512 = 2
    // within it.
    const uint64_t offset = uint64_t(sector_num) * 512;
    const uint64_t extent_index = offset / s->extent_size;
    const uint64_t extent_offset = (offset % s->extent_size) / 512;
    if (s->catalog_bitmap[extent_index] == CATALOG_UNALLOCATED) {
        return 0;
    }
    // Start of the slot, where its bitmap lies. With 8 extent blocks and 1 bitmap block, slot 3
    // begins 512 * 3 * 9 = 13824 bytes after data_offset.
    const uint64_t bitmap_offset =
        s->data_offset + 512 * uint64_t(s->catalog_bitmap[extent_index]) * (s->extent_blocks + s->bitmap_blocks);
    // Just the byte with this sector's bit is read, and it is not cached. Bits count from the
    // lowest: sector 10 of the extent is bit 2 of byte 1.
    uint8_t bitmap_entry;
    const int ret = bdrv_pread(bs->file, int64_t(bitmap_offset + extent_offset / 8), 1, &bitmap_entry, 0);
    if (ret < 0) {
        return ret;
    }
    if (!((bitmap_entry >> (extent_offset % 8)) & 1)) {
        return 0;
    }
    // Steps over the bitmap to the sector. With one bitmap block, sector 10 of the extent is 512 *
    // 11 = 5632 bytes into the slot.
    return int64_t(bitmap_offset + 512 * (s->bitmap_blocks + extent_offset));
}

int bochs_co_preadv(BochsState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    // The loop works in whole sectors; bdrv_sector_limits in the driver table goes with this.
    assert(offset % BDRV_SECTOR_SIZE == 0);
    assert(bytes % BDRV_SECTOR_SIZE == 0);
    LockGuard guard(s->lock);
    const int64_t sector_num = offset / BDRV_SECTOR_SIZE;
    const int64_t nb_sectors = bytes / BDRV_SECTOR_SIZE;
    for (int64_t i = 0; i < nb_sectors; i++) {
        // Sectors are looked up one by one, since neighbours may differ in being present. Eight
        // present sectors cost eight bitmap reads and eight data reads.
        const int64_t block_offset = seek_to_sector(bs, sector_num + i);
        if (block_offset < 0) {
            // An error ends the request at once, and sectors before it may already be in the
            // caller's buffer.
            return int(block_offset);
        }
        if (block_offset == 0) {
            zova_iovec_fill(ziov, size_t(i) * 512, 0, 512);
            continue;
        }
        ZovaIovec piece;
        zova_iovec_init_slice(&piece, ziov, size_t(i) * 512, 512);
        const int ret = bdrv_co_preadv(bs->file, block_offset, 512, &piece, 0);
        // Released before ret is tested, so the failing path does not leak the slice.
        zova_iovec_release(&piece);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

}  // namespace

// Lets other source files link to the table, which has no write hooks.
extern const BlockDriver bdrv_bochs;
const BlockDriver bdrv_bochs{
    .format_name = "bochs",
    .state_new = driver_state_new<BochsState>,
    .state_delete = driver_state_delete<BochsState>,
    .is_format = true,
    .bdrv_open = hook<bochs_open>,
    .bdrv_refresh_limits = bdrv_sector_limits,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = bochs_probe,
    .bdrv_co_preadv = hook<bochs_co_preadv>,
    .bdrv_getlength = image_format_getlength,
};

}  // namespace zova
