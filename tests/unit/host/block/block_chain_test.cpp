// Backing chains, reopen and moves between contexts: unaligned requests from many coroutines through a chain
// agree with a plain model, also while the nodes are reopened or moved to another thread's context.

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/async/aio_context.h"
#include "base/util/units.h"
#include "host/block/core/block_backend.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

constexpr int64_t DISK_SIZE = 64 * 1024;
constexpr int WORKERS = 6;
constexpr int64_t STRIPE = 700;

/// Each worker owns every WORKERS-th stripe, so its model bytes are its own.
struct Workload {
    BlockBackend* blk;
    std::vector<uint8_t>* model;
    int rounds = 40;
    std::atomic<int> done{0};
    std::atomic<int> failures{0};
};

void run_worker(Workload* w, int index, unsigned seed) {
    std::mt19937 rng(seed);
    const int64_t stripes = DISK_SIZE / STRIPE;
    for (int i = 0; i < w->rounds; i++) {
        // As a device does: each request is sent from the backend's context, wherever that is now.
        aio_co_move_self(blk_get_aio_context(w->blk));
        const int64_t stripe = index + WORKERS * static_cast<int64_t>(rng() % (stripes / WORKERS));
        const int64_t offset = stripe * STRIPE + rng() % STRIPE;
        const int64_t bytes = 1 + rng() % (stripe * STRIPE + STRIPE - offset);
        std::vector<uint8_t> buf(static_cast<size_t>(bytes));
        int ret = 0;
        switch (rng() % 4) {
        case 0:
            ret = blk_co_pread(w->blk, offset, bytes, buf.data(), 0);
            if (ret == 0 && memcmp(buf.data(), w->model->data() + offset, buf.size()) != 0) {
                ADD_FAILURE() << "read of " << bytes << " at " << offset << " disagrees with the model";
            }
            break;
        case 1:
            for (auto& byte : buf) {
                byte = static_cast<uint8_t>(rng() | 1);
            }
            memcpy(w->model->data() + offset, buf.data(), buf.size());
            ret = blk_co_pwrite(w->blk, offset, bytes, buf.data(), 0);
            break;
        case 2:
            memset(w->model->data() + offset, 0, buf.size());
            ret = blk_co_pwrite_zeroes(w->blk, offset, bytes, 0);
            break;
        default: {
            // Whole sectors inside the range are discarded, and read as zeros afterwards.
            const int64_t start = align_up(offset, BDRV_SECTOR_SIZE);
            const int64_t end = align_down(offset + bytes, BDRV_SECTOR_SIZE);
            if (start < end) {
                memset(w->model->data() + start, 0, static_cast<size_t>(end - start));
            }
            ret = blk_co_pdiscard(w->blk, offset, bytes);
            break;
        }
        }
        if (ret < 0) {
            w->failures++;
        }
    }
    w->done++;
}

class BlockChainTest : public MainLoopTest {
protected:
    BlockChainTest() { bdrv_register(&test_cow_driver); }
    ~BlockChainTest() override { bdrv_unregister(&test_cow_driver); }

    /// The nodes that the case made: those that the process had before it, the drives that other cases keep, are not
    /// its own.
    std::vector<BlockNode*> own_nodes() const {
        std::vector<BlockNode*> nodes = all_nodes();
        std::erase_if(nodes, [this](BlockNode* bs) { return std::ranges::find(earlier_, bs) != earlier_.end(); });
        return nodes;
    }

    /// Starts the workers in the backend's context.
    void start_workers(Workload* w) {
        for (int i = 0; i < WORKERS; i++) {
            aio_co_enter(blk_get_aio_context(w->blk), zova_coroutine_new([w, i] { run_worker(w, i, 77 + i); }));
        }
    }

    /// Polls the main loop without sleeping until `done`: workers that finish in the other thread do not wake it.
    template <class F>
    static void wait_for(F done) {
        while (!done()) {
            main_loop_wait(true);
        }
    }

    static void check_whole_disk(BlockBackend* blk, const std::vector<uint8_t>& model) {
        std::vector<uint8_t> all(model.size());
        ASSERT_EQ(blk_pread(blk, 0, static_cast<int64_t>(all.size()), all.data(), 0), 0);
        EXPECT_TRUE(all == model);
    }

    /// A base image of random bytes under a new overlay; the model starts as the base.
    void make_chain(std::vector<uint8_t>* model) {
        model->resize(DISK_SIZE);
        std::mt19937 rng(5);
        for (auto& byte : *model) {
            byte = static_cast<uint8_t>(rng());
        }
        FILE* f = fopen(base_.path().c_str(), "wb");
        fwrite(model->data(), 1, model->size(), f);
        fclose(f);
        test_cow_create(top_.path(), DISK_SIZE, base_.path(), "raw");
    }

    BlockBackend* open_top(int flags = BDRV_O_RDWR) {
        const std::string json = R"({"driver": "test-cow", "node-name": "top", "file": {"driver": "file", )"
                                 R"("filename": ")" +
                                 top_.path() + R"("}})";
        BlockBackend* blk = blk_new_open(nullptr, nullptr, node_options(json), flags, &error_abort);
        return blk;
    }

    TempImage base_{0};
    TempImage top_{0};
    const std::vector<BlockNode*> earlier_ = all_nodes();
};

TEST_F(BlockChainTest, RequestsThroughABackingChainAgreeWithTheModel) {
    std::vector<uint8_t> model;
    make_chain(&model);
    BlockBackend* blk = open_top();
    BlockNode* top = blk_root_bs(blk);
    ASSERT_NE(top->backing, nullptr);
    EXPECT_STREQ(bdrv_get_format_name(top->backing->bs), "raw");
    EXPECT_TRUE(bdrv_is_read_only(top->backing->bs));
    EXPECT_EQ(top->auto_backing_file, base_.path());
    EXPECT_EQ(bdrv_find_backing_image(top, base_.path().c_str()), top->backing->bs);
    EXPECT_EQ(bdrv_find_base(top), top->backing->bs);
    // The backing node is kept from being resized or written by the image's users.
    LocalError err;
    EXPECT_TRUE(bdrv_op_is_blocked(top->backing->bs, BLOCK_OP_TYPE_RESIZE, err.out()));
    EXPECT_STREQ(err.message(), ("Node '" + top->backing->bs->node_name +
                                 "' is busy: node is used as backing hd of "
                                 "'top'")
                                    .c_str());
    EXPECT_FALSE(bdrv_op_is_blocked(top->backing->bs, BLOCK_OP_TYPE_STREAM, nullptr));

    Workload w{.blk = blk, .model = &model};
    start_workers(&w);
    run_until([&] { return w.done == WORKERS; });
    EXPECT_EQ(w.failures, 0);
    check_whole_disk(blk, model);
    blk_unref(blk);
}

TEST_F(BlockChainTest, BlockStatusFollowsTheChain) {
    std::vector<uint8_t> model;
    make_chain(&model);
    BlockBackend* blk = open_top();
    BlockNode* top = blk_root_bs(blk);
    BlockNode* base = top->backing->bs;
    // Sectors 2-3 are written into the overlay; a zero write lands in sector 8.
    std::vector<uint8_t> buf(700, 0x5a);
    ASSERT_EQ(blk_pwrite(blk, 1100, 700, buf.data(), 0), 0);
    ASSERT_EQ(blk_pwrite_zeroes(blk, 4096 + 100, 10, 0), 0);

    struct Case {
        int64_t offset, bytes;
        int allocated;
        int64_t pnum;
    };
    for (const Case& c : std::vector<Case>{{0, 4096, 0, 1024},
                                           {1024, 4096, 1, 1024},
                                           {1500, 100, 1, 100},
                                           {2048, 1024, 0, 1024},
                                           {4096, 4096, 1, 512},
                                           {DISK_SIZE - 512, 4096, 0, 512}}) {
        SCOPED_TRACE(c.offset);
        int64_t pnum = -1;
        EXPECT_EQ(bdrv_is_allocated(top, c.offset, c.bytes, &pnum), c.allocated);
        EXPECT_EQ(pnum, c.pnum);
    }
    // Above the base everything is allocated somewhere; the second layer answers for what the top lacks.
    int64_t pnum = 0;
    EXPECT_EQ(bdrv_is_allocated_above(top, nullptr, false, 0, 4096, &pnum), 2);
    EXPECT_EQ(pnum, 1024);
    EXPECT_EQ(bdrv_is_allocated_above(top, base, false, 0, 4096, &pnum), 0);
    EXPECT_EQ(pnum, 1024);

    // The overlay's data lies after its header in its file; data below it comes from the base's file.
    int64_t map = 0;
    BlockNode* file = nullptr;
    int ret = bdrv_block_status_above(top, nullptr, 1024, 1024, &pnum, &map, &file);
    EXPECT_EQ(ret & (BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID), BDRV_BLOCK_DATA | BDRV_BLOCK_OFFSET_VALID);
    EXPECT_EQ(map, 4096 + 1024);
    EXPECT_EQ(file, top->file->bs);
    ret = bdrv_block_status_above(top, nullptr, 0, 1024, &pnum, &map, &file);
    EXPECT_TRUE(ret & BDRV_BLOCK_DATA);
    EXPECT_EQ(pnum, 1024);
    EXPECT_EQ(file, base->file->bs);
    // Past the end there is nothing.
    EXPECT_EQ(bdrv_block_status(top, DISK_SIZE, 512, &pnum, nullptr, nullptr), BDRV_BLOCK_EOF);
    EXPECT_EQ(pnum, 0);
    blk_unref(blk);
}

TEST_F(BlockChainTest, HolesInTheFileAndNullNodesReadAsZeros) {
    // A sparse file with data only in its second 64 KiB, seen through a raw node.
    TempImage image(256 * 1024);
    const std::string json = R"({"driver": "raw", "file": {"driver": "file", "filename": ")" + image.path() + R"("}})";
    BlockBackend* blk = blk_new_open(nullptr, nullptr, node_options(json), BDRV_O_RDWR, &error_abort);
    std::vector<uint8_t> buf(64 * 1024, 0x33);
    ASSERT_EQ(blk_pwrite(blk, 64 * 1024, 64 * 1024, buf.data(), 0), 0);
    ASSERT_EQ(blk_flush(blk), 0);
    BlockNode* bs = blk_root_bs(blk);
    int64_t pnum = 0;
    int64_t map = 0;
    BlockNode* file = nullptr;
    int ret = bdrv_block_status_above(bs, nullptr, 0, 256 * 1024, &pnum, &map, &file);
    if (!(ret & BDRV_BLOCK_ZERO)) {
        GTEST_SKIP() << "this file system keeps no map of holes";
    }
    EXPECT_EQ(pnum, 64 * 1024);
    EXPECT_EQ(file, bs->file->bs);
    ret = bdrv_block_status_above(bs, nullptr, 64 * 1024 + 100, 256 * 1024, &pnum, &map, &file);
    EXPECT_EQ(ret & (BDRV_BLOCK_DATA | BDRV_BLOCK_ZERO), BDRV_BLOCK_DATA);
    EXPECT_EQ(pnum, 64 * 1024 - 100);
    EXPECT_EQ(map, 64 * 1024 + 100);
    blk_unref(blk);

    for (const bool zeroes : {false, true}) {
        std::string null_json = R"({"driver": "null-co", "size": 4096, "read-zeroes": )";
        null_json += zeroes ? "true}" : "false}";
        BlockBackend* null_blk = blk_new_open(nullptr, nullptr, node_options(null_json), 0, &error_abort);
        ret = bdrv_block_status(blk_root_bs(null_blk), 0, 4096, &pnum, nullptr, nullptr);
        EXPECT_EQ((ret & BDRV_BLOCK_ZERO) != 0, zeroes);
        EXPECT_EQ(ret & BDRV_BLOCK_DATA, 0);
        blk_unref(null_blk);
    }
}

TEST_F(BlockChainTest, CopyOnReadDownToABottomReadsPastTheEndOfAShorterBackingFile) {
    // A 64 KiB base under a 256 KiB overlay; the filter copies what comes from the base only.
    std::vector<uint8_t> base(64 * 1024, 0x5a);
    FILE* f = fopen(base_.path().c_str(), "wb");
    fwrite(base.data(), 1, base.size(), f);
    fclose(f);
    test_cow_create(top_.path(), 256 * 1024, base_.path(), "raw");
    const std::string json = R"({"driver": "copy-on-read", "bottom": "short-base", "file": {"driver": "test-cow", )"
                             R"("file": {"driver": "file", "filename": ")" +
                             top_.path() +
                             R"("}, "backing": {"driver": "raw", "node-name": "short-base", )"
                             R"("file": {"driver": "file", "filename": ")" +
                             base_.path() + R"("}}}})";
    BlockBackend* blk = blk_new_open(nullptr, nullptr, node_options(json), BDRV_O_RDWR, &error_abort);
    // Across the end of the base: its data, then what lies beyond it, zeros, and nothing of the buffer's own.
    std::vector<uint8_t> buf(64 * 1024, 0xaa);
    ASSERT_EQ(blk_pread(blk, 32 * 1024, 64 * 1024, buf.data(), 0), 0);
    std::vector<uint8_t> expected(64 * 1024, 0);
    std::fill(expected.begin(), expected.begin() + 32 * 1024, 0x5a);
    EXPECT_TRUE(buf == expected);
    blk_unref(blk);
}

TEST_F(BlockChainTest, ABackingFileThatIsAlreadyInTheChainIsRefused) {
    // An image over itself, and two images over each other.
    test_cow_create(top_.path(), 4096, top_.path(), "test-cow");
    LocalError err;
    EXPECT_EQ(bdrv_open(top_.path().c_str(), nullptr, nullptr, 0, err.out()), nullptr);
    EXPECT_NE(strstr(err.message(), "is already open above it in the chain"), nullptr) << err.message();
    test_cow_create(top_.path(), 4096, base_.path(), "test-cow");
    test_cow_create(base_.path(), 4096, top_.path(), "test-cow");
    err.reset();
    EXPECT_EQ(bdrv_open(top_.path().c_str(), nullptr, nullptr, 0, err.out()), nullptr);
    EXPECT_NE(strstr(err.message(), "is already open above it in the chain"), nullptr) << err.message();
    EXPECT_TRUE(own_nodes().empty());
}

TEST_F(BlockChainTest, ReopenWithRequestsInFlight) {
    std::vector<uint8_t> model;
    make_chain(&model);
    BlockBackend* blk = open_top();
    BlockNode* top = blk_root_bs(blk);
    BlockNode* base = top->backing->bs;

    Workload w{.blk = blk, .model = &model, .rounds = 80};
    start_workers(&w);
    // Requests wait while the reopen runs, and go on afterwards.
    Ref<ZDict> opts = node_options(R"({"detect-zeroes": "on"})");
    EXPECT_EQ(bdrv_reopen(top, opts, true, &error_abort), 0);
    EXPECT_EQ(top->detect_zeroes, 1);
    // A writer is attached, so the image cannot become read-only, and nothing changes.
    LocalError err;
    EXPECT_LT(bdrv_reopen_set_read_only(top, true, err.out()), 0);
    EXPECT_STREQ(err.message(), "Read-only block node 'top' cannot support read-write users");
    EXPECT_FALSE(bdrv_is_read_only(top));
    EXPECT_EQ(top->backing->bs, base);
    run_until([&] { return w.done == WORKERS; });
    EXPECT_EQ(w.failures, 0);
    check_whole_disk(blk, model);

    // Options that are not given go back to their defaults only where they may.
    err.reset();
    EXPECT_LT(bdrv_reopen(top,
                          node_options(R"({"driver": "test-cow", "file": ")" + top->file->bs->node_name +
                                       R"(", "backing": ")" + base->node_name + R"(", "size": 5})"),
                          false, err.out()),
              0);
    EXPECT_STREQ(err.message(), "Cannot change the option 'size'");
    err.reset();
    EXPECT_LT(bdrv_reopen(top, node_options(R"({"driver": "test-cow"})"), false, err.out()), 0);
    EXPECT_STREQ(err.message(), "backing is missing for 'top'");
    EXPECT_EQ(top->backing->bs, base);

    // Dropping the backing node, and putting it back.
    blk_set_perm(blk, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, &error_abort);
    const std::string base_name = base->node_name;
    bdrv_ref(base);
    EXPECT_EQ(bdrv_reopen(top, node_options(R"({"backing": null})"), true, &error_abort), 0);
    EXPECT_EQ(top->backing, nullptr);
    std::vector<uint8_t> sector(512);
    ASSERT_EQ(blk_pread(blk, DISK_SIZE - 512, 512, sector.data(), 0), 0);
    bdrv_unref(base);
    blk_unref(blk);
}

TEST_F(BlockChainTest, MovingToAnotherThreadWithRequestsInFlight) {
    std::vector<uint8_t> model;
    make_chain(&model);
    BlockBackend* blk = open_top();
    blk_permit_aio_context_change(blk);
    LoopThread thread;

    Workload w{.blk = blk, .model = &model, .rounds = 120};
    start_workers(&w);
    ASSERT_EQ(blk_set_aio_context(blk, thread.ctx(), &error_abort), 0);
    BlockNode* top = blk_root_bs(blk);
    EXPECT_EQ(bdrv_get_aio_context(top), thread.ctx());
    EXPECT_EQ(bdrv_get_aio_context(top->backing->bs), thread.ctx());
    EXPECT_EQ(bdrv_get_aio_context(top->file->bs), thread.ctx());
    wait_for([&] { return w.done == WORKERS; });
    EXPECT_EQ(w.failures, 0);

    // And back, with new requests that start in the thread.
    Workload again{.blk = blk, .model = &model};
    {
        AioContextGuard guard(thread.ctx());
        start_workers(&again);
    }
    {
        AioContextGuard guard(thread.ctx());
        ASSERT_EQ(blk_set_aio_context(blk, zova_get_aio_context(), &error_abort), 0);
    }
    wait_for([&] { return again.done == WORKERS; });
    EXPECT_EQ(again.failures, 0);
    check_whole_disk(blk, model);
    blk_unref(blk);
}

TEST_F(BlockChainTest, AFilterPutAboveANodeInAnotherThreadJoinsItsContext) {
    // As a stream or a backup does above a disk that an IOThread serves.
    std::vector<uint8_t> model;
    make_chain(&model);
    // The backend stands for a device's, which stays in its thread.
    BlockBackend* blk = open_top();
    LoopThread thread;
    ASSERT_EQ(blk_set_aio_context(blk, thread.ctx(), &error_abort), 0);
    BlockNode* top = blk_root_bs(blk);
    Workload w{.blk = blk, .model = &model};
    {
        AioContextGuard guard(thread.ctx());
        start_workers(&w);
        BlockNode* filter = bdrv_insert_node(top, node_options(R"({"driver": "copy-on-read", "file": "top"})"),
                                             BDRV_O_RDWR, &error_abort);
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(blk_root_bs(blk), filter);
        EXPECT_EQ(bdrv_get_aio_context(filter), thread.ctx());
        ASSERT_EQ(bdrv_drop_filter(filter, &error_abort), 0);
        bdrv_unref(filter);
        EXPECT_EQ(blk_root_bs(blk), top);
    }
    wait_for([&] { return w.done == WORKERS; });
    EXPECT_EQ(w.failures, 0);
    AioContextGuard guard(thread.ctx());
    check_whole_disk(blk, model);
    blk_unref(blk);
}

TEST_F(BlockChainTest, ANewParentAndItsChildAreBroughtIntoOneContext) {
    std::vector<uint8_t> model;
    make_chain(&model);
    const std::string json = R"({"driver": "test-cow", "node-name": "top", "file": {"driver": "file", )"
                             R"("filename": ")" +
                             top_.path() + R"("}})";
    BlockNode* top = open_node(node_options(json), BDRV_O_RDWR, &error_abort);
    LoopThread thread;
    const auto all_in = [this](AioContext* ctx) {
        const std::vector<BlockNode*> nodes = own_nodes();
        return std::all_of(nodes.begin(), nodes.end(),
                           [ctx](BlockNode* bs) { return bdrv_get_aio_context(bs) == ctx; });
    };

    // Nothing else holds the chain: it moves into the context of its new user, and back once it is left.
    BlockBackend* user = blk_new(thread.ctx(), BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(user, top, &error_abort), 0);
    EXPECT_TRUE(all_in(thread.ctx()));
    EXPECT_EQ(blk_get_aio_context(user), thread.ctx());
    {
        AioContextGuard guard(thread.ctx());
        std::vector<uint8_t> sector(512);
        ASSERT_EQ(blk_pread(user, 0, 512, sector.data(), 0), 0);
        EXPECT_TRUE(std::equal(sector.begin(), sector.end(), model.begin()));
        blk_remove_bs(user);
    }
    EXPECT_TRUE(all_in(zova_get_aio_context()));
    blk_unref(user);

    // A user that cannot follow keeps the chain where it is: a new user that may move follows it instead, one
    // that may not is refused with the first error.
    bdrv_ref(top);
    BdrvChild* pinned = bdrv_root_attach_child(top, "root", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, 0,
                                               BLK_PERM_ALL, const_cast<char*>("the pinned user"), &error_abort);
    BlockBackend* follower = blk_new(thread.ctx(), 0, BLK_PERM_ALL);
    blk_permit_aio_context_change(follower);
    ASSERT_EQ(blk_insert_bs(follower, top, &error_abort), 0);
    EXPECT_EQ(blk_get_aio_context(follower), zova_get_aio_context());
    BlockBackend* fixed = blk_new(thread.ctx(), 0, BLK_PERM_ALL);
    LocalError err;
    EXPECT_LT(blk_insert_bs(fixed, top, err.out()), 0);
    EXPECT_STREQ(err.message(), "Changing iothreads is not supported by the pinned user");
    EXPECT_EQ(blk_root_bs(fixed), nullptr);
    EXPECT_EQ(blk_get_aio_context(fixed), thread.ctx());
    EXPECT_TRUE(all_in(zova_get_aio_context()));
    for (BlockNode* bs : own_nodes()) {
        EXPECT_EQ(bs->quiesce_counter, 0);
    }
    blk_unref(fixed);
    blk_unref(follower);
    bdrv_root_unref_child(pinned);
    bdrv_unref(top);
}

TEST_F(BlockChainTest, AMoveThatAParentRefusesChangesNothing) {
    std::vector<uint8_t> model;
    make_chain(&model);
    BlockBackend* blk = open_top();
    // A second user of the backing node that cannot follow.
    BlockNode* base = blk_root_bs(blk)->backing->bs;
    bdrv_ref(base);
    BdrvChild* pinned = bdrv_root_attach_child(base, "root", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, 0,
                                               BLK_PERM_ALL, const_cast<char*>("the pinned user"), &error_abort);
    blk_permit_aio_context_change(blk);
    LoopThread thread;
    LocalError err;
    EXPECT_LT(blk_set_aio_context(blk, thread.ctx(), err.out()), 0);
    EXPECT_STREQ(err.message(), "Changing iothreads is not supported by the pinned user");
    for (BlockNode* bs : own_nodes()) {
        EXPECT_EQ(bdrv_get_aio_context(bs), zova_get_aio_context());
        EXPECT_EQ(bs->quiesce_counter, 0);
    }
    bdrv_root_unref_child(pinned);
    blk_unref(blk);
}

}  // namespace
}  // namespace zova
