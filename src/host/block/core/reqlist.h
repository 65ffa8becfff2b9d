// The request list: byte ranges in flight that coroutines can look up and wait on until an overlapping
// range finishes or shrinks. Its owner guards it, with a coroutine mutex or by running in one context.

#pragma once

#include <cstdint>

#include "base/async/co_lock.h"
#include "base/util/intrusive_list.h"

namespace zova {

struct BlockReq;

/// Newest first.
struct BlockReqList;

/// One range in flight. It is on its list from reqlist_init_req() to reqlist_drop_req(), and may only
/// shrink meanwhile.
struct BlockReq {
    int64_t offset = 0;
    int64_t bytes = 0;
    ZovaCoQueue wait_queue;  ///< Coroutines waiting for the range to finish or shrink.
    ListLink list;
    BlockReqList* reqs = nullptr;  ///< The list it is on.
};

struct BlockReqList {
    IntrusiveList<BlockReq, &BlockReq::list> entries;
};

/// Puts `req` at the head of the list; nothing on it may overlap the range.
void reqlist_init_req(BlockReqList* reqs, BlockReq* req, int64_t offset, int64_t bytes);
/// The first entry that overlaps [offset, offset + bytes), or null.
BlockReq* reqlist_find_conflict(BlockReqList* reqs, int64_t offset, int64_t bytes);
/// Waits once for an overlapping entry, dropping `lock` (if given) meanwhile, and returns true; false, at
/// once, when nothing overlaps. In a coroutine.
bool reqlist_wait_conflict(BlockReqList* reqs, int64_t offset, int64_t bytes, ZovaCoMutex* lock);
/// Waits until nothing overlaps the range.
void reqlist_wait_until_clear(BlockReqList* reqs, int64_t offset, int64_t bytes, ZovaCoMutex* lock);
/// Shortens the entry to `new_bytes`, which must be less, and wakes its waiters.
void reqlist_shrink_req(BlockReq* req, int64_t new_bytes);
/// Takes the entry off its list and wakes its waiters.
void reqlist_drop_req(BlockReq* req);

}  // namespace zova
