// PTimer: the down-counter that devices' timers are built on. It keeps no ticking state: it computes the
// counter from the virtual clock when read, and arms one host timer for the next time it reaches zero.
//
// Changes are made inside a transaction, so that the writes of one register access cause one recomputation:
//
//     ptimer_transaction_begin(s->timer.get());
//     ptimer_set_limit(s->timer.get(), value, true);
//     ptimer_run(s->timer.get(), false);
//     ptimer_transaction_commit(s->timer.get());
//
// The device's callback always runs inside a transaction. Main loop, big lock.

#pragma once

#include <cstdint>
#include <memory>

#include "base/async/timer.h"
#include "base/util/callback.h"
#include "base/vmstate/field_types.h"

namespace zova {

struct Clock;

/// How a model's counter behaves at the corners. 0 is the default behaviour.
enum PTimerPolicy : uint8_t {
    /// 0 lasts one more period before the counter wraps.
    PTIMER_POLICY_WRAP_AFTER_ONE_PERIOD = 1 << 0,
    /// A periodic timer with limit 0 triggers once per period instead of stopping.
    PTIMER_POLICY_CONTINUOUS_TRIGGER = 1 << 1,
    /// A counter of 0 does not trigger when it is reloaded.
    PTIMER_POLICY_NO_IMMEDIATE_TRIGGER = 1 << 2,
    /// A counter of 0 is not replaced by the limit at a reload.
    PTIMER_POLICY_NO_IMMEDIATE_RELOAD = 1 << 3,
    /// Reads give one more than the rounded-down value, except at the instant of a reload.
    PTIMER_POLICY_NO_COUNTER_ROUND_DOWN = 1 << 4,
    /// Only counting down to 0 triggers; finding 0 after a change by software does not.
    PTIMER_POLICY_TRIGGER_ONLY_ON_DECREMENT = 1 << 5,
};

struct PTimer {
    uint8_t enabled = 0;  ///< 0 stopped, 1 periodic, 2 one-shot.
    uint64_t limit = 0;
    uint64_t delta = 0;        ///< The counter while stopped; the value at the last reload while running.
    uint32_t period_frac = 0;  ///< In units of 2^-32 ns.
    int64_t period = 0;        ///< Whole nanoseconds.
    int64_t last_event = 0;
    int64_t next_event = 0;
    uint8_t policy_mask = 0;
    Timer timer;
    Callback<void()> callback;
    bool in_transaction = false;
    bool need_reload = false;
};

extern const VMStateDescription vmstate_ptimer;

PTimer* ptimer_init(Callback<void()> callback, uint8_t policy_mask);
void ptimer_free(PTimer* s);

struct PTimerFree {
    void operator()(PTimer* s) const { ptimer_free(s); }
};
/// How a device holds its timer: `PTimerPtr timer;` and `VMSTATE(State, timer)`.
using PTimerPtr = std::unique_ptr<PTimer, PTimerFree>;

template <>
struct VMStateType<PTimer> : VMStateDescribedBy<vmstate_ptimer> {};

void ptimer_transaction_begin(PTimer* s);
void ptimer_transaction_commit(PTimer* s);

// These are called inside a transaction.

void ptimer_set_count(PTimer* s, uint64_t count);
void ptimer_run(PTimer* s, bool oneshot);
void ptimer_stop(PTimer* s);
void ptimer_set_period(PTimer* s, int64_t period);
/// Counts at the clock's frequency divided by `divisor`.
void ptimer_set_period_from_clock(PTimer* s, const Clock* clk, unsigned divisor);
void ptimer_set_freq(PTimer* s, uint32_t freq);
/// With `reload` the counter is also set to the limit.
void ptimer_set_limit(PTimer* s, uint64_t limit, bool reload);

// These may be called at any time.

uint64_t ptimer_get_count(PTimer* s);
uint64_t ptimer_get_limit(const PTimer* s);

}  // namespace zova
