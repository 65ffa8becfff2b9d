// The BCM2835 clock manager: the frequencies the reset registers give through PLLs, channels and multiplexers,
// the password, the lock register, changes that travel down the tree, and saved state.

#include "machine/device/clock.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CM_LOCK = 0x114, A2W_PLLA_CTRL = 0x1100, CM_UARTCTL = 0x0f0, CM_UARTDIV = 0x0f4, CM_EMMCCTL = 0x1c0,
                 CM_EMMCDIV = 0x1c4, CM_H264CTL = 0x028, CM_VPUCTL = 0x008;

class Bcm2835CprmanTest : public SocTimerTest {
protected:
    Bcm2835CprmanTest() { create("bcm2835-cprman"); }
    uint32_t out(const char* mux) { return clock_get_hz(zdev_get_clock_out(dev, std::string(mux) + "-out")); }
    uint32_t stage(const char* name) {
        auto* child = static_cast<Device*>(object_resolve_path_component(dev, name));
        EXPECT_NE(child, nullptr) << name;
        return clock_get_hz(zdev_get_clock_out(child, "out"));
    }
};

TEST_F(Bcm2835CprmanTest, ResetValuesGiveTheFirmwareFrequencies) {
    const std::pair<const char*, uint32_t> stages[] = {
        {"plla", 2250000000u},
        {"pllc", 2400000000u},
        {"plld", 2000000024u},
        {"pllh", 864000000u},
        {"pllb", 0},
        {"plla-core", 750000000u},
        {"pllc-per", 1200000000u},
        {"pllc-core0", 1200000000u},
        {"plld-core", 500000006u},
        {"plld-per", 500000006u},
        {"pllh-aux", 216000000u},
        {"pllh-rcal", 338823u},
        {"pllh-pix", 338823u},
        {"plla-dsi0", 0},
        {"plla-per", 0},
        {"pllb-arm", 0},
    };
    for (const auto& [name, hz] : stages) {
        EXPECT_EQ(stage(name), hz) << name;
    }
    const std::pair<const char*, uint32_t> muxes[] = {
        {"uart", 47999625u}, {"emmc", 200000000u}, {"vpu", 0},          {"h264", 0},       {"isp", 0},
        {"gp1", 25000000u},  {"gp2", 32768u},      {"timer", 1000002u}, {"otp", 4800000u}, {"tsens", 1920000u},
        {"gp0", 0},          {"pwm", 0},           {"arm", 0},          {"dsi0e", 0},
    };
    for (const auto& [name, hz] : muxes) {
        EXPECT_EQ(out(name), hz) << name;
    }
    // Every PLL counts as locked, pllb too though it has no divider.
    EXPECT_EQ(read(CM_LOCK), 0x1f00u);
}

TEST_F(Bcm2835CprmanTest, WritesNeedThePassword) {
    write(CM_UARTDIV, 0x0000a000);
    EXPECT_EQ(read(CM_UARTDIV), 0xa6abu);
    EXPECT_EQ(out("uart"), 47999625u);
    // Divisor 10 from plld-per.
    write(CM_UARTDIV, 0x5a00a000);
    EXPECT_EQ(read(CM_UARTDIV), 0xa000u);
    EXPECT_EQ(out("uart"), 50000000u);
    // A control write recomputes only its own multiplexer.
    write(CM_UARTCTL, 0x5a000295);
    EXPECT_EQ(out("uart"), 120000000u);  // pllc-per
    EXPECT_EQ(out("emmc"), 200000000u);
}

TEST_F(Bcm2835CprmanTest, PowerDownStopsThePllAndWhatItFeeds) {
    // The core multiplexers start with their enable bit clear.
    write(CM_H264CTL, 0x5a000254);
    write(CM_VPUCTL, 0x5a000255);
    EXPECT_EQ(out("h264"), 250000000u);
    EXPECT_EQ(out("vpu"), 400000000u);
    write(A2W_PLLA_CTRL, 0x5a000000 | 0x2103a | (1u << 16));
    EXPECT_EQ(stage("plla"), 0u);
    EXPECT_EQ(stage("plla-core"), 0u);
    EXPECT_EQ(out("h264"), 0u);
    EXPECT_EQ(out("vpu"), 400000000u);
    EXPECT_EQ(read(CM_LOCK), 0x1e00u);
    write(A2W_PLLA_CTRL, 0x5a02103a);
    EXPECT_EQ(out("h264"), 250000000u);
}

TEST_F(Bcm2835CprmanTest, BusyFollowsEnableAndAZeroDivisorStops) {
    write(CM_EMMCDIV, 0x5a000000);
    EXPECT_EQ(out("emmc"), 0u);
    EXPECT_EQ(read(CM_EMMCCTL) & 0x90, 0x90u);
    write(CM_EMMCDIV, 0x5a006000);
    EXPECT_EQ(out("emmc"), 200000000u);
    write(CM_EMMCCTL, 0x5a000085);  // BUSY written, ENABLE clear
    EXPECT_EQ(read(CM_EMMCCTL), 0x05u);
    EXPECT_EQ(out("emmc"), 0u);
    // A source number beyond the ten selects nothing.
    write(CM_H264CTL, 0x5a00001f);
    EXPECT_EQ(out("h264"), 0u);
}

TEST_F(Bcm2835CprmanTest, SavedStateKeepsTheTreeAndResetRecomputesIt) {
    write(CM_UARTDIV, 0x5a00a000);
    save_reset_load();
    EXPECT_EQ(read(CM_UARTDIV), 0xa000u);
    // Loading the registers recomputes nothing; a write to the stage does.
    write(CM_UARTCTL, 0x5a000296);
    EXPECT_EQ(out("uart"), 50000000u);
    // A reset brings every output back to the frequency of the reset registers.
    write(CM_H264CTL, 0x5a000254);
    write(A2W_PLLA_CTRL, 0x5a000000 | 0x2103a | (1u << 16));
    EXPECT_EQ(stage("plla"), 0u);
    device_cold_reset(dev);
    EXPECT_EQ(read(CM_UARTDIV), 0xa6abu);
    EXPECT_EQ(out("uart"), 47999625u);
    EXPECT_EQ(out("h264"), 0u);
    EXPECT_EQ(stage("plla"), 2250000000u);
    EXPECT_EQ(stage("plla-core"), 750000000u);
}

}  // namespace
}  // namespace zova
