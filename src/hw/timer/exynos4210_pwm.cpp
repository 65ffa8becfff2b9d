// The Exynos4210 PWM timers used as plain down-counters: five 32-bit timers behind two prescalers and
// per-timer dividers, with count buffers, manual update, auto-reload and one interrupt enable and status
// register. No PWM output is produced; the compare buffers are only stored.

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Guest register writes set the dividers, count buffers and control word, and each ptimer then
// counts down until its callback runs the tick function. The tick records the expiry in the shared
// status word, may raise that timer's interrupt, and either reloads from the count buffer or
// clears the start bit. Writing the status bit back lowers the line. Register writes and reset
// change a ptimer only inside a transaction on it, and init has to create the ptimers before
// either can run.
constexpr const char* TYPE_EXYNOS4210_PWM = "exynos4210.pwm";
constexpr unsigned EXYNOS4210_PWM_TIMERS_NUM = 5;
constexpr uint32_t PWM_SOURCE_HZ = 24'000'000;

enum Reg : hwaddr { TCFG0 = 0x00, TCFG1 = 0x04, TCON = 0x08, TCNTB0 = 0x0c, TCNTO4 = 0x40, TINT_CSTAT = 0x44 };

// Timer 0 has bits 0 to 3, then a gap of four bits, so timers 1 to 4 start at bits 8, 12, 16 and
// 20.
constexpr uint32_t tcon_base(unsigned id) { return id == 0 ? 0 : 4 * id + 4; }
constexpr uint32_t tcon_start(unsigned id) { return 1u << tcon_base(id); }
constexpr uint32_t tcon_manual_update(unsigned id) { return 1u << (tcon_base(id) + 1); }
// Timer 4's auto-reload bit sits two above its start bit, not three as for the others.
constexpr uint32_t tcon_auto_reload(unsigned id) { return id == 4 ? 1u << 22 : 1u << (tcon_base(id) + 3); }
static_assert(tcon_start(4) == 1u << 20 && tcon_manual_update(4) == 1u << 21);

constexpr uint32_t TINT_ENABLE_MASK = 0x1f;
// Bits 5 to 9, one per timer, directly above the five enable bits.
constexpr uint32_t TINT_STATUS_MASK = 0x3e0;
constexpr uint32_t tint_status(unsigned id) { return 1u << (id + 5); }

struct Exynos4210Pwm;

struct Exynos4210PwmTimer {
    uint32_t id = 0;
    IRQ* irq = nullptr;
    // Zero is a rate the divider code never yields, so the first reset always programs the ptimer.
    uint32_t freq = 0;
    PTimerPtr ptimer;
    uint32_t reg_tcntb = 0;
    uint32_t reg_tcmpb = 0;
    Exynos4210Pwm* parent = nullptr;
};

struct Exynos4210Pwm : SysBusDevice {
    MemoryRegion iomem;
    uint32_t reg_tcfg[2] = {};
    uint32_t reg_tcon = 0;
    uint32_t reg_tint_cstat = 0;
    std::array<Exynos4210PwmTimer, EXYNOS4210_PWM_TIMERS_NUM> timer;
};

/// Called inside the timer's transaction.
void exynos4210_pwm_update_freq(Exynos4210Pwm* s, unsigned id) {
    // Timers 0 and 1 share the low prescaler byte; timers 2 to 4 share the next one.
    const uint32_t prescaler = id < 2 ? s->reg_tcfg[0] & 0xff : (s->reg_tcfg[0] >> 8) & 0xff;
    const uint32_t mux = (s->reg_tcfg[1] >> (4 * id)) & 0xf;
    // A divider of 2^15 or more leaves no whole hertz; the slowest rate stands for it.
    const uint64_t divisor = uint64_t(prescaler + 1) << mux;
    // With a prescaler byte of 1 and a mux of 2, the divisor is 2 << 2 = 8 and the timer runs at 3
    // MHz.
    const uint32_t freq = uint32_t(std::max<uint64_t>(PWM_SOURCE_HZ / divisor, 1));
    Exynos4210PwmTimer& t = s->timer[id];
    if (t.freq != freq) {
        t.freq = freq;
        ptimer_set_freq(t.ptimer.get(), freq);
    }
}

void exynos4210_pwm_tick(Exynos4210PwmTimer* t) {
    Exynos4210Pwm* s = t->parent;
    const unsigned id = t->id;
    // The status bit is set even when the interrupt is masked, so a guest can poll for expiry.
    s->reg_tint_cstat |= tint_status(id);
    if (s->reg_tint_cstat & (1u << id)) {
        zova_irq_raise(t->irq);
    }
    // Each run is a one-shot, so the buffer is read afresh at every expiry and a value written
    // during a countdown takes effect in the next period.
    if (s->reg_tcon & tcon_auto_reload(id)) {
        ptimer_set_count(t->ptimer.get(), t->reg_tcntb);
        ptimer_run(t->ptimer.get(), true);
    } else {
        // Clearing the start bit lets the guest see that the countdown ended, and makes its next
        // write of 1 a rising edge that starts the timer again.
        s->reg_tcon &= ~tcon_start(id);
        ptimer_stop(t->ptimer.get());
    }
}

uint64_t exynos4210_pwm_read(Exynos4210Pwm* s, hwaddr offset, unsigned) {
    switch (offset) {
    case TCFG0:
    case TCFG1: return s->reg_tcfg[offset >> 2];
    case TCON: return s->reg_tcon;
    case TINT_CSTAT: return s->reg_tint_cstat;
    // This offset would decode below as a compare buffer of timer 4, so it needs its own case.
    case TCNTO4: return ptimer_get_count(s->timer[4].ptimer.get());
    default:
        // Timer registers repeat every 12 bytes as buffer, compare, count: offset 0x1c is 0x10
        // past the first, giving index 1 and remainder 4, the compare buffer of timer 1.
        if (offset >= TCNTB0 && offset < TCNTO4 + 4) {
            const size_t index = (offset - TCNTB0) / 0xc;
            switch ((offset - TCNTB0) % 0xc) {
            case 0: return s->timer[index].reg_tcntb;
            case 4: return s->timer[index].reg_tcmpb;
            case 8: return ptimer_get_count(s->timer[index].ptimer.get());
            default: break;
            }
        }
        log_guest_error("exynos4210.pwm: bad read offset %016lx", uint64_t(offset));
        return 0;
    }
}

void exynos4210_pwm_write(Exynos4210Pwm* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case TCFG0:
    case TCFG1:
        s->reg_tcfg[offset >> 2] = value;
        for (unsigned i = 0; i < EXYNOS4210_PWM_TIMERS_NUM; i++) {
            ptimer_transaction_begin(s->timer[i].ptimer.get());
            exynos4210_pwm_update_freq(s, i);
            ptimer_transaction_commit(s->timer[i].ptimer.get());
        }
        return;
    case TCON:
        // The new control word is in place before the countdowns commit, so that a timer started at a count
        // of 0 expires against it.
        for (unsigned i = 0; i < EXYNOS4210_PWM_TIMERS_NUM; i++) {
            PTimer* t = s->timer[i].ptimer.get();
            ptimer_transaction_begin(t);
            // Comparing the same masked bit in the new and old words detects an edge. Writing 0x3
            // over 0 loads timer 0 and then starts it; writing 0x3 again does nothing, and another
            // manual load needs the bit cleared first. The load comes before the start so that the
            // run begins from the new count.
            if ((value & tcon_manual_update(i)) > (s->reg_tcon & tcon_manual_update(i))) {
                ptimer_set_count(t, s->timer[i].reg_tcntb);
            }
            if ((value & tcon_start(i)) > (s->reg_tcon & tcon_start(i))) {
                ptimer_run(t, true);
            }
            if ((value & tcon_start(i)) < (s->reg_tcon & tcon_start(i))) {
                ptimer_stop(t);
            }
        }
        // If a commit came first, a one-shot expiry would clear its start bit in the old word and
        // this store would set it again.
        s->reg_tcon = value;
        for (unsigned i = 0; i < EXYNOS4210_PWM_TIMERS_NUM; i++) {
            ptimer_transaction_commit(s->timer[i].ptimer.get());
        }
        return;
    case TINT_CSTAT: {
        // Enable bits are replaced, while a status bit is cleared by writing 1 and kept by writing
        // 0. With 0x21 held, writing 0x21 leaves 0x01 and lowers timer 0's line; writing 0x01
        // leaves it pending.
        const uint32_t new_val =
            ((s->reg_tint_cstat & TINT_STATUS_MASK) | (value & TINT_ENABLE_MASK)) & ~(value & TINT_STATUS_MASK);
        for (unsigned i = 0; i < EXYNOS4210_PWM_TIMERS_NUM; i++) {
            if ((s->reg_tint_cstat & tint_status(i)) && !(new_val & tint_status(i))) {
                zova_irq_lower(s->timer[i].irq);
            }
        }
        s->reg_tint_cstat = new_val;
        return;
    }
    default:
        // Count offsets such as 0x14 have remainder 8 and reach the log, since counts are
        // read-only. A buffer write leaves the running count alone.
        if (offset >= TCNTB0 && offset < TCNTO4) {
            const size_t index = (offset - TCNTB0) / 0xc;
            switch ((offset - TCNTB0) % 0xc) {
            case 0: s->timer[index].reg_tcntb = value; return;
            case 4: s->timer[index].reg_tcmpb = value; return;
            default: break;
            }
        }
        log_guest_error("exynos4210.pwm: bad write offset %016lx", uint64_t(offset));
        return;
    }
}

constexpr MemoryRegionOps exynos4210_pwm_ops{
    .read = hook<exynos4210_pwm_read>,
    .write = hook<exynos4210_pwm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void exynos4210_pwm_reset(Exynos4210Pwm* s) {
    // Both prescaler bytes become 1, so with zero dividers every timer runs at 12 MHz. These must
    // be set before the loop, which derives the rates from them.
    s->reg_tcfg[0] = 0x0101;
    s->reg_tcfg[1] = 0;
    s->reg_tcon = 0;
    s->reg_tint_cstat = 0;
    for (unsigned i = 0; i < EXYNOS4210_PWM_TIMERS_NUM; i++) {
        Exynos4210PwmTimer& t = s->timer[i];
        t.reg_tcmpb = 0;
        t.reg_tcntb = 0;
        ptimer_transaction_begin(t.ptimer.get());
        exynos4210_pwm_update_freq(s, i);
        ptimer_stop(t.ptimer.get());
        ptimer_transaction_commit(t.ptimer.get());
        // The status is clear, so a line raised before the reset falls.
        zova_irq_lower(t.irq);
    }
}

void exynos4210_pwm_init(Exynos4210Pwm* s) {
    for (unsigned i = 0; i < EXYNOS4210_PWM_TIMERS_NUM; i++) {
        Exynos4210PwmTimer* t = &s->timer[i];
        sysbus_init_irq(s, &t->irq);
        // The callback keeps a pointer into the device's own array, so the device must not move
        // once initialised.
        t->ptimer.reset(ptimer_init([t] { exynos4210_pwm_tick(t); }, 0));
        t->id = i;
        t->parent = s;
    }
    memory_region_init_with_ops(&s->iomem, s, &exynos4210_pwm_ops, s, "exynos4210-pwm", 0x50);
    sysbus_init_mmio(s, &s->iomem);
}

// The interrupt and parent pointers are left out because init sets them on the receiving side.
constexpr VMStateField exynos4210_pwm_timer_fields[] = {
    VMSTATE(Exynos4210PwmTimer, id),        VMSTATE(Exynos4210PwmTimer, freq),      VMSTATE(Exynos4210PwmTimer, ptimer),
    VMSTATE(Exynos4210PwmTimer, reg_tcntb), VMSTATE(Exynos4210PwmTimer, reg_tcmpb),
};
constexpr VMStateDescription exynos4210_pwm_timer_vmstate{
    .name = "exynos4210.pwm.pwm",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = exynos4210_pwm_timer_fields,
};

// Each timer keeps its own number, which picks its bits of the control and status registers: one past the five
// shifted them out of the word.
int exynos4210_pwm_post_load(Exynos4210Pwm* s, int) {
    for (unsigned i = 0; i < EXYNOS4210_PWM_TIMERS_NUM; i++) {
        // Requiring the slot's own index also rejects swapped or duplicate numbers: id 1 in slot 0
        // would set timer 1's status while driving timer 0's line.
        if (s->timer[i].id != i) {
            return -EINVAL;
        }
    }
    return 0;
}

constexpr VMStateField exynos4210_pwm_fields[] = {
    VMSTATE(Exynos4210Pwm, reg_tcfg),
    VMSTATE(Exynos4210Pwm, reg_tcon),
    VMSTATE(Exynos4210Pwm, reg_tint_cstat),
    VMSTATE_STRUCT(Exynos4210Pwm, timer, exynos4210_pwm_timer_vmstate),
};
constexpr VMStateDescription exynos4210_pwm_vmstate{
    .name = TYPE_EXYNOS4210_PWM,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<exynos4210_pwm_post_load>,
    .fields = exynos4210_pwm_fields,
};

void exynos4210_pwm_class_init(DeviceClass* dc) {
    dc->reset = hook<exynos4210_pwm_reset>;
    dc->vmsd = &exynos4210_pwm_vmstate;
}

const TypeRegistration<Exynos4210Pwm> exynos4210_pwm_type{{
    .name = TYPE_EXYNOS4210_PWM,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_pwm_init>,
    .class_init = hook<exynos4210_pwm_class_init>,
}};

}  // namespace
}  // namespace zova
