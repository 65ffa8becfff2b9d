// The type registry: named types with single inheritance and interfaces, and their class records.
//
// Types are registered before main, or later from the main thread. A class is built the first time that
// something needs it and lives until the process ends; other threads only ever read it.

#pragma once

#include <cstddef>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/util/hook.h"

namespace zova {

struct Object;
struct TypeRecord;

inline constexpr char TYPE_OBJECT[] = "object";
inline constexpr char TYPE_INTERFACE[] = "interface";
inline constexpr char TYPE_CONTAINER[] = "container";

/// The base of every class record. A new class starts as a copy of its parent's, so class records must be
/// copyable; slots that a derived record adds start at their default values.
struct ObjectClass {
    TypeRecord* type = nullptr;
    /// Runs when an object leaves the composition tree, while it still has its parent.
    void (*unparent)(Object* obj) = nullptr;
};

/// The base of an interface's class record. Each implementing type has its own copy. An interface has no
/// instance record: its slots take the implementing Object.
struct InterfaceClass : ObjectClass {
    ObjectClass* concrete_class = nullptr;
    TypeRecord* interface_type = nullptr;
};

/// How to make and destroy one C++ instance record. Its address identifies the record.
struct InstanceLayout {
    size_t size;
    size_t align;
    Object* (*construct)(void* memory);
    void (*destroy)(Object* obj);
};

template <class T>
inline constexpr InstanceLayout instance_layout{
    sizeof(T),
    alignof(T),
    [](void* memory) -> Object* { return new (memory) T(); },
    [](Object* obj) { static_cast<T*>(obj)->~T(); },
};

/// How to make one C++ class record, and to copy it into the start of a derived one.
struct ClassLayout {
    size_t size;
    ObjectClass* (*create)();
    void (*inherit)(ObjectClass* child, const ObjectClass* parent);
};

template <class C>
inline constexpr ClassLayout class_layout{
    sizeof(C),
    []() -> ObjectClass* { return new C(); },
    [](ObjectClass* child, const ObjectClass* parent) { *static_cast<C*>(child) = *static_cast<const C*>(parent); },
};

/// A class initialiser. It is made from `hook<f>`, where f takes the class record that it wants and, if it
/// has a use for the type's class_data, a pointer to that.
struct ClassInitHook {
    void (*call)(ObjectClass* klass, void* class_data) = nullptr;

    constexpr ClassInitHook() = default;
    constexpr ClassInitHook(void (*function)(ObjectClass*, void*)) : call(function) {}

    template <auto F>
    constexpr ClassInitHook(Hook<F>) : call([](ObjectClass* klass, void* data) { invoke(F, klass, data); }) {}

private:
    template <class Class>
    static void invoke(void (*function)(Class*), ObjectClass* klass, void*) {
        function(static_cast<Class*>(klass));
    }

    template <class Class, class Data>
    static void invoke(void (*function)(Class*, Data*), ObjectClass* klass, void* data) {
        function(static_cast<Class*>(klass), static_cast<Data*>(data));
    }
};

/// The description of a type. Registration copies the texts.
struct TypeInfo {
    std::string_view name;
    std::string_view parent;
    /// Runs after the record's constructor, the defaults of its properties and the parent's instance_init.
    void (*instance_init)(Object* obj) = nullptr;
    /// Runs after every instance_init, the most derived type's first.
    void (*instance_post_init)(Object* obj) = nullptr;
    /// Runs after the properties are released and before the destructor, the most derived type's first.
    void (*instance_finalize)(Object* obj) = nullptr;
    bool abstract = false;
    ClassInitHook class_init;
    /// Runs for every class derived from this one, before that class's own class_init.
    ClassInitHook class_base_init;
    const void* class_data = nullptr;
    std::vector<std::string_view> interfaces;
};

/// A null layout is inherited from the parent.
TypeRecord* type_register(const TypeInfo& info, const InstanceLayout* instance, const ClassLayout* klass);

/// Registers a type whose instance record is `Instance` and whose class record is `Class`. Either is
/// inherited where it is void.
template <class Instance = void, class Class = void>
TypeRecord* type_register(const TypeInfo& info) {
    const InstanceLayout* instance = nullptr;
    const ClassLayout* klass = nullptr;
    if constexpr (!std::is_void_v<Instance>) {
        static_assert(!std::is_polymorphic_v<Instance>, "behaviour belongs in the class record");
        instance = &instance_layout<Instance>;
    }
    if constexpr (!std::is_void_v<Class>) {
        klass = &class_layout<Class>;
    }
    return type_register(info, instance, klass);
}

/// Registers a type before main: `const TypeRegistration<UartState> uart_type{{.name = ..., .parent = ...}};`.
template <class Instance = void, class Class = void>
struct TypeRegistration {
    explicit TypeRegistration(const TypeInfo& info) { type_register<Instance, Class>(info); }
};

/// Registers an interface before main: `const InterfaceRegistration<NMIClass> nmi_type{TYPE_NMI};`.
template <class Class = void>
struct InterfaceRegistration {
    explicit InterfaceRegistration(std::string_view name, std::string_view parent = TYPE_INTERFACE) {
        type_register<void, Class>({.name = name, .parent = parent});
    }
};

/// Runs a function before main that calls type_register for each row of a table of models.
struct TypeFamilyRegistration {
    explicit TypeFamilyRegistration(void (*register_types)()) { register_types(); }
};

/// Null where no such type is registered.
ObjectClass* object_class_by_name(std::string_view name);
/// Null for a root type.
ObjectClass* object_class_get_parent(const ObjectClass* klass);
const char* object_class_get_name(const ObjectClass* klass);
bool object_class_is_abstract(const ObjectClass* klass);
size_t object_class_get_instance_size(const ObjectClass* klass);

/// The class itself if it is or descends from `type_name`, its implementation if that names an interface
/// which it implements exactly once, and otherwise null. Null gives null.
ObjectClass* object_class_dynamic_cast(ObjectClass* klass, std::string_view type_name);

template <class Class>
Class* object_class_dynamic_cast(ObjectClass* klass, std::string_view type_name) {
    return static_cast<Class*>(object_class_dynamic_cast(klass, type_name));
}

/// The place of a cast, for its trace event and its failure message.
struct CastSite {
    const char* file;
    int line;
    const char* function;

    constexpr CastSite(const char* at_file = __builtin_FILE(), int at_line = __builtin_LINE(),
                       const char* in_function = __builtin_FUNCTION())
        : file(at_file), line(at_line), function(in_function) {}
};

/// Aborts where the cast fails. A class that implements no interface is not checked.
ObjectClass* object_class_dynamic_cast_assert(ObjectClass* klass, std::string_view type_name, CastSite site = {});

/// A named class cast: `inline constexpr ClassCast<BusClass> BUS_CLASS{TYPE_BUS};`, then `BUS_CLASS(klass)`.
template <class Class>
struct ClassCast {
    std::string_view type_name;

    Class* operator()(ObjectClass* klass, CastSite site = {}) const {
        return static_cast<Class*>(object_class_dynamic_cast_assert(klass, type_name, site));
    }
};

/// The classes that are, descend from or implement `implements` (all, if that is empty), in no promised order.
/// This builds every class.
std::vector<ObjectClass*> object_class_get_list(std::string_view implements, bool include_abstract);
/// The same, ordered by name without regard to case.
std::vector<ObjectClass*> object_class_get_list_sorted(std::string_view implements, bool include_abstract);

}  // namespace zova
