// The XBZRLE encoder and decoder, on pages built to hit each run shape, and on hostile encodings; and the page
// cache's slots and its rule for keeping young pages.

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "base/util/error.h"
#include "migration/page_cache.h"
#include "migration/xbzrle.h"

namespace zova {
namespace {

constexpr size_t PAGE = 4096;

using Page = std::vector<uint8_t>;

int encode(const Page& old_page, const Page& new_page, Page* out, size_t limit = PAGE) {
    out->assign(limit, 0xee);
    const int length = xbzrle_encode_buffer(old_page, new_page, *out);
    if (length >= 0) {
        out->resize(size_t(length));
    }
    return length;
}

/// Encoding then decoding onto the old page gives the new one.
void expect_round_trip(const Page& old_page, const Page& new_page) {
    Page encoded;
    const int length = encode(old_page, new_page, &encoded);
    ASSERT_GE(length, 0);
    Page decoded = old_page;
    if (length > 0) {
        EXPECT_GT(xbzrle_decode_data(encoded, decoded), 0);
    }
    EXPECT_EQ(decoded, new_page);
}

TEST(Xbzrle, RunShapesEncodeAsTheFormatSays) {
    const Page old_page(PAGE, 0);
    Page encoded;
    EXPECT_EQ(encode(old_page, old_page, &encoded), 0) << "an unchanged page sends nothing";

    Page last = old_page;
    last[PAGE - 1] = 0x42;
    ASSERT_EQ(encode(old_page, last, &encoded), 4);
    // Unchanged run of 4095 in two bytes, a changed run of 1, and the byte.
    EXPECT_EQ(encoded, (Page{0xff, 0x1f, 0x01, 0x42}));

    Page first = old_page;
    first[0] = 0x17;
    ASSERT_EQ(encode(old_page, first, &encoded), 3);
    EXPECT_EQ(encoded, (Page{0x00, 0x01, 0x17})) << "the first pair may start with no unchanged bytes";
}

TEST(Xbzrle, PagesRoundTripWhateverTheirRunsAndAlignment) {
    std::mt19937 random(7);
    const Page old_page = [&] {
        Page page(PAGE);
        for (uint8_t& byte : page) {
            byte = uint8_t(random());
        }
        return page;
    }();
    // Changes at every alignment against the words, single bytes next to each other, and runs across words.
    for (const auto& [start, length] : std::vector<std::pair<size_t, size_t>>{
             {0, 1}, {1, 1}, {7, 2}, {8, 8}, {13, 30}, {4000, 96}, {100, 1}, {102, 1}, {2048, 1000}}) {
        Page new_page = old_page;
        for (size_t i = start; i < start + length; ++i) {
            new_page[i] = uint8_t(~new_page[i]);
        }
        SCOPED_TRACE(start);
        expect_round_trip(old_page, new_page);
    }
    // Every other byte changed: runs of one all through.
    Page sparse = old_page;
    for (size_t i = 0; i < PAGE; i += 2) {
        sparse[i] ^= 0x5a;
    }
    Page encoded;
    EXPECT_EQ(encode(old_page, sparse, &encoded), -1) << "an encoding longer than the page overflows";
    Page big;
    EXPECT_GT(encode(old_page, sparse, &big, 3 * PAGE), 0);
    Page decoded = old_page;
    EXPECT_EQ(xbzrle_decode_data(big, decoded), int(PAGE) - 1);
    EXPECT_EQ(decoded, sparse);
}

TEST(Xbzrle, HostileEncodingsAreRefused) {
    const struct {
        const char* what;
        Page input;
    } cases[] = {
        {"ends after an unchanged run", {0x05}},
        {"ends with the length of a run", {0x05, 0x02}},
        {"changed run of length 0", {0x05, 0x00, 0x01}},
        {"unchanged run of 0 after the first pair", {0x00, 0x01, 0xaa, 0x00, 0x01, 0xbb}},
        {"second ULEB128 byte with its top bit", {0x80, 0x80, 0x01, 0xaa}},
        {"run past the end of the page", {0xff, 0x1f, 0x02, 0xaa, 0xbb}},
        {"unchanged run past the end", {0x81, 0x20, 0x01, 0xaa}},
        {"changed run longer than the input", {0x00, 0x05, 0xaa}},
    };
    for (const auto& c : cases) {
        Page page(PAGE, 0x11);
        EXPECT_EQ(xbzrle_decode_data(c.input, page), -1) << c.what;
    }
    Page page(PAGE, 0x11);
    EXPECT_EQ(xbzrle_decode_data({}, page), 0) << "an empty input covers nothing";
}

TEST(PageCache, SizesAreCheckedAndSlotsFollowTheAddress) {
    LocalError err;
    EXPECT_FALSE(cache_init(3 * PAGE, PAGE, err.out()));
    EXPECT_STREQ(err.message(), "Parameter 'cache size' expects is not a power of two number of pages");
    LocalError small;
    EXPECT_FALSE(cache_init(PAGE - 1, PAGE, small.out()));
    EXPECT_STREQ(small.message(), "Parameter 'cache size' expects is smaller than one target page size");

    std::unique_ptr<PageCache> cache = cache_init(uint64_t{64} << 20, PAGE, nullptr);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->max_num_items, 16384u);
    EXPECT_EQ(cache->allocated_items, 0u) << "buffers are made on first use";

    const Page a(PAGE, 0xa1);
    const Page b(PAGE, 0xb2);
    const uint64_t first = 5 * PAGE;
    const uint64_t same_slot = first + 16384 * PAGE;
    ASSERT_EQ(cache_store_page(cache.get(), first, a, 10), 0);
    EXPECT_TRUE(cache_lookup_hit(cache.get(), first, 11));
    EXPECT_FALSE(cache_lookup_hit(cache.get(), same_slot, 11));
    // Hit at 11: the slot stays with its page until sync 13.
    EXPECT_EQ(cache_store_page(cache.get(), same_slot, b, 12), -1);
    EXPECT_EQ(memcmp(cache_page_data(cache.get(), first), a.data(), PAGE), 0);
    EXPECT_EQ(cache_store_page(cache.get(), same_slot, b, 13), 0);
    EXPECT_TRUE(cache_lookup_hit(cache.get(), same_slot, 13));
    EXPECT_FALSE(cache_lookup_hit(cache.get(), first, 13));
    EXPECT_EQ(memcmp(cache_page_data(cache.get(), same_slot), b.data(), PAGE), 0);
    EXPECT_EQ(cache->allocated_items, 1u);
}

/// The memory of this process that is resident, in bytes.
uint64_t resident_bytes() {
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long size = 0;
    unsigned long resident = 0;
    EXPECT_EQ(fscanf(statm, "%lu %lu", &size, &resident), 2);
    fclose(statm);
    return uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE));
}

/// A cache may be set far larger than the guest's memory, or the host's: only the slots that hold a page cost, so a
/// size that the host can address, but not back, is no reason to end the program.
TEST(PageCache, ALargeCacheTakesMemoryOnlyForThePagesItHolds) {
    const uint64_t before = resident_bytes();
    // 4 Mi slots, whose items alone would be 96 MiB.
    std::unique_ptr<PageCache> cache = cache_init(uint64_t{16} << 30, PAGE, nullptr);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->max_num_items, uint64_t{4} << 20);
    EXPECT_FALSE(cache_lookup_hit(cache.get(), 0, 1)) << "a slot never used holds no page, not page 0";
    const Page page(PAGE, 0x5a);
    for (uint64_t i = 0; i < 64; ++i) {
        ASSERT_EQ(cache_store_page(cache.get(), i * 65536 * PAGE, page, 1), 0);
    }
    EXPECT_LT(resident_bytes() - before, uint64_t{16} << 20);
    EXPECT_TRUE(cache_lookup_hit(cache.get(), 63 * 65536 * PAGE, 2));
    EXPECT_EQ(cache->allocated_items, 64u);
}

}  // namespace
}  // namespace zova
