// The OMAP2 general-purpose timer and 32 kHz sync timer: reset values, overflow with and without auto-reload,
// the prescaler, match and capture events, the interrupt status, the 16-bit halves and the clock listener.

#include "hw/timer/omap_gptimer.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr OmapL4Region regions[] = {
    {0x28000, 0x1000, 32}, {0x29000, 0x1000, 32}, {0x04000, 0x1000, 32}, {0x05000, 0x1000, 32}};
constexpr OmapL4Agent agents[] = {{1, 0, 2, 1}, {2, 2, 2, 1}};
constexpr hwaddr TIOCP_CFG = 0x10, TISR = 0x18, TIER = 0x1c, TCLR = 0x24, TCRR = 0x28, TLDR = 0x2c, TTGR = 0x30,
                 TMAR = 0x38, TCAR1 = 0x3c, TSICR = 0x40, TCAR2 = 0x44;
constexpr uint32_t ST = 1, AR = 2, PRE = 1 << 5, CE = 1 << 6, CAPT_RISING = 1 << 8, CAPT2 = 1 << 13, INPUT = 1 << 14;
constexpr int64_t TICK = 1'000'000'000 / 32768;  // rounded down: events land within the next tick

class OmapGpTimerTest : public SocTimerTest {
protected:
    OmapGpTimerTest() {
        mpu.mpu_model = omap2420;
        omap_clk_tree_init(&mpu);
        memory_region_init_container(&container, nullptr, "gpt-test", UINT64_MAX);
        l4 = omap_l4_create(&container, 0x48000000, 2);
        line = zova_allocate_irq([this](int, int l) { level = l; }, 0);
        clk = omap_findclk(&mpu, "wu_gpt1_clk");
        gpt = omap_gp_timer_create(omap_l4ta_get(l4.get(), regions, agents, 1), line, clk, nullptr);
        mr = &gpt->iomem;
    }
    ~OmapGpTimerTest() override {
        gpt.reset();
        zova_free_irq(line);
        l4.reset();
        memory_region_release(&container);
    }
    // The test ends its clock at a tick boundary so that counts are exact.
    void ticks(int64_t n) { advance(n * 1'000'000'000 / 32768 + 1); }

    OmapMpuState mpu;
    MemoryRegion container;
    OmapL4Ptr l4;
    OmapClk* clk = nullptr;
    OmapGpTimerPtr gpt;
    IRQ* line = nullptr;
    int level = 0;
};

TEST_F(OmapGpTimerTest, ResetValuesAndOverflow) {
    EXPECT_EQ(read(0x00), 0x21u);
    EXPECT_EQ(read(TCLR), 0u);
    EXPECT_EQ(read(TCRR), 0u);
    EXPECT_EQ(read(TSICR), 4u);
    EXPECT_EQ(read(0x14), 1u);

    write(TLDR, 0xffffff00);
    write(TTGR, 0);
    write(TIER, 2);
    write(TCLR, ST | AR);
    advance(255 * TICK);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(read(TCRR), 0xfffffffeu);
    advance(2 * TICK);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(read(TISR), 2u);
    EXPECT_EQ(read(TCRR), 0xffffff00u);  // reloaded
    write(TISR, 2);
    EXPECT_EQ(level, 0);

    // Without auto-reload it stops at overflow, reading 0.
    write(TCLR, ST);
    advance(300 * TICK);
    EXPECT_EQ(read(TCRR), 0u);
    EXPECT_EQ(read(TCLR), 0u);
    EXPECT_EQ(level, 1);

    // The prescaler: PTV 7 divides by 256.
    write(TISR, 7);
    write(TCRR, 0);
    write(TCLR, ST | PRE | (7 << 2));
    ticks(256 * 10);
    EXPECT_EQ(read(TCRR), 10u);

    // A 16-bit read pair samples once.
    write(TCLR, 0);
    write(TCRR, 0x12345678);
    EXPECT_EQ(read(TCRR, 2), 0x5678u);
    write(TCRR, 0);
    EXPECT_EQ(read(TCRR + 2, 2), 0x1234u);
    write(TLDR, 0xbeef, 2);
    write(TLDR + 2, 0xdead, 2);
    EXPECT_EQ(read(TLDR), 0xdeadbeefu);
}

TEST_F(OmapGpTimerTest, MatchStatusAndCapture) {
    write(TIER, 7);
    write(TCRR, 100);
    write(TMAR, 50);  // below the count: no match on the way to overflow
    write(TCLR, ST | AR | CE);
    ticks(1000);
    EXPECT_EQ(level, 0);
    write(TMAR, 2000);
    ticks(1000);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(read(TISR), 1u);
    // Clearing a bit that is not set while another is set leaves the line high.
    write(TISR, 2);
    EXPECT_EQ(level, 1);
    write(TISR, 1);
    EXPECT_EQ(level, 0);

    // Captures on rising edges of the input pin; the interrupt on the second with the second-capture bit.
    write(TCLR, ST | INPUT | CAPT_RISING | CAPT2);
    zova_set_irq(gpt->in, 1);
    const uint32_t first = read(TCAR1);
    EXPECT_EQ(level, 0);
    zova_set_irq(gpt->in, 1);  // no edge
    zova_set_irq(gpt->in, 0);
    ticks(10);
    zova_set_irq(gpt->in, 1);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(read(TISR), 4u);
    EXPECT_EQ(read(TCAR2) - first, 10u);
    write(TISR, 4);
    zova_set_irq(gpt->in, 0);
    zova_set_irq(gpt->in, 1);
    EXPECT_NE(read(TCAR1), first);  // the count of captures started again

    // The clock stopping freezes the count.
    write(TCLR, ST);
    omap_clk_set_enabled(omap_findclk(&mpu, "sys_clk"), 1);
    omap_clk_set_enabled(clk, 1);
    const uint32_t held = read(TCRR);
    omap_clk_set_enabled(clk, 0);
    ticks(100);
    EXPECT_EQ(read(TCRR), held);

    log.start(LOGMASK_GUEST_ERRORS);
    write(TCLR, INPUT | (1 << 10));
    write(TIOCP_CFG, 3 << 3);
    const std::string err = log.take();
    EXPECT_NE(err.find("omap_gp_timer_write: GP timer pin must be an output for this trigger mode\n"),
              std::string::npos);
    EXPECT_NE(err.find("omap_gp_timer_write: illegal IDLEMODE value in TIOCP_CFG\n"), std::string::npos);
    write(TCAR1, 0);
    read(0x48);
    write(TSICR, 2);  // soft reset
    EXPECT_EQ(read(TIER), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_gp_timer_write: Read-only register 0x00003c\n"), std::string::npos);
    EXPECT_NE(text.find("omap_gp_timer_readw: Bad register 0x000048\n"), std::string::npos);
}

// Every word of the register block: as found, after writing zeros, after writing ones (all but the soft resets),
// with the interrupt's level; then a soft reset. The words that read other than 0 are listed, and what it all
// logged is a digest taken from the timer before its registers became a map.
TEST_F(OmapGpTimerTest, EveryRegister) {
    log.start(LOGMASK_GUEST_ERRORS);
    std::string values;
    char line[64];
    for (hwaddr offset = 0; offset < 0x50; offset += 4) {
        const uint32_t found = read(offset);
        write(offset, 0);
        const uint32_t zeros = read(offset);
        write(offset, offset == TIOCP_CFG || offset == TSICR ? 0xfffffffd : 0xffffffff);
        const uint32_t ones = read(offset);
        if (found | zeros | ones | uint32_t(level)) {
            snprintf(line, sizeof(line), "%02lx %x %x %x %d\n", uint64_t(offset), found, zeros, ones, level);
            values += line;
        }
    }
    write(TIOCP_CFG, 2);
    snprintf(line, sizeof(line), "%x %x %x %x %d\n", read(TIOCP_CFG), read(TCLR), read(TLDR), read(TSICR), level);
    values += line;
    write(TSICR, 2);
    snprintf(line, sizeof(line), "%x %x %x %d\n", read(TIOCP_CFG), read(TCLR), read(TSICR), level);
    values += line;
    const std::string text = log.take();
    uint64_t digest = 0xcbf29ce484222325;
    for (unsigned char c : text) {
        digest = (digest ^ c) * 0x100000001b3;
    }
    EXPECT_EQ(values, "00 21 21 21 0\n10 0 0 33d 0\n14 1 1 1 0\n1c 0 0 7 0\n20 0 0 7 0\n24 0 0 7fff 0\n"
                      "28 80 0 ffffffff 0\n2c 0 0 ffffffff 0\n30 ffffffff ffffffff ffffffff 0\n38 0 0 ffffffff 0\n"
                      "40 4 0 4 0\n0 0 0 4 0\n0 0 4 0\n");
    EXPECT_EQ(digest, 0x7ae425f72a3042f8u);
}

TEST_F(OmapGpTimerTest, SyncTimer) {
    OmapSyncTimerPtr sync_owner =
        omap_synctimer_create(omap_l4ta_get(l4.get(), regions, agents, 2), &mpu, nullptr, nullptr);
    OmapSyncTimer* sync = sync_owner.get();
    mr = &sync->iomem;
    EXPECT_EQ(read(0x00), 0x21u);
    EXPECT_EQ(read(0x10), 0u);
    advance(1'000'000'000);
    EXPECT_EQ(read(0x10), 32768u);
    omap_synctimer_restart(sync);
    EXPECT_EQ(read(0x10), 0u);
    log.start(LOGMASK_GUEST_ERRORS);
    write(0x10, 5);
    EXPECT_NE(log.take().find("omap_synctimer_writefn: Bad register 0x000010\n"), std::string::npos);

    // Words, half-words and bytes at every offset of the start of the region, with the counter at 0x1234567;
    // the digests were taken from the timer before its registers became a map.
    advance(0x1234567 * 1'000'000'000ll / 32768 + 1);
    for (const auto& [access, expected] :
         {std::pair{4u, 0x290dbd4872f9b95fu}, std::pair{2u, 0x6c0e90f30d57ca7bu}, std::pair{1u, 0x09dd35ba4bb1f82du}}) {
        const uint64_t digest = register_sweep_digest(register_sweep_transcript({
            .size = 0x100,
            .step = access,
            .access = access,
            .read = [this](hwaddr offset, unsigned size) { return read(offset, size); },
            .write = [this](hwaddr offset, uint32_t value, unsigned size) { write(offset, value, size); },
            .reset = [] {},
        }));
        EXPECT_EQ(digest, expected) << access;
    }
}

}  // namespace
}  // namespace zova
