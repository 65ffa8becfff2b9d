// The OMAP310 timers: one down-counter with a reload value, a prescaler and auto-reload, read from the virtual
// clock, behind three register layouts: the MPU timers, the watchdog with its unlock sequence, and the OS timer.

#include "hw/timer/omap1_timer.h"

#include <algorithm>
#include <utility>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/misc/omap_clk.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Keeps the count as val, fixed at the instant time, and works out the present count from the
// virtual clock on demand, so nothing runs per tick. Code that starts, stops or re-scales a
// running count follows one order: omap_timer_sync folds the elapsed time into val under the old
// settings, the fields change, and omap_timer_update reloads and arms or cancels the deadline. At
// the deadline omap_timer_tick does the same around omap_timer_fire, which pulses the interrupt.
// The register hooks translate the bits of three layouts into these shared fields. The init
// functions set up the timer, reset the record and then read the clock rate, in that order.
int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// A one-shot period up to this is fired at once rather than timed.
constexpr int64_t SHORT_PERIOD_NS = 1000000000 >> 10;

// Elapsed virtual time is divided by the prescaler, 2 to the power ptv + 1, and then turned into
// ticks. With rate 12000000, ptv 0 and 1000000 ns gone by, distance is 500000 and 6000 ticks come
// off val. A stopped timer, or one whose rate is 0, keeps its stored val.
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
    // Moves after val is computed, since omap_timer_read measures from the old time; the other way
    // round the elapsed ticks would be lost. It moves on a stopped timer too, so that a later
    // start does not count the idle time.
    timer->time = now_ns();
}

// Starts a running timer over from reset_val, whatever val held, but leaves val alone on a stopped
// one, so the guest can still read where it halted. The deadline is counted from time, so a
// running timer has to be synced first.
void omap_timer_update(OmapMpuTimer* timer) {
    if (timer->enable && timer->st && timer->rate) {
        timer->val = timer->reset_val;
        // A load of 0 still takes one period of the prescaled clock, so that auto-reload never re-arms at once.
        const uint64_t cycles = std::max<uint64_t>(timer->reset_val, 1) << (timer->ptv + 1);
        // With reset_val 31337, ptv 0 and rate 12000000, cycles is 62674 and the deadline falls
        // 5222833 ns after time. The product needs 128 bits, as cycles alone can take 40.
        const int64_t expires = int64_t(static_cast<unsigned __int128>(cycles) * 1000000000 / uint64_t(timer->rate));
        // A one-shot period this short would fire before the guest could see it: fire it now. Blocks without
        // a bottom half time it like any other.
        if (expires > SHORT_PERIOD_NS || timer->ar || !timer->tick) {
            timer_arm_ns(&timer->timer, timer->time + expires);
        } else {
            // With reset_val 100, ptv 0 and rate 12000000 the period is 16666 ns, under the limit
            // of 976562 ns, so a one-shot start comes here and omap_timer_fire runs as a bottom
            // half.
            bh_schedule(timer->tick);
        }
    } else {
        timer_cancel(&timer->timer);
    }
}

// The bottom half calls this without omap_timer_tick around it, so it must itself leave a one-shot
// timer stopped at 0. An auto-reload timer keeps st, which lets the update in omap_timer_tick arm
// it again.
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
    // Sets time to now, the base of the next deadline. The update has to come after the firing,
    // which clears st on a one-shot timer and so makes the update cancel instead of re-arm.
    omap_timer_sync(timer);
    omap_timer_fire(timer);
    omap_timer_update(timer);
}

// Ticks up to now are counted at the old rate, so the sync precedes the new one. With the clock
// off, rate 0 holds the count; a timer that is still started begins again from reset_val when the
// clock returns.
void omap_timer_clk_update(OmapMpuTimer* timer, int, int on) {
    omap_timer_sync(timer);
    timer->rate = on ? int64_t(omap_clk_rate(timer->clk)) : 0;
    omap_timer_update(timer);
}

void omap_timer_clk_setup(OmapMpuTimer* timer) {
    timer->clk_change = zova_allocate_irq({omap_timer_clk_update, timer}, 0);
    omap_clk_add_listener(timer->clk, timer->clk_change);
    // Filled in without an update, which is enough because the init functions reset the record
    // first, leaving st at 0.
    timer->rate = int64_t(omap_clk_rate(timer->clk));
}

// What the timer registered, for the owner of the record it is part of.
void omap_timer_unregister(OmapMpuTimer* timer) {
    timer_cancel(&timer->timer);
    timer->tick.reset();
    // The listener goes before the line it would signal is freed, and the pointer is nulled so
    // that it does not dangle.
    omap_clk_remove_listener(timer->clk, timer->clk_change);
    zova_free_irq(std::exchange(timer->clk_change, nullptr));
}

// Has to run before the first reset, which cancels the timer and, for the watchdog, takes clk.
void omap_timer_setup(OmapMpuTimer* s, IRQ* irq, OmapClk* clk) {
    s->irq = irq;
    s->clk = clk;
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {omap_timer_tick, s});
}

constexpr uint32_t RO = ~uint32_t{0};

// ---- MPU timers ----

constexpr BitField CNTL_ST{0};
constexpr BitField CNTL_AR{1};
// Three bits from bit 2, so ptv runs from 0 to 7 and the divisor from 2 to 256.
constexpr BitField CNTL_PTV{2, 3};
constexpr BitField CNTL_CLOCK_ENABLE{5};

uint32_t omap_mpu_timer_cntl_read(OmapMpuTimer* s, hwaddr, uint32_t) {
    return uint32_t(CNTL_CLOCK_ENABLE.make(uint32_t(s->enable)) | CNTL_PTV.make(uint32_t(s->ptv)) |
                    CNTL_AR.make(uint32_t(s->ar)) | CNTL_ST.make(uint32_t(s->st)));
}

// A value of 0x2f sets ST, AR and the clock enable with ptv 3, a division by 16. The sync comes
// first because the elapsed time was spent under the old prescaler and run state. Writing this
// register while the timer stays running restarts the count from reset_val.
void omap_mpu_timer_cntl_written(OmapMpuTimer* s, hwaddr, uint32_t, uint32_t value) {
    omap_timer_sync(s);
    s->enable = int(CNTL_CLOCK_ENABLE.get(value));
    s->ptv = int(CNTL_PTV.get(value));
    s->ar = int(CNTL_AR.get(value));
    s->st = int(CNTL_ST.get(value));
    omap_timer_update(s);
}

uint32_t omap_timer_count_read(OmapMpuTimer* s, hwaddr, uint32_t) { return omap_timer_read(s); }

// LOAD_TIM has no write hook: a new load waits in reset_val until omap_timer_update next reloads,
// at an expiry or at a control or clock change.
constexpr RegisterRow<OmapMpuTimer> omap_mpu_timer_rows[] = {
    {.offset = 0x00,
     .name = "CNTL_TIMER",
     .post_write = omap_mpu_timer_cntl_written,
     .post_read = omap_mpu_timer_cntl_read},
    {.offset = 0x04, .name = "LOAD_TIM", .field = register_field<&OmapMpuTimer::reset_val>, .no_read = true},
    {.offset = 0x08, .name = "READ_TIM", .ro = RO, .post_read = omap_timer_count_read},
};
static_assert(register_rows_valid(omap_mpu_timer_rows));

constexpr RegisterMap<OmapMpuTimer> omap_mpu_timer_map{
    .rows = omap_mpu_timer_rows, .read_prefix = "omap_mpu_timer_read", .write_prefix = "omap_mpu_timer_write"};

constexpr MemoryRegionOps omap_mpu_timer_ops = register_map_ops<omap_mpu_timer_map, omap_access32>;

// ---- Watchdog ----

constexpr BitField WD_CNTL_FREE{1};
constexpr BitField WD_CNTL_ST{7};
constexpr BitField WD_CNTL_AR{8};
constexpr BitField WD_CNTL_PTV{9, 3};
constexpr BitField WD_MODE_WATCHDOG{15};
constexpr BitField WD_MODE_KEY{0, 8};
constexpr uint8_t WD_DISABLE_FIRST = 0xf5, WD_DISABLE_SECOND = 0xa0;

uint32_t omap_wd_timer_cntl_read(OmapWatchdogTimer* s, hwaddr, uint32_t) {
    return uint32_t(WD_CNTL_PTV.make(uint32_t(s->timer.ptv)) | WD_CNTL_AR.make(uint32_t(s->timer.ar)) |
                    WD_CNTL_ST.make(uint32_t(s->timer.st)) | WD_CNTL_FREE.make(uint32_t(s->free)));
}

void omap_wd_timer_cntl_written(OmapWatchdogTimer* s, hwaddr, uint32_t, uint32_t value) {
    // The elapsed ticks have to be counted before ptv changes, as in the MPU layout.
    omap_timer_sync(&s->timer);
    s->timer.ptv = int(WD_CNTL_PTV.get(value));
    s->timer.ar = int(WD_CNTL_AR.get(value));
    s->timer.st = int(WD_CNTL_ST.get(value));
    s->free = int(WD_CNTL_FREE.get(value));
    omap_timer_update(&s->timer);
}

uint32_t omap_wd_timer_count_read(OmapWatchdogTimer* s, hwaddr, uint32_t) { return omap_timer_read(&s->timer); }

void omap_wd_timer_load_written(OmapWatchdogTimer* s, hwaddr, uint32_t, uint32_t value) {
    // Limited to 16 bits, and used at the next reload; a count in progress goes on undisturbed.
    s->timer.reset_val = value & 0xffff;
}

uint32_t omap_wd_timer_mode_read(OmapWatchdogTimer* s, hwaddr, uint32_t) {
    return uint32_t(WD_MODE_WATCHDOG.make(uint32_t(s->mode)));
}

// Setting the mode bit makes it a watchdog; it turns back into a timer only after the two keys in turn.
void omap_wd_timer_mode_written(OmapWatchdogTimer* s, hwaddr, uint32_t, uint32_t value) {
    const int watchdog = int(WD_MODE_WATCHDOG.get(value));
    // The clock is taken on the change from timer to watchdog alone, so setting the bit again does
    // not take it twice against the single omap_clk_put below.
    if (!s->mode && watchdog) {
        omap_clk_take(s->timer.clk);
    }
    s->mode |= watchdog;
    // last_wr is the low byte of the previous mode write. Writing 0x00f5 and then 0x00a0 clears
    // mode and releases the clock. After 0xf5 a different second key, even another 0xf5, requests
    // a system reset, and does so whether or not mode is set.
    if (s->last_wr == WD_DISABLE_FIRST) {
        if (WD_MODE_KEY.get(value) == WD_DISABLE_SECOND) {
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
    // Stored last, since the check above needs the previous write.
    s->last_wr = uint8_t(value);
}

constexpr RegisterRow<OmapWatchdogTimer> omap_wd_timer_rows[] = {
    {.offset = 0x00,
     .name = "CNTL_TIMER",
     .post_write = omap_wd_timer_cntl_written,
     .post_read = omap_wd_timer_cntl_read},
    {.offset = 0x04,
     .name = "READ_TIMER",  // LOAD_TIMER when written
     .post_write = omap_wd_timer_load_written,
     .post_read = omap_wd_timer_count_read},
    {.offset = 0x08,
     .name = "TIMER_MODE",
     .post_write = omap_wd_timer_mode_written,
     .post_read = omap_wd_timer_mode_read},
};
static_assert(register_rows_valid(omap_wd_timer_rows));

constexpr RegisterMap<OmapWatchdogTimer> omap_wd_timer_map{
    .rows = omap_wd_timer_rows, .read_prefix = "omap_wd_timer_read", .write_prefix = "omap_wd_timer_write"};

constexpr MemoryRegionOps omap_wd_timer_ops = register_map_ops<omap_wd_timer_map, omap_access16>;

// ---- OS timer ----

constexpr BitField OS_CR_ST{0};
constexpr BitField OS_CR_RELOAD{1};  // starts the count again from TVR
constexpr BitField OS_CR_IT_ENA{2};
constexpr BitField OS_CR_AR{3};
constexpr uint32_t OS_TVR_KEPT = 0x00ffffff;

// RELOAD acts at the moment of the write and is not stored, so it reads as 0.
uint32_t omap_os_timer_cr_read(OmapMpuTimer* s, hwaddr, uint32_t) {
    return uint32_t(OS_CR_AR.make(uint32_t(s->ar)) | OS_CR_IT_ENA.make(uint32_t(s->it_ena)) |
                    OS_CR_ST.make(uint32_t(s->st)));
}

// ar and it_ena can change without disturbing a running count, because omap_timer_fire looks at
// them at expiry. Writing the same ST again without RELOAD leaves the deadline where it was.
void omap_os_timer_cr_written(OmapMpuTimer* s, hwaddr, uint32_t, uint32_t value) {
    s->ar = int(OS_CR_AR.get(value));
    s->it_ena = int(OS_CR_IT_ENA.get(value));
    if (s->st != int(OS_CR_ST.get(value)) || OS_CR_RELOAD.get(value)) {
        omap_timer_sync(s);
        // This layout has a single start bit, while the shared code wants both enable and st
        // before it counts, so the two move together.
        s->enable = int(OS_CR_ST.get(value));
        s->st = int(OS_CR_ST.get(value));
        omap_timer_update(s);
    }
}

constexpr RegisterRow<OmapMpuTimer> omap_os_timer_rows[] = {
    {.offset = 0x00, .name = "TVR", .field = register_field<&OmapMpuTimer::reset_val>, .ro = ~OS_TVR_KEPT},
    {.offset = 0x04, .name = "TCR", .ro = RO, .post_read = omap_timer_count_read},
    {.offset = 0x08, .name = "CR", .post_write = omap_os_timer_cr_written, .post_read = omap_os_timer_cr_read},
};
static_assert(register_rows_valid(omap_os_timer_rows));

// The registers repeat every 0x800 bytes.
constexpr RegisterMap<OmapMpuTimer> omap_os_timer_map{
    .rows = omap_os_timer_rows,
    .read_prefix = "omap_os_timer_read",
    .write_prefix = "omap_os_timer_write",
    .window = 0x800,
};

constexpr MemoryRegionOps omap_os_timer_ops = register_map_ops<omap_os_timer_map, omap_access32>;

}  // namespace

void omap_mpu_timer_reset(OmapMpuTimer* s) {
    timer_cancel(&s->timer);
    s->enable = 0;
    s->reset_val = 31337;
    s->val = 0;
    s->ptv = 0;
    s->ar = 0;
    s->st = 0;
    // The MPU layout has no interrupt enable bit, so this must be 1 for omap_timer_fire to pulse
    // the line.
    s->it_ena = 1;
}

OmapMpuTimerPtr omap_mpu_timer_init(MemoryRegion* system_memory, hwaddr base, IRQ* irq, OmapClk* clk) {
    OmapMpuTimerPtr owner(new OmapMpuTimer);
    OmapMpuTimer* s = owner.get();
    omap_timer_setup(s, irq, clk);
    // Having a bottom half is what lets omap_timer_update fire a short one-shot period at once.
    // The watchdog and the OS timer leave tick null.
    s->tick = main_loop_bh_create({omap_timer_fire, s}, "omap_timer_fire");
    omap_mpu_timer_reset(s);
    omap_timer_clk_setup(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_mpu_timer_ops, s, "omap-mpu-timer", 0x100);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return owner;
}

void omap_wd_timer_reset(OmapWatchdogTimer* s) {
    timer_cancel(&s->timer.timer);
    // A set mode goes with a taken clock. A fresh record has mode 0 and takes the clock here; a
    // reset of a timer that is already a watchdog must not take it again.
    if (!s->mode) {
        omap_clk_take(s->timer.clk);
    }
    s->mode = 1;
    s->free = 1;
    s->reset = 0;
    // No register hook of the watchdog writes enable or it_ena, so without these two lines it
    // would neither count nor interrupt.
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
    // The ops receive the whole watchdog record, not the timer inside it, because the register
    // hooks expect OmapWatchdogTimer.
    memory_region_init_with_ops(&s->timer.iomem, nullptr, &omap_wd_timer_ops, s, "omap-wd-timer", 0x100);
    memory_region_attach_subregion(system_memory, base, &s->timer.iomem);
    return owner;
}

void omap_os_timer_reset(OmapMpuTimer* s) {
    timer_cancel(&s->timer);
    s->enable = 0;
    // The OS timer starts with its interrupt off, and the guest turns it on through CR.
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
    // The callbacks and the clock listener are detached before the record is handed over for
    // retirement, so that they no longer lead to it.
    omap_timer_unregister(s);
    omap_block_retire(s, {&s->iomem});
}

void omap_wd_timer_free(OmapWatchdogTimer* s) {
    omap_timer_unregister(&s->timer);
    omap_block_retire(s, {&s->timer.iomem});
}

}  // namespace zova
