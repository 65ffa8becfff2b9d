// The precopy notifier list and the free page hint hook.

#include "base/vmstate/precopy.h"

#include <algorithm>
#include <vector>

namespace zova {

FreePageHintHooks free_page_hint_hooks;

namespace {

std::vector<PrecopyNotifier*>& precopy_notifiers() {
    static auto* const list = new std::vector<PrecopyNotifier*>;
    return *list;
}

}  // namespace

void precopy_notifier_list_clear() { precopy_notifiers().clear(); }

void precopy_notifier_add(PrecopyNotifier* notifier) {
    precopy_notifiers().insert(precopy_notifiers().begin(), notifier);
}

void precopy_notifier_remove(PrecopyNotifier* notifier) { std::erase(precopy_notifiers(), notifier); }

int precopy_notify_all(PrecopyNotifyReason reason, Error** errp) {
    // A notifier may remove itself while it runs: walk a copy.
    const std::vector<PrecopyNotifier*> list = precopy_notifiers();
    for (PrecopyNotifier* notifier : list) {
        if (const int ret = notifier->notify(notifier, reason, errp)) {
            return ret;
        }
    }
    return 0;
}

}  // namespace zova
