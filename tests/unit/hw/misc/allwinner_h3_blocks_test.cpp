// The Allwinner H3's small blocks: the clock unit's PLL lock and bounds, the system control's read-only version,
// the security ID's keyed reads, the CPU configuration's registers, and the DRAM controller's row mirror that
// boot loaders probe the DRAM size with.

#include <cstring>

#include "base/zom/property.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

using AllwinnerH3BlocksTest = SocTimerTest;

TEST_F(AllwinnerH3BlocksTest, ClockUnitLocksEnabledPllsAndKeepsItsBounds) {
    create("allwinner-h3-ccu");
    EXPECT_EQ(read(0x000), 0x00001000u);
    EXPECT_EQ(read(0x260), 0x14880000u);
    // Bit 31 enables the PLL and the unit answers with the lock bit, 28, at once: 0x80001000 reads
    // back as 0x90001000. Software that polls for the lock would otherwise wait forever.
    write(0x000, 0x80001000);
    EXPECT_EQ(read(0x000), 0x90001000u);
    // Without the enable bit no lock appears, and the value reads back as written.
    write(0x028, 0x00001000);
    EXPECT_EQ(read(0x028), 0x00001000u);
    // Bit 16 is not kept at this offset, while bit 0 is.
    write(0x0f4, 0x00010001);
    EXPECT_EQ(read(0x0f4), 0x00000001u);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(0x308, 0x1234);
    EXPECT_EQ(read(0x308), 0u);
    // Unlike an offset out of bounds, an unimplemented one is logged but still stores the value,
    // as the read of 5 below shows.
    write(0x060, 5);
    EXPECT_EQ(log.take(), "allwinner_h3_ccu_write: out-of-bounds offset 0x0308\n"
                          "allwinner_h3_ccu_read: out-of-bounds offset 0x0308\n"
                          "allwinner_h3_ccu_write: unimplemented write offset 0x0060\n");
    EXPECT_EQ(read(0x060), 5u);
    save_reset_load();
    EXPECT_EQ(read(0x000), 0x90001000u);
}

TEST_F(AllwinnerH3BlocksTest, SystemControlVersionIsReadOnly) {
    create("allwinner-h3-sysctrl");
    EXPECT_EQ(read(0x30), 0x00058000u);
    // The version register drops writes, while 0x04 is ordinary storage.
    write(0x24, 0xffff);
    EXPECT_EQ(read(0x24), 0u);
    write(0x04, 0xabcd);
    EXPECT_EQ(read(0x04), 0xabcdu);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x34), 0u);
    write(0x40, 1);
    EXPECT_EQ(log.take(), "allwinner_h3_sysctrl_read: out-of-bounds offset 0x0034\n"
                          "allwinner_h3_sysctrl_write: out-of-bounds offset 0x0040\n");
}

TEST_F(AllwinnerH3BlocksTest, SecurityIdReadsFourBytesAtAKeyedOffset) {
    create("allwinner-sid", 0, [](SysBusDevice* d) {
        ASSERT_TRUE(object_property_set_str(d, "identifier", "12345678-9abc-def0-1122-334455667788", nullptr));
    });
    // The control word has the byte offset in its high half, the key 0xac in bits 8 to 15 and the
    // start bit in bit 1. Offset 0 gives the first four identifier bytes, the first one highest.
    write(0x40, 0x0000ac02);
    EXPECT_EQ(read(0x60), 0x12345678u);
    // The read completes within the write, so the start bit is already clear.
    EXPECT_EQ(read(0x40), 0x0000ac00u);
    // Offset 12 is the last that fits: bytes 12 to 15 of the 16-byte identifier. Offset 13 below
    // would need a byte past the end, so the result register keeps its old value.
    write(0x40, 0x000cac02);
    EXPECT_EQ(read(0x60), 0x55667788u);
    write(0x40, 0x000dac02);  // beyond the identifier: unchanged
    EXPECT_EQ(read(0x60), 0x55667788u);
    write(0x40, 0x00000002);  // no key: no read
    EXPECT_EQ(read(0x40), 0u);
    // The result register ignores writes.
    write(0x60, 1);
    EXPECT_EQ(read(0x60), 0x55667788u);
    save_reset_load();
    EXPECT_EQ(read(0x60), 0x55667788u);
    device_cold_reset(dev);
    EXPECT_EQ(read(0x60), 0u);
}

TEST_F(AllwinnerH3BlocksTest, CpuConfigurationShowsTheCoresOutOfReset) {
    create("allwinner-cpucfg");
    const std::pair<hwaddr, uint32_t> fixed[] = {{0x000, 1}, {0x040, 3}, {0x100, 3},     {0x084, 0},
                                                 {0x108, 1}, {0x140, 1}, {0x144, 0x10f}, {0x184, 0x20}};
    for (const auto& [offset, value] : fixed) {
        EXPECT_EQ(read(offset), value) << offset;
    }
    // The values differ from those after reset, so that the checks below can tell a restored
    // register from a reset one.
    write(0x1a4, 0x40000000);
    write(0x1a0, 7);
    EXPECT_EQ(read(0x1a4), 0x40000000u);
    EXPECT_EQ(read(0x1a0), 7u);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    // 0x280 is within the block but unimplemented, while 0x300 is past its end. They are logged
    // with different messages.
    EXPECT_EQ(read(0x280), 0u);
    write(0x300, 1);
    EXPECT_EQ(log.take(), "allwinner_cpucfg_read: unimplemented register at 0x0280\n"
                          "allwinner_cpucfg_write: out-of-bounds offset 0x0300\n");
    save_reset_load();
    EXPECT_EQ(read(0x1a4), 0x40000000u);
    device_cold_reset(dev);
    EXPECT_EQ(read(0x1a4), 0u);
}

class AllwinnerH3DramcTest : public SocTimerTest {
protected:
    static constexpr hwaddr RAM_BASE = 0x40000000;
    void SetUp() override {
        // The system memory map is shared by the whole process, so a static initialiser builds it
        // once for all tests of this class. The comma expression fixes the page size before the
        // map is created.
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        create("allwinner-h3-dramc", 0, [](SysBusDevice* d) {
            zdev_prop_set_uint64(d, "ram-addr", RAM_BASE);
            // The size is in MiB, so RAM covers 0x40000000 to 0x7fffffff.
            zdev_prop_set_uint32(d, "ram-size", 1024);
        });
    }
    // peek and poke go through system memory like a guest's accesses, because the mirror shows
    // there and not in the device's own registers.
    uint32_t peek(hwaddr addr) {
        uint32_t v = 0;
        system_memory_read(addr, {reinterpret_cast<uint8_t*>(&v), 4});
        return v;
    }
    void poke(hwaddr addr, uint32_t v) { system_memory_write(addr, {reinterpret_cast<const uint8_t*>(&v), 4}); }
    // Region 0 is the DRAMCOM block, 1 the DRAMCTL block and 2 the DRAMPHY block.
    uint32_t region_read(int n, hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(sysbus_mmio_get_region(dev, n), offset, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void region_write(int n, hwaddr offset, uint32_t value) {
        memory_region_io_write(sysbus_mmio_get_region(dev, n), offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
};

TEST_F(AllwinnerH3DramcTest, RowMirrorFollowsTheProgrammedGeometry) {
    // 16 row bits, 8 banks and 4 KiB pages: the rows of 1 GiB wrap at 4 KiB << (13 + 3).
    region_write(0, 0x000, (15u << 4) | (1u << 2) | (9u << 8));
    poke(0x50000000, 0xfeedf00d);
    EXPECT_EQ(peek(RAM_BASE), 0xfeedf00du);
    // 13 row bits is the real size: no wrap-around.
    region_write(0, 0x000, (12u << 4) | (1u << 2) | (9u << 8));
    poke(0x50000000, 0x12345678);
    // The value from the first step is still there, so this write went to its own address.
    EXPECT_EQ(peek(RAM_BASE), 0xfeedf00du);
    // 2 KiB pages wrap at half the distance.
    region_write(0, 0x000, (15u << 4) | (1u << 2) | (8u << 8));
    // 2 KiB << 16 is 0x08000000, so the alias of RAM_BASE is now 0x48000000.
    poke(0x48000000, 0xabcdef01);
    EXPECT_EQ(peek(RAM_BASE), 0xabcdef01u);
}

TEST_F(AllwinnerH3DramcTest, ControllerInitialisesAtOnceAndBoundsAreLogged) {
    // Boot code starts the initialisation with this write and then polls the status registers.
    // Both done bits must be set by the time it looks.
    region_write(1, 0x000, 0x100);
    EXPECT_EQ(region_read(1, 0x010) & 1, 1u);
    EXPECT_EQ(region_read(1, 0x018) & 1, 1u);
    region_write(2, 0x000, 0x77);
    EXPECT_EQ(region_read(2, 0x000), 0x77u);
    log.start(LOGMASK_GUEST_ERRORS);
    // The DRAMPHY block is tested at its second word, which is already out of bounds.
    EXPECT_EQ(region_read(2, 0x004), 0u);
    region_write(0, 0x804, 1);
    region_write(1, 0x88c, 1);
    EXPECT_EQ(log.take(), "allwinner_h3_dramphy_read: out-of-bounds offset 0x0004\n"
                          "allwinner_h3_dramcom_write: out-of-bounds offset 0x0804\n"
                          "allwinner_h3_dramctl_write: out-of-bounds offset 0x088c\n");
    save_reset_load();
    EXPECT_EQ(region_read(2, 0x000), 0x77u);
}

}  // namespace
}  // namespace zova
