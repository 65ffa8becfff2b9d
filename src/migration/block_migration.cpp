// The "block" section: a bulk phase reads every writable disk chunk by chunk with asynchronous reads while the
// guest runs, a dirty bitmap catches the writes made meanwhile, and the dirty phase and the completion resend the
// chunks written since. The destination writes what arrives through its own backends.

#include "migration/block_migration.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/mutex.h"
#include "base/trace/trace.h"
#include "base/util/bitmap.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "base/util/protocol_stdout.h"
#include "base/util/zero_test.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "host/block/commands/blockdev.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/dirty_bitmap.h"
#include "migration/migration.h"
#include "schema/migration.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(migration_block_init_shared, "Start migration for %s with shared base image");
ZOVA_TRACE_EVENT(migration_block_init_full, "Start full migration for %s");
ZOVA_TRACE_EVENT(migration_block_save_device_dirty, "Error reading sector %" PRId64);
ZOVA_TRACE_EVENT(migration_block_save_complete, "Block migration completed");
// Set-up, iteration and completion share this event; the first argument names the phase, the other
// two are the counters submitted and transferred at entry.
ZOVA_TRACE_EVENT(migration_block_save, "Enter save live %s submitted %d transferred %d");
ZOVA_TRACE_EVENT(migration_block_save_pending, "Enter save live pending  %" PRIu64);

// Sizes derive from each other: a sector is 1 << 9 = 512 bytes, a chunk is 1 << 11 = 2048 sectors,
// so a chunk is 2048 << 9 = 1048576 bytes. The chunk is at once the unit of reading, of the stream
// and of the dirty bitmap, so sender and loader must agree on it.
constexpr int64_t BDRV_SECTOR_BITS = 9;
constexpr int64_t SECTOR_SIZE = 1 << BDRV_SECTOR_BITS;
constexpr int64_t BDRV_SECTORS_PER_DIRTY_CHUNK = 1 << (20 - BDRV_SECTOR_BITS);
constexpr int64_t BLK_MIG_BLOCK_SIZE = BDRV_SECTORS_PER_DIRTY_CHUNK << BDRV_SECTOR_BITS;
/// Unallocated ranges of an incremental migration are skipped this many sectors at a time at most.
constexpr int64_t MAX_IS_ALLOCATED_SEARCH = 65536;
// Bounds on the asynchronous reads, tested in block_save_iterate before each new one: 16 running,
// and 512 chunks either running or waiting to be sent, which is about 512 MiB of buffers.
constexpr int MAX_INFLIGHT_IO = 16;
constexpr int MAX_IO_BUFFERS = 512;

// These share a 64-bit header with a number shifted left by 9, so they have to stay below 0x200.
// For a chunk the number is its first sector: sector 4096 flagged as a zero chunk gives 0x200000 |
// 0x09 = 0x200009.
enum : uint64_t {
    BLK_MIG_FLAG_DEVICE_BLOCK = 0x01,
    BLK_MIG_FLAG_EOS = 0x02,
    BLK_MIG_FLAG_PROGRESS = 0x04,
    BLK_MIG_FLAG_ZERO_BLOCK = 0x08,
};

// One disk being sent. bmds_list owns it while chunks keep a raw pointer to it, so it must outlive
// the reads in flight: their completion still touches aio_bitmap.
struct BlkMigDevState {
    BlockBackend* blk = nullptr;
    std::string name;
    bool shared_base = false;
    bool bulk_completed = false;
    int64_t total_sectors = 0;
    // Where the bulk phase goes on. It is a multiple of 2048 until it reaches total_sectors,
    // because next_bulk_chunk aligns each chunk it hands out.
    int64_t cur_sector = 0;
    // Where the scan for dirty chunks goes on; put back to 0 at the start of each iteration and of
    // the completion, so chunks written again behind it are found by the next pass.
    int64_t cur_dirty = 0;
    // For progress only: the sector at which the last bulk chunk was picked, so the chunk being
    // read is not counted yet.
    int64_t completed_sectors = 0;
    BdrvDirtyBitmap* dirty_bitmap = nullptr;
    /// A bit per chunk: a read of it is in flight. Under the state's lock.
    std::vector<uint64_t> aio_bitmap;
    // The reason registered with the node while its other operations are blocked.
    // blk_mig_cleanup_devices has to unblock with this same pointer before the destructor frees
    // it.
    Error* blocker = nullptr;

    ~BlkMigDevState() { error_destroy(blocker); }
};

struct BlkMigBlock {
    // The buffer is zeroed and always a full chunk, while ziov covers just the sectors that exist.
    // The last chunk of a 5000-sector disk reads 904 sectors and leaves the other 1144 as zeroes,
    // which lets blk_send test and send a fixed size without leaking stale memory.
    BlkMigBlock(BlkMigDevState* owner, int64_t first, int count)
        : buf(new uint8_t[BLK_MIG_BLOCK_SIZE]()),
          bmds(owner),
          sector(first),
          nr_sectors(count),
          ziov(buf.get(), size_t(count) * SECTOR_SIZE) {}

    std::unique_ptr<uint8_t[]> buf;
    BlkMigDevState* bmds;
    int64_t sector;
    int nr_sectors;
    ZovaIovec ziov;
    int ret = 0;
};

// State shared by the handlers. A chunk goes from in_flight to done_reads when its read completes,
// and from there to the stream in flush_blks; submitted and read_done count the two stations.
// Completions can run while the migration code works, so once reads are running the queue and
// these counters are changed under the lock.
struct BlkMigState {
    bool zero_blocks = false;
    std::vector<std::unique_ptr<BlkMigDevState>> bmds_list;
    /// Chunks whose read finished, in the order they did.
    std::deque<std::unique_ptr<BlkMigBlock>> done_reads;
    /// Reads in flight; they own their chunk until they complete.
    std::vector<BlkMigBlock*> in_flight;
    int submitted = 0;
    int read_done = 0;
    int transferred = 0;
    int64_t total_sector_sum = 0;
    // Starts at -1 so that the first computed percentage differs from it and is sent, even when it
    // is 0.
    int prev_progress = -1;
    // Set by the first call that finds no device with bulk work left, hence one call later than
    // the last device's own flag. It switches block_save_iterate from bulk reads to dirty chunks.
    bool bulk_completed = false;
    ZovaMutex lock;
};

// Created on first use and never destroyed, so nothing that still runs at process exit can find it
// gone.
BlkMigState& block_mig_state() {
    static BlkMigState* const state = new BlkMigState;
    return *state;
}

void blk_mig_lock() { block_mig_state().lock.lock(); }
void blk_mig_unlock() { block_mig_state().lock.unlock(); }

/// Whether the loader has printed its banner, once per process.
bool banner_printed;

// Writes header, length-prefixed device name and data, in the order block_load reads them. The
// name's length takes a single byte. The data is always a full chunk, except for a zero chunk,
// whose header flag stands in for it.
void blk_send(ZOVAFile* f, BlkMigBlock* blk) {
    uint64_t flags = BLK_MIG_FLAG_DEVICE_BLOCK;
    if (block_mig_state().zero_blocks && buffer_is_all_zero(blk->buf.get(), BLK_MIG_BLOCK_SIZE)) {
        flags |= BLK_MIG_FLAG_ZERO_BLOCK;
    }
    zova_file_put_be64(f, (uint64_t(blk->sector) << BDRV_SECTOR_BITS) | flags);
    zova_file_put_byte(f, uint8_t(blk->bmds->name.size()));
    zova_file_put_buffer(f, {reinterpret_cast<const uint8_t*>(blk->bmds->name.data()), blk->bmds->name.size()});
    if (flags & BLK_MIG_FLAG_ZERO_BLOCK) {
        // A zero chunk is a few bytes: it should not wait behind the rate limit.
        zova_fflush(f);
        return;
    }
    zova_file_put_buffer(f, {blk->buf.get(), size_t(BLK_MIG_BLOCK_SIZE)});
}

// The in-flight bits, under the lock.

bool bmds_aio_inflight(BlkMigDevState* bmds, int64_t sector) {
    const int64_t chunk = sector / BDRV_SECTORS_PER_DIRTY_CHUNK;
    // Sectors past the end have no bit; answering false keeps the index inside the bitmap.
    if (sector < bmds->total_sectors) {
        return test_bit(uint64_t(chunk), bmds->aio_bitmap.data());
    }
    return false;
}

void bmds_set_aio_inflight(BlkMigDevState* bmds, int64_t sector_num, int nb_sectors, bool set) {
    const int64_t start = sector_num / BDRV_SECTORS_PER_DIRTY_CHUNK;
    // The last sector, not the one after it, decides the end: 2048 sectors from 4096 end at 6143,
    // chunk 2. Without the -1 the range would reach chunk 3 and change its neighbour's bit.
    const int64_t end = (sector_num + nb_sectors - 1) / BDRV_SECTORS_PER_DIRTY_CHUNK;
    for (int64_t chunk = start; chunk <= end; ++chunk) {
        if (set) {
            set_bit(uint64_t(chunk), bmds->aio_bitmap.data());
        } else {
            clear_bit(uint64_t(chunk), bmds->aio_bitmap.data());
        }
    }
}

// Completion of a read, good or failed. It takes back the ownership that blk_start_read gave up
// and queues the chunk with its result; a failure is reported later, when flush_blks gets to it.
// Both counters move under one hold of the lock, so their sum, which limits the buffers, never
// misses this chunk.
void blk_mig_read_cb(BlkMigBlock* blk, int ret) {
    BlkMigState& s = block_mig_state();
    blk_mig_lock();
    blk->ret = ret;
    std::erase(s.in_flight, blk);
    s.done_reads.emplace_back(blk);
    bmds_set_aio_inflight(blk->bmds, blk->sector, blk->nr_sectors, false);
    s.submitted--;
    s.read_done++;
    blk_mig_unlock();
}

/// Starts the read of a chunk, which the read's completion queues.
void blk_start_read(BlkMigDevState* bmds, std::unique_ptr<BlkMigBlock> blk) {
    // Ownership leaves the smart pointer here, because the request only carries a raw pointer.
    // From now on blk_mig_read_cb is the one to wrap it again.
    BlkMigBlock* raw = blk.release();
    block_mig_state().in_flight.push_back(raw);
    blk_aio_preadv(bmds->blk, raw->sector * SECTOR_SIZE, &raw->ziov, 0, {blk_mig_read_cb, raw});
}

/// The first sector at or after `cur_sector` that an incremental migration has to copy.
int64_t skip_unallocated(BlkMigDevState* bmds, int64_t cur_sector) {
    BlockNode* bs = blk_root_bs(bmds->blk);
    AioContextGuard guard(blk_get_aio_context(bmds->blk));
    while (cur_sector < bmds->total_sectors) {
        int64_t count = 0;
        const int64_t bytes = std::min(bmds->total_sectors - cur_sector, MAX_IS_ALLOCATED_SEARCH) * SECTOR_SIZE;
        const int allocated = bdrv_is_allocated(bs, cur_sector * SECTOR_SIZE, bytes, &count);
        // Stops at allocated data, but also on a negative result or when less than a sector was
        // reported. An error thus means the range is copied rather than skipped, and a tiny count
        // cannot make the loop spin in place.
        if (allocated != 0 || count < SECTOR_SIZE) {
            break;
        }
        // The count is in bytes: 1048576 bytes advance the cursor by 2048 sectors.
        cur_sector += count >> BDRV_SECTOR_BITS;
    }
    return cur_sector;
}

/// The next chunk of the bulk phase of a device, or null at its end.
std::unique_ptr<BlkMigBlock> next_bulk_chunk(BlkMigDevState* bmds) {
    int64_t cur_sector = bmds->cur_sector;
    if (bmds->shared_base) {
        cur_sector = skip_unallocated(bmds, cur_sector);
    }
    if (cur_sector >= bmds->total_sectors) {
        // Reached when the rest of an incremental disk is unallocated, or the cursor was already
        // at the end. Both positions go to the end so that progress and the remaining byte count
        // see the disk as finished.
        bmds->cur_sector = bmds->completed_sectors = bmds->total_sectors;
        bmds->bulk_completed = true;
        return nullptr;
    }
    bmds->completed_sectors = cur_sector;
    // The skip can stop in the middle of a chunk, but chunks must line up with the bits of the
    // dirty bitmap. Sector 5000 goes back to 4096. This never falls behind the earlier cursor,
    // which was itself a multiple of 2048.
    cur_sector &= ~(BDRV_SECTORS_PER_DIRTY_CHUNK - 1);
    const int nr_sectors = int(std::min(BDRV_SECTORS_PER_DIRTY_CHUNK, bmds->total_sectors - cur_sector));
    {
        AioContextGuard guard(blk_get_aio_context(bmds->blk));
        // Cleared before the data is read: a guest write that lands during the read sets the bit
        // again and the chunk is resent. Clearing it afterwards would lose such a write.
        bdrv_reset_dirty_bitmap(bmds->dirty_bitmap, cur_sector * SECTOR_SIZE, int64_t(nr_sectors) * SECTOR_SIZE);
    }
    bmds->cur_sector = cur_sector + nr_sectors;
    if (bmds->cur_sector >= bmds->total_sectors) {
        bmds->bulk_completed = true;
    }
    return std::make_unique<BlkMigBlock>(bmds, cur_sector, nr_sectors);
}

/// Reads the next bulk chunk of a device. Returns whether the device's bulk phase is over.
bool mig_save_device_bulk(BlkMigDevState* bmds) {
    // The allocation search and the dirty bitmap are the main loop's, as is the read.
    BigLockGuard big_lock;
    std::unique_ptr<BlkMigBlock> blk = next_bulk_chunk(bmds);
    if (!blk) {
        return true;
    }
    // Counted before the read starts, since the completion subtracts it again and may run before
    // blk_start_read returns.
    blk_mig_lock();
    block_mig_state().submitted++;
    blk_mig_unlock();
    {
        AioContextGuard guard(blk_get_aio_context(bmds->blk));
        blk_start_read(bmds, std::move(blk));
    }
    return bmds->bulk_completed;
}

void blk_mig_reset_dirty_cursor() {
    for (std::unique_ptr<BlkMigDevState>& bmds : block_mig_state().bmds_list) {
        bmds->cur_dirty = 0;
    }
}

/// Sends the next bulk chunk of the first device that has one, and the progress. With `sync` the chunk is read
/// at once. Returns 1 when no device had one left, or a negative errno.
int blk_mig_save_bulked_block(ZOVAFile* f, bool sync) {
    BlkMigState& s = block_mig_state();
    int64_t completed = 0;
    bool found = false;
    for (std::unique_ptr<BlkMigDevState>& bmds : s.bmds_list) {
        if (!found && !bmds->bulk_completed) {
            found = true;
            // The completion uses the synchronous path, which sends the chunk directly and so
            // bypasses done_reads and the counters.
            if (sync) {
                std::unique_ptr<BlkMigBlock> blk = next_bulk_chunk(bmds.get());
                if (blk) {
                    const int ret = blk_pread(bmds->blk, blk->sector * SECTOR_SIZE,
                                              int64_t(blk->nr_sectors) * SECTOR_SIZE, blk->buf.get(), 0);
                    if (ret < 0) {
                        trace_migration_block_save_device_dirty(blk->sector);
                        return ret;
                    }
                    blk_send(f, blk.get());
                }
            } else {
                // A device whose remainder is unallocated starts no read here. The call still
                // returns 0, and the next one moves on to the following device.
                mig_save_device_bulk(bmds.get());
            }
            // Devices are worked through in list order, so those behind this one have contributed
            // nothing yet and the sum can stop here.
            completed += bmds->completed_sectors;
            break;
        }
        completed += bmds->completed_sectors;
    }
    if (!found) {
        s.bulk_completed = true;
        // Taken from the total because a device's own count stops at the start of its last chunk;
        // without this the percentage could end short of 100.
        completed = s.total_sector_sum;
    }
    // With 6291456 of 8388608 sectors this gives 75, sent as (75 << 9) | 4 = 38404. Without any
    // disk the sum is 0 and the result is 100, which avoids dividing by zero. Only a changed
    // percentage is sent.
    const int progress = s.total_sector_sum ? int(completed * 100 / s.total_sector_sum) : 100;
    if (progress != s.prev_progress) {
        s.prev_progress = progress;
        zova_file_put_be64(f, (uint64_t(progress) << BDRV_SECTOR_BITS) | BLK_MIG_FLAG_PROGRESS);
    }
    return found ? 0 : 1;
}

/// Resends one dirty chunk of a device. Returns 1 when the device has no dirty chunk left, 0 when one was
/// started or sent, or a negative errno.
int mig_save_device_dirty(ZOVAFile* f, BlkMigDevState* bmds, bool is_async) {
    BlockNode* bs = blk_root_bs(bmds->blk);
    AioContextGuard guard(blk_get_aio_context(bmds->blk));
    for (int64_t sector = bmds->cur_dirty; sector < bmds->total_sectors;) {
        blk_mig_lock();
        const bool inflight = bmds_aio_inflight(bmds, sector);
        // Released before the drain below, because the completions it waits for take the same
        // lock.
        blk_mig_unlock();
        if (inflight) {
            // Its new contents must not overtake the read that is still on its way.
            blk_drain(bmds->blk);
        }
        bool dirty = false;
        {
            // The _locked calls need this mutex held. The bit is cleared before the read further
            // down, so a write during that read marks the chunk dirty again for a later pass.
            LockGuard lock(bs->dirty_bitmap_mutex);
            dirty = bdrv_dirty_bitmap_get_locked(bmds->dirty_bitmap, sector * SECTOR_SIZE);
            if (dirty) {
                const int nr = int(std::min(bmds->total_sectors - sector, BDRV_SECTORS_PER_DIRTY_CHUNK));
                bdrv_reset_dirty_bitmap_locked(bmds->dirty_bitmap, sector * SECTOR_SIZE, int64_t(nr) * SECTOR_SIZE);
            }
        }
        if (!dirty) {
            sector += BDRV_SECTORS_PER_DIRTY_CHUNK;
            bmds->cur_dirty = sector;
            continue;
        }
        const int nr_sectors = int(std::min(bmds->total_sectors - sector, BDRV_SECTORS_PER_DIRTY_CHUNK));
        auto blk = std::make_unique<BlkMigBlock>(bmds, sector, nr_sectors);
        if (is_async) {
            blk_mig_lock();
            block_mig_state().submitted++;
            // Set together with the counter and before the read starts; blk_mig_read_cb clears it.
            // It makes a later pass over the same chunk wait for this read.
            bmds_set_aio_inflight(bmds, sector, nr_sectors, true);
            blk_mig_unlock();
            blk_start_read(bmds, std::move(blk));
        } else {
            const int ret =
                blk_pread(bmds->blk, sector * SECTOR_SIZE, int64_t(nr_sectors) * SECTOR_SIZE, blk->buf.get(), 0);
            if (ret < 0) {
                trace_migration_block_save_device_dirty(sector);
                return ret;
            }
            blk_send(f, blk.get());
        }
        bmds->cur_dirty = sector + nr_sectors;
        // Returns 1 after the disk's last chunk even though it was just started or sent. For 5000
        // sectors the chunk at 4096 has 904 sectors and moves the cursor to 5000, so the caller
        // can go straight on to the next device.
        return bmds->cur_dirty >= bmds->total_sectors ? 1 : 0;
    }
    return 1;
}

/// One dirty chunk per device in turn. Returns 1 only when no device has one left.
int blk_mig_save_dirty_block(ZOVAFile* f, bool is_async) {
    // Stays with the first device until its cursor reaches the end, and only then turns to the
    // next. As a device may return 1 along with its last chunk, a single call can handle chunks of
    // several devices.
    for (std::unique_ptr<BlkMigDevState>& bmds : block_mig_state().bmds_list) {
        const int ret = mig_save_device_dirty(f, bmds.get(), is_async);
        if (ret <= 0) {
            return ret;
        }
    }
    return 1;
}

/// Sends the chunks whose read finished, while the stream takes more. Returns 0 or the failed read's error.
int flush_blks(ZOVAFile* f) {
    BlkMigState& s = block_mig_state();
    int ret = 0;
    blk_mig_lock();
    while (!s.done_reads.empty()) {
        if (zova_file_rate_limit(f)) {
            break;
        }
        // A failed chunk stays at the head of the queue and its error goes to the caller; what
        // finished before it has been sent already. block_migration_cleanup clears the queue.
        if (s.done_reads.front()->ret < 0) {
            ret = s.done_reads.front()->ret;
            break;
        }
        std::unique_ptr<BlkMigBlock> blk = std::move(s.done_reads.front());
        s.done_reads.pop_front();
        // Sending may block, and completions need the lock, so it is dropped meanwhile. The chunk
        // is already off the queue and owned here, but read_done still includes it until it is
        // sent, which keeps it in the pending estimate and under the buffer limit.
        blk_mig_unlock();
        blk_send(f, blk.get());
        blk.reset();
        blk_mig_lock();
        s.read_done--;
        s.transferred++;
    }
    blk_mig_unlock();
    return ret;
}

int64_t get_remaining_dirty() {
    int64_t dirty = 0;
    for (std::unique_ptr<BlkMigDevState>& bmds : block_mig_state().bmds_list) {
        AioContextGuard guard(blk_get_aio_context(bmds->blk));
        dirty += bdrv_get_dirty_count(bmds->dirty_bitmap);
    }
    return dirty;
}

/// Bytes that the bulk phase has still to read.
int64_t get_remaining_bulk() {
    int64_t bytes = 0;
    for (std::unique_ptr<BlkMigDevState>& bmds : block_mig_state().bmds_list) {
        if (!bmds->bulk_completed) {
            bytes += (bmds->total_sectors - bmds->cur_sector) * SECTOR_SIZE;
        }
    }
    return bytes;
}

void unset_dirty_tracking() {
    for (std::unique_ptr<BlkMigDevState>& bmds : block_mig_state().bmds_list) {
        if (bmds->dirty_bitmap) {
            AioContextGuard guard(blk_get_aio_context(bmds->blk));
            // The pointer is cleared as the bitmap is released, so calling this again, or after
            // only some bitmaps were created, does no harm.
            bdrv_release_dirty_bitmap(std::exchange(bmds->dirty_bitmap, nullptr));
        }
    }
}

int set_dirty_tracking() {
    for (std::unique_ptr<BlkMigDevState>& bmds : block_mig_state().bmds_list) {
        BlockNode* bs = blk_root_bs(bmds->blk);
        AioContextGuard guard(blk_get_aio_context(bmds->blk));
        LocalError err;
        // The granularity equals the chunk size, so one bit stands for exactly one chunk.
        bmds->dirty_bitmap = bdrv_create_dirty_bitmap(bs, uint32_t(BLK_MIG_BLOCK_SIZE), nullptr, err.out());
        if (!bmds->dirty_bitmap) {
            // Falls back to -ENOMEM when errno is 0; returning 0 here would let set-up go on
            // without bitmaps.
            const int ret = -errno ? -errno : -ENOMEM;
            unset_dirty_tracking();
            return ret;
        }
    }
    return 0;
}

// Bitmaps go first, since releasing them takes the context from the backend that is dropped below.
// Runs both at completion and in the final cleanup; the second time the list is empty and nothing
// happens.
void blk_mig_cleanup_devices() {
    BlkMigState& s = block_mig_state();
    unset_dirty_tracking();
    for (std::unique_ptr<BlkMigDevState>& bmds : s.bmds_list) {
        BlockNode* bs = blk_root_bs(bmds->blk);
        // The node is null when init_blk_migration failed before attaching it; such a device has
        // no blocker registered either.
        if (bs) {
            bdrv_op_unblock_all(bs, bmds->blocker);
        }
        AioContextGuard guard(blk_get_aio_context(bmds->blk));
        blk_unref(bmds->blk);
    }
    s.bmds_list.clear();
}

/// Lists the writable disks. Returns 0 or a negative errno.
int init_blk_migration() {
    BlkMigState& s = block_mig_state();
    s.submitted = s.read_done = s.transferred = 0;
    s.total_sector_sum = 0;
    s.prev_progress = -1;
    s.bulk_completed = false;
    s.zero_blocks = migrate_capability(MIGRATION_CAPABILITY_ZERO_BLOCKS);

    std::vector<BlockNode*> nodes;
    for (BlockBackend* blk : blk_all()) {
        // A node can be the root of a backend and also owned by the monitor. Listing it once keeps
        // its disk from being sent twice.
        if (BlockNode* bs = blk_root_bs(blk); bs && std::find(nodes.begin(), nodes.end(), bs) == nodes.end()) {
            nodes.push_back(bs);
        }
    }
    for (BlockNode* bs = bdrv_next_monitor_owned(nullptr); bs; bs = bdrv_next_monitor_owned(bs)) {
        if (std::find(nodes.begin(), nodes.end(), bs) == nodes.end()) {
            nodes.push_back(bs);
        }
    }
    std::vector<std::pair<BlkMigDevState*, BlockNode*>> added;
    for (BlockNode* bs : nodes) {
        if (bdrv_is_read_only(bs)) {
            continue;
        }
        const int64_t sectors = bdrv_nb_sectors(bs);
        if (sectors < 0) {
            blk_mig_cleanup_devices();
            return int(sectors);
        }
        // A disk of no length has nothing to send.
        if (sectors == 0) {
            continue;
        }
        auto bmds = std::make_unique<BlkMigDevState>();
        // In the disk's own context: a device that serves it from an IOThread keeps it there.
        bmds->blk = blk_new(bdrv_get_aio_context(bs), BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        bmds->name = bdrv_get_device_name(bs);
        bmds->shared_base = migrate_get_current()->parameters.block_incremental.value_or(false);
        bmds->total_sectors = sectors;
        s.total_sector_sum += sectors;
        if (bmds->shared_base) {
            trace_migration_block_init_shared(bmds->name.c_str());
        } else {
            trace_migration_block_init_full(bmds->name.c_str());
        }
        added.emplace_back(bmds.get(), bs);
        s.bmds_list.push_back(std::move(bmds));
    }
    // Attaching is a second pass over the finished list. If it fails for one disk, the cleanup
    // undoes the ones attached before it and drops the backends of the rest.
    for (auto& [bmds, bs] : added) {
        LocalError err;
        if (blk_insert_bs(bmds->blk, bs, err.out()) < 0) {
            err.report();
            blk_mig_cleanup_devices();
            return -EINVAL;
        }
        // Rounded up so that a partial last chunk has a bit: 5000 sectors need (5000 + 2047) /
        // 2048 = 3.
        bmds->aio_bitmap.assign(bitmap_words(uint64_t((bmds->total_sectors + BDRV_SECTORS_PER_DIRTY_CHUNK - 1) /
                                                      BDRV_SECTORS_PER_DIRTY_CHUNK)),
                                0);
        error_set_msg(&bmds->blocker, "block device is in use by migration");
        bdrv_op_block_all(bs, bmds->blocker);
    }
    return 0;
}

void block_migration_cleanup(void*) {
    BlkMigState& s = block_mig_state();
    // Has to come first: reads in flight still point to their device and queue themselves on
    // completion. Once drained, the devices can be freed and the finished chunks dropped.
    bdrv_drain_all();
    blk_mig_cleanup_devices();
    blk_mig_lock();
    s.done_reads.clear();
    blk_mig_unlock();
}

int block_save_setup(void*, ZOVAFile* f) {
    BlkMigState& s = block_mig_state();
    trace_migration_block_save("setup", s.submitted, s.transferred);
    int ret = 0;
    {
        // The big lock covers listing the disks and creating the bitmaps, but not the writes to
        // the stream. After a failure in set_dirty_tracking the devices remain listed until the
        // section's cleanup handler runs.
        BigLockGuard guard;
        ret = init_blk_migration();
        if (ret == 0) {
            ret = set_dirty_tracking();
        }
    }
    if (ret < 0) {
        return ret;
    }
    ret = flush_blks(f);
    blk_mig_reset_dirty_cursor();
    // The loader reads records until it meets this marker, so each successful call that writes to
    // the stream has to end with one, even if there was nothing else to send.
    zova_file_put_be64(f, BLK_MIG_FLAG_EOS);
    return ret;
}

/// Whether the stream's budget for this window has room for another buffered chunk. No limit means no budget.
bool within_budget(ZOVAFile* f, int read_done) {
    const int64_t budget = zova_file_get_rate_limit(f);
    // With a budget of 3145728 bytes, two waiting chunks (2097152) leave room for another read and
    // three do not.
    return budget <= 0 || int64_t(read_done) * BLK_MIG_BLOCK_SIZE < budget;
}

// One round: sends what has been read, starts new reads up to the limits, then sends whatever
// finished meanwhile. Returns 1 when the stream's byte count grew during the call, otherwise 0, or
// a negative errno.
int block_save_iterate(void*, ZOVAFile* f) {
    BlkMigState& s = block_mig_state();
    trace_migration_block_save("iterate", s.submitted, s.transferred);
    const int64_t before = zova_file_transferred(f);
    int ret = flush_blks(f);
    if (ret) {
        return ret;
    }
    blk_mig_reset_dirty_cursor();
    blk_mig_lock();
    // The condition is tested with the lock held and the body runs without it. Each way back to
    // the test or to the unlock after the loop must therefore take it again, as the early break
    // does.
    while (within_budget(f, s.read_done) && s.submitted < MAX_INFLIGHT_IO &&
           s.submitted + s.read_done < MAX_IO_BUFFERS) {
        blk_mig_unlock();
        if (!s.bulk_completed) {
            // The result can be ignored: without sync it is never negative, and when it is 1,
            // bulk_completed is set as well, so the next turn goes to the dirty chunks.
            blk_mig_save_bulked_block(f, false);
        } else {
            // Held for one dirty chunk at a time. The flush after the loop runs without it, so a
            // slow stream does not hold up the rest of the program.
            BigLockGuard guard;
            ret = blk_mig_save_dirty_block(f, true);
            if (ret < 0) {
                return ret;
            }
            if (ret != 0) {
                blk_mig_lock();
                break;
            }
        }
        blk_mig_lock();
    }
    blk_mig_unlock();
    ret = flush_blks(f);
    if (ret) {
        return ret;
    }
    zova_file_put_be64(f, BLK_MIG_FLAG_EOS);
    return zova_file_transferred(f) - before > 0 ? 1 : 0;
}

// Sends the remainder synchronously, in a fixed order: finished reads, the rest of the bulk phase,
// then dirty chunks. A chunk can be dirty again after its bulk copy, and the destination keeps
// whatever arrives last, so the dirty pass must follow.
int block_save_complete(void*, ZOVAFile* f) {
    BlkMigState& s = block_mig_state();
    trace_migration_block_save("complete", s.submitted, s.transferred);
    int ret = flush_blks(f);
    if (ret) {
        return ret;
    }
    blk_mig_reset_dirty_cursor();
    // Stopping the guest drained the reads in flight.
    assert(s.submitted == 0);
    // A disk whose first copy did not finish has the rest sent now, or it would arrive half copied.
    while (!s.bulk_completed) {
        ret = blk_mig_save_bulked_block(f, true);
        if (ret < 0) {
            return ret;
        }
    }
    // Calls again as long as 0 reports one more chunk sent; 1 means that all devices were scanned
    // to their end.
    do {
        ret = blk_mig_save_dirty_block(f, false);
        if (ret < 0) {
            return ret;
        }
    } while (ret == 0);
    // A final 100 percent, sent regardless of prev_progress; the loader ends its progress line on
    // it.
    zova_file_put_be64(f, (uint64_t(100) << BDRV_SECTOR_BITS) | BLK_MIG_FLAG_PROGRESS);
    trace_migration_block_save_complete();
    zova_file_put_be64(f, BLK_MIG_FLAG_EOS);
    blk_mig_cleanup_devices();
    return 0;
}

// An estimate that may exceed what is really sent: a chunk written ahead of the bulk cursor counts
// as dirty and as bulk, and a partial last chunk counts as a full one while it is read or queued.
void block_save_pending(void*, ZOVAFile*, uint64_t, SaveVMPending* pending) {
    BlkMigState& s = block_mig_state();
    int64_t pending_bytes = 0;
    {
        BigLockGuard guard;
        pending_bytes = get_remaining_dirty();
    }
    blk_mig_lock();
    pending_bytes += int64_t(s.submitted + s.read_done) * BLK_MIG_BLOCK_SIZE;
    blk_mig_unlock();
    // What the bulk phase has not read is still to come.
    pending_bytes += get_remaining_bulk();
    // The devices may be done while the overall flag is not set yet. Reporting one chunk instead
    // of 0 keeps the migration from looking finished until another iteration has set it.
    if (pending_bytes == 0 && !s.bulk_completed) {
        pending_bytes = BLK_MIG_BLOCK_SIZE;
    }
    trace_migration_block_save_pending(uint64_t(pending_bytes));
    // Added, not assigned, because the structure collects the amounts of several sections.
    pending->precopy_only += uint64_t(pending_bytes);
}

bool block_is_active(void*) { return migrate_capability(MIGRATION_CAPABILITY_BLOCK); }

/// Writes the first `bytes` of a chunk, cluster by cluster, zero clusters as zeroes.
int load_chunk_data(BlockBackend* blk, int64_t offset, const uint8_t* buf, int64_t bytes, int64_t cluster_size) {
    const bool zero_blocks = migrate_capability(MIGRATION_CAPABILITY_ZERO_BLOCKS);
    // A cluster of 65536 bytes splits a full chunk into 16 pieces. A last chunk of 462848 bytes
    // becomes seven full pieces and one of 4096. Testing each piece separately lets the zero parts
    // of a mixed chunk stay unallocated on the destination.
    for (int64_t done = 0; done < bytes; done += cluster_size) {
        const int64_t len = std::min(cluster_size, bytes - done);
        int ret;
        // With zero blocks enabled and clusters as large as a chunk, zeroes are written as plain
        // data: the sender tests whole chunks itself and flags those that are all zero.
        if (buffer_is_all_zero(buf + done, size_t(len)) && !(zero_blocks && cluster_size == BLK_MIG_BLOCK_SIZE)) {
            ret = blk_pwrite_zeroes(blk, offset + done, len, BDRV_REQ_UNMAP_OK);
        } else {
            ret = blk_pwrite(blk, offset + done, len, buf + done, 0);
        }
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

// Reads records up to the end marker. Device length and cluster size are kept while consecutive
// chunks name the same device and looked up again when the name changes. The first error ends the
// load, with the chunks before it already written.
int block_load(void*, ZOVAFile* f, int) {
    BlockBackend* blk = nullptr;
    BlockBackend* blk_prev = nullptr;
    int64_t total_sectors = 0;
    int64_t cluster_size = BLK_MIG_BLOCK_SIZE;
    std::unique_ptr<uint8_t[]> buf;
    uint64_t flags = 0;
    do {
        const uint64_t header = zova_file_get_be64(f);
        // Keeps the low 9 bits as flags; the rest is the number. 0x200009 splits into flags 0x09
        // and sector 4096.
        flags = header & ~(~uint64_t{0} << BDRV_SECTOR_BITS);
        const int64_t addr = int64_t(header >> BDRV_SECTOR_BITS);
        if (flags & BLK_MIG_FLAG_DEVICE_BLOCK) {
            const std::string device_name = zova_get_counted_string(f);
            blk = blk_by_name(device_name.c_str());
            if (!blk) {
                fprintf(stderr, "Error unknown block device %s\n", device_name.c_str());
                return -EINVAL;
            }
            if (blk != blk_prev) {
                blk_prev = blk;
                // A small negative errno divided by 512 truncates to 0, so a failed length query
                // ends in the same check as an empty device.
                total_sectors = blk_getlength(blk) / SECTOR_SIZE;
                if (total_sectors <= 0) {
                    error_report_msg("Error getting length of block device %s", device_name.c_str());
                    return -EINVAL;
                }
                LocalError err;
                // Activated before the first write to the device, and again only after chunks of
                // another device came in between.
                blk_activate(blk, err.out());
                if (err) {
                    err.report();
                    return -EINVAL;
                }
                BlockDriverInfo bdi;
                cluster_size = BLK_MIG_BLOCK_SIZE;
                // The driver's cluster size is used only if it divides a chunk evenly, for example
                // 65536; otherwise the whole chunk is handled as one cluster.
                if (blk_root_bs(blk) && bdrv_get_info(blk_root_bs(blk), &bdi) == 0 && bdi.cluster_size > 0 &&
                    bdi.cluster_size <= BLK_MIG_BLOCK_SIZE && BLK_MIG_BLOCK_SIZE % bdi.cluster_size == 0) {
                    cluster_size = bdi.cluster_size;
                }
            }
            // A chunk never reaches past the end of the device, whatever the stream says.
            if (addr < 0 || addr >= total_sectors) {
                error_report_msg("Block migration chunk at sector %" PRId64 " is past the end of %s", addr,
                                 device_name.c_str());
                return -EINVAL;
            }
            const int nr_sectors = int(std::min(BDRV_SECTORS_PER_DIRTY_CHUNK, total_sectors - addr));
            int ret;
            if (flags & BLK_MIG_FLAG_ZERO_BLOCK) {
                ret = blk_pwrite_zeroes(blk, addr * SECTOR_SIZE, int64_t(nr_sectors) * SECTOR_SIZE, BDRV_REQ_UNMAP_OK);
            } else {
                if (!buf) {
                    buf.reset(new uint8_t[BLK_MIG_BLOCK_SIZE]);
                }
                // A full chunk is taken from the stream even when the device ends inside it,
                // because the sender pads the last one. Reading only nr_sectors would leave the
                // padding to be parsed as the next header.
                zova_file_get_buffer(f, {buf.get(), size_t(BLK_MIG_BLOCK_SIZE)});
                // Checked before writing, so that a stream that broke off does not put a partly
                // filled buffer on the disk.
                ret = zova_file_last_error(f);
                if (ret == 0) {
                    ret = load_chunk_data(blk, addr * SECTOR_SIZE, buf.get(), int64_t(nr_sectors) * SECTOR_SIZE,
                                          cluster_size);
                }
            }
            if (ret < 0) {
                return ret;
            }
        } else if (flags & BLK_MIG_FLAG_PROGRESS) {
            FILE* out = stdout_unless_zmp();
            if (!banner_printed) {
                fprintf(out, "Receiving block device images\n");
                banner_printed = true;
            }
            // Here the number is a percentage. The carriage return lets each report overwrite the
            // previous one, and 100 ends the line.
            fprintf(out, "Completed %d %%%c", int(addr), addr == 100 ? '\n' : '\r');
            fflush(out);
        } else if (!(flags & BLK_MIG_FLAG_EOS)) {
            fprintf(stderr, "Unknown block migration flags: 0x%" PRIx64 "\n", flags);
            return -EINVAL;
        }
        if (const int ret = zova_file_last_error(f)) {
            return ret;
        }
    } while (!(flags & BLK_MIG_FLAG_EOS));
    return 0;
}

constexpr SaveVMHandlers savevm_block_handlers = {
    .save_cleanup = block_migration_cleanup,
    .save_live_complete_precopy = block_save_complete,
    .is_active = block_is_active,
    .save_live_iterate = block_save_iterate,
    .save_setup = block_save_setup,
    .save_live_pending = block_save_pending,
    .load_state = block_load,
};

}  // namespace

// True from the moment set-up has listed a disk until the cleanup empties the list; a guest
// without writable disks never makes it true.
bool blk_mig_active() { return !block_mig_state().bmds_list.empty(); }

bool blk_mig_bulk_active() { return blk_mig_active() && !block_mig_state().bulk_completed; }

// Counts bulk progress only, in sectors turned into bytes at the end. Dirty chunks that are sent
// again do not add to it, so it never exceeds blk_mig_bytes_total.
uint64_t blk_mig_bytes_transferred() {
    BlkMigState& s = block_mig_state();
    uint64_t sum = 0;
    blk_mig_lock();
    for (std::unique_ptr<BlkMigDevState>& bmds : s.bmds_list) {
        sum += uint64_t(bmds->completed_sectors);
    }
    blk_mig_unlock();
    return sum << BDRV_SECTOR_BITS;
}

uint64_t blk_mig_bytes_total() {
    uint64_t sum = 0;
    for (std::unique_ptr<BlkMigDevState>& bmds : block_mig_state().bmds_list) {
        sum += uint64_t(bmds->total_sectors);
    }
    return sum << BDRV_SECTOR_BITS;
}

uint64_t blk_mig_bytes_remaining() { return blk_mig_bytes_total() - blk_mig_bytes_transferred(); }

// The handlers ignore the state pointer registered here and reach the same object through
// block_mig_state.
void blk_mig_init() { register_savevm_live("block", 0, 1, &savevm_block_handlers, &block_mig_state()); }

}  // namespace zova
