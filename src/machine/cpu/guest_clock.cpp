// Guest ticks and the guest clock, and the saved state of guest time.

#include "machine/cpu/guest_clock.h"

#include <cerrno>

#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/util/never_destroyed.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/clock_state.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/icount.h"
#include "machine/cpu/vcpu.h"

namespace zova {
namespace {

constinit NeverDestroyed<GuestClockState> clock_state;

int64_t host_ticks() { return __builtin_ia32_rdtsc(); }

/// Under instruction counting it is the vCPU thread that runs the virtual clock's timers, and its budget that depends
/// on them.
void timer_notify_hook(ZovaClockType type) {
    if (!icount_enabled() || type != ZovaClockType::Virtual) {
        main_loop_wakeup();
    } else if (in_vcpu_thread()) {
        // Only a slice in progress has a budget to cut short; between slices the loop works the next one out afresh.
        // There a kick would only cost the vCPU its next turn, and under replay, where an expired timer waits for
        // its checkpoint behind instructions of the log, every turn: the instructions would never run.
        if (current_cpu()->running) {
            vcpu_kick(current_cpu());
        }
    } else if (CPU* cpu = first_cpu()) {
        async_run_on_cpu(cpu, [](CPU*) {});  // A kick alone would not get an idle thread out of its wait.
    }
}

using State = GuestClockState;

bool icount_needed(State*) { return icount_enabled(); }
bool warp_timer_needed(State* s) { return s->icount_warp_timer.list != nullptr; }
bool adjust_timers_needed(State* s) { return s->icount_rt_timer.list != nullptr; }
bool shift_needed(State*) { return use_icount == IcountMode::Adaptive; }

/// A timer that this side has not set up cannot be loaded.
template <bool (*Needed)(State*)>
int refuse_unless(State* s) {
    return Needed(s) ? 0 : -EINVAL;
}

int shift_post_load(State* s, int) {
    return s->icount_time_shift >= 0 && s->icount_time_shift <= MAX_ICOUNT_SHIFT ? 0 : -EINVAL;
}

constexpr VMStateField warp_timer_fields[] = {VMSTATE(State, vm_clock_warp_start), VMSTATE(State, icount_warp_timer)};
constexpr VMStateDescription warp_timer_vmstate{
    .name = "timer/icount/warp_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = hook<refuse_unless<warp_timer_needed>>,
    .needed = hook<warp_timer_needed>,
    .fields = warp_timer_fields,
};

constexpr VMStateField adjust_timers_fields[] = {VMSTATE(State, icount_rt_timer), VMSTATE(State, icount_vm_timer)};
constexpr VMStateDescription adjust_timers_vmstate{
    .name = "timer/icount/timers",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = hook<refuse_unless<adjust_timers_needed>>,
    .needed = hook<adjust_timers_needed>,
    .fields = adjust_timers_fields,
};

constexpr VMStateField shift_fields[] = {VMSTATE(State, icount_time_shift), VMSTATE(State, last_delta)};
constexpr VMStateDescription shift_vmstate{
    .name = "timer/icount/shift",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hook<shift_post_load>,
    .needed = hook<shift_needed>,
    .fields = shift_fields,
};

constexpr VMStateField icount_fields[] = {VMSTATE(State, zova_icount_bias), VMSTATE(State, zova_icount)};
constexpr const VMStateDescription* icount_subsections[] = {&warp_timer_vmstate, &adjust_timers_vmstate,
                                                            &shift_vmstate};
constexpr VMStateDescription icount_vmstate{
    .name = "timer/icount",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<icount_needed>,
    .fields = icount_fields,
    .subsections = icount_subsections,
};

constexpr VMStateField timer_fields[] = {
    VMSTATE(State, cpu_ticks_offset),
    VMSTATE_UNUSED(8),
    VMSTATE(State, cpu_clock_offset).since(2),
};
constexpr const VMStateDescription* timer_subsections[] = {&icount_vmstate};
constexpr VMStateDescription timer_vmstate{
    .name = "timer",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = timer_fields,
    .subsections = timer_subsections,
};

void set_ticking(bool on) {
    ClockWriteGuard writing;
    GuestClockState& s = timers_state;
    if (s.ticks_enabled != on) {
        const int64_t sign = on ? -1 : 1;
        s.cpu_ticks_offset += sign * host_ticks();
        shared_store(s.cpu_clock_offset, s.cpu_clock_offset + sign * host_monotonic_ns());
        shared_store(s.ticks_enabled, on);
    }
}

}  // namespace

constinit GuestClockState& timers_state = *clock_state;

void guest_clock_init() {
    cpu_clock_hooks = {
        .virtual_clock_ns = cpus_virtual_clock_ns,
        .cpu_clock_ns = cpu_clock_get_ns,
        .timers_notify = timer_notify_hook,
    };
    vmstate_register(nullptr, 0, &timer_vmstate, &timers_state);
}

void guest_ticks_start() { set_ticking(true); }
void guest_ticks_stop() { set_ticking(false); }

int64_t guest_ticks_get() {
    GuestClockState& s = timers_state;
    LockGuard locked(s.clock_lock);
    const int64_t ticks = s.cpu_ticks_offset + (s.ticks_enabled ? host_ticks() : 0);
    if (ticks < s.ticks_prev) {
        s.cpu_ticks_offset += s.ticks_prev - ticks;  // The host's counter can restart after a suspend.
    } else {
        s.ticks_prev = ticks;
    }
    return s.ticks_prev;
}

int64_t cpu_clock_get_ns_locked() {
    return shared_load(timers_state.cpu_clock_offset) +
           (shared_load(timers_state.ticks_enabled) ? host_monotonic_ns() : 0);
}

int64_t cpu_clock_get_ns() { return timers_state.clock_seq.read(cpu_clock_get_ns_locked); }

int64_t cpus_elapsed_ticks() {
    const auto get = cpus_get_accel()->get_elapsed_ticks;
    return get ? get() : guest_ticks_get();
}

int64_t cpus_virtual_clock_ns() {
    const auto get = cpus_get_accel()->get_virtual_clock;
    return get ? get() : cpu_clock_get_ns();
}

}  // namespace zova
