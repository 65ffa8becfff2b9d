// The OMAP2420 PRCM: reset values, the PLL registers driving the clock table, the core clock's source, the
// wake-up reset, masked stores and wrong widths.

#include <cstdlib>

#include "hw/arm/omap.h"
#include "hw/arm/omap2_prcm.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_l4.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/dma/dma_fixture.h"

namespace zova {
namespace {

// The tests drive the PRCM through its registers and check the effect on the clock table, the
// pending reset and the log. The fixture builds the clock table first, then an L4 bus with one
// target agent, and attaches the PRCM to that agent. Its registers lie in two windows of 0x800
// bytes, which r and w join into one range of offsets.
constexpr OmapL4Region regions[] = {{0x8000, 0x800, 32}, {0x8800, 0x800, 32}, {0x9000, 0x1000, 32}};
// Agent 42 starts at region 0 and takes three regions, the two register windows and, at index 2,
// its own.
constexpr OmapL4Agent agents[] = {{42, 0, 3, 2}};

class Omap2PrcmTest : public SocDmaTest {
protected:
    Omap2PrcmTest() {
        mpu.mpu_model = omap2420;
        omap_clk_tree_init(&mpu);
        memory_region_init_container(&container, nullptr, "omap2-prcm-test", UINT64_MAX);
        l4 = omap_l4_create(&container, 0x48000000, 1);
        prcm = omap_prcm_init(omap_l4ta_get(l4.get(), regions, agents, 42), nullptr, nullptr, nullptr, &mpu);
    }
    // The PRCM hangs on an agent owned by the L4 bus, so it goes first, then the bus, then the
    // container under both.
    ~Omap2PrcmTest() override {
        prcm.reset();
        l4.reset();
        memory_region_release(&container);
    }
    // Offsets from 0x800 up fall in the second window: 0x8e4 becomes 0xe4 in iomem1.
    uint32_t r(hwaddr offset, unsigned size = 4) {
        mr = offset < 0x800 ? &prcm->iomem0 : &prcm->iomem1;
        return read(offset & 0x7ff, size);
    }
    void w(hwaddr offset, uint32_t value) {
        mr = offset < 0x800 ? &prcm->iomem0 : &prcm->iomem1;
        write(offset & 0x7ff, value);
    }
    OmapClk* clk(const char* name) { return omap_findclk(&mpu, name); }
    OmapMpuState mpu;
    MemoryRegion container;
    OmapL4Ptr l4;
    OmapPrcmPtr prcm;
};

TEST_F(Omap2PrcmTest, PllsAndCoreClock) {
    EXPECT_EQ(r(0x000), 0x10u);
    EXPECT_EQ(r(0x520), 0x171u);
    EXPECT_EQ(clk("core_clk")->parent, clk("dpll_x2"));
    // The multiplier starts at bit 12: 0x12000 >> 12 = 18. With a divider field of 0 the 12 MHz
    // input is divided by 1, giving 216 MHz, and 432 MHz for dpll_x2.
    w(0x540, 0x00012000);  // mult 18, div 0
    w(0x500, 0xcf);
    EXPECT_EQ(r(0x520) & 0x300, 0x300u);
    EXPECT_EQ(r(0x520) & 3, 2u);  // locked
    EXPECT_EQ(omap_clk_rate(clk("dpll")), 18u * 12000000);
    EXPECT_EQ(omap_clk_rate(clk("dpll_x2")), 36u * 12000000);
    EXPECT_EQ(omap_clk_rate(clk("core_clk")), 36u * 12000000);
    log.start(LOG_GUEST_ERROR);
    // Source 3 is refused with a log entry and the previous parent stays.
    w(0x544, 3);
    EXPECT_EQ(log.take(), "omap_prcm_dpll_update: bad CORE_CLK_SRC\n");
    EXPECT_EQ(clk("core_clk")->parent, clk("dpll_x2"));
    w(0x544, 1);
    EXPECT_EQ(clk("core_clk")->parent, clk("dpll"));

    w(0x2e0, 0xffffffff);
    // Bits 6 to 9 and the upper half are not kept.
    EXPECT_EQ(r(0x2e0), 0xfc3fu);
    w(0x8e0, 0xffffffff);
    // The ones stored at 0x8e0 show up in the register after it only in part, as 0xb033.
    EXPECT_EQ(r(0x8e4), 0x3003u | 0x8030u);
    w(0x450, 1);
    EXPECT_EQ(pending_reset_get(), SHUTDOWN_CAUSE_NONE);
    // The reset request is made in a child process, which reports it by its exit code, so none
    // stays pending in the test process.
    EXPECT_EXIT(
        {
            w(0x450, 2);
            exit(pending_reset_get() == SHUTDOWN_CAUSE_GUEST_RESET ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");

    log.start(LOG_GUEST_ERROR);
    r(0x010, 2);
    w(0x520, 0);
    r(0x004);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_badwidth_read32: 32-bit register 0x000010\n"), std::string::npos);
    EXPECT_NE(text.find("omap_prcm_write: Read-only register 0x000520\n"), std::string::npos);
    EXPECT_NE(text.find("omap_prcm_read: Bad register 0x000004\n"), std::string::npos);
    omap_prcm_reset(prcm.get());
    EXPECT_EQ(r(0x520), 0x171u);
}

}  // namespace
}  // namespace zova
