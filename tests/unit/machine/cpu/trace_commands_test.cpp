// The monitor's trace-event commands, without vCPUs.

#include <gtest/gtest.h>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "schema/trace.h"

// Declares two trace events as probes and runs the monitor's commands on them, by exact name and
// by pattern. Declaring an event also provides the trace_..._enabled() check that shows its state
// directly. Errors come back through an Error pointer, which take_error turns into text and clears
// for the next call.
ZOVA_TRACE_EVENT(trace_command_probe_one, "%d");
ZOVA_TRACE_EVENT(trace_command_probe_two, "%d");

namespace zova {
namespace {

std::string take_error(Error** err) {
    std::string text = *err ? (*err)->message : "";
    // Setting the caller's pointer to null lets the same variable serve the next command.
    error_destroy(std::exchange(*err, nullptr));
    return text;
}

TEST(TraceCommands, EventsAreReadAndSwitchedByNameAndPattern) {
    Error* err = nullptr;
    zmp_trace_event_set_state("trace_command_probe_*", true, std::nullopt, std::nullopt, &err);
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(trace_trace_command_probe_one_enabled());
    zmp_trace_event_set_state("trace_command_probe_two", false, std::nullopt, std::nullopt, &err);
    EXPECT_FALSE(trace_trace_command_probe_two_enabled());

    const auto listed = zmp_trace_event_get_state("trace_command_probe_*", std::nullopt, &err);
    ASSERT_EQ(listed.size(), 2u);
    // The listing runs against the order of declaration, so the second probe comes first.
    EXPECT_EQ(listed[0].name, "trace_command_probe_two");
    EXPECT_EQ(listed[0].state, TRACE_EVENT_STATE_DISABLED);
    EXPECT_EQ(listed[1].state, TRACE_EVENT_STATE_ENABLED);
    EXPECT_FALSE(listed[1].vcpu);

    // A pattern that matches nothing gives an empty list and no error, unlike an unknown exact
    // name.
    EXPECT_TRUE(zmp_trace_event_get_state("no_such_event_*", std::nullopt, &err).empty());
    EXPECT_EQ(err, nullptr);
}

TEST(TraceCommands, BadNamesAndVcpusAreRefused) {
    Error* err = nullptr;
    zmp_trace_event_get_state("no_such_event", std::nullopt, &err);
    EXPECT_EQ(take_error(&err), "unknown event \"no_such_event\"");
    zmp_trace_event_set_state("no_such_event", true, std::nullopt, std::nullopt, &err);
    EXPECT_EQ(take_error(&err), "unknown event \"no_such_event\"");
    zmp_trace_event_get_state("trace_command_probe_one", 99, &err);
    EXPECT_EQ(take_error(&err), "invalid vCPU index 99");
    // The index is printed as unsigned 32-bit, so -1 reads 4294967295.
    zmp_trace_event_set_state("trace_command_probe_one", true, std::nullopt, -1, &err);
    EXPECT_EQ(take_error(&err), "invalid vCPU index 4294967295");
}

}  // namespace
}  // namespace zova
