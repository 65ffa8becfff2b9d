// Adding, finding, reading and writing properties, their defaults, and the global lists of values.

#include "base/zom/property.h"

#include <climits>

#include "base/util/assertions.h"
#include "base/util/error.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/string_visitor.h"
#include "base/zapi/zobject_visitor.h"
#include "base/zom/type_record.h"

namespace zova {
namespace {

constexpr std::string_view ANY_INDEX = "[*]";

std::unique_ptr<ObjectProperty> new_property(std::string_view name, std::string_view type, ObjectPropertyAccessor get,
                                             ObjectPropertyAccessor set, ObjectPropertyRelease release, void* opaque) {
    auto prop = std::make_unique<ObjectProperty>();
    prop->name = name;
    prop->type = type;
    prop->get = get;
    prop->set = set;
    prop->release = release;
    prop->opaque = opaque;
    return prop;
}

std::string first_free_name(Object* obj, std::string_view stem) {
    for (int index = 0; index < INT16_MAX; index++) {
        std::string name = std::string(stem) + '[' + std::to_string(index) + ']';
        if (!object_property_find(obj, name)) {
            return name;
        }
    }
    assert_not_reached();
}

/// The hook is taken out first, so that it runs only once whatever it does to the table.
void release_own_property(Object* obj, ObjectProperty* prop) {
    if (const ObjectPropertyRelease release = std::exchange(prop->release, nullptr)) {
        release(obj, prop->name.c_str(), prop->opaque);
    }
}

void release_own_properties(Object* obj) {
    const PropertyTable& table = *obj->properties;
    for (ObjectProperty* prop = table.ordered().front(); prop;) {
        const unsigned erasures = table.erasures();
        release_own_property(obj, prop);
        prop = table.erasures() == erasures ? PropertyTable::List::next(prop) : table.ordered().front();
    }
}

void append_class_properties(std::vector<ObjectProperty*>& list, const TypeRecord* type) {
    for (; type; type = type->parent) {
        for (ObjectProperty* prop : type->properties.ordered()) {
            list.push_back(prop);
        }
    }
}

/// Reads a property as a value tree, from which `convert` takes the `expected` kind of value.
template <class Node, class Convert>
auto get_typed(Object* obj, std::string_view name, const char* expected, Convert convert, Error** errp) {
    const Ref<ZObject> value = object_property_get_zobject(obj, name, errp);
    const Node* node = zobject_to<Node>(value.get());
    auto result = node ? convert(node) : std::nullopt;
    if (value && !result) {
        error_set_msg(errp, "Invalid parameter type for '%s', expected: %s", std::string(name).c_str(), expected);
    }
    return result;
}

void object_property_init_defval(Object* obj, ObjectProperty* prop) {
    assert(prop->set);
    prop->set(obj, zobject_input_visitor_new(prop->defval.get()).get(), prop->name.c_str(), prop->opaque, &error_abort);
}

constinit GlobalPropertyList* accelerator_compat_props = nullptr;
constinit GlobalPropertyList* machine_compat_props = nullptr;
constinit NeverDestroyed<GlobalPropertyList> sugar_props;

}  // namespace

ObjectProperty::ObjectProperty() = default;
ObjectProperty::~ObjectProperty() = default;

ObjectProperty* object_property_try_add(Object* obj, std::string_view name, std::string_view type,
                                        ObjectPropertyAccessor get, ObjectPropertyAccessor set,
                                        ObjectPropertyRelease release, void* opaque, Error** errp) {
    if (name.ends_with(ANY_INDEX)) {
        name.remove_suffix(ANY_INDEX.size());
        return obj->properties->insert(new_property(first_free_name(obj, name), type, get, set, release, opaque));
    }
    if (object_property_find(obj, name)) {
        error_set_msg(errp, "attempt to add duplicate property '%s' to object (type '%s')", std::string(name).c_str(),
                      object_get_typename(obj));
        return nullptr;
    }
    return obj->properties->insert(new_property(name, type, get, set, release, opaque));
}

ObjectProperty* object_property_add(Object* obj, std::string_view name, std::string_view type,
                                    ObjectPropertyAccessor get, ObjectPropertyAccessor set,
                                    ObjectPropertyRelease release, void* opaque) {
    return object_property_try_add(obj, name, type, get, set, release, opaque, &error_abort);
}

ObjectProperty* object_class_property_add(ObjectClass* klass, std::string_view name, std::string_view type,
                                          ObjectPropertyAccessor get, ObjectPropertyAccessor set,
                                          ObjectPropertyRelease release, void* opaque) {
    assert(!object_class_property_find(klass, name));
    return klass->type->properties.insert(new_property(name, type, get, set, release, opaque));
}

void object_property_del(Object* obj, std::string_view name) {
    ObjectProperty* prop = obj->properties->find(name);
    assert(prop);
    release_own_property(obj, prop);
    obj->properties->erase(prop);
}

void object_release_properties(Object* obj) {
    release_own_properties(obj);
    for (const TypeRecord* type = obj->klass->type; type; type = type->parent) {
        for (ObjectProperty* prop : type->properties.ordered()) {
            if (prop->release) {
                prop->release(obj, prop->name.c_str(), prop->opaque);
            }
        }
    }
    release_own_properties(obj);  // Any that the class's hooks have added.
}

ObjectProperty* object_class_property_find(ObjectClass* klass, std::string_view name) {
    ObjectClass* parent = object_class_get_parent(klass);
    ObjectProperty* inherited = parent ? object_class_property_find(parent, name) : nullptr;
    return inherited ? inherited : klass->type->properties.find(name);
}

ObjectProperty* object_class_property_find_err(ObjectClass* klass, std::string_view name, Error** errp) {
    ObjectProperty* prop = object_class_property_find(klass, name);
    if (!prop) {
        error_set_msg(errp, "Property '.%s' not found", std::string(name).c_str());
    }
    return prop;
}

ObjectProperty* object_property_find(Object* obj, std::string_view name) {
    ObjectProperty* prop = object_class_property_find(obj->klass, name);
    return prop || !obj->properties ? prop : obj->properties->find(name);
}

ObjectProperty* object_property_find_err(Object* obj, std::string_view name, Error** errp) {
    ObjectProperty* prop = object_property_find(obj, name);
    if (!prop) {
        error_set_msg(errp, "Property '%s.%s' not found", object_get_typename(obj), std::string(name).c_str());
    }
    return prop;
}

const char* object_property_get_type(Object* obj, std::string_view name, Error** errp) {
    const ObjectProperty* prop = object_property_find_err(obj, name, errp);
    return prop ? prop->type.c_str() : nullptr;
}

std::vector<ObjectProperty*> object_properties(Object* obj) {
    std::vector<ObjectProperty*> list;
    for (ObjectProperty* prop : obj->properties->ordered()) {
        list.push_back(prop);
    }
    append_class_properties(list, obj->klass->type);
    return list;
}

std::vector<ObjectProperty*> object_class_properties(ObjectClass* klass) {
    std::vector<ObjectProperty*> list;
    append_class_properties(list, klass->type);
    return list;
}

void object_property_set_description(Object* obj, std::string_view name, std::string_view description) {
    object_property_find_err(obj, name, &error_abort)->description = description;
}

void object_class_property_set_description(ObjectClass* klass, std::string_view name, std::string_view description) {
    ObjectProperty* prop = klass->type->properties.find(name);
    assert(prop);
    prop->description = description;
}

bool object_property_get(Object* obj, std::string_view name, Visitor* v, Error** errp) {
    ErrorGuard guard(errp);
    const ObjectProperty* prop = object_property_find_err(obj, name, errp);
    if (!prop) {
        return false;
    }
    if (!prop->get) {
        error_set_msg(errp, "Property '%s.%s' is not readable", object_get_typename(obj), prop->name.c_str());
        return false;
    }
    prop->get(obj, v, prop->name.c_str(), prop->opaque, errp);
    return !*errp;
}

bool object_property_set(Object* obj, std::string_view name, Visitor* v, Error** errp) {
    ErrorGuard guard(errp);
    const ObjectProperty* prop = object_property_find_err(obj, name, errp);
    if (!prop) {
        return false;
    }
    if (!prop->set) {
        error_set_msg(errp, "Property '%s.%s' is not writable", object_get_typename(obj), prop->name.c_str());
        return false;
    }
    prop->set(obj, v, prop->name.c_str(), prop->opaque, errp);
    return !*errp;
}

Ref<ZObject> object_property_get_zobject(Object* obj, std::string_view name, Error** errp) {
    Ref<ZObject> value;
    const VisitorPtr v = zobject_output_visitor_new(&value);
    if (object_property_get(obj, name, v.get(), errp)) {
        visit_complete(v.get());
    }
    return value;
}

bool object_property_set_zobject(Object* obj, std::string_view name, ZObject* value, Error** errp) {
    return object_property_set(obj, name, zobject_input_visitor_new(value).get(), errp);
}

std::optional<std::string> object_property_get_str(Object* obj, std::string_view name, Error** errp) {
    const auto text = [](const ZString* node) { return std::optional(node->text); };
    return get_typed<ZString>(obj, name, "string", text, errp);
}

bool object_property_get_bool(Object* obj, std::string_view name, Error** errp) {
    const auto truth = [](const ZBool* node) { return std::optional(node->value); };
    return get_typed<ZBool>(obj, name, "boolean", truth, errp).value_or(false);
}

int64_t object_property_get_int(Object* obj, std::string_view name, Error** errp) {
    return get_typed<ZNum>(obj, name, "int", znum_get_try_int, errp).value_or(-1);
}

uint64_t object_property_get_uint(Object* obj, std::string_view name, Error** errp) {
    return get_typed<ZNum>(obj, name, "uint", znum_get_try_uint, errp).value_or(0);
}

bool object_property_set_str(Object* obj, std::string_view name, std::string_view value, Error** errp) {
    return object_property_set_zobject(obj, name, zstring_from_text(value).get(), errp);
}

bool object_property_set_bool(Object* obj, std::string_view name, bool value, Error** errp) {
    return object_property_set_zobject(obj, name, zbool_new(value).get(), errp);
}

bool object_property_set_int(Object* obj, std::string_view name, int64_t value, Error** errp) {
    return object_property_set_zobject(obj, name, znum_new_int(value).get(), errp);
}

bool object_property_set_uint(Object* obj, std::string_view name, uint64_t value, Error** errp) {
    return object_property_set_zobject(obj, name, znum_new_uint(value).get(), errp);
}

bool object_property_parse(Object* obj, std::string_view name, std::string_view text, Error** errp) {
    return object_property_set(obj, name, string_input_visitor_new(text).get(), errp);
}

std::optional<std::string> object_property_print(Object* obj, std::string_view name, bool human, Error** errp) {
    std::string text;
    const VisitorPtr v = string_output_visitor_new(human, &text);
    if (!object_property_get(obj, name, v.get(), errp)) {
        return std::nullopt;
    }
    visit_complete(v.get());
    return text;
}

bool object_set_props(Object* obj, PropertyTexts props, Error** errp) {
    for (const auto& [name, text] : props) {
        if (!object_property_parse(obj, name, text, errp)) {
            return false;
        }
    }
    return true;
}

void object_property_set_default(ObjectProperty* prop, Ref<ZObject> value) {
    assert(!prop->defval);
    assert(!prop->init);
    prop->defval = std::move(value);
    prop->init = object_property_init_defval;
}

void object_property_set_default_bool(ObjectProperty* prop, bool value) {
    object_property_set_default(prop, zbool_new(value));
}

void object_property_set_default_str(ObjectProperty* prop, std::string_view value) {
    object_property_set_default(prop, zstring_from_text(value));
}

void object_property_set_default_int(ObjectProperty* prop, int64_t value) {
    object_property_set_default(prop, znum_new_int(value));
}

void object_property_set_default_uint(ObjectProperty* prop, uint64_t value) {
    object_property_set_default(prop, znum_new_uint(value));
}

bool object_apply_global_props(Object* obj, std::span<GlobalPropertyEntry> props, Error** errp) {
    for (GlobalPropertyEntry& entry : props) {
        if (!object_dynamic_cast(obj, entry.driver) || (entry.optional && !object_property_find(obj, entry.property))) {
            continue;
        }
        entry.used = true;
        LocalError err;
        if (object_property_parse(obj, entry.property, entry.value, err.out())) {
            continue;
        }
        error_prefix(err.out(), "can't apply global %s.%s=%s: ", entry.driver.c_str(), entry.property.c_str(),
                     entry.value.c_str());
        if (errp) {
            err.forward(errp);
            return false;
        }
        err.warn();
    }
    return true;
}

void object_register_sugar_prop(std::string_view driver, std::string_view property, std::string_view value,
                                bool optional) {
    sugar_props->push_back({std::string(driver), std::string(property), std::string(value), false, optional});
}

void object_set_accelerator_compat_props(GlobalPropertyList* props) {
    assert(!accelerator_compat_props);
    accelerator_compat_props = props;
}

void object_set_machine_compat_props(GlobalPropertyList* props) {
    assert(!machine_compat_props);
    machine_compat_props = props;
}

void object_apply_compat_props(Object* obj) {
    for (GlobalPropertyList* props : {accelerator_compat_props, machine_compat_props}) {
        if (props) {
            object_apply_global_props(obj, *props, &error_abort);
        }
    }
    object_apply_global_props(obj, *sugar_props, &error_fatal);
}

}  // namespace zova
