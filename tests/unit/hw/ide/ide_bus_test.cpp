// What an IDE drive leaves on its bus and in the boot order when it goes, also when its realize fails.

#include <gtest/gtest.h>

#include "base/util/error.h"
#include "base/zom/object.h"
#include "hw/ide/ide.h"
#include "hw/ide/microdrive.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

class IdeBusTest : public MainLoopTest {
protected:
    // A controller with one unit and no drive of its own.
    IdeBusTest() : md_(dscm1xxxx_create(nullptr)) {}
    ~IdeBusTest() override { object_unparent(md_); }

    Device* cd(int32_t bootindex) {
        Device* dev = zdev_new(TYPE_IDE_CD);
        zdev_prop_set_uint32(dev, "unit", 0);
        object_property_set_int(dev, "bootindex", bootindex, &error_abort);
        zdev_realize_and_unref(dev, &md_->bus, &error_abort);
        return dev;
    }

    MicrodriveState* md_;
};

TEST_F(IdeBusTest, ADriveThatGoesLeavesItsUnitAndTheBootOrder) {
    Device* first = cd(3);
    EXPECT_NE(boot_devices_list_build(), "");
    EXPECT_EQ(md_->bus.unit0_device, IDE_DEVICE(first));
    object_unparent(first);
    EXPECT_EQ(md_->bus.unit0_device, nullptr);
    // The list is built from the entries' devices, which a stale entry would read after they were freed.
    EXPECT_EQ(boot_devices_list_build(), "");

    // A disk without a medium is refused, and the unit stays free for the next drive.
    Device* disk = zdev_new(TYPE_IDE_HD);
    zdev_prop_set_uint32(disk, "unit", 0);
    LocalError err;
    EXPECT_FALSE(zdev_realize_and_unref(disk, &md_->bus, err.out()));
    EXPECT_STREQ(err.message(), "No drive specified");
    EXPECT_EQ(md_->bus.unit0_device, nullptr);
    object_unparent(cd(4));
    EXPECT_EQ(boot_devices_list_build(), "");
}

}  // namespace
}  // namespace zova
