// Values read from and written to text: one string, option sets, and key=value or JSON trees.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/options/keyval.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/zapi/opts_visitor.h"
#include "base/zapi/string_visitor.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/json.h"

namespace zova {
namespace {

/// The value that `v` reads under `name` at its top, or the message of its error.
template <class T>
std::string read_text(Visitor* v, const char* name, T* value) {
    // An empty result stands for success, so one string comparison covers both outcomes. The value
    // is not reset here: what a failed read leaves in it stays visible to the test.
    LocalError err;
    return visit_type(v, name, value, err.out()) ? "" : err.message();
}

template <class T>
std::string read_string(const char* text, T* value) {
    // The temporary visitor lives until the end of the full expression, so the raw pointer stays
    // valid for the whole of read_text, which returns its message as a string of its own.
    return read_text(string_input_visitor_new(text).get(), "x", value);
}

TEST(StringInput, ScalarsTakeTheWholeText) {
    struct Case {
        const char* text;
        int64_t i64;
        uint64_t u64;
        const char* i64_error;
        const char* u64_error;
    };
    // The limits are met from both sides. 9223372036854775808 is 2^63, one past the largest int64,
    // and 18446744073709551616 is 2^64, one past the largest uint64. A negative number read as
    // unsigned wraps, so "-1" gives UINT64_MAX. A number followed by other text is refused whole:
    // "1e3" does not give 1.
    const Case cases[] = {
        {"0x10", 16, 16, "", ""},
        {"-1", -1, UINT64_MAX, "", ""},
        {"-0", 0, 0, "", ""},
        {"9223372036854775808", 0, 9223372036854775808u, "Parameter 'x' expects int64", ""},
        {"18446744073709551616", 0, 0, "Parameter 'x' expects int64", "Parameter 'x' expects uint64"},
        {"0x", 0, 0, "Parameter 'x' expects int64", "Parameter 'x' expects uint64"},
        {"1e3", 0, 0, "Parameter 'x' expects int64", "Parameter 'x' expects uint64"},
        {"", 0, 0, "Parameter 'x' expects int64", "Parameter 'x' expects uint64"},
    };
    for (const Case& c : cases) {
        // Both start at 0, which is also the value expected beside an error, so digits left behind
        // by a refused read would show.
        int64_t i64 = 0;
        uint64_t u64 = 0;
        EXPECT_EQ(read_string(c.text, &i64), c.i64_error) << c.text;
        EXPECT_EQ(read_string(c.text, &u64), c.u64_error) << c.text;
        EXPECT_EQ(i64, c.i64) << c.text;
        EXPECT_EQ(u64, c.u64) << c.text;
    }
    // 256 is one more than a uint8_t holds. Starting at 7 tells an untouched variable from one
    // that got the truncated value, 0.
    uint8_t narrow = 7;
    EXPECT_EQ(read_string("256", &narrow), "Parameter 'x' expects uint8_t");
    EXPECT_EQ(narrow, 7);
    uint64_t size = 0;
    LocalError err;
    // The size reader is called by name because visit_type reads a uint64_t as a plain number,
    // without suffixes. 16E is 16 * 2^60 = 2^64, one past the largest uint64.
    EXPECT_FALSE(visit_type_size(string_input_visitor_new("16E").get(), "s", &size, err.out()));
    EXPECT_STREQ(err.message(), "Value '16E' is out of range for parameter 's'");
}

TEST(StringInput, ListsOfValuesAndRanges) {
    struct Case {
        const char* text;
        size_t count;  ///< Elements read, also before an error.
        const char* error;
    };
    // Ranges include both ends: "1-3,5" gives 1, 2, 3 and 5. One range may hold 65536 values, so
    // "0-65536" is one too long. The element being read when an error occurs is already in the
    // list, hence a count of 1 for "5-3" and of 2 for "1,,2". Elements have no name of their own,
    // so the messages say 'null' rather than 'x'. The range that ends at UINT64_MAX would never
    // finish if its end were tested after a wrapping increment.
    const Case cases[] = {
        {"1-3,5", 4, ""},
        {"0x10-0x12", 3, ""},
        {"1,", 1, ""},
        {"", 0, ""},
        {"0-65535", 65536, ""},
        {"0-65536", 1, "Parameter 'null' expects list of uint64 values or ranges"},
        {"5-3", 1, "Parameter 'null' expects list of uint64 values or ranges"},
        {"1,,2", 2, "Parameter 'null' expects list of uint64 values or ranges"},
        {"18446744073709551614-18446744073709551615", 2, ""},
        {"0-18446744073709551615", 1, "Parameter 'null' expects list of uint64 values or ranges"},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> values;
        EXPECT_EQ(read_string(c.text, &values), c.error) << c.text;
        EXPECT_EQ(values.size(), c.count) << c.text;
    }
    std::vector<int64_t> signed_values;
    // The first minus is a sign and the second separates the ends, so this is the range from -2 to
    // 1.
    EXPECT_EQ(read_string("-2-1", &signed_values), "");
    EXPECT_EQ(signed_values, (std::vector<int64_t>{-2, -1, 0, 1}));
}

template <class T>
std::string write_string(bool human, T value) {
    // The visitor is given the address of this string, so the string is declared first and
    // outlives it. The result is taken only after visit_complete. No error is collected: a failed
    // write shows up as the wrong text.
    std::string text;
    const VisitorPtr v = string_output_visitor_new(human, &text);
    visit_type(v.get(), nullptr, &value, nullptr);
    visit_complete(v.get());
    return text;
}

TEST(StringOutput, RunsFoldIntoRanges) {
    // The values are sorted before runs are folded: 3, 1, 2, 7 becomes 1, 2, 3, 7 and then
    // "1-3,7". Human output repeats the numbers in hexadecimal within parentheses.
    EXPECT_EQ(write_string(false, std::vector<int64_t>{3, 1, 2, 7}), "1-3,7");
    EXPECT_EQ(write_string(true, std::vector<int64_t>{1, 2, 3, 5}), "1-3,5 (0x1-0x3,0x5)");
    EXPECT_EQ(write_string(true, int64_t(42)), "42 (0x2a)");
    // The order is that of unsigned numbers, and the large values must not come out as -2 and -1.
    EXPECT_EQ(write_string(false, std::vector<uint64_t>{UINT64_MAX, UINT64_MAX - 1}),
              "18446744073709551614-18446744073709551615");
    EXPECT_EQ(write_string(true, std::string("a")), "\"a\"");
    // What is written reads back as the same values.
    std::vector<int64_t> values;
    EXPECT_EQ(read_string(write_string(false, std::vector<int64_t>{-3, -2, -1, 0, 5}).c_str(), &values), "");
    EXPECT_EQ(values, (std::vector<int64_t>{-3, -2, -1, 0, 5}));
}

/// Reads member `x` of the set that `text` gives in a group that accepts anything.
template <class T>
std::string read_opts(const char* text, T* value) {
    ZovaOptsGroup group{.name = "probe"};
    // Text that does not parse aborts the test, so a returned message can come only from the
    // visitor.
    const UniqueOpts opts(zova_opts_parse_text(&group, text, false, &error_abort));
    const VisitorPtr v = opts_visitor_new(opts.get());
    LocalError err;
    bool ok = visit_start_struct(v.get(), nullptr, err.out());
    // The check comes after the member is read, since it reports the options that nobody has asked
    // for, such as `y` in "x=1,y=2".
    ok = ok && visit_type(v.get(), "x", value, err.out()) && visit_check_struct(v.get(), err.out());
    visit_end_struct(v.get());
    return ok ? "" : err.message();
}

TEST(OptsVisitor, RepeatedOptionsAndRangesMakeLists) {
    struct Case {
        const char* text;
        size_t count;
        const char* error;
    };
    // Each repetition of `x` adds to the list: 0-3 gives four values and 6 the fifth. Unlike the
    // scalars of the string visitor, "-1" is refused here for an unsigned type instead of
    // wrapping. In the last case the list itself is read, and the error comes from the check that
    // follows.
    const Case cases[] = {
        {"x=0-3,x=6", 5, ""},
        {"x=0-65535", 65536, ""},
        {"x=0-65536", 1, "Parameter 'x' expects a uint64 value or range"},
        {"x=3-0", 1, "Parameter 'x' expects a uint64 value or range"},
        {"x=-1", 1, "Parameter 'x' expects a uint64 value or range"},
        {"x=18446744073709551614-18446744073709551615", 2, ""},
        {"x=1,y=2", 1, "Invalid parameter 'y'"},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> values;
        EXPECT_EQ(read_opts(c.text, &values), c.error) << c.text;
        EXPECT_EQ(values.size(), c.count) << c.text;
    }
    std::vector<int64_t> signed_values;
    EXPECT_EQ(read_opts("x=-2-1", &signed_values), "");
    EXPECT_EQ(signed_values, (std::vector<int64_t>{-2, -1, 0, 1}));

    uint64_t scalar = 0;
    // A range is accepted only where a list is read. When a scalar is repeated, the last one wins:
    // 0x10 is 16.
    EXPECT_EQ(read_opts("x=5-7", &scalar), "Parameter 'x' expects a uint64 value");
    EXPECT_EQ(read_opts("x=1,x=0x10", &scalar), "");
    EXPECT_EQ(scalar, 16u);
}

/// Reads member `x` of a tree.
template <class T>
std::string read_tree(const VisitorPtr& v, T* value) {
    LocalError err;
    bool ok = visit_start_struct(v.get(), nullptr, err.out());
    ok = ok && visit_type(v.get(), "x", value, err.out()) && visit_check_struct(v.get(), err.out());
    visit_end_struct(v.get());
    return ok ? "" : err.message();
}

template <class T>
std::string read_keyval(const char* text, T* value) {
    // The tree is held here until the read is over. Its leaves are text, which the keyval visitor
    // converts to the type asked for.
    const Ref<ZDict> root = keyval_parse_new(text, nullptr, nullptr, &error_abort);
    return read_tree(zobject_input_visitor_new_keyval(root.get()), value);
}

template <class T>
std::string read_json(const char* text, T* value) {
    const Ref<ZObject> root = zobject_parse_json(text, &error_abort);
    return read_tree(zobject_input_visitor_new(root.get()), value);
}

TEST(TreeInput, NumbersAreCheckedForTheirType) {
    uint64_t u64 = 0;
    int64_t i64 = 0;
    // An integer of -1 wraps to UINT64_MAX for an unsigned member, while a fraction or 2^64 is
    // refused.
    EXPECT_EQ(read_json(R"({"x": -1})", &u64), "");
    EXPECT_EQ(u64, UINT64_MAX);
    EXPECT_EQ(read_json(R"({"x": 1.5})", &u64), "Parameter 'x' expects uint64");
    EXPECT_EQ(read_json(R"({"x": 18446744073709551616})", &u64), "Parameter 'x' expects uint64");
    EXPECT_EQ(read_json(R"({"x": 9223372036854775808})", &i64), "Invalid parameter type for 'x', expected: integer");
    // In a JSON tree a string is no number, even if it holds digits; the keyval reads below do
    // take their numbers from text.
    EXPECT_EQ(read_json(R"({"x": "5"})", &i64), "Invalid parameter type for 'x', expected: integer");
    EXPECT_EQ(read_keyval("x=0x10", &i64), "");
    EXPECT_EQ(i64, 16);
    EXPECT_EQ(read_keyval("x=1e3", &i64), "Parameter 'x' expects integer");
    EXPECT_EQ(read_keyval("x=16E", &u64), "Parameter 'x' expects integer");
    // The dotted key makes `x` a dictionary, so the message speaks of the parameters below it.
    EXPECT_EQ(read_keyval("x.y=1", &i64), "Parameters 'x.*' are unexpected");
    uint64_t size = 0;
    const Ref<ZDict> root = keyval_parse_new("x=16E", nullptr, nullptr, &error_abort);
    const VisitorPtr v = zobject_input_visitor_new_keyval(root.get());
    LocalError err;
    // Opening the struct aborts on failure, so `err` can hold only the error of the size.
    ASSERT_TRUE(visit_start_struct(v.get(), nullptr, &error_abort));
    EXPECT_FALSE(visit_type_size(v.get(), "x", &size, err.out()));
    visit_end_struct(v.get());
    EXPECT_STREQ(err.message(), "Parameter 'x' expects size");
}

}  // namespace
}  // namespace zova
