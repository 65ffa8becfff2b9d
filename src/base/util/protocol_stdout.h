// Standard output while a machine monitor speaks on it: its client reads every line there as a message, so what
// the program itself prints while it runs goes to standard error instead.

#pragma once

#include <cstdio>

namespace zova {

/// Standard output, or standard error once a machine monitor speaks on standard output. Any thread.
FILE* stdout_unless_zmp();
/// Called by the monitor, on the main thread, when it puts a machine monitor on standard output.
void set_stdout_carries_zmp();

}  // namespace zova
