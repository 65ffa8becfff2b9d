// The per-queue vhost devices of a crypto back end, and the start and stop of their hand-over for a virtio
// crypto device.

#include "hw/virtio/cryptodev_vhost.h"

#include <cerrno>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "host/crypto/cryptodev.h"
#include "hw/virtio/virtio_crypto.h"

namespace zova {
namespace {

// Connects a virtio crypto device's queues to the vhost devices of its back end. The back end
// makes and frees the records, while the device side looks them up afresh by queue number through
// queue_vhost, so a null result means the queue has no vhost device at that moment. Starting
// checks the records, binds the guest notifiers and then starts the queues one by one; a failure
// undoes the queues already started and unbinds the notifiers. Stopping takes the queues down
// first and the notifiers last.
const VirtioBusClass* crypto_bus_class(VirtIODevice* vdev) {
    return VIRTIO_BUS_GET_CLASS(static_cast<VirtioBus*>(vdev->parent_bus));
}

Device* crypto_transport(VirtIODevice* vdev) { return static_cast<VirtioBus*>(vdev->parent_bus)->parent; }

// Null has two sources: no client in the slot, or a client whose back end holds no record, as
// after its connection closes.
CryptodevBackendVhost* queue_vhost(VirtIODevice* dev, int queue) {
    auto* vcrypto = VIRTIO_CRYPTO(dev);
    CryptodevBackend* b = vcrypto->conf.cryptodev;
    assert(queue >= 0 && unsigned(queue) < MAX_CRYPTO_QUEUE_NUM);
    CryptodevBackendClient* cc = b->conf.peers.ccs[queue];
    return cc ? cryptodev_get_vhost(cc, b, uint16_t(queue)) : nullptr;
}

// Notifiers are enabled before the device starts, and a failed start disables them again, so a
// negative return leaves the caller nothing to undo for this queue.
int cryptodev_vhost_start_one(CryptodevBackendVhost* crypto, VirtIODevice* dev) {
    crypto->dev.nvqs = 1;
    crypto->dev.vqs = crypto->vqs;
    int r = vhost_dev_enable_notifiers(&crypto->dev, dev);
    if (r < 0) {
        return r;
    }
    r = vhost_dev_start(&crypto->dev, dev, false);
    if (r < 0) {
        vhost_dev_disable_notifiers(&crypto->dev, dev);
        return r;
    }
    return 0;
}

void cryptodev_vhost_stop_one(CryptodevBackendVhost* crypto, VirtIODevice* dev) {
    vhost_dev_stop(&crypto->dev, dev, false);
    vhost_dev_disable_notifiers(&crypto->dev, dev);
}

}  // namespace

CryptodevBackendVhost* cryptodev_vhost_init(const CryptodevBackendVhostOptions& options) {
    auto* crypto = new CryptodevBackendVhost;
    crypto->cc = options.cc;
    crypto->dev.max_queues = 1;
    crypto->dev.nvqs = 1;
    crypto->dev.vqs = crypto->vqs;
    crypto->dev.vq_index = int(crypto->cc->queue_index);
    crypto->dev.backend_features = 0;
    crypto->backend = int(options.backend_type);
    LocalError err;
    // On failure the record is deleted here and the caller gets null. On success the caller owns
    // the record and frees it with cryptodev_vhost_cleanup.
    if (vhost_dev_init(&crypto->dev, options.opaque, options.backend_type, 0, err.out()) < 0) {
        err.report();
        delete crypto;
        return nullptr;
    }
    return crypto;
}

// Null is accepted, so a caller can pass a table slot that was never filled.
void cryptodev_vhost_cleanup(CryptodevBackendVhost* crypto) {
    if (!crypto) {
        return;
    }
    // A queue that the device still runs (its peer went away) is stopped before its record goes; the device then
    // finds no record for it.
    if (crypto->dev.started) {
        cryptodev_vhost_stop_one(crypto, crypto->dev.vdev);
    }
    vhost_dev_cleanup(&crypto->dev);
    delete crypto;
}

uint64_t cryptodev_vhost_get_max_queues(const CryptodevBackendVhost* crypto) { return crypto->dev.max_queues; }

CryptodevBackendVhost* cryptodev_get_vhost(CryptodevBackendClient* cc, CryptodevBackend* b, uint16_t queue) {
    if (!cc || cc->type != CRYPTODEV_BACKEND_TYPE_VHOST_USER) {
        return nullptr;
    }
    return cryptodev_vhost_user_get_vhost(cc, b, queue);
}

int cryptodev_vhost_start(VirtIODevice* dev, int total_queues) {
    const VirtioBusClass* k = crypto_bus_class(dev);
    if (!k->set_guest_notifiers) {
        error_report_msg("binding does not support guest notifiers");
        return -ENOSYS;
    }
    // This pass runs before any notifier is bound, so a missing record can return -ENODEV with
    // nothing to unwind. The start loop below relies on it and uses its records without a null
    // check.
    for (int i = 0; i < total_queues; i++) {
        CryptodevBackendVhost* vhost = queue_vhost(dev, i);
        if (!vhost) {
            return -ENODEV;
        }
        vhost->dev.vq_index = i;
        // The back end signals the notifiers itself and cannot honour a mask.
        if (vhost->cc->type == CRYPTODEV_BACKEND_TYPE_VHOST_USER) {
            dev->use_guest_notifier_mask = false;
        }
    }
    int r = k->set_guest_notifiers(crypto_transport(dev), total_queues, true);
    if (r < 0) {
        error_report_msg("error binding guest notifier: %d", -r);
        return r;
    }
    int started = 0;
    for (; started < total_queues; started++) {
        CryptodevBackendVhost* vhost = queue_vhost(dev, started);
        r = cryptodev_vhost_start_one(vhost, dev);
        if (r < 0) {
            break;
        }
        if (vhost->cc->vring_enable) {
            // Sent again: the back end forgets it when its vhost device is made anew.
            r = vhost_dev_set_vring_enable(&vhost->dev, vhost->cc->vring_enable);
            if (r < 0) {
                cryptodev_vhost_stop_one(vhost, dev);
                break;
            }
        }
    }
    if (started == total_queues) {
        return 0;
    }
    // The queue that failed has already been taken down, so only lower ones are stopped. With
    // three queues and a failure at queue 2, started is 2 and the loop stops queue 1, then queue
    // 0.
    while (--started >= 0) {
        cryptodev_vhost_stop_one(queue_vhost(dev, started), dev);
    }
    const int e = k->set_guest_notifiers(crypto_transport(dev), total_queues, false);
    if (e < 0) {
        error_report_msg("vhost guest notifier cleanup failed: %d", e);
    }
    // The start error is returned even if unbinding the notifiers failed as well.
    return r;
}

void cryptodev_vhost_stop(VirtIODevice* dev, int total_queues) {
    const VirtioBusClass* k = crypto_bus_class(dev);
    for (int i = 0; i < total_queues; i++) {
        // A queue without a record is skipped, but the notifiers below are still released for the
        // full count.
        if (CryptodevBackendVhost* vhost = queue_vhost(dev, i)) {
            cryptodev_vhost_stop_one(vhost, dev);
        }
    }
    const int r = k->set_guest_notifiers(crypto_transport(dev), total_queues, false);
    if (r < 0) {
        error_report_msg("vhost guest notifier cleanup failed: %d", r);
        abort();
    }
}

void cryptodev_vhost_virtqueue_mask(VirtIODevice* dev, int queue, int idx, bool mask) {
    // The cast makes a negative queue fail too: -1 becomes 4294967295.
    assert(unsigned(queue) < MAX_CRYPTO_QUEUE_NUM);
    if (CryptodevBackendVhost* vhost = queue_vhost(dev, queue)) {
        vhost_virtqueue_mask(&vhost->dev, dev, idx, mask);
    }
}

bool cryptodev_vhost_virtqueue_pending(VirtIODevice* dev, int queue, int idx) {
    assert(unsigned(queue) < MAX_CRYPTO_QUEUE_NUM);
    CryptodevBackendVhost* vhost = queue_vhost(dev, queue);
    return vhost && vhost_virtqueue_pending(&vhost->dev, idx);
}

}  // namespace zova
