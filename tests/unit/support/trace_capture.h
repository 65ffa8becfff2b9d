// TraceCapture: switches on the trace events whose names match a pattern while it lives, and reads back the
// lines that they wrote.

#pragma once

#include <string>
#include <vector>

#include "base/trace/control.h"
#include "base/util/log.h"
#include "tests/unit/base/util/log_capture.h"

namespace zova {

class TraceCapture {
public:
    explicit TraceCapture(const char* pattern) : events_(trace_events_matching(pattern)), log_(LOGMASK_TRACE) {
        EXPECT_FALSE(events_.empty()) << "no trace event matches " << pattern;
        for (TraceEvent* event : events_) {
            trace_event_set_state_dynamic(event, true);
        }
    }
    ~TraceCapture() {
        for (TraceEvent* event : events_) {
            trace_event_set_state_dynamic(event, false);
        }
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    /// The lines traced since the capture began or since the last take().
    std::string take() { return log_.take(); }

private:
    std::vector<TraceEvent*> events_;
    LogCapture log_;
};

}  // namespace zova
