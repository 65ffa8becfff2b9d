// The run-time helpers of the A64 cryptographic instructions: AES, SHA-1, SHA-256, SHA-512, SHA-3, SM3 and SM4.
//
// Each works on the 16 bytes of its registers, as the vector helpers do (jit/tcg/simd_desc.h), reads the
// destination where the instruction does, and zeroes the destination above the operation.

#pragma once

#include "jit/tcg/helper.h"
#include "jit/tcg/simd_desc.h"

namespace zova {

/// In the data of the AES helpers: the decrypting form.
constexpr int32_t CRYPTO_AES_DECRYPT = 1;

// clang-format off
/// AESE and AESD: the round's substitution and row shift of the state in d, after adding the round key in n.
ZOVA_HELPER(crypto_aese, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, SimdDesc desc));
/// AESMC and AESIMC: the column mixing of n.
ZOVA_HELPER(crypto_aesmc, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, SimdDesc desc));

/// SHA1C, SHA1P and SHA1M by the data 0, 1 and 2: four rounds of the hash in d, with e in n and the words in m.
ZOVA_HELPER(crypto_sha1_rounds, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));
ZOVA_HELPER(crypto_sha1h, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, SimdDesc desc));
ZOVA_HELPER(crypto_sha1su0, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));
ZOVA_HELPER(crypto_sha1su1, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, SimdDesc desc));

ZOVA_HELPER(crypto_sha256h, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));
ZOVA_HELPER(crypto_sha256h2, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));
ZOVA_HELPER(crypto_sha256su0, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, SimdDesc desc));
ZOVA_HELPER(crypto_sha256su1, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));

ZOVA_HELPER(crypto_sha512h, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));
ZOVA_HELPER(crypto_sha512h2, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));
ZOVA_HELPER(crypto_sha512su0, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, SimdDesc desc));
ZOVA_HELPER(crypto_sha512su1, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));

/// SM3SS1: the first intermediate of the round, from the fourth words of n, m and a.
ZOVA_HELPER(crypto_sm3ss1, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, const void* a, SimdDesc desc));
/// SM3TT1A, SM3TT1B, SM3TT2A and SM3TT2B by the data's bits 0-1; bits 2-3 are the element of m.
ZOVA_HELPER(crypto_sm3tt, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));
ZOVA_HELPER(crypto_sm3partw1, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));
ZOVA_HELPER(crypto_sm3partw2, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));
/// SM4E: four rounds on the block in d with the round keys in n. SM4EKEY: four round keys after those in n, with the
/// constants in m.
ZOVA_HELPER(crypto_sm4e, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, SimdDesc desc));
ZOVA_HELPER(crypto_sm4ekey, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));

/// RAX1: n XOR (m rotated left by one), in each doubleword.
ZOVA_HELPER(crypto_rax1, TCG_CALL_NO_READ_GLOBALS, void, (void* d, const void* n, const void* m, SimdDesc desc));
// clang-format on

}  // namespace zova
