// Modified UTF-8 as the JSON code reads and writes it, and base64 as monitor commands pass binary data.

#include "base/util/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "base/util/error.h"
#include "base/util/strings.h"

namespace zova {
namespace {

// Runs tables of inputs through the decoder, the encoder and the base64 reader, where a row states
// the result for bad input as exactly as for good. The decoder and encoder report failure as -1,
// and base64 through an empty optional plus an error message.
TEST(TextCodecs, ModifiedUtf8Decoding) {
    struct Case {
        std::string bytes;
        int codepoint;
        size_t consumed;
    };
    for (const Case& c : {
             Case{"A", 'A', 1},
             Case{"\xc0\x80", 0, 2},  // the one overlong form allowed
             Case{"\xc3\xa9", 0xe9, 2},
             Case{"\xf4\x8f\xbf\xbd", 0x10fffd, 4},
             Case{"\xe0\x80\x80", -1, 3},      // overlong
             Case{"\xed\xa0\x80", -1, 3},      // a surrogate
             Case{"\xef\xbf\xbe", -1, 3},      // a noncharacter
             Case{"\xef\xb7\x90", -1, 3},      // U+FDD0
             Case{"\xf4\x90\x80\x80", -1, 4},  // above U+10FFFF
             Case{"\xfc\x84\x80\x80\x80\x80", -1, 6},
             Case{"\x80", -1, 1},
             Case{"\xfe", -1, 1},
             Case{"\xc3\x41", -1, 1},  // the 41 is not consumed
             Case{"\xe2\x82", -1, 2},  // cut short
             Case{std::string("\0", 1), -1, 0},
             Case{"", -1, 0},
         }) {
        // The decoder advances this view past what it consumed, so the size difference below gives
        // the byte count. A raw NUL and empty input both give -1 and consume nothing, so a loop
        // over text can't count on an error to move it forward.
        std::string_view text = c.bytes;
        EXPECT_EQ(mod_utf8_codepoint(text), c.codepoint) << testing::PrintToString(c.bytes);
        EXPECT_EQ(c.bytes.size() - text.size(), c.consumed) << testing::PrintToString(c.bytes);
    }
}

TEST(TextCodecs, ModifiedUtf8Encoding) {
    struct Case {
        int codepoint;
        // Empty marks a refused code point. Zero isn't one of these, since it encodes as two
        // bytes.
        std::string bytes;
    };
    for (const Case& c : {
             Case{0, "\xc0\x80"},
             Case{0x7f, "\x7f"},
             Case{0x7ff, "\xdf\xbf"},
             Case{0x1f600, "\xf0\x9f\x98\x80"},
             Case{0x10fffd, "\xf4\x8f\xbf\xbd"},
             Case{0x10ffff, ""},
             Case{0x110000, ""},
             Case{0xd800, ""},
             Case{-5, ""},
         }) {
        std::string out;
        // The return value is the number of bytes written: 4 for 0x1f600, -1 for the noncharacter
        // 0x10ffff.
        EXPECT_EQ(mod_utf8_encode(out, c.codepoint), c.bytes.empty() ? -1 : int(c.bytes.size())) << c.codepoint;
        EXPECT_EQ(out, c.bytes) << c.codepoint;
    }
}

TEST(TextCodecs, Base64) {
    struct Case {
        std::string text;
        const char* decoded;  ///< Null for an error.
        const char* message;
    };
    for (const Case& c : {
             Case{"QUJD\nRA==", "ABCD", ""},
             Case{"", "", ""},
             Case{std::string("QU\0JD", 5), nullptr, "Base64 data contains embedded NUL characters"},
             Case{"QU*D", nullptr, "Base64 data contains invalid characters"},
         }) {
        LocalError err;
        const auto bytes = zbase64_decode(c.text, err.out());
        EXPECT_STREQ(err.message(), c.message);
        // Stops the test on a mismatch, because a null `decoded` must not reach the string
        // comparison below.
        ASSERT_EQ(bytes.has_value(), c.decoded != nullptr) << c.text;
        if (bytes) {
            EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.decoded);
        }
    }
}

}  // namespace
}  // namespace zova
