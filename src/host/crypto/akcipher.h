// Asymmetric ciphers: the interface for RSA behind per-context tables (this build has no implementation,
// so no context is ever made), RSA keys in DER form, and their export as PKCS#8.

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "schema/crypto.h"

namespace zova {

struct Error;
struct ZCryptoAkCipher;

struct ZCryptoAkCipherDriver {
    int (*encrypt)(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, void* out, size_t out_len, Error** errp);
    int (*decrypt)(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, void* out, size_t out_len, Error** errp);
    int (*sign)(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, void* out, size_t out_len, Error** errp);
    int (*verify)(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, const void* in2, size_t in2_len,
                  Error** errp);
    void (*free)(ZCryptoAkCipher* akcipher);
};

struct ZCryptoAkCipher {
    ZCryptoAkCipherAlgorithm alg;
    ZCryptoAkCipherKeyType type;
    int max_plaintext_len;
    int max_ciphertext_len;
    int max_signature_len;
    int max_dgst_len;
    const ZCryptoAkCipherDriver* driver;
};

bool zcrypto_akcipher_supports(const ZCryptoAkCipherOptions& opts);
/// Null, with no error, in this build.
ZCryptoAkCipher* zcrypto_akcipher_new(const ZCryptoAkCipherOptions& opts, ZCryptoAkCipherKeyType type,
                                      const uint8_t* key, size_t keylen, Error** errp);
int zcrypto_akcipher_encrypt(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, void* out, size_t out_len,
                             Error** errp);
int zcrypto_akcipher_decrypt(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, void* out, size_t out_len,
                             Error** errp);
int zcrypto_akcipher_sign(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, void* out, size_t out_len,
                          Error** errp);
int zcrypto_akcipher_verify(ZCryptoAkCipher* akcipher, const void* in, size_t in_len, const void* in2, size_t in2_len,
                            Error** errp);
int zcrypto_akcipher_max_plaintext_len(const ZCryptoAkCipher* akcipher);
int zcrypto_akcipher_max_ciphertext_len(const ZCryptoAkCipher* akcipher);
int zcrypto_akcipher_max_signature_len(const ZCryptoAkCipher* akcipher);
int zcrypto_akcipher_max_dgst_len(const ZCryptoAkCipher* akcipher);
void zcrypto_akcipher_free(ZCryptoAkCipher* akcipher);
/// A private key wrapped into a PKCS#8 PrivateKeyInfo.
int zcrypto_akcipher_export_p8info(const ZCryptoAkCipherOptions& opts, const uint8_t* key, size_t keylen,
                                   std::vector<uint8_t>* dst, Error** errp);

/// The content octets of each INTEGER, as stored.
struct ZCryptoAkCipherRSAKey {
    std::vector<uint8_t> n, e, d, p, q, dp, dq, u;
};

/// Null on failure.
ZCryptoAkCipherRSAKey* zcrypto_akcipher_rsakey_parse(ZCryptoAkCipherKeyType type, const uint8_t* key, size_t keylen,
                                                     Error** errp);
void zcrypto_akcipher_rsakey_free(ZCryptoAkCipherRSAKey* key);

}  // namespace zova
