// The zcow AES scheme: every 512-byte sector in AES-128-CBC under a key taken straight from the password,
// with the sector number as IV. There is no key material on disk.

#include <cerrno>
#include <cstring>

#include "base/util/error.h"
#include "host/crypto/block.h"
#include "host/crypto/cipher.h"
#include "host/crypto/ivgen.h"
#include "host/crypto/secret.h"

namespace zova {
namespace {

// Binds the zcow scheme to the block-encryption driver table. Opening and creating both end in one
// init routine, which turns the password into a key and gives the block an IV generator and its
// ciphers. The encrypt and decrypt hooks then hand whole sectors to the block layer's pool
// helpers, so they need an earlier open or create that set up the ciphers.
constexpr int ZCOW_SECTOR_SIZE = 512;

// Returns -1 if the secret can't be read and -ENOTSUP if the IV generator or the ciphers can't be
// made.
int zcrypto_block_zcow_init(ZCryptoBlock* block, const char* keysecret, size_t n_threads, Error** errp) {
    std::optional<std::string> password = zcrypto_secret_lookup_as_utf8(keysecret, errp);
    if (!password) {
        return -1;
    }
    // The key is the first 16 bytes of the password. A longer one is cut off; a shorter one such
    // as "secret" gives 6 bytes followed by 10 zero bytes, which is why the buffer must start
    // zeroed.
    uint8_t keybuf[16] = {};
    memcpy(keybuf, password->data(), std::min(password->size(), sizeof(keybuf)));
    zcrypto_memzero(password->data(), password->size());
    block->niv = zcrypto_cipher_get_iv_len(ZCRYPTO_CIPHER_ALG_AES_128, ZCRYPTO_CIPHER_MODE_CBC);
    block->ivgen = zcrypto_ivgen_new(ZCRYPTO_IVGEN_ALG_PLAIN64, ZCRYPTO_CIPHER_ALG_AES_128, ZCRYPTO_HASH_ALG_MD5,
                                     nullptr, 0, errp);
    int ret = -ENOTSUP;
    if (block->ivgen && zcrypto_block_init_cipher(block, ZCRYPTO_CIPHER_ALG_AES_128, ZCRYPTO_CIPHER_MODE_CBC, keybuf,
                                                  sizeof(keybuf), n_threads, errp) == 0) {
        ret = 0;
    }
    // Wiped before the result is looked at, so the key leaves the stack on success and on failure
    // alike.
    zcrypto_memzero(keybuf, sizeof(keybuf));
    if (ret < 0) {
        zcrypto_block_free_cipher(block);
        // The exchange leaves a null pointer in the block, so a later teardown can't free the
        // generator twice.
        zcrypto_ivgen_free(std::exchange(block->ivgen, nullptr));
        return ret;
    }
    block->sector_size = ZCOW_SECTOR_SIZE;
    block->payload_offset = 0;
    return 0;
}

// With the no-I/O flag only the geometry is filled in: no secret is needed and no cipher exists
// afterwards.
int zcrypto_block_zcow_open(ZCryptoBlock* block, const ZCryptoBlockOpenOptions& options, const char* optprefix,
                            ZCryptoBlockReadFunc, void*, unsigned flags, size_t n_threads, Error** errp) {
    if (flags & ZCRYPTO_BLOCK_OPEN_NO_IO) {
        block->sector_size = ZCOW_SECTOR_SIZE;
        block->payload_offset = 0;
        return 0;
    }
    const auto* zcow = options.u.get_if<ZCryptoBlockOptionsZCow>();
    if (!zcow || !zcow->key_secret) {
        error_set_msg(errp, "Parameter '%skey-secret' is required for cipher", optprefix ? optprefix : "");
        return -1;
    }
    return zcrypto_block_zcow_init(block, zcow->key_secret->c_str(), n_threads, errp);
}

// Differs from opening in that it has no no-I/O path and asks for a single thread's worth of
// ciphers.
int zcrypto_block_zcow_create(ZCryptoBlock* block, const ZCryptoBlockCreateOptions& options, const char* optprefix,
                              ZCryptoBlockInitFunc, ZCryptoBlockWriteFunc, void*, Error** errp) {
    const auto* zcow = options.u.get_if<ZCryptoBlockOptionsZCow>();
    if (!zcow || !zcow->key_secret) {
        error_set_msg(errp, "Parameter '%skey-secret' is required for cipher", optprefix ? optprefix : "");
        return -1;
    }
    // The image format's own header records the scheme; there is nothing to write here.
    return zcrypto_block_zcow_init(block, zcow->key_secret->c_str(), 1, errp);
}

void zcrypto_block_zcow_cleanup(ZCryptoBlock*) {}

// Offset and length must be multiples of 512: offset 1024 with length 512 is exactly sector 2.
int zcrypto_block_zcow_encrypt(ZCryptoBlock* block, uint64_t offset, uint8_t* buf, size_t len, Error** errp) {
    assert(offset % ZCOW_SECTOR_SIZE == 0 && len % ZCOW_SECTOR_SIZE == 0);
    return zcrypto_block_pool_encrypt(block, ZCOW_SECTOR_SIZE, offset, buf, len, errp);
}

int zcrypto_block_zcow_decrypt(ZCryptoBlock* block, uint64_t offset, uint8_t* buf, size_t len, Error** errp) {
    assert(offset % ZCOW_SECTOR_SIZE == 0 && len % ZCOW_SECTOR_SIZE == 0);
    return zcrypto_block_pool_decrypt(block, ZCOW_SECTOR_SIZE, offset, buf, len, errp);
}

// No data is ever recognised by probing, so the scheme has to be named by the caller.
bool zcrypto_block_zcow_has_format(const uint8_t*, size_t) { return false; }

}  // namespace

// Entries are matched to the driver's fields by position; the two nulls hold the places of hooks
// this scheme doesn't provide.
const ZCryptoBlockDriver zcrypto_block_driver_zcow{
    zcrypto_block_zcow_open,
    zcrypto_block_zcow_create,
    nullptr,
    nullptr,
    zcrypto_block_zcow_cleanup,
    zcrypto_block_zcow_encrypt,
    zcrypto_block_zcow_decrypt,
    zcrypto_block_zcow_has_format,
};

}  // namespace zova
