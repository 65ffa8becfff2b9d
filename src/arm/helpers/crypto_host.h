// AES rounds, carry-less multiplication and SHA-256 rounds on the host's own instructions where it has them, and
// in portable code of the same results otherwise.
//
// Every operation has both forms, and they agree bit for bit; which one runs is chosen from CPUID once, at
// start-up. The portable AES uses no tables, so that its timing does not depend on the data.

#pragma once

#include <cstdint>

namespace zova {

/// Which operations run on the host's instructions.
struct CryptoHostPaths {
    bool aes = false;
    bool clmul = false;
    bool sha256 = false;
};

/// What this host has, by CPUID.
CryptoHostPaths crypto_host_probe();

/// The paths in use: those that the host has. Tests may turn them off, or back on where the probe allows it.
extern CryptoHostPaths crypto_host_paths;

/// The 128-bit carry-less product of two doublewords.
struct Clmul128 {
    uint64_t low, high;
};

namespace crypto_portable {
// Each form of the operations below; the portable ones run anywhere, the host's only where the probe found them.
void aes_round(uint8_t out[16], const uint8_t state[16], const uint8_t key[16], bool decrypt);
void aes_mix(uint8_t out[16], const uint8_t state[16], bool inverse);
Clmul128 clmul64(uint64_t x, uint64_t y);
void sha256_rounds(uint32_t x[4], uint32_t y[4], const uint32_t w[4]);
void sha256_schedule0(uint32_t out[4], const uint32_t x[4], const uint32_t y[4]);
void sha256_schedule1(uint32_t out[4], const uint32_t x[4], const uint32_t y[4], const uint32_t z[4]);
}  // namespace crypto_portable

namespace crypto_host {
[[gnu::target("aes,sse4.1")]] void aes_round(uint8_t out[16], const uint8_t state[16], const uint8_t key[16],
                                             bool decrypt);
[[gnu::target("aes,sse4.1")]] void aes_mix(uint8_t out[16], const uint8_t state[16], bool inverse);
[[gnu::target("pclmul,sse4.1")]] Clmul128 clmul64(uint64_t x, uint64_t y);
[[gnu::target("sha,sse4.1")]] void sha256_rounds(uint32_t x[4], uint32_t y[4], const uint32_t w[4]);
[[gnu::target("sha,sse4.1")]] void sha256_schedule0(uint32_t out[4], const uint32_t x[4], const uint32_t y[4]);
[[gnu::target("sha,ssse3,sse4.1")]] void sha256_schedule1(uint32_t out[4], const uint32_t x[4], const uint32_t y[4],
                                                          const uint32_t z[4]);
}  // namespace crypto_host

/// AESE (or, decrypting, AESD) of 16 bytes: the state in `state` with the round key `key` added, then the
/// substitution and row shift. Byte 4c + r is row r of column c. `out` may be an input, here and below.
inline void crypto_aes_round(uint8_t out[16], const uint8_t state[16], const uint8_t key[16], bool decrypt) {
    crypto_host_paths.aes ? crypto_host::aes_round(out, state, key, decrypt)
                          : crypto_portable::aes_round(out, state, key, decrypt);
}

/// AESMC (or, inverse, AESIMC): the mixing of each column.
inline void crypto_aes_mix(uint8_t out[16], const uint8_t state[16], bool inverse) {
    crypto_host_paths.aes ? crypto_host::aes_mix(out, state, inverse) : crypto_portable::aes_mix(out, state, inverse);
}

inline Clmul128 crypto_clmul64(uint64_t x, uint64_t y) {
    return crypto_host_paths.clmul ? crypto_host::clmul64(x, y) : crypto_portable::clmul64(x, y);
}

/// Four rounds of SHA-256 with the words plus constants in `w`, on the state's halves x (a to d) and y (e to h),
/// which become the halves after the rounds.
inline void crypto_sha256_rounds(uint32_t x[4], uint32_t y[4], const uint32_t w[4]) {
    crypto_host_paths.sha256 ? crypto_host::sha256_rounds(x, y, w) : crypto_portable::sha256_rounds(x, y, w);
}

/// SHA256SU0 and SHA256SU1 of the message schedule, in the registers' words.
inline void crypto_sha256_schedule0(uint32_t out[4], const uint32_t x[4], const uint32_t y[4]) {
    crypto_host_paths.sha256 ? crypto_host::sha256_schedule0(out, x, y) : crypto_portable::sha256_schedule0(out, x, y);
}

inline void crypto_sha256_schedule1(uint32_t out[4], const uint32_t x[4], const uint32_t y[4], const uint32_t z[4]) {
    crypto_host_paths.sha256 ? crypto_host::sha256_schedule1(out, x, y, z)
                             : crypto_portable::sha256_schedule1(out, x, y, z);
}

}  // namespace zova
