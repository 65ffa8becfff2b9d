// "fuzz-disk", the disk of the fuzz targets' machines: a node whose reads return what the input gives, and whose
// requests, with "delay", wait on a clock that the target moves.

#pragma once

#include <cstdint>
#include <vector>

namespace zova::fuzz {

/// What the disk's reads return, over and over from offset 0 (zeros until there are some), and whether its reads
/// and writes fail. Writes are dropped. It is the child's, so each input starts with an empty disk.
struct DiskInput {
    std::vector<uint8_t> bytes;
    bool reads_fail = false;
    bool writes_fail = false;
};

DiskInput& disk_input();

/// How far the disk's clock moves at each step of an input (an operation, an instruction), beside the steps of the
/// virtual clock, which move it as far as they move that.
constexpr int64_t DISK_CLOCK_STEP_NS = 250 * 1000;

/// From now on a slow disk's requests wait on the disk's clock. Until then, as the machine is built, they complete at
/// once: a device may read its disk there and wait for the read (a disk's geometry is guessed from its first
/// sector), and nothing would move the clock for it. A target starts the clock in each child as its input begins.
void disk_clock_start();

/// Moves the disk's clock on by `ns` and completes the requests of a slow disk ("delay", in microseconds of that
/// clock) that are due, in the order they are due and, among those due together, in the order they came. The
/// clock is the target's: it moves as the target says, never with the host's time, so that which requests are in
/// flight at each step of an input is the same at each run. A drain of the disk completes every request in
/// flight at once and lets the next ones through without a wait, as a slow disk's requests would all have ended
/// while the drain waited for them. The requests of a node in an I/O thread's context are woken in that thread,
/// which must be running, and the call waits for them there. Main thread only.
void disk_clock_advance(int64_t ns);

}  // namespace zova::fuzz
