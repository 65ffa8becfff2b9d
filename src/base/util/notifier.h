// Notifier lists: callbacks that live in their owners' records and are called together, newest first.
// There is no locking: a list belongs to one thread, or to the big lock.

#pragma once

#include <type_traits>

#include "base/util/intrusive_list.h"

namespace zova {

template <class Result>
struct BasicNotifierList;

/// Either set `notify` directly or, for a member of a record, `s->on_exit.bind<device_exit>(s)`.
/// The owner unlinks a notifier before destroying it.
template <class Result>
struct BasicNotifier {
    Result (*notify)(BasicNotifier* notifier, void* data) = nullptr;
    void* owner = nullptr;
    ListLink link;
    BasicNotifierList<Result>* list = nullptr;

    /// Makes the notifier call `F(self)`, or `F(self, data)` if F takes the data.
    template <auto F, class Owner>
    void bind(Owner* self) {
        owner = self;
        notify = [](BasicNotifier* notifier, [[maybe_unused]] void* data) -> Result {
            if constexpr (std::is_invocable_v<decltype(F), Owner*>) {
                return F(static_cast<Owner*>(notifier->owner));
            } else {
                return F(static_cast<Owner*>(notifier->owner), data);
            }
        };
    }

    bool linked() const { return list != nullptr; }
};

/// Starts empty. It must not move while it holds notifiers.
template <class Result>
struct BasicNotifierList {
    IntrusiveList<BasicNotifier<Result>, &BasicNotifier<Result>::link> notifiers;
};

using Notifier = BasicNotifier<void>;
using NotifierList = BasicNotifierList<void>;

void notifier_list_insert(NotifierList* list, Notifier* notifier);
/// Does nothing for a notifier that is in no list.
void notifier_unlink(Notifier* notifier);
/// A callback may unlink itself, but not the notifier after it.
void notifier_list_fire(NotifierList* list, void* data = nullptr);

inline bool notifier_list_is_empty(const NotifierList* list) { return list->notifiers.empty(); }

/// The same with callbacks that can refuse.
using NotifierRet = BasicNotifier<int>;
using NotifierRetList = BasicNotifierList<int>;

void notifier_ret_list_insert(NotifierRetList* list, NotifierRet* notifier);
void notifier_ret_unlink(NotifierRet* notifier);
/// Stops at the first result other than 0, and returns it.
int notifier_ret_list_fire(NotifierRetList* list, void* data = nullptr);

}  // namespace zova
