// Report lines and the location stack.

#include "base/util/error_report.h"

#include <glib.h>

#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/util/format.h"
#include "base/util/protocol_stdout.h"

namespace zova {

// Builds report lines from an optional timestamp and guest name, the program name, the current
// location and the message, and sends them to the human monitor or to standard error. The report
// calls all end in one helper that completes the line before printing it, and the plain print
// calls choose their destination by asking the monitor hooks. GLib's own messages take the same
// path once error_init() has installed the handler. The location comes from a stack linked through
// `prev`, whose entries belong to the callers and whose top entry is changed in place.
bool message_with_timestamp;
bool error_with_guestname;
const char* error_guest_name;
constinit ReportMonitorHooks report_monitor_hooks;

namespace {

// The bottom entry stays on the stack for good: its `prev` is null, which loc_pop() does not
// accept.
constinit Loc base_loc;
constinit Loc* cur_loc = &base_loc;

/// The domains whose GLib debug messages are wanted.
const char* zova_glog_domains;

std::string timestamp() {
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    g_autofree char* text = g_date_time_format_iso8601(now);
    return text;
}

/// Everything before the kind of the line and its message.
std::string line_prefix() {
    std::string prefix;
    // Stays empty if no program name was printed, so that a line in a monitor does not begin with
    // a space.
    const char* separator = "";
    if (report_monitor_hooks.current() == CurrentMonitor::None) {
        if (message_with_timestamp) {
            prefix += timestamp() + ' ';
        }
        if (error_with_guestname && error_guest_name) {
            string_append_printf(prefix, "%s ", error_guest_name);
        }
        if (const char* program = g_get_prgname()) {
            string_append_printf(prefix, "%s:", program);
            separator = " ";
        }
    }

    const Loc& loc = *cur_loc;
    switch (loc.kind) {
    case LOC_CMDLINE:
        // With the program `zova` and the words `-m` and `4`, the line begins `zova: -m 4: `.
        for (int i = 0; i < loc.num; ++i) {
            string_append_printf(prefix, "%s%s", i == 0 ? separator : " ", loc.words[i]);
        }
        return prefix + ": ";
    case LOC_FILE:
        string_append_printf(prefix, "%s:", loc.file);
        if (loc.num != 0) {
            string_append_printf(prefix, "%d:", loc.num);
        }
        return prefix + ' ';
    case LOC_NONE: break;
    }
    return prefix + separator;
}

[[gnu::format(printf, 2, 0)]] void report_message_v(const char* kind, const char* format, va_list args) {
    const std::string message = string_vprintf(format, args);
    // The finished message goes in through "%s", so a percent sign in it is printed as it stands.
    error_print_fmt("%s%s%s\n", line_prefix().c_str(), kind, message.c_str());
}

bool is_first_time(bool* printed) {
    assert(printed);
    // The exchange reads and sets the flag in one step, so of several threads arriving together
    // just one sees false. Relaxed order is enough because the flag guards no other data.
    return !std::atomic_ref(*printed).exchange(true, std::memory_order_relaxed);
}

bool glib_debug_wanted(const char* domain) {
    if (!zova_glog_domains) {
        return false;
    }
    // The match is by substring: with `GLib-GIO` listed, the domain `GLib` is wanted too. A null
    // domain is wanted only if the whole value is `all`.
    return strcmp(zova_glog_domains, "all") == 0 || (domain && strstr(zova_glog_domains, domain));
}

void glib_log_handler(const char* domain, GLogLevelFlags level, const char* message, void*) {
    const std::string text = string_printf("%s%s%s", text_or(domain), domain ? ": " : "", message);
    // The mask strips the fatal and recursion flags that GLib may add to the level; with them no
    // case would match.
    switch (level & G_LOG_LEVEL_MASK) {
    case G_LOG_LEVEL_ERROR:
    case G_LOG_LEVEL_CRITICAL: error_report_msg("%s", text.c_str()); break;
    case G_LOG_LEVEL_WARNING: warn_report_msg("%s", text.c_str()); break;
    case G_LOG_LEVEL_MESSAGE: info_report_msg("%s", text.c_str()); break;
    case G_LOG_LEVEL_INFO:
    case G_LOG_LEVEL_DEBUG:
        if (glib_debug_wanted(domain)) {
            info_report_msg("%s", text.c_str());
        }
        break;
    default: break;
    }
}

}  // namespace

void error_init(const char* argv0) {
    const char* slash = strrchr(argv0, '/');
    g_set_prgname(slash ? slash + 1 : argv0);
    g_log_set_default_handler(glib_log_handler, nullptr);
    g_warn_if_fail(zova_glog_domains == nullptr);
    // Copied, because a later change of the environment may invalidate what g_getenv() returned.
    // An unset variable gives null, which glib_debug_wanted() takes as no domain at all.
    zova_glog_domains = g_strdup(g_getenv("G_MESSAGES_DEBUG"));
}

void error_report_msg_v(const char* format, va_list args) { report_message_v("", format, args); }

void warn_report_msg_v(const char* format, va_list args) { report_message_v("warning: ", format, args); }

void info_report_msg_v(const char* format, va_list args) { report_message_v("info: ", format, args); }

void error_report_msg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    error_report_msg_v(format, args);
    va_end(args);
}

void warn_report_msg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    warn_report_msg_v(format, args);
    va_end(args);
}

void info_report_msg(const char* format, ...) {
    va_list args;
    va_start(args, format);
    info_report_msg_v(format, args);
    va_end(args);
}

void error_report_fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    error_report_msg_v(format, args);
    va_end(args);
    exit(EXIT_FAILURE);
}

bool error_report_once_cond(bool* printed, const char* format, ...) {
    if (!is_first_time(printed)) {
        return false;
    }
    va_list args;
    va_start(args, format);
    error_report_msg_v(format, args);
    va_end(args);
    return true;
}

bool warn_report_once_cond(bool* printed, const char* format, ...) {
    if (!is_first_time(printed)) {
        return false;
    }
    va_list args;
    va_start(args, format);
    warn_report_msg_v(format, args);
    va_end(args);
    return true;
}

int error_vprint_fmt(const char* format, va_list args) {
    const bool to_monitor = report_monitor_hooks.current() == CurrentMonitor::Human;
    return print_fmt_to_file_v(to_monitor ? nullptr : stderr, format, args);
}

int error_vprint_fmt_unless_zmp(const char* format, va_list args) {
    switch (report_monitor_hooks.current()) {
    case CurrentMonitor::None: return vfprintf(stderr, format, args);
    case CurrentMonitor::Human: return report_monitor_hooks.vprint(format, args);
    case CurrentMonitor::Machine: break;
    }
    return -1;
}

int error_print_fmt_unless_zmp(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = error_vprint_fmt_unless_zmp(format, args);
    va_end(args);
    return written;
}

int print_fmt_v(const char* format, va_list args) {
    // A machine monitor gives a null stream too, which print_fmt_to_file_v() answers with -1, so
    // the text does not reach standard output.
    const bool to_monitor = report_monitor_hooks.current() != CurrentMonitor::None;
    return print_fmt_to_file_v(to_monitor ? nullptr : stdout_unless_zmp(), format, args);
}

int print_fmt_to_file_v(FILE* stream, const char* format, va_list args) {
    if (stream) {
        return vfprintf(stream, format, args);
    }
    return report_monitor_hooks.current() == CurrentMonitor::Human ? report_monitor_hooks.vprint(format, args) : -1;
}

int error_print_fmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = error_vprint_fmt(format, args);
    va_end(args);
    return written;
}

int print_fmt(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = print_fmt_v(format, args);
    va_end(args);
    return written;
}

int print_fmt_to_file(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int written = print_fmt_to_file_v(stream, format, args);
    va_end(args);
    return written;
}

Loc* loc_push_restore(Loc* loc) {
    // A non-null `prev` means that the entry is already on the stack, and pushing it again would
    // close the chain into a loop.
    assert(!loc->prev);
    loc->prev = cur_loc;
    cur_loc = loc;
    return loc;
}

Loc* loc_push_empty(Loc* loc) {
    *loc = {};
    return loc_push_restore(loc);
}

void loc_pop(Loc* loc) {
    // Entries leave in the reverse order of their pushes.
    assert(cur_loc == loc && loc->prev);
    cur_loc = loc->prev;
    loc->prev = nullptr;
}

Loc* loc_save_current(Loc* loc) {
    *loc = *cur_loc;
    // The copy is not on the stack, and a leftover link would fail the assertions in
    // loc_push_restore() and loc_restore().
    loc->prev = nullptr;
    return loc;
}

void loc_restore(const Loc* loc) {
    assert(!loc->prev);
    // The assignment also copies the null `prev`, so the link is set aside and put back; otherwise
    // the entries beneath would be lost.
    Loc* enclosing = cur_loc->prev;
    *cur_loc = *loc;
    cur_loc->prev = enclosing;
}

// The other fields keep their values, yet loc_set_file() refuses a null name until a file has been
// set again.
void loc_set_none() { cur_loc->kind = LOC_NONE; }

void loc_set_cmdline(const char* const* argv, int index, int count) {
    cur_loc->kind = LOC_CMDLINE;
    cur_loc->num = count;
    // Points into the caller's array, which must outlive this use: index 3 and count 2 stand for
    // argv[3] and argv[4].
    cur_loc->words = argv + index;
}

void loc_set_file(const char* file, int line) {
    assert(file || cur_loc->kind == LOC_FILE);
    cur_loc->kind = LOC_FILE;
    cur_loc->num = line;
    if (file) {
        cur_loc->file = file;
    }
}

}  // namespace zova
