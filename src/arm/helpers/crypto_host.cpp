// The cryptographic operations of the A64 instructions on the host's AES, carry-less multiply and SHA
// instructions, and their portable forms.

#include "arm/helpers/crypto_host.h"

#include <cpuid.h>
#include <immintrin.h>
#include <bit>
#include <cstring>

namespace zova {
namespace {

// Eight bytes at once, each an element of GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.

constexpr uint64_t EACH_BYTE = 0x0101010101010101;

constexpr uint64_t gf_double(uint64_t v) { return ((v & 0x7f7f7f7f7f7f7f7f) << 1) ^ (((v >> 7) & EACH_BYTE) * 0x1b); }

constexpr uint64_t gf_multiply(uint64_t a, uint64_t b) {
    uint64_t product = 0;
    for (int i = 0; i < 8; i++) {
        product ^= a & (((b >> i) & EACH_BYTE) * 0xff);
        a = gf_double(a);
    }
    return product;
}

/// x^254, which is the inverse of x, and 0 for 0.
constexpr uint64_t gf_inverse(uint64_t x) {
    const uint64_t x2 = gf_multiply(x, x);
    const uint64_t x3 = gf_multiply(x2, x);
    const uint64_t x6 = gf_multiply(x3, x3);
    const uint64_t x12 = gf_multiply(x6, x6);
    uint64_t x240 = gf_multiply(x12, x3);
    for (int i = 0; i < 4; i++) {
        x240 = gf_multiply(x240, x240);
    }
    return gf_multiply(gf_multiply(x240, x12), x2);
}

/// Each byte turned left by k bits.
constexpr uint64_t rotate_bytes(uint64_t v, int k) {
    const uint64_t low = ((1u << k) - 1) * EACH_BYTE;
    return ((v << k) & ~low) | ((v >> (8 - k)) & low);
}

constexpr uint64_t substitute(uint64_t v) {
    const uint64_t b = gf_inverse(v);
    return b ^ rotate_bytes(b, 1) ^ rotate_bytes(b, 2) ^ rotate_bytes(b, 3) ^ rotate_bytes(b, 4) ^ 0x63 * EACH_BYTE;
}

constexpr uint64_t inverse_substitute(uint64_t v) {
    return gf_inverse(rotate_bytes(v, 1) ^ rotate_bytes(v, 3) ^ rotate_bytes(v, 6) ^ 0x05 * EACH_BYTE);
}

/// Within each 32-bit column, byte r takes byte r + k / 8.
constexpr uint64_t rotate_columns(uint64_t v, int k) {
    const uint64_t keep = (0xffffffffu >> k) * 0x0000000100000001;
    return ((v >> k) & keep) | ((v << (32 - k)) & ~keep);
}

constexpr uint64_t mix_columns(uint64_t a) {
    const uint64_t a1 = rotate_columns(a, 8);
    return gf_double(a ^ a1) ^ a1 ^ rotate_columns(a, 16) ^ rotate_columns(a, 24);
}

constexpr uint64_t inverse_mix_columns(uint64_t a) {
    // The inverse is the mixing after adding 4(a[r] ^ a[r + 2]) to each byte a[r].
    return mix_columns(a ^ gf_double(gf_double(a ^ rotate_columns(a, 16))));
}

constexpr uint32_t sum0(uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
constexpr uint32_t sum1(uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
constexpr uint32_t sigma0(uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
constexpr uint32_t sigma1(uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }

}  // namespace

CryptoHostPaths crypto_host_probe() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    CryptoHostPaths paths;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        return paths;
    }
    const bool sse41 = ecx & bit_SSE4_1, ssse3 = ecx & bit_SSSE3;
    paths.aes = sse41 && (ecx & bit_AES);
    paths.clmul = sse41 && (ecx & bit_PCLMUL);
    unsigned ebx7 = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx7, &ecx, &edx)) {
        paths.sha256 = sse41 && ssse3 && (ebx7 & bit_SHA);
    }
    return paths;
}

CryptoHostPaths crypto_host_paths = crypto_host_probe();

namespace crypto_host {

// The host's instructions. Their state layout is the architecture's: byte 4c + r is row r of column c.

[[gnu::target("aes,sse4.1")]] void aes_round(uint8_t out[16], const uint8_t state[16], const uint8_t key[16],
                                             bool decrypt) {
    const __m128i added = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(key)));
    // The last round has no column mixing; its round key is added after, and here is zero.
    const __m128i zero = _mm_setzero_si128();
    const __m128i result = decrypt ? _mm_aesdeclast_si128(added, zero) : _mm_aesenclast_si128(added, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), result);
}

[[gnu::target("aes,sse4.1")]] void aes_mix(uint8_t out[16], const uint8_t state[16], bool inverse) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    const __m128i zero = _mm_setzero_si128();
    // A full round is substitution, row shift and mixing: undoing the first two leaves the mixing alone.
    const __m128i result = inverse ? _mm_aesimc_si128(in) : _mm_aesenc_si128(_mm_aesdeclast_si128(in, zero), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), result);
}

[[gnu::target("pclmul,sse4.1")]] Clmul128 clmul64(uint64_t x, uint64_t y) {
    const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(x)), _mm_cvtsi64_si128(int64_t(y)), 0);
    return {uint64_t(_mm_cvtsi128_si64(product)), uint64_t(_mm_extract_epi64(product, 1))};
}

[[gnu::target("sha,sse4.1")]] void sha256_rounds(uint32_t x[4], uint32_t y[4], const uint32_t w[4]) {
    // The host keeps the state as A, B, E, F and C, D, G, H, from the highest word down, and does two rounds at a
    // time with the low two words of its third operand.
    constexpr int REVERSE = 0x1b;
    const __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
    const __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    const __m128i abef = _mm_shuffle_epi32(_mm_unpacklo_epi64(abcd, efgh), REVERSE);
    const __m128i cdgh = _mm_shuffle_epi32(_mm_unpackhi_epi64(abcd, efgh), REVERSE);
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    const __m128i half = _mm_sha256rnds2_epu32(cdgh, abef, words);
    // After two rounds C, D, G and H are the A, B, E and F of the two before.
    const __m128i whole = _mm_sha256rnds2_epu32(abef, half, _mm_unpackhi_epi64(words, words));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(x), _mm_shuffle_epi32(_mm_unpackhi_epi64(half, whole), REVERSE));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm_shuffle_epi32(_mm_unpacklo_epi64(half, whole), REVERSE));
}

[[gnu::target("sha,sse4.1")]] void sha256_schedule0(uint32_t out[4], const uint32_t x[4], const uint32_t y[4]) {
    const __m128i result = _mm_sha256msg1_epu32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), result);
}

[[gnu::target("sha,ssse3,sse4.1")]] void sha256_schedule1(uint32_t out[4], const uint32_t x[4], const uint32_t y[4],
                                                          const uint32_t z[4]) {
    const __m128i zv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z));
    // x plus the words y[1], y[2], y[3] and z[0]; the host adds the sigma1 terms.
    const __m128i partial = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x)),
                                          _mm_alignr_epi8(zv, _mm_loadu_si128(reinterpret_cast<const __m128i*>(y)), 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_sha256msg2_epu32(partial, zv));
}

}  // namespace crypto_host

namespace crypto_portable {

void aes_round(uint8_t out[16], const uint8_t state[16], const uint8_t key[16], bool decrypt) {
    uint64_t half[2], round_key[2];
    std::memcpy(half, state, 16);
    std::memcpy(round_key, key, 16);
    for (int i = 0; i < 2; i++) {
        half[i] ^= round_key[i];
        half[i] = decrypt ? inverse_substitute(half[i]) : substitute(half[i]);
    }
    uint8_t substituted[16];
    std::memcpy(substituted, half, 16);
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            // The row shift moves row r left by r columns; its inverse moves it right.
            const int from = decrypt ? (c - r + 4) % 4 : (c + r) % 4;
            out[4 * c + r] = substituted[4 * from + r];
        }
    }
}

void aes_mix(uint8_t out[16], const uint8_t state[16], bool inverse) {
    uint64_t half[2];
    std::memcpy(half, state, 16);
    for (uint64_t& columns : half) {
        columns = inverse ? inverse_mix_columns(columns) : mix_columns(columns);
    }
    std::memcpy(out, half, 16);
}

Clmul128 clmul64(uint64_t x, uint64_t y) {
    Clmul128 product{x & -(y & 1), 0};
    for (int i = 1; i < 64; i++) {
        const uint64_t take = -((y >> i) & 1);
        product.low ^= (x << i) & take;
        product.high ^= (x >> (64 - i)) & take;
    }
    return product;
}

void sha256_rounds(uint32_t x[4], uint32_t y[4], const uint32_t w[4]) {
    uint32_t a = x[0], b = x[1], c = x[2], d = x[3], e = y[0], f = y[1], g = y[2], h = y[3];
    for (int i = 0; i < 4; i++) {
        const uint32_t t = h + sum1(e) + ((e & f) ^ (~e & g)) + w[i];
        const uint32_t next_a = t + sum0(a) + ((a & b) ^ (a & c) ^ (b & c));
        h = g, g = f, f = e, e = d + t;
        d = c, c = b, b = a, a = next_a;
    }
    x[0] = a, x[1] = b, x[2] = c, x[3] = d;
    y[0] = e, y[1] = f, y[2] = g, y[3] = h;
}

void sha256_schedule0(uint32_t out[4], const uint32_t x[4], const uint32_t y[4]) {
    const uint32_t next[4] = {x[1], x[2], x[3], y[0]};
    for (int i = 0; i < 4; i++) {
        out[i] = x[i] + sigma0(next[i]);
    }
}

void sha256_schedule1(uint32_t out[4], const uint32_t x[4], const uint32_t y[4], const uint32_t z[4]) {
    const uint32_t t[4] = {y[1], y[2], y[3], z[0]};
    const uint32_t r0 = sigma1(z[2]) + x[0] + t[0];
    const uint32_t r1 = sigma1(z[3]) + x[1] + t[1];
    out[2] = sigma1(r0) + x[2] + t[2];
    out[3] = sigma1(r1) + x[3] + t[3];
    out[0] = r0, out[1] = r1;
}

}  // namespace crypto_portable

}  // namespace zova
