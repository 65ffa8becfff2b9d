// The write-logging filter: the log that concurrent writes and zero writes leave can be walked entry by entry.

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/util/units.h"
#include "host/block/core/block_int.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

// Drives the filter over temporary images and reads the log back as raw bytes. One test stops a
// request's log entry half way while another request completes, then walks the log from its super
// block to the last counted entry. The other hands the filter logs built by hand, and checks that
// a broken one is refused and that a sound one is continued right after its last entry. Both rest
// on the same layout: a super block sector, then for each entry a header sector and the data it
// carries.
constexpr int64_t SECTOR = 512;

// Reads through memcpy because the offset need not be aligned for the vector's bytes. Nothing is
// checked here: the caller makes sure that at + 8 lies within the log.
uint64_t le64_at(const std::vector<uint8_t>& log, size_t at) {
    uint64_t v = 0;
    memcpy(&v, log.data() + at, 8);
    return v;
}

class BlklogwritesTest : public MainLoopTest {};

TEST_F(BlklogwritesTest, ConcurrentZeroWritesAndWritesLeaveALogThatWalksEntryByEntry) {
    TempImage data(1 * MiB);
    TempImage log(0);
    // The blkdebug node sits on the log's side only, so a breakpoint there holds back log writes
    // and leaves the data image's alone. Its node name is how the test finds it below.
    BlockNode* bs = open_node(
        node_options(R"({"driver": "blklogwrites", "log-sector-size": 512, "file": {"driver": "file", )"
                     R"("filename": ")" +
                     data.path() +
                     R"("}, "log": {"driver": "blkdebug", "node-name": "logged", "image": {"driver": "file", )"
                     R"("filename": ")" +
                     log.path() + "\"}}}"),
        BDRV_O_RDWR, &error_abort);
    BdrvChild* child = bdrv_root_attach_child(bs, "root", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY,
                                              BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                              const_cast<char*>("test"), &error_abort);
    // A zero write whose log entry stops on its way to the log, and a write meanwhile; then the other way round.
    constexpr int pairs = 2;
    int done = 0;
    int failures = 0;
    std::vector<uint8_t> payload(4096, 0xab);
    // The requests run in coroutines, so they only count failures and completions; the test's own
    // body waits on the counts and asserts.
    auto zero_write = [&] {
        if (bdrv_co_pwrite_zeroes(child, 0, 8192, 0) < 0) {
            failures++;
        }
        done++;
    };
    auto write = [&] {
        ZovaIovec ziov(payload.data(), payload.size());
        if (bdrv_co_pwritev(child, 64 * KiB, 4096, &ziov, 0) < 0) {
            failures++;
        }
        done++;
    };
    BlockNode* log_node = bdrv_find_node("logged");
    ASSERT_NE(log_node, nullptr);
    for (int i = 0; i < pairs; i++) {
        // The breakpoint is set anew in each round and catches the request started first: the zero
        // write in round 0, the plain write in round 1. It must be in place before that request is
        // entered. In round 1 the wait for the second request is for done == 3, and after the
        // resume for done == 4.
        ASSERT_EQ(bdrv_debug_breakpoint(log_node, "pwritev", "stop"), 0);
        const bool zero_first = i == 0;
        aio_co_enter(zova_get_aio_context(),
                     zova_coroutine_new([&, zero_first] { zero_first ? zero_write() : write(); }));
        run_until([&] { return bdrv_debug_is_suspended(log_node, "stop"); });
        aio_co_enter(zova_get_aio_context(),
                     zova_coroutine_new([&, zero_first] { zero_first ? write() : zero_write(); }));
        // The second request ends while the first waits.
        run_until([&] { return done == 2 * i + 1; });
        ASSERT_EQ(bdrv_debug_resume(log_node, "stop"), 0);
        run_until([&] { return done == 2 * (i + 1); });
    }
    ASSERT_EQ(failures, 0);
    ASSERT_EQ(bdrv_flush(bs), 0);
    bdrv_root_unref_child(child);

    std::ifstream in(log.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), size_t(SECTOR));
    // With two pairs and one flush the super block has to count 2 * 2 + 1 = 5 entries.
    const uint64_t entries = le64_at(bytes, 16);
    EXPECT_EQ(entries, uint64_t(2 * pairs + 1));  // and the flush
    // Each entry is a sector, its data or zeros after it.
    size_t at = SECTOR;
    int zero_writes = 0;
    int writes = 0;
    for (uint64_t i = 0; i < entries; i++) {
        // Keeps the header reads below inside the file, should the count promise more entries than
        // were written.
        ASSERT_LE(at + SECTOR, bytes.size()) << "entry " << i;
        const uint64_t sector = le64_at(bytes, at);
        const uint64_t nr_sectors = le64_at(bytes, at + 8);
        const uint64_t flags = le64_at(bytes, at + 16);
        at += SECTOR;
        // A flush carries no data, so the next header follows at once.
        if (flags == 1) {
            continue;  // the flush
        }
        ASSERT_EQ(flags, 0u) << "entry " << i;
        // The zero write covers 8192 / 512 = 16 sectors from sector 0. The plain write starts at
        // 64 KiB, which is sector 128, and has 4096 / 512 = 8 sectors. The order of the entries is
        // left open; only their number is checked after the walk.
        if (sector == 0 && nr_sectors == 16) {
            zero_writes++;
            EXPECT_TRUE(std::all_of(bytes.begin() + long(at), bytes.begin() + long(at + 8192),
                                    [](uint8_t b) { return b == 0; }))
                << "entry " << i;
        } else {
            ASSERT_EQ(sector, uint64_t(128)) << "entry " << i;
            ASSERT_EQ(nr_sectors, 8u) << "entry " << i;
            writes++;
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), bytes.begin() + long(at))) << "entry " << i;
        }
        // A zero write's zeros take up room in the log as well. If one is the first entry, its
        // header is at 512, its data at 1024, and the next header at 1024 + 8192 = 9216. A wrong
        // length would make the walk take data for a header.
        at += nr_sectors * SECTOR;
    }
    EXPECT_EQ(zero_writes, pairs);
    EXPECT_EQ(writes, pairs);
}

/// A log of 512-byte sectors as the device-mapper tools write it: the super block, then each entry's sector
/// followed by its data sectors (zeros here), the super block claiming `count` entries.
std::vector<uint8_t> make_log(uint64_t count, const std::vector<std::pair<uint64_t, uint64_t>>& entries) {
    std::vector<uint8_t> log(SECTOR);
    auto put64 = [&](size_t at, uint64_t v) { memcpy(log.data() + at, &v, 8); };
    put64(0, 0x6a736677736872);  // the magic
    put64(8, 1);
    put64(16, count);
    const uint32_t sectorsize = SECTOR;
    memcpy(log.data() + 24, &sectorsize, 4);
    for (const auto& [nr_sectors, flags] : entries) {
        const size_t at = log.size();
        log.resize(at + SECTOR);
        put64(at + 8, nr_sectors);
        put64(at + 16, flags);
        // An entry with flag 4, a discard, has no data after it whatever its length. For the
        // others at most 4 sectors are really added, so a case can claim 2^55 sectors without the
        // memory for them.
        if (!(flags & 4)) {
            log.resize(log.size() + size_t(std::min<uint64_t>(nr_sectors, 4)) * SECTOR);
        }
    }
    return log;
}

TEST_F(BlklogwritesTest, AnAppendedLogMustHoldTheEntriesItCounts) {
    // In "whole", the super block takes sector 0, the first entry sectors 1 to 3 and the discard
    // sector 4, so the next entry goes to 5. With 2^55 sectors of 512 bytes the length is 2^64,
    // which is 0 in 64 bits. The same length in a discard is fine, as only its header counts: 1 +
    // 1 = 2. Cases that fail leave appended_at at zero, and it is not used.
    const struct {
        const char* what;
        std::vector<uint8_t> log;
        const char* message;  ///< Null when the log opens.
        size_t appended_at;   ///< Where the next entry goes, in sectors.
    } cases[] = {
        {"whole", make_log(2, {{2, 0}, {0, 4}}), nullptr, 5},
        {"more entries than there are", make_log(uint64_t{1} << 62, {{1, 0}}),
         "Log entry 1 lies beyond the end of the log"},
        // The position would wrap around to the log's own first sectors.
        {"data beyond its end", make_log(1, {{uint64_t{1} << 55, 0}}), "Log entry 0 lies beyond the end of the log"},
        {"a discard of any length", make_log(1, {{uint64_t{1} << 55, 4}}), nullptr, 2},
        {"bad flags", make_log(1, {{0, 16}}), "Invalid flags 0x10 in log entry 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempImage data(1 * MiB);
        TempImage log(0);
        std::ofstream(log.path(), std::ios::binary)
            .write(reinterpret_cast<const char*>(c.log.data()), std::streamsize(c.log.size()));
        LocalError err;
        // No sector size is passed: the 512 stands in the super block.
        BlockNode* bs = open_node(
            node_options(R"({"driver": "blklogwrites", "log-append": true, "file": {"driver": "file", )"
                         R"("filename": ")" +
                         data.path() + R"("}, "log": {"driver": "file", "filename": ")" + log.path() + "\"}}"),
            BDRV_O_RDWR, err.out());
        if (c.message) {
            EXPECT_FALSE(bs);
            EXPECT_STREQ(err.message(), c.message);
            // The open failed, so there is no node to attach or release.
            continue;
        }
        ASSERT_TRUE(bs) << err.message();
        BdrvChild* child = bdrv_root_attach_child(bs, "root", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY,
                                                  BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                                  const_cast<char*>("test"), &error_abort);
        std::vector<uint8_t> payload(SECTOR, 0xab);
        ASSERT_EQ(bdrv_pwrite(child, 0, SECTOR, payload.data(), 0), 0);
        // Attaching took over the reference from open_node, so this is the only release.
        bdrv_root_unref_child(child);
        // The new entry, for sector 0, and its data follow the old ones.
        const std::vector<uint8_t> entry = log.bytes(c.appended_at * SECTOR, 2 * SECTOR);
        EXPECT_EQ(le64_at(entry, 0), 0u);
        EXPECT_EQ(le64_at(entry, 8), 1u);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), entry.begin() + SECTOR));
    }
}

}  // namespace
}  // namespace zova
