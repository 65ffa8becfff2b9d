// PTimer: a down-counter computed from the virtual clock, with one host timer for the next zero crossing.

#include "machine/device/ptimer.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>

#include "base/async/clock.h"
#include "base/util/error_report.h"
#include "base/vmstate/vmstate.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/icount.h"
#include "machine/device/clock.h"

namespace zova {
namespace {

enum : uint8_t { PTIMER_STOPPED, PTIMER_PERIODIC, PTIMER_ONESHOT };

/// A periodic timer fires at most this often, in guest nanoseconds, unless guest time is deterministic.
constexpr uint64_t PTIMER_MIN_INTERVAL_NS = 10000;

using u128 = unsigned __int128;

bool has_policy(const PTimer* s, PTimerPolicy policy) { return s->policy_mask & policy; }

/// Whether the interval of `delta` periods of `period` ns is raised to the minimum. The product is taken in
/// 128 bits, so a large count at a slow period is never mistaken for a short interval.
bool rate_limited(const PTimer* s, uint64_t delta, uint64_t period) {
    return s->enabled == PTIMER_PERIODIC && u128(delta) * period < PTIMER_MIN_INTERVAL_NS && !icount_enabled() &&
           !ztest_enabled();
}

/// An informational line; the timer stays stopped.
void report_disabling(const char* message) {
    if (!ztest_enabled()) {
        fputs(message, stderr);
    }
}

void ptimer_trigger(PTimer* s) { s->callback(); }

/// `adjust` is 0 after a change by software, 1 at a tick after counting down and -1 at any other tick.
void ptimer_reload(PTimer* s, int adjust) {
    const bool suppress = adjust == 0 && has_policy(s, PTIMER_POLICY_TRIGGER_ONLY_ON_DECREMENT);
    if (s->delta == 0 && !has_policy(s, PTIMER_POLICY_NO_IMMEDIATE_TRIGGER) && !suppress) {
        ptimer_trigger(s);
    }
    // The callback may have changed the timer.
    uint64_t delta = s->delta;
    uint64_t period = s->period;
    uint32_t period_frac = s->period_frac;

    if (delta == 0 && !has_policy(s, PTIMER_POLICY_NO_IMMEDIATE_RELOAD)) {
        delta = s->delta = s->limit;
    }
    if (s->period == 0) {
        report_disabling("Timer with period zero, disabling\n");
        timer_cancel(&s->timer);
        s->enabled = PTIMER_STOPPED;
        return;
    }
    if (has_policy(s, PTIMER_POLICY_WRAP_AFTER_ONE_PERIOD) && adjust != -1) {
        delta += adjust;
    }
    if (delta == 0 && has_policy(s, PTIMER_POLICY_CONTINUOUS_TRIGGER) && s->enabled == PTIMER_PERIODIC &&
        s->limit == 0) {
        delta = 1;
    }
    if (delta == 0 && has_policy(s, PTIMER_POLICY_NO_IMMEDIATE_TRIGGER) && adjust != -1) {
        delta = 1;
    }
    if (delta == 0 && has_policy(s, PTIMER_POLICY_NO_IMMEDIATE_RELOAD) && s->enabled == PTIMER_PERIODIC &&
        s->limit != 0) {
        delta = 1;
    }
    if (delta == 0) {
        if (s->enabled == PTIMER_STOPPED) {
            return;
        }
        report_disabling("Timer with delta zero, disabling\n");
        timer_cancel(&s->timer);
        s->enabled = PTIMER_STOPPED;
        return;
    }

    if (rate_limited(s, delta, period)) {
        period = PTIMER_MIN_INTERVAL_NS / delta;
        period_frac = 0;
    }

    // Counting from the previous zero crossing keeps periodic ticks from drifting. In 128 bits, so that a large
    // count at a slow period cannot wrap into the past.
    s->last_event = s->next_event;
    u128 span = u128(delta) * period;
    if (period_frac) {
        span += (u128(delta) * period_frac) >> 32;
    }
    const __int128 next = __int128(s->last_event) + __int128(std::min<u128>(span, INT64_MAX));
    s->next_event = int64_t(std::min<__int128>(next, INT64_MAX));
    timer_arm_ns(&s->timer, s->next_event);
}

void ptimer_tick(PTimer* s) {
    bool trigger = true;
    ptimer_transaction_begin(s);
    if (s->enabled == PTIMER_ONESHOT) {
        s->delta = 0;
        s->enabled = PTIMER_STOPPED;
    } else {
        // -1: the tick came from a reload that was put off, or from a limit of 0.
        const int adjust = s->delta != 0 && s->limit != 0 ? 1 : -1;
        trigger = adjust == 1 || has_policy(s, PTIMER_POLICY_NO_IMMEDIATE_TRIGGER);
        s->delta = s->limit;
        ptimer_reload(s, adjust);
    }
    if (trigger) {
        ptimer_trigger(s);
    }
    ptimer_transaction_commit(s);
}

int ptimer_post_load(PTimer* s, int) {
    if (s->enabled > PTIMER_ONESHOT) {
        error_report_msg("ptimer: mode %u is not a timer mode", s->enabled);
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField ptimer_fields[] = {
    VMSTATE(PTimer, enabled), VMSTATE(PTimer, limit),      VMSTATE(PTimer, delta),      VMSTATE(PTimer, period_frac),
    VMSTATE(PTimer, period),  VMSTATE(PTimer, last_event), VMSTATE(PTimer, next_event), VMSTATE(PTimer, timer),
};

}  // namespace

const VMStateDescription vmstate_ptimer{
    .name = "ptimer",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<ptimer_post_load>,
    .fields = ptimer_fields,
};

PTimer* ptimer_init(Callback<void()> callback, uint8_t policy_mask) {
    assert(callback);
    auto* s = new PTimer;
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {ptimer_tick, s});
    s->policy_mask = policy_mask;
    s->callback = callback;
    // A counter of 0 found by software would trigger neither at once nor after a period.
    assert(!((policy_mask & PTIMER_POLICY_TRIGGER_ONLY_ON_DECREMENT) &&
             (policy_mask & PTIMER_POLICY_NO_IMMEDIATE_TRIGGER)));
    return s;
}

void ptimer_free(PTimer* s) { delete s; }

void ptimer_transaction_begin(PTimer* s) {
    assert(!s->in_transaction);
    s->in_transaction = true;
    s->need_reload = false;
}

void ptimer_transaction_commit(PTimer* s) {
    assert(s->in_transaction);
    // A trigger during the reload may change the timer again.
    while (s->need_reload && s->enabled) {
        s->need_reload = false;
        s->next_event = zova_clock_now_ns(ZovaClockType::Virtual);
        ptimer_reload(s, 0);
    }
    s->in_transaction = false;
}

uint64_t ptimer_get_count(PTimer* s) {
    if (!s->enabled || s->delta == 0) {
        return s->delta;
    }
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    const bool oneshot = s->enabled == PTIMER_ONESHOT;
    uint64_t counter = 0;

    // Late: the host timer has not run yet.
    if (now - s->next_event < 0) {
        uint64_t rem = s->next_event - now;
        uint64_t div = s->period;
        uint32_t frac = s->period_frac;
        if (!oneshot && rate_limited(s, s->delta, div)) {
            div = PTIMER_MIN_INTERVAL_NS / s->delta;
            frac = 0;
        }
        // Divide by the 64.32 period, rounding the divisor up so that the counter never reads high.
        const int shift = std::min(rem ? __builtin_clzll(rem) : 64, div ? __builtin_clzll(div) : 64);
        rem <<= shift;
        div <<= shift;
        if (shift >= 32) {
            div |= uint64_t(frac) << (shift - 32);
        } else {
            if (shift != 0) {
                div |= frac >> (32 - shift);
            }
            if (uint32_t(frac << shift)) {
                div += 1;
            }
        }
        // A timer that was running when its period became 0 has no rate to count at.
        if (div == 0) {
            return s->delta;
        }
        counter = rem / div;

        if (has_policy(s, PTIMER_POLICY_WRAP_AFTER_ONE_PERIOD) && !oneshot && s->delta == s->limit) {
            if (now == s->last_event) {
                if (counter == s->limit + 1) {
                    counter = 0;
                }
            } else if (counter == s->limit) {
                return 0;
            }
        }
    }
    if (has_policy(s, PTIMER_POLICY_NO_COUNTER_ROUND_DOWN) && now != s->last_event) {
        counter += 1;
    }
    return counter;
}

void ptimer_set_count(PTimer* s, uint64_t count) {
    assert(s->in_transaction);
    s->delta = count;
    if (s->enabled) {
        s->need_reload = true;
    }
}

void ptimer_run(PTimer* s, bool oneshot) {
    assert(s->in_transaction);
    const bool was_stopped = !s->enabled;
    if (was_stopped && s->period == 0) {
        report_disabling("Timer with period zero, disabling\n");
        return;
    }
    s->enabled = oneshot ? PTIMER_ONESHOT : PTIMER_PERIODIC;
    if (was_stopped) {
        s->need_reload = true;
    }
}

void ptimer_stop(PTimer* s) {
    assert(s->in_transaction);
    if (!s->enabled) {
        return;
    }
    s->delta = ptimer_get_count(s);
    timer_cancel(&s->timer);
    s->enabled = PTIMER_STOPPED;
    s->need_reload = false;
}

void ptimer_set_period(PTimer* s, int64_t period) {
    assert(s->in_transaction);
    s->delta = ptimer_get_count(s);
    s->period = period;
    s->period_frac = 0;
    if (s->enabled) {
        s->need_reload = true;
    }
}

void ptimer_set_period_from_clock(PTimer* s, const Clock* clk, unsigned divisor) {
    assert(s->in_transaction);
    s->delta = ptimer_get_count(s);
    // In units of 2^-32 ns, in 96 bits: the whole nanoseconds above, the fraction below.
    const u128 period = u128(clock_get(clk)) * divisor;
    s->period = int64_t(uint64_t(period >> 32));
    s->period_frac = uint32_t(period);
    if (s->enabled) {
        s->need_reload = true;
    }
}

void ptimer_set_freq(PTimer* s, uint32_t freq) {
    assert(s->in_transaction);
    assert(freq != 0);
    s->delta = ptimer_get_count(s);
    s->period = 1000000000 / freq;
    s->period_frac = uint32_t((uint64_t{1000000000} << 32) / freq);
    if (s->enabled) {
        s->need_reload = true;
    }
}

void ptimer_set_limit(PTimer* s, uint64_t limit, bool reload) {
    assert(s->in_transaction);
    s->limit = limit;
    if (reload) {
        s->delta = limit;
    }
    if (s->enabled && reload) {
        s->need_reload = true;
    }
}

uint64_t ptimer_get_limit(const PTimer* s) { return s->limit; }

}  // namespace zova
