// The instruction-counting clock: the global count, the adaptive shift, and warping over idle time.

#include "machine/cpu/icount.h"

#include <algorithm>
#include <cstring>

#include "base/async/loop_hooks.h"
#include "base/options/command_line.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/numbers.h"
#include "machine/cpu/accel.h"
#include "machine/cpu/clock_state.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/vcpu.h"
#include "machine/runstate/runstate.h"

namespace zova {

IcountMode use_icount = IcountMode::Off;
bool icount_align_option;

namespace {

using enum ZovaClockType;

constexpr int64_t NO_WARP = -1;

/// 125 million instructions a second: a guess that is soon corrected.
constexpr int INITIAL_ADAPTIVE_SHIFT = 3;
/// The drift must grow by more than this to change the shift, which would otherwise oscillate.
constexpr int64_t WOBBLE_NS = 100 * SCALE_MS;
// Real time catches a guest that is too slow, and virtual time one that is too fast.
constexpr int64_t RT_ADJUST_PERIOD_MS = 1000;
constexpr int64_t VM_ADJUST_PERIOD_NS = 100 * SCALE_MS;

/// Whether idle time passes in real time too, or is skipped at once.
bool icount_sleep = true;

constexpr ZovaOptDesc icount_params[] = {
    {"shift", ZOVA_OPT_STR}, {"align", ZOVA_OPT_BOOL}, {"sleep", ZOVA_OPT_BOOL},
    {"rr", ZOVA_OPT_STR},    {"rrfile", ZOVA_OPT_STR}, {"rrsnapshot", ZOVA_OPT_STR},
};
constinit ZovaOptsGroup icount_opts{
    .name = "icount",
    .implied_opt_name = "shift",
    .merge_lists = true,
    .desc = icount_params,
};
const CommandLineOption icount_option{"icount", &icount_opts};

void icount_update_locked(CPU* cpu) {
    const int64_t executed = cpu->icount_budget - (cpu->icount_decr_ptr->low + cpu->icount_extra);
    cpu->icount_budget -= executed;
    shared_store(timers_state.zova_icount, timers_state.zova_icount + executed);
}

/// The calling thread's vCPU if it is in guest code, where it has executed instructions that are not yet accounted.
CPU* vcpu_in_mid_slice() {
    CPU* cpu = current_cpu();
    if (!cpu || !cpu->running) {
        return nullptr;
    }
    if (!cpu->can_do_io) {
        error_report_fatal("Bad icount read");
    }
    return cpu;
}

template <class Reader>
int64_t read_up_to_date(Reader reader) {
    if (CPU* cpu = vcpu_in_mid_slice()) {
        icount_update(cpu);
    }
    return timers_state.clock_seq.read(reader);
}

int64_t virtual_ns_locked() {
    return shared_load(timers_state.zova_icount_bias) + icount_to_ns(shared_load(timers_state.zova_icount));
}

int64_t real_ns_locked() {
    return replay_cpu_hooks.virtual_rt_clock_locked(cpu_clock_get_ns_locked(), timers_state.zova_icount);
}

void add_to_bias_locked(int64_t ns) { shared_store(timers_state.zova_icount_bias, timers_state.zova_icount_bias + ns); }

/// Whether idle time and the adaptive adjustment reach guest time now: while the machine runs, and always under record
/// and replay. There the log's checkpoints decide where their timers run, and a recording that was stopped at one of
/// them must do what a replay that runs there does, or a replay stopped there what the running recording did. Either
/// way the virtual real-time clock stands still while the machine is stopped.
bool guest_time_may_move() { return runstate_running() || replay_cpu_hooks.mode != REPLAY_MODE_NONE; }

}  // namespace

void icount_adjust() {
    if (!guest_time_may_move()) {
        return;
    }
    GuestClockState& s = timers_state;
    ClockWriteGuard writing;
    const int64_t virtual_ns = virtual_ns_locked();
    const int64_t delta = virtual_ns - real_ns_locked();
    if (delta > 0 && s.last_delta + WOBBLE_NS < 2 * delta && s.icount_time_shift > 0) {
        shared_store(s.icount_time_shift, s.icount_time_shift - 1);
    }
    if (delta < 0 && s.last_delta - WOBBLE_NS > 2 * delta && s.icount_time_shift < MAX_ICOUNT_SHIFT) {
        shared_store(s.icount_time_shift, s.icount_time_shift + 1);
    }
    s.last_delta = delta;
    shared_store(s.zova_icount_bias, virtual_ns - icount_to_ns(s.zova_icount));  // Time itself does not jump.
}

namespace {

void arm_rt_adjustment() {
    timer_arm(&timers_state.icount_rt_timer, zova_clock_now_ms(VirtualRt) + RT_ADJUST_PERIOD_MS);
}
void arm_vm_adjustment() { timer_arm(&timers_state.icount_vm_timer, zova_clock_now_ns(Virtual) + VM_ADJUST_PERIOD_NS); }

void start_adapting() {
    timer_setup(&timers_state.icount_rt_timer, VirtualRt, SCALE_MS, [] {
        arm_rt_adjustment();
        icount_adjust();
    });
    timer_setup(&timers_state.icount_vm_timer, Virtual, SCALE_NS, [] {
        arm_vm_adjustment();
        icount_adjust();
    });
    arm_rt_adjustment();
    arm_vm_adjustment();
}

}  // namespace

void icount_warp_rt() {
    GuestClockState& s = timers_state;
    if (shared_load(s.vm_clock_warp_start) == NO_WARP) {
        return;
    }
    {
        ClockWriteGuard writing;
        if (guest_time_may_move()) {
            const int64_t now = real_ns_locked();
            int64_t warp = now - s.vm_clock_warp_start;
            if (use_icount == IcountMode::Adaptive) {
                warp = std::min(warp, now - virtual_ns_locked());  // Not beyond real time.
            }
            add_to_bias_locked(std::max<int64_t>(warp, 0));
        }
        shared_store(s.vm_clock_warp_start, NO_WARP);
    }
    if (zova_clock_expired(Virtual)) {
        zova_clock_notify(Virtual);
    }
}

namespace {

bool warp_may_start() {
    if (replay_cpu_hooks.mode != REPLAY_MODE_PLAY) {
        // Under the test protocol, only its commands advance the clock.
        return all_vcpus_idle() && !ztest_enabled() && replay_cpu_hooks.warp_start_checkpoint();
    }
    if (replay_cpu_hooks.warp_start_checkpoint()) {
        return true;
    }
    if (replay_cpu_hooks.has_event()) {
        zova_clock_notify(Virtual);  // The vCPU has to run to reach it.
    }
    return false;
}

/// The main loop is about to sleep. Idle vCPUs count no instructions, so time must be helped on to the next timer.
void icount_start_warp_timer() {
    if (!runstate_running() || !warp_may_start()) {
        return;
    }
    GuestClockState& s = timers_state;
    const int64_t now = zova_clock_now_ns(VirtualRt);
    const int64_t deadline = zova_clock_deadline_all_ns(Virtual, ~TIMER_ATTR_EXTERNAL);
    if (deadline < 0) {
        if (!icount_sleep) {
            static bool warned;
            warn_report_once_cond(&warned, "icount sleep disabled and no active timers");
        }
    } else if (deadline > 0 && icount_sleep) {
        if (ClockWriteGuard writing; s.vm_clock_warp_start == NO_WARP || s.vm_clock_warp_start > now) {
            shared_store(s.vm_clock_warp_start, now);
        }
        timer_arm_earlier(&s.icount_warp_timer, now + std::min(deadline, INT64_MAX - now));
    } else {
        if (deadline > 0) {
            ClockWriteGuard writing;
            add_to_bias_locked(deadline);
        }
        zova_clock_notify(Virtual);
    }
}

void icount_notify_exit() {
    if (CPU* cpu = current_cpu()) {
        vcpu_kick(cpu);
        zova_clock_notify(Virtual);
    }
}

/// Null when the options agree.
const char* conflict_between(bool adaptive, bool sleep, bool align) {
    if (align && !sleep) {
        return "align=on and sleep=off are incompatible";
    }
    if (adaptive && align) {
        return "shift=auto and align=on are incompatible";
    }
    return adaptive && !sleep ? "shift=auto and sleep=off are incompatible" : nullptr;
}

}  // namespace

bool icount_configure(ZovaOpts* opts, Error** errp) {
    const char* shift_text = zova_opt_value(opts, "shift");
    if (!shift_text) {
        if (zova_opt_find(opts, "align")) {
            error_set_msg(errp, "Please specify shift option when using align");
            return false;
        }
        return true;
    }

    const bool adaptive = strcmp(shift_text, "auto") == 0;
    const bool sleep = zova_opt_bool_value(opts, "sleep", true);
    const bool align = zova_opt_bool_value(opts, "align", false);
    if (const char* conflict = conflict_between(adaptive, sleep, align)) {
        error_set_msg(errp, "%s", conflict);
        return false;
    }
    long shift = INITIAL_ADAPTIVE_SHIFT;
    if (!adaptive && (zova_strtol(shift_text, nullptr, 0, &shift) < 0 || shift < 0 || shift > MAX_ICOUNT_SHIFT)) {
        error_set_msg(errp, "icount: Invalid shift value");
        return false;
    }

    use_icount = adaptive ? IcountMode::Adaptive : IcountMode::Precise;
    icount_sleep = sleep;
    icount_align_option = align;
    timers_state.icount_time_shift = shift;
    icount_hooks = {.enabled = true, .notify_exit = icount_notify_exit, .start_warp_timer = icount_start_warp_timer};
    if (sleep) {
        timer_setup(&timers_state.icount_warp_timer, VirtualRt, SCALE_NS, icount_warp_rt);
    }
    if (adaptive) {
        start_adapting();
    }
    return true;
}

void icount_update(CPU* cpu) {
    ClockWriteGuard writing;
    icount_update_locked(cpu);
}

int64_t icount_get_raw() {
    return read_up_to_date([] { return shared_load(timers_state.zova_icount); });
}

int64_t icount_get() { return read_up_to_date(virtual_ns_locked); }

int64_t icount_to_ns(int64_t count) { return count << shared_load(timers_state.icount_time_shift); }

int64_t icount_round(int64_t ns) {
    const int shift = shared_load(timers_state.icount_time_shift);
    return (ns + (1 << shift) - 1) >> shift;
}

void icount_account_warp_timer() {
    if (!icount_sleep || !runstate_running()) {
        return;
    }
    replay_cpu_hooks.async_events();
    if (replay_cpu_hooks.warp_account_checkpoint()) {
        timer_cancel(&timers_state.icount_warp_timer);
        icount_warp_rt();
    }
}

}  // namespace zova
