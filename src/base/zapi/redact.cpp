// Which parts of which commands are secret.

#include "base/zapi/redact.h"

#include <algorithm>

#include "base/zobject/zdict.h"

namespace zova {
namespace {

// Produces versions of arguments, requests and human command lines with the secrets left out. A
// request has its arguments redacted by zmp_redact_arguments(), which in turn sends an embedded
// human command line through hmp_redact_line(). Removal is done on shallow copies, so the caller's
// dictionaries keep their members.
struct SecretArgument {
    std::string_view command;
    std::string_view member;
};

constexpr SecretArgument secret_arguments[] = {
    {"set_password", "password"},
    {"change-vnc-password", "password"},
    {"object-add", "data"},
};

/// A human command whose line is secret when it contains `marker`.
struct SecretLine {
    std::string_view command;
    std::string_view marker;
};

constexpr SecretLine secret_lines[] = {
    {"set_password", ""},
    {"change", "passw"},
    {"object_add", "data"},
    {"zom-set", "data"},
};

}  // namespace

Ref<ZDict> zmp_redact_arguments(std::string_view command, ZDict* args) {
    Ref<ZDict> shown = zdict_copy_shallow(args);
    for (const SecretArgument& secret : secret_arguments) {
        if (secret.command == command) {
            zdict_remove(shown.get(), secret.member);
        }
    }
    // Here the secret depends on another argument's value, which the table cannot express.
    if (command == "zom-set" && zdict_try_string(args, "property") == "data") {
        zdict_remove(shown.get(), "value");
    }
    if (const char* line = zdict_get_string_opt(args, "command-line"); line && command == "human-monitor-command") {
        zdict_put_string(shown.get(), "command-line", hmp_redact_line(line));
    }
    return zdict_is_equal(shown.get(), args) ? Ref(args) : shown;  // A copy can differ in order.
}

Ref<ZObject> zmp_redact_request(ZObject* request) {
    const ZDict* members = zobject_to<ZDict>(request);
    // Anything that is not a dictionary with arguments is returned as it came.
    if (!members || !zdict_get_dict(members, "arguments")) {
        return Ref(request);
    }
    const Ref<ZDict> shown = zdict_copy_shallow(members);
    for (const char* key : {"execute", "exec-oob"}) {
        if (const char* command = zdict_get_string_opt(members, key)) {
            // Taken from the copy, so a request with both keys gets the redactions of both
            // commands.
            ZDict* args = zdict_get_dict(shown.get(), "arguments");
            zdict_put_value(shown.get(), "arguments", zmp_redact_arguments(command, args));
        }
    }
    return shown;
}

std::string_view hmp_redact_line(std::string_view line) {
    // A blank line gives npos, which is cut to the line's length because substr() throws beyond
    // it.
    const size_t start = std::min(line.find_first_not_of(" \t\n\v\f\r"), line.size());
    const std::string_view command = line.substr(start, line.find_first_of(" \t\n\v\f\r/", start) - start);
    const bool is_secret = std::any_of(std::begin(secret_lines), std::end(secret_lines), [&](const SecretLine& secret) {
        // The marker may stand anywhere in the line: "change vnc password x" contains "passw" and
        // is cut to "change".
        return secret.command == command && line.find(secret.marker) != line.npos;
    });
    // Either result is a view into the caller's text, which must outlive it.
    return is_secret ? command : line;
}

}  // namespace zova
