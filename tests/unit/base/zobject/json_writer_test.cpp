// The JSON writer: the exact text of strings, numbers and both layouts, and the checks on its use.

#include "base/zobject/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/zobject/json.h"
#include "base/zobject/zdict.h"
#include "base/zobject/zlist.h"

namespace zova {
namespace {

std::string written_string(std::string_view text) {
    // The string is written as the top-level value, with no container around it and so no name.
    // Taking the text also gives up the writer, which is why it is moved.
    std::unique_ptr<JsonWriter> writer = json_writer_new(false);
    json_writer_put_string(writer.get(), nullptr, text);
    return json_writer_get_destroy(std::move(writer));
}

TEST(JsonWriter, StringsAreQuotedAsAscii) {
    const struct {
        std::string_view text;
        const char* expected;
    } cases[] = {
        {"a\nb", R"("a\nb")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {"\"\\/", R"("\"\\/")"},
        {"\x01\x1f\x7f", R"("\u0001\u001F\u007F")"},
        {"\xc3\xa9", R"("\u00E9")"},
        {"\xef\xbf\xbd", R"("\uFFFD")"},
        {"\xf0\x9f\x98\x80", R"("\uD83D\uDE00")"},
        {"\xff", R"("\uFFFD")"},
        {"a\xff\xfe"
         "b",
         R"("a\uFFFD\uFFFDb")"},
        {"\xc0\x80", R"("\u0000")"},
        {std::string_view("ab\0cd", 5), R"("ab")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written_string(c.text), c.expected) << c.text;
    }
}

TEST(JsonWriter, Numbers) {
    std::unique_ptr<JsonWriter> writer = json_writer_new(false);
    json_writer_open_array(writer.get(), nullptr);
    // Doubles are written with 17 significant digits, enough to read back the same value, so 0.1
    // appears as 0.10000000000000001. Negative zero keeps its sign.
    for (const double value : {1.0, 0.1, 1e300, -0.0, double(INFINITY), double(NAN)}) {
        json_writer_put_double(writer.get(), nullptr, value);
    }
    // The two ends of the 64-bit ranges need separate calls: UINT64_MAX does not fit a signed
    // number, nor INT64_MIN an unsigned one.
    json_writer_put_uint64(writer.get(), nullptr, UINT64_MAX);
    json_writer_put_int64(writer.get(), nullptr, -1);
    json_writer_put_int64(writer.get(), nullptr, INT64_MIN);
    json_writer_close_array(writer.get());
    // Infinities and NaN are no JSON: they are written as null.
    EXPECT_EQ(json_writer_get(writer.get()),
              "[1, 0.10000000000000001, 1.0000000000000001e+300, -0, null, null, 18446744073709551615, -1, "
              "-9223372036854775808]");
    // Reading the text leaves the writer with its owner, so it is handed over for destruction
    // separately.
    json_writer_destroy(std::move(writer));
}

/// {"a": 1, "b": [true, null], "c": {}, "d": []}, written call by call.
std::string layout(bool pretty) {
    std::unique_ptr<JsonWriter> writer = json_writer_new(pretty);
    // This raw pointer serves all the calls below and must not be used once the writer has been
    // moved away.
    JsonWriter* w = writer.get();
    json_writer_open_object(w, nullptr);
    json_writer_put_int64(w, "a", 1);
    json_writer_open_array(w, "b");
    json_writer_put_bool(w, nullptr, true);
    // Array elements have no names, so the one given here must leave no mark in the output.
    json_writer_put_null(w, "ignored inside an array");
    json_writer_close_array(w);
    json_writer_open_object(w, "c");
    json_writer_close_object(w);
    json_writer_open_array(w, "d");
    json_writer_close_array(w);
    json_writer_close_object(w);
    return json_writer_get_destroy(std::move(writer));
}

TEST(JsonWriter, CompactAndPrettyLayout) {
    EXPECT_EQ(layout(false), R"({"a": 1, "b": [true, null], "c": {}, "d": []})");
    // In the pretty layout an empty container still puts its closing bracket on a new line,
    // indented like the line that opened it. The compact layout writes {} and [].
    EXPECT_EQ(layout(true), "{\n"
                            "    \"a\": 1,\n"
                            "    \"b\": [\n"
                            "        true,\n"
                            "        null\n"
                            "    ],\n"
                            "    \"c\": {\n"
                            "    },\n"
                            "    \"d\": [\n"
                            "    ]\n"
                            "}");
    std::unique_ptr<JsonWriter> empty = json_writer_new(true);
    json_writer_open_object(empty.get(), nullptr);
    json_writer_close_object(empty.get());
    EXPECT_EQ(json_writer_get(empty.get()), "{\n}");
}

TEST(JsonWriter, ValueTrees) {
    const Ref<ZDict> dict = zdict_create();
    zdict_put_value(dict.get(), "data", zdict_create());
    zdict_put_string(dict.get(), "event", "STOP");
    const Ref<ZDict> timestamp = zdict_create();
    zdict_put_integer(timestamp.get(), "seconds", 1);
    zdict_put_value(dict.get(), "timestamp", timestamp);
    const Ref<ZList> list = zlist_create();
    zlist_append_value(list.get(), znum_new_uint(UINT64_MAX));
    zlist_append_value(list.get(), znum_new_double(0.5));
    zlist_append_bool(list.get(), false);
    zlist_append_null(list.get());
    // The dictionary's own order, whatever the order of insertion.
    std::string expected = "{";
    // The expected text is built by walking the same dictionary. Once it is longer than the
    // opening brace, an entry has been added and the next one needs a comma before it.
    for (const ZDictEntry& entry : *dict) {
        expected += (expected.size() > 1 ? ", \"" : "\"") + entry.key + "\": ";
        expected += entry.key == "data" ? "{}" : entry.key == "event" ? "\"STOP\"" : "{\"seconds\": 1}";
    }
    EXPECT_EQ(zobject_to_json_string(dict.get()), expected + "}");
    EXPECT_EQ(zobject_to_json_string(list.get()), "[18446744073709551615, 0.5, false, null]");

    std::unique_ptr<JsonWriter> writer = json_writer_new(false);
    json_writer_open_object(writer.get(), nullptr);
    // The tree goes into an object that is already open, so it needs a member name and follows the
    // layout of that writer.
    zobject_to_json_writer(list.get(), writer.get(), "list");
    json_writer_close_object(writer.get());
    EXPECT_EQ(json_writer_get(writer.get()), R"({"list": [18446744073709551615, 0.5, false, null]})");
}

TEST(JsonWriter, MisuseTripsItsChecks) {
    // Each statement runs in a child process, so its abort does not end the test. The second
    // argument is a regular expression looked for in the child's error output, hence the escaped
    // parentheses. The three misuses are taking the text while an array is open, closing an object
    // as an array, and closing when nothing is open.
    EXPECT_DEATH(
        {
            std::unique_ptr<JsonWriter> writer = json_writer_new(false);
            json_writer_open_array(writer.get(), nullptr);
            json_writer_get(writer.get());
        },
        "!writer->container_is_array.size\\(\\)");
    EXPECT_DEATH(
        {
            std::unique_ptr<JsonWriter> writer = json_writer_new(false);
            json_writer_open_object(writer.get(), nullptr);
            json_writer_close_array(writer.get());
        },
        "== is_array");
    EXPECT_DEATH(json_writer_close_object(json_writer_new(false).get()), "depth");
}

}  // namespace
}  // namespace zova
