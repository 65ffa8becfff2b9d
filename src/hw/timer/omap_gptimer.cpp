// The OMAP2 general-purpose timer: a 32-bit up-counter on its functional clock, through an optional prescaler,
// with auto-reload, a match event, two captures from the input pin and an output pin that pulses, toggles or
// follows the PWM default level. The counter is held as a value fixed at an instant, and one timer is armed for
// the overflow and one for the match.

#include "hw/timer/omap_gptimer.h"

#include <cstdio>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"

namespace zova {
namespace {

// Derives the present count on demand from val, time, rate and ticks_per_sec, and arms deadlines
// for the two events that must happen on their own. Changes to a running count go through
// omap_gp_timer_sync, then the new fields, then omap_gp_timer_update, which works out both
// deadlines again. omap_gp_timer_tick and omap_gp_timer_match run at those deadlines and drive the
// output pin, the interrupt and the wake-up line, while omap_gp_timer_input stores captures. Guest
// accesses of 16 bits are joined into whole registers through readh and writeh before they reach
// the register map.
constexpr int GPT_TCAR_IT = 1 << 2;
constexpr int GPT_OVF_IT = 1 << 1;
constexpr int GPT_MAT_IT = 1 << 0;

// The numbers equal the guest's 2-bit TRG field, so a TCLR write stores them untranslated. A field
// value of 3 matches no enumerator, and neither overflow nor match then triggers the pin.
enum Trigger { gpt_trigger_none = 0, gpt_trigger_overflow = 1, gpt_trigger_both = 2 };
enum Capture { gpt_capture_none = 0, gpt_capture_rising = 1, gpt_capture_falling = 2, gpt_capture_both = 3 };

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// The product is held in 128 bits: nanoseconds times a rate of 12000000 would outgrow 64 bits
// after about 26 minutes without a sync.
uint64_t muldiv(uint64_t a, uint64_t b, uint64_t c) { return uint64_t(static_cast<unsigned __int128>(a) * b / c); }

// An event that is not enabled leaves no trace in status. The line is raised for the first pending
// bit and stays up while others join it, until omap_gp_timer_status_cleared lowers it.
void omap_gp_timer_intr(OmapGpTimer* s, int it) {
    if (s->it_ena & it) {
        if (!s->status) {
            zova_irq_raise(s->irq);
        }
        s->status |= it;
    }
}

void omap_gp_timer_wake(OmapGpTimer* s, int it) {
    if (s->wu_ena & it) {
        zova_irq_pulse(s->wkup);
    }
}

void omap_gp_timer_out(OmapGpTimer* s, int level) {
    // out_val mirrors the line, so a level that is already driven is not sent again, and a pin set
    // as input is left alone.
    if (!s->inout && s->out_val != level) {
        s->out_val = level;
        zova_set_irq(s->out, level);
    }
}

// At rate 12000000 without the prescaler, 1000000 ns add 12000 to val. With the prescaler on and
// ptv 2, ticks_per_sec is 8000000000 and the same time adds 1500.
uint32_t omap_gp_timer_read(OmapGpTimer* s) {
    if (s->st && s->rate) {
        const uint64_t distance = uint64_t(now_ns() - s->time);
        const uint64_t count = uint64_t(s->val) + muldiv(distance, uint64_t(s->rate), uint64_t(s->ticks_per_sec));
        // The count stays at its maximum instead of wrapping. The wrap belongs to
        // omap_gp_timer_tick, which can run a little after the deadline and then sets the next
        // value.
        return count >= 0xffffffffull ? 0xffffffff : uint32_t(count);
    }
    return s->val;
}

void omap_gp_timer_sync(OmapGpTimer* s) {
    if (s->st) {
        s->val = omap_gp_timer_read(s);
        // Written after val, because omap_gp_timer_read measures from the old time.
        s->time = now_ns();
    }
}

void omap_gp_timer_update(OmapGpTimer* s) {
    if (s->st && s->rate) {
        // The distance to the overflow at 2 to the power 32. With val 0xffffff00 that is 256
        // ticks, or 21333 ns at rate 12000000 without the prescaler.
        const int64_t expires = int64_t(muldiv(0x100000000ull - s->val, uint64_t(s->ticks_per_sec), uint64_t(s->rate)));
        timer_arm_ns(&s->timer, s->time + expires);
        // A match value below val has already been passed in this period, so its timer is
        // cancelled. With auto-reload the next overflow sets val to load_val and the test is made
        // afresh.
        if (s->ce && s->match_val >= s->val) {
            const int64_t matches =
                int64_t(muldiv(s->match_val - s->val, uint64_t(s->ticks_per_sec), uint64_t(s->rate)));
            timer_arm_ns(&s->match, s->time + matches);
        } else {
            timer_cancel(&s->match);
        }
    } else {
        timer_cancel(&s->timer);
        timer_cancel(&s->match);
        // While the timer is stopped or its clock is off, an output pin rests at the default
        // level.
        omap_gp_timer_out(s, s->scpwm);
    }
}

void omap_gp_timer_trigger(OmapGpTimer* s) {
    if (s->pt) {
        omap_gp_timer_out(s, !s->out_val);  // toggle
    } else if (!s->inout) {
        // A pulse ends with the line low, so the mirror is set to match; otherwise a later
        // omap_gp_timer_out could skip a change that is needed.
        s->out_val = 0;
        zova_irq_pulse(s->out);  // pulse
    }
}

// val and time have to be set before the update at the end, which counts the next deadlines from
// them. A one-shot timer has st cleared, so that update cancels both timers and puts the pin back
// to scpwm after the trigger has acted.
void omap_gp_timer_tick(OmapGpTimer* s) {
    if (!s->ar) {
        s->st = 0;
        s->val = 0;
    } else {
        s->time = now_ns();
        s->val = s->load_val;
    }
    if (s->trigger == gpt_trigger_overflow || s->trigger == gpt_trigger_both) {
        omap_gp_timer_trigger(s);
    }
    omap_gp_timer_intr(s, GPT_OVF_IT);
    omap_gp_timer_wake(s, GPT_OVF_IT);
    omap_gp_timer_update(s);
}

// With toggling and both triggers this yields a PWM wave: for load_val 0xffffff00 and match_val
// 0xffffffc0 the pin flips 192 ticks after the reload and again at the overflow 64 ticks later.
// The match timer is not re-armed here; an update does that.
void omap_gp_timer_match(OmapGpTimer* s) {
    if (s->trigger == gpt_trigger_both) {
        omap_gp_timer_trigger(s);
    }
    omap_gp_timer_intr(s, GPT_MAT_IT);
    omap_gp_timer_wake(s, GPT_MAT_IT);
}

void omap_gp_timer_input(OmapGpTimer* s, int, int on) {
    int trigger = 0;
    switch (s->capture) {
    case gpt_capture_none: trigger = 0; break;
    case gpt_capture_rising: trigger = !s->in_val && on; break;
    case gpt_capture_falling: trigger = s->in_val && !on; break;
    case gpt_capture_both: trigger = (s->in_val == !on); break;
    }
    // Recorded even when capture is off, so that the first edge after it is turned on is judged
    // against the true earlier level.
    s->in_val = on;
    // Two values fit. Further edges are dropped until capt_num returns to 0, which happens when
    // the guest writes the TCAR bit to TISR, turns capture on from none, or resets the timer.
    if (s->inout && trigger && s->capt_num < 2) {
        s->capture_val[s->capt_num] = omap_gp_timer_read(s);
        // The comparison uses the slot just filled, before the increment. With capt2 0 the first
        // capture signals the event and the second is stored silently; with capt2 1 the first is
        // silent and the second signals.
        if (s->capt2 == s->capt_num++) {
            omap_gp_timer_intr(s, GPT_TCAR_IT);
            omap_gp_timer_wake(s, GPT_TCAR_IT);
        }
    }
}

// The sync has to use the old rate. Unlike a reload, the count then carries on from val, and the
// deadlines are recomputed for the new rate.
void omap_gp_timer_clk_update(OmapGpTimer* s, int, int on) {
    omap_gp_timer_sync(s);
    s->rate = on ? int64_t(omap_clk_rate(s->clk)) : 0;
    omap_gp_timer_update(s);
}

// TIOCP_CFG
constexpr BitField CFG_SOFTRESET{1};
constexpr BitField CFG_IDLEMODE{3, 2};
// TCLR
constexpr BitField TCLR_ST{0};
constexpr BitField TCLR_AR{1};
constexpr BitField TCLR_PTV{2, 3};
constexpr BitField TCLR_PRE{5};
constexpr BitField TCLR_CE{6};
constexpr BitField TCLR_SCPWM{7};
constexpr BitField TCLR_TCM{8, 2};
constexpr BitField TCLR_TRG{10, 2};
constexpr BitField TCLR_PT{12};
constexpr BitField TCLR_CAPT_MODE{13};
constexpr BitField TCLR_GPO_CFG{14};
// TSICR
constexpr BitField TSICR_SFT{1};
constexpr BitField TSICR_POSTED{2};

// The illegal setting is logged but still stored, since the value is returned unchanged.
uint32_t omap_gp_timer_cfg_check(OmapGpTimer*, hwaddr, uint32_t value) {
    if (CFG_IDLEMODE.get(value) == 3) {
        log_guest_error("omap_gp_timer_write: illegal IDLEMODE value in TIOCP_CFG\n");
    }
    return value;
}

void omap_gp_timer_cfg_written(OmapGpTimer* s, hwaddr, uint32_t, uint32_t value) {
    if (CFG_SOFTRESET.get(value)) {
        // Runs after the row has stored the value, so the reset also clears config and the
        // SOFTRESET bit reads back as 0.
        omap_gp_timer_reset_state(s);
    }
}

uint32_t omap_gp_timer_status_clear(OmapGpTimer* s, hwaddr, uint32_t value) {
    if (value & GPT_TCAR_IT) {
        // Acknowledging the capture event frees both capture slots for new edges.
        s->capt_num = 0;
    }
    return value;
}

// With status 3, writing 1 leaves 2 pending and the line stays up; writing 2 then empties status
// and lowers it. The test of old avoids lowering a line that had nothing pending.
void omap_gp_timer_status_cleared(OmapGpTimer* s, hwaddr, uint32_t old, uint32_t) {
    if (old && !s->status) {
        zova_irq_lower(s->irq);
    }
}

uint32_t omap_gp_timer_tclr(OmapGpTimer* s, hwaddr, uint32_t) {
    return uint32_t(TCLR_GPO_CFG.make(s->inout) | TCLR_CAPT_MODE.make(s->capt2) | TCLR_PT.make(s->pt) |
                    TCLR_TRG.make(s->trigger) | TCLR_TCM.make(s->capture) | TCLR_SCPWM.make(s->scpwm) |
                    TCLR_CE.make(s->ce) | TCLR_PRE.make(s->pre) | TCLR_PTV.make(s->ptv) | TCLR_AR.make(s->ar) |
                    TCLR_ST.make(s->st));
}

void omap_gp_timer_tclr_written(OmapGpTimer* s, hwaddr, uint32_t, uint32_t value) {
    omap_gp_timer_sync(s);
    s->inout = TCLR_GPO_CFG.get(value);
    s->capt2 = TCLR_CAPT_MODE.get(value);
    s->pt = TCLR_PT.get(value);
    s->trigger = TCLR_TRG.get(value);
    // Compared with the old mode, so it must stand before capture is overwritten. Switching
    // between two active modes keeps the slots already filled.
    if (s->capture == gpt_capture_none && TCLR_TCM.get(value) != gpt_capture_none) {
        s->capt_num = 0;
    }
    s->capture = TCLR_TCM.get(value);
    s->scpwm = TCLR_SCPWM.get(value);
    s->ce = TCLR_CE.get(value);
    s->pre = TCLR_PRE.get(value);
    s->ptv = TCLR_PTV.get(value);
    s->ar = TCLR_AR.get(value);
    s->st = TCLR_ST.get(value);
    if (s->inout && s->trigger != gpt_trigger_none) {
        log_guest_error("omap_gp_timer_write: GP timer pin must be an output for this trigger mode\n");
    }
    if (!s->inout && s->capture != gpt_capture_none) {
        log_guest_error("omap_gp_timer_write: GP timer pin must be an input for this capture mode\n");
    }
    // With no trigger the pin follows SCPWM at once, even while the counter runs; with a trigger a
    // running timer leaves the level to its events.
    if (s->trigger == gpt_trigger_none) {
        omap_gp_timer_out(s, s->scpwm);
    }
    // The nanoseconds in which rate ticks pass, stretched by the prescaler. It changes after the
    // sync, so past time keeps its old scale, and before the update, which divides by rate but
    // scales by this. It is 0 until the first TCLR write, which is harmless to the divisions
    // because st becomes 1 nowhere else.
    s->ticks_per_sec = s->pre ? int64_t(1000000000) << (s->ptv + 1) : 1000000000;
    omap_gp_timer_update(s);
}

uint32_t omap_gp_timer_counter(OmapGpTimer* s, hwaddr, uint32_t) { return omap_gp_timer_read(s); }

void omap_gp_timer_counter_written(OmapGpTimer* s, hwaddr, uint32_t, uint32_t value) {
    // No sync is needed, because the old count is replaced outright.
    s->time = now_ns();
    s->val = value;
    omap_gp_timer_update(s);
}

// The value written is ignored: the write itself loads the counter from load_val and starts a new
// period.
void omap_gp_timer_triggered(OmapGpTimer* s, hwaddr, uint32_t, uint32_t) {
    s->time = now_ns();
    s->val = s->load_val;
    omap_gp_timer_update(s);
}

// The counter is brought up to date before the match value changes.
uint32_t omap_gp_timer_match_sync(OmapGpTimer* s, hwaddr, uint32_t value) {
    omap_gp_timer_sync(s);
    return value;
}

// Depends on the sync made before the write. If val still held 0 while the count had reached 5000,
// a new match value of 3000 would be armed in the past and fire; with val at 5000 it is cancelled.
void omap_gp_timer_match_written(OmapGpTimer* s, hwaddr, uint32_t, uint32_t) { omap_gp_timer_update(s); }

uint32_t omap_gp_timer_tsicr(OmapGpTimer* s, hwaddr, uint32_t) { return uint32_t(TSICR_POSTED.make(s->posted)); }

void omap_gp_timer_tsicr_written(OmapGpTimer* s, hwaddr, uint32_t, uint32_t value) {
    // Stored before the reset is considered, so a write that also sets SFT ends with posted at 1,
    // the reset value.
    s->posted = TSICR_POSTED.get(value);
    if (TSICR_SFT.get(value)) {
        omap_gp_timer_reset_state(s);
    }
}

constexpr uint32_t RO = ~uint32_t{0};

// TLDR has no hook, so a new load value waits for the next overflow or a write to TTGR. TIER and
// TWER accept the low three bits, the three events defined above.
constexpr RegisterRow<OmapGpTimer> omap_gp_timer_rows[] = {
    {.offset = 0x00, .name = "TIDR", .reset = 0x21, .ro = RO},
    {.offset = 0x10,
     .name = "TIOCP_CFG",
     .field = register_field<&OmapGpTimer::config>,
     .ro = ~0x33du,
     .pre_write = omap_gp_timer_cfg_check,
     .post_write = omap_gp_timer_cfg_written},
    {.offset = 0x14, .name = "TISTAT", .reset = 1, .ro = RO},  // reset done
    {.offset = 0x18,
     .name = "TISR",
     .field = register_field<&OmapGpTimer::status>,
     .w1c = RO,
     .pre_write = omap_gp_timer_status_clear,
     .post_write = omap_gp_timer_status_cleared},
    {.offset = 0x1c, .name = "TIER", .field = register_field<&OmapGpTimer::it_ena>, .ro = ~0x7u},
    {.offset = 0x20, .name = "TWER", .field = register_field<&OmapGpTimer::wu_ena>, .ro = ~0x7u},
    {.offset = 0x24, .name = "TCLR", .post_write = omap_gp_timer_tclr_written, .post_read = omap_gp_timer_tclr},
    {.offset = 0x28, .name = "TCRR", .post_write = omap_gp_timer_counter_written, .post_read = omap_gp_timer_counter},
    {.offset = 0x2c, .name = "TLDR", .field = register_field<&OmapGpTimer::load_val>},
    {.offset = 0x30, .name = "TTGR", .reset = 0xffffffff, .post_write = omap_gp_timer_triggered},
    {.offset = 0x34, .name = "TWPS", .ro = RO},
    {.offset = 0x38,
     .name = "TMAR",
     .field = register_field<&OmapGpTimer::match_val>,
     .pre_write = omap_gp_timer_match_sync,
     .post_write = omap_gp_timer_match_written},
    {.offset = 0x3c, .name = "TCAR1", .field = register_field<&OmapGpTimer::capture_val, 0>, .ro = RO},
    {.offset = 0x40, .name = "TSICR", .post_write = omap_gp_timer_tsicr_written, .post_read = omap_gp_timer_tsicr},
    {.offset = 0x44, .name = "TCAR2", .field = register_field<&OmapGpTimer::capture_val, 1>, .ro = RO},
};
static_assert(register_rows_valid(omap_gp_timer_rows));

constexpr RegisterMap<OmapGpTimer> omap_gp_timer_map{
    .rows = omap_gp_timer_rows,
    .read_prefix = "omap_gp_timer_readw",
    .write_prefix = "omap_gp_timer_write",
};

uint32_t omap_gp_timer_readw(OmapGpTimer* s, hwaddr addr) { return register_map_read(omap_gp_timer_map, s, addr, 4); }

void omap_gp_timer_write(OmapGpTimer* s, hwaddr addr, uint32_t value) {
    register_map_write(omap_gp_timer_map, s, addr, value, 4);
}

uint64_t omap_gp_timer_readfn(OmapGpTimer* s, hwaddr addr, unsigned size) {
    switch (size) {
    case 1: return omap_badwidth_read32(s, addr);
    case 2:
        // The low half has to be read first: it reads the whole register and latches the upper
        // half. For a count of 0x0001ffff it returns 0xffff, and the high half then returns 1 even
        // if the counter has moved on to 0x00020000. The latch is shared by the registers, so a
        // pair must not be interleaved with another.
        if (addr & 2) {
            return s->readh;
        } else {
            const uint32_t value = omap_gp_timer_readw(s, addr);
            s->readh = uint16_t(value >> 16);
            return value & 0xffff;
        }
    default: return omap_gp_timer_readw(s, addr);
    }
}

void omap_gp_timer_writefn(OmapGpTimer* s, hwaddr addr, uint64_t value, unsigned size) {
    switch (size) {
    case 1: omap_badwidth_write32(s, addr, value); return;
    case 2:
        // Writes go low half first as well. The low half is held in writeh without effect, and the
        // high half completes the value and writes it at the word's own offset.
        if (addr & 2) {
            omap_gp_timer_write(s, addr & ~hwaddr(2), uint32_t(value << 16) | s->writeh);
        } else {
            s->writeh = uint16_t(value);
        }
        return;
    default: omap_gp_timer_write(s, addr, uint32_t(value)); return;
    }
}

constexpr MemoryRegionOps omap_gp_timer_ops{
    .read = hook<omap_gp_timer_readfn>,
    .write = hook<omap_gp_timer_writefn>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

// Serves creation, the SoC reset and both soft reset bits. rate and the clock listener are left
// alone, because the source clock goes on whatever the guest resets.
void omap_gp_timer_reset_state(OmapGpTimer* s) {
    timer_cancel(&s->timer);
    timer_cancel(&s->match);
    s->config = 0;
    s->status = 0;
    s->it_ena = 0;
    s->wu_ena = 0;
    s->inout = 0;
    s->capt2 = 0;
    s->capt_num = 0;
    s->pt = 0;
    s->trigger = gpt_trigger_none;
    s->capture = gpt_capture_none;
    s->scpwm = 0;
    s->ce = 0;
    s->pre = 0;
    s->ptv = 0;
    s->ar = 0;
    s->st = 0;
    s->posted = 1;
    s->val = 0x00000000;
    s->load_val = 0x00000000;
    s->capture_val[0] = 0x00000000;
    s->capture_val[1] = 0x00000000;
    s->match_val = 0x00000000;
    // With st 0 this drops an output pin to the default level 0. On a fresh record out_val is
    // already 0, so out, which is still null, is not touched.
    omap_gp_timer_update(s);
}

OmapGpTimerPtr omap_gp_timer_create(OmapTargetAgent* ta, IRQ* irq, OmapClk* fclk, OmapClk*) {
    OmapGpTimerPtr owner(new OmapGpTimer);
    OmapGpTimer* s = owner.get();
    s->ta = ta;
    s->irq = irq;
    s->clk = fclk;
    // Both timers have to be set up before the reset below, which cancels them.
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {omap_gp_timer_tick, s});
    timer_setup(&s->match, ZovaClockType::Virtual, SCALE_NS, {omap_gp_timer_match, s});
    s->in = zova_allocate_irq({omap_gp_timer_input, s}, 0);
    omap_gp_timer_reset_state(s);
    s->clk_change = zova_allocate_irq({omap_gp_timer_clk_update, s}, 0);
    omap_clk_add_listener(s->clk, s->clk_change);
    s->rate = int64_t(omap_clk_rate(s->clk));
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_gp_timer_ops, s, "omap.gptimer",
                                omap_l4ta_region_size(ta, 0));
    omap_l4_attach(ta, 0, &s->iomem);
    return owner;
}

void omap_gp_timer_free(OmapGpTimer* s) {
    timer_cancel(&s->timer);
    timer_cancel(&s->match);
    // The listener is removed before its line is freed, so a clock change cannot signal a freed
    // line.
    omap_clk_remove_listener(s->clk, s->clk_change);
    zova_free_irq(s->clk_change);
    zova_free_irq(s->in);
    omap_block_retire(s, {&s->iomem});
}

}  // namespace zova
