// The anti-forensic splitter, which spreads a key over many stripes so that losing any part of them loses
// the key, and the generators of each encrypted sector's IV: "plain", "plain64" and "essiv".

#pragma once

#include <cstddef>
#include <cstdint>

#include "schema/crypto_fwd.h"

namespace zova {

struct Error;
struct ZCryptoCipher;

int zcrypto_afsplit_hash(ZCryptoHashAlgorithm hash, size_t blocklen, uint8_t* block, Error** errp);
/// `out` has stripes * blocklen bytes.
int zcrypto_afsplit_encode(ZCryptoHashAlgorithm hash, size_t blocklen, uint32_t stripes, const uint8_t* in,
                           uint8_t* out, Error** errp);
int zcrypto_afsplit_decode(ZCryptoHashAlgorithm hash, size_t blocklen, uint32_t stripes, const uint8_t* in,
                           uint8_t* out, Error** errp);

/// Not reentrant for "essiv"; the block layer serialises its use.
struct ZCryptoIVGen;

ZCryptoIVGen* zcrypto_ivgen_new(ZCryptoIVGenAlgorithm alg, ZCryptoCipherAlgorithm cipheralg, ZCryptoHashAlgorithm hash,
                                const uint8_t* key, size_t nkey, Error** errp);
int zcrypto_ivgen_calculate(ZCryptoIVGen* ivgen, uint64_t sector, uint8_t* iv, size_t niv, Error** errp);
ZCryptoIVGenAlgorithm zcrypto_ivgen_get_algorithm(const ZCryptoIVGen* ivgen);
ZCryptoCipherAlgorithm zcrypto_ivgen_get_cipher(const ZCryptoIVGen* ivgen);
ZCryptoHashAlgorithm zcrypto_ivgen_get_hash(const ZCryptoIVGen* ivgen);
void zcrypto_ivgen_free(ZCryptoIVGen* ivgen);

}  // namespace zova
