// Inputs run in forked children of a process that has built a machine: each input starts from the same state,
// and what it breaks dies with its child. The child hands its coverage back to the fuzzer before it ends.

#pragma once

#include <cstdint>
#include <span>

namespace zova::fuzz {

/// Once the machine is built, before the first input: waits until the thread pool's idle workers have gone and the
/// reclaim thread has run what start-up queued, shares the coverage counters with the children and makes the
/// reclaim thread follow a fork.
void forked_runs_prepare();

/// Runs `body` on the input in a child, and makes the input a finding if the child does not end well, or prints a
/// report line that holds a text of ZOVA_FUZZ_FAIL_ON_MESSAGE (several are separated by '|'). A child
/// that does not end in time runs the input once more, so that only an input that sticks each time is a finding.
/// `after_child`, if given, runs in the parent after each child.
void run_forked(void (*body)(std::span<const uint8_t> input), std::span<const uint8_t> input,
                void (*after_child)() = nullptr);

/// In a child, ends it as a finding once its heap holds more than ZOVA_FUZZ_GROWTH_MB (1024 by default) beyond
/// what it held as it was forked. A device that a guest makes allocate without bound does so in small pieces,
/// none of which the fuzzer's limit of one allocation sees, and the fuzzer does not measure a child's memory.
/// A target calls it after each step of its input.
void forked_child_check_heap();

/// In a child, starts a thread for each vCPU, which the parent's were and the child has not: they stop and
/// resume as the input asks. Called with the big lock held, once, before the input runs. On the translator the
/// parent must not have run guest code.
void forked_child_start_vcpus();

}  // namespace zova::fuzz
