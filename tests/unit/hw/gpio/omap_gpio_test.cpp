// The OMAP GPIO controllers: OMAP1 edges, outputs and directions; OMAP2 modules with level and edge detection,
// the set and clear registers, narrow writes, the interface window, the module counts and the clock checks.

#include "hw/gpio/omap_gpio.h"
#include "hw/arm/omap.h"
#include "machine/device/properties.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

OmapClk* fake_clk() { return reinterpret_cast<OmapClk*>(uintptr_t(0x1000)); }  // only its presence is checked

class OmapGpioTest : public GpioDeviceTest {
protected:
    // Wrong-width accesses go on to the system address space.
    OmapGpioTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
    }
    void make2(int model, int irqs) {
        create(TYPE_OMAP2_GPIO, irqs, 64, [model](SysBusDevice* d) {
            zdev_prop_set_int32(d, "mpu_model", model);
            omap2_gpio_set_iclk(d, fake_clk());
            for (int i = 0; i < 6; i++) {
                omap2_gpio_set_fclk(d, i, fake_clk());
            }
        });
    }
    void module(int n) { mr = sysbus_mmio_get_region(dev, n + 1); }
};

TEST_F(OmapGpioTest, Omap1EdgesOutputsAndDirections) {
    create(TYPE_OMAP1_GPIO, 1, 16, [](SysBusDevice* d) { omap_gpio_set_clk(d, fake_clk()); });
    EXPECT_EQ(read(0x08, 2), 0xffffu);
    write(0x10, 0xfffe, 2);  // line 0 unmasked, rising edges
    set_input(0, 1);
    EXPECT_EQ(irq_levels[0], 1);
    EXPECT_EQ(read(0x14, 2), 1u);
    EXPECT_EQ(read(0x00, 2), 1u);
    write(0x14, 1, 2);
    EXPECT_EQ(irq_levels[0], 0);
    set_input(0, 0);  // a falling edge does not count
    EXPECT_EQ(irq_levels[0], 0);
    write(0x0c, 0xfffe, 2);
    set_input(0, 1);
    set_input(0, 0);
    EXPECT_EQ(irq_levels[0], 1);

    // Outputs reach the lines only where the direction is output.
    write(0x04, 0x0005, 2);
    EXPECT_EQ(out_levels[0], -2);
    write(0x08, 0xfffa, 2);
    EXPECT_EQ(out_levels[0], 1);
    EXPECT_EQ(out_levels[2], 1);
    write(0x04, 0x0001, 2);
    EXPECT_EQ(out_levels[2], 0);

    log.start(LOGMASK_GUEST_ERRORS);
    write(0x08, 0, 4);  // the wrong width changes nothing
    EXPECT_EQ(read(0x08, 2), 0xfffau);
    write(0x800, 0, 2);
    EXPECT_EQ(read(0x818, 2), 0xffffu);  // offsets repeat every 0x800
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_gpio_write: Read-only register 0x000800\n"), std::string::npos);
    EXPECT_NE(text.find("omap_gpio_read: Bad register 0x000818\n"), std::string::npos);
    EXPECT_NE(text.find("omap_badwidth_write16: 16-bit register 0x000008\n"), std::string::npos);
}

// Every half-word of the OMAP1 controller, its mirror included, and every word, which is of the wrong width, with
// inputs raised, and the lines after it; the digests were taken from the controller before its registers became a
// map.
TEST_F(OmapGpioTest, Omap1EveryRegister) {
    create(TYPE_OMAP1_GPIO, 1, 16, [](SysBusDevice* d) { omap_gpio_set_clk(d, fake_clk()); });
    set_input(2, 1);
    set_input(9, 1);
    for (const auto& [access, expected] : {std::pair{2u, 0xa01c836d3d93bc9bu}, std::pair{4u, 0x658d6771c71422efu}}) {
        std::string text = register_sweep_transcript({
            .size = 0x1000,
            .step = access,
            .access = access,
            .region = mr,
            .reset = [this] { device_cold_reset(dev); },
        });
        text += line_levels();
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

TEST_F(OmapGpioTest, Omap2ModulesLevelsAndEdges) {
    make2(omap2420, 12);
    EXPECT_EQ(read(0x00), 0x18u);  // the interface window comes first
    module(1);
    EXPECT_EQ(read(0x00), 0x18u);
    EXPECT_EQ(read(0x30), 2u);
    write(0x48, 1u << 3);  // rising edge on line 35
    write(0x64, 1u << 3);
    set_input(35, 1);
    EXPECT_EQ(irq_levels[3], 8);  // the raw masked word
    EXPECT_EQ(read(0x18), 8u);
    EXPECT_EQ(read(0x28), 8u);
    write(0x18, 8);
    EXPECT_EQ(irq_levels[3], 0);
    write(0x18, 8);  // nothing set: no level update

    // A high input with high-level detection comes back at once.
    write(0x44, 1u << 3);
    EXPECT_EQ(irq_levels[3], 8);
    write(0x18, 8);
    EXPECT_EQ(irq_levels[3], 8);
    write(0x44, 0);
    write(0x18, 8);
    EXPECT_EQ(irq_levels[3], 0);

    // Outputs: set, clear, direction and a narrow write to the upper half.
    write(0x94, 0x10001);
    write(0x34, ~0x10001u);
    EXPECT_EQ(out_levels[32], 1);
    EXPECT_EQ(out_levels[48], 1);
    write(0x90, 1);
    EXPECT_EQ(out_levels[32], 0);
    write(0x3e, 0x0002, 2);
    EXPECT_EQ(read(0x3c), 0x20000u);
    EXPECT_EQ(out_levels[48], 0);
    EXPECT_EQ(read(0x3e, 2), 2u);
    // A byte write changes that byte alone.
    const uint32_t oe = read(0x34);
    write(0x34, 0xffffffff);
    write(0x34, 0, 1);
    EXPECT_EQ(read(0x34), 0xffffff00u);
    write(0x36, 0x12, 1);
    EXPECT_EQ(read(0x34), 0xff12ff00u);
    write(0x34, oe);

    // Wake-up on an interrupt with ENAWAKEUP and an idle mode.
    write(0x10, (1u << 2) | (2u << 3));
    write(0x84, 1u << 4);
    write(0x48, 1u << 4);
    set_input(36, 1);
    EXPECT_EQ(irq_levels[5], 1);

    // The interface window's soft reset resets every module.
    mr = sysbus_mmio_get_region(dev, 0);
    write(0x40, 3);
    write(0x10, 3);
    EXPECT_EQ(read(0x10), 1u);
    EXPECT_EQ(read(0x40), 0u);
    module(1);
    EXPECT_EQ(read(0x34), 0xffffffffu);
    EXPECT_EQ(read(0x3c), 0x20000u);  // outputs kept

    log.start(LOGMASK_GUEST_ERRORS);
    write(0x38, 0);
    write(0x5a, 0, 2);
    read(0x58);
    write(0x10, 3u << 3);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap2_gpio_module_write: Read-only register 0x000038\n"), std::string::npos);
    EXPECT_NE(text.find("omap2_gpio_module_writep: Bad register 0x00005a\n"), std::string::npos);
    EXPECT_NE(text.find("omap2_gpio_module_read: Bad register 0x000058\n"), std::string::npos);
    EXPECT_NE(text.find("omap2_gpio_module_write: Illegal IDLEMODE value: 3\n"), std::string::npos);
}

// Every word, half-word and byte of the interface window and of two modules, with inputs raised and edges and
// levels detected, and the lines after each; the digests were taken from the controller before its registers
// became a map.
TEST_F(OmapGpioTest, Omap2EveryRegister) {
    make2(omap2420, 12);
    struct Case {
        int region;
        unsigned access;
        uint64_t expected;
    };
    for (const Case& c :
         {Case{0, 4, 0x4e69378bb864a871u}, Case{0, 2, 0xbbfc2d8879f23337u}, Case{0, 1, 0x61245e34c08d6da7u},
          Case{1, 4, 0x2ce5db04d7ecc364u}, Case{1, 2, 0x7fb7f0a8c453afbau}, Case{1, 1, 0x537702fc980761d8u},
          Case{2, 4, 0x399ed170d66d7458u}}) {
        mr = sysbus_mmio_get_region(dev, c.region);
        set_input(3, 1);
        set_input(33, 1);
        set_input(40, 0);
        std::string text = register_sweep_transcript({
            .size = 0x100,
            .step = c.access,
            .access = c.access,
            .region = mr,
            .reset = [this] { device_cold_reset(dev); },
        });
        set_input(3, 0);
        set_input(40, 1);
        set_input(33, 0);
        text += line_levels();
        EXPECT_EQ(register_sweep_digest(text), c.expected) << c.region << " " << c.access;
    }
}

TEST_F(OmapGpioTest, ModuleCountsAndClocks) {
    make2(omap3530, 18);
    EXPECT_EQ(read(0x00), 0x25u);  // no interface window: module 0 first
    EXPECT_NE(sysbus_mmio_get_region(dev, 5), nullptr);

    struct Case {
        const char* type;
        bool iclk;
        int missing_fclk;
        const char* message;
    };
    for (const Case& c : {Case{TYPE_OMAP1_GPIO, false, -1, "omap-gpio: clk not connected"},
                          Case{TYPE_OMAP2_GPIO, false, -1, "omap2-gpio: iclk not connected"},
                          Case{TYPE_OMAP2_GPIO, true, 2, "omap2-gpio: fclk2 not connected"}}) {
        SysBusDevice* d = sysbus_new(c.type);
        if (c.iclk) {
            omap2_gpio_set_iclk(d, fake_clk());
            for (int i = 0; i < 6; i++) {
                if (i != c.missing_fclk) {
                    omap2_gpio_set_fclk(d, i, fake_clk());
                }
            }
        }
        LocalError err;
        EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
        EXPECT_STREQ(err.message(), c.message);
        object_unparent(d);
    }
}

}  // namespace
}  // namespace zova
