// Random bytes: the host's, and those that the guest sees, which -seed and record/replay make repeatable.

#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zova {

struct Error;

// Functions that return int return 0, or -1 with an error.

/// Chooses the host's source, once, at start-up.
int zcrypto_random_init(Error** errp);
int zcrypto_random_bytes(std::span<uint8_t> buffer, Error** errp);

int zova_guest_random_bytes(std::span<uint8_t> buffer, Error** errp);
void zova_guest_random_bytes_fatal(std::span<uint8_t> buffer);

/// Makes the guest's numbers deterministic. Called by the main thread before any vCPU thread exists.
int zova_guest_random_seed_main(const char* text, Error** errp);
/// The creator of a vCPU thread draws a seed, and the new thread begins by taking it.
uint64_t zova_guest_random_thread_seed_draw();
void zova_guest_random_seed_thread_part2(uint64_t seed);

/// Filled in by record/replay.
struct GuestRandomReplayHooks {
    /// While replaying, fills `buffer` from the log and returns the logged result.
    std::optional<int> (*read)(std::span<uint8_t> buffer) = nullptr;
    /// While recording, logs a result and its bytes.
    void (*save)(int result, std::span<const uint8_t> buffer) = nullptr;
};
extern GuestRandomReplayHooks guest_random_replay_hooks;

}  // namespace zova
