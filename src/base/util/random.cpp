// Random bytes for the host and for the guest.

#include "base/util/random.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>

#include "base/util/bytes.h"
#include "base/util/error.h"
#include "base/util/file.h"
#include "base/util/numbers.h"

namespace zova {

// Serves random bytes from two places: the host's source, chosen once at start-up, and a generator
// per thread that takes over for the guest once a seed is given. A guest request first asks the
// replay hook, then draws from the generator or the host, and last passes result and bytes to the
// save hook. A thread must be seeded before its first draw.
constinit GuestRandomReplayHooks guest_random_replay_hooks;

namespace {

/// -1 while getrandom() serves.
int random_device = -1;

bool deterministic;

struct RandFree {
    void operator()(GRand* generator) const { g_rand_free(generator); }
};
// Null until the thread is seeded or first draws; the thread's exit frees it.
thread_local std::unique_ptr<GRand, RandFree> thread_rand;

// Draws a 32-bit word for every four bytes and cuts the last one to fit: a 6-byte buffer takes two
// draws, and the second gives 2 bytes.
void fill_from_thread_generator(std::span<uint8_t> buffer) {
    if (!thread_rand) {
        thread_rand.reset(g_rand_new());
    }
    for (size_t done = 0; done < buffer.size(); done += sizeof(uint32_t)) {
        const uint32_t value = g_rand_int(thread_rand.get());
        memcpy(&buffer[done], &value, std::min(sizeof value, buffer.size() - done));
    }
}

}  // namespace

int zcrypto_random_init(Error** errp) {
    // A request for no bytes only tests that the call works; the device files are opened just
    // where it fails.
    if (uint8_t unused; getrandom(&unused, 0, 0) == 0) {
        return 0;
    }
    random_device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (random_device < 0 && errno == ENOENT) {
        random_device = open("/dev/random", O_RDONLY | O_CLOEXEC);
    }
    if (random_device < 0) {
        error_set_errno_msg(errp, errno, "No /dev/urandom or /dev/random");
        return -1;
    }
    return 0;
}

int zcrypto_random_bytes(std::span<uint8_t> buffer, Error** errp) {
    const bool from_device = random_device >= 0;
    // Either source may return fewer bytes than asked, so the view shrinks by what came until it
    // is empty.
    while (!buffer.empty()) {
        const ssize_t got = retry_on_eintr([&] {
            return from_device ? read(random_device, buffer.data(), buffer.size())
                               : getrandom(buffer.data(), buffer.size(), 0);
        });
        if (got < 0) {
            error_set_errno_msg(errp, errno, from_device ? "Unable to read random bytes" : "getrandom");
            return -1;
        }
        if (got == 0) {
            error_set_msg(errp, "Unexpected EOF reading random bytes");
            return -1;
        }
        buffer = buffer.subspan(got);
    }
    return 0;
}

int zova_guest_random_bytes(std::span<uint8_t> buffer, Error** errp) {
    const GuestRandomReplayHooks& replay = guest_random_replay_hooks;
    if (const std::optional<int> logged = replay.read ? replay.read(buffer) : std::nullopt) {
        return *logged;
    }
    int result = 0;
    if (deterministic) {
        fill_from_thread_generator(buffer);
    } else {
        result = zcrypto_random_bytes(buffer, errp);
    }
    if (replay.save) {
        replay.save(result, buffer);
    }
    return result;
}

void zova_guest_random_bytes_fatal(std::span<uint8_t> buffer) { zova_guest_random_bytes(buffer, &error_fatal); }

int zova_guest_random_seed_main(const char* text, Error** errp) {
    uint64_t seed;
    if (parse_uint_entire(text, &seed, 0) < 0) {
        error_set_msg(errp, "Invalid seed number: %s", text);
        return -1;
    }
    // The flag and the empty pointer come first: part2 does nothing without the one and asserts
    // the other.
    deterministic = true;
    thread_rand.reset();
    zova_guest_random_seed_thread_part2(seed);
    return 0;
}

uint64_t zova_guest_random_thread_seed_draw() {
    uint64_t seed = 0;
    if (deterministic) {
        fill_from_thread_generator(bytes_of(seed));
    }
    return seed;
}

void zova_guest_random_seed_thread_part2(uint64_t seed) {
    assert(!thread_rand);
    if (deterministic) {
        // Both halves count: seed 0x100000002 gives the words 2 and 1.
        const uint32_t words[] = {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
        thread_rand.reset(g_rand_new_with_seed_array(words, std::size(words)));
    }
}

}  // namespace zova
