// The Aspeed VIC: reset sensitivities, level and edge inputs, the legacy and new register views with their high
// words, the event register's writable bits, the edge clear, the messages and saved state.

#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class AspeedVicTest : public SocTimerTest {
protected:
    void SetUp() override { create("aspeed.vic", 2); }
    void input(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }
};

// Every word of both views, traced, with level and edge sources raised, and the lines after it; the digest was
// taken from the controller before its registers became a map.
TEST_F(AspeedVicTest, EveryRegister) {
    for (int n : {3, 20, 33, 47, 50}) {
        input(n, 1);
    }
    std::string text = register_sweep_transcript({
        .size = 0x100,
        .region = mr,
        .reset = [this] { device_cold_reset(dev); },
        .traces = {"aspeed_vic_*"},
    });
    text += std::to_string(levels[0]) + std::to_string(levels[1]);
    EXPECT_EQ(register_sweep_digest(text), 0xe7a3b610f3c7ee7bu);
}

TEST_F(AspeedVicTest, LevelAndEdgeSources) {
    EXPECT_EQ(memory_region_size(mr), 0x20000u);
    // Source 0 is level-sensitive and active high; 16 triggers on both edges; 47 to 50 on a falling edge.
    EXPECT_EQ(read(0xc0) & 1, 1u);
    EXPECT_EQ(read(0xc8) & (1u << 16), 1u << 16);
    EXPECT_EQ(read(0xd4) >> 15, 0u);  // event bits 50 to 47 clear
    EXPECT_EQ(read(0xc4) >> 15, 0u);  // and edge-sensitive
    EXPECT_EQ(read(0xcc) >> 15, 0u);  // not both edges

    write(0x10, 1u | (1u << 16));  // legacy enable
    input(0, 1);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(0x00), 1u);
    input(0, 0);
    EXPECT_EQ(levels[0], 0);

    input(16, 1);
    EXPECT_EQ(read(0xe0), 1u << 16);
    write(0xd8, 1u << 16);
    input(16, 0);  // the falling edge triggers too
    EXPECT_EQ(read(0x90), 1u << 16);
    write(0x38, (1u << 16) | 1u);  // the legacy edge clear; level sources are not touched
    EXPECT_EQ(read(0x90), 0u);

    write(0xa4, 0x7ffff);  // high word of the enable register
    EXPECT_EQ(read(0xa4), 0x7ffffu);
    EXPECT_EQ(read(0xa0), 1u | (1u << 16));
    input(48, 1);
    EXPECT_EQ(read(0x94), 0u);  // rising: nothing
    input(48, 0);
    EXPECT_EQ(read(0x94), 1u << 16);
    write(0x9c, 1u << 16);  // route 48 to FIQ
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(read(0x8c), 1u << 16);
    write(0xac, 1u << 16);  // enable clear, high word
    EXPECT_EQ(levels[1], 0);

    // Level source 1 held high while the edge clear is written stays pending.
    write(0x10, 2);
    input(1, 1);
    write(0xd8, 2);
    EXPECT_EQ(levels[0], 1);

    save_reset_load();
    EXPECT_EQ(read(0x90), 2u);
    EXPECT_EQ(read(0xa4), 0x7ffffu - (1u << 16));
    EXPECT_EQ(read(0x98 + 4), 1u << 16);
}

TEST_F(AspeedVicTest, EventRegisterAndMessages) {
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(0xd0, 0);  // ignored, with its message
    EXPECT_EQ(read(0xd0), uint32_t(0x5f07fff8ffffull));
    write(0xd4, 0x7ffff);
    EXPECT_EQ(read(0xd4), (0x5f07u & 0x7fff) | 0x78000u);
    write(0x00, 1);
    EXPECT_EQ(read(0xa8), 0u);
    EXPECT_EQ(read(0x14), 0u);
    write(0x2c, 0);
    write(0x18, 3);
    write(0xbc, 1);
    EXPECT_EQ(read(0x18), 0u);
    const std::string text = log.take();
    for (const char* line : {
             "Ignoring invalid write to interrupt event register\n",
             "aspeed_vic_write: Write of read-only register with offset 0x0\n",
             "aspeed_vic_read: Read of write-only register with offset 0xa8\n",
             "aspeed_vic_read: Bad register at offset 0x14\n",
             "aspeed_vic_write: Bad register at offset 0x2c\n",
             "aspeed_vic_write: Software interrupts unavailable. IRQs requested: 0x0000000000000003\n",
             "aspeed_vic_write: Software interrupts unavailable. IRQs to be cleared: 0x0000000100000000\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace zova
