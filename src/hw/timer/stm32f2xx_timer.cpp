// A general-purpose timer of the STM32F2xx: a prescaled up-counter derived from the virtual clock, with an
// auto-reload value that paces a periodic update interrupt. Capture/compare, slave mode, DMA and the option
// register are only stored.

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Keeps no running counter: the count is worked out on demand as the prescaled ticks of the
// virtual clock less tick_offset. Writes that restart, set or rescale the counter therefore adjust
// tick_offset, and then call stm32f2xx_timer_set_alarm to place the next update. When the alarm
// expires, stm32f2xx_timer_interrupt sets the status bit, pulses the line and arms the following
// alarm. The other registers are plain storage that reads return.
constexpr const char* TYPE_STM32F2XX_TIMER = "stm32f2xx-timer";

enum Reg : hwaddr {
    TIM_CR1 = 0x00,
    TIM_CR2 = 0x04,
    TIM_SMCR = 0x08,
    TIM_DIER = 0x0c,
    TIM_SR = 0x10,
    TIM_EGR = 0x14,
    TIM_CCMR1 = 0x18,
    TIM_CCMR2 = 0x1c,
    TIM_CCER = 0x20,
    TIM_CNT = 0x24,
    TIM_PSC = 0x28,
    TIM_ARR = 0x2c,
    TIM_CCR1 = 0x34,
    TIM_CCR2 = 0x38,
    TIM_CCR3 = 0x3c,
    TIM_CCR4 = 0x40,
    TIM_DCR = 0x48,
    TIM_DMAR = 0x4c,
    TIM_OR = 0x50,
};

constexpr uint32_t TIM_CR1_CEN = 1u << 0;
constexpr uint32_t TIM_EGR_UG = 1u << 0;

using u128 = unsigned __int128;
using i128 = __int128;

struct STM32F2XXTimer : SysBusDevice {
    MemoryRegion iomem;
    Timer timer;
    IRQ* irq = nullptr;
    // Prescaled tick at which the counter stood at 0, so it is measured in units of the current
    // tim_psc. It goes below zero when the count is larger than the ticks elapsed so far.
    int64_t tick_offset = 0;
    uint64_t hit_time = 0;
    uint64_t freq_hz = 1'000'000'000;
    uint32_t tim_cr1 = 0;
    uint32_t tim_cr2 = 0;
    uint32_t tim_smcr = 0;
    uint32_t tim_dier = 0;
    uint32_t tim_sr = 0;
    uint32_t tim_egr = 0;
    uint32_t tim_ccmr1 = 0;
    uint32_t tim_ccmr2 = 0;
    uint32_t tim_ccer = 0;
    uint32_t tim_psc = 0;
    uint32_t tim_arr = 0;
    uint32_t tim_ccr1 = 0;
    uint32_t tim_ccr2 = 0;
    uint32_t tim_ccr3 = 0;
    uint32_t tim_ccr4 = 0;
    uint32_t tim_dcr = 0;
    uint32_t tim_dmar = 0;
    uint32_t tim_or = 0;
};

[[maybe_unused]] constexpr ObjectCast<STM32F2XXTimer> STM32F2XXTIMER{TYPE_STM32F2XX_TIMER};

/// The clock's rate, of which only the low 32 bits count.
uint64_t stm32f2xx_timer_freq(const STM32F2XXTimer* s) { return uint32_t(s->freq_hz); }

// Converts virtual nanoseconds to counter ticks, rounding down in both divisions. At 1 GHz with a
// prescaler of 9, 2500 ns gives 2500 clock cycles and then 250 ticks. The result depends on
// tim_psc, so values taken before and after a prescaler change cannot be compared.
int64_t stm32f2xx_ns_to_ticks(const STM32F2XXTimer* s, int64_t t) {
    // The product needs 128 bits: at 1 GHz it would outgrow 64 bits after about 18 seconds of
    // virtual time.
    const uint64_t scaled = uint64_t(u128(uint64_t(t)) * stm32f2xx_timer_freq(s) / 1'000'000'000);
    return int64_t(scaled / (uint64_t(s->tim_psc) + 1));
}

// The update comes when the counter next reaches ARR, and then every ARR counter periods: the counter, counted
// from tick_offset, reaches a multiple of ARR.
void stm32f2xx_timer_set_alarm(STM32F2XXTimer* s, int64_t now) {
    const uint64_t freq = stm32f2xx_timer_freq(s);
    // Both values are used as divisors below, and an ARR of 0 has no period to wait for.
    if (s->tim_arr == 0 || freq == 0) {
        return;
    }
    // Widened before subtracting, so that an extreme offset cannot overflow.
    const i128 count = i128(stm32f2xx_ns_to_ticks(s, now)) - s->tick_offset;
    // The next multiple lies strictly after the present count. With ARR 100, a count of 250 gives
    // 3 periods and a target 300 ticks past the offset, while a count of exactly 100 gives 2 and
    // not 1. A negative count aims at the first multiple, since the division would otherwise round
    // towards zero and could choose a target already past.
    const i128 periods = count < 0 ? 1 : count / s->tim_arr + 1;
    const i128 target = i128(s->tick_offset) + periods * s->tim_arr;
    // The first instant at which the counter shows the target, rounded up to a whole nanosecond.
    const i128 scale = (i128(s->tim_psc) + 1) * 1'000'000'000;
    // With an offset of 0, a target of 300, a prescaler of 9 and 1 GHz, this gives 3000 ns.
    const i128 at = (target * scale + i128(freq) - 1) / i128(freq);
    // The host timer takes a signed 64-bit time, so a later instant cannot be armed.
    if (at > INT64_MAX) {
        return;
    }
    // Keeps the deadline after now, so the callback cannot be armed again for the instant at which
    // it runs.
    const int64_t when = std::max<int64_t>(int64_t(at), now + 1);
    s->hit_time = uint64_t(when - now);
    timer_arm_ns(&s->timer, when);
}

// Alarm callback. The chain of updates carries on only while both enable bits are set; otherwise
// nothing is recorded or armed, and a later register write has to place the next alarm.
void stm32f2xx_timer_interrupt(STM32F2XXTimer* s) {
    if ((s->tim_dier & TIM_EGR_UG) && (s->tim_cr1 & TIM_CR1_CEN)) {
        s->tim_sr |= 1;
        zova_irq_pulse(s->irq);
        // The target is found afresh from the current time, so a late callback does not shift the
        // grid and updates missed meanwhile merge into this one. With ARR 100 and the counter
        // already at 750, the next update is at 800.
        stm32f2xx_timer_set_alarm(s, zova_clock_now_ns(ZovaClockType::Virtual));
    }
}

void stm32f2xx_timer_reset(STM32F2XXTimer* s) {
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    s->tim_cr1 = 0;
    s->tim_cr2 = 0;
    s->tim_smcr = 0;
    s->tim_dier = 0;
    s->tim_sr = 0;
    s->tim_egr = 0;
    s->tim_ccmr1 = 0;
    s->tim_ccmr2 = 0;
    s->tim_ccer = 0;
    s->tim_psc = 0;
    s->tim_arr = 0;
    s->tim_ccr1 = 0;
    s->tim_ccr2 = 0;
    s->tim_ccr3 = 0;
    s->tim_ccr4 = 0;
    s->tim_dcr = 0;
    s->tim_dmar = 0;
    s->tim_or = 0;
    // Must follow the clearing of tim_psc, because the offset is in prescaled ticks; taken with
    // the old prescaler it would leave the counter at some other value than 0.
    s->tick_offset = stm32f2xx_ns_to_ticks(s, now);
    // An alarm set before the reset would bring an update at the old period once the counter is enabled again.
    timer_cancel(&s->timer);
}

uint64_t stm32f2xx_timer_read(STM32F2XXTimer* s, hwaddr offset, unsigned) {
    switch (offset) {
    case TIM_CR1: return s->tim_cr1;
    case TIM_CR2: return s->tim_cr2;
    case TIM_SMCR: return s->tim_smcr;
    case TIM_DIER: return s->tim_dier;
    case TIM_SR: return s->tim_sr;
    case TIM_EGR: return s->tim_egr;
    case TIM_CCMR1: return s->tim_ccmr1;
    case TIM_CCMR2: return s->tim_ccmr2;
    case TIM_CCER: return s->tim_ccer;
    case TIM_CNT: return uint64_t(stm32f2xx_ns_to_ticks(s, zova_clock_now_ns(ZovaClockType::Virtual)) - s->tick_offset);
    case TIM_PSC: return s->tim_psc;
    case TIM_ARR: return s->tim_arr;
    case TIM_CCR1: return s->tim_ccr1;
    case TIM_CCR2: return s->tim_ccr2;
    case TIM_CCR3: return s->tim_ccr3;
    case TIM_CCR4: return s->tim_ccr4;
    case TIM_DCR: return s->tim_dcr;
    case TIM_DMAR: return s->tim_dmar;
    case TIM_OR: return s->tim_or;
    default: log_guest_error("stm32f2xx_timer_read: Bad offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

void stm32f2xx_timer_write(STM32F2XXTimer* s, hwaddr offset, uint64_t val64, unsigned) {
    const uint32_t value = uint32_t(val64);
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    switch (offset) {
    case TIM_CR1: {
        // An alarm that came while the counter was off was not armed again: starting the counter arms it, so that
        // a driver held up between its ARR and CR1 writes still gets its updates.
        const bool started = (value & ~s->tim_cr1) & TIM_CR1_CEN;
        // The edge is taken from the old value above, so rewriting CR1 with the enable bit already
        // set leaves the pending alarm alone.
        s->tim_cr1 = value;
        if (started) {
            stm32f2xx_timer_set_alarm(s, now);
        }
        return;
    }
    case TIM_CR2: s->tim_cr2 = value; return;
    case TIM_SMCR: s->tim_smcr = value; return;
    case TIM_DIER: s->tim_dier = value; return;
    // A 0 bit clears its flag and a 1 bit leaves it, so the guest cannot set a flag here. Writing
    // 0xfffffffe drops only the update flag.
    case TIM_SR: s->tim_sr &= value; return;
    case TIM_EGR:
        s->tim_egr = value;
        if (s->tim_egr & TIM_EGR_UG) {
            // Moving the offset to the present tick makes the counter read 0, and the alarm then
            // falls a full ARR later.
            s->tick_offset = stm32f2xx_ns_to_ticks(s, now);
            stm32f2xx_timer_set_alarm(s, now);
        }
        return;
    case TIM_CCMR1: s->tim_ccmr1 = value; return;
    case TIM_CCMR2: s->tim_ccmr2 = value; return;
    case TIM_CCER: s->tim_ccer = value; return;
    case TIM_CNT:
        // At tick 500 a written value of 20 gives an offset of 480, so the counter reads 20. With
        // ARR 100 the next update is at tick 580, 80 ticks away.
        s->tick_offset = stm32f2xx_ns_to_ticks(s, now) - value;
        stm32f2xx_timer_set_alarm(s, now);
        return;
    case TIM_PSC: {
        // The counter keeps its value and changes its rate.
        const uint32_t count = uint32_t(stm32f2xx_ns_to_ticks(s, now)) - uint32_t(s->tick_offset);
        // The count has to be taken before this line and the offset after it, each with its own
        // prescaler. At 1 GHz and 1000 ns, a count of 1000 with prescaler 0 and a new prescaler of
        // 9 gives 100 ticks and an offset of -900, so the counter still reads 1000.
        s->tim_psc = value & 0xffff;
        s->tick_offset = stm32f2xx_ns_to_ticks(s, now) - count;
        stm32f2xx_timer_set_alarm(s, now);
        return;
    }
    case TIM_ARR:
        // Stored first because the alarm is computed from it. The count is kept: at 250, a new ARR
        // of 60 puts the next update at 300.
        s->tim_arr = value;
        stm32f2xx_timer_set_alarm(s, now);
        return;
    case TIM_CCR1: s->tim_ccr1 = value; return;
    case TIM_CCR2: s->tim_ccr2 = value; return;
    case TIM_CCR3: s->tim_ccr3 = value; return;
    case TIM_CCR4: s->tim_ccr4 = value; return;
    case TIM_DCR: s->tim_dcr = value; return;
    case TIM_DMAR: s->tim_dmar = value; return;
    case TIM_OR: s->tim_or = value; return;
    default: log_guest_error("stm32f2xx_timer_write: Bad offset 0x%lx\n", uint64_t(offset)); return;
    }
}

constexpr MemoryRegionOps stm32f2xx_timer_ops{
    .read = hook<stm32f2xx_timer_read>,
    .write = hook<stm32f2xx_timer_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void stm32f2xx_timer_init(STM32F2XXTimer* s) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &stm32f2xx_timer_ops, s, "stm32f2xx_timer", 0x400);
    sysbus_init_mmio(s, &s->iomem);
}

void stm32f2xx_timer_realize(STM32F2XXTimer* s, Error** errp) {
    // Tested through the helper because only the low 32 bits count: a property value of 4294967296
    // is refused just like 0.
    if (stm32f2xx_timer_freq(s) == 0) {
        error_set_msg(errp, "stm32f2xx-timer: clock-frequency must not be 0");
        return;
    }
    // The callback keeps the device pointer, so the device must not move after this.
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, [s] { stm32f2xx_timer_interrupt(s); });
}

constexpr Property stm32f2xx_timer_properties[] = {
    PROPERTY(STM32F2XXTimer, freq_hz, "clock-frequency", uint64_t{1'000'000'000}),
};

// The order of the entries is the layout of the saved stream, so moving or inserting one changes
// the format.
constexpr VMStateField stm32f2xx_timer_fields[] = {
    VMSTATE(STM32F2XXTimer, tick_offset), VMSTATE(STM32F2XXTimer, tim_cr1),   VMSTATE(STM32F2XXTimer, tim_cr2),
    VMSTATE(STM32F2XXTimer, tim_smcr),    VMSTATE(STM32F2XXTimer, tim_dier),  VMSTATE(STM32F2XXTimer, tim_sr),
    VMSTATE(STM32F2XXTimer, tim_egr),     VMSTATE(STM32F2XXTimer, tim_ccmr1), VMSTATE(STM32F2XXTimer, tim_ccmr2),
    VMSTATE(STM32F2XXTimer, tim_ccer),    VMSTATE(STM32F2XXTimer, tim_psc),   VMSTATE(STM32F2XXTimer, tim_arr),
    VMSTATE(STM32F2XXTimer, tim_ccr1),    VMSTATE(STM32F2XXTimer, tim_ccr2),  VMSTATE(STM32F2XXTimer, tim_ccr3),
    VMSTATE(STM32F2XXTimer, tim_ccr4),    VMSTATE(STM32F2XXTimer, tim_dcr),   VMSTATE(STM32F2XXTimer, tim_dmar),
    VMSTATE(STM32F2XXTimer, tim_or),
};
constexpr VMStateDescription stm32f2xx_timer_vmstate{
    .name = TYPE_STM32F2XX_TIMER,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = stm32f2xx_timer_fields,
};

void stm32f2xx_timer_class_init(DeviceClass* dc) {
    dc->reset = hook<stm32f2xx_timer_reset>;
    device_class_set_props(dc, stm32f2xx_timer_properties);
    dc->vmsd = &stm32f2xx_timer_vmstate;
    dc->realize = hook<stm32f2xx_timer_realize>;
}

const TypeRegistration<STM32F2XXTimer> stm32f2xx_timer_type{{
    .name = TYPE_STM32F2XX_TIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stm32f2xx_timer_init>,
    .class_init = hook<stm32f2xx_timer_class_init>,
}};

}  // namespace
}  // namespace zova
