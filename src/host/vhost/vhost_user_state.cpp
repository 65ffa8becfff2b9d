// The connection state shared by the vhost groups of one vhost-user socket.

#include "host/vhost/vhost_user_state.h"

#include <sys/mman.h>

#include <cassert>

#include "base/util/error.h"
#include "base/util/host_memory.h"
#include "base/zom/object.h"

namespace zova {
namespace {

constexpr size_t VHOST_USER_INITIAL_NOTIFIERS = 256;

/// Every page that was taken away has a record of its own, so that two replacements within one grace period
/// do not wait on each other.
struct PendingUnmap : RcuHead {
    void* unmap_addr = nullptr;
};

void vhost_user_host_notifier_free(RcuHead* head) {
    auto* p = static_cast<PendingUnmap*>(head);
    assert(p->unmap_addr);
    munmap(p->unmap_addr, zova_real_host_page_size());
    delete p;
}

void vhost_user_host_notifier_destroy(VhostUserHostNotifier* n) {
    vhost_user_host_notifier_unmap(n);
    if (n->mr) {
        object_unparent(n->mr.get());
    }
    rcu_delete(n);
}

}  // namespace

void vhost_user_host_notifier_unmap(VhostUserHostNotifier* n) {
    if (!n->addr) {
        return;
    }
    auto* pending = new PendingUnmap();
    pending->unmap_addr = n->addr;
    n->addr = nullptr;
    call_rcu_enqueue(pending, vhost_user_host_notifier_free);
}

bool vhost_user_init(VhostUserState* user, CharFrontEnd* chr, Error** errp) {
    if (user->chr) {
        error_set_msg(errp, "Cannot initialize vhost-user state");
        return false;
    }
    user->chr = chr;
    user->memory_slots = 0;
    user->notifiers.assign(VHOST_USER_INITIAL_NOTIFIERS, nullptr);
    return true;
}

void vhost_user_cleanup(VhostUserState* user) {
    if (!user->chr) {
        return;
    }
    {
        MemoryTransaction transaction;
        for (VhostUserHostNotifier*& n : user->notifiers) {
            if (n) {
                vhost_user_host_notifier_destroy(n);
                n = nullptr;
            }
        }
    }
    user->notifiers.clear();
    user->chr = nullptr;
}

}  // namespace zova
