// The "vhost-user-blk" block export: a block node served as the back end of a vhost-user block device. A front
// end connects to the export's socket and hands over its guest's queues; their requests run on the export's
// block backend, each in a coroutine of the export's context.

#include <sys/eventfd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/async/coroutine.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/export/export.h"
#include "host/vhost/libvhost_user.h"
#include "host/vhost/vhost_user_protocol.h"
#include "host/vhost/vhost_user_server.h"
#include "host/vhost/virtio_blk_handler.h"
#include "machine/device/properties_system.h"

namespace zova {

extern const BlockExportDriver blk_exp_vhost_user_blk;

namespace {

constexpr uint64_t VHOST_USER_BLK_MAX_DISCARD_SECTORS = 32768;
constexpr uint64_t VHOST_USER_BLK_MAX_WRITE_ZEROES_SECTORS = 32768;
constexpr uint32_t VIRTIO_BLK_SEG_MAX = 126;
constexpr uint32_t WCE_OFFSET = 32;

using VuBlkConfig = VirtioBlkExportConfig;

struct VuBlkExport : BlockExport {
    VhostUserServer vu_server;
    VirtioBlkExportHandler handler;
    VuBlkConfig blkcfg{};
};

struct VuBlkReq : VuVirtqElement {
    VhostUserServer* server = nullptr;
    VuVirtq* vq = nullptr;
};

VuBlkExport* export_of(VuDev* dev) {
    auto* server = reinterpret_cast<VhostUserServer*>(reinterpret_cast<char*>(dev) - offsetof(VhostUserServer, vu_dev));
    return reinterpret_cast<VuBlkExport*>(reinterpret_cast<char*>(server) - offsetof(VuBlkExport, vu_server));
}

void vu_blk_req_complete(VuBlkReq* req, const VirtioBlkExportWritten& written) {
    VuDev* vu_dev = &req->server->vu_dev;
    // The status byte lies at the end of the buffers, so a migration takes all of them again.
    vu_queue_push_written(vu_dev, req->vq, req, written.used, written.extent);
    vu_queue_notify(vu_dev, req->vq);
}

void vu_blk_virtio_process_req(VuBlkReq* raw) {
    std::unique_ptr<VuBlkReq> req(raw);
    VhostUserServer* server = req->server;
    VuDev* vu_dev = &server->vu_dev;
    VuBlkExport* vexp = export_of(vu_dev);
    const std::optional<VirtioBlkExportWritten> written =
        virtio_blk_export_process_req(&vexp->handler, req->in_sg, req->out_sg);
    if (!written) {
        // A malformed request is dropped; the queue must not count it as in use any more.
        vu_queue_detach_element(vu_dev, req->vq, req.get());
    } else {
        vu_blk_req_complete(req.get(), *written);
    }
    req.reset();
    vhost_user_server_unref(server);
}

void vu_blk_process_vq(VuDev* vu_dev, int idx) {
    VhostUserServer* server = &export_of(vu_dev)->vu_server;
    VuVirtq* vq = vu_get_queue(vu_dev, idx);
    // An ID or a request that is refused is answered as soon as it is taken: a driver that offers each again at once
    // would hold this thread for as long as it liked. A kick takes at most a ring's worth; the rest wait for a kick
    // that the export gives itself, in a later turn of the loop. A queue without a kick descriptor is kicked by its
    // front end's messages alone, and gets the rest at the next.
    for (unsigned taken = 0;; taken++) {
        if (taken == vq->vring.num) {
            if (vq->kick_fd >= 0 && !vu_queue_empty(vu_dev, vq)) {
                eventfd_write(vq->kick_fd, 1);
            }
            break;
        }
        std::unique_ptr<VuBlkReq> req = vu_queue_pop<VuBlkReq>(vu_dev, vq);
        if (!req) {
            break;
        }
        req->server = server;
        req->vq = vq;
        VuBlkReq* raw = req.release();
        ZovaCoroutine* co = zova_coroutine_new([raw] { vu_blk_virtio_process_req(raw); });
        vhost_user_server_ref(server);
        zova_aio_coroutine_enter(server->ctx, co);
    }
}

void vu_blk_queue_set_started(VuDev* vu_dev, int idx, bool started) {
    assert(vu_dev);
    VuVirtq* vq = vu_get_queue(vu_dev, idx);
    vu_set_queue_handler(vu_dev, vq, started ? vu_blk_process_vq : nullptr);
}

uint64_t vu_blk_get_features(VuDev* dev) {
    uint64_t features = 0x170007E46ull;
    if (!export_of(dev)->handler.writable) {
        features |= 1ull << 5;
    }
    return features;
}

uint64_t vu_blk_get_protocol_features(VuDev*) { return 1ull << VHOST_USER_PROTOCOL_F_CONFIG; }

int vu_blk_get_config(VuDev* vu_dev, uint8_t* config, uint32_t len) {
    VuBlkExport* vexp = export_of(vu_dev);
    if (len > sizeof(VuBlkConfig)) {
        return -1;
    }
    memcpy(config, &vexp->blkcfg, len);
    return 0;
}

int vu_blk_set_config(VuDev* vu_dev, const uint8_t* data, uint32_t offset, uint32_t size, uint32_t flags) {
    VuBlkExport* vexp = export_of(vu_dev);
    // Only the driver's write-cache switch is writable.
    if (flags != VHOST_SET_CONFIG_TYPE_MASTER || offset != WCE_OFFSET || size != 1) {
        return -EINVAL;
    }
    const uint8_t wce = *data;
    vexp->blkcfg.wce = wce;
    blk_set_enable_write_cache(vexp->blk, wce != 0);
    return 0;
}

int vu_blk_process_msg(VuDev* dev, VhostUserMsgBackend* vmsg, int* do_reply) {
    // A message of code 0 is what a closed connection reads as: drop the client, not the process.
    if (vmsg->request == 0) {
        dev->panic(dev, "disconnect");
        *do_reply = 0;
        return 1;
    }
    return 0;
}

constexpr VuDevIface vu_blk_iface{
    .get_features = vu_blk_get_features,
    .get_protocol_features = vu_blk_get_protocol_features,
    .process_msg = vu_blk_process_msg,
    .queue_set_started = vu_blk_queue_set_started,
    .get_config = vu_blk_get_config,
    .set_config = vu_blk_set_config,
};

void vu_blk_initialize_config(BlockNode* bs, VuBlkConfig* config, uint32_t blk_size, uint16_t num_queues, bool wce) {
    *config = {};
    config->capacity = uint64_t(bdrv_getlength(bs)) >> 9;
    config->seg_max = VIRTIO_BLK_SEG_MAX;
    config->blk_size = blk_size;
    config->min_io_size = 1;
    config->opt_io_size = 1;
    config->num_queues = num_queues;
    config->max_discard_sectors = VHOST_USER_BLK_MAX_DISCARD_SECTORS;
    config->max_discard_seg = 1;
    config->discard_sector_alignment = blk_size >> 9;
    config->max_write_zeroes_sectors = VHOST_USER_BLK_MAX_WRITE_ZEROES_SECTORS;
    config->max_write_zeroes_seg = 1;
    config->wce = wce ? 1 : 0;
}

// The node's context changes: the server's handlers go with it.
void vu_blk_attach_ctx(AioContext* ctx, VuBlkExport* vexp) {
    vexp->ctx = ctx;
    vhost_user_server_attach_context(&vexp->vu_server, ctx);
}

void vu_blk_detach_ctx(VuBlkExport* vexp) {
    vhost_user_server_detach_context(&vexp->vu_server);
    vexp->ctx = nullptr;
}

BlockExport* vu_blk_exp_construct(void* storage) { return new (storage) VuBlkExport; }
void vu_blk_exp_destroy(BlockExport* exp) { static_cast<VuBlkExport*>(exp)->~VuBlkExport(); }

int vu_blk_exp_create(BlockExport* exp, const BlockExportOptions& opts, Error** errp) {
    auto* vexp = static_cast<VuBlkExport*>(exp);
    const auto* vu_opts = opts.u.get_if<BlockExportOptionsVhostUserBlk>();
    assert(vu_opts);
    const uint64_t logical_block_size = vu_opts->logical_block_size.value_or(512);
    LocalError err;
    if (!check_block_size(exp->id.c_str(), "logical-block-size", int64_t(logical_block_size), err.out())) {
        err.forward(errp);
        return -EINVAL;
    }
    // The request handler divides by it.
    if (logical_block_size == 0) {
        error_set_msg(errp, "Parameter 'logical-block-size' must be at least 512");
        return -EINVAL;
    }
    const uint16_t num_queues = vu_opts->num_queues.value_or(1);
    if (num_queues == 0) {
        error_set_msg(errp, "num-queues must be greater than 0");
        return -EINVAL;
    }
    vexp->handler.blk = exp->blk;
    vexp->handler.serial = "vhost_user_blk";
    vexp->handler.logical_block_size = uint32_t(logical_block_size);
    vexp->handler.writable = opts.writable.value_or(false);
    // The write cache as the backend has it: a driver that believes it off would send no flushes.
    vu_blk_initialize_config(blk_root_bs(exp->blk), &vexp->blkcfg, uint32_t(logical_block_size), num_queues,
                             blk_enable_write_cache(exp->blk));
    blk_add_aio_context_notifier(exp->blk, hook<vu_blk_attach_ctx>, hook<vu_blk_detach_ctx>, vexp);
    if (!vhost_user_server_start(&vexp->vu_server, vu_opts->addr, exp->ctx, num_queues, &vu_blk_iface, errp)) {
        blk_remove_aio_context_notifier(exp->blk, hook<vu_blk_attach_ctx>, hook<vu_blk_detach_ctx>, vexp);
        vexp->handler.serial.clear();
        return -EADDRNOTAVAIL;
    }
    return 0;
}

void vu_blk_exp_delete(BlockExport* exp) {
    auto* vexp = static_cast<VuBlkExport*>(exp);
    blk_remove_aio_context_notifier(exp->blk, hook<vu_blk_attach_ctx>, hook<vu_blk_detach_ctx>, vexp);
    vexp->handler.serial.clear();
}

void vu_blk_exp_request_shutdown(BlockExport* exp) {
    auto* vexp = static_cast<VuBlkExport*>(exp);
    vhost_user_server_stop(&vexp->vu_server);
}

}  // namespace

const BlockExportDriver blk_exp_vhost_user_blk{
    .type = BLOCK_EXPORT_TYPE_VHOST_USER_BLK,
    .instance_size = sizeof(VuBlkExport),
    .construct = vu_blk_exp_construct,
    .destroy = vu_blk_exp_destroy,
    .create = vu_blk_exp_create,
    .del = vu_blk_exp_delete,
    .request_shutdown = vu_blk_exp_request_shutdown,
};

}  // namespace zova
