// The small blocks of the microcontroller SoCs: the STM32 system configuration and external interrupt
// controllers, the nRF51 random number generator and the SmartFusion2 system registers.

#include <vector>

#include "base/util/error.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

class McuBlocksTest : public SocTimerTest {
protected:
    ~McuBlocksTest() override {
        for (IRQ* irq : outputs) {
            zova_free_irq(irq);
        }
    }
    /// Captures `count` outputs of the GPIO list `name` in `out_levels`, and counts their rises in `out_rises`.
    void capture(const char* name, int count) {
        out_levels.assign(size_t(count), 0);
        out_rises.assign(size_t(count), 0);
        for (int i = 0; i < count; i++) {
            IRQ* irq = zova_allocate_irq(
                [this](int n, int l) {
                    out_rises[size_t(n)] += l && !out_levels[size_t(n)];
                    out_levels[size_t(n)] = l;
                },
                i);
            outputs.push_back(irq);
            zdev_connect_gpio_out_named(dev, name, i, irq);
        }
    }
    void input(const char* name, int n, int level) { zova_set_irq(zdev_get_gpio_in_named(dev, name, n), level); }

    std::vector<IRQ*> outputs;
    std::vector<int> out_levels;
    std::vector<int> out_rises;
};

TEST_F(McuBlocksTest, Stm32f4SyscfgRoutesTheSelectedPortToEachLine) {
    create("stm32f4xx-syscfg", 1);
    capture("", 16);
    write(0x08, 0xffff0021);
    EXPECT_EQ(read(0x08), 0x0021u);  // only the low 16 bits are kept
    input("", 1 * 16 + 0, 1);        // port B pin 0
    EXPECT_EQ(out_levels[0], 1);
    input("", 0 * 16 + 0, 0);  // port A pin 0 is not selected: nothing reaches line 0
    EXPECT_EQ(out_levels[0], 1);
    input("", 2 * 16 + 1, 1);  // port C pin 1
    EXPECT_EQ(out_levels[1], 1);
    input("", 8 * 16 + 15, 1);  // port I pin 15: EXTICR4 says port A
    EXPECT_EQ(out_levels[15], 0);
    write(0x14, 0x8000);
    input("", 8 * 16 + 15, 1);
    EXPECT_EQ(out_levels[15], 1);
    // Any byte offset from EXTICR1 to the first byte of EXTICR4 selects a register.
    write(0x0c, 0x1234);
    write(0x0d, 0x56, 1);
    EXPECT_EQ(read(0x0c), 0x56u);
    EXPECT_EQ(read(0x0e, 1), 0x56u);
    write(0x0c, 0x1234, 2);

    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(0x00, 1);
    EXPECT_EQ(read(0x00), 0u);  // the remap is not applied
    write(0x20, 0xdeadbeef);
    EXPECT_EQ(read(0x20), 0xdeadbeefu);
    EXPECT_EQ(read(0x18), 0u);
    write(0x15, 1, 1);
    EXPECT_EQ(log.take(), "stm32f4xx_syscfg_write: Changing the memory mapping isn't supported in ZOVA\n"
                          "stm32f4xx_syscfg_read: Bad offset 0x18\nstm32f4xx_syscfg_write: Bad offset 0x15\n");
    save_reset_load();
    EXPECT_EQ(read(0x0c), 0x1234u);
    EXPECT_EQ(read(0x20), 0xdeadbeefu);
    device_cold_reset(dev);
    EXPECT_EQ(read(0x0c), 0u);
}

TEST_F(McuBlocksTest, Stm32f2SyscfgIsARegisterFile) {
    create("stm32f2xx-syscfg");
    EXPECT_EQ(DEVICE_GET_CLASS(dev)->vmsd, nullptr);
    write(0x10, 0x12345678);
    EXPECT_EQ(read(0x10), 0x5678u);
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(0x04, 7);
    EXPECT_EQ(read(0x04), 0u);
    EXPECT_EQ(read(0x09, 1), 0u);  // only the word offsets are decoded
    EXPECT_EQ(log.take(), "stm32f2xx_syscfg_write: Changeing the memory mapping isn't supported in ZOVA\n"
                          "stm32f2xx_syscfg_read: Bad offset 0x9\n");
}

TEST_F(McuBlocksTest, Stm32f4ExtiLatchesSelectedEdgesAndPulsesEnabledLines) {
    create("stm32f4xx-exti", 16);
    write(0x08, 1u << 3);  // rising edge on line 3
    write(0x00, 1u << 3);
    zova_set_irq(zdev_get_gpio_in(dev, 3), 1);
    EXPECT_EQ(read(0x14), 1u << 3);
    EXPECT_EQ(rises[3], 1);
    EXPECT_EQ(levels[3], 0);  // a pulse
    write(0x14, 1u << 3);
    zova_set_irq(zdev_get_gpio_in(dev, 3), 0);  // no falling edge selected: pulsed all the same
    EXPECT_EQ(read(0x14), 0u);
    EXPECT_EQ(rises[3], 2);
    write(0x0c, 1u << 5);
    zova_set_irq(zdev_get_gpio_in(dev, 5), 0);  // masked: pending, but no pulse
    EXPECT_EQ(read(0x14), 1u << 5);
    EXPECT_EQ(rises[5], 0);
    write(0x10, 0xffff);
    EXPECT_EQ(read(0x10), 0xffffu);
    EXPECT_EQ(rises[0], 0);

    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x18), 0u);
    write(0x18, 1);
    EXPECT_EQ(log.take(), "STM32F4XX_exti_read: Bad offset 18\nSTM32F4XX_exti_write: Bad offset 18\n");
    save_reset_load();
    EXPECT_EQ(read(0x14), 1u << 5);
    EXPECT_EQ(read(0x0c), 1u << 5);
}

// A generator loaded while it runs goes on producing values.
TEST_F(McuBlocksTest, Nrf51RngRunsOnAfterALoad) {
    create("nrf51_soc.rng", 1);
    write(0x000, 1);
    save_reset_load();
    advance(167'000);
    EXPECT_EQ(read(0x100), 1u);
}

TEST_F(McuBlocksTest, Nrf51RngProducesValuesEachPeriod) {
    create("nrf51_soc.rng", 1);
    capture("eep_valrdy", 1);
    write(0x304, 1);
    EXPECT_EQ(read(0x300), 1u);
    write(0x000, 1);
    advance(166'999);
    EXPECT_EQ(read(0x100), 0u);
    advance(1'000);
    EXPECT_EQ(read(0x100), 1u);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(out_levels[0], 1);
    write(0x100, 1);  // only 0 clears the event
    EXPECT_EQ(read(0x100), 1u);
    write(0x100, 0);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(out_levels[0], 1);  // never lowered by the device
    advance(167'000);
    EXPECT_EQ(read(0x100), 1u);

    // The filtered period takes effect at the next arming; the shortcut stops after one value.
    write(0x004, 1);
    write(0x100, 0);
    write(0x504, 1);
    write(0x200, 1);
    input("tep_start", 0, 1);
    advance(659'000);
    EXPECT_EQ(read(0x100), 0u);
    advance(1'000);
    EXPECT_EQ(read(0x100), 1u);
    write(0x100, 0);
    advance(10 * 660'000);
    EXPECT_EQ(read(0x100), 0u);

    write(0x200, 0);
    write(0x000, 1);
    input("tep_stop", 0, 1);
    advance(10 * 660'000);
    EXPECT_EQ(read(0x100), 0u);

    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x000), 0u);
    write(0x508, 1);
    EXPECT_EQ(log.take(), "rng_read: bad read offset 0x0\nrng_write: bad write offset 0x508\n");
    save_reset_load();
    EXPECT_EQ(read(0x504), 1u);
    EXPECT_EQ(read(0x300), 1u);
    device_cold_reset(dev);
    EXPECT_EQ(read(0x504), 0u);
    EXPECT_EQ(read(0x300), 0u);
}

TEST_F(McuBlocksTest, Msf2SysregResetValuesRemapAndPllStatus) {
    create("msf2-sysreg", 0, [](SysBusDevice* d) {
        zdev_prop_set_uint8(d, "apb0divisor", 8);
        zdev_prop_set_uint8(d, "apb1divisor", 1);
    });
    EXPECT_EQ(read(0x98), 0x80u);
    EXPECT_EQ(read(0x90), 0x021a2358u);
    EXPECT_EQ(read(0x150), 3u);
    write(0x150, 0);
    EXPECT_EQ(read(0x150), 3u);
    write(0x41, 0xcd, 1);  // any byte of a word reaches it
    EXPECT_EQ(read(0x40), 0xcdu);
    write(0x40, 0xabcd);
    log.start(LOGMASK_UNIMP);
    write(0x10, 0);  // the value it holds: nothing to log
    write(0x10, 1);
    EXPECT_EQ(read(0x10), 0u);
    EXPECT_EQ(log.take(), "msf2-sysreg: remapping not supported\n");
    save_reset_load();
    EXPECT_EQ(read(0x40), 0xabcdu);
}

TEST(Msf2SysregRealize, DivisorsMustBePowersOfTwoUpTo32) {
    BigLockGuard lock;
    for (const unsigned div : {0u, 3u, 33u, 64u, 32u, 1u}) {
        SysBusDevice* d = sysbus_new("msf2-sysreg");
        zdev_prop_set_uint8(d, "apb0divisor", uint8_t(div));
        LocalError err;
        const bool ok = sysbus_realize_and_unref(d, err.out());
        EXPECT_EQ(ok, div == 32 || div == 1) << div;
        if (!ok) {
            EXPECT_STREQ(err.message(), "Invalid apb divisor value");
            EXPECT_EQ(err.get()->hint, "apb divisor must be a power of 2 and maximum value is 32\n");
        } else {
            object_unparent(d);
        }
    }
}

}  // namespace
}  // namespace zova
