// The "vduse-blk" block export: a block node served as a virtio block device of the host kernel, through
// VDUSE. The kernel's own driver (or a vDPA user) sees the device; its requests run on the export's block
// backend, each in a coroutine of the export's context.

#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/coroutine.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/hook.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/export/export.h"
#include "host/vduse/libvduse.h"
#include "host/vhost/virtio_blk_handler.h"
#include "machine/device/properties_system.h"

namespace zova {

extern const BlockExportDriver blk_exp_vduse_blk;

namespace {

constexpr uint32_t VIRTIO_ID_BLOCK = 2;
constexpr uint16_t VDUSE_BLK_DEFAULT_QUEUE_SIZE = 256;
constexpr uint32_t VDUSE_BLK_MAX_DISCARD_SECTORS = 32768;
constexpr uint32_t VDUSE_BLK_MAX_WRITE_ZEROES_SECTORS = 32768;

constexpr unsigned VIRTIO_BLK_F_SEG_MAX = 2, VIRTIO_BLK_F_RO = 5, VIRTIO_BLK_F_BLK_SIZE = 6;
constexpr unsigned VIRTIO_BLK_F_FLUSH = 9, VIRTIO_BLK_F_TOPOLOGY = 10, VIRTIO_BLK_F_MQ = 12;
constexpr unsigned VIRTIO_BLK_F_DISCARD = 13, VIRTIO_BLK_F_WRITE_ZEROES = 14;

struct VduseBlkExport : BlockExport {
    VirtioBlkExportHandler handler;
    VduseDev* dev = nullptr;
    uint16_t num_queues = 0;
    std::string recon_file;
    /// Request coroutines of the export's context; read by a detach waiting in the main thread.
    std::atomic<unsigned> inflight{0};
    /// After a shutdown request: a new context gets no handlers.
    bool stopped = false;
};

struct VduseBlkReq {
    VduseVirtqElement elem;
    VduseVirtq* vq;
};

void vduse_blk_inflight_dec(VduseBlkExport* vblk_exp) {
    if (vblk_exp->inflight.fetch_sub(1) == 1) {
        // A detach may be waiting for the last one.
        aio_wait_wake_waiters();
    }
}

void vduse_blk_virtio_process_req(VduseBlkReq* req) {
    VduseVirtq* vq = req->vq;
    VduseDev* dev = vduse_vq_dev(vq);
    auto* vblk_exp = static_cast<VduseBlkExport*>(vduse_dev_priv(dev));
    VduseVirtqElement* elem = &req->elem;
    const std::optional<VirtioBlkExportWritten> written =
        virtio_blk_export_process_req(&vblk_exp->handler, {elem->in_sg, elem->in_num}, {elem->out_sg, elem->out_num});
    if (written) {
        vduse_queue_push(vq, elem, written->used);
        vduse_queue_notify(vq);
    } else {
        // Dropped: the queue must not count it as in use any more.
        vduse_queue_drop(vq, elem);
    }
    free(req);
    vduse_blk_inflight_dec(vblk_exp);
}

void vduse_blk_vq_kick(VduseVirtq* vq) {
    auto* vblk_exp = static_cast<VduseBlkExport*>(vduse_dev_priv(vduse_vq_dev(vq)));
    eventfd_t kick_data;
    if (eventfd_read(vduse_vq_fd(vq), &kick_data) == -1) {
        error_report_msg("failed to read data from eventfd");
        return;
    }
    // An ID or a request that is refused is answered as soon as it is taken: a driver that offers each again at once
    // would hold this thread for as long as it liked. A kick takes at most a ring's worth; the rest wait for a kick
    // that the export gives itself, in a later turn of the loop.
    const unsigned limit = vduse_queue_size(vq);
    for (unsigned taken = 0;; taken++) {
        if (taken == limit) {
            eventfd_write(vduse_vq_fd(vq), 1);
            break;
        }
        auto* req = static_cast<VduseBlkReq*>(vduse_queue_pop(vq, sizeof(VduseBlkReq)));
        if (!req) {
            break;
        }
        req->vq = vq;
        ZovaCoroutine* co = zova_coroutine_new([req] { vduse_blk_virtio_process_req(req); });
        vblk_exp->inflight++;
        zova_aio_coroutine_enter(vblk_exp->ctx, co);
    }
}

void vduse_blk_set_kick_handler(VduseBlkExport* vblk_exp, VduseVirtq* vq) {
    AioFdHandlers handlers;
    handlers.read = [vq] { vduse_blk_vq_kick(vq); };
    handlers.is_external = true;
    aio_context_set_fd_handler(vblk_exp->ctx, vduse_vq_fd(vq), handlers);
}

void vduse_blk_enable_queue(VduseDev* dev, VduseVirtq* vq) {
    auto* vblk_exp = static_cast<VduseBlkExport*>(vduse_dev_priv(dev));
    if (!vblk_exp->ctx) {
        return;
    }
    vduse_blk_set_kick_handler(vblk_exp, vq);
    // A kick that came before the handler existed, across a reconnect for example, is not lost.
    eventfd_write(vduse_vq_fd(vq), 1);
}

void vduse_blk_disable_queue(VduseDev* dev, VduseVirtq* vq) {
    auto* vblk_exp = static_cast<VduseBlkExport*>(vduse_dev_priv(dev));
    const int fd = vduse_vq_fd(vq);
    if (fd < 0 || !vblk_exp->ctx) {
        return;
    }
    aio_context_set_fd_handler(vblk_exp->ctx, fd, {});
}

constexpr VduseOps vduse_blk_ops{
    .enable_queue = vduse_blk_enable_queue,
    .disable_queue = vduse_blk_disable_queue,
};

void on_vduse_dev_kick(VduseDev* dev) { vduse_dev_process_request(dev); }

void vduse_blk_attach_ctx(VduseBlkExport* vblk_exp, AioContext* ctx) {
    AioFdHandlers handlers;
    VduseDev* dev = vblk_exp->dev;
    handlers.read = [dev] { on_vduse_dev_kick(dev); };
    handlers.is_external = true;
    aio_context_set_fd_handler(ctx, vduse_dev_fd(dev), handlers);
    for (int i = 0; i < vblk_exp->num_queues; i++) {
        VduseVirtq* vq = vduse_dev_vq(dev, i);
        if (vduse_vq_fd(vq) >= 0) {
            vduse_blk_set_kick_handler(vblk_exp, vq);
        }
    }
}

void vduse_blk_detach_ctx(VduseBlkExport* vblk_exp) {
    AioContext* ctx = vblk_exp->ctx;
    if (!ctx) {
        return;
    }
    VduseDev* dev = vblk_exp->dev;
    for (int i = 0; i < vblk_exp->num_queues; i++) {
        const int fd = vduse_vq_fd(vduse_dev_vq(dev, i));
        if (fd >= 0) {
            aio_context_set_fd_handler(ctx, fd, {});
        }
    }
    aio_context_set_fd_handler(ctx, vduse_dev_fd(dev), {});
    // A handler that was running in the context's own thread has counted the requests it started once this has
    // run there after it.
    if (!in_aio_context_home_thread(ctx)) {
        aio_wait_bh_oneshot(ctx, [] {});
    }
    // The caller holds the context's lock once; from the main thread it is let go while the main loop runs, since
    // the context's thread takes it to resume the requests' coroutines.
    aio_wait_while(ctx, [vblk_exp] { return vblk_exp->inflight.load() != 0; });
}

void blk_aio_attached(AioContext* ctx, VduseBlkExport* vblk_exp) {
    vblk_exp->ctx = ctx;
    if (!vblk_exp->stopped) {
        vduse_blk_attach_ctx(vblk_exp, ctx);
    }
}

void blk_aio_detach(VduseBlkExport* vblk_exp) {
    vduse_blk_detach_ctx(vblk_exp);
    vblk_exp->ctx = nullptr;
}

void vduse_blk_resize(VduseBlkExport* vblk_exp) {
    const le64 capacity = uint64_t(blk_getlength(vblk_exp->blk)) >> 9;
    vduse_dev_write_config(vblk_exp->dev, sizeof(capacity), offsetof(VirtioBlkExportConfig, capacity),
                           reinterpret_cast<const char*>(&capacity));
}

constexpr BlockDevOps vduse_block_ops{.resize_cb = hook<vduse_blk_resize>};

BlockExport* vduse_blk_exp_construct(void* storage) { return new (storage) VduseBlkExport; }
void vduse_blk_exp_destroy(BlockExport* exp) { static_cast<VduseBlkExport*>(exp)->~VduseBlkExport(); }

int vduse_blk_exp_create(BlockExport* exp, const BlockExportOptions& opts, Error** errp) {
    auto* vblk_exp = static_cast<VduseBlkExport*>(exp);
    const auto* vblk_opts = opts.u.get_if<BlockExportOptionsVduseBlk>();
    assert(vblk_opts);
    const uint16_t num_queues = vblk_opts->num_queues.value_or(1);
    const uint16_t queue_size = vblk_opts->queue_size.value_or(VDUSE_BLK_DEFAULT_QUEUE_SIZE);
    if (num_queues == 0) {
        error_set_msg(errp, "num-queues must be greater than 0");
        return -EINVAL;
    }
    if (queue_size <= 2 || (queue_size & (queue_size - 1)) || queue_size > VDUSE_QUEUE_MAX_SIZE) {
        error_set_msg(errp, "queue-size is invalid");
        return -EINVAL;
    }
    uint64_t logical_block_size = 512;
    if (vblk_opts->logical_block_size) {
        logical_block_size = *vblk_opts->logical_block_size;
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
    }
    vblk_exp->handler.blk = exp->blk;
    vblk_exp->handler.serial = vblk_opts->serial.value_or("");
    vblk_exp->handler.logical_block_size = uint32_t(logical_block_size);
    vblk_exp->handler.writable = opts.writable.value_or(false);
    vblk_exp->num_queues = num_queues;

    VirtioBlkExportConfig config{};
    config.capacity = uint64_t(blk_getlength(exp->blk)) >> 9;
    config.seg_max = uint32_t(queue_size - 2);
    config.blk_size = uint32_t(logical_block_size);
    config.min_io_size = 1;
    config.opt_io_size = 1;
    config.num_queues = num_queues;
    config.max_discard_sectors = VDUSE_BLK_MAX_DISCARD_SECTORS;
    config.max_discard_seg = 1;
    config.discard_sector_alignment = uint32_t(logical_block_size >> 9);
    config.max_write_zeroes_sectors = VDUSE_BLK_MAX_WRITE_ZEROES_SECTORS;
    config.max_write_zeroes_seg = 1;

    uint64_t features = vduse_base_features() | 1ull << VIRTIO_BLK_F_SEG_MAX | 1ull << VIRTIO_BLK_F_BLK_SIZE |
                        1ull << VIRTIO_BLK_F_FLUSH | 1ull << VIRTIO_BLK_F_TOPOLOGY | 1ull << VIRTIO_BLK_F_DISCARD |
                        1ull << VIRTIO_BLK_F_WRITE_ZEROES;
    if (num_queues > 1) {
        features |= 1ull << VIRTIO_BLK_F_MQ;
    }
    if (!vblk_exp->handler.writable) {
        features |= 1ull << VIRTIO_BLK_F_RO;
    }

    vblk_exp->dev = vduse_dev_create(vblk_opts->name.c_str(), VIRTIO_ID_BLOCK, 0, features, num_queues, sizeof(config),
                                     reinterpret_cast<const char*>(&config), &vduse_blk_ops, vblk_exp);
    if (!vblk_exp->dev) {
        error_set_msg(errp, "failed to create vduse device");
        vblk_exp->handler.serial.clear();
        return -ENOMEM;
    }

    vblk_exp->recon_file = string_printf("%s/vduse-blk-%s", g_get_tmp_dir(), vblk_opts->name.c_str());
    if (vduse_dev_attach_log(vblk_exp->dev, vblk_exp->recon_file.c_str()) < 0) {
        error_set_msg(errp, "failed to set reconnect log file");
        vduse_dev_release(vblk_exp->dev);
        vblk_exp->dev = nullptr;
        vblk_exp->recon_file.clear();
        vblk_exp->handler.serial.clear();
        return -EINVAL;
    }

    for (int i = 0; i < num_queues; i++) {
        vduse_dev_setup_vq(vblk_exp->dev, i, queue_size);
    }

    AioFdHandlers handlers;
    VduseDev* dev = vblk_exp->dev;
    handlers.read = [dev] { on_vduse_dev_kick(dev); };
    handlers.is_external = true;
    aio_context_set_fd_handler(exp->ctx, vduse_dev_fd(dev), handlers);

    // Through the backend, so that they follow it to the node that a job may later put under it.
    blk_add_aio_context_notifier(exp->blk, hook<blk_aio_attached>, hook<blk_aio_detach>, vblk_exp);
    blk_set_dev_ops(exp->blk, &vduse_block_ops, exp);
    return 0;
}

void vduse_blk_exp_delete(BlockExport* exp) {
    auto* vblk_exp = static_cast<VduseBlkExport*>(exp);
    blk_remove_aio_context_notifier(exp->blk, hook<blk_aio_attached>, hook<blk_aio_detach>, vblk_exp);
    blk_set_dev_ops(exp->blk, nullptr, nullptr);
    const int ret = vduse_dev_release(vblk_exp->dev);
    vblk_exp->dev = nullptr;
    // The kernel still uses a busy device: its log stays for a process that reconnects.
    if (ret != -EBUSY) {
        unlink(vblk_exp->recon_file.c_str());
    }
    vblk_exp->recon_file.clear();
    vblk_exp->handler.serial.clear();
}

void vduse_blk_exp_request_shutdown(BlockExport* exp) {
    auto* vblk_exp = static_cast<VduseBlkExport*>(exp);
    // The framework holds the context's lock around this call.
    vduse_blk_detach_ctx(vblk_exp);
    vblk_exp->stopped = true;
}

}  // namespace

const BlockExportDriver blk_exp_vduse_blk{
    .type = BLOCK_EXPORT_TYPE_VDUSE_BLK,
    .instance_size = sizeof(VduseBlkExport),
    .construct = vduse_blk_exp_construct,
    .destroy = vduse_blk_exp_destroy,
    .create = vduse_blk_exp_create,
    .del = vduse_blk_exp_delete,
    .request_shutdown = vduse_blk_exp_request_shutdown,
};

}  // namespace zova
