// The NPCM7xx GPIO module: tri-state pins with undefined levels, open drain, pulls, multiple drivers, the lock,
// level and edge events, reset properties, bad offsets and saved state.

#include "machine/device/properties.h"
#include "tests/unit/hw/gpio/gpio_fixture.h"

namespace zova {
namespace {

constexpr hwaddr TLOCK1 = 0x00, DIN = 0x04, POL = 0x08, DOUT = 0x0c, OE = 0x10, OTYP = 0x14, PU = 0x1c, EVTYP = 0x28,
                 EVBE = 0x2c, EVEN = 0x40, EVENS = 0x44, EVST = 0x4c, IEM = 0x58, OSRC = 0x5c, DOS = 0x68, OES = 0x70,
                 OEC = 0x74, TLOCK2 = 0x7c;

class Npcm7xxGpioTest : public GpioDeviceTest {
protected:
    void SetUp() override {
        create("npcm7xx-gpio", 1, 32, [](SysBusDevice* d) {
            zdev_prop_set_uint32(d, "reset-pullup", 0x0000ff00);
            zdev_prop_set_uint32(d, "reset-pulldown", 0x00ff0000);
            zdev_prop_set_uint32(d, "reset-osrc", 0x5);
        });
    }
};

TEST_F(Npcm7xxGpioTest, ResetResolvesPullsAndUndefinedPins) {
    EXPECT_EQ(read(PU), 0x0000ff00u);
    EXPECT_EQ(read(0x20), 0x00ff0000u);
    EXPECT_EQ(read(OSRC), 0x5u);
    EXPECT_EQ(read(TLOCK1), 0u);  // out of reset unlocked
    // The hold phase drove every line, undefined ones with -1.
    EXPECT_EQ(out_levels[0], -1);
    EXPECT_EQ(out_levels[8], 1);
    EXPECT_EQ(out_levels[16], 0);
    EXPECT_EQ(read(DIN), 0u);  // inputs are masked until IEM
    write(IEM, 0xffffffff);
    EXPECT_EQ(read(DIN), 0x0000ff00u);
    // An undefined pin goes out again whenever an update's diff includes it.
    out_levels[0] = -2;
    out_levels[1] = -2;
    write(POL, 0x1);
    EXPECT_EQ(out_levels[0], -1);
    EXPECT_EQ(out_levels[1], -2);
}

TEST_F(Npcm7xxGpioTest, DriversOpenDrainAndConflicts) {
    write(IEM, 0xffffffff);
    write(OES, 0x3);
    write(DOS, 0x1);
    EXPECT_EQ(out_levels[0], 1);
    EXPECT_EQ(out_levels[1], 0);
    // Open drain driving high lets go: pin 8 is pulled up, pin 0 becomes undefined.
    write(OE, 0x103);
    write(DOUT, 0x101);
    write(OTYP, 0x101);
    EXPECT_EQ(out_levels[0], -1);
    EXPECT_EQ(read(DIN) & 0x100, 0x100u);
    // Driven 1 from outside while the module drives 0: logged, the levels are ORed, and the line is undefined.
    log.start(LOGMASK_GUEST_ERRORS);
    set_input(1, 1);
    const std::string text = log.take();
    EXPECT_NE(text.find(": pins have multiple drivers: 0x2\n"), std::string::npos) << text;
    EXPECT_EQ(read(DIN) & 0x2, 0x2u);
    EXPECT_EQ(out_levels[1], -1);
    write(OEC, 0x2);
    set_input(1, -1);  // nobody drives it now, and there is no pull
    EXPECT_EQ(out_levels[1], -1);
}

TEST_F(Npcm7xxGpioTest, LockNeedsBothKeysInOrder) {
    write(TLOCK2, 0x1234);  // while unlocked, this locks
    EXPECT_EQ(read(TLOCK1), 1u);
    log.start(LOGMASK_GUEST_ERRORS);
    write(DOUT, 0x1);
    write(0x100, 0x1);
    const std::string text = log.take();
    EXPECT_NE(text.find(": write to locked register @ 0xc\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": write to locked register @ 0x100\n"), std::string::npos) << text;
    EXPECT_EQ(read(DOUT), 0u);
    write(TLOCK1, 0xc0defa73);  // wrong order
    write(TLOCK2, 0xc0de1248);
    EXPECT_EQ(read(TLOCK1), 1u);
    write(TLOCK1, 0xc0defa73);
    EXPECT_EQ(read(TLOCK1), 0u);
    write(DOUT, 0x1);
    EXPECT_EQ(read(DOUT), 0x1u);
}

TEST_F(Npcm7xxGpioTest, LevelAndEdgeEvents) {
    write(PU, 0);
    write(IEM, 0xffffffff);
    write(EVTYP, 0x6);  // pin 0 level, 1 and 2 edges
    write(EVBE, 0x4);   // pin 2 both edges
    write(EVEN, 0x7);
    EXPECT_EQ(irq_levels[0], 0);
    set_input(0, 1);
    EXPECT_EQ(read(EVST), 0x1u);
    EXPECT_EQ(irq_levels[0], 1);
    write(EVST, 0x1);  // the level raises it again
    EXPECT_EQ(read(EVST), 0x1u);
    set_input(0, 0);
    write(EVST, 0x1);
    EXPECT_EQ(read(EVST), 0u);
    EXPECT_EQ(irq_levels[0], 0);
    set_input(1, 1);
    set_input(1, 0);  // only the rising edge counts
    set_input(2, 1);
    write(EVST, 0x6);
    set_input(2, 0);  // both edges
    EXPECT_EQ(read(EVST), 0x4u);
    write(EVENS, 0);  // only refreshes the interrupt
    EXPECT_EQ(irq_levels[0], 1);
    write(0x48, 0x4);  // EVENC
    EXPECT_EQ(read(EVEN), 0x3u);
    EXPECT_EQ(irq_levels[0], 0);
}

TEST_F(Npcm7xxGpioTest, BadOffsetsAndUnimplementedFeatures) {
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(DIN, 1);
    write(0x64, 1);
    EXPECT_EQ(read(EVENS), 0u);
    EXPECT_EQ(read(0x64), 0u);
    write(0x30, 1);
    write(0x50, 1);
    EXPECT_EQ(read(0x30), 1u);
    EXPECT_EQ(read(0x50), 0u);
    const std::string text = log.take();
    for (const char* message : {": write to read-only register @ 0x4\n", ": write to invalid offset 0x64\n",
                                ": read from write-only register 0x44\n", ": read from invalid offset 0x64\n",
                                "npcm7xx_gpio_regs_write: Blinking is not implemented\n",
                                "npcm7xx_gpio_regs_write: Per-pin lock is not implemented\n"}) {
        EXPECT_NE(text.find(message), std::string::npos) << message;
    }
}

TEST_F(Npcm7xxGpioTest, StateSurvivesSaveAndLoad) {
    write(IEM, 0xffffffff);
    write(OES, 0x10);
    write(DOS, 0x10);
    set_input(3, 1);
    write(EVEN, 0x8);
    save_reset_load();
    EXPECT_EQ(read(DOUT), 0x10u);
    EXPECT_EQ(read(OE), 0x10u);
    EXPECT_EQ(read(DIN), 0x0000ff18u);
    EXPECT_EQ(read(EVST) & 0x8, 0x8u);
    // The outside driver came back: pulling pin 3 does not change it.
    write(PU, 0xff00);
    EXPECT_EQ(read(DIN) & 0x8, 0x8u);
}

}  // namespace
}  // namespace zova
