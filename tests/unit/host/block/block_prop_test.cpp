// The drive property kind: which names it takes, the backends it makes and attaches, and what it refuses.

#include "host/block/core/block_prop.h"

#include "base/zom/property.h"
#include "machine/device/device.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

struct Disk : Device {
    BlockBackend* blk = nullptr;
};

constexpr Property disk_properties[] = {PROPERTY(Disk, blk, "drive")};

void disk_class_init(DeviceClass* dc, void*) { device_class_set_props(dc, disk_properties); }

const TypeRegistration<Disk> disk_type{{
    .name = "test-disk",
    .parent = TYPE_DEVICE,
    .class_init = hook<disk_class_init>,
}};

class DrivePropertyTest : public MainLoopTest {
protected:
    DrivePropertyTest() {
        disk_.data.resize(4096);
        mem_disk_current = &disk_;
        node_a_ = bdrv_new_open_driver(&mem_disk_driver, "node-a", BDRV_O_RDWR, &error_abort);
        node_b_ = bdrv_new_open_driver(&mem_disk_driver, "node-b", BDRV_O_RDWR, &error_abort);
        named_ = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        EXPECT_TRUE(monitor_add_blk(named_, "disk0", &error_abort));
    }
    ~DrivePropertyTest() override {
        monitor_remove_blk(named_);
        blk_unref(named_);
        bdrv_unref(node_a_);
        bdrv_unref(node_b_);
    }

    Ref<Disk> new_disk() { return Ref<Disk>::adopt(zdev_new<Disk>("test-disk")); }

    std::string error_of(Disk* d, const char* text) {
        LocalError err;
        object_property_parse(d, "drive", text, err.out());
        return err.message();
    }

    MemDisk disk_;
    BlockNode* node_a_;
    BlockNode* node_b_;
    BlockBackend* named_;
};

TEST_F(DrivePropertyTest, TakesBackendsAndNodesByName) {
    Ref<Disk> d = new_disk();
    EXPECT_EQ(object_property_get_str(d.get(), "drive", &error_abort).value_or("?"), "");
    EXPECT_EQ(error_of(d.get(), "nothing"), "Property 'test-disk.drive' can't find value 'nothing'");
    EXPECT_EQ(d->blk, nullptr);
    EXPECT_EQ(error_of(d.get(), "disk0"), "");
    EXPECT_EQ(d->blk, named_);
    EXPECT_EQ(blk_get_attached_dev(named_), d.get());
    EXPECT_EQ(object_property_get_str(d.get(), "drive", &error_abort).value_or("?"), "disk0");

    // A node gets a backend of its own, which goes when the device does.
    Ref<Disk> e = new_disk();
    EXPECT_EQ(error_of(e.get(), "node-a"), "");
    ASSERT_NE(e->blk, nullptr);
    EXPECT_EQ(blk_root_bs(e->blk), node_a_);
    EXPECT_EQ(object_property_get_str(e.get(), "drive", &error_abort).value_or("?"), "node-a");
    EXPECT_TRUE(bdrv_has_blk(node_a_));
    e.reset();
    EXPECT_FALSE(bdrv_has_blk(node_a_));

    // The named backend stays, free for another device.
    d.reset();
    EXPECT_EQ(blk_get_attached_dev(named_), nullptr);
    EXPECT_EQ(blk_by_name("disk0"), named_);
}

TEST_F(DrivePropertyTest, OneDevicePerBackend) {
    Ref<Disk> d = new_disk();
    Ref<Disk> e = new_disk();
    EXPECT_EQ(error_of(d.get(), "disk0"), "");
    EXPECT_EQ(error_of(e.get(), "disk0"), "Drive 'disk0' is already in use by another device");
    EXPECT_EQ(e->blk, nullptr);
    EXPECT_EQ(error_of(e.get(), "node-b"), "");
    EXPECT_EQ(error_of(d.get(), ""), "Cannot find device='' nor node-name=''");
}

TEST_F(DrivePropertyTest, RealizedDeviceChangesTheNodeBehindItsBackend) {
    Ref<Disk> d = new_disk();
    EXPECT_EQ(error_of(d.get(), "node-a"), "");
    EXPECT_TRUE(zdev_realize(d.get(), nullptr, &error_abort));
    BlockBackend* blk = d->blk;
    EXPECT_EQ(error_of(d.get(), "node-b"), "");
    EXPECT_EQ(d->blk, blk);
    EXPECT_EQ(blk_root_bs(blk), node_b_);
    EXPECT_FALSE(bdrv_has_blk(node_a_));
    EXPECT_EQ(error_of(d.get(), "missing"), "Cannot find device='' nor node-name='missing'");
    EXPECT_EQ(blk_root_bs(blk), node_b_);

    // A node that runs in another context cannot go behind the backend; the old one stays.
    Ref<AioContext> other = aio_context_new(&error_abort);
    ASSERT_EQ(bdrv_try_change_aio_context(node_a_, other.get(), nullptr, &error_abort), 0);
    EXPECT_EQ(error_of(d.get(), "node-a"), "Different aio context is not supported for new node");
    EXPECT_EQ(blk_root_bs(blk), node_b_);
    {
        // The caller of a move holds the lock of the context that the node leaves.
        AioContextGuard guard(other.get());
        ASSERT_EQ(bdrv_try_change_aio_context(node_a_, zova_get_aio_context(), nullptr, &error_abort), 0);
    }
    // Realized, the device went into the machine's container of devices without a parent, which holds it, and the
    // backend and node it has, until it is taken out: a later case makes a node of the same name again.
    zdev_unrealize(d.get());
    object_unparent(d.get());
}

}  // namespace
}  // namespace zova
