// Finding trace events and switching them on and off. Changes are made by the main thread.

#pragma once

#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "base/trace/trace.h"

namespace zova {

/// Every event, in the order of their ids.
std::span<TraceEvent* const> trace_events();
/// The events whose names match a glob with "*" and "?".
std::vector<TraceEvent*> trace_events_matching(const char* pattern);
/// The event of exactly this name, or null.
TraceEvent* trace_event_name(const char* name);
bool trace_event_is_pattern(std::string_view text);
void trace_event_list_all(FILE* stream);
uint32_t trace_vcpu_event_count();

/// Switches a traceable event; a per-vCPU one on every vCPU, present and future.
void trace_event_set_state_dynamic(TraceEvent* event, bool on);
/// The same while there is no vCPU.
void trace_event_set_state_dynamic_init(TraceEvent* event, bool on);

/// Switches on the events that a name or glob selects, or off if it begins with "-". "help" lists them.
void trace_enable_by_pattern(const char* text);
/// Applies the patterns in a file, one a line. Exits if it cannot be read.
void trace_read_events_file(const char* filename);

/// Filled in by the CPU core. Switches `event` on every vCPU; false if there is none yet.
extern bool (*trace_set_on_all_vcpus_hook)(TraceEvent* event, bool on);

}  // namespace zova
