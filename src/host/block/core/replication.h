// The nodes that take part in block replication, so that fault tolerance can act on all of them at once: start
// them in a mode, take a checkpoint, collect an error, stop them with or without failover. Main thread only.

#pragma once

#include <memory>

#include "base/util/intrusive_list.h"
#include "schema/block_options.h"

namespace zova {

struct Error;
struct ReplicationState;

/// What a participant does; an empty slot is skipped.
struct ReplicationOps {
    void (*start)(ReplicationState* rs, ReplicationMode mode, Error** errp) = nullptr;
    void (*stop)(ReplicationState* rs, bool failover, Error** errp) = nullptr;
    void (*checkpoint)(ReplicationState* rs, Error** errp) = nullptr;
    void (*get_error)(ReplicationState* rs, Error** errp) = nullptr;
};

/// One participant's registration; it leaves the list when destroyed.
struct ReplicationState {
    void* opaque = nullptr;
    const ReplicationOps* ops = nullptr;
    ListLink link;

    ReplicationState() = default;
    ReplicationState(const ReplicationState&) = delete;
    ReplicationState& operator=(const ReplicationState&) = delete;
    ~ReplicationState();
};

/// Registers `opaque` ahead of the participants registered before it.
std::unique_ptr<ReplicationState> replication_new(void* opaque, const ReplicationOps* ops);

// Each calls the participants newest first and stops at the first error, which it passes on. A participant
// may remove itself from its own callback.
void replication_start_all(ReplicationMode mode, Error** errp);
void replication_stop_all(bool failover, Error** errp);
void replication_do_checkpoint_all(Error** errp);
void replication_get_error_all(Error** errp);

}  // namespace zova
