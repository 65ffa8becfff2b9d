// Trace events. A file declares the events that it fires, at namespace scope, with the format of the
// arguments alone (the name and the newline are added):
//
//     ZOVA_TRACE_EVENT(doorbell_write, "offset 0x%lx value 0x%lx");
//     ...
//     trace_doorbell_write(offset, value);
//
// An event that is off costs one test. Where an argument is costly, ask `trace_doorbell_write_enabled()`
// first. Enumerations, std::string, atomics and be32 and its kin can be passed as they are. An event that
// several files fire is declared in a header that they share.

#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace zova {

enum class TraceEventKind {
    Ordinary,
    PerVcpu,      ///< Switched for each vCPU separately.
    Untraceable,  ///< Known by name, but can never be switched on.
};

/// Registers itself before main(), and lives for ever.
struct TraceEvent {
    static constexpr uint32_t NO_VCPU = UINT32_MAX;

    TraceEvent(const char* name, TraceEventKind kind);

    /// For a per-vCPU event: whether any vCPU has it on.
    bool enabled() const { return __builtin_expect(dstate.load(std::memory_order_relaxed) != 0, false); }
    bool is_vcpu() const { return vcpu_id != NO_VCPU; }

    std::atomic<uint16_t> dstate = 0;  ///< 0 or 1, or the number of vCPUs that have it on.
    bool traceable;
    uint32_t id;
    uint32_t vcpu_id = NO_VCPU;  ///< Its bit in a TraceVcpuState.
    const char* name;
};

/// The per-vCPU events of one vCPU, a bit each. Changes go to `pending`, and the vCPU takes them over
/// between translation blocks.
struct TraceVcpuState {
    std::atomic<uint32_t> current = 0;
    std::atomic<uint32_t> pending = 0;

    bool has(const TraceEvent& event) const {
        return event.enabled() && (current.load(std::memory_order_relaxed) >> event.vcpu_id & 1);
    }
};

/// Writes one trace line to the debug log, leaving errno as it was.
[[gnu::cold, gnu::format(printf, 1, 2)]] void trace_print(const char* format, ...);

/// What printf is given for an argument of a trace event.
template <class T>
constexpr auto trace_argument(const T& value) {
    if constexpr (std::is_enum_v<T>) {
        return static_cast<std::underlying_type_t<T>>(value);
    } else if constexpr (requires { value.c_str(); }) {
        return value.c_str();
    } else if constexpr (requires { value.load(); }) {
        return value.load(std::memory_order_relaxed);
    } else if constexpr (requires { value.get(); }) {
        return value.get();
    } else {
        return value;
    }
}

}  // namespace zova

#define ZOVA_TRACE_EVENT_OF_KIND(kind, name, format)                                               \
    inline ::zova::TraceEvent trace_event_##name{#name, ::zova::TraceEventKind::kind};             \
    [[maybe_unused]] inline bool trace_##name##_enabled() { return trace_event_##name.enabled(); } \
    template <class... Args>                                                                       \
    [[gnu::always_inline]] inline void trace_##name(const Args&... args) {                         \
        if (trace_##name##_enabled()) {                                                            \
            ::zova::trace_print(#name " " format "\n", ::zova::trace_argument(args)...);           \
        }                                                                                          \
    }                                                                                              \
    static_assert(true)

#define ZOVA_TRACE_EVENT(name, format) ZOVA_TRACE_EVENT_OF_KIND(Ordinary, name, format)
