// Throttle groups: one set of I/O limits shared by several users, each a member of exactly one group. The
// group lets its members' requests through in turn for each direction, so that a busy member cannot starve
// the others. Groups are "throttle-group" objects, made by the user or by name when a user asks for one.
//
// Joining, leaving, configuring and moving run in the main thread; requests run in the member's context.

#pragma once

#include <atomic>
#include <cstdint>

#include "base/async/co_lock.h"
#include "base/util/throttle.h"

namespace zova {

struct AioContext;

inline constexpr char TYPE_THROTTLE_GROUP[] = "throttle-group";

/// Embedded in its user; it must not move.
struct ThrottleGroupMember {
    AioContext* ctx = nullptr;
    ZovaCoMutex queue_lock;  ///< Guards `throttled_reqs`.
    ZovaCoQueue throttled_reqs[2];
    /// Above 0 while the user is in a drained section, or a wait holds its limits off: they are not enforced.
    std::atomic<unsigned> io_limits_disabled{0};
    std::atomic<unsigned> restarts_pending{0};
    /// The group's state, exactly while the member belongs to a group.
    ThrottleState* throttle_state = nullptr;
    ThrottleTimers throttle_timers;
    unsigned pending_reqs[2] = {};  ///< Under the group's lock.
};

/// Waits until a request of `bytes` in that direction may go. In a coroutine.
void throttle_group_co_io_limits_intercept(ThrottleGroupMember* tgm, int64_t bytes, bool is_write);
/// Makes `tgm` a member of the group called `groupname`, which is made if there is none.
void throttle_group_join(ThrottleGroupMember* tgm, const char* groupname, AioContext* ctx);
/// Leaves the group, if any.
void throttle_group_unregister_tgm(ThrottleGroupMember* tgm);
void throttle_group_apply_config(ThrottleGroupMember* tgm, const ThrottleConfig* cfg);
void throttle_group_read_config(ThrottleGroupMember* tgm, ThrottleConfig* cfg);
/// Lets the member's waiting requests go at once.
void throttle_group_restart_member(ThrottleGroupMember* tgm);
/// Lets the member's waiting requests, and those that come, go at once until as many resumes. Any thread.
void throttle_group_limits_suspend(ThrottleGroupMember* tgm);
void throttle_group_limits_resume(ThrottleGroupMember* tgm);
void throttle_group_detach_aio_context(ThrottleGroupMember* tgm);
void throttle_group_attach_context(ThrottleGroupMember* tgm, AioContext* ctx);
/// Moves a member's timers to `ctx`; nothing for a member of no group.
void throttle_group_member_move(ThrottleGroupMember* tgm, AioContext* ctx);
const char* throttle_group_name_of(ThrottleGroupMember* tgm);
bool throttle_group_name_exists(const char* name);
/// The state of the group called `name`, made if there is none, with one more reference.
ThrottleState* throttle_group_incref(const char* name);
void throttle_group_decref(ThrottleState* ts);
/// Has the groups made so far, and their members, time their limits on the virtual clock, on which groups made
/// from then on run too: the test protocol's, which comes on after the command line's groups and drives are made.
/// In the main thread, while no request waits on a group.
void throttle_groups_use_virtual_clock();

}  // namespace zova
