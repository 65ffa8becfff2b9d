// The crypto device back-end base type: the "queues" property, the program-wide list of queue clients and the
// dispatch from the device model to the class hooks.

#include "host/crypto/cryptodev.h"

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/zapi/visitor.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"

namespace zova {

namespace {

/// Every client of every back end, oldest first.
CryptodevBackendClient* crypto_clients_head = nullptr;

}  // namespace

// Adds the client at the tail, which keeps the list oldest first. Null strings are stored as empty
// ones. The client stays listed until cryptodev_backend_free_client is called on it.
CryptodevBackendClient* cryptodev_backend_new_client(const char* model, const char* name) {
    auto* cc = new CryptodevBackendClient;
    cc->model = model ? model : "";
    cc->name = name ? name : "";
    // Walking the links and not the nodes lets an empty list and a filled one share the same code:
    // the link found is either the head or the last client's next.
    CryptodevBackendClient** link = &crypto_clients_head;
    while (*link) {
        link = &(*link)->next;
    }
    *link = cc;
    return cc;
}

// Unlinks the client before deleting it, so the list never holds a dangling pointer. Null is
// ignored.
void cryptodev_backend_free_client(CryptodevBackendClient* cc) {
    if (!cc) {
        return;
    }
    for (CryptodevBackendClient** link = &crypto_clients_head; *link; link = &(*link)->next) {
        if (*link == cc) {
            *link = cc->next;
            break;
        }
    }
    delete cc;
}

// Null when there are no clients; the rest are reached through next.
CryptodevBackendClient* cryptodev_backend_first_client() { return crypto_clients_head; }

// The hook is optional, and a back end without one has nothing to do here.
void cryptodev_backend_cleanup(CryptodevBackend* backend, Error** errp) {
    if (auto* k = CRYPTODEV_BACKEND_GET_CLASS(backend); k->cleanup) {
        k->cleanup(backend, errp);
    }
}

// A back end without the hook answers with a negative virtio status; otherwise the hook's own
// result is passed on, and the callback is left to it.
int cryptodev_backend_create_session(CryptodevBackend* backend, CryptodevBackendSessionInfo* sess_info,
                                     uint32_t queue_index, CryptodevCompletionFunc cb) {
    auto* k = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (!k->create_session) {
        return -VIRTIO_CRYPTO_NOTSUPP;
    }
    return k->create_session(backend, sess_info, queue_index, cb);
}

int cryptodev_backend_close_session(CryptodevBackend* backend, uint64_t session_id, uint32_t queue_index,
                                    CryptodevCompletionFunc cb) {
    auto* k = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (!k->close_session) {
        return -VIRTIO_CRYPTO_NOTSUPP;
    }
    return k->close_session(backend, session_id, queue_index, cb);
}

int cryptodev_backend_crypto_operation(CryptodevBackend* backend, CryptodevBackendOpInfo* op_info, uint32_t queue_index,
                                       CryptodevCompletionFunc cb) {
    // Unknown algorithm types are stopped here, so a do_op hook sees only symmetric and asymmetric
    // requests.
    if (op_info->algtype != CRYPTODEV_BACKEND_ALG_SYM && op_info->algtype != CRYPTODEV_BACKEND_ALG_ASYM) {
        error_report_msg("Unsupported cryptodev alg type: %u", op_info->algtype);
        return -VIRTIO_CRYPTO_NOTSUPP;
    }
    auto* k = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (!k->do_op) {
        return -VIRTIO_CRYPTO_NOTSUPP;
    }
    return k->do_op(backend, op_info, queue_index, cb);
}

// This flag is what blocks deletion of the object, through cryptodev_backend_can_be_deleted.
void cryptodev_backend_set_used(CryptodevBackend* backend, bool used) { backend->is_used = used; }
bool cryptodev_backend_is_used(const CryptodevBackend* backend) { return backend->is_used; }
void cryptodev_backend_set_ready(CryptodevBackend* backend, bool ready) { backend->ready = ready; }
bool cryptodev_backend_is_ready(const CryptodevBackend* backend) { return backend->ready; }

namespace {

void cryptodev_backend_get_queues(CryptodevBackend* backend, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = backend->conf.peers.queues;
    visit_type_uint32(v, name, &value, errp);
}

// Accepts 1 up to MAX_CRYPTO_QUEUE_NUM - 1, and only before completion. On any error the earlier
// count stays in force.
void cryptodev_backend_set_queues(CryptodevBackend* backend, Visitor* v, const char* name, void*, Error** errp) {
    uint32_t value = 0;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    // The clients are kept in a table of fixed size, made once when the object is complete.
    if (!value || value >= MAX_CRYPTO_QUEUE_NUM) {
        error_set_msg(errp, "Property '%s.%s' doesn't take value '%u'", object_get_typename(backend), name, value);
        return;
    }
    if (backend->completed) {
        error_set_msg(errp, "'%s' cannot be changed", name);
        return;
    }
    backend->conf.peers.queues = value;
}

// The flag is set before the init hook runs, so the queue count is already fixed while the back
// end sets itself up. It stays set even if the hook reports an error.
void cryptodev_backend_complete(CryptodevBackend* backend, Error** errp) {
    backend->completed = true;
    if (auto* k = CRYPTODEV_BACKEND_GET_CLASS(backend); k->init) {
        k->init(backend, errp);
    }
}

bool cryptodev_backend_can_be_deleted(CryptodevBackend* backend) { return !cryptodev_backend_is_used(backend); }

// One queue is the default, so an object whose property was never set still has a count the setter
// would accept.
void cryptodev_backend_instance_init(CryptodevBackend* backend) { backend->conf.peers.queues = 1; }

// Nobody can receive an error during finalization, so the cleanup hook gets a null errp.
void cryptodev_backend_finalize(CryptodevBackend* backend) { cryptodev_backend_cleanup(backend, nullptr); }

// Connects the functions above to the object model: completion, the deletion check and the
// property are inherited by each concrete back end.
void cryptodev_backend_class_init(ObjectClass* klass) {
    UserCreatableClass* ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = hook<cryptodev_backend_complete>;
    ucc->can_be_deleted = hook<cryptodev_backend_can_be_deleted>;
    object_class_property_add(klass, "queues", "uint32", hook<cryptodev_backend_get_queues>,
                              hook<cryptodev_backend_set_queues>);
}

// Abstract, so objects are created only from derived types, which supply the class hooks that the
// dispatch functions look for.
const TypeRegistration<CryptodevBackend, CryptodevBackendClass> cryptodev_backend_type{{
    .name = TYPE_CRYPTODEV_BACKEND,
    .parent = TYPE_OBJECT,
    .instance_init = hook<cryptodev_backend_instance_init>,
    .instance_finalize = hook<cryptodev_backend_finalize>,
    .abstract = true,
    .class_init = hook<cryptodev_backend_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace
}  // namespace zova
