// What any component may do with a monitor: print to it, hold back its input, and find the one it is working for.
// The monitors themselves are in control/monitor. Everything here may be called from any thread.

#pragma once

#include <cstdarg>
#include <string_view>

namespace zova {

class Monitor;
struct ZovaCoroutine;

/// The monitor whose command the running coroutine or thread is carrying out, or null.
Monitor* monitor_cur();
bool monitor_cur_is_zmp();
bool monitor_is_zmp(const Monitor* mon);

/// Binds `mon`, or with null nothing, to `co`, and returns the caller's current monitor before the change.
Monitor* monitor_bind_to_coroutine(ZovaCoroutine* co, Monitor* mon);

/// Makes a monitor the current one of the running coroutine or thread, for a scope.
class CurrentMonitorScope {
public:
    explicit CurrentMonitorScope(Monitor* mon);
    CurrentMonitorScope(const CurrentMonitorScope&) = delete;
    CurrentMonitorScope& operator=(const CurrentMonitorScope&) = delete;
    ~CurrentMonitorScope();

private:
    Monitor* previous_;
};

/// Prints to a human monitor and returns the number of characters; -1, printing nothing, when `mon` is null or
/// speaks ZMP.
[[gnu::format(printf, 2, 3)]] int monitor_print_fmt(Monitor* mon, const char* format, ...);
[[gnu::format(printf, 2, 0)]] int monitor_vprint_fmt(Monitor* mon, const char* format, va_list arguments);

/// Writes `text`, with "\r\n" for each "\n". What follows the last line end waits for monitor_flush_out().
int monitor_write_text(Monitor* mon, std::string_view text);
void monitor_flush_out(Monitor* mon);

/// Stops reading input until the matching resume. Returns -ENOTTY for a human monitor that is not interactive.
int monitor_suspend(Monitor* mon);
void monitor_resume(Monitor* mon);

}  // namespace zova
