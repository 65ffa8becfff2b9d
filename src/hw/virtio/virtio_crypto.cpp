// "virtio-crypto-device": parses the guest's control and data requests into the crypto back end's session and
// operation records and answers them from the back end's completions, which may come later. A vhost-user back
// end can take over the data queues.

#include "hw/virtio/virtio_crypto.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/iovec.h"
#include "base/util/log.h"
#include "base/zom/property.h"
#include "host/crypto/cipher.h"
#include "hw/virtio/cryptodev_vhost.h"
#include "machine/device/properties.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Serves data queues, numbered from 0, and one control queue after them. A control request becomes
// a VirtioCryptoSessionReq and a data request a VirtioCryptoReq; each owns its queue element until
// a completion answers the guest and frees the request. Once the back end has accepted a request,
// the submitting code must not touch it, since the completion may already have run; if the call
// returns a negative value, the submitter runs the completion itself. Sessions that the back end
// granted are kept in VirtioCrypto::sessions, so that reset and unrealize can close them.
constexpr unsigned VIRTIO_CRYPTO_QUEUE_SIZE = 1024;
/// Every control and data request starts with a header of this size.
constexpr size_t VIRTIO_CRYPTO_HDR_SIZE = 72;
/// The answer to a create-session request.
constexpr size_t VIRTIO_CRYPTO_SESSION_INPUT_SIZE = 16;

/// The most that one data request may make the device allocate and copy, and the back end run over, within one
/// notify: the buffers' lengths do not bound it, since a chain can map the same RAM any number of times. A request
/// above it is answered with an error; drivers send a few pages at a time.
constexpr uint64_t VIRTIO_CRYPTO_MAX_REQUEST = 16 << 20;
/// The same for the key of an asymmetric session, which is far larger than any key the back ends parse.
constexpr uint32_t VIRTIO_CRYPTO_MAX_ASYM_KEY = 64 << 10;

/// How parsing a request ended, apart from success.
enum ParseResult { PARSE_OK = 0, PARSE_FATAL = -1, PARSE_NOTSUPP = -2, PARSE_ERROR = -3 };

/// The bytes the guest gave, read from front to back.
struct OutCursor {
    // These are copies of the segment descriptors, not of the bytes. The bytes are read from guest
    // memory when take() runs, and the guest may change them afterwards, so checks must use the
    // copy that take() made.
    std::vector<iovec> iov;
    size_t offset = 0;

    /// The number of bytes copied; fewer than `len` when the buffers end first.
    size_t remaining() const { return iov_total_length(iov) - std::min(offset, iov_total_length(iov)); }

    // Advances by what was really copied, so successive calls read adjoining parts. Callers
    // compare the result with `len` to detect buffers that end too soon.
    size_t take(void* buf, size_t len) {
        const size_t n = iov_to_buf_full(iov, offset, buf, len);
        offset += n;
        return n;
    }
};

// The pointers in `info` lead into `data`, so the vector must not be resized once they are set.
// Moving the unique_ptr that holds the record is fine, since the record stays where it is.
struct SymOpRecord {
    CryptodevBackendSymOpInfo info;
    std::vector<uint8_t> data;  ///< iv, aad, src, dst and digest, in that order.

    // Wipes input, result and digest alike. It runs when the request is freed, which is after the
    // result was copied to the guest.
    ~SymOpRecord() { zcrypto_memzero(data.data(), data.size()); }
};

// `info.src` and `info.dst` point into the two vectors, which therefore keep their size while the
// back end works on them.
struct AsymOpRecord {
    CryptodevBackendAsymOpInfo info;
    std::vector<uint8_t> src;
    std::vector<uint8_t> dst;
};

/// What a data request needs besides its element.
struct VirtioCryptoReqState {
    VirtioCrypto* vcrypto = nullptr;
    VirtQueue* vq = nullptr;
    uint32_t flags = CRYPTODEV_BACKEND_ALG__MAX;  ///< The algorithm type; none yet.
    // Its address is given to the back end, so it must live until the completion has run.
    CryptodevBackendOpInfo op_info;
    std::unique_ptr<SymOpRecord> sym;
    std::unique_ptr<AsymOpRecord> asym;
    std::vector<iovec> in_iov;  ///< The writable buffers without the status byte.
    unsigned in_num = 0;
    size_t in_len = 0;      ///< All of the writable bytes, the status byte at their end included.
    uint32_t data_in = 0;   ///< What was written of them ahead of the status byte.
    uint8_t* in = nullptr;  ///< The status byte.
};

// `elem` must stay the first member: virtqueue_pop allocates room for the whole struct and returns
// it as an element, which virtio_crypto_init_request casts back.
struct VirtioCryptoReq {
    VirtQueueElement elem;
    VirtioCryptoReqState st;
};

// Unlike a data request, this is allocated apart from its element, so both have to be freed. The
// key pointers in `info` lead into the vectors here, which keeps the keys in place until the
// completion.
struct VirtioCryptoSessionReqState {
    VirtioCrypto* vcrypto = nullptr;
    VirtQueue* vq = nullptr;
    VirtQueueElement* elem = nullptr;
    uint32_t queue_id = 0;
    uint64_t session_id = 0;  ///< The session a destroy request names.
    CryptodevBackendSessionInfo info;
    std::vector<uint8_t> cipher_key;
    std::vector<uint8_t> auth_key;
    std::vector<uint8_t> key;
};

using VirtioCryptoSessionReq = VirtioCryptoSessionReqState;

// The offset counts from the pointer given, which is either the header or its body 16 bytes in.
// With a 72-byte header, the last 32-bit field starts at header offset 68 or body offset 52.
uint32_t rd32(const uint8_t* hdr, size_t offset) { return load_le<uint32_t>(hdr + offset); }
uint64_t rd64(const uint8_t* hdr, size_t offset) { return load_le<uint64_t>(hdr + offset); }

// ---- Control queue ----

void session_req_free(VirtioCryptoSessionReq* sreq) {
    // Keys are wiped before their vectors are released. Only create requests come this way;
    // destroy requests and unsupported opcodes free the element and the record directly.
    switch (sreq->info.op_code) {
    case VIRTIO_CRYPTO_CIPHER_CREATE_SESSION:
        zcrypto_memzero(sreq->cipher_key.data(), sreq->cipher_key.size());
        zcrypto_memzero(sreq->auth_key.data(), sreq->auth_key.size());
        break;
    case VIRTIO_CRYPTO_AKCIPHER_CREATE_SESSION: zcrypto_memzero(sreq->key.data(), sreq->key.size()); break;
    default: error_report_msg("Unknown opcode: %u", sreq->info.op_code); break;
    }
    virtqueue_element_free(sreq->elem);
    delete sreq;
}

// Takes ownership of `sreq` and frees it on every path. It is called by the back end with its
// result, or by virtio_crypto_handle_ctrl when the request failed before the back end accepted it.
void virtio_crypto_create_session_completion(VirtioCryptoSessionReq* sreq, int ret) {
    VirtioCrypto* vcrypto = sreq->vcrypto;
    VirtQueueElement* elem = sreq->elem;
    if (ret == -EFAULT) {
        // The request was malformed and the device is broken.
        virtqueue_detach_element(sreq->vq, elem, 0);
        session_req_free(sreq);
        return;
    }
    uint8_t input[VIRTIO_CRYPTO_SESSION_INPUT_SIZE] = {};
    uint32_t status;
    if (ret == -VIRTIO_CRYPTO_NOTSUPP) {
        status = VIRTIO_CRYPTO_NOTSUPP;
    } else if (ret == -VIRTIO_CRYPTO_KEY_REJECTED) {
        status = VIRTIO_CRYPTO_KEY_REJECTED;
    } else if (ret != 0) {
        // Other failures share this status, among them the -1 given for a key that is too long or
        // for a queue that does not exist.
        status = VIRTIO_CRYPTO_ERR;
    } else {
        status = VIRTIO_CRYPTO_OK;
        // The 16-byte answer holds the session id in bytes 0 to 7 and the status in bytes 8 to 11;
        // the rest stays zero. On failure the id is zero too.
        store_le<uint64_t>(input, sreq->info.session_id);
        // Recorded before the answer is written: even if the guest's buffer turns out too short,
        // the session exists in the back end and must be closed at reset. The queue is part of the
        // entry because closing needs both numbers.
        vcrypto->sessions.insert({sreq->queue_id, sreq->info.session_id});
    }
    store_le<uint32_t>(input + 8, status);
    const size_t s = iov_from_buf_full(std::span(elem->in_segments, elem->in_num), 0, input, sizeof input);
    // Without room for the whole answer the device is marked broken and the element is given back
    // unused, with no notification.
    if (s != sizeof input) {
        virtio_error(vcrypto, "virtio-crypto input incorrect");
        virtqueue_detach_element(sreq->vq, elem, 0);
    } else {
        virtqueue_push(sreq->vq, elem, sizeof input);
        virtio_notify(vcrypto, sreq->vq);
    }
    session_req_free(sreq);
}

void virtio_crypto_destroy_session_completion(VirtioCryptoSessionReq* sreq, int ret) {
    VirtioCrypto* vcrypto = sreq->vcrypto;
    VirtQueueElement* elem = sreq->elem;
    // The answer to a destroy request is a single byte, and here every failure becomes the same
    // status.
    const uint8_t status = ret < 0 ? VIRTIO_CRYPTO_ERR : VIRTIO_CRYPTO_OK;
    // A session that failed to close stays in the set, so the next reset or unrealize tries it
    // again.
    if (ret >= 0) {
        vcrypto->sessions.erase({sreq->queue_id, sreq->session_id});
    }
    const size_t s = iov_from_buf_full(std::span(elem->in_segments, elem->in_num), 0, &status, 1);
    if (s != 1) {
        virtio_error(vcrypto, "virtio-crypto status incorrect");
        virtqueue_detach_element(sreq->vq, elem, 0);
    } else {
        virtqueue_push(sreq->vq, elem, 1);
        virtio_notify(vcrypto, sreq->vq);
    }
    // The destroy codes own no keys.
    virtqueue_element_free(sreq->elem);
    delete sreq;
}

/// Reads algorithm, key length, direction and the key. 0, -1 for a key the back end cannot take, or -EFAULT.
int virtio_crypto_cipher_session_helper(VirtioCrypto* vcrypto, const uint8_t* cipher_para,
                                        CryptodevBackendSymSessionInfo* info, std::vector<uint8_t>* key,
                                        OutCursor* cur) {
    // Three 32-bit fields are read at offsets 0, 4 and 8 from `cipher_para`. The caller picks the
    // start, since plain cipher and chained requests place them differently.
    info->cipher_alg = rd32(cipher_para, 0);
    info->key_len = rd32(cipher_para, 4);
    info->direction = uint8_t(rd32(cipher_para, 8));
    // Checked before the key is allocated, so the guest's length cannot size the vector beyond the
    // limit. This yields -1 and an error answer, while a key missing from the buffers yields
    // -EFAULT and a broken device.
    if (info->key_len > vcrypto->conf.max_cipher_key_len) {
        log_guest_error("virtio-crypto length of cipher key is too big: %u", info->key_len);
        return -1;
    }
    // A zero length is accepted and leaves the key pointer as it was.
    if (info->key_len > 0) {
        key->assign(info->key_len, 0);
        if (cur->take(key->data(), info->key_len) != info->key_len) {
            virtio_error(vcrypto, "virtio-crypto cipher key incorrect");
            return -EFAULT;
        }
        info->cipher_key = key->data();
    }
    return 0;
}

// Fills the symmetric session record and passes it to the back end. A negative return means that
// `sreq` is still the caller's to complete; otherwise the completion owns it and it may already be
// gone.
int virtio_crypto_create_sym_session(VirtioCrypto* vcrypto, const uint8_t* hdr, VirtioCryptoSessionReq* sreq,
                                     uint32_t queue_id, OutCursor* cur) {
    CryptodevBackendSymSessionInfo* info = &sreq->info.sym_sess_info;
    const uint8_t* body = hdr + 16;
    // The operation type sits at header offset 64, behind the parameters, and decides how the body
    // before it is read.
    info->op_type = uint8_t(rd32(hdr, 64));
    int ret;
    if (info->op_type == VIRTIO_CRYPTO_SYM_OP_CIPHER) {
        ret = virtio_crypto_cipher_session_helper(vcrypto, body, info, &sreq->cipher_key, cur);
        if (ret < 0) {
            return ret;
        }
    } else if (info->op_type == VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING) {
        // In a chained request the chain order and hash mode come first, so the cipher fields
        // start 8 bytes into the body: algorithm at header offset 24, key length at 28, direction
        // at 32.
        ret = virtio_crypto_cipher_session_helper(vcrypto, body + 8, info, &sreq->cipher_key, cur);
        if (ret < 0) {
            return ret;
        }
        info->alg_chain_order = uint8_t(rd32(body, 0));
        info->add_len = rd32(body, 40);
        info->hash_mode = uint8_t(rd32(body, 4));
        if (info->hash_mode == VIRTIO_CRYPTO_SYM_HASH_MODE_AUTH) {
            info->hash_alg = rd32(body, 24);
            info->hash_result_len = rd32(body, 28);
            info->auth_key_len = rd32(body, 32);
            // The same rule as for the cipher key: too long is refused with -1 before anything is
            // allocated.
            if (info->auth_key_len > vcrypto->conf.max_auth_key_len) {
                log_guest_error("virtio-crypto length of auth key is too big: %u", info->auth_key_len);
                return -1;
            }
            if (info->auth_key_len > 0) {
                sreq->auth_key.assign(info->auth_key_len, 0);
                // The authentication key follows the cipher key in the guest's buffers. The cursor
                // already stands behind the cipher key, so the two reads must keep this order.
                if (cur->take(sreq->auth_key.data(), info->auth_key_len) != info->auth_key_len) {
                    virtio_error(vcrypto, "virtio-crypto authenticated key incorrect");
                    return -EFAULT;
                }
                info->auth_key = sreq->auth_key.data();
            }
        } else if (info->hash_mode == VIRTIO_CRYPTO_SYM_HASH_MODE_PLAIN) {
            // A plain hash has an algorithm and a result length but no key, so nothing more is
            // read from the buffers.
            info->hash_alg = rd32(body, 24);
            info->hash_result_len = rd32(body, 28);
        } else {
            log_guest_error("unsupported hash mode");
            return -VIRTIO_CRYPTO_NOTSUPP;
        }
    } else {
        log_guest_error("unsupported cipher op_type: VIRTIO_CRYPTO_SYM_OP_NONE");
        return -VIRTIO_CRYPTO_NOTSUPP;
    }
    // The back end must not both return a negative value and run the completion: the caller
    // completes on a negative value, and the request would be freed twice.
    return cryptodev_backend_create_session(vcrypto->cryptodev, &sreq->info, queue_id,
                                            {virtio_crypto_create_session_completion, sreq});
}

// The asymmetric counterpart of virtio_crypto_create_sym_session, with the same return rule. The
// key follows the header in the guest's buffers.
int virtio_crypto_create_asym_session(VirtioCrypto* vcrypto, const uint8_t* hdr, VirtioCryptoSessionReq* sreq,
                                      uint32_t queue_id, OutCursor* cur) {
    CryptodevBackendAsymSessionInfo* info = &sreq->info.asym_sess_info;
    const uint8_t* body = hdr + 16;
    info->algo = rd32(body, 0);
    info->keytype = rd32(body, 4);
    info->keylen = rd32(body, 8);
    if (info->keytype != VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PUBLIC &&
        info->keytype != VIRTIO_CRYPTO_AKCIPHER_KEY_TYPE_PRIVATE) {
        log_guest_error("unsupported asym keytype: %d", int(info->keytype));
        return -VIRTIO_CRYPTO_NOTSUPP;
    }
    if (info->keylen > vcrypto->conf.max_size) {
        log_guest_error("virtio-crypto length of asym key is too big: %u", info->keylen);
        return -1;
    }
    if (info->keylen) {
        // Compared with what the guest really supplied before allocating. A length of 100000 with
        // 50000 bytes readable breaks the device; with 200000 readable it passes here and is
        // refused by the next check with an ordinary error answer.
        if (info->keylen > cur->remaining()) {
            virtio_error(vcrypto, "virtio-crypto asym key incorrect");
            return -EFAULT;
        }
        if (info->keylen > VIRTIO_CRYPTO_MAX_ASYM_KEY) {
            log_guest_error("virtio-crypto length of asym key is too big: %u", info->keylen);
            return -1;
        }
        sreq->key.assign(info->keylen, 0);
        if (cur->take(sreq->key.data(), info->keylen) != info->keylen) {
            virtio_error(vcrypto, "virtio-crypto asym key incorrect");
            return -EFAULT;
        }
        info->key = sreq->key.data();
    }
    // Checked after the key was read; the failed completion wipes that key. The two fields below
    // are read as RSA parameters, so they are filled in for that algorithm alone.
    if (info->algo != VIRTIO_CRYPTO_AKCIPHER_RSA) {
        return -1;
    }
    info->rsa.padding_algo = rd32(body, 12);
    info->rsa.hash_algo = rd32(body, 16);
    return cryptodev_backend_create_session(vcrypto->cryptodev, &sreq->info, queue_id,
                                            {virtio_crypto_create_session_completion, sreq});
}

// Takes requests until the ring is empty, the limit is reached or one lacks its buffers or header.
// Requests that are refused for other reasons are answered, and the loop goes on to the next.
void virtio_crypto_handle_ctrl(VirtIODevice* vdev, VirtQueue* vq) {
    auto* vcrypto = VIRTIO_CRYPTO(vdev);
    // At most a ring's worth per notification; the rest is taken up later.
    const int limit = virtio_queue_get_num(vdev, virtio_get_queue_index(vq));
    for (int taken = 0;; taken++) {
        if (taken == limit) {
            if (!virtio_queue_empty(vq)) {
                virtio_queue_notify_later(vdev, vq);
            }
            break;
        }
        VirtQueueElement* elem = virtqueue_pop(vq, sizeof(VirtQueueElement));
        if (!elem) {
            break;
        }
        // An answer needs at least one writable buffer and the request at least one readable one.
        // Without them nothing can be reported to the guest, so the element is detached and the
        // loop stops.
        if (elem->out_num < 1 || elem->in_num < 1) {
            virtio_error(vdev, "virtio-crypto ctrl missing headers");
            virtqueue_detach_element(vq, elem, 0);
            virtqueue_element_free(elem);
            break;
        }
        OutCursor cur;
        cur.iov.assign(elem->out_segments, elem->out_segments + elem->out_num);
        // The header is parsed from this local copy, so later changes by the guest to its buffers
        // do not affect the fields.
        uint8_t hdr[VIRTIO_CRYPTO_HDR_SIZE];
        if (cur.take(hdr, sizeof hdr) != sizeof hdr) {
            virtio_error(vdev, "virtio-crypto request ctrl_hdr too short");
            virtqueue_detach_element(vq, elem, 0);
            virtqueue_element_free(elem);
            break;
        }
        const uint32_t opcode = rd32(hdr, 0);
        const uint32_t queue_id = rd32(hdr, 12);

        auto* sreq = new VirtioCryptoSessionReq;
        sreq->vcrypto = vcrypto;
        sreq->vq = vq;
        sreq->elem = elem;
        sreq->queue_id = queue_id;
        sreq->info.op_code = opcode;

        // The back end keeps sessions per data queue: one that does not exist gets none.
        const bool queue_ok = queue_id < vcrypto->max_queues;
        if (!queue_ok) {
            log_guest_error("virtio-crypto ctrl queue_id %u is not below %u", queue_id, vcrypto->max_queues);
        }
        // A bad queue id goes through the usual failure path. With max_queues at 4, ids 0 to 3 are
        // accepted; id 4 sets `ret` to -1, and the guest reads VIRTIO_CRYPTO_ERR.
        int ret;
        switch (opcode) {
        case VIRTIO_CRYPTO_CIPHER_CREATE_SESSION:
            ret = queue_ok ? virtio_crypto_create_sym_session(vcrypto, hdr, sreq, queue_id, &cur) : -1;
            // After a non-negative result `sreq` and `elem` may already be freed, so nothing below
            // this switch uses them.
            if (ret < 0) {
                virtio_crypto_create_session_completion(sreq, ret);
            }
            break;
        case VIRTIO_CRYPTO_AKCIPHER_CREATE_SESSION:
            ret = queue_ok ? virtio_crypto_create_asym_session(vcrypto, hdr, sreq, queue_id, &cur) : -1;
            if (ret < 0) {
                virtio_crypto_create_session_completion(sreq, ret);
            }
            break;
        case VIRTIO_CRYPTO_CIPHER_DESTROY_SESSION:
        case VIRTIO_CRYPTO_HASH_DESTROY_SESSION:
        case VIRTIO_CRYPTO_MAC_DESTROY_SESSION:
        case VIRTIO_CRYPTO_AEAD_DESTROY_SESSION:
        case VIRTIO_CRYPTO_AKCIPHER_DESTROY_SESSION:
            // A destroy request has the 64-bit session id at the start of its body.
            sreq->session_id = rd64(hdr, 16);
            ret = queue_ok ? cryptodev_backend_close_session(vcrypto->cryptodev, sreq->session_id, queue_id,
                                                             {virtio_crypto_destroy_session_completion, sreq})
                           : -1;
            if (ret < 0) {
                virtio_crypto_destroy_session_completion(sreq, ret);
            }
            break;
        default: {
            log_guest_error("virtio-crypto unsupported ctrl opcode: %d", int(opcode));
            uint8_t input[VIRTIO_CRYPTO_SESSION_INPUT_SIZE] = {};
            // An unknown opcode gets an answer in the create-session layout, with the status at
            // byte 8 and a zero id. No keys were read, so the element and the record are freed
            // right here.
            store_le<uint32_t>(input + 8, VIRTIO_CRYPTO_NOTSUPP);
            const size_t s = iov_from_buf_full(std::span(elem->in_segments, elem->in_num), 0, input, sizeof input);
            if (s != sizeof input) {
                virtio_error(vdev, "virtio-crypto input incorrect");
                virtqueue_detach_element(vq, elem, 0);
            } else {
                virtqueue_push(vq, elem, sizeof input);
                virtio_notify(vdev, vq);
            }
            virtqueue_element_free(elem);
            delete sreq;
            break;
        }
        }
    }
}

// ---- Data queues ----

VirtioCryptoReq* virtio_crypto_init_request(VirtioCrypto* vcrypto, VirtQueue* vq, VirtQueueElement* elem) {
    auto* req = reinterpret_cast<VirtioCryptoReq*>(elem);
    // virtqueue_pop only reserved the memory for this part, so its members are constructed in
    // place. virtio_crypto_free_request destroys them in the same way.
    std::construct_at(&req->st);
    req->st.vcrypto = vcrypto;
    req->st.vq = vq;
    return req;
}

void virtio_crypto_free_request(VirtioCryptoReq* req) {
    // The records' destructors zero the symmetric data before it goes.
    std::destroy_at(&req->st);
    // The element's allocation holds the whole request, so it is released last, once the state
    // inside it has been destroyed.
    virtqueue_element_free(&req->elem);
}

void virtio_crypto_sym_input_data_helper(VirtIODevice* vdev, VirtioCryptoReq* req, uint32_t status) {
    // Results are copied for a successful operation alone. A request refused while parsing has its
    // algorithm type set but no record, and leaves here with nothing written.
    if (status != VIRTIO_CRYPTO_OK || !req->st.sym) {
        return;
    }
    const CryptodevBackendSymOpInfo* sym = &req->st.sym->info;
    const std::span<const iovec> iov(req->st.in_iov.data(), req->st.in_num);
    // The result has the source's length even when the guest named a larger destination. With
    // src_len 64 and dst_len 80, 64 bytes are written.
    size_t s = iov_from_buf_full(iov, 0, sym->dst, sym->src_len);
    // Kept even when the copy fell short, so that the length reported to the guest matches what
    // was written.
    req->st.data_in = uint32_t(s);
    if (s != sym->src_len) {
        virtio_error(vdev, "virtio-crypto dest data incorrect");
        return;
    }
    if (sym->op_type == VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING) {
        // The digest follows the result directly, at offset src_len and not dst_len: with a source
        // of 64 bytes it starts at byte 64.
        s = iov_from_buf_full(iov, sym->src_len, sym->digest_result, sym->digest_result_len);
        req->st.data_in += uint32_t(s);
        if (s != sym->digest_result_len) {
            virtio_error(vdev, "virtio-crypto digest result incorrect");
        }
    }
}

void virtio_crypto_akcipher_input_data_helper(VirtIODevice* vdev, VirtioCryptoReq* req, uint32_t status) {
    // A zero length means that there is no result to return, and the guest gets the status byte
    // alone.
    if (status != VIRTIO_CRYPTO_OK || !req->st.asym || !req->st.asym->info.dst_len) {
        return;
    }
    const CryptodevBackendAsymOpInfo* asym = &req->st.asym->info;
    const std::span<const iovec> iov(req->st.in_iov.data(), req->st.in_num);
    const size_t s = iov_from_buf_full(iov, 0, asym->dst, asym->dst_len);
    if (s != asym->dst_len) {
        virtio_error(vdev, "virtio-crypto asym dest data incorrect");
    }
    req->st.data_in = uint32_t(s);
}

// Answers a data request and frees it, so `req` is invalid afterwards. The back end calls it with
// its result; the request path calls it for refused requests and when the back end returns a
// negative value.
void virtio_crypto_req_complete(VirtioCryptoReq* req, int ret) {
    VirtioCrypto* vcrypto = req->st.vcrypto;
    // Results arrive as negated status codes: -VIRTIO_CRYPTO_NOTSUPP becomes
    // VIRTIO_CRYPTO_NOTSUPP.
    const uint8_t status = uint8_t(-ret);
    // For an unsupported opcode the type is still CRYPTODEV_BACKEND_ALG__MAX. Neither branch runs
    // then, `data_in` stays 0 and the reported length is 1.
    if (req->st.flags == CRYPTODEV_BACKEND_ALG_SYM) {
        virtio_crypto_sym_input_data_helper(vcrypto, req, status);
    } else if (req->st.flags == CRYPTODEV_BACKEND_ALG_ASYM) {
        virtio_crypto_akcipher_input_data_helper(vcrypto, req, status);
    }
    *req->st.in = status;
    // The guest is told of the result and the status byte; the status byte lies at the end of the buffers, so
    // all of them go back to its memory.
    virtqueue_push_written(req->st.vq, &req->elem, req->st.data_in + 1, req->st.in_len);
    virtio_notify(vcrypto, req->st.vq);
    virtio_crypto_free_request(req);
}

// Checks the guest's lengths, then copies its input into one SymOpRecord. PARSE_FATAL follows a
// virtio_error and ends in a detached element; PARSE_NOTSUPP and PARSE_ERROR are answered with a
// status, and the device goes on.
int virtio_crypto_sym_op_helper(VirtioCrypto* vcrypto, const uint8_t* hdr, VirtioCryptoReq* req, OutCursor* cur) {
    uint32_t iv_len = rd32(hdr, 24), src_len = rd32(hdr, 28), dst_len = rd32(hdr, 32);
    // These stay zero for a plain cipher request, so the sums and copies below need no second case
    // for it.
    uint32_t cipher_start_src_offset = 0, len_to_cipher = 0, hash_start_src_offset = 0, len_to_hash = 0;
    uint32_t aad_len = 0, hash_result_len = 0;
    const uint8_t op_type = uint8_t(rd32(hdr, 64));
    if (op_type == VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING) {
        cipher_start_src_offset = rd32(hdr, 36);
        len_to_cipher = rd32(hdr, 40);
        hash_start_src_offset = rd32(hdr, 44);
        len_to_hash = rd32(hdr, 48);
        aad_len = rd32(hdr, 52);
        hash_result_len = rd32(hdr, 56);
    } else if (op_type != VIRTIO_CRYPTO_SYM_OP_CIPHER) {
        log_guest_error("virtio-crypto unsupported cipher type");
        return PARSE_NOTSUPP;
    }
    // Summed in 64 bits, since the guest picks each length: in 32 bits, an iv_len of 1 and a
    // src_len of 4294967295 would wrap to 0 and pass the limits.
    const uint64_t max_len = uint64_t(iv_len) + aad_len + src_len + dst_len + hash_result_len;
    // Going over the size that the device advertises in its configuration is fatal.
    // VIRTIO_CRYPTO_MAX_REQUEST, checked further down, merely fails the one request.
    if (max_len > vcrypto->conf.max_size) {
        virtio_error(vcrypto, "virtio-crypto too big length");
        return PARSE_FATAL;
    }
    // Lengths are checked against the guest's buffers before anything is allocated for them.
    const uint64_t readable = cur->remaining();
    if (iv_len > readable) {
        virtio_error(vcrypto, "virtio-crypto iv incorrect");
        return PARSE_FATAL;
    }
    if (uint64_t(iv_len) + aad_len > readable) {
        virtio_error(vcrypto, "virtio-crypto additional auth data incorrect");
        return PARSE_FATAL;
    }
    if (uint64_t(iv_len) + aad_len + src_len > readable) {
        virtio_error(vcrypto, "virtio-crypto source data incorrect");
        return PARSE_FATAL;
    }
    // The status byte has already been cut from `in_iov`, so it does not count as room. A
    // destination of 64 bytes and a digest of 32 need 97 writable bytes.
    if (uint64_t(dst_len) + hash_result_len > iov_total_length(std::span(req->st.in_iov.data(), req->st.in_num))) {
        virtio_error(vcrypto, "virtio-crypto dest data incorrect");
        return PARSE_FATAL;
    }
    // The result has the source's length; a smaller destination cannot hold it.
    if (dst_len < src_len) {
        log_guest_error("virtio-crypto destination shorter than the source: %u < %u", dst_len, src_len);
        return PARSE_ERROR;
    }
    if (max_len > VIRTIO_CRYPTO_MAX_REQUEST) {
        log_guest_error("virtio-crypto request of %lu bytes is larger than %lu", max_len, VIRTIO_CRYPTO_MAX_REQUEST);
        return PARSE_ERROR;
    }
    auto rec = std::make_unique<SymOpRecord>();
    // One zeroed block holds all parts. With iv 16, no aad, source 64, destination 64 and digest
    // 32 it has 176 bytes: iv at 0, source at 16, destination at 80, digest at 144.
    rec->data.assign(size_t(max_len), 0);
    CryptodevBackendSymOpInfo* op = &rec->info;
    op->iv_len = iv_len;
    op->src_len = src_len;
    op->dst_len = dst_len;
    op->aad_len = aad_len;
    op->digest_result_len = hash_result_len;
    op->hash_start_src_offset = hash_start_src_offset;
    op->len_to_hash = len_to_hash;
    op->cipher_start_src_offset = cipher_start_src_offset;
    op->len_to_cipher = len_to_cipher;
    op->op_type = op_type;

    uint8_t* p = rec->data.data();
    size_t curr = 0;
    // Hands out the next `len` bytes of the block through `where`. With a message in `what` it
    // also fills them from the guest; with null it just reserves them for output. An empty part
    // leaves its pointer untouched. The calls must follow the order in which the guest lays out
    // its data.
    const auto part = [&](uint32_t len, uint8_t** where, const char* what) {
        if (!len) {
            return true;
        }
        *where = p + curr;
        if (what && cur->take(*where, len) != len) {
            virtio_error(vcrypto, "%s", what);
            return false;
        }
        curr += len;
        return true;
    };
    if (!part(iv_len, &op->iv, "virtio-crypto iv incorrect") ||
        !part(aad_len, &op->aad_data, "virtio-crypto additional auth data incorrect") ||
        !part(src_len, &op->src, "virtio-crypto source data incorrect")) {
        return PARSE_FATAL;
    }
    // Reserved for the back end to write; nothing is read from the guest, so this call cannot
    // fail.
    part(dst_len, &op->dst, nullptr);
    if (op_type == VIRTIO_CRYPTO_SYM_OP_ALGORITHM_CHAINING) {
        part(hash_result_len, &op->digest_result, nullptr);
    }
    req->st.sym = std::move(rec);
    // Set after the move, through the owner. The record's address is the same, so the pointers
    // inside it remain valid.
    req->st.op_info.sym_op_info = &req->st.sym->info;
    return PARSE_OK;
}

// Like the symmetric helper, but with separate vectors for source and destination. For
// VIRTIO_CRYPTO_AKCIPHER_VERIFY the destination is a second input, read behind the source; for the
// other opcodes it is room for the result.
int virtio_crypto_asym_op_helper(VirtioCrypto* vcrypto, const uint8_t* hdr, VirtioCryptoReq* req, OutCursor* cur,
                                 uint32_t opcode) {
    const uint32_t src_len = rd32(hdr, 24), dst_len = rd32(hdr, 28);
    // Both are allocated here: together they may not pass the largest request.
    if (uint64_t(src_len) + dst_len > vcrypto->conf.max_size) {
        virtio_error(vcrypto, "virtio-crypto too big length");
        return PARSE_FATAL;
    }
    const size_t readable = cur->remaining();
    if (src_len > readable) {
        virtio_error(vcrypto, "virtio-crypto asym src data incorrectexpected %u, actual %u", src_len,
                     unsigned(readable));
        return PARSE_FATAL;
    }
    // The subtraction cannot wrap, because src_len was just found to be no larger than `readable`.
    // With 300 readable bytes and a source of 44, up to 256 remain for the second input.
    if (opcode == VIRTIO_CRYPTO_AKCIPHER_VERIFY && dst_len > readable - src_len) {
        virtio_error(vcrypto, "virtio-crypto asym dst data incorrectexpected %u, actual %u", dst_len,
                     unsigned(readable - src_len));
        return PARSE_FATAL;
    }
    // When the destination is output it has to fit the writable buffers, which no longer include
    // the status byte.
    if (opcode != VIRTIO_CRYPTO_AKCIPHER_VERIFY &&
        dst_len > iov_total_length(std::span(req->st.in_iov.data(), req->st.in_num))) {
        virtio_error(vcrypto, "virtio-crypto asym dest data incorrect");
        return PARSE_FATAL;
    }
    if (uint64_t(src_len) + dst_len > VIRTIO_CRYPTO_MAX_REQUEST) {
        log_guest_error("virtio-crypto request of %lu bytes is larger than %lu", uint64_t(src_len) + dst_len,
                        VIRTIO_CRYPTO_MAX_REQUEST);
        return PARSE_ERROR;
    }
    auto rec = std::make_unique<AsymOpRecord>();
    rec->info.src_len = src_len;
    rec->info.dst_len = dst_len;
    rec->src.assign(src_len, 0);
    size_t s = cur->take(rec->src.data(), src_len);
    if (s != src_len) {
        virtio_error(vcrypto, "virtio-crypto asym src data incorrectexpected %u, actual %u", src_len, unsigned(s));
        return PARSE_FATAL;
    }
    // Zero-filled, so a back end that writes less than dst_len leaves zeros behind it and not old
    // memory.
    rec->dst.assign(dst_len, 0);
    if (opcode == VIRTIO_CRYPTO_AKCIPHER_VERIFY) {
        s = cur->take(rec->dst.data(), dst_len);
        if (s != dst_len) {
            virtio_error(vcrypto, "virtio-crypto asym dst data incorrectexpected %u, actual %u", dst_len, unsigned(s));
            return PARSE_FATAL;
        }
    }
    rec->info.src = rec->src.data();
    rec->info.dst = rec->dst.data();
    req->st.asym = std::move(rec);
    req->st.op_info.asym_op_info = &req->st.asym->info;
    return PARSE_OK;
}

/// 0, or -1 when the request was fatally malformed and the queue must stop.
int virtio_crypto_handle_request(VirtioCryptoReq* req) {
    // A return of 0 means the request was completed or now belongs to the back end, so the caller
    // must not use it again. After -1 it is still the caller's to detach and free.
    VirtioCrypto* vcrypto = req->st.vcrypto;
    VirtQueueElement* elem = &req->elem;
    if (elem->out_num < 1 || elem->in_num < 1) {
        virtio_error(vcrypto, "virtio-crypto dataq missing headers");
        return -1;
    }
    OutCursor cur;
    cur.iov.assign(elem->out_segments, elem->out_segments + elem->out_num);
    // A copy, because the last entry is shortened below, while the element's own segments must
    // stay as they were popped.
    req->st.in_iov.assign(elem->in_segments, elem->in_segments + elem->in_num);

    uint8_t hdr[VIRTIO_CRYPTO_HDR_SIZE];
    if (cur.take(hdr, sizeof hdr) != sizeof hdr) {
        virtio_error(vcrypto, "virtio-crypto request outhdr too short");
        return -1;
    }
    iovec& last = req->st.in_iov.back();
    // The status byte is the last byte of the last writable buffer, so an empty last buffer is
    // refused even if earlier ones have room.
    if (last.iov_len < 1) {
        virtio_error(vcrypto, "virtio-crypto request inhdr too short");
        return -1;
    }
    // Measured before the status byte is cut off, since the completion needs the full length, that
    // byte included.
    req->st.in_len = iov_total_length(req->st.in_iov);
    // For a last buffer of 16 bytes at address B the status byte is at B + 15, and 15 bytes are
    // left for the result.
    req->st.in = static_cast<uint8_t*>(last.iov_base) + last.iov_len - 1;
    last.iov_len -= 1;
    req->st.in_num = unsigned(req->st.in_iov.size());

    const uint32_t opcode = rd32(hdr, 0);
    req->st.op_info.op_code = opcode;
    req->st.op_info.session_id = rd64(hdr, 8);

    int ret;
    switch (opcode) {
    case VIRTIO_CRYPTO_CIPHER_ENCRYPT:
    case VIRTIO_CRYPTO_CIPHER_DECRYPT:
        // Set before parsing, so that a refused request reaches the completion with its type
        // known.
        req->st.flags = req->st.op_info.algtype = CRYPTODEV_BACKEND_ALG_SYM;
        ret = virtio_crypto_sym_op_helper(vcrypto, hdr, req, &cur);
        break;
    case VIRTIO_CRYPTO_AKCIPHER_ENCRYPT:
    case VIRTIO_CRYPTO_AKCIPHER_DECRYPT:
    case VIRTIO_CRYPTO_AKCIPHER_SIGN:
    case VIRTIO_CRYPTO_AKCIPHER_VERIFY:
        req->st.flags = req->st.op_info.algtype = CRYPTODEV_BACKEND_ALG_ASYM;
        ret = virtio_crypto_asym_op_helper(vcrypto, hdr, req, &cur, opcode);
        break;
    default:
        log_guest_error("virtio-crypto unsupported dataq opcode: %u", opcode);
        virtio_crypto_req_complete(req, -VIRTIO_CRYPTO_NOTSUPP);
        return 0;
    }
    // virtio_error was already called where the fault was found, so there is no status to send.
    if (ret == PARSE_FATAL) {
        return -1;
    }
    if (ret == PARSE_NOTSUPP || ret == PARSE_ERROR) {
        virtio_crypto_req_complete(req, ret == PARSE_NOTSUPP ? -VIRTIO_CRYPTO_NOTSUPP : -VIRTIO_CRYPTO_ERR);
        return 0;
    }
    ret = cryptodev_backend_crypto_operation(vcrypto->cryptodev, &req->st.op_info,
                                             uint32_t(virtio_get_queue_index(req->st.vq)),
                                             {virtio_crypto_req_complete, req});
    // A negative return means that the back end did not take the request and will not run the
    // completion. Completing it here is what lets this function return 0.
    if (ret < 0) {
        virtio_crypto_req_complete(req, ret);
    }
    return 0;
}

/// Takes at most a ring's worth of requests, and says whether it stopped there with the ring perhaps not empty.
bool virtio_crypto_handle_dataq(VirtIODevice* vdev, VirtQueue* vq) {
    auto* vcrypto = VIRTIO_CRYPTO(vdev);
    const int limit = virtio_queue_get_num(vdev, virtio_get_queue_index(vq));
    for (int taken = 0;; taken++) {
        if (taken == limit) {
            return true;
        }
        // The larger size makes room for VirtioCryptoReq behind the element;
        // virtio_crypto_init_request depends on it.
        VirtQueueElement* elem = virtqueue_pop(vq, sizeof(VirtioCryptoReq));
        if (!elem) {
            break;
        }
        VirtioCryptoReq* req = virtio_crypto_init_request(vcrypto, vq, elem);
        if (virtio_crypto_handle_request(req) < 0) {
            // `req` may be read here because -1 leaves ownership with this loop. After 0 it could
            // already be freed.
            virtqueue_detach_element(req->st.vq, &req->elem, 0);
            virtio_crypto_free_request(req);
            break;
        }
    }
    return false;
}

void virtio_crypto_handle_dataq_bh(VirtIODevice* vdev, VirtQueue* vq) {
    auto* vcrypto = VIRTIO_CRYPTO(vdev);
    const int queue_index = virtio_get_queue_index(vq);
    // Kicks are not acted on while the machine is stopped: the queues may be moving with its state.
    if (!vdev->vm_running) {
        return;
    }
    // Kicks stay off until virtio_crypto_dataq_bh finds the queue empty, so a burst of requests
    // costs one notification.
    virtio_queue_set_notification(vq, false);
    // The queue index also serves as the index into `vqs`, because realize adds the data queues
    // first.
    bh_schedule(vcrypto->vqs[queue_index].dataq_bh);
}

void virtio_crypto_dataq_bh(VirtioCryptoQueue* q) {
    VirtioCrypto* vcrypto = q->vcrypto;
    // The cast is needed: VirtioCrypto has a `status` of its own, holding the hardware-ready flag,
    // which hides the driver status of the base class.
    if (!vcrypto->vm_running || !(static_cast<VirtIODevice*>(vcrypto)->status & VIRTIO_CONFIG_S_DRIVER_OK)) {
        return;
    }
    // One pass per run, so that a guest that keeps the ring full cannot hold the main loop: what is left goes
    // to the next run, with notifications still off. The last look, with them on again, catches what came in
    // meanwhile.
    if (!virtio_crypto_handle_dataq(vcrypto, q->dataq)) {
        virtio_queue_set_notification(q->dataq, true);
        if (virtio_queue_empty(q->dataq)) {
            return;
        }
        // More arrived in the meantime, so another run is certain and the guest need not kick for
        // it.
        virtio_queue_set_notification(q->dataq, false);
    }
    bh_schedule(q->dataq_bh);
}

// ---- Device ----

void virtio_crypto_init_config(VirtioCrypto* vcrypto) {
    CryptodevCapabilities& capabilities = vcrypto->conf;
    // Assigning through the CryptodevCapabilities reference copies just that part of the back
    // end's configuration. `conf.cryptodev` must be set before this is called, as realize does.
    capabilities = vcrypto->conf.cryptodev->conf;
}

// Set when the object is created, because realize passes the size on to virtio_init.
void virtio_crypto_instance_init(VirtioCrypto* vcrypto) { vcrypto->config_size = VIRTIO_CRYPTO_CONFIG_SIZE; }

// Checks the back end first and creates queues afterwards. The back end is marked used at the very
// end, so an attempt that fails on the way leaves it free for another device.
void virtio_crypto_device_realize(VirtioCrypto* vcrypto, Error** errp) {
    vcrypto->cryptodev = vcrypto->cryptodev_link ? CRYPTODEV_BACKEND(vcrypto->cryptodev_link) : nullptr;
    vcrypto->conf.cryptodev = vcrypto->cryptodev;
    if (!vcrypto->cryptodev) {
        error_set_msg(errp, "'cryptodev' parameter expects a valid object");
        return;
    }
    // A back end serves one device at a time; unrealize gives it up again.
    if (cryptodev_backend_is_used(vcrypto->cryptodev)) {
        error_set_msg(errp, "can't use already used cryptodev backend: %s",
                      object_get_canonical_path_component(vcrypto->cryptodev));
        return;
    }
    // A back end that reports 0 queues still gets one data queue.
    vcrypto->max_queues = std::max<uint32_t>(vcrypto->cryptodev->conf.peers.queues, 1);
    // The extra one is the control queue, which counts towards the limit of the virtio device as
    // well.
    if (vcrypto->max_queues + 1 > VIRTIO_QUEUE_MAX) {
        error_set_msg(errp, "Invalid number of queues (= %u), must be a positive integer less than %d.",
                      vcrypto->max_queues, int(VIRTIO_QUEUE_MAX));
        return;
    }
    virtio_init(vcrypto, VIRTIO_ID_CRYPTO, vcrypto->config_size);
    vcrypto->curr_queues = 1;
    vcrypto->vqs = std::make_unique<VirtioCryptoQueue[]>(vcrypto->max_queues);
    for (uint32_t i = 0; i < vcrypto->max_queues; i++) {
        VirtioCryptoQueue* q = &vcrypto->vqs[i];
        // The order of creation fixes the numbers: data queues take 0 to max_queues - 1 and the
        // control queue max_queues. The bottom halves, data_queue_vhost and unrealize rely on it.
        q->dataq = virtio_add_queue(vcrypto, VIRTIO_CRYPTO_QUEUE_SIZE, virtio_crypto_handle_dataq_bh);
        q->dataq_bh =
            main_loop_bh_create({virtio_crypto_dataq_bh, q}, "virtio_crypto_dataq_bh", &vcrypto->mem_reentrancy_guard);
        q->vcrypto = vcrypto;
    }
    vcrypto->ctrl_vq = virtio_add_queue(vcrypto, VIRTIO_CRYPTO_QUEUE_SIZE, virtio_crypto_handle_ctrl);
    // The guest reads this flag from the configuration space, and vhost is not started without it.
    // Reset evaluates it again.
    if (cryptodev_backend_is_ready(vcrypto->cryptodev)) {
        vcrypto->status |= VIRTIO_CRYPTO_S_HW_READY;
    } else {
        vcrypto->status &= ~VIRTIO_CRYPTO_S_HW_READY;
    }
    virtio_crypto_init_config(vcrypto);
    cryptodev_backend_set_used(vcrypto->cryptodev, true);
}

/// Closes in the back end every session that the driver made and did not destroy: its slots are the back end's,
/// and a driver that reset the device again and again would use them all up.
void virtio_crypto_close_sessions(VirtioCrypto* vcrypto) {
    // The set is emptied before the first close, so a later call, such as unrealize after a reset,
    // does not close a session twice. No completion is passed, since no guest request waits for
    // the answer.
    for (const auto& [queue_id, session_id] : std::exchange(vcrypto->sessions, {})) {
        cryptodev_backend_close_session(vcrypto->cryptodev, session_id, queue_id, {});
    }
}

// Sessions are closed while the back end is still this device's. Each bottom half points into
// `vqs`, so it is dropped before the array, and the back end is released last.
void virtio_crypto_device_unrealize(VirtioCrypto* vcrypto) {
    virtio_crypto_close_sessions(vcrypto);
    for (uint32_t i = 0; i < vcrypto->max_queues; i++) {
        virtio_del_queue(vcrypto, int(i));
        vcrypto->vqs[i].dataq_bh.reset();
    }
    vcrypto->vqs.reset();
    // The control queue, which has the number after the last data queue.
    virtio_del_queue(vcrypto, int(vcrypto->max_queues));
    virtio_cleanup(vcrypto);
    cryptodev_backend_set_used(vcrypto->cryptodev, false);
}

// Writes the configuration in little-endian order whatever the host uses. The last field is 8
// bytes at offset 48, so `config` must have room for 56 bytes.
void virtio_crypto_get_config(VirtioCrypto* c, uint8_t* config) {
    uint8_t* p = config;
    store_le<uint32_t>(p + 0, c->status);
    store_le<uint32_t>(p + 4, c->max_queues);
    store_le<uint32_t>(p + 8, c->conf.crypto_services);
    store_le<uint32_t>(p + 12, c->conf.cipher_algo_l);
    store_le<uint32_t>(p + 16, c->conf.cipher_algo_h);
    store_le<uint32_t>(p + 20, c->conf.hash_algo);
    store_le<uint32_t>(p + 24, c->conf.mac_algo_l);
    store_le<uint32_t>(p + 28, c->conf.mac_algo_h);
    store_le<uint32_t>(p + 32, c->conf.aead_algo);
    store_le<uint32_t>(p + 36, c->conf.max_cipher_key_len);
    store_le<uint32_t>(p + 40, c->conf.max_auth_key_len);
    store_le<uint32_t>(p + 44, c->conf.akcipher_algo);
    store_le<uint64_t>(p + 48, c->conf.max_size);
}

void virtio_crypto_reset(VirtioCrypto* vcrypto) {
    // The driver forgets its sessions at a reset, so nothing could close them later.
    virtio_crypto_close_sessions(vcrypto);
    vcrypto->curr_queues = 1;
    if (!cryptodev_backend_is_ready(vcrypto->cryptodev)) {
        vcrypto->status &= ~VIRTIO_CRYPTO_S_HW_READY;
    } else {
        vcrypto->status |= VIRTIO_CRYPTO_S_HW_READY;
    }
}

// Client 0 stands for the whole back end when deciding whether vhost is in use. Null means that
// the queues are served by the code above.
CryptodevBackendVhost* first_client_vhost(VirtioCrypto* c) {
    CryptodevBackendClient* cc = c->cryptodev->conf.peers.ccs[0];
    return cc ? cryptodev_get_vhost(cc, c->cryptodev, 0) : nullptr;
}

// Starts or stops vhost so that it matches the driver status, the hardware-ready flag and whether
// the machine runs. Calls that change nothing return early, so repeated status writes do no harm.
void virtio_crypto_vhost_status(VirtioCrypto* c, uint8_t status) {
    const int queues = c->multiqueue ? int(c->max_queues) : 1;
    if (!first_client_vhost(c)) {
        return;
    }
    // `status` here is the value being set, not the one stored in the device; c->status is the
    // crypto device's own flag word.
    const bool want = (status & VIRTIO_CONFIG_S_DRIVER_OK) && (c->status & VIRTIO_CRYPTO_S_HW_READY) && c->vm_running;
    if (want == c->vhost_started) {
        return;
    }
    if (want) {
        // Set before the start, because the notifier hooks assert it and may be called while vhost
        // is being set up. A failed start takes it back, and the queues stay with the handlers in
        // this device.
        c->vhost_started = true;
        const int r = cryptodev_vhost_start(c, queues);
        if (r < 0) {
            error_report_msg("unable to start vhost crypto: %d: falling back on userspace virtio", -r);
            c->vhost_started = false;
        }
    } else {
        // The flag is cleared after the stop, so the notifier hooks still work while it is under
        // way.
        cryptodev_vhost_stop(c, queues);
        c->vhost_started = false;
    }
}

void virtio_crypto_set_status(VirtioCrypto* c, uint8_t status) { virtio_crypto_vhost_status(c, status); }

void virtio_crypto_guest_notifier_mask(VirtioCrypto* c, int idx, bool mask) {
    assert(c->vhost_started);
    cryptodev_vhost_virtqueue_mask(c, 0, idx, mask);
}

bool virtio_crypto_guest_notifier_pending(VirtioCrypto* c, int idx) {
    assert(c->vhost_started);
    return cryptodev_vhost_virtqueue_pending(c, 0, idx);
}

VhostDev* virtio_crypto_get_vhost(VirtioCrypto* c) {
    CryptodevBackendVhost* vhost = first_client_vhost(c);
    return vhost ? &vhost->dev : nullptr;
}

/// The vhost device of the back-end client that serves data queue `n` while the back end runs the data path.
VhostDev* data_queue_vhost(VirtioCrypto* c, uint32_t n) {
    // An index of max_queues is the control queue, which this device handles itself even while
    // vhost runs the data queues. The bound also keeps the index within the clients that the
    // device uses.
    if (!c->vhost_started || n >= c->max_queues) {
        return nullptr;
    }
    CryptodevBackendVhost* vhost = cryptodev_get_vhost(c->cryptodev->conf.peers.ccs[n], c->cryptodev, uint16_t(n));
    return vhost ? &vhost->dev : nullptr;
}

/// A reset of a data queue that the back end serves stops that ring there; its enable starts it over the new
/// rings, enabled as the client has it.
void virtio_crypto_queue_reset(VirtioCrypto* c, uint32_t n) {
    // Null covers both the control queue and a device without running vhost; in those cases there
    // is no ring in the back end to stop.
    if (VhostDev* hdev = data_queue_vhost(c, n)) {
        vhost_dev_virtqueue_reset(hdev, c, int(n));
    }
}

void virtio_crypto_queue_enable(VirtioCrypto* c, uint32_t n) {
    if (VhostDev* hdev = data_queue_vhost(c, n)) {
        // The client's `vring_enable` decides whether the ring comes back enabled, so a queue that
        // was switched off there stays off after the reset.
        vhost_device_restart_ring(hdev, c, n, c->cryptodev->conf.peers.ccs[n]->vring_enable != 0);
    }
}

// Offers what it is given, without adding or removing a feature.
uint64_t virtio_crypto_get_features(VirtioCrypto*, uint64_t features, Error**) { return features; }

constexpr VMStateField virtio_crypto_fields[] = {VMSTATE_VIRTIO_DEVICE(VirtioCrypto)};
// Marked unmigratable: the open sessions, which exist in the back end, have no field here.
constexpr VMStateDescription vmstate_virtio_crypto{
    .name = "virtio-crypto",
    .unmigratable = true,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = virtio_crypto_fields,
};

// The link is only stored when set; realize turns it into the typed `cryptodev` pointer and
// reports an error if it is empty.
constexpr Property virtio_crypto_properties[] = {
    PROPERTY_LINK(VirtioCrypto, cryptodev_link, "cryptodev", TYPE_CRYPTODEV_BACKEND),
};

// The hooks cover both ways of running: reset and get_config apply always, while the notifier,
// queue_reset and queue_enable hooks concern queues that vhost serves.
void virtio_crypto_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vmstate_virtio_crypto;
    vdc->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(vdc, virtio_crypto_properties);
    vdc->realize = hook<virtio_crypto_device_realize>;
    vdc->unrealize = hook<virtio_crypto_device_unrealize>;
    vdc->get_config = hook<virtio_crypto_get_config>;
    vdc->get_features = hook<virtio_crypto_get_features>;
    vdc->reset = hook<virtio_crypto_reset>;
    vdc->set_status = hook<virtio_crypto_set_status>;
    vdc->guest_notifier_mask = hook<virtio_crypto_guest_notifier_mask>;
    vdc->guest_notifier_pending = hook<virtio_crypto_guest_notifier_pending>;
    vdc->get_vhost = hook<virtio_crypto_get_vhost>;
    vdc->queue_reset = hook<virtio_crypto_queue_reset>;
    vdc->queue_enable = hook<virtio_crypto_queue_enable>;
}

const TypeRegistration<VirtioCrypto> virtio_crypto_type{{
    .name = TYPE_VIRTIO_CRYPTO,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_init = hook<virtio_crypto_instance_init>,
    .class_init = hook<virtio_crypto_class_init>,
}};

}  // namespace
}  // namespace zova
