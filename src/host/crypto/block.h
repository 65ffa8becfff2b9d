// The block encryption framework: one ZCryptoBlock stands for an encryption header ("luks" or "zcow"), opened
// or created through the image driver's callbacks, and encrypts and decrypts the payload in 512-byte
// sectors. It never touches storage itself.
//
// Encryption and decryption may run on as many threads at once as the pool has ciphers; everything else
// runs in one thread with no data operations in flight.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/async/mutex.h"
#include "schema/crypto.h"

namespace zova {

struct Error;
struct ZCryptoBlock;
struct ZCryptoCipher;
struct ZCryptoIVGen;

/// Negative on failure, with the error set.
using ZCryptoBlockReadFunc = int (*)(ZCryptoBlock* block, size_t offset, uint8_t* buf, size_t buflen, void* opaque,
                                     Error** errp);
using ZCryptoBlockWriteFunc = int (*)(ZCryptoBlock* block, size_t offset, const uint8_t* buf, size_t buflen,
                                      void* opaque, Error** errp);
/// Reserves a header area of `headerlen` bytes; failure sets the error.
using ZCryptoBlockInitFunc = void (*)(ZCryptoBlock* block, size_t headerlen, void* opaque, Error** errp);

/// Parse the header only: no password, no key, no ciphers.
inline constexpr unsigned ZCRYPTO_BLOCK_OPEN_NO_IO = 1;

struct ZCryptoBlockDriver {
    int (*open)(ZCryptoBlock* block, const ZCryptoBlockOpenOptions& options, const char* optprefix,
                ZCryptoBlockReadFunc readfunc, void* opaque, unsigned flags, size_t n_threads, Error** errp);
    int (*create)(ZCryptoBlock* block, const ZCryptoBlockCreateOptions& options, const char* optprefix,
                  ZCryptoBlockInitFunc initfunc, ZCryptoBlockWriteFunc writefunc, void* opaque, Error** errp);
    int (*amend)(ZCryptoBlock* block, ZCryptoBlockReadFunc readfunc, ZCryptoBlockWriteFunc writefunc, void* opaque,
                 const ZCryptoBlockAmendOptions& options, bool force, Error** errp);
    int (*get_info)(ZCryptoBlock* block, ZCryptoBlockInfo* info, Error** errp);
    void (*cleanup)(ZCryptoBlock* block);
    int (*encrypt)(ZCryptoBlock* block, uint64_t offset, uint8_t* buf, size_t len, Error** errp);
    int (*decrypt)(ZCryptoBlock* block, uint64_t offset, uint8_t* buf, size_t len, Error** errp);
    bool (*has_format)(const uint8_t* buf, size_t buflen);
};

struct ZCryptoBlock {
    ZCryptoBlockFormat format{};
    const ZCryptoBlockDriver* driver = nullptr;
    void* opaque = nullptr;
    std::vector<ZCryptoCipher*> ciphers;
    size_t n_free_ciphers = 0;  ///< The free ones are the first entries.
    ZCryptoIVGen* ivgen = nullptr;
    ZovaMutex mutex;  ///< The pool counters and every IV computation.
    ZCryptoHashAlgorithm kdfhash{};
    size_t niv = 0;
    uint64_t payload_offset = 0;  ///< Bytes.
    uint64_t sector_size = 0;
};

bool zcrypto_block_has_format(ZCryptoBlockFormat format, const uint8_t* buf, size_t buflen);
ZCryptoBlock* zcrypto_block_open(const ZCryptoBlockOpenOptions& options, const char* optprefix,
                                 ZCryptoBlockReadFunc readfunc, void* opaque, unsigned flags, size_t n_threads,
                                 Error** errp);
ZCryptoBlock* zcrypto_block_create(const ZCryptoBlockCreateOptions& options, const char* optprefix,
                                   ZCryptoBlockInitFunc initfunc, ZCryptoBlockWriteFunc writefunc, void* opaque,
                                   Error** errp);
bool zcrypto_block_calculate_payload_offset(const ZCryptoBlockCreateOptions& options, const char* optprefix,
                                            size_t* len, Error** errp);
int zcrypto_block_amend_options(ZCryptoBlock* block, ZCryptoBlockReadFunc readfunc, ZCryptoBlockWriteFunc writefunc,
                                void* opaque, const ZCryptoBlockAmendOptions& options, bool force, Error** errp);
std::optional<ZCryptoBlockInfo> zcrypto_block_get_info(ZCryptoBlock* block, Error** errp);
/// In place; `offset` is the byte position in the payload.
int zcrypto_block_encrypt(ZCryptoBlock* block, uint64_t offset, uint8_t* buf, size_t len, Error** errp);
int zcrypto_block_decrypt(ZCryptoBlock* block, uint64_t offset, uint8_t* buf, size_t len, Error** errp);
uint64_t zcrypto_block_get_payload_offset(const ZCryptoBlock* block);
uint64_t zcrypto_block_get_sector_size(const ZCryptoBlock* block);
ZCryptoHashAlgorithm zcrypto_block_get_kdf_hash(const ZCryptoBlock* block);
/// For a pool of at most one cipher.
ZCryptoCipher* zcrypto_block_get_cipher(ZCryptoBlock* block);
ZCryptoIVGen* zcrypto_block_get_ivgen(ZCryptoBlock* block);
void zcrypto_block_free(ZCryptoBlock* block);

// For the formats.

int zcrypto_block_init_cipher(ZCryptoBlock* block, ZCryptoCipherAlgorithm alg, ZCryptoCipherMode mode,
                              const uint8_t* key, size_t nkey, size_t n_threads, Error** errp);
void zcrypto_block_free_cipher(ZCryptoBlock* block);
/// With one cipher and no lock, for key material.
int zcrypto_block_cipher_encrypt_sectors(ZCryptoCipher* cipher, size_t niv, ZCryptoIVGen* ivgen, int sectorsize,
                                         uint64_t offset, uint8_t* buf, size_t len, Error** errp);
int zcrypto_block_cipher_decrypt_sectors(ZCryptoCipher* cipher, size_t niv, ZCryptoIVGen* ivgen, int sectorsize,
                                         uint64_t offset, uint8_t* buf, size_t len, Error** errp);
int zcrypto_block_pool_encrypt(ZCryptoBlock* block, int sectorsize, uint64_t offset, uint8_t* buf, size_t len,
                               Error** errp);
int zcrypto_block_pool_decrypt(ZCryptoBlock* block, int sectorsize, uint64_t offset, uint8_t* buf, size_t len,
                               Error** errp);

extern const ZCryptoBlockDriver zcrypto_block_driver_zcow;
extern const ZCryptoBlockDriver zcrypto_block_driver_luks;

}  // namespace zova
