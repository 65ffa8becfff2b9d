// The DER codec, RSA keys from openssl, and PKCS#8 export.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/util/error.h"
#include "host/crypto/akcipher.h"
#include "host/crypto/der.h"
#include "tests/unit/support/host_command.h"

namespace zova {
namespace {

// Checks DER decoding and encoding, RSA key parsing and PKCS#8 export against fixed bytes and a
// key that the openssl command makes. Decoding goes through decode_int, which points a cursor at
// the caller's bytes and hands back the return value, the error text and how many bytes the cursor
// has left. Calls that must succeed are given error_abort, those expected to fail a LocalError
// that is checked afterwards.
int decode_int(std::vector<uint8_t> bytes, std::string* message, size_t* left = nullptr) {
    ZCryptoDerCursor cursor{bytes.data(), bytes.size()};
    LocalError err;
    const int ret = zcrypto_der_decode_int(&cursor, nullptr, nullptr, err.out());
    *message = err.message();
    if (left) {
        *left = cursor.len;
    }
    return ret;
}

TEST(Der, DecodesLengthsAndRefusesBadOnes) {
    struct Case {
        std::vector<uint8_t> bytes;
        int result;
        const char* message;
    };
    // In the second case 0x81 says that one length byte follows, and 0x01 gives one content byte.
    // By the same rule 0x89 announces nine length bytes, while 0x80 is the indefinite form. Tag
    // 0x30 appears in its message as decimal 48.
    const Case cases[] = {
        {{0x02, 0x01, 0x05}, 1, ""},
        {{0x02, 0x81, 0x01, 0x05}, 1, ""},
        {{0x02, 0x80}, -1, "Only definite length format is allowed"},
        {{0x02, 0x05, 0x00}, -1, "Invalid content length: 5"},
        {{0x30, 0x00}, -1, "Unexpected tag: expected: 2, actual: 48"},
        {{0x02, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}, -1, "Invalid byte count of content length: 9"},
        {{}, -1, "Need more data"},
    };
    for (const Case& c : cases) {
        std::string message;
        size_t left = 0;
        EXPECT_EQ(decode_int(c.bytes, &message, &left), c.result);
        EXPECT_EQ(message, c.message);
        // Holds also where the tag was right: {0x02, 0x05, 0x00} must still leave 3 bytes.
        if (c.result < 0) {
            EXPECT_EQ(left, c.bytes.size()) << "a failed decode consumes nothing";
        }
    }
}

TEST(Der, EncodesLengthsAndPkcs8) {
    std::vector<uint8_t> content(300, 0xab);
    ZCryptoDerEncodeContext* ctx = zcrypto_der_encode_ctx_new();
    zcrypto_der_encode_octet_str(ctx, content.data(), 300);
    zcrypto_der_encode_octet_str(ctx, content.data(), 200);
    // The length has to be read before the flush, which frees the context.
    std::vector<uint8_t> out(zcrypto_der_encode_ctx_buffer_len(ctx));
    zcrypto_der_encode_ctx_flush_and_free(ctx, out.data());
    // 300 is 0x012c and takes two length bytes after 0x82; 200 is 0xc8, above 127, and takes one
    // after 0x81. The second header therefore starts at 4 + 300 = 304.
    ASSERT_EQ(out.size(), 4u + 300 + 3 + 200);
    EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 4)), (std::vector<uint8_t>{0x04, 0x82, 0x01, 0x2c}));
    EXPECT_EQ((std::vector<uint8_t>(out.begin() + 304, out.begin() + 307)), (std::vector<uint8_t>{0x04, 0x81, 0xc8}));

    const uint8_t key[] = {1, 2, 3};
    std::vector<uint8_t> p8;
    const ZCryptoAkCipherOptions rsa{.alg = ZCRYPTO_AKCIPHER_ALG_RSA};
    ASSERT_EQ(zcrypto_akcipher_export_p8info(rsa, key, 3, &p8, &error_abort), 0);
    // 0x17 is 23 bytes: 3 for the version, 15 for the algorithm and 5 for the octet string around
    // the key.
    EXPECT_EQ(p8, (std::vector<uint8_t>{0x30, 0x17, 0x02, 0x01, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                        0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x03, 1,    2,    3}));
}

TEST(RsaKey, ParsesWhatOpensslMade) {
    int status = 0;
    const std::string out = command_output(
        "openssl genrsa -traditional 1024 2>/dev/null | openssl rsa -traditional -outform DER 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    const std::vector<uint8_t> der(out.begin(), out.end());
    ZCryptoAkCipherRSAKey* key =
        zcrypto_akcipher_rsakey_parse(ZCRYPTO_AKCIPHER_KEY_TYPE_PRIVATE, der.data(), der.size(), &error_abort);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->n.size(), 129u);  // 1024 bits and a leading zero
    EXPECT_EQ(key->e, (std::vector<uint8_t>{0x01, 0x00, 0x01}));
    zcrypto_akcipher_rsakey_free(key);

    LocalError err;
    EXPECT_FALSE(zcrypto_akcipher_rsakey_parse(ZCRYPTO_AKCIPHER_KEY_TYPE_PUBLIC, der.data(), der.size(), err.out()));
    EXPECT_TRUE(err);
    err.reset();
    // The sequence ends after its version, 2, so the version must be judged before the absent
    // modulus is.
    const std::vector<uint8_t> version2 = {0x30, 0x03, 0x02, 0x01, 0x02};
    EXPECT_FALSE(
        zcrypto_akcipher_rsakey_parse(ZCRYPTO_AKCIPHER_KEY_TYPE_PRIVATE, version2.data(), version2.size(), err.out()));
    EXPECT_STREQ(err.message(), "Invalid rsakey version");
    err.reset();
    // 5 and 3 alone would fill a public key's two fields; the extra 7 must make it fail.
    const std::vector<uint8_t> three = {0x30, 0x09, 0x02, 0x01, 0x05, 0x02, 0x01, 0x03, 0x02, 0x01, 0x07};
    EXPECT_FALSE(
        zcrypto_akcipher_rsakey_parse(ZCRYPTO_AKCIPHER_KEY_TYPE_PUBLIC, three.data(), three.size(), err.out()));
    EXPECT_STREQ(err.message(), "Invalid RSA public key");
}

}  // namespace
}  // namespace zova
