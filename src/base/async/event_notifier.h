// EventNotifier: a descriptor that any thread, or the kernel, makes readable to wake an event loop.

#pragma once

#include "base/util/unique_fd.h"

namespace zova {

/// Closed until initialised, and closed again by its destructor.
struct EventNotifier {
    UniqueFd read_end;
    UniqueFd pipe_write_end;  ///< Only on hosts without eventfd.
};

/// Returns 0 or a negative errno.
[[nodiscard]] int event_notifier_init(EventNotifier* notifier, bool set_now);
/// Takes over an existing eventfd.
void event_notifier_from_fd(EventNotifier* notifier, UniqueFd fd);
void event_notifier_close(EventNotifier* notifier);

inline int event_notifier_fd(const EventNotifier* notifier) { return notifier->read_end.get(); }
inline int event_notifier_write_fd(const EventNotifier* notifier) {
    return notifier->pipe_write_end ? notifier->pipe_write_end.get() : notifier->read_end.get();
}

/// Returns 0, -1 when the notifier is closed, or a negative errno.
int event_notifier_signal(EventNotifier* notifier);
/// Clears the notifier and returns whether it had been signalled.
bool event_notifier_drain(EventNotifier* notifier);

}  // namespace zova
