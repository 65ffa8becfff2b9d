// The ITS: its registers, the command queue in guest memory, the mapping commands and translation into LPIs of
// the linked GICv3.

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "hw/intc/arm_gicv3.h"
#include "machine/device/properties.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM_SIZE = 0x100000;
/// Where the ITS frame also appears in the GIC's view of memory, so that a table store can reach it.
constexpr uint64_t ITS_IN_SYSMEM = 0x200000;
constexpr uint64_t DEVICE_TABLE = 0x10000, COLLECTION_TABLE = 0x20000, QUEUE = 0x30000, ITT = 0x40000;
constexpr uint64_t PROP = 0x50000, PEND = 0x60000;  // Pending tables at PEND and PEND + 64 KiB.

class ItsTest : public testing::Test {
protected:
    ItsTest() : lock_(), ram_(RAM_SIZE) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_container(&sysmem_, nullptr, "its-test-sysmem", 0x400000);
        memory_region_init_ram_ptr(&ram_region_, nullptr, "its-test-ram", RAM_SIZE, ram_.data());
        memory_region_attach_subregion(&sysmem_, 0, &ram_region_);
    }
    ~ItsTest() override {
        memory_region_del_subregion(&sysmem_, sysbus_mmio_get_region(its_, 0));
        object_unparent(its_);
        object_unparent(gic_);
        // An address space lets go of its root only after a grace period, which is waited for before the
        // memory goes.
        rcu_drain_callbacks();
        memory_region_del_subregion(&sysmem_, &ram_region_);
        object_unparent(&ram_region_);
        object_unparent(&sysmem_);
    }

    void make(uint32_t revision = 3, uint32_t num_cpu = 2) {
        gic_ = zdev_new<GICv3State>(TYPE_ARM_GICV3);
        zdev_prop_set_uint32(gic_, "num-cpu", num_cpu);
        zdev_prop_set_uint32(gic_, "num-irq", 64);
        zdev_prop_set_uint32(gic_, "revision", revision);
        zdev_prop_set_bit(gic_, "has-lpi", true);
        zdev_prop_set_uint32(gic_, "len-redist-region-count", 1);
        zdev_prop_set_uint32(gic_, "redist-region-count[0]", num_cpu);
        object_property_set_link(gic_, "sysmem", &sysmem_, &error_abort);
        ASSERT_TRUE(sysbus_realize_and_unref(gic_, &error_abort));
        its_ = sysbus_new("arm-gicv3-its");
        object_property_set_link(its_, "parent-gicv3", gic_, &error_abort);
        ASSERT_TRUE(sysbus_realize_and_unref(its_, &error_abort));
        memory_region_attach_subregion(&sysmem_, ITS_IN_SYSMEM, sysbus_mmio_get_region(its_, 0));
        device_cold_reset(gic_);
        device_cold_reset(its_);
        // LPIs enabled on both redistributors, 16 INTID bits, one pending table each.
        for (uint32_t c = 0; c < num_cpu; c++) {
            redist_write(c, 0x0070, PROP | 15);
            redist_write(c, 0x0078, PEND + c * 0x10000);
            redist_write(c, 0x0000, 1, 4);
        }
        gic_dist_write(0x0000, 0x2);
    }

    void redist_write(uint32_t cpu, hwaddr offset, uint64_t value, unsigned size = 8) {
        memory_region_io_write(sysbus_mmio_get_region(gic_, 1), cpu * gicv3_redist_size(gic_) + offset, value,
                               size == 8 ? MO_64 : MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    void gic_dist_write(hwaddr offset, uint32_t value) {
        memory_region_io_write(sysbus_mmio_get_region(gic_, 0), offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    /// The ITS frame as the GIC's view of memory has it.
    uint64_t reg(hwaddr offset, unsigned size = 8) {
        return address_space_load(&gic_->sysmem_as, ITS_IN_SYSMEM + offset, size, std::endian::little,
                                  MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    void set_reg(hwaddr offset, uint64_t value, unsigned size = 8) {
        address_space_store(&gic_->sysmem_as, ITS_IN_SYSMEM + offset, value, size, std::endian::little,
                            MEMTXATTRS_UNSPECIFIED, nullptr);
    }
    MemTxResult translate(uint16_t devid, uint32_t eventid) {
        MemTxResult result = MEMTX_OK;
        address_space_store(&gic_->sysmem_as, ITS_IN_SYSMEM + 0x10040, eventid, 4, std::endian::little,
                            MemTxAttrs{.requester_id = devid}, &result);
        return result;
    }

    /// Flat device and collection tables, a one-page queue, and the ITS enabled.
    void setup_tables() {
        set_reg(0x0100, (1ull << 63) | DEVICE_TABLE);      // 64 KiB: 8192 devices.
        set_reg(0x0108, (1ull << 63) | COLLECTION_TABLE);  // 8192 collections.
        set_reg(0x0080, (1ull << 63) | QUEUE);             // 128 slots.
        set_reg(0x0000, 1, 4);
    }

    void put_le64(uint64_t addr, uint64_t value) {
        for (int i = 0; i < 8; i++) {
            ram_[addr + i] = uint8_t(value >> (8 * i));
        }
    }
    uint64_t get_le64(uint64_t addr) {
        uint64_t value = 0;
        for (int i = 7; i >= 0; i--) {
            value = value << 8 | ram_[addr + i];
        }
        return value;
    }
    /// Queues commands and moves the write offset past them.
    void commands(std::initializer_list<std::array<uint64_t, 4>> cmds) {
        for (const auto& cmd : cmds) {
            for (int i = 0; i < 4; i++) {
                put_le64(QUEUE + next_ * 32 + 8 * i, cmd[i]);
            }
            next_ = (next_ + 1) % 128;
        }
        set_reg(0x0088, uint64_t(next_) << 5);
    }
    static std::array<uint64_t, 4> mapd(uint32_t devid, uint32_t size, uint64_t itt, bool valid = true) {
        return {0x08 | uint64_t(devid) << 32, size, itt | uint64_t(valid) << 63, 0};
    }
    static std::array<uint64_t, 4> mapc(uint32_t icid, uint32_t rdbase, bool valid = true) {
        return {0x09, 0, icid | uint64_t(rdbase) << 16 | uint64_t(valid) << 63, 0};
    }
    static std::array<uint64_t, 4> mapti(uint32_t devid, uint32_t eventid, uint32_t intid, uint32_t icid) {
        return {0x0a | uint64_t(devid) << 32, eventid | uint64_t(intid) << 32, icid, 0};
    }
    static std::array<uint64_t, 4> event_cmd(uint8_t cmd, uint32_t devid, uint32_t eventid) {
        return {cmd | uint64_t(devid) << 32, eventid, 0, 0};
    }
    bool lpi_pending(uint32_t cpu, uint32_t intid) {
        return (ram_[PEND + cpu * 0x10000 + intid / 8] >> (intid % 8)) & 1;
    }

    /// Devices run under the big lock.
    struct Lock {
        Lock() { zova_mutex_lock_iothread(); }
        ~Lock() { zova_mutex_unlock_iothread(); }
    } lock_;
    HostRam ram_;
    MemoryRegion sysmem_;
    MemoryRegion ram_region_;
    GICv3State* gic_ = nullptr;
    SysBusDevice* its_ = nullptr;
    uint32_t next_ = 0;
};

TEST_F(ItsTest, RegistersAfterReset) {
    make(3);
    EXPECT_EQ(reg(0x0008), 0x1f0001efb1u);
    EXPECT_EQ(reg(0x0000, 4), 0x80000000u);
    EXPECT_EQ(reg(0x0004, 4), 0x43bu);
    EXPECT_EQ(reg(0xffe8, 4), 0x3bu);
    EXPECT_EQ(reg(0xffd0, 4), 0x44u);  // the identification words, with the ITS's part number
    EXPECT_EQ(reg(0xffe0, 4), 0x94u);
    EXPECT_EQ(reg(0xfffc, 4), 0xb1u);
    EXPECT_EQ(reg(0x0100), 0x0107000000000200u);
    EXPECT_EQ(reg(0x0110), 0u);  // No vPE table on a GICv3.
    // Type and Entry_Size cannot be changed, and unimplemented registers stay 0.
    set_reg(0x0100, ~0ull);
    EXPECT_EQ(reg(0x0100), 0x0107000000000200u | (~0ull & ~0x071f000000000000ull));
    set_reg(0x0118, ~0ull);
    EXPECT_EQ(reg(0x0118), 0u);
    EXPECT_EQ(reg(0x0000), 0u);  // An 8-byte access to GITS_CTLR is invalid.
}

TEST_F(ItsTest, GicV4AdvertisesVirtualSupport) {
    make(4);
    EXPECT_EQ(reg(0x0008), 0x3f0001efb3u);
    EXPECT_EQ(reg(0xffe8, 4), 0x4bu);
    EXPECT_EQ(reg(0x0110), 0x0207000000000200u);
}

TEST_F(ItsTest, MappedEventsBecomePendingLpis) {
    make();
    setup_tables();
    ram_[PROP + (8200 - 8192)] = 0xa0 | 1;
    commands({mapd(1, 4, ITT), mapc(0, 1), mapti(1, 2, 8200, 0), event_cmd(0x03, 1, 2)});
    EXPECT_EQ(reg(0x0090) >> 5, 4u);
    EXPECT_TRUE(lpi_pending(1, 8200));
    EXPECT_EQ(gic_->cpu[1].hppi.irq, 8200);
    EXPECT_EQ(gic_->cpu[1].hppi.prio, 0xa0);  // With one security state the configured byte is the priority.

    commands({event_cmd(0x04, 1, 2)});  // CLEAR.
    EXPECT_FALSE(lpi_pending(1, 8200));

    // A device's write of the EventID, with its DeviceID as requester.
    EXPECT_EQ(translate(1, 2), MEMTX_OK);
    EXPECT_TRUE(lpi_pending(1, 8200));
    EXPECT_EQ(translate(1, 99), MEMTX_OK);  // Beyond the device's 32 events: dropped.

    // MOVI to a collection on the other redistributor moves the pending state.
    commands({mapc(1, 0), {0x01 | 1ull << 32, 2, 1, 0}});
    EXPECT_FALSE(lpi_pending(1, 8200));
    EXPECT_TRUE(lpi_pending(0, 8200));

    // DISCARD clears and unmaps: the entry is then all zero.
    commands({event_cmd(0x0f, 1, 2)});
    EXPECT_FALSE(lpi_pending(0, 8200));
    EXPECT_EQ(get_le64(ITT + 2 * 12), 0u);
    commands({event_cmd(0x03, 1, 2)});
    EXPECT_FALSE(lpi_pending(0, 8200));
}

// A two-level device table: a device whose level-2 page is there is mapped into it; one whose level-1 entry is
// empty is mapped nowhere, so its events raise nothing.
TEST_F(ItsTest, AnIndirectDeviceTableMapsOnlyIntoItsPages) {
    constexpr uint64_t LEVEL1 = 0x90000, LEVEL2 = 0xa0000;
    make();
    put_le64(LEVEL1, 1ull << 63 | LEVEL2);  // devices 0 to 8191; the next 8192 have no page
    set_reg(0x0100, (1ull << 63) | (1ull << 62) | LEVEL1);
    set_reg(0x0108, (1ull << 63) | COLLECTION_TABLE);
    set_reg(0x0080, (1ull << 63) | QUEUE);
    set_reg(0x0000, 1, 4);
    ram_[PROP + (8200 - 8192)] = 0xa0 | 1;
    ram_[PROP + (8201 - 8192)] = 0xa0 | 1;
    commands({mapd(1, 4, ITT), mapd(8193, 4, ITT + 0x1000), mapc(0, 1), mapti(1, 2, 8200, 0), mapti(8193, 0, 8201, 0),
              event_cmd(0x03, 1, 2), event_cmd(0x03, 8193, 0)});
    EXPECT_EQ(get_le64(LEVEL2 + 8) & 1, 1u);
    EXPECT_TRUE(lpi_pending(1, 8200));
    EXPECT_FALSE(lpi_pending(1, 8201));
    EXPECT_EQ(translate(8193, 0), MEMTX_OK);
    EXPECT_FALSE(lpi_pending(1, 8201));
}

TEST_F(ItsTest, MappingCommandsCheckTheirFields) {
    make();
    setup_tables();
    commands({mapd(1, 16, ITT)});  // Size 16 exceeds the 16 EventID bits.
    EXPECT_EQ(get_le64(DEVICE_TABLE + 8), 0u);
    commands({mapd(1, 15, ITT)});
    EXPECT_EQ(get_le64(DEVICE_TABLE + 8), 1 | 15u << 1 | (ITT >> 8) << 6);
    commands({mapc(0, 2)});  // Only two redistributors.
    EXPECT_EQ(get_le64(COLLECTION_TABLE), 0u);
    commands({mapc(0, 1), mapti(1, 0, 8191, 0), mapti(1, 1, 65536, 0), mapti(1, 2, 65535, 0)});
    EXPECT_EQ(get_le64(ITT + 0 * 12), 0u);
    EXPECT_EQ(get_le64(ITT + 1 * 12), 0u);
    EXPECT_EQ(get_le64(ITT + 2 * 12) & 1, 1u);
    // GICv4 commands are dropped on a GICv3.
    commands({{0x29, 0, 1ull << 63, 0}});
    EXPECT_EQ(reg(0x0090) >> 5, uint64_t(next_));
}

TEST_F(ItsTest, TwoLevelTablesAreBoundedByTheIdBits) {
    make();
    // 64 pages of level-1 entries of 64 KiB pages: far more than 16 DeviceID bits, and never wrapped.
    set_reg(0x0100, (1ull << 63) | (1ull << 62) | DEVICE_TABLE | 63);
    set_reg(0x0108, (1ull << 63) | COLLECTION_TABLE);
    set_reg(0x0080, (1ull << 63) | QUEUE);
    set_reg(0x0000, 1, 4);
    // Level-1 entry 0 is invalid: the MAPD succeeds without writing, and the device stays unmapped.
    commands({mapd(3, 4, ITT), mapc(0, 0), mapti(3, 0, 8200, 0)});
    EXPECT_EQ(reg(0x0090) >> 5, 3u);
    EXPECT_EQ(get_le64(ITT), 0u);
    EXPECT_EQ(reg(0x0090) & 1, 0u);
}

TEST_F(ItsTest, AFailedTableStoreStallsTheQueue) {
    make();
    set_reg(0x0100, (1ull << 63) | 0x300000);  // A device table where there is no memory.
    set_reg(0x0108, (1ull << 63) | COLLECTION_TABLE);
    set_reg(0x0080, (1ull << 63) | QUEUE);
    set_reg(0x0000, 1, 4);
    commands({mapd(1, 4, ITT), mapc(0, 0)});
    EXPECT_EQ(reg(0x0090), 1u);  // Stalled at slot 0, which is retried and stalls again.
    commands({mapc(1, 0)});
    EXPECT_EQ(reg(0x0090), 1u);
    // Writing GITS_CBASER while disabled clears GITS_CREADR.
    set_reg(0x0000, 0, 4);
    set_reg(0x0080, (1ull << 63) | QUEUE);
    EXPECT_EQ(reg(0x0090), 0u);
}

TEST_F(ItsTest, ATableStoreIntoTheItsRegistersDoesNotRunTheQueueAgain) {
    make();
    // A device table of 4 KiB pages over the ITS frame itself: the entry of device 17 is GITS_CWRITER.
    set_reg(0x0100, (1ull << 63) | ITS_IN_SYSMEM);
    set_reg(0x0108, (1ull << 63) | COLLECTION_TABLE);
    set_reg(0x0080, (1ull << 63) | QUEUE);
    set_reg(0x0000, 1, 4);
    commands({mapd(17, 0, 0), mapd(17, 0, 0), mapd(17, 0, 0)});
    // The memory layer refuses the store rather than run it inside the run: the queue stalls at the command, the
    // write offset is as the guest left it, and nothing recursed.
    EXPECT_EQ(reg(0x0090), 1u);
    EXPECT_EQ(reg(0x0088), 3u << 5);
}

// Where the memory layer lets the store through to the registers, the ITS itself starts no run inside the one going
// on, however the stores move the write offset.
TEST_F(ItsTest, AStoreIntoTheItsRegistersThatTheMemoryLayerLetsThroughStartsNoSecondRun) {
    make();
    MemoryRegion* control = nullptr;
    for (MemoryRegion* sub : sysbus_mmio_get_region(its_, 0)->subregions) {
        if (sub->name == "control") {
            control = sub;
        }
    }
    ASSERT_NE(control, nullptr);
    control->disable_reentrancy_guard = true;
    set_reg(0x0100, (1ull << 63) | ITS_IN_SYSMEM);
    set_reg(0x0108, (1ull << 63) | COLLECTION_TABLE);
    set_reg(0x0080, (1ull << 63) | QUEUE);
    set_reg(0x0000, 1, 4);
    commands({mapd(17, 0, 0), mapd(17, 0, 0), mapd(17, 0, 0)});
    // Each store wrote the entry of a valid device of size 0 over GITS_CWRITER: offset 0. The run went on to the
    // three commands it started with.
    EXPECT_EQ(reg(0x0090), 3u << 5);
    EXPECT_EQ(reg(0x0088), 0u);
    control->disable_reentrancy_guard = false;
}

TEST_F(ItsTest, ALoadedBaserOfAnotherTypeDescribesNoTable) {
    make();
    setup_tables();
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(its_)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, its_, nullptr); });
    // GITS_BASER3, after ctlr, iidr, cbaser, cwriter, creadr and three BASERs: Valid, Type 3, Indirect.
    const size_t baser3 = 4 + 4 + 8 + 8 + 8 + 3 * 8;
    ASSERT_GE(bytes.size(), baser3 + 8);
    bytes[baser3] = 0xc3;
    bytes.push_back(0);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, its_, 0); }), 0);
    // The tables that the loaded registers do describe still work.
    commands({mapd(1, 4, ITT), mapc(0, 0), mapti(1, 0, 8200, 0), event_cmd(0x03, 1, 0)});
    EXPECT_TRUE(lpi_pending(0, 8200));
}

}  // namespace
}  // namespace zova
