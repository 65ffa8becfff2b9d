// Descriptors that a client passes with its messages: kept by name in its monitor, or put into a numbered set.

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/async/lock_guard.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/util/numbers.h"
#include "control/monitor/monitor.h"
#include "schema/misc.h"

namespace zova {
namespace {

/// The descriptor that came with the current monitor's last message.
int take_received_fd(Error** errp) {
    Monitor* mon = monitor_cur();
    // No monitor, no front end and no descriptor all end as a negative number and share the
    // message below.
    const int fd = mon && mon->front_end ? mon->front_end->get_msgfd() : -1;
    if (fd < 0) {
        error_set_msg(errp, "No file descriptor supplied via SCM_RIGHTS");
    }
    // The caller owns the descriptor from here and has to store it or close it.
    return fd;
}

// The callers hold the monitor's lock for as long as they use the iterator, since another thread
// could change the list.
auto find_named(Monitor* mon, const std::string& name) {
    return std::find_if(mon->named_fds.begin(), mon->named_fds.end(),
                        [&](const MonitorNamedFd& named) { return named.fd_name == name; });
}

}  // namespace

void zmp_getfd(const std::string& fdname, Error** errp) {
    const int fd = take_received_fd(errp);
    if (fd < 0) {
        return;
    }
    // A name that begins with a digit would be read as a descriptor's number.
    if (!fdname.empty() && isdigit(static_cast<unsigned char>(fdname[0]))) {
        // The descriptor has already been taken from the message, so it would leak if it were not
        // closed on this path.
        close(fd);
        error_set_msg(errp, "Parameter '%s' expects %s", "fdname", "a name not starting with a digit");
        return;
    }
    Monitor* mon = monitor_cur();
    int old_fd = -1;
    {
        LockGuard guard(mon->lock);
        if (const auto named = find_named(mon, fdname); named != mon->named_fds.end()) {
            // A name that is in use gets the new descriptor. The old one is swapped out under the
            // lock and closed after the lock is released.
            old_fd = std::exchange(named->fd, fd);
        } else {
            mon->named_fds.insert(mon->named_fds.begin(), MonitorNamedFd{.fd_name = fdname, .fd = fd});
        }
    }
    if (old_fd >= 0) {
        close(old_fd);
    }
}

void zmp_closefd(const std::string& fdname, Error** errp) {
    Monitor* mon = monitor_cur();
    int fd = -1;
    if (mon) {
        LockGuard guard(mon->lock);
        if (const auto named = find_named(mon, fdname); named != mon->named_fds.end()) {
            fd = named->fd;
            // Erased under the lock, so no other lookup can hand out the descriptor that is about
            // to be closed.
            mon->named_fds.erase(named);
        }
    }
    if (fd < 0) {
        error_set_msg(errp, "File descriptor named '%s' not found", fdname.c_str());
        return;
    }
    close(fd);
}

int monitor_get_fd(Monitor* mon, const char* name, Error** errp) {
    {
        LockGuard guard(mon->lock);
        if (const auto named = find_named(mon, name); named != mon->named_fds.end()) {
            const int fd = named->fd;
            // Removing the entry passes ownership to the caller, so a name can be used only once
            // per zmp_getfd.
            mon->named_fds.erase(named);
            return fd;
        }
    }
    error_set_msg(errp, "File descriptor named '%s' has not been found", name);
    return -1;
}

int monitor_fd_param(Monitor* mon, const char* text, Error** errp) {
    // With a monitor, "net0" is looked up as a name and "5" is parsed as a number. Without one,
    // "net0" goes to the number parser as well and is reported as invalid.
    if (!isdigit(static_cast<unsigned char>(text[0])) && mon) {
        return monitor_get_fd(mon, text, errp);
    }
    const int fd = parse_nonneg_int_decimal(text);
    if (fd < 0) {
        error_set_msg(errp, "Invalid file descriptor number '%s'", text);
        return -1;
    }
    return fd;
}

AddfdInfo zmp_add_fd(std::optional<int64_t> fdset_id, const std::optional<std::string>& opaque, Error** errp) {
    const int fd = take_received_fd(errp);
    if (fd < 0) {
        return {};
    }
    std::optional<AddfdInfo> info = monitor_fdset_add_fd(fd, fdset_id, opaque, errp);
    if (!info) {
        // A descriptor that the set did not accept still belongs to this function.
        close(fd);
        return {};
    }
    return *info;
}

}  // namespace zova
