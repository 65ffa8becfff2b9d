// The pointer authentication code functions: the architected QARMA-64 based one, and a hash of the implementation's
// own for CPUs that advertise no architected algorithm.

#include "arm/helpers/pauth_code.h"

#include <array>
#include <bit>

namespace zova {
namespace {

// The state of the cipher is sixteen 4-bit cells; cell i is bits 4i+3 to 4i.
using CellTable = std::array<uint8_t, 16>;

constexpr unsigned cell(uint64_t value, unsigned i) { return (value >> (4 * i)) & 0xf; }

constexpr CellTable invert(const CellTable& table) {
    CellTable inverse{};
    for (unsigned i = 0; i < 16; i++) {
        inverse[table[i]] = i;
    }
    return inverse;
}

constexpr CellTable SBOX{0xb, 0x6, 0x8, 0xf, 0xc, 0x0, 0x9, 0xe, 0x3, 0x7, 0x4, 0x5, 0xd, 0x2, 0x1, 0xa};
constexpr CellTable INV_SBOX = invert(SBOX);

/// Cell i of the result is cell CELL_SHUFFLE[i] of the input.
constexpr CellTable CELL_SHUFFLE{13, 6, 11, 0, 7, 12, 1, 10, 8, 3, 14, 5, 2, 9, 4, 15};
constexpr CellTable INV_CELL_SHUFFLE = invert(CELL_SHUFFLE);

constexpr CellTable TWEAK_SHUFFLE{4, 5, 6, 7, 11, 2, 3, 8, 12, 13, 14, 15, 0, 1, 10, 9};
constexpr CellTable INV_TWEAK_SHUFFLE = invert(TWEAK_SHUFFLE);
/// The cells of the result of the tweak shuffle that are also rotated.
constexpr uint16_t TWEAK_ROTATED = 1u << 2 | 1u << 4 | 1u << 7 | 1u << 11 | 1u << 12 | 1u << 14 | 1u << 15;

constexpr std::array<uint64_t, 5> ROUND_CONSTANTS{
    0x0000000000000000, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89, 0x452821e638d01377,
};
constexpr uint64_t ALPHA = 0xc0ac29b7c97c50dd;

constexpr uint64_t substitute(uint64_t value, const CellTable& box) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 16; i++) {
        result |= uint64_t{box[cell(value, i)]} << (4 * i);
    }
    return result;
}

constexpr uint64_t shuffle(uint64_t value, const CellTable& table) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 16; i++) {
        result |= uint64_t{cell(value, table[i])} << (4 * i);
    }
    return result;
}

/// Rotates a cell left by `amount`.
constexpr unsigned rotate_cell(unsigned value, unsigned amount) {
    return ((value << amount) | (value >> (4 - amount))) & 0xf;
}

/// The cipher's MixColumns: each column of four cells, i, i+4, i+8 and i+12, is multiplied by a fixed matrix.
constexpr uint64_t mix_columns(uint64_t value) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 4; i++) {
        const unsigned c0 = cell(value, i), c1 = cell(value, i + 4), c2 = cell(value, i + 8), c3 = cell(value, i + 12);
        const unsigned t0 = rotate_cell(c2, 1) ^ rotate_cell(c1, 2) ^ rotate_cell(c0, 1);
        const unsigned t1 = rotate_cell(c3, 1) ^ rotate_cell(c1, 1) ^ rotate_cell(c0, 2);
        const unsigned t2 = rotate_cell(c3, 2) ^ rotate_cell(c2, 1) ^ rotate_cell(c0, 1);
        const unsigned t3 = rotate_cell(c3, 1) ^ rotate_cell(c2, 2) ^ rotate_cell(c1, 1);
        result |= uint64_t{t3} << (4 * i) | uint64_t{t2} << (4 * (i + 4)) | uint64_t{t1} << (4 * (i + 8)) |
                  uint64_t{t0} << (4 * (i + 12));
    }
    return result;
}

/// A step of the tweak's LFSR: a right shift that feeds in bit 0 XOR bit 1.
constexpr unsigned tweak_rotate(unsigned value) { return (value >> 1) | (((value ^ (value >> 1)) & 1) << 3); }
constexpr unsigned tweak_unrotate(unsigned value) { return ((value << 1) & 0xf) | ((value ^ (value >> 3)) & 1); }

constexpr uint64_t tweak_shuffle(uint64_t value) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 16; i++) {
        unsigned c = cell(value, TWEAK_SHUFFLE[i]);
        if (TWEAK_ROTATED & (1u << i)) {
            c = tweak_rotate(c);
        }
        result |= uint64_t{c} << (4 * i);
    }
    return result;
}

constexpr uint64_t tweak_unshuffle(uint64_t value) {
    uint64_t result = 0;
    for (unsigned i = 0; i < 16; i++) {
        unsigned c = cell(value, INV_TWEAK_SHUFFLE[i]);
        if (TWEAK_ROTATED & (1u << INV_TWEAK_SHUFFLE[i])) {
            c = tweak_unrotate(c);
        }
        result |= uint64_t{c} << (4 * i);
    }
    return result;
}

// The primes of the published xxHash64 algorithm.
constexpr uint64_t PRIME64_1 = 0x9e3779b185ebca87;
constexpr uint64_t PRIME64_2 = 0xc2b2ae3d27d4eb4f;
constexpr uint64_t PRIME64_3 = 0x165667b19e3779f9;
constexpr uint64_t PRIME64_4 = 0x85ebca77c2b2ae63;
/// Part of the guest-visible behaviour: changing it would break every pointer signed before the change.
constexpr uint64_t IMPDEF_SEED = 0x7a6f76612d706163;

constexpr uint64_t hash_round(uint64_t acc, uint64_t input) {
    return std::rotl(acc + input * PRIME64_2, 31) * PRIME64_1;
}

}  // namespace

uint64_t pauth_computepac_architected(uint64_t data, uint64_t modifier, uint64_t key0, uint64_t key1) {
    const uint64_t modk0 = (key0 << 63) | ((key0 >> 1) ^ (key0 >> 63));
    uint64_t running_mod = modifier;
    uint64_t working = data ^ key0;

    for (unsigned i = 0; i < 5; i++) {
        working ^= key1 ^ running_mod ^ ROUND_CONSTANTS[i];
        if (i > 0) {
            working = mix_columns(shuffle(working, CELL_SHUFFLE));
        }
        working = substitute(working, SBOX);
        running_mod = tweak_shuffle(running_mod);
    }

    // The central rounds, with the reflection.
    working ^= modk0 ^ running_mod;
    working = mix_columns(shuffle(working, CELL_SHUFFLE));
    working = substitute(working, SBOX);
    working = mix_columns(shuffle(working, CELL_SHUFFLE));
    working ^= key1;
    working = shuffle(working, INV_CELL_SHUFFLE);
    working = substitute(working, INV_SBOX);
    working = mix_columns(working);
    working = shuffle(working, INV_CELL_SHUFFLE);
    working ^= key0 ^ running_mod;

    for (unsigned i = 0; i < 5; i++) {
        working = substitute(working, INV_SBOX);
        if (i < 4) {
            working = shuffle(mix_columns(working), INV_CELL_SHUFFLE);
        }
        running_mod = tweak_unshuffle(running_mod);
        working ^= ROUND_CONSTANTS[4 - i] ^ key1 ^ running_mod ^ ALPHA;
    }
    return working ^ modk0;
}

uint64_t pauth_computepac_impdef(uint64_t data, uint64_t modifier, uint64_t key_lo, uint64_t key_hi) {
    uint64_t acc[4] = {IMPDEF_SEED + PRIME64_1 + PRIME64_2, IMPDEF_SEED + PRIME64_2, IMPDEF_SEED,
                       IMPDEF_SEED - PRIME64_1};
    acc[0] = hash_round(acc[0], data);
    acc[1] = hash_round(acc[1], modifier);
    acc[2] = hash_round(acc[2], key_lo);
    acc[3] = hash_round(acc[3], key_hi);

    uint64_t h = std::rotl(acc[0], 1) + std::rotl(acc[1], 7) + std::rotl(acc[2], 12) + std::rotl(acc[3], 18);
    for (uint64_t a : acc) {
        h = (h ^ hash_round(0, a)) * PRIME64_1 + PRIME64_4;
    }
    // No length is mixed in: the input always has the same size.
    h ^= h >> 33;
    h *= PRIME64_2;
    h ^= h >> 29;
    h *= PRIME64_3;
    h ^= h >> 32;
    return h;
}

}  // namespace zova
