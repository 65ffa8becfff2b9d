// The ZMP commands that inspect and change the object model from outside: properties, types and the objects
// that users create.

#include <cstring>

#include "base/util/error.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/type.h"
#include "base/zom/user_creatable.h"
#include "machine/device/device.h"
#include "schema/zdev.h"
#include "schema/zom.h"

namespace zova {
namespace {

ObjectPropertyInfo property_info(const ObjectProperty* prop, bool with_description) {
    ObjectPropertyInfo info{.name = prop->name, .type = prop->type};
    if (with_description && !prop->description.empty()) {
        info.description = prop->description;
    }
    return info;
}

Object* resolve_or_fail(const std::string& path, Error** errp) {
    Object* obj = object_resolve_path(path);
    if (!obj) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", path.c_str());
    }
    return obj;
}

}  // namespace

std::vector<ObjectPropertyInfo> zmp_zom_list(const std::string& path, Error** errp) {
    bool ambiguous = false;
    Object* obj = object_resolve_path(path, &ambiguous);
    if (!obj) {
        if (ambiguous) {
            error_set_msg(errp, "Path '%s' is ambiguous", path.c_str());
        } else {
            error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", path.c_str());
        }
        return {};
    }
    std::vector<ObjectPropertyInfo> list;
    for (const ObjectProperty* prop : object_properties(obj)) {
        list.insert(list.begin(), property_info(prop, false));
    }
    return list;
}

Ref<ZObject> zmp_zom_get(const std::string& path, const std::string& property, Error** errp) {
    Object* obj = resolve_or_fail(path, errp);
    return obj ? object_property_get_zobject(obj, property, errp) : Ref<ZObject>();
}

void zmp_zom_set(const std::string& path, const std::string& property, const Ref<ZObject>& value, Error** errp) {
    if (Object* obj = resolve_or_fail(path, errp)) {
        object_property_set_zobject(obj, property, value.get(), errp);
    }
}

std::vector<ObjectTypeInfo> zmp_zom_list_types(const std::optional<std::string>& implements,
                                               std::optional<bool> abstract, Error**) {
    // A name that is no type matches nothing.
    if (implements && !object_class_by_name(*implements)) {
        return {};
    }
    std::vector<ObjectTypeInfo> list;
    for (ObjectClass* klass : object_class_get_list(implements.value_or(""), abstract.value_or(false))) {
        ObjectTypeInfo info{.name = object_class_get_name(klass)};
        if (object_class_is_abstract(klass)) {
            info.abstract = true;
        }
        if (const ObjectClass* parent = object_class_get_parent(klass)) {
            info.parent = object_class_get_name(parent);
        }
        list.insert(list.begin(), std::move(info));
    }
    return list;
}

std::vector<ObjectPropertyInfo> zmp_zom_list_properties(const std::string& type_name, Error** errp) {
    ObjectClass* klass = object_class_by_name(type_name);
    if (!klass) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Class '%s' not found", type_name.c_str());
        return {};
    }
    if (!object_class_dynamic_cast(klass, TYPE_OBJECT)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "typename", "a ZOM type");
        return {};
    }
    std::vector<ObjectPropertyInfo> list;
    if (object_class_is_abstract(klass)) {
        for (const ObjectProperty* prop : object_class_properties(klass)) {
            list.insert(list.begin(), property_info(prop, true));
        }
        return list;
    }
    const Ref<Object> obj = Ref<Object>::adopt(object_new(type_name));
    for (const ObjectProperty* prop : object_properties(obj.get())) {
        list.insert(list.begin(), property_info(prop, true));
    }
    return list;
}

std::vector<ObjectPropertyInfo> zmp_device_list_properties(const std::string& type_name, Error** errp) {
    ObjectClass* klass = object_class_by_name(type_name);
    if (!klass) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", type_name.c_str());
        return {};
    }
    if (!object_class_dynamic_cast(klass, TYPE_DEVICE) || object_class_is_abstract(klass)) {
        error_set_msg(errp, "Parameter '%s' expects %s", "typename", "a non-abstract device type");
        return {};
    }
    std::vector<ObjectPropertyInfo> list;
    const Ref<Object> obj = Ref<Object>::adopt(object_new(type_name));
    for (const ObjectProperty* prop : object_properties(obj.get())) {
        const std::string_view name = prop->name;
        // The generic properties of every device say nothing about this type.
        if (name == "type" || name == "realized" || name == "hotpluggable" || name == "hotplugged" ||
            name == "parent_bus" || name.starts_with("legacy-")) {
            continue;
        }
        ObjectPropertyInfo info = property_info(prop, true);
        if (prop->defval) {
            info.default_value = prop->defval;
        }
        list.insert(list.begin(), std::move(info));
    }
    return list;
}

void zmp_object_add(const ObjectOptions& options, Error** errp) { user_creatable_add_zapi(options, errp); }

void zmp_object_del(const std::string& id, Error** errp) { user_creatable_del(id, errp); }

}  // namespace zova
