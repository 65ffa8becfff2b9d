// The OMAP clock tree: the tables of the two SoC families, look-ups by name and alias, running states and
// rates along the tree, and the programming errors that end the program.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

struct Table {
    explicit Table(int model) {
        mpu.mpu_model = model;
        omap_clk_tree_init(&mpu);
    }
    OmapClk* operator[](const char* name) { return omap_findclk(&mpu, name); }
    size_t size() const {
        size_t n = 0;
        while (mpu.clks[n].name) {
            n++;
        }
        return n;
    }
    OmapMpuState mpu;
};

/// Records the levels a clock's listeners are set to, by the listener's name, in order.
struct Listeners {
    ~Listeners() {
        for (IRQ* irq : irqs) {
            zova_free_irq(irq);
        }
    }
    void listen(OmapClk* clk) {
        names.push_back(clk->name);
        IRQ* irq = zova_allocate_irq(
            [this](int n, int level) { events.push_back(names[size_t(n)] + "=" + std::to_string(level)); },
            int(names.size() - 1));
        irqs.push_back(irq);
        omap_clk_add_listener(clk, irq);
    }
    std::vector<std::string> names;
    std::vector<std::string> events;
    std::vector<IRQ*> irqs;
};

TEST(OmapClkTest, TablesPerModel) {
    EXPECT_EQ(Table(omap310).size(), 46u);
    EXPECT_EQ(Table(omap1510).size(), 44u);
    EXPECT_EQ(Table(omap2420).size(), 71u);
    EXPECT_EQ(Table(omap2410).size(), 71u);
    EXPECT_EQ(Table(omap3430).size(), 71u);
    EXPECT_EQ(Table(omap1610).mpu.clks, nullptr);

    Table t(omap310);
    EXPECT_EQ(t["clkin"], t["ck_ref"]);
    EXPECT_EQ(t["mpu_ck"], t["arm_ck"]);
    // Listed before its parent, and still linked to it.
    EXPECT_EQ(t["arminth_ck"]->parent, t["tc_ck"]);
    EXPECT_EQ(t["tc_ck"]->parent, t["clkm3"]);
    struct Rate {
        const char* name;
        uint64_t hz;
    };
    for (const Rate& r : {Rate{"dpll1", 12000000}, Rate{"clkm1", 12000000}, Rate{"arm_ck", 12000000},
                          Rate{"apll", 48000000}, Rate{"dpll4", 48000000}, Rate{"ck_48m", 48000000},
                          Rate{"armwdt_ck", 857142}, Rate{"mmc_ck", 12000000}, Rate{"clk32-kHz", 32768}}) {
        EXPECT_EQ(omap_clk_rate(t[r.name]), r.hz) << r.name;
    }
    EXPECT_EQ(t["mmc_ck"]->id, 1);
    EXPECT_EQ(t["arm_ck"]->running, 0);  // nothing runs before the SoC enables it

    Table t2(omap2420);
    for (const Rate& r : {Rate{"func_48m_clk", 48000000}, Rate{"uart1_fclk", 48000000}, Rate{"func_12m_clk", 12000000},
                          Rate{"i2c1.fclk", 12000000}, Rate{"mcbsp1_cg", 48000000}, Rate{"emul_ck", 54000000},
                          Rate{"wu_gpt1_clk", 32768}, Rate{"core_clk", 12000000}, Rate{"l3_clk", 12000000}}) {
        EXPECT_EQ(omap_clk_rate(t2[r.name]), r.hz) << r.name;
    }
    EXPECT_DEATH(t2["tc_ck"], "omap_findclk: tc_ck not found");
}

TEST(OmapClkTest, RunningAndRatesAlongTheTree) {
    Table t(omap310);
    Listeners l;
    OmapClk* ref = t["ck_ref"];
    OmapClk* dpll1 = t["dpll1"];
    OmapClk* osc = t["xtal_osc_12m"];
    l.listen(dpll1);
    l.listen(ref);

    omap_clk_set_enabled(dpll1, 1);  // its parent is stopped
    EXPECT_EQ(dpll1->running, 0);
    EXPECT_TRUE(l.events.empty());
    omap_clk_set_enabled(osc, 1);
    omap_clk_set_enabled(ref, 1);
    EXPECT_EQ((std::vector<std::string>{"ck_ref=1", "dpll1=1"}), l.events);

    // Halving the reference halves its descendants; stopped ones take the rate silently.
    l.events.clear();
    omap_clk_set_ratio(ref, 2, 1);
    EXPECT_EQ(omap_clk_rate(dpll1), 6000000u);
    EXPECT_EQ(omap_clk_rate(t["armwdt_ck"]), 428571u);
    EXPECT_EQ((std::vector<std::string>{"ck_ref=1", "dpll1=1"}), l.events);

    // A listener that leaves is told nothing more, and those after it still are.
    l.listen(ref);
    omap_clk_remove_listener(ref, l.irqs[1]);
    omap_clk_remove_listener(ref, l.irqs[1]);
    omap_clk_remove_listener(nullptr, l.irqs[1]);
    l.events.clear();
    omap_clk_set_ratio(ref, 1, 1);
    EXPECT_EQ((std::vector<std::string>{"ck_ref=1", "dpll1=1"}), l.events);
    EXPECT_EQ(ref->users[0], l.irqs[2]);
    EXPECT_EQ(ref->users[1], nullptr);
    omap_clk_set_ratio(ref, 2, 1);

    // In use without being enabled: runs from the next recomputation on.
    OmapClk* tc = t["tc_ck"];
    omap_clk_set_enabled(t["clkm3"], 1);
    omap_clk_take(tc);
    EXPECT_EQ(tc->running, 0);
    omap_clk_set_enabled(tc, 0);
    EXPECT_EQ(tc->running, 1);
    omap_clk_set_idle_allowed(tc, 1);
    EXPECT_EQ(tc->usecount, 0);

    // Re-parenting moves the clock between child lists; no parent leaves it as it was.
    OmapClk* uart = t["uart3_ck"];
    omap_clk_set_parent(uart, t["ck_48m"]);
    EXPECT_EQ(t["ck_48m"]->child1, uart);
    EXPECT_EQ(omap_clk_rate(uart), 24000000u);
    for (OmapClk* c = t["armper_ck"]->child1; c; c = c->sibling) {
        EXPECT_NE(c, uart);
    }
    omap_clk_set_parent(uart, nullptr);
    EXPECT_EQ(omap_clk_rate(uart), 24000000u);
    EXPECT_EQ(uart->sibling, nullptr);

    EXPECT_DEATH(omap_clk_put(t["lcd_ck"]), "omap_clk_put: lcd_ck is not in use");
}

}  // namespace
}  // namespace zova
