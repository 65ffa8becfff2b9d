// The options that help to see what the program does: names, messages, the log and tracing.

#pragma once

namespace zova {

/// Applies -name.
void configure_names();
/// Applies -d and -D.
void configure_log();
/// Sends the log to the file that -trace names, if any.
void trace_apply_log_file();
/// Answers -dump-vmstate, and then exits.
void dump_vmstate_if_requested();

}  // namespace zova
