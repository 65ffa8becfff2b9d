// What an IDE drive leaves on its bus and in the boot order when it goes, also when its realize fails; the
// indexes and counts of a saved bus and drive that a load refuses; and where a soft reset waits to be carried out,
// also for a controller that has gone by then.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "base/async/loop_hooks.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "hw/ide/ide.h"
#include "hw/ide/microdrive.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/control/replay/replay_fixture.h"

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

TEST_F(IdeBusTest, SavedIndexesAndCountsAreChecked) {
    IDEBus* bus = &md_->bus;
    IDEState* s = &bus->ifs[0];
    struct Case {
        const char* name;
        std::function<void()> set;
        bool accepted;
    };
    const Case cases[] = {
        {"as it is", [] {}, true},
        {"drive 1 selected", [&] { bus->unit = 1; }, true},
        {"no drive 2", [&] { bus->unit = 2; }, false},
        {"a DMA retry on drive 1", [&] { bus->error_status = IDE_RETRY_DMA, bus->retry_unit = 1; }, true},
        {"a DMA retry on no drive", [&] { bus->error_status = IDE_RETRY_DMA, bus->retry_unit = 0xff; }, false},
        {"a retry unit of 7", [&] { bus->error_status = IDE_RETRY_FLUSH, bus->retry_unit = 7; }, false},
        {"an ATAPI retry on drive 0", [&] { bus->error_status = IDE_RETRY_ATAPI, bus->retry_unit = 0; }, true},
        {"an ATAPI retry on no drive", [&] { bus->error_status = IDE_RETRY_ATAPI, bus->retry_unit = 0xff; }, false},
        {"a PIO read retry", [&] { bus->error_status = IDE_RETRY_PIO | IDE_RETRY_READ; }, true},
        {"a provider retry", [&] { bus->error_status = IDE_RETRY_HBA; }, true},
        {"a trim retry without DMA", [&] { bus->error_status = IDE_RETRY_TRIM; }, false},
        {"an ATAPI retry that trims", [&] { bus->error_status = IDE_RETRY_ATAPI | IDE_RETRY_TRIM; }, false},
        {"a retry of no known kind", [&] { bus->error_status = 0x200; }, false},
        {"16 sectors a block", [&] { s->mult_sectors = 16; }, true},
        {"17 sectors a block", [&] { s->mult_sectors = 17; }, false},
        {"a negative block", [&] { s->mult_sectors = -1; }, false},
        {"a whole buffer of sectors", [&] { s->status |= 0x08, s->req_nb_sectors = 256; }, true},
        {"more sectors than the buffer", [&] { s->status |= 0x08, s->req_nb_sectors = 100000; }, false},
        {"fewer than none", [&] { s->status |= 0x08, s->req_nb_sectors = -1; }, false},
        // A DMA's byte count is the sector count times 512 in 32 bits: 2^23 sectors wrap it to nothing moved.
        {"65536 sectors to go", [&] { s->nsector = 65536; }, true},
        {"more sectors than a command takes", [&] { s->nsector = 0x800000; }, false},
        {"a DMA retry of 65536 sectors",
         [&] { bus->error_status = IDE_RETRY_DMA, bus->retry_unit = 0, bus->retry_nsector = 65536; }, true},
        {"a DMA retry of more sectors than a command takes",
         [&] { bus->error_status = IDE_RETRY_DMA, bus->retry_unit = 0, bus->retry_nsector = 0x800000; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device_cold_reset(md_);
        bus->unit = 0;
        bus->error_status = 0;
        bus->retry_unit = 0xff;
        bus->retry_nsector = 0;
        s->status = 0x50;
        c.set();
        // As the controllers save them: the bus, then each drive.
        std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) {
            vmstate_save_state_current(f, &vmstate_ide_bus, bus, nullptr);
            vmstate_save_state_current(f, &vmstate_ide_drive, s, nullptr);
        });
        bytes.push_back(0);  // the end of the drive's subsections
        bus->error_status = 0;
        const int ret = load_bytes(bytes, [&](ZOVAFile* f) {
            const int r = vmstate_load_state(f, &vmstate_ide_bus, bus, 1);
            return r ? r : vmstate_load_state(f, &vmstate_ide_drive, s, 3);
        });
        EXPECT_EQ(ret == 0, c.accepted) << ret;
    }
    bus->unit = 0;
    bus->error_status = 0;
    bus->retry_unit = 0xff;
    device_cold_reset(md_);
}

TEST_F(IdeBusTest, ASoftResetWaitsForItsBottomHalfWhereRecordAndReplayPutIt) {
    // Record and replay hold the reset until their log says it runs; the drives are busy until then.
    static std::vector<Closure<void()>> held;
    const ReplayLoopHooks saved = replay_loop_hooks;
    replay_loop_hooks.schedule_oneshot_bh = [](AioContext*, Closure<void()> callback, const char*) {
        held.push_back(std::move(callback));
    };
    Device* drive = cd(-1);
    IDEBus* bus = &md_->bus;
    ide_ctrl_write(bus, 0, IDE_CTRL_RESET);
    // Setting the bit again while it is set asks for nothing more.
    ide_ctrl_write(bus, 0, IDE_CTRL_RESET);
    replay_loop_hooks = saved;
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(bus->ifs[0].status & BUSY_STAT);
    EXPECT_TRUE(bus->ifs[1].status & BUSY_STAT);
    held.front()();
    held.clear();
    EXPECT_FALSE(bus->ifs[0].status & BUSY_STAT);
    EXPECT_FALSE(bus->cmd & IDE_CTRL_RESET);
    object_unparent(drive);
}

/// A controller that goes while its soft reset waits in the replay queue leaves the reset nothing to run on: it is
/// still in the log, and does nothing.
TEST_F(IdeBusTest, RemovedWithASoftResetInTheReplayQueue) {
    test::expect_owner_gone_in_record_and_replay(
        REPLAY_ASYNC_EVENT_BH_ONESHOT,
        [](bool holding_the_replay_lock) {
            MicrodriveState* md = dscm1xxxx_create(nullptr);
            ide_ctrl_write(&md->bus, 0, IDE_CTRL_RESET);
            test::release_owner(holding_the_replay_lock, test::Turn::Kept, [md] { object_unparent(md); });
        },
        [] { test::expect(!replay_event_queue_pending(), "the reset has had its turn"); });
}

}  // namespace
}  // namespace zova
