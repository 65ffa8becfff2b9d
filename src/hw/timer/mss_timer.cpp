// The SmartFusion2 system timer: two independent 32-bit down-counters, each with a load and a background load
// value, periodic or one-shot operation and an interrupt of its own. The 64-bit mode that chains them is not
// there: the register window ends after the two 32-bit timers.

#include <algorithm>

#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Runs each timer as a one-shot countdown that its expiry handler starts again when the timer is
// periodic. Register writes update the block's regs and, for CTRL and LOADVAL, restart or stop the
// countdown through mss_timer_start_stop; expiry sets the raw status bit in the same regs. Writes,
// expiry and reset all finish in mss_timer_update_irq, which derives the line from regs, so the
// level has to be recomputed after any change to them. The two blocks share nothing but the clock
// rate.
constexpr int MSS_TIMER_COUNT = 2;
constexpr int MSS_TIMER_REGS = 6;
constexpr hwaddr MSS_TIMER_STRIDE = MSS_TIMER_REGS * 4;

// The registers of one timer, by word.
enum TimerReg { TIM_VAL, TIM_LOADVAL, TIM_BGLOADVAL, TIM_CTRL, TIM_RIS, TIM_MIS };

constexpr uint32_t CTRL_ENBL = 1u << 0;
constexpr uint32_t CTRL_ONESHOT = 1u << 1;
constexpr uint32_t CTRL_INTR = 1u << 2;
constexpr uint32_t RIS_INTR = 1u << 0;

struct MSSTimerBlock {
    PTimerPtr ptimer;
    // The TIM_VAL and TIM_MIS words stay 0, as reads of those two registers are computed instead.
    uint32_t regs[MSS_TIMER_REGS] = {};
    IRQ* irq = nullptr;
};

struct MSSTimer : SysBusDevice {
    MemoryRegion mmio;
    uint32_t freq_hz = 100000000;
    MSSTimerBlock timers[MSS_TIMER_COUNT];
};

[[maybe_unused]] constexpr ObjectCast<MSSTimer> MSS_TIMER{"mss-timer"};

// The line is a level: raw status and interrupt enable both set. Clearing the enable bit lowers it
// but keeps the raw status, so setting the bit again raises it once more.
void mss_timer_update_irq(MSSTimerBlock* st) {
    const bool isr = st->regs[TIM_RIS] & RIS_INTR;
    const bool ier = st->regs[TIM_CTRL] & CTRL_INTR;
    zova_set_irq(st->irq, isr && ier);
}

// Inside a transaction: stops the counter, or starts it one-shot from the load value.
void mss_timer_start_stop(MSSTimerBlock* st) {
    PTimer* t = st->ptimer.get();
    if (!(st->regs[TIM_CTRL] & CTRL_ENBL)) {
        ptimer_stop(t);
        return;
    }
    ptimer_set_limit(t, st->regs[TIM_LOADVAL], true);
    ptimer_set_count(t, st->regs[TIM_LOADVAL]);
    ptimer_run(t, true);
}

// The countdown callback, which runs inside the countdown's transaction, so mss_timer_start_stop
// may be called directly. Restarting by hand makes each period read LOADVAL afresh, which is how a
// background load takes effect. A one-shot timer stays stopped, though its enable bit remains set.
void mss_timer_expire(MSSTimerBlock* st) {
    st->regs[TIM_RIS] |= RIS_INTR;
    if (!(st->regs[TIM_CTRL] & CTRL_ONESHOT)) {
        mss_timer_start_stop(st);
    }
    mss_timer_update_irq(st);
}

uint64_t mss_timer_read(MSSTimer* s, hwaddr offset, unsigned) {
    const unsigned timer = unsigned(offset / MSS_TIMER_STRIDE);
    // With a stride of 24 bytes, offset 0x1c is timer 1, word 1: its LOADVAL.
    const unsigned reg = unsigned(offset % MSS_TIMER_STRIDE) / 4;
    if (timer >= MSS_TIMER_COUNT) {
        return 0;  // beyond the region; never reached
    }
    MSSTimerBlock* st = &s->timers[timer];
    switch (reg) {
    case TIM_VAL: return ptimer_get_count(st->ptimer.get());
    // The masked status is the same condition that drives the line, read as 0 or 1.
    case TIM_MIS: return (st->regs[TIM_CTRL] & CTRL_INTR) && (st->regs[TIM_RIS] & RIS_INTR);
    default: return st->regs[reg];
    }
}

void mss_timer_write(MSSTimer* s, hwaddr offset, uint64_t val, unsigned) {
    const unsigned timer = unsigned(offset / MSS_TIMER_STRIDE);
    const unsigned reg = unsigned(offset % MSS_TIMER_STRIDE) / 4;
    if (timer >= MSS_TIMER_COUNT) {
        return;
    }
    MSSTimerBlock* st = &s->timers[timer];
    const uint32_t value = uint32_t(val);
    PTimer* t = st->ptimer.get();
    switch (reg) {
    // Any CTRL write with the enable bit set starts again from LOADVAL, even if the timer was
    // already counting: at 400 of 1000 it goes back to 1000.
    case TIM_CTRL:
        st->regs[TIM_CTRL] = value;
        ptimer_transaction_begin(t);
        mss_timer_start_stop(st);
        ptimer_transaction_commit(t);
        break;
    case TIM_LOADVAL:
        st->regs[TIM_LOADVAL] = value;
        // A running timer restarts at once from the new value; a stopped one picks it up when CTRL
        // enables it.
        if (st->regs[TIM_CTRL] & CTRL_ENBL) {
            ptimer_transaction_begin(t);
            mss_timer_start_stop(st);
            ptimer_transaction_commit(t);
        }
        break;
    case TIM_BGLOADVAL:
        // Taken at the next reload.
        st->regs[TIM_BGLOADVAL] = value;
        st->regs[TIM_LOADVAL] = value;
        break;
    case TIM_RIS:
        // Writing 1 clears the raw status, and the update after the switch then lowers the line.
        if (value & RIS_INTR) {
            st->regs[TIM_RIS] &= ~RIS_INTR;
        }
        break;
    case TIM_VAL:
    case TIM_MIS: break;  // read-only
    default: break;
    }
    mss_timer_update_irq(st);
}

constexpr MemoryRegionOps mss_timer_ops{
    .read = hook<mss_timer_read>,
    .write = hook<mss_timer_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void mss_timer_init(MSSTimer* s) {
    // Two strides make 0x30 bytes, which keeps the timer index at 0 or 1.
    memory_region_init_with_ops(&s->mmio, s, &mss_timer_ops, s, "mss-timer", MSS_TIMER_STRIDE * MSS_TIMER_COUNT);
    sysbus_init_mmio(s, &s->mmio);
    for (MSSTimerBlock& st : s->timers) {
        sysbus_init_irq(s, &st.irq);
    }
}

// Both counters stop with their registers cleared, as at power-on, and their lines fall.
void mss_timer_reset(MSSTimer* s) {
    for (MSSTimerBlock& st : s->timers) {
        PTimer* t = st.ptimer.get();
        ptimer_transaction_begin(t);
        ptimer_stop(t);
        ptimer_set_limit(t, 0, true);
        ptimer_transaction_commit(t);
        // Clearing the registers has to come before the line update, which would otherwise still
        // see the old status and enable bits.
        std::fill(std::begin(st.regs), std::end(st.regs), 0u);
        mss_timer_update_irq(&st);
    }
}

// The countdowns are made here and not in init because their rate comes from the clock-frequency
// property, which is set between the two. The callback holds a pointer into the device's own
// timers array, so the blocks must stay in place while the countdown exists.
void mss_timer_realize(MSSTimer* s, Error**) {
    for (MSSTimerBlock& st : s->timers) {
        MSSTimerBlock* block = &st;
        st.ptimer.reset(ptimer_init([block] { mss_timer_expire(block); }, 0));
        ptimer_transaction_begin(st.ptimer.get());
        ptimer_set_freq(st.ptimer.get(), s->freq_hz);
        ptimer_transaction_commit(st.ptimer.get());
    }
}

constexpr Property mss_timer_properties[] = {
    PROPERTY(MSSTimer, freq_hz, "clock-frequency", uint32_t(100000000)),
};

// The countdown travels with the registers, so a timer in mid-count resumes from its position and
// not from LOADVAL.
constexpr VMStateField mss_timer_block_fields[] = {
    VMSTATE(MSSTimerBlock, ptimer),
    VMSTATE(MSSTimerBlock, regs),
};

constexpr VMStateDescription mss_timer_block_vmstate{
    .name = "mss-timer-block",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mss_timer_block_fields,
};

constexpr VMStateField mss_timer_fields[] = {
    VMSTATE(MSSTimer, freq_hz),
    VMSTATE_STRUCT(MSSTimer, timers, mss_timer_block_vmstate),
};

constexpr VMStateDescription mss_timer_vmstate{
    .name = "mss-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = mss_timer_fields,
};

void mss_timer_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<mss_timer_realize>;
    dc->reset = hook<mss_timer_reset>;
    dc->vmsd = &mss_timer_vmstate;
    device_class_set_props(dc, mss_timer_properties);
}

const TypeRegistration<MSSTimer> mss_timer_type{{
    .name = "mss-timer",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<mss_timer_init>,
    .class_init = hook<mss_timer_class_init>,
}};

}  // namespace
}  // namespace zova
