// Requests that steer the path rather than move data: ioctls, the cancel of asynchronous requests, plugging
// that lets drivers batch what is submitted meanwhile, and the registration of buffers with the drivers.

#include "host/block/core/io_internal.h"

#include <cassert>
#include <cstdlib>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"

namespace zova {

int bdrv_co_ioctl(BlockNode* bs, unsigned long req, void* buf) {
    const BlockDriver* drv = bs->drv;
    if (!drv || (!drv->bdrv_aio_ioctl && !drv->bdrv_co_ioctl)) {
        return -ENOTSUP;
    }
    BdrvInFlightGuard in_flight(bs);
    if (drv->bdrv_co_ioctl) {
        return drv->bdrv_co_ioctl(bs, req, buf);
    }
    return bdrv_driver_aio_wait([&](AioCompletion cb) { return drv->bdrv_aio_ioctl(bs, req, buf, cb); });
}

void bdrv_aio_cancel_async(Aiocb* acb) {
    if (acb->info && acb->info->cancel_async) {
        acb->info->cancel_async(acb);
    }
}

void bdrv_aio_cancel(Aiocb* acb) {
    zova_aio_ref(acb);
    bdrv_aio_cancel_async(acb);
    // The request completes in its own context, which this thread runs until it has.
    AioContext* ctx = nullptr;
    if (acb->info && acb->info->get_aio_context) {
        ctx = acb->info->get_aio_context(acb);
    } else if (acb->owner) {
        assert(bdrv_get_aio_context(acb->owner) == zova_get_aio_context());
        ctx = bdrv_get_aio_context(acb->owner);
    } else {
        abort();
    }
    bdrv_wait_while(ctx, [acb] { return acb->refcount > 1; });
    zova_aio_unref(acb);
}

void bdrv_child_plug(BdrvChild* c) {
    c->plugs.fetch_add(1);
    if (c->bs) {
        bdrv_io_plug(c->bs);
    }
}

void bdrv_child_unplug(BdrvChild* c) {
    // An edge that came to the parent after its plug has nothing to let go of.
    unsigned plugs = c->plugs.load();
    do {
        if (plugs == 0) {
            return;
        }
    } while (!c->plugs.compare_exchange_weak(plugs, plugs - 1));
    if (c->bs) {
        bdrv_io_unplug(c->bs);
    }
}

void bdrv_io_plug(BlockNode* bs) {
    for (BdrvChild* c : bs->children) {
        bdrv_child_plug(c);
    }
    if (bs->io_plugged.fetch_add(1) == 0 && bs->drv && bs->drv->bdrv_io_plug) {
        bs->drv->bdrv_io_plug(bs);
    }
}

void bdrv_io_unplug(BlockNode* bs) {
    assert(bs->io_plugged.load() && "bs->io_plugged");
    if (bs->io_plugged.fetch_sub(1) == 1 && bs->drv && bs->drv->bdrv_io_unplug) {
        bs->drv->bdrv_io_unplug(bs);
    }
    for (BdrvChild* c : bs->children) {
        bdrv_child_unplug(c);
    }
}

bool bdrv_register_buf(BlockNode* bs, void* host, size_t size, Error** errp) {
    assert(zova_in_main_thread());
    if (bs->drv && bs->drv->bdrv_register_buf && !bs->drv->bdrv_register_buf(bs, host, size, errp)) {
        return false;
    }
    for (BdrvChild* c : bs->children) {
        if (!bdrv_register_buf(c->bs, host, size, errp)) {
            // Undo what was done, children first.
            for (BdrvChild* done = bs->children.front(); done != c; done = bs->children.next(done)) {
                bdrv_unregister_buf(done->bs, host, size);
            }
            if (bs->drv && bs->drv->bdrv_unregister_buf) {
                bs->drv->bdrv_unregister_buf(bs, host, size);
            }
            return false;
        }
    }
    return true;
}

void bdrv_unregister_buf(BlockNode* bs, void* host, size_t size) {
    assert(zova_in_main_thread());
    if (bs->drv && bs->drv->bdrv_unregister_buf) {
        bs->drv->bdrv_unregister_buf(bs, host, size);
    }
    for (BdrvChild* c : bs->children) {
        bdrv_unregister_buf(c->bs, host, size);
    }
}

}  // namespace zova
