// The OMAP2 general-purpose timer: a 32-bit up-counter on its functional clock, through an optional prescaler,
// with auto-reload, a match event, two captures from the input pin and an output pin that pulses, toggles or
// follows the PWM default level. The counter is held as a value fixed at an instant, and one timer is armed for
// the overflow and one for the match.

#include "hw/timer/omap_gptimer.h"

#include <cstdio>

#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "hw/misc/omap_l4.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

constexpr int GPT_TCAR_IT = 1 << 2;
constexpr int GPT_OVF_IT = 1 << 1;
constexpr int GPT_MAT_IT = 1 << 0;

enum Trigger { gpt_trigger_none = 0, gpt_trigger_overflow = 1, gpt_trigger_both = 2 };
enum Capture { gpt_capture_none = 0, gpt_capture_rising = 1, gpt_capture_falling = 2, gpt_capture_both = 3 };

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

uint64_t muldiv(uint64_t a, uint64_t b, uint64_t c) { return uint64_t(static_cast<unsigned __int128>(a) * b / c); }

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
    if (!s->inout && s->out_val != level) {
        s->out_val = level;
        zova_set_irq(s->out, level);
    }
}

uint32_t omap_gp_timer_read(OmapGpTimer* s) {
    if (s->st && s->rate) {
        const uint64_t distance = uint64_t(now_ns() - s->time);
        const uint64_t count = uint64_t(s->val) + muldiv(distance, uint64_t(s->rate), uint64_t(s->ticks_per_sec));
        return count >= 0xffffffffull ? 0xffffffff : uint32_t(count);
    }
    return s->val;
}

void omap_gp_timer_sync(OmapGpTimer* s) {
    if (s->st) {
        s->val = omap_gp_timer_read(s);
        s->time = now_ns();
    }
}

void omap_gp_timer_update(OmapGpTimer* s) {
    if (s->st && s->rate) {
        const int64_t expires = int64_t(muldiv(0x100000000ull - s->val, uint64_t(s->ticks_per_sec), uint64_t(s->rate)));
        timer_arm_ns(&s->timer, s->time + expires);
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
        omap_gp_timer_out(s, s->scpwm);
    }
}

void omap_gp_timer_trigger(OmapGpTimer* s) {
    if (s->pt) {
        omap_gp_timer_out(s, !s->out_val);  // toggle
    } else if (!s->inout) {
        s->out_val = 0;
        zova_irq_pulse(s->out);  // pulse
    }
}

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
    s->in_val = on;
    if (s->inout && trigger && s->capt_num < 2) {
        s->capture_val[s->capt_num] = omap_gp_timer_read(s);
        if (s->capt2 == s->capt_num++) {
            omap_gp_timer_intr(s, GPT_TCAR_IT);
            omap_gp_timer_wake(s, GPT_TCAR_IT);
        }
    }
}

void omap_gp_timer_clk_update(OmapGpTimer* s, int, int on) {
    omap_gp_timer_sync(s);
    s->rate = on ? int64_t(omap_clk_rate(s->clk)) : 0;
    omap_gp_timer_update(s);
}

uint32_t omap_gp_timer_readw(OmapGpTimer* s, hwaddr addr) {
    switch (addr) {
    case 0x00: return 0x21;                           // TIDR
    case 0x10: return uint32_t(uint16_t(s->config));  // TIOCP_CFG
    case 0x14: return 1;                              // TISTAT: reset done
    case 0x18: return uint32_t(s->status);            // TISR
    case 0x1c: return uint32_t(s->it_ena);            // TIER
    case 0x20: return uint32_t(s->wu_ena);            // TWER
    case 0x24:                                        // TCLR
        return uint32_t((s->inout << 14) | (s->capt2 << 13) | (s->pt << 12) | (s->trigger << 10) | (s->capture << 8) |
                        (s->scpwm << 7) | (s->ce << 6) | (s->pre << 5) | (s->ptv << 2) | (s->ar << 1) | s->st);
    case 0x28: return omap_gp_timer_read(s);     // TCRR
    case 0x2c: return s->load_val;               // TLDR
    case 0x30: return 0xffffffff;                // TTGR
    case 0x34: return 0x00000000;                // TWPS
    case 0x38: return s->match_val;              // TMAR
    case 0x3c: return s->capture_val[0];         // TCAR1
    case 0x40: return uint32_t(s->posted << 2);  // TSICR
    case 0x44: return s->capture_val[1];         // TCAR2
    default: log_guest_error("%s: Bad register %#08lx\n", "omap_gp_timer_readw", uint64_t(addr)); return 0;
    }
}

void omap_gp_timer_write(OmapGpTimer* s, hwaddr addr, uint32_t value) {
    switch (addr) {
    case 0x00:
    case 0x14:
    case 0x34:
    case 0x3c:
    case 0x44: log_guest_error("%s: Read-only register %#08lx\n", "omap_gp_timer_write", uint64_t(addr)); return;
    case 0x10:  // TIOCP_CFG
        s->config = int16_t(value & 0x33d);
        if (((value >> 3) & 3) == 3) {
            log_guest_error("%s: illegal IDLEMODE value in TIOCP_CFG\n", "omap_gp_timer_write");
        }
        if (value & 2) {  // soft reset
            omap_gp_timer_reset_state(s);
        }
        return;
    case 0x18:  // TISR
        if (value & GPT_TCAR_IT) {
            s->capt_num = 0;
        }
        if (s->status && !(s->status &= ~int(value))) {
            zova_irq_lower(s->irq);
        }
        return;
    case 0x1c: s->it_ena = int(value & 7); return;  // TIER
    case 0x20: s->wu_ena = int(value & 7); return;  // TWER
    case 0x24:                                      // TCLR
        omap_gp_timer_sync(s);
        s->inout = (value >> 14) & 1;
        s->capt2 = (value >> 13) & 1;
        s->pt = (value >> 12) & 1;
        s->trigger = (value >> 10) & 3;
        if (s->capture == gpt_capture_none && ((value >> 8) & 3) != gpt_capture_none) {
            s->capt_num = 0;
        }
        s->capture = (value >> 8) & 3;
        s->scpwm = (value >> 7) & 1;
        s->ce = (value >> 6) & 1;
        s->pre = (value >> 5) & 1;
        s->ptv = (value >> 2) & 7;
        s->ar = (value >> 1) & 1;
        s->st = (value >> 0) & 1;
        if (s->inout && s->trigger != gpt_trigger_none) {
            log_guest_error("%s: GP timer pin must be an output for this trigger mode\n", "omap_gp_timer_write");
        }
        if (!s->inout && s->capture != gpt_capture_none) {
            log_guest_error("%s: GP timer pin must be an input for this capture mode\n", "omap_gp_timer_write");
        }
        if (s->trigger == gpt_trigger_none) {
            omap_gp_timer_out(s, s->scpwm);
        }
        s->ticks_per_sec = s->pre ? int64_t(1000000000) << (s->ptv + 1) : 1000000000;
        omap_gp_timer_update(s);
        return;
    case 0x28:  // TCRR
        s->time = now_ns();
        s->val = value;
        omap_gp_timer_update(s);
        return;
    case 0x2c: s->load_val = value; return;  // TLDR
    case 0x30:                               // TTGR
        s->time = now_ns();
        s->val = s->load_val;
        omap_gp_timer_update(s);
        return;
    case 0x38:  // TMAR
        omap_gp_timer_sync(s);
        s->match_val = value;
        omap_gp_timer_update(s);
        return;
    case 0x40:  // TSICR
        s->posted = (value >> 2) & 1;
        if (value & 2) {  // soft reset
            omap_gp_timer_reset_state(s);
        }
        return;
    default: log_guest_error("%s: Bad register %#08lx\n", "omap_gp_timer_write", uint64_t(addr)); return;
    }
}

uint64_t omap_gp_timer_readfn(OmapGpTimer* s, hwaddr addr, unsigned size) {
    switch (size) {
    case 1: return omap_badwidth_read32(s, addr);
    case 2:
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
    omap_gp_timer_update(s);
}

OmapGpTimerPtr omap_gp_timer_create(OmapTargetAgent* ta, IRQ* irq, OmapClk* fclk, OmapClk*) {
    OmapGpTimerPtr owner(new OmapGpTimer);
    OmapGpTimer* s = owner.get();
    s->ta = ta;
    s->irq = irq;
    s->clk = fclk;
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
    omap_clk_remove_listener(s->clk, s->clk_change);
    zova_free_irq(s->clk_change);
    zova_free_irq(s->in);
    omap_block_retire(s, {&s->iomem});
}

}  // namespace zova
