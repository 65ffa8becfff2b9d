// The packet comparison of a COLO pair, as other parts of the system see it: who is told when the guests'
// output diverges, and how a checkpoint or failover reaches every "colo-compare" object.

#pragma once

#include "base/util/notifier.h"
#include "host/net/filter.h"

namespace zova {

struct Error;

/// `notifier` runs in a comparison's IOThread whenever a checkpoint is needed and no notify device is set.
void colo_compare_register_notifier(Notifier* notifier);
void colo_compare_unregister_notifier(Notifier* notifier);

/// Hands `event` to every comparison and returns once each has handled it. Blocks; not in an IOThread.
void colo_notify_compares_event(void* opaque, ColoEvent event, Error** errp);

/// Deletes every comparison; the network's clean-up calls it first.
void colo_compare_cleanup();

}  // namespace zova
