// The OMAP clock tree. Each clock derives its rate from its root through the divisors and multipliers on the
// way, and runs while its parent runs and it is enabled, or, for the clocks that allow it, while it is in use.

#include "hw/misc/omap_clk.h"

#include <algorithm>
#include <cstring>

#include "hw/arm/omap.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

// Which models a clock belongs to, and whether it runs while in use without being enabled.
constexpr uint32_t ALWAYS_ENABLED = 1u << 0;
// One bit per chip family. A table entry is copied into a machine's clock tree when it carries
// that machine's bit.
constexpr uint32_t CLOCK_IN_OMAP310 = 1u << 10;
constexpr uint32_t CLOCK_IN_OMAP1510 = 1u << 12;
constexpr uint32_t CLOCK_IN_OMAP242X = 1u << 14;
constexpr uint32_t CLOCK_IN_OMAP343X = 1u << 15;

// Shorthands for clocks shared by both families of a generation; an entry carrying both masks,
// such as clk32-kHz, exists in each of the four.
constexpr uint32_t OMAP1 = CLOCK_IN_OMAP310 | CLOCK_IN_OMAP1510;
constexpr uint32_t OMAP2 = CLOCK_IN_OMAP242X | CLOCK_IN_OMAP343X;

// Static description of one clock. Parents are given by name here and become pointers when
// omap_clk_tree_init builds a machine's own copy.
struct ClockDesc {
    const char* name;
    const char* alias;
    const char* parent;
    uint32_t flags;
    // Decisive for a clock without a parent. For the others it is overwritten at init by the rate
    // derived from the root: usb_w2fc_mclk gets 12,000,000 * 4 = 48,000,000 through dpll4.
    uint64_t rate = 0;
    // In divisor and multiplier, 0 means not given and is turned into 1 at init. The apll entry
    // has 12 and 48, so its 12 MHz root gives 12,000,000 * 48 / 12 = 48 MHz.
    uint32_t divisor = 0;
    uint32_t multiplier = 0;
    int32_t id = 0;
};

// Every clock any model can select, in table order.
constexpr ClockDesc clock_list[] = {
    {"xtal_osc_12m", nullptr, nullptr, OMAP1, 12000000},
    {"xtal_osc_32k", nullptr, nullptr, OMAP1 | OMAP2, 32768},
    {"ck_ref", "clkin", "xtal_osc_12m", OMAP1 | ALWAYS_ENABLED},
    {"dpll1", nullptr, "ck_ref", OMAP1 | ALWAYS_ENABLED},
    {"dpll2", nullptr, "ck_ref", CLOCK_IN_OMAP310 | ALWAYS_ENABLED},
    {"dpll3", nullptr, "ck_ref", CLOCK_IN_OMAP310 | ALWAYS_ENABLED},
    {"dpll4", nullptr, "ck_ref", OMAP1, 0, 0, 4},
    {"apll", nullptr, "ck_ref", OMAP1, 0, 12, 48},
    {"ck_48m", nullptr, "dpll4", OMAP1},
    {"clkm1", "ck_gen1", "dpll1", OMAP1 | ALWAYS_ENABLED},
    {"arm_ck", "mpu_ck", "clkm1", OMAP1 | ALWAYS_ENABLED},
    {"armper_ck", "mpuper_ck", "clkm1", OMAP1},
    {"arm_gpio_ck", "mpu_gpio_ck", "clkm1", OMAP1, 0, 1},
    {"armxor_ck", "mpuxor_ck", "ck_ref", OMAP1},
    {"armtim_ck", "mputim_ck", "ck_ref", OMAP1},
    {"armwdt_ck", "mpuwd_ck", "clkm1", OMAP1 | ALWAYS_ENABLED, 0, 14},
    {"arminth_ck", nullptr, "tc_ck", OMAP1 | ALWAYS_ENABLED},
    {"clkm2", "ck_gen2", "dpll1", OMAP1 | ALWAYS_ENABLED},
    {"dsp_ck", nullptr, "clkm2", OMAP1},
    {"dspmmu_ck", nullptr, "clkm2", OMAP1 | ALWAYS_ENABLED},
    {"dspper_ck", nullptr, "clkm2", OMAP1},
    {"dspxor_ck", nullptr, "ck_ref", OMAP1},
    {"dsptim_ck", nullptr, "ck_ref", OMAP1},
    {"clkm3", "ck_gen3", "dpll1", OMAP1 | ALWAYS_ENABLED},
    {"tc_ck", nullptr, "clkm3", OMAP1 | ALWAYS_ENABLED},
    {"tipb_ck", nullptr, "tc_ck", OMAP1 | ALWAYS_ENABLED},
    {"dma_ck", nullptr, "tc_ck", OMAP1 | ALWAYS_ENABLED},
    {"api_ck", "mpui_ck", "tc_ck", OMAP1},
    {"lb_ck", nullptr, "tc_ck", OMAP1},
    {"lbfree_ck", nullptr, "tc_ck", OMAP1},
    {"hsab_ck", nullptr, "tc_ck", OMAP1},
    {"lcd_ck", nullptr, "clkm3", OMAP1},
    {"uart1_ck", nullptr, "armper_ck", OMAP1 | ALWAYS_ENABLED, 12000000},
    {"uart2_ck", nullptr, "armper_ck", OMAP1 | ALWAYS_ENABLED, 12000000},
    {"uart3_ck", nullptr, "armper_ck", OMAP1 | ALWAYS_ENABLED, 12000000},
    {"usb_clk0", "usb.clko", nullptr, OMAP1, 6000000},
    {"usb_hhc_ck", nullptr, nullptr, OMAP1, 48000000},
    {"mclk", nullptr, nullptr, CLOCK_IN_OMAP1510, 12000000},
    {"com_mclk_out", nullptr, "armper_ck", CLOCK_IN_OMAP310},
    {"bclk", nullptr, nullptr, CLOCK_IN_OMAP1510, 12000000},
    {"bt_mclk_out", nullptr, "armper_ck", CLOCK_IN_OMAP310},
    {"mmc_ck", nullptr, "armper_ck", OMAP1, 48000000, 0, 0, 1},
    {"cam.mclk", nullptr, nullptr, OMAP1, 12000000},
    {"cam.exclk", nullptr, "cam.mclk", OMAP1},
    {"cam.lclk", nullptr, nullptr, OMAP1},
    {"clk32-kHz", nullptr, "xtal_osc_32k", OMAP1 | OMAP2 | ALWAYS_ENABLED},
    {"usb_w2fc_mclk", "usb_w2fc_ck", "ck_48m", OMAP1, 48000000},
    {"i2c_fck", nullptr, "armxor_ck", OMAP1 | ALWAYS_ENABLED, 0, 0, 0, 1},

    {"ref_clk", nullptr, nullptr, OMAP2 | ALWAYS_ENABLED, 12000000},
    {"apll_96m", nullptr, nullptr, OMAP2 | ALWAYS_ENABLED, 96000000},
    {"apll_54m", nullptr, nullptr, OMAP2 | ALWAYS_ENABLED, 54000000},
    {"sys_clk", nullptr, nullptr, OMAP2 | ALWAYS_ENABLED, 32768},
    {"sleep_clk", nullptr, nullptr, OMAP2 | ALWAYS_ENABLED, 32768},
    {"dpll", nullptr, "ref_clk", OMAP2 | ALWAYS_ENABLED},
    {"dpll_x2", nullptr, "ref_clk", OMAP2 | ALWAYS_ENABLED},
    {"wdt1_sys_clk", nullptr, nullptr, OMAP2 | ALWAYS_ENABLED, 32768},
    {"func_96m_clk", nullptr, "apll_96m", OMAP2, 0, 1},
    {"func_48m_clk", nullptr, "apll_96m", OMAP2, 0, 2},
    {"func_12m_clk", nullptr, "apll_96m", OMAP2, 0, 8},
    {"func_54m_clk", nullptr, "apll_54m", OMAP2, 0, 1},
    {"clkout", nullptr, "sys_clk", OMAP2},
    {"clkout2", nullptr, "sys_clk", OMAP2},
    {"core_clk", nullptr, "dpll_x2", OMAP2},
    {"l3_clk", nullptr, "core_clk", OMAP2},
    {"core_l4_iclk", nullptr, "l3_clk", OMAP2},
    {"wu_l4_iclk", nullptr, "l3_clk", OMAP2},
    {"core_l3_iclk", nullptr, "core_clk", OMAP2},
    {"core_l4_usb_clk", nullptr, "l3_clk", OMAP2},
    {"wu_gpt1_clk", nullptr, "sys_clk", OMAP2},
    {"wu_32k_clk", nullptr, "sys_clk", OMAP2},
    {"uart1_fclk", nullptr, "func_48m_clk", OMAP2},
    {"uart1_iclk", nullptr, "core_l4_iclk", OMAP2},
    {"uart2_fclk", nullptr, "func_48m_clk", OMAP2},
    {"uart2_iclk", nullptr, "core_l4_iclk", OMAP2},
    {"uart3_fclk", nullptr, "func_48m_clk", OMAP2},
    {"uart3_iclk", nullptr, "core_l4_iclk", OMAP2},
    {"mpu_fclk", nullptr, "core_clk", OMAP2},
    {"mpu_iclk", nullptr, "core_clk", OMAP2},
    {"int_m_fclk", "mpu_intc_fclk", "core_clk", OMAP2},
    {"int_m_iclk", "mpu_intc_iclk", "core_clk", OMAP2},
    {"core_gpt2_clk", nullptr, "sys_clk", OMAP2},
    {"core_gpt3_clk", nullptr, "sys_clk", OMAP2},
    {"core_gpt4_clk", nullptr, "sys_clk", OMAP2},
    {"core_gpt5_clk", nullptr, "sys_clk", OMAP2},
    {"core_gpt6_clk", nullptr, "sys_clk", OMAP2},
    {"core_gpt7_clk", nullptr, "sys_clk", OMAP2},
    {"core_gpt8_clk", nullptr, "sys_clk", OMAP2},
    {"core_gpt9_clk", nullptr, "sys_clk", OMAP2},
    {"core_gpt10_clk", nullptr, "sys_clk", OMAP2},
    {"core_gpt11_clk", nullptr, "sys_clk", OMAP2},
    {"core_gpt12_clk", nullptr, "sys_clk", OMAP2},
    {"mcbsp1_cg", nullptr, "func_96m_clk", OMAP2, 0, 2},
    {"mcbsp2_cg", nullptr, "func_96m_clk", OMAP2, 0, 2},
    {"emul_ck", nullptr, "func_54m_clk", OMAP2},
    {"sdma_fclk", nullptr, "l3_clk", OMAP2},
    {"sdma_iclk", nullptr, "core_l3_iclk", OMAP2},
    {"i2c1.fclk", nullptr, "func_12m_clk", OMAP2, 0, 1},
    {"i2c1.iclk", nullptr, "core_l4_iclk", OMAP2},
    {"i2c2.fclk", nullptr, "func_12m_clk", OMAP2, 0, 1},
    {"i2c2.iclk", nullptr, "core_l4_iclk", OMAP2},
    {"gpio1_dbclk", nullptr, "wu_32k_clk", OMAP2},
    {"gpio2_dbclk", nullptr, "wu_32k_clk", OMAP2},
    {"gpio3_dbclk", nullptr, "wu_32k_clk", OMAP2},
    {"gpio4_dbclk", nullptr, "wu_32k_clk", OMAP2},
    {"gpio_iclk", nullptr, "wu_l4_iclk", OMAP2},
    {"mmc_fclk", nullptr, "func_96m_clk", CLOCK_IN_OMAP242X},
    {"mmc_iclk", nullptr, "core_l4_iclk", CLOCK_IN_OMAP242X},
    {"spi1_fclk", nullptr, "func_48m_clk", OMAP2},
    {"spi1_iclk", nullptr, "core_l4_iclk", OMAP2},
    {"spi2_fclk", nullptr, "func_48m_clk", OMAP2},
    {"spi2_iclk", nullptr, "core_l4_iclk", OMAP2},
    {"spi3_fclk", nullptr, "func_48m_clk", CLOCK_IN_OMAP343X},
    {"spi3_iclk", nullptr, "core_l4_iclk", CLOCK_IN_OMAP343X},
    {"dss_clk1", nullptr, "core_clk", OMAP2},
    {"dss_clk2", nullptr, "sys_clk", OMAP2},
    {"dss_54m_clk", nullptr, "func_54m_clk", OMAP2},
    {"dss_l3_iclk", nullptr, "core_l3_iclk", OMAP2},
    {"dss_l4_iclk", nullptr, "core_l4_iclk", OMAP2},
    {"omapctrl_iclk", nullptr, "core_l4_iclk", OMAP2},
};

// Stops at the first empty slot, so the listeners must be kept without gaps. Level 1 reports a
// running clock, and is sent again when its rate is recomputed.
void omap_clk_notify(OmapClk* clk, int level) {
    for (IRQ* user : clk->users) {
        if (!user) {
            break;
        }
        zova_set_irq(user, level);
    }
}

// Brings one clock and the clocks below it up to date. An unchanged result ends the walk, because
// children look at nothing of their parent but running.
void omap_clk_recompute_running(OmapClk* clk) {
    const bool parent_runs = !clk->parent || clk->parent->running;
    // The parent's state gates everything. Below a running parent, an enabled clock runs; one that
    // is not enabled runs if it has the ALWAYS_ENABLED flag and at least one user.
    const int32_t running = parent_runs && (clk->enabled || ((clk->flags & ALWAYS_ENABLED) && clk->usecount)) ? 1 : 0;
    if (running == clk->running) {
        return;
    }
    // Must be stored before the recursion, since the children read it through their parent
    // pointer.
    clk->running = running;
    omap_clk_notify(clk, running);
    for (OmapClk* child = clk->child1; child; child = child->sibling) {
        omap_clk_recompute_running(child);
    }
}

// divisor and multiplier are the products over the path from the root down to this clock, its own
// included; the root's rate is passed along unchanged.
void omap_clk_propagate_rate(OmapClk* clk, uint64_t root_rate, uint64_t divisor, uint64_t multiplier) {
    // Multiplying first and dividing once keeps rounding errors from piling up. For 32768 through
    // a divisor of 3 and then a multiplier of 3, stepwise division would give 10922 * 3 = 32766,
    // whereas this gives 32768. The 128-bit product cannot overflow.
    const unsigned __int128 product = static_cast<unsigned __int128>(root_rate) * uint32_t(multiplier);
    clk->rate = uint64_t(product / uint32_t(divisor));
    // Listeners are signalled after the new rate is stored, so they can read it. Those of a
    // stopped clock hear nothing now and are notified when it starts.
    if (clk->running) {
        omap_clk_notify(clk, 1);
    }
    for (OmapClk* child = clk->child1; child; child = child->sibling) {
        omap_clk_propagate_rate(child, root_rate, divisor * child->divisor, multiplier * child->multiplier);
    }
}

// Climbs to the root to collect the ratios, then updates the clock and everything below it. For
// mcbsp1_cg that is divisor 2 * 1 under the 96 MHz root, thus 48 MHz. The root's own ratio is not
// applied, so a clock without a parent keeps its rate.
void omap_clk_recompute_rate(OmapClk* clk) {
    uint64_t divisor = 1;
    uint64_t multiplier = 1;
    const OmapClk* root = clk;
    for (; root->parent; root = root->parent) {
        divisor *= root->divisor;
        multiplier *= root->multiplier;
    }
    omap_clk_propagate_rate(clk, root->rate, divisor, multiplier);
}

// Puts the child at the head of the parent's list. It does not unlink from a former parent, so it
// suits clocks that have none yet; omap_clk_set_parent handles the other case.
void omap_clk_link(OmapClk* child, OmapClk* parent) {
    child->parent = parent;
    child->sibling = parent->child1;
    parent->child1 = child;
}

// The 2410 and 2420 share one set of clocks, as do the 3430 and 3530. Any other model gives 0,
// which matches no table entry.
uint32_t omap_clk_model_flag(int model) {
    switch (model) {
    case omap310: return CLOCK_IN_OMAP310;
    case omap1510: return CLOCK_IN_OMAP1510;
    case omap2410:
    case omap2420: return CLOCK_IN_OMAP242X;
    case omap3430:
    case omap3530: return CLOCK_IN_OMAP343X;
    default: return 0;
    }
}

}  // namespace

void omap_clk_tree_init(OmapMpuState* mpu) {
    const uint32_t flag = omap_clk_model_flag(mpu->mpu_model);
    // A model without clocks leaves mpu->clks untouched and builds no tree.
    if (!flag) {
        return;
    }
    // Counting comes first so that the array has its final size from the start: the clocks point
    // at one another, and moving them would break those links.
    size_t count = 0;
    for (const ClockDesc& desc : clock_list) {
        count += (desc.flags & flag) != 0;
    }
    // The extra entry at the end keeps a null name, which is where omap_findclk stops.
    mpu->clks = std::make_unique<OmapClk[]>(count + 1);
    OmapClk* table = mpu->clks.get();
    // The parent of each copy is still the static description's, matched to the table by name only.
    const char* parent_names[std::size(clock_list)] = {};
    size_t n = 0;
    for (const ClockDesc& desc : clock_list) {
        if (!(desc.flags & flag)) {
            continue;
        }
        OmapClk& clk = table[n];
        clk.name = desc.name;
        clk.alias = desc.alias;
        clk.flags = desc.flags;
        clk.id = desc.id;
        clk.rate = desc.rate;
        clk.divisor = desc.divisor;
        clk.multiplier = desc.multiplier;
        parent_names[n] = desc.parent;
        // Parents may stand before or after their children in the table, so each new clock is
        // checked both ways against the earlier ones. arminth_ck comes before its parent tc_ck and
        // is linked by the second branch when tc_ck is copied; dpll1 finds ck_ref through the
        // first.
        for (size_t i = 0; i < n; i++) {
            if (parent_names[n] && !strcmp(parent_names[n], table[i].name)) {
                omap_clk_link(&clk, &table[i]);
            } else if (parent_names[i] && !table[i].parent && !strcmp(parent_names[i], clk.name)) {
                omap_clk_link(&table[i], &clk);
            }
        }
        // A ratio that is not given becomes 1. A divisor left at 0 would end up as a division by
        // zero in omap_clk_propagate_rate.
        clk.divisor = clk.divisor ? clk.divisor : 1;
        clk.multiplier = clk.multiplier ? clk.multiplier : 1;
        n++;
    }
    // A separate pass, because states and rates depend on the complete set of links. Subtrees are
    // visited more than once, with the same result, since each rate is worked out from the root.
    for (size_t i = 0; i < n; i++) {
        omap_clk_recompute_running(&table[i]);
        omap_clk_recompute_rate(&table[i]);
    }
}

// Matches the name or the alias, so "mpu_ck" finds arm_ck, and the first match in table order
// wins. An unknown name, or a machine without a table, ends in hardware_error rather than in a
// null result.
OmapClk* omap_findclk(OmapMpuState* mpu, const char* name) {
    for (OmapClk* clk = mpu->clks.get(); clk && clk->name; clk++) {
        if (!strcmp(clk->name, name) || (clk->alias && !strcmp(clk->alias, name))) {
            return clk;
        }
    }
    hardware_error("%s: %s not found\n", "omap_findclk", name);
}

// Changes the count alone; omap_clk_recompute_running takes it into account the next time it runs
// for this clock.
void omap_clk_take(OmapClk* clk) { clk->usecount++; }

// Has to be paired with an earlier omap_clk_take. The check stops the count from going below zero.
void omap_clk_put(OmapClk* clk) {
    if (clk->usecount == 0) {
        hardware_error("%s: %s is not in use\n", "omap_clk_put", clk->name);
    }
    clk->usecount--;
}

// The sense is reversed: forbidding idle takes a use and allowing it gives one back. The calls
// count, so two calls with 0 need two with 1, and a call with 1 while the count is 0 ends in
// hardware_error.
void omap_clk_set_idle_allowed(OmapClk* clk, int allowed) {
    if (allowed) {
        omap_clk_put(clk);
    } else {
        omap_clk_take(clk);
    }
}

// Enabling a clock under a stopped parent does not start it yet. The flag is remembered, and the
// clock starts when the parent does, through the recursion over its children.
void omap_clk_set_enabled(OmapClk* clk, int on) {
    clk->enabled = on;
    omap_clk_recompute_running(clk);
}

// The new parent must not be the clock itself or lie below it: a loop would make the climb to the
// root and the walk over the children endless.
void omap_clk_set_parent(OmapClk* clk, OmapClk* parent) {
    if (OmapClk* old = clk->parent) {
        // Walks the links themselves rather than the clocks, so the first child and a later one
        // are unlinked in the same way.
        for (OmapClk** link = &old->child1; *link; link = &(*link)->sibling) {
            if (*link == clk) {
                *link = clk->sibling;
                break;
            }
        }
    }
    clk->parent = parent;
    if (parent) {
        clk->sibling = parent->child1;
        parent->child1 = clk;
        // A clock that starts here signals its listeners while the old rate is still stored. The
        // rate pass that follows signals a running clock again, so the last notification comes
        // with the new rate.
        omap_clk_recompute_running(clk);
        omap_clk_recompute_rate(clk);
    } else {
        // Without a parent the clock becomes a root, and the rate it last had is then the one its
        // children are derived from.
        clk->sibling = nullptr;
    }
}

// Takes both values as they are, unlike omap_clk_tree_init, which turns 0 into 1. The divisor must
// therefore not be 0; a multiplier of 0 gives a rate of 0.
void omap_clk_set_ratio(OmapClk* clk, uint32_t divisor, uint32_t multiplier) {
    clk->divisor = divisor;
    clk->multiplier = multiplier;
    omap_clk_recompute_rate(clk);
}

uint64_t omap_clk_rate(const OmapClk* clk) { return clk->rate; }

// Takes the first free slot, which keeps the slots packed, and ends in hardware_error when none is
// left. The line is not driven here and first hears of the clock at its next notification. Adding
// a line twice takes two slots.
void omap_clk_add_listener(OmapClk* clk, IRQ* line) {
    for (IRQ*& user : clk->users) {
        if (!user) {
            user = line;
            return;
        }
    }
    hardware_error("%s: %s has too many listeners\n", "omap_clk_add_listener", clk->name);
}

void omap_clk_remove_listener(OmapClk* clk, IRQ* line) {
    if (!clk) {
        return;
    }
    // The listeners stay packed at the front, where omap_clk_notify stops at the first gap.
    const auto last = std::remove(clk->users.begin(), clk->users.end(), line);
    // std::remove moves the remaining lines forward in their order but leaves leftovers behind the
    // new end. Clearing those keeps a removed or shifted line from being signalled again: a, b, c
    // without b becomes a, c and then empty slots.
    std::fill(last, clk->users.end(), nullptr);
}

}  // namespace zova
