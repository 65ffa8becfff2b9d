// The list of block replication participants and the operations that walk it.

#include "host/block/core/replication.h"

#include <cassert>

#include "base/util/error.h"

namespace zova {

namespace {

constinit IntrusiveList<ReplicationState, &ReplicationState::link> replication_states;

/// Calls the slot of every participant that has it, until one fails.
template <class Slot, class... Args>
void replication_call_all(Slot ReplicationOps::*slot, Error** errp, Args... args) {
    for (ReplicationState* rs : replication_states) {
        if (!(rs->ops->*slot)) {
            continue;
        }
        LocalError err;
        (rs->ops->*slot)(rs, args..., err.out());
        if (err) {
            err.forward(errp);
            return;
        }
    }
}

}  // namespace

ReplicationState::~ReplicationState() {
    if (link.linked()) {
        replication_states.remove(this);
    }
}

std::unique_ptr<ReplicationState> replication_new(void* opaque, const ReplicationOps* ops) {
    assert(ops != nullptr);
    auto rs = std::make_unique<ReplicationState>();
    rs->opaque = opaque;
    rs->ops = ops;
    replication_states.push_front(rs.get());
    return rs;
}

void replication_start_all(ReplicationMode mode, Error** errp) {
    replication_call_all(&ReplicationOps::start, errp, mode);
}

void replication_stop_all(bool failover, Error** errp) { replication_call_all(&ReplicationOps::stop, errp, failover); }

void replication_do_checkpoint_all(Error** errp) { replication_call_all(&ReplicationOps::checkpoint, errp); }

void replication_get_error_all(Error** errp) { replication_call_all(&ReplicationOps::get_error, errp); }

}  // namespace zova
