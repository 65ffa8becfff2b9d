// "virtio-crypto-device": symmetric ciphers and RSA for the guest, done by a crypto device back end. Sessions
// are made and closed on the control queue, operations are submitted on the data queues.

#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "base/async/bottom_half.h"
#include "host/crypto/cryptodev.h"
#include "hw/virtio/virtio.h"

namespace zova {

inline constexpr char TYPE_VIRTIO_CRYPTO[] = "virtio-crypto-device";

inline constexpr uint16_t VIRTIO_ID_CRYPTO = 20;
inline constexpr uint32_t VIRTIO_CRYPTO_S_HW_READY = 1u << 0;
inline constexpr size_t VIRTIO_CRYPTO_CONFIG_SIZE = 56;

struct VirtioCrypto;

struct VirtioCryptoQueue {
    VirtQueue* dataq = nullptr;
    BottomHalfPtr dataq_bh;
    VirtioCrypto* vcrypto = nullptr;
};

/// The back end, and the capabilities copied from it at realize.
struct VirtioCryptoConf : CryptodevCapabilities {
    CryptodevBackend* cryptodev = nullptr;
};

struct VirtioCrypto : VirtIODevice {
    VirtQueue* ctrl_vq = nullptr;
    std::unique_ptr<VirtioCryptoQueue[]> vqs;
    Object* cryptodev_link = nullptr;  ///< The "cryptodev" property.
    VirtioCryptoConf conf;
    CryptodevBackend* cryptodev = nullptr;
    uint32_t max_queues = 0;
    uint32_t status = 0;
    bool multiqueue = false;
    uint32_t curr_queues = 0;
    size_t config_size = 0;
    bool vhost_started = false;
    /// The sessions that the driver made and has not destroyed, as (data queue, session id).
    std::set<std::pair<uint32_t, uint64_t>> sessions;
};

inline constexpr ObjectCast<VirtioCrypto> VIRTIO_CRYPTO{TYPE_VIRTIO_CRYPTO};

}  // namespace zova
