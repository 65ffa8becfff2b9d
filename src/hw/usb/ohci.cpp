// The OHCI core's register window, root hub and frame timer: the operational and root-hub registers, port status
// and its changes, the interrupt line, the 1 ms frame tick that runs the schedules and writes the frame number and
// the done queue to the HCCA, and reset and saved state.

#include "hw/usb/ohci.h"

#include <cstring>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/memory/address_space.h"

namespace zova {

// Both times stay 0 until the first `usb_ohci_init` fills them in, and every core shares them.
// `ohci_get_frame_remaining` divides by the bit time, so it relies on that init having run.
int64_t usb_frame_time = 0;
int64_t usb_bit_time = 0;

namespace {

ZOVA_TRACE_EVENT(usb_ohci_init_time, "usb_bit_time=%ld usb_frame_time=%ld");
ZOVA_TRACE_EVENT(usb_ohci_mem_read_unaligned, "unaligned read at 0x%x");
ZOVA_TRACE_EVENT(usb_ohci_mem_read_bad_offset, "read of a bad offset 0x%x");
ZOVA_TRACE_EVENT(usb_ohci_mem_write_unaligned, "unaligned write at 0x%x");
ZOVA_TRACE_EVENT(usb_ohci_mem_write_bad_offset, "write of a bad offset 0x%x");
ZOVA_TRACE_EVENT(usb_ohci_set_ctl, "%s: new state 0x%x");
ZOVA_TRACE_EVENT(usb_ohci_start, "%s: USB Operational");
ZOVA_TRACE_EVENT(usb_ohci_stop, "%s: USB Suspended");
ZOVA_TRACE_EVENT(usb_ohci_resume, "%s: USB Resume");
ZOVA_TRACE_EVENT(usb_ohci_reset, "%s");
ZOVA_TRACE_EVENT(usb_ohci_set_frame_interval, "%s: FrameInterval = 0x%x (%u)");
ZOVA_TRACE_EVENT(usb_ohci_hub_power_down, "powered down all ports");
ZOVA_TRACE_EVENT(usb_ohci_hub_power_up, "powered up all ports");
ZOVA_TRACE_EVENT(usb_ohci_port_suspend, "port #%d");
ZOVA_TRACE_EVENT(usb_ohci_port_reset, "port #%d");
ZOVA_TRACE_EVENT(usb_ohci_port_attach, "port #%d");
ZOVA_TRACE_EVENT(usb_ohci_port_detach, "port #%d");
ZOVA_TRACE_EVENT(usb_ohci_port_wakeup, "port #%d");
ZOVA_TRACE_EVENT(usb_ohci_remote_wakeup, "%s: SUSPEND->RESUME");
ZOVA_TRACE_EVENT(usb_ohci_die, "");
ZOVA_TRACE_EVENT(usb_ohci_hcca_read_error, "HCCA read error at 0x%x");

// Port status
constexpr uint32_t PORT_CCS = 1 << 0;
constexpr uint32_t PORT_PES = 1 << 1;
constexpr uint32_t PORT_PSS = 1 << 2;
constexpr uint32_t PORT_PRS = 1 << 4;
constexpr uint32_t PORT_PPS = 1 << 8;
constexpr uint32_t PORT_LSDA = 1 << 9;
constexpr uint32_t PORT_CSC = 1 << 16;
constexpr uint32_t PORT_PESC = 1 << 17;
constexpr uint32_t PORT_PSSC = 1 << 18;
constexpr uint32_t PORT_PRSC = 1 << 20;
// Bits 16 to 20, the change bits: writing a 1 to one of them clears it, and a 0 leaves it as it
// was.
constexpr uint32_t PORT_WTC = 0x001f0000;

// HcRhStatus
constexpr uint32_t RHS_LPS = 1 << 0;
constexpr uint32_t RHS_DRWE = 1 << 15;
constexpr uint32_t RHS_LPSC = 1 << 16;
constexpr uint32_t RHS_OCIC = 1 << 17;
constexpr uint32_t RHS_CRWE = 1u << 31;

constexpr uint32_t RHA_NPS = 1 << 9;

// The HCCA as the frame tick reads it.
struct OHCIHcca {
    // One list head for each of 32 successive frames. The table takes 32 * 4 = 128 bytes, which
    // puts `frame` at 0x80 and `done` at 0x84.
    uint32_t intr[32];
    uint16_t frame;
    uint16_t pad;
    uint32_t done;
};
constexpr size_t HCCA_READ_SIZE = 136;
// Only the 8 bytes from here on are written back. The interrupt table in front of them belongs to
// the guest, and writing it back could undo a change made since it was read.
constexpr size_t HCCA_WRITEBACK_OFFSET = 0x80;

// The level is worked out afresh from both registers, so extra calls do no harm. With `intr`
// 0x80000002 and `intr_status` 0x6 the common bit is 0x2 and the line goes high; without the
// master enable bit it stays low whatever is pending.
void ohci_intr_update(OHCICore* ohci) {
    const int level = (ohci->intr & OHCI_INTR_MIE) && (ohci->intr_status & ohci->intr);
    zova_set_irq(ohci->irq, level);
}

void ohci_start_frames(OHCICore* ohci) {
    trace_usb_ohci_start(ohci->name.c_str());
    // The first tick comes one whole frame after the switch.
    ohci->sof_time = zova_clock_now_ns(ZovaClockType::Virtual);
    timer_arm_ns(&ohci->eof_timer, ohci->sof_time + usb_frame_time);
}

// Shared by a guest write that selects the USB reset state and by `ohci_full_reset`. It leaves
// `ctl` and the interrupt registers to the caller.
void ohci_root_hub_reset(OHCICore* ohci) {
    ohci_stop_frames(ohci);
    // The port count sits in the low bits under the flag: three ports give 0x203.
    ohci->rhdesc_a = RHA_NPS | ohci->num_ports;
    ohci->rhdesc_b = 0;
    ohci->rhstatus = 0;
    for (uint32_t i = 0; i < ohci->num_ports; i++) {
        OHCIPort* port = &ohci->rhport[i];
        // The status word is cleared before the device is reset, so that whatever the port
        // callbacks record during the reset is kept.
        port->ctrl = 0;
        USBDevice* dev = port->port.dev;
        if (dev && dev->attached && dev->state != USB_STATE_NOTATTACHED) {
            usb_port_reset(&port->port);
        }
    }
    ohci_stop_all_endpoints(ohci);
}

// Brings the operational registers to their defaults and leaves the controller suspended. The root
// hub registers and port status are not touched; that is what `ohci_full_reset` adds.
void ohci_soft_reset(OHCICore* ohci) {
    trace_usb_ohci_reset(ohci->name.c_str());
    ohci_stop_frames(ohci);
    // Only the IR bit survives: 0x1b4 becomes 0x1c0. The state is set directly, without
    // `ohci_set_ctl`, because the frames are already stopped.
    ohci->ctl = (ohci->ctl & OHCI_CTL_IR) | OHCI_USB_SUSPEND;
    ohci->old_ctl = 0;
    // This also drops the HCR bit that asked for the reset, so the guest reads the command as
    // finished.
    ohci->status = 0;
    ohci->intr_status = 0;
    ohci->intr = OHCI_INTR_MIE;
    ohci->hcca = 0;
    ohci->ctrl_head = ohci->ctrl_cur = 0;
    ohci->bulk_head = ohci->bulk_cur = 0;
    ohci->per_cur = 0;
    ohci->done = 0;
    // 7 means that no hand-over of the done queue is scheduled; the frame tick counts down only
    // from other non-zero values.
    ohci->done_count = 7;
    // FSMPS:  the largest full-speed data packet that fits a frame, with the default interval.
    ohci->fsmps = 0x2778;
    // 11999, one less than the 12000 full-speed bit times in a 1 ms frame.
    ohci->fi = 0x2edf;
    ohci->fit = 0;
    ohci->frt = 0;
    ohci->frame_number = 0;
    ohci->pstart = 0;
    ohci->lst = 0x628;
}

// Stores the whole register but acts only on a change of the HCFS state field. The list enable
// bits need no action here, because the frame tick looks at `ctl` each time it runs.
void ohci_set_ctl(OHCICore* ohci, uint32_t val) {
    const uint32_t old_state = ohci->ctl & OHCI_CTL_HCFS;
    ohci->ctl = val;
    const uint32_t new_state = ohci->ctl & OHCI_CTL_HCFS;
    // Going from 0x80 to 0x84 only enables the periodic list. Without this return such a write
    // would restart the frame timer and shift the start of the current frame.
    if (old_state == new_state) {
        return;
    }
    trace_usb_ohci_set_ctl(ohci->name.c_str(), new_state);
    switch (new_state) {
    case OHCI_USB_OPERATIONAL: ohci_start_frames(ohci); break;
    case OHCI_USB_SUSPEND:
        ohci_stop_frames(ohci);
        // SOF interrupts stop with the frames.
        ohci->intr_status &= ~OHCI_INTR_SF;
        ohci_intr_update(ohci);
        break;
    case OHCI_USB_RESUME: trace_usb_ohci_resume(ohci->name.c_str()); break;
    case OHCI_USB_RESET: ohci_root_hub_reset(ohci); break;
    }
}

// Nothing counts down in the background: the value is derived from the time since `sof_time`.
// Halfway through a frame, 500000 ns / 83 ns gives 6024 bit times, so with `fi` at 11999 the guest
// reads 5975, plus the toggle in bit 31.
uint32_t ohci_get_frame_remaining(OHCICore* ohci) {
    const uint32_t frt = uint32_t(ohci->frt) << 31;
    if ((ohci->ctl & OHCI_CTL_HCFS) != OHCI_USB_OPERATIONAL) {
        return frt;
    }
    int64_t elapsed = zova_clock_now_ns(ZovaClockType::Virtual) - ohci->sof_time;
    if (elapsed < 0) {
        elapsed = 0;
    }
    // A tick that is due but has not run yet reads as no bit times remaining.
    if (elapsed >= usb_frame_time) {
        return frt;
    }
    const uint16_t fr = uint16_t(ohci->fi - elapsed / usb_bit_time);
    return frt | fr;
}

// The enable, low-speed and change bits stay as they are.
void ohci_port_power_off(OHCIPort* port) { port->ctrl &= ~(PORT_PPS | PORT_CCS | PORT_PSS | PORT_PRS); }

// The written bits are commands, not a value to store. They run in a fixed order, so if one write
// asks for both power off and power on, the ports end up powered but have lost their connect bit;
// if it both sets and clears DRWE, the clear wins.
void ohci_write_hub_status(OHCICore* ohci, uint32_t val) {
    const uint32_t old = ohci->rhstatus;
    if (val & RHS_OCIC) {
        ohci->rhstatus &= ~RHS_OCIC;
    }
    if (val & RHS_LPS) {
        for (uint32_t i = 0; i < ohci->num_ports; i++) {
            ohci_port_power_off(&ohci->rhport[i]);
        }
        trace_usb_ohci_hub_power_down();
    }
    if (val & RHS_LPSC) {
        for (uint32_t i = 0; i < ohci->num_ports; i++) {
            ohci->rhport[i].ctrl |= PORT_PPS;
        }
        trace_usb_ohci_hub_power_up();
    }
    if (val & RHS_DRWE) {
        ohci->rhstatus |= RHS_DRWE;
    }
    if (val & RHS_CRWE) {
        ohci->rhstatus &= ~RHS_DRWE;
    }
    // Only a change in `rhstatus` itself raises the interrupt. Writing 0x8000 to a zero register
    // sets DRWE and raises RHSC; writing it again does nothing, and power commands alone do not
    // count.
    if (old != ohci->rhstatus) {
        ohci_raise_intr(ohci, OHCI_INTR_RHSC);
    }
}

/// Sets the bit if a device is connected; otherwise only notes a connect change. 1 when the bit was newly set.
int ohci_port_set_if_connected(OHCICore* ohci, int n, uint32_t bit) {
    OHCIPort* port = &ohci->rhport[n];
    if (!(port->ctrl & PORT_CCS)) {
        // The guest finds out from the change bit that its command met an empty port. The caller
        // compares the status word afterwards and raises the interrupt.
        port->ctrl |= PORT_CSC;
        return 0;
    }
    // Returning 1 only for a newly set bit keeps the caller from acting on a command that is
    // already in force.
    const int ret = (port->ctrl & bit) ? 0 : 1;
    port->ctrl |= bit;
    return ret;
}

// Each set bit is a command, and several may come in one write. The old word is kept so that one
// comparison at the end covers them all and raises at most one root hub interrupt.
void ohci_write_port_status(OHCICore* ohci, int n, uint32_t val) {
    OHCIPort* port = &ohci->rhport[n];
    const uint32_t old = port->ctrl;
    // Acknowledged change bits go first. A reset asked for in the same write can then set PRSC
    // again without losing it here.
    port->ctrl &= ~(val & PORT_WTC);
    if (val & (1 << 0)) {  // ClearPortEnable
        port->ctrl &= ~PORT_PES;
    }
    if (val & (1 << 1)) {  // SetPortEnable
        ohci_port_set_if_connected(ohci, n, PORT_PES);
    }
    if (val & (1 << 2)) {  // SetPortSuspend
        if (ohci_port_set_if_connected(ohci, n, PORT_PSS)) {
            trace_usb_ohci_port_suspend(n);
        }
    }
    if (val & (1 << 4)) {  // SetPortReset: it completes at once
        if (ohci_port_set_if_connected(ohci, n, PORT_PRS)) {
            trace_usb_ohci_port_reset(n);
            // The connected check above protects this call: attach sets CCS and detach clears it,
            // and an empty port may have no device to reset. For a powered, connected port at
            // 0x101 the whole step ends at 0x100103: enabled, with the reset change noted.
            usb_device_reset(port->port.dev);
            port->ctrl &= ~PORT_PRS;
            port->ctrl |= PORT_PES | PORT_PRSC;
        }
    }
    // Power off is handled before power on, so a write of 0x300 leaves the port powered but
    // without its connect bit.
    if (val & (1 << 9)) {  // ClearPortPower
        ohci_port_power_off(port);
    }
    if (val & (1 << 8)) {  // SetPortPower
        port->ctrl |= PORT_PPS;
    }
    if (old != port->ctrl) {
        ohci_raise_intr(ohci, OHCI_INTR_RHSC);
    }
}

// The range follows the port count. Two ports answer at 0x54 and 0x58, three end just below
// HostStatus at 0x60, and with more ports the port words take precedence over the host words they
// cover.
bool ohci_is_port_offset(const OHCICore* ohci, hwaddr addr) {
    return addr >= 0x54 && addr < 0x54 + 4 * hwaddr(ohci->num_ports);
}

// ---- Registers ----

constexpr uint32_t COMMAND_STATUS_SOC = 0xc0;  // the scheduling overrun count, which writes do not reach
// The HCCA is 256-byte aligned, so the low byte of a written address is dropped: 0x12345678
// becomes 0x12345600.
constexpr uint32_t HCCA_KEPT = 0xffffff00;
// Endpoint descriptors are 16-byte aligned, so the low four bits are dropped.
constexpr uint32_t ED_POINTER_KEPT = 0xfffffff0;
constexpr uint32_t FRAME_COUNT_KEPT = 0xffff;
constexpr BitField FM_INTERVAL_FI{0, 14};
constexpr BitField FM_INTERVAL_FSMPS{16, 16};
constexpr BitField FM_INTERVAL_FIT{31};
constexpr BitField HRESET_FULL{0};

// The mask is a template argument so that each one yields a plain function that the constant
// register table can point to.
template <uint32_t Kept>
uint32_t ohci_kept(OHCICore*, hwaddr, uint32_t value) {
    return value & Kept;
}

void ohci_log_bad_offset(const char*, hwaddr offset, bool write) {
    if (write) {
        trace_usb_ohci_mem_write_bad_offset(unsigned(offset));
    } else {
        trace_usb_ohci_mem_read_bad_offset(unsigned(offset));
    }
}

uint32_t ohci_ctl_read(OHCICore* ohci, hwaddr, uint32_t) { return ohci->ctl; }
void ohci_ctl_written(OHCICore* ohci, hwaddr, uint32_t, uint32_t value) { ohci_set_ctl(ohci, value); }

uint32_t ohci_status_read(OHCICore* ohci, hwaddr, uint32_t) { return ohci->status; }
// Written ones are added to the bits already there, and a zero clears nothing. HCR triggers the
// reset immediately, and the reset clears the whole word.
void ohci_status_written(OHCICore* ohci, hwaddr, uint32_t, uint32_t value) {
    ohci->status |= value & ~COMMAND_STATUS_SOC;
    if (ohci->status & OHCI_STATUS_HCR) {
        ohci_soft_reset(ohci);
    }
}

// Shared by the status, enable and disable registers: a write to any of them can change the
// outcome of `status & enable`, so the line is driven again.
void ohci_intr_written(OHCICore* ohci, hwaddr, uint32_t, uint32_t) { ohci_intr_update(ohci); }

uint32_t ohci_per_cur_read(OHCICore* ohci, hwaddr, uint32_t) { return ohci->per_cur; }

uint32_t ohci_fm_interval_read(OHCICore* ohci, hwaddr, uint32_t) {
    // The register is put together from its three separate fields; after a soft reset it reads
    // 0x27782edf.
    return uint32_t(FM_INTERVAL_FSMPS.make(ohci->fsmps) | FM_INTERVAL_FIT.make(ohci->fit)) | ohci->fi;
}

// The guest's interval changes only the count shown in HcFmRemaining. The tick itself stays at
// `usb_frame_time`, whatever is written here. The toggle reaches `frt` at the next frame tick.
void ohci_fm_interval_written(OHCICore* ohci, hwaddr, uint32_t, uint32_t value) {
    ohci->fsmps = uint16_t(FM_INTERVAL_FSMPS.get(value));
    ohci->fit = uint8_t(FM_INTERVAL_FIT.get(value));
    const uint16_t fi = uint16_t(FM_INTERVAL_FI.get(value));
    if (fi != ohci->fi) {
        trace_usb_ohci_set_frame_interval(ohci->name.c_str(), unsigned(fi), unsigned(ohci->fi));
    }
    ohci->fi = fi;
}

uint32_t ohci_fm_remaining_read(OHCICore* ohci, hwaddr, uint32_t) { return ohci_get_frame_remaining(ohci); }
uint32_t ohci_fm_number_read(OHCICore* ohci, hwaddr, uint32_t) { return ohci->frame_number; }
uint32_t ohci_rhdesc_a_read(OHCICore* ohci, hwaddr, uint32_t) { return ohci->rhdesc_a; }
uint32_t ohci_rhdesc_b_read(OHCICore* ohci, hwaddr, uint32_t) { return ohci->rhdesc_b; }

uint32_t ohci_rhstatus_read(OHCICore* ohci, hwaddr, uint32_t) { return ohci->rhstatus; }
void ohci_rhstatus_written(OHCICore* ohci, hwaddr, uint32_t, uint32_t value) { ohci_write_hub_status(ohci, value); }

// The host status bits are seen and cleared through the mask.
uint32_t ohci_hstatus_read(OHCICore* ohci, hwaddr, uint32_t) { return ohci->hstatus & ohci->hmask; }
// With `hstatus` 3 and `hmask` 1, writing 3 clears only bit 0 and leaves 2.
void ohci_hstatus_written(OHCICore* ohci, hwaddr, uint32_t, uint32_t value) { ohci->hstatus &= ~(value & ohci->hmask); }

uint32_t ohci_hreset_read(OHCICore* ohci, hwaddr, uint32_t) { return ohci->hreset; }
void ohci_hreset_written(OHCICore* ohci, hwaddr, uint32_t, uint32_t value) {
    // Bit 0 is a command and is never stored, so it reads back as 0. Writing 3 leaves 2 in the
    // register and runs a full reset, which does not touch `hreset`.
    ohci->hreset = value & ~uint32_t(HRESET_FULL.mask());
    if (HRESET_FULL.get(value)) {
        ohci_full_reset(ohci);
    }
}

// The ports' status words from 0x54 on come before these rows; as many as the controller has.
constexpr RegisterRow<OHCICore> ohci_rows[] = {
    {.offset = 0x00, .name = "HcRevision", .reset = 0x10, .no_write = true},  // 1.0
    {.offset = 0x04, .name = "HcControl", .post_write = ohci_ctl_written, .post_read = ohci_ctl_read},
    {.offset = 0x08, .name = "HcCommandStatus", .post_write = ohci_status_written, .post_read = ohci_status_read},
    {.offset = 0x0c,
     .name = "HcInterruptStatus",
     .field = register_field<&OHCICore::intr_status>,
     .alias = RegisterAlias::Clear,
     .post_write = ohci_intr_written},
    {.offset = 0x10,
     .name = "HcInterruptEnable",
     .field = register_field<&OHCICore::intr>,
     .alias = RegisterAlias::Set,
     .post_write = ohci_intr_written},
    {.offset = 0x14,
     .name = "HcInterruptDisable",
     .field = register_field<&OHCICore::intr>,
     .alias = RegisterAlias::Clear,
     .post_write = ohci_intr_written},
    {.offset = 0x18, .name = "HcHCCA", .field = register_field<&OHCICore::hcca>, .pre_write = ohci_kept<HCCA_KEPT>},
    {.offset = 0x1c, .name = "HcPeriodCurrentED", .post_read = ohci_per_cur_read},
    {.offset = 0x20,
     .name = "HcControlHeadED",
     .field = register_field<&OHCICore::ctrl_head>,
     .pre_write = ohci_kept<ED_POINTER_KEPT>},
    {.offset = 0x24,
     .name = "HcControlCurrentED",
     .field = register_field<&OHCICore::ctrl_cur>,
     .pre_write = ohci_kept<ED_POINTER_KEPT>},
    {.offset = 0x28,
     .name = "HcBulkHeadED",
     .field = register_field<&OHCICore::bulk_head>,
     .pre_write = ohci_kept<ED_POINTER_KEPT>},
    {.offset = 0x2c,
     .name = "HcBulkCurrentED",
     .field = register_field<&OHCICore::bulk_cur>,
     .pre_write = ohci_kept<ED_POINTER_KEPT>},
    {.offset = 0x30, .name = "HcDoneHead", .field = register_field<&OHCICore::done>, .no_write = true},
    {.offset = 0x34,
     .name = "HcFmInterval",
     .post_write = ohci_fm_interval_written,
     .post_read = ohci_fm_interval_read},
    {.offset = 0x38, .name = "HcFmRemaining", .no_write = true, .post_read = ohci_fm_remaining_read},
    {.offset = 0x3c, .name = "HcFmNumber", .post_read = ohci_fm_number_read},
    {.offset = 0x40,
     .name = "HcPeriodicStart",
     .field = register_field<&OHCICore::pstart>,
     .pre_write = ohci_kept<FRAME_COUNT_KEPT>},
    {.offset = 0x44,
     .name = "HcLSThreshold",
     .field = register_field<&OHCICore::lst>,
     .pre_write = ohci_kept<FRAME_COUNT_KEPT>},
    {.offset = 0x48, .name = "HcRhDescriptorA", .post_read = ohci_rhdesc_a_read},
    {.offset = 0x4c, .name = "HcRhDescriptorB", .post_read = ohci_rhdesc_b_read},
    {.offset = 0x50, .name = "HcRhStatus", .post_write = ohci_rhstatus_written, .post_read = ohci_rhstatus_read},
    // The host controller's own words, after the ports of a three-port controller.
    {.offset = 0x60, .name = "HostStatus", .post_write = ohci_hstatus_written, .post_read = ohci_hstatus_read},
    {.offset = 0x64, .name = "HostReset", .post_write = ohci_hreset_written, .post_read = ohci_hreset_read},
    {.offset = 0x68, .name = "HostMask", .field = register_field<&OHCICore::hmask>},
    {.offset = 0x6c, .name = "HostTest", .field = register_field<&OHCICore::htest>},
};
static_assert(register_rows_valid(ohci_rows));

constexpr RegisterMap<OHCICore> ohci_map{
    .rows = ohci_rows,
    .read_prefix = "ohci_reg_read",
    .write_prefix = "ohci_reg_write",
    .bad_read_value = 0xffffffff,
    .log_bad_offset = ohci_log_bad_offset,
};

// The alignment check comes first, so the port index below is an exact division. An unaligned read
// gives all ones, the same value as a bad offset.
uint64_t ohci_reg_read(OHCICore* ohci, hwaddr addr, unsigned size) {
    if (addr & 3) {
        trace_usb_ohci_mem_read_unaligned(unsigned(addr));
        return 0xffffffff;
    }
    if (ohci_is_port_offset(ohci, addr)) {
        // Power switching is not modelled: every port reads as powered.
        return ohci->rhport[(addr - 0x54) / 4].ctrl | PORT_PPS;
    }
    return register_map_read(ohci_map, ohci, addr, size);
}

// Unaligned writes are traced and dropped. A port write takes the value as a full status word
// whatever the access size, since only the register map is given `size`.
void ohci_reg_write(OHCICore* ohci, hwaddr addr, uint64_t value, unsigned size) {
    if (addr & 3) {
        trace_usb_ohci_mem_write_unaligned(unsigned(addr));
        return;
    }
    if (ohci_is_port_offset(ohci, addr)) {
        ohci_write_port_status(ohci, int((addr - 0x54) / 4), uint32_t(value));
        return;
    }
    register_map_write(ohci_map, ohci, addr, uint32_t(value), size);
}

constexpr MemoryRegionOps ohci_mem_ops{
    .read = hook<ohci_reg_read>,
    .write = hook<ohci_reg_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    // Every access reaches the register map with its own offset, which refuses the unaligned ones.
    .valid = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
    .impl = {.min_access_size = 1, .max_access_size = 4, .unaligned = true},
};

// ---- Ports ----

OHCICore* ohci_of_port(USBPort* port) { return static_cast<OHCICore*>(port->opaque); }

// Called with the device already in the port, as its speed decides the LSDA bit. The port is not
// enabled here: the guest does that through a port reset or SetPortEnable.
void ohci_port_attach(USBPort* usbport) {
    OHCICore* ohci = ohci_of_port(usbport);
    OHCIPort* port = &ohci->rhport[usbport->index];
    const uint32_t old = port->ctrl;
    port->ctrl |= PORT_CCS | PORT_CSC;
    if (usbport->dev->speed == USB_SPEED_LOW) {
        port->ctrl |= PORT_LSDA;
    } else {
        port->ctrl &= ~PORT_LSDA;
    }
    // A connection wakes a suspended controller.
    if ((ohci->ctl & OHCI_CTL_HCFS) == OHCI_USB_SUSPEND) {
        ohci_raise_intr(ohci, OHCI_INTR_RD);
    }
    trace_usb_ohci_port_attach(int(usbport->index));
    // A port that already showed a connection with its change bit pending, at the same speed,
    // raises no second RHSC.
    if (old != port->ctrl) {
        ohci_raise_intr(ohci, OHCI_INTR_RHSC);
    }
}

void ohci_port_detach(USBPort* usbport) {
    OHCICore* ohci = ohci_of_port(usbport);
    OHCIPort* port = &ohci->rhport[usbport->index];
    const uint32_t old = port->ctrl;
    // The device is going away, so a packet still in flight to it must be cancelled before the
    // port state changes.
    ohci_cancel_device_packet(ohci, usbport->dev);
    // Change bits are set only for states that are really lost. A powered, connected and enabled
    // port goes from 0x103 to 0x30100, while one that was already empty stays unchanged and raises
    // nothing.
    if (port->ctrl & PORT_CCS) {
        port->ctrl &= ~PORT_CCS;
        port->ctrl |= PORT_CSC;
    }
    if (port->ctrl & PORT_PES) {
        port->ctrl &= ~PORT_PES;
        port->ctrl |= PORT_PESC;
    }
    trace_usb_ohci_port_detach(int(usbport->index));
    if (old != port->ctrl) {
        ohci_raise_intr(ohci, OHCI_INTR_RHSC);
    }
}

// The device that left sits further down, behind the one in the root port. The root port's status
// therefore stays the same and only the packet to that device is cancelled.
void ohci_port_child_detach(USBPort* usbport, USBDevice* child) {
    ohci_cancel_device_packet(ohci_of_port(usbport), child);
}

// Port suspend and controller suspend are handled independently. If both apply, RD is raised in
// place of RHSC, while PSSC still records the port's change.
void ohci_port_wakeup(USBPort* usbport) {
    OHCICore* ohci = ohci_of_port(usbport);
    OHCIPort* port = &ohci->rhport[usbport->index];
    uint32_t intr = 0;
    if (port->ctrl & PORT_PSS) {
        trace_usb_ohci_port_wakeup(int(usbport->index));
        port->ctrl |= PORT_PSSC;
        port->ctrl &= ~PORT_PSS;
        intr = OHCI_INTR_RHSC;
    }
    // Remote wakeup: the only state change that the controller makes by itself.
    if ((ohci->ctl & OHCI_CTL_HCFS) == OHCI_USB_SUSPEND) {
        trace_usb_ohci_remote_wakeup(ohci->name.c_str());
        // This goes around `ohci_set_ctl`. Frames do not start here; they wait until the guest
        // writes the operational state.
        ohci->ctl = (ohci->ctl & ~OHCI_CTL_HCFS) | OHCI_USB_RESUME;
        intr = OHCI_INTR_RD;
    }
    ohci_raise_intr(ohci, intr);
}

constexpr USBPortOps ohci_port_ops{
    .attach = ohci_port_attach,
    .detach = ohci_port_detach,
    .downstream_detach = ohci_port_child_detach,
    .wakeup = ohci_port_wakeup,
    .complete = ohci_async_complete,
};

constexpr USBBusOps ohci_bus_ops{};

// ---- Frame tick ----

void ohci_eof_tick(OHCICore* ohci) {
    // The tick works on one copy of the HCCA: it runs the periodic list, then the other lists,
    // advances the frame number, hands over the done queue if it is due, arms the next tick and
    // writes the tail back. A step that returns early leaves the timer unarmed.
    uint8_t raw[HCCA_READ_SIZE];
    if (!ohci_read_bytes(ohci, ohci->hcca, raw, sizeof(raw))) {
        trace_usb_ohci_hcca_read_error(ohci->hcca);
        ohci->ohci_die(ohci);
        return;
    }
    OHCIHcca hcca;
    for (int i = 0; i < 32; i++) {
        // The HCCA is little-endian in guest memory, so each word is loaded explicitly and the
        // host's byte order does not matter.
        hcca.intr[i] = load_le<uint32_t>(raw + 4 * i);
    }
    hcca.frame = load_le<uint16_t>(raw + 0x80);
    hcca.pad = load_le<uint16_t>(raw + 0x82);
    hcca.done = load_le<uint32_t>(raw + 0x84);

    if (ohci->ctl & OHCI_CTL_PLE) {
        // The low five bits pick the slot: frame 35 uses slot 3, and each slot comes round every
        // 32 frames. The number is the one from before this tick's increment.
        const uint32_t head = hcca.intr[ohci->frame_number & 0x1f];
        if (head) {
            ohci_walk_ed_list(ohci, head);
        }
    }
    // Lists that the guest switched off lose their packets.
    if ((ohci->old_ctl & ~ohci->ctl) & (OHCI_CTL_BLE | OHCI_CTL_CLE)) {
        // `old_ctl` holds the value seen by the previous tick. If it was 0xb0 and is now 0xa0, the
        // control list was switched off, and every endpoint is stopped, not just those of that
        // list.
        ohci_stop_all_endpoints(ohci);
    }
    ohci->old_ctl = ohci->ctl;
    ohci_process_lists(ohci);

    // Frames stop until the guest restarts the controller.
    if (ohci->intr_status & OHCI_INTR_UE) {
        return;
    }
    ohci->frt = ohci->fit;
    // The number is 16 bits wide and goes from 0xffff back to 0.
    ohci->frame_number = uint16_t(ohci->frame_number + 1);
    hcca.frame = ohci->frame_number;

    // The queue is handed over only once the count has run out and the guest has acknowledged the
    // previous WDH. Otherwise the new head would overwrite one that the guest may not have picked
    // up. Until then the count rests at 0 and is tested again at every tick.
    if (ohci->done_count == 0 && !(ohci->intr_status & OHCI_INTR_WDH)) {
        // A done count of 0 with nothing retired comes only from a saved state: there is nothing to hand over.
        if (ohci->done) {
            hcca.done = ohci->done;
            // Descriptor addresses are 16-byte aligned, so bit 0 is free to tell the guest that
            // other enabled interrupts are pending: 0x1000 becomes 0x1001. This has to be tested
            // before WDH is raised, or WDH itself could set the bit.
            if (ohci->intr & ohci->intr_status) {
                hcca.done |= 1;
            }
            ohci->done = 0;
            ohci->done_count = 7;
            ohci_raise_intr(ohci, OHCI_INTR_WDH);
        } else {
            ohci->done_count = 7;
        }
    }
    // The countdown follows the hand-over test, so a count that reaches 0 here is acted on in the
    // next tick at the earliest. A count of 2 at this point becomes 1 now and 0 in the next tick,
    // and the queue goes out in the one after.
    if (ohci->done_count != 7 && ohci->done_count != 0) {
        ohci->done_count--;
    }

    // The start of frame moves by exactly one frame and is not taken from the clock, so delays do
    // not add up. A tick due at 5000000 ns that runs at 5030000 still puts the next one at
    // 6000000.
    ohci->sof_time += usb_frame_time;
    timer_arm_ns(&ohci->eof_timer, ohci->sof_time + usb_frame_time);
    ohci_raise_intr(ohci, OHCI_INTR_SF);

    // `pad` goes back as it was read, and so does `done` when no queue was handed over.
    const uint8_t back[8] = {uint8_t(hcca.frame),      uint8_t(hcca.frame >> 8), uint8_t(hcca.pad),
                             uint8_t(hcca.pad >> 8),   uint8_t(hcca.done),       uint8_t(hcca.done >> 8),
                             uint8_t(hcca.done >> 16), uint8_t(hcca.done >> 24)};
    if (!ohci_write_bytes(ohci, uint64_t(ohci->hcca) + HCCA_WRITEBACK_OFFSET, back, sizeof(back))) {
        // The next tick is already armed here, so stopping the frames is left to the die hook;
        // `ohci_die_sysbus` does it by cancelling the timer.
        ohci->ohci_die(ohci);
    }
}

// ---- Saved state ----

bool ohci_eof_timer_needed(OHCICore* ohci) { return timer_pending(&ohci->eof_timer); }

int ohci_post_load(OHCICore* ohci, int) {
    // Other counts would upset the frame tick: 8 would drop to 7 and then pass for idle, and a
    // negative count would move away from 0, so the queue would never be handed over.
    if (ohci->done_count < 0 || ohci->done_count > 7) {
        return -1;
    }
    // The register holds 14 bits, so a loaded value is cut to what a guest write could have
    // produced.
    ohci->fi &= 0x3fff;
    // A packet in flight does not travel: its TD would wait for it for ever, so it is sent again.
    ohci->async_td = 0;
    ohci->async_complete = false;
    return 0;
}

constexpr VMStateField ohci_port_fields[] = {VMSTATE(OHCIPort, ctrl)};
constexpr VMStateDescription vmstate_ohci_state_port{
    .name = "ohci-core/port", .version_id = 1, .minimum_version_id = 1, .fields = ohci_port_fields};

constexpr VMStateField ohci_eof_timer_fields[] = {VMSTATE(OHCICore, eof_timer)};
constexpr VMStateDescription vmstate_ohci_eof_timer{
    .name = "ohci-core/eof-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<ohci_eof_timer_needed>,
    .fields = ohci_eof_timer_fields,
};
constexpr const VMStateDescription* ohci_subsections[] = {&vmstate_ohci_eof_timer};

// What `usb_ohci_init` sets up, such as the port count, the DMA space and the die hook, is not in
// this list. The receiving side must therefore have initialised its core in the same way.
constexpr VMStateField ohci_fields[] = {
    VMSTATE(OHCICore, sof_time),
    VMSTATE(OHCICore, ctl),
    VMSTATE(OHCICore, status),
    VMSTATE(OHCICore, intr_status),
    VMSTATE(OHCICore, intr),
    VMSTATE(OHCICore, hcca),
    VMSTATE(OHCICore, ctrl_head),
    VMSTATE(OHCICore, ctrl_cur),
    VMSTATE(OHCICore, bulk_head),
    VMSTATE(OHCICore, bulk_cur),
    VMSTATE(OHCICore, per_cur),
    VMSTATE(OHCICore, done),
    VMSTATE(OHCICore, done_count),
    VMSTATE(OHCICore, fsmps),
    VMSTATE(OHCICore, fit),
    VMSTATE(OHCICore, fi),
    VMSTATE(OHCICore, frt),
    VMSTATE(OHCICore, frame_number),
    VMSTATE(OHCICore, padding),
    VMSTATE(OHCICore, pstart),
    VMSTATE(OHCICore, lst),
    VMSTATE(OHCICore, rhdesc_a),
    VMSTATE(OHCICore, rhdesc_b),
    VMSTATE(OHCICore, rhstatus),
    VMSTATE_STRUCT(OHCICore, rhport, vmstate_ohci_state_port),
    VMSTATE(OHCICore, hstatus),
    VMSTATE(OHCICore, hmask),
    VMSTATE(OHCICore, hreset),
    VMSTATE(OHCICore, htest),
    VMSTATE(OHCICore, old_ctl),
    VMSTATE_BUFFER(OHCICore, usb_buf),
    VMSTATE(OHCICore, async_td),
    VMSTATE(OHCICore, async_complete),
};

}  // namespace

const VMStateDescription vmstate_ohci_state{
    .name = "ohci-core",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<ohci_post_load>,
    .fields = ohci_fields,
    .subsections = ohci_subsections,
};

void ohci_raise_intr(OHCICore* ohci, uint32_t bits) {
    ohci->intr_status |= bits;
    ohci_intr_update(ohci);
}

void ohci_stop_frames(OHCICore* ohci) {
    trace_usb_ohci_stop(ohci->name.c_str());
    // The flag is set at the very end of `usb_ohci_init`, so a core whose init failed or has not
    // finished does not cancel a timer that was never set up.
    if (ohci->eof_timer_ready) {
        timer_cancel(&ohci->eof_timer);
    }
}

// First drops the one outstanding packet, then tells each attached device that its endpoints have
// stopped. The transfer descriptor in guest memory is not changed.
void ohci_stop_all_endpoints(OHCICore* ohci) {
    if (ohci->async_td) {
        // `async_td` may still be set when the packet is no longer in flight. There is then
        // nothing to cancel, but the record of it must still be cleared.
        if (usb_packet_is_inflight(&ohci->usb_packet)) {
            usb_cancel_packet(&ohci->usb_packet);
        }
        ohci->async_td = 0;
        ohci->async_complete = false;
    }
    for (uint32_t i = 0; i < ohci->num_ports; i++) {
        USBDevice* dev = ohci->rhport[i].port.dev;
        if (!dev || !dev->attached) {
            continue;
        }
        usb_dev_call_endpoint_stopped(dev, &dev->ep_ctl);
        for (int ep = 0; ep < USB_MAX_ENDPOINTS; ep++) {
            usb_dev_call_endpoint_stopped(dev, &dev->ep_in[ep]);
            usb_dev_call_endpoint_stopped(dev, &dev->ep_out[ep]);
        }
    }
}

void ohci_full_reset(OHCICore* ohci) {
    ohci_soft_reset(ohci);
    // The soft reset leaves the suspend state, so the register is zeroed to select USB reset and
    // drop IR. Doing this before the root hub reset means that an attach callback run from there
    // does not see a suspended controller and raise RD.
    ohci->ctl = 0;
    ohci_root_hub_reset(ohci);
}

void ohci_die_sysbus(OHCICore* ohci) {
    trace_usb_ohci_die();
    // UE must be set as well as the timer cancelled. If this is called in the middle of a tick,
    // the timer is not pending, and the tick's own check of UE is what keeps it from arming the
    // next one.
    ohci_raise_intr(ohci, OHCI_INTR_UE);
    ohci_stop_frames(ohci);
}

// Guest addresses are relative to `localmem_base`: with a base of 0x10000000, address 0x200 is
// read at 0x10000200. Anything other than a complete success returns false.
bool ohci_read_bytes(OHCICore* ohci, uint64_t addr, void* buf, size_t len) {
    return address_space_read_bytes(ohci->as, addr + ohci->localmem_base, MEMTXATTRS_UNSPECIFIED,
                                    {static_cast<uint8_t*>(buf), len}) == MEMTX_OK;
}

bool ohci_write_bytes(OHCICore* ohci, uint64_t addr, const void* buf, size_t len) {
    return address_space_write(ohci->as, addr + ohci->localmem_base, MEMTXATTRS_UNSPECIFIED,
                               {static_cast<const uint8_t*>(buf), len}) == MEMTX_OK;
}

void usb_ohci_init(OHCICore* ohci, Device* dev, uint32_t num_ports, uint64_t dma_offset, const char* masterbus,
                   uint32_t firstport, AddressSpace* as, void (*ohci_die)(OHCICore*), Error** errp) {
    ohci->as = as;
    ohci->ohci_die = ohci_die;
    // The limit protects the fixed `rhport` array and the local `ports` array below. On this
    // failure `num_ports` is left unset and the timer is not marked ready.
    if (num_ports > uint32_t(OHCI_MAX_PORTS)) {
        error_set_msg(errp, "OHCI num-ports=%u is too big (limit is %u ports)", num_ports, unsigned(OHCI_MAX_PORTS));
        return;
    }
    if (usb_frame_time == 0) {
        usb_frame_time = 1000000;
        // Integer division cuts 83.33 ns down to 83.
        usb_bit_time = 1000000000 / 12000000;
        trace_usb_ohci_init_time(usb_bit_time, usb_frame_time);
    }
    ohci->num_ports = num_ports;
    constexpr int speedmask = int(USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL);
    // Companion ports join a bus that another controller owns; otherwise the core creates its own.
    // Both ways pass the core as the opaque pointer, from which the port callbacks get it back.
    if (masterbus) {
        USBPort* ports[OHCI_MAX_PORTS];
        for (uint32_t i = 0; i < num_ports; i++) {
            ports[i] = &ohci->rhport[i].port;
        }
        if (!usb_register_companion(masterbus, std::span<USBPort*>(ports, num_ports), firstport, ohci, &ohci_port_ops,
                                    speedmask, errp)) {
            return;
        }
    } else {
        usb_bus_new(&ohci->bus, sizeof(ohci->bus), &ohci_bus_ops, dev);
        ohci->own_bus = true;
        for (uint32_t i = 0; i < num_ports; i++) {
            // The index given here is what the callbacks use to find the port's entry in `rhport`.
            usb_register_port(&ohci->bus, &ohci->rhport[i].port, ohci, int(i), &ohci_port_ops, speedmask);
        }
    }
    memory_region_init_with_ops(&ohci->mem, dev, &ohci_mem_ops, ohci, "ohci", 256);
    ohci->localmem_base = dma_offset;
    ohci->name = object_get_typename(dev);
    usb_packet_init(&ohci->usb_packet);
    ohci->async_td = 0;
    // The frame timer's and the completions' DMA may not reach the controller's own registers.
    ohci->dma_guard = &dev->mem_reentrancy_guard;
    timer_setup(&ohci->eof_timer, ZovaClockType::Virtual, SCALE_NS, {ohci_eof_tick, ohci}, ohci->dma_guard);
    ohci->eof_timer_ready = true;
}

}  // namespace zova
