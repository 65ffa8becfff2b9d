// JSON text: what the writer writes, what the parser refuses, and how a stream recovers from bad input.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/zobject/json.h"
#include "base/zobject/json_streamer.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"
#include "tests/unit/support/freed_memory.h"
#include "tests/unit/support/host_command.h"

namespace zova {
namespace {

/// What Python's json module makes of `text`: its own compact re-encoding, or "" when it refuses it.
std::string python_reading(const std::string& text) {
    char path[] = "/tmp/zova-json-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    const std::string command = std::string("/usr/bin/python3 -c 'import json, sys; ") +
                                "print(json.dumps(json.load(open(sys.argv[1])), separators=(\",\", \":\")))' " + path;
    int status = 0;
    std::string output = command_output(command, &status);
    if (status != 0) {
        output.clear();
    }
    unlink(path);
    return output;
}

TEST(Json, PythonReadsWhatTheWriterWrites) {
    const Ref<ZList> list = zlist_create();
    for (const char* text : {"plain", "quote \" backslash \\ slash /", "\x01\x1f\x7f control", "tab\tnew\nline",
                             "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80 outside the basic plane", "bad \xff byte", ""}) {
        zlist_append_string(list.get(), text);
    }
    zlist_append_int(list.get(), std::numeric_limits<int64_t>::min());
    zlist_append_value(list.get(), znum_new_uint(std::numeric_limits<uint64_t>::max()));
    for (const double value : {0.1, -0.0, 1e300, 5e-324, double(INFINITY), -double(INFINITY), double(NAN)}) {
        zlist_append_value(list.get(), znum_new_double(value));
    }
    zlist_append_bool(list.get(), false);
    zlist_append_null(list.get());
    const Ref<ZDict> dict = zdict_create();
    zdict_put_value(dict.get(), "list", list);
    zdict_put_string(dict.get(), "key \xe2\x82\xac", "value");

    for (const bool pretty : {false, true}) {
        const std::string written = zobject_to_json_string_ex(dict.get(), pretty);
        const std::string read = python_reading(written);
        ASSERT_NE(read, "") << written;
        // Non-finite numbers are not JSON: they are written as null.
        EXPECT_NE(read.find("1e+300,5e-324,null,null,null,false,null]"), std::string::npos) << read;
        EXPECT_NE(read.find("-9223372036854775808,18446744073709551615,0.1,0,"), std::string::npos) << read;
        EXPECT_NE(read.find(R"("\u00e9t\u00e9")"), std::string::npos) << read;
        EXPECT_NE(read.find(R"("\ud83d\ude00 outside the basic plane")"), std::string::npos) << read;

        // And this parser reads it back as it was, but for the non-finite numbers.
        Error* err = nullptr;
        const Ref<ZObject> again = zobject_parse_json(written, &err);
        ASSERT_TRUE(again) << written;
        const auto* back = zobject_to<ZList>(zdict_lookup(zobject_to<ZDict>(again.get()), "list"));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(zstring_text(zobject_to<ZString>(back->elements[5].get())),
                  std::string("\xf0\x9f\x98\x80 outside the basic plane"));
    }
}

TEST(Json, ParserRefusesWhatIsNotJson) {
    for (const char* text : {"1e999", "-1e999", "[1,]", "{\"a\" 1}", "{\"a\": 1,}", "tru", "\"unterminated", "[", "1 2",
                             "{1: 2}", "\"bad escape \\q\"", "", "   "}) {
        Error* err = nullptr;
        EXPECT_FALSE(zobject_parse_json(text, &err)) << text;
        EXPECT_NE(err, nullptr) << text;
        error_destroy(err);
    }
}

/// The values and the errors that a stream gives, in order: a value as its JSON, an error as "error".
struct Collector {
    std::vector<std::string> seen;
    JsonMessageParser parser{[this](Ref<ZObject> value, LocalError) {
        seen.push_back(value ? zobject_to_json_string(value.get()) : "error");
    }};
};

TEST(Json, StreamRecoversAfterEachKindOfBadInput) {
    Collector c;
    c.parser.feed("{\"a\": }");
    c.parser.feed("{\"b\": 1}");
    c.parser.feed("]");
    c.parser.feed("[2]");
    EXPECT_EQ(c.seen, (std::vector<std::string>{"error", R"({"b": 1})", "error", "[2]"}));

    // Nested beyond the limit, in pieces of one byte.
    c.seen.clear();
    for (int i = 0; i < 100000; i++) {
        c.parser.feed("[");
    }
    c.parser.feed("\n");
    for (int i = 0; i < 100000; i++) {
        c.parser.feed("]");
    }
    c.parser.feed("{\"after\": \"depth\"}");
    ASSERT_FALSE(c.seen.empty());
    EXPECT_EQ(c.seen.front(), "error");
    EXPECT_EQ(c.seen.back(), R"({"after": "depth"})");

    // A string too long for a token. The rest of it is lexed as it comes, until a client resynchronises with a
    // line feed.
    c.seen.clear();
    c.parser.feed("\"");
    const std::string chunk(1 << 16, 'x');
    for (int i = 0; i < 1024; i++) {
        c.parser.feed(chunk);
    }
    c.parser.feed("\"\n");
    c.parser.feed("{\"after\": \"size\"}");
    ASSERT_FALSE(c.seen.empty());
    EXPECT_EQ(c.seen.front(), "error");
    EXPECT_EQ(c.seen.back(), R"({"after": "size"})");

    // Input that ends in the middle of a value.
    Collector cut;
    cut.parser.feed("{\"cut\": [1, 2");
    cut.parser.flush();
    EXPECT_EQ(cut.seen, (std::vector<std::string>{"error"}));
}

/// Text that a client sends may hold a password: the lexer's buffer, the queued tokens and the strings parsed from
/// them are wiped before their memory goes back, whether the text parses or not.
TEST(Json, NothingOfAParsedStringIsLeftInFreedMemory) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "the sanitizer's allocator is its own";
    }
    // Long enough that a string keeps it on the heap rather than in itself; the escape is decoded.
    static constexpr char TAIL[] = "-characters-TAIL";
    const std::string secret = R"("a-password-of-more-than-forty-characters-TAIL")";
    struct Case {
        std::string text;
        size_t piece;  ///< How many bytes are fed at a time.
    };
    const Case cases[] = {
        {R"({"execute": "x", "arguments": {"password": )" + secret + "}}", 1},
        {R"({"execute": "x", "arguments": {"password": )" + secret + "}}", 4096},
        {R"(["\u0041-password-of-more-than-forty-characters-TAIL", 1, "another"])", 3},
        {"[" + secret + ", ]", 1},                                      // A syntax error after it.
        {R"(["a-password-of-more-than-forty-characters-TAIL\q"])", 7},  // A bad escape within it.
        {"[\"" + std::string(5000, 'p') + TAIL + "\"]", 1},             // Beyond what the lexer's buffer keeps.
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const FreedMemoryWatch watch(TAIL);
        {
            JsonMessageParser parser([](Ref<ZObject>, LocalError) {});
            for (size_t i = 0; i < c.text.size(); i += c.piece) {
                parser.feed(std::string_view(c.text).substr(i, c.piece));
            }
        }
        {
            Error* err = nullptr;
            const Ref<ZObject> value = zobject_parse_json(c.text, &err);
            error_destroy(err);
        }
        EXPECT_EQ(watch.hits(), 0u);
    }

    // A stream that goes while a string is still coming.
    const FreedMemoryWatch watch(TAIL);
    {
        JsonMessageParser parser([](Ref<ZObject>, LocalError) {});
        parser.feed(R"({"password": "a-password-of-more-than-forty-characters-TAIL)");
    }
    EXPECT_EQ(watch.hits(), 0u);
}

}  // namespace
}  // namespace zova
