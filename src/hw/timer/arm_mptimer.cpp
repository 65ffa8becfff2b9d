// The MPCore private timer and watchdog blocks: a 32-bit down-counter for each CPU on a 100 MHz clock with a
// prescaler, seen through one window that shows the bank of the CPU making the access, and through one window
// for each CPU.

#include <array>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/cpu/cpu.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Each CPU has a block whose load and count values live inside a ptimer, so only control and
// status are kept beside it. Both kinds of window lead to mptimer_block_read and
// mptimer_block_write, the shared one after looking up the current CPU. Writes change the
// countdown inside a transaction and restart it through mptimer_run_if_live; when it runs out,
// mptimer_tick sets the status and raises the line. Much of the logic guards one case: a zero
// count with no prescaler, which leaves no time between ticks.
constexpr char TYPE_ARM_MPTIMER[] = "arm_mptimer";
constexpr int ARM_MPTIMER_MAX_CPUS = 4;

enum Reg : hwaddr { LOAD = 0x00, COUNTER = 0x04, CONTROL = 0x08, INTSTAT = 0x0c };

constexpr uint32_t CTRL_ENABLE = 1u << 0;
constexpr uint32_t CTRL_AUTORELOAD = 1u << 1;
constexpr uint32_t CTRL_IT_ENABLE = 1u << 2;

// With immediate triggers and reloads turned off, setting a zero count neither ticks nor reloads
// by itself, so mptimer_block_write does the reload by hand where one is due.
constexpr uint8_t MPTIMER_POLICY = PTIMER_POLICY_WRAP_AFTER_ONE_PERIOD | PTIMER_POLICY_CONTINUOUS_TRIGGER |
                                   PTIMER_POLICY_NO_IMMEDIATE_TRIGGER | PTIMER_POLICY_NO_IMMEDIATE_RELOAD |
                                   PTIMER_POLICY_NO_COUNTER_ROUND_DOWN;

ZOVA_TRACE_EVENT(arm_mptimer_write, "arm_mptimer write: offset 0x%lx value 0x%x");

struct ArmMptimerBlock {
    uint32_t control = 0;
    // Either 0 or 1, set by a tick even when the interrupt is disabled, so it can be polled.
    uint32_t status = 0;
    // Created at realize for the first num_cpu blocks and null in the others.
    PTimerPtr timer;
    IRQ* irq = nullptr;
    MemoryRegion iomem;
};

struct ArmMptimer : SysBusDevice {
    uint32_t num_cpu = 0;
    MemoryRegion iomem;
    std::array<ArmMptimerBlock, ARM_MPTIMER_MAX_CPUS> timerblock;
};

uint32_t mptimer_prescaler(uint32_t control) { return (control >> 8) & 0xff; }

/// The tick of a 100 MHz clock divided by the prescaler plus one.
int64_t mptimer_period(uint32_t control) { return int64_t(mptimer_prescaler(control) + 1) * 10; }

void mptimer_update_irq(ArmMptimerBlock* tb) { zova_set_irq(tb->irq, tb->status && (tb->control & CTRL_IT_ENABLE)); }

int mptimer_current_cpu(ArmMptimer* s) {
    CPU* cpu = current_cpu();
    const int index = cpu ? cpu->cpu_index : 0;
    // Blocks from num_cpu upwards have no countdown, and the register handlers use it without a
    // null check.
    if (index >= int(s->num_cpu)) {
        hardware_error("arm_mptimer: num-cpu %d but this cpu is %d!\n", int(s->num_cpu), index);
    }
    return index;
}

/// Inside a countdown transaction.
void mptimer_run_if_live(ArmMptimerBlock* tb, uint32_t control, uint32_t count) {
    if ((control & CTRL_ENABLE) && (mptimer_prescaler(control) || count)) {
        ptimer_run(tb->timer.get(), !(control & CTRL_AUTORELOAD));
    }
}

void mptimer_tick(ArmMptimerBlock* tb) {
    // An auto-reloading zero limit with no prescaler would fire at every instant: stop it.
    if ((tb->control & CTRL_AUTORELOAD) && !mptimer_prescaler(tb->control) && ptimer_get_limit(tb->timer.get()) == 0) {
        ptimer_stop(tb->timer.get());
    }
    // The enable bit stays set after a one-shot run ends, so a later nonzero write to LOAD or
    // COUNTER starts the counter again without touching CONTROL.
    tb->status = 1;
    mptimer_update_irq(tb);
}

uint64_t mptimer_block_read(ArmMptimerBlock* tb, hwaddr offset, unsigned) {
    switch (offset) {
    // The load value is the countdown's limit and has no field of its own.
    case LOAD: return ptimer_get_limit(tb->timer.get());
    case COUNTER: return ptimer_get_count(tb->timer.get());
    case CONTROL: return tb->control;
    case INTSTAT: return tb->status;
    default: return 0;
    }
}

void mptimer_block_write(ArmMptimerBlock* tb, hwaddr offset, uint64_t value64, unsigned) {
    PTimer* t = tb->timer.get();
    uint32_t value = uint32_t(value64);
    trace_arm_mptimer_write(uint64_t(offset), value);
    // Judged by the stored control, which is the one in force for LOAD and COUNTER writes; the
    // CONTROL case works from the new value instead.
    const bool no_prescale_enabled = (tb->control & CTRL_ENABLE) && !mptimer_prescaler(tb->control);
    switch (offset) {
    case LOAD:
        ptimer_transaction_begin(t);
        // With no prescaler, a zero load would tick at every instant; it stops the counter instead.
        if (no_prescale_enabled && value == 0) {
            ptimer_stop(t);
        }
        // Loading also sets the present count to the new value, which is why the value is passed
        // on as the count below.
        ptimer_set_limit(t, value, true);
        mptimer_run_if_live(tb, tb->control, value);
        ptimer_transaction_commit(t);
        break;
    case COUNTER:
        ptimer_transaction_begin(t);
        // A zero count ends the run when there is nothing to reload: either the timer is one-shot
        // or its limit is zero too.
        if (no_prescale_enabled && value == 0 && (!(tb->control & CTRL_AUTORELOAD) || ptimer_get_limit(t) == 0)) {
            ptimer_stop(t);
        }
        if ((tb->control & (CTRL_ENABLE | CTRL_AUTORELOAD)) == (CTRL_ENABLE | CTRL_AUTORELOAD) &&
            !mptimer_prescaler(tb->control) && value == 0) {
            // Zero stands for an immediate reload here. With a limit of 500, writing 0 puts the
            // count at 500 and the timer carries on; with a limit of 0 the value stays 0 and the
            // counter stays stopped.
            value = uint32_t(ptimer_get_limit(t));
        }
        ptimer_set_count(t, value);
        mptimer_run_if_live(tb, tb->control, value);
        ptimer_transaction_commit(t);
        break;
    case CONTROL: {
        const uint32_t changed = tb->control ^ value;
        ptimer_transaction_begin(t);
        // One-shot or periodic is fixed when the run starts, so a change of mode has to stop the
        // countdown and start it again below. Clearing the enable bit stops it for good, as the
        // restart is skipped.
        if (changed & (CTRL_ENABLE | CTRL_AUTORELOAD)) {
            ptimer_stop(t);
        }
        // The period is touched only when the prescaler bits change, so mptimer_reset has to set
        // the one that matches a zero prescaler.
        if (changed & 0xff00) {
            ptimer_set_period(t, mptimer_period(value));
        }
        if (value & CTRL_ENABLE) {
            uint32_t count = uint32_t(ptimer_get_count(t));
            // An auto-reloading timer enabled at zero starts from its limit if it has no
            // prescaler: control 0x3 with a limit of 500 runs from 500. With control 0x103 the
            // count stays 0 and the run still starts, as a prescaler is set.
            if ((value & CTRL_AUTORELOAD) && count == 0) {
                const bool reload = (value & (CTRL_ENABLE | CTRL_AUTORELOAD)) == (CTRL_ENABLE | CTRL_AUTORELOAD) &&
                                    !mptimer_prescaler(value);
                count = reload ? uint32_t(ptimer_get_limit(t)) : 0;
                ptimer_set_count(t, count);
            }
            mptimer_run_if_live(tb, value, count);
        }
        ptimer_transaction_commit(t);
        // Stored last, since the comparison at the top of this case needs the old value.
        tb->control = value;
        break;
    }
    case INTSTAT:
        // Writing a one acknowledges the tick, and the line drops with the status.
        tb->status &= ~value;
        mptimer_update_irq(tb);
        break;
    default: break;
    }
}

// Shared window: the same offset reaches a different block depending on which CPU makes the
// access.
uint64_t mptimer_read(ArmMptimer* s, hwaddr offset, unsigned size) {
    return mptimer_block_read(&s->timerblock[mptimer_current_cpu(s)], offset, size);
}

void mptimer_write(ArmMptimer* s, hwaddr offset, uint64_t value, unsigned size) {
    mptimer_block_write(&s->timerblock[mptimer_current_cpu(s)], offset, value, size);
}

constexpr MemoryRegionOps mptimer_ops{
    .read = hook<mptimer_read>,
    .write = hook<mptimer_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps mptimer_block_ops{
    .read = hook<mptimer_block_read>,
    .write = hook<mptimer_block_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void mptimer_reset(ArmMptimer* s) {
    for (ArmMptimerBlock& tb : s->timerblock) {
        tb.control = 0;
        tb.status = 0;
        // The loop covers the whole array, but blocks past num_cpu have no countdown.
        if (PTimer* t = tb.timer.get()) {
            ptimer_transaction_begin(t);
            ptimer_stop(t);
            ptimer_set_limit(t, 0, true);
            // Matches the zero control set above. A first control write of 0x1 changes no
            // prescaler bits, so without this line the countdown would start with no period or a
            // stale one.
            ptimer_set_period(t, 10);
            ptimer_transaction_commit(t);
        }
        // Nothing is pending after a reset, so a line raised before it falls.
        mptimer_update_irq(&tb);
    }
}

// The shared window does not depend on num_cpu, so it is registered here, ahead of the windows
// added at realize.
void mptimer_init(ArmMptimer* s) {
    memory_region_init_with_ops(&s->iomem, s, &mptimer_ops, s, "arm_mptimer_timer", 0x20);
    sysbus_init_mmio(s, &s->iomem);
}

void mptimer_realize(ArmMptimer* s, Error** errp) {
    // Checked before anything is created, because num_cpu bounds the loop over a fixed array of
    // four blocks.
    if (s->num_cpu < 1 || s->num_cpu > ARM_MPTIMER_MAX_CPUS) {
        error_set_msg(errp, "num-cpu must be between 1 and %d", ARM_MPTIMER_MAX_CPUS);
        return;
    }
    for (uint32_t i = 0; i < s->num_cpu; i++) {
        ArmMptimerBlock* tb = &s->timerblock[i];
        // The callback holds a pointer to a block inside the device, so the device must not move
        // while the countdown exists.
        tb->timer.reset(ptimer_init([tb] { mptimer_tick(tb); }, MPTIMER_POLICY));
        sysbus_init_irq(s, &tb->irq);
        memory_region_init_with_ops(&tb->iomem, s, &mptimer_block_ops, tb, "arm_mptimer_timerblock", 0x20);
        sysbus_init_mmio(s, &tb->iomem);
    }
}

// The default of zero fails the check at realize, so a board has to state the number of CPUs.
constexpr Property mptimer_properties[] = {PROPERTY(ArmMptimer, num_cpu, "num-cpu", 0)};

// Load and count travel inside the saved timer, which is why only control and status are listed
// beside it.
constexpr VMStateField mptimer_block_fields[] = {
    VMSTATE(ArmMptimerBlock, control),
    VMSTATE(ArmMptimerBlock, status),
    VMSTATE(ArmMptimerBlock, timer),
};
constexpr VMStateDescription mptimer_block_vmstate{
    .name = "arm_mptimer_timerblock",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = mptimer_block_fields,
};

// Saves num_cpu blocks but not the number itself, so both sides of a migration must be set up with
// the same number of CPUs.
constexpr VMStateField mptimer_fields[] = {
    VMSTATE_STRUCT_VARRAY(ArmMptimer, timerblock, num_cpu, mptimer_block_vmstate),
};
constexpr VMStateDescription mptimer_vmstate{
    .name = "arm_mptimer",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = mptimer_fields,
};

void mptimer_class_init(DeviceClass* dc) {
    dc->realize = hook<mptimer_realize>;
    dc->reset = hook<mptimer_reset>;
    dc->vmsd = &mptimer_vmstate;
    device_class_set_props(dc, mptimer_properties);
}

const TypeRegistration<ArmMptimer> mptimer_type{{
    .name = TYPE_ARM_MPTIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mptimer_init>,
    .class_init = hook<mptimer_class_init>,
}};

}  // namespace
}  // namespace zova
