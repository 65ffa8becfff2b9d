// The trace events of the clock tree: each names the clock by its path, with the source and the frequencies.

#include <gtest/gtest.h>

#include <string>

#include "base/zom/object.h"
#include "machine/device/clock.h"
#include "tests/unit/support/trace_capture.h"

namespace zova {
namespace {

TEST(ClockTrace, SettingASourceAndPropagatingAreTracedWithPaths) {
    Clock* source = clock_new(object_get_root(), "clock-trace-source");
    Clock* child = clock_new(object_get_root(), "clock-trace-child");
    TraceCapture trace("clock_*");
    clock_set_hz(source, 1000000);
    clock_set_source(child, source);
    clock_set_mul_div(source, 1, 4);  // the period is divided: its children run four times as fast
    clock_propagate(source);
    // A clock that goes away leaves its source.
    object_unparent(child);
    EXPECT_EQ(trace.take(), "clock_set '/clock-trace-source', 0Hz->1000000Hz\n"
                            "clock_set_source '/clock-trace-child', src='/clock-trace-source'\n"
                            "clock_set_mul_div '/clock-trace-source', mul: 1 -> 1, div: 1 -> 4\n"
                            "clock_propagate '/clock-trace-source'\n"
                            "clock_update '/clock-trace-child', src='/clock-trace-source', val=4000000Hz cb=1\n"
                            "clock_disconnect '/clock-trace-child'\n");
    object_unparent(source);
}

}  // namespace
}  // namespace zova
