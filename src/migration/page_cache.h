// The page cache of XBZRLE: a fixed number of slots, one page each, chosen by the page's address. A slot keeps
// its page while it was stored or hit during the last two dirty syncs; otherwise a new page takes it over.
//
// The migration thread and the monitor use a cache under the XBZRLE lock only.

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zova {

struct Error;

/// Made zero-filled: an item without a buffer was never used, whatever its address says.
struct PageCacheItem {
    uint64_t page_addr = 0;
    uint64_t page_age = 0;
    uint8_t* page_data = nullptr;  ///< Owned by the cache; made on first use.
};

/// The items take memory of the host only as their slots are used: a cache may be larger than the host could ever
/// give, and it is the pages that RAM migration stores in it that cost.
struct PageCache {
    PageCache() = default;
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;
    ~PageCache();

    PageCacheItem* page_cache = nullptr;  ///< `max_num_items` of them, zero-filled.
    uint64_t item_size = 0;
    uint64_t max_num_items = 0;  ///< A power of two.
    uint64_t allocated_items = 0;
    std::vector<uint64_t> used_slots;  ///< The slots that hold a buffer, so that the clean-up visits only them.
};

/// A cache of `size` bytes of pages of `item_size` bytes, or null with an error when the size is not a power of
/// two number of pages or memory runs out.
std::unique_ptr<PageCache> cache_init(uint64_t size, uint64_t item_size, Error** errp);
void cache_fini(std::unique_ptr<PageCache> cache);

/// Whether the slot of `address` holds that page; a hit makes it as young as `age`.
bool cache_lookup_hit(PageCache* cache, uint64_t address, uint64_t age);
/// The buffer of the slot of `address`, whichever page it holds; null before its first use.
uint8_t* cache_page_data(PageCache* cache, uint64_t address);
/// Copies the page into the slot of `address`. Returns 0, or -1 when the slot holds a younger page or no memory
/// could be had.
int cache_store_page(PageCache* cache, uint64_t address, std::span<const uint8_t> data, uint64_t age);

}  // namespace zova
