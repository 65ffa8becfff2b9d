// The XBZRLE page cache: slots by address, buffers made on first use, and eviction only of pages that were not
// touched during the last two dirty syncs.

#include "migration/page_cache.h"

#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/trace/trace.h"
#include "base/util/error.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(migration_pagecache_init, "Setting cache buckets to %ld");
ZOVA_TRACE_EVENT(migration_pagecache_insert, "Error allocating page");

PageCacheItem* cache_get_by_addr(PageCache* cache, uint64_t address) {
    assert(cache && cache->max_num_items);
    return &cache->page_cache[(address / cache->item_size) & (cache->max_num_items - 1)];
}

}  // namespace

std::unique_ptr<PageCache> cache_init(uint64_t size, uint64_t item_size, Error** errp) {
    if (size < item_size) {
        error_set_msg(errp, "Parameter '%s' expects %s", "cache size", "is smaller than one target page size");
        return nullptr;
    }
    const uint64_t pages = size / item_size;
    if (!std::has_single_bit(pages)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "cache size", "is not a power of two number of pages");
        return nullptr;
    }
    std::unique_ptr<PageCache> cache(new (std::nothrow) PageCache);
    if (!cache) {
        error_set_msg(errp, "Failed to allocate cache");
        return nullptr;
    }
    // A large cache must not end the program when the host cannot give it, nor take the memory of every slot at
    // once: memory that comes zero-filled is the host's to give as the slots are used.
    cache->page_cache = static_cast<PageCacheItem*>(calloc(pages, sizeof(PageCacheItem)));
    if (!cache->page_cache) {
        error_set_msg(errp, "Failed to allocate page cache");
        return nullptr;
    }
    cache->item_size = item_size;
    cache->max_num_items = pages;
    trace_migration_pagecache_init(long(pages));
    return cache;
}

PageCache::~PageCache() {
    for (const uint64_t slot : used_slots) {
        delete[] page_cache[slot].page_data;
    }
    free(page_cache);
}

void cache_fini(std::unique_ptr<PageCache> cache) { cache.reset(); }

bool cache_lookup_hit(PageCache* cache, uint64_t address, uint64_t age) {
    PageCacheItem* item = cache_get_by_addr(cache, address);
    if (item->page_data && item->page_addr == address) {
        item->page_age = age;
        return true;
    }
    return false;
}

uint8_t* cache_page_data(PageCache* cache, uint64_t address) { return cache_get_by_addr(cache, address)->page_data; }

int cache_store_page(PageCache* cache, uint64_t address, std::span<const uint8_t> data, uint64_t age) {
    PageCacheItem* item = cache_get_by_addr(cache, address);
    // A page stored or hit during the last two syncs is likely to be sent again soon: it keeps its slot.
    if (item->page_data && item->page_addr != address && item->page_age + 2 > age) {
        return -1;
    }
    if (!item->page_data) {
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[cache->item_size]);
        if (!buffer) {
            trace_migration_pagecache_insert();
            return -1;
        }
        cache->used_slots.push_back(uint64_t(item - cache->page_cache));
        item->page_data = buffer.release();
        cache->allocated_items++;
    }
    assert(data.size() >= cache->item_size);
    memcpy(item->page_data, data.data(), cache->item_size);
    item->page_age = age;
    item->page_addr = address;
    return 0;
}

}  // namespace zova
