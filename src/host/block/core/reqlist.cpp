// The request list.

#include "host/block/core/reqlist.h"

#include <cassert>

namespace zova {

void reqlist_init_req(BlockReqList* reqs, BlockReq* req, int64_t offset, int64_t bytes) {
    assert(!reqlist_find_conflict(reqs, offset, bytes));
    req->offset = offset;
    req->bytes = bytes;
    req->reqs = reqs;
    reqs->entries.push_front(req);
}

BlockReq* reqlist_find_conflict(BlockReqList* reqs, int64_t offset, int64_t bytes) {
    for (BlockReq* r : reqs->entries) {
        // Both ends inclusive.
        if (r->offset <= offset + bytes - 1 && offset <= r->offset + r->bytes - 1) {
            return r;
        }
    }
    return nullptr;
}

bool reqlist_wait_conflict(BlockReqList* reqs, int64_t offset, int64_t bytes, ZovaCoMutex* lock) {
    BlockReq* r = reqlist_find_conflict(reqs, offset, bytes);
    if (!r) {
        return false;
    }
    if (lock) {
        zova_co_queue_wait(&r->wait_queue, lock);
    } else {
        zova_co_queue_wait(&r->wait_queue);
    }
    return true;
}

void reqlist_wait_until_clear(BlockReqList* reqs, int64_t offset, int64_t bytes, ZovaCoMutex* lock) {
    // An entry that shrank may still overlap, and another may have taken a dropped one's place.
    while (reqlist_wait_conflict(reqs, offset, bytes, lock)) {
    }
}

void reqlist_shrink_req(BlockReq* req, int64_t new_bytes) {
    if (new_bytes == req->bytes) {
        return;
    }
    assert(new_bytes > 0 && new_bytes < req->bytes);
    req->bytes = new_bytes;
    zova_co_queue_wake_all(&req->wait_queue);
}

void reqlist_drop_req(BlockReq* req) {
    req->reqs->entries.remove(req);
    req->reqs = nullptr;
    zova_co_queue_wake_all(&req->wait_queue);
}

}  // namespace zova
