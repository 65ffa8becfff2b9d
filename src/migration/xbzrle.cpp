// XBZRLE: the delta encoder and decoder, and the sender's cache of the pages it sent.

#include "migration/xbzrle.h"

#include <cassert>
#include <cstring>
#include <memory>
#include <new>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/numbers.h"
#include "machine/memory/target_page.h"
#include "migration/page_cache.h"

namespace zova {

XbzrleCounters xbzrle_counters;

void xbzrle_counters_reset() {
    xbzrle_counters.pages = 0;
    xbzrle_counters.bytes = 0;
    xbzrle_counters.cache_miss = 0;
    xbzrle_counters.overflow = 0;
    xbzrle_counters.cache_miss_rate = 0;
    xbzrle_counters.encoding_rate = 0;
}

namespace {

ZOVA_TRACE_EVENT(save_xbzrle_page_overflow, "");
ZOVA_TRACE_EVENT(save_xbzrle_page_skipping, "");

/// The longest run the short ULEB128 form holds.
constexpr uint32_t XBZRLE_MAX_RUN = 0x3fff;

constexpr uint64_t ONES = 0x0101010101010101;
constexpr uint64_t HIGHS = 0x8080808080808080;

uint64_t load_word(const uint8_t* p) {
    uint64_t word;
    memcpy(&word, p, sizeof(word));
    return word;
}

/// Counts the bytes from `i` on that are equal (or, with `differ`, unequal) in both pages: single bytes up to a
/// multiple of 8 from the end, then whole words, then single bytes again in the word where the run ends.
size_t run_length(const uint8_t* old_page, const uint8_t* new_page, size_t i, size_t n, bool differ) {
    const size_t start = i;
    size_t unaligned = (n - i) % 8;
    while (unaligned && (old_page[i] != new_page[i]) == differ) {
        ++i;
        --unaligned;
    }
    if (!unaligned) {
        for (; i < n; i += 8) {
            const uint64_t x = load_word(old_page + i) ^ load_word(new_page + i);
            // A zero byte of x is an equal byte: an unchanged run ends at any difference, a changed one at an
            // equal byte.
            const bool ends = differ ? ((x - ONES) & ~x & HIGHS) != 0 : x != 0;
            if (ends) {
                break;
            }
        }
        while (i < n && (old_page[i] != new_page[i]) == differ) {
            ++i;
        }
    }
    return i - start;
}

struct XbzrleState {
    ZovaMutex lock;
    std::unique_ptr<PageCache> cache;
    std::unique_ptr<uint8_t[]> zero_target_page;
    std::unique_ptr<uint8_t[]> encoded_buf;
    std::unique_ptr<uint8_t[]> current_buf;
    std::unique_ptr<uint8_t[]> decoded_buf;
};

XbzrleState& xbzrle() {
    static XbzrleState* const state = new XbzrleState;
    return *state;
}

std::unique_ptr<uint8_t[]> page_buffer() {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[TARGET_PAGE_SIZE]);
}

}  // namespace

int xbzrle_encode_buffer(std::span<const uint8_t> old_page, std::span<const uint8_t> new_page, std::span<uint8_t> out) {
    const size_t n = new_page.size();
    assert(old_page.size() == n && n % 8 == 0);
    const size_t limit = out.size();
    size_t i = 0;
    size_t d = 0;
    while (i < n) {
        if (d + 2 > limit) {
            return -1;
        }
        const size_t zrun = run_length(old_page.data(), new_page.data(), i, n, false);
        i += zrun;
        if (zrun == n) {
            return 0;
        }
        if (i == n) {
            break;
        }
        if (zrun > XBZRLE_MAX_RUN) {
            return -1;
        }
        d += size_t(uleb128_encode_small(out.data() + d, uint32_t(zrun)));
        if (d + 2 > limit) {
            return -1;
        }
        const size_t nzrun = run_length(old_page.data(), new_page.data(), i, n, true);
        if (nzrun > XBZRLE_MAX_RUN) {
            return -1;
        }
        d += size_t(uleb128_encode_small(out.data() + d, uint32_t(nzrun)));
        if (d + nzrun > limit) {
            return -1;
        }
        memcpy(out.data() + d, new_page.data() + i, nzrun);
        d += nzrun;
        i += nzrun;
    }
    return int(d);
}

int xbzrle_decode_data(std::span<const uint8_t> in, std::span<uint8_t> page) {
    const size_t slen = in.size();
    const size_t dlen = page.size();
    size_t i = 0;
    size_t d = 0;
    while (i < slen) {
        if (slen - i < 2) {
            return -1;
        }
        uint32_t zrun = 0;
        int used = uleb128_decode_small_value(in.data() + i, &zrun);
        // Only the first pair may start with no unchanged bytes.
        if (used < 0 || (zrun == 0 && i != 0)) {
            return -1;
        }
        i += size_t(used);
        d += zrun;
        if (d > dlen) {
            return -1;
        }
        if (slen - i < 2) {
            return -1;
        }
        uint32_t nzrun = 0;
        used = uleb128_decode_small_value(in.data() + i, &nzrun);
        if (used < 0 || nzrun == 0) {
            return -1;
        }
        i += size_t(used);
        if (d + nzrun > dlen || i + nzrun > slen) {
            return -1;
        }
        memcpy(page.data() + d, in.data() + i, nzrun);
        d += nzrun;
        i += nzrun;
    }
    return int(d);
}

ZovaMutex& xbzrle_lock() { return xbzrle().lock; }

namespace {

void xbzrle_free_locked(XbzrleState& x) {
    x.cache.reset();
    x.zero_target_page.reset();
    x.encoded_buf.reset();
    x.current_buf.reset();
}

}  // namespace

int xbzrle_init(uint64_t cache_size) {
    XbzrleState& x = xbzrle();
    LockGuard guard(x.lock);
    x.zero_target_page = page_buffer();
    if (!x.zero_target_page) {
        error_report_msg("%s: Error allocating zero page", "xbzrle_init");
        return -1;
    }
    memset(x.zero_target_page.get(), 0, TARGET_PAGE_SIZE);
    LocalError err;
    x.cache = cache_init(cache_size, TARGET_PAGE_SIZE, err.out());
    if (!x.cache) {
        err.report();
        xbzrle_free_locked(x);
        return -1;
    }
    x.encoded_buf = page_buffer();
    if (!x.encoded_buf) {
        error_report_msg("%s: Error allocating encoded_buf", "xbzrle_init");
        xbzrle_free_locked(x);
        return -1;
    }
    x.current_buf = page_buffer();
    if (!x.current_buf) {
        error_report_msg("%s: Error allocating current_buf", "xbzrle_init");
        xbzrle_free_locked(x);
        return -1;
    }
    return 0;
}

void xbzrle_cleanup() {
    XbzrleState& x = xbzrle();
    LockGuard guard(x.lock);
    xbzrle_free_locked(x);
}

bool xbzrle_cache_exists() { return xbzrle().cache != nullptr; }

uint64_t xbzrle_cache_size() {
    const PageCache* cache = xbzrle().cache.get();
    return cache ? cache->max_num_items * cache->item_size : 0;
}

int xbzrle_resize_cache(uint64_t new_size, Error** errp) {
    XbzrleState& x = xbzrle();
    LockGuard guard(x.lock);
    // Compared with the live cache, not the parameter, which the caller may already have changed.
    if (!x.cache || new_size == x.cache->max_num_items * x.cache->item_size) {
        return 0;
    }
    std::unique_ptr<PageCache> cache = cache_init(new_size, TARGET_PAGE_SIZE, errp);
    if (!cache) {
        return -1;
    }
    x.cache = std::move(cache);
    return 0;
}

XbzrlePage xbzrle_prepare_page(uint64_t ram_addr, const uint8_t* guest, uint64_t age, bool final_stage) {
    XbzrleState& x = xbzrle();
    PageCache* cache = x.cache.get();
    const std::span<const uint8_t> page(guest, TARGET_PAGE_SIZE);
    XbzrlePage out{.result = -1, .data = guest};
    if (!cache_lookup_hit(cache, ram_addr, age)) {
        xbzrle_counters.cache_miss++;
        if (!final_stage && cache_store_page(cache, ram_addr, page, age) == 0) {
            // The page as it is now in the cache is what the destination gets, so that the next difference is
            // taken against what it really has.
            out.data = cache_page_data(cache, ram_addr);
        }
        return out;
    }
    xbzrle_counters.pages++;
    uint8_t* prev = cache_page_data(cache, ram_addr);
    // The guest may write the page while it is encoded: work on a copy of it.
    memcpy(x.current_buf.get(), guest, TARGET_PAGE_SIZE);
    const int encoded = xbzrle_encode_buffer({prev, TARGET_PAGE_SIZE}, {x.current_buf.get(), TARGET_PAGE_SIZE},
                                             {x.encoded_buf.get(), TARGET_PAGE_SIZE});
    if (!final_stage && encoded != 0) {
        memcpy(prev, x.current_buf.get(), TARGET_PAGE_SIZE);
        out.data = prev;
    }
    if (encoded == 0) {
        trace_save_xbzrle_page_skipping();
        out.result = 0;
        return out;
    }
    if (encoded < 0) {
        trace_save_xbzrle_page_overflow();
        xbzrle_counters.overflow++;
        xbzrle_counters.bytes += TARGET_PAGE_SIZE;
        return out;
    }
    out.result = 1;
    out.encoded = {x.encoded_buf.get(), size_t(encoded)};
    return out;
}

void xbzrle_count_sent(uint64_t header_bytes, uint64_t encoded_bytes) {
    // The encoding byte and the length come with every record; the header word is not the encoding's.
    xbzrle_counters.bytes += header_bytes + encoded_bytes + 3 - 8;
}

void xbzrle_cache_zero_page(uint64_t ram_addr, uint64_t age) {
    XbzrleState& x = xbzrle();
    if (x.cache) {
        cache_store_page(x.cache.get(), ram_addr, {x.zero_target_page.get(), TARGET_PAGE_SIZE}, age);
    }
}

void xbzrle_load_setup() { xbzrle().decoded_buf = page_buffer(); }

void xbzrle_load_cleanup() { xbzrle().decoded_buf.reset(); }

std::span<uint8_t> xbzrle_decode_buffer() {
    XbzrleState& x = xbzrle();
    return x.decoded_buf ? std::span<uint8_t>(x.decoded_buf.get(), TARGET_PAGE_SIZE) : std::span<uint8_t>();
}

}  // namespace zova
