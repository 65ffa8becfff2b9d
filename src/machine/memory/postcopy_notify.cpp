// The notifiers of postcopy's steps, and the hooks by which postcopy serves other processes' faults.

#include "machine/memory/postcopy_notify.h"

#include <vector>

namespace zova {
namespace {

/// The newest first; made on first use and never destroyed.
std::vector<PostcopyNotifier*>& postcopy_notifiers() {
    static auto* list = new std::vector<PostcopyNotifier*>;
    return *list;
}

}  // namespace

constinit PostcopySharedHooks postcopy_shared_hooks;

void postcopy_notifier_add(PostcopyNotifier* notifier) {
    postcopy_notifiers().insert(postcopy_notifiers().begin(), notifier);
}

void postcopy_notifier_remove(PostcopyNotifier* notifier) { std::erase(postcopy_notifiers(), notifier); }

int postcopy_notify_all(PostcopyNotifyReason reason, Error** errp) {
    for (PostcopyNotifier* notifier : postcopy_notifiers()) {
        if (const int ret = notifier->notify(notifier, reason, errp)) {
            return ret;
        }
    }
    return 0;
}

}  // namespace zova
