// Standard output while a machine monitor speaks on it.

#include "base/util/protocol_stdout.h"

#include <atomic>

namespace zova {
namespace {

/// Printing threads read it while the monitor sets it.
constinit std::atomic<bool> stdout_carries_zmp = false;

}  // namespace

FILE* stdout_unless_zmp() { return stdout_carries_zmp.load(std::memory_order_relaxed) ? stderr : stdout; }

void set_stdout_carries_zmp() {
    // What was printed before goes out ahead of the protocol's first line.
    fflush(stdout);
    stdout_carries_zmp.store(true, std::memory_order_relaxed);
}

}  // namespace zova
