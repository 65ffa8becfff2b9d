// The BCM2836 per-core local interrupt block: routes the GPU IRQ and FIQ to one of four cores, and gives each
// core its generic-timer interrupts, four mailboxes and a share of the local timer, with an IRQ and FIQ per core.

#include <array>
#include <cassert>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Gathers the state of all interrupt sources and turns it into one source word per core for IRQ
// and one for FIQ. Line handlers, register writes and the local timer's tick change the state and
// then call bcm2836_control_update, which rebuilds both sets of words from zero and drives a
// core's output while its word is nonzero. The guest reads those same words back, so they show the
// result of the last update. The local timer keeps itself going: each tick arms the next one from
// the reload value in its control word.
constexpr char TYPE_BCM2836_CONTROL[] = "bcm2836-control";

constexpr int BCM2836_NCORES = 4;
constexpr int BCM2836_MBPERCORE = 4;

enum Reg : hwaddr {
    REG_GPU_ROUTE = 0x0c,
    REG_LOCALTIMERROUTING = 0x24,
    REG_LOCALTIMERCONTROL = 0x34,
    REG_LOCALTIMERACK = 0x38,
    REG_TIMERCONTROL = 0x40,
    REG_MBOXCONTROL = 0x50,
    REG_IRQSRC = 0x60,
    REG_FIQSRC = 0x70,
    REG_MBOX0_WR = 0x80,
    REG_MBOX0_RDCLR = 0xc0,
    REG_LIMIT = 0x100,
};

// Interrupt source bits of the per-core source registers.
constexpr int IRQ_TIMER = 0;    // four bits, one per generic timer
// Source bits are also shared with the control registers' layout: mailbox j is bit 4 + j here, but
// its enables are bits j and j + 4 of mailboxcontrol.
constexpr int IRQ_MAILBOX = 4;  // four bits, one per mailbox
constexpr int IRQ_GPU = 8;
constexpr int IRQ_TIMER_LOCAL = 11;

// The low 28 bits of the control word hold the reload value; the flags above them share the same
// word, so the value must be masked out before use.
constexpr uint32_t LOCALTIMER_VALUE = 0x0fffffff;
constexpr uint32_t LOCALTIMER_TIMER_ENABLE = 1u << 28;
constexpr uint32_t LOCALTIMER_INTENABLE = 1u << 29;
constexpr uint32_t LOCALTIMER_RELOAD = 1u << 30;
constexpr uint32_t LOCALTIMER_INTFLAG = 1u << 31;
constexpr uint32_t LOCALTIMER_FREQ = 38'400'000;

struct Bcm2836ControlState : SysBusDevice {
    MemoryRegion iomem;
    // Indexed by core * 4 + mailbox. Mailbox 1 of core 2 is element 9, which is set through offset
    // 0xa4 and read or cleared through 0xe4.
    std::array<uint32_t, BCM2836_NCORES * BCM2836_MBPERCORE> mailboxes{};
    // A core number, used unmasked as an array index in the update, so it must stay in 0 to 3.
    uint8_t route_gpu_irq = 0;
    uint8_t route_gpu_fiq = 0;
    // One byte per core: bits 0 to 3 enable the IRQ for timers 0 to 3, and bits 4 to 7 enable the
    // FIQ. 0x21 sends timer 0 to the IRQ and timer 1 to the FIQ. mailboxcontrol has the same
    // layout for the mailboxes.
    std::array<uint32_t, BCM2836_NCORES> timercontrol{};
    std::array<uint32_t, BCM2836_NCORES> mailboxcontrol{};
    bool gpu_irq = false;
    bool gpu_fiq = false;
    // The current line levels, one bit per generic timer, kept even while the timer is disabled in
    // timercontrol.
    std::array<uint8_t, BCM2836_NCORES> timerirqs{};
    Timer timer;
    uint32_t local_timer_control = 0;
    // Bits 0 and 1 pick the core and bit 2 picks FIQ over IRQ, so 6 means the FIQ of core 2.
    uint8_t route_localtimer = 0;
    std::array<uint32_t, BCM2836_NCORES> irq_sources{};
    std::array<uint32_t, BCM2836_NCORES> fiq_sources{};
    std::array<IRQ*, BCM2836_NCORES> irq{};
    std::array<IRQ*, BCM2836_NCORES> fiq{};
};

/// Marks source `irq` of core `core` as raising its FIQ when `fiq_enabled`, else its IRQ when `irq_enabled`.
void deliver_local(Bcm2836ControlState* s, unsigned core, int irq, bool irq_enabled, bool fiq_enabled) {
    // The FIQ is tested first, so a source with both enables set raises the FIQ alone.
    if (fiq_enabled) {
        s->fiq_sources[core] |= 1u << irq;
    } else if (irq_enabled) {
        s->irq_sources[core] |= 1u << irq;
    }
}

void bcm2836_control_update(Bcm2836ControlState* s) {
    // The code below only ever sets bits, so without this a source that has gone away would stay
    // marked.
    s->irq_sources.fill(0);
    s->fiq_sources.fill(0);

    // The GPU lines have a route but no enable in this block, so a high line always reaches the
    // chosen core.
    if (s->gpu_irq) {
        s->irq_sources[s->route_gpu_irq] |= 1u << IRQ_GPU;
    }
    if (s->gpu_fiq) {
        s->fiq_sources[s->route_gpu_fiq] |= 1u << IRQ_GPU;
    }

    // The flag may be set while the interrupt is disabled; it then stays pending and is delivered
    // once the enable bit is written.
    if ((s->local_timer_control & LOCALTIMER_INTENABLE) && (s->local_timer_control & LOCALTIMER_INTFLAG)) {
        std::array<uint32_t, BCM2836_NCORES>& sources = (s->route_localtimer & 4) ? s->fiq_sources : s->irq_sources;
        sources[s->route_localtimer & 3] |= 1u << IRQ_TIMER_LOCAL;
    }

    for (unsigned c = 0; c < BCM2836_NCORES; c++) {
        for (int j = 0; j < 4; j++) {
            if (s->timerirqs[c] & (1u << j)) {
                deliver_local(s, c, IRQ_TIMER + j, (s->timercontrol[c] >> j) & 1, (s->timercontrol[c] >> (j + 4)) & 1);
            }
        }
        for (int j = 0; j < BCM2836_MBPERCORE; j++) {
            // A mailbox works as a level: it stays pending until its last set bit is cleared.
            if (s->mailboxes[c * BCM2836_MBPERCORE + j] != 0) {
                deliver_local(s, c, IRQ_MAILBOX + j, (s->mailboxcontrol[c] >> j) & 1,
                              (s->mailboxcontrol[c] >> (j + 4)) & 1);
            }
        }
    }

    // The outputs are driven only after all sources are collected, so a line does not drop and
    // rise again while the words are being rebuilt.
    for (unsigned c = 0; c < BCM2836_NCORES; c++) {
        zova_set_irq(s->irq[c], s->irq_sources[c] != 0);
        zova_set_irq(s->fiq[c], s->fiq_sources[c] != 0);
    }
}

// The callers cast the line number to unsigned, so a negative one becomes huge and fails the core
// check. local_irq is the timer's bit in timerirqs.
void bcm2836_control_set_local_irq(Bcm2836ControlState* s, unsigned core, int local_irq, int level) {
    assert(core < BCM2836_NCORES && local_irq < 4);
    s->timerirqs[core] = level ? s->timerirqs[core] | (1u << local_irq) : s->timerirqs[core] & ~(1u << local_irq);
    bcm2836_control_update(s);
}

// The four handlers differ only in the timer number, 0 to 3. It fixes both the enable bits in
// timercontrol and the source bit the guest sees, so it can't be reordered freely.
void bcm2836_control_set_cntpsirq(Bcm2836ControlState* s, int n, int level) {
    bcm2836_control_set_local_irq(s, unsigned(n), 0, level);
}
void bcm2836_control_set_cntpnsirq(Bcm2836ControlState* s, int n, int level) {
    bcm2836_control_set_local_irq(s, unsigned(n), 1, level);
}
void bcm2836_control_set_cnthpirq(Bcm2836ControlState* s, int n, int level) {
    bcm2836_control_set_local_irq(s, unsigned(n), 2, level);
}
void bcm2836_control_set_cntvirq(Bcm2836ControlState* s, int n, int level) {
    bcm2836_control_set_local_irq(s, unsigned(n), 3, level);
}

void bcm2836_control_set_gpu_irq(Bcm2836ControlState* s, int, int level) {
    s->gpu_irq = level != 0;
    bcm2836_control_update(s);
}

void bcm2836_control_set_gpu_fiq(Bcm2836ControlState* s, int, int level) {
    s->gpu_fiq = level != 0;
    bcm2836_control_update(s);
}

/// Arms the local timer one reload period ahead. A reload value of 0 would expire at once for ever, so the
/// timer then stays stopped.
void bcm2836_control_local_timer_set_next(Bcm2836ControlState* s) {
    const uint64_t reload = s->local_timer_control & LOCALTIMER_VALUE;
    if (reload == 0) {
        timer_cancel(&s->timer);
        return;
    }
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    // The product is formed in 64 bits: the largest reload, 0x0fffffff, times 1,000,000,000 is
    // about 2.7e17 and fits. A reload of 38,400,000 gives one second, and a reload of 1 gives 26
    // ns.
    const int64_t period = int64_t(reload * 1'000'000'000 / LOCALTIMER_FREQ);
    timer_arm_ns(&s->timer, now + (period > 0 ? period : 1));
}

// The flag stays set until it is acknowledged or the control word is rewritten, so ticks that come
// before then merge into one pending interrupt.
void bcm2836_control_local_timer_tick(Bcm2836ControlState* s) {
    bcm2836_control_local_timer_set_next(s);
    s->local_timer_control |= LOCALTIMER_INTFLAG;
    bcm2836_control_update(s);
}

void bcm2836_control_local_timer_control(Bcm2836ControlState* s, uint32_t value) {
    // Stored before arming, because the arming code takes its reload value from this field.
    // Writing the control word with the enable bit set restarts the period.
    s->local_timer_control = value;
    if (value & LOCALTIMER_TIMER_ENABLE) {
        bcm2836_control_local_timer_set_next(s);
    } else {
        timer_cancel(&s->timer);
    }
}

// The two bits act independently, so 0xc0000000 both drops the flag and restarts the period. A
// restart is ignored while the timer is disabled, which keeps an acknowledge from starting a
// stopped timer. The caller's update then lowers the output.
void bcm2836_control_local_timer_ack(Bcm2836ControlState* s, uint32_t value) {
    if (value & LOCALTIMER_INTFLAG) {
        s->local_timer_control &= ~LOCALTIMER_INTFLAG;
    }
    if ((value & LOCALTIMER_RELOAD) && (s->local_timer_control & LOCALTIMER_TIMER_ENABLE)) {
        bcm2836_control_local_timer_set_next(s);
    }
}

// Per-core registers are found by word index: offset 0x48 is timercontrol of core 2. The mailbox
// set range, 0x80 to 0xbf, has no read branch, so reading it logs and returns 0.
uint64_t bcm2836_control_read(Bcm2836ControlState* s, hwaddr offset, unsigned) {
    if (offset == REG_GPU_ROUTE) {
        // With the FIQ routed to core 3 and the IRQ to core 1 this reads 0xd.
        return uint32_t(s->route_gpu_fiq << 2) | s->route_gpu_irq;
    }
    if (offset == REG_LOCALTIMERROUTING) {
        return s->route_localtimer;
    }
    if (offset == REG_LOCALTIMERCONTROL) {
        return s->local_timer_control;
    }
    if (offset == REG_LOCALTIMERACK) {
        return 0;
    }
    if (offset >= REG_TIMERCONTROL && offset < REG_MBOXCONTROL) {
        return s->timercontrol[(offset - REG_TIMERCONTROL) >> 2];
    }
    if (offset >= REG_MBOXCONTROL && offset < REG_IRQSRC) {
        return s->mailboxcontrol[(offset - REG_MBOXCONTROL) >> 2];
    }
    if (offset >= REG_IRQSRC && offset < REG_FIQSRC) {
        return s->irq_sources[(offset - REG_IRQSRC) >> 2];
    }
    if (offset >= REG_FIQSRC && offset < REG_MBOX0_WR) {
        return s->fiq_sources[(offset - REG_FIQSRC) >> 2];
    }
    if (offset >= REG_MBOX0_RDCLR && offset < REG_LIMIT) {
        return s->mailboxes[(offset - REG_MBOX0_RDCLR) >> 2];
    }
    log_unimp("bcm2836_control_read: Unsupported offset 0x%lx\n", uint64_t(offset));
    return 0;
}

// Each branch that changes state falls through to the single update at the end, so a new register
// must not return early.
void bcm2836_control_write(Bcm2836ControlState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    if (offset == REG_GPU_ROUTE) {
        s->route_gpu_irq = value & 0x3;
        s->route_gpu_fiq = (value >> 2) & 0x3;
    } else if (offset == REG_LOCALTIMERROUTING) {
        s->route_localtimer = value & 7;
    } else if (offset == REG_LOCALTIMERCONTROL) {
        bcm2836_control_local_timer_control(s, value);
    } else if (offset == REG_LOCALTIMERACK) {
        bcm2836_control_local_timer_ack(s, value);
    } else if (offset >= REG_TIMERCONTROL && offset < REG_MBOXCONTROL) {
        s->timercontrol[(offset - REG_TIMERCONTROL) >> 2] = value & 0xff;
    } else if (offset >= REG_MBOXCONTROL && offset < REG_IRQSRC) {
        s->mailboxcontrol[(offset - REG_MBOXCONTROL) >> 2] = value & 0xff;
    } else if (offset >= REG_MBOX0_WR && offset < REG_MBOX0_RDCLR) {
        // Ones are added here and removed through the other range, so a writer leaves the bits set
        // by others in place.
        s->mailboxes[(offset - REG_MBOX0_WR) >> 2] |= value;
    } else if (offset >= REG_MBOX0_RDCLR && offset < REG_LIMIT) {
        s->mailboxes[(offset - REG_MBOX0_RDCLR) >> 2] &= ~value;
    } else {
        log_unimp("bcm2836_control_write: Unsupported offset 0x%lx value 0x%lx\n", uint64_t(offset), uint64_t(value));
        // Nothing has changed, so the update is skipped.
        return;
    }
    bcm2836_control_update(s);
}

constexpr MemoryRegionOps bcm2836_control_ops{
    .read = hook<bcm2836_control_read>,
    .write = hook<bcm2836_control_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void bcm2836_control_reset(Bcm2836ControlState* s) {
    s->route_gpu_irq = 0;
    s->route_gpu_fiq = 0;
    s->timercontrol.fill(0);
    s->mailboxcontrol.fill(0);
    s->route_localtimer = 0;
    s->local_timer_control = 0;
    // Without this, a tick armed before the reset would set the interrupt flag after it.
    timer_cancel(&s->timer);
    s->mailboxes.fill(0);
}

// The generic-timer banks have one line per core, and the line number reaches the handlers as the
// core number. The GPU inputs are single lines, whose handlers ignore the number.
void bcm2836_control_init(Bcm2836ControlState* s) {
    memory_region_init_with_ops(&s->iomem, s, &bcm2836_control_ops, s, TYPE_BCM2836_CONTROL, REG_LIMIT);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_in_named(s, hook<bcm2836_control_set_cntpsirq>, "cntpsirq", BCM2836_NCORES);
    zdev_init_gpio_in_named(s, hook<bcm2836_control_set_cntpnsirq>, "cntpnsirq", BCM2836_NCORES);
    zdev_init_gpio_in_named(s, hook<bcm2836_control_set_cnthpirq>, "cnthpirq", BCM2836_NCORES);
    zdev_init_gpio_in_named(s, hook<bcm2836_control_set_cntvirq>, "cntvirq", BCM2836_NCORES);
    zdev_init_gpio_in_named(s, hook<bcm2836_control_set_gpu_irq>, "gpu-irq", 1);
    zdev_init_gpio_in_named(s, hook<bcm2836_control_set_gpu_fiq>, "gpu-fiq", 1);
    zdev_init_gpio_out_named(s, s->irq.data(), "irq", BCM2836_NCORES);
    zdev_init_gpio_out_named(s, s->fiq.data(), "fiq", BCM2836_NCORES);
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, [s] { bcm2836_control_local_timer_tick(s); });
}

/// The routing fields index the per-core sources, so a stream must keep them to the four cores.
int bcm2836_control_post_load(Bcm2836ControlState* s, int) {
    // A GPU route of 4 would index past the per-core arrays. The local timer's route is masked
    // where it is used, and the limit of 8 holds it to what a register write can produce. The
    // result of -1 reports the stream as bad.
    return s->route_gpu_irq < BCM2836_NCORES && s->route_gpu_fiq < BCM2836_NCORES && s->route_localtimer < 8 ? 0 : -1;
}

constexpr VMStateField bcm2836_control_fields[] = {
    VMSTATE(Bcm2836ControlState, mailboxes),
    VMSTATE(Bcm2836ControlState, route_gpu_irq),
    VMSTATE(Bcm2836ControlState, route_gpu_fiq),
    VMSTATE(Bcm2836ControlState, timercontrol),
    VMSTATE(Bcm2836ControlState, mailboxcontrol),
    VMSTATE(Bcm2836ControlState, timer).since(2),
    VMSTATE(Bcm2836ControlState, local_timer_control).since(2),
    VMSTATE(Bcm2836ControlState, route_localtimer).since(2),
};
// Streams of version 1 are still accepted; the three local timer fields belong to version 2 and
// later.
constexpr VMStateDescription bcm2836_control_vmstate{
    .name = TYPE_BCM2836_CONTROL,
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = hook<bcm2836_control_post_load>,
    .fields = bcm2836_control_fields,
};

void bcm2836_control_class_init(DeviceClass* dc) {
    dc->reset = hook<bcm2836_control_reset>;
    dc->vmsd = &bcm2836_control_vmstate;
}

const TypeRegistration<Bcm2836ControlState> bcm2836_control_type{{
    .name = TYPE_BCM2836_CONTROL,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<bcm2836_control_init>,
    .class_init = hook<bcm2836_control_class_init>,
}};

}  // namespace
}  // namespace zova
