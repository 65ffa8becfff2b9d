// Turns asynchronous signals into events of the main loop.

#include "base/async/main_loop_signals.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "base/async/main_loop.h"
#include "base/async/thread.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/process.h"

namespace zova {
namespace {

/// What the thread that stands in for signalfd needs: the signals, and the pipe's end that it writes their records to.
struct SignalfdCompat {
    sigset_t mask;
    int fd;
};

/// Stands in for signalfd on a host that lacks it.
void signalfd_compat_thread_run(const SignalfdCompat& compat) {
    for (;;) {
        int signal;
        // sigwait takes a pending signal of the set and needs those signals blocked, which
        // zova_signal_init sees to before this thread exists.
        if (const int error = sigwait(&compat.mask, &signal)) {
            if (error == EINTR) {
                continue;
            }
            return;
        }
        // Only the number is known here; the other fields are zero, so a handler learns no sender
        // from them.
        const signalfd_siginfo record{.ssi_signo = static_cast<uint32_t>(signal)};
        if (zova_write_all(compat.fd, &record, sizeof record) != sizeof record) {
            return;
        }
    }
}

int zova_signalfd(const sigset_t& mask) {
    if (const int fd = signalfd(-1, &mask, SFD_CLOEXEC); fd >= 0) {
        return fd;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        return -1;
    }
    // The set and the write end are copied into the closure, as this frame may be gone before the
    // detached thread runs.
    zova_thread_create(
        nullptr, "signalfd_compat", [compat = SignalfdCompat{mask, ends[1]}] { signalfd_compat_thread_run(compat); },
        ZOVA_THREAD_DETACHED);
    return ends[0];
}

// The handler is looked up for each record, so one installed after zova_signal_init is used as
// well.
void run_signal_handler(const signalfd_siginfo& record) {
    struct sigaction action;
    sigaction(record.ssi_signo, nullptr, &action);
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) {
        return;
    }
    if (action.sa_flags & SA_SIGINFO) {
        signalfd_forward_to_handler(&action, &record);
    } else {
        action.sa_handler(record.ssi_signo);
    }
}

// Takes records until the descriptor is empty, which a read reports as EAGAIN. That relies on the
// non-blocking mode requested in zova_signal_init: otherwise the read after the last record would
// stall the main loop.
void signalfd_read_handler(int fd) {
    for (;;) {
        signalfd_siginfo record;
        const ssize_t length = TEMP_FAILURE_RETRY(read(fd, &record, sizeof record));
        if (length != sizeof record) {
            if (length >= 0 || errno != EAGAIN) {
                error_report_msg("read from sigfd returned %zd: %s", length, strerror(errno));
            }
            return;
        }
        run_signal_handler(record);
    }
}

}  // namespace

int zova_signal_init(Error** errp) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal : {SIGUSR1, SIGIO, SIGALRM, SIGBUS}) {
        sigaddset(&mask, signal);
    }
    // Blocking comes before the descriptor exists, so that a signal that arrives in between stays
    // pending and is read later instead of interrupting this thread.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);

    // That one kicks vCPU threads, which unblock it for themselves.
    sigdelset(&mask, SIGUSR1);
    const int fd = zova_signalfd(mask);
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "failed to create signalfd");
        return -errno;
    }
    zova_try_set_nonblock(fd);
    main_loop_set_fd_handler(
        fd, [fd] { signalfd_read_handler(fd); }, nullptr);
    return 0;
}

}  // namespace zova
