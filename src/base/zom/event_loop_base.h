// The base of the user-creatable event loops, "main-loop" and "iothread", with the tuning that they share.

#pragma once

#include <cstdint>

#include "base/zom/object.h"

namespace zova {

inline constexpr char TYPE_EVENT_LOOP_BASE[] = "event-loop-base";

struct EventLoopBase : Object {
    int64_t aio_max_batch = 0;  ///< The most requests submitted at once; 0 leaves it to the loop.
    int64_t thread_pool_min = 0;
    int64_t thread_pool_max = 64;
};

struct EventLoopBaseClass : ObjectClass {
    /// Starts the loop.
    void (*init)(EventLoopBase* base, Error** errp) = nullptr;
    /// Runs after each change of a parameter, also before `init`.
    void (*update_params)(EventLoopBase* base, Error** errp) = nullptr;
    bool (*can_be_deleted)(EventLoopBase* base) = nullptr;
};

inline constexpr ObjectCast<EventLoopBase> EVENT_LOOP_BASE{TYPE_EVENT_LOOP_BASE};
inline constexpr ClassOf<EventLoopBaseClass> EVENT_LOOP_BASE_GET_CLASS{TYPE_EVENT_LOOP_BASE};

/// For the setter of a parameter: stores the value unless it is negative.
bool event_loop_read_param(Visitor* v, const char* name, int64_t* param, Error** errp);

}  // namespace zova
