// Authorization objects: is this identity (a user name, a distinguished name, a client address) allowed?
// "authz-simple" allows one identity, "authz-list" walks ordered allow and deny rules, and "authz-list-file"
// loads such a list from a JSON file and reloads it when the file changes. Main loop thread only.

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/async/file_monitor.h"
#include "base/zom/object.h"
#include "schema/authz.h"

namespace zova {

struct Error;

inline constexpr char TYPE_ZAUTHZ[] = "authz";
inline constexpr char TYPE_ZAUTHZ_LIST[] = "authz-list";
inline constexpr char TYPE_ZAUTHZ_LIST_FILE[] = "authz-list-file";
inline constexpr char TYPE_ZAUTHZ_SIMPLE[] = "authz-simple";

struct ZAuthZ : Object {};

struct ZAuthZClass : ObjectClass {
    bool (*is_allowed)(ZAuthZ* authz, const char* identity, Error** errp) = nullptr;
};

struct ZAuthZList : ZAuthZ {
    ZAuthZListPolicy policy = ZAUTHZ_LIST_POLICY_DENY;
    std::vector<ZAuthZListRule> rules;
};

struct ZAuthZListFile : ZAuthZ {
    ZAuthZList* list = nullptr;  ///< Referenced; null while the last load failed.
    std::string filename;
    bool refresh = true;
    ZovaFileMonitorPtr file_monitor;
    int64_t file_watch = -1;
};

struct ZAuthZSimple : ZAuthZ {
    std::optional<std::string> identity;
};

inline constexpr ObjectCast<ZAuthZ> ZAUTHZ{TYPE_ZAUTHZ};
inline constexpr ClassCast<ZAuthZClass> ZAUTHZ_CLASS{TYPE_ZAUTHZ};
inline constexpr ClassOf<ZAuthZClass> ZAUTHZ_GET_CLASS{TYPE_ZAUTHZ};
inline constexpr ObjectCast<ZAuthZList> ZAUTHZ_LIST{TYPE_ZAUTHZ_LIST};

bool zauthz_is_allowed(ZAuthZ* authz, const char* identity, Error** errp);
bool zauthz_is_allowed_by_id(const char* authzid, const char* identity, Error** errp);

ZAuthZList* zauthz_list_new(const char* id, ZAuthZListPolicy policy, Error** errp);
size_t zauthz_list_append_rule(ZAuthZList* auth, const char* match, ZAuthZListPolicy policy, ZAuthZListFormat format,
                               Error** errp);
size_t zauthz_list_insert_rule(ZAuthZList* auth, const char* match, ZAuthZListPolicy policy, ZAuthZListFormat format,
                               size_t index, Error** errp);
/// The position that the rule had, or -1.
ssize_t zauthz_list_delete_rule(ZAuthZList* auth, const char* match);
ZAuthZListFile* zauthz_list_file_new(const char* id, const char* filename, bool refresh, Error** errp);
ZAuthZSimple* zauthz_simple_new(const char* id, const char* identity, Error** errp);

}  // namespace zova
