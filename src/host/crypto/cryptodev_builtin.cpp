// "cryptodev-backend-builtin": runs the guest's crypto sessions in the program with the crypto layer. It has
// one queue, completes every request inside the hook, and keeps its sessions in a table indexed by their id.

#include <array>
#include <memory>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/zom/user_creatable.h"
#include "host/crypto/akcipher.h"
#include "host/crypto/cipher.h"
#include "host/crypto/cryptodev.h"

namespace zova {
namespace {

// Turns the guest's session parameters into cipher or RSA contexts and runs its data operations on
// them. Init insists on one queue, then publishes the client and the capability words and marks
// the back end ready; cleanup drops sessions and client and clears that mark. Creating a session
// maps the guest's algorithm numbers to the crypto layer's, fills the lowest free slot and returns
// its index as the id that later operations and the close must present. A hook that returns a
// negative status has not called the callback; one that returns 0 has passed the outcome, good or
// bad, to a callback if given.
inline constexpr char TYPE_CRYPTODEV_BUILTIN_MODEL[] = "cryptodev-builtin";
// Valid session ids run from 0 to 255; the hooks compare an id with this bound before they index
// the table.
constexpr uint32_t MAX_NUM_SESSIONS = 256;
/// The largest request: the largest signed 64-bit size less the operation record that precedes the data.
constexpr uint64_t CRYPTODEV_BUITLIN_MAX_REQUEST_SIZE = uint64_t(INT64_MAX) - 24;
constexpr uint32_t CRYPTODEV_BUITLIN_MAX_AUTH_KEY_LEN = 512;
// Equals the longest key that the AES choice below accepts, the 64 bytes of AES-256 in XTS mode.
constexpr uint32_t CRYPTODEV_BUITLIN_MAX_CIPHER_KEY_LEN = 64;

// Owns one crypto context: a session made here has either "cipher" or "akcipher" set and the other
// null, and the operation hook tells the two kinds apart by that. The destructor frees the
// context, so a copy would free it twice; sessions are therefore held by unique_ptr alone.
struct CryptodevBuiltinSession {
    ZCryptoCipher* cipher = nullptr;
    ZCryptoAkCipher* akcipher = nullptr;
    // Fixed when a cipher session is created and consulted for each of its operations. It stays 0
    // in an RSA session, where the operation code picks the work.
    uint8_t direction = 0;
    uint8_t op_type = 0;

    ~CryptodevBuiltinSession() {
        zcrypto_cipher_free(cipher);
        if (akcipher) {
            zcrypto_akcipher_free(akcipher);
        }
    }
};

struct CryptodevBackendBuiltin : CryptodevBackend {
    // A null slot is free. The index is the guest's session id, so a session must stay in its slot
    // until it is closed.
    std::array<std::unique_ptr<CryptodevBuiltinSession>, MAX_NUM_SESSIONS> sessions;
};

[[maybe_unused]] inline constexpr ObjectCast<CryptodevBackendBuiltin> CRYPTODEV_BACKEND_BUILTIN{
    TYPE_CRYPTODEV_BACKEND_BUILTIN};

void cryptodev_builtin_init(CryptodevBackendBuiltin* s, Error** errp) {
    // Checked before anything is changed, so a refused init leaves no client behind and the back
    // end not ready.
    if (s->conf.peers.queues != 1) {
        error_set_msg(errp, "Only support one queue in cryptdov-builtin backend");
        return;
    }
    // The client also joins the program-wide list, so cleanup has to release it through
    // cryptodev_backend_free_client.
    CryptodevBackendClient* cc = cryptodev_backend_new_client(TYPE_CRYPTODEV_BUILTIN_MODEL, nullptr);
    cc->info_str = "cryptodev-builtin0";
    cc->queue_index = 0;
    cc->type = CRYPTODEV_BACKEND_TYPE_BUILTIN;
    s->conf.peers.ccs[0] = cc;

    // Each word has the bit set whose position is the service or algorithm number: services 0, 1,
    // 2 and 4 give 0x17, and AES-CBC, number 3, gives 0x08.
    s->conf.crypto_services = 1u << VIRTIO_CRYPTO_SERVICE_CIPHER | 1u << VIRTIO_CRYPTO_SERVICE_HASH |
                              1u << VIRTIO_CRYPTO_SERVICE_MAC | 1u << VIRTIO_CRYPTO_SERVICE_AKCIPHER;
    s->conf.cipher_algo_l = 1u << VIRTIO_CRYPTO_CIPHER_AES_CBC;
    s->conf.hash_algo = 1u << VIRTIO_CRYPTO_HASH_SHA1;
    s->conf.akcipher_algo = 1u << VIRTIO_CRYPTO_AKCIPHER_RSA;
    s->conf.max_cipher_key_len = CRYPTODEV_BUITLIN_MAX_CIPHER_KEY_LEN;
    s->conf.max_auth_key_len = CRYPTODEV_BUITLIN_MAX_AUTH_KEY_LEN;
    s->conf.max_size = CRYPTODEV_BUITLIN_MAX_REQUEST_SIZE;
    // Comes last, so that the client and the capability words are in place once the back end
    // reports itself ready.
    cryptodev_backend_set_ready(s, true);
}

// Returns the lowest free index, or -1 when the table is full. With slots 0 and 2 taken it returns
// 1, so the id of a closed session is soon handed out again. Nothing is reserved: the caller must
// fill the slot before another search is made.
int cryptodev_builtin_get_unused_session_index(const CryptodevBackendBuiltin* s) {
    for (uint32_t i = 0; i < MAX_NUM_SESSIONS; i++) {
        if (!s->sessions[i]) {
            return int(i);
        }
    }
    return -1;
}

// Picks the AES variant from the key length in bytes, or returns -1 with an error. XTS uses two
// keys of equal size joined together, so its length is halved: 32 bytes mean AES-256 in CBC but
// AES-128 in XTS. Hence 16 and 24 are refused for XTS, and 64 is refused for the other modes.
int cryptodev_builtin_get_aes_algo(uint32_t key_len, int mode, Error** errp) {
    const bool xts = mode == int(ZCRYPTO_CIPHER_MODE_XTS);
    if (key_len == 16 && !xts) {
        return int(ZCRYPTO_CIPHER_ALG_AES_128);
    }
    if (key_len == 24 && !xts) {
        return int(ZCRYPTO_CIPHER_ALG_AES_192);
    }
    if (key_len == 32) {
        return int(xts ? ZCRYPTO_CIPHER_ALG_AES_128 : ZCRYPTO_CIPHER_ALG_AES_256);
    }
    if (key_len == 64 && xts) {
        return int(ZCRYPTO_CIPHER_ALG_AES_256);
    }
    error_set_msg(errp, "Unsupported key length :%u", key_len);
    return -1;
}

// Returns the index of the new session, or -1 with the table unchanged.
int cryptodev_builtin_create_cipher_session(CryptodevBackendBuiltin* s, const CryptodevBackendSymSessionInfo* sess,
                                            Error** errp) {
    if (sess->op_type != VIRTIO_CRYPTO_SYM_OP_CIPHER) {
        error_set_msg(errp, "Unsupported optype :%u", sess->op_type);
        return -1;
    }
    // Looked up before the cipher is made, so a full table leaves no cipher to free.
    const int index = cryptodev_builtin_get_unused_session_index(s);
    if (index < 0) {
        error_set_msg(errp, "Total number of sessions created exceeds %u", MAX_NUM_SESSIONS);
        return -1;
    }
    int algo = -1;
    ZCryptoCipherMode mode = ZCRYPTO_CIPHER_MODE_ECB;
    switch (sess->cipher_alg) {
    case VIRTIO_CRYPTO_CIPHER_AES_ECB:
    case VIRTIO_CRYPTO_CIPHER_AES_CBC:
    case VIRTIO_CRYPTO_CIPHER_AES_CTR:
    case VIRTIO_CRYPTO_CIPHER_AES_XTS:
        // The last arm stands for XTS by elimination, so a new case label above needs its own arm
        // here or it would run as XTS.
        mode = sess->cipher_alg == VIRTIO_CRYPTO_CIPHER_AES_ECB   ? ZCRYPTO_CIPHER_MODE_ECB
               : sess->cipher_alg == VIRTIO_CRYPTO_CIPHER_AES_CBC ? ZCRYPTO_CIPHER_MODE_CBC
               : sess->cipher_alg == VIRTIO_CRYPTO_CIPHER_AES_CTR ? ZCRYPTO_CIPHER_MODE_CTR
                                                                  : ZCRYPTO_CIPHER_MODE_XTS;
        algo = cryptodev_builtin_get_aes_algo(sess->key_len, int(mode), errp);
        if (algo < 0) {
            return -1;
        }
        break;
    case VIRTIO_CRYPTO_CIPHER_3DES_ECB:
    case VIRTIO_CRYPTO_CIPHER_3DES_CBC:
    case VIRTIO_CRYPTO_CIPHER_3DES_CTR:
        mode = sess->cipher_alg == VIRTIO_CRYPTO_CIPHER_3DES_ECB   ? ZCRYPTO_CIPHER_MODE_ECB
               : sess->cipher_alg == VIRTIO_CRYPTO_CIPHER_3DES_CBC ? ZCRYPTO_CIPHER_MODE_CBC
                                                                   : ZCRYPTO_CIPHER_MODE_CTR;
        // One algorithm serves all three modes; unlike AES, the key length plays no part in the
        // choice.
        algo = int(ZCRYPTO_CIPHER_ALG_3DES);
        break;
    default: error_set_msg(errp, "Unsupported cipher alg :%u", sess->cipher_alg); return -1;
    }
    ZCryptoCipher* cipher =
        zcrypto_cipher_new(ZCryptoCipherAlgorithm(algo), mode, sess->cipher_key, sess->key_len, errp);
    if (!cipher) {
        return -1;
    }
    // From here the session's destructor is responsible for the cipher. The slot is filled only
    // with a complete session.
    auto session = std::make_unique<CryptodevBuiltinSession>();
    session->cipher = cipher;
    session->direction = sess->direction;
    session->op_type = sess->op_type;
    s->sessions[size_t(index)] = std::move(session);
    return index;
}

// Maps the guest's hash number to the crypto layer's. The result is an int so that -1 can signal
// an unsupported number.
int cryptodev_builtin_get_rsa_hash_algo(uint32_t virtio_rsa_hash, Error** errp) {
    switch (virtio_rsa_hash) {
    case VIRTIO_CRYPTO_RSA_MD5: return int(ZCRYPTO_HASH_ALG_MD5);
    case VIRTIO_CRYPTO_RSA_SHA1: return int(ZCRYPTO_HASH_ALG_SHA1);
    case VIRTIO_CRYPTO_RSA_SHA256: return int(ZCRYPTO_HASH_ALG_SHA256);
    case VIRTIO_CRYPTO_RSA_SHA512: return int(ZCRYPTO_HASH_ALG_SHA512);
    default: error_set_msg(errp, "Unsupported rsa hash algo: %d", int(virtio_rsa_hash)); return -1;
    }
}

// Fills "opt" from the guest's padding and hash numbers; returns 0, or -1 with an error. The hash
// number counts only for PKCS#1 padding. With raw padding it is not looked at, so even an unknown
// number passes.
int cryptodev_builtin_set_rsa_options(uint32_t virtio_padding_algo, uint32_t virtio_hash_algo,
                                      ZCryptoAkCipherOptionsRSA* opt, Error** errp) {
    if (virtio_padding_algo == VIRTIO_CRYPTO_RSA_PKCS1_PADDING) {
        const int hash_alg = cryptodev_builtin_get_rsa_hash_algo(virtio_hash_algo, errp);
        if (hash_alg < 0) {
            return -1;
        }
        opt->hash_alg = ZCryptoHashAlgorithm(hash_alg);
        opt->padding_alg = ZCRYPTO_RSA_PADDING_ALG_PKCS1;
        return 0;
    }
    if (virtio_padding_algo == VIRTIO_CRYPTO_RSA_RAW_PADDING) {
        opt->padding_alg = ZCRYPTO_RSA_PADDING_ALG_RAW;
        return 0;
    }
    error_set_msg(errp, "Unsupported rsa padding algo: %d", int(virtio_padding_algo));
    return -1;
}

// Follows the same contract as the cipher variant: a slot index, or -1 with the table unchanged.
// Algorithm, padding, hash and key type are all settled before a slot is sought or a key is handed
// over.
int cryptodev_builtin_create_akcipher_session(CryptodevBackendBuiltin* s, const CryptodevBackendAsymSessionInfo* sess,
                                              Error** errp) {
    ZCryptoAkCipherOptions opts;
    if (sess->algo != VIRTIO_CRYPTO_AKCIPHER_RSA) {
        error_set_msg(errp, "Unsupported akcipher alg %u", sess->algo);
        return -1;
    }
    opts.alg = ZCRYPTO_AKCIPHER_ALG_RSA;
    // Makes the RSA options the active member of "opts". The reference points into it, so the call
    // below writes straight into what zcrypto_akcipher_new receives.
    auto& rsa = opts.u.emplace<ZCryptoAkCipherOptionsRSA>();
    if (cryptodev_builtin_set_rsa_options(sess->rsa.padding_algo, sess->rsa.hash_algo, &rsa, errp) != 0) {
        return -1;
    }
    ZCryptoAkCipherKeyType type;
    switch (sess->keytype) {
    case VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PUBLIC: type = ZCRYPTO_AKCIPHER_KEY_TYPE_PUBLIC; break;
    case VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PRIVATE: type = ZCRYPTO_AKCIPHER_KEY_TYPE_PRIVATE; break;
    default: error_set_msg(errp, "Unsupported akcipher keytype %u", sess->keytype); return -1;
    }
    const int index = cryptodev_builtin_get_unused_session_index(s);
    if (index < 0) {
        error_set_msg(errp, "Total number of sessions created exceeds %u", MAX_NUM_SESSIONS);
        return -1;
    }
    ZCryptoAkCipher* akcipher = zcrypto_akcipher_new(opts, type, sess->key, sess->keylen, errp);
    if (!akcipher) {
        return -1;
    }
    auto session = std::make_unique<CryptodevBuiltinSession>();
    session->akcipher = akcipher;
    s->sessions[size_t(index)] = std::move(session);
    return index;
}

// Creates a session of either kind and writes its id to "sess_info" on success. The queue index is
// ignored, as there is one queue.
int cryptodev_builtin_create_session(CryptodevBackendBuiltin* s, CryptodevBackendSessionInfo* sess_info, uint32_t,
                                     CryptodevCompletionFunc cb) {
    LocalError err;
    int index;
    switch (sess_info->op_code) {
    case VIRTIO_CRYPTO_CIPHER_CREATE_SESSION:
        index = cryptodev_builtin_create_cipher_session(s, &sess_info->sym_sess_info, err.out());
        break;
    case VIRTIO_CRYPTO_AKCIPHER_CREATE_SESSION:
        index = cryptodev_builtin_create_akcipher_session(s, &sess_info->asym_sess_info, err.out());
        break;
    // Refused before any work: the caller learns of it from the return value alone, and the
    // callback is not called.
    default: error_report_msg("Unsupported opcode :%u", sess_info->op_code); return -VIRTIO_CRYPTO_NOTSUPP;
    }
    // Every failed creation, from a bad key length to a full table, reaches the callback as this
    // one status; the detail goes only to the log.
    int status = -VIRTIO_CRYPTO_ERR;
    if (index >= 0) {
        sess_info->session_id = uint64_t(index);
        status = VIRTIO_CRYPTO_OK;
    }
    if (err) {
        // The session's parameters are the guest's, and a driver can ask for such sessions without end.
        log_guest_error("cryptodev_builtin_create_session: %s\n", err.message());
    }
    if (cb) {
        cb(status);
    }
    // 0 means that the request was taken, not that it succeeded; the callback's status tells that.
    return 0;
}

int cryptodev_builtin_close_session(CryptodevBackendBuiltin* s, uint64_t session_id, uint32_t,
                                    CryptodevCompletionFunc cb) {
    // The range test must come first, since the id is a 64-bit guest value: 256 or more would
    // index past the table. The callback is not called on this path.
    if (session_id >= MAX_NUM_SESSIONS || !s->sessions[session_id]) {
        // An id that names no open session leaves the table alone.
        return -VIRTIO_CRYPTO_INVSESS;
    }
    // Frees the crypto context and the slot before the callback runs, so a session created from
    // there may get the same id.
    s->sessions[session_id].reset();
    if (cb) {
        cb(VIRTIO_CRYPTO_OK);
    }
    return 0;
}

// Runs one cipher request on the session's context and returns 0 or a negated status. The caller
// has made sure that the session has a cipher.
int cryptodev_builtin_sym_operation(CryptodevBuiltinSession* sess, CryptodevBackendSymOpInfo* op_info, Error** errp) {
    if (op_info->op_type == VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING) {
        error_set_msg(errp, "Algorithm chain is unsupported for cryptdoev-builtin");
        return -VIRTIO_CRYPTO_NOTSUPP;
    }
    // A request without an IV skips the call and leaves the cipher's IV state as it is.
    if (op_info->iv_len > 0 && zcrypto_cipher_setiv(sess->cipher, op_info->iv, op_info->iv_len, errp) < 0) {
        return -VIRTIO_CRYPTO_ERR;
    }
    int ret;
    // The direction given at creation decides, not the request's operation code. Any value other
    // than 1 decrypts.
    if (sess->direction == VIRTIO_CRYPTO_OP_ENCRYPT) {
        ret = zcrypto_cipher_encrypt(sess->cipher, op_info->src, op_info->dst, op_info->src_len, errp);
    } else {
        ret = zcrypto_cipher_decrypt(sess->cipher, op_info->src, op_info->dst, op_info->src_len, errp);
    }
    return ret < 0 ? -VIRTIO_CRYPTO_ERR : VIRTIO_CRYPTO_OK;
}

// Runs one RSA request, chosen by its operation code, and returns 0 or a negated status. On
// success "dst_len" changes from the room available to the bytes produced.
int cryptodev_builtin_asym_operation(CryptodevBuiltinSession* sess, uint32_t op_code,
                                     CryptodevBackendAsymOpInfo* op_info, Error** errp) {
    int ret;
    switch (op_code) {
    case VIRTIO_CRYPTO_AKCIPHER_ENCRYPT:
        ret = zcrypto_akcipher_encrypt(sess->akcipher, op_info->src, op_info->src_len, op_info->dst, op_info->dst_len,
                                       errp);
        break;
    case VIRTIO_CRYPTO_AKCIPHER_DECRYPT:
        ret = zcrypto_akcipher_decrypt(sess->akcipher, op_info->src, op_info->src_len, op_info->dst, op_info->dst_len,
                                       errp);
        break;
    case VIRTIO_CRYPTO_AKCIPHER_SIGN:
        ret =
            zcrypto_akcipher_sign(sess->akcipher, op_info->src, op_info->src_len, op_info->dst, op_info->dst_len, errp);
        break;
    case VIRTIO_CRYPTO_AKCIPHER_VERIFY:
        ret = zcrypto_akcipher_verify(sess->akcipher, op_info->src, op_info->src_len, op_info->dst, op_info->dst_len,
                                      errp);
        break;
    // Sets no error, so the status is the only sign and nothing is logged.
    default: return -VIRTIO_CRYPTO_ERR;
    }
    if (ret < 0) {
        // A failed verification gets a status of its own, so the guest can tell a rejected
        // signature from a failed operation.
        return op_code == VIRTIO_CRYPTO_AKCIPHER_VERIFY ? -VIRTIO_CRYPTO_KEY_REJECTED : -VIRTIO_CRYPTO_ERR;
    }
    // A verification returns 0 and no data.
    if (uint32_t(ret) > op_info->dst_len) {
        error_set_msg(errp, "dst buffer too short");
        return -VIRTIO_CRYPTO_ERR;
    }
    // A signature of 256 bytes in a 512-byte buffer sets this to 256; a verification sets it to 0.
    op_info->dst_len = uint32_t(ret);
    return VIRTIO_CRYPTO_OK;
}

// Finds the session, runs the request and reports its status through the callback. An unknown id
// is instead refused by the return value, without a callback.
int cryptodev_builtin_operation(CryptodevBackendBuiltin* s, CryptodevBackendOpInfo* op_info, uint32_t,
                                CryptodevCompletionFunc cb) {
    if (op_info->session_id >= MAX_NUM_SESSIONS || !s->sessions[op_info->session_id]) {
        log_guest_error("cryptodev_builtin_operation: Cannot find a valid session id: %lu\n",
                        static_cast<unsigned long>(op_info->session_id));
        return -VIRTIO_CRYPTO_INVSESS;
    }
    CryptodevBuiltinSession* sess = s->sessions[op_info->session_id].get();
    LocalError err;
    int status;
    // The request's kind must match the session's. An RSA request on a cipher session ends in an
    // error status below instead of reaching a null "akcipher".
    if (op_info->algtype == CRYPTODEV_BACKEND_ALG_SYM && sess->cipher) {
        status = cryptodev_builtin_sym_operation(sess, op_info->sym_op_info, err.out());
    } else if (op_info->algtype == CRYPTODEV_BACKEND_ALG_ASYM && sess->akcipher) {
        status = cryptodev_builtin_asym_operation(sess, op_info->op_code, op_info->asym_op_info, err.out());
    } else {
        status = -VIRTIO_CRYPTO_ERR;
    }
    if (err) {
        log_guest_error("cryptodev_builtin_operation: %s\n", err.message());
    }
    if (cb) {
        // Called last, with "sess" no longer needed, because the callback could close this very
        // session.
        cb(status);
    }
    return 0;
}

// Releases what init and the guest's requests built up. Sessions the guest never closed are freed
// here.
void cryptodev_builtin_cleanup(CryptodevBackendBuiltin* s, Error**) {
    for (auto& session : s->sessions) {
        session.reset();
    }
    // The second bound keeps the index within the array of clients, whatever "queues" holds.
    for (uint32_t i = 0; i < s->conf.peers.queues && i < MAX_CRYPTO_QUEUE_NUM; i++) {
        cryptodev_backend_free_client(s->conf.peers.ccs[i]);
        s->conf.peers.ccs[i] = nullptr;
    }
    cryptodev_backend_set_ready(s, false);
}

// The functions above take the derived back end while the class slots are declared with the base
// type; hook<> bridges the two.
void cryptodev_builtin_class_init(CryptodevBackendClass* k) {
    k->init = hook<cryptodev_builtin_init>;
    k->cleanup = hook<cryptodev_builtin_cleanup>;
    k->create_session = hook<cryptodev_builtin_create_session>;
    k->close_session = hook<cryptodev_builtin_close_session>;
    k->do_op = hook<cryptodev_builtin_operation>;
}

const TypeRegistration<CryptodevBackendBuiltin> cryptodev_builtin_type{{
    .name = TYPE_CRYPTODEV_BACKEND_BUILTIN,
    .parent = TYPE_CRYPTODEV_BACKEND,
    .class_init = hook<cryptodev_builtin_class_init>,
}};

}  // namespace
}  // namespace zova
