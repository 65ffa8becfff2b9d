// Messages for a human: report lines, the location that they name, and plain printing. All of it goes
// to the human monitor whose command is running, or else to the standard streams. Any thread may report.

#pragma once

#include <cstdarg>
#include <cstdio>

namespace zova {

// A report line is one phrase; the program name, the location and the newline are added.

[[gnu::cold, gnu::format(printf, 1, 2)]] void error_report_msg(const char* format, ...);
[[gnu::cold, gnu::format(printf, 1, 2)]] void warn_report_msg(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void info_report_msg(const char* format, ...);
[[gnu::format(printf, 1, 0)]] void error_report_msg_v(const char* format, va_list args);
[[gnu::format(printf, 1, 0)]] void warn_report_msg_v(const char* format, va_list args);
[[gnu::format(printf, 1, 0)]] void info_report_msg_v(const char* format, va_list args);

/// An error line, then exit with status 1.
[[noreturn, gnu::cold, gnu::format(printf, 1, 2)]] void error_report_fatal(const char* format, ...);

/// These print only while `*printed` (usually a static at the call site) is clear, and say whether they did.
[[gnu::format(printf, 2, 3)]] bool error_report_once_cond(bool* printed, const char* format, ...);
[[gnu::format(printf, 2, 3)]] bool warn_report_once_cond(bool* printed, const char* format, ...);

// Plain printing returns the number of characters written, or -1.

/// To the current monitor if it is a human one, else to standard error.
[[gnu::format(printf, 1, 2)]] int error_print_fmt(const char* format, ...);
[[gnu::format(printf, 1, 0)]] int error_vprint_fmt(const char* format, va_list args);
/// To the current monitor if it is a human one, nothing (-1) to a machine one, else to standard error.
[[gnu::format(printf, 1, 2)]] int error_print_fmt_unless_zmp(const char* format, ...);
[[gnu::format(printf, 1, 0)]] int error_vprint_fmt_unless_zmp(const char* format, va_list args);
/// To the current monitor (a machine monitor drops it), else to standard output.
[[gnu::format(printf, 1, 2)]] int print_fmt(const char* format, ...);
[[gnu::format(printf, 1, 0)]] int print_fmt_v(const char* format, va_list args);
/// To `stream`, or to the current monitor when that is null.
[[gnu::format(printf, 2, 3)]] int print_fmt_to_file(FILE* stream, const char* format, ...);
[[gnu::format(printf, 2, 0)]] int print_fmt_to_file_v(FILE* stream, const char* format, va_list args);

/// Sets the program name and routes GLib's own messages into report lines.
void error_init(const char* argv0);

/// What precedes a line outside a monitor. Set at start-up.
extern bool message_with_timestamp;
extern bool error_with_guestname;
extern const char* error_guest_name;

enum class CurrentMonitor { None, Human, Machine };

/// Filled in by the monitor.
struct ReportMonitorHooks {
    CurrentMonitor (*current)() = [] { return CurrentMonitor::None; };
    /// Called only while a human monitor is current.
    int (*vprint)(const char* format, va_list args) = nullptr;
};
extern ReportMonitorHooks report_monitor_hooks;

// The location stack says which option or file line is being handled. Only the main thread changes it.

enum LocKind { LOC_NONE, LOC_CMDLINE, LOC_FILE };

struct Loc {
    LocKind kind = LOC_NONE;
    int num = 0;                         ///< The number of words, or the line (0 for none).
    const char* const* words = nullptr;  ///< Borrowed.
    const char* file = nullptr;          ///< Borrowed.
    Loc* prev = nullptr;                 ///< The enclosing entry, while this one is on the stack.
};

Loc* loc_push_empty(Loc* loc);
/// Pushes a saved entry as it is.
Loc* loc_push_restore(Loc* loc);
void loc_pop(Loc* loc);

/// Copies the top entry into `loc`.
Loc* loc_save_current(Loc* loc);

// These change the top entry.
void loc_restore(const Loc* loc);
void loc_set_none();
void loc_set_cmdline(const char* const* argv, int index, int count);
/// A null `file` changes only the line.
void loc_set_file(const char* file, int line);

/// Keeps an entry, empty or a copy of a saved one, on the stack for a scope.
class LocScope {
public:
    LocScope() { loc_push_empty(&loc_); }
    explicit LocScope(const Loc& saved) : loc_(saved) { loc_push_restore(&loc_); }
    LocScope(const LocScope&) = delete;
    LocScope& operator=(const LocScope&) = delete;
    ~LocScope() { loc_pop(&loc_); }

private:
    Loc loc_;
};

}  // namespace zova
