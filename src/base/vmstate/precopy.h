// What a precopy migration tells others of its steps, and what they tell it back: notifiers called around the
// set-up, every dirty-bitmap sync, the completion and the clean-up; and pages a guest says it does not need.
//
// The main thread adds and removes notifiers; the migration calls them with the big lock held.

#pragma once

#include <cstddef>

namespace zova {

struct Error;

enum PrecopyNotifyReason : int {
    PRECOPY_NOTIFY_SETUP = 0,
    PRECOPY_NOTIFY_BEFORE_BITMAP_SYNC = 1,
    PRECOPY_NOTIFY_AFTER_BITMAP_SYNC = 2,
    PRECOPY_NOTIFY_COMPLETE = 3,
    PRECOPY_NOTIFY_CLEANUP = 4,
};

/// Embedded in its owner, which outlives its place in the list.
struct PrecopyNotifier {
    /// Returns 0, or non-zero with an error to stop the calls.
    int (*notify)(PrecopyNotifier* notifier, PrecopyNotifyReason reason, Error** errp) = nullptr;
    void* opaque = nullptr;
};

void precopy_notifier_list_clear();
/// The newest runs first.
void precopy_notifier_add(PrecopyNotifier* notifier);
void precopy_notifier_remove(PrecopyNotifier* notifier);
/// Calls every notifier until one returns non-zero, which is returned.
int precopy_notify_all(PrecopyNotifyReason reason, Error** errp);

/// The migration's side of free page hints; a no-op until it fills it in.
struct FreePageHintHooks {
    void (*hint)(void* addr, size_t length) = [](void*, size_t) {};
};
extern FreePageHintHooks free_page_hint_hooks;

/// The guest does not need these pages: a running migration need not send them.
inline void zova_guest_free_page_hint(void* addr, size_t length) { free_page_hint_hooks.hint(addr, length); }

}  // namespace zova
