// The entropy back-end base type, and "rng-builtin", which fills requests from the program's own random source.

#include "host/rng/rng_backend.h"

#include <fcntl.h>

#include <unistd.h>
#include <algorithm>

#include "base/async/bottom_half.h"
#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "base/util/random.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"

namespace zova {

// Queues requests for random bytes on a back end and hands each result to its requester through a
// callback. A request first goes to the concrete kind's request_entropy hook and is appended to
// the shared queue afterwards, so the hook must arrange a later delivery instead of answering at
// once. The bottom half, descriptor handler or character device handler then takes requests from
// the front, calls the receiver and drops the entry. Before that, completing the object runs the
// kind's optional opened hook, which acquires its source.
void rng_backend_request_entropy(RngBackend* backend, size_t size, EntropyReceiveFunc receive) {
    auto* k = RNG_BACKEND_GET_CLASS(backend);
    if (!k->request_entropy) {
        return;
    }
    auto request = std::make_unique<RngRequest>();
    request->receive_entropy = receive;
    request->size = size;
    request->data.assign(size, 0);
    RngRequest* raw = request.get();
    k->request_entropy(backend, raw);
    backend->requests.push_back(std::move(request));
}

void rng_backend_cancel_requests(RngBackend* backend, EntropyReceiveFunc receive) {
    backend->requests.remove_if(
        [receive](const std::unique_ptr<RngRequest>& r) { return r->receive_entropy == receive; });
}

// Matches by address without looking into the request, so a request that is no longer queued is
// simply not found.
void rng_backend_finalize_request(RngBackend* backend, RngRequest* request) {
    backend->requests.remove_if([request](const std::unique_ptr<RngRequest>& r) { return r.get() == request; });
}

namespace {

void rng_backend_complete(RngBackend* backend, Error** errp) {
    if (auto* k = RNG_BACKEND_GET_CLASS(backend); k->opened) {
        // A local error lets a failed hook be noticed even when the caller passed no place for
        // one.
        LocalError err;
        k->opened(backend, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
    // Reached only on success, or when the kind has no hook. After a failure the flag stays false,
    // so the filename and chardev setters still accept a value.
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

/// Serves the requests made before it ran. One that a completion makes waits for the next run, so that a requester
/// that keeps asking cannot hold the main loop here.
void rng_builtin_receive_entropy_bh(RngBuiltin* s) {
    // The count is fixed at entry, but a receiver may cancel requests, so the queue can run dry
    // before the count does; the second test covers that.
    for (size_t n = s->requests.size(); n && !s->requests.empty(); n--) {
        RngRequest* req = s->requests.front().get();
        zova_guest_random_bytes_fatal(req->data);
        req->receive_entropy(req->data.data(), req->size);
        rng_backend_finalize_request(s, req);
    }
}

/// The bytes reach the guest when the bottom half runs, which under record and replay is where the log says.
void rng_builtin_request_entropy(RngBuiltin* s, RngRequest*) { replay_loop_hooks.schedule_bh(s->bh.get()); }

void rng_builtin_init(RngBuiltin* s) {
    // Made at instance init because this kind has no opened hook, so the bottom half exists before
    // the first request.
    s->bh = main_loop_bh_create({rng_builtin_receive_entropy_bh, s}, "rng_builtin_receive_entropy_bh");
}

/// The requests go unanswered. A turn that the replay queue may still hold for them runs nothing: the bottom half goes
/// to the replay layer, which deletes it once no queued event names it.
void rng_builtin_finalize(RngBuiltin* s) { replay_loop_hooks.release_bh(std::move(s->bh)); }

void rng_builtin_class_init(RngBackendClass* k) { k->request_entropy = hook<rng_builtin_request_entropy>; }

const TypeRegistration<RngBuiltin> rng_builtin_type{{
    .name = TYPE_RNG_BUILTIN,
    .parent = TYPE_RNG_BACKEND,
    .instance_init = hook<rng_builtin_init>,
    .instance_finalize = hook<rng_builtin_finalize>,
    .class_init = hook<rng_builtin_class_init>,
}};

// ---- rng-random: reads a host file ----

struct RngRandom : RngBackend {
    // -1 until a file is open; the finalizer then has nothing to unhook or close.
    int fd = -1;
    std::string filename = "/dev/urandom";
};

/// Like the built-in one, serves only the requests made before it ran; the handler stays while any wait.
void entropy_available(RngRandom* s) {
    for (size_t n = s->requests.size(); n && !s->requests.empty(); n--) {
        RngRequest* req = s->requests.front().get();
        // One read per request, and a short one still completes it: if 64 bytes are wanted and 40
        // arrive, the receiver gets 40 and the rest is not retried.
        const ssize_t len = read(s->fd, req->data.data(), req->size);
        // The request keeps its place at the front and the handler stays installed, so the next
        // readiness event tries it again.
        if (len < 0 && errno == EAGAIN) {
            return;
        }
        // A failed read completes the request empty: never with a negative length.
        req->receive_entropy(req->data.data(), len < 0 ? 0 : size_t(len));
        rng_backend_finalize_request(s, req);
    }
    // Tested after the loop because receivers may have queued more. If every request was cancelled
    // meanwhile, the loop is skipped and the handler is removed here on the next event.
    if (s->requests.empty()) {
        // Nothing is left to wait for.
        main_loop_set_fd_handler(s->fd, nullptr, nullptr);
    }
}

void rng_random_request_entropy(RngRandom* s, RngRequest*) {
    // The new request is not queued yet, so an empty queue means it is the first one waiting.
    // Otherwise the handler is already in place, left there by an earlier request.
    if (s->requests.empty()) {
        main_loop_set_fd_handler(s->fd, {entropy_available, s}, nullptr);
    }
}

void rng_random_opened(RngRandom* s, Error** errp) {
    if (s->filename.empty()) {
        error_set_msg(errp, "Parameter '%s' expects %s", "filename", "a valid filename");
        return;
    }
    // Non-blocking, so that a file without data gives EAGAIN in entropy_available and does not
    // stall the main loop.
    s->fd = zova_open_plain(s->filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (s->fd < 0) {
        error_set_errno_msg(errp, errno, "Could not open '%s'", s->filename.c_str());
    }
}

std::string rng_random_get_filename(RngRandom* s, Error**) { return s->filename; }

void rng_random_set_filename(RngRandom* s, const std::string& filename, Error** errp) {
    // The descriptor already belongs to the old name; a later change would make the property
    // disagree with the file being read.
    if (s->opened) {
        error_set_msg(errp, "Property 'filename' can no longer be set");
        return;
    }
    s->filename = filename;
}

void rng_random_finalize(RngRandom* s) {
    if (s->fd != -1) {
        // The handler carries a pointer to this object, so it goes before the descriptor is closed
        // and the object freed.
        main_loop_set_fd_handler(s->fd, nullptr, nullptr);
        zova_close_fd(s->fd);
    }
}

void rng_random_class_init(RngBackendClass* k) {
    k->request_entropy = hook<rng_random_request_entropy>;
    k->opened = hook<rng_random_opened>;
    object_class_property_add_str(k, "filename", hook<rng_random_get_filename>, hook<rng_random_set_filename>);
}

const TypeRegistration<RngRandom> rng_random_type{{
    .name = TYPE_RNG_RANDOM,
    .parent = TYPE_RNG_BACKEND,
    .instance_finalize = hook<rng_random_finalize>,
    .class_init = hook<rng_random_class_init>,
}};

// ---- rng-egd: asks an entropy daemon over a character device ----

struct RngEgd : RngBackend {
    CharFrontEnd chr;
    std::string chr_name;
};

// The length field is one byte, so a large request becomes several commands: 600 bytes are asked
// for as 255, 255 and 90. The answers are joined again in rng_egd_chr_read.
void rng_egd_request_entropy(RngEgd* s, RngRequest* req) {
    for (size_t size = req->size; size > 0;) {
        const uint8_t len = uint8_t(std::min<size_t>(size, 255));
        // A blocking read of `len` bytes.
        const uint8_t header[2] = {0x02, len};
        zova_chr_fe_write_all(&s->chr, header, sizeof header);
        size -= len;
    }
}

// Offers room for just the bytes still owed. With one request of 64 that has 10 filled and another
// of 32, that is 54 + 32 = 86; with an empty queue it is 0.
int rng_egd_chr_can_read(RngEgd* s) {
    size_t size = 0;
    for (const auto& req : s->requests) {
        size += req->size - req->offset;
    }
    return int(std::min<size_t>(size, INT32_MAX));
}

// Spreads the incoming bytes over the queue, oldest request first, regardless of how they were
// split on the way. With 64 and 32 bytes owed, a chunk of 80 completes the first and leaves the
// second at offset 16. Bytes left over once the queue is empty are dropped.
void rng_egd_chr_read(RngEgd* s, const uint8_t* buf, int size) {
    size_t remaining = size_t(std::max(size, 0));
    while (remaining && !s->requests.empty()) {
        RngRequest* req = s->requests.front().get();
        const size_t len = std::min(remaining, req->size - req->offset);
        std::copy_n(buf, len, req->data.data() + req->offset);
        req->offset += len;
        buf += len;
        remaining -= len;
        // Unlike rng-random, this kind calls the receiver only when the request is completely
        // filled.
        if (req->offset == req->size) {
            req->receive_entropy(req->data.data(), req->size);
            rng_backend_finalize_request(s, req);
        }
    }
}

void rng_egd_opened(RngEgd* s, Error** errp) {
    if (s->chr_name.empty()) {
        error_set_msg(errp, "Parameter '%s' expects %s", "chardev", "a valid character device");
        return;
    }
    Chardev* chr = zova_chr_find(s->chr_name);
    if (!chr) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", s->chr_name.c_str());
        return;
    }
    if (!zova_chr_fe_init(&s->chr, chr, errp)) {
        return;
    }
    // Comes last, once the front end is attached. The handlers carry a pointer to this object, and
    // the finalizer's deinit ends that use.
    zova_chr_fe_set_handlers(&s->chr, {rng_egd_chr_can_read, s}, {rng_egd_chr_read, s}, nullptr, nullptr, nullptr,
                             true);
}

std::string rng_egd_get_chardev(RngEgd* s, Error**) {
    // Reports the label of the attached device, not the stored chr_name, and an empty string while
    // none is attached.
    Chardev* chr = zova_chr_fe_get_driver(&s->chr);
    return chr ? chr->label : std::string();
}

void rng_egd_set_chardev(RngEgd* s, const std::string& value, Error** errp) {
    if (s->opened) {
        error_set_msg(errp, "Property 'chardev' can no longer be set");
        return;
    }
    s->chr_name = value;
}

void rng_egd_finalize(RngEgd* s) { zova_chr_fe_deinit(&s->chr, false); }

void rng_egd_class_init(RngBackendClass* k) {
    k->request_entropy = hook<rng_egd_request_entropy>;
    k->opened = hook<rng_egd_opened>;
    object_class_property_add_str(k, "chardev", hook<rng_egd_get_chardev>, hook<rng_egd_set_chardev>);
}

const TypeRegistration<RngEgd> rng_egd_type{{
    .name = TYPE_RNG_EGD,
    .parent = TYPE_RNG_BACKEND,
    .instance_finalize = hook<rng_egd_finalize>,
    .class_init = hook<rng_egd_class_init>,
}};

}  // namespace
}  // namespace zova
