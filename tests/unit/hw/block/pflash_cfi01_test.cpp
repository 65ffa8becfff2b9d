// Parallel NOR flash with the Intel command set: what reaches the image after programs, buffered writes and
// erases, the status a refused write-back leaves, and what a load of its saved state leaves for the machine.

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <utility>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_prop.h"
#include "hw/block/pflash_cfi01.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

constexpr size_t kFlashSize = 4 * 0x10000;

class Cfi01Test : public MainLoopTest {
protected:
    ~Cfi01Test() override {
        if (dev_) {
            address_space_teardown(&as_);
            rcu_drain_callbacks();
            object_unparent(&root_);
            object_unparent(dev_);
            object_unref(dev_);
            // The chip's memory goes after a grace period; the next chip registers its name again.
            rcu_drain_callbacks();
        }
        if (node_) {
            bdrv_unref(node_);
        }
    }

    /// Four 64 KiB blocks behind a 16-bit bus; with `with_disk`, on a memory disk of 0x5a bytes.
    void create(bool with_disk = false) {
        memory_map_create();
        if (with_disk) {
            disk_.data.assign(kFlashSize, 0x5a);
            mem_disk_current = &disk_;
            node_ = bdrv_new_open_driver(&mem_disk_driver, "cfi01-disk", BDRV_O_RDWR, &error_abort);
        }
        dev_ = sysbus_new(TYPE_PFLASH_CFI01);
        zdev_prop_set_uint32(dev_, "num-blocks", 4);
        zdev_prop_set_uint64(dev_, "sector-length", 0x10000);
        zdev_prop_set_uint8(dev_, "width", 2);
        zdev_prop_set_string(dev_, "name", "cfi01-test.flash");
        if (with_disk) {
            object_property_parse(dev_, "drive", "cfi01-disk", &error_abort);
        }
        sysbus_realize(dev_, &error_abort);
        device_cold_reset(dev_);
        memory_region_init_container(&root_, nullptr, "cfi01-test-root", kFlashSize);
        memory_region_attach_subregion(&root_, 0, sysbus_mmio_get_region(dev_, 0));
        address_space_setup(&as_, &root_, "cfi01-test");
    }

    uint16_t rd(hwaddr addr) {
        return uint16_t(address_space_load(&as_, addr, 2, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr));
    }
    void wr(hwaddr addr, uint16_t value) {
        address_space_store(&as_, addr, value, 2, std::endian::little, MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    uint16_t status() {
        wr(0, 0x70);
        return rd(0);
    }

    std::vector<uint8_t> save() {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev_, nullptr); });
        // In a stream something always follows the device's state; the load looks at it for subsections.
        bytes.push_back(0);
        return bytes;
    }
    int load(const std::vector<uint8_t>& bytes) {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev_, vmsd->version_id); });
    }

    SysBusDevice* dev_ = nullptr;
    MemDisk disk_;
    BlockNode* node_ = nullptr;
    MemoryRegion root_;
    AddressSpace as_;
};

// The array goes to the image at the first change of the run state after a load. Two loads before it (a snapshot
// loaded twice while the machine is stopped) leave one handler, which removes itself: each change after that
// must find nothing of the flash's left.
TEST_F(Cfi01Test, TwoLoadsBeforeTheMachineRunsLeaveOneHandler) {
    create();
    const std::vector<uint8_t> bytes = save();
    ASSERT_EQ(load(bytes), 0);
    ASSERT_EQ(load(bytes), 0);
    vm_state_notify(true, RUN_STATE_RUNNING);
    vm_state_notify(false, RUN_STATE_PAUSED);
    vm_state_notify(true, RUN_STATE_RUNNING);
}

// A flash that goes away after a load, before the machine ran again, takes its handler along: a later change of the
// run state (a test after this one, or another machine's start) must not reach the freed flash.
TEST_F(Cfi01Test, AFlashDeletedAfterALoadLeavesNoHandlerBehind) {
    create();
    ASSERT_EQ(load(save()), 0);
    address_space_teardown(&as_);
    rcu_drain_callbacks();
    object_unparent(&root_);
    object_unparent(dev_);
    object_unref(std::exchange(dev_, nullptr));
    rcu_drain_callbacks();
    vm_state_notify(true, RUN_STATE_RUNNING);
    vm_state_notify(false, RUN_STATE_PAUSED);
}

// A buffered write may put its words anywhere in the array, not only in one aligned buffer block: every word of the
// sequence reaches the image.
TEST_F(Cfi01Test, EveryWordOfABufferedWriteReachesTheImage) {
    create(true);
    wr(0x100, 0xe8);
    wr(0x100, 2);  // three words
    wr(0x100, 0x1234);
    wr(0x8000, 0x5678);
    wr(0x1000, 0x9abc);
    wr(0x100, 0xd0);
    EXPECT_EQ(status(), 0x80);
    wr(0, 0xff);
    EXPECT_EQ(rd(0x100), 0x1234);
    EXPECT_EQ(rd(0x8000), 0x5678);
    EXPECT_EQ(rd(0x1000), 0x9abc);
    EXPECT_EQ(std::vector<uint8_t>(disk_.data.begin() + 0x100, disk_.data.begin() + 0x102),
              (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(std::vector<uint8_t>(disk_.data.begin() + 0x8000, disk_.data.begin() + 0x8002),
              (std::vector<uint8_t>{0x78, 0x56}));
    EXPECT_EQ(std::vector<uint8_t>(disk_.data.begin() + 0x1000, disk_.data.begin() + 0x1002),
              (std::vector<uint8_t>{0xbc, 0x9a}));
    EXPECT_EQ(disk_.data[0x102], 0x5a);
}

// A write-back that the image refuses is told in the status: the program error bit for a program or a buffered
// write, the erase error bit for an erase, beside the message.
TEST_F(Cfi01Test, AWriteBackTheImageRefusesShowsInTheStatus) {
    struct Case {
        const char* name;
        std::vector<std::pair<hwaddr, uint16_t>> writes;
        uint16_t status;
    };
    const Case cases[] = {
        {"program", {{0x200, 0x40}, {0x200, 0x0f0f}}, 0x90},
        {"buffered write", {{0x200, 0xe8}, {0x200, 0}, {0x200, 0x0f0f}, {0x200, 0xd0}}, 0x90},
        {"erase", {{0x10000, 0x20}, {0x10000, 0xd0}}, 0xa0},
    };
    create(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wr(0, 0x50);
        disk_.fail_writes = true;
        testing::internal::CaptureStderr();
        for (const auto& [addr, value] : c.writes) {
            wr(addr, value);
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Could not update PFLASH: Input/output error"), std::string::npos) << err;
        EXPECT_EQ(status(), c.status);
        // The same sequence on an image that takes it leaves the status clean.
        disk_.fail_writes = false;
        wr(0, 0x50);
        for (const auto& [addr, value] : c.writes) {
            wr(addr, value);
        }
        EXPECT_EQ(status(), 0x80);
    }
}

// After a load the guest reads the array directly only when the loaded state is read-array mode; in a status,
// identifier or query state its reads reach the device.
TEST_F(Cfi01Test, ALoadedStateDecidesWhetherReadsSeeTheArray) {
    struct Case {
        const char* name;
        uint16_t command;
        hwaddr addr;
        uint16_t expected;
    };
    const Case cases[] = {
        {"status", 0x70, 0x40, 0},
        {"query", 0x98, 0x20, 'Q'},
        {"identifier", 0x90, 0x02, 0},
        {"buffered write counting", 0xe8, 0x40, 0x80},
    };
    create(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wr(0, 0x50);
        wr(0, c.command);
        const std::vector<uint8_t> bytes = save();
        device_cold_reset(dev_);
        ASSERT_EQ(rd(c.addr), 0x5a5a);
        ASSERT_EQ(load(bytes), 0);
        EXPECT_EQ(rd(c.addr), c.expected);
        // And a load of read-array mode over a chip in another mode gives direct reads of the array back.
        device_cold_reset(dev_);
        const std::vector<uint8_t> array_mode = save();
        wr(0, c.command);
        ASSERT_EQ(load(array_mode), 0);
        EXPECT_TRUE(memory_region_is_romd(sysbus_mmio_get_region(dev_, 0)));
        EXPECT_EQ(rd(c.addr), 0x5a5a);
    }
}

}  // namespace
}  // namespace zova
