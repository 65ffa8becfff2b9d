// Entropy back ends: user-creatable objects that hand random bytes to a device model on request. Requests
// complete from the main loop, in the order they were made.

#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/util/callback.h"
#include "base/zom/object.h"
#include "base/zom/type.h"

namespace zova {

struct Error;

inline constexpr const char* TYPE_RNG_BACKEND = "rng-backend";
inline constexpr const char* TYPE_RNG_BUILTIN = "rng-builtin";
/// Property "filename", by default "/dev/urandom", fixed once the object is complete.
inline constexpr const char* TYPE_RNG_RANDOM = "rng-random";
/// Property "chardev": the id of a character device that speaks to an entropy daemon.
inline constexpr const char* TYPE_RNG_EGD = "rng-egd";

using EntropyReceiveFunc = Callback<void(const uint8_t* data, size_t size)>;

struct RngRequest {
    EntropyReceiveFunc receive_entropy;
    std::vector<uint8_t> data;  ///< `size` bytes.
    size_t offset = 0;          ///< Bytes already filled.
    size_t size = 0;
};

struct RngBackend : Object {
    bool opened = false;
    std::list<std::unique_ptr<RngRequest>> requests;  ///< Oldest first.
};

struct RngBackendClass : ObjectClass {
    void (*request_entropy)(RngBackend* backend, RngRequest* request) = nullptr;
    void (*opened)(RngBackend* backend, Error** errp) = nullptr;
};

inline constexpr ObjectCast<RngBackend> RNG_BACKEND{TYPE_RNG_BACKEND};
inline constexpr ClassCast<RngBackendClass> RNG_BACKEND_CLASS{TYPE_RNG_BACKEND};
inline constexpr ClassOf<RngBackendClass> RNG_BACKEND_GET_CLASS{TYPE_RNG_BACKEND};
inline constexpr ObjectCast<RngBackend> RNG_BUILTIN{TYPE_RNG_BUILTIN};
inline constexpr ObjectCast<RngBackend> RNG_RANDOM{TYPE_RNG_RANDOM};
inline constexpr ObjectCast<RngBackend> RNG_EGD{TYPE_RNG_EGD};

/// Calls `receive` later, once, with at most `size` bytes. A back end that cannot serve requests never calls it.
void rng_backend_request_entropy(RngBackend* backend, size_t size, EntropyReceiveFunc receive);
/// Drops every request that would call `receive`, for a requester that goes away before its answers come.
void rng_backend_cancel_requests(RngBackend* backend, EntropyReceiveFunc receive);
/// Removes a request from the queue and frees it. Every completion calls it right after the callback.
void rng_backend_finalize_request(RngBackend* backend, RngRequest* request);

}  // namespace zova
