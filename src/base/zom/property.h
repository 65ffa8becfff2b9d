// Object properties: named, typed values that are read and written through visitors.
//
// A property belongs to one object or to a class, and a name is unique over an object and all its classes.
// Everything here runs under the big lock. Devices declare theirs as tables: machine/device/properties.h.

#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/util/intrusive_list.h"
#include "base/util/ref.h"

namespace zova {

struct Error;
struct Object;
struct ObjectClass;
struct ZEnumLookup;
class Visitor;
struct ZObject;

using ObjectPropertyAccessor = void (*)(Object* obj, Visitor* v, const char* name, void* opaque, Error** errp);
using ObjectPropertyRelease = void (*)(Object* obj, const char* name, void* opaque);

struct ObjectProperty {
    ObjectProperty();
    ~ObjectProperty();

    std::string name;
    std::string type;
    std::string description;
    ObjectPropertyAccessor get = nullptr;  ///< Null if it cannot be read.
    ObjectPropertyAccessor set = nullptr;  ///< Null if it cannot be written.
    /// For a property whose value is an object: that object.
    Object* (*resolve)(Object* obj, void* opaque) = nullptr;
    /// Runs once, when the property is deleted or its object is finalised.
    ObjectPropertyRelease release = nullptr;
    /// For a class property: runs for each new object, before any instance_init.
    void (*init)(Object* obj, ObjectProperty* prop) = nullptr;
    void* opaque = nullptr;
    std::shared_ptr<void> owned_opaque;  ///< Keeps `opaque` alive where the property owns it.
    Ref<ZObject> defval;
    ListLink link;
};

// Adding and finding. A name that ends in "[*]" takes the first free index.

ObjectProperty* object_property_try_add(Object* obj, std::string_view name, std::string_view type,
                                        ObjectPropertyAccessor get, ObjectPropertyAccessor set,
                                        ObjectPropertyRelease release, void* opaque, Error** errp);
ObjectProperty* object_property_add(Object* obj, std::string_view name, std::string_view type,
                                    ObjectPropertyAccessor get, ObjectPropertyAccessor set,
                                    ObjectPropertyRelease release = nullptr, void* opaque = nullptr);
ObjectProperty* object_class_property_add(ObjectClass* klass, std::string_view name, std::string_view type,
                                          ObjectPropertyAccessor get, ObjectPropertyAccessor set,
                                          ObjectPropertyRelease release = nullptr, void* opaque = nullptr);
/// The property must be the object's own.
void object_property_del(Object* obj, std::string_view name);

ObjectProperty* object_property_find(Object* obj, std::string_view name);
ObjectProperty* object_property_find_err(Object* obj, std::string_view name, Error** errp);
ObjectProperty* object_class_property_find(ObjectClass* klass, std::string_view name);
ObjectProperty* object_class_property_find_err(ObjectClass* klass, std::string_view name, Error** errp);
const char* object_property_get_type(Object* obj, std::string_view name, Error** errp);

/// The object's own properties in the order of their addition, then those of its class and each ancestor.
std::vector<ObjectProperty*> object_properties(Object* obj);
std::vector<ObjectProperty*> object_class_properties(ObjectClass* klass);

void object_property_set_description(Object* obj, std::string_view name, std::string_view description);
void object_class_property_set_description(ObjectClass* klass, std::string_view name, std::string_view description);

// Reading and writing. On an error the typed getters return nothing, false, -1 or 0.

bool object_property_get(Object* obj, std::string_view name, Visitor* v, Error** errp);
bool object_property_set(Object* obj, std::string_view name, Visitor* v, Error** errp);
Ref<ZObject> object_property_get_zobject(Object* obj, std::string_view name, Error** errp);
bool object_property_set_zobject(Object* obj, std::string_view name, ZObject* value, Error** errp);

std::optional<std::string> object_property_get_str(Object* obj, std::string_view name, Error** errp);
bool object_property_get_bool(Object* obj, std::string_view name, Error** errp);
int64_t object_property_get_int(Object* obj, std::string_view name, Error** errp);
uint64_t object_property_get_uint(Object* obj, std::string_view name, Error** errp);
/// For a property made by one of the `_add_enum` functions with the type `enum_type`.
int object_property_get_enum(Object* obj, std::string_view name, std::string_view enum_type, Error** errp);

bool object_property_set_str(Object* obj, std::string_view name, std::string_view value, Error** errp);
bool object_property_set_bool(Object* obj, std::string_view name, bool value, Error** errp);
bool object_property_set_int(Object* obj, std::string_view name, int64_t value, Error** errp);
bool object_property_set_uint(Object* obj, std::string_view name, uint64_t value, Error** errp);

/// Sets a property of any scalar type from text as the command line has it.
bool object_property_parse(Object* obj, std::string_view name, std::string_view text, Error** errp);
std::optional<std::string> object_property_print(Object* obj, std::string_view name, bool human, Error** errp);

/// Names and values as text: `{{"size", "4M"}, {"share", "on"}}`.
using PropertyTexts = std::initializer_list<std::pair<std::string_view, std::string_view>>;

/// Parses each value in turn, and stops at the first that fails.
bool object_set_props(Object* obj, PropertyTexts props, Error** errp);

// Properties made of a getter and a setter, either of which may be null.

using StringGetter = std::string (*)(Object* obj, Error** errp);
using StringSetter = void (*)(Object* obj, const std::string& value, Error** errp);
using BoolGetter = bool (*)(Object* obj, Error** errp);
using BoolSetter = void (*)(Object* obj, bool value, Error** errp);
using EnumGetter = int (*)(Object* obj, Error** errp);
using EnumSetter = void (*)(Object* obj, int value, Error** errp);
using TmGetter = void (*)(Object* obj, std::tm* value, Error** errp);

ObjectProperty* object_property_add_str(Object* obj, std::string_view name, StringGetter get, StringSetter set);
ObjectProperty* object_property_add_bool(Object* obj, std::string_view name, BoolGetter get, BoolSetter set);
ObjectProperty* object_property_add_enum(Object* obj, std::string_view name, std::string_view enum_type,
                                         const ZEnumLookup* lookup, EnumGetter get, EnumSetter set);
ObjectProperty* object_property_add_tm(Object* obj, std::string_view name, TmGetter get);

ObjectProperty* object_class_property_add_str(ObjectClass* klass, std::string_view name, StringGetter get,
                                              StringSetter set);
ObjectProperty* object_class_property_add_bool(ObjectClass* klass, std::string_view name, BoolGetter get,
                                               BoolSetter set);
ObjectProperty* object_class_property_add_enum(ObjectClass* klass, std::string_view name, std::string_view enum_type,
                                               const ZEnumLookup* lookup, EnumGetter get, EnumSetter set);
ObjectProperty* object_class_property_add_tm(ObjectClass* klass, std::string_view name, TmGetter get);

// Properties that are a plain variable.

enum ObjectPropertyFlags : unsigned {
    OBJ_PROP_FLAG_READ = 1,
    OBJ_PROP_FLAG_WRITE = 2,
    OBJ_PROP_FLAG_READWRITE = OBJ_PROP_FLAG_READ | OBJ_PROP_FLAG_WRITE,
};

/// The accessors of a variable of type T, which is their opaque value. T is bool, std::string, int32_t,
/// int64_t or an unsigned integer. A write that is refused leaves the variable as it was.
template <class T>
struct PlainProperty {
    static const char* type_name();
    static void get(Object* obj, Visitor* v, const char* name, void* variable, Error** errp);
    static void set(Object* obj, Visitor* v, const char* name, void* variable, Error** errp);
};

template <class T>
ObjectProperty* object_property_add_ptr(Object* obj, std::string_view name, T* variable, ObjectPropertyFlags flags) {
    using Kind = PlainProperty<T>;
    return object_property_add(obj, name, Kind::type_name(), (flags & OBJ_PROP_FLAG_READ) ? Kind::get : nullptr,
                               (flags & OBJ_PROP_FLAG_WRITE) ? Kind::set : nullptr, nullptr, variable);
}

/// All objects of the class share the one variable.
template <class T>
ObjectProperty* object_class_property_add_ptr(ObjectClass* klass, std::string_view name, T* variable,
                                              ObjectPropertyFlags flags) {
    using Kind = PlainProperty<T>;
    return object_class_property_add(klass, name, Kind::type_name(), (flags & OBJ_PROP_FLAG_READ) ? Kind::get : nullptr,
                                     (flags & OBJ_PROP_FLAG_WRITE) ? Kind::set : nullptr, nullptr, variable);
}

template <auto Member>
struct MemberOf;

/// A data member of an instance record.
template <class Record, class T, T Record::*Member>
struct MemberOf<Member> {
    using Type = T;
    static void* locate(Object* obj) { return &(static_cast<Record*>(obj)->*Member); }
};

/// A member of each instance: `object_class_property_add_field<&Backend::share>(klass, "share", "...")`.
template <auto Member>
ObjectProperty* object_class_property_add_field(ObjectClass* klass, std::string_view name,
                                                std::string_view description = {}) {
    using Kind = PlainProperty<typename MemberOf<Member>::Type>;
    ObjectProperty* prop = object_class_property_add(
        klass, name, Kind::type_name(),
        [](Object* obj, Visitor* v, const char* key, void*, Error** errp) {
            Kind::get(obj, v, key, MemberOf<Member>::locate(obj), errp);
        },
        [](Object* obj, Visitor* v, const char* key, void*, Error** errp) {
            Kind::set(obj, v, key, MemberOf<Member>::locate(obj), errp);
        });
    prop->description = description;
    return prop;
}

/// Shows `target`'s property under another name. `target` must outlive `obj`.
ObjectProperty* object_property_add_alias(Object* obj, std::string_view name, Object* target,
                                          std::string_view target_name);

// Defaults. A class property's default is set in each new object before any instance_init runs.

void object_property_set_default(ObjectProperty* prop, Ref<ZObject> value);
void object_property_set_default_bool(ObjectProperty* prop, bool value);
void object_property_set_default_str(ObjectProperty* prop, std::string_view value);
void object_property_set_default_int(ObjectProperty* prop, int64_t value);
void object_property_set_default_uint(ObjectProperty* prop, uint64_t value);

// Links: properties that point at an object elsewhere in the tree, and read and write as its path.

/// Refuses a new target by setting an error. A link without one is read-only.
using LinkCheck = void (*)(Object* obj, const char* name, Object* target, Error** errp);

enum LinkFlags : unsigned {
    OBJ_PROP_LINK_WEAK = 0,
    OBJ_PROP_LINK_STRONG = 1,  ///< The link holds a reference on its target.
};

void object_property_allow_set_link(Object* obj, const char* name, Object* target, Error** errp);

/// `slot` is the address of a pointer to an instance record; callers use the typed form below.
ObjectProperty* object_property_add_link_at(Object* obj, std::string_view name, std::string_view target_type,
                                            void* slot, LinkCheck check, LinkFlags flags);

template <class T>
ObjectProperty* object_property_add_link(Object* obj, std::string_view name, std::string_view target_type, T** slot,
                                         LinkCheck check, LinkFlags flags) {
    return object_property_add_link_at(obj, name, target_type, slot, check, flags);
}

/// `offset` is that of the pointer within each instance.
ObjectProperty* object_class_property_add_link(ObjectClass* klass, std::string_view name, std::string_view target_type,
                                               ptrdiff_t offset, LinkCheck check, LinkFlags flags);

/// A read-only link that holds no reference.
ObjectProperty* object_property_add_const_link(Object* obj, std::string_view name, Object* target);

/// Links go by path: a target that is not yet in the tree clears the link, as null does.
bool object_property_set_link(Object* obj, std::string_view name, Object* target, Error** errp);
Object* object_property_get_link(Object* obj, std::string_view name, Error** errp);

// Global properties: values for every new object of a type.

struct GlobalPropertyEntry {
    std::string driver;
    std::string property;
    std::string value;
    bool used = false;      ///< It has been applied to some object.
    bool optional = false;  ///< Objects without the property are skipped.
};

using GlobalPropertyList = std::vector<GlobalPropertyEntry>;

/// With a null `errp`, an entry that fails is a warning and the rest are still applied.
bool object_apply_global_props(Object* obj, std::span<GlobalPropertyEntry> props, Error** errp);

/// A value that a command-line option or a board option implies.
void object_register_sugar_prop(std::string_view driver, std::string_view property, std::string_view value,
                                bool optional);

// Each is installed once; the list stays the caller's and must last.
void object_set_accelerator_compat_props(GlobalPropertyList* props);
void object_set_machine_compat_props(GlobalPropertyList* props);

/// Applies the accelerator's list, the machine's, and the sugar.
void object_apply_compat_props(Object* obj);

}  // namespace zova
