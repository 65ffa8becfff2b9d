// The compression and decompression workers of RAM migration, with zlib.

#include "migration/ram_compress.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/util/error_report.h"
#include "base/util/zero_test.h"
#include "base/vmstate/stream.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "migration/migration.h"
#include "migration/postcopy_ram.h"
#include "migration/ram_flags.h"

namespace zova {

// Moves RAM pages through two pools of zlib threads, one for sending and one for receiving.
// compress_hand_off gives a page to an idle worker, and the record it yields is appended to the
// stream later, by the next hand-off to that worker or by compress_flush. decompress_hand_off
// reads compressed bytes into an idle worker's input, the worker inflates them straight to the
// destination address, and decompress_wait_all is the barrier. Workers must be started first and
// stopped only after the flush or the wait, since stopping can drop queued jobs and untaken
// records.
CompressionCounters compression_counters;

void compression_counters_reset() {
    compression_counters.pages = 0;
    compression_counters.busy = 0;
    compression_counters.compressed_size = 0;
    compression_counters.busy_rate = 0;
    compression_counters.compression_rate = 0;
}

namespace {

/// Where a worker's record waits until the migration thread takes it: it never reaches a channel.
class BufferOnlyChannel : public StreamChannel {
public:
    // Reports success without keeping the bytes, so a record survives only while it stays in the
    // file's own buffer.
    bool write_all(std::span<const iovec>, Error**) override { return true; }
    ssize_t read(std::span<uint8_t>, Error**) override { return 0; }
};

// The worker's own lock guards stop and the job fields. The output, zlib state and page copy have
// no lock of their own: they belong to the worker while it is busy and to the thread that hands
// out jobs while it is idle.
struct CompressWorker {
    bool idle = true;  ///< Under the pool's idle lock.
    bool stop = false;
    bool last_was_zero = false;
    ZOVAFile* output = nullptr;
    ZovaMutex lock;
    ZovaCond wake;
    // Doubles as the "job pending" mark: non-null means a page waits to be picked up.
    RAMBlock* job_block = nullptr;
    uint64_t job_offset = 0;
    z_stream deflater{};
    bool deflater_ready = false;
    std::unique_ptr<uint8_t[]> page_copy;
    ZovaThread thread;
    bool thread_started = false;
};

// Same locking scheme as CompressWorker, with idle under the pool's idle lock. The input buffer is
// filled by decompress_hand_off after it claims the worker and before job_dest is set.
struct DecompressWorker {
    bool idle = true;
    bool stop = false;
    ZovaMutex lock;
    ZovaCond wake;
    uint8_t* job_dest = nullptr;
    uint32_t job_len = 0;
    z_stream inflater{};
    bool inflater_ready = false;
    std::unique_ptr<uint8_t[]> input;
    ZovaThread thread;
    bool thread_started = false;
};

/// One side's pool; the workers never move once started.
template <class Worker>
struct WorkerPool {
    std::vector<std::unique_ptr<Worker>> workers;
    ZovaMutex idle_lock;
    ZovaCond idle_wake;
};

WorkerPool<CompressWorker>& compress_pool() {
    // Allocated once and not deleted, so the locks stay valid even while static destructors run at
    // exit.
    static WorkerPool<CompressWorker>* const pool = new WorkerPool<CompressWorker>;
    return *pool;
}

WorkerPool<DecompressWorker>& decompress_pool() {
    static WorkerPool<DecompressWorker>* const pool = new WorkerPool<DecompressWorker>;
    return *pool;
}

/// The stream that decompression failures are reported on.
std::atomic<ZOVAFile*> decompress_stream;

void compress_page(CompressWorker* w, RAMBlock* block, uint64_t offset) {
    const uint8_t* page = block->host + offset;
    if (buffer_is_all_zero(page, TARGET_PAGE_SIZE)) {
        // The flags share the word with the offset, so the offset must be page-aligned to leave
        // its low bits free. With the single zero byte that follows, a zero page costs 9 bytes.
        zova_file_put_be64(w->output, offset | RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE);
        zova_file_put_byte(w->output, 0);
        if (migrate_capability(MIGRATION_CAPABILITY_RELEASE_RAM) && migration_in_postcopy()) {
            ram_discard_range(block->idstr.c_str(), offset, TARGET_PAGE_SIZE);
        }
        w->last_was_zero = true;
        return;
    }
    w->last_was_zero = false;
    // Only pages of the block the stream last named reach a worker, so the record never needs the name.
    zova_file_put_be64(w->output, offset | RAM_SAVE_FLAG_COMPRESS_PAGE | RAM_SAVE_FLAG_CONTINUE);
    // The guest may write the page while it is compressed; zlib must see one version of it.
    memcpy(w->page_copy.get(), page, TARGET_PAGE_SIZE);
    if (zova_file_put_compression_data(w->output, &w->deflater, {w->page_copy.get(), TARGET_PAGE_SIZE}) < 0) {
        zova_file_set_error(migrate_get_current()->to_dst_file, -EIO);
        error_report_msg("compressed data failed!");
    }
}

void compress_thread(CompressWorker* w) {
    WorkerPool<CompressWorker>& pool = compress_pool();
    LockGuard guard(w->lock);
    while (!w->stop) {
        if (!w->job_block) {
            zova_cond_wait(&w->wake, &w->lock);
            continue;
        }
        // Taking the pointer out clears the pending mark, so the same page is not compressed
        // twice.
        RAMBlock* block = std::exchange(w->job_block, nullptr);
        const uint64_t offset = w->job_offset;
        // Releases the worker's lock for the rest of this pass. Guards unwind in reverse, so the
        // idle lock is dropped before the worker's lock is retaken. compress_hand_off takes the
        // idle lock first and then the worker's, so holding them here in the opposite order could
        // deadlock.
        UnlockGuard unlocked(w->lock);
        compress_page(w, block, offset);
        LockGuard idle_guard(pool.idle_lock);
        // A new job may arrive before this thread holds its own lock again; the loop then finds
        // job_block set and does not wait.
        w->idle = true;
        zova_cond_signal(&pool.idle_wake);
    }
}

/// Appends a worker's finished record to `f` and counts it. The worker is idle or held by the caller.
void compress_take_output(ZOVAFile* f, CompressWorker* w) {
    const size_t length = zova_file_put_file(f, w->output);
    // Empty before a worker's first job, or when its last record was already taken; returning here
    // keeps a page from being counted twice.
    if (length == 0) {
        return;
    }
    ram_count_transferred(length);
    if (w->last_was_zero) {
        ram_counters.duplicate++;
    } else {
        compression_counters.pages++;
        // Leaves out the 8-byte word of offset and flags: a 1208-byte record adds 1200 here but
        // 1208 to the transferred total.
        compression_counters.compressed_size += length - 8;
    }
}

}  // namespace

// Returns 0 without starting threads if the capability is off, and -1 with the pool emptied if a
// worker cannot be set up. The thread count and level must be set.
int compress_workers_start() {
    if (!migrate_capability(MIGRATION_CAPABILITY_COMPRESS)) {
        return 0;
    }
    const MigrationParameters& params = migrate_get_current()->parameters;
    const unsigned count = *params.compress_threads;
    const int level = int(*params.compress_level);
    WorkerPool<CompressWorker>& pool = compress_pool();
    for (unsigned i = 0; i < count; ++i) {
        auto w = std::make_unique<CompressWorker>();
        w->page_copy.reset(new (std::nothrow) uint8_t[TARGET_PAGE_SIZE]);
        if (!w->page_copy || deflateInit(&w->deflater, level) != Z_OK) {
            // The failed worker is not in the pool yet, so this undoes only the earlier ones; its
            // own memory goes with the unique_ptr.
            compress_workers_stop();
            return -1;
        }
        w->deflater_ready = true;
        w->output = zova_file_new_output(make_ref<BufferOnlyChannel>());
        CompressWorker* worker = w.get();
        pool.workers.push_back(std::move(w));
        zova_thread_create(
            &worker->thread, "compress", [worker] { compress_thread(worker); }, ZOVA_THREAD_JOINABLE);
        worker->thread_started = true;
    }
    return 0;
}

void compress_workers_stop() {
    WorkerPool<CompressWorker>& pool = compress_pool();
    for (std::unique_ptr<CompressWorker>& w : pool.workers) {
        if (w->thread_started) {
            {
                LockGuard guard(w->lock);
                w->stop = true;
                zova_cond_signal(&w->wake);
            }
            // Joined after the guard's scope ends, because the worker must retake its lock to see
            // stop and leave.
            zova_thread_join(&w->thread);
        }
        if (w->deflater_ready) {
            deflateEnd(&w->deflater);
        }
        if (w->output) {
            zova_fclose(w->output);
        }
    }
    pool.workers.clear();
}

// Returns 1 once a worker has the page, or -1 if none took it: no worker is idle and waiting is
// turned off, or the pool is empty.
int compress_hand_off(ZOVAFile* f, RAMBlock* block, uint64_t offset) {
    WorkerPool<CompressWorker>& pool = compress_pool();
    const bool wait = migrate_get_current()->parameters.compress_wait_thread.value_or(true);
    LockGuard guard(pool.idle_lock);
    for (;;) {
        for (std::unique_ptr<CompressWorker>& w : pool.workers) {
            if (!w->idle) {
                continue;
            }
            w->idle = false;
            // Drains the record of the worker's previous page before the new job can add to the
            // same output.
            compress_take_output(f, w.get());
            LockGuard job(w->lock);
            w->job_block = block;
            w->job_offset = offset;
            zova_cond_signal(&w->wake);
            return 1;
        }
        // An empty pool must not wait, as no worker would ever signal.
        if (!wait || pool.workers.empty()) {
            return -1;
        }
        zova_cond_wait(&pool.idle_wake, &pool.idle_lock);
    }
}

// Waits for the workers in turn, then collects their last records. Only compress_hand_off makes a
// worker busy, so one seen idle stays idle provided no hand-off runs alongside.
void compress_flush(ZOVAFile* f) {
    WorkerPool<CompressWorker>& pool = compress_pool();
    {
        LockGuard guard(pool.idle_lock);
        for (std::unique_ptr<CompressWorker>& w : pool.workers) {
            while (!w->idle) {
                zova_cond_wait(&pool.idle_wake, &pool.idle_lock);
            }
        }
    }
    for (std::unique_ptr<CompressWorker>& w : pool.workers) {
        LockGuard guard(w->lock);
        if (!w->stop) {
            compress_take_output(f, w.get());
        }
    }
}

namespace {

void decompress_page(DecompressWorker* w, uint8_t* dest, uint32_t len) {
    // The zlib state is reused from page to page; the reset makes each page an independent stream.
    bool failed = inflateReset(&w->inflater) != Z_OK;
    if (!failed) {
        w->inflater.next_in = w->input.get();
        w->inflater.avail_in = len;
        w->inflater.next_out = dest;
        // Caps the output at one page, so data that would expand further fails instead of writing
        // past dest.
        w->inflater.avail_out = uInt(TARGET_PAGE_SIZE);
        // One call: the stream must end exactly within the page.
        failed = inflate(&w->inflater, Z_NO_FLUSH) != Z_STREAM_END;
    }
    if (failed && migrate_get_current()->decompress_error_check) {
        error_report_msg("decompress data failed");
        if (ZOVAFile* f = decompress_stream.load()) {
            zova_file_set_error(f, -1);
        }
    }
}

void decompress_thread(DecompressWorker* w) {
    WorkerPool<DecompressWorker>& pool = decompress_pool();
    LockGuard guard(w->lock);
    while (!w->stop) {
        if (!w->job_dest) {
            zova_cond_wait(&w->wake, &w->lock);
            continue;
        }
        uint8_t* dest = std::exchange(w->job_dest, nullptr);
        const uint32_t len = w->job_len;
        // Unwinds in the same order as in compress_thread: idle lock released first, then the
        // worker's lock retaken.
        UnlockGuard unlocked(w->lock);
        decompress_page(w, dest, len);
        LockGuard idle_guard(pool.idle_lock);
        w->idle = true;
        zova_cond_signal(&pool.idle_wake);
    }
}

}  // namespace

int decompress_workers_start(ZOVAFile* f) {
    if (!migrate_capability(MIGRATION_CAPABILITY_COMPRESS)) {
        return 0;
    }
    const unsigned count = *migrate_get_current()->parameters.decompress_threads;
    WorkerPool<DecompressWorker>& pool = decompress_pool();
    // Set before the threads start, so a worker that fails has a stream to mark.
    decompress_stream = f;
    for (unsigned i = 0; i < count; ++i) {
        auto w = std::make_unique<DecompressWorker>();
        if (inflateInit(&w->inflater) != Z_OK) {
            decompress_workers_stop();
            return -1;
        }
        w->inflater_ready = true;
        // Holds zlib's worst case for one page, which is also the upper limit for the len given to
        // decompress_hand_off.
        w->input.reset(new (std::nothrow) uint8_t[compressBound(TARGET_PAGE_SIZE)]);
        if (!w->input) {
            // Not in the pool yet, so decompress_workers_stop would not end this zlib state.
            inflateEnd(&w->inflater);
            decompress_workers_stop();
            return -1;
        }
        DecompressWorker* worker = w.get();
        pool.workers.push_back(std::move(w));
        zova_thread_create(
            &worker->thread, "decompress", [worker] { decompress_thread(worker); }, ZOVA_THREAD_JOINABLE);
        worker->thread_started = true;
    }
    return 0;
}

void decompress_workers_stop() {
    WorkerPool<DecompressWorker>& pool = decompress_pool();
    // Signals all workers before joining the first, so they wind down side by side.
    for (std::unique_ptr<DecompressWorker>& w : pool.workers) {
        LockGuard guard(w->lock);
        w->stop = true;
        zova_cond_signal(&w->wake);
    }
    for (std::unique_ptr<DecompressWorker>& w : pool.workers) {
        if (w->thread_started) {
            zova_thread_join(&w->thread);
        }
        if (w->inflater_ready) {
            inflateEnd(&w->inflater);
        }
    }
    pool.workers.clear();
    decompress_stream = nullptr;
}

// Blocks until a worker is idle, so the pool must have at least one. host must be non-null, since
// a null job_dest means no job.
void decompress_hand_off(ZOVAFile* f, uint8_t* host, uint32_t len) {
    WorkerPool<DecompressWorker>& pool = decompress_pool();
    DecompressWorker* worker = nullptr;
    {
        LockGuard guard(pool.idle_lock);
        while (!worker) {
            for (std::unique_ptr<DecompressWorker>& w : pool.workers) {
                if (w->idle) {
                    w->idle = false;
                    worker = w.get();
                    break;
                }
            }
            if (!worker) {
                zova_cond_wait(&pool.idle_wake, &pool.idle_lock);
            }
        }
    }
    // Reading may yield to the main loop, so no lock is held across it; the worker is ours until it is idle.
    zova_file_get_buffer(f, {worker->input.get(), len});
    LockGuard job(worker->lock);
    // Set only after the input is filled, and under the lock the worker holds when it checks for a
    // job, so it neither sees partial input nor misses the wake-up.
    worker->job_dest = host;
    worker->job_len = len;
    zova_cond_signal(&worker->wake);
}

int decompress_wait_all() {
    if (!migrate_capability(MIGRATION_CAPABILITY_COMPRESS)) {
        return 0;
    }
    WorkerPool<DecompressWorker>& pool = decompress_pool();
    {
        LockGuard guard(pool.idle_lock);
        for (std::unique_ptr<DecompressWorker>& w : pool.workers) {
            while (!w->idle) {
                zova_cond_wait(&pool.idle_wake, &pool.idle_lock);
            }
        }
    }
    // Decompression failures marked by decompress_page surface here, along with other errors on
    // that stream; without a stream the result is 0.
    ZOVAFile* f = decompress_stream.load();
    return f ? zova_file_last_error(f) : 0;
}

}  // namespace zova
