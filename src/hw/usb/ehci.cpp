// The EHCI core's register file: capability, operational and port registers, the six root ports and their
// hand-off to companion controllers, status posting and the interrupt line, the micro-frame clock that drives both
// schedules, and reset, realize and saved state of the whole.

#include "hw/usb/ehci.h"

#include <cinttypes>
#include <cstddef>
#include <cstdio>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/state_change.h"
#include "machine/memory/address_space.h"
#include "schema/run_state_fwd.h"

namespace zova {
namespace {

// Models the guest-facing side of a USB 2.0 host controller and the clock behind its schedules.
// Register writes, wakeups and the frame timer call ehci_schedule_work; the bottom half
// ehci_work_bh then turns elapsed virtual time into micro-frames, advances both schedules, commits
// pending status and re-arms the timer while there is work. Status bits reach USBSTS either at
// once or through usbsts_pending, which waits for the interrupt threshold. Port events go to the
// EHCI or to a companion by the port's POWNER bit, so moving a device means detaching it under the
// old owner and attaching it under the new one.
ZOVA_TRACE_EVENT(usb_ehci_reset, "=== RESET ===");
ZOVA_TRACE_EVENT(usb_ehci_unrealize, "=== UNREALIZE ===");
ZOVA_TRACE_EVENT(usb_ehci_opreg_read, "rd mmio 0x%04x [%s] = 0x%x");
ZOVA_TRACE_EVENT(usb_ehci_opreg_write, "wr mmio 0x%04x [%s] = 0x%x");
ZOVA_TRACE_EVENT(usb_ehci_opreg_change, "ch mmio 0x%04x [%s] = 0x%x (old: 0x%x)");
ZOVA_TRACE_EVENT(usb_ehci_portsc_read, "rd mmio 0x%04x [port %d] = 0x%x");
ZOVA_TRACE_EVENT(usb_ehci_portsc_write, "wr mmio 0x%04x [port %d] = 0x%x");
ZOVA_TRACE_EVENT(usb_ehci_portsc_change, "ch mmio 0x%04x [port %d] = 0x%x (old: 0x%x)");
ZOVA_TRACE_EVENT(usb_ehci_usbsts, "usbsts %s %d");
ZOVA_TRACE_EVENT(usb_ehci_state, "%s schedule %s");
ZOVA_TRACE_EVENT(usb_ehci_irq, "level %d, frindex 0x%04x, sts 0x%x, mask 0x%x");
ZOVA_TRACE_EVENT(usb_ehci_port_attach, "attach port #%d, owner %s, device %s");
ZOVA_TRACE_EVENT(usb_ehci_port_detach, "detach port #%d, owner %s");
ZOVA_TRACE_EVENT(usb_ehci_port_reset, "reset port #%d - %d");
ZOVA_TRACE_EVENT(usb_ehci_port_suspend, "port #%d");
ZOVA_TRACE_EVENT(usb_ehci_port_resume, "port #%d");
ZOVA_TRACE_EVENT(usb_ehci_port_wakeup, "port #%d");
ZOVA_TRACE_EVENT(usb_ehci_doorbell_ring, "");
ZOVA_TRACE_EVENT(usb_ehci_dma_error, "");

// Bits 0-5 mean the same event in USBSTS and USBINTR, so the two registers can be ANDed directly.
constexpr uint32_t USBINTR_MASK = 0x3f;
constexpr uint32_t USBINTR_FLRE = 1 << 3;
// Puts 8 in the interrupt threshold field, which spaces commits of pending status at least 8
// micro-frames, or one frame, apart.
constexpr uint32_t USBCMD_RESET_VALUE = 0x00080000;
// Counted down once per micro-frame in ehci_work_bh, so 512 steps last 64 frames.
constexpr uint32_t FRAMES_AFTER_PERIODIC_ACTIVITY = 512;

// Offsets from the start of the operational region. The port registers have a region of their own,
// and the gap from 0x1c to 0x3c is backed by the notused array.
enum Opreg : uint32_t {
    OP_USBCMD = 0x00,
    OP_USBSTS = 0x04,
    OP_USBINTR = 0x08,
    OP_FRINDEX = 0x0c,
    OP_CTRLDSSEGMENT = 0x10,
    OP_PERIODICLISTBASE = 0x14,
    OP_ASYNCLISTADDR = 0x18,
    OP_CONFIGFLAG = 0x40,
};

const char* ehci_opreg_name(hwaddr offset) {
    switch (offset) {
    case OP_USBCMD: return "USBCMD";
    case OP_USBSTS: return "USBSTS";
    case OP_USBINTR: return "USBINTR";
    case OP_FRINDEX: return "FRINDEX";
    case OP_PERIODICLISTBASE: return "P-LIST BASE";
    case OP_ASYNCLISTADDR: return "A-LIST ADDR";
    case OP_CONFIGFLAG: return "CONFIGFLAG";
    default: return "unknown";
    }
}

const char* ehci_usbsts_name(uint32_t bit) {
    switch (bit) {
    case USBSTS_INT: return "INT";
    case USBSTS_ERRINT: return "ERRINT";
    case USBSTS_PCD: return "PCD";
    case USBSTS_FLR: return "FLR";
    case USBSTS_HSE: return "HSE";
    case USBSTS_IAA: return "IAA";
    case USBSTS_HALT: return "HALT";
    case USBSTS_REC: return "REC";
    case USBSTS_PSS: return "PSS";
    case USBSTS_ASS: return "ASS";
    default: return "?";
    }
}

// Callers pass just the bits that change, so the trace shows transitions and not repeats.
void ehci_trace_usbsts(uint32_t mask, int state) {
    for (uint32_t bit = 1; bit != 0 && bit <= USBSTS_ASS; bit <<= 1) {
        if (mask & bit) {
            trace_usb_ehci_usbsts(ehci_usbsts_name(bit), state);
        }
    }
}

// The line is a level worked out afresh from both registers. With usbsts 0x1004 and usbintr 0x37
// the common bit 0x04 raises it; once the guest clears that bit, the next call lowers it.
void ehci_sync_irq_line(EHCICore* s) {
    const int level = ((s->usbsts & USBINTR_MASK) & s->usbintr) != 0;
    trace_usb_ehci_irq(level, s->frindex, s->usbsts, s->usbintr);
    zova_set_irq(s->irq, level);
}

// Applies the interrupt threshold: pending bits stay back while frindex is below usbsts_frindex.
// The work loop calls this repeatedly, so bits held back now are picked up by a later call.
void ehci_commit_pending_status(EHCICore* s) {
    if (s->usbsts_pending == 0 || s->usbsts_frindex > s->frindex) {
        return;
    }
    // Has to come before the OR below, which would hide which bits are new.
    ehci_trace_usbsts(s->usbsts_pending & ~s->usbsts, 1);
    s->usbsts |= s->usbsts_pending;
    s->usbsts_pending = 0;
    // The next commit has to wait this long: at frindex 100 with a threshold of 8, nothing more is
    // committed before 108. The sum may pass 0x3fff; ehci_advance_frindex shifts it back when the
    // index wraps.
    s->usbsts_frindex = s->frindex + ((s->usbcmd & USBCMD_ITC_MASK) >> USBCMD_ITC_SHIFT);
    ehci_sync_irq_line(s);
}

// HALT clears as soon as the controller is enabled but returns only when both schedules are
// inactive. Between the guest's stop and the end of the last schedule, neither branch applies and
// the bit stays as it is.
void ehci_refresh_halted(EHCICore* s) {
    if (ehci_enabled(s)) {
        ehci_clear_status_bit(s, USBSTS_HALT);
    } else if (s->astate == EST_INACTIVE && s->pstate == EST_INACTIVE) {
        ehci_set_status_bit(s, USBSTS_HALT);
    }
}

bool ehci_port_has_companion(const EHCICore* s, unsigned port) { return s->companion_port[port] != nullptr; }

// A device that was taken off with usb_detach still has attached set but is in state NOTATTACHED.
// The owner switch and the core reset use this difference to find devices they must attach again.
bool ehci_device_is_attached(const USBDevice* dev) {
    return dev && dev->attached && dev->state != USB_STATE_NOTATTACHED;
}

// ---- Ports ----

EHCICore* ehci_of_port(USBPort* port) { return static_cast<EHCICore*>(port->opaque); }

// Steps back from the bus to the structure around it, so it holds just for a bus embedded in an
// EHCICore.
EHCICore* ehci_of_bus(USBBus* bus) {
    return reinterpret_cast<EHCICore*>(reinterpret_cast<char*>(bus) - offsetof(EHCICore, bus));
}

// For a companion's port the event is passed on and the EHCI's own port register stays untouched.
// Otherwise the connect bits are set and the port change is posted at once.
void ehci_port_attach(USBPort* port) {
    EHCICore* s = ehci_of_port(port);
    const unsigned n = port->index;
    const bool comp = ehci_port_owned_by_companion(s, n);
    trace_usb_ehci_port_attach(int(n), comp ? "comp" : "ehci", port->dev->product_desc);
    if (comp) {
        USBPort* companion = s->companion_port[n];
        // The companion's attach handler works on its own port, so the device has to be in place
        // before the call. Detach goes the other way round and clears the pointer last.
        companion->dev = port->dev;
        companion->ops->attach(companion);
        return;
    }
    s->portsc[n] |= PORTSC_CONNECT | PORTSC_CSC;
    ehci_post_status(s, USBSTS_PCD);
}

void ehci_port_detach(USBPort* port) {
    EHCICore* s = ehci_of_port(port);
    const unsigned n = port->index;
    const bool comp = ehci_port_owned_by_companion(s, n);
    trace_usb_ehci_port_detach(int(n), comp ? "comp" : "ehci");
    if (comp) {
        USBPort* companion = s->companion_port[n];
        companion->ops->detach(companion);
        companion->dev = nullptr;
        // Ownership returns to the EHCI on disconnect.
        s->portsc[n] &= ~PORTSC_POWNER;
        return;
    }
    // Queues of both schedules, periodic first and asynchronous second, may still refer to the
    // device and have to go before it leaves.
    ehci_drop_device_queues(s, port->dev, false);
    ehci_drop_device_queues(s, port->dev, true);
    // Clearing PED also takes the port out of the search in ehci_lookup_device.
    s->portsc[n] &= ~(PORTSC_CONNECT | PORTSC_PED | PORTSC_SUSPEND);
    s->portsc[n] |= PORTSC_CSC;
    ehci_post_status(s, USBSTS_PCD);
}

// A device behind a hub went away while the hub itself stays, so the root port's register doesn't
// change; just the queues for the child are dropped.
void ehci_port_child_detach(USBPort* port, USBDevice* child) {
    EHCICore* s = ehci_of_port(port);
    const unsigned n = port->index;
    if (ehci_port_owned_by_companion(s, n)) {
        USBPort* companion = s->companion_port[n];
        // This operation is optional for a companion, unlike attach and detach, which are called
        // unchecked.
        if (companion->ops->downstream_detach) {
            companion->ops->downstream_detach(companion, child);
        }
        return;
    }
    ehci_drop_device_queues(s, child, false);
    ehci_drop_device_queues(s, child, true);
}

void ehci_port_wakeup(USBPort* port) {
    EHCICore* s = ehci_of_port(port);
    const unsigned n = port->index;
    if (ehci_port_owned_by_companion(s, n)) {
        USBPort* companion = s->companion_port[n];
        if (companion->ops->wakeup) {
            companion->ops->wakeup(companion);
        }
        return;
    }
    // A suspended port signals resume through FPRES. The guest ends the resume by writing FPRES as
    // 0, at which point ehci_port_write also drops SUSPEND.
    if (s->portsc[n] & PORTSC_SUSPEND) {
        trace_usb_ehci_port_wakeup(int(n));
        s->portsc[n] |= PORTSC_FPRES;
        ehci_post_status(s, USBSTS_PCD);
    }
    ehci_schedule_work(s);
}

// Hands a port over between the EHCI and its companion. Without a companion the write has no
// effect, so such a port can't be given away; an unchanged POWNER bit leaves the device alone.
void ehci_port_owner_write(EHCICore* s, unsigned port, uint32_t value) {
    if (!ehci_port_has_companion(s, port)) {
        return;
    }
    const uint32_t old = s->portsc[port];
    if (((old ^ value) & PORTSC_POWNER) == 0) {
        return;
    }
    USBDevice* dev = s->ports[port].dev;
    const bool attached = ehci_device_is_attached(dev);
    if (attached) {
        // Detach goes by the POWNER bit as it still stands, so the old owner is the one that sees
        // the device leave. The bit may change just after this.
        usb_detach(&s->ports[port]);
    }
    s->portsc[port] = (s->portsc[port] & ~PORTSC_POWNER) | (value & PORTSC_POWNER);
    // Attaches again only what was detached above, now through the new owner. The state is checked
    // afresh because the detach handlers have run in between.
    if (dev && dev->attached && dev->state == USB_STATE_NOTATTACHED && attached) {
        usb_attach(&s->ports[port]);
    }
}

void ehci_endpoint_wakeup(USBBus* bus, USBEndpoint* ep, unsigned) {
    EHCICore* s = ehci_of_bus(bus);
    // Climb to the root port, whose owner is the controller.
    USBPort* port = ep->dev->port;
    // On a hub's port, opaque is the hub device, and the climb goes on from the port the hub is
    // plugged into. On a root port it is the EHCICore, so the loop must stop there before the
    // cast.
    while (port && port->hubcount > 0) {
        port = static_cast<USBDevice*>(port->opaque)->port;
    }
    if (port && port->index < EHCI_NUM_PORTS && ehci_port_owned_by_companion(s, port->index)) {
        return;
    }
    // Holds async_stepdown at zero for the next 512 micro-frames of periodic work, so the timer
    // fires every frame while the endpoint is busy.
    s->periodic_active_countdown = FRAMES_AFTER_PERIODIC_ACTIVITY;
    ehci_schedule_work(s);
}

// Gives a run of root ports to a companion controller. Both checks are finished before the first
// assignment, so a refused request leaves the ports as they were.
void ehci_register_companion(USBBus* bus, std::span<USBPort*> ports, uint32_t firstport, Error** errp) {
    EHCICore* s = ehci_of_bus(bus);
    const uint32_t portcount = uint32_t(ports.size());
    const uint32_t end = firstport + portcount;
    // The sum can wrap: firstport 0xffffffff with two ports gives end 1, which passes the first
    // test, and the second one catches it.
    if (end > uint32_t(EHCI_NUM_PORTS) || firstport > uint32_t(EHCI_NUM_PORTS)) {
        error_set_msg(errp, "firstport must be between 0 and %u", unsigned(EHCI_NUM_PORTS) - portcount);
        return;
    }
    for (uint32_t i = firstport; i < end; i++) {
        if (s->companion_port[i]) {
            error_set_msg(errp, "firstport %u asks for ports %u-%u, but port %u has a companion assigned already",
                          firstport, firstport, end - 1, i);
            return;
        }
    }
    for (uint32_t i = 0; i < portcount; i++) {
        s->companion_port[firstport + i] = ports[i];
        // The root ports are registered for high speed alone; with a companion behind them they
        // can take slower devices too.
        s->ports[firstport + i].speedmask |= USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL;
        // Owned by the companion; port power stays off until the next reset.
        s->portsc[firstport + i] = PORTSC_POWNER;
    }
    s->companions_registered++;
    // The high nibble counts companions and the low nibble the ports of the one registered last: a
    // third companion with two ports gives 0x32.
    s->caps[0x05] = uint8_t((s->companions_registered << 4) | int(portcount));
}

// Realize picks this table when companion_enable is set; the standalone one offers no way to
// register a companion.
constexpr USBBusOps ehci_bus_ops_companion{
    .register_companion = ehci_register_companion,
    .endpoint_wakeup = ehci_endpoint_wakeup,
};
constexpr USBBusOps ehci_bus_ops_standalone{.endpoint_wakeup = ehci_endpoint_wakeup};

constexpr USBPortOps ehci_port_ops{
    .attach = ehci_port_attach,
    .detach = ehci_port_detach,
    .downstream_detach = ehci_port_child_detach,
    .wakeup = ehci_port_wakeup,
    .complete = ehci_async_complete_packet,
};

// ---- Frame clock ----

void ehci_advance_frindex(EHCICore* s, uint64_t uframes) {
    // The index stands still while the controller is stopped and the periodic schedule has wound
    // down.
    if (!ehci_enabled(s) && s->pstate == EST_INACTIVE) {
        return;
    }
    // The frame list has 1024 entries: FLR fires where the index crosses its end.
    if ((s->frindex % 0x2000) + uframes >= 0x2000) {
        // The low three bits of the index count micro-frames, so the list ends after 1024 * 8 =
        // 0x2000 steps: 0x1ffe plus 4 crosses it. One call posts the bit once, even if the step
        // crosses the end several times.
        ehci_post_status(s, USBSTS_FLR);
    }
    const uint64_t total = uint64_t(s->frindex) + uframes;
    // The index has 14 bits, and the commit limit moves back along with it. With a limit of
    // 0x4004, a wrap turns it into 4; without this, pending status would wait for an index that is
    // never reached.
    const uint64_t wraps = total / 0x4000;
    if (wraps > 0) {
        const uint64_t back = 0x4000 * wraps;
        s->usbsts_frindex = s->usbsts_frindex > back ? uint32_t(s->usbsts_frindex - back) : 0;
    }
    s->frindex = uint32_t(total % 0x4000);
}

void ehci_work_bh(EHCICore* s) {
    // Work done below may lead back here, and a nested run would count the same micro-frames
    // twice.
    if (s->in_work) {
        return;
    }
    s->in_work = true;
    bool need_timer = false;
    const int64_t t_now = zova_clock_now_ns(ZovaClockType::Virtual);
    // Whole micro-frames alone are counted, and last_run_ns moves by whole ones, so a remainder
    // carries over: 130 us elapsed gives one step of 125 us and leaves 5 us for the next run. A
    // clock behind last_run_ns gives zero.
    uint64_t uframes = t_now > int64_t(s->last_run_ns) ? (uint64_t(t_now) - s->last_run_ns) / EHCI_UFRAME_NS : 0;

    // A schedule the guest has switched off still runs until its state is inactive, so that it can
    // wind down.
    if (ehci_periodic_enabled(s) || s->pstate != EST_INACTIVE) {
        need_timer = true;
        // Caps the catch-up after a long delay. With maxframes 128 the limit is 1024: of 1500
        // micro-frames due, 476 move the index and the clock without any schedule work, and the
        // rest are run.
        const uint64_t limit = uint64_t(s->maxframes) * 8;
        if (uframes > limit) {
            const uint64_t skipped = uframes - limit;
            ehci_advance_frindex(s, skipped);
            s->last_run_ns += EHCI_UFRAME_NS * skipped;
            uframes -= skipped;
        }
        for (uint64_t i = 0; i < uframes; i++) {
            // Past three frames, stop as soon as an interrupt is due so that the guest sees it in time.
            if (i >= 24) {
                ehci_commit_pending_status(s);
                if (s->usbsts & USBINTR_MASK & s->usbintr) {
                    // The micro-frames not run stay due, since last_run_ns has not moved past
                    // them; the next run takes them up.
                    break;
                }
            }
            if (s->periodic_active_countdown) {
                s->periodic_active_countdown--;
            }
            ehci_advance_frindex(s, 1);
            // The periodic schedule advances once per frame, when the index reaches a multiple of
            // 8.
            if ((s->frindex & 7) == 0) {
                ehci_advance_periodic_state(s);
            }
            s->last_run_ns += EHCI_UFRAME_NS;
        }
    } else {
        s->periodic_active_countdown = 0;
        // With no periodic work there is nothing to do per micro-frame, so the index moves in a
        // single step.
        ehci_advance_frindex(s, uframes);
        s->last_run_ns += EHCI_UFRAME_NS * uframes;
    }

    // Slows the timer down while the bus is quiet: the step count grows by one per run up to half
    // of maxframes, and periodic activity brings it back to zero at once.
    if (s->periodic_active_countdown) {
        s->async_stepdown = 0;
    } else if (s->async_stepdown < s->maxframes / 2) {
        s->async_stepdown++;
    }

    if (ehci_async_enabled(s) || s->astate != EST_INACTIVE) {
        need_timer = true;
        ehci_advance_async_state(s);
    }

    ehci_commit_pending_status(s);
    // Bits still held back by the threshold need another run soon, or their interrupt would come
    // late.
    if (s->usbsts_pending) {
        need_timer = true;
        s->async_stepdown = 0;
    }
    // A guest that asked for rollover interrupts needs the index to keep moving, even with both
    // schedules off.
    if (ehci_enabled(s) && (s->usbintr & USBINTR_FLRE)) {
        need_timer = true;
    }
    // Without a reason to run, the timer is left unarmed and the clock rests until something calls
    // ehci_schedule_work.
    if (need_timer) {
        // An interrupt that the asynchronous schedule asked for is delivered sooner.
        if (s->async_irq_requested && (s->usbsts & USBSTS_INT)) {
            timer_arm_ns(&s->frame_timer, t_now + int64_t(EHCI_FRAME_NS / 4));
            // One short interval per request; the next run goes back to the normal pace.
            s->async_irq_requested = false;
        } else {
            // A step count of 0 means one frame and 3 means four frames. With maxframes 128 the
            // count stops at 64, or 65 frames between runs.
            timer_arm_ns(&s->frame_timer, t_now + int64_t(EHCI_FRAME_NS) * (int64_t(s->async_stepdown) + 1));
        }
    }
    s->in_work = false;
}

// Leaves the work to the bottom half, so that timer and register writes share one path.
void ehci_frame_timer(EHCICore* s) { ehci_schedule_work(s); }

// ---- Registers ----

uint64_t ehci_caps_read(EHCICore* s, hwaddr addr, unsigned) { return addr < sizeof(s->caps) ? s->caps[addr] : 0; }

// The capability registers are read-only, so guest writes are dropped.
void ehci_caps_write(EHCICore*, hwaddr, uint64_t, unsigned) {}

uint64_t ehci_opreg_read(EHCICore* s, hwaddr addr, unsigned) {
    uint32_t value;
    switch (addr) {
    case OP_USBCMD: value = s->usbcmd; break;
    case OP_USBSTS: value = s->usbsts; break;
    case OP_USBINTR: value = s->usbintr; break;
    // The guest sees the index at frame granularity: 0x10d reads as 0x108.
    case OP_FRINDEX: value = s->frindex & ~7u; break;
    case OP_CTRLDSSEGMENT: value = s->ctrldssegment; break;
    case OP_PERIODICLISTBASE: value = s->periodiclistbase; break;
    case OP_ASYNCLISTADDR: value = s->asynclistaddr; break;
    case OP_CONFIGFLAG: value = s->configflag; break;
    // Offsets 0x1c to 0x3c read back what was last written to them; offsets beyond the known
    // registers read as zero.
    default: value = (addr >= 0x1c && addr <= 0x3c) ? s->notused[(addr - 0x1c) / 4] : 0; break;
    }
    trace_usb_ehci_opreg_read(unsigned(addr + s->opreg_offset), ehci_opreg_name(addr), value);
    return value;
}

void ehci_usbcmd_write(EHCICore* s, uint32_t val) {
    // A reset overrides the other bits of the same write. It loads USBCMD with its reset value, so
    // the guest then reads the reset bit as 0.
    if (val & USBCMD_HCRESET) {
        ehci_core_reset(s);
        return;
    }
    // Only the 1024-entry frame list exists.
    if ((val & USBCMD_FLS) && !(s->usbcmd & USBCMD_FLS)) {
        log_unimp("attempt to set frame list size -- value %d\n", int(val & USBCMD_FLS));
        val &= ~USBCMD_FLS;
    }
    if (val & USBCMD_IAAD) {
        // The guest waits for the doorbell's answer: run the schedule at once.
        s->async_stepdown = 0;
        ehci_schedule_work(s);
        trace_usb_ehci_doorbell_ring();
    }
    constexpr uint32_t run_bits = USBCMD_RUNSTOP | USBCMD_PSE | USBCMD_ASE;
    // A change in the run bit or a schedule enable takes effect at once; a write that leaves them
    // alone just stores the value at the end.
    if ((val & run_bits) != (s->usbcmd & run_bits)) {
        if (s->pstate == EST_INACTIVE) {
            // Starts the clock from now, so that the time spent stopped is not counted as
            // micro-frames due.
            s->last_run_ns = uint64_t(zova_clock_now_ns(ZovaClockType::Virtual));
        }
        // Has to be stored before the HALT bit is worked out, which depends on whether the
        // controller is now enabled.
        s->usbcmd = val;
        ehci_refresh_halted(s);
        s->async_stepdown = 0;
        ehci_schedule_work(s);
    }
    s->usbcmd = val;
}

// The first switch finds the register and ends the call for unknown offsets; the second applies
// that register's write rules. The pointer also lets the final trace show what was really stored,
// after masks and side effects.
void ehci_opreg_write(EHCICore* s, hwaddr addr, uint64_t value, unsigned) {
    uint32_t val = uint32_t(value);
    trace_usb_ehci_opreg_write(unsigned(addr + s->opreg_offset), ehci_opreg_name(addr), val);
    uint32_t* reg;
    switch (addr) {
    case OP_USBCMD: reg = &s->usbcmd; break;
    case OP_USBSTS: reg = &s->usbsts; break;
    case OP_USBINTR: reg = &s->usbintr; break;
    case OP_FRINDEX: reg = &s->frindex; break;
    case OP_CTRLDSSEGMENT: reg = &s->ctrldssegment; break;
    case OP_PERIODICLISTBASE: reg = &s->periodiclistbase; break;
    case OP_ASYNCLISTADDR: reg = &s->asynclistaddr; break;
    case OP_CONFIGFLAG: reg = &s->configflag; break;
    default:
        if (addr >= 0x1c && addr <= 0x3c) {
            reg = &s->notused[(addr - 0x1c) / 4];
            break;
        }
        return;
    }
    const uint32_t old = *reg;
    switch (addr) {
    case OP_USBCMD: ehci_usbcmd_write(s, val); break;
    case OP_USBSTS:
        // Bits 0-5 are write-1-to-clear, the rest read-only.
        val &= USBINTR_MASK;
        ehci_trace_usbsts(val & s->usbsts, 0);
        s->usbsts &= ~val;
        // Clearing the last enabled bit lowers the interrupt line.
        ehci_sync_irq_line(s);
        break;
    case OP_USBINTR:
        s->usbintr = val & USBINTR_MASK;
        // The timer may be resting; this run arms it so that the rollover can be noticed.
        if (ehci_enabled(s) && (val & USBINTR_FLRE)) {
            ehci_schedule_work(s);
        }
        break;
    case OP_FRINDEX:
        s->frindex = val & 0x3fff;
        // Drops the old commit limit. If it stayed at, say, 0x3000 while the guest set the index
        // to 0, pending status would be held back until the index climbed there.
        s->usbsts_frindex = s->frindex;
        break;
    case OP_CONFIGFLAG:
        s->configflag = val & 1;
        // Every port goes to the EHCI.
        if (s->configflag) {
            for (unsigned i = 0; i < EHCI_NUM_PORTS; i++) {
                // Ports without a companion ignore this. Others have their device moved over from
                // the companion; writing 0 to CONFIGFLAG later doesn't move it back.
                ehci_port_owner_write(s, i, s->portsc[i] & ~PORTSC_POWNER);
            }
        }
        break;
    case OP_PERIODICLISTBASE:
        // The write is reported as a guest error but still takes effect.
        if (ehci_periodic_enabled(s)) {
            log_guest_error("ehci: PERIODIC list base register set while periodic schedule\n"
                            "      is enabled and HC is enabled\n");
        }
        *reg = val;
        break;
    case OP_ASYNCLISTADDR:
        if (ehci_async_enabled(s)) {
            log_guest_error("ehci: ASYNC list address register set while async schedule\n"
                            "      is enabled and HC is enabled\n");
        }
        *reg = val;
        break;
    default: *reg = val; break;
    }
    trace_usb_ehci_opreg_change(unsigned(addr + s->opreg_offset), ehci_opreg_name(addr), *reg, old);
}

uint64_t ehci_port_read(EHCICore* s, hwaddr addr, unsigned) {
    const unsigned port = unsigned(addr / 4);
    // Guards the port arrays, which are indexed directly by the guest's offset.
    if (port >= EHCI_NUM_PORTS) {
        return 0;
    }
    const uint32_t value = s->portsc[port];
    trace_usb_ehci_portsc_read(unsigned(addr + s->opreg_offset + s->ports_offset), int(port), value);
    return value;
}

// Change bits clear on writing 1, then ownership is settled, then the reset, suspend and resume
// bits are compared with their old values. The comparisons read the register again each time,
// because the owner switch and the port reset can change it through the attach and detach
// handlers.
void ehci_port_write(EHCICore* s, hwaddr addr, uint64_t value, unsigned) {
    const unsigned port = unsigned(addr / 4);
    if (port >= EHCI_NUM_PORTS) {
        return;
    }
    uint32_t val = uint32_t(value);
    uint32_t* portsc = &s->portsc[port];
    const uint32_t old = *portsc;
    USBDevice* dev = s->ports[port].dev;
    trace_usb_ehci_portsc_write(unsigned(addr + s->opreg_offset + s->ports_offset), int(port), val);

    *portsc &= ~(val & PORTSC_RWC_MASK);
    // The guest may disable the port, never enable it.
    *portsc &= val | ~PORTSC_PED;
    ehci_port_owner_write(s, port, val);
    // From here on val holds the bits that will replace their counterparts in the register; the
    // mask names the bits the guest's write decides.
    val &= PORTSC_RO_MASK;

    if ((val & PORTSC_PRESET) && !(*portsc & PORTSC_PRESET)) {
        trace_usb_ehci_port_reset(int(port), 1);
    }
    // The reset is carried out when the guest ends it, on the fall of PRESET, and not when it sets
    // the bit.
    if (!(val & PORTSC_PRESET) && (*portsc & PORTSC_PRESET)) {
        trace_usb_ehci_port_reset(int(port), 0);
        if (ehci_device_is_attached(dev)) {
            usb_port_reset(&s->ports[port]);
            *portsc &= ~PORTSC_CSC;
        }
        // A full- or low-speed device stays disabled: it belongs to a companion.
        if (dev && dev->attached && (dev->speedmask & USB_SPEED_MASK_HIGH)) {
            // Added after the mask, so the final OR enables the port even though the guest can't
            // set this bit itself.
            val |= PORTSC_PED;
        }
    }
    if ((val & PORTSC_SUSPEND) && !(*portsc & PORTSC_SUSPEND)) {
        trace_usb_ehci_port_suspend(int(port));
    }
    if (!(val & PORTSC_FPRES) && (*portsc & PORTSC_FPRES)) {
        trace_usb_ehci_port_resume(int(port));
        // The end of a resume also ends the suspend, whatever the guest wrote in that bit.
        val &= ~PORTSC_SUSPEND;
    }
    *portsc &= ~PORTSC_RO_MASK;
    *portsc |= val;
    trace_usb_ehci_portsc_change(unsigned(addr + s->opreg_offset + s->ports_offset), int(port), *portsc, old);
}

// The capability block is stored as bytes, so a wider access is split into single bytes and put
// together in little-endian order.
constexpr MemoryRegionOps ehci_mmio_caps_ops{
    .read = hook<ehci_caps_read>,
    .write = hook<ehci_caps_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

constexpr MemoryRegionOps ehci_mmio_opreg_ops{
    .read = hook<ehci_opreg_read>,
    .write = hook<ehci_opreg_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps ehci_mmio_port_ops{
    .read = hook<ehci_port_read>,
    .write = hook<ehci_port_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Run state and saved state ----

void ehci_vm_state_change(EHCICore* s, bool running, RunState state) {
    // Host-side queues are not saved: a restored machine rebuilds them from guest memory at once.
    if (running) {
        ehci_advance_async_state(s);
    }
    // Completed packets must reach guest memory before it is saved; queues not seen then are gone.
    if (state == RunState::RUN_STATE_SAVE_VM) {
        // The walk comes first: it writes back finished packets and marks the queues it meets, and
        // the drop then removes those it did not.
        ehci_advance_async_state(s);
        ehci_drop_unseen_queues(s, true);
    }
}

// Takes the clock back by the same micro-frames as the index, so that no time is lost. With
// frindex 0x10d the index becomes 0x108, last_run_ns goes back five micro-frames, and the next run
// makes up for them.
int ehci_pre_save(EHCICore* s) {
    // The frame index travels rounded down to a frame.
    const uint32_t new_frindex = s->frindex & ~7u;
    s->last_run_ns -= uint64_t(s->frindex - new_frindex) * EHCI_UFRAME_NS;
    s->frindex = new_frindex;
    return 0;
}

int ehci_post_load(EHCICore* s, int) {
    // A state outside the known range would leave the schedule walk without a valid place to go on
    // from, so it restarts as active.
    if (s->astate < EST_INACTIVE || s->astate > EST_HORIZONTALQH) {
        s->astate = EST_ACTIVE;
    }
    if (s->pstate < EST_INACTIVE || s->pstate > EST_HORIZONTALQH) {
        s->pstate = EST_ACTIVE;
    }
    // Keeps a loaded index within the 14 bits that the wrap arithmetic expects.
    s->frindex &= 0x3fff;
    for (unsigned i = 0; i < EHCI_NUM_PORTS; i++) {
        USBPort* companion = s->companion_port[i];
        if (!companion) {
            continue;
        }
        // The companion's device pointer is not in the saved fields and is rebuilt from the owner
        // bit of the port.
        companion->dev = (s->portsc[i] & PORTSC_POWNER) ? s->ports[i].dev : nullptr;
    }
    return 0;
}

// The pending status and its limit belong to version 2; a version 1 stream is accepted without
// them. The notused words, companion links and activity countdown are not listed.
constexpr VMStateField ehci_fields[] = {
    VMSTATE(EHCICore, usbcmd),
    VMSTATE(EHCICore, usbsts),
    VMSTATE(EHCICore, usbsts_pending).since(2),
    VMSTATE(EHCICore, usbsts_frindex).since(2),
    VMSTATE(EHCICore, usbintr),
    VMSTATE(EHCICore, frindex),
    VMSTATE(EHCICore, ctrldssegment),
    VMSTATE(EHCICore, periodiclistbase),
    VMSTATE(EHCICore, asynclistaddr),
    VMSTATE(EHCICore, configflag),
    VMSTATE(EHCICore, portsc[0]),
    VMSTATE(EHCICore, portsc[1]),
    VMSTATE(EHCICore, portsc[2]),
    VMSTATE(EHCICore, portsc[3]),
    VMSTATE(EHCICore, portsc[4]),
    VMSTATE(EHCICore, portsc[5]),
    VMSTATE(EHCICore, frame_timer),
    VMSTATE(EHCICore, last_run_ns),
    VMSTATE(EHCICore, async_stepdown),
    VMSTATE(EHCICore, astate),
    VMSTATE(EHCICore, pstate),
    VMSTATE(EHCICore, a_fetch_addr),
    VMSTATE(EHCICore, p_fetch_addr),
};

}  // namespace

const VMStateDescription vmstate_ehci{
    .name = "ehci-core",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = hook<ehci_post_load>,
    .pre_save = hook<ehci_pre_save>,
    .fields = ehci_fields,
};

// ---- Shared with the schedule walk ----

void ehci_set_status_bit(EHCICore* s, uint32_t bit) {
    // Doesn't touch the interrupt line. Its users here set HALT, PSS and ASS, which lie outside
    // the interrupt bits.
    if (!(s->usbsts & bit)) {
        ehci_trace_usbsts(bit, 1);
    }
    s->usbsts |= bit;
}

void ehci_clear_status_bit(EHCICore* s, uint32_t bit) {
    if (s->usbsts & bit) {
        ehci_trace_usbsts(bit, 0);
    }
    s->usbsts &= ~bit;
}

// Port change, rollover and host error show up at once and may raise the line. Transfer and
// doorbell bits wait in usbsts_pending for the threshold: posting INT together with PCD sets PCD
// now and INT at a later commit.
void ehci_post_status(EHCICore* s, uint32_t bits) {
    constexpr uint32_t now = USBSTS_PCD | USBSTS_FLR | USBSTS_HSE;
    if (bits & now) {
        ehci_trace_usbsts(bits & now & ~s->usbsts, 1);
        s->usbsts |= bits & now;
        ehci_sync_irq_line(s);
    }
    s->usbsts_pending |= bits & (USBSTS_INT | USBSTS_ERRINT | USBSTS_IAA);
}

const char* ehci_state_name(uint32_t state) {
    switch (state) {
    case EST_INACTIVE: return "INACTIVE";
    case EST_ACTIVE: return "ACTIVE";
    case EST_EXECUTING: return "EXECUTING";
    case EST_SLEEPING: return "SLEEPING";
    case EST_WAITLISTHEAD: return "WAITLISTHEAD";
    case EST_FETCHENTRY: return "FETCH ENTRY";
    case EST_FETCHQH: return "FETCH QH";
    case EST_FETCHITD: return "FETCH ITD";
    case EST_ADVANCEQUEUE: return "ADVANCEQUEUE";
    case EST_FETCHQTD: return "FETCH QTD";
    case EST_EXECUTE: return "EXECUTE";
    case EST_WRITEBACK: return "WRITEBACK";
    case EST_HORIZONTALQH: return "HORIZONTALQH";
    default: return "unknown";
    }
}

// The one place where a schedule's state and its running bit in USBSTS change together. The halt
// bit is worked out last, since the last schedule to go inactive may be what completes a stop.
void ehci_enter_state(EHCICore* s, bool async, uint32_t state) {
    if (async) {
        trace_usb_ehci_state("async", ehci_state_name(state));
        s->astate = state;
        if (state == EST_INACTIVE) {
            ehci_clear_status_bit(s, USBSTS_ASS);
        } else {
            ehci_set_status_bit(s, USBSTS_ASS);
        }
    } else {
        trace_usb_ehci_state("periodic", ehci_state_name(state));
        s->pstate = state;
        if (state == EST_INACTIVE) {
            ehci_clear_status_bit(s, USBSTS_PSS);
        } else {
            ehci_set_status_bit(s, USBSTS_PSS);
        }
    }
    ehci_refresh_halted(s);
}

uint32_t ehci_get_state(const EHCICore* s, bool async) { return async ? s->astate : s->pstate; }

// Searches enabled ports alone, so a device whose port has not been reset since it was plugged in
// is not found. The first match wins.
USBDevice* ehci_lookup_device(EHCICore* s, uint8_t addr) {
    for (unsigned i = 0; i < EHCI_NUM_PORTS; i++) {
        if (!(s->portsc[i] & PORTSC_PED)) {
            continue;
        }
        if (USBDevice* dev = usb_find_device(&s->ports[i], addr)) {
            return dev;
        }
    }
    return nullptr;
}

// Stops the controller by clearing the run bit; the halt bit follows when the schedules have gone
// inactive. The host error bit bypasses the threshold.
void ehci_dma_error(EHCICore* s) {
    ehci_post_status(s, USBSTS_HSE);
    s->usbcmd &= ~USBCMD_RUNSTOP;
    s->dma_errors++;
    trace_usb_ehci_dma_error();
}

// Reads little-endian words into host order. On failure the error is already posted and buf may be
// partly filled, so the caller must not use it.
bool ehci_get_dwords(EHCICore* s, uint32_t addr, uint32_t* buf, int count) {
    if (!s->dma_as) {
        ehci_dma_error(s);
        return false;
    }
    for (int i = 0; i < count; i++, addr += 4) {
        uint8_t bytes[4];
        if (address_space_read_bytes(s->dma_as, addr, MEMTXATTRS_UNSPECIFIED, bytes) != MEMTX_OK) {
            log_guest_error("ehci: descriptor read at 0x%08x failed\n", addr);
            ehci_dma_error(s);
            return false;
        }
        buf[i] = load_le<uint32_t>(bytes);
    }
    return true;
}

// Words written before a failure stay in guest memory; the caller learns of the error through the
// false result.
bool ehci_put_dwords(EHCICore* s, uint32_t addr, const uint32_t* buf, int count) {
    if (!s->dma_as) {
        ehci_dma_error(s);
        return false;
    }
    for (int i = 0; i < count; i++, addr += 4) {
        const uint8_t bytes[4] = {uint8_t(buf[i]), uint8_t(buf[i] >> 8), uint8_t(buf[i] >> 16), uint8_t(buf[i] >> 24)};
        if (address_space_write(s->dma_as, addr, MEMTXATTRS_UNSPECIFIED, bytes) != MEMTX_OK) {
            log_guest_error("ehci: descriptor write at 0x%08x failed\n", addr);
            ehci_dma_error(s);
            return false;
        }
    }
    return true;
}

// Does nothing while there is no bottom half, as before realize and after unrealize.
void ehci_schedule_work(EHCICore* s) {
    if (s->work_bh) {
        bh_schedule(s->work_bh);
    }
}

// ---- Life cycle ----

void ehci_core_init(EHCICore* s, Device* dev) {
    // The guest adds this length to the capability base to find the operational registers, so the
    // caller has to set both offsets before init.
    s->caps[0x00] = uint8_t(s->opreg_offset - s->caps_offset);
    s->caps[0x01] = 0;
    s->caps[0x02] = 0x00;
    s->caps[0x03] = 0x01;  // HCIVERSION 1.00
    s->caps[0x04] = uint8_t(s->port_count);
    // Filled in by ehci_register_companion as companions arrive.
    s->caps[0x05] = 0;
    s->caps[0x06] = 0;
    s->caps[0x07] = 0;
    s->caps[0x08] = 0x80;  // the whole frame may be cached; no 64-bit addressing, no park mode
    s->caps[0x0a] = 0;
    s->caps[0x0b] = 0;
    usb_packet_init(&s->iso_packet);

    memory_region_init_container(&s->mem, dev, "ehci", 4096);
    memory_region_init_with_ops(&s->mem_caps, dev, &ehci_mmio_caps_ops, s, "capabilities", 16);
    // The region stops at ports_offset, which is where realize maps the port registers.
    memory_region_init_with_ops(&s->mem_opreg, dev, &ehci_mmio_opreg_ops, s, "operational", s->ports_offset);
    memory_region_init_with_ops(&s->mem_ports, dev, &ehci_mmio_port_ops, s, "ports", 4 * uint64_t(s->port_count));
}

void usb_ehci_realize(EHCICore* s, Device* dev, Error** errp) {
    if (s->port_count > EHCI_NUM_PORTS) {
        error_set_msg(errp, "Too many ports! Max. port number is %d.", EHCI_NUM_PORTS);
        return;
    }
    // The limit bounds both the catch-up of one run and the slowest timer: at 512 the step count
    // stops at 256, or 257 frames.
    if (s->maxframes < 8 || s->maxframes > 512) {
        error_set_msg(errp, "maxframes %d out if range (8 .. 512)", int(s->maxframes));
        return;
    }
    memory_region_attach_subregion(&s->mem, s->caps_offset, &s->mem_caps);
    memory_region_attach_subregion(&s->mem, s->opreg_offset, &s->mem_opreg);
    memory_region_attach_subregion(&s->mem, hwaddr(s->opreg_offset) + s->ports_offset, &s->mem_ports);

    usb_bus_new(&s->bus, sizeof(s->bus), s->companion_enable ? &ehci_bus_ops_companion : &ehci_bus_ops_standalone, dev);
    for (int i = 0; i < s->port_count; i++) {
        // The port carries the core as its opaque and i as its index, which is how the port
        // handlers find their way back.
        usb_register_port(&s->bus, &s->ports[i], s, i, &ehci_port_ops, int(USB_SPEED_MASK_HIGH));
        s->ports[i].dev = nullptr;
    }
    timer_setup(&s->frame_timer, ZovaClockType::Virtual, SCALE_NS, {ehci_frame_timer, s});
    s->work_bh = main_loop_bh_create({ehci_work_bh, s}, "ehci_work_bh", &dev->mem_reentrancy_guard);
    s->device = dev;
    s->vm_state_entry = zdev_add_vm_change_state_handler(dev, {ehci_vm_state_change, s});
}

// Timer and bottom half go first, so that no schedule work can start while the queues and regions
// are taken down.
void ehci_core_unrealize(EHCICore* s, Device*) {
    trace_usb_ehci_unrealize();
    timer_cancel(&s->frame_timer);
    s->work_bh.reset();
    ehci_drop_all_queues(s, false);
    ehci_drop_all_queues(s, true);
    memory_region_del_subregion(&s->mem, &s->mem_caps);
    memory_region_del_subregion(&s->mem, &s->mem_opreg);
    memory_region_del_subregion(&s->mem, &s->mem_ports);
    usb_bus_release(&s->bus);
    if (s->vm_state_entry) {
        vm_state_change_handler_remove(s->vm_state_entry);
        s->vm_state_entry = nullptr;
    }
}

// Pairs with the packet set up in ehci_core_init and not with realize.
void ehci_core_finalize(EHCICore* s) { usb_packet_cleanup(&s->iso_packet); }

// Serves the guest's reset bit in USBCMD. Devices are detached, the registers reset and the
// devices attached again, so the guest finds a fresh connect on each port that has one.
void ehci_core_reset(EHCICore* s) {
    trace_usb_ehci_reset();
    USBDevice* devs[EHCI_NUM_PORTS] = {};
    // Devices leave through the owner of their port as it is now, before the port registers change.
    for (unsigned i = 0; i < EHCI_NUM_PORTS; i++) {
        devs[i] = s->ports[i].dev;
        if (ehci_device_is_attached(devs[i])) {
            usb_detach(&s->ports[i]);
        }
    }
    s->usbcmd = USBCMD_RESET_VALUE;
    s->usbsts = USBSTS_HALT;
    s->usbintr = 0;
    s->frindex = 0;
    s->ctrldssegment = 0;
    s->periodiclistbase = 0;
    s->asynclistaddr = 0;
    for (uint32_t& word : s->notused) {
        word = 0;
    }
    s->configflag = 0;
    s->usbsts_pending = 0;
    s->usbsts_frindex = 0;
    ehci_sync_irq_line(s);
    // Set directly and not through ehci_enter_state: the status word above already has HALT set
    // and both running bits clear.
    s->astate = EST_INACTIVE;
    s->pstate = EST_INACTIVE;
    for (unsigned i = 0; i < EHCI_NUM_PORTS; i++) {
        // A port with a companion starts out in its hands, as CONFIGFLAG is 0. This has to be
        // settled before the attach below, which goes by the owner bit.
        s->portsc[i] = ehci_port_has_companion(s, i) ? PORTSC_POWNER | PORTSC_POWER : PORTSC_POWER;
        USBDevice* dev = devs[i];
        if (dev && dev->attached && dev->state == USB_STATE_NOTATTACHED) {
            usb_attach(&s->ports[i]);
            usb_device_reset(dev);
        }
    }
    ehci_drop_all_queues(s, false);
    ehci_drop_all_queues(s, true);
    // Cancels work asked for before or during the reset; the clock starts again when something
    // next schedules it.
    timer_cancel(&s->frame_timer);
    if (s->work_bh) {
        bh_cancel(s->work_bh);
    }
}

}  // namespace zova
