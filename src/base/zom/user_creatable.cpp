// Creating and deleting the user's objects, and the help about them.

#include "base/zom/user_creatable.h"

#include <algorithm>

#include "base/options/config.h"
#include "base/options/keyval.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/util/scope_guard.h"
#include "base/util/strings.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zobject/json.h"
#include "schema/zom.h"

namespace zova {
namespace {

constexpr size_t HELP_COLUMN = 24;

const InterfaceRegistration<UserCreatableClass> user_creatable_type{TYPE_USER_CREATABLE};

bool object_set_properties_from_zdict(Object* obj, const ZDict* props, Visitor* v, Error** errp) {
    // An array's elements exist only once its length is set.
    std::vector<std::string> keys;
    for (const ZDictEntry& entry : *props) {
        keys.push_back(entry.key);
    }
    std::stable_partition(keys.begin(), keys.end(), [](const std::string& key) { return key.starts_with("len-"); });

    if (!visit_start_struct(v, nullptr, errp)) {
        return false;
    }
    ScopeGuard end([v] { visit_end_struct(v); });
    const auto set = [&](const std::string& key) { return object_property_set(obj, key, v, errp); };
    return std::all_of(keys.begin(), keys.end(), set) && visit_check_struct(v, errp);
}

ObjectClass* find_creatable_class(const std::string& type_name, Error** errp) {
    ObjectClass* klass = object_class_by_name(type_name);
    if (!klass) {
        error_set_msg(errp, "invalid object type: %s", type_name.c_str());
    } else if (!object_class_dynamic_cast(klass, TYPE_USER_CREATABLE)) {
        error_set_msg(errp, "object type '%s' isn't supported by object-add", type_name.c_str());
    } else if (object_class_is_abstract(klass)) {
        error_set_msg(errp, "object type '%s' is abstract", type_name.c_str());
    } else {
        return klass;
    }
    return nullptr;
}

/// Null, without an error, where the text asks for help.
VisitorPtr visit_option_text(const char* text, Error** errp) {
    if (text[0] == '{') {
        const Ref<ZObject> value = zobject_parse_json(text, errp);
        return value ? zobject_input_visitor_new(value.get()) : nullptr;
    }
    bool help = false;
    const Ref<ZDict> args = keyval_parse_new(text, "zom-type", &help, errp);
    if (args && help) {
        const char* type_name = zdict_get_string_opt(args.get(), "zom-type");
        if (!type_name || !user_creatable_print_type_properties(type_name)) {
            user_creatable_print_types();
        }
        return nullptr;
    }
    return args ? zobject_input_visitor_new_keyval(args.get()) : nullptr;
}

}  // namespace

bool user_creatable_complete(Object* obj, Error** errp) {
    ErrorGuard guard(errp);
    if (const auto complete = USER_CREATABLE_GET_CLASS(obj)->complete) {
        complete(obj, errp);
    }
    return !*errp;
}

bool user_creatable_deletable(Object* obj) {
    const auto* ucc = object_class_dynamic_cast<UserCreatableClass>(obj->klass, TYPE_USER_CREATABLE);
    return !ucc || !ucc->can_be_deleted || ucc->can_be_deleted(obj);
}

bool object_set_properties_from_keyval(Object* obj, ZDict* props, bool from_json, Error** errp) {
    const VisitorPtr v = from_json ? zobject_input_visitor_new(props) : zobject_input_visitor_new_keyval(props);
    return object_set_properties_from_zdict(obj, props, v.get(), errp);
}

Ref<Object> user_creatable_add_type(std::string_view type_name, const char* id, ZDict* props, Visitor* v,
                                    Error** errp) {
    ErrorGuard guard(errp);
    if (id && !id_wellformed(id)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "id", "an identifier");
        error_append_hint(errp, "Identifiers consist of letters, digits, '-', '.', '_', starting with a letter.\n");
        return nullptr;
    }
    ObjectClass* klass = find_creatable_class(std::string(type_name), errp);
    if (!klass) {
        return nullptr;
    }
    assert(props);
    auto obj = Ref<Object>::adopt(object_new_with_class(klass));
    if (!object_set_properties_from_zdict(obj.get(), props, v, errp) ||
        (id && !object_property_try_add_child(object_get_objects_root(), id, obj.get(), errp))) {
        return nullptr;
    }
    if (!user_creatable_complete(obj.get(), errp)) {
        object_unparent(obj.get());
        return nullptr;
    }
    return obj;
}

const char* user_creatable_type_name(ObjectType zom_type) {
    return zom_type == OBJECT_TYPE_AUTHZ_LISTFILE ? "authz-list-file" : zapi_enum_name(zom_type);
}

bool user_creatable_add_zapi(const ObjectOptions& options, Error** errp) {
    const Ref<ZDict> props = zobject_to<ZDict>(zapi_to_zobject(options));
    zobject_wipe_strings_when_freed(props.get());  // They may hold the data of a secret.
    zdict_remove(props.get(), "zom-type");
    zdict_remove(props.get(), "id");
    const VisitorPtr v = zobject_input_visitor_new(props.get());
    return bool(user_creatable_add_type(user_creatable_type_name(options.zom_type), options.id.c_str(), props.get(),
                                        v.get(), errp));
}

bool user_creatable_parse_text(const char* text, ObjectOptions& options, Error** errp) {
    const VisitorPtr v = visit_option_text(text, errp);
    return v && visit_type(v.get(), nullptr, &options, errp);
}

bool user_creatable_add_from_text(const char* text, Error** errp) {
    ObjectOptions options;
    const bool added = user_creatable_parse_text(text, options, errp) && user_creatable_add_zapi(options, errp);
    zapi_wipe_secrets(&options);
    return added;
}

bool user_creatable_del(std::string_view id, Error** errp) {
    const std::string name(id);
    Object* obj = object_resolve_path_component(object_get_objects_root(), name);
    if (!obj) {
        error_set_msg(errp, "object '%s' not found", name.c_str());
        return false;
    }
    if (!user_creatable_deletable(obj)) {
        error_set_msg(errp, "object '%s' is in use, can not be deleted", name.c_str());
        return false;
    }
    ZovaOptsGroup* group = zova_find_opts_group("object", nullptr);
    if (ZovaOpts* opts = group ? zova_opts_lookup_id(group, name.c_str()) : nullptr) {
        zova_opts_destroy(opts);
    }
    object_unparent(obj);
    return true;
}

void user_creatable_cleanup() { object_unparent(object_get_objects_root()); }

bool user_creatable_print_help(const char* type_name, ZovaOpts* opts) {
    if (is_help_option(type_name)) {
        user_creatable_print_types();
        return true;
    }
    return zova_opts_wants_help(opts) && user_creatable_print_type_properties(type_name);
}

void user_creatable_print_types() {
    print_fmt("List of user creatable objects:\n");
    for (const ObjectClass* klass : object_class_get_list_sorted(TYPE_USER_CREATABLE, false)) {
        print_fmt("  %s\n", object_class_get_name(klass));
    }
}

bool user_creatable_print_type_properties(std::string_view type_name) {
    ObjectClass* klass = object_class_by_name(type_name);
    if (!klass) {
        return false;
    }
    std::vector<std::string> lines;
    for (const ObjectProperty* prop : object_class_properties(klass)) {
        if (prop->set) {
            lines.push_back(object_property_help(prop->name, prop->type, prop->defval.get(), prop->description));
        }
    }
    std::sort(lines.begin(), lines.end());
    print_fmt(lines.empty() ? "There are no options for %s.\n" : "%s options:\n", object_class_get_name(klass));
    for (const std::string& line : lines) {
        print_fmt("%s\n", line.c_str());
    }
    return true;
}

std::string object_property_help(std::string_view name, std::string_view type, ZObject* defval,
                                 std::string_view description) {
    std::string line = string_printf("  %s=<%s>", std::string(name).c_str(), std::string(type).c_str());
    if (defval || !description.empty()) {
        line.resize(std::max(line.size(), HELP_COLUMN), ' ');
        line.append(" - ").append(description);
    }
    if (defval) {
        string_append_printf(line, " (default: %s)", zobject_to_json_string(defval).c_str());
    }
    return line;
}

}  // namespace zova
