// The compression threads of RAM migration: on the source a pool of "compress" workers each writes one complete
// compressed page record into a buffer of its own, which the migration thread appends to the stream; on the
// destination a pool of "decompress" workers inflates pages straight into guest memory.
//
// The migration thread (or the loader) alone calls these, between the start and the stop of its side's pool.

#pragma once

#include <atomic>
#include <cstdint>

namespace zova {

struct RAMBlock;
struct ZOVAFile;

/// The counters shown by query-migrate.
struct CompressionCounters {
    std::atomic<uint64_t> pages{0};
    std::atomic<uint64_t> busy{0};  ///< Pages that found no free worker and were sent by the migration thread.
    std::atomic<uint64_t> compressed_size{0};
    std::atomic<double> busy_rate{0};
    std::atomic<double> compression_rate{0};
};
extern CompressionCounters compression_counters;
void compression_counters_reset();

/// Starts the source's workers when the "compress" capability is on. Returns 0 or -1.
int compress_workers_start();
void compress_workers_stop();
/// Gives the page at `offset` of `block` to a free worker, first appending what that worker made before to `f`.
/// Returns 1 when a worker took it, -1 when none was free and waiting is off.
int compress_hand_off(ZOVAFile* f, RAMBlock* block, uint64_t offset);
/// Waits for every worker and appends what they made to `f`.
void compress_flush(ZOVAFile* f);

/// Starts the destination's workers, which report failures on `f`, when "compress" is on. Returns 0 or -1.
int decompress_workers_start(ZOVAFile* f);
void decompress_workers_stop();
/// Reads `len` bytes of one compressed page from `f` and has a worker inflate them into the page at `host`.
void decompress_hand_off(ZOVAFile* f, uint8_t* host, uint32_t len);
/// Waits until every worker is idle. Returns the stream's error, 0 at once without "compress".
int decompress_wait_all();

}  // namespace zova
