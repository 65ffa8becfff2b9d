// The OMAP310 timers: one down-counter with a reload value, a prescaler and auto-reload, read from the virtual
// clock, behind three register layouts: the MPU timers, the watchdog with its unlock sequence, and the OS timer.

#include "hw/timer/omap1_timer.h"

#include <algorithm>
#include <utility>

#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "machine/device/irq.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// A one-shot period up to this is fired at once rather than timed.
constexpr int64_t SHORT_PERIOD_NS = 1000000000 >> 10;

uint32_t omap_timer_read(OmapMpuTimer* timer) {
    if (timer->st && timer->enable && timer->rate) {
        const uint64_t distance = uint64_t(now_ns() - timer->time) >> (timer->ptv + 1);
        const uint64_t elapsed =
            uint64_t(static_cast<unsigned __int128>(distance) * uint64_t(timer->rate) / 1000000000);
        return uint32_t(timer->val - elapsed);
    }
    return timer->val;
}

void omap_timer_sync(OmapMpuTimer* timer) {
    timer->val = omap_timer_read(timer);
    timer->time = now_ns();
}

void omap_timer_update(OmapMpuTimer* timer) {
    if (timer->enable && timer->st && timer->rate) {
        timer->val = timer->reset_val;
        // A load of 0 still takes one period of the prescaled clock, so that auto-reload never re-arms at once.
        const uint64_t cycles = std::max<uint64_t>(timer->reset_val, 1) << (timer->ptv + 1);
        const int64_t expires = int64_t(static_cast<unsigned __int128>(cycles) * 1000000000 / uint64_t(timer->rate));
        // A one-shot period this short would fire before the guest could see it: fire it now. Blocks without
        // a bottom half time it like any other.
        if (expires > SHORT_PERIOD_NS || timer->ar || !timer->tick) {
            timer_arm_ns(&timer->timer, timer->time + expires);
        } else {
            bh_schedule(timer->tick);
        }
    } else {
        timer_cancel(&timer->timer);
    }
}

void omap_timer_fire(OmapMpuTimer* timer) {
    if (!timer->ar) {
        timer->val = 0;
        timer->st = 0;
    }
    if (timer->it_ena) {
        zova_irq_pulse(timer->irq);  // edge-triggered
    }
}

void omap_timer_tick(OmapMpuTimer* timer) {
    omap_timer_sync(timer);
    omap_timer_fire(timer);
    omap_timer_update(timer);
}

void omap_timer_clk_update(OmapMpuTimer* timer, int, int on) {
    omap_timer_sync(timer);
    timer->rate = on ? int64_t(omap_clk_rate(timer->clk)) : 0;
    omap_timer_update(timer);
}

void omap_timer_clk_setup(OmapMpuTimer* timer) {
    timer->clk_change = zova_allocate_irq({omap_timer_clk_update, timer}, 0);
    omap_clk_add_listener(timer->clk, timer->clk_change);
    timer->rate = int64_t(omap_clk_rate(timer->clk));
}

// What the timer registered, for the owner of the record it is part of.
void omap_timer_unregister(OmapMpuTimer* timer) {
    timer_cancel(&timer->timer);
    timer->tick.reset();
    omap_clk_remove_listener(timer->clk, timer->clk_change);
    zova_free_irq(std::exchange(timer->clk_change, nullptr));
}

void omap_timer_setup(OmapMpuTimer* s, IRQ* irq, OmapClk* clk) {
    s->irq = irq;
    s->clk = clk;
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {omap_timer_tick, s});
}

// ---- MPU timers ----

uint64_t omap_mpu_timer_read(OmapMpuTimer* s, hwaddr addr, unsigned size) {
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    switch (addr) {
    case 0x00: return uint32_t((s->enable << 5) | (s->ptv << 2) | (s->ar << 1) | s->st);  // CNTL_TIMER
    case 0x04: break;                                                                     // LOAD_TIM
    case 0x08: return omap_timer_read(s);                                                 // READ_TIM
    default: break;
    }
    log_guest_error("omap_mpu_timer_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_mpu_timer_write(OmapMpuTimer* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size != 4) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    switch (addr) {
    case 0x00:  // CNTL_TIMER
        omap_timer_sync(s);
        s->enable = (value >> 5) & 1;
        s->ptv = (value >> 2) & 7;
        s->ar = (value >> 1) & 1;
        s->st = value & 1;
        omap_timer_update(s);
        return;
    case 0x04: s->reset_val = uint32_t(value); return;  // LOAD_TIM
    case 0x08:                                          // READ_TIM
        log_guest_error("omap_mpu_timer_write: Read-only register %#08lx\n", uint64_t(addr));
        return;
    default: log_guest_error("omap_mpu_timer_write: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

constexpr MemoryRegionOps omap_mpu_timer_ops{
    .read = hook<omap_mpu_timer_read>,
    .write = hook<omap_mpu_timer_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// ---- Watchdog ----

uint64_t omap_wd_timer_read(OmapWatchdogTimer* s, hwaddr addr, unsigned size) {
    if (size != 2) {
        return omap_badwidth_read16(s, addr);
    }
    switch (addr) {
    case 0x00:  // CNTL_TIMER
        return uint32_t((s->timer.ptv << 9) | (s->timer.ar << 8) | (s->timer.st << 7) | (s->free << 1));
    case 0x04: return omap_timer_read(&s->timer);  // READ_TIMER
    case 0x08: return uint32_t(s->mode << 15);     // TIMER_MODE
    default: break;
    }
    log_guest_error("omap_wd_timer_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_wd_timer_write(OmapWatchdogTimer* s, hwaddr addr, uint64_t value, unsigned size) {
    if (size != 2) {
        omap_badwidth_write16(s, addr, value);
        return;
    }
    switch (addr) {
    case 0x00:  // CNTL_TIMER
        omap_timer_sync(&s->timer);
        s->timer.ptv = (value >> 9) & 7;
        s->timer.ar = (value >> 8) & 1;
        s->timer.st = (value >> 7) & 1;
        s->free = (value >> 1) & 1;
        omap_timer_update(&s->timer);
        return;
    case 0x04: s->timer.reset_val = value & 0xffff; return;  // LOAD_TIMER
    case 0x08:                                               // TIMER_MODE
        if (!s->mode && ((value >> 15) & 1)) {
            omap_clk_take(s->timer.clk);
        }
        s->mode |= (value >> 15) & 1;
        if (s->last_wr == 0xf5) {
            if ((value & 0xff) == 0xa0) {
                if (s->mode) {
                    s->mode = 0;
                    omap_clk_put(s->timer.clk);
                }
            } else {
                // The unlock sequence was broken: the watchdog resets the machine.
                s->reset = 1;
                zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
            }
        }
        s->last_wr = uint8_t(value);
        return;
    default: log_guest_error("omap_wd_timer_write: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

constexpr MemoryRegionOps omap_wd_timer_ops{
    .read = hook<omap_wd_timer_read>,
    .write = hook<omap_wd_timer_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// ---- OS timer ----

uint64_t omap_os_timer_read(OmapMpuTimer* s, hwaddr addr, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    if (size != 4) {
        return omap_badwidth_read32(s, addr);
    }
    switch (offset) {
    case 0x00: return s->reset_val;                                       // TVR
    case 0x04: return omap_timer_read(s);                                 // TCR
    case 0x08: return uint32_t((s->ar << 3) | (s->it_ena << 2) | s->st);  // CR
    default: break;
    }
    log_guest_error("omap_os_timer_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

void omap_os_timer_write(OmapMpuTimer* s, hwaddr addr, uint64_t value, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    if (size != 4) {
        omap_badwidth_write32(s, addr, value);
        return;
    }
    switch (offset) {
    case 0x00: s->reset_val = value & 0x00ffffff; return;  // TVR
    case 0x04:                                             // TCR
        log_guest_error("omap_os_timer_write: Read-only register %#08lx\n", uint64_t(addr));
        return;
    case 0x08:  // CR
        s->ar = (value >> 3) & 1;
        s->it_ena = (value >> 2) & 1;
        if (s->st != int(value & 1) || (value & 2)) {
            omap_timer_sync(s);
            s->enable = value & 1;
            s->st = value & 1;
            omap_timer_update(s);
        }
        return;
    default: log_guest_error("omap_os_timer_write: Bad register %#08lx\n", uint64_t(addr)); return;
    }
}

constexpr MemoryRegionOps omap_os_timer_ops{
    .read = hook<omap_os_timer_read>,
    .write = hook<omap_os_timer_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

}  // namespace

void omap_mpu_timer_reset(OmapMpuTimer* s) {
    timer_cancel(&s->timer);
    s->enable = 0;
    s->reset_val = 31337;
    s->val = 0;
    s->ptv = 0;
    s->ar = 0;
    s->st = 0;
    s->it_ena = 1;
}

OmapMpuTimerPtr omap_mpu_timer_init(MemoryRegion* system_memory, hwaddr base, IRQ* irq, OmapClk* clk) {
    OmapMpuTimerPtr owner(new OmapMpuTimer);
    OmapMpuTimer* s = owner.get();
    omap_timer_setup(s, irq, clk);
    s->tick = main_loop_bh_create({omap_timer_fire, s}, "omap_timer_fire");
    omap_mpu_timer_reset(s);
    omap_timer_clk_setup(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_mpu_timer_ops, s, "omap-mpu-timer", 0x100);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return owner;
}

void omap_wd_timer_reset(OmapWatchdogTimer* s) {
    timer_cancel(&s->timer.timer);
    if (!s->mode) {
        omap_clk_take(s->timer.clk);
    }
    s->mode = 1;
    s->free = 1;
    s->reset = 0;
    s->timer.enable = 1;
    s->timer.it_ena = 1;
    s->timer.reset_val = 0xffff;
    s->timer.val = 0;
    s->timer.st = 0;
    s->timer.ptv = 0;
    s->timer.ar = 0;
    omap_timer_update(&s->timer);
}

OmapWatchdogTimerPtr omap_wd_timer_init(MemoryRegion* system_memory, hwaddr base, IRQ* irq, OmapClk* clk) {
    OmapWatchdogTimerPtr owner(new OmapWatchdogTimer);
    OmapWatchdogTimer* s = owner.get();
    omap_timer_setup(&s->timer, irq, clk);
    omap_wd_timer_reset(s);
    omap_timer_clk_setup(&s->timer);
    memory_region_init_with_ops(&s->timer.iomem, nullptr, &omap_wd_timer_ops, s, "omap-wd-timer", 0x100);
    memory_region_attach_subregion(system_memory, base, &s->timer.iomem);
    return owner;
}

void omap_os_timer_reset(OmapMpuTimer* s) {
    timer_cancel(&s->timer);
    s->enable = 0;
    s->it_ena = 0;
    s->reset_val = 0x00ffffff;
    s->val = 0;
    s->st = 0;
    s->ptv = 0;
    s->ar = 1;
}

OmapMpuTimerPtr omap_os_timer_init(MemoryRegion* system_memory, hwaddr base, IRQ* irq, OmapClk* clk) {
    OmapMpuTimerPtr owner(new OmapMpuTimer);
    OmapMpuTimer* s = owner.get();
    omap_timer_setup(s, irq, clk);
    omap_os_timer_reset(s);
    omap_timer_clk_setup(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_os_timer_ops, s, "omap-os-timer", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return owner;
}

void omap_mpu_timer_free(OmapMpuTimer* s) {
    omap_timer_unregister(s);
    omap_block_retire(s, {&s->iomem});
}

void omap_wd_timer_free(OmapWatchdogTimer* s) {
    omap_timer_unregister(&s->timer);
    omap_block_retire(s, {&s->timer.iomem});
}

}  // namespace zova
