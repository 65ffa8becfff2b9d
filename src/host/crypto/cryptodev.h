// Crypto device back ends: user-creatable objects that run the sessions and operations a virtio crypto device
// parses from its guest. "cryptodev-backend" is the base type, with the per-queue clients, the capability
// words the device advertises and the dispatch to the class hooks; "cryptodev-backend-builtin" does the work
// in the program with the crypto layer.
//
// Operation codes, algorithm numbers and status codes are those the guest uses. Hooks return statuses negated.

#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/util/callback.h"
#include "base/zom/object.h"
#include "base/zom/type.h"

namespace zova {

struct Error;

inline constexpr const char* TYPE_CRYPTODEV_BACKEND = "cryptodev-backend";
inline constexpr const char* TYPE_CRYPTODEV_BACKEND_BUILTIN = "cryptodev-backend-builtin";

inline constexpr unsigned MAX_CRYPTO_QUEUE_NUM = 64;

// Services (bit numbers of crypto_services).
inline constexpr uint32_t VIRTIO_CRYPTO_SERVICE_CIPHER = 0;
inline constexpr uint32_t VIRTIO_CRYPTO_SERVICE_HASH = 1;
inline constexpr uint32_t VIRTIO_CRYPTO_SERVICE_MAC = 2;
inline constexpr uint32_t VIRTIO_CRYPTO_SERVICE_AEAD = 3;
inline constexpr uint32_t VIRTIO_CRYPTO_SERVICE_AKCIPHER = 4;

constexpr uint32_t virtio_crypto_opcode(uint32_t service, uint32_t op) { return (service << 8) | op; }

// Control operations.
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_CREATE_SESSION = virtio_crypto_opcode(0, 0x02);
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_DESTROY_SESSION = virtio_crypto_opcode(0, 0x03);
inline constexpr uint32_t VIRTIO_CRYPTO_HASH_CREATE_SESSION = virtio_crypto_opcode(1, 0x02);
inline constexpr uint32_t VIRTIO_CRYPTO_HASH_DESTROY_SESSION = virtio_crypto_opcode(1, 0x03);
inline constexpr uint32_t VIRTIO_CRYPTO_MAC_CREATE_SESSION = virtio_crypto_opcode(2, 0x02);
inline constexpr uint32_t VIRTIO_CRYPTO_MAC_DESTROY_SESSION = virtio_crypto_opcode(2, 0x03);
inline constexpr uint32_t VIRTIO_CRYPTO_AEAD_CREATE_SESSION = virtio_crypto_opcode(3, 0x02);
inline constexpr uint32_t VIRTIO_CRYPTO_AEAD_DESTROY_SESSION = virtio_crypto_opcode(3, 0x03);
inline constexpr uint32_t VIRTIO_CRYPTO_AKCIPHER_CREATE_SESSION = virtio_crypto_opcode(4, 0x04);
inline constexpr uint32_t VIRTIO_CRYPTO_AKCIPHER_DESTROY_SESSION = virtio_crypto_opcode(4, 0x05);

// Data operations.
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_ENCRYPT = virtio_crypto_opcode(0, 0x00);
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_DECRYPT = virtio_crypto_opcode(0, 0x01);
inline constexpr uint32_t VIRTIO_CRYPTO_AKCIPHER_ENCRYPT = virtio_crypto_opcode(4, 0x00);
inline constexpr uint32_t VIRTIO_CRYPTO_AKCIPHER_DECRYPT = virtio_crypto_opcode(4, 0x01);
inline constexpr uint32_t VIRTIO_CRYPTO_AKCIPHER_SIGN = virtio_crypto_opcode(4, 0x02);
inline constexpr uint32_t VIRTIO_CRYPTO_AKCIPHER_VERIFY = virtio_crypto_opcode(4, 0x03);

// Statuses.
inline constexpr int VIRTIO_CRYPTO_OK = 0;
inline constexpr int VIRTIO_CRYPTO_ERR = 1;
inline constexpr int VIRTIO_CRYPTO_BADMSG = 2;
inline constexpr int VIRTIO_CRYPTO_NOTSUPP = 3;
inline constexpr int VIRTIO_CRYPTO_INVSESS = 4;
inline constexpr int VIRTIO_CRYPTO_NOSPC = 5;
inline constexpr int VIRTIO_CRYPTO_KEY_REJECTED = 6;

// Symmetric operation types.
inline constexpr uint8_t VIRTIO_CRYPTO_SYM_OP_NONE = 0;
inline constexpr uint8_t VIRTIO_CRYPTO_SYM_OP_CIPHER = 1;
inline constexpr uint8_t VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING = 2;

inline constexpr uint8_t VIRTIO_CRYPTO_OP_ENCRYPT = 1;
inline constexpr uint8_t VIRTIO_CRYPTO_OP_DECRYPT = 2;

inline constexpr uint32_t VIRTIO_CRYPTO_SYM_HASH_MODE_PLAIN = 1;
inline constexpr uint32_t VIRTIO_CRYPTO_SYM_HASH_MODE_AUTH = 2;
inline constexpr uint32_t VIRTIO_CRYPTO_SYM_HASH_MODE_NESTED = 3;

// Cipher algorithms.
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_AES_ECB = 2;
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_AES_CBC = 3;
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_AES_CTR = 4;
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_3DES_ECB = 7;
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_3DES_CBC = 8;
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_3DES_CTR = 9;
inline constexpr uint32_t VIRTIO_CRYPTO_CIPHER_AES_XTS = 13;

inline constexpr uint32_t VIRTIO_CRYPTO_HASH_SHA1 = 2;

// Asymmetric ciphers.
inline constexpr uint32_t VIRTIO_CRYPTO_AKCIPHER_RSA = 1;
inline constexpr uint32_t VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PUBLIC = 1;
inline constexpr uint32_t VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PRIVATE = 2;
inline constexpr uint32_t VIRTIO_CRYPTO_RSA_RAW_PADDING = 0;
inline constexpr uint32_t VIRTIO_CRYPTO_RSA_PKCS1_PADDING = 1;
inline constexpr uint32_t VIRTIO_CRYPTO_RSA_MD5 = 4;
inline constexpr uint32_t VIRTIO_CRYPTO_RSA_SHA1 = 5;
inline constexpr uint32_t VIRTIO_CRYPTO_RSA_SHA256 = 6;
inline constexpr uint32_t VIRTIO_CRYPTO_RSA_SHA512 = 8;

enum : uint32_t {
    CRYPTODEV_BACKEND_ALG_SYM = 0,
    CRYPTODEV_BACKEND_ALG_ASYM = 1,
    CRYPTODEV_BACKEND_ALG__MAX = 2,
};

inline constexpr uint32_t CRYPTODEV_BACKEND_TYPE_BUILTIN = 1;
inline constexpr uint32_t CRYPTODEV_BACKEND_TYPE_VHOST_USER = 2;

/// One per queue, listed program-wide in creation order.
struct CryptodevBackendClient {
    uint32_t type = 0;
    std::string model;
    std::string name;  ///< Empty for none.
    std::string info_str;
    uint32_t queue_index = 0;
    int vring_enable = 0;  ///< A remembered vring-enable state, sent again when vhost starts.
    CryptodevBackendClient* next = nullptr;
};

struct CryptodevBackendPeers {
    std::array<CryptodevBackendClient*, MAX_CRYPTO_QUEUE_NUM> ccs{};
    uint32_t queues = 0;
};

/// The capabilities of a back end, which a device copies into its configuration space.
struct CryptodevCapabilities {
    uint32_t crypto_services = 0;
    uint32_t cipher_algo_l = 0;
    uint32_t cipher_algo_h = 0;
    uint32_t hash_algo = 0;
    uint32_t mac_algo_l = 0;
    uint32_t mac_algo_h = 0;
    uint32_t aead_algo = 0;
    uint32_t akcipher_algo = 0;
    uint32_t max_cipher_key_len = 0;
    uint32_t max_auth_key_len = 0;
    uint64_t max_size = 0;
};

struct CryptodevBackendConf : CryptodevCapabilities {
    CryptodevBackendPeers peers;
};

struct CryptodevBackendSymSessionInfo {
    uint32_t cipher_alg = 0;
    uint32_t key_len = 0;
    uint32_t hash_alg = 0;
    uint32_t hash_result_len = 0;
    uint32_t auth_key_len = 0;
    uint32_t add_len = 0;
    uint8_t op_type = 0;
    uint8_t direction = 0;  ///< 1 encrypts; anything else decrypts.
    uint8_t hash_mode = 0;
    uint8_t alg_chain_order = 0;
    uint8_t* cipher_key = nullptr;
    uint8_t* auth_key = nullptr;
};

// The vhost-user session message carries this record as it stands.
static_assert(sizeof(CryptodevBackendSymSessionInfo) == 48);

struct CryptodevBackendRsaPara {
    uint32_t padding_algo = 0;
    uint32_t hash_algo = 0;
};

struct CryptodevBackendAsymSessionInfo {
    uint32_t algo = 0;
    uint32_t keytype = 0;
    uint32_t keylen = 0;
    uint8_t* key = nullptr;
    CryptodevBackendRsaPara rsa;
};

struct CryptodevBackendSessionInfo {
    uint32_t op_code = 0;
    CryptodevBackendSymSessionInfo sym_sess_info;
    CryptodevBackendAsymSessionInfo asym_sess_info;
    uint64_t session_id = 0;  ///< Written by the back end on success.
};

/// The data pointers point into the bytes that the device stores right after the record.
struct CryptodevBackendSymOpInfo {
    uint32_t aad_len = 0;
    uint32_t iv_len = 0;
    uint32_t src_len = 0;
    uint32_t dst_len = 0;
    uint32_t digest_result_len = 0;
    uint32_t hash_start_src_offset = 0;
    uint32_t cipher_start_src_offset = 0;
    uint32_t len_to_hash = 0;
    uint32_t len_to_cipher = 0;
    uint8_t op_type = 0;
    uint8_t* iv = nullptr;
    uint8_t* src = nullptr;
    uint8_t* dst = nullptr;
    uint8_t* aad_data = nullptr;
    uint8_t* digest_result = nullptr;
};

struct CryptodevBackendAsymOpInfo {
    uint32_t src_len = 0;
    uint32_t dst_len = 0;  ///< Updated to the result's length.
    uint8_t* src = nullptr;
    uint8_t* dst = nullptr;
};

struct CryptodevBackendOpInfo {
    uint32_t algtype = 0;
    uint32_t op_code = 0;
    uint64_t session_id = 0;
    CryptodevBackendSymOpInfo* sym_op_info = nullptr;
    CryptodevBackendAsymOpInfo* asym_op_info = nullptr;
};

/// Gets the status (0 or negated) once, before or after the hook that took the request returns.
using CryptodevCompletionFunc = Callback<void(int status)>;

struct CryptodevBackend : Object {
    bool ready = false;
    bool is_used = false;
    bool completed = false;  ///< Its clients are made: "queues" no longer changes.
    CryptodevBackendConf conf;
};

struct CryptodevBackendClass : ObjectClass {
    void (*init)(CryptodevBackend* backend, Error** errp) = nullptr;
    void (*cleanup)(CryptodevBackend* backend, Error** errp) = nullptr;
    int (*create_session)(CryptodevBackend* backend, CryptodevBackendSessionInfo* sess_info, uint32_t queue_index,
                          CryptodevCompletionFunc cb) = nullptr;
    int (*close_session)(CryptodevBackend* backend, uint64_t session_id, uint32_t queue_index,
                         CryptodevCompletionFunc cb) = nullptr;
    int (*do_op)(CryptodevBackend* backend, CryptodevBackendOpInfo* op_info, uint32_t queue_index,
                 CryptodevCompletionFunc cb) = nullptr;
};

inline constexpr ObjectCast<CryptodevBackend> CRYPTODEV_BACKEND{TYPE_CRYPTODEV_BACKEND};
inline constexpr ClassCast<CryptodevBackendClass> CRYPTODEV_BACKEND_CLASS{TYPE_CRYPTODEV_BACKEND};
inline constexpr ClassOf<CryptodevBackendClass> CRYPTODEV_BACKEND_GET_CLASS{TYPE_CRYPTODEV_BACKEND};

/// A zeroed client with copies of both strings, appended to the program-wide list.
CryptodevBackendClient* cryptodev_backend_new_client(const char* model, const char* name);
void cryptodev_backend_free_client(CryptodevBackendClient* cc);
/// The first client in creation order, for tests and the monitor.
CryptodevBackendClient* cryptodev_backend_first_client();

void cryptodev_backend_cleanup(CryptodevBackend* backend, Error** errp);
/// The hook's result; -3 (not supported) for a class without the hook.
int cryptodev_backend_create_session(CryptodevBackend* backend, CryptodevBackendSessionInfo* sess_info,
                                     uint32_t queue_index, CryptodevCompletionFunc cb);
int cryptodev_backend_close_session(CryptodevBackend* backend, uint64_t session_id, uint32_t queue_index,
                                    CryptodevCompletionFunc cb);
int cryptodev_backend_crypto_operation(CryptodevBackend* backend, CryptodevBackendOpInfo* op_info, uint32_t queue_index,
                                       CryptodevCompletionFunc cb);

void cryptodev_backend_set_used(CryptodevBackend* backend, bool used);
bool cryptodev_backend_is_used(const CryptodevBackend* backend);
void cryptodev_backend_set_ready(CryptodevBackend* backend, bool ready);
bool cryptodev_backend_is_ready(const CryptodevBackend* backend);

}  // namespace zova
