// The VDI format (version 1.1): a 512-byte header, a map of 32-bit block numbers and the 1 MiB data
// blocks, appended in the order they are first written. Static images have every block allocated at
// creation. Differencing images and snapshots are refused.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "base/util/uuid.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/formats/image_format.h"
#include "schema/block_create.h"

namespace zova {
namespace {

// Lets the block layer open, read, write, check and create images in which a map turns each 1 MiB
// block of the virtual disk into a numbered block of the file. Opening validates the header, loads
// the whole map into memory and works out the next free block number; reads and writes then look
// blocks up there. A write to an unallocated block takes that number, writes a full block, and at
// the end of the request stores the header and the changed map sectors. Creation works without an
// open state: it writes the header first, then the map, then extends the file for static images.
constexpr uint32_t VDI_SIGNATURE = 0xbeda107f;
constexpr uint32_t VDI_VERSION_1_1 = 0x00010001;
constexpr uint32_t VDI_TYPE_DYNAMIC = 1;
constexpr uint32_t VDI_TYPE_STATIC = 2;
constexpr uint32_t VDI_UNALLOCATED = 0xffffffff;
constexpr uint32_t VDI_DISCARDED = 0xfffffffe;
constexpr uint32_t VDI_SECTOR_SIZE = 512;
constexpr uint32_t VDI_BLOCK_SIZE = 1 * MiB;
// At 4 bytes an entry the largest map is 0x7ffffe00 bytes, a whole number of sectors just under 2
// GiB, so its size still fits a signed 32-bit integer.
constexpr uint32_t VDI_BLOCKS_IN_IMAGE_MAX = 0x1fffff80;
// The cast makes the product 64-bit; in 32 bits it would overflow.
constexpr uint64_t VDI_DISK_SIZE_MAX = uint64_t(VDI_BLOCKS_IN_IMAGE_MAX) * VDI_BLOCK_SIZE;
constexpr char VDI_TEXT[] = "<<< ZOVA VM Virtual Disk Image >>>\n";

// The two highest values are markers, so one comparison rejects both: 0xfffffffd is still a block
// number, 0xfffffffe and 0xffffffff are not.
constexpr bool vdi_is_allocated(uint32_t entry) { return entry < VDI_DISCARDED; }

struct VdiImageHeader {
    char text[64];
    le32 signature;
    le32 version;
    le32 header_size;
    le32 image_type;
    le32 image_flags;
    char description[256];
    le32 offset_bmap;
    le32 offset_data;
    le32 cylinders;
    le32 heads;
    le32 sectors;
    le32 sector_size;
    le32 unused1;
    le64 disk_size;
    le32 block_size;
    le32 block_extra;
    le32 blocks_in_image;
    le32 blocks_allocated;
    ZovaUUID uuid_image;
    ZovaUUID uuid_last_snap;
    ZovaUUID uuid_link;
    ZovaUUID uuid_parent;
    uint8_t unused2[56];
};
// The struct is read and written as raw bytes at offset 0, so a field added or resized must be
// balanced in `unused2` to keep the size and the offsets after it.
static_assert(sizeof(VdiImageHeader) == 512);

/// The UUIDs are GUIDs on disk and in text order in memory; the conversion is its own inverse.
void vdi_header_swap_uuids(VdiImageHeader* header) {
    header->uuid_image = zova_uuid_swap_fields(header->uuid_image);
    header->uuid_last_snap = zova_uuid_swap_fields(header->uuid_last_snap);
    header->uuid_link = zova_uuid_swap_fields(header->uuid_link);
    header->uuid_parent = zova_uuid_swap_fields(header->uuid_parent);
}

// The state of one open image. vdi_do_open fills it, and after that only vdi_co_pwritev changes
// the map, `next_block` and `header.blocks_allocated`, which have to move together.
struct VdiState : DriverState {
    AlignedBuffer bmap;  ///< The block map as on disk: little-endian entries.
    uint32_t block_size = 0;
    // Position of the map in the file in 512-byte sectors, the unit in which vdi_co_pwritev writes
    // back changed parts.
    uint32_t bmap_sector = 0;
    VdiImageHeader header{};  ///< UUIDs in memory order; `blocks_allocated` as stored, then as written.
    /// The next data block to allocate: at open, past both the header's count and every block the map uses.
    uint32_t next_block = 0;
    // Held shared to look up an entry for a read or write, and exclusively while a block is
    // allocated and its first data written.
    ZovaCoRwlock bmap_lock;
    // Set at the end of a successful open and released by vdi_close.
    Error* migration_blocker = nullptr;

    le32* entries() { return reinterpret_cast<le32*>(bmap.get()); }
};

VdiState* vdi_state(BlockNode* bs) { return driver_state<VdiState>(bs); }

// The index is not checked here. Callers stay in range because vdi_do_open refuses a disk size
// larger than `blocks_in_image` blocks can cover.
uint32_t vdi_entry(VdiState* s, uint32_t block_index) { return s->entries()[block_index]; }

// Rounds up to whole sectors so that the map can be read and written by the sector: 128 blocks
// need 512 bytes, 129 blocks need 516 and get 1024. No blocks give 0, which callers handle
// separately.
uint64_t vdi_bmap_size(uint32_t blocks) { return align_up<uint64_t>(uint64_t(blocks) * 4, VDI_SECTOR_SIZE); }

// Block numbers count from `offset_data`, not from the start of the file. With data at 0x400,
// entry 2 and offset 0x10 the result is 0x400 + 0x200000 + 0x10 = 0x200410. The entry must be an
// allocated one, since a marker would give a meaningless position.
int64_t vdi_data_offset(const VdiState* s, uint32_t entry, uint64_t offset_in_block) {
    return int64_t(s->header.offset_data) + int64_t(entry) * s->block_size + int64_t(offset_in_block);
}

// Decides by the signature alone and leaves version and layout to vdi_do_open, so an unsupported
// VDI image gets a specific error there. A buffer shorter than the header scores 0.
int vdi_probe(const uint8_t* buf, int buf_size, const char*) {
    if (buf_size < int(sizeof(VdiImageHeader))) {
        return 0;
    }
    return load_le<uint32_t>(buf + offsetof(VdiImageHeader, signature)) == VDI_SIGNATURE ? 100 : 0;
}

// Checks everything on a local copy of the header and fills the state only once the checks have
// passed. The later code relies on these checks and does not repeat them. Returns 0 or a negative
// errno.
int vdi_do_open(BlockNode* bs, ZDict* options, Error** errp) {
    VdiState* s = vdi_state(bs);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    VdiImageHeader header;
    ret = bdrv_pread(bs->file, 0, sizeof(header), &header, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Could not read VDI header");
        return ret;
    }
    vdi_header_swap_uuids(&header);

    // Tested before the rounding below, so that the rounding cannot overflow; the maximum is
    // itself a multiple of 512, so a rounded size stays within it.
    if (header.disk_size > VDI_DISK_SIZE_MAX) {
        error_set_msg(errp, "Unsupported VDI image size (size is 0x%lx, max supported is 0x%lx)",
                      uint64_t(header.disk_size), VDI_DISK_SIZE_MAX);
        return -ENOTSUP;
    }
    // Some writers store a size that is not a whole number of sectors.
    header.disk_size = align_up<uint64_t>(header.disk_size, BDRV_SECTOR_SIZE);
    if (header.signature != VDI_SIGNATURE) {
        error_set_msg(errp, "Image not in VDI format (bad signature %08x)", uint32_t(header.signature));
        return -EINVAL;
    }
    if (header.version != VDI_VERSION_1_1) {
        error_set_msg(errp, "unsupported VDI image (version %u.%u)", uint32_t(header.version) >> 16,
                      uint32_t(header.version) & 0xffff);
        return -ENOTSUP;
    }
    // `bmap_sector` is this offset divided by 512. A remainder would be lost, and map updates
    // would land in the wrong place.
    if (header.offset_bmap % VDI_SECTOR_SIZE) {
        error_set_msg(errp, "unsupported VDI image (unaligned block map offset 0x%x)", uint32_t(header.offset_bmap));
        return -ENOTSUP;
    }
    if (header.offset_data % VDI_SECTOR_SIZE) {
        error_set_msg(errp, "unsupported VDI image (unaligned data offset 0x%x)", uint32_t(header.offset_data));
        return -ENOTSUP;
    }
    if (header.sector_size != VDI_SECTOR_SIZE) {
        error_set_msg(errp, "unsupported VDI image (sector size %u is not %u)", uint32_t(header.sector_size),
                      VDI_SECTOR_SIZE);
        return -ENOTSUP;
    }
    if (header.block_size != VDI_BLOCK_SIZE) {
        error_set_msg(errp, "unsupported VDI image (block size %u is not %u)", uint32_t(header.block_size),
                      VDI_BLOCK_SIZE);
        return -ENOTSUP;
    }
    // Guarantees a map entry for every byte of the disk: 3 blocks cover at most 3145728 bytes. The
    // product is taken in 64 bits, because the block count has not been limited yet.
    if (header.disk_size > uint64_t(header.blocks_in_image) * VDI_BLOCK_SIZE) {
        error_set_msg(errp, "unsupported VDI image (disk size %lu, image bitmap has room for %lu)",
                      uint64_t(header.disk_size), uint64_t(header.blocks_in_image) * VDI_BLOCK_SIZE);
        return -ENOTSUP;
    }
    // Unallocated blocks read as zeros here. In an image that depends on another one they would
    // have to come from that other image, so a non-zero link or parent UUID is refused.
    if (!zova_uuid_is_zero(header.uuid_link)) {
        error_set_msg(errp, "unsupported VDI image (non-NULL link UUID)");
        return -ENOTSUP;
    }
    if (!zova_uuid_is_zero(header.uuid_parent)) {
        error_set_msg(errp, "unsupported VDI image (non-NULL parent UUID)");
        return -ENOTSUP;
    }
    if (header.blocks_in_image > VDI_BLOCKS_IN_IMAGE_MAX) {
        error_set_msg(errp, "unsupported VDI image (too many blocks %u, max is %u)", uint32_t(header.blocks_in_image),
                      VDI_BLOCKS_IN_IMAGE_MAX);
        return -ENOTSUP;
    }

    bs->total_sectors = int64_t(header.disk_size / BDRV_SECTOR_SIZE);
    s->block_size = VDI_BLOCK_SIZE;
    s->bmap_sector = header.offset_bmap / VDI_SECTOR_SIZE;
    // The whole header is kept, including fields not used here, because vdi_co_pwritev writes all
    // 512 bytes back.
    s->header = header;

    const uint64_t bmap_size = vdi_bmap_size(header.blocks_in_image);
    // A block map that ends past the end of the file fails as its read would, before up to 2 GiB is allocated and
    // read from a small file.
    const int64_t length = bdrv_getlength(bs->file->bs);
    if (length < 0) {
        return int(length);
    }
    // Counts only the entries, without the padding to a full sector that the read below includes.
    const uint64_t bmap_used = uint64_t(header.blocks_in_image) * 4;
    // The first test must come first: it keeps the subtraction in the second from wrapping below
    // zero.
    if (header.offset_bmap > uint64_t(length) || bmap_used > uint64_t(length) - header.offset_bmap) {
        return -EIO;
    }
    // An image without blocks still asks for one byte, so that a null pointer can only mean that
    // the allocation failed.
    s->bmap.reset(
        static_cast<uint8_t*>(zova_try_memalign(bdrv_opt_mem_align(bs->file->bs), bmap_size ? bmap_size : 1)));
    if (!s->bmap) {
        return -ENOMEM;
    }
    if (bmap_size) {
        ret = bdrv_pread(bs->file, int64_t(header.offset_bmap), int64_t(bmap_size), s->bmap.get(), 0);
        if (ret < 0) {
            s->bmap.reset();
            return ret;
        }
    }

    // A header that counts fewer blocks than the map uses would have new blocks written over data that
    // others already hold; the check still reports the count the header stores.
    s->next_block = header.blocks_allocated;
    // With a header count of 3 and a map of {0, 5, unallocated}, `next_block` starts at 3 and ends
    // at 6. The highest possible entry, 0xfffffffd, leaves it at 0xfffffffe, which vdi_co_pwritev
    // refuses to hand out.
    for (uint32_t block = 0; block < header.blocks_in_image; block++) {
        const uint32_t entry = vdi_entry(s, block);
        if (vdi_is_allocated(entry) && entry >= s->next_block) {
            s->next_block = entry + 1;
        }
    }

    // Comes last, so none of the earlier error returns has a blocker to take back.
    ret = image_format_block_migration(bs, &s->migration_blocker, errp);
    if (ret < 0) {
        s->bmap.reset();
        return ret;
    }
    return 0;
}

int vdi_open(VdiState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    const int ret = vdi_do_open(bs, options, errp);
    if (ret < 0) {
    }
    return ret;
}

// Writes nothing back: the header and map sectors are stored by the same vdi_co_pwritev request
// that allocates the blocks.
void vdi_close(VdiState* s) {
    s->bmap.reset();
    image_format_unblock_migration(&s->migration_blocker);
}

int vdi_make_empty(VdiState*) {
    // An empty image would need its data blocks released, which the format cannot express; the
    // callers that empty images (committing into a base) overwrite every block anyway.
    return 0;
}

// In a new dynamic image no block is allocated, so reads give zeros without touching the file. In
// a static image every read reaches the file, so the answer is whatever holds for the file.
bool vdi_has_zero_init(VdiState* s) {
    BlockNode* bs = s->bs;
    if (s->header.image_type == VDI_TYPE_STATIC) {
        return bdrv_has_zero_init(bs->file->bs);
    }
    return true;
}

int vdi_get_info(VdiState* s, BlockDriverInfo* bdi) {
    bdi->cluster_size = int32_t(s->block_size);
    bdi->vm_state_offset = 0;
    return 0;
}

// Describes at most the rest of one block, since the next block may lie anywhere in the file. For
// offset 0x180000 and 0x100000 bytes it reports on block 1 from 0x80000 on and sets `*pnum` to
// 0x80000. An unallocated block returns 0 and leaves `*map` and `*file` untouched.
int vdi_co_block_status(VdiState* s, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                        BlockNode** file) {
    BlockNode* bs = s->bs;
    const uint32_t block_index = uint32_t(uint64_t(offset) / s->block_size);
    const uint64_t index_in_block = uint64_t(offset) % s->block_size;
    *pnum = std::min<int64_t>(int64_t(s->block_size - index_in_block), bytes);
    const uint32_t entry = vdi_entry(s, block_index);
    if (!vdi_is_allocated(entry)) {
        return 0;
    }
    *map = vdi_data_offset(s, entry, index_in_block);
    *file = bs->file->bs;
    // In a static image even blocks that were never written are allocated, so the map cannot tell
    // data from zeros; the extra flag passes that question on to the file.
    return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID |
           (s->header.image_type == VDI_TYPE_STATIC ? BDRV_BLOCK_DESCEND : 0);
}

// Splits the request at block boundaries, as neighbouring blocks need not be adjacent in the file.
// A read of 0x2000 bytes at 0xff000 becomes two pieces of 0x1000, with `done` at 0 and then 0x1000
// in the vector. The first failing piece ends the loop.
int vdi_co_preadv(VdiState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    size_t done = 0;
    int ret = 0;
    while (ret >= 0 && bytes > 0) {
        const uint32_t block_index = uint32_t(uint64_t(offset) / s->block_size);
        const uint64_t offset_in_block = uint64_t(offset) % s->block_size;
        const int64_t n = std::min<int64_t>(int64_t(s->block_size - offset_in_block), bytes);
        uint32_t entry;
        {
            // The lock covers only the lookup, not the read. vdi_co_pwritev keeps it exclusively
            // from storing a new number until the block's data is written or the number withdrawn,
            // so a number seen here has its data in the file.
            CoReadGuard guard(s->bmap_lock);
            entry = vdi_entry(s, block_index);
        }
        if (!vdi_is_allocated(entry)) {
            zova_iovec_fill(ziov, done, 0, size_t(n));
            ret = 0;
        } else {
            ret = bdrv_co_preadv_part(bs->file, vdi_data_offset(s, entry, offset_in_block), n, ziov, done, 0);
        }
        bytes -= n;
        offset += n;
        done += size_t(n);
    }
    return ret;
}

// Works block by block: an allocated block is written in place, an unallocated one gets a number
// and is written whole. Header and map follow once, after the loop, however many blocks were
// added.
int vdi_co_pwritev(VdiState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    AlignedBuffer block;
    // The range of map entries changed by this request. The loop moves upwards, so the first
    // allocation sets the start and each later one only moves the end.
    uint32_t bmap_first = VDI_UNALLOCATED;
    uint32_t bmap_last = VDI_UNALLOCATED;
    size_t done = 0;
    int ret = 0;
    while (ret >= 0 && bytes > 0) {
        const uint32_t block_index = uint32_t(uint64_t(offset) / s->block_size);
        const uint64_t offset_in_block = uint64_t(offset) % s->block_size;
        const int64_t n = std::min<int64_t>(int64_t(s->block_size - offset_in_block), bytes);

        zova_co_rwlock_rdlock(&s->bmap_lock);
        uint32_t entry = vdi_entry(s, block_index);
        if (!vdi_is_allocated(entry)) {
            // The upgrade may have to wait for others, so the entry read under the shared lock can
            // be stale and is read again.
            zova_co_rwlock_upgrade(&s->bmap_lock);
            entry = vdi_entry(s, block_index);
            if (vdi_is_allocated(entry)) {
                // Another request allocated the block while this one waited.
                zova_co_rwlock_downgrade(&s->bmap_lock);
            } else {
                if (s->next_block >= VDI_DISCARDED) {
                    // Only a damaged image counts this far; the next number would read as unallocated.
                    zova_co_rwlock_unlock(&s->bmap_lock);
                    ret = -EIO;
                    break;
                }
                entry = s->next_block;
                s->entries()[block_index] = entry;
                s->next_block += 1;
                s->header.blocks_allocated = s->next_block;
                // Allocated once and reused for every new block of the request. After the loop, a
                // non-null `block` also tells that map entries were changed.
                if (!block) {
                    block.reset(
                        static_cast<uint8_t*>(zova_try_memalign(bdrv_opt_mem_align(bs->file->bs), s->block_size)));
                    if (!block) {
                        // The lock has been held exclusively since the number was taken, so nobody
                        // can have taken a later one and it can be given back unconditionally.
                        s->entries()[block_index] = VDI_UNALLOCATED;
                        s->next_block -= 1;
                        s->header.blocks_allocated = s->next_block;
                        zova_co_rwlock_unlock(&s->bmap_lock);
                        ret = -ENOMEM;
                        break;
                    }
                    bmap_first = block_index;
                }
                bmap_last = block_index;
                // The whole block is written while the map is held, so that no write to the same block can
                // land before the zeros around this one's data.
                memset(block.get(), 0, offset_in_block);
                // A write of 0x1000 bytes at 0x101000 into an unallocated block gives 0x1000
                // zeros, the data, and 0xfe000 zeros. Without the zeros, bytes left from the
                // previous block in this buffer would reach the file.
                zova_iovec_copy_to_buf(ziov, done, block.get() + offset_in_block, size_t(n));
                memset(block.get() + offset_in_block + n, 0, s->block_size - offset_in_block - size_t(n));
                ret = bdrv_pwrite(bs->file, vdi_data_offset(s, entry, 0), s->block_size, block.get(), 0);
                if (ret < 0) {
                    // The block holds nothing that may be read; its number goes back when no other took one.
                    s->entries()[block_index] = VDI_UNALLOCATED;
                    if (entry + 1 == s->next_block) {
                        s->next_block -= 1;
                        s->header.blocks_allocated = s->next_block;
                    }
                }
                zova_co_rwlock_unlock(&s->bmap_lock);
                bytes -= n;
                offset += n;
                done += size_t(n);
                // The data is already in the file and the lock released, so the in-place write
                // below must be skipped. After an error the loop condition ends the loop.
                continue;
            }
        }
        // An allocated entry keeps its number, so the data can be written without the lock and
        // requests to allocated blocks do not wait for each other.
        zova_co_rwlock_unlock(&s->bmap_lock);
        ret = bdrv_co_pwritev_part(bs->file, vdi_data_offset(s, entry, offset_in_block), n, ziov, done, 0);
        bytes -= n;
        offset += n;
        done += size_t(n);
    }
    // Kept apart because `ret` is reused for the header and map; an error from the data takes
    // precedence over theirs.
    const int write_ret = ret;
    if (block) {
        // Blocks were allocated: bring the header and the changed map sectors up to date, also after a
        // failure, for the blocks that were written before it.
        assert(vdi_is_allocated(bmap_first) && "VDI_IS_ALLOCATED(bmap_first)");
        // A copy is swapped to disk order, so the header in the state keeps its UUIDs in memory
        // order.
        VdiImageHeader header = s->header;
        vdi_header_swap_uuids(&header);
        ret = bdrv_pwrite(bs->file, 0, sizeof(header), &header, 0);
        if (ret < 0) {
            return write_ret < 0 ? write_ret : ret;
        }
        constexpr uint32_t entries_per_sector = VDI_SECTOR_SIZE / 4;
        // A sector holds 128 entries. Changes from block 100 to block 300 touch map sectors 0 to
        // 2, so 1536 bytes are written, including unchanged entries in between. The buffer is
        // padded to whole sectors, so the last one can be written in full.
        const uint32_t first = bmap_first / entries_per_sector;
        const uint32_t last = bmap_last / entries_per_sector;
        const int64_t n = int64_t(last - first + 1) * VDI_SECTOR_SIZE;
        ret = bdrv_pwrite(bs->file, int64_t(s->bmap_sector + first) * VDI_SECTOR_SIZE, n,
                          s->bmap.get() + uint64_t(first) * VDI_SECTOR_SIZE, 0);
    }
    return write_ret < 0 ? write_ret : ret;
}

// Checks the map in memory and only reports; repair is refused. Damage is counted in `res`, and
// the return value is 0 even then. With 4 blocks, a map of {0, 0, 5, unallocated} and a stored
// count of 3, it finds a shared block, a number out of range and a count of 2 instead of 3: three
// corruptions.
int vdi_co_check(VdiState* s, BdrvCheckResult* res, BdrvCheckMode fix) {
    if (fix) {
        return -ENOTSUP;
    }
    const uint32_t blocks = s->header.blocks_in_image;
    // Indexed by data block number, it holds the map index that first used that block, so a second
    // user is found in a single pass.
    std::unique_ptr<uint32_t[]> claimant(new (std::nothrow) uint32_t[blocks ? blocks : 1]);
    if (!claimant) {
        res->check_errors++;
        return -ENOMEM;
    }
    // The marker can stand for "not claimed" because map indexes stay far below it.
    std::fill_n(claimant.get(), blocks, VDI_UNALLOCATED);
    uint32_t allocated = 0;
    for (uint32_t block = 0; block < blocks; block++) {
        const uint32_t entry = vdi_entry(s, block);
        if (!vdi_is_allocated(entry)) {
            continue;
        }
        // Skipping these also protects the array, which has only `blocks` elements. They are left
        // out of `allocated`, while duplicates are counted.
        if (entry >= blocks) {
            fprintf(stderr, "ERROR: block index %u too large, is %u\n", block, entry);
            res->corruptions++;
            continue;
        }
        allocated++;
        if (claimant[entry] != VDI_UNALLOCATED) {
            fprintf(stderr, "ERROR: block index %u also used by %u\n", claimant[entry], block);
            res->corruptions++;
        } else {
            claimant[entry] = block;
        }
    }
    if (allocated != s->header.blocks_allocated) {
        fprintf(stderr, "ERROR: allocated blocks mismatch, is %u, should be %u\n", allocated,
                uint32_t(s->header.blocks_allocated));
        res->corruptions++;
    }
    return 0;
}

// Metadata preallocation selects a static image, no preallocation a dynamic one, and other modes
// are refused before the file is opened. Once `blk` is open, every return has to release it.
int vdi_co_do_create(const BlockdevCreateOptions& create_options, Error** errp) {
    assert(create_options.driver == BlockdevDriver::BLOCKDEV_DRIVER_VDI &&
           "create_options->driver == BLOCKDEV_DRIVER_VDI");
    const BlockdevCreateOptionsVdi& opts = *create_options.u.get_if<BlockdevCreateOptionsVdi>();

    uint32_t image_type = VDI_TYPE_DYNAMIC;
    const PreallocMode prealloc = opts.preallocation.value_or(PreallocMode::PREALLOC_MODE_OFF);
    if (prealloc == PreallocMode::PREALLOC_MODE_METADATA) {
        image_type = VDI_TYPE_STATIC;
    } else if (prealloc != PreallocMode::PREALLOC_MODE_OFF) {
        error_set_msg(errp, "Preallocation mode not supported for vdi");
        return -EINVAL;
    }
    const uint64_t size = opts.size;
    if (size > VDI_DISK_SIZE_MAX) {
        error_set_msg(errp, "Unsupported VDI image size (size is 0x%lx, max supported is 0x%lx)", size,
                      VDI_DISK_SIZE_MAX);
        return -ENOTSUP;
    }

    BlockBackend* blk = nullptr;
    if (const int ret = image_format_create_open(opts.file, &blk, errp); ret < 0) {
        return ret;
    }

    // Rounds up so that a partial last block gets an entry: 1 MiB + 512 bytes needs 2 blocks. The
    // size limit above makes the result fit 32 bits.
    const uint32_t blocks = uint32_t(div_round_up<uint64_t>(size, VDI_BLOCK_SIZE));
    const uint64_t bmap_size = vdi_bmap_size(blocks);
    // Zeroed, so the link and parent UUIDs stay zero as vdi_do_open demands, and the block count
    // of a dynamic image starts at 0.
    VdiImageHeader header{};
    memcpy(header.text, VDI_TEXT, sizeof(VDI_TEXT) - 1);
    header.signature = VDI_SIGNATURE;
    header.version = VDI_VERSION_1_1;
    header.header_size = 0x180;
    header.image_type = image_type;
    header.offset_bmap = 0x200;
    // Data starts right after the padded map and is thus sector-aligned, as opening requires: 200
    // blocks take 800 bytes, padded to 1024, giving 0x600. The largest map gives 0x80000000, which
    // still fits the field.
    header.offset_data = uint32_t(0x200 + bmap_size);
    header.sector_size = VDI_SECTOR_SIZE;
    header.disk_size = size;
    header.block_size = VDI_BLOCK_SIZE;
    header.blocks_in_image = blocks;
    if (image_type == VDI_TYPE_STATIC) {
        header.blocks_allocated = blocks;
    }
    header.uuid_image = zova_uuid_random();
    header.uuid_last_snap = zova_uuid_random();
    vdi_header_swap_uuids(&header);

    int ret = blk_co_pwrite(blk, 0, sizeof(header), &header, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Error writing header");
        blk_unref(blk);
        return ret;
    }
    if (bmap_size) {
        std::unique_ptr<le32[]> bmap(new (std::nothrow) le32[bmap_size / 4]);
        if (!bmap) {
            error_set_msg(errp, "Could not allocate bmap");
            blk_unref(blk);
            return -ENOMEM;
        }
        // Clears the padding after the last entry too, so that no uninitialised memory is written
        // to the file.
        memset(bmap.get(), 0, bmap_size);
        for (uint32_t i = 0; i < blocks; i++) {
            // A static image maps block i to data block i; a dynamic one starts with nothing
            // allocated.
            bmap[i] = image_type == VDI_TYPE_STATIC ? i : VDI_UNALLOCATED;
        }
        ret = blk_co_pwrite(blk, 0x200, int64_t(bmap_size), bmap.get(), 0);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Error writing bmap");
            blk_unref(blk);
            return ret;
        }
    }
    // The map already refers to every data block, so the file must be long enough to contain them.
    // For 2 blocks that is 0x200 + 0x200 + 0x200000 = 0x200400 bytes.
    if (image_type == VDI_TYPE_STATIC) {
        LocalError err;
        ret = blk_co_truncate(blk, int64_t(0x200 + bmap_size + uint64_t(blocks) * VDI_BLOCK_SIZE), false,
                              PreallocMode::PREALLOC_MODE_OFF, 0, err.out());
        if (ret < 0) {
            err.forward(errp);
            error_prefix(errp, "Failed to statically allocate file: ");
            blk_unref(blk);
            return ret;
        }
    }
    blk_unref(blk);
    return 0;
}

constexpr ZovaOptDesc vdi_create_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {"static", ZOVA_OPT_BOOL, "VDI static (pre-allocated) image", "off"},
};
constinit ZovaOptsGroup vdi_create_opts{.name = "vdi-create-opts", .desc = vdi_create_opt_descs};

// Creation from a file name and an option list. The `static` switch is translated to metadata
// preallocation, so that both ways of creating an image end in vdi_co_do_create.
int vdi_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    const bool is_static = zova_opt_take_bool(opts, "static", false);
    Ref<BlockNode> file;
    std::optional<BlockdevCreateOptions> create;
    const int created = image_format_create_options(
        "vdi", filename, opts, &vdi_create_opts, {},
        [is_static](ZDict* dict) {
            if (is_static) {
                zdict_put_string(dict, "preallocation", "metadata");
            }
        },
        &create, &file, errp);
    if (created < 0) {
        return created;
    }
    auto& vdi = *create->u.get_if<BlockdevCreateOptionsVdi>();
    // Makes the stored disk size a whole number of sectors, for example 1000 becomes 1024.
    vdi.size = align_up<uint64_t>(vdi.size, BDRV_SECTOR_SIZE);
    const int ret = vdi_co_do_create(*create, errp);
    return ret;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes the
// driver visible to other source files.
extern const BlockDriver bdrv_vdi;
// Functions that work on an open image take a VdiState and are entered through `hook`; probing and
// creating have no state and are entered directly.
const BlockDriver bdrv_vdi{
    .format_name = "vdi",
    .state_new = driver_state_new<VdiState>,
    .state_delete = driver_state_delete<VdiState>,
    .is_format = true,
    .create_opts = &vdi_create_opts,
    .bdrv_reopen_prepare = image_format_reopen_prepare,
    .bdrv_open = hook<vdi_open>,
    .bdrv_close = hook<vdi_close>,
    .bdrv_co_create = vdi_co_do_create,
    .bdrv_co_create_opts = vdi_co_create_opts,
    .bdrv_make_empty = hook<vdi_make_empty>,
    .bdrv_has_zero_init = hook<vdi_has_zero_init>,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = vdi_probe,
    .bdrv_co_preadv = hook<vdi_co_preadv>,
    .bdrv_co_pwritev = hook<vdi_co_pwritev>,
    .bdrv_co_block_status = hook<vdi_co_block_status>,
    .bdrv_getlength = image_format_getlength,
    .bdrv_get_info = hook<vdi_get_info>,
    .bdrv_co_check = hook<vdi_co_check>,
};

}  // namespace zova
