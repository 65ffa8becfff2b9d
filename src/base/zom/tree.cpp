// The composition tree: children, containers, and the paths that name objects.

#include "base/util/error.h"
#include "base/util/strings.h"
#include "base/zapi/visitor.h"
#include "base/zom/type_record.h"
#include "base/zom/user_creatable.h"

namespace zova {
namespace {

using PathParts = std::vector<std::string>;

// A child reads as its canonical path. The property is added without a setter, so a child cannot
// be exchanged by writing to it.
void child_property_get(Object*, Visitor* v, const char* name, void* child, Error** errp) {
    std::string path = object_get_canonical_path(static_cast<Object*>(child));
    visit_type(v, name, &path, errp);
}

// The opaque value of a child property is the child itself, which is why no lookup is needed.
Object* child_property_resolve(Object*, void* child) { return static_cast<Object*>(child); }

// The order matters. The class's unparent hook runs while the child still has its parent and its
// path, then the ties are cut in both directions, and the reference goes last because it may be
// the final one.
void child_property_release(Object*, const char*, Object* child) {
    if (child->klass->unparent) {
        child->klass->unparent(child);
    }
    // The property stays in the table while the parent is finalised, and must no longer lead here.
    ObjectProperty* prop = std::exchange(child->parent_property, nullptr);
    prop->get = nullptr;
    prop->resolve = nullptr;
    child->parent = nullptr;
    object_unref(child);
}

/// Sets the properties of a new object, adds it to its parent and completes it.
bool configure_child(Object* parent, std::string_view name, Object* child, PropertyTexts props, Error** errp) {
    // Properties are set before the child joins the tree, so a bad value is reported without the
    // parent having changed.
    if (!object_set_props(child, props, errp)) {
        return false;
    }
    object_property_add_child(parent, name, child);
    // Completion comes after the child has been added, so the object already has its place in the
    // tree by then. If it fails, the child is taken out again.
    if (object_dynamic_cast(child, TYPE_USER_CREATABLE) && !user_creatable_complete(child, errp)) {
        object_unparent(child);
        return false;
    }
    return true;
}

// Lists each child right before its own descendants. If obj has children a and c, and a has a
// child b, the result is a, b, c.
void append_descendants(std::vector<Object*>& list, Object* obj) {
    for (Object* child : object_children(obj)) {
        list.push_back(child);
        append_descendants(list, child);
    }
}

// Follows the parts one by one from obj. Empty parts, such as a leading or doubled slash leaves,
// are skipped, and once a part is not found obj stays null for the rest of the walk.
Object* object_resolve_absolute(Object* obj, const PathParts& parts, std::string_view type_name) {
    for (const std::string& part : parts) {
        if (obj && !part.empty()) {
            obj = object_resolve_path_component(obj, part);
        }
    }
    return object_dynamic_cast(obj, type_name);
}

// Tries the path from the root and then from each object below it. The caller must supply
// ambiguous, which is written only when there is a second match.
Object* object_resolve_partial(const PathParts& parts, std::string_view type_name, bool* ambiguous) {
    Object* found = object_resolve_absolute(object_get_root(), parts, type_name);
    for (Object* start : object_descendants(object_get_root())) {
        if (Object* match = object_resolve_absolute(start, parts, type_name)) {
            // Matches are counted by starting point: the exchange returns the earlier match, and
            // if there was one the search gives up with null instead of preferring either.
            if (std::exchange(found, match)) {
                *ambiguous = true;
                return nullptr;
            }
        }
    }
    return found;
}

}  // namespace

// An object has at most one parent, hence the assertion. The parent takes a reference of its own
// and the caller keeps the one it had.
ObjectProperty* object_property_try_add_child(Object* parent, std::string_view name, Object* child, Error** errp) {
    assert(!child->parent);
    const std::string type = std::string("child<") + object_get_typename(child) + ">";
    ObjectProperty* prop = object_property_try_add(parent, name, type, child_property_get, nullptr,
                                                   hook<child_property_release>, child, errp);
    // The child is changed only if the property was added, so after a failure, such as one
    // reported through errp, it is still without a parent.
    if (prop) {
        prop->resolve = child_property_resolve;
        object_ref(child);
        child->parent = parent;
        child->parent_property = prop;
    }
    return prop;
}

// For names known to be free: a failure to add aborts the program.
ObjectProperty* object_property_add_child(Object* parent, std::string_view name, Object* child) {
    return object_property_try_add_child(parent, name, child, &error_abort);
}

// The creator's reference is dropped once the parent holds its own, so the returned pointer is
// borrowed and stays valid only while the child remains in the tree.
Object* object_new_child(Object* parent, std::string_view name, std::string_view type_name) {
    Object* child = object_new(type_name);
    object_property_add_child(parent, name, child);
    object_unref(child);
    return child;
}

void object_unparent(Object* obj) {
    // A child property without its release hook is being released further up the stack.
    if (obj->parent && obj->parent_property->release) {
        // Deleting the property runs child_property_release, which drops the parent's reference.
        // Unless the caller holds another one, obj may be gone after this.
        object_property_del(obj->parent, obj->parent_property->name);
    }
}

// Returns a borrowed pointer kept alive by the parent, or null with an error set. Unknown and
// abstract types are refused before anything is created.
Object* object_new_with_props(std::string_view type_name, Object* parent, std::string_view id, PropertyTexts props,
                              Error** errp) {
    ObjectClass* klass = object_class_by_name(type_name);
    if (!klass) {
        error_set_msg(errp, "invalid object type: %s", std::string(type_name).c_str());
        return nullptr;
    }
    if (object_class_is_abstract(klass)) {
        error_set_msg(errp, "object type '%s' is abstract", object_class_get_name(klass));
        return nullptr;
    }
    // The first reference belongs to this scope. On success the parent's reference remains after
    // it is dropped; on failure nothing here keeps the object.
    const auto obj = Ref<Object>::adopt(object_new_with_class(klass));
    return configure_child(parent, id, obj.get(), props, errp) ? obj.get() : nullptr;
}

// For a child whose storage the caller provides, so the object is initialised in place instead of
// being allocated.
bool object_initialize_child_with_props(Object* parent, std::string_view name, Object* child, size_t size,
                                        std::string_view type_name, PropertyTexts props, Error** errp) {
    object_initialize(child, size, type_name);
    object_adopt_member(parent, child);
    // Drops the reference from initialisation when the function returns, on success and failure
    // alike, leaving the parent's as the one that counts.
    const auto first_reference = Ref<Object>::adopt(child);
    return configure_child(parent, name, child, props, errp);
}

void object_initialize_child(Object* parent, std::string_view name, Object* child, size_t size,
                             std::string_view type_name) {
    object_initialize_child_with_props(parent, name, child, size, type_name, {}, &error_abort);
}

// Children are recognised by their release hook, not by the type text. The result is a separate
// list, so the property table may change while a caller walks it, but it holds no references to
// the objects.
std::vector<Object*> object_children(Object* obj) {
    std::vector<Object*> children;
    for (const ObjectProperty* prop : obj->properties->ordered()) {
        if (prop->release == hook<child_property_release>) {
            children.push_back(static_cast<Object*>(prop->opaque));
        }
    }
    return children;
}

std::vector<Object*> object_descendants(Object* obj) {
    std::vector<Object*> list;
    append_descendants(list, obj);
    return list;
}

// Created on first use, and the reference is never given back, so the root lasts until the program
// ends.
Object* object_get_root() {
    static Object* const root = object_new(TYPE_CONTAINER);
    return root;
}

Object* object_get_objects_root() { return container_get(object_get_root(), "/objects"); }

// A second container with no parent and no tie to the main root. Objects below it therefore have
// an empty canonical path and are not found by searches from the root.
Object* object_get_detached_root() {
    static Object* const root = object_new(TYPE_CONTAINER);
    return root;
}

// Walks down the path and creates a container for each part that is missing. For "/a/b" with only
// "a" present, it reuses "a" and adds "b" beneath it.
Object* container_get(Object* root, std::string_view path) {
    assert(path.starts_with('/'));
    Object* obj = root;
    for (const std::string& part : string_split(path.substr(1), '/')) {
        Object* child = object_resolve_path_component(obj, part);
        obj = child ? child : object_new_with_props(TYPE_CONTAINER, obj, part, {}, &error_abort);
    }
    return obj;
}

// The text belongs to the parent's property, so it is valid only while the object stays under that
// name. An object without a parent gives null.
const char* object_get_canonical_path_component(const Object* obj) {
    return obj->parent ? obj->parent_property->name.c_str() : nullptr;
}

// Climbs from the object to the root and puts each name in front: "b" gives "/b", then its parent
// "a" gives "/a/b". Reaching an object without a parent before the root yields the empty string.
std::string object_get_canonical_path(const Object* obj) {
    std::string path;
    for (; obj != object_get_root(); obj = obj->parent) {
        if (!obj->parent) {
            return {};
        }
        path.insert(0, "/" + obj->parent_property->name);
    }
    // The loop adds nothing when obj is the root itself, which is the one case that needs the
    // plain slash.
    return path.empty() ? "/" : path;
}

// Only properties with a resolve hook lead anywhere, namely children, links and aliases. Others
// count as not found, just as an unknown name does.
Object* object_resolve_path_component(Object* obj, std::string_view name) {
    const ObjectProperty* prop = object_property_find(obj, name);
    return prop && prop->resolve ? prop->resolve(obj, prop->opaque) : nullptr;
}

// A leading slash fixes the start at the root. Without one the path may begin at whichever object
// matches, and only that search can be ambiguous.
Object* object_resolve_path_type(std::string_view path, std::string_view type_name, bool* ambiguous) {
    const PathParts parts = string_split(path, '/');
    bool several = false;
    Object* found = path.starts_with('/') ? object_resolve_absolute(object_get_root(), parts, type_name)
                                          : object_resolve_partial(parts, type_name, &several);
    if (ambiguous) {
        *ambiguous = several;
    }
    return found;
}

Object* object_resolve_path(std::string_view path, bool* ambiguous) {
    return object_resolve_path_type(path, TYPE_OBJECT, ambiguous);
}

// A relative path starts at obj and nowhere else, unlike in object_resolve_path, so the result
// cannot be ambiguous.
Object* object_resolve_path_at(Object* obj, std::string_view path) {
    return object_resolve_absolute(path.starts_with('/') ? object_get_root() : obj, string_split(path, '/'),
                                   TYPE_OBJECT);
}

}  // namespace zova
