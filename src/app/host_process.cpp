// The program as a host process.

#include "app/host_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <optional>

#include "base/options/command_line.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/log.h"
#include "base/util/numbers.h"
#include "base/util/process.h"
#include "base/util/unique_fd.h"
#include "host/chardev/char_fd.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

struct RunAsUser {
    uid_t uid;
    gid_t gid;
    const char* name;  ///< Null for a numeric pair.
};

const char* pid_file_name;
char pid_file_real_path[PATH_MAX];
const char* chroot_path;
constinit std::optional<RunAsUser> run_as;
/// In a daemon: the pipe that the invoking process waits on.
int daemon_status_fd = -1;

std::optional<RunAsUser> parse_uid_and_gid(const char* text) {
    constexpr uint64_t NO_ID = static_cast<uid_t>(-1);
    uint64_t uid, gid;
    const char* colon;
    if (zova_strtou64(text, &colon, 0, &uid) < 0 || *colon != ':' || zova_strtou64(colon + 1, nullptr, 0, &gid) < 0 ||
        uid >= NO_ID || gid >= NO_ID) {
        return std::nullopt;
    }
    return RunAsUser{static_cast<uid_t>(uid), static_cast<gid_t>(gid), nullptr};
}

void parse_run_as(const char* text) {
    const passwd* entry = getpwnam(text);
    run_as = entry ? RunAsUser{entry->pw_uid, entry->pw_gid, text} : parse_uid_and_gid(text);
    if (!run_as) {
        error_report_fatal("User \"%s\" doesn't exist (and is not <uid>:<gid>)", text);
    }
}

const CommandLineOption options[] = {
    {"async-teardown", [](const char*) { async_teardown_start(); }},
    {"chroot", &chroot_path},
    {"daemonize", [](const char*) { process_set_daemonized(true); }},
    {"pidfile", &pid_file_name},
    {"runas", parse_run_as},
};

void change_process_uid(const RunAsUser& user) {
    if (setgid(user.gid) < 0) {
        error_report_fatal("Failed to setgid(%d)", user.gid);
    }
    if (user.name && initgroups(user.name, user.gid) < 0) {
        error_report_fatal("Failed to initgroups(\"%s\", %d)", user.name, user.gid);
    }
    if (!user.name && setgroups(1, &user.gid) < 0) {
        error_report_fatal("Failed to setgroups(1, [%d])", user.gid);
    }
    if (setuid(user.uid) < 0) {
        error_report_fatal("Failed to setuid(%d)", user.uid);
    }
    if (setuid(0) == 0) {
        error_report_fatal("Dropping privileges failed");
    }
}

void change_to_root_directory() {
    if (chdir("/") < 0) {
        error_report_fatal("not able to chdir to /: %s", strerror(errno));
    }
}

/// Returns whether this is the child.
bool fork_or_exit() {
    const pid_t pid = fork();
    if (pid < 0) {
        error_report_fatal("cannot fork child process: %s", strerror(errno));
    }
    return pid == 0;
}

[[noreturn]] void exit_with_daemon_status(int pipe) {
    uint8_t status;
    const ssize_t length = retry_on_eintr([&] { return read(pipe, &status, 1); });
    exit(length == 1 && status == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
}

void detach_from_invoker(int null_device) {
    dup2(null_device, STDIN_FILENO);
    dup2(null_device, STDOUT_FILENO);
    // An active log has taken the place of standard error.
    if (!log_is_active()) {
        dup2(null_device, STDERR_FILENO);
    }
    const uint8_t success = 0;
    if (zova_write_all(daemon_status_fd, &success, 1) != 1) {
        exit(EXIT_FAILURE);
    }
    close(daemon_status_fd);
}

}  // namespace

void stdout_line_buffered() { setvbuf(stdout, nullptr, _IOLBF, 0); }

void os_ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }

void os_setup_termination_signals() {
    struct sigaction action = {};
    action.sa_flags = SA_SIGINFO;
    action.sa_sigaction = [](int signal, siginfo_t* info, void*) {
        const int saved_errno = errno;
        if (zova_system_killed(signal, info->si_pid)) {
            // What the first signal waits for, or the clean-up after it, is stuck, and the user who sends another
            // wants the process to end now: with the status of a shutdown that a signal asked for, and the
            // terminal as it was.
            zova_chr_stdio_restore_terminal();
            _exit(EXIT_SUCCESS);
        }
        errno = saved_errno;
    };
    for (const int signal : {SIGINT, SIGHUP, SIGTERM}) {
        sigaction(signal, &action, nullptr);
    }
}

void os_daemonize_start() {
    if (!process_is_daemonized()) {
        return;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) {
        error_report_fatal("cannot create a pipe: %s", strerror(errno));
    }
    if (!fork_or_exit()) {
        close(ends[1]);
        exit_with_daemon_status(ends[0]);
    }
    close(ends[0]);
    daemon_status_fd = ends[1];

    // The second fork leaves a process that leads no session, and so never gains a terminal.
    setsid();
    if (!fork_or_exit()) {
        _exit(EXIT_SUCCESS);
    }
    umask(027);
    for (const int job_control : {SIGTSTP, SIGTTOU, SIGTTIN}) {
        signal(job_control, SIG_IGN);
    }
}

void pid_file_create() {
    if (!pid_file_name) {
        return;
    }
    if (LocalError err; !zova_write_pidfile(pid_file_name, err.out())) {
        error_forward_prefixed(&error_fatal, err.release(), "cannot create PID file: ");
    }
    // The working directory may have changed by the time that the file is removed.
    if (!realpath(pid_file_name, pid_file_real_path)) {
        error_report_msg("cannot resolve PID file path: %s: %s", pid_file_name, strerror(errno));
        unlink(pid_file_name);
        exit(EXIT_FAILURE);
    }
    static constinit Notifier remover{[](Notifier*, void*) { unlink(pid_file_real_path); }};
    exit_notifier_add(&remover);
}

void os_post_start_setup() {
    UniqueFd null_device;
    if (process_is_daemonized()) {
        change_to_root_directory();
        null_device.reset(zova_open("/dev/null", O_RDWR, &error_fatal));
    }
    if (chroot_path) {
        if (chroot(chroot_path) < 0) {
            error_report_fatal("chroot failed");
        }
        change_to_root_directory();
    }
    if (run_as) {
        change_process_uid(*run_as);
    }
    if (process_is_daemonized()) {
        detach_from_invoker(null_device.get());
    }
}

void process_name_set(const char* name) {
    if (prctl(PR_SET_NAME, name) < 0) {
        error_report_fatal("unable to change process name: %s", strerror(errno));
    }
}

int process_memory_lock() {
    const int result = mlockall(MCL_CURRENT | MCL_FUTURE);
    if (result < 0) {
        error_report_msg("mlockall: %s", strerror(errno));
    }
    return result;
}

}  // namespace zova
