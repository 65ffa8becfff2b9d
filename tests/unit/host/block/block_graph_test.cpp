// Edges and permissions: conflicts between parents, image locks between users of one file, and graph
// changes that fail and leave everything as it was.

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

}  // namespace
}  // namespace zova
