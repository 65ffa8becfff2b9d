// The VMware paravirtual SCSI adapter: a command register through which the guest describes request,
// completion and message rings in its memory, kick registers that make the adapter consume request descriptors,
// and a bottom half that writes completions back in the order the requests finished.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/bytes.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "hw/pci/pcie.h"
#include "hw/scsi/scsi.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"
#include "machine/dma/dma.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// The trace points of the adapter. The format strings fix the number and width of the arguments
// that the calls below pass, so an event and its callers have to change together.
ZOVA_TRACE_EVENT(pvscsi_state, "starting %s ...");
ZOVA_TRACE_EVENT(pvscsi_init_msi_fail, "failed to initialize MSI, error %d");
ZOVA_TRACE_EVENT(pvscsi_io_read, "regs[0x%lx] => 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_io_read_unknown, "unknown read from regs[0x%lx], size %u");
ZOVA_TRACE_EVENT(pvscsi_io_write, "regs[0x%lx] <= 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_io_write_unknown, "unknown write to regs[0x%lx], size %u, value 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_on_cmd_arrived, "command %s arrived");
ZOVA_TRACE_EVENT(pvscsi_on_cmd_unknown, "unknown command 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_on_cmd_unknown_data, "data for unknown command 0x%x");
ZOVA_TRACE_EVENT(pvscsi_on_cmd_noimpl, "unimplemented command %s ignored");
ZOVA_TRACE_EVENT(pvscsi_on_cmd_reset_dev, "resetting device target %u lun %d %p");
ZOVA_TRACE_EVENT(pvscsi_on_cmd_abort, "abort command for context 0x%lx target %u");
ZOVA_TRACE_EVENT(pvscsi_tx_rings_num_pages, "%s: %u pages");
ZOVA_TRACE_EVENT(pvscsi_tx_rings_ppn, "%s page number 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_ring_init_data, "request ring log2 %u, completion ring log2 %u");
ZOVA_TRACE_EVENT(pvscsi_ring_init_msg, "message ring log2 %u");
ZOVA_TRACE_EVENT(pvscsi_process_io, "descriptor at 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_process_req_descr, "command 0x%x, context 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_process_req_descr_unknown_device, "request for an absent device, context 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_process_req_descr_invalid_dir, "direction disagrees with the command, context 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_get_sg_list, "%d elements, %lu bytes");
ZOVA_TRACE_EVENT(pvscsi_get_next_sg_elem, "element with undefined flags 0x%x");
ZOVA_TRACE_EVENT(pvscsi_convert_sglist, "context 0x%lx element 0x%lx length %u");
ZOVA_TRACE_EVENT(pvscsi_complete_request, "context 0x%lx, host status 0x%x, SCSI status 0x%x");
ZOVA_TRACE_EVENT(pvscsi_command_complete_not_found, "no adapter request, tag 0x%x");
ZOVA_TRACE_EVENT(pvscsi_command_complete_data_run, "data over- or underrun");
ZOVA_TRACE_EVENT(pvscsi_command_complete_sense_len, "sense length %d");
ZOVA_TRACE_EVENT(pvscsi_cmp_ring_put, "completion at 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_ring_flush_cmp, "completion producer now %lu");
ZOVA_TRACE_EVENT(pvscsi_msg_ring_put, "message at 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_ring_flush_msg, "message producer now %lu");
ZOVA_TRACE_EVENT(pvscsi_update_irq_level, "raised %d, enabled 0x%lx, status 0x%lx");
ZOVA_TRACE_EVENT(pvscsi_update_irq_msi, "MSI sent");

inline constexpr char TYPE_PVSCSI[] = "pvscsi";

constexpr uint16_t PCI_VENDOR_ID_VMWARE = 0x15ad;
constexpr uint16_t PCI_DEVICE_ID_VMWARE_PVSCSI = 0x07c0;

// The 32 KiB behind BAR 0. The registers below end at 0x4018, and accesses to the rest of the
// region end in the unknown cases of pvscsi_io_read and pvscsi_io_write.
constexpr uint64_t PVSCSI_MEM_SPACE_SIZE = 0x8000;
constexpr uint8_t PVSCSI_MSI_OFFSET = 0x7c;
constexpr uint8_t PVSCSI_MSI_OFFSET_OLD = 0x50;
constexpr uint8_t PVSCSI_EXP_EP_OFFSET = 0x40;

// Offsets into BAR 0, matched by exact value, so an access to 0x0002 counts as unknown. Only the
// command status, interrupt status and interrupt mask registers can be read back; the others read
// as zero.
enum PvscsiReg : hwaddr {
    PVSCSI_REG_OFFSET_COMMAND = 0x0000,
    PVSCSI_REG_OFFSET_COMMAND_DATA = 0x0004,
    PVSCSI_REG_OFFSET_COMMAND_STATUS = 0x0008,
    PVSCSI_REG_OFFSET_INTR_STATUS = 0x100C,
    PVSCSI_REG_OFFSET_INTR_MASK = 0x2010,
    PVSCSI_REG_OFFSET_KICK_NON_RW_IO = 0x3014,
    PVSCSI_REG_OFFSET_DEBUG = 0x3018,
    PVSCSI_REG_OFFSET_KICK_RW_IO = 0x4018,
};

// The values index pvscsi_commands, so the numbers and the table order must stay in step.
// PVSCSI_CMD_FIRST is also the idle state between commands, and its handler reports failure.
enum PvscsiCommand : uint64_t {
    PVSCSI_CMD_FIRST = 0,
    PVSCSI_CMD_ADAPTER_RESET = 1,
    PVSCSI_CMD_ISSUE_SCSI = 2,
    PVSCSI_CMD_SETUP_RINGS = 3,
    PVSCSI_CMD_RESET_BUS = 4,
    PVSCSI_CMD_RESET_DEVICE = 5,
    PVSCSI_CMD_ABORT_CMD = 6,
    PVSCSI_CMD_CONFIG = 7,
    PVSCSI_CMD_SETUP_MSG_RING = 8,
    PVSCSI_CMD_DEVICE_UNPLUG = 9,
    PVSCSI_CMD_LAST = 10,
};

// Bits of both the interrupt status and the interrupt enable register; an interrupt is due while
// the two registers share a set bit.
constexpr uint64_t PVSCSI_INTR_CMPL_0 = 0x1;
constexpr uint64_t PVSCSI_INTR_MSG_0 = 0x4;

constexpr uint64_t PVSCSI_COMMAND_PROCESSING_SUCCEEDED = 0;
constexpr uint64_t PVSCSI_COMMAND_PROCESSING_FAILED = ~uint64_t(0);
// Stands in the status register while a command still waits for data words. It differs from the
// failure value in bit 0, so the two stay distinct in a four-byte read as well: 0xfffffffe against
// 0xffffffff.
constexpr uint64_t PVSCSI_COMMAND_NOT_ENOUGH_DATA = ~uint64_t(1);
/// What the message ring set-up answers, whether or not it could set the ring up.
constexpr uint64_t PVSCSI_MSG_RING_SETUP_ANSWER = 34;

constexpr uint32_t PVSCSI_FLAG_CMD_WITH_SG_LIST = 0x01;
constexpr uint32_t PVSCSI_FLAG_CMD_DIR_TOHOST = 0x08;
constexpr uint32_t PVSCSI_FLAG_CMD_DIR_TODEVICE = 0x10;
constexpr uint32_t PVSCSI_KNOWN_SG_FLAGS = 0x1f;

enum PvscsiHostStatus : uint16_t {
    BTSTAT_SUCCESS = 0x00,
    BTSTAT_SELTIMEO = 0x11,
    BTSTAT_DATARUN = 0x12,
    BTSTAT_LUNMISMATCH = 0x17,
    BTSTAT_INVPARAM = 0x1d,
    BTSTAT_SENTRST = 0x22,
    BTSTAT_BUSRESET = 0x25,
    BTSTAT_ABORTQUEUE = 0x26,
    BTSTAT_HASOFTWARE = 0x27,
};

enum PvscsiMsgType : uint32_t { PVSCSI_MSG_DEV_ADDED = 0, PVSCSI_MSG_DEV_REMOVED = 1 };

// The two page limits size both the page tables in PVSCSIRingInfo and the arrays inside the
// command descriptors, so another value would change the layout that the guest writes.
constexpr unsigned PVSCSI_SETUP_RINGS_MAX_NUM_PAGES = 32;
constexpr unsigned PVSCSI_SETUP_MSG_RING_MAX_NUM_PAGES = 16;
constexpr unsigned PVSCSI_MAX_DEVS = 64;
// Room for the longest command data, the ring set-up: 528 bytes are exactly 132 words.
constexpr unsigned PVSCSI_MAX_CMD_DATA_WORDS = 132;
constexpr unsigned PVSCSI_MAX_SG_ELEM = 2048;
/// A producer further ahead than this is taken for garbage, not for a full ring.
constexpr uint32_t PVSCSI_MAX_PENDING = 1024;

constexpr hwaddr PAGE_SIZE = 4096;
// A page holds 32 requests, 128 completions or 32 messages. Ring indices are split with these
// counts: the quotient picks the page, the remainder the slot. The literal sizes must match the
// asserted descriptor sizes below.
constexpr unsigned REQ_PER_PAGE = PAGE_SIZE / 128;
constexpr unsigned CMP_PER_PAGE = PAGE_SIZE / 32;
constexpr unsigned MSG_PER_PAGE = PAGE_SIZE / 128;

// Bit numbers for compat(), not masks; the properties "x-old-pci-configuration" and
// "x-disable-pcie" set them.
enum CompatBit { PVSCSI_COMPAT_OLD_PCI_CONFIGURATION_BIT = 0, PVSCSI_COMPAT_DISABLE_PCIE_BIT = 1 };

// ---- Guest-memory layouts ----

struct RingsState {
    // Producer and consumer indices count on without wrapping at the ring size; a slot number
    // comes from masking them. Each log2 field tells the driver how many entries the device really
    // uses.
    le32 req_prod_idx;
    le32 req_cons_idx;
    le32 req_num_entries_log2;
    le32 cmp_prod_idx;
    le32 cmp_cons_idx;
    le32 cmp_num_entries_log2;
    // Puts the message ring's fields at byte 128, as the assertion below checks.
    uint8_t pad[104];
    le32 msg_prod_idx;
    le32 msg_cons_idx;
    le32 msg_num_entries_log2;
};
static_assert(offsetof(RingsState, msg_prod_idx) == 128 && sizeof(RingsState) == 140);

// One slot of the request ring, as the driver fills it. data_addr points at the data itself, or at
// an array of SgElement when PVSCSI_FLAG_CMD_WITH_SG_LIST is set.
struct RingReqDesc {
    le64 context;
    le64 data_addr;
    le64 data_len;
    le64 sense_addr;
    le32 sense_len;
    le32 flags;
    uint8_t cdb[16];
    uint8_t cdb_len;
    uint8_t lun[8];
    uint8_t tag;
    uint8_t bus;
    uint8_t target;
    uint8_t vcpu_hint;
    uint8_t unused[59];
};
static_assert(sizeof(RingReqDesc) == 128 && offsetof(RingReqDesc, lun) == 57 && offsetof(RingReqDesc, target) == 67);

// One slot of the completion ring. The context is copied from the request, and is how the driver
// recognises which request ended, since requests may finish in another order than they were
// queued.
struct RingCmpDesc {
    le64 context;
    le64 data_len;
    le32 sense_len;
    le16 host_status;
    le16 scsi_status;
    le32 pad[2];
};
static_assert(sizeof(RingCmpDesc) == 32);

struct RingMsgDesc {
    le32 type;
    le32 bus;
    le32 target;
    uint8_t lun[8];
    le32 pad[27];
};
static_assert(sizeof(RingMsgDesc) == 128);

// One entry of a guest scatter-gather array. The array carries no count: pvscsi_convert_sglist
// reads on until the descriptor's data_len is covered or its element limit is reached.
struct SgElement {
    le64 addr;
    le32 length;
    le32 flags;
};
static_assert(sizeof(SgElement) == 16);

// The data words of the ring set-up. Pages are given as page numbers, which become addresses by a
// shift of 12: page number 0x1234 is address 0x1234000.
struct CmdDescSetupRings {
    le32 req_ring_num_pages;
    le32 cmp_ring_num_pages;
    le64 rings_state_ppn;
    le64 req_ring_ppns[PVSCSI_SETUP_RINGS_MAX_NUM_PAGES];
    le64 cmp_ring_ppns[PVSCSI_SETUP_RINGS_MAX_NUM_PAGES];
};
static_assert(sizeof(CmdDescSetupRings) == 528);

struct CmdDescResetDevice {
    le32 target;
    uint8_t lun[8];
};
static_assert(sizeof(CmdDescResetDevice) == 12);

// A request is found by its context alone; the target serves the trace only.
struct CmdDescAbortCmd {
    le64 context;
    le32 target;
    le32 pad;
};
static_assert(sizeof(CmdDescAbortCmd) == 16);

struct CmdDescSetupMsgRing {
    le32 num_pages;
    le32 pad;
    le64 ring_ppns[PVSCSI_SETUP_MSG_RING_MAX_NUM_PAGES];
};
static_assert(sizeof(CmdDescSetupMsgRing) == 136);

// ---- State ----

struct PVSCSIState;

// The position in a guest scatter-gather array: elem_addr is the next element to read, while
// data_addr and resid describe what is left of the element read last.
struct PVSCSISGState {
    hwaddr elem_addr = 0;
    hwaddr data_addr = 0;
    uint32_t resid = 0;
};

// One guest request from its descriptor to its completion. It holds a reference to its SCSI
// request and owns a scatter-gather list, so a copy would release both twice.
struct PVSCSIRequest {
    PVSCSIRequest() = default;
    PVSCSIRequest(const PVSCSIRequest&) = delete;
    PVSCSIRequest& operator=(const PVSCSIRequest&) = delete;
    /// A request that goes before its SCSI request ended (an adapter reset) leaves it to run on without us.
    ~PVSCSIRequest() {
        // pvscsi_complete_request clears sreq, so this runs for requests that are still pending.
        // With hba_private cleared first, the complete, fail and cancel callbacks find null and
        // return instead of reaching a destroyed object.
        if (sreq) {
            sreq->hba_private = nullptr;
            scsi_req_unref(sreq);
        }
        if (sgl.dev) {
            sglist_destroy(&sgl);
        }
    }

    SCSIRequest* sreq = nullptr;
    PVSCSIState* dev = nullptr;
    uint8_t sense_key = 0;
    // Set once by pvscsi_complete_request, when the request moves to the completion queue. It
    // makes a late cancel harmless, as pvscsi_request_cancelled returns on it.
    uint8_t completed = 0;
    int lun = 0;
    SgList sgl;
    PVSCSISGState sg;
    RingReqDesc req{};
    RingCmpDesc cmp{};
};

/// Requests in the order they came, each owned by the queue that holds it.
using PVSCSIRequestQueue = std::list<std::unique_ptr<PVSCSIRequest>>;

// The device's own copy of the ring geometry. Once set up, masks and page addresses are taken from
// here, not from guest memory, so the driver cannot move an index outside the tables by rewriting
// the shared state.
struct PVSCSIRingInfo {
    uint64_t rs_pa = 0;
    uint32_t txr_len_mask = 0;
    uint32_t rxr_len_mask = 0;
    uint32_t msg_len_mask = 0;
    uint64_t req_ring_pages_pa[PVSCSI_SETUP_RINGS_MAX_NUM_PAGES] = {};
    uint64_t cmp_ring_pages_pa[PVSCSI_SETUP_RINGS_MAX_NUM_PAGES] = {};
    uint64_t msg_ring_pages_pa[PVSCSI_SETUP_MSG_RING_MAX_NUM_PAGES] = {};
    // Free-running counts of consumed requests and of written completions and messages. They are
    // masked for a slot and cut to 32 bits for the shared indices.
    uint64_t consumed_ptr = 0;
    uint64_t filled_cmp_ptr = 0;
    uint64_t filled_msg_ptr = 0;
};

// The adapter. A request descriptor becomes an entry of pending_queue, moves to completion_queue
// when the SCSI layer ends it, and is freed once completion_worker has written its completion to
// the ring.
struct PVSCSIState : PCIDevice {
    MemoryRegion io_space;
    SCSIBus bus;
    BottomHalfPtr completion_worker;
    PVSCSIRequestQueue pending_queue;
    PVSCSIRequestQueue completion_queue;
    uint64_t reg_interrupt_status = 0;
    uint64_t reg_interrupt_enabled = 0;
    uint64_t reg_command_status = 0;
    uint64_t curr_cmd = 0;
    // Counts the 32-bit words gathered for curr_cmd. It goes back to zero whenever a handler has
    // run or a new command number arrives.
    uint32_t curr_cmd_data_cntr = 0;
    uint32_t curr_cmd_data[PVSCSI_MAX_CMD_DATA_WORDS] = {};
    uint8_t rings_info_valid = 0;
    uint8_t msg_ring_info_valid = 0;
    uint8_t use_msg = 1;
    uint8_t msi_used = 0;
    PVSCSIRingInfo rings;
    // Above zero while the adapter itself resets its bus or a device. Cancelled requests then
    // report a bus reset instead of an abort.
    uint32_t resetting = 0;
    uint32_t compat_flags = 0;
};

struct PVSCSIClass : PCIDeviceClass {
    DeviceRealize parent_dc_realize = nullptr;
};

inline constexpr ObjectCast<PVSCSIState> PVSCSI{TYPE_PVSCSI};

[[maybe_unused]] inline constexpr ClassCast<PVSCSIClass> PVSCSI_CLASS{TYPE_PVSCSI};

inline constexpr ClassOf<PVSCSIClass> PVSCSI_GET_CLASS{TYPE_PVSCSI};

bool compat(const PVSCSIState* s, unsigned bit) { return (s->compat_flags >> bit) & 1; }

// ---- Guest memory ----

template <class T>
T guest_read(hwaddr addr) {
    // Starts at zero, so bytes that the access leaves unwritten read as zero rather than as stack
    // contents.
    T value{};
    address_space_read_bytes(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, bytes_of(value));
    return value;
}

template <class T>
void guest_write(hwaddr addr, const T& value) {
    address_space_write(&system_address_space, addr, MEMTXATTRS_UNSPECIFIED, bytes_of(value));
}

// Both helpers address one 32-bit field of the shared rings state by its offset, and convert
// between host order and the little-endian layout. They depend on rs_pa, so the rings must be set
// up first.
uint32_t rs_read(PVSCSIState* s, size_t offset) { return guest_read<le32>(s->rings.rs_pa + offset); }
void rs_write(PVSCSIState* s, size_t offset, uint32_t value) { guest_write(s->rings.rs_pa + offset, le32(value)); }

/// The size of a ring as the device uses it and tells the driver: the index mask and its log2.
struct RingSize {
    uint32_t mask;
    uint32_t log2;
};

/// The size of a ring over `entries` slots (at least one): the largest power of two of them, so that every index
/// lies in a page that the driver gave. Rounded up, a count of pages that is no power of two would send completions
/// through the unset page addresses past them, to address zero.
RingSize ring_size(uint32_t entries) {
    // Three request pages give 96 slots: bit_width(96) is 7, so log2 is 6 and the mask 63, and the
    // third page stays unused. With zero entries the subtraction would wrap, which is why callers
    // refuse zero pages.
    const auto log2 = uint32_t(std::bit_width(entries) - 1);
    return {uint32_t((uint64_t(1) << log2) - 1), log2};
}

// ---- Interrupts ----

void pvscsi_update_irq_status(PVSCSIState* s) {
    const bool should_raise = (s->reg_interrupt_enabled & s->reg_interrupt_status) != 0;
    trace_pvscsi_update_irq_level(should_raise, s->reg_interrupt_enabled, s->reg_interrupt_status);
    // A message is sent for each call that finds an enabled cause, and none when the cause goes
    // away, so this path returns before the level-triggered pin is touched.
    if (s->msi_used && msi_enabled(s)) {
        if (should_raise) {
            trace_pvscsi_update_irq_msi();
            msi_notify(s, 0);
        }
        return;
    }
    // The pin follows the level in both directions: clearing the last enabled status bit, or
    // masking it, lowers the line here.
    pci_set_irq(s, should_raise);
}

// ---- Completion ----

void pvscsi_process_completion_queue(PVSCSIState* s) {
    bool written = false;
    while (!s->completion_queue.empty()) {
        // Ownership moves out of the queue into this loop turn, so the request is freed right
        // after its completion has been copied to the guest.
        const std::unique_ptr<PVSCSIRequest> r = std::move(s->completion_queue.front());
        s->completion_queue.pop_front();
        // With a mask of 255 and a count of 130, the index is 130: page 1, slot 2, that is 64
        // bytes into the second page.
        const uint64_t index = s->rings.filled_cmp_ptr++ & s->rings.rxr_len_mask;
        const hwaddr addr =
            s->rings.cmp_ring_pages_pa[index / CMP_PER_PAGE] + (index % CMP_PER_PAGE) * sizeof(RingCmpDesc);
        trace_pvscsi_cmp_ring_put(addr);
        guest_write(addr, r->cmp);
        written = true;
    }
    // The index and the interrupt cover the whole batch. The index follows the descriptors because
    // it tells the driver how far it may read, and an empty queue raises no interrupt.
    if (written) {
        rs_write(s, offsetof(RingsState, cmp_prod_idx), uint32_t(s->rings.filled_cmp_ptr));
        trace_pvscsi_ring_flush_cmp(s->rings.filled_cmp_ptr);
        s->reg_interrupt_status |= PVSCSI_INTR_CMPL_0;
        pvscsi_update_irq_status(s);
    }
}

// A set dev marks a list that pvscsi_build_sglist has initialised. Requests turned away earlier,
// such as those for an absent target, have nothing to destroy.
void pvscsi_destroy_sglist(PVSCSIRequest* r) {
    if (r->sgl.dev) {
        sglist_destroy(&r->sgl);
    }
}

// Ends a request: drops the SCSI request, moves the entry to the completion queue and schedules
// the worker. The caller must have filled r->cmp, and the request must still be in pending_queue;
// either assertion fires on a second completion.
void pvscsi_complete_request(PVSCSIState* s, PVSCSIRequest* r) {
    assert(!r->completed);
    trace_pvscsi_complete_request(r->cmp.context, r->cmp.host_status, r->cmp.scsi_status);
    if (r->sreq) {
        scsi_req_unref(r->sreq);
        r->sreq = nullptr;
    }
    r->completed = 1;
    const auto it = std::find_if(s->pending_queue.begin(), s->pending_queue.end(),
                                 [r](const std::unique_ptr<PVSCSIRequest>& p) { return p.get() == r; });
    assert(it != s->pending_queue.end());
    // Splicing relinks the list node without moving the object, so r stays valid until the worker
    // takes it. Appending at the end keeps the order in which requests finished.
    s->completion_queue.splice(s->completion_queue.end(), s->pending_queue, it);
    bh_schedule(s->completion_worker);
}

// Copies sense data to the guest, cut to the room that the descriptor offers: with 96 bytes
// offered and 18 present, 18 are written and reported. An offer of zero writes nothing.
void pvscsi_write_sense(PVSCSIRequest* r, const uint8_t* sense, int len) {
    r->cmp.sense_len = std::min<uint32_t>(r->req.sense_len, uint32_t(len));
    // Bit 1 of the response code tells the formats apart: descriptor sense (0x72) keeps its key in
    // byte 1, fixed sense (0x70) in byte 2.
    r->sense_key = (sense[0] & 0x2) ? sense[1] : sense[2];
    address_space_write(&system_address_space, r->req.sense_addr, MEMTXATTRS_UNSPECIFIED,
                        std::span(sense, r->cmp.sense_len));
}

// Called by the SCSI bus when a command has run, with the number of bytes it fell short. The
// request is filled in here and reaches the guest later, through pvscsi_complete_request and the
// worker.
void pvscsi_command_complete(SCSIRequest* req, size_t resid) {
    auto* r = static_cast<PVSCSIRequest*>(req->hba_private);
    if (!r) {
        trace_pvscsi_command_complete_not_found(req->tag);
        return;
    }
    // The disk's residual is what it moved short of the command; a buffer longer than what moved is a data run too.
    const uint64_t moved = req->cmd.xfer - std::min<uint64_t>(resid, req->cmd.xfer);
    // A command for 4096 bytes with a residual of 0 moved 4096. If the descriptor offered 8192,
    // this is still a data run, and so is any nonzero residual.
    if (resid || r->req.data_len > moved) {
        // The disk moved less, or more, than the descriptor's length.
        trace_pvscsi_command_complete_data_run();
        r->cmp.host_status = BTSTAT_DATARUN;
    }
    r->cmp.scsi_status = uint16_t(req->status);
    if (r->cmp.scsi_status == CHECK_CONDITION) {
        // The sense has to be fetched before pvscsi_complete_request, which gives up the reference
        // to the SCSI request.
        uint8_t sense[SCSI_SENSE_BUF_SIZE] = {};
        const int sense_len = scsi_req_get_sense(r->sreq, sense, sizeof sense);
        trace_pvscsi_command_complete_sense_len(sense_len);
        pvscsi_write_sense(r, sense, sense_len);
    }
    pvscsi_destroy_sglist(r);
    pvscsi_complete_request(r->dev, r);
}

// Called when the command failed below the SCSI level, so there is no status from a device. The
// host status is translated to the adapter's codes, and whatever has no counterpart becomes
// BTSTAT_HASOFTWARE.
void pvscsi_command_failed(SCSIRequest* req) {
    auto* r = static_cast<PVSCSIRequest*>(req->hba_private);
    if (!r) {
        trace_pvscsi_command_complete_not_found(req->tag);
        return;
    }
    switch (req->host_status) {
    case SCSI_HOST_NO_LUN: r->cmp.host_status = BTSTAT_LUNMISMATCH; break;
    case SCSI_HOST_BUSY: r->cmp.host_status = BTSTAT_ABORTQUEUE; break;
    case SCSI_HOST_TIME_OUT:
    case SCSI_HOST_ABORTED: r->cmp.host_status = BTSTAT_SENTRST; break;
    case SCSI_HOST_BAD_RESPONSE: r->cmp.host_status = BTSTAT_SELTIMEO; break;
    case SCSI_HOST_RESET: r->cmp.host_status = BTSTAT_BUSRESET; break;
    default: r->cmp.host_status = BTSTAT_HASOFTWARE; break;
    }
    // The failure is told by the host status alone; the SCSI status stays GOOD because no target
    // answered.
    r->cmp.scsi_status = GOOD;
    pvscsi_destroy_sglist(r);
    pvscsi_complete_request(r->dev, r);
}

// Ends a cancelled request like any other, so the guest still gets a completion for it. The host
// status tells a reset by the adapter from an abort.
void pvscsi_request_cancelled(SCSIRequest* req) {
    auto* r = static_cast<PVSCSIRequest*>(req->hba_private);
    if (!r || r->completed) {
        return;
    }
    r->cmp.host_status = r->dev->resetting ? BTSTAT_BUSRESET : BTSTAT_ABORTQUEUE;
    pvscsi_destroy_sglist(r);
    pvscsi_complete_request(r->dev, r);
}

// Lends the bus the request's own list, built before the command was enqueued and kept until the
// request ends.
SgList* pvscsi_get_sg_list(SCSIRequest* req) {
    auto* r = static_cast<PVSCSIRequest*>(req->hba_private);
    trace_pvscsi_get_sg_list(r->sgl.count, r->sgl.size);
    return &r->sgl;
}

// ---- Requests ----

/// Walks the guest's SG elements into the list, reading no more than the element limit.
void pvscsi_convert_sglist(PVSCSIRequest* r) {
    // Elements are counted as they are read, not as they are used, so a chain of empty elements
    // cannot hold the loop. If the limit of 2048 comes first, the list ends up shorter than
    // data_len.
    uint64_t remaining = r->req.data_len;
    unsigned elements = 0;
    while (remaining > 0 && elements < PVSCSI_MAX_SG_ELEM) {
        // Loads the next element once the current one is used up; zero-length elements are skipped
        // here, and each counts toward the limit.
        while (r->sg.resid == 0 && elements < PVSCSI_MAX_SG_ELEM) {
            const auto elem = guest_read<SgElement>(r->sg.elem_addr);
            elements++;
            // Unknown flags are traced, and the element is used all the same.
            if (elem.flags & ~PVSCSI_KNOWN_SG_FLAGS) {
                trace_pvscsi_get_next_sg_elem(elem.flags);
            }
            r->sg.elem_addr += sizeof(SgElement);
            r->sg.data_addr = elem.addr;
            r->sg.resid = elem.length;
            trace_pvscsi_convert_sglist(r->req.context, elem.addr, elem.length);
        }
        // For data_len 6000 over two elements of 4096 bytes, the pieces are 4096 and then 1904;
        // what is left of the second element is not used.
        const uint64_t chunk = std::min<uint64_t>(remaining, r->sg.resid);
        if (chunk) {
            sglist_append(&r->sgl, r->sg.data_addr, chunk);
        }
        r->sg.data_addr += chunk;
        r->sg.resid -= uint32_t(chunk);
        remaining -= chunk;
    }
}

// Prepares the list for either form of data address. It is initialised even when there is no data,
// so the bus gets a valid, empty list.
void pvscsi_build_sglist(PVSCSIState* s, PVSCSIRequest* r) {
    sglist_init(&r->sgl, s, 1, pci_get_address_space(s));
    if (r->req.flags & PVSCSI_FLAG_CMD_WITH_SG_LIST) {
        pvscsi_convert_sglist(r);
    } else if (r->req.data_len) {
        sglist_append(&r->sgl, r->req.data_addr, r->req.data_len);
    }
}

// Finds the device for an eight-byte LUN, of which only byte 1 may be nonzero: 00 03 00... is LUN
// 3, while 40 01 00... finds nothing. On that refusal lun_out is left alone, so callers set it to
// zero beforehand.
SCSIDevice* pvscsi_device_find(PVSCSIState* s, int channel, unsigned target, const uint8_t* lun, int* lun_out) {
    for (unsigned i = 0; i < 8; i++) {
        if (i != 1 && lun[i]) {
            return nullptr;
        }
    }
    *lun_out = lun[1];
    // The reset command passes a full 32-bit target, so the bound is checked before the conversion
    // to int.
    if (target > PVSCSI_MAX_DEVS) {
        return nullptr;
    }
    return scsi_device_find(&s->bus, channel, int(target), lun[1]);
}

// Turns one descriptor into a running SCSI request. The entry joins pending_queue before anything
// can fail, because pvscsi_complete_request looks for it there, and the early refusals below
// complete through the same path.
void pvscsi_process_request_descriptor(PVSCSIState* s, const RingReqDesc& descr) {
    PVSCSIRequest* r = s->pending_queue.emplace_back(std::make_unique<PVSCSIRequest>()).get();
    r->dev = s;
    r->req = descr;
    r->cmp.context = descr.context;

    SCSIDevice* d = pvscsi_device_find(s, descr.bus, descr.target, descr.lun, &r->lun);
    trace_pvscsi_process_req_descr(descr.cdb[0], descr.context);
    if (!d) {
        r->cmp.host_status = BTSTAT_SELTIMEO;
        trace_pvscsi_process_req_descr_unknown_device(descr.context);
        pvscsi_complete_request(s, r);
        return;
    }
    if (descr.flags & PVSCSI_FLAG_CMD_WITH_SG_LIST) {
        r->sg.elem_addr = descr.data_addr;
    }
    // The guest states the CDB length in a byte, up to 255, while the descriptor holds 16 bytes of
    // CDB.
    const size_t cdb_len = std::min<size_t>(descr.cdb_len, sizeof descr.cdb);
    r->sreq = scsi_req_new(d, uint32_t(descr.context), uint32_t(r->lun), descr.cdb, cdb_len, r);
    // Only a flag that contradicts the parsed command is refused. A read with no direction flag
    // passes, and so does a command without data whatever its flags say.
    if ((r->sreq->cmd.mode == SCSI_XFER_FROM_DEV && (descr.flags & PVSCSI_FLAG_CMD_DIR_TODEVICE)) ||
        (r->sreq->cmd.mode == SCSI_XFER_TO_DEV && (descr.flags & PVSCSI_FLAG_CMD_DIR_TOHOST))) {
        r->cmp.host_status = BTSTAT_INVPARAM;
        trace_pvscsi_process_req_descr_invalid_dir(descr.context);
        // The request never ran, so the bus has nothing to tell about it.
        r->sreq->hba_private = nullptr;
        pvscsi_complete_request(s, r);
        return;
    }
    pvscsi_build_sglist(s, r);
    // A nonzero result means that there is data to move, and continuing starts the transfer. With
    // zero the request may already have completed inside the call and cleared r->sreq, so r is not
    // touched then.
    if (scsi_req_enqueue(r->sreq) != 0) {
        scsi_req_continue(r->sreq);
    }
}

void pvscsi_process_io(PVSCSIState* s) {
    // The producer index is read once per kick, so descriptors added while the loop runs wait for
    // the next kick.
    const uint32_t prod = rs_read(s, offsetof(RingsState, req_prod_idx));
    // The unsigned 32-bit difference survives the wrap: a producer of 3 against a consumer of
    // 0xfffffffe gives 5 requests. A difference of 1024 or more runs none of them.
    while (prod != uint32_t(s->rings.consumed_ptr) &&
           uint32_t(prod - uint32_t(s->rings.consumed_ptr)) < PVSCSI_MAX_PENDING) {
        const uint64_t index = s->rings.consumed_ptr & s->rings.txr_len_mask;
        s->rings.consumed_ptr++;
        const hwaddr page = s->rings.req_ring_pages_pa[index / REQ_PER_PAGE];
        // A page address of zero counts as not set up and ends the loop. The slot has been counted
        // as consumed by then.
        if (!page) {
            break;
        }
        const hwaddr addr = page + (index % REQ_PER_PAGE) * sizeof(RingReqDesc);
        trace_pvscsi_process_io(addr);
        pvscsi_process_request_descriptor(s, guest_read<RingReqDesc>(addr));
    }
    // Tells the driver how many slots it can use again. The descriptors were copied into the
    // requests, so their slots need not outlive this call.
    rs_write(s, offsetof(RingsState, req_cons_idx), uint32_t(s->rings.consumed_ptr));
}

// ---- Messages ----

void pvscsi_send_msg(PVSCSIState* s, SCSIDevice* dev, PvscsiMsgType type) {
    // Until the guest has set up a message ring there is nowhere to write, and the event is
    // dropped without an interrupt.
    if (!s->msg_ring_info_valid) {
        return;
    }
    const uint32_t prod = rs_read(s, offsetof(RingsState, msg_prod_idx));
    const uint32_t cons = rs_read(s, offsetof(RingsState, msg_cons_idx));
    // For a ring of 32 slots the mask is 31, so a difference of 32 means full. The subtraction is
    // unsigned, and so holds when the indices wrap.
    if (uint32_t(prod - cons) >= s->rings.msg_len_mask + 1) {
        return;  // The ring is full and the message is lost, as on the real adapter.
    }
    RingMsgDesc msg{};
    msg.type = type;
    msg.bus = dev->channel;
    msg.target = dev->id;
    // Uses the same LUN form that pvscsi_device_find accepts: the number in byte 1 and zeros
    // elsewhere.
    msg.lun[1] = uint8_t(dev->lun);
    const uint64_t index = s->rings.filled_msg_ptr++ & s->rings.msg_len_mask;
    const hwaddr addr = s->rings.msg_ring_pages_pa[index / MSG_PER_PAGE] + (index % MSG_PER_PAGE) * sizeof msg;
    trace_pvscsi_msg_ring_put(addr);
    guest_write(addr, msg);
    rs_write(s, offsetof(RingsState, msg_prod_idx), uint32_t(s->rings.filled_msg_ptr));
    trace_pvscsi_ring_flush_msg(s->rings.filled_msg_ptr);
    s->reg_interrupt_status |= PVSCSI_INTR_MSG_0;
    pvscsi_update_irq_status(s);
}

void pvscsi_hotplug(Object* handler, Device* dev, Error**) {
    pvscsi_send_msg(PVSCSI(handler), SCSI_DEVICE(dev), PVSCSI_MSG_DEV_ADDED);
}

// The message comes first, because it reads the device's channel, id and LUN, and the call after
// it takes the device away.
void pvscsi_hot_unplug(Object* handler, Device* dev, Error** errp) {
    pvscsi_send_msg(PVSCSI(handler), SCSI_DEVICE(dev), PVSCSI_MSG_DEV_REMOVED);
    zdev_simple_unplug_cb(handler, dev, errp);
}

// ---- Commands ----

void pvscsi_reset_state(PVSCSIState* s) {
    // Returns to the state before any set-up, with the rings forgotten. Completions still queued
    // are dropped unwritten, so a caller that wants them delivered must run
    // pvscsi_process_completion_queue first. The interrupt mask is kept.
    s->curr_cmd = PVSCSI_CMD_FIRST;
    s->curr_cmd_data_cntr = 0;
    s->reg_command_status = PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
    s->reg_interrupt_status = 0;
    s->rings = PVSCSIRingInfo{};
    s->rings_info_valid = 0;
    s->msg_ring_info_valid = 0;
    // The bus cancels every request when it resets, so one still pending has a request that outlives us.
    s->pending_queue.clear();
    s->completion_queue.clear();
}

// The order matters: the bus reset cancels requests, which fills the completion queue; the queue
// is then written out at once, while the ring addresses are still known; only then is the state
// cleared.
void pvscsi_reset_adapter(PVSCSIState* s) {
    s->resetting++;
    bus_cold_reset(&s->bus);
    s->resetting--;
    pvscsi_process_completion_queue(s);
    pvscsi_reset_state(s);
}

// Copies the gathered words into a descriptor type. Command processing calls a handler only when
// the table's data_size has arrived, so that size must cover the type read here.
template <class T>
T cmd_data(const PVSCSIState* s) {
    static_assert(sizeof(T) <= sizeof s->curr_cmd_data);
    T value;
    std::memcpy(&value, s->curr_cmd_data, sizeof value);
    return value;
}

uint64_t pvscsi_on_cmd_unknown(PVSCSIState* s) {
    trace_pvscsi_on_cmd_unknown_data(s->curr_cmd_data[0]);
    return PVSCSI_COMMAND_PROCESSING_FAILED;
}

uint64_t pvscsi_on_cmd_adapter_reset(PVSCSIState* s) {
    trace_pvscsi_on_cmd_arrived("PVSCSI_CMD_ADAPTER_RESET");
    pvscsi_reset_adapter(s);
    return PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
}

uint64_t pvscsi_on_issue_scsi(PVSCSIState*) {
    trace_pvscsi_on_cmd_noimpl("PVSCSI_CMD_ISSUE_SCSI");
    return PVSCSI_COMMAND_PROCESSING_FAILED;
}

// Takes over the request and completion rings. Page counts are checked before any state changes,
// so a refused command leaves earlier rings in use.
uint64_t pvscsi_on_cmd_setup_rings(PVSCSIState* s) {
    const auto rc = cmd_data<CmdDescSetupRings>(s);
    trace_pvscsi_on_cmd_arrived("PVSCSI_CMD_SETUP_RINGS");
    const uint32_t req_pages = rc.req_ring_num_pages;
    const uint32_t cmp_pages = rc.cmp_ring_num_pages;
    if (!req_pages || req_pages > PVSCSI_SETUP_RINGS_MAX_NUM_PAGES || !cmp_pages ||
        cmp_pages > PVSCSI_SETUP_RINGS_MAX_NUM_PAGES) {
        return PVSCSI_COMMAND_PROCESSING_FAILED;
    }
    trace_pvscsi_tx_rings_num_pages("Request Ring", req_pages);
    trace_pvscsi_tx_rings_num_pages("Confirm Ring", cmp_pages);
    trace_pvscsi_tx_rings_ppn("Rings State", rc.rings_state_ppn);

    PVSCSIRingInfo& m = s->rings;
    const RingSize txr = ring_size(req_pages * REQ_PER_PAGE);
    const RingSize rxr = ring_size(cmp_pages * CMP_PER_PAGE);
    m.rs_pa = uint64_t(rc.rings_state_ppn) << 12;
    m.txr_len_mask = txr.mask;
    m.rxr_len_mask = rxr.mask;
    m.consumed_ptr = 0;
    m.filled_cmp_ptr = 0;
    // Table entries past the new count keep what an earlier set-up left there; the masks, rounded
    // down to the pages given, never reach them.
    for (uint32_t i = 0; i < req_pages; i++) {
        m.req_ring_pages_pa[i] = uint64_t(rc.req_ring_ppns[i]) << 12;
        trace_pvscsi_tx_rings_ppn("Request Ring", rc.req_ring_ppns[i]);
    }
    for (uint32_t i = 0; i < cmp_pages; i++) {
        m.cmp_ring_pages_pa[i] = uint64_t(rc.cmp_ring_ppns[i]) << 12;
        trace_pvscsi_tx_rings_ppn("Confirm Ring", rc.cmp_ring_ppns[i]);
    }
    // The shared indices start at zero together with the device's own counters above; if they
    // disagreed, the first kick would see requests that were never queued.
    rs_write(s, offsetof(RingsState, req_prod_idx), 0);
    rs_write(s, offsetof(RingsState, req_cons_idx), 0);
    rs_write(s, offsetof(RingsState, req_num_entries_log2), txr.log2);
    rs_write(s, offsetof(RingsState, cmp_prod_idx), 0);
    rs_write(s, offsetof(RingsState, cmp_cons_idx), 0);
    rs_write(s, offsetof(RingsState, cmp_num_entries_log2), rxr.log2);
    trace_pvscsi_ring_init_data(txr.log2, rxr.log2);
    // From here on, kicks are honoured and a message ring can be set up.
    s->rings_info_valid = 1;
    return PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
}

// Unlike an adapter reset, this keeps the rings, so the cancelled requests reach the guest through
// the worker in the usual way.
uint64_t pvscsi_on_cmd_reset_bus(PVSCSIState* s) {
    trace_pvscsi_on_cmd_arrived("PVSCSI_CMD_RESET_BUS");
    s->resetting++;
    bus_cold_reset(&s->bus);
    s->resetting--;
    return PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
}

// Resets one device on channel 0 and fails if the address matches none. The resetting count makes
// the requests cancelled by this report a bus reset.
uint64_t pvscsi_on_cmd_reset_device(PVSCSIState* s) {
    const auto cmd = cmd_data<CmdDescResetDevice>(s);
    int lun = 0;
    SCSIDevice* sdev = pvscsi_device_find(s, 0, cmd.target, cmd.lun, &lun);
    trace_pvscsi_on_cmd_reset_dev(cmd.target, lun, sdev);
    if (!sdev) {
        return PVSCSI_COMMAND_PROCESSING_FAILED;
    }
    s->resetting++;
    device_cold_reset(sdev);
    s->resetting--;
    return PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
}

// Cancels the first pending request with the given context. It succeeds even when none matches, as
// the request may have finished before the abort arrived.
uint64_t pvscsi_on_cmd_abort(PVSCSIState* s) {
    const auto cmd = cmd_data<CmdDescAbortCmd>(s);
    trace_pvscsi_on_cmd_abort(cmd.context, cmd.target);
    for (const auto& r : s->pending_queue) {
        if (r->req.context == cmd.context) {
            r->cmp.host_status = BTSTAT_ABORTQUEUE;
            if (r->sreq) {
                scsi_req_cancel(r->sreq);
            }
            // The loop has to stop here: the cancel can splice this node into completion_queue,
            // and stepping on would walk the wrong list.
            break;
        }
    }
    return PVSCSI_COMMAND_PROCESSING_SUCCEEDED;
}

uint64_t pvscsi_on_cmd_config(PVSCSIState*) {
    trace_pvscsi_on_cmd_noimpl("PVSCSI_CMD_CONFIG");
    return PVSCSI_COMMAND_PROCESSING_FAILED;
}

uint64_t pvscsi_on_cmd_setup_msg_ring(PVSCSIState* s) {
    trace_pvscsi_on_cmd_arrived("PVSCSI_CMD_SETUP_MSG_RING");
    // Lets the "use_msg" property switch the message ring off; the guest then sees the set-up
    // fail.
    if (!s->use_msg) {
        return PVSCSI_COMMAND_PROCESSING_FAILED;
    }
    // The indices of the message ring live in the rings state page, whose address comes with the
    // ring set-up, so without that nothing is written.
    if (s->rings_info_valid) {
        const auto rc = cmd_data<CmdDescSetupMsgRing>(s);
        const uint32_t pages = rc.num_pages;
        if (!pages || pages > PVSCSI_SETUP_MSG_RING_MAX_NUM_PAGES) {
            return PVSCSI_COMMAND_PROCESSING_FAILED;
        }
        const RingSize ring = ring_size(pages * MSG_PER_PAGE);
        s->rings.msg_len_mask = ring.mask;
        s->rings.filled_msg_ptr = 0;
        for (uint32_t i = 0; i < pages; i++) {
            s->rings.msg_ring_pages_pa[i] = uint64_t(rc.ring_ppns[i]) << 12;
        }
        rs_write(s, offsetof(RingsState, msg_prod_idx), 0);
        rs_write(s, offsetof(RingsState, msg_cons_idx), 0);
        rs_write(s, offsetof(RingsState, msg_num_entries_log2), ring.log2);
        trace_pvscsi_ring_init_msg(ring.log2);
        s->msg_ring_info_valid = 1;
    }
    return PVSCSI_MSG_RING_SETUP_ANSWER;
}

uint64_t pvscsi_on_cmd_unplug(PVSCSIState*) {
    trace_pvscsi_on_cmd_noimpl("PVSCSI_CMD_DEVICE_UNPLUG");
    return PVSCSI_COMMAND_PROCESSING_FAILED;
}

// The number of data bytes a command needs, and what runs once they have arrived. The handler's
// result becomes the command status.
struct PvscsiCommandInfo {
    size_t data_size;
    uint64_t (*handler)(PVSCSIState* s);
};

// Indexed by PvscsiCommand. The configuration command is refused, yet it still lists 24 bytes, so
// its six data words are gathered before the refusal and are not taken for data of an unknown
// command.
constexpr PvscsiCommandInfo pvscsi_commands[PVSCSI_CMD_LAST] = {
    {0, pvscsi_on_cmd_unknown},
    {0, pvscsi_on_cmd_adapter_reset},
    {0, pvscsi_on_issue_scsi},
    {sizeof(CmdDescSetupRings), pvscsi_on_cmd_setup_rings},
    {0, pvscsi_on_cmd_reset_bus},
    {sizeof(CmdDescResetDevice), pvscsi_on_cmd_reset_device},
    {sizeof(CmdDescAbortCmd), pvscsi_on_cmd_abort},
    {24, pvscsi_on_cmd_config},
    {sizeof(CmdDescSetupMsgRing), pvscsi_on_cmd_setup_msg_ring},
    {0, pvscsi_on_cmd_unplug},
};
static_assert(sizeof(CmdDescSetupRings) <= sizeof(uint32_t) * PVSCSI_MAX_CMD_DATA_WORDS);

// Called after the command number and after each data word, and runs the handler once enough has
// arrived. A command with no data runs at once; a device reset, with 12 bytes, runs on its third
// word.
void pvscsi_do_command_processing(PVSCSIState* s) {
    assert(s->curr_cmd < PVSCSI_CMD_LAST);
    const PvscsiCommandInfo& info = pvscsi_commands[s->curr_cmd];
    if (size_t(s->curr_cmd_data_cntr) * sizeof(uint32_t) >= info.data_size) {
        s->reg_command_status = info.handler(s);
        // Back to idle. A data word that arrives now belongs to no command, and turns the status
        // to failed through pvscsi_on_cmd_unknown.
        s->curr_cmd = PVSCSI_CMD_FIRST;
        s->curr_cmd_data_cntr = 0;
    }
}

void pvscsi_on_command_data(PVSCSIState* s, uint32_t value) {
    // Every command runs, and resets the counter, before its data could fill the buffer.
    assert(s->curr_cmd_data_cntr < PVSCSI_MAX_CMD_DATA_WORDS);
    s->curr_cmd_data[s->curr_cmd_data_cntr++] = value;
    pvscsi_do_command_processing(s);
}

// Starts a command and drops the data of an unfinished one. Numbers outside the table are mapped
// to PVSCSI_CMD_FIRST, which keeps the index in range and reports failure.
void pvscsi_on_command(PVSCSIState* s, uint64_t cmd_id) {
    if (cmd_id > PVSCSI_CMD_FIRST && cmd_id < PVSCSI_CMD_LAST) {
        s->curr_cmd = cmd_id;
    } else {
        s->curr_cmd = PVSCSI_CMD_FIRST;
        trace_pvscsi_on_cmd_unknown(cmd_id);
    }
    s->curr_cmd_data_cntr = 0;
    // Set before processing, so it remains only when the command still lacks data; otherwise the
    // handler's result replaces it.
    s->reg_command_status = PVSCSI_COMMAND_NOT_ENOUGH_DATA;
    pvscsi_do_command_processing(s);
}

// ---- Registers ----

uint64_t pvscsi_io_read(PVSCSIState* s, hwaddr addr, unsigned size) {
    uint64_t value = 0;
    switch (addr) {
    case PVSCSI_REG_OFFSET_COMMAND_STATUS: value = s->reg_command_status; break;
    case PVSCSI_REG_OFFSET_INTR_STATUS: value = s->reg_interrupt_status; break;
    case PVSCSI_REG_OFFSET_INTR_MASK: value = s->reg_interrupt_enabled; break;
    default: trace_pvscsi_io_read_unknown(addr, size); return 0;
    }
    trace_pvscsi_io_read(addr, value);
    return value;
}

void pvscsi_io_write(PVSCSIState* s, hwaddr addr, uint64_t value, unsigned size) {
    switch (addr) {
    case PVSCSI_REG_OFFSET_COMMAND:
        trace_pvscsi_io_write(addr, value);
        pvscsi_on_command(s, value);
        break;
    case PVSCSI_REG_OFFSET_COMMAND_DATA:
        trace_pvscsi_io_write(addr, value);
        pvscsi_on_command_data(s, uint32_t(value));
        break;
    case PVSCSI_REG_OFFSET_INTR_STATUS:
        trace_pvscsi_io_write(addr, value);
        // Writing a one acknowledges that cause: with 0x5 pending, a write of 0x1 leaves the
        // message bit 0x4 and the interrupt still due.
        s->reg_interrupt_status &= ~value;
        pvscsi_update_irq_status(s);
        if (!s->completion_queue.empty()) {
            bh_schedule(s->completion_worker);
        }
        break;
    case PVSCSI_REG_OFFSET_INTR_MASK:
        trace_pvscsi_io_write(addr, value);
        s->reg_interrupt_enabled = value;
        pvscsi_update_irq_status(s);
        break;
    case PVSCSI_REG_OFFSET_KICK_NON_RW_IO:
    case PVSCSI_REG_OFFSET_KICK_RW_IO:
        trace_pvscsi_io_write(addr, value);
        // Before the ring set-up there is no rings state address to read a producer index from, so
        // the kick is ignored.
        if (s->rings_info_valid) {
            pvscsi_process_io(s);
        }
        break;
    case PVSCSI_REG_OFFSET_DEBUG: trace_pvscsi_io_write(addr, value); break;
    default: trace_pvscsi_io_write_unknown(addr, size, value); break;
    }
}

// The handlers work in four-byte units, so accesses of other sizes are adapted by the memory layer
// before they get here.
constexpr MemoryRegionOps pvscsi_ops{
    .read = hook<pvscsi_io_read>,
    .write = hook<pvscsi_io_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// ---- Device ----

constexpr SCSIBusInfo pvscsi_scsi_info{
    .tcq = true,
    .max_channel = 0,
    .max_target = PVSCSI_MAX_DEVS,
    .max_lun = 0,
    .fail = pvscsi_command_failed,
    .complete = pvscsi_command_complete,
    .cancel = pvscsi_request_cancelled,
    .get_sg_list = pvscsi_get_sg_list,
};

// Builds the PCI function: identity, register BAR, interrupts, then the worker and the SCSI bus.
// It runs inside the parent's realize, which pvscsi_realize calls.
void pvscsi_realizefn(PVSCSIState* s, Error**) {
    trace_pvscsi_state("init");
    if (compat(s, PVSCSI_COMPAT_OLD_PCI_CONFIGURATION_BIT)) {
        s->config[PCI_REVISION_ID] = 0;
        pci_set_word(&s->config[PCI_SUBSYSTEM_VENDOR_ID], 0);
        pci_set_word(&s->config[PCI_SUBSYSTEM_ID], 0x1000);
    } else {
        s->config[PCI_REVISION_ID] = 2;
        pci_set_word(&s->config[PCI_SUBSYSTEM_VENDOR_ID], PCI_VENDOR_ID_VMWARE);
        pci_set_word(&s->config[PCI_SUBSYSTEM_ID], PCI_DEVICE_ID_VMWARE_PVSCSI);
    }
    s->config[PCI_LATENCY_TIMER] = 0xff;
    s->config[PCI_INTERRUPT_PIN] = 1;

    memory_region_init_with_ops(&s->io_space, s, &pvscsi_ops, s, "pvscsi-io", PVSCSI_MEM_SPACE_SIZE);
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->io_space);

    const uint8_t msi_offset =
        compat(s, PVSCSI_COMPAT_OLD_PCI_CONFIGURATION_BIT) ? PVSCSI_MSI_OFFSET_OLD : PVSCSI_MSI_OFFSET;
    LocalError msi_err;
    // One vector is asked for. A failure is not fatal: it is traced, msi_used stays zero, and
    // interrupts go over the pin.
    const int rc = msi_init(s, msi_offset, 1, true, false, msi_err.out());
    if (rc < 0) {
        trace_pvscsi_init_msi_fail(rc);
        s->msi_used = 0;
    } else {
        s->msi_used = 1;
    }
    // The function may be Express-capable and still sit on a conventional bus, where this
    // capability is left out.
    if (pci_is_express(s) && pci_bus_is_express(pci_get_bus(s))) {
        pcie_endpoint_cap_init(s, PVSCSI_EXP_EP_OFFSET);
    }

    // Completions are written from the main loop rather than from inside a register write, so
    // requests that finish close together can share one index update and one interrupt.
    s->completion_worker = main_loop_bh_create({pvscsi_process_completion_queue, s}, "pvscsi_process_completion_queue",
                                               &s->mem_reentrancy_guard);
    scsi_bus_init(&s->bus, sizeof(s->bus), s, &pvscsi_scsi_info);
    // The adapter tells the guest of disks that come and go.
    zbus_set_hotplug_handler(&s->bus, s);
    pvscsi_reset_state(s);
}

void pvscsi_uninit(PVSCSIState* s) {
    trace_pvscsi_state("uninit");
    // The worker goes first, so it cannot run against the queues that are cleared below.
    // Completions still waiting are dropped, not written to the guest.
    s->completion_worker.reset();
    if (s->msi_used) {
        msi_uninit(s);
    }
    pvscsi_reset_state(s);
}

void pvscsi_reset(Device* dev) {
    auto* s = PVSCSI(dev);
    trace_pvscsi_state("reset");
    pvscsi_reset_adapter(s);
}

/// Whether it is PCI Express is a property, so it is settled just before the function is laid out.
void pvscsi_realize(Device* dev, Error** errp) {
    auto* s = PVSCSI(dev);
    if (!compat(s, PVSCSI_COMPAT_DISABLE_PCIE_BIT)) {
        s->cap_present |= ZOVA_PCI_CAP_EXPRESS;
    }
    PVSCSI_GET_CLASS(s)->parent_dc_realize(dev, errp);
}

// ---- Migration ----

int pvscsi_pre_save(PVSCSIState* s) {
    trace_pvscsi_state("presave");
    // The stream holds no requests, and guest memory has been sent by now: finished requests that still wait for
    // the completion worker would be lost, so such a state is not saved.
    if (!s->pending_queue.empty() || !s->completion_queue.empty()) {
        return -EBUSY;
    }
    return 0;
}

// Checks what the incoming stream says before anything uses it as an index. The command number
// comes first, because it selects the table entry read next.
int pvscsi_post_load(PVSCSIState* s, int) {
    trace_pvscsi_state("postload");
    if (s->curr_cmd >= PVSCSI_CMD_LAST) {
        return -EINVAL;
    }
    const size_t needed = pvscsi_commands[s->curr_cmd].data_size;
    // A command still gathering data always has fewer bytes than it needs, since it would have run
    // otherwise. For the idle command the bound is 1 byte, so only a count of zero passes.
    if (s->curr_cmd_data_cntr >= PVSCSI_MAX_CMD_DATA_WORDS ||
        size_t(s->curr_cmd_data_cntr) * sizeof(uint32_t) >= std::max<size_t>(needed, 1)) {
        return -EINVAL;
    }
    // The masks index the page tables, which hold 32 pages of 32 requests or of 128 completions.
    if (s->rings.txr_len_mask >= PVSCSI_SETUP_RINGS_MAX_NUM_PAGES * REQ_PER_PAGE ||
        s->rings.rxr_len_mask >= PVSCSI_SETUP_RINGS_MAX_NUM_PAGES * CMP_PER_PAGE) {
        return -EINVAL;
    }
    // The message ring does not travel: the guest sets it up again.
    s->msg_ring_info_valid = 0;
    s->rings.msg_len_mask = 0;
    return 0;
}

// The PCI parent state travels in one of two places: in the "pvscsi/pcie" subsection when Express
// is allowed, or as the first field of the main section when it is disabled. This test and its
// negation below keep it to exactly one.
bool pvscsi_vmstate_need_pcie_device(PVSCSIState* s) { return !compat(s, PVSCSI_COMPAT_DISABLE_PCIE_BIT); }

bool pvscsi_vmstate_test_pci_device(PVSCSIState* s, int) { return !pvscsi_vmstate_need_pcie_device(s); }

constexpr VMStateField pvscsi_pcie_fields[] = {
    VMSTATE_PARENT(PVSCSIState, PCIDevice, vmstate_pci_device),
};

constexpr VMStateDescription vmstate_pvscsi_pcie_device{
    .name = "pvscsi/pcie",
    .needed = hook<pvscsi_vmstate_need_pcie_device>,
    .fields = pvscsi_pcie_fields,
};

// Everything the rings need to go on after the load. The queues are absent because pvscsi_pre_save
// refuses to save while either holds a request. The order of fields is the stream format.
constexpr VMStateField pvscsi_fields[] = {
    VMSTATE_PARENT(PVSCSIState, PCIDevice, vmstate_pci_device).when(hook<pvscsi_vmstate_test_pci_device>),
    VMSTATE(PVSCSIState, msi_used),
    VMSTATE(PVSCSIState, resetting),
    VMSTATE(PVSCSIState, reg_interrupt_status),
    VMSTATE(PVSCSIState, reg_interrupt_enabled),
    VMSTATE(PVSCSIState, reg_command_status),
    VMSTATE(PVSCSIState, curr_cmd),
    VMSTATE(PVSCSIState, curr_cmd_data_cntr),
    VMSTATE(PVSCSIState, curr_cmd_data),
    VMSTATE(PVSCSIState, rings_info_valid),
    VMSTATE(PVSCSIState, msg_ring_info_valid),
    VMSTATE(PVSCSIState, use_msg),
    VMSTATE(PVSCSIState, rings.rs_pa),
    VMSTATE(PVSCSIState, rings.txr_len_mask),
    VMSTATE(PVSCSIState, rings.rxr_len_mask),
    VMSTATE(PVSCSIState, rings.req_ring_pages_pa),
    VMSTATE(PVSCSIState, rings.cmp_ring_pages_pa),
    VMSTATE(PVSCSIState, rings.consumed_ptr),
    VMSTATE(PVSCSIState, rings.filled_cmp_ptr),
};

constexpr const VMStateDescription* pvscsi_subsections[] = {&vmstate_pvscsi_pcie_device};

constexpr VMStateDescription vmstate_pvscsi{
    .name = "pvscsi",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<pvscsi_post_load>,
    .pre_save = hook<pvscsi_pre_save>,
    .fields = pvscsi_fields,
    .subsections = pvscsi_subsections,
};

// Both compatibility bits affect the layout of the PCI function, and "x-disable-pcie" also decides
// where its state is saved, so both ends of a migration need the same values.
constexpr Property pvscsi_properties[] = {
    PROPERTY(PVSCSIState, use_msg, "use_msg", 1),
    PROPERTY_BIT(PVSCSIState, compat_flags, "x-old-pci-configuration", PVSCSI_COMPAT_OLD_PCI_CONFIGURATION_BIT, false),
    PROPERTY_BIT(PVSCSIState, compat_flags, "x-disable-pcie", PVSCSI_COMPAT_DISABLE_PCIE_BIT, false),
};

void pvscsi_class_init(PVSCSIClass* k) {
    k->realize = hook<pvscsi_realizefn>;
    k->exit = hook<pvscsi_uninit>;
    k->vendor_id = PCI_VENDOR_ID_VMWARE;
    k->device_id = PCI_DEVICE_ID_VMWARE_PVSCSI;
    k->class_id = PCI_CLASS_STORAGE_SCSI;
    // Puts pvscsi_realize in front of the parent's realize and keeps the latter in
    // parent_dc_realize, to be called once the Express flag is settled.
    device_class_set_parent_realize(k, pvscsi_realize, &k->parent_dc_realize);
    k->reset = pvscsi_reset;
    k->vmsd = &vmstate_pvscsi;
    device_class_set_props(k, pvscsi_properties);
    k->categories |= DEVICE_CATEGORY_STORAGE;
    HotplugHandlerClass* hc = HOTPLUG_HANDLER_CLASS(k);
    hc->plug = pvscsi_hotplug;
    hc->unplug = pvscsi_hot_unplug;
}

const TypeRegistration<PVSCSIState, PVSCSIClass> pvscsi_type{{
    .name = TYPE_PVSCSI,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<pvscsi_class_init>,
    .interfaces = {TYPE_HOTPLUG_HANDLER, INTERFACE_PCIE_DEVICE, INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
