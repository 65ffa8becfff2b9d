// The authorization objects.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/util/error.h"
#include "host/authz/authz.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/support/temp_folder.h"

namespace zova {
namespace {

// Checks that a list answers with the policy of its first matching rule and otherwise with its
// own, that a simple object allows one exact identity, and that a list kept in a file follows that
// file. Permissions are asked for by object id, which is why a test unparents its objects at the
// end. The file case runs the main loop until a change has been picked up.
TEST(AuthZ, ListRulesAndPolicy) {
    ZAuthZList* list = zauthz_list_new("l", ZAUTHZ_LIST_POLICY_DENY, &error_abort);
    EXPECT_FALSE(zauthz_is_allowed_by_id("l", "anyone", &error_abort));
    // Bob's deny has to come before the glob, which matches him too and would allow him if it
    // stood first. Matching heeds case, so O=ACME meets no rule and gets the list's deny.
    zauthz_list_append_rule(list, "CN=bob,O=acme", ZAUTHZ_LIST_POLICY_DENY, ZAUTHZ_LIST_FORMAT_EXACT, nullptr);
    zauthz_list_append_rule(list, "CN=*,O=acme", ZAUTHZ_LIST_POLICY_ALLOW, ZAUTHZ_LIST_FORMAT_GLOB, nullptr);
    EXPECT_FALSE(zauthz_is_allowed_by_id("l", "CN=bob,O=acme", &error_abort));
    EXPECT_TRUE(zauthz_is_allowed_by_id("l", "CN=alice,O=acme", &error_abort));
    EXPECT_FALSE(zauthz_is_allowed_by_id("l", "CN=alice,O=ACME", &error_abort));
    EXPECT_EQ(zauthz_list_insert_rule(list, "x", ZAUTHZ_LIST_POLICY_ALLOW, ZAUTHZ_LIST_FORMAT_EXACT, 1, nullptr), 1u);
    EXPECT_EQ(list->rules[1].match, "x");
    EXPECT_EQ(zauthz_list_delete_rule(list, "absent"), -1);
    EXPECT_EQ(zauthz_list_delete_rule(list, "x"), 1);

    auto* simple = zauthz_simple_new("s", "alice", &error_abort);
    EXPECT_TRUE(zauthz_is_allowed_by_id("s", "alice", &error_abort));
    EXPECT_FALSE(zauthz_is_allowed_by_id("s", "alic", &error_abort));
    LocalError err;
    EXPECT_FALSE(zauthz_is_allowed_by_id("nope", "alice", err.out()));
    EXPECT_STREQ(err.message(), "Cannot find ZAuthZ object ID nope");
    err.reset();
    EXPECT_FALSE(object_new_with_props(TYPE_ZAUTHZ_SIMPLE, object_get_objects_root(), "s2", {}, err.out()));
    EXPECT_STREQ(err.message(), "The 'identity' property must be set");
    // Their ids are the process's, which a later case, or this one run again, takes anew.
    object_unparent(simple);
    object_unparent(list);
}

class AuthZFileTest : public MainLoopTest {
protected:
    TempFolder dir{"zova-authz"};
    std::string path = dir.path() + "/acl.json";

    // The stream is a temporary, closed at the end of its statement, so the rename puts a complete
    // file in place and a reload cannot read half of one.
    void write(const std::string& text) {
        const std::string tmp = path + ".new";
        std::ofstream(tmp) << text;
        rename(tmp.c_str(), path.c_str());
    }
};

TEST_F(AuthZFileTest, ReloadsWhenTheFileChanges) {
    write(R"({"policy": "deny", "rules": [{"match": "fred", "policy": "allow", "format": "exact"}]})");
    ZAuthZListFile* file = zauthz_list_file_new("f", path.c_str(), true, &error_abort);
    ASSERT_TRUE(file);
    EXPECT_TRUE(zauthz_is_allowed_by_id("f", "fred", &error_abort));
    write("{not json");
    // Text that does not parse leaves the object without a list, and then even fred is denied.
    run_until([&] { return file->list == nullptr; });
    EXPECT_FALSE(zauthz_is_allowed_by_id("f", "fred", &error_abort));
    write(R"({"policy": "allow"})");
    run_until([&] { return file->list != nullptr; });
    EXPECT_TRUE(zauthz_is_allowed_by_id("f", "anyone", &error_abort));

    write("[1, 2]");
    LocalError err;
    EXPECT_FALSE(zauthz_list_file_new("g", path.c_str(), false, err.out()));
    EXPECT_EQ(err.message(), "File '" + path + "' must contain a JSON object");
    object_unparent(file);
}

}  // namespace
}  // namespace zova
