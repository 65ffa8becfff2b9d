// Objects that the user creates with -object or from the monitor. They live under "/objects" by their ids.

#pragma once

#include <string>
#include <string_view>

#include "base/zom/object.h"
#include "schema/zom_fwd.h"

namespace zova {

struct ObjectOptions;
struct ZovaOpts;
struct ZDict;

inline constexpr char TYPE_USER_CREATABLE[] = "user-creatable";

struct UserCreatableClass : InterfaceClass {
    /// Finishes the object once all its properties are set.
    void (*complete)(Object* obj, Error** errp) = nullptr;
    bool (*can_be_deleted)(Object* obj) = nullptr;
};

inline constexpr ClassCast<UserCreatableClass> USER_CREATABLE_CLASS{TYPE_USER_CREATABLE};
inline constexpr ClassOf<UserCreatableClass> USER_CREATABLE_GET_CLASS{TYPE_USER_CREATABLE};

bool user_creatable_complete(Object* obj, Error** errp);
bool user_creatable_deletable(Object* obj);

/// Sets each entry as a property. The values are typed if `from_json`, and otherwise text.
bool object_set_properties_from_keyval(Object* obj, ZDict* props, bool from_json, Error** errp);

/// Creates and completes an object from `props`, which `v` visits. With an id it becomes a child of "/objects".
Ref<Object> user_creatable_add_type(std::string_view type_name, const char* id, ZDict* props, Visitor* v, Error** errp);
bool user_creatable_add_zapi(const ObjectOptions& options, Error** errp);
/// The object type that a schema value creates: its own name, but for "authz-listfile", whose type is spelt
/// "authz-list-file".
const char* user_creatable_type_name(ObjectType zom_type);

/// Parses JSON or a key=value list. A request for help prints it, and returns false with no error.
bool user_creatable_parse_text(const char* text, ObjectOptions& options, Error** errp);
bool user_creatable_add_from_text(const char* text, Error** errp);

bool user_creatable_del(std::string_view id, Error** errp);
/// Releases all user objects, at exit.
void user_creatable_cleanup();

/// Prints help if `type_name` or `opts` asks for it, and tells whether it did.
bool user_creatable_print_help(const char* type_name, ZovaOpts* opts);
void user_creatable_print_types();
/// False where there is no such type.
bool user_creatable_print_type_properties(std::string_view type_name);

/// One line of help, without its end. `defval` may be null.
std::string object_property_help(std::string_view name, std::string_view type, ZObject* defval,
                                 std::string_view description);

}  // namespace zova
