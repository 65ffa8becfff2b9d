// The AES, carry-less multiply and SHA-256 operations on the host's instructions and in portable code: each form
// against the published answers (FIPS 197, FIPS 180-4) and products worked by hand, and the two forms against
// each other over random inputs.

#include "arm/helpers/crypto_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "arm/helpers/crypto.h"
#include "base/util/aes.h"

namespace zova {
namespace {

// Checks the AES, carry-less multiply and SHA-256 operations in both of their forms. The form is
// picked by crypto_host_paths, a global that the fixture sets before a test body runs, so the
// bodies make the same calls whichever form is in use. Known answers check a form by itself. The
// last test works without the fixture: it turns the host's forms on and calls crypto_portable
// directly for the other side of the comparison.
constexpr SimdDesc DESC = simd_desc(16, 16, 0);
// The first two numbers are the bytes to work on and the size of the whole register; the third is
// data for the operation, which here selects the inverse AES steps.
constexpr SimdDesc INVERSE = simd_desc(16, 16, CRYPTO_AES_DECRYPT);

struct Q {
    uint32_t w[4];
};

std::string hex(const void* data, size_t size) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(digits, sizeof(digits), "%02x", static_cast<const uint8_t*>(data)[i]);
        text += digits;
    }
    return text;
}

/// Runs each test once on the portable forms and once on the host's instructions, where the host has them.
class CryptoPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // Saved before the possible skip, because GoogleTest calls TearDown even when SetUp skips,
        // and TearDown would then restore an unset value.
        saved_ = crypto_host_paths;
        if (GetParam()) {
            crypto_host_paths = crypto_host_probe();
            if (!crypto_host_paths.aes && !crypto_host_paths.clmul && !crypto_host_paths.sha256) {
                GTEST_SKIP() << "the host has none of the instructions";
            }
        } else {
            crypto_host_paths = {};
        }
    }
    void TearDown() override { crypto_host_paths = saved_; }

private:
    CryptoHostPaths saved_;
};

INSTANTIATE_TEST_SUITE_P(Forms, CryptoPaths, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Host" : "Portable"; });

TEST_P(CryptoPaths, AesSubstitutesEveryByteAsTheTablesDo) {
    // With all sixteen bytes the same, the row shift leaves the state as it is.
    const uint8_t zero[16] = {};
    // The zero key makes the XOR a no-op too, so only the byte substitution is left of the round
    // and one position is enough to compare. For v = 0 the forward round has to give 0x63.
    for (int v = 0; v < 256; v++) {
        uint8_t state[16], out[16];
        std::memset(state, v, 16);
        crypto_aes_round(out, state, zero, false);
        ASSERT_EQ(out[5], aes_sbox[v]) << v;
        crypto_aes_round(out, state, zero, true);
        ASSERT_EQ(out[10], aes_inverse_sbox[v]) << v;
    }
}

TEST_P(CryptoPaths, AesRoundsGiveTheStandardCiphertextAndBack) {
    uint8_t key[16], plain[16];
    for (int i = 0; i < 16; i++) {
        key[i] = i;
        plain[i] = 0x11 * i;
    }
    AesKeySchedule encrypt, decrypt;
    aes_set_encrypt_key(key, 128, &encrypt);
    aes_set_decrypt_key(key, 128, &decrypt);
    auto round_key = [](const AesKeySchedule& schedule, int round) {
        Q k;
        for (int i = 0; i < 4; i++) {
            // The schedule keeps a word's first byte highest and the register keeps it lowest. Ten
            // rounds take eleven keys, so the index runs up to 4 * 10 + 3 = 43.
            k.w[i] = __builtin_bswap32(schedule.round_keys[4 * round + i]);
        }
        return k;
    };
    // AESE XORs the key in before it substitutes and shifts, so keys 0 to 9 go through the loop
    // and key 10 is left for a plain XOR. The tenth round has no column mixing. The same loop can
    // decrypt because the decrypt schedule starts with the last encryption key and has its keys 1
    // to 9 already put through the inverse mixing.
    auto cipher = [&](Q state, const AesKeySchedule& schedule, SimdDesc desc) {
        for (int round = 0; round < 10; round++) {
            Q k = round_key(schedule, round);
            helper_crypto_aese(&state, &k, desc);
            if (round < 9) {
                helper_crypto_aesmc(&state, &state, desc);
            }
        }
        const Q last = round_key(schedule, 10);
        for (int i = 0; i < 4; i++) {
            state.w[i] ^= last.w[i];
        }
        return state;
    };
    Q state;
    std::memcpy(&state, plain, 16);
    state = cipher(state, encrypt, DESC);
    EXPECT_EQ(hex(&state, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    state = cipher(state, decrypt, INVERSE);
    EXPECT_EQ(hex(&state, 16), hex(plain, 16));
}

TEST_P(CryptoPaths, ColumnMixingMatchesTheMixingOfOneColumn) {
    std::mt19937_64 random(1);
    for (int trial = 0; trial < 2000; trial++) {
        uint32_t in[4], out[4], inverse_out[4];
        for (uint32_t& word : in) {
            word = uint32_t(random());
        }
        crypto_aes_mix(reinterpret_cast<uint8_t*>(out), reinterpret_cast<const uint8_t*>(in), false);
        crypto_aes_mix(reinterpret_cast<uint8_t*>(inverse_out), reinterpret_cast<const uint8_t*>(in), true);
        for (int c = 0; c < 4; c++) {
            // The lowest byte of a column in a register is its first, which the reference holds highest.
            ASSERT_EQ(out[c], __builtin_bswap32(aes_mix_column(__builtin_bswap32(in[c]))));
            ASSERT_EQ(inverse_out[c], __builtin_bswap32(aes_inverse_mix_column(__builtin_bswap32(in[c]))));
        }
    }
}

TEST_P(CryptoPaths, CarrylessProductsWorkedByHand) {
    struct Case {
        uint64_t x, y, high, low;
    };
    // The high half holds x^64 and up. Addition is XOR, so equal terms cancel: in the fifth case
    // the two x^63 cross terms vanish and x^126 + 1 remains, where x^126 is bit 62 of the high
    // half. In the last case 0x100 is x^8, which shifts 0x1b left by eight.
    const Case cases[] = {
        {0, 0xffffffffffffffff, 0, 0},
        {3, 3, 0, 5},                                                     // (x + 1)^2 = x^2 + 1
        {3, 7, 0, 9},                                                     // (x + 1)(x^2 + x + 1) = x^3 + 1
        {0xffffffffffffffff, 3, 1, 1},                                    // (x^63 + ... + 1)(x + 1) = x^64 + 1
        {0x8000000000000001, 0x8000000000000001, 0x4000000000000000, 1},  // x^126 + 1
        {0x8000000000000000, 0x8000000000000000, 0x4000000000000000, 0},
        {0x1b, 0x100, 0, 0x1b00},
    };
    for (const Case& c : cases) {
        const Clmul128 p = crypto_clmul64(c.x, c.y);
        EXPECT_EQ(p.high, c.high) << std::hex << c.x << " " << c.y;
        EXPECT_EQ(p.low, c.low) << std::hex << c.x << " " << c.y;
        const Clmul128 swapped = crypto_clmul64(c.y, c.x);
        EXPECT_EQ(swapped.high, c.high);
        EXPECT_EQ(swapped.low, c.low);
    }
}

// Keeps the first 32 bits after the point, cut off and not rounded: the square root of 2 is
// 1.41421356, and 0.41421356 * 2^32 gives 0x6a09e667. The power 1.0 / 3 is rounded to a double,
// which moves even the cube root of 311, the 64th prime, by less than 1e-15, far below 2^-32.
uint32_t root_fraction(int prime, double power) {
    const long double root = std::pow(static_cast<long double>(prime), static_cast<long double>(power));
    return uint32_t((root - std::floor(root)) * 4294967296.0L);
}

/// SHA-256 of one padded block by the instructions' helpers, as the digest's hexadecimal text.
std::string sha256_block(const std::string& message) {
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
    // One block must also hold the 0x80 byte and eight bytes of length, so a message may have at
    // most 55 bytes. The length is big-endian and in bits: 55 bytes make 440, or 0x1b8, which
    // needs both of the last two bytes.
    uint8_t bytes[64] = {};
    std::memcpy(bytes, message.data(), message.size());
    bytes[message.size()] = 0x80;
    bytes[63] = uint8_t(message.size() * 8);
    bytes[62] = uint8_t(message.size() * 8 >> 8);
    Q w[16];
    for (int i = 0; i < 16; i++) {
        uint32_t word;
        std::memcpy(&word, bytes + 4 * i, 4);
        w[i / 4].w[i % 4] = __builtin_bswap32(word);
    }
    for (int i = 4; i < 16; i++) {
        // The helpers update their first operand, so the words from sixteen back are copied to
        // keep w[i - 4] whole. su0 brings in the words fifteen back, su1 those seven and two back.
        // For i = 4 this makes words 16 to 19, the first of them from words 0, 1, 9 and 14.
        w[i] = w[i - 4];
        helper_crypto_sha256su0(&w[i], &w[i - 3], DESC);
        helper_crypto_sha256su1(&w[i], &w[i - 2], &w[i - 1], DESC);
    }
    uint32_t h[8];
    for (int i = 0; i < 8; i++) {
        h[i] = root_fraction(primes[i], 0.5);
    }
    Q abcd{{h[0], h[1], h[2], h[3]}}, efgh{{h[4], h[5], h[6], h[7]}};
    for (int i = 0; i < 16; i++) {
        Q wk;
        for (int j = 0; j < 4; j++) {
            wk.w[j] = w[i].w[j] + root_fraction(primes[4 * i + j], 1.0 / 3);
        }
        // The first helper puts four rounds' result into abcd, but the second needs abcd from
        // before them. The order matters as well, since the first reads efgh before the second
        // replaces it.
        Q saved = abcd;
        helper_crypto_sha256h(&abcd, &efgh, &wk, DESC);
        helper_crypto_sha256h2(&efgh, &saved, &wk, DESC);
    }
    std::string text;
    char digits[9];
    for (int i = 0; i < 8; i++) {
        snprintf(digits, sizeof(digits), "%08x", h[i] + (i < 4 ? abcd.w[i] : efgh.w[i - 4]));
        text += digits;
    }
    return text;
}

TEST_P(CryptoPaths, Sha256OfTheStandardMessages) {
    EXPECT_EQ(sha256_block("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_block(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_P(CryptoPaths, DestinationsAreZeroedUpToTheMaximumSizeAndNoFurther) {
    // A result of sixteen bytes in a register of 48: bytes 16 to 47 must be cleared, and 48 to 63
    // of the buffer must keep their pattern. Neither fill pattern is zero, so a byte left
    // uncleared shows.
    constexpr SimdDesc LONG = simd_desc(16, 48, 0);
    const std::function<void(uint8_t*, const uint8_t*)> helpers[] = {
        [](uint8_t* d, const uint8_t* n) { helper_crypto_aese(d, n, LONG); },
        [](uint8_t* d, const uint8_t* n) { helper_crypto_aesmc(d, n, LONG); },
        [](uint8_t* d, const uint8_t* n) { helper_crypto_sha256h(d, n, n, LONG); },
        [](uint8_t* d, const uint8_t* n) { helper_crypto_sha256su0(d, n, LONG); },
    };
    for (const auto& helper : helpers) {
        uint8_t d[64], n[16];
        std::memset(d, 0xa5, sizeof(d));
        std::memset(n, 0x3c, sizeof(n));
        helper(d, n);
        for (int i = 16; i < 64; i++) {
            ASSERT_EQ(d[i], i < 48 ? 0 : 0xa5) << i;
        }
    }
}

/// The host's instructions against the portable forms, on the same random inputs.
TEST(CryptoHostForms, AgreeWithThePortableFormsOnRandomInputs) {
    const CryptoHostPaths saved = crypto_host_paths, host = crypto_host_probe();
    if (!host.aes && !host.clmul && !host.sha256) {
        GTEST_SKIP() << "the host has none of the instructions";
    }
    crypto_host_paths = host;
    std::mt19937_64 random(59);
    auto fill = [&](auto& words) {
        for (auto& word : words) {
            // The unary plus gives a value instead of a reference, so decltype names the plain
            // word type and the cast keeps the low bits of the random number.
            word = decltype(+word)(random());
        }
    };
    for (int trial = 0; trial < 20000; trial++) {
        uint64_t a[2], b[2];
        fill(a);
        fill(b);
        const auto* state = reinterpret_cast<const uint8_t*>(a);
        const auto* key = reinterpret_cast<const uint8_t*>(b);
        if (host.aes) {
            for (const bool inverse : {false, true}) {
                uint8_t fast[16], slow[16];
                crypto_aes_round(fast, state, key, inverse);
                crypto_portable::aes_round(slow, state, key, inverse);
                ASSERT_EQ(hex(fast, 16), hex(slow, 16)) << "round " << inverse;
                crypto_aes_mix(fast, state, inverse);
                crypto_portable::aes_mix(slow, state, inverse);
                ASSERT_EQ(hex(fast, 16), hex(slow, 16)) << "mix " << inverse;
            }
        }
        if (host.clmul) {
            const Clmul128 fast = crypto_clmul64(a[0], b[1]), slow = crypto_portable::clmul64(a[0], b[1]);
            ASSERT_EQ(fast.low, slow.low);
            ASSERT_EQ(fast.high, slow.high);
        }
        if (host.sha256) {
            uint32_t x[4], y[4], z[4], x2[4], y2[4], fast[4], slow[4];
            fill(x);
            fill(y);
            fill(z);
            // The rounds update their first two arguments in place, so the second form needs its
            // own copies. Afterwards x and y, just found equal to them, feed both schedules.
            std::memcpy(x2, x, 16);
            std::memcpy(y2, y, 16);
            crypto_sha256_rounds(x, y, z);
            crypto_portable::sha256_rounds(x2, y2, z);
            ASSERT_EQ(hex(x, 16) + hex(y, 16), hex(x2, 16) + hex(y2, 16));
            crypto_sha256_schedule0(fast, x, y);
            crypto_portable::sha256_schedule0(slow, x, y);
            ASSERT_EQ(hex(fast, 16), hex(slow, 16));
            crypto_sha256_schedule1(fast, x, y, z);
            crypto_portable::sha256_schedule1(slow, x, y, z);
            ASSERT_EQ(hex(fast, 16), hex(slow, 16));
        }
    }
    crypto_host_paths = saved;
}

}  // namespace
}  // namespace zova
