// "cryptodev-vhost-user": a crypto back end whose sessions and data queues an external process serves over a
// vhost-user socket. Sessions are made with vhost-user messages; the data path never passes through here.

#include <algorithm>
#include <cstdlib>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/crypto/cryptodev.h"
#include "host/vhost/vhost_user_state.h"
#include "hw/virtio/cryptodev_vhost.h"
#include "hw/virtio/vhost_user.h"

namespace zova {
namespace {

// Ties the life of the per-queue vhost devices to a character device connection. Init creates one
// client per queue, binds the character device and installs an event handler; the opened event
// then makes the vhost devices and marks the back end ready, and the closed event clears readiness
// and frees them. The vhost_crypto table is the shared state: the session calls and the device's
// start and stop path read it, and a null slot means that the queue has no vhost device. Sessions
// go through the operations of the chosen queue's vhost device, and their outcome is reported
// through the callback.
struct CryptodevVhostUser : CryptodevBackend {
    // Each vhost device gets the address of this state as its opaque pointer, so it must outlive
    // the records in vhost_crypto.
    VhostUserState vhost_user;
    CharFrontEnd chr;
    std::string chr_name;
    // Set once init has found the character device and not cleared afterwards; from then on the
    // chardev property is fixed.
    bool opened = false;
    CryptodevBackendVhost* vhost_crypto[MAX_CRYPTO_QUEUE_NUM] = {};
};

inline constexpr ObjectCast<CryptodevVhostUser> CRYPTODEV_BACKEND_VHOST_USER{TYPE_CRYPTODEV_BACKEND_VHOST_USER};

// Slots are set to null after the cleanup, so a second stop does nothing and a later start knows
// which records to make.
void cryptodev_vhost_user_stop(int queues, CryptodevVhostUser* s) {
    for (int i = 0; i < queues && i < int(MAX_CRYPTO_QUEUE_NUM); i++) {
        cryptodev_vhost_cleanup(s->vhost_crypto[i]);
        s->vhost_crypto[i] = nullptr;
    }
}

int cryptodev_vhost_user_start(int queues, CryptodevVhostUser* s) {
    for (int i = 0; i < queues; i++) {
        // A queue that still has its record keeps it, so a repeated opened event does not make a
        // second one.
        if (s->vhost_crypto[i]) {
            continue;
        }
        CryptodevBackendVhostOptions options;
        options.backend_type = VHOST_BACKEND_TYPE_USER;
        options.opaque = &s->vhost_user;
        options.cc = s->conf.peers.ccs[i];
        s->vhost_crypto[i] = cryptodev_vhost_init(options);
        if (!s->vhost_crypto[i]) {
            error_report_msg("failed to init vhost_crypto for queue %d", i);
            // The count includes the failed slot, which is null and harmless to clean. If queue 2
            // fails, the call covers slots 0 to 2 and frees the records of queues 0 and 1.
            cryptodev_vhost_user_stop(i + 1, s);
            return -1;
        }
        // The limit can be read only once a vhost device has been initialised, so it is checked
        // right after queue 0 and before the others are made. With 4 queues asked for and a limit
        // of 2, record 0 is freed and -1 is returned.
        if (i == 0) {
            const uint64_t max_queues = cryptodev_vhost_get_max_queues(s->vhost_crypto[i]);
            if (uint64_t(queues) > max_queues) {
                error_report_msg("you are asking more queues than supported: %d", int(max_queues));
                cryptodev_vhost_user_stop(1, s);
                return -1;
            }
        }
    }
    return 0;
}

void cryptodev_vhost_user_event(CryptodevVhostUser* s, CharEvent event) {
    const int queues = int(s->conf.peers.queues);
    // Init refuses the same counts, so this holds for any back end whose init got as far as
    // installing the handler.
    assert(queues < int(MAX_CRYPTO_QUEUE_NUM));
    switch (event) {
    case CHAR_EVENT_OPENED:
        // A peer that fails the handshake, or offers too few queues, is dropped: the back end stays not ready
        // and may be connected again.
        if (cryptodev_vhost_user_start(queues, s) < 0) {
            zova_chr_fe_disconnect(&s->chr);
            break;
        }
        cryptodev_backend_set_ready(s, true);
        break;
    case CHAR_EVENT_CLOSED:
        // Readiness is withdrawn before the records are freed, so the back end is not marked ready
        // while its table is being emptied. A queue still running is stopped by the cleanup of its
        // record.
        cryptodev_backend_set_ready(s, false);
        cryptodev_vhost_user_stop(queues, s);
        break;
    default: break;
    }
}

// Only looks the character device up by name; zova_chr_fe_init does the binding. An empty name and
// an unknown one give different errors, and both return null.
Chardev* cryptodev_vhost_claim_chardev(CryptodevVhostUser* s, Error** errp) {
    if (s->chr_name.empty()) {
        error_set_msg(errp, "Parameter '%s' expects %s", "chardev", "a valid character device");
        return nullptr;
    }
    Chardev* chr = zova_chr_find(s->chr_name);
    if (!chr) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", s->chr_name.c_str());
    }
    return chr;
}

void cryptodev_vhost_user_init(CryptodevVhostUser* s, Error** errp) {
    const uint32_t queues = s->conf.peers.queues;
    // The event handler keeps one record per queue in a table of fixed size.
    if (queues >= MAX_CRYPTO_QUEUE_NUM) {
        error_set_msg(errp, "Property '%s.%s' doesn't take value '%u'", object_get_typename(s), "queues", queues);
        return;
    }
    Chardev* chr = cryptodev_vhost_claim_chardev(s, errp);
    if (!chr) {
        return;
    }
    s->opened = true;
    for (uint32_t i = 0; i < queues; i++) {
        CryptodevBackendClient* cc = cryptodev_backend_new_client("cryptodev-vhost-user", nullptr);
        // For queue 1 and a character device labelled "char0" this gives "cryptodev-vhost-user1 to
        // char0 ", with a trailing space.
        cc->info_str = string_printf("cryptodev-vhost-user%zu to %s ", size_t(i), chr->label.c_str());
        cc->queue_index = i;
        cc->type = CRYPTODEV_BACKEND_TYPE_VHOST_USER;
        s->conf.peers.ccs[i] = cc;
        // The queues share one connection, so the front end is bound on the first pass only.
        // Client 0 is already in its slot by then, where cleanup can find it if the binding fails.
        if (i == 0 && !zova_chr_fe_init(&s->chr, chr, errp)) {
            return;
        }
    }
    if (!vhost_user_init(&s->vhost_user, &s->chr, errp)) {
        return;
    }
    // Installed after the clients and the vhost-user state exist, because the opened event uses
    // both to make the vhost devices.
    zova_chr_fe_set_handlers(&s->chr, nullptr, nullptr, {cryptodev_vhost_user_event, s}, nullptr, nullptr, true);
    // Each capability field is a bit mask in which bit n stands for the service or algorithm
    // numbered n.
    s->conf.crypto_services =
        1u << VIRTIO_CRYPTO_SERVICE_CIPHER | 1u << VIRTIO_CRYPTO_SERVICE_HASH | 1u << VIRTIO_CRYPTO_SERVICE_MAC;
    s->conf.cipher_algo_l = 1u << VIRTIO_CRYPTO_CIPHER_AES_CBC;
    s->conf.hash_algo = 1u << VIRTIO_CRYPTO_HASH_SHA1;
    s->conf.max_size = UINT64_MAX;
    s->conf.max_cipher_key_len = VHOST_CRYPTO_SYM_CIPHER_MAX_KEY_LEN;
    s->conf.max_auth_key_len = VHOST_CRYPTO_SYM_HMAC_MAX_KEY_LEN;
}

// An unsupported opcode is returned directly and cb is not called. Otherwise the return value is 0
// even when the session could not be made, and only cb learns the outcome.
int cryptodev_vhost_user_create_session(CryptodevVhostUser* s, CryptodevBackendSessionInfo* sess_info,
                                        uint32_t queue_index, CryptodevCompletionFunc cb) {
    switch (sess_info->op_code) {
    case VIRTIO_CRYPTO_CIPHER_CREATE_SESSION:
    case VIRTIO_CRYPTO_HASH_CREATE_SESSION:
    case VIRTIO_CRYPTO_MAC_CREATE_SESSION:
    case VIRTIO_CRYPTO_AEAD_CREATE_SESSION: break;
    default: error_report_msg("Unsupported opcode :%u", sess_info->op_code); return -VIRTIO_CRYPTO_NOTSUPP;
    }
    // This status stands when the queue has no record, the operation is not provided or the peer
    // refuses; session_id is written only on success.
    int status = -VIRTIO_CRYPTO_ERR;
    // The index is checked before the table is read, so an out-of-range queue is handled like one
    // without a record.
    CryptodevBackendVhost* vhost = queue_index < MAX_CRYPTO_QUEUE_NUM ? s->vhost_crypto[queue_index] : nullptr;
    if (vhost && vhost->dev.vhost_ops && vhost->dev.vhost_ops->vhost_crypto_create_session) {
        uint64_t session_id = 0;
        if (vhost->dev.vhost_ops->vhost_crypto_create_session(&vhost->dev, &sess_info->sym_sess_info, &session_id) >=
            0) {
            sess_info->session_id = session_id;
            status = VIRTIO_CRYPTO_OK;
        }
    }
    if (cb) {
        cb(status);
    }
    return 0;
}

int cryptodev_vhost_user_close_session(CryptodevVhostUser* s, uint64_t session_id, uint32_t queue_index,
                                       CryptodevCompletionFunc cb) {
    CryptodevBackendVhost* vhost = queue_index < MAX_CRYPTO_QUEUE_NUM ? s->vhost_crypto[queue_index] : nullptr;
    // Unlike in session creation, a missing record or operation gives NOTSUPP here, while ERR
    // means that the close was tried and failed.
    int status = -VIRTIO_CRYPTO_NOTSUPP;
    if (vhost && vhost->dev.vhost_ops && vhost->dev.vhost_ops->vhost_crypto_close_session) {
        status = vhost->dev.vhost_ops->vhost_crypto_close_session(&vhost->dev, session_id) < 0 ? -VIRTIO_CRYPTO_ERR
                                                                                               : VIRTIO_CRYPTO_OK;
    }
    if (cb) {
        cb(status);
    }
    return 0;
}

void cryptodev_vhost_user_cleanup(CryptodevVhostUser* s, Error**) {
    const uint32_t queues = std::min<uint32_t>(s->conf.peers.queues, MAX_CRYPTO_QUEUE_NUM);
    for (uint32_t i = 0; i < queues; i++) {
        // The record goes before its client because it holds a pointer to that client. The shared
        // vhost-user state goes last, after the devices that were given its address.
        cryptodev_vhost_cleanup(s->vhost_crypto[i]);
        s->vhost_crypto[i] = nullptr;
        cryptodev_backend_free_client(s->conf.peers.ccs[i]);
        s->conf.peers.ccs[i] = nullptr;
    }
    vhost_user_cleanup(&s->vhost_user);
}

// Reads the label of the bound character device, not chr_name, so a name that has been set but not
// yet bound is not returned.
std::string cryptodev_vhost_user_get_chardev(CryptodevVhostUser* s, Error**) {
    Chardev* chr = zova_chr_fe_get_driver(&s->chr);
    return chr ? chr->label : std::string();
}

void cryptodev_vhost_user_set_chardev(CryptodevVhostUser* s, const std::string& value, Error** errp) {
    if (s->opened) {
        error_set_msg(errp, "Property 'chardev' can no longer be set");
        return;
    }
    // The name is only stored; whether such a device exists is checked at init.
    s->chr_name = value;
}

void cryptodev_vhost_user_finalize(CryptodevVhostUser* s) {
    // The base's cleanup runs after this and still needs the connection state; only the binding goes here.
    cryptodev_backend_cleanup(s, nullptr);
    // The vhost-user state was set up on this front end, so the front end is released only after
    // the cleanup above.
    zova_chr_fe_deinit(&s->chr, false);
}

void cryptodev_vhost_user_class_init(CryptodevBackendClass* k) {
    k->init = hook<cryptodev_vhost_user_init>;
    k->cleanup = hook<cryptodev_vhost_user_cleanup>;
    k->create_session = hook<cryptodev_vhost_user_create_session>;
    k->close_session = hook<cryptodev_vhost_user_close_session>;
    object_class_property_add_str(k, "chardev", hook<cryptodev_vhost_user_get_chardev>,
                                  hook<cryptodev_vhost_user_set_chardev>);
}

const TypeRegistration<CryptodevVhostUser> cryptodev_vhost_user_type{{
    .name = TYPE_CRYPTODEV_BACKEND_VHOST_USER,
    .parent = TYPE_CRYPTODEV_BACKEND,
    .instance_finalize = hook<cryptodev_vhost_user_finalize>,
    .class_init = hook<cryptodev_vhost_user_class_init>,
}};

}  // namespace

// The caller must pass a client that is not null; cryptodev_get_vhost checks that and the type
// first. The record stays owned by the back end and is freed when the connection closes, so
// callers should look it up again rather than keep the pointer.
CryptodevBackendVhost* cryptodev_vhost_user_get_vhost(CryptodevBackendClient* cc, CryptodevBackend* b, uint16_t queue) {
    assert(cc->type == CRYPTODEV_BACKEND_TYPE_VHOST_USER);
    assert(queue < MAX_CRYPTO_QUEUE_NUM);
    return CRYPTODEV_BACKEND_VHOST_USER(b)->vhost_crypto[queue];
}

}  // namespace zova
