// The Parallels expandable disk format: a 64-byte header, a table of 32-bit cluster positions, and data
// clusters appended as the guest writes them. The header is marked in use while the image is open for
// writing; read-only opens also load the dirty bitmaps of the format extension cluster.

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/async/lock_guard.h"
#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/units.h"
#include "base/util/uuid.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/block/formats/image_format.h"
#include "host/crypto/cipher.h"
#include "schema/block_create.h"

namespace zova {
namespace {

// Maps disk sectors to file sectors through an in-memory copy of the header and the table behind
// it, where entry 0 means that a cluster has no place yet. Reads look up runs with block_status().
// Writes go through allocate_clusters(), which appends clusters at data_end and marks the changed
// table blocks for parallels_co_flush_to_os() to write later. The state's lock covers lookups and
// table changes, while guest data are transferred outside it. Opening for writing marks the header
// in use, and closing clears the mark and cuts off the preallocated tail.
constexpr char HEADER_MAGIC[] = "WithoutFreeSpace";
// The two magics differ in what a table entry counts: sectors with HEADER_MAGIC, whole clusters
// with this one. Each is compared as 16 bytes, without the terminating zero.
constexpr char HEADER_MAGIC2[] = "WithouFreSpacExt";
constexpr uint32_t HEADER_VERSION = 2;
// Found in the header at open, this value means that the last writer did not close the image.
constexpr uint32_t HEADER_INUSE_MAGIC = 0x746f6e59;
constexpr uint32_t MAX_PARALLELS_IMAGE_FACTOR = 1u << 14;
/// The most bytes of backing data that a new cluster copies at once.
constexpr int64_t PARALLELS_COPY_CHUNK = 1 << 20;
constexpr uint64_t DEFAULT_CLUSTER_SIZE = 1 * MiB;
constexpr uint64_t PARALLELS_FORMAT_EXTENSION_MAGIC = 0xAB234CEF23DCEA87ULL;
constexpr uint64_t PARALLELS_DIRTY_BITMAP_FEATURE_MAGIC = 0x20385FAE252CB34AULL;
// Being zero, it lets a zeroed remainder of the extension cluster end the feature list.
constexpr uint64_t PARALLELS_END_OF_FEATURES_MAGIC = 0;
/// The largest granularity of a dirty bitmap, in sectors: 2 GiB.
constexpr uint32_t MAX_BITMAP_GRANULARITY_SECTORS = uint32_t(1) << 22;

// The on-disk layout, read and written as raw bytes. nb_sectors sits at offset 36, so the
// little-endian types must not bring alignment padding with them; the size assertion below catches
// that.
struct ParallelsHeader {
    char magic[16];
    le32 version;
    le32 heads;
    le32 cylinders;
    // The cluster size in sectors.
    le32 tracks;
    le32 bat_entries;
    // The disk's size. With HEADER_MAGIC only the low 32 bits count.
    le64 nb_sectors;
    le32 inuse;
    // The file sector where data begin; 0 means directly behind the table.
    le32 data_off;
    le32 flags;
    // The file sector of the format extension cluster, or 0 for none.
    le64 ext_off;
};
static_assert(sizeof(ParallelsHeader) == 64);

/// What each feature of a format extension starts with; its data follows.
struct ParallelsFeatureHeader {
    le64 magic;
    le64 flags;
    // Bytes of data behind this header, not counting the padding up to the next multiple of 8.
    le32 data_size;
    le32 reserved;
};
static_assert(sizeof(ParallelsFeatureHeader) == 24);

/// A dirty bitmap feature's data, up to its L1 table, which follows.
struct ParallelsDirtyBitmapFeature {
    // In sectors; it must equal the size of the disk.
    le64 size;
    uint8_t id[16];
    le32 granularity;
    // The number of 64-bit table entries that follow.
    le32 l1_size;
};
static_assert(sizeof(ParallelsDirtyBitmapFeature) == 32);

// How the file grows: by writing zeroes over the new range, or by extending the file with a
// request for zeroes. allocate_clusters() falls back from the second to the first when the child
// does not support it.
enum ParallelsPreallocMode { PRL_PREALLOC_MODE_FALLOCATE = 0, PRL_PREALLOC_MODE_TRUNCATE = 1 };

struct ParallelsState : DriverState {
    // Guards the table, its dirty map and data_end. The read, write, status, flush and check
    // callbacks take it.
    ZovaCoMutex lock;
    ParallelsHeader* header = nullptr;  ///< The header and the BAT; freed with zova_vfree.
    // Bytes in the `header` buffer: the header, the table and, if the data start late enough,
    // padding up to the file's memory alignment.
    uint32_t header_size = 0;
    bool header_unclean = false;
    // One bit for each bat_dirty_block bytes of the buffer, counted from the start of the header
    // and not from the start of the table.
    std::vector<bool> bat_dirty_bmap;
    uint32_t bat_dirty_block = 0;
    le32* bat_bitmap = nullptr;  ///< Into `header`.
    uint32_t bat_size = 0;
    // The file sector behind the last cluster in use, where the next one is placed. Closing cuts
    // the file here.
    int64_t data_end = 0;
    int64_t data_start = 0;  ///< Where the data may begin: behind the header and the table.
    // In sectors, and at least one cluster.
    uint64_t prealloc_size = 0;
    ParallelsPreallocMode prealloc_mode = PRL_PREALLOC_MODE_FALLOCATE;
    uint32_t tracks = 0;
    uint32_t cluster_size = 0;
    // Sectors per unit of a table entry: 1 or `tracks`, depending on the magic.
    uint32_t off_multiplier = 0;
    Error* migration_blocker = nullptr;
};

ParallelsState* parallels_state(BlockNode* bs) { return driver_state<ParallelsState>(bs); }

// parallels_do_open() compares the prealloc-mode text without a null check, so that option has to
// keep a default.
constexpr ZovaOptDesc parallels_runtime_opt_descs[] = {
    {"prealloc-size", ZOVA_OPT_SIZE, "Preallocation size on image expansion", "128M"},
    {"prealloc-mode", ZOVA_OPT_STR, "Preallocation mode on image expansion (allowed values: falloc, truncate)",
     "falloc"},
};
constinit ZovaOptsGroup parallels_runtime_opts{.name = "parallels", .desc = parallels_runtime_opt_descs};

// The default cluster size in text has to agree with DEFAULT_CLUSTER_SIZE, which applies when
// creation comes without this option set.
constexpr ZovaOptDesc parallels_create_opt_descs[] = {
    {BLOCK_OPT_SIZE, ZOVA_OPT_SIZE, "Virtual disk size"},
    {BLOCK_OPT_CLUSTER_SIZE, ZOVA_OPT_SIZE, "Parallels image cluster size", "1048576"},
};
constinit ZovaOptsGroup parallels_create_opts{.name = "parallels-create-opts", .desc = parallels_create_opt_descs};

int parallels_probe(const uint8_t* buf, int buf_size, const char*) {
    // Must come before the cast is used: the magic and version are read straight from the probe
    // buffer.
    if (buf_size < int(sizeof(ParallelsHeader))) {
        return 0;
    }
    const auto* ph = reinterpret_cast<const ParallelsHeader*>(buf);
    if ((!memcmp(ph->magic, HEADER_MAGIC, 16) || !memcmp(ph->magic, HEADER_MAGIC2, 16)) &&
        ph->version == HEADER_VERSION) {
        return 100;
    }
    return 0;
}

// With a multiplier of 2048, entry 5 is sector 10240; with 1 it is sector 5. The entry is widened
// to 64 bits before the multiplication, which could overflow 32. An unallocated entry yields 0.
int64_t bat2sect(ParallelsState* s, uint32_t idx) { return int64_t(uint32_t(s->bat_bitmap[idx])) * s->off_multiplier; }

/// Where sector `sector_num` lies in the file, or -1; `*pnum` is the run from it that continues alike.
int64_t block_status(ParallelsState* s, int64_t sector_num, int nb_sectors, int* pnum) {
    // -2 stands for "nothing looked up yet", since -1 already means unallocated. It also makes the
    // loop run once for an empty request, so that the result is still valid.
    int64_t start_off = -2, prev_end_off = -2;
    *pnum = 0;
    while (nb_sectors > 0 || start_off == -2) {
        const int64_t index = sector_num / s->tracks;
        const int64_t offset = sector_num % s->tracks;
        int64_t cluster_off = -1;
        // A sector past the end of the table counts as unallocated and is not an error.
        if (uint64_t(index) < s->bat_size && s->bat_bitmap[index] != 0) {
            cluster_off = bat2sect(s, uint32_t(index)) + offset;
        }
        const int to_end = int(std::min<int64_t>(nb_sectors, s->tracks - offset));
        // A run continues while pieces are all unallocated or each starts where the last one
        // ended. With 2048-sector clusters, a multiplier of 2048 and entries 1, 2 and 7, a request
        // for 6144 sectors from 0 gives position 2048 and a run of 4096: the third cluster is at
        // 14336, not 6144.
        if (start_off == -2) {
            start_off = cluster_off;
        } else if (!(cluster_off == -1 && prev_end_off == -1) && cluster_off != prev_end_off) {
            break;  // the run ends
        }
        prev_end_off = cluster_off == -1 ? -1 : cluster_off + to_end;
        nb_sectors -= to_end;
        sector_num += to_end;
        *pnum += to_end;
        // Reached only by an empty request, which would otherwise make no progress.
        if (to_end == 0) {
            break;
        }
    }
    return start_off;
}

// Changes memory only; the file follows at the next flush. The bit comes from the entry's byte
// offset including the 64-byte header: with 16384-byte blocks, entry 4079 belongs to bit 0 and
// entry 4080, at byte 16384, to bit 1.
void parallels_set_bat_entry(ParallelsState* s, uint32_t index, uint32_t offset) {
    s->bat_bitmap[index] = offset;
    const uint32_t bitmap_bit =
        uint32_t((sizeof(ParallelsHeader) + sizeof(uint32_t) * uint64_t(index)) / s->bat_dirty_block);
    s->bat_dirty_bmap[bitmap_bit] = true;
}

// Returns the file sector for `sector_num` and the length of its run, allocating whole clusters
// for the run if it has none. The caller must hold the lock, or two writers could be given the
// same place at data_end.
int64_t allocate_clusters(BlockNode* bs, int64_t sector_num, int nb_sectors, int* pnum) {
    ParallelsState* s = parallels_state(bs);
    int64_t pos = block_status(s, sector_num, nb_sectors, pnum);
    // File sector 0 holds the header, so a real position is above 0 and an unallocated run is -1.
    if (pos > 0) {
        return pos;
    }
    const int64_t idx = sector_num / s->tracks;
    // Counts the clusters that the run touches, partly covered ones included. With 2048-sector
    // clusters, a run of 2000 sectors from 3000 starts in cluster 1 and ends in cluster 2, so 2
    // are allocated.
    const int64_t to_allocate = div_round_up<int64_t>(sector_num + *pnum, s->tracks) - idx;
    // A table entry counts in units of the multiplier: the data offset of the header need not be one.
    s->data_end = align_up<int64_t>(s->data_end, int64_t(s->off_multiplier));
    // A write past the clusters that the table covers has no entry to allocate.
    if (uint64_t(idx + to_allocate) > s->bat_size) {
        return -EINVAL;
    }
    // An entry holds the place in 32 bits, and 0 means no cluster: a cluster behind what the last one can name
    // would get a truncated place, over the header or another cluster.
    if ((s->data_end + (to_allocate - 1) * s->tracks) / s->off_multiplier > int64_t(UINT32_MAX)) {
        return -EFBIG;
    }
    int64_t space = to_allocate * s->tracks;
    const int64_t len = bdrv_nb_sectors(bs->file->bs);
    if (len < 0) {
        return len;
    }
    int ret = 0;
    // The file grows only when the tail left by earlier growth is used up. With the default 128
    // MiB and 1 MiB clusters, one allocation extends the file by 129 MiB and the next 128 need no
    // growth.
    if (s->data_end + space > len) {
        space += int64_t(s->prealloc_size);
        if (s->prealloc_mode == PRL_PREALLOC_MODE_TRUNCATE) {
            ret = bdrv_truncate(bs->file, (s->data_end + space) * BDRV_SECTOR_SIZE, false,
                                PreallocMode::PREALLOC_MODE_OFF, BDRV_REQ_WRITE_ZEROES, nullptr);
            // The mode changes for as long as the node stays open. The test below then zeroes the
            // range at once, and its result replaces this error.
            if (ret == -ENOTSUP) {
                s->prealloc_mode = PRL_PREALLOC_MODE_FALLOCATE;
            }
        }
        if (s->prealloc_mode == PRL_PREALLOC_MODE_FALLOCATE) {
            ret = bdrv_co_pwrite_zeroes(bs->file, s->data_end * BDRV_SECTOR_SIZE, space * BDRV_SECTOR_SIZE, 0);
        }
        if (ret < 0) {
            return ret;
        }
    }
    if (bs->backing) {
        // A new cluster starts as what the backing file has there, copied in pieces of bounded size: clusters
        // may be as large as 2 GiB, and a request may allocate several.
        const int64_t nb_cow_bytes = to_allocate * s->cluster_size;
        const int64_t chunk = std::min(nb_cow_bytes, PARALLELS_COPY_CHUNK);
        AlignedBuffer buf(static_cast<uint8_t*>(zova_try_blockalign(bs, size_t(chunk))));
        if (!buf) {
            return -ENOMEM;
        }
        for (int64_t done = 0; done < nb_cow_bytes;) {
            const int64_t n = std::min(chunk, nb_cow_bytes - done);
            ZovaIovec piece(buf.get(), size_t(n));
            ret = bdrv_co_preadv(bs->backing, idx * s->tracks * BDRV_SECTOR_SIZE + done, n, &piece, 0);
            if (ret < 0) {
                return ret;
            }
            ret = bdrv_co_pwritev(bs->file, s->data_end * BDRV_SECTOR_SIZE + done, n, &piece, 0);
            if (ret < 0) {
                return ret;
            }
            done += n;
        }
    }
    // The entries are set only after the space has been prepared. A failure before this point
    // leaves the clusters unallocated and data_end in front of the same space, which the next
    // attempt uses again.
    for (int64_t i = 0; i < to_allocate; i++) {
        parallels_set_bat_entry(s, uint32_t(idx + i), uint32_t(s->data_end / s->off_multiplier));
        s->data_end += s->tracks;
    }
    return bat2sect(s, uint32_t(idx)) + sector_num % s->tracks;
}

// The first block holds the header itself, so its fields are written along with the first table
// entries. The lock is held throughout, so no entry can change between its write and the clearing
// of its mark.
int parallels_co_flush_to_os(ParallelsState* s) {
    BlockNode* bs = s->bs;
    LockGuard guard(s->lock);
    const auto* header = reinterpret_cast<const uint8_t*>(s->header);
    for (size_t bit = 0; bit < s->bat_dirty_bmap.size(); bit++) {
        if (!s->bat_dirty_bmap[bit]) {
            continue;
        }
        const uint32_t off = uint32_t(bit) * s->bat_dirty_block;
        // The last block may be short: with 16384-byte blocks and a header_size of 20000, bit 1
        // writes 3616 bytes.
        const uint32_t to_write = std::min(s->bat_dirty_block, s->header_size - off);
        ZovaIovec piece(header + off, to_write);
        const int ret = bdrv_co_pwritev(bs->file, off, to_write, &piece, 0);
        if (ret < 0) {
            return ret;
        }
    }
    // Marks are cleared only when every write has succeeded. After a failure all of them stay, and
    // the next flush writes those blocks again.
    std::fill(s->bat_dirty_bmap.begin(), s->bat_dirty_bmap.end(), false);
    return 0;
}

int parallels_co_block_status(ParallelsState* s, bool, int64_t offset, int64_t bytes, int64_t* pnum, int64_t* map,
                              BlockNode** file) {
    BlockNode* bs = s->bs;
    assert(offset % BDRV_SECTOR_SIZE == 0 && bytes % BDRV_SECTOR_SIZE == 0);
    int count;
    int64_t sector;
    {
        LockGuard guard(s->lock);
        // block_status() counts in int, so a longer range is capped and the caller gets a shorter
        // `*pnum` to continue from.
        sector = block_status(s, offset >> 9, int(std::min<int64_t>(bytes >> 9, INT32_MAX)), &count);
    }
    *pnum = int64_t(count) * BDRV_SECTOR_SIZE;
    // Neither `*map` nor `*file` is set for an unallocated run; the returned 0 claims no data in
    // this layer.
    if (sector < 0) {
        return 0;
    }
    *map = sector * BDRV_SECTOR_SIZE;
    *file = bs->file->bs;
    return BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID;
}

// Each round handles one run that is contiguous in the file. The table entry is set in memory
// before the guest's data are written, and it reaches the file only with a later flush.
int parallels_co_writev(ParallelsState* s, int64_t sector_num, int nb_sectors, ZovaIovec* ziov, BdrvReqFlags) {
    BlockNode* bs = s->bs;
    uint64_t bytes_done = 0;
    while (nb_sectors > 0) {
        int n;
        int64_t position;
        {
            // Held just for the allocation, so that data of different requests can be written in
            // parallel.
            LockGuard guard(s->lock);
            position = allocate_clusters(bs, sector_num, nb_sectors, &n);
        }
        if (position < 0) {
            return int(position);
        }
        const uint64_t nbytes = uint64_t(n) << 9;
        ZovaIovec piece;
        // `piece` refers to part of the caller's vector without copying the data. It is released
        // before the result is checked, so both outcomes free it.
        zova_iovec_init_slice(&piece, ziov, bytes_done, nbytes);
        const int ret = bdrv_co_pwritev(bs->file, position * BDRV_SECTOR_SIZE, int64_t(nbytes), &piece, 0);
        zova_iovec_release(&piece);
        if (ret < 0) {
            return ret;
        }
        nb_sectors -= n;
        sector_num += n;
        bytes_done += nbytes;
    }
    return 0;
}

// Splits the request into runs that are alike. Unallocated ones come from the backing file at the
// same disk position or, without a backing file, are filled with zeros.
int parallels_co_readv(ParallelsState* s, int64_t sector_num, int nb_sectors, ZovaIovec* ziov) {
    BlockNode* bs = s->bs;
    uint64_t bytes_done = 0;
    while (nb_sectors > 0) {
        int n;
        int64_t position;
        {
            // Only the lookup needs the lock; the position is then used outside it.
            LockGuard guard(s->lock);
            position = block_status(s, sector_num, nb_sectors, &n);
        }
        const uint64_t nbytes = uint64_t(n) << 9;
        ZovaIovec piece;
        zova_iovec_init_slice(&piece, ziov, bytes_done, nbytes);
        int ret = 0;
        if (position < 0) {
            if (bs->backing) {
                ret = bdrv_co_preadv(bs->backing, sector_num * BDRV_SECTOR_SIZE, int64_t(nbytes), &piece, 0);
            } else {
                zova_iovec_fill(&piece, 0, 0, nbytes);
            }
        } else {
            ret = bdrv_co_preadv(bs->file, position * BDRV_SECTOR_SIZE, int64_t(nbytes), &piece, 0);
        }
        zova_iovec_release(&piece);
        if (ret < 0) {
            return ret;
        }
        nb_sectors -= n;
        sector_num += n;
        bytes_done += nbytes;
    }
    return 0;
}

// Writes the front of the buffer synchronously: whole alignment units, at least the 64-byte
// header, but no more than the buffer holds. With an alignment of 4096 and a header_size of 8192
// this is 4096 bytes, which include the first table entries.
int parallels_update_header(BlockNode* bs) {
    ParallelsState* s = parallels_state(bs);
    const uint32_t size = uint32_t(std::min<uint64_t>(
        std::max<uint64_t>(bdrv_opt_mem_align(bs->file->bs), sizeof(ParallelsHeader)), s->header_size));
    return bdrv_pwrite_sync(bs->file, 0, size, s->header, 0);
}

// Holds the lock throughout, so no cluster is allocated while the table is examined. Entries are
// checked first and the tail of the file second, because the end of the image is computed from the
// entries that remain.
int parallels_co_check(ParallelsState* s, BdrvCheckResult* res, BdrvCheckMode fix) {
    BlockNode* bs = s->bs;
    LockGuard guard(s->lock);
    const int64_t size = bdrv_getlength(bs->file->bs);
    if (size < 0) {
        res->check_errors++;
        return int(size);
    }
    if (s->header_unclean) {
        fprintf(stderr, "%s image was not closed correctly\n", (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR");
        res->corruptions++;
        if (fix & BDRV_FIX_ERRORS) {
            // The clean header is written at close.
            res->corruptions_fixed++;
            s->header_unclean = false;
        }
    }
    res->bfi.total_clusters = s->bat_size;
    res->bfi.compressed_clusters = 0;
    bool flush_bat = false;
    int64_t high_off = 0, prev_off = 0;
    for (uint32_t i = 0; i < s->bat_size; i++) {
        const int64_t off = bat2sect(s, i) << 9;
        // A hole resets the expected position, so the first cluster after it does not count as
        // fragmented.
        if (off == 0) {
            prev_off = 0;
            continue;
        }
        if (off > size) {
            fprintf(stderr, "%s cluster %u is outside image\n", (fix & BDRV_FIX_ERRORS) ? "Repairing" : "ERROR", i);
            res->corruptions++;
            if (fix & BDRV_FIX_ERRORS) {
                prev_off = 0;
                parallels_set_bat_entry(s, i, 0);
                res->corruptions_fixed++;
                flush_bat = true;
                continue;
            }
        }
        res->bfi.allocated_clusters++;
        high_off = std::max(high_off, off);
        // A cluster is fragmented when it does not start where the previous one ended. With 1 MiB
        // clusters at 1, 2 and 5 MiB, only the third counts.
        if (prev_off != 0 && prev_off + s->cluster_size != off) {
            res->bfi.fragmented_clusters++;
        }
        prev_off = off;
    }
    if (flush_bat) {
        // Writes the whole header and table at once. The marks set by parallels_set_bat_entry()
        // remain, so the next flush writes those blocks once more.
        const int ret = bdrv_pwrite_sync(bs->file, 0, s->header_size, s->header, 0);
        if (ret < 0) {
            res->check_errors++;
            return ret;
        }
        // The dropped clusters no longer hold the end of the data, where new ones go and the close cuts.
        s->data_end = s->data_start;
        for (uint32_t i = 0; i < s->bat_size; i++) {
            if (s->bat_bitmap[i] != 0) {
                s->data_end = std::max(s->data_end, bat2sect(s, i) + s->tracks);
            }
        }
    }
    res->image_end_offset = high_off + s->cluster_size;
    if (size > res->image_end_offset) {
        // A partial cluster counts as a whole one: a tail of one and a half clusters is reported
        // as 2 leaks.
        const int64_t count = div_round_up<int64_t>(size - res->image_end_offset, s->cluster_size);
        fprintf(stderr, "%s space leaked at the end of the image %ld\n", (fix & BDRV_FIX_LEAKS) ? "Repairing" : "ERROR",
                size - res->image_end_offset);
        res->leaks += int(count);
        if (fix & BDRV_FIX_LEAKS) {
            LocalError err;
            const int ret =
                bdrv_truncate(bs->file, res->image_end_offset, true, PreallocMode::PREALLOC_MODE_OFF, 0, err.out());
            if (ret < 0) {
                err.report();
                res->check_errors++;
                return ret;
            }
            res->leaks_fixed += int(count);
        }
    }
    return 0;
}

int parallels_load_bitmap_data(BlockNode* bs, const le64* l1_table, uint32_t l1_size, BdrvDirtyBitmap* bitmap,
                               Error** errp) {
    ParallelsState* s = parallels_state(bs);
    const uint64_t bm_size = bdrv_dirty_bitmap_size(bitmap);
    // How much of the disk one cluster of serialized bitmap describes, which is the step from one
    // table entry to the next.
    const uint64_t limit = bdrv_dirty_bitmap_serialization_coverage(int(s->cluster_size), bitmap);
    const uint64_t expected =
        div_round_up<uint64_t>(bdrv_dirty_bitmap_serialization_size(bitmap, 0, bm_size), s->cluster_size);
    // The exact match also protects the loop: with one entry per serialized cluster, `offset`
    // stays within the bitmap and the subtraction there cannot wrap. A 1 GiB disk at 64 KiB
    // granularity needs 16384 bits, or 2048 bytes, so with 1 MiB clusters the table has one entry.
    if (expected != l1_size) {
        error_set_msg(errp, "Bitmap table size %u does not correspond to bitmap size and cluster size. Expected %lu",
                      l1_size, expected);
        return -EINVAL;
    }
    std::vector<uint8_t> buf(s->cluster_size);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < l1_size; i++, offset += limit) {
        const uint64_t count = std::min(bm_size - offset, limit);
        const uint64_t entry = l1_table[i];
        // 0 and 1 are not positions: they stand for a cluster of all clear or all set bits and
        // need no read. Any other value is a file sector.
        if (entry == 0) {
            bdrv_dirty_bitmap_deserialize_zeroes(bitmap, offset, count, false);
        } else if (entry == 1) {
            bdrv_dirty_bitmap_deserialize_ones(bitmap, offset, count, false);
        } else {
            // A cluster past the end of the file fails as its read would, not as a cluster of zeros.
            int ret = image_format_check_table(bs->file, entry << 9, s->cluster_size);
            if (ret == 0) {
                ret = bdrv_pread(bs->file, int64_t(entry << 9), s->cluster_size, buf.data(), 0);
            }
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "Failed to read bitmap data cluster");
                return ret;
            }
            bdrv_dirty_bitmap_deserialize_part(bitmap, buf, offset, count, false);
        }
    }
    // The pieces above are loaded with their finishing step turned off, so it has to be done once
    // here, before the bitmap is used.
    bdrv_dirty_bitmap_deserialize_finish(bitmap);
    return 0;
}

// Returns a bitmap attached to `bs`, or null with the error set. `data` is the feature's content
// and may be followed by other features, so nothing past `data_size` is read.
BdrvDirtyBitmap* parallels_load_bitmap(BlockNode* bs, const uint8_t* data, size_t data_size, Error** errp) {
    constexpr size_t bitmap_header = sizeof(ParallelsDirtyBitmapFeature);
    if (data_size < bitmap_header) {
        error_set_msg(errp,
                      "Too small Bitmap Feature area in Parallels Format Extension: %zu bytes, expected at least %zu "
                      "bytes",
                      data_size, bitmap_header);
        return nullptr;
    }
    // Copied out, so that the fields do not depend on where in the cluster the feature lies.
    ParallelsDirtyBitmapFeature feature;
    memcpy(&feature, data, sizeof feature);
    const uint64_t size = feature.size;
    ZovaUUID id;
    static_assert(sizeof feature.id == sizeof id.bytes);
    memcpy(id.bytes.data(), feature.id, sizeof feature.id);
    const uint32_t granularity_sectors = feature.granularity;
    const uint32_t l1_size = feature.l1_size;
    if (int64_t(size) != bs->total_sectors) {
        error_set_msg(errp, "Bitmap size (in sectors) %ld differs from disk size in sectors %ld", int64_t(size),
                      bs->total_sectors);
        return nullptr;
    }
    // The size check at the top keeps the subtraction from wrapping, and the product is computed
    // in 64 bits so that a huge l1_size cannot overflow it.
    if (uint64_t(l1_size) * 8 > data_size - bitmap_header) {
        error_set_msg(errp, "Bitmaps feature corrupted: l1 table exceeds extension data_size");
        return nullptr;
    }
    // The file gives the granularity in sectors; the block layer keeps bitmaps of a power of two of bytes that a
    // 32-bit count holds, and any other is a damaged feature, not one to make a bitmap of.
    if (!std::has_single_bit(granularity_sectors) || granularity_sectors > MAX_BITMAP_GRANULARITY_SECTORS) {
        error_set_msg(errp, "Bitmaps feature corrupted: granularity of %u sectors is not a power of two up to %u",
                      granularity_sectors, MAX_BITMAP_GRANULARITY_SECTORS);
        return nullptr;
    }
    // The largest accepted value, 4194304 sectors, gives 2147483648 bytes and still fits in 32
    // bits; 128 sectors give 65536.
    const uint32_t granularity = granularity_sectors << 9;
    const std::string name = zova_uuid_format(id);
    BdrvDirtyBitmap* bitmap = bdrv_create_dirty_bitmap(bs, granularity, name.c_str(), errp);
    if (!bitmap) {
        return nullptr;
    }
    if (parallels_load_bitmap_data(bs, reinterpret_cast<const le64*>(data + bitmap_header), l1_size, bitmap, errp) <
        0) {
        // A bitmap loaded in part must not stay on the node, where it would look complete.
        bdrv_release_dirty_bitmap(bitmap);
        return nullptr;
    }
    return bitmap;
}

// All or nothing: the first failure releases each bitmap loaded so far. The cluster starts with an
// 8-byte magic and a 16-byte MD5 sum, and the features follow at offset 24.
int parallels_parse_format_extension(BlockNode* bs, const uint8_t* ext_cluster, Error** errp) {
    ParallelsState* s = parallels_state(bs);
    std::vector<BdrvDirtyBitmap*> bitmaps;
    const auto fail = [&] {
        for (BdrvDirtyBitmap* b : bitmaps) {
            bdrv_release_dirty_bitmap(b);
        }
        return -EINVAL;
    };
    const uint64_t magic = load_le<uint64_t>(ext_cluster);
    if (magic != PARALLELS_FORMAT_EXTENSION_MAGIC) {
        error_set_msg(errp, "Wrong parallels Format Extension magic: 0x%lx, expected: 0x%llx", magic,
                      static_cast<unsigned long long>(PARALLELS_FORMAT_EXTENSION_MAGIC));
        return fail();
    }
    std::vector<uint8_t> hash;
    // The sum covers everything behind itself up to the end of the cluster, padding included. A
    // cluster has at least 512 bytes, so the subtraction cannot wrap.
    if (zcrypto_hash_bytes(ZCRYPTO_HASH_ALG_MD5, ext_cluster + 24, s->cluster_size - 24, &hash, errp) < 0) {
        return fail();
    }
    if (hash.size() != 16 || memcmp(hash.data(), ext_cluster + 8, 16)) {
        error_set_msg(errp, "Wrong checksum in Format Extension header. Format extension is corrupted.");
        return fail();
    }
    const uint8_t* pos = ext_cluster + 24;
    const uint8_t* const end = ext_cluster + s->cluster_size;
    for (;;) {
        const size_t remaining = size_t(end - pos);
        constexpr size_t feature_header = sizeof(ParallelsFeatureHeader);
        if (remaining < feature_header) {
            error_set_msg(errp,
                          "Can not read feature header, as remaining bytes (%d) in Format Extension is less than "
                          "Feature header size (%zu)",
                          int(remaining), feature_header);
            return fail();
        }
        ParallelsFeatureHeader header;
        memcpy(&header, pos, sizeof header);
        const uint64_t fmagic = header.magic;
        const uint64_t flags = header.flags;
        const uint32_t data_size = header.data_size;
        pos += feature_header;
        // Flags and data size are checked before the magic, so the end marker has to satisfy both
        // tests as well.
        if (flags != 0) {
            error_set_msg(errp, "Flags for extension feature are unsupported");
            return fail();
        }
        if (data_size > size_t(end - pos)) {
            error_set_msg(errp, "Feature data_size exceedes Format Extension cluster");
            return fail();
        }
        if (fmagic == PARALLELS_END_OF_FEATURES_MAGIC) {
            break;
        }
        // An unknown feature makes the whole extension fail; it is not skipped.
        if (fmagic != PARALLELS_DIRTY_BITMAP_FEATURE_MAGIC) {
            error_set_msg(errp, "Unknown feature: 0x%lx", fmagic);
            return fail();
        }
        BdrvDirtyBitmap* bitmap = parallels_load_bitmap(bs, pos, data_size, errp);
        if (!bitmap) {
            return fail();
        }
        bitmaps.push_back(bitmap);
        // Features start at multiples of 8 from the start of the cluster: data at 48 with 44 bytes
        // end at 92, so the next feature is at 96. The cluster size is a multiple of 512, so the
        // rounding cannot pass `end` and `remaining` does not wrap.
        pos = ext_cluster + align_up<size_t>(size_t(pos - ext_cluster) + data_size, 8);
    }
    // Done only when every feature has loaded, since a failure releases the bitmaps instead.
    for (BdrvDirtyBitmap* b : bitmaps) {
        bdrv_dirty_bitmap_set_readonly(b, true);
    }
    return 0;
}

int parallels_read_format_extension(BlockNode* bs, int64_t ext_off, Error** errp) {
    ParallelsState* s = parallels_state(bs);
    // A cluster that would end past the end of the file is not read, from a small file whose clusters are up to
    // 2 GiB.
    int ret = image_format_check_table(bs->file, uint64_t(ext_off), s->cluster_size);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to read Format Extension cluster");
        return ret;
    }
    std::vector<uint8_t> ext_cluster(s->cluster_size);
    ret = bdrv_pread(bs->file, ext_off, s->cluster_size, ext_cluster.data(), 0);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to read Format Extension cluster");
        return ret;
    }
    return parallels_parse_format_extension(bs, ext_cluster.data(), errp);
}

// Of the table, only the part that parallels_update_header() covers is written here, so other
// changed entries must already have been flushed by parallels_co_flush_to_os().
void parallels_close(ParallelsState* s) {
    BlockNode* bs = s->bs;
    // A read-only or inactive node has not marked the header in use and must not write to the
    // image. A null header means that no open succeeded.
    if (s->header && (bs->open_flags & BDRV_O_RDWR) && !(bs->open_flags & BDRV_O_INACTIVE)) {
        s->header->inuse = 0;
        parallels_update_header(bs);
        // The preallocated space behind the data goes; errors only leave it there.
        bdrv_truncate(bs->file, s->data_end << 9, true, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
    }
    zova_vfree(s->header);
    s->header = nullptr;
    image_format_unblock_migration(&s->migration_blocker);
}

// Returns from many places without cleaning up; parallels_open() does that. The header is read
// twice: first its 64 bytes, to learn the size of the table, and then everything together into an
// aligned buffer.
int parallels_do_open(BlockNode* bs, ZDict* options, int flags, Error** errp) {
    ParallelsState* s = parallels_state(bs);
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret < 0) {
        return ret;
    }
    ParallelsHeader ph;
    ret = bdrv_pread(bs->file, 0, sizeof(ph), &ph, 0);
    if (ret < 0) {
        return ret;
    }
    bs->total_sectors = int64_t(uint64_t(ph.nb_sectors));
    if (ph.version != HEADER_VERSION) {
        error_set_msg(errp, "Image not in Parallels format");
        return -EINVAL;
    }
    if (!memcmp(ph.magic, HEADER_MAGIC, 16)) {
        s->off_multiplier = 1;
        bs->total_sectors = 0xffffffff & bs->total_sectors;
    } else if (!memcmp(ph.magic, HEADER_MAGIC2, 16)) {
        // Entries count whole clusters here, so 32 bits reach further into the file than they do
        // when counting sectors.
        s->off_multiplier = ph.tracks;
    } else {
        error_set_msg(errp, "Image not in Parallels format");
        return -EINVAL;
    }
    s->tracks = ph.tracks;
    // block_status() divides by this value.
    if (s->tracks == 0) {
        error_set_msg(errp, "Invalid image: Zero sectors per track");
        return -EINVAL;
    }
    // Keeps the cluster size in bytes within a signed 32-bit number: the largest accepted count,
    // 4186127 sectors, is 2143297024 bytes.
    if (s->tracks > INT32_MAX / 513) {
        error_set_msg(errp, "Invalid image: Too big cluster");
        return -EFBIG;
    }
    s->cluster_size = s->tracks << 9;
    s->bat_size = ph.bat_entries;
    // Keeps the table below 2 GiB, so that header_size fits in 32 bits even with the header and
    // the padding added.
    if (s->bat_size > INT_MAX / sizeof(uint32_t)) {
        error_set_msg(errp, "Catalog too large");
        return -EFBIG;
    }
    const uint64_t bat_bytes = sizeof(ParallelsHeader) + uint64_t(s->bat_size) * 4;
    // The table follows the header; one that would end past the end of the file is not read, from a small file
    // that claims up to 2 GiB of it.
    ret = image_format_check_table(bs->file, 0, bat_bytes);
    if (ret < 0) {
        return ret;
    }
    const size_t align = bdrv_opt_mem_align(bs->file->bs);
    s->header_size = uint32_t(align_up<uint64_t>(bat_bytes, align));
    s->data_end = ph.data_off ? int64_t(ph.data_off) : int64_t(div_round_up<uint64_t>(bat_bytes, BDRV_SECTOR_SIZE));
    // With 100 entries the header and table take 464 bytes. If data_off is 0, the data start at
    // sector 1, so a buffer padded to 4096 would overlap them, and each flush would write stale
    // bytes over guest data.
    if (uint64_t(s->data_end) * BDRV_SECTOR_SIZE < s->header_size) {
        // No room for the alignment padding before the data.
        s->header_size = uint32_t(bat_bytes);
    }
    // Kept before the scan below moves data_end; a repair that drops clusters starts its new
    // search for the end from here.
    s->data_start = s->data_end;
    s->header = static_cast<ParallelsHeader*>(zova_try_memalign(align, s->header_size));
    if (!s->header) {
        return -ENOMEM;
    }
    ret = bdrv_pread(bs->file, 0, s->header_size, s->header, 0);
    if (ret < 0) {
        return ret;
    }
    s->bat_bitmap = reinterpret_cast<le32*>(s->header + 1);
    // Moves data_end behind the highest cluster in use, so that new clusters overwrite none.
    // Unallocated entries give 0 and are passed over.
    for (uint32_t i = 0; i < s->bat_size; i++) {
        const int64_t off = bat2sect(s, i);
        if (off >= s->data_end) {
            s->data_end = off + s->tracks;
        }
    }
    if (s->header->inuse == HEADER_INUSE_MAGIC) {
        s->header_unclean = true;
        // Checking is the way to repair it.
        if ((flags & BDRV_O_RDWR) && !(flags & BDRV_O_CHECK)) {
            error_set_msg(errp, "parallels: Image was not closed correctly; cannot be opened read/write");
            return -EACCES;
        }
    }

    UniqueOpts opts(zova_opts_create(&parallels_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    // Converted from bytes to sectors. A smaller setting, including 0, is raised to one cluster.
    s->prealloc_size = std::max<uint64_t>(s->tracks, zova_opt_size_value(opts.get(), "prealloc-size", 0) >> 9);
    const char* mode = zova_opt_value(opts.get(), "prealloc-mode");
    if (!strcmp(mode, "falloc")) {
        s->prealloc_mode = PRL_PREALLOC_MODE_FALLOCATE;
    } else if (!strcmp(mode, "truncate")) {
        s->prealloc_mode = PRL_PREALLOC_MODE_TRUNCATE;
    } else {
        error_set_msg(errp, "Parameter 'prealloc-mode' does not accept value '%s'", mode);
        return -EINVAL;
    }

    if (ph.ext_off) {
        if (flags & BDRV_O_RDWR) {
            // The extension holds bitmaps of the image as it is: writes would make them stale. It goes, with
            // the space behind the data that it may have had, so that new clusters there read as zeros.
            warn_report_msg("Format Extension ignored in RW mode");
            if (!(flags & BDRV_O_INACTIVE)) {
                // Changed in memory only; parallels_update_header() below writes it together with
                // the in-use mark. If the truncation fails, the header in the file still names the
                // extension.
                s->header->ext_off = 0;
                const int64_t file_sectors = bdrv_nb_sectors(bs->file->bs);
                if (file_sectors > s->data_end) {
                    ret = bdrv_truncate(bs->file, s->data_end << 9, false, PreallocMode::PREALLOC_MODE_OFF, 0, nullptr);
                    if (ret < 0) {
                        error_set_errno_msg(errp, -ret, "Could not drop the Format Extension");
                        return ret;
                    }
                }
            }
        } else {
            ret = parallels_read_format_extension(bs, int64_t(uint64_t(ph.ext_off)) << 9, errp);
            if (ret < 0) {
                return ret;
            }
        }
    }
    // Written synchronously before the guest can write anything, so an image whose writer stops
    // without closing it is recognized at the next open.
    if ((flags & BDRV_O_RDWR) && !(flags & BDRV_O_INACTIVE)) {
        s->header->inuse = HEADER_INUSE_MAGIC;
        ret = parallels_update_header(bs);
        if (ret < 0) {
            return ret;
        }
    }
    // Four host pages. Must be set before the first allocation, because parallels_set_bat_entry()
    // divides by it.
    s->bat_dirty_block = 4 * uint32_t(zova_real_host_page_size());
    s->bat_dirty_bmap.assign(div_round_up<uint64_t>(s->header_size, s->bat_dirty_block), false);
    ret = image_format_block_migration(bs, &s->migration_blocker, errp, "Parallels");
    if (ret < 0) {
        return ret;
    }
    return 0;
}

// Gathers the cleanup for all the early returns of parallels_do_open(). It works at any stage: the
// header may still be null, and an empty blocker is left alone.
int parallels_open(ParallelsState* s, ZDict* options, int flags, Error** errp) {
    const int ret = parallels_do_open(s->bs, options, flags, errp);
    if (ret < 0) {
        // Nothing was written that a close should undo.
        zova_vfree(s->header);
        s->header = nullptr;
        image_format_unblock_migration(&s->migration_blocker);
    }
    return ret;
}

// Creation writes a table of zeros, so each sector of a new image is unallocated and reads as
// zeros.
bool parallels_has_zero_init(ParallelsState*) { return true; }

// Takes sizes as they are and refuses those that are not whole sectors; parallels_co_create_opts()
// rounds them up beforehand. All checks come before the file is opened, so bad values leave it
// untouched.
int parallels_co_create(const BlockdevCreateOptions& opts, Error** errp) {
    assert(opts.driver == BlockdevDriver::BLOCKDEV_DRIVER_PARALLELS);
    const BlockdevCreateOptionsParallels& parallels_opts = *opts.u.get_if<BlockdevCreateOptionsParallels>();
    const uint64_t total_size = parallels_opts.size;
    const uint64_t cl_size = parallels_opts.cluster_size.value_or(DEFAULT_CLUSTER_SIZE);
    // The cluster size goes in the header as a count of sectors in 32 bits.
    if (cl_size >= INT32_MAX) {
        error_set_msg(errp, "Cluster size is too large");
        return -EINVAL;
    }
    // The limit is 2^32 clusters, so that their number fits the header's 32-bit count: 4 PiB with
    // 1 MiB clusters. The product stays within 64 bits because the cluster size is below 2^31. A
    // cluster size of 0 makes the limit 0 and is refused here, before the divisions below.
    if (total_size >= MAX_PARALLELS_IMAGE_FACTOR * cl_size * (uint64_t(1) << 18)) {
        error_set_msg(errp, "Image size is too large for this cluster size");
        return -E2BIG;
    }
    if (total_size % BDRV_SECTOR_SIZE) {
        error_set_msg(errp, "Image size must be a multiple of 512 bytes");
        return -EINVAL;
    }
    if (cl_size % BDRV_SECTOR_SIZE) {
        error_set_msg(errp, "Cluster size must be a multiple of 512 bytes");
        return -EINVAL;
    }
    BlockBackend* blk = nullptr;
    if (const int ret = image_format_create_open(parallels_opts.file, &blk, errp); ret < 0) {
        return ret;
    }
    const uint64_t bat_entries = div_round_up<uint64_t>(total_size, cl_size);
    // The header and table are rounded up to whole clusters, so that the data start at a place
    // that an entry counting clusters can name. A 10 GiB disk with 1 MiB clusters has 10240
    // entries, 41024 bytes with the header, so the data start at sector 2048.
    uint64_t bat_sectors = div_round_up<uint64_t>(bat_entries * 4 + sizeof(ParallelsHeader), cl_size);
    bat_sectors = (bat_sectors * cl_size) >> 9;

    ParallelsHeader header{};
    memcpy(header.magic, HEADER_MAGIC2, sizeof(header.magic));
    header.version = HEADER_VERSION;
    header.heads = 16;
    // The geometry follows from 16 heads and 32 sectors: a 1 GiB disk gets 4096 cylinders.
    // parallels_do_open() does not use it.
    header.cylinders = uint32_t(total_size / BDRV_SECTOR_SIZE / 16 / 32);
    header.tracks = uint32_t(cl_size >> 9);
    header.bat_entries = uint32_t(bat_entries);
    header.nb_sectors = div_round_up<uint64_t>(total_size, BDRV_SECTOR_SIZE);
    header.data_off = uint32_t(bat_sectors);

    // The 64-byte header is padded with zeros to a full sector, which also clears the first table
    // entries.
    std::vector<uint8_t> sector(BDRV_SECTOR_SIZE, 0);
    memcpy(sector.data(), &header, sizeof(header));
    int ret = blk_co_pwrite(blk, 0, BDRV_SECTOR_SIZE, sector.data(), 0);
    if (ret == 0) {
        // Clears the rest of the table, which makes all clusters unallocated. With 512-byte
        // clusters and a tiny disk bat_sectors is 1 and the length is 0.
        ret = blk_co_pwrite_zeroes(blk, BDRV_SECTOR_SIZE, int64_t(bat_sectors - 1) << 9, 0);
    }
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to create Parallels image");
    }
    // Released on success and failure alike, since the backend belongs to this function from
    // image_format_create_open() on.
    blk_unref(blk);
    return ret < 0 ? ret : 0;
}

// The option's spelling on the left is replaced with the schema's member name, without which the
// record could not be read.
constexpr ZDictRename parallels_create_renames[] = {{BLOCK_OPT_CLUSTER_SIZE, "cluster-size"}};

int parallels_co_create_opts(const BlockDriver*, const char* filename, ZovaOpts* opts, Error** errp) {
    // Keeps the new file's node alive until this function returns, since the creation record only
    // refers to it.
    Ref<BlockNode> file;
    std::optional<BlockdevCreateOptions> create;
    const int created = image_format_create_options("parallels", filename, opts, &parallels_create_opts,
                                                    parallels_create_renames, nullptr, &create, &file, errp);
    if (created < 0) {
        return created;
    }
    auto& p = *create->u.get_if<BlockdevCreateOptionsParallels>();
    // parallels_co_create() refuses partial sectors, so sizes given as options are rounded up
    // first: 1000 bytes become 1024.
    p.size = align_up<uint64_t>(p.size, BDRV_SECTOR_SIZE);
    if (p.cluster_size) {
        p.cluster_size = align_up<uint64_t>(*p.cluster_size, BDRV_SECTOR_SIZE);
    }
    const int ret = parallels_co_create(*create, errp);
    return ret;
}

}  // namespace

extern const BlockDriver bdrv_parallels;
// Guest I/O arrives through the sector-based callbacks, so the code above handles no offsets
// inside a sector. Table changes reach the file through the flush callback.
const BlockDriver bdrv_parallels{
    .format_name = "parallels",
    .state_new = driver_state_new<ParallelsState>,
    .state_delete = driver_state_delete<ParallelsState>,
    .is_format = true,
    .supports_backing = true,
    .create_opts = &parallels_create_opts,
    .bdrv_open = hook<parallels_open>,
    .bdrv_close = hook<parallels_close>,
    .bdrv_co_create = parallels_co_create,
    .bdrv_co_create_opts = parallels_co_create_opts,
    .bdrv_has_zero_init = hook<parallels_has_zero_init>,
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_probe = parallels_probe,
    .bdrv_co_readv = hook<parallels_co_readv>,
    .bdrv_co_writev = hook<parallels_co_writev>,
    .bdrv_co_block_status = hook<parallels_co_block_status>,
    .bdrv_co_flush_to_os = hook<parallels_co_flush_to_os>,
    .bdrv_getlength = image_format_getlength,
    .bdrv_co_check = hook<parallels_co_check>,
};

}  // namespace zova
