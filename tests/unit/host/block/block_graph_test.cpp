// Edges and permissions: conflicts between parents, image locks between users of one file, and graph
// changes that fail and leave everything as it was.

#include <tuple>

#include "base/async/aio_context.h"
#include "schema/block_core.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

class BlockGraphTest : public MainLoopTest {
protected:
    static BdrvChild* attach(BlockNode* bs, uint64_t perm, uint64_t shared, const char* who, Error** errp) {
        bdrv_ref(bs);
        return bdrv_root_attach_child(bs, "root", &test_parent, BDRV_CHILD_DATA | BDRV_CHILD_PRIMARY, perm, shared,
                                      const_cast<char*>(who), errp);
    }
};

TEST_F(BlockGraphTest, ConflictingParentIsRefusedAndGraphStaysAsItWas) {
    TempImage image(1 << 20);
    BlockNode* bs = open_node(raw_over_file_options(image.path()), BDRV_O_RDWR, &error_abort);
    BlockNode* file = bs->file->bs;
    BdrvChild* writer = attach(bs, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                               BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, "the writer", &error_abort);
    const uint64_t file_perm = bs->file->perm;
    EXPECT_TRUE(file_perm & BLK_PERM_WRITE);

    LocalError err;
    EXPECT_EQ(attach(bs, BLK_PERM_WRITE, BLK_PERM_ALL, "the intruder", err.out()), nullptr);
    const std::string& name = bs->node_name;
    EXPECT_EQ(err.message(), "Permission conflict on node '" + name +
                                 "': permissions 'write' are both required by the intruder (uses node '" + name +
                                 "' as 'root' child) and unshared by the writer (uses node '" + name +
                                 "' as 'root' child).");
    EXPECT_EQ(bs->parents.size(), 1u);
    EXPECT_EQ(bs->file->perm, file_perm);
    EXPECT_EQ(bs->refcnt, 2);

    // A reader that shares everything is welcome.
    BdrvChild* reader = attach(bs, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, "the reader", &error_abort);
    // The writer cannot now stop sharing consistent reads, and nothing changes when it tries.
    err.reset();
    EXPECT_LT(bdrv_child_try_set_perm(writer, writer->perm, BLK_PERM_WRITE_UNCHANGED, err.out()), 0);
    EXPECT_EQ(writer->shared_perm, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED);
    bdrv_root_unref_child(reader);
    bdrv_root_unref_child(writer);
    EXPECT_EQ(file->parents.size(), 1u);
    EXPECT_EQ(bs->file->perm, 0u);
    bdrv_unref(bs);
}

TEST_F(BlockGraphTest, ReadOnlyNodeRefusesWriters) {
    TempImage image(4096);
    BlockNode* bs = open_node(raw_over_file_options(image.path()), 0, &error_abort);
    LocalError err;
    EXPECT_EQ(attach(bs, BLK_PERM_WRITE, BLK_PERM_ALL, "a writer", err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Block node is read-only");
    EXPECT_TRUE(bs->parents.empty());
    bdrv_unref(bs);
}

TEST_F(BlockGraphTest, ImageLocksKeepTwoUsersOfOneFileApart) {
    TempImage image(4096);
    BlockNode* first = open_node(file_options(image.path()), BDRV_O_RDWR, &error_abort);
    BlockNode* second = open_node(file_options(image.path()), BDRV_O_RDWR, &error_abort);
    BdrvChild* writer = attach(first, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE,
                               BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED, "the writer", &error_abort);

    LocalError err;
    EXPECT_EQ(attach(second, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, "another", err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Failed to get \"write\" lock");
    EXPECT_NE(err->hint.find("Is another process using the image"), std::string::npos);
    // Reading alongside is fine, but not a reader that refuses to share writes.
    BdrvChild* reader = attach(second, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, "reader", &error_abort);
    err.reset();
    EXPECT_LT(bdrv_child_try_set_perm(reader, BLK_PERM_CONSISTENT_READ, BLK_PERM_CONSISTENT_READ, err.out()), 0);
    EXPECT_STREQ(err.message(), "Failed to get shared \"write\" lock");

    // Once the writer has gone the other node may write.
    bdrv_root_unref_child(writer);
    EXPECT_EQ(bdrv_child_try_set_perm(reader, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort),
              0);
    bdrv_root_unref_child(reader);
    bdrv_unref(first);
    bdrv_unref(second);
}

/// A node whose image lost its driver, as a corrupt one does, cannot be reopened: an error, not an abort.
TEST_F(BlockGraphTest, ReopeningANodeWithoutDriverFails) {
    MemDisk disk;
    disk.data.resize(1 << 16);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, "lost", BDRV_O_RDWR, &error_abort);
    const BlockDriver* drv = std::exchange(bs->drv, nullptr);
    LocalError err;
    EXPECT_EQ(bdrv_reopen_set_read_only(bs, true, err.out()), -ENOMEDIUM);
    EXPECT_STREQ(err.message(), "Node 'lost' has no medium");
    bs->drv = drv;
    bdrv_unref(bs);
}

/// A refusal names the node as the user did, also when only its node name was given.
TEST_F(BlockGraphTest, ARefusedResizeNamesTheNodeItWasAskedFor) {
    MemDisk disk;
    disk.data.resize(1 << 16);
    mem_disk_current = &disk;
    BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, "held-node", BDRV_O_RDWR, &error_abort);
    LocalError reason;
    error_set_msg(reason.out(), "held");
    bdrv_op_block(bs, BLOCK_OP_TYPE_RESIZE, reason.get());
    LocalError err;
    zmp_block_resize(std::nullopt, std::string("held-node"), 1 << 17, err.out());
    EXPECT_STREQ(err.message(), "Device 'held-node' is in use");
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_RESIZE, reason.get());
    bdrv_unref(bs);
}

TEST_F(BlockGraphTest, FailedOpenLeavesNoNodeBehind) {
    const size_t before = named_nodes().size();
    Ref<ZDict> options = raw_over_file_options("/nonexistent/zova-image");
    zdict_put_string(options.get(), "node-name", "disk0");
    LocalError err;
    EXPECT_EQ(open_node(options, BDRV_O_RDWR, err.out()), nullptr);
    EXPECT_NE(strstr(err.message(), "Could not open '/nonexistent/zova-image'"), nullptr);
    EXPECT_EQ(named_nodes().size(), before);
    EXPECT_EQ(bdrv_find_node("disk0"), nullptr);

    // A name already taken, or not well formed.
    TempImage image(4096);
    BlockNode* bs = open_node(file_options(image.path(), "taken"), 0, &error_abort);
    for (const char* name : {"taken", "1bad", ""}) {
        err.reset();
        EXPECT_EQ(open_node(file_options(image.path(), name), 0, err.out()), nullptr) << name;
    }
    EXPECT_EQ(named_nodes().size(), before + 1);
    bdrv_unref(bs);
}

// Inactivation before a migration hands the images over: a node already inactive (left so by an earlier attempt, or
// not yet activated after an incoming migration) is passed over, and the rest still goes inactive.
TEST_F(BlockGraphTest, InactivationPassesOverNodesAlreadyInactive) {
    TempImage image(1 << 20);
    BlockNode* bs = open_node(raw_over_file_options(image.path()), BDRV_O_RDWR, &error_abort);
    BlockBackend* blk = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, bs, &error_abort), 0);
    bdrv_unref(bs);
    BlockNode* file = bs->file->bs;
    struct Case {
        const char* what;
        BlockNode* inactive_before;  ///< Or null.
    };
    for (const Case& c : {Case{"all active", nullptr}, Case{"the protocol node inactive", file},
                          Case{"the format node inactive", bs}}) {
        if (c.inactive_before) {
            c.inactive_before->open_flags |= BDRV_O_INACTIVE;
        }
        EXPECT_EQ(bdrv_inactivate_all(), 0) << c.what;
        EXPECT_TRUE(bs->open_flags & BDRV_O_INACTIVE) << c.what;
        EXPECT_TRUE(file->open_flags & BDRV_O_INACTIVE) << c.what;
        // A second attempt finds everything inactive.
        EXPECT_EQ(bdrv_inactivate_all(), 0) << c.what;
        bdrv_activate_all(&error_abort);
        EXPECT_FALSE(bs->open_flags & BDRV_O_INACTIVE) << c.what;
        EXPECT_FALSE(file->open_flags & BDRV_O_INACTIVE) << c.what;
    }
    blk_unref(blk);
}

/// A chain of images to change: "top" (a test-cow image) over "base" (raw), and a second raw node "other".
class GraphChangeTest : public BlockGraphTest {
public:
    GraphChangeTest() {
        bdrv_register(&test_cow_driver);
        test_cow_create(top_image_.path(), 64 * 1024, base_image_.path(), "raw");
        const std::string json = R"({"driver": "test-cow", "node-name": "top", "file": {"driver": "file", )"
                                 R"("filename": ")" +
                                 top_image_.path() + R"("}})";
        top_ = open_node(node_options(json), BDRV_O_RDWR, &error_abort);
        base_ = top_->backing->bs;
        Ref<ZDict> other = raw_over_file_options(other_image_.path());
        zdict_put_string(other.get(), "node-name", "other");
        other_ = open_node(other, BDRV_O_RDWR, &error_abort);
    }
    ~GraphChangeTest() override {
        bdrv_unref(other_);
        bdrv_unref(top_);
        bdrv_unregister(&test_cow_driver);
    }

    /// What a failed change must leave as it found it.
    struct Snapshot {
        std::vector<std::pair<BdrvChild*, BlockNode*>> edges;  ///< Every edge of every node, with its node.
        std::vector<std::pair<uint64_t, uint64_t>> perms;
        std::vector<int> refcnts;
        std::vector<BlockNode*> inherits_from;
        std::vector<std::vector<BdrvChild*>> parents;

        bool operator==(const Snapshot&) const = default;
    };

    Snapshot snapshot() const {
        Snapshot s;
        for (BlockNode* bs : {top_, base_, other_, top_->file->bs, base_->file->bs, other_->file->bs}) {
            for (BdrvChild* c : bs->children) {
                s.edges.emplace_back(c, c->bs);
                s.perms.emplace_back(c->perm, c->shared_perm);
            }
            s.refcnts.push_back(bs->refcnt);
            s.inherits_from.push_back(bs->inherits_from);
            s.parents.emplace_back(bs->parents.begin(), bs->parents.end());
        }
        return s;
    }

    TempImage top_image_{0};
    TempImage base_image_{64 * 1024};
    TempImage other_image_{64 * 1024};
    BlockNode* top_ = nullptr;
    BlockNode* base_ = nullptr;
    BlockNode* other_ = nullptr;
};

// Each change moves or makes its edges first and checks the permissions last: a refusal there undoes every
// step before it, whichever kind of change it is.
TEST_F(GraphChangeTest, AChangeRefusedAtItsPermissionCheckUndoesEveryEarlierStep) {
    BdrvChild* reader = attach(top_, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, "the reader", &error_abort);
    // "other" is used by someone who lets nobody else read it.
    BdrvChild* hermit = attach(other_, 0, 0, "the hermit", &error_abort);
    const std::string conflict = "Permission conflict on node 'other': permissions 'consistent read' are both "
                                 "required by node 'top' (uses node 'other' as 'backing' child) and unshared by the "
                                 "hermit (uses node 'other' as 'root' child).";
    struct Case {
        const char* what;
        int (*change)(GraphChangeTest*, Error**);
        std::string message;
    };
    const Case cases[] = {
        {"a new backing node",
         [](GraphChangeTest* t, Error** errp) { return bdrv_set_backing_hd(t->top_, t->other_, errp); }, conflict},
        {"the backing edge replaced in a transaction of its own",
         [](GraphChangeTest* t, Error** errp) {
             Tran tran;
             int ret = bdrv_set_backing_noperm(t->top_, t->other_, &tran, errp);
             EXPECT_EQ(ret, 0);
             // Meanwhile the graph is the new one.
             EXPECT_EQ(t->top_->backing->bs, t->other_);
             EXPECT_EQ(t->other_->inherits_from, nullptr);
             ret = bdrv_refresh_perms(t->top_, errp);
             tran_abort(&tran);
             return ret;
         },
         conflict},
        {"a reader moved to a node that the hermit holds",
         [](GraphChangeTest* t, Error** errp) {
             Tran tran;
             bdrv_replace_child_in_tran(t->top_->parents.front(), t->other_, &tran);
             bdrv_child_set_perm(t->top_->file, 0, BLK_PERM_ALL, &tran);
             std::vector<BlockNode*> found;
             std::vector<BlockNode*> list = bdrv_topological_dfs({}, &found, t->other_);
             list = bdrv_topological_dfs(std::move(list), &found, t->top_);
             const int ret = bdrv_list_refresh_perms(list, nullptr, &tran, errp);
             tran_abort(&tran);
             return ret;
         },
         "Permission conflict on node 'other': permissions 'consistent read' are both required by the reader (uses "
         "node 'other' as 'root' child) and unshared by the hermit (uses node 'other' as 'root' child)."},
    };
    for (const Case& c : cases) {
        const Snapshot before = snapshot();
        LocalError err;
        EXPECT_LT(c.change(this, err.out()), 0) << c.what;
        EXPECT_EQ(err.message(), c.message) << c.what;
        EXPECT_TRUE(snapshot() == before) << c.what;
        EXPECT_EQ(top_->backing->bs, base_) << c.what;
        EXPECT_EQ(base_->inherits_from, top_) << c.what;
        LocalError blocked;
        EXPECT_TRUE(bdrv_op_is_blocked(base_, BLOCK_OP_TYPE_RESIZE, blocked.out())) << c.what;
        EXPECT_TRUE(bdrv_op_blocker_is_empty(other_)) << c.what;
    }
    // Once the hermit has gone the same change goes through, and the old backing node is let go.
    bdrv_root_unref_child(hermit);
    ASSERT_EQ(bdrv_set_backing_hd(top_, other_, &error_abort), 0);
    EXPECT_EQ(top_->backing->bs, other_);
    EXPECT_EQ(top_->backing->perm, BLK_PERM_CONSISTENT_READ);
    base_ = nullptr;
    ASSERT_EQ(bdrv_set_backing_hd(top_, nullptr, &error_abort), 0);
    EXPECT_EQ(top_->backing, nullptr);
    EXPECT_EQ(other_->parents.size(), 0u);
    bdrv_root_unref_child(reader);
}

TEST_F(GraphChangeTest, AnAbortedAttachPutsTheNodeBackIntoItsThreadAndLetsItGo) {
    LoopThread thread;
    ASSERT_EQ(bdrv_try_change_aio_context(other_, thread.ctx(), nullptr, &error_abort), 0);
    const int refcnt = other_->refcnt;
    const uint64_t file_perm = top_->file->perm;
    Tran tran;
    BdrvChild* c =
        bdrv_attach_child_noperm(top_, other_, "extra", &child_of_node, BDRV_CHILD_DATA, &tran, &error_abort);
    ASSERT_NE(c, nullptr);
    // The child came into its new parent's context, with a reference for the edge.
    EXPECT_EQ(bdrv_get_aio_context(other_), zova_get_aio_context());
    EXPECT_EQ(other_->refcnt, refcnt + 1);
    EXPECT_EQ(top_->children.front(), c);
    bdrv_child_set_perm(top_->file, BLK_PERM_ALL, BLK_PERM_ALL, &tran);
    tran_abort(&tran);
    EXPECT_EQ(bdrv_get_aio_context(other_), thread.ctx());
    EXPECT_EQ(bdrv_get_aio_context(other_->file->bs), thread.ctx());
    EXPECT_EQ(other_->refcnt, refcnt);
    EXPECT_TRUE(other_->parents.empty());
    EXPECT_EQ(std::find(top_->children.begin(), top_->children.end(), c), top_->children.end());
    EXPECT_EQ(top_->file->perm, file_perm);
    AioContextGuard guard(thread.ctx());
    ASSERT_EQ(bdrv_try_change_aio_context(other_, zova_get_aio_context(), nullptr, &error_abort), 0);
}

TEST_F(GraphChangeTest, AnOverlayThatCannotTakeItsUsersLeavesThemWhereTheyWere) {
    TempImage overlay_image(0);
    test_cow_create(overlay_image.path(), 64 * 1024);
    const std::string json = R"({"driver": "test-cow", "node-name": "overlay", "file": {"driver": "file", )"
                             R"("filename": ")" +
                             overlay_image.path() + R"("}})";
    // Read-only, under a writer that would move to it.
    BlockNode* overlay = open_node(node_options(json), 0, &error_abort);
    BdrvChild* writer =
        attach(top_, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, "the writer", &error_abort);
    const Snapshot before = snapshot();
    const int overlay_refcnt = overlay->refcnt;
    LocalError err;
    EXPECT_LT(bdrv_append(overlay, top_, err.out()), 0);
    EXPECT_STREQ(err.message(), "Block node is read-only");
    EXPECT_TRUE(snapshot() == before);
    EXPECT_EQ(writer->bs, top_);
    EXPECT_EQ(overlay->backing, nullptr);
    EXPECT_TRUE(overlay->parents.empty());
    EXPECT_EQ(overlay->refcnt, overlay_refcnt);
    bdrv_root_unref_child(writer);
    bdrv_unref(overlay);
}

TEST_F(GraphChangeTest, ABackendMovedToANodeThatRefusesItStaysWhereItWas) {
    BlockBackend* blk = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    ASSERT_EQ(blk_insert_bs(blk, top_, &error_abort), 0);
    BdrvChild* hermit = attach(other_, 0, 0, "the hermit", &error_abort);
    const Snapshot before = snapshot();
    LocalError err;
    EXPECT_LT(blk_replace_bs(blk, other_, err.out()), 0);
    EXPECT_NE(strstr(err.message(), "are both required by"), nullptr) << err.message();
    EXPECT_EQ(blk_root_bs(blk), top_);
    EXPECT_TRUE(snapshot() == before);
    bdrv_root_unref_child(hermit);
    const int top_refcnt = top_->refcnt;
    ASSERT_EQ(blk_replace_bs(blk, other_, &error_abort), 0);
    EXPECT_EQ(blk_root_bs(blk), other_);
    EXPECT_EQ(top_->refcnt, top_refcnt - 1);
    EXPECT_TRUE(top_->parents.empty());
    blk_unref(blk);
}

/// A filter that filters nothing, as one whose child has already gone.
const BlockDriver childless_filter_driver{
    .format_name = "childless-filter",
    .is_filter = true,
    .bdrv_open = [](BlockNode*, ZDict*, int, Error**) { return 0; },
};

// Dropping a filter moves its parents to what it filtered (or leaves them without a node) and removes its own
// edge in one transaction: a parent that may not move keeps every other parent and the filter's edge in place.
TEST_F(GraphChangeTest, AFilterThatCannotBeDroppedStaysWithAllItsParents) {
    for (const bool has_child : {true, false}) {
        SCOPED_TRACE(has_child ? "over a node" : "over nothing");
        BlockNode* filter =
            has_child ? bdrv_insert_node(other_, node_options(R"({"driver": "copy-on-read", "file": "other"})"),
                                         BDRV_O_RDWR, &error_abort)
                      : bdrv_new_open_driver(&childless_filter_driver, "lonely", BDRV_O_RDWR, &error_abort);
        ASSERT_NE(filter, nullptr);
        BlockNode* below = has_child ? other_ : nullptr;
        // The parent that the walk meets last, the oldest, is frozen: the other has moved when it is found.
        BdrvChild* frozen = attach(filter, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, "the frozen one", &error_abort);
        BdrvChild* reader = attach(filter, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL, "the reader", &error_abort);
        frozen->frozen = true;
        const auto filter_state = [&] {
            return std::tuple(std::vector<BdrvChild*>(filter->children.begin(), filter->children.end()), filter->file,
                              std::vector<BdrvChild*>(filter->parents.begin(), filter->parents.end()), filter->refcnt);
        };
        const Snapshot before = snapshot();
        const auto filter_before = filter_state();
        LocalError err;
        EXPECT_EQ(bdrv_drop_filter(filter, err.out()), -EPERM);
        EXPECT_EQ(err.message(), "Cannot change 'root' link to '" + filter->node_name + "'");
        EXPECT_TRUE(snapshot() == before);
        EXPECT_TRUE(filter_state() == filter_before);
        EXPECT_EQ(reader->bs, filter);
        EXPECT_EQ(frozen->bs, filter);

        frozen->frozen = false;
        const int filter_refcnt = filter->refcnt;
        ASSERT_EQ(bdrv_drop_filter(filter, &error_abort), 0);
        EXPECT_EQ(reader->bs, below);
        EXPECT_EQ(frozen->bs, below);
        EXPECT_TRUE(filter->children.empty());
        EXPECT_EQ(filter->file, nullptr);
        EXPECT_TRUE(filter->parents.empty());
        EXPECT_EQ(filter->refcnt, filter_refcnt - 2);
        if (below) {
            EXPECT_EQ(below->parents.size(), 2u);
        }
        bdrv_unref(filter);
        bdrv_root_unref_child(reader);
        bdrv_root_unref_child(frozen);
    }
}

}  // namespace
}  // namespace zova
