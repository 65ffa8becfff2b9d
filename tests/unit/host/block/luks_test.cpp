// The LUKS format driver on images made by cryptsetup: header information, measurement, creation from an
// option set and the erasure of a key slot, none of which needs a password.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/options/opts.h"
#include "base/util/units.h"
#include "base/zom/object.h"
#include "host/block/core/block_int.h"
#include "host/crypto/block.h"
#include "host/crypto/secret.h"
#include "schema/block_info.h"
#include "schema/crypto.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/support/host_command.h"

namespace zova {
namespace {

class LuksDriverTest : public MainLoopTest {
protected:
    std::string dir = [] {
        char pattern[] = "/tmp/zova-luks-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    std::string image = dir + "/volume";
    const BlockDriver* drv = bdrv_find_format("luks");
    /// What an image-creation command offers: the format's options and those of the file that holds it.
    MergedOptsGroup create_group;

    LuksDriverTest() {
        create_group.name = "luks-create";
        zova_opts_group_merge(&create_group, drv->create_opts);
        zova_opts_group_merge(&create_group, bdrv_find_protocol("/", true, &error_abort)->create_opts);
        // Creation and measurement look the secret up before anything else.
        object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "sec0", {{"data", "one"}}, &error_abort);
    }

    ~LuksDriverTest() override {
        object_unparent(object_resolve_path_component(object_get_objects_root(), "sec0"));
        command_output_ok("rm -rf " + dir);
    }

    /// An 8 MiB volume with key slots 0 and 1 in use.
    void format() {
        command_output_ok("truncate -s 8M " + image + " && printf one > " + dir + "/key && printf two > " + dir +
                          "/key2");
        command_output_ok(
            "cryptsetup -q luksFormat --type luks1 --pbkdf-force-iterations 1000 --cipher aes-cbc-essiv:sha256 "
            "--key-size 256 --key-file " +
            dir + "/key " + image + " 2>&1");
        command_output_ok("cryptsetup -q luksAddKey --pbkdf-force-iterations 1000 --key-file " + dir + "/key " + image +
                          " " + dir + "/key2");
    }

    /// Without a password the header is read and the payload stays out of reach.
    BlockNode* open_header(int flags = 0) {
        return open_node(
            node_options(R"({"driver": "luks", "file": {"driver": "file", "filename": ")" + image + "\"}}"),
            flags | BDRV_O_NO_IO, &error_abort);
    }

    /// The default XTS mode is not among this build's ciphers.
    const std::string cbc = "key-secret=sec0,cipher-mode=cbc,ivgen-alg=plain64";

    UniqueOpts create_opts(const std::string& text) {
        return UniqueOpts(zova_opts_parse_text(&create_group, text, false, &error_abort));
    }
};

TEST_F(LuksDriverTest, HeaderInformationAgreesWithCryptsetup) {
    format();
    BlockNode* bs = open_header();
    std::unique_ptr<ImageInfoSpecific> spec = bs->drv->bdrv_get_specific_info(bs, &error_abort);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->type, ImageInfoSpecificKind::IMAGE_INFO_SPECIFIC_KIND_LUKS);
    const ZCryptoBlockInfoLUKS& luks = *spec->u.get_if<ZCryptoBlockInfoLUKS>();
    EXPECT_EQ(luks.cipher_alg, ZCryptoCipherAlgorithm::ZCRYPTO_CIPHER_ALG_AES_256);
    EXPECT_EQ(luks.cipher_mode, ZCryptoCipherMode::ZCRYPTO_CIPHER_MODE_CBC);
    const std::string dump = command_output_ok("cryptsetup luksDump " + image);
    EXPECT_NE(dump.find(luks.uuid), std::string::npos) << dump;
    ASSERT_EQ(luks.slots.size(), 8u);
    for (size_t i = 0; i < luks.slots.size(); i++) {
        EXPECT_EQ(luks.slots[i].active, i < 2) << i;
    }
    // The disk starts behind the header.
    EXPECT_EQ(bdrv_getlength(bs), int64_t(8 * MiB) - luks.payload_offset);
    bdrv_unref(bs);
}

TEST_F(LuksDriverTest, MeasureReadsItsOptionsAndSizesAHeaderByMakingOne) {
    // The header's size comes from a creation that writes nothing, which this build cannot finish without
    // key derivation; the options are read first.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"size=1M,preallocation=full," + cbc, "No crypto library supporting PBKDF in this build"},
        {"cipher-alg=rot13," + cbc, "Parameter 'cipher-alg' does not accept value 'rot13'"},
        {"size=1M,key-secret=nobody", "No secret with id 'nobody'"},
    };
    for (const auto& c : cases) {
        UniqueOpts opts = create_opts(c.text);
        LocalError err;
        EXPECT_FALSE(bdrv_measure(drv, opts.get(), nullptr, err.out())) << c.text;
        EXPECT_NE(std::string(err.message()).find(c.message), std::string::npos) << err.message();
    }
}

TEST_F(LuksDriverTest, CreationFromOptionsStopsAtTheKeyDerivationAndRemovesTheFile) {
    const struct {
        std::string text;
        const char* message;
        bool file_made;
    } cases[] = {
        {"size=1M,preallocation=sideways," + cbc, "sideways", false},
        {"size=1M,hash-alg=crc," + cbc, "Parameter 'hash-alg' does not accept value 'crc'", false},
        {"size=1M," + cbc, "No crypto library supporting PBKDF in this build", true},
        {"size=1M,cipher-alg=aes-192," + cbc, "No crypto library supporting PBKDF in this build", true},
    };
    for (const auto& c : cases) {
        command_output_ok("printf old > " + image);
        UniqueOpts opts = create_opts(c.text);
        LocalError err;
        EXPECT_LT(bdrv_create(drv, image.c_str(), opts.get(), err.out()), 0) << c.text;
        EXPECT_NE(std::string(err.message()).find(c.message), std::string::npos) << err.message();
        struct stat st;
        // A file that was cut to make room for a header is removed with the failed header.
        EXPECT_EQ(stat(image.c_str(), &st) == 0, !c.file_made) << c.text;
    }
}

TEST_F(LuksDriverTest, AmendingFromOptionsErasesASlotByIndexAndReleasesTheHeader) {
    format();
    BlockNode* bs = open_header(BDRV_O_RDWR);
    const auto amend = [&](const char* text, Error** errp) {
        UniqueOpts opts(zova_opts_parse_text(drv->amend_opts, text, false, &error_abort));
        return bdrv_amend_options(bs, opts.get(), nullptr, true, errp);
    };
    EXPECT_EQ(amend("state=inactive,keyslot=1", &error_abort), 0);
    const std::string dump = command_output_ok("cryptsetup luksDump " + image);
    EXPECT_NE(dump.find("Key Slot 0: ENABLED"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Key Slot 1: DISABLED"), std::string::npos) << dump;
    command_output_ok("cryptsetup luksOpen --test-passphrase --key-file " + dir + "/key " + image);

    LocalError err;
    EXPECT_LT(amend("state=sideways", err.out()), 0);
    EXPECT_STREQ(err.message(), "Parameter 'state' does not accept value 'sideways'");

    // The amendment's exclusive hold on the header is gone: another reader may share it again.
    BlockNode* second = open_header();
    EXPECT_TRUE(second);
    bdrv_unref(second);
    bdrv_unref(bs);
}

TEST_F(LuksDriverTest, Zcow2ImagesWithLuksEncryptionTakeTheCipherChoices) {
    const BlockDriver* zcow2 = bdrv_find_format("zcow2");
    MergedOptsGroup group;
    group.name = "zcow2-create";
    zova_opts_group_merge(&group, zcow2->create_opts);
    zova_opts_group_merge(&group, bdrv_find_protocol("/", true, &error_abort)->create_opts);
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        // Past the cipher: the default XTS mode would have been refused before key derivation.
        {"encrypt.cipher-mode=cbc,encrypt.ivgen-alg=plain64", "No crypto library supporting PBKDF in this build"},
        {"encrypt.cipher-alg=rot13", "rot13"},
        {"encrypt.hash-alg=crc", "crc"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("size=1M,encrypt.format=luks,encrypt.key-secret=sec0,") + c.text;
        UniqueOpts opts(zova_opts_parse_text(&group, text, false, &error_abort));
        LocalError err;
        EXPECT_LT(bdrv_create(zcow2, image.c_str(), opts.get(), err.out()), 0) << c.text;
        EXPECT_NE(std::string(err.message()).find(c.message), std::string::npos) << err.message();
    }
}

}  // namespace
}  // namespace zova
