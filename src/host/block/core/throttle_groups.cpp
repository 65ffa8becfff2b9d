// Throttle groups and the round-robin scheduling of their members' requests.

#include "host/block/core/throttle_groups.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/coroutine.h"
#include "base/async/lock_guard.h"
#include "base/async/mutex.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/zapi/visitor.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "machine/cpu/accel.h"
#include "schema/block_throttle.h"

namespace zova {

// Shares one I/O budget among the members of a group and takes turns between them, separately for
// reads and writes. A request enters through throttle_group_co_io_limits_intercept, which either
// accounts for it at once or parks it in its member's queue; once accounted, it picks the group's
// next request, so that each one passes the turn on. A wait ends through a member's timer, whose
// callback starts a coroutine in that member's context to wake the queue. The group lock covers
// the budget, the ring, the tokens and the pending counts, while each member's queue has its own
// lock. Groups are reference-counted objects in a global list: joining by name takes a reference,
// and leaving drops it after the member is out of the ring.
struct ThrottleGroup : Object {
    bool is_initialized = false;
    std::string name;
    ZovaMutex lock;  ///< Guards what follows.
    ThrottleState ts;
    /// The ring of members; new ones go in front.
    std::vector<ThrottleGroupMember*> members;
    // Indexed by is_write, so 0 is reads and 1 is writes. It marks the member from which the next
    // search for a waiter starts, and is null only while the group has no members.
    ThrottleGroupMember* tokens[2] = {};
    // Set while some member's timer stands for the whole group in that direction. It must be
    // cleared whenever that timer fires or is cancelled, or later requests would wait for a
    // wake-up that never comes.
    bool any_timer_armed[2] = {};
    ZovaClockType clock_type = ZovaClockType::Realtime;
};

namespace {

constexpr ObjectCast<ThrottleGroup> THROTTLE_GROUP{TYPE_THROTTLE_GROUP};

/// The completed groups, by name.
std::vector<ThrottleGroup*>& throttle_groups() {
    // Allocated once and never deleted, so the list still exists when other static objects are
    // destroyed at exit.
    static auto* list = new std::vector<ThrottleGroup*>;
    return *list;
}

// Finds the group by the address of its embedded state, which is the handle that members and
// outside callers hold. Only completed groups are in the list, so a state from anywhere else ends
// in the abort.
ThrottleGroup* group_of(ThrottleState* ts) {
    for (ThrottleGroup* tg : throttle_groups()) {
        if (&tg->ts == ts) {
            return tg;
        }
    }
    abort();
}

ThrottleGroup* group_of(ThrottleGroupMember* tgm) { return group_of(tgm->throttle_state); }

ThrottleGroup* throttle_group_by_name(const char* name) {
    for (ThrottleGroup* tg : throttle_groups()) {
        if (tg->name == name) {
            return tg;
        }
    }
    return nullptr;
}

/// The member after `tgm` in the ring, the first after the last.
ThrottleGroupMember* throttle_group_next_tgm(ThrottleGroup* tg, ThrottleGroupMember* tgm) {
    // A member that has already left the ring trips the assertion, so callers that remove one must
    // ask for its successor first.
    auto it = std::find(tg->members.begin(), tg->members.end(), tgm);
    assert(it != tg->members.end());
    ++it;
    return it == tg->members.end() ? tg->members.front() : *it;
}

/// Whose turn it is in that direction. Needs the group's lock.
ThrottleGroupMember* next_throttle_token(ThrottleGroupMember* tgm, bool is_write) {
    ThrottleGroup* tg = group_of(tgm);
    // A drained member does not wait behind the others.
    if (tgm->pending_reqs[is_write] && tgm->io_limits_disabled > 0) {
        return tgm;
    }
    // The search begins after the token, so its holder is considered last. With members C, B, A,
    // the token at B and waiters in B and C, it passes A, which has none, wraps to C and stops
    // there; B gets its turn on a later round.
    ThrottleGroupMember* start = tg->tokens[is_write];
    ThrottleGroupMember* token = start;
    do {
        token = throttle_group_next_tgm(tg, token);
    } while (token != start && !token->pending_reqs[is_write]);
    // Back at the start with nobody waiting, not even the start: the caller goes.
    if (token == start && !start->pending_reqs[is_write]) {
        token = tgm;
    }
    return token;
}

/// Whether `tgm` must wait, arming its timer if it must. Needs the group's lock.
bool throttle_group_arm_timer(ThrottleGroupMember* tgm, bool is_write) {
    ThrottleGroup* tg = group_of(tgm);
    // Checked before the armed flag, so that a member whose limits are off is not held back by a
    // timer armed for another.
    if (tgm->io_limits_disabled > 0) {
        return false;
    }
    // One timer per direction and group is enough.
    if (tg->any_timer_armed[is_write]) {
        return true;
    }
    // The wait is computed from the group's shared state but armed on this member's own timer. The
    // token moves along with it, so the next search starts from the member that the timer will
    // serve.
    const bool must_wait = throttle_schedule_wait(&tg->ts, &tgm->throttle_timers, is_write);
    if (must_wait) {
        tg->tokens[is_write] = tgm;
        tg->any_timer_armed[is_write] = true;
    }
    return must_wait;
}

/// Wakes the next request that `tgm` holds in that direction.
bool throttle_group_co_restart_queue(ThrottleGroupMember* tgm, bool is_write) {
    LockGuard guard(tgm->queue_lock);
    // Returns false when the queue is empty, which the callers take as a sign to schedule
    // something else.
    return zova_co_queue_wake_next(&tgm->throttled_reqs[is_write], &tgm->queue_lock);
}

/// Lets the next request of the group go in that direction, or has a timer do so. Needs the group's lock.
void throttle_group_pick_next(ThrottleGroupMember* tgm, bool is_write) {
    ThrottleGroup* tg = group_of(tgm);
    ThrottleGroupMember* token = next_throttle_token(tgm, is_write);
    // The token may come back as `tgm` itself with nothing waiting, in which case the direction is
    // idle and the next arriving request starts it again.
    if (!token->pending_reqs[is_write]) {
        return;
    }
    if (throttle_group_arm_timer(token, is_write)) {
        return;
    }
    // The shortcut wakes a request directly, without a timer, when the turn stays with the calling
    // member. Outside a coroutine, or if its queue turns out empty, the code falls through to the
    // timer.
    if (zova_in_coroutine() && token == tgm) {
        if (throttle_group_co_restart_queue(tgm, is_write)) {
            tg->tokens[is_write] = tgm;
            return;
        }
    }
    // Some other member goes: its timer, fired at once, wakes it in its own context.
    Timer* timer = &token->throttle_timers.timers[is_write];
    // The expiry is the current time, so the timer is due at once. The armed flag is still set, so
    // that requests arriving before the callback runs queue up instead of overtaking the chosen
    // one.
    timer_arm_ns(timer, zova_clock_now_ns(tg->clock_type));
    tg->any_timer_armed[is_write] = true;
    tg->tokens[is_write] = token;
}

/// What a member's timer would have done, in a coroutine: wakes its next request, or lets the group's next go.
void throttle_group_restart_co(ThrottleGroupMember* tgm, bool is_write) {
    // The queue can be empty even though requests are counted as pending, because a request is
    // counted before it enters the queue. Picking again then arms another timer, so such a request
    // is not forgotten.
    if (!throttle_group_co_restart_queue(tgm, is_write)) {
        ThrottleGroup* tg = group_of(tgm);
        LockGuard guard(tg->lock);
        throttle_group_pick_next(tgm, is_write);
    }
    // This comes last among the uses of `tgm`: throttle_group_unregister_tgm waits for the count
    // to reach 0, and the member may be gone after that. The group lock has been released by then
    // as well.
    tgm->restarts_pending--;
    aio_wait_wake_waiters();
}

void throttle_group_restart_queue(ThrottleGroupMember* tgm, bool is_write) {
    // The timer is off; a restart coroutine does what it would have done.
    assert(!timer_pending(&tgm->throttle_timers.timers[is_write]));
    // Counted before the coroutine is entered, so that a member being unregistered cannot miss a
    // restart that is on its way. The coroutine keeps a bare pointer to the member.
    tgm->restarts_pending++;
    ZovaCoroutine* co = zova_coroutine_new([tgm, is_write] { throttle_group_restart_co(tgm, is_write); });
    aio_co_enter(tgm->ctx, co);
}

void throttle_group_timer_fired(ThrottleGroupMember* tgm, bool is_write) {
    ThrottleGroup* tg = group_of(tgm);
    {
        // The lock is held just for the flag, since the restart coroutine takes the same lock when
        // it finds the queue empty.
        LockGuard guard(tg->lock);
        tg->any_timer_armed[is_write] = false;
    }
    throttle_group_restart_queue(tgm, is_write);
}

void read_timer_cb(ThrottleGroupMember* tgm) { throttle_group_timer_fired(tgm, false); }
void write_timer_cb(ThrottleGroupMember* tgm) { throttle_group_timer_fired(tgm, true); }

// The object.

/// The single-value properties, each with the bucket and the value it sets.
enum ThrottleParamKind { AVG, MAX, BURST_LENGTH, IOPS_SIZE };

// One entry drives both the shared getter and setter: `type` selects the bucket and `kind` the
// field in it. Class properties keep pointers to these entries, so the table must have static
// lifetime.
struct ThrottleGroupParam {
    const char* name;
    BucketType type;
    ThrottleParamKind kind;
};

// The last entry uses BUCKETS_COUNT because it belongs to no bucket. That value is past the end of
// the bucket array, so the IOPS_SIZE cases must not index with it.
constexpr ThrottleGroupParam properties[] = {
    {"x-iops-total", THROTTLE_OPS_TOTAL, AVG},
    {"x-iops-total-max", THROTTLE_OPS_TOTAL, MAX},
    {"x-iops-total-max-length", THROTTLE_OPS_TOTAL, BURST_LENGTH},
    {"x-iops-read", THROTTLE_OPS_READ, AVG},
    {"x-iops-read-max", THROTTLE_OPS_READ, MAX},
    {"x-iops-read-max-length", THROTTLE_OPS_READ, BURST_LENGTH},
    {"x-iops-write", THROTTLE_OPS_WRITE, AVG},
    {"x-iops-write-max", THROTTLE_OPS_WRITE, MAX},
    {"x-iops-write-max-length", THROTTLE_OPS_WRITE, BURST_LENGTH},
    {"x-bps-total", THROTTLE_BPS_TOTAL, AVG},
    {"x-bps-total-max", THROTTLE_BPS_TOTAL, MAX},
    {"x-bps-total-max-length", THROTTLE_BPS_TOTAL, BURST_LENGTH},
    {"x-bps-read", THROTTLE_BPS_READ, AVG},
    {"x-bps-read-max", THROTTLE_BPS_READ, MAX},
    {"x-bps-read-max-length", THROTTLE_BPS_READ, BURST_LENGTH},
    {"x-bps-write", THROTTLE_BPS_WRITE, AVG},
    {"x-bps-write-max", THROTTLE_BPS_WRITE, MAX},
    {"x-bps-write-max-length", THROTTLE_BPS_WRITE, BURST_LENGTH},
    {"x-iops-size", BUCKETS_COUNT, IOPS_SIZE},
};

void throttle_group_obj_init(ThrottleGroup* tg) {
    tg->clock_type = ztest_enabled() ? ZovaClockType::Virtual : ZovaClockType::Realtime;
    throttle_state_reset(&tg->ts);
}

// Publishes the group once its name is unique and its configuration valid. On either error it
// returns before the group enters the list, and the properties can still be changed.
void throttle_group_obj_complete(ThrottleGroup* tg, Error** errp) {
    // A group that the user made as an object is named after it; one made by name for a drive keeps that
    // name, which may be empty.
    if (tg->name.empty()) {
        if (const char* component = object_get_canonical_path_component(tg)) {
            tg->name = component;
        }
    }
    if (throttle_group_by_name(tg->name.c_str())) {
        error_set_msg(errp, "A group with this name already exists");
        return;
    }
    ThrottleConfig cfg;
    // The property setters write straight into the state's configuration without checking the
    // values against each other. That check happens here, on a copy, before the configuration is
    // applied.
    throttle_config_copy(&tg->ts, &cfg);
    if (!throttle_is_valid(&cfg, errp)) {
        return;
    }
    throttle_setup_timers(&tg->ts, tg->clock_type, &cfg);
    throttle_groups().push_back(tg);
    tg->is_initialized = true;
}

void throttle_group_obj_finalize(ThrottleGroup* tg) {
    // A group whose completion failed or never ran is not in the list.
    if (tg->is_initialized) {
        std::erase(throttle_groups(), tg);
    }
    assert(tg->members.empty());
}

// A member joining an existing group adds a reference, so a user-made group with members counts
// above 1 and is refused.
bool throttle_group_can_be_deleted(ThrottleGroup* tg) { return tg->ref == 1; }

void throttle_group_set(ThrottleGroup* tg, Visitor* v, const char* name, const ThrottleGroupParam* info, Error** errp) {
    // The single-value properties bypass the lock and the joint validation, so they are closed
    // once the group is in use. From then on limits change through the "limits" property or
    // throttle_group_apply_config.
    if (tg->is_initialized) {
        error_set_msg(errp, "Property cannot be set after initialization");
        return;
    }
    int64_t value = 0;
    if (!visit_type(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_set_msg(errp, "Property values cannot be negative");
        return;
    }
    ThrottleConfig& cfg = tg->ts.cfg;
    switch (info->kind) {
    case AVG: cfg.buckets[info->type].avg = static_cast<uint64_t>(value); break;
    case MAX: cfg.buckets[info->type].max = static_cast<uint64_t>(value); break;
    case BURST_LENGTH:
        // The largest accepted length is UINT_MAX itself: with a 32-bit unsigned, 4294967295
        // passes and 4294967296 is refused.
        if (value > UINT_MAX) {
            error_set_msg(errp, "%s value must be in therange [0, %u]", info->name, UINT_MAX);
            return;
        }
        cfg.buckets[info->type].burst_length = static_cast<uint64_t>(value);
        break;
    case IOPS_SIZE: cfg.op_size = static_cast<uint64_t>(value); break;
    }
}

void throttle_group_get(ThrottleGroup* tg, Visitor* v, const char* name, const ThrottleGroupParam* info, Error** errp) {
    const ThrottleConfig& cfg = tg->ts.cfg;
    int64_t value = 0;
    switch (info->kind) {
    case AVG: value = static_cast<int64_t>(cfg.buckets[info->type].avg); break;
    case MAX: value = static_cast<int64_t>(cfg.buckets[info->type].max); break;
    case BURST_LENGTH: value = static_cast<int64_t>(cfg.buckets[info->type].burst_length); break;
    case IOPS_SIZE: value = static_cast<int64_t>(cfg.op_size); break;
    }
    visit_type(v, name, &value, errp);
}

void throttle_group_set_limits(ThrottleGroup* tg, Visitor* v, const char* name, void*, Error** errp) {
    ThrottleLimits limits;
    if (!visit_type(v, name, &limits, errp)) {
        return;
    }
    LockGuard guard(tg->lock);
    ThrottleConfig cfg;
    // The new limits are laid over a copy of the current configuration, so a failed conversion
    // leaves the group's state as it was. The lock spans the copy and the setup, so no other
    // locked change can slip in between and be lost.
    throttle_config_copy(&tg->ts, &cfg);
    LocalError err;
    throttle_limits_to_config(&limits, &cfg, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    throttle_setup_timers(&tg->ts, tg->clock_type, &cfg);
}

void throttle_group_get_limits(ThrottleGroup* tg, Visitor* v, const char* name, void*, Error** errp) {
    ThrottleConfig cfg;
    {
        // The lock covers just the copy; converting and visiting work on local data.
        LockGuard guard(tg->lock);
        throttle_config_copy(&tg->ts, &cfg);
    }
    ThrottleLimits limits;
    throttle_config_to_limits(&cfg, &limits);
    visit_type(v, name, &limits, errp);
}

void throttle_group_obj_class_init(ObjectClass* klass) {
    UserCreatableClass* ucc = USER_CREATABLE_CLASS(klass);
    ucc->complete = hook<throttle_group_obj_complete>;
    ucc->can_be_deleted = hook<throttle_group_can_be_deleted>;
    for (const ThrottleGroupParam& info : properties) {
        object_class_property_add(klass, info.name, "int", hook<throttle_group_get>, hook<throttle_group_set>, nullptr,
                                  const_cast<ThrottleGroupParam*>(&info));
    }
    object_class_property_add(klass, "limits", "ThrottleLimits", hook<throttle_group_get_limits>,
                              hook<throttle_group_set_limits>);
}

const TypeRegistration<ThrottleGroup> throttle_group_type{{
    .name = TYPE_THROTTLE_GROUP,
    .parent = TYPE_OBJECT,
    .instance_init = hook<throttle_group_obj_init>,
    .instance_finalize = hook<throttle_group_obj_finalize>,
    .class_init = hook<throttle_group_obj_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace

// The caller owns one reference either way: an added one for an existing group, or the initial one
// from object_new for a new group. It is given back with throttle_group_decref.
ThrottleState* throttle_group_incref(const char* name) {
    ThrottleGroup* tg = throttle_group_by_name(name);
    if (tg) {
        object_ref(tg);
    } else {
        // A group made for a user by name: it takes that name and goes with its last member.
        tg = THROTTLE_GROUP(object_new(TYPE_THROTTLE_GROUP));
        // The name must be set before completion, which checks it for duplicates and would
        // otherwise try to derive one from the object's path.
        tg->name = name;
        throttle_group_obj_complete(tg, &error_abort);
    }
    return &tg->ts;
}

void throttle_groups_use_virtual_clock() {
    assert(zova_in_main_thread());
    for (ThrottleGroup* tg : throttle_groups()) {
        LockGuard guard(tg->lock);
        if (tg->clock_type == ZovaClockType::Virtual) {
            continue;
        }
        tg->clock_type = ZovaClockType::Virtual;
        // What has leaked so far is measured from now on the new clock.
        tg->ts.previous_leak = zova_clock_now_ns(tg->clock_type);
        for (ThrottleGroupMember* tgm : tg->members) {
            ThrottleTimers* timers = &tgm->throttle_timers;
            for (const Timer& timer : timers->timers) {
                assert(!timer_pending(&timer));
            }
            // A member detached from its context has no timers to rebuild. It still gets the new
            // clock type below, so that a later attach creates its timers on the virtual clock.
            const bool attached = throttle_timers_are_initialized(timers);
            if (attached) {
                throttle_timer_destroy(timers);
            }
            timers->clock_type = tg->clock_type;
            if (attached) {
                throttle_timers_create(timers, tgm->ctx);
            }
        }
    }
}

// Accepts null. Dropping the last reference finalizes the group, after which `ts` points into a
// destroyed object.
void throttle_group_decref(ThrottleState* ts) {
    if (ts) {
        object_unref(group_of(ts));
    }
}

// The string belongs to the group, so it must not be kept beyond the member's own reference.
const char* throttle_group_name_of(ThrottleGroupMember* tgm) { return group_of(tgm)->name.c_str(); }

bool throttle_group_name_exists(const char* name) { return throttle_group_by_name(name) != nullptr; }

void throttle_group_co_io_limits_intercept(ThrottleGroupMember* tgm, int64_t bytes, bool is_write) {
    assert(bytes >= 0);
    ThrottleGroup* tg = group_of(tgm);
    tg->lock.lock();
    ThrottleGroupMember* token = next_throttle_token(tgm, is_write);
    // The wait is decided for the member whose turn it is, which may not be `tgm`. If A arrives
    // while the turn is B's and B must wait, B's timer is armed and A's request queues too.
    const bool must_wait = throttle_group_arm_timer(token, is_write);
    // A request also queues behind earlier ones of its own member, even when the budget would
    // allow it. With pending_reqs at 2 it becomes the third, which keeps the member's requests in
    // order.
    if (must_wait || tgm->pending_reqs[is_write]) {
        tgm->pending_reqs[is_write]++;
        // No host lock across the wait.
        tg->lock.unlock();
        {
            LockGuard guard(tgm->queue_lock);
            zova_co_queue_wait(&tgm->throttled_reqs[is_write], &tgm->queue_lock);
        }
        tg->lock.lock();
        tgm->pending_reqs[is_write]--;
    }
    // Accounting comes before picking the next request, so that the next one's wait already
    // includes the cost of this one. It also applies to requests that went through with the limits
    // off.
    throttle_account_request(&tg->ts, is_write, static_cast<uint64_t>(bytes));
    throttle_group_pick_next(tgm, is_write);
    tg->lock.unlock();
}

void throttle_group_restart_member(ThrottleGroupMember* tgm) {
    if (!tgm->throttle_state) {
        return;
    }
    for (const bool is_write : {false, true}) {
        Timer* timer = &tgm->throttle_timers.timers[is_write];
        // Both branches leave the timer off, as throttle_group_restart_queue asserts. The pending
        // case goes through throttle_group_timer_fired because the group's armed flag must be
        // cleared too.
        if (timer_pending(timer)) {
            // Fire it now rather than later.
            timer_cancel(timer);
            throttle_group_timer_fired(tgm, is_write);
        } else {
            throttle_group_restart_queue(tgm, is_write);
        }
    }
}

void throttle_group_limits_suspend(ThrottleGroupMember* tgm) {
    // Suspensions nest, and just the step from 0 to 1 restarts the member. One wake per direction
    // is enough: each woken request picks the next, and with limits off that is the same member
    // until its queue is drained.
    if (tgm->io_limits_disabled.fetch_add(1) == 0) {
        throttle_group_restart_member(tgm);
    }
}

void throttle_group_limits_resume(ThrottleGroupMember* tgm) {
    // After two suspends, one resume leaves the count at 1 and the limits still off. The assertion
    // catches a resume without a matching suspend.
    [[maybe_unused]] const unsigned before = tgm->io_limits_disabled.fetch_sub(1);
    assert(before > 0);
}

void throttle_group_apply_config(ThrottleGroupMember* tgm, const ThrottleConfig* cfg) {
    ThrottleGroup* tg = group_of(tgm);
    {
        LockGuard guard(tg->lock);
        // Existing timers were set for the old limits, so the member is restarted afterwards to
        // have waits computed anew. The lock is released first, because the restart path takes it
        // again.
        throttle_setup_timers(&tg->ts, tg->clock_type, cfg);
    }
    throttle_group_restart_member(tgm);
}

void throttle_group_read_config(ThrottleGroupMember* tgm, ThrottleConfig* cfg) {
    ThrottleGroup* tg = group_of(tgm);
    LockGuard guard(tg->lock);
    throttle_config_copy(&tg->ts, cfg);
}

void throttle_group_join(ThrottleGroupMember* tgm, const char* groupname, AioContext* ctx) {
    assert(zova_in_main_thread());
    ThrottleState* ts = throttle_group_incref(groupname);
    ThrottleGroup* tg = group_of(ts);
    // The state must be set before the timers can fire, since their callbacks find the group
    // through it.
    tgm->throttle_state = ts;
    tgm->ctx = ctx;
    tgm->restarts_pending = 0;
    LockGuard guard(tg->lock);
    for (const bool is_write : {false, true}) {
        // Empty tokens mean that this is the first member, or the first since the last one left.
        // Otherwise the current turn is left alone.
        if (!tg->tokens[is_write]) {
            tg->tokens[is_write] = tgm;
        }
    }
    tg->members.insert(tg->members.begin(), tgm);
    throttle_timers_setup(&tgm->throttle_timers, ctx, tg->clock_type, {read_timer_cb, tgm}, {write_timer_cb, tgm});
}

void throttle_group_unregister_tgm(ThrottleGroupMember* tgm) {
    assert(zova_in_main_thread());
    ThrottleState* ts = tgm->throttle_state;
    if (!ts) {
        return;
    }
    ThrottleGroup* tg = group_of(ts);
    AioContext* ctx = tgm->ctx;
    // Waits for restart coroutines that still use the member. This happens before the group lock
    // is taken, because those coroutines may need that lock to finish.
    aio_wait_while(ctx == zova_get_aio_context() ? nullptr : ctx, [tgm] { return tgm->restarts_pending > 0; });
    {
        LockGuard guard(tg->lock);
        for (const bool is_write : {false, true}) {
            // The caller must have drained the member: a request still waiting here would be left
            // in a queue that nobody wakes.
            assert(tgm->pending_reqs[is_write] == 0);
            assert(zova_co_queue_is_empty(&tgm->throttled_reqs[is_write]));
            assert(!timer_pending(&tgm->throttle_timers.timers[is_write]));
            if (tg->tokens[is_write] == tgm) {
                // The successor is looked up while `tgm` is still in the ring. In a ring C, B, A,
                // a token at A passes to C; a sole member is its own successor, so the token
                // becomes null for the next joiner to claim.
                ThrottleGroupMember* next = throttle_group_next_tgm(tg, tgm);
                tg->tokens[is_write] = next == tgm ? nullptr : next;
            }
        }
        std::erase(tg->members, tgm);
        throttle_timer_destroy(&tgm->throttle_timers);
    }
    tgm->throttle_state = nullptr;
    // Done last and outside the lock's scope, since this may destroy the group together with its
    // lock.
    throttle_group_decref(ts);
}

void throttle_group_detach_aio_context(ThrottleGroupMember* tgm) {
    ThrottleGroup* tg = group_of(tgm);
    for (const bool is_write : {false, true}) {
        assert(tgm->pending_reqs[is_write] == 0);
        assert(zova_co_queue_is_empty(&tgm->throttled_reqs[is_write]));
    }
    {
        LockGuard guard(tg->lock);
        for (const bool is_write : {false, true}) {
            // Another member takes over what this one's timer was waiting for.
            if (timer_pending(&tgm->throttle_timers.timers[is_write])) {
                // The flag is cleared first, or throttle_group_arm_timer would see a timer as
                // already armed and schedule nothing. As `tgm` has no pending requests, the pick
                // lands on another member or on nobody.
                tg->any_timer_armed[is_write] = false;
                throttle_group_pick_next(tgm, is_write);
            }
        }
    }
    throttle_timer_destroy(&tgm->throttle_timers);
    tgm->ctx = nullptr;
}

void throttle_group_attach_context(ThrottleGroupMember* tgm, AioContext* ctx) {
    // The timers must not exist yet, as after throttle_group_detach_aio_context. The group
    // membership, the tokens and the place in the ring are untouched by a detach and attach.
    throttle_timers_create(&tgm->throttle_timers, ctx);
    tgm->ctx = ctx;
}

void throttle_group_member_move(ThrottleGroupMember* tgm, AioContext* ctx) {
    if (!tgm->throttle_state || tgm->ctx == ctx) {
        return;
    }
    // Detaching asserts that the member has no waiting requests, so they must be drained before a
    // move to a different context.
    throttle_group_detach_aio_context(tgm);
    throttle_group_attach_context(tgm, ctx);
}

}  // namespace zova
