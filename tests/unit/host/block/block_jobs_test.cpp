// The stream and commit jobs on real image chains, with a writer that keeps writing to the top while they
// run: what the chain reads must always be what was written, whether a job completes, is cancelled or
// meets an I/O error.

#include <string>
#include <utility>
#include <vector>

#include "base/util/units.h"
#include "host/block/core/block_backend.h"
#include "host/block/jobs/block_jobs.h"
#include "host/block/jobs/mirror.h"
#include "schema/block_core.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

// Runs jobs on 1 MiB disks and images and compares what reads back with bytes kept in memory. The
// fixture builds a layered chain and writes each fill into model_ too, so model_ holds what the
// top must read. A writer coroutine can share the main loop with a job; start_writer launches it,
// and stop_writer must see it finish before check_chain compares. Further tests put memory disks
// under a chain or a mirror, so that errors and late writes come at a chosen moment. Each test
// must end with no job left, which the fixture's destructor checks.
constexpr int64_t SIZE = 1 * MiB;
constexpr int64_t CLUSTER = 64 * KiB;

/// Writes into the top of the chain until told to stop, keeping the model in step.
struct Writer {
    BlockBackend* blk = nullptr;
    std::vector<uint8_t>* model = nullptr;
    bool stop = false;
    bool done = false;
    int failures = 0;
    int writes = 0;
};

void writer_run(Writer* w) {
    std::mt19937 rng(5);
    while (!w->stop) {
        // The largest offset is SIZE - 8 KiB - 1 and the largest length 8 KiB, so a write ends at
        // SIZE - 1 at the latest and stays inside both image and model. Neither value is rounded,
        // so writes also cover parts of clusters.
        const int64_t offset = static_cast<int64_t>(rng() % (SIZE - 8 * KiB));
        const int64_t bytes = 1 + static_cast<int64_t>(rng() % (8 * KiB));
        // The top bit is set and the low seven bits count the writes: write 0 gives 0x80, write
        // 127 gives 0xff, write 128 gives 0x80 again. The byte is never zero, so a write lost over
        // an empty range shows up.
        std::vector<uint8_t> buf(static_cast<size_t>(bytes), static_cast<uint8_t>(0x80 | (w->writes & 0x7f)));
        // The model changes before the request, which may yield. The two can therefore differ
        // while a write is in flight, and a comparison has to wait until the writer is done.
        memcpy(w->model->data() + offset, buf.data(), buf.size());
        if (blk_co_pwrite(w->blk, offset, bytes, buf.data(), 0) < 0) {
            w->failures++;
        }
        w->writes++;
        // The coroutine queues its own wake-up before it yields. Without that nothing would resume
        // it, and without the yield the job would get no regular turn on the loop.
        aio_co_schedule(zova_get_aio_context(), zova_coroutine_self());
        zova_coroutine_yield();
    }
    // Set after the last write has returned, so whoever sees it may read the model or reset the
    // Writer.
    w->done = true;
}

void store_result(int* out, int ret) { *out = ret; }

class BlockJobsTest : public MainLoopTest {
protected:
    BlockJobsTest() : base_(0), mid_(0), top_(0), model_(SIZE) {}

    ~BlockJobsTest() override {
        // Tests that release the backend themselves leave null in blk_, so it is not released
        // twice.
        if (blk_) {
            blk_unref(blk_);
        }
        JobLockGuard guard;
        EXPECT_EQ(job_next_locked(nullptr), nullptr);
    }

    static void create(const std::string& path, const std::string& backing) {
        // An empty backing string becomes null for both the file name and its format, which makes
        // an image that stands alone. Every layer gets the same SIZE.
        bdrv_img_create(path.c_str(), "zcow2", backing.empty() ? nullptr : backing.c_str(),
                        backing.empty() ? nullptr : "zcow2", nullptr, SIZE, 0, true, &error_abort);
    }

    static Ref<ZDict> image_options(const std::string& path, const char* node_name) {
        // The path is pasted into the JSON text as it is, so it must hold no quote or backslash.
        return node_options(std::string(R"({"driver": "zcow2", "node-name": ")") + node_name +
                            R"(", "file": {"driver": "file", "filename": ")" + path + "\"}}");
    }

    /// Writes `byte` over the ranges into the image alone, and into the model.
    void fill(const std::string& path, uint8_t byte, std::initializer_list<std::pair<int64_t, int64_t>> ranges) {
        BlockBackend* blk = blk_new_open(nullptr, nullptr, image_options(path, "fill"), BDRV_O_RDWR, &error_abort);
        for (auto [offset, bytes] : ranges) {
            std::vector<uint8_t> buf(static_cast<size_t>(bytes), byte);
            ASSERT_EQ(blk_pwrite(blk, offset, bytes, buf.data(), 0), 0);
            // Later calls overwrite earlier ones in the model, just as upper layers hide lower
            // ones, so images have to be filled from the base upwards.
            memset(model_.data() + offset, byte, static_cast<size_t>(bytes));
        }
        blk_unref(blk);
    }

    /// base <- mid <- top, each layer holding some of the data, and the chain open under a backend.
    void make_chain() {
        // Each image is created and filled before the next one names it as backing. In KiB the top
        // then reads 0xaa at 0-100, 0xbb at 100-150, 0xcc at 150-160, 0xbb at 160-200, 0xaa at
        // 200-300, zeroes up to 600, 0xbb at 600-750, 0xaa at 750-900 and zeroes to the end.
        create(base_.path(), "");
        fill(base_.path(), 0xaa, {{0, 300 * KiB}, {700 * KiB, 200 * KiB}});
        create(mid_.path(), base_.path());
        fill(mid_.path(), 0xbb, {{100 * KiB, 100 * KiB}, {600 * KiB, 150 * KiB}});
        create(top_.path(), mid_.path());
        fill(top_.path(), 0xcc, {{150 * KiB, 10 * KiB}});
        // Only the top is named here; the two layers below are opened through the backing names
        // stored in the images.
        blk_ = blk_new_open(nullptr, nullptr, image_options(top_.path(), "top"), BDRV_O_RDWR, &error_abort);
        // These three pointers hold no reference of their own. Once a job or a test takes a node
        // out of the chain, its pointer must not be used unless a reference was taken first.
        top_bs_ = blk_root_bs(blk_);
        mid_bs_ = bdrv_cow_bs(top_bs_);
        base_bs_ = bdrv_cow_bs(mid_bs_);
        ASSERT_TRUE(mid_bs_ && base_bs_);
    }

    void check_chain() {
        std::vector<uint8_t> all(SIZE);
        ASSERT_EQ(blk_pread(blk_, 0, SIZE, all.data(), 0), 0);
        for (int64_t i = 0; i < SIZE; i++) {
            if (all[static_cast<size_t>(i)] != model_[static_cast<size_t>(i)]) {
                // Only the first difference is reported; one wrong cluster would otherwise give
                // thousands of failures.
                ADD_FAILURE() << "the chain disagrees with the model first at " << i;
                return;
            }
        }
    }

    void start_writer() {
        // The writer_ record must be fresh: with stop still set from an earlier round the
        // coroutine would end without writing.
        writer_.blk = blk_;
        writer_.model = &model_;
        aio_co_enter(zova_get_aio_context(), zova_coroutine_new([this] { writer_run(&writer_); }));
    }

    /// Lets the writer write at least `writes` more times, then stops it.
    void stop_writer(int writes = 0) {
        // The count starts from now: with 137 writes made and 20 asked for, the wait ends at 157.
        // Called after a job has ended, this proves that writes still work on the changed chain.
        const int until = writer_.writes + writes;
        run_until([&] { return writer_.writes >= until; });
        writer_.stop = true;
        // Setting stop does not end a write in flight, so the wait for done is what makes the
        // model final.
        run_until([&] { return writer_.done; });
        EXPECT_EQ(writer_.failures, 0);
    }

    Job* only_job() { return job_next(nullptr); }

    void run_until_no_job() {
        // An empty job list means the job has been dismissed as well as finished, so the tests
        // look at the graph only after this.
        run_until([&] { return job_next(nullptr) == nullptr; });
    }

    TempImage base_, mid_, top_;
    // Starts as zeroes, which is what ranges that no layer holds read as.
    std::vector<uint8_t> model_;
    BlockBackend* blk_ = nullptr;
    BlockNode* top_bs_ = nullptr;
    BlockNode* mid_bs_ = nullptr;
    BlockNode* base_bs_ = nullptr;
    Writer writer_;
};

TEST_F(BlockJobsTest, StreamingTheWholeChainWhileTheTopIsWrittenEndsWithoutBacking) {
    make_chain();
    start_writer();
    // A null base asks for the whole chain below the top to be copied into it.
    stream_start("s", top_bs_, nullptr, nullptr, nullptr, 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, &error_abort);
    // The copy-on-read filter sits between the backend and the top while the job runs.
    EXPECT_EQ(bdrv_filter_bs(blk_root_bs(blk_)), top_bs_);
    run_until_no_job();
    stop_writer(20);
    EXPECT_EQ(blk_root_bs(blk_), top_bs_);
    EXPECT_EQ(bdrv_cow_bs(top_bs_), nullptr);
    EXPECT_TRUE(top_bs_->backing_file.empty());
    check_chain();
}

TEST_F(BlockJobsTest, StreamingDownToABaseLeavesTheBaseBehind) {
    make_chain();
    stream_start("s", top_bs_, base_bs_, nullptr, nullptr, 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, &error_abort);
    run_until_no_job();
    EXPECT_EQ(bdrv_cow_bs(top_bs_), base_bs_);
    EXPECT_EQ(top_bs_->backing_file, base_.path());
    // What only the base holds stayed there.
    int64_t pnum = 0;
    EXPECT_EQ(bdrv_is_allocated(top_bs_, 0, 64 * KiB, &pnum), 0);
    // The middle layer's data starts at 100 KiB, so this range was copied up, while the first 64
    // KiB, found only in the base, were not.
    EXPECT_EQ(bdrv_is_allocated(top_bs_, 100 * KiB, 4 * KiB, &pnum), 1);
    check_chain();
}

TEST_F(BlockJobsTest, CommittingTheMiddleIntoTheBaseWhileTheTopIsWritten) {
    make_chain();
    start_writer();
    commit_start("c", top_bs_, base_bs_, mid_bs_, 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, &error_abort);
    run_until_no_job();
    stop_writer(20);
    EXPECT_EQ(bdrv_cow_bs(top_bs_), base_bs_);
    EXPECT_EQ(top_bs_->backing_file, base_.path());
    check_chain();
    // The image itself now names the base: reopened, it reads the same.
    blk_unref(std::exchange(blk_, nullptr));
    blk_ = blk_new_open(nullptr, nullptr, image_options(top_.path(), "top"), BDRV_O_RDWR, &error_abort);
    check_chain();
}

TEST_F(BlockJobsTest, CancelledJobsLeaveTheChainAsItWas) {
    make_chain();
    // The blockers that the chain's own backing links set.
    const auto blockers = [this] {
        std::vector<size_t> counts;
        for (BlockNode* bs : {top_bs_, mid_bs_, base_bs_}) {
            for (const auto& reasons : bs->op_blockers) {
                // Counts are listed node by node and operation by operation in a fixed order, so
                // comparing two lists finds a blocker left behind on any of the three nodes.
                counts.push_back(reasons.size());
            }
        }
        return counts;
    };
    const std::vector<size_t> before = blockers();
    struct Case {
        const char* name;
        bool commit;
    };
    // Both rounds use the same chain, so the commit starts from whatever the cancelled stream
    // left.
    for (const Case c : {Case{"stream", false}, Case{"commit", true}}) {
        SCOPED_TRACE(c.name);
        start_writer();
        // Slow enough to be cancelled half way.
        if (c.commit) {
            commit_start("j", top_bs_, base_bs_, mid_bs_, 0, 256 * KiB, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr,
                         &error_abort);
        } else {
            stream_start("j", top_bs_, nullptr, nullptr, nullptr, 0, 256 * KiB, BLOCKDEV_ON_ERROR_REPORT, nullptr,
                         &error_abort);
        }
        Job* job = only_job();
        // Waiting for some progress makes sure the cancel meets a job that has already copied
        // data, not one that has yet to begin.
        run_until([&] {
            uint64_t current = 0, total = 0;
            progress_get_snapshot(&job->progress, &current, &total);
            return current > 0;
        });
        EXPECT_EQ(job_cancel_sync(job, true), -ECANCELED);
        run_until_no_job();
        stop_writer(5);
        EXPECT_EQ(blk_root_bs(blk_), top_bs_);
        EXPECT_EQ(bdrv_cow_bs(top_bs_), mid_bs_);
        EXPECT_EQ(bdrv_cow_bs(mid_bs_), base_bs_);
        EXPECT_EQ(blockers(), before);
        // The commit writes into the base, so the base has to be made read-only again even when
        // the job is cancelled.
        EXPECT_TRUE(bdrv_is_read_only(base_bs_));
        check_chain();
        // Clears stop and done for the next round. This is allowed only because stop_writer has
        // seen the coroutine end.
        writer_ = Writer{};
    }
}

/// A device whose backend is quiesced sends one write of its own once the mirror's filter above its disk has
/// given up writing, as a queue that an IOThread was still handling when the job's last section began would:
/// the backend's drained poll stands for that moment.
struct LateWriter {
    BlockBackend* blk = nullptr;
    std::vector<uint8_t> buf = std::vector<uint8_t>(4096, 0x5a);
    // Points into buf, so it must be declared after it, and a copied LateWriter would still point
    // at the first one's buffer.
    ZovaIovec ziov{buf.data(), buf.size()};
    bool sent = false;
    // 1 means not finished yet: a completed write gives 0 or a negative error, and the test waits
    // for the value to change.
    int ret = 1;
};

bool late_writer_poll(void* opaque) {
    auto* w = static_cast<LateWriter*>(opaque);
    BlockNode* top = blk_root_bs(w->blk);
    // While the mirror runs, the root is its filter and the backing edge leads to the source. Once
    // that edge has lost its write permission, a write sent through the filter could not go down.
    // With no filter the source has no backing, so nothing is sent.
    if (!w->sent && top && top->backing && !(top->backing->perm & BLK_PERM_WRITE)) {
        // Marked before the request goes out, since the poll is called repeatedly and must send
        // only one write.
        w->sent = true;
        blk_aio_pwritev(w->blk, 8192, &w->ziov, 0, {[w](int ret) { w->ret = ret; }});
    }
    // The poll never reports pending work, so it does not itself hold up the drained section.
    return false;
}

TEST_F(BlockJobsTest, AWriteSentWhileAMirrorEndsReachesTheDiskOnceTheFilterIsGone) {
    MemDisk source;
    MemDisk target;
    source.data.assign(256 * KiB, 0x11);
    target.data.resize(256 * KiB);
    // Picks the record that the next opened memory disk uses, so it is set again before each open.
    mem_disk_current = &source;
    BlockNode* src = bdrv_new_open_driver(&mem_disk_driver, "src", BDRV_O_RDWR, &error_abort);
    mem_disk_current = &target;
    BlockNode* tgt = bdrv_new_open_driver(&mem_disk_driver, "tgt", BDRV_O_RDWR, &error_abort);
    blk_ = blk_new(nullptr, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk_, src, &error_abort), 0);
    LateWriter writer{.blk = blk_};
    static constexpr BlockDevOps ops{.drained_poll = late_writer_poll};
    blk_set_dev_ops(blk_, &ops, &writer);

    struct Case {
        const char* name;
        bool ready;
    };
    for (const Case c : {Case{"cancelled before it is ready", false}, Case{"cancelled once ready", true}}) {
        SCOPED_TRACE(c.name);
        writer.sent = false;
        writer.ret = 1;
        // Puts the old byte back, so that the second round cannot pass on the first round's write.
        source.data[8192] = 0x11;
        // Slow enough before it is ready to be cancelled half way.
        mirror_start("m", src, tgt, nullptr, 0, c.ready ? 0 : 64 * KiB, 0, 0, MIRROR_SYNC_MODE_FULL,
                     MirrorBackingMode::LeaveBackingChain, false, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
                     true, nullptr, MIRROR_COPY_MODE_BACKGROUND, &error_abort);
        Job* job = only_job();
        // The mirror has put its filter above the source, which the poll depends on to find the
        // backing edge.
        ASSERT_NE(blk_root_bs(blk_), src);
        if (c.ready) {
            run_until([&] { return job_is_ready(job); });
        } else {
            run_until([&] {
                uint64_t current = 0, total = 0;
                progress_get_snapshot(&job->progress, &current, &total);
                return current > 0;
            });
        }
        job_cancel_sync(job, false);
        run_until_no_job();
        // The late write may complete after the job has gone, so it needs its own wait.
        run_until([&] { return writer.ret != 1; });
        EXPECT_TRUE(writer.sent);
        EXPECT_EQ(writer.ret, 0);
        EXPECT_EQ(blk_root_bs(blk_), src);
        EXPECT_EQ(source.data[8192], 0x5a);
    }
    // The disks' records live here: their nodes go first.
    blk_set_dev_ops(blk_, nullptr, nullptr);
    // The device hooks are cleared first because draining on release could still call them. The
    // backend cannot be left to the fixture's destructor, as the writer and both disks are locals
    // that end with this test.
    blk_unref(std::exchange(blk_, nullptr));
    bdrv_unref(src);
    bdrv_unref(tgt);
}

TEST_F(BlockJobsTest, CommitIntoItselfAndMissingChainsAreRefused) {
    make_chain();
    LocalError err;
    commit_start("c", top_bs_, mid_bs_, mid_bs_, 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, nullptr, err.out());
    EXPECT_STREQ(err.message(), "Invalid files for merge: top and base are the same");
    err.reset();
    BlockNode* other = open_node(node_options(R"({"driver": "null-co", "node-name": "other"})"), 0, &error_abort);
    stream_start("s", top_bs_, other, nullptr, nullptr, 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, err.out());
    EXPECT_STREQ(err.message(), "'other' is not in the backing chain of 'top'");
    bdrv_unref(other);
    EXPECT_EQ(only_job(), nullptr);
    // A refused stream must also leave no copy-on-read filter above the top.
    EXPECT_EQ(blk_root_bs(blk_), top_bs_);
    // Without a backing node there is nothing to commit.
    EXPECT_EQ(bdrv_commit(base_bs_), -ENOTSUP);
}

TEST_F(BlockJobsTest, CommitWithoutAJobEmptiesTheNodeIntoItsBacking) {
    make_chain();
    EXPECT_EQ(bdrv_commit(top_bs_), 0);
    // The backing node is read-only again, and the top holds nothing of its own.
    EXPECT_TRUE(bdrv_is_read_only(mid_bs_));
    int64_t pnum = 0;
    // The top's only data, 10 KiB at 150 KiB, has moved: the same range is now unallocated in the
    // top and allocated in the middle.
    EXPECT_EQ(bdrv_is_allocated(top_bs_, 150 * KiB, 10 * KiB, &pnum), 0);
    EXPECT_EQ(bdrv_is_allocated(mid_bs_, 150 * KiB, 10 * KiB, &pnum), 1);
    check_chain();
}

/// A chain whose backing node fails reads on request: top (zcow2) <- raw <- memory disk.
class StreamErrorTest : public BlockJobsTest {
protected:
    void make_failing_chain() {
        disk_.data.assign(SIZE, 0x5a);
        // Has to come before fill, which then puts 0xcc over the first 64 KiB. The model ends as
        // 0xcc up to 64 KiB and 0x5a after it.
        memset(model_.data(), 0x5a, SIZE);
        mem_disk_current = &disk_;
        mem_ = bdrv_new_open_driver(&mem_disk_driver, "md", BDRV_O_RDWR, &error_abort);
        // The image names no backing file; the memory disk is attached only by the options used to
        // open the chain below.
        create(top_.path(), "");
        fill(top_.path(), 0xcc, {{0, 64 * KiB}});
        blk_ = blk_new_open(nullptr, nullptr,
                            node_options(R"({"driver": "zcow2", "node-name": "top", "backing": {"driver": "raw", )"
                                         R"("file": "md"}, "file": {"driver": "file", "filename": ")" +
                                         top_.path() + "\"}}"),
                            BDRV_O_RDWR, &error_abort);
        top_bs_ = blk_root_bs(blk_);
    }
    ~StreamErrorTest() override {
        // Released here and not in the base class, because disk_ is destroyed before the base
        // destructor runs and the chain still reads from it.
        blk_unref(std::exchange(blk_, nullptr));
        bdrv_unref(mem_);
    }

    MemDisk disk_;
    BlockNode* mem_ = nullptr;
};

TEST_F(StreamErrorTest, ACommitWhoseBackingFlushFailsKeepsTheTopAndSaysSo) {
    make_failing_chain();
    disk_.fail_flushes = true;
    EXPECT_LT(bdrv_commit(top_bs_), 0);
    // What the backing node may not have kept is still in the top.
    int64_t pnum = 0;
    EXPECT_EQ(bdrv_is_allocated(top_bs_, 0, 64 * KiB, &pnum), 1);
    // The whole range is still there: the top may be emptied only after the backing node has
    // flushed. That is why the second commit can simply copy it again.
    EXPECT_EQ(pnum, 64 * KiB);
    disk_.fail_flushes = false;
    EXPECT_EQ(bdrv_commit(top_bs_), 0);
    EXPECT_EQ(bdrv_is_allocated(top_bs_, 0, 64 * KiB, &pnum), 0);
    EXPECT_EQ(disk_.data[0], 0xcc);
    // The first byte past the committed range keeps the disk's own value, so the commit wrote only
    // what the top held.
    EXPECT_EQ(disk_.data[64 * KiB], 0x5a);
}

TEST_F(StreamErrorTest, AReportedReadErrorFailsTheJobAndKeepsTheLink) {
    make_failing_chain();
    BlockNode* backing = bdrv_cow_bs(top_bs_);
    disk_.fail_reads = true;
    int ret = 1;
    stream_start("s", top_bs_, nullptr, nullptr, nullptr, 0, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr, &error_abort);
    Job* job = only_job();
    {
        JobLockGuard guard;
        // Set before the loop runs again, so the job's end finds it. The local ret must outlive
        // the job, which run_until_no_job ensures.
        job->cb = {store_result, &ret};
    }
    run_until_no_job();
    EXPECT_EQ(ret, -EIO);
    EXPECT_EQ(bdrv_cow_bs(top_bs_), backing);
    // Everything past the first 64 KiB still comes from the disk, so reads must work again before
    // the comparison.
    disk_.fail_reads = false;
    check_chain();
}

TEST_F(StreamErrorTest, AStoppingErrorPausesUntilResumedAndThenLosesNothing) {
    make_failing_chain();
    disk_.fail_reads = true;
    stream_start("s", top_bs_, nullptr, nullptr, nullptr, 0, 0, BLOCKDEV_ON_ERROR_STOP, nullptr, &error_abort);
    Job* job = only_job();
    run_until([&] {
        JobLockGuard guard;
        return job->status == JOB_STATUS_PAUSED;
    });
    {
        JobLockGuard guard;
        // The pause counts as one asked for by the user, so the job stays stopped until it is
        // resumed explicitly.
        EXPECT_TRUE(job->user_paused);
        EXPECT_EQ(static_cast<BlockJob*>(job)->iostatus, BLOCK_DEVICE_IO_STATUS_FAILED);
    }
    // Cleared before the resume, or the retried read would fail and stop the job again.
    disk_.fail_reads = false;
    zmp_block_job_resume("s", &error_abort);
    run_until_no_job();
    EXPECT_EQ(bdrv_cow_bs(top_bs_), nullptr);
    check_chain();
}

TEST_F(BlockJobsTest, SubtreeSectionsFollowEdgesThatMove) {
    make_chain();
    BlockNode* other =
        open_node(node_options(R"({"driver": "null-co", "node-name": "other", "size": 1048576})"), 0, &error_abort);
    // Replacing the backing drops the top's reference to the middle node; this one keeps it alive,
    // and with it the base, until the chain is put back.
    bdrv_ref(mid_bs_);
    // Two nested sections, so that the counters tell a node that joined both from one that joined
    // only one.
    bdrv_subtree_drained_begin(top_bs_);
    bdrv_subtree_drained_begin(top_bs_);
    EXPECT_GT(base_bs_->quiesce_counter, 0);
    // A node that joins below takes part in both sections; the one that left is out of them.
    ASSERT_EQ(bdrv_set_backing_hd(top_bs_, other, &error_abort), 0);
    EXPECT_EQ(other->recursive_quiesce_counter, 2);
    EXPECT_GT(other->quiesce_counter, 0);
    bdrv_subtree_drained_end(top_bs_);
    // One of the two sections is still open, so the joined node stays quiesced until the second
    // end.
    EXPECT_GT(other->quiesce_counter, 0);
    EXPECT_EQ(mid_bs_->quiesce_counter, 0);
    EXPECT_EQ(base_bs_->quiesce_counter, 0);
    bdrv_subtree_drained_end(top_bs_);
    EXPECT_EQ(other->quiesce_counter, 0);
    EXPECT_EQ(top_bs_->quiesce_counter, 0);
    // The original chain is restored before the extra reference is dropped, so that check_chain
    // reads the data the model describes.
    ASSERT_EQ(bdrv_set_backing_hd(top_bs_, mid_bs_, &error_abort), 0);
    bdrv_unref(mid_bs_);
    bdrv_unref(other);
    check_chain();
}

TEST_F(BlockJobsTest, CopyOffloadCopiesBetweenHostFilesAndFromImages) {
    TempImage src(SIZE), dst(SIZE);
    std::vector<uint8_t> data(SIZE);
    for (size_t i = 0; i < data.size(); i++) {
        // Neighbouring bytes differ by 7 modulo 256, so data copied from a few bytes off does not
        // match.
        data[i] = uint8_t(i * 7 + 1);
    }
    {
        FILE* f = fopen(src.path().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    BlockBackend* from = blk_new_open(nullptr, nullptr, raw_over_file_options(src.path()), 0, &error_abort);
    BlockBackend* to = blk_new_open(nullptr, nullptr, raw_over_file_options(dst.path()), BDRV_O_RDWR, &error_abort);
    int ret = 1;
    // Source bytes 64-320 KiB go to 128-384 KiB. The call polls until the coroutine ends, so
    // capturing ret by reference is fine.
    bdrv_poll_co(blk_root_bs(to), [&] { ret = blk_co_copy_between(from, 64 * KiB, to, 128 * KiB, 256 * KiB, 0, 0); });
    EXPECT_EQ(ret, 0);
    // Each range is checked against its own medium.
    bdrv_poll_co(blk_root_bs(to), [&] { ret = blk_co_copy_between(from, 0, to, SIZE - 4 * KiB, 64 * KiB, 0, 0); });
    EXPECT_EQ(ret, -EIO);
    std::vector<uint8_t> back(256 * KiB);
    ASSERT_EQ(blk_pread(to, 128 * KiB, int64_t(back.size()), back.data(), 0), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 64 * KiB));
    // A zcow2 image hands on its ranges piece by piece, from itself, its backing chain or as zeroes.
    make_chain();
    // The first 64 KiB lie only in the base, so this copy has to go down through two backing
    // links.
    bdrv_poll_co(top_bs_, [&] { ret = bdrv_co_copy_range(blk_root(blk_), 0, blk_root(to), 0, 64 * KiB, 0, 0); });
    EXPECT_EQ(ret, 0);
    std::vector<uint8_t> image(64 * KiB);
    ASSERT_EQ(blk_pread(blk_, 0, int64_t(image.size()), image.data(), 0), 0);
    // A quarter of the 256 KiB buffer is the 64 KiB just copied.
    ASSERT_EQ(blk_pread(to, 0, int64_t(back.size() / 4), back.data(), 0), 0);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
    blk_unref(from);
    blk_unref(to);
}

}  // namespace
}  // namespace zova
