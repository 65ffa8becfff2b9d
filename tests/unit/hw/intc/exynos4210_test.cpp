// The Exynos4210 interrupt combiner (group enables, status, the external variant, reset values, refused writes,
// saved state) and the GIC wrapper (its per-CPU windows and the shared peripheral inputs).

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/device_state_text.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class Exynos4210CombinerTest : public SocTimerTest {
protected:
    void make(uint32_t external) {
        create("exynos4210.combiner", 64, [&](SysBusDevice* d) { zdev_prop_set_uint32(d, "external", external); });
    }
    void input(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }
};

TEST_F(Exynos4210CombinerTest, GroupsEnablesAndStatus) {
    make(0);
    EXPECT_EQ(memory_region_size(mr), 0x108u);
    EXPECT_EQ(read(0xc0), 0x01010101u);  // reads back though nothing is enabled
    EXPECT_EQ(read(0xd4), 0x01010101u);
    write(0x00, 0xff);
    EXPECT_EQ(read(0x00), 0xffu);
    input(3, 1);  // group 0
    input(9, 1);  // group 1, not enabled
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(levels[1], 0);
    EXPECT_EQ(read(0x100), 1u);
    EXPECT_EQ(read(0x08), (0x02u << 8) | 0x08u);
    EXPECT_EQ(read(0x0c), 0x08u);
    write(0x04, 0x08);  // enable clear of group 0's source 3
    EXPECT_EQ(read(0x04), 0x08u);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(0x100), 0u);

    input(8 * 40 + 7, 1);  // group 40: quad 10, byte 0
    write(0xa0, 0x80);
    EXPECT_EQ(levels[40], 1);
    EXPECT_EQ(read(0x104), 1u << 8);

    log.start(LOGMASK_GUEST_ERRORS);
    write(0x08, 0xffffffff);
    write(0x100, 0);
    EXPECT_EQ(read(0x104), 1u << 8);
    EXPECT_EQ(read(0x08), 0x0208u);
    EXPECT_NE(log.take().find("read-only register at offset 0x100"), std::string::npos);

    save_reset_load();
    EXPECT_EQ(read(0xa0), 0x80u);
    EXPECT_EQ(read(0xa8), 0x80u);
    device_cold_reset(dev);
    EXPECT_EQ(read(0xa8), 0u);
    EXPECT_EQ(read(0x104), 1u << 8);  // the combined status is kept
}

TEST_F(Exynos4210CombinerTest, ExternalIgnoresTheUpperGroups) {
    make(1);
    write(0x30, 0xffffffff);  // groups 12 to 15
    write(0x40, 0xffffffff);  // groups 16 to 19
    input(127, 1);
    input(128, 1);
    EXPECT_EQ(levels[15], 1);
    EXPECT_EQ(levels[16], 0);
    EXPECT_EQ(read(0x48), 0u);
}

// Every offset in bytes, halfwords and words, of a combiner with every third source raised, both variants; with
// the saved state before the reset and at the end, and the rises of each output.
TEST_F(Exynos4210CombinerTest, EveryRegister) {
    struct Case {
        uint32_t external;
        unsigned access;
        uint64_t digest;
    };
    const Case cases[] = {{0, 4, 0xdaadecd6a8057dull},
                          {0, 2, 0x37a5efdc04245e9cull},
                          {0, 1, 0x3195a65e187038eaull},
                          {1, 4, 0x9d8f99d65871825dull}};
    for (const Case& c : cases) {
        make(c.external);
        for (int n = 0; n < 512; n += 3) {
            input(n, 1);
        }
        std::string text = register_sweep_transcript({
            .size = 0x108,
            .step = c.access,
            .access = c.access,
            .region = mr,
            .reset =
                [&] {
                    text += device_state_text(dev);
                    device_cold_reset(dev);
                },
        });
        text += device_state_text(dev);
        for (int rise : rises) {
            text += " " + std::to_string(rise);
        }
        EXPECT_EQ(register_sweep_digest(text), c.digest) << c.external << " " << c.access;
        drop_device();
    }
}

class Exynos4210GicTest : public SocDmaTest {};

TEST_F(Exynos4210GicTest, PerCpuWindowsAndInputs) {
    for (uint32_t cpus : {1u, 2u}) {
        SysBusDevice* d = sysbus_new("exynos4210.gic");
        zdev_prop_set_uint32(d, "num-cpu", cpus);
        ASSERT_TRUE(sysbus_realize_and_unref(d, &error_abort));
        device_cold_reset(d);
        AddressSpace space;
        MemoryRegion root;
        memory_region_init_container(&root, nullptr, "exynos-test", 0x20000);
        memory_region_attach_subregion(&root, 0, sysbus_mmio_get_region(d, 0));
        memory_region_attach_subregion(&root, 0x10000, sysbus_mmio_get_region(d, 1));
        address_space_setup(&space, &root, "exynos-test");
        const uint32_t typer = address_space_load_u32_le(&space, 0x10004);
        EXPECT_EQ(typer & 0x1f, 4u);  // 160 interrupts
        EXPECT_EQ((typer >> 5) & 7, cpus - 1);
        EXPECT_EQ(address_space_load_u32_le(&space, 0x18004), cpus == 2 ? typer : 0u);

        zova_set_irq(zdev_get_gpio_in(d, 0), 1);
        EXPECT_EQ(address_space_load_u32_le(&space, 0x10204) & 1, 1u);  // pending as interrupt 32
        zova_set_irq(zdev_get_gpio_in(d, 0), 0);
        memory_region_del_subregion(&root, sysbus_mmio_get_region(d, 0));
        memory_region_del_subregion(&root, sysbus_mmio_get_region(d, 1));
        address_space_teardown(&space);
        object_unparent(d);
        rcu_drain_callbacks();  // the space's last view holds its root until then
        object_unparent(&root);
    }
    SysBusDevice* d = sysbus_new("exynos4210.gic");
    zdev_prop_set_uint32(d, "num-cpu", 3);
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
    object_unparent(d);
}

}  // namespace
}  // namespace zova
