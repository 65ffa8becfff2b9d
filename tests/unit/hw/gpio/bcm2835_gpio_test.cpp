// The BCM2835 GPIO block: function selects, set and clear on output and input pins, levels, the registers that
// are not modelled, bad offsets, the SD card moving between the two controllers' buses, and saved state.

#include "hw/sd/sd.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr GPFSEL0 = 0x00, GPFSEL1 = 0x04, GPFSEL4 = 0x10, GPFSEL5 = 0x14, GPSET0 = 0x1c, GPSET1 = 0x20,
                 GPCLR0 = 0x28, GPCLR1 = 0x2c, GPLEV0 = 0x34, GPLEV1 = 0x38, GPREN0 = 0x4c;

class Bcm2835GpioTest : public GpioDeviceTest {
protected:
    void SetUp() override {
        hosts = sysbus_new("unimplemented-device");
        zdev_prop_set_string(hosts, "name", "sd-hosts");
        zdev_prop_set_uint64(hosts, "size", 0x1000);
        ASSERT_TRUE(sysbus_realize_and_unref(hosts, &error_abort));
        sdhci = zbus_new<SDBus>(TYPE_SD_BUS, hosts, "sdhci-bus");
        sdhost = zbus_new<SDBus>(TYPE_SD_BUS, hosts, "sdhost-bus");
        create("bcm2835_gpio", 0, 54, [&](SysBusDevice* d) {
            object_property_add_const_link(d, "sdbus-sdhci", sdhci);
            object_property_add_const_link(d, "sdbus-sdhost", sdhost);
            card = zdev_new(TYPE_SD_CARD);
            ASSERT_TRUE(zdev_realize_and_unref(card, zdev_get_child_bus(d, "sd-bus"), &error_abort));
        });
    }
    void TearDown() override { object_unparent(hosts); }

    Bus* card_bus() { return zdev_get_parent_bus(card); }

    SysBusDevice* hosts = nullptr;
    SDBus* sdhci = nullptr;
    SDBus* sdhost = nullptr;
    Device* card = nullptr;
};

// Words and bytes at every offset, with the output lines and the card's bus after each; the digests were taken
// from the block before its registers became a map.
TEST_F(Bcm2835GpioTest, EveryOffset) {
    for (const auto& [access, expected] : {std::pair{4u, 0xe10f1cb8edbdd45bu}, std::pair{1u, 0x4569f96134cdf91eu}}) {
        std::string text = register_sweep_transcript({
            .size = 0x100,
            .step = access,
            .access = access,
            .region = mr,
            .reset = [this] { device_cold_reset(dev); },
        });
        text += line_levels();
        text += card_bus() == sdhci ? " sdhci" : card_bus() == sdhost ? " sdhost" : " own";
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

TEST_F(Bcm2835GpioTest, SetAndClearDriveOnlyOutputPins) {
    EXPECT_EQ(card_bus(), sdhci);  // reset moves the card onto the SDHCI bus
    write(GPFSEL0, 1u << 3);       // pin 1 output
    write(GPSET0, 0x3);
    EXPECT_EQ(out_levels[1], 1);
    EXPECT_EQ(out_levels[0], -2);  // an input pin only records its level
    EXPECT_EQ(read(GPLEV0), 0x3u);
    // Selecting pin 0 as output afterwards drives nothing until a set or clear changes it.
    write(GPFSEL0, 1u << 3 | 1u);
    EXPECT_EQ(out_levels[0], -2);
    write(GPSET0, 0x1);
    EXPECT_EQ(out_levels[0], -2);
    write(GPCLR0, 0x1);
    EXPECT_EQ(out_levels[0], 0);
    EXPECT_EQ(read(GPLEV0), 0x2u);
    // Pins 32-53 in the second bank; bit 22 and above has no pin and only sets the level.
    write(GPFSEL5, 1u << 9);  // pin 53
    write(GPSET1, 1u << 21 | 1u << 22);
    EXPECT_EQ(out_levels[53], 1);
    EXPECT_EQ(read(GPLEV1), 1u << 21 | 1u << 22);
    write(GPCLR1, 1u << 21);
    EXPECT_EQ(out_levels[53], 0);
    EXPECT_EQ(read(GPSET0), 0u);
    EXPECT_EQ(read(GPCLR1), 0u);
}

TEST_F(Bcm2835GpioTest, SelectsReadBackAndOddRegisters) {
    write(GPFSEL1, 0x3fffffff);
    EXPECT_EQ(read(GPFSEL1), 0x3fffffffu);
    write(GPFSEL5, 0xffffffff);
    EXPECT_EQ(read(GPFSEL5), 0x0fffu);  // pins 50-53 only
    log.start(LOGMASK_GUEST_ERRORS);
    write(GPREN0, 0xffffffff);
    EXPECT_EQ(read(GPREN0), 0u);
    write(GPLEV0, 0xffffffff);
    EXPECT_EQ(read(GPLEV0), 0u);
    write(0x18, 1);
    EXPECT_EQ(read(0xa0), 0u);
    EXPECT_EQ(log.take(), "bcm2835_gpio_write: Bad offset 18\nbcm2835_gpio_read: Bad offset a0\n");
}

TEST_F(Bcm2835GpioTest, CardFollowsTheSdPins) {
    const uint32_t alt0 = 04444;  // four pins at function 4, three bits each
    write(GPFSEL4, alt0 << 24);   // pins 48 and 49
    EXPECT_EQ(card_bus(), sdhci);
    write(GPFSEL5, alt0);  // pins 50-53
    EXPECT_EQ(card_bus(), sdhost);
    write(GPFSEL5, alt0);  // again: nothing moves
    EXPECT_EQ(card_bus(), sdhost);
    write(GPFSEL4, 0);
    EXPECT_EQ(card_bus(), sdhost);  // a mix selects neither
    write(GPFSEL5, 0);
    EXPECT_EQ(card_bus(), sdhci);

    write(GPFSEL4, alt0 << 24);
    write(GPFSEL5, alt0);
    write(GPSET1, 0x5);
    save_reset_load();
    EXPECT_EQ(read(GPFSEL5), alt0);
    EXPECT_EQ(read(GPLEV1), 0x5u);
    // The routing came back with the state: the card is where the restored selects put it, not where the reset
    // of a machine that receives the state left it, and clearing the selects moves it to SDHCI again.
    EXPECT_EQ(card_bus(), sdhost);
    write(GPFSEL4, 0);
    write(GPFSEL5, 0);
    EXPECT_EQ(card_bus(), sdhci);
    // Restored with the card routed to SDHCI, it stays there.
    save_reset_load();
    EXPECT_EQ(card_bus(), sdhci);
}

TEST(Bcm2835GpioLinks, RealizeNeedsBothSdBuses) {
    SysBusDevice* dev = sysbus_new("bcm2835_gpio");
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
    EXPECT_TRUE(err);
    EXPECT_NE(std::string(err.message()).find("sdbus-sdhci"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace zova
