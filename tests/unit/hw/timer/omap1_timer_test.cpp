// The OMAP310 timers: the MPU timer's one-shot and auto-reload periods and its count, the clock listener, the
// watchdog's unlock sequence and reset request, and the OS timer's 24-bit tick value.

#include "hw/timer/omap1_timer.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "machine/device/irq.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class Omap1TimerTest : public SocDmaTest {
protected:
    Omap1TimerTest() {
        mpu.mpu_model = omap310;
        omap_clk_tree_init(&mpu);
        memory_region_init_container(&container, nullptr, "omap1-timer-test", UINT64_MAX);
        line = zova_allocate_irq([this](int, int l) { pulses += l; }, 0);
    }
    ~Omap1TimerTest() override {
        zova_free_irq(line);
        memory_region_release(&container);
    }

    OmapMpuState mpu;
    MemoryRegion container;
    IRQ* line = nullptr;
    int pulses = 0;
};

TEST_F(Omap1TimerTest, MpuTimerPeriodsAndCount) {
    OmapClk* clk = omap_findclk(&mpu, "mputim_ck");  // 12 MHz
    auto t_owner = omap_mpu_timer_init(&container, 0xfffec500, line, clk);
    OmapMpuTimer* t = t_owner.get();
    mr = &t->iomem;
    write(0x04, 1000);
    write(0x00, (1 << 5) | 1);  // a one-shot of 166666 ns fires at once from the bottom half
    run_until([&] { return pulses == 1; });
    EXPECT_EQ(read(0x08), 0u);
    EXPECT_EQ(read(0x00), 1u << 5);

    write(0x00, (1 << 5) | 2 | 1);
    advance(83333);
    EXPECT_EQ(read(0x08), 501u);
    advance(166666 - 83333);
    EXPECT_EQ(pulses, 2);
    advance(166666 * 3);
    EXPECT_EQ(pulses, 5);

    // The clock stopping freezes the count; starting it again restarts the period.
    omap_clk_set_enabled(omap_findclk(&mpu, "xtal_osc_12m"), 1);
    omap_clk_set_enabled(omap_findclk(&mpu, "ck_ref"), 1);
    omap_clk_set_enabled(clk, 1);
    omap_clk_set_enabled(clk, 0);
    const uint32_t held = read(0x08);
    advance(1'000'000);
    EXPECT_EQ(read(0x08), held);
    EXPECT_EQ(pulses, 5);
    omap_clk_set_enabled(clk, 1);
    EXPECT_EQ(read(0x08), 1000u);

    // A load of 0 with auto-reload waits one prescaled clock period each time.
    write(0x04, 0);
    write(0x00, (1 << 5) | 2 | 1);
    advance(1000);
    EXPECT_EQ(pulses, 5 + 6);

    log.start(LOGMASK_GUEST_ERRORS);
    write(0x08, 0);
    read(0x04);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_mpu_timer_write: Read-only register 0x000008\n"), std::string::npos);
    EXPECT_NE(text.find("omap_mpu_timer_read: Bad register 0x000004\n"), std::string::npos);
    omap_mpu_timer_reset(t);
}

TEST_F(Omap1TimerTest, WatchdogSequences) {
    OmapClk* clk = omap_findclk(&mpu, "armwdt_ck");
    auto wd_owner = omap_wd_timer_init(&container, 0xfffec800, line, clk);
    OmapWatchdogTimer* wd = wd_owner.get();
    mr = &wd->timer.iomem;
    EXPECT_EQ(read(0x08, 2), 0x8000u);
    EXPECT_EQ(read(0x00, 2), 0x2u);  // free running
    EXPECT_EQ(clk->usecount, 1);
    write(0x08, 0x00f5, 2);
    write(0x08, 0x00a0, 2);  // disarmed
    EXPECT_EQ(read(0x08, 2), 0u);
    EXPECT_EQ(clk->usecount, 0);
    write(0x08, 0x8000, 2);
    EXPECT_EQ(clk->usecount, 1);

    // A broken sequence asks for a guest reset; in a child, so that the request stays out of later tests.
    EXPECT_EXIT(
        {
            write(0x08, 0x00f5, 2);
            write(0x08, 0x0055, 2);
            exit(wd->reset == 1 && pending_reset_get() == SHUTDOWN_CAUSE_GUEST_RESET ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(wd->reset, 0);

    write(0x04, 0x12345, 2);
    EXPECT_EQ(wd->timer.reset_val, 0x2345u);
    write(0x00, 0, 4);  // the wrong width changes nothing
    EXPECT_EQ(read(0x00, 2), 0x2u);
    omap_wd_timer_reset(wd);
    EXPECT_EQ(clk->usecount, 1);
    EXPECT_EQ(read(0x08, 2), 0x8000u);
}

TEST_F(Omap1TimerTest, OsTimer) {
    auto os_owner = omap_os_timer_init(&container, 0xfffb9000, line, omap_findclk(&mpu, "clk32-kHz"));
    OmapMpuTimer* os = os_owner.get();
    mr = &os->iomem;
    EXPECT_EQ(read(0x08), 0x8u);
    write(0x00, 0x12345678);
    EXPECT_EQ(read(0x00), 0x00345678u);
    write(0x00, 32);
    write(0x808, 8 | 4 | 1);  // offsets repeat every 0x800
    advance(2 * 1'000'000'000 / 1024 + 1);
    EXPECT_EQ(pulses, 1);
    EXPECT_EQ(read(0x08), 8u | 4u | 1u);
    write(0x08, 0);
    advance(1'000'000'000);
    EXPECT_EQ(pulses, 1);
}

// Every register of the three timers at their width and at another, with the interrupt's pulses after each sweep;
// the digests were taken from the timers before their registers became maps.
TEST_F(Omap1TimerTest, EveryRegister) {
    OmapClk* clk = omap_findclk(&mpu, "mputim_ck");
    auto mpu_timer = omap_mpu_timer_init(&container, 0xfffec500, line, clk);
    auto wd = omap_wd_timer_init(&container, 0xfffec800, line, omap_findclk(&mpu, "armwdt_ck"));
    auto os = omap_os_timer_init(&container, 0xfffb9000, line, omap_findclk(&mpu, "clk32-kHz"));
    struct Case {
        MemoryRegion* region;
        std::function<void()> reset;
        unsigned access;
        uint64_t expected;
    };
    const Case cases[] = {
        {&mpu_timer->iomem, [&] { omap_mpu_timer_reset(mpu_timer.get()); }, 4, 0x8a3150a226fb7efbu},
        {&mpu_timer->iomem, [&] { omap_mpu_timer_reset(mpu_timer.get()); }, 2, 0x06ff0839cbc2ad37u},
        {&wd->timer.iomem, [&] { omap_wd_timer_reset(wd.get()); }, 2, 0xd1246dba80dd6a51u},
        {&wd->timer.iomem, [&] { omap_wd_timer_reset(wd.get()); }, 4, 0x7dd55929e8f2b3f7u},
        {&os->iomem, [&] { omap_os_timer_reset(os.get()); }, 4, 0x11ecdb44cdc170b1u},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string text = register_sweep_transcript({
            .size = 0x40,
            .step = c.access,
            .access = c.access,
            .region = c.region,
            .reset = c.reset,
        });
        advance(1'000'000);
        text += std::to_string(pulses);
        EXPECT_EQ(register_sweep_digest(text), c.expected) << n;
        n++;
    }
}

}  // namespace
}  // namespace zova
