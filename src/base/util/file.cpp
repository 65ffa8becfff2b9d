// Files, locks and sockets of the host.

#include "base/util/file.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <termios.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/numbers.h"
#include "base/util/strings.h"
#include "base/util/unique_fd.h"

namespace zova {
namespace {

// Wraps the host's descriptor, lock and socket calls, so that new descriptors are not inherited
// across exec. Names under this prefix are served from a monitor's descriptor set and other names
// by open(), and zova_close_fd() makes the set forget a descriptor before closing it. Locks use
// one family of fcntl() commands for the whole process, chosen by a probe on first use. Writes and
// sends share a loop that carries on after short transfers.
constexpr std::string_view FDSET_PREFIX = "/dev/fdset/";

int open_fdset(const char* name, const char* id_text, int flags, Error** errp) {
    const int id = parse_nonneg_int_decimal(id_text);
    if (id < 0) {
        error_set_msg(errp, "Could not parse fdset %s", name);
        errno = EINVAL;
        return -1;
    }
    const int fd = monitor_fdset_dup_descriptor(id, flags);
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "Could not dup FD for %s flags %x", name, flags);
    }
    return fd;
}

int zova_open_internal(const char* name, int flags, mode_t mode, Error** errp) {
    if (const char* id_text; string_skip_prefix(name, FDSET_PREFIX, &id_text)) {
        return open_fdset(name, id_text, flags, errp);
    }
    flags |= O_CLOEXEC;
    const int fd = open(name, flags, mode);
    if (fd >= 0) {
        return fd;
    }
    const char* action = flags & O_CREAT ? "create" : "open";
    // Opening again without O_DIRECT tells whether that flag was the cause.
    if (errno == EINVAL && (flags & O_DIRECT) && UniqueFd(open(name, flags & ~O_DIRECT, mode))) {
        error_set_msg(errp, "Could not %s '%s': filesystem does not support O_DIRECT", action, name);
        // Set again, because the trial open and the message may have changed it, and
        // zova_open_plain() tests for this value.
        errno = EINVAL;
    } else {
        error_set_errno_msg(errp, errno, "Could not %s '%s'", action, name);
    }
    return -1;
}

// Calls `transfer` for what is left until all is done or a call fails. If 6 of 10 bytes go out and
// the next call fails, the result is 6.
template <class Transfer>
ssize_t transfer_all(const void* buf, size_t count, Transfer transfer) {
    size_t done = 0;
    while (done < count) {
        const ssize_t step =
            retry_on_eintr([&] { return transfer(static_cast<const char*>(buf) + done, count - done); });
        if (step < 0) {
            break;
        }
        done += step;
    }
    return done;
}

bool probe_ofd_locks() {
    const UniqueFd fd(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!fd) {
        fprintf(stderr, "Failed to open /dev/null for OFD lock probing: %s\n", strerror(errno));
        return false;
    }
    // The probe only asks and takes no lock. The fields not named are zero, among them `l_pid`,
    // which the OFD commands require to be 0.
    flock lock{.l_type = F_WRLCK, .l_whence = SEEK_SET};
    return fcntl(fd.get(), F_OFD_GETLK, &lock) == 0;
}

flock range_lock(short type, int64_t start, int64_t length) {
    return {.l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = length};
}

int set_lock(int fd, flock lock) {
    // The fallback locks belong to the process, and closing any descriptor of the file drops them.
    const int command = fd_has_ofd_locks() ? F_OFD_SETLK : F_SETLK;
    return retry_on_eintr([&] { return fcntl(fd, command, &lock); }) == 0 ? 0 : -errno;
}

int set_nonblocking(int fd, bool on) {
    // F_SETFL replaces the status flags as a set, so the present ones are read first and kept.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        return -errno;
    }
    return 0;
}

int set_socket_flag(int socket, int level, int option, int on) {
    return setsockopt(socket, level, option, &on, sizeof on);
}

}  // namespace

int zova_open(const char* name, int flags, Error** errp) {
    // Creating a file needs a mode, and none is passed on from here.
    assert(!(flags & O_CREAT));
    return zova_open_internal(name, flags, 0, errp);
}

int zova_create(const char* name, int flags, mode_t mode, Error** errp) {
    assert(!(flags & O_CREAT));
    return zova_open_internal(name, flags | O_CREAT, mode, errp);
}

int zova_open_plain(const char* name, int flags, mode_t mode) {
    const int fd = zova_open_internal(name, flags, mode, nullptr);
    if (fd < 0 && errno == EINVAL && (flags & O_DIRECT)) {
        // The null `errp` left no error text, so this case gets a line of its own.
        error_report_msg("file system may not support O_DIRECT");
        errno = EINVAL;
    }
    return fd;
}

// The flag is set in the same call, so a fork() in another thread cannot catch the copy without
// it.
int zova_dup_cloexec(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int zova_dup_flags(int fd, int flags) {
    const int copy = zova_dup_cloexec(fd);
    if (copy < 0) {
        return -1;
    }
    // The copy is in no descriptor set yet, and a set's lock may be held by the caller: a failure closes it plainly.
    const auto fail = [copy](int error) {
        // `error` was copied before this call, which may change errno.
        close(copy);
        errno = error;
        return -1;
    };
    const int current = fcntl(copy, F_GETFL);
    if (current < 0) {
        return fail(errno);
    }
    // F_SETFL cannot change O_SYNC on Linux, so a descriptor that differs in it is refused.
    if ((current ^ flags) & O_SYNC) {
        return fail(EINVAL);
    }
    // O_CREAT with O_EXCL promises a new and empty file, so it empties this one as O_TRUNC does.
    const bool truncate = (flags & O_TRUNC) || ((flags & O_CREAT) && (flags & O_EXCL));
    // The copy and `fd` share one open file, so the new status flags and the truncation show
    // through `fd` as well.
    if (fcntl(copy, F_SETFL, flags) < 0 || (truncate && ftruncate(copy, 0) < 0)) {
        return fail(errno);
    }
    return copy;
}

int zova_close_fd(int fd) {
    // Forgotten first, because another thread may be given the number as soon as it is closed.
    if (monitor_fdset_find_dup(fd) != -1) {
        monitor_fdset_remove_dup(fd);
    }
    return close(fd);
}

// A set's name is no path on disk, so there is nothing to remove and the call succeeds.
int zova_unlink_unless_fdset(const char* name) { return string_skip_prefix(name, FDSET_PREFIX) ? 0 : unlink(name); }

ssize_t zova_write_all(int fd, const void* buf, size_t count) {
    return transfer_all(buf, count, [=](const char* from, size_t length) { return write(fd, from, length); });
}

ssize_t zova_send_all(int socket, const void* buf, size_t count) {
    return transfer_all(buf, count, [=](const char* from, size_t length) { return send(socket, from, length, 0); });
}

int zova_fdatasync(int fd) { return fdatasync(fd); }

bool fd_has_ofd_locks() {
    // Initialized once even if several threads arrive together, so setting, clearing and testing
    // agree on the kind of lock.
    static const bool available = probe_ofd_locks();
    return available;
}

int fd_lock_range_shared_or_exclusive(int fd, int64_t start, int64_t length, bool exclusive) {
    return set_lock(fd, range_lock(exclusive ? F_WRLCK : F_RDLCK, start, length));
}

int fd_unlock_range(int fd, int64_t start, int64_t length) { return set_lock(fd, range_lock(F_UNLCK, start, length)); }

int fd_lock_range_test(int fd, int64_t start, int64_t length, bool exclusive) {
    flock lock = range_lock(exclusive ? F_WRLCK : F_RDLCK, start, length);
    // Takes no lock. The call overwrites `lock` with one that conflicts, or sets its type to
    // F_UNLCK if there is none.
    if (fcntl(fd, fd_has_ofd_locks() ? F_OFD_GETLK : F_GETLK, &lock) < 0) {
        return -errno;
    }
    return lock.l_type == F_UNLCK ? 0 : -EAGAIN;
}

int zova_socket_cloexec(int family, int type, int protocol) { return socket(family, type | SOCK_CLOEXEC, protocol); }

int zova_accept_cloexec(int listener, sockaddr* address, socklen_t* length) {
    // An accepted socket does not inherit close-on-exec from its listener, so the flag is given
    // here.
    return accept4(listener, address, length, SOCK_CLOEXEC);
}

int zova_socketpair_cloexec(int family, int type, int protocol, int pair[2]) {
    return socketpair(family, type | SOCK_CLOEXEC, protocol, pair);
}

void zova_set_cloexec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    assert(flags != -1);
    const int status = fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    assert(status != -1);
}

int zova_try_set_nonblock(int fd) { return set_nonblocking(fd, true); }

void zova_socket_set_nonblock(int socket) {
    const int status = set_nonblocking(socket, true);
    assert(status == 0);
}

void zova_socket_set_block(int socket) { set_nonblocking(socket, false); }

void socket_set_fast_reuse(int socket) {
    // Lets a server bind to its port again while old connections are still in TIME_WAIT.
    const int status = set_socket_flag(socket, SOL_SOCKET, SO_REUSEADDR, true);
    assert(status == 0);
}

int socket_set_cork(int socket, bool on) { return set_socket_flag(socket, IPPROTO_TCP, TCP_CORK, on); }

int socket_set_nodelay(int socket) { return set_socket_flag(socket, IPPROTO_TCP, TCP_NODELAY, true); }

void zova_set_tty_echo(int fd, bool on) {
    // With ICANON off as well, reads get bytes without waiting for a whole line.
    constexpr tcflag_t ECHOING = ECHO | ECHONL | ICANON | IEXTEN;
    termios tty;
    // On a descriptor that is not a terminal this fails, and nothing is changed.
    if (tcgetattr(fd, &tty) == 0) {
        tty.c_lflag = on ? tty.c_lflag | ECHOING : tty.c_lflag & ~ECHOING;
        tcsetattr(fd, TCSANOW, &tty);
    }
}

}  // namespace zova
