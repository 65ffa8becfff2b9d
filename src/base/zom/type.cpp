// The table of types, and the building of their classes on first use.

#include "base/zom/type.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/never_destroyed.h"
#include "base/zom/type_record.h"

namespace zova {
namespace {

// The type name is printed with an explicit length because it arrives as a string_view, which need
// not end in a null character.
ZOVA_TRACE_EVENT(object_class_dynamic_cast_assert, "%s->%.*s (%s:%d:%s)");

struct TypeTable {
    // Each key is a view of the name inside its own record, so a record must not be freed or
    // renamed while it is in the table.
    std::unordered_map<std::string_view, TypeRecord*> by_name;
    // Set while the table is being walked. Adding an entry could rehash the map and invalidate the
    // iterator, so type_table_add asserts that it is clear.
    bool enumerating_types = false;
};

// Built on first call, so registrations that run during static initialisation can reach it
// whatever the order of the source files.
TypeTable& type_table() {
    static NeverDestroyed<TypeTable> table;
    return *table;
}

TypeRecord* type_table_lookup(std::string_view name) {
    const auto found = type_table().by_name.find(name);
    return found == type_table().by_name.end() ? nullptr : found->second;
}

// Copies the names out of info, whose views need not outlive the call. The layouts and class_data
// are kept as pointers and have to stay valid. A null layout means that it is taken from the
// parent later.
TypeRecord* type_new(const TypeInfo& info, const InstanceLayout* instance, const ClassLayout* klass) {
    assert(!info.name.empty());
    return new TypeRecord{
        .name = std::string(info.name),
        .parent_name = std::string(info.parent),
        .interface_names = {info.interfaces.begin(), info.interfaces.end()},
        .instance_layout = instance,
        .class_layout = klass,
        .instance_init = info.instance_init,
        .instance_post_init = info.instance_post_init,
        .instance_finalize = info.instance_finalize,
        .class_init = info.class_init,
        .class_base_init = info.class_base_init,
        .class_data = const_cast<void*>(info.class_data),
        .abstract = info.abstract,
    };
}

// Two types with one name are a programming error, so the program stops here instead of keeping
// either of them.
TypeRecord* type_table_add(TypeRecord* type) {
    assert(!type_table().enumerating_types);
    if (!type_table().by_name.emplace(type->name, type).second) {
        fprintf(stderr, "Registering `%s' which already exists\n", type->name.c_str());
        abort();
    }
    return type;
}

// The parent is looked up only when needed, so types can be registered in whatever order. A type
// whose parent was set directly, as for interface classes, has no parent_name and skips the
// lookup.
TypeRecord* type_resolve_parent(TypeRecord* type) {
    if (!type->parent && !type->parent_name.empty()) {
        type->parent = type_table_lookup(type->parent_name);
        if (!type->parent) {
            fprintf(stderr, "Type '%s' is missing its parent '%s'\n", type->name.c_str(), type->parent_name.c_str());
            abort();
        }
    }
    return type->parent;
}

/// For a type whose class is built. Chains are short, so comparing names beats looking the target up.
bool type_is_ancestor(const TypeRecord* type, std::string_view target) {
    while (type && type->name != target) {
        type = type->parent;
    }
    return type != nullptr;
}

ObjectClass* type_initialize(TypeRecord* type);

/// Whether the class of `type`, once built, may be a `target`: the type or an ancestor has that name, or names an
/// interface that has it or descends from it. It reads only the names that types were registered with, so that a
/// listing builds no class that it leaves out; a name that it cannot follow counts as a match, for the class's
/// building to report.
bool type_may_be(const TypeRecord* type, std::string_view target) {
    while (type) {
        if (type->name == target) {
            return true;
        }
        // Each named interface is followed up through its own parents. The walk ends with a match,
        // with a name that is not registered, or at an interface that has no parent.
        for (const std::string& name : type->interface_names) {
            for (const TypeRecord* interface = type_table_lookup(name);;
                 interface = type_table_lookup(interface->parent_name)) {
                if (!interface || interface->name == target) {
                    return true;
                }
                if (interface->parent_name.empty()) {
                    break;
                }
            }
        }
        if (type->parent_name.empty()) {
            return false;
        }
        type = type_table_lookup(type->parent_name);
        if (!type) {
            return true;
        }
    }
    return false;
}

/// Gives `type` its own copy of `inherited`, which is the interface's class or the parent's implementation.
void type_create_interface_class(TypeRecord* type, TypeRecord* interface, TypeRecord* inherited) {
    TypeRecord* own = type_new({.name = type->name + "::" + interface->name, .abstract = true}, nullptr, nullptr);
    own->parent = inherited;
    // Building the copy runs the usual steps of type_initialize, with the class layout coming from
    // the inherited record.
    auto* klass = static_cast<InterfaceClass*>(type_initialize(own));
    klass->concrete_class = type->klass;
    // The interface as it was registered, not the parent's copy, so a further subclass names its
    // own copy after the interface alone.
    klass->interface_type = interface;
    type->interfaces.push_back(klass);
}

// Inherited interfaces come first, so that one named again by this type is seen as present and is
// not given a second copy.
void type_implement_interfaces(TypeRecord* type) {
    for (InterfaceClass* inherited : type->parent->interfaces) {
        type_create_interface_class(type, inherited->interface_type, inherited->type);
    }
    for (const std::string& name : type->interface_names) {
        TypeRecord* interface = type_table_lookup(name);
        if (!interface) {
            error_report_msg("missing interface '%s' for object '%s'", name.c_str(), type->name.c_str());
            abort();
        }
        const auto implements = [&](InterfaceClass* klass) { return type_is_ancestor(klass->type, name); };
        if (std::none_of(type->interfaces.begin(), type->interfaces.end(), implements)) {
            type_create_interface_class(type, interface, interface);
        }
    }
}

void type_inherit_layouts(TypeRecord* type) {
    const TypeRecord* parent = type->parent;
    if (!type->class_layout) {
        type->class_layout = parent->class_layout;
    }
    if (!type->instance_layout) {
        type->instance_layout = parent->instance_layout;
    }
    // A derived record begins with its parent's, so it can be equal in size or larger. The
    // assertions catch a layout that was declared against the wrong parent.
    assert(parent->class_layout->size <= type->class_layout->size);
    assert(!parent->instance_layout || parent->instance_layout->size <= type->instance_layout->size);
}

// Builds the class once and returns the stored one afterwards. Ancestors are built first, since
// their layouts, class contents and interfaces are all inputs to this one.
ObjectClass* type_initialize(TypeRecord* type) {
    if (type->klass) {
        return type->klass;
    }
    TypeRecord* parent = type_resolve_parent(type);
    if (parent) {
        type_initialize(parent);
        type_inherit_layouts(type);
    }
    // Without an instance layout, its own or inherited, there is nothing to create. Because this
    // is settled only here, the abstract flag can be relied on only after the class is built.
    type->abstract |= !type->instance_layout;
    // Interfaces have classes but no instances, so instance hooks would never run, and they extend
    // each other by parentage instead of by listing interfaces.
    if (type_is_ancestor(type, TYPE_INTERFACE)) {
        assert(!type->instance_layout && type->interface_names.empty());
        assert(!type->instance_init && !type->instance_post_init && !type->instance_finalize);
    }

    // Stored in the record at once, because the interface classes made below read type->klass as
    // their concrete class.
    ObjectClass* klass = type->klass = type->class_layout->create();
    if (parent) {
        parent->class_layout->inherit(klass, parent->klass);
        type_implement_interfaces(type);
    }
    // Set after the parent's class has been passed to inherit, so the class names its own type
    // whatever was taken over.
    klass->type = type;

    // Goes from the nearest ancestor to the farthest and passes the class_data of the type being
    // built, not the ancestor's. The type's own class_base_init is not called here; it is for its
    // descendants.
    for (const TypeRecord* ancestor = parent; ancestor; ancestor = ancestor->parent) {
        if (ancestor->class_base_init.call) {
            ancestor->class_base_init.call(klass, type->class_data);
        }
    }
    // Comes last, so that the type's own settings override both the inherited ones and those of
    // the base hooks.
    if (type->class_init.call) {
        type->class_init.call(klass, type->class_data);
    }
    return klass;
}

std::string object_type_name_get(Object* obj, Error**) { return object_get_typename(obj); }

// Placed on the root class so that objects of each derived type can report their type name. The
// null setter makes it read-only.
void object_root_class_init(ObjectClass* klass) {
    object_class_property_add_str(klass, "type", object_type_name_get, nullptr);
}

// The two roots go straight into the table because type_register insists on a parent, which they
// do not have.
void object_register_base_types() {
    type_table_add(type_new({.name = TYPE_INTERFACE, .abstract = true}, nullptr, &class_layout<InterfaceClass>));
    type_table_add(type_new({.name = TYPE_OBJECT, .abstract = true, .class_init = hook<object_root_class_init>},
                            &instance_layout<Object>, &class_layout<ObjectClass>));
    type_register({.name = TYPE_CONTAINER, .parent = TYPE_OBJECT});
}

const TypeFamilyRegistration base_types{object_register_base_types};

}  // namespace

// Only types with a parent may come this way. The class is not built yet, so the parent may still
// be registered later.
TypeRecord* type_register(const TypeInfo& info, const InstanceLayout* instance, const ClassLayout* klass) {
    assert(!info.parent.empty());
    return type_table_add(type_new(info, instance, klass));
}

// Asking for a class by name builds it if this is its first use. An unknown name gives null and is
// not an error here.
ObjectClass* object_class_by_name(std::string_view name) {
    TypeRecord* type = type_table_lookup(name);
    return type ? type_initialize(type) : nullptr;
}

// The parent's class is sure to exist, since it is built before the child's. A root type gives
// null.
ObjectClass* object_class_get_parent(const ObjectClass* klass) {
    return klass->type->parent ? klass->type->parent->klass : nullptr;
}

const char* object_class_get_name(const ObjectClass* klass) { return klass->type->name.c_str(); }

bool object_class_is_abstract(const ObjectClass* klass) { return klass->type->abstract; }

// Gives 0 for a type that has no instance layout, such as an interface.
size_t object_class_get_instance_size(const ObjectClass* klass) {
    return klass->type->instance_layout ? klass->type->instance_layout->size : 0;
}

// For an interface the result is a different pointer: the class that holds this type's
// implementation. A match in the type's own ancestry returns klass itself and is tried first.
ObjectClass* object_class_dynamic_cast(ObjectClass* klass, std::string_view type_name) {
    if (!klass || type_is_ancestor(klass->type, type_name)) {
        return klass;
    }
    ObjectClass* found = nullptr;
    for (InterfaceClass* implementation : klass->type->interfaces) {
        if (type_is_ancestor(implementation->type, type_name)) {
            if (found) {
                return nullptr;
            }
            found = implementation;
        }
    }
    return found;
}

ObjectClass* object_class_dynamic_cast_assert(ObjectClass* klass, std::string_view type_name, CastSite site) {
    if (trace_object_class_dynamic_cast_assert_enabled()) {
        trace_object_class_dynamic_cast_assert(klass ? object_class_get_name(klass) : "(null)", int(type_name.size()),
                                               type_name.data(), site.file, site.line, site.function);
    }
    // With no interfaces there is no implementation class to switch to, so the pointer is returned
    // unchanged and the name is not looked at.
    if (!klass || klass->type->interfaces.empty()) {
        return klass;
    }
    ObjectClass* result = object_class_dynamic_cast(klass, type_name);
    if (!result) {
        fprintf(stderr, "%s:%d:%s: Object %p is not an instance of type %s\n", site.file, site.line, site.function,
                static_cast<void*>(klass), std::string(type_name).c_str());
        abort();
    }
    return result;
}

// An empty name asks for all types. The classes come in the order of the hash map, which is
// unspecified; callers that need a stable order use the sorted variant.
std::vector<ObjectClass*> object_class_get_list(std::string_view implements, bool include_abstract) {
    std::vector<ObjectClass*> classes;
    // The old value is kept and put back, so a listing made from a class hook during another
    // listing does not clear the flag too early.
    const bool was_enumerating = std::exchange(type_table().enumerating_types, true);
    for (const auto& [name, type] : type_table().by_name) {
        // A class that cannot be what was asked for is left unbuilt until something uses it.
        if (!implements.empty() && !type_may_be(type, implements)) {
            continue;
        }
        ObjectClass* klass = type_initialize(type);
        // Tested after the class is built, because building can mark a type as abstract. The cast
        // then confirms what the test by names only suggested.
        if ((include_abstract || !type->abstract) &&
            (implements.empty() || object_class_dynamic_cast(klass, implements))) {
            classes.push_back(klass);
        }
    }
    type_table().enumerating_types = was_enumerating;
    return classes;
}

std::vector<ObjectClass*> object_class_get_list_sorted(std::string_view implements, bool include_abstract) {
    std::vector<ObjectClass*> classes = object_class_get_list(implements, include_abstract);
    // Compares without regard to case, so names that differ only in case count as equal and keep
    // no particular order.
    std::sort(classes.begin(), classes.end(), [](const ObjectClass* a, const ObjectClass* b) {
        return strcasecmp(object_class_get_name(a), object_class_get_name(b)) < 0;
    });
    return classes;
}

}  // namespace zova
