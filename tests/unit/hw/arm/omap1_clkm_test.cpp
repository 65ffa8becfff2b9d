// The OMAP310 clock management and small blocks: dividers, idle permissions and enables reaching the clock
// table, the reset requests, the clocking scheme, the DPLLs, the ULPD gauge, and the identification, MPU
// interface, TIPB bridge, traffic controller and pin configuration registers.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "hw/arm/omap.h"
#include "hw/intc/omap_intc.h"
#include "hw/misc/omap_clk.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

class Omap1ClkmTest : public SocDmaTest {
protected:
    Omap1ClkmTest() {
        mpu.mpu_model = omap310;
        omap_clk_tree_init(&mpu);
        memory_region_init_container(&container, nullptr, "omap1-clkm-test", UINT64_MAX);
        omap_clkm_init(&container, 0xfffece00, 0xe1008000, &mpu);
    }
    ~Omap1ClkmTest() override { memory_region_release(&container); }
    OmapClk* clk(const char* name) { return omap_findclk(&mpu, name); }
    uint32_t r(MemoryRegion* m, hwaddr offset, unsigned size = 2) {
        mr = m;
        return read(offset, size);
    }
    void w(MemoryRegion* m, hwaddr offset, uint32_t value, unsigned size = 2) {
        mr = m;
        write(offset, value, size);
    }

    OmapMpuState mpu;
    MemoryRegion container;
};

TEST_F(Omap1ClkmTest, ClockManagerDrivesTheTable) {
    MemoryRegion* m = &mpu.clkm_iomem;
    EXPECT_EQ(r(m, 0x00), 0x3000u);
    EXPECT_EQ(r(m, 0x04), 0x0400u);
    EXPECT_EQ(r(m, 0x18), 0x3au);
    EXPECT_EQ(clk("armtim_ck")->parent, clk("ck_ref"));
    EXPECT_EQ(clk("mpuwd_ck")->usecount, 1);  // forbidden to idle by the reset
    EXPECT_EQ(clk("dspxor_ck")->usecount, 1);

    w(m, 0x00, 0x3000 | (1 << 4) | 1);  // arm_ck / 2, armper_ck / 2
    EXPECT_EQ(omap_clk_rate(clk("arm_ck")), 6000000u);
    EXPECT_EQ(omap_clk_rate(clk("uart1_ck")), 6000000u);
    w(m, 0x00, 0x2000);  // timer from ck_gen1
    EXPECT_EQ(clk("armtim_ck")->parent, clk("ck_gen1"));

    w(m, 0x04, 0x0400 | 1);  // the watchdog clock may idle
    EXPECT_EQ(clk("mpuwd_ck")->usecount, 0);
    w(m, 0x04, 0x0400);
    EXPECT_EQ(clk("mpuwd_ck")->usecount, 1);
    w(m, 0x08, 0x0100 | (1 << 9));
    EXPECT_EQ(clk("arm_gpio_ck")->enabled, 1);
    w(m, 0x08, 0);  // dma_ck forbidden to idle, on top of the traffic controller's use
    EXPECT_EQ(clk("dma_ck")->usecount, 2);

    LogCapture log(LOGMASK_UNIMP);
    w(m, 0x18, 5 << 11 | 0x3f);
    w(m, 0x18, 5 << 11 | 0x3f);
    EXPECT_EQ(log.take(), "omap_clkm_write: clocking scheme set to bypass mode\n");
    EXPECT_EQ(r(m, 0x18), (5u << 11) | 0x3au);

    // Clock outputs the table lacks are skipped, not fatal.
    w(m, 0x1c, 0x3f);
    EXPECT_EQ(r(m, 0x1c), 0x3fu);

    EXPECT_EXIT(
        {
            w(m, 0x04, 0);
            exit(pending_shutdown_get() == SHUTDOWN_CAUSE_GUEST_SHUTDOWN ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            w(m, 0x10, 1);
            exit(pending_reset_get() == SHUTDOWN_CAUSE_GUEST_RESET && (r(m, 0x18) & 0x3f) == 0x0a ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(pending_shutdown_get(), SHUTDOWN_CAUSE_NONE);

    // The DSP block.
    MemoryRegion* d = &mpu.clkdsp_iomem;
    EXPECT_EQ(r(d, 0x04), 0x40u);
    w(d, 0x08, 2);
    EXPECT_EQ(clk("dspxor_ck")->enabled, 1);
    w(d, 0x08, 2);
    w(d, 0x08, 0x10);  // bit 1 cleared
    EXPECT_EQ(clk("dspxor_ck")->enabled, 0);

    log.start(LOGMASK_GUEST_ERRORS);
    r(m, 0x20);
    r(m, 0x00, 4);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_clkm_read: Bad register 0x000020\n"), std::string::npos);
    EXPECT_NE(text.find("omap_badwidth_read16: 16-bit register 00000000\n"), std::string::npos);
}

// Every word of the clock manager and of the DSP clock block: as found, after writing zeros, after writing ones
// (leaving out the bits that would reset or shut down the machine); the words that read other than 0 are listed,
// and what it all logged is a digest taken from the blocks before their registers became maps.
TEST_F(Omap1ClkmTest, EveryRegister) {
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    std::string values;
    char line[64];
    for (MemoryRegion* m : {&mpu.clkm_iomem, &mpu.clkdsp_iomem}) {
        for (hwaddr offset = 0; offset < 0x24; offset += 4) {
            const bool arm = m == &mpu.clkm_iomem;
            const uint32_t found = r(m, offset);
            w(m, offset, arm && offset == 0x04 ? 0x400 : 0);
            const uint32_t zeros = r(m, offset);
            w(m, offset, arm && offset == 0x10 ? 0xfff6 : 0xffff);
            const uint32_t ones = r(m, offset);
            if (found | zeros | ones) {
                snprintf(line, sizeof(line), "%d %02lx %x %x %x\n", arm, uint64_t(offset), found, zeros, ones);
                values += line;
            }
        }
    }
    const std::string text = log.take();
    uint64_t digest = 0xcbf29ce484222325;
    for (unsigned char c : text) {
        digest = (digest ^ c) * 0x100000001b3;
    }
    EXPECT_EQ(values, "1 00 3000 0 7fff\n1 04 400 400 fff\n1 08 100 0 7ff\n1 0c 3f 0 3f\n1 10 0 0 6\n1 14 0 0 1\n"
                      "1 18 3a 0 3800\n1 1c 15 0 3f\n0 04 40 0 1f7\n0 08 0 0 37\n0 14 0 0 1\n0 18 3800 3800 3800\n");
    EXPECT_EQ(digest, 0xa4eb3a9dcc2a8d13u);
    EXPECT_EQ(pending_shutdown_get(), SHUTDOWN_CAUSE_NONE);
}

TEST_F(Omap1ClkmTest, DpllAndUlpd) {
    const OmapDpllPtr dpll = omap_dpll_init(&container, 0xfffecf00, clk("dpll1"));
    MemoryRegion* m = &dpll->iomem;
    EXPECT_EQ(r(m, 0), 0x2002u);
    w(m, 0, 0x2012);  // no common bit with the old mode in 0xffc: the ratio stays
    EXPECT_EQ(r(m, 0), 0x2013u);
    EXPECT_EQ(omap_clk_rate(clk("dpll1")), 12000000u);
    w(m, 0, 0x2012 | (1 << 5) | (1 << 7));  // divide by 2
    EXPECT_EQ(omap_clk_rate(clk("dpll1")), 6000000u);
    w(m, 0, 0x2000 | (1 << 2) | (1 << 5));  // bypass, divide by 2
    EXPECT_EQ(omap_clk_rate(clk("dpll1")), 6000000u);
    omap_dpll_reset(dpll.get());
    EXPECT_EQ(omap_clk_rate(clk("dpll1")), 12000000u);

    IRQ* gauge_irq = nullptr;
    int gauge = 0;
    gauge_irq = zova_allocate_irq([&gauge](int, int l) { gauge = l; }, 0);
    // The gauging interrupt is level-2 input 24: a stand-in controller takes it.
    SysBusDevice* ih = sysbus_new("omap-intc");
    omap_intc_attach_iclk(ih, clk("arminth_ck"));
    zdev_prop_set_uint32(ih, "size", 0x800);
    ASSERT_TRUE(sysbus_realize_and_unref(ih, &error_abort));
    sysbus_connect_irq(ih, 0, gauge_irq);
    mpu.ih[1] = ih;
    omap_ulpd_pm_init(&container, 0xfffe0800, &mpu);
    MemoryRegion* u = &mpu.ulpd_pm_iomem;
    EXPECT_EQ(r(u, 0x3c), 0x2211u);
    EXPECT_EQ(omap_clk_rate(clk("ck_48m")), 48000000u);
    w(u, 0x10, 1);
    advance(1'000'000'000);
    w(u, 0x10, 0);
    EXPECT_EQ(r(u, 0x00), 0x8000u);
    EXPECT_EQ(r(u, 0x08), 0x1b00u);
    EXPECT_EQ(r(u, 0x0c), 0x00b7u);
    EXPECT_EQ(r(u, 0x14), 1u);
    EXPECT_EQ(r(u, 0x14), 0u);
    w(u, 0x4c, 1);
    EXPECT_EQ(clk("ck_48m")->parent, clk("apll"));
    w(u, 0x34, 1);  // dpll4 forbidden to idle
    EXPECT_EQ(clk("dpll4")->usecount, 1);
    log.start(LOGMASK_GUEST_ERRORS);
    w(u, 0x00, 0);
    r(u, 0x18);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_ulpd_pm_write: Read-only register 00000000\n"), std::string::npos);
    EXPECT_NE(text.find("omap_ulpd_pm_read: Bad register 0x000018\n"), std::string::npos);
    object_unparent(ih);
    zova_free_irq(gauge_irq);
}

// Every half-word of a DPLL and of the ULPD, with a reset between them, and every word, which is of the wrong width;
// the digests were taken from the blocks before their registers became maps.
TEST_F(Omap1ClkmTest, DpllAndUlpdEveryRegister) {
    const OmapDpllPtr dpll = omap_dpll_init(&container, 0xfffecf00, clk("dpll1"));
    omap_ulpd_pm_init(&container, 0xfffe0800, &mpu);
    const auto sweep = [this](MemoryRegion* m, unsigned access, std::function<void()> reset) {
        return register_sweep_digest(register_sweep_transcript({
            .size = 0x80,
            .step = access,
            .access = access,
            .read = [this, m](hwaddr offset, unsigned size) { return r(m, offset, size); },
            .write = [this, m](hwaddr offset, uint32_t value, unsigned size) { w(m, offset, value, size); },
            .reset = std::move(reset),
        }));
    };
    const auto dpll_reset = [&] { omap_dpll_reset(dpll.get()); };
    const auto ulpd_reset = [&] { omap_ulpd_pm_reset(&mpu); };
    EXPECT_EQ(sweep(&dpll->iomem, 2, dpll_reset), 0xb31b983f4b5a2a09u);
    EXPECT_EQ(sweep(&dpll->iomem, 4, dpll_reset), 0x9487dd0f7fbf1715u);
    EXPECT_EQ(sweep(&mpu.ulpd_pm_iomem, 2, ulpd_reset), 0xaa970c1bbf6167d9u);
    EXPECT_EQ(sweep(&mpu.ulpd_pm_iomem, 4, ulpd_reset), 0x9487dd0f7fbf1715u);  // the same wrong-width messages
    EXPECT_EQ(omap_clk_rate(clk("dpll1")), 12000000u);
    EXPECT_EQ(omap_clk_rate(clk("ck_48m")), 48000000u);
    EXPECT_EQ(clk("dpll4")->usecount, 0);
}

// Every word of a TIPB bridge and of the traffic controller's memory interface: as found, after writing zeros,
// after writing ones, and the bridge after its reset; the words that read other than 0 are listed, and what it all
// logged is a digest taken from the blocks before their registers became maps.
TEST_F(Omap1ClkmTest, BridgeAndTrafficControllerEveryRegister) {
    const OmapTipbBridgePtr tipb = omap_tipb_bridge_init(&container, 0xfffeca00, nullptr, clk("tipb_ck"));
    omap_tcmi_init(&container, 0xfffecc00, &mpu);
    log.start(LOGMASK_GUEST_ERRORS);
    std::string values;
    char line[64];
    const auto each = [&](MemoryRegion* m, hwaddr end, unsigned size, const char* tag) {
        for (hwaddr offset = 0; offset < end; offset += 4) {
            const uint32_t found = r(m, offset, size);
            w(m, offset, 0, size);
            const uint32_t zeros = r(m, offset, size);
            w(m, offset, 0xffffffff, size);
            const uint32_t ones = r(m, offset, size);
            if (found | zeros | ones) {
                snprintf(line, sizeof(line), "%s %02lx %x %x %x\n", tag, uint64_t(offset), found, zeros, ones);
                values += line;
            }
        }
    };
    each(&tipb->iomem, 0x24, 2, "tipb");
    each(&mpu.tcmi_iomem, 0x48, 4, "tcmi");
    EXPECT_EQ(r(&mpu.tcmi_iomem, 0x20, 4), 0xfffffffeu);  // the refresh request cleared when read
    omap_tipb_bridge_reset(tipb.get());
    for (hwaddr offset = 0; offset < 0x20; offset += 4) {
        snprintf(line, sizeof(line), "%x ", r(&tipb->iomem, offset));
        values += line;
    }
    const std::string text = log.take();
    uint64_t digest = 0xcbf29ce484222325;
    for (unsigned char c : text) {
        digest = (digest ^ c) * 0x100000001b3;
    }
    EXPECT_EQ(values,
              "tipb 00 ffff 0 ffff\ntipb 04 9 0 3f\ntipb 08 0 0 3\ntipb 0c f 0 f\ntipb 10 ffff ffff ffff\n"
              "tipb 14 ffff ffff ffff\ntipb 18 ffff ffff ffff\ntipb 1c f8 f8 f8\ntcmi 00 0 0 ffffffff\n"
              "tcmi 04 0 0 ffffffff\ntcmi 08 0 0 ffffffff\ntcmi 0c 10 10 1f\ntcmi 10 10fffb 0 ffffffff\n"
              "tcmi 14 10fffb 0 ffffffff\ntcmi 18 10fffb 0 ffffffff\ntcmi 1c 10fffb 0 ffffffff\n"
              "tcmi 20 618800 0 ffffffff\ntcmi 24 37 0 ffffffff\ntcmi 28 0 0 ffffffff\ntcmi 2c 0 0 ffffffff\n"
              "tcmi 30 0 0 ffffffff\ntcmi 3c 3 0 ffffffff\ntcmi 40 0 0 ffffffff\nffff 9 0 f ffff ffff ffff f8 ");
    EXPECT_EQ(digest, 0x4f784e13340e2131u);
    EXPECT_EQ(tipb->width_intr, 0);
}

// Every word of the MPU interface: as found, after writing zeros, after writing ones, and its control register
// after its reset; what it all logged is a digest taken from the block before its registers became a map.
TEST_F(Omap1ClkmTest, MpuInterfaceEveryRegister) {
    omap_mpui_init(&container, 0xfffec900, &mpu);
    log.start(LOGMASK_GUEST_ERRORS);
    std::string values;
    char line[64];
    for (hwaddr offset = 0; offset < 0x24; offset += 4) {
        const uint32_t found = r(&mpu.mpui_iomem, offset, 4);
        w(&mpu.mpui_iomem, offset, 0, 4);
        const uint32_t zeros = r(&mpu.mpui_iomem, offset, 4);
        w(&mpu.mpui_iomem, offset, 0xffffffff, 4);
        snprintf(line, sizeof(line), "%02lx %x %x %x\n", uint64_t(offset), found, zeros, r(&mpu.mpui_iomem, offset, 4));
        values += line;
    }
    omap_mpui_reset(&mpu);
    snprintf(line, sizeof(line), "%x\n", r(&mpu.mpui_iomem, 0, 4));
    values += line;
    const std::string text = log.take();
    uint64_t digest = 0xcbf29ce484222325;
    for (unsigned char c : text) {
        digest = (digest ^ c) * 0x100000001b3;
    }
    EXPECT_EQ(values, "00 3ff1b 0 7fffff\n04 1ffffff 1ffffff 1ffffff\n08 ffffffff ffffffff ffffffff\n0c 800 800 800\n"
                      "10 0 0 0\n14 0 0 0\n18 0 0 0\n1c ffff ffff ffff\n20 0 0 0\n3ff1b\n");
    EXPECT_EQ(digest, 0x82a6432dabb2ce6fu);
}

// Every word of the pin configuration and of the identification windows, every half-word, which is of the wrong
// width, and the clocks that the pin configuration switched; the digests were taken from the blocks before their
// registers became maps.
TEST_F(Omap1ClkmTest, PinConfigurationAndIdentificationEveryRegister) {
    omap_id_init(&container, &mpu);
    omap_pin_cfg_init(&container, 0xfffe1000, &mpu);
    const auto sweep = [this](MemoryRegion* m, hwaddr size, unsigned access) {
        return register_sweep_transcript({
            .size = size,
            .step = access,
            .access = access,
            .read = [this, m](hwaddr offset, unsigned width) { return r(m, offset, width); },
            .write = [this, m](hwaddr offset, uint32_t value, unsigned width) { w(m, offset, value, width); },
            .reset = [this] { omap_pin_cfg_reset(&mpu); },
        });
    };
    const auto clocks = [this] {
        std::string text;
        for (const char* name : {"uart1_ck", "uart2_ck", "uart3_ck", "mmc_ck", "com_mclk_out", "usb_hhc_ck",
                                 "bt_mclk_out", "usb.clko", "mcbsp3.clkx", "clk32k_out"}) {
            for (OmapClk* c = mpu.clks.get(); c && c->name; c++) {
                if (!strcmp(c->name, name) || (c->alias && !strcmp(c->alias, name))) {
                    text += std::string(name) + " " + std::to_string(c->enabled) + " " +
                            (c->parent ? c->parent->name : "-") + "\n";
                }
            }
        }
        return text;
    };
    const std::string words = sweep(&mpu.pin_cfg_iomem, 0x100, 4);
    EXPECT_EQ(register_sweep_digest(words + clocks()), 0xc208254d74bb4de6u);
    EXPECT_EQ(register_sweep_digest(sweep(&mpu.pin_cfg_iomem, 0x100, 2)), 0x745ed215e95ea465u);
    EXPECT_EQ(register_sweep_digest(sweep(&mpu.id_iomem_e18, 0x40, 4)), 0x86dc70f3aab94ea5u);
    EXPECT_EQ(register_sweep_digest(sweep(&mpu.id_iomem_ed4, 0x40, 4)), 0x98ffbbe61677f071u);
    mpu.mpu_model = omap1510;
    EXPECT_EQ(register_sweep_digest(sweep(&mpu.id_iomem_ed4, 0x40, 4)), 0xa8ef276967cd5443u);
    EXPECT_EQ(register_sweep_digest(sweep(&mpu.id_iomem_ed4, 0x40, 2)), 0x96343490ff69decdu);
    mpu.mpu_model = omap310;
}

TEST_F(Omap1ClkmTest, SmallBlocks) {
    omap_id_init(&container, &mpu);
    omap_mpui_init(&container, 0xfffec900, &mpu);
    omap_mpui_io_init(&container, &mpu);
    const OmapTipbBridgePtr tipb = omap_tipb_bridge_init(&container, 0xfffeca00, nullptr, clk("tipb_ck"));
    omap_tcmi_init(&container, 0xfffecc00, &mpu);
    omap_pin_cfg_init(&container, 0xfffe1000, &mpu);

    EXPECT_EQ(r(&mpu.id_iomem_ed4, 0x0, 4), 0x03310315u);
    EXPECT_EQ(r(&mpu.id_iomem_e18, 0x4, 4), 0xa8858bfau);
    EXPECT_EQ(r(&mpu.mpui_iomem, 0x0, 4), 0x0003ff1bu);
    w(&mpu.mpui_iomem, 0x0, 0xffffffff, 4);
    EXPECT_EQ(r(&mpu.mpui_iomem, 0x0, 4), 0x007fffffu);
    EXPECT_EQ(r(&mpu.mpui_io_iomem, 0x0), 0xfe4du);
    EXPECT_EQ(r(&tipb->iomem, 0x04), 9u);
    w(&tipb->iomem, 0x0c, 0, 4);
    EXPECT_EQ(tipb->width_intr, 1);
    omap_mpui_reset(&mpu);
    omap_tipb_bridge_reset(tipb.get());
    EXPECT_EQ(r(&tipb->iomem, 0x0c), 0xfu);

    w(&mpu.tcmi_iomem, 0x20, 1, 4);
    EXPECT_EQ(r(&mpu.tcmi_iomem, 0x20, 4), 1u);
    EXPECT_EQ(r(&mpu.tcmi_iomem, 0x20, 4), 0u);
    w(&mpu.tcmi_iomem, 0x0c, 0xff, 4);
    EXPECT_EQ(r(&mpu.tcmi_iomem, 0x0c, 4), 0x1fu);

    // The module configuration re-parents the UART clocks; leaving compatibility mode freezes the multiplexers.
    w(&mpu.pin_cfg_iomem, 0x80, 1u << 31, 4);
    EXPECT_EQ(clk("uart3_ck")->parent, clk("ck_48m"));
    w(&mpu.pin_cfg_iomem, 0x80, 0, 4);
    EXPECT_EQ(clk("uart3_ck")->parent, clk("armper_ck"));
    w(&mpu.pin_cfg_iomem, 0x00, 1 << 9, 4);
    EXPECT_EQ(clk("bt_mclk_out")->enabled, 0);
    w(&mpu.pin_cfg_iomem, 0x00, 0, 4);
    EXPECT_EQ(clk("bt_mclk_out")->enabled, 1);
    w(&mpu.pin_cfg_iomem, 0x0c, 0x0000eaef, 4);
    w(&mpu.pin_cfg_iomem, 0x00, 1 << 9, 4);
    EXPECT_EQ(clk("bt_mclk_out")->enabled, 1);
    w(&mpu.pin_cfg_iomem, 0x0c, 0, 4);  // back in compatibility mode: applied at once
    EXPECT_EQ(clk("bt_mclk_out")->enabled, 0);
    EXPECT_EQ(r(&mpu.pin_cfg_iomem, 0x00, 4), 1u << 9);

    mpu.mpu_model = omap2420;
    EXPECT_DEATH(r(&mpu.id_iomem_ed4, 0x0, 4), "omap_id_read: bad mpu model");
    mpu.mpu_model = omap310;
    log.start(LOGMASK_GUEST_ERRORS);
    w(&mpu.id_iomem_e18, 0x0, 0, 4);
    w(&mpu.mpui_iomem, 0x4, 0, 4);
    r(&mpu.pin_cfg_iomem, 0x90, 4);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_id_write: Bad register 0xfffe1800\n"), std::string::npos);
    EXPECT_NE(text.find("omap_mpui_write: Read-only register 0x000004\n"), std::string::npos);
    EXPECT_NE(text.find("omap_pin_cfg_read: Bad register 0x000090\n"), std::string::npos);
}

}  // namespace
}  // namespace zova
