// A fuzz target: what the fuzz program does with each input. The program holds every target and runs the one
// that its name, or ZOVA_FUZZ_TARGET, picks.

#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace zova::fuzz {

struct FuzzTarget {
    const char* name;
    /// Runs once, before the first input. `config` is what follows the target's name and a dash in the name
    /// that picked it ("device-xhci" gives "xhci" to "device"), or empty. False ends the program: the
    /// target has no such configuration, and has said so.
    bool (*init)(std::string_view config) = nullptr;
    /// Runs each input. A fault is a crash, a sanitizer report, or an abort() of the target's own.
    void (*run)(std::span<const uint8_t> input);
    /// Each input runs in a forked child, which the target ends itself when it takes too long: the fuzzer's own
    /// time-out would make a finding of a child that a lock left by the fork holds.
    bool forks = false;
};

/// A static one of these in the target's file adds it to the program.
struct FuzzTargetRegistration {
    explicit FuzzTargetRegistration(const FuzzTarget& target);
};

}  // namespace zova::fuzz
