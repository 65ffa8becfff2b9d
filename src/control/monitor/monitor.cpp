// The monitor core: every monitor's record, its output and the suspension of its input.

#include "control/monitor/monitor.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "base/async/aio_context.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/iothread.h"
#include "base/async/lock_guard.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/async/thread.h"
#include "base/hmp/hmp.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/never_destroyed.h"
#include "control/monitor/zmp.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(monitor_suspend, "mon %p: %d");
ZOVA_TRACE_EVENT(monitor_output_pause, "mon %p: %zu bytes waiting, input %s");

using MonitorList = IntrusiveList<Monitor, &Monitor::link>;

constinit ZovaMutex core_lock;
/// New monitors go first.
constinit MonitorList monitor_list;
constinit bool monitors_torn_down = false;

/// The I/O thread "mon_iothread" serves the protocol monitors whose devices allow it, so that out-of-band
/// requests are answered while the main loop is busy. Made with the first such monitor.
constinit IOThread* monitor_iothread = nullptr;

/// Runs `run` once in the I/O thread, as a bottom half of its context named `name`.
void monitor_iothread_schedule(Closure<void()> run, const char* name) {
    aio_bh_schedule_once(iothread_get_aio_context(monitor_iothread), std::move(run), name);
}

/// The last flush. No watch is left to send the rest later, so it waits for a full device, for a while, rather
/// than lose the replies and events still buffered: a client that reads slowly would miss the answer to "quit".
/// A client that reads nothing does not hold the exit up for longer than that.
void monitor_flush_out_at_exit(Monitor* mon) {
    constexpr int64_t PATIENCE_NS = 5 * NANOSECONDS_PER_SECOND;
    const int64_t deadline = zova_clock_now_ns(ZovaClockType::Realtime) + PATIENCE_NS;
    LockGuard guard(mon->lock);
    if (mon->no_flush || mon->mux_away || !mon->front_end) {
        return;
    }
    while (!mon->out_buf.empty()) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(mon->out_buf.data());
        const int written = mon->front_end->write({bytes, mon->out_buf.size()});
        if (written > 0) {
            mon->out_buf.erase(0, size_t(written));
        } else if ((written < 0 && errno != EAGAIN) || zova_clock_now_ns(ZovaClockType::Realtime) > deadline) {
            break;
        } else {
            g_usleep(1000);
        }
    }
    mon->out_buf.clear();
}

CurrentMonitor current_monitor_kind() {
    const Monitor* mon = monitor_cur();
    if (!mon) {
        return CurrentMonitor::None;
    }
    return mon->is_zmp ? CurrentMonitor::Machine : CurrentMonitor::Human;
}

[[gnu::format(printf, 1, 0)]] int print_to_current_monitor(const char* format, va_list args) {
    return monitor_vprint_fmt(monitor_cur(), format, args);
}

/// Whether a close that the device reported must wait: the monitor still holds input of the connection, or a
/// protocol monitor stopped taking input for a request of the connection that has yet to run, and which the close
/// would drop. The input resumes once that request has been answered, which ends the wait.
bool monitor_close_waits(const Monitor* mon) {
    return !mon->held_input.empty() || (mon->is_zmp && mon->suspend_count.load() > 0);
}

/// On the device's thread: first the input held back, then the device's own.
void monitor_accept_input(Monitor* mon) {
    if (!mon->held_input.empty()) {
        const WipedString held = mon->held_input;
        monitor_drop_held_input(mon);
        monitor_read_input(mon, {reinterpret_cast<const uint8_t*>(held.data()), held.size()});
        if (!mon->held_input.empty()) {
            // Stopped again; whatever lets it go on schedules this once more.
            return;
        }
    }
    if (mon->close_pending && !monitor_close_waits(mon)) {
        mon->close_pending = false;
        mon->connection_event(MonitorChrEvent::Closed);
    }
    if (mon->front_end) {
        mon->front_end->accept_input();
    }
}

void monitor_schedule_accept_input(Monitor* mon) {
    const auto accept = [mon] { monitor_accept_input(mon); };
    if (mon->use_io_thread) {
        monitor_iothread_schedule(accept, "monitor_accept_input");
    } else {
        aio_bh_schedule_once(iohandler_get_aio_context(), accept, "monitor_accept_input");
    }
}

/// With `lock` held, after the output that waits has changed: a client that does not read what it is sent is not
/// read either, until it has taken most of it.
void monitor_output_backlog_changed_locked(Monitor* mon) {
    if (mon->no_flush) {
        return;
    }
    const size_t waiting = mon->out_buf.size();
    if (!mon->out_paused.load() && waiting > MONITOR_OUT_PAUSE) {
        mon->out_paused = true;
        trace_monitor_output_pause(static_cast<void*>(mon), waiting, "paused");
    } else if (mon->out_paused.load() && waiting <= MONITOR_OUT_RESUME) {
        mon->out_paused = false;
        trace_monitor_output_pause(static_cast<void*>(mon), waiting, "taken");
        if (monitor_taking_input(mon)) {
            monitor_schedule_accept_input(mon);
        }
    }
}

bool monitor_output_ready(Monitor* mon) {
    LockGuard guard(mon->lock);
    mon->out_watch_id = 0;
    if (!mon->no_flush) {
        monitor_flush_out_locked(mon);
    }
    return false;
}

}  // namespace

Monitor::~Monitor() {
    monitor_drop_held_input(this);
    monitor_anchor_detach(anchor.get());
    for (const MonitorNamedFd& named : named_fds) {
        close(named.fd);
    }
}

ZovaMutex& monitor_core_lock() { return core_lock; }

void monitor_core_init() {
    report_monitor_hooks.current = current_monitor_kind;
    report_monitor_hooks.vprint = print_to_current_monitor;
    monitor_zmp_dispatcher_start();
}

bool monitor_is_zmp(const Monitor* mon) { return mon->is_zmp; }

MonitorAnchor* monitor_anchor(Monitor* mon) { return mon->anchor.get(); }

GMainContext* monitor_iothread_context() {
    return monitor_iothread ? iothread_get_main_context(monitor_iothread) : nullptr;
}

void monitor_iothread_run(Closure<void()> run, const char* name) { monitor_iothread_schedule(std::move(run), name); }

void monitor_record_init(Monitor* mon, bool is_zmp, bool no_flush, bool use_io_thread) {
    if (use_io_thread && !monitor_iothread) {
        monitor_iothread = iothread_create_internal("mon_iothread", &error_abort);
    }
    mon->is_zmp = is_zmp;
    mon->no_flush = no_flush;
    mon->use_io_thread = use_io_thread;
    mon->out_buf.clear();
}

void monitor_record_destroy(Monitor* mon) { delete mon; }

void monitor_list_add(Monitor* mon) {
    {
        LockGuard guard(core_lock);
        if (!monitors_torn_down) {
            monitor_list.push_front(mon);
            return;
        }
    }
    monitor_record_destroy(mon);
}

void monitor_list_for_each_locked(Callback<void(Monitor*)> visit) {
    for (Monitor* mon : monitor_list) {
        visit(mon);
    }
}

bool monitor_list_take_first(Callback<bool(Monitor*)> serve) {
    LockGuard guard(core_lock);
    for (Monitor* mon : monitor_list) {
        if (serve(mon)) {
            monitor_list.remove(mon);
            monitor_list.push_back(mon);
            return true;
        }
    }
    return false;
}

void monitor_flush_out_locked(Monitor* mon) {
    if (mon->discard_out.exchange(false)) {
        mon->out_buf.clear();
    }
    if (mon->out_buf.empty() || mon->mux_away || !mon->front_end) {
        monitor_output_backlog_changed_locked(mon);
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(mon->out_buf.data());
    const int written = mon->front_end->write({bytes, mon->out_buf.size()});
    if ((written >= 0 && size_t(written) == mon->out_buf.size()) || (written < 0 && errno != EAGAIN)) {
        // A device that fails takes nothing more of what was said.
        mon->out_buf.clear();
    } else {
        if (written > 0) {
            mon->out_buf.erase(0, size_t(written));
        }
        if (mon->out_watch_id == 0) {
            mon->out_watch_id = mon->front_end->add_out_watch([mon] { return monitor_output_ready(mon); });
        }
    }
    monitor_output_backlog_changed_locked(mon);
}

void monitor_flush_out(Monitor* mon) {
    LockGuard guard(mon->lock);
    if (!mon->no_flush) {
        monitor_flush_out_locked(mon);
    }
}

int monitor_write_text(Monitor* mon, std::string_view text) {
    LockGuard guard(mon->lock);
    if (mon->discard_out.exchange(false)) {
        mon->out_buf.clear();
    }
    for (const char c : text) {
        if (c == '\n') {
            mon->out_buf += '\r';
        }
        mon->out_buf += c;
        if (c == '\n' && !mon->no_flush) {
            monitor_flush_out_locked(mon);
        }
    }
    monitor_output_backlog_changed_locked(mon);
    return int(text.size());
}

int monitor_vprint_fmt(Monitor* mon, const char* format, va_list arguments) {
    if (!mon || mon->is_zmp) {
        return -1;
    }
    return monitor_write_text(mon, string_vprintf(format, arguments));
}

int monitor_print_fmt(Monitor* mon, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = monitor_vprint_fmt(mon, format, arguments);
    va_end(arguments);
    return written;
}

int monitor_suspend(Monitor* mon) {
    if (!mon->interactive()) {
        return -ENOTTY;
    }
    mon->suspend_count.fetch_add(1);
    if (mon->use_io_thread) {
        // So that the thread asks again at once whether the monitor takes input.
        g_main_context_wakeup(iothread_get_main_context(monitor_iothread));
    }
    trace_monitor_suspend(static_cast<void*>(mon), 1);
    return 0;
}

void monitor_resume(Monitor* mon) {
    if (!mon->interactive()) {
        return;
    }
    if (mon->suspend_count.fetch_sub(1) == 1) {
        mon->input_resumed();
        monitor_schedule_accept_input(mon);
    }
    trace_monitor_suspend(static_cast<void*>(mon), -1);
}

bool monitor_taking_input(const Monitor* mon) { return mon->suspend_count.load() == 0 && !mon->out_paused.load(); }

int monitor_can_take_input(Monitor* mon) {
    return monitor_taking_input(mon) && mon->held_input.empty() ? MONITOR_INPUT_CHUNK : 0;
}

void monitor_read_input(Monitor* mon, std::span<const uint8_t> bytes) {
    if (!mon->interactive()) {
        mon->take_input(bytes);
        return;
    }
    size_t taken = 0;
    while (taken < bytes.size() && monitor_taking_input(mon)) {
        mon->take_input(bytes.subspan(taken++, 1));
    }
    mon->held_input.append(reinterpret_cast<const char*>(bytes.data()) + taken, bytes.size() - taken);
}

void monitor_drop_held_input(Monitor* mon) {
    wipe_secret(mon->held_input.data(), mon->held_input.size());
    mon->held_input.clear();
}

void monitor_connection_event(Monitor* mon, MonitorChrEvent event) {
    if (event == MonitorChrEvent::Closed && monitor_close_waits(mon)) {
        mon->close_pending = true;
        return;
    }
    if (event == MonitorChrEvent::Opened && std::exchange(mon->close_pending, false)) {
        monitor_drop_held_input(mon);
        mon->connection_event(MonitorChrEvent::Closed);
    }
    mon->connection_event(event);
}

size_t monitor_output_waiting(Monitor* mon) {
    LockGuard guard(mon->lock);
    return mon->out_buf.size();
}

void monitor_cleanup() {
    monitor_zmp_dispatcher_shutdown();
    if (monitor_iothread) {
        iothread_stop(monitor_iothread);
    }
    LockGuard guard(core_lock);
    monitors_torn_down = true;
    while (Monitor* mon = monitor_list.front()) {
        monitor_list.remove(mon);
        // Unlocked, so that events raised while its device goes away can still be queued.
        UnlockGuard unlocked(core_lock);
        monitor_flush_out_at_exit(mon);
        monitor_record_destroy(mon);
    }
    if (monitor_iothread) {
        iothread_destroy_internal(monitor_iothread);
        monitor_iothread = nullptr;
    }
}

}  // namespace zova
