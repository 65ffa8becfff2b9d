// "dwc2-usb": a DWC2 OTG controller working as a USB 2.0 host with internal DMA. Its register file, one root port,
// the start-of-frame clock and interrupts, and the eight host channels that turn the guest's channel registers into
// packets for the device on the port, continued by a scheduler in a bottom half paced at 250 us.

#include <algorithm>

#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/util/reentrancy_guard.h"
#include "base/vmstate/vmstate.h"
#include "hw/usb/usb.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"

namespace zova {
namespace {

// Moves transfers between the guest's channel registers, guest memory and the USB device. Setting
// the enable bit in HCCHAR runs dwc2_enable_channel, which sends through dwc2_handle_packet; that
// function writes progress back to HCTSIZ and HCDMA and then finishes the channel, leaves the
// packet with the device until the completion callback, or marks it for the bottom half. Interrupt
// causes climb from HCINT through HAINT and GINTSTS to the line, each level with its own mask.
// Devices are found only while HPRT0 has its enable bit, so a guest must see the attach and reset
// the port before traffic flows. The channels share one scheduler, but each has its own DWC2Packet
// and buffer.
ZOVA_TRACE_EVENT(usb_dwc2_reset_enter, "=== RESET enter ===");
ZOVA_TRACE_EVENT(usb_dwc2_reset_hold, "=== RESET hold ===");
ZOVA_TRACE_EVENT(usb_dwc2_reset_exit, "=== RESET exit ===");
ZOVA_TRACE_EVENT(usb_dwc2_bus_start, "start SOFs");
ZOVA_TRACE_EVENT(usb_dwc2_bus_stop, "stop SOFs");
ZOVA_TRACE_EVENT(usb_dwc2_sof, "next frame %ld");
ZOVA_TRACE_EVENT(usb_dwc2_wakeup_endpoint, "endp %p stream %u");
ZOVA_TRACE_EVENT(usb_dwc2_attach, "port %p");
ZOVA_TRACE_EVENT(usb_dwc2_attach_speed, "%s-speed device attached");
ZOVA_TRACE_EVENT(usb_dwc2_detach, "port %p");
ZOVA_TRACE_EVENT(usb_dwc2_child_detach, "port %p child %p");
ZOVA_TRACE_EVENT(usb_dwc2_wakeup, "port %p");
ZOVA_TRACE_EVENT(usb_dwc2_raise_global_irq, "0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_lower_global_irq, "0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_raise_host_irq, "0x%04x");
ZOVA_TRACE_EVENT(usb_dwc2_lower_host_irq, "0x%04x");
ZOVA_TRACE_EVENT(usb_dwc2_update_irq, "level=%d");
ZOVA_TRACE_EVENT(usb_dwc2_glbreg_read, "0x%04lx %s val 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_glbreg_write, "0x%04lx %s val 0x%08lx old 0x%08x result 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_fszreg_read, "HPTXFSIZ val 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_fszreg_write, "HPTXFSIZ val 0x%08lx old 0x%08x result 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_hreg0_read, "0x%04lx %s val 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_hreg0_write, "0x%04lx %s val 0x%08lx old 0x%08x result 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_hreg0_action, "%s");
ZOVA_TRACE_EVENT(usb_dwc2_hreg1_read, "0x%04lx %s%d val 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_hreg1_write, "0x%04lx %s%d val 0x%08lx old 0x%08x result 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_hreg2_read, "0x%04lx val 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_hreg2_write, "0x%04lx val 0x%08lx");
ZOVA_TRACE_EVENT(usb_dwc2_pcgreg_read, "0x%04lx %s val 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_pcgreg_write, "0x%04lx %s val 0x%08lx old 0x%08x result 0x%08x");
ZOVA_TRACE_EVENT(usb_dwc2_work_timer, "");
ZOVA_TRACE_EVENT(usb_dwc2_work_bh, "");
ZOVA_TRACE_EVENT(usb_dwc2_work_bh_service, "start %d chan %d dev %p endp %d");
ZOVA_TRACE_EVENT(usb_dwc2_work_bh_next, "chan %d");
ZOVA_TRACE_EVENT(usb_dwc2_find_device, "%d");
ZOVA_TRACE_EVENT(usb_dwc2_port_disabled, "%u");
ZOVA_TRACE_EVENT(usb_dwc2_device_found, "%u");
ZOVA_TRACE_EVENT(usb_dwc2_device_not_found, "%u");
ZOVA_TRACE_EVENT(usb_dwc2_enable_chan, "ch %d dev %p pkt %p ep %d");
ZOVA_TRACE_EVENT(usb_dwc2_handle_packet, "ch %d dev %p pkt %p ep %d type %s dir %s mps %u len %u pcnt %u");
ZOVA_TRACE_EVENT(usb_dwc2_memory_read, "addr %u len %u");
ZOVA_TRACE_EVENT(usb_dwc2_memory_write, "addr %u len %u");
ZOVA_TRACE_EVENT(usb_dwc2_packet_status, "status %s len %d");
ZOVA_TRACE_EVENT(usb_dwc2_packet_error, "ERROR %s");
ZOVA_TRACE_EVENT(usb_dwc2_async_packet, "pkt %p ch %d len %u");
ZOVA_TRACE_EVENT(usb_dwc2_packet_done, "status %s actual %u len %u pcnt %u");
ZOVA_TRACE_EVENT(usb_dwc2_packet_next, "status %s len %u pcnt %u");
ZOVA_TRACE_EVENT(usb_dwc2_async_packet_complete, "ch %d pkt %p addr %d ep %d dir %s len %u");

constexpr char TYPE_DWC2_USB[] = "dwc2-usb";
// Channel numbers wrap at this count in the scheduler, and it sizes hreg1, packet and usb_buf
// together.
constexpr int DWC2_NB_CHAN = 8;
// Size of one channel's row in usb_buf, and so the largest transfer that dwc2_handle_packet
// accepts. HCTSIZ can ask for more, up to 0x7ffff.
constexpr uint32_t DWC2_MAX_XFER_SIZE = 65536;
// These values are stored in the migration stream through DWC2Packet::async, so renumbering them
// would misread saved state.
constexpr int DWC2_ASYNC_NONE = 0;
constexpr int DWC2_ASYNC_INFLIGHT = 2;
constexpr int DWC2_ASYNC_FINISHED = 3;

// Global registers, word indexes
enum : int {
    // The order is the register map: the byte offset divided by 4 is the index. The last one,
    // GINTSTS2, is index 27 at offset 0x6c, which is the limit the access functions test.
    GOTGCTL = 0x00 / 4,
    GOTGINT,
    GAHBCFG,
    GUSBCFG,
    GRSTCTL,
    GINTSTS,
    GINTMSK,
    GRXSTSR,
    GRXSTSP,
    GRXFSIZ,
    GNPTXFSIZ,
    GNPTXSTS,
    GI2CCTL,
    GPVNDCTL,
    GGPIO,
    GUID,
    GSNPSID,
    GHWCFG1,
    GHWCFG2,
    GHWCFG3,
    GHWCFG4,
    GLPMCFG,
    GPWRDN,
    GDFIFOCFG,
    GADPCTL,
    GREFCLK,
    GINTMSK2,
    GINTSTS2,
    GLBREG_COUNT,
};
// Host registers
enum : int {
    HCFG = 0,
    HFIR,
    HFNUM,
    HREG0_RSVD,
    HPTXSTS,
    HAINT,
    HAINTMSK,
    HFLBADDR,
    // Leaves a gap after HFLBADDR: index 16 is offset 0x440 in the register window. The indexes
    // between exist in hreg0 as plain storage.
    HPRT0 = 0x40 / 4,
    HREG0_COUNT,
};
// Channel registers
enum : int { HCCHAR = 0, HCSPLT, HCINT, HCINTMSK, HCTSIZ, HCDMA, HCRSVD, HCDMAB };

constexpr uint32_t GAHBCFG_GLBL_INTR_EN = 1 << 0;
constexpr uint32_t GINTSTS_SOF = 1 << 3;
constexpr uint32_t GINTSTS_PRTINT = 1 << 24;
constexpr uint32_t GINTSTS_HCHINT = 1 << 25;

constexpr uint32_t HPRT0_CONNSTS = 1 << 0;
constexpr uint32_t HPRT0_CONNDET = 1 << 1;
constexpr uint32_t HPRT0_ENA = 1 << 2;
constexpr uint32_t HPRT0_ENACHG = 1 << 3;
constexpr uint32_t HPRT0_OVRCURRCHG = 1 << 5;
constexpr uint32_t HPRT0_RES = 1 << 6;
constexpr uint32_t HPRT0_SUSP = 1 << 7;
constexpr uint32_t HPRT0_RST = 1 << 8;
constexpr uint32_t HPRT0_PWR = 1 << 12;
constexpr int HPRT0_SPD_SHIFT = 17;
constexpr uint32_t HPRT0_SPD_MASK = 3u << HPRT0_SPD_SHIFT;
constexpr uint32_t HPRT0_SPD_HIGH = 0, HPRT0_SPD_FULL = 1, HPRT0_SPD_LOW = 2;

// CHDIS is a request and CHENA a state. A write that newly sets CHDIS stops the channel at once,
// and both bits are stored as 0.
constexpr uint32_t HCCHAR_CHDIS = 1u << 30;
constexpr uint32_t HCCHAR_CHENA = 1u << 31;
constexpr uint32_t HCINTMSK_XFERCOMPL = 1 << 0;
constexpr uint32_t HCINTMSK_CHHLTD = 1 << 1;
constexpr uint32_t HCINTMSK_STALL = 1 << 3;
constexpr uint32_t HCINTMSK_NAK = 1 << 4;
constexpr uint32_t HCINTMSK_XACTERR = 1 << 7;
constexpr uint32_t HCINTMSK_BBLERR = 1 << 8;

// Example for these field readers: HCCHAR 0x81488840 has the enable bit set and gives device 5,
// type 2 (bulk), direction 1 (IN), endpoint 1 and a maximum packet of 64 bytes.
constexpr uint32_t hcchar_mps(uint32_t v) { return v & 0x7ff; }
constexpr uint32_t hcchar_epnum(uint32_t v) { return (v >> 11) & 0xf; }
constexpr uint32_t hcchar_epdir(uint32_t v) { return (v >> 15) & 1; }
constexpr uint32_t hcchar_eptype(uint32_t v) { return (v >> 18) & 3; }
constexpr uint32_t hcchar_devaddr(uint32_t v) { return (v >> 22) & 0x7f; }
// HCTSIZ 0x00400200 reads as 512 bytes left in 8 packets with pid 0. The size takes 19 bits, the
// packet count 10 and the pid 2.
constexpr uint32_t hctsiz_xfersize(uint32_t v) { return v & 0x7ffff; }
constexpr uint32_t hctsiz_pktcnt(uint32_t v) { return (v >> 19) & 0x3ff; }
constexpr uint32_t hctsiz_pid(uint32_t v) { return (v >> 29) & 3; }

constexpr uint32_t USB_ENDPOINT_XFER_CONTROL_TYPE = 0, USB_ENDPOINT_XFER_BULK_TYPE = 2;

// One channel's packet with what is needed to find its device again later. The bottom half and the
// completion callback look the device up anew from devadr, pid and epnum, so no device pointer is
// kept that could go stale while the packet waits.
struct DWC2Packet {
    USBPacket packet;
    uint32_t devadr = 0;
    uint32_t epnum = 0;
    uint32_t epdir = 0;
    uint32_t mps = 0;
    uint32_t pid = 0;
    // Index in hreg1 of the channel's first register, which is the channel number times 8: channel
    // 3 has 24.
    uint32_t index = 0;
    uint32_t pcnt = 0;
    // Has two meanings: the bytes handed to the device while a packet is in flight, and the bytes
    // left in the transfer while needs_service is set. The completion path relies on the first.
    uint32_t len = 0;
    int32_t async = 0;
    // Set at channel enable for transfers of up to 1536 bytes: these go out one maximum packet per
    // send, longer ones in a single send.
    bool small = false;
    // Asks the bottom half to send again. It stays false while the device holds the packet, or the
    // same USBPacket would be set up twice.
    bool needs_service = false;
};

struct DWC2USB : SysBusDevice {
    USBBus bus;
    IRQ* irq = nullptr;
    MemoryRegion* dma_mr = nullptr;
    AddressSpace dma_as;
    MemoryRegion container;
    MemoryRegion hsotg;
    MemoryRegion fifos;
    uint32_t glbreg[GLBREG_COUNT] = {};
    uint32_t fszreg[1] = {};
    uint32_t hreg0[HREG0_COUNT] = {};
    // Eight registers per channel, laid out channel after channel: channel 2's HCINT is hreg1[2 *
    // 8 + 2].
    uint32_t hreg1[DWC2_NB_CHAN * 8] = {};
    uint32_t pcgreg[2] = {};
    Timer eof_timer;
    Timer frame_timer;
    BottomHalfPtr async_bh;
    // Virtual time in nanoseconds at which the current frame began. The frame and bit times below
    // are nanoseconds too, and fi is the count that the remaining-time field of HFNUM starts from.
    int64_t sof_time = 0;
    int64_t usb_frame_time = 0;
    int64_t usb_bit_time = 0;
    uint32_t usb_version = 2;
    uint16_t frame_number = 0;
    uint16_t fi = 0;
    // Where the bottom half starts its search, one past the channel it served last.
    uint16_t next_chan = 0;
    bool working = false;
    USBPort uport;
    DWC2Packet packet[DWC2_NB_CHAN];
    // Packet data passes through here in both directions. A packet in flight points into its
    // channel's row, so the row must stay put until the packet completes or is cancelled.
    uint8_t usb_buf[DWC2_NB_CHAN][DWC2_MAX_XFER_SIZE] = {};
    /// The level last driven on the line.
    int irq_level = 0;
};

struct DWC2USBClass : SysBusDeviceClass {
    ResetPhaseHooks parent_phases;
};

inline constexpr ObjectCast<DWC2USB> DWC2_USB{TYPE_DWC2_USB};
inline constexpr ClassOf<DWC2USBClass> DWC2_USB_GET_CLASS{TYPE_DWC2_USB};

// Indexed by the global register enum, so a register added there needs its name at the same place
// here.
constexpr const char* glbregnm[] = {
    "GOTGCTL  ", "GOTGINT  ", "GAHBCFG  ", "GUSBCFG  ", "GRSTCTL  ", "GINTSTS  ", "GINTMSK  ",
    "GRXSTSR  ", "GRXSTSP  ", "GRXFSIZ  ", "GNPTXFSIZ", "GNPTXSTS ", "GI2CCTL  ", "GPVNDCTL ",
    "GGPIO    ", "GUID     ", "GSNPSID  ", "GHWCFG1  ", "GHWCFG2  ", "GHWCFG3  ", "GHWCFG4  ",
    "GLPMCFG  ", "GPWRDN   ", "GDFIFOCFG", "GADPCTL  ", "GREFCLK  ", "GINTMSK2 ", "GINTSTS2 ",
};
constexpr const char* hreg0nm[] = {
    "HCFG     ", "HFIR     ", "HFNUM    ", "<rsvd>   ", "HPTXSTS  ", "HAINT    ", "HAINTMSK ", "HFLBADDR ", "<rsvd>   ",
    "<rsvd>   ", "<rsvd>   ", "<rsvd>   ", "<rsvd>   ", "<rsvd>   ", "<rsvd>   ", "<rsvd>   ", "HPRT0    ",
};
constexpr const char* hreg1nm[] = {"HCCHAR  ", "HCSPLT  ", "HCINT   ", "HCINTMSK",
                                   "HCTSIZ  ", "HCDMA   ", "<rsvd>  ", "HCDMAB  "};
constexpr const char* pcgregnm[] = {"PCGCTL   ", "PCGCCTL1 "};

// Names a status for the trace output only; nothing branches on the text.
const char* usb_ret_name(int status) {
    switch (status) {
    case USB_RET_SUCCESS: return "USB_RET_SUCCESS";
    case USB_RET_NODEV: return "USB_RET_NODEV";
    case USB_RET_NAK: return "USB_RET_NAK";
    case USB_RET_STALL: return "USB_RET_STALL";
    case USB_RET_BABBLE: return "USB_RET_BABBLE";
    case USB_RET_IOERROR: return "USB_RET_IOERROR";
    case USB_RET_ASYNC: return "USB_RET_ASYNC";
    case USB_RET_ADD_TO_QUEUE: return "USB_RET_ADD_TO_QUEUE";
    case USB_RET_REMOVE_FROM_QUEUE: return "USB_RET_REMOVE_FROM_QUEUE";
    default: return "UNKNOWN";
    }
}

// Maps a packet status to its channel interrupt. A missing device and an I/O error have no case of
// their own and become a transaction error.
uint32_t pintr_of(int status) {
    switch (status) {
    case USB_RET_SUCCESS: return HCINTMSK_XFERCOMPL;
    case USB_RET_NAK: return HCINTMSK_NAK;
    case USB_RET_STALL: return HCINTMSK_STALL;
    case USB_RET_BABBLE: return HCINTMSK_BBLERR;
    default: return HCINTMSK_XACTERR;
    }
}

constexpr const char* eptype_names[] = {"Ctrl", "Isoc", "Bulk", "Intr"};

// ---- Interrupts ----

void dwc2_update_irq(DWC2USB* s) {
    // The line is high when some unmasked bit of GINTSTS is set and the global enable in GAHBCFG
    // is on. Functions that alter these registers directly must call this afterwards, as the
    // register writes and the reset do.
    const int level = (s->glbreg[GINTSTS] & s->glbreg[GINTMSK]) && (s->glbreg[GAHBCFG] & GAHBCFG_GLBL_INTR_EN);
    // Each controller remembers its own line.
    if (level != s->irq_level) {
        s->irq_level = level;
        trace_usb_dwc2_update_irq(level);
        zova_set_irq(s->irq, level);
    }
}

void dwc2_raise_global_irq(DWC2USB* s, uint32_t intr) {
    // A bit that is already set needs no new evaluation: the line depends on the masks then, and a
    // write to GINTMSK evaluates it by itself.
    if (!(s->glbreg[GINTSTS] & intr)) {
        s->glbreg[GINTSTS] |= intr;
        trace_usb_dwc2_raise_global_irq(intr);
        dwc2_update_irq(s);
    }
}

void dwc2_lower_global_irq(DWC2USB* s, uint32_t intr) {
    if (s->glbreg[GINTSTS] & intr) {
        s->glbreg[GINTSTS] &= ~intr;
        trace_usb_dwc2_lower_global_irq(intr);
        dwc2_update_irq(s);
    }
}

void dwc2_update_channel_irq(DWC2USB* s, int chan) {
    uint32_t* hc = &s->hreg1[chan * 8];
    const uint32_t bit = 1u << chan;
    // Carries one channel's state up a level. With channel 3 and an unmasked HCINT bit, HAINT
    // gains 0x0008; if HAINTMSK has that bit too, GINTSTS gains HCHINT. On the way down HCHINT
    // falls only when no other unmasked channel is still waiting.
    if (hc[HCINT] & hc[HCINTMSK]) {
        if (!(s->hreg0[HAINT] & bit)) {
            s->hreg0[HAINT] = (s->hreg0[HAINT] | bit) & 0xffff;
            trace_usb_dwc2_raise_host_irq(s->hreg0[HAINT]);
            if (s->hreg0[HAINT] & s->hreg0[HAINTMSK]) {
                dwc2_raise_global_irq(s, GINTSTS_HCHINT);
            }
        }
    } else if (s->hreg0[HAINT] & bit) {
        s->hreg0[HAINT] &= ~bit;
        trace_usb_dwc2_lower_host_irq(s->hreg0[HAINT]);
        if (!(s->hreg0[HAINT] & s->hreg0[HAINTMSK])) {
            dwc2_lower_global_irq(s, GINTSTS_HCHINT);
        }
    }
}

// ---- Frames ----

void dwc2_bus_start(DWC2USB* s) {
    trace_usb_dwc2_bus_start();
    // Callers must have set usb_frame_time for the device's speed, since the first tick is armed
    // from it.
    s->sof_time = zova_clock_now_ns(ZovaClockType::Virtual);
    timer_arm_ns(&s->eof_timer, s->sof_time + s->usb_frame_time);
}

void dwc2_bus_stop(DWC2USB* s) {
    trace_usb_dwc2_bus_stop();
    timer_cancel(&s->eof_timer);
}

void dwc2_sof_tick(DWC2USB* s) {
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    // Elapsed time counted in bit times, as the frame counter of the hardware model does.
    const uint16_t frames = uint16_t((now - s->sof_time) / s->fi);
    s->frame_number = uint16_t(s->frame_number + frames);
    s->hreg0[HFNUM] = s->frame_number & 0x3fff;
    // Steps by one nominal frame instead of taking the current time, so a late timer does not
    // shift the frames that follow.
    s->sof_time += s->usb_frame_time;
    trace_usb_dwc2_sof(long(s->sof_time));
    timer_arm_ns(&s->eof_timer, s->sof_time + s->usb_frame_time);
    dwc2_raise_global_irq(s, GINTSTS_SOF);
}

// Counts down from fi to 0 within a frame. At high speed, with a bit time of 10 ns, 50000 ns into
// the frame gives 11999 - 5000 = 6999. The frame is slightly longer than fi bit times, 125000
// against 119990 ns, so the end of it reads 0.
uint32_t dwc2_get_frame_remaining(DWC2USB* s) {
    int64_t elapsed = zova_clock_now_ns(ZovaClockType::Virtual) - s->sof_time;
    if (elapsed < 0) {
        elapsed = 0;
    }
    if (elapsed >= s->usb_frame_time) {
        return 0;
    }
    if (elapsed < s->usb_bit_time) {
        return s->fi;
    }
    const int64_t t = elapsed / s->usb_bit_time;
    return t >= s->fi ? 0 : uint32_t(s->fi - t);
}

// ---- Channels ----

USBDevice* dwc2_lookup_device(DWC2USB* s, uint8_t addr) {
    trace_usb_dwc2_find_device(addr);
    // A disabled port hides its device. Attach leaves the enable bit alone; the guest gets it by
    // ending a port reset.
    if (!(s->hreg0[HPRT0] & HPRT0_ENA)) {
        trace_usb_dwc2_port_disabled(0);
        return nullptr;
    }
    USBDevice* dev = usb_find_device(&s->uport, addr);
    if (dev) {
        trace_usb_dwc2_device_found(0);
    } else {
        trace_usb_dwc2_device_not_found(0);
    }
    return dev;
}

// SETUP is recognized by control type together with pid 3, whatever the direction bit says. In
// other cases the direction bit chooses IN or OUT.
int dwc2_pid_of(uint32_t hcchar, uint32_t hctsiz) {
    if (hcchar_eptype(hcchar) == USB_ENDPOINT_XFER_CONTROL_TYPE && hctsiz_pid(hctsiz) == 3) {
        return USB_TOKEN_SETUP;
    }
    return hcchar_epdir(hcchar) ? USB_TOKEN_IN : USB_TOKEN_OUT;
}

/// The endpoint of a channel, or null where the device cannot take the packet id.
USBEndpoint* dwc2_endpoint(USBDevice* dev, int pid, uint32_t epnum) {
    // SETUP exists for endpoint 0 only, yet the guest can write any endpoint number beside it;
    // such a pair gives null here instead of reaching usb_ep_get.
    if (!dev || (pid == USB_TOKEN_SETUP && epnum != 0)) {
        return nullptr;
    }
    return usb_ep_get(dev, pid, int(epnum));
}

// Ends a transfer: the channel becomes idle, its cause is latched in HCINT and the interrupt is
// worked out. CHENA has to be cleared, because a later enable is noticed only as a change from 0
// to 1.
void dwc2_finish(DWC2USB* s, DWC2Packet* p, uint32_t index, uint32_t intr) {
    uint32_t* hc = &s->hreg1[index];
    hc[HCCHAR] &= ~HCCHAR_CHENA;
    // Successful callers pass no halt bit and get both halted and complete. Failing ones bring the
    // halt bit with them, so a stall shows up as stall plus halted, without the complete bit.
    if (!(intr & HCINTMSK_CHHLTD)) {
        intr |= HCINTMSK_CHHLTD | HCINTMSK_XFERCOMPL;
    }
    hc[HCINT] |= intr & 0x3fff;
    p->needs_service = false;
    dwc2_update_channel_irq(s, int(index / 8));
}

// Sends a packet when send is true, or takes in the result of one that completed later when it is
// false; from the status onward both go the same way. The registers are read afresh at each call,
// so a continued transfer picks up the HCTSIZ and HCDMA that the previous step wrote back.
void dwc2_handle_packet(DWC2USB* s, uint32_t devadr, USBDevice* dev, USBEndpoint* ep, uint32_t index, bool send) {
    const int chan = int(index / 8);
    DWC2Packet* p = &s->packet[chan];
    uint32_t* hc = &s->hreg1[index];
    const uint32_t hcchar = hc[HCCHAR];
    const uint32_t hctsiz = hc[HCTSIZ];
    const uint32_t epnum = hcchar_epnum(hcchar);
    const uint32_t epdir = hcchar_epdir(hcchar);
    const uint32_t eptype = hcchar_eptype(hcchar);
    const uint32_t mps = hcchar_mps(hcchar);
    uint32_t pcnt = hctsiz_pktcnt(hctsiz);
    uint32_t len = hctsiz_xfersize(hctsiz);
    // The length comes from the guest and is used as a size within the channel's row of usb_buf,
    // so it must be bounded before any copy.
    if (len > DWC2_MAX_XFER_SIZE) {
        log_guest_error("dwc2_handle_packet: HCTSIZ transfer size too large\n");
        return;
    }
    trace_usb_dwc2_handle_packet(chan, static_cast<void*>(dev), static_cast<void*>(&p->packet), int(epnum),
                                 eptype_names[eptype], epdir ? "In" : "Out", mps, len, pcnt);
    // The packet count below divides by mps, and the guest may have left it 0.
    if (mps == 0) {
        log_guest_error("dwc2_handle_packet: Bad HCCHAR_MPS set to zero\n");
        return;
    }
    const int pid = dwc2_pid_of(hcchar, hctsiz);
    uint32_t tlen;
    if (send) {
        tlen = len;
        // A 1024-byte transfer with 512-byte packets goes out in two sends, with the scheduler
        // between them; 2048 bytes go out in one.
        if (p->small && tlen > mps) {
            tlen = mps;
        }
        // SETUP and OUT data must be in the buffer before the device sees the packet. IN data is
        // copied the other way after success.
        if (pid != USB_TOKEN_IN) {
            trace_usb_dwc2_memory_read(hc[HCDMA], tlen);
            if (address_space_read_bytes(&s->dma_as, hc[HCDMA], MEMTXATTRS_UNSPECIFIED, {s->usb_buf[chan], tlen}) !=
                MEMTX_OK) {
                log_guest_error("dwc2_handle_packet: dma_memory_read failed\n");
            }
        }
        usb_packet_init(&p->packet);
        if (!ep) {
            // No device answers, or it cannot take a SETUP on this endpoint.
            p->packet.status = USB_RET_NODEV;
        } else {
            usb_packet_setup(&p->packet, pid, ep, 0, hc[HCDMA], pid != USB_TOKEN_IN, true);
            usb_packet_add_buffer(&p->packet, s->usb_buf[chan], tlen);
            p->async = DWC2_ASYNC_NONE;
            usb_handle_packet(dev, &p->packet);
        }
    } else {
        // HCTSIZ holds the whole remaining transfer, not what was sent; for a small transfer that
        // was one packet, and only p->len knows it.
        tlen = p->len;
    }

    const int status = p->packet.status;
    uint32_t actual = uint32_t(std::max(p->packet.actual_length, 0));
    trace_usb_dwc2_packet_status(usb_ret_name(status), int(actual));

    if (status != USB_RET_SUCCESS && status != USB_RET_NAK && status != USB_RET_STALL && status != USB_RET_ASYNC) {
        trace_usb_dwc2_packet_error(usb_ret_name(status));
    }
    // The device keeps the packet and finishes it later. What the completion needs is saved, the
    // registers stay as they are and no interrupt is raised; dwc2_async_packet_complete then comes
    // back here with send false.
    if (status == USB_RET_ASYNC) {
        trace_usb_dwc2_async_packet(static_cast<void*>(&p->packet), chan, tlen);
        usb_dev_call_endpoint_flush(dev, ep);
        p->devadr = devadr;
        p->epnum = epnum;
        p->epdir = epdir;
        p->mps = mps;
        p->pid = uint32_t(pid);
        p->index = index;
        p->pcnt = pcnt;
        p->len = tlen;
        p->async = DWC2_ASYNC_INFLIGHT;
        p->needs_service = false;
        return;
    }

    bool done = false;
    uint32_t intr = 0;
    int result = status;
    // More data than was asked for counts as babble, and nothing is written to guest memory. For
    // success this keeps actual within tlen, and so within the buffer row.
    if (result == USB_RET_SUCCESS && actual > tlen) {
        result = USB_RET_BABBLE;
    }
    if (result == USB_RET_SUCCESS) {
        if (pid == USB_TOKEN_IN) {
            trace_usb_dwc2_memory_write(hc[HCDMA], actual);
            if (address_space_write(&s->dma_as, hc[HCDMA], MEMTXATTRS_UNSPECIFIED, {s->usb_buf[chan], actual}) !=
                MEMTX_OK) {
                log_guest_error("dwc2_handle_packet: dma_memory_write failed\n");
            }
        }
        // Bytes become packets, rounded up. With mps 64, HCTSIZ at 8 packets and 512 bytes, a full
        // 64 bytes leave 7 packets and 448 bytes, and the transfer goes on. An IN of 10 bytes
        // counts as one packet as well, but it is short and ends the transfer with 502 bytes left.
        uint32_t packets = actual / mps;
        bool short_in = false;
        if (actual % mps) {
            packets++;
            short_in = pid == USB_TOKEN_IN;
        }
        pcnt -= std::min(packets, pcnt);
        len -= std::min(actual, len);
        // Replaces size and count and keeps the upper three bits with the pid: 0x00400200 becomes
        // 0x003801c0 after the first 64 bytes. HCDMA moves by the same amount, so the next send
        // continues right behind.
        hc[HCTSIZ] = (hctsiz & ~0x1fffffffu) | (pcnt << 19) | len;
        hc[HCDMA] += actual;
        intr = HCINTMSK_XFERCOMPL;
        // A zero-length packet changes neither count nor size, so it needs its own test to end the
        // transfer.
        done = pcnt == 0 || len == 0 || actual == 0 || short_in;
    } else {
        intr = pintr_of(result);
        // Control and bulk channels stay enabled after a NAK and are tried again here. Interrupt
        // and isochronous ones halt with the NAK bit, and the guest decides when to enable them
        // again.
        if (result == USB_RET_NAK &&
            (eptype == USB_ENDPOINT_XFER_CONTROL_TYPE || eptype == USB_ENDPOINT_XFER_BULK_TYPE)) {
            // Retried by the scheduler.
            hc[HCINT] |= intr;
        } else {
            intr |= HCINTMSK_CHHLTD;
            done = true;
        }
    }
    // Status and length were copied out above, so the packet can be released before the channel is
    // finished or queued for its next send.
    usb_packet_cleanup(&p->packet);

    if (done) {
        trace_usb_dwc2_packet_done(usb_ret_name(result), actual, len, pcnt);
        dwc2_finish(s, p, index, intr);
        return;
    }
    p->devadr = devadr;
    p->epnum = epnum;
    p->epdir = epdir;
    p->mps = mps;
    p->pid = uint32_t(pid);
    p->index = index;
    p->pcnt = pcnt;
    p->len = len;
    // Hands the channel to the bottom half. On this path after a success no interrupt bit was set,
    // because a transfer in progress is not news to the guest.
    p->needs_service = true;
    trace_usb_dwc2_packet_next(usb_ret_name(result), len, pcnt);
    if (result == USB_RET_NAK) {
        // Only the NAK branch put a new bit into HCINT without finishing the channel, so only here
        // the interrupt must still be worked out.
        dwc2_update_channel_irq(s, chan);
    }
}

// Runs from the HCCHAR write, after the register has been stored, and reads the setup from hreg1.
// The first packet goes out at once, without waiting for the scheduler.
void dwc2_enable_channel(DWC2USB* s, int chan) {
    const uint32_t index = uint32_t(chan) * 8;
    DWC2Packet* p = &s->packet[chan];
    // A packet that the device still holds is withdrawn before the channel starts again.
    if (p->async == DWC2_ASYNC_INFLIGHT && usb_packet_is_inflight(&p->packet)) {
        usb_cancel_packet(&p->packet);
        usb_packet_cleanup(&p->packet);
        p->async = DWC2_ASYNC_NONE;
    }
    const uint32_t hcchar = s->hreg1[index + HCCHAR];
    const uint32_t hctsiz = s->hreg1[index + HCTSIZ];
    const uint32_t devadr = hcchar_devaddr(hcchar);
    USBDevice* dev = dwc2_lookup_device(s, uint8_t(devadr));
    trace_usb_dwc2_enable_chan(chan, static_cast<void*>(dev), static_cast<void*>(&p->packet),
                               int(hcchar_epnum(hcchar)));
    if (!dev) {
        return;
    }
    const int pid = dwc2_pid_of(hcchar, hctsiz);
    USBEndpoint* ep = dwc2_endpoint(dev, pid, hcchar_epnum(hcchar));
    // Decided once from the full size. Judging it again later, as HCTSIZ shrinks, would turn a
    // long transfer into a small one midway.
    p->small = hctsiz_xfersize(hctsiz) <= 1536;
    dwc2_handle_packet(s, devadr, dev, ep, index, true);
    // If the first packet left the transfer unfinished, the bottom half carries on; if not, it
    // finds nothing to do for this channel.
    bh_schedule(s->async_bh);
}

void dwc2_async_packet_complete(USBPort* port, USBPacket* packet) {
    DWC2USB* s = static_cast<DWC2USB*>(port->opaque);
    // A completion comes from outside the controller's handlers: its DMA may not reach the registers.
    const ReentrancyScope dma(&s->mem_reentrancy_guard);
    // The device hands back the USBPacket, which is embedded in the channel's DWC2Packet;
    // subtracting the member's offset gives the channel's record.
    auto* p = reinterpret_cast<DWC2Packet*>(reinterpret_cast<char*>(packet) - offsetof(DWC2Packet, packet));
    USBDevice* dev = dwc2_lookup_device(s, uint8_t(p->devadr));
    USBEndpoint* ep = dwc2_endpoint(dev, int(p->pid), p->epnum);
    trace_usb_dwc2_async_packet_complete(int(p->index / 8), static_cast<void*>(packet), int(p->devadr), int(p->epnum),
                                         p->epdir ? "In" : "Out", p->len);
    // A packet taken off the queue has no result: it is released, and neither the registers nor
    // the interrupts change.
    if (packet->status == USB_RET_REMOVE_FROM_QUEUE) {
        if (usb_packet_is_inflight(packet)) {
            usb_cancel_packet(packet);
        }
        usb_packet_cleanup(packet);
        return;
    }
    dwc2_handle_packet(s, p->devadr, dev, ep, p->index, false);
    // Set after the result has been taken in, so that a later enable or disable does not try to
    // cancel a packet the device has given back.
    p->async = DWC2_ASYNC_FINISHED;
    bh_schedule(s->async_bh);
}

// Serves at most one channel per run, in turn. The search starts at next_chan and wraps: with
// next_chan 6 and only channel 1 waiting it looks at 6, 7, 0 and 1, serves 1 and sets next_chan to
// 2, so a channel that keeps getting NAK cannot starve the others.
void dwc2_work_bh(DWC2USB* s) {
    trace_usb_dwc2_work_bh();
    // Keeps a nested run out while a channel is being served, since both would work on the same
    // packets and next_chan.
    if (s->working) {
        return;
    }
    s->working = true;
    const int64_t t = zova_clock_now_ns(ZovaClockType::Virtual);
    int chan = s->next_chan;
    bool serviced = false;
    for (int i = 0; i < DWC2_NB_CHAN; i++, chan = (chan + 1) % DWC2_NB_CHAN) {
        DWC2Packet* p = &s->packet[chan];
        if (!p->needs_service) {
            continue;
        }
        // Looked up on each run because the guest may have disabled the port, or the device may
        // have left, since the last send.
        USBDevice* dev = dwc2_lookup_device(s, uint8_t(p->devadr));
        USBEndpoint* ep = dwc2_endpoint(dev, int(p->pid), p->epnum);
        trace_usb_dwc2_work_bh_service(s->next_chan, chan, static_cast<void*>(dev), int(p->epnum));
        if (!dev) {
            // The device went away meanwhile: the transfer ends with a transaction error.
            dwc2_finish(s, p, p->index, HCINTMSK_XACTERR | HCINTMSK_CHHLTD);
        } else {
            dwc2_handle_packet(s, p->devadr, dev, ep, p->index, true);
        }
        s->next_chan = uint16_t((chan + 1) % DWC2_NB_CHAN);
        trace_usb_dwc2_work_bh_next(s->next_chan);
        serviced = true;
        break;
    }
    // The next run is timed from the start of this one. With no channel waiting the timer stays
    // off, and an enable, a completion or a wakeup schedules the bottom half again.
    if (serviced) {
        timer_arm_ns(&s->frame_timer, t + 250000);
    }
    s->working = false;
}

void dwc2_work_timer_cb(DWC2USB* s) {
    trace_usb_dwc2_work_timer();
    // The timer only schedules the bottom half, so the sending runs under the reentrancy guard
    // given at its creation.
    bh_schedule(s->async_bh);
}

// ---- Registers ----

uint64_t dwc2_glbreg_read(DWC2USB* s, hwaddr addr, int index) {
    // The address is tested before the index is used, since the caller passes index 0 for offsets
    // beyond the last register.
    if (addr > 0x6c) {
        log_guest_error("dwc2_glbreg_read: Bad offset 0x%lx\n", long(addr));
        return 0;
    }
    uint32_t val = s->glbreg[index];
    if (index == GRSTCTL) {
        // Reset and flush requests complete at once.
        val &= ~0x3fu;
        s->glbreg[index] = val;
    }
    trace_usb_dwc2_glbreg_read(long(addr), glbregnm[index], val);
    return val;
}

void dwc2_glbreg_write(DWC2USB* s, hwaddr addr, int index, uint64_t val64) {
    if (addr > 0x6c) {
        log_guest_error("dwc2_glbreg_write: Bad offset 0x%lx\n", long(addr));
        return;
    }
    uint32_t val = uint32_t(val64);
    uint32_t* mmio = &s->glbreg[index];
    const uint32_t old = *mmio;
    bool iflg = false;
    switch (index) {
    // The bits in 0x07cf0101 keep their old value, whatever the guest writes.
    case GOTGCTL: val = (val & ~0x07cf0101u) | (old & 0x07cf0101u); break;
    case GAHBCFG:
        if ((val & GAHBCFG_GLBL_INTR_EN) && !(old & GAHBCFG_GLBL_INTR_EN)) {
            iflg = true;
        }
        break;
    case GRSTCTL: {
        val |= 1u << 31;
        val &= ~(1u << 30);
        // A request is logged only when its bit goes from 0 to 1. The bits stay set until the next
        // read, so repeating the write before that logs nothing.
        auto newly = [&](int bit) { return (val & (1u << bit)) && !(old & (1u << bit)); };
        if (newly(5)) {
            log_unimp("dwc2_glbreg_write: Tx FIFO flush not implemented\n");
        }
        if (newly(4)) {
            log_unimp("dwc2_glbreg_write: Rx FIFO flush not implemented\n");
        }
        if (newly(3)) {
            log_unimp("dwc2_glbreg_write: Token queue flush not implemented\n");
        }
        if (newly(2)) {
            log_unimp("dwc2_glbreg_write: Frame counter reset not implemented\n");
        }
        if (newly(1)) {
            log_unimp("dwc2_glbreg_write: Host soft reset not implemented\n");
        }
        if (newly(0)) {
            log_unimp("dwc2_glbreg_write: Core soft reset not implemented\n");
        }
        val |= old & 0x3f;
        break;
    }
    case GINTSTS:
        // Write 1 to clear, but for the bits that reflect other registers.
        val = (old & ~val) | (old & 0x070c00f5);
        iflg = true;
        break;
    case GINTMSK: iflg = true; break;
    default: break;
    }
    trace_usb_dwc2_glbreg_write(long(addr), glbregnm[index], long(val64), old, val);
    *mmio = val;
    if (iflg) {
        // Runs after the register has been stored, since the line is worked out from the stored
        // values.
        dwc2_update_irq(s);
    }
}

// HPRT0 mixes bits owned by the controller, bits cleared by writing 1 and plain bits. Example: old
// 0x1003 (power, connect detected, connected), written 0x1002. The connected bit is kept, the 1
// clears connect detected, the result is 0x1001 and PRTINT falls.
void dwc2_hprt0_write(DWC2USB* s, hwaddr addr, uint64_t val64) {
    const uint32_t old = s->hreg0[HPRT0];
    const uint32_t written = uint32_t(val64);
    uint32_t val = written | (old & 0x00060cd1);
    if (!(old & HPRT0_ENA)) {
        val &= ~HPRT0_ENA;
    }
    constexpr uint32_t tog = HPRT0_OVRCURRCHG | HPRT0_ENACHG | HPRT0_ENA | HPRT0_CONNDET;
    // The enable bit is among those that a 1 clears, so the guest can switch the port off with a
    // write but not on; switching on takes the port reset below.
    val = (val & ~tog) | (old & tog & ~written);
    bool prst = false;
    // The reset ends when the guest takes the RST bit away again. Only then, and only with an
    // attached device, does the port become enabled.
    if (!(written & HPRT0_RST) && (old & HPRT0_RST) && s->uport.dev && s->uport.dev->attached) {
        val |= HPRT0_ENA | HPRT0_ENACHG;
        val &= ~HPRT0_CONNDET;
        prst = true;
    }
    trace_usb_dwc2_hreg0_write(long(addr), hreg0nm[HPRT0], long(val64), old, val);
    if (prst) {
        trace_usb_dwc2_hreg0_action("call usb_port_reset");
        usb_port_reset(&s->uport);
    }
    // Stored after usb_port_reset, so anything the port callbacks wrote to HPRT0 during the reset
    // gives way to the value worked out here.
    s->hreg0[HPRT0] = val;
    // PRTINT mirrors the three change bits: it stays up while one is set and falls once the guest
    // has cleared them all.
    if (val & (HPRT0_CONNDET | HPRT0_ENACHG | HPRT0_OVRCURRCHG)) {
        trace_usb_dwc2_hreg0_action("enable PRTINT");
        dwc2_raise_global_irq(s, GINTSTS_PRTINT);
    } else {
        trace_usb_dwc2_hreg0_action("disable PRTINT");
        dwc2_lower_global_irq(s, GINTSTS_PRTINT);
    }
}

uint64_t dwc2_hreg0_read(DWC2USB* s, hwaddr addr) {
    // Offset 0x440 gives index 16, HPRT0. Offsets from 0x444 to the end of the block are rejected
    // by the count.
    const int index = int((addr - 0x400) >> 2);
    if (index >= HREG0_COUNT) {
        log_guest_error("dwc2_hreg0_read: Bad offset 0x%lx\n", long(addr));
        return 0;
    }
    uint32_t val = s->hreg0[index];
    if (index == HFNUM) {
        // The time left in the frame is worked out at the read and never stored; only the frame
        // number lives in hreg0.
        val = (dwc2_get_frame_remaining(s) << 16) | (val & 0xffff);
    }
    trace_usb_dwc2_hreg0_read(long(addr), hreg0nm[index], val);
    return val;
}

void dwc2_hreg0_write(DWC2USB* s, hwaddr addr, uint64_t val64) {
    const int index = int((addr - 0x400) >> 2);
    if (index >= HREG0_COUNT) {
        log_guest_error("dwc2_hreg0_write: Bad offset 0x%lx\n", long(addr));
        return;
    }
    uint32_t val = uint32_t(val64);
    const uint32_t old = s->hreg0[index];
    switch (index) {
    case HFNUM:
    case HPTXSTS:
    // HAINT is derived from the channels' HCINT and HCINTMSK. The guest clears a bit there by
    // clearing its cause in HCINT.
    case HAINT: log_guest_error("dwc2_hreg0_write: write to read-only register\n"); return;
    case HAINTMSK: val &= 0xffff; break;
    case HPRT0: dwc2_hprt0_write(s, addr, val64); return;
    default: break;
    }
    trace_usb_dwc2_hreg0_write(long(addr), hreg0nm[index], long(val64), old, val);
    s->hreg0[index] = val;
}

uint64_t dwc2_hreg1_read(DWC2USB* s, hwaddr addr) {
    if (addr > 0x5fc) {
        log_guest_error("dwc2_hreg1_read: Bad offset 0x%lx\n", long(addr));
        return 0;
    }
    // Offset 0x528 gives index 10, which is channel 1, register 2, HCINT. The limit of 0x5fc
    // matches eight channels of 32 bytes.
    const int index = int((addr - 0x500) >> 2);
    const uint32_t val = s->hreg1[index];
    trace_usb_dwc2_hreg1_read(long(addr), hreg1nm[index & 7], index >> 3, val);
    return val;
}

void dwc2_hreg1_write(DWC2USB* s, hwaddr addr, uint64_t val64) {
    if (addr > 0x5fc) {
        log_guest_error("dwc2_hreg1_write: Bad offset 0x%lx\n", long(addr));
        return;
    }
    const int index = int((addr - 0x500) >> 2);
    const int chan = index >> 3;
    uint32_t* mmio = &s->hreg1[index];
    uint32_t val = uint32_t(val64);
    const uint32_t old = *mmio;
    bool disflg = false, enflg = false, iflg = false;
    switch (index & 7) {
    case HCCHAR:
        // A disable wins over an enable in the same write, as both bits are taken out of the value
        // here.
        if ((val & HCCHAR_CHDIS) && !(old & HCCHAR_CHDIS)) {
            val &= ~(HCCHAR_CHENA | HCCHAR_CHDIS);
            disflg = true;
        } else {
            val = (val & ~HCCHAR_CHDIS) | (old & HCCHAR_CHDIS);
            if ((val & HCCHAR_CHENA) && !(old & HCCHAR_CHENA)) {
                val &= ~HCCHAR_CHDIS;
                enflg = true;
            } else {
                // Writing CHENA as 0 does not stop a running channel. The old bit is kept until
                // the transfer ends or a disable is asked for.
                val = (val & ~HCCHAR_CHENA) | (old & HCCHAR_CHENA);
            }
        }
        break;
    case HCINT:
        // Writing 1 clears a bit: old 0x0003 with 0x0001 written leaves 0x0002. The interrupt is
        // then worked out anew and may fall.
        val = old & ~val & 0x3fff;
        iflg = true;
        break;
    case HCINTMSK:
        val &= 0x3fff;
        iflg = true;
        break;
    case HCDMAB: log_guest_error("dwc2_hreg1_write: write to read-only register\n"); return;
    default: break;
    }
    trace_usb_dwc2_hreg1_write(long(addr), hreg1nm[index & 7], chan, long(val64), old, val);
    *mmio = val;
    if (disflg) {
        // The channel halts: the scheduler retries it no more, and its packet in flight is withdrawn, so that
        // nothing reaches HCDMA after the guest was told that the channel stopped.
        DWC2Packet* p = &s->packet[chan];
        p->needs_service = false;
        if (p->async == DWC2_ASYNC_INFLIGHT && usb_packet_is_inflight(&p->packet)) {
            usb_cancel_packet(&p->packet);
            usb_packet_cleanup(&p->packet);
            p->async = DWC2_ASYNC_NONE;
        }
        s->hreg1[chan * 8 + HCINT] |= HCINTMSK_CHHLTD;
        iflg = true;
    }
    // Comes after the store, because dwc2_enable_channel and dwc2_handle_packet read HCCHAR from
    // hreg1.
    if (enflg) {
        dwc2_enable_channel(s, chan);
    }
    if (iflg) {
        dwc2_update_channel_irq(s, chan);
    }
}

uint64_t dwc2_pcgreg_read(DWC2USB* s, hwaddr addr) {
    if (addr > 0xe04) {
        log_guest_error("dwc2_pcgreg_read: Bad offset 0x%lx\n", long(addr));
        return 0;
    }
    // The address test above leaves two registers, at 0xe00 and 0xe04, which are plain storage.
    const int index = int((addr - 0xe00) >> 2);
    trace_usb_dwc2_pcgreg_read(long(addr), pcgregnm[index], s->pcgreg[index]);
    return s->pcgreg[index];
}

void dwc2_pcgreg_write(DWC2USB* s, hwaddr addr, uint64_t val64) {
    if (addr > 0xe04) {
        log_guest_error("dwc2_pcgreg_write: Bad offset 0x%lx\n", long(addr));
        return;
    }
    const int index = int((addr - 0xe00) >> 2);
    const uint32_t old = s->pcgreg[index];
    trace_usb_dwc2_pcgreg_write(long(addr), pcgregnm[index], long(val64), old, uint32_t(val64));
    s->pcgreg[index] = uint32_t(val64);
}

uint64_t dwc2_hsotg_read(DWC2USB* s, hwaddr addr, unsigned) {
    if (addr <= 0xfc) {
        // Offsets from 0x70 to 0xfc would index past glbreg, so they are passed on with index 0;
        // the called function refuses them by address and logs the real offset.
        return dwc2_glbreg_read(s, addr, int(addr >> 2) < GLBREG_COUNT ? int(addr >> 2) : 0);
    }
    if (addr == 0x100) {
        trace_usb_dwc2_fszreg_read(s->fszreg[0]);
        return s->fszreg[0];
    }
    if (addr < 0x400) {
        // Offsets between the blocks read as 0 and ignore writes, without a log entry.
        return 0;
    }
    // An access narrower than a register reaches it at its own offset, which need not be a register's: the
    // last bytes of the host block are still the host block's.
    if (addr < 0x500) {
        return dwc2_hreg0_read(s, addr);
    }
    if (addr <= 0x7fc) {
        return dwc2_hreg1_read(s, addr);
    }
    if (addr < 0xe00) {
        return 0;
    }
    return dwc2_pcgreg_read(s, addr);
}

void dwc2_hsotg_write(DWC2USB* s, hwaddr addr, uint64_t val, unsigned) {
    if (addr <= 0xfc) {
        dwc2_glbreg_write(s, addr, int(addr >> 2) < GLBREG_COUNT ? int(addr >> 2) : 0, val);
    } else if (addr == 0x100) {
        trace_usb_dwc2_fszreg_write(long(val), s->fszreg[0], uint32_t(val));
        s->fszreg[0] = uint32_t(val);
    } else if (addr < 0x400) {
        // nothing there
    } else if (addr < 0x500) {
        dwc2_hreg0_write(s, addr, val);
    } else if (addr <= 0x7fc) {
        dwc2_hreg1_write(s, addr, val);
    } else if (addr >= 0xe00) {
        dwc2_pcgreg_write(s, addr, val);
    }
}

uint64_t dwc2_hreg2_read(DWC2USB*, hwaddr addr, unsigned) {
    // Data travels by DMA, so the FIFO window holds nothing: reads give 0 and writes are dropped.
    log_unimp("dwc2_hreg2_read: FIFO read not implemented\n");
    trace_usb_dwc2_hreg2_read(long(addr), 0u);
    return 0;
}

void dwc2_hreg2_write(DWC2USB*, hwaddr addr, uint64_t val, unsigned) {
    log_unimp("dwc2_hreg2_write: FIFO write not implemented\n");
    trace_usb_dwc2_hreg2_write(long(addr), long(val));
}

constexpr MemoryRegionOps dwc2_mmio_hsotg_ops{
    .read = hook<dwc2_hsotg_read>,
    .write = hook<dwc2_hsotg_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps dwc2_mmio_hreg2_ops{
    .read = hook<dwc2_hreg2_read>,
    .write = hook<dwc2_hreg2_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Port ----

DWC2USB* dwc2_of_port(USBPort* port) { return static_cast<DWC2USB*>(port->opaque); }

void dwc2_attach(USBPort* port) {
    DWC2USB* s = dwc2_of_port(port);
    trace_usb_dwc2_attach(static_cast<void*>(port));
    // Also keeps a port without a device from reporting a connection.
    if (!port->dev || !port->dev->attached) {
        return;
    }
    uint32_t hispd;
    switch (port->dev->speed) {
    case USB_SPEED_LOW:
        trace_usb_dwc2_attach_speed("low");
        hispd = HPRT0_SPD_LOW;
        break;
    case USB_SPEED_FULL:
        trace_usb_dwc2_attach_speed("full");
        hispd = HPRT0_SPD_FULL;
        break;
    default:
        trace_usb_dwc2_attach_speed("high");
        hispd = HPRT0_SPD_HIGH;
        break;
    }
    s->hreg0[HPRT0] = (s->hreg0[HPRT0] & ~HPRT0_SPD_MASK) | (hispd << HPRT0_SPD_SHIFT);
    // Sets the frame clock for the speed, and must come before dwc2_bus_start, which arms the
    // timer with it. With fi at 11999 either pairing nearly fills a frame: 119990 of 125000 ns, or
    // 995917 of 1000000 ns.
    if (hispd == HPRT0_SPD_HIGH) {
        s->usb_frame_time = 125000;
        s->usb_bit_time = 10;
    } else {
        s->usb_frame_time = 1000000;
        s->usb_bit_time = 83;
    }
    s->fi = 11999;
    // Reports the connection without enabling the port, so device lookups fail until the guest has
    // reset it.
    s->hreg0[HPRT0] |= HPRT0_CONNDET | HPRT0_CONNSTS;
    dwc2_bus_start(s);
    dwc2_raise_global_irq(s, GINTSTS_PRTINT);
}

/// Withdraws the packets that a departing device holds, of every device when `dev` is null: the channel ends with
/// a transaction error, as one does whose device went away before it could be sent again.
void dwc2_cancel_device_packets(DWC2USB* s, USBDevice* dev) {
    for (DWC2Packet& p : s->packet) {
        // Both the mark and the packet's own state are tested, since async alone can be out of
        // step, for example after a migration, which does not carry the USBPacket.
        if (p.async != DWC2_ASYNC_INFLIGHT || !usb_packet_is_inflight(&p.packet) || (dev && p.packet.ep->dev != dev)) {
            continue;
        }
        usb_cancel_packet(&p.packet);
        usb_packet_cleanup(&p.packet);
        p.async = DWC2_ASYNC_NONE;
        dwc2_finish(s, &p, p.index, HCINTMSK_XACTERR | HCINTMSK_CHHLTD);
    }
}

void dwc2_detach(USBPort* port) {
    DWC2USB* s = dwc2_of_port(port);
    trace_usb_dwc2_detach(static_cast<void*>(port));
    // Only packets in flight end here. Channels waiting for another send are ended by the bottom
    // half, which no longer finds a device once the enable bit below is gone.
    dwc2_cancel_device_packets(s, nullptr);
    dwc2_bus_stop(s);
    s->hreg0[HPRT0] &= ~(HPRT0_SPD_MASK | HPRT0_SUSP | HPRT0_ENA | HPRT0_CONNSTS);
    s->hreg0[HPRT0] |= HPRT0_CONNDET | HPRT0_ENACHG;
    dwc2_raise_global_irq(s, GINTSTS_PRTINT);
}

// A device below the port's own device left, for instance one behind a hub. The port and its other
// devices go on, so only the child's packets are withdrawn.
void dwc2_child_detach(USBPort* port, USBDevice* child) {
    trace_usb_dwc2_child_detach(static_cast<void*>(port), static_cast<void*>(child));
    dwc2_cancel_device_packets(dwc2_of_port(port), child);
}

void dwc2_wakeup(USBPort* port) {
    DWC2USB* s = dwc2_of_port(port);
    trace_usb_dwc2_wakeup(static_cast<void*>(port));
    // On a suspended port the resume bit and a port interrupt tell the guest. Suspended or not,
    // the bottom half runs soon, so channels waiting after a NAK need not sit out the timer.
    if (s->hreg0[HPRT0] & HPRT0_SUSP) {
        s->hreg0[HPRT0] |= HPRT0_RES;
        dwc2_raise_global_irq(s, GINTSTS_PRTINT);
    }
    bh_schedule(s->async_bh);
}

void dwc2_endpoint_wakeup(USBBus* bus, USBEndpoint* ep, unsigned stream) {
    // The bus is embedded in the controller, so its offset leads back to it. The endpoint is not
    // looked at: the scheduler finds the waiting channels itself.
    DWC2USB* s = reinterpret_cast<DWC2USB*>(reinterpret_cast<char*>(bus) - offsetof(DWC2USB, bus));
    trace_usb_dwc2_wakeup_endpoint(static_cast<void*>(ep), stream);
    bh_schedule(s->async_bh);
}

constexpr USBPortOps dwc2_port_ops{
    .attach = dwc2_attach,
    .detach = dwc2_detach,
    .downstream_detach = dwc2_child_detach,
    .wakeup = dwc2_wakeup,
    .complete = dwc2_async_packet_complete,
};

constexpr USBBusOps dwc2_bus_ops{.endpoint_wakeup = dwc2_endpoint_wakeup};

// ---- Reset and life cycle ----

void dwc2_reset_enter(Object* obj, ResetType type) {
    DWC2USB* s = DWC2_USB(obj);
    trace_usb_dwc2_reset_enter();
    const DWC2USBClass* c = DWC2_USB_GET_CLASS(obj);
    if (c->parent_phases.enter) {
        c->parent_phases.enter(obj, type);
    }
    // The scheduler is stopped first, so that no channel is served while the registers are being
    // replaced.
    timer_cancel(&s->frame_timer);
    if (s->async_bh) {
        bh_cancel(s->async_bh);
    }
    USBDevice* dev = s->uport.dev;
    if (dev && dev->attached && dev->state != USB_STATE_NOTATTACHED) {
        // Must come before the registers are loaded: dwc2_detach ends channels and writes HPRT0,
        // HCINT and GINTSTS, and the reset values then wipe those traces.
        usb_detach(&s->uport);
    }
    dwc2_bus_stop(s);

    // The position in the table is the register index, so entry 5 is GINTSTS and entry 2, GAHBCFG,
    // is 0, which turns the global interrupt enable off.
    static constexpr uint32_t glb_reset[GLBREG_COUNT] = {
        0x000d0000, 0,          0,          0x00001400, 0x80000000, 0x14000021, 0,          0, 0,          0x00000400,
        0x04000000, 0x00040400, 0x11000000, 0,          0,          0,          0x4f54294a, 0, 0x250dc016, 0x10000044,
        0,          0,          0x00000010, 0,          0,          0,          0,          0,
    };
    std::copy(std::begin(glb_reset), std::end(glb_reset), s->glbreg);
    s->fszreg[0] = 0x01f40000;
    s->hreg0[HCFG] = 0x00000200;
    s->hreg0[HFIR] = 0x0000ea60;
    s->hreg0[HFNUM] = 0x00003fff;
    s->hreg0[HPTXSTS] = 0x00108000;
    s->hreg0[HAINT] = 0;
    s->hreg0[HAINTMSK] = 0;
    s->hreg0[HPRT0] = 0;
    std::fill(std::begin(s->hreg1), std::end(s->hreg1), 0u);
    s->pcgreg[0] = 0;
    s->pcgreg[1] = 0;
    s->sof_time = 0;
    s->frame_number = 0;
    s->fi = 11999;
    s->next_chan = 0;
    s->working = false;
    for (DWC2Packet& p : s->packet) {
        // Without this a channel waiting before the reset would be sent again from cleared
        // registers.
        p.needs_service = false;
    }
}

void dwc2_reset_hold(Object* obj) {
    DWC2USB* s = DWC2_USB(obj);
    trace_usb_dwc2_reset_hold();
    const DWC2USBClass* c = DWC2_USB_GET_CLASS(obj);
    if (c->parent_phases.hold) {
        c->parent_phases.hold(obj);
    }
    // The enter phase loaded the registers directly. With GAHBCFG now 0 this drops a line that was
    // still high.
    dwc2_update_irq(s);
}

void dwc2_reset_exit(Object* obj) {
    DWC2USB* s = DWC2_USB(obj);
    trace_usb_dwc2_reset_exit();
    const DWC2USBClass* c = DWC2_USB_GET_CLASS(obj);
    if (c->parent_phases.exit) {
        c->parent_phases.exit(obj);
    }
    // Set before the attach, because dwc2_attach only adds its bits to what HPRT0 holds. With a
    // high-speed device the guest then finds 0x1003.
    s->hreg0[HPRT0] = HPRT0_PWR;
    USBDevice* dev = s->uport.dev;
    // Picks up the device that the enter phase detached, which is still plugged into the port, and
    // announces it as a new connection.
    if (dev && dev->attached && dev->state == USB_STATE_NOTATTACHED) {
        usb_attach(&s->uport);
        usb_device_reset(dev);
    }
}

void dwc2_usb_realize(DWC2USB* s, Error** errp) {
    // The address space for all DMA is built on this region, so realize fails without it.
    if (!s->dma_mr) {
        error_set_msg(errp, "'dma-mr' link not set");
        return;
    }
    address_space_setup(&s->dma_as, s->dma_mr, "dwc2");
    usb_bus_new(&s->bus, sizeof(s->bus), &dwc2_bus_ops, s);
    // High speed is offered only when usb_version is 2; with another value the port takes low- and
    // full-speed devices alone.
    const int speedmask =
        int(USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL | (s->usb_version == 2 ? USB_SPEED_MASK_HIGH : 0));
    usb_register_port(&s->bus, &s->uport, s, 0, &dwc2_port_ops, speedmask);
    s->uport.dev = nullptr;
    // Full-speed timing until a device attaches, so that reads of the frame counter never divide
    // by 0.
    s->usb_frame_time = 1000000;
    s->usb_bit_time = 83;
    s->fi = 11999;
    timer_setup(&s->eof_timer, ZovaClockType::Virtual, SCALE_NS, {dwc2_sof_tick, s});
    timer_setup(&s->frame_timer, ZovaClockType::Virtual, SCALE_NS, {dwc2_work_timer_cb, s});
    s->async_bh = main_loop_bh_create({dwc2_work_bh, s}, "dwc2_work_bh", &s->mem_reentrancy_guard);
    sysbus_init_irq(s, &s->irq);
}

void dwc2_usb_instance_init(DWC2USB* s) {
    // The container spans both windows: 0x1000 bytes of registers and, from offset 0x1000, 0x10000
    // bytes of FIFO space, 0x11000 together.
    memory_region_init_container(&s->container, s, "dwc2", 0x11000);
    sysbus_init_mmio(s, &s->container);
    memory_region_init_with_ops(&s->hsotg, s, &dwc2_mmio_hsotg_ops, s, "dwc2-io", 0x1000);
    memory_region_attach_subregion(&s->container, 0x0000, &s->hsotg);
    memory_region_init_with_ops(&s->fifos, s, &dwc2_mmio_hreg2_ops, s, "dwc2-fifo", 0x10000);
    memory_region_attach_subregion(&s->container, 0x1000, &s->fifos);
    // The link can be set only before realize, which builds dma_as from it once.
    object_property_add_link(s, "dma-mr", TYPE_MEMORY_REGION, &s->dma_mr, zdev_prop_allow_set_link_before_realize,
                             OBJ_PROP_LINK_STRONG);
}

int dwc2_post_load(DWC2USB* s, int) {
    for (DWC2Packet& p : s->packet) {
        // A channel index from the stream addresses the channel registers.
        if (p.index >= DWC2_NB_CHAN * 8 || p.len > DWC2_MAX_XFER_SIZE) {
            return -1;
        }
    }
    // next_chan indexes packet, fi and usb_bit_time are divisors, and a frame time of 0 or less
    // would let the frame timer fire again without time passing.
    if (s->next_chan >= DWC2_NB_CHAN || s->fi == 0 || s->usb_bit_time <= 0 || s->usb_frame_time <= 0) {
        return -1;
    }
    return 0;
}

// The USBPacket itself is not saved, only the controller's own record of it.
constexpr VMStateField dwc2_packet_fields[] = {
    VMSTATE(DWC2Packet, devadr), VMSTATE(DWC2Packet, epnum),         VMSTATE(DWC2Packet, epdir),
    VMSTATE(DWC2Packet, mps),    VMSTATE(DWC2Packet, pid),           VMSTATE(DWC2Packet, index),
    VMSTATE(DWC2Packet, pcnt),   VMSTATE(DWC2Packet, len),           VMSTATE(DWC2Packet, async),
    VMSTATE(DWC2Packet, small),  VMSTATE(DWC2Packet, needs_service),
};
constexpr VMStateDescription vmstate_dwc2_packet{
    .name = "dwc2/packet", .version_id = 1, .minimum_version_id = 1, .fields = dwc2_packet_fields};

constexpr VMStateField dwc2_fields[] = {
    VMSTATE(DWC2USB, glbreg),
    VMSTATE(DWC2USB, fszreg),
    VMSTATE(DWC2USB, hreg0),
    VMSTATE(DWC2USB, hreg1),
    VMSTATE(DWC2USB, pcgreg),
    VMSTATE(DWC2USB, eof_timer),
    VMSTATE(DWC2USB, frame_timer),
    VMSTATE(DWC2USB, sof_time),
    VMSTATE(DWC2USB, usb_frame_time),
    VMSTATE(DWC2USB, usb_bit_time),
    VMSTATE(DWC2USB, usb_version),
    VMSTATE(DWC2USB, frame_number),
    VMSTATE(DWC2USB, fi),
    VMSTATE(DWC2USB, next_chan),
    VMSTATE(DWC2USB, working),
    VMSTATE_STRUCT(DWC2USB, packet, vmstate_dwc2_packet),
    VMSTATE_BUFFER(DWC2USB, usb_buf),
};
constexpr VMStateDescription vmstate_dwc2_state{
    .name = "dwc2",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<dwc2_post_load>,
    .fields = dwc2_fields,
};

// Chosen before realize, where it decides the speeds that the port accepts.
constexpr Property dwc2_usb_properties[] = {PROPERTY(DWC2USB, usb_version, "usb_version", 2u)};

void dwc2_class_init(DWC2USBClass* c) {
    c->realize = hook<dwc2_usb_realize>;
    c->vmsd = &vmstate_dwc2_state;
    c->categories |= DEVICE_CATEGORY_USB;
    device_class_set_props(c, dwc2_usb_properties);
    // Stores the parent's three phases in parent_phases before putting in the ones here; the phase
    // functions call them first, so the parent's reset still takes place.
    resettable_class_set_parent_phases(RESETTABLE_CLASS(c),
                                       {.enter = dwc2_reset_enter, .hold = dwc2_reset_hold, .exit = dwc2_reset_exit},
                                       &c->parent_phases);
}

const TypeRegistration<DWC2USB, DWC2USBClass> dwc2_usb_type{{
    .name = TYPE_DWC2_USB,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<dwc2_usb_instance_init>,
    .class_init = hook<dwc2_class_init>,
}};

}  // namespace
}  // namespace zova
