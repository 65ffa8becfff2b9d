// Event notifiers on an eventfd, or on a pipe where the host has none.

#include "base/async/event_notifier.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zova {

// Wakes a loop by writing eight bytes to a descriptor, which then stays readable until a drain
// empties it, so several signals between two drains count as one. A pipe is tried only if
// eventfd() fails with ENOSYS; it has a separate write end, whereas an eventfd serves both
// directions.
int event_notifier_init(EventNotifier* notifier, bool set_now) {
    if (UniqueFd fd{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}) {
        event_notifier_from_fd(notifier, std::move(fd));
    } else {
        int ends[2];
        if (errno != ENOSYS || pipe2(ends, O_CLOEXEC | O_NONBLOCK) < 0) {
            return -errno;
        }
        *notifier = {UniqueFd(ends[0]), UniqueFd(ends[1])};
    }
    if (set_now) {
        event_notifier_signal(notifier);
    }
    return 0;
}

// Leaves the pipe end empty, so that signals are written to this same descriptor.
void event_notifier_from_fd(EventNotifier* notifier, UniqueFd fd) { *notifier = {.read_end = std::move(fd)}; }

void event_notifier_close(EventNotifier* notifier) { *notifier = {}; }

int event_notifier_signal(EventNotifier* notifier) {
    if (!notifier->read_end) {
        return -1;
    }
    const uint64_t one = 1;
    const ssize_t written = TEMP_FAILURE_RETRY(write(event_notifier_write_fd(notifier), &one, sizeof one));
    // One that is full is readable already.
    return written < 0 && errno != EAGAIN ? -errno : 0;
}

bool event_notifier_drain(EventNotifier* notifier) {
    if (!notifier->read_end) {
        return false;
    }
    bool signalled = false;
    char buffer[512];
    ssize_t length;
    // One read takes an eventfd's 8-byte counter and resets it. A pipe can hold more: 64 signals
    // fill the 512 bytes, so a full read is followed by another.
    do {
        length = TEMP_FAILURE_RETRY(read(event_notifier_fd(notifier), buffer, sizeof buffer));
        signalled |= length > 0;
    } while (length == sizeof buffer);
    return signalled;
}

}  // namespace zova
