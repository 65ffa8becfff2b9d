// Aiocb: the handle of an asynchronous request.

#pragma once

#include <cassert>

#include "base/util/callback.h"

namespace zova {

struct AioContext;
struct Aiocb;
struct BlockNode;

/// What one kind of request can do. Either slot may be empty.
struct AiocbInfo {
    /// Asks for an early end. The completion callback still runs.
    void (*cancel_async)(Aiocb* acb);
    AioContext* (*get_aio_context)(Aiocb* acb);
};

/// Receives 0 or more for success, or a negative errno.
using AioCompletion = Callback<void(int ret)>;

/// Each kind of request derives from this. The request holds one reference to itself until it has
/// completed; a caller that looks at it later holds a Ref. Used only in the request's context.
struct Aiocb {
    virtual ~Aiocb() = default;

    const AiocbInfo* info = nullptr;
    BlockNode* owner = nullptr;
    AioCompletion cb;
    int refcount = 1;
};

template <class Request>
Request* zova_aio_alloc(const AiocbInfo* info, BlockNode* owner, AioCompletion cb) {
    auto* acb = new Request();
    acb->info = info;
    acb->owner = owner;
    acb->cb = cb;
    return acb;
}

inline void zova_aio_ref(Aiocb* acb) { ++acb->refcount; }

inline void zova_aio_unref(Aiocb* acb) {
    assert(acb->refcount > 0);
    if (--acb->refcount == 0) {
        delete acb;
    }
}

inline void ref_acquire(Aiocb* acb) { zova_aio_ref(acb); }
inline void ref_release(Aiocb* acb) { zova_aio_unref(acb); }

}  // namespace zova
