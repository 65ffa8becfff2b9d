// The cryptographic instructions, run in the sequences that software uses them in, against the published
// answers: FIPS 197 for AES, FIPS 180-4 for SHA-1 and SHA-256, GB/T 32905 for SM3 and GB/T 32907 for SM4.

#include "arm/helpers/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/util/aes.h"

namespace zova {
namespace {

// Builds whole ciphers and hashes out of the helper_crypto_ calls, so that a wrong operand order
// or element order shows in a published answer. Message bytes become big-endian words in Q
// registers, the helpers extend the schedule and run the rounds on those registers in place, and
// the result is printed as hexadecimal text for the comparison. Most helpers overwrite their first
// operand, so the tests copy a register first where its old value is still needed.
constexpr SimdDesc DESC = simd_desc(16, 16, 0);

struct Q {
    uint32_t w[4];
};

Q add(Q a, Q b) { return {{a.w[0] + b.w[0], a.w[1] + b.w[1], a.w[2] + b.w[2], a.w[3] + b.w[3]}}; }

std::string hex(const uint8_t* bytes, size_t size) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(digits, sizeof(digits), "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

/// The round key words of the schedule, in the byte order of a register.
Q round_key(const AesKeySchedule& schedule, int round) {
    Q key;
    for (int i = 0; i < 4; i++) {
        key.w[i] = __builtin_bswap32(schedule.round_keys[4 * round + i]);
    }
    return key;
}

TEST(CryptoHelpers, AesRoundsEncryptAndDecryptTheStandardBlock) {
    uint8_t key[16], plain[16];
    for (int i = 0; i < 16; i++) {
        key[i] = i;
        plain[i] = 0x11 * i;
    }
    AesKeySchedule encrypt, decrypt;
    aes_set_encrypt_key(key, 128, &encrypt);
    aes_set_decrypt_key(key, 128, &decrypt);

    Q state;
    std::memcpy(&state, plain, 16);
    for (int round = 0; round < 9; round++) {
        Q k = round_key(encrypt, round);
        helper_crypto_aese(&state, &k, DESC);
        helper_crypto_aesmc(&state, &state, DESC);
    }
    // The tenth round has no column mixing, so it stands outside the loop. AESE takes its key in
    // before the substitution, which leaves the eleventh key for a plain XOR.
    Q k9 = round_key(encrypt, 9), k10 = round_key(encrypt, 10);
    helper_crypto_aese(&state, &k9, DESC);
    for (int i = 0; i < 4; i++) {
        state.w[i] ^= k10.w[i];
    }
    EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(&state), 16), "69c4e0d86a7b0430d8cdb78070b4c55a");

    const int32_t inverse = simd_desc(16, 16, CRYPTO_AES_DECRYPT);
    for (int round = 0; round < 9; round++) {
        // The decrypt schedule is read forwards as well: its round 0 is the last encryption key.
        // Decryption starts from the ciphertext left in state.
        Q k = round_key(decrypt, round);
        helper_crypto_aese(&state, &k, inverse);
        helper_crypto_aesmc(&state, &state, inverse);
    }
    Q d9 = round_key(decrypt, 9), d10 = round_key(decrypt, 10);
    helper_crypto_aese(&state, &d9, inverse);
    for (int i = 0; i < 4; i++) {
        state.w[i] ^= d10.w[i];
    }
    EXPECT_EQ(hex(reinterpret_cast<uint8_t*>(&state), 16), hex(plain, 16));
}

/// The padded block of the message "abc", as sixteen big-endian words in four registers.
std::array<Q, 4> abc_block() {
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The length in bits, 3 * 8, fits the last byte of the big-endian length field. The first word
    // becomes 0x61626380.
    block[63] = 24;
    std::array<Q, 4> words;
    for (int i = 0; i < 16; i++) {
        uint32_t word;
        std::memcpy(&word, block + 4 * i, 4);
        words[i / 4].w[i % 4] = __builtin_bswap32(word);
    }
    return words;
}

std::string digest(const uint32_t* h, int words) {
    std::string text;
    char digits[9];
    for (int i = 0; i < words; i++) {
        snprintf(digits, sizeof(digits), "%08x", h[i]);
        text += digits;
    }
    return text;
}

TEST(CryptoHelpers, Sha1OfAbc) {
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    constexpr uint32_t k[4] = {0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xca62c1d6};
    const std::array<Q, 4> block = abc_block();
    Q w[20];
    for (int i = 0; i < 4; i++) {
        w[i] = block[i];
    }
    Q abcd{{h[0], h[1], h[2], h[3]}};
    Q e{{h[4], 0, 0, 0}};
    for (int group = 0; group < 20; group++) {
        if (group >= 4) {
            // The new words start as those from sixteen back, copied because su0 works in place.
            // su0 brings in the words fourteen and eight back, su1 those three back and the
            // rotation. The group's last word needs its first, three back, so su1 has to derive
            // that one within the group.
            w[group] = w[group - 4];
            helper_crypto_sha1su0(&w[group], &w[group - 3], &w[group - 2], DESC);
            helper_crypto_sha1su1(&w[group], &w[group - 1], DESC);
        }
        const uint32_t kk = k[group / 5];
        Q wk = add(w[group], Q{{kk, kk, kk, kk}});
        Q next_e;
        // After four rounds, e is the old a rotated left by 30. It has to be taken before the
        // rounds overwrite abcd, and stored only after they have used the current e.
        helper_crypto_sha1h(&next_e, &abcd, DESC);
        // A group is four rounds, so five groups share a function and a constant: choice, parity,
        // majority, then parity again.
        const int function = group < 5 ? 0 : group < 10 ? 1 : group < 15 ? 2 : 1;
        helper_crypto_sha1_rounds(&abcd, &e, &wk, simd_desc(16, 16, function));
        e = next_e;
    }
    for (int i = 0; i < 4; i++) {
        h[i] += abcd.w[i];
    }
    h[4] += e.w[0];
    EXPECT_EQ(digest(h, 5), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

/// The first 32 bits of the fraction of a root of a prime, as SHA-256 takes its constants.
uint32_t root_fraction(int prime, double power) {
    const long double root = std::pow(static_cast<long double>(prime), static_cast<long double>(power));
    return uint32_t((root - std::floor(root)) * 4294967296.0L);
}

TEST(CryptoHelpers, Sha256OfAbc) {
    int primes[64];
    for (int found = 0, candidate = 2; found < 64; candidate++) {
        bool prime = true;
        for (int d = 2; d * d <= candidate; d++) {
            prime &= candidate % d != 0;
        }
        if (prime) {
            primes[found++] = candidate;
        }
    }
    uint32_t h[8];
    for (int i = 0; i < 8; i++) {
        h[i] = root_fraction(primes[i], 0.5);
    }
    // The first and last constants are checked against their known values, so an inexact power
    // function shows here and not just as a wrong digest.
    ASSERT_EQ(h[0], 0x6a09e667u);
    Q k[16];
    for (int i = 0; i < 64; i++) {
        k[i / 4].w[i % 4] = root_fraction(primes[i], 1.0 / 3);
    }
    ASSERT_EQ(k[15].w[3], 0xc67178f2u);

    const std::array<Q, 4> block = abc_block();
    Q w[16];
    for (int i = 0; i < 4; i++) {
        w[i] = block[i];
    }
    for (int i = 4; i < 16; i++) {
        w[i] = w[i - 4];
        helper_crypto_sha256su0(&w[i], &w[i - 3], DESC);
        helper_crypto_sha256su1(&w[i], &w[i - 2], &w[i - 1], DESC);
    }
    Q abcd{{h[0], h[1], h[2], h[3]}}, efgh{{h[4], h[5], h[6], h[7]}};
    for (int i = 0; i < 16; i++) {
        Q wk = add(w[i], k[i]);
        Q saved = abcd;
        helper_crypto_sha256h(&abcd, &efgh, &wk, DESC);
        helper_crypto_sha256h2(&efgh, &saved, &wk, DESC);
    }
    for (int i = 0; i < 4; i++) {
        h[i] += abcd.w[i];
        h[4 + i] += efgh.w[i];
    }
    EXPECT_EQ(digest(h, 8), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

uint32_t big_endian_word(const uint8_t* bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    return __builtin_bswap32(word);
}

TEST(CryptoHelpers, Sm4EncryptsTheStandardBlock) {
    uint8_t key[16];
    for (int i = 0; i < 16; i++) {
        key[i] = i < 8 ? 0x01 + 0x22 * i : 0xfe - 0x22 * (i - 8);  // 0123456789abcdeffedcba9876543210
    }
    constexpr uint32_t fk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};
    Q schedule;
    for (int i = 0; i < 4; i++) {
        schedule.w[i] = big_endian_word(key + 4 * i) ^ fk[i];
    }
    Q round_keys[8];
    for (int group = 0; group < 8; group++) {
        Q constants;
        for (int i = 0; i < 4; i++) {
            const int n = 4 * (4 * group + i);
            // The constant's byte n is 7n modulo 256, highest byte first: word 0 is 0x00070e15,
            // and word 31, from n = 124, is 0x646b7279.
            constants.w[i] = uint32_t(n * 7 % 256) << 24 | uint32_t((n + 1) * 7 % 256) << 16 |
                             uint32_t((n + 2) * 7 % 256) << 8 | uint32_t((n + 3) * 7 % 256);
        }
        // Four new round keys replace the schedule. They are also the input for the next four, so
        // the groups must run in order.
        helper_crypto_sm4ekey(&schedule, &schedule, &constants, DESC);
        round_keys[group] = schedule;
    }
    Q block;
    for (int i = 0; i < 4; i++) {
        block.w[i] = big_endian_word(key + 4 * i);  // The plaintext is the key.
    }
    for (const Q& keys : round_keys) {
        helper_crypto_sm4e(&block, &keys, DESC);
    }
    // SM4 puts out its last four words in reverse order.
    const uint32_t out[4] = {block.w[3], block.w[2], block.w[1], block.w[0]};
    EXPECT_EQ(digest(out, 4), "681edf34d206965e86b3e94f536e4246");
}

TEST(CryptoHelpers, Sm3OfAbc) {
    uint32_t w[68];
    const std::array<Q, 4> block = abc_block();
    for (int i = 0; i < 16; i++) {
        w[i] = block[i / 4].w[i % 4];
    }
    const auto vector = [&](int first) { return Q{{w[first], w[first + 1], w[first + 2], w[first + 3]}}; };
    // A word needs those 16, 13, 9, 6 and 3 back. The operand for the last starts at j - 4 and not
    // j - 3, because a vector from j - 3 would reach w[j], which is not made yet. The final step,
    // j = 64, fills w[64] to w[67], which w_prime needs.
    for (int j = 16; j < 68; j += 4) {
        Q part = vector(j - 16);
        const Q b = vector(j - 9), c = vector(j - 4), d = vector(j - 6), e = vector(j - 13);
        helper_crypto_sm3partw1(&part, &b, &c, DESC);
        helper_crypto_sm3partw2(&part, &d, &e, DESC);
        std::memcpy(&w[j], &part, 16);
    }
    uint32_t w_prime[64];
    for (int j = 0; j < 64; j++) {
        w_prime[j] = w[j] ^ w[j + 4];
    }

    uint32_t v[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600, 0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
    // The SM3 helpers keep a and e in the highest element, so the words go in reversed here and
    // come out reversed below.
    Q abcd{{v[3], v[2], v[1], v[0]}}, efgh{{v[7], v[6], v[5], v[4]}};
    for (int j = 0; j < 64; j++) {
        const uint32_t t = j < 16 ? 0x79cc4519 : 0x7a879d8a;
        const Q constant{{0, 0, 0, std::rotl(t, j % 32)}};
        Q ss1;
        helper_crypto_sm3ss1(&ss1, &abcd, &efgh, &constant, DESC);
        // The descriptor's data holds the word's element above two bits: 2 for the efgh half, 1
        // for rounds from 16 on. Round 18 has base 16 and element 2, which gives 9 for abcd and 11
        // for efgh.
        const int base = j & ~3, element = j & 3, later = j >= 16;
        const Q words{{w[base], w[base + 1], w[base + 2], w[base + 3]}};
        const Q primes{{w_prime[base], w_prime[base + 1], w_prime[base + 2], w_prime[base + 3]}};
        helper_crypto_sm3tt(&abcd, &ss1, &primes, simd_desc(16, 16, element << 2 | later));
        helper_crypto_sm3tt(&efgh, &ss1, &words, simd_desc(16, 16, element << 2 | 2 | later));
    }
    const uint32_t state[8] = {abcd.w[3], abcd.w[2], abcd.w[1], abcd.w[0], efgh.w[3], efgh.w[2], efgh.w[1], efgh.w[0]};
    for (int i = 0; i < 8; i++) {
        // SM3 joins the old state with XOR, where the SHA tests add.
        v[i] ^= state[i];
    }
    EXPECT_EQ(digest(v, 8), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

TEST(CryptoHelpers, Rax1RotatesTheSecondOperand) {
    const uint64_t n[2] = {0x0123456789abcdef, 0}, m[2] = {0x8000000000000001, 0x4000000000000000};
    // Rotating m[0] left by one carries its top bit round to bit 0, giving 3. In m[1] bit 62 moves
    // to bit 63, and n[1] = 0 shows the rotated value alone.
    uint64_t d[2];
    helper_crypto_rax1(d, n, m, DESC);
    EXPECT_EQ(d[0], 0x0123456789abcdefu ^ 3);
    EXPECT_EQ(d[1], 0x8000000000000000u);
}

}  // namespace
}  // namespace zova
