// The i.MX clock control modules: the PLL formula, the peripheral clock each model derives from its reset
// registers and after reprogramming, the register masks and the analog block's set, clear and toggle aliases, and
// the i.MX7 blocks beside them.

#include <memory>

#include "base/util/log.h"
#include "hw/misc/imx_ccm.h"
#include "machine/memory/address_space.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// The blocks with windows inside a container are reached through an address space over it.
class ImxCcmTest : public SocTimerTest {
protected:
    ~ImxCcmTest() override { drop(); }
    void make(const char* type) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        create(type);
        as = std::make_unique<AddressSpace>();
        address_space_setup(as.get(), mr, type);
    }
    void drop() {
        if (as) {
            address_space_teardown(as.get());
        }
        if (dev) {
            object_unparent(dev);
            dev = nullptr;
        }
        // The space is read until the grace period ends.
        rcu_drain_callbacks();
        as.reset();
    }
    uint32_t rd(hwaddr offset) { return address_space_load_u32_le(as.get(), offset); }
    void wr(hwaddr offset, uint32_t value) { address_space_store_u32_le(as.get(), offset, value); }
    uint32_t hz(IMXClk clock) { return imx_ccm_clock_hz(static_cast<IMXCCMState*>(static_cast<Object*>(dev)), clock); }
    std::unique_ptr<AddressSpace> as;
};

TEST_F(ImxCcmTest, Imx25AndImx31) {
    EXPECT_EQ(imx_ccm_pll_hz(0x800b2c01, 24'000'000), 531'988'480u);
    make("imx25.ccm");
    EXPECT_EQ(hz(CLK_IPG), 33'249'280u);
    EXPECT_EQ(hz(CLK_IPG_HIGH), 33'249'280u);
    EXPECT_EQ(hz(CLK_32k), 32768u);
    // MPLL bypass: the reference itself, with the same dividers.
    wr(0x08, 0xd0030000 | (1u << 22));
    EXPECT_EQ(hz(CLK_IPG), 24'000'000u / 4 / 2 / 2);
    uint64_t value = 0;
    EXPECT_NE(memory_region_io_read(mr, 0, &value, MO_16, MEMTXATTRS_UNSPECIFIED), MEMTX_OK);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(hz(CLK_EXT), 0u);
    EXPECT_EQ(rd(0x70), 0u);
    EXPECT_EQ(log.take(), "[imx25.ccm]imx25_ccm_get_clock_frequency: unsupported clock 4\n"
                          "[imx25.ccm]imx25_ccm_read: Bad register at offset 0x70\n");
    save_reset_load();
    EXPECT_EQ(hz(CLK_IPG), 1'500'000u);

    drop();
    make("imx31.ccm");
    wr(0x00, 0);
    EXPECT_EQ(rd(0x00), 0x04000000u);
    // The main control word selects the multiplier of the 32 kHz clock, without the MCU PLL.
    wr(0x00, 0x3);
    EXPECT_EQ(hz(CLK_IPG), 32768u * 1024 / (((0xff870b48 >> 3) & 7) + 1) / (((0xff870b48 >> 6) & 3) + 1));
    wr(0x00, 0x0);
    EXPECT_EQ(hz(CLK_IPG), 26'000'000u / 2 / 2);
    log.start(LOGMASK_GUEST_ERRORS);
    wr(0x0c, 1);
    EXPECT_EQ(log.take(), "[imx31.ccm]imx31_ccm_write: Bad register at offset 0xc\n");
}

TEST_F(ImxCcmTest, Imx6TreeAndAnalogAliases) {
    make("imx6.ccm");
    EXPECT_EQ(hz(CLK_IPG), 66'000'000u);
    EXPECT_EQ(hz(CLK_IPG_HIGH), 66'000'000u);
    EXPECT_EQ(hz(CLK_HIGH), 24'000'000u);
    EXPECT_EQ(hz(CLK_HIGH_DIV), 3'000'000u);
    // Periph from PLL2's PFD0: 528 MHz * 18 / 27.
    wr(0x18, 0x00022324 | (2u << 18));
    EXPECT_EQ(hz(CLK_IPG), uint32_t(528'000'000ull * 18 / 0x1b / 4 / 2));
    // A PFD fraction of 0 stops the clock rather than faulting.
    wr(0x4100, 0);
    EXPECT_EQ(hz(CLK_IPG), 0u);

    wr(0x4004, 0x10);
    EXPECT_EQ(rd(0x4000), 0x80013052u);
    EXPECT_EQ(rd(0x4004), 0x80013052u);
    wr(0x4008, 0x80000000);
    EXPECT_EQ(rd(0x4000), 0x00013052u);
    wr(0x400c, 0x3);
    EXPECT_EQ(rd(0x4000), 0x00013051u);
    // The video PLL's toggle alias sits at 0x0b0; 0x0ac is a plain word.
    wr(0x40ac, 0x5);
    EXPECT_EQ(rd(0x40a0), 0x8001100cu);
    EXPECT_EQ(rd(0x40ac), 0x5u);
    wr(0x40b0, 0x1);
    EXPECT_EQ(rd(0x40a0), 0x8001100du);
    // PLL_SYS bit 0 clear: PLL2 at 480 MHz.
    wr(0x4038, 1);
    wr(0x18, 0x00022324);
    EXPECT_EQ(hz(CLK_IPG), 480'000'000u / 4 / 2);
    save_reset_load();
    EXPECT_EQ(rd(0x40ac), 0x5u);
    EXPECT_EQ(rd(0x4000), 0x00013051u);
}

TEST_F(ImxCcmTest, Imx6ulMasksAndClocks) {
    make("imx6ul.ccm");
    EXPECT_EQ(hz(CLK_IPG), 49'500'000u);
    EXPECT_EQ(hz(CLK_IPG_HIGH), 49'500'000u);
    wr(0x08, 0);
    EXPECT_EQ(rd(0x08), 0x10u);
    wr(0x6c, 0xffffffff);
    EXPECT_EQ(rd(0x6c), 0xffffffffu);
    wr(0x4038, 1);
    EXPECT_EQ(rd(0x4030), 0x80013000u);
    wr(0x4038, 0x80000000);
    EXPECT_EQ(rd(0x4030), 0x80013000u);
    // CBCMR field 0: PLL2 at 480 MHz.
    wr(0x18, 0x24860324 & ~(3u << 18));
    EXPECT_EQ(hz(CLK_IPG), 480'000'000u / 4 / 2);
    // The second periph source: the 24 MHz oscillator, and the timer clock straight from it.
    wr(0x18, 0x24860324 | (1u << 12));
    wr(0x14, 0x00018d00 | (1u << 25));
    EXPECT_EQ(hz(CLK_IPG), 24'000'000u / 4 / 2);
    wr(0x1c, 0x04900080 | (1u << 6) | 2);
    EXPECT_EQ(hz(CLK_IPG_HIGH), 8'000'000u);
    // Read-only aliases of the words at 0x180.
    wr(0x4184, 7);
    EXPECT_EQ(rd(0x4184), 1u);
    EXPECT_EQ(rd(0x4180), 1u);
    log.start(LOGMASK_GUEST_ERRORS);
    wr(0x18, 0x24860324 | (3u << 12));
    EXPECT_EQ(hz(CLK_IPG), 0u);
    EXPECT_EQ(hz(CLK_EXT), 0u);
    EXPECT_EQ(log.take(), "[imx6ul.ccm]imx6ul_ccm_get_periph_clk2_sel_clk: unsupported PERIPH_CLK2_SEL value 3\n"
                          "[imx6ul.ccm]imx6ul_ccm_get_clock_frequency: unsupported clock 4\n");
}

TEST_F(ImxCcmTest, Imx7Blocks) {
    make("imx7.ccm");
    wr(0x4004, 0x5);
    wr(0x4008, 0x1);
    EXPECT_EQ(rd(0x400c), 0x4u);
    EXPECT_EQ(rd(0x4000), 0x4u);
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(hz(CLK_IPG), 0u);
    EXPECT_EQ(log.take(), "[imx7.ccm]imx7_ccm_get_clock_frequency: Not implemented\n");
    drop();

    make("imx7.analog");
    EXPECT_EQ(rd(0x800), 0x00720010u);
    EXPECT_EQ(rd(0x60), 0x80002042u);
    wr(0x64, 0x1);
    EXPECT_EQ(rd(0x60), 0x80002043u);
    wr(0x200, 0x12);
    EXPECT_EQ(rd(0x200), 0x12u);
    log.start(LOGMASK_GUEST_ERRORS);
    wr(0x800, 0);
    EXPECT_EQ(rd(0x800), 0x00720010u);
    EXPECT_EQ(log.take(), "Guest write to read-only ANALOG_DIGPROG register\n");
    drop();

    make("imx7.gpr");
    EXPECT_EQ(rd(0x58), 0x80000000u);
    EXPECT_EQ(rd(0x54), 0u);
    drop();

    make("imx7.snvs");
    wr(0x38, 0x20);
    EXPECT_EQ(pending_shutdown_get(), SHUTDOWN_CAUSE_NONE);
    // The power-off request outlives the test, so it is made in a child process.
    EXPECT_EXIT(
        {
            wr(0x38, 0x60);
            exit(pending_shutdown_get() == SHUTDOWN_CAUSE_GUEST_SHUTDOWN ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zova
