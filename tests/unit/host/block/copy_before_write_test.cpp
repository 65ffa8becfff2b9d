// The copy-before-write filter and the snapshot-access view over it: reads of the view with registered
// buffers, readers of one range at once, and discards of the view that do not cover whole clusters; and the
// block-copy engine under it, whose calls their owners free.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/util/units.h"
#include "host/block/core/block_copy.h"
#include "host/block/core/block_int.h"
#include "host/block/filters/copy_before_write.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

constexpr int64_t SIZE = 1 * MiB;
constexpr int64_t CLUSTER = 64 * KiB;

class CopyBeforeWriteTest : public MainLoopTest {
protected:
    CopyBeforeWriteTest() : source_(SIZE), target_(SIZE) {
        std::vector<uint8_t> pattern(static_cast<size_t>(SIZE));
        for (size_t i = 0; i < pattern.size(); i++) {
            pattern[i] = uint8_t(i / 512 + 1);
        }
        FILE* f = fopen(source_.path().c_str(), "r+b");
        EXPECT_TRUE(f);
        EXPECT_EQ(fwrite(pattern.data(), 1, pattern.size(), f), pattern.size());
        fclose(f);
        before_ = pattern;
        static int serial;
        const std::string n = std::to_string(serial++);
        cbw_ = open_node(node_options(R"({"driver": "copy-before-write", "node-name": "cbw)" + n +
                                      R"(", "file": {"driver": "file", "filename": ")" + source_.path() +
                                      R"("}, "target": {"driver": "file", "filename": ")" + target_.path() + "\"}}"),
                         BDRV_O_RDWR, &error_abort);
        view_ = open_node(node_options(R"({"driver": "snapshot-access", "file": "cbw)" + n + "\"}"),
                          BDRV_O_RDWR | BDRV_O_UNMAP, &error_abort);
        guest_ = bdrv_root_attach_child(cbw_, "guest", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY,
                                        BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                        const_cast<char*>("guest"), &error_abort);
        reader_ = bdrv_root_attach_child(view_, "reader", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY,
                                         BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                         const_cast<char*>("reader"), &error_abort);
    }
    ~CopyBeforeWriteTest() override {
        bdrv_root_unref_child(reader_);
        bdrv_root_unref_child(guest_);
    }

    std::vector<uint8_t> read_view(int64_t offset, int64_t bytes, int* ret, BdrvReqFlags flags = 0) {
        std::vector<uint8_t> buf(static_cast<size_t>(bytes));
        *ret = bdrv_pread(reader_, offset, bytes, buf.data(), flags);
        return buf;
    }
    std::vector<uint8_t> old(int64_t offset, int64_t bytes) {
        return {before_.begin() + offset, before_.begin() + offset + bytes};
    }

    TempImage source_;
    TempImage target_;
    std::vector<uint8_t> before_;
    BlockNode* cbw_ = nullptr;
    BlockNode* view_ = nullptr;
    BdrvChild* guest_ = nullptr;
    BdrvChild* reader_ = nullptr;
};

TEST_F(CopyBeforeWriteTest, TheViewReadsIntoRegisteredGuestBuffersAndFromAnOffsetIntoAVector) {
    int ret = 1;
    const std::vector<uint8_t> got = read_view(0, 4 * KiB, &ret, BDRV_REQ_REGISTERED_BUF);
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(got == old(0, 4 * KiB));
    // A read that starts 100 bytes into a vector leaves those bytes alone.
    std::vector<uint8_t> buf(100 + 8 * KiB, 0xcc);
    ZovaIovec ziov(buf.data(), buf.size());
    bool done = false;
    aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&] {
                     ret = bdrv_co_preadv_part(reader_, 4 * KiB, 8 * KiB, &ziov, 100, 0);
                     done = true;
                 }));
    run_until([&] { return done; });
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 100), std::vector<uint8_t>(100, 0xcc));
    EXPECT_TRUE(std::vector<uint8_t>(buf.begin() + 100, buf.end()) == old(4 * KiB, 8 * KiB));
}

TEST_F(CopyBeforeWriteTest, ReadersOfOneRangeReadAtOnceAndAWriteWaitsForThem) {
    // Four readers of overlapping ranges of data still in the source, and a guest write over them.
    const std::vector<uint8_t> fresh(static_cast<size_t>(CLUSTER), 0xee);
    int done = 0;
    int failures = 0;
    for (int r = 0; r < 4; r++) {
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&, r] {
                         std::vector<uint8_t> buf(static_cast<size_t>(2 * CLUSTER));
                         const int64_t at = r * 4 * KiB;
                         ZovaIovec ziov(buf.data(), buf.size());
                         if (bdrv_co_preadv(reader_, at, int64_t(buf.size()), &ziov, 0) != 0 ||
                             buf != old(at, int64_t(buf.size()))) {
                             failures++;
                         }
                         done++;
                     }));
    }
    aio_co_enter(zova_get_aio_context(), zova_coroutine_new([&] {
                     std::vector<uint8_t> data = fresh;
                     ZovaIovec ziov(data.data(), data.size());
                     if (bdrv_co_pwritev(guest_, 0, CLUSTER, &ziov, 0) != 0) {
                         failures++;
                     }
                     done++;
                 }));
    run_until([&] { return done == 5; });
    EXPECT_EQ(failures, 0);
    int ret = 1;
    EXPECT_TRUE(read_view(0, 2 * CLUSTER, &ret) == old(0, 2 * CLUSTER));
    EXPECT_EQ(ret, 0);
}

TEST_F(CopyBeforeWriteTest, ADiscardOfTheViewDropsOnlyTheWholeClustersItCovers) {
    int ret = 1;
    // Half of cluster 0, all of cluster 1, half of cluster 2.
    ret = bdrv_pdiscard(reader_, CLUSTER / 2, 2 * CLUSTER);
    EXPECT_EQ(ret, 0);
    read_view(CLUSTER, CLUSTER, &ret);
    EXPECT_EQ(ret, -EACCES);
    EXPECT_TRUE(read_view(0, CLUSTER, &ret) == old(0, CLUSTER));
    EXPECT_EQ(ret, 0);
    EXPECT_TRUE(read_view(2 * CLUSTER, CLUSTER, &ret) == old(2 * CLUSTER, CLUSTER));
    EXPECT_EQ(ret, 0);
    // Less than a cluster leaves the view as it is.
    EXPECT_EQ(bdrv_pdiscard(reader_, 3 * CLUSTER + 512, CLUSTER - 1024), 0);
    EXPECT_TRUE(read_view(3 * CLUSTER, CLUSTER, &ret) == old(3 * CLUSTER, CLUSTER));
    EXPECT_EQ(ret, 0);
}

/// The test format with the cluster size that `sized_cluster` gives, as a target.
int sized_cluster = 0;
const BlockDriver sized_cow_driver = [] {
    BlockDriver d = test_cow_driver;
    d.format_name = "sized-cow";
    d.bdrv_probe = nullptr;
    d.bdrv_get_info = [](BlockNode*, BlockDriverInfo* bdi) {
        bdi->cluster_size = sized_cluster;
        return 0;
    };
    return d;
}();

TEST_F(CopyBeforeWriteTest, TheTargetsClusterSizeMustBeAPowerOfTwoAndMayExceedTheMemoryBudget) {
    bdrv_register(&sized_cow_driver);
    TempImage target(0);
    struct Case {
        int cluster;
        const char* error;  ///< Null when the filter opens.
    };
    for (const Case& c :
         {Case{96 * 1024, "Cannot create block-copy-state: Cluster size 98304 of the target is not a power of two"},
          Case{256 * 1024 * 1024, nullptr}}) {
        SCOPED_TRACE(c.cluster);
        sized_cluster = c.cluster;
        test_cow_create(target.path(), 512 * MiB);
        TempImage source(512 * MiB);
        LocalError err;
        BlockNode* cbw = open_node(
            node_options(R"({"driver": "copy-before-write", "file": {"driver": "file", "filename": ")" + source.path() +
                         R"("}, "target": {"driver": "sized-cow", "file": {"driver": "file", )"
                         R"("filename": ")" +
                         target.path() + "\"}}}"),
            BDRV_O_RDWR, err.out());
        if (c.error) {
            EXPECT_EQ(cbw, nullptr);
            EXPECT_STREQ(err.message(), c.error);
            continue;
        }
        ASSERT_NE(cbw, nullptr) << err.message();
        // A write copies its whole cluster first, more than the usual budget of copies in flight.
        BdrvChild* guest = bdrv_root_attach_child(cbw, "guest", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY,
                                                  BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                                                  const_cast<char*>("guest"), &error_abort);
        const std::vector<uint8_t> data(4096, 0x42);
        EXPECT_EQ(bdrv_pwrite(guest, 0, 4096, data.data(), 0), 0);
        bdrv_root_unref_child(guest);
    }
    bdrv_unregister(&sized_cow_driver);
}

/// A filter that holds the last reference to its source lets it go after its own copy state, whose bitmap lies
/// on the source.
TEST_F(CopyBeforeWriteTest, DroppingAFilterThatHeldItsSourcesLastReference) {
    TempImage source_file(SIZE);
    TempImage target_file(SIZE);
    BlockNode* source = open_node(file_options(source_file.path()), BDRV_O_RDWR, &error_abort);
    BlockNode* target = open_node(file_options(target_file.path()), BDRV_O_RDWR, &error_abort);
    BlockCopyState* bcs = nullptr;
    BlockNode* cbw = bdrv_cbw_append(source, target, nullptr, &bcs, &error_abort);
    const size_t nodes = all_nodes().size();
    bdrv_unref(source);
    EXPECT_EQ(all_nodes().size(), nodes);
    bdrv_cbw_drop(cbw);
    EXPECT_EQ(all_nodes().size(), nodes - 2);
    bdrv_unref(target);
}

class BlockCopyTest : public MainLoopTest {};

// A call is done with its record before it says it has finished, so its owner may free it from the callback.
TEST_F(BlockCopyTest, ACallMayBeFreedFromItsCallback) {
    TempImage source_file(SIZE);
    TempImage target_file(SIZE);
    BlockNode* source = open_node(file_options(source_file.path()), BDRV_O_RDWR, &error_abort);
    BlockNode* target = open_node(file_options(target_file.path()), BDRV_O_RDWR, &error_abort);
    BdrvChild* from = bdrv_root_attach_child(source, "source", &test_parent, BDRV_CHILD_DATA, BLK_PERM_CONSISTENT_READ,
                                             BLK_PERM_ALL, const_cast<char*>("source"), &error_abort);
    BdrvChild* to = bdrv_root_attach_child(target, "target", &test_parent, BDRV_CHILD_DATA, BLK_PERM_WRITE,
                                           BLK_PERM_ALL, const_cast<char*>("target"), &error_abort);
    BlockCopyState* s = block_copy_state_new(from, to, nullptr, &error_abort);
    // Calls over ranges of their own, in flight together, each freed by its callback. The allocations made right
    // after the free, filled with a pattern, take the memory it gave back, so a record used after its free shows
    // without a sanitizer too.
    struct Owner {
        BlockCopyCallState* call = nullptr;
        int* finished = nullptr;
        std::vector<std::unique_ptr<uint8_t[]>>* reuse = nullptr;
    };
    int finished = 0;
    std::vector<std::unique_ptr<uint8_t[]>> reuse;
    reuse.reserve(3 * 64);
    Owner owners[3];
    for (int i = 0; i < 3; i++) {
        owners[i] = {nullptr, &finished, &reuse};
        Owner* owner = &owners[i];
        owner->call = block_copy_async(s, i * CLUSTER, CLUSTER, 1, 0, [owner] {
            block_copy_call_free(owner->call);
            for (size_t size = 16; size <= 64 * 16; size += 16) {
                owner->reuse->push_back(std::make_unique<uint8_t[]>(size));
                memset(owner->reuse->back().get(), 0xa5, size);
            }
            ++*owner->finished;
        });
    }
    run_until([&] { return finished == 3; });
    block_copy_state_free(s);
    bdrv_root_unref_child(to);
    bdrv_root_unref_child(from);
}

}  // namespace
}  // namespace zova
