// The TrustZone memory and peripheral protection controllers, with secure, non-secure and unprivileged accesses
// through their upstream sides.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "hw/misc/tz_mpc.h"
#include "hw/misc/tz_ppc.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/memory/address_space.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

constexpr MemTxAttrs SECURE{.secure = 1};
constexpr MemTxAttrs NONSECURE{.requester_id = 7};
constexpr MemTxAttrs NS_USER{.user = 1};

enum MpcReg : hwaddr {
    CTRL = 0x00,
    BLK_MAX = 0x10,
    BLK_CFG = 0x14,
    BLK_IDX = 0x18,
    BLK_LUT = 0x1c,
    INT_STAT = 0x20,
    INT_CLEAR = 0x24,
    INT_EN = 0x28,
    INT_INFO1 = 0x2c,
    INT_INFO2 = 0x30,
};

class TzMpcTest : public ::testing::Test {
protected:
    // Blocks are as large as the target pages, which the process fixes once. The RAM holds 64 of them, two words
    // of the LUT.
    const uint64_t block = TARGET_PAGE_SIZE;
    HostRam backing{64 * block, 0x5a};
    MemoryRegion ram;
    TZMPC* mpc = nullptr;
    AddressSpace upstream_as;
    int irq_level = 0;

    TzMpcTest() {
        memory_region_init_ram_ptr(&ram, nullptr, "mpc-test-ram", backing.size(), backing.data());
        mpc = TZ_MPC(zdev_new(TYPE_TZ_MPC));
        object_property_set_link(mpc, "downstream", &ram, &error_abort);
        sysbus_realize_and_unref(mpc, &error_abort);
        zdev_connect_gpio_out_named(mpc, "irq", 0,
                                    zova_allocate_irq({[this](int, int level) { irq_level = level; }}, 0));
        device_cold_reset(mpc);
        address_space_setup(&upstream_as, sysbus_mmio_get_region(mpc, 1), "mpc-test-upstream");
    }
    ~TzMpcTest() override {
        address_space_teardown(&upstream_as);
        object_unparent(mpc);
        // The views that still point into the controller go on the RCU thread, before the RAM they map.
        rcu_drain_callbacks();
        object_unparent(&ram);
        // The controller's own view of the RAM goes when the controller does, on the RCU thread again.
        rcu_drain_callbacks();
    }
    uint32_t reg(hwaddr offset, MemTxAttrs attrs = SECURE, unsigned size = 4) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(mpc, 0), offset, &value, size_memop(size), attrs),
                  MEMTX_OK);
        return uint32_t(value);
    }
    void set(hwaddr offset, uint32_t value, MemTxAttrs attrs = SECURE, unsigned size = 4) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(mpc, 0), offset, value, size_memop(size), attrs),
                  MEMTX_OK);
    }
    uint8_t load(hwaddr addr, MemTxAttrs attrs, MemTxResult* result = nullptr) {
        return uint8_t(address_space_load_u8(&upstream_as, addr, attrs, result));
    }
};

TEST_F(TzMpcTest, GeometryAndIdentification) {
    EXPECT_EQ(reg(BLK_MAX), 1u);
    EXPECT_EQ(reg(BLK_CFG), unsigned(std::countr_zero(block)) - 5);  // 5 for 1 KiB blocks
    EXPECT_EQ(reg(CTRL), 0x100u);
    EXPECT_EQ(reg(INT_EN), 1u);
    // The identification registers answer both security states; nothing else answers the non-secure one.
    EXPECT_EQ(reg(0xfe0, NONSECURE), 0x60u);
    EXPECT_EQ(reg(CTRL, NONSECURE), 0u);
    set(INT_EN, 0, NONSECURE);
    EXPECT_EQ(reg(INT_EN), 1u);
}

TEST_F(TzMpcTest, ResetBlocksNonSecureAccessesAndRecordsTheFirst) {
    EXPECT_EQ(load(0x10, SECURE), 0x5a);
    EXPECT_EQ(load(0x20, MEMTXATTRS_UNSPECIFIED), 0x5a);  // Counts as secure.
    EXPECT_EQ(reg(INT_STAT), 0u);
    EXPECT_EQ(load(2 * block + 0x12, NONSECURE), 0);
    EXPECT_EQ(reg(INT_STAT), 1u);
    EXPECT_EQ(irq_level, 1);
    EXPECT_EQ(reg(INT_INFO1), 2 * block + 0x12);
    EXPECT_EQ(reg(INT_INFO2), 7u | 1u << 16);
    // Only the first is recorded; a blocked write does not reach the memory.
    address_space_store(&upstream_as, 4 * block, 0x11, 1, std::endian::little, NONSECURE, nullptr);
    EXPECT_EQ(backing[4 * block], 0x5a);
    EXPECT_EQ(reg(INT_INFO1), 2 * block + 0x12);
    set(INT_CLEAR, 1);
    EXPECT_EQ(irq_level, 0);
    // With the security response set, a blocked access is a bus error.
    set(CTRL, 0x110);
    MemTxResult result = MEMTX_OK;
    load(0x10, NONSECURE, &result);
    EXPECT_EQ(result, MEMTX_ERROR);
}

TEST_F(TzMpcTest, LutWritesMoveBlocksAndAutoIncrement) {
    set(BLK_LUT, 0x00000002);  // block 1 non-secure
    EXPECT_EQ(reg(BLK_IDX), 1u);
    EXPECT_EQ(load(block, NONSECURE), 0x5a);
    EXPECT_EQ(load(block, SECURE), 0);  // A secure access to a non-secure block is blocked too.
    EXPECT_EQ(reg(INT_INFO2), 1u << 17);
    set(BLK_LUT, 0x1);            // word 1: block 32
    EXPECT_EQ(reg(BLK_IDX), 0u);  // wraps at the end of the LUT
    EXPECT_EQ(load(32 * block, NONSECURE), 0x5a);
    // Narrow accesses merge into the register, and never advance the index.
    set(BLK_LUT, 0x80, SECURE, 1);
    EXPECT_EQ(reg(BLK_IDX), 0u);
    EXPECT_EQ(reg(BLK_LUT, SECURE, 2), 0x80u);  // The byte replaced the low byte of the word.
    set(BLK_LUT + 1, 0x01, SECURE, 1);
    EXPECT_EQ(reg(BLK_LUT), 0x180u);
    set(BLK_IDX, 5);
    EXPECT_EQ(reg(BLK_IDX), 1u);
    set(CTRL + 1, 0x01, SECURE, 1);
    EXPECT_EQ(reg(CTRL), 0x100u);
}

TEST_F(TzMpcTest, LockdownKeepsTheConfiguration) {
    set(CTRL, 0x80000100);
    set(BLK_LUT, 0xffffffff);
    set(INT_EN, 0);
    set(CTRL, 0);
    EXPECT_EQ(reg(CTRL), 0x80000100u);
    EXPECT_EQ(reg(BLK_LUT), 0u);
    EXPECT_EQ(reg(INT_EN), 1u);
    set(BLK_IDX, 1);  // still works
    EXPECT_EQ(reg(BLK_IDX), 1u);
    device_cold_reset(mpc);
    EXPECT_EQ(reg(CTRL), 0x100u);
}

TEST(TzMpc, RealizeNeedsADownstreamOfWholeBlocks) {
    Error* err = nullptr;
    SysBusDevice* mpc = sysbus_new(TYPE_TZ_MPC);
    EXPECT_FALSE(sysbus_realize_and_unref(mpc, &err));
    EXPECT_EQ(error_message_text(err), std::string("MPC 'downstream' link not set"));
    error_destroy(err);
    object_unparent(mpc);
}

/// A peripheral that answers every read with its offset plus one.
uint64_t peripheral_read(void*, hwaddr offset, unsigned) { return offset + 1; }
void peripheral_write(void* opaque, hwaddr, uint64_t value, unsigned) { *static_cast<uint64_t*>(opaque) = value; }
constexpr MemoryRegionOps peripheral_ops{.read = peripheral_read, .write = peripheral_write};

class TzPpcTest : public ::testing::Test {
protected:
    MemoryRegion peripheral;
    uint64_t written = 0;
    TZPPC* ppc = nullptr;
    int irq_level = 0;

    TzPpcTest() {
        memory_region_init_with_ops(&peripheral, nullptr, &peripheral_ops, &written, "ppc-test-peripheral", 0x1000);
        ppc = TZ_PPC(zdev_new(TYPE_TZ_PPC));
        object_property_set_link(ppc, "port[4]", &peripheral, &error_abort);
        zdev_prop_set_uint32(ppc, "NONSEC_MASK", 0);
        sysbus_realize_and_unref(ppc, &error_abort);
        zdev_connect_gpio_out_named(ppc, "irq", 0,
                                    zova_allocate_irq({[this](int, int level) { irq_level = level; }}, 0));
        device_cold_reset(ppc);
    }
    ~TzPpcTest() override {
        object_unparent(ppc);
        rcu_drain_callbacks();
        object_unparent(&peripheral);
    }
    void line(const char* name, int n, int level) { zova_set_irq(zdev_get_gpio_in_named(ppc, name, n), level); }
    MemTxResult read(MemTxAttrs attrs, uint64_t* value) {
        return memory_region_io_read(sysbus_mmio_get_region(ppc, 4), 0x10, value, MO_32, attrs);
    }
};

TEST_F(TzPpcTest, PortsFollowTheirConfigurationLines) {
    // Regions 0 to 3 are placeholders that keep the numbering.
    EXPECT_EQ(sysbus_mmio_get_region(ppc, 4)->name, "tz-ppc-port[4]");
    EXPECT_EQ(sysbus_mmio_get_region(ppc, 0)->name, "tz-ppc-dummy-port[0]");
    line("irq_enable", 0, 1);
    uint64_t value = 0;
    EXPECT_EQ(read(SECURE, &value), MEMTX_OK);
    EXPECT_EQ(value, 0x11u);
    EXPECT_EQ(irq_level, 0);
    EXPECT_EQ(read(NONSECURE, &value), MEMTX_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(irq_level, 1);
    line("irq_clear", 0, 1);
    EXPECT_EQ(irq_level, 0);
    line("irq_clear", 0, 0);
    // Non-secure now: secure accesses are refused, and so are unprivileged ones until cfg_ap allows them.
    line("cfg_nonsec", 4, 1);
    EXPECT_EQ(read(NONSECURE, &value), MEMTX_OK);
    EXPECT_EQ(value, 0x11u);
    line("cfg_sec_resp", 0, 1);
    EXPECT_EQ(read(SECURE, &value), MEMTX_ERROR);
    EXPECT_EQ(read(NS_USER, &value), MEMTX_ERROR);
    line("cfg_ap", 4, 1);
    EXPECT_EQ(read(NS_USER, &value), MEMTX_OK);
    EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(ppc, 4), 0, 0x77, MO_32, NS_USER), MEMTX_OK);
    EXPECT_EQ(written, 0x77u);
}

TEST_F(TzPpcTest, HeldClearKeepsTheStatusDownAndEnableRaisesAPendingOne) {
    line("irq_clear", 0, 1);
    uint64_t value = 0;
    read(NONSECURE, &value);
    line("irq_enable", 0, 1);
    EXPECT_EQ(irq_level, 0);
    line("irq_clear", 0, 0);
    EXPECT_EQ(irq_level, 0);  // Lowering the clear raises nothing.
    line("irq_enable", 0, 0);
    read(NONSECURE, &value);
    EXPECT_EQ(irq_level, 0);
    line("irq_enable", 0, 1);
    EXPECT_EQ(irq_level, 1);
    // The mask skips the security test only.
    device_cold_reset(ppc);
    EXPECT_EQ(read(NONSECURE, &value), MEMTX_OK);
    EXPECT_EQ(value, 0u);
}

}  // namespace
}  // namespace zova
