// Block backends and the requests that devices send through them.

#include "host/block/block_backend.h"

#include <algorithm>
#include <cerrno>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/iovec.h"
#include "base/util/strings.h"

namespace zova {

// Connects a device or job to a node graph and gates the requests that pass between them. A
// backend reaches its root through a single edge, whose child_root callbacks let the graph raise
// quiesce_counter and poll in_flight during a drain. Each blk_co_ request holds a BlkRequest for
// its whole run, so it is counted in in_flight or parked in queued_requests before it looks at the
// root. The blocking forms run those same functions through blk_run. A backend starts with one
// reference, and its name must be cleared before the last one goes.
struct BlockBackend {
    std::string name;
    int refcnt = 1;
    BdrvChild* root = nullptr;
    AioContext* ctx = nullptr;
    uint64_t perm = 0;
    uint64_t shared_perm = BLK_PERM_ALL;
    Device* dev = nullptr;
    const BlockDevOps* dev_ops = nullptr;
    void* dev_opaque = nullptr;
    bool enable_write_cache = true;
    bool disable_request_queuing = false;
    std::atomic<int> quiesce_counter{0};
    std::atomic<int> in_flight{0};
    ZovaCoQueue queued_requests;
    ZovaMutex queued_requests_lock;  ///< Guards `queued_requests`; any thread.
};

namespace {

ZOVA_TRACE_EVENT(blk_co_preadv, "blk %p bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(blk_co_pwritev, "blk %p bs %p offset %ld bytes %ld flags 0x%x");
ZOVA_TRACE_EVENT(blk_root_attach, "child %p blk %p bs %p");
ZOVA_TRACE_EVENT(blk_root_detach, "child %p blk %p bs %p");

// The list is allocated once and never destroyed, so code that runs during static destruction can
// still use it.
std::vector<BlockBackend*>& all_backends() {
    static auto* list = new std::vector<BlockBackend*>;
    return *list;
}

std::string blk_root_get_parent_desc(BdrvChild* c) {
    const auto* blk = static_cast<BlockBackend*>(c->parent);
    if (!blk->name.empty()) {
        return string_printf("block device '%s'", blk->name.c_str());
    }
    return "an unnamed block device";
}

void blk_root_drained_begin(BdrvChild* c) {
    auto* blk = static_cast<BlockBackend*>(c->parent);
    blk->quiesce_counter++;
}

// Drained sections nest, so only the end that brings the counter back to zero wakes the parked
// requests. With two sections open, the first end takes the counter from 2 to 1 and wakes nobody.
void blk_root_drained_end(BdrvChild* c) {
    auto* blk = static_cast<BlockBackend*>(c->parent);
    assert(blk->quiesce_counter > 0);
    if (--blk->quiesce_counter == 0) {
        LockGuard guard(blk->queued_requests_lock);
        zova_co_queue_wake_all_locked(&blk->queued_requests, &blk->queued_requests_lock);
    }
}

// Parked requests have left in_flight, so a drain waits only for requests that got past the gate.
bool blk_root_drained_poll(BdrvChild* c) {
    const auto* blk = static_cast<BlockBackend*>(c->parent);
    return blk->in_flight > 0;
}

const char* blk_root_get_name(BdrvChild* c) { return static_cast<BlockBackend*>(c->parent)->name.c_str(); }

AioContext* blk_root_get_parent_aio_context(BdrvChild* c) {
    return blk_get_aio_context(static_cast<BlockBackend*>(c->parent));
}

// Each callback casts the edge's parent back to a BlockBackend, which holds because blk_insert_bs
// passes the backend as the opaque pointer. The address of this object also serves as a tag:
// bdrv_has_blk compares against it to tell backend edges from others.
const BdrvChildClass child_root{
    .get_parent_desc = blk_root_get_parent_desc,
    .get_name = blk_root_get_name,
    .get_parent_aio_context = blk_root_get_parent_aio_context,
    .drained_begin = blk_root_drained_begin,
    .drained_end = blk_root_drained_end,
    .drained_poll = blk_root_drained_poll,
};

/// Holds a request in the backend's count, after it has waited out a drained section.
class BlkRequest {
public:
    // Counts the request first and looks at quiesce_counter second. In the opposite order, a drain
    // could begin between the two steps, see a count of zero and finish while this request goes on
    // to the node. With queuing disabled the request proceeds even in a drained section, but stays
    // counted.
    explicit BlkRequest(BlockBackend* blk) : blk_(blk) {
        blk_->in_flight++;
        if (blk_->quiesce_counter > 0 && !blk_->disable_request_queuing) {
            // Out of the count while waiting, or the drain that holds us would wait for us.
            blk_->in_flight--;
            // Lowering the count may be what a drain is waiting for, so it has to be told to look
            // again.
            aio_wait_wake_waiters();
            LockGuard guard(blk_->queued_requests_lock);
            // Another drained section may have begun between the wake-up and this coroutine
            // running, so the counter is tested again after each wait.
            while (blk_->quiesce_counter > 0) {
                zova_co_queue_wait(&blk_->queued_requests, &blk_->queued_requests_lock);
            }
            blk_->in_flight++;
        }
    }
    BlkRequest(const BlkRequest&) = delete;
    BlkRequest& operator=(const BlkRequest&) = delete;
    // Runs on every return path of a request, early errors included, so the count cannot leak. The
    // wake comes after the decrement so that a waiting drain sees the new value.
    ~BlkRequest() {
        blk_->in_flight--;
        aio_wait_wake_waiters();
    }

private:
    BlockBackend* blk_;
};

/// -ENOMEDIUM without medium, -EIO for a range outside it.
int blk_check_byte_request(BlockBackend* blk, int64_t offset, int64_t bytes) {
    if (!blk_is_inserted(blk)) {
        return -ENOMEDIUM;
    }
    if (offset < 0 || bytes < 0) {
        return -EIO;
    }
    // A negative length is an errno from the node and is passed on unchanged.
    const int64_t length = blk_getlength(blk);
    if (length < 0) {
        return static_cast<int>(length);
    }
    // Written as a subtraction because offset + bytes could overflow int64_t. For a length of
    // 1000, offset 900 with 200 bytes leaves 100 < 200 and fails, while offset 1000 with 0 bytes
    // passes.
    if (offset > length || length - offset < bytes) {
        return -EIO;
    }
    return 0;
}

// Runs `body` to completion in the root's context and hands back its result. Capturing `ret` by
// reference works because bdrv_run_co returns only after the body has finished. Without a root
// there is no node to run in, so the body is not called at all.
template <class F>
int blk_run(BlockBackend* blk, F body) {
    int ret = -ENOMEDIUM;
    if (!blk_bs(blk)) {
        return ret;
    }
    bdrv_run_co(blk_bs(blk), [&] { ret = body(); });
    return ret;
}

}  // namespace

BlockBackend* blk_new(AioContext* ctx, uint64_t perm, uint64_t shared_perm) {
    assert(zova_in_main_thread());
    auto* blk = new BlockBackend;
    blk->ctx = ctx ? ctx : zova_get_aio_context();
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    all_backends().push_back(blk);
    return blk;
}

// Turns the open flags into permissions: BDRV_O_RDWR adds write only when BDRV_O_NO_IO is clear,
// whereas BDRV_O_RESIZE counts on its own. Returns null with nothing left over if either the open
// or the attach fails.
BlockBackend* blk_new_open(const char* filename, const char* reference, Ref<ZDict> options, int flags, Error** errp) {
    uint64_t perm = 0;
    if (!(flags & BDRV_O_NO_IO)) {
        perm = BLK_PERM_CONSISTENT_READ;
        if (flags & BDRV_O_RDWR) {
            perm |= BLK_PERM_WRITE;
        }
    }
    if (flags & BDRV_O_RESIZE) {
        perm |= BLK_PERM_RESIZE;
    }
    const uint64_t shared =
        (flags & BDRV_O_NO_SHARE) ? BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED : BLK_PERM_ALL;
    BlockNode* bs = bdrv_open(filename, reference, std::move(options), flags, errp);
    if (!bs) {
        return nullptr;
    }
    BlockBackend* blk = blk_new(bdrv_get_aio_context(bs), perm, shared);
    const int ret = blk_insert_bs(blk, bs, errp);
    // The edge holds its own reference by now, so the one from bdrv_open is dropped. If the attach
    // failed, this may close the node.
    bdrv_unref(bs);
    if (ret < 0) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

void blk_ref(BlockBackend* blk) { blk->refcnt++; }

// Accepts null. Dropping the last reference detaches the root before the memory is freed, because
// the edge's callbacks still reach the backend through its parent pointer.
void blk_unref(BlockBackend* blk) {
    if (!blk) {
        return;
    }
    assert(blk->refcnt > 0);
    if (--blk->refcnt > 0) {
        return;
    }
    // A named backend can still be found by name, so monitor_remove_blk has to come before the
    // last unref.
    assert(blk->name.empty());
    blk_remove_bs(blk);
    std::erase(all_backends(), blk);
    delete blk;
}

// Backend and node names share one namespace, so a name used by either is refused. The backend
// must be unnamed on entry, and it stays so on failure. Naming takes no reference.
bool monitor_add_blk(BlockBackend* blk, const char* name, Error** errp) {
    assert(blk->name.empty());
    if (!id_wellformed(name)) {
        error_set_msg(errp, "Invalid device name");
        return false;
    }
    if (blk_by_name(name)) {
        error_set_msg(errp, "Device with id '%s' already exists", name);
        return false;
    }
    if (bdrv_find_node(name)) {
        error_set_msg(errp, "Device name '%s' conflicts with an existing node name", name);
        return false;
    }
    blk->name = name;
    return true;
}

void monitor_remove_blk(BlockBackend* blk) { blk->name.clear(); }

// The pointer belongs to the backend and holds only until the name changes or the backend goes. An
// unnamed backend gives an empty string, not null.
const char* blk_name(const BlockBackend* blk) { return blk->name.c_str(); }

BlockBackend* blk_by_name(const char* name) {
    for (BlockBackend* blk : all_backends()) {
        if (blk->name == name) {
            return blk;
        }
    }
    return nullptr;
}

// The span looks straight into the list, so creating or destroying a backend invalidates it.
std::span<BlockBackend* const> blk_all() { return all_backends(); }

int blk_insert_bs(BlockBackend* blk, BlockNode* bs, Error** errp) {
    assert(!blk->root);
    // The attach consumes a reference even when it fails, so this one is taken for it and the
    // caller's stays untouched.
    bdrv_ref(bs);
    blk->root = bdrv_root_attach_child(bs, "root", &child_root, BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY, blk->perm,
                                       blk->shared_perm, blk, errp);
    if (!blk->root) {
        return -EPERM;
    }
    trace_blk_root_attach(blk->root, blk, bs);
    // Remembered so that the backend still reports this context once the root is removed.
    blk->ctx = bdrv_get_aio_context(bs);
    return 0;
}

void blk_remove_all_bs() {
    for (BlockBackend* blk : all_backends()) {
        blk_remove_bs(blk);
    }
}

void blk_remove_bs(BlockBackend* blk) {
    if (!blk->root) {
        return;
    }
    trace_blk_root_detach(blk->root, blk, blk->root->bs);
    // Requests in flight use blk->root, so they have to finish before the edge goes.
    blk_drain(blk);
    // The field is cleared first, so code that runs while the edge is being dropped already sees a
    // backend without medium.
    BdrvChild* root = std::exchange(blk->root, nullptr);
    bdrv_root_unref_child(root);
}

// Takes the old root out first because blk_insert_bs requires an empty backend, so for a moment
// there is no medium. Passing the node already in place succeeds without touching the edge.
int blk_replace_bs(BlockBackend* blk, BlockNode* bs, Error** errp) {
    BlockNode* old = blk_bs(blk);
    if (old == bs) {
        return 0;
    }
    // The old node is kept so that it can go back if the new one refuses our permissions.
    if (old) {
        bdrv_ref(old);
        blk_remove_bs(blk);
    }
    const int ret = blk_insert_bs(blk, bs, errp);
    if (old) {
        if (ret < 0) {
            // Puts the old node back with the same permissions it was attached with. `ret` keeps
            // the first error, so the caller still learns that the replacement failed.
            blk_insert_bs(blk, old, &error_abort);
        }
        bdrv_unref(old);
    }
    return ret;
}

int blk_attach_dev(BlockBackend* blk, Device* dev) {
    assert(zova_in_main_thread());
    if (blk->dev) {
        return -EBUSY;
    }
    blk_ref(blk);
    blk->dev = dev;
    return 0;
}

// The device fields are cleared before the unref, since that may delete the backend.
void blk_detach_dev(BlockBackend* blk, Device* dev) {
    assert(blk->dev == dev);
    blk->dev = nullptr;
    blk->dev_ops = nullptr;
    blk->dev_opaque = nullptr;
    blk_unref(blk);
}

Device* blk_get_attached_dev(const BlockBackend* blk) { return blk->dev; }

void blk_set_dev_ops(BlockBackend* blk, const BlockDevOps* ops, void* opaque) {
    blk->dev_ops = ops;
    blk->dev_opaque = opaque;
}

BlockNode* blk_bs(const BlockBackend* blk) { return blk->root ? blk->root->bs : nullptr; }

bool bdrv_has_blk(const BlockNode* bs) {
    return std::any_of(bs->parents.begin(), bs->parents.end(),
                       [](BdrvChild* c) { return c->child_class == &child_root; });
}

// With a root, the edge has to accept the change first, and the stored values are updated only
// after that. Without one they are just recorded and take effect at the next blk_insert_bs.
int blk_set_perm(BlockBackend* blk, uint64_t perm, uint64_t shared_perm, Error** errp) {
    if (blk->root) {
        const int ret = bdrv_child_try_set_perm(blk->root, perm, shared_perm, errp);
        if (ret < 0) {
            return ret;
        }
    }
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    return 0;
}

void blk_get_perm(const BlockBackend* blk, uint64_t* perm, uint64_t* shared_perm) {
    *perm = blk->perm;
    *shared_perm = blk->shared_perm;
}

// The root's current context wins; the stored one answers only while there is no root.
AioContext* blk_get_aio_context(const BlockBackend* blk) {
    const BlockNode* bs = blk_bs(blk);
    return bs ? bdrv_get_aio_context(bs) : blk->ctx;
}

// A root node without a driver counts as no medium, so this can be false while blk_bs is not null.
bool blk_is_inserted(const BlockBackend* blk) {
    const BlockNode* bs = blk_bs(blk);
    return bs && bs->drv;
}

bool blk_is_read_only(const BlockBackend* blk) {
    const BlockNode* bs = blk_bs(blk);
    return bs ? bdrv_is_read_only(bs) : false;
}

bool blk_enable_write_cache(const BlockBackend* blk) { return blk->enable_write_cache; }
void blk_set_enable_write_cache(BlockBackend* blk, bool enable) { blk->enable_write_cache = enable; }

int64_t blk_getlength(BlockBackend* blk) {
    if (!blk_is_inserted(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_getlength(blk_bs(blk));
}

void blk_set_disable_request_queuing(BlockBackend* blk, bool disable) { blk->disable_request_queuing = disable; }

// Drains through the node first, which also closes this backend's gate by way of child_root, then
// waits for the backend's own count. That second wait is what covers a backend with no root. The
// section is closed again on return, so parked requests resume. The extra reference keeps the node
// alive while polling.
void blk_drain(BlockBackend* blk) {
    BlockNode* bs = blk_bs(blk);
    if (bs) {
        bdrv_ref(bs);
        bdrv_drained_begin(bs);
    }
    AioContext* ctx = blk_get_aio_context(blk);
    aio_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx, [blk] { return blk->in_flight > 0; });
    if (bs) {
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }
}

int blk_co_preadv(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    // Comes before the medium check because the root may change while the request is parked.
    BlkRequest req(blk);
    trace_blk_co_preadv(blk, blk_bs(blk), offset, bytes, flags);
    const int ret = blk_check_byte_request(blk, offset, bytes);
    return ret < 0 ? ret : bdrv_co_preadv(blk->root, offset, bytes, ziov, flags);
}

int blk_co_pwritev(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) {
    BlkRequest req(blk);
    trace_blk_co_pwritev(blk, blk_bs(blk), offset, bytes, flags);
    int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    // With the write cache off, each write must be on stable storage before it completes.
    if (!blk->enable_write_cache) {
        flags |= BDRV_REQ_FORCE_UNIT_ACCESS;
    }
    // A backend that did not ask to write has no business doing so.
    if (!(blk->root->perm & BLK_PERM_WRITE)) {
        return -EPERM;
    }
    return bdrv_co_pwritev(blk->root, offset, bytes, ziov, flags);
}

int blk_co_pwrite_zeroes(BlockBackend* blk, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    BlkRequest req(blk);
    const int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    if (!(blk->root->perm & BLK_PERM_WRITE)) {
        return -EPERM;
    }
    return bdrv_co_pwrite_zeroes(blk->root, offset, bytes, flags);
}

int blk_co_pdiscard(BlockBackend* blk, int64_t offset, int64_t bytes) {
    BlkRequest req(blk);
    const int ret = blk_check_byte_request(blk, offset, bytes);
    if (ret < 0) {
        return ret;
    }
    if (!(blk->root->perm & BLK_PERM_WRITE)) {
        return -EPERM;
    }
    return bdrv_co_pdiscard(blk->root, offset, bytes);
}

int blk_co_flush(BlockBackend* blk) {
    BlkRequest req(blk);
    if (!blk_is_inserted(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_co_flush(blk_bs(blk));
}

// The vector lives on this stack frame and points at the caller's buffer, which works because
// blk_run does not return until the request is done.
int blk_pread(BlockBackend* blk, int64_t offset, int64_t bytes, void* buf, BdrvReqFlags flags) {
    ZovaIovec ziov(buf, static_cast<size_t>(bytes));
    return blk_run(blk, [&] { return blk_co_preadv(blk, offset, bytes, &ziov, flags); });
}

int blk_pwrite(BlockBackend* blk, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags) {
    ZovaIovec ziov(buf, static_cast<size_t>(bytes));
    return blk_run(blk, [&] { return blk_co_pwritev(blk, offset, bytes, &ziov, flags); });
}

int blk_pwrite_zeroes(BlockBackend* blk, int64_t offset, int64_t bytes, BdrvReqFlags flags) {
    return blk_run(blk, [&] { return blk_co_pwrite_zeroes(blk, offset, bytes, flags); });
}

int blk_pdiscard(BlockBackend* blk, int64_t offset, int64_t bytes) {
    return blk_run(blk, [&] { return blk_co_pdiscard(blk, offset, bytes); });
}

int blk_flush(BlockBackend* blk) {
    return blk_run(blk, [&] { return blk_co_flush(blk); });
}

int blk_co_truncate(BlockBackend* blk, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                    Error** errp) {
    BlkRequest req(blk);
    if (!blk_is_inserted(blk)) {
        error_set_msg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    return bdrv_co_truncate(blk->root, offset, exact, prealloc, flags, errp);
}

int blk_truncate(BlockBackend* blk, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                 Error** errp) {
    // blk_run would return the same code but leave errp unset, so the missing root is caught here.
    if (!blk_bs(blk)) {
        error_set_msg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    return blk_run(blk, [&] { return blk_co_truncate(blk, offset, exact, prealloc, flags, errp); });
}

}  // namespace zova
