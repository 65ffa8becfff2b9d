// name=value option texts into the sets of a group, with their ids, conversions and messages.

#include "base/options/opts.h"

#include <gtest/gtest.h>

#include <string>

#include "base/util/error.h"

namespace zova {
namespace {

// Parses option texts into the sets of two groups that share these descriptors, and reads the
// values back by type. One group makes a new set for each text that parses and takes ids; the
// other merges its texts into a single set and refuses ids. Failed texts are checked both for
// their message and for the number of sets left in the group.
constexpr ZovaOptDesc params[] = {
    {"a", ZOVA_OPT_STR}, {"type", ZOVA_OPT_STR}, {"n", ZOVA_OPT_NUMBER}, {"s", ZOVA_OPT_SIZE}, {"f", ZOVA_OPT_BOOL},
};

class OptionLists : public testing::Test {
protected:
    ~OptionLists() override {
        zova_opts_group_clear(&group_);
        zova_opts_group_clear(&merged_);
    }

    // Clears the last error first, so that the message belongs to this call. With permit_abbrev, a
    // bare first word becomes the value of the group's implied option, as `user` does for `type`.
    ZovaOpts* parse(ZovaOptsGroup* group, const char* text, bool permit_abbrev = false) {
        err_.reset();
        return zova_opts_parse_text(group, text, permit_abbrev, err_.out());
    }

    ZovaOptsGroup group_{.name = "test", .implied_opt_name = "type", .desc = params};
    ZovaOptsGroup merged_{.name = "merged", .merge_lists = true, .desc = params};
    LocalError err_;
};

TEST_F(OptionLists, ItemsBecomeOptions) {
    // The doubled comma yields one comma, `nof` switches `f` off and the trailing comma adds
    // nothing. The defaults passed below differ from the expected values, so a missing option
    // would show.
    ZovaOpts* opts = parse(&group_, "a=1,,2,n=0x10,s=1G,nof,");
    ASSERT_TRUE(opts) << err_.message();
    EXPECT_STREQ(zova_opt_value(opts, "a"), "1,2");
    EXPECT_EQ(zova_opt_number_value(opts, "n", 0), 16u);
    EXPECT_EQ(zova_opt_size_value(opts, "s", 0), 1073741824u);
    EXPECT_FALSE(zova_opt_bool_value(opts, "f", true));

    opts = parse(&group_, "user,id=disk0,a=", true);
    ASSERT_TRUE(opts) << err_.message();
    EXPECT_STREQ(zova_opt_value(opts, "type"), "user");
    EXPECT_STREQ(zova_opts_get_id(opts), "disk0");
    EXPECT_STREQ(zova_opt_value(opts, "a"), "");

    opts = parse(&group_, "n=1,n=2");
    // The later `n` wins, and taking it removes the earlier one too, so nothing is found
    // afterwards.
    EXPECT_EQ(zova_opt_take_number(opts, "n", 0), 2u);
    EXPECT_FALSE(zova_opt_find(opts, "n"));
}

TEST_F(OptionLists, AFailedTextLeavesNoSet) {
    // This set stays for the whole test: it provokes the duplicate id, and it is the one set
    // counted after each failure.
    ASSERT_TRUE(parse(&group_, "id=disk0"));
    struct Case {
        const char* text;
        const char* message;
    };
    // 18446744073709551616 is 2^64, one more than 64 bits hold, and `16E` is 16 * 2^60, the same
    // number.
    for (const Case& c : {
             Case{"id=1x", "Parameter 'id' expects an identifier"},
             Case{"id=disk0", "Duplicate ID 'disk0' for test"},
             Case{"a=1,zz=1", "Invalid parameter 'zz'"},
             Case{"n=18446744073709551616", "Value '18446744073709551616' is too large for parameter 'n'"},
             Case{"n=", "Parameter 'n' expects a number"},
             Case{"s=2x", "Parameter 's' expects a non-negative number below 2^64"},
             Case{"s=16E", "Value '16E' is out of range for parameter 's'"},
         }) {
        EXPECT_FALSE(parse(&group_, c.text)) << c.text;
        EXPECT_STREQ(err_.message(), c.message) << c.text;
        EXPECT_EQ(group_.sets.size(), 1u) << c.text;
    }
}

TEST_F(OptionLists, AMergingGroupHasOneSetWithoutId) {
    EXPECT_FALSE(parse(&merged_, "id=x"));
    EXPECT_STREQ(err_.message(), "Invalid parameter 'id'");
    ZovaOpts* first = parse(&merged_, "a=1");
    EXPECT_EQ(parse(&merged_, "n=2"), first);
    EXPECT_FALSE(parse(&merged_, "zz=1"));
    // The failed text leaves the shared set in place with its earlier values, since it is not a
    // set of its own.
    EXPECT_EQ(merged_.sets.size(), 1u);
    EXPECT_STREQ(zova_opt_value(first, "a"), "1");
}

}  // namespace
}  // namespace zova
