// Per-vCPU trace events on a vCPU whose thread takes changes over later, here when its queued work is run by hand.

#include <gtest/gtest.h>

#include "base/async/big_lock.h"
#include "base/trace/control.h"
#include "base/zom/object.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_trace.h"
#include "machine/cpu/cpu_work.h"

namespace zova {
namespace {

// Changes compare with what is pending, not with what the vCPU has taken over yet: switched on and off before the
// vCPU runs, the event ends off; switched on twice, it counts once.
TEST(VcpuTrace, ChangesBeforeTheVcpuTakesThemOverCountOnce) {
    BigLockGuard lock;
    CPU* cpu = static_cast<CPU*>(object_new("cortex-a57-arm-cpu"));
    cpu_list_add(cpu);
    cpu->thread_created = true;
    TraceEvent* event = trace_event_name("guest_cpu_reset");
    ASSERT_TRUE(event);
    ASSERT_EQ(event->dstate, 0);

    trace_event_set_vcpu_state_dynamic(cpu, event, true);
    trace_event_set_vcpu_state_dynamic(cpu, event, false);
    process_queued_cpu_work(cpu);
    EXPECT_FALSE(cpu->trace_state.has(*event));
    EXPECT_EQ(event->dstate, 0);

    trace_event_set_vcpu_state_dynamic(cpu, event, true);
    trace_event_set_vcpu_state_dynamic(cpu, event, true);
    EXPECT_EQ(event->dstate, 1);
    process_queued_cpu_work(cpu);
    EXPECT_TRUE(cpu->trace_state.has(*event));
    trace_event_set_vcpu_state_dynamic(cpu, event, false);
    process_queued_cpu_work(cpu);
    EXPECT_FALSE(cpu->trace_state.has(*event));
    EXPECT_EQ(event->dstate, 0);

    cpu->thread_created = false;
    cpu_list_remove(cpu);
    object_unref(cpu);
}

}  // namespace
}  // namespace zova
