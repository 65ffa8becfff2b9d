// This process on its host.

#include "base/util/process.h"

#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <csignal>
#include <cstring>
#include <vector>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/format.h"
#include "base/util/host_memory.h"
#include "base/util/never_destroyed.h"
#include "base/util/strings.h"
#include "base/util/unique_fd.h"
#include "base/util/units.h"

namespace zova {
namespace {

constexpr std::string_view INSTALL_PREFIX = "/usr/local";
constexpr std::string_view PROGRAM_DIR = "/usr/local/bin";
/// A tree beside the executable that stands for the root directory, for running without installing.
constexpr std::string_view BUNDLE_DIR = "zova-bundle";

constinit NeverDestroyed<std::optional<std::string>> exec_dir;
bool daemonized;
const char* hw_version = "2.5+";

std::vector<std::string> components_below_prefix(std::string_view path) {
    std::vector<std::string> components = string_split(path.substr(INSTALL_PREFIX.size()), '/');
    std::erase_if(components, [](const std::string& name) { return name.empty() || name == "."; });
    return components;
}

/// Opens and locks the file that `path` names once the lock is held.
UniqueFd lock_pidfile(const char* path, Error** errp) {
    for (;;) {
        UniqueFd fd(zova_create(path, O_WRONLY, S_IRUSR | S_IWUSR, errp));
        if (!fd) {
            return {};
        }
        struct stat opened, named;
        if (fstat(fd.get(), &opened) < 0) {
            error_set_errno_msg(errp, errno, "Cannot stat file");
            return {};
        }
        flock lock{.l_type = F_WRLCK, .l_whence = SEEK_SET};
        if (fcntl(fd.get(), F_SETLK, &lock) < 0) {
            error_set_errno_msg(errp, errno, "Cannot lock pid file");
            return {};
        }
        // The previous owner may have removed the file between the open and the lock.
        if (stat(path, &named) == 0 && named.st_ino == opened.st_ino) {
            return fd;
        }
    }
}

int block_all_signals(sigset_t* previous) {
    sigset_t all;
    sigfillset(&all);
    return pthread_sigmask(SIG_SETMASK, &all, previous);
}

void reset_signals() {
    for (int number = 1; number < NSIG; ++number) {
        signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    if (const int error = pthread_sigmask(SIG_SETMASK, &none, nullptr)) {
        error_report_msg("cannot unblock signals: %s", strerror(error));
        _exit(EXIT_FAILURE);
    }
}

// The teardown child shares the parent's heap and thread-local storage without being one of its threads,
// so it must not allocate.

pid_t teardown_parent;
char teardown_name[16];

void teardown_on_sighup(int) {
    // The signal comes when the parent's first thread ends; the others may take longer.
    while (getppid() == teardown_parent) {
        const timespec second{.tv_sec = 1};
        syscall(SYS_nanosleep, &second, nullptr);
    }
    _exit(EXIT_SUCCESS);
}

void close_all_descriptors() {
    if (close_range(0, ~0u, 0) < 0) {
        for (long fd = sysconf(_SC_OPEN_MAX); fd-- > 0;) {
            syscall(SYS_close, fd);
        }
    }
}

int teardown_main(void*) {
    prctl(PR_SET_NAME, teardown_name);
    close_all_descriptors();

    signal(SIGHUP, teardown_on_sighup);
    sigset_t sighup;
    sigemptyset(&sighup);
    sigaddset(&sighup, SIGHUP);
    sigprocmask(SIG_UNBLOCK, &sighup, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGHUP);

    if (getppid() == teardown_parent) {
        syscall(SYS_pause);
    }
    _exit(EXIT_SUCCESS);
}

}  // namespace

void exec_dir_init(const char* argv0) {
    g_autofree char* path = g_file_read_link("/proc/self/exe", nullptr);
    if (!path && argv0) {
        path = realpath(argv0, nullptr);
    }
    g_autofree char* directory = path ? g_path_get_dirname(path) : nullptr;
    *exec_dir = directory ? directory : PROGRAM_DIR;
}

const std::string& exec_dir_get() {
    assert(exec_dir->has_value());
    return **exec_dir;
}

std::string get_relocated_path(std::string_view configured) {
    std::string path = exec_dir_get();
    if (const std::string bundle = path + '/' + std::string(BUNDLE_DIR); access(bundle.c_str(), R_OK) == 0) {
        return bundle + std::string(configured);
    }
    if (!configured.starts_with(INSTALL_PREFIX) ||
        (configured.size() > INSTALL_PREFIX.size() && configured[INSTALL_PREFIX.size()] != '/')) {
        return std::string(configured);
    }

    const auto from = components_below_prefix(PROGRAM_DIR);
    const auto to = components_below_prefix(configured);
    auto [up, down] = std::ranges::mismatch(from, to);
    for (; up != from.end(); ++up) {
        path += "/..";
    }
    for (; down != to.end(); ++down) {
        path += '/' + *down;
    }
    return path;
}

std::string zova_local_state_dir() { return get_relocated_path("/var/local"); }

bool process_is_daemonized() { return daemonized; }

void process_set_daemonized(bool value) { daemonized = value; }

bool zova_write_pidfile(const char* path, Error** errp) {
    UniqueFd fd = lock_pidfile(path, errp);
    if (!fd) {
        return false;
    }
    const std::string text = string_printf("%d\n", getpid());
    if (ftruncate(fd.get(), 0) < 0) {
        error_set_errno_msg(errp, errno, "Failed to truncate pid file");
    } else if (zova_write_all(fd.get(), text.data(), text.size()) != std::ssize(text)) {
        error_set_msg(errp, "Failed to write pid file");
    } else {
        // Left open, since closing it would drop the lock.
        static_cast<void>(fd.release());
        return true;
    }
    // Only a file of its own goes: a pid file named on a device or a pipe, which cannot hold one, stays what it was.
    if (struct stat opened; fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode)) {
        unlink(path);
    }
    return false;
}

pid_t zova_fork(Error** errp) {
    // The child must not run one of our handlers before it has reset them.
    sigset_t previous;
    if (const int error = block_all_signals(&previous)) {
        error_set_errno_msg(errp, error, "cannot block signals");
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        reset_signals();
        return 0;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        error_set_errno_msg(errp, errno, "cannot fork child process");
    }
    return pid;
}

int zova_current_tid() { return gettid(); }

std::optional<std::string> process_cmdline_of_pid(pid_t pid) {
    g_autofree char* contents = nullptr;
    size_t length;
    if (!g_file_get_contents(string_printf("/proc/%d/cmdline", pid).c_str(), &contents, &length, nullptr)) {
        return std::nullopt;
    }
    return std::string(contents, length);
}

const char* hw_version_get() { return hw_version; }

void hw_version_set(const char* version) { hw_version = version; }

void signalfd_forward_to_handler(const struct sigaction* action, const signalfd_siginfo* record) {
    siginfo_t info = {};
    const int number = record->ssi_signo;
    info.si_signo = number;
    info.si_errno = record->ssi_errno;
    info.si_code = record->ssi_code;

    const bool sent_by_process = record->ssi_code <= 0;
    if (sent_by_process || number == SIGCHLD) {
        info.si_pid = record->ssi_pid;
        info.si_uid = record->ssi_uid;
        if (!sent_by_process) {
            info.si_status = record->ssi_status;
        }
    } else if (number == SIGILL || number == SIGFPE || number == SIGSEGV || number == SIGBUS) {
        info.si_addr = reinterpret_cast<void*>(record->ssi_addr);
    }
    action->sa_sigaction(number, &info, nullptr);
}

void async_teardown_start() {
    teardown_parent = getpid();
    string_copy_bounded(teardown_name, string_printf("cleanup/%d", teardown_parent));

    sigset_t previous;
    block_all_signals(&previous);
    size_t stack_size = 64 * KiB;
    auto* stack = static_cast<uint8_t*>(stack_alloc_guarded(&stack_size));
    clone(teardown_main, stack + stack_size, CLONE_VM, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace zova
