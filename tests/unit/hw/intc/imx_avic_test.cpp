// The i.MX AVIC (priority masking, the normal and fast vectors, force registers, messages, saved state) and the
// i.MX GPCv2 register block (storage and the self-completing request bits).

#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr INTCNTL = 0x00, NIMASK = 0x04, INTENNUM = 0x08, INTDISNUM = 0x0c, INTENABLEH = 0x10, INTENABLEL = 0x14,
                 INTTYPEL = 0x1c, NIPRIORITY0 = 0x3c, NIVECSR = 0x40, FIVECSR = 0x44, INTSRCL = 0x4c, INTFRCL = 0x54,
                 NIPNDL = 0x5c, FIPNDL = 0x64;

class ImxAvicTest : public SocTimerTest {
protected:
    void SetUp() override { create("imx.avic", 2); }
    void input(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }
};

TEST_F(ImxAvicTest, PriorityMaskAndVectors) {
    EXPECT_EQ(read(NIMASK), 0x1fu);
    write(INTENNUM, 3);
    write(INTENNUM, 5);
    write(INTENNUM, 40);
    EXPECT_EQ(read(INTENABLEL), 0x28u);
    EXPECT_EQ(read(INTENABLEH), 1u << 8);
    input(3, 1);
    EXPECT_EQ(levels[0], 1);  // no masking: priority 0 is enough
    write(NIMASK, 0);
    EXPECT_EQ(levels[0], 0);       // only priorities above 0 now
    write(NIPRIORITY0, 1u << 12);  // source 3 at priority 1
    EXPECT_EQ(levels[0], 1);

    // Equal priorities: the higher-numbered source wins.
    write(NIPRIORITY0, (1u << 12) | (1u << 20));
    input(5, 1);
    EXPECT_EQ(read(NIPNDL), 0x28u);
    EXPECT_EQ(read(NIVECSR), (5u << 16) | 1);
    EXPECT_EQ(read(INTSRCL), 0x8u);  // acknowledged although the line is high
    EXPECT_EQ(read(NIVECSR), (3u << 16) | 1);
    EXPECT_EQ(read(NIVECSR), 0xffffffffu);
    EXPECT_EQ(levels[0], 0);

    // A source of higher priority wins whatever its number.
    write(0x38, 2);  // prio[1]: source 8 at 2
    write(INTENNUM, 8);
    write(INTFRCL, (1u << 8) | 1u << 3);
    EXPECT_EQ(levels[0], 1);  // the force register raises without any line
    EXPECT_EQ(read(NIVECSR), (8u << 16) | 2);
    write(INTDISNUM, 3);
    EXPECT_EQ(read(NIVECSR), 0xffffffffu);

    // Fast interrupts: the lowest-numbered first.
    write(INTTYPEL, 0x28);
    write(INTFRCL, 0x28);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(read(FIPNDL), 0x20u);  // source 3 was disabled
    write(INTENNUM, 3);
    EXPECT_EQ(read(FIVECSR), 3u);
    EXPECT_EQ(read(FIVECSR), 5u);
    EXPECT_EQ(read(FIVECSR), 0xffffffffu);
    EXPECT_EQ(levels[1], 0);

    write(INTCNTL, 0xffffffff);
    EXPECT_EQ(read(INTCNTL), 0x017c0000u);
    save_reset_load();
    EXPECT_EQ(read(INTCNTL), 0x017c0000u);
    EXPECT_EQ(read(NIPRIORITY0), (1u << 12) | (1u << 20));
    EXPECT_EQ(read(INTTYPEL), 0x28u);
    device_cold_reset(dev);
    EXPECT_EQ(read(NIMASK), 0x1fu);
    EXPECT_EQ(read(INTENABLEL), 0u);
}

TEST_F(ImxAvicTest, VectorRegistersAndBadOffsets) {
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    EXPECT_EQ(read(0x100), 4u);
    write(0x100, 1);
    write(0x108, 1);
    EXPECT_EQ(read(0x104), 0u);
    write(0x300, 1);
    read(0x68);
    const std::string text = log.take();
    for (const char* line :
         {"[imx.avic]imx_avic_write: vector 0 ignored\n", "[imx.avic]imx_avic_write: vector 2 ignored\n",
          "[imx.avic]imx_avic_read: Bad register at offset 0x104\n",
          "[imx.avic]imx_avic_write: Bad register at offset 0x300\n",
          "[imx.avic]imx_avic_read: Bad register at offset 0x68\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// Words and bytes at every offset up to past the vectors, with two inputs raised; the digests were taken from the
// controller before its registers became a map.
TEST_F(ImxAvicTest, EveryOffset) {
    input(3, 1);
    input(40, 1);
    for (const auto& [access, expected] : {std::pair{4u, 0xc7c876c109231094u}, std::pair{1u, 0xcf42b5cb24e24170u}}) {
        const uint64_t digest = register_sweep_digest(register_sweep_transcript({
            .size = 0x400,
            .step = access,
            .access = access,
            .region = mr,
            .reset = [this] { device_cold_reset(dev); },
        }));
        EXPECT_EQ(digest, expected) << access;
        EXPECT_EQ(levels, (std::vector<int>{0, 1}));  // the reset leaves the lines as they were
    }
}

class ImxGpcv2Test : public SocTimerTest {
protected:
    void SetUp() override { create("imx-gpcv2", 0); }
};

TEST_F(ImxGpcv2Test, RequestsCompleteAtOnce) {
    EXPECT_EQ(memory_region_size(mr), 0xe00u);
    write(0xf8, 0xffffffff);
    write(0x104, 0xffffffff);
    write(0xf4, 0xffffffff);
    write(0xdfc, 0x1234);
    EXPECT_EQ(read(0xf8), 0xffffffe0u);
    EXPECT_EQ(read(0x104), 0xffffffe0u);
    EXPECT_EQ(read(0xf4), 0xffffffffu);
    EXPECT_EQ(read(0xdfc), 0x1234u);
    save_reset_load();
    EXPECT_EQ(read(0xdfc), 0x1234u);
    device_cold_reset(dev);
    EXPECT_EQ(read(0xf4), 0u);
}

}  // namespace
}  // namespace zova
