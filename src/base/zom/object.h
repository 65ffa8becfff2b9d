// Objects: instances of registered types, their reference counts, and the composition tree that names them.
//
// An instance record derives from its parent type's record, as its first base, and has no virtual functions.
// Members without a default start at zero. References may be taken and dropped in any thread; everything
// else, finalisers included, runs under the big lock.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/ref.h"
#include "base/zom/property.h"
#include "base/zom/type.h"

namespace zova {

class PropertyTable;

struct Object {
    constexpr Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjectClass* klass = nullptr;  ///< Null until the record is initialised as an object.
    /// Destroys and frees the record once it is finalised. Null where it is a member of something else.
    void (*free)(Object* obj) = nullptr;
    PropertyTable* properties = nullptr;  ///< Owned from initialisation to finalisation.
    std::atomic<uint32_t> ref{0};
    Object* parent = nullptr;
    ObjectProperty* parent_property = nullptr;  ///< The child property through which `parent` holds it.
    /// 1 until the object is finalized, plus 1 for each child made inside its record that is not yet finalized: the
    /// record is freed at 0. A view can hold such a child, as the owner of a region, after its parent has gone.
    std::atomic<uint32_t> live_members{0};
    Object* container = nullptr;  ///< The record whose member this is, if it was made as a child inside it.
};

// Creation. The type must be registered and not abstract. The caller holds the first reference.

Object* object_new(std::string_view type_name);
Object* object_new_with_class(ObjectClass* klass);

template <class T>
T* object_new(std::string_view type_name) {
    return static_cast<T*>(object_new(type_name));
}

/// Makes an object of a record of `size` bytes that is already constructed. Its owner destroys it, and must
/// keep it until the last reference is gone.
void object_initialize(Object* obj, size_t size, std::string_view type_name);

/// Puts a member that has been finalised back as it was constructed, so that it can be initialised again.
template <class T>
void object_renew(T* obj) {
    const Object* base = obj;
    if (base->klass) {
        assert(base->ref == 0);
        std::destroy_at(obj);
        std::construct_at(obj);
    }
}

template <class T>
void object_initialize(T* obj, std::string_view type_name) {
    object_renew(obj);
    object_initialize(obj, sizeof(T), type_name);
}

// References. Both take null. Ref<T> holds one for any instance record.

Object* object_ref(Object* obj);
void object_unref(Object* obj);
/// Drops a reference unless it is the last, which would finalize the object: for a thread without the big lock.
/// False, and nothing done, where it is.
bool object_unref_unless_last(Object* obj);

inline void ref_acquire(Object* obj) { object_ref(obj); }
inline void ref_release(Object* obj) { object_unref(obj); }

// Classes and casts.

inline ObjectClass* object_get_class(const Object* obj) { return obj->klass; }
inline const char* object_get_typename(const Object* obj) { return object_class_get_name(obj->klass); }

/// The object if its type is, descends from or implements `type_name`, else null. Null gives null.
Object* object_dynamic_cast(Object* obj, std::string_view type_name);

template <class T>
T* object_dynamic_cast(Object* obj, std::string_view type_name) {
    return static_cast<T*>(object_dynamic_cast(obj, type_name));
}

/// Traces the cast and checks nothing.
Object* object_dynamic_cast_assert(Object* obj, std::string_view type_name, CastSite site = {});

/// A named downcast, for an object whose type is known: `inline constexpr ObjectCast<Bus> BUS{TYPE_BUS};`,
/// then `BUS(obj)`. Upcasts are implicit, and callbacks get their own record from `hook<f>`.
template <class T>
struct ObjectCast {
    std::string_view type_name;

    T* operator()(Object* obj, CastSite site = {}) const {
        return static_cast<T*>(object_dynamic_cast_assert(obj, type_name, site));
    }
};

/// An object's class, or its implementation of an interface:
/// `inline constexpr ClassOf<BusClass> BUS_GET_CLASS{TYPE_BUS};`, then `BUS_GET_CLASS(bus)`.
template <class Class>
struct ClassOf {
    std::string_view type_name;

    Class* operator()(const Object* obj, CastSite site = {}) const {
        return static_cast<Class*>(object_class_dynamic_cast_assert(obj->klass, type_name, site));
    }
};

// The composition tree. A parent holds one reference on each child, and lets go of it when it is finalised.

/// The child must have no parent. A name that ends in "[*]" takes the first free index.
ObjectProperty* object_property_try_add_child(Object* parent, std::string_view name, Object* child, Error** errp);
ObjectProperty* object_property_add_child(Object* parent, std::string_view name, Object* child);

/// Creates an object of `type_name` as the child `name` of `parent`, which holds the only reference, and returns
/// it: what a device or a board does for each part it owns.
Object* object_new_child(Object* parent, std::string_view name, std::string_view type_name);

template <class T>
T* object_new_child(Object* parent, std::string_view name, std::string_view type_name) {
    return static_cast<T*>(object_new_child(parent, name, type_name));
}

/// Removes the object from its parent, if it has one. That may finalise it.
void object_unparent(Object* obj);

/// Creates an object, sets its properties, adds it to `parent` and completes it if it is user-creatable.
/// The parent holds the only reference.
Object* object_new_with_props(std::string_view type_name, Object* parent, std::string_view id, PropertyTexts props,
                              Error** errp);

/// The same for a child of `size` bytes that is a member of its owner.
bool object_initialize_child_with_props(Object* parent, std::string_view name, Object* child, size_t size,
                                        std::string_view type_name, PropertyTexts props, Error** errp);

void object_initialize_child(Object* parent, std::string_view name, Object* child, size_t size,
                             std::string_view type_name);

/// How a device takes in its parts: `object_initialize_child(s, "uart", &s->uart, TYPE_PL011)`.
template <class T>
void object_initialize_child(Object* parent, std::string_view name, T* child, std::string_view type_name) {
    object_renew(child);
    object_initialize_child(parent, name, child, sizeof(T), type_name);
}

/// The children, in the order of their addition.
std::vector<Object*> object_children(Object* obj);
/// Everything below the object, depth first, each before its own children.
std::vector<Object*> object_descendants(Object* obj);

/// Calls `visit(child)` until it returns something other than 0, which is then the result.
template <class F>
int object_child_foreach(Object* obj, F visit) {
    for (Object* child : object_children(obj)) {
        if (const int result = visit(child)) {
            return result;
        }
    }
    return 0;
}

template <class F>
int object_child_foreach_recursive(Object* obj, F visit) {
    return object_child_foreach(obj, [&](Object* child) -> int {
        const int result = visit(child);
        return result ? result : object_child_foreach_recursive<F&>(child, visit);
    });
}

/// "/".
Object* object_get_root();
/// "/objects", the home of the objects that the user creates.
Object* object_get_objects_root();
/// A container outside the tree, for internal objects that users must not see.
Object* object_get_detached_root();

/// The object at the absolute `path` below `root`; missing levels are created as containers.
Object* container_get(Object* root, std::string_view path);

/// The name under which its parent holds the object, or null.
const char* object_get_canonical_path_component(const Object* obj);
/// Empty for an object that is not under the root.
std::string object_get_canonical_path(const Object* obj);

/// What the child, link or alias property `name` points at, or null.
Object* object_resolve_path_component(Object* obj, std::string_view name);

/// Resolves an absolute path, or a partial one, which must lead to exactly one object of the type from
/// anywhere in the tree. `ambiguous` tells whether it led to several.
Object* object_resolve_path_type(std::string_view path, std::string_view type_name, bool* ambiguous = nullptr);
Object* object_resolve_path(std::string_view path, bool* ambiguous = nullptr);
/// Resolves an absolute path, or one relative to `obj`.
Object* object_resolve_path_at(Object* obj, std::string_view path);

}  // namespace zova
