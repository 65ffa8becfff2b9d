// The host's file and socket calls as the rest of the program uses them: descriptors are close-on-exec,
// transfers are complete, and "/dev/fdset/N" names a monitor's descriptor set.

#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

namespace zova {

struct Error;

/// Repeats a system call while it fails with EINTR: `retry_on_eintr([&] { return read(fd, buf, size); })`.
template <class Call>
auto retry_on_eintr(Call call) {
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// These return a descriptor, or -1 with errno. One that may come from a set is closed with zova_close_fd().

/// `flags` does not hold O_CREAT.
int zova_open(const char* name, int flags, Error** errp);
int zova_create(const char* name, int flags, mode_t mode, Error** errp);
int zova_open_plain(const char* name, int flags, mode_t mode = 0);
/// A duplicate that behaves as if it had been opened with `flags`.
int zova_dup_flags(int fd, int flags);
int zova_dup_cloexec(int fd);

int zova_close_fd(int fd);
int zova_unlink_unless_fdset(const char* name);

/// A result below `count` means failure, with errno set.
ssize_t zova_write_all(int fd, const void* buf, size_t count);
ssize_t zova_send_all(int socket, const void* buf, size_t count);
int zova_fdatasync(int fd);

// Byte-range locks, which never wait. A `length` of 0 reaches the end of the file. They return 0 or -errno.

/// Whether locks belong to the open file, rather than to the process.
bool fd_has_ofd_locks();
int fd_lock_range_shared_or_exclusive(int fd, int64_t start, int64_t length, bool exclusive);
int fd_unlock_range(int fd, int64_t start, int64_t length);
/// -EAGAIN if another holder is in the way.
int fd_lock_range_test(int fd, int64_t start, int64_t length, bool exclusive);

int zova_socket_cloexec(int family, int type, int protocol);
int zova_accept_cloexec(int listener, sockaddr* address, socklen_t* length);
int zova_socketpair_cloexec(int family, int type, int protocol, int pair[2]);
void zova_set_cloexec(int fd);

/// 0 or -errno.
int zova_try_set_nonblock(int fd);
void zova_socket_set_nonblock(int socket);
void zova_socket_set_block(int socket);
void socket_set_fast_reuse(int socket);
int socket_set_cork(int socket, bool on);
int socket_set_nodelay(int socket);

/// Switches echo and line editing together.
void zova_set_tty_echo(int fd, bool on);

}  // namespace zova
