// The write-logging filter: passes every request to its data child and records each write, zero write,
// discard and flush, in order, in a log child whose layout replay tools for the Linux log-writes target
// read, so that the disk's state at any point of its write history can be rebuilt.

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/options/opts.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "host/block/core/block.h"

namespace zova {
namespace {

// Forwards reads untouched, while writes, zero writes, discards and flushes funnel through
// blk_log_writes_co_log, which performs the operation on the data child and then appends an entry
// to the log child. Log sector 0 holds the superblock, so entries start at sector 1, each one
// sector long with its payload, if it has one, in the sectors behind it. The state carries the
// append position and the entry count, which open sets up, walking the existing entries when a log
// is continued. The count in the superblock lags behind until a flush or a full update interval
// rewrites it.
constexpr uint64_t WRITE_LOG_MAGIC = 0x6a736677736872;
constexpr uint64_t WRITE_LOG_VERSION = 1;

// These bits are part of the log's on-disk format. The code here writes the flush and discard
// bits; the other two are in the mask so that log_next_sector accepts existing entries that carry
// them.
constexpr uint64_t LOG_FLUSH_FLAG = 1 << 0;
constexpr uint64_t LOG_FUA_FLAG = 1 << 1;
constexpr uint64_t LOG_DISCARD_FLAG = 1 << 2;
constexpr uint64_t LOG_MARK_FLAG = 1 << 3;
constexpr uint64_t LOG_FLAG_MASK = LOG_FLUSH_FLAG | LOG_DISCARD_FLAG | LOG_FUA_FLAG | LOG_MARK_FLAG;

struct LogWriteSuper {
    le64 magic;
    le64 version;
    le64 nr_entries;
    le32 sectorsize;
};
static_assert(sizeof(LogWriteSuper) == 28);

// One log record, with sector and nr_sectors in units of the log's sector size. The walk in
// log_next_sector steps over a payload by nr_sectors and does not look at data_len, which is
// written as 0 here.
struct LogWriteEntry {
    le64 sector;
    le64 nr_sectors;
    le64 flags;
    le64 data_len;
};
static_assert(sizeof(LogWriteEntry) == 32);

struct BlklogwritesState : DriverState {
    BdrvChild* log_file = nullptr;
    uint32_t sectorsize = 0;
    uint32_t sectorbits = 0;
    // Next free position, in log sectors; at least 1 once open has succeeded, because sector 0 is
    // the superblock's.
    uint64_t cur_log_sector = 0;
    uint64_t nr_entries = 0;
    uint64_t update_interval = 0;
};

BlklogwritesState* state_of(BlockNode* bs) { return driver_state<BlklogwritesState>(bs); }

constexpr ZovaOptDesc blklogwrites_descs[] = {
    {"log-append", ZOVA_OPT_BOOL, "Append to an existing log"},
    {"log-sector-size", ZOVA_OPT_SIZE, "Log sector size"},
    {"log-super-update-interval", ZOVA_OPT_NUMBER, "Log superblock update interval (# of write requests)"},
};
constinit ZovaOptsGroup blklogwrites_runtime_opts{.name = "blklogwrites", .desc = blklogwrites_descs};

constexpr const char* blklogwrites_strong_runtime_opts[] = {"log-append", "log-sector-size", nullptr};

bool sector_size_valid(uint64_t sector_size) {
    // Larger than both records, and a power of two below 2^24.
    return std::has_single_bit(sector_size) && sector_size >= sizeof(LogWriteEntry) && sector_size < (1 << 24);
}

/// Where the log ends: the sector after its last entry and that entry's data.
uint64_t log_next_sector(BdrvChild* log, uint32_t sectorsize, uint64_t nr_entries, Error** errp) {
    // The counts come from the file: an entry or its data that lies behind the log's end was never written,
    // and walking on would read zeros for as long as the count says, or wrap the position around.
    const int64_t length = bdrv_getlength(log->bs);
    if (length < 0) {
        error_set_errno_msg(errp, int(-length), "Failed to read log entry %lu", uint64_t{0});
        return static_cast<uint64_t>(-1);
    }
    const uint64_t log_sectors = uint64_t(length) / sectorsize;
    uint64_t cur_sector = 1;
    for (uint64_t i = 0; i < nr_entries; i++) {
        if (cur_sector >= log_sectors) {
            error_set_msg(errp, "Log entry %lu lies beyond the end of the log", i);
            return static_cast<uint64_t>(-1);
        }
        LogWriteEntry entry;
        const int ret = bdrv_pread(log, static_cast<int64_t>(cur_sector * sectorsize), sizeof entry, &entry, 0);
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Failed to read log entry %lu", i);
            return static_cast<uint64_t>(-1);
        }
        const uint64_t flags = entry.flags;
        if (flags & ~LOG_FLAG_MASK) {
            error_set_msg(errp, "Invalid flags 0x%lx in log entry %lu", flags, i);
            return static_cast<uint64_t>(-1);
        }
        // The bound above leaves cur_sector at most equal to log_sectors here, so the subtraction
        // below cannot wrap.
        cur_sector++;
        // A discard names the sectors it drops but has no payload in the log. After a write of 8
        // sectors and a discard of 100, the position has gone from 1 to 10 and then to 11.
        if (!(flags & LOG_DISCARD_FLAG)) {
            if (entry.nr_sectors > log_sectors - cur_sector) {
                error_set_msg(errp, "Log entry %lu lies beyond the end of the log", i);
                return static_cast<uint64_t>(-1);
            }
            cur_sector += entry.nr_sectors;
        }
    }
    return cur_sector;
}

// The filter's own options are taken first, then the data child and the log child are opened, and
// last the sector size and append position are settled. Nothing is written to the log here;
// blk_log_writes_co_log writes the first superblock.
int blk_log_writes_open(BlklogwritesState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    UniqueOpts opts(zova_opts_create(&blklogwrites_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    if (bdrv_open_file_child(nullptr, options, "file", bs, errp) < 0) {
        return -EINVAL;
    }
    s->log_file = bdrv_open_child(nullptr, options, "log", bs, &child_of_node, BDRV_CHILD_METADATA, false, errp);
    if (!s->log_file) {
        return -EINVAL;
    }
    auto fail = [&](int ret) {
        bdrv_unref_child(bs, s->log_file);
        s->log_file = nullptr;
        return ret;
    };
    uint64_t log_sector_size = 0;
    if (zova_opt_bool_value(opts.get(), "log-append", false)) {
        // An append has to keep the sector size stored in the log, since the entries already there
        // were laid out with it.
        if (zova_opt_find(opts.get(), "log-sector-size")) {
            error_set_msg(errp, "log-append and log-sector-size are mutually exclusive");
            return fail(-EINVAL);
        }
        // Prefilled as the superblock of a log without entries: when the log child's length is 0,
        // nothing is read over it, the checks below pass, and appending starts at sector 1.
        LogWriteSuper log_sb{
            .magic = WRITE_LOG_MAGIC, .version = WRITE_LOG_VERSION, .nr_entries = 0, .sectorsize = BDRV_SECTOR_SIZE};
        if (bdrv_getlength(s->log_file->bs) > 0) {
            const int ret = bdrv_pread(s->log_file, 0, sizeof log_sb, &log_sb, 0);
            if (ret < 0) {
                error_set_errno_msg(errp, -ret, "Could not read log superblock");
                return fail(ret);
            }
        }
        if (log_sb.magic != WRITE_LOG_MAGIC) {
            error_set_msg(errp, "Invalid log superblock magic");
            return fail(-EINVAL);
        }
        if (log_sb.version != WRITE_LOG_VERSION) {
            error_set_msg(errp, "Unsupported log version %lu", static_cast<uint64_t>(log_sb.version));
            return fail(-EINVAL);
        }
        log_sector_size = log_sb.sectorsize;
        s->cur_log_sector = 1;
        s->nr_entries = 0;
        // log_next_sector divides by this size, so a bad one from the superblock skips the walk
        // and is refused by the common check further down.
        if (sector_size_valid(log_sector_size)) {
            LocalError err;
            s->cur_log_sector =
                log_next_sector(s->log_file, static_cast<uint32_t>(log_sector_size), log_sb.nr_entries, err.out());
            if (err) {
                err.forward(errp);
                return fail(-EINVAL);
            }
            s->nr_entries = log_sb.nr_entries;
        }
    } else {
        log_sector_size = zova_opt_size_value(opts.get(), "log-sector-size", BDRV_SECTOR_SIZE);
        s->cur_log_sector = 1;
        s->nr_entries = 0;
    }
    if (!sector_size_valid(log_sector_size)) {
        error_set_msg(errp, "Invalid log sector size %lu", log_sector_size);
        return fail(-EINVAL);
    }
    // The check above keeps the size below 2^24, so it fits, and a power of two has its exponent
    // as its count of trailing zeros: 4096 gives sectorbits 12.
    s->sectorsize = static_cast<uint32_t>(log_sector_size);
    s->sectorbits = static_cast<uint32_t>(std::countr_zero(log_sector_size));
    s->update_interval = zova_opt_number_value(opts.get(), "log-super-update-interval", 4096);
    // The interval is a divisor in blk_log_writes_co_log, so 0 is refused.
    if (!s->update_interval) {
        error_set_msg(errp, "Invalid log superblock update interval %lu", s->update_interval);
        return fail(-EINVAL);
    }
    return 0;
}

void blk_log_writes_close(BlklogwritesState* s) {
    BlockNode* bs = s->bs;
    bdrv_unref_child(bs, s->log_file);
    s->log_file = nullptr;
}

int64_t blk_log_writes_getlength(BlklogwritesState* s) {
    BlockNode* bs = s->bs;
    return bdrv_getlength(bs->file->bs);
}

void blk_log_writes_child_perm(BlklogwritesState* s, BdrvChild* c, unsigned role, BlockReopenQueue* ro_q, uint64_t perm,
                               uint64_t shared, uint64_t* nperm, uint64_t* nshared) {
    BlockNode* bs = s->bs;
    // Without a child to look at, the four permissions listed are passed on and the others masked
    // out; with one, bdrv_default_perms decides by its role.
    if (!c) {
        *nperm = perm & (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_RESIZE);
        *nshared = shared & (BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED | BLK_PERM_RESIZE);
        return;
    }
    bdrv_default_perms(bs, c, role, ro_q, perm, shared, nperm, nshared);
}

void blk_log_writes_refresh_limits(BlklogwritesState* s, Error**) {
    BlockNode* bs = s->bs;
    // Has requests arrive in whole log sectors, which the shifts in blk_log_writes_co_log rely on:
    // a remainder would vanish from sector and nr_sectors.
    bs->bl.request_alignment = s->sectorsize;
}

int blk_log_writes_co_preadv(BlklogwritesState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return bdrv_co_preadv(bs->file, offset, bytes, ziov, flags);
}

enum class FileOp { Write, Zeroes, Discard, Flush };

// Common path of the four modifying hooks. The data child is served first, so entries stand in the
// order in which those operations finished, not in which they arrived. A write's payload goes out
// together with its entry, a zero write's follows as a zero write on the log, and discards and
// flushes leave an entry alone.
int blk_log_writes_co_log(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags, FileOp op,
                          uint64_t entry_flags) {
    BlklogwritesState* s = state_of(bs);
    const bool is_zero_write = op == FileOp::Zeroes;
    const auto sectorsize = static_cast<uint64_t>(s->sectorsize);
    // With 512-byte sectors, a 4096-byte write at offset 8192 becomes sector 16 and nr_sectors 8.
    const LogWriteEntry entry{.sector = static_cast<uint64_t>(offset) >> s->sectorbits,
                              .nr_sectors = static_cast<uint64_t>(bytes) >> s->sectorbits,
                              .flags = entry_flags,
                              .data_len = 0};
    // The 32-byte entry is padded with zeros to a full sector so that the payload behind it starts
    // on a sector boundary, where log_next_sector expects it.
    auto head = std::make_unique<uint8_t[]>(sectorsize);
    memset(head.get(), 0, sectorsize);
    memcpy(head.get(), &entry, sizeof entry);
    ZovaIovec log_ziov;
    zova_iovec_alloc(&log_ziov, ziov ? ziov->niov + 1 : 1);
    zova_iovec_add(&log_ziov, head.get(), sectorsize);
    if (ziov) {
        zova_iovec_concat_iov(&log_ziov, ziov->elements(), 0, ziov->size);
    }

    int file_ret = 0;
    switch (op) {
    case FileOp::Write: file_ret = bdrv_co_pwritev(bs->file, offset, bytes, ziov, flags); break;
    case FileOp::Zeroes: file_ret = bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags); break;
    case FileOp::Discard: file_ret = bdrv_co_pdiscard(bs->file, offset, bytes); break;
    case FileOp::Flush: file_ret = bdrv_co_flush(bs->file->bs); break;
    }

    // Entry and zero payload are reserved together before any log write can yield, so that concurrent
    // requests never get log sectors between them.
    const uint64_t entry_sectors = (log_ziov.size + sectorsize - 1) >> s->sectorbits;
    // The 4096-byte write has 512 + 4096 bytes to log, so entry_sectors is 9 and cur_log_sector
    // goes from 1 to 10. A zero write of the same size takes 1 + 8 sectors, its zeros starting one
    // sector behind the entry.
    const uint64_t zero_sectors = is_zero_write ? (static_cast<uint64_t>(bytes) + sectorsize - 1) >> s->sectorbits : 0;
    const uint64_t entry_offset = s->cur_log_sector << s->sectorbits;
    const uint64_t zero_offset = (s->cur_log_sector + entry_sectors) << s->sectorbits;
    s->cur_log_sector += entry_sectors + zero_sectors;
    // Kept as this request's own number: the shared count can grow while the log write below
    // waits, and the interval test has to meet each multiple once.
    const uint64_t nr_entries = ++s->nr_entries;

    int log_ret = bdrv_co_pwritev(s->log_file, static_cast<int64_t>(entry_offset), static_cast<int64_t>(log_ziov.size),
                                  &log_ziov, 0);
    if (log_ret >= 0 && is_zero_write) {
        log_ret = bdrv_co_pwrite_zeroes(s->log_file, static_cast<int64_t>(zero_offset), bytes, 0);
    }
    // With the default interval, entries 4096, 8192 and so on rewrite the superblock. A flush does
    // so whatever its number, so that its own entry is counted on disk by the time it completes.
    if (log_ret >= 0 && ((entry_flags & LOG_FLUSH_FLAG) || nr_entries % s->update_interval == 0)) {
        auto super = std::make_unique<uint8_t[]>(sectorsize);
        memset(super.get(), 0, sectorsize);
        const LogWriteSuper sb{.magic = WRITE_LOG_MAGIC,
                               .version = WRITE_LOG_VERSION,
                               .nr_entries = s->nr_entries,
                               .sectorsize = s->sectorsize};
        memcpy(super.get(), &sb, sizeof sb);
        ZovaIovec super_ziov(super.get(), sectorsize);
        log_ret = bdrv_co_pwritev(s->log_file, 0, static_cast<int64_t>(sectorsize), &super_ziov, 0);
        if (log_ret >= 0) {
            log_ret = bdrv_co_flush(s->log_file->bs);
        }
    }
    // A log failure wins over the data child's result, since a request missing from the log leaves
    // the recorded history incomplete.
    return log_ret < 0 ? log_ret : file_ret;
}

int blk_log_writes_co_pwritev(BlklogwritesState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov,
                              BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return blk_log_writes_co_log(bs, offset, bytes, ziov, flags, FileOp::Write, 0);
}

int blk_log_writes_co_pwrite_zeroes(BlklogwritesState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return blk_log_writes_co_log(bs, offset, bytes, nullptr, flags, FileOp::Zeroes, 0);
}

int blk_log_writes_co_pdiscard(BlklogwritesState* s, int64_t offset, int64_t bytes) {
    BlockNode* bs = s->bs;
    return blk_log_writes_co_log(bs, offset, bytes, nullptr, 0, FileOp::Discard, LOG_DISCARD_FLAG);
}

int blk_log_writes_co_flush_to_disk(BlklogwritesState* s) {
    BlockNode* bs = s->bs;
    // A flush has no range, so its entry names sector 0 with 0 sectors; the flag also triggers the
    // superblock write.
    return blk_log_writes_co_log(bs, 0, 0, nullptr, 0, FileOp::Flush, LOG_FLUSH_FLAG);
}

}  // namespace

// This declaration gives the object external linkage; a const at namespace scope would otherwise
// be visible in this file alone.
extern const BlockDriver bdrv_blk_log_writes;
const BlockDriver bdrv_blk_log_writes{
    .format_name = "blklogwrites",
    .state_new = driver_state_new<BlklogwritesState>,
    .state_delete = driver_state_delete<BlklogwritesState>,
    .is_filter = true,
    .strong_runtime_opts = blklogwrites_strong_runtime_opts,
    .bdrv_open = hook<blk_log_writes_open>,
    .bdrv_close = hook<blk_log_writes_close>,
    .bdrv_refresh_limits = hook<blk_log_writes_refresh_limits>,
    .bdrv_child_perm = hook<blk_log_writes_child_perm>,
    .bdrv_co_preadv = hook<blk_log_writes_co_preadv>,
    .bdrv_co_pwritev = hook<blk_log_writes_co_pwritev>,
    .bdrv_co_pwrite_zeroes = hook<blk_log_writes_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<blk_log_writes_co_pdiscard>,
    .bdrv_co_flush_to_disk = hook<blk_log_writes_co_flush_to_disk>,
    .bdrv_getlength = hook<blk_log_writes_getlength>,
};

}  // namespace zova
