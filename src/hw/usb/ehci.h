// The EHCI core that every USB 2.0 controller variant embeds: its register file, six root ports with their
// hand-off to companion controllers, the interrupt logic, the micro-frame clock, and the walk of the guest's
// asynchronous and periodic schedules.
//
// A variant sets the layout (`caps_offset`, `opreg_offset`, `ports_offset`, `port_count`) and, for PCI, the EECP
// byte, calls ehci_core_init from its instance initialisation, gives the core an interrupt line and a DMA space,
// and calls usb_ehci_realize, ehci_core_reset, ehci_core_unrealize and ehci_core_finalize from its own
// operations. Everything runs under the big lock.

#pragma once

#include <cstdint>

#include "base/async/bottom_half.h"
#include "base/async/timer.h"
#include "base/util/owning_list.h"
#include "hw/usb/usb.h"
#include "machine/dma/dma.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"

namespace zova {

struct AddressSpace;
struct EHCICore;
struct EHCIHostQueue;
struct IRQ;

inline constexpr int EHCI_NUM_PORTS = 6;
inline constexpr uint32_t EHCI_BUFF_SIZE = 5 * 4096;

/// States of both schedule machines. The numbers travel in saved state.
enum EHCISchedState : uint32_t {
    EST_INACTIVE = 1000,
    EST_ACTIVE,
    EST_EXECUTING,
    EST_SLEEPING,
    EST_WAITLISTHEAD,
    EST_FETCHENTRY,
    EST_FETCHQH,
    EST_FETCHITD,
    EST_FETCHSITD,
    EST_ADVANCEQUEUE,
    EST_FETCHQTD,
    EST_EXECUTE,
    EST_WRITEBACK,
    EST_HORIZONTALQH,
};

enum EHCIAsyncState : int {
    EHCI_ASYNC_NONE = 0,
    EHCI_ASYNC_INITIALIZED,
    EHCI_ASYNC_INFLIGHT,
    EHCI_ASYNC_FINISHED,
};

/// One guest qTD that the controller is working on.
struct EHCIHostPacket {
    EHCIHostQueue* queue = nullptr;
    ListLink next;
    uint32_t qtd_image[8] = {};
    uint32_t qtdaddr = 0;
    USBPacket packet;
    SgList sglist;
    int pid = 0;
    EHCIAsyncState async = EHCI_ASYNC_NONE;
};

/// The host side of one guest queue head.
struct EHCIHostQueue {
    EHCICore* ehci = nullptr;
    ListLink next;
    int seen_count = 0;
    uint64_t last_seen_ns = 0;
    int async = 0;
    int transactions_left = 0;
    uint32_t qh_image[12] = {};
    uint32_t qh_addr = 0;
    uint32_t qtdaddr = 0;
    uint32_t prev_pid = 0;
    USBDevice* device = nullptr;
    OwningList<EHCIHostPacket, &EHCIHostPacket::next> packets;
};

using EHCIQueueList = OwningList<EHCIHostQueue, &EHCIHostQueue::next>;

struct EHCICore {
    USBBus bus;
    Device* device = nullptr;
    IRQ* irq = nullptr;
    MemoryRegion mem;
    AddressSpace* dma_as = nullptr;
    MemoryRegion mem_caps;
    MemoryRegion mem_opreg;
    MemoryRegion mem_ports;
    int companions_registered = 0;
    bool companion_enable = false;
    uint16_t caps_offset = 0;
    uint16_t opreg_offset = 0;
    uint16_t ports_offset = 0;
    uint16_t port_count = 0;
    uint32_t maxframes = 128;

    uint8_t caps[16] = {};
    uint32_t usbcmd = 0;
    uint32_t usbsts = 0;
    uint32_t usbintr = 0;
    uint32_t frindex = 0;
    uint32_t ctrldssegment = 0;
    uint32_t periodiclistbase = 0;
    uint32_t asynclistaddr = 0;
    uint32_t notused[9] = {};
    uint32_t configflag = 0;
    uint32_t portsc[EHCI_NUM_PORTS] = {};

    Timer frame_timer;
    BottomHalfPtr work_bh;
    bool in_work = false;
    uint32_t astate = EST_INACTIVE;
    uint32_t pstate = EST_INACTIVE;
    USBPort ports[EHCI_NUM_PORTS];
    USBPort* companion_port[EHCI_NUM_PORTS] = {};
    uint32_t usbsts_pending = 0;
    uint32_t usbsts_frindex = 0;
    EHCIQueueList async_queues;
    EHCIQueueList periodic_queues;
    uint32_t a_fetch_addr = 0;
    uint32_t p_fetch_addr = 0;
    USBPacket iso_packet;
    SgList iso_sglist;
    uint64_t last_run_ns = 0;
    uint32_t async_stepdown = 0;
    uint32_t periodic_active_countdown = 0;
    bool async_irq_requested = false;
    VMStateChangeEntry* vm_state_entry = nullptr;
    /// Counts the DMA error path, so that a schedule pass ends after a step that took it.
    uint32_t dma_errors = 0;
};

/// The core's own saved state, which each variant embeds as field "ehci".
extern const VMStateDescription vmstate_ehci;

void ehci_core_init(EHCICore* s, Device* dev);
void usb_ehci_realize(EHCICore* s, Device* dev, Error** errp);
void ehci_core_unrealize(EHCICore* s, Device* dev);
void ehci_core_finalize(EHCICore* s);
void ehci_core_reset(EHCICore* s);

// ---- Between the register file and the schedule walk ----

// USBCMD
inline constexpr uint32_t USBCMD_RUNSTOP = 1 << 0;
inline constexpr uint32_t USBCMD_HCRESET = 1 << 1;
inline constexpr uint32_t USBCMD_FLS = 3 << 2;
inline constexpr uint32_t USBCMD_PSE = 1 << 4;
inline constexpr uint32_t USBCMD_ASE = 1 << 5;
inline constexpr uint32_t USBCMD_IAAD = 1 << 6;
inline constexpr uint32_t USBCMD_ITC_SHIFT = 16;
inline constexpr uint32_t USBCMD_ITC_MASK = 0xff << USBCMD_ITC_SHIFT;

// USBSTS
inline constexpr uint32_t USBSTS_INT = 1 << 0;
inline constexpr uint32_t USBSTS_ERRINT = 1 << 1;
inline constexpr uint32_t USBSTS_PCD = 1 << 2;
inline constexpr uint32_t USBSTS_FLR = 1 << 3;
inline constexpr uint32_t USBSTS_HSE = 1 << 4;
inline constexpr uint32_t USBSTS_IAA = 1 << 5;
inline constexpr uint32_t USBSTS_HALT = 1 << 12;
inline constexpr uint32_t USBSTS_REC = 1 << 13;
inline constexpr uint32_t USBSTS_PSS = 1 << 14;
inline constexpr uint32_t USBSTS_ASS = 1 << 15;

// PORTSC
inline constexpr uint32_t PORTSC_CONNECT = 1 << 0;
inline constexpr uint32_t PORTSC_CSC = 1 << 1;
inline constexpr uint32_t PORTSC_PED = 1 << 2;
inline constexpr uint32_t PORTSC_PEDC = 1 << 3;
inline constexpr uint32_t PORTSC_OCA = 1 << 4;
inline constexpr uint32_t PORTSC_OCC = 1 << 5;
inline constexpr uint32_t PORTSC_FPRES = 1 << 6;
inline constexpr uint32_t PORTSC_SUSPEND = 1 << 7;
inline constexpr uint32_t PORTSC_PRESET = 1 << 8;
inline constexpr uint32_t PORTSC_POWER = 1 << 12;
inline constexpr uint32_t PORTSC_POWNER = 1 << 13;
inline constexpr uint32_t PORTSC_RWC_MASK = PORTSC_CSC | PORTSC_PEDC | PORTSC_OCC;
inline constexpr uint32_t PORTSC_RO_MASK = 0x007001c0;

inline constexpr uint64_t EHCI_UFRAME_NS = 125000;
inline constexpr uint64_t EHCI_FRAME_NS = 1000000;

inline bool ehci_enabled(const EHCICore* s) { return s->usbcmd & USBCMD_RUNSTOP; }
inline bool ehci_async_enabled(const EHCICore* s) { return ehci_enabled(s) && (s->usbcmd & USBCMD_ASE); }
inline bool ehci_periodic_enabled(const EHCICore* s) { return ehci_enabled(s) && (s->usbcmd & USBCMD_PSE); }

inline bool ehci_port_owned_by_companion(const EHCICore* s, unsigned port) {
    return port < EHCI_NUM_PORTS && s->companion_port[port] && (s->portsc[port] & PORTSC_POWNER);
}

void ehci_post_status(EHCICore* s, uint32_t bits);
void ehci_set_status_bit(EHCICore* s, uint32_t bit);
void ehci_clear_status_bit(EHCICore* s, uint32_t bit);
void ehci_enter_state(EHCICore* s, bool async, uint32_t state);
uint32_t ehci_get_state(const EHCICore* s, bool async);
USBDevice* ehci_lookup_device(EHCICore* s, uint8_t addr);
/// Reads or writes `count` little-endian words of guest memory; false after the DMA error path ran.
bool ehci_get_dwords(EHCICore* s, uint32_t addr, uint32_t* buf, int count);
bool ehci_put_dwords(EHCICore* s, uint32_t addr, const uint32_t* buf, int count);
void ehci_dma_error(EHCICore* s);
const char* ehci_state_name(uint32_t state);
void ehci_schedule_work(EHCICore* s);

// Offered by the schedule walk.
void ehci_advance_async_state(EHCICore* s);
void ehci_advance_periodic_state(EHCICore* s);
void ehci_async_complete_packet(USBPort* port, USBPacket* packet);
void ehci_release_queue(EHCIHostQueue* q, const char* warn);
void ehci_drop_device_queues(EHCICore* s, USBDevice* dev, bool async);
void ehci_drop_unseen_queues(EHCICore* s, bool async);
void ehci_drop_all_queues(EHCICore* s, bool async);

}  // namespace zova
