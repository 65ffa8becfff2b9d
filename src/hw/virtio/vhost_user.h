// The vhost-user front end: the protocol spoken over a Unix socket to a back-end process that serves a virtio
// device's queues from shared guest memory, and the delayed close that device models use when it goes away.
//
// Main thread, under the global lock. A request that expects a reply waits for it in a nested main loop in
// which only the socket and the back-end channel are served.

#pragma once

#include <cstdint>

#include "host/vhost/vhost_user_state.h"
#include "hw/virtio/vhost.h"

namespace zova {

struct CharFrontEnd;
struct Device;

enum VhostUserRequest : uint32_t {
    VHOST_USER_NONE = 0,
    VHOST_USER_GET_FEATURES = 1,
    VHOST_USER_SET_FEATURES = 2,
    VHOST_USER_SET_OWNER = 3,
    VHOST_USER_RESET_OWNER = 4,
    VHOST_USER_SET_MEM_TABLE = 5,
    VHOST_USER_SET_LOG_BASE = 6,
    VHOST_USER_SET_LOG_FD = 7,
    VHOST_USER_SET_VRING_NUM = 8,
    VHOST_USER_SET_VRING_ADDR = 9,
    VHOST_USER_SET_VRING_BASE = 10,
    VHOST_USER_GET_VRING_BASE = 11,
    VHOST_USER_SET_VRING_KICK = 12,
    VHOST_USER_SET_VRING_CALL = 13,
    VHOST_USER_SET_VRING_ERR = 14,
    VHOST_USER_GET_PROTOCOL_FEATURES = 15,
    VHOST_USER_SET_PROTOCOL_FEATURES = 16,
    VHOST_USER_GET_QUEUE_NUM = 17,
    VHOST_USER_SET_VRING_ENABLE = 18,
    VHOST_USER_SEND_RARP = 19,
    VHOST_USER_NET_SET_MTU = 20,
    VHOST_USER_SET_SLAVE_REQ_FD = 21,
    VHOST_USER_IOTLB_MSG = 22,
    VHOST_USER_SET_VRING_ENDIAN = 23,
    VHOST_USER_GET_CONFIG = 24,
    VHOST_USER_SET_CONFIG = 25,
    VHOST_USER_CREATE_CRYPTO_SESSION = 26,
    VHOST_USER_CLOSE_CRYPTO_SESSION = 27,
    VHOST_USER_POSTCOPY_ADVISE = 28,
    VHOST_USER_POSTCOPY_LISTEN = 29,
    VHOST_USER_POSTCOPY_END = 30,
    VHOST_USER_GET_INFLIGHT_FD = 31,
    VHOST_USER_SET_INFLIGHT_FD = 32,
    VHOST_USER_GPU_SET_SOCKET = 33,
    VHOST_USER_RESET_DEVICE = 34,
    VHOST_USER_VRING_KICK = 35,
    VHOST_USER_GET_MAX_MEM_SLOTS = 36,
    VHOST_USER_ADD_MEM_REG = 37,
    VHOST_USER_REM_MEM_REG = 38,
    VHOST_USER_SET_STATUS = 39,
    VHOST_USER_GET_STATUS = 40,
};

/// Requests of the back-end channel.
enum VhostUserSlaveRequest : uint32_t {
    VHOST_USER_SLAVE_NONE = 0,
    VHOST_USER_SLAVE_IOTLB_MSG = 1,
    VHOST_USER_SLAVE_CONFIG_CHANGE_MSG = 2,
    VHOST_USER_SLAVE_VRING_HOST_NOTIFIER_MSG = 3,
};

enum VhostUserProtocolFeature : unsigned {
    VHOST_USER_PROTOCOL_F_MQ = 0,
    VHOST_USER_PROTOCOL_F_LOG_SHMFD = 1,
    VHOST_USER_PROTOCOL_F_RARP = 2,
    VHOST_USER_PROTOCOL_F_REPLY_ACK = 3,
    VHOST_USER_PROTOCOL_F_NET_MTU = 4,
    VHOST_USER_PROTOCOL_F_SLAVE_REQ = 5,
    VHOST_USER_PROTOCOL_F_CROSS_ENDIAN = 6,
    VHOST_USER_PROTOCOL_F_CRYPTO_SESSION = 7,
    VHOST_USER_PROTOCOL_F_PAGEFAULT = 8,
    VHOST_USER_PROTOCOL_F_CONFIG = 9,
    VHOST_USER_PROTOCOL_F_SLAVE_SEND_FD = 10,
    VHOST_USER_PROTOCOL_F_HOST_NOTIFIER = 11,
    VHOST_USER_PROTOCOL_F_INFLIGHT_SHMFD = 12,
    VHOST_USER_PROTOCOL_F_RESET_DEVICE = 13,
    VHOST_USER_PROTOCOL_F_INBAND_NOTIFICATIONS = 14,
    VHOST_USER_PROTOCOL_F_CONFIGURE_MEM_SLOTS = 15,
    VHOST_USER_PROTOCOL_F_STATUS = 16,
    VHOST_USER_PROTOCOL_F_MAX = 17,
};
inline constexpr uint64_t VHOST_USER_PROTOCOL_FEATURE_MASK = (1ull << VHOST_USER_PROTOCOL_F_MAX) - 1;

inline constexpr uint32_t VHOST_USER_VERSION = 0x1;
inline constexpr uint32_t VHOST_USER_VERSION_MASK = 0x3;
inline constexpr uint32_t VHOST_USER_REPLY_MASK = 0x1 << 2;
inline constexpr uint32_t VHOST_USER_NEED_REPLY_MASK = 0x1 << 3;
inline constexpr uint64_t VHOST_USER_VRING_IDX_MASK = 0xff;
inline constexpr uint64_t VHOST_USER_VRING_NOFD_MASK = 0x1 << 8;
inline constexpr unsigned VHOST_MEMORY_BASELINE_NREGIONS = 8;
inline constexpr unsigned VHOST_USER_MAX_RAM_SLOTS = 256;
inline constexpr unsigned VHOST_USER_MAX_CONFIG_SIZE = 256;
/// A "master type" configuration write, an ordinary one by the driver.
inline constexpr uint32_t VHOST_SET_CONFIG_TYPE_MASTER = 0;
inline constexpr uint32_t VHOST_SET_CONFIG_TYPE_MIGRATION = 1;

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

}  // namespace zova
