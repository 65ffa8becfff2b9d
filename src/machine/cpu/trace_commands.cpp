// The monitor's commands that read and switch trace events, for all vCPUs or for one.

#include <algorithm>
#include <climits>

#include "base/trace/control.h"
#include "base/util/error.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_trace.h"
#include "schema/trace.h"

namespace zova {
namespace {

/// The vCPU that a command names, or null with an error.
CPU* trace_command_cpu(int64_t index, Error** errp) {
    // The range is checked before the cast because narrowing could turn a bad index into a valid
    // one: 4294967296 would become 0 and select the first vCPU.
    CPU* cpu = index >= 0 && index <= INT_MAX ? zova_get_cpu(static_cast<int>(index)) : nullptr;
    if (!cpu) {
        error_set_msg(errp, "invalid vCPU index %u", static_cast<unsigned>(index));
    }
    return cpu;
}

/// A plain name must name an event, and a per-vCPU one when a vCPU is given. A pattern may match nothing.
bool check_events(const std::string& name, const std::vector<TraceEvent*>& matches, bool per_vcpu, Error** errp) {
    // This returns before the per-vCPU test too, so with a pattern the callers must themselves
    // skip matches that are not per-vCPU.
    if (trace_event_is_pattern(name)) {
        return true;
    }
    if (matches.empty()) {
        error_set_msg(errp, "unknown event \"%s\"", name.c_str());
        return false;
    }
    // `front()` needs a non-empty list, which the test above ensures.
    if (per_vcpu && !matches.front()->is_vcpu()) {
        error_set_msg(errp, "event \"%s\" is not vCPU-specific", name.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::vector<TraceEventInfo> zmp_trace_event_get_state(const std::string& name, std::optional<int64_t> vcpu,
                                                      Error** errp) {
    CPU* cpu = nullptr;
    // From here on, a null `cpu` means that no vCPU was given, since an index that names none has
    // already returned with the error set.
    if (vcpu && !(cpu = trace_command_cpu(*vcpu, errp))) {
        return {};
    }
    const std::vector<TraceEvent*> matches = trace_events_matching(name.c_str());
    if (!check_events(name, matches, cpu != nullptr, errp)) {
        return {};
    }
    std::vector<TraceEventInfo> result;
    for (const TraceEvent* event : matches) {
        // Only the vCPU's own events have a state in its `trace_state`, so the others that a
        // pattern matched are left out of the answer.
        if (cpu && !event->is_vcpu()) {
            continue;
        }
        // An event that is not traceable is still listed, as unavailable, and its enabled state is
        // not consulted.
        TraceEventState state = TRACE_EVENT_STATE_UNAVAILABLE;
        if (event->traceable) {
            const bool on = cpu ? cpu->trace_state.has(*event) : event->enabled();
            state = on ? TRACE_EVENT_STATE_ENABLED : TRACE_EVENT_STATE_DISABLED;
        }
        result.push_back({.name = event->name, .state = state, .vcpu = event->is_vcpu()});
    }
    // Newest first, as the command has always answered.
    std::reverse(result.begin(), result.end());
    return result;
}

void zmp_trace_event_set_state(const std::string& name, bool enable, std::optional<bool> ignore_unavailable,
                               std::optional<int64_t> vcpu, Error** errp) {
    CPU* cpu = nullptr;
    if (vcpu && !(cpu = trace_command_cpu(*vcpu, errp))) {
        return;
    }
    const std::vector<TraceEvent*> matches = trace_events_matching(name.c_str());
    if (!check_events(name, matches, cpu != nullptr, errp)) {
        return;
    }
    // All matches are checked before any is switched, so a refusal changes nothing: if the third
    // of five is not traceable, the first two keep their state. Leaving the flag out counts as
    // false.
    if (!ignore_unavailable.value_or(false)) {
        for (const TraceEvent* event : matches) {
            if (!event->traceable) {
                error_set_msg(errp, "event \"%s\" is disabled", event->name);
                return;
            }
        }
    }
    for (TraceEvent* event : matches) {
        // Events that are not traceable get this far only when the caller asked to ignore them.
        if (!event->traceable || (cpu && !event->is_vcpu())) {
            continue;
        }
        if (cpu) {
            trace_event_set_vcpu_state_dynamic(cpu, event, enable);
        } else {
            trace_event_set_state_dynamic(event, enable);
        }
    }
}

}  // namespace zova
