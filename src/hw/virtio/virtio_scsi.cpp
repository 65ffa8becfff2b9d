// "virtio-scsi-device": takes SCSI commands from the command queues and hands them to the disks on its bus,
// runs task-management functions from the control queue, and reports hot-plug and parameter changes on the
// event queue. The queues may be served from the main loop or from an IOThread.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/iothread.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "base/util/log.h"
#include "base/vmstate/stream.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "hw/virtio/virtio_scsi.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"
#include "machine/device/reset.h"
#include "machine/dma/dma.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(virtio_scsi_cmd_req, "lun=%u tag=0x%x cmd=0x%x");
ZOVA_TRACE_EVENT(virtio_scsi_cmd_resp, "lun=%u tag=0x%x response=%d status=0x%x");
ZOVA_TRACE_EVENT(virtio_scsi_tmf_req, "lun=%u tag=0x%x subtype=%d");
ZOVA_TRACE_EVENT(virtio_scsi_tmf_resp, "lun=%u tag=0x%x response=%d");
ZOVA_TRACE_EVENT(virtio_scsi_an_req, "lun=%u event_requested=0x%x");
ZOVA_TRACE_EVENT(virtio_scsi_an_resp, "lun=%u response=%d");
ZOVA_TRACE_EVENT(virtio_scsi_event, "lun=%u event=%d reason=%d");

// Response codes.
enum : uint8_t {
    VIRTIO_SCSI_S_OK = 0,
    VIRTIO_SCSI_S_OVERRUN = 1,
    VIRTIO_SCSI_S_ABORTED = 2,
    VIRTIO_SCSI_S_BAD_TARGET = 3,
    VIRTIO_SCSI_S_RESET = 4,
    VIRTIO_SCSI_S_BUSY = 5,
    VIRTIO_SCSI_S_TRANSPORT_FAILURE = 6,
    VIRTIO_SCSI_S_TARGET_FAILURE = 7,
    VIRTIO_SCSI_S_NEXUS_FAILURE = 8,
    VIRTIO_SCSI_S_FAILURE = 9,
    VIRTIO_SCSI_S_FUNCTION_SUCCEEDED = 10,
    VIRTIO_SCSI_S_FUNCTION_REJECTED = 11,
    VIRTIO_SCSI_S_INCORRECT_LUN = 12,
};

// Control request types and task-management subtypes.
enum : uint32_t {
    VIRTIO_SCSI_T_TMF = 0,
    VIRTIO_SCSI_T_AN_QUERY = 1,
    VIRTIO_SCSI_T_AN_SUBSCRIBE = 2,
};
enum : uint32_t {
    VIRTIO_SCSI_T_TMF_ABORT_TASK = 0,
    VIRTIO_SCSI_T_TMF_ABORT_TASK_SET = 1,
    VIRTIO_SCSI_T_TMF_CLEAR_ACA = 2,
    VIRTIO_SCSI_T_TMF_CLEAR_TASK_SET = 3,
    VIRTIO_SCSI_T_TMF_I_T_NEXUS_RESET = 4,
    VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET = 5,
    VIRTIO_SCSI_T_TMF_QUERY_TASK = 6,
    VIRTIO_SCSI_T_TMF_QUERY_TASK_SET = 7,
};

// Events.
constexpr uint32_t VIRTIO_SCSI_T_NO_EVENT = 0;
constexpr uint32_t VIRTIO_SCSI_T_TRANSPORT_RESET = 1;
constexpr uint32_t VIRTIO_SCSI_T_PARAM_CHANGE = 3;
constexpr uint32_t VIRTIO_SCSI_T_EVENTS_MISSED = 0x80000000;
constexpr uint32_t VIRTIO_SCSI_EVT_RESET_RESCAN = 1;
constexpr uint32_t VIRTIO_SCSI_EVT_RESET_REMOVED = 2;

struct [[gnu::packed]] VirtioScsiCmdReqHdr {
    uint8_t lun[8];
    uint64_t tag;
    uint8_t task_attr;
    uint8_t prio;
    uint8_t crn;
};
static_assert(sizeof(VirtioScsiCmdReqHdr) == 19);

struct [[gnu::packed]] VirtioScsiCmdResp {
    uint32_t sense_len;
    uint32_t resid;
    uint16_t status_qualifier;
    uint8_t status;
    uint8_t response;
};
static_assert(sizeof(VirtioScsiCmdResp) == 12);

struct [[gnu::packed]] VirtioScsiCtrlTmfReq {
    uint32_t type;
    uint32_t subtype;
    uint8_t lun[8];
    uint64_t tag;
};
static_assert(sizeof(VirtioScsiCtrlTmfReq) == 24);

struct [[gnu::packed]] VirtioScsiCtrlAnReq {
    uint32_t type;
    uint8_t lun[8];
    uint32_t event_requested;
};
static_assert(sizeof(VirtioScsiCtrlAnReq) == 16);

struct [[gnu::packed]] VirtioScsiCtrlAnResp {
    uint32_t event_actual;
    uint8_t response;
};

struct [[gnu::packed]] VirtioScsiEvent {
    uint32_t event;
    uint8_t lun[8];
    uint32_t reason;
};
static_assert(sizeof(VirtioScsiEvent) == 16);

/// What a request carries besides its element.
struct VirtioScsiReqState {
    VirtioScsi* dev = nullptr;
    VirtQueue* vq = nullptr;
    SgList qsgl;
    ZovaIovec resp_iov;
    // Zeroed at set-up from here on.
    SCSIXferMode mode = SCSI_XFER_NONE;
    size_t resp_size = 0;
    size_t payload_offset = 0;  ///< Where the payload begins in the buffers of its direction.
    SCSIRequest* sreq = nullptr;
    size_t remaining = 0;
    struct VirtioScsiReq* next = nullptr;  ///< In the submission batch.
    union {
        VirtioScsiCmdResp cmd;
        uint8_t tmf;
        VirtioScsiCtrlAnResp an;
        VirtioScsiEvent event;
    } resp;
    union {
        struct [[gnu::packed]] {
            VirtioScsiCmdReqHdr hdr;
            uint8_t cdb[VIRTIO_SCSI_CDB_MAX_SIZE];
        } cmd;
        VirtioScsiCtrlTmfReq tmf;
        VirtioScsiCtrlAnReq an;
    } req;
};

/// One allocation: the element with its arrays, then the state.
struct VirtioScsiReq {
    VirtQueueElement elem;
    VirtioScsiReqState st;
};

VirtioScsiReq* init_req(VirtioScsi* s, VirtQueue* vq, VirtQueueElement* elem) {
    auto* req = reinterpret_cast<VirtioScsiReq*>(elem);
    new (&req->st) VirtioScsiReqState();
    req->st.dev = s;
    req->st.vq = vq;
    sglist_init(&req->st.qsgl, s, 8, s->dma_address_space);
    zova_iovec_alloc(&req->st.resp_iov, 1);
    return req;
}

void free_req(VirtioScsiReq* req) {
    zova_iovec_release(&req->st.resp_iov);
    sglist_destroy(&req->st.qsgl);
    req->st.~VirtioScsiReqState();
    virtqueue_element_free(&req->elem);
}

VirtioScsiReq* get_req(VirtioScsi* s, VirtQueue* vq) {
    VirtQueueElement* elem = virtqueue_pop(vq, sizeof(VirtioScsiReq));
    return elem ? init_req(s, vq, elem) : nullptr;
}

template <class T>
T tswap(VirtioScsi* s, T value) {
    return virtio_tswap(s, value);
}

/// What the adapter wrote into the chain: the response, and the data of a command that reads, as far as it came
/// back. The data that a write took from the guest is not part of it. Without any layout a response longer than the
/// first device-writable buffer reaches into the data's, and the two together never count past the chain's end.
size_t virtio_scsi_written(const VirtioScsiReq* req) {
    size_t written = req->st.resp_iov.size;
    if (req->st.mode == SCSI_XFER_FROM_DEV && req->st.sreq) {
        written += std::min<size_t>(req->st.sreq->moved, req->st.qsgl.size);
    }
    return std::min(written, iov_total_length(std::span<const iovec>(req->elem.in_segments, req->elem.in_num)));
}

void virtio_scsi_complete_req(VirtioScsiReq* req) {
    VirtioScsi* s = req->st.dev;
    VirtQueue* vq = req->st.vq;
    zova_iovec_copy_from_buf(&req->st.resp_iov, 0, &req->st.resp, req->st.resp_size);
    virtqueue_push(vq, &req->elem, unsigned(virtio_scsi_written(req)));
    if (s->dataplane_started && !s->dataplane_fenced) {
        virtio_notify_irqfd(s, vq);
    } else {
        virtio_notify(s, vq);
    }
    if (req->st.sreq) {
        req->st.sreq->hba_private = nullptr;
        scsi_req_unref(req->st.sreq);
    }
    free_req(req);
}

void virtio_scsi_bad_req(VirtioScsiReq* req) {
    virtio_error(req->st.dev, "wrong size for virtio-scsi headers");
    virtqueue_detach_element(req->st.vq, &req->elem, 0);
    free_req(req);
}

/// Appends the guest ranges of `iov` after its first `skip` bytes.
void zova_sgl_concat(SgList* qsgl, const iovec* iov, const uint64_t* addr, size_t num, size_t skip) {
    for (size_t i = 0; i < num; i++) {
        const size_t len = iov[i].iov_len;
        if (skip >= len) {
            skip -= len;
            continue;
        }
        sglist_append(qsgl, addr[i] + skip, len - skip);
        skip = 0;
    }
    assert(skip == 0);
}

int virtio_scsi_parse_req(VirtioScsiReq* req, size_t req_size, size_t resp_size) {
    VirtIODevice* vdev = req->st.dev;
    VirtQueueElement* elem = &req->elem;
    const std::span<const iovec> out(elem->out_segments, elem->out_num);
    const std::span<const iovec> in(elem->in_segments, elem->in_num);
    if (iov_to_buf_full(out, 0, &req->st.req, req_size) < req_size) {
        return -EINVAL;
    }
    if (zova_iovec_concat_iov(&req->st.resp_iov, in, 0, resp_size) < resp_size) {
        return -EINVAL;
    }
    req->st.resp_size = resp_size;
    // Without any layout, the headers fill the first buffers of each direction whole.
    if (!virtio_vdev_has_feature(vdev, VIRTIO_F_ANY_LAYOUT)) {
        if (elem->out_num) {
            req_size = elem->out_segments[0].iov_len;
        }
        if (elem->in_num) {
            resp_size = elem->in_segments[0].iov_len;
        }
    }
    const size_t out_total = iov_total_length(out);
    const size_t in_total = iov_total_length(in);
    const bool has_out = out_total > req_size;
    const bool has_in = in_total > resp_size;
    if (has_out && has_in) {
        return -ENOTSUP;
    }
    if (has_out) {
        zova_sgl_concat(&req->st.qsgl, elem->out_segments, elem->out_addr, elem->out_num, req_size);
        req->st.mode = SCSI_XFER_TO_DEV;
        req->st.payload_offset = req_size;
    } else if (has_in) {
        zova_sgl_concat(&req->st.qsgl, elem->in_segments, elem->in_addr, elem->in_num, resp_size);
        req->st.mode = SCSI_XFER_FROM_DEV;
        req->st.payload_offset = resp_size;
    }
    return 0;
}

/// The disks move the payload by its guest addresses, mapping it again. A buffer of it that is not RAM was mapped
/// through the process's one bounce buffer when the request was taken, and the transfer would wait for ever for
/// what its own request holds: that mapping ends here, and the transfer borrows the bounce buffer itself. False
/// when such a buffer also holds the response header, which must stay mapped until the answer. Without any layout
/// the data starts after the first device-writable buffer, which can be shorter than the response: the response
/// then reaches into the data's buffers, and one of those that is not RAM holds both.
bool virtio_scsi_unmap_bounced_payload(VirtioScsiReq* req) {
    if (req->st.mode == SCSI_XFER_NONE) {
        return true;
    }
    const bool in = req->st.mode == SCSI_XFER_FROM_DEV;
    VirtQueueElement* elem = &req->elem;
    const iovec* sg = in ? elem->in_segments : elem->out_segments;
    const unsigned num = in ? elem->in_num : elem->out_num;
    size_t offset = 0;
    for (unsigned i = 0; i < num; offset += sg[i].iov_len, i++) {
        ram_addr_t ram_offset;
        if (offset + sg[i].iov_len <= req->st.payload_offset || !sg[i].iov_base ||
            memory_region_from_host_ptr(sg[i].iov_base, &ram_offset)) {
            continue;
        }
        // The request header was copied out when it was parsed; the response is written when it is answered.
        if (in && (offset < req->st.payload_offset || offset < req->st.resp_size)) {
            return false;
        }
        virtqueue_unmap_segment(req->st.dev, elem, in, i);
    }
    return true;
}

/// The device a LUN field addresses, with a reference, or null.
SCSIDevice* virtio_scsi_device_get(VirtioScsi* s, const uint8_t* lun) {
    // The first byte must be 1; the third 0 or a flat-space LUN.
    if (lun[0] != 1) {
        return nullptr;
    }
    if (lun[2] != 0 && !(lun[2] >= 0x40 && lun[2] < 0x80)) {
        return nullptr;
    }
    return scsi_device_get(&s->bus, 0, lun[1], ((lun[2] << 8) | lun[3]) & 0x3FFF);
}

uint32_t virtio_scsi_get_lun(const uint8_t* lun) { return uint32_t(((lun[2] << 8) | lun[3]) & 0x3FFF); }

void virtio_scsi_ctx_check(VirtioScsi* s, SCSIDevice* d) {
    if (s->dataplane_started && d && blk_is_available(d->conf.blk)) {
        assert(blk_get_aio_context(d->conf.blk) == s->ctx);
    }
}

/// Lets the block layer gather the requests of one pass of a queue.
void backend_io_plug(BlockBackend* blk) {
    if (BlockNode* bs = blk ? blk_root_bs(blk) : nullptr) {
        bdrv_io_plug(bs);
    }
}

void backend_io_unplug(BlockBackend* blk) {
    if (BlockNode* bs = blk ? blk_root_bs(blk) : nullptr) {
        bdrv_io_unplug(bs);
    }
}

/// Holds the lock of the context that serves the queues. Without ioeventfd there is none: the queues are served
/// from the guest's notify, under the big lock alone.
class [[nodiscard]] VirtioScsiCtxGuard {
public:
    explicit VirtioScsiCtxGuard(VirtioScsi* s) : ctx_(s->ctx) {
        if (ctx_) {
            aio_context_lock(ctx_);
        }
    }
    VirtioScsiCtxGuard(const VirtioScsiCtxGuard&) = delete;
    VirtioScsiCtxGuard& operator=(const VirtioScsiCtxGuard&) = delete;
    ~VirtioScsiCtxGuard() {
        if (ctx_) {
            aio_context_unlock(ctx_);
        }
    }

private:
    AioContext* ctx_;
};

/// Runs the handler now unless the queues are to be served from `ctx`; true when the caller goes on.
bool virtio_scsi_defer_to_dataplane(VirtioScsi* s) {
    if (!s->ctx || s->dataplane_started) {
        return true;
    }
    virtio_device_start_ioeventfd(s);
    return s->dataplane_fenced;
}

// ---- Task management ----

void virtio_scsi_complete_tmf(VirtioScsiReq* req) {
    trace_virtio_scsi_tmf_resp(virtio_scsi_get_lun(req->st.req.tmf.lun), uint32_t(req->st.req.tmf.tag),
                               req->st.resp.tmf);
    virtio_scsi_complete_req(req);
}

void virtio_scsi_cancel_notify(VirtioScsiReq* req) {
    if (--req->st.remaining == 0) {
        virtio_scsi_complete_tmf(req);
    }
}

/// 0 when done, -EINPROGRESS while cancellations are under way.
int virtio_scsi_do_tmf(VirtioScsi* s, VirtioScsiReq* req) {
    SCSIDevice* d = virtio_scsi_device_get(s, req->st.req.tmf.lun);
    int ret = 0;
    virtio_scsi_ctx_check(s, d);
    req->st.resp.tmf = VIRTIO_SCSI_S_OK;
    const uint32_t subtype = tswap(s, req->st.req.tmf.subtype);
    trace_virtio_scsi_tmf_req(virtio_scsi_get_lun(req->st.req.tmf.lun), uint32_t(req->st.req.tmf.tag), int(subtype));
    const uint64_t tag = tswap(s, req->st.req.tmf.tag);
    switch (subtype) {
    case VIRTIO_SCSI_T_TMF_ABORT_TASK:
    case VIRTIO_SCSI_T_TMF_QUERY_TASK: {
        if (!d) {
            req->st.resp.tmf = VIRTIO_SCSI_S_BAD_TARGET;
            break;
        }
        if (d->lun != virtio_scsi_get_lun(req->st.req.tmf.lun)) {
            req->st.resp.tmf = VIRTIO_SCSI_S_INCORRECT_LUN;
            break;
        }
        SCSIRequest* found = d->requests.find_if([&](SCSIRequest* r) {
            auto* cmd_req = static_cast<VirtioScsiReq*>(r->hba_private);
            return cmd_req && tswap(s, cmd_req->st.req.cmd.hdr.tag) == tag;
        });
        if (!found) {
            break;
        }
        if (subtype == VIRTIO_SCSI_T_TMF_QUERY_TASK) {
            req->st.resp.tmf = VIRTIO_SCSI_S_FUNCTION_SUCCEEDED;
            break;
        }
        req->st.remaining = 1;
        scsi_req_cancel_async(found, {virtio_scsi_cancel_notify, req});
        ret = -EINPROGRESS;
        break;
    }
    case VIRTIO_SCSI_T_TMF_LOGICAL_UNIT_RESET:
        if (!d) {
            req->st.resp.tmf = VIRTIO_SCSI_S_BAD_TARGET;
            break;
        }
        if (d->lun != virtio_scsi_get_lun(req->st.req.tmf.lun)) {
            req->st.resp.tmf = VIRTIO_SCSI_S_INCORRECT_LUN;
            break;
        }
        s->resetting++;
        device_cold_reset(d);
        s->resetting--;
        break;
    case VIRTIO_SCSI_T_TMF_I_T_NEXUS_RESET: {
        const uint8_t target = req->st.req.tmf.lun[1];
        s->resetting++;
        {
            RcuReadGuard rcu;
            for (Device* child : s->bus.children) {
                auto* d1 = SCSI_DEVICE(child);
                if (d1->channel == 0 && d1->id == target) {
                    device_cold_reset(d1);
                }
            }
        }
        s->resetting--;
        break;
    }
    case VIRTIO_SCSI_T_TMF_ABORT_TASK_SET:
    case VIRTIO_SCSI_T_TMF_CLEAR_TASK_SET:
    case VIRTIO_SCSI_T_TMF_QUERY_TASK_SET: {
        if (!d) {
            req->st.resp.tmf = VIRTIO_SCSI_S_BAD_TARGET;
            break;
        }
        if (d->lun != virtio_scsi_get_lun(req->st.req.tmf.lun)) {
            req->st.resp.tmf = VIRTIO_SCSI_S_INCORRECT_LUN;
            break;
        }
        // One count for this walk, so that cancellations finishing during it do not complete it early.
        req->st.remaining = 1;
        for (SCSIRequest* r = d->requests.front(); r;) {
            SCSIRequest* next = d->requests.next(r);
            if (r->hba_private) {
                if (subtype == VIRTIO_SCSI_T_TMF_QUERY_TASK_SET) {
                    req->st.resp.tmf = VIRTIO_SCSI_S_FUNCTION_SUCCEEDED;
                    break;
                }
                req->st.remaining++;
                scsi_req_cancel_async(r, {virtio_scsi_cancel_notify, req});
            }
            r = next;
        }
        if (--req->st.remaining > 0) {
            ret = -EINPROGRESS;
        }
        break;
    }
    case VIRTIO_SCSI_T_TMF_CLEAR_ACA:
    default: req->st.resp.tmf = VIRTIO_SCSI_S_FUNCTION_REJECTED; break;
    }
    if (d) {
        object_unref(d);
    }
    return ret;
}

void virtio_scsi_handle_ctrl_req(VirtioScsi* s, VirtioScsiReq* req) {
    uint32_t type = 0;
    const std::span<const iovec> out(req->elem.out_segments, req->elem.out_num);
    if (iov_to_buf_full(out, 0, &type, sizeof(type)) < sizeof(type)) {
        virtio_scsi_bad_req(req);
        return;
    }
    type = tswap(s, type);
    if (type == VIRTIO_SCSI_T_TMF) {
        if (virtio_scsi_parse_req(req, sizeof(VirtioScsiCtrlTmfReq), 1) < 0) {
            virtio_scsi_bad_req(req);
            return;
        }
        if (virtio_scsi_do_tmf(s, req) == -EINPROGRESS) {
            return;
        }
        virtio_scsi_complete_tmf(req);
        return;
    }
    if (type == VIRTIO_SCSI_T_AN_QUERY || type == VIRTIO_SCSI_T_AN_SUBSCRIBE) {
        if (virtio_scsi_parse_req(req, sizeof(VirtioScsiCtrlAnReq), sizeof(VirtioScsiCtrlAnResp)) < 0) {
            virtio_scsi_bad_req(req);
            return;
        }
        req->st.req.an.event_requested = tswap(s, req->st.req.an.event_requested);
        trace_virtio_scsi_an_req(virtio_scsi_get_lun(req->st.req.an.lun), req->st.req.an.event_requested);
        // No notification is ever delivered.
        req->st.resp.an.event_actual = 0;
        req->st.resp.an.response = VIRTIO_SCSI_S_OK;
        trace_virtio_scsi_an_resp(virtio_scsi_get_lun(req->st.req.an.lun), req->st.resp.an.response);
    }
    virtio_scsi_complete_req(req);
}

void virtio_scsi_handle_ctrl(VirtIODevice* vdev, VirtQueue* vq) {
    auto* s = VIRTIO_SCSI(vdev);
    if (!virtio_scsi_defer_to_dataplane(s)) {
        return;
    }
    VirtioScsiCtxGuard guard(s);
    // Most control requests are answered at once: a run takes at most a ring's worth, and the rest go later.
    VirtQueueRun run(s, vq);
    while (VirtQueueElement* elem = run.pop(sizeof(VirtioScsiReq))) {
        virtio_scsi_handle_ctrl_req(s, init_req(s, vq, elem));
    }
}

// ---- Commands ----

void virtio_scsi_complete_cmd_req(VirtioScsiReq* req) {
    trace_virtio_scsi_cmd_resp(virtio_scsi_get_lun(req->st.req.cmd.hdr.lun), uint32_t(req->st.req.cmd.hdr.tag),
                               req->st.resp.cmd.response, req->st.resp.cmd.status);
    // The sense bytes went into the response separately.
    req->st.resp_size = sizeof(VirtioScsiCmdResp);
    virtio_scsi_complete_req(req);
}

void virtio_scsi_command_failed(SCSIRequest* r) {
    auto* req = static_cast<VirtioScsiReq*>(r->hba_private);
    if (r->io_canceled) {
        return;
    }
    req->st.resp.cmd.status = GOOD;
    switch (r->host_status) {
    case SCSI_HOST_NO_LUN: req->st.resp.cmd.response = VIRTIO_SCSI_S_INCORRECT_LUN; break;
    case SCSI_HOST_BUSY: req->st.resp.cmd.response = VIRTIO_SCSI_S_BUSY; break;
    case SCSI_HOST_TIME_OUT:
    case SCSI_HOST_ABORTED: req->st.resp.cmd.response = VIRTIO_SCSI_S_ABORTED; break;
    case SCSI_HOST_BAD_RESPONSE: req->st.resp.cmd.response = VIRTIO_SCSI_S_BAD_TARGET; break;
    case SCSI_HOST_RESET: req->st.resp.cmd.response = VIRTIO_SCSI_S_RESET; break;
    case SCSI_HOST_TRANSPORT_DISRUPTED: req->st.resp.cmd.response = VIRTIO_SCSI_S_TRANSPORT_FAILURE; break;
    case SCSI_HOST_TARGET_FAILURE: req->st.resp.cmd.response = VIRTIO_SCSI_S_TARGET_FAILURE; break;
    case SCSI_HOST_RESERVATION_ERROR: req->st.resp.cmd.response = VIRTIO_SCSI_S_NEXUS_FAILURE; break;
    default: req->st.resp.cmd.response = VIRTIO_SCSI_S_FAILURE; break;
    }
    virtio_scsi_complete_cmd_req(req);
}

void virtio_scsi_command_complete(SCSIRequest* r, size_t resid) {
    auto* req = static_cast<VirtioScsiReq*>(r->hba_private);
    VirtioScsi* s = req->st.dev;
    if (r->io_canceled) {
        return;
    }
    req->st.resp.cmd.response = VIRTIO_SCSI_S_OK;
    req->st.resp.cmd.status = uint8_t(r->status);
    if (req->st.resp.cmd.status == GOOD) {
        req->st.resp.cmd.resid = tswap(s, uint32_t(resid));
    } else {
        uint8_t sense[SCSI_SENSE_BUF_SIZE];
        req->st.resp.cmd.resid = 0;
        size_t sense_len = size_t(scsi_req_get_sense(r, sense, sizeof(sense)));
        sense_len = std::min(sense_len, req->st.resp_iov.size - sizeof(VirtioScsiCmdResp));
        zova_iovec_copy_from_buf(&req->st.resp_iov, sizeof(VirtioScsiCmdResp), sense, sense_len);
        req->st.resp.cmd.sense_len = tswap(s, uint32_t(sense_len));
    }
    virtio_scsi_complete_cmd_req(req);
}

int virtio_scsi_parse_cdb(SCSIDevice*, SCSICommand* cmd, const uint8_t* buf, size_t buf_len, VirtioScsiReq* req) {
    if (cmd->len == 0) {
        cmd->len = int(std::min<size_t>(VIRTIO_SCSI_CDB_DEFAULT_SIZE, SCSI_CMD_BUF_SIZE));
        std::memcpy(cmd->buf, buf, std::min<size_t>(size_t(cmd->len), buf_len));
    }
    // Pass-through devices move what the guest asked for, in its direction.
    cmd->xfer = req->st.qsgl.size;
    cmd->mode = req->st.mode;
    return 0;
}

SgList* virtio_scsi_get_sg_list(SCSIRequest* r) {
    auto* req = static_cast<VirtioScsiReq*>(r->hba_private);
    return &req->st.qsgl;
}

void virtio_scsi_request_cancelled(SCSIRequest* r) {
    auto* req = static_cast<VirtioScsiReq*>(r->hba_private);
    if (!req) {
        return;
    }
    req->st.resp.cmd.response = req->st.dev->resetting ? VIRTIO_SCSI_S_RESET : VIRTIO_SCSI_S_ABORTED;
    virtio_scsi_complete_cmd_req(req);
}

void virtio_scsi_fail_cmd_req(VirtioScsiReq* req) {
    req->st.resp.cmd.response = VIRTIO_SCSI_S_FAILURE;
    virtio_scsi_complete_cmd_req(req);
}

/// 0 when the request waits for submission; -ENOBUFS when it was answered already; -EINVAL on a bad header.
int virtio_scsi_handle_cmd_req_prepare(VirtioScsi* s, VirtioScsiReq* req) {
    const int rc = virtio_scsi_parse_req(req, sizeof(VirtioScsiCmdReqHdr) + s->cdb_size,
                                         sizeof(VirtioScsiCmdResp) + s->sense_size);
    if (rc < 0) {
        if (rc == -ENOTSUP) {
            virtio_scsi_fail_cmd_req(req);
            return -ENOTSUP;
        }
        virtio_scsi_bad_req(req);
        return -EINVAL;
    }
    trace_virtio_scsi_cmd_req(virtio_scsi_get_lun(req->st.req.cmd.hdr.lun), uint32_t(req->st.req.cmd.hdr.tag),
                              req->st.req.cmd.cdb[0]);
    if (!virtio_scsi_unmap_bounced_payload(req)) {
        log_guest_error("virtio-scsi: the response and the data of a request share a buffer that is not RAM\n");
        virtio_scsi_fail_cmd_req(req);
        return -ENOTSUP;
    }
    SCSIDevice* d = virtio_scsi_device_get(s, req->st.req.cmd.hdr.lun);
    if (!d) {
        req->st.resp.cmd.response = VIRTIO_SCSI_S_BAD_TARGET;
        virtio_scsi_complete_cmd_req(req);
        return -ENOENT;
    }
    virtio_scsi_ctx_check(s, d);
    req->st.sreq = scsi_req_new(d, uint32_t(req->st.req.cmd.hdr.tag), virtio_scsi_get_lun(req->st.req.cmd.hdr.lun),
                                req->st.req.cmd.cdb, s->cdb_size, req);
    if (req->st.sreq->cmd.mode != SCSI_XFER_NONE &&
        (req->st.sreq->cmd.mode != req->st.mode || req->st.sreq->cmd.xfer > req->st.qsgl.size)) {
        req->st.resp.cmd.response = VIRTIO_SCSI_S_OVERRUN;
        virtio_scsi_complete_cmd_req(req);
        object_unref(d);
        return -ENOBUFS;
    }
    scsi_req_ref(req->st.sreq);
    backend_io_plug(d->conf.blk);
    object_unref(d);
    return 0;
}

void virtio_scsi_handle_cmd_req_submit(VirtioScsiReq* req) {
    SCSIRequest* sreq = req->st.sreq;
    BlockBackend* blk = sreq->dev->conf.blk;
    if (scsi_req_enqueue(sreq)) {
        scsi_req_continue(sreq);
    }
    backend_io_unplug(blk);
    scsi_req_unref(sreq);
}

void virtio_scsi_handle_cmd_vq(VirtioScsi* s, VirtQueue* vq) {
    VirtioScsiReq* batch = nullptr;
    VirtioScsiReq** tail = &batch;
    int ret = 0;
    const bool suppress_notifications = virtio_queue_get_notification(vq);
    // A guest that refills the ring as fast as it empties would keep one pass going, and its requests
    // unsubmitted, for ever: a pass takes at most a ring's worth and leaves the rest to a later one.
    const int limit = virtio_queue_get_num(s, virtio_get_queue_index(vq));
    int taken = 0;
    do {
        if (suppress_notifications) {
            virtio_queue_set_notification(vq, false);
        }
        while (taken < limit) {
            VirtioScsiReq* req = get_req(s, vq);
            if (!req) {
                break;
            }
            taken++;
            ret = virtio_scsi_handle_cmd_req_prepare(s, req);
            if (ret == 0) {
                *tail = req;
                tail = &req->st.next;
            } else if (ret == -EINVAL) {
                // The device is broken now: the requests that wait go back to nobody.
                while (VirtioScsiReq* r = batch) {
                    batch = r->st.next;
                    backend_io_unplug(r->st.sreq->dev->conf.blk);
                    scsi_req_unref(r->st.sreq);
                    virtqueue_detach_element(r->st.vq, &r->elem, 0);
                    free_req(r);
                }
                return;
            }
        }
        if (suppress_notifications) {
            virtio_queue_set_notification(vq, true);
        }
    } while (ret != -EINVAL && taken < limit && !virtio_queue_empty(vq));
    while (VirtioScsiReq* req = batch) {
        batch = req->st.next;
        virtio_scsi_handle_cmd_req_submit(req);
    }
    if (taken >= limit && !virtio_queue_empty(vq)) {
        virtio_queue_notify_later(s, vq);
    }
}

void virtio_scsi_handle_cmd(VirtIODevice* vdev, VirtQueue* vq) {
    auto* s = VIRTIO_SCSI(vdev);
    if (!virtio_scsi_defer_to_dataplane(s)) {
        return;
    }
    VirtioScsiCtxGuard guard(s);
    virtio_scsi_handle_cmd_vq(s, vq);
}

// ---- Events ----

void virtio_scsi_push_event(VirtioScsi* s, SCSIDevice* dev, uint32_t event, uint32_t reason) {
    if (!(s->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    VirtioScsiReq* req = get_req(s, s->event_vq);
    if (!req) {
        s->events_dropped = true;
        return;
    }
    if (s->events_dropped) {
        event |= VIRTIO_SCSI_T_EVENTS_MISSED;
        s->events_dropped = false;
    }
    if (virtio_scsi_parse_req(req, 0, sizeof(VirtioScsiEvent)) < 0) {
        virtio_scsi_bad_req(req);
        return;
    }
    VirtioScsiEvent* evt = &req->st.resp.event;
    std::memset(evt, 0, sizeof(*evt));
    evt->event = tswap(s, event);
    evt->reason = tswap(s, reason);
    if (dev) {
        evt->lun[0] = 1;
        evt->lun[1] = uint8_t(dev->id);
        // Flat space addressing for LUNs from 256 on.
        if (dev->lun >= 256) {
            evt->lun[2] = uint8_t((dev->lun >> 8) | 0x40);
        }
        evt->lun[3] = uint8_t(dev->lun & 0xFF);
    } else {
        assert(event == VIRTIO_SCSI_T_EVENTS_MISSED);
    }
    trace_virtio_scsi_event(virtio_scsi_get_lun(evt->lun), int(event), int(reason));
    virtio_scsi_complete_req(req);
}

void virtio_scsi_handle_event_vq(VirtioScsi* s) {
    if (s->events_dropped) {
        virtio_scsi_push_event(s, nullptr, VIRTIO_SCSI_T_NO_EVENT, 0);
    }
}

void virtio_scsi_handle_event(VirtIODevice* vdev, VirtQueue*) {
    auto* s = VIRTIO_SCSI(vdev);
    if (!virtio_scsi_defer_to_dataplane(s)) {
        return;
    }
    VirtioScsiCtxGuard guard(s);
    virtio_scsi_handle_event_vq(s);
}

void virtio_scsi_change(SCSIBus* bus, SCSIDevice* dev, SCSISense sense) {
    auto* s = static_cast<VirtioScsi*>(bus->parent);
    if (virtio_vdev_has_feature(s, VIRTIO_SCSI_F_CHANGE) && dev->type != TYPE_ROM) {
        VirtioScsiCtxGuard guard(s);
        virtio_scsi_push_event(s, dev, VIRTIO_SCSI_T_PARAM_CHANGE, uint32_t(sense.asc | (sense.ascq << 8)));
    }
}

// ---- Hot-plug ----

void virtio_scsi_pre_hotplug(Object*, Device* dev, Error**) { SCSI_DEVICE(dev)->hba_supports_iothread = true; }

/// Moves a disk's backend to the context that serves the queues; false, with the reason, when it cannot go there.
bool virtio_scsi_move_disk(VirtioScsi* s, SCSIDevice* sd, Error** errp) {
    BlockNode* bs = blk_root_bs(sd->conf.blk);
    if (bs && bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_DATAPLANE, errp)) {
        return false;
    }
    AioContextGuard guard(blk_get_aio_context(sd->conf.blk));
    return blk_set_aio_context(sd->conf.blk, s->ctx, errp) >= 0;
}

/// The disks that were plugged while the queues were served from the guest's notify stayed where they were: they
/// move now, as their plug would have moved them, since a started dataplane submits their requests from its context.
bool virtio_scsi_move_disks(VirtioScsi* s) {
    RcuReadGuard rcu;
    for (Device* child : s->bus.children) {
        auto* sd = SCSI_DEVICE(child);
        if (!sd->conf.blk || blk_get_aio_context(sd->conf.blk) == s->ctx) {
            continue;
        }
        LocalError err;
        if (!virtio_scsi_move_disk(s, sd, err.out())) {
            error_report_msg("virtio-scsi: %s", err.message());
            return false;
        }
    }
    return true;
}

void virtio_scsi_hotplug(Object* hotplug_dev, Device* dev, Error** errp) {
    auto* s = VIRTIO_SCSI(hotplug_dev);
    auto* sd = SCSI_DEVICE(dev);
    if (s->ctx && !s->dataplane_fenced && !virtio_scsi_move_disk(s, sd, errp)) {
        return;
    }
    if (virtio_vdev_has_feature(s, VIRTIO_SCSI_F_HOTPLUG)) {
        VirtioScsiCtxGuard guard(s);
        virtio_scsi_push_event(s, sd, VIRTIO_SCSI_T_TRANSPORT_RESET, VIRTIO_SCSI_EVT_RESET_RESCAN);
        scsi_bus_set_ua(&s->bus, sense_code_REPORTED_LUNS_CHANGED);
    }
}

void virtio_scsi_hotunplug(Object* hotplug_dev, Device* dev, Error** errp) {
    auto* s = VIRTIO_SCSI(hotplug_dev);
    auto* sd = SCSI_DEVICE(dev);
    AioContext* ctx = s->ctx ? s->ctx : zova_get_aio_context();
    if (virtio_vdev_has_feature(s, VIRTIO_SCSI_F_HOTPLUG)) {
        VirtioScsiCtxGuard guard(s);
        virtio_scsi_push_event(s, sd, VIRTIO_SCSI_T_TRANSPORT_RESET, VIRTIO_SCSI_EVT_RESET_REMOVED);
        scsi_bus_set_ua(&s->bus, sense_code_REPORTED_LUNS_CHANGED);
    }
    aio_disable_external(ctx);
    zdev_simple_unplug_cb(hotplug_dev, dev, errp);
    aio_enable_external(ctx);
    if (s->ctx && sd->conf.blk) {
        AioContextGuard guard(s->ctx);
        // The backend goes back to the main loop; a failure leaves it where it is.
        blk_set_aio_context(sd->conf.blk, zova_get_aio_context(), nullptr);
    }
}

// ---- Migration of requests in flight ----

void virtio_scsi_save_request(ZOVAFile* f, SCSIRequest* sreq) {
    auto* req = static_cast<VirtioScsiReq*>(sreq->hba_private);
    VirtioScsi* s = req->st.dev;
    const uint32_t n = uint32_t(virtio_get_queue_index(req->st.vq) - 2);
    assert(n < s->conf.num_queues);
    zova_file_put_be32(f, n);
    zova_put_virtqueue_element(s, f, &req->elem);
}

/// Takes up a request saved in flight, or null when the stream's record of it does not fit this device; the bus
/// then fails the load.
void* virtio_scsi_load_request(ZOVAFile* f, SCSIRequest* sreq) {
    SCSIBus* bus = sreq->bus;
    auto* s = static_cast<VirtioScsi*>(bus->parent);
    const uint32_t n = zova_file_get_be32(f);
    if (n >= s->conf.num_queues) {
        error_report_msg("invalid SCSI request migration data");
        return nullptr;
    }
    VirtQueueElement* elem = zova_get_virtqueue_element(s, f, sizeof(VirtioScsiReq));
    if (!elem) {
        // The element said why; the bus fails the load.
        return nullptr;
    }
    VirtioScsiReq* req = init_req(s, s->cmd_vqs[n], elem);
    if (virtio_scsi_parse_req(req, sizeof(VirtioScsiCmdReqHdr) + s->cdb_size,
                              sizeof(VirtioScsiCmdResp) + s->sense_size) < 0 ||
        !virtio_scsi_unmap_bounced_payload(req) ||
        (sreq->cmd.mode != SCSI_XFER_NONE && sreq->cmd.mode != req->st.mode)) {
        error_report_msg("invalid SCSI request migration data");
        virtqueue_detach_element(req->st.vq, &req->elem, 0);
        free_req(req);
        return nullptr;
    }
    scsi_req_ref(sreq);
    req->st.sreq = sreq;
    return req;
}

const SCSIBusInfo virtio_scsi_bus_info{
    .tcq = 1,
    .max_channel = 0,
    .max_target = 255,
    .max_lun = 16383,
    .parse_cdb = hook<virtio_scsi_parse_cdb>,
    .fail = virtio_scsi_command_failed,
    .complete = virtio_scsi_command_complete,
    .cancel = virtio_scsi_request_cancelled,
    .change = virtio_scsi_change,
    .get_sg_list = virtio_scsi_get_sg_list,
    .save_request = virtio_scsi_save_request,
    .load_request = virtio_scsi_load_request,
};

// ---- The device ----

void virtio_scsi_get_config(VirtioScsiCommon* vs, uint8_t* config) {
    VirtioScsiConfig cfg{};
    cfg.num_queues = virtio_tswap(vs, vs->conf.num_queues);
    cfg.seg_max = virtio_tswap(vs, vs->conf.seg_max_adjust ? vs->conf.virtqueue_size - 2 : 126u);
    cfg.max_sectors = virtio_tswap(vs, vs->conf.max_sectors);
    cfg.cmd_per_lun = virtio_tswap(vs, vs->conf.cmd_per_lun);
    cfg.event_info_size = virtio_tswap(vs, uint32_t(sizeof(VirtioScsiEvent)));
    cfg.sense_size = virtio_tswap(vs, vs->sense_size);
    cfg.cdb_size = virtio_tswap(vs, vs->cdb_size);
    cfg.max_channel = virtio_tswap(vs, uint16_t(0));
    cfg.max_target = virtio_tswap(vs, uint16_t(255));
    cfg.max_lun = virtio_tswap(vs, uint32_t(16383));
    std::memcpy(config, &cfg, sizeof(cfg));
}

void virtio_scsi_set_config(VirtioScsi* s, const uint8_t* config) {
    VirtioScsiConfig cfg;
    std::memcpy(&cfg, config, sizeof(cfg));
    const uint32_t sense_size = virtio_tswap(s, cfg.sense_size);
    const uint32_t cdb_size = virtio_tswap(s, cfg.cdb_size);
    if (sense_size >= 65536 || cdb_size >= 256) {
        virtio_error(s, "bad data written to virtio-scsi configuration space");
        return;
    }
    s->sense_size = sense_size;
    s->cdb_size = cdb_size;
}

uint64_t virtio_scsi_get_features(VirtioScsi* s, uint64_t requested, Error**) { return requested | s->host_features; }

void virtio_scsi_dataplane_stop(VirtioScsi* s);

void virtio_scsi_reset(VirtioScsi* s) {
    // A dataplane that failed to start left the queues in the main loop, and the transport, which saw the failure,
    // stops nothing: the device forgets it here, so that the driver's next start tries again.
    if (s->dataplane_fenced) {
        virtio_scsi_dataplane_stop(s);
    }
    assert(!s->dataplane_started);
    s->resetting++;
    bus_cold_reset(&s->bus);
    s->resetting--;
    s->sense_size = VIRTIO_SCSI_SENSE_DEFAULT_SIZE;
    s->cdb_size = VIRTIO_SCSI_CDB_DEFAULT_SIZE;
    s->events_dropped = false;
}

/// A queue reset ends the requests taken from the queue before the driver can set it up again: the commands are
/// cancelled, and every disk drains, which also ends the task-management functions that wait for cancellations.
/// Their answers go into the ring being reset, none into the one set up after it.
void virtio_scsi_queue_reset(VirtioScsi* s, uint32_t n) {
    const VirtQueue* vq = virtio_get_queue(s, int(n));
    RcuReadGuard rcu;
    for (Device* child : s->bus.children) {
        SCSIDevice* d = SCSI_DEVICE(child);
        AioContextGuard guard(blk_get_aio_context(d->conf.blk));
        for (SCSIRequest* r = d->requests.front(); r;) {
            SCSIRequest* next = d->requests.next(r);
            if (const auto* req = static_cast<VirtioScsiReq*>(r->hba_private); req && req->st.vq == vq) {
                scsi_req_cancel_async(r, {});
            }
            r = next;
        }
        if (d->conf.blk) {
            blk_drain(d->conf.blk);
        }
    }
}

void virtio_scsi_dataplane_setup(VirtioScsi* s, Error** errp) {
    auto* bus = static_cast<VirtioBus*>(s->parent_bus);
    VirtioBusClass* k = VIRTIO_BUS_GET_CLASS(bus);
    if (s->conf.iothread) {
        if (!k->set_guest_notifiers || !k->ioeventfd_assign) {
            error_set_msg(errp, "device is incompatible with iothread (transport does not support notifiers)");
            return;
        }
        if (!virtio_device_ioeventfd_enabled(s)) {
            error_set_msg(errp, "ioeventfd is required for iothread");
            return;
        }
        s->ctx = iothread_get_aio_context(s->conf.iothread);
        aio_context_add_user(s->ctx);
    } else if (virtio_device_ioeventfd_enabled(s)) {
        s->ctx = zova_get_aio_context();
    }
}

/// The queues' host notifiers, and the guest notifiers, move to `ctx`. 0, or -ENOSYS when the device was fenced
/// and stays in the main loop.
int virtio_scsi_dataplane_start(VirtioScsi* s) {
    auto* bus = static_cast<VirtioBus*>(s->parent_bus);
    VirtioBusClass* k = VIRTIO_BUS_GET_CLASS(bus);
    const int nvqs = int(s->conf.num_queues) + 2;
    if (s->dataplane_started || s->dataplane_starting || s->dataplane_fenced) {
        return 0;
    }
    s->dataplane_starting = true;
    int rc = 0;
    if (!virtio_scsi_move_disks(s)) {
        rc = -ENOSYS;
    } else if (rc = k->set_guest_notifiers ? k->set_guest_notifiers(bus->parent, nvqs, true) : -ENOSYS; rc != 0) {
        error_report_msg("virtio-scsi: Failed to set guest notifiers (%d), ensure -accel kvm is set.", rc);
    } else {
        memory_region_transaction_enter();
        int i = 0;
        for (; i < nvqs; i++) {
            rc = virtio_bus_set_host_notifier(bus, i, true);
            if (rc != 0) {
                break;
            }
        }
        if (rc != 0) {
            error_print_fmt("virtio-scsi: Failed to set host notifier (%d)\n", rc);
            s->dataplane_fenced = true;
            for (int j = i; j-- > 0;) {
                virtio_bus_set_host_notifier(bus, j, false);
            }
            memory_region_transaction_commit();
            // Only now that the transaction no longer matches them may the notifiers close.
            for (int j = 0; j < i; j++) {
                virtio_bus_cleanup_host_notifier(bus, j);
            }
            k->set_guest_notifiers(bus->parent, nvqs, false);
        } else {
            memory_region_transaction_commit();
            s->dataplane_starting = false;
            s->dataplane_started = true;
            AioContextGuard guard(s->ctx);
            virtio_queue_aio_attach_host_notifier(s->ctrl_vq, s->ctx);
            virtio_queue_aio_attach_host_notifier_no_poll(s->event_vq, s->ctx);
            for (VirtQueue* vq : s->cmd_vqs) {
                virtio_queue_aio_attach_host_notifier(vq, s->ctx);
            }
            return 0;
        }
    }
    s->dataplane_fenced = true;
    s->dataplane_starting = false;
    s->dataplane_started = true;
    return -ENOSYS;
}

void virtio_scsi_dataplane_stop_bh(VirtioScsi* s) {
    virtio_queue_aio_detach_host_notifier(s->ctrl_vq, s->ctx);
    virtio_queue_aio_detach_host_notifier(s->event_vq, s->ctx);
    for (VirtQueue* vq : s->cmd_vqs) {
        virtio_queue_aio_detach_host_notifier(vq, s->ctx);
    }
}

void virtio_scsi_dataplane_stop(VirtioScsi* s) {
    auto* bus = static_cast<VirtioBus*>(s->parent_bus);
    VirtioBusClass* k = VIRTIO_BUS_GET_CLASS(bus);
    const int nvqs = int(s->conf.num_queues) + 2;
    if (!s->dataplane_started || s->dataplane_stopping) {
        return;
    }
    if (s->dataplane_fenced) {
        s->dataplane_fenced = false;
        s->dataplane_started = false;
        return;
    }
    s->dataplane_stopping = true;
    {
        AioContextGuard guard(s->ctx);
        aio_wait_bh_oneshot(s->ctx, {virtio_scsi_dataplane_stop_bh, s});
    }
    blk_drain_all();
    memory_region_transaction_enter();
    for (int i = 0; i < nvqs; i++) {
        virtio_bus_set_host_notifier(bus, i, false);
    }
    memory_region_transaction_commit();
    for (int i = 0; i < nvqs; i++) {
        virtio_bus_cleanup_host_notifier(bus, i);
    }
    k->set_guest_notifiers(bus->parent, nvqs, false);
    s->dataplane_stopping = false;
    s->dataplane_started = false;
}

void virtio_scsi_device_realize(VirtioScsi* s, Error** errp) {
    LocalError err;
    virtio_scsi_common_realize(s, virtio_scsi_handle_ctrl, virtio_scsi_handle_event, virtio_scsi_handle_cmd, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    scsi_bus_init_named(&s->bus, sizeof(s->bus), s, &virtio_scsi_bus_info, s->bus_name);
    // The adapter plugs and unplugs the disks itself, to tell the guest.
    zbus_set_hotplug_handler(&s->bus, s);
    virtio_scsi_dataplane_setup(s, err.out());
    if (err) {
        zbus_set_hotplug_handler(&s->bus, nullptr);
        object_unparent(&s->bus);
        virtio_scsi_common_unrealize(s);
        err.forward(errp);
    }
}

void virtio_scsi_device_unrealize(VirtioScsi* s) {
    zbus_set_hotplug_handler(&s->bus, nullptr);
    virtio_scsi_common_unrealize(s);
    if (s->conf.iothread) {
        aio_context_remove_user(s->ctx);
    }
}

// The sense and CDB sizes that a driver wrote give the layout of the requests it has in flight, which the disks
// carry and which are parsed again when they are loaded: they travel when they are not the sizes of a reset.
bool virtio_scsi_sizes_needed(VirtioScsi* s) {
    return s->sense_size != VIRTIO_SCSI_SENSE_DEFAULT_SIZE || s->cdb_size != VIRTIO_SCSI_CDB_DEFAULT_SIZE;
}

int virtio_scsi_sizes_post_load(VirtioScsi* s, int) {
    // The bounds that a driver's write of the configuration meets.
    if (s->sense_size >= 65536 || s->cdb_size >= 256) {
        error_report_msg("virtio-scsi: sense size %u or CDB size %u out of range", s->sense_size, s->cdb_size);
        s->sense_size = VIRTIO_SCSI_SENSE_DEFAULT_SIZE;
        s->cdb_size = VIRTIO_SCSI_CDB_DEFAULT_SIZE;
        return -EINVAL;
    }
    return 0;
}

constexpr VMStateField virtio_scsi_sizes_fields[] = {VMSTATE(VirtioScsi, sense_size), VMSTATE(VirtioScsi, cdb_size)};
constexpr VMStateDescription virtio_scsi_sizes_vmstate{.name = "virtio-scsi-device/sizes",
                                                       .version_id = 1,
                                                       .minimum_version_id = 1,
                                                       .post_load = hook<virtio_scsi_sizes_post_load>,
                                                       .needed = hook<virtio_scsi_sizes_needed>,
                                                       .fields = virtio_scsi_sizes_fields};
constexpr const VMStateDescription* virtio_scsi_device_subsections[] = {&virtio_scsi_sizes_vmstate};
// Inside the virtio state, and with nothing of its own unless a subsection is needed, so that the stream of a
// device with the sizes of a reset stays as it was.
constexpr VMStateDescription virtio_scsi_device_vmstate{.name = "virtio-scsi-device",
                                                        .version_id = 1,
                                                        .minimum_version_id = 1,
                                                        .subsections = virtio_scsi_device_subsections};

constexpr VMStateField virtio_scsi_fields[] = {VMSTATE_VIRTIO_DEVICE(VirtioScsi)};
constexpr VMStateDescription vmstate_virtio_scsi{
    .name = "virtio-scsi", .version_id = 1, .minimum_version_id = 1, .fields = virtio_scsi_fields};

// The vhost adapters share the record but have rows of their own, with other defaults.
constexpr Property virtio_scsi_properties[] = {
    PROPERTY(VirtioScsi, conf.num_queues, "num_queues", VIRTIO_SCSI_AUTO_NUM_QUEUES),
    PROPERTY(VirtioScsi, conf.virtqueue_size, "virtqueue_size", 256),
    PROPERTY(VirtioScsi, conf.seg_max_adjust, "seg_max_adjust", true),
    PROPERTY(VirtioScsi, conf.max_sectors, "max_sectors", 0xFFFF),
    PROPERTY(VirtioScsi, conf.cmd_per_lun, "cmd_per_lun", 128),
    PROPERTY_BIT(VirtioScsi, host_features, "hotplug", VIRTIO_SCSI_F_HOTPLUG, true),
    PROPERTY_BIT(VirtioScsi, host_features, "param_change", VIRTIO_SCSI_F_CHANGE, true),
    PROPERTY_LINK(VirtioScsi, conf.iothread, "iothread", TYPE_IOTHREAD),
};

void virtio_scsi_common_class_init(VirtioDeviceClass* vdc) {
    vdc->categories |= DEVICE_CATEGORY_STORAGE;
    vdc->get_config = hook<virtio_scsi_get_config>;
}

void virtio_scsi_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vmstate_virtio_scsi;
    vdc->vmsd = &virtio_scsi_device_vmstate;
    device_class_set_props(vdc, virtio_scsi_properties);
    vdc->realize = hook<virtio_scsi_device_realize>;
    vdc->unrealize = hook<virtio_scsi_device_unrealize>;
    vdc->get_features = hook<virtio_scsi_get_features>;
    vdc->set_config = hook<virtio_scsi_set_config>;
    vdc->reset = hook<virtio_scsi_reset>;
    vdc->queue_reset = hook<virtio_scsi_queue_reset>;
    vdc->start_ioeventfd = hook<virtio_scsi_dataplane_start>;
    vdc->stop_ioeventfd = hook<virtio_scsi_dataplane_stop>;
    HotplugHandlerClass* hc = HOTPLUG_HANDLER_CLASS(vdc);
    hc->pre_plug = virtio_scsi_pre_hotplug;
    hc->plug = virtio_scsi_hotplug;
    hc->unplug = virtio_scsi_hotunplug;
}

const TypeRegistration<VirtioScsiCommon> virtio_scsi_common_type{{
    .name = TYPE_VIRTIO_SCSI_COMMON,
    .parent = TYPE_VIRTIO_DEVICE,
    .abstract = true,
    .class_init = hook<virtio_scsi_common_class_init>,
}};

const TypeRegistration<VirtioScsi> virtio_scsi_type{{
    .name = TYPE_VIRTIO_SCSI,
    .parent = TYPE_VIRTIO_SCSI_COMMON,
    .class_init = hook<virtio_scsi_class_init>,
    .interfaces = {TYPE_HOTPLUG_HANDLER},
}};

}  // namespace

void virtio_scsi_common_realize(VirtioScsiCommon* vs, VirtIOHandleOutput ctrl, VirtIOHandleOutput evt,
                                VirtIOHandleOutput cmd, Error** errp) {
    virtio_init(vs, VIRTIO_ID_SCSI, sizeof(VirtioScsiConfig));
    if (vs->conf.num_queues == VIRTIO_SCSI_AUTO_NUM_QUEUES) {
        vs->conf.num_queues = 1;
    }
    if (vs->conf.num_queues == 0 || vs->conf.num_queues > VIRTIO_SCSI_MAX_NUM_QUEUES) {
        error_set_msg(errp, "Invalid number of queues (= %u), must be a positive integer less than %d.",
                      vs->conf.num_queues, int(VIRTIO_SCSI_MAX_NUM_QUEUES));
        virtio_cleanup(vs);
        return;
    }
    if (vs->conf.virtqueue_size <= 2) {
        error_set_msg(errp, "invalid virtqueue_size property (= %u), must be > 2", vs->conf.virtqueue_size);
        virtio_cleanup(vs);
        return;
    }
    if (vs->conf.virtqueue_size > VIRTIO_QUEUE_MAX) {
        error_set_msg(errp, "invalid virtqueue_size property (= %u), must be at most %u", vs->conf.virtqueue_size,
                      VIRTIO_QUEUE_MAX);
        virtio_cleanup(vs);
        return;
    }
    vs->sense_size = VIRTIO_SCSI_SENSE_DEFAULT_SIZE;
    vs->cdb_size = VIRTIO_SCSI_CDB_DEFAULT_SIZE;
    vs->ctrl_vq = virtio_add_queue(vs, int(vs->conf.virtqueue_size), ctrl);
    vs->event_vq = virtio_add_queue(vs, int(vs->conf.virtqueue_size), evt);
    vs->cmd_vqs.clear();
    for (uint32_t i = 0; i < vs->conf.num_queues; i++) {
        vs->cmd_vqs.push_back(virtio_add_queue(vs, int(vs->conf.virtqueue_size), cmd));
    }
}

void virtio_scsi_common_unrealize(VirtioScsiCommon* vs) {
    virtio_delete_queue(vs->ctrl_vq);
    virtio_delete_queue(vs->event_vq);
    for (VirtQueue* vq : vs->cmd_vqs) {
        virtio_delete_queue(vq);
    }
    vs->cmd_vqs.clear();
    virtio_cleanup(vs);
}

}  // namespace zova
