// The life of the program: start-up, the main loop, clean-up.

#pragma once

namespace zova {

/// Turns the command line into a machine. It returns only on success, and then holds the big lock.
void zova_init(int argc, char** argv);

/// Runs the machine until it shuts down, cleans up, and returns the exit status.
int zova_run_default();

}  // namespace zova
