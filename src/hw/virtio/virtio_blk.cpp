// "virtio-blk-device": reads the guest's requests from its queues, merges neighbouring reads or writes into one
// backend request, and completes each with a status byte. Requests that a stop error holds back survive until
// the machine runs again, and travel with a migration.

#include "hw/virtio/virtio_blk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <scsi/scsi.h>
#include <scsi/sg.h>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "base/async/iothread.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/stream.h"
#include "base/zom/property.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block.h"
#include "host/block/core/drive.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"
#include "machine/device/state_change.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Request types.
enum : uint32_t {
    VIRTIO_BLK_T_IN = 0,
    VIRTIO_BLK_T_OUT = 1,
    VIRTIO_BLK_T_SCSI_CMD = 2,
    VIRTIO_BLK_T_FLUSH = 4,
    VIRTIO_BLK_T_GET_ID = 8,
    VIRTIO_BLK_T_DISCARD = 11,
    VIRTIO_BLK_T_WRITE_ZEROES = 13,
    VIRTIO_BLK_T_BARRIER = 0x80000000,
};

enum : uint8_t { VIRTIO_BLK_S_OK = 0, VIRTIO_BLK_S_IOERR = 1, VIRTIO_BLK_S_UNSUPP = 2 };

constexpr uint32_t VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP = 1;
constexpr size_t VIRTIO_BLK_ID_BYTES = 20;
constexpr unsigned VIRTIO_BLK_MAX_MERGE_REQS = 32;
constexpr uint32_t BDRV_REQUEST_MAX_SECTORS = 4194303;
constexpr unsigned VIRTIO_BLK_MAX_DISCARD_SECTORS = BDRV_REQUEST_MAX_SECTORS;
constexpr unsigned VIRTIO_BLK_MAX_WRITE_ZEROES_SECTORS = BDRV_REQUEST_MAX_SECTORS;
constexpr uint16_t AUTO_NUM_QUEUES = UINT16_MAX;
constexpr int BDRV_SECTOR_BITS = 9;

ZOVA_TRACE_EVENT(virtio_blk_req_complete, "vdev %p req %p status %d");
ZOVA_TRACE_EVENT(virtio_blk_rw_complete, "vdev %p req %p ret %d");
ZOVA_TRACE_EVENT(virtio_blk_handle_write, "vdev %p req %p sector %lu nsectors %zu");
ZOVA_TRACE_EVENT(virtio_blk_handle_read, "vdev %p req %p sector %lu nsectors %zu");
ZOVA_TRACE_EVENT(virtio_blk_submit_multireq, "vdev %p mrb %p start %d num_reqs %d offset %lu size %zu is_write %d");

/// The 16-byte segment of a discard or write-zeroes request.
struct VirtIOBlkDiscardWriteZeroes {
    uint64_t sector;
    uint32_t num_sectors;
    uint32_t flags;
};
static_assert(sizeof(VirtIOBlkDiscardWriteZeroes) == 16);

/// The status header of a SCSI command, in-segment n-2.
struct VirtIOScsiInHdr {
    uint32_t errors;
    uint32_t data_len;
    uint32_t sense_len;
    uint32_t residual;
};

struct MultiReqBuffer {
    VirtioBlkReq* reqs[VIRTIO_BLK_MAX_MERGE_REQS];
    unsigned num_reqs = 0;
    bool is_write = false;
};

// ---- Requests ----

VirtioBlkReq* init_request(VirtioBlk* s, VirtQueue* vq, VirtQueueElement* elem) {
    // The pop made the whole record; the state after the element is constructed here.
    auto* req = reinterpret_cast<VirtioBlkReq*>(elem);
    std::construct_at(&req->st);
    req->st.dev = s;
    req->st.vq = vq;
    return req;
}

void free_request(VirtioBlkReq* req) {
    std::destroy_at(&req->st);
    virtqueue_element_free(&req->elem);
}

VirtioBlkReq* get_request(VirtioBlk* s, VirtQueue* vq) {
    VirtQueueElement* elem = virtqueue_pop(vq, sizeof(VirtioBlkReq));
    return elem ? init_request(s, vq, elem) : nullptr;
}

uint32_t request_type(const VirtioBlkReq* req) { return virtio_tswap(req->st.dev, req->st.out.type); }

void virtio_blk_req_complete(VirtioBlkReq* req, uint8_t status) {
    VirtioBlk* s = req->st.dev;
    trace_virtio_blk_req_complete(static_cast<void*>(s), static_cast<void*>(req), status);
    *req->st.in = status;
    iov_drop_undo(&req->st.inhdr_undo);
    iov_drop_undo(&req->st.outhdr_undo);
    // The guest is told of the data that came in and the status byte; the status byte lies at the end of the
    // buffers, so all of them go back to its memory.
    virtqueue_push_written(req->st.vq, &req->elem, unsigned(req->st.data_in + 1), req->st.in_len);
    if (s->dataplane_started && !s->dataplane_disabled) {
        virtio_blk_data_plane_notify(s->dataplane, req->st.vq);
    } else {
        virtio_notify(s, req->st.vq);
    }
}

/// Whether the policy took the failed request over; false when the caller should complete it as if it worked.
bool virtio_blk_handle_rw_error(VirtioBlkReq* req, int error, bool is_read, bool acct_failed) {
    VirtioBlk* s = req->st.dev;
    const BlockErrorAction action = blk_get_error_action(s->blk, is_read, error);
    if (action == BlockErrorAction::BLOCK_ERROR_ACTION_STOP) {
        // Held as the guest made it: handling it again, or saving it, starts from the whole chain.
        iov_drop_undo(&req->st.inhdr_undo);
        iov_drop_undo(&req->st.outhdr_undo);
        req->st.inhdr_undo = {};
        req->st.outhdr_undo = {};
        req->st.mr_next = nullptr;
        req->st.next = s->rq;
        s->rq = req;
    } else if (action == BlockErrorAction::BLOCK_ERROR_ACTION_REPORT) {
        virtio_blk_req_complete(req, VIRTIO_BLK_S_IOERR);
        if (acct_failed) {
            block_acct_failed(blk_get_stats(s->blk), &req->st.acct);
        }
        free_request(req);
    }
    blk_error_action(s->blk, action, is_read, error);
    return action != BlockErrorAction::BLOCK_ERROR_ACTION_IGNORE;
}

void virtio_blk_rw_complete(VirtioBlkReq* req, int ret) {
    AioContextGuard guard(blk_get_aio_context(req->st.dev->blk));
    while (req) {
        VirtioBlkReq* next = req->st.mr_next;
        trace_virtio_blk_rw_complete(static_cast<void*>(req->st.dev), static_cast<void*>(req), ret);
        zova_iovec_release(&req->st.ziov);
        const bool is_read = !(request_type(req) & VIRTIO_BLK_T_OUT);
        if (ret == 0 && is_read) {
            req->st.data_in = req->st.in_len - 1;
        }
        if (ret == 0 || !virtio_blk_handle_rw_error(req, -ret, is_read, true)) {
            virtio_blk_req_complete(req, VIRTIO_BLK_S_OK);
            block_acct_done(blk_get_stats(req->st.dev->blk), &req->st.acct);
            free_request(req);
        }
        req = next;
    }
}

void virtio_blk_flush_complete(VirtioBlkReq* req, int ret) {
    AioContextGuard guard(blk_get_aio_context(req->st.dev->blk));
    if (ret && virtio_blk_handle_rw_error(req, -ret, false, true)) {
        return;
    }
    virtio_blk_req_complete(req, VIRTIO_BLK_S_OK);
    block_acct_done(blk_get_stats(req->st.dev->blk), &req->st.acct);
    free_request(req);
}

void virtio_blk_discard_write_zeroes_complete(VirtioBlkReq* req, int ret) {
    AioContextGuard guard(blk_get_aio_context(req->st.dev->blk));
    const bool is_write_zeroes = (request_type(req) & ~VIRTIO_BLK_T_BARRIER) == VIRTIO_BLK_T_WRITE_ZEROES;
    if (ret && virtio_blk_handle_rw_error(req, -ret, false, is_write_zeroes)) {
        return;
    }
    virtio_blk_req_complete(req, VIRTIO_BLK_S_OK);
    if (is_write_zeroes) {
        block_acct_done(blk_get_stats(req->st.dev->blk), &req->st.acct);
    }
    free_request(req);
}

void submit_requests(VirtioBlk* s, MultiReqBuffer* mrb, unsigned start, unsigned num_reqs, int niov) {
    VirtioBlkReq* first = mrb->reqs[start];
    ZovaIovec* ziov = &first->st.ziov;
    const bool is_write = mrb->is_write;
    if (num_reqs > 1) {
        // The merged vector takes the first request's place; each request stays on the chain for completion.
        ZovaIovec merged;
        zova_iovec_alloc(&merged, niov);
        zova_iovec_append_range(&merged, ziov, 0, ziov->size);
        for (unsigned i = start + 1; i < start + num_reqs; i++) {
            ZovaIovec* other = &mrb->reqs[i]->st.ziov;
            zova_iovec_append_range(&merged, other, 0, other->size);
            mrb->reqs[i - 1]->st.mr_next = mrb->reqs[i];
        }
        zova_iovec_alloc(ziov, merged.niov);
        zova_iovec_append_range(ziov, &merged, 0, merged.size);
        trace_virtio_blk_submit_multireq(static_cast<void*>(s), static_cast<void*>(mrb), int(start), int(num_reqs),
                                         first->st.sector_num << BDRV_SECTOR_BITS, ziov->size, is_write);
        block_acct_merge_done(blk_get_stats(s->blk), is_write ? BLOCK_IO_WRITE : BLOCK_IO_READ, int(num_reqs) - 1);
    }
    // The buffers are guest RAM, which the backend knows already while registration holds.
    const BdrvReqFlags flags = s->blk_ram_registrar.ok ? BDRV_REQ_REGISTERED_BUF : 0;
    const int64_t offset = int64_t(first->st.sector_num << BDRV_SECTOR_BITS);
    if (is_write) {
        blk_aio_pwritev(s->blk, offset, ziov, flags, {virtio_blk_rw_complete, first});
    } else {
        blk_aio_preadv(s->blk, offset, ziov, flags, {virtio_blk_rw_complete, first});
    }
}

void virtio_blk_submit_multireq(VirtioBlk* s, MultiReqBuffer* mrb) {
    if (mrb->num_reqs == 1) {
        submit_requests(s, mrb, 0, 1, -1);
        mrb->num_reqs = 0;
        return;
    }
    std::sort(mrb->reqs, mrb->reqs + mrb->num_reqs,
              [](const VirtioBlkReq* a, const VirtioBlkReq* b) { return a->st.sector_num < b->st.sector_num; });
    const int64_t max_transfer = blk_get_max_transfer(s->blk);
    const int max_iov = blk_max_iov(s->blk);
    unsigned start = 0;
    int niov = 0;
    uint64_t sector_num = 0;
    int64_t nb_sectors = 0;
    for (unsigned i = 0; i < mrb->num_reqs; i++) {
        VirtioBlkReq* req = mrb->reqs[i];
        const int64_t size = int64_t(req->st.ziov.size);
        bool merge = false;
        if (i > start) {
            merge = sector_num + uint64_t(nb_sectors) == req->st.sector_num && niov <= max_iov - req->st.ziov.niov &&
                    size <= max_transfer && nb_sectors <= (max_transfer - size) >> BDRV_SECTOR_BITS;
            if (!merge) {
                submit_requests(s, mrb, start, i - start, niov);
            }
        }
        if (!merge) {
            start = i;
            sector_num = req->st.sector_num;
            nb_sectors = 0;
            niov = 0;
        }
        nb_sectors += size >> BDRV_SECTOR_BITS;
        niov += req->st.ziov.niov;
    }
    submit_requests(s, mrb, start, mrb->num_reqs - start, niov);
    mrb->num_reqs = 0;
}

bool virtio_blk_sect_range_ok(VirtioBlk* s, uint64_t sector, size_t size) {
    const uint64_t nb_sectors = size >> BDRV_SECTOR_BITS;
    if (nb_sectors > BDRV_REQUEST_MAX_SECTORS) {
        return false;
    }
    if (sector & s->sector_mask) {
        return false;
    }
    if (size % s->conf.conf.logical_block_size) {
        return false;
    }
    const uint64_t total = blk_get_geometry(s->blk);
    return sector <= total && nb_sectors <= total - sector;
}

/// Completes a request on the spot.
void complete_now(VirtioBlkReq* req, uint8_t status) {
    virtio_blk_req_complete(req, status);
    free_request(req);
}

/// The status header of a SCSI command, in in-segment n-2; only as much as fits is written.
void write_scsi_header(VirtioBlkReq* req, const VirtIOScsiInHdr& hdr, size_t bytes) {
    const VirtQueueElement& elem = req->elem;
    iov_from_buf_full(std::span(&elem.in_segments[elem.in_num - 2], 1), 0, &hdr, bytes);
}

struct VirtioBlkIoctlReq {
    VirtioBlkReq* req = nullptr;
    sg_io_hdr_t hdr{};
};

void virtio_blk_ioctl_complete(VirtioBlkIoctlReq* ioctl_req, int ret) {
    std::unique_ptr<VirtioBlkIoctlReq> owned(ioctl_req);
    VirtioBlkReq* req = ioctl_req->req;
    VirtioBlk* s = req->st.dev;
    auto* vdev = static_cast<VirtIODevice*>(s);
    sg_io_hdr_t& hdr = ioctl_req->hdr;
    VirtIOScsiInHdr scsi{};
    uint8_t status = VIRTIO_BLK_S_OK;
    if (ret) {
        status = VIRTIO_BLK_S_UNSUPP;
        scsi.errors = virtio_tswap(vdev, uint32_t(255));
    } else {
        // Sense data without a status is a check condition.
        if (hdr.status == 0 && hdr.sb_len_wr > 0) {
            hdr.status = CHECK_CONDITION << 1;
        }
        scsi.errors = virtio_tswap(vdev, uint32_t(hdr.status) | uint32_t(hdr.msg_status) << 8 |
                                             uint32_t(hdr.host_status) << 16 | uint32_t(hdr.driver_status) << 24);
        scsi.residual = virtio_tswap(vdev, uint32_t(hdr.resid));
        scsi.sense_len = virtio_tswap(vdev, uint32_t(hdr.sb_len_wr));
        scsi.data_len = virtio_tswap(vdev, uint32_t(hdr.dxfer_len));
    }
    write_scsi_header(req, scsi, sizeof(scsi));
    AioContextGuard guard(blk_get_aio_context(s->blk));
    complete_now(req, status);
}

/// A SCSI command for a host SCSI device behind the backend, as legacy drivers send them. Returns 0 when it
/// went to the backend, else the status to complete with.
int virtio_blk_handle_scsi_req(VirtioBlkReq* req) {
    VirtioBlk* s = req->st.dev;
    auto* vdev = static_cast<VirtIODevice*>(s);
    VirtQueueElement& elem = req->elem;
    if (elem.out_num < 2 || elem.in_num < 3) {
        return VIRTIO_BLK_S_IOERR;
    }
    VirtIOScsiInHdr scsi{};
    scsi.errors = virtio_tswap(vdev, uint32_t(255));
    // Commands in both directions have no place in the request.
    if (!virtio_has_feature(s->host_features, VIRTIO_BLK_F_SCSI) || (elem.out_num > 2 && elem.in_num > 3)) {
        write_scsi_header(req, scsi, sizeof(scsi.errors));
        return VIRTIO_BLK_S_UNSUPP;
    }
    auto ioctl_req = std::make_unique<VirtioBlkIoctlReq>();
    ioctl_req->req = req;
    sg_io_hdr_t& hdr = ioctl_req->hdr;
    hdr.interface_id = 'S';
    hdr.cmd_len = uint8_t(std::min<size_t>(elem.out_segments[1].iov_len, UINT8_MAX));
    hdr.cmdp = static_cast<unsigned char*>(elem.out_segments[1].iov_base);
    std::span<const iovec> data;
    if (elem.out_num > 2) {
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        data = std::span(elem.out_segments + 2, elem.out_num - 2);
    } else if (elem.in_num > 3) {
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        data = std::span(elem.in_segments, elem.in_num - 3);
    } else {
        hdr.dxfer_direction = SG_DXFER_NONE;
    }
    if (!data.empty()) {
        hdr.iovec_count = uint16_t(data.size());
        hdr.dxferp = const_cast<iovec*>(data.data());
        hdr.dxfer_len = unsigned(iov_total_length(data));
    }
    const iovec& sense = elem.in_segments[elem.in_num - 3];
    hdr.sbp = static_cast<unsigned char*>(sense.iov_base);
    hdr.mx_sb_len = uint8_t(std::min<size_t>(sense.iov_len, UINT8_MAX));
    if (!blk_aio_passthrough(s->blk, SG_IO, &hdr, {virtio_blk_ioctl_complete, ioctl_req.get()})) {
        write_scsi_header(req, scsi, sizeof(scsi.errors));
        return VIRTIO_BLK_S_UNSUPP;
    }
    // The completion owns it now.
    ioctl_req.release();
    return 0;
}

int handle_discard_write_zeroes(VirtioBlkReq* req, uint32_t type, std::span<iovec> out_iov) {
    VirtioBlk* s = req->st.dev;
    const bool is_write_zeroes = (type & ~VIRTIO_BLK_T_BARRIER) == VIRTIO_BLK_T_WRITE_ZEROES;
    // A disk made with discard or write-zeroes off does not offer the command, and a driver that sends it anyway
    // must not reach the image with it.
    const bool offered =
        virtio_has_feature(s->host_features, is_write_zeroes ? VIRTIO_BLK_F_WRITE_ZEROES : VIRTIO_BLK_F_DISCARD);
    if (!offered || !(type & VIRTIO_BLK_T_OUT) || iov_total_length(out_iov) > sizeof(VirtIOBlkDiscardWriteZeroes)) {
        complete_now(req, VIRTIO_BLK_S_UNSUPP);
        return 0;
    }
    VirtIOBlkDiscardWriteZeroes dwz;
    if (iov_to_buf_full(out_iov, 0, &dwz, sizeof(dwz)) != sizeof(dwz)) {
        iov_drop_undo(&req->st.inhdr_undo);
        iov_drop_undo(&req->st.outhdr_undo);
        virtio_error(s, "virtio-blk discard/write_zeroes header too short");
        return -1;
    }
    const uint64_t sector = virtio_tswap(static_cast<VirtIODevice*>(s), dwz.sector);
    const uint32_t num_sectors = virtio_tswap(static_cast<VirtIODevice*>(s), dwz.num_sectors);
    const uint32_t flags = virtio_tswap(static_cast<VirtIODevice*>(s), dwz.flags);
    const uint32_t max_sectors = is_write_zeroes ? s->conf.max_write_zeroes_sectors : s->conf.max_discard_sectors;
    const uint64_t bytes = uint64_t(num_sectors) << BDRV_SECTOR_BITS;
    uint8_t status = VIRTIO_BLK_S_OK;
    if (num_sectors > max_sectors || !virtio_blk_sect_range_ok(s, sector, bytes)) {
        status = VIRTIO_BLK_S_IOERR;
    } else if (flags & ~VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP) {
        status = VIRTIO_BLK_S_UNSUPP;
    } else if (!is_write_zeroes && (flags & VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP)) {
        status = VIRTIO_BLK_S_UNSUPP;
    }
    if (status != VIRTIO_BLK_S_OK) {
        if (is_write_zeroes) {
            block_acct_invalid(blk_get_stats(s->blk), BLOCK_IO_WRITE);
        }
        complete_now(req, status);
        return 0;
    }
    const int64_t offset = int64_t(sector << BDRV_SECTOR_BITS);
    if (is_write_zeroes) {
        const BdrvReqFlags zero_flags = (flags & VIRTIO_BLK_WRITE_ZEROES_FLAG_UNMAP) ? BDRV_REQ_UNMAP_OK : 0;
        block_acct_start(blk_get_stats(s->blk), &req->st.acct, int64_t(bytes), BLOCK_IO_WRITE);
        blk_aio_pwrite_zeroes(s->blk, offset, int64_t(bytes), zero_flags,
                              {virtio_blk_discard_write_zeroes_complete, req});
    } else {
        blk_aio_pdiscard(s->blk, offset, int64_t(bytes), {virtio_blk_discard_write_zeroes_complete, req});
    }
    return 0;
}

int virtio_blk_handle_request(VirtioBlkReq* req, MultiReqBuffer* mrb) {
    VirtioBlk* s = req->st.dev;
    VirtQueueElement& elem = req->elem;
    std::span<iovec> out_iov(elem.out_segments, elem.out_num);
    std::span<iovec> in_iov(elem.in_segments, elem.in_num);
    if (elem.out_num < 1 || elem.in_num < 1) {
        virtio_error(s, "virtio-blk missing headers");
        return -1;
    }
    if (iov_to_buf_full(out_iov, 0, &req->st.out, sizeof(req->st.out)) != sizeof(req->st.out)) {
        virtio_error(s, "virtio-blk request outhdr too short");
        return -1;
    }
    iov_drop_front_undoable(out_iov, sizeof(req->st.out), &req->st.outhdr_undo);
    if (in_iov.back().iov_len < 1) {
        iov_drop_undo(&req->st.outhdr_undo);
        virtio_error(s, "virtio-blk request inhdr too short");
        return -1;
    }
    req->st.in_len = iov_total_length(in_iov);
    req->st.in = static_cast<uint8_t*>(in_iov.back().iov_base) + in_iov.back().iov_len - 1;
    iov_drop_back_undoable(in_iov, 1, &req->st.inhdr_undo);

    const uint32_t type = request_type(req);
    switch (type & ~(VIRTIO_BLK_T_OUT | VIRTIO_BLK_T_BARRIER)) {
    case VIRTIO_BLK_T_IN: {
        const bool is_write = type & VIRTIO_BLK_T_OUT;
        req->st.sector_num = virtio_tswap(static_cast<VirtIODevice*>(s), req->st.out.sector);
        zova_iovec_wrap_external(&req->st.ziov, is_write ? out_iov : in_iov);
        const size_t size = req->st.ziov.size;
        if (is_write) {
            trace_virtio_blk_handle_write(static_cast<void*>(s), static_cast<void*>(req), req->st.sector_num,
                                          size >> BDRV_SECTOR_BITS);
        } else {
            trace_virtio_blk_handle_read(static_cast<void*>(s), static_cast<void*>(req), req->st.sector_num,
                                         size >> BDRV_SECTOR_BITS);
        }
        if (!virtio_blk_sect_range_ok(s, req->st.sector_num, size)) {
            complete_now(req, VIRTIO_BLK_S_IOERR);
            block_acct_invalid(blk_get_stats(s->blk), is_write ? BLOCK_IO_WRITE : BLOCK_IO_READ);
            return 0;
        }
        block_acct_start(blk_get_stats(s->blk), &req->st.acct, int64_t(size),
                         is_write ? BLOCK_IO_WRITE : BLOCK_IO_READ);
        // A batch holds one direction; a full one or a change of direction sends it first.
        if (mrb->num_reqs > 0 &&
            (mrb->num_reqs == VIRTIO_BLK_MAX_MERGE_REQS || is_write != mrb->is_write || !s->conf.request_merging)) {
            virtio_blk_submit_multireq(s, mrb);
        }
        mrb->reqs[mrb->num_reqs++] = req;
        mrb->is_write = is_write;
        break;
    }
    case VIRTIO_BLK_T_SCSI_CMD:
        // The data, the sense and the status header lie throughout the buffers; the chain counts as written.
        req->st.data_in = req->st.in_len - 1;
        if (const int status = virtio_blk_handle_scsi_req(req)) {
            complete_now(req, uint8_t(status));
        }
        break;
    case VIRTIO_BLK_T_FLUSH & ~VIRTIO_BLK_T_OUT: {
        if (mrb->num_reqs > 0 && mrb->is_write) {
            virtio_blk_submit_multireq(s, mrb);
        }
        block_acct_start(blk_get_stats(s->blk), &req->st.acct, 0, BLOCK_IO_FLUSH);
        blk_aio_flush(s->blk, {virtio_blk_flush_complete, req});
        break;
    }
    case VIRTIO_BLK_T_GET_ID: {
        // The serial, with a terminating NUL only if it is shorter than the field.
        const std::string serial = s->conf.serial.value_or("");
        const size_t bytes = std::min({serial.size() + 1, iov_total_length(in_iov), VIRTIO_BLK_ID_BYTES});
        req->st.data_in = iov_from_buf_full(in_iov, 0, serial.c_str(), bytes);
        complete_now(req, VIRTIO_BLK_S_OK);
        break;
    }
    case VIRTIO_BLK_T_DISCARD & ~VIRTIO_BLK_T_OUT:
    case VIRTIO_BLK_T_WRITE_ZEROES & ~VIRTIO_BLK_T_OUT: return handle_discard_write_zeroes(req, type, out_iov);
    default: complete_now(req, VIRTIO_BLK_S_UNSUPP); break;
    }
    return 0;
}

void detach_and_free(VirtioBlkReq* req) {
    virtqueue_detach_element(req->st.vq, &req->elem, 0);
    free_request(req);
}

/// The requests held back for a retry go unanswered, and with them what they had mapped of the guest's memory.
void drop_held_requests(VirtioBlk* s) {
    while (VirtioBlkReq* req = s->rq) {
        s->rq = req->st.next;
        detach_and_free(req);
    }
}

void virtio_blk_handle_output(VirtIODevice* vdev, VirtQueue* vq) {
    VirtioBlk* s = VIRTIO_BLK(vdev);
    if (s->dataplane && !s->dataplane_started) {
        // A kick before DRIVER_OK: the dataplane takes the queues over now, unless it cannot.
        virtio_device_start_ioeventfd(vdev);
        if (!s->dataplane_disabled) {
            return;
        }
    }
    virtio_blk_handle_vq(s, vq);
}

// ---- Run state ----

void virtio_blk_dma_restart_bh(VirtioBlk* s) {
    s->bh.reset();
    virtio_blk_process_queued_requests(s, true);
}

void virtio_blk_dma_restart_cb(VirtioBlk* s, bool running, RunState) {
    VirtioBus* bus = static_cast<VirtioBus*>(s->parent_bus);
    // With ioeventfds the dataplane's start handles the held requests.
    if (!running || s->bh || virtio_bus_ioeventfd_enabled(bus)) {
        return;
    }
    s->bh = aio_bh_create(blk_get_aio_context(s->blk), {virtio_blk_dma_restart_bh, s}, "virtio_blk_dma_restart_bh");
    // A drain waits for the restart too.
    blk_in_flight_inc(s->blk);
    bh_schedule(s->bh);
}

void virtio_resize_cb(VirtioBlk* s) {
    assert(zova_get_current_aio_context() == zova_get_aio_context());
    virtio_notify_config(s);
}

void virtio_blk_resize(VirtioBlk* s) {
    // Configuration interrupts are raised from the main loop.
    aio_bh_schedule_once(
        zova_get_aio_context(), [s] { virtio_resize_cb(s); }, "virtio_resize_cb");
}

constexpr BlockDevOps virtio_block_ops{.resize_cb = hook<virtio_blk_resize>};

// ---- Features, configuration and status ----

uint64_t virtio_blk_get_features(VirtioBlk* s, uint64_t features, Error** errp) {
    auto bit = [](unsigned n) { return uint64_t(1) << n; };
    features |= s->host_features;
    features |= bit(VIRTIO_BLK_F_SEG_MAX) | bit(VIRTIO_BLK_F_GEOMETRY) | bit(VIRTIO_BLK_F_BLK_SIZE) |
                bit(VIRTIO_BLK_F_TOPOLOGY);
    if (virtio_has_feature(features, VIRTIO_F_VERSION_1)) {
        if (virtio_has_feature(s->host_features, VIRTIO_BLK_F_SCSI)) {
            error_set_msg(errp, "Please set scsi=off for virtio-blk devices in order to use virtio 1.0");
            return 0;
        }
    } else {
        features &= ~bit(VIRTIO_F_ANY_LAYOUT);
        features |= bit(VIRTIO_BLK_F_SCSI);
    }
    if (blk_enable_write_cache(s->blk) ||
        (s->conf.x_enable_wce_if_config_wce && virtio_has_feature(features, VIRTIO_BLK_F_CONFIG_WCE))) {
        features |= bit(VIRTIO_BLK_F_WCE);
    }
    if (!blk_is_writable(s->blk)) {
        features |= bit(VIRTIO_BLK_F_RO);
    }
    if (s->conf.num_queues > 1) {
        features |= bit(VIRTIO_BLK_F_MQ);
    }
    return features;
}

void virtio_blk_update_config(VirtioBlk* s, uint8_t* config) {
    const BlockConf& conf = s->conf.conf;
    const uint32_t blk_size = conf.logical_block_size;
    const int64_t length = blk_getlength(s->blk);
    auto* vdev = static_cast<VirtIODevice*>(s);
    VirtIOBlkConfig c{};
    c.capacity = virtio_tswap(vdev, blk_get_geometry(s->blk));
    c.seg_max = virtio_tswap(vdev, uint32_t(s->conf.seg_max_adjust ? s->conf.queue_size - 2 : 128 - 2));
    c.cylinders = virtio_tswap(vdev, uint16_t(conf.cyls));
    c.blk_size = virtio_tswap(vdev, blk_size);
    c.min_io_size = virtio_tswap(vdev, uint16_t(conf.min_io_size / blk_size));
    c.opt_io_size = virtio_tswap(vdev, conf.opt_io_size / blk_size);
    c.heads = uint8_t(conf.heads);
    c.sectors = uint8_t(conf.secs);
    // A geometry whose track does not hold whole logical blocks is rounded down.
    if (length > 0 && conf.heads && conf.secs && (length / conf.heads / conf.secs) % blk_size) {
        c.sectors = uint8_t(conf.secs & ~s->sector_mask);
    }
    uint8_t exp = 0;
    for (uint32_t size = conf.physical_block_size; size > blk_size; size >>= 1) {
        exp++;
    }
    c.physical_block_exp = exp;
    c.wce = blk_enable_write_cache(s->blk);
    c.num_queues = virtio_tswap(vdev, s->conf.num_queues);
    if (virtio_has_feature(s->host_features, VIRTIO_BLK_F_DISCARD)) {
        const uint32_t granularity = conf.discard_granularity != UINT32_MAX && s->conf.report_discard_granularity
                                         ? conf.discard_granularity
                                         : blk_size;
        c.max_discard_sectors = virtio_tswap(vdev, s->conf.max_discard_sectors);
        c.discard_sector_alignment = virtio_tswap(vdev, granularity >> BDRV_SECTOR_BITS);
        c.max_discard_seg = virtio_tswap(vdev, uint32_t(1));
    }
    if (virtio_has_feature(s->host_features, VIRTIO_BLK_F_WRITE_ZEROES)) {
        c.max_write_zeroes_sectors = virtio_tswap(vdev, s->conf.max_write_zeroes_sectors);
        c.write_zeroes_may_unmap = 1;
        c.max_write_zeroes_seg = virtio_tswap(vdev, uint32_t(1));
    }
    memcpy(config, &c, s->config_size);
}

void virtio_blk_set_config(VirtioBlk* s, const uint8_t* config) {
    VirtIOBlkConfig c{};
    memcpy(&c, config, s->config_size);
    AioContextGuard guard(blk_get_aio_context(s->blk));
    blk_set_enable_write_cache(s->blk, c.wce != 0);
}

void virtio_blk_set_status(VirtioBlk* s, uint8_t status) {
    if (!(status & (VIRTIO_CONFIG_S_DRIVER | VIRTIO_CONFIG_S_DRIVER_OK))) {
        // A dataplane that failed to start left the queues in the main loop, and the transport, which saw the
        // failure, stops nothing: the device forgets it here, so that the driver's next start tries again.
        if (s->dataplane_disabled) {
            virtio_blk_data_plane_stop(s);
        }
        assert(!s->dataplane_started);
    }
    if (!(status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    // A driver that cannot change the write cache through the configuration space decides it by accepting
    // flushes or not.
    if (!virtio_vdev_has_feature(s, VIRTIO_BLK_F_CONFIG_WCE)) {
        AioContextGuard guard(blk_get_aio_context(s->blk));
        blk_set_enable_write_cache(s->blk, virtio_vdev_has_feature(s, VIRTIO_BLK_F_WCE));
    }
}

void virtio_blk_reset(VirtioBlk* s) {
    {
        AioContextGuard guard(blk_get_aio_context(s->blk));
        blk_drain(s->blk);
        // The drain may have held requests back.
        drop_held_requests(s);
    }
    assert(!s->dataplane_started);
    blk_set_enable_write_cache(s->blk, s->initial_wce);
}

// ---- Saved state ----

void virtio_blk_save_device(VirtioBlk* s, ZOVAFile* f) {
    for (VirtioBlkReq* req = s->rq; req; req = req->st.next) {
        zova_file_put_byte(f, 1);
        if (s->conf.num_queues > 1) {
            zova_file_put_be32(f, uint32_t(virtio_get_queue_index(req->st.vq)));
        }
        zova_put_virtqueue_element(s, f, &req->elem);
    }
    zova_file_put_byte(f, 0);
}

int virtio_blk_load_device(VirtioBlk* s, ZOVAFile* f, int) {
    while (zova_file_get_byte(f)) {
        unsigned nvq = 0;
        if (s->conf.num_queues > 1) {
            nvq = zova_file_get_be32(f);
            if (nvq >= s->conf.num_queues) {
                error_report_msg("Invalid virtqueue index in request list: %#x", nvq);
                return -EINVAL;
            }
        }
        VirtQueueElement* elem = zova_get_virtqueue_element(s, f, sizeof(VirtioBlkReq));
        if (!elem) {
            return -EINVAL;
        }
        VirtioBlkReq* req = init_request(s, virtio_get_queue(s, int(nvq)), elem);
        req->st.next = s->rq;
        s->rq = req;
    }
    return 0;
}

// ---- Life cycle ----

void virtio_blk_device_realize(VirtioBlk* s, Error** errp) {
    VirtioBlkConf* conf = &s->conf;
    s->blk = conf->conf.blk;
    if (!s->blk) {
        error_set_msg(errp, "drive property not set");
        return;
    }
    if (!blk_is_inserted(s->blk)) {
        error_set_msg(errp, "Device needs media, but drive is empty");
        return;
    }
    if (conf->num_queues == AUTO_NUM_QUEUES) {
        conf->num_queues = 1;
    }
    if (!conf->num_queues) {
        error_set_msg(errp, "num-queues property must be larger than 0");
        return;
    }
    if (conf->num_queues > VIRTIO_QUEUE_MAX) {
        error_set_msg(errp, "num-queues property must be at most %u", VIRTIO_QUEUE_MAX);
        return;
    }
    if (conf->queue_size <= 2) {
        error_set_msg(errp, "invalid queue-size property (%u), must be > 2", unsigned(conf->queue_size));
        return;
    }
    if (!std::has_single_bit(conf->queue_size) || conf->queue_size > VIRTIO_QUEUE_MAX) {
        error_set_msg(errp, "invalid queue-size property (%u), must be a power of 2 (max %d)",
                      unsigned(conf->queue_size), int(VIRTIO_QUEUE_MAX));
        return;
    }
    if (!blkconf_apply_backend_options(&conf->conf, !blk_supports_write_perm(s->blk), true, errp)) {
        return;
    }
    s->initial_wce = blk_enable_write_cache(s->blk);
    if (!blkconf_geometry(&conf->conf, nullptr, 65535, 255, 255, errp)) {
        return;
    }
    if (!blkconf_blocksizes(&conf->conf, errp)) {
        return;
    }
    if (virtio_has_feature(s->host_features, VIRTIO_BLK_F_DISCARD) &&
        (!conf->max_discard_sectors || conf->max_discard_sectors > BDRV_REQUEST_MAX_SECTORS)) {
        error_set_msg(errp, "invalid max-discard-sectors property (%u), must be between 1 and %d",
                      conf->max_discard_sectors, int(BDRV_REQUEST_MAX_SECTORS));
        return;
    }
    if (virtio_has_feature(s->host_features, VIRTIO_BLK_F_WRITE_ZEROES) &&
        (!conf->max_write_zeroes_sectors || conf->max_write_zeroes_sectors > BDRV_REQUEST_MAX_SECTORS)) {
        error_set_msg(errp, "invalid max-write-zeroes-sectors property (%u), must be between 1 and %d",
                      conf->max_write_zeroes_sectors, int(BDRV_REQUEST_MAX_SECTORS));
        return;
    }
    s->config_size = virtio_get_config_size(&virtio_blk_cfg_size_params, s->host_features);
    virtio_init(s, VIRTIO_ID_BLOCK, s->config_size);
    s->rq = nullptr;
    s->sector_mask = (conf->conf.logical_block_size / 512) - 1;
    for (unsigned i = 0; i < conf->num_queues; i++) {
        virtio_add_queue(s, conf->queue_size, virtio_blk_handle_output);
    }
    s->coroutine_pool_added = unsigned(conf->num_queues) * conf->queue_size / 2;
    zova_coroutine_pool_grow(s->coroutine_pool_added);

    LocalError err;
    virtio_blk_data_plane_create(s, conf, &s->dataplane, err.out());
    if (err) {
        err.forward(errp);
        for (unsigned i = 0; i < conf->num_queues; i++) {
            virtio_del_queue(s, int(i));
        }
        zova_coroutine_pool_shrink(s->coroutine_pool_added);
        virtio_cleanup(s);
        return;
    }
    s->change = zdev_add_vm_change_state_handler(s, VMStateChangeHandler(virtio_blk_dma_restart_cb, s));
    ram_registrar_setup(&s->blk_ram_registrar, s->blk);
    blk_set_dev_ops(s->blk, &virtio_block_ops, s);
    blk_iostatus_enable(s->blk);
    add_boot_device_lchs(s, "/disk@0,0", conf->conf.lcyls, conf->conf.lheads, conf->conf.lsecs);
}

void virtio_blk_device_unrealize(VirtioBlk* s) {
    // The transport stops the dataplane before it lets the device go, unless its start failed or the transport
    // stops nothing on unplug: whatever still runs stops here, in its own loop, before the queues go.
    if (s->dataplane) {
        virtio_blk_data_plane_stop(s);
    }
    blk_drain(s->blk);
    // Those held after a stop error would keep their mappings, a bounce buffer among them, for good.
    drop_held_requests(s);
    ram_registrar_teardown(&s->blk_ram_registrar);
    boot_device_path_remove(s, "/disk@0,0");
    virtio_blk_data_plane_destroy(s->dataplane);
    s->dataplane = nullptr;
    for (unsigned i = 0; i < s->conf.num_queues; i++) {
        virtio_del_queue(s, int(i));
    }
    zova_coroutine_pool_shrink(s->coroutine_pool_added);
    vm_state_change_handler_remove(s->change);
    s->bh.reset();
    blockdev_mark_auto_del(s->blk);
    virtio_cleanup(s);
}

void virtio_blk_instance_init(VirtioBlk* s) {
    bootindex_property_add(s, &s->conf.conf.bootindex, "bootindex", "/disk@0,0", s);
}

constexpr VMStateField virtio_blk_fields[] = {VMSTATE_VIRTIO_DEVICE(VirtioBlk)};
constexpr VMStateDescription virtio_blk_vmstate{
    .name = "virtio-blk", .version_id = 2, .minimum_version_id = 2, .fields = virtio_blk_fields};

constexpr Property virtio_blk_properties[] = {
    BLOCK_PROPERTIES(VirtioBlk, conf.conf),
    BLOCK_ERROR_PROPERTIES(VirtioBlk, conf.conf),
    BLOCK_GEOMETRY_PROPERTIES(VirtioBlk, conf.conf),
    PROPERTY(VirtioBlk, conf.serial, "serial"),
    PROPERTY_BIT(VirtioBlk, host_features, "config-wce", VIRTIO_BLK_F_CONFIG_WCE, true),
    PROPERTY_BIT(VirtioBlk, host_features, "scsi", VIRTIO_BLK_F_SCSI, false),
    PROPERTY(VirtioBlk, conf.request_merging, "request-merging", true),
    PROPERTY(VirtioBlk, conf.num_queues, "num-queues", AUTO_NUM_QUEUES),
    PROPERTY(VirtioBlk, conf.queue_size, "queue-size", 256),
    PROPERTY(VirtioBlk, conf.seg_max_adjust, "seg-max-adjust", true),
    PROPERTY_LINK(VirtioBlk, conf.iothread, "iothread", TYPE_IOTHREAD),
    PROPERTY_BIT(VirtioBlk, host_features, "discard", VIRTIO_BLK_F_DISCARD, true),
    PROPERTY(VirtioBlk, conf.report_discard_granularity, "report-discard-granularity", true),
    PROPERTY_BIT(VirtioBlk, host_features, "write-zeroes", VIRTIO_BLK_F_WRITE_ZEROES, true),
    PROPERTY(VirtioBlk, conf.max_discard_sectors, "max-discard-sectors", VIRTIO_BLK_MAX_DISCARD_SECTORS),
    PROPERTY(VirtioBlk, conf.max_write_zeroes_sectors, "max-write-zeroes-sectors", VIRTIO_BLK_MAX_WRITE_ZEROES_SECTORS),
    PROPERTY(VirtioBlk, conf.x_enable_wce_if_config_wce, "x-enable-wce-if-config-wce", true),
};

/// A queue reset waits for the disk to answer the requests taken from the queue, so that none of them ends in the
/// queue that the driver sets up after it; those of the queue held back after a stop error go with it.
void virtio_blk_queue_reset(VirtioBlk* s, uint32_t n) {
    const VirtQueue* vq = virtio_get_queue(s, int(n));
    AioContextGuard guard(blk_get_aio_context(s->blk));
    blk_drain(s->blk);
    for (VirtioBlkReq** link = &s->rq; VirtioBlkReq* req = *link;) {
        if (req->st.vq == vq) {
            *link = req->st.next;
            detach_and_free(req);
        } else {
            link = &req->st.next;
        }
    }
}

void virtio_blk_class_init(VirtioDeviceClass* vdc) {
    device_class_set_props(vdc, virtio_blk_properties);
    vdc->DeviceClass::vmsd = &virtio_blk_vmstate;
    vdc->categories |= DEVICE_CATEGORY_STORAGE;
    vdc->realize = hook<virtio_blk_device_realize>;
    vdc->unrealize = hook<virtio_blk_device_unrealize>;
    vdc->get_config = hook<virtio_blk_update_config>;
    vdc->set_config = hook<virtio_blk_set_config>;
    vdc->get_features = hook<virtio_blk_get_features>;
    vdc->set_status = hook<virtio_blk_set_status>;
    vdc->reset = hook<virtio_blk_reset>;
    vdc->queue_reset = hook<virtio_blk_queue_reset>;
    vdc->save = hook<virtio_blk_save_device>;
    vdc->load = hook<virtio_blk_load_device>;
    vdc->start_ioeventfd = virtio_blk_data_plane_start;
    vdc->stop_ioeventfd = virtio_blk_data_plane_stop;
}

const TypeRegistration<VirtioBlk> virtio_blk_type{{
    .name = TYPE_VIRTIO_BLK,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_init = hook<virtio_blk_instance_init>,
    .class_init = hook<virtio_blk_class_init>,
}};

}  // namespace

void virtio_blk_handle_vq(VirtioBlk* s, VirtQueue* vq) {
    MultiReqBuffer mrb;
    const bool suppress_notifications = virtio_queue_get_notification(vq);
    // A guest that refills the ring as fast as it empties would keep one pass going for ever: a pass takes at
    // most a ring's worth and leaves the rest to a later one.
    const int batch = virtio_queue_get_num(s, virtio_get_queue_index(vq));
    int taken = 0;
    AioContextGuard guard(blk_get_aio_context(s->blk));
    // The requests of one notification go to the node as one batch.
    blk_plug_io(s->blk);
    do {
        if (suppress_notifications) {
            virtio_queue_set_notification(vq, false);
        }
        while (taken < batch) {
            VirtioBlkReq* req = get_request(s, vq);
            if (!req) {
                break;
            }
            taken++;
            if (virtio_blk_handle_request(req, &mrb)) {
                detach_and_free(req);
                break;
            }
        }
        if (suppress_notifications) {
            virtio_queue_set_notification(vq, true);
        }
    } while (taken < batch && !virtio_queue_empty(vq));
    if (mrb.num_reqs) {
        virtio_blk_submit_multireq(s, &mrb);
    }
    blk_unplug_io(s->blk);
    if (taken >= batch && !virtio_queue_empty(vq)) {
        virtio_queue_notify_later(s, vq);
    }
}

void virtio_blk_process_queued_requests(VirtioBlk* s, bool is_bh) {
    VirtioBlkReq* req = std::exchange(s->rq, nullptr);
    MultiReqBuffer mrb;
    AioContextGuard guard(blk_get_aio_context(s->blk));
    while (req) {
        VirtioBlkReq* next = req->st.next;
        if (virtio_blk_handle_request(req, &mrb)) {
            // A request that cannot be handled, and all that follow it, are dropped.
            for (VirtioBlkReq* r = req; r; r = next) {
                next = r->st.next;
                detach_and_free(r);
            }
            break;
        }
        req = next;
    }
    if (mrb.num_reqs) {
        virtio_blk_submit_multireq(s, &mrb);
    }
    if (is_bh) {
        blk_in_flight_dec(s->blk);
    }
}

}  // namespace zova
