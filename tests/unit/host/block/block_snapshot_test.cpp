// Snapshots across the machine's disks: whether every disk has one, told apart from a disk whose table
// cannot be read.

#include "host/block/core/snapshot.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

/// The snapshot table of every node of the test driver, or none when reading it is to fail.
std::optional<std::vector<std::string>> snapshot_table;

BlockDriver snapshot_disk_driver() {
    BlockDriver drv = mem_disk_driver;
    drv.format_name = "snapshot-disk";
    drv.bdrv_snapshot_create = [](BlockNode*, SnapshotRecord*) { return 0; };
    drv.bdrv_snapshot_list = [](BlockNode*, std::vector<SnapshotRecord>* list) {
        if (!snapshot_table) {
            return -EIO;
        }
        for (const std::string& name : *snapshot_table) {
            SnapshotRecord sn;
            sn.id_str = std::to_string(list->size() + 1);
            sn.name = name;
            list->push_back(sn);
        }
        return int(list->size());
    };
    return drv;
}

class BlockSnapshotTest : public MainLoopTest {};

TEST_F(BlockSnapshotTest, AnUnreadableTableIsAnErrorNotAnAbsence) {
    MemDisk disk;
    disk.data.resize(4096);
    mem_disk_current = &disk;
    const BlockDriver drv = snapshot_disk_driver();
    BlockNode* first = bdrv_new_open_driver(&drv, "snap-first", BDRV_O_RDWR, &error_abort);
    BlockNode* second = bdrv_new_open_driver(&drv, "snap-second", BDRV_O_RDWR, &error_abort);
    const std::vector<std::string> both = {"snap-first", "snap-second"};

    const struct {
        std::optional<std::vector<std::string>> table;
        const char* name;
        int result;
        const char* message;
    } cases[] = {
        {std::vector<std::string>{"before", "boot"}, "boot", 1, ""},
        {std::vector<std::string>{"before"}, "boot", 0, ""},
        {std::nullopt, "boot", -1, "Could not check snapshot 'boot' on 'snap-first'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        snapshot_table = c.table;
        LocalError err;
        EXPECT_EQ(bdrv_all_has_snapshot(c.name, true, both, err.out()), c.result);
        EXPECT_STREQ(err.message(), c.message);
    }

    // The lookups of the nodes come first.
    LocalError err;
    EXPECT_EQ(bdrv_all_has_snapshot("boot", true, {"nonesuch"}, err.out()), -1);
    EXPECT_STREQ(err.message(), "No block device node 'nonesuch'");
    snapshot_table.reset();
    bdrv_unref(second);
    bdrv_unref(first);
}

}  // namespace
}  // namespace zova
