// The human monitor's commands that look into the object model: zom-list, zom-get, zom-set and info zom-tree.

#include <algorithm>
#include <cstring>

#include "base/hmp/hmp.h"
#include "base/util/error.h"
#include "base/zobject/json.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "machine/device/device.h"
#include "schema/zom.h"

namespace zova {
namespace {

// Each command takes its arguments from the dictionary, works through the object model or the
// machine protocol's zom functions, and prints to the monitor. Failures gather in a local error
// that hmp_report_error shows; its result tells whether there was one, and so whether a value may
// be printed. Only the tree command prints its own messages instead. Without a path, zom-list
// prints just the root.
void hmp_zom_list(Monitor* mon, const ZDict* args) {
    const char* path = zdict_get_string_opt(args, "path");
    if (!path) {
        monitor_print_fmt(mon, "/\n");
        return;
    }
    Error* err = nullptr;
    const std::vector<ObjectPropertyInfo> list = zmp_zom_list(path, &err);
    if (!hmp_report_error(mon, err)) {
        for (const ObjectPropertyInfo& info : list) {
            monitor_print_fmt(mon, "%s (%s)\n", info.name.c_str(), info.type.c_str());
        }
    }
}

void hmp_zom_set(Monitor* mon, const ZDict* args) {
    const char* path = zdict_get_string(args, "path");
    const char* property = zdict_get_string(args, "property");
    const char* value = zdict_get_string(args, "value");
    Error* err = nullptr;
    // JSON gives a value with a type of its own, which is set as it is; without the flag, the
    // property itself interprets the text.
    if (zdict_get_bool_or(args, "json", false)) {
        const Ref<ZObject> parsed = zobject_parse_json(value, &err);
        // Text that does not parse has already filled `err`, so the set is skipped and the parse
        // error is the one reported.
        if (parsed) {
            zmp_zom_set(path, property, parsed, &err);
        }
    } else if (Object* obj = object_resolve_path(path)) {
        object_property_parse(obj, property, value, &err);
    } else {
        error_set_with_class(&err, ErrorClass::DeviceNotFound, "Device '%s' not found", path);
    }
    // The one report for all the branches; after a success `err` is still null.
    hmp_report_error(mon, err);
}

void hmp_zom_get(Monitor* mon, const ZDict* args) {
    Error* err = nullptr;
    const Ref<ZObject> value = zmp_zom_get(zdict_get_string(args, "path"), zdict_get_string(args, "property"), &err);
    if (!hmp_report_error(mon, err)) {
        monitor_print_fmt(mon, "%s\n", zobject_to_json_string_ex(value.get(), true).c_str());
    }
}

void print_zom_composition(Monitor* mon, Object* obj, int indent) {
    // The root has no parent and so no name of its own: its line reads "/ (type)".
    const char* name = obj->parent ? object_get_canonical_path_component(obj) : "";
    // `%*s` with an empty string prints `indent` spaces, so a grandchild of the starting object is
    // set in by 4.
    monitor_print_fmt(mon, "%*s/%s (%s)\n", indent, "", name, object_get_typename(obj));
    std::vector<Object*> children = object_children(obj);
    // Sorting makes the output independent of the order in which children were added. The
    // comparison is by character, so "a[10]" comes before "a[2]".
    std::ranges::sort(children, [](Object* a, Object* b) {
        return strcmp(object_get_canonical_path_component(a), object_get_canonical_path_component(b)) < 0;
    });
    for (Object* child : children) {
        print_zom_composition(mon, child, indent + 2);
    }
}

void hmp_info_zom_tree(Monitor* mon, const ZDict* args) {
    Object* obj = zdev_get_machine();
    if (const char* path = zdict_get_string_opt(args, "path")) {
        bool ambiguous = false;
        obj = object_resolve_path(path, &ambiguous);
        // Tested before the null check, so that an ambiguous path gets its own message whatever
        // object came back.
        if (ambiguous) {
            monitor_print_fmt(mon, "Warning: Path '%s' is ambiguous.\n", path);
            return;
        }
        if (!obj) {
            monitor_print_fmt(mon, "Path '%s' could not be resolved.\n", path);
            return;
        }
    }
    print_zom_composition(mon, obj, 0);
}

const HmpRegistration zom_commands{
    {"zom-list", hmp_zom_list},
    {"zom-set", hmp_zom_set},
    {"zom-get", hmp_zom_get},
    {"info zom-tree", hmp_info_zom_tree},
};

}  // namespace
}  // namespace zova
