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

constexpr int64_t SECTOR = 512;

uint64_t le64_at(const std::vector<uint8_t>& log, size_t at) {
    uint64_t v = 0;
    memcpy(&v, log.data() + at, 8);
    return v;
}

class BlklogwritesTest : public MainLoopTest {};

TEST_F(BlklogwritesTest, ConcurrentZeroWritesAndWritesLeaveALogThatWalksEntryByEntry) {
    TempImage data(1 * MiB);
    TempImage log(0);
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
    const uint64_t entries = le64_at(bytes, 16);
    EXPECT_EQ(entries, uint64_t(2 * pairs + 1));  // and the flush
    // Each entry is a sector, its data or zeros after it.
    size_t at = SECTOR;
    int zero_writes = 0;
    int writes = 0;
    for (uint64_t i = 0; i < entries; i++) {
        ASSERT_LE(at + SECTOR, bytes.size()) << "entry " << i;
        const uint64_t sector = le64_at(bytes, at);
        const uint64_t nr_sectors = le64_at(bytes, at + 8);
        const uint64_t flags = le64_at(bytes, at + 16);
        at += SECTOR;
        if (flags == 1) {
            continue;  // the flush
        }
        ASSERT_EQ(flags, 0u) << "entry " << i;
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
        at += nr_sectors * SECTOR;
    }
    EXPECT_EQ(zero_writes, pairs);
    EXPECT_EQ(writes, pairs);
}

}  // namespace
}  // namespace zova
