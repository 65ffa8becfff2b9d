// The Cortex-A9 global timer: one 64-bit up-counter on a 100 MHz clock with a prescaler, shared by the CPUs,
// and a comparator for each CPU that can advance itself by a fixed step after each match.

#include <array>
#include <limits>

#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Register accesses arrive through a shared window, which picks the bank of the CPU making the
// access, or through a window tied to one bank; both end in the same handlers. Nothing ticks the
// count: it is worked out on demand from a reference count and the virtual time of that reference.
// a9_gtimer_update marks passed comparators, drives the interrupt lines and arms one timer for the
// nearest match, whose expiry runs it again. Writes to control, status and comparators call it
// before the change, to settle the past under the old settings, and again afterwards, to plan
// under the new ones.
constexpr char TYPE_A9_GTIMER[] = "arm.cortex-a9-global-timer";
constexpr int A9_GTIMER_MAX_CPUS = 4;

enum Reg : hwaddr {
    COUNT_LO = 0x00,
    COUNT_HI = 0x04,
    CONTROL = 0x08,
    INT_STATUS = 0x0c,
    COMPARATOR_LO = 0x10,
    COMPARATOR_HI = 0x14,
    AUTO_INCREMENT = 0x18,
};

constexpr uint32_t CTL_TIMER_ENABLE = 1u << 0;
constexpr uint32_t CTL_COMP_ENABLE = 1u << 1;
constexpr uint32_t CTL_IRQ_ENABLE = 1u << 2;
constexpr uint32_t CTL_AUTO_INCREMENT = 1u << 3;
// These bits belong to one CPU's bank and the rest of the control word is shared, so a write is
// split along this mask and a read joins the two parts again.
constexpr uint32_t CTL_BANKED = CTL_COMP_ENABLE | CTL_IRQ_ENABLE | CTL_AUTO_INCREMENT;
constexpr uint32_t CTL_PRESCALER = 0xff00;

ZOVA_TRACE_EVENT(a9_gtimer_read, "a9gtimer read: offset 0x%lx value 0x%lx");
ZOVA_TRACE_EVENT(a9_gtimer_write, "a9gtimer write: offset 0x%lx value 0x%lx");
ZOVA_TRACE_EVENT(a9_gtimer_update, "a9gtimer update: count 0x%lx, next event in %ld counts");

struct A9Gtimer;

struct A9GtimerPerCpu {
    A9Gtimer* parent = nullptr;
    uint32_t control = 0;  ///< Only the banked bits 3:1.
    uint64_t compare = 0;
    // Holds 0 or 1. A passed comparator sets it, and it stays set until a one is written to
    // INT_STATUS or the device is reset.
    uint32_t status = 0;
    uint32_t inc = 0;
    IRQ* irq = nullptr;
    MemoryRegion iomem;
};

struct A9Gtimer : SysBusDevice {
    MemoryRegion iomem;
    uint32_t num_cpu = 0;
    uint32_t control = 0;  ///< Everything but the banked bits.
    // While the timer is stopped this is the count itself, and the guest may write it. While it
    // runs, this is only the count at the last update.
    uint64_t counter = 0;
    /// The running count is `ref_counter` plus the counts since `cpu_ref_time` (virtual ns).
    uint64_t ref_counter = 0;
    uint64_t cpu_ref_time = 0;
    Timer timer;
    std::array<A9GtimerPerCpu, A9_GTIMER_MAX_CPUS> per_cpu;
};

int64_t a9_gtimer_now() { return zova_clock_now_ns(ZovaClockType::Virtual); }

/// Nanoseconds a count lasts: the 100 MHz clock divided by the prescaler plus one.
uint64_t a9_gtimer_count_ns(const A9Gtimer* s) { return (((s->control & CTL_PRESCALER) >> 8) + 1) * 10; }

// Rounds down to whole counts: with ref_counter 100, 10 ns a count and 95 ns elapsed, the result
// is 109. The current prescaler is applied to the whole stretch since the reference, so the
// reference has to be retaken when the prescaler changes.
uint64_t a9_gtimer_running_count(const A9Gtimer* s, int64_t now) {
    return s->ref_counter + (uint64_t(now) - s->cpu_ref_time) / a9_gtimer_count_ns(s);
}

/// A stopped counter reads the value it stopped at, or the one written while it was stopped.
uint64_t a9_gtimer_get_count(const A9Gtimer* s) {
    return (s->control & CTL_TIMER_ENABLE) ? a9_gtimer_running_count(s, a9_gtimer_now()) : s->counter;
}

// Brings comparators, status, interrupt lines and the armed timer in step with the present moment.
// With sync set it also makes this moment the new reference, which a start, a stop or a prescaler
// change needs.
void a9_gtimer_update(A9Gtimer* s, bool sync) {
    const int64_t now = a9_gtimer_now();
    const uint64_t count = a9_gtimer_running_count(s, now);
    uint64_t next = 0;  // the distance to the nearest comparator, in counts; 0 for none
    for (uint32_t i = 0; i < s->num_cpu; i++) {
        A9GtimerPerCpu* gtb = &s->per_cpu[i];
        if ((s->control & CTL_TIMER_ENABLE) && (gtb->control & CTL_COMP_ENABLE)) {
            // A match is noted once the count is past the comparator, not when they are equal.
            // Without auto-increment the comparator stays behind, so later updates set the status
            // again while it is enabled.
            if (gtb->compare < count) {
                gtb->status = 1;
                // A zero step is skipped here, which also keeps the divisions below from dividing
                // by zero.
                if ((gtb->control & CTL_AUTO_INCREMENT) && gtb->inc) {
                    // Whole steps past the count, however long the counter ran unseen.
                    const uint64_t behind = count - gtb->compare;
                    // Rounds up, so the comparator lands on or after the count. With compare 100,
                    // inc 30 and count 175, behind is 75 and steps is 3, giving 190; with count
                    // 160, steps is 2 and compare equals the count.
                    const uint64_t steps = behind / gtb->inc + (behind % gtb->inc != 0);
                    gtb->compare += steps * gtb->inc;
                }
            }
            // Tested afresh rather than as an else, because a comparator just advanced needs its
            // next match planned too.
            if (gtb->compare >= count) {
                // The extra one reaches the first count past the comparator: 190 against 175 gives
                // 16. It wraps to zero when the comparator is the largest 64-bit value and the
                // count is 0, and the test below then treats it as no event.
                const uint64_t distance = gtb->compare - count + 1;
                if (distance && (!next || distance < next)) {
                    next = distance;
                }
            }
        }
        // The line follows the latched status even with the timer or comparator disabled, so a
        // pending interrupt survives a stop.
        zova_set_irq(gtb->irq, gtb->status && (gtb->control & CTL_IRQ_ENABLE));
    }
    trace_a9_gtimer_update(count, int64_t(next));
    // Cancelling first matters when no comparator is pending, since an earlier deadline would
    // otherwise stay armed.
    timer_cancel(&s->timer);
    const uint64_t count_ns = a9_gtimer_count_ns(s);
    // A comparator too far ahead to reach within the clock's range never fires.
    if (next && next <= uint64_t(std::numeric_limits<int64_t>::max() - now) / count_ns) {
        // The bound above keeps both the product and the sum within int64_t. A distance of 16 at
        // 10 ns a count is due 160 ns from now.
        timer_arm_ns(&s->timer, now + int64_t(next * count_ns));
    }
    // The reference arithmetic goes on growing while the timer is stopped, so storing its result
    // then would overwrite the halted value.
    if (s->control & CTL_TIMER_ENABLE) {
        s->counter = count;
    }
    if (sync) {
        // Must follow the store to counter above. On a start, counter holds the halted or written
        // value and the run resumes from there; any part of a count already elapsed is dropped.
        s->cpu_ref_time = uint64_t(now);
        s->ref_counter = s->counter;
    }
}

// No sync here: the reference is still valid, and retaking it at each expiry would shave off
// fractions of a count.
void a9_gtimer_expire(A9Gtimer* s) { a9_gtimer_update(s, false); }

int a9_gtimer_current_cpu(A9Gtimer* s) {
    // Without a running CPU (the debugger, say), the first CPU's bank answers.
    CPU* cpu = current_cpu();
    const int index = cpu ? cpu->cpu_index : 0;
    // Banks from num_cpu upwards are never given a parent by a9_gtimer_realize, so they must not
    // be reached.
    if (index >= int(s->num_cpu)) {
        hardware_error("a9gtimer: num-cpu %d but this cpu is %d!\n", int(s->num_cpu), index);
    }
    return index;
}

uint64_t a9_gtimer_read(A9GtimerPerCpu* gtb, hwaddr offset, unsigned) {
    A9Gtimer* s = gtb->parent;
    uint64_t r = 0;
    switch (offset) {
    // Each half samples the clock on its own and nothing is latched, so the low half can wrap
    // between two reads. A guest needs to read the high half again to notice.
    case COUNT_LO: r = uint32_t(a9_gtimer_get_count(s)); break;
    case COUNT_HI: r = uint32_t(a9_gtimer_get_count(s) >> 32); break;
    case CONTROL: r = s->control | gtb->control; break;
    case INT_STATUS: r = gtb->status; break;
    case COMPARATOR_LO: r = uint32_t(gtb->compare); break;
    case COMPARATOR_HI: r = uint32_t(gtb->compare >> 32); break;
    case AUTO_INCREMENT: r = gtb->inc; break;
    default: log_guest_error("bad a9gtimer register: %x\n", unsigned(offset)); return 0;
    }
    trace_a9_gtimer_read(uint64_t(offset), r);
    return r;
}

void a9_gtimer_write(A9GtimerPerCpu* gtb, hwaddr offset, uint64_t value64, unsigned) {
    A9Gtimer* s = gtb->parent;
    const uint32_t value = uint32_t(value64);
    trace_a9_gtimer_write(uint64_t(offset), value64);
    switch (offset) {
    case COUNT_LO:
    case COUNT_HI:
        // The running count comes from the reference, not from counter, so a value stored now
        // would be lost at the next update.
        if (s->control & CTL_TIMER_ENABLE) {
            log_guest_error("Cannot mod running ARM gtimer\n");
            return;
        }
        if (offset == COUNT_LO) {
            s->counter = (s->counter & ~uint64_t(0xffffffff)) | value;
        } else {
            s->counter = (s->counter & 0xffffffff) | uint64_t(value) << 32;
        }
        return;
    case CONTROL: {
        const uint32_t old = s->control;
        // Runs under the old control, so elapsed time is counted at the old rate. After 1000 ns at
        // 10 ns a count the count is 100; changing to 50 ns without a new reference would make it
        // 20.
        a9_gtimer_update(s, ((old ^ value) & (CTL_TIMER_ENABLE | CTL_PRESCALER)) != 0);
        gtb->control = value & CTL_BANKED;
        s->control = value & ~CTL_BANKED;
        break;
    }
    case INT_STATUS:
        // Matches that have already passed are recorded before the clear, so the write
        // acknowledges them instead of the closing update raising them afresh.
        a9_gtimer_update(s, false);
        gtb->status &= ~value;
        break;
    case COMPARATOR_LO:
        // Settles the old comparator value first, so a match it has already reached is not lost
        // when the value is replaced.
        a9_gtimer_update(s, false);
        gtb->compare = (gtb->compare & ~uint64_t(0xffffffff)) | value;
        break;
    case COMPARATOR_HI:
        a9_gtimer_update(s, false);
        gtb->compare = (gtb->compare & 0xffffffff) | uint64_t(value) << 32;
        break;
    // No update is needed, because the step is only read when a comparator is found to be passed.
    case AUTO_INCREMENT: gtb->inc = value; return;
    default: return;
    }
    a9_gtimer_update(s, false);
}

uint64_t a9_gtimer_this_read(A9Gtimer* s, hwaddr offset, unsigned size) {
    return a9_gtimer_read(&s->per_cpu[a9_gtimer_current_cpu(s)], offset, size);
}

void a9_gtimer_this_write(A9Gtimer* s, hwaddr offset, uint64_t value, unsigned size) {
    a9_gtimer_write(&s->per_cpu[a9_gtimer_current_cpu(s)], offset, value, size);
}

constexpr MemoryRegionOps a9_gtimer_this_ops{
    .read = hook<a9_gtimer_this_read>,
    .write = hook<a9_gtimer_this_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps a9_gtimer_ops{
    .read = hook<a9_gtimer_read>,
    .write = hook<a9_gtimer_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void a9_gtimer_reset(A9Gtimer* s) {
    s->counter = 0;
    s->control = 0;
    for (A9GtimerPerCpu& gtb : s->per_cpu) {
        gtb.control = 0;
        gtb.compare = 0;
        gtb.status = 0;
        gtb.inc = 0;
    }
    // With control at zero this cancels the timer and lowers the lines. The reference may stay
    // stale, because the write that enables the timer retakes it from counter.
    a9_gtimer_update(s, false);
}

void a9_gtimer_realize(A9Gtimer* s, Error** errp) {
    if (s->num_cpu < 1 || s->num_cpu > A9_GTIMER_MAX_CPUS) {
        error_set_msg(errp, "%s: num-cpu must be between 1 and %d", "a9_gtimer_realize", A9_GTIMER_MAX_CPUS);
        return;
    }
    // The shared window is registered before the CPU windows, which follow in CPU order; boards
    // that map them by index depend on this order.
    memory_region_init_with_ops(&s->iomem, s, &a9_gtimer_this_ops, s, "a9gtimer shared", 0x20);
    sysbus_init_mmio(s, &s->iomem);
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {a9_gtimer_expire, s});
    for (uint32_t i = 0; i < s->num_cpu; i++) {
        A9GtimerPerCpu* gtb = &s->per_cpu[i];
        gtb->parent = s;
        sysbus_init_irq(s, &gtb->irq);
        memory_region_init_with_ops(&gtb->iomem, s, &a9_gtimer_ops, gtb, "a9gtimer per cpu", 0x20);
        sysbus_init_mmio(s, &gtb->iomem);
    }
}

constexpr Property a9_gtimer_properties[] = {PROPERTY(A9Gtimer, num_cpu, "num-cpu", 0)};

constexpr VMStateField a9_gtimer_per_cpu_fields[] = {
    VMSTATE(A9GtimerPerCpu, control),
    VMSTATE(A9GtimerPerCpu, compare),
    VMSTATE(A9GtimerPerCpu, status),
    VMSTATE(A9GtimerPerCpu, inc),
};
constexpr VMStateDescription a9_gtimer_per_cpu_vmstate{
    .name = "arm.cortex-a9-global-timer.percpu",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = a9_gtimer_per_cpu_fields,
};

// The subsection is left out when control is zero, the value a reset gives it.
bool a9_gtimer_control_needed(A9Gtimer* s) { return s->control != 0; }

constexpr VMStateField a9_gtimer_control_fields[] = {VMSTATE(A9Gtimer, control)};
constexpr VMStateDescription a9_gtimer_control_vmstate{
    .name = "arm.cortex-a9-global-timer.control",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<a9_gtimer_control_needed>,
    .fields = a9_gtimer_control_fields,
};

// The number of banks saved follows num_cpu, which is not saved itself, so both sides of a
// migration need the same setting.
constexpr VMStateField a9_gtimer_fields[] = {
    VMSTATE(A9Gtimer, timer),
    VMSTATE(A9Gtimer, counter),
    VMSTATE(A9Gtimer, ref_counter),
    VMSTATE(A9Gtimer, cpu_ref_time),
    VMSTATE_STRUCT_VARRAY(A9Gtimer, per_cpu, num_cpu, a9_gtimer_per_cpu_vmstate),
};
constexpr const VMStateDescription* a9_gtimer_subsections[] = {&a9_gtimer_control_vmstate};
constexpr VMStateDescription a9_gtimer_vmstate{
    .name = "arm.cortex-a9-global-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = a9_gtimer_fields,
    .subsections = a9_gtimer_subsections,
};

void a9_gtimer_class_init(DeviceClass* dc) {
    dc->realize = hook<a9_gtimer_realize>;
    dc->reset = hook<a9_gtimer_reset>;
    dc->vmsd = &a9_gtimer_vmstate;
    device_class_set_props(dc, a9_gtimer_properties);
}

const TypeRegistration<A9Gtimer> a9_gtimer_type{{
    .name = TYPE_A9_GTIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<a9_gtimer_class_init>,
}};

}  // namespace
}  // namespace zova
