// Clock alignment. Instructions are counted only on the one round-robin thread.

#include "jit/exec/clock_align.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <utility>

#include "base/async/clock.h"
#include "base/util/error_report.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/icount.h"

namespace zova {
namespace {

constexpr int64_t MAX_ADVANCE_NS = 3 * SCALE_MS;
constexpr int MAX_WARNINGS = 100;
constexpr int64_t WARNING_INTERVAL_NS = 2 * NANOSECONDS_PER_SECOND;
/// How far below the last reported bound the delay must fall to be worth a new warning.
constexpr float RECOVERY_SECONDS = 1.5;

constinit std::atomic<int64_t> max_delay_ns;
constinit std::atomic<int64_t> max_advance_ns;

int64_t budget_left(const CPU* cpu) { return cpu->icount_extra + cpu->icount_decr_ptr->low; }

void warn_if_late(int64_t delay_ns, int64_t now) {
    static float bound;
    static int64_t last_warning;
    static int warnings;

    const float delay = float(delay_ns) / NANOSECONDS_PER_SECOND;
    const bool changed = delay > bound || delay < bound - RECOVERY_SECONDS;
    if (changed && warnings < MAX_WARNINGS && now - last_warning >= WARNING_INTERVAL_NS) {
        bound = delay_ns / NANOSECONDS_PER_SECOND + 1;
        print_fmt("Warning: The guest is now late by %.1f to %.1f seconds\n", bound - 1, bound);
        warnings++;
        last_warning = now;
    }
}

}  // namespace

void ClockAligner::start(const CPU* cpu) {
    const int64_t now = zova_clock_now_ns(ZovaClockType::VirtualRt);
    advance_ns_ = zova_clock_now_ns(ZovaClockType::Virtual) - now;
    budget_left_ = budget_left(cpu);
    max_delay_ns = std::max<int64_t>(max_delay_ns, -advance_ns_);
    max_advance_ns = std::max<int64_t>(max_advance_ns, advance_ns_);
    warn_if_late(-advance_ns_, now);
}

void ClockAligner::align(const CPU* cpu) {
    const int64_t left = budget_left(cpu);
    advance_ns_ += icount_to_ns(std::exchange(budget_left_, left) - left);
    if (advance_ns_ > MAX_ADVANCE_NS) {
        const timespec pause{advance_ns_ / NANOSECONDS_PER_SECOND, advance_ns_ % NANOSECONDS_PER_SECOND};
        timespec rest{};
        advance_ns_ = nanosleep(&pause, &rest) == 0 ? 0 : rest.tv_sec * NANOSECONDS_PER_SECOND + rest.tv_nsec;
    }
}

ClockDrift clock_align_drift() { return {max_delay_ns, max_advance_ns}; }

}  // namespace zova
