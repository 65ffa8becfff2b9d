// The entropy back-end base type, and "rng-builtin", which fills requests from the program's own random source.

#include "host/rng/rng_backend.h"

#include "base/async/bottom_half.h"
#include "base/util/error.h"
#include "base/util/random.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"

namespace zova {

void rng_backend_request_entropy(RngBackend* backend, size_t size, EntropyReceiveFunc receive, void* opaque) {
    auto* k = RNG_BACKEND_GET_CLASS(backend);
    if (!k->request_entropy) {
        return;
    }
    auto request = std::make_unique<RngRequest>();
    request->receive_entropy = receive;
    request->opaque = opaque;
    request->size = size;
    request->data.assign(size, 0);
    RngRequest* raw = request.get();
    k->request_entropy(backend, raw);
    backend->requests.push_back(std::move(request));
}

void rng_backend_finalize_request(RngBackend* backend, RngRequest* request) {
    backend->requests.remove_if([request](const std::unique_ptr<RngRequest>& r) { return r.get() == request; });
}

namespace {

void rng_backend_complete(RngBackend* backend, Error** errp) {
    if (auto* k = RNG_BACKEND_GET_CLASS(backend); k->opened) {
        Error* err = nullptr;
        k->opened(backend, &err);
        if (err) {
            error_forward(errp, err);
            return;
        }
    }
    backend->opened = true;
}

bool rng_backend_get_opened(RngBackend* backend, Error**) { return backend->opened; }

void rng_backend_class_init(ObjectClass* klass) {
    USER_CREATABLE_CLASS(klass)->complete = hook<rng_backend_complete>;
    object_class_property_add_bool(klass, "opened", hook<rng_backend_get_opened>, nullptr);
}

const TypeRegistration<RngBackend, RngBackendClass> rng_backend_type{{
    .name = TYPE_RNG_BACKEND,
    .parent = TYPE_OBJECT,
    .abstract = true,
    .class_init = hook<rng_backend_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

struct RngBuiltin : RngBackend {
    BottomHalfPtr bh;
};

void rng_builtin_receive_entropy_bh(RngBuiltin* s) {
    while (!s->requests.empty()) {
        RngRequest* req = s->requests.front().get();
        zova_guest_random_bytes_fatal(req->data);
        req->receive_entropy(req->opaque, req->data.data(), req->size);
        rng_backend_finalize_request(s, req);
    }
}

void rng_builtin_request_entropy(RngBuiltin* s, RngRequest*) { bh_schedule(s->bh.get()); }

void rng_builtin_init(RngBuiltin* s) {
    s->bh = main_loop_bh_create({rng_builtin_receive_entropy_bh, s}, "rng_builtin_receive_entropy_bh");
}

void rng_builtin_class_init(RngBackendClass* k) { k->request_entropy = hook<rng_builtin_request_entropy>; }

const TypeRegistration<RngBuiltin> rng_builtin_type{{
    .name = TYPE_RNG_BUILTIN,
    .parent = TYPE_RNG_BACKEND,
    .instance_init = hook<rng_builtin_init>,
    .class_init = hook<rng_builtin_class_init>,
}};

}  // namespace
}  // namespace zova
