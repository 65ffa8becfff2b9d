// AES, with tables that the compiler derives from the definitions in FIPS-197.

#include "base/util/aes.h"

#include <algorithm>
#include <bit>
#include <cassert>

#include "base/util/byte_order.h"

namespace zova {
namespace {

using Sbox = std::array<uint8_t, 256>;
using RoundTable = std::array<uint32_t, 256>;
/// The first column of a circulant matrix over GF(2^8).
using Matrix = std::array<uint8_t, 4>;
using State = std::array<uint32_t, 4>;

constexpr Matrix MIX_COLUMNS = {2, 1, 1, 3};
constexpr Matrix INV_MIX_COLUMNS = {14, 9, 13, 11};

constexpr uint8_t xtime(uint8_t a) { return a << 1 ^ (a & 0x80 ? 0x1b : 0); }

constexpr uint8_t gf_multiply(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (; b; b >>= 1, a = xtime(a)) {
        product ^= b & 1 ? a : 0;
    }
    return product;
}

constexpr Sbox make_sbox() {
    // 3 generates the field, and 0xf6 is its inverse, so their powers pair each element with its inverse.
    constexpr uint8_t AFFINE_CONSTANT = 0x63;
    Sbox box{AFFINE_CONSTANT};
    uint8_t element = 1, inverse = 1;
    do {
        box[element] = inverse ^ std::rotl(inverse, 1) ^ std::rotl(inverse, 2) ^ std::rotl(inverse, 3) ^
                       std::rotl(inverse, 4) ^ AFFINE_CONSTANT;
        element = gf_multiply(element, 3);
        inverse = gf_multiply(inverse, 0xf6);
    } while (element != 1);
    return box;
}

constexpr Sbox invert(const Sbox& box) {
    Sbox inverse{};
    for (unsigned i = 0; i < box.size(); ++i) {
        inverse[box[i]] = i;
    }
    return inverse;
}

/// For each byte in row 0: its substitution, multiplied into a column. The other rows are rotations of that.
constexpr RoundTable make_round_table(const Sbox& box, Matrix matrix) {
    RoundTable table{};
    for (unsigned i = 0; i < table.size(); ++i) {
        for (const uint8_t factor : matrix) {
            table[i] = table[i] << 8 | gf_multiply(box[i], factor);
        }
    }
    return table;
}

}  // namespace

constexpr Sbox aes_sbox = make_sbox();
constexpr Sbox aes_inverse_sbox = invert(aes_sbox);

namespace {

constexpr RoundTable encrypt_table = make_round_table(aes_sbox, MIX_COLUMNS);
constexpr RoundTable decrypt_table = make_round_table(aes_inverse_sbox, INV_MIX_COLUMNS);

constexpr uint8_t row_of(uint32_t column, int row) { return column >> (24 - 8 * row); }

uint32_t substitute(const Sbox& box, uint32_t column) {
    uint32_t result = 0;
    for (int row = 0; row < 4; ++row) {
        result = result << 8 | box[row_of(column, row)];
    }
    return result;
}

/// Substitution and mixing of one column.
uint32_t transform(const RoundTable& table, uint32_t column) {
    return table[row_of(column, 0)] ^ std::rotr(table[row_of(column, 1)], 8) ^ std::rotr(table[row_of(column, 2)], 16) ^
           std::rotr(table[row_of(column, 3)], 24);
}

/// Column `c` after ShiftRows, which takes row r from `STEP` * r columns further on.
template <int STEP>
uint32_t shifted_column(const State& state, int c) {
    return (state[c] & 0xff000000) | (state[(c + STEP) % 4] & 0xff0000) | (state[(c + 2 * STEP) % 4] & 0xff00) |
           (state[(c + 3 * STEP) % 4] & 0xff);
}

template <int STEP>
void cipher(const uint8_t* in, uint8_t* out, const AesKeySchedule* schedule, const RoundTable& table, const Sbox& box) {
    assert(in && out && schedule);
    const uint32_t* key = schedule->round_keys.data();
    State state;
    for (int c = 0; c < 4; ++c) {
        state[c] = load_be<uint32_t>(in + 4 * c) ^ *key++;
    }
    for (int round = 1; round < schedule->rounds; ++round) {
        const State before = state;
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
            state[c] = transform(table, shifted_column<STEP>(before, c)) ^ *key++;
        }
    }
    for (int c = 0; c < 4; ++c) {
        store_be<uint32_t>(out + 4 * c, substitute(box, shifted_column<STEP>(state, c)) ^ *key++);
    }
}

}  // namespace

uint32_t aes_mix_column(uint32_t column) { return transform(encrypt_table, substitute(aes_inverse_sbox, column)); }

uint32_t aes_inverse_mix_column(uint32_t column) { return transform(decrypt_table, substitute(aes_sbox, column)); }

int aes_set_encrypt_key(const uint8_t* key, int bits, AesKeySchedule* schedule) {
    if (!key || !schedule) {
        return -1;
    }
    if (bits != 128 && bits != 192 && bits != 256) {
        return -2;
    }
    const int key_words = bits / 32;
    schedule->rounds = key_words + 6;
    auto& words = schedule->round_keys;
    for (int i = 0; i < key_words; ++i) {
        words[i] = load_be<uint32_t>(key + 4 * i);
    }
    uint8_t round_constant = 1;
    for (int i = key_words; i < 4 * (schedule->rounds + 1); ++i) {
        uint32_t word = words[i - 1];
        if (i % key_words == 0) {
            word = substitute(aes_sbox, std::rotl(word, 8)) ^ uint32_t { round_constant } << 24;
            round_constant = xtime(round_constant);
        } else if (key_words == 8 && i % key_words == 4) {
            word = substitute(aes_sbox, word);
        }
        words[i] = words[i - key_words] ^ word;
    }
    return 0;
}

int aes_set_decrypt_key(const uint8_t* key, int bits, AesKeySchedule* schedule) {
    if (const int status = aes_set_encrypt_key(key, bits, schedule); status < 0) {
        return status;
    }
    // The schedule of the equivalent inverse cipher.
    uint32_t* words = schedule->round_keys.data();
    const int rounds = schedule->rounds;
    for (int i = 0; i < rounds - i; ++i) {
        std::swap_ranges(words + 4 * i, words + 4 * (i + 1), words + 4 * (rounds - i));
    }
    std::transform(words + 4, words + 4 * rounds, words + 4, aes_inverse_mix_column);
    return 0;
}

void ZOVA_AES_encrypt(const uint8_t* in, uint8_t* out, const AesKeySchedule* schedule) {
    cipher<1>(in, out, schedule, encrypt_table, aes_sbox);
}

void ZOVA_AES_decrypt(const uint8_t* in, uint8_t* out, const AesKeySchedule* schedule) {
    cipher<3>(in, out, schedule, decrypt_table, aes_inverse_sbox);
}

}  // namespace zova
