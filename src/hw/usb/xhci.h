// The core of the USB 3 host controller with the xHCI 1.0 register model: register file, root-hub ports,
// interrupters with their event rings, the command ring with device slots and contexts, and the transfer rings.
// The core is never created alone: a PCI or system-bus wrapper embeds it as the child "xhci-core", links it to
// the device that carries the USB bus ("host"), gives it the DMA address space and two interrupt hooks, and maps
// its register container. Main loop and vCPU threads, big lock.

#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "base/async/timer.h"
#include "hw/usb/usb.h"
#include "machine/dma/dma.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct AddressSpace;
struct XhciCore;

inline constexpr char TYPE_XHCI[] = "base-xhci";
inline constexpr char TYPE_XHCI_PCI[] = "pci-xhci";
inline constexpr char TYPE_XHCI_SYSBUS[] = "sysbus-xhci";
inline constexpr char TYPE_NEC_XHCI[] = "nec-usb-xhci";
inline constexpr char TYPE_ZOVA_XHCI[] = "zova-xhci";

inline constexpr int XHCI_MAXPORTS_2 = 15;
inline constexpr int XHCI_MAXPORTS_3 = 15;
inline constexpr int XHCI_MAXPORTS = XHCI_MAXPORTS_2 + XHCI_MAXPORTS_3;
inline constexpr int XHCI_MAXSLOTS = 64;
inline constexpr int XHCI_MAXINTRS = 16;
inline constexpr int XHCI_LEN_REGS = 0x4000;
inline constexpr int EV_QUEUE = ((3 * 24) + 16) * XHCI_MAXSLOTS;

/// Bits of XhciCore::feature_flags.
enum : uint32_t {
    XHCI_FLAG_SS_FIRST = 1,
    XHCI_FLAG_FORCE_PCIE_ENDCAP = 2,
    XHCI_FLAG_ENABLE_STREAMS = 3,
};

enum TRBType : uint32_t {
    TRB_RESERVED = 0,
    TR_NORMAL,
    TR_SETUP,
    TR_DATA,
    TR_STATUS,
    TR_ISOCH,
    TR_LINK,
    TR_EVDATA,
    TR_NOOP,
    CR_ENABLE_SLOT,
    CR_DISABLE_SLOT,
    CR_ADDRESS_DEVICE,
    CR_CONFIGURE_ENDPOINT,
    CR_EVALUATE_CONTEXT,
    CR_RESET_ENDPOINT,
    CR_STOP_ENDPOINT,
    CR_SET_TR_DEQUEUE,
    CR_RESET_DEVICE,
    CR_FORCE_EVENT,
    CR_NEGOTIATE_BW,
    CR_SET_LATENCY_TOLERANCE,
    CR_GET_PORT_BANDWIDTH,
    CR_FORCE_HEADER,
    CR_NOOP,
    ER_TRANSFER = 32,
    ER_COMMAND_COMPLETE,
    ER_PORT_STATUS_CHANGE,
    ER_BANDWIDTH_REQUEST,
    ER_DOORBELL,
    ER_HOST_CONTROLLER,
    ER_DEVICE_NOTIFICATION,
    ER_MFINDEX_WRAP,
    CR_VENDOR_NEC_FIRMWARE_REVISION = 49,
    CR_VENDOR_NEC_CHALLENGE_RESPONSE = 50,
};
inline constexpr uint32_t ER_VENDOR_REPLY = 48;

enum TRBCCode : uint32_t {
    CC_INVALID = 0,
    CC_SUCCESS,
    CC_DATA_BUFFER_ERROR,
    CC_BABBLE_DETECTED,
    CC_USB_TRANSACTION_ERROR,
    CC_TRB_ERROR,
    CC_STALL_ERROR,
    CC_RESOURCE_ERROR,
    CC_BANDWIDTH_ERROR,
    CC_NO_SLOTS_ERROR,
    CC_INVALID_STREAM_TYPE_ERROR,
    CC_SLOT_NOT_ENABLED_ERROR,
    CC_EP_NOT_ENABLED_ERROR,
    CC_SHORT_PACKET,
    CC_RING_UNDERRUN,
    CC_RING_OVERRUN,
    CC_VF_ER_FULL,
    CC_PARAMETER_ERROR,
    CC_BANDWIDTH_OVERRUN,
    CC_CONTEXT_STATE_ERROR,
    CC_NO_PING_RESPONSE_ERROR,
    CC_EVENT_RING_FULL_ERROR,
    CC_INCOMPATIBLE_DEVICE_ERROR,
    CC_MISSED_SERVICE_ERROR,
    CC_COMMAND_RING_STOPPED,
    CC_COMMAND_ABORTED,
    CC_STOPPED,
    CC_STOPPED_LENGTH_INVALID,
    CC_MAX_EXIT_LATENCY_TOO_LARGE_ERROR = 29,
    CC_ISOCH_BUFFER_OVERRUN = 31,
    CC_EVENT_LOST_ERROR,
    CC_UNDEFINED_ERROR,
    CC_INVALID_STREAM_ID_ERROR,
    CC_SECONDARY_BANDWIDTH_ERROR,
    CC_SPLIT_TRANSACTION_ERROR,
};

enum EPType : uint32_t {
    ET_INVALID = 0,
    ET_ISO_OUT,
    ET_BULK_OUT,
    ET_INTR_OUT,
    ET_CONTROL,
    ET_ISO_IN,
    ET_BULK_IN,
    ET_INTR_IN
};

enum : uint32_t { EP_DISABLED = 0, EP_RUNNING, EP_HALTED, EP_STOPPED, EP_ERROR };

enum : uint32_t { SLOT_DISABLED = 0, SLOT_DEFAULT = 1, SLOT_ADDRESSED = 2, SLOT_CONFIGURED = 3 };

// TRB control bits.
inline constexpr uint32_t TRB_C = 1 << 0;
inline constexpr uint32_t TRB_TYPE_SHIFT = 10;
inline constexpr uint32_t TRB_TYPE_MASK = 0x3f;
inline constexpr uint32_t TRB_LK_TC = 1 << 1;
inline constexpr uint32_t TRB_TR_ISP = 1 << 2;
inline constexpr uint32_t TRB_TR_CH = 1 << 4;
inline constexpr uint32_t TRB_TR_IOC = 1 << 5;
inline constexpr uint32_t TRB_TR_IDT = 1 << 6;
inline constexpr uint32_t TRB_TR_DIR = 1 << 16;
inline constexpr uint32_t TRB_TR_FRAMEID_SHIFT = 20;
inline constexpr uint32_t TRB_TR_FRAMEID_MASK = 0x7ff;
inline constexpr uint32_t TRB_TR_SIA = 1u << 31;
inline constexpr uint32_t TRB_CR_BSR = 1 << 9;
inline constexpr uint32_t TRB_CR_DC = 1 << 9;
inline constexpr uint32_t TRB_EV_ED = 1 << 2;

inline constexpr uint32_t TRB_INTR_SHIFT = 22;
inline constexpr uint32_t TRB_INTR_MASK = 0x3ff;

struct XhciTrb {
    uint64_t parameter = 0;
    uint32_t status = 0;
    uint32_t control = 0;
    uint64_t addr = 0;
    bool ccs = false;
};

inline uint32_t trb_type(const XhciTrb* trb) { return (trb->control >> TRB_TYPE_SHIFT) & TRB_TYPE_MASK; }

struct XhciRing {
    uint64_t dequeue = 0;
    bool ccs = false;
};

struct XhciEvent {
    uint32_t type = 0;
    uint32_t ccode = 0;
    uint64_t ptr = 0;
    uint32_t length = 0;
    uint32_t flags = 0;
    uint8_t slotid = 0;
    uint8_t epid = 0;
};

struct XhciEpContext;
struct XhciStreamContext;

struct XhciTransfer {
    XhciEpContext* epctx = nullptr;
    USBPacket packet;
    SgList sg_list;
    bool async_pending = false;
    bool running_retry = false;
    bool done = false;
    bool wants_interrupt = false;
    uint32_t streamid = 0;
    bool is_in = false;
    bool is_iso = false;
    bool is_timed = false;
    uint32_t trb_total = 0;
    std::vector<XhciTrb> trbs;
    TRBCCode completion = CC_INVALID;
    uint64_t kick_mfindex = 0;
};

struct XhciStreamContext {
    uint64_t ctx_addr = 0;
    uint32_t sct = 0;
    XhciRing ring;
};

struct XhciEpContext {
    XhciCore* xhci = nullptr;
    unsigned slotid = 0;
    unsigned epid = 0;
    XhciRing ring;
    uint32_t transfer_count = 0;
    std::deque<std::unique_ptr<XhciTransfer>> transfers;
    XhciTransfer* retry = nullptr;
    EPType ep_type = ET_INVALID;
    uint64_t ctx_addr = 0;
    uint32_t max_psize = 0;
    uint32_t state = EP_DISABLED;
    uint32_t kick_active = 0;
    uint32_t max_pstreams = 0;
    bool lsa = false;
    uint32_t nr_pstreams = 0;
    std::vector<XhciStreamContext> pstreams;
    uint32_t interval = 0;
    uint64_t mfindex_last = 0;
    /// An isochronous TD went at `mfindex_last` and the ring has not run dry since: the next one follows it.
    bool iso_streaming = false;
    Timer kick_timer;
};

struct XhciSlot {
    bool enabled = false;
    bool addressed = false;
    uint16_t intr = 0;
    uint64_t ctx = 0;
    USBPort* uport = nullptr;
    std::unique_ptr<XhciEpContext> eps[31];
};

struct XhciPort {
    XhciCore* xhci = nullptr;
    USBPort* uport = nullptr;
    uint32_t portsc = 0;
    uint32_t portnr = 0;
    uint32_t speedmask = 0;
    char name[20] = {};
    MemoryRegion mem;
};

struct XhciIntr {
    uint32_t iman = 0;
    uint32_t imod = 0;
    uint32_t erstsz = 0;
    uint32_t erstba_low = 0;
    uint32_t erstba_high = 0;
    uint32_t erdp_low = 0;
    uint32_t erdp_high = 0;
    bool msix_used = false;
    bool er_pcs = false;
    uint64_t er_start = 0;
    uint32_t er_size = 0;
    uint32_t er_ep_idx = 0;
    // Kept only so that the saved state keeps its layout; they take no part in event delivery.
    bool er_full_unused = false;
    uint32_t ev_buffer_put = 0;
    uint32_t ev_buffer_get = 0;
    XhciEvent ev_buffer[EV_QUEUE];
};

struct XhciCore : Device {
    USBBus bus;
    MemoryRegion mem;
    MemoryRegion* dma_region = nullptr;
    AddressSpace* dma_space = nullptr;
    MemoryRegion mem_cap;
    MemoryRegion mem_oper;
    MemoryRegion mem_runtime;
    MemoryRegion mem_doorbell;

    uint32_t p2 = 4;
    uint32_t p3 = 4;
    uint32_t intr_count = 0;
    uint32_t numslots = 0;
    uint32_t feature_flags = 0;
    uint32_t pstreams_mask = 0;

    void (*intr_update_hook)(XhciCore* xhci, int n, bool enable) = nullptr;
    /// Returns true when the interrupt went out as a message, which clears the pending bit.
    bool (*intr_raise_hook)(XhciCore* xhci, int n, bool level) = nullptr;
    Device* host = nullptr;

    uint32_t usbcmd = 0;
    uint32_t usbsts = 0;
    uint32_t dnctrl = 0;
    uint32_t crcr_low = 0;
    uint32_t crcr_high = 0;
    uint32_t dcbaap_low = 0;
    uint32_t dcbaap_high = 0;
    uint32_t config = 0;

    USBPort root_ports[XHCI_MAXPORTS_2 > XHCI_MAXPORTS_3 ? XHCI_MAXPORTS_2 : XHCI_MAXPORTS_3];
    XhciPort ports[XHCI_MAXPORTS];
    XhciSlot slots[XHCI_MAXSLOTS];
    uint32_t numports = 0;

    int64_t mfindex_start = 0;
    Timer mfwrap_timer;
    XhciIntr intr[XHCI_MAXINTRS];

    XhciRing cmd_ring;
    bool nec_mode = false;
};

inline constexpr ObjectCast<XhciCore> XHCI{TYPE_XHCI};

extern const VMStateDescription vmstate_xhci;

/// Resets the controller as USBCMD.HCRST does; the wrappers' resets call it.
void xhci_device_reset(XhciCore* xhci);

// ---- Shared between the parts of the core ----

void xhci_event(XhciCore* xhci, XhciEvent* event, int v);
void xhci_interrupter_assert(XhciCore* xhci, int v);
void xhci_interrupter_refresh(XhciCore* xhci, int v);
void xhci_controller_error(XhciCore* xhci);
uint64_t xhci_mfindex_get(XhciCore* xhci);
/// Dwords between guest memory and a context buffer; false, with a controller error, when the access fails.
bool xhci_dma_read_u32s(XhciCore* xhci, uint64_t addr, uint32_t* buf, size_t len);
bool xhci_dma_write_u32s(XhciCore* xhci, uint64_t addr, const uint32_t* buf, size_t len);
XhciPort* xhci_port_of_usbport(XhciCore* xhci, USBPort* uport);
uint64_t xhci_addr64(uint32_t low, uint32_t high);
/// The name of a TRB type, for traces.
const char* xhci_trb_name(uint32_t type);

// Command ring and slots.
TRBType xhci_ring_fetch(XhciCore* xhci, XhciRing* ring, XhciTrb* trb, uint64_t* addr);
int xhci_ring_chain_length(XhciCore* xhci, const XhciRing* ring);
void xhci_drain_command_ring(XhciCore* xhci);
TRBCCode xhci_disable_slot(XhciCore* xhci, unsigned slotid);
void xhci_slot_forget_port(XhciCore* xhci, USBPort* uport);
void xhci_ep_write_state(XhciCore* xhci, XhciEpContext* epctx, XhciStreamContext* sctx, uint32_t state);
USBPort* xhci_usbport_by_route(XhciCore* xhci, const uint32_t* slot_ctx);
int usb_xhci_post_load(XhciCore* xhci, int version_id);

// Transfer rings.
void xhci_kick_ep(XhciCore* xhci, unsigned slotid, unsigned epid, unsigned streamid);
void xhci_kick_epctx(XhciEpContext* epctx, unsigned streamid);
void xhci_endpoint_wakeup(USBBus* bus, USBEndpoint* ep, unsigned stream);
void xhci_root_complete(USBPort* port, USBPacket* packet);
int xhci_ep_nuke_xfers(XhciCore* xhci, unsigned slotid, unsigned epid, TRBCCode report);
XhciStreamContext* xhci_find_stream(XhciEpContext* epctx, unsigned streamid, TRBCCode* cc_error);
USBEndpoint* xhci_ep_usb_endpoint(XhciEpContext* epctx);
void xhci_ep_kick_timer(XhciEpContext* epctx);

}  // namespace zova
