// Notifier lists.

#include "base/util/notifier.h"

namespace zova {
namespace {

template <class Result>
void insert(BasicNotifierList<Result>* list, BasicNotifier<Result>* notifier) {
    list->notifiers.push_front(notifier);
    notifier->list = list;
}

template <class Result>
void unlink(BasicNotifier<Result>* notifier) {
    if (auto* list = std::exchange(notifier->list, nullptr)) {
        list->notifiers.remove(notifier);
    }
}

}  // namespace

void notifier_list_insert(NotifierList* list, Notifier* notifier) { insert(list, notifier); }

void notifier_unlink(Notifier* notifier) { unlink(notifier); }

void notifier_list_fire(NotifierList* list, void* data) {
    for (Notifier* notifier : list->notifiers) {
        notifier->notify(notifier, data);
    }
}

void notifier_ret_list_insert(NotifierRetList* list, NotifierRet* notifier) { insert(list, notifier); }

void notifier_ret_unlink(NotifierRet* notifier) { unlink(notifier); }

int notifier_ret_list_fire(NotifierRetList* list, void* data) {
    for (NotifierRet* notifier : list->notifiers) {
        if (const int result = notifier->notify(notifier, data)) {
            return result;
        }
    }
    return 0;
}

}  // namespace zova
