// Symmetric ciphers, digests, keyed digests and password-based key derivation, chosen by schema
// enumeration value. This build has a built-in AES in ECB and CBC mode, the digests that GLib offers,
// and no PBKDF2.
//
// A cipher or HMAC context is used by one thread at a time. Key material is zeroed before it is freed.

#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "schema/crypto_fwd.h"

namespace zova {

struct Error;
struct ZCryptoCipher;
struct ZCryptoHmac;

bool zcrypto_cipher_supports(ZCryptoCipherAlgorithm alg, ZCryptoCipherMode mode);
size_t zcrypto_cipher_get_block_len(ZCryptoCipherAlgorithm alg);
size_t zcrypto_cipher_get_key_len(ZCryptoCipherAlgorithm alg);
size_t zcrypto_cipher_get_iv_len(ZCryptoCipherAlgorithm alg, ZCryptoCipherMode mode);
ZCryptoCipher* zcrypto_cipher_new(ZCryptoCipherAlgorithm alg, ZCryptoCipherMode mode, const uint8_t* key, size_t nkey,
                                  Error** errp);
/// `in` and `out` may be the same buffer. CBC goes on from where the previous call stopped.
int zcrypto_cipher_encrypt(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp);
int zcrypto_cipher_decrypt(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp);
int zcrypto_cipher_setiv(ZCryptoCipher* cipher, const uint8_t* iv, size_t niv, Error** errp);
void zcrypto_cipher_free(ZCryptoCipher* cipher);
struct ZCryptoCipherDeleter {
    void operator()(ZCryptoCipher* cipher) const { zcrypto_cipher_free(cipher); }
};
/// The one owner of a cipher.
using ZCryptoCipherPtr = std::unique_ptr<ZCryptoCipher, ZCryptoCipherDeleter>;
ZCryptoCipherAlgorithm zcrypto_cipher_get_alg(const ZCryptoCipher* cipher);
ZCryptoCipherMode zcrypto_cipher_get_mode(const ZCryptoCipher* cipher);

bool zcrypto_hash_supports(ZCryptoHashAlgorithm alg);
size_t zcrypto_hash_digest_len(ZCryptoHashAlgorithm alg);
/// With `*resultlen` 0 a buffer is made; otherwise it must be exactly the digest's length.
int zcrypto_hash_bytesv(ZCryptoHashAlgorithm alg, const iovec* iov, size_t niov, std::vector<uint8_t>* result,
                        Error** errp);
int zcrypto_hash_bytes(ZCryptoHashAlgorithm alg, const void* buf, size_t len, std::vector<uint8_t>* result,
                       Error** errp);
/// Lower-case hexadecimal.
int zcrypto_hash_digestv(ZCryptoHashAlgorithm alg, const iovec* iov, size_t niov, std::string* digest, Error** errp);
int zcrypto_hash_digest(ZCryptoHashAlgorithm alg, const void* buf, size_t len, std::string* digest, Error** errp);
int zcrypto_hash_base64v(ZCryptoHashAlgorithm alg, const iovec* iov, size_t niov, std::string* base64, Error** errp);
int zcrypto_hash_base64(ZCryptoHashAlgorithm alg, const void* buf, size_t len, std::string* base64, Error** errp);

bool zcrypto_hmac_supports(ZCryptoHashAlgorithm alg);
ZCryptoHmac* zcrypto_hmac_new(ZCryptoHashAlgorithm alg, const uint8_t* key, size_t nkey, Error** errp);
void zcrypto_hmac_free(ZCryptoHmac* hmac);
/// One keyed digest per context.
int zcrypto_hmac_bytesv(ZCryptoHmac* hmac, const iovec* iov, size_t niov, std::vector<uint8_t>* result, Error** errp);
int zcrypto_hmac_bytes(ZCryptoHmac* hmac, const void* buf, size_t len, std::vector<uint8_t>* result, Error** errp);
int zcrypto_hmac_digestv(ZCryptoHmac* hmac, const iovec* iov, size_t niov, std::string* digest, Error** errp);
int zcrypto_hmac_digest(ZCryptoHmac* hmac, const void* buf, size_t len, std::string* digest, Error** errp);

bool zcrypto_pbkdf2_supports(ZCryptoHashAlgorithm hash);
int zcrypto_pbkdf2(ZCryptoHashAlgorithm hash, const uint8_t* key, size_t nkey, const uint8_t* salt, size_t nsalt,
                   uint64_t iterations, uint8_t* out, size_t nout, Error** errp);
/// Iterations per second; all bits set on failure.
uint64_t zcrypto_pbkdf2_count_iters(ZCryptoHashAlgorithm hash, const uint8_t* key, size_t nkey, const uint8_t* salt,
                                    size_t nsalt, size_t nout, Error** errp);
int zcrypto_pbkdf2_get_thread_cpu(unsigned long long* val_ms, Error** errp);

/// Overwrites key material before it goes.
void zcrypto_memzero(void* buf, size_t len);

}  // namespace zova
