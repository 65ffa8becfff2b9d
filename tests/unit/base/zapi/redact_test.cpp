// What the command traces may show: passwords and the data of secrets are left out, in the arguments, in whole
// requests and in human monitor lines, also where a human line travels inside a ZMP command.

#include "base/zapi/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "base/util/error.h"
#include "base/zobject/json.h"
#include "base/zobject/zdict.h"

namespace zova {
namespace {

// Requests and lines that carry the marker PW as their secret are redacted and compared with what
// may be shown. Arguments, whole requests and human monitor lines each have their own entry point,
// and the cases overlap so that the same commands pass through more than one of them. Harmless
// neighbours of the secret commands are included to show that they stay readable.
std::string json(const ZObject* value) { return zobject_to_json_string(value); }

// A mistake in a test's own JSON aborts at once instead of passing for a result.
Ref<ZObject> parse(const char* text) { return zobject_parse_json(text, &error_abort); }

// The parsed value is a temporary that lives until the end of this expression, so the dictionary
// still exists when the new reference is made.
Ref<ZDict> parse_dict(const char* text) { return Ref(zobject_to<ZDict>(parse(text).get())); }

TEST(Redact, SecretArgumentsAreLeftOut) {
    struct Case {
        const char* command;
        const char* args;
        const char* shown;
    };
    // For zom-set the property decides: the value of data is dropped, while that of format is
    // shown. A human line is cut down to its command word instead, and leading spaces don't hide
    // that word.
    for (const Case& c : {
             Case{"set_password", R"({"protocol": "vnc", "password": "PW"})", R"({"protocol": "vnc"})"},
             Case{"change-vnc-password", R"({"password": "PW"})", "{}"},
             Case{"object-add", R"({"zom-type": "secret", "id": "s", "data": "PW"})",
                  R"({"zom-type": "secret", "id": "s"})"},
             Case{"zom-set", R"({"path": "/objects/s", "property": "data", "value": "PW"})",
                  R"({"path": "/objects/s", "property": "data"})"},
             Case{"zom-set", R"({"path": "/objects/s", "property": "format", "value": "raw"})",
                  R"({"path": "/objects/s", "property": "format", "value": "raw"})"},
             Case{"human-monitor-command", R"({"command-line": "set_password vnc PW"})",
                  R"({"command-line": "set_password"})"},
             Case{"human-monitor-command", R"({"command-line": "  zom-set /objects/s data PW"})",
                  R"({"command-line": "zom-set"})"},
             Case{"human-monitor-command", R"({"command-line": "info status"})", R"({"command-line": "info status"})"},
         }) {
        const Ref<ZDict> args = parse_dict(c.args);
        const Ref<ZDict> shown = zmp_redact_arguments(c.command, args.get());
        EXPECT_TRUE(zdict_is_equal(shown.get(), parse_dict(c.shown).get()))
            << c.command << " " << c.args << " showed " << json(shown.get());
        // What is traced never holds the secret.
        EXPECT_EQ(json(shown.get()).find("PW"), std::string::npos) << c.command << " " << c.args;
    }
}

TEST(Redact, WholeRequestsAndHumanLines) {
    // The command may be named by execute or by exec-oob, and both forms must be recognised. Only
    // the absence of the marker is checked here, since the exact arguments are compared above.
    for (const char* request : {
             R"({"execute": "human-monitor-command", "arguments": {"command-line": "set_password vnc PW"}})",
             R"({"exec-oob": "zom-set", "arguments": {"path": "/objects/s", "property": "data", "value": "PW"}})",
             R"({"execute": "object-add", "arguments": {"zom-type": "secret", "id": "s", "data": "PW"}, "id": 1})",
         }) {
        const Ref<ZObject> shown = zmp_redact_request(parse(request).get());
        EXPECT_EQ(json(shown.get()).find("PW"), std::string::npos) << request << " showed " << json(shown.get());
    }
    struct Line {
        const char* line;
        const char* shown;
    };
    // The command word alone doesn't settle it. Changing the vnc password is cut to the first
    // word, while changing a disk image is shown whole, and zom-set likewise depends on the
    // property that it names.
    for (const Line& c : {
             Line{"set_password vnc PW", "set_password"},
             Line{"change vnc password PW", "change"},
             Line{"change ide0 /images/disk.img", "change ide0 /images/disk.img"},
             Line{"object_add secret,id=s,data=PW", "object_add"},
             Line{"zom-set /objects/s data PW", "zom-set"},
             Line{"zom-set /machine/unattached/device[0] realized on",
                  "zom-set /machine/unattached/device[0] realized on"},
         }) {
        EXPECT_EQ(hmp_redact_line(c.line), c.shown) << c.line;
    }
}

}  // namespace
}  // namespace zova
