// key=value texts into nested dictionaries and lists, as -blockdev, -machine and monitor arguments are written.

#include "base/options/keyval.h"

#include <gtest/gtest.h>

#include <string>

#include "base/util/error.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"

namespace zova {
namespace {

/// The dictionary as JSON, or the error's message after "error: ".
std::string parsed(const std::string& text, const char* implied_key = nullptr) {
    LocalError err;
    // With a null help pointer, a leading `help` is an error and not a flag.
    const Ref<ZDict> dict = keyval_parse_new(text, implied_key, nullptr, err.out());
    return dict ? zobject_to_json_string(dict.get()) : std::string("error: ") + err.message();
}

TEST(Keyval, TextsAndWhatTheyBecome) {
    // 128 characters are one too many for a name or a fragment of one; the case with `substr(1)`
    // shows that 127 still pass.
    const std::string long_name(128, 'a');
    struct Case {
        std::string text;
        const char* implied_key;
        std::string result;
    };
    // A doubled comma stands for one comma in the value: in `x,,y,,,b=2` the first two of the
    // three commas give `x,y,` and the third ends the item. The implied key serves only the first
    // item, so `virtio-blk` in second place needs its `=`. List indices compare as numbers, so
    // `l.00` replaces `l.0`, and they must run from 0 without a gap; the huge index is reported as
    // `l.1` missing. A key is either a plain value or a parent, in whichever order the two uses
    // come.
    for (const Case& c : {
             Case{"", nullptr, "{}"},
             Case{"a=1,", nullptr, R"({"a": "1"})"},
             Case{"a=1,a=2", nullptr, R"({"a": "2"})"},
             Case{"a=x,,y,,,b=2", nullptr, R"({"a": "x,y,", "b": "2"})"},
             Case{"b.c=2", nullptr, R"({"b": {"c": "2"}})"},
             Case{"virtio-blk,id=d0", "driver", R"({"driver": "virtio-blk", "id": "d0"})"},
             Case{"id=d0,virtio-blk", "driver", "error: Expected '=' after parameter 'virtio-blk'"},
             Case{"files.0.name=a,files.1.name=b", nullptr, R"({"files": [{"name": "a"}, {"name": "b"}]})"},
             Case{"l.0=a,l.00=b", nullptr, R"({"l": ["b"]})"},
             Case{"files.1.name=b", nullptr, "error: Parameter 'files.0' missing"},
             Case{"l.0=a,l.99999999999=b", nullptr, "error: Parameter 'l.1' missing"},
             Case{"files.0=a,files.x=b", nullptr, "error: Parameters 'files.*' used inconsistently"},
             Case{"a=1,a.b=2", nullptr, "error: Parameters 'a.*' used inconsistently"},
             Case{"a.b=2,a=1", nullptr, "error: Parameters 'a.*' used inconsistently"},
             Case{"a", nullptr, "error: Expected '=' after parameter 'a'"},
             Case{"=1", nullptr, "error: Invalid parameter ''"},
             Case{",a=1", nullptr, "error: Invalid parameter ''"},
             Case{"1a=1", nullptr, "error: Invalid parameter '1a'"},
             Case{"a..b=1", nullptr, "error: Invalid parameter 'a..b'"},
             Case{"a.1x=1", nullptr, "error: Invalid parameter 'a.1x'"},
             Case{"help,a=1", nullptr, "error: Help is not available for this option"},
             Case{long_name + "=1", nullptr, "error: Parameter '" + long_name + "' is too long"},
             Case{"x." + long_name + "=1", nullptr, "error: Parameter fragment '" + long_name + "' is too long"},
             Case{long_name.substr(1) + "=1", nullptr, R"({")" + long_name.substr(1) + R"(": "1"})"},
         }) {
        EXPECT_EQ(parsed(c.text, c.implied_key), c.result) << c.text;
    }
}

// With a help pointer given, `help` or `?` in first place sets the flag and does not become the
// value of `driver`; the items after it are still parsed.
TEST(Keyval, HelpIsAFlagWhereTheCallerAsksForIt) {
    for (const char* text : {"help,a=1", "?,a=1"}) {
        bool help = false;
        LocalError err;
        const Ref<ZDict> dict = keyval_parse_new(text, "driver", &help, err.out());
        ASSERT_TRUE(dict) << err.message();
        EXPECT_TRUE(help) << text;
        EXPECT_STREQ(zdict_get_string_opt(dict.get(), "a"), "1");
    }
    // Starts out true to show that the parser clears the flag itself, and that `helpx` does not
    // count as `help`.
    bool help = true;
    EXPECT_TRUE(keyval_parse_new("helpx=1", nullptr, &help, nullptr));
    EXPECT_FALSE(help);
}

TEST(Keyval, MergingAddsListsAndRefusesAChangeOfKind) {
    // The fixed texts must parse; error_abort ends the program if one does not.
    const Ref<ZDict> dest = keyval_parse_new("m.a=1,l.0=x", nullptr, nullptr, &error_abort);
    LocalError err;
    // The temporary Ref lives until the whole expression ends, so the pointer from get() stays
    // valid during the merge. Dictionaries are joined key by key, while list elements are
    // appended: `l.0=y` lands behind `x` as `l.1`.
    EXPECT_TRUE(
        keyval_merge(dest.get(), keyval_parse_new("l.0=y,m.b=2", nullptr, nullptr, &error_abort).get(), err.out()));
    EXPECT_EQ(
        zobject_to_json_string(dest.get()),
        zobject_to_json_string(keyval_parse_new("m.a=1,m.b=2,l.0=x,l.1=y", nullptr, nullptr, &error_abort).get()));
    // `m.a` already holds the string "1", so it cannot become the dictionary that `m.a.c` needs.
    EXPECT_FALSE(
        keyval_merge(dest.get(), keyval_parse_new("m.a.c=3", nullptr, nullptr, &error_abort).get(), err.out()));
    EXPECT_STREQ(err.message(), "Parameter 'm.a' used inconsistently");
}

}  // namespace
}  // namespace zova
