// The limits' refresh: what a node takes from its data children and what it does not, the defaults of a node
// with none, the driver's own refresh after the merge, and its failures.

#include <map>
#include <string>

#include "base/util/host_memory.h"
#include "base/util/transaction.h"
#include "base/util/units.h"
#include "host/block/core/block_int.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

/// What each disk's refresh sets, by node name.
std::map<std::string, BlockLimits> disk_limits;

const BlockDriver limits_disk{
    .format_name = "limits-disk",
    .bdrv_file_open =
        [](BlockNode* bs, ZDict*, int, Error**) {
            bs->total_sectors = 128;
            return 0;
        },
    .bdrv_refresh_limits = [](BlockNode* bs, Error**) { bs->bl = disk_limits[bs->node_name]; },
    .bdrv_co_preadv = [](BlockNode*, int64_t, int64_t, ZovaIovec*, BdrvReqFlags) { return 0; },
    .bdrv_getlength = [](BlockNode*) { return int64_t(64 * KiB); },
};

/// What the parent's refresh saw of its limits, what it then sets, and whether it fails.
struct ParentRefresh {
    BlockLimits seen;
    int calls = 0;
    uint32_t request_alignment = 0;
    bool fail = false;
} parent_refresh;

/// A format whose "file" and "data2" children hold data and whose "meta" child holds only metadata; each may
/// be left out.
const BlockDriver limits_parent{
    .format_name = "limits-parent",
    .bdrv_open =
        [](BlockNode* bs, ZDict* options, int, Error** errp) {
            LocalError err;
            bdrv_open_child(nullptr, options, "file", bs, &child_of_node, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, true,
                            err.out());
            bdrv_open_child(nullptr, options, "data2", bs, &child_of_node, BDRV_CHILD_DATA, true, err.out());
            bdrv_open_child(nullptr, options, "meta", bs, &child_of_node, BDRV_CHILD_METADATA, true, err.out());
            if (err) {
                err.forward(errp);
                return -EINVAL;
            }
            return 0;
        },
    .bdrv_refresh_limits =
        [](BlockNode* bs, Error** errp) {
            parent_refresh.seen = bs->bl;
            parent_refresh.calls++;
            if (parent_refresh.request_alignment) {
                bs->bl.request_alignment = parent_refresh.request_alignment;
            }
            if (parent_refresh.fail) {
                error_set_msg(errp, "the limits cannot be had");
            }
        },
    .bdrv_child_perm = bdrv_default_perms,
    .bdrv_co_preadv = [](BlockNode*, int64_t, int64_t, ZovaIovec*, BdrvReqFlags) { return 0; },
    .bdrv_getlength = [](BlockNode*) { return int64_t(64 * KiB); },
};

/// Limits with every field set, each scaled by `k` so that two disks differ in each.
BlockLimits full_limits(uint32_t k) {
    return BlockLimits{
        .request_alignment = 4096 * k,
        .max_pdiscard = int64_t(MiB * k),
        .discard_alignment = 8192 * k,
        .max_pwrite_zeroes = int64_t(MiB * k),
        .zeroes_alignment = 4096 * k,
        .preferred_transfer = 16384 * k,
        .max_transfer = 65536 * k,
        .hw_max_transfer = MiB * k,
        .hw_max_iov = int32_t(128 * k),
        .min_buffer_alignment = 4096 * k,
        .opt_buffer_alignment = 65536 * k,
        .max_iov_count = int32_t(64 * k),
    };
}

void expect_limits(const BlockLimits& got, const BlockLimits& want) {
    EXPECT_EQ(got.request_alignment, want.request_alignment);
    EXPECT_EQ(got.max_pdiscard, want.max_pdiscard);
    EXPECT_EQ(got.discard_alignment, want.discard_alignment);
    EXPECT_EQ(got.max_pwrite_zeroes, want.max_pwrite_zeroes);
    EXPECT_EQ(got.zeroes_alignment, want.zeroes_alignment);
    EXPECT_EQ(got.preferred_transfer, want.preferred_transfer);
    EXPECT_EQ(got.max_transfer, want.max_transfer);
    EXPECT_EQ(got.hw_max_transfer, want.hw_max_transfer);
    EXPECT_EQ(got.hw_max_iov, want.hw_max_iov);
    EXPECT_EQ(got.min_buffer_alignment, want.min_buffer_alignment);
    EXPECT_EQ(got.opt_buffer_alignment, want.opt_buffer_alignment);
    EXPECT_EQ(got.max_iov_count, want.max_iov_count);
}

class BlockLimitsTest : public MainLoopTest {
protected:
    BlockLimitsTest() {
        bdrv_register(&limits_disk);
        bdrv_register(&limits_parent);
        disk_limits.clear();
        parent_refresh = {};
    }
    ~BlockLimitsTest() override {
        for (BlockNode* bs : opened_) {
            bdrv_unref(bs);
        }
        bdrv_unregister(&limits_parent);
        bdrv_unregister(&limits_disk);
    }

    BlockNode* disk(const char* name, const BlockLimits& limits) {
        disk_limits[name] = limits;
        return keep(bdrv_new_open_driver(&limits_disk, name, BDRV_O_RDWR, &error_abort));
    }
    BlockNode* keep(BlockNode* bs) {
        opened_.push_back(bs);
        return bs;
    }

    std::vector<BlockNode*> opened_;
};

TEST_F(BlockLimitsTest, AFilterTakesItsChildsLargerAlignmentsButKeepsItsOwnRequestAlignment) {
    disk("disk", full_limits(1));
    BlockNode* filter =
        keep(open_node(node_options(R"({"driver": "copy-on-read", "file": "disk"})"), BDRV_O_RDWR, &error_abort));
    // Requests reach the child unaligned and are padded there; what no child combines stays unset.
    BlockLimits want = full_limits(1);
    want.request_alignment = 1;
    want.max_pdiscard = 0;
    want.max_pwrite_zeroes = 0;
    want.zeroes_alignment = 0;
    expect_limits(filter->bl, want);
    // A child whose memory needs nothing special gives that, not the defaults of a node without children.
    disk("loose", BlockLimits{.request_alignment = 1, .min_buffer_alignment = 1, .opt_buffer_alignment = 1});
    BlockNode* over_loose =
        keep(open_node(node_options(R"({"driver": "copy-on-read", "file": "loose"})"), BDRV_O_RDWR, &error_abort));
    EXPECT_EQ(over_loose->bl.min_buffer_alignment, 1u);
    EXPECT_EQ(over_loose->bl.opt_buffer_alignment, 1u);
    EXPECT_EQ(over_loose->bl.max_iov_count, 0);
}

TEST_F(BlockLimitsTest, TheDriversRefreshSeesTheMergeOfItsDataChildrenOnly) {
    // A transfer limit of none and one of 128 KiB give 128 KiB; the larger of each alignment wins; the
    // metadata child, with the largest of all, adds nothing.
    BlockLimits a = full_limits(1);
    a.max_transfer = 0;
    disk("a", a);
    disk("b", full_limits(2));
    disk("m", full_limits(16));
    parent_refresh.request_alignment = 2048;
    BlockNode* bs =
        keep(open_node(node_options(R"({"driver": "limits-parent", "file": "a", "data2": "b", "meta": "m"})"),
                       BDRV_O_RDWR, &error_abort));
    ASSERT_EQ(parent_refresh.calls, 1);
    const BlockLimits b = full_limits(2);
    const BlockLimits want{
        .request_alignment = 1,
        .discard_alignment = b.discard_alignment,
        .preferred_transfer = b.preferred_transfer,
        .max_transfer = b.max_transfer,
        .hw_max_transfer = a.hw_max_transfer,
        .hw_max_iov = a.hw_max_iov,
        .min_buffer_alignment = b.min_buffer_alignment,
        .opt_buffer_alignment = b.opt_buffer_alignment,
        .max_iov_count = a.max_iov_count,
    };
    expect_limits(parent_refresh.seen, want);
    // What the driver sets after the merge stands.
    EXPECT_EQ(bs->bl.request_alignment, 2048u);
    EXPECT_EQ(bs->bl.max_transfer, b.max_transfer);
    // With a metadata child alone the node has the defaults of a node without children.
    parent_refresh = {};
    disk("m2", full_limits(16));
    keep(open_node(node_options(R"({"driver": "limits-parent", "meta": "m2"})"), BDRV_O_RDWR, &error_abort));
    expect_limits(parent_refresh.seen, BlockLimits{.request_alignment = 1,
                                                   .min_buffer_alignment = 512,
                                                   .opt_buffer_alignment = zova_real_host_page_size(),
                                                   .max_iov_count = 1024});
}

TEST_F(BlockLimitsTest, AFailedRefreshReportsItsErrorAndItsTransactionsAbortBringsBackTheOldLimits) {
    disk("a", full_limits(1));
    BlockNode* bs =
        keep(open_node(node_options(R"({"driver": "limits-parent", "file": "a"})"), BDRV_O_RDWR, &error_abort));
    const BlockLimits before = bs->bl;
    // The child's limits change, and the parent's refresh fails under a transaction.
    disk_limits["a"] = full_limits(2);
    bdrv_refresh_limits(bs->file->bs, nullptr, &error_abort);
    parent_refresh.fail = true;
    parent_refresh.request_alignment = 512;
    Tran tran;
    LocalError err;
    bdrv_refresh_limits(bs, &tran, err.out());
    EXPECT_STREQ(err.message(), "the limits cannot be had");
    EXPECT_EQ(bs->bl.max_transfer, full_limits(2).max_transfer);
    tran_abort(&tran);
    expect_limits(bs->bl, before);
    // Without one, what was worked out up to the failure stays.
    LocalError again;
    bdrv_refresh_limits(bs, nullptr, again.out());
    EXPECT_STREQ(again.message(), "the limits cannot be had");
    EXPECT_EQ(bs->bl.request_alignment, 512u);
    EXPECT_EQ(bs->bl.max_transfer, full_limits(2).max_transfer);
    // A committed refresh keeps its limits.
    parent_refresh.fail = false;
    Tran done;
    bdrv_refresh_limits(bs, &done, &error_abort);
    tran_commit(&done);
    EXPECT_EQ(bs->bl.opt_buffer_alignment, full_limits(2).opt_buffer_alignment);
}

TEST_F(BlockLimitsTest, ARequestAlignmentAboveAGibibyteFailsTheOpen) {
    disk_limits["huge"] =
        BlockLimits{.request_alignment = 0x80000000u, .min_buffer_alignment = 512, .opt_buffer_alignment = 4096};
    LocalError err;
    EXPECT_EQ(bdrv_new_open_driver(&limits_disk, "huge", BDRV_O_RDWR, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Driver requires too large request alignment");
    disk_limits["largest"] =
        BlockLimits{.request_alignment = BDRV_MAX_ALIGNMENT, .min_buffer_alignment = 512, .opt_buffer_alignment = 4096};
    EXPECT_EQ(disk("largest", disk_limits["largest"])->bl.request_alignment, BDRV_MAX_ALIGNMENT);
}

TEST_F(BlockLimitsTest, ANodeWhoseDriverHasGoneHasNoLimitsAndGivesNoneToItsParent) {
    BlockNode* a = disk("a", full_limits(4));
    BlockNode* bs =
        keep(open_node(node_options(R"({"driver": "limits-parent", "file": "a"})"), BDRV_O_RDWR, &error_abort));
    a->drv = nullptr;
    bdrv_refresh_limits(a, nullptr, &error_abort);
    expect_limits(a->bl, {});
    // The parent, still with its driver, keeps buffer alignments that it can allocate with.
    bdrv_refresh_limits(bs, nullptr, &error_abort);
    EXPECT_EQ(bs->bl.min_buffer_alignment, 512u);
    EXPECT_EQ(bs->bl.opt_buffer_alignment, zova_real_host_page_size());
    EXPECT_EQ(bs->bl.max_transfer, 0u);
    void* buf = zova_try_blockalign(bs, 4096);
    EXPECT_NE(buf, nullptr);
    zova_vfree(buf);
}

}  // namespace
}  // namespace zova
