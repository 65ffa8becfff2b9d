// The firmware configuration device's store, directory and saved state.

#include "hw/nvram/fw_cfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "machine/board/machine.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

class FwCfgTest : public testing::Test {
protected:
    explicit FwCfgTest(bool dma = false) {
        SysBusDevice* dev = sysbus_new(TYPE_FW_CFG_MEM);
        zdev_prop_set_uint32(dev, "data_width", 1);
        zdev_prop_set_bit(dev, "dma_enabled", dma);
        object_property_add_child(object_get_root(), "fw_cfg", dev);
        sysbus_realize_and_unref(dev, &error_abort);
        s = FW_CFG(dev);
    }
    ~FwCfgTest() override { object_unparent(s); }

    /// The names of the directory, in slot order.
    std::vector<std::string> names() const {
        const std::vector<uint8_t>& dir = *s->files;
        const uint32_t count = load_be<uint32_t>(dir.data());
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t* entry = dir.data() + 4 + 64 * i;
            EXPECT_EQ(load_be<uint16_t>(entry + 4), 0x20 + i);
            out.emplace_back(reinterpret_cast<const char*>(entry + 8));
        }
        return out;
    }

    int load_cur_entry(uint16_t key) {
        s->cur_entry = key;
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(s)->vmsd;
        std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, s, nullptr); });
        // In a stream something always follows the device's state; the load looks at it for subsections.
        bytes.push_back(0);
        s->cur_entry = FW_CFG_INVALID;
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, s, 2); });
    }

    BigLockGuard lock_;
    FwCfg* s = nullptr;
};

TEST_F(FwCfgTest, DirectoryStaysSortedAndNamesAreCut) {
    fw_cfg_add_file_readonly(s, "opt/b", {1});
    fw_cfg_add_file_readonly(s, "opt/a", {2, 3});
    const std::string longname(60, 'x');
    fw_cfg_add_file_readonly(s, longname.c_str(), {4});
    EXPECT_EQ(names(), (std::vector<std::string>{"etc/boot-fail-wait", "opt/a", "opt/b", std::string(55, 'x')}));
    // A file added in front moved the others to new keys with their bytes.
    EXPECT_EQ(s->entries[0][0x21].length, 2u);
    EXPECT_EQ(s->entries[0][0x22].data[0], 1);
    // Replacing hands back what the store owned, and keeps the key.
    const std::vector<uint8_t> old = fw_cfg_modify_file(s, "opt/a", {9, 9, 9});
    EXPECT_EQ(old, (std::vector<uint8_t>{2, 3}));
    EXPECT_EQ(s->entries[0][0x21].length, 3u);
    // The default reboot timeout is -1.
    EXPECT_EQ(load_le<uint32_t>(s->entries[0][0x20].data), 0xffffffffu);
}

TEST_F(FwCfgTest, RemovingAFileMovesTheOnesAfterItDown) {
    fw_cfg_add_file_readonly(s, "opt/a", {1});
    fw_cfg_add_file_readonly(s, "opt/b", {2, 2});
    fw_cfg_add_file_readonly(s, "opt/c", {3, 3, 3});
    EXPECT_FALSE(fw_cfg_remove_file(s, "opt/none"));
    const struct {
        uint16_t selected;
        bool kept;
    } selections[] = {
        {0x21, true},                      // "opt/a", before the file that goes
        {0x22, false},                     // the file itself
        {0x23, false},                     // "opt/c", which changes key
        {FW_CFG_ARCH_LOCAL | 0x23, true},  // an item of the other table
        {FW_CFG_FILE_DIR, true},
    };
    for (const auto& c : selections) {
        s->cur_entry = c.selected;
        s->cur_offset = 1;
        ASSERT_TRUE(fw_cfg_remove_file(s, "opt/b"));
        EXPECT_EQ(s->cur_entry, c.kept ? c.selected : uint16_t(FW_CFG_INVALID)) << std::hex << c.selected;
        EXPECT_EQ(names(), (std::vector<std::string>{"etc/boot-fail-wait", "opt/a", "opt/c"}));
        // "opt/c" took the slot with its bytes; the last slot is empty.
        EXPECT_EQ(s->entries[0][0x22].length, 3u);
        EXPECT_EQ(s->entries[0][0x22].data[0], 3);
        EXPECT_EQ(s->entries[0][0x23].data, nullptr);
        EXPECT_FALSE(fw_cfg_has_file(s, "opt/b"));
        // And the name can be given again.
        fw_cfg_add_file_readonly(s, "opt/b", {2, 2});
        EXPECT_TRUE(fw_cfg_has_file(s, "opt/b"));
    }
}

// Devices that publish a file backed by their own memory take it back when they go, so that the guest cannot
// write into freed memory through it and a device of the same kind can publish it again.
class FwCfgDmaTest : public FwCfgTest {
protected:
    FwCfgDmaTest() : FwCfgTest(true) {}
};

TEST_F(FwCfgDmaTest, DevicesTakeTheirFilesBack) {
    const struct {
        const char* type;
        const char* file;
    } producers[] = {{"ramfb", "etc/ramfb"}, {"vmcoreinfo", "etc/vmcoreinfo"}};
    for (const auto& p : producers) {
        for (int round = 0; round < 2; round++) {
            Device* dev = zdev_new(p.type);
            object_property_add_child(object_get_root(), "producer", dev);
            ASSERT_TRUE(zdev_realize_and_unref(
                dev, object_dynamic_cast<SysBusDevice>(dev, TYPE_SYS_BUS_DEVICE) ? sysbus_get_default() : nullptr,
                &error_abort))
                << p.type;
            ASSERT_TRUE(fw_cfg_has_file(s, p.file)) << p.type;
            object_unparent(dev);
            rcu_drain_callbacks();
            ASSERT_FALSE(fw_cfg_has_file(s, p.file)) << p.type << " round " << round;
        }
    }
}

// A request may name the DMA register as its target. Its bytes written there start nothing: a guest that made each
// request start the next would otherwise nest them until the stack ran out.
TEST_F(FwCfgDmaTest, ARequestWritingIntoTheDmaRegisterStartsNoOther) {
    constexpr hwaddr kDmaRegister = 0x10000;
    memory_map_create();
    std::vector<uint8_t> host(0x1000);
    MemoryRegion root;
    MemoryRegion ram;
    memory_region_init_container(&root, nullptr, "fw-cfg-test-root", 2 * kDmaRegister);
    memory_region_init_ram_ptr(&ram, nullptr, "fw-cfg-test-ram", host.size(), host.data());
    memory_region_attach_subregion(&root, 0, &ram);
    memory_region_attach_subregion(&root, kDmaRegister, sysbus_mmio_get_region(s, 2));
    AddressSpace as;
    address_space_setup(&as, &root, "fw-cfg-test");
    s->dma_space = &as;

    // The item holds the address of the request that reads it into the DMA register.
    fw_cfg_add_file_readonly(s, "opt/again", {0, 0, 0, 0, 0, 0, 0x01, 0x00});
    const uint16_t key = 0x21;
    const auto request = [&](hwaddr at, uint64_t target) {
        store_be<uint32_t>(host.data() + at, uint32_t(key) << 16 | 0x08 | 0x02);  // select and read
        store_be<uint32_t>(host.data() + at + 4, 8);
        store_be<uint64_t>(host.data() + at + 8, target);
        address_space_store(&as, kDmaRegister, at, 8, std::endian::big, MEMTXATTRS_UNSPECIFIED, nullptr);
        return load_be<uint32_t>(host.data() + at);
    };
    // The memory layer refuses the device's own register to its request, which then fails; where the region is
    // not guarded there, the device drops the write itself and the request ends well.
    MemoryRegion* dma_region = sysbus_mmio_get_region(s, 2);
    for (const bool layer_guard : {true, false}) {
        SCOPED_TRACE(layer_guard ? "guarded by the memory layer" : "unguarded");
        dma_region->disable_reentrancy_guard = !layer_guard;
        EXPECT_EQ(request(0x100, kDmaRegister), layer_guard ? 1u : 0u);
        EXPECT_EQ(s->dma_addr, 0u);
        EXPECT_FALSE(s->dma_running);
        // The next request runs as any other.
        EXPECT_EQ(request(0x200, 0x300), 0u);
        EXPECT_EQ(std::vector<uint8_t>(host.begin() + 0x300, host.begin() + 0x308),
                  (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0x01, 0x00}));
        host.assign(host.size(), 0);
    }
    dma_region->disable_reentrancy_guard = false;

    s->dma_space = nullptr;
    address_space_teardown(&as);
    memory_region_del_subregion(&root, sysbus_mmio_get_region(s, 2));
    memory_region_del_subregion(&root, &ram);
    rcu_drain_callbacks();
    object_unparent(&ram);
    object_unparent(&root);
}

TEST_F(FwCfgTest, LoadedSelectionMustBeAKeyOrNone) {
    EXPECT_EQ(load_cur_entry(FW_CFG_INVALID), 0);
    EXPECT_EQ(load_cur_entry(0x19), 0);
    EXPECT_EQ(load_cur_entry(0x8000 | 0x3f), 0);  // the last slot of the second table
    EXPECT_NE(load_cur_entry(0x40), 0);           // one past the last slot
    EXPECT_NE(load_cur_entry(0x3fff), 0);
}

TEST_F(FwCfgTest, SlotCountIsChecked) {
    for (unsigned slots : {0x0fu, 0x3fe1u}) {
        SysBusDevice* dev = sysbus_new(TYPE_FW_CFG_MEM);
        zdev_prop_set_uint16(dev, "x-file-slots", uint16_t(slots));
        LocalError err;
        // Which also dropped the last reference.
        EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
    }
}

// A data register of any other width would take accesses that the register cannot answer in one piece.
TEST(FwCfgWidth, OnlyWidthsOfOneAccessAreRealized) {
    BigLockGuard lock;
    for (uint32_t width : {0u, 1u, 2u, 3u, 4u, 8u, 16u, 0xffffffffu}) {
        SCOPED_TRACE(width);
        SysBusDevice* dev = sysbus_new(TYPE_FW_CFG_MEM);
        zdev_prop_set_uint32(dev, "data_width", width);
        zdev_prop_set_bit(dev, "dma_enabled", false);
        object_property_add_child(object_get_root(), "fw_cfg", dev);
        LocalError err;
        const bool fits = width == 1 || width == 2 || width == 4 || width == 8;
        EXPECT_EQ(sysbus_realize_and_unref(dev, err.out()), fits);
        if (!fits) {
            EXPECT_EQ(std::string(err.message()), string_printf("\"data_width\" must be 1, 2, 4 or 8, not %u", width));
        }
        object_unparent(dev);
        rcu_drain_callbacks();
    }
}

// The device takes its machine-ready notifier with it, so the list it was on holds nothing freed.
TEST(FwCfgRemoval, LeavesNoNotifierBehind) {
    BigLockGuard lock;
    for (int round = 0; round < 2; round++) {
        SysBusDevice* dev = sysbus_new(TYPE_FW_CFG_MEM);
        zdev_prop_set_uint32(dev, "data_width", 8);
        zdev_prop_set_bit(dev, "dma_enabled", false);
        object_property_add_child(object_get_root(), "fw_cfg", dev);
        sysbus_realize_and_unref(dev, &error_abort);
        EXPECT_TRUE(FW_CFG(dev)->init_done_notifier.linked());
        object_unparent(dev);
        rcu_drain_callbacks();
    }
    // Linking next to a freed notifier would write into it.
    Notifier probe;
    probe.notify = [](Notifier*, void*) {};
    zova_add_machine_init_done_notifier(&probe);
    zova_remove_machine_init_done_notifier(&probe);
}

}  // namespace
}  // namespace zova
