// The built-in AES cipher, GLib's digests and HMAC, and the PBKDF2 entry points of a build without one.

#include "host/crypto/cipher.h"

#include <glib.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "base/util/aes.h"
#include "base/util/error.h"
#include "base/util/wipe.h"
#include "schema/crypto.h"

namespace zova {

// Runs AES in ECB and CBC mode, computes digests and HMACs through GLib, and measures
// key-derivation speed. A cipher is made by checking the algorithm, key length and mode, expanding
// the key and attaching one of two function tables; later calls go through that table. CBC keeps
// its chaining value in the context, so the order of calls matters and setting an IV starts a new
// chain. The digest and HMAC variants for single buffers, hexadecimal and base64 all funnel into
// one routine each that takes a scatter list. Key derivation reports an error here, so the speed
// measurement fails too.
struct ZCryptoCipherDriver {
    int (*cipher_encrypt)(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp);
    int (*cipher_decrypt)(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp);
    int (*cipher_setiv)(ZCryptoCipher* cipher, const uint8_t* iv, size_t niv, Error** errp);
    void (*cipher_free)(ZCryptoCipher* cipher);
};

// The common head of a cipher context. It has no virtual destructor, so it must be freed through
// its driver, which knows the full type to wipe and delete.
struct ZCryptoCipher {
    ZCryptoCipherAlgorithm alg;
    ZCryptoCipherMode mode;
    const ZCryptoCipherDriver* driver;
};

// Keeps the algorithm beside the GLib object because the digest length is looked up from it when
// the result is fetched. Owns one reference to that object.
struct ZCryptoHmac {
    ZCryptoHashAlgorithm alg;
    GHmac* ghmac;
};

namespace {

// Both key schedules are made up front, since one context may be asked to encrypt and to decrypt.
struct ZCryptoCipherBuiltinAES : ZCryptoCipher {
    AesKeySchedule enc;
    AesKeySchedule dec;
    // The CBC chaining value: the IV at first, then the last ciphertext block processed. It is all
    // zeros until an IV is set, and ECB doesn't use it.
    uint8_t iv[AES_BLOCK_SIZE];
};

// These tables are indexed by the schema's enumeration values, so their order must follow the
// enumerations and a new algorithm needs an entry in each table of its kind.
constexpr size_t alg_key_len[] = {16, 24, 32, 8, 24, 16, 16, 24, 32, 16, 24, 32};
constexpr size_t alg_block_len[] = {16, 16, 16, 8, 8, 8, 16, 16, 16, 16, 16, 16};
constexpr size_t hash_digest_len[] = {16, 20, 28, 32, 48, 64, 20};
// A -1 marks a digest that isn't offered here. Its length is still listed above: index 2 has
// length 28 but no GLib type.
constexpr int hash_glib_type[] = {G_CHECKSUM_MD5, G_CHECKSUM_SHA1, -1, G_CHECKSUM_SHA256, -1, G_CHECKSUM_SHA512, -1};

ZCryptoCipherBuiltinAES* aes_of(ZCryptoCipher* cipher) { return static_cast<ZCryptoCipherBuiltinAES*>(cipher); }

// Called before any output is written, so a bad length leaves the buffer and the chain untouched.
// Length 0 passes and does nothing; 24 is refused because 8 bytes would be left over.
bool check_length(size_t len, Error** errp) {
    if (len % AES_BLOCK_SIZE) {
        error_set_msg(errp, "Length %zu must be a multiple of block size %zu", len, AES_BLOCK_SIZE);
        return false;
    }
    return true;
}

// Each block is handled alone, so equal plaintext blocks give equal ciphertext and the order of
// calls has no effect.
int zcrypto_cipher_aes_ecb_encrypt(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp) {
    if (!check_length(len, errp)) {
        return -1;
    }
    auto* ctx = aes_of(cipher);
    for (size_t i = 0; i < len; i += AES_BLOCK_SIZE) {
        ZOVA_AES_encrypt(static_cast<const uint8_t*>(in) + i, static_cast<uint8_t*>(out) + i, &ctx->enc);
    }
    return 0;
}

int zcrypto_cipher_aes_ecb_decrypt(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp) {
    if (!check_length(len, errp)) {
        return -1;
    }
    auto* ctx = aes_of(cipher);
    for (size_t i = 0; i < len; i += AES_BLOCK_SIZE) {
        ZOVA_AES_decrypt(static_cast<const uint8_t*>(in) + i, static_cast<uint8_t*>(out) + i, &ctx->dec);
    }
    return 0;
}

// Each plaintext block is XORed with the previous ciphertext block before it is encrypted. Since
// the chain stays in the context, a call with 32 bytes and then one with 16 give the same output
// as one call with 48.
int zcrypto_cipher_aes_cbc_encrypt(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp) {
    if (!check_length(len, errp)) {
        return -1;
    }
    auto* ctx = aes_of(cipher);
    for (size_t i = 0; i < len; i += AES_BLOCK_SIZE) {
        // The XOR goes into a local block so that the caller's input isn't changed when the output
        // is a separate buffer.
        uint8_t block[AES_BLOCK_SIZE];
        for (size_t j = 0; j < AES_BLOCK_SIZE; j++) {
            block[j] = static_cast<const uint8_t*>(in)[i + j] ^ ctx->iv[j];
        }
        ZOVA_AES_encrypt(block, static_cast<uint8_t*>(out) + i, &ctx->enc);
        memcpy(ctx->iv, static_cast<uint8_t*>(out) + i, AES_BLOCK_SIZE);
    }
    return 0;
}

int zcrypto_cipher_aes_cbc_decrypt(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp) {
    if (!check_length(len, errp)) {
        return -1;
    }
    auto* ctx = aes_of(cipher);
    for (size_t i = 0; i < len; i += AES_BLOCK_SIZE) {
        uint8_t saved[AES_BLOCK_SIZE];
        // With in and out the same buffer, writing the plaintext destroys this ciphertext block,
        // yet the next block needs it for its XOR. Hence the copy.
        memcpy(saved, static_cast<const uint8_t*>(in) + i, AES_BLOCK_SIZE);
        uint8_t block[AES_BLOCK_SIZE];
        ZOVA_AES_decrypt(saved, block, &ctx->dec);
        for (size_t j = 0; j < AES_BLOCK_SIZE; j++) {
            static_cast<uint8_t*>(out)[i + j] = block[j] ^ ctx->iv[j];
        }
        memcpy(ctx->iv, saved, AES_BLOCK_SIZE);
    }
    return 0;
}

// Starts a new chain. The IV must be exactly one AES block, 16 bytes.
int zcrypto_cipher_aes_setiv(ZCryptoCipher* cipher, const uint8_t* iv, size_t niv, Error** errp) {
    if (niv != AES_BLOCK_SIZE) {
        error_set_msg(errp, "IV must be %d bytes not %zu", int(AES_BLOCK_SIZE), niv);
        return -1;
    }
    memcpy(aes_of(cipher)->iv, iv, AES_BLOCK_SIZE);
    return 0;
}

// Fills the IV slot of the ECB table, so setting an IV there is an error and isn't silently
// ignored.
int zcrypto_cipher_no_setiv(ZCryptoCipher*, const uint8_t*, size_t, Error** errp) {
    error_set_msg(errp, "Setting IV is not supported");
    return -1;
}

// The cast back to the full type makes the wipe cover both key schedules and the IV, and lets
// delete see the type that was allocated.
void zcrypto_cipher_aes_free(ZCryptoCipher* cipher) {
    auto* ctx = aes_of(cipher);
    zcrypto_memzero(ctx, sizeof(*ctx));
    delete ctx;
}

constexpr ZCryptoCipherDriver aes_ecb_driver{zcrypto_cipher_aes_ecb_encrypt, zcrypto_cipher_aes_ecb_decrypt,
                                             zcrypto_cipher_no_setiv, zcrypto_cipher_aes_free};
constexpr ZCryptoCipherDriver aes_cbc_driver{zcrypto_cipher_aes_cbc_encrypt, zcrypto_cipher_aes_cbc_decrypt,
                                             zcrypto_cipher_aes_setiv, zcrypto_cipher_aes_free};

bool is_aes(ZCryptoCipherAlgorithm alg) {
    return alg == ZCRYPTO_CIPHER_ALG_AES_128 || alg == ZCRYPTO_CIPHER_ALG_AES_192 || alg == ZCRYPTO_CIPHER_ALG_AES_256;
}

// An empty result vector is sized to the digest; a filled one must already have the exact size.
// For SHA-256 a 32-byte vector is overwritten in place and a 20-byte one is refused. The checksum
// object is freed on every path after it is made.
int zcrypto_glib_hash_bytesv(ZCryptoHashAlgorithm alg, const iovec* iov, size_t niov, std::vector<uint8_t>* result,
                             Error** errp) {
    // The range test has to come first, as it keeps the table from being read past its end.
    if (int(alg) >= ZCRYPTO_HASH_ALG__MAX || hash_glib_type[int(alg)] < 0) {
        error_set_msg(errp, "Unknown hash algorithm %d", int(alg));
        return -1;
    }
    const auto type = GChecksumType(hash_glib_type[int(alg)]);
    GChecksum* cs = g_checksum_new(type);
    for (size_t i = 0; i < niov; i++) {
        g_checksum_update(cs, static_cast<const guchar*>(iov[i].iov_base), gssize(iov[i].iov_len));
    }
    const gssize ret = g_checksum_type_get_length(type);
    if (ret < 0) {
        error_set_msg(errp, "%s", "Unable to get hash length");
        g_checksum_free(cs);
        return -1;
    }
    if (result->empty()) {
        result->assign(size_t(ret), 0);
    } else if (result->size() != size_t(ret)) {
        error_set_msg(errp, "Result buffer size %zu is smaller than hash %d", result->size(), int(ret));
        g_checksum_free(cs);
        return -1;
    }
    // GLib takes the buffer's capacity in this variable and writes back the number of bytes
    // stored.
    gsize length = result->size();
    g_checksum_get_digest(cs, result->data(), &length);
    g_checksum_free(cs);
    return 0;
}

// High half of the byte first, so 0xa5 becomes "a5"; the text is twice as long as the input.
std::string to_hex(const std::vector<uint8_t>& bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (const uint8_t byte : bytes) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

}  // namespace

void zcrypto_memzero(void* buf, size_t len) { wipe_secret(buf, len); }

// Must agree with the algorithm and mode checks in zcrypto_cipher_new, or callers would be
// promised a cipher that can't be made.
bool zcrypto_cipher_supports(ZCryptoCipherAlgorithm alg, ZCryptoCipherMode mode) {
    return is_aes(alg) && (mode == ZCRYPTO_CIPHER_MODE_ECB || mode == ZCRYPTO_CIPHER_MODE_CBC);
}

size_t zcrypto_cipher_get_block_len(ZCryptoCipherAlgorithm alg) {
    assert(int(alg) < ZCRYPTO_CIPHER_ALG__MAX);
    return alg_block_len[int(alg)];
}

// The length for a single key; XTS takes two, so zcrypto_cipher_new expects twice this value
// there.
size_t zcrypto_cipher_get_key_len(ZCryptoCipherAlgorithm alg) {
    assert(int(alg) < ZCRYPTO_CIPHER_ALG__MAX);
    return alg_key_len[int(alg)];
}

// Zero means that no IV is used, and is also the answer for values out of range, where the two
// lookups above assert. A non-zero answer doesn't mean the cipher is supported.
size_t zcrypto_cipher_get_iv_len(ZCryptoCipherAlgorithm alg, ZCryptoCipherMode mode) {
    if (int(alg) >= ZCRYPTO_CIPHER_ALG__MAX || int(mode) >= ZCRYPTO_CIPHER_MODE__MAX ||
        mode == ZCRYPTO_CIPHER_MODE_ECB) {
        return 0;
    }
    return alg_block_len[int(alg)];
}

// Checks run in the order range, key length, algorithm, mode, so a wrong key length is reported
// even for a cipher that isn't supported. The caller owns the returned context and releases it
// with zcrypto_cipher_free.
ZCryptoCipher* zcrypto_cipher_new(ZCryptoCipherAlgorithm alg, ZCryptoCipherMode mode, const uint8_t* key, size_t nkey,
                                  Error** errp) {
    if (int(alg) >= ZCRYPTO_CIPHER_ALG__MAX) {
        error_set_msg(errp, "Cipher algorithm %d out of range", int(alg));
        return nullptr;
    }
    const size_t expected = alg_key_len[int(alg)];
    // XTS keys are checked here although the mode test further down still refuses XTS; a caller
    // with a bad key hears about the key first.
    if (mode == ZCRYPTO_CIPHER_MODE_XTS) {
        if (alg == ZCRYPTO_CIPHER_ALG_DES || alg == ZCRYPTO_CIPHER_ALG_3DES) {
            error_set_msg(errp, "XTS mode not compatible with DES/3DES");
            return nullptr;
        }
        // Needed before the halving below: 33 / 2 is 16 in integer arithmetic and would pass as an
        // AES-128 pair.
        if (nkey % 2) {
            error_set_msg(errp, "XTS cipher key length should be a multiple of 2");
            return nullptr;
        }
        if (nkey / 2 != expected) {
            error_set_msg(errp, "Cipher key length %zu should be %zu", nkey, expected * 2);
            return nullptr;
        }
    } else if (nkey != expected) {
        error_set_msg(errp, "Cipher key length %zu should be %zu", nkey, expected);
        return nullptr;
    }
    if (!is_aes(alg)) {
        error_set_msg(errp, "Unsupported cipher algorithm %s", zapi_enum_name(alg));
        return nullptr;
    }
    if (mode != ZCRYPTO_CIPHER_MODE_ECB && mode != ZCRYPTO_CIPHER_MODE_CBC) {
        error_set_msg(errp, "Unsupported cipher mode %s", zapi_enum_name(mode));
        return nullptr;
    }
    // The braces zero the whole context, including the IV.
    auto* ctx = new ZCryptoCipherBuiltinAES{};
    ctx->driver = mode == ZCRYPTO_CIPHER_MODE_ECB ? &aes_ecb_driver : &aes_cbc_driver;
    // The key length is passed in bits: 16 bytes become 128.
    if (aes_set_encrypt_key(key, int(nkey * 8), &ctx->enc) != 0) {
        error_set_msg(errp, "Failed to set encryption key");
        zcrypto_cipher_aes_free(ctx);
        return nullptr;
    }
    if (aes_set_decrypt_key(key, int(nkey * 8), &ctx->dec) != 0) {
        error_set_msg(errp, "Failed to set decryption key");
        // The encryption schedule is already filled in by now, so the context goes through the
        // wiping free and not a bare delete.
        zcrypto_cipher_aes_free(ctx);
        return nullptr;
    }
    ctx->alg = alg;
    ctx->mode = mode;
    return ctx;
}

int zcrypto_cipher_encrypt(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp) {
    return cipher->driver->cipher_encrypt(cipher, in, out, len, errp);
}

int zcrypto_cipher_decrypt(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp) {
    return cipher->driver->cipher_decrypt(cipher, in, out, len, errp);
}

int zcrypto_cipher_setiv(ZCryptoCipher* cipher, const uint8_t* iv, size_t niv, Error** errp) {
    return cipher->driver->cipher_setiv(cipher, iv, niv, errp);
}

// Accepts null, unlike the calls above, which go straight to the driver.
void zcrypto_cipher_free(ZCryptoCipher* cipher) {
    if (cipher) {
        cipher->driver->cipher_free(cipher);
    }
}

ZCryptoCipherAlgorithm zcrypto_cipher_get_alg(const ZCryptoCipher* cipher) { return cipher->alg; }
ZCryptoCipherMode zcrypto_cipher_get_mode(const ZCryptoCipher* cipher) { return cipher->mode; }

bool zcrypto_hash_supports(ZCryptoHashAlgorithm alg) {
    return int(alg) < ZCRYPTO_HASH_ALG__MAX && hash_glib_type[int(alg)] >= 0;
}

// Gives a length for digests that can't be computed here too; ask zcrypto_hash_supports for that.
size_t zcrypto_hash_digest_len(ZCryptoHashAlgorithm alg) {
    assert(int(alg) < ZCRYPTO_HASH_ALG__MAX);
    return hash_digest_len[int(alg)];
}

int zcrypto_hash_bytesv(ZCryptoHashAlgorithm alg, const iovec* iov, size_t niov, std::vector<uint8_t>* result,
                        Error** errp) {
    return zcrypto_glib_hash_bytesv(alg, iov, niov, result, errp);
}

int zcrypto_hash_bytes(ZCryptoHashAlgorithm alg, const void* buf, size_t len, std::vector<uint8_t>* result,
                       Error** errp) {
    // The cast is needed because iovec has no const pointer; the data is only read.
    const iovec iov{const_cast<void*>(buf), len};
    return zcrypto_hash_bytesv(alg, &iov, 1, result, errp);
}

// The local vector starts empty so that the digest routine sizes it. On failure the caller's
// string keeps its old value.
int zcrypto_hash_digestv(ZCryptoHashAlgorithm alg, const iovec* iov, size_t niov, std::string* digest, Error** errp) {
    std::vector<uint8_t> result;
    if (zcrypto_hash_bytesv(alg, iov, niov, &result, errp) < 0) {
        return -1;
    }
    *digest = to_hex(result);
    return 0;
}

int zcrypto_hash_digest(ZCryptoHashAlgorithm alg, const void* buf, size_t len, std::string* digest, Error** errp) {
    const iovec iov{const_cast<void*>(buf), len};
    return zcrypto_hash_digestv(alg, &iov, 1, digest, errp);
}

int zcrypto_hash_base64v(ZCryptoHashAlgorithm alg, const iovec* iov, size_t niov, std::string* base64, Error** errp) {
    std::vector<uint8_t> result;
    if (zcrypto_hash_bytesv(alg, iov, niov, &result, errp) < 0) {
        return -1;
    }
    // GLib allocates this text, so it is copied into the string and then released with g_free.
    gchar* text = g_base64_encode(result.data(), result.size());
    *base64 = text;
    g_free(text);
    return 0;
}

int zcrypto_hash_base64(ZCryptoHashAlgorithm alg, const void* buf, size_t len, std::string* base64, Error** errp) {
    const iovec iov{const_cast<void*>(buf), len};
    return zcrypto_hash_base64v(alg, &iov, 1, base64, errp);
}

bool zcrypto_hmac_supports(ZCryptoHashAlgorithm alg) { return zcrypto_hash_supports(alg); }

ZCryptoHmac* zcrypto_hmac_new(ZCryptoHashAlgorithm alg, const uint8_t* key, size_t nkey, Error** errp) {
    if (!zcrypto_hmac_supports(alg)) {
        // The name is looked up only for a value in range; others are shown as "(unknown)".
        error_set_msg(errp, "Unsupported hmac algorithm %s",
                      int(alg) < ZCRYPTO_HASH_ALG__MAX ? zapi_enum_name(alg) : "(unknown)");
        return nullptr;
    }
    GHmac* ghmac = g_hmac_new(GChecksumType(hash_glib_type[int(alg)]), key, nkey);
    if (!ghmac) {
        error_set_msg(errp, "Cannot initialize hmac and set key");
        return nullptr;
    }
    return new ZCryptoHmac{alg, ghmac};
}

void zcrypto_hmac_free(ZCryptoHmac* hmac) {
    if (hmac) {
        g_hmac_unref(hmac->ghmac);
        delete hmac;
    }
}

// Fetching the digest closes the GLib object, so a context can't take more data afterwards. A
// wrong result size is noticed only after the data has been fed in, so don't retry on the same
// context: the data would be counted twice.
int zcrypto_hmac_bytesv(ZCryptoHmac* hmac, const iovec* iov, size_t niov, std::vector<uint8_t>* result, Error** errp) {
    for (size_t i = 0; i < niov; i++) {
        g_hmac_update(hmac->ghmac, static_cast<const guchar*>(iov[i].iov_base), gssize(iov[i].iov_len));
    }
    const gssize ret = g_checksum_type_get_length(GChecksumType(hash_glib_type[int(hmac->alg)]));
    if (ret < 0) {
        error_set_msg(errp, "%s", "Unable to get hmac length");
        return -1;
    }
    if (result->empty()) {
        result->assign(size_t(ret), 0);
    } else if (result->size() != size_t(ret)) {
        error_set_msg(errp, "Result buffer size %zu is smaller than hmac %d", result->size(), int(ret));
        return -1;
    }
    gsize length = result->size();
    g_hmac_get_digest(hmac->ghmac, result->data(), &length);
    return 0;
}

int zcrypto_hmac_bytes(ZCryptoHmac* hmac, const void* buf, size_t len, std::vector<uint8_t>* result, Error** errp) {
    const iovec iov{const_cast<void*>(buf), len};
    return zcrypto_hmac_bytesv(hmac, &iov, 1, result, errp);
}

int zcrypto_hmac_digestv(ZCryptoHmac* hmac, const iovec* iov, size_t niov, std::string* digest, Error** errp) {
    std::vector<uint8_t> result;
    if (zcrypto_hmac_bytesv(hmac, iov, niov, &result, errp) < 0) {
        return -1;
    }
    *digest = to_hex(result);
    return 0;
}

int zcrypto_hmac_digest(ZCryptoHmac* hmac, const void* buf, size_t len, std::string* digest, Error** errp) {
    const iovec iov{const_cast<void*>(buf), len};
    return zcrypto_hmac_digestv(hmac, &iov, 1, digest, errp);
}

bool zcrypto_pbkdf2_supports(ZCryptoHashAlgorithm) { return false; }

// Fails with ENOSYS and leaves the output buffer untouched.
int zcrypto_pbkdf2(ZCryptoHashAlgorithm, const uint8_t*, size_t, const uint8_t*, size_t, uint64_t, uint8_t*, size_t,
                   Error** errp) {
    error_set_errno_msg(errp, ENOSYS, "No crypto library supporting PBKDF in this build");
    return -1;
}

// Counts user time of the calling thread only, so waiting and other threads' work don't distort a
// measurement. 1 s and 250000 µs give 1250 ms.
int zcrypto_pbkdf2_get_thread_cpu(unsigned long long* val_ms, Error** errp) {
    rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) < 0) {
        error_set_errno_msg(errp, errno, "Unable to get thread CPU usage");
        return -1;
    }
    *val_ms = (unsigned long long)ru.ru_utime.tv_sec * 1000 + (unsigned long long)ru.ru_utime.tv_usec / 1000;
    return 0;
}

// Raises the iteration count until one derivation takes more than 500 ms, then scales it to one
// second. If 32768 iterations take 40 ms, the next try is 327680; if that takes 400 ms, the next
// is 819200; if that takes 1000 ms, the result is 819200. In this build the first derivation
// fails, so the result is UINT64_MAX.
uint64_t zcrypto_pbkdf2_count_iters(ZCryptoHashAlgorithm hash, const uint8_t* key, size_t nkey, const uint8_t* salt,
                                    size_t nsalt, size_t nout, Error** errp) {
    std::vector<uint8_t> out(nout);
    uint64_t iterations = 1 << 15;
    uint64_t result = UINT64_MAX;
    for (;;) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        if (zcrypto_pbkdf2_get_thread_cpu(&start, errp) < 0 ||
            zcrypto_pbkdf2(hash, key, nkey, salt, nsalt, iterations, out.data(), nout, errp) < 0 ||
            zcrypto_pbkdf2_get_thread_cpu(&end, errp) < 0) {
            break;
        }
        const unsigned long long delta = end - start;
        if (delta > 500) {
            result = iterations * 1000 / delta;
            break;
        }
        // From 100 ms up the time is good enough to aim at one second directly. Below that the
        // count just grows tenfold, which also avoids dividing by a zero delta.
        iterations = delta >= 100 ? iterations * 1000 / delta : iterations * 10;
    }
    // The derived bytes are key material, so they are wiped after a failure as well.
    zcrypto_memzero(out.data(), out.size());
    return result;
}

}  // namespace zova
