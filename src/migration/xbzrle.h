// XBZRLE: pages sent again as the difference to the copy sent before, kept in a page cache. The encoding is a
// list of pairs: a run of unchanged bytes and a run of changed ones with their new values, both lengths in the
// short ULEB128 form.
//
// The sender's state lives from the setup of the "ram" section to its cleanup, under `xbzrle_lock()`, which the
// migration thread holds around each page it sends and the monitor around a resize of the cache.

#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "base/async/mutex.h"

namespace zova {

struct Error;

/// Encodes `new_page` against `old_page` (both of the same length, a multiple of 8) into `out`. Returns the
/// encoded length, 0 when the pages are equal, or -1 when the encoding would not fit in `out`.
int xbzrle_encode_buffer(std::span<const uint8_t> old_page, std::span<const uint8_t> new_page, std::span<uint8_t> out);
/// Applies an encoded difference to `page`. Returns the bytes of the page it covers, or -1 for a malformed one.
int xbzrle_decode_data(std::span<const uint8_t> in, std::span<uint8_t> page);

/// The counters shown by query-migrate.
struct XbzrleCounters {
    std::atomic<uint64_t> pages{0};  ///< Cache hits, whatever came of encoding them.
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> cache_miss{0};
    std::atomic<uint64_t> overflow{0};
    std::atomic<double> cache_miss_rate{0};
    std::atomic<double> encoding_rate{0};
};
extern XbzrleCounters xbzrle_counters;
void xbzrle_counters_reset();

ZovaMutex& xbzrle_lock();

/// Makes the cache and buffers for a migration. Returns 0 or -1 with the reason reported.
int xbzrle_init(uint64_t cache_size);
void xbzrle_cleanup();
/// Whether the cache of a running migration exists.
bool xbzrle_cache_exists();
/// The size in bytes of the live cache, or 0 without one.
uint64_t xbzrle_cache_size();
/// Replaces the live cache with one of `new_size` bytes; its pages are dropped. Returns 0 or -1.
int xbzrle_resize_cache(uint64_t new_size, Error** errp);

/// What to do with a page after trying XBZRLE on it.
struct XbzrlePage {
    int result = -1;                   ///< 1: send the encoding; 0: unchanged, send nothing; -1: send `data` plainly.
    const uint8_t* data = nullptr;     ///< What a plain page sends: the guest page or the cached copy of it.
    std::span<const uint8_t> encoded;  ///< For result 1.
};

/// Under the lock: looks the page at `ram_addr` up, encodes it against its cached copy and updates the cache
/// unless in the final stage. `age` is the dirty sync count.
XbzrlePage xbzrle_prepare_page(uint64_t ram_addr, const uint8_t* guest, uint64_t age, bool final_stage);
/// Counts an encoded page written with a header of `header_bytes`.
void xbzrle_count_sent(uint64_t header_bytes, uint64_t encoded_bytes);
/// Remembers that the page at `ram_addr` is now all zero; a refused insert is of no consequence.
void xbzrle_cache_zero_page(uint64_t ram_addr, uint64_t age);

/// The decode buffer of the destination.
void xbzrle_load_setup();
void xbzrle_load_cleanup();
std::span<uint8_t> xbzrle_decode_buffer();

}  // namespace zova
