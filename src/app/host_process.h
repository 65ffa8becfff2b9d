// The program as a host process: daemonizing, the pid file, dropping privileges, and signals.

#pragma once

namespace zova {

void stdout_line_buffered();
void os_ignore_sigpipe();
/// SIGINT, SIGHUP and SIGTERM become shutdown requests.
void os_setup_termination_signals();

/// With -daemonize only the daemon returns. The invoking process waits for os_post_start_setup(), so that its
/// exit status says whether start-up succeeded.
void os_daemonize_start();
/// Creates the file of -pidfile, and has it removed at exit.
void pid_file_create();
/// Applies -chroot and -runas, and detaches a daemon from its terminal.
void os_post_start_setup();

/// The host keeps 15 characters.
void process_name_set(const char* name);
/// Locks all present and future memory. Reports a failure and returns -1.
int process_memory_lock();

}  // namespace zova
