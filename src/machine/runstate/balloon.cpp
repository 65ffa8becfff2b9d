// The balloon's registration and its two monitor commands.

#include "machine/runstate/balloon.h"

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "schema/machine.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(balloon_event, "opaque %p addr %lu");

BalloonEvent balloon_event_fn;
BalloonStatus balloon_stat_fn;
void* balloon_opaque;

bool have_balloon(Error** errp) {
    if (!balloon_event_fn) {
        error_set_with_class(errp, ErrorClass::DeviceNotActive, "No balloon device has been activated");
        return false;
    }
    return true;
}

}  // namespace

int balloon_handler_register(BalloonEvent event, BalloonStatus status, void* opaque) {
    if (balloon_event_fn || balloon_stat_fn || balloon_opaque) {
        // Only one balloon can be active.
        return -1;
    }
    balloon_event_fn = event;
    balloon_stat_fn = status;
    balloon_opaque = opaque;
    return 0;
}

void balloon_handler_clear(void* opaque) {
    if (balloon_opaque == opaque) {
        balloon_event_fn = nullptr;
        balloon_stat_fn = nullptr;
        balloon_opaque = nullptr;
    }
}

BalloonInfo zmp_query_balloon(Error** errp) {
    BalloonInfo info{};
    if (have_balloon(errp)) {
        balloon_stat_fn(balloon_opaque, &info);
    }
    return info;
}

void zmp_balloon(int64_t target, Error** errp) {
    if (!have_balloon(errp)) {
        return;
    }
    if (target <= 0) {
        error_set_msg(errp, "Parameter '%s' expects %s", "target", "a size");
        return;
    }
    trace_balloon_event(balloon_opaque, static_cast<uint64_t>(target));
    balloon_event_fn(balloon_opaque, static_cast<uint64_t>(target));
}

}  // namespace zova
