// The OHCI core that the system-bus and PCI USB 1.1 controllers embed: the 256-byte register window, a root hub of
// up to 15 ports (on a bus of its own or as companion ports of another controller's bus), the 1 ms frame timer, and
// the walk of the guest's endpoint and transfer descriptors.
//
// A variant calls usb_ohci_init from its realize with its DMA space and a die hook for unrecoverable errors, wires
// `irq`, maps `mem`, and calls ohci_full_reset as its device reset. Everything runs under the big lock.

#pragma once

#include <cstdint>
#include <string>

#include "base/async/timer.h"
#include "hw/usb/usb.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct AddressSpace;
struct IRQ;
struct OHCICore;

inline constexpr int OHCI_MAX_PORTS = 15;
inline constexpr int OHCI_BUF_SIZE = 8192;

struct OHCIPort {
    USBPort port;
    uint32_t ctrl = 0;
};

struct OHCICore {
    USBBus bus;
    IRQ* irq = nullptr;
    MemoryRegion mem;
    AddressSpace* as = nullptr;
    /// The re-entrancy guard of the device that owns `mem`, held while DMA runs outside its register handlers.
    MemReentrancyGuard* dma_guard = nullptr;
    uint32_t num_ports = 0;
    std::string name;
    bool own_bus = false;

    Timer eof_timer;
    bool eof_timer_ready = false;
    int64_t sof_time = 0;

    uint32_t ctl = 0;
    uint32_t status = 0;
    uint32_t intr_status = 0;
    uint32_t intr = 0;
    uint32_t hcca = 0;
    uint32_t ctrl_head = 0;
    uint32_t ctrl_cur = 0;
    uint32_t bulk_head = 0;
    uint32_t bulk_cur = 0;
    uint32_t per_cur = 0;
    uint32_t done = 0;
    int32_t done_count = 0;

    uint16_t fsmps = 0;
    uint8_t fit = 0;
    uint16_t fi = 0;
    uint8_t frt = 0;
    uint16_t frame_number = 0;
    uint16_t padding = 0;
    uint32_t pstart = 0;
    uint32_t lst = 0;

    uint32_t rhdesc_a = 0;
    uint32_t rhdesc_b = 0;
    uint32_t rhstatus = 0;
    OHCIPort rhport[OHCI_MAX_PORTS];

    uint32_t hstatus = 0;
    uint32_t hmask = 0;
    uint32_t hreset = 0;
    uint32_t htest = 0;

    uint64_t localmem_base = 0;
    uint32_t old_ctl = 0;

    USBPacket usb_packet;
    uint8_t usb_buf[OHCI_BUF_SIZE] = {};
    uint32_t async_td = 0;
    bool async_complete = false;

    void (*ohci_die)(OHCICore* ohci) = nullptr;
};

/// The core's saved state, which a variant embeds.
extern const VMStateDescription vmstate_ohci_state;

/// Builds the core inside `dev`; with a `masterbus` its ports become companion ports of that bus.
void usb_ohci_init(OHCICore* ohci, Device* dev, uint32_t num_ports, uint64_t dma_offset, const char* masterbus,
                   uint32_t firstport, AddressSpace* as, void (*ohci_die)(OHCICore*), Error** errp);
void ohci_full_reset(OHCICore* ohci);
void ohci_stop_frames(OHCICore* ohci);
void ohci_stop_all_endpoints(OHCICore* ohci);
/// ORs the bits into HcInterruptStatus and drives the line.
void ohci_raise_intr(OHCICore* ohci, uint32_t bits);
/// Emits the die event, raises UE and stops the frames: the die hook of the system-bus variant.
void ohci_die_sysbus(OHCICore* ohci);

// ---- Between the registers and the descriptor walk ----

// HcControl
inline constexpr uint32_t OHCI_CTL_PLE = 1 << 2;
inline constexpr uint32_t OHCI_CTL_IE = 1 << 3;
inline constexpr uint32_t OHCI_CTL_CLE = 1 << 4;
inline constexpr uint32_t OHCI_CTL_BLE = 1 << 5;
inline constexpr uint32_t OHCI_CTL_HCFS = 3 << 6;
inline constexpr uint32_t OHCI_USB_RESET = 0x00;
inline constexpr uint32_t OHCI_USB_RESUME = 0x40;
inline constexpr uint32_t OHCI_USB_OPERATIONAL = 0x80;
inline constexpr uint32_t OHCI_USB_SUSPEND = 0xc0;
inline constexpr uint32_t OHCI_CTL_IR = 1 << 8;

// HcCommandStatus
inline constexpr uint32_t OHCI_STATUS_HCR = 1 << 0;
inline constexpr uint32_t OHCI_STATUS_CLF = 1 << 1;
inline constexpr uint32_t OHCI_STATUS_BLF = 1 << 2;

// Interrupts
inline constexpr uint32_t OHCI_INTR_SO = 1 << 0;
inline constexpr uint32_t OHCI_INTR_WDH = 1 << 1;
inline constexpr uint32_t OHCI_INTR_SF = 1 << 2;
inline constexpr uint32_t OHCI_INTR_RD = 1 << 3;
inline constexpr uint32_t OHCI_INTR_UE = 1 << 4;
inline constexpr uint32_t OHCI_INTR_RHSC = 1 << 6;
inline constexpr uint32_t OHCI_INTR_MIE = 1u << 31;

/// The one frame and one full-speed bit time, in nanoseconds.
extern int64_t usb_frame_time;
extern int64_t usb_bit_time;

bool ohci_walk_ed_list(OHCICore* ohci, uint32_t head);
void ohci_process_lists(OHCICore* ohci);
void ohci_async_complete(USBPort* port, USBPacket* packet);
void ohci_cancel_device_packet(OHCICore* ohci, USBDevice* dev);
bool ohci_read_bytes(OHCICore* ohci, uint64_t addr, void* buf, size_t len);
bool ohci_write_bytes(OHCICore* ohci, uint64_t addr, const void* buf, size_t len);

}  // namespace zova
