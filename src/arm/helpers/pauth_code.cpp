// The pointer authentication code functions: the architected QARMA-64 based one, and a hash of the implementation's
// own for CPUs that advertise no architected algorithm.
//
// The architected function works on the whole 64-bit state at once: the S-box by pairs of cells through a table of
// 256 bytes, the cell permutations as a few masked shifts (one for each distance that a cell moves), and the column
// mixing as rotations of whole rows of four cells. Where the host has byte shuffles, each cell takes a byte of a
// vector instead, and the S-box, the permutations and the rotations of cells are one shuffle each.

#include "arm/helpers/pauth_code.h"

#include <array>
#include <bit>
#include <cstddef>
#include <utility>

#include <immintrin.h>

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

// The same cipher with cell i in byte i of a vector.

using CellBytes = std::array<uint8_t, 16>;

/// The cells of a word, one in each byte.
constexpr CellBytes cell_bytes(uint64_t value) {
    CellBytes bytes{};
    for (unsigned i = 0; i < 16; i++) {
        bytes[i] = static_cast<uint8_t>((value >> (4 * i)) & 0xf);
    }
    return bytes;
}

/// f applied to each cell value, as a table for a byte shuffle.
template <class F>
constexpr CellBytes cell_map(F f) {
    CellBytes table{};
    for (unsigned i = 0; i < 16; i++) {
        table[i] = static_cast<uint8_t>(f(i));
    }
    return table;
}

/// The bytes of the cells that the tweak's shuffle also rotates: all ones there.
constexpr CellBytes TWEAK_ROTATED_BYTES = cell_map([](unsigned i) { return TWEAK_ROTATED_CELLS >> i & 1 ? 0xff : 0; });
constexpr CellBytes ROTATE_ONE = cell_map([](unsigned n) { return rotate_cells(n, 1) & 0xf; });
constexpr CellBytes ROTATE_TWO = cell_map([](unsigned n) { return rotate_cells(n, 2) & 0xf; });
constexpr CellBytes TWEAK_STEP = cell_map([](unsigned n) { return tweak_rotate(n) & 0xf; });
constexpr CellBytes TWEAK_UNSTEP = cell_map([](unsigned n) { return tweak_unrotate(n) & 0xf; });

constexpr std::array<CellBytes, 5> ROUND_CONSTANT_CELLS{
    cell_bytes(ROUND_CONSTANTS[0]), cell_bytes(ROUND_CONSTANTS[1]), cell_bytes(ROUND_CONSTANTS[2]),
    cell_bytes(ROUND_CONSTANTS[3]), cell_bytes(ROUND_CONSTANTS[4]),
};
/// The last rounds' constants with ALPHA added.
constexpr std::array<CellBytes, 5> ALPHA_ROUND_CONSTANT_CELLS{
    cell_bytes(ROUND_CONSTANTS[0] ^ ALPHA), cell_bytes(ROUND_CONSTANTS[1] ^ ALPHA),
    cell_bytes(ROUND_CONSTANTS[2] ^ ALPHA), cell_bytes(ROUND_CONSTANTS[3] ^ ALPHA),
    cell_bytes(ROUND_CONSTANTS[4] ^ ALPHA),
};

// Each of these is inlined into the cipher, which alone is compiled for the shuffles.

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i vector_of(const CellBytes& bytes) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data()));
}

/// The even cells are the low halves of the bytes of the word, the odd ones the high halves.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i cells_of(uint64_t value) {
    const __m128i low_bits = _mm_set1_epi8(0xf);
    const __m128i word = _mm_cvtsi64_si128(static_cast<long long>(value));
    return _mm_unpacklo_epi8(_mm_and_si128(word, low_bits), _mm_and_si128(_mm_srli_epi16(word, 4), low_bits));
}

[[gnu::target("ssse3"), gnu::always_inline]] inline uint64_t word_of(__m128i cells) {
    // Each pair of cells as the cell of the even byte plus 16 times that of the odd one.
    const __m128i pairs = _mm_maddubs_epi16(cells, _mm_set1_epi16(0x1001));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_packus_epi16(pairs, pairs)));
}

/// Byte i of the result is byte table[i] of the input: the cell permutations.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i permute_cells(__m128i cells, const CellBytes& table) {
    return _mm_shuffle_epi8(cells, vector_of(table));
}

/// Each cell replaced by its entry in `table`: the S-boxes and the rotations of cells.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i map_cells(__m128i cells, const CellBytes& table) {
    return _mm_shuffle_epi8(vector_of(table), cells);
}

/// As mix_columns(): turning the word right by 16 bits brings cell i + 4 to cell i.
[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i mix_cell_columns(__m128i cells) {
    const __m128i by_one = _mm_xor_si128(_mm_alignr_epi8(cells, cells, 4), _mm_alignr_epi8(cells, cells, 12));
    return _mm_xor_si128(map_cells(by_one, ROTATE_ONE), map_cells(_mm_alignr_epi8(cells, cells, 8), ROTATE_TWO));
}

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i tweak_shuffle_cells(__m128i cells) {
    const __m128i moved = permute_cells(cells, TWEAK_SHUFFLE);
    const __m128i stepped = map_cells(moved, TWEAK_STEP);
    return _mm_xor_si128(moved, _mm_and_si128(_mm_xor_si128(moved, stepped), vector_of(TWEAK_ROTATED_BYTES)));
}

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i tweak_unshuffle_cells(__m128i cells) {
    const __m128i unstepped = map_cells(cells, TWEAK_UNSTEP);
    const __m128i back =
        _mm_xor_si128(cells, _mm_and_si128(_mm_xor_si128(cells, unstepped), vector_of(TWEAK_ROTATED_BYTES)));
    return permute_cells(back, INV_TWEAK_SHUFFLE);
}

[[gnu::target("ssse3"), gnu::always_inline]] inline __m128i round_forward(__m128i cells) {
    return mix_cell_columns(permute_cells(cells, CELL_SHUFFLE));
}

/// pauth_computepac_architected() on the host's byte shuffles, step for step.
[[gnu::target("ssse3")]] uint64_t computepac_on_shuffles(uint64_t data, uint64_t modifier, uint64_t key0,
                                                         uint64_t key1) {
    const uint64_t modk0 = (key0 << 63) | ((key0 >> 1) ^ (key0 >> 63));
    const __m128i k0 = cells_of(key0), k1 = cells_of(key1), mk0 = cells_of(modk0);
    __m128i running_mod = cells_of(modifier);
    __m128i working = _mm_xor_si128(cells_of(data), k0);

    for (unsigned i = 0; i < 5; i++) {
        working =
            _mm_xor_si128(working, _mm_xor_si128(_mm_xor_si128(k1, running_mod), vector_of(ROUND_CONSTANT_CELLS[i])));
        if (i > 0) {
            working = round_forward(working);
        }
        working = map_cells(working, SBOX);
        running_mod = tweak_shuffle_cells(running_mod);
    }

    // The central rounds, with the reflection.
    working = _mm_xor_si128(working, _mm_xor_si128(mk0, running_mod));
    working = round_forward(working);
    working = map_cells(working, SBOX);
    working = round_forward(working);
    working = _mm_xor_si128(working, k1);
    working = permute_cells(working, INV_CELL_SHUFFLE);
    working = map_cells(working, INV_SBOX);
    working = mix_cell_columns(working);
    working = permute_cells(working, INV_CELL_SHUFFLE);
    working = _mm_xor_si128(working, _mm_xor_si128(k0, running_mod));

    for (unsigned i = 0; i < 5; i++) {
        working = map_cells(working, INV_SBOX);
        if (i < 4) {
            working = permute_cells(mix_cell_columns(working), INV_CELL_SHUFFLE);
        }
        running_mod = tweak_unshuffle_cells(running_mod);
        working = _mm_xor_si128(
            working, _mm_xor_si128(_mm_xor_si128(k1, running_mod), vector_of(ALPHA_ROUND_CONSTANT_CELLS[4 - i])));
    }
    return word_of(working) ^ modk0;
}

uint64_t computepac_on_words(uint64_t data, uint64_t modifier, uint64_t key0, uint64_t key1) {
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

}  // namespace

bool pauth_code_on_shuffles = __builtin_cpu_supports("ssse3");

uint64_t pauth_computepac_architected(uint64_t data, uint64_t modifier, uint64_t key0, uint64_t key1) {
    return pauth_code_on_shuffles ? computepac_on_shuffles(data, modifier, key0, key1)
                                  : computepac_on_words(data, modifier, key0, key1);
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
