// The command channel.

#include "host/io/channel_command.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/async/aio_context.h"
#include "base/trace/trace.h"
#include "base/util/error.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(zio_channel_command_new_pid, "Command new pid ioc=%p writefd=%d readfd=%d pid=%d");
ZOVA_TRACE_EVENT(zio_channel_command_abort, "Command abort ioc=%p pid=%d");
ZOVA_TRACE_EVENT(zio_channel_command_wait, "Command abort ioc=%p pid=%d ret=%d status=%d");

ssize_t command_readv(ZIOChannelCommand* cioc, const iovec* iov, size_t niov, std::vector<int>*, Error** errp) {
    for (;;) {
        const ssize_t ret = readv(cioc->readfd, iov, int(niov));
        if (ret >= 0) {
            return ret;
        }
        if (errno == EAGAIN) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        if (errno != EINTR) {
            error_set_errno_msg(errp, errno, "Unable to read from command");
            return -1;
        }
    }
}

ssize_t command_writev(ZIOChannelCommand* cioc, const iovec* iov, size_t niov, std::span<const int>, int,
                       Error** errp) {
    for (;;) {
        const ssize_t ret = writev(cioc->writefd, iov, int(niov));
        if (ret > 0) {
            return ret;
        }
        if (ret == 0) {
            errno = EIO;
        }
        if (errno == EAGAIN) {
            return ZIO_CHANNEL_ERR_BLOCK;
        }
        if (errno != EINTR) {
            error_set_errno_msg(errp, errno, "Unable to write to command");
            return -1;
        }
    }
}

int set_nonblock(int fd, bool enabled) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return -1;
    }
    flags = enabled ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return fcntl(fd, F_SETFL, flags);
}

int command_set_blocking(ZIOChannelCommand* cioc, bool enabled, Error** errp) {
    for (const int fd : {cioc->writefd, cioc->readfd}) {
        if (fd >= 0 && set_nonblock(fd, enabled) < 0) {
            error_set_errno_msg(errp, errno, "Failed to set FD nonblocking");
            return -1;
        }
    }
    return 0;
}

bool close_pipes(ZIOChannelCommand* cioc) {
    bool failed = false;
    if (cioc->readfd != -1 && close(cioc->readfd) < 0) {
        failed = true;
    }
    if (cioc->writefd != -1 && cioc->writefd != cioc->readfd && close(cioc->writefd) < 0) {
        failed = true;
    }
    cioc->readfd = cioc->writefd = -1;
    return failed;
}

int command_close(ZIOChannelCommand* cioc, Error** errp) {
    const bool close_failed = close_pipes(cioc);
    const int close_errno = errno;
    int rv = 0;
    if (cioc->pid > 0) {
        int status = 0;
        pid_t ret;
        do {
            ret = waitpid(cioc->pid, &status, 0);
        } while (ret < 0 && errno == EINTR);
        if (ret < 0) {
            error_set_errno_msg(errp, errno, "Failed to wait for pid %llu", (unsigned long long)cioc->pid);
            return -1;
        }
        // Reaped: the number may soon belong to another child, so nothing may act on it any more.
        g_spawn_close_pid(cioc->pid);
        cioc->pid = 0;
        // A command that took the data and then failed (a full disk, say) must not pass for success.
        if (cioc->write_only && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
            if (WIFSIGNALED(status)) {
                error_set_msg(errp, "Command was killed by signal %d", WTERMSIG(status));
            } else {
                error_set_msg(errp, "Command failed with exit status %d", WEXITSTATUS(status));
            }
            rv = -1;
        }
    }
    if (close_failed && rv == 0) {
        error_set_errno_msg(errp, close_errno, "Unable to close command");
        return -1;
    }
    return rv;
}

GSource* command_create_watch(ZIOChannelCommand* cioc, GIOCondition condition) {
    return zio_channel_create_fd_pair_watch(cioc, cioc->readfd, cioc->writefd, condition);
}

void command_set_aio_fd_handler(ZIOChannelCommand* cioc, AioContext* ctx, Callback<void()> io_read,
                                Callback<void()> io_write) {
    if (cioc->readfd >= 0) {
        aio_context_set_fd_handler(ctx, cioc->readfd, {.read = io_read});
    }
    if (cioc->writefd >= 0) {
        aio_context_set_fd_handler(ctx, cioc->writefd, {.write = io_write});
    }
}

void command_abort(ZIOChannelCommand* cioc, Error** errp) {
    int step = 0;
    for (;;) {
        trace_zio_channel_command_abort(cioc, int(cioc->pid));
        int status = 0;
        const pid_t ret = waitpid(cioc->pid, &status, WNOHANG);
        trace_zio_channel_command_wait(cioc, int(cioc->pid), int(ret), status);
        if (ret < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_set_errno_msg(errp, errno, "Cannot wait on pid %llu", (unsigned long long)cioc->pid);
            break;
        }
        if (ret > 0) {
            break;
        }
        if (step == 0) {
            kill(cioc->pid, SIGTERM);
        } else if (step == 1) {
            kill(cioc->pid, SIGKILL);
        } else {
            error_set_msg(errp, "Process %llu refused to die", (unsigned long long)cioc->pid);
            break;
        }
        step++;
        g_usleep(10 * 1000);
    }
    g_spawn_close_pid(cioc->pid);
    cioc->pid = 0;
}

void command_finalize(ZIOChannelCommand* cioc) {
    close_pipes(cioc);
    if (cioc->pid > 0) {
        command_abort(cioc, nullptr);
    }
}

void command_class_init(ZIOChannelClass* klass) {
    klass->io_writev = hook<command_writev>;
    klass->io_readv = hook<command_readv>;
    klass->io_set_blocking = hook<command_set_blocking>;
    klass->io_close = hook<command_close>;
    klass->io_create_watch = hook<command_create_watch>;
    klass->io_set_aio_fd_handler = hook<command_set_aio_fd_handler>;
}

const TypeRegistration<ZIOChannelCommand> zio_channel_command_type{{
    .name = TYPE_ZIO_CHANNEL_COMMAND,
    .parent = TYPE_ZIO_CHANNEL,
    .instance_finalize = hook<command_finalize>,
    .class_init = hook<command_class_init>,
}};

}  // namespace

ZIOChannelCommand* zio_channel_command_new_spawn(const char* const argv[], int flags, Error** errp) {
    flags &= O_ACCMODE;
    const bool stdinnull = flags == O_RDONLY;
    const bool stdoutnull = flags == O_WRONLY;
    unsigned gflags = G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES;
    // The null device stands in for whichever end the channel does not use.
    if (stdinnull) {
        gflags |= G_SPAWN_STDIN_FROM_DEV_NULL;
    }
    if (stdoutnull) {
        gflags |= G_SPAWN_STDOUT_TO_DEV_NULL;
    }
    GPid pid = 0;
    int writefd = -1;
    int readfd = -1;
    GError* gerr = nullptr;
    const bool ok = g_spawn_async_with_pipes_and_fds(nullptr, argv, nullptr, GSpawnFlags(gflags), nullptr, nullptr, -1,
                                                     -1, -1, nullptr, nullptr, 0, &pid, stdinnull ? nullptr : &writefd,
                                                     stdoutnull ? nullptr : &readfd, nullptr, &gerr);
    if (!ok) {
        error_set_msg(errp, "%s", gerr->message);
        g_error_free(gerr);
        return nullptr;
    }
    auto* cioc = object_new<ZIOChannelCommand>(TYPE_ZIO_CHANNEL_COMMAND);
    cioc->writefd = writefd;
    cioc->readfd = readfd;
    cioc->pid = pid;
    cioc->write_only = flags == O_WRONLY;
    trace_zio_channel_command_new_pid(cioc, writefd, readfd, int(pid));
    return cioc;
}

}  // namespace zova
