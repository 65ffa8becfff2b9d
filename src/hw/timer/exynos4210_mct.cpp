// The multi-core timer of the Exynos4210: a global 64-bit free-running counter with four comparators, and two
// local timers with a tick counter, an interrupt counter and a free-running counter each. Writes set status bits
// that the guest polls and clears. All five counters run on one-shot countdowns, from which their values follow.

#include <array>
#include <span>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/ptimer.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Turns register accesses into five ptimer countdowns and derives the counter values from how far
// those have run. For the global timer reg.cnt is the counter at the last arming, and reads add
// the ticks run since; its countdown is armed for the distance to a chosen comparator or for 2^32
// ticks. A local timer pairs a tick countdown, covering tick count times interrupt count in one
// go, with a separate free-running one. Expiries set int_cstat bits and raise a line if int_enb
// allows, and guest writes clear them. Ptimer changes from register writes, reset and frequency
// changes sit inside a transaction.
constexpr char TYPE_EXYNOS4210_MCT[] = "exynos4210.mct";

// The second local timer repeats the first one's layout 0x100 higher, so just its first and last
// registers are named; local_offset maps the rest.
enum Reg : hwaddr {
    MCT_CFG = 0x000,
    G_CNT_L = 0x100,
    G_CNT_U = 0x104,
    G_CNT_WSTAT = 0x110,
    G_COMP0_L = 0x200,
    G_COMP0_U = 0x204,
    G_COMP0_ADD_INCR = 0x208,
    G_COMP3_ADD_INCR = 0x238,
    G_TCON = 0x240,
    G_INT_CSTAT = 0x244,
    G_INT_ENB = 0x248,
    G_WSTAT = 0x24c,
    L0_TCNTB = 0x300,
    L0_TCNTO = 0x304,
    L0_ICNTB = 0x308,
    L0_ICNTO = 0x30c,
    L0_FRCNTB = 0x310,
    L0_FRCNTO = 0x314,
    L0_TCON = 0x320,
    L0_INT_CSTAT = 0x330,
    L0_INT_ENB = 0x334,
    L0_WSTAT = 0x340,
    L1_TCNTB = 0x400,
    L1_WSTAT = 0x440,
};

constexpr int MCT_GT_CMP_NUM = 4;
constexpr int MCT_LT_CNT_LOW_LIMIT = 0xff;
// The longest single global countdown. It is used when no comparator is nearer; the expiry adds it
// to reg.cnt and arms again, which lets a 64-bit counter run on shorter countdowns.
constexpr uint64_t MCT_GT_COUNTER_STEP = uint64_t{1} << 32;
// Upper bound of a tick countdown, and the length of a free-running local period when FRCNTB is 0.
constexpr uint64_t MCT_LT_COUNTER_STEP = uint64_t{1} << 32;

// Local register indices.
enum {
    // Indices into LRegs::cnt. Reads of the TCNTO, ICNTO and FRCNTO registers are computed from
    // the countdowns rather than taken from their slots.
    L_REG_CNT_TCNTB,
    L_REG_CNT_TCNTO,
    L_REG_CNT_ICNTB,
    L_REG_CNT_ICNTO,
    L_REG_CNT_FRCCNTB,
    L_REG_CNT_FRCCNTO,
    L_REG_CNT_AMOUNT
};

constexpr uint32_t L_TCON_TICK_START = 1u << 0;
constexpr uint32_t L_TCON_INT_START = 1u << 1;
constexpr uint32_t L_TCON_INTERVAL_MODE = 1u << 2;
constexpr uint32_t L_TCON_FRC_START = 1u << 3;
constexpr uint32_t L_INT_INTENB_ICNTEIE = 1u << 0;
constexpr uint32_t L_INT_INTENB_FRCEIE = 1u << 1;
constexpr uint32_t L_INT_CSTAT_INTCNT = 1u << 0;
constexpr uint32_t L_INT_CSTAT_FRCCNT = 1u << 1;
constexpr uint32_t G_TCON_TIMER_ENABLE = 1u << 8;
// A flag within the ICNTB write, not part of the count: it is masked off before the value is
// stored, and it makes the new count take effect at once.
constexpr uint32_t L_ICNTB_MANUAL_UPDATE = 1u << 31;

// Each comparator has a lower and an upper word and an increment, 16 bytes apart from the first's.
constexpr hwaddr G_COMP_STRIDE = 0x10;
constexpr hwaddr G_COMP_U = 0x4;
constexpr hwaddr G_COMP_ADD_INCR = 0x8;

// MCT_CFG: the prescaler and the divider of the 24 MHz input.
constexpr BitField MCT_CFG_PRESCALER{0, 8};
constexpr BitField MCT_CFG_DIVIDER{8, 3};

// The write-status bits: of the global counter's words in G_CNT_WSTAT, of each comparator's words and G_TCON in
// G_WSTAT, and of a local timer's buffers and control in its WSTAT.
constexpr BitField G_CNT_WSTAT_L{0};
constexpr BitField G_CNT_WSTAT_U{1};
// Four bits per comparator, by word number: the upper word (0x4) of comparator 2 is bit 4 * 2 + 1
// = 9, and its increment (0x8) is bit 10. That fills bits 0 to 14 and leaves bit 16 for G_TCON.
constexpr BitField G_WSTAT_COMP(int i, hwaddr word) { return {unsigned(4 * i) + unsigned(word / 4)}; }
constexpr BitField G_WSTAT_TCON{16};
constexpr BitField L_WSTAT_TCNTB{0};
constexpr BitField L_WSTAT_ICNTB{1};
constexpr BitField L_WSTAT_FRCNTB{2};
constexpr BitField L_WSTAT_TCON{3};

// Enable and auto-increment bits alternate: comparator 3 has bits 6 and 7, just below
// G_TCON_TIMER_ENABLE at bit 8.
constexpr uint32_t G_TCON_COMP_ENABLE(int i) { return 1u << (2 * i); }
constexpr uint32_t G_TCON_AUTO_INCREMENT(int i) { return 1u << (2 * i + 1); }

struct Exynos4210MCT;

// One countdown stands for two nested counters. The ticks left until the interrupt are distance
// minus progress, and both visible counters follow from that number: divided by tcntb it gives the
// interrupt counter, and the remainder is the tick counter.
struct TickTimer {
    // Set while the tick counter runs; its visible value is then computed, and otherwise taken
    // from last_tcnto.
    uint32_t cnt_run = 0;
    // The same for the interrupt counter and last_icnto.
    uint32_t int_run = 0;
    uint32_t last_icnto = 0;
    uint32_t last_tcnto = 0;
    uint32_t tcntb = 0;  ///< The register value + 1.
    uint32_t icntb = 0;  ///< The register value + 1.
    // Total ticks of the current run, tcntb * icntb; 64 bits because the product of two 32-bit
    // values can exceed 32.
    uint64_t distance = 0;
    // Ticks of that run covered by countdowns that have expired; the part of the current countdown
    // is added on reading.
    uint64_t progress = 0;
    // The length the current countdown was started with, needed to tell how much of it has run.
    uint64_t count = 0;
    PTimerPtr ptimer_tick;
};

struct LRegs {
    uint32_t cnt[L_REG_CNT_AMOUNT] = {};
    uint32_t tcon = 0;
    uint32_t int_cstat = 0;
    uint32_t int_enb = 0;
    uint32_t wstat = 0;
};

struct Exynos4210MCTLT {
    int32_t id = 0;
    // One line for both sources, the interrupt counter and the free-running counter.
    IRQ* irq = nullptr;
    TickTimer tick_timer;
    PTimerPtr ptimer_frc;
    LRegs reg;
    Exynos4210MCT* parent = nullptr;
};

struct GRegs {
    // The counter's value when the countdown was last armed, not its present value;
    // exynos4210_gfrc_get_count gives that.
    uint64_t cnt = 0;
    uint32_t cnt_wstat = 0;
    uint32_t tcon = 0;
    uint32_t int_cstat = 0;
    uint32_t int_enb = 0;
    uint32_t wstat = 0;
    uint64_t comp[MCT_GT_CMP_NUM] = {};
    uint32_t comp_add_incr[MCT_GT_CMP_NUM] = {};
};

struct Exynos4210MCTGT {
    IRQ* irq[MCT_GT_CMP_NUM] = {};
    GRegs reg;
    // The length of the countdown as last armed. It has to match what was loaded into ptimer_frc,
    // or the elapsed ticks come out wrong.
    uint64_t count = 0;
    // The comparator chosen at the last arming, or -1 with none enabled.
    int32_t curr_comp = -1;
    PTimerPtr ptimer_frc;
};

struct Exynos4210MCT : SysBusDevice {
    MemoryRegion iomem;
    uint32_t reg_mct_cfg = 0;
    Exynos4210MCTLT l_timer[2];
    Exynos4210MCTGT g_timer;
    // The rate last given to the ptimers. It starts at 0, which no configuration yields, so the
    // first reset programs them.
    uint32_t freq = 0;
};

// ---- Global timer ----

uint64_t exynos4210_gfrc_get_count(Exynos4210MCTGT* s) {
    // Base plus elapsed ticks: with cnt 1000, a countdown armed for 500 and 200 of it left, the
    // counter reads 1000 + (500 - 200) = 1300. A stopped countdown holds its count, so the value
    // holds too.
    return s->reg.cnt + (s->count - ptimer_get_count(s->ptimer_frc.get()));
}

void exynos4210_gfrc_stop(Exynos4210MCTGT* s) { ptimer_stop(s->ptimer_frc.get()); }

/// The comparator to count to: the nearest one above the counter, else the smallest at or below it.
int32_t exynos4210_gcomp_find(Exynos4210MCT* s) {
    // Suppose the counter reads 100. Enabled comparators at 50, 120 and 300 give the one at 120,
    // with a distance of 20. With the counter at 400 none lies above, and the smallest, 50, is
    // returned instead.
    const uint64_t gfrc = exynos4210_gfrc_get_count(&s->g_timer);
    int32_t min_comp_i = -1;
    uint64_t min = UINT64_MAX;
    int32_t below_i = -1;
    uint64_t below = UINT64_MAX;
    for (int i = 0; i < MCT_GT_CMP_NUM; i++) {
        if (!(s->g_timer.reg.tcon & G_TCON_COMP_ENABLE(i))) {
            continue;
        }
        const uint64_t comp = s->g_timer.reg.comp[i];
        if (comp > gfrc) {
            const uint64_t distance = comp - gfrc;
            // Of equal comparators the higher index wins. The choice does not matter for the
            // interrupt, as exynos4210_gfrc_event goes through all comparators that match.
            if (distance <= min) {
                min = distance;
                min_comp_i = i;
            }
        } else if (comp <= below) {
            below = comp;
            below_i = i;
        }
    }
    return min_comp_i >= 0 ? min_comp_i : below_i;
}

// Measured from reg.cnt, so the ticks run so far have to be added to it first. The subtraction is
// unsigned: a comparator below the counter wraps to a huge number and is cut to 2^32, as are far
// ones. A distance of 0 also becomes 2^32, which keeps a comparator that has just matched from
// expiring again at once.
uint64_t exynos4210_gcomp_get_distance(Exynos4210MCT* s, int32_t id) {
    if (id < 0) {
        return MCT_GT_COUNTER_STEP;
    }
    const uint64_t distance = s->g_timer.reg.comp[id] - s->g_timer.reg.cnt;
    if (distance == 0 || distance >= MCT_GT_COUNTER_STEP) {
        return MCT_GT_COUNTER_STEP;
    }
    return distance;
}

// The one place that loads the global countdown, so that count and the ptimer agree.
void exynos4210_gfrc_set_count(Exynos4210MCTGT* s, uint64_t count) {
    s->count = count;
    ptimer_set_count(s->ptimer_frc.get(), count);
}

// Overwrites both count and the ptimer's count, from which the elapsed ticks are computed, so a
// caller that wants to keep those adds them to reg.cnt beforehand. The countdown is a one-shot:
// every expiry has to arm it again.
void exynos4210_gfrc_arm(Exynos4210MCT* s) {
    s->g_timer.curr_comp = exynos4210_gcomp_find(s);
    exynos4210_gfrc_set_count(&s->g_timer, exynos4210_gcomp_get_distance(s, s->g_timer.curr_comp));
    ptimer_run(s->g_timer.ptimer_frc.get(), true);
}

/// Inside a transaction of the global countdown. The free-running counter keeps the ticks run since the last
/// arming, unless the guest has just written it (`keep_count` false).
void exynos4210_gfrc_restart(Exynos4210MCT* s, bool keep_count = true) {
    if (keep_count) {
        // Has to come before the arming, which replaces the two numbers this sum is made of.
        s->g_timer.reg.cnt = exynos4210_gfrc_get_count(&s->g_timer);
    }
    exynos4210_gfrc_stop(&s->g_timer);
    // The arming counts afresh from cnt.
    exynos4210_gfrc_arm(s);
}

// Runs when the global countdown reaches 0. The whole armed length has passed, so it is added to
// reg.cnt and the counter then stands exactly on the comparator it was armed for. After a plain
// 2^32 step there may be no match, and the handler just arms the next countdown.
void exynos4210_gfrc_event(Exynos4210MCT* s) {
    s->g_timer.reg.cnt += s->g_timer.count;
    for (int i = 0; i < MCT_GT_CMP_NUM; i++) {
        if (s->g_timer.reg.comp[i] != s->g_timer.reg.cnt) {
            continue;
        }
        // The status bit is set with the interrupt disabled too, so a guest can poll it, and
        // enabling the interrupt later raises the line.
        s->g_timer.reg.int_cstat |= 1u << i;
        if (s->g_timer.reg.tcon & G_TCON_AUTO_INCREMENT(i)) {
            // Moves the match ahead for periodic use: a comparator at 1000 with an increment of
            // 500 goes to 1500. This is done before the arming below, which therefore sees the new
            // value.
            s->g_timer.reg.comp[i] += s->g_timer.reg.comp_add_incr[i];
        }
        if (s->g_timer.reg.int_enb & (1u << i)) {
            zova_irq_raise(s->g_timer.irq[i]);
        }
    }
    exynos4210_gfrc_arm(s);
}

// ---- Local timers ----

void exynos4210_ltick_set_count(TickTimer* s, uint64_t count) {
    // Longer runs are cut to 2^32 ticks; distance keeps the full length.
    if (count > MCT_LT_COUNTER_STEP) {
        count = MCT_LT_COUNTER_STEP;
    }
    ptimer_set_count(s->ptimer_tick.get(), count);
    // Records the capped length, since exynos4210_ltick_event adds this number to progress.
    s->count = count;
}

// Ticks left of the whole run. With distance 5000, progress 0 and a countdown started at 5000 that
// now stands at 3200, it returns 5000 - 1800 = 3200.
uint64_t exynos4210_ltick_remain(TickTimer* s) {
    uint64_t cur_progress = s->progress;
    // At 0 the countdown has expired and exynos4210_ltick_event has added its length to progress;
    // adding it here as well would count it twice.
    if (ptimer_get_count(s->ptimer_tick.get())) {
        cur_progress += s->count - ptimer_get_count(s->ptimer_tick.get());
    }
    return s->distance - cur_progress;
}

// Whole tick periods left: with tcntb 100 and 250 ticks remaining it returns 2.
uint32_t exynos4210_ltick_int_get_cnto(TickTimer* s) {
    if (!s->int_run) {
        return s->last_icnto;
    }
    // tcntb is 0 after a reset, and also after a reload value of 0xffffffff, whose + 1 wraps; the
    // test prevents a division by zero.
    if (s->tcntb == 0) {
        return 0;
    }
    return uint32_t(exynos4210_ltick_remain(s) / s->tcntb);
}

// Ticks left in the current tick period. With tcntb 100 and 250 remaining, k is 2 and 250 % 200
// leaves 50; with less than one period remaining, k is 0 and the plain remainder below is used.
uint32_t exynos4210_ltick_cnt_get_cnto(TickTimer* s) {
    if (!s->cnt_run) {
        return s->last_tcnto;
    }
    if (s->tcntb == 0) {
        return 0;
    }
    const uint64_t remain = exynos4210_ltick_remain(s);
    if (s->int_run) {
        const uint32_t k = uint32_t(remain / s->tcntb);
        if (k != 0) {
            return uint32_t(remain % (uint64_t(s->tcntb) * k));
        }
    }
    return uint32_t(remain % s->tcntb);
}

void exynos4210_ltick_cnt_start(TickTimer* s) {
    // Makes a second start harmless: a running countdown is not loaded again.
    if (s->cnt_run) {
        return;
    }
    uint64_t tcnto = 0;
    if ((s->cnt_run && s->last_tcnto) || (s->int_run && s->last_icnto)) {
        // Resume where the counter stopped.
        tcnto = s->last_tcnto ? uint64_t(s->last_tcnto) * s->last_icnto : s->last_icnto;
    } else {
        // A fresh run: tcntb 1000 and icntb 5 make one countdown of 5000 ticks. The cast comes
        // before the multiplication so the product does not wrap at 32 bits; an icntb of 0 counts
        // a single tick period.
        s->distance = s->icntb ? uint64_t(s->tcntb) * s->icntb : s->tcntb;
        s->progress = 0;
        tcnto = s->distance;
    }
    exynos4210_ltick_set_count(s, tcnto);
    ptimer_run(s->ptimer_tick.get(), true);
    s->cnt_run = 1;
}

void exynos4210_ltick_cnt_stop(TickTimer* s) {
    if (!s->cnt_run) {
        return;
    }
    // Both visible values are taken while the run flags are still set and the countdown still
    // runs; once a flag is clear, the getter returns the previously saved value instead.
    s->last_tcnto = exynos4210_ltick_cnt_get_cnto(s);
    if (s->int_run) {
        s->last_icnto = exynos4210_ltick_int_get_cnto(s);
        // Stopping the tick counter stops the interrupt counter too, so a caller that wants it
        // running again has to start it.
        s->int_run = 0;
    }
    ptimer_stop(s->ptimer_tick.get());
    s->cnt_run = 0;
}

void exynos4210_ltick_int_start(TickTimer* s) { s->int_run = 1; }

// The value is saved before the flag falls. If exynos4210_ltick_cnt_stop has already cleared the
// flag, the getter hands back last_icnto and this stores the same number again.
void exynos4210_ltick_int_stop(TickTimer* s) {
    s->last_icnto = exynos4210_ltick_int_get_cnto(s);
    s->int_run = 0;
}

/// Inside a tick transaction.
void exynos4210_ltick_set_cntb(TickTimer* s, uint32_t new_cnt, uint32_t new_int) {
    // Both flags are sampled first, because stopping the tick counter clears int_run.
    const bool cnt_stop = s->cnt_run;
    const bool int_stop = s->int_run;
    if (cnt_stop) {
        exynos4210_ltick_cnt_stop(s);
    }
    if (int_stop) {
        exynos4210_ltick_int_stop(s);
    }
    // A reload value of N lasts N + 1 ticks, hence the + 1: a TCNTB of 999 makes a period of 1000.
    s->tcntb = new_cnt + 1;
    s->icntb = new_int + 1;
    if (cnt_stop) {
        exynos4210_ltick_cnt_start(s);
    }
    // Started after the tick counter on purpose. With int_run set and a saved interrupt count,
    // exynos4210_ltick_cnt_start would resume the old run instead of working out a distance from
    // the new reload values.
    if (int_stop) {
        exynos4210_ltick_int_start(s);
    }
}

// Runs when a tick countdown reaches 0. The elapsed length goes into progress first, as both
// getters depend on it: for a distance of 5000 reached in one countdown, progress becomes 5000 and
// both counters read 0, which is the interrupt case.
void exynos4210_ltick_event(Exynos4210MCTLT* s) {
    TickTimer* t = &s->tick_timer;
    t->progress += t->count;
    const uint32_t tcnto = exynos4210_ltick_cnt_get_cnto(t);
    const uint32_t icnto = exynos4210_ltick_int_get_cnto(t);

    if (icnto == 0 && (s->reg.tcon & L_TCON_INT_START)) {
        s->reg.int_cstat |= L_INT_CSTAT_INTCNT;
        // The status bit above is set regardless; int_enb decides about the line alone.
        if (s->reg.int_enb & L_INT_INTENB_ICNTEIE) {
            zova_irq_raise(s->irq);
        }
        // Interval mode reloads both counters from the registers, so a TCNTB or ICNTB written
        // meanwhile takes effect here. Without it cnt_run stays set, the start below returns
        // early, and the timer has done its single run.
        if (s->reg.tcon & L_TCON_INTERVAL_MODE) {
            exynos4210_ltick_set_cntb(t, s->reg.cnt[L_REG_CNT_TCNTB], s->reg.cnt[L_REG_CNT_ICNTB]);
        }
    } else if (tcnto == 0) {
        // The interrupt counter takes one step.
        exynos4210_ltick_set_cntb(t, s->reg.cnt[L_REG_CNT_TCNTB], icnto);
    }
    exynos4210_ltick_cnt_start(t);
    exynos4210_ltick_int_start(t);
}

// Expiry of a local free-running counter: latches its status, reloads and runs again, since the
// countdown is a one-shot.
void exynos4210_lfrc_event(Exynos4210MCTLT* s) {
    s->reg.int_cstat |= L_INT_CSTAT_FRCCNT;
    const uint32_t frcntb = s->reg.cnt[L_REG_CNT_FRCCNTB];
    // A reload value of 0 stands for the full 32-bit range, not for an empty countdown.
    ptimer_set_count(s->ptimer_frc.get(), frcntb ? frcntb : MCT_LT_COUNTER_STEP);
    if (s->reg.int_enb & L_INT_INTENB_FRCEIE) {
        zova_irq_raise(s->irq);
    }
    ptimer_run(s->ptimer_frc.get(), true);
}

// ---- Frequency and reset ----

void exynos4210_mct_update_freq(Exynos4210MCT* s) {
    // With 0x201 in MCT_CFG the prescaler field is 1 and the divider field 2: 24000000 / ((1 + 1)
    // << 2) = 3000000 Hz. The + 1 keeps the divisor above 0, and the largest one, 256 << 7, still
    // leaves 732 Hz.
    const uint32_t freq =
        24000000 / ((MCT_CFG_PRESCALER.get(s->reg_mct_cfg) + 1) << MCT_CFG_DIVIDER.get(s->reg_mct_cfg));
    // Rewriting the same configuration leaves the ptimers undisturbed.
    if (freq == s->freq) {
        return;
    }
    s->freq = freq;
    // All five counters share one rate. Each ptimer needs its own transaction for the change.
    for (PTimer* t : {s->g_timer.ptimer_frc.get(), s->l_timer[0].ptimer_frc.get(), s->l_timer[1].ptimer_frc.get(),
                      s->l_timer[0].tick_timer.ptimer_tick.get(), s->l_timer[1].tick_timer.ptimer_tick.get()}) {
        ptimer_transaction_begin(t);
        ptimer_set_freq(t, s->freq);
        ptimer_transaction_commit(t);
    }
}

// Clears the registers and stops all five countdowns. The frequency comes last, because it is
// computed from the cleared MCT_CFG and returns to 24 MHz.
void exynos4210_mct_reset(Exynos4210MCT* s) {
    s->reg_mct_cfg = 0;
    s->g_timer.reg = {};
    ptimer_transaction_begin(s->g_timer.ptimer_frc.get());
    exynos4210_gfrc_stop(&s->g_timer);
    ptimer_transaction_commit(s->g_timer.ptimer_frc.get());
    for (Exynos4210MCTLT& lt : s->l_timer) {
        lt.reg = {};
        TickTimer* t = &lt.tick_timer;
        t->count = 0;
        t->distance = 0;
        t->progress = 0;
        ptimer_transaction_begin(lt.ptimer_frc.get());
        ptimer_stop(lt.ptimer_frc.get());
        ptimer_transaction_commit(lt.ptimer_frc.get());
        ptimer_transaction_begin(t->ptimer_tick.get());
        exynos4210_ltick_int_stop(t);
        exynos4210_ltick_cnt_stop(t);
        ptimer_transaction_commit(t->ptimer_tick.get());
        t->tcntb = 0;
        t->icntb = 0;
        t->count = 0;
        t->distance = 0;
        t->progress = 0;
        zova_irq_lower(lt.irq);
    }
    // Every status is clear, so a line raised before the reset falls.
    for (IRQ* irq : s->g_timer.irq) {
        zova_irq_lower(irq);
    }
    exynos4210_mct_update_freq(s);
}

// ---- Registers ----

// ---- The global comparators' words ----

int mct_comp_index(hwaddr offset) { return int((offset - G_COMP0_L) / G_COMP_STRIDE); }

uint32_t mct_comp_read(Exynos4210MCT* s, hwaddr offset, uint32_t) {
    // Offset 0x234 gives index (0x234 - 0x200) / 0x10 = 3 and word 0x234 % 0x10 = 4, the upper
    // half of comparator 3. The plain remainder works because G_COMP0_L is a multiple of the
    // stride.
    const uint64_t comp = s->g_timer.reg.comp[mct_comp_index(offset)];
    return offset % G_COMP_STRIDE == G_COMP_U ? uint32_t(comp >> 32) : uint32_t(comp);
}

// A new comparator value restarts the global counter's countdown to the next match; a new increment takes effect at
// the next match.
void mct_comp_written(Exynos4210MCT* s, hwaddr offset, uint32_t, uint32_t value) {
    Exynos4210MCTGT* g = &s->g_timer;
    const int index = mct_comp_index(offset);
    const hwaddr word = offset % G_COMP_STRIDE;
    const unsigned shift = word == G_COMP_U ? 32 : 0;
    // Replaces one 32-bit half and keeps the other. Writing 5 to the upper word of
    // 0x0000000100000020 gives 0x0000000500000020. The halves arrive as two writes, and the
    // countdown is armed after each.
    g->reg.comp[index] = (g->reg.comp[index] & ~(uint64_t{0xffffffff} << shift)) | uint64_t(value) << shift;
    // Tells a guest polling G_WSTAT that the write has arrived; the bit stays until the guest
    // clears it.
    g->reg.wstat |= uint32_t(G_WSTAT_COMP(index, word).mask());
    ptimer_transaction_begin(g->ptimer_frc.get());
    exynos4210_gfrc_restart(s);
    ptimer_transaction_commit(g->ptimer_frc.get());
}

uint32_t mct_comp_incr_read(Exynos4210MCT* s, hwaddr offset, uint32_t) {
    return s->g_timer.reg.comp_add_incr[mct_comp_index(offset)];
}

void mct_comp_incr_written(Exynos4210MCT* s, hwaddr offset, uint32_t, uint32_t value) {
    const int index = mct_comp_index(offset);
    // No restart is needed: the increment is read in exynos4210_gfrc_event when the comparator
    // matches.
    s->g_timer.reg.comp_add_incr[index] = value;
    s->g_timer.reg.wstat |= uint32_t(G_WSTAT_COMP(index, G_COMP_ADD_INCR).mask());
}

// Builds three rows per comparator at compile time, in rising order of offset: 0x200, 0x204,
// 0x208, then 0x210 and so on. The fourth word of a group, such as 0x20c, has no row.
constexpr auto mct_comp_rows = [] {
    std::array<RegisterRow<Exynos4210MCT>, 3 * MCT_GT_CMP_NUM> rows{};
    for (int i = 0; i < MCT_GT_CMP_NUM; i++) {
        const hwaddr base = G_COMP0_L + G_COMP_STRIDE * hwaddr(i);
        rows[size_t(3 * i)] = {
            .offset = base, .name = "G_COMP_L", .post_write = mct_comp_written, .post_read = mct_comp_read};
        rows[size_t(3 * i + 1)] = {
            .offset = base + G_COMP_U, .name = "G_COMP_U", .post_write = mct_comp_written, .post_read = mct_comp_read};
        rows[size_t(3 * i + 2)] = {.offset = base + G_COMP_ADD_INCR,
                                   .name = "G_COMP_ADD_INCR",
                                   .post_write = mct_comp_incr_written,
                                   .post_read = mct_comp_incr_read};
    }
    return rows;
}();
// Has the table checked during compilation, so a bad row stops the build instead of showing up at
// run time.
static_assert(register_rows_valid(std::span<const RegisterRow<Exynos4210MCT>>(mct_comp_rows)));

void mct_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("%s: Bad offset 0x%lX\n", prefix, uint64_t(offset));
}

// The prefixes match the messages of the two plain handlers, so a bad offset is logged alike
// wherever it is found.
constexpr RegisterMap<Exynos4210MCT> mct_comp_map{
    .rows = mct_comp_rows,
    .read_prefix = "exynos4210_mct_read",
    .write_prefix = "exynos4210_mct_write",
    .log_bad_offset = mct_log_bad_offset,
};

// Together these reduce an offset to a timer and a position in its block: 0x430 is timer 1 at
// 0x30, the same position as L0_INT_CSTAT in timer 0. They hold for offsets from L0_TCNTB up.
int local_index(hwaddr offset) { return offset >= L1_TCNTB ? 1 : 0; }
hwaddr local_offset(hwaddr offset) { return offset - (offset >= L1_TCNTB ? L1_TCNTB : L0_TCNTB); }

// Has no side effects on the device: reading a status register does not clear it, and the counters
// are computed on the spot.
uint64_t exynos4210_mct_read(Exynos4210MCT* s, hwaddr offset, unsigned size) {
    if (offset == MCT_CFG) {
        return s->reg_mct_cfg;
    }
    if (offset == G_CNT_L || offset == G_CNT_U) {
        // The two halves are computed at separate reads, so the low word can carry into the high
        // one in between.
        const uint64_t gfrc = exynos4210_gfrc_get_count(&s->g_timer);
        return offset == G_CNT_U ? gfrc >> 32 : uint32_t(gfrc);
    }
    if (offset == G_CNT_WSTAT) {
        return s->g_timer.reg.cnt_wstat;
    }
    if (offset >= G_COMP0_L && offset <= G_COMP3_ADD_INCR) {
        return register_map_read(mct_comp_map, s, offset, size);
    }
    switch (offset) {
    case G_TCON: return s->g_timer.reg.tcon;
    case G_INT_CSTAT: return s->g_timer.reg.int_cstat;
    case G_INT_ENB: return s->g_timer.reg.int_enb;
    case G_WSTAT: return s->g_timer.reg.wstat;
    default: break;
    }
    if (offset >= L0_TCNTB && offset <= L1_WSTAT) {
        Exynos4210MCTLT* lt = &s->l_timer[local_index(offset)];
        // The case labels are distances from L0_TCNTB, so one switch serves both timers.
        switch (local_offset(offset)) {
        case L0_TCNTB - L0_TCNTB: return lt->reg.cnt[L_REG_CNT_TCNTB];
        case L0_TCNTO - L0_TCNTB: return exynos4210_ltick_cnt_get_cnto(&lt->tick_timer);
        case L0_ICNTB - L0_TCNTB: return lt->reg.cnt[L_REG_CNT_ICNTB];
        case L0_ICNTO - L0_TCNTB: return exynos4210_ltick_int_get_cnto(&lt->tick_timer);
        case L0_FRCNTB - L0_TCNTB: return lt->reg.cnt[L_REG_CNT_FRCCNTB];
        case L0_FRCNTO - L0_TCNTB: return ptimer_get_count(lt->ptimer_frc.get());
        case L0_TCON - L0_TCNTB: return lt->reg.tcon;
        case L0_INT_CSTAT - L0_TCNTB: return lt->reg.int_cstat;
        case L0_INT_ENB - L0_TCNTB: return lt->reg.int_enb;
        case L0_WSTAT - L0_TCNTB: return lt->reg.wstat;
        default: break;
        }
    }
    log_guest_error("exynos4210_mct_read: Bad offset 0x%lX\n", uint64_t(offset));
    return 0;
}

void exynos4210_mct_write_global(Exynos4210MCT* s, hwaddr offset, uint64_t value, unsigned size) {
    Exynos4210MCTGT* g = &s->g_timer;
    if (offset == G_CNT_L || offset == G_CNT_U) {
        if (offset == G_CNT_L) {
            g->reg.cnt = (g->reg.cnt & 0xffffffff00000000ull) | uint32_t(value);
            g->reg.cnt_wstat |= uint32_t(G_CNT_WSTAT_L.mask());
        } else {
            g->reg.cnt = (g->reg.cnt & 0xffffffffull) | (uint64_t(uint32_t(value)) << 32);
            g->reg.cnt_wstat |= uint32_t(G_CNT_WSTAT_U.mask());
        }
        ptimer_transaction_begin(g->ptimer_frc.get());
        // Passes false because reg.cnt now holds the guest's number; adding the ticks run since
        // the last arming would falsify it.
        exynos4210_gfrc_restart(s, false);
        ptimer_transaction_commit(g->ptimer_frc.get());
        return;
    }
    if (offset >= G_COMP0_L && offset <= G_COMP3_ADD_INCR) {
        register_map_write(mct_comp_map, s, offset, uint32_t(value), size);
        return;
    }
    switch (offset) {
    case G_TCON: {
        // The old value is kept to find the bits that change; rewriting the same G_TCON starts and
        // stops nothing.
        const uint32_t old = g->reg.tcon;
        // Stored before any restart, because exynos4210_gcomp_find reads the comparator enable
        // bits from here.
        g->reg.tcon = uint32_t(value);
        g->reg.wstat |= uint32_t(G_WSTAT_TCON.mask());
        ptimer_transaction_begin(g->ptimer_frc.get());
        // Only the first restart of the transaction takes in the ticks run: the countdown's count is read
        // before anything here changed it.
        bool counted = false;
        const auto restart = [&] {
            exynos4210_gfrc_restart(s, !counted);
            counted = true;
        };
        if (!(old & G_TCON_TIMER_ENABLE) && (value & G_TCON_TIMER_ENABLE)) {
            restart();
        }
        if ((old & G_TCON_TIMER_ENABLE) && !(value & G_TCON_TIMER_ENABLE)) {
            exynos4210_gfrc_stop(g);
        }
        for (int i = 0; i < MCT_GT_CMP_NUM; i++) {
            // Enabling or disabling a comparator can change which one is next, so the countdown is
            // aimed again in both directions.
            if ((value ^ old) & G_TCON_COMP_ENABLE(i)) {
                restart();
            }
        }
        ptimer_transaction_commit(g->ptimer_frc.get());
        break;
    }
    case G_INT_CSTAT:
        // Write 1 to clear, each comparator with its own line: a value of 0x5 clears the status
        // and lowers the lines of comparators 0 and 2, and leaves 1 and 3 alone.
        g->reg.int_cstat &= ~uint32_t(value);
        for (int i = 0; i < MCT_GT_CMP_NUM; i++) {
            if (value & (1u << i)) {
                zova_irq_lower(g->irq[i]);
            }
        }
        break;
    case G_INT_ENB:
        for (int i = 0; i < MCT_GT_CMP_NUM; i++) {
            const uint32_t bit = 1u << i;
            // Enabling an interrupt whose status is already set raises the line at once. These
            // tests compare with the old int_enb, so it is replaced after the loop.
            if (!(g->reg.int_enb & bit) && (value & bit) && (g->reg.int_cstat & bit)) {
                zova_irq_raise(g->irq[i]);
            }
            if ((g->reg.int_enb & bit) && !(value & bit)) {
                zova_irq_lower(g->irq[i]);
            }
        }
        g->reg.int_enb = uint32_t(value);
        break;
    // Write 1 to clear, the way a guest acknowledges a completed write; the same holds for
    // G_CNT_WSTAT.
    case G_WSTAT: g->reg.wstat &= ~uint32_t(value); break;
    case G_CNT_WSTAT: g->reg.cnt_wstat &= ~uint32_t(value); break;
    default: log_guest_error("exynos4210_mct_write: Bad offset 0x%lX\n", uint64_t(offset)); break;
    }
}

void exynos4210_mct_write_local(Exynos4210MCT* s, hwaddr offset, uint64_t value) {
    Exynos4210MCTLT* lt = &s->l_timer[local_index(offset)];
    TickTimer* t = &lt->tick_timer;
    switch (local_offset(offset)) {
    case L0_TCNTB - L0_TCNTB:
        // The interrupt count handed on is the internal reload value.
        ptimer_transaction_begin(t->ptimer_tick.get());
        exynos4210_ltick_set_cntb(t, uint32_t(value), t->icntb);
        ptimer_transaction_commit(t->ptimer_tick.get());
        lt->reg.wstat |= uint32_t(L_WSTAT_TCNTB.mask());
        lt->reg.cnt[L_REG_CNT_TCNTB] = uint32_t(value);
        break;
    case L0_ICNTB - L0_TCNTB: {
        lt->reg.cnt[L_REG_CNT_ICNTB] = uint32_t(value) & ~L_ICNTB_MANUAL_UPDATE;
        lt->reg.wstat |= uint32_t(L_WSTAT_ICNTB.mask());
        // The counters run at least 256 ticks per interrupt.
        if (uint64_t(lt->reg.cnt[L_REG_CNT_ICNTB]) * lt->reg.cnt[L_REG_CNT_TCNTB] <= MCT_LT_CNT_LOW_LIMIT) {
            const uint32_t tcntb = lt->reg.cnt[L_REG_CNT_TCNTB];
            lt->reg.cnt[L_REG_CNT_ICNTB] = tcntb ? (MCT_LT_CNT_LOW_LIMIT + 1) / tcntb : MCT_LT_CNT_LOW_LIMIT + 1;
        }
        // Without the flag the new count waits in the register until exynos4210_ltick_event
        // reloads it.
        if (value & L_ICNTB_MANUAL_UPDATE) {
            ptimer_transaction_begin(t->ptimer_tick.get());
            exynos4210_ltick_set_cntb(t, t->tcntb, lt->reg.cnt[L_REG_CNT_ICNTB]);
            ptimer_transaction_commit(t->ptimer_tick.get());
        }
        break;
    }
    case L0_FRCNTB - L0_TCNTB:
        // Just stored; exynos4210_lfrc_event loads it at the next expiry.
        lt->reg.cnt[L_REG_CNT_FRCCNTB] = uint32_t(value);
        lt->reg.wstat |= uint32_t(L_WSTAT_FRCNTB.mask());
        break;
    case L0_TCNTO - L0_TCNTB:
    case L0_ICNTO - L0_TCNTB:
    case L0_FRCNTO - L0_TCNTB: log_guest_error("exynos4210.mct: write to RO register %016lx", uint64_t(offset)); break;
    case L0_TCON - L0_TCNTB: {
        lt->reg.wstat |= uint32_t(L_WSTAT_TCON.mask());
        const uint32_t old = lt->reg.tcon;
        lt->reg.tcon = uint32_t(value);
        ptimer_transaction_begin(t->ptimer_tick.get());
        // Stops come before starts, and the tick counter before the interrupt counter. When both
        // start bits rise together, exynos4210_ltick_cnt_start thus finds int_run still clear and
        // begins a fresh run.
        if ((old & L_TCON_TICK_START) && !(value & L_TCON_TICK_START)) {
            exynos4210_ltick_cnt_stop(t);
        }
        if ((old & L_TCON_INT_START) && !(value & L_TCON_INT_START)) {
            exynos4210_ltick_int_stop(t);
        }
        if (!(old & L_TCON_TICK_START) && (value & L_TCON_TICK_START)) {
            exynos4210_ltick_cnt_start(t);
        }
        if (!(old & L_TCON_INT_START) && (value & L_TCON_INT_START)) {
            exynos4210_ltick_int_start(t);
        }
        ptimer_transaction_commit(t->ptimer_tick.get());
        // The free-running counter is a ptimer of its own, so it gets a separate transaction.
        ptimer_transaction_begin(lt->ptimer_frc.get());
        if (!(old & L_TCON_FRC_START) && (value & L_TCON_FRC_START)) {
            ptimer_run(lt->ptimer_frc.get(), true);
        }
        if ((old & L_TCON_FRC_START) && !(value & L_TCON_FRC_START)) {
            ptimer_stop(lt->ptimer_frc.get());
        }
        ptimer_transaction_commit(lt->ptimer_frc.get());
        break;
    }
    case L0_INT_CSTAT - L0_TCNTB:
        lt->reg.int_cstat &= ~uint32_t(value);
        // Both sources share the line, so it falls when neither status bit is left: with both set,
        // clearing one keeps it high.
        if (!lt->reg.int_cstat) {
            zova_irq_lower(lt->irq);
        }
        break;
    case L0_INT_ENB - L0_TCNTB:
        if (!(lt->reg.int_enb & L_INT_INTENB_ICNTEIE) && (value & L_INT_INTENB_ICNTEIE) &&
            (lt->reg.int_cstat & L_INT_CSTAT_INTCNT)) {
            zova_irq_raise(lt->irq);
        }
        lt->reg.int_enb = uint32_t(value);
        break;
    case L0_WSTAT - L0_TCNTB: lt->reg.wstat &= ~uint32_t(value); break;
    default: log_guest_error("exynos4210_mct_write: Bad offset 0x%lX\n", uint64_t(offset)); break;
    }
}

void exynos4210_mct_write(Exynos4210MCT* s, hwaddr offset, uint64_t value, unsigned size) {
    if (offset == MCT_CFG) {
        s->reg_mct_cfg = uint32_t(value);
        exynos4210_mct_update_freq(s);
    } else if (offset >= L0_TCNTB && offset <= L1_WSTAT) {
        exynos4210_mct_write_local(s, offset, value);
    } else {
        // Takes whatever is neither MCT_CFG nor in the local range, including unknown offsets,
        // which are logged there.
        exynos4210_mct_write_global(s, offset, value, size);
    }
}

constexpr MemoryRegionOps exynos4210_mct_ops{
    .read = hook<exynos4210_mct_read>,
    .write = hook<exynos4210_mct_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// The ptimers are created here rather than in a realize step, so they exist by the first reset.
// They have no rate yet; exynos4210_mct_reset sets it through exynos4210_mct_update_freq.
void exynos4210_mct_init(Exynos4210MCT* s) {
    s->g_timer.ptimer_frc.reset(ptimer_init([s] { exynos4210_gfrc_event(s); }, 0));
    s->g_timer.reg = {};
    for (int i = 0; i < 2; i++) {
        Exynos4210MCTLT* lt = &s->l_timer[i];
        lt->id = i;
        lt->parent = s;
        // The callback keeps the address of an element of l_timer, which is part of the device and
        // does not move.
        lt->tick_timer.ptimer_tick.reset(ptimer_init([lt] { exynos4210_ltick_event(lt); }, 0));
        lt->ptimer_frc.reset(ptimer_init([lt] { exynos4210_lfrc_event(lt); }, 0));
    }
    for (IRQ*& irq : s->g_timer.irq) {
        sysbus_init_irq(s, &irq);
    }
    for (Exynos4210MCTLT& lt : s->l_timer) {
        sysbus_init_irq(s, &lt.irq);
    }
    // The window ends right after the last register, L1_WSTAT at 0x440.
    memory_region_init_with_ops(&s->iomem, s, &exynos4210_mct_ops, s, "exynos4210-mct", 0x444);
    sysbus_init_mmio(s, &s->iomem);
}

// Checks the loaded state before use: curr_comp must be -1, for no comparator, or an index into
// the comparator array. Anything else makes the load fail.
int exynos4210_mct_post_load(Exynos4210MCT* s, int) {
    // A comparator index comes from outside.
    if (s->g_timer.curr_comp < -1 || s->g_timer.curr_comp >= MCT_GT_CMP_NUM) {
        return -1;
    }
    return 0;
}

// Saves the derived fields along with the ptimer: progress and count cannot be recovered from the
// registers, and without them the visible counters would jump after a load.
constexpr VMStateField tick_timer_fields[] = {
    VMSTATE(TickTimer, cnt_run),     VMSTATE(TickTimer, int_run),  VMSTATE(TickTimer, last_icnto),
    VMSTATE(TickTimer, last_tcnto),  VMSTATE(TickTimer, tcntb),    VMSTATE(TickTimer, icntb),
    VMSTATE(TickTimer, distance),    VMSTATE(TickTimer, progress), VMSTATE(TickTimer, count),
    VMSTATE(TickTimer, ptimer_tick),
};
constexpr VMStateDescription tick_timer_vmstate{
    .name = "exynos4210.mct.tick_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = tick_timer_fields,
};

constexpr VMStateField lregs_fields[] = {
    VMSTATE(LRegs, cnt),     VMSTATE(LRegs, tcon),  VMSTATE(LRegs, int_cstat),
    VMSTATE(LRegs, int_enb), VMSTATE(LRegs, wstat),
};
constexpr VMStateDescription lregs_vmstate{
    .name = "exynos4210.mct.lregs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = lregs_fields,
};

constexpr VMStateField lt_fields[] = {
    VMSTATE(Exynos4210MCTLT, id),
    VMSTATE_STRUCT(Exynos4210MCTLT, tick_timer, tick_timer_vmstate),
    VMSTATE(Exynos4210MCTLT, ptimer_frc),
    VMSTATE_STRUCT(Exynos4210MCTLT, reg, lregs_vmstate),
};
constexpr VMStateDescription lt_vmstate{
    .name = "exynos4210.mct.lt",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = lt_fields,
};

constexpr VMStateField gregs_fields[] = {
    VMSTATE(GRegs, cnt),     VMSTATE(GRegs, cnt_wstat), VMSTATE(GRegs, tcon), VMSTATE(GRegs, int_cstat),
    VMSTATE(GRegs, int_enb), VMSTATE(GRegs, wstat),     VMSTATE(GRegs, comp), VMSTATE(GRegs, comp_add_incr),
};
// The global record and its registers carry the local ones' names; the stream tells them apart by position.
constexpr VMStateDescription gregs_vmstate{
    .name = "exynos4210.mct.lregs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = gregs_fields,
};

// count is saved next to the ptimer because the elapsed ticks are the difference between the two.
constexpr VMStateField gt_fields[] = {
    VMSTATE_STRUCT(Exynos4210MCTGT, reg, gregs_vmstate),
    VMSTATE(Exynos4210MCTGT, count),
    VMSTATE(Exynos4210MCTGT, curr_comp),
    VMSTATE(Exynos4210MCTGT, ptimer_frc),
};
constexpr VMStateDescription gt_vmstate{
    .name = "exynos4210.mct.lt",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = gt_fields,
};

// freq goes with the state so that the comparison in exynos4210_mct_update_freq still matches the
// rate the restored ptimers run at.
constexpr VMStateField exynos4210_mct_fields[] = {
    VMSTATE(Exynos4210MCT, reg_mct_cfg),
    VMSTATE_STRUCT(Exynos4210MCT, l_timer, lt_vmstate),
    VMSTATE_STRUCT(Exynos4210MCT, g_timer, gt_vmstate),
    VMSTATE(Exynos4210MCT, freq),
};
constexpr VMStateDescription exynos4210_mct_vmstate{
    .name = TYPE_EXYNOS4210_MCT,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<exynos4210_mct_post_load>,
    .fields = exynos4210_mct_fields,
};

void exynos4210_mct_class_init(DeviceClass* dc) {
    dc->reset = hook<exynos4210_mct_reset>;
    dc->vmsd = &exynos4210_mct_vmstate;
}

const TypeRegistration<Exynos4210MCT> exynos4210_mct_type{{
    .name = TYPE_EXYNOS4210_MCT,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_mct_init>,
    .class_init = hook<exynos4210_mct_class_init>,
}};

}  // namespace
}  // namespace zova
