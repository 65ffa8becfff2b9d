// The A64 cryptographic instructions, as the architecture defines them on registers.

#include "arm/helpers/crypto.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "arm/helpers/crypto_host.h"

namespace zova {
namespace {

/// Zeroes the destination from 16 bytes up to the maximum size, in whole stores: a call to memset costs more than
/// the operation itself for the short tails that these helpers leave.
inline void clear_above_quadword(void* d, SimdDesc desc) {
    // The size comes from the descriptor and counts bytes of the whole register. At 16 the loop
    // does not run and nothing past the quadword is touched.
    const intptr_t maxsz = simd_maxsz(desc);
    const uint64_t zero[2] = {};
    for (intptr_t i = 16; i < maxsz; i += 16) {
        // The minimum cuts the last store short so that it ends at maxsz: with 40 bytes, the
        // stores are 16 bytes at offset 16 and 8 bytes at offset 32.
        std::memcpy(static_cast<char*>(d) + i, zero, std::min<intptr_t>(16, maxsz - i));
    }
}

/// A register's 16 bytes as elements of T.
template <class T>
struct Block {
    std::array<T, 16 / sizeof(T)> e;

    // This copies the register, so a helper that loads its operands before it stores gives the
    // right result even when d is the same register as n or m. The memcpy also asks for no
    // alignment.
    static Block load(const void* p) {
        Block block;
        std::memcpy(block.e.data(), p, 16);
        return block;
    }
    // Writing a result this way also clears the tail, so helpers that end in store need no
    // clearing of their own.
    void store(void* d, SimdDesc desc) const {
        std::memcpy(d, e.data(), 16);
        clear_above_quadword(d, desc);
    }
};

using Words = Block<uint32_t>;
using Doublewords = Block<uint64_t>;

// SHA-1 and SHA-2.

constexpr uint32_t sha1_choose(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }
constexpr uint32_t sha1_parity(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
// A bit is set when at least two of the three inputs have it.
constexpr uint32_t sha1_majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }

// Each bit of x picks the bit of y where it is 1 and that of z where it is 0.
template <class T>
constexpr T choose(T x, T y, T z) {
    return (x & y) ^ (~x & z);
}
// XOR serves as well as OR here: two set inputs make one term true, and three make all three true,
// which is still odd.
template <class T>
constexpr T majority(T x, T y, T z) {
    return (x & y) ^ (x & z) ^ (y & z);
}

constexpr uint64_t sha512_sum0(uint64_t x) { return std::rotr(x, 28) ^ std::rotr(x, 34) ^ std::rotr(x, 39); }
constexpr uint64_t sha512_sum1(uint64_t x) { return std::rotr(x, 14) ^ std::rotr(x, 18) ^ std::rotr(x, 41); }
// Unlike the two sums, the sigmas end in a plain shift, which lets the low bits fall out. The sums
// serve the rounds and the sigmas the message schedule.
constexpr uint64_t sha512_sigma0(uint64_t x) { return std::rotr(x, 1) ^ std::rotr(x, 8) ^ (x >> 7); }
constexpr uint64_t sha512_sigma1(uint64_t x) { return std::rotr(x, 19) ^ std::rotr(x, 61) ^ (x >> 6); }

// SM3 and SM4.

constexpr uint32_t sm3_p0(uint32_t x) { return x ^ std::rotl(x, 9) ^ std::rotl(x, 17); }
// This permutation is linear over XOR, which helper_crypto_sm3partw2 relies on to correct a word
// after the fact.
constexpr uint32_t sm3_p1(uint32_t x) { return x ^ std::rotl(x, 15) ^ std::rotl(x, 23); }

/// The S-box of GB/T 32907.
constexpr uint8_t sm4_sbox[256] = {
    // clang-format off
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
    // clang-format on
};

constexpr uint32_t sm4_substitute(uint32_t x) {
    uint32_t result = 0;
    for (int i = 0; i < 32; i += 8) {
        // Widening first keeps the shift unsigned: a uint8_t would promote to int, and a byte of
        // 0x80 or more shifted by 24 would reach its sign bit.
        result |= uint32_t{sm4_sbox[(x >> i) & 0xff]} << i;
    }
    return result;
}

/// Four rounds of SM4, or of its key schedule, whose linear step is `linear`.
template <class Linear>
Words sm4_rounds(Words state, const Words& keys, Linear linear) {
    for (int i = 0; i < 4; i++) {
        const uint32_t mixed = linear(sm4_substitute(state.e[1] ^ state.e[2] ^ state.e[3] ^ keys.e[i]));
        // The oldest word, in element 0, is mixed and comes back as element 3 while the others
        // move down, so four rounds replace all four words.
        state = {{state.e[1], state.e[2], state.e[3], state.e[0] ^ mixed}};
    }
    return state;
}

}  // namespace

void helper_crypto_aese(void* d, const void* n, SimdDesc desc) {
    // d is passed as both output and input, so the round has to work in place.
    crypto_aes_round(static_cast<uint8_t*>(d), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(n),
                     simd_data(desc) & CRYPTO_AES_DECRYPT);
    // The AES helpers write through the raw pointer and not through Block::store, so they clear
    // the tail themselves.
    clear_above_quadword(d, desc);
}

void helper_crypto_aesmc(void* d, const void* n, SimdDesc desc) {
    crypto_aes_mix(static_cast<uint8_t*>(d), static_cast<const uint8_t*>(n), simd_data(desc) & CRYPTO_AES_DECRYPT);
    clear_above_quadword(d, desc);
}

void helper_crypto_sha1_rounds(void* d, const void* n, const void* m, SimdDesc desc) {
    // x holds A, B, C and D from element 0 up, and y holds E, of which n supplies only its lowest
    // word.
    Words x = Words::load(d);
    uint32_t y = Words::load(n).e[0];
    const Words w = Words::load(m);
    for (int i = 0; i < 4; i++) {
        uint32_t f;
        switch (simd_data(desc)) {
        case 0: f = sha1_choose(x.e[1], x.e[2], x.e[3]); break;
        case 1: f = sha1_parity(x.e[1], x.e[2], x.e[3]); break;
        // Every value other than 0 and 1 selects the majority function.
        default: f = sha1_majority(x.e[1], x.e[2], x.e[3]); break;
        }
        // f was taken from B before the rotation on the next line; swapping the two steps would
        // change the hash.
        y += std::rotl(x.e[0], 5) + f + w.e[i];
        x.e[1] = std::rotl(x.e[1], 30);
        // The 160 bits of y:x turn left by a word.
        const uint32_t out = x.e[3];
        x = {{y, x.e[0], x.e[1], x.e[2]}};
        y = out;
    }
    // The last y is dropped. After four rounds it equals the first A rotated left by 30, which
    // helper_crypto_sha1h computes separately.
    x.store(d, desc);
}

void helper_crypto_sha1h(void* d, const void* n, SimdDesc desc) {
    const Words result{{std::rotl(Words::load(n).e[0], 30), 0, 0, 0}};
    result.store(d, desc);
}

void helper_crypto_sha1su0(void* d, const void* n, const void* m, SimdDesc desc) {
    const Doublewords a = Doublewords::load(d), b = Doublewords::load(n), c = Doublewords::load(m);
    // With d, n and m holding schedule words 0-3, 4-7 and 8-11, each result word i is the XOR of
    // words i, i + 2 and i + 8.
    const Doublewords result{{a.e[1] ^ a.e[0] ^ c.e[0], b.e[0] ^ a.e[1] ^ c.e[1]}};
    result.store(d, desc);
}

void helper_crypto_sha1su1(void* d, const void* n, SimdDesc desc) {
    const Words x = Words::load(d), y = Words::load(n);
    const Words t{{x.e[0] ^ y.e[1], x.e[1] ^ y.e[2], x.e[2] ^ y.e[3], x.e[3]}};
    // The last word also needs the first new word, rotl(t0, 1), which is rotated once more; hence
    // the rotation of t0 by 2.
    const Words result{{std::rotl(t.e[0], 1), std::rotl(t.e[1], 1), std::rotl(t.e[2], 1),
                        std::rotl(t.e[3], 1) ^ std::rotl(t.e[0], 2)}};
    result.store(d, desc);
}

void helper_crypto_sha256h(void* d, const void* n, const void* m, SimdDesc desc) {
    Words x = Words::load(d), y = Words::load(n);
    // The rounds update both halves of the state in the local copies, and this helper keeps only
    // x.
    crypto_sha256_rounds(x.e.data(), y.e.data(), Words::load(m).e.data());
    x.store(d, desc);
}

void helper_crypto_sha256h2(void* d, const void* n, const void* m, SimdDesc desc) {
    // The operands trade places against helper_crypto_sha256h: here d is the second half of the
    // state and n the first. The same rounds run again and the other half is kept, so n must be
    // the first half from before those rounds.
    Words x = Words::load(n), y = Words::load(d);
    crypto_sha256_rounds(x.e.data(), y.e.data(), Words::load(m).e.data());
    y.store(d, desc);
}

void helper_crypto_sha256su0(void* d, const void* n, SimdDesc desc) {
    Words result;
    // The loaded temporaries live until the end of the full expression, so their pointers stay
    // valid during the call.
    crypto_sha256_schedule0(result.e.data(), Words::load(d).e.data(), Words::load(n).e.data());
    result.store(d, desc);
}

void helper_crypto_sha256su1(void* d, const void* n, const void* m, SimdDesc desc) {
    Words result;
    crypto_sha256_schedule1(result.e.data(), Words::load(d).e.data(), Words::load(n).e.data(), Words::load(m).e.data());
    result.store(d, desc);
}

void helper_crypto_sha512h(void* d, const void* n, const void* m, SimdDesc desc) {
    const Doublewords x = Doublewords::load(n), y = Doublewords::load(m), w = Doublewords::load(d);
    Doublewords result;
    // The first of two rounds goes in element 1, with E in y.e[1], F and G in x, and H already
    // added to its schedule word and constant in w.e[1].
    result.e[1] = choose(y.e[1], x.e[0], x.e[1]) + sha512_sum1(y.e[1]) + w.e[1];
    // Adding D gives the new E, which the second round needs; the elements therefore cannot be
    // computed in the other order.
    const uint64_t t = result.e[1] + y.e[0];
    result.e[0] = choose(t, y.e[1], x.e[0]) + sha512_sum1(t) + w.e[0];
    result.store(d, desc);
}

void helper_crypto_sha512h2(void* d, const void* n, const void* m, SimdDesc desc) {
    const Doublewords x = Doublewords::load(n), y = Doublewords::load(m), w = Doublewords::load(d);
    Doublewords result;
    // This completes the two rounds begun by helper_crypto_sha512h, whose sums arrive in w. A and
    // B are in y and C in x.e[0]; the new A in element 1 then feeds the second round.
    result.e[1] = majority(x.e[0], y.e[1], y.e[0]) + sha512_sum0(y.e[0]) + w.e[1];
    result.e[0] = majority(result.e[1], y.e[0], y.e[1]) + sha512_sum0(result.e[1]) + w.e[0];
    result.store(d, desc);
}

void helper_crypto_sha512su0(void* d, const void* n, SimdDesc desc) {
    const Doublewords x = Doublewords::load(n), w = Doublewords::load(d);
    // Each word takes sigma0 of its successor. The successor of w.e[1] is the low element of n,
    // whose high element is not used.
    const Doublewords result{{w.e[0] + sha512_sigma0(w.e[1]), w.e[1] + sha512_sigma0(x.e[0])}};
    result.store(d, desc);
}

void helper_crypto_sha512su1(void* d, const void* n, const void* m, SimdDesc desc) {
    const Doublewords x = Doublewords::load(n), y = Doublewords::load(m), w = Doublewords::load(d);
    const Doublewords result{{w.e[0] + sha512_sigma1(x.e[0]) + y.e[0], w.e[1] + sha512_sigma1(x.e[1]) + y.e[1]}};
    result.store(d, desc);
}

void helper_crypto_sm3ss1(void* d, const void* n, const void* m, const void* a, SimdDesc desc) {
    // Only the top element of each operand counts, and the sum wraps at 32 bits before it is
    // rotated.
    const uint32_t sum = std::rotl(Words::load(n).e[3], 12) + Words::load(m).e[3] + Words::load(a).e[3];
    const Words result{{0, 0, 0, std::rotl(sum, 7)}};
    result.store(d, desc);
}

void helper_crypto_sm3tt(void* d, const void* n, const void* m, SimdDesc desc) {
    const int32_t data = simd_data(desc);
    const Words x = Words::load(d);
    // Bits 3:2 of the data pick the word of m, bit 1 the second form and bit 0 the boolean
    // function. Data 11 (binary 1011) thus means word 2, SM3TT2B.
    const uint32_t word = Words::load(m).e[(data >> 2) & 3], ss = Words::load(n).e[3];
    const bool second = data & 2, boolean = data & 1;
    Words result;
    if (!second) {
        // SM3TT1A and SM3TT1B: x holds D, C, B and A, and n the second intermediate's first half.
        const uint32_t f = boolean ? majority(x.e[3], x.e[2], x.e[1]) : x.e[3] ^ x.e[2] ^ x.e[1];
        const uint32_t tt1 = f + x.e[0] + (ss ^ std::rotl(x.e[3], 12)) + word;
        // The state moves down one element, with B rotated on its way to C, and the new A enters
        // at the top.
        result = {{x.e[1], std::rotl(x.e[2], 9), x.e[3], tt1}};
    } else {
        // SM3TT2A and SM3TT2B: x holds H, G, F and E.
        const uint32_t g = boolean ? choose(x.e[3], x.e[2], x.e[1]) : x.e[3] ^ x.e[2] ^ x.e[1];
        const uint32_t tt2 = g + x.e[0] + ss + word;
        result = {{x.e[1], std::rotl(x.e[2], 19), x.e[3], sm3_p0(tt2)}};
    }
    result.store(d, desc);
}

void helper_crypto_sm3partw1(void* d, const void* n, const void* m, SimdDesc desc) {
    const Words x = Words::load(d), y = Words::load(n), z = Words::load(m);
    Words result;
    for (int i = 0; i < 3; i++) {
        result.e[i] = sm3_p1(x.e[i] ^ y.e[i] ^ std::rotl(z.e[i + 1], 15));
    }
    // Element 3 would need the word after the end of z, which is the first word of this result, so
    // it has to follow the loop.
    result.e[3] = sm3_p1(x.e[3] ^ y.e[3] ^ std::rotl(result.e[0], 15));
    result.store(d, desc);
}

void helper_crypto_sm3partw2(void* d, const void* n, const void* m, SimdDesc desc) {
    const Words x = Words::load(d), y = Words::load(n), z = Words::load(m);
    Words result;
    uint32_t first = 0;
    for (int i = 0; i < 4; i++) {
        const uint32_t t = y.e[i] ^ std::rotl(z.e[i], 7);
        // The first t is kept for the correction after the loop.
        first = i == 0 ? t : first;
        result.e[i] = x.e[i] ^ t;
    }
    // helper_crypto_sm3partw1 built element 3 from a first word that still lacked this t. Since
    // sm3_p1 is linear over XOR, adding the permuted t alone makes up for it.
    result.e[3] ^= sm3_p1(std::rotl(first, 15));
    result.store(d, desc);
}

void helper_crypto_sm4e(void* d, const void* n, SimdDesc desc) {
    // The state is in d and the four round keys in n.
    sm4_rounds(Words::load(d), Words::load(n), [](uint32_t b) {
        return b ^ std::rotl(b, 2) ^ std::rotl(b, 10) ^ std::rotl(b, 18) ^ std::rotl(b, 24);
    }).store(d, desc);
}

void helper_crypto_sm4ekey(void* d, const void* n, const void* m, SimdDesc desc) {
    // Here the state is the previous keys in n and m holds the constants; d is only written. The
    // shorter linear step is what sets the key schedule apart from encryption.
    sm4_rounds(Words::load(n), Words::load(m), [](uint32_t b) {
        return b ^ std::rotl(b, 13) ^ std::rotl(b, 23);
    }).store(d, desc);
}

void helper_crypto_rax1(void* d, const void* n, const void* m, SimdDesc desc) {
    const Doublewords x = Doublewords::load(n), y = Doublewords::load(m);
    // The rotation stays within each 64-bit element: a y element with only bit 63 set contributes
    // 1.
    const Doublewords result{{x.e[0] ^ std::rotl(y.e[0], 1), x.e[1] ^ std::rotl(y.e[1], 1)}};
    result.store(d, desc);
}

}  // namespace zova
