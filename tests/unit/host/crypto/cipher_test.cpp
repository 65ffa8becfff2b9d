// Ciphers, digests, the IV generators, the splitter and secrets, against published vectors and the host's
// openssl.

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/zom/object.h"
#include "host/crypto/cipher.h"
#include "host/crypto/ivgen.h"
#include "host/crypto/secret.h"
#include "schema/crypto.h"
#include "tests/unit/support/host_command.h"

namespace zova {
namespace {

// Checks ciphers, digests, IV generators, the key splitter and secret objects by comparing their
// output with published vectors or with openssl run on the same input. Hex strings carry keys and
// expected bytes: from_hex and to_hex convert them, and run_openssl passes binary input through a
// temporary file. Refusals are checked by their exact message, which also pins down which of
// several checks comes first. Secrets are created through SecretTest, which removes them
// afterwards so that their ids can be used again.
std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    // Two digits make one byte, and the i + 1 bound drops an unpaired last digit: "abc" yields the
    // single byte 0xab. An empty string yields an empty vector.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    // Room for two digits and the terminating NUL that snprintf writes.
    char byte[3];
    for (const uint8_t b : bytes) {
        // The zero padding keeps two digits per byte, so 5 becomes "05" and the text can be used
        // as an openssl key or IV.
        snprintf(byte, sizeof(byte), "%02x", b);
        text += byte;
    }
    return text;
}

/// What the host's openssl makes of `input`.
std::string run_openssl(const std::string& arguments, const std::string& input) {
    // The input goes through a file because it may hold NUL bytes, which a shell command line
    // cannot carry. The file must exist until the command has finished, so unlink comes last.
    char path[] = "/tmp/zova-openssl-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(write(fd, input.data(), input.size()), ssize_t(input.size()));
    close(fd);
    int status = 0;
    std::string output = command_output("openssl " + arguments + " -in " + path, &status);
    EXPECT_EQ(status, 0) << arguments;
    unlink(path);
    return output;
}

TEST(Cipher, AesMatchesTheStandardAndOpenssl) {
    // FIPS-197, appendix C.1.
    const std::vector<uint8_t> key = from_hex("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> block = from_hex("00112233445566778899aabbccddeeff");
    ZCryptoCipher* ecb =
        zcrypto_cipher_new(ZCRYPTO_CIPHER_ALG_AES_128, ZCRYPTO_CIPHER_MODE_ECB, key.data(), 16, &error_abort);
    // Input and output are the same buffer, so this also covers encryption in place. The
    // decryption below then has to restore the original block.
    ASSERT_EQ(zcrypto_cipher_encrypt(ecb, block.data(), block.data(), 16, &error_abort), 0);
    EXPECT_EQ(to_hex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
    ASSERT_EQ(zcrypto_cipher_decrypt(ecb, block.data(), block.data(), 16, &error_abort), 0);
    EXPECT_EQ(to_hex(block), "00112233445566778899aabbccddeeff");
    zcrypto_cipher_free(ecb);

    // CBC carries its chaining value from call to call.
    const std::vector<uint8_t> key256(32, 0x42);
    const std::vector<uint8_t> iv(16, 0x24);
    std::string plain(64, 'x');
    ZCryptoCipher* cbc =
        zcrypto_cipher_new(ZCRYPTO_CIPHER_ALG_AES_256, ZCRYPTO_CIPHER_MODE_CBC, key256.data(), 32, &error_abort);
    // The IV is set once, before both calls. The second call has to continue from the last
    // ciphertext block of the first. As the plaintext is uniform, starting over from the IV would
    // make bytes 32 to 63 repeat bytes 0 to 31.
    zcrypto_cipher_setiv(cbc, iv.data(), 16, &error_abort);
    std::string out = plain;
    zcrypto_cipher_encrypt(cbc, out.data(), out.data(), 32, &error_abort);
    zcrypto_cipher_encrypt(cbc, out.data() + 32, out.data() + 32, 32, &error_abort);
    // openssl encrypts all 64 bytes in one pass, so equality shows that splitting the work at a
    // block boundary makes no difference.
    const std::string expected =
        run_openssl("enc -aes-256-cbc -nopad -K " + to_hex(key256) + " -iv " + to_hex(iv), plain);
    EXPECT_EQ(out, expected);
    zcrypto_cipher_free(cbc);
}

TEST(Cipher, RefusesWhatItCannotDo) {
    // 64 bytes cover the longest key length in the table, so one buffer serves all the cases.
    const std::vector<uint8_t> key(64, 1);
    struct Case {
        ZCryptoCipherAlgorithm alg;
        ZCryptoCipherMode mode;
        size_t nkey;
        const char* message;
    };
    // The rows fix the order of the checks. A 64-byte XTS key splits into two valid 32-byte halves
    // and so gets as far as the unsupported mode, while 63 already fails for being odd. The DES
    // row with XTS has an odd length as well, yet the clash between DES and XTS is what gets
    // reported.
    const Case cases[] = {
        {ZCRYPTO_CIPHER_ALG_AES_256, ZCRYPTO_CIPHER_MODE_ECB, 31, "Cipher key length 31 should be 32"},
        {ZCRYPTO_CIPHER_ALG_AES_256, ZCRYPTO_CIPHER_MODE_XTS, 64, "Unsupported cipher mode xts"},
        {ZCRYPTO_CIPHER_ALG_AES_256, ZCRYPTO_CIPHER_MODE_XTS, 63, "XTS cipher key length should be a multiple of 2"},
        {ZCRYPTO_CIPHER_ALG_DES, ZCRYPTO_CIPHER_MODE_ECB, 8, "Unsupported cipher algorithm des"},
        {ZCRYPTO_CIPHER_ALG_DES, ZCRYPTO_CIPHER_MODE_XTS, 3, "XTS mode not compatible with DES/3DES"},
    };
    for (const Case& c : cases) {
        LocalError err;
        EXPECT_FALSE(zcrypto_cipher_new(c.alg, c.mode, key.data(), c.nkey, err.out()));
        EXPECT_STREQ(err.message(), c.message);
    }
    ZCryptoCipher* cbc =
        zcrypto_cipher_new(ZCRYPTO_CIPHER_ALG_AES_128, ZCRYPTO_CIPHER_MODE_CBC, key.data(), 16, &error_abort);
    uint8_t buf[16] = {};
    LocalError err;
    // The cipher itself is valid here, so the error comes from the length: 15 bytes are not a
    // whole number of 16-byte blocks.
    EXPECT_EQ(zcrypto_cipher_encrypt(cbc, buf, buf, 15, err.out()), -1);
    EXPECT_STREQ(err.message(), "Length 15 must be a multiple of block size 16");
    err.reset();
    EXPECT_EQ(zcrypto_cipher_setiv(cbc, buf, 15, err.out()), -1);
    EXPECT_STREQ(err.message(), "IV must be 16 bytes not 15");
    zcrypto_cipher_free(cbc);
    err.reset();
    // The LUKS test that opens a volume with a password expects this same message, so a change of
    // wording affects both.
    EXPECT_EQ(zcrypto_pbkdf2(ZCRYPTO_HASH_ALG_SHA256, buf, 1, buf, 1, 1, buf, 16, err.out()), -1);
    EXPECT_STREQ(err.message(), "No crypto library supporting PBKDF in this build: Function not implemented");
}

TEST(Hash, DigestsAndTheirErrors) {
    std::string digest;
    ASSERT_EQ(zcrypto_hash_digest(ZCRYPTO_HASH_ALG_SHA256, "abc", 3, &digest, &error_abort), 0);
    EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string base64;
    // The length covers the 24 characters of the client key and the 36 of the fixed GUID, 60 in
    // all, without the terminator.
    ASSERT_EQ(zcrypto_hash_base64(ZCRYPTO_HASH_ALG_SHA1, "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                  60, &base64, &error_abort),
              0);
    EXPECT_EQ(base64, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455, section 1.3
    // A vector that already has a size counts as the caller's buffer and must fit the digest: 20
    // bytes are too few for the 32 of SHA-256. The IV generator test passes an empty vector
    // instead and gets it filled.
    std::vector<uint8_t> result(20);
    LocalError err;
    EXPECT_EQ(zcrypto_hash_bytes(ZCRYPTO_HASH_ALG_SHA256, "abc", 3, &result, err.out()), -1);
    EXPECT_STREQ(err.message(), "Result buffer size 20 is smaller than hash 32");
    err.reset();
    // The support query and the digest call must agree. The message names the algorithm by its
    // enum value, 4.
    EXPECT_FALSE(zcrypto_hash_supports(ZCRYPTO_HASH_ALG_SHA384));
    EXPECT_EQ(zcrypto_hash_digest(ZCRYPTO_HASH_ALG_SHA384, "abc", 3, &digest, err.out()), -1);
    EXPECT_STREQ(err.message(), "Unknown hash algorithm 4");

    // The length 3 leaves out the literal's terminator, which would otherwise be hashed as part of
    // the key.
    ZCryptoHmac* hmac =
        zcrypto_hmac_new(ZCRYPTO_HASH_ALG_SHA256, reinterpret_cast<const uint8_t*>("key"), 3, &error_abort);
    const std::string text = "The quick brown fox jumps over the lazy dog";
    ASSERT_EQ(zcrypto_hmac_digest(hmac, text.data(), text.size(), &digest, &error_abort), 0);
    EXPECT_EQ(digest, "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    zcrypto_hmac_free(hmac);
}

TEST(IVGen, SectorNumbersAndEssiv) {
    uint8_t iv[16];
    // The plain generators take a null key of length 0, as their IV is made from the sector number
    // alone.
    ZCryptoIVGen* plain = zcrypto_ivgen_new(ZCRYPTO_IVGEN_ALG_PLAIN, ZCRYPTO_CIPHER_ALG_AES_128, ZCRYPTO_HASH_ALG_MD5,
                                            nullptr, 0, &error_abort);
    // The sector number is 2^32 + 1. The plain generator keeps its low 32 bits, which gives 1, and
    // plain64 below keeps all 64, so a second 01 shows up in the fifth byte.
    zcrypto_ivgen_calculate(plain, 0x100000001ull, iv, 16, &error_abort);
    // The braces build a vector from the pointer range, that is from the 16 bytes of iv.
    EXPECT_EQ(to_hex({iv, iv + 16}), "01000000000000000000000000000000");
    zcrypto_ivgen_free(plain);
    ZCryptoIVGen* plain64 = zcrypto_ivgen_new(ZCRYPTO_IVGEN_ALG_PLAIN64, ZCRYPTO_CIPHER_ALG_AES_128,
                                              ZCRYPTO_HASH_ALG_MD5, nullptr, 0, &error_abort);
    zcrypto_ivgen_calculate(plain64, 0x100000001ull, iv, 16, &error_abort);
    EXPECT_EQ(to_hex({iv, iv + 16}), "01000000010000000000000000000000");
    zcrypto_ivgen_free(plain64);

    // ESSIV: the sector number encrypted under the SHA-256 of the key.
    const std::vector<uint8_t> key(32, 7);
    ZCryptoIVGen* essiv = zcrypto_ivgen_new(ZCRYPTO_IVGEN_ALG_ESSIV, ZCRYPTO_CIPHER_ALG_AES_256,
                                            ZCRYPTO_HASH_ALG_SHA256, key.data(), key.size(), &error_abort);
    zcrypto_ivgen_calculate(essiv, 5, iv, 16, &error_abort);
    zcrypto_ivgen_free(essiv);
    std::vector<uint8_t> salt;
    // The salt is worked out here independently of the generator and becomes the AES-256 key for
    // openssl.
    zcrypto_hash_bytes(ZCRYPTO_HASH_ALG_SHA256, key.data(), key.size(), &salt, &error_abort);
    // The explicit length is needed because the text contains NUL bytes. It is sector 5 as a
    // 16-byte little-endian block, and a single block needs no chaining, hence ECB.
    const std::string sector("\x05\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(iv), 16),
              run_openssl("enc -aes-256-ecb -nopad -K " + to_hex(salt), sector));
    LocalError err;
    // The cast makes a value that matches no generator, and creation has to refuse it by number.
    EXPECT_FALSE(zcrypto_ivgen_new(ZCryptoIVGenAlgorithm(3), ZCRYPTO_CIPHER_ALG_AES_128, ZCRYPTO_HASH_ALG_MD5, nullptr,
                                   0, err.out()));
    EXPECT_STREQ(err.message(), "Unknown block IV generator algorithm 3");
}

TEST(AFSplit, MergesWhatItSplit) {
    // 24 bytes are no multiple of the 32-byte SHA-256 digest, so the splitter has to cope with a
    // partly used digest.
    const std::vector<uint8_t> key = from_hex("00112233445566778899aabbccddeeff0011223344556677");
    for (const uint32_t stripes : {1u, 2u, 4000u}) {
        // The split form takes one key length per stripe: 24 * 4000 = 96000 bytes for the largest
        // case.
        std::vector<uint8_t> split(key.size() * stripes);
        ASSERT_EQ(zcrypto_afsplit_encode(ZCRYPTO_HASH_ALG_SHA256, key.size(), stripes, key.data(), split.data(),
                                         &error_abort),
                  0);
        // With one stripe there is no random material to mix in and the output is the key itself.
        // For larger counts random stripes make the output differ from run to run, so just the
        // round trip can be compared.
        if (stripes == 1) {
            EXPECT_EQ(split, key);
        }
        std::vector<uint8_t> merged(key.size());
        ASSERT_EQ(zcrypto_afsplit_decode(ZCRYPTO_HASH_ALG_SHA256, key.size(), stripes, split.data(), merged.data(),
                                         &error_abort),
                  0);
        EXPECT_EQ(merged, key);
    }
}

class SecretTest : public testing::Test {
protected:
    // The ids are free again for the next test.
    ~SecretTest() override {
        for (Object* obj : added_) {
            object_unparent(obj);
        }
    }

    // Creates an object under the shared root and remembers it for the destructor. A failed
    // creation returns null and is not recorded. Callers that expect failure pass their own errp.
    Object* add(const char* type, const char* id, PropertyTexts props, Error** errp = &error_abort) {
        Object* obj = object_new_with_props(type, object_get_objects_root(), id, props, errp);
        if (obj) {
            added_.push_back(obj);
        }
        return obj;
    }

private:
    // The destructor unparents these objects, so a test must not unparent one itself.
    std::vector<Object*> added_;
};

TEST_F(SecretTest, ReadsWhatOpensslEncrypted) {
    const std::string key_hex(64, 'a');
    const std::string iv_hex = "000102030405060708090a0b0c0d0e0f";
    const std::string password = "correct horse battery staple";
    // -a -A gives base64 on a single line with no newline. Padding stays on, so the 28-byte
    // password is encrypted as 32 bytes and the secret has to strip the padding again.
    const std::string encrypted = run_openssl("enc -aes-256-cbc -a -A -K " + key_hex + " -iv " + iv_hex, password);
    gchar* iv_base64 = nullptr;
    {
        const std::vector<uint8_t> iv = from_hex(iv_hex);
        iv_base64 = g_base64_encode(iv.data(), iv.size());
    }
    const std::vector<uint8_t> key = from_hex(key_hex);
    gchar* key_base64 = g_base64_encode(key.data(), key.size());
    // The master key must exist first, because creating "pw" looks up its keyid.
    add(TYPE_ZCRYPTO_SECRET, "master", {{"data", key_base64}, {"format", "base64"}});
    add(TYPE_ZCRYPTO_SECRET, "pw", {{"data", encrypted}, {"format", "base64"}, {"keyid", "master"}, {"iv", iv_base64}});
    g_free(iv_base64);
    g_free(key_base64);
    EXPECT_EQ(zcrypto_secret_lookup_as_utf8("pw", &error_abort), password);

    // The password cannot be read back as a property.
    LocalError err;
    EXPECT_FALSE(
        object_property_get_str(object_resolve_path_component(object_get_objects_root(), "master"), "data", err.out()));
    EXPECT_TRUE(err);
}

TEST_F(SecretTest, Errors) {
    struct Case {
        const char* id;
        PropertyTexts props;
        const char* message;
    };
    // One byte short of the 32-byte key that decryption needs. The "enc1" case refers to this
    // secret by id, so it is added before the loop.
    add(TYPE_ZCRYPTO_SECRET, "short", {{"data", std::string(31, 'k')}});
    // Some rows are wrong in more than one way and fix which error wins. The IV of "enc1" is far
    // too short as well, yet the key length is reported, and "nokey" lacks an IV, yet the missing
    // id is reported.
    const Case cases[] = {
        {"both", {{"data", "x"}, {"file", "/nonexistent"}}, "'file' and 'data' are mutually exclusive"},
        {"none", {}, "Either 'file' or 'data' must be provided"},
        {"enc1", {{"data", "AAAA"}, {"keyid", "short"}, {"iv", "AAAA"}}, "Key should be 32 bytes in length"},
        {"nokey", {{"data", "AAAA"}, {"keyid", "missing"}}, "No secret with id 'missing'"},
    };
    for (const Case& c : cases) {
        LocalError err;
        EXPECT_FALSE(add(TYPE_ZCRYPTO_SECRET, c.id, c.props, err.out()));
        EXPECT_STREQ(err.message(), c.message) << c.id;
    }
    // "AGI=" decodes to the two bytes 0x00 and 'b'. The raw lookup returns both, while the text
    // lookup refuses the embedded NUL.
    add(TYPE_ZCRYPTO_SECRET, "nul", {{"data", "AGI="}, {"format", "base64"}});
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(zcrypto_secret_lookup("nul", &bytes, &error_abort));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 'b'}));
    LocalError err;
    EXPECT_FALSE(zcrypto_secret_lookup_as_utf8("nul", err.out()));
    EXPECT_STREQ(err.message(), "Data from secret nul is not valid UTF-8");
    LocalError keyring;
    EXPECT_FALSE(add(TYPE_ZCRYPTO_SECRET_KEYRING, "kr", {}, keyring.out()));
    EXPECT_STREQ(keyring.message(), "'serial' parameter must be provided");
}

}  // namespace
}  // namespace zova
