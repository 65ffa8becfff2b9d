// The registry of trace events, and their output.

#include "base/trace/control.h"

#include <glib.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/util/never_destroyed.h"
#include "base/util/protocol_stdout.h"

namespace zova {

bool (*trace_set_on_all_vcpus_hook)(TraceEvent*, bool) = [](TraceEvent*, bool) { return false; };

namespace {

constexpr uint32_t MAX_VCPU_EVENTS = 32;

constinit NeverDestroyed<std::vector<TraceEvent*>> events;
uint32_t next_vcpu_id;

[[noreturn]] void fail_events_file(const char* filename) {
    const int os_error = errno;
    loc_set_file(filename, 0);
    error_report_fatal("%s", strerror(os_error));
}

}  // namespace

TraceEvent::TraceEvent(const char* name, TraceEventKind kind)
    : traceable(kind != TraceEventKind::Untraceable), id(events->size()), name(name) {
    if (kind == TraceEventKind::PerVcpu) {
        if (next_vcpu_id < MAX_VCPU_EVENTS) {
            vcpu_id = next_vcpu_id++;
        } else {
            warn_report_msg("too many vcpu trace events; dropping '%s'", name);
        }
    }
    events->push_back(this);
}

void trace_print(const char* format, ...) {
    const int saved_errno = errno;
    if (LogFile log{}) {
        if (message_with_timestamp) {
            timeval now;
            gettimeofday(&now, nullptr);
            fprintf(log.get(), "%d@%zu.%06zu:", gettid(), static_cast<size_t>(now.tv_sec),
                    static_cast<size_t>(now.tv_usec));
        }
        // The format is the event's name, a space, the arguments' format and a newline. Names have no spaces, so
        // a space that comes only just before the newline is that of an event without arguments: the line is
        // the name alone.
        const size_t length = strlen(format);
        if (length >= 2 && strchr(format, ' ') == format + length - 2 && format[length - 1] == '\n') {
            fprintf(log.get(), "%.*s\n", int(length - 2), format);
        } else {
            va_list args;
            va_start(args, format);
            vfprintf(log.get(), format, args);
            va_end(args);
        }
    }
    errno = saved_errno;
}

std::span<TraceEvent* const> trace_events() { return *events; }

std::vector<TraceEvent*> trace_events_matching(const char* pattern) {
    std::vector<TraceEvent*> matches;
    std::ranges::copy_if(*events, std::back_inserter(matches),
                         [&](const TraceEvent* event) { return g_pattern_match_simple(pattern, event->name); });
    return matches;
}

TraceEvent* trace_event_name(const char* name) {
    assert(name);
    const auto found = std::ranges::find(*events, std::string_view(name), &TraceEvent::name);
    return found != events->end() ? *found : nullptr;
}

bool trace_event_is_pattern(std::string_view text) { return text.find('*') != text.npos; }

void trace_event_list_all(FILE* stream) {
    for (const TraceEvent* event : *events) {
        fprintf(stream, "%s\n", event->name);
    }
}

uint32_t trace_vcpu_event_count() { return next_vcpu_id; }

void trace_event_set_state_dynamic_init(TraceEvent* event, bool on) {
    assert(event->traceable);
    event->dstate.store(on, std::memory_order_relaxed);
}

void trace_event_set_state_dynamic(TraceEvent* event, bool on) {
    if (!event->is_vcpu() || !trace_set_on_all_vcpus_hook(event, on)) {
        trace_event_set_state_dynamic_init(event, on);
    }
}

void trace_enable_by_pattern(const char* text) {
    if (strcmp(text, "?") == 0 || strcmp(text, "help") == 0) {
        trace_event_list_all(stdout_unless_zmp());
        if (report_monitor_hooks.current() == CurrentMonitor::None) {
            exit(EXIT_SUCCESS);
        }
        return;
    }

    const bool on = text[0] != '-';
    const char* pattern = on ? text : text + 1;
    std::vector<TraceEvent*> matches = trace_events_matching(pattern);
    if (!trace_event_is_pattern(pattern)) {
        if (matches.empty()) {
            warn_report_msg("trace event '%s' does not exist", pattern);
            return;
        }
        if (!matches.front()->traceable) {
            warn_report_msg("trace event '%s' is not traceable", pattern);
            return;
        }
        matches.resize(1);
    }
    for (TraceEvent* event : matches) {
        if (event->traceable) {
            trace_event_set_state_dynamic(event, on);
        }
    }
}

void trace_read_events_file(const char* filename) {
    if (!filename) {
        return;
    }
    LocScope location;
    FILE* file = fopen(filename, "re");
    if (!file) {
        fail_events_file(filename);
    }
    char line[1024];
    for (int number = 1; fgets(line, sizeof line, file); ++number) {
        loc_set_file(filename, number);
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] != '\0' && line[0] != '#') {
            trace_enable_by_pattern(line);
        }
    }
    if (ferror(file) || fclose(file) != 0) {
        fail_events_file(filename);
    }
}

}  // namespace zova
