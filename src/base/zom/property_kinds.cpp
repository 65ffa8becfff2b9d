// The stock kinds of property: a getter and a setter, a plain variable, an alias and a link.

#include "base/util/error.h"
#include "base/util/wipe.h"
#include "base/zapi/forward_visitor.h"
#include "base/zapi/visitor.h"
#include "base/zom/object.h"

namespace zova {
namespace {

/// Adds a property, to an object or to a class, that owns its opaque value. `Hooks` has the get and set members
/// that stand behind it.
template <class Hooks>
void hooks_get(Object* obj, Visitor* v, const char* key, Hooks* hooks, Error** errp) {
    // The accessors are free functions because a property stores plain function pointers; each one
    // hands straight on to the member of the typed hooks object that the property carries as its
    // opaque value.
    hooks->get(obj, v, key, errp);
}

// This must compile for each Hooks type, even one whose properties are read-only, because
// add_hooks names both accessors before it chooses which of them to install.
template <class Hooks>
void hooks_set(Object* obj, Visitor* v, const char* key, Hooks* hooks, Error** errp) {
    hooks->set(obj, v, key, errp);
}

// Registers the property first and attaches its hooks afterwards. A direction that is not allowed
// gets a null accessor, so the matching member of the hooks is not reached through this property.
template <class Owner, class Hooks>
ObjectProperty* add_hooks(Owner* owner, std::string_view name, std::string_view type, Hooks hooks, bool readable,
                          bool writable) {
    // The hook template adapts a function that takes a typed Hooks pointer to the accessor
    // signature, where the same argument is an opaque pointer.
    const ObjectPropertyAccessor get = hook<hooks_get<Hooks>>;
    const ObjectPropertyAccessor set = hook<hooks_set<Hooks>>;
    ObjectProperty* prop;
    // The test has to be made at compile time: the two add functions take different owner types,
    // so an ordinary if would leave a call that does not compile for either owner.
    if constexpr (std::is_same_v<Owner, ObjectClass>) {
        prop = object_class_property_add(owner, name, type, readable ? get : nullptr, writable ? set : nullptr);
    } else {
        prop = object_property_add(owner, name, type, readable ? get : nullptr, writable ? set : nullptr);
    }
    // The hooks move to the heap and live as long as the property holds them. The raw pointer in
    // opaque is only a view of that object, so replacing owned_opaque means setting opaque again
    // too.
    prop->owned_opaque = std::make_shared<Hooks>(std::move(hooks));
    prop->opaque = prop->owned_opaque.get();
    return prop;
}

// A read goes from the getter through a local value to the visitor, and a write goes from the
// visitor through a local value to the setter. An int is treated as an enum throughout, so a plain
// integer property cannot be built on this template.
template <class T, class Setter>
struct Accessors {
    T (*getter)(Object*, Error**);
    Setter setter;
    // Used only when T is int, to translate between the number and its name. The string and bool
    // accessors leave it null.
    const ZEnumLookup* lookup = nullptr;

    bool visit(Visitor* v, const char* name, T* value, Error** errp) const {
        if constexpr (std::is_same_v<T, int>) {
            return visit_type_enum(v, name, value, lookup, errp);
        } else {
            return visit_type(v, name, value, errp);
        }
    }

    // The getter's result has no value set aside for failure, so errp is the only sign of it. That
    // is why the error is tested through the guarded errp before anything is sent to the visitor.
    void get(Object* obj, Visitor* v, const char* name, Error** errp) const {
        ErrorGuard guard(errp);
        T value = getter(obj, errp);
        if (!*errp) {
            visit(v, name, &value, errp);
        }
    }

    // The setter runs only after the visitor has delivered a value, so malformed input leaves the
    // object as it was.
    void set(Object* obj, Visitor* v, const char* name, Error** errp) const {
        T value{};
        if (visit(v, name, &value, errp)) {
            setter(obj, value, errp);
        }
        // This is outside the branch above on purpose: the local text is wiped after a failed
        // visit or a failed setter as well as after success.
        if constexpr (std::is_same_v<T, std::string>) {
            wipe_secret(value);  // The text may be a password or the data of a secret, which the setter copies.
        }
    }
};

using StringAccessors = Accessors<std::string, StringSetter>;
using BoolAccessors = Accessors<bool, BoolSetter>;
using EnumAccessors = Accessors<int, EnumSetter>;

// Presents a broken-down time as a struct of six integers. The members go out exactly as std::tm
// holds them, with years counted from 1900 and months from 0, so March 2024 appears as tm_year 124
// and tm_mon 2.
struct TmAccessors {
    TmGetter getter;

    void get(Object* obj, Visitor* v, const char* name, Error** errp) const {
        ErrorGuard guard(errp);
        std::tm time{};
        getter(obj, &time, errp);
        // If the struct could not be started there is nothing to end, so this path returns without
        // calling visit_end_struct.
        if (*errp || !visit_start_struct(v, name, errp)) {
            return;
        }
        // The chain stops at the first member that fails, and the final check is made only when
        // all six succeeded. Once the struct has been started, visit_end_struct is called on
        // either path to keep the visitor balanced.
        if (visit_type(v, "tm_year", &time.tm_year, errp) && visit_type(v, "tm_mon", &time.tm_mon, errp) &&
            visit_type(v, "tm_mday", &time.tm_mday, errp) && visit_type(v, "tm_hour", &time.tm_hour, errp) &&
            visit_type(v, "tm_min", &time.tm_min, errp) && visit_type(v, "tm_sec", &time.tm_sec, errp)) {
            visit_check_struct(v, errp);
        }
        visit_end_struct(v);
    }

    // Needed only so that hooks_set compiles for this type. The tm properties are added with
    // writable false, so they carry no setter that could lead here.
    void set(Object*, Visitor*, const char*, Error**) const {}
};

// Stands behind an alias: each access is passed to the property target_name of another object. No
// reference to the target is taken here, so the target has to outlive the alias.
struct AliasTarget {
    Object* target;
    std::string target_name;

    void get(Object*, Visitor* v, const char* name, Error** errp) const {
        // The target's property visits a field under its own name, while the caller's visitor
        // knows the alias name. The forwarding visitor joins the two: for an alias "a" of "b", the
        // target asks for "b" and the caller's visitor sees "a".
        object_property_get(target, target_name, visitor_forward_field(v, target_name, name).get(), errp);
    }

    void set(Object*, Visitor* v, const char* name, Error** errp) const {
        object_property_set(target, target_name, visitor_forward_field(v, target_name, name).get(), errp);
    }
};

// The target is asked again at each lookup, so an alias of a link leads to whatever that link
// holds at the time.
Object* alias_property_resolve(Object*, const AliasTarget* alias) {
    return object_resolve_path_component(alias->target, alias->target_name);
}

// Looks for an object of the wanted type first. Only if that fails does it search again for an
// object of whatever type, and the second result serves just to choose the most useful error
// message. It returns null exactly when it has reported an error.
Object* object_resolve_link(const char* name, const std::string& path, const std::string& type, Error** errp) {
    bool ambiguous = false;
    if (Object* target = object_resolve_path_type(path, type, &ambiguous)) {
        return target;
    }
    if (ambiguous) {
        error_set_msg(errp, "Path '%s' does not uniquely identify an object", path.c_str());
    } else if (object_resolve_path(path, &ambiguous) || ambiguous) {
        error_set_msg(errp, "Invalid parameter type for '%s', expected: %s", name, type.c_str());
    } else {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", path.c_str());
    }
    return nullptr;
}

/// The pointer is the caller's, or a member of each instance, or `direct`. Every instance record begins with its
/// Object, so a pointer to any of them can be used as an Object*.
struct LinkTarget {
    std::string target_type;
    // The address of the caller's own pointer, used when the link was added to a single object.
    // That variable must stay valid as long as the property does.
    void* slot = nullptr;
    // Used for class properties, where one LinkTarget serves every instance and the pointer has to
    // be found from the object at hand. When it is set, slot is not looked at.
    std::optional<ptrdiff_t> offset;
    Object* direct = nullptr;
    // Doubles as the switch for writing: add_link makes the property writable only if there is a
    // check.
    LinkCheck check = nullptr;
    // A strong link owns a reference to its target. Otherwise the pointer is merely stored and the
    // target's lifetime is someone else's concern.
    bool strong = false;

    // Returns a reference, so that set and release can change the pointer in place. With an offset
    // of 0x40 and an instance at 0x1000, the pointer is the one stored at 0x1040.
    Object*& target(Object* obj) {
        void* pointer = offset ? reinterpret_cast<char*>(obj) + *offset : slot;
        return pointer ? *static_cast<Object**>(pointer) : direct;
    }

    void get(Object* obj, Visitor* v, const char* name, Error** errp) {
        // Three results are kept apart: an empty link gives the empty string, a target in the tree
        // gives its path, and a target outside the tree, whose canonical path is empty, gives no
        // string at all.
        std::optional<std::string> path = target(obj) ? object_get_canonical_path(target(obj)) : "";
        if (target(obj) && path->empty()) {
            path.reset();
        }
        visit_type_str(v, name, &path, errp);
    }

    // Everything that can fail happens before the pointer is touched, so a rejected write leaves
    // the old target and its reference in place.
    void set(Object* obj, Visitor* v, const char* name, Error** errp) {
        ErrorGuard guard(errp);
        std::string path;
        if (!visit_type(v, name, &path, errp)) {
            return;
        }
        // An empty path clears the link. The check below is still called then, with a null target,
        // and can refuse the clearing.
        Object* new_target = path.empty() ? nullptr : object_resolve_link(name, path, target_type, errp);
        if (!*errp) {
            check(obj, name, new_target, errp);
        }
        if (*errp) {
            return;
        }
        Object* old_target = std::exchange(target(obj), new_target);
        // The new reference is taken before the old one is dropped. If both are the same object
        // with a single reference, the other order would destroy it while the link still points to
        // it.
        if (strong) {
            object_ref(new_target);
            object_unref(old_target);
        }
    }
};

Object* link_property_resolve(Object* obj, LinkTarget* link) { return link->target(obj); }

// The pointer is emptied before the reference is dropped, so code that runs while the target is
// finalised no longer finds it through this link.
void link_property_release(Object* obj, const char*, LinkTarget* link) {
    object_unref(std::exchange(link->target(obj), nullptr));
}

// Shared by the three kinds of link. They are readable throughout, and passing on the check as the
// writable flag makes a link without one read-only.
template <class Owner>
ObjectProperty* add_link(Owner* owner, std::string_view name, const LinkTarget& link) {
    ObjectProperty* prop = add_hooks(owner, name, "link<" + link.target_type + ">", link, true, link.check);
    prop->resolve = hook<link_property_resolve>;
    // Only a strong link has a reference to give back, so a weak one needs no release hook and its
    // pointer is left as it is when the property goes.
    prop->release = link.strong ? ObjectPropertyRelease(hook<link_property_release>) : nullptr;
    return prop;
}

}  // namespace

// Both function pointers are also passed as flags: a null getter or setter simply leaves that
// direction out of the property. The bool and enum variants below follow the same rule.
ObjectProperty* object_property_add_str(Object* obj, std::string_view name, StringGetter get, StringSetter set) {
    return add_hooks(obj, name, "string", StringAccessors{get, set}, get, set);
}

// Added to the class, so the one pair of functions serves each instance and receives the object as
// an argument.
ObjectProperty* object_class_property_add_str(ObjectClass* klass, std::string_view name, StringGetter get,
                                              StringSetter set) {
    return add_hooks(klass, name, "string", StringAccessors{get, set}, get, set);
}

ObjectProperty* object_property_add_bool(Object* obj, std::string_view name, BoolGetter get, BoolSetter set) {
    return add_hooks(obj, name, "bool", BoolAccessors{get, set}, get, set);
}

ObjectProperty* object_class_property_add_bool(ObjectClass* klass, std::string_view name, BoolGetter get,
                                               BoolSetter set) {
    return add_hooks(klass, name, "bool", BoolAccessors{get, set}, get, set);
}

// The lookup pointer is stored, not the table behind it, so the table must live as long as the
// property.
ObjectProperty* object_property_add_enum(Object* obj, std::string_view name, std::string_view enum_type,
                                         const ZEnumLookup* lookup, EnumGetter get, EnumSetter set) {
    return add_hooks(obj, name, enum_type, EnumAccessors{get, set, lookup}, get, set);
}

ObjectProperty* object_class_property_add_enum(ObjectClass* klass, std::string_view name, std::string_view enum_type,
                                               const ZEnumLookup* lookup, EnumGetter get, EnumSetter set) {
    return add_hooks(klass, name, enum_type, EnumAccessors{get, set, lookup}, get, set);
}

// The false leaves the property without a setter, whatever the getter is.
ObjectProperty* object_property_add_tm(Object* obj, std::string_view name, TmGetter get) {
    return add_hooks(obj, name, "struct tm", TmAccessors{get}, get, false);
}

ObjectProperty* object_class_property_add_tm(ObjectClass* klass, std::string_view name, TmGetter get) {
    return add_hooks(klass, name, "struct tm", TmAccessors{get}, get, false);
}

// Returns -1 for each failure: an unknown property, a type other than the one named, a failed
// read, or text that does not parse.
int object_property_get_enum(Object* obj, std::string_view name, std::string_view enum_type, Error** errp) {
    const ObjectProperty* prop = object_property_find_err(obj, name, errp);
    if (!prop) {
        return -1;
    }
    if (prop->type != enum_type) {
        error_set_msg(errp, "Property %s on %s is not '%s' enum type", prop->name.c_str(), object_get_typename(obj),
                      std::string(enum_type).c_str());
        return -1;
    }
    // The value travels as text: if the getter returns 2, the read yields the name that the lookup
    // gives to 2, and parsing turns that name back into 2.
    const std::optional<std::string> text = object_property_get_str(obj, name, errp);
    return text ? zapi_enum_parse(static_cast<EnumAccessors*>(prop->opaque)->lookup, text->c_str(), -1, errp) : -1;
}

// Visits a copy, since a visitor takes a pointer that it may write through and a read must not
// alter the variable.
template <class T>
void PlainProperty<T>::get(Object*, Visitor* v, const char* name, void* variable, Error** errp) {
    T value = *static_cast<T*>(variable);
    visit_type(v, name, &value, errp);
}

// The input lands in a temporary first, so a failed visit leaves the variable with its old value.
template <class T>
void PlainProperty<T>::set(Object*, Visitor* v, const char* name, void* variable, Error** errp) {
    T value{};
    if (visit_type(v, name, &value, errp)) {
        *static_cast<T*>(variable) = std::move(value);
    }
}

// clang-format off
template <> const char* PlainProperty<bool>::type_name()        { return "bool"; }
template <> const char* PlainProperty<std::string>::type_name() { return "string"; }
// Both signed widths are called "int", so the type name alone does not tell how wide the variable
// is. The unsigned ones do carry their width.
template <> const char* PlainProperty<int32_t>::type_name()     { return "int"; }
template <> const char* PlainProperty<int64_t>::type_name()     { return "int"; }
template <> const char* PlainProperty<uint8_t>::type_name()     { return "uint8"; }
template <> const char* PlainProperty<uint16_t>::type_name()    { return "uint16"; }
template <> const char* PlainProperty<uint32_t>::type_name()    { return "uint32"; }
template <> const char* PlainProperty<uint64_t>::type_name()    { return "uint64"; }
// clang-format on

template struct PlainProperty<bool>;
// The members are defined in this source file, so other files can link only against the types
// instantiated here. A further type needs both a type_name above and a line in this list, with the
// specialisation first.
template struct PlainProperty<std::string>;
template struct PlainProperty<int32_t>;
template struct PlainProperty<int64_t>;
template struct PlainProperty<uint8_t>;
template struct PlainProperty<uint16_t>;
template struct PlainProperty<uint32_t>;
template struct PlainProperty<uint64_t>;

// The property being aliased must already exist, because its type, default and description are
// copied now. A missing one aborts the program through error_abort.
ObjectProperty* object_property_add_alias(Object* obj, std::string_view name, Object* target,
                                          std::string_view target_name) {
    constexpr std::string_view CHILD = "child";
    const ObjectProperty* original = object_property_find_err(target, target_name, &error_abort);
    // An alias does not own what it leads to, so a child appears as a link. Cutting the first five
    // characters turns "child<disk>" into "link<disk>", and other types are kept unchanged.
    const std::string type =
        original->type.starts_with("child<") ? "link" + original->type.substr(CHILD.size()) : original->type;

    // Both directions are installed whatever the original allows, and the original's own accessors
    // decide when the access is forwarded.
    ObjectProperty* prop = add_hooks(obj, name, type, AliasTarget{target, original->name}, true, true);
    prop->resolve = hook<alias_property_resolve>;
    prop->defval = original->defval;
    prop->description = original->description;
    return prop;
}

// A check that raises no objection. Passing it differs from passing null, which would make the
// link read-only.
void object_property_allow_set_link(Object*, const char*, Object*, Error**) {}

ObjectProperty* object_property_add_link_at(Object* obj, std::string_view name, std::string_view target_type,
                                            void* slot, LinkCheck check, LinkFlags flags) {
    return add_link(obj, name,
                    {.target_type = std::string(target_type),
                     .slot = slot,
                     .check = check,
                     .strong = flags == OBJ_PROP_LINK_STRONG});
}

// The offset counts in bytes from the start of the instance to a member that holds an Object
// pointer.
ObjectProperty* object_class_property_add_link(ObjectClass* klass, std::string_view name, std::string_view target_type,
                                               ptrdiff_t offset, LinkCheck check, LinkFlags flags) {
    return add_link(klass, name,
                    {.target_type = std::string(target_type),
                     .offset = offset,
                     .check = check,
                     .strong = flags == OBJ_PROP_LINK_STRONG});
}

// Holds the target directly, with no variable behind it. Having neither a check nor the strong
// flag, it cannot be written and keeps no reference, so the target must outlive it. The target may
// not be null, as its type name is read here.
ObjectProperty* object_property_add_const_link(Object* obj, std::string_view name, Object* target) {
    return add_link(obj, name, {.target_type = object_get_typename(target), .direct = target});
}

// Sends the link as text, so the write passes through the same path lookup, type test and check as
// one that came from a user. A null target becomes the empty path, which clears the link.
bool object_property_set_link(Object* obj, std::string_view name, Object* target, Error** errp) {
    return object_property_set_str(obj, name, target ? object_get_canonical_path(target) : "", errp);
}

Object* object_property_get_link(Object* obj, std::string_view name, Error** errp) {
    // A failed read is folded into the empty path, so a null result means either an empty link or
    // an error, and only errp tells them apart.
    const std::string path = object_property_get_str(obj, name, errp).value_or("");
    if (path.empty()) {
        return nullptr;
    }
    Object* target = object_resolve_path(path);
    if (!target) {
        error_set_with_class(errp, ErrorClass::DeviceNotFound, "Device '%s' not found", path.c_str());
    }
    return target;
}

}  // namespace zova
