// The admin commands of an NVM Express controller: queue creation and deletion, identify, features, log
// pages, namespace attachment and Format NVM.

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "hw/nvme/ctrl_internal.h"
#include "hw/pci/msix.h"
#include "hw/pci/pcie_sriov.h"

namespace zova {
namespace {

// Carries out the commands a host puts on the controller's admin queue. nvme_admin_cmd picks a
// handler by opcode; the handlers here take their arguments from req->cmd, check them and return
// an NVMe status, adding NVME_DNR where sending the same command again cannot help. Answers travel
// back in req->cqe.result or through nvme_tx_to_host into the host's buffer. The lasting state
// sits in NvmeCtrl: the queue arrays, the attached namespaces, feature values and the marks of
// changed namespaces. A completion queue must exist before a submission queue can name it, and
// must have lost its submission queues before it can go. Format NVM outlives its handler: it
// returns NVME_NO_COMPLETE and completes the request from its own chain of callbacks.
ZOVA_TRACE_EVENT(pci_nvme_admin_cmd, "cid %u sqid %u opc 0x%x opname '%s'");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_admin_opc, "invalid admin opcode 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_create_sq, "create submission queue, addr=0x%lx, sqid=%u, cqid=%u, qsize=%u, qflags=%u");
ZOVA_TRACE_EVENT(pci_nvme_create_cq,
                 "create completion queue, addr=0x%lx, cqid=%u, vector=%u, qsize=%u, qflags=%u, ien=%d");
ZOVA_TRACE_EVENT(pci_nvme_del_sq, "deleting submission queue sqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_cq_cqid, "failed creating completion queue, cqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_cq_size, "failed creating completion queue, size=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_cq_addr, "failed creating completion queue, addr=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_cq_vector, "failed creating completion queue, vector=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_cq_qflags, "failed creating completion queue, qflags=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_sq_cqid, "failed creating submission queue, invalid cqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_sq_sqid, "failed creating submission queue, invalid sqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_sq_size, "failed creating submission queue, invalid qsize=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_sq_addr, "failed creating submission queue, addr=0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_create_sq_qflags, "failed creating submission queue, qflags=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_del_sq, "invalid submission queue deletion, sid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_del_cq_cqid, "failed to delete completion queue, cqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_del_cq_notempty, "failed to delete completion queue, it is not empty, cqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_del_cq, "deleted completion queue, cqid=%u");
ZOVA_TRACE_EVENT(pci_nvme_identify, "cid %u cns 0x%x cntid %u csi 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_identify_ctrl, "identify controller");
ZOVA_TRACE_EVENT(pci_nvme_identify_ctrl_csi, "identify controller, csi=0x%x");
ZOVA_TRACE_EVENT(pci_nvme_identify_ns, "nsid %u");
ZOVA_TRACE_EVENT(pci_nvme_identify_ns_csi, "nsid=%u, csi=0x%x");
ZOVA_TRACE_EVENT(pci_nvme_identify_nslist, "nsid %u");
ZOVA_TRACE_EVENT(pci_nvme_identify_nslist_csi, "nsid=%u, csi=0x%x");
ZOVA_TRACE_EVENT(pci_nvme_identify_ns_descr_list, "nsid %u");
ZOVA_TRACE_EVENT(pci_nvme_identify_cmd_set, "identify i/o command set");
ZOVA_TRACE_EVENT(pci_nvme_identify_ctrl_list, "cns 0x%x cntid %u");
ZOVA_TRACE_EVENT(pci_nvme_identify_pri_ctrl_cap, "identify primary controller capabilities cntlid=%u");
ZOVA_TRACE_EVENT(pci_nvme_identify_sec_ctrl_list, "identify secondary controller list cntlid=%u numcntl=%u");
ZOVA_TRACE_EVENT(pci_nvme_ns_attachment, "cid %u, sel=0x%x");
ZOVA_TRACE_EVENT(pci_nvme_format_set, "nsid %u lbaf %u mset %u pi %u pil %u");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_identify_cns, "identify, invalid cns 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_getfeat, "cid %u nsid 0x%x fid 0x%x sel 0x%x cdw11 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_setfeat, "cid %u nsid 0x%x fid 0x%x save 0x%x cdw11 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_getfeat_numq, "get feature number of queues, result=%d");
ZOVA_TRACE_EVENT(pci_nvme_setfeat_numq, "requested cq_count=%d sq_count=%d, responding with cq_count=%d sq_count=%d");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_iocsci, "unsupported command set combination index %u");
ZOVA_TRACE_EVENT(pci_nvme_get_log, "cid %u lid 0x%x lsp 0x%x len %u off %lu");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_log_page, "cid %u lid 0x%x");
ZOVA_TRACE_EVENT(pci_nvme_err_invalid_log_page_offset, "cid %u off %lu");
ZOVA_TRACE_EVENT(pci_nvme_getfeat_vwcache, "get feature volatile write cache, result=%s");
ZOVA_TRACE_EVENT(pci_nvme_getfeat_timestamp, "get feature timestamp = 0x%lx");
ZOVA_TRACE_EVENT(pci_nvme_dbbuf_config, "dbs_addr=0x%lx eis_addr=0x%lx");

// Queue 0 is the admin queue and cannot be deleted here, so the identifier has to lie in 1 to
// conf_ioqpairs and name a queue that exists. A second delete of the same queue therefore fails
// with NVME_INVALID_QID.
uint16_t nvme_del_sq(NvmeCtrl* n, NvmeRequest* req) {
    const uint16_t qid = uint16_t(uint32_t(req->cmd.cdw10));
    if (!qid || qid > n->conf_ioqpairs || !n->sq[qid]) {
        trace_pci_nvme_err_invalid_del_sq(qid);
        return NVME_INVALID_QID | NVME_DNR;
    }
    trace_pci_nvme_del_sq(qid);
    // Commands of the queue in flight finish first: their requests belong to it.
    nvme_ns_drain_all(n);
    nvme_release_sq(n, qid);
    return NVME_SUCCESS;
}

// Dword 10 holds the queue identifier in its low half and the size in its high half; dword 11
// holds the flags and then the completion queue to post to. Nothing is allocated until every check
// has passed, so a refused command leaves the controller unchanged.
uint16_t nvme_create_sq(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint16_t sqid = uint16_t(dw10);
    const uint16_t qsize = uint16_t(dw10 >> 16);
    const uint16_t qflags = uint16_t(dw11);
    const uint16_t cqid = uint16_t(dw11 >> 16);
    const uint64_t prp1 = req->cmd.prp1;
    trace_pci_nvme_create_sq(prp1, sqid, cqid, qsize, qflags);
    // The completion queue has to exist already, which is what forces the host to create it first.
    // Identifier 0 is refused because I/O queues may not share the admin completion queue.
    if (!cqid || cqid > n->conf_ioqpairs || !n->cq[cqid]) {
        trace_pci_nvme_err_invalid_create_sq_cqid(cqid);
        return NVME_INVALID_CQID | NVME_DNR;
    }
    // An identifier already in use is refused as well; otherwise the assignment further down would
    // destroy a live queue.
    if (!sqid || sqid > n->conf_ioqpairs || n->sq[sqid]) {
        trace_pci_nvme_err_invalid_create_sq_sqid(sqid);
        return NVME_INVALID_QID | NVME_DNR;
    }
    // The size is zero-based, so 0 would mean a queue of one entry, which NVMe does not allow.
    if (!qsize || qsize > NVME_MQES) {
        trace_pci_nvme_err_invalid_create_sq_size(qsize);
        return NVME_MAX_QSIZE_EXCEEDED | NVME_DNR;
    }
    // page_size is a power of two, so the mask keeps the offset within a page: with 4096-byte
    // pages, 0x12000 passes and 0x12010 is refused.
    if (!prp1 || (prp1 & (n->page_size - 1))) {
        trace_pci_nvme_err_invalid_create_sq_addr(prp1);
        return NVME_INVALID_PRP_OFFSET | NVME_DNR;
    }
    // Bit 0 says the queue is physically contiguous. It is required, as prp1 is handed on as the
    // one base address of the queue.
    if (!(qflags & 1)) {
        trace_pci_nvme_err_invalid_create_sq_qflags(qflags);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    n->sq[sqid] = std::make_unique<NvmeSubmissionQueue>();
    // Turns the zero-based size into a count: a field of 63 gives 64 entries. The sum is made in
    // 32 bits so that it cannot wrap to 0.
    nvme_init_sq(n->sq[sqid].get(), n, prp1, sqid, cqid, uint32_t(qsize) + 1);
    return NVME_SUCCESS;
}

uint16_t nvme_del_cq(NvmeCtrl* n, NvmeRequest* req) {
    const uint16_t qid = uint16_t(uint32_t(req->cmd.cdw10));
    if (!qid || qid > n->conf_ioqpairs || !n->cq[qid]) {
        trace_pci_nvme_err_invalid_del_cq_cqid(qid);
        return NVME_INVALID_CQID | NVME_DNR;
    }
    // Submission queues still on the list post their completions here, so they have to be deleted
    // first.
    if (!n->cq[qid]->sq_list.empty()) {
        trace_pci_nvme_err_invalid_del_cq_notempty(qid);
        // Returned without NVME_DNR, since the same command can succeed once the host has deleted
        // the remaining submission queues.
        return NVME_INVALID_QUEUE_DEL;
    }
    trace_pci_nvme_del_cq(qid);
    nvme_release_cq(n, qid);
    return NVME_SUCCESS;
}

// Mirrors nvme_create_sq, with the interrupt vector in the high half of dword 11 and the interrupt
// enable in bit 1 of the flags.
uint16_t nvme_create_cq(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint16_t cqid = uint16_t(dw10);
    const uint16_t qsize = uint16_t(dw10 >> 16);
    const uint16_t qflags = uint16_t(dw11);
    const uint16_t vector = uint16_t(dw11 >> 16);
    const uint64_t prp1 = req->cmd.prp1;
    trace_pci_nvme_create_cq(prp1, cqid, vector, qsize, qflags, (qflags >> 1) & 1);
    if (!cqid || cqid > n->conf_ioqpairs || n->cq[cqid]) {
        trace_pci_nvme_err_invalid_create_cq_cqid(cqid);
        return NVME_INVALID_QID | NVME_DNR;
    }
    if (!qsize || qsize > NVME_MQES) {
        trace_pci_nvme_err_invalid_create_cq_size(qsize);
        return NVME_MAX_QSIZE_EXCEEDED | NVME_DNR;
    }
    if (!prp1 || (prp1 & (n->page_size - 1))) {
        trace_pci_nvme_err_invalid_create_cq_addr(prp1);
        return NVME_INVALID_PRP_OFFSET | NVME_DNR;
    }
    // Without MSI-X there is a single interrupt, so vector 0 is the only choice. With it, the
    // vector has to fall inside the configured table: a table of 65 takes 0 to 64.
    if ((!msix_enabled(n) && vector) || vector >= n->conf_msix_qsize) {
        trace_pci_nvme_err_invalid_create_cq_vector(vector);
        return NVME_INVALID_IRQ_VECTOR | NVME_DNR;
    }
    if (!(qflags & 1)) {
        trace_pci_nvme_err_invalid_create_cq_qflags(qflags);
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    n->cq[cqid] = std::make_unique<NvmeCompletionQueue>();
    nvme_init_cq(n->cq[cqid].get(), n, prp1, cqid, vector, uint32_t(qsize) + 1, uint16_t((qflags >> 1) & 1));
    // From here on nvme_set_feature answers Number of Queues with a sequence error, because the
    // host may only negotiate the count before it creates I/O queues.
    n->qs_created = true;
    return NVME_SUCCESS;
}

// The namespace attached at `nsid`, or with `allocated` the subsystem's one when none is attached.
NvmeNamespace* nvme_identify_lookup(NvmeCtrl* n, uint32_t nsid, bool allocated) {
    // nsid is used as an index without a check, so callers must have limited it to
    // NVME_MAX_NAMESPACES.
    NvmeNamespace* ns = n->namespaces[nsid];
    if (!ns && allocated && n->subsys) {
        ns = nvme_subsys_ns(n->subsys, nsid);
    }
    return ns;
}

// With active set, only namespaces attached to this controller are found; without it, the lookup
// falls back to the subsystem, so one that is allocated but not attached is described too.
uint16_t nvme_identify_ns(NvmeCtrl* n, NvmeRequest* req, bool active) {
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_identify_ns(nsid);
    if (!nsid || nsid > NVME_MAX_NAMESPACES) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    NvmeNamespace* ns = nvme_identify_lookup(n, nsid, !active);
    // A valid identifier with nothing behind it is no error: the host gets a page of zeros and
    // reads that as an inactive namespace.
    if (!ns) {
        return nvme_tx_zero_page(n, req);
    }
    // Only the allocated form refuses a namespace of another command set.
    if (!active && ns->csi != 0) {
        return NVME_INVALID_IOCS_COMBINATION | NVME_DNR;
    }
    return nvme_tx_to_host(n, ns->id_ns, req);
}

// The controllers of the subsystem from CNTID up, with `attached_nsid` only those that have it attached.
uint16_t nvme_identify_ctrl_list(NvmeCtrl* n, NvmeRequest* req, bool attached_nsid) {
    const uint32_t dw10 = req->cmd.cdw10;
    const unsigned min_id = dw10 >> 16;
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_identify_ctrl_list(uint8_t(dw10), min_id);
    // Controller lists are built from the subsystem's table, so a controller outside a subsystem
    // has nothing to report.
    if (!n->subsys) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (attached_nsid && !nvme_subsys_ns(n->subsys, nsid)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    std::array<uint8_t, 4096> list = {};
    unsigned count = 0;
    for (unsigned id = min_id; id < NVME_MAX_CONTROLLERS; id++) {
        NvmeCtrl* ctrl = n->subsys->ctrls[id].ctrl;
        if (!ctrl || (attached_nsid && !ctrl->namespaces[nsid])) {
            continue;
        }
        // Slot 0 is kept for the count, hence the increment before use. Controllers 0 and 3 give
        // the 16-bit values 2, 0, 3.
        store_le<uint16_t>(&list[++count * 2], uint16_t(id));
    }
    store_le<uint16_t>(&list[0], uint16_t(count));
    return nvme_tx_to_host(n, list, req);
}

// Lists namespace identifiers in ascending order. A negative csi means namespaces of whatever
// command set; 0 and 2 filter on that set, and other values are refused.
uint16_t nvme_identify_nslist(NvmeCtrl* n, NvmeRequest* req, int csi, bool allocated) {
    const uint32_t min_nsid = req->cmd.nsid;
    if (csi < 0) {
        trace_pci_nvme_identify_nslist(min_nsid);
    } else {
        trace_pci_nvme_identify_nslist_csi(min_nsid, unsigned(csi));
    }
    // The list holds identifiers above the given one, and nothing valid can follow the two highest
    // values.
    if (min_nsid >= 0xfffffffe) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    if (csi > 0 && csi != 2) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    std::array<uint8_t, 4096> list = {};
    size_t count = 0;
    // 1024 identifiers of four bytes fill the 4096-byte page exactly, so the bound on count keeps
    // the writes inside the list.
    for (uint32_t i = 1; i <= NVME_MAX_NAMESPACES && count < 1024; i++) {
        NvmeNamespace* ns = nvme_identify_lookup(n, i, allocated);
        // The comparison is exclusive, which lets a host continue from the last identifier it
        // received. With namespaces 1, 2 and 5, a request for 2 returns just 5.
        if (!ns || ns->nsid <= min_nsid || (csi >= 0 && ns->csi != csi)) {
            continue;
        }
        store_le<uint32_t>(&list[count++ * 4], ns->nsid);
    }
    return nvme_tx_to_host(n, list, req);
}

// Builds a run of descriptors, each a type byte, a length byte, two reserved bytes and then the
// value. The zeros left after the last one end the list for the host.
uint16_t nvme_identify_ns_descr_list(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_identify_ns_descr_list(nsid);
    if (!nsid || nsid > NVME_MAX_NAMESPACES) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    NvmeNamespace* ns = n->namespaces[nsid];
    if (!ns) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    std::array<uint8_t, 4096> list = {};
    size_t pos = 0;
    // An all-zero UUID counts as not set and gets no descriptor. Otherwise it takes 4 header bytes
    // and 16 of value, so pos moves on by 20.
    if (std::any_of(ns->params.uuid.bytes.begin(), ns->params.uuid.bytes.end(), [](uint8_t b) { return b != 0; })) {
        list[pos] = 3;
        list[pos + 1] = 16;
        std::copy(ns->params.uuid.bytes.begin(), ns->params.uuid.bytes.end(), list.begin() + long(pos) + 4);
        pos += 20;
    }
    if (ns->params.eui64) {
        list[pos] = 1;
        list[pos + 1] = 8;
        for (int i = 0; i < 8; i++) {
            // The identifier goes out with its most significant byte first, unlike the
            // little-endian fields elsewhere: i = 0 takes bits 56 to 63 and i = 7 the lowest
            // eight.
            list[pos + 4 + size_t(i)] = uint8_t(ns->params.eui64 >> (56 - 8 * i));
        }
        pos += 12;
    }
    // The command set descriptor is written unconditionally, so the list is never empty even when
    // neither UUID nor EUI-64 is set. It starts at byte 32 when both are.
    list[pos] = 4;
    list[pos + 1] = 1;
    list[pos + 4] = ns->csi;
    return nvme_tx_to_host(n, list, req);
}

uint16_t nvme_identify_pri_ctrl_cap(NvmeCtrl* n, NvmeRequest* req) {
    trace_pci_nvme_identify_pri_ctrl_cap(n->cntlid);
    return nvme_tx_to_host(n, bytes_of(n->pri_ctrl_cap), req);
}

// The secondary controllers from the first whose identifier is at least CNTID.
uint16_t nvme_identify_sec_ctrl_list(NvmeCtrl* n, NvmeRequest* req) {
    const uint16_t min_id = uint16_t(uint32_t(req->cmd.cdw10) >> 16);
    const unsigned numcntl = n->sec_ctrl_list.numcntl;
    unsigned first = 0;
    // Relies on the entries being sorted by ascending scid: the scan stops at the first one that
    // is large enough and everything after it is copied.
    while (first < numcntl && n->sec_ctrl_list.sec[first].scid < min_id) {
        first++;
    }
    NvmeSecondaryCtrlList list = {};
    // With secondary controllers 1, 2 and 3 and a CNTID of 2, first ends at 1 and two entries are
    // returned. If none is large enough, the count is 0 and the entries stay zeroed.
    list.numcntl = uint8_t(numcntl - first);
    std::copy(n->sec_ctrl_list.sec + first, n->sec_ctrl_list.sec + numcntl, list.sec);
    trace_pci_nvme_identify_sec_ctrl_list(min_id, unsigned(list.numcntl));
    return nvme_tx_to_host(n, bytes_of(list), req);
}

// CNS, the low byte of dword 10, chooses the structure to return. The top byte of dword 11 names a
// command set and matters just to the CNS values whose cases use it.
uint16_t nvme_identify(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint8_t cns = uint8_t(dw10);
    const uint8_t csi = uint8_t(uint32_t(req->cmd.cdw11) >> 24);
    trace_pci_nvme_identify(unsigned(req->cmd.cid), cns, dw10 >> 16, csi);
    switch (cns) {
    case 0x00: return nvme_identify_ns(n, req, true);
    case 0x11: return nvme_identify_ns(n, req, false);
    case 0x01: trace_pci_nvme_identify_ctrl(); return nvme_tx_to_host(n, bytes_of(n->id_ctrl), req);
    case 0x02: return nvme_identify_nslist(n, req, -1, false);
    case 0x10: return nvme_identify_nslist(n, req, -1, true);
    case 0x03: return nvme_identify_ns_descr_list(n, req);
    // 0x05 covers attached namespaces and 0x1b also those merely allocated in the subsystem; the
    // rest of the handling is shared.
    case 0x05:
    case 0x1b: {
        const uint32_t nsid = req->cmd.nsid;
        trace_pci_nvme_identify_ns_csi(nsid, csi);
        if (!nsid || nsid > NVME_MAX_NAMESPACES) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        NvmeNamespace* ns = nvme_identify_lookup(n, nsid, cns == 0x1b);
        if (!ns) {
            return nvme_tx_zero_page(n, req);
        }
        if (csi == 0) {
            return nvme_tx_to_host(n, ns->id_ns_nvm, req);
        }
        // The zoned structure is dereferenced, so the namespace itself has to be zoned, not just
        // the command set asked for.
        if (csi == 2 && ns->csi == 2) {
            return nvme_tx_to_host(n, bytes_of(*ns->id_ns_zoned), req);
        }
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    case 0x06: {
        trace_pci_nvme_identify_ctrl_csi(csi);
        std::array<uint8_t, 4096> id = {};
        // The NVM set reports its verify limit in byte 0 and its deallocate limit from byte 4; the
        // zoned set reports its append limit in byte 0. The remaining bytes are zero, which NVMe
        // reads as no limit stated.
        if (csi == 0) {
            id[0] = n->params.vsl;
            store_le<uint32_t>(&id[4], n->dmrsl);
        } else if (csi == 2) {
            id[0] = n->params.zasl;
        } else {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        return nvme_tx_to_host(n, id, req);
    }
    case 0x07: return nvme_identify_nslist(n, req, csi, false);
    case 0x1a: return nvme_identify_nslist(n, req, csi, true);
    case 0x12: return nvme_identify_ctrl_list(n, req, true);
    case 0x14: return nvme_identify_pri_ctrl_cap(n, req);
    case 0x15: return nvme_identify_sec_ctrl_list(n, req);
    case 0x13: return nvme_identify_ctrl_list(n, req, false);
    case 0x1c: {
        trace_pci_nvme_identify_cmd_set();
        std::array<uint8_t, 4096> list = {};
        // A bit for each command set, in the first combination: 0x05 sets bits 0 and 2, the same
        // two csi values that the namespace lists accept.
        list[0] = 0x05;
        return nvme_tx_to_host(n, list, req);
    }
    default: trace_pci_nvme_err_invalid_identify_cns(cns); return NVME_INVALID_FIELD | NVME_DNR;
    }
}

// Small values are gathered in result and returned in the completion entry at the end. Timestamp
// and Host Behavior Support are data structures, so their cases send a buffer and return directly.
uint16_t nvme_get_feature(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint8_t fid = uint8_t(dw10);
    const uint8_t sel = uint8_t((dw10 >> 8) & 7);
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_getfeat(unsigned(req->cmd.cid), nsid, fid, sel, dw11);
    uint32_t result = 0;
    // Error recovery is held per namespace. Checking here that one is attached lets the case below
    // dereference it, and rules out the broadcast identifier, which has no single value to read.
    if (fid == NVME_ERROR_RECOVERY) {
        if (!nsid || nsid > NVME_MAX_NAMESPACES) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        if (!n->namespaces[nsid]) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    }
    switch (fid) {
    case NVME_TEMPERATURE_THRESHOLD:
        // Only the composite sensor (0) has thresholds.
        if (((dw11 >> 16) & 0xf) == 0) {
            // Bits 20 and 21 choose the threshold: 0 for the upper, 1 for the lower. Other types
            // read as 0.
            result = ((dw11 >> 20) & 3) == 0 ? n->temp_thresh_hi : ((dw11 >> 20) & 3) == 1 ? n->temp_thresh_low : 0;
        }
        break;
    case NVME_VOLATILE_WRITE_CACHE: {
        // The feature is one bit for the whole controller, while the cache belongs to each
        // backend: a single namespace with its cache on is enough to report 1.
        for (NvmeNamespace* ns : n->namespaces) {
            if (ns && blk_enable_write_cache(ns->blkconf.blk)) {
                result = 1;
            }
        }
        trace_pci_nvme_getfeat_vwcache(result ? "enabled" : "disabled");
        break;
    }
    case NVME_NUMBER_OF_QUEUES:
        // Both halves are zero-based counts, submission queues low and completion queues high.
        // With 64 pairs the result is 0x003f003f.
        result = (n->conf_ioqpairs - 1) | (n->conf_ioqpairs - 1) << 16;
        trace_pci_nvme_getfeat_numq(int(result));
        break;
    case NVME_ASYNCHRONOUS_EVENT_CONF: result = n->async_config; break;
    case NVME_TIMESTAMP: {
        // The stored time is advanced by the milliseconds since it was set, then cut to the 48
        // bits the format has for it. A host time of 10000 read 500 ms later gives 10500.
        const uint64_t ts = (n->host_timestamp + (nvme_now_ms() - n->timestamp_set_ms)) & 0xffffffffffffULL;
        trace_pci_nvme_getfeat_timestamp(ts);
        std::array<uint8_t, 8> data = {};
        // The value 1 in the origin field, which starts at bit 49, tells the host that the time
        // came from a Set Features command. It stays 0 while the stored host time is 0.
        store_le<uint64_t>(&data[0], ts | uint64_t(n->host_timestamp ? 1 : 0) << 49);
        return nvme_tx_to_host(n, data, req);
    }
    case NVME_INTERRUPT_VECTOR_CONF: {
        const uint16_t iv = uint16_t(dw11);
        // Vectors run from 0 to conf_ioqpairs, one more than there are I/O queue pairs: with 4
        // pairs, 4 is accepted and 5 is refused.
        if (iv >= n->conf_ioqpairs + 1) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        result = iv;
        if (iv == n->params.num_queues - 1 || iv == 0) {
            result |= 1u << 16;
        }
        break;
    }
    case NVME_ERROR_RECOVERY: result = n->namespaces[nsid]->error_recovery; break;
    case NVME_HOST_BEHAVIOR_SUPPORT: return nvme_tx_to_host(n, bytes_of(n->hbs), req);
    // Reads as index 0, the one value nvme_set_feature accepts.
    case NVME_COMMAND_SET_PROFILE: break;
    case NVME_ARBITRATION:
    case NVME_POWER_MANAGEMENT:
    case NVME_INTERRUPT_COALESCING:
    case NVME_WRITE_ATOMICITY: result = n->feature_values[fid]; break;
    default: return NVME_INVALID_FIELD | NVME_DNR;
    }
    req->cqe.result = result;
    return NVME_SUCCESS;
}

// The order of the checks matters: first the save bit, then the namespace identifier, and only
// then the feature itself, so that a refused command has changed nothing.
uint16_t nvme_set_feature(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint8_t fid = uint8_t(dw10);
    const bool save = dw10 >> 31;
    const uint32_t nsid = req->cmd.nsid;
    trace_pci_nvme_setfeat(unsigned(req->cmd.cid), nsid, fid, save, dw11);
    // No feature is kept across a reset here, so a request to save is refused outright, whichever
    // feature it names.
    if (save) {
        return NVME_FID_NOT_SAVEABLE | NVME_DNR;
    }
    if (fid == NVME_ERROR_RECOVERY) {
        // Unlike a read, a write may use the broadcast identifier to reach more than one
        // namespace, so 0xffffffff passes both tests.
        if (nsid != 0xffffffff && (!nsid || nsid > NVME_MAX_NAMESPACES)) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        if (nsid != 0xffffffff && !n->namespaces[nsid]) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    } else if (nsid && nsid != 0xffffffff) {
        // The other features apply to the whole controller. Identifier 0 or broadcast is accepted;
        // one in range is answered with "not namespace specific", and one out of range with an
        // invalid namespace.
        return nsid <= NVME_MAX_NAMESPACES ? NVME_FEAT_NOT_NS_SPEC | NVME_DNR : NVME_INVALID_NSID | NVME_DNR;
    }
    switch (fid) {
    case NVME_TEMPERATURE_THRESHOLD:
        if (((dw11 >> 16) & 0xf) != 0) {
            break;
        }
        if (((dw11 >> 20) & 3) == 0) {
            n->temp_thresh_hi = uint16_t(dw11);
        } else if (((dw11 >> 20) & 3) == 1) {
            n->temp_thresh_low = uint16_t(dw11);
        } else {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        // A new threshold can already be crossed at the current temperature, so it is tested at
        // once instead of waiting for the temperature to move. A threshold of 0 is treated as off
        // in this test.
        if ((n->temp_thresh_hi && n->temperature >= n->temp_thresh_hi) ||
            (n->temp_thresh_low && n->temperature <= n->temp_thresh_low)) {
            nvme_queue_event(n, NVME_AER_TYPE_SMART, 0x01, NVME_LOG_SMART_INFO);
        }
        break;
    case NVME_VOLATILE_WRITE_CACHE:
        for (NvmeNamespace* ns : n->namespaces) {
            if (ns) {
                // When the cache goes from on to off, the flush comes first, so that writes still
                // held in it are pushed out before the backend is switched.
                if (!(dw11 & 1) && blk_enable_write_cache(ns->blkconf.blk)) {
                    blk_flush(ns->blkconf.blk);
                }
                blk_set_enable_write_cache(ns->blkconf.blk, dw11 & 1);
            }
        }
        break;
    case NVME_NUMBER_OF_QUEUES: {
        if (n->qs_created) {
            return NVME_CMD_SEQ_ERROR | NVME_DNR;
        }
        // 0xffff in either count is invalid.
        if ((dw11 & 0xffff) == 0xffff || (dw11 >> 16) == 0xffff) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        trace_pci_nvme_setfeat_numq(int(dw11 & 0xffff) + 1, int(dw11 >> 16) + 1, int(n->conf_ioqpairs),
                                    int(n->conf_ioqpairs));
        // The answer is the number configured, whatever was requested. A host that asks for 8 of
        // 64 pairs is told 64 and may create fewer.
        req->cqe.result = (n->conf_ioqpairs - 1) | (n->conf_ioqpairs - 1) << 16;
        return NVME_SUCCESS;
    }
    case NVME_ASYNCHRONOUS_EVENT_CONF: n->async_config = dw11; break;
    case NVME_TIMESTAMP: {
        std::array<uint8_t, 8> data = {};
        if (uint16_t status = nvme_tx_from_host(n, data, req)) {
            return status;
        }
        uint64_t ts = 0;
        // The time is the first six bytes, least significant first, so the loop folds them in from
        // byte 5 down to 0. The bytes 10 27 00 00 00 00 (hex) give 0x2710, or 10000 ms. The last
        // two bytes are ignored.
        for (int i = 5; i >= 0; i--) {
            ts = ts << 8 | data[size_t(i)];
        }
        trace_pci_nvme_setfeat_timestamp(ts);
        n->host_timestamp = ts;
        // The reference point for the elapsed time that nvme_get_feature adds, so it has to be
        // taken together with the host's value.
        n->timestamp_set_ms = nvme_now_ms();
        break;
    }
    case NVME_ARBITRATION:
    case NVME_POWER_MANAGEMENT:
    case NVME_ERROR_RECOVERY:
        for (NvmeNamespace* ns : n->namespaces) {
            // Only a namespace that can report deallocated blocks takes the setting.
            if (ns && (nsid == 0xffffffff || ns->nsid == nsid) && (ns->id_ns[24] & 0x04)) {
                ns->error_recovery = dw11;
            }
        }
        break;
    case NVME_INTERRUPT_COALESCING:
    case NVME_WRITE_ATOMICITY: n->feature_values[fid] = dw11; break;
    case NVME_HOST_BEHAVIOR_SUPPORT: {
        // Namespaces here have at most 16 formats, so enabling the extension leaves every NLBAF as it is.
        NvmeHostBehaviorSupport hbs;
        // Read into a local first, so that a failed transfer leaves the current settings in force.
        // Its lbafee field later decides how nvme_format reads the format index.
        if (uint16_t status = nvme_tx_from_host(n, bytes_of(hbs), req)) {
            return status;
        }
        n->hbs = hbs;
        break;
    }
    case NVME_COMMAND_SET_PROFILE:
        // Only the first I/O command set combination, which holds every set this controller has.
        if (dw11 & 0x1ff) {
            trace_pci_nvme_err_invalid_iocsci(dw11 & 0x1ff);
            return NVME_IOCS_COMBINATION_REJECTED | NVME_DNR;
        }
        break;
    default: return NVME_FEAT_NOT_CHANGEABLE | NVME_DNR;
    }
    return NVME_SUCCESS;
}

// Builds the whole page in log and then sends the part that offset and length select, so the cases
// need not deal with partial reads unless the offset itself is limited.
uint16_t nvme_get_log_page(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t dw11 = req->cmd.cdw11;
    const uint64_t off = uint64_t(uint32_t(req->cmd.cdw12)) | uint64_t(uint32_t(req->cmd.cdw13)) << 32;
    const uint8_t lid = uint8_t(dw10);
    const uint8_t lsp = uint8_t((dw10 >> 8) & 0xf);
    const bool rae = (dw10 >> 15) & 1;
    const uint32_t numdl = dw10 >> 16;
    const uint32_t numdu = dw11 & 0xffff;
    // The length is a zero-based count of dwords split over two fields, so a count of 127 gives
    // 512 bytes. It is worked out in 64 bits because the largest count, 0xffffffff, comes to 16
    // GiB.
    const uint64_t len = ((uint64_t(numdu) << 16 | numdl) + 1) << 2;
    trace_pci_nvme_get_log(unsigned(req->cmd.cid), lid, lsp, uint32_t(len), off);
    if (off & 3) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // Tests the length the host asked for, not the shorter one that may be left after the page
    // ends.
    if (uint16_t status = nvme_check_transfer_limit(n, len)) {
        return status;
    }
    std::vector<uint8_t> log;
    // 0xff stands for a page that no asynchronous event is tied to; the other values are handed to
    // nvme_unmask_event_type below.
    uint8_t event_type = 0xff;
    switch (lid) {
    case NVME_LOG_ERROR_INFO:
        // One 64-byte entry of zeros, which a host reads as an empty error log.
        log.assign(64, 0);
        event_type = NVME_AER_TYPE_ERROR;
        break;
    case NVME_LOG_SMART_INFO: {
        const uint32_t nsid = req->cmd.nsid;
        if (nsid != 0xffffffff && !nvme_ns(n, nsid)) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        log.assign(512, 0);
        uint64_t units_read = 0, units_written = 0, reads = 0, writes = 0;
        // The counters add up over the attached namespaces for a broadcast, or come from the
        // single one that was named.
        for (NvmeNamespace* ns : n->namespaces) {
            if (!ns || (nsid != 0xffffffff && ns->nsid != nsid)) {
                continue;
            }
            nvme_set_blk_stats(ns->blkconf.blk, &units_read, &units_written, &reads, &writes);
        }
        uint8_t warning = n->smart_critical_warning;
        if (n->temperature >= n->temp_thresh_hi || (n->temp_thresh_low && n->temperature <= n->temp_thresh_low)) {
            warning |= 0x02;
        }
        log[0] = warning;
        store_le<uint16_t>(&log[1], n->temperature);
        log[3] = 100;  // available spare
        log[4] = 10;   // spare threshold
        // Data units are thousands of 512-byte units, rounded up.
        store_le<uint64_t>(&log[32], (units_read + 999) / 1000);
        store_le<uint64_t>(&log[48], (units_written + 999) / 1000);
        store_le<uint64_t>(&log[64], reads);
        store_le<uint64_t>(&log[80], writes);
        // Whole hours since start_time_ms, rounded down: 59 minutes still read as 0.
        const uint64_t hours = (nvme_now_ms() - n->start_time_ms) / 1000 / 3600;
        store_le<uint64_t>(&log[128], hours);
        event_type = NVME_AER_TYPE_SMART;
        break;
    }
    case NVME_LOG_FW_SLOT_INFO:
        log.assign(512, 0);
        // Slot 1 is the active firmware slot, and its revision is the eight-byte text at offset 8.
        log[0] = 1;
        nvme_put_padded(log, 8, 8, "1.0");
        break;
    case NVME_LOG_CHANGED_NSLIST: {
        if (off >= 4096) {
            trace_pci_nvme_err_invalid_log_page_offset(unsigned(req->cmd.cid), off);
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        log.assign(4096, 0);
        size_t count = 0;
        for (uint32_t i = 1; i <= NVME_MAX_NAMESPACES; i++) {
            if (n->changed_nsids[i]) {
                // Building the page consumes the marks, whatever part of it the host reads.
                // nvme_ns_attachment raises a notice only for an unmarked namespace, so clearing
                // the mark is what lets the next change raise one again.
                n->changed_nsids[i] = false;
                store_le<uint32_t>(&log[count++ * 4], i);
            }
        }
        event_type = NVME_AER_TYPE_NOTICE;
        break;
    }
    case NVME_LOG_CMD_EFFECTS: {
        if (off >= 4096) {
            trace_pci_nvme_err_invalid_log_page_offset(unsigned(req->cmd.cid), off);
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        log.assign(4096, 0);
        // Admin opcodes fill the first 1024 bytes, four bytes for each: opcode 0x06 lands at byte
        // 24. Opcodes without an entry stay zero, which means not supported.
        for (const auto& [opcode, effects] : nvme_admin_effects) {
            store_le<uint32_t>(&log[size_t(opcode) * 4], effects);
        }
        const unsigned css = cc_css(nvme_reg32(n, NVME_REG_CC));
        const uint8_t csi = uint8_t(uint32_t(req->cmd.cdw14) >> 24);
        auto put = [&log](std::span<const std::pair<uint8_t, uint32_t>> table) {
            for (const auto& [opcode, effects] : table) {
                // I/O opcodes use the second block of 1024 bytes, so opcode 0x02 is found at byte
                // 1032.
                store_le<uint32_t>(&log[1024 + size_t(opcode) * 4], effects);
            }
        };
        // A CSS of 0 selects the NVM set alone. With 6 the host has turned on several sets, and
        // the csi from dword 14 decides which table it sees. In other cases the I/O block stays
        // zero.
        if (css == 0 || (css == 6 && csi == 0)) {
            put(nvme_nvm_effects);
        } else if (css == 6 && csi == 2) {
            put(nvme_zoned_effects);
        }
        break;
    }
    default: trace_pci_nvme_err_invalid_log_page(unsigned(req->cmd.cid), lid); return NVME_INVALID_FIELD | NVME_DNR;
    }
    // Also protects the subtraction below from wrapping. An offset equal to the size is refused,
    // as there would be nothing to send.
    if (off >= log.size()) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    // A host may ask for more than is left: 4096 bytes at offset 256 of a 512-byte page send 256.
    const size_t trans = size_t(std::min<uint64_t>(log.size() - off, len));
    // Reading a page acknowledges its event, which allows events of that type to be reported
    // again. The RAE bit lets the host read the page without doing so.
    if (!rae && event_type != 0xff) {
        nvme_unmask_event_type(n, event_type);
    }
    return nvme_tx_to_host(n, std::span(log).subspan(size_t(off), trans), req);
}

// Moves the doorbells of the queues into host memory: prp1 is the page of shadow doorbells and
// prp2 the page of event indexes. Both have to be page aligned, which one test on their OR covers.
uint16_t nvme_dbbuf_config(NvmeCtrl* n, NvmeRequest* req) {
    const uint64_t dbs = req->cmd.prp1;
    const uint64_t eis = req->cmd.prp2;
    if ((dbs | eis) & (n->page_size - 1)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    n->dbbuf_dbs = dbs;
    n->dbbuf_eis = eis;
    n->dbbuf_enabled = true;
    // Queues that exist already, the admin pair at index 0 included, are switched over here. The
    // same index is used on cq, so that array must be at least as long as sq.
    for (uint32_t i = 0; i < n->sq.size(); i++) {
        if (NvmeSubmissionQueue* sq = n->sq[i].get()) {
            // Each queue pair takes 8 bytes, submission first and completion 4 bytes later. Queue
            // 2 has its doorbells at offsets 16 and 20 of the page.
            sq->db_addr = dbs + 8 * uint64_t(i);
            sq->ei_addr = eis + 8 * uint64_t(i);
            // The shadow starts from the current tail, so that the next look at it does not find
            // stale memory and take it for a doorbell move.
            nvme_shadow_write(n, sq->db_addr, sq->tail);
            // The admin queue, at index 0, is left out of the ioeventfd setup.
            if (n->params.ioeventfd && i) {
                nvme_init_sq_ioeventfd(sq);
            }
        }
        if (NvmeCompletionQueue* cq = n->cq[i].get()) {
            cq->db_addr = dbs + 8 * uint64_t(i) + 4;
            cq->ei_addr = eis + 8 * uint64_t(i) + 4;
            nvme_shadow_write(n, cq->db_addr, cq->head);
            if (n->params.ioeventfd && i) {
                nvme_init_cq_ioeventfd(cq);
            }
        }
    }
    trace_pci_nvme_dbbuf_config(dbs, eis);
    return NVME_SUCCESS;
}

void nvme_update_dmrsl(NvmeCtrl* n) {
    for (NvmeNamespace* ns : n->namespaces) {
        if (ns) {
            // The largest request, 0x7ffffe00 bytes, expressed in blocks of the namespace: 4194303
            // with 512-byte blocks (shift 9) and 524287 with 4096-byte blocks (shift 12).
            const uint32_t dmrsl = 0x7ffffe00u >> ns->lbaf_ds;
            // The controller reports one limit for its namespaces, so the smallest counts. A
            // stored 0 means that no limit is set yet and must not win the minimum.
            n->dmrsl = n->dmrsl ? std::min(n->dmrsl, dmrsl) : dmrsl;
        }
    }
}

// Attaches or detaches one subsystem namespace for each controller of the host's list, in order; those before a
// failing entry stay changed.
uint16_t nvme_ns_attachment(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t nsid = req->cmd.nsid;
    const uint32_t sel = uint32_t(req->cmd.cdw10) & 0xf;
    trace_pci_nvme_ns_attachment(unsigned(req->cmd.cid), sel);
    // The broadcast identifier gets past this test but finds no namespace below, so it fails with
    // an invalid field instead of an invalid namespace.
    if (!nsid || (nsid > NVME_MAX_NAMESPACES && nsid != 0xffffffff)) {
        return NVME_INVALID_NSID | NVME_DNR;
    }
    NvmeNamespace* ns = n->subsys && nsid != 0xffffffff ? nvme_subsys_ns(n->subsys, nsid) : nullptr;
    if (!ns) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    std::array<uint8_t, 4096> list = {};
    const uint16_t status = nvme_tx_from_host(n, list, req);
    if (status) {
        return status;
    }
    // After the count, a 4096-byte list has room for 2047 identifiers of two bytes. The cap keeps
    // the loop inside the buffer whatever count the host wrote.
    const unsigned numid = std::min<unsigned>(load_le<uint16_t>(&list[0]), 2047);
    if (!numid) {
        return NVME_NS_CTRL_LIST_INVALID | NVME_DNR;
    }
    for (unsigned i = 1; i <= numid; i++) {
        const unsigned cntlid = load_le<uint16_t>(&list[i * 2]);
        // The identifier comes from the host, so its range is checked before it is used as an
        // index.
        NvmeCtrl* ctrl = cntlid < NVME_MAX_CONTROLLERS ? n->subsys->ctrls[cntlid].ctrl : nullptr;
        if (!ctrl) {
            return NVME_NS_CTRL_LIST_INVALID | NVME_DNR;
        }
        // 0 attaches and 1 detaches. An identifier listed twice fails on its second turn, since
        // the first has already changed the state.
        if (sel == 0) {
            if (ctrl->namespaces[nsid]) {
                return NVME_NS_ALREADY_ATTACHED | NVME_DNR;
            }
            // A namespace that is not shared may be attached to one controller at a time; attached
            // counts the current ones.
            if (ns->attached && !ns->params.shared) {
                return NVME_NS_PRIVATE | NVME_DNR;
            }
            nvme_attach_ns(ctrl, ns);
            nvme_select_ns_iocs(ctrl, ns);
        } else if (sel == 1) {
            if (!ctrl->namespaces[nsid]) {
                return NVME_NS_NOT_ATTACHED | NVME_DNR;
            }
            ctrl->namespaces[nsid] = nullptr;
            // Keeps the count in step with the pointer just cleared. Left too high, it would make
            // a private namespace refuse every later attach.
            ns->attached--;
            nvme_update_dmrsl(ctrl);
        } else {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
        // The affected controller is told, which need not be the one that ran the command. While
        // its mark is still set no further notice is queued, as the one already raised leads the
        // host to the same log page.
        if (!ctrl->changed_nsids[nsid]) {
            ctrl->changed_nsids[nsid] = true;
            nvme_queue_event(ctrl, NVME_AER_TYPE_NOTICE, 0x00, NVME_LOG_CHANGED_NSLIST);
        }
    }
    return NVME_SUCCESS;
}

// ---- Format NVM: each namespace in turn is checked, zeroed in chunks and then takes the new format ----

/// A Format NVM in flight, over one namespace or every attached one.
struct NvmeFormatAIOCB : Aiocb {
    Aiocb* aiocb = nullptr;  ///< The current zero-write.
    NvmeRequest* req = nullptr;
    int ret = 0;  ///< The first failure, or -ECANCELED.
    // The namespace being formatted. Null tells nvme_format_next_ns that nothing is left to do.
    NvmeNamespace* ns = nullptr;
    uint32_t nsid = 0;  ///< The last namespace taken by a broadcast.
    bool broadcast = false;
    int64_t offset = 0;  ///< Bytes of the namespace zeroed so far.
    // Index into the namespace's table of formats, with the upper bits already merged in when the
    // host enabled them.
    uint8_t lbaf = 0;
    uint8_t mset = 0;
    uint8_t pi = 0;
    uint8_t pil = 0;
};

// Stops after the current zero-write, without waiting for it.
void nvme_format_cancel(Aiocb* acb) {
    auto* iocb = static_cast<NvmeFormatAIOCB*>(acb);
    // Set before the write is cancelled, so that the callback finds it and stops. If no write is
    // running, the next step of the chain sees it instead.
    iocb->ret = -ECANCELED;
    if (iocb->aiocb) {
        blk_aio_cancel_async(iocb->aiocb);
    }
}

constexpr AiocbInfo nvme_format_aiocb_info{.cancel_async = nvme_format_cancel, .get_aio_context = nullptr};

void nvme_format_next_ns(NvmeFormatAIOCB* iocb);

// The single end of every format, whether it succeeded, was refused, failed or was cancelled. A
// status set by nvme_format_check is kept unless ret holds an error.
void nvme_format_finish(NvmeFormatAIOCB* iocb) {
    // Copied out first because the request is completed after the reference to iocb has been
    // dropped, when iocb may be gone.
    NvmeRequest* req = iocb->req;
    if (iocb->ret < 0) {
        req->status = NVME_INTERNAL_DEV_ERROR;
    }
    // Cleared before the unref so that the request does not go on pointing at a released
    // operation.
    req->aiocb = nullptr;
    zova_aio_unref(iocb);
    nvme_req_complete(req);
}

// Runs once to start a namespace, called directly with 0, and then again as the completion of each
// zero-write. Each run issues the next chunk or, when none is left, applies the new format.
void nvme_format_ns_cb(NvmeFormatAIOCB* iocb, int ret) {
    NvmeNamespace* ns = iocb->ns;
    iocb->aiocb = nullptr;
    if (iocb->ret < 0 || ret < 0) {
        // The namespace keeps Format In Progress: its contents are neither old nor new.
        iocb->ret = iocb->ret < 0 ? iocb->ret : ret;
        nvme_format_next_ns(iocb);
        return;
    }
    if (iocb->offset < ns->size) {
        // A chunk is limited to 0x7ffffe00 bytes, the largest multiple of 512 below 2 GiB. A
        // namespace of 5 GiB takes three writes: two of 2147483136 bytes and one of 1073742848.
        const int64_t len = std::min<int64_t>(ns->size - iocb->offset, 0x7ffffe00);
        const int64_t offset = iocb->offset;
        // Moved on when the write is issued, so the next callback continues after it. A fourth run
        // for the 5 GiB example finds offset equal to size and goes on to the format.
        iocb->offset += len;
        iocb->aiocb = blk_aio_pwrite_zeroes(ns->blkconf.blk, offset, len, BDRV_REQ_UNMAP_OK, {nvme_format_ns_cb, iocb});
        return;
    }
    trace_pci_nvme_format_set(ns->nsid, iocb->lbaf, iocb->mset, iocb->pi, iocb->pil);
    // The new format is recorded only after the last block has been zeroed. Protection type goes
    // in bits 0 to 2 and the position of the protection information in bit 3.
    ns->id_ns[29] = uint8_t(iocb->pi | iocb->pil << 3);  // DPS
    // The format index is split around the metadata bit: low four bits in 0 to 3, mset in 4, upper
    // bits from 5. Index 18 with mset 1 gives 0x32.
    ns->id_ns[26] = uint8_t((iocb->lbaf & 0xf) | iocb->mset << 4 | (iocb->lbaf >> 4) << 5);
    nvme_ns_init_format(ns);
    // Cleared last, so that commands are accepted again only once the new format is fully set up.
    ns->status = 0;
    iocb->offset = 0;
    // A single namespace is finished now, and a null ns makes nvme_format_next_ns complete the
    // request. A broadcast looks for its next namespace there by itself.
    if (!iocb->broadcast) {
        iocb->ns = nullptr;
    }
    nvme_format_next_ns(iocb);
}

// Run for each namespace just before its turn, so a broadcast can fail part of the way through,
// with the earlier namespaces already formatted.
uint16_t nvme_format_check(NvmeFormatAIOCB* iocb, NvmeNamespace* ns) {
    const uint8_t lbaf = iocb->lbaf;
    // Byte 25 holds the number of formats less one, so it is also the highest valid index.
    if (ns->params.zoned || lbaf > ns->id_ns[25]) {
        return NVME_INVALID_FORMAT | NVME_DNR;
    }
    // The table of formats starts at byte 128 with four bytes an entry, the first two being the
    // metadata size. Format 3 is read from bytes 140 and 141.
    const size_t entry = 128 + size_t(lbaf) * 4;
    const uint16_t ms = uint16_t(ns->id_ns[entry] | ns->id_ns[entry + 1] << 8);
    // Protection information has to fit in the metadata of a block: 16 bytes when pif is 2,
    // otherwise 8. A format with 8 bytes of metadata passes for the second and fails for the
    // first.
    const unsigned tuple = ns->params.pif == 2 ? 16 : 8;
    if (iocb->pi && ms < tuple) {
        return NVME_INVALID_FORMAT | NVME_DNR;
    }
    if (iocb->pi > 3) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    return NVME_SUCCESS;
}

// Picks the next namespace and starts it, or ends the operation. An error or cancellation ends a
// broadcast at once, leaving the namespaces after it untouched.
void nvme_format_next_ns(NvmeFormatAIOCB* iocb) {
    NvmeCtrl* n = iocb->req->sq->ctrl;
    if (iocb->ret < 0) {
        nvme_format_finish(iocb);
        return;
    }
    if (iocb->broadcast) {
        iocb->ns = nullptr;
        while (!iocb->ns && iocb->nsid < NVME_MAX_NAMESPACES) {
            // The increment comes first because nsid names the last one taken: from its initial 0
            // the search starts at 1. Gaps are skipped, and after NVME_MAX_NAMESPACES ns stays
            // null, which finishes the command.
            iocb->ns = n->namespaces[++iocb->nsid];
        }
    }
    if (!iocb->ns) {
        nvme_format_finish(iocb);
        return;
    }
    if (uint16_t status = nvme_format_check(iocb, iocb->ns)) {
        iocb->req->status = status;
        nvme_format_finish(iocb);
        return;
    }
    iocb->ns->status = NVME_FORMAT_IN_PROGRESS;
    // New commands are refused from here on; those already running finish with the format they were parsed
    // with before the blocks are zeroed and the format changes.
    nvme_ns_drain(iocb->ns);
    // Starts the zeroing by entering the callback as if a write had just succeeded; offset is 0 at
    // this point.
    nvme_format_ns_cb(iocb, 0);
}

// Checks the namespace, unpacks the settings and starts the chain. Whether the format itself is
// valid is decided later, for each namespace, so that error arrives through the completion and not
// as the return value.
uint16_t nvme_format(NvmeCtrl* n, NvmeRequest* req) {
    const uint32_t dw10 = req->cmd.cdw10;
    const uint32_t nsid = req->cmd.nsid;
    NvmeNamespace* ns = nullptr;
    if (nsid != 0xffffffff) {
        if (!nsid || nsid > NVME_MAX_NAMESPACES) {
            return NVME_INVALID_NSID | NVME_DNR;
        }
        ns = n->namespaces[nsid];
        if (!ns) {
            return NVME_INVALID_FIELD | NVME_DNR;
        }
    }
    auto* iocb = zova_aio_alloc<NvmeFormatAIOCB>(&nvme_format_aiocb_info, nullptr, nullptr);
    iocb->req = req;
    // The upper bits of the format index (LBAFU) count only once the host enables extended formats.
    iocb->lbaf = uint8_t(dw10 & 0xf);
    // With extended formats enabled, a dword 10 of 0x1002 selects format 2 + 16 = 18; otherwise it
    // selects format 2.
    if (n->hbs.lbafee) {
        iocb->lbaf |= uint8_t(((dw10 >> 12) & 0x3) << 4);
    }
    iocb->mset = uint8_t((dw10 >> 4) & 1);
    iocb->pi = uint8_t((dw10 >> 5) & 7);
    iocb->pil = uint8_t((dw10 >> 8) & 1);
    iocb->broadcast = nsid == 0xffffffff;
    iocb->ns = ns;
    // Set before the chain starts, because nvme_format_next_ns may finish at once and clear it
    // again.
    req->aiocb = iocb;
    nvme_format_next_ns(iocb);
    // The request completes through nvme_format_finish, possibly before this return, so the caller
    // must neither complete it nor post a status for it.
    return NVME_NO_COMPLETE;
}

uint16_t nvme_abort(NvmeCtrl* n, NvmeRequest* req) {
    // Commands are never held long enough to be aborted: report "not aborted".
    req->cqe.result = 1;
    const uint16_t sqid = uint16_t(uint32_t(req->cmd.cdw10));
    // Identifier 0 passes the range test, unlike in nvme_del_sq, since a command on the admin
    // queue may be named too.
    if (sqid > n->conf_ioqpairs || !n->sq[sqid]) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    return NVME_SUCCESS;
}

// The names of the admin opcodes in traces.
const char* nvme_adm_opc_str(uint8_t opcode) {
    switch (opcode) {
    case NVME_ADM_CMD_DELETE_SQ: return "NVME_ADM_CMD_DELETE_SQ";
    case NVME_ADM_CMD_CREATE_SQ: return "NVME_ADM_CMD_CREATE_SQ";
    case NVME_ADM_CMD_GET_LOG_PAGE: return "NVME_ADM_CMD_GET_LOG_PAGE";
    case NVME_ADM_CMD_DELETE_CQ: return "NVME_ADM_CMD_DELETE_CQ";
    case NVME_ADM_CMD_CREATE_CQ: return "NVME_ADM_CMD_CREATE_CQ";
    case NVME_ADM_CMD_IDENTIFY: return "NVME_ADM_CMD_IDENTIFY";
    case NVME_ADM_CMD_ABORT: return "NVME_ADM_CMD_ABORT";
    case NVME_ADM_CMD_SET_FEATURES: return "NVME_ADM_CMD_SET_FEATURES";
    case NVME_ADM_CMD_GET_FEATURES: return "NVME_ADM_CMD_GET_FEATURES";
    case NVME_ADM_CMD_ASYNC_EV_REQ: return "NVME_ADM_CMD_ASYNC_EV_REQ";
    case NVME_ADM_CMD_NS_ATTACHMENT: return "NVME_ADM_CMD_NS_ATTACHMENT";
    case NVME_ADM_CMD_VIRT_MNGMT: return "NVME_ADM_CMD_VIRT_MNGMT";
    case NVME_ADM_CMD_DBBUF_CONFIG: return "NVME_ADM_CMD_DBBUF_CONFIG";
    case NVME_ADM_CMD_FORMAT_NVM: return "NVME_ADM_CMD_FORMAT_NVM";
    default: return "NVME_ADM_CMD_UNKNOWN";
    }
}

}  // namespace

// Returns the status to complete the command with, or NVME_NO_COMPLETE when a handler, such as
// nvme_format, finishes the request itself.
uint16_t nvme_admin_cmd(NvmeCtrl* n, NvmeRequest* req) {
    trace_pci_nvme_admin_cmd(unsigned(req->cmd.cid), req->sq->sqid, req->cmd.opcode, nvme_adm_opc_str(req->cmd.opcode));
    // Admin commands take only PRPs.
    if ((req->cmd.flags >> 6) & 3) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    switch (req->cmd.opcode) {
    case NVME_ADM_CMD_DELETE_SQ: return nvme_del_sq(n, req);
    case NVME_ADM_CMD_CREATE_SQ: return nvme_create_sq(n, req);
    case NVME_ADM_CMD_GET_LOG_PAGE: return nvme_get_log_page(n, req);
    case NVME_ADM_CMD_DELETE_CQ: return nvme_del_cq(n, req);
    case NVME_ADM_CMD_CREATE_CQ: return nvme_create_cq(n, req);
    case NVME_ADM_CMD_IDENTIFY: return nvme_identify(n, req);
    case NVME_ADM_CMD_ABORT: return nvme_abort(n, req);
    case NVME_ADM_CMD_SET_FEATURES: return nvme_set_feature(n, req);
    case NVME_ADM_CMD_GET_FEATURES: return nvme_get_feature(n, req);
    case NVME_ADM_CMD_ASYNC_EV_REQ: return nvme_aer(n, req);
    case NVME_ADM_CMD_DBBUF_CONFIG: return nvme_dbbuf_config(n, req);
    case NVME_ADM_CMD_NS_ATTACHMENT: return nvme_ns_attachment(n, req);
    case NVME_ADM_CMD_FORMAT_NVM: return nvme_format(n, req);
    case NVME_ADM_CMD_VIRT_MNGMT: return nvme_virt_mngmt(n, req);
    default: trace_pci_nvme_err_invalid_admin_opc(req->cmd.opcode); return NVME_INVALID_OPCODE | NVME_DNR;
    }
}

}  // namespace zova
