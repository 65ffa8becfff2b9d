// The encryption options of zcow2 images as users give them: creation from an option set, the "encrypt."
// options at open, measurement and the amendment of LUKS key slots, on images of the legacy format and on
// images whose LUKS header cryptsetup made.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/options/opts.h"
#include "base/util/units.h"
#include "base/zom/object.h"
#include "host/block/formats/zcow2/zcow2.h"
#include "host/crypto/secret.h"
#include "schema/block_info.h"
#include "tests/unit/host/block/test_nodes.h"
#include "tests/unit/support/host_command.h"

namespace zova {
namespace {

class Zcow2EncryptionTest : public MainLoopTest {
protected:
    std::string dir = [] {
        char pattern[] = "/tmp/zova-zcow2-crypt-XXXXXX";
        return std::string(mkdtemp(pattern));
    }();
    std::string image = dir + "/disk.zcow2";
    const BlockDriver* drv = bdrv_find_format("zcow2");
    /// What an image-creation command offers: the format's options and those of the file that holds it.
    MergedOptsGroup create_group;

    Zcow2EncryptionTest() {
        create_group.name = "zcow2-create";
        zova_opts_group_merge(&create_group, drv->create_opts);
        zova_opts_group_merge(&create_group, bdrv_find_protocol("/", true, &error_abort)->create_opts);
        object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), "ek0", {{"data", "twelve"}},
                              &error_abort);
    }

    ~Zcow2EncryptionTest() override {
        object_unparent(object_resolve_path_component(object_get_objects_root(), "ek0"));
        command_output_ok("rm -rf " + dir);
    }

    int create(const std::string& text, Error** errp) {
        UniqueOpts opts(zova_opts_parse_text(&create_group, text, false, &error_abort));
        return bdrv_create(drv, image.c_str(), opts.get(), errp);
    }

    /// The image with the options of the JSON members `members`, which end in a comma when there are any.
    BlockNode* open(const std::string& members, int flags, Error** errp) {
        return open_node(node_options(R"({"driver": "zcow2", )" + members +
                                      R"("file": {"driver": "file", "filename": ")" + image + "\"}}"),
                         flags, errp);
    }

    int amend(BlockNode* bs, const std::string& text, Error** errp) {
        UniqueOpts opts(zova_opts_parse_text(drv->amend_opts, text, false, &error_abort));
        return bdrv_amend_options(bs, opts.get(), nullptr, true, errp);
    }

    static off_t file_size(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    /// A 1 MiB image whose encryption header is that of an 8 MiB LUKS volume that cryptsetup made with key
    /// slots 0 and 1 in use. Returns the header.
    std::vector<uint8_t> make_luks_image() {
        const std::string volume = dir + "/volume";
        command_output_ok("truncate -s 8M " + volume + " && printf one > " + dir + "/key && printf two > " + dir +
                          "/key2");
        command_output_ok(
            "cryptsetup -q luksFormat --type luks1 --pbkdf-force-iterations 1000 --cipher aes-cbc-essiv:sha256 "
            "--key-size 256 --key-file " +
            dir + "/key " + volume + " 2>&1");
        command_output_ok("cryptsetup -q luksAddKey --pbkdf-force-iterations 1000 --key-file " + dir + "/key " +
                          volume + " " + dir + "/key2");
        std::ifstream in(volume, std::ios::binary);
        std::vector<uint8_t> header(112);
        in.read(reinterpret_cast<char*>(header.data()), std::streamsize(header.size()));
        // The payload begins behind the header: its offset in sectors is the big-endian word at byte 104.
        const size_t length = size_t(header[104] << 24 | header[105] << 16 | header[106] << 8 | header[107]) * 512;
        header.resize(length);
        in.seekg(0);
        in.read(reinterpret_cast<char*>(header.data()), std::streamsize(length));

        EXPECT_EQ(create("size=1M", &error_abort), 0);
        BlockNode* bs = open("", BDRV_O_RDWR, &error_abort);
        bdrv_poll_co(bs, [&] {
            zcow2_crypto_hdr_init_func(nullptr, header.size(), bs, &error_abort);
            EXPECT_EQ(zcow2_crypto_hdr_write_func(nullptr, 0, header.data(), header.size(), bs, &error_abort), 0);
            zcow2_state(bs)->crypt_method_header = ZCOW_CRYPT_LUKS;
            EXPECT_EQ(zcow2_update_header(bs), 0);
        });
        bdrv_unref(bs);
        return header;
    }

    /// What cryptsetup reads in the header that the image holds now.
    std::string dump_header_of_image(const std::vector<uint8_t>& like) {
        BlockNode* bs = open("", BDRV_O_NO_IO, &error_abort);
        const Zcow2State* s = zcow2_state(bs);
        std::vector<uint8_t> header(size_t(s->crypto_header.length));
        EXPECT_EQ(header.size(), like.size());
        std::ifstream in(image, std::ios::binary);
        in.seekg(std::streamoff(s->crypto_header.offset));
        in.read(reinterpret_cast<char*>(header.data()), std::streamsize(header.size()));
        bdrv_unref(bs);
        const std::string copy = dir + "/header";
        std::ofstream(copy, std::ios::binary)
            .write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
        return command_output_ok("cryptsetup luksDump " + copy);
    }
};

TEST_F(Zcow2EncryptionTest, CreationFromAnOptionSetReadsTheSchemaRecord) {
    struct Case {
        const char* text;
        const char* message;  ///< Null when the image is made.
        bool file_kept;       ///< After a failure: whether the file that was there is left alone.
        int version;
        bool aes;
    };
    const Case cases[] = {
        {"size=1000000,compat=0.10", nullptr, false, 2, false},
        {"size=1M,compat=1.1,cluster_size=4096,refcount_bits=8,lazy_refcounts=on", nullptr, false, 3, false},
        {"size=1M,encryption=on,encrypt.key-secret=ek0", nullptr, false, 3, true},
        {"size=1M,encrypt.format=aes,encrypt.key-secret=ek0", nullptr, false, 3, true},
        // Only the image's own options are the image's: the file is made without the disk's size.
        {"size=1G", nullptr, false, 3, false},
        {"size=1M,encryption=on,encrypt.format=aes",
         "'encrypt.format' and its alias 'encryption' can't be used "
         "at the same time",
         true},
        {"size=1M,compat=0.9", "Parameter 'version' does not accept value '0.9'", false},
        {"size=1M,encrypt.format=rot", "Parameter 'format' does not accept value 'rot'", false},
        {"size=1M,encrypt.format=luks,encrypt.key-secret=ek0,encrypt.hash-alg=crc",
         "Parameter 'hash-alg' does not accept value 'crc'", false},
        {"size=1M,compat=0.10,refcount_bits=8",
         "Different refcount widths than 16 bits require compatibility level 1.1 or above (use version=v3 or "
         "greater)",
         false},
        {"size=1M,encryption=on,encrypt.key-secret=nobody", "No secret with id 'nobody'", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        command_output_ok("printf old > " + image);
        LocalError err;
        const int ret = create(c.text, err.out());
        if (c.message) {
            EXPECT_LT(ret, 0);
            EXPECT_NE(std::string(err.message()).find(c.message), std::string::npos) << err.message();
            EXPECT_EQ(file_size(image), c.file_kept ? 3 : -1);
            continue;
        }
        ASSERT_EQ(ret, 0) << err.message();
        EXPECT_LT(file_size(image), off_t(MiB));
        BlockNode* bs = open(c.aes ? R"("encrypt.key-secret": "ek0", )" : "", BDRV_O_RDWR, &error_abort);
        const Zcow2State* s = zcow2_state(bs);
        EXPECT_EQ(s->zcow_version, c.version);
        EXPECT_EQ(bs->encrypted, c.aes);
        EXPECT_EQ(s->crypt_method_header, c.aes ? ZCOW_CRYPT_AES : ZCOW_CRYPT_NONE);
        // Sizes that are no whole sectors are rounded up.
        EXPECT_EQ(bdrv_getlength(bs) % 512, 0);
        bdrv_unref(bs);
    }
}

TEST_F(Zcow2EncryptionTest, TheEncryptOptionsAtOpenMustFitTheHeader) {
    ASSERT_EQ(create("size=1M,encrypt.format=aes,encrypt.key-secret=ek0", &error_abort), 0);
    const struct {
        const char* members;
        const char* message;  ///< Null when the image opens.
    } cases[] = {
        {R"("encrypt.key-secret": "ek0", )", nullptr},
        {R"("encrypt.format": "aes", "encrypt.key-secret": "ek0", )", nullptr},
        {R"("encrypt.format": "luks", "encrypt.key-secret": "ek0", )",
         "Header reported 'aes' encryption format but options specify 'luks'"},
        {R"("encrypt.key-secret": "ek0", "encrypt.cipher-alg": "aes-128", )", "Parameter 'cipher-alg' is unexpected"},
        {R"("encrypt.key-secret": "nobody", )", "No secret with id 'nobody'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        LocalError err;
        BlockNode* bs = open(c.members, BDRV_O_RDWR, err.out());
        if (!c.message) {
            ASSERT_TRUE(bs) << err.message();
            EXPECT_TRUE(bs->encrypted);
            bdrv_unref(bs);
            continue;
        }
        EXPECT_FALSE(bs);
        EXPECT_NE(std::string(err.message()).find(c.message), std::string::npos) << err.message();
    }
    ASSERT_EQ(create("size=1M", &error_abort), 0);
    LocalError err;
    EXPECT_FALSE(open(R"("encrypt.format": "aes", )", BDRV_O_RDWR, err.out()));
    EXPECT_STREQ(err.message(), "No encryption in image header, but options specified format 'aes'");
}

TEST_F(Zcow2EncryptionTest, MeasurementReadsTheLuksOptions) {
    // The header's size comes from a creation that writes nothing, so the options are read before it.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"size=1M,encrypt.format=luks,encrypt.key-secret=ek0,encrypt.cipher-alg=rot13",
         "Parameter 'cipher-alg' does not accept value 'rot13'"},
        {"size=1M,encrypt.format=luks,encrypt.key-secret=ek0,encrypt.hash-alg=crc",
         "Parameter 'hash-alg' does not accept value 'crc'"},
        {"size=1M,encrypt.format=luks,encrypt.key-secret=nobody", "No secret with id 'nobody'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UniqueOpts opts(zova_opts_parse_text(&create_group, c.text, false, &error_abort));
        LocalError err;
        EXPECT_FALSE(bdrv_measure(drv, opts.get(), nullptr, err.out()));
        EXPECT_NE(std::string(err.message()).find(c.message), std::string::npos) << err.message();
    }
}

TEST_F(Zcow2EncryptionTest, AKeySlotOfACryptsetupHeaderIsErasedThroughTheAmendOptions) {
    const std::vector<uint8_t> header = make_luks_image();
    {
        // The header is read without a password; the key slots are the volume's.
        BlockNode* bs = open(R"("encrypt.format": "luks", )", BDRV_O_NO_IO, &error_abort);
        EXPECT_TRUE(bs->encrypted);
        std::unique_ptr<ImageInfoSpecific> spec = bs->drv->bdrv_get_specific_info(bs, &error_abort);
        const auto& info = *spec->u.get_if<ImageInfoSpecificZCow2>();
        ASSERT_TRUE(info.encrypt);
        const auto& luks = *info.encrypt->u.get_if<ZCryptoBlockInfoLUKS>();
        ASSERT_EQ(luks.slots.size(), 8u);
        EXPECT_TRUE(luks.slots[0].active);
        EXPECT_TRUE(luks.slots[1].active);
        bdrv_unref(bs);
        LocalError err;
        EXPECT_FALSE(open(R"("encrypt.format": "aes", )", BDRV_O_NO_IO, err.out()));
        EXPECT_STREQ(err.message(), "Header reported 'luks' encryption format but options specify 'aes'");
    }
    EXPECT_NE(dump_header_of_image(header).find("Key Slot 1: ENABLED"), std::string::npos);
    BlockNode* bs = open("", BDRV_O_RDWR | BDRV_O_NO_IO, &error_abort);
    const struct {
        const char* text;
        const char* message;
    } refused[] = {
        {"encrypt.state=sideways", "Parameter 'state' does not accept value 'sideways'"},
        // Read, then refused by the crypto layer.
        {"encrypt.state=active,encrypt.keyslot=1", "'new-secret' is required to activate a keyslot"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        LocalError err;
        EXPECT_LT(amend(bs, c.text, err.out()), 0);
        EXPECT_NE(std::string(err.message()).find(c.message), std::string::npos) << err.message();
    }
    ASSERT_EQ(amend(bs, "encrypt.state=inactive,encrypt.keyslot=1", &error_abort), 0);
    bdrv_unref(bs);
    const std::string dump = dump_header_of_image(header);
    EXPECT_NE(dump.find("Key Slot 0: ENABLED"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Key Slot 1: DISABLED"), std::string::npos) << dump;
    // The remaining slot still opens with its password.
    command_output_ok("cryptsetup luksOpen --test-passphrase --key-file " + dir + "/key " + dir + "/header");
}

TEST_F(Zcow2EncryptionTest, AnEncryptionHeaderLaidOverTheTablesIsNotWrittenThere) {
    make_luks_image();
    BlockNode* bs = open("", BDRV_O_RDWR | BDRV_O_NO_IO, &error_abort);
    Zcow2State* s = zcow2_state(bs);
    // The header was read from its own clusters; the image says it lies where the active L1 table is.
    const uint64_t l1_offset = s->l1_table_offset;
    s->crypto_header.offset = l1_offset;
    // Everything from behind the header cluster, which takes the corrupt flag, to the end of the L1 table.
    auto tables = [&] {
        std::ifstream in(image, std::ios::binary);
        in.seekg(std::streamoff(s->cluster_size));
        std::vector<char> bytes(static_cast<size_t>(l1_offset));
        in.read(bytes.data(), std::streamsize(bytes.size()));
        return bytes;
    };
    const std::vector<char> before = tables();
    LocalError err;
    EXPECT_LT(amend(bs, "encrypt.state=inactive,encrypt.keyslot=1", err.out()), 0);
    EXPECT_TRUE(s->incompatible_features & ZCOW2_INCOMPAT_CORRUPT);
    EXPECT_TRUE(tables() == before);
    bdrv_unref(bs);
}

TEST_F(Zcow2EncryptionTest, OnlyALuksHeaderTakesAmendOptions) {
    ASSERT_EQ(create("size=1M,encrypt.format=aes,encrypt.key-secret=ek0", &error_abort), 0);
    BlockNode* bs = open(R"("encrypt.key-secret": "ek0", )", BDRV_O_RDWR, &error_abort);
    LocalError err;
    EXPECT_EQ(amend(bs, "encrypt.state=inactive,encrypt.keyslot=1", err.out()), -ENOTSUP);
    EXPECT_STREQ(err.message(), "Only LUKS encryption options can be amended");
    bdrv_unref(bs);
}

}  // namespace
}  // namespace zova
