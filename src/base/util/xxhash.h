// The 32-bit xxHash of a few integers, for hash tables.

#pragma once

#include <bit>
#include <cstdint>

namespace zova {

/// XXH32, with seed 1, of the 28 bytes of the arguments in little-endian order.
constexpr uint32_t xxhash32(uint64_t ab, uint64_t cd = 0, uint32_t e = 0, uint32_t f = 0, uint32_t g = 0) {
    constexpr uint32_t PRIME1 = 2654435761, PRIME2 = 2246822519, PRIME3 = 3266489917, PRIME4 = 668265263;
    constexpr uint32_t SEED = 1, LENGTH = 28;

    const auto stripe = [](uint32_t lane, uint32_t word) { return std::rotl(lane + word * PRIME2, 13) * PRIME1; };
    const auto absorb = [](uint32_t hash, uint32_t word) { return std::rotl(hash + word * PRIME3, 17) * PRIME4; };

    uint32_t hash = std::rotl(stripe(SEED + PRIME1 + PRIME2, ab), 1) + std::rotl(stripe(SEED + PRIME2, ab >> 32), 7) +
                    std::rotl(stripe(SEED, cd), 12) + std::rotl(stripe(SEED - PRIME1, cd >> 32), 18) + LENGTH;
    hash = absorb(absorb(absorb(hash, e), f), g);
    hash = (hash ^ hash >> 15) * PRIME2;
    hash = (hash ^ hash >> 13) * PRIME3;
    return hash ^ hash >> 16;
}

}  // namespace zova
