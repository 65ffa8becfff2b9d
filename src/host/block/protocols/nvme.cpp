// The "nvme" protocol driver: a namespace of a host NVMe controller that is bound to VFIO, driven from user
// space. BAR 0 holds the registers and doorbells; one admin and one I/O queue pair live in host memory that
// is mapped for the controller's DMA, and completions arrive through one MSI-X interrupt or by polling.

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/co_lock.h"
#include "base/async/coroutine.h"
#include "base/async/event_notifier.h"
#include "base/async/lock_guard.h"
#include "base/async/loop_hooks.h"
#include "base/async/mutex.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/callback.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/numbers.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_int.h"
#include "host/vfio/vfio_helpers.h"
#include "schema/block_info.h"

namespace zova {
namespace {

// Drives a controller by writing commands into rings in host memory and reading completions back
// from them. Opening resets the controller, sets up the admin queue pair, identifies the
// controller and namespace over it, and then creates the I/O pair that carries reads, writes,
// flushes, zeroing and discards. A request takes a slot, maps its buffers for DMA, submits, and
// yields until the completion code runs its callback, which schedules the coroutine again. Each
// pair's lock guards its rings and slots, and dma_map_lock guards the accounting of temporary
// mappings. Plugging holds back doorbell writes so that several commands are announced at once.
ZOVA_TRACE_EVENT(nvme_controller_capability_raw, "0x%08" PRIx64);
ZOVA_TRACE_EVENT(nvme_controller_capability, "%s: %" PRIu64);
ZOVA_TRACE_EVENT(nvme_controller_spec_version, "Specification supported: %u.%u.%u");
ZOVA_TRACE_EVENT(nvme_kick, "s %p q #%u");
ZOVA_TRACE_EVENT(nvme_dma_flush_queue_wait, "s %p");
ZOVA_TRACE_EVENT(nvme_error, "cmd_specific %d sq_head %d sqid %d cid %d status 0x%x");
ZOVA_TRACE_EVENT(nvme_process_completion, "s %p queue %u inflight %u");
ZOVA_TRACE_EVENT(nvme_process_completion_queue_plugged, "s %p q #%u");
ZOVA_TRACE_EVENT(nvme_complete_command, "s %p q #%u cid %d");
ZOVA_TRACE_EVENT(nvme_submit_command, "s %p q #%u cid %d");
ZOVA_TRACE_EVENT(nvme_submit_command_raw, "c %02x %02x %02x %02x %02x %02x %02x %02x");
ZOVA_TRACE_EVENT(nvme_handle_event, "s %p");
ZOVA_TRACE_EVENT(nvme_poll_queue, "s %p q #%u");
ZOVA_TRACE_EVENT(nvme_prw_aligned, "s %p is_write %d offset 0x%" PRIx64 " bytes %" PRId64 " niov %d");
ZOVA_TRACE_EVENT(nvme_write_zeroes, "s %p offset 0x%" PRIx64 " bytes %" PRId64 " flags %d");
ZOVA_TRACE_EVENT(nvme_ziov_unaligned, "zi %p niov %d element %d base %p size 0x%zx");
ZOVA_TRACE_EVENT(nvme_prw_buffered, "s %p offset 0x%" PRIx64 " bytes %" PRId64 " niov %d is_write %d");
ZOVA_TRACE_EVENT(nvme_rw_done, "s %p is_write %d offset 0x%" PRIx64 " bytes %" PRId64 " ret %d");
ZOVA_TRACE_EVENT(nvme_dsm, "s %p offset 0x%" PRIx64 " bytes %" PRId64);
ZOVA_TRACE_EVENT(nvme_dsm_done, "s %p offset 0x%" PRIx64 " bytes %" PRId64 " ret %d");
ZOVA_TRACE_EVENT(nvme_dma_map_flush, "s %p");
ZOVA_TRACE_EVENT(nvme_free_req_queue_wait, "s %p q #%u");
ZOVA_TRACE_EVENT(nvme_create_queue_pair, "index %u q %p size %u aioctx %p fd %d");
ZOVA_TRACE_EVENT(nvme_free_queue_pair, "index %u q %p");
ZOVA_TRACE_EVENT(nvme_cmd_map_ziov, "s %p cmd %p req %p ziov %p entries %d");
ZOVA_TRACE_EVENT(nvme_cmd_map_ziov_pages, "s %p page[%d] 0x%" PRIx64);
ZOVA_TRACE_EVENT(nvme_cmd_map_ziov_iov, "s %p iov[%d] %p bytes %zu");

constexpr const char* NVME_BLOCK_OPT_DEVICE = "device";
constexpr const char* NVME_BLOCK_OPT_NAMESPACE = "namespace";

constexpr unsigned NVME_QUEUE_SIZE = 128;
// A ring whose head equals its tail is empty, so one entry must stay unused: 128 entries hold at
// most 127 commands. The number also serves as the zero-based queue size given to the controller,
// where 127 means 128 entries.
constexpr unsigned NVME_NUM_REQS = NVME_QUEUE_SIZE - 1;
constexpr size_t NVME_SQ_ENTRY_BYTES = 64;
constexpr size_t NVME_CQ_ENTRY_BYTES = 16;
// The index is the position in the queues vector, the queue id the controller knows, and the base
// of the doorbell offset, so the three must stay equal.
constexpr unsigned INDEX_ADMIN = 0;
constexpr unsigned INDEX_IO = 1;
// The registers fill the first 4096 bytes of BAR 0 and the doorbells start right behind them.
constexpr size_t NVME_BAR_REGS_SIZE = 4096;
constexpr size_t NVME_DOORBELL_SIZE = 4096;

// Controller registers.
constexpr size_t NVME_REG_CAP = 0x00, NVME_REG_VS = 0x08, NVME_REG_CC = 0x14, NVME_REG_CSTS = 0x1c, NVME_REG_AQA = 0x24,
                 NVME_REG_ASQ = 0x28, NVME_REG_ACQ = 0x30;

// Opcodes.
constexpr uint8_t NVME_ADM_CMD_CREATE_SQ = 0x01, NVME_ADM_CMD_CREATE_CQ = 0x05, NVME_ADM_CMD_IDENTIFY = 0x06,
                  NVME_ADM_CMD_SET_FEATURES = 0x09;
constexpr uint8_t NVME_CMD_FLUSH = 0x00, NVME_CMD_WRITE = 0x01, NVME_CMD_READ = 0x02, NVME_CMD_WRITE_ZEROES = 0x08,
                  NVME_CMD_DSM = 0x09;

// Flags for command dword 12. They sit above the block count, which takes the low 16 bits.
constexpr uint32_t NVME_RW_FUA = 1u << 30;
constexpr uint32_t NVME_RW_DEAC = 1u << 25;
constexpr uint32_t NVME_DSMGMT_AD = 1u << 2;
constexpr uint32_t NVME_FEAT_VOLATILE_WRITE_CACHE = 0x06;

// The 64-byte command as the controller reads it from memory, little-endian in each multi-byte
// field. Field order and sizes are fixed by the NVMe standard; the meaning of cdw10 to cdw15
// depends on the opcode.
struct NvmeSubmissionEntry {
    uint8_t opcode;
    uint8_t flags;
    le16 cid;
    le32 nsid;
    uint8_t reserved[16];
    le64 prp1;
    le64 prp2;
    le32 cdw10;
    le32 cdw11;
    le32 cdw12;
    le32 cdw13;
    le32 cdw14;
    le32 cdw15;
};
static_assert(sizeof(NvmeSubmissionEntry) == NVME_SQ_ENTRY_BYTES);

// The 16-byte answer the controller writes. Bit 0 of status is the phase tag that tells a new
// entry from an old one, so status is at offset 14, where cq_entry_is_new reads it.
struct NvmeCompletionEntry {
    le32 result;
    le32 reserved;
    le16 sq_head;
    le16 sq_id;
    le16 cid;
    le16 status;
};
static_assert(sizeof(NvmeCompletionEntry) == NVME_CQ_ENTRY_BYTES);

// One range of a discard. Here nlb is the plain number of blocks, unlike the zero-based count in
// reads, writes and zeroing.
struct NvmeDsmRange {
    le32 cattr;
    le32 nlb;
    le64 slba;
};
static_assert(sizeof(NvmeDsmRange) == 16);

using BlockCompletionFunc = Callback<void(int ret)>;

// One direction of a queue pair. The memory is seen by the host at queue and by the controller at
// iova; head and tail are entry indices that wrap at NVME_QUEUE_SIZE.
struct NvmeRing {
    uint32_t head = 0, tail = 0;
    uint8_t* queue = nullptr;
    uint64_t iova = 0;
    uint32_t* doorbell = nullptr;  ///< In the write-only BAR mapping.
};

// The host side of one command. A null cb means that no command is outstanding in the slot, which
// both submission and completion check. The slot is owned by whoever took it off the free list
// until it is put back.
struct NvmeRequestSlot {
    BlockCompletionFunc cb;
    uint16_t cid = 0;
    // One controller page for the addresses of the data pages, cut from the pair's common
    // allocation and reused by each command in this slot.
    uint8_t* prp_list_page = nullptr;
    uint64_t prp_list_iova = 0;
    // Index of the next free slot; -1 ends the list and also marks a slot that has been taken.
    int free_req_next = -1;
};

struct NvmeDriverState;

// A submission ring, its completion ring and the slots that tie them together. Code that moves
// indices, counts or the free list holds the lock.
struct NvmeQueuePair {
    ZovaMutex lock;
    NvmeDriverState* s = nullptr;
    unsigned index = 0;
    uint8_t* prp_list_pages = nullptr;
    size_t prp_list_bytes = 0;
    ZovaCoQueue free_req_queue;
    NvmeRing sq, cq;
    // The phase value that counts as old. It starts at 0 to match the zeroed ring and flips each
    // time the head wraps.
    int cq_phase = 0;
    int free_req_head = -1;
    NvmeRequestSlot reqs[NVME_NUM_REQS];
    // Commands copied into the ring but not yet announced by a doorbell write. nvme_kick moves
    // this number over to inflight.
    int need_kick = 0;
    // Commands the controller has been told about and not yet completed; at zero the completion
    // ring is not looked at.
    int inflight = 0;
    // Scheduled for the length of nvme_process_completion, so that an event loop run inside a
    // callback can go on with this pair.
    BottomHalfPtr completion_bh;
};

struct NvmeDriverState : DriverState {
    AioContext* aio_context = nullptr;
    ZovaVfioState* vfio = nullptr;
    // Mapping of registers and doorbells that stays for the life of the node; doorbells points
    // into its second half.
    void* bar0_wo_map = nullptr;
    uint8_t* doorbells = nullptr;
    std::vector<NvmeQueuePair*> queues;
    // The controller's page size, not the host's. PRP entries and the request alignment are
    // counted in it.
    uint64_t page_size = 0;
    // Distance between doorbells in 32-bit units: 1 when they are packed.
    unsigned doorbell_scale = 0;
    bool write_cache_supported = false;
    EventNotifier irq_notifier;
    // Tells nvme_close whether there is a notifier to unregister and close after an open that
    // failed early.
    bool irq_notifier_ready = false;
    // Size of the namespace in logical blocks; shifted by blkshift it gives bytes.
    uint64_t nsze = 0;
    int nsid = 0;
    int blkshift = 0;
    uint64_t max_transfer = 0;
    bool plugged = false;
    bool supports_write_zeroes = false;
    bool supports_discard = false;
    // Guards dma_map_count and the mapping calls of requests. It is held while mapping and
    // unmapping but not while a command runs, so requests overlap.
    ZovaCoMutex dma_map_lock;
    ZovaCoQueue dma_flush_queue;
    // Bytes, not mappings, held by requests that mapped successfully. Only at zero may the
    // temporary mappings be reset together.
    size_t dma_map_count = 0;
    std::string device;
    struct {
        uint64_t completion_errors = 0;
        uint64_t aligned_accesses = 0;
        uint64_t unaligned_accesses = 0;
    } stats;
    int64_t timeout_ms = 0;
};

NvmeDriverState* state_of(BlockNode* bs) { return driver_state<NvmeDriverState>(bs); }

constexpr ZovaOptDesc nvme_runtime_opt_descs[] = {
    {NVME_BLOCK_OPT_DEVICE, ZOVA_OPT_STR, "NVMe PCI device address"},
    {NVME_BLOCK_OPT_NAMESPACE, ZOVA_OPT_NUMBER, "NVMe namespace", "1"},
};
constinit ZovaOptsGroup nvme_runtime_opts{.name = "nvme", .desc = nvme_runtime_opt_descs};

// Both options select which data the node shows. The null pointer ends the list.
constexpr const char* nvme_strong_runtime_opts[] = {NVME_BLOCK_OPT_DEVICE, NVME_BLOCK_OPT_NAMESPACE, nullptr};

// ---- Registers ----

uint32_t reg_read32(const void* regs, size_t offset) {
    // std::atomic_ref needs a non-const object, hence the cast. The register is read as one 32-bit
    // access with acquire order, so later reads of memory the controller writes are not moved
    // ahead of it.
    auto* reg = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(regs) + offset));
    return std::atomic_ref(*reg).load(std::memory_order_acquire);
}
uint64_t reg_read64(const void* regs, size_t offset) {
    // Two 32-bit reads, low half first, so the value is not one atomic snapshot. The code uses it
    // for the capability register.
    return reg_read32(regs, offset) | uint64_t{reg_read32(regs, offset + 4)} << 32;
}
void reg_write32(void* regs, size_t offset, uint32_t value) {
    std::atomic_ref(*reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(regs) + offset))
        .store(value, std::memory_order_release);
}
void reg_write64(void* regs, size_t offset, uint64_t value) {
    // The low half goes first and the high half follows at offset + 4, which matches reg_read64.
    reg_write32(regs, offset, uint32_t(value));
    reg_write32(regs, offset + 4, uint32_t(value >> 32));
}
void doorbell_write(uint32_t* doorbell, uint32_t value) {
    std::atomic_ref(*doorbell).store(value, std::memory_order_release);
}

// Takes width bits from position shift; width must stay below 64. With 0x14000000, shift 24 and
// width 8 the result is 0x14, or 20, which nvme_init turns into 20 * 500 = 10000 ms of timeout.
uint64_t cap_field(uint64_t cap, int shift, int width) { return (cap >> shift) & ((uint64_t{1} << width) - 1); }
// Zero-based: 127 stands for 128 entries, which is why the trace adds 1.
uint64_t cap_mqes(uint64_t cap) { return cap_field(cap, 0, 16); }
uint64_t cap_cqr(uint64_t cap) { return cap_field(cap, 16, 1); }
uint64_t cap_to(uint64_t cap) { return cap_field(cap, 24, 8); }
// An exponent: the doorbells are 4 << value bytes apart.
uint64_t cap_dstrd(uint64_t cap) { return cap_field(cap, 32, 4); }
uint64_t cap_nssrs(uint64_t cap) { return cap_field(cap, 36, 1); }
uint64_t cap_css(uint64_t cap) { return cap_field(cap, 37, 8); }
uint64_t cap_mpsmin(uint64_t cap) { return cap_field(cap, 48, 4); }
uint64_t cap_mpsmax(uint64_t cap) { return cap_field(cap, 52, 4); }

// ---- File names ----

void nvme_parse_filename(const char* filename, ZDict* options, Error** errp) {
    constexpr std::string_view prefix = "nvme://";
    // A bare prefix or a foreign name is no error here and leaves the options alone;
    // nvme_file_open later insists on a device.
    if (strlen(filename) <= prefix.size() || std::string_view(filename).substr(0, prefix.size()) != prefix) {
        return;
    }
    const char* device = filename + prefix.size();
    const char* slash = strchr(device, '/');
    if (!slash) {
        zdict_put_string(options, NVME_BLOCK_OPT_DEVICE, device);
        return;
    }
    // The part after the slash is optional. For dev/2 the device is dev and the namespace 2; for
    // dev/ the namespace becomes 1.
    const char* ns = slash + 1;
    if (*ns) {
        uint64_t number;
        if (parse_uint_entire(ns, &number, 10) < 0) {
            error_set_msg(errp, "Invalid namespace '%s', positive number expected", ns);
            return;
        }
    }
    zdict_put_string(options, NVME_BLOCK_OPT_NAMESPACE, *ns ? ns : "1");
    // The device is put last, after the number has been accepted, so a bad namespace leaves both
    // options unset.
    zdict_put_string(options, NVME_BLOCK_OPT_DEVICE, std::string_view(device, size_t(slash - device)));
}

// ---- Queues ----

size_t host_page_round(size_t bytes) {
    const size_t page = zova_real_host_page_size();
    // Rounds up to whole host pages, the unit in which memory is mapped for DMA. With 64 KiB pages
    // 520192 bytes become 524288; an exact multiple stays as it is, and so does 0.
    return (bytes + page - 1) / page * page;
}

// Allocates one ring and maps it as a single range, so one iova describes it all. The submission
// ring takes 128 * 64 = 8192 bytes, the completion ring 2048, rounded up to whole host pages. On
// failure the memory stays with the ring, and the caller frees it through nvme_free_queue_pair.
bool nvme_init_queue(NvmeDriverState* s, NvmeRing* q, size_t nentries, size_t entry_bytes, Error** errp) {
    const size_t bytes = host_page_round(nentries * entry_bytes);
    q->head = q->tail = 0;
    q->queue = static_cast<uint8_t*>(zova_try_memalign(zova_real_host_page_size(), bytes));
    if (!q->queue) {
        error_set_msg(errp, "Cannot allocate queue");
        return false;
    }
    // The zeroes matter for the completion ring: phase bit 0 equals the initial cq_phase, so no
    // entry looks new before the controller writes one.
    memset(q->queue, 0, bytes);
    if (zova_vfio_dma_map(s->vfio, q->queue, bytes, false, &q->iova, errp)) {
        error_prefix(errp, "Cannot map queue: ");
        return false;
    }
    return true;
}

void nvme_free_queue(NvmeRing* q) {
    free(q->queue);
    q->queue = nullptr;
}

// Takes pairs that were only partly built too, since nvme_create_queue_pair calls it on its error
// paths. Pointers that were never set are null, which free accepts.
void nvme_free_queue_pair(NvmeQueuePair* q) {
    trace_nvme_free_queue_pair(q->index, q);
    // The bottom half refers to the pair, so it goes before the memory does.
    q->completion_bh.reset();
    if (q->s && q->s->vfio) {
        // Mappings are taken down before the memory is freed; otherwise the controller could still
        // reach pages that the host has reused.
        zova_vfio_dma_unmap(q->s->vfio, q->prp_list_pages);
        zova_vfio_dma_unmap(q->s->vfio, q->sq.queue);
        zova_vfio_dma_unmap(q->s->vfio, q->cq.queue);
    }
    free(q->prp_list_pages);
    nvme_free_queue(&q->sq);
    nvme_free_queue(&q->cq);
    delete q;
}

void nvme_wake_free_req_locked(NvmeQueuePair* q);
bool nvme_process_completion(NvmeQueuePair* q);

void nvme_process_completion_bh(NvmeQueuePair* q) {
    // Only while a completion callback of this pair, called with the lock released, polls the loop: the
    // lock stays with the interrupted processing, which resumes afterwards.
    std::atomic_thread_fence(std::memory_order_release);
    // The interrupted run has moved the head but not yet told the controller, so this is done here
    // before more entries are taken.
    doorbell_write(q->cq.doorbell, q->cq.head);
    nvme_wake_free_req_locked(q);
    nvme_process_completion(q);
}

// Builds the host side of a pair only; the controller learns of it through the admin registers or
// the create commands. Returns null with errp set on failure, having freed whatever was allocated.
NvmeQueuePair* nvme_create_queue_pair(NvmeDriverState* s, AioContext* ctx, unsigned idx, Error** errp) {
    auto* q = new (std::nothrow) NvmeQueuePair;
    if (!q) {
        error_set_msg(errp, "Cannot allocate queue pair");
        return nullptr;
    }
    trace_nvme_create_queue_pair(idx, q, NVME_QUEUE_SIZE, ctx, event_notifier_fd(&s->irq_notifier));
    q->s = s;
    q->index = idx;
    // One list page per slot: 127 * 4096 = 520192 bytes with 4 KiB controller pages.
    q->prp_list_bytes = host_page_round(s->page_size * NVME_NUM_REQS);
    q->prp_list_pages = static_cast<uint8_t*>(zova_try_memalign(zova_real_host_page_size(), q->prp_list_bytes));
    if (!q->prp_list_pages) {
        error_set_msg(errp, "Cannot allocate PRP page list");
        nvme_free_queue_pair(q);
        return nullptr;
    }
    memset(q->prp_list_pages, 0, q->prp_list_bytes);
    q->completion_bh = aio_bh_create(ctx, {nvme_process_completion_bh, q}, "nvme_process_completion_bh");
    uint64_t prp_list_iova;
    if (zova_vfio_dma_map(s->vfio, q->prp_list_pages, q->prp_list_bytes, false, &prp_list_iova, errp)) {
        error_prefix(errp, "Cannot map buffer for DMA: ");
        nvme_free_queue_pair(q);
        return nullptr;
    }
    q->free_req_head = -1;
    for (unsigned i = 0; i < NVME_NUM_REQS; i++) {
        NvmeRequestSlot* req = &q->reqs[i];
        // Ids run from 1 to 127, so 0 is never a valid one and slot cid - 1 is found without a
        // search.
        req->cid = uint16_t(i + 1);
        // Each slot is pushed on the front of the free list, so the last one, with id 127, is
        // handed out first.
        req->free_req_next = q->free_req_head;
        q->free_req_head = int(i);
        req->prp_list_page = q->prp_list_pages + i * s->page_size;
        req->prp_list_iova = prp_list_iova + i * s->page_size;
    }
    if (!nvme_init_queue(s, &q->sq, NVME_QUEUE_SIZE, NVME_SQ_ENTRY_BYTES, errp) ||
        !nvme_init_queue(s, &q->cq, NVME_QUEUE_SIZE, NVME_CQ_ENTRY_BYTES, errp)) {
        nvme_free_queue_pair(q);
        return nullptr;
    }
    // Submission and completion doorbells alternate. With a scale of 1, pair 0 uses byte offsets 0
    // and 4, and pair 1 uses 8 and 12.
    const size_t stride = size_t{4} * s->doorbell_scale;
    q->sq.doorbell = reinterpret_cast<uint32_t*>(s->doorbells + (2 * idx) * stride);
    q->cq.doorbell = reinterpret_cast<uint32_t*>(s->doorbells + (2 * idx + 1) * stride);
    return q;
}

/// With the lock held.
void nvme_kick(NvmeQueuePair* q) {
    NvmeDriverState* s = q->s;
    // While plugged, entries gather in the ring. After three submissions need_kick is 3 and
    // inflight unchanged; on unplug one doorbell write announces the three and inflight grows by
    // 3.
    if (s->plugged || !q->need_kick) {
        return;
    }
    trace_nvme_kick(s, q->index);
    assert(!(q->sq.tail & 0xff00));
    // The new entries must be visible before the device hears of them.
    std::atomic_thread_fence(std::memory_order_release);
    doorbell_write(q->sq.doorbell, q->sq.tail);
    q->inflight += q->need_kick;
    q->need_kick = 0;
}

// The caller holds the lock and has checked that the list is not empty.
NvmeRequestSlot* nvme_get_free_req_nofail_locked(NvmeQueuePair* q) {
    assert(q->free_req_head != -1);
    NvmeRequestSlot* req = &q->reqs[q->free_req_head];
    q->free_req_head = req->free_req_next;
    req->free_req_next = -1;
    return req;
}

/// Null when every slot is in use.
NvmeRequestSlot* nvme_get_free_req_nowait(NvmeQueuePair* q) {
    // For callers that cannot wait, such as nvme_admin_cmd_sync, which does not need a coroutine.
    LockGuard guard(q->lock);
    if (q->free_req_head == -1) {
        return nullptr;
    }
    return nvme_get_free_req_nofail_locked(q);
}

/// Waits for a slot. In a coroutine.
NvmeRequestSlot* nvme_get_free_req(NvmeQueuePair* q) {
    LockGuard guard(q->lock);
    // Tested again after each wake-up, as another request may have taken the slot before this
    // coroutine got the lock back.
    while (q->free_req_head == -1) {
        trace_nvme_free_req_queue_wait(q->s, q->index);
        zova_co_queue_wait(&q->free_req_queue, &q->lock);
    }
    return nvme_get_free_req_nofail_locked(q);
}

// Puts the slot on the front of the list, so the slot used last is the next one taken. It does not
// wake waiters; callers do that with nvme_wake_free_req_locked.
void nvme_put_free_req_locked(NvmeQueuePair* q, NvmeRequestSlot* req) {
    req->free_req_next = q->free_req_head;
    q->free_req_head = int(req - q->reqs);
}

// Wakes waiters while slots remain. The free list is checked on each turn, since a coroutine that
// was woken may have taken a slot.
void nvme_free_req_queue_cb(NvmeQueuePair* q) {
    LockGuard guard(q->lock);
    while (q->free_req_head != -1) {
        if (!zova_co_queue_wake_next(&q->free_req_queue, &q->lock)) {
            break;
        }
    }
}

// The wake-up is left to a bottom half: the caller holds the lock, which nvme_free_req_queue_cb
// takes for itself.
void nvme_wake_free_req_locked(NvmeQueuePair* q) {
    if (!zova_co_queue_is_empty(&q->free_req_queue)) {
        replay_loop_hooks.schedule_oneshot_bh(
            q->s->aio_context, [q] { nvme_free_req_queue_cb(q); }, "nvme_free_req_queue_cb");
    }
}

// For a slot whose command was never submitted, for example when mapping its buffers failed.
// Submitted slots come back through nvme_process_completion.
void nvme_put_free_req_and_wake(NvmeQueuePair* q, NvmeRequestSlot* req) {
    LockGuard guard(q->lock);
    nvme_put_free_req_locked(q, req);
    nvme_wake_free_req_locked(q);
}

int nvme_translate_error(const NvmeCompletionEntry* c) {
    // Drops the phase bit and keeps the 8-bit status code. A raw status of 0x0005 gives 2 and so
    // -EINVAL.
    const uint16_t status = (uint16_t(c->status) >> 1) & 0xff;
    if (status) {
        trace_nvme_error(int(uint32_t(c->result)), uint16_t(c->sq_head), uint16_t(c->sq_id), uint16_t(c->cid),
                         uint16_t(c->status));
    }
    // -EINPROGRESS is not among the results, which lets the waiting functions use it as their mark
    // for "not finished".
    switch (status) {
    case 0: return 0;
    case 1: return -ENOSYS;
    case 2: return -EINVAL;
    default: return -EIO;
    }
}

const NvmeCompletionEntry* cq_entry(NvmeQueuePair* q) {
    return reinterpret_cast<const NvmeCompletionEntry*>(q->cq.queue + q->cq.head * NVME_CQ_ENTRY_BYTES);
}

bool cq_entry_is_new(NvmeQueuePair* q) {
    // The status is loaded with acquire order, so the rest of the entry is read only after its
    // phase bit has been seen.
    const uint16_t status =
        std::atomic_ref(*reinterpret_cast<uint16_t*>(q->cq.queue + q->cq.head * NVME_CQ_ENTRY_BYTES + 14))
            .load(std::memory_order_acquire);
    // In the first pass the controller writes phase 1 against cq_phase 0. After the wrap cq_phase
    // is 1, so entries left from the first pass look old and those written with 0 look new.
    return (status & 1) != q->cq_phase;
}

/// With the lock held; the callbacks run with it released.
bool nvme_process_completion(NvmeQueuePair* q) {
    NvmeDriverState* s = q->s;
    bool progress = false;
    trace_nvme_process_completion(s, q->index, unsigned(q->inflight));
    // Nothing is taken while plugged; nvme_aio_unplug calls again for the I/O pairs.
    if (s->plugged) {
        trace_nvme_process_completion_queue_plugged(s, q->index);
        return false;
    }
    // A callback that polls the event loop lets processing go on there.
    bh_schedule(q->completion_bh);
    assert(q->inflight >= 0);
    while (q->inflight) {
        if (!cq_entry_is_new(q)) {
            break;
        }
        NvmeCompletionEntry c;
        // Copied out because the callback runs without the lock, and a nested run may hand the
        // entry back to the controller.
        memcpy(&c, cq_entry(q), sizeof(c));
        const int ret = nvme_translate_error(&c);
        if (ret) {
            s->stats.completion_errors++;
        }
        // After entry 127 the head returns to 0, and the controller writes the next pass with the
        // opposite phase, so cq_phase must flip at exactly this point.
        q->cq.head = (q->cq.head + 1) % NVME_QUEUE_SIZE;
        if (!q->cq.head) {
            q->cq_phase = !q->cq_phase;
        }
        const unsigned cid = uint16_t(c.cid);
        // The id comes from the device and is used as an array index, so it is checked before use.
        if (cid == 0 || cid > NVME_NUM_REQS) {
            warn_report_msg("NVMe: Unexpected CID in completion queue: %u, queue size: %u", cid, NVME_QUEUE_SIZE);
            continue;
        }
        NvmeRequestSlot* slot = &q->reqs[cid - 1];
        if (!slot->cb) {
            // A repeated or stray completion: the slot has no command outstanding, so nothing may run.
            warn_report_msg("NVMe: Unexpected CID in completion queue: %u, queue size: %u", cid, NVME_QUEUE_SIZE);
            continue;
        }
        trace_nvme_complete_command(s, q->index, int(cid));
        // The callback is copied before the slot is released: once the lock is dropped, a new
        // request may take the slot and set its own cb.
        const NvmeRequestSlot req = *slot;
        nvme_put_free_req_locked(q, slot);
        slot->cb = nullptr;
        q->inflight--;
        // A callback may submit another command to this pair, which takes the same lock.
        q->lock.unlock();
        req.cb(ret);
        q->lock.lock();
        progress = true;
    }
    if (progress) {
        // Consumed entries before the device may reuse them.
        std::atomic_thread_fence(std::memory_order_release);
        doorbell_write(q->cq.doorbell, q->cq.head);
        // Slots were freed in the loop, so waiters are woken once for the whole batch.
        nvme_wake_free_req_locked(q);
    }
    // Processing has reached its end normally, so the bottom half meant for nested loops is no
    // longer needed.
    bh_cancel(q->completion_bh);
    return progress;
}

void nvme_trace_command(const NvmeSubmissionEntry* cmd) {
    if (!trace_nvme_submit_command_raw_enabled()) {
        return;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(cmd);
    for (size_t i = 0; i < sizeof(*cmd); i += 8) {
        trace_nvme_submit_command_raw(b[i], b[i + 1], b[i + 2], b[i + 3], b[i + 4], b[i + 5], b[i + 6], b[i + 7]);
    }
}

// The caller owns the slot and has filled cmd except for its id. Submission ends by looking for
// completions, so cb may run before this function returns, and callers must have their result
// storage ready.
void nvme_submit_command(NvmeQueuePair* q, NvmeRequestSlot* req, NvmeSubmissionEntry* cmd, BlockCompletionFunc cb) {
    assert(!req->cb);
    req->cb = cb;
    cmd->cid = req->cid;
    trace_nvme_submit_command(q->s, q->index, req->cid);
    nvme_trace_command(cmd);
    LockGuard guard(q->lock);
    // The tail cannot run into entries still in use: there are 127 slots for 128 entries, and each
    // command holds a slot until it completes.
    memcpy(q->sq.queue + q->sq.tail * NVME_SQ_ENTRY_BYTES, cmd, sizeof(*cmd));
    q->sq.tail = (q->sq.tail + 1) % NVME_QUEUE_SIZE;
    q->need_kick++;
    nvme_kick(q);
    nvme_process_completion(q);
}

void nvme_admin_cmd_sync_cb(int* result, int ret) {
    *result = ret;
    // The result is stored before the wake-up, since the waiter tests it again when it wakes.
    aio_wait_wake_waiters();
}

// Runs one admin command and drives the event loop until it is answered. Returns 0, a negative
// errno from the controller's status, -EBUSY with no free slot, or -ETIMEDOUT. It needs timeout_ms
// and the admin pair, so nvme_init sets both before the first call.
int nvme_admin_cmd_sync(BlockNode* bs, NvmeSubmissionEntry* cmd) {
    NvmeDriverState* s = state_of(bs);
    NvmeQueuePair* q = s->queues[INDEX_ADMIN];
    AioContext* ctx = bdrv_get_aio_context(bs);
    NvmeRequestSlot* req = nvme_get_free_req_nowait(q);
    if (!req) {
        return -EBUSY;
    }
    int ret = -EINPROGRESS;
    nvme_submit_command(q, req, cmd, {nvme_admin_cmd_sync_cb, &ret});
    // Bounded by the controller's own timeout: a device that never answers must not hang the process.
    const int64_t deadline = zova_clock_now_ms(ZovaClockType::Realtime) + s->timeout_ms;
    aio_wait_while(ctx, [&] { return ret == -EINPROGRESS && zova_clock_now_ms(ZovaClockType::Realtime) < deadline; });
    return ret == -EINPROGRESS ? -ETIMEDOUT : ret;
}

// ---- Events ----

void nvme_poll_queue(NvmeQueuePair* q) {
    trace_nvme_poll_queue(q->s, q->index);
    // Peek without the lock: most of the time there is nothing.
    if (!cq_entry_is_new(q)) {
        return;
    }
    LockGuard guard(q->lock);
    // Repeated until a pass makes no progress, because callbacks may submit more commands and
    // completions may arrive meanwhile.
    while (nvme_process_completion(q)) {
    }
}

void nvme_poll_queues(NvmeDriverState* s) {
    for (NvmeQueuePair* q : s->queues) {
        nvme_poll_queue(q);
    }
}

void nvme_handle_event(NvmeDriverState* s) {
    trace_nvme_handle_event(s);
    // Drained before the queues are read: a completion that arrives later signals the notifier
    // again and is not missed.
    event_notifier_drain(&s->irq_notifier);
    nvme_poll_queues(s);
}

// Only looks for a new entry, without taking the lock or changing anything. nvme_poll_ready does
// the processing.
bool nvme_poll_cb(NvmeDriverState* s) {
    for (NvmeQueuePair* q : s->queues) {
        if (cq_entry_is_new(q)) {
            return true;
        }
    }
    return false;
}

void nvme_poll_ready(NvmeDriverState* s) { nvme_poll_queues(s); }

void nvme_set_handlers(NvmeDriverState* s, AioContext* ctx, bool on) {
    // Empty handlers remove the notifier from the context, so the same call serves for switching
    // on and off.
    AioFdHandlers handlers{};
    if (on) {
        handlers.read = {nvme_handle_event, s};
        handlers.poll = {nvme_poll_cb, s};
        handlers.poll_ready = {nvme_poll_ready, s};
    }
    aio_context_set_event_notifier(ctx, &s->irq_notifier, handlers);
}

// ---- Controller ----

int nvme_wait_ready(void* regs, bool ready, int64_t timeout_ms) {
    const int64_t deadline = zova_clock_now_ms(ZovaClockType::Realtime) + timeout_ms;
    // Bit 0 of the status register is the ready bit. It is polled in a tight loop that blocks the
    // calling thread until the bit matches or the deadline has passed.
    while (bool(reg_read32(regs, NVME_REG_CSTS) & 1) != ready) {
        if (zova_clock_now_ms(ZovaClockType::Realtime) > deadline) {
            return -ETIMEDOUT;
        }
    }
    return 0;
}

// Asks for the controller data and then the namespace data in one mapped buffer, and fills in
// limits, features and block size. It runs over the admin pair, so the controller must be enabled
// and the event handlers set. Each failure breaks out to the common unmap and free at the end.
bool nvme_identify(BlockNode* bs, int namespace_id, Error** errp) {
    NvmeDriverState* s = state_of(bs);
    const size_t id_size = host_page_round(4096);
    auto* id = static_cast<uint8_t*>(zova_try_memalign(zova_real_host_page_size(), id_size));
    if (!id) {
        error_set_msg(errp, "Cannot allocate buffer for identify response");
        return false;
    }
    bool ok = false;
    uint64_t iova;
    do {
        if (zova_vfio_dma_map(s->vfio, id, id_size, true, &iova, errp)) {
            error_prefix(errp, "Cannot map buffer for DMA: ");
            break;
        }
        memset(id, 0, id_size);
        NvmeSubmissionEntry cmd{};
        cmd.opcode = NVME_ADM_CMD_IDENTIFY;
        // Value 1 selects the controller structure; 0 further down selects the namespace given in
        // nsid.
        cmd.cdw10 = 1;
        cmd.prp1 = iova;
        if (nvme_admin_cmd_sync(bs, &cmd)) {
            error_set_msg(errp, "Failed to identify controller");
            break;
        }
        le32 nn;
        le16 oncs;
        memcpy(&nn, id + 516, 4);
        memcpy(&oncs, id + 520, 2);
        // The controller reports how many namespaces it has, and the requested number may not be
        // higher.
        if (uint32_t(nn) < uint32_t(namespace_id)) {
            error_set_msg(errp, "Invalid namespace");
            break;
        }
        s->write_cache_supported = id[525] & 1;
        // One PRP list page of 8-byte entries bounds a transfer: 4096 / 8 = 512 pages of 4096
        // bytes, or 2 MiB.
        const uint64_t limit = s->page_size / sizeof(uint64_t) * s->page_size;
        const uint8_t mdts = id[77];
        // A large MDTS would overflow the shift; the one-page PRP list limits the transfer anyway.
        s->max_transfer = mdts ? (mdts < 32 ? std::min(s->page_size << mdts, limit) : limit) : limit;
        s->supports_discard = oncs & (1u << 2);
        s->supports_write_zeroes = oncs & (1u << 3);

        // The buffer is reused, so the controller data is cleared before the namespace data
        // arrives.
        memset(id, 0, id_size);
        cmd = NvmeSubmissionEntry{};
        cmd.opcode = NVME_ADM_CMD_IDENTIFY;
        cmd.cdw10 = 0;
        cmd.nsid = uint32_t(namespace_id);
        cmd.prp1 = iova;
        if (nvme_admin_cmd_sync(bs, &cmd)) {
            error_set_msg(errp, "Failed to identify namespace");
            break;
        }
        le64 nsze;
        memcpy(&nsze, id, 8);
        s->nsze = nsze;
        // The low four bits choose the active entry in the table of block formats, which starts at
        // byte 128 with 4 bytes per entry.
        const unsigned flbas = id[26] & 0xf;
        const uint8_t* lbaf = id + 128 + 4 * flbas;
        const uint16_t ms = uint16_t(lbaf[0] | lbaf[1] << 8);
        const int ds = lbaf[2];
        if ((id[33] & 0xf) == 9) {
            // Zero writes may deallocate: the blocks read back as zeroes.
            bs->supported_zero_flags |= BDRV_REQ_UNMAP_OK;
        }
        if (ms) {
            error_set_msg(errp, "Namespaces with metadata are not yet supported");
            break;
        }
        // Block sizes from 512 to 4096 bytes are accepted. A block may not exceed a controller
        // page, because requests are aligned only to that page.
        if (ds < 9 || ds > 12 || (uint64_t{1} << ds) > s->page_size) {
            error_set_msg(errp, "Namespace has unsupported block size (2^%d)", ds);
            break;
        }
        s->blkshift = ds;
        ok = true;
    } while (false);
    zova_vfio_dma_unmap(s->vfio, id);
    free(id);
    return ok;
}

// Creates the next pair and adds it to the queues only after the controller has accepted both
// halves, so a listed I/O pair is ready for use.
bool nvme_add_io_queue(BlockNode* bs, Error** errp) {
    NvmeDriverState* s = state_of(bs);
    const unsigned n = unsigned(s->queues.size());
    assert(n <= UINT16_MAX);
    NvmeQueuePair* q = nvme_create_queue_pair(s, bdrv_get_aio_context(bs), n, errp);
    if (!q) {
        return false;
    }
    NvmeSubmissionEntry cmd{};
    cmd.opcode = NVME_ADM_CMD_CREATE_CQ;
    cmd.prp1 = q->cq.iova;
    // Queue size, zero-based, in the high half and queue id in the low half: 127 and 1 give
    // 0x7f0001.
    cmd.cdw10 = (NVME_NUM_REQS << 16) | n;
    // Bit 0 says that the ring is contiguous, bit 1 enables interrupts; the vector in the high
    // half is 0.
    cmd.cdw11 = 0x3;
    if (nvme_admin_cmd_sync(bs, &cmd)) {
        error_set_msg(errp, "Failed to create CQ io queue [%u]", n);
        nvme_free_queue_pair(q);
        return false;
    }
    cmd = NvmeSubmissionEntry{};
    cmd.opcode = NVME_ADM_CMD_CREATE_SQ;
    cmd.prp1 = q->sq.iova;
    cmd.cdw10 = (NVME_NUM_REQS << 16) | n;
    // The high half names the completion queue to report to, so that queue has to exist first. For
    // pair 1 the value is 0x10001.
    cmd.cdw11 = (n << 16) | 0x1;
    if (nvme_admin_cmd_sync(bs, &cmd)) {
        error_set_msg(errp, "Failed to create SQ io queue [%u]", n);
        nvme_free_queue_pair(q);
        return false;
    }
    s->queues.push_back(q);
    return true;
}

// Brings the controller from an unknown state to a usable I/O queue. On failure it leaves what it
// has set up in the driver state, and nvme_file_open releases it through nvme_close. The register
// mapping made here is for this function only and is undone at its end.
int nvme_init(BlockNode* bs, const char* device, int namespace_id, Error** errp) {
    NvmeDriverState* s = state_of(bs);
    AioContext* ctx = bdrv_get_aio_context(bs);
    s->device = device;
    s->nsid = namespace_id;
    s->aio_context = ctx;
    if (const int ret = event_notifier_init(&s->irq_notifier, false)) {
        error_set_errno_msg(errp, -ret, "Failed to init event notifier");
        return ret;
    }
    s->irq_notifier_ready = true;

    s->vfio = zova_vfio_open_pci(device, errp);
    if (!s->vfio) {
        return -EINVAL;
    }
    void* regs = zova_vfio_pci_map_bar(s->vfio, 0, 0, NVME_BAR_REGS_SIZE, PROT_READ | PROT_WRITE, errp);
    if (!regs) {
        return -EINVAL;
    }
    int ret = 0;
    do {
        const uint64_t cap = reg_read64(regs, NVME_REG_CAP);
        trace_nvme_controller_capability_raw(cap);
        trace_nvme_controller_capability("Maximum Queue Entries Supported", 1 + cap_mqes(cap));
        trace_nvme_controller_capability("Contiguous Queues Required", cap_cqr(cap));
        trace_nvme_controller_capability("Doorbell Stride", uint64_t{1} << (2 + cap_dstrd(cap)));
        trace_nvme_controller_capability("Subsystem Reset Supported", cap_nssrs(cap));
        trace_nvme_controller_capability("Memory Page Size Minimum", uint64_t{1} << (12 + cap_mpsmin(cap)));
        trace_nvme_controller_capability("Memory Page Size Maximum", uint64_t{1} << (12 + cap_mpsmax(cap)));
        if (!cap_css(cap)) {
            error_set_msg(errp, "Device doesn't support NVMe command set");
            ret = -EINVAL;
            break;
        }
        // The doorbells of both queue pairs must lie in the one page that is mapped for them.
        if ((4u << cap_dstrd(cap)) * 4 > NVME_DOORBELL_SIZE) {
            error_set_msg(errp, "Doorbell stride of %" PRIu64 " bytes is not supported", uint64_t{4} << cap_dstrd(cap));
            ret = -EINVAL;
            break;
        }
        s->page_size = uint64_t{1} << (12 + cap_mpsmin(cap));
        s->doorbell_scale = (4u << cap_dstrd(cap)) / sizeof(uint32_t);
        bs->bl.opt_buffer_alignment = s->page_size;
        bs->bl.request_alignment = uint32_t(s->page_size);
        // The capability field counts units of 500 ms. The cap of 30 seconds shortens large
        // values: 255 would otherwise mean 127.5 seconds.
        s->timeout_ms = std::min<int64_t>(500 * int64_t(cap_to(cap)), 30000);
        const uint32_t vs = reg_read32(regs, NVME_REG_VS);
        trace_nvme_controller_spec_version(vs >> 16, (vs >> 8) & 0xff, vs & 0xff);

        // Clears the enable bit and waits for ready to drop, because the admin queue registers
        // must be set while the controller is disabled.
        reg_write32(regs, NVME_REG_CC, reg_read32(regs, NVME_REG_CC) & 0xfe);
        if (nvme_wait_ready(regs, false, s->timeout_ms)) {
            error_set_msg(errp, "Timeout while waiting for device to reset (%" PRId64 " ms)", s->timeout_ms);
            ret = -ETIMEDOUT;
            break;
        }

        s->bar0_wo_map =
            zova_vfio_pci_map_bar(s->vfio, 0, 0, NVME_BAR_REGS_SIZE + NVME_DOORBELL_SIZE, PROT_WRITE, errp);
        if (!s->bar0_wo_map) {
            ret = -EINVAL;
            break;
        }
        s->doorbells = static_cast<uint8_t*>(s->bar0_wo_map) + NVME_BAR_REGS_SIZE;

        NvmeQueuePair* admin = nvme_create_queue_pair(s, ctx, INDEX_ADMIN, errp);
        if (!admin) {
            ret = -EINVAL;
            break;
        }
        // Listed at once, so that nvme_close frees it if a later step fails and
        // nvme_admin_cmd_sync finds it at INDEX_ADMIN.
        s->queues.push_back(admin);
        // Sizes of both admin rings, zero-based, one in each half. Sizes and addresses have to be
        // in place before the enable bit is written.
        reg_write32(regs, NVME_REG_AQA, (NVME_NUM_REQS << 16) | NVME_NUM_REQS);
        reg_write64(regs, NVME_REG_ASQ, admin->sq.iova);
        reg_write64(regs, NVME_REG_ACQ, admin->cq.iova);

        // Sets the enable bit together with the entry sizes as powers of two: 1 << 4 = 16 bytes
        // for completions and 1 << 6 = 64 bytes for submissions, matching the two entry
        // structures.
        reg_write32(regs, NVME_REG_CC, (4u << 20) | (6u << 16) | 1);
        if (nvme_wait_ready(regs, true, s->timeout_ms)) {
            error_set_msg(errp, "Timeout while waiting for device to start (%" PRId64 " ms)", s->timeout_ms);
            ret = -ETIMEDOUT;
            break;
        }

        ret = zova_vfio_pci_init_irq(s->vfio, &s->irq_notifier, VFIO_PCI_MSIX_IRQ_INDEX, errp);
        if (ret) {
            break;
        }
        // Needed before nvme_identify, whose commands complete through these handlers while the
        // event loop runs.
        nvme_set_handlers(s, ctx, true);

        if (!nvme_identify(bs, namespace_id, errp)) {
            ret = -EIO;
            break;
        }
        if (!nvme_add_io_queue(bs, errp)) {
            ret = -EIO;
            break;
        }
    } while (false);
    zova_vfio_pci_unmap_bar(s->vfio, 0, regs, 0, NVME_BAR_REGS_SIZE);
    return ret;
}

// Also cleans up after a failed nvme_init, so it checks what exists. The pairs are freed while
// VFIO is still open, since their rings are unmapped through it.
void nvme_close(NvmeDriverState* s) {
    BlockNode* bs = s->bs;
    for (NvmeQueuePair* q : s->queues) {
        nvme_free_queue_pair(q);
    }
    s->queues.clear();
    if (s->irq_notifier_ready) {
        nvme_set_handlers(s, bdrv_get_aio_context(bs), false);
        event_notifier_close(&s->irq_notifier);
    }
    if (s->vfio) {
        zova_vfio_pci_unmap_bar(s->vfio, 0, s->bar0_wo_map, 0, NVME_BAR_REGS_SIZE + NVME_DOORBELL_SIZE);
        zova_vfio_close(s->vfio);
    }
}

/// What a request coroutine waits on.
struct NvmeCoData {
    // Context in which the coroutine is entered again.
    AioContext* ctx;
    // Holds -EINPROGRESS until the completion callback stores the result.
    int ret;
    // Stays null until the submission call has returned; nvme_rw_cb reads that as "nobody to wake
    // yet".
    ZovaCoroutine* co;
};

// Reads the options, starts the controller and, for an open without host caching, switches the
// controller's volatile write cache off. After a failure past option parsing it calls nvme_close
// itself before returning the error.
int nvme_file_open(NvmeDriverState* s, ZDict* options, int flags, Error** errp) {
    BlockNode* bs = s->bs;
    bs->supported_write_flags = BDRV_REQ_FORCE_UNIT_ACCESS;
    UniqueOpts opts(zova_opts_create(&nvme_runtime_opts, nullptr, false, &error_abort));
    zova_opts_take_from_dict(opts.get(), options, &error_abort);
    const char* device = zova_opt_value(opts.get(), NVME_BLOCK_OPT_DEVICE);
    if (!device) {
        error_set_msg(errp, "'device' option is required");
        return -EINVAL;
    }
    const int namespace_id = int(zova_opt_number_value(opts.get(), NVME_BLOCK_OPT_NAMESPACE, 1));
    int ret = nvme_init(bs, device, namespace_id, errp);
    if (ret) {
        nvme_close(s);
        return ret;
    }
    if (flags & BDRV_O_NOCACHE) {
        // A controller without the cache feature makes such an open fail, rather than letting the
        // flag be ignored.
        if (!s->write_cache_supported) {
            error_set_msg(errp, "NVMe controller doesn't support write cache configuration");
            ret = -EINVAL;
        } else {
            NvmeSubmissionEntry cmd{};
            cmd.opcode = NVME_ADM_CMD_SET_FEATURES;
            cmd.nsid = uint32_t(namespace_id);
            cmd.cdw10 = NVME_FEAT_VOLATILE_WRITE_CACHE;
            cmd.cdw11 = 0;
            if (nvme_admin_cmd_sync(bs, &cmd)) {
                error_set_msg(errp, "Failed to configure NVMe write cache");
                ret = -EINVAL;
            }
        }
        if (ret) {
            nvme_close(s);
            return ret;
        }
    }
    return 0;
}

int nvme_reopen_prepare(BlockReopenState*, BlockReopenQueue*, Error**) { return 0; }

void nvme_refresh_filename(const NvmeDriverState* s) {
    BlockNode* bs = s->bs;
    bs->exact_filename = "nvme://" + s->device + "/" + std::to_string(s->nsid);
}

// Repeats the alignment already set by nvme_init and adds the limits learnt from nvme_identify,
// which the request functions later assert.
void nvme_refresh_limits(const NvmeDriverState* s, Error**) {
    BlockNode* bs = s->bs;
    const uint64_t block = uint64_t{1} << s->blkshift;
    bs->bl.opt_buffer_alignment = s->page_size;
    bs->bl.request_alignment = uint32_t(s->page_size);
    bs->bl.max_transfer = uint32_t(s->max_transfer);
    // The 16-bit zero-based count allows 65536 blocks per command: 32 MiB with 512-byte blocks.
    bs->bl.max_pwrite_zeroes = int64_t{1} << (s->blkshift + 16);
    bs->bl.zeroes_alignment = uint32_t(std::max(s->page_size, block));
    // The range descriptor has a 32-bit block count that is not zero-based, so UINT32_MAX blocks
    // is the most it can hold.
    bs->bl.max_pdiscard = int64_t(uint64_t{UINT32_MAX} << s->blkshift);
    bs->bl.discard_alignment = uint32_t(std::max(s->page_size, block));
}

void nvme_detach_aio_context(NvmeDriverState* s) {
    BlockNode* bs = s->bs;
    for (NvmeQueuePair* q : s->queues) {
        // The bottom halves belong to the old context; nvme_attach_aio_context makes new ones in
        // the next context.
        q->completion_bh.reset();
    }
    nvme_set_handlers(s, bdrv_get_aio_context(bs), false);
}

void nvme_attach_aio_context(NvmeDriverState* s, AioContext* ctx) {
    // Requests take their context from this field for waking coroutines, so it must follow the
    // node when it moves.
    s->aio_context = ctx;
    nvme_set_handlers(s, ctx, true);
    for (NvmeQueuePair* q : s->queues) {
        q->completion_bh = aio_bh_create(ctx, {nvme_process_completion_bh, q}, "nvme_process_completion_bh");
    }
}

int nvme_probe_blocksizes(const NvmeDriverState* s, BlockSizes* bsz) {
    assert(s->blkshift >= 9 && s->blkshift <= 12);
    bsz->phys = bsz->log = 1u << s->blkshift;
    return 0;
}

// Maps a caller's buffer with the same flag as the queues, not the one request buffers use. Turns
// the zero of a successful mapping into true; nvme_unregister_buf takes the mapping down by host
// address.
bool nvme_register_buf(NvmeDriverState* s, void* host, size_t size, Error** errp) {
    return zova_vfio_dma_map(s->vfio, host, size, false, nullptr, errp) == 0;
}

void nvme_unregister_buf(NvmeDriverState* s, void* host, size_t) { zova_vfio_dma_unmap(s->vfio, host); }

// With 512-byte blocks, 2097152 blocks << 9 gives 1 GiB.
int64_t nvme_getlength(const NvmeDriverState* s) { return int64_t(s->nsze << s->blkshift); }

std::unique_ptr<BlockStatsSpecific> nvme_get_specific_stats(const NvmeDriverState* s) {
    auto stats = std::make_unique<BlockStatsSpecific>();
    stats->driver = BlockdevDriver::BLOCKDEV_DRIVER_NVME;
    stats->u = BlockStatsSpecificNvme{
        .completion_errors = s->stats.completion_errors,
        .aligned_accesses = s->stats.aligned_accesses,
        .unaligned_accesses = s->stats.unaligned_accesses,
    };
    return stats;
}

// ---- Requests ----

void nvme_rw_cb_bh(NvmeCoData* data) { zova_aio_coroutine_enter(data->ctx, data->co); }

void nvme_rw_cb(NvmeCoData* data, int ret) {
    data->ret = ret;
    if (!data->co) {
        // Completed inside the submission: the coroutine has not yielded.
        return;
    }
    // The callback runs in the middle of nvme_process_completion, so the coroutine is entered
    // later from a bottom half instead of inside that loop.
    replay_loop_hooks.schedule_oneshot_bh(
        data->ctx, [data] { nvme_rw_cb_bh(data); }, "nvme_rw_cb_bh");
}

/// Submits and waits. In a coroutine.
int nvme_submit_and_wait(NvmeDriverState* s, NvmeQueuePair* q, NvmeRequestSlot* req, NvmeSubmissionEntry* cmd) {
    // Lives on the coroutine's stack, which is enough because the function does not return until
    // the callback has stored a result.
    NvmeCoData data{.ctx = s->aio_context, .ret = -EINPROGRESS, .co = nullptr};
    nvme_submit_command(q, req, cmd, {nvme_rw_cb, &data});
    data.co = zova_coroutine_self();
    // The loop is skipped when the command completed during submission. Otherwise a wake-up for
    // another reason just makes the coroutine yield again.
    while (data.ret == -EINPROGRESS) {
        zova_coroutine_yield();
    }
    return data.ret;
}

/// dma_map_lock held.
int nvme_cmd_unmap_ziov(NvmeDriverState* s, const ZovaIovec* ziov) {
    int ret = 0;
    assert(s->dma_map_count >= ziov->size);
    s->dma_map_count -= ziov->size;
    // Temporary mappings are reset together, so this waits until no request counts on them. With
    // nobody waiting they are left in place.
    if (!s->dma_map_count && !zova_co_queue_is_empty(&s->dma_flush_queue)) {
        ret = zova_vfio_dma_reset_temporary(s->vfio);
        if (!ret) {
            zova_co_queue_wake_all(&s->dma_flush_queue);
        }
    }
    return ret;
}

/// dma_map_lock held.
int nvme_cmd_map_ziov(NvmeDriverState* s, NvmeSubmissionEntry* cmd, NvmeRequestSlot* req, const ZovaIovec* ziov) {
    // The list is built in the slot's own page, which the controller can already read, so the slot
    // must be taken before mapping.
    le64* pagelist = reinterpret_cast<le64*>(req->prp_list_page);
    const size_t max_entries = s->page_size / sizeof(uint64_t);
    int entries = 0;
    assert(ziov->size);
    assert(ziov->size % s->page_size == 0);
    assert(ziov->size / s->page_size <= max_entries);
    LocalError err;
    for (int i = 0; i < ziov->niov; i++) {
        void* base = ziov->iov[i].iov_base;
        // Mapping works in whole host pages, which may be larger than a controller page; the loop
        // below still lists only the pages of the real length.
        const size_t len = host_page_round(ziov->iov[i].iov_len);
        uint64_t iova;
        int r = zova_vfio_dma_map(s->vfio, base, len, true, &iova, nullptr);
        if (r == -ENOSPC) {
            // The kernel's limit on the number of mappings.
            r = -ENOMEM;
        }
        if (r == -ENOMEM) {
            trace_nvme_dma_flush_queue_wait(s);
            // While requests are counted, the last of them resets the mappings in
            // nvme_cmd_unmap_ziov and wakes this coroutine. With none counted nobody would do so,
            // and the reset happens here. The mapping is then tried once more.
            if (s->dma_map_count) {
                trace_nvme_dma_map_flush(s);
                zova_co_queue_wait(&s->dma_flush_queue, &s->dma_map_lock);
            } else {
                r = zova_vfio_dma_reset_temporary(s->vfio);
                if (r) {
                    return r;
                }
            }
            r = zova_vfio_dma_map(s->vfio, base, len, true, &iova, err.out());
        }
        if (r) {
            if (err) {
                error_report_prefixed(err.release(), "Cannot map buffer for DMA: ");
            }
            return r;
        }
        // An element that is contiguous for the controller still needs one entry per page: 8192
        // bytes at iova give iova and iova + 4096.
        for (size_t j = 0; j < ziov->iov[i].iov_len / s->page_size; j++) {
            if (size_t(entries) >= max_entries) {
                return -EINVAL;
            }
            pagelist[entries++] = iova + j * s->page_size;
        }
        trace_nvme_cmd_map_ziov_iov(s, i, ziov->iov[i].iov_base, ziov->iov[i].iov_len / s->page_size);
    }
    // Raised only once each element is mapped, so callers skip nvme_cmd_unmap_ziov after an error.
    s->dma_map_count += ziov->size;
    assert(entries <= int(max_entries));
    switch (entries) {
    case 1:
        cmd->prp1 = uint64_t(pagelist[0]);
        cmd->prp2 = 0;
        break;
    case 2:
        cmd->prp1 = uint64_t(pagelist[0]);
        cmd->prp2 = uint64_t(pagelist[1]);
        break;
    default:
        cmd->prp1 = uint64_t(pagelist[0]);
        // With three or more pages the second pointer names a list. The first page is already in
        // prp1, so the list starts at the second entry, 8 bytes into the page: for 12 KiB it
        // supplies entries 1 and 2.
        cmd->prp2 = req->prp_list_iova + sizeof(uint64_t);
        break;
    }
    trace_nvme_cmd_map_ziov(s, cmd, req, ziov, entries);
    for (int i = 0; i < entries; i++) {
        trace_nvme_cmd_map_ziov_pages(s, i, uint64_t(pagelist[i]));
    }
    return 0;
}

int nvme_co_prw_aligned(BlockNode* bs, uint64_t offset, uint64_t bytes, const ZovaIovec* ziov, bool is_write,
                        BdrvReqFlags flags) {
    NvmeDriverState* s = state_of(bs);
    NvmeQueuePair* ioq = s->queues.size() > INDEX_IO ? s->queues[INDEX_IO] : nullptr;
    // The block count is zero-based: 4096 bytes of 512-byte blocks give 8 - 1 = 7, and 65536
    // blocks give 0xffff. The flag bits lie above it.
    const uint32_t cdw12 =
        uint32_t(((bytes >> s->blkshift) - 1) & 0xffff) | ((flags & BDRV_REQ_FORCE_UNIT_ACCESS) ? NVME_RW_FUA : 0);
    NvmeSubmissionEntry cmd{};
    cmd.opcode = is_write ? NVME_CMD_WRITE : NVME_CMD_READ;
    cmd.nsid = uint32_t(s->nsid);
    // The 64-bit block address is split over two dwords. An offset of 2 TiB with 512-byte blocks
    // is block 2^32, so cdw10 is 0 and cdw11 is 1.
    cmd.cdw10 = uint32_t(offset >> s->blkshift);
    cmd.cdw11 = uint32_t((offset >> s->blkshift) >> 32);
    cmd.cdw12 = cdw12;
    trace_nvme_prw_aligned(s, is_write, offset, int64_t(bytes), ziov->niov);
    assert(ioq);
    NvmeRequestSlot* req = nvme_get_free_req(ioq);
    int r;
    {
        LockGuard guard(s->dma_map_lock);
        r = nvme_cmd_map_ziov(s, &cmd, req, ziov);
    }
    if (r) {
        // The command was not submitted, so no completion will return this slot.
        nvme_put_free_req_and_wake(ioq, req);
        return r;
    }
    const int ret = nvme_submit_and_wait(s, ioq, req, &cmd);
    {
        LockGuard guard(s->dma_map_lock);
        r = nvme_cmd_unmap_ziov(s, ziov);
    }
    if (r) {
        return r;
    }
    trace_nvme_rw_done(s, is_write, offset, int64_t(bytes), ret);
    return ret;
}

// Start and length of each element are checked against the host page, as elements are mapped one
// by one in whole host pages. One misfit sends the whole request through a bounce buffer.
bool nvme_ziov_aligned(const ZovaIovec* ziov) {
    const size_t page = zova_real_host_page_size();
    for (int i = 0; i < ziov->niov; i++) {
        if (reinterpret_cast<uintptr_t>(ziov->iov[i].iov_base) % page || ziov->iov[i].iov_len % page) {
            trace_nvme_ziov_unaligned(ziov, ziov->niov, i, ziov->iov[i].iov_base, ziov->iov[i].iov_len);
            return false;
        }
    }
    return true;
}

// Passes aligned requests straight to the controller and copies others through one aligned buffer.
// Offset and length must be multiples of the controller page and within max_transfer, as
// nvme_refresh_limits announces.
int nvme_co_prw(BlockNode* bs, uint64_t offset, uint64_t bytes, ZovaIovec* ziov, bool is_write, BdrvReqFlags flags) {
    NvmeDriverState* s = state_of(bs);
    assert(offset % s->page_size == 0 && bytes % s->page_size == 0);
    assert(bytes <= s->max_transfer);
    if (nvme_ziov_aligned(ziov)) {
        s->stats.aligned_accesses++;
        return nvme_co_prw_aligned(bs, offset, bytes, ziov, is_write, flags);
    }
    s->stats.unaligned_accesses++;
    trace_nvme_prw_buffered(s, offset, int64_t(bytes), ziov->niov, is_write);
    const size_t len = host_page_round(bytes);
    void* buf = zova_try_memalign(zova_real_host_page_size(), len);
    if (!buf) {
        return -ENOMEM;
    }
    if (is_write) {
        // Writes fill the buffer before the command is sent.
        zova_iovec_copy_to_buf(ziov, 0, buf, bytes);
    }
    ZovaIovec local(buf, bytes);
    const int r = nvme_co_prw_aligned(bs, offset, bytes, &local, is_write, flags);
    // After a failed read the caller's buffers are left alone, since the bounce buffer may hold
    // anything.
    if (!is_write && !r) {
        zova_iovec_copy_from_buf(ziov, 0, buf, bytes);
    }
    free(buf);
    return r;
}

int nvme_co_preadv(NvmeDriverState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return nvme_co_prw(bs, uint64_t(offset), uint64_t(bytes), ziov, false, flags);
}

int nvme_co_pwritev(NvmeDriverState* s, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlockNode* bs = s->bs;
    return nvme_co_prw(bs, uint64_t(offset), uint64_t(bytes), ziov, true, flags);
}

int nvme_co_flush(NvmeDriverState* s) {
    assert(s->queues.size() > INDEX_IO);
    NvmeQueuePair* ioq = s->queues[INDEX_IO];
    NvmeSubmissionEntry cmd{};
    cmd.opcode = NVME_CMD_FLUSH;
    cmd.nsid = uint32_t(s->nsid);
    NvmeRequestSlot* req = nvme_get_free_req(ioq);
    // A flush carries no data, so it needs neither DMA mapping nor dma_map_lock.
    return nvme_submit_and_wait(s, ioq, req, &cmd);
}

int nvme_co_pwrite_zeroes(NvmeDriverState* s, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    if (!s->supports_write_zeroes) {
        return -ENOTSUP;
    }
    // Without this test the zero-based count of an empty request would become 0xffff, which means
    // 65536 blocks.
    if (bytes == 0) {
        return 0;
    }
    NvmeQueuePair* ioq = s->queues[INDEX_IO];
    const uint64_t count = uint64_t(bytes) >> s->blkshift;
    assert(count <= (1u << 16));
    NvmeSubmissionEntry cmd{};
    cmd.opcode = NVME_CMD_WRITE_ZEROES;
    cmd.nsid = uint32_t(s->nsid);
    cmd.cdw10 = uint32_t(uint64_t(offset) >> s->blkshift);
    cmd.cdw11 = uint32_t((uint64_t(offset) >> s->blkshift) >> 32);
    uint32_t cdw12 = uint32_t((count - 1) & 0xffff);
    // The controller is asked to deallocate only if the caller allows unmapping. No data buffer is
    // sent either way.
    if (flags & BDRV_REQ_UNMAP_OK) {
        cdw12 |= NVME_RW_DEAC;
    }
    if (flags & BDRV_REQ_FORCE_UNIT_ACCESS) {
        cdw12 |= NVME_RW_FUA;
    }
    cmd.cdw12 = cdw12;
    trace_nvme_write_zeroes(s, uint64_t(offset), bytes, int(flags));
    NvmeRequestSlot* req = nvme_get_free_req(ioq);
    const int ret = nvme_submit_and_wait(s, ioq, req, &cmd);
    trace_nvme_rw_done(s, true, uint64_t(offset), bytes, ret);
    return ret;
}

int nvme_co_pdiscard(NvmeDriverState* s, int64_t offset, int64_t bytes) {
    if (!s->supports_discard) {
        return -ENOTSUP;
    }
    NvmeQueuePair* ioq = s->queues[INDEX_IO];
    assert(uint64_t(offset) % (uint64_t{1} << s->blkshift) == 0);
    assert(uint64_t(bytes) % (uint64_t{1} << s->blkshift) == 0);
    assert((uint64_t(bytes) >> s->blkshift) <= UINT32_MAX);
    // The descriptor has only 16 bytes, but nvme_cmd_map_ziov accepts whole pages, so a full page
    // is allocated and mapped.
    void* buf = zova_try_memalign(s->page_size, s->page_size);
    if (!buf) {
        return -ENOMEM;
    }
    memset(buf, 0, s->page_size);
    NvmeDsmRange range{
        .cattr = 0, .nlb = uint32_t(uint64_t(bytes) >> s->blkshift), .slba = uint64_t(offset) >> s->blkshift};
    memcpy(buf, &range, sizeof(range));
    ZovaIovec local(buf, s->page_size);
    NvmeSubmissionEntry cmd{};
    cmd.opcode = NVME_CMD_DSM;
    cmd.nsid = uint32_t(s->nsid);
    // The number of ranges is zero-based, so 0 means the one range prepared above. Discarding 1
    // MiB of 512-byte blocks puts 2048 into nlb.
    cmd.cdw10 = 0;
    cmd.cdw11 = NVME_DSMGMT_AD;
    NvmeRequestSlot* req = nvme_get_free_req(ioq);
    int ret;
    {
        LockGuard guard(s->dma_map_lock);
        ret = nvme_cmd_map_ziov(s, &cmd, req, &local);
    }
    if (ret) {
        nvme_put_free_req_and_wake(ioq, req);
        free(buf);
        return ret;
    }
    trace_nvme_dsm(s, uint64_t(offset), bytes);
    ret = nvme_submit_and_wait(s, ioq, req, &cmd);
    int r;
    {
        LockGuard guard(s->dma_map_lock);
        r = nvme_cmd_unmap_ziov(s, &local);
    }
    // The controller reads the descriptor while the command runs, so the buffer is freed only
    // after the wait and the unmap accounting.
    free(buf);
    if (r) {
        return r;
    }
    trace_nvme_dsm_done(s, uint64_t(offset), bytes, ret);
    return ret;
}

int nvme_co_truncate(NvmeDriverState* s, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags,
                     Error** errp) {
    if (prealloc != PreallocMode::PREALLOC_MODE_OFF) {
        error_set_msg(errp, "Unsupported preallocation mode '%s'", zapi_enum_name(prealloc));
        return -ENOTSUP;
    }
    // The device size is fixed. An equal size succeeds, a smaller one succeeds only when exact is
    // false and then changes nothing, and a larger one fails either way.
    const int64_t cur_length = nvme_getlength(s);
    if (offset != cur_length && exact) {
        error_set_msg(errp, "Cannot resize NVMe devices");
        return -ENOTSUP;
    }
    if (offset > cur_length) {
        error_set_msg(errp, "Cannot grow NVMe devices");
        return -EINVAL;
    }
    return 0;
}

void nvme_aio_plug(NvmeDriverState* s) {
    // Plugging does not nest: a second call before nvme_aio_unplug trips the assertion.
    assert(!s->plugged);
    s->plugged = true;
}

void nvme_aio_unplug(NvmeDriverState* s) {
    assert(s->plugged);
    // Cleared before the loop, as both nvme_kick and nvme_process_completion do nothing while it
    // is set.
    s->plugged = false;
    for (size_t i = INDEX_IO; i < s->queues.size(); i++) {
        NvmeQueuePair* q = s->queues[i];
        LockGuard guard(q->lock);
        nvme_kick(q);
        nvme_process_completion(q);
    }
}

}  // namespace

// Gives the const table external linkage, which it would not have by default.
extern const BlockDriver bdrv_nvme;
const BlockDriver bdrv_nvme{
    .format_name = "nvme",
    .state_new = driver_state_new<NvmeDriverState>,
    .state_delete = driver_state_delete<NvmeDriverState>,
    .protocol_name = "nvme",
    .create_opts = &bdrv_create_opts_simple,
    .strong_runtime_opts = nvme_strong_runtime_opts,
    .bdrv_parse_filename = nvme_parse_filename,
    .bdrv_reopen_prepare = nvme_reopen_prepare,
    .bdrv_file_open = hook<nvme_file_open>,
    .bdrv_close = hook<nvme_close>,
    .bdrv_co_create_opts = bdrv_co_create_opts_simple,
    .bdrv_refresh_filename = hook<nvme_refresh_filename>,
    .bdrv_refresh_limits = hook<nvme_refresh_limits>,
    .bdrv_detach_aio_context = hook<nvme_detach_aio_context>,
    .bdrv_attach_aio_context = hook<nvme_attach_aio_context>,
    .bdrv_probe_blocksizes = hook<nvme_probe_blocksizes>,
    .bdrv_register_buf = hook<nvme_register_buf>,
    .bdrv_unregister_buf = hook<nvme_unregister_buf>,
    .bdrv_co_preadv = hook<nvme_co_preadv>,
    .bdrv_co_pwritev = hook<nvme_co_pwritev>,
    .bdrv_co_pwrite_zeroes = hook<nvme_co_pwrite_zeroes>,
    .bdrv_co_pdiscard = hook<nvme_co_pdiscard>,
    .bdrv_co_flush_to_disk = hook<nvme_co_flush>,
    .bdrv_co_truncate = hook<nvme_co_truncate>,
    .bdrv_getlength = hook<nvme_getlength>,
    .bdrv_get_specific_stats = hook<nvme_get_specific_stats>,
    .bdrv_io_plug = hook<nvme_aio_plug>,
    .bdrv_io_unplug = hook<nvme_aio_unplug>,
};

}  // namespace zova
