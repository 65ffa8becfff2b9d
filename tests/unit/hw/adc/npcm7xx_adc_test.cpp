// The NPCM7xx ADC: conversion timing on its input clock, results against each reference, the interrupt status,
// module reset and the register refusals.

#include "base/util/error.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "machine/device/clock.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CON = 0x0, DATA = 0x4;
constexpr uint32_t EN = 1u << 17, CONV = 1u << 13, INT = 1u << 18, INT_EN = 1u << 21, REFSEL = 1u << 19, RST = 1u << 16;
constexpr uint32_t input(uint32_t n) { return n << 24; }

class NPCM7xxADCTest : public SocTimerTest {
protected:
    NPCM7xxADCTest() {
        clk = clock_new(object_get_root(), "adc-test-clk");
        clock_set_hz(clk, 25'000'000);  // 40 ns a tick
        create("npcm7xx-adc", 1, [this](SysBusDevice* d) { zdev_connect_clock_in(d, "clock", clk); });
    }
    ~NPCM7xxADCTest() override {
        object_unparent(dev);
        dev = nullptr;
        rcu_drain_callbacks();
        object_unparent(clk);
    }
    void set_input(int n, uint32_t value) {
        object_property_set_uint(dev, ("adci[" + std::to_string(n) + "]").c_str(), value, &error_abort);
    }

    Clock* clk = nullptr;
};

TEST_F(NPCM7xxADCTest, ConversionTakesFortyTicksAndInterrupts) {
    EXPECT_EQ(read(CON), 0x000c0001u);
    set_input(3, 1'000'000);
    const uint32_t start = EN | CONV | INT_EN | REFSEL | input(3);
    write(CON, start);
    advance(40 * 40 - 1);
    EXPECT_EQ(read(CON) & CONV, CONV);
    write(CON, start);  // does not restart it
    advance(1);
    EXPECT_EQ(read(DATA), 512u);
    EXPECT_EQ(read(CON) & (CONV | INT), INT);
    EXPECT_EQ(levels[0], 1);
    // Writing without the status bit keeps it; writing it clears it and the line.
    write(CON, EN | INT_EN | REFSEL | input(3));
    EXPECT_EQ(read(CON) & INT, INT);
    EXPECT_EQ(levels[0], 1);
    write(CON, EN | INT | REFSEL | input(3));
    EXPECT_EQ(read(CON) & INT, 0u);
    EXPECT_EQ(levels[0], 0);

    set_input(3, 3'000'000);
    write(CON, EN | CONV | REFSEL | input(3) | 0x1fe);
    advance(((0x1fe * 5 + 10) * 4) * 40);
    EXPECT_EQ(read(DATA), 1023u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(NPCM7xxADCTest, ReferencesResetAndRefusals) {
    // The external reference, which nothing set, saturates.
    set_input(0, 100);
    write(CON, EN | CONV | input(0));
    advance(40 * 40);
    EXPECT_EQ(read(DATA), 1023u);
    object_property_set_uint(dev, "vref", 2048, &error_abort);
    write(CON, EN | input(0));
    write(CON, EN | CONV | input(0));
    advance(40 * 40);
    EXPECT_EQ(read(DATA), 50u);

    log.start(LOGMASK_GUEST_ERRORS);
    write(CON, EN | CONV | input(9));
    advance(40 * 40);
    EXPECT_EQ(read(CON) & CONV, CONV);
    write(CON, RST);
    EXPECT_EQ(read(CON), 0x000c0001u);
    EXPECT_EQ(read(DATA), 0u);
    EXPECT_EQ(read(0x08), 0u);
    write(DATA, 1);
    EXPECT_EQ(log.take(), "npcm7xx_adc_convert_done: invalid input: 9\n"
                          "npcm7xx_adc_read: invalid offset 0x0008\n"
                          "npcm7xx_adc_write: register @ 0x0004 is read-only\n");

    // A running conversion survives a round trip through the saved state.
    set_input(2, 500'000);
    write(CON, EN | CONV | REFSEL | input(2));
    save_reset_load();
    advance(40 * 40);
    EXPECT_EQ(read(DATA), 256u);
}

}  // namespace
}  // namespace zova
