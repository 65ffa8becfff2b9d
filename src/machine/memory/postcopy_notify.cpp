// The notifiers of postcopy's steps, and the hooks by which postcopy serves other processes' faults.

#include "machine/memory/postcopy_notify.h"

#include <vector>

namespace zova {
namespace {

/// In the order they were added; made on first use and never destroyed.
std::vector<PostcopyNotifier*>& postcopy_notifiers() {
    static auto* list = new std::vector<PostcopyNotifier*>;
    return *list;
}

}  // namespace

constinit PostcopySharedHooks postcopy_shared_hooks;

void postcopy_add_notifier(PostcopyNotifier* notifier) { postcopy_notifiers().push_back(notifier); }

void postcopy_remove_notifier(PostcopyNotifier* notifier) { std::erase(postcopy_notifiers(), notifier); }

int postcopy_notify(PostcopyNotifyReason reason, Error** errp) {
    for (PostcopyNotifier* notifier : postcopy_notifiers()) {
        if (const int ret = notifier->notify(notifier, reason, errp)) {
            return ret;
        }
    }
    return 0;
}

}  // namespace zova
