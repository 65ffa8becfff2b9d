// The block encryption framework: format dispatch, the cipher pool and the sector loop.

#include "host/crypto/block.h"

#include "base/util/error.h"
#include "base/util/hook.h"
#include "host/crypto/cipher.h"
#include "host/crypto/ivgen.h"

namespace zova {
namespace {

// Maps a block format to its driver, manages the life of a ZCryptoBlock, and runs the loop that
// encrypts or decrypts data sector by sector. Open and create pick the driver, which fills in the
// block; data calls then go through the driver and typically return here to the pool functions.
// Those borrow one cipher per call, while the IV generator is shared by all calls and used under
// the block's mutex. A cipher must be back in the pool before the pool is freed, which the asserts
// check.
const ZCryptoBlockDriver* driver_of(ZCryptoBlockFormat format) {
    switch (format) {
    case ZCRYPTO_BLOCK_FORMAT_ZCOW: return &zcrypto_block_driver_zcow;
    case ZCRYPTO_BLOCK_FORMAT_LUKS: return &zcrypto_block_driver_luks;
    }
    return nullptr;
}

using CipherFunc = int (*)(ZCryptoCipher* cipher, const void* in, void* out, size_t len, Error** errp);

// Works in place, one sector at a time, with a fresh IV from the sector number. For example,
// offset 1024 with 512-byte sectors starts at sector 2. On failure the sectors before the failing
// one are already transformed, so the buffer is then a mix.
int do_zcrypto_block_cipher_encdec(ZCryptoCipher* cipher, size_t niv, ZCryptoIVGen* ivgen, ZovaMutex* lock,
                                   int sectorsize, uint64_t offset, uint8_t* buf, size_t len, CipherFunc func,
                                   Error** errp) {
    assert(offset % uint64_t(sectorsize) == 0);
    assert(len % size_t(sectorsize) == 0);
    uint64_t startsector = offset / uint64_t(sectorsize);
    std::vector<uint8_t> iv(niv);
    while (len > 0) {
        // A cipher mode without an IV has `niv` 0, and then the generator is not touched and may
        // be null.
        if (niv) {
            int ret;
            // The lock covers just the IV computation. The cipher is held by this call alone, so
            // the costly work on the data runs in parallel with other threads.
            if (lock) {
                LockGuard guard(*lock);
                ret = zcrypto_ivgen_calculate(ivgen, startsector, iv.data(), niv, errp);
            } else {
                ret = zcrypto_ivgen_calculate(ivgen, startsector, iv.data(), niv, errp);
            }
            if (ret < 0 || zcrypto_cipher_setiv(cipher, iv.data(), niv, errp) < 0) {
                return -1;
            }
        }
        const size_t nbytes = std::min(len, size_t(sectorsize));
        if (func(cipher, buf, buf, nbytes, errp) < 0) {
            return -1;
        }
        startsector++;
        buf += nbytes;
        len -= nbytes;
    }
    return 0;
}

// Free ciphers fill the front of the vector, so taking one just lowers the count. More
// simultaneous calls than ciphers trip the assert; there is no waiting.
ZCryptoCipher* zcrypto_block_pop_cipher(ZCryptoBlock* block) {
    LockGuard guard(block->mutex);
    assert(block->n_free_ciphers > 0);
    return block->ciphers[--block->n_free_ciphers];
}

// Ciphers may return in another order than they left. With A at index 0 and B at 1 both taken,
// returning B first puts it at 0 and A then goes to 1, so the full set is present again once both
// are back.
void zcrypto_block_push_cipher(ZCryptoBlock* block, ZCryptoCipher* cipher) {
    LockGuard guard(block->mutex);
    assert(block->n_free_ciphers < block->ciphers.size());
    block->ciphers[block->n_free_ciphers++] = cipher;
}

int pool_encdec(ZCryptoBlock* block, int sectorsize, uint64_t offset, uint8_t* buf, size_t len, CipherFunc func,
                Error** errp) {
    ZCryptoCipher* cipher = zcrypto_block_pop_cipher(block);
    const int ret = do_zcrypto_block_cipher_encdec(cipher, block->niv, block->ivgen, &block->mutex, sectorsize, offset,
                                                   buf, len, func, errp);
    // The cipher goes back before the result is looked at, so a failed operation does not shrink
    // the pool.
    zcrypto_block_push_cipher(block, cipher);
    return ret;
}

struct PayloadOffsetData {
    size_t* len;
};

// For the size calculation: records the header length through `opaque` and reserves nothing.
void calculate_offset_init(ZCryptoBlock*, size_t headerlen, size_t* header_size, Error**) { *header_size = headerlen; }

// Claims success and drops the data, so creation can run to its end without storage.
int calculate_offset_write(ZCryptoBlock*, size_t, const uint8_t*, size_t buflen, void*, Error**) { return int(buflen); }

}  // namespace

// An unknown format, or a driver without a probe, simply gives false.
bool zcrypto_block_has_format(ZCryptoBlockFormat format, const uint8_t* buf, size_t buflen) {
    const ZCryptoBlockDriver* driver = driver_of(format);
    return driver && driver->has_format && driver->has_format(buf, buflen);
}

ZCryptoBlock* zcrypto_block_open(const ZCryptoBlockOpenOptions& options, const char* optprefix,
                                 ZCryptoBlockReadFunc readfunc, void* opaque, unsigned flags, size_t n_threads,
                                 Error** errp) {
    auto* block = new ZCryptoBlock;
    block->format = options.format;
    block->driver = driver_of(options.format);
    if (!block->driver) {
        error_set_msg(errp, "Unsupported block driver %s", zapi_enum_name(options.format));
        delete block;
        return nullptr;
    }
    // A failed open deletes the block without calling the driver's cleanup, so the driver has to
    // release its own state before it returns an error.
    if (block->driver->open(block, options, optprefix, readfunc, opaque, flags, n_threads, errp) < 0) {
        delete block;
        return nullptr;
    }
    return block;
}

ZCryptoBlock* zcrypto_block_create(const ZCryptoBlockCreateOptions& options, const char* optprefix,
                                   ZCryptoBlockInitFunc initfunc, ZCryptoBlockWriteFunc writefunc, void* opaque,
                                   Error** errp) {
    auto* block = new ZCryptoBlock;
    block->format = options.format;
    block->driver = driver_of(options.format);
    if (!block->driver) {
        error_set_msg(errp, "Unsupported block driver %s", zapi_enum_name(options.format));
        delete block;
        return nullptr;
    }
    if (block->driver->create(block, options, optprefix, initfunc, writefunc, opaque, errp) < 0) {
        delete block;
        return nullptr;
    }
    return block;
}

// Runs a complete creation against callbacks that store nothing, so the options must be good
// enough for a real one, secret included, and the key derivation costs its full time. `*len` is
// set when the driver asks for its header area, which may be before a later failure.
bool zcrypto_block_calculate_payload_offset(const ZCryptoBlockCreateOptions& options, const char* optprefix,
                                            size_t* len, Error** errp) {
    ZCryptoBlock* block =
        zcrypto_block_create(options, optprefix, hook<calculate_offset_init>, calculate_offset_write, len, errp);
    zcrypto_block_free(block);
    return block != nullptr;
}

int zcrypto_block_amend_options(ZCryptoBlock* block, ZCryptoBlockReadFunc readfunc, ZCryptoBlockWriteFunc writefunc,
                                void* opaque, const ZCryptoBlockAmendOptions& options, bool force, Error** errp) {
    if (options.format != block->format) {
        error_set_msg(errp, "Cannot amend encryption format");
        return -1;
    }
    // Amending is optional for a driver, unlike open, create, encrypt, decrypt and cleanup, which
    // are called without a null check.
    if (!block->driver->amend) {
        error_set_msg(errp, "Crypto format %s doesn't support format options amendment", zapi_enum_name(block->format));
        return -1;
    }
    return block->driver->amend(block, readfunc, writefunc, opaque, options, force, errp);
}

std::optional<ZCryptoBlockInfo> zcrypto_block_get_info(ZCryptoBlock* block, Error** errp) {
    ZCryptoBlockInfo info;
    info.format = block->format;
    // A driver without this call still yields an answer that holds the format alone.
    if (block->driver->get_info && block->driver->get_info(block, &info, errp) < 0) {
        return std::nullopt;
    }
    return info;
}

int zcrypto_block_encrypt(ZCryptoBlock* block, uint64_t offset, uint8_t* buf, size_t len, Error** errp) {
    return block->driver->encrypt(block, offset, buf, len, errp);
}

int zcrypto_block_decrypt(ZCryptoBlock* block, uint64_t offset, uint8_t* buf, size_t len, Error** errp) {
    return block->driver->decrypt(block, offset, buf, len, errp);
}

uint64_t zcrypto_block_get_payload_offset(const ZCryptoBlock* block) { return block->payload_offset; }
uint64_t zcrypto_block_get_sector_size(const ZCryptoBlock* block) { return block->sector_size; }
ZCryptoHashAlgorithm zcrypto_block_get_kdf_hash(const ZCryptoBlock* block) { return block->kdfhash; }

// Null when the block has no ciphers, as after a header-only open. With several ciphers there
// would be no single right answer, hence the assert.
ZCryptoCipher* zcrypto_block_get_cipher(ZCryptoBlock* block) {
    assert(block->ciphers.size() <= 1);
    return block->ciphers.empty() ? nullptr : block->ciphers[0];
}

ZCryptoIVGen* zcrypto_block_get_ivgen(ZCryptoBlock* block) {
    assert(block->ciphers.size() <= 1);
    return block->ivgen;
}

void zcrypto_block_free(ZCryptoBlock* block) {
    if (!block) {
        return;
    }
    // The driver's state goes first, while the block is still whole; the pool and IV generator are
    // the framework's to release.
    block->driver->cleanup(block);
    zcrypto_block_free_cipher(block);
    zcrypto_ivgen_free(block->ivgen);
    delete block;
}

// Makes one cipher per thread, all with the same key. The pool must be empty, so a second call
// needs zcrypto_block_free_cipher first.
int zcrypto_block_init_cipher(ZCryptoBlock* block, ZCryptoCipherAlgorithm alg, ZCryptoCipherMode mode,
                              const uint8_t* key, size_t nkey, size_t n_threads, Error** errp) {
    assert(block->ciphers.empty() && block->n_free_ciphers == 0);
    for (size_t i = 0; i < n_threads; i++) {
        ZCryptoCipher* cipher = zcrypto_cipher_new(alg, mode, key, nkey, errp);
        if (!cipher) {
            // The free count is normally set after the loop. Here it must be brought in line
            // first, or the assert in zcrypto_block_free_cipher would fail on the ciphers already
            // made.
            block->n_free_ciphers = block->ciphers.size();
            zcrypto_block_free_cipher(block);
            return -1;
        }
        block->ciphers.push_back(cipher);
    }
    block->n_free_ciphers = block->ciphers.size();
    return 0;
}

// Requires that no cipher is on loan. Both counters end at zero, so calling it again, or on a
// block that never had ciphers, does nothing.
void zcrypto_block_free_cipher(ZCryptoBlock* block) {
    assert(block->n_free_ciphers == block->ciphers.size());
    for (ZCryptoCipher* cipher : block->ciphers) {
        zcrypto_cipher_free(cipher);
    }
    block->ciphers.clear();
    block->n_free_ciphers = 0;
}

// The null lock is right only where the caller does not share `ivgen` with another thread.
int zcrypto_block_cipher_encrypt_sectors(ZCryptoCipher* cipher, size_t niv, ZCryptoIVGen* ivgen, int sectorsize,
                                         uint64_t offset, uint8_t* buf, size_t len, Error** errp) {
    return do_zcrypto_block_cipher_encdec(cipher, niv, ivgen, nullptr, sectorsize, offset, buf, len,
                                          zcrypto_cipher_encrypt, errp);
}

int zcrypto_block_cipher_decrypt_sectors(ZCryptoCipher* cipher, size_t niv, ZCryptoIVGen* ivgen, int sectorsize,
                                         uint64_t offset, uint8_t* buf, size_t len, Error** errp) {
    return do_zcrypto_block_cipher_encdec(cipher, niv, ivgen, nullptr, sectorsize, offset, buf, len,
                                          zcrypto_cipher_decrypt, errp);
}

int zcrypto_block_pool_encrypt(ZCryptoBlock* block, int sectorsize, uint64_t offset, uint8_t* buf, size_t len,
                               Error** errp) {
    return pool_encdec(block, sectorsize, offset, buf, len, zcrypto_cipher_encrypt, errp);
}

int zcrypto_block_pool_decrypt(ZCryptoBlock* block, int sectorsize, uint64_t offset, uint8_t* buf, size_t len,
                               Error** errp) {
    return pool_encdec(block, sectorsize, offset, buf, len, zcrypto_cipher_decrypt, errp);
}

}  // namespace zova
