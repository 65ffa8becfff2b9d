// The state that every vhost group of one vhost-user socket shares: the socket's front end, the memory slots
// the back end accepts, and the pages through which the guest may notify a queue directly.
//
// Main thread, under the global lock. The owner (a device model or a network back end) embeds the record.

#pragma once

#include <memory>
#include <vector>

#include "base/async/rcu.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct CharFrontEnd;
struct Error;

/// A queue's notification page, offered by the back end and mapped into the guest's address space.
struct VhostUserHostNotifier : RcuHead {
    /// The mapped page, and the region over it; null while unmapped.
    void* addr = nullptr;
    std::unique_ptr<MemoryRegion> mr;
    int idx = 0;
};

struct VhostUserState {
    CharFrontEnd* chr = nullptr;
    /// Indexed by queue number; grown on demand.
    std::vector<VhostUserHostNotifier*> notifiers;
    int memory_slots = 0;
    bool supports_config = false;
};

/// Binds a fresh state to `chr`. "Cannot initialize vhost-user state" for one that is bound already.
bool vhost_user_init(VhostUserState* user, CharFrontEnd* chr, Error** errp);
/// Destroys every notifier and unbinds. Does nothing for an unbound state.
void vhost_user_cleanup(VhostUserState* user);
/// Takes the page away from its region; its unmap waits for an RCU grace period, since vCPUs may still be
/// writing to it. The region, if `uninstall` is given, is first removed from its queue by the caller.
void vhost_user_host_notifier_unmap(VhostUserHostNotifier* n);

}  // namespace zova
