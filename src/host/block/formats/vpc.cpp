// The VHD format: fixed images are the raw disk followed by a 512-byte footer; dynamic images start with a
// copy of the footer and a dynamic-disk header, map their blocks through a table of sector numbers and end
// with the footer, which moves behind each newly appended block. Differencing images are not handled.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "base/async/lock_guard.h"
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

// Opens, creates, reads and writes VHD images for the block layer, through the driver table at the
// end. vpc_do_open checks the footer, settles the disk size and, for a dynamic image, loads the
// block table into VpcState. From then on fixed images pass requests straight to the underlying
// file, while dynamic ones cut each request at block borders and translate the pieces with
// get_image_offset, a write calling alloc_block where no block exists. The table and the append
// position change together, so the dynamic paths hold the state's lock around lookups and
// allocations and drop it only for the data transfer. Creation works out a CHS geometry first,
// because the size a reader sees may come from that geometry rather than from the byte size.
constexpr uint32_t VHD_FIXED = 2;
constexpr uint32_t VHD_DYNAMIC = 3;
// A table entry with this value has no block in the file. All ones is also what a table filled
// with 0xff bytes reads as, in either byte order.
constexpr uint32_t VHD_UNALLOCATED = 0xffffffff;
/// Seconds from the Unix epoch to 2000-01-01 00:00:00 UTC, where VHD time stamps start.
constexpr int64_t VHD_TIMESTAMP_BASE = 946684800;
constexpr int64_t VHD_CHS_MAX_C = 65535, VHD_CHS_MAX_H = 16, VHD_CHS_MAX_S = 255;
// In 512-byte sectors this is 2040 GiB, the limit named in the error message of
// calculate_rounded_image_size.
constexpr int64_t VHD_MAX_SECTORS = 0xff000000;
// 65535 * 16 * 255 = 267382800 sectors, about 127.5 GiB. A geometry at this value is saturated and
// says nothing about the real size, so both opening and creating then take the size from the byte
// count instead.
constexpr int64_t VHD_MAX_GEOMETRY = VHD_CHS_MAX_C * VHD_CHS_MAX_H * VHD_CHS_MAX_S;
constexpr uint32_t VHD_DEFAULT_BLOCK_SIZE = 0x200000;
// The footer copy takes bytes 0 to 511 and the dynamic header the next 1024, so the table of a
// newly created image starts at 512 + 1024 = 1536.
constexpr int64_t VHD_BAT_OFFSET = 1536;

// On-disk layout, read and written as raw bytes. The be types keep file order in memory and
// convert on access, so the struct can be checksummed and written back as it stands.
struct VpcFooter {
    char creator[8];  ///< The cookie "conectix".
    be32 features;
    be32 version;
    // File offset of the dynamic header: 512 in the dynamic images created here, all ones in fixed
    // ones.
    be64 data_offset;
    be32 timestamp;
    char creator_app[4];
    be16 major;
    be16 minor;
    char creator_os[4];
    be64 orig_size;
    // Disk size in bytes. vpc_do_open uses it only in some cases and otherwise multiplies the
    // geometry fields below.
    be64 current_size;
    be16 cyls;
    uint8_t heads;
    uint8_t secs_per_cyl;
    be32 type;
    // Computed by vpc_checksum over the whole footer with this field set to zero.
    be32 checksum;
    ZovaUUID uuid;
    uint8_t in_saved_state;
    uint8_t reserved[427];
};
static_assert(sizeof(VpcFooter) == 512);

struct VpcParentLocator {
    be32 platform;
    be32 data_space;
    be32 data_length;
    be32 reserved;
    be64 data_offset;
};
static_assert(sizeof(VpcParentLocator) == 24);

// On-disk header of a dynamic image, found through the footer's data_offset. It locates and sizes
// the block table; the parent fields stay zero in images created here.
struct VpcDynamicHeader {
    char magic[8];  ///< "cxsparse"
    be64 data_offset;
    be64 table_offset;
    be32 version;
    be32 max_table_entries;
    be32 block_size;
    be32 checksum;
    uint8_t parent_uuid[16];
    be32 parent_timestamp;
    be32 reserved;
    be16 parent_name[256];
    VpcParentLocator parent_locator[8];
    uint8_t reserved2[256];
};
static_assert(sizeof(VpcDynamicHeader) == 1024);

// Per-image state. The table, free_data_block_offset and last_bitmap_offset change while requests
// run and belong under the lock on the dynamic paths; the sizes and flags are fixed once the image
// is open.
struct VpcState : DriverState {
    ZovaCoMutex lock;
    // The footer as read, checksum included, so alloc_block can write it out again unchanged each
    // time the end of the image moves.
    VpcFooter footer{};
    // One entry per block, giving the file sector where the block's bitmap starts, or
    // VHD_UNALLOCATED. The data follows the bitmap. Stays null for fixed images.
    std::unique_ptr<uint32_t[]> pagetable;  ///< Host order.
    uint64_t bat_offset = 0;
    // Byte offset where the next block goes, which is also where alloc_block last put the footer.
    // It is a multiple of 512, since table entries count sectors.
    int64_t free_data_block_offset = 0;
    // Bitmap that the latest write handled; -1 matches no real offset, so the first write into a
    // block always writes its bitmap.
    int64_t last_bitmap_offset = -1;
    // A power of two of at least 512 for an opened dynamic image, zero for a fixed one, so nothing
    // may divide by it before the fixed case has been handled.
    uint32_t block_size = 0;
    uint32_t bitmap_size = 0;
    uint32_t max_table_entries = 0;
    bool force_use_chs = false;
    bool force_use_sz = false;
    bool dynamic = false;  ///< The image starts with a copy of its footer.
    Error* migration_blocker = nullptr;
};

VpcState* vpc_state(BlockNode* bs) { return driver_state<VpcState>(bs); }

// Adds up the bytes and inverts the sum: bytes 1 and 2 give ~3 = 0xfffffffc. The caller must zero
// the checksum field inside the buffer first, or the result would depend on itself.
uint32_t vpc_checksum(const void* buf, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i++) {
        sum += static_cast<const uint8_t*>(buf)[i];
    }
    return ~sum;
}

constexpr ZovaOptDesc vpc_runtime_opt_descs[] = {
    {"force_size_calc", ZOVA_OPT_STR,
     "Force disk size calculation to use either CHS geometry, or use the disk current_size specified in the VHD "
     "footer. {chs, current_size}"},
};
constinit ZovaOptsGroup vpc_runtime_opts{.name = "vpc-runtime-opts", .desc = vpc_runtime_opt_descs};

// This option can change the disk size that the guest sees. The list ends with a null pointer.
constexpr const char* vpc_strong_runtime_opts[] = {"force_size_calc", nullptr};

// Looks only at the start of the file, so a fixed image, whose footer is at the end, scores 0 here
// and has to be opened with the format named.
int vpc_probe(const uint8_t* buf, int buf_size, const char*) {
    return buf_size >= 8 && !memcmp(buf, "conectix", 8) ? 100 : 0;
}

int vpc_parse_options(BlockNode* bs, ZDict* options, Error** errp) {
    VpcState* s = vpc_state(bs);
    UniqueOpts opts(zova_opts_create(&vpc_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    // Both flags are cleared first, so leaving the option out means the choice is made from the
    // creator field in vpc_do_open.
    s->force_use_chs = false;
    s->force_use_sz = false;
    if (const char* mode = zova_opt_value(opts.get(), "force_size_calc")) {
        if (!strcmp(mode, "current_size")) {
            s->force_use_sz = true;
        } else if (!strcmp(mode, "chs")) {
            s->force_use_chs = true;
        } else {
            error_set_msg(errp, "Invalid size calculation mode: '%s'", mode);
            return -EINVAL;
        }
    }
    return 0;
}

// Fills the state in dependency order: the child file, the options, the footer, the disk size,
// then the table, whose checks need the size. The table is released again on the failures that
// follow its allocation.
int vpc_do_open(BlockNode* bs, ZDict* options, Error** errp) {
    VpcState* s = vpc_state(bs);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    ret = vpc_parse_options(bs, options, errp);
    if (ret < 0) {
        return ret;
    }

    VpcFooter footer;
    ret = bdrv_pread(bs->file, 0, sizeof(footer), &footer, 0);
    if (ret < 0) {
        error_set_msg(errp, "Unable to read VHD header");
        return ret;
    }
    const bool footer_at_start = !memcmp(footer.creator, "conectix", 8);
    if (!footer_at_start) {
        // Only a fixed image may lack the copy at the start.
        const int64_t length = bdrv_getlength(bs->file->bs);
        if (length < 0) {
            error_set_msg(errp, "Invalid file size");
            return int(length);
        }
        // Without this check the subtraction below would give a negative read offset for a file
        // shorter than one footer.
        if (length < int64_t(sizeof(footer))) {
            error_set_msg(errp, "File too small for a VHD header");
            return -EINVAL;
        }
        ret = bdrv_pread(bs->file, length - int64_t(sizeof(footer)), sizeof(footer), &footer, 0);
        if (ret < 0) {
            return ret;
        }
        // At the end of the file only a fixed footer is accepted: a dynamic image that lost its
        // leading copy is refused rather than read as raw data.
        if (memcmp(footer.creator, "conectix", 8) || footer.type != VHD_FIXED) {
            error_set_msg(errp, "invalid VPC image");
            return -EINVAL;
        }
    }
    // A copy of the footer at the start belongs to a dynamic image.
    s->dynamic = footer_at_start;

    const uint32_t checksum = footer.checksum;
    // The sum was made with this field at zero, so it is cleared for the check and put back before
    // the footer is stored, because alloc_block later writes that stored copy to the file.
    footer.checksum = 0;
    if (vpc_checksum(&footer, sizeof(footer)) != checksum) {
        error_set_msg(errp, "Incorrect header checksum");
        return -EINVAL;
    }
    footer.checksum = checksum;
    s->footer = footer;

    // Virtual PC sizes the disk by its geometry; the other writers listed here store the exact size in
    // current_size and a geometry that may fall short of it.
    bs->total_sectors = int64_t(footer.cyls) * footer.heads * footer.secs_per_cyl;
    static constexpr char size_writers[][4] = {
        {'w', 'i', 'n', ' '}, {'z', 'o', 'v', '2'}, {'d', '2', 'v', ' '}, {'C', 'T', 'X', 'S'}, {'t', 'a', 'p', '\0'}};
    bool use_chs = true;
    for (const auto& app : size_writers) {
        if (!memcmp(footer.creator_app, app, 4)) {
            use_chs = false;
        }
    }
    // An image created here with force_size carries "zov2", which is in the list, and so opens
    // with current_size; one marked "zova" opens by geometry. The chs option brings the geometry
    // back for listed writers too.
    use_chs = use_chs || s->force_use_chs;
    // A saturated geometry gives way to current_size even when chs is forced, since a disk above
    // about 127.5 GiB cannot be described by CHS.
    if (!use_chs || bs->total_sectors == VHD_MAX_GEOMETRY || s->force_use_sz) {
        bs->total_sectors = int64_t(footer.current_size / BDRV_SECTOR_SIZE);
    }
    if (bs->total_sectors > VHD_MAX_SECTORS) {
        return -EFBIG;
    }

    if (s->dynamic) {
        VpcDynamicHeader dyndisk;
        ret = bdrv_pread(bs->file, int64_t(footer.data_offset), sizeof(dyndisk), &dyndisk, 0);
        if (ret < 0) {
            error_set_msg(errp, "Error reading dynamic VHD header");
            return ret;
        }
        if (memcmp(dyndisk.magic, "cxsparse", 8)) {
            error_set_msg(errp, "Invalid header magic");
            return -EINVAL;
        }
        s->block_size = dyndisk.block_size;
        // Zero fails the first test, so the divisions by block_size below and in the request paths
        // are well defined.
        if (s->block_size < BDRV_SECTOR_SIZE || (s->block_size & (s->block_size - 1))) {
            error_set_msg(errp, "Invalid block size %u", s->block_size);
            return -EINVAL;
        }
        // One bit per 512-byte sector, rounded up to whole sectors: a 2 MiB block has 4096 sectors
        // and needs 512 bytes, while a 4096-byte block needs 1 byte and still takes 512.
        s->bitmap_size = align_up<uint32_t>(s->block_size / (8 * 512), 512);
        s->max_table_entries = dyndisk.max_table_entries;
        if (uint64_t(bs->total_sectors) * BDRV_SECTOR_SIZE / s->block_size > UINT32_MAX) {
            error_set_msg(errp, "Too many blocks");
            return -EINVAL;
        }
        // The table has to cover the whole disk, or offsets near its end would have no entry. A 1
        // GiB disk with 2 MiB blocks needs at least 512 entries.
        if (uint64_t(s->max_table_entries) * s->block_size < uint64_t(bs->total_sectors) * BDRV_SECTOR_SIZE) {
            error_set_msg(errp, "Page table too small");
            return -EINVAL;
        }
        // Keeps the table below 2 GiB: 0x1fffffff entries of 4 bytes are 0x7ffffffc bytes.
        if (s->max_table_entries > 0x1fffffff) {
            error_set_msg(errp, "Max Table Entries too large (%d)", int(s->max_table_entries));
            return -EINVAL;
        }
        const uint64_t pagetable_size = uint64_t(s->max_table_entries) * 4;
        s->bat_offset = dyndisk.table_offset;
        const int64_t length = bdrv_getlength(bs->file->bs);
        if (length < 0) {
            error_set_errno_msg(errp, int(-length), "Unable to learn image size");
            return int(length);
        }
        // The free data block offset below is at least the table's end, so a table that ends past the end of the
        // file is the truncation found there; it is found before a table of up to 2 GiB is read from a small file.
        if (s->bat_offset > uint64_t(length) || pagetable_size > uint64_t(length) - s->bat_offset) {
            error_set_msg(errp, "block-vpc: free_data_block_offset points after the end of file. The image has been "
                                "truncated.");
            return -EINVAL;
        }
        s->pagetable.reset(new (std::nothrow) uint32_t[s->max_table_entries ? s->max_table_entries : 1]);
        if (!s->pagetable) {
            error_set_msg(errp, "Unable to allocate memory for page table");
            return -ENOMEM;
        }
        if (pagetable_size) {
            ret = bdrv_pread(bs->file, int64_t(s->bat_offset), int64_t(pagetable_size), s->pagetable.get(), 0);
            if (ret < 0) {
                error_set_msg(errp, "Error reading pagetable");
                s->pagetable.reset();
                return ret;
            }
        }
        // Starts at the end of the table and is pushed behind the furthest block by the loop. With
        // a 2048-byte table at 1536 it starts at 3584; an entry of 7 with 2 MiB blocks moves it to
        // 7 * 512 + 512 + 2097152 = 2101248.
        s->free_data_block_offset = int64_t(align_up<uint64_t>(s->bat_offset + pagetable_size, 512));
        for (uint32_t i = 0; i < s->max_table_entries; i++) {
            // Converts the table in place from file order, so later lookups compare host values;
            // alloc_block converts back when it stores an entry.
            s->pagetable[i] = to_order<std::endian::big>(s->pagetable[i]);
            if (s->pagetable[i] != VHD_UNALLOCATED) {
                const int64_t next = int64_t(s->pagetable[i]) * 512 + s->bitmap_size + s->block_size;
                s->free_data_block_offset = std::max(s->free_data_block_offset, next);
            }
        }
        // Some entry names a block that runs past the end of the file, so its data is not all
        // there.
        if (s->free_data_block_offset > length) {
            error_set_msg(errp, "block-vpc: free_data_block_offset points after the end of file. The image has been "
                                "truncated.");
            s->pagetable.reset();
            return -EINVAL;
        }
        s->last_bitmap_offset = -1;
    }

    // Comes last, so no earlier failure has a blocker to take back; if this step fails, only the
    // table needs releasing. vpc_close lifts the blocker.
    ret = image_format_block_migration(bs, &s->migration_blocker, errp);
    if (ret < 0) {
        s->pagetable.reset();
        return ret;
    }
    return 0;
}

int vpc_open(VpcState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    const int ret = vpc_do_open(bs, options, errp);
    if (ret < 0) {
    }
    return ret;
}

void vpc_close(VpcState* s) {
    s->pagetable.reset();
    image_format_unblock_migration(&s->migration_blocker);
}

bool vpc_is_fixed(VpcState* s) { return !s->dynamic; }

int vpc_get_info(VpcState* s, BlockDriverInfo* bdi) {
    if (!vpc_is_fixed(s)) {
        bdi->cluster_size = int32_t(s->block_size);
    }
    return 0;
}

// In a dynamic image, blocks without a table entry read as zeros, whatever the file below does. A
// fixed image is the file's own bytes, so the answer has to come from the file.
bool vpc_has_zero_init(VpcState* s) {
    BlockNode* bs = s->bs;
    return vpc_is_fixed(s) ? bdrv_has_zero_init(bs->file->bs) : true;
}

/// Where `offset` lies in the file: -1 when its block is unallocated, -2 when the bitmap a write needs could
/// not be written (with `*errp` set). A write first brings the block's bitmap to all ones.
int64_t get_image_offset(BlockNode* bs, int64_t offset, bool write, Error** errp) {
    VpcState* s = vpc_state(bs);
    // A write can fail on the bitmap and must be able to report it. Lookups that pass no error
    // pointer have to pass write as false.
    assert(!(write && errp == nullptr) && "!(write && err == NULL)");
    const uint64_t index = uint64_t(offset) / s->block_size;
    const uint64_t offset_in_block = uint64_t(offset) % s->block_size;
    // The order matters: the table is read only when the index lies inside it. An index past the
    // end counts as unallocated.
    if (index >= s->max_table_entries || s->pagetable[index] == VHD_UNALLOCATED) {
        return -1;
    }
    // With 2 MiB blocks, offset 3 MiB is 1 MiB into block 1. If that entry is 7, the bitmap is at
    // 3584 and the result is 3584 + 512 + 1048576 = 1052672.
    const int64_t bitmap_offset = int64_t(s->pagetable[index]) * 512;
    const int64_t image_offset = bitmap_offset + s->bitmap_size + int64_t(offset_in_block);
    // Sectors are never marked unused, so the bitmap is all ones; writing it once per run of writes into a
    // block is enough.
    if (write && s->last_bitmap_offset != bitmap_offset) {
        s->last_bitmap_offset = bitmap_offset;
        std::unique_ptr<uint8_t[]> bitmap(new uint8_t[s->bitmap_size]);
        memset(bitmap.get(), 0xff, s->bitmap_size);
        const int ret = bdrv_pwrite_sync(bs->file, bitmap_offset, s->bitmap_size, bitmap.get(), 0);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to write bitmap");
            return -2;
        }
    }
    return image_offset;
}

/// Appends a block for `offset` where the footer was and moves the footer behind it: the image offset, or a
/// negative errno.
int64_t alloc_block(BlockNode* bs, int64_t offset) {
    VpcState* s = vpc_state(bs);
    if (offset < 0 || offset > bs->total_sectors * BDRV_SECTOR_SIZE) {
        return -EINVAL;
    }
    const uint64_t index = uint64_t(offset) / s->block_size;
    // The caller must have just looked the block up under the lock and found it missing; a second
    // allocation would orphan the first block and its data.
    assert(s->pagetable[index] == VHD_UNALLOCATED && "s->pagetable[index] == 0xFFFFFFFF");
    const int64_t old_free = s->free_data_block_offset;
    // An entry names the block's sector in 32 bits, all ones meaning none: a block behind that cannot be named,
    // and a truncated number would place it over what lies at the start of the file.
    if (uint64_t(old_free) / 512 >= VHD_UNALLOCATED) {
        return -EFBIG;
    }
    s->pagetable[index] = uint32_t(old_free / 512);

    std::unique_ptr<uint8_t[]> bitmap(new uint8_t[s->bitmap_size]);
    memset(bitmap.get(), 0xff, s->bitmap_size);
    // The bitmap is at least 512 bytes, so it covers the old footer completely and none of it ends
    // up in the new block's data area.
    int ret = bdrv_pwrite_sync(bs->file, old_free, s->bitmap_size, bitmap.get(), 0);
    if (ret == 0) {
        // The footer goes behind the space reserved for the data. For a first block at 3584 with 2
        // MiB blocks it lands at 2101248, which also extends the file over the whole block.
        s->free_data_block_offset += s->block_size + s->bitmap_size;
        ret = bdrv_pwrite_sync(bs->file, s->free_data_block_offset, sizeof(s->footer), &s->footer, 0);
        if (ret == 0) {
            const be32 entry = s->pagetable[index];
            // The table entry is written last, so the file refers to the block only after its
            // bitmap and the new footer were written. For index 1 and a table at 1536 this writes
            // 4 bytes at 1540.
            ret = bdrv_pwrite_sync(bs->file, int64_t(s->bat_offset + 4 * index), 4, &entry, 0);
        }
        if (ret < 0) {
            s->free_data_block_offset = old_free;
        }
    }
    if (ret < 0) {
        // The next allocation reuses this place, so the block must not keep pointing at it.
        s->pagetable[index] = VHD_UNALLOCATED;
        return ret;
    }
    // The bitmap is already on file, so this is a plain lookup, which needs no error pointer.
    return get_image_offset(bs, offset, false, nullptr);
}

int vpc_co_preadv(VpcState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    if (vpc_is_fixed(s)) {
        return bdrv_co_preadv(bs->file, offset, bytes, ziov, 0);
    }
    // Guards the table lookups. The loop gives the lock up around each file read and must take it
    // back before leaving, since the guard releases it on return.
    LockGuard guard(s->lock);
    size_t done = 0;
    while (bytes > 0) {
        const int64_t image_offset = get_image_offset(bs, offset, false, nullptr);
        // A piece ends at the block border, because neighbouring blocks can lie anywhere in the
        // file. With 2 MiB blocks, 3 MiB read from offset 1 MiB become pieces of 1 MiB and 2 MiB.
        const int64_t n = std::min<int64_t>(bytes, s->block_size - int64_t(uint64_t(offset) % s->block_size));
        if (image_offset == -1) {
            zova_iovec_fill(ziov, done, 0, size_t(n));
        } else {
            // Other requests can run during the read, including ones that allocate blocks. The
            // offset found above stays valid because an allocated block never moves.
            zova_co_mutex_unlock(&s->lock);
            const int ret = bdrv_co_preadv_part(bs->file, image_offset, n, ziov, done, 0);
            zova_co_mutex_lock(&s->lock);
            if (ret < 0) {
                return ret;
            }
        }
        bytes -= n;
        offset += n;
        done += size_t(n);
    }
    return 0;
}

int vpc_co_pwritev(VpcState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    if (vpc_is_fixed(s)) {
        return bdrv_co_pwritev(bs->file, offset, bytes, ziov, 0);
    }
    LockGuard guard(s->lock);
    size_t done = 0;
    while (bytes > 0) {
        LocalError err;
        int64_t image_offset = get_image_offset(bs, offset, true, err.out());
        const int64_t n = std::min<int64_t>(bytes, s->block_size - int64_t(uint64_t(offset) % s->block_size));
        if (image_offset == -2) {
            // The reason is the errno that the bitmap write reported; the request carries only the code.
            return -EIO;
        }
        // The -2 case has to be dealt with before this, since alloc_block returns errno values,
        // which share the negative range with the lookup's codes. After it, any negative number is
        // an errno.
        if (image_offset == -1) {
            image_offset = alloc_block(bs, offset);
            if (image_offset < 0) {
                return int(image_offset);
            }
        }
        // The block is already in the table at this point, so another write to it that runs
        // meanwhile finds it and does not allocate it again.
        zova_co_mutex_unlock(&s->lock);
        const int ret = bdrv_co_pwritev_part(bs->file, image_offset, n, ziov, done, 0);
        zova_co_mutex_lock(&s->lock);
        if (ret < 0) {
            return ret;
        }
        bytes -= n;
        offset += n;
        done += size_t(n);
    }
    return 0;
}

int vpc_co_block_status(VpcState* s, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                        BlockNode** file) {
    BlockNode* bs = s->bs;
    if (vpc_is_fixed(s)) {
        *pnum = bytes;
        *map = offset;
        *file = bs->file->bs;
        return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_DESCEND;
    }
    // A run of unallocated blocks is reported as one zero range, but an allocated block ends the
    // answer at its border: the next block's bitmap lies between their data, so the file offsets
    // do not continue.
    LockGuard guard(s->lock);
    int64_t image_offset = get_image_offset(bs, offset, false, nullptr);
    const bool allocated = image_offset != -1;
    *pnum = 0;
    int ret = 0;
    // With 2 MiB blocks, offset 1 MiB, 6 MiB asked for and only block 2 allocated, the passes add
    // 1 MiB and 2 MiB, then the lookup at 4 MiB stops the loop and pnum is 3 MiB.
    do {
        const int64_t n = std::min<int64_t>(bytes, s->block_size - int64_t(uint64_t(offset) % s->block_size));
        *pnum += n;
        offset += n;
        bytes -= n;
        if (allocated) {
            *file = bs->file->bs;
            *map = image_offset;
            ret = BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
            break;
        }
        if (bytes == 0) {
            break;
        }
        image_offset = get_image_offset(bs, offset, false, nullptr);
    } while (image_offset == -1);
    // Tests the first lookup, not image_offset, which by now may belong to the allocated block
    // that ended the run.
    if (!allocated) {
        ret = BDRV_BLOCK_ZERO;
    }
    return ret;
}

/// The CHS geometry that VHD writers give `total_sectors`.
void calculate_geometry(int64_t total_sectors, uint16_t* cyls, uint8_t* heads, uint8_t* secs_per_cyl) {
    total_sectors = std::min(total_sectors, VHD_MAX_GEOMETRY);
    uint32_t cyls_times_heads;
    // From 65535 * 16 * 63 = 66059280 sectors on, only 255 sectors per track can keep the cylinder
    // count within 16 bits.
    if (total_sectors >= 65535 * 16 * 63) {
        *secs_per_cyl = 255;
        *heads = 16;
        cyls_times_heads = uint32_t(total_sectors / *secs_per_cyl);
    } else {
        *secs_per_cyl = 17;
        cyls_times_heads = uint32_t(total_sectors / *secs_per_cyl);
        *heads = uint8_t((cyls_times_heads + 1023) / 1024);
        // Smaller disks start at 17 sectors per track and at least 4 heads. For 20480 sectors,
        // 20480 / 17 = 1204, the heads come to 2 and are raised to 4, and 1204 / 4 gives 301
        // cylinders.
        if (*heads < 4) {
            *heads = 4;
        }
        // More than 1024 cylinders or 16 heads moves on to 31 and then 63 sectors per track. If
        // the head count was cut to 8 bits above, it is smaller than the true one, so the first
        // test still catches it.
        if (cyls_times_heads >= uint32_t(*heads) * 1024 || *heads > 16) {
            *secs_per_cyl = 31;
            *heads = 16;
            cyls_times_heads = uint32_t(total_sectors / *secs_per_cyl);
        }
        if (cyls_times_heads >= uint32_t(*heads) * 1024) {
            *secs_per_cyl = 63;
            *heads = 16;
            cyls_times_heads = uint32_t(total_sectors / *secs_per_cyl);
        }
    }
    *cyls = uint16_t(cyls_times_heads / *heads);
}

// Finds a geometry that holds at least the requested size and the sector count it stands for. The
// count can exceed the request, and callers either adopt it or refuse the size.
int calculate_rounded_image_size(uint64_t size, bool force_size, uint16_t* out_cyls, uint8_t* out_heads,
                                 uint8_t* out_secs, int64_t* out_total_sectors, Error** errp) {
    uint16_t cyls = 0;
    uint8_t heads = 0, secs = 0;
    if (force_size) {
        // The largest geometry on purpose: its product equals VHD_MAX_GEOMETRY, which sends the
        // code below, and a later open, to the exact byte size.
        cyls = VHD_CHS_MAX_C;
        heads = VHD_CHS_MAX_H;
        secs = VHD_CHS_MAX_S;
    } else {
        const int64_t total = int64_t(std::min<uint64_t>(VHD_MAX_GEOMETRY, size / BDRV_SECTOR_SIZE));
        // The geometry of a sector count can describe fewer sectors; the next counts may describe enough.
        for (int64_t i = 0; total > int64_t(cyls) * heads * secs; i++) {
            calculate_geometry(total + i, &cyls, &heads, &secs);
        }
    }
    int64_t total_sectors;
    if (int64_t(cyls) * heads * secs == VHD_MAX_GEOMETRY) {
        total_sectors = int64_t(size / BDRV_SECTOR_SIZE);
        if (total_sectors > VHD_MAX_SECTORS) {
            error_set_msg(errp, "Disk size is too large, max size is 2040 GiB");
            return -EFBIG;
        }
    } else {
        total_sectors = int64_t(cyls) * heads * secs;
    }
    *out_cyls = cyls;
    *out_heads = heads;
    *out_secs = secs;
    *out_total_sectors = total_sectors;
    return 0;
}

// For 1 GiB there are 2097152 / 4096 = 512 entries, or 4 sectors of table, so the closing footer
// goes to 1536 + 2048 = 3584. Opening computes that same offset as the place of the first block.
int create_dynamic_disk(BlockBackend* blk, VpcFooter* footer, int64_t total_sectors) {
    const int64_t num_bat_entries = div_round_up<int64_t>(total_sectors, VHD_DEFAULT_BLOCK_SIZE / 512);
    const int64_t bat_sectors = div_round_up<int64_t>(num_bat_entries * 4, 512);
    int ret = blk_co_pwrite(blk, 0, sizeof(*footer), footer, 0);
    if (ret < 0) {
        return ret;
    }
    ret = blk_co_pwrite(blk, VHD_BAT_OFFSET + bat_sectors * 512, sizeof(*footer), footer, 0);
    if (ret < 0) {
        return ret;
    }
    // Bytes of 0xff make each entry VHD_UNALLOCATED, padding included. A disk of size zero has no
    // table to write.
    std::vector<uint8_t> bat(size_t(bat_sectors * 512), 0xff);
    if (bat_sectors) {
        ret = blk_co_pwrite(blk, VHD_BAT_OFFSET, int64_t(bat.size()), bat.data(), 0);
        if (ret < 0) {
            return ret;
        }
    }
    VpcDynamicHeader dyndisk{};
    memcpy(dyndisk.magic, "cxsparse", 8);
    dyndisk.data_offset = UINT64_MAX;
    dyndisk.table_offset = VHD_BAT_OFFSET;
    dyndisk.version = 0x00010000;
    dyndisk.block_size = VHD_DEFAULT_BLOCK_SIZE;
    dyndisk.max_table_entries = uint32_t(num_bat_entries);
    // The value initialisation above left the checksum field at zero, as the sum requires; fields
    // set after this line would not be covered.
    dyndisk.checksum = vpc_checksum(&dyndisk, sizeof(dyndisk));
    return blk_co_pwrite(blk, 512, sizeof(dyndisk), &dyndisk, 0);
}

int create_fixed_disk(BlockBackend* blk, VpcFooter* footer, int64_t total_size, Error** errp) {
    // Sizes the file for the data plus the footer before writing, so a disk of 10514432 bytes
    // makes a file of 10514944. The data area itself is not written.
    int ret =
        blk_co_truncate(blk, total_size + int64_t(sizeof(*footer)), false, PreallocMode::PREALLOC_MODE_OFF, 0, errp);
    if (ret < 0) {
        return ret;
    }
    ret = blk_co_pwrite(blk, total_size, sizeof(*footer), footer, 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Unable to write VHD header");
        return ret;
    }
    return 0;
}

// Creates an image of exactly the requested size or refuses. Once blk is open, each way out has to
// drop its reference.
int vpc_co_create(const BlockdevCreateOptions& opts, Error** errp) {
    assert(opts.driver == BlockdevDriver::BLOCKDEV_DRIVER_VPC && "opts->driver == BLOCKDEV_DRIVER_VPC");
    const BlockdevCreateOptionsVpc& vpc_opts = *opts.u.get_if<BlockdevCreateOptionsVpc>();
    const bool force_size = vpc_opts.force_size.value_or(false);
    const uint32_t disk_type = vpc_opts.subformat.value_or(BlockdevVpcSubformat::BLOCKDEV_VPC_SUBFORMAT_DYNAMIC) ==
                                       BlockdevVpcSubformat::BLOCKDEV_VPC_SUBFORMAT_FIXED
                                   ? VHD_FIXED
                                   : VHD_DYNAMIC;

    BlockBackend* blk = nullptr;
    if (const int ret = image_format_create_open(vpc_opts.file, &blk, errp); ret < 0) {
        return ret;
    }

    const uint64_t total_size = vpc_opts.size;
    uint16_t cyls = 0;
    uint8_t heads = 0, secs_per_cyl = 0;
    int64_t total_sectors = 0;
    int ret = calculate_rounded_image_size(total_size, force_size, &cyls, &heads, &secs_per_cyl, &total_sectors, errp);
    if (ret < 0) {
        blk_unref(blk);
        return ret;
    }
    // Without force_size a size between two geometries is refused, as is one that is not a
    // multiple of 512. A request for 10 MiB fails, and the hint offers 20536 * 512 = 10514432.
    if (total_size != uint64_t(total_sectors) * BDRV_SECTOR_SIZE) {
        error_set_msg(errp, "The requested image size cannot be represented in CHS geometry");
        error_append_hint(errp,
                          "Try size=%llu or force-size=on (the latter makes the image incompatible with "
                          "Virtual PC)\n",
                          static_cast<unsigned long long>(total_sectors) * BDRV_SECTOR_SIZE);
        blk_unref(blk);
        return -EINVAL;
    }

    VpcFooter footer{};
    memcpy(footer.creator, "conectix", 8);
    // The marker decides how vpc_do_open sizes the disk: "zov2" selects current_size, "zova" the
    // geometry. Exactly four bytes are copied, without the terminator.
    memcpy(footer.creator_app, force_size ? "zov2" : "zova", 4);
    memcpy(footer.creator_os, "Wi2k", 4);
    footer.features = 0x02;
    footer.version = 0x00010000;
    footer.data_offset = disk_type == VHD_DYNAMIC ? 512 : UINT64_MAX;
    footer.timestamp = uint32_t(time(nullptr) - VHD_TIMESTAMP_BASE);
    footer.major = 0x0005;
    footer.minor = 0x0003;
    footer.orig_size = total_size;
    footer.current_size = total_size;
    footer.cyls = cyls;
    footer.heads = heads;
    footer.secs_per_cyl = secs_per_cyl;
    footer.type = disk_type;
    footer.uuid = zova_uuid_random();
    // Has to follow all other footer fields. The footer began zeroed, so the checksum field does
    // not disturb its own sum.
    footer.checksum = vpc_checksum(&footer, sizeof(footer));

    if (disk_type == VHD_DYNAMIC) {
        ret = create_dynamic_disk(blk, &footer, total_sectors);
        if (ret < 0) {
            // create_dynamic_disk returns only a code, so the message is set here;
            // create_fixed_disk reports its own.
            error_set_msg(errp, "Unable to create or write VHD header");
        }
    } else {
        ret = create_fixed_disk(blk, &footer, int64_t(total_size), errp);
    }
    blk_unref(blk);
    return ret;
}

constexpr ZovaOptDesc vpc_create_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {"subformat", ZOVA_OPT_STR, "Type of virtual hard disk format. Supported formats are {dynamic (default) | fixed} "},
    {"force_size", ZOVA_OPT_BOOL,
     "Force disk size calculation to use the actual size specified, rather than using the nearest CHS-based "
     "calculation"},
};
constinit ZovaOptsGroup vpc_create_opts{.name = "vpc-create-opts", .desc = vpc_create_opt_descs};

// The command-line option is spelled with an underscore, the creation schema with a hyphen.
constexpr ZDictRename vpc_create_renames[] = {{"force_size", "force-size"}};

int vpc_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    Ref<BlockNode> file;
    std::optional<BlockdevCreateOptions> create;
    const int created = image_format_create_options("vpc", filename, opts, &vpc_create_opts, vpc_create_renames,
                                                    nullptr, &create, &file, errp);
    if (created < 0) {
        return created;
    }
    auto& vpc = *create->u.get_if<BlockdevCreateOptionsVpc>();
    // vpc_co_create compares against whole sectors, so a size such as 1000 becomes 1024 here and
    // is not refused for its odd bytes.
    vpc.size = align_up<uint64_t>(vpc.size, BDRV_SECTOR_SIZE);
    int ret = 0;
    if (!vpc.force_size.value_or(false)) {
        // An image command rounds the size to what the geometry can express rather than refusing it.
        uint16_t cyls;
        uint8_t heads, secs;
        int64_t total_sectors;
        // Asking for 10 MiB yields 20536 sectors. Running the same calculation on that size in
        // vpc_co_create gives 20536 again, so its equality check passes.
        ret = calculate_rounded_image_size(vpc.size, false, &cyls, &heads, &secs, &total_sectors, errp);
        vpc.size = uint64_t(total_sectors) * BDRV_SECTOR_SIZE;
    }
    if (ret == 0) {
        ret = vpc_co_create(*create, errp);
    }
    return ret;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; this declaration gives the
// driver table external linkage so other source files can refer to it.
extern const BlockDriver bdrv_vpc;
const BlockDriver bdrv_vpc{
    .format_name = "vpc",
    .state_new = driver_state_new<VpcState>,
    .state_delete = driver_state_delete<VpcState>,
    .is_format = true,
    .create_opts = &vpc_create_opts,
    .strong_runtime_opts = vpc_strong_runtime_opts,
    .bdrv_reopen_prepare = image_format_reopen_prepare,
    .bdrv_open = hook<vpc_open>,
    .bdrv_close = hook<vpc_close>,
    .bdrv_co_create = vpc_co_create,
    .bdrv_co_create_opts = vpc_co_create_opts,
    .bdrv_has_zero_init = hook<vpc_has_zero_init>,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = vpc_probe,
    .bdrv_co_preadv = hook<vpc_co_preadv>,
    .bdrv_co_pwritev = hook<vpc_co_pwritev>,
    .bdrv_co_block_status = hook<vpc_co_block_status>,
    .bdrv_getlength = image_format_getlength,
    .bdrv_get_info = hook<vpc_get_info>,
};

}  // namespace zova
