// The controller's queues: the submission queues that a bottom half drains into commands, the completion queues
// that post entries with their phase tag and raise the queue's vector or the pin, the shadow doorbells and doorbell
// notifiers, and the asynchronous events held for the guest's requests.

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/async/event_notifier.h"
#include "base/async/main_loop.h"
#include "base/trace/trace.h"
#include "base/util/bytes.h"
#include "base/util/log.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "hw/nvme/ctrl_internal.h"
#include "hw/nvme/nvme.h"
#include "hw/pci/msix.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(pci_nvme_enqueue_req_completion, "cid %u cqid %u dw0 0x%x dw1 0x%x status 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_irq_msix, "raising MSI-X IRQ vector %u");
ZOVA_TRACE_EVENT(pci_nvme_irq_pin, "pulsing IRQ pin");
ZOVA_TRACE_EVENT(pci_nvme_irq_masked, "IRQ is masked");
ZOVA_TRACE_EVENT(pci_nvme_err_cfs, "controller fatal status");
ZOVA_TRACE_EVENT(pci_nvme_aer, "cid %u");
ZOVA_TRACE_EVENT(pci_nvme_aer_aerl_exceeded, "aerl exceeded");
ZOVA_TRACE_EVENT(pci_nvme_enqueue_event, "type 0x%x info 0x%x lid 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_enqueue_event_noqueue, "queued %d");
ZOVA_TRACE_EVENT(pci_nvme_no_outstanding_aers, "ignoring event; no outstanding AERs");
ZOVA_TRACE_EVENT(pci_nvme_aer_masked, "type 0x%x mask 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_aer_post_cqe, "type 0x%x info 0x%x lid 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_process_aers, "queued %d");
ZOVA_TRACE_EVENT(pci_nvme_err_req_status, "cid %u nsid %u status 0x%x opc 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_shadow_doorbell_cq, "cqid %u new_shadow_doorbell %u");
ZOVA_TRACE_EVENT(pci_nvme_shadow_doorbell_sq, "sqid %u new_shadow_doorbell %u");
ZOVA_TRACE_EVENT(pci_nvme_eventidx_sq, "sqid %u new_eventidx %u");
ZOVA_TRACE_EVENT(pci_nvme_eventidx_cq, "cqid %u new_eventidx %u");
ZOVA_TRACE_EVENT(pci_nvme_drain_ns, "nsid %u");

}  // namespace

// ---- Interrupts ----

void nvme_update_pin_irq(NvmeCtrl* n) {
    if (msix_enabled(n)) {
        return;
    }
    if (~nvme_reg32(n, NVME_REG_INTMS) & n->irq_status) {
        pci_irq_assert(n);
    } else {
        pci_irq_deassert(n);
    }
}

namespace {

// The pin-based path keeps one bit for each of the first 32 vectors. A queue made for a later one while MSI-X was
// enabled has none once the guest turns MSI-X off: its completions are posted and raise nothing.
bool nvme_pin_vector_has_bit(const NvmeCompletionQueue* cq) {
    if (cq->vector < 32) {
        return true;
    }
    log_guest_error("nvme: completion queue %u uses MSI-X vector %u, which has no pin-based interrupt\n",
                    unsigned(cq->cqid), unsigned(cq->vector));
    return false;
}

void nvme_irq_assert(NvmeCtrl* n, NvmeCompletionQueue* cq) {
    if (!cq->irq_enabled) {
        trace_pci_nvme_irq_masked();
        return;
    }
    if (msix_enabled(n)) {
        trace_pci_nvme_irq_msix(cq->vector);
        msix_notify(n, cq->vector);
        return;
    }
    trace_pci_nvme_irq_pin();
    if (!nvme_pin_vector_has_bit(cq)) {
        return;
    }
    n->irq_status |= 1u << cq->vector;
    nvme_update_pin_irq(n);
}

}  // namespace

void nvme_irq_deassert(NvmeCtrl* n, NvmeCompletionQueue* cq) {
    if (cq->irq_enabled && !msix_enabled(n) && cq->vector < 32) {
        // Queues share pin vectors: while any queue with interrupts holds entries the guest has not taken, the
        // vectors stay raised.
        if (n->cq_pending == 0) {
            n->irq_status &= ~(1u << cq->vector);
        }
        nvme_update_pin_irq(n);
    }
}

// ---- Queues ----

bool nvme_cq_full(const NvmeCompletionQueue* cq) { return (cq->tail + 1) % cq->size == cq->head; }

namespace {

// A queue the controller cannot reach is fatal: the controller reports only CFS until it is reset.
void nvme_set_failed(NvmeCtrl* n) {
    trace_pci_nvme_err_cfs();
    nvme_set_reg32(n, NVME_REG_CSTS, CSTS_CFS);
}

// The shadow doorbells: 4-byte slots that the guest updates in its memory without a lock, hence the barriers.
std::optional<uint32_t> nvme_shadow_read(NvmeCtrl* n, uint64_t addr) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    le32 v;
    if (!nvme_addr_read(n, addr, bytes_of(v))) {
        return std::nullopt;
    }
    return uint32_t(v);
}

}  // namespace

void nvme_shadow_write(NvmeCtrl* n, uint64_t addr, uint32_t value) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const le32 v = value;
    nvme_addr_write(n, addr, bytes_of(v));
}

namespace {

// A shadow value beyond the queue is the guest's mistake: the queue keeps the position it had. The event index
// says up to where the controller has seen the head, so that the driver rings the head doorbell past it.
void nvme_update_cq_head(NvmeCompletionQueue* cq) {
    trace_pci_nvme_eventidx_cq(cq->cqid, uint16_t(cq->head));
    nvme_shadow_write(cq->ctrl, cq->ei_addr, cq->head);
    if (const std::optional<uint32_t> head = nvme_shadow_read(cq->ctrl, cq->db_addr); head && *head < cq->size) {
        trace_pci_nvme_shadow_doorbell_cq(cq->cqid, uint16_t(*head));
        cq->head = *head;
    }
}

void nvme_update_sq_tail(NvmeSubmissionQueue* sq) {
    if (const std::optional<uint32_t> tail = nvme_shadow_read(sq->ctrl, sq->db_addr); tail && *tail < sq->size) {
        trace_pci_nvme_shadow_doorbell_sq(sq->sqid, uint16_t(*tail));
        sq->tail = *tail;
    }
}

void nvme_post_cqes(NvmeCompletionQueue* cq) {
    NvmeCtrl* n = cq->ctrl;
    const bool pending = cq->head != cq->tail;
    while (!cq->req_list.empty()) {
        if (n->dbbuf_enabled) {
            nvme_update_cq_head(cq);
        }
        if (nvme_cq_full(cq)) {
            break;
        }
        NvmeRequest* req = cq->req_list.front();
        NvmeSubmissionQueue* sq = req->sq;
        req->cqe.status = uint16_t(req->status << 1 | cq->phase);
        req->cqe.sq_id = sq->sqid;
        req->cqe.sq_head = uint16_t(sq->head);
        const uint64_t addr = cq->dma_addr + uint64_t(cq->tail) * n->cqe_size;
        if (!nvme_addr_write(n, addr, bytes_of(req->cqe))) {
            nvme_set_failed(n);
            break;
        }
        cq->req_list.pop_front();
        if (++cq->tail >= cq->size) {
            cq->tail = 0;
            cq->phase = uint8_t(!cq->phase);
        }
        std::erase(sq->out_req_list, req);
        sq->req_list.push_back(req);
        // A request freed here may let the submission queue fetch again.
        if (sq->head != sq->tail) {
            bh_schedule(sq->bh);
        }
    }
    if (cq->tail != cq->head) {
        if (cq->irq_enabled && !pending) {
            n->cq_pending++;
        }
        nvme_irq_assert(n, cq);
    }
}

void nvme_enqueue_req_completion(NvmeCompletionQueue* cq, NvmeRequest* req) {
    assert(cq->cqid == req->sq->cqid);
    trace_pci_nvme_enqueue_req_completion(unsigned(req->cqe.cid), cq->cqid, uint32_t(req->cqe.result),
                                          uint32_t(req->cqe.dw1), req->status);
    if (req->status) {
        trace_pci_nvme_err_req_status(unsigned(req->cqe.cid), req->ns ? req->ns->nsid : 0, req->status,
                                      req->cmd.opcode);
    }
    cq->req_list.push_back(req);
    bh_schedule(cq->bh);
}

}  // namespace

void nvme_req_complete(NvmeRequest* req) {
    NvmeCtrl* n = req->sq->ctrl;
    nvme_enqueue_req_completion(n->cq[req->sq->cqid].get(), req);
}

namespace {

void nvme_process_sq(NvmeSubmissionQueue* sq);

// ---- Doorbell event notifiers ----

hwaddr nvme_sq_doorbell(const NvmeSubmissionQueue* sq) { return NVME_REG_DBS + 8 * hwaddr(sq->sqid); }

hwaddr nvme_cq_doorbell(const NvmeCompletionQueue* cq) { return NVME_REG_DBS + 8 * hwaddr(cq->cqid) + 4; }

// A doorbell that an event notifier took runs outside the register handler, so it engages the guard itself.
void nvme_sq_notifier(NvmeSubmissionQueue* sq) {
    if (event_notifier_drain(&sq->notifier)) {
        const ReentrancyScope dma(&sq->ctrl->mem_reentrancy_guard);
        nvme_process_sq(sq);
    }
}

// The new head is in the shadow slot, where the guest wrote it before ringing.
void nvme_cq_notifier(NvmeCompletionQueue* cq) {
    if (!event_notifier_drain(&cq->notifier)) {
        return;
    }
    NvmeCtrl* n = cq->ctrl;
    const ReentrancyScope dma(&n->mem_reentrancy_guard);
    const bool was_empty = cq->head == cq->tail;
    nvme_update_cq_head(cq);
    if (cq->head == cq->tail) {
        if (cq->irq_enabled && !was_empty) {
            n->cq_pending--;
        }
        nvme_irq_deassert(n, cq);
    }
    bh_schedule(cq->bh);
}

bool nvme_attach_notifier(NvmeCtrl* n, EventNotifier* notifier, hwaddr doorbell, Callback<void()> handler) {
    if (event_notifier_init(notifier, false) < 0) {
        return false;
    }
    main_loop_set_event_notifier_handler(notifier, handler);
    memory_region_insert_eventfd(&n->iomem, doorbell, 4, false, 0, notifier);
    return true;
}

void nvme_detach_notifier(NvmeCtrl* n, EventNotifier* notifier, hwaddr doorbell) {
    memory_region_del_eventfd(&n->iomem, doorbell, 4, false, 0, notifier);
    main_loop_set_event_notifier_handler(notifier, {});
    event_notifier_close(notifier);
}

}  // namespace

void nvme_init_sq_ioeventfd(NvmeSubmissionQueue* sq) {
    if (!sq->ioeventfd_enabled) {
        sq->ioeventfd_enabled =
            nvme_attach_notifier(sq->ctrl, &sq->notifier, nvme_sq_doorbell(sq), {nvme_sq_notifier, sq});
    }
}

void nvme_init_cq_ioeventfd(NvmeCompletionQueue* cq) {
    if (!cq->ioeventfd_enabled) {
        cq->ioeventfd_enabled =
            nvme_attach_notifier(cq->ctrl, &cq->notifier, nvme_cq_doorbell(cq), {nvme_cq_notifier, cq});
    }
}

void nvme_init_sq(NvmeSubmissionQueue* sq, NvmeCtrl* n, uint64_t dma_addr, uint16_t sqid, uint16_t cqid,
                  uint32_t size) {
    sq->ctrl = n;
    sq->dma_addr = dma_addr;
    sq->sqid = sqid;
    sq->size = size;
    sq->cqid = cqid;
    sq->head = sq->tail = 0;
    sq->io_req = std::make_unique<NvmeRequest[]>(size);
    for (uint32_t i = 0; i < size; i++) {
        sq->io_req[i].sq = sq;
        sq->io_req[i].bctx.req = &sq->io_req[i];
        sq->req_list.push_back(&sq->io_req[i]);
    }
    sq->bh = main_loop_bh_create({nvme_process_sq, sq}, "nvme_process_sq", &n->mem_reentrancy_guard);
    if (n->dbbuf_enabled) {
        sq->db_addr = n->dbbuf_dbs + 8 * uint64_t(sqid);
        sq->ei_addr = n->dbbuf_eis + 8 * uint64_t(sqid);
        if (n->params.ioeventfd && sqid) {
            nvme_init_sq_ioeventfd(sq);
        }
    }
    n->cq[cqid]->sq_list.push_back(sq);
}

void nvme_init_cq(NvmeCompletionQueue* cq, NvmeCtrl* n, uint64_t dma_addr, uint16_t cqid, uint16_t vector,
                  uint32_t size, uint16_t irq_enabled) {
    cq->ctrl = n;
    cq->cqid = cqid;
    cq->size = size;
    cq->dma_addr = dma_addr;
    cq->phase = 1;
    cq->irq_enabled = irq_enabled;
    cq->vector = vector;
    cq->head = cq->tail = 0;
    if (msix_enabled(n) || msix_present(n)) {
        msix_vector_use(n, vector);
    }
    if (n->dbbuf_enabled) {
        cq->db_addr = n->dbbuf_dbs + 8 * uint64_t(cqid) + 4;
        cq->ei_addr = n->dbbuf_eis + 8 * uint64_t(cqid) + 4;
        if (n->params.ioeventfd && cqid) {
            nvme_init_cq_ioeventfd(cq);
        }
    }
    cq->bh = main_loop_bh_create({nvme_post_cqes, cq}, "nvme_post_cqes", &n->mem_reentrancy_guard);
}

void nvme_ns_drain_all(NvmeCtrl* n) {
    std::vector<NvmeNamespace*> busy;
    for (NvmeNamespace* ns : n->namespaces) {
        if (ns) {
            busy.push_back(ns);
        }
    }
    // A namespace detached while commands of this controller ran on it is no longer in the list; they still
    // finish before their requests go.
    for (const auto& sq : n->sq) {
        if (sq) {
            for (const NvmeRequest* req : sq->out_req_list) {
                if (req->ns && std::find(busy.begin(), busy.end(), req->ns) == busy.end()) {
                    busy.push_back(req->ns);
                }
            }
        }
    }
    for (NvmeNamespace* ns : busy) {
        trace_pci_nvme_drain_ns(ns->nsid);
        nvme_ns_drain(ns);
    }
}

void nvme_release_sq(NvmeCtrl* n, uint16_t sqid) {
    std::unique_ptr<NvmeSubmissionQueue> sq = std::move(n->sq[sqid]);
    if (!sq) {
        return;
    }
    if (sq->ioeventfd_enabled) {
        nvme_detach_notifier(n, &sq->notifier, nvme_sq_doorbell(sq.get()));
    }
    if (NvmeCompletionQueue* cq = n->cq[sq->cqid].get()) {
        std::erase(cq->sq_list, sq.get());
        // Completions of this queue that wait for room are dropped with it.
        std::erase_if(cq->req_list, [&](NvmeRequest* req) { return req->sq == sq.get(); });
    }
    if (sqid == 0) {
        n->aer_reqs.assign(n->aer_reqs.size(), nullptr);
        n->outstanding_aers = 0;
    }
}

void nvme_release_cq(NvmeCtrl* n, uint16_t cqid) {
    std::unique_ptr<NvmeCompletionQueue> cq = std::move(n->cq[cqid]);
    if (!cq) {
        return;
    }
    if (cq->ioeventfd_enabled) {
        nvme_detach_notifier(n, &cq->notifier, nvme_cq_doorbell(cq.get()));
    }
    if (cq->irq_enabled && cq->head != cq->tail) {
        n->cq_pending--;
    }
    if (msix_present(n)) {
        msix_vector_unuse(n, cq->vector);
    }
    nvme_irq_deassert(n, cq.get());
}

namespace {

// ---- Asynchronous events ----

void nvme_deliver_events(NvmeCtrl* n) {
    trace_pci_nvme_process_aers(n->aer_queued);
    for (auto it = n->aer_queue.begin(); it != n->aer_queue.end();) {
        if (!n->outstanding_aers) {
            trace_pci_nvme_no_outstanding_aers();
            break;
        }
        const NvmePendingEvent event = *it;
        // An event type stays masked until its log page is read.
        if (n->aer_mask & (1u << event.type)) {
            trace_pci_nvme_aer_masked(event.type, n->aer_mask);
            ++it;
            continue;
        }
        it = n->aer_queue.erase(it);
        n->aer_queued--;
        n->aer_mask |= uint8_t(1u << event.type);
        n->outstanding_aers--;
        NvmeRequest* req = n->aer_reqs[n->outstanding_aers];
        n->aer_reqs[n->outstanding_aers] = nullptr;
        req->cqe.result = uint32_t(event.type) | uint32_t(event.info) << 8 | uint32_t(event.log_page) << 16;
        req->status = NVME_SUCCESS;
        trace_pci_nvme_aer_post_cqe(event.type, event.info, event.log_page);
        nvme_req_complete(req);
    }
}

}  // namespace

void nvme_queue_event(NvmeCtrl* n, uint8_t type, uint8_t info, uint8_t log_page) {
    trace_pci_nvme_enqueue_event(type, info, log_page);
    if (n->aer_queued == int(n->params.aer_max_queued)) {
        trace_pci_nvme_enqueue_event_noqueue(n->aer_queued);
        return;
    }
    n->aer_queue.push_back({type, info, log_page});
    n->aer_queued++;
    nvme_deliver_events(n);
}

void nvme_unmask_event_type(NvmeCtrl* n, uint8_t type) {
    n->aer_mask &= uint8_t(~(1u << type));
    if (!n->aer_queue.empty()) {
        nvme_deliver_events(n);
    }
}

uint16_t nvme_aer(NvmeCtrl* n, NvmeRequest* req) {
    trace_pci_nvme_aer(unsigned(req->cmd.cid));
    if (n->outstanding_aers > n->params.aerl) {
        trace_pci_nvme_aer_aerl_exceeded();
        return NVME_AER_LIMIT_EXCEEDED;
    }
    n->aer_reqs[n->outstanding_aers++] = req;
    if (!n->aer_queue.empty()) {
        nvme_deliver_events(n);
    }
    return NVME_NO_COMPLETE;
}

namespace {

void nvme_process_sq(NvmeSubmissionQueue* sq) {
    NvmeCtrl* n = sq->ctrl;
    NvmeCompletionQueue* cq = n->cq[sq->cqid].get();
    if (n->dbbuf_enabled) {
        nvme_update_sq_tail(sq);
    }
    while (!(nvme_reg32(n, NVME_REG_CSTS) & CSTS_CFS) && sq->head != sq->tail && !sq->req_list.empty()) {
        NvmeSqe cmd;
        const uint64_t addr = sq->dma_addr + uint64_t(sq->head) * n->sqe_size;
        if (!nvme_addr_read(n, addr, bytes_of(cmd))) {
            nvme_set_failed(n);
            break;
        }
        sq->head = (sq->head + 1) % sq->size;
        NvmeRequest* req = sq->req_list.back();
        sq->req_list.pop_back();
        sq->out_req_list.push_back(req);
        req->cmd = cmd;
        req->cqe = {};
        req->cqe.cid = cmd.cid;
        req->ns = nullptr;
        req->status = NVME_SUCCESS;
        req->aio_pending = 0;
        const uint16_t status = sq->sqid ? nvme_io_cmd(n, req) : nvme_admin_cmd(n, req);
        if (status != NVME_NO_COMPLETE) {
            req->status = status;
            nvme_enqueue_req_completion(cq, req);
        }
        if (n->dbbuf_enabled && n->sq[sq->sqid].get() == sq) {
            trace_pci_nvme_eventidx_sq(sq->sqid, uint16_t(sq->tail));
            nvme_shadow_write(n, sq->ei_addr, sq->tail);
            nvme_update_sq_tail(sq);
        }
        // A command may have deleted this very queue (admin queue deletions are refused, so only I/O).
        if (n->sq[0].get() != sq && sq->sqid == 0) {
            return;
        }
    }
}

}  // namespace

}  // namespace zova
