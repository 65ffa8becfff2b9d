// The vhost-user front end: the protocol spoken over a Unix socket to a back-end process that serves a virtio
// device's queues from shared guest memory, and the delayed close that device models use when it goes away.
//
// Main thread, under the global lock. A request that expects a reply waits for it in a nested main loop in
// which only the socket and the back-end channel are served.

#pragma once

#include <cstdint>

#include "base/util/error.h"
#include "host/vhost/vhost_user_protocol.h"
#include "host/vhost/vhost_user_state.h"
#include "hw/virtio/vhost.h"

namespace zova {

struct CharFrontEnd;
struct Device;

inline constexpr unsigned VHOST_USER_MAX_RAM_SLOTS = 256;
inline constexpr unsigned VHOST_USER_MAX_CONFIG_SIZE = 256;

struct VhostUserHeader {
    uint32_t request;
    uint32_t flags;
    uint32_t size;
};
static_assert(sizeof(VhostUserHeader) == 12);

struct VhostUserMemoryRegion {
    uint64_t guest_phys_addr;
    uint64_t memory_size;
    uint64_t userspace_addr;
    uint64_t mmap_offset;
};
static_assert(sizeof(VhostUserMemoryRegion) == 32);

struct VhostUserMemory {
    uint32_t nregions;
    uint32_t padding;
    VhostUserMemoryRegion regions[VHOST_MEMORY_BASELINE_NREGIONS];
};

struct VhostUserMemRegMsg {
    uint64_t padding;
    VhostUserMemoryRegion region;
};
static_assert(sizeof(VhostUserMemRegMsg) == 40);

struct VhostUserLog {
    uint64_t mmap_size;
    uint64_t mmap_offset;
};

struct VhostUserConfig {
    uint32_t offset;
    uint32_t size;
    uint32_t flags;
    uint8_t region[VHOST_USER_MAX_CONFIG_SIZE];
};
inline constexpr uint32_t VHOST_USER_CONFIG_HDR_SIZE = 12;

inline constexpr size_t VHOST_CRYPTO_SYM_HMAC_MAX_KEY_LEN = 512;
inline constexpr size_t VHOST_CRYPTO_SYM_CIPHER_MAX_KEY_LEN = 64;
inline constexpr size_t VHOST_CRYPTO_SESSION_RECORD_SIZE = 48;

struct VhostUserCryptoSession {
    int64_t session_id;
    uint8_t session_setup_data[VHOST_CRYPTO_SESSION_RECORD_SIZE];
    uint8_t key[VHOST_CRYPTO_SYM_CIPHER_MAX_KEY_LEN];
    uint8_t auth_key[VHOST_CRYPTO_SYM_HMAC_MAX_KEY_LEN];
};
static_assert(sizeof(VhostUserCryptoSession) == 632);

struct VhostUserInflight {
    uint64_t mmap_size;
    uint64_t mmap_offset;
    uint16_t num_queues;
    uint16_t queue_size;
    uint32_t padding;
};
static_assert(sizeof(VhostUserInflight) == 24);

struct VhostUserVringArea {
    uint64_t u64;
    uint64_t size;
    uint64_t offset;
};
static_assert(sizeof(VhostUserVringArea) == 24);

union VhostUserPayload {
    uint64_t u64;
    vhost_vring_state state;
    vhost_vring_addr addr;
    VhostUserMemory memory;
    VhostUserMemRegMsg mem_reg;
    VhostUserLog log;
    VhostIotlbMsg iotlb;
    VhostUserConfig config;
    VhostUserCryptoSession session;
    VhostUserInflight inflight;
    VhostUserVringArea area;
};
inline constexpr size_t VHOST_USER_PAYLOAD_SIZE = sizeof(VhostUserPayload);
static_assert(VHOST_USER_PAYLOAD_SIZE == 632);

/// On the wire the payload follows the 12-byte header at once.
struct VhostUserMsg {
    VhostUserHeader hdr{};
    VhostUserPayload payload{};
};

inline constexpr size_t VHOST_USER_HDR_SIZE = sizeof(VhostUserHeader);

// ---- Building blocks, for the device models' own requests and for tests ----

int vhost_user_write(VhostDev* dev, VhostUserMsg* msg, const int* fds, int fd_num);
int vhost_user_read(VhostDev* dev, VhostUserMsg* msg);
int vhost_user_get_u64(VhostDev* dev, int request, uint64_t* u64);
int vhost_user_set_u64(VhostDev* dev, int request, uint64_t u64, bool wait_for_reply);
int vhost_user_gpu_set_socket(VhostDev* dev, int fd);

/// For a device model's close event: tears down later, in a bottom half, by calling `callback` with `dev`,
/// unless the run state is shutdown. Clears `hdev->started` at once.
using VhostUserAsyncCloseFn = void (*)(Device* dev);
void vhost_user_async_close(Device* dev, CharFrontEnd* chardev, VhostDev* hdev, VhostUserAsyncCloseFn callback);

/// For a device model's realize: calls `connect(Error**)` until it succeeds, at most `retries` times more than
/// once. A failure that is tried again is reported; the last one goes to `errp`. Returns what the last call did.
template <class Connect>
int vhost_user_connect_with_retries(int retries, Error** errp, Connect connect) {
    LocalError err;
    int ret;
    do {
        if (err) {
            error_prefix(err.out(), "Reconnecting after error: ");
            err.report();
            err.reset();
        }
        ret = connect(err.out());
    } while (ret < 0 && retries--);
    if (ret < 0) {
        err.forward(errp);
    }
    return ret;
}

}  // namespace zova
