// LUKS headers made by cryptsetup, and the zcow AES scheme against the host's openssl.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/util/scope_guard.h"
#include "base/zom/object.h"
#include "host/crypto/block.h"
#include "host/crypto/secret.h"
#include "tests/unit/support/host_command.h"

namespace zova {
namespace {

// Checks the block encryption layer against volumes and ciphertext that cryptsetup and openssl
// produce, so the expected values come from other implementations. LuksTest formats a real LUKS1
// image in a temporary directory and keeps a descriptor on it. The tests pass that descriptor's
// address as the opaque pointer, which read_file and write_file turn back into a descriptor. An
// image must be formatted before it is opened, and a block is freed before its descriptor is
// closed. Secrets sit under an id in a shared object tree, so a test that adds one also removes
// it.
int read_file(ZCryptoBlock*, size_t offset, uint8_t* buf, size_t len, void* opaque, Error** errp) {
    const int fd = *static_cast<int*>(opaque);
    // pread takes its own offset and leaves the file position alone, so reads and writes can share
    // one descriptor. A short count fails just like -1, so a request running past the end of the
    // image is an error.
    if (pread(fd, buf, len, off_t(offset)) != ssize_t(len)) {
        error_set_msg(errp, "short read");
        return -1;
    }
    return 0;
}

int write_file(ZCryptoBlock*, size_t offset, const uint8_t* buf, size_t len, void* opaque, Error** errp) {
    const int fd = *static_cast<int*>(opaque);
    if (pwrite(fd, buf, len, off_t(offset)) != ssize_t(len)) {
        error_set_msg(errp, "short write");
        return -1;
    }
    return 0;
}

class LuksTest : public testing::Test {
protected:
    std::string dir = [] {
        // mkdtemp fills in the pattern in place, which needs a writable array, and returns a
        // pointer into it, so the name is copied into a string before the lambda ends. dir must
        // stay declared before image, whose initialiser uses it.
        char pattern[] = "/tmp/zova-luks-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    std::string image = dir + "/volume";
    int fd = -1;

    // On a second call the file already has its 8 MiB, so truncate changes nothing and luksFormat
    // replaces the old header, with -q suppressing the question. fd is overwritten, so a test that
    // formats repeatedly closes the old descriptor first.
    void format(const std::string& cipher, int key_bits) {
        command_output_ok("truncate -s 8M " + image);
        // printf adds no newline. cryptsetup takes the key file's bytes as they are, so a newline
        // would become part of the passphrase.
        command_output_ok("printf secret > " + dir + "/key");
        command_output_ok("cryptsetup -q luksFormat --type luks1 --pbkdf-force-iterations 1000 --cipher " + cipher +
                          " --key-size " + std::to_string(key_bits) + " --key-file " + dir + "/key " + image + " 2>&1");
        fd = open(image.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
    }

    // Runs after a failed ASSERT too, so the directory does not outlive the test. fd may be -1
    // here, and then close merely fails.
    ~LuksTest() override {
        close(fd);
        command_output_ok("rm -rf " + dir);
    }
};

TEST_F(LuksTest, ReadsTheHeaderOfCryptsetup) {
    struct Case {
        const char* cipher;
        int key_bits;
        ZCryptoCipherMode mode;
        ZCryptoIVGenAlgorithm ivgen;
        int64_t payload_offset;
    };
    const Case cases[] = {
        {"aes-xts-plain64", 512, ZCRYPTO_CIPHER_MODE_XTS, ZCRYPTO_IVGEN_ALG_PLAIN64, 4096 * 512},
        {"aes-cbc-essiv:sha256", 256, ZCRYPTO_CIPHER_MODE_CBC, ZCRYPTO_IVGEN_ALG_ESSIV, 4096 * 512},
    };
    for (const Case& c : cases) {
        format(c.cipher, c.key_bits);
        // No key secret is named. The open still succeeds because ZCRYPTO_BLOCK_OPEN_NO_IO stops
        // short of unlocking the volume.
        const ZCryptoBlockOpenOptions options{{ZCRYPTO_BLOCK_FORMAT_LUKS}, ZCryptoBlockOptionsLUKS{}};
        uint8_t head[8];
        ASSERT_EQ(pread(fd, head, sizeof(head), 0), 8);
        // A LUKS header starts with a six-byte magic and a two-byte version, so eight bytes are
        // enough to recognise it and seven must be refused.
        EXPECT_TRUE(zcrypto_block_has_format(ZCRYPTO_BLOCK_FORMAT_LUKS, head, 8));
        EXPECT_FALSE(zcrypto_block_has_format(ZCRYPTO_BLOCK_FORMAT_LUKS, head, 7));
        ZCryptoBlock* block =
            zcrypto_block_open(options, "", read_file, &fd, ZCRYPTO_BLOCK_OPEN_NO_IO, 1, &error_abort);
        ASSERT_TRUE(block);
        const std::optional<ZCryptoBlockInfo> info = zcrypto_block_get_info(block, &error_abort);
        const auto& luks = info->u.get<ZCryptoBlockInfoLUKS>();
        EXPECT_EQ(luks.cipher_mode, c.mode);
        EXPECT_EQ(luks.ivgen_alg, c.ivgen);
        EXPECT_EQ(luks.cipher_alg, c.key_bits == 512 ? ZCRYPTO_CIPHER_ALG_AES_256 : ZCRYPTO_CIPHER_ALG_AES_256);
        // cryptsetup aligns the payload to 1 MiB or 2 MiB; its own dump names the offset.
        const std::string dump = command_output_ok("cryptsetup luksDump " + image);
        // luksDump prints the offset in 512-byte sectors while the info holds bytes: 2097152 bytes
        // are searched for as 2097152 / 512 = 4096.
        EXPECT_NE(dump.find("Payload offset:\t" + std::to_string(luks.payload_offset / 512)), std::string::npos)
            << dump;
        EXPECT_NE(dump.find("UUID:          \t" + luks.uuid), std::string::npos) << dump;
        // luksFormat puts its one passphrase into slot 0 and leaves the others empty. LUKS1
        // spreads a slot's key over 4000 stripes.
        EXPECT_TRUE(luks.slots[0].active);
        EXPECT_FALSE(luks.slots[1].active);
        EXPECT_EQ(luks.slots[0].stripes, 4000);
        zcrypto_block_free(block);
        // The next round's format opens a new descriptor, and the -1 keeps the destructor from
        // closing this number a second time.
        close(fd);
        fd = -1;
        (void)c.payload_offset;
    }
}

TEST_F(LuksTest, OpensWithAPasswordOnlyThroughPbkdf) {
    // The data equals what format wrote to the key file, so a failing open cannot be blamed on a
    // wrong password or a missing secret.
    Object* secret =
        object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "pw", {{"data", "secret"}}, &error_abort);
    const ScopeGuard remove_secret([secret] { object_unparent(secret); });
    const ZCryptoBlockOpenOptions options{{ZCRYPTO_BLOCK_FORMAT_LUKS}, ZCryptoBlockOptionsLUKS{.key_secret = "pw"}};
    LocalError err;
    // A 24-byte key's slot holds key material that does not fill its last sector; it fails as cleanly as the others.
    for (const int key_bits : {128, 192, 256}) {
        close(fd);
        // With 4000 stripes, 16-byte and 32-byte keys fill whole sectors: 64000 / 512 = 125 and
        // 128000 / 512 = 250. A 24-byte key gives 96000 / 512 = 187.5, which leaves the last
        // sector half used.
        format("aes-cbc-plain64", key_bits);
        EXPECT_FALSE(zcrypto_block_open(options, "", read_file, &fd, 0, 1, err.out())) << key_bits;
        EXPECT_STREQ(err.message(), "No crypto library supporting PBKDF in this build: Function not implemented")
            << key_bits;
        err.reset();
    }
    // Without NO_IO a key is required. The prefix argument is put before the parameter name, which
    // turns key-secret into luks.key-secret in the message.
    const ZCryptoBlockOpenOptions no_key{{ZCRYPTO_BLOCK_FORMAT_LUKS}, ZCryptoBlockOptionsLUKS{}};
    EXPECT_FALSE(zcrypto_block_open(no_key, "luks.", read_file, &fd, 0, 1, err.out()));
    EXPECT_STREQ(err.message(), "Parameter 'luks.key-secret' is required for cipher");
}

TEST_F(LuksTest, ErasesASlotByIndex) {
    format("aes-cbc-plain64", 256);
    // The second passphrase lands in slot 1, the first free one. It has to be added before the
    // open below, which reads the header that lists the slots.
    command_output_ok("printf other > " + dir + "/key2");
    command_output_ok("cryptsetup -q luksAddKey --pbkdf-force-iterations 1000 --key-file " + dir + "/key " + image +
                      " " + dir + "/key2");
    const ZCryptoBlockOpenOptions options{{ZCRYPTO_BLOCK_FORMAT_LUKS}, ZCryptoBlockOptionsLUKS{}};
    ZCryptoBlock* block = zcrypto_block_open(options, "", read_file, &fd, ZCRYPTO_BLOCK_OPEN_NO_IO, 1, &error_abort);
    ASSERT_TRUE(block);
    ZCryptoBlockAmendOptionsLUKS erase{.state = ZCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE, .keyslot = 1};
    const ZCryptoBlockAmendOptions amend{{ZCRYPTO_BLOCK_FORMAT_LUKS}, erase};
    // Erasing by index needs no password. force is false, which is accepted here because slot 0
    // remains active.
    ASSERT_EQ(zcrypto_block_amend_options(block, read_file, write_file, &fd, amend, false, &error_abort), 0);
    // The last active slot is kept unless forced.
    erase.keyslot = 0;
    LocalError err;
    EXPECT_EQ(
        zcrypto_block_amend_options(block, read_file, write_file, &fd,
                                    ZCryptoBlockAmendOptions{{ZCRYPTO_BLOCK_FORMAT_LUKS}, erase}, false, err.out()),
        -1);
    EXPECT_STREQ(err.message(), "Attempt to erase the only active keyslot 0 which will erase all the data in the image "
                                "irreversibly - refusing operation");
    zcrypto_block_free(block);
    // The result is judged from the image through cryptsetup and not from the block's own state.
    // Slot 0 still being enabled shows that the refused call left it alone.
    const std::string dump = command_output_ok("cryptsetup luksDump " + image);
    EXPECT_NE(dump.find("Key Slot 0: ENABLED"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Key Slot 1: DISABLED"), std::string::npos) << dump;
    // cryptsetup still unlocks slot 0 and no longer slot 1.
    command_output_ok("cryptsetup luksOpen --test-passphrase --key-file " + dir + "/key " + image);
    // Failure is the expected outcome here, so system is used for its exit status in place of the
    // helper that insists on success.
    EXPECT_NE(
        system(("cryptsetup luksOpen --test-passphrase --key-file " + dir + "/key2 " + image + " 2>/dev/null").c_str()),
        0);
}

// Erasing goes on past a header that cannot be written, and a volume that takes no writes at all fails the erase
// with the header's error rather than with a second error on top of it.
TEST_F(LuksTest, ErasingWhereNothingCanBeWrittenFailsWithTheHeadersError) {
    format("aes-cbc-plain64", 256);
    const ZCryptoBlockOpenOptions options{{ZCRYPTO_BLOCK_FORMAT_LUKS}, ZCryptoBlockOptionsLUKS{}};
    ZCryptoBlock* block = zcrypto_block_open(options, "", read_file, &fd, ZCRYPTO_BLOCK_OPEN_NO_IO, 1, &error_abort);
    ASSERT_TRUE(block);
    // The offset in the message tells the writes apart: the header is at 0 and the key material
    // lies behind it.
    const auto refuse = [](ZCryptoBlock*, size_t offset, const uint8_t*, size_t, void*, Error** errp) {
        error_set_msg(errp, "no write at %zu", offset);
        return -1;
    };
    const ZCryptoBlockAmendOptionsLUKS erase{.state = ZCRYPTO_BLOCK_LUKS_KEYSLOT_STATE_INACTIVE, .keyslot = 0};
    LocalError err;
    // force is true so that the guard for the last active slot does not end the call before it
    // attempts a write.
    EXPECT_EQ(
        zcrypto_block_amend_options(block, read_file, refuse, &fd,
                                    ZCryptoBlockAmendOptions{{ZCRYPTO_BLOCK_FORMAT_LUKS}, erase}, true, err.out()),
        -1);
    EXPECT_STREQ(err.message(), "no write at 0");
    zcrypto_block_free(block);
}

TEST(LuksHeader, RefusesCorruptHeaders) {
    // 592 bytes are a complete LUKS1 header: 208 bytes of fixed fields and eight slots of 48
    // bytes. The read therefore succeeds, and the zeroed magic is what gets refused.
    std::vector<uint8_t> header(592, 0);
    const ZCryptoBlockOpenOptions options{{ZCRYPTO_BLOCK_FORMAT_LUKS}, ZCryptoBlockOptionsLUKS{}};
    const auto reader = [](ZCryptoBlock*, size_t offset, uint8_t* buf, size_t len, void* opaque, Error**) {
        memcpy(buf, static_cast<std::vector<uint8_t>*>(opaque)->data() + offset, len);
        return 0;
    };
    LocalError err;
    EXPECT_FALSE(zcrypto_block_open(options, "", reader, &header, ZCRYPTO_BLOCK_OPEN_NO_IO, 1, err.out()));
    EXPECT_STREQ(err.message(), "Volume is not in LUKS format");
}

/// Whoever may read object properties is not shown a secret's data; its consumers get it by lookup.
TEST(Secret, DataIsWriteOnly) {
    Object* secret =
        object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "wo", {{"data", "pw!"}}, &error_abort);
    LocalError err;
    EXPECT_FALSE(object_property_get_str(secret, "data", err.out()));
    EXPECT_TRUE(err);
    object_unparent(secret);
}

TEST(ZCow, SectorsAreAes128CbcWithTheirNumberAsIv) {
    Object* secret =
        object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "k", {{"data", "hello"}}, &error_abort);
    const ScopeGuard remove_secret([secret] { object_unparent(secret); });
    const ZCryptoBlockOpenOptions options{{ZCRYPTO_BLOCK_FORMAT_ZCOW}, ZCryptoBlockOptionsZCow{.key_secret = "k"}};
    // Null callbacks are enough because opening this format reads nothing from the volume.
    ZCryptoBlock* block = zcrypto_block_open(options, "", nullptr, nullptr, 0, 2, &error_abort);
    ASSERT_TRUE(block);
    std::string data(1024, 'q');
    // Encrypts in place. Byte offset 512 makes the two halves sectors 512 / 512 = 1 and 2, and
    // those numbers, in little-endian order, are the IVs given to openssl below.
    ASSERT_EQ(zcrypto_block_encrypt(block, 512, reinterpret_cast<uint8_t*>(data.data()), data.size(), &error_abort), 0);
    char path[] = "/tmp/zova-zcow-XXXXXX";
    const int tmp = mkstemp(path);
    // One plaintext sector serves both openssl runs, since both halves of data held the same
    // bytes. Their ciphertexts differ through the IV alone.
    ASSERT_EQ(write(tmp, std::string(512, 'q').data(), 512), 512);
    close(tmp);
    // The five ASCII bytes of "hello" padded with zeros to the 16 bytes of an AES-128 key.
    const std::string key = "68656c6c6f0000000000000000000000";
    EXPECT_EQ(data.substr(0, 512), command_output_ok("openssl enc -aes-128-cbc -nopad -K " + key +
                                                     " -iv 01000000000000000000000000000000 -in " + path));
    EXPECT_EQ(data.substr(512), command_output_ok("openssl enc -aes-128-cbc -nopad -K " + key +
                                                  " -iv 02000000000000000000000000000000 -in " + path));
    unlink(path);
    // Decryption needs the same starting offset, because the IVs are derived from it again.
    ASSERT_EQ(zcrypto_block_decrypt(block, 512, reinterpret_cast<uint8_t*>(data.data()), data.size(), &error_abort), 0);
    EXPECT_EQ(data, std::string(1024, 'q'));
    LocalError err;
    EXPECT_EQ(zcrypto_block_amend_options(block, nullptr, nullptr, nullptr,
                                          ZCryptoBlockAmendOptions{{ZCRYPTO_BLOCK_FORMAT_ZCOW}, {}}, false, err.out()),
              -1);
    EXPECT_STREQ(err.message(), "Crypto format zcow doesn't support format options amendment");
    zcrypto_block_free(block);
}

}  // namespace
}  // namespace zova
