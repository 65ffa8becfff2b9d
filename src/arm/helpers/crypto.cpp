// The A64 cryptographic instructions, as the architecture defines them on registers.

#include "arm/helpers/crypto.h"

#include <array>
#include <bit>
#include <cstring>

#include "base/util/aes.h"

namespace zova {
namespace {

/// A register's 16 bytes as elements of T.
template <class T>
struct Block {
    std::array<T, 16 / sizeof(T)> e;

    static Block load(const void* p) {
        Block block;
        std::memcpy(block.e.data(), p, 16);
        return block;
    }
    void store(void* d, SimdDesc desc) const {
        std::memcpy(d, e.data(), 16);
        simd_clear_tail(d, desc);
    }
};

using Words = Block<uint32_t>;
using Doublewords = Block<uint64_t>;

// AES. Byte 4c + r of a register is row r of column c of the state.

void aes_round(uint8_t state[16], bool decrypt) {
    uint8_t shifted[16];
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            // ShiftRows moves row r left by r columns; its inverse moves it right.
            const int from = decrypt ? (c - r + 4) % 4 : (c + r) % 4;
            shifted[4 * c + r] = state[4 * from + r];
        }
    }
    const auto& sbox = decrypt ? aes_inverse_sbox : aes_sbox;
    for (int i = 0; i < 16; i++) {
        state[i] = sbox[shifted[i]];
    }
}

// SHA-1 and SHA-2.

constexpr uint32_t sha1_choose(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
constexpr uint32_t sha1_parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
constexpr uint32_t sha1_majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }

template <class T>
constexpr T choose(T x, T y, T z) {
    return (x & y) ^ (~x & z);
}
template <class T>
constexpr T majority(T x, T y, T z) {
    return (x & y) ^ (x & z) ^ (y & z);
}

constexpr uint32_t sha256_sum0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
constexpr uint32_t sha256_sum1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
constexpr uint32_t sha256_sigma0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t sha256_sigma1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

constexpr uint64_t sha512_sum0(uint64_t x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
constexpr uint64_t sha512_sum1(uint64_t x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
constexpr uint64_t sha512_sigma0(uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
constexpr uint64_t sha512_sigma1(uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }

/// Four rounds of SHA-256 on the halves x (a to d) and y (e to h) of the state. Gives x, or y for the second half.
Words sha256_rounds(Words x, Words y, const Words& w, bool first_half) {
    for (int i = 0; i < 4; i++) {
        const uint32_t t = y.e[3] + sha256_sum1(y.e[0]) + choose(y.e[0], y.e[1], y.e[2]) + w.e[i];
        const uint32_t high = x.e[3] + t;
        const uint32_t low = t + sha256_sum0(x.e[0]) + majority(x.e[0], x.e[1], x.e[2]);
        // The 256 bits of y:x turn left by a word.
        y = {{high, y.e[0], y.e[1], y.e[2]}};
        x = {{low, x.e[0], x.e[1], x.e[2]}};
    }
    return first_half ? x : y;
}

}  // namespace

void helper_crypto_aese(void* d, const void* n, SimdDesc desc) {
    uint8_t state[16], key[16];
    std::memcpy(state, d, 16);
    std::memcpy(key, n, 16);
    for (int i = 0; i < 16; i++) {
        state[i] ^= key[i];
    }
    aes_round(state, simd_data(desc) & CRYPTO_AES_DECRYPT);
    std::memcpy(d, state, 16);
    simd_clear_tail(d, desc);
}

void helper_crypto_aesmc(void* d, const void* n, SimdDesc desc) {
    Words state = Words::load(n);
    for (uint32_t& column : state.e) {
        // A column's first byte is the lowest in the register but the highest for the mixing.
        const uint32_t mixed = simd_data(desc) & CRYPTO_AES_DECRYPT ? aes_inverse_mix_column(__builtin_bswap32(column))
                                                                    : aes_mix_column(__builtin_bswap32(column));
        column = __builtin_bswap32(mixed);
    }
    state.store(d, desc);
}

void helper_crypto_sha1_rounds(void* d, const void* n, const void* m, SimdDesc desc) {
    Words x = Words::load(d);
    uint32_t y = Words::load(n).e[0];
    const Words w = Words::load(m);
    for (int i = 0; i < 4; i++) {
        uint32_t f;
        switch (simd_data(desc)) {
        case 0: f = sha1_choose(x.e[1], x.e[2], x.e[3]); break;
        case 1: f = sha1_parity(x.e[1], x.e[2], x.e[3]); break;
        default: f = sha1_majority(x.e[1], x.e[2], x.e[3]); break;
        }
        y += std::rotl(x.e[0], 5) + f + w.e[i];
        x.e[1] = std::rotl(x.e[1], 30);
        // The 160 bits of y:x turn left by a word.
        const uint32_t out = x.e[3];
        x = {{y, x.e[0], x.e[1], x.e[2]}};
        y = out;
    }
    x.store(d, desc);
}

void helper_crypto_sha1h(void* d, const void* n, SimdDesc desc) {
    const Words result{{std::rotl(Words::load(n).e[0], 30), 0, 0, 0}};
    result.store(d, desc);
}

void helper_crypto_sha1su0(void* d, const void* n, const void* m, SimdDesc desc) {
    const Doublewords a = Doublewords::load(d), b = Doublewords::load(n), c = Doublewords::load(m);
    const Doublewords result{{a.e[1] ^ a.e[0] ^ c.e[0], b.e[0] ^ a.e[1] ^ c.e[1]}};
    result.store(d, desc);
}

void helper_crypto_sha1su1(void* d, const void* n, SimdDesc desc) {
    const Words x = Words::load(d), y = Words::load(n);
    const Words t{{x.e[0] ^ y.e[1], x.e[1] ^ y.e[2], x.e[2] ^ y.e[3], x.e[3]}};
    const Words result{{std::rotl(t.e[0], 1), std::rotl(t.e[1], 1), std::rotl(t.e[2], 1),
                        std::rotl(t.e[3], 1) ^ std::rotl(t.e[0], 2)}};
    result.store(d, desc);
}

void helper_crypto_sha256h(void* d, const void* n, const void* m, SimdDesc desc) {
    sha256_rounds(Words::load(d), Words::load(n), Words::load(m), true).store(d, desc);
}

void helper_crypto_sha256h2(void* d, const void* n, const void* m, SimdDesc desc) {
    sha256_rounds(Words::load(n), Words::load(d), Words::load(m), false).store(d, desc);
}

void helper_crypto_sha256su0(void* d, const void* n, SimdDesc desc) {
    const Words x = Words::load(d), y = Words::load(n);
    const uint32_t t[4] = {x.e[1], x.e[2], x.e[3], y.e[0]};
    Words result;
    for (int i = 0; i < 4; i++) {
        result.e[i] = x.e[i] + sha256_sigma0(t[i]);
    }
    result.store(d, desc);
}

void helper_crypto_sha256su1(void* d, const void* n, const void* m, SimdDesc desc) {
    const Words x = Words::load(d), y = Words::load(n), z = Words::load(m);
    const uint32_t t0[4] = {y.e[1], y.e[2], y.e[3], z.e[0]};
    Words result;
    result.e[0] = sha256_sigma1(z.e[2]) + x.e[0] + t0[0];
    result.e[1] = sha256_sigma1(z.e[3]) + x.e[1] + t0[1];
    result.e[2] = sha256_sigma1(result.e[0]) + x.e[2] + t0[2];
    result.e[3] = sha256_sigma1(result.e[1]) + x.e[3] + t0[3];
    result.store(d, desc);
}

void helper_crypto_sha512h(void* d, const void* n, const void* m, SimdDesc desc) {
    const Doublewords x = Doublewords::load(n), y = Doublewords::load(m), w = Doublewords::load(d);
    Doublewords result;
    result.e[1] = choose(y.e[1], x.e[0], x.e[1]) + sha512_sum1(y.e[1]) + w.e[1];
    const uint64_t t = result.e[1] + y.e[0];
    result.e[0] = choose(t, y.e[1], x.e[0]) + sha512_sum1(t) + w.e[0];
    result.store(d, desc);
}

void helper_crypto_sha512h2(void* d, const void* n, const void* m, SimdDesc desc) {
    const Doublewords x = Doublewords::load(n), y = Doublewords::load(m), w = Doublewords::load(d);
    Doublewords result;
    result.e[1] = majority(x.e[0], y.e[1], y.e[0]) + sha512_sum0(y.e[0]) + w.e[1];
    result.e[0] = majority(result.e[1], y.e[0], y.e[1]) + sha512_sum0(result.e[1]) + w.e[0];
    result.store(d, desc);
}

void helper_crypto_sha512su0(void* d, const void* n, SimdDesc desc) {
    const Doublewords x = Doublewords::load(n), w = Doublewords::load(d);
    const Doublewords result{{w.e[0] + sha512_sigma0(w.e[1]), w.e[1] + sha512_sigma0(x.e[0])}};
    result.store(d, desc);
}

void helper_crypto_sha512su1(void* d, const void* n, const void* m, SimdDesc desc) {
    const Doublewords x = Doublewords::load(n), y = Doublewords::load(m), w = Doublewords::load(d);
    const Doublewords result{{w.e[0] + sha512_sigma1(x.e[0]) + y.e[0], w.e[1] + sha512_sigma1(x.e[1]) + y.e[1]}};
    result.store(d, desc);
}

void helper_crypto_rax1(void* d, const void* n, const void* m, SimdDesc desc) {
    const Doublewords x = Doublewords::load(n), y = Doublewords::load(m);
    const Doublewords result{{x.e[0] ^ std::rotl(y.e[0], 1), x.e[1] ^ std::rotl(y.e[1], 1)}};
    result.store(d, desc);
}

}  // namespace zova
