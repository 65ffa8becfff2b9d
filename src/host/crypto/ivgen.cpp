// The anti-forensic splitter and the IV generators.

#include "host/crypto/ivgen.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "base/util/error.h"
#include "base/util/random.h"
#include "host/crypto/cipher.h"
#include "schema/crypto.h"

namespace zova {

// Derives the per-sector IV through a table of three function pointers and spreads a key over
// stripes with a hash chain. zcrypto_ivgen_new picks a table and runs its init;
// zcrypto_ivgen_calculate then goes through the stored table, and zcrypto_ivgen_free runs its
// cleanup before deleting. The two plain variants need nothing but the sector number, while essiv
// keeps a cipher context keyed with a hash of the caller's key. The splitter is independent of the
// generators: encode and decode run the same XOR-then-hash chain, so a change to one must be
// matched in the other.
struct ZCryptoIVGenDriver {
    int (*init)(ZCryptoIVGen* ivgen, const uint8_t* key, size_t nkey, Error** errp);
    int (*calculate)(ZCryptoIVGen* ivgen, uint64_t sector, uint8_t* iv, size_t niv, Error** errp);
    void (*cleanup)(ZCryptoIVGen* ivgen);
};

// The driver is borrowed from a constant table, while private_cipher is owned and stays null for
// the plain variants. The caller's key is not kept here.
struct ZCryptoIVGen {
    const ZCryptoIVGenDriver* driver;
    ZCryptoCipher* private_cipher;  ///< The ECB context of "essiv".
    ZCryptoIVGenAlgorithm algorithm;
    ZCryptoCipherAlgorithm cipher;
    ZCryptoHashAlgorithm hash;
};

namespace {

void xor_into(uint8_t* dst, const uint8_t* src, size_t len) {
    for (size_t i = 0; i < len; i++) {
        dst[i] ^= src[i];
    }
}

// The plain variants have no state to set up, so they ignore the key and cannot fail here.
int no_init(ZCryptoIVGen*, const uint8_t*, size_t, Error**) { return 0; }
void no_cleanup(ZCryptoIVGen*) {}

/// The low `width` bytes of the sector, little-endian, in an IV of `niv` bytes that is otherwise zero.
void put_sector(uint64_t sector, size_t width, uint8_t* iv, size_t niv) {
    // Clearing first covers IVs wider than the number: sector 0x0102 with niv 16 gives 02 01 and
    // then fourteen zero bytes. A narrower IV simply loses the high bytes.
    memset(iv, 0, niv);
    // Width must not exceed 8, or the shift below would reach the 64 bits of the sector, which is
    // undefined.
    for (size_t i = 0; i < std::min(width, niv); i++) {
        iv[i] = uint8_t(sector >> (8 * i));
    }
}

// Keeps just the low 32 bits, so IVs repeat every 2^32 sectors: sector 0x100000001 gets the same
// IV as sector 1. Changing this would make data already written under "plain" unreadable.
int plain_calculate(ZCryptoIVGen*, uint64_t sector, uint8_t* iv, size_t niv, Error**) {
    put_sector(sector & 0xffffffff, 4, iv, niv);
    return 0;
}

int plain64_calculate(ZCryptoIVGen*, uint64_t sector, uint8_t* iv, size_t niv, Error**) {
    put_sector(sector, 8, iv, niv);
    return 0;
}

// Hashes the volume key into a salt and keys an ECB cipher with it. The key length used is the
// smaller of the cipher's key and the digest: a 16-byte key with a 32-byte digest uses the first
// 16 digest bytes.
int zcrypto_ivgen_essiv_init(ZCryptoIVGen* ivgen, const uint8_t* key, size_t nkey, Error** errp) {
    const size_t keylen = zcrypto_cipher_get_key_len(ivgen->cipher);
    const size_t digestlen = zcrypto_hash_digest_len(ivgen->hash);
    // Sized for the larger of the two lengths so that the whole digest fits in the copy below,
    // even when the cipher uses less of it.
    std::vector<uint8_t> salt(std::max(keylen, digestlen), 0);
    std::vector<uint8_t> digest;
    if (zcrypto_hash_bytes(ivgen->hash, key, nkey, &digest, errp) < 0) {
        return -1;
    }
    std::copy(digest.begin(), digest.end(), salt.begin());
    zcrypto_memzero(digest.data(), digest.size());
    ivgen->private_cipher =
        zcrypto_cipher_new(ivgen->cipher, ZCRYPTO_CIPHER_MODE_ECB, salt.data(), std::min(keylen, digestlen), errp);
    // Runs before the result is looked at, so the salt is cleared whether or not the cipher could
    // be made.
    zcrypto_memzero(salt.data(), salt.size());
    return ivgen->private_cipher ? 0 : -1;
}

// Encrypts the little-endian sector number, zero-padded to one cipher block, in place. The result
// is cut or zero-extended to niv, and iv is left untouched when the encryption fails.
int zcrypto_ivgen_essiv_calculate(ZCryptoIVGen* ivgen, uint64_t sector, uint8_t* iv, size_t niv, Error** errp) {
    const size_t ndata = zcrypto_cipher_get_block_len(ivgen->cipher);
    std::vector<uint8_t> data(ndata, 0);
    put_sector(sector, 8, data.data(), ndata);
    if (zcrypto_cipher_encrypt(ivgen->private_cipher, data.data(), data.data(), ndata, errp) < 0) {
        return -1;
    }
    memset(iv, 0, niv);
    memcpy(iv, data.data(), std::min(ndata, niv));
    return 0;
}

void zcrypto_ivgen_essiv_cleanup(ZCryptoIVGen* ivgen) { zcrypto_cipher_free(ivgen->private_cipher); }

// These tables have static storage, so a generator may hold a plain pointer to one for its whole
// life.
constexpr ZCryptoIVGenDriver plain_driver{no_init, plain_calculate, no_cleanup};
constexpr ZCryptoIVGenDriver plain64_driver{no_init, plain64_calculate, no_cleanup};
constexpr ZCryptoIVGenDriver essiv_driver{zcrypto_ivgen_essiv_init, zcrypto_ivgen_essiv_calculate,
                                          zcrypto_ivgen_essiv_cleanup};

}  // namespace

// Replaces the block in place, digest by digest, with the hash of a counter followed by that
// piece. The digest length must not be 0, since it is a divisor.
int zcrypto_afsplit_hash(ZCryptoHashAlgorithm hash, size_t blocklen, uint8_t* block, Error** errp) {
    const size_t digestlen = zcrypto_hash_digest_len(hash);
    // Rounds up so a short tail gets a hash of its own: 70 bytes with a 32-byte digest give (70 +
    // 31) / 32 = 3 pieces of 32, 32 and 6 bytes.
    const size_t hashcount = (blocklen + digestlen - 1) / digestlen;
    for (size_t i = 0; i < hashcount; i++) {
        const size_t piece = std::min(digestlen, blocklen - i * digestlen);
        // The piece index goes in big-endian, independent of the host, so that equal pieces at
        // different positions hash differently. It is part of the stored format.
        uint8_t prefix[4] = {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
        const iovec in[2] = {{prefix, sizeof(prefix)}, {block + i * digestlen, piece}};
        std::vector<uint8_t> out;
        if (zcrypto_hash_bytesv(hash, in, 2, &out, errp) < 0) {
            return -1;
        }
        assert(out.size() == digestlen);
        // Copies only the piece's length, so the last digest is truncated and does not write past
        // the block.
        memcpy(block + i * digestlen, out.data(), piece);
        zcrypto_memzero(out.data(), out.size());
    }
    return 0;
}

// Fills all stripes but the last with random bytes, folding each into the running block, and makes
// the last the key XOR that block. With 4 stripes, 3 are random. Stripes must be at least 1; with
// exactly 1 the block stays zero and the output equals the input.
int zcrypto_afsplit_encode(ZCryptoHashAlgorithm hash, size_t blocklen, uint32_t stripes, const uint8_t* in,
                           uint8_t* out, Error** errp) {
    std::vector<uint8_t> block(blocklen, 0);
    int ret = 0;
    for (uint32_t i = 0; i + 1 < stripes; i++) {
        // The comma expression runs only after the random bytes succeed, so a failed read is not
        // folded into the chain.
        if (zcrypto_random_bytes(std::span(out + size_t(i) * blocklen, blocklen), errp) < 0 ||
            (xor_into(block.data(), out + size_t(i) * blocklen, blocklen),
             zcrypto_afsplit_hash(hash, blocklen, block.data(), errp) < 0)) {
            ret = -1;
            break;
        }
    }
    if (ret == 0) {
        uint8_t* last = out + size_t(stripes - 1) * blocklen;
        for (size_t j = 0; j < blocklen; j++) {
            last[j] = in[j] ^ block[j];
        }
    }
    zcrypto_memzero(block.data(), block.size());
    return ret;
}

// Rebuilds the running block from all stripes but the last; XORing it with the last cancels it and
// leaves the key. There is no check value, so altered stripes yield wrong bytes and still return
// 0. Nothing is written to out if a hash fails.
int zcrypto_afsplit_decode(ZCryptoHashAlgorithm hash, size_t blocklen, uint32_t stripes, const uint8_t* in,
                           uint8_t* out, Error** errp) {
    std::vector<uint8_t> block(blocklen, 0);
    int ret = 0;
    for (uint32_t i = 0; i + 1 < stripes; i++) {
        xor_into(block.data(), in + size_t(i) * blocklen, blocklen);
        if (zcrypto_afsplit_hash(hash, blocklen, block.data(), errp) < 0) {
            ret = -1;
            break;
        }
    }
    if (ret == 0) {
        const uint8_t* last = in + size_t(stripes - 1) * blocklen;
        for (size_t j = 0; j < blocklen; j++) {
            out[j] = last[j] ^ block[j];
        }
    }
    zcrypto_memzero(block.data(), block.size());
    return ret;
}

ZCryptoIVGen* zcrypto_ivgen_new(ZCryptoIVGenAlgorithm alg, ZCryptoCipherAlgorithm cipheralg, ZCryptoHashAlgorithm hash,
                                const uint8_t* key, size_t nkey, Error** errp) {
    const ZCryptoIVGenDriver* driver = nullptr;
    switch (alg) {
    case ZCRYPTO_IVGEN_ALG_PLAIN: driver = &plain_driver; break;
    case ZCRYPTO_IVGEN_ALG_PLAIN64: driver = &plain64_driver; break;
    case ZCRYPTO_IVGEN_ALG_ESSIV: driver = &essiv_driver; break;
    default: error_set_msg(errp, "Unknown block IV generator algorithm %d", int(alg)); return nullptr;
    }
    auto* ivgen = new ZCryptoIVGen{driver, nullptr, alg, cipheralg, hash};
    if (driver->init(ivgen, key, nkey, errp) < 0) {
        // Deletes directly instead of calling zcrypto_ivgen_free: a failed init has left no cipher
        // for the cleanup to release.
        delete ivgen;
        return nullptr;
    }
    return ivgen;
}

int zcrypto_ivgen_calculate(ZCryptoIVGen* ivgen, uint64_t sector, uint8_t* iv, size_t niv, Error** errp) {
    return ivgen->driver->calculate(ivgen, sector, iv, niv, errp);
}

// These return what was passed at creation. The plain variants store the cipher and hash too,
// though their calculation does not use them.
ZCryptoIVGenAlgorithm zcrypto_ivgen_get_algorithm(const ZCryptoIVGen* ivgen) { return ivgen->algorithm; }
ZCryptoCipherAlgorithm zcrypto_ivgen_get_cipher(const ZCryptoIVGen* ivgen) { return ivgen->cipher; }
ZCryptoHashAlgorithm zcrypto_ivgen_get_hash(const ZCryptoIVGen* ivgen) { return ivgen->hash; }

void zcrypto_ivgen_free(ZCryptoIVGen* ivgen) {
    if (ivgen) {
        ivgen->driver->cleanup(ivgen);
        delete ivgen;
    }
}

}  // namespace zova
