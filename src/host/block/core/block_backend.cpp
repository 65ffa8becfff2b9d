// Block backends: their creation, names and nodes, the devices attached to them, the medium, their error policy,
// permissions, contexts and throttling. The requests that devices send through them are in block_backend_io.cpp.

#include "host/block/core/block_backend.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/loop_hooks.h"
#include "base/async/mutex.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/iovec.h"
#include "base/util/notifier.h"
#include "base/util/strings.h"
#include "base/util/transaction.h"
#include "base/util/units.h"
#include "base/zom/object.h"
#include "host/block/commands/blockdev.h"
#include "host/block/core/accounting.h"
#include "host/block/core/block_backend_internal.h"
#include "host/block/core/drive.h"
#include "host/block/core/throttle_groups.h"
#include "machine/device/device.h"
#include "machine/runstate/runstate.h"
#include "schema/block.h"
#include "schema/block_core.h"
#include "schema/block_info.h"
#include "schema/block_ops.h"
#include "schema/common.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(blk_root_attach, "child %p blk %p bs %p");
ZOVA_TRACE_EVENT(blk_root_detach, "child %p blk %p bs %p");

/// Every backend, in creation order.
std::vector<BlockBackend*>& all_backends() {
    // The list is allocated once and not freed, so it stays usable for static destructors that
    // still touch a backend at exit. It holds bare pointers and no references: blk_new() adds an
    // entry, and the blk_unref() that drops the last reference erases it.
    static auto* list = new std::vector<BlockBackend*>;
    return *list;
}

/// The named backends, in naming order.
std::vector<BlockBackend*>& monitor_backends() {
    // These are bare pointers too. monitor_add_blk() and monitor_remove_blk() change this list
    // together with blk->name, so that a backend is in it just while its name is not empty.
    static auto* list = new std::vector<BlockBackend*>;
    return *list;
}

// Valid for edges of blk_root_child_class, whose parent is the backend given to
// bdrv_root_attach_child(). For an edge found among a node's parents, check child_class first, as
// bdrv_first_blk() does.
BlockBackend* backend_of(BdrvChild* c) { return static_cast<BlockBackend*>(c->parent); }

void blk_root_inherit_options(unsigned, bool, int*, ZDict*, int, ZDict*) {
    // Nothing is ever opened through a backend's edge.
    abort();
}

// The edge callback has no errp to offer, so a device's failure to load the medium is not passed
// to whoever triggered the change.
void blk_root_change_media(BdrvChild* c, bool load) { blk_dev_change_media_cb(backend_of(c), load, nullptr); }

// The most telling description wins: the backend's name, then the device's id or path, then a
// fixed phrase. A backend named "disk0" gives "block device 'disk0'" even when a device is
// attached.
std::string blk_root_get_parent_desc(BdrvChild* c) {
    const BlockBackend* blk = backend_of(c);
    if (!blk->name.empty()) {
        return string_printf("block device '%s'", blk->name.c_str());
    }
    const std::string dev_id = blk_attached_dev_id(blk);
    if (!dev_id.empty()) {
        return string_printf("block device '%s'", dev_id.c_str());
    }
    return "an unnamed block device";
}

/// Applies the permissions kept while the node was inactive, once the incoming migration is over.
void blk_vm_state_changed(BlockBackend* blk, bool, RunState state) {
    // A change into the incoming state does not end the wait, so the handler stays registered.
    if (state == RunState::RUN_STATE_INMIGRATE) {
        return;
    }
    // The handler runs for one real state change and then removes itself. The field is cleared
    // along with it, so that blk_unref() does not remove the handler again and a later
    // blk_root_activate() can register a new one.
    vm_state_change_handler_remove(std::exchange(blk->vm_state_handler, nullptr));
    // There is no caller to hand a failure to. If the narrower sharing is refused, the edge goes
    // on sharing everything, while blk->shared_perm still holds the wanted set.
    LocalError err;
    if (blk_set_perm(blk, blk->perm, blk->shared_perm, err.out()) < 0) {
        err.report();
    }
}

// Takes the permissions back in two steps: first what the backend needs while sharing everything,
// then the narrower sharing. During an incoming migration the second step is left to
// blk_vm_state_changed(). If a step fails here, disable_perm is set again, so that a later
// activation starts from the beginning.
void blk_root_activate(BdrvChild* c, Error** errp) {
    BlockBackend* blk = backend_of(c);
    if (!blk->disable_perm) {
        return;
    }
    // The flag has to go first: while it is set, blk_set_perm() merely records the values and does
    // not touch the edge.
    blk->disable_perm = false;
    // Others may still write until the migration is over; take what we need but share everything.
    const uint64_t saved_shared_perm = blk->shared_perm;
    if (blk_set_perm(blk, blk->perm, BLK_PERM_ALL, errp) < 0) {
        blk->disable_perm = true;
        return;
    }
    // The call above has stored BLK_PERM_ALL as the shared set. The wanted one must be back before
    // the second step, which reads it from this field, either below or later in
    // blk_vm_state_changed().
    blk->shared_perm = saved_shared_perm;
    if (runstate_is(RunState::RUN_STATE_INMIGRATE)) {
        // An earlier activation may have left a handler waiting already; a second one would
        // overwrite the only pointer by which the first can be removed.
        if (!blk->vm_state_handler) {
            blk->vm_state_handler = vm_state_change_handler_add({blk_vm_state_changed, blk});
        }
        return;
    }
    if (blk_set_perm(blk, blk->perm, blk->shared_perm, errp) < 0) {
        blk->disable_perm = true;
    }
}

// An unnamed backend without a device that holds a write permission makes blk_root_inactivate()
// fail with -EPERM, unless blk_set_force_allow_inactivate() was called on it.
bool blk_can_inactivate(const BlockBackend* blk) {
    // A device or a monitor user knows what migration does to the image.
    if (blk->dev || !blk->name.empty()) {
        return true;
    }
    // Anything else must not be writing.
    return !(blk->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) || blk->force_allow_inactivate;
}

// Takes the permissions off the edge but leaves blk->perm and blk->shared_perm as they are, since
// blk_root_activate() asks for those again. A second call finds disable_perm set and changes
// nothing.
int blk_root_inactivate(BdrvChild* c) {
    BlockBackend* blk = backend_of(c);
    if (blk->disable_perm) {
        return 0;
    }
    if (!blk_can_inactivate(blk)) {
        return -EPERM;
    }
    blk->disable_perm = true;
    if (blk->root) {
        // Asking for nothing and sharing everything can only loosen the edge, so a refusal is
        // treated as a programming error and aborts.
        bdrv_child_try_set_perm(blk->root, 0, BLK_PERM_ALL, &error_abort);
    }
    return 0;
}

// The context notifiers registered through the backend go with it from node to node.
void blk_root_attach(BdrvChild* c) {
    // blk_add_aio_context_notifier() registers with the node of the moment only. For a later node
    // the backend's list is replayed here, and blk_root_detach() takes the same entries off the
    // node that is left.
    BlockBackend* blk = backend_of(c);
    trace_blk_root_attach(c, blk, c->bs);
    for (const BlkAioNotifier& n : blk->aio_notifiers) {
        bdrv_add_aio_context_notifier(c->bs, n.attached_aio_context, n.detach_aio_context, n.opaque);
    }
}

void blk_root_detach(BdrvChild* c) {
    BlockBackend* blk = backend_of(c);
    trace_blk_root_detach(c, blk, c->bs);
    for (const BlkAioNotifier& n : blk->aio_notifiers) {
        bdrv_remove_aio_context_notifier(c->bs, n.attached_aio_context, n.detach_aio_context, n.opaque);
    }
}

// Carries the backend and its target context from blk_root_change_aio_ctx() to the commit. The
// clean hook frees it, not the commit.
struct BlkSwitchContext {
    BlockBackend* blk;
    AioContext* new_ctx;
};

void blk_switch_context_commit(BlkSwitchContext* state) {
    // The node is moved by the transaction's owner, so update_root_node is false. That path
    // through blk_switch_aio_context() has no step that fails, hence error_abort.
    blk_switch_aio_context(state->blk, state->new_ctx, false, &error_abort);
}

const TranActionOps blk_switch_context_ops = {
    .commit = hook<blk_switch_context_commit>,
    .clean = hook<tran_delete<BlkSwitchContext>>,
};

// Only checks and queues. The backend's ctx and its throttle member move at commit, so a dropped
// transaction has nothing to undo here, and the ops table needs no abort hook.
bool blk_root_change_aio_ctx(BdrvChild* c, AioContext* ctx, std::vector<BdrvChild*>*, Tran* tran, Error** errp) {
    BlockBackend* blk = backend_of(c);
    // A device must move its backend itself; a monitor user's backend follows.
    const bool follows = blk->allow_aio_context_change || (!blk->name.empty() && !blk->dev);
    // For example, a named backend without a device follows its node. Once a device is attached it
    // refuses, unless blk_permit_aio_context_change() was called.
    if (!follows) {
        error_set_msg(errp, "Cannot change iothread of active block backend");
        return false;
    }
    tran_add(tran, &blk_switch_context_ops, new BlkSwitchContext{blk, ctx});
    return true;
}

void blk_root_resize(BdrvChild* c) {
    BlockBackend* blk = backend_of(c);
    if (blk->dev_ops && blk->dev_ops->resize_cb) {
        blk->dev_ops->resize_cb(blk->dev_opaque);
    }
}

const char* blk_root_get_name(BdrvChild* c) { return blk_name(backend_of(c)); }

AioContext* blk_root_get_parent_aio_context(BdrvChild* c) { return blk_get_aio_context(backend_of(c)); }

}  // namespace

// Must be paired with blk_io_limits_resume(). Pairs from nested drained sections and from
// BlkIoLimitsHold objects may overlap on the same backend.
void blk_io_limits_suspend(BlockBackend* blk) { throttle_group_limits_suspend(&blk->throttle_group_member); }

void blk_io_limits_resume(BlockBackend* blk) { throttle_group_limits_resume(&blk->throttle_group_member); }

namespace {

/// The holds made in the main thread that live now, which is where the graph changes.
std::vector<BlkIoLimitsHold*>& live_io_limits_holds() {
    static auto* const holds = new std::vector<BlkIoLimitsHold*>;
    return *holds;
}

}  // namespace

// A hold made in another thread stays out of the list, so blk_io_limits_holds_follow_graph()
// passes it by. It covers the filters found when its backends and tops were added.
BlkIoLimitsHold::BlkIoLimitsHold() {
    if (zova_in_main_thread()) {
        live_ = true;
        live_io_limits_holds().push_back(this);
    }
}

// Lifts the limits of the backend and of the filters below its root until the hold is destroyed. A
// backend given twice is ignored the second time, because the destructor resumes once for each
// entry.
void BlkIoLimitsHold::add(BlockBackend* blk) {
    if (std::find(backends_.begin(), backends_.end(), blk) != backends_.end()) {
        return;
    }
    blk_ref(blk);
    // Recorded before the limits are lifted: that may let requests go whose completions change the
    // graph, and follow_graph() must already know this backend by then.
    backends_.push_back(blk);
    blk_io_limits_suspend(blk);
    if (BlockNode* root = blk_root_bs(blk)) {
        suspend_filters_below(root);
    }
}

void BlkIoLimitsHold::add_filters(BlockNode* top) {
    // A top given twice is recorded once but walked again, which picks up filters that have come
    // below it in the meantime.
    if (std::find(tops_.begin(), tops_.end(), top) == tops_.end()) {
        bdrv_ref(top);
        tops_.push_back(top);
    }
    suspend_filters_below(top);
}

// The walk skips filters that are already in nodes_, so repeated calls do not suspend one twice. A
// filter that has left the graph stays suspended until the hold ends.
void BlkIoLimitsHold::follow_graph() {
    // A backend's root may have changed, and nodes may have come below a root or a top.
    for (size_t i = 0; i < backends_.size(); i++) {
        if (BlockNode* root = blk_root_bs(backends_[i])) {
            suspend_filters_below(root);
        }
    }
    for (size_t i = 0; i < tops_.size(); i++) {
        suspend_filters_below(tops_[i]);
    }
}

void BlkIoLimitsHold::suspend_filters_below(BlockNode* top) {
    // Each node once, however many paths lead to it. The walk only collects: letting a filter's requests go may
    // run their completions.
    std::vector<BlockNode*> pending{top};
    // Two lists with different lives: seen covers this walk and takes each node met, while nodes_
    // covers the hold's life and takes only the filters it suspends. Suppose A has children B and
    // C, and both lead to filter D. D is pushed twice, but its second visit ends at the seen
    // check, so nodes_ gets it once.
    std::vector<BlockNode*> seen;
    const size_t first_new = nodes_.size();
    while (!pending.empty()) {
        BlockNode* bs = pending.back();
        pending.pop_back();
        if (std::find(seen.begin(), seen.end(), bs) != seen.end()) {
            continue;
        }
        seen.push_back(bs);
        // The children are pushed before the test against nodes_, so a filter known from an
        // earlier walk is still looked below, where new filters may have appeared.
        for (BdrvChild* c : bs->children) {
            pending.push_back(c->bs);
        }
        if (!bs->drv || !bs->drv->bdrv_io_limits_member ||
            std::find(nodes_.begin(), nodes_.end(), bs) != nodes_.end()) {
            continue;
        }
        // Held by reference: a change of the graph meanwhile may drop the node, whose counter goes back all the
        // same.
        bdrv_ref(bs);
        nodes_.push_back(bs);
    }
    // Only those of this walk: a completion that changes the graph meanwhile suspends those it adds itself.
    const size_t end = nodes_.size();
    // Indices stay good when nodes_ grows and reallocates during a completion. With 2 filters
    // known before and 3 found now, i runs from 2 to 4; one that a nested walk appends at 5 has
    // been suspended by that walk.
    for (size_t i = first_new; i < end; i++) {
        throttle_group_limits_suspend(nodes_[i]->drv->bdrv_io_limits_member(nodes_[i]));
    }
}

BlkIoLimitsHold::~BlkIoLimitsHold() {
    // Out of the list first: dropping a reference may close a node, which changes the graph.
    if (live_) {
        std::erase(live_io_limits_holds(), this);
    }
    // The mirror of the suspends: each entry was suspended once and is resumed once. The reference
    // goes after the resume, as it may be the last one and take the node and its counter with it.
    for (BlockNode* bs : nodes_) {
        throttle_group_limits_resume(bs->drv->bdrv_io_limits_member(bs));
        bdrv_unref(bs);
    }
    for (BlockNode* bs : tops_) {
        bdrv_unref(bs);
    }
    for (BlockBackend* blk : backends_) {
        blk_io_limits_resume(blk);
        blk_unref(blk);
    }
}

// Lets the main thread's holds pick up the filters that a graph change has brought below their
// backends and tops. Otherwise a drain under such a hold could wait for requests that a new filter
// keeps back for as long as its limits say.
void blk_io_limits_holds_follow_graph() {
    std::vector<BlkIoLimitsHold*>& holds = live_io_limits_holds();
    if (holds.empty()) {
        return;
    }
    assert(zova_in_main_thread());
    // By index: a request let go may end a hold meanwhile.
    for (size_t i = 0; i < holds.size(); i++) {
        holds[i]->follow_graph();
    }
}

namespace {

void blk_root_drained_begin(BdrvChild* c) {
    // Sections nest. The device's hook runs for the outermost begin only, while the limits are
    // suspended at each begin and resumed at the matching end.
    BlockBackend* blk = backend_of(c);
    bool first = false;
    {
        LockGuard guard(blk->queued_requests_lock);
        first = blk->quiesce_counter++ == 0;
    }
    if (first && blk->dev_ops && blk->dev_ops->drained_begin) {
        blk->dev_ops->drained_begin(blk->dev_opaque);
    }
    // Throttled requests go at once, so that the drain can end.
    blk_io_limits_suspend(blk);
}

// True means that the drain has to go on waiting, either because the device still has work of its
// own or because requests of this backend are in flight. It may be called only inside a drained
// section.
bool blk_root_drained_poll(BdrvChild* c) {
    const BlockBackend* blk = backend_of(c);
    assert(blk->quiesce_counter > 0);
    if (blk->dev_ops && blk->dev_ops->drained_poll && blk->dev_ops->drained_poll(blk->dev_opaque)) {
        return true;
    }
    return blk->in_flight > 0;
}

void blk_root_drained_end(BdrvChild* c, std::atomic<int>*) {
    BlockBackend* blk = backend_of(c);
    assert(blk->quiesce_counter > 0);
    blk_io_limits_resume(blk);
    bool last = false;
    {
        // The section's number changes with its end, before another section can begin, and after the counter:
        // blk_current_section() relies on that order.
        LockGuard guard(blk->queued_requests_lock);
        // With two nested sections the counter goes from 2 to 1 at the first end and nothing more
        // happens. At the second it reaches 0, quiesce_ends grows by one, and the device and the
        // queued requests are let go below.
        last = --blk->quiesce_counter == 0;
        if (last) {
            blk->quiesce_ends.fetch_add(1, std::memory_order_release);
        }
    }
    if (last) {
        if (blk->dev_ops && blk->dev_ops->drained_end) {
            blk->dev_ops->drained_end(blk->dev_opaque);
        }
        // The queued requests wake last, when the counter is zero and the device has been told
        // that the section is over. The lock is taken anew because the device's hook runs without
        // it.
        LockGuard guard(blk->queued_requests_lock);
        zova_co_queue_wake_all_locked(&blk->queued_requests, &blk->queued_requests_lock);
    }
}

// Its address also serves as a mark: bdrv_first_blk() and bdrv_is_root_node() tell a backend's
// edge from other edges by comparing child_class with it.
const BdrvChildClass blk_root_child_class{
    .inherit_options = blk_root_inherit_options,
    .change_media = blk_root_change_media,
    .get_parent_desc = blk_root_get_parent_desc,
    .activate = blk_root_activate,
    .inactivate = blk_root_inactivate,
    .attach = blk_root_attach,
    .detach = blk_root_detach,
    .change_aio_ctx = blk_root_change_aio_ctx,
    .resize = blk_root_resize,
    .get_name = blk_root_get_name,
    .get_parent_aio_context = blk_root_get_parent_aio_context,
    .drained_begin = blk_root_drained_begin,
    .drained_end = blk_root_drained_end,
    .drained_poll = blk_root_drained_poll,
};

}  // namespace

// Creation and references.

BlockBackend* blk_new(AioContext* ctx, uint64_t perm, uint64_t shared_perm) {
    // Makes a backend without a node. The permissions are only stored and take effect when
    // blk_insert_bs() attaches one. The caller owns the reference, since all_backends() holds
    // none.
    assert(zova_in_main_thread());
    auto* blk = new BlockBackend;
    blk->ctx = ctx ? ctx : zova_get_aio_context();
    blk->perm = perm;
    blk->shared_perm = shared_perm;
    block_acct_init(&blk->stats);
    all_backends().push_back(blk);
    return blk;
}

BlockBackend* blk_new_with_bs(BlockNode* bs, uint64_t perm, uint64_t shared_perm, Error** errp) {
    // blk_insert_bs() takes a node reference for the edge, so the caller keeps its own. If the
    // insertion fails, the blk_unref() here destroys the new backend.
    BlockBackend* blk = blk_new(bdrv_get_aio_context(bs), perm, shared_perm);
    if (blk_insert_bs(blk, bs, errp) < 0) {
        blk_unref(blk);
        return nullptr;
    }
    return blk;
}

BlockBackend* blk_new_open(const char* filename, const char* reference, Ref<ZDict> options, int flags, Error** errp) {
    assert(zova_in_main_thread());
    // The permissions follow from the flags. No flags ask for consistent reads, and BDRV_O_RDWR
    // adds writing. BDRV_O_NO_IO leaves out both, even together with BDRV_O_RDWR, while
    // BDRV_O_RESIZE adds resizing in either case.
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
    // With BDRV_O_NO_SHARE other users may still read, and write what does not change the content,
    // but they may not write new data or resize.
    const uint64_t shared =
        (flags & BDRV_O_NO_SHARE) ? BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED : BLK_PERM_ALL;
    BlockBackend* blk = blk_new(zova_get_aio_context(), perm, shared);
    BlockNode* bs = bdrv_open(filename, reference, std::move(options), flags, errp);
    if (!bs) {
        blk_unref(blk);
        return nullptr;
    }
    // The reference that bdrv_open() returned goes to the edge, so there is no bdrv_ref() here as
    // there is in blk_insert_bs().
    blk->root = bdrv_root_attach_child(bs, "root", &blk_root_child_class, BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY,
                                       perm, shared, blk, errp);
    if (!blk->root) {
        blk_unref(blk);
        return nullptr;
    }
    // The node may live in another context than the one the backend was created with, and the
    // backend has to agree with its node.
    blk->ctx = bdrv_get_aio_context(bs);
    return blk;
}

void blk_ref(BlockBackend* blk) {
    assert(blk->refcnt > 0);
    blk->refcnt++;
}

void blk_unref(BlockBackend* blk) {
    // Null is accepted. Before the last reference goes, the owner must have taken away the name,
    // the device and the context notifiers, or the assertions below fail.
    if (!blk) {
        return;
    }
    assert(blk->refcnt > 0);
    // The last reference is kept until the drain is over. Completions that run meanwhile may take
    // and drop references of their own, and blk_ref() asserts that the count is above zero.
    if (blk->refcnt > 1) {
        blk->refcnt--;
        return;
    }
    blk_drain(blk);
    // A drain that brought new references would be a bug in their owner.
    assert(blk->refcnt == 1);
    blk->refcnt = 0;
    assert(blk->name.empty());
    assert(!blk->dev);
    // The throttle group is left while the root is still attached, since blk_io_limits_disable()
    // drains that node. blk_remove_bs() then finds no throttle state to move.
    if (blk->throttle_group_member.throttle_state) {
        blk_io_limits_disable(blk);
    }
    if (blk->root) {
        blk_remove_bs(blk);
    }
    // The backend may go before the incoming migration ends, and the waiting handler was
    // registered with a pointer to it.
    if (blk->vm_state_handler) {
        vm_state_change_handler_remove(blk->vm_state_handler);
    }
    assert(blk->aio_notifiers.empty());
    std::erase(all_backends(), blk);
    drive_info_delete(blk->legacy_dinfo);
    block_acct_cleanup(&blk->stats);
    delete blk;
}

int blk_get_refcnt(const BlockBackend* blk) { return blk ? blk->refcnt : 0; }

// The node.

int blk_insert_bs(BlockBackend* blk, BlockNode* bs, Error** errp) {
    assert(zova_in_main_thread());
    assert(!blk->root);
    // This reference is for the edge; the caller's own stays with the caller.
    bdrv_ref(bs);
    // While permissions are disabled, the edge asks for nothing and shares everything. The wanted
    // sets stay in the backend until blk_root_activate() applies them.
    const uint64_t perm = blk->disable_perm ? 0 : blk->perm;
    const uint64_t shared = blk->disable_perm ? BLK_PERM_ALL : blk->shared_perm;
    blk->root = bdrv_root_attach_child(bs, "root", &blk_root_child_class, BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY,
                                       perm, shared, blk, errp);
    if (!blk->root) {
        return -EPERM;
    }
    blk->ctx = bdrv_get_aio_context(bs);
    // The notifiers fire once root and ctx are set, so a listener sees the backend with its new
    // node in place.
    notifier_list_fire(&blk->insert_bs_notifiers, blk);
    throttle_group_member_move(&blk->throttle_group_member, blk->ctx);
    return 0;
}

void blk_remove_bs(BlockBackend* blk) {
    assert(zova_in_main_thread());
    if (!blk->root) {
        return;
    }
    // The order matters. Listeners hear of the removal while the node is still attached,
    // blk_update_root_state() must read the node before it goes, and blk_drain() quiesces the node
    // only as long as root is set.
    notifier_list_fire(&blk->remove_bs_notifiers, blk);
    BlockNode* bs = blk_root_bs(blk);
    if (blk->throttle_group_member.throttle_state) {
        // Keeps the node alive until the drained section on it has ended, whatever happens to the
        // root meanwhile.
        bdrv_ref(bs);
        {
            BdrvDrainedGuard drained(bs);
            throttle_group_member_move(&blk->throttle_group_member, zova_get_aio_context());
        }
        bdrv_unref(bs);
    }
    blk_update_root_state(blk);
    blk_drain(blk);
    // The field is cleared before the edge is dropped, so that code run by the drop already finds
    // a backend without a node.
    BdrvChild* root = std::exchange(blk->root, nullptr);
    bdrv_root_unref_child(root);
}

void blk_add_remove_bs_notifier(BlockBackend* blk, Notifier* notify) {
    notifier_list_insert(&blk->remove_bs_notifiers, notify);
}

void blk_add_insert_bs_notifier(BlockBackend* blk, Notifier* notify) {
    notifier_list_insert(&blk->insert_bs_notifiers, notify);
}

void blk_remove_all_bs() {
    for (BlockBackend* blk : std::vector<BlockBackend*>(all_backends())) {
        if (blk->root) {
            AioContextGuard guard(blk_get_aio_context(blk));
            blk_remove_bs(blk);
        }
    }
}

// With a node in place, only the edge's target changes: the edge stays, and this function fires
// neither the remove nor the insert notifiers. The same node again is a success that does nothing,
// and an empty backend gets a plain insertion.
int blk_replace_bs(BlockBackend* blk, BlockNode* bs, Error** errp) {
    BlockNode* old = blk_root_bs(blk);
    if (old == bs) {
        return 0;
    }
    if (!old) {
        return blk_insert_bs(blk, bs, errp);
    }
    return bdrv_replace_child_bs(blk->root, bs, errp);
}

BlockNode* blk_root_bs(const BlockBackend* blk) { return blk->root ? blk->root->bs : nullptr; }

BdrvChild* blk_root(const BlockBackend* blk) { return blk->root; }

BlockBackend* bdrv_first_blk(const BlockNode* bs) {
    // With several backends on a node, the order of its parents decides which one is returned.
    // bdrv_next() compares against this answer to give a shared node once.
    for (BdrvChild* c : bs->parents) {
        if (c->child_class == &blk_root_child_class) {
            return backend_of(c);
        }
    }
    return nullptr;
}

bool bdrv_has_blk(const BlockNode* bs) { return bdrv_first_blk(bs) != nullptr; }

bool bdrv_is_root_node(const BlockNode* bs) {
    // A node without parents counts as a root node too, since all_of() is true for an empty range.
    return std::all_of(bs->parents.begin(), bs->parents.end(),
                       [](BdrvChild* c) { return c->child_class == &blk_root_child_class; });
}

// Names.

bool monitor_add_blk(BlockBackend* blk, const char* name, Error** errp) {
    // Backends and nodes share one space of names, so both are searched before the name is taken.
    // Naming takes no reference, and monitor_remove_blk() must come before the last blk_unref(),
    // which asserts that the name is empty.
    assert(blk->name.empty());
    assert(name && *name);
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
    monitor_backends().push_back(blk);
    return true;
}

void monitor_remove_blk(BlockBackend* blk) {
    if (blk->name.empty()) {
        return;
    }
    std::erase(monitor_backends(), blk);
    blk->name.clear();
}

// An unnamed backend gives an empty string, not null. The pointer leads into blk->name, so it must
// not be kept across a change of the name or the end of the backend.
const char* blk_name(const BlockBackend* blk) { return blk->name.c_str(); }

BlockBackend* blk_by_name(const char* name) {
    for (BlockBackend* blk : monitor_backends()) {
        if (blk->name == name) {
            return blk;
        }
    }
    return nullptr;
}

// Null starts the walk and a null result ends it. A backend that is no longer in the list ends it
// too, so fetch the next one before removing the current one.
BlockBackend* blk_next(BlockBackend* blk) {
    auto& list = monitor_backends();
    if (!blk) {
        return list.empty() ? nullptr : list.front();
    }
    const auto it = std::find(list.begin(), list.end(), blk);
    return it == list.end() || it + 1 == list.end() ? nullptr : *(it + 1);
}

std::span<BlockBackend* const> blk_all() { return all_backends(); }

// Works like blk_next(), but in creation order and with the unnamed backends included.
BlockBackend* blk_all_next(BlockBackend* blk) {
    auto& list = all_backends();
    if (!blk) {
        return list.empty() ? nullptr : list.front();
    }
    const auto it = std::find(list.begin(), list.end(), blk);
    return it == list.end() || it + 1 == list.end() ? nullptr : *(it + 1);
}

// The root nodes: those of the backends, then those that the monitor made and no backend uses.

BlockNode* bdrv_first(BdrvRootIterator* it) {
    *it = BdrvRootIterator{};
    return bdrv_next(it);
}

BlockNode* bdrv_next(BdrvRootIterator* it) {
    // The iterator holds references to the current backend and node between calls. A walk that has
    // reached null holds none, but one left early needs bdrv_next_cleanup(). Do not call again
    // after null: the phase stays at MonitorOwned with a null node, which starts the monitor's
    // nodes over.
    assert(zova_get_current_aio_context() == zova_get_aio_context());
    if (it->phase == BdrvRootIterator::Phase::Backends) {
        // A node behind several backends is given for the first of them only.
        BlockBackend* blk = it->blk;
        BlockNode* bs = nullptr;
        // Say A and B share a node whose first backend is A, and C is empty. A yields the node, B
        // is passed over because bdrv_first_blk() names A, and C is passed over for want of a
        // node.
        do {
            blk = blk_all_next(blk);
            bs = blk ? blk_root_bs(blk) : nullptr;
        } while (blk && (!bs || bdrv_first_blk(bs) != blk));
        // The new references before the old ones go, which may be the last.
        if (blk) {
            blk_ref(blk);
            bdrv_ref(bs);
        }
        blk_unref(std::exchange(it->blk, blk));
        if (BlockNode* old = std::exchange(it->bs, bs)) {
            bdrv_unref(old);
        }
        if (bs) {
            return bs;
        }
        // Both it->blk and it->bs are null at this point, so the second phase starts at the first
        // of the monitor's nodes.
        it->phase = BdrvRootIterator::Phase::MonitorOwned;
    }
    BlockNode* bs = it->bs;
    do {
        // Nodes behind a backend were given in the first phase and are skipped here.
        bs = bdrv_next_monitor_owned(bs);
    } while (bs && bdrv_has_blk(bs));
    if (bs) {
        bdrv_ref(bs);
    }
    if (BlockNode* old = std::exchange(it->bs, bs)) {
        bdrv_unref(old);
    }
    return bs;
}

void bdrv_next_cleanup(BdrvRootIterator* it) {
    blk_unref(it->blk);
    if (it->bs) {
        bdrv_unref(it->bs);
    }
    *it = BdrvRootIterator{};
}

// Legacy drives.

DriveInfo* blk_legacy_dinfo(const BlockBackend* blk) { return blk->legacy_dinfo; }

DriveInfo* blk_set_legacy_dinfo(BlockBackend* blk, DriveInfo* dinfo) {
    // Can be set once. From then on the backend owns the info and deletes it together with itself
    // in blk_unref().
    assert(!blk->legacy_dinfo);
    return blk->legacy_dinfo = dinfo;
}

BlockBackend* blk_by_legacy_dinfo(const DriveInfo* dinfo) {
    for (BlockBackend* blk : all_backends()) {
        if (blk->legacy_dinfo == dinfo) {
            return blk;
        }
    }
    // Callers must pass the info of a living backend; a miss is a programming error, not a null
    // result.
    abort();
}

// The attached device.

int blk_attach_dev(BlockBackend* blk, Device* dev) {
    assert(zova_in_main_thread());
    // A backend serves one device at a time. The device's reference, taken below, lasts until
    // blk_detach_dev().
    if (blk->dev) {
        return -EBUSY;
    }
    // Until the node is activated after the migration, its previous owner may still write.
    if (runstate_is(RunState::RUN_STATE_INMIGRATE)) {
        // From here on blk_set_perm() records what the device asks for without applying it;
        // blk_root_activate() applies it later.
        blk->disable_perm = true;
    }
    blk_ref(blk);
    blk->dev = dev;
    blk_iostatus_reset(blk);
    return 0;
}

void blk_detach_dev(BlockBackend* blk, Device* dev) {
    assert(zova_in_main_thread());
    assert(blk->dev == dev);
    // The ops go together with the device, so that no later callback reaches it. Then its
    // permissions are given up, which is not expected to fail. The reference goes last: it may be
    // the final one, and blk_unref() asserts that dev is null.
    blk->dev = nullptr;
    blk->dev_ops = nullptr;
    blk->dev_opaque = nullptr;
    blk_set_perm(blk, 0, BLK_PERM_ALL, &error_abort);
    blk_unref(blk);
}

Device* blk_get_attached_dev(const BlockBackend* blk) { return blk->dev; }

std::string blk_attached_dev_id(const BlockBackend* blk) {
    // An empty result means that no device is attached. A device without an id is named by its
    // canonical path.
    if (!blk->dev) {
        return {};
    }
    if (!blk->dev->id.empty()) {
        return blk->dev->id;
    }
    return object_get_canonical_path(blk->dev);
}

BlockBackend* blk_by_dev(const Device* dev) {
    for (BlockBackend* blk : all_backends()) {
        if (blk->dev == dev) {
            return blk;
        }
    }
    return nullptr;
}

void blk_set_dev_ops(BlockBackend* blk, const BlockDevOps* ops, void* opaque) {
    blk->dev_ops = ops;
    blk->dev_opaque = opaque;
    // Balances the drained_end that will come for the section the backend is in now.
    if (blk->quiesce_counter > 0 && ops && ops->drained_begin) {
        ops->drained_begin(opaque);
    }
}

// The medium and the tray.

bool blk_dev_has_removable_media(const BlockBackend* blk) {
    // With no device attached, nothing stands against changing the medium, so the answer is yes.
    // With one, it depends on whether the device can be told of a change.
    return !blk->dev || (blk->dev_ops && blk->dev_ops->change_media_cb);
}

bool blk_dev_reports_tray(const BlockBackend* blk) { return blk->dev_ops && blk->dev_ops->is_tray_open; }

bool blk_dev_tray_is_open(const BlockBackend* blk) {
    // A device that cannot report its tray counts as having it closed, so that blk_is_available()
    // then depends on the medium alone.
    return blk_dev_reports_tray(blk) && blk->dev_ops->is_tray_open(blk->dev_opaque);
}

bool blk_dev_is_medium_locked(const BlockBackend* blk) {
    return blk->dev_ops && blk->dev_ops->is_medium_locked && blk->dev_ops->is_medium_locked(blk->dev_opaque);
}

void blk_dev_eject_request(BlockBackend* blk, bool force) {
    if (blk->dev_ops && blk->dev_ops->eject_request) {
        blk->dev_ops->eject_request(blk->dev_opaque, force);
    }
}

void blk_dev_change_media_cb(BlockBackend* blk, bool load, Error** errp) {
    if (!blk->dev_ops || !blk->dev_ops->change_media_cb) {
        return;
    }
    // The tray is read before and after the callback, so that the event is sent only for a real
    // move. Closed before and open after sends it with true; open both times sends nothing.
    const bool tray_was_open = blk_dev_tray_is_open(blk);
    LocalError err;
    blk->dev_ops->change_media_cb(blk->dev_opaque, load, err.out());
    if (err) {
        // Only loading may fail; an error from an unload breaks the contract of change_media_cb.
        // After a failed load no tray event is sent.
        assert(load);
        err.forward(errp);
        return;
    }
    const bool tray_is_open = blk_dev_tray_is_open(blk);
    if (tray_was_open != tray_is_open) {
        zapi_event_emit_device_tray_moved(blk_name(blk), blk_attached_dev_id(blk), tray_is_open);
    }
}

bool blk_is_inserted(const BlockBackend* blk) {
    BlockNode* bs = blk_root_bs(blk);
    return bs && bdrv_is_inserted(bs);
}

bool blk_is_available(const BlockBackend* blk) { return blk_is_inserted(blk) && !blk_dev_tray_is_open(blk); }

void blk_set_medium_lock(BlockBackend* blk, bool locked) {
    if (BlockNode* bs = blk_root_bs(blk)) {
        bdrv_lock_medium(bs, locked);
    }
}

void blk_eject_medium(BlockBackend* blk, bool eject_flag) {
    if (BlockNode* bs = blk_root_bs(blk)) {
        bdrv_eject(bs, eject_flag);
    }
    // Whether or not there is a medium, the tray has moved.
    zapi_event_emit_device_tray_moved(blk_name(blk), blk_attached_dev_id(blk), eject_flag);
}

// The error policy and the I/O status.

void blk_set_on_error(BlockBackend* blk, BlockdevOnError on_read_error, BlockdevOnError on_write_error) {
    // The policies also decide whether blk_iostatus_is_enabled() holds, so changing them can
    // switch the I/O status on or off.
    blk->on_read_error = on_read_error;
    blk->on_write_error = on_write_error;
}

BlockdevOnError blk_on_error_for(const BlockBackend* blk, bool is_read) {
    return is_read ? blk->on_read_error : blk->on_write_error;
}

BlockErrorAction blk_get_error_action(const BlockBackend* blk, bool is_read, int error) {
    // Takes a positive errno. Under the ENOSPC policy a full disk stops the machine, while EIO is
    // reported to the guest. A policy other than the four handled here aborts, so it must be
    // resolved before requests can fail.
    switch (blk_on_error_for(blk, is_read)) {
    case BlockdevOnError::BLOCKDEV_ON_ERROR_ENOSPC:
        return error == ENOSPC ? BlockErrorAction::BLOCK_ERROR_ACTION_STOP
                               : BlockErrorAction::BLOCK_ERROR_ACTION_REPORT;
    case BlockdevOnError::BLOCKDEV_ON_ERROR_STOP: return BlockErrorAction::BLOCK_ERROR_ACTION_STOP;
    case BlockdevOnError::BLOCKDEV_ON_ERROR_REPORT: return BlockErrorAction::BLOCK_ERROR_ACTION_REPORT;
    case BlockdevOnError::BLOCKDEV_ON_ERROR_IGNORE: return BlockErrorAction::BLOCK_ERROR_ACTION_IGNORE;
    default: abort();
    }
}

namespace {

void blk_send_io_error_event(BlockBackend* blk, BlockErrorAction action, bool is_read, int error) {
    // Optional fields are left out where they would mean nothing: the node name without a node,
    // and the out-of-space flag while no I/O status is kept.
    std::optional<std::string> node_name;
    if (BlockNode* bs = blk_root_bs(blk)) {
        node_name = bs->node_name;
    }
    std::optional<bool> nospace;
    if (blk_iostatus_is_enabled(blk)) {
        nospace = error == ENOSPC;
    }
    zapi_event_emit_block_io_error(
        blk_name(blk), node_name,
        is_read ? IoOperationType::IO_OPERATION_TYPE_READ : IoOperationType::IO_OPERATION_TYPE_WRITE, action, nospace,
        strerror(error));
}

}  // namespace

void blk_error_action(BlockBackend* blk, BlockErrorAction action, bool is_read, int error) {
    // Takes a positive errno, not a negative return value. The stop action also needs the I/O
    // status to be enabled, as blk_iostatus_set_err() asserts. The status is set before the event,
    // so that whoever reacts to the event finds it in place.
    assert(error >= 0);
    if (action == BlockErrorAction::BLOCK_ERROR_ACTION_STOP) {
        // The stop must come after the event, so that whoever sees the stop knows why.
        blk_iostatus_set_err(blk, error);
        vmstop_request_prepare();
        blk_send_io_error_event(blk, action, is_read, error);
        vmstop_request(RunState::RUN_STATE_IO_ERROR);
    } else {
        blk_send_io_error_event(blk, action, is_read, error);
    }
}

void blk_iostatus_enable(BlockBackend* blk) {
    blk->iostatus_enabled = true;
    blk->iostatus = BlockDeviceIoStatus::BLOCK_DEVICE_IO_STATUS_OK;
}

void blk_iostatus_disable(BlockBackend* blk) { blk->iostatus_enabled = false; }

bool blk_iostatus_is_enabled(const BlockBackend* blk) {
    // The device's wish is not enough: one of these policies that can stop the machine must be set
    // too. With both policies at REPORT, this is false even after blk_iostatus_enable().
    return blk->iostatus_enabled && (blk->on_write_error == BlockdevOnError::BLOCKDEV_ON_ERROR_ENOSPC ||
                                     blk->on_write_error == BlockdevOnError::BLOCKDEV_ON_ERROR_STOP ||
                                     blk->on_read_error == BlockdevOnError::BLOCKDEV_ON_ERROR_STOP);
}

BlockDeviceIoStatus blk_iostatus(const BlockBackend* blk) { return blk->iostatus; }

void blk_iostatus_reset(BlockBackend* blk) {
    if (blk_iostatus_is_enabled(blk)) {
        blk->iostatus = BlockDeviceIoStatus::BLOCK_DEVICE_IO_STATUS_OK;
    }
}

void blk_iostatus_set_err(BlockBackend* blk, int error) {
    assert(blk_iostatus_is_enabled(blk));
    // The first failure is the one that is reported.
    BlockDeviceIoStatus expected = BlockDeviceIoStatus::BLOCK_DEVICE_IO_STATUS_OK;
    // The exchange succeeds only while the status is still OK. If ENOSPC is followed by EIO, the
    // status stays NOSPACE until it is reset, also when the two failures race.
    blk->iostatus.compare_exchange_strong(expected, error == ENOSPC
                                                        ? BlockDeviceIoStatus::BLOCK_DEVICE_IO_STATUS_NOSPACE
                                                        : BlockDeviceIoStatus::BLOCK_DEVICE_IO_STATUS_FAILED);
}

// Permissions.

int blk_set_perm(BlockBackend* blk, uint64_t perm, uint64_t shared_perm, Error** errp) {
    // The edge is asked first and the fields change after, so a refusal leaves the old values in
    // place. Without a root, or while permissions are disabled, the values are only stored and the
    // call succeeds; blk_insert_bs() or blk_root_activate() applies them later.
    assert(zova_in_main_thread());
    if (blk->root && !blk->disable_perm) {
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

bool blk_supports_write_perm(const BlockBackend* blk) {
    if (const BlockNode* bs = blk_root_bs(blk)) {
        return !bdrv_is_read_only(bs);
    }
    // An empty backend answers from the flags saved by blk_update_root_state(), so it keeps the
    // mode of the medium it had last.
    return blk->root_state.open_flags & BDRV_O_RDWR;
}

// Tells what the backend has asked for, which may be off the edge while permissions are disabled.
// blk_is_read_only() looks at the node instead.
bool blk_is_writable(const BlockBackend* blk) { return blk->perm & BLK_PERM_WRITE; }

bool blk_is_read_only(const BlockBackend* blk) {
    const BlockNode* bs = blk_root_bs(blk);
    return bs ? bdrv_is_read_only(bs) : !(blk->root_state.open_flags & BDRV_O_RDWR);
}

void blk_set_force_allow_inactivate(BlockBackend* blk) { blk->force_allow_inactivate = true; }

void blk_activate(BlockBackend* blk, Error** errp) {
    BlockNode* bs = blk_root_bs(blk);
    if (!bs) {
        error_set_msg(errp, "Device '%s' has no medium", blk->name.c_str());
        return;
    }
    bdrv_activate(bs, errp);
}

bool blk_is_sg(const BlockBackend* blk) {
    const BlockNode* bs = blk_root_bs(blk);
    return bs && bdrv_is_scsi_generic(bs);
}

// The root state.

void blk_update_root_state(BlockBackend* blk) {
    // Must run while the node is still attached. blk_remove_bs() calls it so that the open flags
    // and zero detection outlive the medium.
    assert(blk->root);
    blk->root_state.open_flags = blk->root->bs->open_flags;
    blk->root_state.detect_zeroes = blk->root->bs->detect_zeroes;
}

int blk_get_open_flags_from_root_state(const BlockBackend* blk) { return blk->root_state.open_flags; }

bool blk_get_detect_zeroes_from_root_state(const BlockBackend* blk) { return blk->root_state.detect_zeroes != 0; }

BlockRootState* blk_get_root_state(BlockBackend* blk) { return &blk->root_state; }

int blk_get_flags(const BlockBackend* blk) {
    const BlockNode* bs = blk_root_bs(blk);
    return bs ? bs->open_flags : blk->root_state.open_flags;
}

// Contexts.

AioContext* blk_get_aio_context(const BlockBackend* blk) {
    // The node's own context takes precedence; blk->ctx counts only while there is no node.
    if (const BlockNode* bs = blk_root_bs(blk)) {
        return bdrv_get_aio_context(bs);
    }
    return blk->ctx;
}

int blk_switch_aio_context(BlockBackend* blk, AioContext* ctx, bool update_root_node, Error** errp) {
    // blk_set_aio_context() comes here with update_root_node true and moves the node as well. The
    // commit of blk_root_change_aio_ctx() passes false, as the node is moved by others. Without a
    // node only the stored context changes.
    BlockNode* bs = blk_root_bs(blk);
    if (!bs) {
        blk->ctx = ctx;
        return 0;
    }
    bdrv_ref(bs);
    if (update_root_node) {
        // The backend's own edge goes along without asking.
        const int ret = bdrv_try_change_aio_context(bs, ctx, blk->root, errp);
        // Another user of the node may refuse the move. Nothing in the backend has changed by
        // then, so returning is enough.
        if (ret < 0) {
            bdrv_unref(bs);
            return ret;
        }
    }
    blk->ctx = ctx;
    if (!update_root_node) {
        // Someone else moves the node, which is drained while it does.
        throttle_group_member_move(&blk->throttle_group_member, ctx);
    } else if (blk->throttle_group_member.throttle_state) {
        // Draining polls the node's new context, whose lock the caller does not hold yet.
        AioContextGuard guard(ctx);
        BdrvDrainedGuard drained(bs);
        throttle_group_member_move(&blk->throttle_group_member, ctx);
    }
    bdrv_unref(bs);
    return 0;
}

int blk_set_aio_context(BlockBackend* blk, AioContext* ctx, Error** errp) {
    assert(zova_in_main_thread());
    return blk_switch_aio_context(blk, ctx, true, errp);
}

void blk_permit_aio_context_change(BlockBackend* blk) { blk->allow_aio_context_change = true; }

void blk_add_aio_context_notifier(BlockBackend* blk, void (*attached_aio_context)(AioContext*, void*),
                                  void (*detach_aio_context)(void*), void* opaque) {
    // The backend keeps its own entry besides the node's, so that the registration can be made
    // before there is a node and outlives a change of node.
    blk->aio_notifiers.insert(blk->aio_notifiers.begin(), {attached_aio_context, detach_aio_context, opaque});
    if (BlockNode* bs = blk_root_bs(blk)) {
        bdrv_add_aio_context_notifier(bs, attached_aio_context, detach_aio_context, opaque);
    }
}

void blk_remove_aio_context_notifier(BlockBackend* blk, void (*attached_aio_context)(AioContext*, void*),
                                     void (*detach_aio_context)(void*), void* opaque) {
    if (BlockNode* bs = blk_root_bs(blk)) {
        bdrv_remove_aio_context_notifier(bs, attached_aio_context, detach_aio_context, opaque);
    }
    // The three values must equal those given at registration, and an entry must exist. Of several
    // equal entries one is removed per call.
    const auto it = std::find_if(blk->aio_notifiers.begin(), blk->aio_notifiers.end(), [&](const BlkAioNotifier& n) {
        return n.attached_aio_context == attached_aio_context && n.detach_aio_context == detach_aio_context &&
               n.opaque == opaque;
    });
    assert(it != blk->aio_notifiers.end());
    blk->aio_notifiers.erase(it);
}

// Operation blockers, those of the node.

bool blk_op_is_blocked(BlockBackend* blk, BlockOpType op, Error** errp) {
    // The blockers belong to the node. A backend without one has nothing blocked, and blockers set
    // through it do not move along to its next node.
    BlockNode* bs = blk_root_bs(blk);
    return bs && bdrv_op_is_blocked(bs, op, errp);
}

void blk_op_unblock(BlockBackend* blk, BlockOpType op, const Error* reason) {
    if (BlockNode* bs = blk_root_bs(blk)) {
        bdrv_op_unblock(bs, op, reason);
    }
}

void blk_op_block_all(BlockBackend* blk, const Error* reason) {
    if (BlockNode* bs = blk_root_bs(blk)) {
        bdrv_op_block_all(bs, reason);
    }
}

void blk_op_unblock_all(BlockBackend* blk, const Error* reason) {
    if (BlockNode* bs = blk_root_bs(blk)) {
        bdrv_op_unblock_all(bs, reason);
    }
}

// Small settings.

bool blk_enable_write_cache(const BlockBackend* blk) { return blk->enable_write_cache; }
void blk_set_enable_write_cache(BlockBackend* blk, bool enable) { blk->enable_write_cache = enable; }
void blk_set_allow_write_beyond_eof(BlockBackend* blk, bool allow) { blk->allow_write_beyond_eof = allow; }
void blk_set_no_request_queuing(BlockBackend* blk, bool disable) { blk->disable_request_queuing = disable; }
BlockAcctStats* blk_get_stats(BlockBackend* blk) { return &blk->stats; }
ThrottleGroupMember* blk_get_throttle_member(BlockBackend* blk) { return &blk->throttle_group_member; }

// Throttling.

void blk_io_limits_enable(BlockBackend* blk, const char* group) {
    assert(zova_in_main_thread());
    assert(!blk->throttle_group_member.throttle_state);
    // The member joins in the backend's present context. blk_insert_bs(), blk_remove_bs() and
    // blk_switch_aio_context() move it when that context changes.
    throttle_group_join(&blk->throttle_group_member, group, blk_get_aio_context(blk));
}

void blk_io_limits_disable(BlockBackend* blk) {
    assert(zova_in_main_thread());
    assert(blk->throttle_group_member.throttle_state);
    if (BlockNode* bs = blk_root_bs(blk)) {
        // The member leaves its group inside a drained section, when none of its requests is
        // waiting on the throttle. The extra reference keeps the node until that section has
        // ended.
        bdrv_ref(bs);
        {
            BdrvDrainedGuard drained(bs);
            throttle_group_unregister_tgm(&blk->throttle_group_member);
        }
        bdrv_unref(bs);
    } else {
        throttle_group_unregister_tgm(&blk->throttle_group_member);
    }
}

void blk_io_limits_update_group(BlockBackend* blk, const char* group) {
    if (!blk->throttle_group_member.throttle_state) {
        return;
    }
    // A change of group is a leave followed by a join. Nothing happens when the backend has no
    // limits or is in that group already; a null group skips the comparison and goes on to the
    // join.
    const char* current = throttle_group_name_of(&blk->throttle_group_member);
    if (group && !strcmp(current, group)) {
        return;
    }
    blk_io_limits_disable(blk);
    blk_io_limits_enable(blk, group);
}

void blk_set_io_limits(BlockBackend* blk, const ThrottleConfig* cfg) {
    throttle_group_apply_config(&blk->throttle_group_member, cfg);
}

// Draining.

void blk_drain(BlockBackend* blk) {
    // The node is remembered and referenced here because completions run during the wait and may
    // change the root. The section has to end on the node where it began.
    BlockNode* bs = blk_root_bs(blk);
    // The section quiesces the root and what is above it; a throttle filter further down would hold the requests
    // it waits for as long as its limits say.
    BlkIoLimitsHold hold;
    if (bs) {
        bdrv_ref(bs);
        hold.add_filters(bs);
        bdrv_drained_begin(bs);
    }
    // Also the requests that never reach the node, such as those without medium.
    AioContext* ctx = blk_get_aio_context(blk);
    bdrv_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx, [blk] { return blk->in_flight > 0; });
    if (bs) {
        bdrv_drained_end(bs);
        bdrv_unref(bs);
    }
}

void blk_drain_all() {
    assert(zova_in_main_thread());
    // The global section quiets the nodes. The waits that follow are for requests that a backend
    // counts but no node sees.
    bdrv_drain_all_begin();
    for (BlockBackend* blk : all_backends()) {
        AioContext* ctx = blk_get_aio_context(blk);
        bdrv_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx, [blk] { return blk->in_flight > 0; });
    }
    bdrv_drain_all_end();
}

// The medium.

int64_t blk_getlength(BlockBackend* blk) {
    // An open tray counts as no medium: a node that is present behind it still gives -ENOMEDIUM.
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_getlength(blk_root_bs(blk));
}

int64_t blk_sector_count(BlockBackend* blk) {
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_nb_sectors(blk_root_bs(blk));
}

uint64_t blk_get_geometry(BlockBackend* blk) {
    // Gives 0 without a node. Unlike blk_sector_count(), it does not look at the tray and returns
    // no error code.
    uint64_t sectors = 0;
    if (BlockNode* bs = blk_root_bs(blk)) {
        bdrv_get_geometry(bs, &sectors);
    }
    return sectors;
}

int blk_probe_blocksizes(BlockBackend* blk, BlockSizes* bsz) {
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_probe_blocksizes(blk_root_bs(blk), bsz);
}

int blk_probe_geometry(BlockBackend* blk, HDGeometry* geo) {
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_probe_geometry(blk_root_bs(blk), geo);
}

int blk_save_vmstate(BlockBackend* blk, const uint8_t* buf, int64_t pos, int size) {
    assert(zova_in_main_thread());
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    const int ret = bdrv_vmstate_save_buf(blk_root_bs(blk), buf, pos, size);
    if (ret < 0) {
        return ret;
    }
    // With the write cache off, the data has to be on stable storage when the call returns, so a
    // complete save is flushed. A short one is returned as it is, and a failed flush replaces the
    // byte count.
    if (ret == size && !blk->enable_write_cache) {
        const int flush = bdrv_flush(blk_root_bs(blk));
        if (flush < 0) {
            return flush;
        }
    }
    return ret;
}

int blk_load_vmstate(BlockBackend* blk, uint8_t* buf, int64_t pos, int size) {
    assert(zova_in_main_thread());
    if (!blk_is_available(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_vmstate_load_buf(blk_root_bs(blk), buf, pos, size);
}

int blk_make_empty(BlockBackend* blk, Error** errp) {
    assert(zova_in_main_thread());
    if (!blk_is_available(blk)) {
        error_set_msg(errp, "No medium inserted");
        return -ENOMEDIUM;
    }
    return bdrv_make_empty(blk->root, errp);
}

int blk_make_zero(BlockBackend* blk, BdrvReqFlags flags) {
    // Asks for a node only, not for blk_is_available(), so an open tray does not stop it.
    if (!blk_root_bs(blk)) {
        return -ENOMEDIUM;
    }
    return bdrv_make_zero(blk->root, flags);
}

uint32_t blk_request_alignment(BlockBackend* blk) {
    const BlockNode* bs = blk_root_bs(blk);
    // A node that reports 0 gives 1, so the result can be used to align and divide.
    return bs ? std::max<uint32_t>(bs->bl.request_alignment, 1) : BDRV_SECTOR_SIZE;
}

uint32_t blk_get_max_transfer(BlockBackend* blk) {
    const BlockNode* bs = blk_root_bs(blk);
    if (!bs) {
        return BDRV_REQUEST_MAX_BYTES;
    }
    uint32_t max = bs->bl.max_transfer;
    // Zero stands for no limit. With no limit and an alignment of 512, INT_MAX, which is
    // 2147483647, is rounded down to 2147483136, so that the largest request is itself aligned.
    if (max == 0 || max > INT_MAX) {
        max = INT_MAX;
    }
    return align_down(max, blk_request_alignment(blk));
}

uint64_t blk_max_hw_transfer(BlockBackend* blk) {
    const BlockNode* bs = blk_root_bs(blk);
    if (!bs) {
        return BDRV_REQUEST_MAX_BYTES;
    }
    uint64_t max = INT_MAX;
    if (bs->bl.hw_max_transfer > 0 && bs->bl.hw_max_transfer <= INT_MAX) {
        max = bs->bl.hw_max_transfer;
    }
    // The smaller of the two limits wins, and a zero in either means no limit. A hardware limit of
    // 1 MiB with a general one of 64 KiB gives 64 KiB.
    if (bs->bl.max_transfer && bs->bl.max_transfer < max) {
        max = bs->bl.max_transfer;
    }
    return align_down(max, uint64_t{blk_request_alignment(blk)});
}

// The backend must have a node, here and in blk_max_hw_iov().
int blk_max_iov(BlockBackend* blk) { return blk_root_bs(blk)->bl.max_iov_count; }

int blk_max_hw_iov(BlockBackend* blk) {
    const BlockLimits& bl = blk_root_bs(blk)->bl;
    // A value of 0 means no limit. With a hardware limit of 128 and a general one of 1024 the
    // result is 128; with a hardware limit of 0 it is 1024.
    if (bl.hw_max_iov > 0 && (bl.max_iov_count <= 0 || bl.hw_max_iov < bl.max_iov_count)) {
        return bl.hw_max_iov;
    }
    return bl.max_iov_count;
}

void* blk_blockalign_try(BlockBackend* blk, size_t size) {
    // A size of 0 is raised to 1, so that the allocator is not asked for an empty buffer.
    return zova_try_memalign(bdrv_opt_mem_align(blk_root_bs(blk)), std::max<size_t>(size, 1));
}

void* blk_blockalign(BlockBackend* blk, size_t size) {
    return zova_memalign(bdrv_opt_mem_align(blk_root_bs(blk)), std::max<size_t>(size, 1));
}

// Along the root edge, so that a node put in the root's place between the two (a job's filter, a new medium) is
// let go of as the plug left it.
void blk_plug_io(BlockBackend* blk) {
    if (blk->root) {
        bdrv_child_plug(blk->root);
    }
}

void blk_unplug_io(BlockBackend* blk) {
    if (blk->root) {
        bdrv_child_unplug(blk->root);
    }
}

bool blk_register_buf(BlockBackend* blk, void* host, size_t size, Error** errp) {
    BlockNode* bs = blk_root_bs(blk);
    // Without a node there is nothing to register with, and that counts as success. Such a buffer
    // is not recorded here for a node inserted later.
    return !bs || bdrv_register_buf(bs, host, size, errp);
}

void blk_unregister_buf(BlockBackend* blk, void* host, size_t size) {
    if (BlockNode* bs = blk_root_bs(blk)) {
        bdrv_unregister_buf(bs, host, size);
    }
}

}  // namespace zova
