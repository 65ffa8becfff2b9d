// The LUKS version 1 volume format: the header with its eight key slots, each holding the master key split
// into anti-forensic stripes and encrypted with a key that PBKDF2 derives from a password.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/random.h"
#include "base/util/scope_guard.h"
#include "base/util/uuid.h"
#include "host/crypto/block.h"
#include "host/crypto/cipher.h"
#include "host/crypto/ivgen.h"
#include "host/crypto/secret.h"

namespace zova {
namespace {

// Reads, checks, writes and amends LUKS headers, and links them to the block framework through the
// driver table at the end. Open loads the header, validates it, turns its names into algorithms
// and tries the password on the slots to get the master key, from which the IV generator and
// cipher pool are made. Create chooses a random master key, lays out the slots and stores the key
// in slot 0. Amending adds or erases slots while the master key stays the same. The per-volume
// state hangs off the block's `opaque`, and buffers with keys or passwords are wiped on the way
// out.
constexpr uint8_t LUKS_MAGIC[6] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};
constexpr uint16_t LUKS_VERSION = 1;
constexpr size_t LUKS_CIPHER_NAME_LEN = 32;
constexpr size_t LUKS_CIPHER_MODE_LEN = 32;
constexpr size_t LUKS_HASH_SPEC_LEN = 32;
constexpr size_t LUKS_DIGEST_LEN = 20;
constexpr size_t LUKS_SALT_LEN = 32;
constexpr size_t LUKS_UUID_LEN = 40;
constexpr int LUKS_NUM_KEY_SLOTS = 8;
// The one stripe count the header check accepts. It makes a slot's key material 4000 times as long
// as the master key.
constexpr uint32_t LUKS_STRIPES = 4000;
constexpr int LUKS_SECTOR_SIZE = 512;
// The header area is 4096 bytes, or 8 sectors, although the header struct takes 592 bytes. Slots
// start after it, and slot areas are sized in multiples of it.
constexpr uint32_t LUKS_HEADER_SECTORS = 4096 / LUKS_SECTOR_SIZE;
// A slot's state must be one of these two values; the header check treats a third as corruption.
constexpr uint32_t LUKS_KEY_SLOT_DISABLED = 0x0000DEAD;
constexpr uint32_t LUKS_KEY_SLOT_ENABLED = 0x00AC71F3;
// Lower bound for a derived iteration count, so that a short time or a slow host cannot push it
// below this.
constexpr uint64_t LUKS_MIN_ITERS = 1000;
// Milliseconds, used when the options give no time.
constexpr int64_t LUKS_DEFAULT_ITER_TIME = 2000;
// How many times the key material of an erased slot is overwritten.
constexpr int LUKS_ERASE_ITERATIONS = 40;

// This struct is read and written as raw bytes, so field order and sizes are the on-disk format: 4
// + 4 + 32 + 4 + 4 = 48 bytes. Numbers are big-endian.
struct LUKSKeySlotDisk {
    be32 active;
    be32 iterations;
    uint8_t salt[LUKS_SALT_LEN];
    be32 key_offset_sector;
    be32 stripes;
};
static_assert(sizeof(LUKSKeySlotDisk) == 48);

// The raw header at offset 0 of the volume. The fields before the slots take 208 bytes and the
// slots 8 * 48 = 384, giving 592; the assert catches padding or a changed field.
struct LUKSHeaderDisk {
    uint8_t magic[6];
    be16 version;
    char cipher_name[LUKS_CIPHER_NAME_LEN];
    char cipher_mode[LUKS_CIPHER_MODE_LEN];
    char hash_spec[LUKS_HASH_SPEC_LEN];
    be32 payload_offset_sector;
    be32 master_key_len;
    uint8_t master_key_digest[LUKS_DIGEST_LEN];
    uint8_t master_key_salt[LUKS_SALT_LEN];
    be32 master_key_iterations;
    char uuid[LUKS_UUID_LEN];
    LUKSKeySlotDisk key_slots[LUKS_NUM_KEY_SLOTS];
};
static_assert(sizeof(LUKSHeaderDisk) == 592);

// The slot in host byte order, with field names equal to those on disk because header_copy relies
// on them.
struct LUKSKeySlot {
    uint32_t active;
    uint32_t iterations;
    uint8_t salt[LUKS_SALT_LEN];
    uint32_t key_offset_sector;
    uint32_t stripes;
};

/// The header in host byte order.
struct LUKSHeader {
    uint8_t magic[6];
    uint16_t version;
    char cipher_name[LUKS_CIPHER_NAME_LEN];
    char cipher_mode[LUKS_CIPHER_MODE_LEN];
    char hash_spec[LUKS_HASH_SPEC_LEN];
    uint32_t payload_offset_sector;
    uint32_t master_key_len;
    uint8_t master_key_digest[LUKS_DIGEST_LEN];
    uint8_t master_key_salt[LUKS_SALT_LEN];
    uint32_t master_key_iterations;
    char uuid[LUKS_UUID_LEN];
    LUKSKeySlot key_slots[LUKS_NUM_KEY_SLOTS];
};

// State of one open volume: the header as last read or changed, and the algorithms decoded from
// its text fields. Changes to `header` reach the volume only through
// zcrypto_block_luks_store_header.
struct ZCryptoBlockLUKS {
    LUKSHeader header{};
    ZCryptoCipherAlgorithm cipher_alg{};
    ZCryptoCipherMode cipher_mode{};
    ZCryptoIVGenAlgorithm ivgen_alg{};
    // Meaningful for ESSIV.
    ZCryptoHashAlgorithm ivgen_hash_alg{};
    // The cipher the IV generator uses, which for ESSIV may have another key size than
    // `cipher_alg`.
    ZCryptoCipherAlgorithm ivgen_cipher_alg{};
    ZCryptoHashAlgorithm hash_alg{};
    // The identifier of the secret object, not the password itself. It is the fallback when a slot
    // is added and the options name no secret to unlock with.
    std::optional<std::string> secret;
};

ZCryptoBlockLUKS* luks_of(ZCryptoBlock* block) { return static_cast<ZCryptoBlockLUKS*>(block->opaque); }

struct NameMap {
    const char* name;
    size_t key_bytes;
    ZCryptoCipherAlgorithm alg;
};

// The header stores a cipher's family name and the key length separately, so a name alone is
// ambiguous: "aes" stands for three algorithms, told apart by `key_bytes`.
constexpr NameMap luks_cipher_names[] = {
    {"aes", 16, ZCRYPTO_CIPHER_ALG_AES_128},         {"aes", 24, ZCRYPTO_CIPHER_ALG_AES_192},
    {"aes", 32, ZCRYPTO_CIPHER_ALG_AES_256},         {"cast5", 16, ZCRYPTO_CIPHER_ALG_CAST5_128},
    {"serpent", 16, ZCRYPTO_CIPHER_ALG_SERPENT_128}, {"serpent", 24, ZCRYPTO_CIPHER_ALG_SERPENT_192},
    {"serpent", 32, ZCRYPTO_CIPHER_ALG_SERPENT_256}, {"twofish", 16, ZCRYPTO_CIPHER_ALG_TWOFISH_128},
    {"twofish", 24, ZCRYPTO_CIPHER_ALG_TWOFISH_192}, {"twofish", 32, ZCRYPTO_CIPHER_ALG_TWOFISH_256},
};

// The key size is lost here and is recorded by the header's master key length instead. Null means
// that LUKS has no name for the algorithm.
const char* cipher_alg_to_luks_name(ZCryptoCipherAlgorithm alg) {
    for (const NameMap& entry : luks_cipher_names) {
        if (entry.alg == alg) {
            return entry.name;
        }
    }
    return nullptr;
}

std::optional<ZCryptoCipherAlgorithm> cipher_name_lookup(const char* name, ZCryptoCipherMode mode, size_t key_bytes,
                                                         Error** errp) {
    // XTS uses two keys of equal size, and the header counts both: a 64-byte master key is looked
    // up as 32 bytes, which gives AES-256 for "aes".
    if (mode == ZCRYPTO_CIPHER_MODE_XTS) {
        key_bytes /= 2;
    }
    for (const NameMap& entry : luks_cipher_names) {
        if (strcmp(entry.name, name) == 0 && entry.key_bytes == key_bytes) {
            return entry.alg;
        }
    }
    error_set_msg(errp, "Algorithm '%s' with key size %d bytes not supported", name, int(key_bytes));
    return std::nullopt;
}

// The position of a name in the table is taken as the enumerator's value, so the match must be
// exact, letter case included. `what` just words the error.
template <class E>
std::optional<E> name_lookup(const char* name, const char* what, Error** errp) {
    for (int i = 0; i < int(zapi_enum_names<E>().size()); i++) {
        if (strcmp(zapi_enum_names<E>()[size_t(i)], name) == 0) {
            return E(i);
        }
    }
    error_set_msg(errp, "%s '%s' not supported", what, name);
    return std::nullopt;
}

// Picks the cipher that ESSIV encrypts sector numbers with. Its key is a hash of the volume key,
// so its key length must equal the digest length. For example, AES-128 with SHA-256 needs 32 bytes
// and yields AES-256, while a 20-byte SHA-1 digest matches no AES member and fails.
std::optional<ZCryptoCipherAlgorithm> zcrypto_block_luks_essiv_cipher(ZCryptoCipherAlgorithm cipher,
                                                                      ZCryptoHashAlgorithm hash, Error** errp) {
    const size_t digestlen = zcrypto_hash_digest_len(hash);
    const size_t keylen = zcrypto_cipher_get_key_len(cipher);
    // The lengths already agree, so the cipher serves as it is. This is also the one way a cipher
    // outside the three families gets through.
    if (digestlen == keylen) {
        return cipher;
    }
    static constexpr ZCryptoCipherAlgorithm families[3][3] = {
        {ZCRYPTO_CIPHER_ALG_AES_128, ZCRYPTO_CIPHER_ALG_AES_192, ZCRYPTO_CIPHER_ALG_AES_256},
        {ZCRYPTO_CIPHER_ALG_SERPENT_128, ZCRYPTO_CIPHER_ALG_SERPENT_192, ZCRYPTO_CIPHER_ALG_SERPENT_256},
        {ZCRYPTO_CIPHER_ALG_TWOFISH_128, ZCRYPTO_CIPHER_ALG_TWOFISH_192, ZCRYPTO_CIPHER_ALG_TWOFISH_256},
    };
    for (int f = 0; f < 3; f++) {
        const auto& members = families[f];
        if (std::find(std::begin(members), std::end(members), cipher) == std::end(members)) {
            continue;
        }
        for (const ZCryptoCipherAlgorithm member : members) {
            if (zcrypto_cipher_get_key_len(member) == digestlen) {
                return member;
            }
        }
        if (f == 0) {
            error_set_msg(errp, "No AES cipher with key size %zu available", digestlen);
        } else if (f == 1) {
            error_set_msg(errp, "No Serpent cipher with key size %zu available", digestlen);
        } else {
            error_set_msg(errp, "No Twofish cipher with key size %zu available", digestlen);
        }
        // A cipher belongs to one family, so once that family has no fitting member there is no
        // point in searching the others.
        return std::nullopt;
    }
    error_set_msg(errp, "Cipher %s not supported with essiv", zapi_enum_name(cipher));
    return std::nullopt;
}

/// Key material of one slot, in sectors: whole sectors, rounded up to the header's sector count.
uint64_t splitkeylen_sectors(const LUKSHeader& header, uint32_t stripes) {
    // Widened to 64 bits before multiplying, since the key length comes from the header. A 64-byte
    // key gives 256000 bytes, which is 500 sectors, rounded up to 504 as the next multiple of 8.
    const uint64_t bytes = uint64_t(header.master_key_len) * stripes;
    const uint64_t sectors = (bytes + LUKS_SECTOR_SIZE - 1) / LUKS_SECTOR_SIZE;
    return (sectors + LUKS_HEADER_SECTORS - 1) / LUKS_HEADER_SECTORS * LUKS_HEADER_SECTORS;
}

/// The split key's bytes rounded up to whole sectors, which the sector loop needs.
size_t splitkey_buffer_len(const LUKSHeader& header, uint32_t stripes) {
    // Differs from splitkeylen_sectors in stopping at the sector: 24 * 4000 = 96000 bytes become
    // 96256, where the slot's area on disk would be 192 sectors or 98304 bytes.
    const size_t bytes = size_t(header.master_key_len) * stripes;
    return (bytes + LUKS_SECTOR_SIZE - 1) / LUKS_SECTOR_SIZE * LUKS_SECTOR_SIZE;
}

/// Copies a header between its disk layout and the host-order one, either way: the fields have the same names,
/// and those of the disk layout convert their byte order themselves.
template <class From, class To>
void header_copy(const From& from, To* to) {
    memcpy(to->magic, from.magic, sizeof(to->magic));
    to->version = from.version;
    memcpy(to->cipher_name, from.cipher_name, sizeof(to->cipher_name));
    memcpy(to->cipher_mode, from.cipher_mode, sizeof(to->cipher_mode));
    memcpy(to->hash_spec, from.hash_spec, sizeof(to->hash_spec));
    to->payload_offset_sector = from.payload_offset_sector;
    to->master_key_len = from.master_key_len;
    memcpy(to->master_key_digest, from.master_key_digest, sizeof(to->master_key_digest));
    memcpy(to->master_key_salt, from.master_key_salt, sizeof(to->master_key_salt));
    to->master_key_iterations = from.master_key_iterations;
    memcpy(to->uuid, from.uuid, sizeof(to->uuid));
    for (int i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
        const auto& f = from.key_slots[i];
        auto& t = to->key_slots[i];
        t.active = f.active;
        t.iterations = f.iterations;
        memcpy(t.salt, f.salt, sizeof(t.salt));
        t.key_offset_sector = f.key_offset_sector;
        t.stripes = f.stripes;
    }
}

// Writes the complete header at offset 0, so changes to several fields go out together.
int zcrypto_block_luks_store_header(ZCryptoBlock* block, ZCryptoBlockWriteFunc writefunc, void* opaque, Error** errp) {
    LUKSHeaderDisk disk{};
    header_copy(luks_of(block)->header, &disk);
    LocalError err;
    writefunc(block, 0, reinterpret_cast<const uint8_t*>(&disk), sizeof(disk), opaque, err.out());
    // The error object decides, not the return value of `writefunc`: a callback that fails must
    // set the error, as its type demands.
    if (err) {
        err.forward(errp);
        return -1;
    }
    return 0;
}

bool nul_terminated(const char* field, size_t len) { return memchr(field, '\0', len) != nullptr; }

// Checks what later code takes for granted: strings that end, iteration counts that are not zero,
// and areas that do not overlap. It must run before zcrypto_block_luks_parse_header, which reads
// the text fields as C strings.
int zcrypto_block_luks_check_header(const ZCryptoBlockLUKS* luks, Error** errp) {
    const LUKSHeader& h = luks->header;
    // Comes first so that a volume of another kind is reported as such and not as a damaged
    // header.
    if (memcmp(h.magic, LUKS_MAGIC, sizeof(LUKS_MAGIC)) != 0) {
        error_set_msg(errp, "Volume is not in LUKS format");
        return -1;
    }
    if (h.version != LUKS_VERSION) {
        error_set_msg(errp, "LUKS version %u is not supported", unsigned(h.version));
        return -1;
    }
    if (!nul_terminated(h.cipher_name, sizeof(h.cipher_name))) {
        error_set_msg(errp, "LUKS header cipher name is not NUL terminated");
        return -1;
    }
    if (!nul_terminated(h.cipher_mode, sizeof(h.cipher_mode))) {
        error_set_msg(errp, "LUKS header cipher mode is not NUL terminated");
        return -1;
    }
    if (!nul_terminated(h.hash_spec, sizeof(h.hash_spec))) {
        error_set_msg(errp, "LUKS header hash spec is not NUL terminated");
        return -1;
    }
    if (h.payload_offset_sector < LUKS_HEADER_SECTORS) {
        error_set_msg(errp, "LUKS payload is overlapping with the header");
        return -1;
    }
    if (h.master_key_iterations == 0) {
        error_set_msg(errp, "LUKS key iteration count is zero");
        return -1;
    }
    // Inactive slots are checked for stripes and position as well, because a later amend may write
    // key material into them.
    for (size_t i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
        const LUKSKeySlot& slot1 = h.key_slots[i];
        if (slot1.stripes != LUKS_STRIPES) {
            error_set_msg(errp, "Keyslot %zu is corrupted (stripes %d != %d)", i, int(slot1.stripes),
                          int(LUKS_STRIPES));
            return -1;
        }
        if (slot1.active != LUKS_KEY_SLOT_DISABLED && slot1.active != LUKS_KEY_SLOT_ENABLED) {
            error_set_msg(errp, "Keyslot %zu state (active/disable) is corrupted", i);
            return -1;
        }
        // An erased slot is stored with zero iterations, so the count is checked for active slots
        // alone.
        if (slot1.active == LUKS_KEY_SLOT_ENABLED && slot1.iterations == 0) {
            error_set_msg(errp, "Keyslot %zu iteration count is zero", i);
            return -1;
        }
        if (slot1.key_offset_sector < LUKS_HEADER_SECTORS) {
            error_set_msg(errp, "Keyslot %zu is overlapping with the LUKS header", i);
            return -1;
        }
        // 64-bit values keep the sums below from wrapping around when the 32-bit header fields are
        // near their maximum.
        const uint64_t start1 = slot1.key_offset_sector;
        const uint64_t len1 = splitkeylen_sectors(h, slot1.stripes);
        // This also bounds the master key length: the material of a slot has to fit in front of
        // the payload, whatever length the header claims.
        if (start1 + len1 > h.payload_offset_sector) {
            error_set_msg(errp, "Keyslot %zu is overlapping with the encrypted payload", i);
            return -1;
        }
        // Starting at i + 1 visits each pair of slots once.
        for (size_t j = i + 1; j < LUKS_NUM_KEY_SLOTS; j++) {
            const LUKSKeySlot& slot2 = h.key_slots[j];
            const uint64_t start2 = slot2.key_offset_sector;
            const uint64_t len2 = splitkeylen_sectors(h, slot2.stripes);
            // The ranges are half-open, so neighbours may touch: a slot at sector 8 with 504
            // sectors ends at 512, and one that starts at 512 does not overlap it.
            if (start1 + len1 > start2 && start2 + len2 > start1) {
                error_set_msg(errp, "Keyslots %zu and %zu are overlapping in the header", i, j);
                return -1;
            }
        }
    }
    return 0;
}

// Splits the mode text into its parts and maps the names to algorithms. "cbc-essiv:sha256" becomes
// mode "cbc", generator "essiv" and hash "sha256"; "xts-plain64" has no hash part. On failure some
// fields may be filled in already, and the caller drops the whole state.
int zcrypto_block_luks_parse_header(ZCryptoBlockLUKS* luks, Error** errp) {
    const LUKSHeader& h = luks->header;
    std::string mode_text(h.cipher_mode);
    const size_t dash = mode_text.find('-');
    if (dash == std::string::npos) {
        error_set_msg(errp, "Unexpected cipher mode string format '%s'", h.cipher_mode);
        return -1;
    }
    const std::string cipher_mode = mode_text.substr(0, dash);
    std::string ivgen_name = mode_text.substr(dash + 1);
    std::optional<ZCryptoHashAlgorithm> ivhash;
    const size_t colon = ivgen_name.find(':');
    if (colon != std::string::npos) {
        const std::string ivhash_name = ivgen_name.substr(colon + 1);
        ivgen_name.resize(colon);
        // The hash name is looked up even when the generator turns out not to need it, so an
        // unknown name fails for plain generators too.
        ivhash = name_lookup<ZCryptoHashAlgorithm>(ivhash_name.c_str(), "Hash algorithm", errp);
        if (!ivhash) {
            return -1;
        }
    }
    const auto mode = name_lookup<ZCryptoCipherMode>(cipher_mode.c_str(), "Cipher mode", errp);
    if (!mode) {
        return -1;
    }
    luks->cipher_mode = *mode;
    // The mode has to be known by now, because it decides whether the master key length is halved
    // for the lookup.
    const auto alg = cipher_name_lookup(h.cipher_name, *mode, h.master_key_len, errp);
    if (!alg) {
        return -1;
    }
    luks->cipher_alg = *alg;
    const auto hash = name_lookup<ZCryptoHashAlgorithm>(h.hash_spec, "Hash algorithm", errp);
    if (!hash) {
        return -1;
    }
    luks->hash_alg = *hash;
    const auto ivgen = name_lookup<ZCryptoIVGenAlgorithm>(ivgen_name.c_str(), "IV generator", errp);
    if (!ivgen) {
        return -1;
    }
    luks->ivgen_alg = *ivgen;
    // ESSIV cannot work without a hash, and here there is no default: the header has to name it.
    if (*ivgen == ZCRYPTO_IVGEN_ALG_ESSIV) {
        if (!ivhash) {
            error_set_msg(errp, "Missing IV generator hash specification");
            return -1;
        }
        const auto ivcipher = zcrypto_block_luks_essiv_cipher(*alg, *ivhash, errp);
        if (!ivcipher) {
            return -1;
        }
        luks->ivgen_cipher_alg = *ivcipher;
        luks->ivgen_hash_alg = *ivhash;
    } else {
        // For plain and plain64 an IV hash means nothing.
        luks->ivgen_cipher_alg = *alg;
        luks->ivgen_hash_alg = ZCryptoHashAlgorithm(0);
    }
    return 0;
}

// Clears the contents but keeps the size. Freeing a vector does not clear its memory, so this has
// to run before the buffer goes away. An empty vector is skipped.
void wipe(std::vector<uint8_t>* bytes) {
    if (!bytes->empty()) {
        zcrypto_memzero(bytes->data(), bytes->size());
    }
}

void wipe(std::optional<std::string>* password) {
    if (*password) {
        zcrypto_memzero((*password)->data(), (*password)->size());
    }
}

/// 1 on a match, 0 on none, -1 on error.
int zcrypto_block_luks_load_key(ZCryptoBlock* block, size_t slot_idx, const std::string& password, uint8_t* masterkey,
                                ZCryptoBlockReadFunc readfunc, void* opaque, Error** errp) {
    // Derives a slot key from the password, reads and decrypts the slot's stripes with it, merges
    // them into a candidate master key, and compares that key's digest with the header's. An
    // inactive slot counts as no match, without any reading or derivation. `masterkey` must hold
    // `master_key_len` bytes, and it is written even if the password turns out wrong, so its
    // contents count only after a result of 1.
    ZCryptoBlockLUKS* luks = luks_of(block);
    const LUKSKeySlot& slot = luks->header.key_slots[slot_idx];
    if (slot.active != LUKS_KEY_SLOT_ENABLED) {
        return 0;
    }
    const size_t keylen = luks->header.master_key_len;
    std::vector<uint8_t> possiblekey(keylen);
    std::vector<uint8_t> splitkey(splitkey_buffer_len(luks->header, slot.stripes));
    ZCryptoCipher* cipher = nullptr;
    ZCryptoIVGen* ivgen = nullptr;
    // The guard captures by reference, so on an early return it acts on whatever exists by then.
    // The slot key and the split key are as sensitive as the master key, which is why they are
    // wiped on success as well.
    ScopeGuard release([&] {
        zcrypto_cipher_free(cipher);
        zcrypto_ivgen_free(ivgen);
        wipe(&possiblekey);
        wipe(&splitkey);
    });
    std::vector<uint8_t> keydigest(LUKS_DIGEST_LEN);
    // The length without padding: this much is stored on disk and read, while the buffer is
    // rounded up to whole sectors and its tail stays zero until decryption.
    const size_t splitkeylen = keylen * slot.stripes;
    if (zcrypto_pbkdf2(luks->hash_alg, reinterpret_cast<const uint8_t*>(password.data()), password.size(), slot.salt,
                       LUKS_SALT_LEN, slot.iterations, possiblekey.data(), keylen, errp) < 0) {
        return -1;
    }
    if (readfunc(block, size_t(slot.key_offset_sector) * LUKS_SECTOR_SIZE, splitkey.data(), splitkeylen, opaque, errp) <
        0) {
        return -1;
    }
    cipher = zcrypto_cipher_new(luks->cipher_alg, luks->cipher_mode, possiblekey.data(), keylen, errp);
    if (!cipher) {
        return -1;
    }
    ivgen = zcrypto_ivgen_new(luks->ivgen_alg, luks->ivgen_cipher_alg, luks->ivgen_hash_alg, possiblekey.data(), keylen,
                              errp);
    if (!ivgen) {
        return -1;
    }
    // The key material is padded to whole sectors: 24 bytes times 4000 stripes is no multiple of 512.
    if (zcrypto_block_cipher_decrypt_sectors(cipher, block->niv, ivgen, LUKS_SECTOR_SIZE, 0, splitkey.data(),
                                             splitkey.size(), errp) < 0) {
        return -1;
    }
    // Merging cannot tell right from wrong: a wrong password yields a key of random look here, and
    // the digest below is what exposes it.
    if (zcrypto_afsplit_decode(luks->hash_alg, keylen, slot.stripes, splitkey.data(), masterkey, errp) < 0) {
        return -1;
    }
    // Repeats the derivation done at creation, with the salt and count that belong to the master
    // key and not those of the slot.
    if (zcrypto_pbkdf2(luks->hash_alg, masterkey, keylen, luks->header.master_key_salt, LUKS_SALT_LEN,
                       luks->header.master_key_iterations, keydigest.data(), keydigest.size(), errp) < 0) {
        return -1;
    }
    return memcmp(keydigest.data(), luks->header.master_key_digest, LUKS_DIGEST_LEN) == 0 ? 1 : 0;
}

int zcrypto_block_luks_find_key(ZCryptoBlock* block, const std::string& password, uint8_t* masterkey,
                                ZCryptoBlockReadFunc readfunc, void* opaque, Error** errp) {
    // Tries the slots in order and stops at the first match. Each active slot tried costs a full
    // key derivation, so a password in a late slot takes longer. A read or cipher error ends the
    // search, while a mere mismatch moves on.
    for (size_t i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
        const int rv = zcrypto_block_luks_load_key(block, i, password, masterkey, readfunc, opaque, errp);
        if (rv < 0) {
            return -1;
        }
        if (rv == 1) {
            return 0;
        }
    }
    error_set_msg(errp, "Invalid password, cannot unlock any keyslot");
    return -1;
}

/// Iterations of PBKDF2 that take `time_ms` of thread CPU time, scaled by `divisor`.
bool luks_iterations(ZCryptoHashAlgorithm hash, const uint8_t* key, size_t nkey, const uint8_t* salt, size_t nout,
                     uint64_t time_ms, uint64_t divisor, uint32_t* iterations, Error** errp) {
    // UINT64_MAX is the failure value of the measurement, not a count.
    uint64_t iters = zcrypto_pbkdf2_count_iters(hash, key, nkey, salt, LUKS_SALT_LEN, nout, errp);
    if (iters == UINT64_MAX) {
        return false;
    }
    // Tests the product before it is formed, by division. The zero test is there because a time of
    // 0 would otherwise divide by zero.
    if (time_ms && iters > UINT64_MAX / time_ms) {
        error_set_errno_msg(errp, ERANGE, "PBKDF iterations %llu too large to scale", (unsigned long long)iters);
        return false;
    }
    // The measured rate is per second, so divisor 1000 turns milliseconds into a count: 1000000
    // iterations at 2000 ms give 2000000. Divisor 8000 gives an eighth of that, 250000. A time of
    // 0 ends up at the minimum.
    iters = iters * time_ms / divisor;
    // The header field has 32 bits, so a larger count is refused rather than cut off.
    if (iters > UINT32_MAX) {
        error_set_errno_msg(errp, ERANGE, "PBKDF iterations %llu larger than %u", (unsigned long long)iters,
                            unsigned(UINT32_MAX));
        return false;
    }
    *iterations = uint32_t(std::max<uint64_t>(iters, LUKS_MIN_ITERS));
    return true;
}

// Puts the master key into a slot under a new password: new salt, new iteration count, derived
// slot key, then split, encrypt and write. The slot's offset and stripes must be set beforehand,
// and the slot's former salt and count are replaced, so the old password no longer opens it.
int zcrypto_block_luks_store_key(ZCryptoBlock* block, unsigned slot_idx, const std::string& password,
                                 const uint8_t* masterkey, uint64_t iter_time, ZCryptoBlockWriteFunc writefunc,
                                 void* opaque, Error** errp) {
    ZCryptoBlockLUKS* luks = luks_of(block);
    LUKSKeySlot& slot = luks->header.key_slots[slot_idx];
    const size_t keylen = luks->header.master_key_len;
    std::vector<uint8_t> slotkey(keylen);
    std::vector<uint8_t> splitkey(splitkey_buffer_len(luks->header, slot.stripes));
    ZCryptoCipher* cipher = nullptr;
    ZCryptoIVGen* ivgen = nullptr;
    ScopeGuard release([&] {
        zcrypto_cipher_free(cipher);
        zcrypto_ivgen_free(ivgen);
        wipe(&slotkey);
        wipe(&splitkey);
    });
    const auto* pw = reinterpret_cast<const uint8_t*>(password.data());
    // The salt must be fresh before the iterations are measured and the key derived, as both use
    // it. It lands directly in the in-memory header.
    if (zcrypto_random_bytes(std::span(slot.salt), errp) < 0) {
        return -1;
    }
    if (!luks_iterations(luks->hash_alg, pw, password.size(), slot.salt, keylen, iter_time, 1000, &slot.iterations,
                         errp)) {
        return -1;
    }
    if (zcrypto_pbkdf2(luks->hash_alg, pw, password.size(), slot.salt, LUKS_SALT_LEN, slot.iterations, slotkey.data(),
                       keylen, errp) < 0) {
        return -1;
    }
    cipher = zcrypto_cipher_new(luks->cipher_alg, luks->cipher_mode, slotkey.data(), keylen, errp);
    if (!cipher) {
        return -1;
    }
    ivgen =
        zcrypto_ivgen_new(luks->ivgen_alg, luks->ivgen_cipher_alg, luks->ivgen_hash_alg, slotkey.data(), keylen, errp);
    if (!ivgen) {
        return -1;
    }
    // Each call spreads the master key over the stripes, and all of them are needed to get it
    // back. This is why damaging part of the area is enough to destroy the slot.
    if (zcrypto_afsplit_encode(luks->hash_alg, keylen, slot.stripes, masterkey, splitkey.data(), errp) < 0) {
        return -1;
    }
    // Encrypts in place, padding included, because the sector loop takes whole sectors.
    if (zcrypto_block_cipher_encrypt_sectors(cipher, block->niv, ivgen, LUKS_SECTOR_SIZE, 0, splitkey.data(),
                                             splitkey.size(), errp) < 0) {
        return -1;
    }
    // Writes the length without the padding, which matches what zcrypto_block_luks_load_key reads
    // back.
    if (writefunc(block, size_t(slot.key_offset_sector) * LUKS_SECTOR_SIZE, splitkey.data(), keylen * slot.stripes,
                  opaque, errp) < 0) {
        return -1;
    }
    // The slot is marked active after its material is written, and the header goes out last. A
    // failure in writing the material thus leaves the header on the volume as it was.
    slot.active = LUKS_KEY_SLOT_ENABLED;
    return zcrypto_block_luks_store_header(block, writefunc, opaque, errp);
}

// Disables the slot in the header first and then overwrites its key material. Whether the slot may
// be erased at all is for the caller to decide; nothing here protects the last active one.
int zcrypto_block_luks_erase_key(ZCryptoBlock* block, unsigned slot_idx, ZCryptoBlockWriteFunc writefunc, void* opaque,
                                 Error** errp) {
    ZCryptoBlockLUKS* luks = luks_of(block);
    assert(slot_idx < LUKS_NUM_KEY_SLOTS);
    LUKSKeySlot& slot = luks->header.key_slots[slot_idx];
    const size_t splitkeylen = size_t(luks->header.master_key_len) * slot.stripes;
    assert(splitkeylen > 0);
    // Salt and count are cleared as well, since without the salt the slot key cannot be derived
    // from the password again.
    memset(slot.salt, 0, sizeof(slot.salt));
    slot.iterations = 0;
    slot.active = LUKS_KEY_SLOT_DISABLED;
    LocalError header_err;
    const int header_ret = zcrypto_block_luks_store_header(block, writefunc, opaque, header_err.out());
    // A header that cannot be written does not stop the erasure, because destroying the material
    // alone already makes the slot useless. A copy of the error is handed on now, and the result
    // is returned at the end.
    if (header_err) {
        error_forward(errp, error_duplicate(header_err.get()));
    }
    std::vector<uint8_t> garbage(splitkeylen);
    // Fresh random bytes are drawn for each pass over the unpadded length of the material.
    for (int i = 0; i < LUKS_ERASE_ITERATIONS; i++) {
        LocalError err;
        if (zcrypto_random_bytes(std::span(garbage), err.out()) < 0) {
            // The zeroed buffer is still written once over the material.
            if (i > 0) {
                err.forward(errp);
                return -1;
            }
            // Reached in the first pass only: the failure is reported here and not returned, and
            // the loop goes on to write the zeros.
            err.report();
        }
        // The header's failure, when there was one, is what the caller hears of first.
        LocalError write_err;
        if (writefunc(block, size_t(slot.key_offset_sector) * LUKS_SECTOR_SIZE, garbage.data(), splitkeylen, opaque,
                      write_err.out()) < 0) {
            write_err.forward(errp);
            return -1;
        }
    }
    return header_ret;
}

// With ZCRYPTO_BLOCK_OPEN_NO_IO this stops after parsing, so the block has its offsets and
// algorithms but no IV generator and no ciphers. Otherwise the password is fetched before anything
// is allocated, so a missing secret needs no cleanup.
int zcrypto_block_luks_open(ZCryptoBlock* block, const ZCryptoBlockOpenOptions& options, const char* optprefix,
                            ZCryptoBlockReadFunc readfunc, void* opaque, unsigned flags, size_t n_threads,
                            Error** errp) {
    const auto* opts = options.u.get_if<ZCryptoBlockOptionsLUKS>();
    std::optional<std::string> password;
    if (!(flags & ZCRYPTO_BLOCK_OPEN_NO_IO)) {
        if (!opts || !opts->key_secret) {
            error_set_msg(errp, "Parameter '%skey-secret' is required for cipher", optprefix ? optprefix : "");
            return -1;
        }
        password = zcrypto_secret_lookup_as_utf8(opts->key_secret->c_str(), errp);
        if (!password) {
            return -1;
        }
    }
    auto* luks = new ZCryptoBlockLUKS;
    block->opaque = luks;
    // Remembered in the header-only case too, so that a later amend can still find the secret.
    if (opts && opts->key_secret) {
        luks->secret = opts->key_secret;
    }
    std::vector<uint8_t> masterkey;
    // Undoes everything done so far. The framework does not call the driver's cleanup after a
    // failed open, so the state must be deleted here. The exchange leaves no dangling generator
    // pointer in the block.
    auto fail = [&] {
        wipe(&masterkey);
        if (password) {
            zcrypto_memzero(password->data(), password->size());
        }
        zcrypto_block_free_cipher(block);
        zcrypto_ivgen_free(std::exchange(block->ivgen, nullptr));
        delete luks;
        block->opaque = nullptr;
        return -1;
    };
    LUKSHeaderDisk disk{};
    if (readfunc(block, 0, reinterpret_cast<uint8_t*>(&disk), sizeof(disk), opaque, errp) < 0) {
        return fail();
    }
    header_copy(disk, &luks->header);
    // The order matters: parsing relies on the terminated strings that the check has established.
    if (zcrypto_block_luks_check_header(luks, errp) < 0 || zcrypto_block_luks_parse_header(luks, errp) < 0) {
        return fail();
    }
    if (!(flags & ZCRYPTO_BLOCK_OPEN_NO_IO)) {
        // Sized from the header, whose length is known by now to belong to a supported cipher.
        masterkey.resize(luks->header.master_key_len);
        if (zcrypto_block_luks_find_key(block, *password, masterkey.data(), readfunc, opaque, errp) < 0) {
            return fail();
        }
        block->kdfhash = luks->hash_alg;
        block->niv = zcrypto_cipher_get_iv_len(luks->cipher_alg, luks->cipher_mode);
        block->ivgen = zcrypto_ivgen_new(luks->ivgen_alg, luks->ivgen_cipher_alg, luks->ivgen_hash_alg,
                                         masterkey.data(), masterkey.size(), errp);
        // The ciphers for the payload use the master key itself; the password's derived key served
        // the slot alone.
        if (!block->ivgen || zcrypto_block_init_cipher(block, luks->cipher_alg, luks->cipher_mode, masterkey.data(),
                                                       masterkey.size(), n_threads, errp) < 0) {
            return fail();
        }
    }
    block->sector_size = LUKS_SECTOR_SIZE;
    // Widened before multiplying, since a 32-bit sector number times 512 can exceed 32 bits.
    block->payload_offset = uint64_t(luks->header.payload_offset_sector) * LUKS_SECTOR_SIZE;
    // The ciphers and the generator have been set up with the key, so this copy is no longer
    // needed.
    wipe(&masterkey);
    if (password) {
        zcrypto_memzero(password->data(), password->size());
    }
    return 0;
}

// Fills the field with zeros first, so the result ends in a NUL and no old bytes reach the disk.
// Text longer than size - 1 would be cut, which is why creation checks the lengths of the names
// beforehand.
void copy_name(char* field, size_t size, const std::string& text) {
    memset(field, 0, size);
    memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// Builds the header in memory, then asks the caller to reserve space, and writes only after that.
// The defaults are AES-256 in XTS mode with plain64 IVs and SHA-256. The block is left ready for
// use, with one cipher in the pool.
int zcrypto_block_luks_create(ZCryptoBlock* block, const ZCryptoBlockCreateOptions& options, const char* optprefix,
                              ZCryptoBlockInitFunc initfunc, ZCryptoBlockWriteFunc writefunc, void* opaque,
                              Error** errp) {
    ZCryptoBlockCreateOptionsLUKS luks_opts;
    if (const auto* given = options.u.get_if<ZCryptoBlockCreateOptionsLUKS>()) {
        luks_opts = *given;
    }
    const int64_t iter_time = luks_opts.iter_time.value_or(LUKS_DEFAULT_ITER_TIME);
    const ZCryptoCipherAlgorithm cipher_alg = luks_opts.cipher_alg.value_or(ZCRYPTO_CIPHER_ALG_AES_256);
    const ZCryptoCipherMode cipher_mode = luks_opts.cipher_mode.value_or(ZCRYPTO_CIPHER_MODE_XTS);
    const ZCryptoIVGenAlgorithm ivgen_alg = luks_opts.ivgen_alg.value_or(ZCRYPTO_IVGEN_ALG_PLAIN64);
    const ZCryptoHashAlgorithm hash_alg = luks_opts.hash_alg.value_or(ZCRYPTO_HASH_ALG_SHA256);
    std::optional<ZCryptoHashAlgorithm> ivgen_hash_alg = luks_opts.ivgen_hash_alg;
    // ESSIV needs a hash, and the header must name it, so the default is fixed before the mode
    // text is put together.
    if (ivgen_alg == ZCRYPTO_IVGEN_ALG_ESSIV && !ivgen_hash_alg) {
        ivgen_hash_alg = ZCRYPTO_HASH_ALG_SHA256;
    }
    if (!luks_opts.key_secret) {
        error_set_msg(errp, "Parameter '%skey-secret' is required for cipher", optprefix ? optprefix : "");
        return -1;
    }
    std::optional<std::string> password = zcrypto_secret_lookup_as_utf8(luks_opts.key_secret->c_str(), errp);
    if (!password) {
        return -1;
    }
    auto* luks = new ZCryptoBlockLUKS;
    block->opaque = luks;
    luks->secret = luks_opts.key_secret;
    std::vector<uint8_t> masterkey;
    // As in open, the driver releases its own state, because the framework deletes a failed block
    // without cleanup.
    auto fail = [&] {
        wipe(&masterkey);
        zcrypto_memzero(password->data(), password->size());
        zcrypto_block_free_cipher(block);
        zcrypto_ivgen_free(std::exchange(block->ivgen, nullptr));
        delete luks;
        block->opaque = nullptr;
        return -1;
    };
    LUKSHeader& h = luks->header;
    memcpy(h.magic, LUKS_MAGIC, sizeof(LUKS_MAGIC));
    h.version = LUKS_VERSION;
    copy_name(h.uuid, sizeof(h.uuid), zova_uuid_format(zova_uuid_random()));

    const char* cipher_name = cipher_alg_to_luks_name(cipher_alg);
    if (!cipher_name) {
        error_set_msg(errp, "Algorithm '%s' not supported", zapi_enum_name(cipher_alg));
        return fail();
    }
    // Builds the text that zcrypto_block_luks_parse_header takes apart again, such as
    // "xts-plain64" or "cbc-essiv:sha256".
    std::string mode_text = std::string(zapi_enum_name(cipher_mode)) + "-" + zapi_enum_name(ivgen_alg);
    if (ivgen_hash_alg) {
        mode_text += std::string(":") + zapi_enum_name(*ivgen_hash_alg);
    }
    const std::string hash_text = zapi_enum_name(hash_alg);
    // The limits leave room for the terminating NUL, without which the header check would reject
    // the volume.
    if (strlen(cipher_name) >= LUKS_CIPHER_NAME_LEN) {
        error_set_msg(errp, "Cipher name '%s' is too long for LUKS header", cipher_name);
        return fail();
    }
    if (mode_text.size() >= LUKS_CIPHER_MODE_LEN) {
        error_set_msg(errp, "Cipher mode '%s' is too long for LUKS header", mode_text.c_str());
        return fail();
    }
    if (hash_text.size() >= LUKS_HASH_SPEC_LEN) {
        error_set_msg(errp, "Hash name '%s' is too long for LUKS header", hash_text.c_str());
        return fail();
    }
    copy_name(h.cipher_name, sizeof(h.cipher_name), cipher_name);
    copy_name(h.cipher_mode, sizeof(h.cipher_mode), mode_text);
    copy_name(h.hash_spec, sizeof(h.hash_spec), hash_text);

    ZCryptoCipherAlgorithm ivcipher = cipher_alg;
    if (ivgen_alg == ZCRYPTO_IVGEN_ALG_ESSIV) {
        const auto essiv = zcrypto_block_luks_essiv_cipher(cipher_alg, *ivgen_hash_alg, errp);
        if (!essiv) {
            return fail();
        }
        ivcipher = *essiv;
    }
    luks->cipher_alg = cipher_alg;
    luks->cipher_mode = cipher_mode;
    luks->ivgen_alg = ivgen_alg;
    luks->ivgen_hash_alg = ivgen_hash_alg.value_or(ZCryptoHashAlgorithm(0));
    luks->ivgen_cipher_alg = ivcipher;
    luks->hash_alg = hash_alg;

    h.master_key_len = uint32_t(zcrypto_cipher_get_key_len(cipher_alg));
    // XTS takes two keys, so AES-256 gets a master key of 64 bytes, and the lookup on opening
    // halves it again.
    if (cipher_mode == ZCRYPTO_CIPHER_MODE_XTS) {
        h.master_key_len *= 2;
    }
    masterkey.resize(h.master_key_len);
    // The master key is pure random data and does not depend on the password. That is what allows
    // passwords to be added or erased without encrypting the payload again.
    if (zcrypto_random_bytes(std::span(h.master_key_salt), errp) < 0 ||
        zcrypto_random_bytes(std::span(masterkey), errp) < 0) {
        return fail();
    }
    if (zcrypto_block_init_cipher(block, cipher_alg, cipher_mode, masterkey.data(), masterkey.size(), 1, errp) < 0) {
        return fail();
    }
    block->kdfhash = hash_alg;
    block->niv = zcrypto_cipher_get_iv_len(cipher_alg, cipher_mode);
    block->ivgen =
        zcrypto_ivgen_new(ivgen_alg, ivcipher, luks->ivgen_hash_alg, masterkey.data(), masterkey.size(), errp);
    if (!block->ivgen) {
        return fail();
    }
    // The digest gets an eighth of the time that a slot gets, through the divisor 8000 in place of
    // 1000.
    if (!luks_iterations(hash_alg, masterkey.data(), masterkey.size(), h.master_key_salt, LUKS_DIGEST_LEN,
                         uint64_t(iter_time), 8000, &h.master_key_iterations, errp)) {
        return fail();
    }
    // The digest is how a later open recognises the right key, so it must be computed with the
    // same salt and count that are stored in the header.
    if (zcrypto_pbkdf2(hash_alg, masterkey.data(), masterkey.size(), h.master_key_salt, LUKS_SALT_LEN,
                       h.master_key_iterations, h.master_key_digest, LUKS_DIGEST_LEN, errp) < 0) {
        return fail();
    }
    // Needs `master_key_len`, so the layout can be worked out only after the key size is settled.
    const uint64_t split_sectors = splitkeylen_sectors(h, LUKS_STRIPES);
    for (uint32_t i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
        h.key_slots[i].active = LUKS_KEY_SLOT_DISABLED;
        // Slots lie back to back after the header. With a 64-byte key each takes 504 sectors, so
        // they start at 8, 512, 1016 and so on, and the payload starts at 8 + 8 * 504 = 4040,
        // which is byte 2068480.
        h.key_slots[i].key_offset_sector = uint32_t(LUKS_HEADER_SECTORS + i * split_sectors);
        // Set for the unused slots too, because the header check demands the stripe count in all
        // of them.
        h.key_slots[i].stripes = LUKS_STRIPES;
    }
    h.payload_offset_sector = uint32_t(LUKS_HEADER_SECTORS + LUKS_NUM_KEY_SLOTS * split_sectors);
    block->sector_size = LUKS_SECTOR_SIZE;
    block->payload_offset = uint64_t(h.payload_offset_sector) * LUKS_SECTOR_SIZE;
    LocalError err;
    // Reserves the space for header and slots before the first write. The callback returns
    // nothing, so the error object is the sole sign of failure.
    initfunc(block, block->payload_offset, opaque, err.out());
    if (err) {
        err.forward(errp);
        return fail();
    }
    // Writes the key material of slot 0 and then the header, which reaches the volume here for the
    // first time.
    if (zcrypto_block_luks_store_key(block, 0, *password, masterkey.data(), uint64_t(iter_time), writefunc, opaque,
                                     errp) < 0) {
        return fail();
    }
    wipe(&masterkey);
    zcrypto_memzero(password->data(), password->size());
    return 0;
}

int count_active(const LUKSHeader& h) {
    int n = 0;
    for (const LUKSKeySlot& slot : h.key_slots) {
        n += slot.active == LUKS_KEY_SLOT_ENABLED;
    }
    return n;
}

// Adds a password: unlocks the master key with an existing one and stores it again under the new
// one. A slot may be given; otherwise the first inactive one is taken.
int luks_amend_add(ZCryptoBlock* block, ZCryptoBlockReadFunc readfunc, ZCryptoBlockWriteFunc writefunc, void* opaque,
                   const ZCryptoBlockAmendOptionsLUKS& opts, bool force, Error** errp) {
    ZCryptoBlockLUKS* luks = luks_of(block);
    if (!opts.new_secret) {
        error_set_msg(errp, "'new-secret' is required to activate a keyslot");
        return -1;
    }
    if (opts.old_secret) {
        error_set_msg(errp, "'old-secret' must not be given when activating keyslots");
        return -1;
    }
    int keyslot = -1;
    if (opts.keyslot) {
        // Tested on the wide value, before the cast to int could change it.
        if (*opts.keyslot < 0 || *opts.keyslot >= LUKS_NUM_KEY_SLOTS) {
            error_set_msg(errp, "Invalid keyslot %u specified, must be between 0 and %u", unsigned(*opts.keyslot),
                          unsigned(LUKS_NUM_KEY_SLOTS - 1));
            return -1;
        }
        keyslot = int(*opts.keyslot);
    } else {
        for (int i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
            if (luks->header.key_slots[i].active != LUKS_KEY_SLOT_ENABLED) {
                keyslot = i;
                break;
            }
        }
        if (keyslot < 0) {
            error_set_msg(errp, "Can't add a keyslot - all keyslots are in use");
            return -1;
        }
    }
    // Can only concern a slot the caller named, since the search above picks inactive ones. With
    // `force` the slot is overwritten and its former password lost.
    if (!force && luks->header.key_slots[keyslot].active == LUKS_KEY_SLOT_ENABLED) {
        error_set_msg(errp, "Refusing to overwrite active keyslot %i - please erase it first", keyslot);
        return -1;
    }
    // A secret in the options takes precedence over the one remembered from opening.
    const std::optional<std::string>& unlock = opts.secret ? opts.secret : luks->secret;
    if (!unlock) {
        // Opened without a key and told no secret: nothing can unlock the volume.
        error_set_msg(errp, "'secret' is required to unlock the volume for adding a keyslot");
        return -1;
    }
    std::optional<std::string> old_password;
    std::optional<std::string> new_password;
    std::vector<uint8_t> masterkey;
    // Every way out, the failed lookup of the second password included, wipes what was fetched.
    const ScopeGuard wipe_keys([&] {
        wipe(&masterkey);
        wipe(&old_password);
        wipe(&new_password);
    });
    old_password = zcrypto_secret_lookup_as_utf8(unlock->c_str(), errp);
    if (!old_password) {
        return -1;
    }
    new_password = zcrypto_secret_lookup_as_utf8(opts.new_secret->c_str(), errp);
    if (!new_password) {
        return -1;
    }
    masterkey.resize(luks->header.master_key_len);
    int ret = zcrypto_block_luks_find_key(block, *old_password, masterkey.data(), readfunc, opaque, errp);
    if (ret < 0) {
        // The hint adds to the error that the lower function has set; it does not replace it.
        error_append_hint(errp, "Failed to retrieve the master key");
    } else if (zcrypto_block_luks_store_key(block, unsigned(keyslot), *new_password, masterkey.data(),
                                            uint64_t(opts.iter_time.value_or(LUKS_DEFAULT_ITER_TIME)), writefunc,
                                            opaque, errp) < 0) {
        error_append_hint(errp, "Failed to write to keyslot %i", keyslot);
        ret = -1;
    }
    return ret;
}

// Erases either one slot given by number or those that a given password opens. Options that make
// sense only for adding are refused rather than ignored. Without `force`, a request that would
// leave no active slot is turned down, because the master key would then be lost for good.
int luks_amend_erase(ZCryptoBlock* block, ZCryptoBlockReadFunc readfunc, ZCryptoBlockWriteFunc writefunc, void* opaque,
                     const ZCryptoBlockAmendOptionsLUKS& opts, bool force, Error** errp) {
    ZCryptoBlockLUKS* luks = luks_of(block);
    if (opts.new_secret) {
        error_set_msg(errp, "'new-secret' must not be given when erasing keyslots");
        return -1;
    }
    if (opts.iter_time) {
        error_set_msg(errp, "'iter-time' must not be given when erasing keyslots");
        return -1;
    }
    if (opts.secret) {
        error_set_msg(errp, "'secret' must not be given when erasing keyslots");
        return -1;
    }
    std::optional<std::string> old_password;
    if (opts.old_secret) {
        old_password = zcrypto_secret_lookup_as_utf8(opts.old_secret->c_str(), errp);
        if (!old_password) {
            return -1;
        }
    }
    // Room for the candidate master key that load_key writes. The key itself is not used here,
    // just the knowledge whether the password fits, but it still has to be wiped.
    std::vector<uint8_t> tmpkey(luks->header.master_key_len);
    int ret = -1;
    if (opts.keyslot) {
        const int keyslot = int(*opts.keyslot);
        if (*opts.keyslot < 0 || *opts.keyslot >= LUKS_NUM_KEY_SLOTS) {
            error_set_msg(errp, "Invalid keyslot %i specified, must be between 0 and %i", keyslot,
                          LUKS_NUM_KEY_SLOTS - 1);
        } else if (old_password) {
            // With both a number and a password, the password must open that very slot. `force`
            // does not lift this, and an inactive slot counts as not matching.
            const int rv = zcrypto_block_luks_load_key(block, size_t(keyslot), *old_password, tmpkey.data(), readfunc,
                                                       opaque, errp);
            if (rv == 0) {
                error_set_msg(errp, "Given keyslot %i doesn't contain the given old password for erase operation",
                              keyslot);
            }
            // Turns the three-way result into success or failure; a negative result already comes
            // with its error.
            ret = rv == 1 ? 0 : -1;
        } else {
            ret = 0;
        }
        // These refusals are what `force` switches off. The slot number is in range here, as a bad
        // one has left `ret` at -1.
        if (ret == 0 && !force) {
            if (luks->header.key_slots[keyslot].active != LUKS_KEY_SLOT_ENABLED) {
                error_set_msg(errp, "Given keyslot %i is already erased (inactive) ", keyslot);
                ret = -1;
            } else if (count_active(luks->header) == 1) {
                error_set_msg(errp,
                              "Attempt to erase the only active keyslot %i which will erase all the data in the "
                              "image irreversibly - refusing operation",
                              keyslot);
                ret = -1;
            }
        }
        if (ret == 0 && zcrypto_block_luks_erase_key(block, unsigned(keyslot), writefunc, opaque, errp) < 0) {
            error_append_hint(errp, "Failed to erase keyslot %i", keyslot);
            ret = -1;
        }
    } else if (old_password) {
        // The matches are collected before anything is erased, so that the refusal below comes
        // while the volume is still unchanged.
        std::vector<size_t> matching;
        ret = 0;
        for (size_t i = 0; i < LUKS_NUM_KEY_SLOTS && ret == 0; i++) {
            // Inactive slots give 0 here and so never count as matching.
            const int rv = zcrypto_block_luks_load_key(block, i, *old_password, tmpkey.data(), readfunc, opaque, errp);
            if (rv < 0) {
                ret = -1;
            } else if (rv == 1) {
                matching.push_back(i);
            }
        }
        if (ret == 0 && matching.empty()) {
            error_set_msg(errp, "No keyslots match given (old) password for erase operation");
            ret = -1;
        }
        // Matches are always active slots, so equal counts mean that every active slot would go.
        // With three active and two matching, one remains and the erasure proceeds.
        if (ret == 0 && !force && int(matching.size()) == count_active(luks->header)) {
            error_set_msg(errp, "All the active keyslots match the (old) password that was given and erasing them will "
                                "erase all the data in the image irreversibly - refusing operation");
            ret = -1;
        }
        // Stops at the first failure; slots erased before it stay erased.
        for (size_t i = 0; ret == 0 && i < matching.size(); i++) {
            if (zcrypto_block_luks_erase_key(block, unsigned(matching[i]), writefunc, opaque, errp) < 0) {
                error_append_hint(errp, "Failed to erase keyslot %zu", matching[i]);
                ret = -1;
            }
        }
    } else {
        // `ret` still has its initial -1 on this path.
        error_set_msg(errp, "To erase keyslot(s), either explicit keyslot index or the password currently contained in "
                            "them must be given");
    }
    wipe(&tmpkey);
    if (old_password) {
        zcrypto_memzero(old_password->data(), old_password->size());
    }
    return ret;
}

int zcrypto_block_luks_amend_options(ZCryptoBlock* block, ZCryptoBlockReadFunc readfunc,
                                     ZCryptoBlockWriteFunc writefunc, void* opaque,
                                     const ZCryptoBlockAmendOptions& options, bool force, Error** errp) {
    const ZCryptoBlockAmendOptionsLUKS& opts = options.u.get<ZCryptoBlockAmendOptionsLUKS>();
    switch (opts.state) {
    case ZCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE:
        return luks_amend_add(block, readfunc, writefunc, opaque, opts, force, errp);
    case ZCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE:
        return luks_amend_erase(block, readfunc, writefunc, opaque, opts, force, errp);
    }
    // The switch covers both states, so a third value is a programming error and not bad input.
    abort();
}

// Works from the decoded state and the header alone, so it also answers after a header-only open.
int zcrypto_block_luks_get_info(ZCryptoBlock* block, ZCryptoBlockInfo* info, Error**) {
    const ZCryptoBlockLUKS* luks = luks_of(block);
    ZCryptoBlockInfoLUKS out;
    out.cipher_alg = luks->cipher_alg;
    out.cipher_mode = luks->cipher_mode;
    out.ivgen_alg = luks->ivgen_alg;
    // For the plain generators the field stays unset, since a stored value would suggest that a
    // hash is in use.
    if (luks->ivgen_alg == ZCRYPTO_IVGEN_ALG_ESSIV) {
        out.ivgen_hash_alg = luks->ivgen_hash_alg;
    }
    out.hash_alg = luks->hash_alg;
    out.payload_offset = int64_t(block->payload_offset);
    out.master_key_iters = luks->header.master_key_iterations;
    // The header check does not require the UUID to be terminated, so the length is bounded by the
    // field.
    out.uuid.assign(luks->header.uuid, strnlen(luks->header.uuid, LUKS_UUID_LEN));
    for (const LUKSKeySlot& slot : luks->header.key_slots) {
        ZCryptoBlockInfoLUKSSlot s;
        s.active = slot.active == LUKS_KEY_SLOT_ENABLED;
        s.key_offset = int64_t(slot.key_offset_sector) * LUKS_SECTOR_SIZE;
        // Iterations and stripes are reported for active slots only; the offset is given for the
        // inactive ones as well.
        if (s.active) {
            s.iters = slot.iterations;
            s.stripes = slot.stripes;
        }
        out.slots.push_back(s);
    }
    info->u = std::move(out);
    return 0;
}

// Frees the LUKS state alone. zcrypto_block_free releases the ciphers and the IV generator right
// after this.
void zcrypto_block_luks_cleanup(ZCryptoBlock* block) {
    delete luks_of(block);
    block->opaque = nullptr;
}

// `offset` counts from the start of the payload, not of the volume, so the IV sector number is 0
// for the first payload sector.
int zcrypto_block_luks_encrypt(ZCryptoBlock* block, uint64_t offset, uint8_t* buf, size_t len, Error** errp) {
    assert(offset % LUKS_SECTOR_SIZE == 0 && len % LUKS_SECTOR_SIZE == 0);
    return zcrypto_block_pool_encrypt(block, LUKS_SECTOR_SIZE, offset, buf, len, errp);
}

int zcrypto_block_luks_decrypt(ZCryptoBlock* block, uint64_t offset, uint8_t* buf, size_t len, Error** errp) {
    assert(offset % LUKS_SECTOR_SIZE == 0 && len % LUKS_SECTOR_SIZE == 0);
    return zcrypto_block_pool_decrypt(block, LUKS_SECTOR_SIZE, offset, buf, len, errp);
}

// Eight bytes suffice: six of magic and two of version. The version is big-endian, so version 1 is
// a 0 byte followed by a 1. This tells the format only; the rest of the header may still fail the
// check on opening.
bool zcrypto_block_luks_has_format(const uint8_t* buf, size_t buflen) {
    return buflen >= 8 && memcmp(buf, LUKS_MAGIC, sizeof(LUKS_MAGIC)) == 0 && buf[6] == 0 && buf[7] == LUKS_VERSION;
}

}  // namespace

// The entries are positional and must follow the member order of ZCryptoBlockDriver. Encrypt and
// decrypt have the same type, so swapping them would compile.
const ZCryptoBlockDriver zcrypto_block_driver_luks{
    zcrypto_block_luks_open,     zcrypto_block_luks_create,     zcrypto_block_luks_amend_options,
    zcrypto_block_luks_get_info, zcrypto_block_luks_cleanup,    zcrypto_block_luks_encrypt,
    zcrypto_block_luks_decrypt,  zcrypto_block_luks_has_format,
};

}  // namespace zova
