// The pointer authentication code functions: the architected QARMA-64 based one, and a hash of the implementation's
// own for CPUs that advertise no architected algorithm.
//
// The architected function works on the whole 64-bit state at once: the S-box by pairs of cells through a table of
// 256 bytes, the cell permutations as a few masked shifts (one for each distance that a cell moves), and the column
// mixing as rotations of whole rows of four cells.

#include "arm/helpers/pauth_code.h"

#include <array>
#include <bit>
#include <cstddef>
#include <utility>

namespace zova {
namespace {

// The state of the cipher is sixteen 4-bit cells; cell i is bits 4i+3 to 4i. Cells i, i+4, i+8 and i+12 form column
// i, and cells 4r to 4r+3, bits 16r+15 to 16r, form row r.
using CellTable = std::array<uint8_t, 16>;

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
constexpr uint16_t TWEAK_ROTATED_CELLS = 1u << 2 | 1u << 4 | 1u << 7 | 1u << 11 | 1u << 12 | 1u << 14 | 1u << 15;

constexpr std::array<uint64_t, 5> ROUND_CONSTANTS{
    0x0000000000000000, 0x13198a2e03707344, 0xa4093822299f31d0, 0x082efa98ec4e6c89, 0x452821e638d01377,
};
constexpr uint64_t ALPHA = 0xc0ac29b7c97c50dd;

/// Bit 0 of every cell.
constexpr uint64_t CELL_LOW_BITS = 0x1111111111111111;

/// The bits of the cells in `cells`, one bit for each.
constexpr uint64_t cell_bits(uint16_t cells) {
    uint64_t bits = 0;
    for (unsigned i = 0; i < 16; i++) {
        if (cells & (1u << i)) {
            bits |= uint64_t{0xf} << (4 * i);
        }
    }
    return bits;
}

constexpr uint64_t TWEAK_ROTATED = cell_bits(TWEAK_ROTATED_CELLS);
static_assert(TWEAK_ROTATED == 0xff0ff000f00f0f00);

/// The S-box applied to both cells of a byte.
using PairTable = std::array<uint8_t, 256>;

constexpr PairTable pair_table(const CellTable& box) {
    PairTable table{};
    for (unsigned i = 0; i < 256; i++) {
        table[i] = static_cast<uint8_t>(box[i & 0xf] | box[i >> 4] << 4);
    }
    return table;
}

constexpr PairTable SBOX_PAIRS = pair_table(SBOX);
constexpr PairTable INV_SBOX_PAIRS = pair_table(INV_SBOX);

template <const PairTable& box, size_t... byte>
[[gnu::always_inline]] inline uint64_t substitute_bytes(uint64_t value, std::index_sequence<byte...>) {
    return ((uint64_t{box[(value >> (8 * byte)) & 0xff]} << (8 * byte)) | ...);
}

template <const PairTable& box>
[[gnu::always_inline]] inline uint64_t substitute(uint64_t value) {
    return substitute_bytes<box>(value, std::make_index_sequence<8>{});
}

/// A cell permutation as masked shifts: the cells under `mask` of the input shifted left by `shift` bits (right when
/// it is negative).
struct CellMove {
    int shift = 0;
    uint64_t mask = 0;
};

struct CellPermutation {
    std::array<CellMove, 16> moves{};
    size_t count = 0;
};

/// The moves that put cell `table[i]` of the input in cell i of the result, one for each distance.
constexpr CellPermutation cell_permutation(const CellTable& table) {
    CellPermutation permutation;
    for (unsigned i = 0; i < 16; i++) {
        const int shift = 4 * (static_cast<int>(i) - table[i]);
        size_t k = 0;
        while (k < permutation.count && permutation.moves[k].shift != shift) {
            k++;
        }
        if (k == permutation.count) {
            permutation.moves[permutation.count++].shift = shift;
        }
        permutation.moves[k].mask |= uint64_t{0xf} << (4 * table[i]);
    }
    return permutation;
}

constexpr CellPermutation CELL_SHUFFLE_MOVES = cell_permutation(CELL_SHUFFLE);
constexpr CellPermutation INV_CELL_SHUFFLE_MOVES = cell_permutation(INV_CELL_SHUFFLE);
constexpr CellPermutation TWEAK_SHUFFLE_MOVES = cell_permutation(TWEAK_SHUFFLE);
constexpr CellPermutation INV_TWEAK_SHUFFLE_MOVES = cell_permutation(INV_TWEAK_SHUFFLE);

constexpr uint64_t shift_left(uint64_t value, int shift) { return shift >= 0 ? value << shift : value >> -shift; }

template <const CellPermutation& permutation, size_t... k>
[[gnu::always_inline]] inline uint64_t shuffle_moves(uint64_t value, std::index_sequence<k...>) {
    return (shift_left(value & permutation.moves[k].mask, permutation.moves[k].shift) | ...);
}

template <const CellPermutation& permutation>
[[gnu::always_inline]] inline uint64_t shuffle(uint64_t value) {
    return shuffle_moves<permutation>(value, std::make_index_sequence<permutation.count>{});
}

/// Every cell rotated left by `amount`, 1 to 3.
constexpr uint64_t rotate_cells(uint64_t value, unsigned amount) {
    const uint64_t wrapped = CELL_LOW_BITS * ((1u << amount) - 1);
    return ((value << amount) & ~wrapped) | ((value >> (4 - amount)) & wrapped);
}

/// The cipher's MixColumns: each column is multiplied by the circulant matrix (0, r, r^2, r), r the rotation of a
/// cell by one, so that row j of the result is row j+1 rotated by one, row j+2 by two and row j+3 by one.
constexpr uint64_t mix_columns(uint64_t value) {
    return rotate_cells(std::rotr(value, 16) ^ std::rotr(value, 48), 1) ^ rotate_cells(std::rotr(value, 32), 2);
}

/// A step of the tweak's LFSR in every cell: a right shift that feeds in bit 0 XOR bit 1.
constexpr uint64_t tweak_rotate(uint64_t value) {
    return ((value >> 1) & (CELL_LOW_BITS * 7)) | (((value ^ (value >> 1)) & CELL_LOW_BITS) << 3);
}

constexpr uint64_t tweak_unrotate(uint64_t value) {
    return ((value << 1) & (CELL_LOW_BITS * 0xe)) | ((value ^ (value >> 3)) & CELL_LOW_BITS);
}

uint64_t tweak_shuffle(uint64_t value) {
    const uint64_t moved = shuffle<TWEAK_SHUFFLE_MOVES>(value);
    return (moved & ~TWEAK_ROTATED) | (tweak_rotate(moved) & TWEAK_ROTATED);
}

uint64_t tweak_unshuffle(uint64_t value) {
    return shuffle<INV_TWEAK_SHUFFLE_MOVES>((value & ~TWEAK_ROTATED) | (tweak_unrotate(value) & TWEAK_ROTATED));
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
            working = mix_columns(shuffle<CELL_SHUFFLE_MOVES>(working));
        }
        working = substitute<SBOX_PAIRS>(working);
        running_mod = tweak_shuffle(running_mod);
    }

    // The central rounds, with the reflection.
    working ^= modk0 ^ running_mod;
    working = mix_columns(shuffle<CELL_SHUFFLE_MOVES>(working));
    working = substitute<SBOX_PAIRS>(working);
    working = mix_columns(shuffle<CELL_SHUFFLE_MOVES>(working));
    working ^= key1;
    working = shuffle<INV_CELL_SHUFFLE_MOVES>(working);
    working = substitute<INV_SBOX_PAIRS>(working);
    working = mix_columns(working);
    working = shuffle<INV_CELL_SHUFFLE_MOVES>(working);
    working ^= key0 ^ running_mod;

    for (unsigned i = 0; i < 5; i++) {
        working = substitute<INV_SBOX_PAIRS>(working);
        if (i < 4) {
            working = shuffle<INV_CELL_SHUFFLE_MOVES>(mix_columns(working));
        }
        running_mod = tweak_unshuffle(running_mod);
        working ^= ROUND_CONSTANTS[4 - i] ^ key1 ^ running_mod ^ ALPHA;
    }
    return working ^ modk0;
}

// Every entry starts as the code of four zeros, so that none can match inputs that it was not computed from.
PauthCodeCache::PauthCodeCache() {
    const Entry zeros{0, 0, 0, 0, pauth_computepac_architected(0, 0, 0, 0)};
    for (Set& set : sets_) {
        set.ways.fill(zeros);
    }
}

uint64_t PauthCodeCache::fill(Set& set, uint64_t data, uint64_t modifier, uint64_t key0, uint64_t key1) {
    // The way that was not used last goes.
    set.ways[1] = set.ways[0];
    set.ways[0] = {data, modifier, key0, key1, pauth_computepac_architected(data, modifier, key0, key1)};
    return set.ways[0].code;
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
