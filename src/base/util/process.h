// This process on its host: where it is installed, its pid file, forking and signals.

#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

struct sigaction;
struct signalfd_siginfo;

namespace zova {

struct Error;

/// Finds the directory of the running executable. Called once, first thing.
void exec_dir_init(const char* argv0);
const std::string& exec_dir_get();
/// Where a path under the configured prefix really is, given where the executable is.
std::string get_relocated_path(std::string_view configured);
std::string zova_local_state_dir();

/// Whether the process runs, or is about to run, as a daemon.
bool process_is_daemonized();
void process_set_daemonized(bool daemonized);

/// Creates the file and keeps it locked until the process ends.
bool zova_write_pidfile(const char* path, Error** errp);

/// fork(), with default signal actions and no blocked signals in the child.
pid_t zova_fork(Error** errp);

/// The kernel's id of the calling thread.
int zova_current_tid();
/// The command line of a process, with a zero byte after each word.
std::optional<std::string> process_cmdline_of_pid(pid_t pid);

/// The version text that devices show to the guest. A machine may replace it, with a string that lives for ever.
const char* hw_version_get();
void hw_version_set(const char* version);

/// Calls an SA_SIGINFO handler for a signal that was read from a signalfd.
void signalfd_forward_to_handler(const struct sigaction* action, const signalfd_siginfo* record);

/// Starts a child that shares the address space and outlives this process briefly, so that exiting does
/// not wait for the guest's memory to be released.
void async_teardown_start();

}  // namespace zova
