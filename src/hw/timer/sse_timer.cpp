// The SSE system timer: a compare timer over the system counter. It keeps no count of its own; it asks the
// counter when the next count that matters comes, arms one host timer for then, and hears from the counter
// whenever the count jumps or changes rate.

#include <array>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/timer/sse_counter.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Compares the system counter with one of two targets: the guest's compare value in plain mode, or
// a target that moves on by a fixed step in auto-increment mode. Both modes share the one host
// timer, armed through arm_for_count by recalc in the first and autoinc_arm in the second.
// Register writes, expiries and counter changes lead back to these functions, and update_irq then
// derives the line from the current state. The counter must be linked before realize, since
// status, targets and deadlines all depend on it.
ZOVA_TRACE_EVENT(sse_timer_reset, "SSE system timer: reset");
ZOVA_TRACE_EVENT(sse_timer_read, "SSE system timer read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(sse_timer_write, "SSE system timer write: offset 0x%lx data 0x%lx size %u");

constexpr char TYPE_SSE_TIMER[] = "sse-timer";

struct SSETimer : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    SSECounter* counter = nullptr;
    Timer timer;
    // Sits in the counter's list from realize to unrealize.
    Notifier counter_notifier;

    // Stored for the guest to read back; it has no effect on how fast the count runs.
    uint32_t cntfrq = 0;
    // Writes keep only ENABLE and IMASK. ISTATUS is worked out at each read, so it cannot go stale
    // here.
    uint32_t cntp_ctl = 0;
    uint64_t cntp_cval = 0;
    // The next target in auto-increment mode, set by the device and read-only to the guest.
    uint64_t cntp_aival = 0;
    uint32_t cntp_aival_ctl = 0;
    // The step between targets. Writing it only stores it; it is added at the next start or
    // expiry.
    uint32_t cntp_aival_reload = 0;
};

[[maybe_unused]] constexpr ObjectCast<SSETimer> SSE_TIMER{TYPE_SSE_TIMER};

enum Reg : hwaddr {
    CNTPCT_LO = 0x000,
    CNTPCT_HI = 0x004,
    CNTFRQ = 0x010,
    CNTP_CVAL_LO = 0x020,
    CNTP_CVAL_HI = 0x024,
    CNTP_TVAL = 0x028,
    CNTP_CTL = 0x02c,
    CNTP_AIVAL_LO = 0x040,
    CNTP_AIVAL_HI = 0x044,
    CNTP_AIVAL_RELOAD = 0x048,
    CNTP_AIVAL_CTL = 0x04c,
    CNTP_CFG = 0x050,
    PID4 = 0xfd0,
    CID3 = 0xffc,
};

constexpr uint32_t CTL_ENABLE = 1u << 0;
constexpr uint32_t CTL_IMASK = 1u << 1;
constexpr uint32_t CTL_ISTATUS = 1u << 2;
constexpr uint32_t AIVAL_CTL_EN = 1u << 0;
// Doubles as the pending flag of auto-increment mode: an expiry sets it and the guest writes 0 to
// clear it.
constexpr uint32_t AIVAL_CTL_CLR = 1u << 1;

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

uint64_t current_count(SSETimer* s) { return sse_counter_count_at(s->counter, uint64_t(now_ns())); }

bool autoinc_mode(const SSETimer* s) { return s->cntp_aival_ctl & AIVAL_CTL_EN; }

// The two modes differ in kind. Auto-increment status is latched and stays until the guest clears
// CLR, while plain status is a live unsigned comparison that goes away by itself if the compare
// value moves ahead of the count.
bool istatus(SSETimer* s) {
    if (!(s->cntp_ctl & CTL_ENABLE)) {
        return false;
    }
    if (autoinc_mode(s)) {
        return s->cntp_aival_ctl & AIVAL_CTL_CLR;
    }
    return current_count(s) >= s->cntp_cval;
}

// Sets the level from scratch, so it can be called after any change, needed or not. IMASK hides
// the line only: a read of CNTP_CTL still shows ISTATUS.
void update_irq(SSETimer* s) { zova_set_irq(s->irq, !(s->cntp_ctl & CTL_IMASK) && istatus(s)); }

/// Arms the host timer for when the count reaches `count`, never at or before now: a deadline that the conversion
/// rounded down must not fire again from its own expiry.
void arm_for_count(SSETimer* s, uint64_t count) {
    // A time with its top bit set means never, and turns negative in this cast.
    const int64_t when = int64_t(sse_counter_time_of(s->counter, count));
    if (when < 0) {
        timer_cancel(&s->timer);
        return;
    }
    // At 30 MHz a tick lasts 33.3 ns, so count 1 converts to 33 ns, when the counter still reads
    // 0. The timer fires, finds the target not reached, and is armed for 34 ns, when the count is
    // 1.
    timer_arm_ns(&s->timer, std::max(when, now_ns() + 1));
}

// Brings the host timer and the line up to date in plain mode. In auto-increment mode it must
// leave the shared host timer alone, which then waits for the moving target.
void recalc(SSETimer* s) {
    if (autoinc_mode(s)) {
        return;
    }
    if (!(s->cntp_ctl & CTL_ENABLE)) {
        timer_cancel(&s->timer);
        return;
    }
    // Once the count has passed the compare value there is nothing more to wait for.
    arm_for_count(s, current_count(s) < s->cntp_cval ? s->cntp_cval : UINT64_MAX);
    // Needed in both directions: the line rises if the compare value is already reached and falls
    // if it was just moved ahead of the count.
    update_irq(s);
}

void autoinc_arm(SSETimer* s) {
    // With no step the next target would be the count itself, and the timer would expire over and
    // over.
    if (s->cntp_aival_reload == 0) {
        timer_cancel(&s->timer);  // A step of 0 never comes.
        return;
    }
    arm_for_count(s, s->cntp_aival);
}

// Puts the first target one full step after the present count: at count 1000 with a step of 250 it
// is 1250.
void autoinc_start(SSETimer* s) {
    s->cntp_aival = current_count(s) + s->cntp_aival_reload;
    autoinc_arm(s);
    update_irq(s);
}

// Runs when the host timer expires, in either mode. The expiry is only a hint, because the
// deadline was rounded down, so the count is looked at again before anything is decided.
void timer_expired(SSETimer* s) {
    if (!autoinc_mode(s)) {
        recalc(s);
        return;
    }
    const uint64_t count = current_count(s);
    // If the count is still short of the target, the target stays and is just armed again below.
    if (count >= s->cntp_aival) {
        s->cntp_aival_ctl |= AIVAL_CTL_CLR;
        // The next step starts from the count found now, not from the old target, so a late expiry
        // causes no burst of catch-up matches. With the target at 1250, the count at 1260 and a
        // step of 250, the next target is 1510.
        s->cntp_aival = count + s->cntp_aival_reload;
    }
    autoinc_arm(s);
    update_irq(s);
}

// Called by the counter after a jump or a change of rate, when the armed time no longer fits the
// target. A disabled timer can ignore it, because enabling works everything out anew.
void counter_changed(SSETimer* s) {
    if (!(s->cntp_ctl & CTL_ENABLE)) {
        return;
    }
    if (autoinc_mode(s)) {
        // Keeps the target and only converts it to a time again; starting over would push it a
        // full step away.
        autoinc_arm(s);
    } else {
        recalc(s);
    }
}

uint64_t sse_timer_read(SSETimer* s, hwaddr offset, unsigned size) {
    // Twelve bytes for the twelve registers from PID4 to CID3, so the range check below also
    // bounds the index.
    constexpr std::array<uint8_t, 12> id = {0x04, 0x00, 0x00, 0x00, 0xb7, 0xb0, 0x0b, 0x00, 0x0d, 0xf0, 0x05, 0xb1};
    uint64_t r = 0;
    switch (offset) {
    case CNTPCT_LO: r = uint32_t(current_count(s)); break;
    case CNTPCT_HI: r = current_count(s) >> 32; break;
    case CNTFRQ: r = s->cntfrq; break;
    case CNTP_CVAL_LO: r = uint32_t(s->cntp_cval); break;
    case CNTP_CVAL_HI: r = s->cntp_cval >> 32; break;
    // The low half of the distance to the compare value, to be read as signed: with the compare
    // value at 100 and the count at 130 it is 0xffffffe2, or -30.
    case CNTP_TVAL: r = uint32_t(s->cntp_cval - current_count(s)); break;
    case CNTP_CTL: r = s->cntp_ctl | (istatus(s) ? CTL_ISTATUS : 0); break;
    case CNTP_AIVAL_LO: r = uint32_t(s->cntp_aival); break;
    case CNTP_AIVAL_HI: r = s->cntp_aival >> 32; break;
    case CNTP_AIVAL_RELOAD: r = s->cntp_aival_reload; break;
    case CNTP_AIVAL_CTL: r = s->cntp_aival_ctl; break;
    case CNTP_CFG: r = 1; break;  // Auto-increment is implemented.
    default:
        if (offset >= PID4 && offset <= CID3) {
            r = id[(offset - PID4) / 4];
            break;
        }
        log_guest_error("SSE System Timer read: bad offset 0x%x", unsigned(offset));
        break;
    }
    trace_sse_timer_read(uint64_t(offset), r, size);
    return r;
}

void sse_timer_write(SSETimer* s, hwaddr offset, uint64_t value64, unsigned size) {
    trace_sse_timer_write(uint64_t(offset), value64, size);
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case CNTFRQ: s->cntfrq = value; break;
    // The two halves take effect one at a time, so between the writes the timer compares with a
    // mix of new and old.
    case CNTP_CVAL_LO:
        s->cntp_cval = (s->cntp_cval & ~uint64_t{0xffffffff}) | value;
        recalc(s);
        break;
    case CNTP_CVAL_HI:
        s->cntp_cval = (s->cntp_cval & 0xffffffff) | uint64_t{value} << 32;
        recalc(s);
        break;
    case CNTP_TVAL:
        // The value is sign-extended, so a guest can set a compare point in the past: 0xffffffff
        // places it one count back, and the condition is met at once.
        s->cntp_cval = current_count(s) + uint64_t(int64_t(int32_t(value)));
        recalc(s);
        break;
    case CNTP_CTL: {
        const uint32_t old = s->cntp_ctl;
        s->cntp_ctl = value & (CTL_ENABLE | CTL_IMASK);
        // Only turning ENABLE on starts the timer. Rewriting it while on, for instance to change
        // IMASK, must not restart the step in progress.
        if ((s->cntp_ctl & CTL_ENABLE) && !(old & CTL_ENABLE)) {
            if (autoinc_mode(s)) {
                autoinc_start(s);
            } else {
                recalc(s);
            }
        }
        // Outside the branch because changing IMASK or clearing ENABLE moves the line too.
        update_irq(s);
        break;
    }
    case CNTP_AIVAL_RELOAD: s->cntp_aival_reload = value; break;
    case CNTP_AIVAL_CTL: {
        const uint32_t old = s->cntp_aival_ctl;
        // Software can clear CLR, not set it.
        s->cntp_aival_ctl = (old & ~AIVAL_CTL_EN) | (value & AIVAL_CTL_EN);
        // With both bits set, writing 1 keeps EN, clears CLR and so drops the line; writing 3
        // leaves both as they are. Writing 2 when CLR is clear does not set it.
        if (!(value & AIVAL_CTL_CLR)) {
            s->cntp_aival_ctl &= ~AIVAL_CTL_CLR;
        }
        // A change of mode hands the shared host timer over to the other target. While the timer
        // is disabled nothing is armed here, as the later write of ENABLE starts whichever mode is
        // then selected.
        if (((old ^ s->cntp_aival_ctl) & AIVAL_CTL_EN) && (s->cntp_ctl & CTL_ENABLE)) {
            if (autoinc_mode(s)) {
                autoinc_start(s);
            } else {
                recalc(s);
            }
        }
        update_irq(s);
        break;
    }
    case CNTPCT_LO:
    case CNTPCT_HI:
    case CNTP_AIVAL_LO:
    case CNTP_AIVAL_HI:
    case CNTP_CFG: log_guest_error("SSE System Timer write: write to RO offset 0x%x\n", unsigned(offset)); break;
    default:
        if (offset >= PID4 && offset <= CID3) {
            log_guest_error("SSE System Timer write: write to RO offset 0x%x\n", unsigned(offset));
            break;
        }
        log_guest_error("SSE System Timer write: bad offset 0x%x\n", unsigned(offset));
        break;
    }
}

// Registers are accessed as whole 32-bit words, so the handlers never have to merge bytes.
constexpr MemoryRegionOps sse_timer_ops{
    .read = hook<sse_timer_read>,
    .write = hook<sse_timer_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// The registers are cleared before the line is worked out. With ENABLE off, the status is false
// without the counter being asked, so the result does not depend on whether the counter has been
// reset yet.
void sse_timer_reset(SSETimer* s) {
    trace_sse_timer_reset();
    timer_cancel(&s->timer);
    s->cntfrq = 0;
    s->cntp_ctl = 0;
    s->cntp_cval = 0;
    s->cntp_aival = 0;
    s->cntp_aival_ctl = 0;
    s->cntp_aival_reload = 0;
    // Nothing is pending after a reset, so a line raised before it falls.
    update_irq(s);
}

void sse_timer_init(SSETimer* s) {
    memory_region_init_with_ops(&s->iomem, s, &sse_timer_ops, s, "sse-timer", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

void sse_timer_realize(SSETimer* s, Error** errp) {
    // Checked before anything is set up, because current_count and arm_for_count use the link
    // without testing it.
    if (!s->counter) {
        error_set_msg(errp, "counter property was not set");
        return;
    }
    s->counter_notifier.bind<counter_changed>(s);
    sse_counter_add_listener(s->counter, &s->counter_notifier);
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, [s] { timer_expired(s); });
}

// Undoes realize: after this neither the counter nor the host timer can call into a device that is
// going away.
void sse_timer_unrealize(SSETimer* s) {
    notifier_unlink(&s->counter_notifier);
    timer_cancel(&s->timer);
}

// The host timer is saved along with the registers, so no post-load step is needed to arm it
// again. The count belongs to the counter device, which saves it itself.
constexpr VMStateField sse_timer_fields[] = {
    VMSTATE(SSETimer, timer),
    VMSTATE(SSETimer, cntfrq),
    VMSTATE(SSETimer, cntp_ctl),
    VMSTATE(SSETimer, cntp_cval),
    VMSTATE(SSETimer, cntp_aival),
    VMSTATE(SSETimer, cntp_aival_ctl),
    VMSTATE(SSETimer, cntp_aival_reload),
};
constexpr VMStateDescription sse_timer_vmstate{
    .name = "sse-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = sse_timer_fields,
};

// The board sets this link to the counter the timer follows; each timer linked to the same counter
// sees the same count.
constexpr Property sse_timer_properties[] = {
    PROPERTY_LINK(SSETimer, counter, "counter", TYPE_SSE_COUNTER),
};

void sse_timer_class_init(DeviceClass* dc) {
    dc->realize = hook<sse_timer_realize>;
    dc->unrealize = hook<sse_timer_unrealize>;
    dc->reset = hook<sse_timer_reset>;
    dc->vmsd = &sse_timer_vmstate;
    device_class_set_props(dc, sse_timer_properties);
}

const TypeRegistration<SSETimer> sse_timer_type{{
    .name = TYPE_SSE_TIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<sse_timer_init>,
    .class_init = hook<sse_timer_class_init>,
}};

}  // namespace
}  // namespace zova
