// The registry's record of a type, and the table that holds properties. Private to the object model.

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/zom/object.h"

namespace zova {

/// Properties by name, and in the order of their addition.
class PropertyTable {
public:
    using List = IntrusiveList<ObjectProperty, &ObjectProperty::link>;

    ObjectProperty* find(std::string_view name) const {
        const auto found = by_name_.find(name);
        return found == by_name_.end() ? nullptr : found->second.get();
    }

    ObjectProperty* insert(std::unique_ptr<ObjectProperty> owned) {
        ObjectProperty* prop = owned.get();
        by_name_.emplace(prop->name, std::move(owned));
        ordered_.push_back(prop);
        return prop;
    }

    void erase(ObjectProperty* prop) {
        ordered_.remove(prop);
        by_name_.erase(by_name_.find(prop->name));
        ++erasures_;
    }

    const List& ordered() const { return ordered_; }
    /// Lets a walk that calls hooks notice that its place may be gone.
    unsigned erasures() const { return erasures_; }

private:
    std::unordered_map<std::string_view, std::unique_ptr<ObjectProperty>> by_name_;
    List ordered_;
    unsigned erasures_ = 0;
};

/// Never freed.
struct TypeRecord {
    std::string name;
    std::string parent_name;
    std::vector<std::string> interface_names;
    const InstanceLayout* instance_layout = nullptr;
    const ClassLayout* class_layout = nullptr;
    void (*instance_init)(Object*) = nullptr;
    void (*instance_post_init)(Object*) = nullptr;
    void (*instance_finalize)(Object*) = nullptr;
    ClassInitHook class_init;
    ClassInitHook class_base_init;
    void* class_data = nullptr;
    bool abstract = false;

    // These are filled, and the layouts inherited, when the class is built.
    TypeRecord* parent = nullptr;
    ObjectClass* klass = nullptr;
    std::vector<InterfaceClass*> interfaces;
    PropertyTable properties;
};

/// Runs every release hook that applies to an object which is being finalised, once each.
void object_release_properties(Object* obj);

/// Ties a child that lives inside its parent's record to it: the record is not freed before the child is finalized.
void object_adopt_member(Object* parent, Object* child);

}  // namespace zova
